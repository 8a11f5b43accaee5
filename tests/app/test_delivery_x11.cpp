// What a sender's window says of its own messages, and what a member taken
// out of a group is told, through the desktop program: the project's server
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
#include "ui_edit_support.h"
#include "ui_kit_support.h"
#include "ui_palette.h"

#include "worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <memory>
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

// The server stopped (SIGSTOP) for the scope: it takes no frame and answers none.
struct Paused {
    const qvtest::ServerProc &srv;
    bool ok;
    explicit Paused(const qvtest::ServerProc &s) : srv(s), ok(kill(s.proc->pid, SIGSTOP) == 0) {}
    ~Paused() {
        if (ok) kill(srv.proc->pid, SIGCONT);
    }
};

struct Delivery : qvsigned::SignedIn {
    qvapp::KitScope kit{1};  // the palette the windows are read with
    Person alice{"alice"}, bob{"bob"}, carol{"carol"};
    uint8_t group[16] = {}, chat[16] = {};

    void SetUp() override {
        QV_NEED_X();
        ASSERT_TRUE(al.ok);
        std::string why;
        ASSERT_TRUE(registered().start_copies(srv, {alice.data(), bob.data(), carol.data()}, &why)) << why;
        ASSERT_NO_FATAL_FAILURE(prepare());
    }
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
    // itself (when the program saved it before it ended), else from the list.
    void open_chat(const Person &p, const std::string &title) {
        bool chat = false;
        ASSERT_TRUE(shows(p, "the list or a chat", [&](const std::vector<Box> &bs) {
            chat = drew_prefix(bs, "Safety number");
            return chat || drew_prefix(bs, "+");
        }));
        if (!chat) {
            ASSERT_TRUE(click_mark(p, title));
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
        const long before = qvtest::received_unread(srv.port);
        ASSERT_GE(before, 0);
        ASSERT_EQ(key(bob, "Return"), 0);
        ASSERT_TRUE(bubble(bob, "are you there", "Sending…"));
        ASSERT_TRUE(qvgui::x_wait([&] { return qvtest::received_unread(srv.port) >= before + kTextFrameMin; }, 120000))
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

}  // namespace
