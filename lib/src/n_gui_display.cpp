// Display mapping and the draw entry points. The main display is drawn
// through one transform: the global scroll offset first, then the virtual
// canvas's uniform scale and letterbox, composed with whatever transform the
// caller had set. Detached windows draw into their own displays with the
// identity transform and are flipped here; the caller's target is restored.
#include "n_gui_display.h"
#include "n_gui_draw.h"
#include "n_gui_input.h"
#include "n_gui_internal.h"

#include <allegro5/allegro_primitives.h>

#include <cmath>

/* ---- display size and the virtual canvas ---- */

// The canvas scale is held as far above 1 as below it. A canvas of a
// fraction of a pixel would otherwise overflow the scale to infinity and
// every mapped point to not-a-number; and well before that, rounded shapes
// are drawn with segments in proportion to the scale (measured: a frame of
// one window took 130 ms at a scale of 15000 and 5 s at 2^20).
constexpr float CANVAS_SCALE_MIN = 0.01f, CANVAS_SCALE_MAX = 100;

// A size the mapping can divide by and scale with: above 0 and within the
// drawable range (NaN and infinity are neither).
static bool usable_size(float w, float h) {
    return w > 0 && h > 0 && w <= NGUI_COORD_MAX && h <= NGUI_COORD_MAX;
}

void n_gui_update_transform(N_GUI_CTX *ctx) {
    N_ASSERT(ctx, return);
    if (usable_size(ctx->virtual_w, ctx->virtual_h) && usable_size(ctx->display_w, ctx->display_h)) {
        const float s = ngui_clamp(fminf(ctx->display_w / ctx->virtual_w, ctx->display_h / ctx->virtual_h),
                                   CANVAS_SCALE_MIN, CANVAS_SCALE_MAX, 1);
        ctx->canvas_scale = s;
        ctx->letterbox_x = (ctx->display_w - ctx->virtual_w * s) / 2;
        ctx->letterbox_y = (ctx->display_h - ctx->virtual_h * s) / 2;
    } else {
        ctx->canvas_scale = 1;
        ctx->letterbox_x = ctx->letterbox_y = 0;
    }
}

// A display of no size, of a negative or endless one, or of one that is not
// a number cannot be mapped onto: the last size given stays, and with it the
// canvas and the windows laid out against it, for the next size that can.
void n_gui_set_display_size(N_GUI_CTX *ctx, float w, float h) {
    N_ASSERT(ctx, return);
    if (!usable_size(w, h)) {
        n_log(LOG_ERR,
              "n_gui_set_display_size: both dimensions must be > 0 and at most %.0f (got w=%.1f, h=%.1f); display size "
              "not changed",
              static_cast<double>(NGUI_COORD_MAX), static_cast<double>(w), static_cast<double>(h));
        return;
    }
    ctx->display_w = w;
    ctx->display_h = h;
    ctx->display_size_set = 1;
    if (ctx->resize_mode == N_GUI_RESIZE_MODE_ADAPTIVE) n_gui_apply_adaptive_resize(ctx, w, h);
    else if (ctx->virtual_w > 0 && ctx->virtual_h > 0) n_gui_update_transform(ctx);
    ctx->dirty = 1;
}

void n_gui_set_display(N_GUI_CTX *ctx, ALLEGRO_DISPLAY *display) {
    N_ASSERT(ctx, return);
    ctx->display = display;
}

void n_gui_set_virtual_size(N_GUI_CTX *ctx, float w, float h) {
    N_ASSERT(ctx, return);
    if ((w > 0) != (h > 0)) {
        n_log(LOG_ERR,
              "n_gui_set_virtual_size: both dimensions must be > 0 (got w=%.1f, h=%.1f); virtual canvas not changed",
              static_cast<double>(w), static_cast<double>(h));
        return;
    }
    // 0 or less on both sides switches the canvas off; not-a-number and
    // endless sizes are no canvas and no "off" either
    if (std::isnan(w) || std::isnan(h) || w > NGUI_COORD_MAX || h > NGUI_COORD_MAX) {
        n_log(LOG_ERR,
              "n_gui_set_virtual_size: both dimensions must be numbers of at most %.0f (got w=%.1f, h=%.1f); virtual "
              "canvas not changed",
              static_cast<double>(NGUI_COORD_MAX), static_cast<double>(w), static_cast<double>(h));
        return;
    }
    ctx->virtual_w = w > 0 ? w : 0;
    ctx->virtual_h = h > 0 ? h : 0;
    n_gui_update_transform(ctx);
    ctx->dirty = 1;
}

