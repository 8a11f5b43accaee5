// Screen 22, the stale device key: this device's keys are still sealed
// under a password another device replaced. The previous password typed
// once keeps the device; linking it again replaces it in the account;
// Cancel signs out. The worker's next status moves the user on.
// Its row in the screen table names the functions below.
#pragma once

#include "screen_form.h"

#include <cstdint>

struct quorvane_app;

struct keystale_ids {  // toolkit ids: -1 while absent
    int32_t win, title, text[QV_FORM_TEXT_LINES], label, field, keep, relink, cancel;
    int32_t status[QV_FORM_STATUS_LINES];
};

struct keystale_screen : keystale_ids {
    int32_t stale_fill;  // the form wants emptying on its next frame
    char worker_said[160];  // the worker's text last put on the status line
};

void ui_keystale_draw(quorvane_app *app);
void ui_keystale_gui_layout(quorvane_app *app);
void ui_keystale_gui_submit(quorvane_app *app);
void ui_keystale_poll(quorvane_app *app);
void ui_keystale_escape(quorvane_app *app);
void ui_keystale_release(quorvane_app *app);
int  ui_keystale_goto(quorvane_app *app, const char *word);
