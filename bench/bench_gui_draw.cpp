// Drawing a whole form through the toolkit beside a hand-written function
// that issues the same Allegro primitives and texts with every position
// worked out beforehand: a login-sized form (12 widgets) and a settings-sized
// one (60 widgets, a list of 200 items), into a 1280x720 memory bitmap and,
// when DISPLAY names an X server (scripts/bench_gui.sh starts a private
// Xvfb), into a display's back buffer, flipped each frame. Also what an idle
// window costs: frames that ask whether to redraw and find nothing changed.
#ifndef ALLEGRO_UNSTABLE
#define ALLEGRO_UNSTABLE
#endif
#include "n_gui.h"
#include "n_gui_draw.h"
#include "n_gui_kinds.h"

#include <allegro5/allegro.h>
#include <allegro5/allegro_font.h>
#include <allegro5/allegro_primitives.h>
#include <allegro5/allegro_ttf.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Each target draws with a font whose glyph pages are of its own kind: a
// memory bitmap with pages in memory, the back buffer with pages on the
// display (glyphs read back from a texture would measure the driver).
struct Env {
    // True only when the memory font and bitmap exist and, when a display was opened, its font
    // too.
    bool ok = false;
    ALLEGRO_FONT *memory_font = nullptr, *display_font = nullptr;
    ALLEGRO_DISPLAY *display = nullptr;  // only with an X server
    ALLEGRO_BITMAP *memory = nullptr;
};

// Built once on first use. The display is created, and its font loaded, under the default
// new-bitmap flags. The flags then switch to ALLEGRO_MEMORY_BITMAP for the memory bitmap and the
// memory font, and are restored afterwards. If the display cannot be opened, ok can still be true;
// only the back-buffer runs skip.
Env &env() {
    static Env e = [] {
        Env v;
        if (!al_install_system(ALLEGRO_VERSION_INT, nullptr) || !al_init_font_addon() || !al_init_ttf_addon() ||
            !al_init_primitives_addon())
            return v;
        if (getenv("DISPLAY") && getenv("DISPLAY")[0]) {
            al_set_new_display_flags(ALLEGRO_WINDOWED);
            v.display = al_create_display(1280, 720);
        }
        // A missing font file leaves the fonts null, which makes ok false, and every benchmark
        // skips.
        const char *ttf = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
        if (v.display) v.display_font = al_load_ttf_font(ttf, 15, 0);
        const int flags = al_get_new_bitmap_flags();
        al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
        v.memory = al_create_bitmap(1280, 720);
        v.memory_font = al_load_ttf_font(ttf, 15, 0);
        al_set_new_bitmap_flags(flags);
        v.ok = v.memory_font && v.memory && (!v.display || v.display_font);
        return v;
    }();
    return e;
}

/* ---- the forms ---- */

struct Form {
    // -1 means absent. Only settings_form sets list, and only login_form sets field.
    N_GUI_CTX *ctx = nullptr;
    int win = -1;
    int list = -1;
    int field = -1;  // the login form's account field
};

// A context on a 1280x720 display with one window with its three buttons.
Form new_form(ALLEGRO_FONT *font, const char *title, float x, float y, float w, float h) {
    Form f;
    f.ctx = n_gui_new_ctx(font);
    // The context is given a 1280 × 720 display size, matching both drawing targets.
    n_gui_set_display_size(f.ctx, 1280, 720);
    n_gui_set_shape_mode(f.ctx, 1);
    f.win = n_gui_add_window(f.ctx, title, x, y, w, h);
    // These flags give the title bar three buttons, and raw_of draws exactly three of them.
    n_gui_window_set_flags(f.ctx, f.win, N_GUI_WIN_BTN_MINIMISE | N_GUI_WIN_BTN_MAXIMISE | N_GUI_WIN_BTN_CLOSE);
    return f;
}

