// Three people run a group through the desktop program: the project's server
// and three `quorvane` processes (the group's admin, its moderator-to-be and
// a member) on this suite's own X server with openbox, all started here and
// stopped by pid. Everything they do goes through the X server (xdotool
// clicks, typing and keys); what each window offers is read from the labels
// its last frame drew (QV_MARKS_FILE), in the order it drew them. A toolkit
// field is clicked where the program's own layout code, run here on a record
// of the windows' size with the program's fonts, puts it, and typed into once
// the window draws it with the focus.
#include "app.h"
#include "app_x11_support.h"
#include "engine_support.h"
#include "gui_bench.h"
#include "qv_test_support.h"
#include "signed_in_x11_support.h"

#include "screen_newgroup.h"
#include "screen_roster.h"
#include "ui_edit_support.h"
#include "ui_palette.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

auto *xs = qvgui::use_x_server(true);

constexpr int H = qvsigned::H;

using Map = qvsigned::FormMap;

struct Mark {
    int x = 0, y = 0;
    std::string label;
};

// The labels of the last frame in FILE, in the order drawn.
std::vector<Mark> marks_in(const std::string &file) {
    std::vector<Mark> out;
    std::istringstream in(qvtest::read_file(file));
    for (std::string line; std::getline(in, line);) {
        std::istringstream box(line);
        float mx, my, mw, mh;
        if (!(box >> mx >> my >> mw >> mh) || box.get() != ' ') continue;
        Mark m;
        std::getline(box, m.label);
        m.x = static_cast<int>(mx + mw / 2);
        m.y = static_cast<int>(my + mh / 2);
        out.push_back(m);
    }
    return out;
}

int count_prefix(const std::vector<Mark> &marks, const std::string &prefix) {
    return static_cast<int>(std::count_if(marks.begin(), marks.end(), [&](const Mark &m) { return m.label.rfind(prefix, 0) == 0; }));
}

using qvsigned::Person;

struct ThreePeople : qvsigned::SignedIn {
    qvapp::KitScope kit{1};  // the palette the windows are read with
    Person ada{"ada"}, mona{"mona"}, max{"max"};

