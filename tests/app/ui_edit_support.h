// What the text-field and composer suites share: Allegro without a display,
// the main font (DejaVu Sans at 16 pixels), a memory bitmap to draw into,
// palette colours as bytes and a look at the pixels drawn.
#pragma once

#include "gui_bench.h"
#include "n_gui_text.h"
#include "ui_kit_support.h"
#include "ui_palette.h"

#include <gtest/gtest.h>

#include <string>

namespace uiedit {

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb &o) const { return r == o.r && g == o.g && b == o.b; }
};

inline Rgb slot_rgb(int slot) {
    const unsigned char *p = ui_col(slot);
    return {p[0], p[1], p[2]};
}

inline Rgb pixel(ALLEGRO_BITMAP *bmp, int x, int y) {
    unsigned char r, g, b;
    al_unmap_rgb(al_get_pixel(bmp, x, y), &r, &g, &b);
    return {r, g, b};
}

// Pixels of exactly this colour in the rectangle [x0, x1) x [y0, y1).
inline int count_rgb(ALLEGRO_BITMAP *bmp, Rgb c, int x0, int y0, int x1, int y1) {
    int n = 0;
    al_lock_bitmap(bmp, ALLEGRO_PIXEL_FORMAT_ANY, ALLEGRO_LOCK_READONLY);
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++) n += pixel(bmp, x, y) == c;
    al_unlock_bitmap(bmp);
    return n;
}

// Columns in [x0, x1) holding at least `min` pixels of the colour between y0 and y1.
inline std::vector<int> columns_of(ALLEGRO_BITMAP *bmp, Rgb c, int x0, int y0, int x1, int y1, int min) {
    std::vector<int> cols;
    for (int x = x0; x < x1; x++)
        if (count_rgb(bmp, c, x, y0, x + 1, y1) >= min) cols.push_back(x);
    return cols;
}

struct EditTest : ::testing::Test {
    qvgui::AllegroScope al;
    qvapp::KitScope kit;  // the theme its cases draw in, starting at the default
    qvgui::FontPtr font;  // the main font
    qvgui::BitmapPtr bmp;
    float lh = 0;
    void SetUp() override {
        ASSERT_TRUE(al.ok);
        font = qvgui::dejavu("DejaVuSans.ttf", 16);
        ASSERT_TRUE(font) << "DejaVu Sans is needed: fonts-dejavu-core";
        lh = static_cast<float>(al_get_font_line_height(font.get()));
        bmp = qvgui::memory_bitmap(640, 480);
        ASSERT_TRUE(bmp);
        al_set_target_bitmap(bmp.get());
        n_gui_text_cache_clear();
    }
    void TearDown() override { n_gui_text_cache_clear(); }
    void clear_to(int slot) {
        const Rgb c = slot_rgb(slot);
        al_clear_to_color(al_map_rgb(c.r, c.g, c.b));
    }
    float w(const std::string &s) { return static_cast<float>(al_get_text_width(font.get(), s.c_str())); }
};

}  // namespace uiedit
