/*
 * Drives the password-change form. Submit checks the three fields, queues the change with the
 * worker, keeps the new password in `pending`, wipes the fields and starts a wait. Poll runs every
 * tick: it wipes the fields whenever another screen is showing, and while waiting takes the
 * worker's answer code, maps it through ui_chpass_answer, and passes `pending` on when the change
 * took effect. Every way out of the wait goes through cp_end_wait, which also wipes `pending`.
 * Back is refused while the wait is active.
 */
#include "screen_chpass.h"

#include "app.h"
#include "client_autofill.h"
#include "n_gui_kinds.h"
#include "quorvane_crypto.h"
#include "worker.h"
#include "worker_account.h"

#include <cstring>

namespace {

// Indexed by QV_CP_CURRENT, QV_CP_NEW and QV_CP_AGAIN, matching the field ids built from them.
constexpr const char *kCpFieldNames[QV_CP_FIELDS] = {"Current password", "New password", "New password, again"};
constexpr char kCpText[] =
    "Your contacts will not notice anything: your identity stays the same. Your other devices will ask for the new "
    "password, then once for the old one. If you think the old password leaked: changing it cannot reach a copy of "
    "your old account record that someone already took.";

void cp_clear_fields(quorvane_app *app) {
    for (int32_t f : app->chpass.field) pw_clear(app, f);
}

// Ending the wait and wiping the new password always go together, on an answer, a lost wait, Enter
// or release.
void cp_end_wait(quorvane_app *app) {
    app_await_end(&app->chpass.wait);
    quorvane_cleanse(app->chpass.pending, sizeof app->chpass.pending);
}

void cpcb_back(int, void *user) {
    auto *app = static_cast<quorvane_app *>(user);
    ui_chpass_escape(app);
    app->redraw = 1;
}

void cpcb_go(int, void *user) {
    auto *app = static_cast<quorvane_app *>(user);
    ui_chpass_gui_submit(app);
    app->redraw = 1;
}

void cp_build(quorvane_app *app) {
    chpass_screen &c = app->chpass;
    c.win = pw_window(app, "chpass");
    if (c.win < 0) return;
    c.title = pw_label(app, c.win, "Change password", 0);
    c.back = pw_button(app, c.win, "Back", cpcb_back, QV_ROLE_SECONDARY);
    pw_labels(app, c.win, c.text, QV_FORM_TEXT_LINES, 1);
    for (int i = 0; i < QV_CP_FIELDS; i++) {
        c.label[i] = pw_label(app, c.win, kCpFieldNames[i], 1);
        c.field[i] = pw_field(app, c.win, QV_FORM_PASSWORD_MAX, 1);
    }
    c.go = pw_button(app, c.win, "Change password", cpcb_go, QV_ROLE_PRIMARY);
    pw_labels(app, c.win, c.status, QV_FORM_STATUS_LINES, 1);
}

}  // namespace

// Code 254 still counts as changed, with a warning instead of success. Any code not listed is
// treated as a server error with nothing changed.
chpass_answer ui_chpass_answer(int code) {
    switch (code) {
    case 0: return {QV_ST_SUCCESS, "Password changed.", true};
    case 1: return {QV_ST_ERROR, "The current password is wrong. Nothing changed.", false};
    case 2: return {QV_ST_ERROR, "Too many attempts. Wait a minute and try again.", false};
    case 254:
        return {QV_ST_WARNING, "Password changed, but this device could not save it: next start, it asks for the old one once.", true};
    default: return {QV_ST_ERROR, "The server could not change it. Nothing changed.", false};
    }
}

// Entering always drops any earlier wait and its pending password, then starts with empty fields
// and no status.
void ui_chpass_enter(quorvane_app *app, int) {
    cp_end_wait(app);
    cp_clear_fields(app);
    set_status(app, QV_ST_PROGRESS, "");
}

