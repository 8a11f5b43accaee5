// The one-field forms of the instance screens (joining one, managing one):
// a toolkit window over the display with a title, a way back, a prompt, one
// single-line field, an action button and the status label. The ids start
// at -1 and the window is built on the first draw; every function takes the
// application record and does nothing without a toolkit context.
#pragma once

#include <cstddef>
#include <cstdint>

struct quorvane_app;

struct form_ids {
    int32_t win, title, back, prompt, field, action, status;
};

struct form_spec {
    const char *window, *title, *back, *prompt, *action;
    size_t field_max;                     // bytes the field keeps
    void (*on_back)(int id, void *user);  // user data: the application record
    void (*on_action)(int id, void *user);
};

void  form_ids_reset(form_ids *ids);
void  form_build(quorvane_app *app, form_ids *ids, const form_spec &spec);  // when the window is not there yet
float form_header_y(const quorvane_app *app);                              // the content's top under the header
void  form_layout(quorvane_app *app, const form_ids *ids, float title_w);
// The status label shows the status line in its kind's colour; then the
// toolkit draws, the divider under the header, and the buttons and field
// are marked under LABELS[0..2] (back, field, action) for the tests.
void  form_draw(quorvane_app *app, const form_ids *ids, const char *const labels[3]);
// Themes a toolkit widget for a role of the palette (0 primary .. 6 danger).
void  form_theme(quorvane_app *app, int32_t id, int role);
// A screen's window over the display, fixed, without a title bar or border.
int32_t form_window(quorvane_app *app, const char *name);
int32_t form_label(quorvane_app *app, int32_t win, const char *text, int role);
int32_t form_button(quorvane_app *app, int32_t win, const char *label, void (*cb)(int id, void *user), int role);  // user data: the record
int   form_status_slot(const quorvane_app *app);  // the palette slot of the status line's kind
// Marks the toolkit widget ID as LABEL where it lies on screen now.
void  form_mark(quorvane_app *app, int32_t id, const char *label);
// The status label ID with the line's text in the colour of its kind.
void  form_status_label(quorvane_app *app, int32_t id);
