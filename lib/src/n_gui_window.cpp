// Toolkit windows: creation with any pending saved geometry, the z-ordered
// list, open / close / minimise / maximise, title-bar button geometry,
// content size and autofit, adaptive placement, and detaching a window into a
// native display of its own and attaching it back.
#include "n_gui.h"
#include "n_gui_input_internal.h"
#include "n_gui_internal.h"
#include "n_gui_kinds.h"
#include "n_gui_text.h"
#include "n_log.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

/* ---- lookup ---- */

LIST_NODE *_find_window_node(N_GUI_CTX *ctx, int id) {
    // Walks from the start of the list, which is the bottom of the z-order, and returns the node
    // rather than the window, because raise and lower shift items along the list starting from
    // that node. When two windows share an id, the first one found wins. A null context or a null
    // window list trips the assertion and returns nullptr.
    N_ASSERT(ctx && ctx->windows, return nullptr);
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        auto *win = static_cast<N_GUI_WINDOW *>(n->ptr);
        if (win && win->id == id) return n;
    }
    return nullptr;
}

// Returns the window held by the node that matches the id, or nullptr when no window has that id.
N_GUI_WINDOW *n_gui_get_window(N_GUI_CTX *ctx, int id) {
    N_ASSERT(ctx, return nullptr);
    LIST_NODE *n = _find_window_node(ctx, id);
    return n ? static_cast<N_GUI_WINDOW *>(n->ptr) : nullptr;
}

// Returns zero whenever the NO_TITLEBAR flag is set, whatever titlebar_h holds. Layout code that
// adds this height therefore reserves no strip for such a window, and a framed detached window
// gets that flag in n_gui_window_detach.
float ngui_titlebar_h(const N_GUI_WINDOW *win) { return (win->flags & N_GUI_WIN_NO_TITLEBAR) ? 0.0f : win->titlebar_h; }

// This is the destructor that list_push is given for every window node. It frees the window's
// widget list first and then the window itself, and a null item is ignored.
void _destroy_window(void *ptr) {
    auto *win = static_cast<N_GUI_WINDOW *>(ptr);
    if (!win) return;
    if (win->widgets) list_destroy(&win->widgets);
    free(win);
}

/* ---- normalised rectangles ---- */

void ngui_widget_norm(const N_GUI_WINDOW *win, N_GUI_WIDGET *wgt) {
    // A zero, negative or NaN window size leaves the widget's norm rectangle as it was instead of
    // dividing by it. Example: a widget at x 50 in a window 200 wide gets norm_x 0.25.
    if (!(win->w > 0 && win->h > 0)) return;
    wgt->norm_x = wgt->x / win->w;
    wgt->norm_y = wgt->y / win->h;
    wgt->norm_w = wgt->w / win->w;
    wgt->norm_h = wgt->h / win->h;
}

// Recomputes every widget's norm rectangle against the window's current size and skips empty
// nodes. It needs win->widgets to be non-null, which n_gui_add_window guarantees for every window
// it creates.
void ngui_widgets_norm(N_GUI_WINDOW *win) {
    for (LIST_NODE *n = win->widgets->start; n; n = n->next)
        if (n->ptr) ngui_widget_norm(win, static_cast<N_GUI_WIDGET *>(n->ptr));
}

void ngui_capture_window_norm(N_GUI_CTX *ctx, N_GUI_WINDOW *win) {
    // The reference size is ref_display when it has been set (n_gui_window_update_normalized sets
    // it), otherwise the current display. Example: x 160 on a 640-wide reference gives norm_x
    // 0.25, so n_gui_apply_adaptive_resize to a width of 1280 places the window at 320.
    float W = ctx->ref_display_w > 0 ? ctx->ref_display_w : ctx->display_w;
    float H = ctx->ref_display_h > 0 ? ctx->ref_display_h : ctx->display_h;
    if (!(W > 0 && H > 0)) return;
    win->norm_x = win->x / W;
    win->norm_y = win->y / H;
    win->norm_w = win->w / W;
    win->norm_h = win->h / H;
    // Widget norms are refreshed only under the SCALE policy, because only SCALE windows have
    // their widgets rescaled in n_gui_apply_adaptive_resize.
    if (win->resize_policy == N_GUI_RESIZE_SCALE) ngui_widgets_norm(win);
}

/* ---- z-order ---- */

static int zrank(int z) {
    // The ranks give the drawing bands from bottom to top: always-behind, then fixed, then normal
    // and any unknown mode, then always-on-top, then popup. The sort compares these ranks, so
    // windows inside one band keep their list order.
    switch (z) {
    case N_GUI_ZORDER_ALWAYS_BEHIND: return 0;
    case N_GUI_ZORDER_FIXED: return 1;
    case N_GUI_ZORDER_ALWAYS_ON_TOP: return 3;
    case N_GUI_ZORDER_POPUP: return 4;
    default: return 2;
    }
}

// a draws strictly below b
static bool zbelow(const N_GUI_WINDOW *a, const N_GUI_WINDOW *b) {
    int ra = zrank(a->z_order), rb = zrank(b->z_order);
    if (ra != rb) return ra < rb;
    // This point is reached only when both ranks are equal. Rank 1 belongs to fixed windows alone,
    // so here both windows are fixed and the lower z_value draws below: a fixed window with z 5
    // goes under one with z 7. Equal windows of any other band compare as not below, and the sort
    // leaves them where they are.
    return a->z_order == N_GUI_ZORDER_FIXED && a->z_value < b->z_value;
}

// A stable insertion sort over the nodes' items, in place: it allocates
// nothing, so no raise, lower or new window can be left out of its class
// because memory ran short (the nodes stay, only their items move).
void ngui_sort_windows(N_GUI_CTX *ctx) {
    // An empty list has nothing to sort, and the loop starts at the second node because a single
    // item is already in order.
    if (!ctx->windows->start) return;
    // Each pass lifts item w and moves every earlier item that w must draw below one node toward
    // the end, then drops w into the gap. Because the comparison is strict, equal items never pass
    // each other, and this is what lets the position set by raise or lower survive inside a band.
    // A null item stops the shifting.
    for (LIST_NODE *node = ctx->windows->start->next; node; node = node->next) {
        auto *w = static_cast<N_GUI_WINDOW *>(node->ptr);
        if (!w) continue;
        LIST_NODE *j = node;
        // Example: items [N1, T, N2] with T always-on-top. At N2's node, T ranks above N2, so T
        // moves into N2's node; N1 does not rank above N2, so N2 lands in the middle node, giving
        // [N1, N2, T].
        while (j->prev && j->prev->ptr && zbelow(w, static_cast<N_GUI_WINDOW *>(j->prev->ptr))) {
            j->ptr = j->prev->ptr;
            j = j->prev;
        }
        j->ptr = w;
    }
}

