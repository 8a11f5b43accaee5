// Mouse input of widgets: what each kind does with a press, a drag of its
// captured part, a drag while pressed, hover, the wheel and the release. The
// scroll arithmetic here is the one every scrollbar and list panel shares.
// Event processing (n_gui_event.cpp) decides which widget an event belongs
// to; the positions under the pointer come from the drawing's own inverse
// functions, so what is hit is what was drawn.
#include "n_gui_draw.h"
#include "n_gui_grid.h"
#include "n_gui_input_internal.h"
#include "n_gui_internal.h"
#include "n_gui_kinds.h"
#include "n_gui_markdown.h"
#include "n_gui_markdownview.h"
#include "n_gui_syntax.h"
#include "n_gui_text.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

/* ---- scroll arithmetic ---- */

float _scrollbar_calc_scroll(float p, float start, float track, float view, float content, float thumb_min) {
    // The thumb takes the share of the track that the view is of the content, and is never shorter
    // than thumb_min. Content of zero or less counts as all visible.
    const float thumb = fmaxf(thumb_min, track * fminf(1, content > 0 ? view / content : 1));
    // Returns 0 when the thumb fills the track or nothing is hidden. The negated tests also send
    // NaN here.
    if (!(track - thumb > 0) || !(content - view > 0)) return 0;
    // The pointer holds the thumb at its middle. With track 100, view 50, content 200 and
    // thumb_min 10, the thumb is 25. A pointer 50 past start gives (50 - 12.5) / 75 = 0.5, and the
    // scroll is 0.5 * 150 = 75.
    const float f = ngui_clamp((p - start - thumb / 2) / (track - thumb), 0, 1, 0);
    return f * (content - view);
}

int _scrollbar_calc_scroll_int(int visible, int count, float p, float start, float track, float thumb_min) {
    // The row-based version: there is nothing to scroll when every row fits.
    if (count - visible <= 0) return 0;
    const float thumb = fmaxf(thumb_min, track * fminf(1, static_cast<float>(visible) / static_cast<float>(count)));
    if (!(track - thumb > 0)) return 0;
    const float f = ngui_clamp((p - start - thumb / 2) / (track - thumb), 0, 1, 0);
    // in double: a float rounds a count near INT_MAX past it, and converting that is undefined
    const double r = static_cast<double>(count - visible) * f + 0.5;
    // Rounds to the nearest first row and clamps into 0..count - visible. With 10 of 40 rows shown
    // on a 200 track and thumb_min 10, the thumb is 50. A pointer 100 past start gives f 0.5, r
    // 15.5 and row 15.
    return r < 1 ? 0 : (r >= count - visible ? count - visible : static_cast<int>(r));
}

static int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Moves a list highlight by delta, then moves first so the highlight stays in view.
void _list_panel_highlight_step(int *highlight, int *first, int count, int visible, int delta, int start) {
    if (count <= 0) return;
    int h = *highlight;
    // Without a highlight, start is used when given. Otherwise the step begins just outside the
    // list, so +1 lands on row 0 and -1 from count lands on the last row.
    if (h < 0) h = start >= 0 ? start : (delta < 0 ? count : -1);
    h = clampi(h + delta, 0, count - 1);
    *highlight = h;
    // With first 0 and 5 visible rows, highlight 7 sets first to 3. A visible of 0 or less only
    // ever pulls first up.
    if (h < *first) *first = h;
    else if (visible > 0 && h >= *first + visible) *first = h - visible + 1;
    if (*first < 0) *first = 0;
}

// Scrolls a list panel by delta rows and lets the highlight follow the pointer's row.
void _list_panel_wheel(int *highlight, int *first, int count, int visible, int delta, int row) {
    if (count <= 0) return;
    // The largest first row that still fills the view, so 20 rows with 5 visible allow up to 15.
    // When every row fits, first stays 0.
    const int max_first = (visible > 0 && visible < count) ? count - visible : 0;
    *first = clampi(*first + delta, 0, max_first);
    // row is the pointer's row inside the view. After the scroll, the highlight moves to the item
    // now under it, if one is there.
    if (row >= 0 && row + *first < count) *highlight = row + *first;
}

/* ---- scrollbar widget ---- */

static void scrollbar_from_mouse(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, float x, float y, float ox, float oy) {
    auto *sd = static_cast<N_GUI_SCROLLBAR_DATA *>(wgt->data);
    const bool vertical = sd->orientation == N_GUI_VERTICAL;
    // Track and start follow the orientation: height and top when vertical, width and left
    // otherwise.
    const float track = vertical ? wgt->h : wgt->w, start = vertical ? oy + wgt->y : ox + wgt->x;
    const float content = static_cast<float>(sd->content_size), view = static_cast<float>(sd->view_size);
    // Same thumb arithmetic as _scrollbar_calc_scroll, on the widget's own sizes. With no room to
    // move the thumb, the position stays as it was.
    const float thumb = fmaxf(ctx->style.scrollbar_thumb_min, track * fminf(1, content > 0 ? view / content : 1));
    if (!(track - thumb > 0)) return;
    const float f = ngui_clamp(((vertical ? y : x) - start - thumb / 2) / (track - thumb), 0, 1, 0);
    // A view larger than the content gives a range of 0 and so position 0. The callback fires on
    // every press and captured move, even when the position did not change.
    sd->position = f * fmax(0.0, sd->content_size - sd->view_size);
    if (sd->callback) sd->callback(wgt->id, sd->user_data, sd->position);
}

int _scrollbar_wheel(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, int dz) {
    if (!wgt || wgt->kind != N_GUI_TYPE_SCROLLBAR || !wgt->data) return 0;
    auto *sd = static_cast<N_GUI_SCROLLBAR_DATA *>(wgt->data);
    const double range = sd->content_size - sd->view_size;
    // Returns 0 when nothing can scroll, so the wheel is not consumed.
    if (!(range > 0)) return 0;
    // The default step is a twentieth of the range. With range 400 and position 100, one notch up
    // (dz 1) moves to 80.
    double step = sd->wheel_step > 0 ? sd->wheel_step : range / 20;
    if (!(step > 0)) step = 1;
    double p = sd->position - dz * step;
    // The position is clamped into 0..range, and the callback gets the clamped value.
    p = p < 0 ? 0 : (p > range ? range : p);
    sd->position = p;
    if (sd->callback) sd->callback(wgt->id, sd->user_data, p);
    ctx->dirty = 1;
    return 1;
}

/* ---- split pane ---- */

int _splitpane_on_divider(const N_GUI_WIDGET *wgt, float x, float y, float ox, float oy) {
    // Reports whether the pointer lies within twice the divider size of the divider line.
    if (!wgt || wgt->kind != N_GUI_TYPE_SPLITPANE || !wgt->data) return 0;
    const auto *sd = static_cast<const N_GUI_SPLITPANE_DATA *>(wgt->data);
    const bool horizontal_divider = sd->orientation == N_GUI_VERTICAL;
    // A vertical orientation places the divider across the height at ratio * h, otherwise across
    // the width. With y 10, h 300, ratio 0.5 and divider 3, the hit band runs from 154 to 166
    // around 160.
    const float pos = horizontal_divider ? oy + wgt->y + sd->ratio * wgt->h : ox + wgt->x + sd->ratio * wgt->w;
    const float p = horizontal_divider ? y : x;
    return fabsf(p - pos) <= 2 * sd->divider ? 1 : 0;
}

// Sets the ratio from the pointer during a captured drag.
static void splitpane_drag(N_GUI_WIDGET *wgt, float x, float y, float ox, float oy) {
    auto *sd = static_cast<N_GUI_SPLITPANE_DATA *>(wgt->data);
    const bool horizontal_divider = sd->orientation == N_GUI_VERTICAL;
    const float size = horizontal_divider ? wgt->h : wgt->w;
    float r = sd->ratio;
    // The ratio is the pointer's distance from the pane's start divided by the pane's size, and a
    // zero size keeps the old ratio. It is clamped to min_ratio..max_ratio and reported on every
    // drag step.
    if (size > 0) r = ((horizontal_divider ? y - (oy + wgt->y) : x - (ox + wgt->x))) / size;
    sd->ratio = ngui_clamp(r, sd->min_ratio, sd->max_ratio, sd->ratio);
    if (sd->callback) sd->callback(wgt->id, sd->user_data, sd->ratio);
}

