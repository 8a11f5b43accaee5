// Conversation and group actions finished by the event pump, through the
// real worker against the project's own server on loopback: two application
// records sign in as two people, start a direct chat, build and rename a
// group, and watch unread counts, read marks and a restored session.
#include "app_support.h"
#include "engine_support.h"
#include "gui_bench.h"

#include "screen_roster.h"
#include "worker.h"
#include "worker_internal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

using qvapp::make_headless;

bool holds(quorvane_worker *w, const uint8_t id[16]) {
    uint8_t at[16];
    for (size_t i = 0, n = quorvane_worker_conv_count(w); i < n; i++)
        if (quorvane_worker_conv_at(w, i, at) == 0 && !std::memcmp(at, id, 16)) return true;
    return false;
}

struct Person {
    qvtest::TempDir dir;
    std::unique_ptr<quorvane_app> app = std::make_unique<quorvane_app>();
    quorvane_app *a() { return app.get(); }
    ~Person() { app_shutdown(a()); }
};

struct AppConv : ::testing::Test {
    qvgui::AllegroScope al;
    qvgui::BitmapPtr target;
    static qvtest::ServerProc *srv;
    // A server of each case's own, made before the people and gone after
    // them: every case registers the same names, and the sanitizer stages
    // run many cases of a binary in one process.
    std::unique_ptr<qvtest::ServerProc> server = start_server();
    Person dana, erin, frank;

    static std::unique_ptr<qvtest::ServerProc> start_server() {
        std::unique_ptr<qvtest::ServerProc> s(new qvtest::ServerProc({}, true));
        srv = s->start() ? s.get() : nullptr;
        return s;
    }
    void SetUp() override {
        ASSERT_TRUE(al.ok);
        ASSERT_NE(srv, nullptr);
        target = qvgui::memory_bitmap(860, 620);
        al_set_target_bitmap(target.get());
        make_headless(dana.a(), dana.dir.file("data"));
        make_headless(erin.a(), erin.dir.file("data"));
        make_headless(frank.a(), frank.dir.file("data"));
    }
    static void fill(quorvane_app *r, const std::string &user) {
        n_gui_textarea_set_text(r->gui, r->login.area[QV_LF_SERVER], ("127.0.0.1:" + srv->port).c_str());
        n_gui_textarea_set_text(r->gui, r->login.area[QV_LF_USER], user.c_str());
        n_gui_textarea_set_text(r->gui, r->login.area[QV_LF_PASS], "correct horse battery");
    }
    static void create(quorvane_app *r, const std::string &user) {
        login_toggle_mode(r);
        fill(r, user);
        n_gui_textarea_set_text(r->gui, r->login.area[QV_LF_CONFIRM], "correct horse battery");
        login_submit(r);
    }
    // Ticks the records (the pump runs on each tick) until PRED holds.
    template <class F> bool until(F pred) { return qvapp::tick_all_until({dana.a(), erin.a(), frank.a()}, pred); }
    void sign_both_in() {
        create(dana.a(), "dana");
        create(erin.a(), "erin");
        ASSERT_TRUE(until([&] { return dana.a()->screen == QV_SCR_ROSTER && erin.a()->screen == QV_SCR_ROSTER; }))
            << dana.a()->status << " / " << erin.a()->status;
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
    EXPECT_EQ(d->dm_pending, 1);
    EXPECT_EQ(quorvane_app_dm_user(d, e->self_id, "erin"), -1);
    EXPECT_STREQ(d->status, "Already starting a chat — one moment.");
    ASSERT_TRUE(until([&] { return d->screen == QV_SCR_CHAT; })) << d->status;
    EXPECT_EQ(d->dm_pending, 0);
    EXPECT_TRUE(qvtest::all_zero(d->dm_key, sizeof d->dm_key));
    EXPECT_STREQ(d->conv_title, "erin");
    // the chat is created and its peer recorded by commands the worker applies
    uint8_t conv[16];
    ASSERT_TRUE(until([&] { return quorvane_worker_find_dm(d->worker, e->self_id, conv) == 1; }));
    EXPECT_EQ(std::memcmp(conv, d->conv_id, 16), 0);

    // a second start finds the chat at once
    on_escape(d);
    ASSERT_EQ(d->screen, QV_SCR_ROSTER);
    ASSERT_EQ(quorvane_app_dm_user(d, e->self_id, "erin"), 0);
    EXPECT_EQ(d->dm_pending, 0);
    EXPECT_EQ(d->screen, QV_SCR_CHAT);
    EXPECT_EQ(std::memcmp(conv, d->conv_id, 16), 0);

    uint8_t ghost[16];
    std::memset(ghost, 0x5a, sizeof ghost);
    on_escape(d);
    ASSERT_EQ(quorvane_app_dm_user(d, ghost, "ghost"), 0);
    ASSERT_TRUE(until([&] { return !d->dm_pending; }));
    EXPECT_STREQ(d->status, "No such user: ghost");
    EXPECT_EQ(d->status_kind, QV_ST_ERROR);
    EXPECT_EQ(d->screen, QV_SCR_ROSTER);

    // erin's side gets the chat through its periodic sync, and answers
    ASSERT_TRUE(until([&] { return holds(e->worker, conv); }));
    ASSERT_EQ(quorvane_worker_send_text(e->worker, conv, "hello dana"), 0);
    ASSERT_TRUE(until([&] {
        const quorvane_unread *u = quorvane_app_unread_of(d, conv);
        return u && u->count == 1;
    })) << d->unread_count;
    EXPECT_EQ(quorvane_app_unread_of(d, conv)->dot_only, 0);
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
        pending_after = d->dm_pending;
        return true;
    })) << d->status;
    if (found_then == 1) std::printf("note: the worker had applied the creation already; the race was not met\n");
    EXPECT_EQ(second, 0);
    EXPECT_EQ(pending_after, 0) << "a second chat was being started";
    EXPECT_EQ(d->screen, QV_SCR_CHAT);
    EXPECT_EQ(std::memcmp(d->conv_id, made, 16), 0);
    // once the worker has applied everything there is one chat with erin
    ASSERT_TRUE(until([&] { return quorvane_worker_find_dm(d->worker, e->self_id, found) == 1 && !d->dm_pending; }));
    EXPECT_EQ(std::memcmp(found, made, 16), 0);
    EXPECT_EQ(quorvane_worker_conv_count(d->worker), 1u);
}

