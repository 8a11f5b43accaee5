// The chat view against the real worker and a store seeded through the
// store's own functions, signed in on the server program on loopback: the
// history window walking back 700 -> 400 -> 100 -> 0 and then asking the
// server at most once a second; older messages inserted under the reader;
// day separators across a year boundary in a time zone the test sets; the
// layout cache rebuilding for each of its keys; sending, and holding a
// direct message while the device joins the chat, with the held text never
// lost. Frames are drawn into a memory bitmap with the program's own
// drawing; the chat clock is the test's.
#include "chat_seed_support.h"
#include "env_support.h"

#include "n_gui_text.h"
#include "ui_palette.h"
#include "ui_chat.h"

#include "quorvane_emojipack.h"
#include "test_ui_emoji_support.h"
#include "ui_emoji.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

using namespace chatseed;

// times as UTC's clock shows them, from before main: nothing sets the
// environment while a thread (a worker) may read it
const qvtest::EnvAtStart utc_zone{"TZ", "UTC0"};

const uint8_t PEER[16] = {0x70, 0x65, 0x65, 0x72, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

struct ChatSeeded : SeededOnBitmap {
    uint8_t conv[16] = {0xc0, 0x4e, 1};

    // N messages: the one that put the conversation on the server, then
    // N - 1 in the store, alternately the peer's and ours, a minute apart from BASE.
    bool seed(uint64_t n, uint64_t base_ms, uint64_t first_position = 1001) {
        uint8_t me[16];
        std::memcpy(me, d()->self_id, 16);
        if (!s.create_conv(conv)) return false;
        return s.with_store([&](quorvane_msgstore *ms) {
            ASSERT_EQ(two_members(ms, conv, me, PEER), 0);
            // One write of the message file at the end, not one per message
            // (a thousand rewrites of a growing file were most of a case's CPU).
            quorvane_msgstore_batch_begin(ms);
            for (uint64_t i = 1; i < n; i++) {
                const quorvane_ms_msgrec r = msg(conv, (i % 2) ? PEER : me, 1 + i, base_ms + i * 60000, first_position + i,
                                                 "message " + std::to_string(i) + (i % 7 == 0 ? " **with** some *markdown* to wrap over more than one line of the bubble, and more words" : ""));
                ASSERT_EQ(quorvane_msgstore_add_msg(ms, &r), 1) << i;
            }
            ASSERT_EQ(quorvane_msgstore_batch_end(ms), 0);
        });
    }
    void frame() { app_draw_frame(d(), g_now); }
    void open() {
        quorvane_app_open_conv(d(), conv, "seeded");
        frame();
    }
};

// Scrolled to the top, the window grows by 300 at a time, then the server is
// asked, never twice within a second and never while a request is loading
// or after the worker reported the beginning.
TEST_F(ChatSeeded, HistoryWindowWalksBackThenAsksTheServerAtMostOncePerSecond) {
    ASSERT_TRUE(seed(1000, 1760000000000ull));
    open();
    quorvane_chat &ch = d()->chat;
    ASSERT_EQ(quorvane_worker_msg_count(d()->worker, conv), 1000u);
    EXPECT_EQ(ch.win_start, 700u);
    EXPECT_TRUE(ch.cache.valid);
    EXPECT_EQ(ch.cache.key.start, 700u);
    EXPECT_GT(d()->chat.chat_scroll_max, 0);
    for (uint64_t want : {400u, 100u, 0u}) {
        frame();  // lays the window out: the limit of the offset is the window's
        d()->chat.chat_scroll = d()->chat.chat_scroll_max;
        frame();
        EXPECT_EQ(ch.win_start, want);
        EXPECT_EQ(ch.count_at_ask, 0u) << "no request while the store still holds older messages";
    }
    // the window is whole: the top reached asks the server once
    frame();
    d()->chat.chat_scroll = d()->chat.chat_scroll_max;
    frame();
    EXPECT_EQ(ch.count_at_ask, 1000u);
    EXPECT_EQ(ch.bf_asked_at, 1000.0);
    ASSERT_TRUE(s.until([&] {
        int loading = 1, complete = 0;
        quorvane_worker_backfill_state(d()->worker, conv, &loading, &complete, nullptr);
        return !loading;
    }));
    int loading = 0, complete = 0;
    ASSERT_EQ(quorvane_worker_backfill_state(d()->worker, conv, &loading, &complete, nullptr), 0);
    g_now = 1000.5;
    d()->chat.chat_scroll = d()->chat.chat_scroll_max;
    frame();
    EXPECT_EQ(ch.bf_asked_at, 1000.0) << "half a second later: not again";
    g_now = 1001.01;
    d()->chat.chat_scroll = d()->chat.chat_scroll_max;
    frame();
    if (complete) {
        EXPECT_EQ(ch.bf_asked_at, 1000.0) << "the beginning was reported: never again";
        EXPECT_EQ(ch.top_row, 2);
    } else {
        EXPECT_EQ(ch.bf_asked_at, 1001.01) << "a second later it may ask again";
    }
}

// While the user reads the middle of the list, 50 older messages go in
// before it: the window start moves by 50 and the same rows stay on screen.
TEST_F(ChatSeeded, OlderMessagesInsertedKeepTheSameRowsOnScreen) {
    ASSERT_TRUE(seed(1000, 1760000000000ull));
    open();
    quorvane_chat &ch = d()->chat;
    d()->chat.chat_scroll = d()->chat.chat_scroll_max;
    frame();
    ASSERT_EQ(ch.win_start, 400u);
    d()->chat.chat_scroll = d()->chat.chat_scroll_max / 2;
    frame();
    auto first_shown = [&](uint64_t *id, float *top) {
        chat_list_view lv{};
        chat_list_layout(d(), 0.66f * (d()->disp_w - 32 * d()->scale) - 20, al_get_font_line_height(d()->font), &lv);
        ASSERT_GT(lv.vs.visible_count, 0u);
        quorvane_ms_msgrec m{};
        ASSERT_EQ(quorvane_worker_msg_at(d()->worker, conv, lv.start + lv.vs.first_index, &m), 0);
        *id = m.msg_id;
        *top = lv.vs.first_top;
    };
    uint64_t id_before = 0;
    float top_before = 0;
    first_shown(&id_before, &top_before);
    const float scroll = d()->chat.chat_scroll;

    quorvane_ms_msgrec first{};
    ASSERT_EQ(quorvane_worker_msg_at(d()->worker, conv, ch.win_start, &first), 0);
    // the older page lands in the store; the view is told as by a finished back-fill
    ASSERT_TRUE(s.with_store([&](quorvane_msgstore *ms) {
        for (uint64_t i = 0; i < 50; i++) {
            const quorvane_ms_msgrec r = msg(conv, PEER, 5000 + i, 1750000000000ull + i * 60000, 100 + i, "older " + std::to_string(i));
            ASSERT_EQ(quorvane_msgstore_add_history(ms, &r), 1) << i;
        }
    }));
    d()->screen = QV_SCR_CHAT;  // signing in again went to the list; the chat's own state is as it was
    ASSERT_EQ(quorvane_worker_msg_count(d()->worker, conv), 1050u);
    uint64_t counter = 0;
    ASSERT_EQ(quorvane_worker_backfill_state(d()->worker, conv, nullptr, nullptr, &counter), 0);
    ch.count_at_ask = 1000;
    ch.bf_anchor = first.position;
    ch.bf_seen = counter + 1;
    d()->chat.chat_scroll = scroll;
    frame();
    EXPECT_EQ(ch.win_start, 450u);
    EXPECT_EQ(ch.count_at_ask, 0u);
    EXPECT_EQ(d()->chat.chat_scroll, scroll);
    uint64_t id_after = 0;
    float top_after = 0;
    first_shown(&id_after, &top_after);
    EXPECT_EQ(id_after, id_before);
    EXPECT_FLOAT_EQ(top_after, top_before);
}

// A back-fill asked with 4 messages held ends after 30 more came in at the
// bottom and nothing older: the window keeps its start, so a reader who
// scrolled up stays there (a window moved by all 30 left too little to
// scroll, and the view fell to the bottom and marked everything read).
TEST_F(ChatSeeded, MessagesArrivingDuringABackfillDoNotMoveTheWindow) {
    ASSERT_TRUE(seed(4, 1760000000000ull));
    open();
    quorvane_chat &ch = d()->chat;
    ASSERT_EQ(ch.win_start, 0u);
    ASSERT_EQ(quorvane_worker_msg_count(d()->worker, conv), 4u);
    quorvane_ms_msgrec first{};
    ASSERT_EQ(quorvane_worker_msg_at(d()->worker, conv, 0, &first), 0);
    ASSERT_TRUE(s.with_store([&](quorvane_msgstore *ms) {
        for (uint64_t i = 0; i < 30; i++) {
            const quorvane_ms_msgrec r = msg(conv, PEER, 6000 + i, 1770000000000ull + i * 60000, 3000 + i, "newer " + std::to_string(i));
            ASSERT_EQ(quorvane_msgstore_add_msg(ms, &r), 1) << i;
        }
    }));
    d()->screen = QV_SCR_CHAT;
    frame();
    ASSERT_GT(d()->chat.chat_scroll_max, 100);
    // scrolled up when the back-fill's end is seen
    uint64_t counter = 0;
    ASSERT_EQ(quorvane_worker_backfill_state(d()->worker, conv, nullptr, nullptr, &counter), 0);
    ch.count_at_ask = 4;
    ch.bf_anchor = first.position;
    ch.bf_seen = counter + 1;
    d()->chat.chat_scroll = 100;
    frame();
    EXPECT_EQ(ch.win_start, 0u);
    EXPECT_EQ(d()->chat.chat_scroll, 100);
}

// A list shorter than the view asks for older history at once: the row that
// says so ("Loading older messages…") stands in a place kept for it above
// the first message, and no row moves when it shows.
TEST_F(ChatSeeded, TheLoadingRowMovesNoRowOfAShortList) {
    uint8_t me[16];
    std::memcpy(me, d()->self_id, 16);
    ASSERT_TRUE(s.create_conv(conv));
    // the server heard, then falls silent: the request stays loading
    ASSERT_TRUE(s.with_store_server_silent([&](quorvane_msgstore *ms) {
        ASSERT_EQ(two_members(ms, conv, me, PEER), 0);
        for (uint64_t i = 1; i < 5; i++) {
            const quorvane_ms_msgrec r = msg(conv, (i % 2) ? PEER : me, 1 + i, 1760000000000ull + i * 60000, 1001 + i,
                                             "short " + std::to_string(i));
            ASSERT_EQ(quorvane_msgstore_add_msg(ms, &r), 1);
        }
    }));
    ASSERT_TRUE(qvtest::wait_until([&] { return quorvane_worker_msg_count(d()->worker, conv) == 5; }, 60000));
    int loading = 1, complete = 1;
    ASSERT_EQ(quorvane_worker_backfill_state(d()->worker, conv, &loading, &complete, nullptr), 0);
    ASSERT_EQ(loading + complete, 0);
    auto tops = [&] {
        std::vector<float> t;
        for (int k = 0; k < d()->chat.sel.text_areas.count; k++) t.push_back(d()->chat.sel.text_areas.rect[k].y);
        return t;
    };
    open();  // nothing asked yet when it is laid out; its first row on screen asks
    const std::vector<float> before = tops();
    ASSERT_EQ(before.size(), 5u);
    ASSERT_EQ(quorvane_worker_backfill_state(d()->worker, conv, &loading, nullptr, nullptr), 0);
    ASSERT_EQ(loading, 1);
    EXPECT_EQ(d()->chat.top_row, 0);
    frame();
    EXPECT_EQ(d()->chat.top_row, 1) << "the loading row shows";
    EXPECT_EQ(tops(), before);
    EXPECT_EQ(d()->chat.chat_scroll_max, 0) << "the list still fits";
}

// Scrolled up, messages that arrive at the bottom leave the rows on screen
// where they are (the offset counts from the newest end: it grows by their
// height); at the bottom the view stays at the bottom and shows them.
TEST_F(ChatSeeded, ArrivalsBelowMoveNoRowWhileScrolledUp) {
    ASSERT_TRUE(seed(60, 1760000000000ull));
    open();
    ASSERT_GT(d()->chat.chat_scroll_max, 500);
    const float wrap = 0.66f * (d()->disp_w - 32 * d()->scale) - 20, L = al_get_font_line_height(d()->font);
    struct Shown {
        uint64_t first_id;
        float first_top;
        uint64_t last_index;
    };
    auto shown = [&] {
        chat_list_view lv{};
        chat_list_layout(d(), wrap, L, &lv);
        Shown out{};
        quorvane_ms_msgrec m{};
        EXPECT_GT(lv.vs.visible_count, 0u);
        EXPECT_EQ(quorvane_worker_msg_at(d()->worker, conv, lv.start + lv.vs.first_index, &m), 0);
        out.first_id = m.msg_id;
        out.first_top = lv.vs.first_top;
        out.last_index = lv.start + lv.vs.first_index + lv.vs.visible_count - 1;
        return out;
    };
    // new messages go into the store below the newest, as the worker files
    // what arrives; signing in again leaves the chat's own state as it was
    uint64_t id = 9000, pos = 9000;
    auto arrive = [&](const std::vector<std::string> &texts) {
        ASSERT_TRUE(s.with_store([&](quorvane_msgstore *ms) {
            for (const std::string &t : texts) {
                const quorvane_ms_msgrec r = msg(conv, PEER, id++, 1760000000000ull + 3600000 + pos * 1000, pos, t);
                pos++;
                ASSERT_EQ(quorvane_msgstore_add_msg(ms, &r), 1);
            }
        }));
        d()->screen = QV_SCR_CHAT;
    };
    d()->chat.chat_scroll = 300;
    frame();
    const Shown up = shown();
    const float scroll = d()->chat.chat_scroll;
    arrive({"arrived 0", "arrived 1 with a **long** line that wraps over more than one line of the widest bubble there is, and on",
            "arrived 2"});
    ASSERT_EQ(quorvane_worker_msg_count(d()->worker, conv), 63u);
    frame();
    const Shown after = shown();
    EXPECT_EQ(after.first_id, up.first_id);
    EXPECT_FLOAT_EQ(after.first_top, up.first_top);
    EXPECT_GT(d()->chat.chat_scroll, scroll + 3 * L) << "by the height of what arrived";

    // at the bottom, the newest message is the last row on screen
    d()->chat.chat_scroll = 0;
    frame();
    arrive({"at the bottom"});
    frame();
    EXPECT_EQ(d()->chat.chat_scroll, 0);
    EXPECT_EQ(shown().last_index, 63u);
    quorvane_ms_msgrec m{};
    ASSERT_EQ(quorvane_worker_msg_at(d()->worker, conv, 63, &m), 0);
    EXPECT_STREQ(m.text, "at the bottom");
}

// A toast ("Copied") shows for its time and then must go, with no input in
// between: when it lapses, the chat owes a frame.
TEST_F(ChatSeeded, AToastThatLapsesOwesAFrame) {
    ASSERT_TRUE(seed(5, 1760000000000ull));
    open();
    frame();
    chat_toast(d(), "Copied", 1.5);
    frame();
    // the worker may still be settling the seeded store (a sanitizer slows
    // it), and a change there owes a frame too: the toast alone owes none
    // once that is drawn
    auto owes_nothing = [&] {
        return qvtest::wait_until(
            [&] {
                frame();
                ui_chat_tick(d());
                return d()->redraw == 0;
            },
            60000);
    };
    g_now = 1001.0;
    EXPECT_TRUE(owes_nothing())
        << "still showing: nothing to draw";
    EXPECT_NEAR(ui_chat_wake_in(d(), g_now), 0.5, 1e-9) << "the idle loop wakes when it lapses";
    g_now = 1001.6;
    ui_chat_tick(d());
    EXPECT_EQ(d()->redraw, 1) << "lapsed after the last frame drew it";
    frame();
    g_now = 1003;
    EXPECT_TRUE(owes_nothing())
        << "once gone, gone";
    EXPECT_EQ(ui_chat_wake_in(d(), g_now), -1);
}

/* ---- custom emoji in the text ---- */

// An emoji pack in the account's cache, loaded into the renderers as at
// sign-in: ":code:" of the pack is a picture one line high and one line
// wide, in the heights as in the drawing (so a run of them takes one line,
// not the four its codes take as text); a code the pack lacks stays text,
// and every code is text while the pictures are not loaded.
// The fixture pack in the account's emoji cache, as the server would have
// sent it, loaded into renderers made as the program's start makes them.
::testing::AssertionResult load_pack(quorvane_app *app) {
    if (app_mkdir_p(app->emoji_cache_path) != 0) return ::testing::AssertionFailure() << "no cache folder";
    {
        qvemoji::CachePtr cache{quorvane_emoji_cache_open(app->emoji_cache_path)};
        if (!cache) return ::testing::AssertionFailure() << "no cache";
        if (auto r = qvemoji::commit_fixture(cache.get(), "emoji-pack"); !r) return r;
    }
    if (app_make_renderers(app) != 0) return ::testing::AssertionFailure() << "no renderers";
    app_open_pack_caches(app);
    if (!chat_emoji(app)) return ::testing::AssertionFailure() << "the pictures did not load";
    return ::testing::AssertionSuccess();
}

// The program's own TrueType fonts, as a user sees the chat.
struct ChatSeededTtf : ChatSeeded {
    void SetUp() override {
        s.make = [](quorvane_app *r, const std::string &data) {
            qvapp::make_headless(r, data, 0, load_font_file("DejaVuSans.ttf", quorvane_font_px(quorvane_ui_scale_for(620))));
            load_md_fonts(r);
        };
        ChatSeeded::SetUp();
    }
};

TEST_F(ChatSeededTtf, EmojiCodesAreDrawnAsPicturesAndMeasuredSo) {
    std::string run;
    for (int i = 0; i < 20; i++) run += ":thumbsup: ";
    const std::string texts[] = {
        "Lunch at noon? :pizza: :red_apple:",
        "**Yes!** :party: see you there :grin:",
        run,
        "a :nosuch: code stays as it is typed",
    };
    uint8_t me[16];
    std::memcpy(me, d()->self_id, 16);
    ASSERT_TRUE(s.create_conv(conv));
    // the server's member list (ourselves alone) replaces the seeded one at
    // the sync: the peer's rows are headed by the conversation's title
    ASSERT_TRUE(s.with_store([&](quorvane_msgstore *ms) {
        ASSERT_EQ(two_members(ms, conv, me, PEER), 0);
        uint64_t id = 10;
        for (const std::string &t : texts) {
            const quorvane_ms_msgrec r = msg(conv, id % 2 ? me : PEER, id, 1765782000000ull + id * 60000, 1000 + id, t);
            ASSERT_EQ(quorvane_msgstore_add_msg(ms, &r), 1);
            id++;
        }
    }));
    ASSERT_TRUE(load_pack(d()));
    open();
    const chat_layout_cache &c = d()->chat.cache;
    ASSERT_TRUE(c.valid);
    ASSERT_EQ(c.key.count, 5u);  // "first", then the four
    ui_md_fonts f;
    chat_md_fonts(d(), &f);
    const float wrap = 0.66f * (d()->disp_w - 32 * d()->scale) - 20, L = al_get_font_line_height(d()->font);
    const float as_text = ui_md_height_plain(&f, run.c_str(), nullptr, wrap);
    ASSERT_GE(as_text, 3 * L) << "the codes alone wrap";
    EXPECT_FLOAT_EQ(c.text_h[3], L) << "twenty pictures on one line";
    for (uint64_t i = 1; i < 5; i++) {
        const std::string &t = texts[i - 1];
        const float want = i == 2 ? ui_md_height(&f, t.c_str(), d()->emoji_cache, wrap)
                                  : ui_md_height_plain(&f, t.c_str(), d()->emoji_cache, wrap);
        EXPECT_FLOAT_EQ(c.text_h[i], want) << t;
    }
    d()->mouse.x = d()->mouse.y = 5;  // hovering nothing
    frame();
    // the rows below "first", whose time is the clock's when the test ran
    const int y0 = static_cast<int>(d()->chat.chat_band_top + L + 12 + c.row_h[0]);
    qvgui::BitmapPtr rows{al_create_sub_bitmap(target.get(), 0, y0, d()->disp_w, static_cast<int>(d()->chat.chat_band_bot) - y0)};
    ASSERT_TRUE(rows);
    ASSERT_TRUE(qvgui::save_png(rows.get(), "chat-emoji.png"));
    EXPECT_TRUE(qvgui::matches_golden("chat-emoji.png", 40));

    // pictures not loaded (the renderer lost them): the codes are text again, and measured so
    ASSERT_EQ(ui_emoji_load(d()->emoji_r, nullptr), 0);
    EXPECT_EQ(chat_emoji(d()), nullptr);
    frame();
    EXPECT_FLOAT_EQ(c.text_h[3], as_text);
    ASSERT_EQ(ui_emoji_load(d()->emoji_r, d()->emoji_cache), 0);
    frame();
    EXPECT_FLOAT_EQ(c.text_h[3], L);
}

// Calendar dates, in a zone nine hours east of UTC set by the test: the
// last day of a year is "Yesterday" on the first of the next.
TEST(ChatDayLabel, TodayYesterdayAndDatesAcrossAYearBoundary) {
    ASSERT_EQ(qvtest::set_env_alone("TZ", "XST-9"), "");
    auto at = [](int y, int mo, int da, int h, int mi) {
        struct tm tm {};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = da;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_isdst = -1;
        return mktime(&tm);
    };
    struct Case {
        time_t msg, now;
        const char *want;
    };
    const Case cases[] = {
        {at(2025, 12, 31, 12, 0), at(2026, 1, 1, 10, 0), "Yesterday"},
        {at(2025, 12, 31, 23, 59), at(2026, 1, 1, 0, 1), "Yesterday"},
        {at(2026, 1, 1, 0, 0), at(2026, 1, 1, 23, 59), "Today"},
        {at(2025, 12, 30, 12, 0), at(2026, 1, 1, 10, 0), "Tue 30 Dec"},
        {at(2025, 12, 31, 12, 0), at(2026, 1, 2, 10, 0), "Wed 31 Dec"},
        {at(2024, 2, 29, 8, 0), at(2024, 3, 1, 8, 0), "Yesterday"},
        {at(2025, 1, 1, 8, 0), at(2026, 1, 1, 8, 0), "Wed 01 Jan"},
    };
    for (const Case &c : cases) {
        char out[64];
        chat_day_label(static_cast<uint64_t>(c.msg) * 1000, c.now, out, sizeof out);
        EXPECT_STREQ(out, c.want) << c.msg << " at " << c.now;
    }
    // the keys of the two days differ by more than one: only dates tell them apart
    EXPECT_GT(chat_day_key(static_cast<uint64_t>(at(2026, 1, 1, 1, 0)) * 1000) -
                  chat_day_key(static_cast<uint64_t>(at(2025, 12, 31, 23, 0)) * 1000),
              1);
    EXPECT_EQ(qvtest::set_env_alone("TZ", "UTC0"), "");
}

// The zone nine hours east of UTC, set before the worker starts and put
// back once it has stopped: nothing changes the environment while it runs.
struct ChatSeededEast : ChatSeeded {
    void SetUp() override {
        ASSERT_EQ(qvtest::set_env_alone("TZ", "XST-9"), "");
        ChatSeeded::SetUp();
    }
    void TearDown() override {
        ChatSeeded::TearDown();
        app_shutdown(d());
        s.dana.app.reset();
        EXPECT_EQ(qvtest::set_env_alone("TZ", "UTC0"), "");
    }
};

// In the laid-out list: one separator per local day, none for a message
// without a time, with the day taken in the zone the test set (23:30 UTC on
// 31 December is already 1 January here).
TEST_F(ChatSeededEast, DaySeparatorsFollowLocalDatesAcrossTheYear) {
    const uint64_t dec31_noon_local = 1767150000000ull;   // 2025-12-31 03:00 UTC = 12:00 local
    const uint64_t jan1_local = 1767223800000ull;          // 2025-12-31 23:30 UTC = 08:30 on 1 January local
    uint8_t me[16];
    std::memcpy(me, d()->self_id, 16);
    ASSERT_TRUE(s.create_conv(conv));
    ASSERT_TRUE(s.with_store([&](quorvane_msgstore *ms) {
        ASSERT_EQ(two_members(ms, conv, me, PEER), 0);
        const quorvane_ms_msgrec rows[] = {
            msg(conv, me, 101, dec31_noon_local, 1010, "a"),
            msg(conv, me, 102, dec31_noon_local + 60000, 1011, "b"),
            msg(conv, me, 103, 0, 1012, "c"),
            msg(conv, me, 104, jan1_local, 1013, "d"),
            msg(conv, me, 105, jan1_local + 60000, 1014, "e"),
        };
        for (const auto &r : rows) ASSERT_EQ(quorvane_msgstore_add_msg(ms, &r), 1);
    }));
    open();
    const chat_layout_cache &c = d()->chat.cache;
    ASSERT_TRUE(c.valid);
    // the message that put the conversation on the server (today) comes first
    ASSERT_EQ(c.key.count, 6u);
    quorvane_ms_msgrec first{};
    ASSERT_EQ(quorvane_worker_msg_at(d()->worker, conv, 0, &first), 0);
    ASSERT_STREQ(first.text, "first");
    const float L = al_get_font_line_height(d()->font);
    // own one-line messages: bubble T + 20 + time line, gap 8; a separator adds L + 12
    const float plain = c.row_h[2];
    EXPECT_FLOAT_EQ(c.row_h[1], plain + L + 12);
    EXPECT_FLOAT_EQ(c.row_h[3], plain - L) << "no time: no time line and no separator";
    EXPECT_FLOAT_EQ(c.row_h[4], plain + L + 12);
    EXPECT_FLOAT_EQ(c.row_h[5], plain);
    EXPECT_EQ(c.prev_day[0], -1);
    EXPECT_EQ(c.prev_day[1], chat_day_key(first.time));
    EXPECT_EQ(c.prev_day[4], chat_day_key(dec31_noon_local));
    EXPECT_NE(chat_day_key(jan1_local), chat_day_key(dec31_noon_local));
}

// Every key of the cache, one at a time: equal keys keep it, any change
// rebuilds; on the real list a steady frame measures nothing.
TEST_F(ChatSeeded, LayoutCacheRebuildsForEachOfItsKeys) {
    chat_cache_key base{};
    base.count = 10;
    base.start = 2;
    base.revision = 3;
    base.width = 300;
    base.line_h = 18;
    base.scale = 1;
    base.images = 4;
    base.packs = 5;
    base.conv[0] = 1;
    struct Change {
        const char *what;
        void (*apply)(chat_cache_key *);
    };
    const Change changes[] = {
        {"count", [](chat_cache_key *k) { k->count++; }},
        {"start", [](chat_cache_key *k) { k->start++; }},
        {"revision", [](chat_cache_key *k) { k->revision++; }},
        {"width", [](chat_cache_key *k) { k->width += 0.5f; }},
        {"line height", [](chat_cache_key *k) { k->line_h = 19; }},
        {"scale", [](chat_cache_key *k) { k->scale = 1.25f; }},
        {"image generation", [](chat_cache_key *k) { k->images++; }},
        {"pack version", [](chat_cache_key *k) { k->packs++; }},
        {"conversation", [](chat_cache_key *k) { k->conv[15] = 1; }},
    };
    chat_cache_key same = base;
    EXPECT_TRUE(chat_cache_key_equal(&base, &same));
    for (const Change &ch : changes) {
        chat_cache_key k = base;
        ch.apply(&k);
        EXPECT_FALSE(chat_cache_key_equal(&base, &k)) << ch.what;
    }

    ASSERT_TRUE(seed(40, 1760000000000ull));
    open();
    chat_layout_cache &c = d()->chat.cache;
    ASSERT_TRUE(c.valid);
    // The worker goes on after the chat opened (the read mark, packs loaded
    // at sign-in): the keys are taken once a call with the same ones no
    // longer rebuilds, or a busy machine's late change reads as a fault.
    ASSERT_TRUE(s.until([&] {
        const chat_cache_key before = c.key;
        c.row_h[before.start] = -1;
        chat_ensure_cache(d(), before.count, before.start, before.width, before.line_h);
        return chat_cache_key_equal(&before, &c.key) && c.row_h[before.start] == -1;
    }));
    const chat_cache_key k0 = c.key;
    // a poisoned entry survives a call with the same keys, and not one with another
    auto rebuilt_by = [&](float width, float line_h) {
        c.row_h[k0.start] = -1;
        chat_ensure_cache(d(), k0.count, k0.start, width, line_h);
        return c.row_h[k0.start] != -1;
    };
    EXPECT_FALSE(rebuilt_by(k0.width, k0.line_h));
    EXPECT_TRUE(rebuilt_by(k0.width + 10, k0.line_h));
    EXPECT_TRUE(rebuilt_by(k0.width, k0.line_h));  // back to the first width
    EXPECT_TRUE(rebuilt_by(k0.width, k0.line_h + 4)) << "a height-only change of the font";
    const float taller = c.row_h[k0.start + 1];
    EXPECT_TRUE(rebuilt_by(k0.width, k0.line_h));
    EXPECT_GT(taller, c.row_h[k0.start + 1]) << "the heights follow the line height";
    d()->scale *= 1.5f;
    EXPECT_TRUE(rebuilt_by(k0.width, k0.line_h));
    d()->scale /= 1.5f;
    EXPECT_TRUE(rebuilt_by(k0.width, k0.line_h));
    d()->media.generation++;
    EXPECT_TRUE(rebuilt_by(k0.width, k0.line_h)) << "a picture entered the image cache";
    EXPECT_FALSE(rebuilt_by(k0.width, k0.line_h));
    // a new message raises the revision (and the count)
    ASSERT_EQ(quorvane_worker_send_text(d()->worker, conv, "one more"), 0);
    ASSERT_TRUE(s.until([&] { return quorvane_worker_msg_count(d()->worker, conv) == 41; }));  // 40 and the one sent
    frame();
    EXPECT_EQ(c.key.count, 41u);
    EXPECT_NE(c.key.revision, k0.revision);
}

/* ---- sending ---- */

// Whatever the person's id, the messages seeded as ours never come from the
// device that sends in these cases: a send must add a message, not meet one.
TEST(ChatSeed, OurSeededMessagesNeverShareTheSendingDevice) {
    const uint8_t sending[QV_MS_DEVICE_LEN] = {};  // no key: a single device sealing by the conversation key
    const uint8_t conv[16] = {1};
    uint8_t author[16] = {};
    for (int first = 0; first < 256; first++) {
        author[0] = static_cast<uint8_t>(first);
        const quorvane_ms_msgrec r = msg(conv, author, 3, 1760000000000ull, 1003, "mine");
        EXPECT_NE(std::memcmp(r.author_device, sending, sizeof sending), 0) << "first byte of the id " << first;
    }
}

// A peer's receipt names the highest counter it read, of anyone's: it
// covers our texts the server took (and those another of our devices sent),
// never one it refused, nor one whose answer never came.
TEST_F(ChatSeeded, AReceiptCoversOnlyTextsTheServerTook) {
    uint8_t me[16];
    std::memcpy(me, d()->self_id, 16);
    ASSERT_TRUE(s.create_conv(conv));
    const struct {
        uint64_t id;
        uint8_t status;
        const char *shown;
    } own[] = {{11, 1, "Sending…"}, {12, 2, "Read"}, {13, 3, "Failed"}, {14, 0, "Read"}};
    ASSERT_TRUE(s.with_store_server_silent([&](quorvane_msgstore *ms) {
        ASSERT_EQ(two_members(ms, conv, me, PEER), 0);
        for (const auto &o : own) {
            quorvane_ms_msgrec r = msg(conv, me, o.id, 0, 0, "own " + std::to_string(o.id));
            r.send_status = o.status;
            ASSERT_EQ(quorvane_msgstore_add_msg(ms, &r), 1);
        }
        ASSERT_EQ(quorvane_msgstore_set_read(ms, conv, 100), 0);  // past every counter here
    }));
    ASSERT_TRUE(qvtest::wait_until([&] { return quorvane_worker_conv_read_cursor(d()->worker, conv) == 100; }, 60000));
    for (const auto &o : own) {
        quorvane_ms_msgrec m{};
        ASSERT_EQ(quorvane_worker_msg_by(d()->worker, conv, me, o.id, &m), 0) << o.id;
        char line[96];
        chat_meta_line(d(), &m, 1, line, sizeof line);
        EXPECT_STREQ(line, o.shown) << "send status " << int(o.status);
    }
}

// A reachable conversation: the composer's text is stored as our message,
// the composer empties and the list jumps to the newest.
TEST_F(ChatSeeded, SendingQueuesTheTextAndEmptiesTheComposer) {
    ASSERT_TRUE(seed(30, 1760000000000ull));
    open();
    ASSERT_NE(quorvane_worker_dm_can_reach_peer(d()->worker, conv), 0);
    ui_composer_set_text(&d()->chat.composer, "fresh **news**");
    d()->chat.chat_scroll = 40;
    ui_chat_send(d());
    EXPECT_TRUE(ui_composer_empty(&d()->chat.composer));
    EXPECT_EQ(d()->chat.chat_scroll, 0);
    ASSERT_TRUE(s.until([&] { return quorvane_worker_msg_count(d()->worker, conv) == 31; }));
    quorvane_ms_msgrec m{};
    ASSERT_EQ(quorvane_worker_msg_at(d()->worker, conv, 30, &m), 0);
    EXPECT_STREQ(m.text, "fresh **news**");
    EXPECT_EQ(std::memcmp(m.author, d()->self_id, 16), 0);
    // an empty composer sends nothing
    ui_chat_send(d());
    frame();
    EXPECT_EQ(quorvane_worker_msg_count(d()->worker, conv), 31u);
}

struct ChatHeld : ChatSeeded {
    uint8_t dm[16] = {0xd3, 0x11};
    uint8_t other[16] = {0x0e, 0x4e};
    // A direct chat this device has not joined (no key, no session with the
    // peer: a placeholder in the store) and a second, reachable conversation,
    // served by a worker whose server is silent.
    void SetUp() override {
        ChatSeeded::SetUp();
        uint8_t me[16];
        std::memcpy(me, d()->self_id, 16);
        ASSERT_TRUE(s.with_store_server_silent([&](quorvane_msgstore *ms) {
            ASSERT_EQ(quorvane_msgstore_put_conv_locked(ms, dm), 0);
            ASSERT_EQ(two_members(ms, dm, me, PEER), 0);
            uint8_t key[32] = {3};
            ASSERT_EQ(quorvane_msgstore_put_conv(ms, other, key), 0);
        }));
        ASSERT_TRUE(qvtest::wait_until([&] { return quorvane_worker_conv_count(d()->worker) == 2; }, 60000));
        ASSERT_EQ(quorvane_worker_dm_can_reach_peer(d()->worker, dm), 0);
        ASSERT_NE(quorvane_worker_dm_can_reach_peer(d()->worker, other), 0);
        enter_dm();
    }
    void enter_dm() {
        quorvane_app_open_conv(d(), dm, "peer");
        frame();
    }
    void type(const char *text) { ui_composer_set_text(&d()->chat.composer, text); }
    std::string composer() { return ui_composer_text(&d()->chat.composer); }
    void tick() { ui_chat_dm_wait_tick(d()); }
};

constexpr char HOLDING[] = "Sending as soon as this device has joined this chat...";
constexpr char STILL[] = "Not sent yet: this device is still joining this chat. Try again in a moment.";
constexpr char EXPIRED[] = "Not sent: this device could not join this chat yet. Check the connection and try again.";
constexpr char NOT_SENT[] = "Not sent: the message could not be sent.";

// Held: the text stays in the composer; a second send, a reply and an edit
// are never held.
TEST_F(ChatHeld, APlainMessageIsHeldOthersAreRefused) {
    type("hello from far away");
    ui_chat_send(d());
    EXPECT_EQ(d()->chat.held.held, 1);
    EXPECT_STREQ(d()->chat.held.text, "hello from far away");
    EXPECT_EQ(d()->chat.held.deadline, 1000 + 45.0);
    EXPECT_EQ(composer(), "hello from far away");
    EXPECT_STREQ(d()->status, HOLDING);
    EXPECT_EQ(d()->status_kind, QV_ST_WARNING);

    struct Case {
        const char *what;
        int reply, edit;
    };
    for (const Case &c : {Case{"second plain", 0, 0}, Case{"reply", 1, 0}, Case{"edit", 0, 1}}) {
        SCOPED_TRACE(c.what);
        set_status(d(), QV_ST_PROGRESS, "");
        d()->chat.chat_reply_mode = c.reply;
        d()->chat.chat_edit_mode = c.edit;
        type("another text");
        ui_chat_send(d());
        EXPECT_STREQ(d()->status, STILL);
        EXPECT_EQ(d()->status_kind, QV_ST_WARNING);
        EXPECT_STREQ(d()->chat.held.text, "hello from far away") << "nothing more held";
        EXPECT_EQ(composer(), "another text");
    }
    d()->chat.chat_reply_mode = d()->chat.chat_edit_mode = 0;
    // a reply is refused even with nothing held
    g_now = 1046;
    tick();
    EXPECT_EQ(d()->chat.held.held, 0);
    d()->chat.chat_reply_mode = 1;
    type("a reply");
    ui_chat_send(d());
    EXPECT_EQ(d()->chat.held.held, 0);
    EXPECT_STREQ(d()->status, STILL);
}

// The hold runs out after 45 s: the user's text is not thrown away but goes
// back into the composer of its conversation, also after leaving it.
TEST_F(ChatHeld, AnExpiredHoldPutsTheTextBackEvenAfterLeaving) {
    type("keep me");
    ui_chat_send(d());
    ASSERT_EQ(d()->chat.held.held, 1);
    quorvane_app_open_conv(d(), other, "other");  // leaving empties the composer
    EXPECT_EQ(composer(), "");
    g_now = 1044;
    tick();
    EXPECT_EQ(d()->chat.held.held, 1) << "not yet";
    g_now = 1045.5;
    tick();
    EXPECT_EQ(d()->chat.held.held, 0);
    EXPECT_STREQ(d()->status, EXPIRED);
    EXPECT_EQ(d()->status_kind, QV_ST_ERROR);
    EXPECT_EQ(composer(), "") << "another conversation's composer is not touched";
    type("draft elsewhere");
    tick();
    EXPECT_EQ(composer(), "draft elsewhere");
    enter_dm();
    EXPECT_EQ(composer(), "keep me");
    EXPECT_EQ(d()->chat.held.returning, 0);
    EXPECT_TRUE(qvtest::all_zero(reinterpret_cast<const uint8_t *>(d()->chat.held.text), sizeof d()->chat.held.text));
}

// Expiry in the conversation itself, with the text still in the composer:
// it stays there, once.
TEST_F(ChatHeld, AnExpiredHoldWhileStayingKeepsTheComposer) {
    type("still here");
    ui_chat_send(d());
    g_now = 1046;
    tick();
    EXPECT_STREQ(d()->status, EXPIRED);
    EXPECT_EQ(composer(), "still here");
    EXPECT_EQ(d()->chat.held.returning, 0);
}

// The worker gone (signed out by a failure): "Not sent", and the text back.
TEST_F(ChatHeld, WithoutAWorkerTheHoldReportsNotSentAndKeepsTheText) {
    type("before the drop");
    ui_chat_send(d());
    ui_composer_clear(&d()->chat.composer);  // the user cleared it meanwhile
    app_drop_worker(d());
    tick();
    EXPECT_EQ(d()->chat.held.held, 0);
    EXPECT_STREQ(d()->status, NOT_SENT);
    EXPECT_EQ(d()->status_kind, QV_ST_ERROR);
    EXPECT_EQ(composer(), "before the drop");
}

}  // namespace

