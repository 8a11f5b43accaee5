// Screen 3, the conversation list: see screen_roster.h.
#include "screen_roster.h"
#include "screen_roster_plan.h"

#include "app.h"
#include "client_caps.h"
#include "client_community.h"
#include "n_gui_display.h"
#include "n_gui_kinds.h"
#include "n_gui_text.h"
#include "quorvane_crypto.h"
#include "quorvane_text.h"
#include "ui_convrow.h"
#include "ui_palette.h"
#include "worker.h"

#include <allegro5/allegro_primitives.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr int MENU_ITEMS = 4;
constexpr double PENDING_POLL_EVERY = 60;  // seconds between two lists of accounts awaiting approval
constexpr double PENDING_AWAY = 1;         // a longer gap between frames: the list was not shown
constexpr size_t PENDING_SHOWN_MAX = 64;   // accounts counted at most
// "Approvals…" is there only for those who may approve accounts: the last item takes its place
const char *const k_menu[MENU_ITEMS] = {"New group…", "Browse channels…", "Approvals…", "Join an instance…"};
constexpr const char *k_bad_name = QV_NAME_BAD;

void themed(N_GUI_CTX *g, int id, int role) { quorvane_ngui_themed(g, id, role); }

void rcb_search(int, void *user) { quorvane_app_open_search(static_cast<quorvane_app *>(user)); }
void rcb_settings(int, void *user) { quorvane_app_open_settings(static_cast<quorvane_app *>(user)); }
void rcb_logout(int, void *user) { app_logout(static_cast<quorvane_app *>(user)); }
void rcb_newchat(int, void *user) { ui_roster_gui_submit(static_cast<quorvane_app *>(user)); }

void build(quorvane_app *app) {
    N_GUI_CTX *g = app->gui;
    roster_screen &r = app->roster;
    r.win = quorvane_ngui_screen_window(g, "roster", static_cast<float>(app->disp_w), static_cast<float>(app->disp_h));
    if (r.win < 0) return;
    r.title = n_gui_add_label(g, r.win, "Quorvane", N_GUI_ALIGN_LEFT, 0, 0, 10, 10);
    themed(g, r.title, 4);
    r.who = n_gui_add_label(g, r.win, "", N_GUI_ALIGN_LEFT, 0, 0, 10, 10);
    themed(g, r.who, 5);
    r.search = n_gui_add_button(g, r.win, "", N_GUI_SHAPE_ROUNDED, rcb_search, app, 0, 0, 10, 10);
    r.settings = n_gui_add_button(g, r.win, "", N_GUI_SHAPE_ROUNDED, rcb_settings, app, 0, 0, 10, 10);
    r.logout = n_gui_add_button(g, r.win, "", N_GUI_SHAPE_ROUNDED, rcb_logout, app, 0, 0, 10, 10);
    for (int id : {r.search, r.settings, r.logout}) themed(g, id, 1);
    // the area holds what the field holds; a name longer than a username is refused, never cut
    r.area = n_gui_add_textarea(g, r.win, 0, UI_TEXTFIELD_MAX, nullptr, nullptr, 0, 0, 10, 10);
    themed(g, r.area, 2);
    r.newchat = n_gui_add_button(g, r.win, "New chat", N_GUI_SHAPE_ROUNDED, rcb_newchat, app, 0, 0, 10, 10);
    themed(g, r.newchat, 0);
    r.status = n_gui_add_label(g, r.win, "", N_GUI_ALIGN_LEFT, 0, 0, 10, 10);
    themed(g, r.status, 5);
    r.conn = n_gui_add_label(g, r.win, "", N_GUI_ALIGN_LEFT, 0, 0, 10, 10);
    N_GUI_THEME warn;
    quorvane_ngui_theme(5, &warn);
    warn.text_normal = warn.text_hover = warn.text_active = ui_al_col(UI_COL_WARNING);
    n_gui_set_widget_theme(g, r.conn, warn);
    ui_roster_gui_layout(app);
}

