// What the screens' frame benchmarks share: a signed-in worker's record
// without its thread over a real message store (no server: the readers'
// cost alone), the application record that draws one screen from it at
// 860 x 620 with the DejaVu fonts, on one of two targets (a memory bitmap,
// Allegro's software renderer; or a display's back buffer on an Xvfb the
// benchmark starts itself, flipped after every frame, the flip not timed),
// and the frame loop with its counters: p50 and p95 by the clock and by the
// drawing thread's CPU time (which the load of a shared machine does not
// inflate), and the worker calls a frame makes (as the engine's test build
// counts them on the drawing thread).
#pragma once

#include "app.h"
#include "worker_internal.h"

#include "bench_xvfb.h"

#include <allegro5/allegro_font.h>
#include <allegro5/allegro_primitives.h>
#include <allegro5/allegro_ttf.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace qv_bench {

constexpr int kScreenW = 860, kScreenH = 620;
enum Target { MEMORY = 0, DISPLAY = 1 };

inline Xvfb &screen_xvfb() { return allegro_xvfb(kScreenW, kScreenH + 80); }

// A message store in a directory of its own, removed with it.
struct BenchStore {
    std::string dir;
    quorvane_msgstore *ms = nullptr;
    uint8_t own[16] = {0xA1, 0xA1};
    explicit BenchStore(const char *name) {
        static const uint8_t secret[32] = {7};
        std::string tmpl = std::string("/tmp/qvbench-") + name + ".XXXXXX";
        dir = mkdtemp(tmpl.data()) ? tmpl : "";
        ms = dir.empty() ? nullptr : quorvane_msgstore_open(dir.c_str(), secret);
    }
    BenchStore(const BenchStore &) = delete;
    BenchStore &operator=(const BenchStore &) = delete;
    ~BenchStore() {
        quorvane_msgstore_close(ms);
        if (!dir.empty()) (void)std::system(("rm -rf '" + dir + "'").c_str());
    }
};

// The worker record over STORE and the application record on SCREEN, signed
// in as the store's own user; `ok` once the target, fonts and toolkit are up.
struct ScreenRig {
    quorvane_worker *w = static_cast<quorvane_worker *>(std::calloc(1, sizeof(quorvane_worker)));
    std::unique_ptr<quorvane_app> owned = std::make_unique<quorvane_app>();
    quorvane_app &app = *owned;
    ALLEGRO_BITMAP *target = nullptr;
    ALLEGRO_DISPLAY *display = nullptr;
    bool ok = false;
    ScreenRig(int kind, BenchStore &store, int screen) : ScreenRig(kind, store.ms, store.own, screen) {}
    ScreenRig(int kind, quorvane_msgstore *ms, const uint8_t own[16], int screen) {
        app_heap_setup();  // frames drawn with the allocator set as the program sets it
        // the X server is up before Allegro's system connects to the one
        // DISPLAY names, whichever target: never the caller's screen
        const bool x_up = screen_xvfb().up;
        if ((kind == DISPLAY && !x_up) || !ms) return;
        if (!al_install_system(ALLEGRO_VERSION_INT, nullptr) || !al_init_font_addon() || !al_init_ttf_addon() || !al_init_primitives_addon())
            return;
        pthread_mutex_init(&w->mu, nullptr);
        pthread_mutex_init(&w->store_mu, nullptr);
        w->ms = ms;
        w->thread_ended = 1;  // its queue takes no command
        w->status.code = QV_WS_CONNECTED;
        std::memcpy(w->status.user_id, own, 16);
        if (kind == DISPLAY) {
            al_set_new_display_flags(ALLEGRO_WINDOWED);
            if (!(display = al_create_display(kScreenW, kScreenH))) return;
            al_set_new_bitmap_flags(ALLEGRO_VIDEO_BITMAP);  // glyph pages as textures of the display
        } else {
            al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
            if (!(target = al_create_bitmap(kScreenW, kScreenH))) return;
        }
        use();
        quorvane_app_defaults(&app);
        app.kit = ui_kit_new();
        ui_kit_use(app.kit);
        app.disp_w = kScreenW;
        app.disp_h = kScreenH;
        app.scale = quorvane_ui_scale_for(kScreenH);
        app.font = load_font_file("DejaVuSans.ttf", quorvane_font_px(app.scale));
        load_md_fonts(&app);
        app.gui = app.font ? n_gui_new_ctx(app.font) : nullptr;
        if (!app.gui) return;
        n_gui_set_display_size(app.gui, kScreenW, kScreenH);
        app.worker = w;
        app.signed_in = 1;
        std::memcpy(app.self_id, own, 16);
        app.screen = screen;
        ok = true;
    }
    ScreenRig(const ScreenRig &) = delete;
    ScreenRig &operator=(const ScreenRig &) = delete;
    void use() {
        if (display) al_set_target_backbuffer(display);
        else if (target) al_set_target_bitmap(target);
        if (app.kit) ui_kit_use(app.kit);
    }
    const char *target_label() const { return display ? "860x620 display under Xvfb" : "860x620 memory bitmap"; }
    ~ScreenRig() {
        app.worker = nullptr;  // the record has no thread to stop
        app_shutdown(&app);
        if (target) al_destroy_bitmap(target);
        if (display) al_destroy_display(display);
        pthread_mutex_destroy(&w->store_mu);
        pthread_mutex_destroy(&w->mu);
        std::free(w);
    }
};

