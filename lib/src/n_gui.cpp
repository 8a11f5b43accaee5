// The toolkit's context: creation and release, the themes and the style it
// hands to windows and widgets, the cursor request, the redraw rule, the time
// source, and the display size that windows are placed against.
#include "n_clipboard.h"
#include "n_gui.h"
#include "n_gui_internal.h"
#include "n_gui_text.h"
#include "n_log.h"

#include <openssl/crypto.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <initializer_list>

/* ---- time ---- */

static double (*time_source)() = nullptr;

// Every timed decision below (the redraw window, caret blink phases, the next redraw edge) reads
// the clock through here, so an installed source replaces Allegro's clock for all of them
// together.
double n_gui_get_time() { return time_source ? time_source() : al_get_time(); }

// Passing nullptr puts Allegro's own clock back in use.
void n_gui_set_time_source(double (*now)()) { time_source = now; }

/* ---- contexts alive ---- */

// The clipboard service is the process's: a context made before the last
// one goes (a theme change builds the new one first) keeps what the
// process offers, and the service stops with the last context.
static std::atomic<int> s_live_contexts{0};

/* ---- shared helpers ---- */

N_GUI_WIDGET *ngui_widget_of(N_GUI_CTX *ctx, int id, int kind) {
    // Returns the widget only when the id resolves, its kind matches, and it carries data, so
    // callers may cast data to that kind's struct without further checks. Any mismatch gives
    // nullptr.
    N_GUI_WIDGET *wgt = n_gui_get_widget(ctx, id);
    if (!wgt || wgt->kind != kind || !wgt->data) return nullptr;
    return wgt;
}

// A widget's own font wins; otherwise the context's default. With no widget font and a null ctx
// the result is nullptr.
ALLEGRO_FONT *ngui_widget_font(N_GUI_CTX *ctx, const N_GUI_WIDGET *wgt) {
    if (wgt && wgt->font) return wgt->font;
    return ctx ? ctx->default_font : nullptr;
}

// The zero-filled allocation supplies the terminator, since memcpy copies only the n visible
// bytes. A null text gives nullptr, and "" gives a one-byte empty string; expr is only passed
// through for the allocator's report.
char *ngui_strdup(const char *text, const char *expr) {
    if (!text) return nullptr;
    size_t n = strlen(text);
    char *copy = static_cast<char *>(_n_calloc(expr, n + 1, sizeof(char), "char", __FILE__, __func__, __LINE__));
    if (copy) memcpy(copy, text, n);
    return copy;
}

// An empty or null text clears the slot, so a slot never holds "". The result is 0 only when the
// copy fails, and the old text then stays in place.
int ngui_replace_text(char **slot, const char *text, const char *expr) {
    if (!text || !text[0]) {
        free(*slot);
        *slot = nullptr;
        return 1;
    }
    // the copy comes first: TEXT may be the very string the slot holds
    char *copy = ngui_strdup(text, expr);
    if (!copy) return 0;
    free(*slot);
    *slot = copy;
    return 1;
}

// The n bytes are cleansed before the free, so freed memory keeps none of their content; n must
// not exceed the block's size. A null pointer is ignored.
void ngui_wipe_free(void *p, size_t n) {
    if (!p) return;
    OPENSSL_cleanse(p, n);
    free(p);
}

/* ---- themes and style ---- */

N_GUI_THEME n_gui_make_theme(ALLEGRO_COLOR bg_normal, ALLEGRO_COLOR bg_hover, ALLEGRO_COLOR bg_active,
                             ALLEGRO_COLOR border_normal, ALLEGRO_COLOR border_hover, ALLEGRO_COLOR border_active,
                             ALLEGRO_COLOR text_normal, ALLEGRO_COLOR text_hover, ALLEGRO_COLOR text_active,
                             float border_thickness, float corner_rx, float corner_ry) {
    // The selection colour is not a parameter; a theme that wants another sets it afterwards, as
    // the titlebar button theme does.
    N_GUI_THEME t;
    t.bg_normal = bg_normal;
    t.bg_hover = bg_hover;
    t.bg_active = bg_active;
    t.border_normal = border_normal;
    t.border_hover = border_hover;
    t.border_active = border_active;
    t.text_normal = text_normal;
    t.text_hover = text_hover;
    t.text_active = text_active;
    t.border_thickness = border_thickness;
    t.corner_rx = corner_rx;
    t.corner_ry = corner_ry;
    t.selection_color = ngui_rgba(50, 100, 200, 120);
    return t;
}