// Moves the window's item to the end (or the front) of the list without
// touching the nodes.
static void move_window_item(N_GUI_CTX *ctx, LIST_NODE *node, bool to_end) {
    // The nodes themselves stay in place and only the items move, so after this call `node` holds
    // a different window. Example with to_end set: [A, B, C] with A chosen becomes [B, C, A]. The
    // front direction mirrors this.
    void *item = node->ptr;
    if (to_end) {
        for (LIST_NODE *n = node; n->next; n = n->next) n->ptr = n->next->ptr;
        ctx->windows->end->ptr = item;
    } else {
        for (LIST_NODE *n = node; n->prev; n = n->prev) n->ptr = n->prev->ptr;
        ctx->windows->start->ptr = item;
    }
}

void n_gui_window_set_zorder(N_GUI_CTX *ctx, int id, int z_mode, int z_value) {
    N_ASSERT(ctx, return);
    N_GUI_WINDOW *win = n_gui_get_window(ctx, id);
    if (!win) return;
    // The check accepts only modes from 0 to POPUP. A value outside that range is logged and
    // replaced with NORMAL instead of being ignored.
    if (z_mode < 0 || z_mode > N_GUI_ZORDER_POPUP) {
        n_log(LOG_ERR,
              "n_gui_window_set_zorder: unknown z_mode %d for window %d (expected N_GUI_ZORDER_NORMAL, "
              "N_GUI_ZORDER_ALWAYS_ON_TOP, N_GUI_ZORDER_ALWAYS_BEHIND, N_GUI_ZORDER_FIXED, or N_GUI_ZORDER_POPUP), "
              "falling back to N_GUI_ZORDER_NORMAL",
              z_mode, id);
        z_mode = N_GUI_ZORDER_NORMAL;
    }
    win->z_order = z_mode;
    win->z_value = z_value;
    // Sorts again right away so the window moves into the band for its new mode before the next
    // draw.
    ngui_sort_windows(ctx);
    ctx->dirty = 1;
}

int n_gui_window_get_zorder(N_GUI_CTX *ctx, int id) {
    // Returns 0 both for a null context and for an unknown id, and 0 is also inside the mode range
    // that set_zorder accepts.
    N_GUI_WINDOW *win = ctx ? n_gui_get_window(ctx, id) : nullptr;
    return win ? win->z_order : 0;
}

int n_gui_window_get_zvalue(N_GUI_CTX *ctx, int id) {
    N_GUI_WINDOW *win = ctx ? n_gui_get_window(ctx, id) : nullptr;
    return win ? win->z_value : 0;
}

void n_gui_raise_window(N_GUI_CTX *ctx, int id) {
    N_ASSERT(ctx, return);
    LIST_NODE *node = _find_window_node(ctx, id);
    if (!node) return;
    auto *win = static_cast<N_GUI_WINDOW *>(node->ptr);
    // Only normal and popup windows are moved to the end; for every other mode, raising only
    // re-sorts. The stable sort then pulls a moved window back below any higher band, so it ends
    // up at the top of its own band. Example: [N1, N2, T] raising N1 gives [N2, T, N1] and then
    // [N2, N1, T].
    if (win->z_order == N_GUI_ZORDER_NORMAL || win->z_order == N_GUI_ZORDER_POPUP) move_window_item(ctx, node, true);
    ngui_sort_windows(ctx);
    ctx->dirty = 1;
}

void n_gui_lower_window(N_GUI_CTX *ctx, int id) {
    N_ASSERT(ctx, return);
    LIST_NODE *node = _find_window_node(ctx, id);
    if (!node) return;
    auto *win = static_cast<N_GUI_WINDOW *>(node->ptr);
    // Only normal windows are moved to the front. The sort then moves any always-behind or fixed
    // windows back below it, so the window ends up at the bottom of the normal band.
    if (win->z_order == N_GUI_ZORDER_NORMAL) move_window_item(ctx, node, false);
    ngui_sort_windows(ctx);
    ctx->dirty = 1;
}

/* ---- creation ---- */

static void apply_pending_geometry(N_GUI_CTX *ctx, N_GUI_WINDOW *win) {
    // A window with an empty title never takes saved geometry. The loop marks every unconsumed
    // entry with a matching title as consumed and keeps the last one, so when the layout repeats a
    // title, the last entry is used. A later window with the same title finds no entry left.
    if (!ctx->pending_layout || ctx->pending_layout_count <= 0 || !win->title[0]) return;
    N_GUI_PENDING_GEOM *last = nullptr;
    for (int i = 0; i < ctx->pending_layout_count; i++) {
        N_GUI_PENDING_GEOM *g = &ctx->pending_layout[i];
        if (g->consumed || strncmp(g->title, win->title, N_GUI_TITLE_MAX) != 0) continue;
        g->consumed = 1;
        last = g;
    }
    if (!last) return;
    // Only the minimised and maximised bits come from the layout; the open bit and all other state
    // bits stay as the caller set them.
    const int kept = N_GUI_WIN_STATE_MINIMISED | N_GUI_WIN_STATE_MAXIMISED;
    if (last->state & N_GUI_WIN_STATE_MAXIMISED) {
        // The layout holds only the maximised rectangle: the caller's own,
        // grown to the minimum size, is what "restore" comes back to.
        win->saved_x = win->x;
        win->saved_y = win->y;
        win->saved_w = win->w > win->min_w ? win->w : win->min_w;
        win->saved_h = win->h > win->min_h ? win->h : win->min_h;
    }
    // The layout is a file on disk: a damaged coordinate keeps the caller's.
    if (std::isfinite(last->x)) win->x = ngui_coord(last->x);
    if (std::isfinite(last->y)) win->y = ngui_coord(last->y);
    // A position outside the current display is reset to 0, so a layout saved on a larger display
    // cannot place the window out of view; an unknown display size (0) skips this check. Example:
    // a saved x of 1800 on a 1280-wide display gives x 0.
    if (ctx->display_w > 0 && (win->x < 0 || win->x > ctx->display_w)) win->x = 0;
    if (ctx->display_h > 0 && (win->y < 0 || win->y > ctx->display_h)) win->y = 0;
    // The saved size is used only when both sides are positive and finite, and each side is capped
    // at the display size when that size is known. Example: a saved width of 2000 on a 1280-wide
    // display gives 1280.
    if (last->w > 0 && last->h > 0 && std::isfinite(last->w) && std::isfinite(last->h)) {
        win->w = ctx->display_w > 0 && ctx->display_w < last->w ? ctx->display_w : ngui_extent(last->w);
        win->h = ctx->display_h > 0 && ctx->display_h < last->h ? ctx->display_h : ngui_extent(last->h);
    }
    // Clears the window's own minimised and maximised bits and copies in the layout's.
    win->state = (win->state & ~kept) | (last->state & kept);
}

