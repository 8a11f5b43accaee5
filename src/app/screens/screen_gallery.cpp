#include "screen_gallery.h"

#include "app.h"
#include "screen_placeholder.h"

void ui_gallery_draw(quorvane_app *app) {
    screen_placeholder_draw(app);
}

void ui_gallery_escape(quorvane_app *app) {
    app->screen = QV_SCR_CHAT;
}

int ui_gallery_goto(quorvane_app *app, const char *word) {
    (void)app;
    (void)word;
    return 1;
}