namespace {

/* ---- read receipts ---- */

// Two people on the server: a receipt tells the peer their messages were
// seen, so it goes out when our read mark moves at the bottom of the list,
// never because a message arrived while we read further up.
// Dana, seeded and signed in, and Erin, registered on the same server and
// signed in (both from copies of what registering once left); both records
// tick and Dana's frames are drawn when she owes one, as the program's loop
// draws them. Dana has opened a direct chat with Erin.
struct TwoPeople {
    qvgui::AllegroScope al;
    qvgui::BitmapPtr target;
    chatseed::Pair pair;
    quorvane_app *d = pair.d(), *e = pair.e();  // a failed start prints dana's status
    const uint8_t *conv = pair.conv;

    ::testing::AssertionResult start() {
        if (!al.ok) return ::testing::AssertionFailure() << "Allegro did not start";
        target = qvgui::memory_bitmap(860, 620);
        al_set_target_bitmap(target.get());
        pair.step = [this](double now) {
            if (d->redraw) app_draw_frame(d, now);
        };
        return pair.start();
    }
    template <class F> bool until(F pred) { return pair.until(pred); }
};

TEST(ChatReceipts, SentOnlyWhenTheReadMarkMovesAtTheBottom) {
    TwoPeople p;
    ASSERT_TRUE(p.start()) << p.d->status;
    quorvane_app *d = p.d, *e = p.e;
    const uint8_t *conv = p.conv;
    auto until = [&](auto pred) { return p.until(pred); };
    uint64_t read_before = 0;
    auto worker_text = [](quorvane_worker *w) {
        quorvane_worker_status st{};
        (void)quorvane_worker_get(w, &st);
        return std::to_string(st.code) + " \"" + st.text + "\"";
    };
    // what decides the receipt, printed when it never comes
    auto state = [&] {
        return "erin's cursor " + std::to_string(quorvane_worker_conv_read_cursor(e->worker, conv)) + " (before " +
               std::to_string(read_before) + "); dana: unread " + std::to_string(quorvane_worker_unread(d->worker, conv, nullptr)) +
               ", scroll " + std::to_string(d->chat.chat_scroll) + " of " + std::to_string(d->chat.chat_scroll_max) + ", receipt due " +
               std::to_string(d->chat.receipt_due) + ", screen " + std::to_string(d->screen) + ", open " + std::to_string(d->conv_open) +
               ", halted " + std::to_string(d->halted) + ", next mark in " + std::to_string(d->chat.next_mark - d->now) + " s, messages " +
               std::to_string(quorvane_worker_msg_count(d->worker, conv)) + "/" + std::to_string(quorvane_worker_msg_count(e->worker, conv)) +
               ", workers " + worker_text(d->worker) + " / " + worker_text(e->worker);
    };
    for (int i = 0; i < 30; i++) ASSERT_EQ(quorvane_worker_send_text(e->worker, conv, ("line " + std::to_string(i)).c_str()), 0);
    ASSERT_TRUE(until([&] { return quorvane_worker_msg_count(d->worker, conv) == 30; }));
    // at the bottom: the mark moves and the receipt reaches erin
    // every receipt for the 30 has landed, not only the first (under load
    // they come in steps, and a late one read as a receipt sent while above)
    ASSERT_TRUE(until([&] { return quorvane_worker_conv_read_cursor(e->worker, conv) >= 30 && d->chat.receipt_due == 0; })) << state();
    ASSERT_TRUE(until([&] { return quorvane_worker_unread(d->worker, conv, nullptr) == 0; }));
    read_before = quorvane_worker_conv_read_cursor(e->worker, conv);

    // scrolled up, a new message comes in
    ASSERT_GT(d->chat.chat_scroll_max, 100);
    d->chat.chat_scroll = 100;
    d->redraw = 1;
    ASSERT_EQ(quorvane_worker_send_text(e->worker, conv, "while you read above"), 0);
    ASSERT_TRUE(until([&] { return quorvane_worker_msg_count(d->worker, conv) == 31 && !d->redraw; }));
    EXPECT_EQ(d->chat.receipt_due, 0);
    // anything dana had queued before reaches erin before dana's next message does
    ASSERT_EQ(quorvane_worker_send_text(d->worker, conv, "marker"), 0);
    ASSERT_TRUE(until([&] { return quorvane_worker_msg_count(e->worker, conv) == 32; }));
    EXPECT_EQ(quorvane_worker_conv_read_cursor(e->worker, conv), read_before) << "no receipt while scrolled up";
    EXPECT_EQ(quorvane_worker_unread(d->worker, conv, nullptr), 1u);

    // back at the bottom: the mark moves, and now the receipt goes
    d->chat.chat_scroll = 0;
    d->redraw = 1;
    ASSERT_TRUE(until([&] { return quorvane_worker_conv_read_cursor(e->worker, conv) > read_before; })) << state();
    EXPECT_EQ(quorvane_worker_unread(d->worker, conv, nullptr), 0u);
}

/* ---- the context line ---- */

// Whether the context line of the frame last drawn into TARGET reads
// "typing…": its pixels against that label drawn alone on the window's colour.
bool shows_typing(quorvane_app *d, ALLEGRO_BITMAP *target) {
    chat_composer_geom g{};
    chat_composer_geometry(d, &g);
    const float L = al_get_font_line_height(d->font), x0 = 16 * d->scale, y = g.top - L;
    const int x1 = static_cast<int>(x0 + _text_w(d->font, "typing…")) + 1;
    // The reference reaches only as far as the pixels compared, with the label
    // at the same coordinates: a window-sized bitmap made, cleared and freed
    // at each poll of a wait was a quarter of this suite's sanitized CPU.
    const int w = std::min(al_get_bitmap_width(target), std::max(1, x1 + 1)),
              h = std::min(al_get_bitmap_height(target), std::max(1, static_cast<int>(y + L)));
    qvgui::BitmapPtr ref = qvgui::memory_bitmap(w, h);
    ALLEGRO_STATE st;
    al_store_state(&st, ALLEGRO_STATE_TARGET_BITMAP);
    al_set_target_bitmap(ref.get());
    al_clear_to_color(ui_al_col(UI_COL_WINDOW));
    const uint8_t *m = ui_col(UI_COL_MUTED);
    ui_label(d->font, m[0], m[1], m[2], 0, "typing…", x0, y);
    al_restore_state(&st);
    for (int py = static_cast<int>(y); py < static_cast<int>(y + L); py++)
        for (int px = static_cast<int>(x0); px <= x1; px++) {
            unsigned char a[3], b[3];
            al_unmap_rgb(al_get_pixel(target, px, py), &a[0], &a[1], &a[2]);
            al_unmap_rgb(al_get_pixel(ref.get(), px, py), &b[0], &b[1], &b[2]);
            if (std::memcmp(a, b, 3)) return false;
        }
    return true;
}

// Erin's typing notice shows in Dana's open chat when it comes and goes when
// it lapses, with no input in between: the program draws only when
// something changed, so each of the two needs a frame of its own.
TEST(ChatTyping, TheNoticeShowsWhenItComesAndGoesWhenItLapses) {
    TwoPeople p;
    ASSERT_TRUE(p.start()) << p.d->status;
    quorvane_app *d = p.d;
    ASSERT_TRUE(p.until([&] { return !d->redraw; }));
    ASSERT_FALSE(shows_typing(d, p.target.get()));
    ASSERT_EQ(quorvane_worker_send_typing(p.e->worker, p.conv), 0);
    ASSERT_TRUE(p.until([&] { return shows_typing(d, p.target.get()); })) << "drawn when the notice came";
    // the loop, idle, sleeps no longer than until the notice lapses
    const double now = n_gui_get_time(), left = ui_chat_wake_in(d, now);
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 6.0);
    g_now = now + left - 0.03;
    n_gui_set_time_source(fake_now);
    EXPECT_NEAR(app_idle_wait(d), 0.03, 1e-6);
    n_gui_set_time_source(nullptr);
    ASSERT_TRUE(p.until([&] { return !shows_typing(d, p.target.get()); })) << "gone when it lapsed";
    EXPECT_EQ(quorvane_worker_peer_typing(d->worker, p.conv), 0);
}

}  // namespace

