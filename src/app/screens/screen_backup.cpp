#include "screen_backup.h"

#include "app.h"
#include "n_gui.h"
#include "n_gui_kinds.h"
#include "n_time.h"
#include "quorvane_crypto.h"
#include "screen_rkshow.h"
#include "worker.h"
#include "worker_account.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr char kBkText[] =
    "Your conversations and group keys are backed up to the server, encrypted with your recovery key: the server "
    "cannot read them. A new phone restores them with that key. Pictures and files are not in the backup; they come "
    "back for as long as the server keeps them. Direct messages are included only if you turn them on.";

// What a progress line of this screen waits for.
enum bk_wait : int32_t { BK_WAIT_NONE, BK_WAIT_BACKUP, BK_WAIT_RESTORE, BK_WAIT_ROTATION, BK_WAIT_KEY };

void bk_progress(quorvane_app *app, bk_wait until, const char *text) {
    set_status(app, QV_ST_PROGRESS, text);
    app->backup.waiting = until;
    app->backup.waiting_text = text;
}

bool bk_ended(const quorvane_worker_backup &st, int32_t until) {
    switch (until) {
    case BK_WAIT_BACKUP: return st.last_result != 0 && !st.busy;
    case BK_WAIT_RESTORE: return st.restore_finished != 0;
    case BK_WAIT_ROTATION: return !st.busy;
    case BK_WAIT_KEY: return st.entered_result != 0;
    default: return true;
    }
}

// The work a progress line named is over: the line goes, unless something
// else has been said since, and the state lines (or the key's error) speak.
void bk_progress_end(quorvane_app *app, const quorvane_worker_backup &st) {
    backup_screen &b = app->backup;
    if (b.waiting == BK_WAIT_NONE || !bk_ended(st, b.waiting)) return;
    if (app->status_kind == QV_ST_PROGRESS && b.waiting_text && std::strcmp(app->status, b.waiting_text) == 0) {
        set_status(app, QV_ST_PROGRESS, "");
        app->redraw = 1;
    }
    b.waiting = BK_WAIT_NONE;
    b.waiting_text = nullptr;
}

uint64_t bk_now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void bkcb_back(int, void *user) {
    auto *app = static_cast<quorvane_app *>(user);
    ui_backup_escape(app);
    app->redraw = 1;
}

void bkcb_use(int, void *user) {
    auto *app = static_cast<quorvane_app *>(user);
    ui_backup_gui_submit(app);
    app->redraw = 1;
}

void bkcb_now(int, void *user) {
    auto *app = static_cast<quorvane_app *>(user);
    if (app->worker && quorvane_worker_backup_now(app->worker) == 0) bk_progress(app, BK_WAIT_BACKUP, "Backing up…");
    app->redraw = 1;
}

void bkcb_dms(int, void *user) {
    auto *app = static_cast<quorvane_app *>(user);
    quorvane_worker_backup b{};
    if (app->worker && quorvane_worker_backup_get(app->worker, &b) == 0 &&
        quorvane_worker_backup_set_dms(app->worker, !b.include_dms) == 0)
        bk_progress(app, BK_WAIT_BACKUP,
                    b.include_dms ? "Deleting every backup that held direct messages, then backing up without them. A copy "
                                    "someone already took cannot be deleted."
                                  : "Backing up with direct messages…");
    app->redraw = 1;
}

void bkcb_show(int, void *user) {
    auto *app = static_cast<quorvane_app *>(user);
    ui_rkshow_open(app);
    app->redraw = 1;
}

void bkcb_rotate(int, void *user) {
    auto *app = static_cast<quorvane_app *>(user);
    backup_screen &b = app->backup;
    const double now = n_gui_get_time();
    // the second click of a double click is no second tap: it would make a
    // new key before the warning below could be read
    if (b.rotate_armed && now - b.rotate_armed_at <= QV_CLICK_GAP) return;
    if (!b.rotate_armed) {
        b.rotate_armed = 1;
        b.rotate_armed_at = now;
        set_status_held(app, QV_ST_WARNING,
                   "Tap again for a new key: the old one stops opening new backups, and you must save the new one. Copies "
                   "of old backups someone kept still open with the old key.");
    } else {
        b.rotate_armed = 0;
        if (app->worker && quorvane_worker_rotate_recovery_key(app->worker) == 0) {
            b.key_offered = 0;
            b.offer_after_signin = 1;
            bk_progress(app, BK_WAIT_ROTATION, "Making a new recovery key…");
        }
    }
    app->redraw = 1;
}

