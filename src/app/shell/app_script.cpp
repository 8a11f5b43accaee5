// The scripted run: the command line's start-up actions, each tried once a
// tick after the screens' polls and consumed once it has acted (the
// picker's pick test is the chat's, chat_pick_step); and when the run may
// take its picture, or must end because what an option waits for will
// never come. UI thread only.
#include "app.h"

#include "client_community.h"
#include "n_gui.h"
#include "quorvane_crypto.h"
#include "screen_roster.h"
#include "worker.h"

#include <cstdio>
#include <cstring>
#include <memory>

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
    s.chat_started = s.acted_frame = s.failed = s.sent = 0;
    // the run's picture is where its options lead: the conversation the last
    // session left open is not opened again over them (its draft waits for
    // it), nor reopened under a word that already acted in another
    app->chat.restore_hold = s.active;
    s.started_at = n_gui_get_time();
    s.pick_state = s.pick_made = s.pick_moved = s.pick_frame = s.pick_cell = 0;
    s.pick_at = {};
    std::memset(s.pick_codes, 0, sizeof s.pick_codes);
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
    s.acted_frame = app->frame_count;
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

// No file of ours on its way, and none of the newest own messages of the
// open conversation still being sent.
bool sends_settled(const quorvane_app *app) {
    if (app->media.transfer_active) return false;
    if (!app->conv_open) return true;
    const uint64_t n = quorvane_worker_msg_count(app->worker, app->conv_id);
    bool settled = true;
    for (uint64_t i = n; settled && i-- > 0 && n - i <= 8;) {
        auto m = std::make_unique<quorvane_ms_msgrec>();
        settled = quorvane_worker_msg_at(app->worker, app->conv_id, i, m.get()) != 0 || m->send_status != 1;
        quorvane_cleanse(m.get(), sizeof *m);
    }
    return settled;
}

}  // namespace

