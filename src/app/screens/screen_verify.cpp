#include "screen_verify.h"

#include "app.h"
#include "screen_placeholder.h"

void ui_verify_draw(quorvane_app *app) {
    screen_placeholder_draw(app);
}

void ui_verify_escape(quorvane_app *app) {
    app->screen = app->conv_open ? QV_SCR_CHAT : QV_SCR_ROSTER;
}
