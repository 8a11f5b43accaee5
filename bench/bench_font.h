// DejaVu Sans for the benchmarks that measure or draw text: Allegro started
// once without a display (fonts and widths work headless), one font per
// pixel size kept for the life of the binary. Header-only.
#pragma once

#ifndef ALLEGRO_UNSTABLE
#define ALLEGRO_UNSTABLE
#endif
#include <allegro5/allegro.h>
#include <allegro5/allegro_font.h>
#include <allegro5/allegro_ttf.h>

#include <cstdlib>
#include <map>

inline ALLEGRO_FONT *bench_dejavu_sans(int px) {
    static std::map<int, ALLEGRO_FONT *> fonts;
    static const bool started = [] {
        unsetenv("DISPLAY");  // nothing here needs a display
        return al_install_system(ALLEGRO_VERSION_INT, nullptr) && al_init_font_addon() && al_init_ttf_addon();
    }();
    if (!started) return nullptr;
    ALLEGRO_FONT *&f = fonts[px];
    if (!f) f = al_load_ttf_font("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", px, 0);
    return f;
}

inline ALLEGRO_FONT *font16() { return bench_dejavu_sans(16); }
