// Two people in this process on the server program: dana's program runs
// with its own window on the suite's private X server (with a window
// manager), driven through it with xdotool; erin is a signed-in record
// without a window whose worker sends and receives through the real
// server. The fixture of the chat suites that drive dana's window.
#pragma once

#include "chat_seed_support.h"

#include "app_x11_support.h"
#include "ui_palette.h"
#include "worker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <string>

namespace chatseed {

// Pixels of the picture NAME (under the shots folder) within x0..x1, y0..y1
// for which PRED(r, g, b) holds; -1 without the picture.
template <class F> int pixel_count(const std::string &name, int x0, int y0, int x1, int y1, F pred) {
    ALLEGRO_BITMAP *b = al_load_bitmap((qvgui::shots_dir() + "/" + name).c_str());
    if (!b) return -1;
    int n = 0;
    for (int y = std::max(0, y0); y < std::min(al_get_bitmap_height(b), y1); y++)
        for (int x = std::max(0, x0); x < std::min(al_get_bitmap_width(b), x1); x++) {
            unsigned char r, g, bl;
            al_unmap_rgb(al_get_pixel(b, x, y), &r, &g, &bl);
            n += pred(r, g, bl) ? 1 : 0;
        }
    al_destroy_bitmap(b);
    return n;
}

// Pixels of colour C in the picture NAME within x0..x1, y0..y1.
inline int rgb_count(const std::string &name, const uint8_t *c, int x0, int y0, int x1, int y1) {
    return pixel_count(name, x0, y0, x1, y1, [c](int r, int g, int b) { return r == c[0] && g == c[1] && b == c[2]; });
}

// Pixels of palette SLOT in the picture NAME within x0..x1, y0..y1.
inline int slot_count(const std::string &name, int slot, int x0, int y0, int x1, int y1) {
    return rgb_count(name, ui_col(slot), x0, y0, x1, y1);
}

struct ChatPairOnX : ::testing::Test {
    Seeded s;
    Person erin;
    uint8_t conv[16] = {};
    unsigned long win = 0;
    quorvane_app *d() { return s.dana.a(); }
    quorvane_app *e() { return erin.a(); }

    void SetUp() override {
        QV_NEED_X();
        // the program's own start-up, its window on this suite's X server;
        // erin's data directory, as registering left it, is copied beside dana's
        s.erin_data = erin.dir.file("data");
        win = qvapp::start_seeded_on_x(s, {"--theme", "1", "--winsize", std::to_string(WIN_W) + "x" + std::to_string(WIN_H)});
        ASSERT_NE(win, 0u) << d()->status;
        qvapp::make_headless(e(), s.erin_data);
        qvapp::fill_login(e(), s.port, "erin");
        login_submit(e());
        ASSERT_TRUE(pump_until([&] { return e()->signed_in && e()->screen == QV_SCR_ROSTER; })) << e()->status;
    }
    void TearDown() override {
        // a worker waiting on a stopped server: gone, its socket closes and the worker stops at once
        if (s.silenced) kill(s.server->proc->pid, SIGKILL);
        app_shutdown(e());
        app_shutdown(d());
        s.dana.app.reset();
        al_uninstall_system();
    }
    // The main loop's steps for dana, erin's ticks beside them, until PRED
    // holds, for at most a minute.
    template <class F> bool pump_until(F pred, double seconds = 60) {
        const double until = al_get_time() + seconds;
        while (al_get_time() < until) {
            ALLEGRO_EVENT ev;
            if (al_wait_for_event_timed(d()->queue, &ev, 0.02f)) app_dispatch_event(d(), &ev);
            if (d()->redraw && al_is_event_queue_empty(d()->queue)) app_draw_frame(d(), al_get_time());
            if (e()->worker) {
                ALLEGRO_EVENT t{};
                t.type = ALLEGRO_EVENT_TIMER;
                t.any.timestamp = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
                app_dispatch_event(e(), &t);
            }
            if (pred()) return true;
        }
        return false;
    }
    int xdo(const std::string &args) { return qvgui::x_run("xdotool " + args); }
    std::string at(float x, float y) {
        return "mousemove --window " + std::to_string(win) + " " + std::to_string(static_cast<int>(std::lround(x))) + " " +
               std::to_string(static_cast<int>(std::lround(y)));
    }
    // Dana opens a direct chat with erin; erin's worker holds it too.
    void open_dm() {
        ASSERT_EQ(quorvane_app_dm_user(d(), e()->self_id, "erin"), 0);
        ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_CHAT && d()->conv_open; })) << d()->status;
        std::memcpy(conv, d()->conv_id, 16);
        uint8_t seen[16];
        ASSERT_TRUE(pump_until([&] { return quorvane_worker_find_dm(e()->worker, d()->self_id, seen) == 1; }));
        ASSERT_EQ(std::memcmp(seen, conv, 16), 0);
    }
    void shot(const std::string &name) { ASSERT_EQ(capture(d(), (qvgui::shots_dir() + "/" + name).c_str()), 0); }
    static constexpr int WIN_W = 640, WIN_H = 560;
};

}  // namespace chatseed
