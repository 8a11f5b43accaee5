/*
 * Runs instance management for the instance selected in the bar: a toolkit form holding the
 * category field and, laid out by hand below it each frame, the members, the banned and the
 * invites with their buttons. Entering sets manage_reload; the next draw sends the members
 * request, plus the invite list when the capability allows, and refills the field. Later draws
 * copy each answer once when the worker has it, finding member names at copy time. Buttons and the
 * save act only while manage_pending is clear and set it when the worker queued the request;
 * escape clears it.
 */
#include "screen_instmanage.h"

#include "app.h"
#include "client_caps.h"
#include "client_community.h"
#include "n_gui_display.h"
#include "n_gui_kinds.h"
#include "n_gui_text.h"
#include "quorvane_bundle.h"
#include "quorvane_crypto.h"
#include "quorvane_text.h"
#include "ui_palette.h"
#include "worker.h"

#include <algorithm>
#include <allegro5/allegro_primitives.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint8_t INST_OPEN = 0x02;            // flags bit 1: everyone belongs
// Capability codes handed to quorvane_inst_cap_allowed for the Role, Ban and Kick buttons.
constexpr unsigned CAP_ROLE = 3, CAP_BAN = 4, CAP_KICK = 5;

// The form's callbacks get the app back from the user pointer; the int argument is not used.
void imcb_save(int, void *user) { ui_instmanage_gui_submit(static_cast<quorvane_app *>(user)); }
void imcb_back(int, void *user) { ui_instmanage_escape(static_cast<quorvane_app *>(user)); }

// True only when the check returns exactly 1; it is given the entry's role and the app's
// self_role, both narrowed to int8_t.
bool allowed(const quorvane_app *app, const quorvane_instdir_entry *e, unsigned cap) {
    return quorvane_inst_cap_allowed(cap, static_cast<int8_t>(e->role), static_cast<int8_t>(app->self_role)) == 1;
}

// An all-zero self_id means we are not known yet, and then no id matches, not even an all-zero
// one.
bool is_self(const quorvane_app *app, const uint8_t id[16]) {
    static const uint8_t none[16] = {};
    return std::memcmp(app->self_id, none, 16) != 0 && std::memcmp(app->self_id, id, 16) == 0;
}

// A member's name: our own display name (else the typed username) for us;
// for anybody still unnamed, the first conversation whose member list knows it.
void find_name(quorvane_app *app, const uint8_t id[16], const uint8_t (*convs)[16], size_t conv_count, char out[QV_INSTMANAGE_NAME]) {
    // Emptied first: the loop below runs only while the name is still empty.
    out[0] = '\0';
    if (is_self(app, id)) {
        // A failed profile read or an empty display name falls back to what was typed at login.
        if (quorvane_worker_self_profile(app->worker, out, QV_INSTMANAGE_NAME, nullptr, 0) != 0 || !out[0])
            quorvane_copy_cstr(out, QV_INSTMANAGE_NAME, ui_textfield_text(&app->login.f_user));
    }
    // Stops at the first conversation whose lookup returns 1; any other result clears what the
    // call may have written.
    for (size_t i = 0; i < conv_count && !out[0]; i++)
        if (quorvane_worker_conv_member_name(app->worker, convs[i], id, out, QV_INSTMANAGE_NAME) != 1) out[0] = '\0';
}

// fetch_pending is set before the worker check, so with no worker the draw retries. Request
// failures are ignored, and the copied flags drop so both answers are taken afresh.
void fetch(quorvane_app *app, const quorvane_instdir_entry *e) {
    instmanage_screen &im = app->instmanage;
    im.fetch_pending = 1;
    if (!app->worker) return;
    (void)quorvane_worker_instance_members_get(app->worker, e->instance_id);
    if (allowed(app, e, QV_INST_CAP_INVITES)) (void)quorvane_worker_invite_list(app->worker, e->instance_id);
    im.members_copied = im.invites_copied = 0;
    im.fetch_pending = 0;
}

