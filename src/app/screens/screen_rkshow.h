// Screen 24, the recovery key shown.
// Its row in the screen table names the functions below.
#pragma once

#include <cstdint>

struct quorvane_app;

struct rkshow_screen {
    int32_t rk_showing;
    char rk_text[128];
};

void ui_rkshow_draw(quorvane_app *app);
void ui_rkshow_escape(quorvane_app *app);