/* ---- lists ---- */

static int listbox_rows(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, N_GUI_LISTBOX_DATA *ld, float *cw, float *vw, int *hbar) {
    // Returns the visible row count and fills the content width, the view width and the bar flag
    // from _listbox_hmetrics.
    int rows = 0;
    _listbox_hmetrics(wgt, ld, ngui_widget_font(ctx, wgt), &ctx->style, cw, vw, hbar, &rows);
    return rows;
}

static int row_under(float y, float top, float rh, int first) {
    // Floors to the row under y and adds the first shown row: top 100, row height 20 and y 145
    // give row 2 plus first. Above the top, or at 2^30 or more, it returns -1, which keeps the
    // float-to-int conversion in range. A zero row height gives an infinity or a NaN, which fails
    // both tests and also returns -1.
    const float r = floorf((y - top) / rh);
    return r >= 0 && r < static_cast<float>(1 << 30) ? static_cast<int>(r) + first : -1;
}

// The absolute corner of a widget inside its window.
static void corner(const N_GUI_WIDGET *wgt, float ox, float oy, float *X, float *Y) {
    *X = ox + wgt->x;
    *Y = oy + wgt->y;
}

static void listbox_press(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, float x, float y, float X, float Y) {
    auto *ld = static_cast<N_GUI_LISTBOX_DATA *>(wgt->data);
    float cw = 0, vw = 0;
    int hbar = 0;
    const int rows = listbox_rows(ctx, wgt, ld, &cw, &vw, &hbar);
    const float rh = ngui_row_h(ctx, wgt, ld->item_height), sb = ctx->style.scrollbar_size;
    // The offset is clamped first, so a list that shrank since the offset was set is not hit past
    // its end.
    ld->scroll_offset = clampi(ld->scroll_offset, 0, ld->count - rows > 0 ? ld->count - rows : 0);
    // The bottom strip of the horizontal bar is tested before the vertical bar, so the
    // bottom-right corner drags horizontally. Capturing sends the following moves to
    // ngui_mouse_captured.
    if (hbar && y > Y + wgt->h - sb) {
        ld->h_dragging = 1;
        // Both the track and the view are the visible width vw, measured against the content width
        // cw.
        ld->h_scroll = _scrollbar_calc_scroll(x, X, vw, vw, cw, ctx->style.scrollbar_thumb_min);
        ctx->captured_widget_id = wgt->id;
        return;
    }
    // When both bars are shown, the vertical track stops above the horizontal bar.
    if (ld->count > rows && x >= X + wgt->w - sb) {
        ld->scroll_offset = _scrollbar_calc_scroll_int(rows, ld->count, y, Y, wgt->h - (hbar ? sb : 0), ctx->style.scrollbar_thumb_min);
        ctx->captured_widget_id = wgt->id;
        return;
    }
    const int row = row_under(y, Y, rh, ld->scroll_offset);
    if (row < 0 || row >= ld->count) return;
    // Single mode clears every item before selecting the row, and multiple mode toggles it. Any
    // other mode selects nothing and fires no callback.
    if (ld->selection_mode == N_GUI_SELECT_SINGLE) {
        for (int i = 0; i < ld->count; i++) ld->items[i].selected = 0;
        ld->items[row].selected = 1;
        if (ld->callback) ld->callback(wgt->id, row, 1, ld->user_data);
    } else if (ld->selection_mode == N_GUI_SELECT_MULTIPLE) {
        ld->items[row].selected = !ld->items[row].selected;
        if (ld->callback) ld->callback(wgt->id, row, ld->items[row].selected, ld->user_data);
    }
}

static void radiolist_geometry(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, float *rh, int *rows) {
    auto *rd = static_cast<N_GUI_RADIOLIST_DATA *>(wgt->data);
    *rh = ngui_row_h(ctx, wgt, rd->item_height);
    *rows = ngui_rows(wgt->h, *rh);
}

static void radiolist_press(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, float x, float y, float X, float Y) {
    auto *rd = static_cast<N_GUI_RADIOLIST_DATA *>(wgt->data);
    float rh;
    int rows;
    radiolist_geometry(ctx, wgt, &rh, &rows);
    rd->scroll_offset = clampi(rd->scroll_offset, 0, rd->count - rows > 0 ? rd->count - rows : 0);
    // The radio list has no horizontal bar, so the vertical track is the whole height.
    if (rd->count > rows && x >= X + wgt->w - ctx->style.scrollbar_size) {
        rd->scroll_offset = _scrollbar_calc_scroll_int(rows, rd->count, y, Y, wgt->h, ctx->style.scrollbar_thumb_min);
        ctx->captured_widget_id = wgt->id;
        return;
    }
    const int row = row_under(y, Y, rh, rd->scroll_offset);
    if (row < 0 || row >= rd->count) return;
    // A press on the row that is already selected still fires the callback.
    rd->selected = row;
    if (rd->callback) rd->callback(wgt->id, row, rd->user_data);
}

/* ---- text kinds ---- */

void ngui_clear_label_selection(N_GUI_CTX *ctx, int except) {
    // Clears the selection of the label that holds it, unless that label is except; an except of
    // -1 clears any label. Afterwards the context records no label as holding a selection.
    if (ctx->selected_label_id >= 0 && ctx->selected_label_id != except) {
        N_GUI_WIDGET *l = ngui_widget_of(ctx, ctx->selected_label_id, N_GUI_TYPE_LABEL);
        if (l) {
            auto *ld = static_cast<N_GUI_LABEL_DATA *>(l->data);
            ld->sel_start = ld->sel_end = -1;
            ld->selecting = 0;
        }
        ctx->selected_label_id = -1;
    }
}

void ngui_clear_syntax_selection(N_GUI_CTX *ctx, int except) {
    if (ctx->selection_owner >= 0 && ctx->selection_owner != except) {
        N_GUI_WIDGET *s = ngui_widget_of(ctx, ctx->selection_owner, N_GUI_TYPE_SYNTAXVIEW);
        if (s) {
            auto *yd = static_cast<N_GUI_SYNTAXVIEW_DATA *>(s->data);
            // A syntax view marks "no selection" with both ends at 0, a label with -1.
            yd->sel_start = yd->sel_end = 0;
        }
        ctx->selection_owner = -1;
    }
}

// Whether a label's offset under the pointer can be had, and where.
static int label_offset_at(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, float x, float y, float X, float Y) {
    auto *ld = static_cast<N_GUI_LABEL_DATA *>(wgt->data);
    ALLEGRO_FONT *f = ngui_widget_font(ctx, wgt);
    // Returns -1 without a font. Otherwise the helpers' result is returned, and a single line
    // never goes below 0.
    if (!f) return -1;
    const float pad = ctx->style.label_padding;
    // Justified text wraps at the inner width, narrowed by the scrollbar when the text is taller
    // than the widget less its padding, and the hit test takes the label's scroll into account.
    if (ld->align == N_GUI_ALIGN_JUSTIFIED) {
        float wrap = fmaxf(1, wgt->w - 2 * pad);
        if (_label_content_height(ld->text, f, wrap) > wgt->h - pad) wrap = fmaxf(1, wrap - ctx->style.scrollbar_size);
        return _justified_char_at_pos(ld, f, wrap, X + pad, Y + pad / 2, ld->scroll_y, x, y);
    }
    // Text with a newline is searched line by line. A single line is measured from where its
    // alignment places it, and an offset left of the text counts as 0.
    if (strchr(ld->text, '\n')) return _label_lines_char_at(ld, f, X, Y, wgt->w, wgt->h, pad, x, y);
    const float tx = _label_text_origin_x(ld, f, X, wgt->w, wgt->w, wgt->x, pad);
    const int at = _label_char_at_x(ld, f, x - tx);
    return at < 0 ? 0 : at;
}

