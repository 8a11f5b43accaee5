// Screen 20: the account-deletion form.
#include "screen_delacct.h"

#include "app.h"
#include "n_gui_kinds.h"
#include "n_gui_text.h"
#include "quorvane_crypto.h"
#include "screen_form.h"
#include "screen_modal.h"
#include "ui_palette.h"
#include "worker.h"
#include "worker_account.h"

#include <cstring>

namespace {

// Empties the masked field if it exists.
void clear_password(quorvane_app *app) {
    if (app->gui && app->delacct.pass >= 0) n_gui_textarea_set_text(app->gui, app->delacct.pass, "");
}

// The label's kind follows the app status each frame. Its text is set only when it differs from
// the current notice.
void status_label(quorvane_app *app) {
    delacct_screen &d = app->delacct;
    if (!app->gui || d.status < 0) return;
    form_label_kind(app->gui, d.status, app->status_kind);
    const char *now = n_gui_label_get_text(app->gui, d.status);
    const char *said = app_notice_text(app);
    if (!now || std::strcmp(now, said)) n_gui_label_set_text(app->gui, d.status, said);
}

// The wait ends without its answer: the user may leave or try again.
void give_up(quorvane_app *app) {
    // Clearing the flag lets both Back and another submit through again.
    app->delacct.delete_running = 0;
    app_await_end(&app->delacct.wait);
    clear_password(app);
    set_status(app, QV_ST_ERROR, QV_AWAIT_NO_ANSWER);
}

void dacb_go(int, void *user) { ui_delacct_gui_submit(static_cast<quorvane_app *>(user)); }
void dacb_back(int, void *user) { ui_delacct_escape(static_cast<quorvane_app *>(user)); }

void build(quorvane_app *app) {
    delacct_screen &d = app->delacct;
    N_GUI_CTX *g = app->gui;
    d.win = form_window_add(g, "delacct", 0, 0, static_cast<float>(app->disp_w), static_cast<float>(app->disp_h));
    if (d.win < 0) return;
    d.title = n_gui_add_label(g, d.win, "Delete my account", N_GUI_ALIGN_LEFT, 0, 0, 10, 10);
    form_themed(g, d.title, 4);
    if (N_GUI_WIDGET *t = n_gui_get_widget(g, d.title)) t->font = app->font_bold ? app->font_bold : app->font;
    d.cancel = n_gui_add_button(g, d.win, "Cancel", N_GUI_SHAPE_ROUNDED, dacb_back, app, 0, 0, 10, 10);
    form_themed(g, d.cancel, 1);
    // The warning lines start empty; the layout fills them from the wrapped warning.
    for (int32_t &id : d.warn) {
        id = n_gui_add_label(g, d.win, "", N_GUI_ALIGN_LEFT, 0, 0, 10, 10);
        form_themed(g, id, 5);
    }
    d.pass_label = n_gui_add_label(g, d.win, "Your password", N_GUI_ALIGN_LEFT, 0, 0, 10, 10);
    form_themed(g, d.pass_label, 5);
    d.pass = n_gui_add_textarea(g, d.win, 0, QV_DELACCT_PASS_MAX, nullptr, nullptr, 0, 0, 10, 10);
    form_themed(g, d.pass, 2);
    n_gui_textarea_set_mask_char(g, d.pass, '*');
    d.go = n_gui_add_button(g, d.win, "Delete my account forever", N_GUI_SHAPE_ROUNDED, dacb_go, app, 0, 0, 10, 10);
    form_themed(g, d.go, 6);
    d.status = n_gui_add_label(g, d.win, "", N_GUI_ALIGN_LEFT, 0, 0, 10, 10);
    // The layout is set right away. The window is closed again unless the delete screen is the
    // current one.
    ui_delacct_gui_layout(app);
    if (app->screen != QV_SCR_DELACCT) n_gui_close_window(g, d.win);
}

}  // namespace

