/*
 * The member and settings screen of an open group conversation. ui_groupinfo_draw computes the
 * viewer's rights each frame from their role in the conversation and their server role. On the
 * first draw it builds a toolkit window with an add field and a rename field. It then draws the
 * header, those fields and the status, and a scrolling band: safety number and photo, join
 * requests, channel placement, modes, retention, auto-join roles, member rows, then delete and
 * leave. Worker answers are asked for once and polled on later frames, kept in app->groupinfo, and
 * reset when the open conversation changes or the screen is entered. Open questions (leave,
 * delete, removal) are withdrawn first by Escape.
 */
#include "screen_groupinfo.h"

#include "app.h"
#include "app_media.h"
#include "client_caps.h"
#include "n_gui_display.h"
#include "n_gui_kinds.h"
#include "n_gui_text.h"
#include "quorvane_bundle.h"
#include "quorvane_crypto.h"
#include "screen_roster_plan.h"
#include "screen_verify.h"
#include "ui_palette.h"
#include "worker.h"

#include <allegro5/allegro_primitives.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Bytes reserved for each text area; the areas are created with one less as their limit.
constexpr size_t GI_AREA_BYTES = 256;
// Retention choices in days, matched index by index with GI_RETENTION_LABELS; 0 is shown as
// keeping forever.
constexpr uint32_t GI_RETENTION_DAYS[] = {0, 7, 30, 90, 365};
constexpr const char *GI_RETENTION_LABELS[] = {"Forever", "7d", "30d", "90d", "1y"};
// what a removal does to what the member wrote, as quorvane_app_kick numbers it
constexpr const char *GI_KICK_CHOICES[] = {"Keep their messages", "Delete their last day", "Delete their last week",
                                           "Delete their last month", "Delete all their messages"};

// One frame's layout and rights, filled at the start of ui_groupinfo_draw and passed to every
// section: m is the scale, lh the line height, W and H the display, x and w the content column
// (16·m in from each side), the viewer's two roles and the controls bitmask derived from them.
struct gi_frame {
    float m, lh, W, H, x, w;
    int8_t own_role, server_role;
    uint32_t controls;
};

float gi_text_w(const quorvane_app *app, const char *t) { return _text_w(app->font, t); }
// A button's width is its text plus 32·scale, at least 64·scale and never more than W. For
// example, at scale 1 with text 40 px wide: max(64, 72) = 72, unless W is smaller.
float gi_btn_w(const quorvane_app *app, const char *t, float w) {
    return std::min(w, std::max(64 * app->scale, gi_text_w(app, t) + 32 * app->scale));
}
// The y under the header band, from the same 10·scale top and 40·scale bar height that the title
// and Back button use in ui_groupinfo_draw; the divider and the member count line are placed from
// it.
float gi_hdr_bottom(const quorvane_app *app) { return ui_hdr_y(10 * app->scale, ui_line_h(app->font), 40 * app->scale, app->scale, 8 * app->scale); }

// Compares two 16-byte ids (conversation or user) byte for byte.
bool gi_same(const uint8_t a[16], const uint8_t b[16]) { return std::memcmp(a, b, 16) == 0; }

// Callers can use the result without checks: it is "" when there is no toolkit, the id is negative
// or the toolkit gives null.
const char *gi_area(quorvane_app *app, int id) {
    const char *t = app->gui && id >= 0 ? n_gui_textarea_get_text(app->gui, id) : nullptr;
    return t ? t : "";
}

// Runs from the draw while gi.win is negative; if the window cannot be made, win stays negative
// and the next frame tries again. Both areas start as 10×10 boxes at the origin in the input role
// (2) and get their real places from gi_fields.
void gi_build(quorvane_app *app) {
    N_GUI_CTX *g = app->gui;
    groupinfo_screen &gi = app->groupinfo;
    gi.win = quorvane_ngui_screen_window(g, "groupinfo", static_cast<float>(app->disp_w), static_cast<float>(app->disp_h));
    if (gi.win < 0) return;
    N_GUI_THEME t;
    quorvane_ngui_theme(2, &t);
    gi.add_area = n_gui_add_textarea(g, gi.win, 0, GI_AREA_BYTES - 1, nullptr, nullptr, 0, 0, 10, 10);
    gi.rename_area = n_gui_add_textarea(g, gi.win, 0, GI_AREA_BYTES - 1, nullptr, nullptr, 0, 0, 10, 10);
    for (int id : {gi.add_area, gi.rename_area}) n_gui_set_widget_theme(g, id, t);
    n_gui_textarea_set_placeholder(g, gi.add_area, "add a username");
    // This byte differs from any name and from the default placeholder, so the first draw's
    // comparison fails and sets the rename area's placeholder.
    gi.placeholder[0] = '\1';  // not yet set: the first frame sets it
    ui_groupinfo_gui_layout(app);
}

// Where the two areas lie for these controls; the y below them.
float gi_fields(quorvane_app *app, uint32_t controls, bool place) {
    groupinfo_screen &gi = app->groupinfo;
    const float m = app->scale, lh = ui_line_h(app->font), w = app->disp_w - 32 * m;
    // The first row starts where fy starts in ui_groupinfo_draw: header bottom, a 12·m gap, the
    // member count line, another 12·m gap.
    float y = gi_hdr_bottom(app) + 12 * m + lh + 12 * m;
    const struct {
        int id;
        uint32_t bit;
    } rows[] = {{gi.add_area, QV_GI_ADD}, {gi.rename_area, QV_GI_RENAME}};
    // With place false this only measures. A row without its control bit is hidden and takes no
    // height, so the rename field moves up for a viewer who may not add.
    for (const auto &r : rows) {
        const bool shown = (controls & r.bit) != 0;
        if (place && app->gui && r.id >= 0) {
            n_gui_set_widget_visible(app->gui, r.id, shown);
            // The width leaves 106·m at the right for the row's 90·m button and its gap; at least
            // 1 px so the rect stays valid on a tiny display.
            n_gui_widget_set_rect(app->gui, r.id, 16 * m, y, std::max(1.0f, w - 106 * m), 40 * m);
        }
        // 40·m field plus a 10·m gap, the same 50·m that field_row advances in the draw.
        if (shown) y += 40 * m + 10 * m;
    }
    return y;
}

