// Screen 26, the account's e-mail address: the verified one and one
// waiting for its code; a code sent to a new address (the password asked
// again), confirmed, the address removed, and a reset by e-mail that
// someone asked for cancelled. Its poll brings the user here from the
// conversation list, once a run, while such a reset is pending.
// Its row in the screen table names the functions below.
#pragma once

#include "screen_form.h"

#include <cstdint>

struct quorvane_app;

struct email_ids {  // toolkit ids: -1 while absent
    int32_t win, title, back, text[QV_FORM_TEXT_LINES], state[3], cancel_reset;
    int32_t addr_label, addr, pass_label, pass, send, code_label, code, confirm, remove;
    int32_t status[QV_FORM_STATUS_LINES];
};

struct email_screen : email_ids {
    int32_t clear_fields, reset_warned;
    int32_t shape[3];  // state lines, reset pending, address verified: what the layout was made for
    uint64_t seen;     // the e-mail state last drawn (pw_fingerprint)
};

// What the worker's answer CODE says, for a user of server role ROLE.
const char *ui_email_answer(int code, int role);
void ui_email_enter(quorvane_app *app, int from);
void ui_email_open(quorvane_app *app);
void ui_email_draw(quorvane_app *app);
void ui_email_gui_layout(quorvane_app *app);
void ui_email_gui_submit(quorvane_app *app);  // Confirm with a code typed, else send
void ui_email_poll(quorvane_app *app);
void ui_email_escape(quorvane_app *app);
void ui_email_release(quorvane_app *app);
int  ui_email_goto(quorvane_app *app, const char *word);
