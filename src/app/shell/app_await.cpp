#include "app_await.h"

#include "app.h"
#include "worker.h"

void app_await_begin(app_await *a, double now) {
    if (!a) return;
    a->active = 1;
    a->since = now;
}

void app_await_end(app_await *a) {
    if (a) a->active = 0;
}

int app_await_lost(const app_await *a, const quorvane_app *app, double now) {
    if (!a || !a->active) return 0;
    if (!app || !app->worker || app->worker_code != QV_WS_CONNECTED) return 1;
    return now - a->since >= QV_AWAIT_LIMIT;
}
