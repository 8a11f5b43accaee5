// Tab strip: up to 16 toggle buttons side by side in one window, each tab
// optionally tied to a content window that is open exactly while its tab is
// active. The strip only remembers ids: the buttons and windows stay the
// context's, and the strip draws nothing itself.
#pragma once

#include "n_gui.h"

constexpr int N_GUI_TABS_MAX = 16;

using N_GUI_TAB_CB = void (*)(int tab_index, void *user_data);

struct N_GUI_TAB_PANEL {
    N_GUI_CTX *ctx;
    int window_id;                       // holds the tab buttons
    int tab_ids[N_GUI_TABS_MAX];         // -1: free
    int content_ids[N_GUI_TABS_MAX];     // -1: none
    int count;
    int active;                          // -1 before the first tab
    float x, y, tab_w, tab_h;
    N_GUI_TAB_CB on_change;              // after a click made a tab active
    void *user_data;
};

[[nodiscard]] N_GUI_TAB_PANEL *n_gui_tab_create(N_GUI_CTX *ctx, int window_id, N_GUI_TAB_CB on_change, void *user_data,
                                                float x, float y, float tab_w, float tab_h);
int  n_gui_tab_add(N_GUI_TAB_PANEL *panel, const char *label);  // new index, -1
void n_gui_tab_set_content_window(N_GUI_TAB_PANEL *panel, int index, int window_id);
void n_gui_tab_set_active(N_GUI_TAB_PANEL *panel, int index);   // no callback
int  n_gui_tab_get_active(N_GUI_TAB_PANEL *panel);
void n_gui_tab_relayout(N_GUI_TAB_PANEL *panel, float x, float y, float tab_w, float tab_h);
void n_gui_tab_free(N_GUI_TAB_PANEL **panel);
void _n_gui_tab_button_clicked(int widget_id, void *panel);
