// Screen 5, contact verification. Until it is built the signed-in placeholder shows.
// Its row in the screen table names the functions below.
#pragma once

struct quorvane_app;

void ui_verify_draw(quorvane_app *app);
void ui_verify_escape(quorvane_app *app);
