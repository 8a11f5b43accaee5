#include "screen_groupinfo.h"

#include "app.h"
#include "screen_placeholder.h"
#include "worker.h"

void ui_groupinfo_enter(quorvane_app *app, int) {
    app->groupinfo.gi_add[0] = app->groupinfo.gi_rename[0] = app->groupinfo.gi_pending[0] = '\0';
    app->groupinfo.gi_lookup = app->groupinfo.gi_rename_open = app->groupinfo.gi_confirm = 0;
    app->groupinfo.gi_roles_loaded = app->groupinfo.gi_roles_present = app->groupinfo.gi_sync_running = 0;
    set_status(app, QV_ST_PROGRESS, "");
    if (!app->avatar_upload_pending) app->avatar_result[0] = '\0';
    if (app->worker) (void)quorvane_worker_channel_list(app->worker);
}

void ui_groupinfo_draw(quorvane_app *app) {
    screen_placeholder_draw(app);
}

void ui_groupinfo_escape(quorvane_app *app) {
    app->screen = app->conv_open ? QV_SCR_CHAT : QV_SCR_ROSTER;
}

void ui_groupinfo_release(quorvane_app *app) {
    app->groupinfo.gi_lookup = app->groupinfo.gi_sync_running = 0;
}
