/*
 * Shared helpers for the toolkit-drawn form screens, in two families. The pw_* helpers make a
 * full-window scrolling window and themed labels, fields and buttons, and wrap text over fixed
 * rows of labels. They place widgets top to bottom through a pw_place cursor: pw_place_begin sets
 * the title and Back and starts below the header, each placing call sets one rect and moves down,
 * and pw_place_end hands the window to quorvane_ngui_form_place. The form_* helpers build and lay
 * out a fixed one-field form (title, Back, prompt, field, action, status) from a form_def. Both
 * draw paths mark each widget's screen rect with its text through ui_mark, and a refusal
 * fingerprint stored in the app lets the first edit after a refused submit clear that error.
 */
#include "screen_form.h"

#include "app.h"
#include "n_gui_display.h"
#include "n_gui_kinds.h"
#include "n_gui_text.h"
#include "quorvane_crypto.h"
#include "quorvane_msg.h"
#include "screen_modal.h"
#include "ui_kit.h"
#include "ui_palette.h"

#include <allegro5/allegro_primitives.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

// A null context or negative id is ignored, so callers may pass ids whose creation failed.
void form_themed(N_GUI_CTX *g, int id, int role) {
    if (g && id >= 0) quorvane_ngui_themed(g, id, role);
}

// kind 0 to 3 picks muted, danger, success or warning text. Any other value falls back to muted.
void form_label_kind(N_GUI_CTX *g, int id, int kind) {
    if (!g || id < 0) return;
    static const int slot_of_kind[4] = {UI_COL_MUTED, UI_COL_DANGER, UI_COL_SUCCESS, UI_COL_WARNING};
    N_GUI_THEME t;
    quorvane_ngui_theme(5, &t);
    const uint8_t *c = ui_col(slot_of_kind[kind >= 0 && kind < 4 ? kind : 0]);
    t.text_normal = t.text_hover = t.text_active = al_map_rgb(c[0], c[1], c[2]);
    n_gui_set_widget_theme(g, id, t);
}

// Same setup as pw_window, but without horizontal scroll; the window's rect is the one given.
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

// Only a visible widget whose rect's centre lies inside its window is marked, so a widget scrolled
// out of view is not found.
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

// True only when the last note recorded an emptying, the text is still empty (or null), and no
// more than QV_CLICK_GAP has passed since. A null tracker never repeats.
bool form_emptied_repeat(const form_emptied *e, const char *typed) {
    return e && e->set && (!typed || !typed[0]) && n_gui_get_time() - e->at <= QV_CLICK_GAP;
}

void form_emptied_note(form_emptied *e, bool had_text, const char *left) {
    if (!e) return;
    // set means text existed and nothing is left. The time is recorded on every note, whether or
    // not set holds.
    e->set = had_text && left && !left[0];
    e->at = n_gui_get_time();
}

namespace {

}  // namespace

// The window covers the whole display as it is at creation. pw_place_end fits it again on each
// layout.
int32_t pw_window(quorvane_app *app, const char *name) {
    if (!app->gui) return -1;
    N_GUI_THEME wt;
    quorvane_ngui_theme(3, &wt);
    n_gui_set_default_theme(app->gui, wt);
    const int32_t win = n_gui_add_window(app->gui, name, 0, 0, static_cast<float>(app->disp_w), static_cast<float>(app->disp_h));
    if (win >= 0) n_gui_window_set_flags(app->gui, win, N_GUI_WIN_CONTENT_SCROLL | N_GUI_WIN_FIXED | N_GUI_WIN_NO_TITLEBAR);
    return win;
}

int32_t pw_label(quorvane_app *app, int32_t win, const char *text, int muted) {
    // Widgets start 10x10 at the origin; their real rects come from the placing calls.
    const int32_t id = n_gui_add_label(app->gui, win, text, N_GUI_ALIGN_LEFT, 0, 0, 10, 10);
    if (id >= 0) form_themed(app->gui, id, muted ? QV_ROLE_MUTED : QV_ROLE_TITLE);
    return id;
}

void pw_labels(quorvane_app *app, int32_t win, int32_t *ids, int n, int muted) {
    for (int i = 0; i < n; i++) ids[i] = pw_label(app, win, "", muted);
}

void form_refuse(quorvane_app *app, const char *text) {
    set_status(app, QV_ST_ERROR, text);
    // The low bit is forced to 1, so status_refusal 0 can mean no refusal is pending.
    app->status_refusal = pw_fingerprint(app->status, std::strlen(app->status)) | 1;  // never 0
}

