// The emoji picker.
#include "ui_emoji_picker.h"
#include "ui_kit.h"

#include "n_files.h"
#include "n_gui.h"
#include "n_gui_text.h"
#include "quorvane_text.h"
#include "ui_palette.h"

#include <allegro5/allegro_primitives.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <sys/stat.h>

namespace {

// Index 0 stands for "All" and is never looked up, since category_icon is only asked for
// categories 1 to 6; each other name is first tried in the emoji cache.
constexpr const char *CATEGORY_ICONS[UI_PICKER_CATEGORIES] = {"", "grin", "thumbsup", "heart", "dog", "red_apple",
                                                                "party"};
// All sizes here are unscaled units; every use multiplies them by the host's scale.
constexpr float EMOJI_CELL = 34, STICKER_CELL = 56, GAP = 6, PAD = 8;
constexpr float TABS_H = 42, SEARCH_Y = 58, SEARCH_H = 40, CATEGORY_Y = 106;
constexpr float GRID_TOP_EMOJI = 152, GRID_TOP_STICKER = 106;
constexpr float BAR_W = 6, BAR_INSET = 8, BAR_GRAB = 22, THUMB_MIN = 24;
constexpr float EMOJI_PANEL_H = 320, STICKER_PANEL_H = 362;

// The two emoji packs in the order the picker lists them; the primary is
// never missing while the secondary is there.
struct packs {
    const quorvane_emojipack *primary = nullptr, *secondary = nullptr;
};

packs emoji_packs(const ui_emoji_picker_host *h) {
    // The two caches are read in a fixed order, then reordered: pack_order 1 swaps them. If the
    // first slot is then empty, a second swap moves the other pack up, so a lone secondary pack is
    // listed as primary.
    packs p{quorvane_emoji_cache_pack(h->emoji_cache), quorvane_emoji_cache_pack(h->second_cache)};
    if (h->pack_order == 1) std::swap(p.primary, p.secondary);
    if (!p.primary) std::swap(p.primary, p.secondary);
    return p;
}

// Walks the pack in its own order and returns the first visible entry of the category; a null pack
// has a count of zero under the cache API, so the result is null.
const quorvane_emoji_entry *first_of_category(const quorvane_emojipack *pack, int category) {
    for (size_t i = 0, n = quorvane_emojipack_entry_count(pack); i < n; i++) {
        const quorvane_emoji_entry *e = quorvane_emojipack_entry(pack, i);
        if (!e->hidden && quorvane_emoji_category(e) == category) return e;
    }
    return nullptr;
}

// The icon of category 1-6: its canonical emoji when the cache has it in that
// category, else the first visible entry of that category.
const quorvane_emoji_entry *category_icon(const ui_emoji_picker_host *h, const packs &pk, int category) {
    // The canonical icon is taken only when it sits in the very category it stands for. A layer
    // could map the name to an entry of another category, which would show a wrong icon.
    const quorvane_emoji_entry *e = quorvane_emoji_cache_lookup(h->emoji_cache, CATEGORY_ICONS[category]);
    if (e && quorvane_emoji_category(e) == category) return e;
    e = first_of_category(pk.primary, category);
    return e ? e : first_of_category(pk.secondary, category);
}

// A non-empty search spans every category. With an empty search, category 0 takes everything that
// matched, and any other category takes only its own entries.
bool wanted(const quorvane_emoji_entry *e, const char *search, int category) {
    if (!quorvane_emoji_search_match(e, search)) return false;
    return *search || category == 0 || quorvane_emoji_category(e) == category;
}

std::vector<const quorvane_emoji_entry *> grid_items(const ui_emoji_picker *p, const ui_emoji_picker_host *h, const packs &pk) {
    std::vector<const quorvane_emoji_entry *> out;
    const char *search = ui_textfield_text(&p->search);
    const int category = p->sticker_tab ? 0 : p->category;
    // Recents lead the grid only on the emoji tab, with no search and "All" selected. They come
    // from the snapshot frozen at opening, so a pick does not reorder cells under the pointer.
    // Names the cache no longer knows are skipped, and each recent also appears again at its place
    // in the pack.
    if (!p->sticker_tab && !*search && category == 0)
        for (int32_t i = 0; i < p->frozen_count; i++)
            if (const quorvane_emoji_entry *e = quorvane_emoji_cache_lookup(h->emoji_cache, p->frozen[i]))
                out.push_back(e);
    // names of the primary pack, hidden ones too: a set, since a walk of the
    // pack per entry of the secondary is 16 million comparisons for two full packs
    std::unordered_set<std::string_view> primary_names;
    const size_t np = quorvane_emojipack_entry_count(pk.primary);
    primary_names.reserve(np);
    for (size_t i = 0; i < np; i++) {
        const quorvane_emoji_entry *e = quorvane_emojipack_entry(pk.primary, i);
        // Hidden primary names go into the set too, so a secondary entry of the same name stays
        // out even when the primary one is not shown.
        primary_names.insert(e->name);
        if (wanted(e, search, category)) out.push_back(e);
    }
    for (size_t i = 0, n = quorvane_emojipack_entry_count(pk.secondary); i < n; i++) {
        const quorvane_emoji_entry *e = quorvane_emojipack_entry(pk.secondary, i);
        // The secondary pack only adds names the primary lacks. For a name in both, the primary's
        // picture wins.
        if (wanted(e, search, category) && !primary_names.count(e->name)) out.push_back(e);
    }
    return out;
}

// Inserts ":code:" at the caret, whole or not at all, in place of a
// selection; false when the composer had no room for it.
bool insert_code(ui_composer *c, const char *code) {
    if (!c) return true;
    char text[UI_PICKER_CODE_SIZE + 2];
    // The buffer holds the longest code plus two colons and the terminator. For a 5-letter code, n
    // is 7 and fits.
    const int n = snprintf(text, sizeof text, ":%s:", code);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof text) return true;
    ui_composer_delete_selection(c);
    c->caret = ui_text_caret(c->text, c->length, c->caret);
    // The splice is bounded by UI_COMPOSER_MAX. A result of 0 or less means the text did not go
    // in, which the caller reports as a full composer.
    return ui_text_splice_in(c->text, &c->length, &c->caret, UI_COMPOSER_MAX, text, static_cast<size_t>(n)) > 0;
}