static int label_press(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, float x, float y, float X, float Y) {
    auto *ld = static_cast<N_GUI_LABEL_DATA *>(wgt->data);
    // Pressing a label drops any syntax view's selection and any other label's, so only one of
    // them holds a selection.
    ngui_clear_syntax_selection(ctx, -1);
    ngui_clear_label_selection(ctx, wgt->id);
    int selecting = 0;
    if (ngui_widget_font(ctx, wgt)) {
        const int at = label_offset_at(ctx, wgt, x, y, X, Y);
        if (at >= 0) {
            ld->sel_start = ld->sel_end = at;
            ld->selecting = 1;
            ctx->selected_label_id = wgt->id;
            // The return is 1 only when a selection can grow from here, that is, when the text is
            // not empty. ngui_mouse_press passes this value on.
            selecting = ld->text[0] ? 1 : 0;
        }
    }
    // the whole target goes to the handler: a target cut short opens somewhere else
    if (ld->link[0] && ld->link_cb) ld->link_cb(wgt->id, ld->link, ld->user_data);
    return selecting;
}

static void textarea_geometry(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, ALLEGRO_FONT *f, float *content, bool *bar) {
    auto *td = static_cast<N_GUI_TEXTAREA_DATA *>(wgt->data);
    // Content height is measured only for a multi-line area with a font, at the width less the
    // scrollbar. A single-line area never gets a bar.
    const float pad = ctx->style.textarea_padding;
    *content = td->multiline && f ? _textarea_content_height(td, f, wgt->w - ctx->style.scrollbar_size, pad) : 0;
    *bar = td->multiline && *content > wgt->h - 2 * pad;
}

static void textarea_scroll_from(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, float y, float Y, float content) {
    auto *td = static_cast<N_GUI_TEXTAREA_DATA *>(wgt->data);
    const float pad = ctx->style.textarea_padding, view = wgt->h - 2 * pad;
    // Both the track and the view are the inner height. The result is truncated to whole pixels,
    // and user_scrolled is set on every drag step.
    td->scroll_y = static_cast<int>(_scrollbar_calc_scroll(y, Y + pad, view, view, content, ctx->style.scrollbar_thumb_min));
    td->user_scrolled = 1;
}

static size_t textarea_at(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, float x, float y, float X, float Y) {
    auto *td = static_cast<N_GUI_TEXTAREA_DATA *>(wgt->data);
    return _textarea_pos_from_mouse(td, ngui_widget_font(ctx, wgt), x, y, X, Y, wgt->w, wgt->h,
                                    ctx->style.textarea_padding, ctx->style.scrollbar_size);
}

static void textarea_press(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, float x, float y, float X, float Y) {
    auto *td = static_cast<N_GUI_TEXTAREA_DATA *>(wgt->data);
    ngui_clear_label_selection(ctx, -1);
    ngui_clear_syntax_selection(ctx, -1);
    td->last_edit = n_gui_get_time();
    float content;
    bool bar;
    textarea_geometry(ctx, wgt, ngui_widget_font(ctx, wgt), &content, &bar);
    // The scrollbar strip acts only while a bar is shown. Otherwise a press there places the
    // cursor.
    if (bar && x > X + wgt->w - ctx->style.scrollbar_size) {
        textarea_scroll_from(ctx, wgt, y, Y, content);
        ctx->captured_widget_id = wgt->id;
        return;
    }
    const size_t at = textarea_at(ctx, wgt, x, y, X, Y);
    // The cursor and both selection ends collapse at the pressed byte, and a later drag moves only
    // the cursor and the end.
    td->cursor = td->sel_start = td->sel_end = at;
}

// The byte offset under the pointer as the syntax view lays its lines out.
static int syntax_offset_at(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, ALLEGRO_FONT *f, float x, float y, float X, float Y) {
    return _syntaxview_offset_from_mouse(static_cast<N_GUI_SYNTAXVIEW_DATA *>(wgt->data), f, x, y, X, Y,
                                         ctx->style.textarea_padding);
}

static void syntax_press(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, float x, float y, float X, float Y) {
    auto *yd = static_cast<N_GUI_SYNTAXVIEW_DATA *>(wgt->data);
    ngui_clear_label_selection(ctx, -1);
    ngui_clear_syntax_selection(ctx, wgt->id);
    ALLEGRO_FONT *f = ngui_widget_font(ctx, wgt);
    float cw = 0, vw = 0;
    int hbar = 0, rows = 0;
    _syntaxview_hmetrics(wgt, yd, f, &ctx->style, &cw, &vw, &hbar, &rows);
    const float sb = ctx->style.scrollbar_size;
    const int lines = n_gui_syntaxview_get_line_count(ctx, wgt->id);
    // Unlike in the list box, the vertical bar is tested before the horizontal one, so the corner
    // drags vertically.
    if (lines > rows && x >= X + wgt->w - sb) {
        yd->scroll_offset = _scrollbar_calc_scroll_int(rows, lines, y, Y, wgt->h - (hbar ? sb : 0), ctx->style.scrollbar_thumb_min);
        ctx->captured_widget_id = wgt->id;
        return;
    }
    if (hbar && y >= Y + wgt->h - sb) {
        yd->h_scroll = _scrollbar_calc_scroll(x, X, vw, vw, cw, ctx->style.scrollbar_thumb_min);
        ctx->captured_widget_id = wgt->id;
        // captured_hbar tells ngui_mouse_captured to keep dragging the horizontal bar.
        ctx->captured_hbar = 1;
        return;
    }
    // Without a font or text, the press neither selects nor takes selection_owner, so a following
    // drag changes nothing.
    if (!f || !yd->text) return;
    yd->sel_start = yd->sel_end = syntax_offset_at(ctx, wgt, f, x, y, X, Y);
    ctx->selection_owner = wgt->id;  // pressed and owning the selection: a drag extends it
}

static void hexview_rows(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, int *visible, int *total) {
    auto *hd = static_cast<N_GUI_HEXVIEW_DATA *>(wgt->data);
    // A bytes_per_row of 0 or less means 16. Rows are a line plus 2 pixels high, at least one row
    // counts as visible, and the total rounds up: 100 bytes at 16 per row make 7 rows.
    const int bpr = hd->bytes_per_row > 0 ? hd->bytes_per_row : 16;
    const int v = ngui_rows(wgt->h - 2 * ctx->style.textarea_padding, ngui_line_h(ctx, wgt) + 2);
    *visible = v > 1 ? v : 1;
    *total = static_cast<int>((hd->length + static_cast<size_t>(bpr) - 1) / static_cast<size_t>(bpr));
}

static void hexview_press(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, float x, float y, float X, float Y) {
    auto *hd = static_cast<N_GUI_HEXVIEW_DATA *>(wgt->data);
    int v, n;
    hexview_rows(ctx, wgt, &v, &n);
    if (v < n && x >= X + wgt->w - ctx->style.scrollbar_size) {
        hd->scroll_offset = _scrollbar_calc_scroll_int(v, n, y, Y, wgt->h, ctx->style.scrollbar_thumb_min);
        ctx->captured_widget_id = wgt->id;
        return;
    }
    // Only an editable view moves its cursor on a press.
    if (!hd->editable) return;
    const float pad = ctx->style.textarea_padding, lh = ngui_line_h(ctx, wgt) + 2;
    const float r = floorf((y - Y - pad) / lh);
    if (r < 0) return;
    ALLEGRO_FONT *f = ngui_widget_font(ctx, wgt);
    if (!f) return;
    const float cell = _text_w(f, "00 ");
    if (!(cell > 0)) return;
    const int bpr = hd->bytes_per_row > 0 ? hd->bytes_per_row : 16;
    // The column skips the offset column, measured as the text "00000000  ", then divides by the
    // width of one "00 " cell and is clamped into the row. With pad 4, an offset column 80 wide
    // and cells of 24, a pointer 140 past X gives (140 - 84) / 24, which is column 2.
    const int col = clampi(static_cast<int>(fmaxf(0, floorf((x - (X + pad + _text_w(f, "00000000  "))) / cell))), 0, bpr - 1);
    const size_t at = (static_cast<size_t>(r) + static_cast<size_t>(hd->scroll_offset)) * static_cast<size_t>(bpr) +
                      static_cast<size_t>(col);
    // The byte index is (visible row + first shown row) * row width + column. It is clamped to the
    // length, so the cursor can rest one past the last byte. low_nibble is reset to 0.
    hd->cursor = at < hd->length ? at : hd->length;
    hd->low_nibble = 0;
}

