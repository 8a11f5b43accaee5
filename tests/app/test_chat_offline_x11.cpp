// The connection notice in the program's own window on a private X server
// with a window manager: dana's program runs in this process, signed in on
// the server program, with a conversation open; the server is stopped and
// started again under it. What the window shows is read from its pictures:
// the notice's text in the warning colour under the chat's header and in
// the list's status line while the server is gone, and neither once the
// worker signed in again. The user sends nothing meanwhile.
#include "chat_seed_support.h"

#include "app_x11_support.h"
#include "ui_emoji_picker.h"
#include "ui_palette.h"
#include "worker.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

using namespace chatseed;

auto *xs = qvgui::use_x_server(true);

struct OfflineOnX : ::testing::Test {
    Seeded s;
    uint8_t conv[16] = {0x0f, 0xf1, 0x1e};
    unsigned long win = 0;
    quorvane_app *d() { return s.dana.a(); }

    void SetUp() override {
        QV_NEED_X();
        win = qvapp::start_seeded_on_x(s, {"--theme", "1", "--winsize", "640x560"});
        ASSERT_NE(win, 0u) << d()->status;
    }
    void TearDown() override {
        app_shutdown(d());
        s.dana.app.reset();
        al_uninstall_system();
    }
    template <class F> bool pump_until(F pred, double seconds = 60) { return qvapp::loop_until(d(), pred, seconds); }
    // The frame the window shows once nothing more is owed, saved as NAME.
    void settled_shot(const std::string &name) {
        ASSERT_TRUE(pump_until([&] { return !d()->redraw; }));
        ASSERT_EQ(capture(d(), (qvgui::shots_dir() + "/" + name).c_str()), 0);
    }
    // Pixels of the warning colour (give or take the text's smoothing) in
    // the picture NAME within the box X0..X1, Y0..Y1.
    int warning_pixels(const std::string &name, float x0, float y0, float x1, float y1) {
        ALLEGRO_BITMAP *b = al_load_bitmap((qvgui::shots_dir() + "/" + name).c_str());
        if (!b) return -1;
        const uint8_t *c = ui_col(UI_COL_WARNING);
        int n = 0;
        const int w = al_get_bitmap_width(b), h = al_get_bitmap_height(b);
        for (int y = std::max(0, static_cast<int>(y0)); y < std::min(h, static_cast<int>(y1)); y++)
            for (int x = std::max(0, static_cast<int>(x0)); x < std::min(w, static_cast<int>(x1)); x++) {
                unsigned char r, g, bl;
                al_unmap_rgb(al_get_pixel(b, x, y), &r, &g, &bl);
                if (std::abs(r - c[0]) + std::abs(g - c[1]) + std::abs(bl - c[2]) <= 24) n++;
            }
        al_destroy_bitmap(b);
        return n;
    }
    // The row under the chat's header where a notice line stands.
    int notice_row(const std::string &name) {
        const float s = d()->scale, L = static_cast<float>(al_get_font_line_height(d()->font));
        const float first = 56 * s + L + 16 * s;
        return warning_pixels(name, 0, first - 3, static_cast<float>(d()->disp_w), first + L + 3);
    }
    int conn_label(const std::string &name) {
        float x, y, w, h;
        if (!n_gui_widget_screen_rect(d()->gui, d()->roster.conn, &x, &y, &w, &h)) return -1;
        return warning_pixels(name, x, y, x + w, y + h);
    }
    int worker_code() {
        quorvane_worker_status st{};
        quorvane_worker_get(d()->worker, &st);
        return st.code;
    }
};

