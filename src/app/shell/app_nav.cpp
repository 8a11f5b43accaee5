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

namespace {

// The password field and its area take NEW_PASSWORD; false when it does not fit.
bool put_password(quorvane_app *app, const char *new_password) {
    if (!ui_textfield_set_utf8(&app->login.f_pass, new_password)) return false;
    if (app->gui && app->login.area[QV_LF_PASS] >= 0) n_gui_textarea_set_text(app->gui, app->login.area[QV_LF_PASS], new_password);
    return true;
}

// The three ways back into an account without the old password share one
// road: the secret goes where the connection reads it, the new password
// into the form, and the connection starts in MODE.
int recover_with(quorvane_app *app, const char *secret, const char *new_password, char *slot, size_t cap, int mode) {
    if (!app || !secret || !new_password) return -1;
    if (std::strlen(secret) >= cap || !put_password(app, new_password)) {
        set_status(app, QV_ST_ERROR, "That is too long.");
        return -1;
    }
    std::memcpy(slot, secret, std::strlen(secret) + 1);
    if (app->login.register_mode) login_toggle_mode(app);
    app->recover.recovery_run = 1;
    quorvane_cleanse(app->recover.recover_field, sizeof app->recover.recover_field);
    app->recover.preauth_pending = 1;
    const int rc = start_connect(app, mode);
    quorvane_cleanse(slot, cap);  // handed on or refused: either way not kept
    return rc;
}

}  // namespace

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
    chat_draft_keep(app);  // the composer is emptied below: the draft waits for its conversation
    app->conv_open = 1;
    app->conv_seen = 0;
    app->roster.unread_refresh = 1;
    std::memmove(app->conv_id, conv_id, sizeof app->conv_id);
    quorvane_copy_cstr(app->conv_title, sizeof app->conv_title, title);
    app->chat.chat_scroll = app->chat.chat_scroll_max = 0;
    app->chat.chat_popup[0] = app->chat.chat_popup[1] = app->chat.chat_selecting = app->chat.chat_menu = 0;
    app->chat.chat_react_mode = app->chat.chat_edit_mode = app->chat.chat_reply_mode = 0;
    app->chat.receipt_count = static_cast<size_t>(-1);
    ui_composer_clear(&app->chat.composer);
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

void quorvane_app_open_profile(quorvane_app *app, const uint8_t user_id[16], const uint8_t *conv_id) {
    if (!app || !user_id) return;
    std::memmove(app->profile.profile_user, user_id, 16);
    app->profile.profile_has_conv = conv_id != nullptr;
    if (conv_id) std::memmove(app->profile.profile_conv, conv_id, 16);
    else std::memset(app->profile.profile_conv, 0, 16);
    app->profile.profile_open = 1;
    app_screen_open(app, QV_SCR_PROFILE);
}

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
    ui_textfield_clear(&app->login.f_user);
    app_wipe_secrets(app);
    if (app->gui && app->login.area[QV_LF_USER] >= 0) n_gui_textarea_set_text(app->gui, app->login.area[QV_LF_USER], "");
    app->login.remember_user = app->login.remember_pass = app->login.auto_signin = 0;
    save_loginprefs(app);
    app->screen = QV_SCR_LOGIN;
    app->redraw = 1;
    set_status(app, QV_ST_SUCCESS, "Your account was deleted from the server and this device.");
}

int quorvane_app_recover(quorvane_app *app, const char *recovery_key, const char *new_password) {
    return app ? recover_with(app, recovery_key, new_password, app->recover.recovery_key, sizeof app->recover.recovery_key, 0) : -1;
}

int quorvane_app_reset_claim(quorvane_app *app, const char *reset_code, const char *new_password) {
    return app ? recover_with(app, reset_code, new_password, app->recover.reset_code, sizeof app->recover.reset_code, 1) : -1;
}

int quorvane_app_email_reset(quorvane_app *app, const char *email_code, const char *new_password) {
    return app ? recover_with(app, email_code, new_password, app->recover.email_code, sizeof app->recover.email_code, 1) : -1;
}

void quorvane_app_password_changed(quorvane_app *app, const char *new_password) {
    if (!app || !new_password || !new_password[0]) return;
    if (put_password(app, new_password)) save_loginprefs(app);
}