/* ---- data grid ---- */

static void datagrid_header_hit(const N_GUI_DATAGRID_DATA *gd, int *edge, int *column, float x0, float x) {
    *edge = *column = -1;
    // Walks the columns in display order: order maps positions to column indexes, and without it
    // the natural order is used. Out-of-range and hidden columns are skipped.
    for (int pos = 0; pos < gd->col_count; pos++) {
        const int c = gd->order ? gd->order[pos] : pos;
        if (c < 0 || c >= gd->col_count || !gd->columns[c].visible) continue;
        const float e = x0 + gd->columns[c].width;
        // The 4-pixel band around a column's right edge is tested before the column's inside, so
        // at a boundary the left column's edge wins. With widths 100 and 80 from x0 0, x 102 is
        // edge 0, x 50 is column 0 and x 150 is column 1.
        if (fabsf(x - e) <= 4) {
            *edge = c;
            return;
        }
        if (x >= x0 && x < e) {
            *column = c;
            return;
        }
        x0 = e;
    }
}

int _datagrid_resize_hover(N_GUI_CTX *ctx, float x, float y) {
    // Windows are walked from the end of the list backwards. Only the first open window on the
    // drawing display that lies under the pointer is examined, and a minimised one answers 0.
    for (LIST_NODE *n = ctx->windows->end; n; n = n->prev) {
        auto *win = static_cast<N_GUI_WINDOW *>(n->ptr);
        if (!win || win->native_display != ctx->drawing_display || !(win->state & N_GUI_WIN_STATE_OPEN)) continue;
        if (!ngui_window_hit(win, x, y)) continue;
        if (win->state & N_GUI_WIN_STATE_MINIMISED) return 0;
        float ox, oy;
        ngui_content_origin(win, &ox, &oy);
        for (LIST_NODE *m = win->widgets->start; m; m = m->next) {
            auto *wgt = static_cast<N_GUI_WIDGET *>(m->ptr);
            if (!wgt || wgt->kind != N_GUI_TYPE_DATAGRID || !wgt->visible || !wgt->data) continue;
            float X, Y;
            corner(wgt, ox, oy, &X, &Y);
            const float r = ngui_line_h(ctx, wgt) + ctx->style.item_height_pad;
            // Only the header strip, one line plus the item padding high, is tested, with the
            // columns shifted left by the horizontal scroll.
            if (x < X || x > X + wgt->w || y < Y || y > Y + r) continue;
            auto *gd = static_cast<N_GUI_DATAGRID_DATA *>(wgt->data);
            int edge, col;
            datagrid_header_hit(gd, &edge, &col, X - gd->h_scroll, x);
            if (edge >= 0) return 1;
        }
        return 0;
    }
    return 0;
}


static void datagrid_press(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, float x, float y, float X, float Y, int right) {
    auto *gd = static_cast<N_GUI_DATAGRID_DATA *>(wgt->data);
    const float r = ngui_line_h(ctx, wgt) + ctx->style.item_height_pad, sb = ctx->style.scrollbar_size;
    float cw = 0, vw = 0;
    int hbar = 0;
    _datagrid_hmetrics(wgt, gd, ngui_widget_font(ctx, wgt), &ctx->style, &cw, &vw, &hbar);
    // k is the number of data rows shown, which serves as the page size of the vertical bar.
    const int k = _datagrid_rows_shown(wgt, gd, ngui_widget_font(ctx, wgt), &ctx->style);
    if (!right) {
        // The horizontal bar catches presses in the bottom strip, up to the visible width vw.
        if (hbar && y >= Y + wgt->h - sb && x <= X + vw) {
            gd->h_dragging = 1;
            gd->h_scroll = _scrollbar_calc_scroll(x, X, vw, vw, cw, ctx->style.scrollbar_thumb_min);
            ctx->captured_widget_id = wgt->id;
            return;
        }
        // The vertical bar starts below the header row, so its track is the height less the header
        // and less any horizontal bar.
        if (gd->row_count > k && x >= X + wgt->w - sb && y > Y + r) {
            gd->scroll_offset = _scrollbar_calc_scroll_int(k, gd->row_count, y, Y + r, wgt->h - r - (hbar ? sb : 0),
                                                           ctx->style.scrollbar_thumb_min);
            ctx->captured_widget_id = wgt->id;
            return;
        }
        if (y <= Y + r) {
            int edge, col;
            datagrid_header_hit(gd, &edge, &col, X - gd->h_scroll, x);
            // A press on a column edge starts a resize and records the start x and the start width
            // that the captured drag measures from.
            if (edge >= 0) {
                gd->resize_col = edge;
                gd->resizing = 1;
                gd->resize_start_x = x;
                gd->resize_start_w = gd->columns[edge].width;
                ctx->captured_widget_id = wgt->id;
            } else if (col >= 0) {
                // A click on the sorted column while it is ascending sorts it descending. Any
                // other click sorts ascending.
                n_gui_datagrid_sort(ctx, wgt->id, col, (gd->sort_col == col && gd->sort_dir > 0) ? -1 : 1);
            }
            return;
        }
    } else if (y <= Y + r) {
        // A right press on the header does nothing.
        return;
    }
    // Rows are counted below the header, which is one row tall. With row height 20 and Y 0, y 65
    // gives row 2 plus the first shown row.
    const float fr = floorf((y - Y - r) / r);
    if (fr < 0) return;
    const int row = static_cast<int>(fr) + gd->scroll_offset;
    if (row < 0 || row >= gd->row_count) return;
    if (right) {
        // A right press inside an existing multi-selection keeps it. Outside it, the row becomes
        // the only selected row and the new anchor.
        if (gd->multiselect && _datagrid_ensure_sel(gd) && !gd->row_sel[row]) {
            memset(gd->row_sel, 0, static_cast<size_t>(gd->row_count));
            gd->row_sel[row] = 1;
            gd->anchor = row;
        }
        gd->selected = row;
        // The context callback gets the pointer's absolute coordinates truncated to int.
        if (gd->on_context) gd->on_context(wgt->id, row, static_cast<int>(x), static_cast<int>(y), gd->user_data);
        return;
    }
    if (gd->multiselect && _datagrid_ensure_sel(gd)) {
        const int m = ctx->key_modifiers;
        // Shift (0x4/0x8) selects from the anchor to the row, both included, and keeps the anchor:
        // anchor 5 and row 2 select rows 2 to 5. Ctrl (0x1/0x2) without Shift toggles the row and
        // moves the anchor there. A plain click selects the row alone.
        if ((m & 0xC) && gd->anchor >= 0 && gd->anchor < gd->row_count) {
            memset(gd->row_sel, 0, static_cast<size_t>(gd->row_count));
            for (int i = gd->anchor < row ? gd->anchor : row; i <= (gd->anchor < row ? row : gd->anchor); i++) gd->row_sel[i] = 1;
        } else if ((m & 0x3) && !(m & 0xC)) {
            gd->row_sel[row] = !gd->row_sel[row];
            gd->anchor = row;
        } else {
            memset(gd->row_sel, 0, static_cast<size_t>(gd->row_count));
            gd->row_sel[row] = 1;
            gd->anchor = row;
        }
    }
    // selected and on_select follow every left press on a row, in any selection mode.
    gd->selected = row;
    if (gd->on_select) gd->on_select(wgt->id, row, gd->user_data);
}