void n_gui_screen_to_virtual(N_GUI_CTX *ctx, float *vx, float *vy, float sx, float sy) {
    N_ASSERT(ctx, return);
    float x = sx, y = sy;
    if (ctx->virtual_w > 0 && ctx->virtual_h > 0 && ctx->canvas_scale > 0) {
        x = (sx - ctx->letterbox_x) / ctx->canvas_scale;
        y = (sy - ctx->letterbox_y) / ctx->canvas_scale;
    }
    if (vx) *vx = x;
    if (vy) *vy = y;
}

void n_gui_set_resize_mode(N_GUI_CTX *ctx, int mode) {
    N_ASSERT(ctx, return);
    ctx->resize_mode = mode;
    if (mode != N_GUI_RESIZE_MODE_ADAPTIVE) return;
    ctx->virtual_w = ctx->virtual_h = 0;
    ctx->canvas_scale = 1;
    ctx->letterbox_x = ctx->letterbox_y = 0;
    ctx->ref_display_w = ctx->display_w;
    ctx->ref_display_h = ctx->display_h;
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next)
        if (n->ptr) ngui_capture_window_norm(ctx, static_cast<N_GUI_WINDOW *>(n->ptr));
}

int n_gui_get_resize_mode(N_GUI_CTX *ctx) { return ctx ? ctx->resize_mode : 0; }

void n_gui_set_shape_mode(N_GUI_CTX *ctx, int mode) {
    N_ASSERT(ctx, return);
    ctx->style.shape_mode = mode == 1 ? 1 : 0;
    ctx->dirty = 1;
}

int n_gui_get_shape_mode(N_GUI_CTX *ctx) { return ctx ? ctx->style.shape_mode : 1; }

void n_gui_virtual_to_screen(N_GUI_CTX *ctx, float *sx, float *sy, float vx, float vy) {
    N_ASSERT(ctx, return);
    float x = vx, y = vy;
    if (ctx->virtual_w > 0 && ctx->virtual_h > 0 && ctx->canvas_scale > 0) {
        x = vx * ctx->canvas_scale + ctx->letterbox_x;
        y = vy * ctx->canvas_scale + ctx->letterbox_y;
    }
    if (sx) *sx = x;
    if (sy) *sy = y;
}

/* ---- DPI scale ---- */

void n_gui_set_dpi_scale(N_GUI_CTX *ctx, float scale) {
    N_ASSERT(ctx, return);
    ctx->dpi_scale = ngui_clamp(scale, N_GUI_DPI_SCALE_MIN, N_GUI_DPI_SCALE_MAX, 1);
    ctx->dirty = 1;
}

float n_gui_get_dpi_scale(N_GUI_CTX *ctx) { return ctx ? ctx->dpi_scale : 1; }

// A ratio below one half is no high-DPI screen but a back buffer that does
// not (yet) match its window: drawing at that scale would be unreadable.
float n_gui_dpi_ratio(int backbuffer_w, int backbuffer_h, int display_w, int display_h) {
    if (backbuffer_w <= 0 || backbuffer_h <= 0 || display_w <= 0 || display_h <= 0) return 1;
    const float s = fmaxf(static_cast<float>(backbuffer_w) / static_cast<float>(display_w),
                          static_cast<float>(backbuffer_h) / static_cast<float>(display_h));
    if (s < 0.5f) return 1;
    return s > N_GUI_DPI_SCALE_MAX ? N_GUI_DPI_SCALE_MAX : s;
}

float n_gui_detect_dpi_scale(N_GUI_CTX *ctx, ALLEGRO_DISPLAY *display) {
    N_ASSERT(display, return 1);
    ALLEGRO_BITMAP *bb = al_get_backbuffer(display);
    const float s = bb ? n_gui_dpi_ratio(al_get_bitmap_width(bb), al_get_bitmap_height(bb), al_get_display_width(display),
                                         al_get_display_height(display))
                       : 1;
    if (ctx) n_gui_set_dpi_scale(ctx, s);
    return s;
}

/* ---- bounds and global scrollbars ---- */

