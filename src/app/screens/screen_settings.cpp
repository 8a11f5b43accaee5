#include "screen_settings.h"

#include "app.h"
#include "screen_placeholder.h"
#include "worker.h"

void ui_settings_enter(quorvane_app *app, int from) {
    app->settings.set_name[0] = app->settings.set_about[0] = '\0';
    if (app->worker &&
        quorvane_worker_self_profile(app->worker, app->settings.set_name, sizeof app->settings.set_name, app->settings.set_about, sizeof app->settings.set_about) != 0)
        app->settings.set_name[0] = app->settings.set_about[0] = '\0';
    app->settings.settings_rebuild = 1;
    // a picture's answer stays while its upload runs, and on a screen opened again over itself
    if (from != QV_SCR_SETTINGS && !app->avatar_upload_pending) app->avatar_result[0] = '\0';
}

void ui_settings_draw(quorvane_app *app) {
    screen_placeholder_draw(app);
}

void ui_settings_escape(quorvane_app *app) {
    app->screen = QV_SCR_ROSTER;
}