// A start by name that ran out of time is answered late, after the user
// started a chat with someone else: that late answer (a person, or nobody
// by the name asked) sits in the worker when the second start looks, and is
// never taken for it. The second start opens the chat with the person it
// named.
TEST_F(AppConv, ALateAnswerToAnEarlierStartIsNotTakenByTheNext) {
    create(frank.a(), "frank");
    sign_both_in();
    quorvane_app *d = dana.a(), *e = erin.a(), *f = frank.a();
    ASSERT_TRUE(until([&] { return f->screen == QV_SCR_ROSTER; })) << f->status;
    auto start = [&](const char *name) {
        ASSERT_TRUE(ui_textfield_set_utf8(&d->roster_field, name));
        ui_roster_start_chat(d);
        ASSERT_EQ(d->dm_pending, 1) << d->status;
    };
    auto answer_waiting = [&] {
        pthread_mutex_lock(&d->worker->mu);
        const bool ready = d->worker->pub_prekeys_ready != 0;
        pthread_mutex_unlock(&d->worker->mu);
        return ready;
    };
    for (const char *late : {"erin", "ghost"}) {
        SCOPED_TRACE(late);
        if (d->screen != QV_SCR_ROSTER) on_escape(d);
        ASSERT_EQ(d->screen, QV_SCR_ROSTER);
        start(late);
        d->dm_since -= 2 * QV_DM_START_WAIT;  // its time ran out before any answer could come
        ASSERT_TRUE(until([&] { return !d->dm_pending; }));
        EXPECT_STREQ(d->status, "No answer from the server — try again.");
        ASSERT_TRUE(until(answer_waiting));  // the late answer, untaken

        start("frank");
        ASSERT_TRUE(until([&] { return !d->dm_pending; }));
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
    };
    for (const Add &v : refusals) {
        SCOPED_TRACE(v.name);
        std::snprintf(d->ng_add, sizeof d->ng_add, "%s", v.name);
        quorvane_app_newgroup_add(d);
        EXPECT_STREQ(d->status, v.status);
        EXPECT_EQ(d->status_kind, v.kind);
        EXPECT_STREQ(d->ng_add, v.name);  // the typed name stays
    }
    std::snprintf(d->ng_add, sizeof d->ng_add, "erin");
    quorvane_app_newgroup_add(d);
    EXPECT_STREQ(d->status, "Looking that user up…");
    EXPECT_STREQ(d->ng_add, "");
    std::snprintf(d->ng_add, sizeof d->ng_add, "nobody");
    quorvane_app_newgroup_add(d);
    EXPECT_STREQ(d->status, "Still looking someone up — one moment.");
    ASSERT_TRUE(until([&] { return !d->ng_lookup; }));
    ASSERT_EQ(d->ng_count, 1) << d->status;
    EXPECT_STREQ(d->ng_names[0], "erin");
    EXPECT_EQ(std::memcmp(d->ng_members[0].user_id, e->self_id, 16), 0);

    std::snprintf(d->ng_add, sizeof d->ng_add, "erin");
    quorvane_app_newgroup_add(d);
    EXPECT_STREQ(d->status, "That member is already added.");
    std::snprintf(d->ng_add, sizeof d->ng_add, "nobody");
    quorvane_app_newgroup_add(d);
    ASSERT_TRUE(until([&] { return !d->ng_lookup; }));
    EXPECT_STREQ(d->status, "No such user: nobody");
    EXPECT_EQ(d->ng_count, 1);

    std::snprintf(d->ng_name, sizeof d->ng_name, "Team");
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
    std::snprintf(d->gi_rename, sizeof d->gi_rename, "%s", long_name.c_str());
    quorvane_app_groupinfo_rename(d);
    EXPECT_STREQ(d->status, "That name is too long.");
    EXPECT_EQ(std::string(d->gi_rename), long_name);
    std::snprintf(d->gi_rename, sizeof d->gi_rename, "%s", long_name.substr(0, 63).c_str());
    quorvane_app_groupinfo_rename(d);
    EXPECT_STREQ(d->status, "Renamed — it updates on the next sync.");
    EXPECT_STREQ(d->gi_rename, "");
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
    EXPECT_EQ(quorvane_app_unread_of(d, group)->dot_only, 1);
    EXPECT_EQ(quorvane_app_unread_of(d, group)->count, 0u);

    // a channel: opened under its name, stored with it
    quorvane_app_open_newchannel(d);
    ASSERT_EQ(d->screen, QV_SCR_NEWCHANNEL);
    std::snprintf(d->nc_name, sizeof d->nc_name, "News");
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
    d->ng_count = QV_GROUP_MEMBERS_MAX - 1;
    for (int i = 0; i < d->ng_count; i++) std::snprintf(d->ng_names[i], sizeof d->ng_names[i], "m%d", i);
    std::snprintf(d->ng_add, sizeof d->ng_add, "erin");
    quorvane_app_newgroup_add(d);
    ASSERT_TRUE(until([&] { return !d->ng_lookup; }));
    EXPECT_EQ(d->ng_count, QV_GROUP_MEMBERS_MAX) << d->status;
    std::snprintf(d->ng_add, sizeof d->ng_add, "frank");
    quorvane_app_newgroup_add(d);
    EXPECT_STREQ(d->status, "This group is already full.");
    EXPECT_EQ(d->ng_lookup, 0);
}

