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
#include "bench_screen.h"
#include "client_community.h"
#include "roster_seed.h"
#include "screen_channels.h"

#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr size_t kConvs = 4096;

struct Screen {
    qv_bench::ScreenStore store{"channels"};
    size_t seeded = rosterseed::seed(store.ms, kConvs, store.own);
    qv_bench::ThreadlessWorker worker{store.ms, store.own};
    quorvane_worker *w = worker.w;
    std::unique_ptr<qv_bench::ScreenApp> view;
    ALLEGRO_BITMAP *target = nullptr;
    bool ok = false;
    Screen() {
        if (!seeded || !w || !qv_bench::allegro_for_screens()) return;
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
        al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
        if (!(target = al_create_bitmap(qv_bench::kScreenW, qv_bench::kScreenH))) return;
        al_set_target_bitmap(target);
        view = std::make_unique<qv_bench::ScreenApp>(w, store.own);
        if (!view->ok) return;
        quorvane_app &app = view->app;
        app.screen = QV_SCR_CHANNELS;
        ui_channels_draw(&app);  // the header built, the directory and the joined set copied
        ok = app.channels.row_count == QV_CS_CHANNEL_DIR;
    }
    ~Screen() {
        view.reset();
        if (target) al_destroy_bitmap(target);
    }
};

Screen &screen() {
    static Screen s;
    return s;
}

// One frame: cleared and drawn; SCROLLING: the list moved by a wheel step first.
void BM_ChannelsFrame(benchmark::State &state) {
    Screen &s = screen();
    if (!s.ok) return state.SkipWithError("the store, fonts or toolkit could not be set up");
    const bool scrolling = state.range(0) == 1;
    quorvane_app &a = s.view->app;
    qv_bench::FrameFigures fig;
    uint64_t names = 0;
    a.cur_list.scroll = 0;
    for (auto _ : state) {
        if (scrolling) qv_bench::scroll_one_step(a);
        fig.frame([&] { ui_channels_draw(&a); });
        names += a.channels.frame_names;
    }
    fig.report(state);
    state.counters["goal_ms"] = 4;
    state.counters["display_names_per_frame"] = fig.per_frame(names);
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
