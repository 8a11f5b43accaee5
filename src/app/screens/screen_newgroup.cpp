#include "screen_newgroup.h"

#include "app.h"
#include "quorvane_crypto.h"
#include "screen_placeholder.h"

#include <cstring>

void ui_newgroup_enter(quorvane_app *app, int) {
    app->ng_name[0] = app->ng_add[0] = app->ng_pending[0] = '\0';
    quorvane_cleanse(app->ng_members, sizeof app->ng_members);
    std::memset(app->ng_names, 0, sizeof app->ng_names);
    app->ng_count = app->ng_lookup = 0;
    set_status(app, QV_ST_PROGRESS, "");
}

void ui_newgroup_draw(quorvane_app *app) {
    screen_placeholder_draw(app);
}

void ui_newgroup_escape(quorvane_app *app) {
    app->screen = QV_SCR_ROSTER;
}

void ui_newgroup_release(quorvane_app *app) {
    app->ng_lookup = 0;
}
