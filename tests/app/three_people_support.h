// Three people's programs drawn into one memory bitmap, each with a data
// folder of its own, signed in to the project's own server on loopback from
// the copies a RegisteredOnce made: the set-up the screen suites share. A
// suite's fixture names the three (`Person &ada = trio[0]`) and adds its own
// waits and clicks.
#pragma once

#include "app_support.h"
#include "person_support.h"
#include "engine_support.h"
#include "gui_bench.h"
#include "registered_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace qvapp {

class ThreePeople : public ::testing::Test {
  protected:
    qvgui::AllegroScope al;
    qvgui::BitmapPtr target;
    std::unique_ptr<qvtest::ServerProc> server{new qvtest::ServerProc({}, true)};
    Person trio[3];
    double t = 1;

    void SetUp() override {
        ASSERT_TRUE(al.ok);
        target = qvgui::memory_bitmap(860, 620);
        al_set_target_bitmap(target.get());
        for (Person &p : trio) make_headless(p.a(), p.dir.file("data"));
    }
    // Starts the server from REG's copies, one into each person's folder,
    // and signs the three in as NAMES; each is on the roster at the end.
    void sign_in(RegisteredOnce &reg, const std::vector<std::string> &names) {
        std::string why;
        ASSERT_TRUE(reg.start_copies(*server, {trio[0].dir.file("data"), trio[1].dir.file("data"), trio[2].dir.file("data")}, &why))
            << why;
        for (int i = 0; i < 3; i++) {
            fill_login(trio[i].a(), server->port, names[i]);
            login_submit(trio[i].a());
        }
        ASSERT_TRUE(tick_all_until({trio[0].a(), trio[1].a(), trio[2].a()}, [&] {
            return std::all_of(std::begin(trio), std::end(trio),
                               [](Person &p) { return p.a()->signed_in && p.a()->screen == QV_SCR_ROSTER; });
        })) << trio[0].a()->status;
    }
    // One frame of R's screen; a click at (x, y) first when x >= 0.
    void frame(quorvane_app *r, int x = -1, int y = -1) {
        if (x >= 0) {
            r->mouse.x = x;
            r->mouse.y = y;
            r->mouse.clicked = 1;
        }
        app_draw_frame(r, t += 1.0 / 60);
        r->mouse.clicked = 0;
    }
};

}  // namespace qvapp
