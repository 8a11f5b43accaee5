/*
 * Runs the new-group screen. Two toolkit text areas take the group name and the next member. The
 * header, labels, buttons and member list are drawn in immediate mode, at positions that ng_place
 * computes from the same numbers as the layout. Adding a member validates and folds the typed
 * name, then asks the worker for that user's prekeys; ui_newgroup_poll takes the answer and
 * appends the peer and its name to ng_members and ng_names. Only one look-up runs at a time, and
 * creating needs it finished and at least one member. Create makes a random id and key, creates
 * the conversation through the worker, names it and opens it.
 */
#include "screen_newgroup.h"

#include "app.h"
#include "client_authed.h"
#include "n_gui_display.h"
#include "n_gui_kinds.h"
#include "n_gui_text.h"
#include "quorvane_crypto.h"
#include "quorvane_text.h"
#include "ui_palette.h"
#include "worker.h"

#include <allegro5/allegro_primitives.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t NG_AREA_CHARS = 64;  // what either area takes; the actions judge the length

// The bottom of the header, from the same 10 * scale top and 40 * scale height that the Back
// button uses in draw; ng_place and the divider both start from it.
float ng_hdr_bottom(const quorvane_app *app) { return ui_hdr_y(10 * app->scale, ui_line_h(app->font), 40 * app->scale, app->scale, 8 * app->scale); }

// Creates the window and both areas, themed with role 2, then places them and focuses the name. If
// the window cannot be made, win stays negative and the next draw calls this again.
void ng_build(quorvane_app *app) {
    N_GUI_CTX *g = app->gui;
    newgroup_screen &ng = app->newgroup;
    ng.win = quorvane_ngui_screen_window(g, "newgroup", static_cast<float>(app->disp_w), static_cast<float>(app->disp_h));
    if (ng.win < 0) return;
    N_GUI_THEME t;
    quorvane_ngui_theme(2, &t);
    // The limit passed to each area is 64 × 4 = 256. Neither area gets a callback;
    // ui_newgroup_submit moves focus between them.
    ng.name_area = n_gui_add_textarea(g, ng.win, 0, NG_AREA_CHARS * 4, nullptr, nullptr, 0, 0, 10, 10);
    ng.member_area = n_gui_add_textarea(g, ng.win, 0, NG_AREA_CHARS * 4, nullptr, nullptr, 0, 0, 10, 10);
    for (int id : {ng.name_area, ng.member_area}) n_gui_set_widget_theme(g, id, t);
    ui_newgroup_gui_layout(app);
    n_gui_set_focus(g, ng.name_area);
}

// Where the immediate-mode parts lie, from the same numbers as the layout.
struct ng_geom {
    float m, lh, W, H, c, name_y, add_y, list_top;
};

// Each field sits lh + 4 below its label, and groups are 16 * scale apart. With scale 1, lh 20 and
// a header ending at 60, this gives name_y 100, add_y 180 and list_top 228, with the labels at 76
// and 156.
ng_geom ng_place(const quorvane_app *app) {
    ng_geom g{};
    g.m = app->scale, g.lh = ui_line_h(app->font), g.W = static_cast<float>(app->disp_w), g.H = static_cast<float>(app->disp_h);
    g.c = g.W - 32 * g.m;
    g.name_y = ng_hdr_bottom(app) + 16 * g.m + g.lh + 4;
    g.add_y = g.name_y + 40 * g.m + 16 * g.m + g.lh + 4;
    g.list_top = g.add_y + 40 * g.m + 8 * g.m;
    return g;
}

// Never returns null: it gives "" when the toolkit or the area is absent or no text comes back, so
// callers can take strlen and index the result without checks.
const char *ng_area_text(quorvane_app *app, int id) {
    const char *t = app->gui && id >= 0 ? n_gui_textarea_get_text(app->gui, id) : nullptr;
    return t ? t : "";
}

