// The immediate-mode drawing kit every screen shares: hit tests, panels,
// labels with and without an ellipsis, buttons that report a click, word
// wrap with inline custom emoji, pills, a clipped scrolling list, header
// geometry, ten vector icons and bitmaps with rounded corners. Everything is
// drawn to the current target inside a frame and nothing is kept between
// frames but the caller's records and the band of the last list begun.
// Colours are three bytes (red, green, blue) read from ui_col(); results are
// clicks (1/0), heights and scroll limits in pixels. UI thread only.
#pragma once

#include "client_emojicache.h"
#include "n_gui.h"

#include <cstddef>
#include <cstdint>

constexpr size_t UI_LABEL_FIT_MAX = 512;   // bytes a fitted label or line is copied into
constexpr size_t UI_DRAW_RUN_MAX = 1024;   // bytes of one text run handed to Allegro at a time
constexpr float UI_LINE_NO_WRAP = 100000;  // wrap width of a line that must not wrap
constexpr int UI_ICON_COUNT = 10;          // 0 microphone .. 9 camera; others draw 3 (send)

// Boxes the kit hands to the graphics library: every value finite and within
// this many pixels of the origin, sizes not negative. Allegro's software
// rasteriser stalls on a not-a-number or far-off corner, reads past a
// bitmap for a far-off texture coordinate and asserts on a negative radius,
// so a box that fails draws nothing.
constexpr float UI_COORD_MAX = 65536;
int  ui_box_ok(float x, float y, float w, float h);  // 1 when such a box may be drawn
int  ui_px(float v);                                 // whole pixels for a clipping rectangle; not a number: 0
void ui_clip(float x, float y, float w, float h);     // the clip narrowed to this box, in whole pixels
// Text in batches. On a software GL (a machine without a graphics card, or
// Xvfb) every draw call costs more than the glyphs of a line, and a draw
// lasts only while one font's glyph page is in use: a markdown line of
// plain, bold and code words alone takes several. Between begin and end
// (they nest) the kit's text is queued and drawn font by font, glyphs held
// into one draw per font, at the end or at a barrier. Text queued is drawn
// after shapes given later, under the clip in force at the flush: a line or
// shape that must go over text given before it, and every clip change, call
// ui_text_barrier() first (ui_clip and the list do). Only for text that
// overlaps no other text of the batch. The batch is the current kit
// context's (ui_kit.h); without one, text is drawn at once. UI thread only.
void ui_text_batch_begin(void);
void ui_text_batch_end(void);
void ui_text_barrier(void);
// 1 when text drawn at X, Y with FLAGS lies wholly outside the target's clip:
// a line height of room above, below and (left-aligned text) right of it.
int  ui_text_hidden(ALLEGRO_FONT *font, float x, float y, int flags);
// n_gui_draw_text_n, queued while a batch is open; queued text that the clip
// (as it stands, under a transform that only moves) hides whole is dropped.
void ui_text_n(ALLEGRO_FONT *font, ALLEGRO_COLOR colour, float x, float y, int flags, const char *text, size_t len);
// The caret's blink: on while the integer part of time x 2 is even; a clock
// that is no finite number shows it steadily.
int  ui_caret_on(double time);
float ui_line_h(ALLEGRO_FONT *font);  // a font's line height in pixels; 16 without a font

// The pointer of one frame, written by the main loop and read by the kit.
struct ui_mouse {
    int32_t x, y;
    int32_t held;           // primary button down
    int32_t clicked;        // a primary click completed in the last event batch
    int32_t right_clicked;  // the secondary button was released
    int32_t cursor;         // cleared before each frame; 1 link cursor, 2 edit cursor
};

// One clipped scrolling list, owned by its screen.
struct ui_list {
    float top, bottom;  // band on screen: first and one past the last visible row
    float scroll;       // never negative
    float content;      // heights of the rows placed so far this frame
    int32_t saved_clip[4];
};

// How the kit draws one custom emoji: the emoji module hands its renderer
// and its entry drawer in one record. Absent, or with no drawer, an emoji
// still takes its place and nothing is drawn there.
struct ui_emoji;
struct ui_emoji_renderer {
    ui_emoji *emoji;
    void (*draw_entry)(ui_emoji *emoji, const quorvane_emoji_entry *entry, float x, float y, float size);
};

/* ---- surfaces, labels and buttons ---- */
int   ui_hit(int px, int py, float x, float y, float w, float h);  // edges included
void  ui_panel(float x, float y, float w, float h);
void  ui_input_box(float x, float y, float w, float h, int focused);  // an editor's box; focused: the wider accent border
void  ui_label(ALLEGRO_FONT *font, uint8_t r, uint8_t g, uint8_t b, int align, const char *text, float x,
               float y);                                         // align 1 centre, 2 right, else left
void  ui_label_fit(ALLEGRO_FONT *font, uint8_t r, uint8_t g, uint8_t b, const char *text, float x, float y,
                   float max_w);                                 // cut with "…" to the width: a test build counts the cut
