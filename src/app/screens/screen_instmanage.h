// Screen 19, instance management.
// Its row in the screen table names the functions below.
#pragma once

struct quorvane_app;

void ui_instmanage_draw(quorvane_app *app);
void ui_instmanage_escape(quorvane_app *app);
int ui_instmanage_goto(quorvane_app *app, const char *word);