namespace {

/* ---- completion ---- */

// "@" alone lists the first five named members but ourselves; the prefix
// matches without case; an unnamed member never shows.
TEST_F(ChatSeeded, MentionPrefixesMatchMembersWithoutCase) {
    ASSERT_TRUE(s.create_conv(conv));
    uint8_t me[16];
    std::memcpy(me, d()->self_id, 16);
    const char *names[] = {"alice", "Alan", "bob", "", "carol", "dave", "erin", "ALBERT"};
    // the server knows only us: a silent one cannot replace the members
    ASSERT_TRUE(s.with_store_server_silent([&](quorvane_msgstore *ms) {
        uint8_t users[9][16], id_keys[9][32], second[9][32], roles[9] = {};
        std::memcpy(users[0], me, 16);
        for (int i = 1; i < 9; i++) std::memset(users[i], 0x20 + i, 16);
        for (int i = 0; i < 9; i++) {
            std::memset(id_keys[i], 0x50 + i, 32);
            std::memset(second[i], 0x60 + i, 32);
        }
        ASSERT_EQ(quorvane_msgstore_set_members(ms, conv, users, id_keys, second, roles, 9), 0);
        ASSERT_EQ(quorvane_msgstore_set_member_name(ms, conv, me, "dana"), 0);
        for (int i = 1; i < 9; i++) {
            if (!names[i - 1][0]) continue;
            ASSERT_EQ(quorvane_msgstore_set_member_name(ms, conv, users[i], names[i - 1]), 0);
        }
    }));
    ASSERT_TRUE(qvtest::wait_until([&] { return quorvane_worker_conv_member_count(d()->worker, conv) == 9; }, 60000));
    open();
    struct Case {
        const char *prefix;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"", {"alice", "Alan", "bob", "carol", "dave"}},
        {"AL", {"alice", "Alan", "ALBERT"}},
        {"al", {"alice", "Alan", "ALBERT"}},
        {"alic", {"alice"}},
        {"d", {"dave"}},  // not ourselves
        {"zed", {}},
        {"alicea", {}},
    };
    for (const Case &c : cases) {
        char got[QV_CHAT_MENTION_ROWS][65];
        const int n = chat_mention_matches(d(), c.prefix, std::strlen(c.prefix), got, QV_CHAT_MENTION_ROWS);
        std::vector<std::string> v(got, got + n);
        EXPECT_EQ(v, c.want) << "prefix '" << c.prefix << "'";
    }
}