// Dark, slightly translucent backgrounds that grow lighter from normal to hover to active, a
// 1-pixel border and corners of radius 4.
N_GUI_THEME n_gui_default_theme() {
    return n_gui_make_theme(ngui_rgba(50, 50, 60, 230), ngui_rgba(70, 70, 85, 240), ngui_rgba(90, 90, 110, 250),
                            ngui_rgba(120, 120, 140, 255), ngui_rgba(160, 160, 180, 255),
                            ngui_rgba(200, 200, 220, 255), ngui_rgba(220, 220, 220, 255),
                            ngui_rgba(255, 255, 255, 255), ngui_rgba(255, 255, 255, 255), 1, 4, 4);
}

// Titlebar buttons are invisible at rest (transparent background and borders, thickness 0) and
// show only a light wash on hover or press; text selection is transparent too.
N_GUI_THEME n_gui_default_tb_btn_theme() {
    N_GUI_THEME t = n_gui_make_theme(ngui_rgba(0, 0, 0, 0), ngui_rgba(255, 255, 255, 40), ngui_rgba(255, 255, 255, 80),
                                     ngui_rgba(0, 0, 0, 0), ngui_rgba(0, 0, 0, 0), ngui_rgba(0, 0, 0, 0),
                                     ngui_rgba(200, 200, 200, 255), ngui_rgba(255, 255, 255, 255),
                                     ngui_rgba(255, 255, 255, 255), 0, 2, 2);
    t.selection_color = ngui_rgba(0, 0, 0, 0);
    return t;
}

// The close button is a titlebar button with red hover and press backgrounds.
N_GUI_THEME n_gui_default_tb_close_theme() {
    N_GUI_THEME t = n_gui_default_tb_btn_theme();
    t.bg_hover = ngui_rgba(232, 17, 35, 220);
    t.bg_active = ngui_rgba(200, 10, 25, 255);
    return t;
}

// The scrollbar thumb and link colours here are starting points: n_gui_new_ctx and
// n_gui_set_default_theme pass them through the derive functions below, which may move them
// towards the theme's text.
N_GUI_STYLE n_gui_default_style() {
    N_GUI_STYLE s;
    s.titlebar_h = 28;
    s.min_win_w = 120;
    s.min_win_h = 60;
    s.title_padding = 8;
    s.title_max_w_reserve = 16;
    s.tb_btn_size = 0;
    s.tb_btn_spacing = 2;
    s.tb_btn_right_margin = 4;
    s.tb_btn_glyph_thickness = 1.5f;
    s.scrollbar_size = 12;
    s.scrollbar_thumb_min = 16;
    s.scrollbar_thumb_padding = 2;
    s.scrollbar_thumb_corner_r = 3;
    s.scrollbar_track_color = ngui_rgba(40, 40, 50, 200);
    s.scrollbar_thumb_color = ngui_rgba(120, 120, 140, 220);
    s.global_scrollbar_size = 14;
    s.global_scrollbar_thumb_min = 20;
    s.global_scrollbar_thumb_padding = 2;
    s.global_scrollbar_thumb_corner_r = 4;
    s.global_scrollbar_border_thickness = 1;
    s.global_scrollbar_track_color = ngui_rgba(30, 30, 40, 200);
    s.global_scrollbar_thumb_color = ngui_rgba(100, 100, 120, 220);
    s.global_scrollbar_thumb_border_color = ngui_rgba(140, 140, 160, 255);
    s.grip_size = 12;
    s.grip_line_thickness = 1;
    s.grip_color = ngui_rgba(160, 160, 180, 200);
    s.slider_track_size = 6;
    s.slider_track_corner_r = 3;
    s.slider_track_border_thickness = 1;
    s.slider_handle_min_r = 4;
    s.slider_handle_edge_offset = 2;
    s.slider_handle_border_thickness = 1.5f;
    s.slider_value_label_offset = 8;
    s.tooltip_delay = 0.6;
    s.tooltip_bg_color = ngui_rgba(28, 30, 36, 240);
    s.tooltip_border_color = ngui_rgba(110, 115, 130, 255);
    s.tooltip_text_color = ngui_rgba(225, 225, 230, 255);
    s.tooltip_max_w = 480;
    s.textarea_padding = 4;
    s.textarea_cursor_width = 2;
    s.textarea_cursor_blink_period = 1;
    s.checkbox_max_size = 20;
    s.checkbox_mark_margin = 4;
    s.checkbox_mark_thickness = 2;
    s.checkbox_label_gap = 10;
    s.checkbox_label_offset = 6;
    s.radio_circle_min_r = 4;
    s.radio_circle_border_thickness = 1.5f;
    s.radio_inner_offset = 3;
    s.radio_label_gap = 6;
    s.listbox_default_item_height = 20;
    s.radiolist_default_item_height = 22;
    s.combobox_max_visible = 6;
    s.dropmenu_max_visible = 12;
    s.item_text_padding = 6;
    s.item_selection_inset = 1;
    s.item_height_pad = 4;
    s.dropdown_arrow_reserve = 16;
    s.dropdown_arrow_thickness = 1.5f;
    s.dropdown_arrow_half_h = 3;
    s.dropdown_arrow_half_w = 5;
    s.dropdown_border_thickness = 1;
    s.shape_mode = -1;
    s.label_padding = 4;
    s.link_underline_thickness = 1;
    s.link_color_normal = ngui_rgba(80, 140, 220, 255);
    s.link_color_hover = ngui_rgba(120, 180, 255, 255);
    s.scroll_step = 20;
    s.global_scroll_step = 30;
    s.combobox_max_dropdown_width = 0;
    return s;
}