// The server stops while dana reads her chat: "Reconnecting…" shows under
// the header, and in the list's status line, without anything sent; once
// the server is back and the worker signed in again, both go.
TEST_F(OfflineOnX, TheNoticeShowsWhileTheServerIsGoneAndGoesWhenItIsBack) {
    ASSERT_TRUE(s.create_conv(conv));
    quorvane_app_open_conv(d(), conv, "notes");
    settled_shot("offline-chat-before.png");
    EXPECT_EQ(notice_row("offline-chat-before.png"), 0);

    ASSERT_EQ(s.server->stop(), 0);
    ASSERT_TRUE(pump_until([&] { return quorvane_app_conn_notice(d()) != nullptr; }));
    settled_shot("offline-chat.png");
    EXPECT_GT(notice_row("offline-chat.png"), 20) << "the notice's text in the warning colour";
    EXPECT_STREQ(d()->status, "");

    ASSERT_EQ(qvapp::xdo("windowactivate --sync " + std::to_string(win)), 0);
    ASSERT_EQ(qvapp::xdo("key Escape"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_ROSTER; }));
    settled_shot("offline-list.png");
    EXPECT_GT(conn_label("offline-list.png"), 20);

    ASSERT_TRUE(s.server->start(true));
    ASSERT_TRUE(pump_until([&] { return worker_code() == QV_WS_CONNECTED && d()->worker_code == QV_WS_CONNECTED; }, 120));
    settled_shot("online-list.png");
    EXPECT_EQ(conn_label("online-list.png"), 0);
    quorvane_app_open_conv(d(), conv, "notes");
    settled_shot("online-chat.png");
    EXPECT_EQ(notice_row("online-chat.png"), 0);
}

// The server comes back with another key while dana's chat is open, a
// draft in it and a fresh pick in the picker. Cancelling through the
// modal's own buttons, clicked in the window, must leave as Escape does:
// the open chat, its draft and the worker go, the pick is kept in her
// folder. The button dropped only the worker, and the conversation-open
// flag and the draft stayed for whoever signed in next.
struct KeyChangedOnX : OfflineOnX {
    std::unique_ptr<qvtest::ServerProc> other;
    void chat_with_draft_meets_new_key() {
        ASSERT_TRUE(s.create_conv(conv));
        quorvane_app_open_conv(d(), conv, "notes");
        ui_composer_set_text(&d()->chat.composer, "half a thought");
        ui_emoji_recent_push(&d()->chat.picker, "fire");
        ASSERT_EQ(s.server->stop(), 0);
        other = std::make_unique<qvtest::ServerProc>(qvtest::Knobs{}, true);
        other->port = s.server->port;
        ASSERT_TRUE(other->start(true));
        ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_KEYCHANGED; })) << d()->status;
        // the modal's buttons are made by its first frame
        ASSERT_TRUE(pump_until([&] { return d()->modal.primary >= 0 && !d()->redraw; }));
    }
    void click(int id) {
        float x, y, w, h;
        ASSERT_TRUE(n_gui_widget_screen_rect(d()->gui, id, &x, &y, &w, &h)) << id;
        ASSERT_EQ(qvapp::xdo("windowactivate --sync " + std::to_string(win)), 0);
        ASSERT_EQ(qvapp::xdo("mousemove --window " + std::to_string(win) + " " + std::to_string(int(x + w / 2)) + " " +
                             std::to_string(int(y + h / 2)) + " click 1"),
                  0);
    }
    void expect_nothing_of_the_chat(const char *shot) {
        ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_LOGIN; })) << d()->status;
        settled_shot(shot);
        EXPECT_EQ(d()->worker, nullptr);
        EXPECT_EQ(d()->signed_in, 0);
        EXPECT_EQ(d()->conv_open, 0);
        EXPECT_TRUE(ui_composer_empty(&d()->chat.composer));
        EXPECT_EQ(d()->chat.picker.recent_count, 0);
        EXPECT_EQ(qvtest::read_file(d()->account_dir + std::string("/emoji-recents")),
                  "quorvane-emoji-recents-v1\nfire\n")
            << "the pick is kept in her folder";
    }
};

TEST_F(KeyChangedOnX, RefusingTheKeyByItsButtonLeavesNothingOfTheChat) {
    chat_with_draft_meets_new_key();
    settled_shot("keychanged-over-chat.png");
    click(d()->modal.secondary);
    expect_nothing_of_the_chat("keychanged-refused.png");
    EXPECT_STREQ(d()->status, "Did not accept the new server key.");
}

// Accepted, the key's server is gone before the worker gets through: the
// "Cancel" of the connecting modal gives up a signed-in account.
TEST_F(KeyChangedOnX, CancellingTheReconnectAfterAcceptingLeavesNothingOfTheChat) {
    chat_with_draft_meets_new_key();
    ASSERT_EQ(other->stop(), 0);
    click(d()->modal.primary);
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_CONNECTING; })) << d()->status;
    settled_shot("keychanged-reconnecting.png");
    click(d()->modal.primary);
    expect_nothing_of_the_chat("keychanged-reconnect-cancelled.png");
    EXPECT_STREQ(d()->status, "") << "nothing reconnects any more";
}

}  // namespace