// ":" alone lists the first six entries the picker shows (hidden ones are
// left out); codes match with case.
TEST(ChatShortcodes, PrefixesMatchPackEntriesWithCaseAndSkipHidden) {
    const std::string text =
        "quorvane-emoji-pack-v1\nversion 3\ncell 32\n"
        "page faces.png " + std::string(128, 'a') + " 4 2\n"
        "page things.png " + std::string(128, 'b') + " 4 2\n"
        "entry !grimace 0 0 -\nentry grin 0 1 happy\nentry smile 0 2 -\nentry wink 0 3 -\n"
        "entry cry 0 4 -\nentry heart 0 5 -\nentry thumbsup 0 6 -\nentry star 0 7 -\nentry grumpy 1 0 -\n";
    quorvane_emojipack *pack = quorvane_emojipack_parse(text.data(), text.size());
    ASSERT_NE(pack, nullptr);
    struct Case {
        const char *prefix;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"", {"grin", "smile", "wink", "cry", "heart", "thumbsup"}},
        {"gr", {"grin", "grumpy"}},
        {"Gr", {}},  // codes are lower case and matched with case
        {"grim", {}},
        {"s", {"smile", "star"}},
        {"grinning", {}},
    };
    for (const Case &c : cases) {
        char got[QV_CHAT_SHORTCODE_ROWS][UI_PICKER_CODE_SIZE];
        const int n = chat_shortcode_matches(pack, c.prefix, std::strlen(c.prefix), got, QV_CHAT_SHORTCODE_ROWS);
        std::vector<std::string> v(got, got + n);
        EXPECT_EQ(v, c.want) << "prefix '" << c.prefix << "'";
    }
    EXPECT_EQ(chat_shortcode_matches(nullptr, "", 0, nullptr, 6), 0) << "no pack, no rows";
    quorvane_emojipack_free(pack);
}

