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
#include "bench_screen.h"
#include "roster_seed.h"
#include "screen_roster.h"

#include <memory>
#include <vector>

namespace {

constexpr size_t kConvs = 4096;
using qv_bench::kScreenH;
using qv_bench::kScreenW;

enum Target { MEMORY = 0, DISPLAY = 1 };

qv_bench::Xvfb &xvfb() { return qv_bench::allegro_xvfb(kScreenW, kScreenH + 80); }

struct Screen {
    qv_bench::ScreenStore store{"roster"};
    size_t shown = rosterseed::seed(store.ms, kConvs, store.own);
    qv_bench::ThreadlessWorker worker{store.ms, store.own};
    quorvane_worker *w = worker.w;
    std::unique_ptr<qv_bench::ScreenApp> view;
    ALLEGRO_BITMAP *target = nullptr;
    ALLEGRO_DISPLAY *display = nullptr;
    bool ok = false;
    explicit Screen(int kind) {
        // up before Allegro's system
        if (!xvfb().up && kind == DISPLAY) return;
        if (!shown || !w || !qv_bench::allegro_for_screens()) return;
        if (kind == DISPLAY) {
            al_set_new_display_flags(ALLEGRO_WINDOWED);
            if (!(display = al_create_display(kScreenW, kScreenH))) return;
            al_set_new_bitmap_flags(ALLEGRO_VIDEO_BITMAP);  // glyph pages as textures of the display
        } else {
            al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
            if (!(target = al_create_bitmap(kScreenW, kScreenH))) return;
        }
        use();
        view = std::make_unique<qv_bench::ScreenApp>(w, store.own);
        if (!view->ok) return;
        quorvane_app &app = view->app;
        app.screen = QV_SCR_ROSTER;
        if (!ui_textfield_set_utf8(&app.login.f_user, "rosa")) return;
        app.roster.unread_refresh = 1;
        quorvane_app_refresh_unread(&app);
        ok = true;
    }
    void use() {
        if (display) al_set_target_backbuffer(display);
        else al_set_target_bitmap(target);
    }
    ~Screen() {
        view.reset();
        if (target) al_destroy_bitmap(target);
        if (display) al_destroy_display(display);
    }
};

Screen &screen(int kind = MEMORY) {
    if (kind == DISPLAY) {
        static Screen d(DISPLAY);
        return d;
    }
    static Screen m(MEMORY);
    return m;
}

// One frame: cleared, the list scrolled by one wheel step, drawn.
void BM_RosterFrameWhileScrolling(benchmark::State &state) {
    Screen &s = screen(static_cast<int>(state.range(0)));
    if (!s.ok) {
        state.SkipWithError(state.range(0) == DISPLAY && !xvfb().up ? "no display: Xvfb did not start"
                                                                    : "the store, fonts or toolkit could not be set up");
        return;
    }
    quorvane_app &a = s.view->app;
    qv_bench::FrameFigures fig;
    uint64_t copies = 0;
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
        qv_bench::scroll_one_step(a);
        fig.frame([&] { ui_roster_draw(&a); });
        if (s.display) al_flip_display();
        copies += a.roster.roster_msg_copies;
    }
    fig.report(state);
    state.counters["budget_ms"] = 1000.0 / 60;
    state.counters["msg_copies_per_frame"] = fig.per_frame(copies);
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
