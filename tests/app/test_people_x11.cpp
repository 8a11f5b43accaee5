// Who and what a window shows for a conversation and its people: three
// people (alice, bob, carol) with display names of two words, alice with a
// profile photo, on the project's server and their own `quorvane` processes
// on this suite's X server (with openbox), all started here and stopped by
// pid. Everything they do goes through the X server (xdotool clicks, typing
// and keys) at the places each program said its last frame drew things
// (QV_MARKS_FILE); what is checked is read there and from the windows'
// pixels. Only the names and the photo are set through the worker, before
// the programs start.
#include "app.h"
#include "app_support.h"
#include "app_x11_support.h"
#include "engine_support.h"
#include "gui_bench.h"
#include "qv_test_support.h"
#include "registered_support.h"
#include "signed_in_x11_support.h"

#include "screen_newgroup.h"
#include "screen_roster.h"
#include "ui_edit_support.h"
#include "ui_palette.h"
#include "worker.h"

#include <allegro5/allegro_image.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

auto *xs = qvgui::use_x_server(true);

using qvsigned::Box;
using qvsigned::H;
using qvsigned::Person;

qvapp::RegisteredOnce &registered() {
    static qvapp::RegisteredOnce once{{"alice", "bob", "carol"}};
    return once;
}

bool starts(const std::string &s, const std::string &prefix) { return s.rfind(prefix, 0) == 0; }

struct People : qvsigned::SignedIn {
    qvapp::KitScope kit{1};  // the palette the windows are read with
    Person alice{"alice"}, bob{"bob"}, carol{"carol"};
    std::unique_ptr<qvsigned::FormMap> map;

    void SetUp() override {
        QV_NEED_X();
        ASSERT_TRUE(al.ok);
        std::string why;
        ASSERT_TRUE(registered().start_copies(srv, {alice.data(), bob.data(), carol.data()}, &why)) << why;
        ASSERT_NO_FATAL_FAILURE(prepare());
        map = std::make_unique<qvsigned::FormMap>();
        ASSERT_TRUE(map->ok());
        kit.use();
    }
    // Signed in here once: everyone's id and display name, alice's photo (a
    // plain red square, told apart from any colour of the palette).
    void prepare() {
        signed_in_here({&alice, &bob, &carol}, [&](const std::vector<quorvane_app *> &r) {
            const char *names[3] = {"Alice Liddell", "Bob Stone", "Carol Jones"};
            for (size_t i = 0; i < 3; i++) ASSERT_EQ(quorvane_worker_set_self_profile(r[i]->worker, names[i], ""), 0);
            const std::string png = alice.dir.file("face.png");
            qvgui::BitmapPtr face = qvgui::memory_bitmap(64, 64);
            ALLEGRO_BITMAP *was = al_get_target_bitmap();
            al_set_target_bitmap(face.get());
            al_clear_to_color(al_map_rgb(255, 0, 0));
            al_set_target_bitmap(was);
            ASSERT_TRUE(al_save_bitmap(png.c_str(), face.get()));
            const std::string body = qvtest::read_file(png);
            quorvane_worker *w = r[0]->worker;
            ASSERT_EQ(quorvane_worker_set_avatar(w, reinterpret_cast<const uint8_t *>(body.data()), body.size(), "image/png"), 0);
            quorvane_file_meta own{};
            ASSERT_TRUE(qvapp::tick_all_until({r[0]}, [&] { return quorvane_worker_self_avatar(w, &own) == 1; }));
        });
    }

