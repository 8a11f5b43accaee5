// Screen 10, new channel. Entering it starts an empty form.
// Its row in the screen table names the functions below.
#pragma once

struct quorvane_app;

void ui_newchannel_enter(quorvane_app *app, int from);
void ui_newchannel_draw(quorvane_app *app);
void ui_newchannel_escape(quorvane_app *app);
