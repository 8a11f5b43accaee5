// Two people in this process on the server program: dana's program runs
// with its own window on the suite's private X server (with a window
// manager), driven through it with xdotool; erin is a signed-in record
// without a window whose worker sends and receives through the real
// server. The fixture of the chat suites that drive dana's window.
#pragma once

#include "chat_seed_support.h"

#include "app_x11_support.h"
#include "ui_kit.h"
#include "ui_palette.h"
#include "worker.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

// The boxes of the marks LABELS that APP's last frame drew with their
// middle between Y0 and Y1 (a header's "Delete" and an action bar's are two).
inline bool mark_boxes(quorvane_app *app, const std::vector<const char *> &labels, float y0, float y1,
                       std::vector<quorvane_overlay_rect> *out) {
    app_kit_use(app);
    out->clear();
    for (const char *want : labels) {
        const char *label;
        float x, y, w, h;
        bool found = false;
        for (int i = 0; !found && ui_mark_at(i, &label, &x, &y, &w, &h); i++)
            found = !std::strcmp(label, want) && y + h / 2 >= y0 && y + h / 2 <= y1;
        if (!found) return false;
        out->push_back({x, y, w, h});
    }
    return true;
}

// In the picture NAME, the buttons BOXES of one row, left to right: each
// shows its label (pixels unlike its fill, read at its top middle), and
// the gaps between them hold the backdrop alone (labels that ran into
// their neighbours put text there).
inline void labels_within(const std::string &name, const std::vector<quorvane_overlay_rect> &boxes, const char *what) {
    ALLEGRO_BITMAP *pic = al_load_bitmap((qvgui::shots_dir() + "/" + name).c_str());
    ASSERT_NE(pic, nullptr) << name;
    const auto rgb = [pic](int x, int y) {
        unsigned char r, g, b;
        al_unmap_rgb(al_get_pixel(pic, x, y), &r, &g, &b);
        return std::array<int, 3>{r, g, b};
    };
    const auto unlike = [](const std::array<int, 3> &a, const std::array<int, 3> &b) {
        return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]) > 90;
    };
    // the backdrop from X0 to X1 on the row of box B: no text there
    const auto text_in = [&](int x0, int x1, const quorvane_overlay_rect &b) {
        const auto backdrop = rgb(x0, static_cast<int>(b.y));
        int text = 0;
        for (int y = static_cast<int>(b.y); y < static_cast<int>(b.y + b.h); y++)
            for (int x = std::max(0, x0); x < std::min(al_get_bitmap_width(pic), x1); x++) text += unlike(rgb(x, y), backdrop) ? 1 : 0;
        return text;
    };
    if (!boxes.empty()) {
        const auto &first = boxes.front(), &last = boxes.back();
        // a few pixels only: a bar's own edge stands a little further
        const int start = static_cast<int>(std::floor(first.x)) - 1, end = static_cast<int>(std::ceil(last.x + last.w)) + 1;
        EXPECT_EQ(text_in(start - 3, start, first), 0) << what << ": text before the first button";
        EXPECT_EQ(text_in(end, end + 3, last), 0) << what << ": text past the last button";
    }
    for (size_t i = 0; i < boxes.size(); i++) {
        const auto &b = boxes[i];
        const int x0 = static_cast<int>(b.x), y0 = static_cast<int>(b.y), x1 = static_cast<int>(b.x + b.w), y1 = static_cast<int>(b.y + b.h);
        const auto fill = rgb((x0 + x1) / 2, y0 + 3);
        int label = 0;
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++) label += unlike(rgb(x, y), fill) ? 1 : 0;
        EXPECT_GT(label, 10) << what << ": button " << i << " shows no label";
        if (i + 1 == boxes.size()) break;
        const int g0 = static_cast<int>(std::ceil(b.x + b.w)) + 1, g1 = static_cast<int>(std::floor(boxes[i + 1].x)) - 1;
        EXPECT_LT(g0, g1) << what << ": buttons " << i << " and " << i + 1 << " touch";
        EXPECT_EQ(text_in(g0, g1, b), 0) << what << ": text between buttons " << i << " and " << i + 1;
    }
    al_destroy_bitmap(pic);
}

struct ChatPairOnX : ::testing::Test, Pair {
    unsigned long win = 0;

    void SetUp() override {
        QV_NEED_X();
        // the program's own start-up, its window on this suite's X server;
        // erin's data directory, as registering left it, is copied beside dana's
        win = qvapp::start_seeded_on_x(s, {"--theme", "1", "--winsize", std::to_string(WIN_W) + "x" + std::to_string(WIN_H)});
        ASSERT_NE(win, 0u) << d()->status;
        ASSERT_TRUE(erin_in([this](auto pred) { return pump_until(pred); }));
    }
    void TearDown() override {
        // a worker waiting on a stopped server: gone, its socket closes and the worker stops at once
        if (s.silenced) kill(s.server->proc->pid, SIGKILL);
        app_shutdown(e());
        app_shutdown(d());
        s.dana.app.reset();
        al_uninstall_system();
    }
    // Shown each event of dana's queue before her loop takes it, when set.
    std::function<void(const ALLEGRO_EVENT &)> seen;
    // The main loop's steps for dana, erin's ticks beside them, until PRED
    // holds, for at most a minute.
    template <class F> bool pump_until(F pred, double seconds = 60) {
        const double until = al_get_time() + seconds;
        while (al_get_time() < until) {
            ALLEGRO_EVENT ev;
            if (al_wait_for_event_timed(d()->queue, &ev, 0.02f)) {
                if (seen) seen(ev);
                app_dispatch_event(d(), &ev);
            }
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
        ASSERT_TRUE(Pair::open_dm([this](auto pred) { return pump_until(pred); }));
    }
    void shot(const std::string &name) { ASSERT_EQ(capture(d(), (qvgui::shots_dir() + "/" + name).c_str()), 0); }
    static constexpr int WIN_W = 640, WIN_H = 560;
};

}  // namespace chatseed