    // P's program started (again) on its data, its window in the SLOT-th
    // place; the list shown.
    void open(Person &p, int slot) {
        ASSERT_NO_FATAL_FAILURE(start_side(p, slot));
        Box b;
        ASSERT_TRUE(box(p, "+", &b));
    }
    void close(Person &p) {
        kill(p.program->pid, SIGTERM);
        if (!p.program->wait_exit(60000)) kill(p.program->pid, SIGKILL);
        p.program.reset();
    }
    // FROM starts the direct chat with TO from the list's name field and says TEXT in it.
    void chat_with(const Person &from, const Person &to, const std::string &text) {
        ASSERT_TRUE(click_field(from, map->box(map->r->roster.area)));
        ASSERT_EQ(type(from, to.name), 0);
        ASSERT_EQ(key(from, "Return"), 0);
        Box b;
        ASSERT_TRUE(box(from, "Safety number", &b));
        say(from, text);
    }
    // P types TEXT into the open chat's composer and sends it; its bubble shows.
    void say(const Person &p, const std::string &text) {
        ASSERT_EQ(type(p, text), 0);
        ASSERT_EQ(key(p, "Return"), 0);
        Box b;
        ASSERT_TRUE(first(p, text + " — ", &b));
    }
    // P makes the group NAME with WHO from the list's "+" menu; its chat opens.
    void make_group(const Person &p, const std::string &name, const std::vector<const Person *> &who) {
        ASSERT_TRUE(menu(p, "New group…"));
        Box b;
        ASSERT_TRUE(box(p, "Create group", &b));
        ASSERT_TRUE(click_field(p, map->box(map->r->newgroup.name_area)));
        ASSERT_EQ(type(p, name), 0);
        ASSERT_TRUE(click_field(p, map->box(map->r->newgroup.member_area)));
        for (const Person *q : who) {
            ASSERT_EQ(type(p, q->name), 0);
            ASSERT_EQ(key(p, "Return"), 0);
            ASSERT_TRUE(box(p, "Remove " + q->name, &b));
        }
        ASSERT_TRUE(click_mark(p, "Create group"));
        ASSERT_TRUE(box(p, "Manage", &b));
    }
    // P's chat open on its information; Back leaves it.
    void manage(const Person &p) {
        ASSERT_TRUE(click_mark(p, "Manage"));
        Box b;
        ASSERT_TRUE(box(p, "Leave group", &b));
    }
    // On the information P shows, USERNAME typed into the field left of "Add" and added.
    void add(const Person &p, const std::string &username) {
        Box field;
        ASSERT_TRUE(box(p, "add field", &field));
        ASSERT_TRUE(click_field(p, field));
        ASSERT_EQ(type(p, username), 0);
        ASSERT_EQ(key(p, "Return"), 0);
        ASSERT_EQ(to_end(p), 0);
        Box b;
        ASSERT_TRUE(first(p, "Remove ", &b)) << "no member's row offers its removal";
    }
    // Until P's last frame drew a label starting PREFIX; its label. Read
    // from the marks alone: nothing moves the pointer over P's window, so
    // only the program itself can draw the frame that shows it.
    ::testing::AssertionResult drawn_alone(const Person &p, const std::string &prefix, std::string *label = nullptr) {
        return shows(p, "\"" + prefix + "…\"", [&](const std::vector<Box> &bs) {
            for (const Box &b : bs)
                if (starts(b.label, prefix)) {
                    if (label) *label = b.label;
                    return true;
                }
            return false;
        });
    }
    // Until P's window drew no frame for two seconds: a frame's marks are
    // written aside and renamed over the file, a new inode each frame.
    ::testing::AssertionResult idle(const Person &p) {
        ino_t last = 0;
        auto since = std::chrono::steady_clock::now();
        if (qvgui::x_wait(
                [&] {
                    ino_t frame = 0;
                    std::vector<Box> bs;
                    if (qvsigned::frame_in(p.marks(), &frame, &bs) && frame != last) {
                        last = frame;
                        since = std::chrono::steady_clock::now();
                    }
                    return std::chrono::steady_clock::now() - since >= std::chrono::seconds(2);
                },
                120000))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure();
    }
    void trio();
    // The colour at the top of the picture of the list's row B: inside its
    // circle, above the initials drawn in its middle.
    uiedit::Rgb row_picture(ALLEGRO_BITMAP *shot, const Box &b) const {
        const float s = b.h - 12;
        return uiedit::pixel(shot, static_cast<int>(b.x + 8 + s / 2), static_cast<int>(b.y + 6 + 0.15f * s));
    }
};

// A process stopped for its life (SIGSTOP) and let go on at its end.
struct Paused {
    pid_t pid;
    explicit Paused(pid_t p) : pid(p) { (void)kill(pid, SIGSTOP); }
    void resume() {
        if (pid > 0) (void)kill(pid, SIGCONT);
        pid = -1;
    }
    ~Paused() { resume(); }
};

bool red(const uiedit::Rgb &c) { return c.r > 200 && c.g < 60 && c.b < 60; }

