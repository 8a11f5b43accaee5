// Conversation and group actions finished by the event pump, through the
// real worker against the project's own server on loopback: two application
// records sign in as two people, start a direct chat, build and rename a
// group, and watch unread counts, read marks and a restored session; then
// instance answers, channel listings, member syncs, the backup at a halt,
// the scripted run's conversation options, attachments, thumbnails, the
// markdown self-test and link previews (end to end in a network of their own).
#include "app_alone_support.h"
#include "app_support.h"
#include "person_support.h"
#include "engine_support.h"
#include "gui_bench.h"
#include "linkfetch_support.h"
#include "registered_support.h"

#include "client_community.h"
#include "quorvane_bundle.h"
#include "quorvane_crypto.h"
#include "quorvane_msg.h"
#include "app_media.h"
#include "ui_chat.h"
#include "ui_chat_links.h"
#include "ui_md.h"
#include "screen_backup.h"
#include "screen_roster.h"
#include "worker.h"
#include "worker_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <tuple>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using qvapp::make_headless;

bool holds(quorvane_worker *w, const uint8_t id[16]) {
    uint8_t at[16];
    for (size_t i = 0, n = quorvane_worker_conv_count(w); i < n; i++)
        if (quorvane_worker_conv_at(w, i, at) == 0 && !std::memcmp(at, id, 16)) return true;
    return false;
}

using qvapp::Person;

// Dana and erin (and frank) as registering them in that order left them:
// for the cases that start with them signed in.
qvapp::RegisteredOnce &registered(bool with_frank) {
    static qvapp::RegisteredOnce both{{"dana", "erin"}}, three{{"dana", "erin", "frank"}};
    return with_frank ? three : both;
}

struct AppConv : ::testing::Test {
    qvgui::AllegroScope al;
    qvgui::BitmapPtr target;
    static qvtest::ServerProc *srv;
    // A server of each case's own, made before the people and gone after
    // them: every case has the same names, and the sanitizer stages run
    // many cases of a binary in one process. It starts from the copy of the
    // people the case signs in.
    std::unique_ptr<qvtest::ServerProc> server = std::make_unique<qvtest::ServerProc>(qvtest::Knobs{}, true);
    Person dana, erin, frank;

    void SetUp() override {
        ASSERT_TRUE(al.ok);
        srv = server.get();
        target = qvgui::memory_bitmap(860, 620);
        al_set_target_bitmap(target.get());
        make_headless(dana.a(), dana.dir.file("data"));
        make_headless(erin.a(), erin.dir.file("data"));
        make_headless(frank.a(), frank.dir.file("data"));
    }
    static void fill(quorvane_app *r, const std::string &user) { qvapp::fill_login(r, srv->port, user); }
    // Ticks the records (the pump runs on each tick) until PRED holds.
    template <class F> bool until(F pred, int ms = 120000) { return qvapp::tick_all_until({dana.a(), erin.a(), frank.a()}, pred, ms); }
    // Dana and erin (and frank) signed in on the case's server, from copies
    // of what registering them once left, the form as creating the account
    // leaves it.
    void sign_both_in(bool with_frank = false) {
        std::vector<std::pair<quorvane_app *, std::string>> people{{dana.a(), "dana"}, {erin.a(), "erin"}};
        std::vector<std::string> data{dana.dir.file("data"), erin.dir.file("data")};
        if (with_frank) {
            people.emplace_back(frank.a(), "frank");
            data.push_back(frank.dir.file("data"));
        }
        std::string why;
        ASSERT_TRUE(registered(with_frank).start_copies(*server, data, &why)) << why;
        for (const auto &[r, name] : people) {
            fill(r, name);
            login_submit(r);
        }
        const auto in = [](const auto &p) { return p.first->signed_in && p.first->screen == QV_SCR_ROSTER; };
        ASSERT_TRUE(until([&] { return std::all_of(people.begin(), people.end(), in); }))
            << dana.a()->status << " / " << erin.a()->status << " / " << frank.a()->status;
        for (const auto &p : people)
            if (!p.first->login.register_mode) qvapp::set_create_mode(p.first);
    }
    // Both signed in, and dana's direct chat with erin open: its id in CONV.
    void dana_chats_with_erin(uint8_t conv[16]) {
        ASSERT_NO_FATAL_FAILURE(sign_both_in());
        quorvane_app *d = dana.a();
        ASSERT_EQ(quorvane_app_dm_user(d, erin.a()->self_id, "erin"), 0);
        ASSERT_TRUE(until([&] { return d->screen == QV_SCR_CHAT; })) << d->status;
        std::memcpy(conv, d->conv_id, 16);
    }
};
qvtest::ServerProc *AppConv::srv = nullptr;

// A direct chat: started, found again, refused with ourselves, and a user
// the server does not know; then the peer's message shows as unread until
// the chat is open at its bottom.
TEST_F(AppConv, DirectChatUnreadAndReadMarks) {
    sign_both_in();
    quorvane_app *d = dana.a(), *e = erin.a();
    EXPECT_EQ(quorvane_app_dm_user(d, d->self_id, "dana"), -1);  // not with ourselves

    ASSERT_EQ(quorvane_app_dm_user(d, e->self_id, "erin"), 0) << d->status;
    EXPECT_EQ(d->roster.dm_pending, 1);
    EXPECT_EQ(quorvane_app_dm_user(d, e->self_id, "erin"), -1);
    EXPECT_STREQ(d->status, "Already starting a chat — one moment.");
    ASSERT_TRUE(until([&] { return d->screen == QV_SCR_CHAT; })) << d->status;
    EXPECT_EQ(d->roster.dm_pending, 0);
    EXPECT_TRUE(qvtest::all_zero(d->roster.dm_key, sizeof d->roster.dm_key));
    EXPECT_STREQ(d->conv_title, "erin");
    // the chat is created and its peer recorded by commands the worker applies
    uint8_t conv[16];
    ASSERT_TRUE(until([&] { return quorvane_worker_find_dm(d->worker, e->self_id, conv) == 1; }));
    EXPECT_EQ(std::memcmp(conv, d->conv_id, 16), 0);

    // a second start finds the chat at once
    on_escape(d);
    ASSERT_EQ(d->screen, QV_SCR_ROSTER);
    ASSERT_EQ(quorvane_app_dm_user(d, e->self_id, "erin"), 0);
    EXPECT_EQ(d->roster.dm_pending, 0);
    EXPECT_EQ(d->screen, QV_SCR_CHAT);
    EXPECT_EQ(std::memcmp(conv, d->conv_id, 16), 0);

    uint8_t ghost[16];
    std::memset(ghost, 0x5a, sizeof ghost);
    on_escape(d);
    ASSERT_EQ(quorvane_app_dm_user(d, ghost, "ghost"), 0);
    ASSERT_TRUE(until([&] { return !d->roster.dm_pending; }));
    EXPECT_STREQ(d->status, "No such user: ghost");
    EXPECT_EQ(d->status_kind, QV_ST_ERROR);
    EXPECT_EQ(d->screen, QV_SCR_ROSTER);

    // erin's side gets the chat through its periodic sync, and answers
    ASSERT_TRUE(until([&] { return holds(e->worker, conv); }));
    ASSERT_EQ(quorvane_worker_send_text(e->worker, conv, "hello dana"), 0);
    ASSERT_TRUE(until([&] {
        const quorvane_unread *u = quorvane_app_unread_of(d, conv);
        return u && u->count == 1;
    })) << d->roster.unread_count;
    EXPECT_EQ(quorvane_app_unread_of(d, conv)->second, 0);
    // the message's notification is taken from the worker's ring (by a tick
    // that may come after the one that saw the count)
    EXPECT_TRUE(until([&] { return d->notifications >= 1u; }));

    // open and at the bottom: the read mark clears it
    quorvane_app_open_conv(d, conv, "erin");
    ASSERT_TRUE(until([&] { return quorvane_app_unread_of(d, conv) == nullptr; }));
}

// A second start with the same person in the moment after the first one
// created the chat, before the worker has applied that creation (the
// worker still finds no chat with them): it opens the chat being made
// rather than starting a second one.
TEST_F(AppConv, ASecondStartRightAfterTheFirstOpensTheSameChat) {
    sign_both_in();
    quorvane_app *d = dana.a(), *e = erin.a();
    ASSERT_EQ(quorvane_app_dm_user(d, e->self_id, "erin"), 0) << d->status;
    uint8_t made[16] = {}, found[16];
    int found_then = -1, second = -1, pending_after = -1;
    // the second start runs on the very tick the pump opened the first chat
    ASSERT_TRUE(until([&] {
        if (d->screen != QV_SCR_CHAT) return false;
        std::memcpy(made, d->conv_id, 16);
        found_then = quorvane_worker_find_dm(d->worker, e->self_id, found);
        on_escape(d);
        second = quorvane_app_dm_user(d, e->self_id, "erin");
        pending_after = d->roster.dm_pending;
        return true;
    })) << d->status;
    if (found_then == 1) std::printf("note: the worker had applied the creation already; the race was not met\n");
    EXPECT_EQ(second, 0);
    EXPECT_EQ(pending_after, 0) << "a second chat was being started";
    EXPECT_EQ(d->screen, QV_SCR_CHAT);
    EXPECT_EQ(std::memcmp(d->conv_id, made, 16), 0);
    // once the worker has applied everything there is one chat with erin
    ASSERT_TRUE(until([&] { return quorvane_worker_find_dm(d->worker, e->self_id, found) == 1 && !d->roster.dm_pending; }));
    EXPECT_EQ(std::memcmp(found, made, 16), 0);
    EXPECT_EQ(quorvane_worker_conv_count(d->worker), 1u);
}

