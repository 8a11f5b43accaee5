#include "screen_instmanage.h"

#include "app.h"
#include "screen_placeholder.h"

void ui_instmanage_draw(quorvane_app *app) {
    screen_placeholder_draw(app);
}

void ui_instmanage_escape(quorvane_app *app) {
    app->screen = QV_SCR_ROSTER;
}

int ui_instmanage_goto(quorvane_app *app, const char *word) {
    (void)word;
    app->roster.manage_reload = 1;
    set_status(app, QV_ST_PROGRESS, "");
    app->screen = QV_SCR_INSTMANAGE;
    return 1;
}
