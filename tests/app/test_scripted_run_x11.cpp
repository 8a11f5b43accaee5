// Scripted runs of the built program, each a process of its own on the
// suite's Xvfb, signed in on a server the case starts: every --goto word
// opens its screen in the picture it ends with; the conversation options act
// once each (the peer, a record in this process, receives each thing
// exactly once); --makegroup builds "Team"; --pick clicks the picker and
// prints its check; an option whose precondition never comes ends the run
// with a line on stderr and status 3 instead of a picture or a hang.
#include "app_x11_support.h"
#include "registered_support.h"

#include "quorvane_crypto.h"
#include "quorvane_msg.h"
#include "screens.h"
#include "worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

auto *xs = qvgui::use_x_server(true);

// Dana registered first (the server's owner), then erin and frank.
qvapp::RegisteredOnce &people() {
    static qvapp::RegisteredOnce p{{"dana", "erin", "frank"}};
    return p;
}

// Far past the program's own limit for a scripted run (QV_SCRIPT_LIMIT).
constexpr int kRunWaitMs = 360000;

struct Ended {
    int status = -1;  // the exit status; -1 when it did not exit normally
    std::string err, out, marks, shot;
    bool has_mark(const std::string &label) const {
        std::istringstream in(marks);
        for (std::string line; std::getline(in, line);) {
            const size_t sp = line.find(' ', line.find(' ', line.find(' ', line.find(' ') + 1) + 1) + 1);
            if (sp != std::string::npos && line.substr(sp + 1) == label) return true;
        }
        return false;
    }
    // the screen that drew the last frame, as its marks say
    std::string screen() const {
        const size_t at = marks.find(" screen:");
        return at == std::string::npos ? "" : marks.substr(at + 8, marks.find('\n', at) - at - 8);
    }
};

struct Scripted : ::testing::Test {
    qvgui::AllegroScope al;
    std::unique_ptr<qvtest::ServerProc> server = std::make_unique<qvtest::ServerProc>(qvtest::Knobs{}, true);
    qvtest::TempDir dir;
    const std::vector<std::string> names{"dana", "erin", "frank"};
    int runs = 0;

    void SetUp() override {
        QV_NEED_X();
        ASSERT_TRUE(al.ok);
        std::string why;
        ASSERT_TRUE(people().start_copies(*server, {dir.file("dana"), dir.file("erin"), dir.file("frank")}, &why)) << why;
        qvapp::install_packs(dir.path);
    }

    // Dana signed in in this process (not waited for), drawing into memory.
    qvgui::BitmapPtr target;
    std::unique_ptr<quorvane_app, void (*)(quorvane_app *)> dana_here() {
        target = qvgui::memory_bitmap(860, 620);
        al_set_target_bitmap(target.get());
        std::unique_ptr<quorvane_app, void (*)(quorvane_app *)> d(new quorvane_app(), [](quorvane_app *r) {
            app_shutdown(r);
            delete r;
        });
        qvapp::make_headless(d.get(), dir.file("dana"));
        qvapp::fill_login(d.get(), server->port, "dana");
        login_submit(d.get());
        return d;
    }

    // The program as WHO (0 dana, 1 erin, 2 frank) on ARGS, signed in at
    // once unless SIGN_IN is false, until it exits; its picture, marks,
    // standard output and error.
    Ended run(int who, std::vector<std::string> args, bool sign_in = true) {
        const std::string n = std::to_string(runs++);
        Ended r;
        const std::string shot = dir.file("shot" + n + ".png"), marks = dir.file("marks" + n),
                          out = dir.file("out" + n), err = dir.file("err" + n);
        std::vector<std::string> all{"-c", "exec \"$0\" \"$@\" >'" + out + "'", qvapp::program_path(),
                                     "--data", dir.file(names.at(who)), "--screenshot", shot};
        if (sign_in)
            all.insert(all.end(), {"--host", "127.0.0.1:" + server->port, "--user", names.at(who), "--pass",
                                   qvapp::kPassword, "--autoconnect"});
        all.insert(all.end(), args.begin(), args.end());
        qvapp::Program p(all, err, dir.path, {}, "/bin/sh", {"QV_MARKS_FILE=" + marks});
        const bool ended = p.wait_exit(kRunWaitMs);
        r.err = qvtest::read_file(err);
        EXPECT_TRUE(ended) << "the scripted run never ended: " << r.err;
        if (ended && WIFEXITED(p.status)) r.status = WEXITSTATUS(p.status);
        r.out = qvtest::read_file(out);
        r.marks = qvtest::read_file(marks);
        if (qvtest::exists(shot)) r.shot = shot;
        return r;
    }
};

