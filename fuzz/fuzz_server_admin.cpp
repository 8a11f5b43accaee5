// The server's administration handlers: the waiting and user lists,
// decisions on waiting accounts, server roles, moderators' scopes, and the
// mutes and purges a scope allows. The first input byte says whether the
// connection's account "fuzz" is a server admin (odd) or a plain user; the
// rest is cut into frames handed to it in order. "peer" waits for approval;
// conversation 03..03 holds both. Each input starts from a fresh store. After
// every frame the turn commits, as the event loop does; every frame made must
// be whole, "fuzz" never changes its own role, a plain user changes nothing,
// only an approved account holds a role, and only a moderator a scope.
#include "fuzz_frames.h"
#include "fuzz_server_fresh.h"
#include "server_admin.h"

#include <cstdint>
#include <cstring>

namespace {

qvs_keys g_keys;
int64_t g_dev, g_own_other;
uint8_t g_self[16], g_peer[16], g_conv[16];

qvs_store *fresh_store(bool admin) {
    std::memset(g_self, 1, 16);
    std::memset(g_peer, 2, 16);
    std::memset(g_conv, 3, 16);
    qvs_store *st = fuzz_two_accounts_store(&g_keys, &g_dev, &g_own_other,
                                            [](qvs_store *s) { return qvs_approval_set(s, g_peer, QVS_WAITING, 1) == 0; });
    if (!st || qvs_account_set_role(st, g_self, admin ? 1 : 0) != 0 || qvs_store_commit(st) != 0) return nullptr;
    return st;
}

int role_of(qvs_store *st, const uint8_t user[16]) {
    qvs_account a{};
    return qvs_account_by_id(st, user, &a) == 1 ? a.role : -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const bool admin = data[0] & 1;
    qvs_store *st = fresh_store(admin);
    if (!st) return 0;
    qvs_ctx ctx{st, &g_keys, {}, {}};
    qvs_conn conn;
    fuzz_sign_in(&conn, g_dev);
    fuzz_for_each_frame(data + 1, size - 1, [&](const uint8_t *frame, size_t len) {
        const bool ok = fuzz_server_turn(&ctx, &conn, frame, len, [](const qvs_push &, const std::vector<uint8_t> &) {});
        const int self = role_of(st, g_self), peer = role_of(st, g_peer), state = qvs_approval(st, g_peer);
        if (self != (admin ? 1 : 0)) __builtin_trap();
        if (!admin && (peer != 0 || state != QVS_WAITING)) __builtin_trap();
        if (state != QVS_APPROVED && peer != 0) __builtin_trap();
        if (peer != 2 && qvs_mod_scope_covers(st, g_peer, g_conv) != 0) __builtin_trap();
        return ok;
    });
    return 0;
}