static double linear_channel(float v) { return v <= 0.03928f ? v / 12.92 : pow((v + 0.055) / 1.055, 2.4); }

// Weighted sum of the linear channels; alpha is ignored, so callers flatten colours first. White
// gives 1 and black gives 0.
static double rel_luminance(ALLEGRO_COLOR c) {
    return 0.2126 * linear_channel(c.r) + 0.7152 * linear_channel(c.g) + 0.0722 * linear_channel(c.b);
}

// Always at least 1, whichever colour is lighter: white against black gives 1.05/0.05 = 21.
static double contrast_ratio(ALLEGRO_COLOR a, ALLEGRO_COLOR b) {
    const double la = rel_luminance(a), lb = rel_luminance(b);
    return la > lb ? (la + 0.05) / (lb + 0.05) : (lb + 0.05) / (la + 0.05);
}

// Colours are premultiplied, as the default blender takes them: C lands on
// what is under it as C + UNDER x (1 - alpha).
static ALLEGRO_COLOR drawn_over(ALLEGRO_COLOR c, ALLEGRO_COLOR under) {
    // The result is always opaque. For example, c = (0.2, 0.2, 0.2, 0.5) over white gives 0.2 + 1
    // × 0.5 = 0.7 per channel, and each channel is capped at 1.
    const float k = 1 - c.a;
    return ALLEGRO_COLOR{fminf(c.r + under.r * k, 1), fminf(c.g + under.g * k, 1), fminf(c.b + under.b * k, 1), 1};
}

// A window's body as drawn: a translucent background over more of itself
// (a field on its window's body) comes to its straight colour, BG / alpha.
static ALLEGRO_COLOR body_colour(ALLEGRO_COLOR bg) {
    // For example, bg.r = 0.1 at alpha 0.5 becomes 0.2. Fully opaque or fully transparent
    // backgrounds keep their channels, only made opaque.
    if (bg.a > 0 && bg.a < 1)
        return ALLEGRO_COLOR{fminf(bg.r / bg.a, 1), fminf(bg.g / bg.a, 1), fminf(bg.b / bg.a, 1), 1};
    bg.a = 1;
    return bg;
}

