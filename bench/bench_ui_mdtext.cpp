// Message markdown laid out and drawn as the chat view does it: 300 mixed
// messages (paragraphs of the README files under /usr/share/doc made into
// plain paragraphs, bold words with an emoji and a mention, headings, lists,
// quotes and code) measured and drawn at 480 px with DejaVu at 16 px. Beside
// it the floor: Allegro's own multi-line text (al_do_multiline_text to
// measure, al_draw_multiline_text to draw) over the same texts as plain
// text, at the same width and font.
//
// Every case runs on two targets (target:0, target:1). A memory bitmap is
// drawn by Allegro's software renderer, slow enough to hide what our own
// layout costs; a 1280x720 display's back buffer, flipped once a frame, is
// where a user sees the text. The display is on an Xvfb this benchmark
// starts for itself (and stops by pid), so it never draws on the caller's
// screen; without Xvfb the display cases are skipped. Each target draws
// with fonts whose glyph pages are of its own kind.
//
// The cases: all 300 laid out and drawn (draw:1) or laid out alone (draw:0);
// the steady frame, heights kept from the first frame and every message
// drawn again (its counter is the text widths the fonts were asked for in
// it: atoms read their widths from the fonts' glyph tables, so none); and
// the window frame, what a chat view draws: heights of all 300 kept, a
// cleared 1280x720 frame showing the messages that fit it, one screenful
// after another through the whole conversation.
#ifndef ALLEGRO_UNSTABLE
#define ALLEGRO_UNSTABLE
#endif
#include "n_gui_text.h"
#include "n_markdown.h"
#include "quorvane_emojipack.h"
#include "quorvane_md.h"
#include "ui_md.h"

#include "bench_xvfb.h"

#include <allegro5/allegro.h>
#include <allegro5/allegro_font.h>
#include <allegro5/allegro_primitives.h>
#include <allegro5/allegro_ttf.h>
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr size_t MESSAGES = 300;
constexpr float WIDTH = 480;
constexpr int WINDOW_W = 1280, WINDOW_H = 720;
constexpr float COLUMN_X = 400, GAP = 12;  // the message column, right of a conversation list
constexpr size_t PARA_MIN = 60, PARA_MAX = 700;

// Paragraphs of the uncompressed README files under /usr/share/doc, in a
// fixed order: blank lines part them, line breaks inside become spaces.
std::vector<std::string> readme_paragraphs() {
    std::vector<std::string> files;
    if (DIR *d = opendir("/usr/share/doc")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const std::string dir = std::string("/usr/share/doc/") + e->d_name;
            if (DIR *sub = opendir(dir.c_str())) {
                while (dirent *f = readdir(sub)) {
                    const std::string name = f->d_name;
                    if (name.rfind("README", 0) == 0 && name.find(".gz") == std::string::npos)
                        files.push_back(dir + "/" + name);
                }
                closedir(sub);
            }
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const std::string &path : files) {
        std::ifstream in(path);
        std::string line, para;
        auto flush = [&] {
            if (para.size() >= PARA_MIN && para.size() <= PARA_MAX &&
                n_gui_utf8_valid_prefix(para.data(), para.size()) == para.size())
                out.push_back(para);
            para.clear();
        };
        while (std::getline(in, line)) {
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
            size_t lead = line.find_first_not_of(" \t");
            if (lead == std::string::npos) {
                flush();
                continue;
            }
            if (!para.empty()) para += ' ';
            para += line.substr(lead);
        }
        flush();
    }
    return out;
}

struct Corpus {
    std::vector<std::string> md, plain;
};