// Requires 0 <= i < ng_count. Later entries move down one place and the freed last slot is wiped.
// Removing entry 0 of 3, for example, moves slots 1 and 2 to 0 and 1, leaves a count of 2 and
// clears slot 2.
void ng_remove_member(newgroup_screen &ng, int i) {
    for (int k = i; k + 1 < ng.ng_count; k++) {
        ng.ng_members[k] = ng.ng_members[k + 1];
        std::memcpy(ng.ng_names[k], ng.ng_names[k + 1], sizeof ng.ng_names[k]);
    }
    ng.ng_count--;
    quorvane_cleanse(&ng.ng_members[ng.ng_count], sizeof ng.ng_members[ng.ng_count]);
    std::memset(ng.ng_names[ng.ng_count], 0, sizeof ng.ng_names[ng.ng_count]);
}

}  // namespace

// Empties everything the screen keeps, cleansing the member and add buffers. The areas are cleared
// and the name focused only once the window exists; otherwise ng_build creates them empty.
void ui_newgroup_enter(quorvane_app *app, int) {
    newgroup_screen &ng = app->newgroup;
    ng.ng_name[0] = ng.ng_pending[0] = '\0';
    quorvane_cleanse(ng.ng_add, sizeof ng.ng_add);
    quorvane_cleanse(ng.ng_members, sizeof ng.ng_members);
    std::memset(ng.ng_names, 0, sizeof ng.ng_names);
    ng.ng_count = ng.ng_lookup = 0;
    ng.ng_emptied = {};
    if (app->gui && ng.win >= 0) {
        n_gui_textarea_set_text(app->gui, ng.name_area, "");
        n_gui_textarea_set_text(app->gui, ng.member_area, "");
        n_gui_set_focus(app->gui, ng.name_area);
    }
    app->cur_list.scroll = 0;
    set_status(app, QV_ST_PROGRESS, "");
}

void ui_newgroup_gui_layout(quorvane_app *app) {
    newgroup_screen &ng = app->newgroup;
    if (!app || !app->gui || ng.win < 0 || !app->font) return;
    const ng_geom g = ng_place(app);
    n_gui_window_set_rect(app->gui, ng.win, 0, 0, g.W, g.H);
    n_gui_widget_set_rect(app->gui, ng.name_area, 16 * g.m, g.name_y, g.c, 40 * g.m);
    // The member area stops 16 * scale before the Add button at W - 106 * scale; the max keeps its
    // width positive on very narrow displays.
    n_gui_widget_set_rect(app->gui, ng.member_area, 16 * g.m, g.add_y, std::max(1.0f, g.c - 106 * g.m), 40 * g.m);
}

void ui_newgroup_gui_add(quorvane_app *app) {
    newgroup_screen &ng = app->newgroup;
    const char *typed = ng_area_text(app, ng.member_area);
    // no refusal under the member the first click of a double click looks up
    if (form_emptied_repeat(&ng.ng_emptied, typed)) return;
    // had, together with ng_add after the add, tells form_emptied_note whether the add emptied the
    // text, which happens only when a look-up started.
    const bool had = typed[0] != '\0';
    std::snprintf(ng.ng_add, sizeof ng.ng_add, "%s", typed);
    quorvane_app_newgroup_add(app);
    form_emptied_note(&ng.ng_emptied, had, ng.ng_add);
    // Writing ng_add back empties the area after a started look-up and leaves a refused name in
    // place to be corrected.
    if (app->gui && ng.win >= 0) n_gui_textarea_set_text(app->gui, ng.member_area, ng.ng_add);
}

void ui_newgroup_create(quorvane_app *app) {
    newgroup_screen &ng = app->newgroup;
    // The same condition that enables the Create group button; quorvane_app_newgroup_create checks
    // it again.
    if (ng.ng_count == 0 || ng.ng_lookup) return;
    // Without the toolkit window, the name is ng_name as it stands.
    const char *name = app->gui && ng.win >= 0 ? ng_area_text(app, ng.name_area) : ng.ng_name;
    // refused, not cut: a name is sent to every member as it was typed
    if (std::strlen(name) > QV_GROUP_NAME_MAX) return set_status(app, QV_ST_ERROR, "That name is too long.");
    // The copy is skipped when the source already is ng_name.
    if (name != ng.ng_name) std::snprintf(ng.ng_name, sizeof ng.ng_name, "%s", name);
    quorvane_app_newgroup_create(app);
}

