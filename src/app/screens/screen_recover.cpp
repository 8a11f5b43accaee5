/*
 * Runs the forgotten-password form on the toolkit. The window is built on the first draw; each
 * later draw fills the fields once if asked, renews the account line from the sign-in card, lays
 * out and draws. Submitting classifies the secret field as a recovery key, an e-mailed code or an
 * operator's reset code, and checks the new password typed twice. It then hands both to one of
 * three entry points that all go through recover_with, which parks the secret in its slot, sets
 * the recovery flags and starts the connection. The typed fields are emptied after an action
 * starts, on Escape and on release.
 */
#include "screen_recover.h"

#include "app.h"
#include "client_autofill.h"
#include "n_gui_kinds.h"
#include "quorvane_backup.h"
#include "quorvane_crypto.h"

#include <cstdio>
#include <cstring>

namespace {

// The order follows QV_RC_SECRET, QV_RC_NEW and QV_RC_AGAIN, the indexes rc_build uses for labels
// and fields.
constexpr const char *kRcFieldNames[QV_RC_FIELDS] = {"Recovery key, reset code, or emailed code", "New password",
                                                     "New password, again"};
constexpr char kRcText[] =
    "Enter your recovery key and a new password: you keep your account, contacts and groups, and your history comes "
    "back from your backup. Lost the key too? Type a reset code from the server's operator, or have one emailed (it "
    "works 24 hours later): you get your account name back with new keys, and your groups re-admit you.";

void rc_clear_fields(quorvane_app *app) {
    for (int32_t f : app->recover.field) pw_clear(app, f);
}

// Toolkit callbacks: the user pointer is the app, and each asks for a redraw after acting.
void rccb_back(int, void *user) {
    auto *app = static_cast<quorvane_app *>(user);
    ui_recover_escape(app);
    app->redraw = 1;
}

void rccb_go(int, void *user) {
    auto *app = static_cast<quorvane_app *>(user);
    ui_recover_gui_submit(app);
    app->redraw = 1;
}

// The request's result is dropped because it reports through the status line itself.
void rccb_mailme(int, void *user) {
    auto *app = static_cast<quorvane_app *>(user);
    (void)quorvane_app_email_reset_request(app);  // it reports through the status line
    app->redraw = 1;
}

// On failure the window id stays below 0, every other function then does nothing, and the next
// draw tries again. The secret field holds at most sizeof recover_field - 1 (127) characters with
// flag 0; the password fields hold QV_FORM_PASSWORD_MAX with flag 1.
void rc_build(quorvane_app *app) {
    recover_screen &r = app->recover;
    r.win = pw_window(app, "recover");
    if (r.win < 0) return;
    r.title = pw_label(app, r.win, "Forgot password", 0);
    r.back = pw_button(app, r.win, "Back", rccb_back, QV_ROLE_SECONDARY);
    pw_labels(app, r.win, r.text, QV_FORM_TEXT_LINES, 1);
    r.account = pw_label(app, r.win, "", 0);
    for (int i = 0; i < QV_RC_FIELDS; i++) {
        r.label[i] = pw_label(app, r.win, kRcFieldNames[i], 1);
        r.field[i] = i == QV_RC_SECRET ? pw_field(app, r.win, sizeof r.recover_field - 1, 0) : pw_field(app, r.win, QV_FORM_PASSWORD_MAX, 1);
    }
    r.go = pw_button(app, r.win, "Reset my password", rccb_go, QV_ROLE_PRIMARY);
    r.mailme = pw_button(app, r.win, "Email me a reset code", rccb_mailme, QV_ROLE_SECONDARY);
    pw_labels(app, r.win, r.status, QV_FORM_STATUS_LINES, 1);
}

// Every frame: a window built again (a theme change) shows it too.
void rc_account_line(quorvane_app *app) {
    // Empty fields on the sign-in card show as placeholders; snprintf cuts a longer pair at 199
    // characters.
    const char *user = ui_textfield_text(&app->login.f_user), *server = ui_textfield_text(&app->login.f_server);
    char account[200];
    std::snprintf(account, sizeof account, "Account: %s on %s", *user ? user : "(no username)", *server ? server : "(no server)");
    n_gui_label_set_text(app->gui, app->recover.account, account);
}

// Copies the waiting text into the secret field and then wipes the buffer, so the text lives only
// in the field. Focus goes to the new password when something was filled in, otherwise to the
// secret field.
void rc_prefill(quorvane_app *app) {
    recover_screen &r = app->recover;
    n_gui_textarea_set_text(app->gui, r.field[QV_RC_SECRET], r.recover_field);
    pw_clear(app, r.field[QV_RC_NEW]);
    pw_clear(app, r.field[QV_RC_AGAIN]);
    n_gui_set_focus(app->gui, r.recover_field[0] ? r.field[QV_RC_NEW] : r.field[QV_RC_SECRET]);
    quorvane_cleanse(r.recover_field, sizeof r.recover_field);
    set_status(app, QV_ST_PROGRESS, "");
}

}  // namespace