// Pixels that differ between two pictures of one size; -1 when they cannot
// be compared.
long pixels_apart(const std::string &a, const std::string &b) {
    std::string out;
    if (qvgui::x_run("compare -metric AE '" + a + "' '" + b + "' null: 2>&1", &out) < 0) return -1;
    try {
        return std::stol(out);
    } catch (...) {
        return -1;
    }
}

// Every word of the screen table's rows, with the row's number.
std::vector<std::pair<std::string, int>> goto_words() {
    std::vector<std::pair<std::string, int>> out;
    for (int i = 0; i < QV_SCREEN_COUNT; i++) {
        std::istringstream in(screen_row(i).words ? screen_row(i).words : "");
        for (std::string w; in >> w;) out.emplace_back(w, i);
    }
    return out;
}

// Each word of the screen table that WANTED takes ends in a picture of its
// own screen: the last frame's marks name the screen, and the picture is
// not BASE (the list's, or the chat's for the words that act in one). Words
// that act before sign-in run without one; the others sign in as dana, the
// server's admin, and those of an open chat first start one with erin (the
// viewer's after sending her a picture).
void words_open_their_screens(Scripted &t, bool (*wanted)(const quorvane_screen_row &, int screen), const std::string &base) {
    const std::string picture = t.dir.file("picture.png");
    ASSERT_EQ(qvtest::run_command("convert -size 300x200 gradient:'#2060c0'-'#c04020' 'png:" + picture + "'"), 0);
    int tried = 0;
    for (const auto &[word, screen] : goto_words()) {
        const quorvane_screen_row &row = screen_row(screen);
        if (!wanted(row, screen)) continue;
        SCOPED_TRACE(word);
        tried++;
        std::vector<std::string> args{"--goto", word};
        const bool pre = row.flags & QV_SF_PRE_SIGNIN, in_chat = row.flags & QV_SF_IN_CHAT;
        if (in_chat) args.insert(args.end(), {"--chat", "erin", "--shot-frames", "60"});
        if (word == "react") args.insert(args.end(), {"--say", "a message to react to"});  // what it reacts to
        if (screen == QV_SCR_GALLERY) args.insert(args.end(), {"--attach", picture});
        if (screen == QV_SCR_INSTMANAGE) args.insert(args.end(), {"--inst", "0"});
        const Ended r = t.run(0, args, !pre);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_FALSE(r.shot.empty()) << r.err;
        EXPECT_EQ(r.screen(), row.name) << r.marks;
        // the picker's words: "react" opens it to react to a message, where
        // no sticker is offered; the others with both tabs
        if (word == "react" || word == "emoji" || word == "stickers") {
            EXPECT_TRUE(r.has_mark("Emoji")) << "the picker did not open: " << r.marks;
            EXPECT_EQ(r.has_mark("Stickers"), word != "react") << r.marks;
            std::filesystem::copy_file(r.shot, qvgui::shots_dir() + "/goto-" + word + ".png", std::filesystem::copy_options::overwrite_existing);
        }
        if (!base.empty()) {
            EXPECT_GT(pixels_apart(r.shot, base), 2000) << "the picture is hardly the list's (or the chat's)";
        }
    }
    EXPECT_GT(tried, 0) << "the table has no such word";
}