// Message i takes paragraph i and one of six shapes.
const Corpus &corpus() {
    static const Corpus c = [] {
        Corpus out;
        const std::vector<std::string> paras = readme_paragraphs();
        if (paras.empty()) return out;
        for (size_t i = 0; i < MESSAGES; i++) {
            const std::string &p = paras[i * 7919 % paras.size()];
            const size_t mid = p.find(' ', p.size() / 2);
            const std::string first = p.substr(0, mid), second = mid == std::string::npos ? "" : p.substr(mid + 1);
            std::string m;
            switch (i % 6) {
            case 0: m = p; break;
            case 1: m = "**" + first + "** :grin: @alice " + second; break;
            case 2: m = "# " + first.substr(0, first.find(' ', 20)) + "\n\n" + p; break;
            case 3: m = "- " + first + "\n- " + second; break;
            case 4: m = "> " + p; break;
            default: m = p + "\n\n```\n" + p.substr(0, 40) + "\n```"; break;
            }
            size_t n = 0;
            char *plain = n_markdown_to_plain(m.data(), m.size(), QV_MD_FLAGS, &n);
            out.md.push_back(m);
            out.plain.push_back(plain ? std::string(plain, n) : m);
            free(plain);
        }
        return out;
    }();
    return c;
}

const char *mention(void *, char sigil, const char *, size_t len, int *kind) {
    *kind = sigil == '@' && len >= 3 ? 2 : 0;
    return nullptr;
}

enum Target { MEMORY = 0, DISPLAY = 1 };

