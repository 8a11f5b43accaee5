// Screen 16: one member's profile and the moderation the viewer may use.
#include "screen_profile.h"

#include "app.h"
#include "client_caps.h"
#include "quorvane_text.h"
#include "ui_palette.h"
#include "worker.h"

#include <allegro5/allegro_primitives.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

// Roles are narrowed to int8_t for the capability check, and only a result of exactly 1 counts as
// allowed. A viewer with the administer capability is offered tools for anyone but themselves; one
// who may only moderate gets none for a target whose role is QV_ROLE_ADMIN. The role button needs
// the administer capability and a target that is a member (role 0 or above). It steps member to
// moderator, moderator to admin, and any other role back to member.
profile_moderation profile_moderation_for(bool self, int viewer_role, int server_role, int target_role) {
    profile_moderation m{false, false, nullptr, -1};
    const auto v = static_cast<int8_t>(viewer_role), sr = static_cast<int8_t>(server_role);
    const bool administer = quorvane_cap_allowed(QV_CAP_ADMINISTER, v, sr) == 1;
    const bool moderate = quorvane_cap_allowed(QV_CAP_MODERATE, v, sr) == 1;
    m.offered = !self && (administer || (moderate && target_role != QV_ROLE_ADMIN));
    if (!m.offered || !administer || target_role < 0) return m;
    m.role_button = true;
    switch (target_role) {
    case QV_ROLE_MEMBER: m.role_label = "Make moderator", m.role_sets = QV_ROLE_MODERATOR; break;
    case QV_ROLE_MODERATOR: m.role_label = "Make admin", m.role_sets = QV_ROLE_ADMIN; break;
    default: m.role_label = "Make member", m.role_sets = QV_ROLE_MEMBER; break;
    }
    return m;
}

// An index below 0 or from QV_PROFILE_PURGE_CHOICES up gives null; the draw loops only ask for 0
// to 4.
const char *profile_purge_label(int i) {
    static const char *const labels[QV_PROFILE_PURGE_CHOICES] = {
        "Remove only", "Remove + delete last 24h", "Remove + delete last 7 days", "Remove + delete last 30 days",
        "Remove + delete ALL messages"};
    return i >= 0 && i < QV_PROFILE_PURGE_CHOICES ? labels[i] : nullptr;
}

namespace {

// Clears the confirmation as well as the open flag, so the next opening starts without the removal
// choices; it returns to group info while a conversation is open, else to the roster.
void go_back(quorvane_app *app) {
    app->profile.profile_open = app->profile.profile_confirm = 0;
    app_screen_open(app, app->conv_open ? QV_SCR_GROUPINFO : QV_SCR_ROSTER);
}

// A click that fires a button is consumed here, so a later button drawn in the same frame cannot
// fire on the same click.
bool button(quorvane_app *app, const char *label, int style, float x, float y, float w, float h) {
    if (!ui_button(app->font, label, &app->mouse, style, x, y, w, h)) return false;
    app->mouse.clicked = 0;
    app->redraw = 1;
    return true;
}

}  // namespace

// Entering always starts without the removal choices and with an empty status line.
void ui_profile_enter(quorvane_app *app, int) {
    app->profile.profile_confirm = 0;
    set_status(app, QV_ST_PROGRESS, "");
}

