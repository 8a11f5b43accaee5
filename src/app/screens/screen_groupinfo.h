// Screen 8, group information. Entering it forgets what was typed and asks for the channels, whose roles it shows.
// Its row in the screen table names the functions below.
#pragma once

#include "screen_newgroup.h"  // the group limits

#include <cstdint>

struct quorvane_app;

struct groupinfo_screen {
    char gi_add[QV_MEMBER_NAME_MAX + 1], gi_rename[QV_GROUP_NAME_MAX + 2];
    int32_t gi_lookup, gi_rename_open, gi_confirm;
    char gi_pending[QV_MEMBER_NAME_MAX + 1];
    uint8_t gi_conv[16];
    int32_t gi_roles_loaded, gi_roles_present, gi_sync_running;
};

void ui_groupinfo_enter(quorvane_app *app, int from);
void ui_groupinfo_draw(quorvane_app *app);
void ui_groupinfo_escape(quorvane_app *app);
void ui_groupinfo_release(quorvane_app *app);
