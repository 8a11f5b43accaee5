// Text measurement, wrapping and shortening for the toolkit: every width the
// toolkit needs goes through one direct-mapped cache of short strings, label
// texts break into words and lines, and texts too wide for their box are cut
// with "..." on character boundaries. Also the horizontal metrics of list
// boxes and grids, and the growth of item arrays. Results: widths in pixels,
// counts, 1/0 for success; word and line tables are the caller's and are
// released with their free functions. UI thread only: the cache is a plain
// global without a lock.
#pragma once

#include "n_gui.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

/* ---- UTF-8 steps ----
   Offsets are byte offsets; a character is stepped by its lead byte
   (110xxxxx two bytes, 1110xxxx three, 11110xxx four, else one). */
size_t n_gui_utf8_step(unsigned char lead);                          // 1..4
size_t n_gui_utf8_cut(const char *text, size_t len, size_t max);     // longest whole-character prefix of at most max bytes
size_t n_gui_copy_text(char *dst, size_t dst_size, const char *src, int strip_cr);  // bytes kept; cut on a character boundary

/* ---- well-formed text for the font library ----
   Allegro's glyph lookup never returns for some malformed UTF-8 (F4 90..F4 BF:
   code points past U+10FFFF), and at the other malformed forms it stops
   measuring and drawing, hiding the rest of the text; a peer's message must
   do neither. So no text reaches Allegro's measure or draw calls unchecked:
   a malformed piece (the longest start of a character that could still have
   been well formed, else one byte) stands as one U+FFFD in widths and on
   screen alike. Valid text, checked first, is handed over in place; only
   malformed text is copied. Toolkit code steps through text by
   n_gui_utf8_char, so that its measured pieces are the drawn ones.
   Zero-width and bidirectional format characters (n_gui_invisible_cp) stay
   in the text but are not handed over either: a font without their glyph
   draws each as a box, and they take no width. */
size_t n_gui_utf8_char(const char *text, size_t len);          // bytes of the character or malformed piece at text: 1..4, 0 at the end
size_t n_gui_utf8_valid_prefix(const char *text, size_t len);  // bytes of whole well-formed characters before the first fault (len: none)
// U+061C, U+180E, U+200B-U+200F, U+202A-U+202E, U+2060-U+2064, U+2066-U+206F, U+FEFF.
bool   n_gui_invisible_cp(uint32_t cp);
// The boundary before OFF (0 at the start), and the start of the piece that
// holds OFF (OFF itself on a boundary, LEN past the end): caret offsets step
// and snap by these. Pieces join or split when bytes next to them change, so
// an offset kept across an edit is snapped again after it.
size_t n_gui_utf8_prev(const char *text, size_t len, size_t off);
size_t n_gui_utf8_floor(const char *text, size_t len, size_t off);
// Word moves (Ctrl+Left, Ctrl+Right): a word is a run of letters, digits,
// '_' and every byte of a non-ASCII character; the rest of ASCII separates.
// Left goes to the start of the word before OFF, right past the end of the
// word at or after OFF and the separators behind it. Both land on boundaries.
size_t n_gui_word_left(const char *text, size_t len, size_t off);
size_t n_gui_word_right(const char *text, size_t len, size_t off);

struct N_GUI_SAFE_TEXT {
    ALLEGRO_USTR_INFO info;
    char *heap;   // the copy when it does not fit local
    size_t used;  // bytes of the copy; 0 when the text was handed over in place
    char local[256];
};
// The text as Allegro may take it, valid for the life of ST and of TEXT;
// release with n_gui_safe_done, which wipes a copy.
const ALLEGRO_USTR *n_gui_safe_ustr(N_GUI_SAFE_TEXT *st, const char *text, size_t len);
void n_gui_safe_done(N_GUI_SAFE_TEXT *st);
// Draws the text (wiping any copy made) with its left edge and top on whole
// pixels of the target, as glyph quads off the grid come out cut.
void n_gui_draw_text_n(ALLEGRO_FONT *font, ALLEGRO_COLOR colour, float x, float y, int flags, const char *text,
                       size_t len);
void n_gui_draw_text(ALLEGRO_FONT *font, ALLEGRO_COLOR colour, float x, float y, int flags, const char *text);