/* ---- markdown view ---- */

static void markdown_scroll_from(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, float y, float Y) {
    auto *md = static_cast<N_GUI_MARKDOWNVIEW_DATA *>(wgt->data);
    const float pad = ctx->style.textarea_padding, view = wgt->h - 2 * pad;
    // Both the track and the view are the inner height, the same height the wheel and drag code
    // use for the scroll range.
    md->scroll = _scrollbar_calc_scroll(y, Y + pad, view, view, md->content_h, ctx->style.scrollbar_thumb_min);
}

// The layout width the view draws its text at (laid out on demand, so a
// press before the first frame hits the same text the drawing shows).
static float markdown_layout_width(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt) {
    // The box is computed at 0,0 because only its width is needed. The call also redoes the layout
    // when one is due.
    return ngui_markdownview_box(&ctx->style, wgt, 0, 0).width;
}

static size_t markdown_offset_at(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, float x, float y, float X, float Y) {
    auto *md = static_cast<N_GUI_MARKDOWNVIEW_DATA *>(wgt->data);
    const float pad = ctx->style.textarea_padding, width = markdown_layout_width(ctx, wgt);
    // The text's top sits at Y + pad less the scroll, with the same width as the box, matching
    // where the drawing places it.
    return n_gui_md_offset_at(&md->fonts, &md->style, md->text, X + pad, Y + pad - md->scroll, width, x, y);
}

static void markdown_drop_link(N_GUI_MARKDOWNVIEW_DATA *md) {
    free(md->pressed_link);
    md->pressed_link = nullptr;
}

static void markdown_press(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, float x, float y, float X, float Y) {
    auto *md = static_cast<N_GUI_MARKDOWNVIEW_DATA *>(wgt->data);
    // A view with empty text starts no selection and clears no other widget's selection.
    if (!md->text || !md->text[0]) return;
    ngui_clear_label_selection(ctx, -1);
    ngui_clear_syntax_selection(ctx, -1);
    // The selection collapses at the pressed offset, and any link left from an earlier press is
    // dropped.
    md->sel_a = md->sel_b = markdown_offset_at(ctx, wgt, x, y, X, Y);
    md->selecting = 1;
    markdown_drop_link(md);
    if (!md->link_cb) return;
    // room for the longest target the engine reports: a target is handed over
    // whole or not at all, since a cut one opens somewhere else
    char *url = static_cast<char *>(malloc(N_GUI_MD_URL_MAX + 1));
    // If the buffer cannot be allocated, the press still selects but records no link.
    if (!url) return;
    const float pad = ctx->style.textarea_padding, width = markdown_layout_width(ctx, wgt);
    // A link that was hit stays in pressed_link until the release decides whether the press was a
    // click. A miss frees the buffer.
    if (n_gui_md_link_at(&md->fonts, &md->style, md->text, url, N_GUI_MD_URL_MAX + 1, X + pad, Y + pad - md->scroll,
                         width, x, y))
        md->pressed_link = url;
    else
        free(url);
}

// While selecting, a pointer above or below the text scrolls by its distance
// from the edge, then the selection end follows it.
static void markdown_drag(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, float x, float y, float X, float Y) {
    auto *md = static_cast<N_GUI_MARKDOWNVIEW_DATA *>(wgt->data);
    if (!md->selecting) return;
    const float pad = ctx->style.textarea_padding, top = Y + pad, bottom = Y + wgt->h - pad;
    (void)markdown_layout_width(ctx, wgt);
    // markdown_layout_width is called above only for its side effect: it refreshes the layout so
    // content_h is current before the range is taken.
    const float range = fmaxf(0, md->content_h - (wgt->h - 2 * pad));
    // A pointer 20 pixels above the top scrolls up by 20, clamped into 0..range. The offset is
    // taken after scrolling, so the end follows the newly shown text.
    if (y < top) md->scroll = ngui_clamp(md->scroll - (top - y), 0, range, 0);
    else if (y > bottom) md->scroll = ngui_clamp(md->scroll + (y - bottom), 0, range, 0);
    md->sel_b = markdown_offset_at(ctx, wgt, x, y, X, Y);
}

// Bytes of 128 and above count as word bytes, so multibyte UTF-8 characters stay inside a word.
static bool markdown_word_byte(unsigned char c) { return c >= 128 || c == '_' || isalnum(c); }

void ngui_markdown_select_word(N_GUI_WIDGET *wgt, size_t at) {
    auto *md = static_cast<N_GUI_MARKDOWNVIEW_DATA *>(wgt->data);
    const char *p = _markdownview_plain(md);
    const size_t n = p ? md->plain_len : 0;
    if (n == 0) return;
    // An offset past the end is moved onto the last byte.
    if (at >= n) at = n - 1;
    const auto *b = reinterpret_cast<const unsigned char *>(p);
    // On a non-word byte that directly follows a word, the word before it is chosen, so a press
    // just past a word's end selects that word. Otherwise the single byte is selected. In "ab cd",
    // offset 2 selects bytes 0 to 2.
    if (!markdown_word_byte(b[at])) {
        if (at == 0 || !markdown_word_byte(b[at - 1])) {
            md->sel_a = at, md->sel_b = at + 1;
            return;
        }
        at--;
    }
    // Grows in both directions over word bytes, and end stops one past the last word byte.
    size_t start = at, end = at;
    while (start > 0 && markdown_word_byte(b[start - 1])) start--;
    while (end < n && markdown_word_byte(b[end])) end++;
    md->sel_a = start, md->sel_b = end;
}

void ngui_markdown_double_click(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt) {
    auto *md = static_cast<N_GUI_MARKDOWNVIEW_DATA *>(wgt->data);
    // Uses sel_b, where the press collapsed the selection. The link from that press is dropped, so
    // the double click never hands it out.
    ngui_markdown_select_word(wgt, md->sel_b);
    md->selecting = 0;
    markdown_drop_link(md);
    ctx->dirty = 1;
}

/* ---- custom widget ---- */

// The context's modifier bits (left/right Ctrl 0x1/0x2, Shift 0x4/0x8, Alt
// 0x10, AltGr 0x20) in Allegro's modifier bits, as a custom widget reads them.
static int key_mods(const N_GUI_CTX *ctx) {
    const int m = ctx->key_modifiers;
    return ((m & 0x3) ? ALLEGRO_KEYMOD_CTRL : 0) | ((m & 0xC) ? ALLEGRO_KEYMOD_SHIFT : 0) |
           ((m & 0x10) ? ALLEGRO_KEYMOD_ALT : 0) | ((m & 0x20) ? ALLEGRO_KEYMOD_ALTGR : 0);
}

// Forwards an event to the custom widget's callback. As called in this code, type 1 is a press, 2
// a release, 3 a hover, 4 a drag and 5 a wheel; button 1 is the left button and 2 the right.
// Callers pass coordinates relative to the widget's corner. Returns the callback's result, or 0
// without a callback.
int _custom_mouse(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, int kind, int button, int wheel, float x, float y) {
    if (!wgt || wgt->kind != N_GUI_TYPE_CUSTOM || !wgt->data) return 0;
    auto *cd = static_cast<N_GUI_CUSTOM_DATA *>(wgt->data);
    if (!cd->mouse) return 0;
    N_GUI_CUSTOM_MOUSE_EVENT e{};
    e.type = kind;
    e.button = button;
    e.x = x;
    e.y = y;
    e.wheel_delta = wheel;
    e.key_modifiers = key_mods(ctx);
    return cd->mouse(wgt->id, &e, cd->mouse_user_data);
}

/* ---- the handlers event processing calls ---- */

