// The conversation list as a user sees it: the program's own start-up in a
// window on a private X server (with openbox), signing in to an account on
// the project's server, its store seeded with conversations of every kind,
// photographed in a light and a dark theme against reviewed golden images,
// then a row clicked with xdotool opens that conversation.
#include "app.h"
#include "app_support.h"
#include "app_x11_support.h"
#include "engine_support.h"
#include "gui_bench.h"
#include "qv_test_support.h"
#include "registered_support.h"
#include "roster_seed.h"

#include "screen_roster.h"
#include "ui_palette.h"
#include "worker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

auto *xs = qvgui::use_x_server(true);

constexpr size_t kSeeded = 40;

struct SeedArgs {
    uint8_t own[16];
    size_t shown;
};

void seed_store(quorvane_msgstore *ms, void *user) {
    auto *a = static_cast<SeedArgs *>(user);
    a->shown = rosterseed::seed(ms, kSeeded, a->own);
}

// Rosa as registering her left her: each case's program signs in on a copy.
qvapp::RegisteredOnce &rosa_registered() {
    static qvapp::RegisteredOnce once{{"rosa"}};
    return once;
}

struct RosterOnX : qvapp::ProgramOnX {
    qvtest::ServerProc srv{{}, true};

    void SetUp() override {
        QV_NEED_X();
        std::string why;
        ASSERT_TRUE(rosa_registered().start_copies(srv, {dir.file("data")}, &why)) << why;
        open({"--data", dir.file("data"), "--theme", "1", "--host", "127.0.0.1:" + srv.port, "--user", "rosa", "--pass",
              qvapp::kPassword, "--autoconnect"});
    }
    // Runs the main loop's steps until PRED holds, for at most two minutes.
    template <class F> bool pump_until(F pred) { return qvapp::loop_until(a(), pred, 120); }
    int xdo(const std::string &args) { return qvapp::xdo(args); }
    // A click through the X server at the middle of what a frame drew as
    // LABEL, once one has (a record just copied waits for its frame).
    bool click_mark(const char *label) {
        int x = 0, y = 0;
        if (!pump_until([&] { return qvapp::mark_centre(a(), label, &x, &y); }))
            return ADD_FAILURE() << "nothing drawn as " << label, false;
        return xdo("mousemove --window " + std::to_string(win) + " " + std::to_string(x) + " " + std::to_string(y) + " click 1") == 0;
    }
    // STEM-light.png and, after a theme change (which rebuilds the toolkit:
    // the top bar comes back in the dark one), STEM-dark.png against their
    // golden images.
    void photograph(const std::string &stem) {
        ASSERT_EQ(capture(a(), (qvgui::shots_dir() + "/" + stem + "-light.png").c_str()), 0);
        EXPECT_TRUE(qvgui::matches_golden(stem + "-light.png", 400));
        ui_theme_set(0);
        a()->gui_rebuild = 1;
        a()->redraw = 1;
        ASSERT_TRUE(pump_until([&] { return a()->roster.win >= 0 && !a()->redraw && !a()->gui_rebuild; }));
        ASSERT_EQ(capture(a(), (qvgui::shots_dir() + "/" + stem + "-dark.png").c_str()), 0);
        EXPECT_TRUE(qvgui::matches_golden(stem + "-dark.png", 400));
    }
    bool pointer_to(int x, int y) {
        return xdo("mousemove --window " + std::to_string(win) + " " + std::to_string(x) + " " + std::to_string(y)) == 0 &&
               pump_until([&] { return a()->mouse.x == x && a()->mouse.y == y && !a()->redraw; });
    }
};

TEST_F(RosterOnX, LightAndDarkPicturesAndARowClick) {
    ASSERT_TRUE(pump_until([&] { return a()->screen == QV_SCR_ROSTER; })) << a()->status;
    // conversations the server never had would be named removed as soon as
    // the worker touched them: seeded with the server gone (which the
    // pictures' status line says: "Reconnecting…")
    ASSERT_GE(srv.stop(), 0);
    ASSERT_TRUE(pump_until([&] { return a()->worker_code != QV_WS_CONNECTED; }));
    SeedArgs args{};
    std::memcpy(args.own, a()->self_id, 16);
    quorvane_worker_test_with_store(a()->worker, seed_store, &args);
    ASSERT_EQ(args.shown, kSeeded - kSeeded / rosterseed::KINDS - (kSeeded % rosterseed::KINDS > rosterseed::HIDDEN));
    a()->roster.unread_refresh = 1;
    a()->redraw = 1;
    ASSERT_TRUE(pointer_to(430, 5));  // on no button and no row
    ASSERT_TRUE(pump_until([&] { return a()->roster.unread_count > 0 && !a()->redraw; }));
    photograph("roster");

    // the second row, found by its title and clicked through the X server, opens its conversation
    ASSERT_TRUE(click_mark("Grace Hopper 1"));
    ASSERT_TRUE(pump_until([&] { return a()->screen == QV_SCR_CHAT; }));
    uint8_t want[16];
    rosterseed::conv_id(1, want);
    EXPECT_EQ(qvtest::hex(a()->conv_id, 16), qvtest::hex(want, 16));
    EXPECT_STREQ(a()->conv_title, "Grace Hopper 1");
}

