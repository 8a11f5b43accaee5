// Screen 25, a forgotten password, before signing in: one field takes a
// recovery key, a reset code from the server's operator or a six-digit
// code sent by e-mail, with a new password twice; another button asks for
// the e-mailed code. Escape empties the status line and goes back.
// Its row in the screen table names the functions below.
#pragma once

#include "screen_form.h"

#include <cstdint>

struct quorvane_app;

enum : int { QV_RC_SECRET = 0, QV_RC_NEW = 1, QV_RC_AGAIN = 2, QV_RC_FIELDS = 3 };

// What a text typed in the recovery field is.
enum recover_kind : int {
    QV_RK_RECOVERY_KEY,  // a recovery key
    QV_RK_KEY_TYPO,      // a recovery key with a character wrong
    QV_RK_NOT_KEY,       // neither a key nor a code
    QV_RK_EMAIL_CODE,    // exactly six ASCII digits
    QV_RK_RESET_CODE,    // an operator's reset code
};

struct recover_ids {  // toolkit ids: -1 while absent
    int32_t win, title, back, text[QV_FORM_TEXT_LINES], account, label[QV_RC_FIELDS], field[QV_RC_FIELDS];
    int32_t go, mailme, status[QV_FORM_STATUS_LINES];
};

struct recover_screen : recover_ids {
    char recover_field[128];
    int32_t recover_fill;  // the form wants filling
    // what the next connection signs in with instead of the password, wiped once it is handed over
    int32_t recovery_run, preauth_pending;
    char recovery_key[128], reset_code[64], email_code[8];
};

recover_kind ui_recover_classify(const char *text);  // decoded bytes are wiped at once
void ui_recover_draw(quorvane_app *app);
void ui_recover_gui_layout(quorvane_app *app);
void ui_recover_gui_submit(quorvane_app *app);
void ui_recover_poll(quorvane_app *app);
void ui_recover_escape(quorvane_app *app);
void ui_recover_release(quorvane_app *app);
int  ui_recover_goto(quorvane_app *app, const char *word);
