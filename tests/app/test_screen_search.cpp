// The search screen drawn into memory over a real worker signed in to the
// project's own server on loopback: a store of 20,000 messages seeded through
// the store's own functions, searched as the query is typed (one local
// search per change of the query, long and multi-byte queries cut where a
// character ends), a hit clicked open, and a deep search through history
// only the server still holds, watched to its end and stopped.
#include "search_seed_support.h"

#include "n_gui_kinds.h"
#include "n_gui_text.h"
#include "quorvane_msg.h"
#include "screen_search.h"
#include "ui_md.h"
#include "ui_palette.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace searchseed;

struct SearchSeeded : SeededOnBitmap {
    const uint8_t *held = searchseed::HELD, *older = searchseed::OLDER;

    void seed() { searchseed::seed(s); }
    void open() {
        quorvane_app_open_search(d());
        frame();
        ASSERT_EQ(d()->screen, QV_SCR_SEARCH);
        ASSERT_GE(d()->search.query, 0);
    }
    void frame(int x = -1, int y = -1) {
        if (x >= 0) {
            d()->mouse.x = x;
            d()->mouse.y = y;
            d()->mouse.clicked = 1;
        }
        app_draw_frame(d(), g_now += 1.0 / 60);
    }
    void type(const std::string &text) { n_gui_textarea_set_text(d()->gui, d()->search.query, text.c_str()); }
    // Frames until the hits shown are those of the field's text, cut as the
    // screen cuts it: the search runs off the frame and its answer comes
    // with a later one.
    bool answered() {
        char cut[QV_SEARCH_QUERY_SIZE];
        ui_search_cut_query(n_gui_textarea_get_text(d()->gui, d()->search.query), cut);
        const std::string want = cut;
        return s.until([&] {
            frame();
            return !d()->search.local_pending && std::string(d()->search.local_query) == want;
        });
    }
    // Typed and searched: frames until its hits show.
    bool search(const std::string &text) {
        type(text);
        return answered();
    }
    bool no_matches_shown() {
        int x = 0, y = 0;
        return qvapp::mark_centre(d(), "No matches in what this device is holding.", &x, &y);
    }
    float lh() { return static_cast<float>(al_get_font_line_height(d()->font)); }
    // The local rows' height in all, and the top of the deep part's first row.
    float local_h() {
        const search_screen &s = d()->search;
        return s.local_count ? static_cast<float>(s.local_count) * (2 * lh() + 20) : 32 * d()->scale + lh();
    }
};

// Holds the background search's thread before each search while `held`,
// and notes the queries it was about to search.
struct search_gate {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
    std::vector<std::string> seen;
    void enter(const char *query) {
        std::unique_lock<std::mutex> lk(mu);
        seen.emplace_back(query);
        cv.notify_all();
        cv.wait(lk, [&] { return !held; });
    }
    bool wait_entered(size_t n) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::minutes(2), [&] { return seen.size() >= n; });
    }
    void release() {
        std::lock_guard<std::mutex> lk(mu);
        held = false;
        cv.notify_all();
    }
    std::vector<std::string> queries() {
        std::lock_guard<std::mutex> lk(mu);
        return seen;
    }
};
search_gate gate;
void gate_enter(const char *query) { gate.enter(query); }

