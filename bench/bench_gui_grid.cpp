// Sorting a data grid of 1k, 10k and 50k mixed rows (names, numbers of up to
// 30 digits, negative amounts, empty cells) by one column: the grid's own
// sort (index merge sort, then the rows moved into the new order) beside
// std::stable_sort of an index array with the same comparison and the same
// move of the rows, and, for scale, the insertion sort the grid's first
// design used (at 1k and 10k only: it is quadratic). Each run sorts the same
// shuffled rows; rebuilding them is not timed. Headless.
#include "n_gui.h"
#include "n_gui_grid.h"

#include <allegro5/allegro_font.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// The mixed column: every text either digits only or starting with a
// letter, a sign or nothing, so the comparison is a consistent order and
// std::stable_sort may be given it.
std::vector<std::string> mixed_rows(size_t n) {
    static const char *const names[] = {"Alice", "bob", "Zoë", "marta", "Ravi", "chen", "Olu", "ines", "Tomás", "yuki"};
    std::mt19937 rng(151);
    std::vector<std::string> out;
    for (size_t i = 0; i < n; i++) {
        switch (rng() % 5) {
        case 0: out.push_back(std::string(names[rng() % 10]).append(" ").append(std::to_string(rng() % 1000))); break;
        case 1: out.push_back(std::to_string(rng() % 100000)); break;
        case 2: {
            std::string big(1 + rng() % 30, '0');
            for (char &c : big) c = static_cast<char>('0' + rng() % 10);
            out.push_back(big);
            break;
        }
        case 3: out.push_back(std::string("-").append(std::to_string(rng() % 500))); break;
        default: out.push_back(rng() % 4 ? "" : "n/a"); break;
        }
    }
    return out;
}

struct Grid {
    ALLEGRO_FONT *font = nullptr;
    N_GUI_CTX *ctx = nullptr;
    int id = -1;
    Grid() {
        static const bool started = [] {
            unsetenv("DISPLAY");
            return al_install_system(ALLEGRO_VERSION_INT, nullptr) && al_init_font_addon();
        }();
        if (!started) return;
        font = al_create_builtin_font();
        ctx = font ? n_gui_new_ctx(font) : nullptr;
        if (!ctx) return;
        const int win = n_gui_add_window(ctx, "bench", 0, 0, 800, 600);
        id = n_gui_add_datagrid(ctx, win, nullptr, nullptr, 0, 0, 780, 560);
        n_gui_datagrid_add_column(ctx, id, "key", 200);
        n_gui_datagrid_add_column(ctx, id, "row", 80);
    }
    ~Grid() {
        n_gui_destroy_ctx(&ctx);
        if (font) al_destroy_font(font);
    }
    void fill(const std::vector<std::string> &keys) {
        n_gui_datagrid_clear_rows(ctx, id);
        for (size_t i = 0; i < keys.size(); i++) {
            const std::string row = std::to_string(i);
            const char *cells[] = {keys[i].c_str(), row.c_str()};
            n_gui_datagrid_add_row(ctx, id, cells);
        }
    }
};

bool less_cells(const char *a, const char *b) { return _datagrid_compare_cells(a, b) < 0; }

// What the grid's order must be: std::stable_sort's, outside the timing.
std::vector<std::string> reference(std::vector<std::string> keys) {
    std::stable_sort(keys.begin(), keys.end(), [](const std::string &a, const std::string &b) {
        return less_cells(a.c_str(), b.c_str());
    });
    return keys;
}

void BM_GridSort(benchmark::State &state) {
    const std::vector<std::string> keys = mixed_rows(static_cast<size_t>(state.range(0)));
    Grid g;
    if (g.id < 0) return state.SkipWithError("no grid");
    for (auto _ : state) {
        state.PauseTiming();
        g.fill(keys);
        state.ResumeTiming();
        n_gui_datagrid_sort(g.ctx, g.id, 0, 1);
    }
    const std::vector<std::string> want = reference(keys);
    for (size_t r = 0; r < want.size(); r++)
        if (want[r] != n_gui_datagrid_get_cell(g.ctx, g.id, static_cast<int>(r), 0))
            return state.SkipWithError("the grid's order differs from std::stable_sort's");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_GridSort)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// The same work by hand: an index array sorted by std::stable_sort with the
// grid's comparison, then the row-major cells moved into that order.
void BM_StdStableSort(benchmark::State &state) {
    const std::vector<std::string> keys = mixed_rows(static_cast<size_t>(state.range(0)));
    const size_t n = keys.size(), cols = 2;
    std::vector<std::string> ids;
    for (size_t i = 0; i < n; i++) ids.push_back(std::to_string(i));
    std::vector<const char *> cells(n * cols), moved(n * cols);
    std::vector<size_t> idx(n);
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t i = 0; i < n; i++) cells[i * cols] = keys[i].c_str(), cells[i * cols + 1] = ids[i].c_str();
        state.ResumeTiming();
        for (size_t i = 0; i < n; i++) idx[i] = i;
        std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return less_cells(cells[a * cols], cells[b * cols]); });
        for (size_t r = 0; r < n; r++)
            for (size_t c = 0; c < cols; c++) moved[r * cols + c] = cells[idx[r] * cols + c];
        benchmark::DoNotOptimize(moved.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_StdStableSort)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// The insertion sort the grid first had: each row moves left past every
// earlier row that compares greater.
void BM_InsertionSort(benchmark::State &state) {
    const std::vector<std::string> keys = mixed_rows(static_cast<size_t>(state.range(0)));
    const size_t n = keys.size();
    std::vector<size_t> idx(n);
    for (auto _ : state) {
        for (size_t i = 0; i < n; i++) idx[i] = i;
        for (size_t i = 1; i < n; i++) {
            const size_t v = idx[i];
            size_t j = i;
            while (j > 0 && less_cells(keys[v].c_str(), keys[idx[j - 1]].c_str())) {
                idx[j] = idx[j - 1];
                j--;
            }
            idx[j] = v;
        }
        benchmark::DoNotOptimize(idx.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_InsertionSort)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
