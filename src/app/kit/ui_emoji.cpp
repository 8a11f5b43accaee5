// The emoji renderer.
#include "ui_emoji.h"

#include "n_log.h"

#include <cstdlib>
#include <memory>
#include <optional>

namespace {

struct atlas_free {
    void operator()(N_ATLAS *a) const { n_atlas_destroy(&a); }
};
using atlas_ptr = std::unique_ptr<N_ATLAS, atlas_free>;

// Bitmaps made or destroyed while drawing is held would leave the held
// batch pointing at a texture that changed under it: what is held is drawn
// first, and holding goes on after.
struct held_flush {
    bool held = al_is_bitmap_drawing_held();
    held_flush() {
        if (held) al_hold_bitmap_drawing(false);
    }
    ~held_flush() {
        if (held) al_hold_bitmap_drawing(true);
    }
    held_flush(const held_flush &) = delete;
    held_flush &operator=(const held_flush &) = delete;
};

void drop_atlas(ui_emoji *r, quorvane_emoji_cache *cache) {
    {
        held_flush flush;
        n_atlas_destroy(&r->atlas);
    }
    free(r->pages);
    r->pages = nullptr;
    r->version = 0;
    r->dirty = 0;
    r->cache = cache;
    r->failed = 0;
}

// Pages none of whose entries was drawn over the last UI_EMOJI_PAGE_KEEP
// look-overs are let go; a look-over comes with a draw, at most once a
// second, so a page drawn in the frame before a long idle is still there
// for the frame after it.
void sweep(ui_emoji *r, double now) {
    if (now - r->swept_at < 1.0) return;
    r->swept_at = now;
    r->sweeps++;
    std::optional<held_flush> flush;
    for (size_t i = 0; i < r->atlas->npages; i++)
        if (n_atlas_page_ready(r->atlas, i) && r->sweeps - r->pages[i].drawn_sweep > UI_EMOJI_PAGE_KEEP) {
            if (!flush) flush.emplace();
            n_atlas_drop_page(r->atlas, i);
        }
}

// Decodes PAGE from the cache's verified read, with the new-bitmap settings
// of the load (the caller's settings at drawing time may be another's); a
// page that will not read or decode is marked and not tried again.
bool decode_page(ui_emoji *r, size_t page) {
    ui_emoji_page &state = r->pages[page];
    if (state.failed) return false;
    const quorvane_emoji_page *pg = quorvane_emojipack_page(quorvane_emoji_cache_pack(r->cache), page);
    uint8_t *bytes = nullptr;
    size_t len = 0;
    int ok = pg && quorvane_emoji_cache_read_page(r->cache, pg->name, &bytes, &len) == 0;
    if (ok) {
        held_flush flush;
        const int flags = al_get_new_bitmap_flags(), format = al_get_new_bitmap_format();
        al_set_new_bitmap_flags(r->bitmap_flags);
        al_set_new_bitmap_format(r->bitmap_format);
        ok = n_atlas_set_page(r->atlas, page, bytes, len, ".png", pg->columns, pg->rows);
        al_set_new_bitmap_flags(flags);
        al_set_new_bitmap_format(format);
    }
    free(bytes);
    if (!ok) {
        state.failed = 1;
        n_log(LOG_WARNING, "emoji pack version %u: page %zu cannot be drawn", r->version, page);
    }
    return ok;
}

// A square no screen shows is not handed on: Allegro's software blit
// stalls for seconds on a far-off corner or a huge size. An entry's page and
// cell mean something only in the atlas of its own pack: one of another
// cache, or of a pack this cache took on after the atlas was built (its load
// failed), would show whatever picture sits at those numbers here.
int draw_own(ui_emoji *r, const quorvane_emoji_entry *entry, float x, float y, float size) {
    if (!r || !entry || !r->atlas || !ui_box_ok(x, y, size, size)) return 0;
    if (!quorvane_emoji_cache_owns(r->cache, entry) || quorvane_emoji_cache_version(r->cache) != r->version) return 0;
    if (!r->pages) return n_atlas_draw_cell(r->atlas, entry->page, entry->slot, x, y, size) ? 1 : 0;
    if (entry->page >= r->atlas->npages) return 0;
    if (!n_atlas_page_ready(r->atlas, entry->page) && !decode_page(r, entry->page)) return 0;
    r->pages[entry->page].drawn_sweep = r->sweeps;
    const int drawn = n_atlas_draw_cell(r->atlas, entry->page, entry->slot, x, y, size) ? 1 : 0;
    sweep(r, al_get_time());
    return drawn;
}

// Every page is read through the cache's check and its header found within
// the display's limit, so a pack that cannot be drawn is refused here as a
// whole; none is decoded. The new atlas, or none.
N_ATLAS *check_pages(quorvane_emoji_cache *cache, const quorvane_emojipack *pack) {
    const size_t pages = quorvane_emojipack_page_count(pack);
    if (pages < 1 || pages > QV_EMOJIPACK_PAGES_MAX) return nullptr;
    atlas_ptr atlas{new_n_atlas(pages)};
    if (!atlas) return nullptr;
    for (size_t i = 0; i < pages; i++) {
        const quorvane_emoji_page *pg = quorvane_emojipack_page(pack, i);
        uint8_t *bytes = nullptr;
        size_t len = 0;
        if (!pg || quorvane_emoji_cache_read_page(cache, pg->name, &bytes, &len) != 0) {
            n_log(LOG_WARNING, "emoji pack version %u: page %zu cannot be read", pack->version, i);
            return nullptr;
        }
        int w = 0, h = 0;
        const int ok = n_atlas_image_size(bytes, len, ".png", &w, &h) && n_atlas_size_allowed(w, h);
        free(bytes);
        if (!ok) {
            n_log(LOG_WARNING, "emoji pack version %u: page %zu is no PNG this display can hold", pack->version, i);
            return nullptr;
        }
    }
    return atlas.release();
}

void kit_draw(ui_emoji *r, const quorvane_emoji_entry *entry, float x, float y, float size) {
    (void)ui_emoji_draw_entry(r, entry, x, y, size);
}

}  // namespace