// Enter in the name area only moves focus to the member area; anywhere else it adds the member
// typed.
void ui_newgroup_submit(quorvane_app *app) {
    newgroup_screen &ng = app->newgroup;
    if (app->gui && n_gui_get_focus(app->gui) == ng.name_area) {
        n_gui_set_focus(app->gui, ng.member_area);
        return;
    }
    ui_newgroup_gui_add(app);
}

void ui_newgroup_draw(quorvane_app *app) {
    if (!app || !app->font) return;
    newgroup_screen &ng = app->newgroup;
    // The toolkit areas draw first, and the immediate-mode parts are drawn over them each frame.
    if (app->gui && ng.win < 0) ng_build(app);
    if (app->gui && ng.win >= 0) n_gui_draw(app->gui);
    const ng_geom g = ng_place(app);
    const float m = g.m, x = 16 * m;
    const uint8_t *t = ui_col(UI_COL_TEXT), *mu = ui_col(UI_COL_MUTED);
    ui_label(app->font_bold ? app->font_bold : app->font, t[0], t[1], t[2], 0, "New group", x, 10 * m + (40 * m - g.lh) / 2);
    // A click on Back is consumed and the frame ends at once, so nothing below acts on the same
    // click after the screen has changed.
    if (ui_button(app->font, "Back", &app->mouse, 0, g.W - 96 * m, 10 * m, 80 * m, 40 * m)) {
        app->mouse.clicked = 0;
        ui_newgroup_escape(app);
        return;
    }
    al_draw_line(x, ng_hdr_bottom(app), x + g.c, ng_hdr_bottom(app), ui_al_col(UI_COL_BORDER), 1);
    ui_label(app->font, t[0], t[1], t[2], 0, "Group name", x, g.name_y - g.lh - 4);
    ui_label(app->font, t[0], t[1], t[2], 0, "Add members", x, g.add_y - g.lh - 4);
    if (!app->gui) {  // no toolkit: the fields are drawn as they stand
        ui_input_box(x, g.name_y, g.c, 40 * m, 0);
        ui_input_box(x, g.add_y, g.c - 106 * m, 40 * m, 0);
    }
    if (ui_button(app->font, "Add", &app->mouse, 0, g.W - 106 * m, g.add_y, 90 * m, 40 * m)) {
        app->mouse.clicked = 0;
        ui_newgroup_gui_add(app);
    }
    float y = g.list_top;
    // The notice is wrapped at the top of the list and pushes the heading down; it takes the
    // danger colour only for an error.
    if (const char *said = app_notice_text(app); said[0]) {
        const uint8_t *c = ui_col(app->status_kind == QV_ST_ERROR ? UI_COL_DANGER : UI_COL_MUTED);
        n_gui_text_box_begin(x, x + g.c);
        y += ui_wrapped_draw(app->font, c[0], c[1], c[2], said, x, y, g.c);
        n_gui_text_box_end();
    }
    y += 6;
    char heading[48];
    std::snprintf(heading, sizeof heading, "Members (%d)", ng.ng_count);
    ui_label(app->font, t[0], t[1], t[2], 0, heading, x, y);
    // The list band runs from below the heading to 74 * scale above the bottom, which leaves room
    // for Create group at H - 58 * scale.
    const float top = y + g.lh + 6, bottom = g.H - 74 * m, row_h = g.lh + 20;
    if (ng.ng_count == 0) ui_label(app->font, mu[0], mu[1], mu[2], 0, "No members yet — add someone above.", x + 8, top);
    ui_list *list = &app->cur_list;
    ui_list_begin(list, top, bottom, list->scroll);
    const int clicked = app->mouse.clicked;
    // A click outside the band is hidden from the rows while they draw, so rows scrolled out of
    // view cannot take it; it is handed back afterwards for the Create button.
    const bool outside = app->mouse.y < top || app->mouse.y >= bottom;
    if (outside) app->mouse.clicked = 0;
    for (int i = 0; i < ng.ng_count; i++) {
        float ry;
        if (!ui_list_row(list, &ry, row_h)) continue;
        const float bw = 90 * m, bx = x + g.c - bw;
        ui_label_elide(app->font, t[0], t[1], t[2], ng.ng_names[i], x + 8, ry + 4, bx - x - 16);
        // Room for "Remove " and the name with its terminator.
        char mark[QV_MEMBER_NAME_MAX + 16];
        std::snprintf(mark, sizeof mark, "Remove %s", ng.ng_names[i]);
        ui_mark(mark, bx, ry + 2, bw, g.lh + 16);
        if (ui_button(app->font, "Remove", &app->mouse, 0, bx, ry + 2, bw, g.lh + 16)) {
            app->mouse.clicked = 0;
            ng_remove_member(ng, i);
            app->redraw = 1;
            break;  // the rows below moved up: the next frame draws them
        }
    }
    app->cur_list_max = ui_list_end(list);
    if (outside) app->mouse.clicked = clicked;  // given back to what lies outside the band
    // Create is offered only with at least one member and no look-up running.
    const bool ready = ng.ng_count > 0 && !ng.ng_lookup;
    if (ui_button(app->font, "Create group", &app->mouse, ready ? 1 : 0, x, g.H - 58 * m, g.c, 42 * m)) {
        app->mouse.clicked = 0;
        ui_newgroup_create(app);
    }
}