void set_flag(int32_t *flag, int32_t v) {
    if (flag) *flag = v;
}

// A click on a cell: insert, react or send, as the picker was opened.
void pick(ui_emoji_picker *p, const ui_emoji_picker_host *h, const char *code) {
    // Case 1 gives the reaction to the stored target and closes; case 2 sends a sticker and
    // closes; anything else inserts into the composer and leaves the picker open for more picks.
    switch (quorvane_picker_action(p->reacting, p->sticker_tab)) {
    case 1:
        if (h->react) (void)h->react(h->user, &p->target, code);
        ui_emoji_recent_push(p, code);
        ui_emoji_picker_close(p, h);
        break;
    case 2:
        // With no conversation open, a sticker pick does nothing and the picker stays open.
        if (!h->conv_open) break;
        if (h->send_sticker) (void)h->send_sticker(h->user, code);
        ui_emoji_picker_close(p, h);
        break;
    default:
        // When the composer had no room, the code is not pushed to the recents and focus stays
        // where it was.
        if (!insert_code(h->composer, code)) {
            if (h->composer_full) h->composer_full(h->user);
            break;
        }
        ui_emoji_recent_push(p, code);
        p->search_focus = 0;
        set_flag(h->composer_focused, 1);
        break;
    }
}

// Saves the clipping rectangle on construction and puts it back on every exit from the scope, so
// the grid's clip never leaks into later drawing.
struct clip_guard {
    int x, y, w, h;
    clip_guard() { al_get_clipping_rectangle(&x, &y, &w, &h); }
    ~clip_guard() { al_set_clipping_rectangle(x, y, w, h); }
};

}  // namespace

/* ---- state ---- */

