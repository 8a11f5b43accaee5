// What the account screens' toolkit forms share: a widget in a palette role,
// a window built over the display or centred, and the marks by which a test
// or a tool finds a toolkit widget by its label (the toolkit's own widgets
// carry no kit mark). UI thread only; a null context or id does nothing.
#pragma once

#include "n_gui.h"

void form_themed(N_GUI_CTX *g, int id, int role);  // roles as quorvane_ngui_theme
// A muted label in the colour of a status KIND (quorvane_status_kind: 0
// progress, 1 error, 2 success, 3 warning; another reads as 0).
void form_label_kind(N_GUI_CTX *g, int id, int kind);
// A scrolling form window of no title bar, themed as a panel: its id, -1.
int  form_window_add(N_GUI_CTX *g, const char *name, float x, float y, float w, float h);
// Marks the widget ID as LABEL where it shows on the display: only while it
// is visible and its middle lies inside its window's visible part.
void form_mark(N_GUI_CTX *g, int window, int id, const char *label);