void copy_answers(quorvane_app *app, const quorvane_instdir_entry *e) {
    instmanage_screen &im = app->instmanage;
    // Each answer is copied once per fetch; the counts are clamped to the arrays whatever the
    // worker reports.
    if (!im.members_copied && quorvane_worker_instance_members_ready(app->worker)) {
        size_t banned = 0;
        im.member_count = quorvane_worker_instance_members_copy(app->worker, im.member_ids, im.member_roles, QV_INSTMANAGE_MEMBERS,
                                                                im.banned, &banned, QV_INSTMANAGE_BANNED);
        im.member_count = std::min(im.member_count, QV_INSTMANAGE_MEMBERS);
        im.banned_count = std::min(banned, QV_INSTMANAGE_BANNED);
        // names from the instance's own channels: every conversation of a
        // large store would be 256 members times thousands of reads
        const size_t n = std::min(e->conversation_count, QV_INSTDIR_CONVS_MAX);
        // Names are looked up here, once per copy, so drawing a frame reads no conversation.
        for (size_t i = 0; i < im.member_count; i++) find_name(app, im.member_ids[i], e->conversation_id, n, im.member_names[i]);
        im.members_copied = 1;
        app->redraw = 1;
    }
    if (!im.invites_copied && quorvane_worker_invites_ready(app->worker)) {
        // Copied once per fetch and clamped to the 32 slots.
        im.invite_count = std::min(quorvane_worker_invites_copy(app->worker, im.invites, QV_INSTMANAGE_INVITES), QV_INSTMANAGE_INVITES);
        im.invites_copied = 1;
        app->redraw = 1;
    }
}

// Never null: an empty string stands in when the toolkit returns none, so the draw's strcmp always
// has a string.
const char *field_text(quorvane_app *app) {
    const char *t = n_gui_textarea_get_text(app->gui, app->instmanage.field);
    return t ? t : "";
}

// The category names joined by ", ", stopping before the first that does not fit whole.
void fill_categories(quorvane_app *app, const quorvane_instdir_entry *e) {
    // Same size as im.filled, which gets all 800 bytes below.
    char text[800];
    size_t used = 0;
    text[0] = '\0';
    for (size_t i = 0; i < e->category_count && i < QV_INSTDIR_CATEGORIES_MAX; i++) {
        // Each name after the first costs two more bytes for ", ". Example: "a" then "bb" gives n
        // = 1, then 2 + 2 = 4, and text "a, bb" with used 5.
        const size_t n = std::strlen(e->category_name[i]) + (i ? 2 : 0);
        // The +1 keeps room for the terminator; a name that does not fit whole ends the list.
        if (used + n + 1 > sizeof text) break;
        used += static_cast<size_t>(std::snprintf(text + used, sizeof text - used, "%s%s", i ? ", " : "", e->category_name[i]));
    }
    n_gui_textarea_set_text(app->gui, app->instmanage.field, text);
    // The text and epoch are kept so the draw can tell whether the field is still unedited when a
    // newer instance list arrives.
    std::memcpy(app->instmanage.filled, text, sizeof text);
    app->instmanage.filled_epoch = app->roster.inst_epoch;
    n_gui_set_focus(app->gui, app->instmanage.field);
    char title[96];
    // "%.80s" keeps the instance name short enough for the title buffer after the prefix.
    std::snprintf(title, sizeof title, "Manage — %.80s", e->name);
    n_gui_label_set_text(app->gui, app->instmanage.title, title);
}

// A list button's click, taken only while no operation is out.
void act(quorvane_app *app, int queued) {
    // Clearing the click keeps any later button in the same frame from taking it too.
    app->mouse.clicked = 0;
    // Only a request the worker queued (0) marks an operation as out; a refused one leaves the
    // buttons live.
    if (queued == 0) app->roster.manage_pending = 1;
}

// y is the drawing cursor and bottom its limit; line() says whether a label of height lh still
// fits, row() a button row of height rh.
struct band {
    float y, bottom, lh, rh;
    bool line() const { return y + lh <= bottom; }
    bool row() const { return y + rh <= bottom; }
};