// The saved conversation and draft come back after the worker restarts,
// and a conversation that disappears takes the chat screen with it.
TEST_F(AppConv, SessionRestoreAndConversationGone) {
    sign_both_in();
    quorvane_app *d = dana.a(), *e = erin.a();
    ASSERT_EQ(quorvane_app_dm_user(d, e->self_id, "erin"), 0);
    ASSERT_TRUE(until([&] { return d->screen == QV_SCR_CHAT; })) << d->status;
    uint8_t conv[16];
    std::memcpy(conv, d->conv_id, 16);
    ASSERT_TRUE(until([&] { return holds(d->worker, conv); }));  // stored, not only queued
    ASSERT_EQ(ui_composer_set_text(&d->composer, "half a thought"), 1);
    save_session(d);

    // the program ends and starts again (no sign-out: that forgets the session)
    app_drop_worker(d);
    d->screen = QV_SCR_LOGIN;
    d->conv_open = 0;
    ui_composer_clear(&d->composer);
    login_toggle_mode(d);  // sign in, not create
    fill(d, "dana");
    login_submit(d);
    ASSERT_TRUE(until([&] { return d->restore_state == 2 && d->signed_in; })) << d->status;
    EXPECT_EQ(d->screen, QV_SCR_CHAT);
    EXPECT_EQ(std::memcmp(d->conv_id, conv, 16), 0);
    EXPECT_STREQ(ui_composer_text(&d->composer), "half a thought");

    ASSERT_EQ(quorvane_worker_forget_conv(d->worker, conv), 0);
    ASSERT_TRUE(until([&] { return d->screen == QV_SCR_ROSTER; }));
    EXPECT_EQ(d->conv_open, 0);
}