// Keeps the members and the typed text; ui_newgroup_enter clears them on the next visit.
void ui_newgroup_escape(quorvane_app *app) {
    app->screen = QV_SCR_ROSTER;
}

// Drops the members, the look-up flag and the typed member, and empties both areas when the window
// exists.
void ui_newgroup_release(quorvane_app *app) {
    newgroup_screen &ng = app->newgroup;
    ng.ng_lookup = 0;
    ng.ng_emptied = {};
    ng.ng_count = 0;
    quorvane_cleanse(ng.ng_members, sizeof ng.ng_members);
    std::memset(ng.ng_names, 0, sizeof ng.ng_names);
    quorvane_cleanse(ng.ng_add, sizeof ng.ng_add);
    if (app->gui && ng.win >= 0)
        for (int id : {ng.name_area, ng.member_area}) n_gui_textarea_set_text(app->gui, id, "");
}
/* ---- members typed by name (the group information adds them so too) ---- */

bool ui_member_name(quorvane_app *app, const char *typed, char folded[QV_USERNAME_MAX + 1]) {
    // Refusals come in order: an empty name, a break in the name, then a name too long or one that
    // does not fold. Each refusal sets an error status and returns false. On true, folded holds
    // the form that the duplicate and self checks compare.
    if (!typed[0]) return set_status(app, QV_ST_ERROR, "Enter a username to add."), false;
    if (app_name_has_break(typed)) return set_status(app, QV_ST_ERROR, QV_NAME_BREAK), false;
    if (std::strlen(typed) > QV_USERNAME_MAX || !quorvane_username_fold(typed, folded, QV_USERNAME_MAX + 1))
        return set_status(app, QV_ST_ERROR, QV_NAME_BAD), false;
    return true;
}

// Compares with the folded text of the login screen's username field; a field that does not fold
// counts as not self.
bool ui_member_is_self(const quorvane_app *app, const char *name) {
    char self[QV_USERNAME_MAX + 1];
    return quorvane_username_fold(ui_textfield_text(&app->login.f_user), self, sizeof self) && !std::strcmp(name, self);
}

// pending receives at most QV_MEMBER_NAME_MAX bytes of the name. If the request cannot be sent,
// pending is emptied and field kept, so the typed text stays. Otherwise flag marks the look-up and
// field is emptied, which is what clears the add area.
void ui_member_look_up(quorvane_app *app, const char *name, char *field, char *pending, int32_t *flag) {
    std::snprintf(pending, QV_MEMBER_NAME_MAX + 1, "%s", name);
    if (quorvane_worker_request_prekeys(app->worker, pending) != 0) {
        pending[0] = '\0';
        return set_status(app, QV_ST_ERROR, "Not connected.");
    }
    *flag = 1;
    set_status(app, QV_ST_PROGRESS, "Looking that user up…");
    field[0] = '\0';
}

