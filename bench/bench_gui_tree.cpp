// Building a fully expanded tree of 2,048 nodes (64 open folders of 31
// entries) beside one list-box fill of the same 2,048 rows, which is what the
// tree finally shows. Adding a node rebuilds the rows every time, so a tree
// filled one add at a time costs a growing rebuild per node; the deferred
// fill rebuilds once at the end.
#include "bench_font.h"
#include "n_gui.h"
#include "n_gui_kinds.h"
#include "n_gui_tree.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kFolders = 64, kPerFolder = 31;  // 64 x (1 + 31) = 2,048

struct Form {
    N_GUI_CTX *ctx = n_gui_new_ctx(font16());
    int win = ctx ? n_gui_add_window(ctx, "form", 0, 0, 800, 600) : -1;
    ~Form() { n_gui_destroy_ctx(&ctx); }
};

void fill(N_GUI_TREE *t, bool deferred) {
    char label[32];
    if (deferred) n_gui_tree_set_deferred(t, 1);
    for (int f = 0; f < kFolders; f++) {
        snprintf(label, sizeof label, "Folder %d", f);
        const int folder = n_gui_tree_add_node(t, label, -1, nullptr);
        t->nodes[folder].expanded = 1;  // open before its entries arrive: every add shows a row
        for (int e = 0; e < kPerFolder; e++) {
            snprintf(label, sizeof label, "Entry %d.%d", f, e);
            n_gui_tree_add_node(t, label, folder, nullptr);
        }
    }
    if (deferred) n_gui_tree_set_deferred(t, 0);
}

void tree_fill(benchmark::State &state, bool deferred) {
    for (auto _ : state) {
        state.PauseTiming();
        Form form;
        N_GUI_TREE *t = n_gui_tree_create(form.ctx, form.win, nullptr, nullptr, 0, 0, 700, 500);
        state.ResumeTiming();
        fill(t, deferred);
        state.PauseTiming();
        if (n_gui_listbox_get_count(form.ctx, t->listbox_id) != kFolders * (1 + kPerFolder)) state.SkipWithError("rows");
        n_gui_tree_free(&t);
        state.ResumeTiming();
    }
    state.counters["rows"] = kFolders * (1 + kPerFolder);
}

void BM_TreeFillRebuildEachAdd(benchmark::State &state) { tree_fill(state, false); }
void BM_TreeFillDeferred(benchmark::State &state) { tree_fill(state, true); }

// What the user would otherwise use: the same texts added to a list box once.
void BM_ListBoxFill(benchmark::State &state) {
    std::vector<std::string> rows;
    char text[48];
    for (int f = 0; f < kFolders; f++) {
        snprintf(text, sizeof text, "v Folder %d", f);
        rows.emplace_back(text);
        for (int e = 0; e < kPerFolder; e++) {
            snprintf(text, sizeof text, "    Entry %d.%d", f, e);
            rows.emplace_back(text);
        }
    }
    for (auto _ : state) {
        state.PauseTiming();
        Form form;
        const int lb = n_gui_add_listbox(form.ctx, form.win, N_GUI_SELECT_SINGLE, nullptr, nullptr, 0, 0, 700, 500);
        state.ResumeTiming();
        for (const std::string &r : rows) n_gui_listbox_add_item(form.ctx, lb, r.c_str());
        benchmark::DoNotOptimize(n_gui_listbox_get_count(form.ctx, lb));
    }
    state.counters["rows"] = static_cast<double>(rows.size());
}

}  // namespace

BENCHMARK(BM_TreeFillRebuildEachAdd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeFillDeferred)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListBoxFill)->Unit(benchmark::kMillisecond);
