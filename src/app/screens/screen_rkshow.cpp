/*
 * Shows the worker's recovery key in four rows and marks it saved only once the user types its
 * last group back. ui_rkshow_open copies the key into rk_text and sets fill_rows. The next draw
 * builds the window if needed, fills the rows once, clears the field and status, then lays out and
 * draws. Submit checks the field with ui_rkshow_confirms. Close and release both wipe rk_text and
 * the row labels; only close also returns to the backup screen or the roster.
 */
#include "screen_rkshow.h"

#include "app.h"
#include "n_clipboard.h"
#include "n_gui_kinds.h"
#include "quorvane_crypto.h"
#include "ui_palette.h"
#include "worker.h"
#include "worker_account.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr char kRkText[] =
    "This key opens your backups. Save it in your password manager, or write it down and keep it safe. Without it a "
    "new phone cannot restore your history, and nobody — not the server's operator either — can get it back for you.";
// Only this many typed characters are kept and compared, so a key whose last group is longer than
// 7 can never be confirmed.
constexpr size_t RK_GROUP_MAX = 7;

void rkcb_save(int, void *user) {
    auto *app = static_cast<quorvane_app *>(user);
    // CLIPBOARD only: a key in PRIMARY would go to whatever the next middle click pastes into
    const bool ok = n_clipboard_available() ? n_clipboard_set(N_CLIPBOARD_CLIPBOARD, app->rkshow.rk_text) == 0
                                            : app->display && al_set_clipboard_text(app->display, app->rkshow.rk_text);
    if (ok) set_status(app, QV_ST_PROGRESS, "Copied. Paste it into your password manager, then type the last group below.");
    app->redraw = 1;
}

void rkcb_done(int, void *user) {
    auto *app = static_cast<quorvane_app *>(user);
    ui_rkshow_gui_submit(app);
    app->redraw = 1;
}

// "Later" leaves the key unsaved: the next sign-in offers it again.
void rkcb_later(int, void *user) {
    auto *app = static_cast<quorvane_app *>(user);
    ui_rkshow_close(app);
    app->redraw = 1;
}

void rk_build(quorvane_app *app) {
    rkshow_screen &k = app->rkshow;
    k.win = pw_window(app, "rkshow");
    if (k.win < 0) return;
    k.title = pw_label(app, k.win, "Your recovery key", 0);
    pw_labels(app, k.win, k.text, QV_FORM_TEXT_LINES, 1);
    for (int32_t &row : k.rows) {
        row = n_gui_add_label(app->gui, k.win, "", N_GUI_ALIGN_CENTER, 0, 0, 10, 10);
        N_GUI_THEME t;
        quorvane_ngui_theme(QV_ROLE_TITLE, &t);
        n_gui_set_widget_theme(app->gui, row, t);
    }
    k.copy = pw_button(app, k.win, "Copy", rkcb_save, QV_ROLE_SECONDARY);
    k.confirm_label = pw_label(app, k.win, "Type its last group to confirm", 1);
    k.confirm = pw_field(app, k.win, 15, 0);
    k.done = pw_button(app, k.win, "I have saved it", rkcb_done, QV_ROLE_PRIMARY);
    k.later = pw_button(app, k.win, "Later", rkcb_later, QV_ROLE_SECONDARY);
    pw_labels(app, k.win, k.status, QV_FORM_STATUS_LINES, 1);
}

// Groups 1-4, 5-8, 9-12 and 13-14 of the key, two spaces apart, one row each.
void rk_fill_rows(quorvane_app *app) {
    rkshow_screen &k = app->rkshow;
    const char *p = k.rk_text;
    // Each row takes up to four dash-separated groups. For example, four groups of four give 16
    // characters plus three two-space gaps, which makes 22 characters and the NUL, inside the 24
    // bytes. The last row takes whatever groups remain.
    for (int r = 0; r < 4; r++) {
        char row[24] = "";
        size_t n = 0;
        for (int g = 0; g < 4 && *p; g++) {
            if (g && n + 2 < sizeof row) row[n++] = ' ', row[n++] = ' ';
            while (*p && *p != '-' && n + 1 < sizeof row) row[n++] = *p++;
            if (*p == '-') p++;
        }
        row[n] = '\0';
        n_gui_label_set_text(app->gui, k.rows[r], row);
        // The row buffer held key characters, so it is wiped before it leaves scope.
        quorvane_cleanse(row, sizeof row);
    }
}

}  // namespace

int ui_rkshow_confirms(const char *key, const char *typed) {
    // The expected group is what follows the last dash; a key with no dash is compared whole.
    const char *dash = std::strrchr(key, '-');
    const char *expect = dash ? dash + 1 : key;
    char got[RK_GROUP_MAX + 1];
    size_t n = 0;
    for (const char *t = typed; *t && n < RK_GROUP_MAX; t++) {
        char c = *t;
        if (c == ' ' || c == '-') continue;
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (c == 'I' || c == 'L') c = '1';
        if (c == 'O') c = '0';
        got[n++] = c;
    }
    got[n] = '\0';
    // Example: with a key ending "-WXYZ", typing "wx yz" gives "WXYZ" and returns 1, while "WXYZQ"
    // differs at the fifth character and returns 0. Input made only of spaces and dashes counts as
    // nothing typed and returns -1.
    const int r = n == 0 ? -1 : std::strncmp(got, expect, RK_GROUP_MAX) == 0 && std::strlen(expect) <= RK_GROUP_MAX ? 1 : 0;
    quorvane_cleanse(got, sizeof got);
    return r;
}

