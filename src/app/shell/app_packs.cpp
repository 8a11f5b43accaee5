// The emoji and sticker packs of the signed-in account: their caches (which
// the worker fills, page by page, and commits whole) opened beside the
// worker's own, and the renderers that draw them. At sign-in the caches are
// opened into the renderers; afterwards a pack version the worker reports
// that the renderers do not hold yet is loaded on the next tick.
#include "app.h"

#include "client_emojicache.h"
#include "ui_emoji.h"
#include "ui_emojiseed.h"
#include "worker.h"

#include <cstdio>

namespace {

// A cache handle for PATH, the old one freed; null when the directory is
// not there yet (the worker makes it when a pack first comes).
void reopen(quorvane_emoji_cache **cache, const char *path) {
    if (*cache) quorvane_emoji_cache_free(*cache);
    *cache = path[0] ? quorvane_emoji_cache_open(path) : nullptr;
}

// Loads the committed pack of CACHE (opened from PATH first when it was not
// there before) into R once the worker reports VERSION; SEEN keeps it.
bool sync_one(quorvane_emoji_cache **cache, const char *path, ui_emoji *r, uint32_t version, uint32_t *seen) {
    if (!r || !path[0] || version == 0 || version == *seen) return false;
    if (!*cache) reopen(cache, path);
    if (!*cache) return false;
    *seen = version;  // a pack that will not load is not asked for again at every tick
    (void)quorvane_emoji_cache_reload_committed(*cache);
    return ui_emoji_load(r, *cache) == 0;
}

}  // namespace

int app_make_renderers(quorvane_app *app) {
    if (!app) return -1;
    if (!app->emoji_r) app->emoji_r = ui_emoji_new();
    if (!app->sticker_r) app->sticker_r = ui_emoji_new();
    return app->emoji_r && app->sticker_r ? 0 : -1;
}

void app_open_pack_caches(quorvane_app *app) {
    if (!app) return;
    reopen(&app->emoji_cache, app->emoji_cache_path);
    if (app->emoji_r) (void)ui_emoji_load(app->emoji_r, app->emoji_cache);
    char noto[EMOJI_SEED_NOTO_PATH_MAX + 1] = {};
    if (app->emoji_cache_path[0] &&
        std::snprintf(noto, sizeof noto, "%s-noto", app->emoji_cache_path) < static_cast<int>(sizeof noto)) {
        reopen(&app->noto_cache, noto);
        if (!app->noto_r) app->noto_r = ui_emoji_new();
        if (app->noto_r && app->noto_cache) (void)ui_emoji_load(app->noto_r, app->noto_cache);
        emoji_link_styles(app->emoji_cache, app->emoji_r, app->noto_cache, app->noto_r, app->emoji_style);
    }
    reopen(&app->sticker_cache, app->sticker_cache_path);
    if (app->sticker_r) (void)ui_emoji_load(app->sticker_r, app->sticker_cache);
    app->emoji_version_seen = app->emoji_r ? ui_emoji_version(app->emoji_r) : 0;
    app->sticker_version_seen = app->sticker_r ? ui_emoji_version(app->sticker_r) : 0;
}

void app_sync_packs(quorvane_app *app) {
    if (!app || !app->worker) return;
    if (sync_one(&app->emoji_cache, app->emoji_cache_path, app->emoji_r, quorvane_worker_emoji_version(app->worker),
                 &app->emoji_version_seen)) {
        emoji_link_styles(app->emoji_cache, app->emoji_r, app->noto_cache, app->noto_r, app->emoji_style);
        app->redraw = 1;
    }
    if (sync_one(&app->sticker_cache, app->sticker_cache_path, app->sticker_r, quorvane_worker_sticker_version(app->worker),
                 &app->sticker_version_seen))
        app->redraw = 1;
}

void app_free_packs(quorvane_app *app) {
    if (!app) return;
    ui_emoji_free(&app->emoji_r);
    ui_emoji_free(&app->noto_r);
    ui_emoji_free(&app->sticker_r);
    for (quorvane_emoji_cache **c : {&app->emoji_cache, &app->noto_cache, &app->sticker_cache}) {
        if (*c) quorvane_emoji_cache_free(*c);
        *c = nullptr;
    }
}