// A group's and a channel's picture is their own or their initials, never
// the photo of the member who happens to be the only other one in them;
// a direct chat's is the peer's photo.
TEST_F(People, AGroupOrChannelOfTwoIsNotPicturedAsItsOtherMember) {
    ASSERT_NO_FATAL_FAILURE(open(alice, 0));
    ASSERT_NO_FATAL_FAILURE(open(bob, 1));

    // alice makes a group and a private channel with bob alone in each, and
    // then a direct chat: bob's list holds them in that order
    ASSERT_NO_FATAL_FAILURE(make_group(alice, "Pair", {&bob}));
    ASSERT_NO_FATAL_FAILURE(say(alice, "in pair"));
    ASSERT_EQ(key(alice, "Escape"), 0);
    ASSERT_NO_FATAL_FAILURE(new_channel(alice, "lobby", false));
    ASSERT_NO_FATAL_FAILURE(manage(alice));
    ASSERT_NO_FATAL_FAILURE(add(alice, "bob"));
    ASSERT_TRUE(click_mark(alice, "Back"));
    ASSERT_NO_FATAL_FAILURE(say(alice, "in lobby"));
    ASSERT_EQ(key(alice, "Escape"), 0);
    ASSERT_NO_FATAL_FAILURE(chat_with(alice, bob, "hello bob"));

    // bob has read each: what alice sent into them before her text (her
    // name, her photo) is in his store
    for (const char *title : {"Pair", "lobby", "Alice Liddell"}) {
        ASSERT_TRUE(click_mark(bob, title));
        Box b;
        ASSERT_TRUE(first(bob, title == std::string("Pair") ? "in pair — " : title == std::string("lobby") ? "in lobby — " : "hello bob — ", &b));
        ASSERT_EQ(key(bob, "Escape"), 0);
        ASSERT_TRUE(box(bob, "+", &b));
    }

    // Started again, bob's program asks for the rows' pictures from the top
    // down, one at a time: once the direct chat's (the last row) shows
    // alice's photo, each row above had its answer.
    close(bob);
    ASSERT_NO_FATAL_FAILURE(open(bob, 1));
    Box pair, lobby, dm;
    ASSERT_TRUE(box(bob, "Pair", &pair));
    ASSERT_TRUE(box(bob, "lobby", &lobby));
    ASSERT_TRUE(box(bob, "Alice Liddell", &dm));
    ASSERT_LT(pair.y, dm.y);
    ASSERT_LT(lobby.y, dm.y);
    qvgui::XPicture look;
    ASSERT_TRUE(qvgui::x_wait(
        [&] {
            (void)qvgui::x_pointer_to(bob.win, 2, H - 2);
            return look.grab(bob.win) && look.bitmap() && red(row_picture(look.bitmap(), dm));
        },
        120000))
        << "alice's photo never showed on the direct chat's row" << bob.log();
    ASSERT_TRUE(look.grab(bob.win) && look.bitmap());
    EXPECT_TRUE(row_picture(look.bitmap(), pair) == uiedit::slot_rgb(UI_COL_ACCENT)) << "the group's row is not pictured by its initials";
    EXPECT_TRUE(row_picture(look.bitmap(), lobby) == uiedit::slot_rgb(UI_COL_ACCENT)) << "the channel's row is not pictured by its initials";
    (void)look.save("people-list-bob.png");

    // nor do their chats' headers show a picture before the title
    const float s = map->r->scale;
    for (const char *title : {"Pair", "lobby"}) {
        ASSERT_TRUE(click_mark(bob, title));
        Box header;
        ASSERT_TRUE(box(bob, "Members", &header)) << title;
        ASSERT_TRUE(box(bob, title, &header));
        EXPECT_LT(header.x, 16 * s + 1) << title << "'s header draws a picture before its title";
        ASSERT_EQ(key(bob, "Escape"), 0);
        ASSERT_TRUE(box(bob, "+", &header));
    }
}


