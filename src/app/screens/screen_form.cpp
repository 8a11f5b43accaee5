#include "screen_form.h"

#include "n_gui_kinds.h"
#include "ui_kit.h"
#include "ui_palette.h"

void form_themed(N_GUI_CTX *g, int id, int role) {
    if (!g || id < 0) return;
    N_GUI_THEME t;
    quorvane_ngui_theme(role, &t);
    n_gui_set_widget_theme(g, id, t);
}

void form_label_kind(N_GUI_CTX *g, int id, int kind) {
    if (!g || id < 0) return;
    static const int slot_of_kind[4] = {UI_COL_MUTED, UI_COL_DANGER, UI_COL_SUCCESS, UI_COL_WARNING};
    N_GUI_THEME t;
    quorvane_ngui_theme(5, &t);
    const uint8_t *c = ui_col(slot_of_kind[kind >= 0 && kind < 4 ? kind : 0]);
    t.text_normal = t.text_hover = t.text_active = al_map_rgb(c[0], c[1], c[2]);
    n_gui_set_widget_theme(g, id, t);
}

int form_window_add(N_GUI_CTX *g, const char *name, float x, float y, float w, float h) {
    if (!g) return -1;
    N_GUI_THEME wt;
    quorvane_ngui_theme(3, &wt);
    n_gui_set_default_theme(g, wt);
    const int win = n_gui_add_window(g, name, x, y, w, h);
    if (win >= 0)
        n_gui_window_set_flags(g, win, N_GUI_WIN_CONTENT_SCROLL | N_GUI_WIN_FIXED | N_GUI_WIN_NO_TITLEBAR | N_GUI_WIN_NO_HSCROLL);
    return win;
}

void form_mark(N_GUI_CTX *g, int window, int id, const char *label) {
    if (!g || id < 0 || window < 0 || !label) return;
    const N_GUI_WIDGET *wg = n_gui_get_widget(g, id);
    const N_GUI_WINDOW *win = n_gui_get_window(g, window);
    if (!wg || !win || !wg->visible) return;
    float x = 0, y = 0, w = 0, h = 0;
    if (!n_gui_widget_screen_rect(g, id, &x, &y, &w, &h)) return;
    const float my = y + h / 2, mx = x + w / 2;
    if (my < win->y || my > win->y + win->h || mx < win->x || mx > win->x + win->w) return;
    ui_mark(label, x, y, w, h);
}
