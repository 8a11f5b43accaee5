// The server's signed-in handlers: prekey publication and requests,
// conversation creation, envelopes and sync. The input is cut into frames and
// handed, in order, to a connection signed in as one device of an account that
// shares a conversation with another; the store lives in a scratch directory.
// After every frame the turn commits and any sync runs to its end, as the event
// loop does; every frame made must be whole and within 1 MiB.
#include "fuzz_frames.h"
#include "fuzz_scratch.h"
#include "fuzz_server_turn.h"
#include "quorvane_crypto.h"
#include "quorvane_proto.h"
#include "quorvane_x3dh.h"
#include "server_handlers.h"

#include <cstdint>
#include <cstring>

namespace {

qvs_keys g_keys;
qvs_store *g_store;
int64_t g_dev;

bool init() { return fuzz_two_accounts(fuzz_scratch_file("srv"), &g_keys, &g_store, &g_dev); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = init();
    if (!ready) return 0;
    qvs_ctx ctx{g_store, &g_keys, {}, {}};
    qvs_conn conn;
    fuzz_sign_in(&conn, g_dev);
    fuzz_for_each_frame(data, size, [&](const uint8_t *frame, size_t len) {
        return fuzz_server_turn(&ctx, &conn, frame, len, [](const qvs_push &, const std::vector<uint8_t> &) {});
    });
    return 0;
}
