// The hex view's rows and drawing: one row of text per bytes-per-row bytes,
// a rows scrollbar when they do not all fit, and the editing cursor under
// the half-byte that the next hex digit replaces.
#include "n_gui_hexview.h"

#include "n_gui_draw_internal.h"
#include "n_gui_internal.h"
#include "n_gui_text.h"

#include <cstdio>

// Builds one row's text: the offset in at least 8 hex digits, two spaces, a "XX " cell per byte,
// then the row's printable bytes between bars. It returns the length, capped at N_GUI_HEX_LINE_MAX
// - 1. Bytes past LENGTH, or every byte when DATA is null, print as three spaces and add nothing
// to the characters column.
size_t _hexview_row_text(const unsigned char *data, size_t length, int bytes_per_row, size_t offset,
                         char out[N_GUI_HEX_LINE_MAX]) {
    const int bpr = bytes_per_row > 0 ? bytes_per_row : 16;
    size_t n = static_cast<size_t>(snprintf(out, N_GUI_HEX_LINE_MAX, "%08lX  ", static_cast<unsigned long>(offset)));
    // the characters column needs " |" + one byte per hex cell + "|": cells stop where that would not fit
    char chars[N_GUI_HEX_LINE_MAX];
    size_t cn = 0;
    // Cells stop early when this cell's 3 characters, the " |", one more character and the closing
    // "|" would not fit, so the characters column is never cut.
    for (int b = 0; b < bpr && n + 3 + 2 + (cn + 1) + 1 < N_GUI_HEX_LINE_MAX; b++) {
        const size_t at = offset + static_cast<size_t>(b);
        if (data && at < length) {
            const unsigned char v = data[at];
            n += static_cast<size_t>(snprintf(out + n, N_GUI_HEX_LINE_MAX - n, "%02X ", v));
            // Bytes outside printable ASCII (32..126) show as '.'.
            chars[cn++] = v >= 32 && v <= 126 ? static_cast<char>(v) : '.';
        } else {
            n += static_cast<size_t>(snprintf(out + n, N_GUI_HEX_LINE_MAX - n, "   "));
        }
    }
    chars[cn] = '\0';
    n += static_cast<size_t>(snprintf(out + n, N_GUI_HEX_LINE_MAX - n, " |%s|", chars));
    // snprintf reports what it meant to write, not what it wrote, so the count is capped at the
    // last position the buffer holds.
    return n < N_GUI_HEX_LINE_MAX ? n : N_GUI_HEX_LINE_MAX - 1;
}

// Draws the background and border, then the rows from scroll_offset, then the cursor underline.
// Rows and cursor are clipped to the area left of the scrollbar, and the scrollbar is drawn after
// the clip is restored.
void ngui_draw_hexview(N_GUI_WIDGET *wgt, ALLEGRO_FONT *font, const N_GUI_STYLE *s, float X, float Y) {
    auto *hd = static_cast<N_GUI_HEXVIEW_DATA *>(wgt->data);
    ALLEGRO_FONT *f = wgt->font ? wgt->font : font;
    const float lh = f ? static_cast<float>(al_get_font_line_height(f)) : 16, pitch = lh + 2, p = s->textarea_padding;
    al_draw_filled_rectangle(X, Y, X + wgt->w, Y + wgt->h, wgt->theme.bg_normal);
    al_draw_rectangle(X, Y, X + wgt->w, Y + wgt->h, wgt->theme.border_normal, _min_thickness(wgt->theme.border_thickness));
    const int bpr = hd->bytes_per_row > 0 ? hd->bytes_per_row : 16;
    // Rows round up: 33 bytes at 16 per row make 3 rows.
    const int total = static_cast<int>((hd->length + static_cast<size_t>(bpr) - 1) / static_cast<size_t>(bpr));
    int visible = ngui_rows(wgt->h - 2 * p, pitch);
    if (visible < 1) visible = 1;
    const bool bar = visible < total;
    hd->scroll_offset = ngui_clamp_first(hd->scroll_offset, total, visible);
    if (f) {
        int cx, cy, cw, ch;
        al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
        _set_clipping_rect_transformed(static_cast<int>(X), static_cast<int>(Y),
                                       static_cast<int>(wgt->w - (bar ? s->scrollbar_size : 0)), static_cast<int>(wgt->h));
        al_hold_bitmap_drawing(true);
        for (int r = 0; r < visible; r++) {
            const size_t o = static_cast<size_t>(hd->scroll_offset + r) * static_cast<size_t>(bpr);
            // The first row that starts past the data ends the loop, so a short last page leaves
            // blank space below.
            if (o >= hd->length) break;
            char line[N_GUI_HEX_LINE_MAX];
            _hexview_row_text(hd->data, hd->length, bpr, o, line);
            n_gui_draw_text(f, wgt->theme.text_normal, X + p, Y + p + static_cast<float>(r) * pitch, 0, line);
        }
        al_hold_bitmap_drawing(false);
        // An editable view shows where typing goes, also at the end of the
        // data, one row past the last when that row is full.
        const size_t row = hd->cursor / static_cast<size_t>(bpr);
        if ((hd->cursor_shown || hd->editable) && hd->cursor <= hd->length && row >= static_cast<size_t>(hd->scroll_offset) &&
            row < static_cast<size_t>(hd->scroll_offset) + static_cast<size_t>(visible)) {
            const float zero = _text_w(f, "0");
            const float top = Y + p + static_cast<float>(row - static_cast<size_t>(hd->scroll_offset)) * pitch;
            // The offset column, then one "00 " cell per byte before the cursor in its row, then
            // one digit more for the low half-byte. For example, cursor 18 at 16 per row sits on
            // row 1, cell 2.
            const float x = X + p + _text_w(f, "00000000  ") +
                            static_cast<float>(hd->cursor % static_cast<size_t>(bpr)) * _text_w(f, "00 ") +
                            (hd->low_nibble ? zero : 0);
            // The underline sits one line height below the row top and is one digit wide.
            al_draw_line(x, top + lh, x + zero, top + lh, wgt->theme.text_normal, 1.5f);
        }
        al_set_clipping_rectangle(cx, cy, cw, ch);
    }
    if (bar) _draw_rows_scrollbar(total, visible, hd->scroll_offset, &wgt->vscroll_hot, s, &wgt->theme, X, Y, wgt->w, wgt->h);
}
