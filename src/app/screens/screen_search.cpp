#include "screen_search.h"

#include "app.h"
#include "screen_placeholder.h"

void ui_search_enter(quorvane_app *app, int) {
    set_status(app, QV_ST_PROGRESS, "");
    app->search.search_query[0] = '\0';
    app->search.search_count = 0;
}

void ui_search_draw(quorvane_app *app) {
    screen_placeholder_draw(app);
}

void ui_search_escape(quorvane_app *app) {
    app->screen = QV_SCR_ROSTER;
}