// While the link is down its state stands first on the status line's row,
// in the warning colour, and the status line in the colour of its kind
// after it: neither hides the other.
void sync_labels(quorvane_app *app) {
    N_GUI_CTX *g = app->gui;
    roster_screen &r = app->roster;
    n_gui_label_set_text(g, r.who, ui_textfield_text(&app->login.f_user));
    static const int slot_of_kind[4] = {UI_COL_MUTED, UI_COL_DANGER, UI_COL_SUCCESS, UI_COL_WARNING};
    const int kind = app->status_kind >= 0 && app->status_kind < 4 ? app->status_kind : 0;
    const char *conn = quorvane_app_conn_notice(app);
    N_GUI_THEME t;
    quorvane_ngui_theme(5, &t);
    t.text_normal = t.text_hover = t.text_active = ui_al_col(slot_of_kind[kind]);
    n_gui_set_widget_theme(g, r.status, t);
    n_gui_label_set_text(g, r.status, app_notice_text(app));
    n_gui_label_set_text(g, r.conn, conn ? conn : "");
    n_gui_set_widget_visible(g, r.conn, conn != nullptr);
    const float m = app->scale, rw = static_cast<float>(app->disp_w) - 32 * m, lh = ui_line_h(app->font);
    const float cw = conn ? std::min(rw, _text_w(app->font, conn) + 2 * g->style.label_padding + 12 * m) : 0;
    n_gui_widget_set_rect(g, r.conn, 16 * m, r.status_y, std::max(1.0f, cw), lh);
    n_gui_widget_set_rect(g, r.status, 16 * m + cw, r.status_y, std::max(1.0f, rw - cw), lh);
    if (N_GUI_WIDGET *w = n_gui_get_widget(g, app->roster.title)) w->font = app->font_bold ? app->font_bold : app->font;
}

void icons(quorvane_app *app) {
    const int ids[3] = {app->roster.search, app->roster.settings, app->roster.logout};
    const uint8_t *c = ui_col(UI_COL_TEXT);
    for (int i = 0; i < 3; i++) {
        float x, y, w, h;
        if (n_gui_widget_screen_rect(app->gui, ids[i], &x, &y, &w, &h)) ui_icon(5 + i, c[0], c[1], c[2], x, y, w, h);
    }
}

bool approvals_allowed(const quorvane_app *app) {
    return app->worker && quorvane_cap_allowed(QV_CAP_APPROVALS, 0, static_cast<int8_t>(app->self_role)) == 1;
}

int menu_count(const quorvane_app *app) { return approvals_allowed(app) ? MENU_ITEMS : MENU_ITEMS - 1; }
// The item shown at row I.
int menu_item(const quorvane_app *app, int i) { return i >= 2 && !approvals_allowed(app) ? i + 1 : i; }

// Asks an admin's worker for the accounts awaiting approval once a minute
// while the list is shown (at once when it comes back), and counts at most
// 64 of the answer for the badges.
void pending_poll(quorvane_app *app) {
    if (!approvals_allowed(app)) {
        app->roster.pending_count = -1;
        return;
    }
    if (app->now - app->roster.pending_last_frame > PENDING_AWAY) {
        app->roster.pending_in_flight = 0;
        app->roster.pending_next_poll = 0;
    }
    app->roster.pending_last_frame = app->now;
    if (app->roster.pending_in_flight) {
        if (quorvane_worker_admin_ready(app->worker)) {
            quorvane_admin_entry list[PENDING_SHOWN_MAX];
            const int n = static_cast<int>(quorvane_worker_admin_pending_copy(app->worker, list, PENDING_SHOWN_MAX));
            if (n != app->roster.pending_count) app->redraw = 1;
            app->roster.pending_count = n;
            app->roster.pending_in_flight = 0;
        } else if (app->now < app->roster.pending_next_poll) {
            // An answer lost with its connection never comes: a minute
            // later the list is asked for again rather than never.
            return;
        }
    }
    if (app->now < app->roster.pending_next_poll || app->worker_code != QV_WS_CONNECTED) return;
    if (quorvane_worker_admin_list_pending(app->worker) == 0) app->roster.pending_in_flight = 1;
    app->roster.pending_next_poll = app->now + PENDING_POLL_EVERY;
}

