// Screen 21, password change. Escape waits while a change runs.
// Its row in the screen table names the functions below.
#pragma once

#include <cstdint>

struct quorvane_app;

struct chpass_screen {
    int32_t chpass_running;
};

void ui_chpass_draw(quorvane_app *app);
void ui_chpass_escape(quorvane_app *app);
int ui_chpass_goto(quorvane_app *app, const char *word);