// A sign-in form: a heading, two captions and fields (one masked), a check
// box, two buttons, a link, a language choice and a note: 12 widgets.
Form login_form(ALLEGRO_FONT *font) {
    Form f = new_form(font, "Sign in", 440, 160, 400, 400);
    N_GUI_CTX *c = f.ctx;
    const int w = f.win;
    n_gui_add_label(c, w, "Welcome back", N_GUI_ALIGN_CENTER, 20, 10, 360, 28);
    n_gui_add_label(c, w, "Account name", N_GUI_ALIGN_LEFT, 20, 46, 360, 22);
    f.field = n_gui_add_textarea(c, w, 0, 64, nullptr, nullptr, 20, 70, 360, 30);
    // This text ends up in the raw frame too, because raw_of reads the text area's data.
    n_gui_textarea_set_text(c, f.field, "alice@quorvane.example");
    n_gui_add_label(c, w, "Password", N_GUI_ALIGN_LEFT, 20, 108, 360, 22);
    const int pw = n_gui_add_textarea(c, w, 0, 64, nullptr, nullptr, 20, 132, 360, 30);
    n_gui_textarea_set_text(c, pw, "correct horse battery");
    // raw_of ignores this value. For any nonzero mask it draws one fixed three-byte glyph per byte
    // of the text.
    n_gui_textarea_set_mask_char(c, pw, 0x25CF);
    n_gui_add_checkbox(c, w, "Remember me on this device", 1, nullptr, nullptr, 20, 172, 360, 22);
    n_gui_add_button(c, w, "Sign in", N_GUI_SHAPE_ROUNDED, nullptr, nullptr, 20, 206, 170, 34);
    n_gui_add_button(c, w, "Create account", N_GUI_SHAPE_ROUNDED, nullptr, nullptr, 210, 206, 170, 34);
    n_gui_add_label_link(c, w, "Forgot your password?", "help", N_GUI_ALIGN_LEFT, nullptr, nullptr, 20, 250, 360, 22);
    const int lang = n_gui_add_combobox(c, w, nullptr, nullptr, 20, 282, 200, 30);
    // The literal is split after the hex escape so that the escape ends there; otherwise the
    // following 'a' would be read as part of it.
    for (const char *t : {"English", "Deutsch", "Fran\xC3\xA7" "ais"}) n_gui_combobox_add_item(c, lang, t);
    // A selection is set before any frame, because raw_of reads items[selected] for each combo
    // box.
    n_gui_combobox_set_selected(c, lang, 0);
    n_gui_add_label(c, w, "Messages are sealed on this device.", N_GUI_ALIGN_LEFT, 20, 322, 360, 22);
    return f;
}

// A settings page: 11 rows of a caption, a check box, a slider, a choice and
// a button, then a list of 200 devices and four headings: 60 widgets.
Form settings_form(ALLEGRO_FONT *font) {
    Form f = new_form(font, "Settings", 0, 0, 1280, 720);
    N_GUI_CTX *c = f.ctx;
    const int w = f.win;
    const struct {
        const char *text;
        float x, y;
    } headings[] = {{"Notifications", 860, 8}, {"Privacy", 200, 8}, {"Appearance", 600, 8}, {"Devices", 1060, 8}};
    for (const auto &h : headings) n_gui_add_label(c, w, h.text, N_GUI_ALIGN_LEFT, h.x, h.y, 160, 24);
    char text[64];
    for (int r = 0; r < 11; r++) {
        // Rows are 56 px apart, so the eleventh row (r = 10) sits at y = 600.
        const float y = 40 + 56 * static_cast<float>(r);
        snprintf(text, sizeof text, "Setting number %d", r + 1);
        n_gui_add_label(c, w, text, N_GUI_ALIGN_LEFT, 20, y, 180, 24);
        n_gui_add_checkbox(c, w, "Enabled", r % 2, nullptr, nullptr, 200, y, 140, 24);
        // Values run 0, 10, …, 100 over the eleven rows, and each is drawn as a percentage.
        n_gui_add_slider(c, w, N_GUI_SLIDER_PERCENT, nullptr, nullptr, 0, 100, 10.0 * r, 350, y, 180, 24);
        const int cb = n_gui_add_combobox(c, w, nullptr, nullptr, 590, y, 150, 28);
        for (const char *t : {"Always", "When away", "Never"}) n_gui_combobox_add_item(c, cb, t);
        n_gui_combobox_set_selected(c, cb, r % 3);
        n_gui_add_button(c, w, "Reset", N_GUI_SHAPE_ROUNDED, nullptr, nullptr, 750, y, 90, 30);
    }
    // The list fills the window's right column, from y = 40 to y = 660.
    f.list = n_gui_add_listbox(c, w, N_GUI_SELECT_SINGLE, nullptr, nullptr, 860, 40, 400, 620);
    for (int i = 0; i < 200; i++) {
        snprintf(text, sizeof text, "Device %03d \xC2\xB7 seen %d days ago", i, i % 30);
        n_gui_listbox_add_item(c, f.list, text);
    }
    // Marks item 3, so both variants draw one highlighted row.
    n_gui_listbox_set_selected(c, f.list, 3, 1);
    return f;
}

