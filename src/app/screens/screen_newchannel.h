// Screen 10, new channel. Entering it starts an empty form.
// Its row in the screen table names the functions below.
#pragma once

#include "screen_newgroup.h"  // the group limits

#include <cstdint>

struct quorvane_app;

struct newchannel_screen {
    char nc_name[QV_GROUP_NAME_MAX + 2];
    int32_t nc_listed, nc_rebuild;
};

void ui_newchannel_enter(quorvane_app *app, int from);
void ui_newchannel_draw(quorvane_app *app);
void ui_newchannel_escape(quorvane_app *app);
