#include "screen_form.h"

#include "app.h"
#include "n_gui_display.h"
#include "n_gui_kinds.h"
#include "n_gui_text.h"
#include "ui_palette.h"

#include <algorithm>
#include <allegro5/allegro_primitives.h>

namespace {

float line_h(const quorvane_app *app) { return app->font ? static_cast<float>(al_get_font_line_height(app->font)) : 16.0f; }

}  // namespace

void form_ids_reset(form_ids *ids) { ids->win = ids->title = ids->back = ids->prompt = ids->field = ids->action = ids->status = -1; }

void form_theme(quorvane_app *app, int32_t id, int role) {
    if (!app->gui || id < 0) return;
    N_GUI_THEME t;
    quorvane_ngui_theme(role, &t);
    n_gui_set_widget_theme(app->gui, id, t);
}

int32_t form_window(quorvane_app *app, const char *name) {
    N_GUI_CTX *g = app->gui;
    // the widgets' default: the page's own colours, no border
    const ALLEGRO_COLOR bg = ui_al_col(UI_COL_WINDOW), fg = ui_al_col(UI_COL_TEXT);
    n_gui_set_default_theme(g, n_gui_make_theme(bg, bg, bg, bg, bg, bg, fg, fg, fg, 0, 0, 0));
    const int32_t win = n_gui_add_window(g, name, 0, 0, static_cast<float>(app->disp_w), static_cast<float>(app->disp_h));
    if (win >= 0) n_gui_window_set_flags(g, win, N_GUI_WIN_FIXED | N_GUI_WIN_NO_TITLEBAR);
    return win;
}

int32_t form_label(quorvane_app *app, int32_t win, const char *text, int role) {
    const int32_t id = n_gui_add_label(app->gui, win, text, N_GUI_ALIGN_LEFT, 0, 0, 10, 10);
    form_theme(app, id, role);
    return id;
}

int32_t form_button(quorvane_app *app, int32_t win, const char *label, void (*cb)(int, void *), int role) {
    const int32_t id = n_gui_add_button(app->gui, win, label, N_GUI_SHAPE_ROUNDED, cb, app, 0, 0, 10, 10);
    form_theme(app, id, role);
    return id;
}

int form_status_slot(const quorvane_app *app) {
    static const int slot_of_kind[4] = {UI_COL_MUTED, UI_COL_DANGER, UI_COL_SUCCESS, UI_COL_WARNING};
    return slot_of_kind[app->status_kind >= 0 && app->status_kind < 4 ? app->status_kind : 0];
}

void form_build(quorvane_app *app, form_ids *ids, const form_spec &spec) {
    if (!app->gui || ids->win >= 0) return;
    ids->win = form_window(app, spec.window);
    if (ids->win < 0) return;
    ids->title = form_label(app, ids->win, spec.title, 4);
    ids->back = form_button(app, ids->win, spec.back, spec.on_back, 1);
    ids->prompt = form_label(app, ids->win, spec.prompt, 5);
    ids->field = n_gui_add_textarea(app->gui, ids->win, 0, spec.field_max, nullptr, app, 0, 0, 10, 10);
    form_theme(app, ids->field, 2);
    ids->action = form_button(app, ids->win, spec.action, spec.on_action, 0);
    ids->status = form_label(app, ids->win, "", 5);
}

float form_header_y(const quorvane_app *app) {
    const float pad = 16 * app->scale;
    return ui_hdr_y(pad, line_h(app), 40 * app->scale, app->scale, pad);
}

void form_layout(quorvane_app *app, const form_ids *ids, float title_w) {
    N_GUI_CTX *g = app->gui;
    if (!g || ids->win < 0) return;
    const float s = app->scale, W = static_cast<float>(app->disp_w), pad = 16 * s, lh = line_h(app), hy = form_header_y(app);
    quorvane_ngui_form_place(g, ids->win, W, static_cast<float>(app->disp_h), 0, 0);
    n_gui_widget_set_rect(g, ids->title, pad, pad, std::max(1.0f, title_w), lh);
    n_gui_widget_set_rect(g, ids->back, W - pad - 120 * s, pad - 6 * s, 120 * s, 40 * s);
    n_gui_widget_set_rect(g, ids->prompt, pad, hy + pad, W - 2 * pad, lh);
    const float yf = hy + pad + lh + 4, ya = yf + 40 * s + pad;
    n_gui_widget_set_rect(g, ids->field, pad, yf, W - 2 * pad, 40 * s);
    n_gui_widget_set_rect(g, ids->action, pad, ya, 180 * s, 40 * s);
    n_gui_widget_set_rect(g, ids->status, pad, ya + 40 * s + 6, W - 2 * pad, lh);
}

void form_mark(quorvane_app *app, int32_t id, const char *label) {
    float x, y, w, h;
    if (app->gui && id >= 0 && n_gui_widget_screen_rect(app->gui, id, &x, &y, &w, &h)) ui_mark(label, x, y, w, h);
}

void form_status_label(quorvane_app *app, int32_t id) {
    if (!app->gui || id < 0) return;
    N_GUI_THEME t;
    quorvane_ngui_theme(5, &t);
    t.text_normal = t.text_hover = t.text_active = ui_al_col(form_status_slot(app));
    n_gui_set_widget_theme(app->gui, id, t);
    n_gui_label_set_text(app->gui, id, app->status);
}

void form_draw(quorvane_app *app, const form_ids *ids, const char *const labels[3]) {
    N_GUI_CTX *g = app->gui;
    if (!g || ids->win < 0) return;
    form_status_label(app, ids->status);
    if (N_GUI_WIDGET *w = n_gui_get_widget(g, ids->title)) w->font = app->font_bold ? app->font_bold : app->font;
    n_gui_draw(g);
    const float pad = 16 * app->scale;
    quorvane_ngui_form_divider(g, ids->win, pad, static_cast<float>(app->disp_w) - 2 * pad, form_header_y(app));
    form_mark(app, ids->back, labels[0]);
    form_mark(app, ids->field, labels[1]);
    form_mark(app, ids->action, labels[2]);
    if (app->status[0]) form_mark(app, ids->status, app->status);  // where a test reads what the screen said
}
