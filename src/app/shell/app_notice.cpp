// The status line's life: which screen a notice belongs to, when it ends,
// and when one that passes has been up long enough (see app.h).
#include "app.h"

#include "n_gui.h"

#include <algorithm>

namespace {

// A passing notice stays for a glance plus the time to read it at an easy
// pace, within bounds: "Copied" 4 s, a saved file's whole path about 10 s.
constexpr double NOTICE_MIN_S = 4.0;
constexpr double NOTICE_MAX_S = 12.0;
constexpr double NOTICE_CHARS_PER_S = 15.0;

bool passes(const quorvane_app *app) {
    return !app->status_held && (app->status_kind == QV_ST_SUCCESS || app->status_kind == QV_ST_WARNING);
}

}  // namespace

double app_notice_life(const char *text) {
    size_t chars = 0;
    for (const char *p = text ? text : ""; *p; p++)
        if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80) chars++;
    return std::clamp(NOTICE_MIN_S + static_cast<double>(chars) / NOTICE_CHARS_PER_S, NOTICE_MIN_S, NOTICE_MAX_S);
}

const char *app_notice_text(const quorvane_app *app) {
    if (!app || !app->status[0]) return "";
    return app->status_screen < 0 || app->status_screen == app->screen ? app->status : "";
}

void set_status_held(quorvane_app *app, int kind, const char *text) {
    if (!app) return;
    set_status(app, kind, text);
    app->status_held = 1;
}

void app_notice_step(quorvane_app *app) {
    if (!app) return;
    // the login form's label is kept, not drawn: it follows a change of screen
    if (app->screen != app->last_screen) login_gui_set_status(app);
    if (!app->status[0]) return;
    const double now = n_gui_get_time();
    if (app->status_screen < 0) {
        app->status_screen = app->screen;
        app->status_shown_at = now;
        return;
    }
    if (app->status_screen != app->screen) {
        // progress waits for its screen and its end; anything else said
        // there was about that screen, and the user has moved on
        if (app->status_kind != QV_ST_PROGRESS) set_status(app, QV_ST_PROGRESS, "");
        return;
    }
    if (passes(app) && now - app->status_shown_at >= app_notice_life(app->status)) set_status(app, QV_ST_PROGRESS, "");
}

double app_notice_wake_in(const quorvane_app *app, double now) {
    if (!app || !app->status[0] || app->status_screen != app->screen || !passes(app)) return -1;
    return std::max(0.0, app->status_shown_at + app_notice_life(app->status) - now);
}