/* ---- selection, actions and reactions, frame by frame ---- */

struct ChatActs : ChatSeeded {
    // A press the main loop passed on at (x, y), then frames; HOLD keeps the button down.
    void press(float x, float y, int clicks, bool hold) {
        d()->mouse.x = static_cast<int>(x);
        d()->mouse.y = static_cast<int>(y);
        (void)chat_sel_press(d(), d()->mouse.x, d()->mouse.y, clicks);
        d()->mouse.held = hold;
        d()->mouse.clicked = !hold;
        frame();
        frame();
    }
    void move_and_release(float x, float y) {
        d()->mouse.x = static_cast<int>(x);
        d()->mouse.y = static_cast<int>(y);
        frame();
        d()->mouse.held = 0;
        d()->mouse.clicked = 1;
        frame();
        frame();
    }
    float L() { return static_cast<float>(al_get_font_line_height(d()->font)); }
};

TEST_F(ChatActs, ClicksSelectAWordAWholeMessageOrNothingAndADragRunsOverBubbles) {
    ASSERT_TRUE(seed(8, 1760000000000ull));
    open();
    frame();
    const uint64_t m3 = index_of(d(), conv, "message 3"), m5 = index_of(d(), conv, "message 5");
    ASSERT_EQ(m5, m3 + 2);
    float x, y;
    ASSERT_TRUE(atom_point(d(), conv, m3, 2, &x, &y));  // inside "message" of "message 3"
    const chat_selection &sel = d()->chat.sel;
    struct Case {
        const char *what;
        int clicks;
        const char *want;  // null: nothing selected
    };
    const Case cases[] = {
        {"a click without a drag leaves nothing", 1, nullptr},
        {"a double click takes the word", 2, "message"},
        {"a triple click takes the whole message", 3, "message 3"},
    };
    for (const Case &c : cases) {
        chat_sel_drop(d());
        press(x, y, c.clicks, false);
        if (!c.want) {
            EXPECT_FALSE(sel.active) << c.what;
            continue;
        }
        ASSERT_TRUE(sel.active) << c.what;
        EXPECT_EQ(selected_text(d()), c.want) << c.what;
    }
    // a click that nothing else takes drops a selection
    d()->mouse.x = 2;
    d()->mouse.clicked = 1;
    frame();
    EXPECT_FALSE(sel.active);

    // dragged from "sage 3" down to "mess" of "message 5", and back up again
    float x2, y2;
    ASSERT_TRUE(atom_point(d(), conv, m3, 3, &x, &y));
    ASSERT_TRUE(atom_point(d(), conv, m5, 4, &x2, &y2));
    press(x, y, 1, true);
    ASSERT_TRUE(sel.dragging);
    move_and_release(x2, y2);
    ASSERT_TRUE(sel.active);
    EXPECT_FALSE(sel.dragging);
    EXPECT_EQ(selected_text(d()), "sage 3\nmessage 4\nmess");
    EXPECT_EQ(d()->chat.chat_scroll, 0);
    chat_sel_drop(d());
    press(x2, y2, 1, true);
    move_and_release(x, y);
    EXPECT_EQ(selected_text(d()), "sage 3\nmessage 4\nmess") << "from end to start gives the same text";

    // The drag ends where the button went up, though its last frames come
    // after the pointer went on (a hand moving away right after a quick
    // drag): with frames between the press and the release, and with press,
    // moves and release in one batch of events before any frame.
    auto mouse_event = [&](ALLEGRO_EVENT_TYPE type, float px, float py) {
        ALLEGRO_EVENT ev{};
        ev.type = type;
        ev.mouse.button = 1;
        ev.mouse.x = static_cast<int>(px);
        ev.mouse.y = static_cast<int>(py);
        app_dispatch_event(d(), &ev);
    };
    for (const bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "one batch" : "frames between");
        chat_sel_drop(d());
        d()->mouse.clicked = 0;
        if (batched) mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x, y);
        else press(x, y, 1, true);
        mouse_event(ALLEGRO_EVENT_MOUSE_AXES, x2, y2);
        mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x2, y2);
        mouse_event(ALLEGRO_EVENT_MOUSE_AXES, 4.0f, y2 + 3 * L());
        frame();
        frame();
        ASSERT_TRUE(sel.active);
        EXPECT_FALSE(sel.dragging);
        EXPECT_EQ(selected_text(d()), "sage 3\nmessage 4\nmess");
    }

    // the end handle, grabbed below the text, carries the end to "message 5"'s last atom
    {
        ASSERT_TRUE(sel.handles);
        const quorvane_overlay_rect h = sel.handle[1];
        float ex, ey;
        ASSERT_TRUE(atom_point(d(), conv, m5, 9, &ex, &ey));
        d()->mouse.x = static_cast<int>(h.x + h.w / 2);
        d()->mouse.y = static_cast<int>(h.y + h.h / 2);
        ASSERT_EQ(chat_sel_press(d(), d()->mouse.x, d()->mouse.y, 1), 1) << "a press on a handle does not scroll";
        d()->mouse.held = 1;
        frame();
        move_and_release(ex + (h.x + h.w / 2 - sel.end_x), ey + (h.y + h.h / 2 - sel.end_y - L() / 2));
        EXPECT_EQ(selected_text(d()), "sage 3\nmessage 4\nmessage 5");
    }
    // the bar over the start handle: "All" takes the whole of both end messages
    const float s_ = d()->scale, x0 = 16 * s_, W = d()->disp_w - 32 * s_;
    ASSERT_TRUE(sel.start_shown);
    const float w0 = _text_w(d()->font, "Copy") + 24 * s_, w1 = _text_w(d()->font, "All") + 24 * s_;
    const float bar_w = 6 * s_ + w0 + w1 + _text_w(d()->font, "⋯") + 24 * s_ + 3 * 6 * s_;
    const float bx = std::clamp(sel.start_x - bar_w / 2, x0, x0 + W - bar_w);
    float by = sel.start_y - 56 * s_;
    if (by < d()->chat.chat_band_top) by = sel.end_y + L() + 24 * s_;
    by = std::min(by, d()->chat.chat_band_bot - 52 * s_);
    d()->mouse.x = static_cast<int>(bx + 6 * s_ + w0 + 6 * s_ + w1 / 2);
    d()->mouse.y = static_cast<int>(by + 26 * s_);
    d()->mouse.clicked = 1;
    frame();
    ASSERT_TRUE(sel.active) << "the bar took the click";
    EXPECT_EQ(selected_text(d()), "message 3\nmessage 4\nmessage 5");
}

