#include "screen_chpass.h"

#include "app.h"
#include "screen_placeholder.h"

void ui_chpass_draw(quorvane_app *app) {
    screen_placeholder_draw(app);
}

void ui_chpass_escape(quorvane_app *app) {
    if (!app->chpass.chpass_running) app->screen = QV_SCR_SETTINGS;
}

int ui_chpass_goto(quorvane_app *app, const char *word) {
    (void)word;
    app->chpass.chpass_running = 0;
    app->screen = QV_SCR_CHPASS;
    return 1;
}