// A channel's join request names the person as the admin's device knows
// them: bob by the display name his profile gave in their direct chat and
// the username she looked him up by, carol, who started her chat with
// alice, by her display name alone. Each request shows on alice's open
// information screen when it comes, with no input to her window, and so
// do the members once approved, named as their requests were: a member
// record made for one who comes (again) holds no name of its own.
TEST_F(People, AJoinRequestNamesThePersonAndShowsWhenItComes) {
    ASSERT_NO_FATAL_FAILURE(open(alice, 0));
    ASSERT_NO_FATAL_FAILURE(open(bob, 1));
    ASSERT_NO_FATAL_FAILURE(open(carol, 2));
    ASSERT_NO_FATAL_FAILURE(chat_with(alice, bob, "hello bob"));
    Box b;
    ASSERT_TRUE(box(alice, "Bob Stone", &b)) << "bob's client answers alice's profile with his: the chat's title";
    ASSERT_EQ(key(alice, "Escape"), 0);
    ASSERT_NO_FATAL_FAILURE(chat_with(carol, alice, "hello alice"));
    ASSERT_TRUE(box(alice, "Carol Jones", &b)) << "carol's chat in alice's list";
    ASSERT_EQ(key(carol, "Escape"), 0);
    ASSERT_NO_FATAL_FAILURE(new_channel(alice, "lobby", true));
    ASSERT_NO_FATAL_FAILURE(manage(alice));

    // each finds it in the directory and asks to join; alice's window shows it by itself
    for (Person *p : {&bob, &carol}) {
        ASSERT_NO_FATAL_FAILURE(directory_lists(*p, "lobby"));
        ASSERT_TRUE(click_mark(*p, "Join"));
        ASSERT_TRUE(box(*p, "Requested", &b));
        ASSERT_TRUE(drawn_alone(alice, p == &bob ? "Bob Stone (@bob)" : "Carol Jones"));
    }
    std::string label;
    ASSERT_TRUE(drawn_alone(alice, "Carol Jones", &label));
    EXPECT_EQ(label, "Carol Jones") << "no username is known for carol here";

    // approved one after the other, by the button on each one's row
    for (const char *who : {"Bob Stone (@bob)", "Carol Jones"}) {
        ASSERT_TRUE(click_in_row(alice, who, "Approve"));
        ASSERT_TRUE(shows(alice, std::string("no request of ") + who, [&](const std::vector<Box> &bs) {
            return std::none_of(bs.begin(), bs.end(), [&](const Box &x) { return x.label == who; });
        }));
    }
    for (Person *p : {&bob, &carol}) ASSERT_TRUE(box(*p, "Open", &b)) << p->name << "'s request was not approved";
    // their rows among the members, named as their requests were
    ASSERT_EQ(to_end(alice), 0);
    ASSERT_TRUE(first(alice, "Remove Bob Stone", &b));
    ASSERT_TRUE(first(alice, "Remove Carol Jones", &b));
}

// A group alice made with bob and carol, her window on its information:
// everyone's display name reached her (each client answers her profile).
void People::trio() {
    ASSERT_NO_FATAL_FAILURE(open(alice, 0));
    ASSERT_NO_FATAL_FAILURE(open(bob, 1));
    ASSERT_NO_FATAL_FAILURE(make_group(alice, "Trio", {&bob, &carol}));
    ASSERT_NO_FATAL_FAILURE(open(carol, 2));
    ASSERT_NO_FATAL_FAILURE(manage(alice));
    ASSERT_EQ(to_end(alice), 0);
    Box b;
    ASSERT_TRUE(first(alice, "Make mod Bob Stone", &b));
    ASSERT_TRUE(first(alice, "Make mod Carol Jones", &b));
}

// "@bo" offers "Bob Stone (@bob)" and completes to "@bob ", one word that
// every window draws whole as a mention, where the display name's first
// word alone was; bob's client takes it as a mention of him (the list's
// dot and his bubble in the mention colours) although his display name is
// another.
TEST_F(People, AMentionCompletesToTheUsernameAndReachesItsPerson) {
    ASSERT_NO_FATAL_FAILURE(trio());
    ASSERT_TRUE(click_mark(alice, "Back"));
    ASSERT_EQ(type(alice, "@bo"), 0);
    ASSERT_TRUE(click_first(alice, "Bob Stone (@bob)"));
    ASSERT_EQ(type(alice, "thanks"), 0);
    ASSERT_EQ(key(alice, "Return"), 0);
    Box said;
    ASSERT_TRUE(first(alice, "@bob thanks — ", &said)) << "the completion is the username";

    // bob's list: the group's dot in the mention colour; his chat: the bubble too
    Box row;
    ASSERT_TRUE(box(bob, "Trio", &row));
    const float m = map->r->scale;
    qvgui::XPicture look;
    ASSERT_TRUE(qvgui::x_wait(
        [&] {
            (void)qvgui::x_pointer_to(bob.win, 2, H - 2);
            return look.grab(bob.win) && look.bitmap() &&
                   uiedit::pixel(look.bitmap(), static_cast<int>(row.x + row.w - 64 * m), static_cast<int>(row.y + row.h / 2)) ==
                       uiedit::slot_rgb(UI_COL_BADGE);
        },
        120000))
        << "the list does not mark the group as mentioning bob";
    ASSERT_TRUE(click_mark(bob, "Trio"));
    ASSERT_TRUE(first(bob, "@bob thanks — ", &said));
    ASSERT_TRUE(qvgui::x_wait(
        [&] {
            return look.grab(bob.win) && look.bitmap() &&
                   uiedit::pixel(look.bitmap(), static_cast<int>(said.x + 4), static_cast<int>(said.y + said.h / 2)) ==
                       uiedit::slot_rgb(UI_COL_MENTION);
        },
        120000))
        << "bob's bubble is not in the mention colour";
    (void)look.save("people-mention-bob.png");
}

