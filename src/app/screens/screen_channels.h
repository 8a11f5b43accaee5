// Screen 9, channel directory. Entering it asks for the channel list.
// Its row in the screen table names the functions below.
#pragma once

struct quorvane_app;

void ui_channels_enter(quorvane_app *app, int from);
void ui_channels_draw(quorvane_app *app);
void ui_channels_escape(quorvane_app *app);
