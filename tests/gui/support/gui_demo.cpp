#include "gui_demo.h"

#include "n_gui_draw.h"
#include "n_gui_grid.h"

#include <allegro5/allegro_primitives.h>

#include <cmath>

namespace qvgui {

void draw_avatar(N_GUI_WIDGET *wgt, ALLEGRO_FONT *font, void *, float x, float y) {
    const float r = fminf(wgt->w, wgt->h) / 2;
    al_draw_filled_circle(x + wgt->w / 2, y + wgt->h / 2, r, al_map_rgb(64, 120, 200));
    if (font) al_draw_text(font, al_map_rgb(255, 255, 255), x + wgt->w / 2,
                           y + (wgt->h - static_cast<float>(al_get_font_line_height(font))) / 2, ALLEGRO_ALIGN_CENTRE, "ZM");
}

Palette dark_palette() { return {"dark", n_gui_default_theme(), al_map_rgb(24, 26, 32)}; }

Palette light_palette() {
    N_GUI_THEME t = n_gui_make_theme(al_map_rgb(252, 252, 253), al_map_rgb(238, 241, 246), al_map_rgb(222, 228, 240),
                                     al_map_rgb(168, 176, 192), al_map_rgb(130, 140, 160), al_map_rgb(60, 104, 196),
                                     al_map_rgb(28, 30, 36), al_map_rgb(16, 18, 24), al_map_rgb(16, 18, 24), 1, 6, 6);
    t.selection_color = al_premul_rgba(60, 104, 196, 90);
    return {"light", t, al_map_rgb(232, 235, 240)};
}

// A members table.
void fill_members(N_GUI_CTX *ctx, int grid) {
    static const char *const titles[] = {"Name", "Role", "Last seen"};
    static const float widths[] = {134, 90, 116};
    static const char *const rows[][3] = {{"Alice Martin", "Owner", "today"},
                                          {"Zoë Müller", "Admin", "online"},
                                          {"Bob's workshop", "Member", "2 days ago"},
                                          {"Hiking club", "Member", "last week"}};
    for (int c = 0; c < 3; c++) ASSERT_EQ(n_gui_datagrid_add_column(ctx, grid, titles[c], widths[c]), c);
    for (int r = 0; r < 4; r++) ASSERT_EQ(n_gui_datagrid_add_row(ctx, grid, rows[r]), r);
}

// A small picture for the image widget: a sky over a green hill.
ALLEGRO_BITMAP *make_picture() {
    ALLEGRO_BITMAP *b = al_create_bitmap(64, 48);
    ALLEGRO_BITMAP *old = al_get_target_bitmap();
    al_set_target_bitmap(b);
    al_clear_to_color(al_map_rgb(140, 190, 235));
    al_draw_filled_circle(48, 12, 7, al_map_rgb(250, 220, 90));
    al_draw_filled_ellipse(28, 52, 44, 22, al_map_rgb(70, 150, 80));
    al_set_target_bitmap(old);
    return b;
}

// A bitmap button's face: a blue disc with a white arrow.
ALLEGRO_BITMAP *make_icon() {
    ALLEGRO_BITMAP *b = al_create_bitmap(30, 30);
    ALLEGRO_BITMAP *old = al_get_target_bitmap();
    al_set_target_bitmap(b);
    al_clear_to_color(al_map_rgba(0, 0, 0, 0));
    al_draw_filled_circle(15, 15, 14, al_map_rgb(60, 104, 196));
    al_draw_filled_triangle(10, 8, 10, 22, 22, 15, al_map_rgb(255, 255, 255));
    al_set_target_bitmap(old);
    return b;
}

// A context for a demonstration form on display D of W x H, in THEME, with
// shapes drawn smooth.
CtxPtr demo_ctx(ALLEGRO_DISPLAY *d, ALLEGRO_FONT *font, int w, int h, const N_GUI_THEME &theme) {
    CtxPtr ctx(n_gui_new_ctx(font));
    if (!ctx) return ctx;
    n_gui_set_display(ctx.get(), d);
    n_gui_set_display_size(ctx.get(), static_cast<float>(w), static_cast<float>(h));
    n_gui_set_shape_mode(ctx.get(), 1);
    n_gui_set_default_theme(ctx.get(), theme);
    return ctx;
}

// One frame of the context on its display, over CLEAR.
void draw_frame(ALLEGRO_DISPLAY *d, N_GUI_CTX *ctx, ALLEGRO_COLOR clear) {
    al_set_target_backbuffer(d);
    al_clear_to_color(clear);
    n_gui_draw(ctx);
    al_flip_display();
}

// The window titled TITLE photographed as SHOT and held against its golden
// image.
::testing::AssertionResult window_matches_golden(const std::string &title, const std::string &shot) {
    const unsigned long xid = x_window_by_name(title);
    if (xid == 0) return ::testing::AssertionFailure() << "no window titled " << title;
    if (!x_screenshot(xid, shot)) return ::testing::AssertionFailure() << "no screenshot of " << title;
    return matches_golden(shot, 200);
}

}  // namespace qvgui
