// Labels and text areas: their layout, their drawing and the inverse
// question that caret placement and selection ask (which byte offset lies
// under a point). Offsets are byte offsets into UTF-8 text and always fall on
// character boundaries. A masked field shows one mask glyph per character,
// so neither its drawing nor a click tells the password's byte count.
#include "n_gui_draw_internal.h"
#include "n_gui_internal.h"
#include "n_gui_kinds.h"
#include "n_gui_text.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>

/* ---- labels and text areas ---- */

static float _label_effective_w(const N_GUI_LABEL_DATA *ld, ALLEGRO_FONT *font, float w, float room, float wx, float pad) {
    if (room <= 0 || w >= room - wx) return w;
    if (ld->align == N_GUI_ALIGN_LEFT || ld->align == N_GUI_ALIGN_JUSTIFIED) return room - wx;
    float widest = 0;
    for (const char *p = ld->text;;) {
        const char *e = strchr(p, '\n');
        size_t n = e ? static_cast<size_t>(e - p) : strlen(p);
        widest = fmaxf(widest, _text_w_n(font, p, n));
        if (!e) break;
        p = e + 1;
    }
    return widest <= w - 2 * pad ? w : room - wx;
}

static void _draw_label_overflow(ALLEGRO_FONT *font, int mode, const char *text, ALLEGRO_COLOR c, float x, float y,
                                float max_w) {
    if (mode == N_GUI_SHORTEN_END) {
        _draw_text_truncated(font, text, c, x, y, max_w);
        return;
    }
    char buf[N_GUI_TEXT_MAX];
    const int r = n_gui_text_shorten(font, text, mode, buf, sizeof buf, max_w);
    if (r == 1) n_gui_text_check_cut(font, text, strlen(text), max_w);
    if (r >= 0) n_gui_draw_text(font, c, x, y, 0, buf);
}

static size_t nearest_boundary(ALLEGRO_FONT *f, const char *text, size_t len, float x);

// One word of a wrapped label as laid out: its line, its bytes, where it
// starts from the line's start, its width and the gap that follows it.
struct JWord {
    size_t line, offset, length;
    float x, width, gap;
    bool last, alone;  // last of its line; the line's only word
};

// Calls VISIT(const JWord &) for every word of TEXT wrapped at WRAP, line by
// line, until it returns false. A line that ends a paragraph, or holds one
// word, keeps one space between words; every other line is justified.
// 0 when memory failed.
template <class F> static int walk_justified(const char *text, ALLEGRO_FONT *f, float wrap, F visit) {
    N_GUI_WORDS words;
    N_GUI_LINES lines;
    if (!_split_words(text, f, &words)) return 0;
    const float space = _text_w(f, " ");
    const int ok = _wrap_words(&words, space, wrap, &lines);
    if (ok) {
        bool go = true;
        for (size_t l = 0; go && l < lines.count; l++) {
            const size_t a = lines.start[l], b = lines.start[l + 1];
            float sum = 0;
            for (size_t i = a; i < b; i++) sum += words.width[i];
            const size_t n = b - a;
            const float gap = !lines.para_end[l] && n > 1 ? fmaxf(0, wrap - sum) / static_cast<float>(n - 1) : space;
            float x = 0;
            for (size_t i = a; go && i < b; i++) {
                go = visit(JWord{l, words.offset[i], words.length[i], x, words.width[i], gap, i + 1 == b, n == 1});
                x += words.width[i] + gap;
            }
        }
        _lines_free(&lines);
    }
    _words_free(&words);
    return ok;
}