void form_field_edited(int, const char *, void *user) {
    auto *app = static_cast<quorvane_app *>(user);
    // Any edit clears the marker. The status is blanked only if it is still that same error; a
    // message shown since then stays.
    if (!app || !app->status_refusal) return;
    const bool still = app->status_kind == QV_ST_ERROR &&
                       (pw_fingerprint(app->status, std::strlen(app->status)) | 1) == app->status_refusal;
    app->status_refusal = 0;
    if (still) set_status(app, QV_ST_PROGRESS, "");
}

void form_name_too_long(char *out, size_t cap, size_t have) {
    // Example: a 90-byte name gives the limit and "this one has 90."
    std::snprintf(out, cap, "A display name holds at most %zu bytes; this one has %zu.", QV_MSG_PROFILE_NAME_MAX, have);
}

int32_t pw_field(quorvane_app *app, int32_t win, size_t max, int masked) {
    // form_field_edited is attached to every field made here, so typing in any of them can clear a
    // refusal.
    const int32_t id = n_gui_add_textarea(app->gui, win, 0, max, form_field_edited, app, 0, 0, 10, 10);
    if (id < 0) return id;
    form_themed(app->gui, id, QV_ROLE_INPUT);
    if (masked) n_gui_textarea_set_mask_char(app->gui, id, '*');
    return id;
}

int32_t pw_button(quorvane_app *app, int32_t win, const char *label, N_GUI_BUTTON_CB cb, int role) {
    const int32_t id = n_gui_add_button(app->gui, win, label, N_GUI_SHAPE_ROUNDED, cb, app, 0, 0, 10, 10);
    if (id >= 0) form_themed(app->gui, id, role);
    return id;
}

int pw_wrap(quorvane_app *app, const char *text, const int32_t *ids, int n, float width) {
    char lines[QV_FORM_TEXT_LINES][QV_MODAL_LINE_MAX + 1];
    // At most QV_FORM_TEXT_LINES rows are used; a larger n is clipped. Rows past the wrapped count
    // are emptied and hidden, and null or empty text hides them all. The return value is the
    // number of rows shown.
    n = std::min(n, QV_FORM_TEXT_LINES);
    int used = text && *text ? modal_wrap(app->font, text, width, lines, n) : 0;
    for (int i = 0; i < n; i++) {
        n_gui_label_set_text(app->gui, ids[i], i < used ? lines[i] : "");
        n_gui_set_widget_visible(app->gui, ids[i], i < used);
    }
    // the status line may name what the user typed
    quorvane_cleanse(lines, sizeof lines);
    return used;
}

int pw_status(quorvane_app *app, const int32_t *ids, int n, float width) {
    // Every row is coloured for the status kind, an out-of-range kind counting as muted, before
    // the notice text is wrapped over them.
    static const int slot_of_kind[4] = {UI_COL_MUTED, UI_COL_DANGER, UI_COL_SUCCESS, UI_COL_WARNING};
    const int kind = app->status_kind >= 0 && app->status_kind < 4 ? app->status_kind : 0;
    N_GUI_THEME t;
    quorvane_ngui_theme(QV_ROLE_MUTED, &t);
    const uint8_t *c = ui_col(slot_of_kind[kind]);
    t.text_normal = t.text_hover = t.text_active = al_map_rgb(c[0], c[1], c[2]);
    for (int i = 0; i < n; i++) n_gui_set_widget_theme(app->gui, ids[i], t);
    return pw_wrap(app, app_notice_text(app), ids, n, width);
}

void pw_clear(quorvane_app *app, int32_t field) {
    if (app->gui && field >= 0) n_gui_textarea_set_text(app->gui, field, "");
}

void pw_wipe_unless(quorvane_app *app, int screen, const int32_t *fields, int n) {
    // This does nothing while the given screen is current. Fields that are already empty are left
    // alone.
    if (!app->gui || app->screen == screen) return;
    for (int i = 0; i < n; i++)
        if (fields[i] >= 0 && n_gui_textarea_get_text_length(app->gui, fields[i])) pw_clear(app, fields[i]);
}

bool pw_same(const char *a, const char *b) {
    // Different lengths return false at once. Equal lengths are compared with quorvane_ct_eq over
    // that length.
    const size_t n = std::strlen(a);
    return n == std::strlen(b) && quorvane_ct_eq(a, b, n);
}

uint64_t pw_fingerprint(const void *p, size_t n) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    // Each byte is XORed in, then multiplied, with wrap-around modulo 2^64. Empty input returns
    // the starting value.
    for (size_t i = 0; i < n; i++) h = (h ^ static_cast<const uint8_t *>(p)[i]) * 1099511628211ull;
    return h;
}

const char *pw_text(quorvane_app *app, int32_t field) {
    // Never returns null: no GUI, a negative id or a missing text all give "".
    const char *t = app->gui && field >= 0 ? n_gui_textarea_get_text(app->gui, field) : nullptr;
    return t ? t : "";
}