int n_gui_add_window(N_GUI_CTX *ctx, const char *title, float x, float y, float w, float h) {
    N_ASSERT(ctx, return -1);
    // The caller's values are normalised here and then copied into anchor_x/y and attached_x/y/w/h
    // before apply_pending_geometry runs. Those copies therefore keep the caller's rectangle even
    // when the layout moves the window.
    x = ngui_coord(x);
    y = ngui_coord(y);
    w = ngui_extent(w);
    h = ngui_extent(h);
    // The zeroed allocation leaves flags, callbacks, autofit settings and native_w/h at zero; a
    // zero native size means n_gui_window_detach works the display size out from the window.
    N_GUI_WINDOW *win = n_calloc(win, 1, N_GUI_WINDOW);
    if (!win) return -1;
    win->widgets = new_generic_list(0);
    if (!win->widgets) {
        n_log(LOG_ERR, "n_gui_add_window: failed to allocate widget list");
        free(win);
        return -1;
    }
    // The id is read here, but the counter only advances after list_push succeeds, so a failed
    // creation does not use up an id.
    win->id = ctx->next_window_id;
    n_gui_copy_text(win->title, sizeof win->title, title ? title : "", 0);
    // -1 means no scrollbar is tied to the wheel, the same value n_gui_window_set_wheel_scrollbar
    // stores for any negative id.
    win->wheel_scrollbar = -1;
    win->x = x;
    win->y = y;
    win->w = w;
    win->h = h;
    win->titlebar_h = ctx->style.titlebar_h;
    win->state = N_GUI_WIN_STATE_OPEN;
    win->theme = ctx->default_theme;
    win->min_w = ctx->style.min_win_w;
    win->min_h = ctx->style.min_win_h;
    win->z_order = N_GUI_ZORDER_NORMAL;
    win->anchor_x = x;
    win->anchor_y = y;
    win->resize_policy = N_GUI_RESIZE_FIXED;
    win->tb_btn_theme = ctx->tb_btn_theme;
    win->tb_close_theme = ctx->tb_close_theme;
    win->attached_x = x;
    win->attached_y = y;
    win->attached_w = w;
    win->attached_h = h;
    // Marks the native position as unknown, so the first detach lets the system place the new
    // display (has_pos stays false).
    win->native_x = win->native_y = N_GUI_NATIVE_POS_UNSET;
    apply_pending_geometry(ctx, win);
    // When the push fails, the list has not taken the window, so its destructor is called here
    // directly.
    if (!list_push(ctx->windows, win, _destroy_window)) {
        _destroy_window(win);
        return -1;
    }
    ctx->next_window_id++;
    // Norms are captured only in adaptive mode, and after the pending geometry has been applied,
    // so they describe the final rectangle. The new item sits at the end of the list, so the sort
    // leaves it at the top of its band.
    if (ctx->resize_mode == N_GUI_RESIZE_MODE_ADAPTIVE) ngui_capture_window_norm(ctx, win);
    ngui_sort_windows(ctx);
    ctx->dirty = 1;
    return win->id;
}

int n_gui_add_window_auto(N_GUI_CTX *ctx, const char *title, float x, float y) {
    N_ASSERT(ctx, return -1);
    // The window starts at the style's minimum size; n_gui_window_autosize or autofit can grow it
    // to fit its widgets later.
    return n_gui_add_window(ctx, title, x, y, ctx->style.min_win_w, ctx->style.min_win_h);
}

/* ---- open, close, minimise, maximise ---- */

// A native window is never made or resized larger than the largest monitor
// (or, when none is known, than NATIVE_PX_FALLBACK), however large the
// toolkit's window is. X keeps sizes in 16 bits and takes 65536 as 0, which
// its default error handler answers by ending the program; and a back
// buffer of 32767 x 32767 (4 GB) crashed the software GL driver here.
constexpr int NATIVE_PX_FALLBACK = 8192;

static int to_px(float v, int max) {
    // Values below 1, including NaN, become 1; values at or above max become max; anything else is
    // rounded. Example with max 8192: 799.6 gives 800, and 20000 gives 8192.
    if (!(v >= 1)) return 1;  // NaN too
    return v < static_cast<float>(max) ? static_cast<int>(lroundf(v)) : max;
}

static void native_limits(int *mw, int *mh) {
    *mw = *mh = 0;
    // Takes the largest width and the largest height separately over all monitors, so the two may
    // come from different monitors. Monitors whose info cannot be read are skipped. Example:
    // monitors of 1920x1080 and 1280x1024 give 1920x1080.
    ALLEGRO_MONITOR_INFO info{};
    for (int i = 0, n = al_get_num_video_adapters(); i < n; i++) {
        if (!al_get_monitor_info(i, &info)) continue;
        if (info.x2 - info.x1 > *mw) *mw = info.x2 - info.x1;
        if (info.y2 - info.y1 > *mh) *mh = info.y2 - info.y1;
    }
    if (*mw <= 0 || *mw > NATIVE_PX_FALLBACK) *mw = NATIVE_PX_FALLBACK;
    if (*mh <= 0 || *mh > NATIVE_PX_FALLBACK) *mh = NATIVE_PX_FALLBACK;
}

// A frameless native window shows its minimised state by shrinking to its
// title bar; a framed one is left to the window manager.
static void apply_native_minimised(N_GUI_WINDOW *win) {
    // Only a frameless detached window is resized here. The target height is the title-bar height
    // when minimised, or 1 px when it has no title bar, and the window's full height otherwise.
    ALLEGRO_DISPLAY *d = win->native_display;
    if (!d || !(win->detach_flags & N_GUI_DETACH_FRAMELESS)) return;
    bool minimised = win->state & N_GUI_WIN_STATE_MINIMISED;
    int mw, mh;
    native_limits(&mw, &mh);
    const int th = minimised ? ((win->flags & N_GUI_WIN_NO_TITLEBAR) ? 1 : to_px(win->titlebar_h, mh)) : to_px(win->h, mh);
    bool resizable = al_get_display_flags(d) & ALLEGRO_RESIZABLE;
    // On a resizable display, the minimum height is lowered to the title strip before shrinking,
    // so the old minimum does not block the shrink. On restore, the full minimum is applied only
    // after the display has grown back.
    if (minimised && resizable) {
        al_set_window_constraints(d, to_px(win->min_w, mw), th, 0, 0);
        al_apply_window_constraints(d, true);
    }
    const int tw = to_px(win->w, mw);
    // Resizes only when the display size differs from the target, so a repeated call does nothing.
    if (al_get_display_width(d) != tw || al_get_display_height(d) != th) al_resize_display(d, tw, th);
    if (!minimised && resizable) {
        al_set_window_constraints(d, to_px(win->min_w, mw), to_px(win->min_h, mh), 0, 0);
        al_apply_window_constraints(d, true);
    }
}

void n_gui_open_window(N_GUI_CTX *ctx, int id) {
    N_ASSERT(ctx, return);
    N_GUI_WINDOW *win = n_gui_get_window(ctx, id);
    if (!win) return;
    // For a live native display, opening cancels a pending close. A window flagged native but
    // without a display is detached again with its remembered flags, which needs an event queue.
    // If that detach fails, the window stays flagged open with no native display.
    win->state |= N_GUI_WIN_STATE_OPEN;
    if (win->native_display) win->close_pending = 0;
    else if (win->native && ctx->event_queue) (void)n_gui_window_detach(ctx, id, win->detach_flags);
    ctx->dirty = 1;
}