// A flowing row of buttons: each as wide as its text, wrapped at W.
struct gi_flow {
    // x0 and w are the row's left edge and width; x and y are where the next button goes; h is
    // each button's height; gap separates buttons and rows.
    float x0, w, x, y, h, gap;
};

int gi_flow_btn(quorvane_app *app, gi_flow &f, const char *text, int primary) {
    const float bw = gi_btn_w(app, text, f.w);
    // Wraps only when the button is not first on its row, so an over-wide button still takes a row
    // of its own. Example: x0 16, w 300, x 250, bw 72 gives 322 > 316, so it starts a new row at y
    // + h + gap.
    if (f.x > f.x0 && f.x + bw > f.x0 + f.w) {
        f.x = f.x0;
        f.y += f.h + f.gap;
    }
    const int hit = ui_button(app->font, text, &app->mouse, primary, f.x, f.y, bw, f.h);
    f.x += bw + f.gap;
    // A hit consumes the click, so nothing drawn later this frame reacts to it.
    if (hit) app->mouse.clicked = 0;
    return hit;
}

// Wrapped text in a palette slot, clipped to x..x+w; returns the drawn height so callers can move
// y down.
float gi_para(quorvane_app *app, int slot, const char *text, float x, float y, float w) {
    const uint8_t *c = ui_col(slot);
    n_gui_text_box_begin(x, x + w);
    const float h = ui_wrapped_draw(app->font, c[0], c[1], c[2], text, x, y, w);
    n_gui_text_box_end();
    return h;
}

// A question asked in place of a button that starts what cannot be undone:
// QUESTION (warning colour) over YES (danger) and "Cancel", from *Y, which
// is left at the buttons' top. Either button closes it; 1 when YES was
// clicked.
int gi_question(quorvane_app *app, const gi_frame &f, float *y, const char *question, const char *yes) {
    groupinfo_screen &gi = app->groupinfo;
    *y += gi_para(app, UI_COL_WARNING, question, f.x, *y, f.w) + 8 * f.m;
    // Two half-width buttons with 8·m between them.
    const float hw = (f.w - 8 * f.m) / 2;
    const bool confirmed = ui_button(app->font, yes, &app->mouse, UI_BUTTON_DANGER, f.x, *y, hw, 42 * f.m);
    // Cancel is tested only when YES was not clicked. Either click zeroes gi_confirm, which ends
    // the question on the next frame.
    if (confirmed || ui_button(app->font, "Cancel", &app->mouse, 0, f.x + hw + 8 * f.m, *y, hw, 42 * f.m)) {
        app->mouse.clicked = 0;
        gi.gi_confirm = 0;
    }
    return confirmed ? 1 : 0;
}

// The conversation left or deleted (RC 0 from the worker): the list shows.
void gi_gone(quorvane_app *app, int rc) {
    // Any nonzero result is shown as not connected, and the screen stays.
    if (rc != 0) {
        set_status(app, QV_ST_ERROR, "Not connected.");
        return;
    }
    // With the conversation closed, the draw's checks of app->screen stop the rest of this frame,
    // and the next frame shows the roster.
    app->conv_open = 0;
    app->screen = QV_SCR_ROSTER;
}

// "Leave group" asks first, in place, as leaving an instance does: the
// group's messages stop at once and only another member can add the user
// back. Returns the top of the row's last button.
float gi_leave(quorvane_app *app, const gi_frame &f, float y) {
    groupinfo_screen &gi = app->groupinfo;
    // Until asked, a full-width danger button. Its click opens the question and sets to_end so the
    // draw scrolls the list's end into view.
    if (gi.gi_confirm != QV_GI_ASK_LEAVE) {
        if (ui_button(app->font, "Leave group", &app->mouse, UI_BUTTON_DANGER, f.x, y, f.w, 42 * f.m)) {
            app->mouse.clicked = 0;
            gi.gi_confirm = QV_GI_ASK_LEAVE;
            gi.to_end = 1;
        }
        return y;
    }
    if (gi_question(app, f, &y, "Leave this group?", "Confirm")) gi_gone(app, quorvane_worker_group_leave(app->worker, app->conv_id));
    return y;
}

// The answers kept are the open conversation's: another one's start afresh.
void gi_follow_conv(quorvane_app *app) {
    groupinfo_screen &gi = app->groupinfo;
    // The same conversation keeps its answers. For another one, the id is recorded and every
    // cached answer and open question is reset, so the sections ask the worker again.
    if (gi_same(gi.gi_shown, app->conv_id)) return;
    std::memcpy(gi.gi_shown, app->conv_id, 16);
    gi.joins_asked = gi.joins_count = 0;
    ui_retention_forget(&gi.ret);
    gi.roles_asked = gi.roles_known = 0;
    gi.kick_open = gi.gi_confirm = 0;
}

