// Word suggestions of text areas: the application registers a callback that
// offers completions for the word before the caret; the toolkit shows up to
// eight of them in a panel under (or above) the area, and a chosen one
// replaces the whole word. At most one panel is open in a context. Results:
// 1/0; a widget of another kind changes nothing (the setter logs a WARNING).
// A masked text area is never offered suggestions: its prefix would reach the
// application's callback. UI thread only.
#pragma once

#include "n_gui.h"

constexpr int N_GUI_SUGGEST_ROWS = 8;  // rows a panel shows; more candidates scroll

void  n_gui_textarea_set_suggest(N_GUI_CTX *ctx, int id, N_GUI_SUGGEST_CB callback, const char *separators,
                                 void *user_data);  // none separators: " \t"; cut to 7
int   n_gui_suggest_add(void *list, const char *text);  // 0: none or empty, full (64), or already there
int   n_gui_textarea_suggest_is_open(N_GUI_CTX *ctx, int id);
void  n_gui_textarea_suggest_close(N_GUI_CTX *ctx, int id);

/* ---- what key, pointer and draw code share ---- */
void  _suggest_word(const N_GUI_TEXTAREA_DATA *td, size_t *start, size_t *end);  // the word around the caret
void  _suggest_refresh(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, int force);
int   _suggest_panel_rect(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, float *x, float *y, float *w, float *h, float *item_h,
                          int *rows);  // 1 when a panel is to be shown
void  _suggest_accept(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt);
void  _suggest_close(N_GUI_CTX *ctx, int id, N_GUI_TEXTAREA_DATA *td);
void  _suggest_move(N_GUI_TEXTAREA_DATA *td, int delta);  // highlight by DELTA rows, the first shown following
void  _draw_textarea_suggest(N_GUI_CTX *ctx);

// The text area whose panel is open, when it still exists, is focused,
// visible, enabled and in an open window; otherwise its panel is closed and
// none returned.
N_GUI_WIDGET *ngui_suggest_owner(N_GUI_CTX *ctx);
// A pointer event of TYPE on the open panel, in GUI coordinates: a press
// edge inside accepts the row under it, a wheel turn (DZ) inside moves the
// highlight, motion inside highlights the row; 1 when the panel took the
// event. A press outside closes the panel and gives 0.
int   ngui_suggest_pointer(N_GUI_CTX *ctx, int type, float x, float y, int dz, int press_edge);
