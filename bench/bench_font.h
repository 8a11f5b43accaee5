// The main font for the GUI benchmarks: DejaVu Sans at 16 px, loaded once
// without a display (fonts and widths work headless).
#pragma once

#include "n_gui.h"

#include <allegro5/allegro_ttf.h>

#include <cstdlib>

inline ALLEGRO_FONT *font16() {
    static ALLEGRO_FONT *f = [] {
        unsetenv("DISPLAY");  // nothing here needs a display
        al_install_system(ALLEGRO_VERSION_INT, nullptr);
        al_init_font_addon();
        al_init_ttf_addon();
        return al_load_ttf_font("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 16, 0);
    }();
    return f;
}