float gi_joins(quorvane_app *app, const gi_frame &f, float y) {
    groupinfo_screen &gi = app->groupinfo;
    quorvane_worker *w = app->worker;
    const uint32_t epoch = quorvane_worker_joins_epoch(w);
    // The list is asked for again whenever the worker's joins epoch differs from the recorded one,
    // and the count drops to 0 until the answer comes.
    if (!gi.joins_asked || epoch != gi.joins_epoch) {
        gi.joins_epoch = epoch;
        gi.joins_asked = 1;  // once per epoch: a refused request is not asked again every frame
        (void)quorvane_worker_channel_join_list(w, app->conv_id);
        gi.joins_count = 0;
    } else if (gi.joins_count == 0 && quorvane_worker_channel_join_reqs_ready(w)) {
        // Copied only while no requests are held, at most QV_JOIN_SHOWN_MAX, so a shown list stays
        // as it is until an action or a new epoch clears it.
        gi.joins_count = static_cast<int32_t>(quorvane_worker_channel_join_reqs_copy(w, gi.joins, QV_JOIN_SHOWN_MAX));
    }
    // an approval rekeys to the stored members with the newcomer: until the
    // channel's member list came, it would fail (a channel just made)
    if (gi.joins_count == 0 || quorvane_worker_conv_member_count(w, app->conv_id) == 0) return y;
    const uint8_t *mu = ui_col(UI_COL_MUTED), *t = ui_col(UI_COL_TEXT);
    ui_label(app->font, mu[0], mu[1], mu[2], 0, "Pending join requests", f.x, y);
    y += f.lh + 6 * f.m;
    for (int i = 0; i < gi.joins_count; i++) {
        const uint8_t *id = gi.joins[i].user_id;
        char who[QV_GI_PERSON_MAX + 24];
        ui_groupinfo_person(app, id, who, sizeof who);
        // A rejoin gets " (account reset)" appended; snprintf cuts it to fit what is left of who.
        if (quorvane_worker_channel_join_is_rejoin(w, id) == 1) {
            const size_t at = std::strlen(who);
            std::snprintf(who + at, sizeof who - at, " (account reset)");
        }
        // Approve sits at the right edge and Deny 6·m left of it, each 84·m wide; the name is
        // elided to the space before Deny.
        const float bw = 84 * f.m, ax = f.x + f.w - bw, dx = ax - 6 * f.m - bw;
        ui_label_elide(app->font, t[0], t[1], t[2], who, f.x + 8, y + 4, dx - f.x - 16);
        ui_mark(who, f.x, y, f.w, f.lh + 16);  // which request, for a test or a tool
        int acted = 0;
        // acted becomes 1 when the worker accepts the action and -1 when it refuses.
        if (ui_button(app->font, "Approve", &app->mouse, 1, ax, y, bw, f.lh + 16))
            acted = quorvane_worker_channel_approve(w, app->conv_id, &gi.joins[i]) == 0 ? 1 : -1;
        else if (ui_button(app->font, "Deny", &app->mouse, 0, dx, y, bw, f.lh + 16))
            acted = quorvane_worker_channel_join_deny(w, app->conv_id, id) == 0 ? 1 : -1;
        y += f.lh + 20;
        // The acted-on request is stale, so the copied list is wiped and asked for again next
        // frame. The loop stops because the array no longer holds the drawn rows.
        if (acted) {
            app->mouse.clicked = 0;
            if (acted < 0) set_status(app, QV_ST_ERROR, "Not connected.");
            quorvane_cleanse(gi.joins, sizeof gi.joins);
            gi.joins_count = gi.joins_asked = 0;  // asked again on the next frame
            app->redraw = 1;
            break;
        }
    }
    return y + 6 * f.m;
}

// The open channel's place in its instance, when the bar lists it and the
// viewer may change it: a category button and the default flag. What a click
// sends shows once the instance list comes back with it.
float gi_channel(quorvane_app *app, const gi_frame &f, float y) {
    const quorvane_instdir_entry *insts = app->roster.inst_recs;
    // -1 when there is no instance list or no instance lists this conversation.
    const int64_t at = insts ? roster_inst_of_conv(insts, static_cast<size_t>(app->roster.inst_count), app->conv_id) : -1;
    if (at < 0) return y;
    const quorvane_instdir_entry &e = insts[at];
    // Only a viewer with the category capability in that instance sees these buttons.
    if (!ui_groupinfo_channel_settings(static_cast<int8_t>(e.role), f.server_role)) return y;
    size_t k = 0;
    // Bounded by QV_INSTDIR_CONVS_MAX so a larger count never indexes past the entry's arrays.
    const size_t n = std::min(e.conversation_count, QV_INSTDIR_CONVS_MAX);
    while (k < n && !gi_same(e.conversation_id[k], app->conv_id)) k++;
    if (k == n) return y;
    const uint8_t category = e.conversation_category[k], position = e.conversation_position[k], flags = e.conversation_flags[k];
    char label[80];
    ui_groupinfo_category_label(&e, category, label, sizeof label);
    gi_flow fl{f.x, f.w, f.x, y, 40 * f.m, 6 * f.m};
    // rc stays 1 while neither button is clicked; a click replaces it with the worker's result.
    int rc = 1;
    // The category button moves to the next category in the instance's order; the default button
    // flips bit 0 of the flags. The other settings are sent unchanged.
    if (gi_flow_btn(app, fl, label, 0))
        rc = quorvane_worker_channel_group_set(app->worker, app->conv_id, ui_groupinfo_next_category(&e, category), position, flags);
    if (gi_flow_btn(app, fl, (flags & 1) ? "Default channel: on" : "Default channel: off", flags & 1))
        rc = quorvane_worker_channel_group_set(app->worker, app->conv_id, category, position, static_cast<uint8_t>(flags ^ 1));
    if (rc < 0) set_status(app, QV_ST_ERROR, "Not connected.");
    else if (rc == 0) app->roster.manage_pending = 1;  // the list's poll tells "Done." or why not
    // Any click, accepted or refused, asks for a new frame.
    if (rc != 1) app->redraw = 1;
    return fl.y + fl.h + 12 * f.m;
}

float gi_retention(quorvane_app *app, const gi_frame &f, float y) {
    ui_retention &ret = app->groupinfo.ret;
    // Until the retention is known, the label shows "…" and no choice is drawn as selected.
    const bool known = ui_retention_poll(app, &ret, app->conv_id) != 0;
    char label[64];
    if (!known) std::snprintf(label, sizeof label, "Retention: …");
    else if (ret.days == 0) std::snprintf(label, sizeof label, "Retention: keep forever");
    else std::snprintf(label, sizeof label, "Retention: %u days", ret.days);
    const uint8_t *mu = ui_col(UI_COL_MUTED);
    ui_label(app->font, mu[0], mu[1], mu[2], 0, label, f.x, y);
    gi_flow fl{f.x, f.w, f.x, y + f.lh + 4, 40 * f.m, 6 * f.m};
    for (size_t i = 0; i < std::size(GI_RETENTION_DAYS); i++) {
        // The choice equal to the known retention is drawn primary.
        if (!gi_flow_btn(app, fl, GI_RETENTION_LABELS[i], known && ret.days == GI_RETENTION_DAYS[i])) continue;
        (void)ui_retention_set(app, &ret, app->conv_id, GI_RETENTION_DAYS[i]);
        app->redraw = 1;
    }
    y = fl.y + fl.h + 6 * f.m;
    return y + gi_para(app, UI_COL_MUTED, "Applies to the server and this device; other members' devices may keep copies.", f.x, y, f.w) + 12 * f.m;
}