void ui_rkshow_open(quorvane_app *app) {
    rkshow_screen &k = app->rkshow;
    char text[72] = "";
    // Without a worker, or when the worker gives no key, the screen stays as it was; the buffer is
    // wiped either way.
    if (!app->worker || quorvane_worker_recovery_key_text(app->worker, text) != 1) {
        quorvane_cleanse(text, sizeof text);
        return;
    }
    std::memcpy(k.rk_text, text, sizeof text);
    quorvane_cleanse(text, sizeof text);
    // The return screen is kept only when arriving from another screen, so reopening while shown
    // keeps the first one. Any screen except backup returns to the roster.
    if (app->screen != QV_SCR_RKSHOW) k.return_screen = app->screen == QV_SCR_BACKUP ? QV_SCR_BACKUP : QV_SCR_ROSTER;
    k.fill_rows = 1;
    k.rk_showing = 1;
    app->screen = QV_SCR_RKSHOW;
    app->redraw = 1;
}

void ui_rkshow_close(quorvane_app *app) {
    rkshow_screen &k = app->rkshow;
    // The key is wiped even when no window was built; the labels and the field are cleared only
    // when it exists.
    quorvane_cleanse(k.rk_text, sizeof k.rk_text);
    k.rk_showing = 0;
    if (app->gui && k.win >= 0) {
        for (int32_t row : k.rows) n_gui_label_set_text(app->gui, row, "");
        pw_clear(app, k.confirm);
    }
    set_status(app, QV_ST_PROGRESS, "");
    app->screen = k.return_screen == QV_SCR_BACKUP ? QV_SCR_BACKUP : QV_SCR_ROSTER;
    app->redraw = 1;
}

void ui_rkshow_gui_layout(quorvane_app *app) {
    rkshow_screen &k = app->rkshow;
    if (!app->gui || k.win < 0) return;
    pw_place p = pw_place_begin(app, k.win, k.title, -1);
    const float tw = pw_text_width(app);
    pw_wrap(app, kRkText, k.text, QV_FORM_TEXT_LINES, tw);
    pw_place_lines(&p, k.text, QV_FORM_TEXT_LINES);
    pw_place_gap(&p, 16 * p.s);
    p.y = std::round(p.y);  // whole pixels: the four rows stand evenly apart
    for (int32_t row : k.rows) {
        // Each row is lh+4 tall and the rows step lh+8, leaving 4 pixels between them.
        n_gui_widget_set_rect(app->gui, row, p.x, p.y, p.w, p.lh + 4);
        p.y += p.lh + 8;
    }
    pw_place_gap(&p, 16 * p.s);
    pw_place_button(&p, k.copy);
    pw_place_gap(&p, 4 * p.s);
    pw_place_field(&p, k.confirm_label, k.confirm);
    pw_place_button(&p, k.done);
    pw_place_button(&p, k.later);
    // This gap turns negative once p.s passes 0.5; at scale 1 it is -6.
    pw_place_gap(&p, 6 - 12 * p.s);
    pw_status(app, k.status, QV_FORM_STATUS_LINES, tw);
    pw_place_lines(&p, k.status, QV_FORM_STATUS_LINES);
    pw_place_end(&p);
}

void ui_rkshow_draw(quorvane_app *app) {
    rkshow_screen &k = app->rkshow;
    if (!app->gui) return;
    if (k.win < 0) {
        rk_build(app);
        if (k.win < 0) return;
    }
    // Filling the rows, clearing the field and clearing the status happen once per opening, not
    // every frame, so typing in the field survives redraws.
    if (k.fill_rows) {
        k.fill_rows = 0;
        rk_fill_rows(app);
        pw_clear(app, k.confirm);
        set_status(app, QV_ST_PROGRESS, "");
    }
    ui_rkshow_gui_layout(app);
    pw_draw(app, k.win);
}

void ui_rkshow_gui_submit(quorvane_app *app) {
    rkshow_screen &k = app->rkshow;
    // Nothing happens without the window or with no key held, as after close or release.
    if (!app->gui || k.win < 0 || !k.rk_text[0]) return;
    switch (ui_rkshow_confirms(k.rk_text, pw_text(app, k.confirm))) {
    case -1: form_refuse(app, "Type the last group of four characters above to confirm you saved the key."); break;
    case 0: form_refuse(app, "That is not the last group of your key. Check what you saved."); break;
    default:
        // The worker call's result is ignored: the screen closes once the group matches.
        if (app->worker) (void)quorvane_worker_recovery_key_saved(app->worker);
        ui_rkshow_close(app);
        // This must follow the close, because close blanks the status line.
        set_status(app, QV_ST_SUCCESS, "Recovery key saved.");
    }
    app->redraw = 1;
}

void ui_rkshow_escape(quorvane_app *app) { ui_rkshow_close(app); }

// Wipes the key as close does, but leaves the screen and the status line untouched.
void ui_rkshow_release(quorvane_app *app) {
    rkshow_screen &k = app->rkshow;
    quorvane_cleanse(k.rk_text, sizeof k.rk_text);
    k.rk_showing = 0;
    if (app->gui && k.win >= 0)
        for (int32_t row : k.rows) n_gui_label_set_text(app->gui, row, "");
}

// The word is unused; returns 1 only when opening actually reached the screen.
int ui_rkshow_goto(quorvane_app *app, const char *word) {
    (void)word;
    ui_rkshow_open(app);
    return app->screen == QV_SCR_RKSHOW;
}

void ui_rkshow_ids_reset(quorvane_app *app) {
    screen_ids_reset<rkshow_ids, &quorvane_app::rkshow>(app);
    // a window built again (a theme change) shows the key still open
    if (app->rkshow.rk_text[0]) app->rkshow.fill_rows = 1;
}
