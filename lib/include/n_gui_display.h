// Between the toolkit's coordinates and a display: the global scroll offset
// and its scrollbars when the windows reach beyond the view, the virtual
// canvas scaled uniformly and letterboxed into the display, the DPI scale,
// and the two draw entry points (the main display, and every detached window
// into its own). The setters of the display size, the canvas and adaptive
// resizing are declared in n_gui.h; what is here adds to them. Getters of a
// none context give the neutral value (1 for scales); drawing never fails.
// UI thread only.
#pragma once

#include "n_gui.h"

constexpr float N_GUI_DPI_SCALE_MIN = 0.25f;
constexpr float N_GUI_DPI_SCALE_MAX = 8.0f;

// Which global scrollbars the open windows of the main display need against
// the view (the virtual size when set, else the display size), and the view.
struct N_GUI_GLOBAL_BARS {
    int vertical, horizontal;
    float view_w, view_h;
};

void  n_gui_set_dpi_scale(N_GUI_CTX *ctx, float scale);             // held within 0.25 .. 8
float n_gui_get_dpi_scale(N_GUI_CTX *ctx);
float n_gui_detect_dpi_scale(N_GUI_CTX *ctx, ALLEGRO_DISPLAY *display);  // stores and returns it
float n_gui_dpi_ratio(int backbuffer_w, int backbuffer_h, int display_w, int display_h);  // what detection decides
void  n_gui_virtual_to_screen(N_GUI_CTX *ctx, float *sx, float *sy, float vx, float vy);  // n_gui_screen_to_virtual undone
void  n_gui_update_bounds(N_GUI_CTX *ctx);                          // gui_bounds_w/h over the open windows drawn now
N_GUI_GLOBAL_BARS n_gui_global_bars(const N_GUI_CTX *ctx);          // from the bounds last computed
void  n_gui_draw(N_GUI_CTX *ctx);                                   // the main display's windows; clears dirty
void  n_gui_draw_detached(N_GUI_CTX *ctx);                          // each detached window into its display, then flips it; not one whose display halted drawing