// Only -1 from the key decoder goes on to the code checks; 0 is a key, -2 a key with a typo, and
// any other value not a key. Exactly six ASCII digits, such as 042917, make an e-mailed code; this
// is tested before the reset-code decoder. Decoded bytes are wiped before returning.
recover_kind ui_recover_classify(const char *t) {
    uint8_t key[32];
    const int rk = quorvane_rk_decode(t, key);
    quorvane_cleanse(key, sizeof key);
    if (rk == 0) return QV_RK_RECOVERY_KEY;
    if (rk == -2) return QV_RK_KEY_TYPO;
    if (rk != -1) return QV_RK_NOT_KEY;
    if (std::strlen(t) == 6 && std::strspn(t, "0123456789") == 6) return QV_RK_EMAIL_CODE;
    uint8_t code[10];
    const int rc = quorvane_reset_code_decode(t, code);
    quorvane_cleanse(code, sizeof code);
    return rc == 0 ? QV_RK_RESET_CODE : QV_RK_NOT_KEY;
}

void ui_recover_gui_layout(quorvane_app *app) {
    recover_screen &r = app->recover;
    if (!app->gui || r.win < 0) return;
    pw_place p = pw_place_begin(app, r.win, r.title, r.back);
    const float tw = pw_text_width(app);
    pw_wrap(app, kRcText, r.text, QV_FORM_TEXT_LINES, tw);
    pw_place_lines(&p, r.text, QV_FORM_TEXT_LINES);
    pw_place_gap(&p, 16 * p.s);
    pw_place_lines(&p, &r.account, 1);
    pw_place_gap(&p, 8 * p.s);
    for (int i = 0; i < QV_RC_FIELDS; i++) pw_place_field(&p, r.label[i], r.field[i]);
    pw_place_button(&p, r.go);
    pw_place_button(&p, r.mailme);
    // The gap shrinks as the scale grows: at scale 1 it is 6 - 12 = -6, pulling the status lines
    // up, and at scale 0.5 it is 0.
    pw_place_gap(&p, 6 - 12 * p.s);
    pw_status(app, r.status, QV_FORM_STATUS_LINES, tw);
    pw_place_lines(&p, r.status, QV_FORM_STATUS_LINES);
    pw_place_end(&p);
}

void ui_recover_draw(quorvane_app *app) {
    recover_screen &r = app->recover;
    if (!app->gui) return;
    if (r.win < 0) {
        rc_build(app);
        if (r.win < 0) return;
    }
    // The flag is cleared before filling, so the prefill runs once per goto, not every frame.
    if (r.recover_fill) {
        r.recover_fill = 0;
        rc_prefill(app);
    }
    rc_account_line(app);
    ui_recover_gui_layout(app);
    pw_draw(app, r.win);
}

void ui_recover_gui_submit(quorvane_app *app) {
    recover_screen &r = app->recover;
    if (!app->gui || r.win < 0) return;
    // All three actions sign in to the server and username on the sign-in card, so both must be
    // filled first.
    if (!app->login.f_server.length || !app->login.f_user.length) {
        form_refuse(app, "Fill in the server and username on the sign-in card.");
        return;
    }
    const char *t = pw_text(app, r.field[QV_RC_SECRET]), *fresh = pw_text(app, r.field[QV_RC_NEW]),
               *again = pw_text(app, r.field[QV_RC_AGAIN]);
    // Both flags are false for an empty new password. A recovery key then gets its own message,
    // while a code with both passwords empty falls to "Choose a new password, the same twice."
    const bool twice = *fresh && pw_same(fresh, again), short_one = *fresh && !quorvane_password_long_enough(fresh);
    int acted = 0;
    switch (ui_recover_classify(t)) {
    case QV_RK_RECOVERY_KEY:
        if (!*fresh) form_refuse(app, "Choose a new password.");
        else if (short_one) form_refuse(app, QV_PASSWORD_TOO_SHORT);
        else if (!twice) form_refuse(app, "The two new passwords differ.");
        else acted = 1, (void)quorvane_app_recover(app, t, fresh);
        break;
    case QV_RK_KEY_TYPO: form_refuse(app, "That key has a typo."); break;
    case QV_RK_NOT_KEY: form_refuse(app, "That is not a recovery key."); break;
    case QV_RK_EMAIL_CODE:
        if (short_one) form_refuse(app, QV_PASSWORD_TOO_SHORT);
        else if (!twice) form_refuse(app, "Choose a new password, the same twice.");
        else acted = 1, (void)quorvane_app_email_reset(app, t, fresh);
        break;
    case QV_RK_RESET_CODE:
        if (short_one) form_refuse(app, QV_PASSWORD_TOO_SHORT);
        else if (!twice) form_refuse(app, "Choose a new password, the same twice.");
        else acted = 1, (void)quorvane_app_reset_claim(app, t, fresh);
        break;
    }
    // the action took its copies (and set its own status)
    if (acted) rc_clear_fields(app);
    app->redraw = 1;
}