void bkcb_restore(int, void *user) {
    auto *app = static_cast<quorvane_app *>(user);
    if (app->worker && quorvane_worker_backup_restore(app->worker) == 0) bk_progress(app, BK_WAIT_RESTORE, "Restoring…");
    app->redraw = 1;
}

void bk_build(quorvane_app *app) {
    backup_screen &b = app->backup;
    b.win = pw_window(app, "backup");
    if (b.win < 0) return;
    b.title = pw_label(app, b.win, "Backups", 0);
    b.back = pw_button(app, b.win, "Back", bkcb_back, QV_ROLE_SECONDARY);
    pw_labels(app, b.win, b.text, QV_FORM_TEXT_LINES, 1);
    for (int i = 0; i < 3; i++) b.state[i] = pw_label(app, b.win, "", i == 2);
    b.key_label = pw_label(app, b.win, "Recovery key", 1);
    b.key_field = pw_field(app, b.win, 127, 0);
    b.use = pw_button(app, b.win, "Use this key", bkcb_use, QV_ROLE_PRIMARY);
    b.now = pw_button(app, b.win, "Back up now", bkcb_now, QV_ROLE_PRIMARY);
    b.dms = pw_button(app, b.win, "", bkcb_dms, QV_ROLE_SECONDARY);
    b.show = pw_button(app, b.win, "Show recovery key", bkcb_show, QV_ROLE_SECONDARY);
    b.rotate = pw_button(app, b.win, "New recovery key…", bkcb_rotate, QV_ROLE_SECONDARY);
    b.restore = pw_button(app, b.win, "Restore from backup", bkcb_restore, QV_ROLE_SECONDARY);
    pw_labels(app, b.win, b.status, QV_FORM_STATUS_LINES, 1);
    b.shape[0] = b.shape[1] = -1;
}

// The state lines and which widgets show, from the worker's backup state.
void bk_refresh(quorvane_app *app) {
    backup_screen &b = app->backup;
    N_GUI_CTX *g = app->gui;
    quorvane_worker_backup st{};
    const bool have = app->worker && quorvane_worker_backup_get(app->worker, &st) == 0;
    // The frame that says the work is done does not also say it is under way.
    if (have) bk_progress_end(app, st);
    const char *line = "Recovery key: not signed in";
    bool entry = true;
    char held[96];
    if (have) {
        if (!st.has_recovery_key) {
            line = st.escrow_known ? "Recovery key: not on this device" : "Recovery key: checking…";
        } else if (!st.key_opens_escrow) {
            line = st.escrow_known ? "Recovery key: replaced on another device — enter the new one" : "Recovery key: checking…";
        } else {
            entry = false;
            std::snprintf(held, sizeof held, "Recovery key: on this device%s", st.key_unsaved ? " — not saved yet" : "");
            line = st.escrow_known ? held : "Recovery key: checking…";
        }
    }
    n_gui_label_set_text(g, b.state[0], line);
    for (int32_t id : {b.key_label, b.key_field, b.use}) n_gui_set_widget_visible(g, id, entry);
    for (int32_t id : {b.now, b.rotate, b.restore}) n_gui_set_widget_visible(g, id, !entry);
    n_gui_set_widget_visible(g, b.show, have && st.has_recovery_key);

    char age[64], last[160];
    ui_backup_age(age, sizeof age, have ? static_cast<uint64_t>(st.last_backup_ms) : 0, bk_now_ms());
    std::snprintf(last, sizeof last, "Last backup from this device: %s%s", age,
                  st.busy ? " (working…)" : st.last_result < 0 ? " (the last try failed)" : "");
    n_gui_label_set_text(g, b.state[1], last);
    char third[160] = "";
    if (st.restore_finished)
        std::snprintf(third, sizeof third, "Restored %d backup%s%s%s.", st.restored, st.restored == 1 ? "" : "s",
                      st.failed ? ", some could not be opened" : "", st.other_identity ? ", some are from before a reset" : "");
    else if (st.slot_count > 0)
        std::snprintf(third, sizeof third, "%d backup%s on the server.", st.slot_count, st.slot_count == 1 ? "" : "s");
    n_gui_label_set_text(g, b.state[2], third);
    n_gui_set_widget_visible(g, b.state[2], third[0] != '\0');
    n_gui_button_set_label(g, b.dms, st.include_dms ? "Include direct messages: on" : "Include direct messages: off");
    if (st.entered_result < 0 && !app->status[0]) set_status(app, QV_ST_ERROR, "That key does not open this account's backups.");
    const int shape[2] = {entry, have && st.has_recovery_key};
    if (shape[0] != b.shape[0] || shape[1] != b.shape[1]) {
        b.shape[0] = shape[0];
        b.shape[1] = shape[1];
        app->relayout_pending = 1;
    }
}

}  // namespace

