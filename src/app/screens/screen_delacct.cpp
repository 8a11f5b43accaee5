#include "screen_delacct.h"

#include "app.h"
#include "screen_placeholder.h"

void ui_delacct_draw(quorvane_app *app) {
    screen_placeholder_draw(app);
}

void ui_delacct_escape(quorvane_app *app) {
    if (!app->delacct.delete_running) app->screen = QV_SCR_SETTINGS;
}

int ui_delacct_goto(quorvane_app *app, const char *word) {
    (void)word;
    app->delacct.delete_running = 0;
    app->screen = QV_SCR_DELACCT;
    return 1;
}
