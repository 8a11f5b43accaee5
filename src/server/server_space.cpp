// The floor of free room on the data folder's file system. Reading it is a
// system call, so a reading serves for a while, less what writes took since;
// one that finds no room is read again at once, so room that returns is seen
// by the next write.
#include "n_log.h"
#include "server_handlers.h"

#include <sys/statvfs.h>
#include <time.h>

namespace {

uint64_t mono_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

bool qvs_disk_room(qvs_ctx *ctx, uint64_t want) {
    if (!ctx->disk_free_min || ctx->data_dir.empty()) return true;
    const uint64_t now = mono_ns();
    auto room = [&] { return ctx->disk_free >= ctx->disk_free_min && want <= ctx->disk_free - ctx->disk_free_min; };
    if (!ctx->disk_read_ns || now - ctx->disk_read_ns >= QVS_DISK_CHECK_NS || !room()) {
        struct statvfs fs{};
        if (statvfs(ctx->data_dir.c_str(), &fs) != 0) {
            n_log(LOG_ERR, "server: the free room of %s cannot be read: writes are refused", ctx->data_dir.c_str());
            ctx->disk_free = 0;
        } else {
            ctx->disk_free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
        }
        ctx->disk_read_ns = now;
        if (!room())
            n_log(LOG_WARNING, "server: %llu bytes free on the data folder's file system, below the floor of %llu: a write is refused",
                  static_cast<unsigned long long>(ctx->disk_free), static_cast<unsigned long long>(ctx->disk_free_min));
    }
    if (!room()) return false;
    ctx->disk_free -= want;
    return true;
}