static void draw_wrapped_label(N_GUI_LABEL_DATA *ld, N_GUI_WIDGET *wgt, ALLEGRO_FONT *font, const N_GUI_STYLE *s,
                               ALLEGRO_COLOR c, float X, float Y, size_t sel_a, size_t sel_b) {
    const float pad = s->label_padding, lh = static_cast<float>(al_get_font_line_height(font));
    float wrap = fmaxf(1, wgt->w - 2 * pad);
    const float content = _label_content_height(ld->text, font, wrap), visible = wgt->h - pad;
    float sbw = 0;
    if (content > visible) {
        ld->scroll_y = fminf(fmaxf(0, ld->scroll_y), content - visible);
        sbw = s->scrollbar_size;
        wrap = fmaxf(1, wrap - sbw);
    } else {
        ld->scroll_y = 0;
    }
    int cx, cy, cw, ch;
    al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
    _set_clipping_rect_transformed(static_cast<int>(X), static_cast<int>(Y), static_cast<int>(wgt->w - sbw),
                                   static_cast<int>(wgt->h));
    const float top = Y + pad / 2 - ld->scroll_y;
    const bool lone = !strpbrk(ld->text, " \t\n") && ld->text[0];
    if (lone) {
        _draw_text_truncated(font, ld->text, c, X + pad, top, wrap);
    } else {
        walk_justified(ld->text, font, wrap, [&](const JWord &w) {
            const float ly = top + static_cast<float>(w.line) * lh, x = X + pad + w.x;
            if (ly >= Y + wgt->h) return false;
            if (ly + lh < Y) return true;
            char word[N_GUI_TEXT_MAX];
            const size_t len = n_gui_utf8_cut(ld->text + w.offset, w.length, sizeof word - 1);
            memcpy(word, ld->text + w.offset, len);
            word[len] = '\0';
            if (w.alone && w.width > wrap) _draw_text_truncated(font, word, c, x, ly, wrap);
            else n_gui_draw_text(font, c, x, ly, 0, word);
            // the part of the selection in this word, and the gap after it when the selection goes on
            const size_t a = sel_a > w.offset ? sel_a - w.offset : 0, b = sel_b > w.offset ? sel_b - w.offset : 0;
            if (sel_b > sel_a && b > a && a < len)
                al_draw_filled_rectangle(x + _text_w_n(font, word, a), ly, x + _text_w_n(font, word, b < len ? b : len),
                                         ly + lh, wgt->theme.selection_color);
            if (sel_b > sel_a && !w.last && sel_a <= w.offset + w.length && sel_b > w.offset + w.length)
                al_draw_filled_rectangle(x + w.width, ly, x + w.width + w.gap, ly + lh, wgt->theme.selection_color);
            return true;
        });
    }
    if (ld->link[0] && (wgt->state & N_GUI_STATE_HOVER)) {
        int bbx, bby, bbw, bbh;
        _text_dims(font, ld->text, &bbx, &bby, &bbw, &bbh);
        al_draw_line(X + pad, top + bbh, X + pad + fminf(static_cast<float>(bbw), wrap), top + bbh, c,
                     _min_thickness(s->link_underline_thickness));
    }
    al_set_clipping_rectangle(cx, cy, cw, ch);
    if (sbw > 0) _draw_widget_vscrollbar(&wgt->vscroll_hot, s, &wgt->theme, X, Y + pad / 2, wgt->w, visible, content, ld->scroll_y);
}

int _justified_char_at_pos(const N_GUI_LABEL_DATA *ld, ALLEGRO_FONT *f, float wrap, float line_x, float top, float scroll,
                           float mx, float my) {
    if (!ld || !f) return -1;
    const int length = static_cast<int>(strlen(ld->text));
    const float lh = static_cast<float>(al_get_font_line_height(f));
    const float rows = lh > 0 ? floorf((my - (top - scroll)) / lh) : 0;
    const size_t line = rows > 0 ? (rows < static_cast<float>(INT_MAX / 2) ? static_cast<size_t>(rows) : INT_MAX / 2) : 0;
    const float rx = mx - line_x;
    int found = -1;
    bool next = false;  // the pointer is in a gap's right half: the next word's start
    walk_justified(ld->text, f, wrap, [&](const JWord &w) {
        if (w.line < line) return true;
        if (w.line > line) return false;
        const int start = static_cast<int>(w.offset), end = static_cast<int>(w.offset + w.length);
        if (next || rx < w.x) found = start;
        else if (rx < w.x + w.width) found = start + static_cast<int>(nearest_boundary(f, ld->text + w.offset, w.length, rx - w.x));
        else if (w.last || rx < w.x + w.width + w.gap / 2) found = end;
        else next = rx < w.x + w.width + w.gap;
        return found < 0;
    });
    return found >= 0 ? found : length;
}

