// Screen 13, search. Entering it starts with an empty query.
// Its row in the screen table names the functions below.
#pragma once

struct quorvane_app;

void ui_search_enter(quorvane_app *app, int from);
void ui_search_draw(quorvane_app *app);
void ui_search_escape(quorvane_app *app);