void ui_backup_age(char *out, size_t cap, uint64_t t, uint64_t now) {
    const uint64_t age = t < now ? now - t : 0;
    if (t == 0) std::snprintf(out, cap, "never");
    else if (age <= 119999) std::snprintf(out, cap, "just now");
    else if (age < 7200000) std::snprintf(out, cap, "%llu min ago", static_cast<unsigned long long>(age / 60000));
    else if (age > 172799999) std::snprintf(out, cap, "%llu days ago", static_cast<unsigned long long>(age / 86400000));
    else std::snprintf(out, cap, "%llu h ago", static_cast<unsigned long long>(age / 3600000));
}

// However it is reached (the settings' button, the offer after sign-in, a
// scripted run, back from the key shown): no key typed, no new key armed,
// and no words of the screen before.
void ui_backup_enter(quorvane_app *app, int) {
    backup_screen &b = app->backup;
    b.rotate_armed = 0;
    b.clear_key = 1;
    b.waiting = BK_WAIT_NONE;
    b.waiting_text = nullptr;
    set_status(app, QV_ST_PROGRESS, "");
}

void ui_backup_open(quorvane_app *app, int from_settings) {
    app->backup.backup_from_settings = from_settings;
    app_screen_open(app, QV_SCR_BACKUP);
}

void ui_backup_gui_layout(quorvane_app *app) {
    backup_screen &b = app->backup;
    if (!app->gui || b.win < 0) return;
    pw_place p = pw_place_begin(app, b.win, b.title, b.back);
    const float tw = pw_text_width(app);
    pw_wrap(app, kBkText, b.text, QV_FORM_TEXT_LINES, tw);
    pw_place_lines(&p, b.text, QV_FORM_TEXT_LINES);
    pw_place_gap(&p, 16 * p.s);
    pw_place_lines(&p, b.state, 3);
    pw_place_gap(&p, 8 * p.s);
    pw_place_field(&p, b.key_label, b.key_field);
    for (int32_t id : {b.use, b.now, b.dms, b.show, b.rotate, b.restore}) pw_place_button(&p, id);
    pw_place_gap(&p, 6 - 12 * p.s);
    pw_status(app, b.status, QV_FORM_STATUS_LINES, tw);
    pw_place_lines(&p, b.status, QV_FORM_STATUS_LINES);
    pw_place_end(&p);
}

void ui_backup_draw(quorvane_app *app) {
    backup_screen &b = app->backup;
    if (!app->gui) return;
    if (b.win < 0) {
        bk_build(app);
        if (b.win < 0) return;
    }
    if (b.clear_key) {
        b.clear_key = 0;
        pw_clear(app, b.key_field);
    }
    bk_refresh(app);
    ui_backup_gui_layout(app);
    pw_draw(app, b.win);
}