// Where a line of width LW starts in a label's box of effective width E: a
// line too wide for it starts at the padding.
static float line_x(int align, float lw, float X, float E, float pad) {
    if (lw > E - 2 * pad) return X + pad;
    if (align == N_GUI_ALIGN_CENTER) return X + (E - lw) / 2;
    if (align == N_GUI_ALIGN_RIGHT) return X + E - lw - pad;
    return X + pad;
}

float _label_text_origin_x(const N_GUI_LABEL_DATA *ld, ALLEGRO_FONT *f, float x, float w, float room, float wx, float pad) {
    if (!ld || !f) return x + pad;
    const float E = _label_effective_w(ld, f, w, room, wx, pad);
    int bbx, bby, bbw, bbh;
    _text_dims(f, ld->text, &bbx, &bby, &bbw, &bbh);
    if (bbw > E - 2 * pad) return x + pad;
    if (ld->align == N_GUI_ALIGN_CENTER) return x + (E - bbw) / 2 - bbx;
    if (ld->align == N_GUI_ALIGN_RIGHT) return x + E - bbw - pad - bbx;
    return x + pad;
}

// The character boundary of TEXT[0..LEN) whose prefix width is nearest X
// (ties keep the earlier); the scan stops once a prefix is wider than X.
static size_t nearest_boundary(ALLEGRO_FONT *f, const char *text, size_t len, float x) {
    if (!(x > 0)) return 0;
    size_t best = 0;
    float best_d = x;
    for (size_t off = 0; off < len;) {
        off += n_gui_utf8_char(text + off, len - off);
        const float pw = _text_w_n(f, text, off), d = fabsf(pw - x);
        if (d < best_d) best = off, best_d = d;
        if (pw > x) break;
    }
    return best;
}

int _label_char_at_x(const N_GUI_LABEL_DATA *ld, ALLEGRO_FONT *f, float x) {
    if (!ld || !f || !ld->text[0]) return -1;
    return static_cast<int>(nearest_boundary(f, ld->text, strlen(ld->text), x));
}

int _label_line_at(const char *text, int index, char out[N_GUI_TEXT_MAX]) {
    if (!text || index < 0) return -1;
    const char *p = text;
    for (int i = 0; i < index; i++) {
        p = strchr(p, '\n');
        if (!p) return -1;
        p++;
    }
    const char *e = strchr(p, '\n');
    size_t len = e ? static_cast<size_t>(e - p) : strlen(p);
    if (len > 0 && p[len - 1] == '\r') len--;
    len = n_gui_utf8_cut(p, len, N_GUI_TEXT_MAX - 1);
    if (out) {
        memcpy(out, p, len);
        out[len] = '\0';
    }
    return static_cast<int>(p - text);
}

int _label_lines_char_at(const N_GUI_LABEL_DATA *ld, ALLEGRO_FONT *f, float x, float y, float w, float h, float pad,
                         float mx, float my) {
    if (!ld || !f) return -1;
    const float lh = static_cast<float>(al_get_font_line_height(f));
    int n = 1;
    for (const char *p = ld->text; *p; p++) n += *p == '\n';
    const float top = fmaxf(y, y + (h - static_cast<float>(n) * lh) / 2);
    const float rows = lh > 0 ? floorf((my - top) / lh) : 0;
    const int line = !(rows > 0) ? 0 : (rows < static_cast<float>(n - 1) ? static_cast<int>(rows) : n - 1);
    char text[N_GUI_TEXT_MAX];
    const int start = _label_line_at(ld->text, line, text);
    if (start < 0) return -1;
    const size_t len = strlen(text);
    const float lx = line_x(ld->align, _text_w_n(f, text, len), x, w, pad);
    return start + static_cast<int>(nearest_boundary(f, text, len, mx - lx));
}

