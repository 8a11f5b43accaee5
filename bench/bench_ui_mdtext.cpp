// Message markdown laid out and drawn as the chat view does it: 300 mixed
// messages (paragraphs of the README files under /usr/share/doc made into
// plain paragraphs, bold words with an emoji and a mention, headings, lists,
// quotes and code) measured and drawn at 480 px with DejaVu at 16 px into a
// memory bitmap, headless. Beside it the floor: Allegro's own multi-line
// text (al_do_multiline_text to measure, al_draw_multiline_text to draw)
// over the same texts as plain text, at the same width and font; each also
// without drawing (draw:0), the layout alone. Then the
// steady frame: heights kept from the first frame, every message drawn
// again; its counter is the text widths the fonts were asked for in it
// (atoms read their widths from the fonts' glyph tables, so none).
#include "bench_font.h"
#include "n_gui_text.h"
#include "n_markdown.h"
#include "quorvane_emojipack.h"
#include "quorvane_md.h"
#include "ui_md.h"

#include <allegro5/allegro_primitives.h>
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr size_t MESSAGES = 300;
constexpr float WIDTH = 480;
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

struct Setup {
    ui_md_fonts fonts{};
    quorvane_emoji_cache cache{};
    ALLEGRO_BITMAP *target = nullptr;
    bool ok = false;
    Setup() {
        ALLEGRO_FONT *regular = font16();
        if (!regular || !al_init_primitives_addon()) return;
        auto load = [](const char *file, int px) {
            return al_load_ttf_font((std::string("/usr/share/fonts/truetype/dejavu/") + file).c_str(), px, 0);
        };
        fonts.regular = regular;
        fonts.bold = load("DejaVuSans-Bold.ttf", 16);
        fonts.italic = load("DejaVuSans-Oblique.ttf", 16);
        fonts.bold_italic = load("DejaVuSans-BoldOblique.ttf", 16);
        fonts.mono = load("DejaVuSansMono.ttf", 15);
        fonts.heading[0] = load("DejaVuSans-Bold.ttf", 26);
        fonts.ref = mention;
        const std::string pack = std::string("quorvane-emoji-pack-v1\nversion 1\ncell 16\npage a ") +
                                 std::string(128, '0') + " 8 8\nentry grin 0 0 -\n";
        cache.committed = quorvane_emojipack_parse(pack.data(), pack.size());
        al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
        target = al_create_bitmap(static_cast<int>(WIDTH), 600);
        ok = target && cache.committed && corpus().md.size() == MESSAGES;
        if (ok) al_set_target_bitmap(target);
    }
};

Setup &setup() {
    static Setup s;
    return s;
}

void BM_MdLayoutAndDraw(benchmark::State &state) {
    Setup &s = setup();
    if (!s.ok) {
        state.SkipWithError("fonts, target or README paragraphs missing");
        return;
    }
    const bool draw = state.range(0) != 0;
    float total = 0;
    for (auto _ : state) {
        total = 0;
        for (const std::string &m : corpus().md) {
            total += ui_md_height(&s.fonts, m.c_str(), &s.cache, WIDTH);
            if (draw) ui_md_draw(&s.fonts, m.c_str(), &s.cache, 20, 20, 20, 0, 0, WIDTH, nullptr);
        }
        benchmark::DoNotOptimize(total);
    }
    state.counters["height_px"] = total;
}
BENCHMARK(BM_MdLayoutAndDraw)->Arg(1)->Arg(0)->ArgNames({"draw"})->Unit(benchmark::kMillisecond);

bool count_line(int, const char *, int, void *extra) {
    ++*static_cast<int *>(extra);
    return true;
}

void BM_AllegroMultilineFloor(benchmark::State &state) {
    Setup &s = setup();
    if (!s.ok) {
        state.SkipWithError("fonts, target or README paragraphs missing");
        return;
    }
    ALLEGRO_FONT *f = s.fonts.regular;
    const float lh = static_cast<float>(al_get_font_line_height(f));
    const ALLEGRO_COLOR ink = al_map_rgb(20, 20, 20);
    const bool draw = state.range(0) != 0;
    float total = 0;
    for (auto _ : state) {
        total = 0;
        for (const std::string &p : corpus().plain) {
            int lines = 0;
            al_do_multiline_text(f, WIDTH, p.c_str(), count_line, &lines);
            total += static_cast<float>(lines) * lh;
            if (draw) al_draw_multiline_text(f, ink, 0, 0, WIDTH, lh, ALLEGRO_ALIGN_LEFT, p.c_str());
        }
        benchmark::DoNotOptimize(total);
    }
    state.counters["height_px"] = total;
}
BENCHMARK(BM_AllegroMultilineFloor)->Arg(1)->Arg(0)->ArgNames({"draw"})->Unit(benchmark::kMillisecond);

// The chat view keeps heights; a frame with nothing new only draws.
void BM_MdSteadyFrame(benchmark::State &state) {
    Setup &s = setup();
    if (!s.ok) {
        state.SkipWithError("fonts, target or README paragraphs missing");
        return;
    }
    std::vector<float> heights;
    for (const std::string &m : corpus().md) heights.push_back(ui_md_height(&s.fonts, m.c_str(), &s.cache, WIDTH));
    const uint64_t before = _ngui_meas_direct;
    for (auto _ : state)
        for (const std::string &m : corpus().md) ui_md_draw(&s.fonts, m.c_str(), &s.cache, 20, 20, 20, 0, 0, WIDTH, nullptr);
    state.counters["font_measures_per_frame"] =
        static_cast<double>(_ngui_meas_direct - before) / static_cast<double>(std::max<int64_t>(1, state.iterations()));
}
BENCHMARK(BM_MdSteadyFrame)->Unit(benchmark::kMillisecond);

}  // namespace
