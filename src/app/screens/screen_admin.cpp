/*
 * Draws the admin screen each frame: a toolkit window holds the header and tab buttons, while the
 * retention row, the divider, any notice and the pending or users list are drawn directly under
 * it. All screen state lives in app->admin. The body reads the worker's one admin list, so
 * whichever tab is shown displays the answer to the last pending or users query, and each tab
 * change or row action asks again. When the scope chooser is open, ui_admin_draw holds back the
 * frame's click so the page beneath never sees it, then draws the chooser last and hands the click
 * to it.
 */
#include "screen_admin.h"

#include "app.h"
#include "client_community.h"
#include "n_gui_display.h"
#include "n_gui_kinds.h"
#include "n_gui_text.h"
#include "quorvane_text.h"
#include "screen_form.h"
#include "ui_palette.h"
#include "worker.h"

#include <algorithm>
#include <allegro5/allegro_primitives.h>
#include <cstdio>
#include <cstring>

namespace {

// admin_geom measures this text to choose one or two lines; when two are needed, retention draws
// two fixed strings split at the semicolon, so those strings must change with this one.
constexpr char NOTE[] = "Applies to the server copy; devices may keep messages longer.";
// Capacity of the id buffer the chooser allocates and frees on each frame it is open: 4096 × 16
// bytes, 64 KiB.
constexpr size_t CHOOSER_CONVS = 4096;

struct retention_button {
    const char *label;
    uint32_t days;
};
// Drawn left to right in this order; 0 days means keep forever, and a button is lit when the known
// default equals its days.
constexpr retention_button k_retention[5] = {{"Forever", 0}, {"7d", 7}, {"30d", 30}, {"90d", 90}, {"1y", 365}};

struct role_button {
    const char *label;
    uint8_t role;
};
// Role codes match admin_role_word: 0 member, 2 moderator, 1 admin, so Admin sits rightmost.
constexpr role_button k_roles[3] = {{"Member", 0}, {"Mod", 2}, {"Admin", 1}};

// Asks for the shown tab's list; the answer replaces the worker's single admin list, which
// ui_admin_draw copies for either tab, and a failed request is ignored.
void list_tab(quorvane_app *app) {
    if (!app->worker) return;
    if (app->admin.admin_users_tab) (void)quorvane_worker_admin_list_users(app->worker);
    else (void)quorvane_worker_admin_list_pending(app->worker);
}

void acb_back(int, void *user) { ui_admin_escape(static_cast<quorvane_app *>(user)); }
void acb_refresh(int, void *user) { list_tab(static_cast<quorvane_app *>(user)); }

// Switching resets the scroll and queries the new tab's list.
void select_tab(quorvane_app *app, int users) {
    // the tab already shown asks for nothing
    if (app->admin.admin_users_tab == users) return;
    app->admin.admin_users_tab = users;
    app->admin.admin_scroll = 0;
    list_tab(app);
}

void acb_tab_pending(int, void *user) { select_tab(static_cast<quorvane_app *>(user), 0); }
void acb_tab_users(int, void *user) { select_tab(static_cast<quorvane_app *>(user), 1); }

// Vertical layout in pixels: hb is the header's bottom, where the retention line starts; t is the
// tabs' top; d is the divider; body is where the notice and list begin.
struct geom {
    float hb, t, d, body, lh;
    int note_lines;
};

geom admin_geom(const quorvane_app *app) {
    // w is the content width, with a 16*m margin on each side.
    const float m = app->scale, w = static_cast<float>(app->disp_w) - 32 * m, lh = ui_line_h(app->font);
    geom g{};
    g.lh = lh;
    float tx, ty, tw;
    // Takes the same arguments as ui_admin_gui_layout's call, so the header measured here is the
    // one laid out there.
    g.hb = ui_hdr_title(app->font_bold ? app->font_bold : app->font, "Admin", &tx, &ty, &tw, 16 * m, w, 10 * m, lh, 40 * m, 0, 248 * m, m, 16 * m);
    g.note_lines = _text_w(app->font, NOTE) > w ? 2 : 1;
    // Stacks retention's parts: label line, 4 px, 40*m button row, 4 px, note lines, 16*m gap. For
    // example, m=1, lh=20, hb=60 and one note line give t = 60+20+8+40+20+16 = 164, d = 220 and
    // body = 236.
    g.t = g.hb + lh + 4 + 4 + 40 * m + static_cast<float>(g.note_lines) * lh + 16 * m;
    g.d = g.t + 40 * m + 16 * m;
    g.body = g.d + 16 * m;
    return g;
}

// If form_window fails, win stays negative and ui_admin_draw tries to build again on the next
// frame.
void build(quorvane_app *app) {
    admin_screen &a = app->admin;
    a.win = form_window(app, "admin");
    if (a.win < 0) return;
    a.title = form_label(app, a.win, "Admin", 4);
    a.back = form_button(app, a.win, "Back", acb_back, 1);
    a.refresh = form_button(app, a.win, "Refresh", acb_refresh, 1);
    a.pending = form_button(app, a.win, "Pending", acb_tab_pending, 0);
    a.users = form_button(app, a.win, "Users", acb_tab_users, 1);
    ui_admin_gui_layout(app);
}

// Only admins (self_role 1) ask for the server's default. A failed get leaves ret_asked at 0 so
// the next frame retries, and ret_known stays set once a server-wide answer is read.
void retention(quorvane_app *app, const geom &g) {
    admin_screen &a = app->admin;
    const float m = app->scale, w = static_cast<float>(app->disp_w) - 32 * m, lh = g.lh;
    if (app->worker && app->self_role == 1) {
        // A null conversation asks for the server's default rather than one conversation's value.
        if (!a.ret_asked) a.ret_asked = quorvane_worker_retention_get(app->worker, nullptr) == 0;
        int has = 0;
        uint8_t id[16];
        uint32_t days = 0;
        if (!a.ret_known && quorvane_worker_retention_ready(app->worker) && quorvane_worker_retention_read(app->worker, &has, id, &days) == 1) {
            // one conversation's value (another screen asked) is not the
            // server's: the server's is asked for again
            if (has) {
                a.ret_asked = 0;
            } else {
                a.ret_known = 1;
                a.ret_days = days;
            }
            app->redraw = 1;
        }
    }
    char text[64];
    if (!a.ret_known) std::snprintf(text, sizeof text, "Default retention: …");
    else if (a.ret_days == 0) std::snprintf(text, sizeof text, "Default retention: keep forever");
    else std::snprintf(text, sizeof text, "Default retention: %u days", a.ret_days);
    const uint8_t *mu = ui_col(UI_COL_MUTED);
    ui_label(app->font, mu[0], mu[1], mu[2], 0, text, 16 * m, g.hb);
    // Narrow when five 66*m buttons and four 6*m gaps exceed w; for example, m=1 and w=320 give
    // 354 > 320, so each button is (320−24)/5 = 59.2 wide.
    const bool narrow = 5 * 66 * m + 24 * m > w;
    const float bw = narrow ? (w - 24 * m) / 5 : 66 * m, by = g.hb + lh + 4;
    for (int i = 0; i < 5; i++) {
        const char *label = k_retention[i].label;
        // "Forever" gives way to ∞ when it does not fit with 8*m of padding.
        if (i == 0 && _text_w(app->font, label) + 8 * m > bw) label = "∞";
        // No button is lit until the default is known.
        const bool on = a.ret_known && a.ret_days == k_retention[i].days;
        if (ui_button(app->font, label, &app->mouse, on ? 1 : 0, 16 * m + static_cast<float>(i) * (bw + 6 * m), by, bw, 40 * m)) {
            // The click is spent so that no widget drawn later this frame also acts on it.
            app->mouse.clicked = 0;
            // On success both flags clear, so the next frame asks again and shows "…" until the
            // new value is read.
            if (app->worker && quorvane_worker_retention_set(app->worker, nullptr, k_retention[i].days) == 0) {
                // read back what the server keeps now
                a.ret_known = a.ret_asked = 0;
            } else {
                set_status(app, QV_ST_ERROR, "Not connected.");
            }
        }
    }
    // Matches the note's place in admin_geom's t.
    const float ny = by + 40 * m + 4;
    if (g.note_lines == 1) {
        ui_label(app->font, mu[0], mu[1], mu[2], 0, NOTE, 16 * m, ny);
    } else {
        ui_label(app->font, mu[0], mu[1], mu[2], 0, "Applies to the server copy;", 16 * m, ny);
        ui_label(app->font, mu[0], mu[1], mu[2], 0, "devices may keep messages longer.", 16 * m, ny + lh);
    }
}

// Rows are rh tall and 4 px apart; a row that would pass the display's bottom is not drawn.
void draw_pending(quorvane_app *app, const quorvane_admin_entry *list, size_t n, float x, float w, float y, float rh) {
    const float m = app->scale, bottom = static_cast<float>(app->disp_h);
    const uint8_t *t = ui_col(UI_COL_TEXT), *mu = ui_col(UI_COL_MUTED);
    if (!n) return ui_label(app->font, mu[0], mu[1], mu[2], 0, "No accounts awaiting approval.", x, y + 8);
    for (size_t i = 0; i < n && y + rh <= bottom; i++, y += rh + 4) {
        const quorvane_admin_entry &e = list[i];
        ui_panel(x, y, w, rh);
        char text[64];
        // The first two id bytes appear as four hex digits after the name.
        std::snprintf(text, sizeof text, "%s  (%02x%02x)", e.name, e.user_id[0], e.user_id[1]);
        // Approve ends 8 px left of Reject, whose left edge is x+w−100*m−12; the name is elided to
        // stop 8 px before Approve.
        const float approve_x = x + w - 200 * m - 20;
        ui_label_elide(app->font, t[0], t[1], t[2], text, x + 12, y + (rh - ui_line_h(app->font)) / 2, std::max(1.0f, approve_x - 8 - x - 12));
        ui_mark(e.name, x, y, w, rh);
        // 1 approves and 2 rejects, the byte given to the worker.
        int decision = 0;
        if (ui_button(app->font, "Approve", &app->mouse, 1, approve_x, y + 4, 100 * m, 40 * m)) decision = 1;
        if (ui_button(app->font, "Reject", &app->mouse, 0, x + w - 100 * m - 12, y + 4, 100 * m, 40 * m)) decision = 2;
        if (decision) {
            app->mouse.clicked = 0;
            // After a decision the pending list is asked for again and the loop stops, so no later
            // row sees this frame's click; the new list shows on a later frame.
            if (quorvane_worker_admin_approve(app->worker, e.user_id, static_cast<uint8_t>(decision)) != 0)
                return set_status(app, QV_ST_ERROR, "Not connected.");
            (void)quorvane_worker_admin_list_pending(app->worker);
            return;
        }
    }
}

void draw_users(quorvane_app *app, const quorvane_admin_entry *list, size_t n, float x, float w, float y, float rh) {
    admin_screen &a = app->admin;
    const float m = app->scale, bottom = static_cast<float>(app->disp_h);
    const uint8_t *t = ui_col(UI_COL_TEXT), *mu = ui_col(UI_COL_MUTED);
    if (!n) return ui_label(app->font, mu[0], mu[1], mu[2], 0, "No accounts.", x, y + 8);
    for (size_t i = 0; i < n && y + rh <= bottom; i++, y += rh + 4) {
        const quorvane_admin_entry &e = list[i];
        ui_panel(x, y, w, rh);
        ui_mark(e.name, x, y, w, rh);
        // Three 74*m role buttons with 6 px gaps, ending 14 px from the right edge.
        const float roles_x = x + w - 14 - 3 * 74 * m - 2 * 6;
        for (int k = 0; k < 3; k++) {
            const role_button &b = k_roles[k];
            // Clicking the role already held does nothing, and that click is not spent.
            if (ui_button(app->font, b.label, &app->mouse, e.role == b.role, roles_x + static_cast<float>(k) * (74 * m + 6), y + 4, 74 * m, 40 * m) &&
                e.role != b.role) {
                app->mouse.clicked = 0;
                if (quorvane_worker_admin_set_role(app->worker, e.user_id, b.role) != 0) return set_status(app, QV_ST_ERROR, "Not connected.");
                (void)quorvane_worker_admin_list_users(app->worker);
                return;
            }
        }
        // Room for the name ends 8 px before the role buttons, or before "Scope…" on a moderator's
        // row.
        float room = roles_x - x - 12 - 8;
        if (e.role == 2) {
            const float sx = roles_x - 10 - 86 * m;
            room = sx - x - 12 - 8;
            if (ui_button(app->font, "Scope…", &app->mouse, 0, sx, y + 4, 86 * m, 40 * m)) {
                app->mouse.clicked = 0;
                // The chooser opens for this account with Global on and an empty list.
                std::memcpy(a.scope_user, e.user_id, 16);
                quorvane_copy_cstr(a.scope_name, sizeof a.scope_name, e.name);
                a.scope_global = 1;
                a.scope_count = 0;
                a.admin_scope_open = 1;
                app->redraw = 1;
            }
        }
        char text[96];
        // The role word is added only when the room exceeds the name's width by more than 80*m.
        if (room > 80 * m + _text_w(app->font, e.name)) std::snprintf(text, sizeof text, "%s — %s", e.name, admin_role_word(e.role));
        else std::snprintf(text, sizeof text, "%s", e.name);
        ui_label_elide(app->font, t[0], t[1], t[2], text, x + 12, y + (rh - ui_line_h(app->font)) / 2, std::max(1.0f, room));
    }
}

// The moderation scope chooser over everything; it alone takes the frame's click.
void scope_chooser(quorvane_app *app, int clicked) {
    // clicked is the frame's click, which ui_admin_draw kept back from the page beneath.
    admin_screen &a = app->admin;
    const float m = app->scale, W = static_cast<float>(app->disp_w), H = static_cast<float>(app->disp_h), lh = ui_line_h(app->font);
    al_draw_filled_rectangle(0, 0, W, H, al_map_rgba(0, 0, 0, 150));
    // If calloc fails or there is no worker, the count is 0 and only Global, Cancel and Apply
    // show.
    uint8_t(*convs)[16] = static_cast<uint8_t(*)[16]>(std::calloc(CHOOSER_CONVS, 16));
    const size_t all = convs && app->worker ? std::min(quorvane_worker_conv_list(app->worker, convs, CHOOSER_CONVS, nullptr), CHOOSER_CONVS) : 0;
    // Only the first QV_ADMIN_SCOPE_SHOWN (8) conversations are offered.
    const size_t shown = std::min(all, QV_ADMIN_SCOPE_SHOWN);
    const float pw = std::min(W - 32 * m, 460 * m);
    // Height is title, Global button, one 46*m row per conversation and the bottom buttons, capped
    // at the display less 32*m; for example, m=1, lh=20 and 8 rows give 548.
    float ph = 16 * m + lh + 16 * m + 40 * m + 16 * m + static_cast<float>(shown) * (40 * m + 6 * m) + 16 * m + 40 * m + 16 * m;
    ph = std::min(ph, H - 32 * m);
    const float px = (W - pw) / 2, py = (H - ph) / 2;
    ui_panel(px, py, pw, ph);
    char title[96];
    std::snprintf(title, sizeof title, "Moderation scope: %s", a.scope_name);
    const uint8_t *t = ui_col(UI_COL_TEXT);
    ui_label(app->font, t[0], t[1], t[2], 1, title, px + pw / 2, py + 16 * m);
    // The click is restored only after the dimming and panel are drawn, so only the chooser's
    // buttons can take it.
    app->mouse.clicked = clicked;
    float y = py + 16 * m + lh + 16 * m;
    if (ui_button(app->font, a.scope_global ? "✓ Global (everywhere)" : "Global (everywhere)", &app->mouse, a.scope_global, px + 16 * m, y,
                  pw - 32 * m, 40 * m)) {
        app->mouse.clicked = 0;
        a.scope_global = !a.scope_global;
    }
    y += 40 * m + 16 * m;
    for (size_t i = 0; i < shown; i++, y += 46 * m) {
        // at becomes this conversation's index in scope_ids, or stays scope_count when it is not
        // listed.
        uint32_t at = a.scope_count;
        for (uint32_t k = 0; k < a.scope_count; k++)
            if (!std::memcmp(a.scope_ids[k], convs[i], 16)) at = k;
        const bool listed = at < a.scope_count;
        char name[69], label[80];
        if (quorvane_worker_conv_display(app->worker, convs[i], name, sizeof name) != 0 || !name[0])
            std::snprintf(name, sizeof name, "%02x%02x", convs[i][0], convs[i][1]);
        std::snprintf(label, sizeof label, "%s%s", listed ? "+ " : "- ", name);
        // Rows neither light up nor toggle while Global is on.
        if (ui_button(app->font, label, &app->mouse, listed && !a.scope_global, px + 16 * m, y, pw - 32 * m, 40 * m) && !a.scope_global) {
            app->mouse.clicked = 0;
            // Removal moves the last entry into the freed slot, so list order is not kept; adding
            // past QV_ADMIN_SCOPE_MAX (32) is ignored.
            if (listed) std::memcpy(a.scope_ids[at], a.scope_ids[--a.scope_count], 16);
            else if (a.scope_count < QV_ADMIN_SCOPE_MAX) std::memcpy(a.scope_ids[a.scope_count++], convs[i], 16);
        }
    }
    std::free(convs);
    // Cancel and Apply split the width left after three 16*m gaps.
    const float bw = (pw - 48 * m) / 2, by = py + ph - 16 * m - 40 * m;
    if (ui_button(app->font, "Cancel", &app->mouse, 0, px + 16 * m, by, bw, 40 * m)) {
        app->mouse.clicked = 0;
        a.admin_scope_open = 0;
    }
    if (ui_button(app->font, "Apply", &app->mouse, 1, px + 32 * m + bw, by, bw, 40 * m)) {
        app->mouse.clicked = 0;
        // with "Global" on, conversations marked before go nowhere
        const size_t n = a.scope_global ? 0 : a.scope_count;
        // the scope's answer takes the list's place: the tab is listed again behind it
        if (!app->worker || quorvane_worker_admin_set_mod_scope(app->worker, a.scope_user, a.scope_global, a.scope_ids, n) != 0)
            set_status(app, QV_ST_ERROR, "Not connected.");
        else
            list_tab(app);
        // The chooser closes whether or not the worker took the request.
        a.admin_scope_open = 0;
    }
    // Redraws every frame while the chooser is open.
    app->redraw = 1;
}

}  // namespace

