#include "screen_email.h"

#include "app.h"

void ui_email_escape(quorvane_app *app) {
    app->screen = QV_SCR_SETTINGS;
}
