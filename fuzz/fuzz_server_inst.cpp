// The server's community handlers: instances, invites, roles and bans,
// categories and placing, pictures, the channel directory, join requests,
// retention and automatic roles. The input is cut into frames handed, in
// order, to a connection signed in as the first device of account "fuzz", a
// plain member of instance 05..05 whose admin is "peer" (channel 06..06 of it
// has "peer" as admin), and the admin of instance 07..07 whose channel 08..08
// it shares with "peer". Each input starts from a fresh store. After every
// frame the turn commits, as the event loop does; every frame made must be
// whole, the plain member must never end up with a role it was not given, a
// user banned from 07..07 is in none of its channels, and a picture is kept
// only under its own digest.
#include "fuzz_server_fresh.h"
#include "quorvane_crypto.h"
#include "quorvane_proto.h"
#include "server_handlers.h"

#include <cstdint>
#include <cstring>

namespace {

uint8_t g_self[16], g_peer[16], g_inst[16], g_channel[16], g_own[16], g_own_channel[16];

// A channel of the instance with the given members, the first its admin.
bool channel(qvs_store *st, const uint8_t conv[16], const uint8_t inst[16], std::initializer_list<const uint8_t *> who) {
    std::vector<qvs_conv_member> members;
    for (const uint8_t *u : who) {
        qvs_conv_member m{};
        std::memcpy(m.user_id, u, 16);
        m.role = members.empty() ? 1 : 0;
        members.push_back(m);
    }
    return qvs_conv_create(st, conv, members, {}) == 0 && qvs_conv_set_channel(st, conv, 3, inst) == 0;
}

bool prepare(qvs_store *st) {
    std::memset(g_self, 1, 16);
    std::memset(g_peer, 2, 16);
    std::memset(g_inst, 5, 16);
    std::memset(g_channel, 6, 16);
    std::memset(g_own, 7, 16);
    std::memset(g_own_channel, 8, 16);
    return qvs_inst_create(st, g_inst, g_peer, "fuzz", 1) == 0 && qvs_inst_member_set(st, g_inst, g_self, 0) == 0 &&
           channel(st, g_channel, g_inst, {g_peer}) && qvs_inst_create(st, g_own, g_self, "own", 1) == 0 &&
           qvs_inst_member_set(st, g_own, g_peer, 0) == 0 && channel(st, g_own_channel, g_own, {g_self, g_peer});
}

void after(const fuzz_fresh &f) {
    // nothing a plain member sends makes it a manager of the instance
    const int role = qvs_inst_role(f.st, g_inst, g_self);
    if (role == 1 || role == 2) __builtin_trap();
    if (qvs_inst_banned(f.st, g_own, g_peer) == 1 && qvs_conv_is_member(f.st, g_own_channel, g_peer) != 0) __builtin_trap();
    uint8_t digest[QVS_INST_AVATAR_DIGEST], full[64];
    std::vector<uint8_t> img;
    if (qvs_inst_avatar_get(f.st, g_own, digest, &img) == 1 &&
        (quorvane_blake2b(img.data(), img.size(), full) != 0 || std::memcmp(full, digest, sizeof digest) != 0))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_server_fresh_input(data, size, prepare, [](const fuzz_fresh &, const qvs_push &, const std::vector<uint8_t> &) {}, after);
    return 0;
}