/* ---- the same frame by hand ----
   Every position, colour and text worked out once, as a program that draws
   its screen by hand would have them; the frame is only Allegro calls. */

struct Op {
    // One deferred drawing step. Everything it needs is captured when raw_of runs, so a frame is
    // nothing but Allegro calls.
    std::function<void()> draw;
};

struct Raw {
    std::vector<Op> ops;
    std::vector<std::string> keep;  // texts the ops point into
};

// Fill, then a 1 px outline, both inset by half a pixel, using the widget theme's normal colours.
void themed_rect_ops(Raw &r, const N_GUI_THEME &t, float x, float y, float w, float h) {
    const float e = 0.5f;
    r.ops.push_back({[=] {
        al_draw_filled_rounded_rectangle(x + e, y + e, x + w - e, y + h - e, t.corner_rx, t.corner_ry, t.bg_normal);
        al_draw_rounded_rectangle(x + e, y + e, x + w - e, y + h - e, t.corner_rx, t.corner_ry, t.border_normal, 1);
    }});
}

// [=] copies the referenced string into the closure, so the op does not depend on the caller's
// string living on.
void text_op(Raw &r, ALLEGRO_FONT *f, ALLEGRO_COLOR c, float x, float y, const std::string &s) {
    r.ops.push_back({[=] { al_draw_text(f, c, x, y, 0, s.c_str()); }});
}

// Text placed as the toolkit places it in a box of height H: centred on its
// bounding box.
float centred_y(ALLEGRO_FONT *f, const char *s, float y, float h) {
    int bx, by, bw, bh;
    al_get_text_dimensions(f, s, &bx, &by, &bw, &bh);
    // Puts the glyph bounding box's middle at the box's middle. For h = 30, bh = 11 and by = 4,
    // the text is drawn at y + 9.5 − 4 = y + 5.5.
    return y + (h - static_cast<float>(bh)) / 2 - static_cast<float>(by);
}

