// The chat view and the conversation list while the link to the server is
// down, a worker that fails under an open chat, and the emoji picker's
// recents kept in the account's folder across sign-ins and runs: through
// the real worker against the project's own server on loopback, two or
// three people as application records drawing into memory.
#include "chat_seed_support.h"

#include "n_gui_kinds.h"
#include "quorvane_crypto.h"
#include "screen_backup.h"
#include "screen_rkshow.h"
#include "ui_emoji_picker.h"
#include "ui_palette.h"
#include "worker.h"
#include "worker_account.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using chatseed::Person;

struct ChatOffline : ::testing::Test {
    qvgui::AllegroScope al;
    qvgui::BitmapPtr target;
    std::unique_ptr<qvtest::ServerProc> server = std::make_unique<qvtest::ServerProc>(qvtest::Knobs{}, true);
    Person dana, erin;

    void SetUp() override {
        ASSERT_TRUE(al.ok);
        target = qvgui::memory_bitmap(860, 620);
        al_set_target_bitmap(target.get());
    }
    quorvane_app *d() { return dana.a(); }
    quorvane_app *e() { return erin.a(); }
    template <class F> bool until(F pred) { return qvapp::tick_all_until({d(), e()}, pred); }
    void frame(quorvane_app *r) { app_draw_frame(r, al_get_time()); }
    // Dana and erin, registered, sign in on the case's own server: it and
    // their data directories start from copies of what registering once left.
    void sign_both_in() {
        std::string why;
        ASSERT_TRUE(chatseed::dana_erin_registered().start_copies(*server, {dana.dir.file("data"), erin.dir.file("data")}, &why))
            << why;
        qvapp::make_headless(d(), dana.dir.file("data"));
        qvapp::make_headless(e(), erin.dir.file("data"));
        qvapp::fill_login(d(), server->port, "dana");
        qvapp::fill_login(e(), server->port, "erin");
        login_submit(d());
        login_submit(e());
        ASSERT_TRUE(until([&] {
            return d()->signed_in && e()->signed_in && d()->screen == QV_SCR_ROSTER && e()->screen == QV_SCR_ROSTER;
        })) << d()->status << " / " << e()->status;
    }
    // Dana in a direct chat with erin.
    void open_dm() {
        ASSERT_EQ(quorvane_app_dm_user(d(), e()->self_id, "erin"), 0) << d()->status;
        ASSERT_TRUE(until([&] { return d()->screen == QV_SCR_CHAT && d()->conv_open; })) << d()->status;
        // erin's worker holds it too (through its periodic sync)
        uint8_t seen[16];
        ASSERT_TRUE(until([&] { return quorvane_worker_find_dm(e()->worker, d()->self_id, seen) == 1; }));
        ASSERT_EQ(std::memcmp(seen, d()->conv_id, 16), 0);
    }
    int code(quorvane_app *r) {
        quorvane_worker_status st{};
        quorvane_worker_get(r->worker, &st);
        return st.code;
    }
    // The list's label of the connection's state, shown while it has one.
    std::string roster_label() {
        const char *t = n_gui_label_get_text(d()->gui, d()->roster.conn);
        return t && n_gui_widget_is_visible(d()->gui, d()->roster.conn) ? t : "";
    }
    bool roster_label_warns() {
        N_GUI_WIDGET *w = n_gui_get_widget(d()->gui, d()->roster.conn);
        return w && qvgui::rgba(w->theme.text_normal) == qvgui::rgba(ui_al_col(UI_COL_WARNING));
    }
    std::string status_label() {
        const char *t = n_gui_label_get_text(d()->gui, d()->roster.status);
        return t ? t : "";
    }
};

/* ---- the link down ---- */

