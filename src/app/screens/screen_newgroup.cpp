#include "screen_newgroup.h"

#include "app.h"
#include "quorvane_crypto.h"
#include "screen_placeholder.h"

#include <cstring>

void ui_newgroup_enter(quorvane_app *app, int) {
    app->newgroup.ng_name[0] = app->newgroup.ng_add[0] = app->newgroup.ng_pending[0] = '\0';
    quorvane_cleanse(app->newgroup.ng_members, sizeof app->newgroup.ng_members);
    std::memset(app->newgroup.ng_names, 0, sizeof app->newgroup.ng_names);
    app->newgroup.ng_count = app->newgroup.ng_lookup = 0;
    set_status(app, QV_ST_PROGRESS, "");
}

void ui_newgroup_draw(quorvane_app *app) {
    screen_placeholder_draw(app);
}

void ui_newgroup_escape(quorvane_app *app) {
    app->screen = QV_SCR_ROSTER;
}

void ui_newgroup_release(quorvane_app *app) {
    app->newgroup.ng_lookup = 0;
}
