#include "screen_newchannel.h"

#include "app.h"
#include "screen_placeholder.h"

void ui_newchannel_enter(quorvane_app *app, int) {
    app->newchannel.nc_name[0] = '\0';
    set_status(app, QV_ST_PROGRESS, "");
    app->newchannel.nc_rebuild = 1;
}

void ui_newchannel_draw(quorvane_app *app) {
    screen_placeholder_draw(app);
}

void ui_newchannel_escape(quorvane_app *app) {
    app->screen = QV_SCR_CHANNELS;
}