Raw raw_of(const Form &form, ALLEGRO_FONT *f) {
    Raw r;
    N_GUI_CTX *c = form.ctx;
    // Style, theme and geometry are copied by value here and captured, so drawing a frame reads no
    // toolkit state.
    const N_GUI_STYLE s = c->style;
    const N_GUI_WINDOW *win = n_gui_get_window(c, form.win);
    const N_GUI_THEME wt = win->theme;
    // The title-bar buttons are square, with side tbh − 4, leaving 2 px above and below (by = y +
    // 2).
    const float x = win->x, y = win->y, w = win->w, h = win->h, tbh = win->titlebar_h, b = tbh - 4;
    const std::string title = win->title;
    r.ops.push_back({[=] {
        al_draw_filled_rounded_rectangle(x, y, x + w, y + tbh, wt.corner_rx, wt.corner_ry, wt.bg_active);
        al_draw_text(f, wt.text_active, x + s.title_padding, centred_y(f, title.c_str(), y, tbh), 0, title.c_str());
        for (int i = 0; i < 3; i++) {
            // Buttons are placed from the right. Button 0 sits at x + w − margin − b, and each
            // next one is spacing + b further left.
            const float bx = x + w - s.tb_btn_right_margin - b - (s.tb_btn_spacing + b) * static_cast<float>(i), by = y + 2;
            al_draw_filled_rounded_rectangle(bx + 0.5f, by + 0.5f, bx + b - 0.5f, by + b - 0.5f, 4, 4, wt.bg_hover);
            al_draw_rounded_rectangle(bx + 0.5f, by + 0.5f, bx + b - 0.5f, by + b - 0.5f, 4, 4, wt.border_normal, 1);
            al_draw_line(bx + 6, by + 6, bx + b - 6, by + b - 6, wt.text_normal, 1.5f);
        }
        // The body starts one pixel up inside the title bar, then the whole window is outlined
        // over both.
        al_draw_filled_rectangle(x, y + tbh - 1, x + w, y + h, wt.bg_normal);
        al_draw_rounded_rectangle(x, y, x + w, y + h, wt.corner_rx, wt.corner_ry, wt.border_normal, 1);
    }});
    // Widget positions are relative to the window's area below its title bar.
    const float ox = x, oy = y + tbh;
    // Ops follow the window's widget list order, which is also the order they draw and overlap in.
    for (LIST_NODE *n = win->widgets->start; n; n = n->next) {
        const N_GUI_WIDGET *g = static_cast<N_GUI_WIDGET *>(n->ptr);
        const float X = ox + g->x, Y = oy + g->y, W = g->w, H = g->h;
        const N_GUI_THEME t = g->theme;
        switch (g->kind) {
        case N_GUI_TYPE_LABEL: {
            const auto *ld = static_cast<const N_GUI_LABEL_DATA *>(g->data);
            // A label with a non-empty link target takes the style's link colour instead of the
            // theme's text colour.
            const ALLEGRO_COLOR col = ld->link[0] ? s.link_color_normal : t.text_normal;
            text_op(r, f, col, X + s.label_padding, centred_y(f, ld->text, Y, H), ld->text);
            break;
        }
        case N_GUI_TYPE_BUTTON: {
            const auto *bd = static_cast<const N_GUI_BUTTON_DATA *>(g->data);
            themed_rect_ops(r, t, X, Y, W, H);
            // Centred horizontally. For W = 170 and a 50 px label, the text starts at X + 60.
            const float tw = static_cast<float>(al_get_text_width(f, bd->label));
            text_op(r, f, t.text_normal, X + (W - tw) / 2, centred_y(f, bd->label, Y, H), bd->label);
            break;
        }
        case N_GUI_TYPE_TEXTAREA: {
            const auto *td = static_cast<const N_GUI_TEXTAREA_DATA *>(g->data);
            std::string shown = td->text;
            if (td->mask_char) {
                shown.clear();
                for (size_t i = 0; i < strlen(td->text); i++) shown += "\xE2\x97\x8F";
            }
            // Unlike labels, text areas centre on the font's line height. The text is clipped to
            // the box minus its padding, and the caller's clip is restored afterwards so later ops
            // are not cut.
            const float pad = s.textarea_padding, lh = static_cast<float>(al_get_font_line_height(f));
            r.ops.push_back({[=] {
                al_draw_filled_rounded_rectangle(X, Y, X + W, Y + H, t.corner_rx, t.corner_ry, t.bg_normal);
                al_draw_rounded_rectangle(X + 0.5f, Y + 0.5f, X + W - 0.5f, Y + H - 0.5f, t.corner_rx, t.corner_ry, t.border_normal, 1);
                int cx, cy, cw, ch;
                al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
                al_set_clipping_rectangle(static_cast<int>(X + pad), static_cast<int>(Y), static_cast<int>(W - 2 * pad), static_cast<int>(H));
                al_draw_text(f, t.text_normal, X + pad, Y + (H - lh) / 2, 0, shown.c_str());
                al_set_clipping_rectangle(cx, cy, cw, ch);
            }});
            break;
        }
        case N_GUI_TYPE_CHECKBOX: {
            const auto *cd = static_cast<const N_GUI_CHECKBOX_DATA *>(g->data);
            // The box side is H capped at checkbox_max_size, centred vertically. When checked, the
            // tick is two lines inset by the mark margin.
            const float sz = fminf(H, s.checkbox_max_size), by = Y + (H - sz) / 2, m = s.checkbox_mark_margin;
            const bool checked = cd->checked;
            const std::string label = cd->label;
            r.ops.push_back({[=] {
                al_draw_filled_rounded_rectangle(X + 0.5f, by + 0.5f, X + sz - 0.5f, by + sz - 0.5f, 4, 4, t.bg_normal);
                al_draw_rounded_rectangle(X + 0.5f, by + 0.5f, X + sz - 0.5f, by + sz - 0.5f, 4, 4, t.border_normal, 1);
                if (checked) {
                    al_draw_line(X + m, by + sz / 2, X + sz / 2, by + sz - m, t.text_active, 2);
                    al_draw_line(X + sz / 2, by + sz - m, X + sz - m, by + m, t.text_active, 2);
                }
                al_draw_text(f, t.text_normal, X + sz + s.checkbox_label_offset, centred_y(f, label.c_str(), Y, H), 0, label.c_str());
            }});
            break;
        }
        case N_GUI_TYPE_SLIDER: {
            const auto *sd = static_cast<const N_GUI_SLIDER_DATA *>(g->data);
            // The handle radius is half the height less an offset, but never under
            // slider_handle_min_r.
            const float T = s.slider_track_size, ty = Y + (H - T) / 2, rr = fmaxf(s.slider_handle_min_r, H / 2 - s.slider_handle_edge_offset);
            // F maps the value onto W − 2·rr and shifts it by rr, so the handle stays inside the
            // track. For W = 180, rr = 10 and value 50 of 0..100, F = 90. The value is printed
            // with no decimals, so 30 gives "30%".
            const float F = (W - 2 * rr) * static_cast<float>((sd->value - sd->min) / (sd->max - sd->min)) + rr, cr = s.slider_track_corner_r;
            char v[32];
            snprintf(v, sizeof v, "%.0f%%", sd->value);
            const std::string value = v;
            r.ops.push_back({[=] {
                al_draw_filled_rounded_rectangle(X, ty, X + W, ty + T, cr, cr, t.bg_normal);
                al_draw_rounded_rectangle(X, ty, X + W, ty + T, cr, cr, t.border_normal, 1);
                al_draw_filled_rounded_rectangle(X, ty, X + F, ty + T, cr, cr, t.bg_active);
                al_draw_filled_circle(X + F, Y + H / 2, rr, t.bg_normal);
                al_draw_circle(X + F, Y + H / 2, rr, t.border_normal, 1.5f);
                al_draw_text(f, t.text_normal, X + W + s.slider_value_label_offset, centred_y(f, value.c_str(), Y, H), 0, value.c_str());
            }});
            break;
        }
        case N_GUI_TYPE_COMBOBOX: {
            const auto *cd = static_cast<const N_GUI_COMBOBOX_DATA *>(g->data);
            themed_rect_ops(r, t, X, Y, W, H);
            const std::string sel = cd->items[cd->selected].text;
            text_op(r, f, t.text_normal, X + s.item_text_padding, centred_y(f, sel.c_str(), Y, H), sel);
            // The chevron is two lines spanning 2·hw, starting dropdown_arrow_reserve from the
            // right edge and centred on the box's middle.
            const float left = X + W - s.dropdown_arrow_reserve, mid = Y + H / 2, hw = s.dropdown_arrow_half_w, hh = s.dropdown_arrow_half_h;
            r.ops.push_back({[=] {
                al_draw_line(left, mid - hh, left + hw, mid + hh, t.text_normal, s.dropdown_arrow_thickness);
                al_draw_line(left + hw, mid + hh, left + 2 * hw, mid - hh, t.text_normal, s.dropdown_arrow_thickness);
            }});
            break;
        }
        case N_GUI_TYPE_LISTBOX: {
            const auto *ld = static_cast<const N_GUI_LISTBOX_DATA *>(g->data);
            const float lh = static_cast<float>(al_get_font_line_height(f)), ih = lh + s.item_height_pad;
            // Rows is the count of whole items that fit, and one more is copied for the partly
            // visible row that the clip cuts off. For H = 620 and ih = 20, that is 31 rows and 32
            // texts, always from item 0.
            const int rows = static_cast<int>(H / ih);
            std::vector<std::string> texts;
            std::vector<int> selected;
            for (int i = 0; i < rows + 1 && i < ld->count; i++) texts.emplace_back(ld->items[i].text), selected.push_back(ld->items[i].selected);
            const float S = s.scrollbar_size, p = s.scrollbar_thumb_padding;
            // Thumb length is H scaled by the visible fraction, with a floor of
            // scrollbar_thumb_min. For 31 of 200 rows, that is about 96 px.
            const float len = fmaxf(s.scrollbar_thumb_min, H * static_cast<float>(rows) / static_cast<float>(ld->count));
            r.ops.push_back({[=] {
                al_draw_filled_rectangle(X, Y, X + W, Y + H, t.bg_normal);
                for (size_t i = 0; i < texts.size(); i++)
                    if (selected[i]) al_draw_filled_rectangle(X + 2, Y + ih * static_cast<float>(i), X + W - S - 2, Y + ih * static_cast<float>(i + 1), t.bg_active);
                int cx, cy, cw, ch;
                al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
                al_set_clipping_rectangle(static_cast<int>(X), static_cast<int>(Y), static_cast<int>(W - S), static_cast<int>(H));
                // Glyph draws are held and drawn as one batch. The clip excludes the scrollbar
                // column, and the outline is drawn last, over rows and scrollbar alike.
                al_hold_bitmap_drawing(true);
                for (size_t i = 0; i < texts.size(); i++)
                    al_draw_text(f, selected[i] ? t.text_active : t.text_normal, X + s.item_text_padding, Y + ih * static_cast<float>(i) + (ih - lh) / 2, 0, texts[i].c_str());
                al_hold_bitmap_drawing(false);
                al_set_clipping_rectangle(cx, cy, cw, ch);
                al_draw_filled_rectangle(X + W - S, Y, X + W, Y + H, s.scrollbar_track_color);
                al_draw_line(X + W - S + 0.5f, Y, X + W - S + 0.5f, Y + H, t.border_normal, 1);
                al_draw_filled_rounded_rectangle(X + W - S + p, Y, X + W - p, Y + len, 3, 3, s.scrollbar_thumb_color);
                al_draw_rectangle(X, Y, X + W, Y + H, t.border_normal, 1);
            }});
            break;
        }
        // Other kinds add no ops, so they are missing from the raw frame.
        default: break;
        }
    }
    return r;
}

