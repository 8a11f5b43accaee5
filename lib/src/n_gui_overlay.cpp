// Overlays drawn above every window: the drop-down of an open combo box, the
// panel of an open drop menu and the tooltip; the drop-menu widget's own
// operations; and the pointer on open panels, which event processing asks
// before any window. Placement and row geometry are computed once here for
// both the drawing and the hit-testing, so what is clicked is what was drawn.
// An overlay whose widget went away, was hidden or disabled, or whose window
// closed or folded is closed when it is next looked up: it never takes
// clicks for a window that is gone.
#include "n_gui_draw.h"
#include "n_gui_draw_internal.h"
#include "n_gui_input_internal.h"
#include "n_gui_internal.h"
#include "n_gui_suggest.h"
#include "n_gui_text.h"

#include <allegro5/allegro_primitives.h>

#include <cmath>
#include <cstring>

namespace {

constexpr float PANEL_SB_MIN = 10;       // a panel's scrollbar is never thinner than this
constexpr int PANEL_DEFAULT_ROWS = 8;    // rows of a panel whose maximum is not set
constexpr float WIDTH_NO_DISPLAY = 4096; // widest drop-down while the display size is unknown
constexpr float TOOLTIP_PAD_X = 8, TOOLTIP_PAD_Y = 5, TOOLTIP_RADIUS = 4;
constexpr float TOOLTIP_OFF_X = 14, TOOLTIP_OFF_Y = 20, TOOLTIP_ABOVE_GAP = 6;

// Where a panel of height PH goes for the widget, with the display height of its window.
float display_h_of(N_GUI_CTX *ctx, const N_GUI_WINDOW *win) {
    return win->native_display ? win->h : ctx->display_h;
}

void fill_panel(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, N_GUI_WINDOW *win, int count, int max_visible, float item_h,
                int prefer_above, float width, NGUI_PANEL *p) {
    float ox, oy;
    ngui_content_origin(win, &ox, &oy);
    const float X = ox + wgt->x, Y = oy + wgt->y;
    const int vis = max_visible > 0 ? max_visible : PANEL_DEFAULT_ROWS;
    p->count = count;
    p->rows = count < vis ? count : vis;
    p->row_h = ngui_row_h(ctx, wgt, item_h);
    p->h = static_cast<float>(p->rows) * p->row_h;
    p->x = X;
    p->y = _dropdown_panel_y(prefer_above, display_h_of(ctx, win), Y, Y + wgt->h, p->h);
    p->w = width;
    p->sb_w = fmaxf(PANEL_SB_MIN, ctx->style.scrollbar_size);
    p->scroll = count > vis ? 1 : 0;
    p->rows_w = p->scroll ? p->w - p->sb_w : p->w;
}

bool in_panel(const NGUI_PANEL &p, float x, float y) {
    return x >= p.x && x <= p.x + p.w && y >= p.y && y <= p.y + p.h;
}

int row_in_panel(const NGUI_PANEL &p, float y) {
    const float r = floorf((y - p.y) / p.row_h);
    return r >= 0 && r < static_cast<float>(p.rows) ? static_cast<int>(r) : -1;
}

N_GUI_DROPMENU_DATA *menu_data(N_GUI_CTX *ctx, int id) {
    N_GUI_WIDGET *w = ngui_widget_of(ctx, id, N_GUI_TYPE_DROPMENU);
    return w ? static_cast<N_GUI_DROPMENU_DATA *>(w->data) : nullptr;
}

int add_entry(N_GUI_CTX *ctx, int id, const char *text, int tag, N_GUI_DROPMENU_ENTRY_CB cb, void *ud, int dynamic) {
    N_ASSERT(ctx, return -1);
    N_GUI_WIDGET *w = n_gui_get_widget(ctx, id);
    if (!w || w->kind != N_GUI_TYPE_DROPMENU) {
        if (dynamic) n_log(LOG_ERR, "Invalid NULL widget for ctx %p widget_id %d", static_cast<void *>(ctx), id);
        return -1;
    }
    auto *dd = static_cast<N_GUI_DROPMENU_DATA *>(w->data);
    if (!dd) {
        if (dynamic) n_log(LOG_ERR, "Widget has NULL data for ctx %p widget_id %d", static_cast<void *>(ctx), id);
        return -1;
    }
    if (dd->count == dd->capacity) {
        if (dd->capacity > SIZE_MAX / 2 / sizeof(N_GUI_DROPMENU_ENTRY)) return -1;
        const size_t cap = dd->capacity ? dd->capacity * 2 : 8;
        N_GUI_DROPMENU_ENTRY *grown = n_calloc(grown, cap, N_GUI_DROPMENU_ENTRY);
        if (!grown) return -1;
        if (dd->count) memcpy(grown, dd->entries, dd->count * sizeof *grown);
        free(dd->entries);
        dd->entries = grown;
        dd->capacity = cap;
    }
    N_GUI_DROPMENU_ENTRY *e = &dd->entries[dd->count];
    memset(e, 0, sizeof *e);
    n_gui_copy_text(e->text, sizeof e->text, text ? text : "", 0);
    e->tag = tag;
    e->callback = cb;
    e->user_data = ud;
    e->dynamic = dynamic;
    ctx->dirty = 1;
    return static_cast<int>(dd->count++);
}

}  // namespace

