// The server's signed-in handlers of channels and moderation: channel
// creation, deletion for everyone, roles, mutes, purges, and the envelopes,
// syncs and back-fills they change. The input is cut into frames handed, in
// order, to a connection signed in as the first device of account "fuzz",
// which is a plain member of channel 03..03 (kind 1) and the admin of
// conversation 04..04, where "peer" is moderator. Deletion and purges are for
// good, so each input starts from a fresh store. After every frame the turn
// commits, as the event loop does; every frame made must be whole, a
// conversation named as removed must be gone from the store, and one whose
// information goes out must be in it.
#include "fuzz_server_fresh.h"
#include "quorvane_proto.h"
#include "server_handlers.h"

#include <cstdint>
#include <cstring>

namespace {

bool prepare(qvs_store *st) {
    std::vector<qvs_conv_member> members(2);
    std::memset(members[0].user_id, 1, 16);
    std::memset(members[1].user_id, 2, 16);
    members[0].role = 1;
    members[1].role = 2;
    uint8_t channel[16], conv[16];
    std::memset(channel, 3, 16);
    std::memset(conv, 4, 16);
    return qvs_conv_set_channel(st, channel, 1, nullptr) == 0 && qvs_conv_create(st, conv, members, {}) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_server_fresh_input(
        data, size, prepare,
        [](const fuzz_fresh &f, const qvs_push &, const std::vector<uint8_t> &out) {
            // removed: gone from the store; information: of one it has
            if (out[3] != QV_FT_CONV_REMOVED && out[3] != QV_FT_CONV_INFO) return;
            const size_t id_at = QV_FRAME_HEADER_LEN + QV_TLV_HEAD_LEN;
            uint8_t kind = 0, instance[16];
            int has_instance = 0;
            if (out.size() < id_at + 16 || out[QV_FRAME_HEADER_LEN] != QVS_TAG_CONV_ID) __builtin_trap();
            const bool gone = qvs_conv_channel(f.st, out.data() + id_at, &kind, &has_instance, instance) == 2;
            if (gone != (out[3] == QV_FT_CONV_REMOVED)) __builtin_trap();
        },
        [](const fuzz_fresh &) {});
    return 0;
}