// The server goes away while dana reads a chat and sends nothing: the chat
// says "Reconnecting…" under its header (the list moves down by the notice
// line), and so does the list's status line in the warning colour; with the
// network reported gone it says "No network — waiting for one…". No timer
// ticks for it and the chat owes no timed frame: it comes with the worker's
// status, which the idle loop reads anyway. Once the server is back and the
// worker signed in again, both notices go and the list is where it was.
TEST_F(ChatOffline, TheChatAndTheListSayTheLinkIsDownUntilItIsBack) {
    ASSERT_NO_FATAL_FAILURE(sign_both_in());
    open_dm();
    frame(d());
    const float top_up = d()->chat.chat_band_top;
    EXPECT_EQ(quorvane_app_conn_notice(d()), nullptr);
    EXPECT_STREQ(d()->status, "");

    ASSERT_EQ(server->stop(), 0);
    ASSERT_TRUE(until([&] { return quorvane_app_conn_notice(d()) != nullptr; }));
    EXPECT_TRUE(d()->redraw) << "the tick that saw the status owes a frame";
    EXPECT_STREQ(quorvane_app_conn_notice(d()), "Reconnecting…");
    frame(d());
    const float s = d()->scale, L = static_cast<float>(al_get_font_line_height(d()->font));
    EXPECT_FLOAT_EQ(d()->chat.chat_band_top, top_up + (8 + L) - 2 + 6 * s) << "one notice line above the list";
    EXPECT_STREQ(d()->status, "") << "nothing was sent: the notice is the connection's own";
    EXPECT_EQ(app_wants_ticks(d()), 0) << "the notice keeps no timer running";
    EXPECT_LT(ui_chat_wake_in(d(), al_get_time()), 0) << "and owes no timed frame";

    quorvane_worker_set_online(d()->worker, 0);
    ASSERT_TRUE(until([&] { return quorvane_worker_offline(d()->worker) == 1; }));
    EXPECT_STREQ(quorvane_app_conn_notice(d()), "No network — waiting for one…");

    on_escape(d());
    ASSERT_EQ(d()->screen, QV_SCR_ROSTER);
    frame(d());
    EXPECT_EQ(roster_label(), "No network — waiting for one…");
    EXPECT_TRUE(roster_label_warns());
    // the list gives the connection's state first and its status line beside it
    set_status(d(), QV_ST_ERROR, "Enter a username to chat with.");
    frame(d());
    EXPECT_EQ(roster_label(), "No network — waiting for one…");
    EXPECT_EQ(status_label(), "Enter a username to chat with.");
    float cx, cy, cw, ch, sx, sy, sw, sh;
    ASSERT_TRUE(n_gui_widget_screen_rect(d()->gui, d()->roster.conn, &cx, &cy, &cw, &ch));
    ASSERT_TRUE(n_gui_widget_screen_rect(d()->gui, d()->roster.status, &sx, &sy, &sw, &sh));
    EXPECT_GE(sx, cx + cw) << "the status line stands beside the connection's state, not over it";
    EXPECT_FLOAT_EQ(sy, cy);
    set_status(d(), QV_ST_PROGRESS, "");
    quorvane_worker_set_online(d()->worker, 1);
    ASSERT_TRUE(until([&] { return quorvane_worker_offline(d()->worker) == 0; }));
    frame(d());
    EXPECT_EQ(roster_label(), "Reconnecting…");

    ASSERT_TRUE(server->start(true));
    ASSERT_TRUE(until([&] { return d()->worker_code == QV_WS_CONNECTED; }));
    EXPECT_EQ(quorvane_app_conn_notice(d()), nullptr);
    EXPECT_TRUE(d()->redraw);
    frame(d());
    EXPECT_EQ(roster_label(), "");
    EXPECT_FALSE(n_gui_widget_is_visible(d()->gui, d()->roster.conn));
    quorvane_app_open_conv(d(), d()->conv_id, "erin");
    frame(d());
    EXPECT_FLOAT_EQ(d()->chat.chat_band_top, top_up);
}

