// Single-line text fields: a small editable UTF-8 string with a caret, one
// per value a form edits or remembers (server, username, password, names,
// searches). The field owns its buffer; ui_textfield_text() points into it
// and holds until the next change. Editing moves by whole characters, keeps
// control characters out and never lets the text pass 255 bytes. A masked
// field (passwords) is drawn as bullets and its buffer is wiped whenever text
// leaves it. Also the UTF-8 steps the composer shares. UI thread only.
#pragma once

#include "n_gui.h"

#include <cstddef>
#include <cstdint>

constexpr int32_t UI_TEXTFIELD_SIZE = 256;                        // buffer with its terminator
constexpr int32_t UI_TEXTFIELD_MAX = UI_TEXTFIELD_SIZE - 1;       // bytes of text
constexpr size_t UI_TEXTFIELD_SHOWN_MAX = 768;                    // bytes of the drawn form (bullets are 3 bytes each)
constexpr uint32_t UI_BULLET = 0x2022;

struct ui_textfield {
    char text[UI_TEXTFIELD_SIZE];  // always terminated; bytes after the terminator are zero
    int32_t length;
    int32_t caret;                 // byte offset at the start of a character
    int32_t focused;               // set by the owning screen
    int32_t masked;                // set at creation: bullets on screen, wiped when emptied
};

/* ---- UTF-8 shared with the composer ----
   The encoder refuses what is no character (surrogates, past U+10FFFF), so
   an editor built on it only ever holds well-formed text of its own making.
   The decoder reads outside text leniently: a stray or short-handed byte is
   skipped alone and decoding resumes at the next byte. */
size_t ui_utf8_encode(uint32_t cp, char out[4]);   // bytes written; 0 for a surrogate or a value past U+10FFFF
int    ui_utf8_next(const char *s, size_t len, size_t *pos, uint32_t *cp);  // 1 a code point, 0 a byte skipped, -1 at the end
size_t ui_utf8_char(const char *s, size_t len, size_t pos);  // bytes of the well-formed character at pos (RFC 3629); 0 when none
size_t ui_utf8_back(const char *s, size_t pos);    // start of the character before pos (0 stays 0)
size_t ui_utf8_fwd(const char *s, size_t len, size_t pos);  // start of the character after pos (len stays len)
// Both editors' buffers: text of *length bytes, terminated, zero behind.
int  ui_text_splice_in(char *text, int32_t *length, int32_t *caret, int32_t max, const char *bytes, size_t n);  // 1, or -1 past max
// A caret set from outside, taken to the text: within 0..length and back to
// the start of the character it points into.
int32_t ui_text_caret(const char *text, int32_t length, int32_t caret);
void ui_text_splice_out(char *text, int32_t *length, int32_t lo, int32_t hi);  // removes [lo, hi), wipes the freed tail

/* ---- fields ---- */
void        ui_textfield_init(ui_textfield *f, int masked);    // zeroes everything, sets the mask
void        ui_textfield_clear(ui_textfield *f);               // empty text, caret 0; the whole buffer wiped
const char *ui_textfield_text(const ui_textfield *f);
int         ui_textfield_insert(ui_textfield *f, uint32_t cp); // 1 inserted; 0 a control character, no character or no room
// Replaces the content with `text` (none: empty). Control characters and
// undecodable bytes are dropped; the copy stops at the first character that
// does not fit, so a password is never changed in its middle. 1 when every
// character fitted, 0 when the text was cut there: a caller that needs the
// whole text (a password, a key) refuses it then.
[[nodiscard]] int ui_textfield_set_utf8(ui_textfield *f, const char *text);
void ui_textfield_backspace(ui_textfield *f);
void ui_textfield_caret_left(ui_textfield *f);
void ui_textfield_caret_right(ui_textfield *f);
void ui_textfield_home(ui_textfield *f);
void ui_textfield_end(ui_textfield *f);

// Width of the field's drawn form up to `bytes` of its text (bullets when
// masked, never measured through the measure cache, which keeps its texts).
float ui_textfield_shown_width(const ui_textfield *f, ALLEGRO_FONT *font, int32_t bytes);
// Draws the box, the text (or the placeholder) and, when focused, the caret,
// which is on while the integer part of time x 2 is even. The text is neither
// clipped nor scrolled.
void ui_textfield_draw(const ui_textfield *f, ALLEGRO_FONT *font, const char *placeholder, float x, float y, float w,
                       float h, double time);