int ngui_mouse_press(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, float x, float y, float ox, float oy, int right) {
    float X, Y;
    corner(wgt, ox, oy, &X, &Y);
    // Every press marks the context dirty, whatever the widget does with it.
    ctx->dirty = 1;
    // A right press reaches only data grids and custom widgets, and it never captures.
    if (right) {
        if (wgt->kind == N_GUI_TYPE_DATAGRID) datagrid_press(ctx, wgt, x, y, X, Y, 1);
        else if (wgt->kind == N_GUI_TYPE_CUSTOM) (void)_custom_mouse(ctx, wgt, 1, 2, 0, x - X, y - Y);
        return 0;
    }
    switch (wgt->kind) {
    case N_GUI_TYPE_SCROLLBAR:
        scrollbar_from_mouse(ctx, wgt, x, y, ox, oy);
        // A scrollbar jumps to the pointer and captures it for the drag.
        ctx->captured_widget_id = wgt->id;
        break;
    // A slider moves without capture, and ngui_mouse_pressed_drag keeps it following the pointer.
    case N_GUI_TYPE_SLIDER: _slider_update_from_mouse(wgt, &ctx->style, x, y, ox, oy); break;
    // A split pane captures at once and moves only during the captured drag. The press itself
    // leaves the ratio alone.
    case N_GUI_TYPE_SPLITPANE: ctx->captured_widget_id = wgt->id; break;
    case N_GUI_TYPE_LISTBOX: listbox_press(ctx, wgt, x, y, X, Y); break;
    case N_GUI_TYPE_RADIOLIST: radiolist_press(ctx, wgt, x, y, X, Y); break;
    case N_GUI_TYPE_COMBOBOX: {
        auto *cd = static_cast<N_GUI_COMBOBOX_DATA *>(wgt->data);
        // The press toggles the popup between open and closed.
        n_gui_combobox_set_open(ctx, wgt->id, !cd->is_open);
        break;
    }
    case N_GUI_TYPE_DROPMENU: {
        auto *dd = static_cast<N_GUI_DROPMENU_DATA *>(wgt->data);
        (void)n_gui_dropmenu_set_open(ctx, wgt->id, !dd->is_open);
        break;
    }
    case N_GUI_TYPE_DATAGRID: datagrid_press(ctx, wgt, x, y, X, Y, 0); break;
    case N_GUI_TYPE_HEXVIEW: hexview_press(ctx, wgt, x, y, X, Y); break;
    case N_GUI_TYPE_SYNTAXVIEW: syntax_press(ctx, wgt, x, y, X, Y); break;
    case N_GUI_TYPE_TEXTAREA: textarea_press(ctx, wgt, x, y, X, Y); break;
    // Only the label's result is returned. Every other kind returns 0.
    case N_GUI_TYPE_LABEL: return label_press(ctx, wgt, x, y, X, Y);
    case N_GUI_TYPE_MARKDOWNVIEW: {
        auto *md = static_cast<N_GUI_MARKDOWNVIEW_DATA *>(wgt->data);
        const float pad = ctx->style.textarea_padding;
        // The scrollbar strip acts only when the content is taller than the inner height.
        // Otherwise the press selects text or picks a link.
        if (md->content_h > wgt->h - 2 * pad && x >= X + wgt->w - ctx->style.scrollbar_size) {
            markdown_scroll_from(ctx, wgt, y, Y);
            ctx->captured_widget_id = wgt->id;
        } else {
            markdown_press(ctx, wgt, x, y, X, Y);
        }
        break;
    }
    case N_GUI_TYPE_CUSTOM: (void)_custom_mouse(ctx, wgt, 1, 1, 0, x - X, y - Y); break;
    default: break;  // buttons and check boxes act at the release
    }
    return 0;
}

void ngui_mouse_captured(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, float x, float y) {
    // The origin comes from the widget's window, because a captured pointer may have left the
    // widget. A widget that belongs to no window is ignored.
    N_GUI_WINDOW *win = _find_widget_window(ctx, wgt->id);
    if (!win) return;
    float ox, oy, X, Y;
    ngui_content_origin(win, &ox, &oy);
    corner(wgt, ox, oy, &X, &Y);
    const float sb = ctx->style.scrollbar_size, tm = ctx->style.scrollbar_thumb_min;
    switch (wgt->kind) {
    case N_GUI_TYPE_SCROLLBAR: scrollbar_from_mouse(ctx, wgt, x, y, ox, oy); break;
    case N_GUI_TYPE_SPLITPANE: splitpane_drag(wgt, x, y, ox, oy); break;
    case N_GUI_TYPE_LISTBOX: {
        auto *ld = static_cast<N_GUI_LISTBOX_DATA *>(wgt->data);
        float cw = 0, vw = 0;
        int hbar = 0;
        const int rows = listbox_rows(ctx, wgt, ld, &cw, &vw, &hbar);
        // h_dragging, set by a press on the bottom bar, picks the axis. The horizontal scroll is
        // also clamped to the hidden width.
        if (ld->h_dragging) ld->h_scroll = ngui_clamp(_scrollbar_calc_scroll(x, X, vw, vw, cw, tm), 0, fmaxf(0, cw - vw), 0);
        else ld->scroll_offset = _scrollbar_calc_scroll_int(rows, ld->count, y, Y, wgt->h - (hbar ? sb : 0), tm);
        break;
    }
    case N_GUI_TYPE_RADIOLIST: {
        auto *rd = static_cast<N_GUI_RADIOLIST_DATA *>(wgt->data);
        float rh;
        int rows;
        radiolist_geometry(ctx, wgt, &rh, &rows);
        rd->scroll_offset = _scrollbar_calc_scroll_int(rows, rd->count, y, Y, wgt->h, tm);
        break;
    }
    case N_GUI_TYPE_COMBOBOX: {
        NGUI_PANEL p;
        auto *cd = static_cast<N_GUI_COMBOBOX_DATA *>(wgt->data);
        // Only an open popup scrolls, using its panel's rows, count and track.
        if (cd->is_open && ngui_combo_panel(ctx, wgt, &p))
            cd->scroll_offset = _scrollbar_calc_scroll_int(p.rows, p.count, y, p.y, p.h, tm);
        break;
    }
    case N_GUI_TYPE_DROPMENU: {
        NGUI_PANEL p;
        auto *dd = static_cast<N_GUI_DROPMENU_DATA *>(wgt->data);
        if (dd->is_open && ngui_dropmenu_panel(ctx, wgt, &p))
            dd->scroll_offset = _scrollbar_calc_scroll_int(p.rows, p.count, y, p.y, p.h, tm);
        break;
    }
    case N_GUI_TYPE_DATAGRID: {
        auto *gd = static_cast<N_GUI_DATAGRID_DATA *>(wgt->data);
        const float r = ngui_line_h(ctx, wgt) + ctx->style.item_height_pad;
        float cw = 0, vw = 0;
        int hbar = 0;
        _datagrid_hmetrics(wgt, gd, ngui_widget_font(ctx, wgt), &ctx->style, &cw, &vw, &hbar);
        // A resize sets the width to the press-time width plus the pointer's travel, never below
        // 16: pressed at 300 on a column 100 wide, x 260 gives 60. Otherwise h_dragging picks the
        // horizontal bar, and else the vertical bar is dragged.
        if (gd->resizing && gd->resize_col >= 0 && gd->resize_col < gd->col_count)
            gd->columns[gd->resize_col].width = fmaxf(16, gd->resize_start_w + x - gd->resize_start_x);
        else if (gd->h_dragging) gd->h_scroll = _scrollbar_calc_scroll(x, X, vw, vw, cw, tm);
        else gd->scroll_offset = _scrollbar_calc_scroll_int(_datagrid_rows_shown(wgt, gd, ngui_widget_font(ctx, wgt), &ctx->style),
                                                           gd->row_count, y, Y + r, wgt->h - r - (hbar ? sb : 0), tm);
        break;
    }
    case N_GUI_TYPE_HEXVIEW: {
        auto *hd = static_cast<N_GUI_HEXVIEW_DATA *>(wgt->data);
        int v, n;
        hexview_rows(ctx, wgt, &v, &n);
        hd->scroll_offset = _scrollbar_calc_scroll_int(v, n, y, Y, wgt->h, tm);
        break;
    }
    case N_GUI_TYPE_SYNTAXVIEW: {
        auto *yd = static_cast<N_GUI_SYNTAXVIEW_DATA *>(wgt->data);
        float cw = 0, vw = 0;
        int hbar = 0, rows = 0;
        _syntaxview_hmetrics(wgt, yd, ngui_widget_font(ctx, wgt), &ctx->style, &cw, &vw, &hbar, &rows);
        // captured_hbar, set by syntax_press, says which bar holds the capture.
        if (ctx->captured_hbar) yd->h_scroll = _scrollbar_calc_scroll(x, X, vw, vw, cw, tm);
        else yd->scroll_offset = _scrollbar_calc_scroll_int(rows, n_gui_syntaxview_get_line_count(ctx, wgt->id), y, Y,
                                                           wgt->h - (hbar ? sb : 0), tm);
        break;
    }
    case N_GUI_TYPE_TEXTAREA: {
        float content;
        bool bar;
        textarea_geometry(ctx, wgt, ngui_widget_font(ctx, wgt), &content, &bar);
        // A captured text area is always dragging its scrollbar, since only the bar press captures
        // it.
        textarea_scroll_from(ctx, wgt, y, Y, content);
        break;
    }
    case N_GUI_TYPE_MARKDOWNVIEW: markdown_scroll_from(ctx, wgt, y, Y); break;
    default: break;
    }
}

