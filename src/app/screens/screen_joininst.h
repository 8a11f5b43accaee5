// Screen 18, joining an instance.
// Its row in the screen table names the functions below.
#pragma once

struct quorvane_app;

void ui_joininst_draw(quorvane_app *app);
void ui_joininst_escape(quorvane_app *app);
int ui_joininst_goto(quorvane_app *app, const char *word);