/* ---- benchmarks ---- */

enum Target { MEMORY = 0, BACKBUFFER = 1 };

ALLEGRO_FONT *font_for(int target) { return target == BACKBUFFER ? env().display_font : env().memory_font; }

// Sets the drawing target before the form is built, and skips with a reason when the environment
// or the display is missing.
bool use_target(benchmark::State &state, int target) {
    Env &e = env();
    if (!e.ok) {
        state.SkipWithError("Allegro or the DejaVu font is missing");
        return false;
    }
    if (target == BACKBUFFER) {
        if (!e.display) {
            state.SkipWithError("no X server: run through scripts/bench_gui.sh");
            return false;
        }
        al_set_target_backbuffer(e.display);
    } else {
        al_set_target_bitmap(e.memory);
    }
    return true;
}

// Only the back buffer is flipped; a memory frame just ends.
void end_frame(int target) {
    if (target == BACKBUFFER) al_flip_display();
}

// Frames drawn for two seconds before timing: the glyph pages fill, and
// under Xvfb the first seconds of a display's frames cost several times the
// later ones (the software GL compiling its programs as state combinations
// first appear), which would be charged to whichever variant ran first.
template <class F> void warm_up(F frame) {
    const double until = al_get_time() + 2;
    // At least 30 frames, and at least two seconds of them.
    for (int i = 0; i < 30 || al_get_time() < until; i++) frame();
}