void n_gui_update_bounds(N_GUI_CTX *ctx) {
    N_ASSERT(ctx && ctx->windows, return);
    float bw = 0, bh = 0;
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        auto *win = static_cast<const N_GUI_WINDOW *>(n->ptr);
        if (!win || !(win->state & N_GUI_WIN_STATE_OPEN) || win->native_display != ctx->drawing_display) continue;
        bw = fmaxf(bw, win->x + win->w);
        bh = fmaxf(bh, win->y + win->h);
    }
    ctx->gui_bounds_w = bw;
    ctx->gui_bounds_h = bh;
}

// A bar takes room from the other axis, so a horizontal bar can make a
// vertical one needed and the other way round; half a pixel absorbs the
// rounding of windows laid out to the view's exact edge.
N_GUI_GLOBAL_BARS n_gui_global_bars(const N_GUI_CTX *ctx) {
    N_GUI_GLOBAL_BARS b{0, 0, 0, 0};
    if (!ctx) return b;
    const bool canvas = ctx->virtual_w > 0 && ctx->virtual_h > 0;
    b.view_w = canvas ? ctx->virtual_w : ctx->display_w;
    b.view_h = canvas ? ctx->virtual_h : ctx->display_h;
    if (!(b.view_w > 0 && b.view_h > 0)) return b;
    const float s = ctx->style.global_scrollbar_size, bw = ctx->gui_bounds_w, bh = ctx->gui_bounds_h;
    b.vertical = bh > b.view_h + 0.5f;
    b.horizontal = bw > b.view_w + 0.5f || (b.vertical && bw > b.view_w - s + 0.5f);
    if (b.horizontal && bh > b.view_h - s + 0.5f) b.vertical = 1;
    return b;
}

static float clamp_scroll(float v, float range) { return ngui_clamp(v, 0, range > 0 ? range : 0, 0); }

// The thumb's offset and length along a track of length T for content of
// extent E scrolled by POS.
static void thumb_span(const N_GUI_STYLE *s, float T, float E, float pos, float *off, float *len) {
    *len = fmaxf(s->global_scrollbar_thumb_min, T * fminf(1, E > 0 ? T / E : 1));
    const float range = E - T;
    *off = range > 0 ? (T - *len) * pos / range : 0;
}

static void draw_global_bar(const N_GUI_STYLE *s, bool vertical, int hover, float tx, float ty, float tw, float th,
                            float off, float len) {
    al_draw_filled_rectangle(tx, ty, tx + tw, ty + th, s->global_scrollbar_track_color);
    const float p = s->global_scrollbar_thumb_padding, r = s->shape_mode == 1 ? s->global_scrollbar_thumb_corner_r : 0;
    const float x = vertical ? tx + p : tx + off, y = vertical ? ty + off : ty + p;
    const float w = vertical ? tw - 2 * p : len, h = vertical ? len : th - 2 * p;
    if (!(w > 0 && h > 0)) return;
    ALLEGRO_COLOR fill = s->global_scrollbar_thumb_color;
    if (hover) {
        // the border's own colour at the thumb's alpha: premultiplied colours mix only at one alpha
        const ALLEGRO_COLOR b = ngui_with_alpha(s->global_scrollbar_thumb_border_color, fill.a);
        fill = ALLEGRO_COLOR{fill.r + (b.r - fill.r) * 0.35f, fill.g + (b.g - fill.g) * 0.35f,
                             fill.b + (b.b - fill.b) * 0.35f, fill.a};
    }
    const float t = s->global_scrollbar_border_thickness > 0 ? _min_thickness(s->global_scrollbar_border_thickness) : 0;
    if (r > 0) {
        al_draw_filled_rounded_rectangle(x, y, x + w, y + h, r, r, fill);
        if (t > 0) al_draw_rounded_rectangle(x, y, x + w, y + h, r, r, s->global_scrollbar_thumb_border_color, t);
    } else {
        al_draw_filled_rectangle(x, y, x + w, y + h, fill);
        if (t > 0) al_draw_rectangle(x + t / 2, y + t / 2, x + w - t / 2, y + h - t / 2, s->global_scrollbar_thumb_border_color, t);
    }
}

/* ---- draw entry points ---- */

// The canvas's scale and letterbox (when a canvas is set) after SCROLL,
// composed with the caller's transform.
static void main_transform(const N_GUI_CTX *ctx, const ALLEGRO_TRANSFORM *saved, float scroll_x, float scroll_y,
                           ALLEGRO_TRANSFORM *out) {
    al_identity_transform(out);
    al_translate_transform(out, -scroll_x, -scroll_y);
    if (ctx->virtual_w > 0 && ctx->virtual_h > 0 && ctx->canvas_scale > 0) {
        al_scale_transform(out, ctx->canvas_scale, ctx->canvas_scale);
        al_translate_transform(out, ctx->letterbox_x, ctx->letterbox_y);
    }
    al_compose_transform(out, saved);
}

