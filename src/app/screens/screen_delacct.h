// Screen 20, account deletion: the password typed again deletes the account
// on the server; the answer becomes a message, or on success the
// account-deleted action. In the toolkit window "delacct". Cancel is
// refused while the answer is awaited, and that wait ends when the link is
// lost, at sign-out or after a minute (app_await.h). The password's area
// is emptied, and its bytes wiped, on every way out. Its row in the screen
// table names the functions below.
#pragma once

#include "app_await.h"

#include <cstddef>
#include <cstdint>

struct quorvane_app;

constexpr int    QV_DELACCT_WARN_LINES = 8;
constexpr size_t QV_DELACCT_PASS_MAX = 255;

struct delacct_ids {  // toolkit ids: -1 while absent
    int32_t win, title, cancel, warn[QV_DELACCT_WARN_LINES], pass_label, pass, go, status;
};

struct delacct_screen : delacct_ids {
    int32_t delete_running;                    // a deletion was sent and its answer not yet taken
    int32_t delete_reset;                      // the next frame empties and focuses the field, clears the status
    app_await wait;
};

constexpr char QV_DELACCT_WARNING[] =
    "This permanently deletes your account on this server: your keys and devices, every message you sent, the files "
    "you uploaded, and your place in every conversation. This device forgets the account too. People you talked to "
    "keep the copies they already received. There is no undo.";

void ui_delacct_enter(quorvane_app *app, int from);
void ui_delacct_draw(quorvane_app *app);
void ui_delacct_gui_layout(quorvane_app *app);
void ui_delacct_gui_submit(quorvane_app *app);
void ui_delacct_escape(quorvane_app *app);             // "Cancel": refused while an answer is awaited
void ui_delacct_release(quorvane_app *app);            // at sign-out: the wait ends, the password goes
int ui_delacct_goto(quorvane_app *app, const char *word);
int ui_delacct_busy(const quorvane_app *app);           // an answer is awaited
