// Tab strip over ordinary toggle buttons and windows of the context.
#include "n_gui_tabs.h"
#include "n_gui_kinds.h"
#include "n_gui_rowcolor.h"
#include "n_log.h"

#include <cstdlib>

// Returns a panel with no tabs, in which every tab and content slot holds -1 and active is -1
// until the first tab is added; returns null without a context or memory.
N_GUI_TAB_PANEL *n_gui_tab_create(N_GUI_CTX *ctx, int window_id, N_GUI_TAB_CB on_change, void *user_data, float x,
                                  float y, float tab_w, float tab_h) {
    if (!ctx) return nullptr;
    N_GUI_TAB_PANEL *panel = n_calloc(panel, 1, N_GUI_TAB_PANEL);
    if (!panel) return nullptr;
    panel->ctx = ctx;
    panel->window_id = window_id;
    // -1 marks a slot with no button or no content window, which set_active tests before it closes
    // or opens a window.
    for (int i = 0; i < N_GUI_TABS_MAX; i++) panel->tab_ids[i] = panel->content_ids[i] = -1;
    panel->active = -1;
    panel->x = x;
    panel->y = y;
    panel->tab_w = tab_w;
    panel->tab_h = tab_h;
    panel->on_change = on_change;
    panel->user_data = user_data;
    return panel;
}

int n_gui_tab_add(N_GUI_TAB_PANEL *panel, const char *label) {
    // Fails with -1 on a null label, when the panel already holds N_GUI_TABS_MAX tabs, or when the
    // context refuses the button.
    if (!panel || !label || panel->count >= N_GUI_TABS_MAX) return -1;
    const int index = panel->count;
    // Tabs sit side by side, index i starting at x + i * tab_w: with x 10 and tab_w 80, index 2
    // starts at 170. The panel is the button's user data, so a click comes back to this panel.
    const int id = n_gui_add_button(panel->ctx, panel->window_id, label, 0, _n_gui_tab_button_clicked, panel,
                                    panel->x + static_cast<float>(index) * panel->tab_w, panel->y, panel->tab_w,
                                    panel->tab_h);
    if (id < 0) return -1;
    n_gui_button_set_toggle_mode(panel->ctx, id, 1);
    // Only the first tab starts pressed and active, so one tab shows as selected without a call to
    // set_active.
    n_gui_button_set_toggled(panel->ctx, id, index == 0);
    panel->tab_ids[index] = id;
    panel->count++;
    if (index == 0) panel->active = 0;
    return index;
}

void n_gui_tab_set_content_window(N_GUI_TAB_PANEL *panel, int index, int window_id) {
    // Only tabs already added take a content window.
    if (!panel || index < 0 || index >= panel->count) return;
    panel->content_ids[index] = window_id;
}

void n_gui_tab_set_active(N_GUI_TAB_PANEL *panel, int index) {
    if (!panel || index < 0 || index >= panel->count) return;
    for (int i = 0; i < panel->count; i++) {
        N_GUI_WIDGET *w = n_gui_get_widget(panel->ctx, panel->tab_ids[i]);
        // The kind check skips ids whose widget is missing or is not a button.
        if (w && w->kind == N_GUI_TYPE_BUTTON) n_gui_button_set_toggled(panel->ctx, panel->tab_ids[i], i == index);
        if (i != index && panel->content_ids[i] >= 0) n_gui_close_window(panel->ctx, panel->content_ids[i]);
    }
    // opened after the others closed: a window two tabs share stays open
    // whichever of them is chosen
    if (panel->content_ids[index] >= 0) n_gui_open_window(panel->ctx, panel->content_ids[index]);
    // on_change is not called here, only from a click.
    panel->active = index;
}

int n_gui_tab_get_active(N_GUI_TAB_PANEL *panel) { return panel ? panel->active : -1; }

void n_gui_tab_relayout(N_GUI_TAB_PANEL *panel, float x, float y, float tab_w, float tab_h) {
    if (!panel) return;
    panel->x = x;
    panel->y = y;
    // A width or height of zero or less keeps the old size, while x and y are always taken.
    if (tab_w > 0) panel->tab_w = tab_w;
    if (tab_h > 0) panel->tab_h = tab_h;
    for (int i = 0; i < panel->count; i++)
        if (n_gui_get_widget(panel->ctx, panel->tab_ids[i]))
            _n_gui_place(panel->ctx, panel->window_id, panel->tab_ids[i],
                         panel->x + static_cast<float>(i) * panel->tab_w, panel->y, panel->tab_w, panel->tab_h);
    n_gui_mark_dirty(panel->ctx);
}

void n_gui_tab_free(N_GUI_TAB_PANEL **panel) {
    if (!panel || !*panel) return;
    // Every tab button holds the panel as its callback data, so each is passed to _n_gui_unhook
    // before the panel is freed.
    for (int i = 0; i < (*panel)->count; i++) _n_gui_unhook((*panel)->ctx, (*panel)->tab_ids[i], *panel);
    free(*panel);
    *panel = nullptr;
}

// Finds the clicked button among the tabs, makes that tab active, then reports its index to
// on_change; an id that matches no tab is ignored.
void _n_gui_tab_button_clicked(int widget_id, void *user_data) {
    auto *panel = static_cast<N_GUI_TAB_PANEL *>(user_data);
    if (!panel) return;
    for (int i = 0; i < panel->count; i++) {
        if (panel->tab_ids[i] != widget_id) continue;
        n_gui_tab_set_active(panel, i);
        if (panel->on_change) panel->on_change(i, panel->user_data);
        return;
    }
}