void ui_emoji_picker_init(ui_emoji_picker *p) {
    if (!p) return;
    // Zeroing leaves the picker closed on the emoji tab, category "All", with no recents; the
    // search field then gets its own setup.
    memset(p, 0, sizeof *p);
    ui_textfield_init(&p->search, 0);
}

int ui_emoji_picker_is_open(const ui_emoji_picker *p) { return p && p->open ? 1 : 0; }

void ui_emoji_picker_toggle(ui_emoji_picker *p, const ui_emoji_picker_host *h) {
    if (!p) return;
    if (p->open) {
        ui_emoji_picker_close(p, h);
        return;
    }
    p->open = 1;
    ui_textfield_clear(&p->search);
    p->search_focus = 1;
    p->scroll = 0;
    p->dragging = 0;
    p->category = 0;
    if (h) {
        set_flag(h->composer_focused, 0);
        // Opening clears the companion flag, so a later close sets the chat focus unless something
        // sets the flag again in between.
        set_flag(h->chat_focus_keep, 0);
    }
    // The snapshot taken here is what the grid lists until the next opening, however many picks
    // happen meanwhile.
    ui_emoji_picker_freeze_recents(p);
}

void ui_emoji_picker_close(ui_emoji_picker *p, const ui_emoji_picker_host *h) {
    if (!p || !p->open) return;
    p->open = 0;
    p->search_focus = 0;
    p->dragging = 0;
    p->reacting = 0;
    if (!h) return;
    set_flag(h->composer_focused, 1);
    // The chat focus is set only when its pointer is given and the keep flag is absent or zero.
    if (h->chat_focus && !(h->chat_focus_keep && *h->chat_focus_keep)) *h->chat_focus = 1;
}

void ui_emoji_picker_freeze_recents(ui_emoji_picker *p) {
    if (!p) return;
    // The count is clamped because the record is plain data the application can write. The whole
    // array is copied, stale slots included, but only frozen_count of them are read.
    p->frozen_count = std::clamp(p->recent_count, int32_t{0}, UI_PICKER_RECENTS_MAX);
    memcpy(p->frozen, p->recents, sizeof p->frozen);
}

void ui_emoji_recent_push(ui_emoji_picker *p, const char *code) {
    if (!p || !code || !*code) return;
    char c[UI_PICKER_CODE_SIZE];
    quorvane_copy_cstr(c, sizeof c, code);
    // The code is copied first, so a caller may pass one of the picker's own recents without the
    // shift below overwriting it.
    int32_t n = std::clamp(p->recent_count, int32_t{0}, UI_PICKER_RECENTS_MAX);
    int32_t at = n;  // where it leaves a gap: its old place, or past the end
    for (int32_t i = 0; i < n; i++)
        if (strcmp(p->recents[i], c) == 0) at = i;
    if (at == n && n < UI_PICKER_RECENTS_MAX) n++;
    if (at == UI_PICKER_RECENTS_MAX) at--;  // full: the oldest goes
    // Entries 0 to at-1 move down one slot, covering the old copy or the last slot. Example:
    // [a,b,c] with b pushed gives at=1, so a moves to slot 1 and b goes in front: [b,a,c]. With 12
    // held and a new code, at is 11 and the oldest is dropped.
    memmove(p->recents[1], p->recents[0], static_cast<size_t>(at) * UI_PICKER_CODE_SIZE);
    memcpy(p->recents[0], c, sizeof c);
    p->recent_count = n;
    p->recents_dirty = 1;
}

/* ---- the recents kept across runs ---- */

namespace {

constexpr std::string_view RECENTS_MAGIC = "quorvane-emoji-recents-v1";

// What a pack may name an entry: a picked code is one of those.
bool code_ok(std::string_view c) {
    if (c.empty() || c.size() > QV_EMOJI_NAME_MAX) return false;
    for (char ch : c)
        if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_')) return false;
    return true;
}

}  // namespace