void menu_item_rect(const quorvane_app *app, int i, float *x, float *y) {
    const float m = app->scale, *p = app->roster.roster_plus;
    *x = p[0] + p[2] - 240 * m;
    *y = p[1] + p[3] + 4 * m + static_cast<float>(i) * 40 * m;
}

// Clicks on the "+" and its menu, before the list sees them.
void menu_clicks(quorvane_app *app) {
    if (!app->mouse.clicked) return;
    const float m = app->scale, *p = app->roster.roster_plus;
    if (!app->roster.menu_open) {
        if (ui_hit(app->mouse.x, app->mouse.y, p[0], p[1], p[2], p[3])) {
            app->roster.menu_open = 1;
            app->mouse.clicked = 0;
            app->redraw = 1;
        }
        return;
    }
    app->roster.menu_open = 0;
    app->mouse.clicked = 0;
    app->redraw = 1;
    for (int i = 0; i < menu_count(app); i++) {
        float x, y;
        menu_item_rect(app, i, &x, &y);
        if (!ui_hit(app->mouse.x, app->mouse.y, x, y, 240 * m, 40 * m)) continue;
        const int item = menu_item(app, i);
        if (item == 0) quorvane_app_open_newgroup(app);
        else if (item == 1) quorvane_app_open_channels(app);
        else if (item == 2) quorvane_app_open_admin(app);
        else app_screen_open(app, QV_SCR_JOININST);
        return;
    }
}

void plus_button(quorvane_app *app) {
    const float m = app->scale, *p = app->roster.roster_plus;
    const bool hover = ui_hit(app->mouse.x, app->mouse.y, p[0], p[1], p[2], p[3]);
    if (hover && app->mouse.cursor == 0) app->mouse.cursor = 1;
    if (!ui_box_ok(p[0], p[1], p[2], p[3])) return;
    ui_mark("+", p[0], p[1], p[2], p[3]);
    al_draw_filled_rounded_rectangle(p[0], p[1], p[0] + p[2], p[1] + p[3], 6 * m, 6 * m,
                                     ui_al_col(hover || app->roster.menu_open ? UI_COL_SECONDARY_HOVER : UI_COL_SECONDARY));
    const uint8_t *c = ui_col(UI_COL_TEXT);
    ui_icon(8, c[0], c[1], c[2], p[0], p[1], p[2], p[3]);
    if (app->roster.pending_count >= 1) draw_badge(app, app->roster.pending_count, p[0] + p[2] - 4 * m, p[1] + 4 * m);
}

void menu_draw(quorvane_app *app) {
    if (!app->roster.menu_open) return;
    const float m = app->scale, lh = ui_line_h(app->font);
    const int n = menu_count(app);
    float x, y;
    menu_item_rect(app, 0, &x, &y);
    const float w = 240 * m, h = static_cast<float>(n) * 40 * m;
    if (!ui_box_ok(x - 1, y - 1, w + 2, h + 2)) return;
    al_draw_filled_rounded_rectangle(x - 1, y - 1, x + w + 1, y + h + 1, 6 * m, 6 * m, ui_al_col(UI_COL_BORDER));
    al_draw_filled_rounded_rectangle(x, y, x + w, y + h, 6 * m, 6 * m, ui_al_col(UI_COL_PANEL));
    const uint8_t *c = ui_col(UI_COL_TEXT);
    for (int i = 0; i < n; i++) {
        const float iy = y + static_cast<float>(i) * 40 * m;
        if (ui_hit(app->mouse.x, app->mouse.y, x, iy, w, 40 * m)) {
            al_draw_filled_rounded_rectangle(x + 3 * m, iy + 3 * m, x + w - 3 * m, iy + 40 * m - 3 * m, 5 * m, 5 * m,
                                             ui_al_col(UI_COL_SECONDARY_HOVER));
            if (app->mouse.cursor == 0) app->mouse.cursor = 1;
        }
        ui_label(app->font, c[0], c[1], c[2], 0, k_menu[menu_item(app, i)], x + 14 * m, iy + (40 * m - lh) / 2);
        ui_mark(k_menu[menu_item(app, i)], x, iy, w, 40 * m);
        if (menu_item(app, i) == 2 && app->roster.pending_count >= 1) draw_badge(app, app->roster.pending_count, x + w - 24 * m, iy + 20 * m);
    }
}

