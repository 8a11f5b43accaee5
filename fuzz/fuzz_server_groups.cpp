// The server's signed-in handlers of groups and own devices: group keys with
// older-keys records, key requests, presence, typing, read receipts and marks,
// device revocation, history requests and chunks, back-fill. The input is cut
// into frames handed, in order, to a connection signed in as the first of two
// devices of account "fuzz", which shares conversation 03..03 with "peer".
// Revocation is for good, so each input starts from the store put back to how
// it was made. After every frame the turn commits, as the event loop does; every
// frame made must be whole, and a history chunk goes only to the own other device.
#include "fuzz_server_fresh.h"
#include "quorvane_proto.h"
#include "server_handlers.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_server_fresh_input(
        data, size, [](qvs_store *) { return true; },
        [](const fuzz_fresh &f, const qvs_push &p, const std::vector<uint8_t> &out) {
            if (out[3] == QV_FT_HISTORY_DATA && p.dev != f.own_other) __builtin_trap();
        },
        [](const fuzz_fresh &) {});
    return 0;
}
