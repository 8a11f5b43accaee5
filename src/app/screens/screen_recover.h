// Screen 25, account recovery. Reached before sign-in; Escape empties the status line and stops nothing.
// Its row in the screen table names the functions below.
#pragma once

struct quorvane_app;

void ui_recover_escape(quorvane_app *app);
int ui_recover_goto(quorvane_app *app, const char *word);