// Keys must not go on reaching a widget nobody sees (a password field, say),
// nor its open drop-down or menu panel clicks.
static void drop_focus_inside(N_GUI_CTX *ctx, const N_GUI_WINDOW *win) {
    // Focus is cleared only when the focused widget belongs to this window; a negative focused id
    // means nothing has focus.
    if (ctx->focused_widget_id >= 0 && _find_widget_window(ctx, ctx->focused_widget_id) == win) n_gui_set_focus(ctx, -1);
    ngui_close_window_overlays(ctx, win);
}

void n_gui_close_window(N_GUI_CTX *ctx, int id) {
    N_ASSERT(ctx, return);
    N_GUI_WINDOW *win = n_gui_get_window(ctx, id);
    if (!win) return;
    win->state &= ~N_GUI_WIN_STATE_OPEN;
    drop_focus_inside(ctx, win);
    // The native display is not destroyed here; only close_pending is set.
    if (win->native_display) win->close_pending = 1;
    ctx->dirty = 1;
}

void n_gui_toggle_window(N_GUI_CTX *ctx, int id) {
    N_ASSERT(ctx, return);
    N_GUI_WINDOW *win = n_gui_get_window(ctx, id);
    if (!win) return;
    // XOR flips the open bit, and focus and overlays are dropped only when the window ends up
    // closed. Unlike open and close, this touches neither close_pending nor any native display.
    win->state ^= N_GUI_WIN_STATE_OPEN;
    if (!(win->state & N_GUI_WIN_STATE_OPEN)) drop_focus_inside(ctx, win);
    ctx->dirty = 1;
}

static int state_bit(N_GUI_CTX *ctx, int id, int bit) {
    N_ASSERT(ctx, return 0);
    N_GUI_WINDOW *win = n_gui_get_window(ctx, id);
    // Gives 0 for a missing window as well as for a clear bit, so callers cannot tell the two
    // apart.
    return win && (win->state & bit) ? 1 : 0;
}

int n_gui_window_is_open(N_GUI_CTX *ctx, int id) { return state_bit(ctx, id, N_GUI_WIN_STATE_OPEN); }
int n_gui_window_is_minimised(N_GUI_CTX *ctx, int id) { return state_bit(ctx, id, N_GUI_WIN_STATE_MINIMISED); }
int n_gui_window_is_maximised(N_GUI_CTX *ctx, int id) { return state_bit(ctx, id, N_GUI_WIN_STATE_MAXIMISED); }

void n_gui_minimize_window(N_GUI_CTX *ctx, int id) {
    N_ASSERT(ctx, return);
    N_GUI_WINDOW *win = n_gui_get_window(ctx, id);
    if (!win) return;
    // Toggles the minimised bit. Overlays are closed only when the window becomes minimised, and
    // keyboard focus stays where it is, unlike closing. A frameless native display then shrinks or
    // grows to match.
    win->state ^= N_GUI_WIN_STATE_MINIMISED;
    if (win->state & N_GUI_WIN_STATE_MINIMISED) ngui_close_window_overlays(ctx, win);
    apply_native_minimised(win);
    ctx->dirty = 1;
}

void n_gui_restore_window(N_GUI_CTX *ctx, int id) {
    N_ASSERT(ctx, return);
    N_GUI_WINDOW *win = n_gui_get_window(ctx, id);
    if (!win) return;
    // Clears only the minimised bit; a maximised window stays maximised.
    win->state &= ~N_GUI_WIN_STATE_MINIMISED;
    apply_native_minimised(win);
    ctx->dirty = 1;
}

static void save_rect(N_GUI_WINDOW *win) {
    win->saved_x = win->x;
    win->saved_y = win->y;
    win->saved_w = win->w;
    win->saved_h = win->h;
}

void n_gui_maximize_window(N_GUI_CTX *ctx, int id) {
    N_ASSERT(ctx, return);
    N_GUI_WINDOW *win = n_gui_get_window(ctx, id);
    if (!win) return;
    ALLEGRO_DISPLAY *d = win->native_display;
    // Attached windows and framed native windows take this branch: the toolkit rectangle toggles
    // between the saved rectangle and the full screen, and no window-manager call is made.
    // Maximising also clears the minimised bit.
    if (!d || !(win->detach_flags & N_GUI_DETACH_FRAMELESS)) {
        if (win->state & N_GUI_WIN_STATE_MAXIMISED) {
            win->x = win->saved_x;
            win->y = win->saved_y;
            win->w = win->saved_w;
            win->h = win->saved_h;
            win->state &= ~N_GUI_WIN_STATE_MAXIMISED;
        } else {
            save_rect(win);
            win->x = win->y = 0;
            // Fills the virtual size when one is set, otherwise the display size. Example: a
            // virtual size of 1920x1080 gives a window at 0,0 that is 1920x1080.
            win->w = ctx->virtual_w > 0 ? ctx->virtual_w : ctx->display_w;
            win->h = ctx->virtual_h > 0 ? ctx->virtual_h : ctx->display_h;
            win->state &= ~N_GUI_WIN_STATE_MINIMISED;
            win->state |= N_GUI_WIN_STATE_MAXIMISED;
        }
        if (ctx->resize_mode == N_GUI_RESIZE_MODE_ADAPTIVE) ngui_capture_window_norm(ctx, win);
        ctx->dirty = 1;
        return;
    }
    // Frameless native windows ask the window manager through ALLEGRO_MAXIMIZED instead. If it
    // refuses to restore, the display is resized to the saved size, capped by native_limits. The
    // toolkit rectangle is not set in this branch.
    if (win->state & N_GUI_WIN_STATE_MAXIMISED) {
        if (!al_set_display_flag(d, ALLEGRO_MAXIMIZED, false)) {
            n_log(LOG_DEBUG, "n_gui_maximize_window: window manager refused ALLEGRO_MAXIMIZED for window %d", id);
            int mw, mh;
            native_limits(&mw, &mh);
            al_resize_display(d, to_px(win->saved_w, mw), to_px(win->saved_h, mh));
        }
        win->state &= ~N_GUI_WIN_STATE_MAXIMISED;
    } else {
        // Minimised is cleared and the display regrown before the maximise request, so the window
        // is maximised from its full size rather than from its title strip.
        save_rect(win);
        win->state &= ~N_GUI_WIN_STATE_MINIMISED;
        apply_native_minimised(win);
        // The fallback uses the monitor that contains the window's top-left corner, or the first
        // monitor when none does. The display is moved to that monitor's origin and sized to it.
        // Example: a monitor spanning x 1920 to 3840 and y 0 to 1080 gives position 1920,0 and
        // size 1920x1080.
        if (!al_set_display_flag(d, ALLEGRO_MAXIMIZED, true)) {
            n_log(LOG_DEBUG, "n_gui_maximize_window: window manager refused ALLEGRO_MAXIMIZED for window %d", id);
            int wx = 0, wy = 0;
            al_get_window_position(d, &wx, &wy);
            int adapters = al_get_num_video_adapters();
            ALLEGRO_MONITOR_INFO info{};
            bool found = false;
            for (int i = 0; i < adapters && !found; i++)
                if (al_get_monitor_info(i, &info) && wx >= info.x1 && wx < info.x2 && wy >= info.y1 && wy < info.y2)
                    found = true;
            if (!found && adapters > 0) found = al_get_monitor_info(0, &info);
            if (found) {
                al_set_window_position(d, info.x1, info.y1);
                al_resize_display(d, info.x2 - info.x1, info.y2 - info.y1);
            }
        }
        win->state |= N_GUI_WIN_STATE_MAXIMISED;
    }
    ctx->dirty = 1;
}

