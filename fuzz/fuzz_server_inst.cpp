// The server's community handlers: instances, invites, roles and bans,
// categories and placing, the channel directory, join requests, retention and
// automatic roles. The input is cut into frames handed, in order, to a
// connection signed in as the first device of account "fuzz", a plain member
// of instance 05..05 whose admin is "peer"; channel 06..06 of that instance
// has "peer" as admin. Each input starts from a fresh store. After every frame
// the turn commits, as the event loop does; every frame made must be whole,
// and the plain member must never end up with a role it was not given.
#include "fuzz_frames.h"
#include "fuzz_server_turn.h"
#include "quorvane_proto.h"
#include "server_handlers.h"

#include <cstdint>
#include <cstring>

namespace {

qvs_keys g_keys;
int64_t g_dev, g_own_other;
uint8_t g_self[16], g_peer[16], g_inst[16], g_channel[16];

qvs_store *fresh_store() {
    qvs_store *st = fuzz_two_accounts_store("inst", &g_keys, &g_dev, &g_own_other);
    if (!st) return nullptr;
    std::memset(g_self, 1, 16);
    std::memset(g_peer, 2, 16);
    std::memset(g_inst, 5, 16);
    std::memset(g_channel, 6, 16);
    std::vector<qvs_conv_member> members(1);
    std::memcpy(members[0].user_id, g_peer, 16);
    members[0].role = 1;
    if (qvs_inst_create(st, g_inst, g_peer, "fuzz", 1) != 0 || qvs_inst_member_set(st, g_inst, g_self, 0) != 0 ||
        qvs_conv_create(st, g_channel, members, {}) != 0 || qvs_conv_set_channel(st, g_channel, 3, g_inst) != 0 ||
        qvs_store_commit(st) != 0) {
        qvs_store_close(st);
        return nullptr;
    }
    return st;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    qvs_store *st = fresh_store();
    if (!st) return 0;
    qvs_ctx ctx{st, &g_keys, {}, {}};
    qvs_conn conn;
    fuzz_sign_in(&conn, g_dev);
    fuzz_for_each_frame(data, size, [&](const uint8_t *frame, size_t len) {
        const bool ok = fuzz_server_turn(&ctx, &conn, frame, len, [](const qvs_push &, const std::vector<uint8_t> &) {});
        // nothing a plain member sends makes it a manager of the instance
        const int role = qvs_inst_role(st, g_inst, g_self);
        if (role == 1 || role == 2) __builtin_trap();
        return ok;
    });
    qvs_store_close(st);
    return 0;
}