// The texts by the last polled status: only connecting and retrying are the
// link down; no worker (signed out, or dropped) says nothing.
TEST_F(ChatOffline, TheNoticeFollowsTheLastPolledStatus) {
    ASSERT_NO_FATAL_FAILURE(sign_both_in());
    struct Case {
        int code;
        int offline;
        const char *want;
    };
    const Case cases[] = {
        {QV_WS_CONNECTING, 0, "Reconnecting…"},
        {QV_WS_RETRYING, 0, "Reconnecting…"},
        {QV_WS_RETRYING, 1, "No network — waiting for one…"},
        {QV_WS_CONNECTING, 1, "No network — waiting for one…"},
        {QV_WS_CONNECTED, 1, nullptr},
        {QV_WS_CONNECTED, 0, nullptr},
        {QV_WS_AWAITING_APPROVAL, 0, nullptr},
        {QV_WS_SERVER_KEY_CHANGED, 0, nullptr},
        {-1, 0, nullptr},
    };
    quorvane_app *r = d();
    const int32_t polled = r->worker_code;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + (c.offline ? " offline" : ""));
        quorvane_worker_set_online(r->worker, !c.offline);
        r->worker_code = c.code;
        const char *got = quorvane_app_conn_notice(r);
        if (c.want) EXPECT_STREQ(got, c.want);
        else EXPECT_EQ(got, nullptr);
    }
    quorvane_worker_set_online(r->worker, 1);
    r->worker_code = polled;
    app_logout(r);
    EXPECT_EQ(quorvane_app_conn_notice(r), nullptr) << "signed out: no worker, nothing to say";
}

/* ---- a worker that fails under the open chat ---- */

// Dana's device is removed from her account while her chat with erin is
// open, with a draft, a reply bar and a pick in the picker: her worker
// fails and she lands on the login form. Nothing of her chat may remain
// (it did: the conversation-open flag stayed set, and the draft, the reply
// bar and the chat's drafts with it), so that the next person to sign in
// on this program, frank, sees his own list with nothing of hers, and his
// session is never saved with her conversation.
TEST_F(ChatOffline, AWorkerThatFailsUnderAnOpenChatLeavesNothingOfItsAccount) {
    ASSERT_NO_FATAL_FAILURE(sign_both_in());
    open_dm();
    ASSERT_EQ(quorvane_worker_send_text(e()->worker, d()->conv_id, "hello dana"), 0);
    ASSERT_TRUE(until([&] { return quorvane_worker_msg_count(d()->worker, d()->conv_id) == 1; }));
    quorvane_ms_msgrec hello{};
    ASSERT_EQ(quorvane_worker_msg_at(d()->worker, d()->conv_id, 0, &hello), 0);
    msg_act_reply(d(), &hello, 0);
    ASSERT_EQ(d()->chat.chat_reply_mode, 1);
    ui_composer_set_text(&d()->chat.composer, "half a thought");
    chat_draft_keep(d());
    ui_emoji_recent_push(&d()->chat.picker, "fire");
    d()->chat.picker_open = 1;
    frame(d());

    uint8_t first[32], second[32];
    ASSERT_EQ(quorvane_worker_own_device_key(d()->worker, first, second), 0);
    ASSERT_EQ(quorvane_worker_revoke_device(d()->worker, first, second), 0);
    quorvane_cleanse(first, sizeof first);
    quorvane_cleanse(second, sizeof second);
    ASSERT_TRUE(until([&] { return d()->screen == QV_SCR_LOGIN; })) << d()->status;
    EXPECT_EQ(d()->status_kind, QV_ST_ERROR);
    EXPECT_STREQ(d()->status,
                 "This device was removed from your account. Ask the operator to restore it, or reinstall the app.");
    EXPECT_EQ(d()->worker, nullptr);
    EXPECT_EQ(d()->conv_open, 0);
    EXPECT_EQ(d()->chat.chat_reply_mode, 0);
    EXPECT_EQ(d()->chat.picker_open, 0);
    EXPECT_TRUE(ui_composer_empty(&d()->chat.composer));
    EXPECT_TRUE(qvtest::all_zero(d()->chat.drafts, sizeof d()->chat.drafts));
    EXPECT_TRUE(qvtest::all_zero(&d()->chat.held, sizeof d()->chat.held));
    EXPECT_EQ(d()->chat.picker.recent_count, 0);
    EXPECT_EQ(qvtest::read_file(d()->account_dir + std::string("/emoji-recents")),
              "quorvane-emoji-recents-v1\nfire\n")
        << "her pick is kept in her folder";

    // frank signs in on the same program: the key of his new account is
    // offered first, and he puts it off
    qvapp::create_account(d(), server->port, "frank");
    ASSERT_TRUE(until([&] { return d()->signed_in && d()->screen == QV_SCR_RKSHOW; })) << d()->status;
    ui_rkshow_close(d());
    ASSERT_EQ(d()->screen, QV_SCR_ROSTER);
    frame(d());
    EXPECT_EQ(d()->conv_open, 0);
    EXPECT_EQ(d()->chat.picker.recent_count, 0) << "no recents of dana's";
    EXPECT_TRUE(ui_composer_empty(&d()->chat.composer));
    EXPECT_EQ(quorvane_worker_conv_count(d()->worker), 0u);
    // Escape from a screen reached from the list goes back to the list, not
    // into a chat of dana's
    d()->screen = QV_SCR_VERIFY;
    on_escape(d());
    EXPECT_EQ(d()->screen, QV_SCR_ROSTER);
}