/* ---- text that does not fit its box (test builds) ----
   Built with N_GUI_TEXT_CHECK, every text drawn is held to its box: a draw
   whose pen runs past the clip in force on either side while its line
   shows is a clip, and a shortening to fit ("...", "…") is a cut unless an
   elision is declared around it (a long name in a list row is meant to end
   in an ellipsis; a message is not). A part that shows a text only in part
   on purpose (a field scrolled sideways) declares that as an elision too.
   Each fault counts, and with a log set is written there as one line:
   "clip" or "cut", the box and the text. Built without it, the declarations
   are empty and nothing is measured. UI thread only. */
constexpr int N_GUI_TEXT_BOXES = 8;
#ifdef N_GUI_TEXT_CHECK
void     n_gui_text_elide_begin();  // nest
void     n_gui_text_elide_end();
// A box narrower than the clip, from x0 to x1 in drawing coordinates (a
// bubble, a dialog's inner width), for the texts drawn until its end; nest
// up to N_GUI_TEXT_BOXES deep, the innermost holding.
void     n_gui_text_box_begin(float x0, float x1);
void     n_gui_text_box_end();
// The check a draw makes, for a caller that queues its text and draws it
// later (under the same clip), with its queued draws then inside an elision.
void     n_gui_text_check(ALLEGRO_FONT *font, float x, float y, int flags, const char *text, size_t len);
void     n_gui_text_check_cut(ALLEGRO_FONT *font, const char *text, size_t len, float room);  // TEXT was shortened to fit ROOM
uint64_t n_gui_text_check_faults();
void     n_gui_text_check_log(FILE *log);  // null: count only; the file stays the caller's
#else
inline void n_gui_text_elide_begin() {}
inline void n_gui_text_elide_end() {}
inline void n_gui_text_check_cut(ALLEGRO_FONT *, const char *, size_t, float) {}
inline void n_gui_text_box_begin(float, float) {}
inline void n_gui_text_box_end() {}
inline void n_gui_text_check(ALLEGRO_FONT *, float, float, int, const char *, size_t) {}
#endif

/* ---- measure cache ----
   Texts shorter than N_GUI_MEAS_TEXT_MAX bytes are measured once per font
   and kept; longer ones are measured every time so that slots stay small.
   A key (FNV-1a of the bytes mixed with the font's line height) picks a set
   of two adjacent slots: _ngui_meas_set(key) and the one after. */
constexpr size_t N_GUI_MEAS_SLOTS = 1024;
constexpr size_t N_GUI_MEAS_TEXT_MAX = 32;
constexpr uint32_t N_GUI_FNV_BASIS = 0x811C9DC5u;
constexpr uint32_t N_GUI_FNV_PRIME = 0x01000193u;
constexpr uint32_t N_GUI_MEAS_LH_MIX = 0x9E3779B1u;

struct N_GUI_MEAS_SLOT {
    ALLEGRO_FONT *font;  // none: empty slot
    int32_t line_height;
    uint32_t hash;       // the key
    uint16_t len;
    char text[N_GUI_MEAS_TEXT_MAX];  // not terminated
    float width;
    int32_t bbx, bby, bbw, bbh;
    uint8_t width_valid;
    uint8_t dims_valid;
    uint8_t recent;  // the newer of the two slots of its set
};

extern N_GUI_MEAS_SLOT _ngui_meas_cache[N_GUI_MEAS_SLOTS];
extern uint64_t _ngui_meas_hits, _ngui_meas_misses;  // lookups since the last clear, for benchmarks
// Clears so far. A clear is where a measured font may have been freed and
// another made at its address: a width kept outside the cache with its
// font's pointer holds only while this count is what it was.
extern uint32_t _ngui_meas_clears;
/* ---- measurement count ---- */
// Widths asked of the font itself (cached texts on a miss, long ones every
// time) since the last clear: how tests see that a text's layout measures a
// bounded number of candidates.
extern uint64_t _ngui_meas_direct;
// Bytes of text those widths covered: how tests see that a frame showing
// megabytes of text measures only what fits.
extern uint64_t _ngui_meas_direct_bytes;

