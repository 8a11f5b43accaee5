// A theme file of any content: the loader either refuses it and changes
// nothing, or applies what it found; either way every window and widget has a
// theme of usable colours, and the theme saved after it loads back to the same
// file.
#include "fuzz_scratch.h"
#include "n_gui.h"
#include "n_gui_theme.h"

#include <allegro5/allegro_font.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool usable(ALLEGRO_COLOR c) {
    for (float v : {c.r, c.g, c.b, c.a})
        if (!(v >= 0 && v <= 1)) return false;
    return true;
}

std::string file_text(const std::string &path) {
    std::string s;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        char b[4096];
        size_t n;
        while ((n = fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
        fclose(f);
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static ALLEGRO_FONT *font = nullptr;
    if (!font) {
        unsetenv("DISPLAY");
        if (!al_install_system(ALLEGRO_VERSION_INT, nullptr) || !al_init_font_addon()) return 0;
        font = al_create_builtin_font();
        if (!font) return 0;
    }
    static const std::string in = fuzz_scratch_file("theme.json"), out = fuzz_scratch_file("again.json"),
                             out2 = fuzz_scratch_file("again2.json");
    FILE *f = fopen(in.c_str(), "wb");
    if (!f) __builtin_trap();
    if (size && fwrite(data, 1, size, f) != size) __builtin_trap();
    fclose(f);
    N_GUI_CTX *ctx = n_gui_new_ctx(font);
    if (!ctx) return 0;
    const int win = n_gui_add_window(ctx, "w", 0, 0, 100, 100);
    const int b = n_gui_add_button(ctx, win, "b", 0, nullptr, nullptr, 0, 0, 10, 10);
    const N_GUI_THEME theme_before = ctx->default_theme;
    const N_GUI_STYLE style_before = ctx->style;
    if (n_gui_load_theme_json(ctx, in.c_str()) != 0) {
        if (memcmp(&theme_before, &ctx->default_theme, sizeof theme_before) != 0 ||
            memcmp(&style_before, &ctx->style, sizeof style_before) != 0)
            __builtin_trap();
    }
    const N_GUI_THEME &t = n_gui_get_widget(ctx, b)->theme;
    for (ALLEGRO_COLOR c : {t.bg_normal, t.bg_hover, t.bg_active, t.border_normal, t.border_hover, t.border_active,
                            t.text_normal, t.text_hover, t.text_active, t.selection_color})
        if (!usable(c)) __builtin_trap();
    if (!std::isfinite(t.border_thickness) || !std::isfinite(ctx->style.scroll_step)) __builtin_trap();
    // what was loaded is written, and that file reads back to itself
    if (n_gui_save_theme_json(ctx, out.c_str()) != 0) __builtin_trap();
    N_GUI_CTX *other = n_gui_new_ctx(font);
    if (!other) __builtin_trap();
    if (n_gui_load_theme_json(other, out.c_str()) != 0 || n_gui_save_theme_json(other, out2.c_str()) != 0)
        __builtin_trap();
    if (file_text(out) != file_text(out2)) __builtin_trap();
    n_gui_destroy_ctx(&other);
    n_gui_destroy_ctx(&ctx);
    return 0;
}
