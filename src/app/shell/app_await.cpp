#include "app_await.h"

#include "app.h"
#include "worker.h"

void app_await_begin(app_await *a, quorvane_app *app, double now) {
    if (!a || !app) return;
    if (!a->active) app->awaits_open++;
    a->active = 1;
    a->since = now;
}

void app_await_end(app_await *a, quorvane_app *app) {
    if (!a || !app || !a->active) return;
    a->active = 0;
    if (app->awaits_open > 0) app->awaits_open--;
}

int app_await_lost(const app_await *a, const quorvane_app *app, double now) {
    if (!a || !a->active) return 0;
    if (!app || !app->worker || app->worker_code != QV_WS_CONNECTED) return 1;
    return now - a->since >= QV_AWAIT_LIMIT;
}
