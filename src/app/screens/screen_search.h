// Screen 13, search. Entering it starts with an empty query.
// Its row in the screen table names the functions below.
#pragma once

#include <cstdint>

struct quorvane_app;

struct search_screen {
    char search_query[256];
    int32_t search_count;
};

void ui_search_enter(quorvane_app *app, int from);
void ui_search_draw(quorvane_app *app);
void ui_search_escape(quorvane_app *app);
