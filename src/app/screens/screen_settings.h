// Screen 6, settings. Entering it reads the own profile afresh and asks for its window to be built again.
// Its row in the screen table names the functions below.
#pragma once

struct quorvane_app;

void ui_settings_enter(quorvane_app *app, int from);
void ui_settings_draw(quorvane_app *app);
void ui_settings_escape(quorvane_app *app);
