// A 100,000-line JSON document (laid out as python3 -m json.tool does) in
// the syntax view, drawn into a 1280x720 memory bitmap with DejaVu Sans
// Mono: the first frame after the text is set (the line count, and every
// line's width from the font's glyph advances with only the widest one
// measured), and steady scrolling frames three lines a step (a wheel notch)
// near the top and near the end of the text, where the view walks 99,000
// lines to its first. Beside them, the floor: the same visible lines drawn
// by hand with al_draw_text in one colour, their starts found beforehand. A
// frame at 60 Hz is 16.7 ms.
#ifndef ALLEGRO_UNSTABLE
#define ALLEGRO_UNSTABLE
#endif
#include "n_gui.h"
#include "n_gui_display.h"
#include "n_gui_kinds.h"

#include <allegro5/allegro.h>
#include <allegro5/allegro_font.h>
#include <allegro5/allegro_primitives.h>
#include <allegro5/allegro_ttf.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int LINES = 100000, W = 1280, H = 720;

struct Env {
    bool ok = false;
    ALLEGRO_FONT *mono = nullptr;
    ALLEGRO_BITMAP *target = nullptr;
    std::string json;
    std::vector<size_t> starts;  // of every line, for the hand-drawn floor
};

Env &env() {
    static Env e = [] {
        Env v;
        unsetenv("DISPLAY");  // a memory bitmap: nothing here needs a display
        if (!al_install_system(ALLEGRO_VERSION_INT, nullptr) || !al_init_font_addon() || !al_init_ttf_addon() ||
            !al_init_primitives_addon())
            return v;
        al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
        v.target = al_create_bitmap(W, H);
        v.mono = al_load_ttf_font("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", 13, 0);
        // objects of six lines each, as json.tool lays out a list of records
        v.json = "[\n";
        int lines = 1;
        for (int i = 0; lines + 6 <= LINES - 3; i++) {
            v.json += "    {\n        \"id\": " + std::to_string(i) + ",\n        \"name\": \"record " + std::to_string(i) +
                      " caf\xc3\xa9\",\n        \"score\": -" + std::to_string(i % 977) + ".25e-3,\n        \"tags\": [\"a\", \"b:c\"], \"ok\": " +
                      (i % 2 ? "true" : "false") + "\n    },\n";
            lines += 6;
        }
        for (; lines < LINES - 1; lines++) v.json += "    " + std::to_string(lines) + (lines + 1 < LINES - 1 ? ",\n" : "\n");
        v.json += "]";
        v.starts.push_back(0);
        for (size_t i = 0; i < v.json.size(); i++)
            if (v.json[i] == '\n') v.starts.push_back(i + 1);
        v.ok = v.target && v.mono;
        return v;
    }();
    return e;
}

struct View {
    N_GUI_CTX *ctx = nullptr;
    int id = -1;
    explicit View(int mode) {
        Env &e = env();
        ctx = n_gui_new_ctx(e.mono);
        n_gui_set_display_size(ctx, W, H);
        const int win = n_gui_add_window(ctx, "JSON", 0, 0, W, H);
        id = n_gui_add_syntaxview(ctx, win, mode, 8, 8, W - 16, H - 48);
    }
    ~View() { n_gui_destroy_ctx(&ctx); }
    void draw() {
        al_set_target_bitmap(env().target);
        al_clear_to_color(al_map_rgb(24, 26, 32));
        n_gui_draw(ctx);
    }
    N_GUI_SYNTAXVIEW_DATA *data() { return static_cast<N_GUI_SYNTAXVIEW_DATA *>(n_gui_get_widget(ctx, id)->data); }
};

void BM_FirstFrame(benchmark::State &state) {
    Env &e = env();
    if (!e.ok) return state.SkipWithError("no font or target");
    View v(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        n_gui_syntaxview_set_text(v.ctx, v.id, e.json.c_str());
        v.draw();
    }
    if (n_gui_syntaxview_get_line_count(v.ctx, v.id) != LINES) state.SkipWithError("line count");
}
BENCHMARK(BM_FirstFrame)->Arg(N_GUI_SYNTAX_JSON)->Arg(N_GUI_SYNTAX_PLAIN)->Unit(benchmark::kMillisecond);

// Arg 0: the mode; arg 1: the first line the scrolling starts from.
void BM_ScrollFrame(benchmark::State &state) {
    Env &e = env();
    if (!e.ok) return state.SkipWithError("no font or target");
    View v(static_cast<int>(state.range(0)));
    n_gui_syntaxview_set_text(v.ctx, v.id, e.json.c_str());
    v.draw();
    const int from = static_cast<int>(state.range(1));
    int first = from;
    for (auto _ : state) {
        first = first + 3 < from + 900 ? first + 3 : from;
        v.data()->scroll_offset = first;
        v.draw();
    }
}
BENCHMARK(BM_ScrollFrame)
    ->Args({N_GUI_SYNTAX_JSON, 0})
    ->Args({N_GUI_SYNTAX_JSON, LINES - 1000})
    ->Args({N_GUI_SYNTAX_PLAIN, LINES - 1000})
    ->Unit(benchmark::kMillisecond);

// The floor: the frame's two boxes (the window's body, the view's) filled
// and the visible lines drawn by hand, held, in one colour, starts known.
void BM_ScrollFrameByHand(benchmark::State &state) {
    Env &e = env();
    if (!e.ok) return state.SkipWithError("no font or target");
    const float pitch = static_cast<float>(al_get_font_line_height(e.mono)) + 2;
    const int rows = static_cast<int>((H - 48 - 8) / pitch);
    const int from = static_cast<int>(state.range(0));
    int first = from;
    std::string line;
    for (auto _ : state) {
        first = first + 3 < from + 900 ? first + 3 : from;
        al_set_target_bitmap(e.target);
        al_clear_to_color(al_map_rgb(24, 26, 32));
        al_draw_filled_rectangle(0, 0, W, H, al_map_rgb(40, 42, 54));
        al_draw_filled_rectangle(8, 36, W - 8, H - 12, al_map_rgb(30, 32, 40));
        al_hold_bitmap_drawing(true);
        for (int r = 0; r < rows && first + r + 1 < static_cast<int>(e.starts.size()); r++) {
            const size_t a = e.starts[static_cast<size_t>(first + r)], b = e.starts[static_cast<size_t>(first + r + 1)] - 1;
            line.assign(e.json, a, b - a);
            al_draw_text(e.mono, al_map_rgb(230, 230, 230), 12, 12 + static_cast<float>(r) * pitch, 0, line.c_str());
        }
        al_hold_bitmap_drawing(false);
    }
}
BENCHMARK(BM_ScrollFrameByHand)->Arg(0)->Arg(LINES - 1000)->Unit(benchmark::kMillisecond);

}  // namespace
