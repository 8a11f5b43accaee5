// Screen 6, settings. Entering it reads the own profile afresh and asks for its window to be built again.
// Its row in the screen table names the functions below.
#pragma once

#include <cstdint>

struct quorvane_app;

struct settings_screen {
    char set_name[65], set_about[129];
    int32_t settings_rebuild;
};

void ui_settings_enter(quorvane_app *app, int from);
void ui_settings_draw(quorvane_app *app);
void ui_settings_escape(quorvane_app *app);
