// The pump's steps for answers that come long after their request: an
// instance join, invite, leave or management result, a member sync's user
// list, a file this record sent; and the scripted run's conversation
// options, which act once their screen and preconditions are there. UI
// thread only; every worker call copies under its lock or queues.
#include "app.h"

#include "client_community.h"
#include "quorvane_bundle.h"
#include "quorvane_crypto.h"
#include "screen_roster.h"
#include "worker.h"

#include <cstdio>
#include <cstring>
#include <memory>

// The instance bar's header names its own unread record after this
// program's: only the invite link's writer is taken from it.
[[nodiscard]] int quorvane_invite_uri_format(const char *host, const char *port, const uint8_t token[16], char *out, size_t cap);

constexpr size_t SYNC_USERS_MAX = 200;  // accounts one member sync reads

namespace {

// The one pending instance operation an answer belongs to: join, then
// invite, then leave, then management.
int32_t *first_pending(quorvane_app *app) {
    if (app->roster.join_pending) return &app->roster.join_pending;
    if (app->roster.invite_state == 1) return &app->roster.invite_state;
    if (app->roster.leave_pending) return &app->roster.leave_pending;
    if (app->roster.manage_pending) return &app->roster.manage_pending;
    return nullptr;
}

void invite_made(quorvane_app *app, uint8_t code, const uint8_t token[16], int has_token) {
    char host[128], port[16];
    if (code == 0 && has_token && parse_hostport(ui_textfield_text(&app->login.f_server), host, sizeof host, port, sizeof port) == 0 &&
        quorvane_invite_uri_format(host, port, token, app->roster.invite_link, sizeof app->roster.invite_link) == 0) {
        app->roster.invite_state = 2;
        return;
    }
    quorvane_cleanse(app->roster.invite_link, sizeof app->roster.invite_link);
    app->roster.invite_state = 0;
    if (code != 0 || !has_token) set_status(app, QV_ST_ERROR, "Could not create the invite.");
}

}  // namespace

const char *app_instance_answer_text(int op, int kind) {
    static const char *const refusals[] = {nullptr, "Unknown invite.", "Not allowed.", "That invite has expired.",
                                           "That invite has no uses left.", "No room left."};
    if (kind >= 1 && kind <= 5) return refusals[kind];
    if (kind == 0) return op == 0 ? "Joined — it appears in the bar." : "Done.";
    return op == 0 ? "Join failed." : "Not allowed.";
}

void app_instance_result_step(quorvane_app *app) {
    if (!app || !app->worker) return;
    int32_t *pending = first_pending(app);
    if (!pending) return;
    uint8_t code = 0, inst[16], token[16];
    int has_inst = 0, has_token = 0;
    if (quorvane_worker_take_instance_result(app->worker, &code, inst, &has_inst, token, &has_token) != 1) return;
    app->redraw = 1;
    if (code >= 1 && code <= 5) {
        *pending = 0;
        set_status(app, QV_ST_ERROR, app_instance_answer_text(0, code));
    } else if (pending == &app->roster.join_pending) {
        app->roster.join_pending = 0;
        set_status(app, code == 0 ? QV_ST_SUCCESS : QV_ST_ERROR, app_instance_answer_text(0, code));
        if (code == 0) app->screen = QV_SCR_ROSTER;
    } else if (pending == &app->roster.invite_state) {
        invite_made(app, code, token, has_token);
    } else if (pending == &app->roster.leave_pending) {
        app->roster.leave_pending = 0;
        if (code == 0) set_status(app, QV_ST_SUCCESS, "Left the instance.");
        else set_status(app, QV_ST_ERROR, "Could not leave.");
    } else {
        app->roster.manage_pending = 0;
        set_status(app, code == 0 ? QV_ST_SUCCESS : QV_ST_ERROR, app_instance_answer_text(1, code));
        if (code == 0) app->roster.manage_reload = 1;
    }
    quorvane_cleanse(token, sizeof token);
}

/* ---- member sync ---- */

// The open channel's auto-join roles as the worker last read them: the
// mask, or 0 when they are not loaded for this channel.
static uint32_t open_auto_roles(quorvane_app *app) {
    uint8_t id[16];
    uint32_t mask = 0;
    if (quorvane_worker_auto_roles_read(app->worker, id, &mask) != 1 || std::memcmp(id, app->conv_id, 16)) return 0;
    return mask;
}

void quorvane_app_groupinfo_sync(quorvane_app *app) {
    if (!app || !app->worker || !app->conv_open) return;
    if (app->self_role != 1) return set_status(app, QV_ST_ERROR, "Syncing members needs an account admin.");
    const uint32_t mask = open_auto_roles(app);
    app->groupinfo.gi_roles_loaded = mask != 0 || app->groupinfo.gi_roles_loaded;
    app->groupinfo.gi_roles_present = mask != 0;
    if (!mask) return set_status(app, QV_ST_PROGRESS, "No auto-join roles set for this channel.");
    if (app->groupinfo.gi_sync_running) return set_status(app, QV_ST_PROGRESS, "Already syncing — one moment.");
    if (quorvane_worker_admin_list_users(app->worker) != 0) return set_status(app, QV_ST_ERROR, "Not connected.");
    std::memcpy(app->groupinfo.gi_conv, app->conv_id, sizeof app->groupinfo.gi_conv);
    app->groupinfo.gi_sync_running = 1;
    set_status(app, QV_ST_PROGRESS, "Syncing members…");
}

