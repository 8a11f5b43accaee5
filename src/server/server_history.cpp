// History between the account's own devices, and back-fill from the history
// the server keeps. A new device asks (43) and the others learn its keys from
// the server's record (160); one of them seals the history to it and sends it
// in chunks (44) that go to that device only (161). The event loop stops
// reading from the sender while the target's queue is long, so a 64 MiB
// transfer never sits in memory. Back-fill hands out a conversation's kept
// envelopes below a position, newest first, and says where it stopped.
#include "n_log.h"
#include "quorvane_x3dh.h"
#include "server_backup.h"
#include "server_frames.h"
#include "server_handlers.h"

#include <cstring>

static int qvs_on_history_request(qvs_ctx *ctx, qvs_conn *c, const qvs_records &) { return qvs_announce_device(ctx, c, QV_FT_HISTORY_PEER); }

static int qvs_on_history_chunk(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) {
    const uint8_t *target = nullptr, *total = nullptr, *offset = nullptr, *data = nullptr;
    size_t n = 0;
    if (!rec.fixed(QVS_TAG_DEVICE_ID, 16, &target) || !rec.fixed(QVS_TAG_TOTAL, 8, &total) || !rec.fixed(QVS_TAG_OFFSET, 8, &offset) ||
        !rec.bytes(QVS_TAG_DATA, 0, QVS_HISTORY_CHUNK_MAX, &data, &n))
        return -1;
    const uint64_t tot = qv_bytes::get_be64(total), off = qv_bytes::get_be64(offset);
    if (tot == 0 || tot > QVS_HISTORY_TOTAL_MAX || off > tot || n > tot - off) return -1;
    const int64_t to = qvs_own_other_device(ctx, c, target);
    if (!to) {
        n_log(LOG_NOTICE, "server: a history chunk of %s for a device not its own dropped", c->user.c_str());
        return 0;
    }
    qvs_frame_builder f(QV_FT_HISTORY_DATA);
    f.put(QVS_TAG_TOTAL, total, 8);
    f.put(QVS_TAG_OFFSET, offset, 8);
    f.put(QVS_TAG_DATA, data, n);
    ctx->pushes.push_back({to, std::make_shared<const std::vector<uint8_t>>(f.take()), 0, nullptr, true});
    c->history_to = to;
    return 0;
}

// Pages of at most QVS_BACKFILL_PAGE envelopes and about 1 MiB, newest first,
// below `before` (0: from the newest); the end frame carries the lowest
// position sent (the next page's `before`) and 1 while older ones are kept.
static int qvs_on_backfill(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) {
    const uint8_t *conv = nullptr, *before = nullptr, *limit = nullptr;
    if (!rec.fixed(QVS_TAG_CONV_ID, 16, &conv) || !rec.fixed(QVS_TAG_POSITION, 8, &before) ||
        !rec.fixed_or_absent(QVS_TAG_LIMIT, 4, &limit))
        return -1;
    size_t want = QVS_BACKFILL_PAGE;
    if (limit) {
        const uint32_t l = qv_bytes::get_be32(limit);
        if (l && l < want) want = l;
    }
    uint64_t cursor = qv_bytes::get_be64(before);
    // 0 asks from the newest: a device holding nothing of the conversation yet
    // (a member who came later, a deep search) has no position to name
    const uint64_t below = cursor ? cursor : UINT64_MAX;
    int more = 0;
    std::vector<qvs_envelope> page;
    if (qvs_conv_is_member(ctx->store, conv, c->user_id) != 1) {
        n_log(LOG_NOTICE, "server: a back-fill of %s for a conversation it is not in: nothing", c->user.c_str());
    } else if (qvs_history_page(ctx->store, conv, below, want, QVS_SYNC_LOW_WATER, &page, &more) != 0) {
        n_log(LOG_ERR, "server: a back-fill of %s could not be read", c->user.c_str());
        page.clear();
        more = 0;
    }
    for (const qvs_envelope &e : page) {
        qvs_frame_builder f(QV_FT_HISTORY_ENVELOPE);
        f.put_u64(QVS_TAG_POSITION, e.pos);
        f.put(QVS_TAG_ENVELOPE, e.body.data(), e.body.size());
        c->replies.push_back(f.take());
        cursor = e.pos;
    }
    qvs_frame_builder end(QV_FT_BACKFILL_END);
    end.put_u64(QVS_TAG_POSITION, cursor);
    uint8_t flag = more ? 1 : 0;
    end.put(QVS_TAG_MORE, &flag, 1);
    c->replies.push_back(end.take());
    return 0;
}

/* ---- the frames this file serves ---- */

// A history request goes to the account's other devices as HISTORY_PEER,
// their chunks to the asking device as HISTORY_DATA; a back-fill is
// HISTORY_ENVELOPE frames, then BACKFILL_END.
namespace {
constexpr qvs_frame_handler HISTORY_FRAMES[] = {
    {QV_FT_HISTORY_REQUEST, QVS_SIGNED_IN, qvs_on_history_request},
    {QV_FT_HISTORY_CHUNK,   QVS_SIGNED_IN, qvs_on_history_chunk},
    {QV_FT_BACKFILL,        QVS_SIGNED_IN, qvs_on_backfill},
};
}  // namespace

const std::span<const qvs_frame_handler> QVS_HISTORY_FRAMES{HISTORY_FRAMES};
