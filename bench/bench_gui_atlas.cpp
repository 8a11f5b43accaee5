// The image atlas on the emoji renderer's path, headless: a frame's 300
// emoji drawn from a 512 x 512 page of 16 x 16 cells into a 1280 x 720
// bitmap through n_atlas_draw_cell, beside the same al_draw_scaled_bitmap
// calls written by hand; and what reading a page's header before decoding
// costs beside decoding the page.
#ifndef ALLEGRO_UNSTABLE
#define ALLEGRO_UNSTABLE
#endif
#include "n_gui_atlas.h"
#include "n_gui_gif.h"

#include <allegro5/allegro.h>
#include <allegro5/allegro_image.h>
#include <allegro5/allegro_memfile.h>
#include <allegro5/allegro_primitives.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

namespace {

constexpr int kSide = 512, kCols = 16, kPerFrame = 300;
constexpr float kEmoji = 20;

// Initialises Allegro once for every benchmark here. The static lambda runs on the first call, and
// its result is kept for all later calls. A failure of the system, image or primitives step leaves
// the result false for the whole run, and the benchmarks skip.
bool started() {
    static const bool ok = [] {
        unsetenv("DISPLAY");  // memory bitmaps only
        return al_install_system(ALLEGRO_VERSION_INT, nullptr) && n_gui_init_image_addon() && al_init_primitives_addon();
    }();
    return ok;
}

// A page of coloured cells encoded as PNG by Allegro itself.
const std::vector<unsigned char> &page_png() {
    // Built once on first use. It draws one filled circle per cell into a kSide bitmap, then
    // encodes that bitmap as PNG in memory. An empty result means the encode failed, and the
    // callers test for that.
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> out;
        ALLEGRO_BITMAP *b = al_create_bitmap(kSide, kSide);
        al_set_target_bitmap(b);
        // With kSide 512 and kCols 16, a cell is 32 px. Cell c = 17 sits at column 1, row 1, so
        // its circle is centred at (48, 48) with radius 15.
        const int cell = kSide / kCols;
        for (int c = 0; c < kCols * kCols; c++)
            al_draw_filled_circle(static_cast<float>((c % kCols) * cell + cell / 2), static_cast<float>((c / kCols) * cell + cell / 2),
                                  cell / 2.0f - 1, al_map_rgb(c * 7 % 256, 255 - c % 256, c * 13 % 256));
        // The write buffer holds the raw RGBA size plus 64 KiB, so the PNG fits in the memfile.
        // al_ftell then gives the encoded length, and only that prefix is copied out.
        std::vector<unsigned char> buf(kSide * kSide * 4 + 65536);
        ALLEGRO_FILE *f = al_open_memfile(buf.data(), static_cast<int64_t>(buf.size()), "w");
        if (f && al_save_bitmap_f(f, ".png", b)) out.assign(buf.begin(), buf.begin() + al_ftell(f));
        if (f) al_fclose(f);
        // The bitmap stops being the drawing target before it is destroyed.
        al_set_target_bitmap(nullptr);
        al_destroy_bitmap(b);
        return out;
    }();
    return bytes;
}

// The atlas and target shared by both frame benchmarks. ok() needs both, so a page that failed to
// load makes those benchmarks skip.
struct Scene {
    N_ATLAS *atlas = nullptr;
    ALLEGRO_BITMAP *target = nullptr;
    bool ok() const { return atlas && target; }
};

Scene &scene() {
    // Built once. When the page is rejected, the atlas is destroyed through its address, leaving
    // it null. The target is created either way, so ok() is what tells the two cases apart.
    static Scene s = [] {
        Scene k;
        if (!started() || page_png().empty()) return k;
        k.atlas = new_n_atlas(1);
        if (k.atlas && !n_atlas_set_page(k.atlas, 0, page_png().data(), page_png().size(), ".png", kCols, kCols)) {
            n_atlas_destroy(&k.atlas);
        }
        k.target = al_create_bitmap(1280, 720);
        return k;
    }();
    return s;
}

// Where emoji i of a frame goes: rows of a chat view.
float at_x(int i) { return static_cast<float>(40 + (i % 40) * 30); }
// Forty emoji per row, 30 px apart, with rows 90 px apart. For i = 299 this gives (40 + 19 × 30,
// 20 + 7 × 90) = (610, 650), inside the 1280 × 720 target.
float at_y(int i) { return static_cast<float>(20 + (i / 40) * 90); }

void BM_AtlasDrawFrame(benchmark::State &state) {
    Scene &s = scene();
    if (!s.ok()) return state.SkipWithError("no atlas");
    al_set_target_bitmap(s.target);
    for (auto _ : state) {
        for (int i = 0; i < kPerFrame; i++)
            benchmark::DoNotOptimize(n_atlas_draw_cell(s.atlas, 0, static_cast<size_t>(i * 7 % 256), at_x(i), at_y(i), kEmoji));
    }
    state.SetItemsProcessed(state.iterations() * kPerFrame);
}
BENCHMARK(BM_AtlasDrawFrame)->Unit(benchmark::kMicrosecond);

void BM_RawDrawFrame(benchmark::State &state) {
    Scene &s = scene();
    if (!s.ok()) return state.SkipWithError("no atlas");
    al_set_target_bitmap(s.target);
    // Draws from the atlas's own page bitmap, so both variants read the same source pixels.
    ALLEGRO_BITMAP *page = s.atlas->pages[0].bitmap;
    const float cell = static_cast<float>(kSide) / kCols;
    for (auto _ : state) {
        for (int i = 0; i < kPerFrame; i++) {
            const int c = i * 7 % 256;
            // For c = 3, the source is the 32 × 32 square at (96, 0), scaled down to kEmoji = 20
            // px at the same destination as the atlas variant.
            al_draw_scaled_bitmap(page, static_cast<float>(c % kCols) * cell, static_cast<float>(c / kCols) * cell, cell, cell,
                                  at_x(i), at_y(i), kEmoji, kEmoji, 0);
        }
    }
    state.SetItemsProcessed(state.iterations() * kPerFrame);
}
BENCHMARK(BM_RawDrawFrame)->Unit(benchmark::kMicrosecond);

void BM_PageHeaderRead(benchmark::State &state) {
    if (!started() || page_png().empty()) return state.SkipWithError("no page");
    const std::vector<unsigned char> &b = page_png();
    int w = 0, h = 0;
    // Reads only the PNG header for its size. w and h are overwritten on every iteration.
    for (auto _ : state) benchmark::DoNotOptimize(n_atlas_image_size(b.data(), b.size(), ".png", &w, &h));
}
BENCHMARK(BM_PageHeaderRead);

void BM_PageLoad(benchmark::State &state) {
    if (!started() || page_png().empty()) return state.SkipWithError("no page");
    const std::vector<unsigned char> &b = page_png();
    N_ATLAS *atlas = new_n_atlas(1);
    // Loads slot 0 again on every iteration, so each one decodes the whole PNG. This is why the
    // unit is milliseconds.
    for (auto _ : state) benchmark::DoNotOptimize(n_atlas_set_page(atlas, 0, b.data(), b.size(), ".png", kCols, kCols));
    n_atlas_destroy(&atlas);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(b.size()));
}
BENCHMARK(BM_PageLoad)->Unit(benchmark::kMillisecond);

}  // namespace
