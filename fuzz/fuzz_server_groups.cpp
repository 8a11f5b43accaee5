// The server's signed-in handlers of groups and own devices: group keys with
// older-keys records, key requests, presence, typing, read receipts and marks,
// device revocation, history requests and chunks, back-fill. The input is cut
// into frames handed, in order, to a connection signed in as the first of two
// devices of account "fuzz", which shares conversation 03..03 with "peer".
// Revocation is for good, so each input starts from a fresh store in a scratch
// directory. After every frame the turn commits, as the event loop does; every
// frame made must be whole, and a history chunk goes only to the own other device.
#include "fuzz_frames.h"
#include "fuzz_server_turn.h"
#include "quorvane_proto.h"
#include "server_handlers.h"

#include <cstdint>
#include <cstring>

namespace {

qvs_keys g_keys;
int64_t g_dev, g_own_other;

qvs_store *fresh_store() { return fuzz_two_accounts_store("groups", &g_keys, &g_dev, &g_own_other); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    qvs_store *st = fresh_store();
    if (!st) return 0;
    qvs_ctx ctx{st, &g_keys, {}, {}};
    qvs_conn conn;
    fuzz_sign_in(&conn, g_dev);
    fuzz_for_each_frame(data, size, [&](const uint8_t *frame, size_t len) {
        return fuzz_server_turn(&ctx, &conn, frame, len, [](const qvs_push &p, const std::vector<uint8_t> &f) {
            if (f[3] == QVS_FT_HISTORY_DATA && p.dev != g_own_other) __builtin_trap();
        });
    });
    qvs_store_close(st);
    return 0;
}
