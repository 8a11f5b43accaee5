#include "screen_joininst.h"

#include "app.h"
#include "client_instbar.h"
#include "n_gui_display.h"
#include "n_gui_kinds.h"
#include "n_gui_text.h"
#include "quorvane_crypto.h"
#include "ui_palette.h"
#include "worker.h"

#include <allegro5/allegro_primitives.h>

namespace {

constexpr char TITLE[] = "Join an instance";

void jicb_join(int, void *user) { ui_joininst_gui_submit(static_cast<quorvane_app *>(user)); }
void jicb_back(int, void *user) { ui_joininst_escape(static_cast<quorvane_app *>(user)); }

}  // namespace

void ui_joininst_enter(quorvane_app *app, int) {
    app->joininst.reset = 1;
    set_status(app, QV_ST_PROGRESS, "");
}

void ui_joininst_gui_layout(quorvane_app *app) {
    form_layout(app, &app->joininst, _text_w(app->font_bold ? app->font_bold : app->font, TITLE) + 16);
}

void ui_joininst_draw(quorvane_app *app) {
    joininst_screen &j = app->joininst;
    if (!app->gui) return;
    if (j.win < 0) {
        form_build(app, &j, {"joininst", TITLE, "Cancel", "Paste an invite link or code", "Join", QV_JOININST_FIELD_MAX, jicb_back, jicb_join});
        ui_joininst_gui_layout(app);
        n_gui_set_focus(app->gui, j.field);  // also after a theme change rebuilt the window
    }
    if (j.reset) {
        n_gui_textarea_set_text(app->gui, j.field, "");
        n_gui_set_focus(app->gui, j.field);
        j.reset = 0;
    }
    static const char *const marks[3] = {"Cancel", "invite field", "Join"};
    form_draw(app, &j, marks);
}

void ui_joininst_gui_submit(quorvane_app *app) {
    joininst_screen &j = app->joininst;
    if (!app->gui || j.field < 0 || !app->worker || app->roster.join_pending) return;
    const char *text = n_gui_textarea_get_text(app->gui, j.field);
    // the host and port of a link are not used: the join goes to the server we are signed in to
    if (quorvane_invite_uri_parse(text ? text : "", j.token) != 0)
        set_status(app, QV_ST_ERROR, "That does not look like an invite link or code.");
    else if (quorvane_worker_instance_join(app->worker, j.token) != 0)
        set_status(app, QV_ST_ERROR, "Not connected.");
    else {
        app->roster.join_pending = 1;
        set_status(app, QV_ST_PROGRESS, "Joining…");
    }
    // a parse that failed half-way may have written digits of it too
    quorvane_cleanse(j.token, sizeof j.token);
    app->redraw = 1;
}

void ui_joininst_escape(quorvane_app *app) {
    // a join left behind is not reported here: its answer is dropped
    app->roster.join_pending = 0;
    app->screen = QV_SCR_ROSTER;
    app->redraw = 1;
}
