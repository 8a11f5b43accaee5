// The channel directory's frame beside the 16.7 ms of a 60 Hz frame: the
// whole directory the worker keeps (128 channels, every fourth one joined)
// over a real message store of 4,096 conversations behind a worker record
// (no thread, no server: the readers' cost alone), the screen drawn whole at
// 860 x 620 with the DejaVu fonts into a memory bitmap, header included.
// Two cases: steady (the same frame again, as after a hover) and scrolling
// 48 pixels a frame from the top to the end. Counters: the frame's p50 and
// p95 by the clock and by the drawing thread's CPU time, the worker calls a
// frame makes (as the engine's test build counts them on the drawing thread)
// and the display names among them (only joined rows on screen ask for
// one). Beside them, the one step that grows with the store: the joined set
// read again over every conversation, as a frame does after the store moved.
#include <benchmark/benchmark.h>

#include "app.h"
#include "client_community.h"
#include "client_msgstore.h"
#include "roster_seed.h"
#include "screen_channels.h"
#include "worker_internal.h"

#include "bench_screen.h"
#include "bench_xvfb.h"

#include <allegro5/allegro_font.h>
#include <allegro5/allegro_primitives.h>
#include <allegro5/allegro_ttf.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;
constexpr size_t kConvs = 4096;
constexpr int kW = 860, kH = 620;
const uint8_t kSecret[32] = {7};

struct Screen {
    std::string dir;
    quorvane_msgstore *ms = nullptr;
    uint8_t own[16] = {0xA1, 0xA1};
    std::unique_ptr<qv_bench::screen_record> rec = std::make_unique<qv_bench::screen_record>();
    quorvane_app &app = rec->app;
    quorvane_worker *w = rec->w;
    bool ok = false;
    Screen() {
        char tmpl[] = "/tmp/qvbench-channels.XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "";
        ms = dir.empty() ? nullptr : quorvane_msgstore_open(dir.c_str(), kSecret);
        if (!ms || !rosterseed::seed(ms, kConvs, own)) return;
        if (!rec->open(ms, own, kW, kH, false)) return;
        // the directory: 128 channels, every fourth one a conversation of the store
        w->dir.fill([&](auto &list) {
            list.count = QV_CS_CHANNEL_DIR;
            for (size_t i = 0; i < QV_CS_CHANNEL_DIR; i++) {
                quorvane_channel_dir_entry &e = list.items[i];
                if (i % 4 == 0) rosterseed::conv_id(i * 31, e.channel_id);
                else e.channel_id[0] = 0xC0, e.channel_id[1] = static_cast<uint8_t>(i);
                e.count = static_cast<uint32_t>(1000 - i);
                std::snprintf(e.name, sizeof e.name, "channel-%03zu", i);
            }
        });
        app.kit = ui_kit_new();
        ui_kit_use(app.kit);
        app.screen = QV_SCR_CHANNELS;
        ui_channels_draw(&app);  // the header built, the directory and the joined set copied
        ok = app.channels.row_count == QV_CS_CHANNEL_DIR;
    }
    ~Screen() {
        rec.reset();
        quorvane_msgstore_close(ms);
        if (!dir.empty()) (void)std::system(("rm -rf '" + dir + "'").c_str());
    }
};

Screen &screen() {
    static Screen s;
    return s;
}

using qv_bench::pct;

// One frame: cleared and drawn; SCROLLING: the list moved by a wheel step first.
void BM_ChannelsFrame(benchmark::State &state) {
    Screen &s = screen();
    if (!s.ok) return state.SkipWithError("the store, fonts or toolkit could not be set up");
    const bool scrolling = state.range(0) == 1;
    quorvane_app &a = s.app;
    std::vector<double> ms, cpu;
    uint64_t calls = 0, names = 0, frames = 0;
    a.cur_list.scroll = 0;
    for (auto _ : state) {
        if (scrolling) a.cur_list.scroll = a.cur_list.scroll + QV_WHEEL_STEP > a.cur_list_max ? 0 : a.cur_list.scroll + QV_WHEEL_STEP;
        const uint64_t asked = quorvane_worker_test_calls();
        const clk::time_point t0 = clk::now();
        const double c0 = qv_bench::thread_cpu_ms();
        al_clear_to_color(al_map_rgb(255, 255, 255));
        ui_channels_draw(&a);
        cpu.push_back(qv_bench::thread_cpu_ms() - c0);
        ms.push_back(std::chrono::duration<double, std::milli>(clk::now() - t0).count());
        calls += quorvane_worker_test_calls() - asked;
        names += a.channels.frame_names;
        frames++;
    }
    state.counters["frame_p50_ms"] = pct(ms, 0.5);
    state.counters["frame_p95_ms"] = pct(ms, 0.95);
    state.counters["cpu_p95_ms"] = pct(cpu, 0.95);
    state.counters["goal_ms"] = 4;
    state.counters["worker_calls_per_frame"] = static_cast<double>(calls) / static_cast<double>(frames);
    state.counters["display_names_per_frame"] = static_cast<double>(names) / static_cast<double>(frames);
    state.counters["rows"] = a.channels.row_count;
    state.SetLabel(scrolling ? "860x620 memory bitmap, 128 channels over 4,096 conversations, scrolling 48 px a frame"
                             : "860x620 memory bitmap, 128 channels over 4,096 conversations, steady");
}
BENCHMARK(BM_ChannelsFrame)->Arg(0)->Arg(1)->ArgNames({"scrolling"})->Iterations(600)->Unit(benchmark::kMillisecond);

// The joined set read again over the whole store, as the first frame after
// the store moved does: one call under one hold of the worker's locks.
void BM_ChannelsJoinedSet(benchmark::State &state) {
    Screen &s = screen();
    if (!s.ok) return state.SkipWithError("the store could not be set up");
    std::vector<uint8_t> ids(QV_CHANNELS_JOINED_MAX * 16);
    uint64_t stamp = 0;
    size_t sink = 0;
    for (auto _ : state) sink += quorvane_worker_conv_list(s.w, reinterpret_cast<uint8_t(*)[16]>(ids.data()), QV_CHANNELS_JOINED_MAX, &stamp);
    benchmark::DoNotOptimize(sink);
    state.counters["conversations"] = static_cast<double>(sink) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ChannelsJoinedSet)->Unit(benchmark::kMillisecond);

}  // namespace
