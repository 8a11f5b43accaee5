// The chat view in the program's own window on a private X server with a
// window manager: a conversation seeded through the store's own functions,
// served by the real worker signed in on the server program, photographed
// in a light and a dark theme against reviewed golden images; then a
// message typed with xdotool and sent with Enter shows as our bubble.
#include "chat_seed_support.h"

#include "ui_chat.h"
#include "ui_palette.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace chatseed;

auto *xs = qvgui::use_x_server(true);

const uint8_t PEER[16] = {0x65, 0x72, 0x69, 0x6e, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};

std::string shot(const std::string &name) { return qvgui::shots_dir() + "/" + name; }

struct ChatOnX : ::testing::TestWithParam<int> {
    Seeded s;
    uint8_t conv[16] = {0xc4, 0xa7, 0x11};
    unsigned long win = 0;
    quorvane_app *d() { return s.dana.a(); }

    void SetUp() override {
        QV_NEED_X();
        setenv("TZ", "UTC0", 1);
        tzset();
        const int theme = GetParam();
        s.make = [theme](quorvane_app *r, const std::string &data) {
            std::vector<std::string> args{"quorvane", "--data", data, "--theme", std::to_string(theme)};
            std::vector<char *> argv;
            for (auto &a : args) argv.push_back(a.data());
            quorvane_options o;
            quorvane_options_parse(static_cast<int>(argv.size()), argv.data(), &o);
            ASSERT_EQ(quorvane_app_init(r, &o), 0);
        };
        ASSERT_TRUE(s.start()) << d()->status;
        al_start_timer(d()->timer);
        ASSERT_TRUE(pump_until([] { return qvgui::x_viewable("Quorvane"); }));
        win = qvgui::x_window_by_name("Quorvane");
        ASSERT_NE(win, 0u);
    }
    void TearDown() override {
        // shut down while the X server is there: the worker stopped and
        // joined, the toolkit freed (a bare reset left the worker running
        // into the process exit)
        app_shutdown(s.dana.a());
        s.dana.app.reset();
        al_uninstall_system();
        unsetenv("TZ");
        tzset();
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
};

TEST_P(ChatOnX, SeededChatMatchesItsGoldenImageThenATypedMessageIsSent) {
    ASSERT_TRUE(s.create_conv(conv));
    uint8_t me[16];
    std::memcpy(me, d()->self_id, 16);
    const uint64_t t0 = 1765782000000ull;  // 2025-12-15 07:00 UTC
    ASSERT_TRUE(s.with_store([&](quorvane_msgstore *ms) {
        ASSERT_EQ(two_members(ms, conv, me, PEER), 0);
        ASSERT_EQ(quorvane_msgstore_set_member_name(ms, conv, PEER, "Erin"), 0);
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
    ASSERT_TRUE(pump_until([&] { return d()->mouse.x == 5 && !d()->redraw && d()->chat.cache.valid; }));
    ASSERT_EQ(d()->chat.cache.key.count, 10u);
    const std::string name = GetParam() == 1 ? "chat-light.png" : "chat-dark.png";
    ASSERT_EQ(capture(d(), shot(name).c_str()), 0);
    EXPECT_TRUE(qvgui::matches_golden(name, 300));

    // typed through the X server, sent with Enter
    ASSERT_EQ(xdo("windowactivate --sync " + std::to_string(win)), 0);
    ASSERT_EQ(xdo("type --delay 20 'see you at 5'"), 0);
    ASSERT_TRUE(pump_until([&] { return std::string(ui_composer_text(&d()->composer)) == "see you at 5"; }))
        << ui_composer_text(&d()->composer);
    ASSERT_EQ(xdo("key Return"), 0);
    ASSERT_TRUE(pump_until([&] { return quorvane_worker_msg_count(d()->worker, conv) == 11; }));
    EXPECT_TRUE(ui_composer_empty(&d()->composer));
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
    const ALLEGRO_COLOR c = al_get_pixel(img, right - 12, d()->chat_band_bot - 8 - 12);
    unsigned char r, g, b;
    al_unmap_rgb(c, &r, &g, &b);
    const uint8_t *accent = ui_col(UI_COL_ACCENT);
    EXPECT_EQ(r, accent[0]);
    EXPECT_EQ(g, accent[1]);
    EXPECT_EQ(b, accent[2]);
    al_destroy_bitmap(img);
}

INSTANTIATE_TEST_SUITE_P(Themes, ChatOnX, ::testing::Values(1, 0),
                         [](const ::testing::TestParamInfo<int> &i) { return i.param == 1 ? "Light" : "Dark"; });

}  // namespace