void _draw_label(N_GUI_WIDGET *wgt, ALLEGRO_FONT *font, const N_GUI_STYLE *s, float X, float Y, float room) {
    auto *ld = static_cast<N_GUI_LABEL_DATA *>(wgt->data);
    if (ld->bitmap) ngui_draw_bitmap_scaled(ld->bitmap, X, Y, wgt->w, wgt->h);
    ALLEGRO_FONT *f = wgt->font ? wgt->font : font;
    if (!f || !ld->text[0]) return;
    ALLEGRO_COLOR c = ld->link[0] ? ((wgt->state & N_GUI_STATE_HOVER) ? s->link_color_hover : s->link_color_normal)
                                  : ngui_state_text(&wgt->theme, wgt->state);
    const size_t text_len = strlen(ld->text);
    size_t sel_a = 0, sel_b = 0;  // the selection, cut to the text; empty: none
    if (ld->sel_start >= 0 && ld->sel_end >= 0 && ld->sel_start != ld->sel_end) {
        sel_a = static_cast<size_t>(ld->sel_start < ld->sel_end ? ld->sel_start : ld->sel_end);
        sel_b = static_cast<size_t>(ld->sel_start < ld->sel_end ? ld->sel_end : ld->sel_start);
        sel_a = sel_a < text_len ? sel_a : text_len;
        sel_b = sel_b < text_len ? sel_b : text_len;
    }
    if (ld->align == N_GUI_ALIGN_JUSTIFIED) {
        draw_wrapped_label(ld, wgt, f, s, c, X, Y, sel_a, sel_b);
        return;
    }
    const float pad = s->label_padding, E = _label_effective_w(ld, f, wgt->w, room, wgt->x, pad);
    if (!strchr(ld->text, '\n')) {
        int bbx, bby, bbw, bbh;
        _text_dims(f, ld->text, &bbx, &bby, &bbw, &bbh);
        const float ty = Y + (wgt->h - bbh) / 2 - bby;
        const float tx = _label_text_origin_x(ld, f, X, wgt->w, room, wgt->x, pad);
        if (bbw > E - 2 * pad) _draw_label_overflow(f, ld->truncate, ld->text, c, tx, ty, E - 2 * pad);
        else n_gui_draw_text(f, c, tx, ty, 0, ld->text);
        if (sel_b > sel_a)
            al_draw_filled_rectangle(tx + _text_w_n(f, ld->text, sel_a), Y, tx + _text_w_n(f, ld->text, sel_b), Y + bbh,
                                     wgt->theme.selection_color);
        if (ld->link[0] && (wgt->state & N_GUI_STATE_HOVER))
            al_draw_line(tx, Y + bbh, tx + fminf(static_cast<float>(bbw), E - 2 * pad), Y + bbh, c,
                         _min_thickness(s->link_underline_thickness));
        return;
    }
    const float lh = static_cast<float>(al_get_font_line_height(f));
    int n = 1;
    for (const char *p = ld->text; *p; p++) n += *p == '\n';
    const float top = fmaxf(Y, Y + (wgt->h - static_cast<float>(n) * lh) / 2);
    int cx, cy, cw, ch;
    al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
    _set_clipping_rect_transformed(static_cast<int>(X), static_cast<int>(Y), static_cast<int>(E), static_cast<int>(wgt->h));
    const char *p = ld->text;
    for (int i = 0; i < n; i++) {
        const char *e = strchr(p, '\n');
        size_t len = e ? static_cast<size_t>(e - p) : strlen(p);
        char line[N_GUI_TEXT_MAX];
        memcpy(line, p, len);
        if (len > 0 && line[len - 1] == '\r') len--;
        line[len] = '\0';
        const float ly = top + static_cast<float>(i) * lh, lw = _text_w(f, line);
        const float lx = line_x(ld->align, lw, X, E, pad);
        if (lw > E - 2 * pad) _draw_label_overflow(f, ld->truncate, line, c, lx, ly, E - 2 * pad);
        else n_gui_draw_text(f, c, lx, ly, 0, line);
        // the part of the selection this line holds
        const size_t start = static_cast<size_t>(p - ld->text);
        const size_t a = sel_a > start ? sel_a - start : 0, b = sel_b > start ? sel_b - start : 0;
        if (sel_b > sel_a && b > a && a < len)
            al_draw_filled_rectangle(lx + _text_w_n(f, line, a), ly, lx + _text_w_n(f, line, b < len ? b : len), ly + lh,
                                     wgt->theme.selection_color);
        if (!e) break;
        p = e + 1;
    }
    al_set_clipping_rectangle(cx, cy, cw, ch);
}