float gi_autoroles(quorvane_app *app, const gi_frame &f, float y) {
    groupinfo_screen &gi = app->groupinfo;
    quorvane_worker *w = app->worker;
    if (!gi.roles_asked) {
        gi.roles_asked = 1;
        (void)quorvane_worker_auto_roles_get(w, app->conv_id);
    } else if (quorvane_worker_auto_roles_ready(w)) {
        uint8_t id[16];
        uint32_t mask = 0;
        // An answer is kept only when it is for the conversation shown, so a late answer for an
        // earlier one is dropped.
        if (quorvane_worker_auto_roles_read(w, id, &mask) == 1 && gi_same(id, app->conv_id)) {
            gi.roles_known = 1;
            gi.roles_mask = mask;
            gi.gi_roles_loaded = 1;
            gi.gi_roles_present = mask != 0;
        }
    }
    // Any nonzero roles epoch from the worker appends " · roles changed" to the label.
    const char *changed = quorvane_worker_roles_epoch(w) != 0 ? " · roles changed" : "";
    char label[80];
    std::snprintf(label, sizeof label, "Auto-join roles: %s%s", !gi.roles_known ? "…" : gi.roles_mask ? "on" : "none", changed);
    const uint8_t *mu = ui_col(UI_COL_MUTED);
    ui_label(app->font, mu[0], mu[1], mu[2], 0, label, f.x, y);
    gi_flow fl{f.x, f.w, f.x, y + f.lh + 4, 40 * f.m, 6 * f.m};
    static const struct {
        const char *label;
        uint32_t bit;
    } roles[] = {{"Moderators", 4}, {"Admins", 2}};
    for (const auto &r : roles) {
        if (!gi_flow_btn(app, fl, r.label, gi.roles_known && (gi.roles_mask & r.bit))) continue;
        // A known mask has this bit flipped; an unknown one is replaced by this bit alone. For
        // example, mask 4 and a click on Admins sends 6.
        const uint32_t mask = gi.roles_known ? gi.roles_mask ^ r.bit : r.bit;
        // On success, asked and known drop to 0, so the next frame asks again and shows "…"
        // meanwhile.
        if (quorvane_worker_auto_roles_set(w, app->conv_id, mask) == 0) gi.roles_asked = gi.roles_known = 0;
        else set_status(app, QV_ST_ERROR, "Not connected.");
        app->redraw = 1;
    }
    // Offered only to a server administrator, and only while some auto-join role is set.
    if (f.server_role == QV_ROLE_ADMIN && gi.roles_known && gi.roles_mask && gi_flow_btn(app, fl, "Sync members", 0))
        quorvane_app_groupinfo_sync(app);
    return fl.y + fl.h + 12 * f.m;
}

// The widest button set a row may have for this viewer, as laid out: lines
// of buttons below the name (0: they sit on its line). Every row is given
// that height, so a row's place is known without reading it.
int gi_button_lines(quorvane_app *app, const gi_frame &f, float *on_line_w) {
    // The buttons this viewer gets on a moderator's row stand for the widest set. "Make admin"
    // stands for the role button whatever its label on a row.
    const uint32_t most = ui_groupinfo_member_buttons(f.own_role, f.server_role, QV_ROLE_MODERATOR);
    const char *labels[] = {"Unmute", "Mute", "Remove", "Make admin"};
    float total = 0, x = 0;
    int lines = 1;
    const float inner = f.w - 8 * f.m;
    // Repeats gi_flow's wrapping inside the row's inner width (w less 8·m) to count the lines.
    for (int b = 0; b < 4; b++) {
        if (!(most & (1u << b))) continue;
        const float bw = gi_btn_w(app, labels[b], inner);
        total += bw + (total > 0 ? 6 * f.m : 0);
        if (x > 0 && x + bw > inner) x = 0, lines++;
        x += bw + 6 * f.m;
    }
    *on_line_w = total;
    // The buttons share the name's line when they take at most 60% of the width. For example, with
    // w 600 a total of 360 or less gives 0 lines.
    if (total == 0 || total <= 0.6f * f.w) return 0;
    return lines;
}

