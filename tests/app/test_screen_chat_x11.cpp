// The chat view in the program's own window on a private X server with a
// window manager: a conversation seeded through the store's own functions,
// served by the real worker signed in on the server program, photographed
// in a light and a dark theme against reviewed golden images; then a
// message typed with xdotool and sent with Enter shows as our bubble; text
// dragged across two bubbles with the pointer and copied with Ctrl+C reaches
// another X program (xclip) exactly; a reaction given with the bubble's
// quick button shows as a chip; an edit through the bubble's pencil. The
// "Copied" toast shows whole, clear of the composer. And the X support's
// watchdog thread reads no environment while the cases change it.
#include "chat_seed_support.h"
#include "app_x11_support.h"
#include "env_support.h"

#include "n_gui_text.h"
#include "ui_chat.h"
#include "ui_md.h"
#include "ui_palette.h"
#include "worker.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <sys/prctl.h>

namespace {
std::atomic<int> watchdog_env_reads{0};
}  // namespace

// This binary's getenv stands in front of the C library's to count the reads
// made on the X support's watchdog thread. Each case here used to set TZ on
// the main thread as it started, just when the watchdog woke for that case;
// glibc's setenv may free the array a getenv on another thread is walking:
// the watchdog's read at that moment ended this binary with SIGSEGV, the
// likely end it met once in CI. Every read still gets its value: outside
// set-uid programs secure_getenv is getenv.
extern "C" char *getenv(const char *name) noexcept {
    char thread[16] = {};
    if (prctl(PR_GET_NAME, thread) == 0 && !std::strcmp(thread, qvgui::X_WATCHDOG_THREAD)) watchdog_env_reads++;
    return secure_getenv(name);
}

namespace {

using namespace chatseed;

auto *xs = qvgui::use_x_server(true);
// times as UTC's clock shows them, set before any thread (workers, the watchdog) runs
const qvtest::EnvAtStart utc_zone{"TZ", "UTC0"};

const uint8_t PEER[16] = {0x65, 0x72, 0x69, 0x6e, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};

std::string shot(const std::string &name) { return qvgui::shots_dir() + "/" + name; }

struct ChatOnX : ::testing::TestWithParam<int> {
    Seeded s;
    uint8_t conv[16] = {0xc4, 0xa7, 0x11};
    unsigned long win = 0;
    quorvane_app *d() { return s.dana.a(); }

