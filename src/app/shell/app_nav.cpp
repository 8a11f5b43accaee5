// Actions that open screens and the account actions: each resets what the
// screen expects on entry, queues what it needs of the worker and reports
// through the status line. Screens not built yet are still switched to; the
// router shows them as the placeholder until they arrive.
#include "app.h"

#include "n_gui_kinds.h"
#include "n_gui_text.h"
#include "n_log.h"
#include "quorvane_crypto.h"
#include "quorvane_text.h"
#include "worker.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

bool app_name_has_break(const char *text) {
    if (!text) return false;
    size_t lo = 0, hi = std::strlen(text);
    const auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; };
    while (lo < hi && blank(text[lo])) lo++;
    while (hi > lo && blank(text[hi - 1])) hi--;
    // Any control character inside is a break as well: a paste drops them
    // all, so "bob<Tab>carol" or a vertical tab ran together into "bobcarol";
    // and the Unicode line ends (U+0085 NEL, U+2028, U+2029) part lines in
    // the program the name was copied from.
    for (size_t i = lo; i < hi; i++) {
        const auto ch = static_cast<unsigned char>(text[i]);
        if (ch < 0x20 || ch == 0x7f) return true;
        if (ch == 0xC2 && i + 1 < hi && static_cast<unsigned char>(text[i + 1]) == 0x85) return true;
        if (ch == 0xE2 && i + 2 < hi && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
            return true;
    }
    return false;
}

/* ---- opening screens ---- */

void quorvane_app_open_conv(quorvane_app *app, const uint8_t conv_id[16], const char *title) {
    if (!app || !conv_id) return;
    chat_draft_keep(app);  // the chat's opening empties the composer: the draft waits for its conversation
    app->conv_open = 1;
    app->conv_seen = 0;
    std::memmove(app->conv_id, conv_id, sizeof app->conv_id);
    quorvane_copy_cstr(app->conv_title, sizeof app->conv_title, title);
    set_status(app, QV_ST_PROGRESS, "");
    chat_on_open(app);
    app_screen_open(app, QV_SCR_CHAT);
    if (app->worker) (void)quorvane_worker_send_profile(app->worker, app->conv_id);
}

// The screens' entry resets are their rows' enter functions: an action
// runs them at once, so that what it sets after them stays.
void quorvane_app_open_settings(quorvane_app *app) { app_screen_open(app, QV_SCR_SETTINGS); }
void quorvane_app_open_newgroup(quorvane_app *app) { app_screen_open(app, QV_SCR_NEWGROUP); }

void quorvane_app_open_groupinfo(quorvane_app *app) {
    if (app && app->conv_open) app_screen_open(app, QV_SCR_GROUPINFO);
}

void quorvane_app_open_channels(quorvane_app *app) { app_screen_open(app, QV_SCR_CHANNELS); }
void quorvane_app_open_search(quorvane_app *app) { app_screen_open(app, QV_SCR_SEARCH); }
void quorvane_app_open_admin(quorvane_app *app) { app_screen_open(app, QV_SCR_ADMIN); }
void quorvane_app_open_newchannel(quorvane_app *app) { app_screen_open(app, QV_SCR_NEWCHANNEL); }

/* ---- account ---- */

void quorvane_app_account_deleted(quorvane_app *app) {
    if (!app) return;
    char dir[sizeof app->account_dir];
    std::memcpy(dir, app->account_dir, sizeof dir);
    app_logout(app);
    if (dir[0]) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        if (ec || std::filesystem::exists(dir, ec))
            n_log(LOG_ERR, "account deleted, but its local directory could not be fully removed");
    }
    app->account_dir[0] = '\0';
    login_forget(app);
    save_loginprefs(app);
    app->screen = QV_SCR_LOGIN;
    app->redraw = 1;
    set_status_held(app, QV_ST_SUCCESS, "Your account was deleted from the server and this device.");
}

void quorvane_app_password_changed(quorvane_app *app, const char *new_password) {
    if (!app || !new_password || !new_password[0]) return;
    if (login_set_password(app, new_password)) save_loginprefs(app);
}