int ui_emoji_recents_load(ui_emoji_picker *p, const char *path) {
    if (!p) return 0;
    p->recent_count = 0;
    p->recents_dirty = 0;
    memset(p->recents, 0, sizeof p->recents);
    // only a regular file: a pipe planted there would hold the UI thread
    struct stat st;
    // Only a regular file within the size limit is read; anything else leaves the recents empty
    // and returns 0.
    if (!path || !*path || stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<uint64_t>(st.st_size) > UI_PICKER_RECENTS_FILE_MAX)
        return 0;
    char *raw = nullptr;
    size_t len = 0;
    if (!n_file_read_bounded(path, UI_PICKER_RECENTS_FILE_MAX, &raw, &len)) return 0;
    std::string_view text(raw, len);
    bool first = true;
    while (!text.empty() && p->recent_count < UI_PICKER_RECENTS_MAX) {
        // find gives npos on the last line without a newline; the min turns it into the rest of
        // the text.
        const size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (first) {
            first = false;
            // The first line must match the format name exactly, after a trailing '\r' is removed,
            // or no line of the file is taken.
            if (line != RECENTS_MAGIC) break;  // another format: none of it is taken
            continue;
        }
        if (!code_ok(line)) continue;
        bool seen = false;
        // Duplicates keep their first, most recent, place.
        for (int32_t i = 0; i < p->recent_count; i++) seen = seen || line == p->recents[i];
        if (seen) continue;
        // code_ok limited the line to QV_EMOJI_NAME_MAX bytes, so the line and its terminator fit
        // the slot.
        memcpy(p->recents[p->recent_count], line.data(), line.size());
        p->recents[p->recent_count][line.size()] = '\0';
        p->recent_count++;
    }
    free(raw);
    return p->recent_count;
}

int ui_emoji_recents_save(ui_emoji_picker *p, const char *path) {
    if (!p || !path || !*path) return -1;
    std::string text(RECENTS_MAGIC);
    text += '\n';
    const int32_t n = std::clamp(p->recent_count, int32_t{0}, UI_PICKER_RECENTS_MAX);
    for (int32_t i = 0; i < n; i++) {
        // strnlen keeps the scan inside the slot even if a slot lacks a terminator; codes that
        // fail the check are left out of the file.
        const std::string_view c(p->recents[i], strnlen(p->recents[i], QV_EMOJI_NAME_MAX));
        if (!code_ok(c)) continue;
        text.append(c);
        text += '\n';
    }
    // The dirty flag is cleared only after the write succeeded, so a failed save is tried again on
    // the next save.
    if (!n_file_write_atomic(path, text.data(), text.size(), 0600)) return -1;
    p->recents_dirty = 0;
    return 0;
}

float ui_emoji_picker_height(const ui_emoji_picker *p, float scale) {
    return (p && p->sticker_tab ? STICKER_PANEL_H : EMOJI_PANEL_H) * scale;
}

void ui_emoji_picker_set_scroll(ui_emoji_picker *p, float offset) {
    if (!p) return;
    // NaN is the only value not equal to itself; it becomes 0 before the clamp.
    if (!(offset == offset)) offset = 0;
    // The upper bound is the maximum the last drawn grid recorded, never below 0.
    p->scroll = std::clamp(offset, 0.0f, std::max(p->scroll_max, 0.0f));
}

/* ---- layout and drawing ---- */