// A start by name that ran out of time is answered late, after the user
// started a chat with someone else: that late answer (a person, or nobody
// by the name asked) sits in the worker when the second start looks, and is
// never taken for it. The second start opens the chat with the person it
// named.
TEST_F(AppConv, ALateAnswerToAnEarlierStartIsNotTakenByTheNext) {
    sign_both_in(true);
    quorvane_app *d = dana.a(), *e = erin.a(), *f = frank.a();
    auto start = [&](const char *name) {
        ASSERT_TRUE(ui_textfield_set_utf8(&d->roster.roster_field, name));
        ui_roster_start_chat(d);
        ASSERT_EQ(d->roster.dm_pending, 1) << d->status;
    };
    auto answer_waiting = [&] {
        pthread_mutex_lock(&d->worker->mu);
        const bool ready = d->worker->pub_prekeys.ready != 0;
        pthread_mutex_unlock(&d->worker->mu);
        return ready;
    };
    for (const char *late : {"erin", "ghost"}) {
        SCOPED_TRACE(late);
        if (d->screen != QV_SCR_ROSTER) on_escape(d);
        ASSERT_EQ(d->screen, QV_SCR_ROSTER);
        start(late);
        d->roster.dm_since -= 2 * QV_DM_START_WAIT;  // its time ran out before any answer could come
        ASSERT_TRUE(until([&] { return !d->roster.dm_pending; }));
        EXPECT_STREQ(d->status, "No answer from the server — try again.");
        ASSERT_TRUE(until(answer_waiting));  // the late answer, untaken

        start("frank");
        ASSERT_TRUE(until([&] { return !d->roster.dm_pending; }));
        EXPECT_EQ(d->screen, QV_SCR_CHAT) << d->status;
        EXPECT_STREQ(d->conv_title, "frank");
        // the chat the worker made, and whom with
        uint8_t with_frank[16], with_erin[16];
        ASSERT_TRUE(until([&] {
            return quorvane_worker_find_dm(d->worker, f->self_id, with_frank) == 1 ||
                   quorvane_worker_find_dm(d->worker, e->self_id, with_erin) == 1;
        }));
        EXPECT_NE(quorvane_worker_find_dm(d->worker, e->self_id, with_erin), 1) << "a chat was made with erin";
        ASSERT_EQ(quorvane_worker_find_dm(d->worker, f->self_id, with_frank), 1);
        EXPECT_EQ(std::memcmp(with_frank, d->conv_id, 16), 0);
    }
    EXPECT_EQ(quorvane_worker_conv_count(d->worker), 1u);
}

// A new group: each refusal of the add field, a found member, an unknown
// one, creating and renaming at the length limit; a group shows its unread
// messages as a dot; a new channel.
TEST_F(AppConv, GroupAddCreateRenameAndUnreadDot) {
    sign_both_in();
    quorvane_app *d = dana.a(), *e = erin.a();
    quorvane_app_open_newgroup(d);
    ASSERT_EQ(d->screen, QV_SCR_NEWGROUP);
    struct Add {
        const char *name;
        const char *status;
        int kind;
    };
    const Add refusals[] = {
        {"", "Enter a username to add.", QV_ST_ERROR},
        {"dana", "You are already in the group.", QV_ST_ERROR},
        {"DANA", "You are already in the group.", QV_ST_ERROR},
        // refused before any look-up: never cut to a shorter, other name
        {"erin!", QV_NAME_BAD, QV_ST_ERROR},
        {"er", QV_NAME_BAD, QV_ST_ERROR},
        {"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", QV_NAME_BAD, QV_ST_ERROR},  // 33 bytes
    };
    for (const Add &v : refusals) {
        SCOPED_TRACE(v.name);
        std::snprintf(d->newgroup.ng_add, sizeof d->newgroup.ng_add, "%s", v.name);
        quorvane_app_newgroup_add(d);
        EXPECT_STREQ(d->status, v.status);
        EXPECT_EQ(d->status_kind, v.kind);
        EXPECT_STREQ(d->newgroup.ng_add, v.name);  // the typed name stays
        EXPECT_EQ(d->newgroup.ng_lookup, 0);
        EXPECT_STREQ(d->newgroup.ng_pending, "");
    }
    std::snprintf(d->newgroup.ng_add, sizeof d->newgroup.ng_add, "erin");
    quorvane_app_newgroup_add(d);
    EXPECT_STREQ(d->status, "Looking that user up…");
    EXPECT_STREQ(d->newgroup.ng_add, "");
    std::snprintf(d->newgroup.ng_add, sizeof d->newgroup.ng_add, "nobody");
    quorvane_app_newgroup_add(d);
    EXPECT_STREQ(d->status, "Still looking someone up — one moment.");
    ASSERT_TRUE(until([&] { return !d->newgroup.ng_lookup; }));
    ASSERT_EQ(d->newgroup.ng_count, 1) << d->status;
    EXPECT_STREQ(d->newgroup.ng_names[0], "erin");
    EXPECT_EQ(std::memcmp(d->newgroup.ng_members[0].user_id, e->self_id, 16), 0);

    std::snprintf(d->newgroup.ng_add, sizeof d->newgroup.ng_add, "erin");
    quorvane_app_newgroup_add(d);
    EXPECT_STREQ(d->status, "That member is already added.");
    std::snprintf(d->newgroup.ng_add, sizeof d->newgroup.ng_add, "nobody");
    quorvane_app_newgroup_add(d);
    ASSERT_TRUE(until([&] { return !d->newgroup.ng_lookup; }));
    EXPECT_STREQ(d->status, "No such user: nobody");
    EXPECT_EQ(d->newgroup.ng_count, 1);

    std::snprintf(d->newgroup.ng_name, sizeof d->newgroup.ng_name, "Team");
    quorvane_app_newgroup_create(d);
    ASSERT_EQ(d->screen, QV_SCR_CHAT) << d->status;
    EXPECT_STREQ(d->conv_title, "Team");
    uint8_t group[16];
    std::memcpy(group, d->conv_id, 16);
    ASSERT_TRUE(until([&] { return quorvane_worker_conv_kind(d->worker, group) == 1; }));

    // renaming: 64 bytes is one too many, 63 fit
    quorvane_app_open_groupinfo(d);
    ASSERT_EQ(d->screen, QV_SCR_GROUPINFO);
    const std::string long_name(64, 'n');
    std::snprintf(d->groupinfo.gi_rename, sizeof d->groupinfo.gi_rename, "%s", long_name.c_str());
    quorvane_app_groupinfo_rename(d);
    EXPECT_STREQ(d->status, "That name is too long.");
    EXPECT_EQ(std::string(d->groupinfo.gi_rename), long_name);
    std::snprintf(d->groupinfo.gi_rename, sizeof d->groupinfo.gi_rename, "%s", long_name.substr(0, 63).c_str());
    quorvane_app_groupinfo_rename(d);
    EXPECT_STREQ(d->status, "Renamed — it updates on the next sync.");
    EXPECT_STREQ(d->groupinfo.gi_rename, "");
    char name[80] = {};
    EXPECT_TRUE(until([&] {
        return quorvane_worker_conv_group_name(d->worker, group, name, sizeof name) == 1 && name == long_name.substr(0, 63);
    })) << name;

    // erin writes in the group: the list shows a dot, not a number
    on_escape(d);  // group information back to the chat
    on_escape(d);  // and to the list
    ASSERT_EQ(d->screen, QV_SCR_ROSTER);
    ASSERT_TRUE(until([&] { return holds(e->worker, group); }));
    ASSERT_EQ(quorvane_worker_send_text(e->worker, group, "hi all"), 0);
    ASSERT_TRUE(until([&] { return quorvane_app_unread_of(d, group) != nullptr; }));
    EXPECT_EQ(quorvane_app_unread_of(d, group)->second, 1);
    EXPECT_EQ(quorvane_app_unread_of(d, group)->count, 0u);

    // a channel: opened under its name, stored with it
    quorvane_app_open_newchannel(d);
    ASSERT_EQ(d->screen, QV_SCR_NEWCHANNEL);
    std::snprintf(d->newchannel.nc_name, sizeof d->newchannel.nc_name, "News");
    quorvane_app_newchannel_create(d);
    ASSERT_EQ(d->screen, QV_SCR_CHAT) << d->status;
    EXPECT_STREQ(d->conv_title, "News");
    uint8_t channel[16];
    std::memcpy(channel, d->conv_id, 16);
    ASSERT_TRUE(until([&] { return holds(d->worker, channel); }));
    char cname[80] = {};
    EXPECT_TRUE(until([&] { return quorvane_worker_conv_group_name(d->worker, channel, cname, sizeof cname) == 1; }));
    EXPECT_STREQ(cname, "News");
}

// The 63rd member is taken and a 64th refused before any look-up.
TEST_F(AppConv, NewGroupHoldsSixtyThreeMembers) {
    sign_both_in();
    quorvane_app *d = dana.a();
    quorvane_app_open_newgroup(d);
    d->newgroup.ng_count = QV_GROUP_MEMBERS_MAX - 1;
    for (int i = 0; i < d->newgroup.ng_count; i++) std::snprintf(d->newgroup.ng_names[i], sizeof d->newgroup.ng_names[i], "m%d", i);
    std::snprintf(d->newgroup.ng_add, sizeof d->newgroup.ng_add, "erin");
    quorvane_app_newgroup_add(d);
    ASSERT_TRUE(until([&] { return !d->newgroup.ng_lookup; }));
    EXPECT_EQ(d->newgroup.ng_count, QV_GROUP_MEMBERS_MAX) << d->status;
    std::snprintf(d->newgroup.ng_add, sizeof d->newgroup.ng_add, "frank");
    quorvane_app_newgroup_add(d);
    EXPECT_STREQ(d->status, "This group is already full.");
    EXPECT_EQ(d->newgroup.ng_lookup, 0);
}