void ui_backup_gui_submit(quorvane_app *app) {
    backup_screen &b = app->backup;
    if (!app->gui || b.win < 0 || !app->worker || !pw_shown(app, b.key_field)) return;
    const char *typed = pw_text(app, b.key_field);
    if (!*typed) {
        set_status(app, QV_ST_ERROR, "Type or paste your recovery key.");
        return;
    }
    const int r = quorvane_worker_set_recovery_key(app->worker, typed);
    if (r == -2) {
        set_status(app, QV_ST_ERROR, "That key has a typo: check each group of four.");
    } else if (r != 0) {
        set_status(app, QV_ST_ERROR, "That is not a recovery key: it has 14 groups of 4.");
    } else {
        pw_clear(app, b.key_field);
        b.key_submitted = 1;
        bk_progress(app, BK_WAIT_KEY, "Checking the key…");
    }
    app->redraw = 1;
}

void ui_backup_poll(quorvane_app *app) {
    backup_screen &b = app->backup;
    pw_wipe_unless(app, QV_SCR_BACKUP, &b.key_field, 1);
    // Each sign-in offers a key that is not saved yet, once: creating the
    // account made one, and so does a recovery or a new key. "Later", or a
    // quit while the key shows, leaves it unsaved (the worker keeps that
    // mark with the account's backup settings), and the next sign-in asks
    // again, in this run too (another account signed in next has a key of
    // its own). A scripted run shows only the screen it was told to.
    if (app->signed_in && !b.was_signed_in) {
        b.offer_after_signin = !app->script.active;
        b.key_offered = 0;
    }
    b.was_signed_in = app->signed_in;
    if (!app->worker || !app->signed_in) return;
    quorvane_worker_backup st{};
    if (quorvane_worker_backup_get(app->worker, &st) != 0) return;
    // what the screen shows changes on the worker's thread, and its age with the clock
    char age[64];
    ui_backup_age(age, sizeof age, static_cast<uint64_t>(st.last_backup_ms), bk_now_ms());
    const uint64_t seen = pw_fingerprint(&st, sizeof st) ^ pw_fingerprint(age, std::strlen(age));
    if (app->screen == QV_SCR_BACKUP && seen != b.seen) app->redraw = 1;
    b.seen = seen;
    bk_progress_end(app, st);
    if (b.key_submitted && st.entered_result != 0) {
        b.key_submitted = 0;
        if (st.entered_result > 0 && quorvane_worker_backup_restore(app->worker) == 0 && app->screen == QV_SCR_BACKUP)
            bk_progress(app, BK_WAIT_RESTORE, "Key accepted. Restoring your history…");
        app->redraw = 1;
    }
    if (app->screen != QV_SCR_ROSTER) return;
    if (b.offer_after_signin && st.has_recovery_key && st.key_unsaved && !b.key_offered) {
        b.key_offered = 1;
        ui_rkshow_open(app);
    } else if (quorvane_worker_own_device_key(app->worker, nullptr, nullptr) == 0 && st.escrow_known && !st.has_recovery_key && st.escrow_present && !b.restore_prompted &&
               !app->script.active && !app->recover.recovery_run) {
        // (only once the keys are loaded: until then a device that holds
        // the key reads as one without it, and was asked for it)
        // (not after a recovery: it signed in with the key, which the
        // worker may still be taking, and asking for it again raced that)
        b.restore_prompted = 1;
        (void)quorvane_worker_backup_probe(app->worker);
        ui_backup_open(app, 0);
        set_status(app, QV_ST_PROGRESS, "Restore your history: enter the recovery key you saved when you created your account.");
    }
}

void ui_backup_escape(quorvane_app *app) {
    backup_screen &b = app->backup;
    app->screen = b.backup_from_settings ? QV_SCR_SETTINGS : QV_SCR_ROSTER;
    b.rotate_armed = 0;
    pw_clear(app, b.key_field);
}

int ui_backup_goto(quorvane_app *app, const char *word) {
    (void)word;
    ui_backup_open(app, 1);
    return 1;
}
