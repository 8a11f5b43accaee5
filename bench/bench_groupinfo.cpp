// The group information's frame beside the 16.7 ms of a 60 Hz frame: a
// group as full as the message store keeps one (64 members, the viewer its
// admin, so every other row has its four buttons) in a real store behind a
// worker record (no thread, no server: the readers' cost alone), drawn whole
// at 860 x 620 with the DejaVu fonts into a memory bitmap, steady and while
// the list scrolls 48 pixels a frame from its top to its end. Counters: the
// frame's p50 and p95 by the clock and by the drawing thread's CPU time,
// every worker call one frame makes (as the engine's test build counts them
// on the drawing thread) and the member rows it read (only those on screen).
#include "bench_screen.h"
#include "client_caps.h"
#include "screen_groupinfo.h"

#include <array>
#include <memory>
#include <vector>

namespace {

constexpr size_t kMembers = QV_MS_MEMBER_MAX;
const uint8_t kGroup[16] = {0x6e, 0x6e, 1};

// The group, its viewer (the store's own user) its admin, every fifth other
// member a moderator.
bool seed_group(quorvane_msgstore *ms, const uint8_t own[16]) {
    if (!ms) return false;
    std::vector<std::array<uint8_t, 16>> users(kMembers);
    std::vector<std::array<uint8_t, 32>> keys(kMembers);
    std::vector<uint8_t> roles(kMembers);
    for (size_t i = 0; i < kMembers; i++) {
        users[i].fill(static_cast<uint8_t>(i + 1));
        users[i][1] = static_cast<uint8_t>(i * 7);
        keys[i].fill(static_cast<uint8_t>(i + 2));
        roles[i] = static_cast<uint8_t>(i % 5 == 0 ? QV_ROLE_MODERATOR : QV_ROLE_MEMBER);
    }
    std::memcpy(users[0].data(), own, 16);
    roles[0] = QV_ROLE_ADMIN;
    const uint8_t key[32] = {9};
    return quorvane_msgstore_put_conv(ms, kGroup, key) >= 0 && quorvane_msgstore_set_group_name(ms, kGroup, "Release crew") >= 0 &&
           quorvane_msgstore_set_members(ms, kGroup, reinterpret_cast<const uint8_t(*)[16]>(users.data()),
                                         reinterpret_cast<const uint8_t(*)[32]>(keys.data()),
                                         reinterpret_cast<const uint8_t(*)[32]>(keys.data()), roles.data(), kMembers) >= 0;
}

// The screen drawn from a worker record whose queue takes no command.
struct Screen {
    qv_bench::ScreenStore store{"groupinfo"};
    bool seeded = seed_group(store.ms, store.own);
    qv_bench::ThreadlessWorker worker{store.ms, store.own};
    quorvane_worker *w = worker.w;
    std::unique_ptr<qv_bench::ScreenApp> view;
    ALLEGRO_BITMAP *target = nullptr;
    bool ok = false;
    Screen() {
        if (!seeded || !w || !qv_bench::allegro_for_screens()) return;
        w->thread_ended = 1;
        al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
        if (!(target = al_create_bitmap(qv_bench::kScreenW, qv_bench::kScreenH))) return;
        al_set_target_bitmap(target);
        view = std::make_unique<qv_bench::ScreenApp>(w, store.own);
        if (!view->ok) return;
        quorvane_app &app = view->app;
        app.conv_open = 1;
        std::memcpy(app.conv_id, kGroup, 16);
        app.screen = QV_SCR_GROUPINFO;
        ui_groupinfo_enter(&app, QV_SCR_CHAT);
        ok = true;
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

// One frame: cleared, the list scrolled by one wheel step (or left where it
// is), drawn.
void BM_GroupInfoFrame(benchmark::State &state) {
    Screen &s = screen();
    if (!s.ok) {
        state.SkipWithError("the store, fonts or toolkit could not be set up");
        return;
    }
    const bool scrolling = state.range(0) == 1;
    quorvane_app &a = s.view->app;
    qv_bench::FrameFigures fig;
    uint64_t rows = 0;
    a.cur_list.scroll = 0;
    ui_groupinfo_draw(&a);  // the window built, the list's length known
    for (auto _ : state) {
        if (scrolling) qv_bench::scroll_one_step(a);
        fig.frame([&] { ui_groupinfo_draw(&a); });
        rows += static_cast<uint64_t>(a.groupinfo.rows_read);
    }
    fig.report(state);
    state.counters["budget_ms"] = 1000.0 / 60;
    state.counters["rows_read_per_frame"] = fig.per_frame(rows);
    state.counters["members"] = static_cast<double>(quorvane_worker_conv_member_count(s.w, kGroup));
    state.SetLabel(scrolling ? "860x620 memory bitmap, DejaVu fonts, scrolling 48 px a frame" : "860x620 memory bitmap, DejaVu fonts, steady");
}
BENCHMARK(BM_GroupInfoFrame)->Arg(0)->Arg(1)->ArgNames({"scrolling"})->Iterations(600)->Unit(benchmark::kMillisecond);

}  // namespace