// The saved conversation and draft come back after the worker restarts,
// and a conversation that disappears takes the chat screen with it.
TEST_F(AppConv, SessionRestoreAndConversationGone) {
    quorvane_app *d = dana.a();
    uint8_t conv[16];
    ASSERT_NO_FATAL_FAILURE(dana_chats_with_erin(conv));
    ASSERT_TRUE(until([&] { return holds(d->worker, conv); }));  // stored, not only queued
    ASSERT_EQ(ui_composer_set_text(&d->chat.composer, "half a thought"), 1);
    save_session(d);

    // the program ends and starts again (no sign-out: that forgets the session)
    app_drop_worker(d);
    d->screen = QV_SCR_LOGIN;
    d->conv_open = 0;
    ui_composer_clear(&d->chat.composer);
    login_toggle_mode(d);  // sign in, not create
    fill(d, "dana");
    login_submit(d);
    ASSERT_TRUE(until([&] { return d->chat.restore_state == 2 && d->signed_in; })) << d->status;
    EXPECT_EQ(d->screen, QV_SCR_CHAT);
    EXPECT_EQ(std::memcmp(d->conv_id, conv, 16), 0);
    EXPECT_STREQ(ui_composer_text(&d->chat.composer), "half a thought");

    ASSERT_EQ(quorvane_worker_forget_conv(d->worker, conv), 0);
    ASSERT_TRUE(until([&] { return d->screen == QV_SCR_ROSTER; }));
    EXPECT_EQ(d->conv_open, 0);
}

// The last session's draft while its restore waits (here held back, as a
// slow list or another screen holds it): a close then kept the session
// without it, and a restore that gave up wiped it. It is kept, and comes
// back into its conversation's composer. The words of a message being
// edited are no draft: they never come back as a new message to send.
TEST_F(AppConv, ADraftWaitingToBeRestoredIsNeverLostAndAnEditIsNoDraft) {
    quorvane_app *d = dana.a();
    uint8_t conv[16];
    ASSERT_NO_FATAL_FAILURE(dana_chats_with_erin(conv));
    ASSERT_TRUE(until([&] { return holds(d->worker, conv); }));
    ASSERT_EQ(ui_composer_set_text(&d->chat.composer, "half a thought"), 1);
    save_session(d);
    // the program ends and starts again, its restore held back or not
    auto restart = [&](bool hold) {
        app_drop_worker(d);
        d->screen = QV_SCR_LOGIN;
        d->conv_open = 0;
        ui_composer_clear(&d->chat.composer);
        std::memset(d->chat.drafts, 0, sizeof d->chat.drafts);
        d->chat.restore_hold = hold;
        if (d->login.register_mode) login_toggle_mode(d);  // sign in, not create
        fill(d, "dana");
        login_submit(d);
        ASSERT_TRUE(until([&] { return d->signed_in && d->chat.restore_state == (hold ? 1 : 2); })) << d->status;
    };
    auto composer_back = [&] {
        if (!d->conv_open || std::memcmp(d->conv_id, conv, 16)) quorvane_app_open_conv(d, conv, "erin");
        (void)until([&] { return !ui_composer_empty(&d->chat.composer); });
        return std::string(ui_composer_text(&d->chat.composer));
    };
    ASSERT_NO_FATAL_FAILURE(restart(true));
    save_session(d);  // closed while the restore waits
    ASSERT_NO_FATAL_FAILURE(restart(false));
    EXPECT_EQ(composer_back(), "half a thought") << "closed while its restore waited";
    save_session(d);
    ASSERT_NO_FATAL_FAILURE(restart(true));
    ASSERT_TRUE(until([&] { return d->chat.restore_state == 2; }, 60000)) << "the restore gives up";
    d->chat.restore_hold = 0;
    EXPECT_EQ(composer_back(), "half a thought") << "after the restore gave up";

    // an edit of a sent message, then the program ends
    ui_composer_clear(&d->chat.composer);
    ASSERT_EQ(quorvane_worker_send_text(d->worker, conv, "sent once"), 0);
    quorvane_ms_msgrec sent{};
    ASSERT_TRUE(until([&] { return quorvane_worker_msg_at(d->worker, conv, 0, &sent) == 0; }));
    msg_act_edit(d, &sent);
    ASSERT_EQ(d->chat.chat_edit_mode, 1);
    ASSERT_STREQ(ui_composer_text(&d->chat.composer), "sent once");
    save_session(d);
    d->chat.chat_edit_mode = 0;
    ASSERT_NO_FATAL_FAILURE(restart(false));
    EXPECT_EQ(d->screen, QV_SCR_CHAT);
    EXPECT_STREQ(ui_composer_text(&d->chat.composer), "") << "an edit's words came back as a new message";
}

using qvapp::AppAlone;

// Escape on every screen, without a worker: where it leads, and that only
// the login form and the spare screen end the program.
TEST_F(AppAlone, EscapeOnEveryScreen) {
    struct Row {
        int from;
        int conv_open;
        int to;
        int running;
    };
    const Row rows[] = {
        {QV_SCR_LOGIN, 0, QV_SCR_LOGIN, 0},       {QV_SCR_CONNECTING, 0, QV_SCR_LOGIN, 1},
        {QV_SCR_APPROVAL, 0, QV_SCR_LOGIN, 1},    {QV_SCR_ROSTER, 0, QV_SCR_LOGIN, 1},
        {QV_SCR_CHAT, 1, QV_SCR_ROSTER, 1},       {QV_SCR_VERIFY, 1, QV_SCR_CHAT, 1},
        {QV_SCR_VERIFY, 0, QV_SCR_ROSTER, 1},     {QV_SCR_SETTINGS, 0, QV_SCR_ROSTER, 1},
        {QV_SCR_GROUPINFO, 1, QV_SCR_CHAT, 1},    {QV_SCR_NEWCHANNEL, 0, QV_SCR_CHANNELS, 1},
        {QV_SCR_ADMIN, 0, QV_SCR_ROSTER, 1},      {QV_SCR_KEYCHANGED, 0, QV_SCR_LOGIN, 1},
        {QV_SCR_GALLERY, 1, QV_SCR_CHAT, 1},      {QV_SCR_PROFILE, 1, QV_SCR_GROUPINFO, 1},
        {QV_SCR_PROFILE, 0, QV_SCR_ROSTER, 1},    {QV_SCR_DEVICES, 0, QV_SCR_SETTINGS, 1},
        {QV_SCR_DELACCT, 0, QV_SCR_SETTINGS, 1},  {QV_SCR_CHPASS, 0, QV_SCR_SETTINGS, 1},
        {QV_SCR_KEYSTALE, 0, QV_SCR_LOGIN, 1},    {QV_SCR_BACKUP, 0, QV_SCR_ROSTER, 1},
        {QV_SCR_RECOVER, 0, QV_SCR_LOGIN, 1},     {QV_SCR_EMAIL, 0, QV_SCR_SETTINGS, 1},
        {QV_SCR_UNUSED, 0, QV_SCR_UNUSED, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.from);
        app->running = 1;
        app->screen = r.from;
        app->conv_open = r.conv_open;
        on_escape(app.get());
        EXPECT_EQ(app->screen, r.to);
        EXPECT_EQ(app->running, r.running);
    }
    // what an open overlay or a running change holds back
    app->running = 1;
    app->screen = QV_SCR_ROSTER;
    app->roster.menu_open = 1;
    on_escape(app.get());
    EXPECT_EQ(app->screen, QV_SCR_ROSTER);
    EXPECT_EQ(app->roster.menu_open, 0);
    app->screen = QV_SCR_CHAT;
    app->conv_open = 1;
    app->chat.chat_reply_mode = 1;
    ASSERT_EQ(ui_composer_set_text(&app->chat.composer, "draft"), 1);
    on_escape(app.get());
    EXPECT_EQ(app->screen, QV_SCR_CHAT);
    EXPECT_STREQ(ui_composer_text(&app->chat.composer), "");
    app->screen = QV_SCR_DELACCT;
    app->delacct.delete_running = 1;
    on_escape(app.get());
    EXPECT_EQ(app->screen, QV_SCR_DELACCT);
    // the recovery screen empties the status line and stops nothing
    set_status(app.get(), QV_ST_ERROR, "something");
    app->screen = QV_SCR_RECOVER;
    on_escape(app.get());
    EXPECT_STREQ(app->status, "");
    EXPECT_EQ(app->status_kind, QV_ST_PROGRESS);
}

// A deleted account leaves no directory, no remembered name or password.
TEST_F(AppAlone, DeletedAccountLeavesNothingBehind) {
    const std::string account = dir.file("data/servers/acct");
    std::filesystem::create_directories(account + "/msgstore");
    std::ofstream(account + "/device.keys") << "keys";
    std::snprintf(app->account_dir, sizeof app->account_dir, "%s", account.c_str());
    n_gui_textarea_set_text(app->gui, app->login.area[QV_LF_USER], "dana");
    n_gui_textarea_set_text(app->gui, app->login.area[QV_LF_PASS], "secret words");
    login_gui_pull(app.get());
    app->login.remember_user = app->login.remember_pass = 1;
    app->screen = QV_SCR_DELACCT;
    quorvane_app_account_deleted(app.get());
    EXPECT_FALSE(std::filesystem::exists(account));
    EXPECT_EQ(app->screen, QV_SCR_LOGIN);
    EXPECT_STREQ(app->status, "Your account was deleted from the server and this device.");
    EXPECT_EQ(app->status_kind, QV_ST_SUCCESS);
    EXPECT_EQ(qvapp::area_text(app.get(), QV_LF_USER), "");
    EXPECT_EQ(qvapp::area_text(app.get(), QV_LF_PASS), "");
    EXPECT_TRUE(qvtest::all_zero(app->login.f_pass.text, sizeof app->login.f_pass.text));
    EXPECT_EQ(app->login.remember_user + app->login.remember_pass, 0);
    EXPECT_STREQ(app->account_dir, "");
    // recovery with a missing text does nothing
    EXPECT_NE(quorvane_app_recover(app.get(), nullptr, "pw"), 0);
    EXPECT_NE(quorvane_app_email_reset(app.get(), "123456", nullptr), 0);
    EXPECT_EQ(app->worker, nullptr);
}

}  // namespace

