// Deletion by retention: a conversation keeps the copies the server took (the
// ones waiting for devices and the history kept for back-fill) for its own
// retention in days, or the server-wide one when it has none; 0 keeps them.
// A pass over every conversation starts at start-up and every few minutes,
// a page of conversations a turn so that no turn is long; a changed setting
// is applied at once.
#include "n_log.h"
#include "server_handlers.h"

namespace {

constexpr uint64_t DAY_MS = 86400000;

// The copies of `conv` taken more than `days` before now go.
uint64_t enforce(qvs_ctx *ctx, const uint8_t conv[16], uint32_t days, uint64_t now) {
    const uint64_t keep = days * DAY_MS;
    uint64_t gone = 0;
    if (days == 0 || keep >= now || qvs_retention_drop(ctx->store, conv, now - keep, &gone) != 0) return 0;
    return gone;
}

void note(uint64_t gone) {
    if (gone) n_log(LOG_INFO, "server: %llu copies past their retention deleted", static_cast<unsigned long long>(gone));
}

}  // namespace

void qvs_retention_step(qvs_ctx *ctx) {
    const uint64_t now = qvs_wall_ms(ctx);
    if (!ctx->retention_active) {
        if (now < ctx->retention_next_ms) return;
        ctx->retention_active = true;
        ctx->retention_after.clear();
        ctx->retention_next_ms = now + QVS_RETENTION_EVERY_MS;
    }
    std::vector<qvs_retained> page;
    if (qvs_retention_page(ctx->store, ctx->retention_after, QVS_RETENTION_PAGE, &page) != 0) {
        ctx->retention_active = false;  // the next pass tries again
        return;
    }
    uint64_t gone = 0;
    for (const qvs_retained &r : page) gone += enforce(ctx, r.conv.data(), r.days, now);
    note(gone);
    if (page.size() < QVS_RETENTION_PAGE) ctx->retention_active = false;
    else ctx->retention_after.assign(page.back().conv.begin(), page.back().conv.end());
}

int qvs_retention_open(qvs_ctx *ctx) {
    ctx->retention_next_ms = 0;
    ctx->retention_active = false;
    do qvs_retention_step(ctx);
    while (ctx->retention_active);
    return qvs_store_commit(ctx->store) == 0 ? 0 : -1;
}

void qvs_retention_changed(qvs_ctx *ctx, const uint8_t *conv) {
    if (!conv) {
        // the server-wide value reaches every conversation: a pass starts on the next turn
        ctx->retention_next_ms = 0;
        ctx->retention_active = false;
        return;
    }
    static const uint8_t server_wide[16] = {};
    uint32_t own = 0, all = 0;
    if (qvs_setting_get(ctx->store, conv, QVS_SETTING_RETENTION, &own) != 0 ||
        qvs_setting_get(ctx->store, server_wide, QVS_SETTING_RETENTION, &all) != 0)
        return;
    note(enforce(ctx, conv, own ? own : all, qvs_wall_ms(ctx)));
}