void ui_emoji_picker_grid_of(float x, float y, float w, float h, float s, int sticker_tab, size_t count, float scroll,
                             ui_emoji_picker_grid *g) {
    if (!g) return;
    *g = ui_emoji_picker_grid{};
    g->cell = (sticker_tab ? STICKER_CELL : EMOJI_CELL) * s;
    g->gap = GAP * s;
    const float pitch = g->cell + g->gap;
    g->left = x + PAD * s;
    g->top = y + (sticker_tab ? GRID_TOP_STICKER : GRID_TOP_EMOJI) * s;
    // The grid's width stops short of the right edge, leaving the scroll bar's strip outside the
    // clip.
    g->width = w - 28 * s;
    g->height = std::max(0.0f, y + h - PAD * s - g->top);
    // Columns are those that fit after both pads and one gap. Example: at scale 1 and width 360,
    // the pitch is 40 and (360 - 16 - 6) / 40 = 8.45, giving 8 columns.
    const float fit = pitch > 0 ? std::floor((w - 2 * PAD * s - GAP * s) / pitch) : 1;
    // A width too small for one cell, or a non-finite result, falls back to one column, which
    // keeps the division below from dividing by zero.
    g->columns = fit >= 1 && fit < 4096 ? static_cast<int32_t>(fit) : 1;
    // The row count rounds up: 100 items in 8 columns give 13 rows, so 520 units of content.
    g->rows = static_cast<int32_t>((count + static_cast<size_t>(g->columns) - 1) / static_cast<size_t>(g->columns));
    g->content = static_cast<float>(g->rows) * pitch;
    g->max_scroll = std::max(0.0f, g->content - g->height);
    g->track_w = BAR_W * s;
    g->track_x = x + w - BAR_INSET * s - g->track_w;
    // The thumb's length is to the track as the view is to the content. Example: a 160-high view
    // over 520 of content gives about 49, and a minimum of 24 x scale applies.
    const float shown = g->content > 0 ? g->height * g->height / g->content : g->height;
    g->thumb_h = std::min(std::max(THUMB_MIN * s, shown), g->height);
    const float off = std::clamp(scroll == scroll ? scroll : 0.0f, 0.0f, g->max_scroll);
    // The thumb travels the track's free length in proportion to the clamped offset, so it sits at
    // the top when nothing scrolls.
    g->thumb_y = g->top + (g->max_scroll > 0 ? (g->height - g->thumb_h) * off / g->max_scroll : 0);
}

// The tab buttons; "Stickers" is not offered while reacting.
static void draw_tabs(ui_emoji_picker *p, const ui_emoji_picker_host *h, ui_mouse *m, float x, float y, float w,
                      float s) {
    const bool both = !p->reacting;
    // While reacting only the emoji tab exists, so a sticker tab left over from earlier is reset.
    if (!both) p->sticker_tab = 0;
    const float tab_w = both ? (w - 16 * s - 8 * s) / 2 : w - 16 * s;
    for (int tab = 0; tab < (both ? 2 : 1); tab++) {
        const bool active = p->sticker_tab == tab;
        if (ui_button(h->font, tab ? "Stickers" : "Emoji", m, active, x + PAD * s + static_cast<float>(tab) * (tab_w + 8 * s),
                      y + PAD * s, tab_w, TABS_H * s) &&
            !active) {
            p->sticker_tab = tab;
            p->scroll = 0;
            // The click is consumed so the search field and grid drawn later in the same frame do
            // not also react to it.
            m->clicked = 0;
        }
    }
}

// "All" and one button for each category whose icon can be found.
static void draw_categories(ui_emoji_picker *p, const ui_emoji_picker_host *h, const packs &pk, ui_mouse *m, float x,
                            float y, float w, float s) {
    int shown[UI_PICKER_CATEGORIES] = {0};
    const quorvane_emoji_entry *icons[UI_PICKER_CATEGORIES] = {nullptr};
    int n = 1;
    // A selected category whose icon can no longer be found, for example after the pack changed,
    // falls back to "All".
    bool selected_shown = p->category == 0;
    for (int c = 1; c < UI_PICKER_CATEGORIES; c++)
        if ((icons[c] = category_icon(h, pk, c))) {
            shown[n++] = c;
            selected_shown = selected_shown || p->category == c;
        }
    if (!selected_shown) p->category = 0;
    // The n buttons share the width left after both pads and the 4 x scale gaps between them.
    const float bw = (w - 16 * s - static_cast<float>(n - 1) * 4 * s) / static_cast<float>(n), bh = 4 * s + EMOJI_CELL * s,
                by = y + CATEGORY_Y * s, rad = 6 * s;
    for (int i = 0; i < n; i++) {
        const int c = shown[i];
        const float bx = x + PAD * s + static_cast<float>(i) * (bw + 4 * s);
        const bool hover = ui_hit(m->x, m->y, bx, by, bw, bh);
        if (hover && m->clicked) {
            p->category = c;
            p->scroll = 0;
            m->clicked = 0;
        }
        const bool sel = p->category == c;
        if (ui_box_ok(bx, by, bw, bh))
            al_draw_filled_rounded_rectangle(
                bx, by, bx + bw, by + bh, rad, rad,
                ui_al_col(sel ? UI_COL_ACCENT : hover ? UI_COL_SECONDARY_HOVER : UI_COL_SECONDARY));
        if (c == 0) {
            if (h->font)
                n_gui_draw_text(h->font, ui_al_col(sel ? UI_COL_ON_ACCENT : UI_COL_TEXT), bx + bw / 2,
                                by + (bh - ui_line_h(h->font)) / 2,
                                ALLEGRO_ALIGN_CENTRE, "All");
        } else {
            const float icon = bh - 8 * s;
            (void)ui_emoji_draw_entry(h->emoji_renderer, icons[c], bx + (bw - icon) / 2, by + 4 * s, icon);
        }
    }
}