namespace {

// "@name" mentions the signed-in user (any case) or someone else (a
// username's 3 to 32 ASCII bytes); "#name" names a conversation by what
// the list shows for it, read from the worker at most once a second, and
// becomes the in-app link that opens it.
TEST_F(AppConv, ReferencesMentionPeopleAndLinkConversations) {
    ASSERT_NO_FATAL_FAILURE(sign_both_in(true));
    quorvane_app *d = dana.a(), *f = frank.a();
    const std::string n32(32, 'n'), n33(33, 'n');
    struct Case {
        const char *name;
        std::string ref;
        int kind;
    } mentions[] = {
        {"the signed-in name in other case", "DaNa", 3},
        {"someone else", "erin", 2},
        {"three bytes", "ann", 2},
        {"two bytes are no username", "an", 0},
        {"32 bytes", n32, 2},
        {"33 bytes are no username", n33, 0},
        {"a byte above 127", "d\xc3\xa4na", 0},
    };
    for (const Case &c : mentions) {
        SCOPED_TRACE(c.name);
        int kind = -1;
        EXPECT_EQ(quorvane_app_md_ref(d, '@', c.ref.data(), c.ref.size(), &kind), nullptr);
        EXPECT_EQ(kind, c.kind);
    }

    // a reference finds a conversation by the name it shows, which the
    // worker gives it on a later command than the one that makes it
    const auto named = [&](const uint8_t conv[16], const char *name) {
        char shown[65] = "";
        return quorvane_worker_conv_display(d->worker, conv, shown, sizeof shown) == 0 && !strcasecmp(shown, name);
    };
    ASSERT_EQ(quorvane_app_dm_user(d, erin.a()->self_id, "erin"), 0);
    uint8_t erin_conv[16];
    ASSERT_TRUE(until([&] { return quorvane_worker_find_dm(d->worker, erin.a()->self_id, erin_conv) == 1 && named(erin_conv, "erin"); }));
    const std::string erin_link = std::string("quorvane-conv:") + qvtest::hex(erin_conv, 16);
    int kind = -1;
    for (const char *name : {"erin", "ERIN"}) {
        SCOPED_TRACE(name);
        const char *link = quorvane_app_md_ref(d, '#', name, 4, &kind);
        EXPECT_EQ(kind, 1);
        EXPECT_EQ(link ? std::string(link) : "", erin_link);
    }
    EXPECT_EQ(quorvane_app_md_ref(d, '#', "erinx", 5, &kind), nullptr);
    EXPECT_EQ(kind, 0);

    // a chat made now is known at the next refill, a second after the last
    ASSERT_EQ(quorvane_app_dm_user(d, f->self_id, "frank"), 0);
    uint8_t frank_conv[16];
    ASSERT_TRUE(until([&] { return quorvane_worker_find_dm(d->worker, f->self_id, frank_conv) == 1 && named(frank_conv, "frank"); }));
    d->now = d->refs.filled_at = 500.0;
    d->now = 500.9;
    EXPECT_EQ(quorvane_app_md_ref(d, '#', "frank", 5, &kind), nullptr);
    d->now = 501.0;
    const char *frank_ref = quorvane_app_md_ref(d, '#', "frank", 5, &kind);
    ASSERT_EQ(kind, 1);
    const std::string frank_link = frank_ref;
    EXPECT_EQ(frank_link, std::string("quorvane-conv:") + qvtest::hex(frank_conv, 16));

    // drawn in a message it is a link where the name stands, and opening it opens that chat
    on_escape(d);
    ui_md_fonts fonts;
    chat_md_fonts(d, &fonts);
    const char *text = "ask #frank first";
    const float before = static_cast<float>(al_get_text_width(d->font, "ask ")), lh = static_cast<float>(al_get_font_line_height(d->font));
    char got[128];
    ASSERT_EQ(ui_md_link_at_plain(&fonts, text, nullptr, got, sizeof got, 0, 0, 600, before + 3, lh / 2), 1);
    EXPECT_EQ(std::string(got), frank_link);
    EXPECT_EQ(ui_md_link_at_plain(&fonts, text, nullptr, got, sizeof got, 0, 0, 600, 2, lh / 2), 0) << "\"ask\" is no link";
    quorvane_app_open_url(d, got[0] ? got : frank_link.c_str());
    ASSERT_TRUE(until([&] { return d->screen == QV_SCR_CHAT; })) << d->status;
    EXPECT_EQ(std::memcmp(d->conv_id, frank_conv, 16), 0);
    EXPECT_STREQ(d->conv_title, "frank");

    // signing out forgets the names
    app_logout(d);
    EXPECT_EQ(d->refs.count, 0);
    EXPECT_EQ(quorvane_app_md_ref(d, '#', "frank", 5, &kind), nullptr);
}

// Removing members: a purge code outside 0-4 is refused before anything is
// queued (it once meant "delete everything they wrote" and still removed
// them), a removal with code 0 takes exactly that member, and a removal the
// worker cannot queue reports it (the purge behind it is never queued).
TEST_F(AppConv, KickTakesOnlyKnownPurgeCodes) {
    sign_both_in(true);
    quorvane_app *d = dana.a(), *e = erin.a(), *f = frank.a();
    quorvane_app_open_newgroup(d);
    for (const char *who : {"erin", "frank"}) {
        std::snprintf(d->newgroup.ng_add, sizeof d->newgroup.ng_add, "%s", who);
        quorvane_app_newgroup_add(d);
        ASSERT_TRUE(until([&] { return !d->newgroup.ng_lookup; }));
    }
    ASSERT_EQ(d->newgroup.ng_count, 2) << d->status;
    quorvane_app_newgroup_create(d);
    ASSERT_EQ(d->screen, QV_SCR_CHAT);
    EXPECT_STREQ(d->conv_title, "Group");  // no name typed
    uint8_t group[16];
    std::memcpy(group, d->conv_id, 16);
    ASSERT_TRUE(until([&] { return quorvane_worker_conv_member_count(d->worker, group) == 3; }));

    for (int code : {5, 7, -1, 1000}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(quorvane_app_kick(d, group, e->self_id, code), -1);
    }
    ASSERT_EQ(quorvane_app_kick(d, group, f->self_id, 0), 0);
    ASSERT_TRUE(until([&] { return quorvane_worker_conv_member_count(d->worker, group) == 2; }));
    bool erin_stays = false;
    for (size_t i = 0; i < 2; i++) {
        uint8_t user[16];
        if (quorvane_worker_conv_member_at(d->worker, group, i, user, nullptr, nullptr, nullptr) == 0)
            erin_stays |= !std::memcmp(user, e->self_id, 16);
    }
    EXPECT_TRUE(erin_stays);
    // now only erin is left beside us: removing her cannot be queued
    EXPECT_EQ(quorvane_app_kick(d, group, e->self_id, 4), -1);
}

}  // namespace

namespace {

// Every way an account leaves the window (a sign-out, a worker that failed
// under it, a connection given up on its screen, a changed server key
// refused) leaves nothing of its secrets or pending work for the next person
// at the keyboard: each screen's release runs on each of them. A changed
// password replaces the form's.
TEST_F(AppAlone, SignOutWipesWhatTheAccountLeft) {
    const struct {
        const char *way;
        int screen;  // where it leaves from
        void (*leave)(quorvane_app *);
        const char *status;  // what the status line says then, null: not asked
    } ways[] = {
        {"a sign-out", QV_SCR_CHAT, app_logout, "Signed out."},
        // (the worker's status takes the window to the form then)
        {"a worker that failed", QV_SCR_CHAT, app_release_account, nullptr},
        {"a reconnection given up", QV_SCR_CONNECTING, on_escape, ""},
        {"a changed key refused", QV_SCR_KEYCHANGED, on_escape, "Did not accept the new server key."},
    };
    for (const auto &w : ways) {
        SCOPED_TRACE(w.way);
        quorvane_app *a = app.get();
        a->screen = w.screen;
        a->signed_in = 1;
        a->conv_open = a->roster.dm_pending = a->roster.dm_made = a->roster.invite_state = a->roster.unread_count = 1;
        a->newgroup.ng_lookup = a->newgroup.ng_count = a->groupinfo.gi_lookup = a->groupinfo.gi_sync_running = 1;
        a->recover.recovery_run = a->recover.preauth_pending = a->rkshow.rk_showing = a->media.transfer_active = 1;
        a->login.lookup_pending = a->login.reset_pending = 1;
        std::memset(a->roster.dm_key, 0x77, sizeof a->roster.dm_key);
        std::memset(a->roster.dm_conv, 0x78, sizeof a->roster.dm_conv);
        std::memset(&a->chat.resend, 0x79, sizeof a->chat.resend);
        std::memset(a->newgroup.ng_members, 0x7a, sizeof a->newgroup.ng_members);
        std::snprintf(a->chat.restore_text, sizeof a->chat.restore_text, "an unsent draft");
        std::snprintf(a->rkshow.rk_text, sizeof a->rkshow.rk_text, "recovery words");
        std::snprintf(a->recover.recover_field, sizeof a->recover.recover_field, "typed recovery key");
        std::snprintf(a->roster.invite_link, sizeof a->roster.invite_link, "invite-link");
        std::snprintf(a->newgroup.ng_add, sizeof a->newgroup.ng_add, "frank");
        std::snprintf(a->groupinfo.gi_add, sizeof a->groupinfo.gi_add, "gina");
        ASSERT_EQ(ui_composer_set_text(&a->chat.composer, "typed"), 1);
        w.leave(a);
        if (w.status) {
            EXPECT_EQ(a->screen, QV_SCR_LOGIN);
            EXPECT_STREQ(a->status, w.status);
        }
        EXPECT_EQ(a->worker, nullptr);
        EXPECT_EQ(a->signed_in, 0);
        for (const auto &[what, bytes, len] : std::initializer_list<std::tuple<const char *, const void *, size_t>>{
                 {"the chat's key being started", a->roster.dm_key, sizeof a->roster.dm_key},
                 {"the chat being started", a->roster.dm_conv, sizeof a->roster.dm_conv},
                 {"the file sent again", &a->chat.resend, sizeof a->chat.resend},
                 {"the last session's draft", a->chat.restore_text, sizeof a->chat.restore_text},
                 {"the recovery key shown", a->rkshow.rk_text, sizeof a->rkshow.rk_text},
                 {"the recovery key typed", a->recover.recover_field, sizeof a->recover.recover_field},
                 {"the invite link", a->roster.invite_link, sizeof a->roster.invite_link},
                 {"the new group's members", a->newgroup.ng_members, sizeof a->newgroup.ng_members},
                 {"the new group's typed member", a->newgroup.ng_add, sizeof a->newgroup.ng_add},
                 {"the group's typed member", a->groupinfo.gi_add, sizeof a->groupinfo.gi_add},
                 {"the conversations' names", &a->refs, sizeof a->refs},
             })
            EXPECT_TRUE(qvtest::all_zero(static_cast<const uint8_t *>(bytes), len)) << what;
        EXPECT_STREQ(ui_composer_text(&a->chat.composer), "");
        EXPECT_EQ(a->conv_open + a->roster.dm_pending + a->roster.dm_made + a->roster.invite_state + a->roster.unread_count, 0);
        EXPECT_EQ(a->newgroup.ng_lookup + a->newgroup.ng_count + a->groupinfo.gi_lookup + a->groupinfo.gi_sync_running, 0);
        EXPECT_EQ(a->recover.recovery_run + a->recover.preauth_pending + a->rkshow.rk_showing + a->media.transfer_active, 0);
        EXPECT_EQ(a->login.lookup_pending + a->login.reset_pending, 0);
    }

    quorvane_app_password_changed(app.get(), "a new passphrase");
    EXPECT_EQ(qvapp::area_text(app.get(), QV_LF_PASS), "a new passphrase");
    quorvane_app_password_changed(app.get(), "");  // an empty answer keeps it
    EXPECT_EQ(qvapp::area_text(app.get(), QV_LF_PASS), "a new passphrase");
}

}  // namespace