inline double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The benchmark's frames: before each, SCROLLING moves the list one wheel
// step (back to the top past its end); DRAW draws the screen; AFTER (frame
// index) reads what the frame counted. On a display two seconds of frames
// go first: the software GL compiles its programs in the first ones.
template <class Draw, class After>
void run_frames(benchmark::State &state, ScreenRig &rig, bool scrolling, Draw draw, After after) {
    using clk = std::chrono::steady_clock;
    quorvane_app &a = rig.app;
    std::vector<double> ms, cpu;
    uint64_t calls = 0, frames = 0;
    rig.use();
    a.cur_list.scroll = 0;
    draw();  // the window built, the list's length known
    const double warm_until = al_get_time() + (rig.display ? 2 : 0);
    while (al_get_time() < warm_until) {
        al_clear_to_color(al_map_rgb(255, 255, 255));
        draw();
        al_flip_display();
    }
    a.cur_list.scroll = 0;
    for (auto _ : state) {
        if (scrolling) a.cur_list.scroll = a.cur_list.scroll + QV_WHEEL_STEP > a.cur_list_max ? 0 : a.cur_list.scroll + QV_WHEEL_STEP;
        const uint64_t asked = quorvane_worker_test_calls();
        const clk::time_point t0 = clk::now();
        const double c0 = thread_cpu_ms();
        al_clear_to_color(al_map_rgb(255, 255, 255));
        draw();
        cpu.push_back(thread_cpu_ms() - c0);
        ms.push_back(std::chrono::duration<double, std::milli>(clk::now() - t0).count());
        calls += quorvane_worker_test_calls() - asked;
        if (rig.display) al_flip_display();
        after(frames++);
    }
    state.counters["frame_p50_ms"] = pct(ms, 0.5);
    state.counters["frame_p95_ms"] = pct(ms, 0.95);
    state.counters["cpu_p50_ms"] = pct(cpu, 0.5);
    state.counters["cpu_p95_ms"] = pct(cpu, 0.95);
    state.counters["budget_ms"] = 1000.0 / 60;
    state.counters["goal_ms"] = 4;
    state.counters["worker_calls_per_frame"] = static_cast<double>(calls) / static_cast<double>(std::max<uint64_t>(frames, 1));
}

// A benchmark's screen S on target KIND, made on first use, one per target.
template <class S> S &screen_of(int kind) {
    if (kind == DISPLAY) {
        static S d(DISPLAY);
        return d;
    }
    static S m(MEMORY);
    return m;
}

// Why a rig of KIND could not be set up, for SkipWithError.
inline const char *rig_failure(int kind) {
    return kind == DISPLAY && !screen_xvfb().up ? "no display: Xvfb did not start" : "the store, fonts or toolkit could not be set up";
}

}  // namespace qv_bench
