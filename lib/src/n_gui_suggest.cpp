// Word suggestions of text areas: the word before the caret, the candidates
// the application's callback offers for it, the panel that shows them above
// every window, and the replacement of the word by the chosen one.
#include "n_gui_suggest.h"

#include "n_gui_draw.h"
#include "n_gui_input.h"
#include "n_gui_keys.h"
#include "n_gui_internal.h"
#include "n_gui_text.h"

#include <allegro5/allegro_primitives.h>

#include <cstring>
#include <string>

// What the callback's list handle points at: the area being asked for.
struct SUGGEST_LIST {
    // The only thing n_gui_suggest_add reads from the handle: candidates go into this area's
    // suggest_items and raise its suggest_count.
    N_GUI_TEXTAREA_DATA *td;
};

// Gives nullptr for a null widget or a widget of any other kind, so callers test a single pointer
// instead of testing both the widget and its kind.
static N_GUI_TEXTAREA_DATA *textarea_data(N_GUI_WIDGET *wgt) {
    return wgt && wgt->kind == N_GUI_TYPE_TEXTAREA ? static_cast<N_GUI_TEXTAREA_DATA *>(wgt->data) : nullptr;
}

/* ---- open and close ---- */

void _suggest_close(N_GUI_CTX *ctx, int id, N_GUI_TEXTAREA_DATA *td) {
    if (td) {
        td->suggest_prefix[0] = '\0';
        td->suggest_count = 0;
        td->suggest_highlight = -1;
        td->suggest_first = 0;
        td->suggest_open = 0;
    }
    // The context forgets its panel owner only when that owner is this area, so closing an area
    // that has no panel leaves another area's open panel alone.
    if (ctx && ctx->suggest_textarea == id) ctx->suggest_textarea = -1;
    if (ctx) ctx->dirty = 1;
}

void n_gui_textarea_suggest_close(N_GUI_CTX *ctx, int id) {
    N_ASSERT(ctx, return);
    N_GUI_WIDGET *wgt = ngui_widget_of(ctx, id, N_GUI_TYPE_TEXTAREA);
    if (wgt) _suggest_close(ctx, id, textarea_data(wgt));
}

int n_gui_textarea_suggest_is_open(N_GUI_CTX *ctx, int id) {
    N_GUI_TEXTAREA_DATA *td = ctx ? textarea_data(ngui_widget_of(ctx, id, N_GUI_TYPE_TEXTAREA)) : nullptr;
    return td && td->suggest_open ? 1 : 0;
}

void n_gui_textarea_set_suggest(N_GUI_CTX *ctx, int id, N_GUI_SUGGEST_CB callback, const char *separators,
                                void *user_data) {
    N_ASSERT(ctx, return);
    N_GUI_WIDGET *wgt = ngui_widget_of(ctx, id, N_GUI_TYPE_TEXTAREA);
    if (!wgt) {
        n_log(LOG_WARNING, "n_gui_textarea_set_suggest: widget %d is not a textarea", id);
        return;
    }
    N_GUI_TEXTAREA_DATA *td = textarea_data(wgt);
    // Any panel that is open is closed before the callback changes, so candidates from the old
    // callback never stay on screen under the new one.
    _suggest_close(ctx, id, td);
    td->suggest_cb = callback;
    td->suggest_user_data = user_data;
    const char *sep = separators ? separators : " \t";
    // single bytes only: a separator is tested against one byte of the text
    snprintf(td->suggest_sep, sizeof td->suggest_sep, "%s", sep);
    // With no callback the list is freed; _suggest_refresh allocates it again the next time a
    // callback is set and asks for candidates.
    if (!callback) {
        free(td->suggest_items);
        td->suggest_items = nullptr;
    }
}

// Every pointer event and every draw goes through this check. A panel whose area has lost focus,
// has become hidden or secret, or has left its window is therefore closed lazily here, and the
// caller sees nullptr.
N_GUI_WIDGET *ngui_suggest_owner(N_GUI_CTX *ctx) {
    if (!ctx || ctx->suggest_textarea < 0) return nullptr;
    const int id = ctx->suggest_textarea;
    N_GUI_WIDGET *wgt = ngui_widget_of(ctx, id, N_GUI_TYPE_TEXTAREA);
    N_GUI_TEXTAREA_DATA *td = textarea_data(wgt);
    // a panel outlives neither its area's focus, visibility and state nor its
    // window: closed or minimised, nothing of it may take a click
    if (td && td->suggest_open && ngui_widget_live(ctx, wgt) && (wgt->state & N_GUI_STATE_FOCUSED) &&
        ctx->focused_widget_id == id && !ngui_textarea_secret(td))
        return wgt;
    _suggest_close(ctx, id, td);
    ctx->suggest_textarea = -1;
    return nullptr;
}