// The instance bar's header names its own unread record after the
// program's: only the invite link's reader is taken from it.
[[nodiscard]] int quorvane_invite_uri_parse(const char *text, uint8_t token[16]);

namespace {

// The newest message of TYPE in CONV as WHO's store holds it.
bool newest_of_type(quorvane_worker *w, const uint8_t conv[16], uint8_t type, quorvane_ms_msgrec *out) {
    for (size_t n = quorvane_worker_msg_count(w, conv); n-- > 0;)
        if (quorvane_worker_msg_at(w, conv, n, out) == 0 && out->type == type) return true;
    return false;
}

// Instance answers reach the operation that waits for them: an invite made
// becomes a link to this server, an unknown code and a bad management
// request say why, a join with the link's code lands on the list, a leave
// is confirmed. Without the pump's step no status or link ever appears.
TEST_F(AppConv, InstanceResultsInviteJoinLeaveAndManagement) {
    sign_both_in();
    quorvane_app *d = dana.a(), *e = erin.a();
    uint8_t inst[16], ch[16], key[32];
    ASSERT_EQ(quorvane_random(inst, 16), 0);
    ASSERT_EQ(quorvane_random(ch, 16), 0);
    ASSERT_EQ(quorvane_random(key, 32), 0);
    ASSERT_EQ(quorvane_worker_create_channel(d->worker, ch, key, 3, nullptr, 0, inst), 0);
    ASSERT_TRUE(until([&] { return holds(d->worker, ch); }));

    // what the management screen does: a change, then an invite
    ASSERT_EQ(quorvane_worker_channel_group_set(d->worker, ch, 255, 0, 1), 0);
    d->roster.manage_pending = 1;
    ASSERT_TRUE(until([&] { return !d->roster.manage_pending; }));
    EXPECT_STREQ(d->status, "Done.");
    EXPECT_EQ(d->roster.manage_reload, 1);
    ASSERT_EQ(quorvane_worker_invite_create(d->worker, inst, 0, 0), 0);
    d->roster.invite_state = 1;
    ASSERT_TRUE(until([&] { return d->roster.invite_state != 1; }));
    ASSERT_EQ(d->roster.invite_state, 2) << d->status;
    const std::string link = d->roster.invite_link;
    EXPECT_EQ(link.rfind("quorvane://127.0.0.1:" + srv->port + "/join/", 0), 0u) << link;
    uint8_t token[16];
    ASSERT_EQ(quorvane_invite_uri_parse(link.c_str(), token), 0);

    // erin: a code nobody made, management of an instance not hers, then the link
    uint8_t bogus[16];
    std::memset(bogus, 0x42, sizeof bogus);
    e->screen = QV_SCR_JOININST;
    ASSERT_EQ(quorvane_worker_instance_join(e->worker, bogus), 0);
    e->roster.join_pending = 1;
    ASSERT_TRUE(until([&] { return !e->roster.join_pending; }));
    EXPECT_STREQ(e->status, "Unknown invite.");
    EXPECT_EQ(e->status_kind, QV_ST_ERROR);
    EXPECT_EQ(e->screen, QV_SCR_JOININST);
    ASSERT_EQ(quorvane_worker_channel_group_set(e->worker, ch, 255, 0, 0), 0);
    e->roster.manage_pending = 1;
    ASSERT_TRUE(until([&] { return !e->roster.manage_pending; }));
    EXPECT_STREQ(e->status, "Not allowed.");
    ASSERT_EQ(quorvane_worker_instance_join(e->worker, token), 0);
    e->roster.join_pending = 1;
    ASSERT_TRUE(until([&] { return !e->roster.join_pending; }));
    EXPECT_STREQ(e->status, "Joined — it appears in the bar.");
    EXPECT_EQ(e->status_kind, QV_ST_SUCCESS);
    EXPECT_EQ(e->screen, QV_SCR_ROSTER);
    ASSERT_TRUE(until([&] { return quorvane_worker_instance_count(e->worker) == 1; }));

    ASSERT_EQ(quorvane_worker_instance_leave(e->worker, inst), 0);
    e->roster.leave_pending = 1;
    ASSERT_TRUE(until([&] { return !e->roster.leave_pending; }));
    EXPECT_STREQ(e->status, "Left the instance.");
}

// The scripted run's instance and invite options do the same without a
// screen: the first instance is selected and its invite link made.
TEST_F(AppConv, ScriptedInstanceAndInvite) {
    sign_both_in();
    quorvane_app *d = dana.a();
    uint8_t inst[16], ch[16], key[32];
    ASSERT_EQ(quorvane_random(inst, 16) | quorvane_random(ch, 16) | quorvane_random(key, 32), 0);
    ASSERT_EQ(quorvane_worker_create_channel(d->worker, ch, key, 3, nullptr, 0, inst), 0);
    ASSERT_TRUE(until([&] { return holds(d->worker, ch); }));
    // signed in again, the instance is in the list the worker asks for first
    app_logout(d);
    if (d->login.register_mode) login_toggle_mode(d);
    fill(d, "dana");
    login_submit(d);
    ASSERT_TRUE(until([&] { return d->screen == QV_SCR_ROSTER && quorvane_worker_instance_count(d->worker) == 1; })) << d->status;
    std::vector<std::string> args{"quorvane", "--screenshot", dana.dir.file("shot.png"), "--autoconnect", "--inst", "0", "--invite"};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    quorvane_options o;
    quorvane_options_parse(static_cast<int>(argv.size()), argv.data(), &o);
    app_take_script(d, &o);
    ASSERT_TRUE(until([&] { return d->roster.invite_state == 2; })) << d->status;
    EXPECT_EQ(d->roster.cur_instance, 0);
    EXPECT_EQ(std::string(d->roster.invite_link).rfind("quorvane://127.0.0.1:", 0), 0u) << d->roster.invite_link;
}

// Opening the channel directory asks the server for it; a listed channel
// is listed under its name, and a rename lists it under the new one.
TEST_F(AppConv, ChannelDirectoryAndListingFollowTheName) {
    sign_both_in();
    quorvane_app *d = dana.a(), *e = erin.a();
    quorvane_app_open_newchannel(d);
    std::snprintf(d->newchannel.nc_name, sizeof d->newchannel.nc_name, "General");
    d->newchannel.nc_listed = 1;
    quorvane_app_newchannel_create(d);
    ASSERT_EQ(d->screen, QV_SCR_CHAT) << d->status;
    uint8_t ch[16];
    std::memcpy(ch, d->conv_id, 16);
    auto listed_as = [&](quorvane_app *r, const char *name) {
        quorvane_app_open_channels(r);
        EXPECT_EQ(r->screen, QV_SCR_CHANNELS);
        return until([&] {
            quorvane_channel_dir_entry dir[8];
            if (quorvane_worker_channel_dir_ready(r->worker) != 1) return false;
            const size_t n = quorvane_worker_channel_dir_copy(r->worker, dir, 8);
            for (size_t i = 0; i < n; i++)
                if (!std::memcmp(dir[i].channel_id, ch, 16) && !std::strcmp(dir[i].name, name)) return true;
            // not there yet: ask again, as a user would
            quorvane_app_open_channels(r);
            return false;
        });
    };
    ASSERT_TRUE(listed_as(e, "General"));
    // the information screen asks for the directory as it opens: the rename
    // sees from it that the channel is listed
    quorvane_app_open_groupinfo(d);
    ASSERT_EQ(d->screen, QV_SCR_GROUPINFO);
    ASSERT_TRUE(until([&] { return quorvane_worker_channel_is_listed(d->worker, ch) == 1; }));
    std::snprintf(d->groupinfo.gi_rename, sizeof d->groupinfo.gi_rename, "Lounge");
    quorvane_app_groupinfo_rename(d);
    EXPECT_STREQ(d->status, "Renamed — it updates on the next sync.");
    EXPECT_TRUE(listed_as(e, "Lounge"));
}

// A member sync needs an account admin and the channel's auto-join roles;
// with both it asks the server for its users, once at a time.
TEST_F(AppConv, MemberSyncChecksBeforeItAsks) {
    sign_both_in();  // dana registered first: the server's first account is its owner
    quorvane_app *d = dana.a(), *e = erin.a();
    ASSERT_EQ(d->self_role, 1);
    ASSERT_EQ(e->self_role, 0);
    quorvane_app_open_newchannel(d);
    quorvane_app_newchannel_create(d);
    ASSERT_EQ(d->screen, QV_SCR_CHAT) << d->status;
    uint8_t ch[16];
    std::memcpy(ch, d->conv_id, 16);
    ASSERT_TRUE(until([&] { return holds(d->worker, ch); }));

    e->conv_open = 1;
    std::memcpy(e->conv_id, ch, 16);
    quorvane_app_groupinfo_sync(e);
    EXPECT_STREQ(e->status, "Syncing members needs an account admin.");

    // what the group information screen asks when it opens on a channel
    ASSERT_EQ(quorvane_worker_auto_roles_get(d->worker, ch), 0);
    ASSERT_TRUE(until([&] { return quorvane_worker_auto_roles_ready(d->worker) == 1; }));
    quorvane_app_groupinfo_sync(d);
    EXPECT_STREQ(d->status, "No auto-join roles set for this channel.");
    EXPECT_EQ(d->groupinfo.gi_sync_running, 0);
    ASSERT_EQ(quorvane_worker_auto_roles_set(d->worker, ch, 1u << 2), 0);
    ASSERT_TRUE(until([&] {
        uint8_t id[16];
        uint32_t mask = 0;
        if (quorvane_worker_auto_roles_ready(d->worker) != 1) (void)quorvane_worker_auto_roles_get(d->worker, ch);
        return quorvane_worker_auto_roles_read(d->worker, id, &mask) == 1 && mask == (1u << 2);
    }));
    quorvane_app_groupinfo_sync(d);
    EXPECT_STREQ(d->status, "Syncing members…");
    EXPECT_EQ(d->groupinfo.gi_sync_running, 1);
    quorvane_app_groupinfo_sync(d);
    EXPECT_STREQ(d->status, "Already syncing — one moment.");
}

// The window going to the background asks for an overdue backup: a fresh
// device's first one otherwise waits ten minutes, as erin's does meanwhile.
// (Rotating the recovery key first would make a backup of its own, which
// no halt can be told apart from.)
TEST_F(AppConv, AHaltOfDrawingMakesTheOverdueBackup) {
    sign_both_in();
    quorvane_app *d = dana.a(), *e = erin.a();
    quorvane_worker_backup db{}, eb{};
    const auto settled = [](quorvane_worker *w, quorvane_worker_backup *b) {
        quorvane_worker_backup_get(w, b);
        return b->key_opens_escrow && b->escrow_present && !b->busy;
    };
    ASSERT_TRUE(until([&] { return settled(d->worker, &db) && settled(e->worker, &eb); }));
    ASSERT_EQ(db.last_backup_ms, 0) << "a backup before any halt";
    ALLEGRO_EVENT ev{};
    ev.type = ALLEGRO_EVENT_DISPLAY_HALT_DRAWING;
    app_dispatch_event(d, &ev);
    EXPECT_EQ(d->halted, 1);
    EXPECT_TRUE(until([&] {
        quorvane_worker_backup_get(d->worker, &db);
        return db.last_backup_ms > 0 && db.last_result == 1;
    })) << "no backup after the halt";
    quorvane_worker_backup_get(e->worker, &eb);
    EXPECT_EQ(eb.last_backup_ms, 0) << "erin's drawing never halted";
}

// A restore that ends between a frame's poll and its drawing: the frame that
// says "Restored" does not also keep saying it is restoring.
TEST_F(AppConv, TheFrameThatSaysRestoredSaysNoLongerRestoring) {
    sign_both_in();
    quorvane_app *d = dana.a();
    quorvane_worker_backup st{};
    ASSERT_TRUE(until([&] {
        quorvane_worker_backup_get(d->worker, &st);
        return st.key_opens_escrow && st.escrow_present && !st.busy;
    }));
    ui_backup_open(d, 0);
    app_kit_use(d);
    ui_backup_draw(d);  // builds its window
    ASSERT_GE(d->backup.win, 0);
    // "Restore from backup", pressed as its click does
    const int32_t id = d->backup.restore;
    auto *b = static_cast<N_GUI_BUTTON_DATA *>(n_gui_get_widget(d->gui, id)->data);
    b->callback(id, b->user_data);
    ASSERT_STREQ(d->status, "Restoring…");
    // the worker ends it with no tick of the program's, so no poll sees it
    // before the next drawing does
    ASSERT_TRUE(qvtest::wait_until([&] {
        quorvane_worker_backup_get(d->worker, &st);
        return st.restore_finished != 0;
    }, qvtest::kWaitMs));
    app_kit_use(d);
    ui_backup_draw(d);
    EXPECT_STREQ(d->status, "") << "still restoring, beside what was restored";
}

// The scripted run's conversation options: erin starts a chat with dana and
// says hello; frank builds the group "Team" of both and opens its
// information screen.
TEST_F(AppConv, ScriptedChatSayAndGroup) {
    sign_both_in(true);
    quorvane_app *d = dana.a(), *e = erin.a(), *f = frank.a();
    auto script = [](quorvane_app *r, const std::string &shot, std::vector<std::string> args) {
        args.insert(args.begin(), {"quorvane", "--screenshot", shot, "--autoconnect"});
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        quorvane_options o;
        quorvane_options_parse(static_cast<int>(argv.size()), argv.data(), &o);
        app_take_script(r, &o);
    };
    script(e, erin.dir.file("e.png"), {"--chat", "dana", "--say", "hello from the script"});
    script(f, frank.dir.file("f.png"), {"--makegroup", "dana,erin", "--groupinfo"});
    uint8_t dm[16];
    ASSERT_TRUE(until([&] { return quorvane_worker_find_dm(d->worker, e->self_id, dm) == 1 && quorvane_worker_msg_count(d->worker, dm) > 0; }))
        << e->status;
    quorvane_ms_msgrec m{};
    ASSERT_TRUE(newest_of_type(d->worker, dm, 1, &m));
    EXPECT_EQ(std::string(m.text, m.text_len), "hello from the script");
    EXPECT_EQ(e->script.say_done, 1);

    ASSERT_TRUE(until([&] { return f->screen == QV_SCR_GROUPINFO; })) << f->status;
    EXPECT_STREQ(f->conv_title, "Team");
    EXPECT_TRUE(until([&] { return quorvane_worker_conv_member_count(f->worker, f->conv_id) == 3; }));
}

// A picked file goes to the open chat with a poster when it is a picture;
// an empty one is refused with the reason.
TEST_F(AppConv, AttachmentSentWithItsPosterOrRefused) {
    sign_both_in();
    quorvane_app *d = dana.a(), *e = erin.a();
    ASSERT_EQ(quorvane_app_dm_user(d, e->self_id, "erin"), 0);
    ASSERT_TRUE(until([&] { return d->screen == QV_SCR_CHAT && quorvane_worker_conv_hidden(d->worker, d->conv_id) == 0; }));
    const std::string empty = dana.dir.file("empty.txt"), pic = dana.dir.file("photo.PNG");
    qvtest::write_file(empty, "");
    ASSERT_EQ(qvtest::run_command("convert -size 1000x500 xc:red png:" + pic), 0);
    attach_send_cb(d, empty.c_str());
    EXPECT_STREQ(d->status, "Empty, unreadable, or over the 64 MiB limit.");
    attach_send_cb(d, dana.dir.file("missing").c_str());
    EXPECT_STREQ(d->status, "Cannot open that file.");
    // A FIFO picked (or any file that is no plain file) is refused at once:
    // opening it held the UI thread until a writer came. A call that waits
    // 120 s is let go by a writer here, and the case fails.
    const std::string fifo = dana.dir.file("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const bool avatar : {false, true}) {
        SCOPED_TRACE(avatar ? "as an avatar" : "as an attachment");
        std::atomic<bool> returned{false}, let_go{false};
        std::thread writer([&] {
            if (qvtest::wait_until([&] { return returned.load(); }, 120000)) return;
            let_go = true;
            if (const int fd = open(fifo.c_str(), O_WRONLY); fd >= 0) close(fd);
        });
        if (avatar)
            set_avatar_cb(d, fifo.c_str());
        else
            attach_send_cb(d, fifo.c_str());
        returned = true;
        writer.join();
        EXPECT_FALSE(let_go) << "the UI thread waited for a writer";
        EXPECT_STREQ(avatar ? d->avatar_result : d->status, avatar ? "Could not read that image" : "Empty, unreadable, or over the 64 MiB limit.");
        EXPECT_FALSE(d->media.transfer_active);
    }
    attach_send_cb(d, pic.c_str());
    EXPECT_STREQ(d->status, "Sending file…");
    ASSERT_TRUE(until([&] { return !d->media.transfer_active; }));
    EXPECT_STREQ(d->status, "Attachment sent.");
    uint8_t dm[16];
    ASSERT_TRUE(until([&] { return quorvane_worker_find_dm(e->worker, d->self_id, dm) == 1; }));
    quorvane_ms_msgrec m{};
    ASSERT_TRUE(until([&] { return newest_of_type(e->worker, dm, 4, &m); }));
    quorvane_file_meta meta{};
    ASSERT_EQ(quorvane_msg_file_decode(reinterpret_cast<const uint8_t *>(m.text), m.text_len, &meta), 0);
    EXPECT_STREQ(meta.name, "photo.PNG");
    EXPECT_STREQ(meta.mime, "image/png");
    EXPECT_EQ(meta.thumb_width, 256u);
    EXPECT_EQ(meta.thumb_height, 128u);
}

}  // namespace