template <Form (*MAKE)(ALLEGRO_FONT *)> void BM_Toolkit(benchmark::State &state) {
    const int target = static_cast<int>(state.range(0));
    if (!use_target(state, target)) return;
    // Each form is built with the font matching its target, so text measured at build time matches
    // what is drawn.
    Form form = MAKE(font_for(target));
    auto frame = [&] {
        al_clear_to_color(al_map_rgb(24, 26, 32));
        n_gui_draw(form.ctx);
        end_frame(target);
    };
    warm_up(frame);
    for (auto _ : state) frame();
    n_gui_destroy_ctx(&form.ctx);
}

template <Form (*MAKE)(ALLEGRO_FONT *)> void BM_Raw(benchmark::State &state) {
    const int target = static_cast<int>(state.range(0));
    if (!use_target(state, target)) return;
    Form form = MAKE(font_for(target));
    // Built from the live form's widget data, so both variants draw the same content. The form's
    // context is destroyed only after timing.
    const Raw raw = raw_of(form, font_for(target));
    auto frame = [&] {
        al_clear_to_color(al_map_rgb(24, 26, 32));
        for (const Op &op : raw.ops) op.draw();
        end_frame(target);
    };
    warm_up(frame);
    for (auto _ : state) frame();
    // The number of deferred steps each raw frame runs.
    state.counters["ops"] = static_cast<double>(raw.ops.size());
    n_gui_destroy_ctx(&form.ctx);
}