// The scroll bar's drag, then the cells in view and the bar; the name of the
// cell clicked, if any.
static const char *draw_grid(ui_emoji_picker *p, const std::vector<const quorvane_emoji_entry *> &items,
                             ui_emoji *renderer, ui_mouse *m, float x, float y, float w, float h, float s) {
    ui_emoji_picker_grid g;
    ui_emoji_picker_grid_of(x, y, w, h, s, p->sticker_tab, items.size(), p->scroll, &g);
    p->scroll_max = g.max_scroll;
    const float edge = x + w - BAR_INSET * s;
    // A drag starts when the button is held inside a strip BAR_GRAB wide that ends at the track's
    // right edge, and only while the grid can scroll.
    if (m->held && !p->dragging && g.max_scroll > 0 && m->x >= edge - BAR_GRAB * s && m->x <= edge &&
        m->y >= g.top && m->y <= g.top + g.height)
        p->dragging = 1;
    if (p->dragging && !m->held) p->dragging = 0;
    if (p->dragging && g.height > g.thumb_h) {
        // The thumb's centre follows the pointer: f is 0 with the centre half a thumb below the
        // top, and 1 at the far end.
        const float f = (static_cast<float>(m->y) - g.top - g.thumb_h / 2) / (g.height - g.thumb_h);
        p->scroll = std::clamp(f, 0.0f, 1.0f) * g.max_scroll;
    }
    // Clamping and recomputing the grid keep the thumb drawn at the offset actually used this
    // frame.
    ui_emoji_picker_set_scroll(p, p->scroll);
    ui_emoji_picker_grid_of(x, y, w, h, s, p->sticker_tab, items.size(), p->scroll, &g);

    const float pitch = g.cell + g.gap;
    const bool in_grid = ui_hit(m->x, m->y, g.left, g.top, g.width, g.height);
    const char *picked = nullptr;
    {
        clip_guard keep;
        ui_clip(g.left, g.top, g.width, g.height);
        const auto cols = static_cast<size_t>(g.columns);
        for (size_t i = 0; i < items.size(); i++) {
            const float cx = g.left + static_cast<float>(i % cols) * pitch;
            const float cy = g.top + static_cast<float>(i / cols) * pitch - p->scroll;
            // Cells wholly above or below the view are skipped; cells cut by the edge are drawn
            // and clipped.
            if (cy + g.cell <= g.top || cy >= g.top + g.height) continue;
            // Cell positions are recorded up to the limit; cells past it are still drawn.
            if (p->cell_count < UI_PICKER_CELLS_KEPT) {
                ui_emoji_picker_cell &k = p->cells[p->cell_count++];
                k.x = cx;
                k.y = cy;
                k.size = g.cell;
                quorvane_copy_cstr(k.code, sizeof k.code, items[i]->name);
            }
            // The grid test keeps a clipped-away part of an edge cell from taking hover or clicks.
            if (in_grid && ui_hit(m->x, m->y, cx, cy, g.cell, g.cell)) {
                // the panel itself is in the panel colour, so the highlight takes the
                // hover fill of the category buttons above it
                al_draw_filled_rounded_rectangle(cx, cy, cx + g.cell, cy + g.cell, 4, 4,
                                                 ui_al_col(UI_COL_SECONDARY_HOVER));
                if (m->cursor == 0) m->cursor = 1;
                // Only the name is noted here; the pick runs after the frame's drawing.
                if (m->clicked) picked = items[i]->name;
            }
            (void)ui_emoji_draw_entry(renderer, items[i], cx + 2, cy + 2, g.cell - 4);
            if (p->sticker_tab) {
                // where a test outside the program finds a sticker to send
                char mark[UI_PICKER_CODE_SIZE + 10];
                std::snprintf(mark, sizeof mark, "sticker: %s", items[i]->name);
                ui_mark(mark, cx, cy, g.cell, g.cell);
            }
        }
    }
    // The track and thumb are drawn only when there is something to scroll.
    if (g.max_scroll > 0 && ui_box_ok(g.track_x, g.top, g.track_w, g.height)) {
        const float r = 3 * s;
        al_draw_filled_rounded_rectangle(g.track_x, g.top, g.track_x + g.track_w, g.top + g.height, r, r,
                                         ui_al_col(UI_COL_BORDER));
        al_draw_filled_rounded_rectangle(g.track_x, g.thumb_y, g.track_x + g.track_w, g.thumb_y + g.thumb_h, r, r,
                                         ui_al_col(p->dragging ? UI_COL_ACCENT : UI_COL_MUTED));
    }
    return picked;
}

