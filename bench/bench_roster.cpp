// The conversation list's frame beside the 16.7 ms of a 60 Hz frame: 4,096
// conversations (people and groups, every kind of last message) in a real
// message store behind a worker record (no thread, no server: the readers'
// cost alone), the screen drawn whole at 860 x 620 with the DejaVu fonts, top
// bar included, while the list scrolls 48 pixels a frame from its top to its
// end. Counters: the frame's p50 and p95 by the clock and by the drawing
// thread's CPU time, and what one frame asks of the worker: every call (as
// the engine's test build counts them on the drawing thread), and the
// messages copied (only the rows on screen copy one each). Beside it, the
// one part that grows with the number of conversations: the copy of the
// list's order, made again only when the store changed.
//
// The frames run on two targets (target:0, target:1), each with its own
// store and fonts: a memory bitmap (Allegro's software renderer) and a
// display's back buffer, flipped after every frame (the flip is not timed),
// on an Xvfb this benchmark starts for itself; without it the display case
// is skipped.
#include <benchmark/benchmark.h>

#include "app.h"
#include "client_msgstore.h"
#include "roster_seed.h"
#include "screen_roster.h"
#include "worker_internal.h"

#include "bench_screen.h"
#include "bench_xvfb.h"

#include <allegro5/allegro_font.h>
#include <allegro5/allegro_primitives.h>
#include <allegro5/allegro_ttf.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;
constexpr size_t kConvs = 4096;
constexpr int kW = 860, kH = 620;
const uint8_t kSecret[32] = {7};

struct Store {
    std::string dir;
    quorvane_msgstore *ms = nullptr;
    uint8_t own[16] = {0xA1, 0xA1};
    size_t shown = 0;
    Store() {
        char tmpl[] = "/tmp/qvbench-roster.XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "";
        ms = dir.empty() ? nullptr : quorvane_msgstore_open(dir.c_str(), kSecret);
        shown = rosterseed::seed(ms, kConvs, own);
    }
    ~Store() {
        quorvane_msgstore_close(ms);
        if (!dir.empty()) (void)std::system(("rm -rf '" + dir + "'").c_str());
    }
};

enum Target { MEMORY = 0, DISPLAY = 1 };

qv_bench::Xvfb &xvfb() { return qv_bench::allegro_xvfb(kW, kH + 80); }

// The list drawn from the store, into a memory bitmap or on the display.
struct Screen {
    Store store;
    qv_bench::screen_record rec;
    quorvane_app &app = rec.app;
    quorvane_worker *w = rec.w;
    ALLEGRO_DISPLAY *&display = rec.display;
    bool ok = false;
    explicit Screen(int kind) {
        // up before Allegro's system
        if (!xvfb().up && kind == DISPLAY) return;
        if (!store.shown || !rec.open(store.ms, store.own, kW, kH, kind == DISPLAY)) return;
        app.screen = QV_SCR_ROSTER;
        if (!ui_textfield_set_utf8(&app.login.f_user, "rosa")) return;
        app.roster.unread_refresh = 1;
        quorvane_app_refresh_unread(&app);
        ok = true;
    }
    void use() { rec.use(); }
};

Screen &screen(int kind = MEMORY) {
    if (kind == DISPLAY) {
        static Screen d(DISPLAY);
        return d;
    }
    static Screen m(MEMORY);
    return m;
}


using qv_bench::pct;

// One frame: cleared, the list scrolled by one wheel step, drawn.
void BM_RosterFrameWhileScrolling(benchmark::State &state) {
    Screen &s = screen(static_cast<int>(state.range(0)));
    if (!s.ok) {
        state.SkipWithError(state.range(0) == DISPLAY && !xvfb().up ? "no display: Xvfb did not start"
                                                                    : "the store, fonts or toolkit could not be set up");
        return;
    }
    quorvane_app &a = s.app;
    std::vector<double> ms, cpu;
    uint64_t calls = 0, copies = 0, frames = 0;
    s.use();
    a.cur_list.scroll = 0;
    ui_roster_draw(&a);  // the top bar built, the list's length known
    // on a display the first frames cost several times the later ones (the
    // software GL compiling its programs): two seconds of them go first
    const double warm_until = al_get_time() + (s.display ? 2 : 0);
    while (al_get_time() < warm_until) {
        al_clear_to_color(al_map_rgb(255, 255, 255));
        ui_roster_draw(&a);
        al_flip_display();
    }
    for (auto _ : state) {
        a.cur_list.scroll = a.cur_list.scroll + QV_WHEEL_STEP > a.cur_list_max ? 0 : a.cur_list.scroll + QV_WHEEL_STEP;
        const uint64_t asked = quorvane_worker_test_calls();
        const clk::time_point t0 = clk::now();
        const double c0 = qv_bench::thread_cpu_ms();
        al_clear_to_color(al_map_rgb(255, 255, 255));
        ui_roster_draw(&a);
        cpu.push_back(qv_bench::thread_cpu_ms() - c0);
        ms.push_back(std::chrono::duration<double, std::milli>(clk::now() - t0).count());
        calls += quorvane_worker_test_calls() - asked;
        if (s.display) al_flip_display();
        copies += a.roster.roster_msg_copies;
        frames++;
    }
    state.counters["frame_p50_ms"] = pct(ms, 0.5);
    state.counters["frame_p95_ms"] = pct(ms, 0.95);
    state.counters["cpu_p50_ms"] = pct(cpu, 0.5);
    state.counters["cpu_p95_ms"] = pct(cpu, 0.95);
    state.counters["budget_ms"] = 1000.0 / 60;
    state.counters["worker_calls_per_frame"] = static_cast<double>(calls) / static_cast<double>(frames);
    state.counters["msg_copies_per_frame"] = static_cast<double>(copies) / static_cast<double>(frames);
    state.counters["conversations"] = static_cast<double>(quorvane_worker_conv_count(s.w));
    state.SetLabel(s.display ? "860x620 display under Xvfb, DejaVu fonts, scrolling 48 px a frame"
                             : "860x620 memory bitmap, DejaVu fonts, scrolling 48 px a frame");
}
BENCHMARK(BM_RosterFrameWhileScrolling)->Arg(MEMORY)->Arg(DISPLAY)->ArgNames({"target"})->Iterations(600)->Unit(benchmark::kMillisecond);

// The list's order copied whole, as a frame does after the store changed
// (a new message, a conversation added or forgotten): one call under one
// hold of the worker's locks.
void BM_RosterListCopy(benchmark::State &state) {
    Screen &s = screen();
    if (!s.ok) {
        state.SkipWithError("the store could not be set up");
        return;
    }
    std::vector<uint8_t> ids(kConvs * 16);
    uint64_t stamp = 0;
    size_t sink = 0;
    for (auto _ : state) sink += quorvane_worker_conv_list(s.w, reinterpret_cast<uint8_t(*)[16]>(ids.data()), kConvs, &stamp);
    benchmark::DoNotOptimize(sink);
    state.counters["conversations"] = static_cast<double>(sink) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RosterListCopy)->Unit(benchmark::kMillisecond);

}  // namespace
