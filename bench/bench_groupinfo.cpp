// The group information's frame beside the 16.7 ms of a 60 Hz frame: a
// group as full as the message store keeps one (64 members, the viewer its
// admin, so every other row has its four buttons) in a real store behind a
// worker record (no thread, no server: the readers' cost alone), drawn whole
// at 860 x 620 with the DejaVu fonts, steady and while the list scrolls 48
// pixels a frame from its top to its end, on a memory bitmap and on a
// display under an Xvfb of its own (bench_screen.h). Counters: the frame's
// p50 and p95 by the clock and by the drawing thread's CPU time, every
// worker call one frame makes and the member rows it read (only those on
// screen).
#include "client_caps.h"
#include "client_msgstore.h"
#include "screen_groupinfo.h"

#include "bench_screen.h"

#include <array>

namespace {

using namespace qv_bench;
constexpr size_t kMembers = QV_MS_MEMBER_MAX;
const uint8_t kGroup[16] = {0x6e, 0x6e, 1};

// The group, its first member the store's own user and its admin.
bool seed_group(BenchStore &store) {
    if (!store.ms) return false;
    std::vector<std::array<uint8_t, 16>> users(kMembers);
    std::vector<std::array<uint8_t, 32>> keys(kMembers);
    std::vector<uint8_t> roles(kMembers);
    for (size_t i = 0; i < kMembers; i++) {
        users[i].fill(static_cast<uint8_t>(i + 1));
        users[i][1] = static_cast<uint8_t>(i * 7);
        keys[i].fill(static_cast<uint8_t>(i + 2));
        roles[i] = static_cast<uint8_t>(i % 5 == 0 ? QV_ROLE_MODERATOR : QV_ROLE_MEMBER);
    }
    std::memcpy(users[0].data(), store.own, 16);
    roles[0] = QV_ROLE_ADMIN;
    const uint8_t key[32] = {9};
    return quorvane_msgstore_put_conv(store.ms, kGroup, key) >= 0 && quorvane_msgstore_set_group_name(store.ms, kGroup, "Release crew") >= 0 &&
           quorvane_msgstore_set_members(store.ms, kGroup, reinterpret_cast<const uint8_t(*)[16]>(users.data()),
                                         reinterpret_cast<const uint8_t(*)[32]>(keys.data()),
                                         reinterpret_cast<const uint8_t(*)[32]>(keys.data()), roles.data(), kMembers) >= 0;
}

struct Screen {
    BenchStore store{"groupinfo"};
    bool seeded = seed_group(store);
    ScreenRig rig;
    bool ok = false;
    explicit Screen(int kind) : rig(kind, store, QV_SCR_GROUPINFO) {
        if (!seeded || !rig.ok) return;
        rig.app.conv_open = 1;
        std::memcpy(rig.app.conv_id, kGroup, 16);
        ui_groupinfo_enter(&rig.app, QV_SCR_CHAT);
        ok = true;
    }
};

Screen &screen(int kind) { return screen_of<Screen>(kind); }

void BM_GroupInfoFrame(benchmark::State &state) {
    const int kind = static_cast<int>(state.range(0));
    const bool scrolling = state.range(1) == 1;
    Screen &s = screen(kind);
    if (!s.ok) return state.SkipWithError(rig_failure(kind));
    quorvane_app &a = s.rig.app;
    uint64_t rows = 0, frames = 0;
    run_frames(state, s.rig, scrolling, [&] { ui_groupinfo_draw(&a); }, [&](uint64_t) { rows += static_cast<uint64_t>(a.groupinfo.rows_read), frames++; });
    state.counters["rows_read_per_frame"] = static_cast<double>(rows) / static_cast<double>(std::max<uint64_t>(frames, 1));
    state.counters["members"] = static_cast<double>(quorvane_worker_conv_member_count(s.rig.w, kGroup));
    state.SetLabel(std::string(s.rig.target_label()) + (scrolling ? ", DejaVu fonts, scrolling 48 px a frame" : ", DejaVu fonts, steady"));
}
BENCHMARK(BM_GroupInfoFrame)
    ->ArgsProduct({{MEMORY, DISPLAY}, {0, 1}})
    ->ArgNames({"target", "scrolling"})
    ->Iterations(600)
    ->Unit(benchmark::kMillisecond);

}  // namespace
