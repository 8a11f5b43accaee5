// The connection notice in the program's own window on a private X server
// with a window manager: dana's program runs in this process, signed in on
// the server program, with a conversation open; the server is stopped and
// started again under it. What the window shows is read from its pictures:
// the notice's text in the warning colour under the chat's header and in
// the list's status line while the server is gone, and neither once the
// worker signed in again. The user sends nothing meanwhile.
#include "chat_seed_support.h"

#include "app_x11_support.h"
#include "ui_palette.h"
#include "worker.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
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
        s.make = [](quorvane_app *r, const std::string &data) {
            ASSERT_EQ(qvapp::start_program(r, {"--data", data, "--theme", "1", "--winsize", "640x560"}), 0);
        };
        ASSERT_TRUE(s.start()) << d()->status;
        ASSERT_TRUE(pump_until([] { return qvgui::x_viewable("Quorvane"); }));
        win = qvgui::x_window_by_name("Quorvane");
        ASSERT_NE(win, 0u);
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
    int status_label(const std::string &name) {
        float x, y, w, h;
        if (!n_gui_widget_screen_rect(d()->gui, d()->roster.status, &x, &y, &w, &h)) return -1;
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
    EXPECT_GT(status_label("offline-list.png"), 20);

    ASSERT_TRUE(s.server->start(true));
    ASSERT_TRUE(pump_until([&] { return worker_code() == QV_WS_CONNECTED && d()->worker_code == QV_WS_CONNECTED; }, 120));
    settled_shot("online-list.png");
    EXPECT_EQ(status_label("online-list.png"), 0);
    quorvane_app_open_conv(d(), conv, "notes");
    settled_shot("online-chat.png");
    EXPECT_EQ(notice_row("online-chat.png"), 0);
}

}  // namespace