uint32_t _ngui_meas_fnv1a(const char *text, size_t len);
uint32_t _ngui_meas_key(uint32_t text_hash, int32_t line_height);
size_t   _ngui_meas_set(uint32_t key);  // first slot of the key's set (even)
N_GUI_MEAS_SLOT *_ngui_meas_slot(ALLEGRO_FONT *font, const char *text, size_t len);  // a miss takes the older slot over
void  n_gui_text_cache_clear();  // wipes every slot; call when a font that may have been measured is freed
float _text_w(ALLEGRO_FONT *font, const char *text);
float _text_w_n(ALLEGRO_FONT *font, const char *text, size_t len);     // the first len bytes
float _text_w_nocache(ALLEGRO_FONT *font, const char *text, size_t len);  // secrets are never kept in the cache
void  _text_dims(ALLEGRO_FONT *font, const char *text, int *bbx, int *bby, int *bbw, int *bbh);
void  _text_dims_direct(ALLEGRO_FONT *font, const char *text, size_t len, int *bbx, int *bby, int *bbw,
                        int *bbh);  // uncached

/* ---- words and lines ----
   Tables are sized by the text, so no word of a label is ever dropped. */
struct N_GUI_WORDS {
    size_t count;
    size_t *offset;  // count entries
    size_t *length;
    float *width;
    int *newlines;   // count + 1 entries: newlines in the white space before word i (i == count: after the last)
};

struct N_GUI_LINES {
    size_t count;
    size_t *start;  // count + 1 entries: first word of each line, then the word count
    int *para_end;  // count entries
};

[[nodiscard]] int _split_words(const char *text, ALLEGRO_FONT *font, N_GUI_WORDS *out);  // 0 when memory failed
void  _words_free(N_GUI_WORDS *words);
[[nodiscard]] int _wrap_words(const N_GUI_WORDS *words, float space_w, float max_w, N_GUI_LINES *out);
void  _lines_free(N_GUI_LINES *lines);
float _label_content_height(const char *text, ALLEGRO_FONT *font, float width);

/* ---- shortening ---- */
int   n_gui_text_shorten(ALLEGRO_FONT *font, const char *text, int mode, char *out, size_t out_size,
                         float max_width);  // 0 fits, 1 shortened, -1 bad arguments (out emptied when it has room)
int   _shorten_start(ALLEGRO_FONT *font, const char *text, char *out, size_t out_size, float max_width);

/* ---- text-area layout ---- */
struct N_GUI_TEXT_STEP {
    size_t bytes;
    float width;
    int newline;
    int wraps;
};
N_GUI_TEXT_STEP _textarea_step(const char *text, size_t length, size_t offset, ALLEGRO_FONT *font, float pen_x,
                               float wrap_w, float line_start_x, int secret);
float _textarea_content_height(const N_GUI_TEXTAREA_DATA *td, ALLEGRO_FONT *font, float width, float padding);

/* ---- list and grid metrics, item arrays ---- */
void  _listbox_hmetrics(const N_GUI_WIDGET *wgt, const N_GUI_LISTBOX_DATA *ld, ALLEGRO_FONT *font,
                        const N_GUI_STYLE *style, float *content_w, float *view_w, int *needs_hbar,
                        int *visible_rows);
void  _datagrid_hmetrics(const N_GUI_WIDGET *wgt, const N_GUI_DATAGRID_DATA *gd, ALLEGRO_FONT *font,
                         const N_GUI_STYLE *style, float *content_w, float *view_w, int *needs_hbar);
// Rows drawn below the grid's header and above its horizontal bar when it
// has one (at least 1): what drawing, keys and the pointer scroll by.
[[nodiscard]] int _datagrid_rows_shown(const N_GUI_WIDGET *wgt, const N_GUI_DATAGRID_DATA *gd, ALLEGRO_FONT *font,
                                       const N_GUI_STYLE *style);
[[nodiscard]] int _items_grow(N_GUI_LISTITEM **items, int used, int *capacity);  // 1 when one more fits
[[nodiscard]] int _datagrid_ensure_sel(N_GUI_DATAGRID_DATA *gd);                // 1 when the flags exist
const char *_markdownview_plain(N_GUI_MARKDOWNVIEW_DATA *md);                    // cached plain text, none on failure
