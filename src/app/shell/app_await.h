// A form that waits for the server's answer to what it sent (a deletion, a
// password change, the devices list or a revocation) never traps the user:
// the wait ends when the answer comes, when the link is lost or the worker
// goes (sign-out), or after QV_AWAIT_LIMIT seconds; the form then says
// QV_AWAIT_NO_ANSWER and lets go. A screen whose answer is taken while it
// draws says so in its row's busy, so that each tick draws; one that takes
// it in its row's poll needs nothing more. Every wait reads the toolkit's
// clock (n_gui_get_time), the one the tests can set. UI thread only.
#pragma once

#include <cstdint>

struct quorvane_app;

constexpr double QV_AWAIT_LIMIT = 60.0;
constexpr char QV_AWAIT_NO_ANSWER[] = "No answer from the server — try again.";

struct app_await {
    int32_t active;
    double since;
};

void app_await_begin(app_await *a);
void app_await_end(app_await *a);
// 1 when an active wait must end without its answer: no worker, the worker
// not connected, or the limit passed; 0 while it may go on or none runs.
int  app_await_lost(const app_await *a, const quorvane_app *app);
