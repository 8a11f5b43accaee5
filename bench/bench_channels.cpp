// The channel directory's frame beside the 16.7 ms of a 60 Hz frame: the
// whole directory the worker keeps (128 channels, every fourth one joined)
// over a real message store of 4,096 conversations behind a worker record
// (no thread, no server: the readers' cost alone), the screen drawn whole at
// 860 x 620 with the DejaVu fonts, header included, on a memory bitmap and
// on a display under an Xvfb of its own (bench_screen.h). Two cases: steady
// (the same frame again, as after a hover) and scrolling 48 pixels a frame
// from the top to the end. Counters: the frame's p50 and p95 by the clock
// and by the drawing thread's CPU time, the worker calls a frame makes and
// the display names among them (only joined rows on screen ask for one).
// Beside them, the one step that grows with the store: the joined set read
// again over every conversation, as a frame does after the store moved.
#include "client_community.h"
#include "client_msgstore.h"
#include "roster_seed.h"
#include "screen_channels.h"

#include "bench_screen.h"

#include <cstdio>

namespace {

using namespace qv_bench;
constexpr size_t kConvs = 4096;

struct Screen {
    BenchStore store{"channels"};
    size_t seeded = store.ms ? rosterseed::seed(store.ms, kConvs, store.own) : 0;
    ScreenRig rig;
    bool ok = false;
    explicit Screen(int kind) : rig(kind, store, QV_SCR_CHANNELS) {
        if (!seeded || !rig.ok) return;
        // the directory: 128 channels, every fourth one a conversation of the store
        rig.w->dir.fill([&](auto &list) {
            list.count = QV_CS_CHANNEL_DIR;
            for (size_t i = 0; i < QV_CS_CHANNEL_DIR; i++) {
                quorvane_channel_dir_entry &e = list.items[i];
                if (i % 4 == 0) rosterseed::conv_id(i * 31, e.channel_id);
                else e.channel_id[0] = 0xC0, e.channel_id[1] = static_cast<uint8_t>(i);
                e.count = static_cast<uint32_t>(1000 - i);
                std::snprintf(e.name, sizeof e.name, "channel-%03zu", i);
            }
        });
        ui_channels_draw(&rig.app);  // the header built, the directory and the joined set copied
        ok = rig.app.channels.row_count == QV_CS_CHANNEL_DIR;
    }
};

Screen &screen(int kind = MEMORY) { return screen_of<Screen>(kind); }

void BM_ChannelsFrame(benchmark::State &state) {
    const int kind = static_cast<int>(state.range(0));
    const bool scrolling = state.range(1) == 1;
    Screen &s = screen(kind);
    if (!s.ok) return state.SkipWithError(rig_failure(kind));
    quorvane_app &a = s.rig.app;
    uint64_t names = 0, frames = 0;
    run_frames(state, s.rig, scrolling, [&] { ui_channels_draw(&a); }, [&](uint64_t) { names += a.channels.frame_names, frames++; });
    state.counters["display_names_per_frame"] = static_cast<double>(names) / static_cast<double>(std::max<uint64_t>(frames, 1));
    state.counters["rows"] = a.channels.row_count;
    state.SetLabel(std::string(s.rig.target_label()) + ", 128 channels over 4,096 conversations" +
                   (scrolling ? ", scrolling 48 px a frame" : ", steady"));
}
BENCHMARK(BM_ChannelsFrame)
    ->ArgsProduct({{MEMORY, DISPLAY}, {0, 1}})
    ->ArgNames({"target", "scrolling"})
    ->Iterations(600)
    ->Unit(benchmark::kMillisecond);

// The joined set read again over the whole store, as the first frame after
// the store moved does: one call under one hold of the worker's locks.
void BM_ChannelsJoinedSet(benchmark::State &state) {
    Screen &s = screen();
    if (!s.ok) return state.SkipWithError("the store could not be set up");
    std::vector<uint8_t> ids(QV_CHANNELS_JOINED_MAX * 16);
    uint64_t stamp = 0;
    size_t sink = 0;
    for (auto _ : state) sink += quorvane_worker_conv_list(s.rig.w, reinterpret_cast<uint8_t(*)[16]>(ids.data()), QV_CHANNELS_JOINED_MAX, &stamp);
    benchmark::DoNotOptimize(sink);
    state.counters["conversations"] = static_cast<double>(sink) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ChannelsJoinedSet)->Unit(benchmark::kMillisecond);

}  // namespace