int n_gui_get_topmost_open_window(N_GUI_CTX *ctx) {
    N_ASSERT(ctx, return -1);
    // Walks down from the end of the list, which is the topmost window, so the first shown window
    // found is the top one; returns -1 when no window is shown.
    for (LIST_NODE *n = ctx->windows->end; n; n = n->prev) {
        auto *win = static_cast<N_GUI_WINDOW *>(n->ptr);
        if (ngui_window_shown(win)) return win->id;
    }
    return -1;
}

/* ---- other settings ---- */

#define WINDOW_OR_RETURN(...)                                \
    N_ASSERT(ctx, return __VA_ARGS__);                       \
    N_GUI_WINDOW *win = n_gui_get_window(ctx, id);           \
    if (!win) return __VA_ARGS__

void n_gui_window_set_flags(N_GUI_CTX *ctx, int id, int flags) {
    // WINDOW_OR_RETURN declares `win` and returns its argument (nothing here) for a null context
    // or an unknown id.
    WINDOW_OR_RETURN();
    // Replaces all flags at once rather than adding to them.
    win->flags = flags;
    ctx->dirty = 1;
}

int n_gui_window_get_flags(N_GUI_CTX *ctx, int id) {
    WINDOW_OR_RETURN(0);
    return win->flags;
}

void n_gui_window_set_caption(N_GUI_CTX *ctx, int id, const char *caption) {
    WINDOW_OR_RETURN();
    n_gui_copy_text(win->caption, sizeof win->caption, caption ? caption : "", 0);
    // A native title shows the caption when it is not empty and the title otherwise, the same rule
    // n_gui_window_detach uses.
    if (win->native_display) al_set_window_title(win->native_display, win->caption[0] ? win->caption : win->title);
    ctx->dirty = 1;
}

void n_gui_window_set_wheel_scrollbar(N_GUI_CTX *ctx, int id, int scrollbar_id) {
    WINDOW_OR_RETURN();
    // Any negative id is stored as -1.
    win->wheel_scrollbar = scrollbar_id < 0 ? -1 : scrollbar_id;
}

void n_gui_window_set_close_callback(N_GUI_CTX *ctx, int id, N_GUI_WINDOW_BUTTON_CB cb, void *user_data) {
    WINDOW_OR_RETURN();
    win->on_close = cb;
    win->close_user_data = user_data;
}

void n_gui_window_set_minimize_callback(N_GUI_CTX *ctx, int id, N_GUI_WINDOW_BUTTON_CB cb, void *user_data) {
    WINDOW_OR_RETURN();
    win->on_minimize = cb;
    win->minimize_user_data = user_data;
}

void n_gui_window_set_maximize_callback(N_GUI_CTX *ctx, int id, N_GUI_WINDOW_BUTTON_CB cb, void *user_data) {
    WINDOW_OR_RETURN();
    win->on_maximize = cb;
    win->maximize_user_data = user_data;
}

void n_gui_window_set_content_draw_callback(N_GUI_CTX *ctx, int id, N_GUI_WINDOW_CONTENT_CB cb, void *user_data) {
    WINDOW_OR_RETURN();
    win->on_content = cb;
    win->content_user_data = user_data;
}

void n_gui_window_set_tb_btn_theme(N_GUI_CTX *ctx, int id, N_GUI_THEME theme) {
    WINDOW_OR_RETURN();
    win->tb_btn_theme = theme;
    ctx->dirty = 1;
}

void n_gui_window_set_tb_close_theme(N_GUI_CTX *ctx, int id, N_GUI_THEME theme) {
    WINDOW_OR_RETURN();
    win->tb_close_theme = theme;
    ctx->dirty = 1;
}

void n_gui_window_set_tb_button_bitmaps(N_GUI_CTX *ctx, int id, int button, ALLEGRO_BITMAP *normal,
                                        ALLEGRO_BITMAP *hover, ALLEGRO_BITMAP *active) {
    WINDOW_OR_RETURN();
    // The row used is button minus 1, and its three columns hold the normal, hover and active
    // bitmaps; ids outside MINIMISE to CLOSE are ignored.
    if (button < N_GUI_TB_MINIMISE || button > N_GUI_TB_CLOSE) return;
    win->tb_bitmaps[button - 1][0] = normal;
    win->tb_bitmaps[button - 1][1] = hover;
    win->tb_bitmaps[button - 1][2] = active;
    ctx->dirty = 1;
}

int n_gui_window_button_rect(N_GUI_CTX *ctx, int id, int button, float *x, float *y, float *w, float *h) {
    WINDOW_OR_RETURN(0);
    if (win->flags & N_GUI_WIN_NO_TITLEBAR) return 0;
    // Slots count leftward from the right edge: close takes slot 0, maximise the next one, then
    // minimise, and missing buttons leave no gap.
    const bool has_close = win->flags & N_GUI_WIN_BTN_CLOSE, has_max = win->flags & N_GUI_WIN_BTN_MAXIMISE,
               has_min = win->flags & N_GUI_WIN_BTN_MINIMISE;
    int slot;
    switch (button) {
    case N_GUI_TB_CLOSE:
        if (!has_close) return 0;
        slot = 0;
        break;
    case N_GUI_TB_MAXIMISE:
        if (!has_max) return 0;
        slot = has_close ? 1 : 0;
        break;
    case N_GUI_TB_MINIMISE:
        if (!has_min) return 0;
        slot = (has_close ? 1 : 0) + (has_max ? 1 : 0);
        break;
    default: return 0;
    }
    // Example: all three buttons, tb_btn_size 0 and titlebar_h 24 give s = 20. With a right margin
    // of 4, spacing of 2 and a window at x 0 that is 300 wide, close sits at x 276, maximise at
    // 254 and minimise at 232, each at y + 2.
    float s = ctx->style.tb_btn_size > 0 ? ctx->style.tb_btn_size : win->titlebar_h - 4;
    if (x) *x = win->x + win->w - ctx->style.tb_btn_right_margin - s - (ctx->style.tb_btn_spacing + s) * slot;
    if (y) *y = win->y + (win->titlebar_h - s) / 2;
    if (w) *w = s;
    if (h) *h = s;
    return 1;
}

