// Screen 8, group information. Entering it forgets what was typed and asks for the channels, whose roles it shows.
// Its row in the screen table names the functions below.
#pragma once

struct quorvane_app;

void ui_groupinfo_enter(quorvane_app *app, int from);
void ui_groupinfo_draw(quorvane_app *app);
void ui_groupinfo_escape(quorvane_app *app);
void ui_groupinfo_release(quorvane_app *app);
