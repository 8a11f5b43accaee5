// What the screen frame benchmarks share: a message store in a scratch
// directory, a signed-in worker's record over it without its thread (no
// server: the readers' cost alone), the application record that draws a
// screen from it at 860 x 620 with the DejaVu fonts, and a frame's figures:
// its p50 and p95 by the clock and by the drawing thread's CPU time, and the
// worker calls it made (as the engine's test build counts them on the drawing
// thread). Header-only, like the other benchmark helpers.
#pragma once

#include <benchmark/benchmark.h>

#include "app.h"
#include "client_msgstore.h"
#include "worker_internal.h"

#include "bench_xvfb.h"

#include <allegro5/allegro_font.h>
#include <allegro5/allegro_primitives.h>
#include <allegro5/allegro_ttf.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace qv_bench {

constexpr int kScreenW = 860, kScreenH = 620;

// Allegro's system and the add-ons a screen draws with.
inline bool allegro_for_screens() {
    return al_install_system(ALLEGRO_VERSION_INT, nullptr) && al_init_font_addon() && al_init_ttf_addon() &&
           al_init_primitives_addon();
}

// A message store of its own under /tmp, removed with its directory.
struct ScreenStore {
    std::string dir;
    quorvane_msgstore *ms = nullptr;
    uint8_t own[16] = {0xA1, 0xA1};  // the signed-in user
    explicit ScreenStore(const char *name) {
        static const uint8_t secret[32] = {7};
        std::string tmpl = std::string("/tmp/qvbench-") + name + ".XXXXXX";
        dir = mkdtemp(tmpl.data()) ? tmpl : "";
        ms = dir.empty() ? nullptr : quorvane_msgstore_open(dir.c_str(), secret);
    }
    ~ScreenStore() {
        quorvane_msgstore_close(ms);
        if (!dir.empty()) (void)std::system(("rm -rf '" + dir + "'").c_str());
    }
    ScreenStore(const ScreenStore &) = delete;
    ScreenStore &operator=(const ScreenStore &) = delete;
};

// A signed-in worker's record over a store, without its thread.
struct ThreadlessWorker {
    quorvane_worker *w = static_cast<quorvane_worker *>(std::calloc(1, sizeof(quorvane_worker)));
    ThreadlessWorker(quorvane_msgstore *ms, const uint8_t own[16]) {
        if (!w) return;
        pthread_mutex_init(&w->mu, nullptr);
        pthread_mutex_init(&w->store_mu, nullptr);
        w->ms = ms;
        w->status.code = QV_WS_CONNECTED;
        std::memcpy(w->status.user_id, own, 16);
    }
    ~ThreadlessWorker() {
        if (!w) return;
        pthread_mutex_destroy(&w->store_mu);
        pthread_mutex_destroy(&w->mu);
        std::free(w);
    }
    ThreadlessWorker(const ThreadlessWorker &) = delete;
    ThreadlessWorker &operator=(const ThreadlessWorker &) = delete;
};

// The application record, drawing into the current target as the program
// does after sign-in (its kit, fonts and toolkit), its worker W, signed in
// as OWN. The record is let go without stopping W's thread: it has none.
struct ScreenApp {
    std::unique_ptr<quorvane_app> owned = std::make_unique<quorvane_app>();
    quorvane_app &app = *owned;
    bool ok = false;
    ScreenApp(quorvane_worker *w, const uint8_t own[16]) {
        quorvane_app_defaults(&app);
        app.kit = ui_kit_new();
        ui_kit_use(app.kit);
        app.disp_w = kScreenW;
        app.disp_h = kScreenH;
        app.scale = quorvane_ui_scale_for(kScreenH);
        app.font = load_font_file("DejaVuSans.ttf", quorvane_font_px(app.scale));
        load_md_fonts(&app);
        app.gui = app.font ? n_gui_new_ctx(app.font) : nullptr;
        if (!app.kit || !app.gui) return;
        n_gui_set_display_size(app.gui, kScreenW, kScreenH);
        app.worker = w;
        app.signed_in = 1;
        std::memcpy(app.self_id, own, 16);
        ok = true;
    }
    ~ScreenApp() {
        app.worker = nullptr;
        app_shutdown(&app);
    }
    ScreenApp(const ScreenApp &) = delete;
    ScreenApp &operator=(const ScreenApp &) = delete;
};

// The current list moved one wheel step down, back to its top past its end.
inline void scroll_one_step(quorvane_app &a) {
    a.cur_list.scroll = a.cur_list.scroll + QV_WHEEL_STEP > a.cur_list_max ? 0 : a.cur_list.scroll + QV_WHEEL_STEP;
}

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The figures of the frames timed one by one.
struct FrameFigures {
    std::vector<double> ms, cpu;
    uint64_t calls = 0, frames = 0;

    // One frame: the target cleared to white and DRAW called, timed.
    template <class F> void frame(F draw) {
        using clk = std::chrono::steady_clock;
        const uint64_t asked = quorvane_worker_test_calls();
        const clk::time_point t0 = clk::now();
        const double c0 = thread_cpu_ms();
        al_clear_to_color(al_map_rgb(255, 255, 255));
        draw();
        cpu.push_back(thread_cpu_ms() - c0);
        ms.push_back(std::chrono::duration<double, std::milli>(clk::now() - t0).count());
        calls += quorvane_worker_test_calls() - asked;
        frames++;
    }
    double per_frame(uint64_t n) const { return frames ? static_cast<double>(n) / static_cast<double>(frames) : 0; }
    void report(benchmark::State &state) const {
        state.counters["frame_p50_ms"] = percentile(ms, 0.5);
        state.counters["frame_p95_ms"] = percentile(ms, 0.95);
        state.counters["cpu_p50_ms"] = percentile(cpu, 0.5);
        state.counters["cpu_p95_ms"] = percentile(cpu, 0.95);
        state.counters["worker_calls_per_frame"] = per_frame(calls);
    }
};

}  // namespace qv_bench