void ui_delacct_gui_layout(quorvane_app *app) {
    delacct_screen &d = app->delacct;
    if (!app->gui || d.win < 0) return;
    N_GUI_CTX *g = app->gui;
    const float s = app->scale, W = static_cast<float>(app->disp_w);
    const float L = ui_line_h(app->font);
    n_gui_window_set_rect(g, d.win, 0, 0, W, static_cast<float>(app->disp_h));
    const float x = 16 * s, w = W - 32 * s;
    int tw = 0;
    n_gui_get_text_dims(app->font_bold ? app->font_bold : app->font, "Delete my account", nullptr, nullptr, &tw, nullptr);
    n_gui_widget_set_rect(g, d.title, x, 16 * s, static_cast<float>(tw) + 16, L);
    n_gui_widget_set_rect(g, d.cancel, W - 136 * s, 10 * s, 120 * s, 40 * s);
    char lines[QV_DELACCT_WARN_LINES][QV_MODAL_LINE_MAX + 1];
    // The warning wraps to at most QV_DELACCT_WARN_LINES lines. Unused lines are hidden and do not
    // move y down.
    const int n = modal_wrap(app->font, QV_DELACCT_WARNING, w - 8, lines, QV_DELACCT_WARN_LINES);
    float y = 60 * s + 16 * s;
    for (int i = 0; i < QV_DELACCT_WARN_LINES; i++) {
        n_gui_label_set_text(g, d.warn[i], i < n ? lines[i] : "");
        n_gui_set_widget_visible(g, d.warn[i], i < n);
        n_gui_widget_set_rect(g, d.warn[i], x, y, w, L);
        if (i < n) y += L + 2;
    }
    y += 16 * s;
    n_gui_widget_set_rect(g, d.pass_label, x, y, w, L);
    y += L + 4;
    n_gui_widget_set_rect(g, d.pass, x, y, w, 40 * s);
    y += 40 * s + 16 * s;
    n_gui_widget_set_rect(g, d.go, x, y, w, 42 * s);
    y += 42 * s + 12 * s;
    n_gui_widget_set_rect(g, d.status, x, y, w, L);
}

void ui_delacct_gui_submit(quorvane_app *app) {
    delacct_screen &d = app->delacct;
    // Refused while a deletion is awaited, before the window exists, or without a worker.
    if (!app->gui || d.win < 0 || !app->worker || d.delete_running) return;
    const char *pw = n_gui_textarea_get_text(app->gui, d.pass);
    if (!pw || !*pw) return set_status(app, QV_ST_ERROR, "Enter your password to confirm.");
    // The password is cleared from the field whether or not the worker took the request.
    const int rc = quorvane_worker_delete_account(app->worker, pw);
    clear_password(app);  // handed to the worker or refused: either way not kept here
    if (rc != 0) return set_status(app, QV_ST_ERROR, "Not connected.");
    // The wait begins only after the worker accepted the request, so a refusal leaves the form
    // usable.
    d.delete_running = 1;
    app_await_begin(&d.wait);
    set_status(app, QV_ST_PROGRESS, "Deleting your account…");
}

void ui_delacct_enter(quorvane_app *app, int) {
    // Only a flag: the next draw, when the widgets exist, empties the field, focuses it and clears
    // the status.
    app->delacct.delete_reset = 1;
}

void ui_delacct_draw(quorvane_app *app) {
    delacct_screen &d = app->delacct;
    if (!app->gui) return;
    if (d.win < 0) build(app);
    if (d.win < 0) return;
    if (d.delete_reset) {
        clear_password(app);
        n_gui_set_focus(app->gui, d.pass);
        set_status(app, QV_ST_PROGRESS, "");
        d.delete_reset = 0;
    }
    uint8_t code = 0;
    // The answer is taken only while a deletion is running. Code 0 hands over to
    // quorvane_app_account_deleted and returns before the status or marks are touched.
    if (d.delete_running && app->worker && quorvane_worker_take_account_delete(app->worker, &code) == 1) {
        d.delete_running = 0;
        app_await_end(&d.wait);
        switch (code) {
        case 0: quorvane_app_account_deleted(app); return;
        case 1: set_status(app, QV_ST_ERROR, "Wrong password. Nothing was deleted."); break;
        case 2: set_status(app, QV_ST_ERROR, "You are this server's only admin: make someone else admin first."); break;
        case 3: set_status(app, QV_ST_ERROR, "Too many attempts. Wait a minute and try again."); break;
        default: set_status(app, QV_ST_ERROR, "The server could not delete the account. Try again later."); break;
        }
    } else if (d.delete_running && app_await_lost(&d.wait, app)) {
        give_up(app);
    }
    // The answer handling above runs whatever screen is current. The status and marks are only for
    // the delete screen itself.
    if (app->screen != QV_SCR_DELACCT) return;
    status_label(app);
    form_mark(app->gui, d.win, d.pass, "Your password");
    form_mark(app->gui, d.win, d.go, "Delete my account forever");
    form_mark(app->gui, d.win, d.cancel, "Cancel");
}

void ui_delacct_escape(quorvane_app *app) {
    if (app->delacct.delete_running) return;  // the answer decides; the wait has its own end
    clear_password(app);
    set_status(app, QV_ST_PROGRESS, "");
    app_screen_open(app, QV_SCR_SETTINGS);
}

// Ends any wait and empties the field, with no status change.
void ui_delacct_release(quorvane_app *app) {
    app->delacct.delete_running = 0;
    app_await_end(&app->delacct.wait);
    clear_password(app);
}

// The word is ignored. The screen always opens with delete_running cleared, and 1 is returned.
int ui_delacct_goto(quorvane_app *app, const char *word) {
    (void)word;
    app->delacct.delete_running = 0;
    app_screen_open(app, QV_SCR_DELACCT);
    return 1;
}

// Non-zero while a deletion request awaits its answer.
int ui_delacct_busy(const quorvane_app *app) { return app->delacct.delete_running; }
