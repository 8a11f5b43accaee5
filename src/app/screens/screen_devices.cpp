// Screen 17: the account's devices, drawn by the kit each frame from the
// bundle the worker handed over for this screen alone.
#include "screen_devices.h"

#include "app.h"
#include "n_gui.h"
#include "quorvane_crypto.h"
#include "ui_palette.h"
#include "worker.h"
#include "worker_account.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// Row 0 always gets "primary", with ", this device" added when it is the local device. Any other
// row gets "this device" or the empty string, and the caller then draws the title alone, centred
// in the row. Example: index 2 with is_this 1 gives "this device".
const char *devices_row_role(int index, int is_this) {
    if (index == 0) return is_this ? "primary, this device" : "primary";
    return is_this ? "this device" : "";
}

// Only rows after the first that are not the local device offer Revoke. So neither row 0 nor the
// local device's own row ever shows the button.
bool devices_row_revocable(int index, int is_this) { return index != 0 && !is_this; }

namespace {

// The worker's answers for this screen: its own bundle (never another
// user's, which a chat start waiting at the same time is owed) and a
// revocation's result.
void take_answers(quorvane_app *app) {
    // The revocation's answer is taken before the list request. Clearing requested there lets the
    // list be asked for again within this same call.
    devices_screen &d = app->devices;
    uint8_t code = 0;
    // The worker is asked for a revocation answer only while one is pending. Taking it ends that
    // wait and stores the code for result_text.
    if (d.revoke_pending && quorvane_worker_take_revoke(app->worker, &code) == 1) {
        d.revoke_pending = 0;
        app_await_end(&d.revoke_wait);
        d.requested = d.loaded = 0;  // the list is asked for again, at once
        d.revoke_result = code;
    }
    // One request per visit. If the worker refuses it (non-zero), requested stays 0 and the next
    // frame tries again without starting a wait.
    if (!d.requested && quorvane_worker_request_own_devices(app->worker) == 0) {
        d.requested = 1;
        d.no_answer = 0;
        app_await_begin(&d.list_wait);
    }
    quorvane_prekey_reply r;
    // A taken reply is always wiped, kept or not. It is kept only when no list is held yet, it is
    // complete, and its 16-byte user id equals self_id.
    if (quorvane_worker_take_own_prekeys(app->worker, &r) == 1) {
        if (!d.loaded && r.complete && std::memcmp(r.user_id, app->self_id, 16) == 0) {
            d.list = r;
            d.loaded = 1;
            app_await_end(&d.list_wait);
        }
        quorvane_cleanse(&r, sizeof r);
    }
    // no answer: said, and Refresh asks again
    if (app_await_lost(&d.list_wait, app) || app_await_lost(&d.revoke_wait, app)) {
        // Either wait running out ends both, so a lost list answer also drops a pending
        // revocation. no_answer then takes the place of the result line.
        app_await_end(&d.list_wait);
        app_await_end(&d.revoke_wait);
        d.revoke_pending = 0;
        d.no_answer = 1;
    }
}

// Maps the worker's revoke code to the line shown above the list. The -1 meaning "none", and any
// unlisted code, give nullptr, so nothing is drawn.
const char *result_text(int code) {
    switch (code) {
    case 0: return "Device revoked.";
    case 1: return "No such device (already revoked?).";
    case 2: return "That device cannot be revoked.";
    default: return nullptr;
    }
}

}  // namespace

// Every visit starts empty: no list, no open question, result -1, both waits ended. The first draw
// therefore asks for the list.
void ui_devices_enter(quorvane_app *app, int) {
    devices_screen &d = app->devices;
    d.requested = d.loaded = d.revoke_pending = d.no_answer = d.asked = 0;
    d.revoke_result = -1;
    app_await_end(&d.list_wait);
    app_await_end(&d.revoke_wait);
}

int ui_devices_busy(const quorvane_app *app) { return app->devices.list_wait.active || app->devices.revoke_wait.active; }

