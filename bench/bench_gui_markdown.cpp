// Markdown height and drawing of 4 KiB and 64 KiB documents, beside pango
// laying out and drawing the same text (its plain form) at the same width
// with the same font and pixel size. Both lay the whole text out on every
// call, as the markdown engine always does.
#include "bench_font.h"
#include "n_gui_markdown.h"
#include "n_markdown.h"

#include <allegro5/allegro_primitives.h>
#include <benchmark/benchmark.h>
#include <pango/pangocairo.h>

#include <cstdlib>
#include <string>

namespace {

// WIDTH is the wrap width in pixels for both engines. VIEW_H is the height of both drawing
// targets, so text laid out below 800 px falls outside them.
constexpr int WIDTH = 600, VIEW_H = 800;

// Repeats the sample until the string is at least the requested length, then cuts it to exactly
// that length. The last section may therefore end unfinished, for example inside an open code
// fence.
std::string doc_of(size_t bytes) {
    static const char *const part =
        "## Section\n\nA paragraph with **bold**, *italic*, `code` and a [link](https://example.org/a/b) that "
        "wraps over several lines of the view when it is long enough, as chat messages often are.\n\n"
        "- first item of a list\n- second item, somewhat longer than the first one\n\n"
        "> a quoted line from an earlier message\n\n```\nint main() { return 0; }\n```\n\n";
    std::string s;
    while (s.size() < bytes) s += part;
    s.resize(bytes);
    return s;
}

// Holds only the regular font and a default 16 px style with dark text on a light background. The
// primitives addon is started here, before any drawing benchmark uses it.
struct Md {
    N_GUI_MD fonts{};
    N_GUI_MD_STYLE st{};
    Md() {
        fonts.regular = font16();
        al_init_primitives_addon();
        n_gui_md_style_default(&st, al_map_rgb(20, 20, 20), al_map_rgb(250, 250, 250), 16);
    }
};

void BM_MarkdownHeight(benchmark::State &state) {
    Md md;
    // font16 can return null; in that case the benchmark is skipped rather than measured.
    if (!md.fonts.regular) return state.SkipWithError("no font");
    const std::string doc = doc_of(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(n_gui_md_height(&md.fonts, &md.st, doc.c_str(), WIDTH));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_MarkdownDraw(benchmark::State &state) {
    Md md;
    if (!md.fonts.regular) return state.SkipWithError("no font");
    const std::string doc = doc_of(static_cast<size_t>(state.range(0)));
    // The flag has to be set before al_create_bitmap so that the target is a memory bitmap and no
    // display is needed.
    al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
    ALLEGRO_BITMAP *bmp = al_create_bitmap(WIDTH, VIEW_H);
    al_set_target_bitmap(bmp);
    for (auto _ : state) benchmark::DoNotOptimize(n_gui_md_draw(&md.fonts, &md.st, doc.c_str(), 0, 0, WIDTH));
    // The target is released before the bitmap it points at is destroyed.
    al_set_target_bitmap(nullptr);
    al_destroy_bitmap(bmp);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Members initialise in declaration order: the surface, then cr drawing on it, then the layout
// made from cr. Reordering these fields would hand an unset pointer to the next call.
struct Pango {
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, WIDTH, VIEW_H);
    cairo_t *cr = cairo_create(surface);
    PangoLayout *layout = pango_cairo_create_layout(cr);
    std::string text;
    explicit Pango(size_t bytes) {
        PangoFontDescription *fd = pango_font_description_from_string("DejaVu Sans");
        // The absolute size is given in Pango units, so 16 * PANGO_SCALE is 16 pixels, matching
        // the markdown's pixel size.
        pango_font_description_set_absolute_size(fd, 16 * PANGO_SCALE);
        pango_layout_set_font_description(layout, fd);
        pango_font_description_free(fd);
        pango_layout_set_width(layout, WIDTH * PANGO_SCALE);
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
        const std::string doc = doc_of(bytes);
        size_t n = 0;
        // The plain text is the caller's to free. A null result falls back to an empty string.
        char *plain = n_markdown_to_plain(doc.c_str(), doc.size(), 35, &n);
        text.assign(plain ? plain : "", n);
        free(plain);
    }
    ~Pango() {
        g_object_unref(layout);
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
};

void BM_PangoHeight(benchmark::State &state) {
    Pango p(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // The text is set again on every iteration so that Pango redoes the whole layout, just as
        // each markdown call does.
        pango_layout_set_text(p.layout, p.text.c_str(), static_cast<int>(p.text.size()));
        int w = 0, h = 0;
        pango_layout_get_pixel_size(p.layout, &w, &h);
        benchmark::DoNotOptimize(h);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_PangoDraw(benchmark::State &state) {
    Pango p(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        pango_layout_set_text(p.layout, p.text.c_str(), static_cast<int>(p.text.size()));
        // Each pass resets the current point, because pango_cairo_show_layout draws from it.
        cairo_move_to(p.cr, 0, 0);
        pango_cairo_show_layout(p.cr, p.layout);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

// Each markdown case is registered next to its Pango counterpart, so their results appear side by
// side.
BENCHMARK(BM_MarkdownHeight)->Arg(4096)->Arg(65536)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PangoHeight)->Arg(4096)->Arg(65536)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MarkdownDraw)->Arg(4096)->Arg(65536)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PangoDraw)->Arg(4096)->Arg(65536)->Unit(benchmark::kMicrosecond);
