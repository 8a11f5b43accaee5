#include "screen_keystale.h"

#include "app.h"

void ui_keystale_escape(quorvane_app *app) {
    app_logout(app);
}

int ui_keystale_goto(quorvane_app *app, const char *word) {
    (void)word;
    app->screen = QV_SCR_KEYSTALE;
    app->keystale.stale_fill = 1;
    return 1;
}