int n_gui_window_find_button(N_GUI_CTX *ctx, int id, const char *label) {
    WINDOW_OR_RETURN(-1);
    if (!label) return -1;
    // Returns the first button, in widget-list order, whose label matches exactly, or -1 when
    // there is none or the label is null.
    for (LIST_NODE *n = win->widgets->start; n; n = n->next) {
        auto *wgt = static_cast<N_GUI_WIDGET *>(n->ptr);
        if (wgt && wgt->kind == N_GUI_TYPE_BUTTON && wgt->data &&
            strcmp(static_cast<N_GUI_BUTTON_DATA *>(wgt->data)->label, label) == 0)
            return wgt->id;
    }
    return -1;
}

/* ---- content size, autosize, autofit ---- */

static void widgets_extent(const N_GUI_WINDOW *win, bool visible_only, float *cw, float *ch) {
    // Extents start at 0, so widgets at negative positions never make the result negative;
    // visible_only skips hidden widgets.
    float mx = 0, my = 0;
    for (LIST_NODE *n = win->widgets->start; n; n = n->next) {
        auto *wgt = static_cast<N_GUI_WIDGET *>(n->ptr);
        if (!wgt || (visible_only && !wgt->visible)) continue;
        if (wgt->x + wgt->w > mx) mx = wgt->x + wgt->w;
        if (wgt->y + wgt->h > my) my = wgt->y + wgt->h;
    }
    *cw = mx;
    *ch = my;
}

void _window_update_content_size(N_GUI_CTX *ctx, N_GUI_WINDOW *win) {
    N_ASSERT(ctx && win, return);
    float mx = 0, my = 0;
    // In a scrolling window, a label that is not justified counts the width of its text plus 8
    // past its own box, so the horizontal scroll range covers text wider than the label. Example:
    // a label at x 10 and 100 wide with text 250 wide reaches 268.
    const bool scrolls = win->flags & N_GUI_WIN_CONTENT_SCROLL;
    for (LIST_NODE *n = win->widgets->start; n; n = n->next) {
        auto *wgt = static_cast<N_GUI_WIDGET *>(n->ptr);
        if (!wgt || !wgt->visible) continue;
        float right = wgt->x + wgt->w;
        if (scrolls && wgt->kind == N_GUI_TYPE_LABEL && wgt->data) {
            auto *ld = static_cast<N_GUI_LABEL_DATA *>(wgt->data);
            ALLEGRO_FONT *f = wgt->font ? wgt->font : ctx->default_font;
            if (ld->text[0] && ld->align != N_GUI_ALIGN_JUSTIFIED && f) {
                float need = wgt->x + _text_w(f, ld->text) + 8;
                if (need > right) right = need;
            }
        }
        if (right > mx) mx = right;
        if (wgt->y + wgt->h > my) my = wgt->y + wgt->h;
    }
    win->content_w = mx;
    win->content_h = my;
}

void n_gui_window_autosize(N_GUI_CTX *ctx, int id) {
    WINDOW_OR_RETURN();
    float cw = 0, ch = 0;
    // Hidden widgets count too. Example: widgets reaching 300x200 with a 24 px title bar give a
    // window of 320x244, unless the minimum size is larger.
    widgets_extent(win, false, &cw, &ch);
    if (!win->widgets->start) cw = ch = 0;
    cw += 20;
    ch += 20 + ngui_titlebar_h(win);
    win->w = cw > win->min_w ? cw : win->min_w;
    win->h = ch > win->min_h ? ch : win->min_h;
    ctx->dirty = 1;
}

void n_gui_window_set_autofit(N_GUI_CTX *ctx, int id, int flags, float border) {
    N_ASSERT(ctx, return);
    N_GUI_WINDOW *win = n_gui_get_window(ctx, id);
    if (!win) {
        n_log(LOG_ERR, "n_gui_window_set_autofit: window %d not found", id);
        return;
    }
    win->autofit_flags = flags;
    win->autofit_border = border;
    // The anchor is the current top-left. Centre mode later treats this point as the window's
    // centre, so the first centred fit moves the window left and up by half its size.
    win->anchor_x = win->x;
    win->anchor_y = win->y;
    ctx->dirty = 1;
}

void n_gui_window_apply_autofit(N_GUI_CTX *ctx, int id) {
    WINDOW_OR_RETURN();
    if (!win->autofit_flags) return;
    float cw = 0, ch = 0;
    // Only visible widgets count, and the border is added on both sides.
    widgets_extent(win, true, &cw, &ch);
    const float m = 2 * win->autofit_border;
    if (win->autofit_flags & N_GUI_AUTOFIT_W) {
        float W = m + cw > win->min_w ? m + cw : win->min_w;
        if (win->autofit_flags & N_GUI_AUTOFIT_CENTER) win->x = win->anchor_x - W / 2;
        else if (win->autofit_flags & N_GUI_AUTOFIT_KEEP_RIGHT) win->x -= W - win->w;
        win->w = W;
    }
    if (win->autofit_flags & N_GUI_AUTOFIT_H) {
        float need = m + ch + ngui_titlebar_h(win);
        float H = need > win->min_h ? need : win->min_h;
        if (win->autofit_flags & N_GUI_AUTOFIT_CENTER) win->y = win->anchor_y - H / 2;
        else if (win->autofit_flags & N_GUI_AUTOFIT_KEEP_BOTTOM) win->y -= H - win->h;
        win->h = H;
    }
    // The content size is the widgets' extent without the border or the title bar.
    win->content_w = cw;
    win->content_h = ch;
}

/* ---- adaptive placement ---- */

void n_gui_window_set_resize_policy(N_GUI_CTX *ctx, int id, int policy) {
    WINDOW_OR_RETURN();
    // Norms are captured whatever the resize mode is, so the policy takes effect from the current
    // rectangle.
    win->resize_policy = policy;
    ngui_capture_window_norm(ctx, win);
}

int n_gui_window_get_resize_policy(N_GUI_CTX *ctx, int id) {
    WINDOW_OR_RETURN(0);
    return win->resize_policy;
}

void n_gui_window_update_normalized(N_GUI_CTX *ctx, int id) {
    WINDOW_OR_RETURN();
    // Makes the current display the reference size for every window, but only this window's norms
    // are captured again.
    ctx->ref_display_w = ctx->display_w;
    ctx->ref_display_h = ctx->display_h;
    ngui_capture_window_norm(ctx, win);
}

// Places a widget by its norm rectangle on the axes its window scales. A
// norm is relative to the size the widget was made in, so a window grown to
// the largest size would scale a wide widget far past it: the result is held
// within the range every rectangle keeps.
static void scale_widget(const N_GUI_WINDOW *win, N_GUI_WIDGET *wgt, int scale_x, int scale_y) {
    if (scale_x) {
        // Example: norm_x 0.25 in a window 400 wide gives x 100.
        wgt->x = ngui_coord(win->w * wgt->norm_x);
        wgt->w = ngui_extent(win->w * wgt->norm_w);
    }
    if (scale_y) {
        wgt->y = ngui_coord(win->h * wgt->norm_y);
        wgt->h = ngui_extent(win->h * wgt->norm_h);
    }
}