// The words of the list's screens. They include instance management, so
// dana first makes an instance (a channel in one); the list's own picture
// is what each word's must differ from. One run of the program a word: the
// words are two cases, the screens of even and of odd number, since all of
// them in one outlasted a case's limit under AddressSanitizer on a busy
// machine.
std::string list_with_an_instance(Scripted &t) {
    {
        auto d = t.dana_here();
        EXPECT_TRUE(qvapp::tick_all_until({d.get()}, [&] { return d->signed_in && d->screen == QV_SCR_ROSTER; })) << d->status;
        uint8_t inst[16], ch[16], key[32];
        EXPECT_EQ(quorvane_random(inst, 16) | quorvane_random(ch, 16) | quorvane_random(key, 32), 0);
        EXPECT_EQ(quorvane_worker_create_channel(d->worker, ch, key, 3, nullptr, 0, inst), 0);
        EXPECT_TRUE(qvapp::tick_all_until({d.get()}, [&] { return quorvane_worker_instance_count(d->worker) == 1; }));
    }
    const Ended list = t.run(0, {"--shot-frames", "120"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.screen(), "roster") << list.marks;
    return list.shot;
}

bool of_the_list(const quorvane_screen_row &r) { return !(r.flags & (QV_SF_PRE_SIGNIN | QV_SF_IN_CHAT)); }

// Last, the instance is selected and its invite link shown, and a word of
// no screen is taken on the list and changes nothing.
TEST_F(Scripted, TheListsGotoWordsOpenTheirScreens) {
    const std::string base = list_with_an_instance(*this);
    ASSERT_FALSE(HasFailure());
    words_open_their_screens(*this, [](const quorvane_screen_row &r, int screen) { return of_the_list(r) && screen % 2 == 0; }, base);

    const Ended none = run(0, {"--goto", "nowhere"});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.screen(), "roster") << none.marks;
    const Ended invite = run(0, {"--inst", "0", "--invite"});
    EXPECT_EQ(invite.status, 0) << invite.err;
    EXPECT_EQ(invite.screen(), "roster") << invite.marks;
    EXPECT_TRUE(invite.has_mark("Copy")) << invite.marks;
}

TEST_F(Scripted, TheListsOtherGotoWordsOpenTheirScreens) {
    const std::string base = list_with_an_instance(*this);
    ASSERT_FALSE(HasFailure());
    words_open_their_screens(*this, [](const quorvane_screen_row &r, int screen) { return of_the_list(r) && screen % 2 == 1; }, base);
}

TEST_F(Scripted, TheGotoWordsOfAChatAndBeforeSignInOpenTheirScreens) {
    words_open_their_screens(*this, [](const quorvane_screen_row &r, int) { return (r.flags & QV_SF_PRE_SIGNIN) != 0; }, "");
    const Ended chat = run(0, {"--chat", "erin", "--shot-frames", "120"});
    ASSERT_EQ(chat.status, 0) << chat.err;
    ASSERT_EQ(chat.screen(), "chat") << chat.marks;
    words_open_their_screens(*this, [](const quorvane_screen_row &r, int) { return (r.flags & QV_SF_IN_CHAT) != 0; }, chat.shot);
    // "--status" is the chat's warning line in the picture, and only the chat's
    const Ended warned = run(0, {"--chat", "erin", "--status", "Held for review", "--shot-frames", "120"});
    ASSERT_EQ(warned.status, 0) << warned.err;
    EXPECT_EQ(warned.screen(), "chat") << warned.marks;
    EXPECT_TRUE(warned.has_mark("notice: Held for review")) << warned.marks;
    EXPECT_GT(pixels_apart(chat.shot, warned.shot), 0) << "the picture did not change with the status";
    const Ended listed = run(0, {"--status", "Held for review", "--shot-frames", "120"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.screen(), "roster") << listed.marks;
    EXPECT_EQ(listed.marks.find("Held for review"), std::string::npos) << listed.marks;
}

// One run of erin's says, sends a sticker and a file to dana and opens the
// safety-number screen; dana receives each of the three once. Frank's run
// makes "Team" of dana and erin and opens its information.
TEST_F(Scripted, ConversationOptionsActOnceEach) {
    const std::string file = dir.file("notes.txt");
    qvtest::write_file(file, "the file of the scripted run\n");
    const Ended e = run(1, {"--chat", "dana", "--say", "hello once", "--sticker", "grin", "--attach", file, "--verify"});
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(e.screen(), "verify") << e.marks;
    const Ended f = run(2, {"--makegroup", "dana,erin", "--groupinfo"});
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.screen(), "groupinfo") << f.marks;

    // dana signs in here and reads what came
    auto d = dana_here();
    quorvane_worker *w = nullptr;
    const auto count = [&](const uint8_t conv[16], uint8_t type) {
        int n = 0;
        for (size_t i = 0, all = quorvane_worker_msg_count(w, conv); i < all; i++) {
            auto m = std::make_unique<quorvane_ms_msgrec>();
            n += quorvane_worker_msg_at(w, conv, i, m.get()) == 0 && m->type == type;
        }
        return n;
    };
    uint8_t dm[16] = {}, team[16] = {};
    int teams = 0;
    const auto find_team = [&] {
        uint8_t id[16];
        char label[128];
        teams = 0;
        for (size_t i = 0, n = quorvane_worker_conv_count(w); i < n; i++)
            if (quorvane_worker_conv_at(w, i, id) == 0 && quorvane_worker_conv_group_name(w, id, label, sizeof label) == 1 &&
                !std::strcmp(label, "Team")) {
                std::memcpy(team, id, 16);
                teams++;
            }
        return teams > 0;
    };
    ASSERT_TRUE(qvapp::tick_all_until({d.get()}, [&] {
        w = d->worker;
        if (!d->signed_in || !w || !find_team()) return false;
        // the other conversation is erin's chat
        for (size_t i = 0, n = quorvane_worker_conv_count(w); i < n; i++)
            if (quorvane_worker_conv_at(w, i, dm) == 0 && std::memcmp(dm, team, 16)) return count(dm, QV_MSG_FILE) == 1;
        return false;
    })) << d->status << "; conversations " << (w ? quorvane_worker_conv_count(w) : 0) << ", Team " << find_team()
        << ", texts " << count(dm, QV_MSG_TEXT) << ", stickers " << count(dm, QV_MSG_STICKER) << ", files " << count(dm, QV_MSG_FILE)
        << "\nerin's run:\n" << e.err << "\nfrank's run:\n" << f.err;
    EXPECT_EQ(count(dm, QV_MSG_TEXT), 1);
    EXPECT_EQ(count(dm, QV_MSG_STICKER), 1);
    EXPECT_EQ(count(dm, QV_MSG_FILE), 1);
    auto m = std::make_unique<quorvane_ms_msgrec>();
    for (size_t i = 0, n = quorvane_worker_msg_count(w, dm); i < n; i++)
        if (quorvane_worker_msg_at(w, dm, i, m.get()) == 0 && m->type == 1) {
            EXPECT_EQ(std::string(m->text, m->text_len), "hello once");
        }
    EXPECT_EQ(quorvane_worker_conv_member_count(w, team), 3);
    EXPECT_EQ(teams, 1) << "the group was made more than once";
    EXPECT_EQ(quorvane_worker_conv_count(w), 2u);
}