// Returns c unchanged when it already reaches the target, and also when even TOWARD would not,
// because moving would then give up c's hue for nothing. toward takes c's alpha so that the blend
// keeps c's transparency. A ratio of 4.5 makes the target 4.55.
ALLEGRO_COLOR ngui_contrasting(ALLEGRO_COLOR c, ALLEGRO_COLOR toward, ALLEGRO_COLOR under, ALLEGRO_COLOR bg,
                               float ratio) {
    toward = ngui_with_alpha(toward, c.a);
    // the drawn colour is rounded to 8 bits per channel: aim a little above
    const double want = ratio + 0.05;
    if (contrast_ratio(drawn_over(c, under), bg) >= want || contrast_ratio(drawn_over(toward, under), bg) < want)
        return c;
    // Blends in 32 linear steps (f = k/32) and keeps the first that reaches the target; the last
    // step is TOWARD itself, which the check above found sufficient.
    constexpr int steps = 32;
    ALLEGRO_COLOR m = c;
    for (int k = 1; k <= steps; k++) {
        const float f = static_cast<float>(k) / steps;
        m = ALLEGRO_COLOR{c.r + (toward.r - c.r) * f, c.g + (toward.g - c.g) * f, c.b + (toward.b - c.b) * f, c.a};
        if (contrast_ratio(drawn_over(m, under), bg) >= want) break;
    }
    return m;
}

// Both the colour and its background are made opaque, and the background serves as both UNDER and
// BG, so C is judged as drawn straight onto the window body.
ALLEGRO_COLOR ngui_readable(ALLEGRO_COLOR c, ALLEGRO_COLOR toward, ALLEGRO_COLOR bg) {
    c = ngui_with_alpha(c, 1);
    bg = body_colour(bg);
    return ngui_contrasting(c, toward, bg, bg, NGUI_READABLE_CONTRAST);
}

// A scrollbar's thumb sits on its track on the window body: the colour the
// style gives it where it stands out from the body, else moved towards the
// theme's text until it does. Lists and views draw their bars the same way.
static void derive_thumb_colour(N_GUI_STYLE *s, const N_GUI_THEME &theme) {
    // The thumb is composited over the track, itself drawn over the body, but its contrast is
    // measured against the body alone.
    const ALLEGRO_COLOR body = body_colour(theme.bg_normal);
    s->scrollbar_thumb_color = ngui_contrasting(s->scrollbar_thumb_color, theme.text_normal,
                                                drawn_over(s->scrollbar_track_color, body), body,
                                                NGUI_VISIBLE_CONTRAST);
}

// Links sit on the window body: the named colours where they read on the
// theme, else moved towards the theme's text until they do.
static void derive_link_colours(N_GUI_STYLE *s, const N_GUI_THEME &theme) {
    // Each call starts again from the default style's named colours, not the current ones, so
    // repeated theme changes do not compound earlier shifts. The hover colour aims at the hover
    // text but is still judged on the normal background.
    const N_GUI_STYLE named = n_gui_default_style();
    s->link_color_normal = ngui_readable(named.link_color_normal, theme.text_normal, theme.bg_normal);
    s->link_color_hover = ngui_readable(named.link_color_hover, theme.text_hover, theme.bg_normal);
}

// The scrollbar colours are rebuilt from the theme before derive_thumb_colour adjusts the thumb,
// so any thumb colour set earlier is replaced.
void n_gui_set_default_theme(N_GUI_CTX *ctx, N_GUI_THEME theme) {
    N_ASSERT(ctx, return);
    ctx->default_theme = theme;
    ctx->style.scrollbar_track_color = ngui_with_alpha(theme.bg_normal, 0.78f);
    ctx->style.scrollbar_thumb_color = ngui_with_alpha(theme.border_normal, 0.86f);
    ctx->style.global_scrollbar_track_color = ngui_with_alpha(theme.bg_active, 0.78f);
    ctx->style.global_scrollbar_thumb_color = ngui_with_alpha(theme.border_normal, 0.86f);
    ctx->style.global_scrollbar_thumb_border_color = ngui_with_alpha(theme.text_normal, 0.5f);
    // Both titlebar themes take only the text colours; their backgrounds, including the close
    // button's red, stay as they were.
    for (N_GUI_THEME *tb : {&ctx->tb_btn_theme, &ctx->tb_close_theme}) {
        tb->text_normal = ngui_with_alpha(theme.text_normal, 0.8f);
        tb->text_hover = theme.text_hover;
        tb->text_active = theme.text_active;
    }
    derive_link_colours(&ctx->style, theme);
    derive_thumb_colour(&ctx->style, theme);
    ctx->dirty = 1;
}

/* ---- context ---- */