static size_t mask_glyph(int mask_char, char out[5]);
static float shown_char_w(const N_GUI_TEXTAREA_DATA *td, ALLEGRO_FONT *font, size_t off, size_t bytes, float mask_w);

// What a single-line area shows. A masked field shows one mask glyph per
// character (so its length never tells the password's byte count), in a run
// sized by the glyph's own encoded length; an unmasked one is its text, in
// place, so a revealed secret is never copied.
struct Shown {
    const char *text;
    size_t length;
    char *run;     // the mask run when masked, else none
    size_t glyph;  // bytes of one mask glyph
};

static bool shown_make(const N_GUI_TEXTAREA_DATA *td, Shown *out) {
    *out = Shown{td->text, td->length, nullptr, 0};
    if (!td->mask_char) return true;
    char g[5];
    out->glyph = mask_glyph(td->mask_char, g);
    size_t chars = 0;
    for (size_t off = 0; off < td->length; chars++) off += n_gui_utf8_char(td->text + off, td->length - off);
    if (chars > (SIZE_MAX - 1) / out->glyph) return false;
    out->run = n_calloc(out->run, chars * out->glyph + 1, char);
    if (!out->run) return false;
    for (size_t i = 0; i < chars; i++) memcpy(out->run + i * out->glyph, g, out->glyph);
    out->run[chars * out->glyph] = '\0';
    out->text = out->run;
    out->length = chars * out->glyph;
    return true;
}

// Bytes of the shown text before the text's byte offset OFF.
static size_t shown_offset(const N_GUI_TEXTAREA_DATA *td, const Shown &sh, size_t off) {
    if (off > td->length) off = td->length;
    if (!td->mask_char) return off;
    size_t chars = 0;
    for (size_t o = 0; o < off; chars++) o += n_gui_utf8_char(td->text + o, td->length - o);
    return chars * sh.glyph;
}

static float shown_w(const N_GUI_TEXTAREA_DATA *td, ALLEGRO_FONT *f, const Shown &sh, size_t off) {
    const size_t n = shown_offset(td, sh, off);
    return !td->mask_char && ngui_textarea_secret(td) ? _text_w_nocache(f, sh.text, n) : _text_w_n(f, sh.text, n);
}

// An empty area shows its placeholder fainter than typed text, halfway
// towards the background, but never so faint that it cannot be read: it
// tells the user what to type. One wider than the area's ROOM ends in an
// ellipsis (a caller's text, such as a long name, stood cut in a letter).
static void _draw_textarea_placeholder(const N_GUI_TEXTAREA_DATA *td, const N_GUI_WIDGET *wgt, ALLEGRO_FONT *f, ALLEGRO_COLOR bg,
                             float x, float y, float room) {
    if (td->length != 0 || !td->placeholder || !td->placeholder[0]) return;
    const ALLEGRO_COLOR ink = wgt->theme.text_normal;
    const ALLEGRO_COLOR half{(ink.r + bg.r) / 2, (ink.g + bg.g) / 2, (ink.b + bg.b) / 2, 1};
    n_gui_text_elide_begin();
    _draw_text_truncated(f, td->placeholder, ngui_readable(half, ink, bg), x, y, room);
    n_gui_text_elide_end();
}