TEST_F(ChatActs, TheActionBarOffersByMessageAndClosesWhenTheListScrolls) {
    ASSERT_TRUE(seed(30, 1760000000000ull));
    open();
    frame();
    quorvane_overlay_rect r{};
    const uint64_t n = quorvane_worker_msg_count(d()->worker, conv);
    uint64_t own_i = n, their_i = n;
    for (uint64_t i = n; i-- > 0 && (own_i == n || their_i == n);) {
        quorvane_ms_msgrec m{};
        if (!text_rect(d(), conv, i, &r, &m)) continue;
        if (chat_is_own(d(), &m) && own_i == n) own_i = i;
        if (!chat_is_own(d(), &m) && their_i == n) their_i = i;
    }
    ASSERT_LT(own_i, n);
    ASSERT_LT(their_i, n);
    const chat_action_bar &bar = d()->chat.bar;
    struct Case {
        uint64_t index;
        bool own;
    };
    for (const Case &c : {Case{own_i, true}, Case{their_i, false}}) {
        quorvane_ms_msgrec m{};
        ASSERT_TRUE(text_rect(d(), conv, c.index, &r, &m));
        d()->chat.chat_menu = QV_LONGPRESS_MENU;
        d()->chat.chat_menu_x = static_cast<int>(r.x + 2);
        d()->chat.chat_menu_y = static_cast<int>(r.y + 2);
        frame();
        ASSERT_EQ(bar.open, 1) << c.own;
        EXPECT_EQ(bar.own, c.own ? 1 : 0);
        EXPECT_EQ(bar.msg.msg_id, m.msg_id);
        const uint32_t bits =
            chat_actions_of(&bar.msg, bar.own, quorvane_worker_can_delete(d()->worker, conv, &bar.msg) == 1,
                            msg_can_dm(d(), &bar.msg, bar.own));
        EXPECT_EQ((bits & CHAT_ACT_EDIT) != 0, c.own) << "only our own text is edited";
        const int kind = quorvane_worker_conv_kind(d()->worker, conv);
        EXPECT_EQ((bits & CHAT_ACT_MESSAGE) != 0, !c.own && kind != 0) << "Message only outside direct chats: " << kind;
        EXPECT_NE(bits & CHAT_ACT_COPY, 0u);
        // a scroll of one pixel keeps it, of two closes it
        ASSERT_GT(d()->chat.chat_scroll_max, 4);
        d()->chat.chat_scroll += 1;
        frame();
        EXPECT_EQ(bar.open, 1);
        d()->chat.chat_scroll += 1;
        frame();
        EXPECT_EQ(bar.open, 0);
        d()->chat.chat_scroll = 0;
        frame();
    }
    // Escape closes an open bar and stays in the chat; a right-click on a
    // bubble copies the message, and says so when there is no clipboard
    quorvane_ms_msgrec m{};
    ASSERT_TRUE(text_rect(d(), conv, own_i, &r, &m));
    d()->chat.chat_menu = QV_LONGPRESS_MENU;
    d()->chat.chat_menu_x = static_cast<int>(r.x + 2);
    d()->chat.chat_menu_y = static_cast<int>(r.y + 2);
    frame();
    ASSERT_EQ(bar.open, 1);
    on_escape(d());
    frame();
    EXPECT_EQ(bar.open, 0);
    EXPECT_EQ(d()->screen, QV_SCR_CHAT);
    d()->mouse.x = static_cast<int>(r.x + 2);
    d()->mouse.y = static_cast<int>(r.y + 2);
    d()->mouse.right_clicked = 1;
    frame();
    EXPECT_STREQ(d()->chat.toast, "Could not copy: no clipboard.") << "headless: no display to own the clipboard";
}