void gi_member_row(quorvane_app *app, const gi_frame &f, size_t index, float y, int lines) {
    groupinfo_screen &gi = app->groupinfo;
    quorvane_worker *w = app->worker;
    uint8_t user[16];
    uint8_t role = 0;
    // A member that cannot be read leaves its row blank. rows_read counts only the rows read,
    // which are the ones inside the band.
    if (quorvane_worker_conv_member_at(w, app->conv_id, index, user, nullptr, nullptr, &role) != 0) return;
    gi.rows_read++;
    const bool muted = quorvane_worker_conv_member_muted(w, app->conv_id, index) == 1;
    char suffix[24];
    // In the member record, 1 is shown as admin and 2 as mod.
    std::snprintf(suffix, sizeof suffix, "%s%s", role == 1 ? " (admin)" : role == 2 ? " (mod)" : "", muted ? " (muted)" : "");
    const bool own = gi_same(user, app->self_id);
    char who[QV_CONV_TITLE_MAX + 1] = "", text[QV_CONV_TITLE_MAX + 48];
    // Your own row says "You" and gets no buttons and no profile click.
    if (own) std::snprintf(who, sizeof who, "You");
    else if (quorvane_worker_conv_member_name(w, app->conv_id, user, who, sizeof who) != 1 || !who[0])
        std::snprintf(who, sizeof who, "Member %02x%02x%02x%02x", user[0], user[1], user[2], user[3]);
    std::snprintf(text, sizeof text, "%s%s", who, suffix);
    const uint32_t buttons = own ? 0 : ui_groupinfo_member_buttons(f.own_role, f.server_role, static_cast<int8_t>(role));
    // The role button cycles through moderator, admin and member; its label names the role it
    // gives.
    const int8_t next = ui_groupinfo_promoted(static_cast<int8_t>(role));
    const char *role_label = next == QV_ROLE_MODERATOR ? "Make mod" : next == QV_ROLE_ADMIN ? "Make admin" : "Make member";
    const char *labels[] = {"Unmute", "Mute", "Remove", role_label};
    float total = 0;
    for (int b = 0; b < 4; b++)
        if (buttons & (1u << b)) total += gi_btn_w(app, labels[b], f.w) + (total > 0 ? 6 * f.m : 0);
    const float bh = f.lh + 16;
    // Buttons on lines of their own start under the name and are indented 8·m.
    gi_flow fl{f.x + 8 * f.m, f.w - 8 * f.m, f.x + 8 * f.m, y + f.lh + 20 - 4 + 6 * f.m, bh, 6 * f.m};
    float name_w = f.w - 16;
    if (lines == 0) {
        // On the name's line, the flow is exactly total+1 wide at the right edge so nothing wraps,
        // and the name is elided to the space left of it.
        fl = gi_flow{f.x + f.w - total, total + 1, f.x + f.w - total, y + 2, bh, 6 * f.m};
        name_w = f.w - total - 6 * f.m - 16;
    }
    const uint8_t *t = ui_col(UI_COL_TEXT);
    ui_label_elide(app->font, t[0], t[1], t[2], text, f.x + 8, y + 4, name_w);
    ui_mark(text, f.x, y, name_w, f.lh + 8);  // which row, for a test or a tool
    // the profile is this conversation's: the member's name, role and the moderation offered here
    if (!own && app->mouse.clicked && ui_hit(app->mouse.x, app->mouse.y, f.x, y, name_w, f.lh + 8)) {
        app->mouse.clicked = 0;
        quorvane_app_open_profile(app, user, app->conv_id);
        // The profile replaces this screen, so the rest of the row is not drawn.
        return;
    }
    for (int b = 0; b < 4; b++) {
        if (!(buttons & (1u << b))) continue;
        char mark[QV_CONV_TITLE_MAX + 24];
        std::snprintf(mark, sizeof mark, "%s %s", labels[b], who);  // which row's button, for a test or a tool
        const float save_x = fl.x, save_y = fl.y;
        const float bw = gi_btn_w(app, labels[b], fl.w);
        // Predicts gi_flow_btn's wrap so the mark lands where the button will be drawn.
        const bool wraps = fl.x > fl.x0 && fl.x + bw > fl.x0 + fl.w;
        ui_mark(mark, wraps ? fl.x0 : save_x, wraps ? save_y + fl.h + fl.gap : save_y, bw, bh);
        if (!gi_flow_btn(app, fl, labels[b], b == 2 ? UI_BUTTON_DANGER : 0)) continue;
        int rc = 0;
        // Unmute (button 0) passes 1 to the moderation action and Mute (button 1) passes 0.
        if (b == 0 || b == 1) rc = quorvane_worker_mod_action(w, app->conv_id, user, b == 0 ? 1 : 0);
        else if (b == 3) rc = quorvane_worker_set_channel_role(w, app->conv_id, user, static_cast<uint8_t>(next));
        else {
            // Remove does not act at once: it opens the removal dialog for this user, and rc stays
            // 0.
            gi.kick_open = 1;
            std::memcpy(gi.kick_user, user, 16);
        }
        if (rc != 0) set_status(app, QV_ST_ERROR, "Not connected.");
        app->redraw = 1;
    }
}

// The removal's question over the dimmed screen: which of what the member
// wrote goes with them. Takes the frame's click whatever it hits.
void gi_kick_dialog(quorvane_app *app, const gi_frame &f, const ui_mouse &saved) {
    groupinfo_screen &gi = app->groupinfo;
    // Dims the whole display under the panel.
    al_draw_filled_rectangle(0, 0, f.W, f.H, al_map_rgba(0, 0, 0, 150));
    const float pw = std::min(f.w, 360 * f.m), bh = 40 * f.m, gap = 8 * f.m;
    // Panel height: top padding, the title line, six buttons (five choices and Cancel) with their
    // gaps, then bottom padding.
    const float ph = 16 * f.m + f.lh + 12 * f.m + 6 * (bh + gap) + 8 * f.m;
    const float px = (f.W - pw) / 2, py = std::max(8 * f.m, (f.H - ph) / 2);
    ui_panel(px, py, pw, ph);
    const uint8_t *t = ui_col(UI_COL_TEXT);
    ui_label_fit(app->font, t[0], t[1], t[2], "Remove this member?", px + 16 * f.m, py + 16 * f.m, pw - 32 * f.m);
    // Uses the mouse saved before the draw hid the click from the screen underneath, so only the
    // dialog receives it.
    ui_mouse mouse = saved;
    float y = py + 16 * f.m + f.lh + 12 * f.m;
    // purge is the choice's index, 0 through 4, in quorvane_app_kick's numbering.
    for (int purge = 0; purge <= 4; purge++, y += bh + gap) {
        if (!ui_button(app->font, GI_KICK_CHOICES[purge], &mouse, purge == 4 ? UI_BUTTON_DANGER : 0, px + 16 * f.m, y, pw - 32 * f.m, bh))
            continue;
        gi.kick_open = 0;
        if (quorvane_app_kick(app, app->conv_id, gi.kick_user, purge) == 0) set_status(app, QV_ST_PROGRESS, "Removed — it updates on the next sync.");
        else set_status(app, QV_ST_ERROR, "Could not remove the member.");
        app->redraw = 1;
    }
    // Cancel is offered only if no choice has closed the dialog this frame.
    if (gi.kick_open && ui_button(app->font, "Cancel", &mouse, 0, px + 16 * f.m, y, pw - 32 * f.m, bh)) gi.kick_open = 0;
    // The click is consumed whether or not it hit a button.
    app->mouse.clicked = 0;
}

}  // namespace

void ui_groupinfo_person(quorvane_app *app, const uint8_t user[16], char *out, size_t cap) {
    char name[QV_CONV_TITLE_MAX + 1] = "", username[QV_CONV_TITLE_MAX + 1] = "";
    if (app->worker) (void)quorvane_worker_person_names(app->worker, nullptr, user, name, sizeof name, username, sizeof username);
    // The text is "name (@username)" when both are known and differ, otherwise whichever is known,
    // otherwise "Member" and four id bytes in hex.
    if (name[0] && username[0] && std::strcmp(name, username)) std::snprintf(out, cap, "%s (@%s)", name, username);
    else if (name[0] || username[0]) std::snprintf(out, cap, "%s", name[0] ? name : username);
    else std::snprintf(out, cap, "Member %02x%02x%02x%02x", user[0], user[1], user[2], user[3]);
}

