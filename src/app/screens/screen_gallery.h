// Screen 14, the image viewer. Its --goto word acts in an open chat; until the viewer is built it is taken and nothing opens.
// Its row in the screen table names the functions below.
#pragma once

struct quorvane_app;

void ui_gallery_draw(quorvane_app *app);
void ui_gallery_escape(quorvane_app *app);
int ui_gallery_goto(quorvane_app *app, const char *word);