// The home view's conversations: one call a frame while the store stamp,
// the instance records and the bar's presence stay; a new copy, made under
// one hold of the worker's locks, when one of them moved.
uint32_t home_rows(quorvane_app *app) {
    roster_screen &r = app->roster;
    const int bar = app->roster.inst_count > 0 ? 1 : 0;
    ++r.roster_worker_calls;
    if (r.home_valid && r.home_bar == bar && r.home_inst_epoch == app->roster.inst_epoch &&
        quorvane_worker_store_stamp(app->worker) == r.home_stamp)
        return r.home_count;
    r.home_valid = 0;
    uint64_t stamp = 0;
    ++r.roster_worker_calls;
    size_t n = quorvane_worker_conv_list(app->worker, r.home_ids, r.home_cap, &stamp);
    if (n > r.home_cap && n <= UINT32_MAX / 2) {
        const size_t cap = n + n / 4 + 16;
        auto *grown = static_cast<uint8_t(*)[16]>(std::realloc(r.home_ids, cap * 16));
        if (grown) {
            r.home_ids = grown;
            r.home_cap = static_cast<uint32_t>(cap);
            ++r.roster_worker_calls;
            n = quorvane_worker_conv_list(app->worker, r.home_ids, r.home_cap, &stamp);
        }
    }
    // a list that outgrew the copy shows what fitted, and is copied again next frame
    r.home_valid = n <= r.home_cap ? 1 : 0;
    r.home_count = static_cast<uint32_t>(std::min<size_t>(n, r.home_cap));
    if (bar)
        r.home_count =
            static_cast<uint32_t>(roster_drop_inst_convs(app->roster.inst_recs, static_cast<size_t>(app->roster.inst_count), r.home_ids, r.home_count));
    r.home_stamp = stamp;
    r.home_inst_epoch = app->roster.inst_epoch;
    r.home_bar = bar;
    return r.home_count;
}