static void apply_autofit(N_GUI_CTX *ctx, ALLEGRO_DISPLAY *display) {
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        auto *win = static_cast<N_GUI_WINDOW *>(n->ptr);
        if (win && win->native_display == display && win->autofit_flags) n_gui_window_apply_autofit(ctx, win->id);
    }
}

static void draw_one(N_GUI_CTX *ctx, N_GUI_WINDOW *win) {
    _draw_window(ctx, win, ctx->default_font, &ctx->style);
    if (win->on_content && !(win->state & N_GUI_WIN_STATE_MINIMISED)) win->on_content(win->id, win->content_user_data);
}

// A draw without a display size takes the target's: the first frame of a
// program that forgot to set it still lays out against something real.
static void adopt_target_size(N_GUI_CTX *ctx, ALLEGRO_BITMAP *target) {
    if (ctx->display_size_set || !target) return;
    const float tw = static_cast<float>(al_get_bitmap_width(target)), th = static_cast<float>(al_get_bitmap_height(target));
    if (!(tw > 0 && th > 0) || (tw == ctx->display_w && th == ctx->display_h)) return;
    if (!ctx->size_notice_given) {
        n_log(LOG_NOTICE,
              "n_gui: no display size was set, using the draw target's %.0fx%.0f; call n_gui_set_display_size() at "
              "start up and on resize",
              static_cast<double>(tw), static_cast<double>(th));
        ctx->size_notice_given = 1;
    }
    ctx->display_w = tw;
    ctx->display_h = th;
    if (ctx->resize_mode == N_GUI_RESIZE_MODE_ADAPTIVE) n_gui_apply_adaptive_resize(ctx, tw, th);
    else if (ctx->virtual_w > 0 && ctx->virtual_h > 0) n_gui_update_transform(ctx);
}

void n_gui_draw(N_GUI_CTX *ctx) {
    N_ASSERT(ctx, return);
    N_ASSERT(ctx->windows, return);
    // without a target Allegro has no transform to save and aborts; the frame
    // stays owed (dirty) for when there is one
    ALLEGRO_BITMAP *target = al_get_target_bitmap();
    if (!target) {
        n_log(LOG_ERR, "n_gui_draw: no target bitmap is set; nothing drawn");
        return;
    }
    adopt_target_size(ctx, target);
    ctx->drawing_display = nullptr;
    n_gui_update_bounds(ctx);
    const N_GUI_STYLE *s = &ctx->style;
    const N_GUI_GLOBAL_BARS bars = n_gui_global_bars(ctx);
    const float sb = s->global_scrollbar_size;
    if (bars.view_w > 0 && bars.view_h > 0) {
        // a window that shrank or closed leaves the offset beyond the range: pull it back
        ctx->global_scroll_y = bars.vertical
                                   ? clamp_scroll(ctx->global_scroll_y, ctx->gui_bounds_h - (bars.view_h - (bars.horizontal ? sb : 0)))
                                   : 0;
        ctx->global_scroll_x = bars.horizontal
                                   ? clamp_scroll(ctx->global_scroll_x, ctx->gui_bounds_w - (bars.view_w - (bars.vertical ? sb : 0)))
                                   : 0;
    }
    ALLEGRO_TRANSFORM saved, t;
    al_copy_transform(&saved, al_get_current_transform());
    main_transform(ctx, &saved, ctx->global_scroll_x, ctx->global_scroll_y, &t);
    al_use_transform(&t);

    const bool any_bar = bars.vertical || bars.horizontal;
    int cx = 0, cy = 0, cw = 0, ch = 0;
    if (any_bar) {
        al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
        const bool canvas = ctx->virtual_w > 0 && ctx->virtual_h > 0 && ctx->canvas_scale > 0;
        const float k = canvas ? ctx->canvas_scale : 1, ox = canvas ? ctx->letterbox_x : 0, oy = canvas ? ctx->letterbox_y : 0;
        const float vw = (bars.view_w - (bars.vertical ? sb : 0)) * k, vh = (bars.view_h - (bars.horizontal ? sb : 0)) * k;
        // within the caller's clip: the bars never widen what it allowed; a
        // far-off or not-a-number edge (a tiny canvas on a large display) is
        // taken to the clip before it becomes an int
        const auto within = [](float v, int lo, int hi) {
            return static_cast<int>(fminf(fmaxf(v, static_cast<float>(lo)), static_cast<float>(hi)));
        };
        const int x0 = within(floorf(ox), cx, cx + cw), y0 = within(floorf(oy), cy, cy + ch);
        const int x1 = within(ceilf(ox + vw), cx, cx + cw), y1 = within(ceilf(oy + vh), cy, cy + ch);
        al_set_clipping_rectangle(x0, y0, x1 > x0 ? x1 - x0 : 0, y1 > y0 ? y1 - y0 : 0);
    }

    apply_autofit(ctx, nullptr);
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        auto *win = static_cast<N_GUI_WINDOW *>(n->ptr);
        if (win && !win->native_display && (win->state & N_GUI_WIN_STATE_OPEN)) draw_one(ctx, win);
    }
    n_gui_draw_overlays(ctx);  // above every window, below the global bars

    if (any_bar) {
        al_set_clipping_rectangle(cx, cy, cw, ch);
        main_transform(ctx, &saved, 0, 0, &t);
        al_use_transform(&t);
        const float W = bars.view_w, H = bars.view_h;
        float off = 0, len = 0;
        if (bars.vertical) {
            const float T = H - (bars.horizontal ? sb : 0);
            thumb_span(s, T, ctx->gui_bounds_h, ctx->global_scroll_y, &off, &len);
            draw_global_bar(s, true, ctx->global_vscroll_state, W - sb, 0, sb, T, off, len);
        }
        if (bars.horizontal) {
            const float T = W - (bars.vertical ? sb : 0);
            thumb_span(s, T, ctx->gui_bounds_w, ctx->global_scroll_x, &off, &len);
            draw_global_bar(s, false, ctx->global_hscroll_state, 0, H - sb, T, sb, off, len);
        }
    }
    al_use_transform(&saved);
    _draw_tooltip(ctx);  // in display coordinates, where the pointer is
    ctx->dirty = 0;
}