void ui_devices_draw(quorvane_app *app) {
    devices_screen &d = app->devices;
    const float s = app->scale, W = static_cast<float>(app->disp_w), H = static_cast<float>(app->disp_h);
    const float L = ui_line_h(app->font);
    const uint8_t *t = ui_col(UI_COL_TEXT), *m = ui_col(UI_COL_MUTED);
    ui_label_fit(app->font_bold ? app->font_bold : app->font, t[0], t[1], t[2], "Devices", 16 * s, 10 * s + (40 * s - L) / 2,
                 std::max(0.0f, W - 280 * s));
    // The question is cleared before ui_devices_escape, so the click leaves the screen instead of
    // only withdrawing the question. Zeroing clicked consumes the click for buttons drawn later
    // this frame.
    if (ui_button(app->font, "Back", &app->mouse, 0, W - 136 * s, 10 * s, 120 * s, 40 * s)) {
        app->mouse.clicked = 0;
        d.asked = 0;
        ui_devices_escape(app);
        return;
    }
    // Dropping the held list and the question makes take_answers ask again during this same draw.
    if (ui_button(app->font, "Refresh", &app->mouse, 0, W - 264 * s, 10 * s, 120 * s, 40 * s)) {
        app->mouse.clicked = 0;
        d.requested = d.loaded = d.asked = 0;
    }
    float y = 60 * s + 16 * s;
    const float x = 16 * s, w = W - 32 * s;
    // Without a worker nothing is asked for or taken.
    if (!app->worker) {
        ui_label(app->font, m[0], m[1], m[2], 0, "Not connected.", x, y);
        return;
    }
    take_answers(app);
    if (d.no_answer) {
        ui_label_fit(app->font, m[0], m[1], m[2], QV_AWAIT_NO_ANSWER, x, y, w);
        y += L + 4;
    } else if (const char *r = result_text(d.revoke_result)) {
        ui_label_fit(app->font, m[0], m[1], m[2], r, x, y, w);
        y += L + 4;
    }
    if (!d.loaded) {
        ui_label(app->font, m[0], m[1], m[2], 0, "Loading…", x, y);
        return;
    }
    // The count is clamped to QV_PREKEY_DEVICES so a larger device_count never indexes past
    // devices.
    const size_t n = std::min<uint64_t>(d.list.device_count, QV_PREKEY_DEVICES);
    if (n == 0) {
        ui_label(app->font, m[0], m[1], m[2], 0, "No devices.", x, y);
        return;
    }
    uint8_t mine[32] = {};
    // If the own device key cannot be read, known is false and no row is named "this device".
    const bool known = quorvane_worker_own_device_key(app->worker, mine, nullptr) == 0;
    // A row is the taller of two text lines plus margin, or a 40*s button plus 8.
    const float row_h = std::max(2 * L + 16, 40 * s + 8);
    for (size_t i = 0; i < n; i++, y += row_h + 4) {
        if (y + row_h > H) break;  // the screen does not scroll: what passes the bottom is not drawn
        const quorvane_prekey_device &dev = d.list.devices[i];
        const int is_this = known && std::memcmp(dev.dev_x, mine, 32) == 0;
        ui_panel(x, y, w, row_h);
        char title[32];
        std::snprintf(title, sizeof title, "Device %02x%02x%02x%02x", dev.dev_x[0], dev.dev_x[1], dev.dev_x[2], dev.dev_x[3]);
        const char *role = devices_row_role(static_cast<int>(i), is_this);
        // While a revocation awaits its answer, no row offers Revoke.
        const bool revocable = devices_row_revocable(static_cast<int>(i), is_this) && !d.revoke_pending;
        // The open question is matched by device key, not by row index.
        const bool asked = revocable && d.asked && std::memcmp(d.asked_key, dev.dev_x, 32) == 0;
        // Text width leaves room for both Cancel and Confirm while asked, for Revoke alone when
        // revocable, and for nothing otherwise.
        const float text_w = w - 24 - (asked ? 2 * (100 * s + 12) : revocable ? 100 * s + 12 : 0);
        if (role[0]) {
            ui_label_fit(app->font, t[0], t[1], t[2], title, x + 12, y + 8, text_w);
            ui_label_fit(app->font, m[0], m[1], m[2], role, x + 12, y + 8 + L, text_w);
        } else {
            ui_label_fit(app->font, t[0], t[1], t[2], title, x + 12, y + (row_h - L) / 2, text_w);
        }
        ui_mark(title, x, y, w, row_h);
        if (!revocable) continue;
        const float bx = x + w - 12 - 100 * s;
        if (!asked) {
            // a revoked device never comes back to the account: asked first, in place
            if (ui_button(app->font, "Revoke", &app->mouse, UI_BUTTON_DANGER, bx, y + 4, 100 * s, 40 * s)) {
                app->mouse.clicked = 0;
                d.asked = 1;
                std::memcpy(d.asked_key, dev.dev_x, 32);
            }
        } else if (ui_button(app->font, "Cancel", &app->mouse, 0, bx, y + 4, 100 * s, 40 * s)) {
            app->mouse.clicked = 0;
            d.asked = 0;
        } else if (ui_button(app->font, "Confirm", &app->mouse, UI_BUTTON_DANGER, bx - 12 - 100 * s, y + 4, 100 * s, 40 * s)) {
            app->mouse.clicked = 0;
            d.asked = 0;
            // The screen waits only if the worker accepted the request. The old result and
            // no_answer are then cleared so neither line shows during the wait.
            if (quorvane_worker_revoke_device(app->worker, dev.dev_x, dev.dev_ed) == 0) {
                d.revoke_pending = 1;
                d.revoke_result = -1;
                d.no_answer = 0;
                app_await_begin(&d.revoke_wait);
            }
        }
    }
}

void ui_devices_escape(quorvane_app *app) {
    if (app->devices.asked) {  // the question is withdrawn alone
        app->devices.asked = 0;
        return;
    }
    // With no question open, Escape and Back return to settings.
    app_screen_open(app, QV_SCR_SETTINGS);
}

// The whole struct is wiped, the list and asked_key included. revoke_result goes back to -1 so a
// wiped 0 does not later read as "Device revoked."
void ui_devices_release(quorvane_app *app) {
    quorvane_cleanse(&app->devices, sizeof app->devices);
    app->devices.revoke_result = -1;
}

int ui_devices_goto(quorvane_app *app, const char *word) {
    (void)word;
    // word is ignored. The shared list's scroll is reset before the screen opens.
    app->cur_list.scroll = 0;
    app_screen_open(app, QV_SCR_DEVICES);
    return 1;
}
