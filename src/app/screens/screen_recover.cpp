#include "screen_recover.h"

#include "app.h"

void ui_recover_escape(quorvane_app *app) {
    set_status(app, QV_ST_PROGRESS, "");
    app->screen = QV_SCR_LOGIN;
}

int ui_recover_goto(quorvane_app *app, const char *word) {
    (void)word;
    app->screen = QV_SCR_RECOVER;
    app->recover.recover_fill = 1;
    return 1;
}
