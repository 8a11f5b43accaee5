// Screen 16, member profile. Entering it asks no confirmation yet; Escape closes one first, then forgets whose profile it was.
// Its row in the screen table names the functions below.
#pragma once

#include <cstdint>

struct quorvane_app;

struct profile_screen {
    uint8_t profile_user[16], profile_device[16];
    int32_t profile_has_device, profile_confirm;
};

void ui_profile_enter(quorvane_app *app, int from);
void ui_profile_draw(quorvane_app *app);
void ui_profile_escape(quorvane_app *app);