N_GUI_CTX *n_gui_new_ctx(ALLEGRO_FONT *default_font) {
    // A default font is required. On a failed allocation, everything built so far is released and
    // nullptr returned; ids of -1 mean none, and -10000 places the recorded click and press points
    // far from any screen position.
    N_ASSERT(default_font, return nullptr);
    N_GUI_CTX *ctx = n_calloc(ctx, 1, N_GUI_CTX);
    if (!ctx) return nullptr;
    ctx->windows = new_generic_list(0);
    if (!ctx->windows) {
        n_log(LOG_ERR, "n_gui_new_ctx: failed to allocate window list");
        free(ctx);
        return nullptr;
    }
    ctx->widgets_table = new_ht(N_GUI_HT_BUCKETS);
    if (!ctx->widgets_table) {
        n_log(LOG_ERR, "n_gui_new_ctx: failed to allocate widget hash table");
        list_destroy(&ctx->windows);
        free(ctx);
        return nullptr;
    }
    ctx->next_widget_id = 1;
    ctx->next_window_id = 1;
    ctx->default_font = default_font;
    ctx->default_theme = n_gui_default_theme();
    ctx->focused_widget_id = -1;
    ctx->cursor_applied = ALLEGRO_SYSTEM_MOUSE_CURSOR_DEFAULT;
    ctx->cursor_requested = ALLEGRO_SYSTEM_MOUSE_CURSOR_DEFAULT;
    ctx->captured_widget_id = -1;
    ctx->last_click_x = ctx->last_click_y = -10000;
    ctx->double_clicked_widget_id = -1;
    ctx->double_click_time = 0.4;
    ctx->double_click_radius = 4;
    ctx->tooltip_widget_id = -1;
    ctx->press_x = ctx->press_y = -10000;
    ctx->open_combobox = -1;
    ctx->pointer_holder = -1;
    ctx->open_dropmenu = -1;
    ctx->suggest_textarea = -1;
    ctx->dpi_scale = 1.0f;
    ctx->canvas_scale = 1.0f;
    ctx->style = n_gui_default_style();
    derive_link_colours(&ctx->style, ctx->default_theme);
    derive_thumb_colour(&ctx->style, ctx->default_theme);
    ctx->last_click_widget_id = -1;
    ctx->selected_label_id = -1;
    ctx->tb_btn_theme = n_gui_default_tb_btn_theme();
    ctx->tb_close_theme = n_gui_default_tb_close_theme();
    ctx->dirty = 1;
    ctx->selection_owner = -1;
    // Counted only once creation has fully succeeded, so a failed n_gui_new_ctx does not raise the
    // count; each n_gui_destroy_ctx lowers it again.
    s_live_contexts++;
    return ctx;
}

// Order matters: the clipboard stops first when this is the last context, native displays are
// released while the windows are still reachable through the list, and the text cache is cleared
// only once the context is gone.
void n_gui_destroy_ctx(N_GUI_CTX **ctx) {
    N_ASSERT(ctx && *ctx, return);
    N_GUI_CTX *c = *ctx;
    // The clipboard's serving thread goes first when this is the last
    // context: it must not outlive every context that used it.
    if (--s_live_contexts == 0) n_clipboard_destroy();
    // Only windows that still hold a native display have one to release.
    for (LIST_NODE *n = c->windows ? c->windows->start : nullptr; n; n = n->next) {
        auto *win = static_cast<N_GUI_WINDOW *>(n->ptr);
        if (win && win->native_display) _window_release_native(c, win);
    }
    if (c->windows) list_destroy(&c->windows);
    if (c->widgets_table) destroy_ht(&c->widgets_table);
    free(c->widget_index);
    free(c->pending_layout);
    free(c->pending_widgets);
    free(c);
    *ctx = nullptr;
    // Fonts may be freed right after the context: a slot keyed by a freed
    // font's address would answer for the next font allocated there.
    n_gui_text_cache_clear();
}

// Cached text measures belong to the old font, so the cache is cleared before each window's
// content size is measured again. This relies on the window list that n_gui_new_ctx always
// creates.
int n_gui_set_default_font(N_GUI_CTX *ctx, ALLEGRO_FONT *font) {
    N_ASSERT(ctx, return 0);
    N_ASSERT(font, return 0);
    ctx->default_font = font;
    n_gui_text_cache_clear();
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next)
        if (n->ptr) _window_update_content_size(ctx, static_cast<N_GUI_WINDOW *>(n->ptr));
    ctx->dirty = 1;
    return 1;
}