ui_emoji *ui_emoji_new() {
    auto *r = static_cast<ui_emoji *>(calloc(1, sizeof(ui_emoji)));
    if (!r) n_log(LOG_ERR, "cannot allocate an emoji renderer");
    return r;
}

void ui_emoji_free(ui_emoji **r) {
    if (!r || !*r) return;
    n_atlas_destroy(&(*r)->atlas);
    free((*r)->pages);
    free(*r);
    *r = nullptr;
}

void ui_emoji_set_other(ui_emoji *r, ui_emoji *other, const quorvane_emoji_cache *other_cache) {
    if (!r) return;
    r->other = other == r ? nullptr : other;
    r->other_cache = r->other ? other_cache : nullptr;
}

// The new atlas is checked beside the old one and takes its place only
// whole, so a page that fails to read leaves what was drawn before.
int ui_emoji_load(ui_emoji *r, quorvane_emoji_cache *cache) {
    if (!r) return -1;
    const quorvane_emojipack *pack = quorvane_emoji_cache_pack(cache);
    if (!pack) {
        drop_atlas(r, cache);
        return 0;
    }
    atlas_ptr atlas{check_pages(cache, pack)};
    auto *pages = atlas ? static_cast<ui_emoji_page *>(calloc(atlas->npages, sizeof(ui_emoji_page))) : nullptr;
    if (!pages) {
        r->failed = quorvane_emoji_cache_version(cache);
        return -1;
    }
    {
        held_flush flush;  // the old atlas's bitmaps go
        n_atlas_destroy(&r->atlas);
    }
    free(r->pages);
    r->atlas = atlas.release();
    r->pages = pages;
    r->version = quorvane_emoji_cache_version(cache);
    r->dirty = 0;
    r->cache = cache;
    r->failed = 0;
    r->bitmap_flags = al_get_new_bitmap_flags();
    r->bitmap_format = al_get_new_bitmap_format();
    return 0;
}

uint32_t ui_emoji_version(const ui_emoji *r) { return r ? r->version : 0; }

// A version that failed to load is not read again on every frame: its pages
// stay bad until the cache takes on another version or the caller says so.
int ui_emoji_sync(ui_emoji *r, quorvane_emoji_cache *cache) {
    if (!r) return 0;
    const uint32_t v = quorvane_emoji_cache_version(cache);
    if (!r->dirty && (v == r->version || (r->failed && v == r->failed))) return 0;
    r->dirty = 0;
    (void)ui_emoji_load(r, cache);  // a failed load keeps the old atlas and its version
    return 1;
}

void ui_emoji_invalidate(ui_emoji *r) {
    if (r) r->dirty = 1;
}

// Handed on once only: the second renderer draws from its own atlas, so two
// renderers that name each other cannot pass an entry back and forth.
int ui_emoji_draw_entry(ui_emoji *r, const quorvane_emoji_entry *entry, float x, float y, float size) {
    if (!r || !entry) return 0;
    if (r->other && quorvane_emoji_cache_owns(r->other_cache, entry)) return draw_own(r->other, entry, x, y, size);
    return draw_own(r, entry, x, y, size);
}

int ui_emoji_draw_code(ui_emoji *r, const quorvane_emoji_cache *cache, const char *code, float x, float y,
                       float size) {
    return ui_emoji_draw_entry(r, quorvane_emoji_cache_lookup(cache, code), x, y, size);
}

ui_emoji_renderer ui_emoji_kit_renderer(ui_emoji *r) { return ui_emoji_renderer{r, r ? kit_draw : nullptr}; }
