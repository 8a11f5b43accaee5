#include "screen_joininst.h"

#include "app.h"
#include "screen_placeholder.h"

void ui_joininst_draw(quorvane_app *app) {
    screen_placeholder_draw(app);
}

void ui_joininst_escape(quorvane_app *app) {
    app->screen = QV_SCR_ROSTER;
}

int ui_joininst_goto(quorvane_app *app, const char *word) {
    (void)word;
    app->roster.manage_reload = 0;
    set_status(app, QV_ST_PROGRESS, "");
    app->screen = QV_SCR_JOININST;
    return 1;
}
