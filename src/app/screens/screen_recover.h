// Screen 25, account recovery. Reached before sign-in; Escape empties the status line and stops nothing.
// Its row in the screen table names the functions below.
#pragma once

#include <cstdint>

struct quorvane_app;

struct recover_screen {
    char recover_field[128];
    int32_t recover_fill;  // the form wants filling
    // what the next connection signs in with instead of the password, wiped once it is handed over
    int32_t recovery_run, preauth_pending;
    char recovery_key[128], reset_code[64], email_code[8];
};

void ui_recover_escape(quorvane_app *app);
int ui_recover_goto(quorvane_app *app, const char *word);