uint32_t ui_groupinfo_controls(int8_t conv_role, int8_t server_role) {
    // Leave is always offered. Administering adds add, photo and auto-roles; moderating adds
    // rename, join requests and retention. The draw reads ADD as administering and RENAME as
    // moderating.
    uint32_t c = QV_GI_LEAVE;
    if (quorvane_cap_allowed(QV_CAP_ADMINISTER, conv_role, server_role)) c |= QV_GI_ADD | QV_GI_PHOTO | QV_GI_AUTOROLES;
    if (quorvane_cap_allowed(QV_CAP_MODERATE, conv_role, server_role)) c |= QV_GI_RENAME | QV_GI_JOINS | QV_GI_RETENTION;
    if (quorvane_cap_allowed(QV_CAP_DELETE_FOR_ALL, conv_role, server_role)) c |= QV_GI_DELETE_ALL;
    return c;
}

uint32_t ui_groupinfo_member_buttons(int8_t conv_role, int8_t server_role, int8_t member_role) {
    if (!quorvane_cap_allowed(QV_CAP_MODERATE, conv_role, server_role)) return 0;
    const bool administers = quorvane_cap_allowed(QV_CAP_ADMINISTER, conv_role, server_role);
    // one who only moderates never acts on one who administers the conversation
    if (!administers && quorvane_cap_allowed(QV_CAP_ADMINISTER, member_role, QV_ROLE_MEMBER)) return 0;
    // A moderator gets mute, unmute and remove; only an administrator also gets the role button.
    return QV_GI_UNMUTE | QV_GI_MUTE | QV_GI_REMOVE | (administers ? QV_GI_PROMOTE : 0u);
}

bool ui_groupinfo_channel_settings(int8_t inst_role, int8_t server_role) {
    return quorvane_inst_cap_allowed(QV_INST_CAP_CATEGORY, inst_role, server_role) == 1;
}

uint8_t ui_groupinfo_next_category(const quorvane_instdir_entry *inst, uint8_t category) {
    const size_t n = std::min(inst->category_count, QV_INSTDIR_CATEGORIES_MAX);
    const uint8_t slot = roster_category_slot(inst, category);
    // From no category, the next is the first category, or none when the instance has none. After
    // the last one the answer is none, so repeated clicks cycle through none. For example, with 3
    // categories: slot 1 gives index[2], and slot 2 gives none.
    if (slot == ROSTER_NO_CATEGORY) return n ? inst->category_index[0] : ROSTER_NO_CATEGORY;
    return slot + 1u < n ? inst->category_index[slot + 1] : ROSTER_NO_CATEGORY;
}

void ui_groupinfo_category_label(const quorvane_instdir_entry *inst, uint8_t category, char *out, size_t cap) {
    const uint8_t slot = roster_category_slot(inst, category);
    std::snprintf(out, cap, "Category: %s", slot == ROSTER_NO_CATEGORY ? "(none)" : inst->category_name[slot]);
}

int8_t ui_groupinfo_promoted(int8_t member_role) {
    return member_role == QV_ROLE_MODERATOR ? QV_ROLE_ADMIN : member_role == QV_ROLE_ADMIN ? QV_ROLE_MEMBER : QV_ROLE_MODERATOR;
}

void ui_groupinfo_enter(quorvane_app *app, int) {
    groupinfo_screen &gi = app->groupinfo;
    // Entering forgets typed text, open questions and the conversation's answers.
    quorvane_cleanse(gi.gi_add, sizeof gi.gi_add);
    gi.gi_rename[0] = '\0';
    gi.gi_rename_open = gi.gi_confirm = gi.kick_open = 0;
    gi.gi_roles_loaded = gi.gi_roles_present = 0;
    // asked afresh for the conversation shown now; a look-up or a sync still
    // running finishes for the conversation it was started for (gi_conv)
    std::memset(gi.gi_shown, 0, sizeof gi.gi_shown);
    gi.joins_asked = gi.roles_asked = 0;
    ui_retention_forget(&gi.ret);
    // The emptied-field records reset so a double click from an earlier visit is not treated as a
    // repeat.
    gi.add_emptied = gi.rename_emptied = {};
    if (app->gui && gi.win >= 0)
        for (int id : {gi.add_area, gi.rename_area}) n_gui_textarea_set_text(app->gui, id, "");
    app->cur_list.scroll = 0;
    // Clears the status line with an empty progress status.
    set_status(app, QV_ST_PROGRESS, "");
    // An avatar upload still running keeps its result text.
    if (!app->avatar_upload_pending) app->avatar_result[0] = '\0';
    // the directory says whether the channel is listed: a rename relists it
    if (app->worker) (void)quorvane_worker_channel_list(app->worker);
}

void ui_groupinfo_gui_layout(quorvane_app *app) {
    groupinfo_screen &gi = app->groupinfo;
    if (!app || !app->gui || gi.win < 0 || !app->font) return;
    // Keeps the window the size of the display; the areas inside it are placed by gi_fields each
    // frame.
    n_gui_window_set_rect(app->gui, gi.win, 0, 0, static_cast<float>(app->disp_w), static_cast<float>(app->disp_h));
}

void ui_groupinfo_submit(quorvane_app *app) {
    groupinfo_screen &gi = app->groupinfo;
    if (!app->gui || gi.win < 0) return;
    const int focus = n_gui_get_focus(app->gui);
    // Any focus other than the rename area, including none, submits the add area.
    const int id = focus == gi.rename_area ? gi.rename_area : gi.add_area;
    const char *typed = gi_area(app, id);
    form_emptied &emptied = id == gi.add_area ? gi.add_emptied : gi.rename_emptied;
    // no refusal over what the first click of a double click did
    if (form_emptied_repeat(&emptied, typed)) return;
    const bool had = typed[0] != '\0';
    if (id == gi.add_area) {
        // The typed text is copied into gi_add (cut to its size) and the add action runs. The
        // field then shows whatever gi_add holds afterwards, emptied or kept.
        std::snprintf(gi.gi_add, sizeof gi.gi_add, "%s", typed);
        quorvane_app_groupinfo_add(app);
        // Recorded after the action, with what the field keeps, for the double-click check.
        form_emptied_note(&emptied, had, gi.gi_add);
        n_gui_textarea_set_text(app->gui, id, gi.gi_add);
    } else {
        // refused whole, as the action refuses what is too long: never cut here
        if (std::strlen(typed) > QV_GROUP_NAME_MAX) return set_status(app, QV_ST_ERROR, "That name is too long.");
        std::snprintf(gi.gi_rename, sizeof gi.gi_rename, "%s", typed);
        quorvane_app_groupinfo_rename(app);
        form_emptied_note(&emptied, had, gi.gi_rename);
        n_gui_textarea_set_text(app->gui, id, gi.gi_rename);
    }
}