namespace {

// Thumbnails keep the aspect and fit 256 pixels; a picture whose name says
// nothing is told by its first bytes.
TEST_F(AppAlone, ThumbnailsFitTheirBoxAndKnowPicturesByTheirBytes) {
    struct Row {
        const char *name, *make;  // the file, and how ImageMagick makes it
        uint32_t w, h;            // the thumbnail, 0 when refused
    } rows[] = {
        {"wide.png", "-size 1000x500 xc:red", 256, 128},
        {"small.png", "-size 100x50 xc:blue", 100, 50},
        {"tall.jpg", "-size 300x1200 xc:green", 64, 256},
        {"noext", "-size 40x20 xc:yellow gif:", 40, 20},
        {"text.png", "", 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = dir.file(r.name);
        if (r.make[0]) {
            const std::string m = r.make;
            const std::string out = m.back() == ':' ? m + path : m + " " + path;
            ASSERT_EQ(qvtest::run_command("convert " + out), 0);
        } else {
            qvtest::write_file(path, "not a picture at all");
        }
        uint8_t *png = nullptr;
        size_t len = 0;
        uint32_t w = 0, h = 0;
        const int rc = thumb_encode_png(path.c_str(), &png, &len, &w, &h);
        if (!r.w) {
            EXPECT_EQ(rc, -1);
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(w, r.w);
        EXPECT_EQ(h, r.h);
        ASSERT_GT(len, 8u);
        EXPECT_EQ(std::memcmp(png, "\x89PNG", 4), 0);
        std::free(png);
    }
}

// A picked picture is held to the bounds a fetched one is before its
// thumbnail is made: a real 16,000 x 16,000 PNG of 750 KiB took two seconds
// and two gigabytes for its 256 pixels. One past 8,192 pixels a side or 40
// megapixels gets none, named as it may be, and the file goes without; the
// largest within them still gets its thumbnail.
TEST_F(AppAlone, PickedPicturesBeyondTheBoundsGetNoThumbnail) {
    // a solid PNG of any size, a row at a time: ImageMagick's own limits stop short of it
    const std::string script = dir.file("solid.py");
    qvtest::write_file(script,
                       "import struct, sys, zlib\n"
                       "w, h = int(sys.argv[1]), int(sys.argv[2])\n"
                       "def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))\n"
                       "c = zlib.compressobj(9)\n"
                       "row = b'\\0' + b'\\xff\\0\\0' * w\n"
                       "data = b''.join(c.compress(row) for _ in range(h)) + c.flush()\n"
                       "ihdr = struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0)\n"
                       "open(sys.argv[3], 'wb').write(b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', ihdr) + chunk(b'IDAT', data)"
                       " + chunk(b'IEND', b''))\n");
    struct Row {
        const char *name;
        int w, h;
        uint32_t tw, th;  // the thumbnail, 0 when refused
    } rows[] = {
        {"huge.png", 16000, 16000, 0, 0}, {"huge-no-extension", 16000, 16000, 0, 0}, {"wide.png", 8193, 1, 0, 0},
        {"tall.png", 1, 8193, 0, 0},      {"many.png", 6500, 6200, 0, 0},              {"edge.png", 8192, 4, 256, 1},
        {"most.png", 6400, 6250, 256, 250},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = dir.file(r.name);
        ASSERT_EQ(qvtest::run_command(std::string(QV_PYTHON) + " " + script + " " + std::to_string(r.w) + " " + std::to_string(r.h) +
                                      " " + path),
                  0);
        uint8_t *png = nullptr;
        size_t len = 0;
        uint32_t w = 0, h = 0;
        const int rc = thumb_encode_png(path.c_str(), &png, &len, &w, &h);
        std::free(png);
        EXPECT_EQ(rc, r.tw ? 0 : -1);
        EXPECT_EQ(w, r.tw);
        EXPECT_EQ(h, r.th);
    }
}

// A fetched preview picture is measured by its header before any decoding:
// a few hundred bytes claiming 60,000 x 60,000 pixels, or a real picture
// wider than 8,192 or over 40 megapixels, never reach the decoder.
TEST_F(AppAlone, PreviewPicturesBeyondTheirBoundsAreNeverDecoded) {
    // an IHDR that claims W x H, with no picture data behind it
    auto claimed_png = [](uint32_t w, uint32_t h) {
        std::string b("\x89PNG\r\n\x1a\n", 8);
        const unsigned char ihdr[] = {0,    0,    0,   13,  'I', 'H', 'D', 'R', uint8_t(w >> 24), uint8_t(w >> 16),
                                      uint8_t(w >> 8), uint8_t(w), uint8_t(h >> 24), uint8_t(h >> 16),
                                      uint8_t(h >> 8), uint8_t(h), 8,   6,   0,   0,   0,   0,   0,   0,   0};
        b.append(reinterpret_cast<const char *>(ihdr), sizeof ihdr);
        return b;
    };
    auto real_png = [&](const char *name, const char *size) {
        const std::string path = dir.file(name);
        EXPECT_EQ(qvtest::run_command(std::string("convert -size ") + size + " xc:red " + path), 0);
        return qvtest::read_file(path);
    };
    struct Row {
        const char *what;
        std::string bytes;
        bool decoded;
    } rows[] = {
        {"a header claiming 60000x60000", claimed_png(60000, 60000), false},
        {"a header claiming 6500x6200 (40.3 MP)", claimed_png(6500, 6200), false},
        {"a real 8193x1", real_png("wide.png", "8193x1"), false},
        {"a real 1x8193", real_png("tall.png", "1x8193"), false},
        {"a real 8192x2", real_png("edge.png", "8192x2"), true},
        {"a real 300x200", real_png("small.png", "300x200"), true},
        {"a truncated header", claimed_png(10, 10).substr(0, 20), false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        ALLEGRO_BITMAP *b = load_memory_bitmap(reinterpret_cast<const uint8_t *>(r.bytes.data()), r.bytes.size(), ".png");
        EXPECT_EQ(b != nullptr, r.decoded);
        if (b) al_destroy_bitmap(b);
    }
}

// The self-test of the text engine passes with the program's fonts and
// says so on standard error.
TEST_F(AppAlone, MarkdownSelfTestPasses) {
    app->scale = 1;
    ALLEGRO_FONT *builtin = app->font;  // the toolkit keeps drawing with it
    app->font = load_font_file("DejaVuSans.ttf", quorvane_font_px(1));
    ASSERT_NE(app->font, nullptr) << "DejaVu fonts (fonts-dejavu-core) are missing";
    load_md_fonts(app.get());
    testing::internal::CaptureStderr();
    const int failures = ui_chat_selftest_md(app.get());
    const std::string err = testing::internal::GetCapturedStderr();
    al_destroy_font(app->font);
    app->font = builtin;
    EXPECT_EQ(failures, 0) << err;
    EXPECT_NE(err.find("selftest-md: PASS (0 failures)\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("FAIL"), std::string::npos) << err;
}

// The bold, monospace and heading fonts keep their glyphs in pages smaller
// than Allegro's own and take another as one fills: every printable Latin-1
// glyph, over several such pages, draws as the same face with Allegro's own
// pages draws it, pixel for pixel.
TEST_F(AppAlone, WordFontsDrawOverManyGlyphPagesAsWithAllegrosOwnPages) {
    app->scale = 1;
    load_md_fonts(app.get());
    const int px = quorvane_font_px(1);
    std::vector<std::string> lines(1);
    for (int c = 0x21; c <= 0xff; c++) {
        if (c > 0x7e && c < 0xa1) continue;
        if (c < 0x80) lines.back() += char(c);
        else lines.back() += {char(0xc0 | (c >> 6)), char(0x80 | (c & 0x3f))};
        if (lines.back().size() >= 48) lines.emplace_back();
    }
    auto draw = [&](ALLEGRO_FONT *f) {
        qvgui::BitmapPtr b = qvgui::memory_bitmap(900, 300);
        al_set_target_bitmap(b.get());
        al_clear_to_color(al_map_rgb(0, 0, 0));
        for (size_t i = 0; i < lines.size(); i++)
            al_draw_text(f, al_map_rgb(255, 255, 255), 4, 4 + float(i) * 30, 0, lines[i].c_str());
        return b;
    };
    auto same = [](ALLEGRO_BITMAP *a, ALLEGRO_BITMAP *b) {
        long apart = 0, lit = 0;
        for (int y = 0; y < al_get_bitmap_height(a); y++)
            for (int x = 0; x < al_get_bitmap_width(a); x++) {
                unsigned char ra, ga, ba, rb, gb, bb;
                al_unmap_rgb(al_get_pixel(a, x, y), &ra, &ga, &ba);
                al_unmap_rgb(al_get_pixel(b, x, y), &rb, &gb, &bb);
                apart += ra != rb || ga != gb || ba != bb;
                lit += ra != 0;
            }
        return std::make_pair(apart, lit);
    };
    const struct {
        ALLEGRO_FONT *ours;
        const char *file;
        int px;
    } faces[] = {{app->font_bold, "DejaVuSans-Bold.ttf", px},
                 {app->font_mono, "DejaVuSansMono.ttf", px},
                 {app->font_h1, "DejaVuSans-Bold.ttf", static_cast<int>(px * 1.3f)}};
    for (const auto &f : faces) {
        SCOPED_TRACE(f.file);
        ASSERT_NE(f.ours, nullptr);
        ALLEGRO_FONT *own = load_font_file(f.file, f.px);  // the system's settings: Allegro's pages
        ASSERT_NE(own, nullptr);
        qvgui::BitmapPtr a = draw(f.ours), b = draw(own);
        const auto [apart, lit] = same(a.get(), b.get());
        EXPECT_EQ(apart, 0);
        EXPECT_GT(lit, 5000) << "the glyphs were drawn";
        al_destroy_font(own);
    }
    al_set_target_bitmap(target.get());
}

// A preview for a page this machine may not fetch (loopback) ends without
// sending anything, and its thread's job is let go.
TEST_F(AppAlone, APreviewOfAGuardedPageSendsNothing) {
    uint8_t conv[16] = {1};
    quorvane_app_maybe_fetch_preview(app.get(), conv, "no link in here");
    EXPECT_EQ(app->lp_job, nullptr);
    app->link_previews = 0;
    quorvane_app_maybe_fetch_preview(app.get(), conv, "see http://127.0.0.1:9/page");
    EXPECT_EQ(app->lp_job, nullptr) << "previews are off";
    app->link_previews = 1;
    quorvane_app_maybe_fetch_preview(app.get(), conv, "see http://127.0.0.1:9/page");
    app_preview_job *first = app->lp_job;
    ASSERT_NE(first, nullptr);
    quorvane_app_maybe_fetch_preview(app.get(), conv, "and http://127.0.0.1:9/other");
    EXPECT_EQ(app->lp_job, first) << "a second preview started beside the first";
    EXPECT_TRUE(qvapp::tick_until(app.get(), [&] { return app->lp_job == nullptr; }));
}

}  // namespace

namespace {

// A preview end to end: in a network of its own, nginx serves a page with
// a title, a description and a picture at an address that looks public,
// and the project's server runs on loopback. dana sends two texts with
// links from her composer: the one sent with previews switched off brings
// erin no card, the other's preview (sent while a file goes up) reaches
// erin after the file as a link message with a 256-pixel thumbnail. Dana and erin
// sign in on copies of them registered once a stage.
TEST(AppPreview, APageFoundBecomesALinkMessage) {
    if (!qvtest::exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx (Debian package nginx-light) is not installed";
    qvtest::TempDir dir;
    if (std::string why = qvtest::linkfetch_prepare(dir, 10); !why.empty()) GTEST_SKIP() << why;
    qvtest::write_file(dir.file("www/card.html"),
                       "<html><head><title>ignored</title><meta property=\"og:title\" content=\"A card\">"
                       "<meta property=\"og:description\" content=\"What the page says\">"
                       "<meta property=\"og:image\" content=\"/pic.png\"></head></html>");
    ASSERT_EQ(qvtest::run_command("convert -size 1000x500 xc:orange " + dir.file("www/pic.png")), 0);
    std::string conf = qvtest::read_file(dir.file("nginx.conf"));
    const std::string types = "types { text/html html; }";
    ASSERT_NE(conf.find(types), std::string::npos);
    conf.replace(conf.find(types), types.size(), "types { text/html html; image/png png; }");
    qvtest::write_file(dir.file("nginx.conf"), conf);
    {
        // The people are made here, not in the child: a child ends with
        // _exit, and a directory it made for this process alone (no stage
        // folder named) would stay behind. The child finds them made.
        qvtest::ServerProc warm({}, true);
        qvtest::TempDir scratch;
        std::string why;
        ASSERT_TRUE(registered(false).start_copies(warm, {scratch.file("d"), scratch.file("e")}, &why)) << why;
    }
    const std::string report = qvtest::report_from_child([&]() -> std::string {
        if (std::string why = qvtest::linkfetch_enter(dir); !why.empty()) return why;
        auto nginx = qvtest::linkfetch_nginx(dir);
        if (!qvtest::child_listens(nginx->pid, 80)) return "nginx did not listen: " + qvtest::read_file(dir.file("error.log"));
        qvtest::ServerProc server({}, true);
        qvtest::TempDir people;
        if (std::string why; !registered(false).start_copies(server, {people.file("d"), people.file("e")}, &why)) return why;
        qvgui::AllegroScope al;
        if (!al.ok) return "no Allegro";
        qvgui::BitmapPtr target = qvgui::memory_bitmap(860, 620);
        al_set_target_bitmap(target.get());
        auto dana = std::make_unique<quorvane_app>(), erin = std::make_unique<quorvane_app>();
        quorvane_app *d = dana.get(), *e = erin.get();
        make_headless(d, people.file("d"));
        make_headless(e, people.file("e"), 0, load_font_file("DejaVuSans.ttf", quorvane_font_px(quorvane_ui_scale_for(620))));
        load_md_fonts(e);
        std::string out;
        [&] {
            auto until = [&](auto pred) { return qvapp::tick_all_until({d, e}, pred); };
            qvapp::fill_login(d, server.port, "dana");
            qvapp::fill_login(e, server.port, "erin");
            login_submit(d);
            login_submit(e);
            if (!until([&] { return d->signed_in && d->screen == QV_SCR_ROSTER && e->signed_in && e->screen == QV_SCR_ROSTER; }))
                return void(out = "no sign-in");
            if (quorvane_app_dm_user(d, e->self_id, "erin") != 0 ||
                !until([&] { return d->screen == QV_SCR_CHAT && quorvane_worker_conv_hidden(d->worker, d->conv_id) == 0; }))
                return void(out = "no chat");
            // sent from the composer: the first with "Send link previews" off, as
            // its switch leaves the flag, the second with it on
            auto say = [&](const char *text) {
                if (ui_composer_set_text(&d->chat.composer, text) != 1) return false;
                ui_chat_send(d);
                return until([&] { return ui_composer_empty(&d->chat.composer) != 0; });
            };
            d->link_previews = 0;
            if (!say("not this one http://pub.test/page.html")) return void(out = "first text not sent: " + std::string(d->status));
            // the second while a file goes up: its card waits for the one
            // transfer slot and follows the file, not dropped for its turn
            d->link_previews = 1;
            qvtest::write_file(people.file("film.bin"), std::string(32u << 20, 'f'));
            attach_send_cb(d, people.file("film.bin").c_str());
            if (!d->media.transfer_active) return void(out = "the file did not go: " + std::string(d->status));
            if (!say("look at http://pub.test/card.html please")) return void(out = "second text not sent: " + std::string(d->status));
            uint8_t dm[16];
            quorvane_ms_msgrec m{};
            if (!until([&] { return quorvane_worker_find_dm(e->worker, d->self_id, dm) == 1 && newest_of_type(e->worker, dm, 13, &m); }))
                return void(out = "no link message; dana: " + std::string(d->status));
            // a card for the first text would have been sent before the second's
            std::string texts, cards;
            for (size_t n = 0; n < quorvane_worker_msg_count(e->worker, dm); n++) {
                quorvane_ms_msgrec r{};
                if (quorvane_worker_msg_at(e->worker, dm, n, &r) != 0) continue;
                if (r.type == 1) texts += std::string(r.text, r.text_len) + ";";
                quorvane_link_meta l{};
                if (r.type == 13 && quorvane_msg_link_decode(reinterpret_cast<const uint8_t *>(r.text), r.text_len, &l) == 0)
                    cards += std::string(l.url) + ";";
                quorvane_cleanse(&l, sizeof l);
            }
            if (texts != "not this one http://pub.test/page.html;look at http://pub.test/card.html please;" ||
                cards != "http://pub.test/card.html;")
                return void(out = "erin has texts " + texts + " and cards " + cards);
            quorvane_link_meta link{};
            if (quorvane_msg_link_decode(reinterpret_cast<const uint8_t *>(m.text), m.text_len, &link) != 0) return void(out = "undecodable");
            out = std::string(link.url) + "|" + link.title + "|" + link.description + "|" + std::to_string(link.has_image) + "|" +
                  std::to_string(link.image_width) + "x" + std::to_string(link.image_height);
            // erin's chat shows it as a card: its thumbnail fetched and drawn, the card marked by its title
            const app_media_id id = app_media_msg_id(m.author, m.msg_id);
            quorvane_cleanse(&link, sizeof link);
            quorvane_app_open_conv(e, dm, "dana");
            float card_y = 0;  // its mark covers the whole card
            const bool drawn = until([&] {
                al_set_target_bitmap(target.get());
                app_draw_frame(e, 0);
                float x, w, h;
                return quorvane_app_cached_image(e, &id, 0) && !e->media.transfer_active && ui_find_mark("A card", &x, &card_y, &w, &h);
            });
            ALLEGRO_BITMAP *thumb = quorvane_app_cached_image(e, &id, 0);
            out += drawn && thumb ? "|card " + std::to_string(al_get_bitmap_width(thumb)) + "x" + std::to_string(al_get_bitmap_height(thumb))
                                  : "|no card: " + std::string(e->status);
            // the card alone: the texts above it carry the minute they were sent
            const int top = std::max(0, static_cast<int>(card_y));
            qvgui::BitmapPtr card(al_create_sub_bitmap(target.get(), 0, top, 860, std::min(202, 620 - top)));
            if (!card || !al_save_bitmap((qvgui::shots_dir() + "/link-card.png").c_str(), card.get())) out += "|not saved";
        }();
        app_shutdown(d);
        app_shutdown(e);
        nginx->stop();
        return out;
    });
    if (report.rfind("SKIP", 0) == 0) GTEST_SKIP() << report;
    EXPECT_EQ(report, "http://pub.test/card.html|A card|What the page says|1|256x128|card 256x128");
    EXPECT_TRUE(qvgui::matches_golden("link-card.png", 600));
}

}  // namespace
