// The open conversation as the shell keeps it for every screen: a screen
// that shows it goes back to the list once it went from the store, and the
// screens that show the store (the list, the chat) have it synced now and
// then. The screens' own answers are taken by their rows' polls. UI thread
// only; every worker call copies under its lock or queues.
#include "app.h"

#include "worker.h"

void app_conv_gone_step(quorvane_app *app) {
    if (!app || !app->worker || !app->conv_open) return;
    // a conversation just created is queued, not yet stored: only one that
    // was there and went counts as gone (held and not forgotten: one
    // look-up, not a walk over every conversation at every tick)
    if (quorvane_worker_conv_hidden(app->worker, app->conv_id) == 0) {
        app->conv_seen = 1;
        return;
    }
    if (!app->conv_seen) return;
    app->conv_open = 0;
    if (screen_row(app->screen).flags & QV_SF_CONV) app->screen = QV_SCR_ROSTER;
    app->redraw = 1;
}

void app_sync_periodic(quorvane_app *app) {
    if (!app || !app->worker || app->now - app->last_sync < QV_SYNC_PERIOD) return;
    app->last_sync = app->now;
    (void)quorvane_worker_sync(app->worker);
}