void ui_profile_draw(quorvane_app *app) {
    profile_screen &p = app->profile;
    // Runs every frame; with no worker or the profile closed it goes back at once instead of
    // drawing.
    if (!app->worker || !p.profile_open) return go_back(app);
    const float s = app->scale, W = static_cast<float>(app->disp_w);
    const float L = ui_line_h(app->font);
    if (button(app, "< Back", 0, 16 * s, 10 * s, 80 * s, 40 * s)) return go_back(app);
    const uint8_t *t = ui_col(UI_COL_TEXT), *m = ui_col(UI_COL_MUTED);
    ui_label_fit(app->font_bold ? app->font_bold : app->font, t[0], t[1], t[2], "Profile", 96 * s + 12, 10 * s + (40 * s - L) / 2,
                 std::max(0.0f, W - 96 * s - 28));
    const float div = 60 * s;
    al_draw_line(16 * s, div, W - 16 * s, div, ui_al_col(UI_COL_BORDER), 1);
    const float x = 16 * s, w = W - 32 * s;
    float y = div + 16 * s;
    const bool self = std::memcmp(p.profile_user, app->self_id, 16) == 0;
    int role = -1;
    char name[65] = "Member";
    // The target's role comes from scanning the conversation's members for its 16-byte id; if it
    // is not found, role stays -1, which also rules out the peer lines and the role button.
    if (p.profile_has_conv) {
        const size_t n = quorvane_worker_conv_member_count(app->worker, p.profile_conv);
        for (size_t i = 0; i < n; i++) {
            uint8_t user[16], r = 0;
            if (quorvane_worker_conv_member_at(app->worker, p.profile_conv, i, user, nullptr, nullptr, &r) == 0 &&
                std::memcmp(user, p.profile_user, 16) == 0) {
                role = r;
                break;
            }
        }
        char known[65] = {};
        if (quorvane_worker_conv_member_name(app->worker, p.profile_conv, p.profile_user, known, sizeof known) == 1 && known[0])
            std::memcpy(name, known, sizeof name);
    }
    char line[88];
    // At most 64 name bytes plus " (you)" and " (admin)" come to 78, inside the 88-byte line.
    std::snprintf(line, sizeof line, "%s%s%s", name, self ? " (you)" : "", role == 1 ? " (admin)" : role == 2 ? " (mod)" : "");
    ui_label_fit(app->font, t[0], t[1], t[2], line, x, y, w);
    ui_mark(line, x, y, w, L);  // whose profile, for a test or a tool
    y += L + 6;
    // Only the first six of the sixteen id bytes show, as twelve hex digits.
    std::snprintf(line, sizeof line, "id %02x%02x%02x%02x%02x%02x", p.profile_user[0], p.profile_user[1], p.profile_user[2],
                  p.profile_user[3], p.profile_user[4], p.profile_user[5]);
    ui_label_fit(app->font, m[0], m[1], m[2], line, x, y, w);
    y += L + 6;
    const char *closing = self ? "This is you." : "You don't have moderation tools for this user here.";
    if (!p.profile_has_conv) {
        ui_label_fit(app->font, m[0], m[1], m[2], closing, x, y, w);
        return;
    }
    // The conversation's peer is the one other member of a conversation of
    // two. A group that grew from two keeps its first peer, whose about
    // text and presence would read as any other member's (or one's own).
    const bool peer = !self && role >= 0 && quorvane_worker_conv_member_count(app->worker, p.profile_conv) == 2;
    char peer_name[65] = {}, about[129] = {};
    if (peer && quorvane_worker_conv_peer_profile(app->worker, p.profile_conv, peer_name, sizeof peer_name, about, sizeof about) == 1 &&
        about[0]) {
        ui_label_fit(app->font, m[0], m[1], m[2], about, x, y, w);
        y += L + 6;
    }
    char seen[48];
    if (peer && quorvane_worker_conv_peer_online(app->worker, p.profile_conv) == 1) {
        const uint8_t *g = ui_col(UI_COL_SUCCESS);
        ui_label(app->font, g[0], g[1], g[2], 0, "online", x, y);
        ui_mark("online", x, y, w, L);
        y += L + 6;
    } else if (peer && quorvane_fmt_last_seen(static_cast<int64_t>(quorvane_worker_conv_peer_last_seen(app->worker, p.profile_conv)),
                                              static_cast<int64_t>(std::time(nullptr)), seen, sizeof seen)) {
        ui_label_fit(app->font, m[0], m[1], m[2], seen, x, y, w);
        ui_mark(seen, x, y, w, L);
        y += L + 6;
    }
    // The viewer's role is the one in this conversation, the server role is the app's own;
    // profile_moderation_for combines them.
    const profile_moderation mod =
        profile_moderation_for(self, quorvane_worker_conv_self_role(app->worker, p.profile_conv), app->self_role, role);
    if (!mod.offered) {
        ui_label_fit(app->font, m[0], m[1], m[2], closing, x, y, w);
        return;
    }
    ui_label_fit(app->font, m[0], m[1], m[2], "Moderation (this conversation)", x, y, w);
    y += L + 6;
    const float bw = 120 * s, bh = 42 * s, gap = 8 * s;
    // the wide buttons hold their longest label with room at both ends
    float wide = 248 * s;
    // Example: at scale 1, a longest label 230 pixels wide makes the wide buttons 262, above the
    // 248 floor; they are then capped to the row width.
    for (int i = 0; i < QV_PROFILE_PURGE_CHOICES; i++)
        wide = std::max(wide, static_cast<float>(al_get_text_width(app->font, profile_purge_label(i))) + 32 * s);
    wide = std::min(wide, w);
    // Mute sends action 0 and Unmute action 1; their results are not checked here.
    if (button(app, "Mute", 0, x, y, bw, bh)) (void)quorvane_worker_mod_action(app->worker, p.profile_conv, p.profile_user, 0);
    if (button(app, "Unmute", 0, x + bw + gap, y, bw, bh))
        (void)quorvane_worker_mod_action(app->worker, p.profile_conv, p.profile_user, 1);
    y += bh + gap;
    if (mod.role_button) {
        if (button(app, mod.role_label, 0, x, y, wide, bh))
            (void)quorvane_worker_set_channel_role(app->worker, p.profile_conv, p.profile_user, static_cast<uint8_t>(mod.role_sets));
        y += bh + gap;
    }
    // Removal takes two frames: this press only sets the flag, and the next frame draws the five
    // choices in its place.
    if (!p.profile_confirm) {
        if (button(app, "Remove from conversation…", UI_BUTTON_DANGER, x, y, wide, bh)) p.profile_confirm = 1;
        return;
    }
    const uint8_t *warn = ui_col(UI_COL_WARNING);
    ui_label_fit(app->font, warn[0], warn[1], warn[2], "Remove this member? Deleting messages cannot be undone.", x, y, w);
    y += L + 6;
    for (int i = 0; i < QV_PROFILE_PURGE_CHOICES; i++, y += bh + gap) {
        // The last choice, which deletes all messages, is drawn with style 1, the others with 0.
        if (!button(app, profile_purge_label(i), i == QV_PROFILE_PURGE_CHOICES - 1 ? 1 : 0, x, y, wide, bh)) continue;
        // The kick gets local copies of the ids rather than pointers into app->profile. The screen
        // goes back whether or not the kick succeeded, with an error status on failure.
        uint8_t conv[16], user[16];
        std::memcpy(conv, p.profile_conv, 16);
        std::memcpy(user, p.profile_user, 16);
        if (quorvane_app_kick(app, conv, user, i) != 0) set_status(app, QV_ST_ERROR, "Could not remove the member.");
        return go_back(app);
    }
    if (button(app, "Cancel", 0, x, y, bw, bh)) p.profile_confirm = 0;
}

// A first Escape closes the removal choices; only a second one leaves.
void ui_profile_escape(quorvane_app *app) {
    if (app->profile.profile_confirm) app->profile.profile_confirm = 0;
    else go_back(app);
}

// Zeroing leaves profile_open at 0, so a draw after release goes straight back.
void ui_profile_release(quorvane_app *app) { std::memset(&app->profile, 0, sizeof app->profile); }

// The word is ignored; the own profile opens with no conversation, so no moderation shows, and 1
// reports the word handled.
int ui_profile_goto(quorvane_app *app, const char *) {
    quorvane_app_open_profile(app, app->self_id, nullptr);
    return 1;
}