void  ui_label_elide(ALLEGRO_FONT *font, uint8_t r, uint8_t g, uint8_t b, const char *text, float x, float y,
                     float max_w);                               // the same, for a text meant to end in "…" (a name in a row)
constexpr int UI_BUTTON_DANGER = 2;  // ui_button's style past 0 secondary and 1 primary: an act that destroys
int   ui_button(ALLEGRO_FONT *font, const char *label, ui_mouse *mouse, int primary, float x, float y, float w,
                float h);                                        // 1 when hovered and clicked
// The same button, its label cut with "…" to the button when it is wider (a
// row of buttons shrunk together in a narrow window, whose labels ran into
// each other); marked by the whole label for a test or a tool.
int   ui_button_fit(ALLEGRO_FONT *font, const char *label, ui_mouse *mouse, int primary, float x, float y, float w,
                    float h);
void  ui_pill(ALLEGRO_FONT *font, uint8_t r, uint8_t g, uint8_t b, int filled, const char *text, float cx, float y);

/* ---- wrapped text and emoji ----
   A known ":code:" of the cache is one item a line height wide; without a
   cache the text is plain. Heights are lines x line height, one line at least. */
float ui_wrapped_height(ALLEGRO_FONT *font, const char *text, float width);
float ui_wrapped_draw(ALLEGRO_FONT *font, uint8_t r, uint8_t g, uint8_t b, const char *text, float x, float y,
                      float width);
float ui_wrapped_emoji_height(ALLEGRO_FONT *font, const char *text, const quorvane_emoji_cache *cache, float width);
void  ui_wrapped_emoji_draw(ALLEGRO_FONT *font, uint8_t r, uint8_t g, uint8_t b, const char *text,
                            const quorvane_emoji_cache *cache, float x, float y, float width,
                            const ui_emoji_renderer *renderer);
void  ui_fit_ellipsis_emoji(ALLEGRO_FONT *font, char *text, size_t cap, const quorvane_emoji_cache *cache,
                            float max_w);                        // cuts in place to one line ending in "…"
// One line cut with "…" to MAX_W, a known ":code:" drawn as its emoji (a
// newline ends the line); the width drawn. The elide twin is for a text
// meant to end in "…" (a name in a row), as ui_label_elide.
float ui_emoji_line_draw(ALLEGRO_FONT *font, uint8_t r, uint8_t g, uint8_t b, const char *text,
                         const quorvane_emoji_cache *cache, float x, float y, float max_w,
                         const ui_emoji_renderer *renderer);
float ui_emoji_line_elide(ALLEGRO_FONT *font, uint8_t r, uint8_t g, uint8_t b, const char *text,
                          const quorvane_emoji_cache *cache, float x, float y, float max_w,
                          const ui_emoji_renderer *renderer);

/* ---- scrolling list ----
   Begin clips to the band; every row is placed, visible or not, so that the
   content height is whole; end restores the clip. An absent list does nothing. */
void  ui_list_begin(ui_list *list, float top, float bottom, float scroll);
int   ui_list_row(ui_list *list, float *y, float height);   // 1 when the row shows in the band
float ui_list_end(ui_list *list);                           // largest scroll offset
float ui_list_max_scroll(const ui_list *list);
void  ui_list_last_band(float *top, float *bottom);         // the band of the list begun last in the current context: the main loop scrolls it with the wheel

/* ---- header geometry ---- */
float ui_hdr_y(float y, float line_h, float bar_h, float scale, float gap);  // where content starts
float ui_hdr_title(ALLEGRO_FONT *font, const char *title, float *title_x, float *title_y, float *title_w, float x,
                   float width, float y, float line_h, float bar_h, float left_reserve, float right_reserve,
                   float scale, float gap);                 // the title in the bar, or on a row below it

/* ---- icons and bitmaps ---- */
// Filled rounded rectangles of equal radii in x and y (a waveform's bars),
// given to the GL in one draw: the very triangles al_draw_filled_rounded_rectangle
// makes for each, in the same order, so the pixels are the same; on a
// software GL each of those calls was a flush of its own. Under a transform
// that does more than move each is drawn by that call itself, in its place
// in the order; a radius of 0 or less is a plain rectangle.
struct ui_round_rect {
    float x1, y1, x2, y2, r;
    ALLEGRO_COLOR colour;
};
void  ui_fill_round_rects(const ui_round_rect *rects, size_t n);
void  ui_icon(int icon, uint8_t r, uint8_t g, uint8_t b, float x, float y, float w, float h);
void  ui_draw_bitmap_rounded(ALLEGRO_BITMAP *bitmap, float sx, float sy, float sw, float sh, float dx, float dy,
                             float dw, float dh, float radius);
// A picture as a round avatar of SIDE at (x, y): its middle square, scaled, so a wide one is cut, not squeezed.
void  ui_draw_avatar(ALLEGRO_BITMAP *bitmap, float x, float y, float side);
