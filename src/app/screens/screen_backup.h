// Screen 23, backups. Escape goes back where it came from.
// Its row in the screen table names the functions below.
#pragma once

#include <cstdint>

struct quorvane_app;

struct backup_screen {
    int32_t backup_from_settings;  // reached from the settings: Escape goes back there
};

void ui_backup_draw(quorvane_app *app);
void ui_backup_escape(quorvane_app *app);
int ui_backup_goto(quorvane_app *app, const char *word);
