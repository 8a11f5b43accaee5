// What a sender's window says of its own messages, what becomes of each kind
// of message a killed program left sending, and what a member taken out of
// a group or a channel is told, through the desktop program: the project's server
// and the people's `quorvane` processes on this suite's own X server (with
// openbox), started here and stopped or killed by pid. Everything a person
// does goes through the X server (xdotool clicks, typing and keys); what a
// window shows is read from the labels its last frame drew (QV_MARKS_FILE):
// a bubble's mark is its text, " — " and its line of time and state. The
// group and the direct chat are made through the workers before the
// programs start: the screens that make them are other suites'.
#include "app.h"
#include "app_support.h"
#include "app_x11_support.h"
#include "engine_support.h"
#include "gui_bench.h"
#include "registered_support.h"
#include "signed_in_x11_support.h"
#include "sound_server_support.h"
#include "ui_edit_support.h"
#include "ui_kit_support.h"
#include "ui_palette.h"

#include "worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

auto *xs = qvgui::use_x_server(true);

using qvsigned::Box;
using qvsigned::drew_prefix;
using qvsigned::Person;

// Bytes a text's frame takes on the wire at least (its envelope's header
// alone is 64), and more than any notice a program sends while it types.
constexpr long kTextFrameMin = 120;

qvapp::RegisteredOnce &registered() {
    static qvapp::RegisteredOnce once{{"alice", "bob", "carol"}};
    return once;
}

// The state a frame drew for the bubble whose text starts TEXT ("Read",
// "Sent", "Sending…", "Failed"); "" when it drew no such bubble.
std::string state_of(const std::vector<Box> &bs, const std::string &text) {
    const std::string head = text + " — ";
    for (const Box &b : bs) {
        if (b.label.rfind(head, 0) != 0) continue;
        const std::string dot = " · ";
        const size_t at = b.label.rfind(dot);
        return at == std::string::npos ? "?" : b.label.substr(at + dot.size());
    }
    return "";
}

int bubbles_of(const std::vector<Box> &bs, const std::string &text) {
    return static_cast<int>(std::count_if(bs.begin(), bs.end(), [&](const Box &b) { return b.label.rfind(text + " — ", 0) == 0; }));
}

// Bytes the program PID sent to the server on PORT that the server has not
// read yet (its connection's receive queue there); -1 when it has none. The
// other people's programs write to the server too (a receipt, a notice),
// which the sum over the port counted as the program's.
long unread_from(pid_t pid, const std::string &port) {
    std::vector<unsigned long> inodes;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string to = std::filesystem::read_symlink(e.path(), ec).string();
        if (!ec && to.rfind("socket:[", 0) == 0) inodes.push_back(std::strtoul(to.c_str() + 8, nullptr, 10));
    }
    const unsigned server = static_cast<unsigned>(std::stoul(port));
    struct Line {
        unsigned local, remote, state;
        unsigned long rx, inode;
    };
    std::vector<Line> lines;
    std::istringstream in(qvtest::read_file("/proc/net/tcp"));
    for (std::string text; std::getline(in, text);) {
        Line l{};
        unsigned long tx = 0;
        if (std::sscanf(text.c_str(), " %*d: %*8x:%x %*8x:%x %x %lx:%lx %*x:%*x %*x %*u %*u %lu", &l.local, &l.remote, &l.state, &tx,
                        &l.rx, &l.inode) == 6)
            lines.push_back(l);
    }
    for (const Line &mine : lines) {
        if (mine.remote != server || mine.state != 1 || std::find(inodes.begin(), inodes.end(), mine.inode) == inodes.end()) continue;
        for (const Line &theirs : lines)
            if (theirs.local == server && theirs.remote == mine.local && theirs.state == 1) return static_cast<long>(theirs.rx);
    }
    return -1;
}