void ui_chpass_gui_layout(quorvane_app *app) {
    chpass_screen &c = app->chpass;
    if (!app->gui || c.win < 0) return;
    pw_place p = pw_place_begin(app, c.win, c.title, c.back);
    const float tw = pw_text_width(app);
    pw_wrap(app, kCpText, c.text, QV_FORM_TEXT_LINES, tw);
    pw_place_lines(&p, c.text, QV_FORM_TEXT_LINES);
    pw_place_gap(&p, 16 * p.s);
    for (int i = 0; i < QV_CP_FIELDS; i++) pw_place_field(&p, c.label[i], c.field[i]);
    pw_place_button(&p, c.go);
    // A negative gap at most scales pulls the status up. At scale 1 it is 6-12 = -6.
    pw_place_gap(&p, 6 - 12 * p.s);
    pw_status(app, c.status, QV_FORM_STATUS_LINES, tw);
    pw_place_lines(&p, c.status, QV_FORM_STATUS_LINES);
    pw_place_end(&p);
}

void ui_chpass_draw(quorvane_app *app) {
    if (!app->gui) return;
    if (app->chpass.win < 0) {
        cp_build(app);
        if (app->chpass.win < 0) return;
    }
    ui_chpass_gui_layout(app);
    pw_draw(app, app->chpass.win);
}

void ui_chpass_gui_submit(quorvane_app *app) {
    chpass_screen &c = app->chpass;
    // A second submit while waiting would overwrite `pending` before its answer, so it is ignored.
    if (!app->gui || c.win < 0 || c.wait.active) return;
    const char *cur = pw_text(app, c.field[QV_CP_CURRENT]), *fresh = pw_text(app, c.field[QV_CP_NEW]),
               *again = pw_text(app, c.field[QV_CP_AGAIN]);
    // Only the first failing check is reported. An empty third field passes this test but then
    // fails the comparison below, since the new password is not empty.
    if (!*cur || !*fresh) {
        form_refuse(app, "Fill in all three fields.");
    } else if (!quorvane_password_long_enough(fresh)) {
        form_refuse(app, QV_PASSWORD_TOO_SHORT);
    } else if (!pw_same(fresh, again)) {
        form_refuse(app, "The two new passwords differ.");
    } else if (pw_same(fresh, cur)) {
        form_refuse(app, "That is the password you have.");
    } else if (std::strlen(fresh) > QV_FORM_PASSWORD_MAX) {
        form_refuse(app, "That password is too long.");
    } else if (!app->worker || app->worker_code != QV_WS_CONNECTED ||
               quorvane_worker_change_password(app->worker, cur, fresh) != 0) {
        set_status(app, QV_ST_ERROR, "Not connected.");
    } else {
        // The copy includes the terminator. The fields are wiped right after, so the password
        // lives only in `pending` until the answer.
        std::memcpy(c.pending, fresh, std::strlen(fresh) + 1);
        cp_clear_fields(app);
        app_await_begin(&c.wait);
        set_status(app, QV_ST_PROGRESS, "Changing your password…");
    }
    app->redraw = 1;
}

void ui_chpass_poll(quorvane_app *app) {
    chpass_screen &c = app->chpass;
    // Runs before the wait check, so the fields are wiped whenever this screen is not showing,
    // waiting or not.
    pw_wipe_unless(app, QV_SCR_CHPASS, c.field, QV_CP_FIELDS);
    if (!c.wait.active) return;
    uint8_t code = 0;
    if (app->worker && quorvane_worker_take_password_change(app->worker, &code) == 1) {
        const chpass_answer a = ui_chpass_answer(code);
        // `pending` must be handed over before cp_end_wait wipes it on the next line.
        if (a.changed) quorvane_app_password_changed(app, c.pending);
        cp_end_wait(app);
        set_status(app, a.kind, a.text);
    } else if (app_await_lost(&c.wait, app)) {
        cp_end_wait(app);
        set_status(app, QV_ST_ERROR, QV_AWAIT_NO_ANSWER);
    }
}

// Refused while waiting. Otherwise the fields are wiped before leaving for Settings.
void ui_chpass_escape(quorvane_app *app) {
    if (app->chpass.wait.active) return;
    cp_clear_fields(app);
    app->screen = QV_SCR_SETTINGS;
}

void ui_chpass_release(quorvane_app *app) {
    cp_end_wait(app);
    cp_clear_fields(app);
}
