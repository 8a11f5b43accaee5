// What the pointer-input files share and nothing else uses: the geometry of
// the open list panels (the same for hit-testing and drawing), the content
// origin and hit rectangle of windows, and the per-kind handlers that event
// processing hands presses, drags, releases, hover and the wheel to. All
// coordinates are GUI coordinates; a widget's absolute corner is its
// rectangle plus the window's content origin (ox, oy).
#pragma once

#include "n_gui.h"
#include "n_gui_input.h"

// An open list panel (combo-box drop-down or drop-menu panel) as drawn.
struct NGUI_PANEL {
    float x, y, w, h;
    float row_h;   // height of one row
    float rows_w;  // width of the rows: w less the scrollbar when there is one
    float sb_w;    // scrollbar width, max(10, scrollbar_size)
    int rows;      // rows shown
    int count;     // items or entries
    int scroll;    // 1 when there are more items than rows
};

// The open combo box and drop menu, when they still exist, are open and sit
// in a shown window; a stale one is closed here and none returned.
N_GUI_WIDGET *ngui_open_combo(N_GUI_CTX *ctx);
N_GUI_WIDGET *ngui_open_dropmenu(N_GUI_CTX *ctx);
void ngui_close_window_overlays(N_GUI_CTX *ctx, const N_GUI_WINDOW *win);  // its drop-down and menu panel go with it
int  ngui_combo_panel(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, NGUI_PANEL *out);     // 0 when nothing is shown
int  ngui_dropmenu_panel(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, NGUI_PANEL *out);  // 0 when nothing is shown

// Open overlays first: 1 when one claimed a pointer event (the call ends).
int  ngui_overlay_pointer(N_GUI_CTX *ctx, int type, float x, float y, int dz, int press_edge);

// The line height the widget's text uses: its font's, the default font's, else 16.
float ngui_line_h(N_GUI_CTX *ctx, const N_GUI_WIDGET *wgt);
// Row height of the list kinds: ITEM_H when above the line height, else line height + item_height_pad.
float ngui_row_h(N_GUI_CTX *ctx, const N_GUI_WIDGET *wgt, float item_h);
void ngui_content_origin(const N_GUI_WINDOW *win, float *ox, float *oy);
bool ngui_window_hit(const N_GUI_WINDOW *win, float x, float y);  // edges inclusive; minimised: title bar only
bool ngui_widget_hit(const N_GUI_WIDGET *wgt, float ox, float oy, float x, float y);

/* ---- per-kind pointer handling (n_gui_mouse.cpp) ---- */

// A press edge (RIGHT: a right press) on the widget. 1 when a label started a
// text selection (a body drag of a window without a title bar must not start then).
int  ngui_mouse_press(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, float x, float y, float ox, float oy, int right);
void ngui_mouse_captured(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, float x, float y);                // the captured part follows
void ngui_mouse_pressed_drag(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, float x, float y, float ox, float oy);
void ngui_mouse_hover(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, float x, float y, float ox, float oy);
int  ngui_mouse_wheel(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, float x, float y, float ox, float oy, int dz, int dw);
void ngui_mouse_end_capture(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt);  // the captured widget at the left release

// What a release edge owes once every pressed widget is released.
struct NGUI_RELEASE {
    int button_id;
    N_GUI_BUTTON_CB button_cb;
    void *button_ud;
    int check_id, checked;
    N_GUI_CHECKBOX_CB check_cb;
    void *check_ud;
    int link_id;
    char *link;  // owned: the whole target of a clicked markdown link
    N_GUI_LINK_CB link_cb;
    void *link_ud;
};
void ngui_mouse_release(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, float x, float y, float ox, float oy, NGUI_RELEASE *out);

// The one label or syntax view holding a selection lets it go (unless it is
// EXCEPT): a new selection elsewhere, by pointer or by keyboard, is the one
// PRIMARY offers.
void ngui_clear_label_selection(N_GUI_CTX *ctx, int except);
void ngui_clear_syntax_selection(N_GUI_CTX *ctx, int except);

// A markdown view's word selection round a plain-text offset; a double click
// selects the word at its caret and drops a pending link.
void ngui_markdown_select_word(N_GUI_WIDGET *wgt, size_t offset);
void ngui_markdown_double_click(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt);

int  _scrollbar_wheel(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, int dz);  // 1 consumed
int  _splitpane_on_divider(const N_GUI_WIDGET *wgt, float x, float y, float ox, float oy);
int  _custom_mouse(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, int kind, int button, int wheel, float x, float y);
int  _datagrid_resize_hover(N_GUI_CTX *ctx, float x, float y);