// The server comes back with another key while dana's chat is open, and
// she does not accept it: back on the login form, nothing of her chat stays
// (the conversation-open flag did, and her draft).
TEST_F(ChatOffline, ARefusedNewServerKeyUnderAnOpenChatLeavesNothingOfIt) {
    ASSERT_NO_FATAL_FAILURE(sign_both_in());
    open_dm();
    ui_composer_set_text(&d()->chat.composer, "half a thought");
    ASSERT_EQ(server->stop(), 0);
    qvtest::ServerProc other(qvtest::Knobs{}, true);
    other.port = server->port;
    ASSERT_TRUE(other.start(true));
    ASSERT_TRUE(until([&] { return d()->screen == QV_SCR_KEYCHANGED; })) << d()->status;
    on_escape(d());
    EXPECT_EQ(d()->screen, QV_SCR_LOGIN);
    EXPECT_STREQ(d()->status, "Did not accept the new server key.");
    EXPECT_EQ(d()->worker, nullptr);
    EXPECT_EQ(d()->conv_open, 0);
    EXPECT_TRUE(ui_composer_empty(&d()->chat.composer));
}

/* ---- the picker's recents ---- */

struct RecentsFile : ::testing::Test {
    qvtest::TempDir dir;
    ui_emoji_picker p{};
    std::string path = dir.file("emoji-recents");
    void SetUp() override { ui_emoji_picker_init(&p); }
    std::vector<std::string> recents() const { return {p.recents, p.recents + p.recent_count}; }
};

constexpr char MAGIC[] = "quorvane-emoji-recents-v1\n";

// What a file in the folder holds, and what is taken of it: lines that are
// no shortcode are skipped, the rest kept in order up to 12; a file of
// another format, a larger one or something that is no file gives none.
TEST_F(RecentsFile, AFileIsTakenLineByLineAndABadOneGivesNone) {
    const std::string long_code(33, 'a'), max_code(32, 'b');
    std::string thirteen = MAGIC;
    for (int i = 0; i < 13; i++) {
        char line[8];
        std::snprintf(line, sizeof line, "c%d\n", i);
        thirteen += line;
    }
    struct Case {
        const char *what;
        std::string bytes;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"three", std::string(MAGIC) + "fire\nheart\nthumbsup\n", {"fire", "heart", "thumbsup"}},
        {"no last line end, CRLF", std::string(MAGIC) + "fire\r\nheart", {"fire", "heart"}},
        {"bad lines skipped",
         std::string(MAGIC) + "Fire\n\nfire\n" + long_code + "\n" + max_code + "\nred apple\n:x:\nfire\nx-y\nok_1\n",
         {"fire", max_code, "ok_1"}},
        {"thirteen: twelve kept",
         thirteen,
         {"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9", "c10", "c11"}},
        {"another format", "fire\nheart\n", {}},
        {"an older format line", "quorvane-emoji-recents-v2\nfire\n", {}},
        {"binary", std::string("\0\xff\x10quorvane", 11), {}},
        {"empty", "", {}},
        {"larger than a recents file can be", std::string(MAGIC) + std::string(UI_PICKER_RECENTS_FILE_MAX, 'a') + "\nfire\n",
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::write_file(path, c.bytes);
        ui_emoji_recent_push(&p, "stale");  // replaced, whatever the file
        EXPECT_EQ(ui_emoji_recents_load(&p, path.c_str()), static_cast<int>(c.want.size()));
        EXPECT_EQ(recents(), c.want);
        EXPECT_EQ(p.recents_dirty, 0);
    }
    unlink(path.c_str());
    EXPECT_EQ(ui_emoji_recents_load(&p, path.c_str()), 0) << "none yet";
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(ui_emoji_recents_load(&p, path.c_str()), 0) << "a directory";
    ASSERT_EQ(rmdir(path.c_str()), 0);
    // a pipe would hold the UI thread in its open until someone wrote to it
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(ui_emoji_recents_load(&p, path.c_str()), 0) << "a pipe";
    ASSERT_EQ(unlink(path.c_str()), 0);
}

