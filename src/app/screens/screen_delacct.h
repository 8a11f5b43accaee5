// Screen 20, account deletion. Escape waits while a deletion runs.
// Its row in the screen table names the functions below.
#pragma once

#include <cstdint>

struct quorvane_app;

struct delacct_screen {
    int32_t delete_running;
};

void ui_delacct_draw(quorvane_app *app);
void ui_delacct_escape(quorvane_app *app);
int ui_delacct_goto(quorvane_app *app, const char *word);
