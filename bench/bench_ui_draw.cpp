// The one-line preview fit of the drawing kit (ui_fit_ellipsis_emoji) on a
// frame of 50 conversation rows whose previews are 500 bytes of mixed text
// with custom-emoji shortcodes, beside one prefix-width pass over the same
// rows (every character measured once: the floor of any fit) and beside the
// fit done by stepping back one character at a time and wrapping the whole
// text again after each step, whose cost grows with the square of the
// preview. DejaVu Sans at 15 px, headless; widths go through the toolkit's
// measure cache, warm after the first frame as on screen.
#include "bench_font.h"
#include "n_gui_text.h"
#include "quorvane_emojipack.h"
#include "ui_draw.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int ROWS = 50;

ALLEGRO_FONT *font15() { return bench_dejavu_sans(15); }

const quorvane_emoji_cache *emoji_cache() {
    static quorvane_emoji_cache cache = [] {
        const std::string text = std::string("quorvane-emoji-pack-v1\nversion 1\ncell 16\npage a ") +
                                 std::string(128, '0') + " 8 8\nentry grin 0 0 -\nentry smile 0 1 -\nentry wave 0 2 -\n";
        quorvane_emoji_cache c{};
        c.committed = quorvane_emojipack_parse(text.data(), text.size());
        return c;
    }();
    return &cache;
}

// Previews of `bytes` bytes: words, accented and CJK characters, and
// shortcodes, known and not; the same every run.
std::vector<std::string> previews(size_t bytes) {
    static const char *parts[] = {"hello ", "tomorrow ", "Zoë ", "naïve ", "日本 ", ":grin: ", ":wave: ",
                                  ":nope: ", "see you at 8 ", "the report, ", "ok? "};
    std::mt19937 rng(35);
    std::vector<std::string> out;
    for (int r = 0; r < ROWS; r++) {
        std::string s;
        while (s.size() < bytes) s += parts[rng() % std::size(parts)];
        s.resize(n_gui_utf8_cut(s.data(), s.size(), bytes));
        out.push_back(s);
    }
    return out;
}

// Frames of every row copied into a preview buffer and fitted.
void fit_frames(benchmark::State &state, const std::vector<std::string> &rows,
                void (*fit)(ALLEGRO_FONT *, char *, size_t, const quorvane_emoji_cache *, float), ALLEGRO_FONT *f,
                float width) {
    char buf[UI_LABEL_FIT_MAX];
    for (auto _ : state) {
        for (const std::string &row : rows) {
            memcpy(buf, row.c_str(), row.size() + 1);
            fit(f, buf, sizeof buf, emoji_cache(), width);
            benchmark::DoNotOptimize(buf[0]);
        }
    }
    state.SetItemsProcessed(state.iterations() * ROWS);
}

void BM_FitEllipsis(benchmark::State &state) {
    ALLEGRO_FONT *f = font15();
    const std::vector<std::string> rows = previews(static_cast<size_t>(state.range(0)));
    const float width = static_cast<float>(state.range(1));
    fit_frames(state, rows, ui_fit_ellipsis_emoji, f, width);
}
BENCHMARK(BM_FitEllipsis)->ArgsProduct({{125, 250, 500}, {300, 3000}});

// Every character of every row measured once, as the cache serves them.
void BM_PrefixWidthPass(benchmark::State &state) {
    ALLEGRO_FONT *f = font15();
    const std::vector<std::string> rows = previews(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        for (const std::string &row : rows) {
            float w = 0;
            for (size_t i = 0; i < row.size();) {
                const size_t n = n_gui_utf8_step(static_cast<unsigned char>(row[i]));
                w += _text_w_n(f, row.c_str() + i, n);
                i += n;
            }
            benchmark::DoNotOptimize(w);
        }
    }
    state.SetItemsProcessed(state.iterations() * ROWS);
}
BENCHMARK(BM_PrefixWidthPass)->Arg(125)->Arg(250)->Arg(500);

// The fit as first written down: wrap the whole text, step back one
// character (never into a shortcode), wrap again, until one line is left.
void fit_by_rewrapping(ALLEGRO_FONT *f, char *text, size_t cap, const quorvane_emoji_cache *cache, float max_w) {
    const float lh = static_cast<float>(al_get_font_line_height(f));
    size_t end = strlen(text);
    while (ui_wrapped_emoji_height(f, text, cache, max_w) >= 1.5f * lh && end > 0) {
        do end--;
        while (end > 0 && ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80 || end + 4 > cap));
        for (size_t i = 0; i < end;) {  // a known shortcode across the cut moves it before the shortcode
            const quorvane_emoji_entry *e = nullptr;
            const size_t n = text[i] == ':' ? quorvane_emoji_cache_match(cache, text, i, strlen(text), &e) : 0;
            if (n && i + n > end) {
                end = i;
                break;
            }
            i += n ? n : 1;
        }
        memcpy(text + end, "\xE2\x80\xA6", 4);
    }
}

void BM_FitByRewrapping(benchmark::State &state) {
    ALLEGRO_FONT *f = font15();
    const std::vector<std::string> rows = previews(static_cast<size_t>(state.range(0)));
    const float width = static_cast<float>(state.range(1));
    char buf[UI_LABEL_FIT_MAX], kit[UI_LABEL_FIT_MAX];
    for (const std::string &row : rows) {  // both ways give the same line
        memcpy(buf, row.c_str(), row.size() + 1);
        memcpy(kit, row.c_str(), row.size() + 1);
        fit_by_rewrapping(f, buf, sizeof buf, emoji_cache(), width);
        ui_fit_ellipsis_emoji(f, kit, sizeof kit, emoji_cache(), width);
        if (strcmp(buf, kit) != 0) {
            state.SkipWithError(("the fits differ: \"" + std::string(buf) + "\" and \"" + kit + "\"").c_str());
            return;
        }
    }
    fit_frames(state, rows, fit_by_rewrapping, f, width);
}
BENCHMARK(BM_FitByRewrapping)->ArgsProduct({{125, 250, 500}, {300, 3000}});

}  // namespace
