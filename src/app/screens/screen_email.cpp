/*
 * Runs the account e-mail screen in a toolkit window. On the first draw em_build creates the
 * widgets; after that, each draw empties the secret fields if asked, refreshes the state lines and
 * button visibility from the worker, lays the form out and draws it. Button callbacks check what
 * was typed, hand the request to the worker and show a progress status; the worker's answer
 * arrives later through ui_email_poll, which turns its code into a status line. The poll also
 * wipes the password and code fields whenever another screen is current, and redraws when the
 * e-mail state changes. From the conversation list it opens this screen once with a held warning
 * when a reset by e-mail is pending.
 */
#include "screen_email.h"

#include "app.h"
#include "client_account.h"
#include "n_gui_kinds.h"
#include "worker.h"
#include "worker_account.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr char kEmText[] =
    "An email address is optional. With one you can sign in with it instead of your username, and get your account "
    "back by email if you lose both your password and your recovery key. The server's operator can see it; nobody "
    "else can. Changing it asks for your password and tells your old address.";

// The widget id is ignored. user is the app, as passed to every button by pw_button.
void emcb_back(int, void *user) {
    auto *app = static_cast<quorvane_app *>(user);
    ui_email_escape(app);
    app->redraw = 1;
}

// Checks run in order: an address without '@', then an empty password. Only when the worker
// accepts is the password emptied; the address stays. On a refused call, fields and status are
// left unchanged.
void emcb_send(int, void *user) {
    auto *app = static_cast<quorvane_app *>(user);
    email_screen &e = app->email;
    const char *address = pw_text(app, e.addr), *password = pw_text(app, e.pass);
    if (!std::strchr(address, '@')) set_status(app, QV_ST_ERROR, "Type the address.");
    else if (!*password) set_status(app, QV_ST_ERROR, "Type your password: it is asked again.");
    else if (app->worker && quorvane_worker_email_set(app->worker, address, password) == 0) {
        pw_clear(app, e.pass);
        set_status(app, QV_ST_PROGRESS, "Sending a code…");
    }
    app->redraw = 1;
}

// The field holds at most 6 bytes, so this refuses shorter codes. Example: "1234" has length 4 and
// gets the error.
void emcb_confirm(int, void *user) {
    auto *app = static_cast<quorvane_app *>(user);
    email_screen &e = app->email;
    const char *code = pw_text(app, e.code);
    if (std::strlen(code) != 6) set_status(app, QV_ST_ERROR, "The code has six digits.");
    else if (app->worker && quorvane_worker_email_verify(app->worker, code) == 0) {
        pw_clear(app, e.code);
        set_status(app, QV_ST_PROGRESS, "Checking…");
    }
    app->redraw = 1;
}

// Removal needs only the password, not the address field.
void emcb_remove(int, void *user) {
    auto *app = static_cast<quorvane_app *>(user);
    email_screen &e = app->email;
    const char *password = pw_text(app, e.pass);
    if (!*password) set_status(app, QV_ST_ERROR, "Type your password to remove the address.");
    else if (app->worker && quorvane_worker_email_remove(app->worker, password) == 0) {
        pw_clear(app, e.pass);
        set_status(app, QV_ST_PROGRESS, "Removing…");
    }
    app->redraw = 1;
}

// No local check: the worker's answer says through the poll whether there was a reset to cancel.
void emcb_cancel_reset(int, void *user) {
    auto *app = static_cast<quorvane_app *>(user);
    if (app->worker && quorvane_worker_reset_cancel(app->worker) == 0) set_status(app, QV_ST_PROGRESS, "Cancelling the reset…");
    app->redraw = 1;
}

