#include "screen_profile.h"

#include "app.h"
#include "screen_placeholder.h"

#include <cstring>

void ui_profile_enter(quorvane_app *app, int) {
    app->profile.profile_confirm = 0;
    set_status(app, QV_ST_PROGRESS, "");
}

void ui_profile_draw(quorvane_app *app) {
    screen_placeholder_draw(app);
}

void ui_profile_escape(quorvane_app *app) {
    if (app->profile.profile_confirm) {
        app->profile.profile_confirm = 0;
    } else {
        std::memset(app->profile.profile_user, 0, sizeof app->profile.profile_user);
        app->profile.profile_has_device = 0;
        app->screen = app->conv_open ? QV_SCR_GROUPINFO : QV_SCR_ROSTER;
    }
}
