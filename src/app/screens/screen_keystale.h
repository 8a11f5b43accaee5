// Screen 22, stale device key. Reached before sign-in; Escape signs out.
// Its row in the screen table names the functions below.
#pragma once

#include <cstdint>

struct quorvane_app;

struct keystale_screen {
    int32_t stale_fill;  // the form wants filling
};

void ui_keystale_escape(quorvane_app *app);
int ui_keystale_goto(quorvane_app *app, const char *word);