void app_member_sync_step(quorvane_app *app) {
    if (!app || !app->worker || !app->groupinfo.gi_sync_running || quorvane_worker_admin_ready(app->worker) != 1) return;
    app->groupinfo.gi_sync_running = 0;
    app->redraw = 1;
    auto accounts = std::make_unique<quorvane_admin_entry[]>(SYNC_USERS_MAX);
    const size_t n = quorvane_worker_admin_pending_copy(app->worker, accounts.get(), SYNC_USERS_MAX);
    // the reconcile step reads each account as its id and role byte
    auto users = std::make_unique<uint8_t[]>(SYNC_USERS_MAX * 17);
    for (size_t i = 0; i < n; i++) {
        std::memcpy(&users[i * 17], accounts[i].user_id, 16);
        users[i * 17 + 16] = accounts[i].role;
    }
    size_t to_add = 0;
    const int rc = quorvane_worker_autoroles_reconcile_step(app->worker, app->groupinfo.gi_conv, open_auto_roles(app), users.get(), n, &to_add);
    if (rc < 0) return set_status(app, QV_ST_ERROR, "Member sync failed.");
    char text[QV_STATUS_MAX + 1];
    std::snprintf(text, sizeof text, "%s%zu role-holder%s to add.", rc == 1 ? "Removed a member; sync again if more. " : "", to_add,
                  to_add == 1 ? "" : "s");
    set_status(app, to_add == 0 ? QV_ST_SUCCESS : QV_ST_PROGRESS, text);
}

/* ---- a transfer this record started ---- */

void app_transfer_step(quorvane_app *app) {
    if (!app || !app->worker || !app->chat.transfer_active) return;
    int busy = 0, done = 0, ok = 0;
    if (quorvane_worker_xfer_status(app->worker, &busy, &done, &ok) != 0 || !done) return;
    app->chat.transfer_active = 0;
    app->redraw = 1;
    if (app_media_done(app, ok)) return;
    if (ok) set_status(app, QV_ST_SUCCESS, "Attachment sent.");
    else set_status(app, QV_ST_ERROR, "Could not send the file: it waits in its chat to be sent again.");
}

/* ---- the scripted run's conversation options ---- */

void app_take_script(quorvane_app *app, const quorvane_options *o) {
    if (!app || !o) return;
    app_script &s = app->script;
    auto copy = [](char *dst, size_t cap, const char *src) { std::snprintf(dst, cap, "%s", src ? src : ""); };
    s.active = o->screenshot != nullptr;
    s.autoconnect = o->autoconnect;
    copy(s.goto_word, sizeof s.goto_word, o->goto_word);
    copy(s.screenshot, sizeof s.screenshot, o->screenshot);
    s.shot_frames = o->shot_frames;
    s.has_conv_goal = o->say || o->chat || o->attach || o->verify || o->groupinfo;
    s.inst = s.inst_wanted = o->inst;
    s.invite = s.invite_wanted = o->invite;
    s.pick = o->pick;
    copy(s.status, sizeof s.status, o->status);
    s.list_scroll = o->list_scroll;
    copy(s.chat, sizeof s.chat, o->chat);
    copy(s.sticker, sizeof s.sticker, o->sticker);
    copy(s.makegroup, sizeof s.makegroup, o->makegroup);
    copy(s.say, sizeof s.say, o->say);
    copy(s.attach, sizeof s.attach, o->attach);
    copy(app->search.pending, sizeof app->search.pending, o->search);
    s.say_given = o->say != nullptr;
    s.say_done = !o->say;
    s.attach_done = !o->attach;
    s.verify = o->verify;
    s.groupinfo = o->groupinfo;
    s.groupinfo_opened = 0;
    s.makegroup_pos = 0;
}

