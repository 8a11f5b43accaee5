// Screen 17, linked devices.
// Its row in the screen table names the functions below.
#pragma once

struct quorvane_app;

void ui_devices_draw(quorvane_app *app);
void ui_devices_escape(quorvane_app *app);
int ui_devices_goto(quorvane_app *app, const char *word);