// Each poll passes the three fields and this screen's id to pw_wipe_unless.
void ui_recover_poll(quorvane_app *app) { pw_wipe_unless(app, QV_SCR_RECOVER, app->recover.field, QV_RC_FIELDS); }

// Empties the fields and status, then sets the screen directly rather than through a screen-open
// call.
void ui_recover_escape(quorvane_app *app) {
    rc_clear_fields(app);
    set_status(app, QV_ST_PROGRESS, "");
    app->screen = QV_SCR_LOGIN;
}

namespace {

// The three ways back into an account without the old password share one
// road: the secret goes where the connection reads it, the new password
// into the form, and the connection starts in MODE.
int recover_with(quorvane_app *app, const char *secret, const char *new_password, char *slot, size_t cap, int mode) {
    if (!app || !secret || !new_password) return -1;
    // A secret must fit its slot with its terminator; with the 8-byte e-mail slot, up to 7
    // characters pass. A new password that login_set_password refuses gets the same message.
    if (std::strlen(secret) >= cap || !login_set_password(app, new_password)) {
        set_status(app, QV_ST_ERROR, "That is too long.");
        return -1;
    }
    std::memcpy(slot, secret, std::strlen(secret) + 1);
    // Register mode is turned off so the connection signs in rather than registers.
    if (app->login.register_mode) login_toggle_mode(app);
    // The flags are set and the waiting field wiped before start_connect is called.
    app->recover.recovery_run = 1;
    quorvane_cleanse(app->recover.recover_field, sizeof app->recover.recover_field);
    app->recover.preauth_pending = 1;
    const int rc = start_connect(app, mode);
    quorvane_cleanse(slot, cap);  // handed on or refused: either way not kept
    // refused before it started: no recovery signs in, and the next sign-in
    // must be offered the history's backup as any other is
    if (rc != 0) app->recover.recovery_run = app->recover.preauth_pending = 0;
    return rc;
}

}  // namespace

// A recovery key uses mode 0; the reset and e-mailed codes both use mode 1, each with its own
// slot.
int quorvane_app_recover(quorvane_app *app, const char *recovery_key, const char *new_password) {
    return app ? recover_with(app, recovery_key, new_password, app->recover.recovery_key, sizeof app->recover.recovery_key, 0) : -1;
}

int quorvane_app_reset_claim(quorvane_app *app, const char *reset_code, const char *new_password) {
    return app ? recover_with(app, reset_code, new_password, app->recover.reset_code, sizeof app->recover.reset_code, 1) : -1;
}

int quorvane_app_email_reset(quorvane_app *app, const char *email_code, const char *new_password) {
    return app ? recover_with(app, email_code, new_password, app->recover.email_code, sizeof app->recover.email_code, 1) : -1;
}

void ui_recover_release(quorvane_app *app) {
    rc_clear_fields(app);
    // the run this worker signed in with ends with it, recovered or failed:
    // the next sign-in is asked for the history's key as any other is
    recover_screen &r = app->recover;
    quorvane_cleanse(r.recover_field, sizeof r.recover_field);
    r.recovery_run = r.preauth_pending = 0;
}

// The word is ignored; setting recover_fill makes the next draw copy recover_field into the form
// and wipe it.
int ui_recover_goto(quorvane_app *app, const char *word) {
    (void)word;
    app->screen = QV_SCR_RECOVER;
    app->recover.recover_fill = 1;
    return 1;
}