// Saving writes the whole list through a temporary file, 0600, and clears
// the dirty flag; when it cannot be written the old file stays whole and
// the picks stay owed.
TEST_F(RecentsFile, SavingReplacesTheFileWholeOrNotAtAll) {
    for (const char *c : {"heart", "fire", "thumbsup", "fire"}) ui_emoji_recent_push(&p, c);
    ASSERT_EQ(p.recents_dirty, 1);
    ASSERT_EQ(ui_emoji_recents_save(&p, path.c_str()), 0);
    EXPECT_EQ(p.recents_dirty, 0);
    EXPECT_EQ(qvtest::read_file(path), std::string(MAGIC) + "fire\nthumbsup\nheart\n");
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0) << "no temporary left";

    ui_emoji_picker back{};
    ui_emoji_picker_init(&back);
    EXPECT_EQ(ui_emoji_recents_load(&back, path.c_str()), 3);
    EXPECT_EQ(std::vector<std::string>(back.recents, back.recents + back.recent_count),
              (std::vector<std::string>{"fire", "thumbsup", "heart"}));

    ui_emoji_recent_push(&p, "dog");
    {
        qvtest::Blocker blocked(path);
        EXPECT_EQ(ui_emoji_recents_save(&p, path.c_str()), -1);
    }
    EXPECT_EQ(p.recents_dirty, 1) << "still owed";
    EXPECT_EQ(qvtest::read_file(path), std::string(MAGIC) + "fire\nthumbsup\nheart\n");
    EXPECT_EQ(ui_emoji_recents_save(&p, path.c_str()), 0);
    EXPECT_EQ(qvtest::read_file(path), std::string(MAGIC) + "dog\nfire\nthumbsup\nheart\n");
}

// Two programs of one account saving their recents at once: each save is
// whole and clears its picks' debt, and the file then holds one program's list.
TEST_F(RecentsFile, TwoProgramsSavingAtOnceEachSaveWhole) {
    ui_emoji_picker other{};
    ui_emoji_picker_init(&other);
    for (const char *c : {"heart", "fire"}) ui_emoji_recent_push(&p, c);
    for (const char *c : {"dog", "cat", "owl"}) ui_emoji_recent_push(&other, c);
    int failed[2] = {0, 0};
    auto saves = [&](ui_emoji_picker *picker, int *fails) {
        for (int i = 0; i < 200; i++) {
            picker->recents_dirty = 1;
            *fails += ui_emoji_recents_save(picker, path.c_str()) != 0 || picker->recents_dirty;
        }
    };
    std::thread them(saves, &other, &failed[1]);
    saves(&p, &failed[0]);
    them.join();
    EXPECT_EQ(failed[0], 0);
    EXPECT_EQ(failed[1], 0);
    ui_emoji_picker back{};
    ui_emoji_picker_init(&back);
    const int n = ui_emoji_recents_load(&back, path.c_str());
    const std::vector<std::string> got(back.recents, back.recents + back.recent_count);
    EXPECT_TRUE((n == 2 && got == recents()) || (n == 3 && got == std::vector<std::string>{"owl", "cat", "dog"}));
    EXPECT_EQ(qvtest::names_in(dir.path), std::vector<std::string>{"emoji-recents"}) << "no temporary left";
}