    void SetUp() override {
        QV_NEED_X();
        const int theme = GetParam();
        win = qvapp::start_seeded_on_x(s, {"--theme", std::to_string(theme)});
        ASSERT_NE(win, 0u) << d()->status;
    }
    void TearDown() override {
        // shut down while the X server is there: the worker stopped and
        // joined, the toolkit freed (a bare reset left the worker running
        // into the process exit)
        app_shutdown(s.dana.a());
        s.dana.app.reset();
        al_uninstall_system();
    }
    // The main loop's steps until PRED holds, for at most a minute.
    template <class F> bool pump_until(F pred) {
        const double until = al_get_time() + 60;
        while (al_get_time() < until) {
            ALLEGRO_EVENT ev;
            if (al_wait_for_event_timed(d()->queue, &ev, 0.05f)) app_dispatch_event(d(), &ev);
            if (d()->redraw && al_is_event_queue_empty(d()->queue)) app_draw_frame(d(), al_get_time());
            if (pred()) return true;
        }
        return false;
    }
    int xdo(const std::string &args) { return qvgui::x_run("xdotool " + args); }
    // No notice over the list: the golden images show none, and on a busy
    // machine the link may be reconnecting, or a status standing, for a while
    bool no_notice() { return !quorvane_app_conn_notice(d()) && !d()->status[0]; }
    // The header's retention button shows the server's value, as the golden
    // images do (on a busy machine the answer may come after the rows)
    bool retention_shown() { return d()->chat.vanish.known != 0; }
    // What the picture was drawn from, for a golden image that differs
    std::string drawn_from() {
        const char *conn = quorvane_app_conn_notice(d());
        return "worker status " + std::to_string(d()->worker_code) + ", notice \"" + (conn ? conn : "") + "\", status \"" +
               d()->status + "\", pointer " + std::to_string(d()->mouse.x) + "," + std::to_string(d()->mouse.y) +
               ", composer focused " + std::to_string(d()->chat.composer.focused) + ", scroll " + std::to_string(d()->chat.chat_scroll) +
               " of " + std::to_string(d()->chat.chat_scroll_max) + ", picker open " + std::to_string(d()->chat.picker_open);
    }
    static constexpr uint64_t t0 = 1765782000000ull;  // 2025-12-15 07:00 UTC
    // Our conversation with Erin on the server, then FN's messages in the store.
    bool seed_with_erin(const std::function<void(quorvane_msgstore *, const uint8_t *me)> &fn) {
        if (!s.create_conv(conv)) return false;
        uint8_t me[16];
        std::memcpy(me, d()->self_id, 16);
        return s.with_store([&](quorvane_msgstore *ms) {
            ASSERT_EQ(two_members(ms, conv, me, PEER), 0);
            ASSERT_EQ(quorvane_msgstore_set_member_name(ms, conv, PEER, "Erin"), 0);
            fn(ms, me);
        });
    }
    std::string at(float x, float y) {
        return "mousemove --window " + std::to_string(win) + " " + std::to_string(static_cast<int>(std::lround(x))) + " " +
               std::to_string(static_cast<int>(std::lround(y)));
    }
    // The CLIPBOARD selection as another X client reads it.
    std::string xclip_out() {
        std::string out;
        qvgui::x_run("xclip -o -selection clipboard 2>/dev/null", &out);
        return out;
    }
    bool atom_point(uint64_t index, size_t atom, float *x, float *y) { return chatseed::atom_point(d(), conv, index, atom, x, y); }
    uint64_t index_of(const char *text) { return chatseed::index_of(d(), conv, text); }
    // The pointer rested on the text of the message at INDEX, then a click
    // on what the frame drew beside it as LABEL (its small buttons).
    bool hover_and_click(uint64_t index, const char *label) {
        quorvane_overlay_rect r{};
        quorvane_ms_msgrec m{};
        if (!text_rect(d(), conv, index, &r, &m)) return ADD_FAILURE() << "message " << index << " not drawn", false;
        const int hx = static_cast<int>(std::lround(r.x + r.w / 2)), hy = static_cast<int>(std::lround(r.y + r.h / 2));
        int x = 0, y = 0;
        if (xdo(at(static_cast<float>(hx), static_cast<float>(hy))) != 0 ||
            !pump_until([&] { return d()->mouse.x == hx && d()->mouse.y == hy && !d()->redraw && qvapp::mark_centre(d(), label, &x, &y); }))
            return ADD_FAILURE() << label << " not drawn beside message " << index, false;
        return xdo(at(static_cast<float>(x), static_cast<float>(y)) + " click 1") == 0;
    }
};

TEST_P(ChatOnX, SeededChatMatchesItsGoldenImageThenATypedMessageIsSent) {
    ASSERT_TRUE(seed_with_erin([&](quorvane_msgstore *ms, const uint8_t *me) {
        struct Row {
            bool mine;
            uint8_t type;
            const char *text;
            uint64_t minutes;
        };
        const Row rows[] = {
            {false, 1, "Morning! Did the build pass?", 0},
            {true, 1, "It did. **All green**, and the *flaky* one too.", 2},
            {false, 1, "Great — shipping it after lunch then.", 3},
            {false, 2, "Erin changed the topic", 4},
            {true, 1, "Here is the plan:\n- tag the release\n- write the notes\n- tell everyone", 6},
            {false, 8, "", 8},
            {false, 1, "Sounds good. Ping @dana when the notes are up, please; I will read them on the train home tonight.", 1440},
            {true, 1, "Will do", 1441},
            {true, 1, "ok", 1442},
        };
        uint64_t id = 10, pos = 1000;
        for (const Row &r : rows) {
            quorvane_ms_msgrec m = msg(conv, r.mine ? me : PEER, id++, t0 + r.minutes * 60000, pos++, r.text, r.type);
            ASSERT_EQ(quorvane_msgstore_add_msg(ms, &m), 1);
        }
    }));
    quorvane_app_open_conv(d(), conv, "Erin");
    // the pointer where it hovers nothing, and the frame settled
    ASSERT_EQ(xdo("mousemove --window " + std::to_string(win) + " 5 300"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->mouse.x == 5 && !d()->redraw && d()->chat.cache.valid && no_notice() && retention_shown(); }));
    ASSERT_EQ(d()->chat.cache.key.count, 10u);
    const std::string name = GetParam() == 1 ? "chat-light.png" : "chat-dark.png";
    ASSERT_EQ(capture(d(), shot(name).c_str()), 0);
    EXPECT_TRUE(qvgui::matches_golden(name, 300)) << drawn_from();

