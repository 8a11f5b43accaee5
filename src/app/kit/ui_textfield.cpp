/*
 * Keeps each field's text in its fixed 256-byte buffer: typed code points pass through put(),
 * which takes the caret to a character start, encodes the code point and splices the bytes in at
 * the caret. Removal goes through ui_text_splice_out, which runs quorvane_cleanse over the freed
 * tail and then zeroes it. The caret moves by whole characters by stepping over continuation
 * bytes. Drawing and caret measurement both work from the same drawn form (raw text, or one bullet
 * per character when masked), so the caret lands where the text shows it.
 */
#include "ui_textfield.h"

#include "n_gui_text.h"
#include "quorvane_crypto.h"
#include "ui_draw.h"
#include "ui_palette.h"

#include <allegro5/allegro_primitives.h>

#include <cmath>
#include <cstring>

// A full field of 255 one-byte characters draws as 255 bullets of 3 bytes each, 765 bytes, which
// fits in 768 plus the terminator.
static_assert(UI_TEXTFIELD_SHOWN_MAX >= 3 * UI_TEXTFIELD_MAX, "every character of a full field has its bullet");

/* ---- UTF-8 ---- */

static bool cont(unsigned char b) { return (b & 0xC0) == 0x80; }

size_t ui_utf8_encode(uint32_t cp, char out[4]) {
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    if (cp > 0x10FFFF) return 0;
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        // Three-byte form, for example U+2022 (the bullet) gives E2 80 A2.
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// The lead byte's high bits give the count of continuation bytes; only each continuation byte's
// 0x80 tag is checked, and on any failure only the lead byte is consumed.
int ui_utf8_next(const char *s, size_t len, size_t *pos, uint32_t *cp) {
    if (*pos >= len) return -1;
    const unsigned char c = static_cast<unsigned char>(s[*pos]);
    size_t more;
    uint32_t v;
    if (c < 0x80) {
        *cp = c;
        ++*pos;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        more = 1, v = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        more = 2, v = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        more = 3, v = c & 0x07;
    } else {
        ++*pos;  // a stray continuation byte or 0xF8-0xFF
        return 0;
    }
    // Fewer than more+1 bytes remain; for example an E2 lead with one byte after it at the end of
    // the text is skipped alone.
    if (len - *pos <= more) {
        ++*pos;
        return 0;
    }
    for (size_t k = 1; k <= more; k++) {
        const unsigned char b = static_cast<unsigned char>(s[*pos + k]);
        if (!cont(b)) {
            ++*pos;  // short of continuation bytes: only the lead byte goes
            return 0;
        }
        v = (v << 6) | (b & 0x3F);
    }
    *pos += more + 1;
    *cp = v;
    return 1;
}

// Strict check: the second byte's lo..hi range refuses overlong forms (E0 needs A0 or more, F0
// needs 90 or more), surrogates (ED up to 9F) and values past U+10FFFF (F4 up to 8F); C0, C1 and
// F5-FF are never leads.
size_t ui_utf8_char(const char *s, size_t len, size_t pos) {
    if (pos >= len) return 0;
    const auto at = [&](size_t k) { return static_cast<unsigned char>(s[pos + k]); };
    const unsigned char c = at(0);
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    else return 0;
    // The length test comes first, so a character cut short by len is refused before any byte past
    // len is read.
    if (len - pos < n || at(1) < lo || at(1) > hi) return 0;
    for (size_t k = 2; k < n; k++)
        if (!cont(at(k))) return 0;
    return n;
}

// Steps back over continuation bytes; it stops at 0 even when s[0] is itself a continuation byte.
size_t ui_utf8_back(const char *s, size_t pos) {
    if (pos == 0) return 0;
    size_t p = pos - 1;
    while (p > 0 && cont(static_cast<unsigned char>(s[p]))) p--;
    return p;
}

size_t ui_utf8_fwd(const char *s, size_t len, size_t pos) {
    if (pos >= len) return len;
    size_t p = pos + 1;
    while (p < len && cont(static_cast<unsigned char>(s[p]))) p++;
    return p;
}

// The caret must lie within 0..length and the buffer must hold max+1 bytes. When n bytes would
// pass max, it returns -1 and leaves the text as it was. The tail is moved without its terminator,
// which is written again after the move.
int ui_text_splice_in(char *text, int32_t *length, int32_t *caret, int32_t max, const char *bytes, size_t n) {
    if (*length + static_cast<int32_t>(n) > max) return -1;
    memmove(text + *caret + n, text + *caret, static_cast<size_t>(*length - *caret));
    memcpy(text + *caret, bytes, n);
    *caret += static_cast<int32_t>(n);
    *length += static_cast<int32_t>(n);
    text[*length] = '\0';
    return 1;
}

// For example "aé" is 61 C3 A9 with length 3; a caret of 2 points at A9, a continuation byte, and
// steps back to 1.
int32_t ui_text_caret(const char *text, int32_t length, int32_t caret) {
    if (caret <= 0 || length <= 0) return 0;
    if (caret >= length) return length;
    while (caret > 0 && cont(static_cast<unsigned char>(text[caret]))) caret--;
    return caret;
}

// Needs lo <= hi <= length. The old terminator and everything after it were already zero, so
// zeroing the hi-lo freed bytes keeps the rule that the buffer is zero from the terminator on.
void ui_text_splice_out(char *text, int32_t *length, int32_t lo, int32_t hi) {
    memmove(text + lo, text + hi, static_cast<size_t>(*length - hi));
    *length -= hi - lo;
    // the freed tail may have held part of a password
    quorvane_cleanse(text + *length, static_cast<size_t>(hi - lo));
    memset(text + *length, 0, static_cast<size_t>(hi - lo));
}

/* ---- editing ---- */

void ui_textfield_init(ui_textfield *f, int masked) {
    if (!f) return;
    // The whole record is cleansed first, so a password left from an earlier use of this storage
    // goes with it.
    quorvane_cleanse(f, sizeof *f);
    memset(f, 0, sizeof *f);
    f->masked = masked;
}

void ui_textfield_clear(ui_textfield *f) {
    if (!f) return;
    quorvane_cleanse(f->text, sizeof f->text);
    memset(f->text, 0, sizeof f->text);
    f->length = 0;
    f->caret = 0;
}

const char *ui_textfield_text(const ui_textfield *f) { return f ? f->text : ""; }

// 1 inserted, 0 not a character a field takes, -1 no room for it.
// Every operation first takes a caret the owning screen may have set to the text.
static void fix_caret(ui_textfield *f) { f->caret = ui_text_caret(f->text, f->length, f->caret); }

static int put(ui_textfield *f, uint32_t cp) {
    // Control characters below 32 and DEL give 0; a surrogate or a value past U+10FFFF gives 0
    // from the encoder; a full field gives -1 from the splice.
    if (cp < 32 || cp == 127) return 0;
    fix_caret(f);
    char enc[4];
    const size_t n = ui_utf8_encode(cp, enc);
    if (!n) return 0;
    return ui_text_splice_in(f->text, &f->length, &f->caret, UI_TEXTFIELD_MAX, enc, n);
}

// A full field and a refused character both come out as 0.
int ui_textfield_insert(ui_textfield *f, uint32_t cp) { return f && put(f, cp) > 0 ? 1 : 0; }

int ui_textfield_set_utf8(ui_textfield *f, const char *text) {
    if (!f) return 0;
    ui_textfield_clear(f);
    if (!text) return 1;
    const size_t len = strlen(text);
    size_t pos = 0;
    uint32_t cp;
    int r;
    // Skipped bytes (r == 0) and refused characters are dropped and the copy goes on; only a
    // character with no room stops it, and the text copied so far stays.
    while ((r = ui_utf8_next(text, len, &pos, &cp)) >= 0)
        if (r == 1 && put(f, cp) < 0) return 0;
    return 1;
}

void ui_textfield_backspace(ui_textfield *f) {
    if (!f) return;
    fix_caret(f);
    if (f->caret <= 0) return;
    // The whole character before the caret goes; for "aé" with the caret at 3, from is 1 and both
    // bytes of é are removed.
    const int32_t from = static_cast<int32_t>(ui_utf8_back(f->text, static_cast<size_t>(f->caret)));
    ui_text_splice_out(f->text, &f->length, from, f->caret);
    f->caret = from;
}

void ui_textfield_caret_left(ui_textfield *f) {
    if (!f) return;
    fix_caret(f);
    f->caret = static_cast<int32_t>(ui_utf8_back(f->text, static_cast<size_t>(f->caret)));
}

void ui_textfield_caret_right(ui_textfield *f) {
    if (!f) return;
    fix_caret(f);
    f->caret = static_cast<int32_t>(
            ui_utf8_fwd(f->text, static_cast<size_t>(f->length), static_cast<size_t>(f->caret)));
}

// 0 and length are always character starts, so home and end need no fix_caret.
void ui_textfield_home(ui_textfield *f) {
    if (f) f->caret = 0;
}

void ui_textfield_end(ui_textfield *f) {
    if (f) f->caret = f->length;
}

/* ---- drawing ---- */

// The drawn form of the first `bytes` of a masked text: one bullet per
// character, cut to whole bullets within UI_TEXTFIELD_SHOWN_MAX.
static size_t bullets(const ui_textfield *f, int32_t bytes, char *out) {
    char b[4];
    const size_t bn = ui_utf8_encode(UI_BULLET, b);
    size_t n = 0;
    for (int32_t i = 0; i < bytes && i < f->length; i++) {
        if (cont(static_cast<unsigned char>(f->text[i]))) continue;
        if (n + bn > UI_TEXTFIELD_SHOWN_MAX) break;
        memcpy(out + n, b, bn);
        n += bn;
    }
    out[n] = '\0';
    return n;
}

float ui_textfield_shown_width(const ui_textfield *f, ALLEGRO_FONT *font, int32_t bytes) {
    if (!f || !font || bytes <= 0) return 0;
    // Takes bytes to at most length and back to a character start; a count past the text therefore
    // measures the whole text.
    bytes = ui_text_caret(f->text, f->length, bytes);  // never measure half a character
    if (!f->masked) return _text_w_n(font, f->text, static_cast<size_t>(bytes));
    char shown[UI_TEXTFIELD_SHOWN_MAX + 1];
    const size_t n = bullets(f, bytes, shown);
    return _text_w_nocache(font, shown, n);
}

void ui_textfield_draw(const ui_textfield *f, ALLEGRO_FONT *font, const char *placeholder, float x, float y, float w,
                       float h, double time) {
    if (!f || !font || !ui_box_ok(x, y, w, h)) return;
    ui_input_box(x, y, w, h, f->focused);
    const float tx = x + 10;
    // Centres one line of the font vertically in the box.
    const float ty = y + (h - ui_line_h(font)) * 0.5f;
    n_gui_text_box_begin(x, x + w);
    // The placeholder shows only while the field is empty and unfocused; a focused empty field
    // shows the caret instead.
    if (f->length == 0 && !f->focused && placeholder) {
        n_gui_draw_text(font, ui_al_col(UI_COL_MUTED), tx, ty, 0, placeholder);
    } else if (f->masked) {
        char shown[UI_TEXTFIELD_SHOWN_MAX + 1];
        bullets(f, f->length, shown);
        n_gui_draw_text(font, ui_al_col(UI_COL_TEXT), tx, ty, 0, shown);
    } else {
        n_gui_draw_text(font, ui_al_col(UI_COL_TEXT), tx, ty, 0, f->text);  // 255 bytes at most: within the drawn form's bound
    }
    n_gui_text_box_end();
    if (f->length == 0 && !f->focused && placeholder) return;
    if (f->focused && ui_caret_on(time)) {
        // Flooring and adding 0.5 puts the 1-pixel line in the middle of one pixel column, so it
        // does not blur across two.
        const float cx = std::floor(tx + ui_textfield_shown_width(f, font, f->caret)) + 0.5f;  // one pixel column
        al_draw_line(cx, y + 8, cx, y + h - 8, ui_al_col(UI_COL_CARET), 1);
    }
}
