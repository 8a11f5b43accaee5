// Screen 11, administration. Entering it shows the pending accounts first and asks for them.
// Its row in the screen table names the functions below.
#pragma once

#include <cstdint>

struct quorvane_app;

struct admin_screen {
    int32_t admin_users_tab, admin_scope_open;
    float admin_scroll;
};

void ui_admin_enter(quorvane_app *app, int from);
void ui_admin_draw(quorvane_app *app);
void ui_admin_escape(quorvane_app *app);
int ui_admin_goto(quorvane_app *app, const char *word);