// A close asked of a detached window (by the window manager or the program)
// takes effect here, between frames, so no event handler is left holding a
// display that is gone. The window keeps its native flag: opening it again
// makes a new native window at the place the old one was left.
// A caller's target on a display released here would be restored after it
// is freed: the primary display's back buffer (or none) stands in for it.
static void release_closed(N_GUI_CTX *ctx, ALLEGRO_BITMAP **caller) {
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        auto *win = static_cast<N_GUI_WINDOW *>(n->ptr);
        if (!win || !win->native_display || !win->close_pending) continue;
        if (*caller && *caller == al_get_backbuffer(win->native_display))
            *caller = ctx->display ? al_get_backbuffer(ctx->display) : nullptr;
        ngui_window_reattach(ctx, win);
    }
}

void n_gui_draw_detached(N_GUI_CTX *ctx) {
    N_ASSERT(ctx, return);
    N_ASSERT(ctx->windows, return);
    ALLEGRO_BITMAP *caller = al_get_target_bitmap();
    release_closed(ctx, &caller);
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        auto *win = static_cast<N_GUI_WINDOW *>(n->ptr);
        if (!win || !win->native_display || !(win->state & N_GUI_WIN_STATE_OPEN) || win->native_hidden) continue;
        // a display that halted drawing may not be drawn to before it resumes
        if (win->drawing_halted) continue;
        ALLEGRO_DISPLAY *d = win->native_display;
        if (al_get_display_flags(d) & ALLEGRO_MINIMIZED) continue;
        al_set_target_backbuffer(d);
        ALLEGRO_TRANSFORM saved, id;
        al_copy_transform(&saved, al_get_current_transform());
        al_identity_transform(&id);
        al_use_transform(&id);
        al_clear_to_color(win->theme.bg_normal);
        ctx->drawing_display = d;
        if (win->autofit_flags) n_gui_window_apply_autofit(ctx, win->id);
        draw_one(ctx, win);
        n_gui_draw_overlays(ctx);
        _draw_tooltip(ctx);
        ctx->drawing_display = nullptr;
        al_use_transform(&saved);
        al_flip_display();  // the display of the target set above
    }
    al_set_target_bitmap(caller);
}
