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
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

auto *xs = qvgui::use_x_server(true);

constexpr int W = qvsigned::SIDE_W, H = qvsigned::H;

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
    // window in the SLOT-th place; everything after that is X input.
    void start(Person &p, int slot) { start_side(p, slot, {"--register"}); }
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
};

TEST_F(ThreePeople, AGroupIsRunThroughTheWindowsAlone) {
    qvsigned::FormMap map;
    ASSERT_TRUE(map.ok());
    // signed in: each window shows the list, whose "+" lies where the layout
    // put it; ada first, so that she and no other owns the server
    const float *plus = map.r->roster.roster_plus, m = map.r->scale;
    ASSERT_NO_FATAL_FAILURE(start(ada, 0));
    ASSERT_TRUE(on_list(ada, plus, m)) << ada.log();
    ASSERT_NO_FATAL_FAILURE(start(mona, 1));
    ASSERT_NO_FATAL_FAILURE(start(max, 2));
    for (Person *p : {&mona, &max}) ASSERT_TRUE(on_list(*p, plus, m)) << p->log();

    // ada makes "Team" on the new-group screen, from the list's "+" menu
    ASSERT_EQ(click(ada, static_cast<int>(plus[0] + plus[2] / 2), static_cast<int>(plus[1] + plus[3] / 2)), 0);
    ASSERT_TRUE(click_first(ada, "New group"));
    ASSERT_TRUE(shows(ada, "Create group"));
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
    ASSERT_TRUE(click_field(ada, map.box(map.r->newgroup.name_area)));
    ASSERT_EQ(act(ada, "type --delay 20 'Team'"), 0);
    ASSERT_TRUE(click_field(ada, map.box(map.r->newgroup.member_area)));
    for (const char *who : {"mona", "max"}) {
        ASSERT_EQ(act(ada, std::string("type --delay 20 '") + who + "'"), 0);
        ASSERT_EQ(act(ada, "key Return"), 0);
        ASSERT_TRUE(shows(ada, std::string("Remove ") + who));
    }
    ASSERT_TRUE(click_first(ada, "Create group"));
    ASSERT_TRUE(shows(ada, "Manage"));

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
    qvsigned::Box rename;
    ASSERT_TRUE(first(mona, "Rename", &rename));
    // the field left of the button, from the form's left margin to 16 before it
    ASSERT_TRUE(click_field(mona, qvsigned::Box{16 * m, rename.y, rename.x - 32 * m, rename.h, ""}));
    ASSERT_EQ(act(mona, "type --delay 20 'Walkers'"), 0);
    ASSERT_EQ(act(mona, "key Return"), 0);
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

}  // namespace