    // typed through the X server, sent with Enter
    ASSERT_EQ(xdo("windowactivate --sync " + std::to_string(win)), 0);
    ASSERT_EQ(xdo("type --delay 20 'see you at 5'"), 0);
    ASSERT_TRUE(pump_until([&] { return std::string(ui_composer_text(&d()->chat.composer)) == "see you at 5"; }))
        << ui_composer_text(&d()->chat.composer);
    ASSERT_EQ(xdo("key Return"), 0);
    ASSERT_TRUE(pump_until([&] { return quorvane_worker_msg_count(d()->worker, conv) == 11; }));
    EXPECT_TRUE(ui_composer_empty(&d()->chat.composer));
    quorvane_ms_msgrec m{};
    ASSERT_EQ(quorvane_worker_msg_at(d()->worker, conv, 10, &m), 0);
    EXPECT_STREQ(m.text, "see you at 5");
    EXPECT_EQ(std::memcmp(m.author, d()->self_id, 16), 0);
    // laid out as the newest row and drawn as our bubble at the right, on the accent
    ASSERT_TRUE(pump_until([&] { return d()->chat.cache.valid && d()->chat.cache.key.count == 11; }));
    ASSERT_EQ(capture(d(), shot(std::string("sent-") + name).c_str()), 0);
    ALLEGRO_BITMAP *img = al_load_bitmap(shot(std::string("sent-") + name).c_str());
    ASSERT_NE(img, nullptr);
    const float s_ = d()->scale, right = 16 * s_ + (d()->disp_w - 32 * s_);
    const ALLEGRO_COLOR c = al_get_pixel(img, right - 12, d()->chat.chat_band_bot - 8 - 12);
    unsigned char r, g, b;
    al_unmap_rgb(c, &r, &g, &b);
    const uint8_t *accent = ui_col(UI_COL_ACCENT);
    EXPECT_EQ(r, accent[0]);
    EXPECT_EQ(g, accent[1]);
    EXPECT_EQ(b, accent[2]);
    al_destroy_bitmap(img);
}