/* ---- candidates ---- */

int n_gui_suggest_add(void *list, const char *text) {
    auto *l = static_cast<SUGGEST_LIST *>(list);
    // The list is null outside _suggest_refresh, so a stray add from the application is refused
    // there; an empty text is refused too.
    if (!l || !l->td || !l->td->suggest_items || !text || !text[0]) return 0;
    N_GUI_TEXTAREA_DATA *td = l->td;
    if (td->suggest_count >= N_GUI_SUGGEST_MAX) return 0;
    N_GUI_LISTITEM *item = &td->suggest_items[td->suggest_count];
    // The text is copied into the next free slot before the duplicate test, so stored forms are
    // compared. A rejected copy stays uncounted and is overwritten by the next add.
    n_gui_copy_text(item->text, sizeof item->text, text, 0);
    for (int i = 0; i < td->suggest_count; i++)
        if (strcmp(td->suggest_items[i].text, item->text) == 0) return 0;
    item->selected = 0;
    item->user_data = nullptr;
    td->suggest_count++;
    return 1;
}

// The NUL byte is excluded because strchr would match the separator string's own terminator.
static bool is_sep(const N_GUI_TEXTAREA_DATA *td, char c) { return c && strchr(td->suggest_sep, c) != nullptr; }

// The word runs from just after the last separator before the caret to the first separator at or
// after it. Example: "hello wor|ld" with caret 9 gives start 6 and end 11. Leading blanks are then
// skipped even when they are not in the separator set.
void _suggest_word(const N_GUI_TEXTAREA_DATA *td, size_t *start, size_t *end) {
    const size_t caret = td->cursor < td->length ? td->cursor : td->length;
    size_t s = caret;
    while (s > 0 && !is_sep(td, td->text[s - 1])) s--;
    while (s < caret && (td->text[s] == ' ' || td->text[s] == '\t')) s++;
    size_t e = caret;
    while (e < td->length && !is_sep(td, td->text[e])) e++;
    if (start) *start = s;
    if (end) *end = e;
}

void _suggest_refresh(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, int force) {
    N_GUI_TEXTAREA_DATA *td = textarea_data(wgt);
    if (!ctx || !td || !td->suggest_cb) return;
    if (ngui_textarea_secret(td)) {  // a password's letters never reach the application's callback
        _suggest_close(ctx, wgt->id, td);
        return;
    }
    size_t start = 0;
    _suggest_word(td, &start, nullptr);
    const size_t caret = td->cursor < td->length ? td->cursor : td->length;
    // The caret sits right after a separator or after blanks only, so there is no prefix to ask
    // about.
    if (start >= caret) {
        _suggest_close(ctx, wgt->id, td);
        return;
    }
    char prefix[N_GUI_ITEM_TEXT_MAX];
    const size_t n = n_gui_utf8_cut(td->text + start, caret - start, sizeof prefix - 1);
    memcpy(prefix, td->text + start, n);
    prefix[n] = '\0';
    // Without force, an unchanged prefix with the panel open does not call the callback again, so
    // the highlight and the scroll survive caret moves inside the same prefix.
    if (!force && td->suggest_open && strcmp(prefix, td->suggest_prefix) == 0) return;
    if (!td->suggest_items) {
        td->suggest_items = n_calloc(td->suggest_items, N_GUI_SUGGEST_MAX, N_GUI_LISTITEM);
        if (!td->suggest_items) {
            n_log(LOG_ERR, "_suggest_refresh: no memory for the suggestion list");
            return;
        }
    }
    // The count is reset so the callback's adds start at slot 0; the handle lives on the stack and
    // only means something during this call.
    td->suggest_count = 0;
    SUGGEST_LIST list{td};
    const int id = wgt->id;
    td->suggest_cb(prefix, &list, td->suggest_user_data);
    // the callback may have changed the widgets: look the area up again
    wgt = ngui_widget_of(ctx, id, N_GUI_TYPE_TEXTAREA);
    // If the area is gone or its data has been replaced, nothing more is touched.
    if (!wgt || textarea_data(wgt) != td) return;
    // Stored for the unchanged-prefix test above, including when the prefix brought no candidates.
    memcpy(td->suggest_prefix, prefix, n + 1);
    if (td->suggest_count == 0) {
        _suggest_close(ctx, id, td);
        return;
    }
    td->suggest_highlight = 0;
    td->suggest_first = 0;
    td->suggest_open = 1;
    // The context holds a single panel, so another area's open panel is closed before this one
    // takes over.
    if (ctx->suggest_textarea >= 0 && ctx->suggest_textarea != id) {
        const int other = ctx->suggest_textarea;
        _suggest_close(ctx, other, textarea_data(ngui_widget_of(ctx, other, N_GUI_TYPE_TEXTAREA)));
    }
    ctx->suggest_textarea = id;
    ctx->dirty = 1;
}