/* ---- placement ---- */

float _dropdown_panel_y(int prefer_above, float display_h, float widget_top, float widget_bottom, float panel_h) {
    // Picks the panel's top edge. With an unknown display height (0 or less) or room below, it
    // goes below unless above is preferred and fits on screen. Otherwise preferring above wins
    // even past the top edge. Example: display 600, widget 500..520, panel 120: 640 exceeds 600
    // and 380 is not negative, so 380. With widget 50..70 and panel 600, above is -550, so the
    // larger room decides: 530 below against 50 above gives below.
    const float below = widget_bottom, above = widget_top - panel_h;
    if (display_h <= 0 || widget_bottom + panel_h <= display_h) return prefer_above && above >= 0 ? above : below;
    if (prefer_above || above >= 0) return above;
    return display_h - widget_bottom >= widget_top ? below : above;
}

float _combobox_dropdown_width(N_GUI_CTX *ctx, const N_GUI_COMBOBOX_DATA *cd, ALLEGRO_FONT *font, float widget_w,
                               float panel_x, float padding) {
    // Without the widen flag, or any of its inputs, the drop-down stays exactly as wide as the
    // widget.
    if (!ctx || !cd || !font || !(cd->flags & N_GUI_COMBOBOX_WIDEN)) return widget_w;
    float widest = 0;
    for (int i = 0; i < cd->count; i++) widest = fmaxf(widest, _text_w(font, cd->items[i].text));
    // C is the widest item plus padding on both sides but never narrower than the widget; M caps
    // it when the style sets a positive maximum.
    const float c = fmaxf(widest + 2 * padding, widget_w), m = ctx->style.combobox_max_dropdown_width, D = ctx->display_w;
    // While the display width is unknown only M, or else WIDTH_NO_DISPLAY, bounds the width.
    if (!(D > 0)) return m > 0 ? fminf(m, c) : fminf(WIDTH_NO_DISPLAY, c);
    const float width = m > 0 ? fminf(m, c) : fminf(D, c);
    // A panel that would run past the right display edge shrinks to the room left, but never below
    // the widget width. Example: D 800, panel_x 700, width 300 gives max(widget_w, 100).
    return panel_x + width > D ? fmaxf(widget_w, D - panel_x) : width;
}

/* ---- open panels ---- */

// The panel of KIND the context holds open in *OPEN, checked as
// ngui_open_combo and ngui_open_dropmenu promise.
template <class Data> static N_GUI_WIDGET *open_panel(N_GUI_CTX *ctx, int *open, int kind) {
    // A panel counts as open only if the slot names a widget of KIND whose flag is still set and
    // which ngui_widget_live accepts. Otherwise the flag and slot are cleared and a redraw is
    // requested. This is the lazy close applied to vanished, hidden or folded owners.
    if (*open < 0) return nullptr;
    N_GUI_WIDGET *w = ngui_widget_of(ctx, *open, kind);
    if (w && static_cast<Data *>(w->data)->is_open && ngui_widget_live(ctx, w)) return w;
    // The widget can still exist while failing the live check, so its own flag is cleared too.
    if (w) static_cast<Data *>(w->data)->is_open = 0;
    *open = -1;
    ctx->dirty = 1;
    return nullptr;
}

N_GUI_WIDGET *ngui_open_combo(N_GUI_CTX *ctx) {
    return open_panel<N_GUI_COMBOBOX_DATA>(ctx, &ctx->open_combobox, N_GUI_TYPE_COMBOBOX);
}

N_GUI_WIDGET *ngui_open_dropmenu(N_GUI_CTX *ctx) {
    return open_panel<N_GUI_DROPMENU_DATA>(ctx, &ctx->open_dropmenu, N_GUI_TYPE_DROPMENU);
}

void ngui_close_window_overlays(N_GUI_CTX *ctx, const N_GUI_WINDOW *win) {
    // Only the overlays whose widget sits in WIN are closed; overlays of other windows stay open.
    if (ctx->open_combobox >= 0 && _find_widget_window(ctx, ctx->open_combobox) == win)
        n_gui_combobox_set_open(ctx, ctx->open_combobox, 0);
    if (ctx->open_dropmenu >= 0 && _find_widget_window(ctx, ctx->open_dropmenu) == win)
        (void)n_gui_dropmenu_set_open(ctx, ctx->open_dropmenu, 0);
}