// The jump button floats over the rows: a click on it is not lost to them.
TEST_F(ChatActs, TheJumpButtonOverTheRowsTakesItsClick) {
    ASSERT_TRUE(seed(30, 1760000000000ull));
    open();
    ASSERT_GT(d()->chat.chat_scroll_max, 40);
    d()->chat.chat_scroll = 40;
    frame();
    const float s_ = d()->scale, right = 16 * s_ + (d()->disp_w - 32 * s_);
    d()->mouse.x = static_cast<int>(right - 20 * s_);
    d()->mouse.y = static_cast<int>(d()->chat.chat_band_bot - 20 * s_ - 4);
    d()->mouse.clicked = 1;
    frame();
    EXPECT_EQ(d()->chat.chat_scroll, 0);
}


// Text with emoji pictures selects as it is drawn: a drag between two
// points of the line takes the characters and pictures between them, and
// a picture copies as its code.
TEST_F(ChatActs, ADragOverEmojiPicturesCopiesTheirCodes) {
    const char *text = "Lunch at noon? :pizza: :red_apple:";
    ASSERT_TRUE(seed(3, 1760000000000ull));
    uint8_t me[16];
    std::memcpy(me, d()->self_id, 16);
    // ours, the newest: the store's own order (a text sent now would take the
    // server's next position, before the seeded ones)
    ASSERT_TRUE(s.with_store([&](quorvane_msgstore *ms) {
        const quorvane_ms_msgrec r = msg(conv, me, 100, 1760000000000ull + 3600000, 2000, text);
        ASSERT_EQ(quorvane_msgstore_add_msg(ms, &r), 1);
    }));
    ASSERT_TRUE(load_pack(d()));
    open();
    frame();
    const uint64_t i = index_of(d(), conv, text);
    ASSERT_EQ(i, 3u);
    float x, y, x2, y2;
    ASSERT_TRUE(atom_point(d(), conv, i, 6, &x, &y));     // before "at"
    ASSERT_TRUE(atom_point(d(), conv, i, 17, &x2, &y2));  // before the apple: "Lunch at noon? " is 15, the pizza and a space 2
    press(x, y, 1, true);
    move_and_release(x2, y2);
    ASSERT_TRUE(d()->chat.sel.active);
    EXPECT_EQ(selected_text(d()), "at noon? :pizza: ");
    chat_sel_drop(d());
    press(x2 + 1, y2, 3, false);
    EXPECT_EQ(selected_text(d()), text) << "a triple click on the apple takes the whole message";
}