void ui_emoji_picker_draw(ui_emoji_picker *p, const ui_emoji_picker_host *h, float x, float y, float w, float h_) {
    if (!p || !h || !ui_box_ok(x, y, w, h_)) return;
    const float s = h->scale > 0 ? h->scale : 1;
    // A pointer far off screen fails every hit test, so without a mouse the panel only draws.
    ui_mouse none{-100000, -100000, 0, 0, 0, 0};
    ui_mouse *m = h->mouse ? h->mouse : &none;
    ui_panel(x, y, w, h_);
    draw_tabs(p, h, m, x, y, w, s);

    const float fx = x + PAD * s, fy = y + SEARCH_Y * s, fw = w - 16 * s, fh = SEARCH_H * s;
    if (m->clicked && ui_hit(m->x, m->y, fx, fy, fw, fh)) {
        p->search_focus = 1;
        set_flag(h->composer_focused, 0);
        m->clicked = 0;
    }
    p->search.focused = p->search_focus;
    ui_textfield_draw(&p->search, h->font, p->sticker_tab ? "Search stickers\xE2\x80\xA6" : "Search emoji\xE2\x80\xA6", fx,
                      fy, fw, fh, h->time);

    packs pk;
    // The sticker tab lists the sticker cache alone, with no second pack.
    if (p->sticker_tab)
        pk.primary = quorvane_emoji_cache_pack(h->sticker_cache);
    else
        pk = emoji_packs(h);
    // The cell list is rebuilt each frame; a frame without a pack leaves it empty.
    p->cell_count = 0;
    // Without a pack, scrolling is reset and a notice takes the grid's place.
    if (!pk.primary) {
        p->scroll = p->scroll_max = 0;
        if (h->font) {
            const float below = fy + fh, lh = ui_line_h(h->font);
            n_gui_draw_text(h->font, ui_al_col(UI_COL_MUTED), x + w / 2, below + (y + h_ - below - lh) / 2,
                            ALLEGRO_ALIGN_CENTRE,
                            p->sticker_tab ? "No sticker pack on this server" : "No emoji pack yet");
        }
        return;
    }
    if (!p->sticker_tab) draw_categories(p, h, pk, m, x, y, w, s);
    const char *picked =
        draw_grid(p, grid_items(p, h, pk), p->sticker_tab ? h->sticker_renderer : h->emoji_renderer, m, x, y, w, h_, s);
    // The pick runs after the grid is drawn; its click is consumed so nothing later in the frame
    // also acts on it.
    if (picked) {
        m->clicked = 0;
        pick(p, h, picked);
    }
}