void _suggest_move(N_GUI_TEXTAREA_DATA *td, int delta) {
    _list_panel_highlight_step(&td->suggest_highlight, &td->suggest_first, td->suggest_count, N_GUI_SUGGEST_ROWS,
                               delta, -1);
}

/* ---- the panel ---- */

int _suggest_panel_rect(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, float *x, float *y, float *w, float *h, float *item_h,
                        int *rows) {
    N_GUI_TEXTAREA_DATA *td = textarea_data(wgt);
    // At most N_GUI_SUGGEST_ROWS rows are shown. The panel sits below the area and flips above it
    // when it would pass the display's bottom and either fits above or has more room above.
    // Example: display 600, area 500 to 530, panel 100 high, so 630 > 600 and 400 >= 0; the panel
    // goes at 400.
    if (!ctx || !td || !td->suggest_open || td->suggest_count <= 0) return 0;
    float wx, wy, ww, wh;
    if (!n_gui_widget_screen_rect(ctx, wgt->id, &wx, &wy, &ww, &wh)) return 0;
    ALLEGRO_FONT *font = ngui_widget_font(ctx, wgt);
    if (!font) return 0;
    const int n = td->suggest_count < N_GUI_SUGGEST_ROWS ? td->suggest_count : N_GUI_SUGGEST_ROWS;
    const float ih = static_cast<float>(al_get_font_line_height(font)) + ctx->style.item_height_pad;
    const float m = static_cast<float>(n) * ih;
    // A display height of zero or less keeps the panel below the area.
    const float top = wy, bottom = wy + wh, dh = ctx->display_h;
    float py = bottom;
    if (dh > 0 && bottom + m > dh && (top - m >= 0 || top > dh - bottom)) py = top - m;
    if (x) *x = wx;
    if (y) *y = py;
    if (w) *w = ww;
    if (h) *h = m;
    if (item_h) *item_h = ih;
    if (rows) *rows = n;
    return 1;
}

void _suggest_accept(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt) {
    N_GUI_TEXTAREA_DATA *td = textarea_data(wgt);
    if (!ctx || !td || !td->suggest_open || !td->suggest_items) return;
    if (td->suggest_highlight < 0 || td->suggest_highlight >= td->suggest_count) return;
    // An item goes in as typing would put it: the application's list may hold
    // line ends and controls that a one-line area must never take.
    const char *raw = td->suggest_items[td->suggest_highlight].text;
    // The buffer has room for every byte of the raw item, then shrinks to the length
    // ngui_textarea_keep reports it kept.
    std::string item(strlen(raw), '\0');
    item.resize(ngui_textarea_keep(td, raw, item.data(), item.size()));
    const size_t n = item.size();
    size_t start = 0, end = 0;
    _suggest_word(td, &start, &end);
    const size_t tail = td->length - end;
    // the buffer holds max_length bytes and the terminator
    if (start + n + tail >= td->max_length + 1) {
        _suggest_close(ctx, wgt->id, td);
        return;
    }
    const size_t old = td->length;
    // memmove because the tail's old and new places overlap whenever the item's length differs
    // from the replaced word's.
    memmove(td->text + start + n, td->text + end, tail);
    memcpy(td->text + start, item.data(), n);
    td->length = start + n + tail;
    td->text[td->length] = '\0';
    // When the text shrank, the bytes after the new terminator are zeroed up to the old
    // terminator's position.
    if (old > td->length) memset(td->text + td->length + 1, 0, old - td->length);
    // the item's last piece may join what follows the word into one character
    td->cursor = td->sel_start = td->sel_end = n_gui_utf8_floor(td->text, td->length, start + n);
    _suggest_close(ctx, wgt->id, td);
    ctx->dirty = 1;
    // The area's change callback runs only after the panel is closed and the text and caret are
    // final.
    if (td->callback) td->callback(wgt->id, td->text, td->user_data);
}

