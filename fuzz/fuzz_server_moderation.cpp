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
#include "fuzz_frames.h"
#include "fuzz_server_turn.h"
#include "quorvane_proto.h"
#include "server_handlers.h"

#include <cstdint>
#include <cstring>

namespace {

qvs_keys g_keys;
int64_t g_dev, g_own_other;

qvs_store *fresh_store() {
    qvs_store *st = fuzz_two_accounts_store("moderation", &g_keys, &g_dev, &g_own_other);
    if (!st) return nullptr;
    std::vector<qvs_conv_member> members(2);
    std::memset(members[0].user_id, 1, 16);
    std::memset(members[1].user_id, 2, 16);
    members[0].role = 1;
    members[1].role = 2;
    uint8_t channel[16], conv[16];
    std::memset(channel, 3, 16);
    std::memset(conv, 4, 16);
    if (qvs_conv_set_channel(st, channel, 1, nullptr) != 0 || qvs_conv_create(st, conv, members, {}) != 0 || qvs_store_commit(st) != 0) {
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
        return fuzz_server_turn(&ctx, &conn, frame, len, [&](const qvs_push &, const std::vector<uint8_t> &f) {
            // removed: gone from the store; information: of one it has
            if (f[3] != QVS_FT_CONV_REMOVED && f[3] != QVS_FT_CONV_INFO) return;
            const size_t id_at = QV_FRAME_HEADER_LEN + QV_TLV_HEAD_LEN;
            uint8_t kind = 0, instance[16];
            int has_instance = 0;
            if (f.size() < id_at + 16 || f[QV_FRAME_HEADER_LEN] != QVS_TAG_CONV_ID) __builtin_trap();
            const bool gone = qvs_conv_channel(st, f.data() + id_at, &kind, &has_instance, instance) == 2;
            if (gone != (f[3] == QVS_FT_CONV_REMOVED)) __builtin_trap();
        });
    });
    qvs_store_close(st);
    return 0;
}
