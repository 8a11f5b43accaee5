// A form's wait for the server's answer to a request it sent (a password
// change, an account's deletion). The user is never held on the form for
// it: the wait ends without the answer when the connection is lost, when
// the user signs out, or after QV_ANSWER_WAIT_S, and the form then says
// QV_NO_ANSWER_TEXT and wipes what it kept for the answer.
#pragma once

#include <cstdint>

struct quorvane_app;

constexpr double QV_ANSWER_WAIT_S = 60.0;
extern const char QV_NO_ANSWER_TEXT[];  // "No answer from the server — try again."

struct form_wait {
    int32_t on;
    double since;  // app->now when the request went
};

void form_wait_start(form_wait *w, const quorvane_app *app);
void form_wait_end(form_wait *w);
// 1 when a running wait must end unanswered (no worker, the connection not
// up, or QV_ANSWER_WAIT_S gone by app->now); 0 while it may go on or none runs.
int  form_wait_lost(const form_wait *w, const quorvane_app *app);
