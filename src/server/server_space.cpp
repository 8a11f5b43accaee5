// The floor of free room on the data folder's file system, and each
// account's share of the room above it. Reading the room is a system call,
// so a reading serves for a while, less what writes took since; one that
// finds no room is read again at once, so room that returns is seen by the
// next write.
#include "n_log.h"
#include "server_handlers.h"
#include "server_store.h"

#include <sys/statvfs.h>
#include <time.h>

namespace {

uint64_t mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

namespace {

// Whether `want` more bytes fit above the floor; the room is read again as
// the top of this file says. With no floor there is always room.
bool above_floor(qvs_ctx *ctx, uint64_t want) {
    if (!ctx->disk_free_min || ctx->data_dir.empty()) return true;
    const uint64_t now = mono_ns();
    auto room = [&] { return ctx->disk_free >= ctx->disk_free_min && want <= ctx->disk_free - ctx->disk_free_min; };
    if (!ctx->disk_read_ns || now - ctx->disk_read_ns >= QVS_DISK_CHECK_NS || !room()) {
        // What the log holds for the database file is taken already, though
        // the file system shows it only once it is copied: counted as free,
        // the room swung by up to the log's length with the checkpoint's
        // progress, and an account refused for its share had a larger write
        // taken a moment later. The file is read before the file system: a
        // copy between the two counts twice for this reading, never not at all.
        uint64_t growth = 0;
        struct statvfs fs{};
        if (qvs_store_log_growth(ctx->store, &growth) != 0 || statvfs(ctx->data_dir.c_str(), &fs) != 0) {
            n_log(LOG_ERR, "server: the free room of %s cannot be read: writes are refused", ctx->data_dir.c_str());
            ctx->disk_free = 0;
        } else {
            const uint64_t free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
            ctx->disk_free = free > growth ? free - growth : 0;
        }
        ctx->disk_read_ns = now;
        if (!room())
            n_log(LOG_WARNING, "server: %llu bytes free on the data folder's file system, below the floor of %llu: a write is refused",
                  static_cast<unsigned long long>(ctx->disk_free), static_cast<unsigned long long>(ctx->disk_free_min));
    }
    return room();
}

void take(qvs_ctx *ctx, uint64_t want) {
    if (ctx->disk_free_min && !ctx->data_dir.empty()) ctx->disk_free -= want;
}

}  // namespace

// An account's share: what it keeps (the envelopes it sent that are stored,
// its blobs, and its places in conversations) may not pass the room that
// would be left above the floor after the write. One account then takes at
// most half of the room there was, and k accounts together k/(k+1) of it:
// the last of the room is never theirs alone, however many turns they take.
// A quota binds first wherever the room above the floor is larger than both
// quotas together, so on a large disk nothing changes for heavy users.
// Conversations have no quota: counted by their rows alone, one account
// making conversations of its own took a small disk down to the floor,
// where every other write is refused. So a new conversation is always
// weighed with the account's conversations; an envelope or an upload only
// where the quotas do not bind first (the count is a query per write, and
// past the quotas the room left for others is at least both of them).
int qvs_share_room(qvs_ctx *ctx, const uint8_t user[16], uint64_t want, bool shared, bool new_conv) {
    if (!above_floor(ctx, want)) return 0;
    if (shared && ctx->disk_free_min && !ctx->data_dir.empty()) {
        const uint64_t left = ctx->disk_free - ctx->disk_free_min - want;
        const uint64_t quotas = ctx->stored_quota && ctx->blob_quota ? ctx->stored_quota + ctx->blob_quota : UINT64_MAX;
        // each quota bounds what its kind may hold: past both together the share cannot bind
        const bool beyond = quotas <= left && want <= left - quotas;
        uint64_t convs = 0;
        if ((!beyond || new_conv) && qvs_user_conv_count(ctx->store, user, &convs) != 0) return -1;
        const uint64_t in_convs = convs * QVS_CONV_KEPT;
        if (!beyond || in_convs > left - quotas - want) {
            uint64_t envelopes = 0, blobs = 0, unfinished = 0;
            if (qvs_account_stored(ctx->store, user, &envelopes) != 0 || qvs_blob_usage(ctx->store, user, &blobs, &unfinished) != 0)
                return -1;
            const uint64_t kept = envelopes + blobs + in_convs;
            if (kept > left || want > left - kept) return 2;
        }
    }
    take(ctx, want);
    return 1;
}