int ngui_combo_panel(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, NGUI_PANEL *p) {
    N_GUI_WINDOW *win;
    // ngui_widget_live also yields the owning window, which fill_panel needs for the content
    // origin.
    if (!wgt || wgt->kind != N_GUI_TYPE_COMBOBOX || !wgt->data || !ngui_widget_live(ctx, wgt, &win)) return 0;
    auto *cd = static_cast<N_GUI_COMBOBOX_DATA *>(wgt->data);
    ALLEGRO_FONT *f = ngui_widget_font(ctx, wgt);
    // An empty combo box or one without a font gets no panel, so nothing is drawn and no click is
    // taken.
    if (!f || cd->count <= 0) return 0;
    float ox, oy;
    ngui_content_origin(win, &ox, &oy);
    // The panel's left edge is the same X that fill_panel uses, so the right-edge cap matches
    // where the panel is placed.
    const float width = _combobox_dropdown_width(ctx, cd, f, wgt->w, ox + wgt->x, ctx->style.item_text_padding);
    fill_panel(ctx, wgt, win, cd->count, cd->max_visible, cd->item_height, (cd->flags & N_GUI_COMBOBOX_ABOVE) ? 1 : 0,
               width, p);
    return 1;
}

int ngui_dropmenu_panel(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, NGUI_PANEL *p) {
    N_GUI_WINDOW *win;
    if (!wgt || wgt->kind != N_GUI_TYPE_DROPMENU || !wgt->data || !ngui_widget_live(ctx, wgt, &win)) return 0;
    auto *dd = static_cast<N_GUI_DROPMENU_DATA *>(wgt->data);
    if (!ngui_widget_font(ctx, wgt) || dd->count == 0) return 0;
    // Bit 0 of the menu's flags is passed as the prefer-above choice.
    fill_panel(ctx, wgt, win, static_cast<int>(dd->count), dd->max_visible, dd->item_height, dd->flags & 1,
               n_gui_dropmenu_panel_width(ctx, wgt->id), p);
    return 1;
}

// One open panel and the pointer: highlight, wheel, scroll strip, pick.
// PICK is called with the item index; CLOSE closes the panel.
template <class Pick, class Close>
static int panel_pointer(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, const NGUI_PANEL &p, int *highlight, int *first, int type,
                         float x, float y, int dz, int press_edge, Pick pick, Close close) {
    // Returns 1 when the event belongs to the panel and must not reach any window, 0 otherwise.
    float ox, oy;
    N_GUI_WINDOW *win = _find_widget_window(ctx, wgt->id);
    ngui_content_origin(win, &ox, &oy);
    // Outside the panel, moves and wheel turns pass through untouched; only a press closes the
    // panel.
    if (!in_panel(p, x, y)) {
        if (!press_edge) return 0;
        close();
        // a press on the widget itself only closes: the same click must not reopen it
        return ngui_widget_hit(wgt, ox, oy, x, y) ? 1 : 0;
    }
    const int row = row_in_panel(p, y);
    ctx->dirty = 1;
    // The wheel delta is negated before reaching _list_panel_wheel, which moves both the highlight
    // and the first shown row.
    if (type == ALLEGRO_EVENT_MOUSE_AXES && dz != 0) {
        _list_panel_wheel(highlight, first, p.count, p.rows, -dz, row);
    } else if (type == ALLEGRO_EVENT_MOUSE_AXES) {
        // Motion over a row past the last item, or off the rows, leaves the highlight as it was.
        if (row >= 0 && row + *first < p.count) *highlight = row + *first;
    } else if (press_edge) {
        // A press in the scroll strip jumps the first row to the pointer position and records this
        // widget as captured.
        if (p.scroll && x >= p.x + p.w - p.sb_w) {
            *first = _scrollbar_calc_scroll_int(p.rows, p.count, y, p.y, p.h, ctx->style.scrollbar_thumb_min);
            ctx->captured_widget_id = wgt->id;
        } else if (row >= 0 && row + *first < p.count) {
            pick(row + *first);
        } else {
            // A press inside the panel but on no item, such as the empty bottom edge, closes the
            // panel.
            close();
        }
    }
    // Every event inside the panel is consumed, including releases, so windows beneath never see
    // it.
    return 1;
}

int ngui_overlay_pointer(N_GUI_CTX *ctx, int type, float x, float y, int dz, int press_edge) {
    // The combo box is asked first; only if it does not take the event is an open drop menu asked.
    if (N_GUI_WIDGET *c = ngui_open_combo(ctx)) {
        NGUI_PANEL p;
        if (ngui_combo_panel(ctx, c, &p)) {
            auto *cd = static_cast<N_GUI_COMBOBOX_DATA *>(c->data);
            // The id is copied because the lambdas capture by reference and outlive none of this
            // scope.
            const int id = c->id;
            auto close = [&] { n_gui_combobox_set_open(ctx, id, 0); };
            auto pick = [&](int index) {
                // The selection is stored and the box closed before the callback runs, so the
                // callback sees the new index and a closed box.
                cd->selected = index;
                n_gui_combobox_set_open(ctx, id, 0);
                if (cd->callback) cd->callback(id, index, cd->user_data);
            };
            if (panel_pointer(ctx, c, p, &cd->hovered, &cd->scroll_offset, type, x, y, dz, press_edge, pick, close)) return 1;
        }
    }
    if (N_GUI_WIDGET *m = ngui_open_dropmenu(ctx)) {
        NGUI_PANEL p;
        if (ngui_dropmenu_panel(ctx, m, &p)) {
            auto *dd = static_cast<N_GUI_DROPMENU_DATA *>(m->data);
            const int id = m->id;
            auto close = [&] { (void)n_gui_dropmenu_set_open(ctx, id, 0); };
            // The menu is closed before the entry's callback runs.
            auto pick = [&](int index) {
                const N_GUI_DROPMENU_ENTRY e = dd->entries[index];  // the callback may rebuild the entries
                (void)n_gui_dropmenu_set_open(ctx, id, 0);
                if (e.callback) e.callback(id, index, e.tag, e.user_data);
            };
            if (panel_pointer(ctx, m, p, &dd->highlighted, &dd->scroll_offset, type, x, y, dz, press_edge, pick, close))
                return 1;
        }
    }
    return 0;
}