// The list under the separator: the instance bar at its left when there is
// an instance, and beside it the home view or the selected instance's.
// The home view: every conversation the worker holds and does not hide, in
// its order (while the bar shows, only those of no instance). Rows are of
// one height: those off screen are counted, not walked; only rows on
// screen ask the worker anything, and only they copy a message.
void list_draw(quorvane_app *app) {
    const float m = app->scale, lh = ui_line_h(app->font), W = static_cast<float>(app->disp_w);
    if (ui_box_ok(16 * m, app->roster.roster_sep_y, W - 32 * m, 1))
        al_draw_line(16 * m, app->roster.roster_sep_y + 0.5f, W - 16 * m, app->roster.roster_sep_y + 0.5f, ui_al_col(UI_COL_BORDER), 1);
    ui_instbar_sync(app);
    const float b = ui_instbar_width(app);
    const float lx = 16 * m + b, lw = W - 32 * m - b, row_h = 2 * lh + 20;
    // the invite dialog lies over the list: the list sees no click meanwhile
    const int dialog_click = app->roster.invite_state == 2 ? app->mouse.clicked : 0;
    if (app->roster.invite_state == 2) app->mouse.clicked = 0;
    if (b > 0) ui_instbar_draw(app, 2 * m, app->roster.roster_list_top, static_cast<float>(app->disp_h));
    if (app->screen != QV_SCR_ROSTER) return;
    ui_list *list = &app->cur_list;
    ui_list_begin(list, app->roster.roster_list_top, static_cast<float>(app->disp_h), list->scroll);
    if (ui_instbar_sel(app)) {
        ui_roster_inst_view(app, lx, lw, row_h);
        const float after = list->top + list->content - list->scroll;
        app->cur_list_max = ui_list_end(list);
        ui_roster_inst_actions(app, lx, lw, after);
        ui_roster_invite_dialog(app, dialog_click);
        return;
    }
    const uint32_t n = home_rows(app);
    // one row early: a scroll of a whole number of rows may divide a hair short
    uint32_t i = list->scroll > row_h ? static_cast<uint32_t>(std::min(list->scroll / row_h - 1, static_cast<float>(n))) : 0;
    list->content = static_cast<float>(i) * row_h;
    for (; i < n; i++) {
        float y = 0;
        if (ui_list_row(list, &y, row_h)) {
            if (ui_roster_conv_row(app, app->roster.home_ids[i], lx, y, lw, row_h)) break;  // the rest of this frame is the chat's
        } else if (y >= list->bottom) {
            break;
        }
    }
    list->content = static_cast<float>(n) * row_h;
    if (n == 0 && app->screen == QV_SCR_ROSTER) {
        const uint8_t *c = ui_col(UI_COL_MUTED);
        ui_wrapped_draw(app->font, c[0], c[1], c[2], "No conversations yet. Start one above.", lx, app->roster.roster_list_top + 16 * m, lw);
    }
    app->cur_list_max = ui_list_end(list);
    ui_roster_invite_dialog(app, dialog_click);
}

}  // namespace

void ui_roster_home_reset(quorvane_app *app) {
    roster_screen &r = app->roster;
    if (r.home_ids) quorvane_cleanse(r.home_ids, static_cast<size_t>(r.home_cap) * 16);
    std::free(r.home_ids);
    r.home_ids = nullptr;
    r.home_count = r.home_cap = 0;
    r.home_stamp = 0;
    r.home_inst_epoch = 0;
    r.home_valid = r.home_bar = 0;
}

int ui_roster_conv_row(quorvane_app *app, const uint8_t conv_id[16], float x, float y, float w, float h) {
    if (!conv_row(app, conv_id, x, y, w, h)) return 0;
    app->mouse.clicked = 0;
    char title[UI_CONVROW_TITLE_MAX];
    if (!ui_convrow_title(app, conv_id, title, sizeof title)) title[0] = '\0';
    quorvane_app_open_conv(app, conv_id, title);
    return 1;
}