// Two instances made through the worker: instance "A" selected with a click
// on its icon, its category "Social" folded with a click on its header, both
// through the X server, and photographed in both themes: the bar with Home,
// two instances and "+", "Projects" with its two channels, "Social" folded.
TEST_F(RosterOnX, AnInstanceWithAFoldedCategory) {
    ASSERT_TRUE(pump_until([&] { return a()->screen == QV_SCR_ROSTER; })) << a()->status;
    const rosterseed::Instances in;
    ASSERT_TRUE(rosterseed::make_instances(a()->worker, in));
    int inst = -1;
    ASSERT_TRUE(pump_until([&] {
        inst = -1;
        for (int i = 0; i < a()->roster.inst_count; i++)
            if (!std::memcmp(a()->roster.inst_recs[i].instance_id, in.a, 16)) inst = i;
        char name[64];
        return a()->roster.inst_count == 2 && inst >= 0 && rosterseed::instance_a_complete(a()->roster.inst_recs[inst]) &&
               quorvane_worker_conv_group_name(a()->worker, in.ch[1], name, sizeof name) == 1 && quorvane_worker_msg_count(a()->worker, in.ch[2]) > 0;
    })) << a()->roster.inst_count;
    // the icon and the header, found by their names as the bar and the view drew them
    ASSERT_TRUE(click_mark(a()->roster.inst_recs[inst].name));
    ASSERT_TRUE(pump_until([&] { return a()->roster.cur_instance == inst && !a()->redraw; }));
    ASSERT_TRUE(click_mark("Social"));
    ASSERT_TRUE(pump_until([&] { return a()->roster.roster_collapsed == 2u && !a()->redraw; }));
    ASSERT_TRUE(pointer_to(430, 5));  // on no button and no row
    photograph("roster-instance");
}

// Shrunk by the window manager to the narrowest window, the list still
// takes a name typed through the X server: the area is clicked, the name
// typed and Enter pressed (the "New chat" button has given way).
TEST_F(RosterOnX, NarrowWindowTakesATypedName) {
    ASSERT_TRUE(pump_until([&] { return a()->screen == QV_SCR_ROSTER && a()->roster.win >= 0; })) << a()->status;
    ASSERT_EQ(xdo("windowsize --sync " + std::to_string(win) + " 200 800"), 0);
    ASSERT_TRUE(pump_until([&] { return a()->disp_w == 200 && a()->disp_h == 800 && !a()->redraw; }));
    const N_GUI_WIDGET *button = n_gui_get_widget(a()->gui, a()->roster.newchat);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->visible, 0);
    float x, y, w, h;
    ASSERT_TRUE(n_gui_widget_screen_rect(a()->gui, a()->roster.area, &x, &y, &w, &h));
    EXPECT_GE(w, 100 * a()->scale);
    ASSERT_EQ(xdo("mousemove --window " + std::to_string(win) + " " + std::to_string(static_cast<int>(x + w / 2)) + " " +
                  std::to_string(static_cast<int>(y + h / 2)) + " click 1"),
              0);
    // the click taken (a frame with nothing to draw can come before it)
    ASSERT_TRUE(pump_until([&] { return n_gui_get_focus(a()->gui) == a()->roster.area && !a()->redraw; }));
    ASSERT_EQ(xdo("type --window " + std::to_string(win) + " zed"), 0);
    ASSERT_TRUE(pump_until([&] { return std::string(n_gui_textarea_get_text(a()->gui, a()->roster.area)) == "zed"; }));
    ASSERT_EQ(xdo("key --window " + std::to_string(win) + " Return"), 0);
    // nobody is called zed: the start is asked for and then refused
    ASSERT_TRUE(pump_until([&] { return std::strstr(a()->status, "zed") != nullptr; })) << a()->status;
    EXPECT_STREQ(n_gui_textarea_get_text(a()->gui, a()->roster.area), "");
}

}  // namespace
