// Screen 24, the recovery key shown.
// Its row in the screen table names the functions below.
#pragma once

struct quorvane_app;

void ui_rkshow_draw(quorvane_app *app);
void ui_rkshow_escape(quorvane_app *app);
