// The syntax view's pen, piecewise widths, pointer offsets and drawing. A
// line is measured and drawn in pieces of at most N_GUI_SYNTAX_PIECE bytes,
// so a line of megabytes costs the frame only what lies left of the view's
// right edge, and every width the pointer and the selection use is the sum
// the text was drawn with.
#include "n_gui_syntax.h"

#include "n_gui_draw_internal.h"
#include "n_gui_internal.h"
#include "n_gui_kinds.h"
#include "n_gui_text.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

/* ---- pieces and the pen ---- */

size_t _syntax_piece(const char *text, size_t len) {
    if (len <= N_GUI_SYNTAX_PIECE) return len;
    size_t e = N_GUI_SYNTAX_PIECE;
    // the byte after the piece continues a character: end the piece before that character's start
    while (e > 0 && (static_cast<unsigned char>(text[e]) & 0xC0) == 0x80) e--;
    return e > 0 ? e : N_GUI_SYNTAX_PIECE;  // no start in sight: malformed bytes, any cut is as good
}

int _syntax_run(N_GUI_SYNTAX_RUN *run, const char *text, size_t length, ALLEGRO_COLOR colour) {
    if (!run || run->stopped) return 0;
    for (size_t done = 0; done < length;) {
        const size_t n = _syntax_piece(text + done, length - done);
        const float w = _text_w_n(run->font, text + done, n);
        if (run->x + w > run->left && run->x < run->right)
            n_gui_draw_text_n(run->font, colour, run->x, run->y, 0, text + done, n);
        run->x += w;
        done += n;
        if (run->x > run->right) {
            run->stopped = 1;
            return 0;
        }
    }
    return 1;
}

float _syntax_prefix_w_lim(ALLEGRO_FONT *font, const char *text, size_t length, float limit) {
    float w = 0;
    for (size_t done = 0; done < length && w <= limit;) {
        const size_t n = _syntax_piece(text + done, length - done);
        w += _text_w_n(font, text + done, n);
        done += n;
    }
    return w;
}

/* ---- lines ---- */

// The line that starts at START: its length without the line end and a
// trailing CR, and where the next line starts (LEN + 1 past the last).
static size_t line_at(const N_GUI_SYNTAXVIEW_DATA *yd, size_t start, size_t *next) {
    const char *nl = static_cast<const char *>(memchr(yd->text + start, '\n', yd->length - start));
    size_t n = (nl ? static_cast<size_t>(nl - yd->text) : yd->length) - start;
    *next = nl ? static_cast<size_t>(nl - yd->text) + 1 : yd->length + 1;
    if (n > 0 && yd->text[start + n - 1] == '\r') n--;
    return n;
}

// Start of line WANT, or none (SIZE_MAX) when the text has fewer lines.
static size_t line_start(const N_GUI_SYNTAXVIEW_DATA *yd, long want) {
    size_t start = 0;
    for (long line = 0; line < want; line++) {
        const char *nl = static_cast<const char *>(memchr(yd->text + start, '\n', yd->length - start));
        if (!nl) return SIZE_MAX;
        start = static_cast<size_t>(nl - yd->text) + 1;
    }
    return start;
}

int _syntaxview_offset_from_mouse(const N_GUI_SYNTAXVIEW_DATA *yd, ALLEGRO_FONT *font, float mouse_x, float mouse_y,
                                  float x, float y, float padding) {
    if (!yd || !yd->text || !yd->length || !font) return 0;
    const float pitch = static_cast<float>(al_get_font_line_height(font)) + 2;
    const float fr = floorf((mouse_y - y - padding) / pitch);
    // far reports (and NaN) land on the first line or past the last, never overflow
    const long row = fr > 0 ? (fr < static_cast<float>(1 << 30) ? static_cast<long>(fr) : 1L << 30) : 0;
    const size_t start = line_start(yd, row + (yd->scroll_offset > 0 ? yd->scroll_offset : 0));
    if (start == SIZE_MAX) return static_cast<int>(yd->length);
    size_t next;
    const size_t n = line_at(yd, start, &next);
    const char *line = yd->text + start;
    const float want = yd->h_scroll + mouse_x - (x + padding);
    if (!(want > 0)) return static_cast<int>(start);
    // whole pieces left of the pointer are skipped by their widths
    float before = 0;
    size_t done = 0;
    while (done < n) {
        const size_t k = _syntax_piece(line + done, n - done);
        const float w = _text_w_n(font, line + done, k);
        if (before + w >= want) {
            // then characters of this piece, until a prefix reaches the pointer
            size_t prev = 0;
            float prev_w = 0;
            for (size_t off = 0; off < k;) {
                off += n_gui_utf8_char(line + done + off, k - off);
                const float ow = before + _text_w_n(font, line + done, off);
                if (ow >= want) {
                    const size_t at = want - (before + prev_w) < ow - want ? prev : off;
                    return static_cast<int>(start + done + at);
                }
                prev = off;
                prev_w = ow - before;
            }
            return static_cast<int>(start + done + k);
        }
        before += w;
        done += k;
    }
    return static_cast<int>(start + n);
}