// Built once. If the window cannot be made, the function returns and every draw tries again.
void em_build(quorvane_app *app) {
    email_screen &e = app->email;
    e.win = pw_window(app, "email");
    if (e.win < 0) return;
    e.title = pw_label(app, e.win, "Email", 0);
    e.back = pw_button(app, e.win, "Back", emcb_back, QV_ROLE_SECONDARY);
    pw_labels(app, e.win, e.text, QV_FORM_TEXT_LINES, 1);
    pw_labels(app, e.win, e.state, 3, 0);
    e.cancel_reset = pw_button(app, e.win, "Cancel the reset — it was not me", emcb_cancel_reset, QV_ROLE_PRIMARY);
    e.addr_label = pw_label(app, e.win, "Address", 1);
    e.addr = pw_field(app, e.win, 254, 0);
    e.pass_label = pw_label(app, e.win, "Your password", 1);
    e.pass = pw_field(app, e.win, QV_FORM_PASSWORD_MAX, 1);
    e.send = pw_button(app, e.win, "Send a code to this address", emcb_send, QV_ROLE_PRIMARY);
    e.code_label = pw_label(app, e.win, "The code you received", 1);
    e.code = pw_field(app, e.win, 6, 0);
    e.confirm = pw_button(app, e.win, "Confirm", emcb_confirm, QV_ROLE_SECONDARY);
    e.remove = pw_button(app, e.win, "Remove the address", emcb_remove, QV_ROLE_SECONDARY);
    pw_labels(app, e.win, e.status, QV_FORM_STATUS_LINES, 1);
    // -1 matches no real shape, so the first em_refresh always requests a relayout.
    e.shape[0] = e.shape[1] = e.shape[2] = -1;
}

void em_clear_fields(quorvane_app *app) {
    pw_clear(app, app->email.pass);
    pw_clear(app, app->email.code);
}

// The state lines and the buttons that depend on the state.
void em_refresh(quorvane_app *app) {
    email_screen &e = app->email;
    quorvane_email_info info{};
    // known holds only when the worker returns 1. Otherwise the text reads "No address." and both
    // state-dependent buttons are hidden.
    const bool known = app->worker && quorvane_worker_email_info(app->worker, &info) == 1;
    char text[350];
    if (known && info.address[0]) std::snprintf(text, sizeof text, "Address: %s (verified)", info.address);
    else std::snprintf(text, sizeof text, "No address.");
    // The pending address is appended after the first sentence. snprintf truncates the whole text
    // at 350 bytes.
    if (known && info.pending[0]) {
        const size_t n = std::strlen(text);
        std::snprintf(text + n, sizeof text - n, "  Waiting for the code sent to %s.", info.pending);
    }
    const int lines = pw_wrap(app, text, e.state, 3, pw_text_width(app));
    const bool reset = known && info.reset_at_ms != 0, verified = known && info.address[0];
    n_gui_set_widget_visible(app->gui, e.cancel_reset, reset);
    n_gui_set_widget_visible(app->gui, e.remove, verified);
    // Example: a verified address, no reset, wrapping to 2 lines gives {2,0,1}. Any change from
    // the stored shape re-places the form, so shown or hidden buttons take or give up their space.
    const int shape[3] = {lines, reset, verified};
    if (std::memcmp(shape, e.shape, sizeof shape) != 0) {
        std::memcpy(e.shape, shape, sizeof shape);
        app->relayout_pending = 1;
    }
}

}  // namespace

// Role 1 gets the operator's wording for code 1. Code 8, and any code not listed, fall to the
// generic line.
const char *ui_email_answer(int code, int role) {
    switch (code) {
    case 0: return "Done.";
    case 1:
        return role == 1 ? "This server sends no email yet. Start it with --mail-cmd and --mail-from (OPERATIONS.md, Email)."
                         : "This server sends no email. The person who runs it can switch it on.";
    case 2: return "That is not an address we can use.";
    case 3: return "Another account uses that address.";
    case 4: return "Wrong password. Nothing changed.";
    case 5: return "That code is not right.";
    case 6: return "The code expired. Send a new one.";
    case 7: return "Too many attempts. Wait a minute.";
    case 9: return "Nothing to confirm or cancel.";
    default: return "The server could not do it.";
    }
}

// However it is reached (the settings' button, a reset warning, a scripted
// run): empty secret fields, and no words of the screen before.
void ui_email_enter(quorvane_app *app, int) {
    // The fields are emptied on the next draw rather than here, since the widgets may not exist
    // yet.
    app->email.clear_fields = 1;
    set_status(app, QV_ST_PROGRESS, "");
}

void ui_email_open(quorvane_app *app) { app_screen_open(app, QV_SCR_EMAIL); }

