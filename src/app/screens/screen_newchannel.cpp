/*
 * Runs the new-channel form, a toolkit window built on its first draw with a name area, a
 * Public/Private pair and Create and Cancel buttons. Entering the screen empties nc_name, chooses
 * private and sets nc_rebuild; the next draw then copies nc_name into the area and focuses it. The
 * Public and Private buttons only set nc_listed, and each draw turns that value into their themes
 * and the description line. Create checks the name's length, copies it into nc_name and calls
 * quorvane_app_newchannel_create; Cancel only switches back to the channel directory.
 */
#include "screen_newchannel.h"

#include "app.h"
#include "n_gui_display.h"
#include "n_gui_kinds.h"
#include "n_gui_text.h"
#include "screen_form.h"
#include "ui_palette.h"

#include <allegro5/allegro_primitives.h>
#include <cstring>

namespace {

constexpr size_t AREA_MAX = 256;  // a longer name is refused whole, never cut in the area

// Toolkit callbacks, each given the app as its user pointer; Create and Cancel go through the
// screen's own submit and escape functions.
void nccb_create(int, void *user) { ui_newchannel_gui_submit(static_cast<quorvane_app *>(user)); }
void nccb_cancel(int, void *user) { ui_newchannel_escape(static_cast<quorvane_app *>(user)); }
void nccb_public(int, void *user) { static_cast<quorvane_app *>(user)->newchannel.nc_listed = 1; }
void nccb_private(int, void *user) { static_cast<quorvane_app *>(user)->newchannel.nc_listed = 0; }

// If the window cannot be made, no widget is added and win stays negative, so the next draw tries
// again. The last argument of form_label and form_button is a theme role: Private starts in role 0
// and Public in 1, matching the private default, and draw re-themes both every frame.
void build(quorvane_app *app) {
    newchannel_screen &n = app->newchannel;
    n.win = form_window(app, "newchannel");
    if (n.win < 0) return;
    n.title = form_label(app, n.win, "New channel", 4);
    n.cancel = form_button(app, n.win, "Cancel", nccb_cancel, 1);
    n.name_label = form_label(app, n.win, "Name", 5);
    n.area = n_gui_add_textarea(app->gui, n.win, 0, AREA_MAX, nullptr, app, 0, 0, 10, 10);
    form_theme(app, n.area, 2);
    n.vis_label = form_label(app, n.win, "Visibility", 5);
    n.pub = form_button(app, n.win, "Public", nccb_public, 1);
    n.priv = form_button(app, n.win, "Private", nccb_private, 0);
    n.desc = form_label(app, n.win, "", 5);
    n.create = form_button(app, n.win, "Create channel", nccb_create, 0);
    n.status = form_label(app, n.win, "", 5);
}

}  // namespace

// Only resets the state, because the window may not exist yet; the form itself is refilled on the
// next draw through nc_rebuild.
void ui_newchannel_enter(quorvane_app *app, int) {
    app->newchannel.nc_name[0] = '\0';
    app->newchannel.nc_listed = 0;
    set_status(app, QV_ST_PROGRESS, "");
    app->newchannel.nc_rebuild = 1;
}

