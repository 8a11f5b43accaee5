// Screen 21, the password change: the current password and the new one
// twice. While the server's answer is awaited Back is refused; the wait
// ends with the answer, a lost connection, sign-out or a minute gone.
// Its row in the screen table names the functions below.
#pragma once

#include "app_await.h"
#include "screen_form.h"

#include <cstdint>

struct quorvane_app;

enum : int { QV_CP_CURRENT = 0, QV_CP_NEW = 1, QV_CP_AGAIN = 2, QV_CP_FIELDS = 3 };

struct chpass_ids {  // toolkit ids: -1 while absent
    int32_t win, title, back, text[QV_FORM_TEXT_LINES], label[QV_CP_FIELDS], field[QV_CP_FIELDS], go;
    int32_t status[QV_FORM_STATUS_LINES];
};

struct chpass_screen : chpass_ids {
    app_await wait;                         // a change was queued and its answer not yet taken
    char pending[QV_FORM_PASSWORD_MAX + 1];  // the new password until the answer; wiped then
};

void ui_chpass_enter(quorvane_app *app, int from);
void ui_chpass_draw(quorvane_app *app);
void ui_chpass_gui_layout(quorvane_app *app);
void ui_chpass_gui_submit(quorvane_app *app);
void ui_chpass_poll(quorvane_app *app);      // every tick: the answer, or the end of its wait
void ui_chpass_escape(quorvane_app *app);    // refused while the answer is awaited
void ui_chpass_release(quorvane_app *app);
// What an answer CODE of the worker says: the status kind and text, and
// whether the new password took effect.
struct chpass_answer {
    int kind;
    const char *text;
    bool changed;
};
chpass_answer ui_chpass_answer(int code);