/* ---- combo box open state ---- */

void n_gui_combobox_set_open(N_GUI_CTX *ctx, int id, int open) {
    N_ASSERT(ctx, return);
    // Ids that are not combo boxes are ignored silently.
    N_GUI_WIDGET *w = ngui_widget_of(ctx, id, N_GUI_TYPE_COMBOBOX);
    if (!w) return;
    auto *cd = static_cast<N_GUI_COMBOBOX_DATA *>(w->data);
    ctx->dirty = 1;
    if (!open) {
        cd->is_open = 0;
        if (ctx->open_combobox == id) ctx->open_combobox = -1;
        return;
    }
    // Only one combo box is open at a time: the previous one just loses its flag.
    if (ctx->open_combobox >= 0 && ctx->open_combobox != id) {
        N_GUI_WIDGET *other = ngui_widget_of(ctx, ctx->open_combobox, N_GUI_TYPE_COMBOBOX);
        if (other) static_cast<N_GUI_COMBOBOX_DATA *>(other->data)->is_open = 0;
    }
    cd->is_open = 1;
    ctx->open_combobox = id;
    // The hover starts on the current selection.
    cd->hovered = cd->selected;
    const int vis = cd->max_visible > 0 ? cd->max_visible : PANEL_DEFAULT_ROWS;
    cd->scroll_offset = 0;
    // With more items than rows, the list scrolls so the selection sits mid-panel, clamped to the
    // valid range. Example: 30 items, 8 rows, selected 20 gives 16; selected 2 gives 0; selected
    // 28 gives 24, clamped to 22.
    if (cd->count > vis && cd->selected >= 0) {
        const int f = cd->selected - vis / 2;
        cd->scroll_offset = f < 0 ? 0 : (f > cd->count - vis ? cd->count - vis : f);
    }
}

int n_gui_combobox_is_open(N_GUI_CTX *ctx, int id) {
    N_ASSERT(ctx, return 0);
    N_GUI_WIDGET *w = ngui_widget_of(ctx, id, N_GUI_TYPE_COMBOBOX);
    // Reads the flag alone, without the liveness check that ngui_open_combo applies.
    return w && static_cast<N_GUI_COMBOBOX_DATA *>(w->data)->is_open ? 1 : 0;
}

/* ---- drop menus ---- */

void n_gui_dropmenu_set_flags(N_GUI_CTX *ctx, int id, int flags) {
    N_ASSERT(ctx, return);
    if (N_GUI_DROPMENU_DATA *dd = menu_data(ctx, id)) dd->flags = flags;
}

void n_gui_dropmenu_set_label(N_GUI_CTX *ctx, int id, const char *text) {
    N_ASSERT(ctx, return);
    N_GUI_DROPMENU_DATA *dd = menu_data(ctx, id);
    if (!dd) return;
    n_gui_copy_text(dd->label, sizeof dd->label, text ? text : "", 0);
    ctx->dirty = 1;
}

int n_gui_dropmenu_add_entry(N_GUI_CTX *ctx, int id, const char *text, int tag, N_GUI_DROPMENU_ENTRY_CB callback,
                             void *user_data) {
    // Static entry: kept by n_gui_dropmenu_clear_dynamic, and an invalid id fails without logging.
    return add_entry(ctx, id, text, tag, callback, user_data, 0);
}

int n_gui_dropmenu_add_dynamic_entry(N_GUI_CTX *ctx, int id, const char *text, int tag,
                                     N_GUI_DROPMENU_ENTRY_CB callback, void *user_data) {
    // Dynamic entry: removed by n_gui_dropmenu_clear_dynamic, and an invalid id is logged.
    return add_entry(ctx, id, text, tag, callback, user_data, 1);
}

int n_gui_dropmenu_add_separator(N_GUI_CTX *ctx, int id) {
    N_ASSERT(ctx, return -1);
    N_GUI_DROPMENU_DATA *dd = menu_data(ctx, id);
    // A separator marks the last entry, and a line is drawn below it; an empty menu has no entry
    // to mark, so -1.
    if (!dd || dd->count == 0) return -1;
    dd->entries[dd->count - 1].separator = 1;
    ctx->dirty = 1;
    return static_cast<int>(dd->count - 1);
}

