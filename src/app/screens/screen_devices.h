// Screen 17, the devices linked to the account: the account's own key
// bundle asked of the server once per visit, one row per device with the
// primary and this device named, and "Revoke" on every other one, which
// asks "Confirm" or "Cancel" in its row before it revokes. Drawn by
// the kit over the whole window. Its row in the screen table names the
// functions below.
#pragma once

#include "app_await.h"
#include "client_authed.h"

#include <cstdint>

struct quorvane_app;

struct devices_screen {
    int32_t requested, loaded;                 // the list was asked for this visit; one is held
    int32_t revoke_pending, revoke_result;     // a revocation waits for its answer; the last answer, -1 none
    quorvane_prekey_reply list;                // the account's own bundle as last taken
    app_await list_wait, revoke_wait;          // the list's and the revocation's answers awaited
    int32_t no_answer;                         // a wait ran out: said until the next request
    int32_t asked;                             // "Revoke" was clicked: its row asks Confirm or Cancel
    uint8_t asked_key[32];                     // that row's device key (a refreshed list may reorder the rows)
};

// What the row of device I says under its name: "primary", "primary, this
// device", "this device" or nothing; and whether it offers "Revoke".
const char *devices_row_role(int index, int is_this);
bool devices_row_revocable(int index, int is_this);

void ui_devices_enter(quorvane_app *app, int from);
void ui_devices_draw(quorvane_app *app);
void ui_devices_escape(quorvane_app *app);
void ui_devices_release(quorvane_app *app);
int ui_devices_goto(quorvane_app *app, const char *word);
int ui_devices_busy(const quorvane_app *app);          // the list or a revocation's answer is awaited
