#include "app_await.h"

#include "app.h"
#include "worker.h"

void app_await_begin(app_await *a) {
    if (!a) return;
    a->active = 1;
    a->since = n_gui_get_time();
}

void app_await_end(app_await *a) {
    if (!a) return;
    a->active = 0;
    a->since = 0;
}

int app_await_lost(const app_await *a, const quorvane_app *app) {
    if (!a || !a->active) return 0;
    // an answer can only come over the connection the request went on
    if (!app || !app->worker || app->worker_code != QV_WS_CONNECTED) return 1;
    return n_gui_get_time() - a->since >= QV_AWAIT_LIMIT;
}