int ngui_suggest_pointer(N_GUI_CTX *ctx, int type, float x, float y, int dz, int press_edge) {
    N_GUI_WIDGET *wgt = ngui_suggest_owner(ctx);
    float px, py, pw, ph, ih;
    int rows;
    if (!wgt || !_suggest_panel_rect(ctx, wgt, &px, &py, &pw, &ph, &ih, &rows)) return 0;
    N_GUI_TEXTAREA_DATA *td = textarea_data(wgt);
    const bool inside = x >= px && x <= px + pw && y >= py && y <= py + ph;
    // A press outside closes the panel but returns 0, so the caller still handles the click.
    if (!inside) {
        if (press_edge) _suggest_close(ctx, wgt->id, td);
        return 0;
    }
    // Example: panel top 100, rows 20 high, pointer at 145 gives row 2, which is item
    // suggest_first + 2.
    int row = static_cast<int>((y - py) / ih);
    if (row >= rows) row = rows - 1;  // the bottom edge counts as inside
    const int item = td->suggest_first + row;
    ctx->dirty = 1;
    if (press_edge) {
        if (item >= 0 && item < td->suggest_count) {
            td->suggest_highlight = item;
            _suggest_accept(ctx, wgt);
        } else {
            _suggest_close(ctx, wgt->id, td);
        }
    } else if (dz) {
        // The wheel moves the highlight against the sign of dz.
        _suggest_move(td, -dz);
    } else if (type == ALLEGRO_EVENT_MOUSE_AXES && item >= 0 && item < td->suggest_count) {
        td->suggest_highlight = item;
    }
    return 1;
}

void _draw_textarea_suggest(N_GUI_CTX *ctx) {
    if (!ctx || ctx->suggest_textarea < 0) return;
    N_GUI_WIDGET *wgt = ngui_suggest_owner(ctx);
    if (!wgt) return;
    N_GUI_WINDOW *win = _find_widget_window(ctx, wgt->id);
    // The panel is drawn only on the display of the window that holds its area.
    if (!win || win->native_display != ctx->drawing_display) return;
    float x, y, w, h, ih;
    int rows;
    if (!_suggest_panel_rect(ctx, wgt, &x, &y, &w, &h, &ih, &rows)) return;
    N_GUI_TEXTAREA_DATA *td = textarea_data(wgt);
    ALLEGRO_FONT *font = ngui_widget_font(ctx, wgt);
    const N_GUI_THEME &t = wgt->theme;
    const N_GUI_STYLE &s = ctx->style;
    al_draw_filled_rectangle(x, y, x + w, y + h, t.bg_normal);
    int cx, cy, cw, ch;
    // The caller's clipping is saved here and put back before the border, so the border is not
    // clipped by the panel's own rectangle.
    al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
    _set_clipping_rect_transformed(static_cast<int>(x), static_cast<int>(y), static_cast<int>(w), static_cast<int>(h));
    // The highlight is made relative to the first shown row; a highlight scrolled out of view
    // draws no bar.
    const int hl = td->suggest_highlight - td->suggest_first;
    if (hl >= 0 && hl < rows)
        al_draw_filled_rectangle(x + s.item_selection_inset, y + static_cast<float>(hl) * ih,
                                 x + w - s.item_selection_inset, y + static_cast<float>(hl + 1) * ih, t.bg_active);
    const float lh = static_cast<float>(al_get_font_line_height(font));
    al_hold_bitmap_drawing(true);
    for (int r = 0; r < rows && td->suggest_first + r < td->suggest_count; r++) {
        const float ry = y + static_cast<float>(r) * ih + (ih - lh) / 2;
        _draw_text_truncated(font, td->suggest_items[td->suggest_first + r].text, r == hl ? t.text_active : t.text_normal,
                             x + s.item_text_padding, ry, w - 2 * s.item_text_padding);
    }
    al_hold_bitmap_drawing(false);
    al_set_clipping_rectangle(cx, cy, cw, ch);
    al_draw_rectangle(x, y, x + w, y + h, t.border_active, _min_thickness(s.dropdown_border_thickness));
}
