#include "form_wait.h"

#include "app.h"
#include "worker.h"

const char QV_NO_ANSWER_TEXT[] = "No answer from the server — try again.";

void form_wait_start(form_wait *w, const quorvane_app *app) {
    w->on = 1;
    w->since = app->now;
}

void form_wait_end(form_wait *w) {
    w->on = 0;
    w->since = 0;
}

int form_wait_lost(const form_wait *w, const quorvane_app *app) {
    if (!w->on) return 0;
    // an answer can only come over the connection the request went on
    if (!app->worker || app->worker_code != QV_WS_CONNECTED) return 1;
    return app->now - w->since >= QV_ANSWER_WAIT_S;
}