// Stacks the rows down from the header's bottom: each label is lh tall with 4 px below it, and
// groups are 16 * scale apart. With scale 1, lh 20 and a header ending at 60, this gives name
// label 76, area 100, visibility label 156, buttons 180, description 224, Create 260 and status
// 306.
void ui_newchannel_gui_layout(quorvane_app *app) {
    newchannel_screen &n = app->newchannel;
    N_GUI_CTX *g = app->gui;
    if (!g || n.win < 0 || !app->font) return;
    const float m = app->scale, W = static_cast<float>(app->disp_w), lh = ui_line_h(app->font), w = W - 32 * m;
    quorvane_ngui_form_place(g, n.win, W, static_cast<float>(app->disp_h), 0, 0);
    ALLEGRO_FONT *tf = app->font_bold ? app->font_bold : app->font;
    n_gui_widget_set_rect(g, n.title, 16 * m, 16 * m, _text_w(tf, "New channel") + 16, lh);
    // Cancel is 120 * scale wide and ends 16 * scale before the right edge.
    n_gui_widget_set_rect(g, n.cancel, W - 136 * m, 10 * m, 120 * m, 40 * m);
    const float hb = form_header_y(app);
    float y = hb + 16 * m;
    n_gui_widget_set_rect(g, n.name_label, 16 * m, y, w, lh);
    y += lh + 4;
    n_gui_widget_set_rect(g, n.area, 16 * m, y, w, 40 * m);
    y += 40 * m + 16 * m;
    n_gui_widget_set_rect(g, n.vis_label, 16 * m, y, w, lh);
    y += lh + 4;
    n_gui_widget_set_rect(g, n.pub, 16 * m, y, 120 * m, 40 * m);
    n_gui_widget_set_rect(g, n.priv, 16 * m + 128 * m, y, 120 * m, 40 * m);
    y += 40 * m + 4;
    n_gui_widget_set_rect(g, n.desc, 16 * m, y, w, lh);
    y += lh + 16 * m;
    n_gui_widget_set_rect(g, n.create, 16 * m, y, 180 * m, 40 * m);
    n_gui_widget_set_rect(g, n.status, 16 * m, y + 40 * m + 6, w, lh);
}

void ui_newchannel_draw(quorvane_app *app) {
    newchannel_screen &n = app->newchannel;
    N_GUI_CTX *g = app->gui;
    if (!g) return;
    if (n.win < 0) {
        build(app);
        ui_newchannel_gui_layout(app);
        n.nc_rebuild = 1;  // also after a theme change rebuilt the window
    }
    // The area is written only on a rebuild, so text typed between draws is not overwritten every
    // frame.
    if (n.nc_rebuild) {
        n_gui_textarea_set_text(g, n.area, n.nc_name);
        n_gui_set_focus(g, n.area);
        n.nc_rebuild = 0;
    }
    // The chosen visibility takes role 0 and the other button role 1, so the pair shows which one
    // is selected.
    form_theme(app, n.pub, n.nc_listed == 1 ? 0 : 1);
    form_theme(app, n.priv, n.nc_listed == 1 ? 1 : 0);
    n_gui_label_set_text(g, n.desc, n.nc_listed == 1 ? "Anyone can find it and request to join." : "Invite-only; not listed in the directory.");
    form_status_label(app, n.status);
    // The title's font is set again each frame, falling back to the regular font when there is no
    // bold one.
    if (N_GUI_WIDGET *t = n_gui_get_widget(g, n.title)) t->font = app->font_bold ? app->font_bold : app->font;
    // The divider and the form_mark calls come after n_gui_draw, so the divider lies over the
    // window's content.
    n_gui_draw(g);
    const float m = app->scale;
    quorvane_ngui_form_divider(g, n.win, 16 * m, static_cast<float>(app->disp_w) - 32 * m, form_header_y(app));
    form_mark(app, n.cancel, "Cancel");
    form_mark(app, n.area, "channel name");
    form_mark(app, n.pub, "Public");
    form_mark(app, n.priv, "Private");
    form_mark(app, n.create, "Create channel");
}

// Returns without any message when there is no toolkit, no area or no worker.
void ui_newchannel_gui_submit(quorvane_app *app) {
    newchannel_screen &n = app->newchannel;
    if (!app->gui || n.area < 0 || !app->worker) return;
    const char *text = n_gui_textarea_get_text(app->gui, n.area);
    if (!text) text = "";
    // a name the group name cannot hold is refused, not cut into another name
    if (std::strlen(text) > QV_GROUP_NAME_MAX) return set_status(app, QV_ST_ERROR, "That name is too long.");
    // nc_name holds QV_GROUP_NAME_MAX + 2 bytes, so any text that passed the check fits with its
    // terminator; with a limit of 64, for example, a 64-byte name needs 65 bytes.
    std::memcpy(n.nc_name, text, std::strlen(text) + 1);
    quorvane_app_newchannel_create(app);
}

// Leaves nc_name and nc_listed as they are; ui_newchannel_enter clears them on the next visit.
void ui_newchannel_escape(quorvane_app *app) {
    app->screen = QV_SCR_CHANNELS;
    app->redraw = 1;
}
