#include "screen_channels.h"

#include "app.h"
#include "screen_placeholder.h"
#include "worker.h"

void ui_channels_enter(quorvane_app *app, int) {
    set_status(app, QV_ST_PROGRESS, "");
    if (app->worker) (void)quorvane_worker_channel_list(app->worker);
}

void ui_channels_draw(quorvane_app *app) {
    screen_placeholder_draw(app);
}

void ui_channels_escape(quorvane_app *app) {
    app->screen = QV_SCR_ROSTER;
}
