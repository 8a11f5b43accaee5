// What the toolkit's drawing files share and nothing else uses: state
// colours, bitmap placement, the scrollbar family and the per-kind drawing
// routines that window drawing hands each widget to. Every routine draws into
// the current Allegro target at absolute coordinates (the window's content
// origin plus the widget's position) and never fails: a missing font, bitmap
// or kind data skips the piece that needs it.
#pragma once

#include "n_gui.h"
#include "n_gui_draw.h"

#include <allegro5/allegro_primitives.h>

/* ---- state colours ----
   Pressed (or focused, where a kind says so) takes the active look, else
   the pointer's hover look, else the look at rest. */
inline ALLEGRO_COLOR ngui_state_bg(const N_GUI_THEME *t, int state) {
    if (state & N_GUI_STATE_PRESSED) return t->bg_active;
    return (state & N_GUI_STATE_HOVER) ? t->bg_hover : t->bg_normal;
}
inline ALLEGRO_COLOR ngui_state_border(const N_GUI_THEME *t, int state) {
    if (state & N_GUI_STATE_PRESSED) return t->border_active;
    return (state & N_GUI_STATE_HOVER) ? t->border_hover : t->border_normal;
}
inline ALLEGRO_COLOR ngui_state_text(const N_GUI_THEME *t, int state) {
    if (state & N_GUI_STATE_PRESSED) return t->text_active;
    return (state & N_GUI_STATE_HOVER) ? t->text_hover : t->text_normal;
}

/* ---- bitmaps and rows ---- */
void ngui_draw_bitmap_scaled(ALLEGRO_BITMAP *bmp, float x, float y, float w, float h);            // none: nothing
void ngui_draw_bitmap_mode(ALLEGRO_BITMAP *bmp, int mode, float x, float y, float w, float h);    // 1 stretch, 2 centred, else fit
int  ngui_clamp_first(int first, int count, int rows);  // first visible row, kept where rows still show items

/* ---- scrollbars ----
   One skin from the style; the window's own bars alone round their track. */
struct N_GUI_SB_SKIN {
    ALLEGRO_COLOR track, thumb;
    float padding, corner;
    int rounded;
    float inset;  // track shortened by this at both ends when rounded
};
N_GUI_SB_SKIN _sb_skin(const N_GUI_STYLE *s);
void _draw_scrollbar_track(bool vertical, const N_GUI_SB_SKIN &sk, const N_GUI_THEME *theme, float x, float y, float w,
                           float h);
void _draw_scrollbar_thumb(int state, const N_GUI_SB_SKIN &sk, const N_GUI_THEME *theme, float x, float y, float w,
                           float h);  // nothing for a negative size
// The bars lists, views and text areas draw inside themselves: each stores the
// bar's rectangle in HOT (none: not stored) and draws its thumb hovered while
// HOT says the pointer is over the bar or drags it.
void _draw_rows_scrollbar(int total, int visible, int first, N_GUI_HOT_RECT *hot, const N_GUI_STYLE *s,
                          const N_GUI_THEME *theme, float x, float y, float w, float h);
void _draw_cols_scrollbar(N_GUI_HOT_RECT *hot, const N_GUI_STYLE *s, const N_GUI_THEME *theme, float x, float y,
                          float view_w, float content_w, float scroll);
void _draw_widget_vscrollbar(N_GUI_HOT_RECT *hot, const N_GUI_STYLE *s, const N_GUI_THEME *theme, float x, float y,
                             float w, float view_h, float content_h, float scroll);

/* ---- per-kind drawing (X, Y: the widget's absolute corner) ---- */
void _draw_button(N_GUI_WIDGET *wgt, ALLEGRO_FONT *font, const N_GUI_STYLE *s, float X, float Y);
void _draw_checkbox(N_GUI_WIDGET *wgt, ALLEGRO_FONT *font, const N_GUI_STYLE *s, float X, float Y);
void _draw_slider(N_GUI_WIDGET *wgt, ALLEGRO_FONT *font, const N_GUI_STYLE *s, float X, float Y);
void _draw_scrollbar(N_GUI_WIDGET *wgt, const N_GUI_STYLE *s, float X, float Y);
void _draw_label(N_GUI_WIDGET *wgt, ALLEGRO_FONT *font, const N_GUI_STYLE *s, float X, float Y, float room);
void _draw_textarea(N_GUI_WIDGET *wgt, ALLEGRO_FONT *font, const N_GUI_STYLE *s, float X, float Y);
void ngui_draw_listbox(N_GUI_WIDGET *wgt, ALLEGRO_FONT *font, const N_GUI_STYLE *s, float X, float Y);
void ngui_draw_radiolist(N_GUI_WIDGET *wgt, ALLEGRO_FONT *font, const N_GUI_STYLE *s, float X, float Y);
void ngui_draw_combobox(N_GUI_WIDGET *wgt, ALLEGRO_FONT *font, const N_GUI_STYLE *s, float X, float Y);
void ngui_draw_dropmenu(N_GUI_WIDGET *wgt, ALLEGRO_FONT *font, const N_GUI_STYLE *s, float X, float Y);
void ngui_draw_splitpane(N_GUI_WIDGET *wgt, float X, float Y);
void ngui_draw_progressbar(N_GUI_WIDGET *wgt, ALLEGRO_FONT *font, float X, float Y);
void ngui_draw_hexview(N_GUI_WIDGET *wgt, ALLEGRO_FONT *font, const N_GUI_STYLE *s, float X, float Y);
void ngui_draw_syntaxview(N_GUI_WIDGET *wgt, ALLEGRO_FONT *font, const N_GUI_STYLE *s, float X, float Y);
void ngui_draw_datagrid(N_GUI_WIDGET *wgt, ALLEGRO_FONT *font, const N_GUI_STYLE *s, float X, float Y);
