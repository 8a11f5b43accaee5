// The composer's re-wrap of a full 4 KiB message at 300 px, as every draw,
// measure, vertical move and hit test does it, beside Allegro's own
// multi-line text wrapping (al_do_multiline_text) of the same text with the
// same font (DejaVu Sans at 16 px, headless). The composer breaks by
// characters and Allegro by words, so the line counts differ a little; both
// walk and measure the whole text once per call. The frame case is a warm
// measure cache; the cold case clears it before each wrap.
#include "bench_font.h"
#include "n_gui_text.h"
#include "ui_composer.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// 4096 bytes of message text: words, some accented, a paragraph break now
// and then; the same every run.
std::string message_4k() {
    static const char *words[] = {"the",    "meeting", "moved",  "to",       "Thursday", "café",   "after", "lunch",
                                  "bring",  "the",     "drafts", "and",      "coffee",   "Zoë",    "says",  "hello",
                                  "we",     "should",  "probably", "review", "naïve",    "ideas",  "first", "then"};
    std::mt19937 rng(35);
    std::string s;
    while (s.size() < 4096) {
        s += words[rng() % 24];
        s += rng() % 40 == 0 ? "\n" : " ";
    }
    s.resize(n_gui_utf8_cut(s.data(), s.size(), 4096));
    return s;
}

constexpr float WRAP = 300;

void BM_ComposerWrap(benchmark::State &state) {
    ALLEGRO_FONT *f = font16();
    const std::string text = message_4k();
    std::vector<ui_composer_line> lines(UI_COMPOSER_MAX_LINES);
    const bool cold = state.range(0) != 0;
    int n = 0;
    for (auto _ : state) {
        if (cold) n_gui_text_cache_clear();
        int32_t cl;
        float cx;
        n = ui_composer_wrap(f, text.data(), static_cast<int32_t>(text.size()), lines.data(),
                             static_cast<int32_t>(text.size()), WRAP, &cl, &cx);
        benchmark::DoNotOptimize(cx);
    }
    state.counters["lines"] = n;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ComposerWrap)->Arg(0)->Arg(1)->ArgNames({"cold"});

bool count_line(int, const char *, int, void *extra) {
    ++*static_cast<int *>(extra);
    return true;
}

void BM_AllegroMultiline(benchmark::State &state) {
    ALLEGRO_FONT *f = font16();
    const std::string text = message_4k();
    int n = 0;
    for (auto _ : state) {
        n = 0;
        al_do_multiline_text(f, WRAP, text.c_str(), count_line, &n);
        benchmark::DoNotOptimize(n);
    }
    state.counters["lines"] = n;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_AllegroMultiline);

}  // namespace
