// Screen 7, new group. Entering it starts an empty group: no name, no members, no look-up.
// Its row in the screen table names the functions below.
#pragma once

struct quorvane_app;

void ui_newgroup_enter(quorvane_app *app, int from);
void ui_newgroup_draw(quorvane_app *app);
void ui_newgroup_escape(quorvane_app *app);
void ui_newgroup_release(quorvane_app *app);
