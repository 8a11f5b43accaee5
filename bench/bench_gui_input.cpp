// What one pointer-motion event costs the toolkit on a busy screen: 20
// overlapping windows of 50 widgets each (buttons, labels, text areas, lists,
// sliders, check boxes, combo boxes), the pointer wandering over all of them
// along a fixed path, with tooltips on and a hover change nearly every event.
// A 1000 Hz mouse sends one event a millisecond: the time per iteration is
// the figure to compare with 1,000,000 ns. A second case holds the left button down on a
// list's scrollbar, the captured drag the toolkit answers without hit-testing.
#include "bench_font.h"
#include "n_gui.h"
#include "n_gui_input.h"
#include "n_gui_kinds.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

constexpr int WINDOWS = 20, WIDGETS = 50, PATH = 4096;

N_GUI_CTX *busy_screen(int window_flags = 0) {
    N_GUI_CTX *c = n_gui_new_ctx(font16());
    if (!c) return nullptr;
    n_gui_set_display_size(c, 1280, 800);
    for (int w = 0; w < WINDOWS; w++) {
        const float x = static_cast<float>((w % 5) * 220), y = static_cast<float>((w / 5) * 170);
        const int win = n_gui_add_window(c, "window", x, y, 420, 360);
        if (window_flags) n_gui_window_set_flags(c, win, window_flags);
        for (int i = 0; i < WIDGETS; i++) {
            const float wx = static_cast<float>((i % 5) * 80 + 4), wy = static_cast<float>((i / 5) * 32 + 4);
            int id = -1;
            switch (i % 7) {
            case 0: id = n_gui_add_button(c, win, "Send", 0, nullptr, nullptr, wx, wy, 76, 28); break;
            case 1: id = n_gui_add_label(c, win, "A label of some words", 0, wx, wy, 76, 28); break;
            case 2: id = n_gui_add_textarea(c, win, 0, 0, nullptr, nullptr, wx, wy, 76, 28); break;
            case 3: {
                id = n_gui_add_listbox(c, win, N_GUI_SELECT_SINGLE, nullptr, nullptr, wx, wy, 76, 28);
                for (int k = 0; k < 20; k++) n_gui_listbox_add_item(c, id, "item");
                break;
            }
            case 4: id = n_gui_add_slider(c, win, N_GUI_SLIDER_VALUE, nullptr, nullptr, 0, 100, 50, wx, wy, 76, 28); break;
            case 5: id = n_gui_add_checkbox(c, win, "Mute", 0, nullptr, nullptr, wx, wy, 76, 28); break;
            default: {
                id = n_gui_add_combobox(c, win, nullptr, nullptr, wx, wy, 76, 28);
                n_gui_combobox_add_item(c, id, "one");
                break;
            }
            }
            if (id >= 0 && i % 3 == 0) n_gui_set_widget_tooltip(c, id, "what this does");
        }
    }
    return c;
}

std::vector<ALLEGRO_EVENT> wander() {
    std::mt19937 rng(38);
    std::vector<ALLEGRO_EVENT> path(PATH);
    int x = 640, y = 400;
    for (ALLEGRO_EVENT &ev : path) {
        x = (x + static_cast<int>(rng() % 41) - 20 + 1280) % 1280;
        y = (y + static_cast<int>(rng() % 41) - 20 + 800) % 800;
        ev = ALLEGRO_EVENT{};
        ev.type = ALLEGRO_EVENT_MOUSE_AXES;
        ev.mouse.x = x;
        ev.mouse.y = y;
    }
    return path;
}

// The timed loop: the path's motions, one an iteration.
void walk(benchmark::State &state, N_GUI_CTX *c) {
    const std::vector<ALLEGRO_EVENT> path = wander();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(n_gui_process_event(c, &path[i]));
        i = (i + 1) % path.size();
    }
    state.SetLabel("one event; a 1000 Hz mouse leaves 1,000,000 ns");
}

// The path's motions over the busy screen of windows with WINDOW_FLAGS.
void motion(benchmark::State &state, int window_flags) {
    N_GUI_CTX *c = busy_screen(window_flags);
    if (!c) {
        state.SkipWithError("no context");
        return;
    }
    walk(state, c);
    n_gui_destroy_ctx(&c);
}

void BM_PointerMotion(benchmark::State &state) { motion(state, 0); }
BENCHMARK(BM_PointerMotion);

// Windows that scroll their content and can be resized: each motion over
// one lays its bars out, which measures all its widgets.
void BM_PointerMotionScrollingWindows(benchmark::State &state) {
    motion(state, N_GUI_WIN_CONTENT_SCROLL | N_GUI_WIN_RESIZABLE);
}
BENCHMARK(BM_PointerMotionScrollingWindows);

void BM_CapturedDrag(benchmark::State &state) {
    N_GUI_CTX *c = busy_screen();
    if (!c) {
        state.SkipWithError("no context");
        return;
    }
    // press on the scroll strip of the topmost window's first list
    N_GUI_WINDOW *top = static_cast<N_GUI_WINDOW *>(c->windows->end->ptr);
    ALLEGRO_EVENT ev{};
    ev.type = ALLEGRO_EVENT_MOUSE_BUTTON_DOWN;
    ev.mouse.button = 1;
    ev.mouse.x = static_cast<int>(top->x) + 3 * 80 + 4 + 74;
    ev.mouse.y = static_cast<int>(top->y + top->titlebar_h) + 4 + 10;
    n_gui_process_event(c, &ev);
    if (c->captured_widget_id < 0) {
        state.SkipWithError("the press captured nothing");
        n_gui_destroy_ctx(&c);
        return;
    }
    walk(state, c);
    n_gui_destroy_ctx(&c);
}
BENCHMARK(BM_CapturedDrag);

}  // namespace
