// Pointer input of the toolkit and the overlays drawn above every window.
// n_gui_process_event takes every Allegro event of the application's queue:
// it keeps the pointer, button, hover, tooltip and capture state of the
// context, routes presses, drags, releases and wheel turns to the open
// overlays, the topmost window under the pointer and its widgets, moves and
// resizes windows, and hands key events to the keyboard module. Results:
// 1 when the toolkit used the event, else 0; getters of a none context give
// 0 or -1. Drop menus are addressed by widget id like every widget. UI
// thread only; callbacks run synchronously inside n_gui_process_event.
#pragma once

#include "n_gui.h"

/* ---- event processing ---- */
int   n_gui_process_event(N_GUI_CTX *ctx, const ALLEGRO_EVENT *event);  // 1 used; always 0 for a switch-out
int   n_gui_wants_mouse(N_GUI_CTX *ctx);            // 1 when the last pointer lies on an open, attached window
int   n_gui_splitpane_at(N_GUI_CTX *ctx, float x, float y);  // split pane whose divider is under the GUI point, -1
float n_gui_splitpane_band(N_GUI_CTX *ctx, int widget_id);   // half-width of a divider's grab band, 0 when not one

// Key routing and editing live in the keyboard module; event processing
// hands it every key down, key character and key up event, and asks its
// word-suggestion popup about every pointer event before the other overlays
// (GUI coordinates; a press outside closes the popup and returns 0).
int   ngui_key_event(N_GUI_CTX *ctx, const ALLEGRO_EVENT *event);  // 1 consumed
int   ngui_suggest_pointer(N_GUI_CTX *ctx, int type, float x, float y, int dz, int press_edge);  // 1 claimed

/* ---- scroll arithmetic shared by every scrollbar and list panel ----
   The pointer holds a thumb by its middle; degenerate tracks give 0. */
float _scrollbar_calc_scroll(float p, float start, float track, float view, float content, float thumb_min);
int   _scrollbar_calc_scroll_int(int visible, int count, float p, float start, float track, float thumb_min);
void  _list_panel_highlight_step(int *highlight, int *first, int count, int visible, int delta, int start);
void  _list_panel_wheel(int *highlight, int *first, int count, int visible, int delta, int row);

/* ---- drop menus ----
   (ctx, widget id, ...); an id that is not a drop menu changes nothing and
   returns 0 or -1. Entry texts are cut to 127 bytes on a character boundary. */
void  n_gui_dropmenu_set_flags(N_GUI_CTX *ctx, int id, int flags);          // 1: the panel prefers to open above
void  n_gui_dropmenu_set_label(N_GUI_CTX *ctx, int id, const char *text);   // none empties it
int   n_gui_dropmenu_add_entry(N_GUI_CTX *ctx, int id, const char *text, int tag, N_GUI_DROPMENU_ENTRY_CB callback,
                               void *user_data);                            // index or -1
int   n_gui_dropmenu_add_dynamic_entry(N_GUI_CTX *ctx, int id, const char *text, int tag,
                                       N_GUI_DROPMENU_ENTRY_CB callback, void *user_data);  // index or -1
int   n_gui_dropmenu_add_separator(N_GUI_CTX *ctx, int id);                 // marks the last entry; -1 when empty
void  n_gui_dropmenu_clear_dynamic(N_GUI_CTX *ctx, int id);
void  n_gui_dropmenu_clear(N_GUI_CTX *ctx, int id);
void  n_gui_dropmenu_set_entry_text(N_GUI_CTX *ctx, int id, int index, const char *text);
int   n_gui_dropmenu_get_count(N_GUI_CTX *ctx, int id);
int   n_gui_dropmenu_set_open(N_GUI_CTX *ctx, int id, int open);           // 1 when it opened
int   n_gui_dropmenu_is_open(N_GUI_CTX *ctx, int id);
float n_gui_dropmenu_panel_width(N_GUI_CTX *ctx, int id);                   // 0 when not a drop menu

// Opens or closes a combo box's drop-down as a press on its field does.
void  n_gui_combobox_set_open(N_GUI_CTX *ctx, int id, int open);
int   n_gui_combobox_is_open(N_GUI_CTX *ctx, int id);

/* ---- overlay placement, shared by drawing and hit-testing ---- */
float _dropdown_panel_y(int prefer_above, float display_h, float widget_top, float widget_bottom, float panel_h);
float _combobox_dropdown_width(N_GUI_CTX *ctx, const N_GUI_COMBOBOX_DATA *cd, ALLEGRO_FONT *font, float widget_w,
                               float panel_x, float padding);

// Draws the open drop-down, the open drop-menu panel and a due tooltip of
// the display being drawn (the main display, or the detached window's).
void  n_gui_draw_overlays(N_GUI_CTX *ctx);
void  _draw_combobox_dropdown(N_GUI_CTX *ctx);
void  _draw_dropmenu_panel(N_GUI_CTX *ctx);
void  _draw_tooltip(N_GUI_CTX *ctx);