// The message is cut at the status limit when the name is long.
void ui_member_unknown(quorvane_app *app, const char *name) {
    char text[QV_STATUS_MAX + 1];
    std::snprintf(text, sizeof text, "No such user: %s", name);
    set_status(app, QV_ST_ERROR, text);
}

/* ---- the group's actions, and the look-up's answer ---- */

void quorvane_app_newgroup_add(quorvane_app *app) {
    // The duplicate check compares the folded name with ng_names, which only ever receive the
    // folded name that ui_member_look_up stored in ng_pending.
    if (!app || !app->worker) return;
    newgroup_screen &ng = app->newgroup;
    char name[QV_USERNAME_MAX + 1];
    if (!ui_member_name(app, ng.ng_add, name)) return;
    // One look-up at a time, since ng_pending holds a single name.
    if (ng.ng_lookup) return set_status(app, QV_ST_PROGRESS, "Still looking someone up — one moment.");
    if (ng.ng_count >= QV_GROUP_MEMBERS_MAX) return set_status(app, QV_ST_ERROR, "This group is already full.");
    if (ui_member_is_self(app, name)) return set_status(app, QV_ST_ERROR, "You are already in the group.");
    for (int i = 0; i < ng.ng_count; i++)
        if (!std::strcmp(ng.ng_names[i], name)) return set_status(app, QV_ST_ERROR, "That member is already added.");
    ui_member_look_up(app, name, ng.ng_add, ng.ng_pending, &ng.ng_lookup);
}

void quorvane_app_newgroup_create(quorvane_app *app) {
    // Returns without a message when there is no worker; the member and look-up guard repeats
    // ui_newgroup_create's.
    if (!app || !app->worker) return;
    newgroup_screen &ng = app->newgroup;
    if (ng.ng_count == 0 || ng.ng_lookup) return;
    uint8_t id[16], key[32];
    // The key is wiped on every path once it exists, including failure; unlike the key, the id is
    // used after creation to name and open the conversation.
    if (quorvane_random(id, sizeof id) != 0 || quorvane_random(key, sizeof key) != 0) {
        quorvane_cleanse(key, sizeof key);
        return set_status(app, QV_ST_ERROR, "Could not generate a group key.");
    }
    const int rc = quorvane_worker_create_conv(app->worker, id, key, ng.ng_members, static_cast<size_t>(ng.ng_count));
    quorvane_cleanse(key, sizeof key);
    if (rc != 0) return set_status(app, QV_ST_ERROR, "Could not create the group.");
    // A failure to name the group is ignored: the conversation already exists and opens under the
    // title given here.
    if (ng.ng_name[0]) (void)quorvane_worker_set_group_name(app->worker, id, ng.ng_name);
    quorvane_app_open_conv(app, id, ng.ng_name[0] ? ng.ng_name : "Group");
}

// Acts only while a look-up runs, and returns until the worker has an answer for ng_pending.
void ui_newgroup_poll(quorvane_app *app) {
    newgroup_screen &ng = app->newgroup;
    if (!app->worker || !ng.ng_lookup) return;
    quorvane_prekey_reply reply{};
    if (quorvane_worker_take_prekeys_for(app->worker, ng.ng_pending, nullptr, &reply) != 1) return;
    // An incomplete answer is reported as an unknown user. A complete one is appended only while
    // there is room, and is otherwise dropped without a message.
    if (!reply.complete) {
        ui_member_unknown(app, ng.ng_pending);
    } else if (ng.ng_count < QV_GROUP_MEMBERS_MAX) {
        quorvane_cs_peer_from_prekeys(&ng.ng_members[ng.ng_count], &reply);
        // The name stored is the folded one that was sent with the request.
        std::memcpy(ng.ng_names[ng.ng_count], ng.ng_pending, sizeof ng.ng_pending);
        ng.ng_count++;
        set_status(app, QV_ST_SUCCESS, "");
    }
    // Any answer ends the look-up, so a new add can start.
    ng.ng_pending[0] = '\0';
    ng.ng_lookup = 0;
    app->redraw = 1;
}
