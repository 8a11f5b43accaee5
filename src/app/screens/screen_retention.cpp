/*
 * Keeps one conversation's retention in days, as asked of the worker. Poll starts over when the
 * conversation changes, asks once, and on later frames takes a reply only if it names that
 * conversation. A request lost while disconnected is asked again once the link returns. Setting a
 * value forgets the cached one, so the next poll asks anew.
 */
#include "screen_retention.h"

#include "app.h"
#include "worker.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t CYCLE[] = {0, 7, 30, 90, 365};
constexpr uint32_t YEAR = 365;

}  // namespace

int ui_retention_poll(quorvane_app *app, ui_retention *r, const uint8_t conv[16]) {
    if (!app || !r || !conv) return 0;
    if (std::memcmp(r->conv, conv, sizeof r->conv) != 0) {
        *r = {};
        std::memcpy(r->conv, conv, sizeof r->conv);
    }
    if (!app->worker) return r->known;
    // Asked but unanswered: a disconnect marks it lost, and once connected again both flags clear,
    // so this same poll asks again.
    if (r->asked && !r->known) {
        if (app->worker_code != QV_WS_CONNECTED) r->lost = 1;
        else if (r->lost) r->asked = r->lost = 0;
    }
    if (!r->asked) {
        // once: a request the worker refuses (no link) is not made again every frame
        r->asked = 1;
        (void)quorvane_worker_retention_get(app->worker, r->conv);
        return r->known;
    }
    (void)ui_retention_take(app, r);
    return r->known;
}

int ui_retention_take(quorvane_app *app, ui_retention *r) {
    if (!app || !r || !app->worker || !r->asked || r->known || !quorvane_worker_retention_ready(app->worker)) return 0;
    int has = 0;
    uint8_t id[16];
    uint32_t days = 0;
    if (quorvane_worker_retention_read(app->worker, &has, id, &days) != 1 || !has || std::memcmp(id, r->conv, sizeof id) != 0) return 0;
    r->known = 1;
    r->days = days;
    return 1;
}

int ui_retention_set(quorvane_app *app, ui_retention *r, const uint8_t conv[16], uint32_t days) {
    if (!app || !r || !conv) return -1;
    if (!app->worker || quorvane_worker_retention_set(app->worker, conv, days) != 0) {
        set_status(app, QV_ST_ERROR, "Not connected.");
        return -1;
    }
    ui_retention_forget(r);
    app->redraw = 1;
    return 0;
}

void ui_retention_forget(ui_retention *r) {
    if (r) r->asked = r->known = r->lost = 0;
}

// Vanish button steps: 0 gives 7, 90 gives 365, 365 gives 0, and any value not listed, such as 14,
// gives 0.
uint32_t ui_retention_next(uint32_t days) {
    for (size_t i = 0; i + 1 < sizeof CYCLE / sizeof CYCLE[0]; i++)
        if (CYCLE[i] == days) return CYCLE[i + 1];
    return 0;
}

// Multiples of 365 show in years: 730 gives "Vanish: 2y", while 400 gives "Vanish: 400d".
void ui_retention_vanish_label(const ui_retention *r, char *out, size_t cap) {
    if (!out || cap == 0) return;
    if (!r || !r->known) std::snprintf(out, cap, "Vanish: …");
    else if (r->days == 0) std::snprintf(out, cap, "Vanish: off");
    else if (r->days % YEAR == 0) std::snprintf(out, cap, "Vanish: %uy", r->days / YEAR);
    else std::snprintf(out, cap, "Vanish: %ud", r->days);
}