void draw_members(quorvane_app *app, const quorvane_instdir_entry *e, band &b) {
    instmanage_screen &im = app->instmanage;
    const float s = app->scale, W = static_cast<float>(app->disp_w), pad = 16 * s;
    const uint8_t *muted = ui_col(UI_COL_MUTED), *text = ui_col(UI_COL_TEXT);
    char line[96];
    std::snprintf(line, sizeof line, "Members — %zu explicit%s", im.member_count, (e->byte60 & INST_OPEN) ? " (open: everyone belongs)" : "");
    if (b.line()) ui_label(app->font, muted[0], muted[1], muted[2], 0, line, pad, b.y);
    b.y += 6 + b.lh;
    const bool can_ban = allowed(app, e, CAP_BAN), can_kick = allowed(app, e, CAP_KICK), can_role = allowed(app, e, CAP_ROLE);
    // Read once per frame; the click itself is cleared by act, so at most one button acts.
    const bool idle = !app->roster.manage_pending;
    for (size_t i = 0; i < im.member_count && b.row(); i++) {
        const uint8_t *id = im.member_ids[i];
        const uint8_t role = im.member_roles[i];
        const bool self = is_self(app, id);
        const char *suffix = role == 1 ? " (admin)" : role == 2 ? " (mod)" : "";
        // Unnamed members show the first four id bytes in hex.
        if (im.member_names[i][0])
            std::snprintf(line, 88, "%s%s%s", im.member_names[i], self ? " (you)" : "", suffix);
        else
            std::snprintf(line, 88, "%02x%02x%02x%02x%s%s", id[0], id[1], id[2], id[3], self ? " (you)" : "", suffix);
        // Buttons are placed right to left, Ban, then Kick, then Role, each narrowing R, the width
        // left for the name; -1 marks a button not shown. Example: W = 800, s = 1: Ban at 714,
        // Kick at 636, Role at 538, R = 530, name width 514.
        float R = W - pad;
        float bx[3] = {-1, -1, -1};
        // Our own row never gets Ban or Kick.
        if (can_ban && !self) bx[0] = R - 70 * s, R = bx[0] - 8 * s;
        if (can_kick && !self) bx[1] = R - 70 * s, R = bx[1] - 8 * s;
        if (can_role) bx[2] = R - 90 * s, R = bx[2] - 8 * s;
        ui_label_fit(app->font, text[0], text[1], text[2], line, pad, b.y + 4, std::max(1.0f, R - pad));
        ui_mark(line, pad, b.y, W - 2 * pad, b.rh);
        // The button draws either way; its click acts only while no operation is out. The last
        // argument is 1 here, 0 for Kick and 2 for Unban.
        if (bx[0] >= 0 && ui_button(app->font, "Ban", &app->mouse, 0, bx[0], b.y, 64 * s, b.rh) && idle)
            act(app, quorvane_worker_instance_kick(app->worker, e->instance_id, id, 1));
        if (bx[1] >= 0 && ui_button(app->font, "Kick", &app->mouse, 0, bx[1], b.y, 64 * s, b.rh) && idle)
            act(app, quorvane_worker_instance_kick(app->worker, e->instance_id, id, 0));
        // member becomes moderator, moderator admin, admin (and anything else) member
        const uint8_t next = role == 0 ? 2 : role == 2 ? 1 : 0;
        if (bx[2] >= 0 && ui_button(app->font, "Role", &app->mouse, 0, bx[2], b.y, 84 * s, b.rh) && idle)
            act(app, quorvane_worker_instance_role_set(app->worker, e->instance_id, id, next));
        b.y += 4 + b.rh;
    }
    // The banned list appears only to a viewer allowed to ban, and only when its heading fits.
    if (im.banned_count && can_ban && b.line()) {
        ui_label(app->font, muted[0], muted[1], muted[2], 0, "Banned", pad, b.y + 4);
        b.y += 6 + b.lh;
        for (size_t i = 0; i < im.banned_count && b.row(); i++) {
            const uint8_t *id = im.banned[i];
            std::snprintf(line, sizeof line, "%02x%02x%02x%02x", id[0], id[1], id[2], id[3]);
            ui_label(app->font, muted[0], muted[1], muted[2], 0, line, pad, b.y + 4);
            if (ui_button(app->font, "Unban", &app->mouse, 0, W - pad - 90 * s, b.y, 84 * s, b.rh) && idle)
                act(app, quorvane_worker_instance_kick(app->worker, e->instance_id, id, 2));
            b.y += 4 + b.rh;
        }
    }
}