// One holder's font: the TO at the place of its font among FROM. Each
// holder is looked up once, never the result again, so a new font made at
// the address of another old one is not taken for it.
static void follow_font(ALLEGRO_FONT **holder, ALLEGRO_FONT *const *from, ALLEGRO_FONT *const *to, size_t n, int *moved) {
    // The holder is changed at its first match and the search stops there: with FROM = {A, B} and
    // TO = {B, C}, a holder of A becomes B and is not carried on to C.
    if (!*holder) return;  // none: the default font, which is n_gui_set_default_font's
    for (size_t i = 0; i < n; i++)
        if (*holder == from[i]) {
            if (to[i] != from[i]) {
                *holder = to[i];
                ++*moved;
            }
            return;
        }
}

// FROM and TO are parallel arrays of n fonts. The result is the number of holders moved; at 0,
// from bad arguments or no match, the cache, layout and dirty flag are left alone.
int n_gui_replace_fonts(N_GUI_CTX *ctx, ALLEGRO_FONT *const *from, ALLEGRO_FONT *const *to, size_t n) {
    N_ASSERT(ctx, return 0);
    if (!from || !to || !n) return 0;
    int moved = 0;
    for (LIST_NODE *wn = ctx->windows->start; wn; wn = wn->next) {
        auto *win = static_cast<N_GUI_WINDOW *>(wn->ptr);
        if (!win) continue;
        follow_font(&win->font, from, to, n, &moved);
        for (LIST_NODE *node = win->widgets ? win->widgets->start : nullptr; node; node = node->next) {
            auto *wgt = static_cast<N_GUI_WIDGET *>(node->ptr);
            if (!wgt) continue;
            follow_font(&wgt->font, from, to, n, &moved);
            if (wgt->kind != N_GUI_TYPE_MARKDOWNVIEW || !wgt->data) continue;
            auto *md = static_cast<N_GUI_MARKDOWNVIEW_DATA *>(wgt->data);
            const int before = moved;
            for (ALLEGRO_FONT **f : {&md->fonts.regular, &md->fonts.bold, &md->fonts.italic, &md->fonts.bold_italic,
                                     &md->fonts.mono, &md->fonts.h1, &md->fonts.h2, &md->fonts.h3})
                follow_font(f, from, to, n, &moved);
            // A markdown view lays itself out again only when one of its own fonts moved.
            if (moved != before) md->relayout = 1;
        }
    }
    if (!moved) return 0;
    n_gui_text_cache_clear();
    for (LIST_NODE *wn = ctx->windows->start; wn; wn = wn->next)
        if (wn->ptr) _window_update_content_size(ctx, static_cast<N_GUI_WINDOW *>(wn->ptr));
    ctx->dirty = 1;
    return moved;
}

// Every output pointer may be null; the outputs that are given read 0 when the font or text is
// missing.
void n_gui_get_text_dims(ALLEGRO_FONT *font, const char *text, int *x, int *y, int *w, int *h) {
    int bx = 0, by = 0, bw = 0, bh = 0;
    if (font && text) _text_dims_direct(font, text, strlen(text), &bx, &by, &bw, &bh);
    if (x) *x = bx;
    if (y) *y = by;
    if (w) *w = bw;
    if (h) *h = bh;
}

/* ---- cursor ---- */

void _n_gui_apply_cursor(N_GUI_CTX *ctx) {
    // The event display is preferred to the main one. A custom cursor overrides the system one,
    // and both paths record what was applied so that repeated calls do nothing.
    N_ASSERT(ctx, return);
    ALLEGRO_DISPLAY *d = ctx->event_display ? ctx->event_display : ctx->display;
    if (ctx->custom_cursor_requested) {
        if (ctx->custom_cursor_requested == ctx->custom_cursor_applied) return;
        if (d) al_set_mouse_cursor(d, ctx->custom_cursor_requested);
        ctx->custom_cursor_applied = ctx->custom_cursor_requested;
        return;
    }
    // Leaving a custom cursor always resets the system cursor, even when the system id requested
    // equals the one recorded.
    if (!ctx->custom_cursor_applied && ctx->cursor_requested == ctx->cursor_applied) return;
    if (d) al_set_system_mouse_cursor(d, static_cast<ALLEGRO_SYSTEM_MOUSE_CURSOR>(ctx->cursor_requested));
    ctx->cursor_applied = ctx->cursor_requested;
    ctx->custom_cursor_applied = nullptr;
}