void n_gui_window_set_rect_axes(N_GUI_CTX *ctx, int id, int scale_x, int scale_y, float x, float y, float w,
                                float h) {
    WINDOW_OR_RETURN();
    win->x = ngui_coord(x);
    win->y = ngui_coord(y);
    // Width and height are held at 1 or more.
    win->w = ngui_extent(w) < 1 ? 1 : ngui_extent(w);
    win->h = ngui_extent(h) < 1 ? 1 : ngui_extent(h);
    for (LIST_NODE *n = win->widgets->start; n; n = n->next) {
        auto *wgt = static_cast<N_GUI_WIDGET *>(n->ptr);
        if (!wgt) continue;
        scale_widget(win, wgt, scale_x, scale_y);
        // On an axis that is not scaled, a widget keeps its pixel rectangle and its norm is
        // recomputed against the new size. Example: x 50 in a window grown to 500 gives norm_x
        // 0.1.
        if (!scale_x && win->w > 0) {
            wgt->norm_x = wgt->x / win->w;
            wgt->norm_w = wgt->w / win->w;
        }
        if (!scale_y && win->h > 0) {
            wgt->norm_y = wgt->y / win->h;
            wgt->norm_h = wgt->h / win->h;
        }
    }
    // The window's norms here use the current display, not ref_display as ngui_capture_window_norm
    // does.
    if (ctx->display_w > 0 && ctx->display_h > 0) {
        win->norm_x = win->x / ctx->display_w;
        win->norm_y = win->y / ctx->display_h;
        win->norm_w = win->w / ctx->display_w;
        win->norm_h = win->h / ctx->display_h;
    }
    ctx->dirty = 1;
}

void n_gui_window_set_rect(N_GUI_CTX *ctx, int id, float x, float y, float w, float h) {
    n_gui_window_set_rect_axes(ctx, id, 1, 1, x, y, w, h);
}

void n_gui_apply_adaptive_resize(N_GUI_CTX *ctx, float W, float H) {
    N_ASSERT(ctx, return);
    if (!(W > 0 && H > 0)) return;  // NaN too
    W = ngui_extent(W);
    H = ngui_extent(H);
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        auto *win = static_cast<N_GUI_WINDOW *>(n->ptr);
        // Only attached windows move. MOVE keeps the size, SCALE scales the rectangle and every
        // widget, and every other policy leaves the window alone. Example: norm_x 0.25 with W 1280
        // gives x 320.
        if (!win || win->native_display) continue;
        if (win->resize_policy == N_GUI_RESIZE_MOVE) {
            win->x = ngui_coord(win->norm_x * W);
            win->y = ngui_coord(win->norm_y * H);
        } else if (win->resize_policy == N_GUI_RESIZE_SCALE) {
            win->x = ngui_coord(win->norm_x * W);
            win->y = ngui_coord(win->norm_y * H);
            win->w = ngui_extent(win->norm_w * W);
            win->h = ngui_extent(win->norm_h * H);
            // The minimum size is applied only to windows that have a title bar.
            if (!(win->flags & N_GUI_WIN_NO_TITLEBAR)) {
                if (win->w < win->min_w) win->w = win->min_w;
                if (win->h < win->min_h) win->h = win->min_h;
            }
            for (LIST_NODE *m = win->widgets->start; m; m = m->next)
                if (m->ptr) scale_widget(win, static_cast<N_GUI_WIDGET *>(m->ptr), 1, 1);
        }
    }
    ctx->dirty = 1;
}

void n_gui_set_event_queue(N_GUI_CTX *ctx, ALLEGRO_EVENT_QUEUE *queue) {
    N_ASSERT(ctx, return);
    // A queue must be set before n_gui_window_detach, which registers each new display with it.
    ctx->event_queue = queue;
}

ALLEGRO_EVENT_QUEUE *n_gui_get_event_queue(N_GUI_CTX *ctx) {
    N_ASSERT(ctx, return nullptr);
    return ctx->event_queue;
}

/* ---- detached windows ---- */

void _window_release_native(N_GUI_CTX *ctx, N_GUI_WINDOW *win) {
    ALLEGRO_DISPLAY *d = win->native_display;
    if (!d) return;
    // Records the display's position and size so that the next detach reopens it in the same place
    // and at the same size.
    int px = 0, py = 0;
    al_get_window_position(d, &px, &py);
    win->native_x = px;
    win->native_y = py;
    win->native_w = static_cast<float>(al_get_display_width(d));
    win->native_h = static_cast<float>(al_get_display_height(d));
    win->native_display = nullptr;
    win->close_pending = 0;
    // a halt is the display's: one released before it resumed must not keep
    // the window's next display from ever being drawn
    win->drawing_halted = 0;
    // The display's event source is unregistered and the context pointers that refer to it are
    // cleared before it is destroyed, and the main display's back buffer then becomes the drawing
    // target again.
    if (ctx->event_queue) al_unregister_event_source(ctx->event_queue, al_get_display_event_source(d));
    if (ctx->drawing_display == d) ctx->drawing_display = nullptr;
    if (ctx->event_display == d) ctx->event_display = nullptr;
    al_destroy_display(d);
    if (ctx->display) al_set_target_backbuffer(ctx->display);
}