void ui_roster_gui_layout(quorvane_app *app) {
    if (!app || !app->gui || app->roster.win < 0 || !app->font) return;
    N_GUI_CTX *g = app->gui;
    const roster_screen &r = app->roster;
    const float m = app->scale, W = static_cast<float>(app->disp_w), lh = ui_line_h(app->font);
    const float rw = W - 32 * m;
    n_gui_window_set_rect(g, r.win, 0, 0, W, static_cast<float>(app->disp_h));
    ALLEGRO_FONT *tf = app->font_bold ? app->font_bold : app->font;
    const float title_w = _text_w(tf, "Quorvane");
    const float by = std::max(2 * m, 0.5f * lh + 16 * m - 20 * m), u = W - 152 * m;
    // in a narrow window the title would lie under the icon buttons, cut
    // into pieces of letters: it goes, as the signed-in name does
    n_gui_widget_set_rect(g, r.title, 16 * m, 16 * m, title_w + 16, lh);
    n_gui_set_widget_visible(g, r.title, 16 * m + title_w + 16 <= u - 8);
    const int buttons[3] = {r.search, r.settings, r.logout};
    for (int i = 0; i < 3; i++) n_gui_widget_set_rect(g, buttons[i], u + static_cast<float>(i) * 48 * m, by, 40 * m, 40 * m);
    const float who_x = 16 * m + title_w + 20, who_w = std::min(220 * m, u - who_x - 8);
    n_gui_set_widget_visible(g, r.who, who_w > 40);
    n_gui_widget_set_rect(g, r.who, who_x, 16 * m, std::max(who_w, 1.0f), lh);
    app->roster.roster_sep_y = std::max(by + 40 * m, lh + 16 * m) + 8 * m;
    const float fy = app->roster.roster_sep_y + 24 * m;
    const float text_c = _text_w(app->font, "New chat") + 24 * m;
    const float c = text_c < 120 * m && rw < 420 * m ? text_c : 120 * m;
    app->roster.roster_plus[0] = rw + 16 * m - 40 * m;
    app->roster.roster_plus[1] = fy;
    app->roster.roster_plus[2] = app->roster.roster_plus[3] = 40 * m;
    // An area too narrow to show a name is no place to type one: "New chat"
    // gives way (Enter still starts the chat) and the area takes its room.
    const bool button = rw - c - 40 * m - 16 * m >= UI_ROSTER_AREA_MIN * m;
    n_gui_set_widget_visible(g, r.newchat, button);
    n_gui_widget_set_rect(g, r.newchat, rw + 16 * m - 40 * m - 8 * m - c, fy, c, 40 * m);
    n_gui_widget_set_rect(g, r.area, 16 * m, fy, std::max(1.0f, button ? rw - c - 40 * m - 16 * m : rw - 40 * m - 8 * m), 40 * m);
    const float sy = fy + 40 * m + 16 * m;
    n_gui_widget_set_rect(g, r.status, 16 * m, sy, rw, lh);
    app->roster.status_y = sy;
    app->roster.roster_list_top = sy + lh + 6;
}

void ui_roster_start_chat(quorvane_app *app) {
    if (!app || !app->worker || app->screen != QV_SCR_ROSTER) return;
    const char *name = ui_textfield_text(&app->roster.roster_field);
    if (!name[0]) return set_status(app, QV_ST_ERROR, "Enter a username to chat with.");
    if (app->roster.dm_pending) return set_status(app, QV_ST_ERROR, "Already starting a chat — one moment.");
    // Never cut: the first 32 bytes of a longer name can be someone else's.
    char folded[QV_USERNAME_MAX + 1];
    if (std::strlen(name) > QV_USERNAME_MAX || !quorvane_username_fold(name, folded, sizeof folded))
        return set_status(app, QV_ST_ERROR, k_bad_name);
    // Our own keys come back to the account's own slot, never as a peer's:
    // the start would only wait out its limit.
    char self[QV_USERNAME_MAX + 1];
    if (quorvane_username_fold(ui_textfield_text(&app->login.f_user), self, sizeof self) && !std::strcmp(self, folded))
        return set_status(app, QV_ST_ERROR, "That is your own account.");
    if (quorvane_random(app->roster.dm_conv, sizeof app->roster.dm_conv) != 0 || quorvane_random(app->roster.dm_key, sizeof app->roster.dm_key) != 0) {
        quorvane_cleanse(app->roster.dm_conv, sizeof app->roster.dm_conv);
        quorvane_cleanse(app->roster.dm_key, sizeof app->roster.dm_key);
        return set_status(app, QV_ST_ERROR, "Could not generate a conversation key.");
    }
    std::memcpy(app->roster.dm_title, folded, sizeof folded);
    app->roster.dm_by_id = 0;
    if (quorvane_worker_request_prekeys_for_dm(app->worker, app->roster.dm_title) != 0) {
        quorvane_cleanse(app->roster.dm_conv, sizeof app->roster.dm_conv);
        quorvane_cleanse(app->roster.dm_key, sizeof app->roster.dm_key);
        app->roster.dm_title[0] = '\0';
        return set_status(app, QV_ST_ERROR, "Not connected.");
    }
    app->roster.dm_pending = 1;
    app->roster.dm_since = app->now;
    char text[QV_STATUS_MAX + 1];
    std::snprintf(text, sizeof text, "Looking up %s…", app->roster.dm_title);
    set_status(app, QV_ST_PROGRESS, text);
    ui_textfield_clear(&app->roster.roster_field);
}