void app_script_step(quorvane_app *app) {
    if (!app || !app->worker || !app->script.active) return;
    app_script &s = app->script;
    const bool in_chat = app->screen == QV_SCR_CHAT && app->conv_open;
    // set again each frame: whatever the chat says meanwhile, the picture shows this
    if (s.status[0] && app->screen == QV_SCR_CHAT && (std::strcmp(app->status, s.status) || app->status_kind != QV_ST_WARNING))
        set_status_held(app, QV_ST_WARNING, s.status);
    const quorvane_screen_row &word_row = screen_row(screen_by_word(s.goto_word));
    // a word of the open chat acts once the run's own attachment (the
    // viewer's picture) has gone, and is taken when it acted: one that
    // needs a message to act on waits for it
    if (in_chat && (word_row.flags & QV_SF_IN_CHAT) && s.attach_done && !app->media.transfer_active &&
        word_row.go(app, s.goto_word) == 1) {
        s.goto_word[0] = '\0';
        s.goto_acted = 1;
        s.acted_frame = app->frame_count;
        if (app->chat.picker_open) ui_emoji_picker_freeze_recents(&app->chat.picker);
    }
    chat_pick_step(app);  // "--pick": the picker's own check
    if (s.chat[0] && app->screen == QV_SCR_ROSTER && !app->conv_open && !app->roster.dm_pending) {
        if (ui_textfield_set_utf8(&app->roster.roster_field, s.chat)) ui_roster_start_chat(app);
        s.chat_started = 1;
        s.chat[0] = '\0';
    }
    if (app->conv_open) s.chat_started = 0;
    if (s.sticker[0] && in_chat) {
        (void)quorvane_worker_send_sticker(app->worker, app->conv_id, s.sticker, quorvane_worker_sticker_version(app->worker));
        s.sticker[0] = '\0';
        s.sent = 1;
    }
    if (!s.say_done && in_chat) {
        s.say_done = 1;
        ui_composer_set_text(&app->chat.composer, s.say);
        quorvane_cleanse(s.say, sizeof s.say);
        ui_chat_send(app);
        s.sent = 1;
    }
    if (!s.attach_done && in_chat) {
        s.attach_done = 1;
        attach_send_cb(app, s.attach);
        s.sent = 1;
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

/* ---- the picture, or the end ---- */

namespace {

// A conversation goal reached before the 800 frames: the verification
// showing a safety number, the group information showing a member, or the
// chat showing its conversation (with a message when one was to be said).
bool conv_goal_early(const quorvane_app *app) {
    const app_script &s = app->script;
    quorvane_worker *w = app->worker;
    if (!w || !app->conv_open) return false;
    if (s.verify || app->screen == QV_SCR_VERIFY) {
        char number[80];
        return app->screen == QV_SCR_VERIFY && quorvane_worker_safety_number(w, app->conv_id, number, sizeof number) == 0;
    }
    if (s.groupinfo || app->screen == QV_SCR_GROUPINFO)
        return app->screen == QV_SCR_GROUPINFO && quorvane_worker_conv_member_count(w, app->conv_id) >= 1;
    return app->screen == QV_SCR_CHAT && (!s.say_given || quorvane_worker_msg_count(w, app->conv_id) >= 1);
}

}  // namespace

namespace {

// Why the run cannot reach its picture: what is left of the options and
// what they wait for, or nothing while they may still act.
bool script_stuck(const quorvane_app *app, char *why, size_t cap) {
    const app_script &s = app->script;
    const char *left = s.goto_word[0] ? "--goto" : s.chat[0] ? "--chat" : s.sticker[0] ? "--sticker" : !s.say_done ? "--say"
                     : !s.attach_done ? "--attach" : s.verify ? "--verify" : s.makegroup[0] ? "--makegroup"
                     : s.groupinfo ? "--groupinfo" : s.inst >= 0 ? "--inst" : s.invite ? "--invite"
                     : s.pick > 0 && s.pick_state < 5 ? "--pick" : nullptr;
    // what was sent has left: the picture ends the run, and a message
    // still on its way would go only at the next start
    if (!left && s.sent && !sends_settled(app)) left = "the messages sent";
    if (!left && s.invite_wanted && app->roster.invite_state == 1) left = "the link --invite asked for";
    if (!left && s.chat_started) left = "--chat";  // its conversation has not opened yet
    if (!left) return false;
    const char *status = app->status[0] ? app->status : "nothing said";
    if (!s.autoconnect) {
        std::snprintf(why, cap, "%s acts only once signed in, and --autoconnect was not given", left);
    } else if (s.chat_started && !app->roster.dm_pending && !app->conv_open) {
        std::snprintf(why, cap, "--chat opened no conversation (%s)%s%s%s", status, std::strcmp(left, "--chat") ? ", so " : "",
                      std::strcmp(left, "--chat") ? left : "", std::strcmp(left, "--chat") ? " never acted" : "");
    } else if (!app->worker && app->screen == QV_SCR_LOGIN && app->status_kind == QV_ST_ERROR) {
        std::snprintf(why, cap, "not signed in (%s), so %s never acted", status, left);
    } else if (n_gui_get_time() - s.started_at > QV_SCRIPT_LIMIT) {
        std::snprintf(why, cap, "%s did not act within %.0f s (%s)", left, QV_SCRIPT_LIMIT, status);
    } else {
        why[0] = '\0';
    }
    return true;
}

}  // namespace

int app_script_check(quorvane_app *app) {
    if (!app || !app->script.active) return 0;
    char why[QV_STATUS_MAX + 200];
    if (script_stuck(app, why, sizeof why)) {
        if (!why[0]) return 0;  // still waiting
        std::fprintf(stderr, "quorvane: scripted run ended: %s\n", why);
        std::fflush(stderr);
        app->script.failed = 1;
        return -1;
    }
    return app_script_goal(app);
}

int app_script_goal(const quorvane_app *app) {
    if (!app || !app->script.active) return 0;
    const app_script &s = app->script;
    const int f = app->frame_count;
    int goal = 0;
    if (s.has_conv_goal && s.autoconnect) {
        goal = f >= 800 || conv_goal_early(app);
    } else if (s.autoconnect) {
        const int32_t wait = screen_row(app->screen).shot_wait;
        if (wait == QV_SHOT_AT_ONCE)
            goal = 1;
        else if (wait == QV_SHOT_ON_ERROR)
            goal = app->status_kind == QV_ST_ERROR;
        else
            goal = wait > 0 ? f >= wait : s.goto_acted ? f - s.acted_frame >= 120 : f >= 300;
        if (f < 300 && s.inst_wanted >= 0 && (s.inst >= 0 || app->roster.cur_instance != s.inst_wanted || f <= 149)) goal = 0;
        if (f < 300 && s.invite_wanted && app->roster.invite_state != 2) goal = 0;
    } else {
        goal = f >= 2;
    }
    if (s.shot_frames > 0 && f < s.shot_frames) goal = 0;
    return goal;
}
