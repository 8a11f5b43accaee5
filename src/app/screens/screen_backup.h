// Screen 23, backups: the recovery key's state on this device, the last
// backup, what a restore brought back; a key typed in, back up now, direct
// messages in or out, show the key, a new key (two taps), restore. Its poll
// applies a typed key's check, offers an unsaved key once after sign-in and
// brings a user without the key to this screen once a run.
// Its row in the screen table names the functions below.
#pragma once

#include "screen_form.h"

#include <cstddef>
#include <cstdint>

struct quorvane_app;

struct backup_ids {  // toolkit ids: -1 while absent
    int32_t win, title, back, text[QV_FORM_TEXT_LINES], state[3], key_label, key_field, use, now, dms, show, rotate, restore;
    int32_t status[QV_FORM_STATUS_LINES];
};

struct backup_screen : backup_ids {
    int32_t backup_from_settings;  // reached from the settings: Back goes there
    int32_t clear_key, rotate_armed, key_submitted, restore_prompted, key_offered, offer_after_signin, was_signed_in;
    double rotate_armed_at;  // the toolkit's time of the tap that armed "New recovery key…"
    int32_t shape[2];  // key entry shown, key held: what the layout was made for
    uint64_t seen;     // the backup state and age last drawn (pw_fingerprint)
    // The progress line this screen put up and what ends the work it names
    // (bk_wait): once that is over the state lines tell how it went.
    int32_t waiting;
    const char *waiting_text;
};

// "Last backup" age of a backup made at T (ms since the epoch) at NOW.
void ui_backup_age(char *out, size_t cap, uint64_t t, uint64_t now);
void ui_backup_enter(quorvane_app *app, int from);
void ui_backup_open(quorvane_app *app, int from_settings);
void ui_backup_draw(quorvane_app *app);
void ui_backup_gui_layout(quorvane_app *app);
void ui_backup_gui_submit(quorvane_app *app);   // "Use this key"
void ui_backup_poll(quorvane_app *app);
void ui_backup_escape(quorvane_app *app);
int  ui_backup_goto(quorvane_app *app, const char *word);