namespace {

// The next name of "--makegroup" into the new group's add field; false
// when the list is used up.
bool next_member(quorvane_app *app) {
    app_script &s = app->script;
    const char *list = s.makegroup;
    size_t at = s.makegroup_pos;
    while (list[at] == ',') at++;
    if (!list[at]) return false;
    size_t end = at;
    while (list[end] && list[end] != ',') end++;
    s.makegroup_pos = end;
    // whole, as typed: the action refuses a name longer than a username
    std::snprintf(app->newgroup.ng_add, sizeof app->newgroup.ng_add, "%.*s", static_cast<int>(end - at), list + at);
    quorvane_app_newgroup_add(app);
    return true;
}

void makegroup_step(quorvane_app *app) {
    app_script &s = app->script;
    if (!s.makegroup[0]) return;
    if (app->screen == QV_SCR_ROSTER && s.makegroup_pos == 0) {
        quorvane_app_open_newgroup(app);
        std::snprintf(app->newgroup.ng_name, sizeof app->newgroup.ng_name, "Team");
        if (!next_member(app)) s.makegroup[0] = '\0';
    } else if (app->screen == QV_SCR_NEWGROUP && s.makegroup_pos > 0 && !app->newgroup.ng_lookup) {
        if (next_member(app)) return;
        if (app->newgroup.ng_count > 0) quorvane_app_newgroup_create(app);
        s.makegroup[0] = '\0';
    }
}

void goto_step(quorvane_app *app) {
    app_script &s = app->script;
    if (!s.goto_word[0] || app->screen != QV_SCR_ROSTER || s.inst >= 0) return;
    // a word of no screen, or one that acts before sign-in, is only taken
    const int n = screen_by_word(s.goto_word);
    const quorvane_screen_row &row = screen_row(n);
    if (n >= 0 && !(row.flags & QV_SF_PRE_SIGNIN)) {
        if (row.flags & QV_SF_IN_CHAT) return;  // these act in an open chat
        if (row.go)
            (void)row.go(app, s.goto_word);
        else
            app->screen = n;
    }
    s.goto_word[0] = '\0';
    s.goto_acted = 1;
    app->redraw = 1;
}

// The first conversation of the list, opened titled with its label.
void open_first_conv(quorvane_app *app) {
    uint8_t id[16];
    if (quorvane_worker_conv_count(app->worker) == 0 || quorvane_worker_conv_at(app->worker, 0, id) != 0) return;
    char label[QV_CONV_TITLE_MAX + 1] = {};
    if (quorvane_worker_conv_label(app->worker, id, label, sizeof label) != 0 || !label[0])
        std::snprintf(label, sizeof label, "Conversation");
    quorvane_app_open_conv(app, id, label);
}

}  // namespace

void app_script_step(quorvane_app *app) {
    if (!app || !app->worker || !app->script.active) return;
    app_script &s = app->script;
    const bool in_chat = app->screen == QV_SCR_CHAT && app->conv_open;
    const quorvane_screen_row &word_row = screen_row(screen_by_word(s.goto_word));
    if (in_chat && (word_row.flags & QV_SF_IN_CHAT) && word_row.go(app, s.goto_word)) {
        s.goto_word[0] = '\0';
        s.goto_acted = 1;
    }
    if (s.chat[0] && app->screen == QV_SCR_ROSTER && !app->conv_open && !app->roster.dm_pending) {
        if (ui_textfield_set_utf8(&app->roster.roster_field, s.chat)) ui_roster_start_chat(app);
        s.chat[0] = '\0';
    }
    if (s.sticker[0] && in_chat) {
        (void)quorvane_worker_send_sticker(app->worker, app->conv_id, s.sticker, quorvane_worker_sticker_version(app->worker));
        s.sticker[0] = '\0';
    }
    if (!s.say_done && in_chat) {
        s.say_done = 1;
        ui_composer_set_text(&app->chat.composer, s.say);
        quorvane_cleanse(s.say, sizeof s.say);
        ui_chat_send(app);
    }
    if (!s.attach_done && in_chat) {
        s.attach_done = 1;
        attach_send_cb(app, s.attach);
    }
    if (s.verify && in_chat && s.say_done) {
        s.verify = 0;
        app->screen = QV_SCR_VERIFY;
    }
    makegroup_step(app);
    if (s.groupinfo) {
        if (!s.groupinfo_opened && app->screen == QV_SCR_ROSTER && !app->roster.dm_pending && !s.chat[0] && !s.makegroup[0]) {
            open_first_conv(app);
            s.groupinfo_opened = app->conv_open;
        } else if (in_chat && s.say_done && !s.makegroup[0]) {
            s.groupinfo = 0;
            quorvane_app_open_groupinfo(app);
        }
    }
    // "--inst": the N-th instance of the bar is selected once it is there
    if (s.inst >= 0 && app->screen == QV_SCR_ROSTER) {
        ui_instbar_sync(app);
        if (s.inst < app->roster.inst_count) {
            ui_instbar_select(app, s.inst);
            s.inst = -1;
        }
    }
    if (s.invite && app->screen == QV_SCR_ROSTER && s.inst < 0 && app->roster.cur_instance >= 0 && app->roster.invite_state == 0) {
        auto e = std::make_unique<quorvane_instdir_entry>();
        if (quorvane_worker_instance_at(app->worker, static_cast<size_t>(app->roster.cur_instance), e.get()) == 0 &&
            quorvane_worker_invite_create(app->worker, e->instance_id, 0, 0) == 0) {
            app->roster.invite_state = 1;
            s.invite = 0;
        }
    }
    goto_step(app);
}