void n_gui_dropmenu_clear_dynamic(N_GUI_CTX *ctx, int id) {
    N_ASSERT(ctx, return);
    N_GUI_DROPMENU_DATA *dd = menu_data(ctx, id);
    if (!dd) return;
    size_t kept = 0;
    // Stable compaction: static entries keep their order, and a separator mark leaves with its
    // removed dynamic entry.
    for (size_t i = 0; i < dd->count; i++)
        if (!dd->entries[i].dynamic) dd->entries[kept++] = dd->entries[i];
    dd->count = kept;
    if (kept == 0) {
        dd->scroll_offset = 0;
    } else {
        const int vis = dd->max_visible > 0 ? dd->max_visible : PANEL_DEFAULT_ROWS;
        // The scroll offset is clamped to the last full page. Example: 10 kept entries, 8 rows
        // gives at most 2.
        const int most = static_cast<int>(kept) - vis > 0 ? static_cast<int>(kept) - vis : 0;
        if (dd->scroll_offset > most) dd->scroll_offset = most;
    }
    // A highlight pointing past the kept entries is dropped rather than moved.
    if (dd->highlighted >= static_cast<int>(kept)) dd->highlighted = -1;
    ctx->dirty = 1;
}

void n_gui_dropmenu_clear(N_GUI_CTX *ctx, int id) {
    N_ASSERT(ctx, return);
    N_GUI_DROPMENU_DATA *dd = menu_data(ctx, id);
    if (!dd) return;
    // The entry array and its capacity are kept for reuse; only the count drops to zero.
    dd->count = 0;
    dd->scroll_offset = 0;
    dd->highlighted = -1;
    ctx->dirty = 1;
}

void n_gui_dropmenu_set_entry_text(N_GUI_CTX *ctx, int id, int index, const char *text) {
    N_ASSERT(ctx, return);
    N_GUI_DROPMENU_DATA *dd = menu_data(ctx, id);
    // A null text or an out-of-range index leaves the menu unchanged.
    if (!dd || !text || index < 0 || static_cast<size_t>(index) >= dd->count) return;
    n_gui_copy_text(dd->entries[index].text, sizeof dd->entries[index].text, text, 0);
    ctx->dirty = 1;
}

int n_gui_dropmenu_get_count(N_GUI_CTX *ctx, int id) {
    N_ASSERT(ctx, return 0);
    N_GUI_DROPMENU_DATA *dd = menu_data(ctx, id);
    return dd ? static_cast<int>(dd->count) : 0;
}

// Returns 1 only when the menu was opened; closing and an invalid id both return 0.
int n_gui_dropmenu_set_open(N_GUI_CTX *ctx, int id, int open) {
    N_ASSERT(ctx, return 0);
    N_GUI_WIDGET *w = ngui_widget_of(ctx, id, N_GUI_TYPE_DROPMENU);
    if (!w) {
        n_log(LOG_ERR, "n_gui_dropmenu_set_open: %d is not a dropmenu", id);
        return 0;
    }
    auto *dd = static_cast<N_GUI_DROPMENU_DATA *>(w->data);
    ctx->dirty = 1;
    if (!open) {
        dd->is_open = 0;
        if (ctx->open_dropmenu == id) ctx->open_dropmenu = -1;
        return 0;
    }
    // Opening a menu closes any open combo box, so the two panels do not overlap.
    if (ctx->open_combobox >= 0) n_gui_combobox_set_open(ctx, ctx->open_combobox, 0);
    ctx->open_combobox = -1;
    if (ctx->open_dropmenu >= 0 && ctx->open_dropmenu != id) {
        if (N_GUI_DROPMENU_DATA *other = menu_data(ctx, ctx->open_dropmenu)) other->is_open = 0;
    }
    dd->is_open = 1;
    ctx->open_dropmenu = id;
    dd->scroll_offset = 0;
    dd->highlighted = -1;
    // on_open runs after the menu is marked open, scrolled to the top and unhighlighted.
    if (dd->on_open) dd->on_open(id, dd->user_data);
    return 1;
}

int n_gui_dropmenu_is_open(N_GUI_CTX *ctx, int id) {
    N_ASSERT(ctx, return 0);
    N_GUI_DROPMENU_DATA *dd = menu_data(ctx, id);
    return dd && dd->is_open ? 1 : 0;
}

