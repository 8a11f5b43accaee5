// One frame of the emoji picker over two full emoji packs (4096 entries each,
// half their names shared) into a memory bitmap, headless: "All" with
// recents, one category, and a search; beside the floor of any picker, the
// panel and the 40 cells in view drawn straight from the atlas with nothing
// listed, filtered or laid out. The picker draws only when something
// changed, so its frame must stay well inside the 16.7 ms of a 60 Hz frame.
#include "bench_font.h"
#include "n_gui_atlas.h"
#include "ui_draw.h"
#include "ui_emoji.h"
#include "ui_emoji_picker.h"

#include <allegro5/allegro_primitives.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

constexpr int ENTRIES = 4096, GRID = 64;  // one page of 64 x 64 cells of 16 pixels
constexpr float X = 10, Y = 10, W = 460, H = 320;

// A pack of 4096 names PREFIX0000.. whose keywords walk the six categories.
quorvane_emojipack *make_pack(const char *prefix, int offset) {
    static const char *words[] = {"face", "hand", "heart", "dog", "apple", "party", "misc"};
    std::string text = "quorvane-emoji-pack-v1\nversion 1\ncell 16\npage a " + std::string(128, '0') + " 64 64\n";
    char line[96];
    for (int i = 0; i < ENTRIES; i++) {
        snprintf(line, sizeof line, "entry %s%04d 0 %d %s\n", prefix, i + offset, i, words[i % 7]);
        text += line;
    }
    return quorvane_emojipack_parse(text.data(), text.size());
}

struct Scene {
    bool ok = false;
    quorvane_emoji_cache own{}, second{};
    ui_emoji own_r{}, second_r{};
    ALLEGRO_BITMAP *target = nullptr;
    ui_emoji_picker picker;
    ui_composer composer;
    ui_mouse mouse{-1000, -1000, 0, 0, 0, 0};
    int32_t focused = 0;
    ui_emoji_picker_host host{};

    Scene() {
        if (!font16() || !al_init_primitives_addon()) return;
        al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
        target = al_create_bitmap(600, 400);
        own.committed = make_pack("e", 0);
        second.committed = make_pack("e", ENTRIES / 2);  // names e2048.. e6143: half shared
        for (ui_emoji *r : {&own_r, &second_r}) {
            r->atlas = new_n_atlas(1);
            if (!r->atlas) return;
            r->atlas->pages[0].bitmap = al_create_bitmap(GRID * 16, GRID * 16);
            r->atlas->pages[0].cols = r->atlas->pages[0].rows = GRID;
            al_set_target_bitmap(r->atlas->pages[0].bitmap);
            al_clear_to_color(al_map_rgb(250, 200, 60));
        }
        if (!target || !own.committed || !second.committed) return;
        own_r.cache = &own;  // each atlas stands for its cache's pack
        second_r.cache = &second;
        quorvane_emoji_cache_set_layers(&own, nullptr, &second);
        ui_emoji_set_other(&own_r, &second_r, &second);
        ui_emoji_picker_init(&picker);
        ui_composer_init(&composer);
        host.scale = 1;
        host.font = font16();
        host.mouse = &mouse;
        host.composer = &composer;
        host.composer_focused = &focused;
        host.emoji_cache = &own;
        host.second_cache = &second;
        host.emoji_renderer = &own_r;
        char code[16];
        for (int i = 0; i < 12; i++) {
            snprintf(code, sizeof code, "e%04d", 4000 + i);
            ui_emoji_recent_push(&picker, code);
        }
        ui_emoji_picker_toggle(&picker, &host);
        ok = true;
    }
};

Scene &scene() {
    static Scene s;
    return s;
}

void BM_PickerFrame(benchmark::State &state) {
    Scene &s = scene();
    if (!s.ok) {
        state.SkipWithError("no scene");
        return;
    }
    s.picker.category = static_cast<int32_t>(state.range(0));
    if (!ui_textfield_set_utf8(&s.picker.search, state.range(1) ? "e40" : "")) return;
    al_set_target_bitmap(s.target);
    for (auto _ : state) {
        ui_emoji_picker_draw(&s.picker, &s.host, X, Y, W, H);
        benchmark::DoNotOptimize(s.picker.cell_count);
    }
    state.counters["cells_drawn"] = s.picker.cell_count;
}
BENCHMARK(BM_PickerFrame)->ArgNames({"category", "search"})->Args({0, 0})->Args({4, 0})->Args({0, 1})
    ->Unit(benchmark::kMicrosecond);

// The floor: the panel and the cells in view, straight from the atlas.
void BM_VisibleCellsOnly(benchmark::State &state) {
    Scene &s = scene();
    if (!s.ok) {
        state.SkipWithError("no scene");
        return;
    }
    al_set_target_bitmap(s.target);
    for (auto _ : state) {
        ui_panel(X, Y, W, H);
        for (int i = 0; i < 40; i++)
            n_atlas_draw_cell(s.own_r.atlas, 0, static_cast<size_t>(i), X + 8 + (i % 10) * 40 + 2,
                              Y + 152 + (i / 10) * 40 + 2, 30);
    }
}
BENCHMARK(BM_VisibleCellsOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