const char *admin_role_word(uint8_t role) { return role == 1 ? "Admin" : role == 2 ? "Moderator" : "Member"; }

// Each entry starts on the Pending tab with the chooser shut, and the retention value is asked for
// again.
void ui_admin_enter(quorvane_app *app, int) {
    set_status(app, QV_ST_PROGRESS, "");
    app->admin.admin_users_tab = 0;
    app->admin.admin_scroll = 0;
    app->admin.admin_scope_open = 0;
    app->admin.ret_known = app->admin.ret_asked = 0;
    if (app->worker) (void)quorvane_worker_admin_list_pending(app->worker);
}

// Runs from build and on every frame. Back and Refresh fill the 248*m that ui_hdr_title is given
// to keep clear on the header's right.
void ui_admin_gui_layout(quorvane_app *app) {
    admin_screen &a = app->admin;
    N_GUI_CTX *g = app->gui;
    if (!g || a.win < 0 || !app->font) return;
    const float m = app->scale, W = static_cast<float>(app->disp_w), w = W - 32 * m;
    n_gui_window_set_rect(g, a.win, 0, 0, W, static_cast<float>(app->disp_h));
    const geom ge = admin_geom(app);
    n_gui_widget_set_rect(g, a.back, 16 * m + w - 120 * m, 10 * m, 120 * m, 40 * m);
    n_gui_widget_set_rect(g, a.refresh, 16 * m + w - 248 * m, 10 * m, 120 * m, 40 * m);
    n_gui_widget_set_rect(g, a.pending, 16 * m, ge.t, 130 * m, 40 * m);
    n_gui_widget_set_rect(g, a.users, 16 * m + 138 * m, ge.t, 130 * m, 40 * m);
    float tx, ty, tw;
    (void)ui_hdr_title(app->font_bold ? app->font_bold : app->font, "Admin", &tx, &ty, &tw, 16 * m, w, 10 * m, ge.lh, 40 * m, 0, 248 * m, m, 16 * m);
    n_gui_widget_set_rect(g, a.title, tx, ty, std::max(1.0f, tw), ge.lh);
}