float n_gui_dropmenu_panel_width(N_GUI_CTX *ctx, int id) {
    N_ASSERT(ctx, return 0);
    N_GUI_WIDGET *w = ngui_widget_of(ctx, id, N_GUI_TYPE_DROPMENU);
    if (!w) return 0;
    auto *dd = static_cast<N_GUI_DROPMENU_DATA *>(w->data);
    ALLEGRO_FONT *f = ngui_widget_font(ctx, w);
    // Without a font or entries the panel is just the widget's width.
    if (!f || dd->count == 0) return w->w;
    float width = w->w;
    // The width is the widest entry text plus padding on both sides, never below the widget width.
    for (size_t i = 0; i < dd->count; i++)
        width = fmaxf(width, _text_w(f, dd->entries[i].text) + 2 * ctx->style.item_text_padding);
    const int vis = dd->max_visible > 0 ? dd->max_visible : PANEL_DEFAULT_ROWS;
    // The scrollbar width is added on top, so fill_panel's row width, panel minus scrollbar, still
    // fits the widest text. Example: widget 100, text 140, padding 6 gives 152, and 12 entries
    // over 8 rows add the bar.
    if (static_cast<int>(dd->count) > vis) width += fmaxf(PANEL_SB_MIN, ctx->style.scrollbar_size);
    return width;
}

/* ---- drawing ---- */

namespace {

// Whether the widget's window shows on the display being drawn.
bool on_drawn_display(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt) {
    N_GUI_WINDOW *win = _find_widget_window(ctx, wgt->id);
    // Widgets without a window are never drawn.
    return win && win->native_display == ctx->drawing_display;
}

void panel_frame(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, const NGUI_PANEL &p, ALLEGRO_BITMAP *bg, bool rounded) {
    const N_GUI_THEME *t = &wgt->theme;
    // a translucent widget fill would let the windows' texts show through the
    // rows: the panel stands on its window's own body colour first
    if (N_GUI_WINDOW *win = _find_widget_window(ctx, wgt->id)) {
        const ALLEGRO_COLOR base = ngui_with_alpha(win->theme.bg_normal, 1);
        if (rounded) al_draw_filled_rounded_rectangle(p.x, p.y, p.x + p.w, p.y + p.h, t->corner_rx, t->corner_ry, base);
        else al_draw_filled_rectangle(p.x, p.y, p.x + p.w, p.y + p.h, base);
    }
    // A background bitmap is stretched over the whole panel in place of the theme fill.
    if (bg) ngui_draw_bitmap_scaled(bg, p.x, p.y, p.w, p.h);
    else if (rounded) al_draw_filled_rounded_rectangle(p.x, p.y, p.x + p.w, p.y + p.h, t->corner_rx, t->corner_ry, t->bg_normal);
    else al_draw_filled_rectangle(p.x, p.y, p.x + p.w, p.y + p.h, t->bg_normal);
}

void panel_outline(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, const NGUI_PANEL &p, bool rounded) {
    const N_GUI_THEME *t = &wgt->theme;
    const float th = _min_thickness(ctx->style.dropdown_border_thickness);
    if (rounded) al_draw_rounded_rectangle(p.x, p.y, p.x + p.w, p.y + p.h, t->corner_rx, t->corner_ry, t->border_active, th);
    else al_draw_rectangle(p.x + th / 2, p.y + th / 2, p.x + p.w - th / 2, p.y + p.h - th / 2, t->border_active, th);
}

void panel_scrollbar(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, const NGUI_PANEL &p, int first) {
    if (!p.scroll) return;
    const N_GUI_STYLE *s = &ctx->style;
    const N_GUI_SB_SKIN sk = _sb_skin(s);
    const float sx = p.x + p.w - p.sb_w;
    _draw_scrollbar_track(true, sk, &wgt->theme, sx, p.y, p.sb_w, p.h);
    const int vis = p.rows;
    // The thumb length is the visible fraction of the track, at least the style minimum. Example:
    // 8 rows of 20 items over 160 px gives 64.
    const float len = fmaxf(s->scrollbar_thumb_min, fminf(1, static_cast<float>(vis) / static_cast<float>(p.count)) * p.h);
    // The offset spreads the free track over the possible first rows: with 64 of 160, first 12 of
    // 12 gives 96, flush with the bottom.
    const float off = p.count > vis ? (p.h - len) * static_cast<float>(first) / static_cast<float>(p.count - vis) : 0;
    // A held widget draws its thumb pressed.
    const int st = (wgt->state & N_GUI_STATE_HELD) ? N_GUI_STATE_PRESSED : 0;
    _draw_scrollbar_thumb(st, sk, &wgt->theme, sx + s->scrollbar_thumb_padding, p.y + off,
                          p.sb_w - 2 * s->scrollbar_thumb_padding, len);
}

// Rows of a panel: BG(i) gives the row's fill (none: no fill), TEXT(i) and COLOUR(i) its text.
template <class Row>
void panel_rows(N_GUI_CTX *ctx, ALLEGRO_FONT *f, const NGUI_PANEL &p, int first, Row row) {
    int cx, cy, cw, ch;
    // The caller's clipping is saved here and restored after the rows, so text cannot spill
    // outside the panel.
    al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
    _set_clipping_rect_transformed(static_cast<int>(floorf(p.x)), static_cast<int>(floorf(p.y)),
                                   static_cast<int>(ceilf(p.w)), static_cast<int>(ceilf(p.h)));
    const float pad = ctx->style.item_text_padding, inset = ctx->style.item_selection_inset;
    // The font line height centres each row's text vertically.
    const float lh = static_cast<float>(al_get_font_line_height(f));
    // Glyph drawing is batched while held, and must be released before the clipping is restored.
    al_hold_bitmap_drawing(true);
    // Drawing stops at the panel's row count or the last item, whichever comes first.
    for (int i = 0; i < p.rows && first + i < p.count; i++) {
        const float ry = p.y + static_cast<float>(i) * p.row_h;
        // The fill box is inset by the selection inset on both sides, the text by the item
        // padding, both within the row width that excludes the scrollbar.
        row(first + i, p.x + inset, ry, p.rows_w - 2 * inset, p.row_h, p.x + pad, ry + (p.row_h - lh) / 2,
            p.rows_w - 2 * pad);
    }
    al_hold_bitmap_drawing(false);
    al_set_clipping_rectangle(cx, cy, cw, ch);
}

}  // namespace

