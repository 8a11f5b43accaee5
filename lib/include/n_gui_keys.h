// Keyboard input of the toolkit: the modifier state the context keeps, key
// bindings of buttons, Tab traversal of focus, the keys of every focusable
// kind, the editing of text areas and hex views, and their traffic with the
// CLIPBOARD and PRIMARY selections. Results: 1 when a key was consumed, else
// 0; a none context or widget consumes nothing. Texts handed out as new are
// the caller's (free()). A masked text area (one that has ever had a mask)
// never hands its text to either selection. UI thread only.
#pragma once

#include "n_gui.h"

/* ---- modifiers and routing ---- */
int   n_gui_get_key_modifiers(N_GUI_CTX *ctx);  // Allegro bits: 0x1 Shift, 0x2 Ctrl, 0x4 Alt, 0x40 AltGr
int   ngui_key_event(N_GUI_CTX *ctx, const ALLEGRO_EVENT *event);  // key down, character and up; 1 consumed

/* ---- text areas and hex views ----
   What the routing hands a focused text area or hex view; exposed for the
   pointer code (middle-button paste) and for tests. */
int   _textarea_handle_key(N_GUI_WIDGET *wgt, const ALLEGRO_EVENT *event, ALLEGRO_FONT *font, N_GUI_CTX *ctx,
                           float padding, float scrollbar_size);
void  _textarea_delete_selection(N_GUI_WIDGET *wgt);
void  _textarea_paste_clip(N_GUI_WIDGET *wgt, N_GUI_TEXTAREA_DATA *td, const char *text);  // filtered; refused whole when full
size_t ngui_textarea_keep(const N_GUI_TEXTAREA_DATA *td, const char *text, char *out, size_t cap);  // what typing may put in: bytes kept
int   _textarea_copy_to_clipboard(N_GUI_TEXTAREA_DATA *td, ALLEGRO_DISPLAY *display);     // 1 placed; nothing from a masked area
int   _hexview_handle_key(N_GUI_WIDGET *wgt, const ALLEGRO_EVENT *event, int visible_rows);
int   _button_takes_key(int keycode);
int   _kind_takes_every_key(int kind);  // focused, these kinds take every key (buttons and text areas: some)
int   _kind_takes_focus(int kind);      // a press or a window's focus gives these the keys: text areas and the above
int   _button_neighbour(LIST *windows, N_GUI_WIDGET *button, int forward);  // widget id or -1
void  ngui_textarea_paste_primary(N_GUI_CTX *ctx);  // middle press: PRIMARY into the focused text area

/* ---- the selections ----
   SELECTION 0 is CLIPBOARD, 1 PRIMARY. Without the X11 service CLIPBOARD
   falls back to Allegro's clipboard of DISPLAY; PRIMARY then does nothing. */
[[nodiscard]] char *_ngui_clip_get(ALLEGRO_DISPLAY *display, int selection);  // new text or none
int   _ngui_clip_set(ALLEGRO_DISPLAY *display, int selection, const char *text);  // 1 placed, 0 not
[[nodiscard]] char *_ngui_range_copy(const char *text, size_t len, size_t a, size_t b);  // [min, max) cut to len; none when empty
[[nodiscard]] char *_textarea_selected_text(const N_GUI_TEXTAREA_DATA *td);  // none when empty or masked
ALLEGRO_DISPLAY *_ngui_ctx_display(N_GUI_CTX *ctx);  // the event's display, else the primary one
void  _ngui_publish_primary_selection(N_GUI_CTX *ctx);  // the current selection, wherever it lives, to PRIMARY