int n_gui_window_detach(N_GUI_CTX *ctx, int id, int flags) {
    N_ASSERT(ctx, return -1);
    N_GUI_WINDOW *win = n_gui_get_window(ctx, id);
    if (!win) {
        n_log(LOG_ERR, "n_gui_window_detach: no window with id %d", id);
        return -1;
    }
    // For a window that is already detached, only its flags are stored; the display is not
    // recreated.
    if (win->native_display) {
        win->detach_flags = flags;
        return 0;
    }
    if (!ctx->event_queue) {
        n_log(LOG_ERR, "n_gui_window_detach: no event queue set, call n_gui_set_event_queue first");
        return -1;
    }
    const bool frameless = flags & N_GUI_DETACH_FRAMELESS;
    const float tbh = ngui_titlebar_h(win);
    float nh = win->h;
    // A framed display leaves out the title bar, which the system frame draws instead. Example: h
    // 300 with a 24 px title bar gives 276; if that falls below 1, the full height is used.
    if (!frameless && tbh > 0) {
        nh = win->h - tbh;
        if (nh < 1) nh = win->h;
    }
    int mw, mh;
    native_limits(&mw, &mh);
    int width = to_px(win->w, mw), height = to_px(nh, mh);
    // A remembered native size from an earlier release takes priority over the window's size.
    if (win->native_w > 0 && win->native_h > 0) {
        width = to_px(win->native_w, mw);
        height = to_px(win->native_h, mh);
    }
    int dflags = ALLEGRO_WINDOWED;
    // A frameless display is always resizable.
    if (frameless) dflags |= ALLEGRO_RESIZABLE | ALLEGRO_FRAMELESS;
    else if (flags & N_GUI_DETACH_RESIZABLE) dflags |= ALLEGRO_RESIZABLE;
    const bool has_pos = win->native_x != N_GUI_NATIVE_POS_UNSET && win->native_y != N_GUI_NATIVE_POS_UNSET;

    // Allegro's settings for new displays are global state, so they are saved and restored around
    // the creation. al_create_display makes the new display the target, so the old target is put
    // back as well.
    const int old_flags = al_get_new_display_flags();
    int old_x = 0, old_y = 0;
    al_get_new_window_position(&old_x, &old_y);
    ALLEGRO_BITMAP *old_target = al_get_target_bitmap();
    al_set_new_display_flags(dflags);
    if (win->title[0]) al_set_new_window_title(win->title);
    if (has_pos) al_set_new_window_position(win->native_x, win->native_y);
    ALLEGRO_DISPLAY *d = al_create_display(width, height);
    al_set_new_display_flags(old_flags);
    al_set_new_window_position(old_x, old_y);
    al_set_new_window_title("");
    al_set_target_bitmap(old_target);
    if (!d) {
        n_log(LOG_ERR, "n_gui_window_detach: al_create_display(%d, %d) failed for window %d", width, height, id);
        return -1;
    }
    // Title and position are set again on the created display, with the caption taking priority
    // over the title.
    if (win->caption[0]) al_set_window_title(d, win->caption);
    else if (win->title[0]) al_set_window_title(d, win->title);
    if (has_pos) al_set_window_position(d, win->native_x, win->native_y);
    if (frameless || (flags & N_GUI_DETACH_RESIZABLE)) {
        float min_h = win->min_h;
        // min_h includes the title bar, so a framed display, whose frame draws the title,
        // subtracts it.
        if (!frameless && tbh > 0) min_h -= tbh;
        al_set_window_constraints(d, to_px(win->min_w, mw), to_px(min_h, mh), 0, 0);
        al_apply_window_constraints(d, true);
    }
    al_register_event_source(ctx->event_queue, al_get_display_event_source(d));

    // The attached rectangle and flags are saved for ngui_window_reattach. The toolkit rectangle
    // then becomes local to the display: origin 0,0, the display's size, no scroll, and widget
    // norms recomputed against that size.
    win->native_display = d;
    win->detach_flags = flags;
    win->attached_flags = win->flags;
    win->native = 1;
    win->attached_x = win->x;
    win->attached_y = win->y;
    win->attached_w = win->w;
    win->attached_h = win->h;
    if (!frameless) win->flags |= N_GUI_WIN_NO_TITLEBAR;  // the system frame shows the title
    win->state = (win->state & ~0x1FE) | N_GUI_WIN_STATE_OPEN;
    win->x = win->y = 0;
    win->scroll_x = win->scroll_y = 0;
    win->w = win->native_w = static_cast<float>(width);
    win->h = win->native_h = static_cast<float>(height);
    ngui_widgets_norm(win);
    n_log(LOG_DEBUG, "n_gui_window_detach: window %d ('%s') detached into a %dx%d native window", id, win->title, width,
          height);
    ctx->dirty = 1;
    return 0;
}

int n_gui_window_attach(N_GUI_CTX *ctx, int id) {
    N_ASSERT(ctx, return -1);
    N_GUI_WINDOW *win = n_gui_get_window(ctx, id);
    if (!win) {
        n_log(LOG_ERR, "n_gui_window_attach: no window with id %d", id);
        return -1;
    }
    // For a window that is not detached, clearing native only stops n_gui_open_window from
    // detaching it again.
    if (!win->native_display) {
        win->native = 0;
        return 0;
    }
    ngui_window_reattach(ctx, win);
    win->native = 0;
    n_log(LOG_DEBUG, "n_gui_window_attach: window %d ('%s') is a pop-up again", id, win->title);
    return 0;
}

void ngui_window_reattach(N_GUI_CTX *ctx, N_GUI_WINDOW *win) {
    // The remembered native size and position stay for the next detach. native is left as it is,
    // so n_gui_open_window detaches the window again unless the caller clears it, as
    // n_gui_window_attach does.
    _window_release_native(ctx, win);
    win->x = win->attached_x;
    win->y = win->attached_y;
    win->w = win->attached_w;
    win->h = win->attached_h;
    win->flags = win->attached_flags;
    win->scroll_x = win->scroll_y = 0;
    ngui_widgets_norm(win);
    ctx->dirty = 1;
}

int n_gui_window_is_detached(N_GUI_CTX *ctx, int id) {
    WINDOW_OR_RETURN(0);
    return win->native_display ? 1 : 0;
}

ALLEGRO_DISPLAY *n_gui_window_get_display(N_GUI_CTX *ctx, int id) {
    WINDOW_OR_RETURN(nullptr);
    return win->native_display;
}

int n_gui_window_from_display(N_GUI_CTX *ctx, ALLEGRO_DISPLAY *display) {
    N_ASSERT(ctx, return -1);
    // Maps a display from an event back to its window; returns -1 for null or for a display that
    // no window owns.
    if (!display) return -1;
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        auto *win = static_cast<N_GUI_WINDOW *>(n->ptr);
        if (win && win->native_display == display) return win->id;
    }
    return -1;
}

int n_gui_count_detached(N_GUI_CTX *ctx) {
    N_ASSERT(ctx, return 0);
    int count = 0;
    // Counts the windows that currently have a live native display.
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        auto *win = static_cast<N_GUI_WINDOW *>(n->ptr);
        if (win && win->native_display) count++;
    }
    return count;
}

int n_gui_window_native_is_hidden(N_GUI_CTX *ctx, int id) {
    WINDOW_OR_RETURN(0);
    if (!win->native_display) return 0;
    // A display counts as hidden when native_hidden is set or when the window manager reports it
    // minimised; an attached window always gives 0.
    return win->native_hidden || (al_get_display_flags(win->native_display) & ALLEGRO_MINIMIZED) ? 1 : 0;
}

int n_gui_window_set_native_icons(N_GUI_CTX *ctx, int id, ALLEGRO_BITMAP **icons, int count) {
    WINDOW_OR_RETURN(-1);
    if (count < 1 || !icons) {
        n_log(LOG_ERR, "n_gui_window_set_native_icons: num_icons must be >= 1");
        return -1;
    }
    if (!win->native_display) {
        n_log(LOG_ERR, "n_gui_window_set_native_icons: window %d is not detached", id);
        return -1;
    }
    // One icon goes through the single-icon call and several go through the list call. Both errors
    // log and return -1.
    if (count == 1) al_set_display_icon(win->native_display, icons[0]);
    else al_set_display_icons(win->native_display, count, icons);
    return 0;
}
