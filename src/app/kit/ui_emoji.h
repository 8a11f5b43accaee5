// The emoji renderer: one per emoji cache, it turns the cache's committed
// pack into an image atlas and draws entries from it; an entry of another
// cache (the second emoji set layered under this one) is handed to that
// cache's renderer. Pages come only from the cache's verified reads, never
// from files of their own. Results: 0 / -1 for loading, 1 / 0 for drawing
// and syncing. The renderer owns its atlas; the caches (its own, which must
// outlive its drawing, and the second renderer's) and the second renderer
// are the caller's. UI thread only.
#pragma once

#include "client_emojicache.h"
#include "n_gui_atlas.h"
#include "ui_draw.h"

#include <cstdint>

struct ui_emoji {
    N_ATLAS *atlas;                          // none until a pack loads
    uint32_t version;                        // of the pack the atlas was built from; 0 none
    int32_t dirty;                           // the next sync reloads
    ui_emoji *other;                         // draws the entries of other_cache
    const quorvane_emoji_cache *other_cache;
    // The cache the atlas was built from: only the entries of its pack, while
    // it is still at `version`, index this atlas. A cache whose new pack failed
    // to load hands out entries of that new pack, whose cells the old atlas
    // holds other pictures in.
    const quorvane_emoji_cache *cache;
    uint32_t failed;                         // cache version whose load failed; sync waits for another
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
