/*
 * Shows the form asking for the previous password when this device still keeps its keys under it,
 * offering three ways out: hand the typed password to the worker, link the device again, or sign
 * out. The window is built on first draw and laid out again every frame. ui_keystale_open arms
 * stale_fill, so the next draw empties and focuses the field. The poll wipes the field once the
 * screen is left by any path, and shows the worker's key-file decision text as a held warning,
 * once for each different text.
 */
#include "screen_keystale.h"

#include "app.h"
#include "n_gui_kinds.h"
#include "worker.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr char kKsText[] =
    "Your password was changed on another device, and this device still keeps its keys under your PREVIOUS "
    "password. Enter it once to keep this device as it is. If you do not remember it, link this device again: it "
    "keeps its history, and replaces itself in your account.";

// Submit does the checking; the callback only asks for a redraw.
void kscb_keep(int, void *user) {
    auto *app = static_cast<quorvane_app *>(user);
    ui_keystale_gui_submit(app);
    app->redraw = 1;
}

void kscb_relink(int, void *user) {
    auto *app = static_cast<quorvane_app *>(user);
    // The field is cleared only when the worker took the relink request.
    if (app->worker && quorvane_worker_keyfile_relink(app->worker) == 0) {
        pw_clear(app, app->keystale.field);
        set_status(app, QV_ST_PROGRESS, "Linking this device again…");
    }
    app->redraw = 1;
}

void kscb_cancel(int, void *user) {
    auto *app = static_cast<quorvane_app *>(user);
    app_logout(app);
}

// Widgets are added top to bottom in the order the layout places them; a window that could not be
// made leaves the other ids untouched.
void ks_build(quorvane_app *app) {
    keystale_screen &k = app->keystale;
    k.win = pw_window(app, "keystale");
    if (k.win < 0) return;
    k.title = pw_label(app, k.win, "Password changed", 0);
    pw_labels(app, k.win, k.text, QV_FORM_TEXT_LINES, 1);
    k.label = pw_label(app, k.win, "Previous password", 1);
    k.field = pw_field(app, k.win, QV_FORM_PASSWORD_MAX, 1);
    k.keep = pw_button(app, k.win, "Keep this device", kscb_keep, QV_ROLE_PRIMARY);
    k.relink = pw_button(app, k.win, "Link this device again", kscb_relink, QV_ROLE_SECONDARY);
    k.cancel = pw_button(app, k.win, "Cancel", kscb_cancel, QV_ROLE_SECONDARY);
    pw_labels(app, k.win, k.status, QV_FORM_STATUS_LINES, 1);
}

}  // namespace

void ui_keystale_gui_layout(quorvane_app *app) {
    keystale_screen &k = app->keystale;
    if (!app->gui || k.win < 0) return;
    pw_place p = pw_place_begin(app, k.win, k.title, -1);
    const float tw = pw_text_width(app);
    // The text is wrapped again every frame, so it follows width and theme changes.
    pw_wrap(app, kKsText, k.text, QV_FORM_TEXT_LINES, tw);
    pw_place_lines(&p, k.text, QV_FORM_TEXT_LINES);
    pw_place_gap(&p, 16 * p.s);
    pw_place_field(&p, k.label, k.field);
    for (int32_t b : {k.keep, k.relink, k.cancel}) pw_place_button(&p, b);
    pw_place_gap(&p, 6 - 12 * p.s);
    pw_status(app, k.status, QV_FORM_STATUS_LINES, tw);
    pw_place_lines(&p, k.status, QV_FORM_STATUS_LINES);
    pw_place_end(&p);
}

void ui_keystale_draw(quorvane_app *app) {
    keystale_screen &k = app->keystale;
    if (!app->gui) return;
    if (k.win < 0) {
        ks_build(app);
        // If the window could not be made nothing is drawn, and the next frame tries again.
        if (k.win < 0) return;
    }
    // Set by ui_keystale_open, so each arrival starts with an empty, focused field.
    if (k.stale_fill) {
        k.stale_fill = 0;
        pw_clear(app, k.field);
        n_gui_set_focus(app->gui, k.field);
    }
    ui_keystale_gui_layout(app);
    pw_draw(app, k.win);
}

void ui_keystale_gui_submit(quorvane_app *app) {
    keystale_screen &k = app->keystale;
    if (!app->worker || !app->gui || k.win < 0) return;
    const char *typed = pw_text(app, k.field);
    // An empty field gets an error; a request the worker refuses leaves the field and the status
    // as they were.
    if (!*typed) {
        set_status(app, QV_ST_ERROR, "Enter your previous password.");
    } else if (quorvane_worker_keyfile_old_password(app->worker, typed) == 0) {
        // The password is wiped from the field once the worker has it.
        pw_clear(app, k.field);
        set_status(app, QV_ST_PROGRESS, "Checking…");
    }
    app->redraw = 1;
}

void ui_keystale_poll(quorvane_app *app) {
    keystale_screen &k = app->keystale;
    // the form is left by the worker's status as often as by its buttons:
    // whatever was typed goes with it
    if (app->screen != QV_SCR_KEYSTALE) {
        // The field is wiped whenever the screen is another one, however the form was left.
        pw_wipe_unless(app, QV_SCR_KEYSTALE, &k.field, 1);
        // Forgetting the last text lets the same message show again on a later visit.
        k.worker_said[0] = '\0';
        return;
    }
    // the worker's own word on what was typed ("not the previous password either")
    if (app->worker_code == QV_WS_KEYFILE_DECISION && std::strcmp(app->worker_text, k.worker_said) != 0) {
        // Remembered so the warning is set once per new text rather than every poll.
        std::snprintf(k.worker_said, sizeof k.worker_said, "%s", app->worker_text);
        set_status_held(app, QV_ST_WARNING, app->worker_text);
    }
}

void ui_keystale_escape(quorvane_app *app) {
    app_logout(app);
}

void ui_keystale_release(quorvane_app *app) { pw_clear(app, app->keystale.field); }

void ui_keystale_open(quorvane_app *app) {
    app->keystale.stale_fill = 1;
    app->screen = QV_SCR_KEYSTALE;
}

// The word is not used; opening always succeeds and the status is cleared.
int ui_keystale_goto(quorvane_app *app, const char *word) {
    (void)word;
    ui_keystale_open(app);
    set_status(app, QV_ST_PROGRESS, "");
    return 1;
}