// One record without a worker, drawing into memory.
struct AppAlone : ::testing::Test {
    qvgui::AllegroScope al;
    qvgui::BitmapPtr target;
    qvtest::TempDir dir;
    std::unique_ptr<quorvane_app> app = std::make_unique<quorvane_app>();
    void SetUp() override {
        ASSERT_TRUE(al.ok);
        target = qvgui::memory_bitmap(860, 620);
        al_set_target_bitmap(target.get());
        make_headless(app.get(), dir.file("data"));
    }
    void TearDown() override { app_shutdown(app.get()); }
};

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
    app->menu_open = 1;
    on_escape(app.get());
    EXPECT_EQ(app->screen, QV_SCR_ROSTER);
    EXPECT_EQ(app->menu_open, 0);
    app->screen = QV_SCR_CHAT;
    app->conv_open = 1;
    app->chat_reply_mode = 1;
    ASSERT_EQ(ui_composer_set_text(&app->composer, "draft"), 1);
    on_escape(app.get());
    EXPECT_EQ(app->screen, QV_SCR_CHAT);
    EXPECT_STREQ(ui_composer_text(&app->composer), "");
    app->screen = QV_SCR_DELACCT;
    app->delete_running = 1;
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
    app->remember_user = app->remember_pass = 1;
    app->screen = QV_SCR_DELACCT;
    quorvane_app_account_deleted(app.get());
    EXPECT_FALSE(std::filesystem::exists(account));
    EXPECT_EQ(app->screen, QV_SCR_LOGIN);
    EXPECT_STREQ(app->status, "Your account was deleted from the server and this device.");
    EXPECT_EQ(app->status_kind, QV_ST_SUCCESS);
    EXPECT_EQ(qvapp::area_text(app.get(), QV_LF_USER), "");
    EXPECT_EQ(qvapp::area_text(app.get(), QV_LF_PASS), "");
    EXPECT_TRUE(qvtest::all_zero(app->f_pass.text, sizeof app->f_pass.text));
    EXPECT_EQ(app->remember_user + app->remember_pass, 0);
    EXPECT_STREQ(app->account_dir, "");
    // recovery with a missing text does nothing
    EXPECT_NE(quorvane_app_recover(app.get(), nullptr, "pw"), 0);
    EXPECT_NE(quorvane_app_email_reset(app.get(), "123456", nullptr), 0);
    EXPECT_EQ(app->worker, nullptr);
}

}  // namespace

namespace {

// Removing members: a purge code outside 0-4 is refused before anything is
// queued (it once meant "delete everything they wrote" and still removed
// them), a removal with code 0 takes exactly that member, and a removal the
// worker cannot queue reports it (the purge behind it is never queued).
TEST_F(AppConv, KickTakesOnlyKnownPurgeCodes) {
    sign_both_in();
    create(frank.a(), "frank");
    ASSERT_TRUE(until([&] { return frank.a()->screen == QV_SCR_ROSTER; })) << frank.a()->status;
    quorvane_app *d = dana.a(), *e = erin.a(), *f = frank.a();
    quorvane_app_open_newgroup(d);
    for (const char *who : {"erin", "frank"}) {
        std::snprintf(d->ng_add, sizeof d->ng_add, "%s", who);
        quorvane_app_newgroup_add(d);
        ASSERT_TRUE(until([&] { return !d->ng_lookup; }));
    }
    ASSERT_EQ(d->ng_count, 2) << d->status;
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

// Sign-out leaves nothing of the account's secrets or pending work for the
// next person at the keyboard; a changed password replaces the form's.
TEST_F(AppAlone, SignOutWipesWhatTheAccountLeft) {
    app->screen = QV_SCR_CHAT;
    app->conv_open = app->dm_pending = app->invite_state = app->unread_count = 1;
    std::memset(app->dm_key, 0x77, sizeof app->dm_key);
    std::snprintf(app->restore_text, sizeof app->restore_text, "an unsent draft");
    std::snprintf(app->rk_text, sizeof app->rk_text, "recovery words");
    std::snprintf(app->invite_link, sizeof app->invite_link, "invite-link");
    ASSERT_EQ(ui_composer_set_text(&app->composer, "typed"), 1);
    app_logout(app.get());
    EXPECT_EQ(app->screen, QV_SCR_LOGIN);
    EXPECT_STREQ(app->status, "Signed out.");
    EXPECT_TRUE(qvtest::all_zero(app->dm_key, sizeof app->dm_key));
    EXPECT_TRUE(qvtest::all_zero(app->restore_text, sizeof app->restore_text));
    EXPECT_TRUE(qvtest::all_zero(app->rk_text, sizeof app->rk_text));
    EXPECT_TRUE(qvtest::all_zero(app->invite_link, sizeof app->invite_link));
    EXPECT_STREQ(ui_composer_text(&app->composer), "");
    EXPECT_EQ(app->conv_open + app->dm_pending + app->invite_state + app->unread_count, 0);

    quorvane_app_password_changed(app.get(), "a new passphrase");
    EXPECT_EQ(qvapp::area_text(app.get(), QV_LF_PASS), "a new passphrase");
    quorvane_app_password_changed(app.get(), "");  // an empty answer keeps it
    EXPECT_EQ(qvapp::area_text(app.get(), QV_LF_PASS), "a new passphrase");
}

}  // namespace