TEST(SearchQueryCut, CutAtACharacterBoundaryWithinTheStoredSize) {
    const std::string a127(127, 'a'), e = "é", euro = "€", bird = "\xF0\x9F\x90\xA6";
    struct Case {
        const char *why;
        std::string text, want;
    } cases[] = {
        {"short", "heron", "heron"},
        {"exactly the stored size", a127, a127},
        {"one byte over", a127 + "b", a127},
        {"a two-byte character across the edge", std::string(126, 'a') + e, std::string(126, 'a')},
        {"a three-byte character across the edge", std::string(125, 'a') + euro + "x", std::string(125, 'a')},
        {"a four-byte character across the edge", std::string(124, 'a') + bird, std::string(124, 'a')},
        {"a four-byte character that fits", std::string(123, 'a') + bird + "z", std::string(123, 'a') + bird},
        {"the long query of the screen's case", long_query(), long_query().substr(0, 126)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        char out[QV_SEARCH_QUERY_SIZE];
        std::memset(out, 'x', sizeof out);
        ui_search_cut_query(c.text.c_str(), out);
        EXPECT_EQ(std::string(out), c.want);
    }
}

// Local hits come at once and name their conversation; the local search runs
// once per change of the query and never in a frame whose query did not
// change, also for a query longer than the stored one that ends inside a
// character; a click on a hit opens its conversation.
TEST_F(SearchSeeded, LocalHitsOncePerChangeAndAClickOpensTheConversation) {
    ASSERT_NO_FATAL_FAILURE(seed());
    ASSERT_NO_FATAL_FAILURE(open());
    search_screen &ss = d()->search;
    EXPECT_EQ(ss.local_runs, 0u) << "an empty query searched";

    ASSERT_TRUE(search("Kingfisher"));
    EXPECT_EQ(ss.local_runs, 1u);
    // 49 sightings and the long message in the place of the 50th, the file
    // and the conversation's name, across the live messages and the archive
    ASSERT_EQ(ss.local_count, kHeld / kEvery + 2);
    std::set<int> kinds;
    for (size_t i = 0; i < ss.local_count; i++) {
        const quorvane_search_hit &h = ss.local_hits[i];
        kinds.insert(h.kind);
        EXPECT_EQ(std::memcmp(h.conv_id, held, 16), 0);
        std::string low(h.snippet);
        for (char &c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_NE(low.find("kingfisher"), std::string::npos) << h.snippet;
    }
    EXPECT_TRUE(kinds.count(QV_SEARCH_KIND_TEXT));
    EXPECT_TRUE(kinds.count(QV_SEARCH_KIND_CONV)) << "the conversation's name matched";

    // frames without a change of the query make no search
    for (int i = 0; i < 30; i++) frame();
    EXPECT_EQ(ss.local_runs, 1u);
    // each change searches once: typing on, and back to the same text
    for (const char *q : {"Kingfisher s", "Kingfisher", "kingfisher-r"}) {
        const uint64_t before = ss.local_runs;
        ASSERT_TRUE(search(q)) << q;
        for (int i = 0; i < 10; i++) frame();
        ui_search_poll(d());
        EXPECT_EQ(ss.local_runs, before + 1) << q;
    }
    EXPECT_EQ(ss.local_count, 1u) << "the file by its name";
    EXPECT_EQ(ss.local_hits[0].kind, QV_SEARCH_KIND_FILE);

    // A query past the stored size, cut inside a character: searched once
    // with the cut text, then left alone.
    const uint64_t before = ss.local_runs;
    ASSERT_TRUE(search(long_query()));
    for (int i = 0; i < 20; i++) frame();
    ui_search_poll(d());
    EXPECT_EQ(ss.local_runs, before + 1) << "the long query was searched again in a frame it did not change";
    EXPECT_EQ(std::string(ss.local_query), long_query().substr(0, 126));
    ASSERT_EQ(ss.local_count, 1u);
    EXPECT_EQ(ss.local_hits[0].msg_id, kHeld / 2);

    // the hit's panel clicked: its conversation opens
    const float y = ss.list_top + 8;
    frame(static_cast<int>(40 * d()->scale), static_cast<int>(y));
    EXPECT_EQ(d()->screen, QV_SCR_CHAT);
    EXPECT_EQ(std::memcmp(d()->conv_id, held, 16), 0);
}

// The search runs off the frame on the newest query only. While the worker's
// store is held elsewhere (here by the test), a fast typist's queries pile
// up: the first is taken and waits for the store, the ones typed after it
// and before the last are never searched, the first is given up for the
// newer one, and its hits never show. Meanwhile the hits of the query
// before stay in view, and "No matches" never flickers in.
TEST_F(SearchSeeded, OnlyTheNewestQueryIsSearchedAndAnOlderOnesHitsNeverShow) {
    ASSERT_NO_FATAL_FAILURE(seed());
    ASSERT_NO_FATAL_FAILURE(open());
    search_screen &ss = d()->search;
    ASSERT_TRUE(search("sighting 400"));
    ASSERT_EQ(ss.local_count, 2u);
    const uint64_t runs = ss.local_runs;

    // the search's thread held back at its next search until released
    gate.held = true;
    ui_search_before_run = gate_enter;
    const std::vector<std::string> typed = {"k", "ki", "kin", "king", "heron 2"};
    type(typed[0]);
    frame();
    ASSERT_TRUE(gate.wait_entered(1)) << "the first query was not taken";
    for (size_t i = 1; i < typed.size(); i++) {
        type(typed[i]);
        frame();
        // pending: the hits before stay, and no "No matches" yet
        EXPECT_EQ(ss.local_pending, 1) << typed[i];
        EXPECT_EQ(std::string(ss.local_query), "sighting 400") << typed[i];
        EXPECT_EQ(ss.local_count, 2u) << typed[i];
        EXPECT_FALSE(no_matches_shown()) << typed[i];
    }
    gate.release();
    // every frame until the answer shows only what it showed, or the newest query's hits
    ASSERT_TRUE(s.until([&] {
        frame();
        const std::string q = ss.local_query;
        EXPECT_TRUE(q == "sighting 400" || q == "heron 2") << q;
        return !ss.local_pending;
    }));
    ui_search_poll(d());
    EXPECT_EQ(std::string(ss.local_query), "heron 2");
    EXPECT_EQ(ss.local_count, 0u) << "the device held a message it should not";
    EXPECT_TRUE(no_matches_shown()) << "the answer said none, and the screen did not";
    // "k" begun and given up (or its answer come late and wiped), the three between never begun
    EXPECT_EQ(ss.local_runs, runs + 2) << "a superseded query was searched";
    EXPECT_EQ(ss.local_dropped, 3u);
    EXPECT_EQ(ss.local_abandoned + ss.local_discarded, 1u);
    EXPECT_EQ(gate.queries(), (std::vector<std::string>{"k", "heron 2"})) << "what the thread searched";
    ui_search_before_run = nullptr;
}

// The empty field and a query without hits: each says so in its own words,
// and only once the answer for the text in the field came; hits arrive in
// the frames that follow without any input.
TEST_F(SearchSeeded, EmptyAndNoMatchTextsAndHitsThatComeWithoutInput) {
    ASSERT_NO_FATAL_FAILURE(seed());
    ASSERT_NO_FATAL_FAILURE(open());
    search_screen &ss = d()->search;
    int x = 0, y = 0;
    frame();
    EXPECT_TRUE(qvapp::mark_centre(d(), "Type to search your conversations.", &x, &y)) << "the empty query";
    EXPECT_FALSE(no_matches_shown()) << "an empty query is not a search without matches";

    ASSERT_TRUE(search("no such bird anywhere"));
    EXPECT_EQ(ss.local_count, 0u);
    EXPECT_TRUE(no_matches_shown());

    // the answer comes off the frame: the tick's poll takes it and asks for
    // a frame, as the program's loop does when nothing else happens
    type("kingfisher");
    frame();
    bool asked = false;
    ASSERT_TRUE(qvtest::wait_until(
        [&] {
            d()->redraw = 0;
            app_tick(d(), g_now);
            asked = d()->redraw != 0;
            return !ss.local_pending;
        },
        120000));
    EXPECT_TRUE(asked) << "the hits came and no frame was asked for";
    EXPECT_EQ(ss.local_count, kHeld / kEvery + 2);
    frame();
    EXPECT_TRUE(qvapp::mark_centre(d(), "[message]  Kingfisher watch", &x, &y));

    // emptied: the hits go at once
    type("");
    frame();
    EXPECT_EQ(ss.local_count, 0u);
    EXPECT_FALSE(no_matches_shown());
    EXPECT_TRUE(qvapp::mark_centre(d(), "Type to search your conversations.", &x, &y));
}

// The deep search pages the older conversation's history from the server:
// its progress shows while it runs, its hits are messages the device never
// held, and when it ends the row says why; a changed query hides them, and a
// second search is stopped by the user and says so.
TEST_F(SearchSeeded, DeepSearchFindsWhatOnlyTheServerHolds) {
    ASSERT_NO_FATAL_FAILURE(seed());
    ASSERT_NO_FATAL_FAILURE(open());
    search_screen &ss = d()->search;
    ASSERT_TRUE(search("heron 2"));
    EXPECT_EQ(ss.local_count, 0u) << "the device held a message it should not";
    const float m = d()->scale, W = static_cast<float>(d()->disp_w);
    // "Search older…" at the right of the first deep row
    const float row = ss.list_top + local_h();
    frame(static_cast<int>(W - 16 * m - 80 * m), static_cast<int>(row + 10 + 20 * m));
    ASSERT_EQ(ss.deep_started, 1) << "the deep search did not start";
    EXPECT_EQ(std::string(ss.deep_query), "heron 2");
    ASSERT_TRUE(s.until([&] {
        frame();
        int running = 1;
        quorvane_worker_deep_state(d()->worker, &running, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        return !running;
    }));
    frame();
    frame();
    uint64_t found = 0;
    int reason = 0;
    ASSERT_EQ(quorvane_worker_deep_state(d()->worker, nullptr, nullptr, nullptr, &found, nullptr, nullptr, nullptr, &reason), 1);
    EXPECT_EQ(found, 111u);
    EXPECT_EQ(reason, QV_DEEP_STOP_DONE);
    // "heron 2", "heron 20".."heron 29", "heron 200".."heron 299"
    EXPECT_EQ(ss.deep_count, std::min<size_t>(111, QV_SEARCH_HITS_MAX));
    for (size_t i = 0; i < ss.deep_count; i++) {
        EXPECT_EQ(std::memcmp(ss.deep_hits[i].conv_id, older, 16), 0);
        EXPECT_EQ(std::string(ss.deep_hits[i].snippet).rfind("heron 2", 0), 0u) << ss.deep_hits[i].snippet;
    }
    EXPECT_EQ(quorvane_worker_msg_count(d()->worker, older), 0u) << "the search stored what it read";
    char why[160];
    quorvane_worker_deep_status_text(d()->worker, why, sizeof why);
    EXPECT_STRNE(why, "");

    // the query changed: the older hits go
    ASSERT_TRUE(search("heron 1"));
    EXPECT_EQ(ss.deep_started, 0);
    EXPECT_EQ(ss.deep_count, 0u);

    // a second search stopped with "Stop" while it runs (the server
    // stopped first, so it cannot end before the click)
    ASSERT_EQ(kill(s.server->proc->pid, SIGSTOP), 0);
    s.silenced = true;
    frame(static_cast<int>(W - 16 * m - 80 * m), static_cast<int>(ss.list_top + local_h() + 10 + 20 * m));
    ASSERT_EQ(ss.deep_started, 1);
    frame();
    int running = 0;
    quorvane_worker_deep_state(d()->worker, &running, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &reason);
    ASSERT_EQ(running, 1);
    frame(static_cast<int>(W - 16 * m - 50 * m), static_cast<int>(ss.list_top + local_h() + 10 + 20 * m));
    quorvane_worker_deep_state(d()->worker, &running, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &reason);
    EXPECT_EQ(running, 0);
    EXPECT_EQ(reason, QV_DEEP_STOP_CANCELLED);
}

// A message written in markdown shows on its hit's line as the conversation
// list shows it, without its markers, and the band that marks the match lies
// under the matched word as drawn, not where it stood among the markers.
TEST_F(SearchSeeded, AMarkdownHitReadsAsTheListShowsItWithTheMatchMarkedOnIt) {
    const uint8_t plans[16] = {0x5e, 0xa1, 9};
    ASSERT_TRUE(s.create_conv(plans));
    quorvane_app *r = d();
    ASSERT_EQ(quorvane_worker_send_text(r->worker, plans, "Plans for **today**: lunch at noon"), 0);
    ASSERT_TRUE(s.until([&] {
        uint8_t got[16];
        uint64_t counter = 0;
        int ok = 0;
        return quorvane_worker_poll_send_result(r->worker, got, &counter, &ok) == 1 && ok == 1;
    }));
    ASSERT_NO_FATAL_FAILURE(open());
    search_screen &ss = d()->search;
    ASSERT_TRUE(search("TODAY"));
    size_t row = ss.local_count;
    for (size_t i = 0; i < ss.local_count; i++)
        if (ss.local_hits[i].kind == QV_SEARCH_KIND_TEXT) row = i;
    ASSERT_LT(row, ss.local_count) << "the message was not found";
    frame();

    ui_md_fonts f;
    chat_md_fonts(d(), &f);
    const float m = d()->scale, left = 16 * m + 12;
    const float top = ss.list_top + static_cast<float>(row) * (2 * lh() + 20) + 8 + lh();
    ALLEGRO_FONT *bold = f.bold ? f.bold : f.regular;  // a set without bold draws it regular
    const float before = _text_w(f.regular, "Plans for "), word = _text_w(bold, "today");
    const float flat = before + word + _text_w(f.regular, ": lunch at noon");
    ALLEGRO_BITMAP *b = target.get();
    // the band read along the line's top row, clear of the letters; the ink along its middle
    const int band_y = static_cast<int>(top) + 1, ink_y = static_cast<int>(top + lh() / 2);
    auto is = [&](int x, int y, int slot) {
        unsigned char pr, pg, pb;
        al_unmap_rgb(al_get_pixel(b, x, y), &pr, &pg, &pb);
        const uint8_t *c = ui_col(slot);
        return pr == c[0] && pg == c[1] && pb == c[2];
    };
    // the band: the first and the last column of the selection colour on the line
    int first = -1, last = -1;
    for (int x = static_cast<int>(left) - 4; x < static_cast<int>(left + flat + 40); x++)
        if (is(x, band_y, UI_COL_SELECTION)) {
            if (first < 0) first = x;
            last = x;
        }
    ASSERT_GE(first, 0) << "no match marked";
    EXPECT_NEAR(first, left + before, 2);
    EXPECT_NEAR(last, left + before + word, 2);
    // ink ends where the flattened line ends: the four asterisks would run on
    int ink = -1;
    for (int x = static_cast<int>(left); x < static_cast<int>(left + flat + 60); x++)
        if (!is(x, ink_y, UI_COL_PANEL) && !is(x, ink_y, UI_COL_SELECTION)) ink = x;
    EXPECT_LE(ink, left + flat + 2);
    EXPECT_GE(ink, left + flat - 12) << "the line was not drawn";
}

// A hit only the server holds opens its chat at it however long each page
// of older history takes, as long as pages come (each page here takes 70 s
// of the chat's clock, past the minute the wait once had). The chat gives
// up at the beginning of the history, with "no longer in this chat's
// history", or once the history stopped growing for long, and says which.
TEST_F(SearchSeeded, OpeningAtAnOlderMessageWaitsWhileItsHistoryStillComes) {
    ASSERT_NO_FATAL_FAILURE(seed());
    ASSERT_NO_FATAL_FAILURE(open());
    quorvane_worker *w = d()->worker;
    // "heron 3", near the beginning of the older conversation, as the deep search names it
    ASSERT_EQ(quorvane_worker_deep_search(w, "heron 3", QV_SEARCH_TEXTS), 0);
    ASSERT_TRUE(s.until([&] {
        int running = 1;
        quorvane_worker_deep_state(w, &running, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        return !running;
    }));
    std::vector<quorvane_search_hit> hits(QV_SEARCH_HITS_MAX);
    hits.resize(quorvane_worker_deep_results(w, hits.data(), hits.size()));
    const auto it = std::find_if(hits.begin(), hits.end(), [](const quorvane_search_hit &h) { return std::string(h.snippet) == "heron 3"; });
    ASSERT_NE(it, hits.end()) << hits.size() << " hits";
    const quorvane_search_hit target = *it;
    ASSERT_EQ(quorvane_worker_msg_count(w, older), 0u);

    const auto &goal = d()->chat.goal;
    const std::string miss = "That message is no longer in this chat's history.";
    // frames until the chat stops looking; each page asked for keeps the
    // chat's clock 70 s longer than a frame, once, while it loads
    const auto slow_pages = [&] {
        uint64_t asked = UINT64_MAX;
        return s.until([&] {
            int loading = 0;
            uint64_t page = 0;
            quorvane_worker_backfill_state(w, older, &loading, nullptr, &page);
            if (loading && page != asked) {
                asked = page;
                g_now += 70;
            }
            frame();
            return !goal.on;
        });
    };
    quorvane_app_open_conv_at(d(), older, "Marsh", target.author, target.msg_id);
    ASSERT_TRUE(slow_pages());
    EXPECT_EQ(std::string(d()->chat.toast), "") << "the chat gave up on a message still coming";
    EXPECT_EQ(quorvane_worker_msg_index(w, older, target.author, target.msg_id, nullptr), 0) << "not fetched";
    frame();
    EXPECT_EQ(goal.shown, 1) << "not scrolled to";

    // a message the history never held: looked for to its beginning, then the miss is told
    quorvane_app_open_conv_at(d(), older, "Marsh", target.author, target.msg_id + 100000);
    ASSERT_TRUE(slow_pages());
    EXPECT_EQ(std::string(d()->chat.toast), miss);
    int complete = 0;
    quorvane_worker_backfill_state(w, older, nullptr, &complete, nullptr);
    EXPECT_EQ(complete, 1) << "it gave up before the history's beginning";

    // the server silent: no page comes, and after two minutes without one the chat says so
    ASSERT_EQ(kill(s.server->proc->pid, SIGSTOP), 0);
    s.silenced = true;
    quorvane_app_open_conv_at(d(), held, "Kingfisher watch", PEER, kHeld + 100000);
    const double from = g_now;
    ASSERT_TRUE(s.until([&] {
        g_now += 10;
        frame();
        return !goal.on;
    }));
    EXPECT_GE(g_now - from, 120) << "given up while the wait was young";
    EXPECT_EQ(std::string(d()->chat.toast), "Older history stopped coming before that message.");
}

}  // namespace