BENCHMARK(BM_Toolkit<login_form>)->Name("Login/toolkit")->Arg(MEMORY)->Arg(BACKBUFFER)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Raw<login_form>)->Name("Login/raw")->Arg(MEMORY)->Arg(BACKBUFFER)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Toolkit<settings_form>)->Name("Settings/toolkit")->Arg(MEMORY)->Arg(BACKBUFFER)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Raw<settings_form>)->Name("Settings/raw")->Arg(MEMORY)->Arg(BACKBUFFER)->Unit(benchmark::kMicrosecond);

// What an unchanged window costs per frame: the loop asks whether to redraw
// and draws only then. Nothing changes, so the frames cost the question
// alone and "redraws" stays 0.
void BM_IdleFrame(benchmark::State &state) {
    if (!use_target(state, MEMORY)) return;
    Form form = settings_form(font_for(MEMORY));
    // This first draw happens before timing, so the loop's frames measure only the question.
    n_gui_draw(form.ctx);  // the first frame
    int64_t redraws = 0;
    for (auto _ : state) {
        if (n_gui_needs_redraw(form.ctx)) {
            n_gui_draw(form.ctx);
            redraws++;
        }
    }
    state.counters["redraws"] = static_cast<double>(redraws);
    n_gui_destroy_ctx(&form.ctx);
}
BENCHMARK(BM_IdleFrame);

// A focused text area on a 60 Hz loop over 10 simulated seconds: how many of
// its 600 frames are drawn (the caret's edges: 20).
double fake_now = 0;
// Lets the context's clock follow the simulated frames instead of the wall clock.
double read_fake() { return fake_now; }

void BM_FocusedCaretFrames(benchmark::State &state) {
    if (!use_target(state, MEMORY)) return;
    Form form = login_form(font_for(MEMORY));
    n_gui_set_time_source(read_fake);
    int64_t drawn = 0, runs = 0;
    for (auto _ : state) {
        // Each run restarts at the same time and refocuses the field, so every run sees the same
        // sequence of caret states.
        fake_now = 100;
        n_gui_set_focus(form.ctx, form.field);
        for (int frame = 1; frame <= 600; frame++) {
            // Frames advance by 1/60 s, so frame 600 lands at 110 s.
            fake_now = 100 + frame / 60.0;
            if (n_gui_needs_redraw(form.ctx)) {
                n_gui_draw(form.ctx);
                drawn++;
            }
        }
        runs++;
    }
    // Replaces read_fake before the context is destroyed.
    n_gui_set_time_source(nullptr);
    // Averaged over runs, giving drawn frames per simulated ten seconds.
    state.counters["drawn_per_10s"] = static_cast<double>(drawn) / static_cast<double>(runs);
    n_gui_destroy_ctx(&form.ctx);
}
BENCHMARK(BM_FocusedCaretFrames)->Unit(benchmark::kMillisecond);

}  // namespace
