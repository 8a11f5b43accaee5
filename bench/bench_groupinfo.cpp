// The group information's frame beside the 16.7 ms of a 60 Hz frame: a
// group as full as the message store keeps one (64 members, the viewer its
// admin, so every other row has its four buttons) in a real store behind a
// worker record (no thread, no server: the readers' cost alone), drawn whole
// at 860 x 620 with the DejaVu fonts into a memory bitmap, steady and while
// the list scrolls 48 pixels a frame from its top to its end. Counters: the
// frame's p50 and p95 by the clock and by the drawing thread's CPU time,
// every worker call one frame makes (as the engine's test build counts them
// on the drawing thread) and the member rows it read (only those on screen).
#include <benchmark/benchmark.h>

#include "app.h"
#include "client_caps.h"
#include "client_msgstore.h"
#include "screen_groupinfo.h"

#include "bench_screen.h"
#include "bench_xvfb.h"

#include <allegro5/allegro_font.h>
#include <allegro5/allegro_primitives.h>
#include <allegro5/allegro_ttf.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;
constexpr size_t kMembers = QV_MS_MEMBER_MAX;
constexpr int kW = 860, kH = 620;
const uint8_t kSecret[32] = {7};
const uint8_t kGroup[16] = {0x6e, 0x6e, 1};

struct Store {
    std::string dir;
    quorvane_msgstore *ms = nullptr;
    uint8_t own[16] = {0xA1, 0xA1};
    bool ok = false;
    Store() {
        char tmpl[] = "/tmp/qvbench-groupinfo.XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "";
        ms = dir.empty() ? nullptr : quorvane_msgstore_open(dir.c_str(), kSecret);
        if (!ms) return;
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
        ok = quorvane_msgstore_put_conv(ms, kGroup, key) >= 0 && quorvane_msgstore_set_group_name(ms, kGroup, "Release crew") >= 0 &&
             quorvane_msgstore_set_members(ms, kGroup, reinterpret_cast<const uint8_t(*)[16]>(users.data()),
                                           reinterpret_cast<const uint8_t(*)[32]>(keys.data()),
                                           reinterpret_cast<const uint8_t(*)[32]>(keys.data()), roles.data(), kMembers) >= 0;
    }
    ~Store() {
        quorvane_msgstore_close(ms);
        if (!dir.empty()) (void)std::system(("rm -rf '" + dir + "'").c_str());
    }
};

// The group information drawn from the store into a memory bitmap.
struct Screen {
    Store store;
    qv_bench::screen_record rec;
    quorvane_app &app = rec.app;
    quorvane_worker *w = rec.w;
    bool ok = false;
    Screen() {
        if (!store.ok || !rec.open(store.ms, store.own, kW, kH, false)) return;
        app.conv_open = 1;
        std::memcpy(app.conv_id, kGroup, 16);
        app.screen = QV_SCR_GROUPINFO;
        ui_groupinfo_enter(&app, QV_SCR_CHAT);
        ok = true;
    }
};

Screen &screen() {
    static Screen s;
    return s;
}

using qv_bench::pct;

// One frame: cleared, the list scrolled by one wheel step (or left where it
// is), drawn.
void BM_GroupInfoFrame(benchmark::State &state) {
    Screen &s = screen();
    if (!s.ok) {
        state.SkipWithError("the store, fonts or toolkit could not be set up");
        return;
    }
    const bool scrolling = state.range(0) == 1;
    quorvane_app &a = s.app;
    std::vector<double> ms, cpu;
    uint64_t calls = 0, rows = 0, frames = 0;
    a.cur_list.scroll = 0;
    ui_groupinfo_draw(&a);  // the window built, the list's length known
    for (auto _ : state) {
        if (scrolling) a.cur_list.scroll = a.cur_list.scroll + QV_WHEEL_STEP > a.cur_list_max ? 0 : a.cur_list.scroll + QV_WHEEL_STEP;
        const uint64_t asked = quorvane_worker_test_calls();
        const clk::time_point t0 = clk::now();
        const double c0 = qv_bench::thread_cpu_ms();
        al_clear_to_color(al_map_rgb(255, 255, 255));
        ui_groupinfo_draw(&a);
        cpu.push_back(qv_bench::thread_cpu_ms() - c0);
        ms.push_back(std::chrono::duration<double, std::milli>(clk::now() - t0).count());
        calls += quorvane_worker_test_calls() - asked;
        rows += static_cast<uint64_t>(a.groupinfo.rows_read);
        frames++;
    }
    state.counters["frame_p50_ms"] = pct(ms, 0.5);
    state.counters["frame_p95_ms"] = pct(ms, 0.95);
    state.counters["cpu_p50_ms"] = pct(cpu, 0.5);
    state.counters["cpu_p95_ms"] = pct(cpu, 0.95);
    state.counters["budget_ms"] = 1000.0 / 60;
    state.counters["worker_calls_per_frame"] = static_cast<double>(calls) / static_cast<double>(frames);
    state.counters["rows_read_per_frame"] = static_cast<double>(rows) / static_cast<double>(frames);
    state.counters["members"] = static_cast<double>(quorvane_worker_conv_member_count(s.w, kGroup));
    state.SetLabel(scrolling ? "860x620 memory bitmap, DejaVu fonts, scrolling 48 px a frame" : "860x620 memory bitmap, DejaVu fonts, steady");
}
BENCHMARK(BM_GroupInfoFrame)->Arg(0)->Arg(1)->ArgNames({"scrolling"})->Iterations(600)->Unit(benchmark::kMillisecond);

}  // namespace
