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
#include "client_msgstore.h"
#include "roster_seed.h"
#include "screen_roster.h"

#include "bench_screen.h"

namespace {

using namespace qv_bench;
constexpr size_t kConvs = 4096;

// The list over 4,096 seeded conversations, on a target of its own.
struct Screen {
    BenchStore store{"roster"};
    size_t shown = store.ms ? rosterseed::seed(store.ms, kConvs, store.own) : 0;
    ScreenRig rig;
    bool ok = false;
    explicit Screen(int kind) : rig(kind, store, QV_SCR_ROSTER) {
        if (!shown || !rig.ok || !ui_textfield_set_utf8(&rig.app.login.f_user, "rosa")) return;
        rig.app.roster.unread_refresh = 1;
        quorvane_app_refresh_unread(&rig.app);
        ok = true;
    }
};

Screen &screen(int kind = MEMORY) { return screen_of<Screen>(kind); }

// One frame: cleared, the list scrolled by one wheel step, drawn.
void BM_RosterFrameWhileScrolling(benchmark::State &state) {
    const int kind = static_cast<int>(state.range(0));
    Screen &s = screen(kind);
    if (!s.ok) return state.SkipWithError(rig_failure(kind));
    quorvane_app &a = s.rig.app;
    uint64_t copies = 0, frames = 0;
    run_frames(state, s.rig, true, [&] { ui_roster_draw(&a); }, [&](uint64_t) { copies += a.roster.roster_msg_copies, frames++; });
    state.counters["msg_copies_per_frame"] = static_cast<double>(copies) / static_cast<double>(std::max<uint64_t>(frames, 1));
    state.counters["conversations"] = static_cast<double>(quorvane_worker_conv_count(s.rig.w));
    state.SetLabel(std::string(s.rig.target_label()) + ", DejaVu fonts, scrolling 48 px a frame");
}
BENCHMARK(BM_RosterFrameWhileScrolling)->Arg(MEMORY)->Arg(DISPLAY)->ArgNames({"target"})->Iterations(600)->Unit(benchmark::kMillisecond);

// The list's order copied whole, as a frame does after the store changed
// (a new message, a conversation added or forgotten): one call under one
// hold of the worker's locks.
void BM_RosterListCopy(benchmark::State &state) {
    Screen &s = screen();
    if (!s.ok) return state.SkipWithError("the store could not be set up");
    std::vector<uint8_t> ids(kConvs * 16);
    uint64_t stamp = 0;
    size_t sink = 0;
    for (auto _ : state) sink += quorvane_worker_conv_list(s.rig.w, reinterpret_cast<uint8_t(*)[16]>(ids.data()), kConvs, &stamp);
    benchmark::DoNotOptimize(sink);
    state.counters["conversations"] = static_cast<double>(sink) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RosterListCopy)->Unit(benchmark::kMillisecond);

}  // namespace