void ngui_mouse_pressed_drag(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, float x, float y, float ox, float oy) {
    // The captured widget is left to ngui_mouse_captured, and widgets without data are skipped.
    if (!wgt->data || wgt->id == ctx->captured_widget_id) return;
    float X, Y;
    corner(wgt, ox, oy, &X, &Y);
    switch (wgt->kind) {
    case N_GUI_TYPE_SLIDER: _slider_update_from_mouse(wgt, &ctx->style, x, y, ox, oy); break;
    case N_GUI_TYPE_TEXTAREA: {
        auto *td = static_cast<N_GUI_TEXTAREA_DATA *>(wgt->data);
        // An empty text area keeps the cursor and both ends at 0.
        const size_t at = td->length ? textarea_at(ctx, wgt, x, y, X, Y) : 0;
        td->cursor = td->sel_end = at;
        if (!td->length) td->sel_start = 0;
        break;
    }
    case N_GUI_TYPE_SYNTAXVIEW: {
        auto *yd = static_cast<N_GUI_SYNTAXVIEW_DATA *>(wgt->data);
        ALLEGRO_FONT *f = ngui_widget_font(ctx, wgt);
        // Only the view that took the selection with its press extends it.
        if (ctx->selection_owner != wgt->id || !f || !yd->text) return;
        yd->sel_end = syntax_offset_at(ctx, wgt, f, x, y, X, Y);
        break;
    }
    case N_GUI_TYPE_LABEL: {
        auto *ld = static_cast<N_GUI_LABEL_DATA *>(wgt->data);
        // A label extends only a selection that its own press started, and a -1 offset leaves the
        // end where it was.
        if (!ld->selecting) break;
        const int at = label_offset_at(ctx, wgt, x, y, X, Y);
        if (at >= 0) ld->sel_end = at;
        break;
    }
    case N_GUI_TYPE_MARKDOWNVIEW: markdown_drag(ctx, wgt, x, y, X, Y); break;
    case N_GUI_TYPE_CUSTOM: (void)_custom_mouse(ctx, wgt, 4, 1, 0, x - X, y - Y); break;
    // Other kinds return without marking the context dirty.
    default: return;
    }
    ctx->dirty = 1;
}

void ngui_mouse_hover(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, float x, float y, float ox, float oy) {
    float X, Y;
    corner(wgt, ox, oy, &X, &Y);
    // Outside the items, the list box's hovered row becomes -1. A custom widget gets hover only on
    // a real pointer move and only while defer_cursor is clear.
    if (wgt->kind == N_GUI_TYPE_LISTBOX) {
        auto *ld = static_cast<N_GUI_LISTBOX_DATA *>(wgt->data);
        const int row = row_under(y, Y, ngui_row_h(ctx, wgt, ld->item_height), ld->scroll_offset);
        ld->hovered = row >= 0 && row < ld->count ? row : -1;
    } else if (wgt->kind == N_GUI_TYPE_CUSTOM && !ctx->defer_cursor && ctx->mouse_moved) {
        (void)_custom_mouse(ctx, wgt, 3, 0, 0, x - X, y - Y);
    }
}