struct Setup {
    qv_bench::Xvfb xvfb{WINDOW_W, WINDOW_H + 80};  // first built, last stopped: Allegro is gone before the server
    ALLEGRO_DISPLAY *display = nullptr;
    ALLEGRO_BITMAP *memory = nullptr;
    ui_md_fonts fonts[2]{};  // per target
    quorvane_emoji_cache cache{};
    bool ok = false;
    Setup() {
        if (!xvfb.up) unsetenv("DISPLAY");  // never the caller's screen
        if (!al_install_system(ALLEGRO_VERSION_INT, nullptr) || !al_init_font_addon() || !al_init_ttf_addon() ||
            !al_init_primitives_addon())
            return;
        if (xvfb.up) {
            al_set_new_display_flags(ALLEGRO_WINDOWED);
            display = al_create_display(WINDOW_W, WINDOW_H);
        }
        al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
        memory = al_create_bitmap(WINDOW_W, WINDOW_H);
        bool fonts_ok = load_fonts(fonts[MEMORY]);
        if (display) {
            al_set_new_bitmap_flags(ALLEGRO_VIDEO_BITMAP);
            if (!load_fonts(fonts[DISPLAY])) display = nullptr;
        }
        const std::string pack = std::string("quorvane-emoji-pack-v1\nversion 1\ncell 16\npage a ") +
                                 std::string(128, '0') + " 8 8\nentry grin 0 0 -\n";
        cache.committed = quorvane_emojipack_parse(pack.data(), pack.size());
        ok = fonts_ok && memory && cache.committed && corpus().md.size() == MESSAGES;
    }
    ~Setup() {
        if (al_is_system_installed()) al_uninstall_system();
    }
    static bool load_fonts(ui_md_fonts &f) {
        auto load = [](const char *file, int px) {
            return al_load_ttf_font((std::string("/usr/share/fonts/truetype/dejavu/") + file).c_str(), px, 0);
        };
        f.regular = load("DejaVuSans.ttf", 16);
        f.bold = load("DejaVuSans-Bold.ttf", 16);
        f.italic = load("DejaVuSans-Oblique.ttf", 16);
        f.bold_italic = load("DejaVuSans-BoldOblique.ttf", 16);
        f.mono = load("DejaVuSansMono.ttf", 15);
        f.heading[0] = load("DejaVuSans-Bold.ttf", 26);
        f.ref = mention;
        return f.regular != nullptr;
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

// The case's target made current, or the case skipped.
const ui_md_fonts *use_target(benchmark::State &state, int target) {
    Setup &s = setup();
    if (!s.ok) {
        state.SkipWithError("Allegro, fonts or README paragraphs missing");
        return nullptr;
    }
    if (target == DISPLAY) {
        if (!s.display) {
            state.SkipWithError("no display: Xvfb did not start");
            return nullptr;
        }
        al_set_target_backbuffer(s.display);
    } else {
        al_set_target_bitmap(s.memory);
    }
    return &s.fonts[target];
}

// A frame ends with the flip on a display: the GL queues what it was given
// and draws it there, so a frame timed without it would leave out the drawing.
void end_frame(int target) {
    if (target == DISPLAY) al_flip_display();
}

// Frames before timing: the glyph pages fill, and on the display for two
// seconds, since under Xvfb the first frames cost several times the later
// ones (the software GL compiling its programs as state combinations first
// appear), which would be charged to whichever case ran first.
template <class F> void warm_up(int target, F frame) {
    const double until = al_get_time() + (target == DISPLAY ? 2 : 0);
    for (int i = 0; i < 3 || al_get_time() < until; i++) frame();
}

void BM_MdLayoutAndDraw(benchmark::State &state) {
    const int target = static_cast<int>(state.range(1));
    const ui_md_fonts *f = use_target(state, target);
    if (!f) return;
    const quorvane_emoji_cache *cache = &setup().cache;
    const bool draw = state.range(0) != 0;
    float total = 0;
    auto frame = [&] {
        total = 0;
        for (const std::string &m : corpus().md) {
            total += ui_md_height(f, m.c_str(), cache, WIDTH);
            if (draw) ui_md_draw(f, m.c_str(), cache, 20, 20, 20, 0, 0, WIDTH, nullptr);
        }
        if (draw) end_frame(target);
        benchmark::DoNotOptimize(total);
    };
    warm_up(target, frame);
    for (auto _ : state) frame();
    state.counters["height_px"] = total;
}
BENCHMARK(BM_MdLayoutAndDraw)
    ->ArgsProduct({{1, 0}, {MEMORY, DISPLAY}})
    ->ArgNames({"draw", "target"})
    ->Unit(benchmark::kMillisecond);

bool count_line(int, const char *, int, void *extra) {
    ++*static_cast<int *>(extra);
    return true;
}

// The floor's font, line height and ink on the case's target.
struct Floor {
    ALLEGRO_FONT *f;
    float lh;
    ALLEGRO_COLOR ink;
    explicit Floor(const ui_md_fonts *fonts)
        : f(fonts->regular), lh(static_cast<float>(al_get_font_line_height(f))), ink(al_map_rgb(20, 20, 20)) {}
    float height(const std::string &text) const {
        int lines = 0;
        al_do_multiline_text(f, WIDTH, text.c_str(), count_line, &lines);
        return static_cast<float>(lines) * lh;
    }
    void draw(const std::string &text, float x, float y) const {
        al_draw_multiline_text(f, ink, x, y, WIDTH, lh, ALLEGRO_ALIGN_LEFT, text.c_str());
    }
};

void BM_AllegroMultilineFloor(benchmark::State &state) {
    const int target = static_cast<int>(state.range(1));
    const ui_md_fonts *fonts = use_target(state, target);
    if (!fonts) return;
    const Floor floor(fonts);
    const bool draw = state.range(0) != 0;
    float total = 0;
    auto frame = [&] {
        total = 0;
        for (const std::string &p : corpus().plain) {
            total += floor.height(p);
            if (draw) floor.draw(p, 0, 0);
        }
        if (draw) end_frame(target);
        benchmark::DoNotOptimize(total);
    };
    warm_up(target, frame);
    for (auto _ : state) frame();
    state.counters["height_px"] = total;
}
BENCHMARK(BM_AllegroMultilineFloor)
    ->ArgsProduct({{1, 0}, {MEMORY, DISPLAY}})
    ->ArgNames({"draw", "target"})
    ->Unit(benchmark::kMillisecond);

// The chat view keeps heights; a frame with nothing new only draws.
void BM_MdSteadyFrame(benchmark::State &state) {
    const int target = static_cast<int>(state.range(0));
    const ui_md_fonts *f = use_target(state, target);
    if (!f) return;
    const quorvane_emoji_cache *cache = &setup().cache;
    auto frame = [&] {
        for (const std::string &m : corpus().md) ui_md_draw(f, m.c_str(), cache, 20, 20, 20, 0, 0, WIDTH, nullptr);
        end_frame(target);
    };
    std::vector<float> heights;
    for (const std::string &m : corpus().md) heights.push_back(ui_md_height(f, m.c_str(), cache, WIDTH));
    warm_up(target, frame);
    const uint64_t before = _ngui_meas_direct;
    for (auto _ : state) frame();
    state.counters["font_measures_per_frame"] =
        static_cast<double>(_ngui_meas_direct - before) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
}
BENCHMARK(BM_MdSteadyFrame)->Arg(MEMORY)->Arg(DISPLAY)->ArgNames({"target"})->Unit(benchmark::kMillisecond);

// Allegro's multi-line text has nothing to keep: its steady frame draws.
void BM_AllegroMultilineSteadyFrame(benchmark::State &state) {
    const int target = static_cast<int>(state.range(0));
    const ui_md_fonts *fonts = use_target(state, target);
    if (!fonts) return;
    const Floor floor(fonts);
    auto frame = [&] {
        for (const std::string &p : corpus().plain) floor.draw(p, 0, 0);
        end_frame(target);
    };
    warm_up(target, frame);
    for (auto _ : state) frame();
}
BENCHMARK(BM_AllegroMultilineSteadyFrame)->Arg(MEMORY)->Arg(DISPLAY)->ArgNames({"target"})->Unit(benchmark::kMillisecond);

// The conversation cut into screenfuls: the first message of each, in
// order, each screenful the messages that fit the window's height (one at
// least), the last one ending at the conversation's end.
std::vector<size_t> screenfuls(const std::vector<float> &heights) {
    std::vector<size_t> starts;
    for (size_t i = 0; i < heights.size();) {
        starts.push_back(i);
        float y = heights[i++];
        while (i < heights.size() && y + GAP + heights[i] <= static_cast<float>(WINDOW_H)) y += GAP + heights[i++];
    }
    starts.push_back(heights.size());
    return starts;
}

// A chat view's frame: cleared, then the next screenful drawn top-down with
// DRAW(message, y) at heights kept from laying out all 300 once.
template <class Draw>
void window_frames(benchmark::State &state, int target, const std::vector<float> &heights, Draw draw) {
    const std::vector<size_t> starts = screenfuls(heights);
    const size_t pages = starts.size() - 1;
    size_t page = 0, drawn = 0;
    auto frame = [&] {
        al_clear_to_color(al_map_rgb(250, 250, 250));
        float y = 0;
        for (size_t i = starts[page]; i < starts[page + 1]; i++) {
            draw(i, y);
            y += heights[i] + GAP;
        }
        drawn += starts[page + 1] - starts[page];
        end_frame(target);
        page = (page + 1) % pages;
    };
    warm_up(target, frame);
    drawn = 0;
    for (auto _ : state) frame();
    state.counters["messages_per_frame"] =
        static_cast<double>(drawn) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
    state.counters["screenfuls"] = static_cast<double>(pages);
}

void BM_MdWindowFrame(benchmark::State &state) {
    const int target = static_cast<int>(state.range(0));
    const ui_md_fonts *f = use_target(state, target);
    if (!f) return;
    const quorvane_emoji_cache *cache = &setup().cache;
    const std::vector<std::string> &md = corpus().md;
    std::vector<float> heights;
    for (const std::string &m : md) heights.push_back(ui_md_height(f, m.c_str(), cache, WIDTH));
    window_frames(state, target, heights, [&](size_t i, float y) {
        ui_md_draw(f, md[i].c_str(), cache, 20, 20, 20, COLUMN_X, y, WIDTH, nullptr);
    });
}
BENCHMARK(BM_MdWindowFrame)->Arg(MEMORY)->Arg(DISPLAY)->ArgNames({"target"})->Unit(benchmark::kMillisecond);

void BM_AllegroMultilineWindowFrame(benchmark::State &state) {
    const int target = static_cast<int>(state.range(0));
    const ui_md_fonts *fonts = use_target(state, target);
    if (!fonts) return;
    const Floor floor(fonts);
    const std::vector<std::string> &plain = corpus().plain;
    std::vector<float> heights;
    for (const std::string &p : plain) heights.push_back(floor.height(p));
    window_frames(state, target, heights, [&](size_t i, float y) { floor.draw(plain[i], COLUMN_X, y); });
}
BENCHMARK(BM_AllegroMultilineWindowFrame)->Arg(MEMORY)->Arg(DISPLAY)->ArgNames({"target"})->Unit(benchmark::kMillisecond);

}  // namespace
