// Screens 1, 2 and 12, the modal screens of signing in: connecting,
// awaiting approval and a changed server key, in one shared toolkit window.
// Their rows in the screen table name the functions below.
#pragma once

#include "n_gui.h"

#include <cstddef>
#include <cstdint>

struct quorvane_app;

constexpr int    QV_MODAL_LINES = 8;
constexpr size_t QV_MODAL_LINE_MAX = 127;  // bytes of one wrapped body line

struct modal_ids {  // toolkit ids of the modal window: -1 while absent
    int32_t win, title, body[QV_MODAL_LINES], primary, secondary;
};

struct modal_screen : modal_ids {
    int32_t pin_demo;  // "--goto pinchanged": show the sample key
};

void modal_gui_draw(quorvane_app *app, const char *status_text);  // its buttons call mdcb_btn1 and mdcb_btn2
// Each modal screen's content in the shared window (their rows' draw functions).
void modal_connecting_draw(quorvane_app *app, const char *status_text);
void modal_approval_draw(quorvane_app *app, const char *status_text);
void modal_keychanged_draw(quorvane_app *app, const char *status_text);
// Wraps TEXT into at most `max_lines` lines of `width` pixels: breaks at
// spaces, cuts a word wider than a line on a character boundary; each line
// holds at most QV_MODAL_LINE_MAX bytes. Returns the lines written (an empty
// text gives one empty line).
int  modal_wrap(ALLEGRO_FONT *font, const char *text, float width, char lines[][QV_MODAL_LINE_MAX + 1], int max_lines);
void modal_signing_escape(quorvane_app *app);      // screens 1 and 2: back to the login form
void modal_keychanged_escape(quorvane_app *app);   // screen 12: the key not accepted
int  modal_keychanged_goto(quorvane_app *app, const char *word);  // "pinchanged": the sample key shown
