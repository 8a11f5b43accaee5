#include "screen_rkshow.h"

#include "app.h"
#include "quorvane_crypto.h"
#include "screen_placeholder.h"

void ui_rkshow_draw(quorvane_app *app) {
    screen_placeholder_draw(app);
}

void ui_rkshow_escape(quorvane_app *app) {
    // the key on display is the account's last way back in: not left in memory
    quorvane_cleanse(app->rkshow.rk_text, sizeof app->rkshow.rk_text);
    app->rkshow.rk_showing = 0;
    app->screen = QV_SCR_BACKUP;
}