void draw_invites(quorvane_app *app, const quorvane_instdir_entry *e, band &b) {
    instmanage_screen &im = app->instmanage;
    const float s = app->scale, W = static_cast<float>(app->disp_w), pad = 16 * s;
    const uint8_t *muted = ui_col(UI_COL_MUTED), *text = ui_col(UI_COL_TEXT);
    char line[96];
    std::snprintf(line, 48, "Invites — %zu", im.invite_count);
    // With no room for the heading, the whole invite section is skipped.
    if (!b.line()) return;
    ui_label(app->font, muted[0], muted[1], muted[2], 0, line, pad, b.y + 4);
    b.y += 6 + b.lh;
    for (size_t i = 0; i < im.invite_count && b.row(); i++) {
        const quorvane_invite &v = im.invites[i];
        // Shows the token's first four bytes, value66 as the uses, and a suffix for each of
        // value65 and value64 when non-zero.
        std::snprintf(line, sizeof line, "%02x%02x%02x%02x…  uses %u%s%s", v.token[0], v.token[1], v.token[2], v.token[3], v.value66,
                      v.value65 ? " (limited)" : "", v.value64 ? ", expires" : "");
        ui_label_fit(app->font, text[0], text[1], text[2], line, pad, b.y + 4, std::max(1.0f, W - 2 * pad - 108 * s));
        if (ui_button(app->font, "Revoke", &app->mouse, UI_BUTTON_DANGER, W - pad - 100 * s, b.y, 94 * s, b.rh) && !app->roster.manage_pending)
            act(app, quorvane_worker_invite_revoke(app->worker, e->instance_id, v.token));
        b.y += 4 + b.rh;
    }
}

}  // namespace

// Example: "  a , b  ,,c" gives "a\nb\nc" and returns 5: blanks and commas are skipped, "a " and
// "b  " are trimmed to one byte, and the empty entry between the two commas is passed over.
size_t instmanage_parse_categories(const char *text, char *out, size_t cap) {
    if (!out || cap == 0) return 0;
    out[0] = '\0';
    if (!text) return 0;
    // cap is at least 1 here, so cap - 1 cannot wrap.
    const size_t limit = std::min(cap - 1, QV_CATEGORIES_TEXT_MAX);
    size_t used = 0, names = 0;
    const char *p = text;
    while (*p && names < QV_CATEGORIES_MAX) {
        while (*p == ' ' || *p == ',') p++;
        if (!*p) break;
        const char *start = p;
        while (*p && *p != ',') p++;
        size_t n = static_cast<size_t>(p - start);
        while (n && start[n - 1] == ' ') n--;
        // start[n] is the first byte cut off; while it is a continuation byte, the character
        // straddles the cut and n steps back to that character's start.
        if (n > QV_CATEGORY_NAME_MAX) {
            // never inside a character: the server and every member would get broken text
            n = QV_CATEGORY_NAME_MAX;
            while (n && (static_cast<unsigned char>(start[n]) & 0xC0) == 0x80) n--;
        }
        // p rests on the comma or the end, so the next pass skips past it.
        if (!n) continue;
        if (used + n + (used ? 1 : 0) > limit) continue;  // too long for what is left; a later short name may fit
        // The separator goes only between names, never first.
        if (used) out[used++] = '\n';
        std::memcpy(out + used, start, n);
        used += n;
        // Terminated after each name, so OUT is a valid string even when later names are skipped.
        out[used] = '\0';
        names++;
    }
    return used;
}

// The argument is not used; the reload itself happens on the next draw.
void ui_instmanage_enter(quorvane_app *app, int) {
    app->roster.manage_reload = 1;
    set_status(app, QV_ST_PROGRESS, "");
}

void ui_instmanage_gui_layout(quorvane_app *app) {
    form_layout(app, &app->instmanage, static_cast<float>(app->disp_w) - 32 * app->scale - 120 * app->scale - 12);
}