int pw_shown(quorvane_app *app, int32_t id) {
    // With no GUI or an unknown id, a widget counts as hidden.
    const N_GUI_WIDGET *w = app->gui ? n_gui_get_widget(app->gui, id) : nullptr;
    return w && w->visible;
}

// The header is the taller of a text line plus 16*s, or 50*s, with 8*s added below.
float pw_header(quorvane_app *app) { return std::max(16 * app->scale + ui_line_h(app->font), 50 * app->scale) + 8 * app->scale; }

// The display width minus 16*s on each side, less 8 more.
float pw_text_width(quorvane_app *app) { return static_cast<float>(app->disp_w) - 32 * app->scale - 8; }

pw_place pw_place_begin(quorvane_app *app, int32_t win, int32_t title, int32_t back) {
    const float s = app->scale, lh = ui_line_h(app->font), W = static_cast<float>(app->disp_w);
    N_GUI_CTX *g = app->gui;
    if (N_GUI_WIDGET *t = n_gui_get_widget(g, title)) t->font = app->font_bold;  // the fonts change with the scale
    const char *tt = n_gui_label_get_text(g, title);
    // The title is as wide as its bold text plus 16, or half the display without that text or
    // font. It is capped to leave room for Back.
    const float tw = tt && app->font_bold ? static_cast<float>(al_get_text_width(app->font_bold, tt)) + 16 : W / 2;
    n_gui_widget_set_rect(g, title, 16 * s, 16 * s, std::min(tw, W - 32 * s - 128 * s), lh);
    if (back >= 0) n_gui_widget_set_rect(g, back, W - 16 * s - 120 * s, 10 * s, 120 * s, 40 * s);
    // The cursor starts 16*s in, with the display width less 32*s, and 8*s below the header.
    return pw_place{app, win, s, lh, 16 * s, W - 32 * s, pw_header(app) + 8 * s};
}

void pw_place_lines(pw_place *p, const int32_t *ids, int n) {
    for (int i = 0; i < n; i++) {
        // Hidden rows are skipped and do not advance the cursor.
        if (!pw_shown(p->app, ids[i])) continue;
        n_gui_widget_set_rect(p->app->gui, ids[i], p->x, p->y, p->w, p->lh);
        p->y += p->lh + 2;
    }
}

void pw_place_field(pw_place *p, int32_t label, int32_t field) {
    // Label and field are placed together only when the field is shown. Together they use lh+4
    // plus 52*s of height.
    if (!pw_shown(p->app, field)) return;
    n_gui_widget_set_rect(p->app->gui, label, p->x, p->y, p->w, p->lh);
    p->y += p->lh + 4;
    n_gui_widget_set_rect(p->app->gui, field, p->x, p->y, p->w, 40 * p->s);
    p->y += 40 * p->s + 12 * p->s;
}

void pw_place_button(pw_place *p, int32_t id) {
    // A hidden button takes no space; a shown one uses 42*s plus a 12*s gap.
    if (!pw_shown(p->app, id)) return;
    n_gui_widget_set_rect(p->app->gui, id, p->x, p->y, p->w, 42 * p->s);
    p->y += 42 * p->s + 12 * p->s;
}

void pw_place_gap(pw_place *p, float gap) { p->y += gap; }

void pw_place_end(pw_place *p) {
    // This must come after the placing calls, which only set rects.
    quorvane_ngui_form_place(p->app->gui, p->win, static_cast<float>(p->app->disp_w), static_cast<float>(p->app->disp_h), 0, 0);
}

void pw_draw(quorvane_app *app, int32_t win) {
    if (!app->gui) return;
    n_gui_draw(app->gui);
    quorvane_ngui_form_divider(app->gui, win, 0, static_cast<float>(app->disp_w), pw_header(app));
    // where a test driving the window from outside finds each button and
    // field, and reads what the form says: buttons by their label, labels
    // by their text, a field by the label placed just before it
    const N_GUI_WINDOW *w = n_gui_get_window(app->gui, win);
    const char *named = "";
    // named carries the last label's text forward, so a field is marked "field: " plus the label
    // placed before it, or just "field: " if there is none.
    for (const LIST_NODE *n = w && w->widgets ? w->widgets->start : nullptr; n; n = n->next) {
        const auto *wg = static_cast<const N_GUI_WIDGET *>(n->ptr);
        if (wg->kind == N_GUI_TYPE_LABEL) {
            named = n_gui_label_get_text(app->gui, wg->id);
            if (named && *named) form_mark(app->gui, win, wg->id, named);
        } else if (wg->kind == N_GUI_TYPE_BUTTON) {
            form_mark(app->gui, win, wg->id, n_gui_button_get_label(app->gui, wg->id));
        } else if (wg->kind == N_GUI_TYPE_TEXTAREA) {
            form_mark(app->gui, win, wg->id, (std::string("field: ") + (named ? named : "")).c_str());
        }
    }
}

