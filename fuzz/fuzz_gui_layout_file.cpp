// A layout file of any content, loaded into a context with windows of the
// titles a file names and persistent widgets: the loader refuses it or
// applies it; windows stay inside the display with finite sizes of at least
// 20, pending entries are finite, and creating windows and giving widgets
// their keys afterwards consumes the pending entries without harm. A save
// afterwards succeeds and loads again.
#include "fuzz_scratch.h"
#include "n_gui.h"
#include "n_gui_grid.h"
#include "n_gui_kinds.h"
#include "n_gui_layout.h"

#include <allegro5/allegro_font.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static ALLEGRO_FONT *font = nullptr;
    if (!font) {
        unsetenv("DISPLAY");
        if (!al_install_system(ALLEGRO_VERSION_INT, nullptr) || !al_init_font_addon()) return 0;
        font = al_create_builtin_font();
        if (!font) return 0;
    }
    static const std::string in = fuzz_scratch_file("layout.json"), out = fuzz_scratch_file("again.json");
    FILE *f = fopen(in.c_str(), "wb");
    if (!f) __builtin_trap();
    if (size && fwrite(data, 1, size, f) != size) __builtin_trap();
    fclose(f);
    N_GUI_CTX *ctx = n_gui_new_ctx(font);
    if (!ctx) return 0;
    n_gui_set_display_size(ctx, 960, 540);
    const int a = n_gui_add_window(ctx, "a", 10, 10, 100, 100);
    const int twin = n_gui_add_window(ctx, "a", 20, 20, 100, 100);
    n_gui_close_window(ctx, twin);
    const int sp = n_gui_add_splitpane(ctx, a, 0, nullptr, nullptr, 0, 0, 50, 50, 0.5f);
    (void)n_gui_load_layout_json(ctx, in.c_str());
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        const auto *w = static_cast<const N_GUI_WINDOW *>(n->ptr);
        if (!(w->x >= 0 && w->x <= 960 && w->y >= 0 && w->y <= 540)) __builtin_trap();
        if (!(w->w >= 20 && w->w <= 960 && w->h >= 20 && w->h <= 540)) __builtin_trap();
    }
    for (int i = 0; i < ctx->pending_layout_count; i++) {
        const N_GUI_PENDING_GEOM &g = ctx->pending_layout[i];
        if (!std::isfinite(g.x) || !std::isfinite(g.y) || !std::isfinite(g.w) || !std::isfinite(g.h) || !g.title[0] ||
            strnlen(g.title, sizeof g.title) >= sizeof g.title || (g.state & ~0x43))
            __builtin_trap();
    }
    for (int i = 0; i < ctx->pending_widgets_count; i++) {
        const N_GUI_PENDING_WIDGET &p = ctx->pending_widgets[i];
        if (p.ncols < 0 || p.ncols > N_GUI_PENDING_COLS || (p.kind != N_GUI_TYPE_SPLITPANE && p.kind != N_GUI_TYPE_DATAGRID))
            __builtin_trap();
    }
    // windows and widgets that come later take what waits for them
    const int b = n_gui_add_window(ctx, "b", 0, 0, 100, 100);
    const int g = n_gui_add_datagrid(ctx, b, nullptr, nullptr, 0, 0, 80, 80);
    for (int c = 0; c < 3; c++) n_gui_datagrid_add_column(ctx, g, "c", 30);
    n_gui_widget_set_persist_key(ctx, g, "g");
    n_gui_widget_set_persist_key(ctx, sp, "s");
    const float r = n_gui_splitpane_get_ratio(ctx, sp);
    if (!std::isfinite(r)) __builtin_trap();
    if (n_gui_save_layout_json(ctx, out.c_str()) != 0) __builtin_trap();
    N_GUI_CTX *other = n_gui_new_ctx(font);
    if (!other) __builtin_trap();
    if (n_gui_load_layout_json(other, out.c_str()) != 0) __builtin_trap();
    n_gui_destroy_ctx(&other);
    n_gui_destroy_ctx(&ctx);
    return 0;
}
