// The search screen as a user meets it: the program's own start-up in a
// window on a private X server (with openbox), signed in on the project's
// server, its store holding 20,000 messages and the server 300 older ones
// the device never held. Everything is done through the X server with
// xdotool: the list's search button, the query typed key by key, a hit
// clicked, "Search older…" pressed and its hits read.
#include "app_x11_support.h"
#include "search_seed_support.h"

#include "n_gui_display.h"
#include "n_gui_kinds.h"
#include "screen_search.h"
#include "ui_kit.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace searchseed;

auto *xs = qvgui::use_x_server(true);

struct SearchOnX : ::testing::Test {
    Seeded s;
    unsigned long win = 0;
    quorvane_app *d() { return s.dana.a(); }

    void SetUp() override {
        QV_NEED_X();
        win = qvapp::start_seeded_on_x(s, {"--theme", "1"});
        ASSERT_NE(win, 0u) << d()->status;
    }
    void TearDown() override {
        app_shutdown(d());
        s.dana.app.reset();
        al_uninstall_system();
    }
    template <class F> bool pump_until(F pred, double seconds = 120) { return qvapp::loop_until(d(), pred, seconds); }
    bool click(float x, float y) {
        return qvapp::xdo("mousemove --window " + std::to_string(win) + " " + std::to_string(static_cast<int>(x)) + " " +
                          std::to_string(static_cast<int>(y)) + " click 1") == 0;
    }
    bool click_widget(int id) {
        float x, y, w, h;
        return n_gui_widget_screen_rect(d()->gui, id, &x, &y, &w, &h) && click(x + w / 2, y + h / 2);
    }
    // A click through the X server on the first thing the last frame marked
    // LABEL (a row's title, a button's text), once a frame has.
    bool click_first(const std::string &label) {
        float x = 0, y = 0, w = 0, h = 0;
        const bool found = pump_until([&] {
            app_kit_use(d());
            const char *l = nullptr;
            for (int i = 0; ui_mark_at(i, &l, &x, &y, &w, &h); i++)
                if (label == l) return true;
            return false;
        });
        if (!found) return ADD_FAILURE() << "nothing drawn as " << label, false;
        return click(x + w / 2, y + std::min(h, 40.0f) / 2);
    }
    bool type(const std::string &text) { return qvapp::xdo("type --delay 20 '" + text + "'") == 0; }
    std::string field() { return n_gui_textarea_get_text(d()->gui, d()->search.query); }
    bool settled() { return !d()->redraw; }
    std::string deep_state() {
        int running = 0, reason = 0;
        uint64_t pages = 0, scanned = 0, found = 0, done = 0, total = 0;
        quorvane_worker_deep_state(d()->worker, &running, &pages, &scanned, &found, &done, &total, nullptr, &reason);
        return "running " + std::to_string(running) + ", pages " + std::to_string(pages) + ", scanned " + std::to_string(scanned) +
               ", found " + std::to_string(found) + ", chats " + std::to_string(done) + "/" + std::to_string(total) + ", stop " +
               std::to_string(reason) + ", shown " + std::to_string(d()->search.deep_count) + ", redraw " + std::to_string(d()->redraw);
    }
};

TEST_F(SearchOnX, TypedQueryClickedHitsAndADeepSearchThroughTheServer) {
    ASSERT_NO_FATAL_FAILURE(seed(s));
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_ROSTER && d()->roster.search >= 0; }));
    ASSERT_EQ(qvapp::xdo("windowactivate --sync " + std::to_string(win)), 0);
    ASSERT_TRUE(click_widget(d()->roster.search));
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_SEARCH && d()->search.query >= 0; }));
    search_screen &ss = d()->search;

    // typed key by key: the hits of the whole word, each change searched at most once
    ASSERT_TRUE(type("kingfisher"));
    ASSERT_TRUE(pump_until([&] { return field() == "kingfisher" && std::string(ss.local_query) == "kingfisher" && settled(); }));
    EXPECT_EQ(ss.local_count, kHeld / kEvery + 2);
    int mx = 0, my = 0;
    EXPECT_TRUE(qvapp::mark_centre(d(), "[chat]  Kingfisher watch", &mx, &my)) << "the conversation's name as a hit";
    EXPECT_TRUE(qvapp::mark_centre(d(), "[message]  Kingfisher watch", &mx, &my));
    EXPECT_GE(ss.local_runs, 1u);
    EXPECT_LE(ss.local_runs, 10u) << "more searches than the query had changes";
    // the pointer moved over the hits asks for frames; none searches again
    const uint64_t runs = ss.local_runs;
    for (int i = 0; i < 8; i++) {
        ASSERT_EQ(qvapp::xdo("mousemove --window " + std::to_string(win) + " " + std::to_string(100 + 60 * i) + " " +
                             std::to_string(static_cast<int>(ss.list_top) + 20 + 30 * i)),
                  0);
        ASSERT_TRUE(pump_until([&] { return d()->mouse.x == 100 + 60 * i && settled(); }));
    }
    EXPECT_EQ(ss.local_runs, runs);

    // a query past the stored size typed on top, ending inside a character
    // at the cut: one hit, and no search in frames that did not change it
    // (put into the field as a paste would: xdotool types a character
    // outside the keyboard's map by remapping a key, and under load drops some)
    n_gui_textarea_set_text(d()->gui, d()->search.query, long_query().c_str());
    d()->redraw = 1;
    ASSERT_TRUE(pump_until([&] { return field() == long_query() && settled(); }));
    EXPECT_EQ(std::string(ss.local_query), long_query().substr(0, 126));
    ASSERT_EQ(ss.local_count, 1u);
    EXPECT_EQ(ss.local_hits[0].msg_id, kHeld / 2);
    const uint64_t long_runs = ss.local_runs;
    ASSERT_TRUE(click(30, 5));  // a frame, not on a hit
    ASSERT_TRUE(pump_until([&] { return d()->mouse.y == 5 && settled(); }));
    EXPECT_EQ(ss.local_runs, long_runs);

    // the deep search through the older conversation (the field clicked
    // first: the click above took its focus)
    ASSERT_TRUE(click_widget(d()->search.query));
    ASSERT_EQ(qvapp::xdo("key ctrl+a BackSpace"), 0);
    ASSERT_TRUE(type("heron 2"));
    ASSERT_TRUE(pump_until([&] { return std::string(ss.local_query) == "heron 2" && settled(); }));
    EXPECT_EQ(ss.local_count, 0u);
    ASSERT_TRUE(click_first("Search older…"));
    ASSERT_TRUE(pump_until([&] { return ss.deep_started == 1; }, 20)) << "\"Search older…\" was not pressed " << d()->mouse.x << " " << d()->mouse.y;
    ASSERT_TRUE(pump_until([&] {
        int running = 1;
        quorvane_worker_deep_state(d()->worker, &running, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        return !running && ss.deep_count > 0 && settled();
    })) << deep_state();
    EXPECT_EQ(ss.deep_count, QV_SEARCH_HITS_MAX);
    EXPECT_EQ(quorvane_worker_msg_count(d()->worker, OLDER), 0u) << "the device holds what only the server should";
    ASSERT_EQ(capture(d(), (qvgui::shots_dir() + "/search-deep.png").c_str()), 0);

    // the first older hit clicked: the older conversation opens
    ASSERT_TRUE(click_first("[message · older]  Marsh"));
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_CHAT; }));
    EXPECT_EQ(qvtest::hex(d()->conv_id, 16), qvtest::hex(OLDER, 16));
}

}  // namespace