/* ---- the instance screens' one-field forms ---- */

void form_theme(quorvane_app *app, int32_t id, int role) { form_themed(app->gui, id, role); }

int32_t form_window(quorvane_app *app, const char *name) {
    N_GUI_CTX *g = app->gui;
    // the widgets' default: the page's own colours, no border
    const ALLEGRO_COLOR bg = ui_al_col(UI_COL_WINDOW), fg = ui_al_col(UI_COL_TEXT);
    n_gui_set_default_theme(g, n_gui_make_theme(bg, bg, bg, bg, bg, bg, fg, fg, fg, 0, 0, 0));
    const int32_t win = n_gui_add_window(g, name, 0, 0, static_cast<float>(app->disp_w), static_cast<float>(app->disp_h));
    // Unlike pw_window, this window does not scroll its content.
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
    // The same kind-to-colour mapping as pw_status, out-of-range kinds counting as muted.
    return slot_of_kind[app->status_kind >= 0 && app->status_kind < 4 ? app->status_kind : 0];
}

void form_build(quorvane_app *app, form_ids *ids, const form_def &def) {
    // Building only happens while win is negative, so calling this each frame builds once. If the
    // window fails, the other ids stay untouched.
    if (!app->gui || ids->win >= 0) return;
    ids->win = form_window(app, def.window);
    if (ids->win < 0) return;
    ids->title = form_label(app, ids->win, def.title, 4);
    ids->back = form_button(app, ids->win, def.back, def.on_back, 1);
    ids->prompt = form_label(app, ids->win, def.prompt, 5);
    // The field gets no edited callback, so typing here does not clear a refusal.
    ids->field = n_gui_add_textarea(app->gui, ids->win, 0, def.field_max, nullptr, app, 0, 0, 10, 10);
    form_theme(app, ids->field, 2);
    ids->action = form_button(app, ids->win, def.action, def.on_action, 0);
    ids->status = form_label(app, ids->win, "", 5);
}

float form_header_y(const quorvane_app *app) {
    const float pad = 16 * app->scale;
    return ui_hdr_y(pad, ui_line_h(app->font), 40 * app->scale, app->scale, pad);
}

void form_layout(quorvane_app *app, const form_ids *ids, float title_w) {
    N_GUI_CTX *g = app->gui;
    if (!g || ids->win < 0) return;
    const float s = app->scale, W = static_cast<float>(app->disp_w), pad = 16 * s, lh = ui_line_h(app->font), hy = form_header_y(app);
    // Rects are recomputed from the current scale and display on each call. The prompt sits pad
    // below the header, the field below it, the 180*s action button below that, and the status
    // under the action.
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
    // x, y, w and h are read only when the rect call succeeds.
    if (app->gui && id >= 0 && n_gui_widget_screen_rect(app->gui, id, &x, &y, &w, &h)) ui_mark(label, x, y, w, h);
}

void form_status_label(quorvane_app *app, int32_t id) {
    if (!app->gui || id < 0) return;
    N_GUI_THEME t;
    quorvane_ngui_theme(5, &t);
    t.text_normal = t.text_hover = t.text_active = ui_al_col(form_status_slot(app));
    n_gui_set_widget_theme(app->gui, id, t);
    // The colour and text are refreshed from the app's status on every draw.
    n_gui_label_set_text(app->gui, id, app_notice_text(app));
}

void form_draw(quorvane_app *app, const form_ids *ids, const char *const labels[3]) {
    N_GUI_CTX *g = app->gui;
    if (!g || ids->win < 0) return;
    form_status_label(app, ids->status);
    // The title's font is set each draw, falling back to the regular font when there is no bold
    // one.
    if (N_GUI_WIDGET *w = n_gui_get_widget(g, ids->title)) w->font = app->font_bold ? app->font_bold : app->font;
    n_gui_draw(g);
    const float pad = 16 * app->scale;
    quorvane_ngui_form_divider(g, ids->win, pad, static_cast<float>(app->disp_w) - 2 * pad, form_header_y(app));
    // labels[0], [1] and [2] name Back, the field and the action, in that order.
    form_mark(app, ids->back, labels[0]);
    form_mark(app, ids->field, labels[1]);
    form_mark(app, ids->action, labels[2]);
    if (const char *said = app_notice_text(app); said[0]) form_mark(app, ids->status, said);  // where a test reads what the screen said
}