// Placement follows build order. The explanation is rewrapped each time because its width follows
// the display. Hidden widgets take no space, since each pw_place call skips unshown ones.
void ui_email_gui_layout(quorvane_app *app) {
    email_screen &e = app->email;
    if (!app->gui || e.win < 0) return;
    pw_place p = pw_place_begin(app, e.win, e.title, e.back);
    const float tw = pw_text_width(app);
    pw_wrap(app, kEmText, e.text, QV_FORM_TEXT_LINES, tw);
    pw_place_lines(&p, e.text, QV_FORM_TEXT_LINES);
    pw_place_gap(&p, 16 * p.s);
    pw_place_lines(&p, e.state, 3);
    pw_place_gap(&p, 8 * p.s);
    if (pw_shown(app, e.cancel_reset)) {
        pw_place_button(&p, e.cancel_reset);
        pw_place_gap(&p, 4 * p.s);
    }
    pw_place_field(&p, e.addr_label, e.addr);
    pw_place_field(&p, e.pass_label, e.pass);
    pw_place_button(&p, e.send);
    pw_place_field(&p, e.code_label, e.code);
    pw_place_button(&p, e.confirm);
    pw_place_button(&p, e.remove);
    pw_place_gap(&p, 6 - 12 * p.s);
    pw_status(app, e.status, QV_FORM_STATUS_LINES, tw);
    pw_place_lines(&p, e.status, QV_FORM_STATUS_LINES);
    pw_place_end(&p);
}

// The order matters: em_refresh changes visibility and shape, which the layout that follows must
// see before drawing.
void ui_email_draw(quorvane_app *app) {
    email_screen &e = app->email;
    if (!app->gui) return;
    if (e.win < 0) {
        em_build(app);
        if (e.win < 0) return;
    }
    if (e.clear_fields) {
        e.clear_fields = 0;
        em_clear_fields(app);
    }
    em_refresh(app);
    ui_email_gui_layout(app);
    pw_draw(app, e.win);
}

// Enter confirms when a code is typed, otherwise it sends the address.
void ui_email_gui_submit(quorvane_app *app) {
    email_screen &e = app->email;
    if (!app->gui || e.win < 0) return;
    if (*pw_text(app, e.code)) emcb_confirm(e.confirm, app);
    else emcb_send(e.send, app);
}

void ui_email_poll(quorvane_app *app) {
    email_screen &e = app->email;
    const int32_t fields[2] = {e.pass, e.code};
    // The wipe runs on every poll while another screen is current, even without a worker.
    pw_wipe_unless(app, QV_SCR_EMAIL, fields, 2);
    if (!app->worker) return;
    uint8_t code = 0;
    if (quorvane_worker_take_email_ack(app->worker, &code) == 1)
        set_status(app, code == 0 ? QV_ST_SUCCESS : QV_ST_ERROR, ui_email_answer(code, app->self_role));
    quorvane_email_info info{};
    const int known = quorvane_worker_email_info(app->worker, &info);
    // the state the screen shows arrives after the answer: it is drawn when it comes
    const uint64_t seen = pw_fingerprint(&info, sizeof info) ^ static_cast<uint64_t>(known);
    if (app->screen == QV_SCR_EMAIL && seen != e.seen) app->redraw = 1;
    e.seen = seen;
    // The warning fires only from the conversation list, only once (reset_warned is never cleared
    // here), and only with a known pending reset.
    if (app->screen != QV_SCR_ROSTER || e.reset_warned || known != 1 || !info.reset_at_ms) return;
    e.reset_warned = 1;
    ui_email_open(app);
    // Milliseconds become seconds. If localtime_r fails, text stays empty and the undated warning
    // is used instead.
    const time_t at = static_cast<time_t>(info.reset_at_ms / 1000);
    struct tm local;
    char text[200] = "";
    if (localtime_r(&at, &local))
        std::strftime(text, sizeof text,
                      "Someone asked to reset your account by email. It would work from %d %b %H:%M. If it was not you, cancel it now.",
                      &local);
    set_status_held(app, QV_ST_WARNING, text[0] ? text : "Someone asked to reset your account by email. If it was not you, cancel it now.");
}

void ui_email_escape(quorvane_app *app) {
    // Every way out empties the password and code before settings is shown.
    em_clear_fields(app);
    app->screen = QV_SCR_SETTINGS;
}

void ui_email_release(quorvane_app *app) { em_clear_fields(app); }

int ui_email_goto(quorvane_app *app, const char *word) {
    (void)word;
    // word is ignored.
    ui_email_open(app);
    return 1;
}