TEST_P(ChatOnX, DragSelectsAcrossTwoBubblesCopiesThenAReactionAndAnEdit) {
    ASSERT_TRUE(seed_with_erin([&](quorvane_msgstore *ms, const uint8_t *me) {
        const struct {
            bool mine;
            const char *text;
        } rows[] = {
            {false, "Did you see the release notes?"},
            {true, "Yes, they look good to me."},
            {false, "Then let us ship it on Friday."},
            {true, "Fine by me"},
        };
        // earlier messages fill the view: the rows under test then stand at
        // its bottom, where a "Loading older messages" row coming and going
        // above them cannot move them
        uint64_t id = 10, pos = 1000, minute = 0;
        for (int i = 0; i < 16; i++) {
            quorvane_ms_msgrec m = msg(conv, i % 2 ? me : PEER, id++, t0 - 3600000, pos++, "earlier " + std::to_string(i));
            ASSERT_EQ(quorvane_msgstore_add_msg(ms, &m), 1);
        }
        for (const auto &r : rows) {
            quorvane_ms_msgrec m = msg(conv, r.mine ? me : PEER, id++, t0 + 60000 * minute++, pos++, r.text);
            ASSERT_EQ(quorvane_msgstore_add_msg(ms, &m), 1);
        }
    }));
    quorvane_app_open_conv(d(), conv, "Erin");
    ASSERT_EQ(xdo(at(5, 300)), 0);
    ASSERT_TRUE(pump_until([&] { return d()->mouse.x == 5 && !d()->redraw && d()->chat.cache.valid; }));
    ASSERT_GT(d()->chat.chat_scroll_max, 0) << "taller than the view: the rows hold to its bottom";
    const uint64_t first = index_of("Did you see the release notes?"), second = index_of("Yes, they look good to me.");
    ASSERT_EQ(second, first + 1);

    // pressed after "Did you ", dragged to after "Yes, they", let go: one
    // run of xdotool, so press, moves and release may reach the program in
    // one batch of events
    float x1, y1, x2, y2;
    ASSERT_TRUE(atom_point(first, 8, &x1, &y1));
    ASSERT_TRUE(atom_point(second, 9, &x2, &y2));
    ASSERT_EQ(xdo(at(x1, y1) + " mousedown 1 " + at((x1 + x2) / 2, (y1 + y2) / 2) + " " + at(x2, y2) + " mouseup 1"), 0);
    const chat_selection &sel = d()->chat.sel;
    ASSERT_TRUE(pump_until([&] { return sel.active && !sel.dragging && !d()->mouse.held && !d()->redraw && no_notice() && retention_shown(); }));
    EXPECT_EQ(d()->chat.chat_scroll, 0) << "a drag on text selects, it does not scroll";
    const std::string want = "see the release notes?\nYes, they";
    EXPECT_EQ(selected_text(d()), want);
    const std::string sel_name = GetParam() == 1 ? "chat-selection-light.png" : "chat-selection-dark.png";
    ASSERT_EQ(capture(d(), shot(sel_name).c_str()), 0);
    EXPECT_TRUE(qvgui::matches_golden(sel_name, 300)) << drawn_from();

    // Ctrl+C puts exactly the selected text on the clipboard
    ASSERT_EQ(xdo("windowactivate --sync " + std::to_string(win)), 0);
    ASSERT_EQ(xdo("key ctrl+c"), 0);
    ASSERT_TRUE(pump_until([&] { return std::string(d()->chat.toast) == "Copied"; }));
    EXPECT_EQ(xclip_out(), want);
    // the toast shows whole, over the list and clear of the composer under
    // it (it stays while this looks, however slow the frames come)
    const double dur = d()->chat.toast_dur;
    d()->chat.toast_dur = 3600;
    d()->redraw = 1;
    float tx = 0, ty = 0, tw = 0, th = 0;
    ASSERT_TRUE(pump_until([&] { return !d()->redraw && ui_find_mark("toast", &tx, &ty, &tw, &th); }));
    chat_composer_geom cg{};
    chat_composer_geometry(d(), &cg);
    EXPECT_LE(ty + th, cg.top) << "the toast runs under the composer";
    EXPECT_GE(ty, d()->chat.chat_band_top);
    EXPECT_GE(tx, 0);
    EXPECT_LE(tx + tw, static_cast<float>(d()->disp_w));
    d()->chat.toast_dur = dur;
    EXPECT_TRUE(ui_composer_empty(&d()->chat.composer)) << "the copy shortcut typed nothing";
    EXPECT_TRUE(sel.active) << "copying keeps the selection";

    // a click elsewhere on the list drops it
    ASSERT_EQ(xdo(at(5, (y1 + y2) / 2) + " click 1"), 0);
    ASSERT_TRUE(pump_until([&] { return !sel.active; }));

    // the quick reaction beside Erin's bubble, shown while the pointer is on it
    ASSERT_TRUE(hover_and_click(first, QV_QUICK_REACT_DEFAULT));
    quorvane_ms_msgrec m{};
    ASSERT_EQ(quorvane_worker_msg_at(d()->worker, conv, first, &m), 0);
    quorvane_ms_reaction_count r[4];
    ASSERT_TRUE(pump_until([&] { return quorvane_worker_reactions(d()->worker, conv, &m, r, 4) == 1; }));
    EXPECT_STREQ(r[0].name, "thumbsup");
    EXPECT_EQ(r[0].count, 1u);
    EXPECT_EQ(r[0].mine, 1u);
    // the chip is laid out under the bubble; the pointer then rests away
    // from it, and the "Copied" toast is gone
    ASSERT_EQ(xdo(at(5, 300)), 0);
    ASSERT_TRUE(pump_until([&] {
        return d()->mouse.x == 5 && !d()->redraw && d()->chat.cache.valid && d()->chat.cache.react_h[first] > 0 &&
               n_gui_get_time() - d()->chat.toast_at > d()->chat.toast_dur + 0.1 && no_notice() && retention_shown();
    }));
    const std::string react_name = GetParam() == 1 ? "chat-reactions-light.png" : "chat-reactions-dark.png";
    ASSERT_EQ(capture(d(), shot(react_name).c_str()), 0);
    EXPECT_TRUE(qvgui::matches_golden(react_name, 300)) << drawn_from();

    // the pencil beside our own "Fine by me": the composer takes its text to edit
    const uint64_t last = index_of("Fine by me");
    ASSERT_TRUE(hover_and_click(last, "✎"));
    ASSERT_TRUE(pump_until([&] { return d()->chat.chat_edit_mode == 1; }));
    EXPECT_STREQ(ui_composer_text(&d()->chat.composer), "Fine by me");
    ASSERT_EQ(xdo("type --delay 20 ', thanks'"), 0);
    ASSERT_TRUE(pump_until([&] { return std::string(ui_composer_text(&d()->chat.composer)) == "Fine by me, thanks"; }));
    ASSERT_EQ(xdo("key Return"), 0);
    ASSERT_TRUE(pump_until([&] {
        quorvane_ms_msgrec e{};
        return quorvane_worker_msg_at(d()->worker, conv, last, &e) == 0 && !std::strcmp(e.text, "Fine by me, thanks") &&
               e.edited;
    }));
    EXPECT_EQ(d()->chat.chat_edit_mode, 0);
}

INSTANTIATE_TEST_SUITE_P(Themes, ChatOnX, ::testing::Values(1, 0),
                         [](const ::testing::TestParamInfo<int> &i) { return i.param == 1 ? "Light" : "Dark"; });

// Once the watchdog has taken its deadline for this case it has woken for a
// case's start at least once, which is when it used to read its limit.
TEST(ChatOnXStart, TheWatchdogReadsNoEnvironmentWhileCasesChangeIt) {
    QV_NEED_X();
    const ::testing::TestInfo *me = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(me->test_suite_name()) + "." + me->name();
    ASSERT_TRUE(qvgui::x_wait([&] { return qvgui::x_watchdog_armed_for() == name; }, 60000));
    EXPECT_EQ(watchdog_env_reads.load(), 0);
}

}  // namespace
