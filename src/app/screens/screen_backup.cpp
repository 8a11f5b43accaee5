#include "screen_backup.h"

#include "app.h"
#include "screen_placeholder.h"

void ui_backup_draw(quorvane_app *app) {
    screen_placeholder_draw(app);
}

void ui_backup_escape(quorvane_app *app) {
    app->screen = app->backup.backup_from_settings ? QV_SCR_SETTINGS : QV_SCR_ROSTER;
    app->backup.backup_from_settings = 0;
}

int ui_backup_goto(quorvane_app *app, const char *word) {
    (void)word;
    app->backup.backup_from_settings = 1;
    app->screen = QV_SCR_BACKUP;
    return 1;
}