// Top of the caret's visual line in a multi-line area's layout at WRAP.
static float caret_line_top(const N_GUI_TEXTAREA_DATA *td, ALLEGRO_FONT *f, float wrap, float lh) {
    float y = 0, pen = 0;
    const size_t target = td->cursor < td->length ? td->cursor : td->length;
    for (size_t off = 0; off < target;) {
        const N_GUI_TEXT_STEP st = _textarea_step(td->text, td->length, off, f, pen, wrap, 0, ngui_textarea_secret(td));
        if (st.newline || st.wraps) y += lh, pen = 0;
        if (!st.newline) pen += st.width;
        off += st.bytes;
    }
    return y;
}

static void draw_textarea(N_GUI_WIDGET *wgt, ALLEGRO_FONT *font, const N_GUI_STYLE *s, float X, float Y) {
    auto *td = static_cast<N_GUI_TEXTAREA_DATA *>(wgt->data);
    const bool focused = wgt->state & N_GUI_STATE_FOCUSED;
    const float W = wgt->w, H = wgt->h, pad = s->textarea_padding;
    const float t = _min_thickness(wgt->theme.border_thickness);
    const ALLEGRO_COLOR bg = td->bitmap ? wgt->theme.bg_normal
                             : focused  ? wgt->theme.bg_active
                                        : ((wgt->state & N_GUI_STATE_HOVER) ? wgt->theme.bg_hover : wgt->theme.bg_normal);
    if (td->bitmap) {
        ngui_draw_bitmap_scaled(td->bitmap, X, Y, W, H);
    } else {
        if (s->shape_mode == 1) al_draw_filled_rounded_rectangle(X, Y, X + W, Y + H, wgt->theme.corner_rx, wgt->theme.corner_ry, bg);
        else al_draw_filled_rectangle(X, Y, X + W, Y + H, bg);
    }
    ALLEGRO_COLOR border = focused ? wgt->theme.border_active
                                   : ((wgt->state & N_GUI_STATE_HOVER) ? wgt->theme.border_hover : wgt->theme.border_normal);
    if (s->shape_mode == 1)
        al_draw_rounded_rectangle(X + t / 2, Y + t / 2, X + W - t / 2, Y + H - t / 2, wgt->theme.corner_rx,
                                  wgt->theme.corner_ry, border, t);
    else al_draw_rectangle(X, Y, X + W, Y + H, border, t);
    ALLEGRO_FONT *f = wgt->font ? wgt->font : font;
    if (!f) return;
    const float lh = static_cast<float>(al_get_font_line_height(f));
    const bool caret = focused && ngui_caret_shown(s, n_gui_get_time(), td->last_edit);
    const float cw = _min_thickness(s->textarea_cursor_width);
    int cx, cy, ccw, cch;
    al_get_clipping_rectangle(&cx, &cy, &ccw, &cch);
    if (!td->multiline) {
        Shown sh;
        if (!shown_make(td, &sh)) {  // no room for the mask run: the field shows empty rather than the secret
            al_set_clipping_rectangle(cx, cy, ccw, cch);
            return;
        }
        const float caret_x = shown_w(td, f, sh, td->cursor);
        if (!focused) td->scroll_x = 0;
        else {
            const float span = W - 2 * pad - cw;
            if (caret_x - td->scroll_x > span) td->scroll_x = caret_x - span;
            if (caret_x - td->scroll_x < 0) td->scroll_x = caret_x;
            // never scrolled past what the text needs: a long value typed
            // over from its start kept the old offset, and the new text's
            // first letters stayed hidden left of the field until Home
            const float most = shown_w(td, f, sh, td->length) - span;
            if (td->scroll_x > most) td->scroll_x = most;
            if (td->scroll_x < 0) td->scroll_x = 0;
        }
        _set_clipping_rect_transformed(static_cast<int>(X + pad), static_cast<int>(Y), static_cast<int>(W - 2 * pad),
                                       static_cast<int>(H));
        const float ty = Y + (H - lh) / 2, tx = X + pad - td->scroll_x;
        if (td->sel_start != td->sel_end) {
            const float a = shown_w(td, f, sh, td->sel_start), b = shown_w(td, f, sh, td->sel_end);
            al_draw_filled_rectangle(tx + fminf(a, b), ty, tx + fmaxf(a, b), ty + lh, wgt->theme.selection_color);
        }
        _draw_textarea_placeholder(td, wgt, f, bg, X + pad, ty, W - 2 * pad);
        if (sh.length) n_gui_draw_text_n(f, wgt->theme.text_normal, tx, ty, 0, sh.text, sh.length);
        if (caret) al_draw_filled_rectangle(tx + caret_x, ty, tx + caret_x + cw, ty + lh, wgt->theme.text_active);
        free(sh.run);
        al_set_clipping_rectangle(cx, cy, ccw, cch);
        return;
    }
    // multi-line: laid out a character at a time, drawn in runs per line
    const float view = H - 2 * pad;
    float width = W, content = _textarea_content_height(td, f, width, pad);
    const bool bar = content > view;
    if (bar) width -= s->scrollbar_size, content = _textarea_content_height(td, f, width, pad);
    const float top_max = content - view > 0 ? content - view : 0;
    if (focused && !td->user_scrolled) {
        // the caret's line stays in view unless the user scrolled away from it
        const float top = caret_line_top(td, f, width - 2 * pad, lh);
        if (top < static_cast<float>(td->scroll_y)) td->scroll_y = static_cast<int>(top);
        if (top + lh > static_cast<float>(td->scroll_y) + view) td->scroll_y = static_cast<int>(ceilf(top + lh - view));
    }
    if (td->scroll_y < 0) td->scroll_y = 0;
    if (td->scroll_y > top_max) td->scroll_y = static_cast<int>(top_max);
    _set_clipping_rect_transformed(static_cast<int>(X), static_cast<int>(Y), static_cast<int>(width), static_cast<int>(H));
    const float wrap = width - 2 * pad, ox = X + pad, oy = Y + pad - static_cast<float>(td->scroll_y);
    _draw_textarea_placeholder(td, wgt, f, bg, ox, oy, wrap);
    char run[256];
    size_t rn = 0;
    float pen = 0, line_y = oy, run_x = 0;
    auto flush = [&]() {
        if (rn == 0) return;
        run[rn] = '\0';
        if (line_y + lh >= Y && line_y <= Y + H) n_gui_draw_text(f, wgt->theme.text_normal, ox + run_x, line_y, 0, run);
        rn = 0;
    };
    const size_t sel_a = td->sel_start < td->sel_end ? td->sel_start : td->sel_end;
    const size_t sel_b = td->sel_start < td->sel_end ? td->sel_end : td->sel_start;
    const float space_w = _text_w(f, " ");
    for (size_t off = 0; off <= td->length;) {
        if (caret && off == td->cursor) al_draw_filled_rectangle(ox + pen, line_y, ox + pen + cw, line_y + lh, wgt->theme.text_active);
        if (off == td->length) break;
        N_GUI_TEXT_STEP st = _textarea_step(td->text, td->length, off, f, pen, wrap, 0, ngui_textarea_secret(td));
        const bool selected = off >= sel_a && off < sel_b;
        if (selected && st.newline)  // a selected newline is one space wide, at the end of its line
            al_draw_filled_rectangle(ox + pen, line_y, ox + pen + space_w, line_y + lh, wgt->theme.selection_color);
        if (st.newline || st.wraps) {
            flush();
            line_y += lh;
            pen = 0;
            if (st.newline) {
                off += st.bytes;
                run_x = 0;
                continue;
            }
        }
        if (rn == 0) run_x = pen;
        if (rn + st.bytes > 254) {
            flush();
            run_x = pen;
        }
        if (selected) al_draw_filled_rectangle(ox + pen, line_y, ox + pen + st.width, line_y + lh, wgt->theme.selection_color);
        memcpy(run + rn, td->text + off, st.bytes);
        rn += st.bytes;
        pen += st.width;
        off += st.bytes;
    }
    flush();
    al_set_clipping_rectangle(cx, cy, ccw, cch);
    if (bar) _draw_widget_vscrollbar(&wgt->vscroll_hot, s, &wgt->theme, X, Y, W, H, content + 2 * pad, static_cast<float>(td->scroll_y));
}