/* ---- the widest line ---- */

namespace {

// Text widths from the font's glyph advances with their kerning, the figures
// the font library itself adds up when it measures a text. Each pair of
// characters is asked of the font once per pass, so a pass over 100,000
// lines costs a few hundred questions instead of 100,000 measurements.
class Advances {
public:
    explicit Advances(ALLEGRO_FONT *font) : font_(font), ascii_(ASCII * ASCII, UNKNOWN), last_(ASCII, UNKNOWN) {}

    // Width of one piece as _text_w_n gives it (kerning stops at the piece's
    // edges); false when it holds malformed bytes, which the font library is
    // handed in another form.
    bool piece(const char *text, size_t len, long *width) {
        const auto *s = reinterpret_cast<const unsigned char *>(text);
        const int *const table = ascii_.data();
        long w = 0;
        int32_t prev = -1;
        for (size_t i = 0; i < len;) {
            const int32_t c = s[i];
            if (c < ASCII && static_cast<uint32_t>(prev) < ASCII) {
                // the bulk of most texts, straight from the table
                const int v = table[prev * ASCII + c];
                w += v != UNKNOWN ? v : ascii_pair(prev, c);
                prev = c;
                i++;
                continue;
            }
            int32_t cp = s[i];
            if (cp < ASCII) {
                i++;
            } else {
                const size_t k = n_gui_utf8_char(text + i, len - i);
                if (n_gui_utf8_valid_prefix(text + i, k) != k) return false;
                cp = decode(s + i, k);
                i += k;
            }
            if (prev >= 0) w += pair(prev, cp);
            prev = cp;
        }
        *width = prev >= 0 ? w + pair(prev, ALLEGRO_NO_KERNING) : 0;
        return true;
    }

private:
    static constexpr int32_t ASCII = 128;
    static constexpr int UNKNOWN = INT_MIN;

    static int32_t decode(const unsigned char *s, size_t k) {
        int32_t cp = s[0] & (k == 2 ? 0x1F : k == 3 ? 0x0F : 0x07);
        for (size_t j = 1; j < k; j++) cp = (cp << 6) | (s[j] & 0x3F);
        return cp;
    }

    [[gnu::noinline]] int ascii_pair(int32_t a, int32_t b) {
        int &slot = ascii_[static_cast<size_t>(a * ASCII + b)];
        if (slot == UNKNOWN) slot = al_get_glyph_advance(font_, a, b);
        return slot;
    }

    // The advance of A followed by B (ALLEGRO_NO_KERNING: nothing follows).
    int pair(int32_t a, int32_t b) {
        if (a < ASCII && b >= 0 && b < ASCII) return ascii_pair(a, b);
        if (a < ASCII && b == ALLEGRO_NO_KERNING) {
            int &slot = last_[static_cast<size_t>(a)];
            if (slot == UNKNOWN) slot = al_get_glyph_advance(font_, a, b);
            return slot;
        }
        const uint64_t key = static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32 | static_cast<uint32_t>(b);
        auto it = other_.find(key);
        if (it == other_.end()) it = other_.emplace(key, al_get_glyph_advance(font_, a, b)).first;
        return it->second;
    }

    ALLEGRO_FONT *font_;
    std::vector<int> ascii_;  // [a][b], both ASCII
    std::vector<int> last_;   // [a], nothing after it
    std::unordered_map<uint64_t, int> other_;
};

}  // namespace

float _syntaxview_widest(const N_GUI_SYNTAXVIEW_DATA *yd, ALLEGRO_FONT *font) {
    if (!yd || !yd->text || !yd->length || !font) return 0;
    // Every line by the advances, then the widest one measured as it is drawn.
    Advances adv(font);
    double top = -INFINITY;
    size_t top_at = 0, top_n = 0, next;
    for (size_t at = 0; at <= yd->length; at = next) {
        const size_t n = line_at(yd, at, &next);
        double w = 0;
        for (size_t done = 0; done < n;) {
            const size_t k = _syntax_piece(yd->text + at + done, n - done);
            long pw = 0;
            w += adv.piece(yd->text + at + done, k, &pw) ? static_cast<double>(pw) : _text_w_n(font, yd->text + at + done, k);
            done += k;
        }
        if (w > top) top = w, top_at = at, top_n = n;
    }
    const float exact = _syntax_prefix_w_lim(font, yd->text + top_at, top_n, INFINITY);
    // The advances agree with the measure for the fonts we load; a font that
    // adds its widths up otherwise is measured line by line, slow but right.
    if (fabs(exact - top) <= 0.5 + top * 1e-6) return exact;
    float widest = 0;
    for (size_t at = 0; at <= yd->length; at = next)
        widest = fmaxf(widest, _syntax_prefix_w_lim(font, yd->text + at, line_at(yd, at, &next), INFINITY));
    return widest;
}

