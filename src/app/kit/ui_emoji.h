// The emoji renderer: one per emoji cache, it turns the cache's committed
// pack into an image atlas and draws entries from it; an entry of another
// cache (the second emoji set layered under this one) is handed to that
// cache's renderer. Pages come only from the cache's verified reads, never
// from files of their own. A load reads and checks every page but decodes
// none: a page is decoded when one of its entries is first drawn, and let go
// once none of its entries was drawn over UI_EMOJI_PAGE_KEEP seconds of
// drawing (a pack decoded whole held 9 to 12 MB while a chat showed a few).
// Results: 0 / -1 for loading, 1 / 0 for drawing and syncing. The renderer
// owns its atlas; the caches (its own, which must outlive its drawing, and
// the second renderer's) and the second renderer are the caller's. UI thread
// only.
#pragma once

#include "client_emojicache.h"
#include "n_gui_atlas.h"
#include "ui_draw.h"

#include <cstdint>

// Pages are looked over at most once a second, and only while the renderer
// draws: time the window spends idle, or showing no emoji, counts for none.
constexpr uint32_t UI_EMOJI_PAGE_KEEP = 10;  // look-overs a decoded page outlives its last draw by

// A page of the atlas as drawing left it.
struct ui_emoji_page {
    uint32_t drawn_sweep;  // the renderer's look-over count at its last draw
    int32_t  failed;       // would not read or decode: not tried again before the next load
};

struct ui_emoji {
    N_ATLAS *atlas;                          // none until a pack loads; its pages decoded while drawn
    ui_emoji_page *pages;                    // one per atlas page; null for an atlas set whole by its maker
    uint32_t version;                        // of the pack the atlas was built from; 0 none
    int32_t dirty;                           // the next sync reloads
    ui_emoji *other;                         // draws the entries of other_cache
    const quorvane_emoji_cache *other_cache;
    // The cache the atlas was built from: only the entries of its pack, while
    // it is still at `version`, index this atlas. A cache whose new pack failed
    // to load hands out entries of that new pack, whose cells the old atlas
    // holds other pictures in.
    // A page is read from it again when next drawn.
    quorvane_emoji_cache *cache;
    uint32_t failed;                         // cache version whose load failed; sync waits for another
    int32_t bitmap_flags, bitmap_format;     // the new-bitmap settings at the load, which a page decoded later takes
    uint32_t sweeps;                         // look-overs of the pages so far
    double swept_at;                         // al_get_time() of the last one
};

[[nodiscard]] ui_emoji *ui_emoji_new();                          // null without memory
void     ui_emoji_free(ui_emoji **r);                            // destroys the atlas, nulls *r
void     ui_emoji_set_other(ui_emoji *r, ui_emoji *other, const quorvane_emoji_cache *other_cache);  // other == r: none
int      ui_emoji_load(ui_emoji *r, quorvane_emoji_cache *cache);  // -1 keeps the old atlas; no cache or pack: empty, 0
uint32_t ui_emoji_version(const ui_emoji *r);
int      ui_emoji_sync(ui_emoji *r, quorvane_emoji_cache *cache); // 1 when it reloaded; a failed version is not retried
void     ui_emoji_invalidate(ui_emoji *r);
// 1 drawn; nothing for an entry of a pack the atlas was not built from
int      ui_emoji_draw_entry(ui_emoji *r, const quorvane_emoji_entry *entry, float x, float y, float size);
int      ui_emoji_draw_code(ui_emoji *r, const quorvane_emoji_cache *cache, const char *code, float x, float y,
                            float size);                         // 1 drawn

// The record the drawing kit's wrapped text and one-line previews take.
ui_emoji_renderer ui_emoji_kit_renderer(ui_emoji *r);