void _draw_combobox_dropdown(N_GUI_CTX *ctx) {
    N_ASSERT(ctx, return);
    N_GUI_WIDGET *w = ngui_open_combo(ctx);
    NGUI_PANEL p;
    if (!w || !on_drawn_display(ctx, w) || !ngui_combo_panel(ctx, w, &p)) return;
    auto *cd = static_cast<N_GUI_COMBOBOX_DATA *>(w->data);
    ALLEGRO_FONT *f = ngui_widget_font(ctx, w);
    // Combo panels round only for shape mode 1, while drop menus round for any non-zero mode.
    const bool rounded = ctx->style.shape_mode == 1;
    panel_frame(ctx, w, p, cd->bg_bmp, rounded);
    const N_GUI_THEME *t = &w->theme;
    panel_rows(ctx, f, p, cd->scroll_offset,
               [&](int i, float bx, float by, float bw, float bh, float tx, float ty, float tw) {
                   // A selected row is never also drawn as hovered; selection wins.
                   const bool sel = i == cd->selected, hov = !sel && i == cd->hovered;
                   if (sel || hov) {
                       ALLEGRO_BITMAP *b = sel ? cd->selected_bmp : cd->hover_bmp;
                       if (b) ngui_draw_bitmap_scaled(b, bx, by, bw, bh);
                       else al_draw_filled_rectangle(bx, by, bx + bw, by + bh, sel ? t->bg_active : t->bg_hover);
                   }
                   _draw_text_truncated(f, cd->items[i].text, sel ? t->text_active : t->text_normal, tx, ty, tw);
               });
    // Scrollbar and outline are drawn after the rows, so they stay on top of the row fills.
    panel_scrollbar(ctx, w, p, cd->scroll_offset);
    panel_outline(ctx, w, p, rounded);
}

void _draw_dropmenu_panel(N_GUI_CTX *ctx) {
    N_ASSERT(ctx, return);
    N_GUI_WIDGET *w = ngui_open_dropmenu(ctx);
    NGUI_PANEL p;
    if (!w || !on_drawn_display(ctx, w) || !ngui_dropmenu_panel(ctx, w, &p)) return;
    auto *dd = static_cast<N_GUI_DROPMENU_DATA *>(w->data);
    ALLEGRO_FONT *f = ngui_widget_font(ctx, w);
    const bool rounded = ctx->style.shape_mode != 0;
    panel_frame(ctx, w, p, dd->panel_bmp, rounded);
    const N_GUI_THEME *t = &w->theme;
    panel_rows(ctx, f, p, dd->scroll_offset,
               [&](int i, float bx, float by, float bw, float bh, float tx, float ty, float tw) {
                   const bool hl = i == dd->highlighted;
                   if (hl) {
                       if (dd->highlight_bmp) ngui_draw_bitmap_scaled(dd->highlight_bmp, bx, by, bw, bh);
                       else al_draw_filled_rectangle(bx, by, bx + bw, by + bh, t->bg_hover);
                   }
                   _draw_text_truncated(f, dd->entries[i].text, hl ? t->text_hover : t->text_normal, tx, ty, tw);
               });
    // separators: a line at the top of a row whose previous entry carries the mark
    const float pad = ctx->style.item_text_padding, th = _min_thickness(ctx->style.dropdown_border_thickness);
    // K starts at 1, so the line at the top of visible row K belongs to the entry before it.
    // Example: offset 3, entry 5 marked gives K 3. A mark on the last visible row draws no line.
    for (int k = 1; k < p.rows && dd->scroll_offset + k < p.count; k++) {
        if (!dd->entries[dd->scroll_offset + k - 1].separator) continue;
        const float ly = p.y + static_cast<float>(k) * p.row_h;
        al_draw_line(p.x + pad, ly, p.x + p.rows_w - pad, ly, t->border_normal, th);
    }
    panel_scrollbar(ctx, w, p, dd->scroll_offset);
    panel_outline(ctx, w, p, rounded);
}

