// The new-group form in dana's window on this suite's X server, driven with
// xdotool, erin signed in beside it as the member to add: the member field
// typed into and "Add" clicked through X, what the form says read from the
// status line and the list it builds.
#include "chat_pair_x11_support.h"

#include "n_gui.h"
#include "screen_newgroup.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace chatseed;

auto *xs = qvgui::use_x_server(true);

// The toolkit's clock held at the test's chat clock (g_now), from now on
// and for as long as it lives.
struct HeldClock {
    HeldClock() {
        g_now = al_get_time();
        n_gui_set_time_source(fake_now);
    }
    ~HeldClock() { n_gui_set_time_source(nullptr); }
};

struct NewGroupOnX : ChatPairOnX {
    // Dana's loop as the program runs it, a timer tick included: the
    // look-up's answer is taken on a tick.
    template <class F> bool until(F pred) {
        return pump_until(
            [&] {
                ALLEGRO_EVENT t{};
                t.type = ALLEGRO_EVENT_TIMER;
                t.any.timestamp = al_get_time();
                app_dispatch_event(d(), &t);
                return pred();
            },
            120);
    }
    // A click through X on what dana's last frame drew as LABEL, then the
    // pointer moved off it; true once both reached the program (X delivers
    // in order) and the frames settled. The pointer is first seen over
    // LABEL: it still rests where the last click's move left it, and a wait
    // for it there alone ended before this click had even reached the
    // program (the frames were settled, the pointer "back").
    bool click(const char *label) {
        int x = 0, y = 0;
        if (!until([&] { return qvapp::mark_centre(d(), label, &x, &y); })) return false;
        if (xdo(at(static_cast<float>(x), static_cast<float>(y))) != 0 ||
            !until([&] { return d()->mouse.x == x && d()->mouse.y == y; }))
            return false;
        return xdo("click 1") == 0 && xdo(at(4, 4)) == 0 &&
               until([&] { return d()->mouse.x == 4 && d()->mouse.y == 4 && !d()->redraw; });
    }
};

// "Add" in the new-group form empties the member field as its look-up
// starts. The second click of a double click on it finds the field empty:
// it once put a red "Enter a username to add." under the member just found.
// It is no second tap now; a click after the double-click interval is one,
// and an empty field is refused as before.
TEST_F(NewGroupOnX, TheSecondClickOfADoubleClickOnAddRefusesNothing) {
    ASSERT_EQ(xdo("windowactivate --sync " + std::to_string(win)), 0);
    quorvane_app_open_newgroup(d());
    d()->redraw = 1;
    ASSERT_TRUE(until([&] { return d()->screen == QV_SCR_NEWGROUP && d()->newgroup.member_area >= 0 && !d()->redraw; }));
    float fx = 0, fy = 0, fw = 0, fh = 0;
    n_gui_widget_screen_rect(d()->gui, d()->newgroup.member_area, &fx, &fy, &fw, &fh);
    ASSERT_EQ(xdo(at(fx + fw / 2, fy + fh / 2) + " click 1"), 0);
    ASSERT_TRUE(until([&] { return n_gui_get_focus(d()->gui) == d()->newgroup.member_area; }));
    ASSERT_EQ(xdo("type --window " + std::to_string(win) + " erin"), 0);
    ASSERT_TRUE(until([&] { return std::string(n_gui_textarea_get_text(d()->gui, d()->newgroup.member_area)) == "erin"; }));

    // both clicks at one moment of the toolkit's clock, however slowly the
    // look-up between them is answered
    HeldClock clock;
    ASSERT_TRUE(click("Add"));
    ASSERT_TRUE(until([&] { return d()->newgroup.ng_count == 1 && !d()->newgroup.ng_lookup; })) << d()->status;
    ASSERT_TRUE(click("Add"));
    EXPECT_STREQ(d()->status, "") << "the second click of a double click was refused";
    EXPECT_EQ(d()->newgroup.ng_count, 1);

    // a click a second later is a tap of its own: the empty field is refused
    g_now += 1;
    ASSERT_TRUE(click("Add"));
    EXPECT_STREQ(d()->status, "Enter a username to add.");
    EXPECT_EQ(d()->newgroup.ng_count, 1);
}

}  // namespace