// bob never looked alice up (she made the group), so his device knows no
// username of hers: "@Al" and Tab complete to her display name of two
// words, which her window draws whole as a mention of her (the warning
// colour over "Liddell" too, where the first word alone was) in a bubble
// of the mention colour.
TEST_F(People, AMentionOfADisplayNameIsDrawnWholeForItsPerson) {
    ASSERT_NO_FATAL_FAILURE(trio());
    ASSERT_TRUE(click_mark(alice, "Back"));
    ASSERT_TRUE(click_mark(bob, "Trio"));
    ASSERT_EQ(type(bob, "@Al"), 0);
    ASSERT_EQ(key(bob, "Tab"), 0);
    ASSERT_EQ(type(bob, "hi"), 0);
    ASSERT_EQ(key(bob, "Return"), 0);
    Box said;
    ASSERT_TRUE(first(bob, "@Alice Liddell hi — ", &said)) << "no username known: the completion is the display name";

    ASSERT_TRUE(first(alice, "@Alice Liddell hi — ", &said));
    // Columns of the bubble's first line: where the text starts (the "@"),
    // and the span "Liddell" takes after "@Alice ", as the window's font
    // lays them out (a pixel of margin on each side for kerning).
    ALLEGRO_FONT *font = map->r->font;
    const int first_w = al_get_text_width(font, "@Alice "), whole_w = al_get_text_width(font, "@Alice Liddell");
    const uiedit::Rgb warn = uiedit::slot_rgb(UI_COL_WARNING), text = uiedit::slot_rgb(UI_COL_TEXT),
                      fill = uiedit::slot_rgb(UI_COL_MENTION);
    const auto dist = [](const uiedit::Rgb &a, const uiedit::Rgb &b) {
        return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
    };
    // a glyph's pixel nearer the warning colour than the text's, and far from the fill
    const auto warned = [&](const uiedit::Rgb &c) { return dist(c, warn) < dist(c, text) && dist(c, fill) > 60; };
    const auto plain = [&](const uiedit::Rgb &c) { return dist(c, text) < dist(c, warn) && dist(c, fill) > 60; };
    qvgui::XPicture look;
    int in_warning = 0, in_text = 0;
    ASSERT_TRUE(qvgui::x_wait(
        [&] {
            if (!look.grab(alice.win) || !look.bitmap()) return false;
            ALLEGRO_BITMAP *shot = look.bitmap();
            const int x0 = static_cast<int>(said.x), x1 = static_cast<int>(said.x + said.w);
            const int y0 = static_cast<int>(said.y), y1 = static_cast<int>(said.y + said.h);
            if (uiedit::pixel(shot, x0 + 4, y0 + static_cast<int>(said.h / 2)) != fill) return false;
            int start = -1;
            for (int x = x0; x < x1 && start < 0; x++)
                for (int y = y0; y < y1 && start < 0; y++)
                    if (warned(uiedit::pixel(shot, x, y))) start = x;
            if (start < 0) return false;
            in_warning = in_text = 0;
            // the upper half: the time under the text reaches into these columns
            for (int x = start + first_w + 1; x < start + whole_w - 1; x++)
                for (int y = y0; y < y0 + static_cast<int>(said.h / 2); y++) {
                    const uiedit::Rgb c = uiedit::pixel(shot, x, y);
                    in_warning += warned(c);
                    in_text += plain(c);
                }
            return in_warning > 0 && in_text == 0;
        },
        120000))
        << "\"Liddell\" is not drawn whole in the warning colour: " << in_text << " pixels of plain text there, " << in_warning
        << " of the warning colour";
    (void)look.save("people-mention-display-name-alice.png");
}

// "Make mod" on bob's row turns it to "Make admin" on the screen it was
// clicked on, with no other input: the screen drew the member list the
// server sent back only when the pointer moved.
TEST_F(People, MakeModChangesTheScreenItWasClickedOn) {
    ASSERT_NO_FATAL_FAILURE(trio());
    Box mod;
    ASSERT_TRUE(first(alice, "Make mod Bob Stone", &mod));
    // The server's answer must come after the click's own frames, as it
    // does from a server farther away or busier than this one: the server
    // waits, stopped, until alice's window has drawn its last frame.
    Paused paused(srv.proc->pid);
    ASSERT_EQ(click(alice, static_cast<int>(mod.x + mod.w / 2), static_cast<int>(mod.y + mod.h / 2)), 0);
    ASSERT_TRUE(idle(alice)) << "alice's window never stopped drawing";
    paused.resume();
    ASSERT_TRUE(drawn_alone(alice, "Make admin Bob Stone"));
}

}  // namespace