void ui_instmanage_draw(quorvane_app *app) {
    instmanage_screen &im = app->instmanage;
    ui_instbar_sync(app);  // the bar is not drawn here: its copies follow the worker all the same
    const quorvane_instdir_entry *e = ui_instbar_sel(app);
    // With no instance selected the screen falls back to the conversation list.
    if (!e) {
        app->screen = QV_SCR_ROSTER;
        app->redraw = 1;
        return;
    }
    if (!app->gui) return;
    // The window is built lazily: the first draw, or a draw after it was destroyed, builds it.
    if (im.win < 0) {
        form_build(app, &im, {"instmanage", "Manage instance", "Back", "Categories, in order (comma-separated)", "Save categories",
                                  QV_INSTMANAGE_FIELD_MAX, imcb_back, imcb_save});
        ui_instmanage_gui_layout(app);
        fill_categories(app, e);  // also after a theme change rebuilt the window
    }
    // A reload wins over a retried fetch, which wins over following a new instance list.
    if (app->roster.manage_reload) {
        fetch(app, e);
        fill_categories(app, e);
        app->roster.manage_reload = 0;
    } else if (im.fetch_pending && app->worker) {
        fetch(app, e);
    } else if (im.filled_epoch != app->roster.inst_epoch && std::strcmp(field_text(app), im.filled) == 0) {
        // a save's answer comes before the instance list that holds what was
        // saved: the field follows that list while nobody edited it since
        fill_categories(app, e);
    }
    static const char *const marks[3] = {"Back", "categories field", "Save categories"};
    form_draw(app, &im, marks);

    const float s = app->scale, lh = ui_line_h(app->font), pad = 16 * s;
    // The hand-drawn band starts below the form and ends one pad above the bottom; button rows are
    // 12 pixels taller than a line.
    band b{5 * pad + 3 * lh + 80 * s + 10, static_cast<float>(app->disp_h) - pad, lh, lh + 12};
    if (e->description[0] && b.line()) {
        const uint8_t *muted = ui_col(UI_COL_MUTED);
        ui_label_fit(app->font, muted[0], muted[1], muted[2], e->description, pad, b.y, static_cast<float>(app->disp_w) - 2 * pad);
        b.y += pad + lh;
    }
    // Without a worker only the form and the description are shown.
    if (!app->worker) return;
    copy_answers(app, e);
    // the answers come with no news of their own: frames look for them while they are awaited
    if (!im.members_copied || (!im.invites_copied && allowed(app, e, QV_INST_CAP_INVITES))) app->redraw = 1;
    if (im.members_copied) draw_members(app, e, b);
    if (im.invites_copied && allowed(app, e, QV_INST_CAP_INVITES)) draw_invites(app, e, b);
}

void ui_instmanage_gui_submit(quorvane_app *app) {
    instmanage_screen &im = app->instmanage;
    const quorvane_instdir_entry *e = ui_instbar_sel(app);
    // A save is refused while another operation is out.
    if (!app->gui || im.field < 0 || !app->worker || !e || app->roster.manage_pending) return;
    // Larger than the parse keeps, which never writes past QV_CATEGORIES_TEXT_MAX bytes plus the
    // terminator.
    char joined[QV_CATEGORIES_TEXT_MAX + 10];
    const char *text = n_gui_textarea_get_text(app->gui, im.field);
    (void)instmanage_parse_categories(text ? text : "", joined, sizeof joined);
    // A refused request leaves manage_pending clear, so the user can save again.
    if (quorvane_worker_instance_meta_set(app->worker, e->instance_id, joined) != 0) return set_status(app, QV_ST_ERROR, "Not connected.");
    app->roster.manage_pending = 1;
    set_status(app, QV_ST_PROGRESS, "Saving…");
}

void ui_instmanage_escape(quorvane_app *app) {
    // an answer still out is dropped: the next operation's request clears it
    app->roster.manage_pending = 0;
    // Back to the list, where the bar shows again.
    app->screen = QV_SCR_ROSTER;
    app->redraw = 1;
}

void ui_instmanage_release(quorvane_app *app) {
    instmanage_screen &im = app->instmanage;
    // The counts and copied flags drop as well, so the next visit starts from a new fetch.
    quorvane_cleanse(im.member_names, sizeof im.member_names);
    quorvane_cleanse(im.invites, sizeof im.invites);
    im.member_count = im.banned_count = im.invite_count = 0;
    im.members_copied = im.invites_copied = im.fetch_pending = 0;
}