TEST_F(ChatActs, AReactionShowsAsAChipThatTogglesOurOwn) {
    ASSERT_TRUE(seed(6, 1760000000000ull));
    open();
    frame();
    quorvane_overlay_rect r{};
    quorvane_ms_msgrec m{};
    uint64_t i = 0;
    for (; i < 6; i++)
        if (text_rect(d(), conv, i, &r, &m) && !chat_is_own(d(), &m)) break;
    ASSERT_LT(i, 6u);
    EXPECT_EQ(msg_thumbs_mine(d(), &m), 0);
    ASSERT_EQ(msg_act_toggle(d(), &m, "thumbsup"), 0);
    quorvane_ms_reaction_count rc[4];
    ASSERT_TRUE(s.until([&] { return quorvane_worker_reactions(d()->worker, conv, &m, rc, 4) == 1; }));
    EXPECT_EQ(rc[0].mine, 1u);
    EXPECT_EQ(msg_thumbs_mine(d(), &m), 1);
    frame();
    frame();
    ASSERT_TRUE(text_rect(d(), conv, i, &r, &m));
    EXPECT_GT(d()->chat.cache.react_h[i], 0) << "the row makes room for its chips";
    // the chip sits 2 s under the bubble, at its left edge
    const float bubble_bottom = r.y - 10 + r.h + 20 + L();
    d()->mouse.x = static_cast<int>(r.x - 10 + 4);
    d()->mouse.y = static_cast<int>(bubble_bottom + 2 * d()->scale + 3);
    d()->mouse.clicked = 1;
    frame();
    ASSERT_TRUE(s.until([&] { return quorvane_worker_reactions(d()->worker, conv, &m, rc, 4) == 0; }));
    EXPECT_EQ(msg_thumbs_mine(d(), &m), 0);
}

// The scripted run's picker words in an open chat: "react" aims the picker
// at the chat's last message, in reaction mode as its "React" does, and
// waits while the chat holds no message; "emoji" and "stickers" open it to
// pick, on their tab.
TEST_F(ChatActs, TheGotoPickerWordsOpenThePickerAsTheyName) {
    ASSERT_TRUE(seed(1, 1760000000000ull));  // the message that made it on the server
    ASSERT_TRUE(s.with_store([&](quorvane_msgstore *ms) {
        for (uint64_t i = 1; i <= 3; i++) {
            const quorvane_ms_msgrec r = msg(conv, PEER, 40 + i, 1760000000000ull + i * 60000, 2000 + i, "to react to");
            ASSERT_EQ(quorvane_msgstore_add_msg(ms, &r), 1) << i;
        }
    }));
    open();
    const struct {
        const char *word;
        int reacting, sticker_tab;
    } cases[] = {{"emoji", 0, 0}, {"react", 1, 0}, {"stickers", 0, 1}, {"react", 1, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        d()->chat.picker_open = d()->chat.chat_react_mode = 0;  // as Escape leaves it
        frame();
        ASSERT_EQ(d()->chat.picker.open, 0);
        ASSERT_EQ(ui_chat_goto(d(), c.word), 1);
        frame();
        const ui_emoji_picker &p = d()->chat.picker;
        EXPECT_EQ(p.open, 1);
        EXPECT_EQ(p.reacting, c.reacting);
        EXPECT_EQ(p.sticker_tab, c.sticker_tab);
        if (!c.reacting) continue;
        EXPECT_EQ(std::memcmp(p.target.conv_id, conv, 16), 0);
        EXPECT_EQ(std::memcmp(p.target.author, PEER, 16), 0);
        EXPECT_EQ(p.target.value, 43u) << "not the chat's last message";
    }

    // a conversation the store holds without a message (put there alone,
    // the server then silent: one made on the server begins with the
    // message that made it, and the server names one it never heard of removed)
    const uint8_t bare[16] = {0xc0, 0x4e, 2};
    uint8_t me[16], key[32];
    std::memcpy(me, d()->self_id, 16);
    std::memset(key, 7, sizeof key);
    ASSERT_TRUE(s.with_store_server_silent([&](quorvane_msgstore *ms) {
        ASSERT_GE(quorvane_msgstore_put_conv(ms, bare, key), 0);
        ASSERT_EQ(two_members(ms, bare, me, PEER), 0);
    }));
    ASSERT_TRUE(qvtest::wait_until([&] { return quorvane_worker_conv_kind(d()->worker, bare) >= 0; }, 60000));
    d()->chat.picker_open = d()->chat.chat_react_mode = 0;
    quorvane_app_open_conv(d(), bare, "bare");
    frame();
    ASSERT_EQ(d()->screen, QV_SCR_CHAT);
    ASSERT_EQ(d()->chat.picker.open, 0);
    ASSERT_EQ(quorvane_worker_msg_count(d()->worker, bare), 0u);
    EXPECT_EQ(ui_chat_goto(d(), "react"), 0) << "it acted with nothing to react to";
    frame();
    EXPECT_EQ(d()->chat.picker.open, 0);
    EXPECT_EQ(d()->chat.chat_react_mode, 0);
}

}  // namespace
