// Drawing of toolkit windows and their widgets into the current Allegro
// target: the title bar and its buttons, the body, border, scrollbars and
// grip, then every visible widget by its kind, each in its own theme and
// state. Drawing never fails: a missing font, bitmap or kind data skips the
// piece that needs it. UI thread only.
#pragma once

#include "n_gui.h"
#include "n_gui_display.h"  // n_gui_draw, n_gui_draw_detached

void  _draw_window(N_GUI_CTX *ctx, N_GUI_WINDOW *win, ALLEGRO_FONT *font, const N_GUI_STYLE *style);

// Shared pieces.
float _min_thickness(float t);                                     // at least one device pixel
void  _set_clipping_rect_transformed(int x, int y, int w, int h);  // only ever tightens the clip
void  _draw_text_truncated(ALLEGRO_FONT *font, const char *text, ALLEGRO_COLOR colour, float x, float y,
                           float max_w);                            // cut with "..." on a character boundary
void  _draw_themed_rect(const N_GUI_THEME *theme, int state, int rounded, float x, float y, float w, float h);

// Inverse questions of the drawing, for pointer input. Offsets are byte
// offsets that always fall on character boundaries.
void   _slider_update_from_mouse(N_GUI_WIDGET *wgt, const N_GUI_STYLE *style, float mouse_x, float mouse_y,
                                 float origin_x, float origin_y);  // origin: the window's content origin; calls back on a change
float  _label_text_origin_x(const N_GUI_LABEL_DATA *ld, ALLEGRO_FONT *font, float x, float w, float room, float widget_x,
                            float padding);  // where a one-line label's text starts, as drawn
int    _label_char_at_x(const N_GUI_LABEL_DATA *ld, ALLEGRO_FONT *font, float x);  // x from the text's start; -1: empty text
int    _label_line_at(const char *text, int index, char out[N_GUI_TEXT_MAX]);    // line's start offset, -1: fewer lines
int    _label_lines_char_at(const N_GUI_LABEL_DATA *ld, ALLEGRO_FONT *font, float x, float y, float w, float h,
                            float padding, float mouse_x, float mouse_y);          // offset in a multi-line label
int    _justified_char_at_pos(const N_GUI_LABEL_DATA *ld, ALLEGRO_FONT *font, float wrap_w, float line_x, float top,
                              float scroll, float mouse_x, float mouse_y);  // offset in a wrapped label; its length below the last line
size_t _textarea_pos_from_mouse(const N_GUI_TEXTAREA_DATA *td, ALLEGRO_FONT *font, float mouse_x, float mouse_y, float x,
                                float y, float w, float h, float padding,
                                float scrollbar_size);  // 0 for an empty text; a masked field maps by character

// Bitmap skins. A set bitmap is drawn scaled over the area the themed
// drawing would fill, and replaces that fill; borders, marks and texts are
// still drawn. The bitmaps stay the caller's (kept alive, freed by it); none
// clears a skin. A window that is unknown, or a widget of another kind, is
// left unchanged with a WARNING.
void n_gui_window_set_bitmaps(N_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *body, ALLEGRO_BITMAP *titlebar,
                              int bitmap_mode);  // mode 1 stretch, 2 natural size centred, else fit
void n_gui_slider_set_bitmaps(N_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *track, ALLEGRO_BITMAP *fill,
                              ALLEGRO_BITMAP *handle, ALLEGRO_BITMAP *handle_hover, ALLEGRO_BITMAP *handle_active);
void n_gui_scrollbar_set_bitmaps(N_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *track, ALLEGRO_BITMAP *thumb,
                                 ALLEGRO_BITMAP *thumb_hover, ALLEGRO_BITMAP *thumb_active);
void n_gui_checkbox_set_bitmaps(N_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *unchecked, ALLEGRO_BITMAP *checked,
                                ALLEGRO_BITMAP *hover);
void n_gui_textarea_set_bitmap(N_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *background);
void n_gui_listbox_set_bitmaps(N_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *background, ALLEGRO_BITMAP *item,
                               ALLEGRO_BITMAP *selected);
void n_gui_radiolist_set_bitmaps(N_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *background, ALLEGRO_BITMAP *item,
                                 ALLEGRO_BITMAP *selected);
void n_gui_combobox_set_bitmaps(N_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *background, ALLEGRO_BITMAP *hovered,
                                ALLEGRO_BITMAP *selected);
void n_gui_dropmenu_set_bitmaps(N_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *panel, ALLEGRO_BITMAP *highlighted);
void n_gui_label_set_bitmap(N_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *background);