// Through the program: dana's picks come back after she signs out and in
// again, after the program halted and after it ended and started anew;
// erin, signing in on the same program after dana left, has her own.
TEST_F(ChatOffline, ThePickersRecentsComeBackAtSignInAndStayTheAccounts) {
    ASSERT_NO_FATAL_FAILURE(sign_both_in());
    const std::string file = d()->account_dir + std::string("/emoji-recents");
    for (const char *c : {"heart", "fire", "thumbsup"}) ui_emoji_recent_push(&d()->chat.picker, c);
    const std::vector<std::string> picked{"thumbsup", "fire", "heart"};
    auto live = [](quorvane_app *r) {
        const ui_emoji_picker &p = r->chat.picker;
        return std::vector<std::string>(p.recents, p.recents + p.recent_count);
    };

    // a halt (the window to the background) keeps them
    ALLEGRO_EVENT halt{};
    halt.type = ALLEGRO_EVENT_DISPLAY_HALT_DRAWING;
    app_dispatch_event(d(), &halt);
    EXPECT_EQ(qvtest::read_file(file), std::string(MAGIC) + "thumbsup\nfire\nheart\n");
    ALLEGRO_EVENT resume{};
    resume.type = ALLEGRO_EVENT_DISPLAY_RESUME_DRAWING;
    app_dispatch_event(d(), &resume);

    ui_emoji_recent_push(&d()->chat.picker, "dog");
    app_logout(d());
    EXPECT_EQ(live(d()).size(), 0u);
    qvapp::fill_login(d(), server->port, "dana");
    login_submit(d());
    ASSERT_TRUE(until([&] { return d()->screen == QV_SCR_ROSTER; })) << d()->status;
    EXPECT_EQ(live(d()), (std::vector<std::string>{"dog", "thumbsup", "fire", "heart"}));
    // the open picker shows them
    d()->chat.picker_open = 1;
    ui_emoji_picker_toggle(&d()->chat.picker, nullptr);
    EXPECT_EQ(d()->chat.picker.frozen_count, 4);

    // a new run of the program on the same folder
    const std::string data = dana.dir.file("data");
    app_shutdown(d());
    dana.app = std::make_unique<quorvane_app>();
    al_set_target_bitmap(target.get());
    qvapp::make_headless(d(), data);
    qvapp::fill_login(d(), server->port, "dana");
    login_submit(d());
    ASSERT_TRUE(until([&] { return d()->screen == QV_SCR_ROSTER; })) << d()->status;
    EXPECT_EQ(live(d()), (std::vector<std::string>{"dog", "thumbsup", "fire", "heart"}));

    // erin on dana's program, after dana signed out
    app_logout(d());
    qvapp::fill_login(d(), server->port, "erin");
    login_submit(d());
    // a new device for erin, whose account has a backup: asked for her
    // recovery key first, which Escape leaves for later
    ASSERT_TRUE(until([&] { return d()->screen == QV_SCR_ROSTER || d()->screen == QV_SCR_BACKUP; })) << d()->status;
    if (d()->screen == QV_SCR_BACKUP) ui_backup_escape(d());
    ASSERT_EQ(d()->screen, QV_SCR_ROSTER) << d()->status;
    EXPECT_EQ(live(d()).size(), 0u);
    // a bad file costs its recents and nothing else: dana signs in as usual
    app_logout(d());
    qvtest::write_file(file, "\x01\x02 not recents");
    qvapp::fill_login(d(), server->port, "dana");
    login_submit(d());
    ASSERT_TRUE(until([&] { return d()->screen == QV_SCR_ROSTER; })) << d()->status;
    EXPECT_EQ(live(d()).size(), 0u);
    ui_emoji_recent_push(&d()->chat.picker, "fire");
    app_logout(d());
    EXPECT_EQ(qvtest::read_file(file), std::string(MAGIC) + "fire\n");
}

}  // namespace