void ui_admin_draw(quorvane_app *app) {
    admin_screen &a = app->admin;
    if (!app->gui) return;
    // Builds on demand, so a failed build is retried on each frame.
    if (a.win < 0) build(app);
    ui_admin_gui_layout(app);
    // the chooser lies over everything: what is drawn under it sees no click;
    // the click that opens it is spent on "Scope…", never given to the chooser
    const int clicked = a.admin_scope_open ? app->mouse.clicked : 0;
    if (a.admin_scope_open) app->mouse.clicked = 0;
    // The tab shown gets the look build gave Pending (0), and the other tab gets 1.
    form_theme(app, a.pending, a.admin_users_tab ? 1 : 0);
    form_theme(app, a.users, a.admin_users_tab ? 0 : 1);
    if (N_GUI_WIDGET *t = n_gui_get_widget(app->gui, a.title)) t->font = app->font_bold ? app->font_bold : app->font;
    n_gui_draw(app->gui);
    form_mark(app, a.back, "Back");
    form_mark(app, a.refresh, "Refresh");
    form_mark(app, a.pending, "Pending");
    form_mark(app, a.users, "Users");
    const float m = app->scale, w = static_cast<float>(app->disp_w) - 32 * m;
    const geom g = admin_geom(app);
    retention(app, g);
    al_draw_line(16 * m, g.d, 16 * m + w, g.d, ui_al_col(UI_COL_BORDER), 1.0f);
    const uint8_t *mu = ui_col(UI_COL_MUTED);
    float y = g.body;
    // A notice pushes the list down by one line plus 6 px.
    if (const char *said = app_notice_text(app); said[0]) {
        const uint8_t *sc = ui_col(form_status_slot(app));
        ui_label_fit(app->font, sc[0], sc[1], sc[2], said, 16 * m, y, w);
        y += g.lh + 6;
    }
    if (!app->worker) {
        ui_label(app->font, mu[0], mu[1], mu[2], 0, "Not connected.", 16 * m, y + 8);
    } else if (!quorvane_worker_admin_ready(app->worker)) {
        ui_label(app->font, mu[0], mu[1], mu[2], 0, "Loading…", 16 * m, y + 8);
    } else {
        quorvane_admin_entry list[QV_ADMIN_ENTRIES];
        // Both tabs use this copy; which list it holds depends on the last query. The min caps any
        // count above the buffer.
        const size_t n = std::min(quorvane_worker_admin_pending_copy(app->worker, list, QV_ADMIN_ENTRIES), QV_ADMIN_ENTRIES);
        // rh = 40*m+8 leaves 4 px above and below the row's 40*m buttons.
        if (a.admin_users_tab) draw_users(app, list, n, 16 * m, w, y, 40 * m + 8);
        else draw_pending(app, list, n, 16 * m, w, y, 40 * m + 8);
    }
    // Drawn last so it covers everything, using the click held back above.
    if (a.admin_scope_open) scope_chooser(app, clicked);
    // an answer comes with no news of its own: frames look for it while it is awaited
    if (app->worker && (!quorvane_worker_admin_ready(app->worker) || (app->self_role == 1 && !a.ret_known))) app->redraw = 1;
}

// Escape first closes the chooser; only a second escape leaves for the roster.
void ui_admin_escape(quorvane_app *app) {
    if (app->admin.admin_scope_open)
        app->admin.admin_scope_open = 0;
    else
        app->screen = QV_SCR_ROSTER;
    app->redraw = 1;
}

int ui_admin_goto(quorvane_app *app, const char *word) {
    // "admin-users" and "modscope" show the users' tab, the second with a moderator's scope open
    app_screen_open(app, QV_SCR_ADMIN);
    // Any word other than "admin" shows the Users tab and asks for its list.
    if (std::strcmp(word, "admin")) {
        app->admin.admin_users_tab = 1;
        (void)quorvane_worker_admin_list_users(app->worker);
        // Only "modscope" opens the chooser, showing the name "moderator" with Global on.
        app->admin.admin_scope_open = !std::strcmp(word, "modscope");
        app->admin.scope_global = 1;
        std::snprintf(app->admin.scope_name, sizeof app->admin.scope_name, "%s", "moderator");
    }
    return 1;
}