void ui_roster_gui_submit(quorvane_app *app) {
    if (!app || !app->gui || app->roster.win < 0) return;
    const char *typed = n_gui_textarea_get_text(app->gui, app->roster.area);
    // Pasted text: the blanks and line ends around a name go; a line break
    // inside one is refused (a paste of one never reaches the field), and any
    // other control character left inside is no username.
    if (app_name_has_break(typed)) return set_status(app, QV_ST_ERROR, QV_NAME_BREAK);
    std::string_view name(typed ? typed : "");
    const auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; };
    while (!name.empty() && blank(name.front())) name.remove_prefix(1);
    while (!name.empty() && blank(name.back())) name.remove_suffix(1);
    const bool control =
        std::any_of(name.begin(), name.end(), [](char ch) { return static_cast<unsigned char>(ch) < 32 || ch == 127; });
    if (control || !ui_textfield_set_utf8(&app->roster.roster_field, std::string(name).c_str())) {
        // a text the field cannot hold is no username: refused, left as typed
        ui_textfield_clear(&app->roster.roster_field);
        return set_status(app, QV_ST_ERROR, k_bad_name);
    }
    ui_roster_start_chat(app);
    // a refused name stays as typed, blanks and all; a started one is gone
    if (!ui_textfield_text(&app->roster.roster_field)[0]) n_gui_textarea_set_text(app->gui, app->roster.area, "");
}

void ui_roster_draw(quorvane_app *app) {
    if (!app || !app->font) return;
    if (app->gui && app->roster.win < 0) build(app);
    app->roster.roster_worker_calls = app->roster.roster_msg_copies = 0;
    if (app->gui && app->roster.win >= 0) {
        sync_labels(app);
        n_gui_draw(app->gui);
        icons(app);
    }
    pending_poll(app);
    menu_clicks(app);
    if (app->screen != QV_SCR_ROSTER) return;
    float sx, sy, sw, sh;
    if (app->gui && app->roster.win >= 0 && n_gui_widget_screen_rect(app->gui, app->roster.conn, &sx, &sy, &sw, &sh))
        (void)app_conn_notice_click(app, sx, sy, sw, sh);
    list_draw(app);
    if (app->screen != QV_SCR_ROSTER) return;
    plus_button(app);
    menu_draw(app);
    ui_instbar_draw_tip(app);
}

void ui_roster_escape(quorvane_app *app) {
    if (app->roster.menu_open)
        app->roster.menu_open = 0;
    else
        app_logout(app);
}

void ui_roster_release(quorvane_app *app) {
    ui_textfield_clear(&app->roster.roster_field);
    if (app->gui && app->roster.area >= 0) n_gui_textarea_set_text(app->gui, app->roster.area, "");
    app->roster.menu_open = 0;
    app->roster.join_pending = app->roster.invite_state = app->roster.leave_pending = app->roster.manage_pending = 0;
    quorvane_cleanse(app->roster.invite_link, sizeof app->roster.invite_link);
    // a chat being started, and the counts of this account's conversations
    app->roster.dm_pending = app->roster.dm_made = 0;
    quorvane_cleanse(app->roster.dm_key, sizeof app->roster.dm_key);
    quorvane_cleanse(app->roster.dm_conv, sizeof app->roster.dm_conv);
    app->roster.unread_count = 0;
}

int32_t ui_roster_name_field(const quorvane_app *app) { return app->roster.area; }