    void SetUp() override {
        QV_NEED_X();
        ASSERT_TRUE(al.ok);
        ASSERT_TRUE(srv.start());
    }
    // PERSON's program registered and signed in by its own options, its
    // window in the SLOT-th place; everything after that is X input: the
    // recovery key registering offers is put off with "Later".
    void start(Person &p, int slot) {
        start_side(p, slot, {"--register"});
        ASSERT_TRUE(click_mark(p, "Later"));
    }
    // Until P's window drew what PRED wants of its labels; the pointer is
    // nudged now and then, so that a window with nothing to do draws again.
    template <class F> ::testing::AssertionResult shows(const Person &p, const std::string &what, F pred) {
        int nudge = 0;
        if (qvgui::x_wait(
                [&] {
                    if (pred(marks_in(p.marks()))) return true;
                    (void)qvgui::x_pointer_to(p.win, 2 + (nudge++ & 1), H - 2);
                    return false;
                },
                120000))
            return ::testing::AssertionSuccess();
        std::string last;
        for (const Mark &m : marks_in(p.marks())) last += m.label + "\n";
        return ::testing::AssertionFailure() << p.name << "'s window never drew " << what << "; its last labels:\n" << last << p.log();
    }
    ::testing::AssertionResult shows(const Person &p, const std::string &label) {
        return shows(p, "\"" + label + "\"", [&](const std::vector<Mark> &ms) { return count_prefix(ms, label) > 0; });
    }
    // Until P's window shows the conversation list: the "+" button's colour
    // where the list's layout puts it.
    bool on_list(const Person &p, const float *plus, float m) {
        qvgui::XPicture look;
        return qvgui::x_wait(
            [&] {
                if (!look.grab(p.win) || !look.bitmap()) return false;
                return uiedit::pixel(look.bitmap(), static_cast<int>(plus[0] + 8 * m), static_cast<int>(plus[1] + 8 * m)) ==
                       uiedit::slot_rgb(UI_COL_SECONDARY);
            },
            120000);
    }
    // P's window open on the group's information, from the list's row TITLE.
    void open_info(const Person &p, const std::string &title) {
        ASSERT_TRUE(click_first(p, title));
        ASSERT_TRUE(shows(p, "the chat's header", [](const std::vector<Mark> &ms) {
            return count_prefix(ms, "Manage") > 0 || count_prefix(ms, "Members") > 0;
        }));
        const std::vector<Mark> ms = marks_in(p.marks());
        ASSERT_TRUE(click_first(p, count_prefix(ms, "Manage") ? "Manage" : "Members"));
        ASSERT_TRUE(shows(p, "Leave group"));
        ASSERT_EQ(to_end(p), 0);
    }
    // The three programs, each on its list; ada first, so that she and no
    // other owns the server.
    void start_all(const Map &map) {
        ASSERT_TRUE(map.ok());
        const float *plus = map.r->roster.roster_plus, m = map.r->scale;
        ASSERT_NO_FATAL_FAILURE(start(ada, 0));
        ASSERT_TRUE(on_list(ada, plus, m)) << ada.log();
        ASSERT_NO_FATAL_FAILURE(start(mona, 1));
        ASSERT_NO_FATAL_FAILURE(start(max, 2));
        for (Person *p : {&mona, &max}) ASSERT_TRUE(on_list(*p, plus, m)) << p->log();
    }
    // P's new-group form, from the list's "+" menu.
    void new_group_form(const Person &p) {
        ASSERT_TRUE(menu(p, "New group\xe2\x80\xa6"));
        ASSERT_TRUE(shows(p, "Create group"));
    }
    // The form shown: the group NAME with MEMBERS typed in and made; P's chat with it opens.
    void make_group(const Map &map, const Person &p, const std::string &name, const std::vector<std::string> &members) {
        ASSERT_TRUE(click_field(p, map.box(map.r->newgroup.name_area)));
        ASSERT_EQ(act(p, "type --delay 20 '" + name + "'"), 0);
        ASSERT_TRUE(click_field(p, map.box(map.r->newgroup.member_area)));
        for (const std::string &who : members) {
            ASSERT_EQ(act(p, "type --delay 20 '" + who + "'"), 0);
            ASSERT_EQ(act(p, "key Return"), 0);
            ASSERT_TRUE(shows(p, "Remove " + who));
        }
        ASSERT_TRUE(click_first(p, "Create group"));
        ASSERT_TRUE(shows(p, "Manage"));
    }
    // TEXT typed into the group information's field FIELD ("add field",
    // "rename field"), then Enter.
    void enter_in(const Person &p, const std::string &field, const std::string &text) {
        qvsigned::Box b;
        ASSERT_TRUE(exactly(p, field, &b));
        ASSERT_TRUE(click_field(p, b));
        ASSERT_EQ(act(p, "type --delay 20 '" + text + "'"), 0);
        ASSERT_EQ(act(p, "key Return"), 0);
    }
    // The first label of P's frames that is exactly LABEL, once it stays where it is.
    ::testing::AssertionResult exactly(const Person &p, const std::string &label, qvsigned::Box *out) {
        return steady(p, "\"" + label + "\"", [&](const std::vector<qvsigned::Box> &bs, qvsigned::Box *b) {
            const auto it = std::find_if(bs.begin(), bs.end(), [&](const qvsigned::Box &m) { return m.label == label; });
            return it != bs.end() && (*b = *it, true);
        }, out);
    }
};