void ui_groupinfo_draw(quorvane_app *app) {
    if (!app || !app->font) return;
    groupinfo_screen &gi = app->groupinfo;
    // Without a worker or an open conversation, the roster shows instead.
    if (!app->worker || !app->conv_open) {
        app->screen = QV_SCR_ROSTER;
        return;
    }
    quorvane_worker *w = app->worker;
    gi_follow_conv(app);
    gi_frame f{};
    f.m = app->scale, f.lh = ui_line_h(app->font), f.W = static_cast<float>(app->disp_w), f.H = static_cast<float>(app->disp_h);
    f.x = 16 * f.m, f.w = f.W - 32 * f.m;
    f.own_role = static_cast<int8_t>(quorvane_worker_conv_self_role(w, app->conv_id));
    f.server_role = static_cast<int8_t>(app->self_role);
    f.controls = ui_groupinfo_controls(f.own_role, f.server_role);
    gi.rows_read = 0;

    if (app->gui && gi.win < 0) gi_build(app);
    // The fields are placed before the toolkit draws, so they appear at this frame's positions.
    const float fields_end = gi_fields(app, f.controls, true);
    if (app->gui && gi.win >= 0) n_gui_draw(app->gui);
    // Saved before the removal dialog hides the click from everything under it; the dialog uses
    // this copy.
    const ui_mouse saved = app->mouse;
    if (gi.kick_open) app->mouse.clicked = 0;

    char gname[65] = "";
    // 65 bytes hold a 64-byte name and its terminator; without a name the title is "Group
    // members".
    const char *title = quorvane_worker_conv_group_name(w, app->conv_id, gname, sizeof gname) == 1 && gname[0] ? gname : "Group members";
    // the rename field shows the name it replaces
    const char *ph = gname[0] ? gname : "rename this conversation";
    // The placeholder is changed only when it differs from the kept copy, so the toolkit is not
    // called every frame.
    if (app->gui && gi.rename_area >= 0 && std::strcmp(ph, gi.placeholder)) {
        std::snprintf(gi.placeholder, sizeof gi.placeholder, "%s", ph);
        n_gui_textarea_set_placeholder(app->gui, gi.rename_area, ph);
    }
    const uint8_t *t = ui_col(UI_COL_TEXT), *mu = ui_col(UI_COL_MUTED);
    ui_label_elide(app->font_bold ? app->font_bold : app->font, t[0], t[1], t[2], title, f.x, 10 * f.m + (40 * f.m - f.lh) / 2,
                   f.w - 80 * f.m - 12);
    // Back returns to the chat and withdraws any open question.
    if (ui_button(app->font, "Back", &app->mouse, 0, f.W - 96 * f.m, 10 * f.m, 80 * f.m, 40 * f.m)) {
        app->mouse.clicked = 0;
        gi.gi_confirm = 0;
        app->screen = QV_SCR_CHAT;
        return;
    }
    const float hb = gi_hdr_bottom(app);
    al_draw_line(f.x, hb, f.x + f.w, hb, ui_al_col(UI_COL_BORDER), 1);
    const size_t count = quorvane_worker_conv_member_count(w, app->conv_id);
    const bool administers = f.controls & QV_GI_ADD, moderates = f.controls & QV_GI_RENAME;
    char standing[96];
    std::snprintf(standing, sizeof standing, "%zu member%s%s", count, count == 1 ? "" : "s",
                  administers ? " · you are an admin" : moderates ? " · you can moderate" : "");
    ui_label_fit(app->font, mu[0], mu[1], mu[2], standing, f.x, hb + 12 * f.m, f.w);
    float fy = hb + 12 * f.m + f.lh + 12 * f.m;
    // a field with its button at the right: the click focuses the field and submits it
    const auto field_row = [&](const char *button, const char *field, int area) {
        if (!app->gui) ui_input_box(f.x, fy, f.w - 106 * f.m, 40 * f.m, 0);
        form_mark(app->gui, gi.win, area, field);  // where a test outside the program finds the field
        if (ui_button(app->font, button, &app->mouse, 1, f.x + f.w - 90 * f.m, fy, 90 * f.m, 40 * f.m)) {
            app->mouse.clicked = 0;
            // Focus goes first so that ui_groupinfo_submit picks this area.
            if (app->gui) n_gui_set_focus(app->gui, area);
            ui_groupinfo_submit(app);
        }
        fy += 50 * f.m;
    };
    if (f.controls & QV_GI_ADD) field_row("Add", "add field", gi.add_area);
    if (f.controls & QV_GI_RENAME) field_row("Rename", "rename field", gi.rename_area);
    (void)fields_end;
    if (const char *said = app_notice_text(app); said[0]) {
        // Errors use the danger colour and successes the success colour; every other kind is
        // muted.
        const int slot = app->status_kind == QV_ST_ERROR ? UI_COL_DANGER : app->status_kind == QV_ST_SUCCESS ? UI_COL_SUCCESS : UI_COL_MUTED;
        fy += gi_para(app, slot, said, f.x, fy, f.w) + 6 * f.m;
    }

    // the rest scrolls; a click outside its band is no click on what lies under the fields
    ui_list *list = &app->cur_list;
    const float top = fy + 4 * f.m;
    ui_list_begin(list, top, f.H, list->scroll);
    // the band's text in one batch, drawn font by font after the shapes under
    // it (see ui_text_batch_begin): no shape of the band covers text given
    // before it, and no text another
    ui_text_batch_begin();
    // A click above or below the band is hidden from the band's contents and given back after
    // them.
    const int clicked = app->mouse.clicked;
    const bool outside = app->mouse.y < top || app->mouse.y >= f.H;
    if (outside) app->mouse.clicked = 0;
    float y0 = 0;
    (void)ui_list_row(list, &y0, 0);
    float y = y0;
    {
        // the group's safety number is every member's to compare
        gi_flow fl{f.x, f.w, f.x, y, 40 * f.m, 6 * f.m};
        if (gi_flow_btn(app, fl, "Safety number…", 0)) {
            app->screen = QV_SCR_VERIFY;
            app->redraw = 1;
        }
        if ((f.controls & QV_GI_PHOTO) &&
            gi_flow_btn(app, fl, quorvane_app_group_photo_label(app), 0) && !app->avatar_upload_pending)
            quorvane_app_set_group_avatar(app);
        y = fl.y + 40 * f.m + 12 * f.m;
    }
    // The safety-number button may have left the screen; the batch and list are closed and the
    // click dropped.
    if (app->screen != QV_SCR_GROUPINFO) {
        ui_text_batch_end();
        ui_list_end(list);
        app->mouse.clicked = 0;
        return;
    }
    if (f.controls & QV_GI_JOINS) y = gi_joins(app, f, y);
    y = gi_channel(app, f, y);
    y = ui_conv_modes_draw(app, f.x, y, f.w, 40 * f.m) + 12 * f.m;
    if (f.controls & QV_GI_RETENTION) y = gi_retention(app, f, y);
    if (f.controls & QV_GI_AUTOROLES) y = gi_autoroles(app, f, y);
    // The fixed sections' height adds to the scrolled content.
    list->content += y - y0;

    // members: every row as high as the viewer's widest set of buttons, so
    // only the rows in the band are read from the worker
    float on_line = 0;
    const int lines = gi_button_lines(app, f, &on_line);
    // Example with lh 20, m 1 and 2 lines: 40 + 2·(36 + 6) + 6 = 130 px per row.
    const float row_h = lines == 0 ? f.lh + 20 : f.lh + 20 + lines * (f.lh + 16 + 6 * f.m) + 6 * f.m;
    if (count == 0) {
        float ry;
        (void)ui_list_row(list, &ry, 0);
        list->content += gi_para(app, UI_COL_MUTED, "No member list yet — it arrives on the next sync.", f.x, ry, f.w) + 12 * f.m;
    }
    for (size_t i = 0; i < count; i++) {
        float ry;
        // Rows outside the band are skipped without reading the member.
        if (!ui_list_row(list, &ry, row_h)) continue;
        if (i > 0) al_draw_line(f.x, ry, f.x + f.w, ry, ui_al_col(UI_COL_BORDER), 1);
        gi_member_row(app, f, i, ry, lines);
        // A row that opened a profile ends the loop.
        if (app->screen != QV_SCR_GROUPINFO) break;
    }
    float by;
    (void)ui_list_row(list, &by, 0);
    y = by + 12 * f.m;
    // Read before delete and leave can open a question, so to_end scrolls only on a frame that has
    // already drawn the question and counted its height.
    const bool asking = gi.gi_confirm != 0;  // this frame draws the question asked
    if (f.controls & QV_GI_DELETE_ALL) {
        if (gi.gi_confirm != QV_GI_ASK_DELETE) {
            if (ui_button(app->font, "Delete for everyone…", &app->mouse, UI_BUTTON_DANGER, f.x, y, f.w, 42 * f.m)) {
                app->mouse.clicked = 0;
                gi.gi_confirm = QV_GI_ASK_DELETE;
                gi.to_end = 1;
            }
            y += 42 * f.m + 8 * f.m;
        } else {
            // The question replaces the button in place; its yes deletes the channel and leaves
            // the screen.
            if (gi_question(app, f, &y, "Delete this conversation for everyone? Cannot be undone.", "Delete"))
                gi_gone(app, quorvane_worker_delete_channel(w, app->conv_id));
            y += 42 * f.m + 8 * f.m;
        }
    }
    if (app->screen == QV_SCR_GROUPINFO) y = gi_leave(app, f, y);
    // Bottom padding under the last button.
    y += 42 * f.m + 16 * f.m;
    list->content += y - by;
    ui_text_batch_end();
    app->cur_list_max = ui_list_end(list);
    // a question opened at the list's end is scrolled into sight with its
    // buttons, once a frame has drawn it and counted its height
    if (gi.to_end && asking) {
        gi.to_end = 0;
        // Scrolls to the end so the question's buttons are in view.
        app->cur_list.scroll = app->cur_list_max;
        app->redraw = 1;
    }
    if (outside) app->mouse.clicked = clicked;  // given back to what lies outside the band
    // Drawn last, over everything, while the screen is still this one.
    if (gi.kick_open && app->screen == QV_SCR_GROUPINFO) gi_kick_dialog(app, f, saved);
}

void ui_groupinfo_escape(quorvane_app *app) {
    groupinfo_screen &gi = app->groupinfo;
    // Escape first withdraws an open question; only without one does it leave, for the chat or,
    // when the conversation is closed, the roster.
    if (gi.kick_open || gi.gi_confirm) {  // a question open is withdrawn alone
        gi.kick_open = gi.gi_confirm = 0;
        return;
    }
    app->screen = app->conv_open ? QV_SCR_CHAT : QV_SCR_ROSTER;
}

void ui_groupinfo_release(quorvane_app *app) {
    groupinfo_screen &gi = app->groupinfo;
    // Release clears running flags and open questions, wipes the join requests and typed text,
    // forgets the conversation shown and empties both areas.
    gi.gi_lookup = gi.gi_sync_running = gi.kick_open = gi.gi_confirm = 0;
    quorvane_cleanse(gi.joins, sizeof gi.joins);
    gi.joins_count = 0;
    quorvane_cleanse(gi.gi_add, sizeof gi.gi_add);
    std::memset(gi.gi_shown, 0, sizeof gi.gi_shown);
    if (app->gui && gi.win >= 0)
        for (int id : {gi.add_area, gi.rename_area}) n_gui_textarea_set_text(app->gui, id, "");
}