/* ---- drawing ---- */

namespace {

struct LinePen {
    N_GUI_SYNTAX_RUN run;
    const char *line;
    const N_GUI_THEME *theme;
};

int draw_token(void *user, size_t start, size_t len, int role) {
    auto *lp = static_cast<LinePen *>(user);
    return _syntax_run(&lp->run, lp->line + start, len, n_gui_syntax_colour(lp->theme, role));
}

}  // namespace

void ngui_draw_syntaxview(N_GUI_WIDGET *wgt, ALLEGRO_FONT *font, const N_GUI_STYLE *s, float X, float Y) {
    auto *yd = static_cast<N_GUI_SYNTAXVIEW_DATA *>(wgt->data);
    ALLEGRO_FONT *f = wgt->font ? wgt->font : font;
    float cw = 0, vw = 0;
    int hbar = 0, rows = 1;
    _syntaxview_hmetrics(wgt, yd, f, s, &cw, &vw, &hbar, &rows);
    yd->h_scroll = fminf(fmaxf(0, yd->h_scroll), fmaxf(0, cw - vw));
    yd->scroll_offset = ngui_clamp_first(yd->scroll_offset, yd->line_count, rows);
    const bool vbar = rows < yd->line_count;
    al_draw_filled_rectangle(X, Y, X + wgt->w, Y + wgt->h, wgt->theme.bg_normal);
    al_draw_rectangle(X, Y, X + wgt->w, Y + wgt->h, wgt->theme.border_normal, _min_thickness(wgt->theme.border_thickness));
    const float sb = s->scrollbar_size, p = s->textarea_padding;
    const size_t first = f && yd->text && yd->length ? line_start(yd, yd->scroll_offset) : SIZE_MAX;
    if (first != SIZE_MAX) {
        const float pitch = static_cast<float>(al_get_font_line_height(f)) + 2;
        const float right = X + wgt->w - (vbar ? sb : 0), pen = X + p - yd->h_scroll;
        int cx, cy, ccw, cch;
        al_get_clipping_rectangle(&cx, &cy, &ccw, &cch);
        _set_clipping_rect_transformed(static_cast<int>(X), static_cast<int>(Y), static_cast<int>(wgt->w - (vbar ? sb : 0)),
                                       static_cast<int>(wgt->h - (hbar ? sb : 0)));
        // the selection under the text, so that glyphs stay held through the whole text pass
        if (yd->sel_start >= 0 && yd->sel_end >= 0 && yd->sel_start != yd->sel_end) {
            const size_t a = static_cast<size_t>(yd->sel_start < yd->sel_end ? yd->sel_start : yd->sel_end);
            const size_t b = static_cast<size_t>(yd->sel_start < yd->sel_end ? yd->sel_end : yd->sel_start);
            size_t at = first, next;
            for (int r = 0; r < rows && at <= yd->length; r++, at = next) {
                const size_t n = line_at(yd, at, &next);
                const size_t lo = a > at ? a : at, hi = b < at + n ? b : at + n;
                if (lo >= hi) continue;
                const float room = right - pen;
                const float x0 = pen + _syntax_prefix_w_lim(f, yd->text + at, lo - at, room);
                const float x1 = pen + _syntax_prefix_w_lim(f, yd->text + at, hi - at, room);
                const float top = Y + p + static_cast<float>(r) * pitch;
                al_draw_filled_rectangle(x0, top, x1, top + pitch, wgt->theme.selection_color);
            }
        }
        al_hold_bitmap_drawing(true);
        size_t at = first, next;
        for (int r = 0; r < rows && at <= yd->length; r++, at = next) {
            const size_t n = line_at(yd, at, &next);
            LinePen lp{{f, pen, Y + p + static_cast<float>(r) * pitch, X, right, 0}, yd->text + at, &wgt->theme};
            n_gui_syntax_tokens(yd->mode, lp.line, n, yd->scroll_offset + r, yd->header_end, draw_token, &lp);
        }
        al_hold_bitmap_drawing(false);
        al_set_clipping_rectangle(cx, cy, ccw, cch);
    }
    if (vbar) _draw_rows_scrollbar(yd->line_count, rows, yd->scroll_offset, &wgt->vscroll_hot, s, &wgt->theme, X, Y, wgt->w, wgt->h - (hbar ? sb : 0));
    if (hbar) _draw_cols_scrollbar(&wgt->hscroll_hot, s, &wgt->theme, X, Y + wgt->h - sb, vw, cw, yd->h_scroll);
}
