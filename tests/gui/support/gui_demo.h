// What the GUI suites' demonstration forms draw that the toolkit does not
// own (a picture, a button face, an avatar, a members table), the two looks
// they are photographed in, and one frame of a context on an X display held
// against its reviewed golden image.
#pragma once

#include "gui_bench.h"

#include <string>

namespace qvgui {

void draw_avatar(N_GUI_WIDGET *wgt, ALLEGRO_FONT *font, void *, float x, float y);  // a custom widget's drawing

struct DemoAssets {
    ALLEGRO_FONT *font;     // the markdown view's font set
    ALLEGRO_FONT *mono;     // the hex view's columns
    BitmapPtr picture;
    BitmapPtr icon;         // the bitmap button, the same in every state
};

struct Palette {
    const char *name;
    N_GUI_THEME theme;
    ALLEGRO_COLOR clear;
};
Palette dark_palette();
Palette light_palette();

void fill_members(N_GUI_CTX *ctx, int grid);  // four rows of three columns
ALLEGRO_BITMAP *make_picture();              // a sky over a green hill, 64 x 48
ALLEGRO_BITMAP *make_icon();                 // a blue disc with a white arrow, 30 x 30

// A context for a form on display D of W x H, in THEME, shapes drawn smooth.
CtxPtr demo_ctx(ALLEGRO_DISPLAY *d, ALLEGRO_FONT *font, int w, int h, const N_GUI_THEME &theme);
// One frame of the context on its display, over CLEAR.
void draw_frame(ALLEGRO_DISPLAY *d, N_GUI_CTX *ctx, ALLEGRO_COLOR clear);
// The window titled TITLE photographed as SHOT and held against its golden image.
::testing::AssertionResult window_matches_golden(const std::string &title, const std::string &shot);

}  // namespace qvgui