// The state letter of process PID ('T' once it is stopped); '?' when unknown.
char state_of_process(pid_t pid) {
    const std::string stat = qvtest::read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

// The server stopped (SIGSTOP) for the scope: it takes no frame and answers
// none. STOP false: it is to stop itself, and goes on at the scope's end too.
struct Paused {
    const qvtest::ServerProc &srv;
    bool ok;
    explicit Paused(const qvtest::ServerProc &s, bool stop = true) : srv(s), ok(!stop || kill(s.proc->pid, SIGSTOP) == 0) {}
    ~Paused() { kill(srv.proc->pid, SIGCONT); }
};

struct Delivery : qvsigned::SignedIn {
    qvapp::KitScope kit{1};  // the palette the windows are read with
    Person alice{"alice"}, bob{"bob"}, carol{"carol"};
    uint8_t group[16] = {}, chat[16] = {};

    void SetUp() override {
        QV_NEED_X();
        ASSERT_TRUE(al.ok);
        ASSERT_NO_FATAL_FAILURE(before_start());
        std::string why;
        ASSERT_TRUE(registered().start_copies(srv, {alice.data(), bob.data(), carol.data()}, &why)) << why;
        ASSERT_NO_FATAL_FAILURE(prepare());
    }
    // What a case readies before the server starts on the people's copies.
    virtual void before_start() {}
    // Signed in here once: alice's direct chat with bob, in which she wrote,
    // and her group "Trio" with bob and carol, in which she wrote three
    // texts that bob read: his receipt names her third, so carol's device
    // holds a read position above any counter of hers.
    void prepare() {
        signed_in_here({&alice, &bob, &carol}, [&](const std::vector<quorvane_app *> &r) { prepare_with(qvsigned::Trio{r}); });
    }
    void prepare_with(qvsigned::Trio t) {
        Person *ps[3] = {&alice, &bob, &carol};
        ASSERT_NO_FATAL_FAILURE(t.make(ps, "hello bob"));
        std::memcpy(chat, t.chat, 16);
        std::memcpy(group, t.group, 16);
        quorvane_app *a = t.a(0), *b = t.a(1), *c = t.a(2);
        auto until = [&](auto pred) { return t.until(pred); };
        for (const char *text : {"one", "two", "three"}) ASSERT_EQ(quorvane_worker_send_text(a->worker, group, text), 0);
        ASSERT_TRUE(until([&] { return quorvane_worker_msg_count(b->worker, group) >= 3 && quorvane_worker_msg_count(c->worker, group) >= 3; }));
        ASSERT_EQ(quorvane_worker_mark_read(b->worker, group), 0);
        ASSERT_TRUE(until([&] { return quorvane_worker_conv_read_cursor(c->worker, group) >= 3; }));
    }
    // P's bubble TEXT, once a frame drew it in the state WANT.
    ::testing::AssertionResult bubble(const Person &p, const std::string &text, const std::string &want) {
        return shows(p, "\"" + text + "\" as " + want, [&](const std::vector<Box> &bs) { return state_of(bs, text) == want; });
    }
    // P's chat TITLE open: the one its program left open comes back by
    // itself (when the program saved it before it ended), else from the
    // list. It may come back a moment after the list showed (once the
    // program signed in): a click meant for the row then lands on the
    // chat's title, which opens the person or the conversation, whose
    // "Back" leads to the chat.
    void open_chat(const Person &p, const std::string &title) {
        for (int tries = 0; tries < 4; tries++) {
            std::string screen;
            ASSERT_TRUE(shows(p, "a screen", [&](const std::vector<Box> &bs) {
                const auto it = std::find_if(bs.begin(), bs.end(), [](const Box &b) { return b.label.rfind("screen:", 0) == 0; });
                if (it == bs.end()) return false;
                screen = it->label;
                // the sign-in's own screens pass by themselves
                return screen == "screen:chat" || screen == "screen:profile" || screen == "screen:groupinfo" ||
                       (screen == "screen:roster" && drawn_now(p, title));
            }));
            if (screen == "screen:chat") break;
            if (screen == "screen:roster") {
                ASSERT_TRUE(click_mark(p, title));
            } else {
                ASSERT_TRUE(click_steady(p, "the way back", [&](const std::vector<Box> &bs, Box *out) {
                    const auto it = std::find_if(bs.begin(), bs.end(), [](const Box &m) { return m.label == "Back" || m.label == "< Back"; });
                    return it != bs.end() && (*out = *it, true);
                }));
            }
            ASSERT_TRUE(shows(p, "another screen", [&](const std::vector<Box> &bs) { return !drew_prefix(bs, screen); }));
        }
        ASSERT_TRUE(shows_prefix(p, "Safety number"));
    }
    // Until P's list shows the row TITLE with an unread count (WANT) or
    // without one: the count's pill, in the accent colour, in the row's
    // right half (its left has the initials on the same colour).
    ::testing::AssertionResult unread(const Person &p, const std::string &title, bool want) {
        kit.use();  // the records made in prepare() had kits of their own
        qvgui::XPicture look;
        int seen = -1;
        if (qvgui::x_wait(
                [&] {
                    const std::vector<Box> bs = qvsigned::boxes_in(p.marks());
                    const auto row = std::find_if(bs.begin(), bs.end(), [&](const Box &b) { return b.label == title; });
                    if (!drew_prefix(bs, "screen:roster") || row == bs.end() || !look.grab(p.win) || !look.bitmap()) return false;
                    seen = uiedit::count_rgb(look.bitmap(), uiedit::slot_rgb(UI_COL_ACCENT), static_cast<int>(row->x + row->w / 2),
                                             static_cast<int>(row->y), static_cast<int>(row->x + row->w), static_cast<int>(row->y + row->h));
                    return (seen > 20) == want;
                },
                120000))
            return ::testing::AssertionSuccess();
        look.save("delivery-unread-" + p.name + ".png");
        return ::testing::AssertionFailure() << p.name << "'s list never showed \"" << title << "\" " << (want ? "with" : "without")
                                             << " an unread count (badge pixels " << seen << ")" << p.log();
    }
    // alice's and bob's programs side by side, each with their direct chat open.
    void both_in_their_chat() {
        ASSERT_NO_FATAL_FAILURE(start_side(alice, 0));
        ASSERT_NO_FATAL_FAILURE(start_side(bob, 1));
        ASSERT_TRUE(click_mark(alice, "bob"));
        ASSERT_TRUE(shows_prefix(alice, "hello bob — "));
        ASSERT_TRUE(click_mark(bob, "alice"));
        ASSERT_TRUE(shows_prefix(bob, "hello bob — "));
    }
    // The program of P ended by SIGTERM, as a window manager's close does.
    void end(Person &p) {
        kill(p.program->pid, SIGTERM);
        ASSERT_TRUE(p.program->wait_exit(60000)) << p.log();
    }
};

// carol, muted in the group, posts: the server refuses it, and her bubble
// says "Failed", although bob's receipt covers a counter above hers. Taken
// out of the group, she is told in the chat, her composer refuses, and
// nothing reaches the group; so again after her program starts anew.
TEST_F(Delivery, ARefusedTextFailsAndARemovedMemberIsToldAndCannotWrite) {
    ASSERT_NO_FATAL_FAILURE(start_side(alice, 0));
    ASSERT_NO_FATAL_FAILURE(start_side(carol, 1));
    ASSERT_TRUE(click_mark(carol, "Trio"));
    ASSERT_TRUE(shows_prefix(carol, "Members"));
    ASSERT_TRUE(click_mark(alice, "Trio"));
    ASSERT_TRUE(click_mark(alice, "Manage"));
    ASSERT_EQ(to_end(alice), 0);
    ASSERT_TRUE(click_mark(alice, "Mute carol"));
    ASSERT_TRUE(shows_prefix(alice, "Unmute carol"));

    ASSERT_EQ(type(carol, "muted post"), 0);
    ASSERT_EQ(key(carol, "Return"), 0);
    ASSERT_TRUE(bubble(carol, "muted post", "Failed"));

    ASSERT_TRUE(click_mark(alice, "Remove carol"));
    ASSERT_TRUE(click_mark(alice, "Keep their messages"));
    const std::string told = "You were removed from this group.";
    ASSERT_TRUE(shows_prefix(carol, told));
    ASSERT_EQ(type(carol, "after removal"), 0);
    ASSERT_EQ(key(carol, "Return"), 0);
    ASSERT_TRUE(shows_prefix(carol, "notice: Not sent: you were removed from this group."));
    EXPECT_EQ(bubbles_of(qvsigned::boxes_in(carol.marks()), "after removal"), 0);
    EXPECT_EQ(state_of(qvsigned::boxes_in(carol.marks()), "muted post"), "Failed");

    ASSERT_NO_FATAL_FAILURE(end(carol));
    ASSERT_NO_FATAL_FAILURE(start_side(carol, 1));
    ASSERT_TRUE(shows_prefix(carol, told)) << "the chat left open comes back, and still says so";

    // alice's chat never got either of carol's texts: her own, sent after
    // them, is there
    ASSERT_TRUE(click_mark(alice, "Back"));
    ASSERT_TRUE(shows_prefix(alice, "Manage"));
    ASSERT_EQ(type(alice, "still three"), 0);
    ASSERT_EQ(key(alice, "Return"), 0);
    ASSERT_TRUE(shows_prefix(alice, "still three — "));
    const std::vector<Box> seen = qvsigned::boxes_in(alice.marks());
    EXPECT_EQ(bubbles_of(seen, "muted post") + bubbles_of(seen, "after removal"), 0);
}

// bob, taken out of a channel by its admin, is told in the channel's own
// words where his composer was, and what he types there is refused with
// them: nothing reaches the channel. carol is in it too: the admin cannot
// take out the last member beside her (the key would be hers alone).
TEST_F(Delivery, AMemberTakenOutOfAChannelIsToldInItsWords) {
    ASSERT_NO_FATAL_FAILURE(start_side(alice, 0));
    ASSERT_NO_FATAL_FAILURE(start_side(bob, 1));
    ASSERT_NO_FATAL_FAILURE(start_side(carol, 2));
    for (const Person *p : {&alice, &bob, &carol}) ASSERT_TRUE(shows_prefix(*p, "screen:roster"));
    ASSERT_NO_FATAL_FAILURE(new_channel(alice, "lobby", true));
    ASSERT_TRUE(click_mark(alice, "Manage"));
    for (const Person *p : {&carol, &bob}) {
        ASSERT_NO_FATAL_FAILURE(directory_lists(*p, "lobby"));
        ASSERT_TRUE(click_mark(*p, "Join"));
        ASSERT_TRUE(click_first(alice, "Approve"));
        ASSERT_TRUE(click_mark(*p, "Open"));
        ASSERT_TRUE(shows_prefix(*p, "Members"));
    }
    ASSERT_EQ(to_end(alice), 0);
    ASSERT_TRUE(click_first(alice, "Remove bob"));
    ASSERT_TRUE(click_mark(alice, "Keep their messages"));

    const std::string told = "You were removed from this channel.";
    ASSERT_TRUE(shows_prefix(bob, told)) << "alice's window:\n" << qvtest::read_file(alice.marks());
    ASSERT_EQ(type(bob, "still here"), 0);
    ASSERT_EQ(key(bob, "Return"), 0);
    ASSERT_TRUE(shows_prefix(bob, "notice: Not sent: you were removed from this channel."));
    EXPECT_EQ(bubbles_of(qvsigned::boxes_in(bob.marks()), "still here"), 0);
    qvgui::XPicture look;
    EXPECT_TRUE(qvgui::x_wait([&] { return look.grab(bob.win) && look.bitmap(); }, 120000)) << look.why;
    EXPECT_TRUE(look.save("delivery-removed-channel.png"));
    // carol, still in it, has what alice says after, and nothing of bob's
    ASSERT_TRUE(click_mark(alice, "Back"));
    ASSERT_TRUE(shows_prefix(alice, "Manage"));
    ASSERT_EQ(type(alice, "after bob"), 0);
    ASSERT_EQ(key(alice, "Return"), 0);
    ASSERT_TRUE(shows_prefix(carol, "after bob — "));
    EXPECT_EQ(bubbles_of(qvsigned::boxes_in(carol.marks()), "still here"), 0);
    EXPECT_EQ(bubbles_of(qvsigned::boxes_in(alice.marks()), "still here"), 0);
}

// bob's text leaves while the server is stopped, and his program is killed
// before any answer could come; the server then delivers it, and alice reads
// it and goes back to her list. Started again, bob's program does not leave
// the text "Sending…": it ends "Read", and alice has it once.
TEST_F(Delivery, ATextOfAKilledProgramIsSettledOnceItStartsAgain) {
    ASSERT_NO_FATAL_FAILURE(start_side(alice, 0));
    ASSERT_NO_FATAL_FAILURE(start_side(bob, 1));
    ASSERT_TRUE(shows_prefix(alice, "screen:roster"));
    ASSERT_TRUE(click_mark(bob, "alice"));
    ASSERT_TRUE(shows_prefix(bob, "hello bob — "));

    // The server stops reading: what bob's program sends waits in the
    // kernel at the server's end. A text's frame is larger than anything
    // else it sends meanwhile (a typing notice), and it leaves only once
    // the text is in bob's message file.
    {
        const Paused server(srv);
        ASSERT_TRUE(server.ok);
        ASSERT_EQ(type(bob, "are you there"), 0);
        const long before = unread_from(bob.program->pid, srv.port);
        ASSERT_GE(before, 0);
        ASSERT_EQ(key(bob, "Return"), 0);
        ASSERT_TRUE(bubble(bob, "are you there", "Sending…"));
        ASSERT_TRUE(qvgui::x_wait([&] { return unread_from(bob.program->pid, srv.port) >= before + kTextFrameMin; }, 120000))
            << "bob's text never reached the server's end";
        kill(bob.program->pid, SIGKILL);
    }
    ASSERT_TRUE(bob.program->wait_exit(60000));
    // delivered while bob's program is gone: alice's list counts it unread;
    // she reads it and goes back to her list, which counts nothing then,
    // and where nothing she sees says more of it
    ASSERT_TRUE(unread(alice, "bob", true));
    ASSERT_TRUE(click_mark(alice, "bob"));
    ASSERT_TRUE(shows_prefix(alice, "are you there — "));
    ASSERT_EQ(key(alice, "Escape"), 0);
    ASSERT_TRUE(unread(alice, "bob", false));

    ASSERT_NO_FATAL_FAILURE(start_side(bob, 1));
    ASSERT_NO_FATAL_FAILURE(open_chat(bob, "alice"));
    ASSERT_TRUE(shows_prefix(bob, "are you there — "));
    ASSERT_TRUE(bubble(bob, "are you there", "Read"));
    ASSERT_TRUE(click_mark(alice, "bob"));
    ASSERT_TRUE(shows_prefix(alice, "are you there — "));
    EXPECT_EQ(bubbles_of(qvsigned::boxes_in(alice.marks()), "are you there"), 1);
}

// bob's text leaves while the server is stopped and waits unanswered at
// its end, until his program gives the silent connection up ("Reconnecting…",
// past its bound). Nobody knows yet whether it arrives: his bubble stays
// "Sending…", not "Failed", and rightly, for once the server goes on it
// delivers the text to alice, whose chat is open. bob's program sends it
// again; his bubble settles, and alice has it once.
TEST_F(Delivery, ATextLeftUnansweredByAnOutageIsSettledOnceTheServerGoesOn) {
    ASSERT_NO_FATAL_FAILURE(both_in_their_chat());

    const std::string text = "still there";
    {
        const Paused server(srv);
        ASSERT_TRUE(server.ok);
        ASSERT_EQ(type(bob, text), 0);
        const long before = unread_from(bob.program->pid, srv.port);
        ASSERT_GE(before, 0);
        ASSERT_EQ(key(bob, "Return"), 0);
        ASSERT_TRUE(bubble(bob, text, "Sending…"));
        ASSERT_TRUE(qvgui::x_wait([&] { return unread_from(bob.program->pid, srv.port) >= before + kTextFrameMin; }, 120000))
            << "bob's text never reached the server's end";
        ASSERT_TRUE(shows_prefix(bob, "notice: Reconnecting…"));
        EXPECT_EQ(state_of(qvsigned::boxes_in(bob.marks()), text), "Sending…") << "told before anybody knows";
    }
    ASSERT_TRUE(shows_prefix(alice, text + " — "));
    ASSERT_TRUE(shows(bob, "\"" + text + "\" as Sent or Read", [&](const std::vector<Box> &bs) {
        const std::string state = state_of(bs, text);
        return state == "Sent" || state == "Read";
    }));
    // what bob sends after it reaches alice after both of its copies
    ASSERT_EQ(type(bob, "and now"), 0);
    ASSERT_EQ(key(bob, "Return"), 0);
    ASSERT_TRUE(shows_prefix(alice, "and now — "));
    EXPECT_EQ(bubbles_of(qvsigned::boxes_in(alice.marks()), text), 1);
    EXPECT_EQ(bubbles_of(qvsigned::boxes_in(bob.marks()), text), 1);
    const std::string settled = state_of(qvsigned::boxes_in(bob.marks()), text);
    EXPECT_TRUE(settled == "Sent" || settled == "Read") << settled;
}

// alice and bob in their direct chat, on a server of the test build that
// stops itself once the answer to a finished upload is out (a file's or a
// voice note's): the message that names it then waits unanswered. The
// server publishes the build's sticker pack, and both programs' sound goes
// to a sound server started here, whose source plays a tone.
struct Kinds : Delivery {
    qvsound::SoundServer sound;
    qvtest::TempDir files;  // what bob attaches

    void before_start() override {
        ASSERT_TRUE(sound.start()) << sound.why;
        srv.product = false;
        srv.env["QVS_TEST_STOP_AFTER_UPLOAD"] = "1";
        std::error_code ec;
        std::filesystem::create_directories(srv.data + "/packs", ec);
        std::filesystem::copy(std::string(QV_PACK_DIR) + "/stickers", srv.data + "/packs/stickers",
                              std::filesystem::copy_options::recursive, ec);
        ASSERT_FALSE(ec) << ec.message();
        // the programs ask the sound server alone
        for (const Person *p : {&alice, &bob}) qvtest::write_file(p->dir.file("allegro5.cfg"), "[audio]\ndriver = pulseaudio\n");
    }
    void TearDown() override {
        if (srv.proc) kill(srv.proc->pid, SIGCONT);  // a case that failed while it was stopped
    }
    std::string downloads() const { return alice.data() + "/downloads"; }
    // The pointer on bob's bubble TEXT, then a click on the "↩" beside it.
    ::testing::AssertionResult reply_to(const std::string &text) {
        Box b;
        if (auto r = first(bob, text + " — ", &b); !r) return r;
        if (act(bob, "mousemove --window " + std::to_string(bob.win) + " " + std::to_string(static_cast<int>(b.x + b.w / 2)) + " " +
                         std::to_string(static_cast<int>(b.y + b.h / 2))) != 0)
            return ::testing::AssertionFailure() << "the pointer did not move";
        Box arrow;
        if (auto r = box(bob, "\xe2\x86\xa9", &arrow); !r) return r;
        if (click(bob, static_cast<int>(arrow.x + arrow.w / 2), static_cast<int>(arrow.y + arrow.h / 2)) != 0)
            return ::testing::AssertionFailure() << "the click on the arrow failed";
        return ::testing::AssertionSuccess();
    }
};

// For each kind bob sends (a sticker, a reply, a text with a link, a file,
// a voice note), his program is killed while the message waits unanswered
// at the stopped server; the server then delivers it to alice, whose chat
// is open. Started again, bob's program sends it again by itself: alice has
// it once, as the kind it was (the sticker drawn as a sticker, the reply
// quoting her message, the file's bytes as they were, the note playing
// for its length), and bob's window says "Read" of it.
TEST_F(Kinds, EachKindAKilledProgramLeftSendingReachesThePeerOnce) {
    const std::string report = files.file("report.bin");
    ASSERT_EQ(qvtest::run_command("head -c 200000 /dev/urandom > '" + report + "'"), 0);
    const std::string sent_bytes = qvtest::read_file(report);
    ASSERT_NO_FATAL_FAILURE(both_in_their_chat());

    const auto exactly = [](const std::string &label) {
        return [label](const std::vector<Box> &bs) {
            return std::count_if(bs.begin(), bs.end(), [&](const Box &b) { return b.label == label; }) == 1;
        };
    };
    const struct Case {
        const char *kind;
        bool upload;                          // the server stops itself once its upload is answered
        std::string head;                     // what bob's and alice's marks of it start with, before " — "
        std::function<void()> ready, send;    // what bob does in his window before it goes, and to send it
        std::function<void()> alice_has_it;   // what alice's window shows of it, and does with it
    } cases[] = {
        {"a sticker", false, "grin",
         [&] {
             ASSERT_TRUE(click_mark(bob, ":)"));
             ASSERT_TRUE(click_mark(bob, "Stickers"));
         },
         [&] { ASSERT_TRUE(click_mark(bob, "sticker: grin")); },
         [&] { ASSERT_TRUE(shows(alice, "the sticker \"grin\" once", exactly("grin"))); }},
        {"a reply", false, "quoting you",
         [&] {
             ASSERT_TRUE(reply_to("hello bob"));
             ASSERT_EQ(type(bob, "quoting you"), 0);
         },
         [&] { ASSERT_EQ(key(bob, "Return"), 0); },
         [&] { ASSERT_TRUE(shows(alice, "the quote of her message once", exactly("quote: You: hello bob"))); }},
        {"a text with a link", false, "see https://example.inva",
         [&] { ASSERT_EQ(type(bob, "see https://example.invalid/kept"), 0); },
         [&] { ASSERT_EQ(key(bob, "Return"), 0); },
         [] {}},
        {"a file", true, "report.bin",
         [&] {
             ASSERT_TRUE(click_mark(bob, "attach"));
             ASSERT_TRUE(qvgui::x_wait([] { return qvgui::x_viewable("Attach a file"); }, 120000)) << bob.log();
         },
         [&] { ASSERT_TRUE(qvapp::pick_in_file_dialog("Attach a file", report)); },
         [&] {
             ASSERT_TRUE(click_mark(alice, "Download"));
             ASSERT_TRUE(qvgui::x_wait([&] { return qvtest::read_file(downloads() + "/report.bin") == sent_bytes; }, 120000))
                 << "alice's copy is not the file bob sent" << alice.log();
         }},
        {"a voice note", true, "Voice note",
         [&] {
             ASSERT_TRUE(click_mark(bob, "Record"));
             ASSERT_TRUE(shows_prefix(bob, "\xe2\x97\x8f Recording  0:02"));
         },
         [&] { ASSERT_TRUE(click_mark(bob, "Record")); },
         [&] {
             ASSERT_TRUE(click_first(alice, "Voice note"));
             ASSERT_TRUE(qvgui::x_wait([&] { return alice.log().find("voice: played to its end") != std::string::npos; }, 120000))
                 << alice.log();
             // as long as bob recorded: two seconds of the tone and the time his second click took
             const std::string log = alice.log();
             const size_t at = log.find("voice: playing ");
             ASSERT_NE(at, std::string::npos) << log;
             EXPECT_GE(std::atof(log.c_str() + at + std::strlen("voice: playing ")), 2.0) << log;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string head = c.head + " — ";
        ASSERT_NO_FATAL_FAILURE(c.ready());
        {
            // the server stopped by the test, or by itself once it answered the
            // upload: what bob's program sends then stays unread at its end
            const Paused server(srv, !c.upload);
            ASSERT_TRUE(server.ok);
            const long before = c.upload ? 0 : unread_from(bob.program->pid, srv.port);
            ASSERT_GE(before, 0);
            ASSERT_NO_FATAL_FAILURE(c.send());
            if (c.upload) {
                ASSERT_TRUE(qvgui::x_wait([&] { return state_of_process(srv.proc->pid) == 'T'; }, 120000)) << "the upload was never answered";
            }
            ASSERT_TRUE(bubble(bob, c.head, "Sending…"));
            // a message's frame is larger than anything else the program sends meanwhile
            ASSERT_TRUE(qvgui::x_wait([&] { return unread_from(bob.program->pid, srv.port) >= before + kTextFrameMin; }, 120000))
                << "the message never reached the server's end";
            kill(bob.program->pid, SIGKILL);
        }
        ASSERT_TRUE(bob.program->wait_exit(60000));
        // delivered while bob's program is gone; alice reads it in her open chat
        ASSERT_TRUE(shows_prefix(alice, head));

        ASSERT_NO_FATAL_FAILURE(start_side(bob, 1));
        ASSERT_NO_FATAL_FAILURE(open_chat(bob, "alice"));
        ASSERT_TRUE(bubble(bob, c.head, "Read"));
        // her window has it once, as it was sent
        ASSERT_TRUE(shows(alice, "\"" + c.head + "\" once", [&](const std::vector<Box> &bs) {
            return std::count_if(bs.begin(), bs.end(), [&](const Box &b) { return b.label.rfind(head, 0) == 0; }) == 1;
        }));
        ASSERT_NO_FATAL_FAILURE(c.alice_has_it());
        EXPECT_EQ(bubbles_of(qvsigned::boxes_in(alice.marks()), c.head), 1);
        EXPECT_EQ(bubbles_of(qvsigned::boxes_in(bob.marks()), c.head), 1);
    }
    // what each window shows of them, to be looked at
    for (const Person *p : {&alice, &bob}) {
        qvgui::XPicture look;
        EXPECT_TRUE(qvgui::x_wait([&] { return look.grab(p->win) && look.bitmap(); }, 120000)) << look.why;
        EXPECT_TRUE(look.save("delivery-kinds-" + p->name + ".png"));
    }
}

}  // namespace