int ngui_mouse_wheel(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, float x, float y, float ox, float oy, int dz, int dw) {
    float X, Y;
    corner(wgt, ox, oy, &X, &Y);
    const float step = ctx->style.scroll_step;
    switch (wgt->kind) {
    // A return of 1 means the wheel was used, and 0 lets it go elsewhere. A scrollbar ignores a
    // zero dz.
    case N_GUI_TYPE_SCROLLBAR: return dz != 0 && _scrollbar_wheel(ctx, wgt, dz);
    case N_GUI_TYPE_SLIDER: {
        auto *sd = static_cast<N_GUI_SLIDER_DATA *>(wgt->data);
        if (dz == 0) return 0;
        const double old = sd->value;
        // One notch is one key step. The callback fires only when set_value really changed the
        // value, so a notch at a limit stays silent but is still consumed.
        n_gui_slider_set_value(ctx, wgt->id, sd->value + dz * n_gui_slider_get_key_step(ctx, wgt->id));
        if (sd->value != old && sd->callback) sd->callback(wgt->id, sd->user_data, sd->value);
        return 1;
    }
    case N_GUI_TYPE_LISTBOX: {
        auto *ld = static_cast<N_GUI_LISTBOX_DATA *>(wgt->data);
        float cw = 0, vw = 0;
        int hbar = 0;
        const int rows = listbox_rows(ctx, wgt, ld, &cw, &vw, &hbar);
        const float hmax = fmaxf(0, cw - vw);
        // A horizontal wheel (dw) pans the list when it has a bar. The vertical wheel pans
        // horizontally over the bottom bar and scrolls rows elsewhere, one row per notch, with a
        // positive dz moving up.
        if (hbar && dw != 0) ld->h_scroll = ngui_clamp(ld->h_scroll + static_cast<float>(dw) * step, 0, hmax, 0);
        if (hbar && y > Y + wgt->h - ctx->style.scrollbar_size)
            ld->h_scroll = ngui_clamp(ld->h_scroll - static_cast<float>(dz) * step, 0, hmax, 0);
        else ld->scroll_offset = clampi(ld->scroll_offset - dz, 0, ld->count - rows > 0 ? ld->count - rows : 0);
        return 1;
    }
    case N_GUI_TYPE_RADIOLIST: {
        auto *rd = static_cast<N_GUI_RADIOLIST_DATA *>(wgt->data);
        float rh;
        int rows;
        radiolist_geometry(ctx, wgt, &rh, &rows);
        rd->scroll_offset = clampi(rd->scroll_offset - dz, 0, rd->count - rows > 0 ? rd->count - rows : 0);
        return 1;
    }
    case N_GUI_TYPE_COMBOBOX: {
        auto *cd = static_cast<N_GUI_COMBOBOX_DATA *>(wgt->data);
        if (!cd->is_open) return 0;
        // A closed popup leaves the wheel unused. The panel holds max_visible rows, or 8 when that
        // is unset.
        const int vis = cd->max_visible > 0 ? cd->max_visible : 8;
        cd->scroll_offset = clampi(cd->scroll_offset - dz, 0, cd->count - vis > 0 ? cd->count - vis : 0);
        return 1;
    }
    case N_GUI_TYPE_DROPMENU: {
        auto *dd = static_cast<N_GUI_DROPMENU_DATA *>(wgt->data);
        if (!dd->is_open) return 0;
        const int vis = dd->max_visible > 0 ? dd->max_visible : 8, count = static_cast<int>(dd->count);
        dd->scroll_offset = clampi(dd->scroll_offset - dz, 0, count - vis > 0 ? count - vis : 0);
        return 1;
    }
    case N_GUI_TYPE_DATAGRID: {
        auto *gd = static_cast<N_GUI_DATAGRID_DATA *>(wgt->data);
        const float r = ngui_line_h(ctx, wgt) + ctx->style.item_height_pad;
        // With Shift held or the pointer over the horizontal bar, one notch pans two row heights,
        // and this pan is clamped only at 0.
        if ((ctx->key_modifiers & 0xC) || wgt->hscroll_hot.over) {
            gd->h_scroll = fmaxf(0, gd->h_scroll - static_cast<float>(dz) * 2 * r);
        } else {
            const int k = _datagrid_rows_shown(wgt, gd, ngui_widget_font(ctx, wgt), &ctx->style);
            // Otherwise the grid scrolls one row per notch, clamped so the last page stays full.
            gd->scroll_offset = clampi(gd->scroll_offset - dz, 0, gd->row_count - k > 0 ? gd->row_count - k : 0);
        }
        return 1;
    }
    case N_GUI_TYPE_HEXVIEW: {
        auto *hd = static_cast<N_GUI_HEXVIEW_DATA *>(wgt->data);
        int v, n;
        hexview_rows(ctx, wgt, &v, &n);
        hd->scroll_offset = clampi(hd->scroll_offset - dz, 0, n - v > 0 ? n - v : 0);
        return 1;
    }
    case N_GUI_TYPE_SYNTAXVIEW: {
        auto *yd = static_cast<N_GUI_SYNTAXVIEW_DATA *>(wgt->data);
        float cw = 0, vw = 0;
        int hbar = 0, rows = 0;
        _syntaxview_hmetrics(wgt, yd, ngui_widget_font(ctx, wgt), &ctx->style, &cw, &vw, &hbar, &rows);
        const float hmax = fmaxf(0, cw - vw);
        if (hbar && dw != 0) yd->h_scroll = ngui_clamp(yd->h_scroll + static_cast<float>(dw) * step, 0, hmax, 0);
        if (hbar && y > Y + wgt->h - ctx->style.scrollbar_size) {
            yd->h_scroll = ngui_clamp(yd->h_scroll - static_cast<float>(dz) * step, 0, hmax, 0);
        } else {
            const int lines = n_gui_syntaxview_get_line_count(ctx, wgt->id);
            yd->scroll_offset = clampi(yd->scroll_offset - dz, 0, lines - rows > 0 ? lines - rows : 0);
        }
        return 1;
    }
    case N_GUI_TYPE_TEXTAREA: {
        auto *td = static_cast<N_GUI_TEXTAREA_DATA *>(wgt->data);
        // Single-line areas and a zero dz leave the wheel unused. A multi-line area scrolls
        // scroll_step pixels per notch and records that the user scrolled.
        if (!td->multiline || dz == 0) return 0;
        td->user_scrolled = 1;
        td->scroll_y -= static_cast<int>(static_cast<float>(dz) * step);
        return 1;
    }
    case N_GUI_TYPE_LABEL: {
        auto *ld = static_cast<N_GUI_LABEL_DATA *>(wgt->data);
        // Only justified labels scroll with the wheel.
        if (ld->align != N_GUI_ALIGN_JUSTIFIED || dz == 0) return 0;
        ld->scroll_y -= static_cast<float>(dz) * step;
        return 1;
    }
    case N_GUI_TYPE_MARKDOWNVIEW: {
        auto *md = static_cast<N_GUI_MARKDOWNVIEW_DATA *>(wgt->data);
        const float range = fmaxf(0, md->content_h - (wgt->h - 2 * ctx->style.textarea_padding));
        // Scrolls scroll_step pixels per notch, clamped to the content height less the inner
        // height.
        md->scroll = ngui_clamp(md->scroll - static_cast<float>(dz) * step, 0, range, 0);
        return 1;
    }
    // A custom widget consumes the wheel only when its callback returns nonzero.
    case N_GUI_TYPE_CUSTOM: return _custom_mouse(ctx, wgt, 5, 0, dz, x - X, y - Y) ? 1 : 0;
    default: return 0;
    }
}

void ngui_mouse_end_capture(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt) {
    // Clears the drag state that the press set, once the capture ends.
    if (!wgt->data) return;
    if (wgt->kind == N_GUI_TYPE_LISTBOX) {
        static_cast<N_GUI_LISTBOX_DATA *>(wgt->data)->h_dragging = 0;
    } else if (wgt->kind == N_GUI_TYPE_DATAGRID) {
        auto *gd = static_cast<N_GUI_DATAGRID_DATA *>(wgt->data);
        gd->h_dragging = 0;
        // A finished resize reports the column change once, not on every drag step.
        if (gd->resizing) {
            gd->resizing = 0;
            gd->resize_col = -1;
            if (gd->on_columns_changed) gd->on_columns_changed(wgt->id, gd->user_data);
        }
    }
    ctx->dirty = 1;
}

// Callbacks are collected into out instead of being called here, and each slot keeps the first
// widget that fills it.
void ngui_mouse_release(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, float x, float y, float ox, float oy, NGUI_RELEASE *out) {
    if (!wgt->data) return;
    float X, Y;
    corner(wgt, ox, oy, &X, &Y);
    const bool inside = ngui_widget_hit(wgt, ox, oy, x, y);
    switch (wgt->kind) {
    case N_GUI_TYPE_BUTTON: {
        // A button toggles and reports only when released over itself.
        if (!inside) break;
        auto *bd = static_cast<N_GUI_BUTTON_DATA *>(wgt->data);
        if (bd->toggle_mode) bd->toggled = !bd->toggled;
        if (bd->callback && !out->button_cb) {
            out->button_cb = bd->callback;
            out->button_id = wgt->id;
            out->button_ud = bd->user_data;
        }
        break;
    }
    case N_GUI_TYPE_CHECKBOX: {
        if (!inside) break;
        auto *cd = static_cast<N_GUI_CHECKBOX_DATA *>(wgt->data);
        // The checked state handed over is the one after the toggle.
        cd->checked = !cd->checked;
        if (cd->callback && !out->check_cb) {
            out->check_cb = cd->callback;
            out->check_id = wgt->id;
            out->checked = cd->checked;
            out->check_ud = cd->user_data;
        }
        break;
    }
    // Releasing a label ends its drag selection but keeps the selected range.
    case N_GUI_TYPE_LABEL: static_cast<N_GUI_LABEL_DATA *>(wgt->data)->selecting = 0; break;
    case N_GUI_TYPE_MARKDOWNVIEW: {
        auto *md = static_cast<N_GUI_MARKDOWNVIEW_DATA *>(wgt->data);
        md->selecting = 0;
        // a click (no selection made) opens its link once every widget is released
        if (md->sel_a == md->sel_b && md->pressed_link && md->link_cb && !out->link) {
            // Ownership of the link string moves to out, and nulling pressed_link keeps the drop
            // below from freeing it. After a drag that made a selection, the link is freed
            // instead.
            out->link = md->pressed_link;
            out->link_cb = md->link_cb;
            out->link_id = wgt->id;
            out->link_ud = md->link_user_data;
            md->pressed_link = nullptr;
        }
        markdown_drop_link(md);
        break;
    }
    // A custom widget gets the release as type 2 with button 1, whether or not the pointer is
    // inside it.
    case N_GUI_TYPE_CUSTOM: (void)_custom_mouse(ctx, wgt, 2, 1, 0, x - X, y - Y); break;
    default: break;
    }
}