TEST_F(ThreePeople, AGroupIsRunThroughTheWindowsAlone) {
    // signed in: each window shows the list, whose "+" lies where the layout put it
    Map map;
    ASSERT_NO_FATAL_FAILURE(start_all(map));

    // ada makes "Team" on the new-group screen, from the list's "+" menu
    ASSERT_NO_FATAL_FAILURE(new_group_form(ada));
    // the empty form as the window shows it, the pointer off every control
    ASSERT_TRUE(qvgui::x_pointer_to(ada.win, 2, H - 2));
    ASSERT_TRUE(qvgui::x_wait([&] { return qvapp::file_pointer_at(ada.marks(), 2, H - 2); }, 120000)) << "the move was never taken";
    // The marks are written just before their frame is shown, so a picture
    // taken once they name the form could still be the list's (seen on a
    // busy machine): it is taken again until it is the form's, or the wait
    // ends and the last one says how it differs.
    qvgui::XPicture look;
    const auto form_shown = [&] {
        return look.grab(ada.win) && count_prefix(marks_in(ada.marks()), "Create group") > 0 && look.save("e2e-newgroup-light.png") &&
               qvgui::matches_golden("e2e-newgroup-light.png", 600);
    };
    if (!qvgui::x_wait(form_shown, 120000)) {
        EXPECT_TRUE(qvgui::matches_golden("e2e-newgroup-light.png", 600));
    }
    ASSERT_NO_FATAL_FAILURE(make_group(map, ada, "Team", {"mona", "max"}));

    // ada's information: four buttons on each other member; mona made a moderator
    ASSERT_TRUE(click_first(ada, "Manage"));
    ASSERT_TRUE(shows(ada, "Leave group"));
    ASSERT_EQ(to_end(ada), 0);
    ASSERT_TRUE(shows(ada, "two members' buttons", [](const std::vector<Mark> &ms) {
        return count_prefix(ms, "Make mod ") == 2 && count_prefix(ms, "Remove ") == 2 && count_prefix(ms, "Unmute ") == 2;
    }));
    ASSERT_TRUE(click_first(ada, "Make mod mona"));

    // mona, a moderator now: rename and retention, nothing on ada's row, three on max's
    open_info(mona, "Team");
    ASSERT_TRUE(shows(mona, "a moderator's controls", [](const std::vector<Mark> &ms) {
        return count_prefix(ms, "Rename") == 1 && count_prefix(ms, "Add") == 0 && count_prefix(ms, "Moderators") == 0 &&
               count_prefix(ms, "Remove ") == 1 && count_prefix(ms, "Make ") == 0;
    }));
    // max, a member: leave, the modes, nothing on anyone
    open_info(max, "Team");
    ASSERT_TRUE(shows(max, "a member's controls", [](const std::vector<Mark> &ms) {
        return count_prefix(ms, "Rename") == 0 && count_prefix(ms, "Remove ") == 0 && count_prefix(ms, "30d") == 0 &&
               count_prefix(ms, "Mute On") == 1;
    }));

    // ada removes max, keeping what he wrote: mona's information loses his row
    ASSERT_TRUE(shows(ada, "Make admin mona"));
    ASSERT_TRUE(click_first(ada, "Remove max"));
    ASSERT_TRUE(click_first(ada, "Keep their messages"));
    ASSERT_TRUE(shows(mona, "no one she may remove", [](const std::vector<Mark> &ms) {
        return count_prefix(ms, "Leave group") == 1 && count_prefix(ms, "Remove ") == 0;
    }));

    // Back leaves the information for the chat
    ASSERT_TRUE(click_first(mona, "Back"));
    ASSERT_TRUE(shows(mona, "the chat's header", [](const std::vector<Mark> &ms) { return count_prefix(ms, "Manage") == 1; }));

    // mona renames the group: ada's list names it so, and still so once her
    // chat has back-filled to its beginning, where the older name lies
    ASSERT_TRUE(click_first(mona, "Manage"));
    ASSERT_NO_FATAL_FAILURE(enter_in(mona, "rename field", "Walkers"));
    ASSERT_TRUE(click_first(ada, "Back"));
    ASSERT_TRUE(shows(ada, "the chat's header", [](const std::vector<Mark> &ms) { return count_prefix(ms, "Manage") == 1; }));
    ASSERT_EQ(act(ada, "key Escape"), 0);
    ASSERT_TRUE(shows(ada, "Walkers"));
    ASSERT_TRUE(click_first(ada, "Walkers"));
    ASSERT_TRUE(shows(ada, "Beginning of conversation"));
    ASSERT_EQ(act(ada, "key Escape"), 0);
    ASSERT_TRUE(shows(ada, "the list naming the group anew", [](const std::vector<Mark> &ms) {
        return count_prefix(ms, "Manage") == 0 && count_prefix(ms, "Walkers") == 1 && count_prefix(ms, "Team") == 0;
    }));
}

