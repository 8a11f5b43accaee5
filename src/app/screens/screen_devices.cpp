#include "screen_devices.h"

#include "app.h"
#include "screen_placeholder.h"

void ui_devices_draw(quorvane_app *app) {
    screen_placeholder_draw(app);
}

void ui_devices_escape(quorvane_app *app) {
    app->screen = QV_SCR_SETTINGS;
}

int ui_devices_goto(quorvane_app *app, const char *word) {
    (void)word;
    app->cur_list.scroll = 0;
    app->screen = QV_SCR_DEVICES;
    return 1;
}
