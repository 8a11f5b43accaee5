// Screen 16, member profile. Entering it asks no confirmation yet; Escape closes one first, then forgets whose profile it was.
// Its row in the screen table names the functions below.
#pragma once

struct quorvane_app;

void ui_profile_enter(quorvane_app *app, int from);
void ui_profile_draw(quorvane_app *app);
void ui_profile_escape(quorvane_app *app);