// A member's name in the group's information opens their profile for the
// group: the name with its role and the moderation the group offers, whose
// mute, role and removal reach the server and so the third member's
// window. Max joins from the information's "Add" after ada made the group
// with mona alone, and his window is then closed: the group's stored peer
// is still mona, whose presence (she is online) his profile must not show
// as his.
TEST_F(ThreePeople, AMembersNameOpensTheirProfileForTheGroupWhoseModerationActs) {
    Map map;
    ASSERT_NO_FATAL_FAILURE(start_all(map));
    ASSERT_NO_FATAL_FAILURE(new_group_form(ada));
    ASSERT_NO_FATAL_FAILURE(make_group(map, ada, "Team", {"mona"}));

    // max added by name on the information screen
    ASSERT_TRUE(click_first(ada, "Manage"));
    ASSERT_NO_FATAL_FAILURE(enter_in(ada, "add field", "max"));
    ASSERT_EQ(to_end(ada), 0);
    ASSERT_TRUE(shows(ada, "Make mod max"));
    kill(max.program->pid, SIGTERM);
    ASSERT_TRUE(max.program->wait_exit(120000)) << max.log();

    // his name opens his profile for the group: name, and an admin's moderation
    qvsigned::Box name;
    ASSERT_TRUE(exactly(ada, "max", &name));
    ASSERT_EQ(click(ada, static_cast<int>(name.x + name.w / 2), static_cast<int>(name.y + name.h / 2)), 0);
    const auto no_presence = [](const std::vector<Mark> &ms) { return count_prefix(ms, "online") == 0 && count_prefix(ms, "last seen") == 0; };
    ASSERT_TRUE(shows(ada, "max's profile with the group's moderation", [&](const std::vector<Mark> &ms) {
        return count_prefix(ms, "Member") == 0 && count_prefix(ms, "Mute") == 1 && count_prefix(ms, "Unmute") == 1 &&
               count_prefix(ms, "Make moderator") == 1 && count_prefix(ms, "Remove from conversation") == 1 &&
               std::any_of(ms.begin(), ms.end(), [](const Mark &k) { return k.label == "max"; });
    }));
    EXPECT_TRUE(no_presence(marks_in(ada.marks()))) << "mona's presence shown on max's profile";
    qvgui::XPicture look;
    ASSERT_TRUE(qvgui::x_wait([&] { return look.grab(ada.win) && look.save("e2e-group-profile.png"); }, 120000));

    // muted: mona's information (which knows him by his id) marks him so
    const auto max_row = [](const std::string &suffix) {
        return [suffix](const std::vector<Mark> &ms) {
            return std::any_of(ms.begin(), ms.end(), [&](const Mark &k) {
                return k.label.rfind("Member ", 0) == 0 && k.label.size() == 15 + suffix.size() &&
                       k.label.compare(15, std::string::npos, suffix) == 0;
            });
        };
    };
    ASSERT_TRUE(click_first(ada, "Mute"));
    open_info(mona, "Team");
    ASSERT_TRUE(shows(mona, "max's row muted", max_row(" (muted)")));
    // made a moderator: his profile and mona's information say so
    ASSERT_TRUE(click_first(ada, "Make moderator"));
    ASSERT_TRUE(shows(ada, "max (mod)"));
    ASSERT_TRUE(shows(mona, "max's row a muted moderator's", max_row(" (mod) (muted)")));
    EXPECT_TRUE(no_presence(marks_in(ada.marks()))) << "mona's presence shown on max's profile";
    // removed: back on the information, and gone from mona's
    ASSERT_TRUE(click_first(ada, "Remove from conversation"));
    ASSERT_TRUE(click_first(ada, "Remove only"));
    ASSERT_TRUE(shows(ada, "the group's information", [](const std::vector<Mark> &ms) { return count_prefix(ms, "Safety number") == 1; }));
    ASSERT_TRUE(shows(mona, "no row of max's", [](const std::vector<Mark> &ms) {
        return count_prefix(ms, "Leave group") == 1 && count_prefix(ms, "Member ") == 0;
    }));
}

}  // namespace