namespace {
// Counts one line per callback and returns true so the walk goes on.
bool count_line(int, const char *, int, void *extra) {
    ++*static_cast<int *>(extra);
    return true;
}
}  // namespace

void _draw_tooltip(N_GUI_CTX *ctx) {
    N_ASSERT(ctx, return);
    // The tooltip draws only when n_gui_tooltip_pending reports 2 and a default font exists.
    if (n_gui_tooltip_pending(ctx) != 2 || !ctx->default_font) return;
    N_GUI_WIDGET *w = n_gui_get_widget(ctx, ctx->tooltip_widget_id);
    if (!w || !w->visible || !w->tooltip || !w->tooltip[0] || !on_drawn_display(ctx, w)) return;
    N_GUI_WINDOW *win = _find_widget_window(ctx, w->id);
    // The bounds default to the context's display.
    float bx = 0, by = 0, bw = ctx->display_w, bh = ctx->display_h;
    if (win->native_display) {
        const float dw = static_cast<float>(al_get_display_width(win->native_display));
        const float dh = static_cast<float>(al_get_display_height(win->native_display));
        // A window on its own display is bounded by its rectangle clipped to that display, falling
        // back to the whole display when that leaves less than 8 pixels either way.
        bx = ngui_clamp(win->x, 0, dw, 0), by = ngui_clamp(win->y, 0, dh, 0);
        bw = ngui_clamp(win->x + win->w, 0, dw, 0) - bx, bh = ngui_clamp(win->y + win->h, 0, dh, 0) - by;
        if (bw < 8 || bh < 8) bx = 0, by = 0, bw = dw, bh = dh;
    }
    ALLEGRO_FONT *f = ctx->default_font;
    const float lh = static_cast<float>(al_get_font_line_height(f)) + 2;
    // The wrap width leaves 20 pixels of the bounds, capped by a positive style maximum and never
    // below 1.
    float m = bw - 4 - 16;
    if (ctx->style.tooltip_max_w > 0 && m > ctx->style.tooltip_max_w) m = ctx->style.tooltip_max_w;
    if (m < 1) m = 1;
    N_GUI_SAFE_TEXT st;
    const ALLEGRO_USTR *u = n_gui_safe_ustr(&st, w->tooltip, strlen(w->tooltip));
    const float tw = static_cast<float>(al_get_ustr_width(f, u));
    float text_w = tw, text_h = lh;
    // Only text wider than the wrap width is wrapped; the line count sets the box height.
    if (tw > m) {
        int lines = 0;
        // A capture-less lambda adapts the callback signature Allegro expects to count_line.
        al_do_multiline_ustr(f, m, u, [](int n, const ALLEGRO_USTR *, void *e) { return count_line(n, nullptr, 0, e); },
                             &lines);
        text_w = m;
        text_h = static_cast<float>(lines > 1 ? lines : 1) * lh;
    }
    // The box adds 16 and 10, twice the horizontal and vertical padding, around the text.
    const float boxw = text_w + 16, boxh = text_h + 10;
    const float px = static_cast<float>(ctx->mouse_x), py = static_cast<float>(ctx->mouse_y);
    float x = px + TOOLTIP_OFF_X;
    // A box past the right bound slides left; the left bound is checked after, and it wins.
    if (x + boxw > bx + bw) x = bx + bw - boxw;
    if (x < bx) x = bx;
    float y = py + TOOLTIP_OFF_Y;
    // When the box would pass the bottom, it moves above the pointer. Example: pointer 590, bound
    // 600, box 30 gives 590+20+30 = 640, so y = 590-30-6 = 554.
    if (y + boxh > by + bh) {
        y = py - boxh - TOOLTIP_ABOVE_GAP;
        if (y + boxh > by + bh) y = by + bh - boxh;
    }
    // The top bound is applied last, so it wins over the bottom one.
    if (y < by) y = by;
    al_draw_filled_rounded_rectangle(x, y, x + boxw, y + boxh, TOOLTIP_RADIUS, TOOLTIP_RADIUS, ctx->style.tooltip_bg_color);
    al_draw_rounded_rectangle(x, y, x + boxw, y + boxh, TOOLTIP_RADIUS, TOOLTIP_RADIUS, ctx->style.tooltip_border_color, 1);
    // The text starts on whole pixels and wraps at the same width M used to size the box.
    al_draw_multiline_ustr(f, ctx->style.tooltip_text_color, floorf(x + TOOLTIP_PAD_X), floorf(y + TOOLTIP_PAD_Y), m, lh,
                           ALLEGRO_ALIGN_LEFT, u);
    // The safe text is released only after its last use by the drawing call.
    n_gui_safe_done(&st);
}

void n_gui_draw_overlays(N_GUI_CTX *ctx) {
    N_ASSERT(ctx, return);
    // Later overlays draw over earlier ones: suggestions last, over both panels.
    _draw_combobox_dropdown(ctx);
    _draw_dropmenu_panel(ctx);
    _draw_textarea_suggest(ctx);
}