// "--pick N" clicks N cells of the open picker and prints its check: every
// pick counted, no cell moving under the pointer, the recents led by the
// picks; the grid's bounds lie in the window.
TEST_F(Scripted, PickPrintsItsCheck) {
    for (int n : {1, 5, 12}) {
        SCOPED_TRACE(n);
        const Ended r = run(1, {"--chat", "dana", "--goto", "emoji", "--pick", std::to_string(n)});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("pick-check: " + std::to_string(n) +
                             " picks, 0 frames with a moved cell, recents lead the row -> OK\n"),
                  std::string::npos)
            << r.out << r.err;
        std::smatch g;
        ASSERT_TRUE(std::regex_search(r.out, g, std::regex("pick-grid: (-?\\d+) (-?\\d+) (-?\\d+) (-?\\d+)\n"))) << r.out;
        const int x0 = std::stoi(g[1]), y0 = std::stoi(g[2]), x1 = std::stoi(g[3]), y1 = std::stoi(g[4]);
        EXPECT_TRUE(x0 >= 0 && y0 >= 0 && x0 < x1 && y0 < y1 && x1 <= 860 && y1 <= 620) << r.out;
        EXPECT_EQ(r.screen(), "chat") << r.marks;
    }
}

// What an option waits for never comes: a chat with a name nobody has, a
// picker test with no picker, a post-sign-in word with no sign-in; or the
// picture cannot be saved. Each run ends with a line saying so and status
// 3, and leaves no picture.
TEST_F(Scripted, AnOptionThatCannotActEndsTheRunWithStatus3) {
    struct Case {
        std::vector<std::string> args;
        bool sign_in;
        std::string said;
    };
    const Case cases[] = {
        {{"--chat", "nobody", "--say", "hello?"}, true, "--chat opened no conversation (No such user: nobody), so --say never acted"},
        {{"--chat", "nobody"}, true, "--chat opened no conversation (No such user: nobody)\n"},
        {{"--goto", "settings"}, false, "--goto acts only once signed in, and --autoconnect was not given"},
        {{"--makegroup", "nobody,noone", "--verify"}, false, "acts only once signed in"},
        // the picture asked for cannot be saved: the run fails, where it ended with 0 and no picture
        {{"--screenshot", "/nonexistent-dir/shot.png"}, false, "could not save the screenshot /nonexistent-dir/shot.png"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args[1]);
        const Ended r = run(1, c.args, c.sign_in);
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find("quorvane: scripted run ended: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_TRUE(r.shot.empty());
    }
}

}  // namespace