/* ---- positions under the pointer ---- */

// The glyph a masked field shows for each character, encoded: a code point
// that cannot be encoded shows as '*', so a bad setting never hides the run.
static size_t mask_glyph(int mask_char, char out[5]) {
    size_t n = mask_char > 0 && mask_char <= 0x10FFFF && (mask_char < 0xD800 || mask_char > 0xDFFF)
                   ? al_utf8_encode(out, static_cast<int32_t>(mask_char))
                   : 0;
    if (n == 0) out[n++] = '*';
    out[n] = '\0';
    return n;
}

// Width of one character of a single-line area as shown: the mask glyph for
// every character of a masked field, else the character itself (a secret
// one measured past the cache).
static float shown_char_w(const N_GUI_TEXTAREA_DATA *td, ALLEGRO_FONT *font, size_t off, size_t bytes, float mask_w) {
    if (td->mask_char) return mask_w;
    return ngui_textarea_secret(td) ? _text_w_nocache(font, td->text + off, bytes) : _text_w_n(font, td->text + off, bytes);
}

size_t _textarea_pos_from_mouse(const N_GUI_TEXTAREA_DATA *td, ALLEGRO_FONT *font, float mx, float my, float x, float y,
                                float w, float h, float pad, float sb) {
    if (!td || !font || !td->text || td->length == 0) return 0;
    const size_t len = td->length;
    size_t best = 0;
    float best_d = 0;
    bool have = false;
    // The nearest boundary so far; false once the distance stops shrinking.
    auto consider = [&](size_t off, float pen, float at) {
        const float d = fabsf(at - pen);
        if (have && !(d < best_d)) return false;
        best = off, best_d = d, have = true;
        return true;
    };
    if (!td->multiline) {
        const float at = fmaxf(0, mx - (x + pad) + td->scroll_x);
        char glyph[5];
        const size_t gl = mask_glyph(td->mask_char, glyph);
        const float mask_w = td->mask_char ? _text_w_n(font, glyph, gl) : 0;
        float pen = 0;
        consider(0, 0, at);
        // whole characters only: the walk steps the secret, not the shown run
        for (size_t off = 0; off < len;) {
            const size_t n = n_gui_utf8_char(td->text + off, len - off);
            pen += shown_char_w(td, font, off, n, mask_w);
            off += n;
            if (!consider(off, pen, at)) break;
        }
        return best;
    }
    float wrap = w - 2 * pad;
    if (_textarea_content_height(td, font, w, pad) > h - 2 * pad) wrap -= sb;
    const float lh = static_cast<float>(al_get_font_line_height(font));
    const int line = ngui_rows(fmaxf(0, my - (y + pad) + static_cast<float>(td->scroll_y)), lh);
    const float at = mx - (x + pad);
    const int secret = ngui_textarea_secret(td);
    int cur = 0;
    float pen = 0;
    if (line == 0) consider(0, 0, at);
    for (size_t off = 0; off < len;) {
        const N_GUI_TEXT_STEP st = _textarea_step(td->text, len, off, font, pen, wrap, 0, secret);
        if (st.newline || st.wraps) {
            if (cur == line) return best;  // right of the line's end: its end, before the newline
            cur++;
            pen = 0;
            if (st.newline) {
                off += st.bytes;
                if (cur == line) consider(off, 0, at);
                continue;
            }
            if (cur == line) consider(off, 0, at);
        }
        pen += st.width;
        off += st.bytes;
        if (cur == line && !consider(off, pen, at)) return best;
    }
    return cur == line ? best : len;
}

// A text area scrolls what does not fit its box into sight: what its clip
// hides is there on purpose.
void _draw_textarea(N_GUI_WIDGET *wgt, ALLEGRO_FONT *font, const N_GUI_STYLE *s, float X, float Y) {
    n_gui_text_elide_begin();
    draw_textarea(wgt, font, s, X, Y);
    n_gui_text_elide_end();
}