// A non-null custom cursor wins over system_cursor. With defer_cursor set, the request waits for a
// later _n_gui_apply_cursor.
void n_gui_set_cursor(N_GUI_CTX *ctx, int system_cursor, ALLEGRO_MOUSE_CURSOR *custom) {
    N_ASSERT(ctx, return);
    ctx->cursor_requested = system_cursor;
    ctx->custom_cursor_requested = custom;
    if (!ctx->defer_cursor) _n_gui_apply_cursor(ctx);
}

// Reports what was applied, not what was requested, so a deferred request does not show here yet.
int n_gui_get_cursor(N_GUI_CTX *ctx, ALLEGRO_MOUSE_CURSOR **custom) {
    if (!ctx) {
        if (custom) *custom = nullptr;
        return ALLEGRO_SYSTEM_MOUSE_CURSOR_DEFAULT;
    }
    if (custom) *custom = ctx->custom_cursor_applied;
    return ctx->cursor_applied;
}

/* ---- redraw ---- */

void n_gui_mark_dirty(N_GUI_CTX *ctx) {
    N_ASSERT(ctx, return);
    ctx->dirty = 1;
}

// A null context always asks for a frame. A redraw_until still in the future also asks for one,
// for as long as it lasts.
int n_gui_needs_redraw(N_GUI_CTX *ctx) {
    if (!ctx) return 1;
    if (ctx->dirty) return 1;
    if (ctx->redraw_until > 0 && n_gui_get_time() < ctx->redraw_until) return 1;
    // A focused text area's caret blinks, but it shows or hides only at the
    // edges of its half periods: asking for a frame between two edges would
    // redraw an unchanged window at the display's rate.
    N_GUI_WIDGET *f = ctx->focused_widget_id >= 0 ? n_gui_get_widget(ctx, ctx->focused_widget_id) : nullptr;
    if (!f || f->kind != N_GUI_TYPE_TEXTAREA || !f->data) return 0;
    const double edit = static_cast<const N_GUI_TEXTAREA_DATA *>(f->data)->last_edit;
    // Compares the caret's blink phase now with its phase at the last drawn frame; a frame is
    // needed only when they differ.
    return ngui_blink_phase(&ctx->style, n_gui_get_time(), edit) != ngui_blink_phase(&ctx->style, ctx->caret_drawn_at, edit);
}

// Meant to be called after the caret is drawn, so that n_gui_needs_redraw compares later phases
// against this one.
void n_gui_caret_drawn(N_GUI_CTX *ctx) {
    N_ASSERT(ctx, return);
    ctx->caret_drawn_at = n_gui_get_time();
}

// -1 when no text area has focus; otherwise 1 or 0 for whether the caret shows at this moment.
int n_gui_caret_shown(N_GUI_CTX *ctx) {
    N_GUI_WIDGET *f = ctx && ctx->focused_widget_id >= 0 ? n_gui_get_widget(ctx, ctx->focused_widget_id) : nullptr;
    if (!f || f->kind != N_GUI_TYPE_TEXTAREA || !f->data) return -1;
    return ngui_caret_shown(&ctx->style, n_gui_get_time(), static_cast<const N_GUI_TEXTAREA_DATA *>(f->data)->last_edit) ? 1 : 0;
}

double n_gui_redraw_due_in(N_GUI_CTX *ctx) {
    if (!ctx || n_gui_needs_redraw(ctx)) return 0;
    N_GUI_WIDGET *f = ctx->focused_widget_id >= 0 ? n_gui_get_widget(ctx, ctx->focused_widget_id) : nullptr;
    if (!f || f->kind != N_GUI_TYPE_TEXTAREA || !f->data) return -1;
    const double edit = static_cast<const N_GUI_TEXTAREA_DATA *>(f->data)->last_edit, now = n_gui_get_time();
    const double half = ngui_blink_period(&ctx->style) / 2;
    const double edge = edit + (ngui_blink_phase(&ctx->style, now, edit) + 1) * half;
    // An edge already reached gives 0 rather than a negative wait.
    return edge > now ? edge - now : 0;
}
