// The message composer: the multi-line box where a message is written. It
// holds up to 4096 bytes of UTF-8, wraps them at spaces for display, and
// keeps a caret and a selection made with Shift and the keys or with the
// mouse. It remembers where it was last drawn, so that presses and Up and
// Down map to text positions between frames. Offsets are byte offsets;
// results are 1/0 unless stated. The record is the caller's (one inside the
// application); ui_composer_text() points into it. UI thread only.
#pragma once

#include "n_gui.h"

#include <cstddef>
#include <cstdint>

constexpr int32_t UI_COMPOSER_MAX = 4096;       // bytes of text
constexpr int32_t UI_COMPOSER_MAX_LINES = 512;  // wrapped lines formed; the last takes the rest unbroken
constexpr size_t UI_COMPOSER_LINE_DRAWN = 1023; // bytes of a line drawn

struct ui_composer {
    char text[UI_COMPOSER_MAX + 1 + 3];  // terminated; 3 spare bytes
    int32_t length;
    int32_t caret;
    int32_t focused;      // the main loop's: focus border and caret
    int32_t selecting;    // a selection is active: it runs between anchor and caret
    int32_t anchor;       // read clamped to 0..length
    ALLEGRO_FONT *font;   // layout of the last draw
    float box_x, box_y;   // top-left of the text area
    float wrap_w;         // width lines were wrapped to
    int32_t first_line;   // first visible wrapped line
};

struct ui_composer_line {
    int32_t start, end;  // bytes; a line never holds the newline that ended it
};

// Moves of ui_composer_move.
enum : int { UI_MOVE_LEFT = 0, UI_MOVE_RIGHT, UI_MOVE_UP, UI_MOVE_DOWN, UI_MOVE_HOME, UI_MOVE_END, UI_MOVE_WORD_LEFT, UI_MOVE_WORD_RIGHT };

/* ---- content ---- */
void        ui_composer_init(ui_composer *c);                        // zeroes the whole record
void        ui_composer_clear(ui_composer *c);                       // empty text (wiped), no caret or selection
// Replaces the text; none or empty empties. Byte runs that are no
// well-formed character are left out and a longer text is cut after the
// last whole character within 4096 bytes: 1 when the text was taken as it is.
int         ui_composer_set_text(ui_composer *c, const char *text);
const char *ui_composer_text(const ui_composer *c);
int         ui_composer_empty(const ui_composer *c);

/* ---- editing ---- */
int ui_composer_insert(ui_composer *c, uint32_t cp);              // 1 inserted, 0 no character taken (line feed is the one control taken), -1 no room
void ui_composer_backspace(ui_composer *c);
void ui_composer_delete(ui_composer *c);
int  ui_composer_delete_selection(ui_composer *c);               // 1 when something was deleted
void ui_composer_select_all(ui_composer *c);
int  ui_composer_selection(const ui_composer *c, char *buffer, int capacity);  // bytes copied; 0 when none or when it would not fit whole
// Completion replaces the `typed` bytes after the sign at `at`; refused (0)
// when the fragment splits a character, the name is not well-formed UTF-8
// or the result would pass 4096 bytes.
int  ui_composer_complete_mention(ui_composer *c, int at, int typed, const char *name);    // "@name "
int  ui_composer_complete_shortcode(ui_composer *c, int at, int typed, const char *name);  // ":name:"

/* ---- clipboard ----
   Cut and copy take the selection, or the whole text when nothing is
   selected, and hand it to `write`, which answers 1 only when the whole
   text is on the clipboard; cut removes the text only then. Paste takes
   what fits and stops at the first character that no longer does: TAKEN,
   when given, is how many bytes of the text it went through (whole
   characters), so that the caller can say what was left out. */
using ui_clip_write_fn = int (*)(void *user, const char *text);
int ui_composer_copy(const ui_composer *c, ui_clip_write_fn write, void *user);  // 1 when copied
int ui_composer_cut(ui_composer *c, ui_clip_write_fn write, void *user);         // 1 when copied and removed
int ui_composer_paste(ui_composer *c, const char *text, size_t *taken = nullptr); // 1 when every character went in
int ui_clip_write_display(void *display, const char *text);  // CLIPBOARD through the toolkit's service, for an ALLEGRO_DISPLAY
// The CLIPBOARD (SELECTION 0) or PRIMARY (1) text of an ALLEGRO_DISPLAY,
// read through the toolkit's clipboard service: a long text comes from its
// owner in pieces (INCR), which the graphics library's own reader does not
// take, and a paste of it did nothing. Null when none; give it to
// ui_clip_free, which wipes it.
char *ui_clip_read_display(void *display, int selection);
void  ui_clip_free(char *clip);

/* ---- caret and mouse ---- */
void ui_composer_move(ui_composer *c, int kind, int extend);  // UI_MOVE_*; extend: Shift held
void ui_composer_left(ui_composer *c);                        // one character, selection untouched
void ui_composer_right(ui_composer *c);
int  ui_composer_hit(const ui_composer *c, float x, float y); // byte offset under a point of the last draw
void ui_composer_press(ui_composer *c, int extend, float x, float y);
void ui_composer_drag(ui_composer *c, float x, float y);
void ui_composer_release(ui_composer *c);

/* ---- layout ----
   Every call wraps the whole text again, measuring each character alone. */
int   ui_composer_wrap(ALLEGRO_FONT *font, const char *text, int32_t length, ui_composer_line *lines, int32_t caret,
                       float wrap_w, int32_t *caret_line, float *caret_x);  // line count, at most UI_COMPOSER_MAX_LINES
float ui_composer_measure(const ui_composer *c, ALLEGRO_FONT *font, float width, float min_h, float max_h);  // box height
float ui_composer_draw(ui_composer *c, ALLEGRO_FONT *font, const char *placeholder, float x, float y, float width,
                       float min_h, float max_h, double time);  // box height
