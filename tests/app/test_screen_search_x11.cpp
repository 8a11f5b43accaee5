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
#include <csignal>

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
    // Where the last frame marked LABEL for the Nth time (from 0).
    bool find_mark(const std::string &label, float *x, float *y, float *w, float *h, int nth = 0) {
        app_kit_use(d());
        const char *l = nullptr;
        for (int i = 0; ui_mark_at(i, &l, x, y, w, h); i++)
            if (label == l && nth-- == 0) return true;
        return false;
    }
    // The label of the last frame's first mark that begins with PREFIX; empty none.
    std::string mark_from(const std::string &prefix) {
        app_kit_use(d());
        const char *l = nullptr;
        float x, y, w, h;
        for (int i = 0; ui_mark_at(i, &l, &x, &y, &w, &h); i++)
            if (std::string(l).rfind(prefix, 0) == 0) return l;
        return "";
    }
    // A click through the X server on the Nth thing the last frame marked
    // LABEL (a row's title, a button's text), once a frame has.
    bool click_first(const std::string &label, int nth = 0) {
        float x = 0, y = 0, w = 0, h = 0;
        if (!pump_until([&] { return find_mark(label, &x, &y, &w, &h, nth); }))
            return ADD_FAILURE() << "nothing drawn as " << label << "; the last frame drew " << last_frame(), false;
        return click(x + w / 2, y + std::min(h, 40.0f) / 2);
    }
    // What the last frame marked, in the order drawn, and which screen drew it.
    std::string last_frame() {
        app_kit_use(d());
        std::string out = "on screen " + std::to_string(d()->screen) + " (frame " + std::to_string(d()->frame_count) + "):";
        const char *l = nullptr;
        float x, y, w, h;
        for (int i = 0; ui_mark_at(i, &l, &x, &y, &w, &h); i++)
            out += " [" + std::string(l) + " at " + std::to_string(static_cast<int>(x)) + "," + std::to_string(static_cast<int>(y)) + "]";
        return out;
    }
    // Where the chat stands in looking for HIT in CONV, and what the loop owes.
    std::string chat_state(const uint8_t conv[16], const quorvane_search_hit &hit) {
        const auto &g = d()->chat.goal;
        uint64_t at = 0;
        const bool held = quorvane_worker_msg_index(d()->worker, conv, hit.author, hit.msg_id, &at) == 0;
        int loading = 0, complete = 0;
        (void)quorvane_worker_backfill_state(d()->worker, conv, &loading, &complete, nullptr);
        return "looked for " + std::to_string(g.on) + ", shown " + std::to_string(g.shown) + ", archive asked " + std::to_string(g.restore_asked) +
               ", held " + (held ? "at " + std::to_string(at) : std::string("no")) + " of " +
               std::to_string(quorvane_worker_msg_count(d()->worker, conv)) + ", history loading " + std::to_string(loading) + " complete " +
               std::to_string(complete) + ", band " + std::to_string(static_cast<int>(d()->chat.chat_band_top)) + "-" +
               std::to_string(static_cast<int>(d()->chat.chat_band_bot)) + ", scroll " + std::to_string(d()->chat.chat_scroll) + " of " +
               std::to_string(d()->chat.chat_scroll_max) + ", redraw " + std::to_string(d()->redraw) + ", events waiting " +
               std::to_string(!al_is_event_queue_empty(d()->queue)) + ", timer " + std::to_string(al_get_timer_started(d()->timer)) +
               ", pointer " + std::to_string(d()->mouse.x) + "," + std::to_string(d()->mouse.y) + ", worker status " +
               std::to_string(d()->worker_code) + ", toast \"" + d()->chat.toast + "\"";
    }
    // The chat shows the message it was opened at inside its list: its index.
    bool opened_at(const uint8_t conv[16], const quorvane_search_hit &hit, uint64_t *index) {
        float x = 0, y = 0, w = 0, h = 0;
        if (!pump_until([&] {
                return d()->screen == QV_SCR_CHAT && find_mark("opened at", &x, &y, &w, &h) && y >= d()->chat.chat_band_top &&
                       y + h <= d()->chat.chat_band_bot && settled();
            }))
            return ADD_FAILURE() << "the chat did not show the message it was opened at; " << chat_state(conv, hit) << "; the last frame drew "
                                 << last_frame(),
                   false;
        EXPECT_EQ(d()->chat.goal.msg_id, hit.msg_id) << "opened at another message";
        // A list shown from its top asks the server for older history, whose
        // page puts messages before it (the conversation's first one, older
        // than the archive): its place is read once no page is out. Read
        // while one came (seen on a busy machine), the index named the
        // message before it.
        if (!pump_until([&] {
                int loading = 1;
                return quorvane_worker_backfill_state(d()->worker, conv, &loading, nullptr, nullptr) == 0 && !loading;
            }))
            return ADD_FAILURE() << "older history never stopped coming; " << chat_state(conv, hit), false;
        if (quorvane_worker_msg_index(d()->worker, conv, hit.author, hit.msg_id, index) != 0) return ADD_FAILURE() << "not held", false;
        quorvane_ms_msgrec m{};
        if (quorvane_worker_msg_at(d()->worker, conv, static_cast<size_t>(*index), &m) != 0) return false;
        EXPECT_EQ(m.msg_id, hit.msg_id);
        EXPECT_EQ(std::string(m.text, m.text_len), std::string(hit.snippet));
        return true;
    }
    // The search's list turned with the wheel through the X server to its
    // bottom or its top, and a frame drawn there.
    bool wheel_to(bool bottom) {
        return pump_until([&] {
            const float at = d()->cur_list.scroll, max = d()->cur_list_max;
            if (bottom ? max > 0 && at >= max : at <= 0) return settled();
            return qvapp::xdo("mousemove --window " + std::to_string(win) + " 400 400 click --repeat 20 --delay 5 " +
                              (bottom ? "5" : "4")) != 0;
        });
    }
    bool back_to_search() {
        float x, y, w, h;
        if (!click_first("< Back") || !pump_until([&] {
                return d()->screen == QV_SCR_ROSTER && d()->roster.search >= 0 &&
                       n_gui_widget_screen_rect(d()->gui, d()->roster.search, &x, &y, &w, &h) && settled();
            }))
            return ADD_FAILURE() << "the chat's Back did not lead to the list", false;
        if (!click_widget(d()->roster.search) || !pump_until([&] { return d()->screen == QV_SCR_SEARCH && settled(); }))
            return ADD_FAILURE() << "the list's search button did not open the search", false;
        return true;
    }
    bool retype(const std::string &text) {
        return click_widget(d()->search.query) && qvapp::xdo("key ctrl+a BackSpace") == 0 && type(text) &&
               pump_until([&] { return std::string(d()->search.local_query) == text && !d()->search.local_pending && settled(); });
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
    ASSERT_TRUE(pump_until([&] { return field() == "kingfisher" && std::string(ss.local_query) == "kingfisher" && !ss.local_pending && settled(); }));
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

    // The hits wake the loop themselves: with the timer stopped, nothing
    // typed and nothing moved, the search's own event comes on the loop's
    // queue, and taking it shows the hits and asks for a frame.
    al_stop_timer(d()->timer);
    n_gui_textarea_set_text(d()->gui, ss.query, "sighting");
    app_draw_frame(d(), al_get_time());  // the frame that hands the query over
    ASSERT_EQ(ss.local_pending, 1);
    bool woke = false;
    ASSERT_TRUE(qvtest::wait_until(
        [&] {
            ALLEGRO_EVENT ev;
            while (al_get_next_event(d()->queue, &ev)) {
                d()->redraw = 0;
                if (ui_search_event(d(), &ev)) {
                    woke = d()->redraw && !ss.local_pending;
                    return true;
                }
                if (ev.type != ALLEGRO_EVENT_TIMER) app_dispatch_event(d(), &ev);
            }
            return false;
        },
        120000))
        << "no event came with the hits";
    EXPECT_TRUE(woke) << "the event did not bring the hits or ask for a frame";
    EXPECT_EQ(std::string(ss.local_query), "sighting");
    EXPECT_EQ(ss.local_count, kHeld / kEvery - 1) << "the sightings but the one the long message stands in for";
    ASSERT_TRUE(pump_until([&] { return settled(); }));

    // a query past the stored size typed on top, ending inside a character
    // at the cut: one hit, and no search in frames that did not change it
    // (put into the field as a paste would: xdotool types a character
    // outside the keyboard's map by remapping a key, and under load drops some)
    n_gui_textarea_set_text(d()->gui, d()->search.query, long_query().c_str());
    d()->redraw = 1;
    ASSERT_TRUE(pump_until([&] { return field() == long_query() && !ss.local_pending && settled(); }));
    EXPECT_EQ(std::string(ss.local_query), long_query().substr(0, 126));
    ASSERT_EQ(ss.local_count, 1u);
    EXPECT_EQ(ss.local_hits[0].msg_id, kHeld / 2);
    const uint64_t long_runs = ss.local_runs;
    ASSERT_TRUE(click(30, 5));  // a frame, not on a hit
    ASSERT_TRUE(pump_until([&] { return d()->mouse.y == 5 && settled(); }));
    EXPECT_EQ(ss.local_runs, long_runs);

    // A hit far back, in the archive behind the 2,000 live messages: the
    // chat opens with it in view, brought back live with every archived
    // message after it so the conversation reads on without a gap.
    ASSERT_TRUE(retype("sighting 400"));
    ASSERT_EQ(ss.local_count, 2u);
    EXPECT_EQ(ss.local_hits[0].msg_id, 4000u);
    EXPECT_EQ(ss.local_hits[1].msg_id, 400u);
    const quorvane_search_hit far = ss.local_hits[1];
    ASSERT_NE(quorvane_worker_msg_index(d()->worker, HELD, far.author, far.msg_id, nullptr), 0) << "the oldest hit was not in the archive";
    ASSERT_TRUE(click_first("[message]  Kingfisher watch", 1));
    uint64_t at = 0;
    ASSERT_TRUE(opened_at(HELD, far, &at));
    // from it to the newest, every message (before it, older history the server may send)
    EXPECT_EQ(quorvane_worker_msg_count(d()->worker, HELD) - at, kHeld - (far.msg_id - 1)) << "a gap, or archived ones older than it came back";
    ASSERT_EQ(capture(d(), (qvgui::shots_dir() + "/search-open-far.png").c_str()), 0);
    // searched again, each message is one hit, though now both live and archived
    ASSERT_TRUE(back_to_search());
    // the field kept its text: searched again off the frame, its hits come without input
    ASSERT_TRUE(pump_until([&] { return std::string(ss.local_query) == field() && !ss.local_pending && settled(); }));
    EXPECT_EQ(ss.local_count, 2u);

    // the deep search through the older conversation (the field clicked
    // first: the click above took its focus)
    ASSERT_TRUE(retype("heron 2"));
    EXPECT_EQ(ss.local_count, 0u);
    ASSERT_TRUE(click_first("Search older…"));
    ASSERT_TRUE(pump_until([&] { return ss.deep_started == 1; })) << "\"Search older…\" was not pressed " << d()->mouse.x << " " << d()->mouse.y;
    ASSERT_TRUE(pump_until([&] {
        int running = 1;
        quorvane_worker_deep_state(d()->worker, &running, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        return !running && ss.deep_count > 0 && settled();
    })) << deep_state();
    EXPECT_EQ(ss.deep_count, QV_SEARCH_HITS_MAX);
    EXPECT_EQ(quorvane_worker_msg_count(d()->worker, OLDER), 0u) << "the device holds what only the server should";
    // why it ended, as the row under the older hits says it (the list
    // scrolled there with the wheel): 64 of "heron 2", 20-29 and 200-299
    ASSERT_TRUE(wheel_to(true)) << deep_state() << ", scroll " << d()->cur_list.scroll << " of " << d()->cur_list_max;
    EXPECT_EQ(mark_from("Showing "), std::string("Showing 64 of 111 older matches. Searched all history the server still holds.").substr(0, 63));
    char why[160];
    EXPECT_STREQ(quorvane_worker_deep_status_text(d()->worker, why, sizeof why), "Searched all history the server still holds.");
    ASSERT_EQ(capture(d(), (qvgui::shots_dir() + "/search-deep.png").c_str()), 0);

    // the first older hit clicked: the older conversation opens at it,
    // once its page of history came from the server
    ASSERT_TRUE(wheel_to(false));
    const quorvane_search_hit older_hit = ss.deep_hits[0];
    ASSERT_TRUE(click_first("[message · older]  Marsh"));
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_CHAT; })) << "the older hit did not open its chat; the last frame drew " << last_frame();
    EXPECT_EQ(qvtest::hex(d()->conv_id, 16), qvtest::hex(OLDER, 16));
    ASSERT_TRUE(opened_at(OLDER, older_hit, &at));
    EXPECT_GT(quorvane_worker_msg_count(d()->worker, OLDER), at);
    ASSERT_EQ(capture(d(), (qvgui::shots_dir() + "/search-open-older.png").c_str()), 0);

    // A deep search stopped through its "Stop" while it runs (the server
    // halted first, so that it cannot end before the click) says so.
    ASSERT_TRUE(back_to_search());
    ASSERT_TRUE(retype("egret"));
    EXPECT_EQ(ss.deep_started, 0) << "the older hits of another query still shown";
    ASSERT_EQ(kill(s.server->proc->pid, SIGSTOP), 0);
    ASSERT_TRUE(click_first("Search older…"));
    std::string progress;
    ASSERT_TRUE(pump_until([&] { return !(progress = mark_from("Searching older messages… ")).empty(); })) << deep_state();
    EXPECT_EQ(progress.rfind("Searching older messages… 0 scanned, 0 found (0/", 0), 0u) << progress;
    ASSERT_TRUE(click_first("Stop"));
    ASSERT_TRUE(pump_until([&] { return mark_from("No older matches.") == "No older matches. Stopped." && settled(); })) << deep_state();
    ASSERT_EQ(kill(s.server->proc->pid, SIGCONT), 0);
}

}  // namespace
