#include "screen_admin.h"

#include "app.h"
#include "screen_placeholder.h"
#include "worker.h"

#include <cstring>

void ui_admin_enter(quorvane_app *app, int) {
    set_status(app, QV_ST_PROGRESS, "");
    app->admin.admin_users_tab = 0;
    app->admin.admin_scroll = 0;
    if (app->worker) (void)quorvane_worker_admin_list_pending(app->worker);
}

void ui_admin_draw(quorvane_app *app) {
    screen_placeholder_draw(app);
}

void ui_admin_escape(quorvane_app *app) {
    if (app->admin.admin_scope_open)
        app->admin.admin_scope_open = 0;
    else
        app->screen = QV_SCR_ROSTER;
}

int ui_admin_goto(quorvane_app *app, const char *word) {
    // "admin-users" and "modscope" show the users' tab, the second with a moderator's scope open
    app_screen_open(app, QV_SCR_ADMIN);
    if (std::strcmp(word, "admin")) {
        app->admin.admin_users_tab = 1;
        (void)quorvane_worker_admin_list_users(app->worker);
        app->admin.admin_scope_open = !std::strcmp(word, "modscope");
    }
    return 1;
}
