// Event processing: which display an event belongs to, the pointer and
// button state of the context, hit-testing in z-order, hover, tooltips and
// the cursor, double clicks, capture, window moves, resizes, scrollbars and
// title-bar buttons, the wheel chain and the events of detached windows.
// What each widget kind does with a press, drag or wheel turn is in
// n_gui_mouse.cpp; the overlays in n_gui_overlay.cpp; keys go to the
// keyboard module.
#include "n_gui_display.h"
#include "n_gui_input_internal.h"
#include "n_gui_internal.h"
#include "n_gui_keys.h"
#include "n_gui_kinds.h"

#include <cmath>
#include <cstdlib>

namespace {

// Added to the tooltip delay when tooltip_rest extends ctx->redraw_until: with a 0.5 s delay,
// frames keep being drawn until 0.55 s after the pointer came to rest.
constexpr double TOOLTIP_REDRAW_SLACK = 0.05;  // seconds past the delay, so the frame that shows it is drawn
// Tested on each axis on its own against the anchor: a drift of 2 px on both axes keeps the timer
// running, while 3 px on either axis restarts it.
constexpr int TOOLTIP_REST_PX = 2;             // the pointer may drift this far and still be at rest

// The distance between two pointer positions: reports may lie anywhere in
// an int, and their difference does not fit one.
static long long gap(int a, int b) { return static_cast<long long>(a) - b; }

// The states in which the window itself is being dragged. pointer_event sends events to a window
// holding any of them before it hit-tests, and switch_out and release_edge_all clear all four
// together.
constexpr int WIN_OPERATION = N_GUI_WIN_STATE_MOVING | N_GUI_WIN_STATE_RESIZING | N_GUI_WIN_STATE_VSCROLL_DRAG |
                              N_GUI_WIN_STATE_HSCROLL_DRAG;

// The windows taking part in this event: those of the display being handled.
bool of_display(const N_GUI_CTX *ctx, const N_GUI_WINDOW *win) {
    // ctx->drawing_display is nullptr except while an event of a detached window's display is
    // handled. So for the main display this matches exactly the windows with no native display.
    return win && win->native_display == ctx->drawing_display;
}

// Closed windows stay in ctx->windows, so every hit test and walk over a display's windows also
// checks the open bit.
bool open_on_display(const N_GUI_CTX *ctx, const N_GUI_WINDOW *win) {
    return of_display(ctx, win) && (win->state & N_GUI_WIN_STATE_OPEN);
}

// Topmost open window of the handled display under the point.
N_GUI_WINDOW *window_under(N_GUI_CTX *ctx, float x, float y, bool skip_minimised) {
    // The list runs bottom to top, so walking back from the end finds the topmost window first.
    // With skip_minimised, a minimised window is passed over even on its title bar, and the search
    // goes on to the windows beneath it.
    for (LIST_NODE *n = ctx->windows->end; n; n = n->prev) {
        auto *win = static_cast<N_GUI_WINDOW *>(n->ptr);
        if (!open_on_display(ctx, win)) continue;
        if (skip_minimised && (win->state & N_GUI_WIN_STATE_MINIMISED)) continue;
        // A minimised window answers only over its title bar, because ngui_window_hit shrinks its
        // height to that bar.
        if (ngui_window_hit(win, x, y)) return win;
    }
    return nullptr;
}

// The window's scrollbars as window drawing lays them out.
struct WinBars {
    // Whether each bar is shown. Both stay false unless the window scrolls its content and is not
    // minimised.
    bool v, h;
    float view_w, view_h;  // the content view
    // The vertical track runs from top down vlen pixels, and the horizontal track runs from win->x
    // across hlen pixels.
    float vlen, hlen;      // track lengths
    float top;             // top of the content view
};

WinBars win_bars(N_GUI_CTX *ctx, N_GUI_WINDOW *win) {
    WinBars b{};
    const float tbh = ngui_titlebar_h(win), sb = ctx->style.scrollbar_size;
    b.view_w = win->w;
    b.view_h = win->h - tbh;
    b.top = win->y + tbh;
    if ((win->flags & N_GUI_WIN_CONTENT_SCROLL) && !(win->state & N_GUI_WIN_STATE_MINIMISED)) {
        // Content size is measured again on every call. This is why window_pointer lays the bars
        // out only once per event.
        _window_update_content_size(ctx, win);
        const bool no_h = win->flags & N_GUI_WIN_NO_HSCROLL;
        // The bars decide each other, because a shown bar takes sb from the other direction. E.g.
        // view_h 300, sb 10, content_h 295: with no horizontal bar v is false, but if content_w
        // exceeds w, h is true and v tests 295 > 290, so both show. The next step redoes the
        // horizontal test once a vertical bar has narrowed the view.
        b.h = !no_h && win->content_w > win->w;
        b.v = win->content_h > b.view_h - (b.h ? sb : 0);
        if (b.v && !no_h && !b.h) b.h = win->content_w > win->w - sb;
        if (b.h && !b.v) b.v = win->content_h > b.view_h - sb;
        if (b.v) b.view_w -= sb;
        if (b.h) b.view_h -= sb;
    }
    const bool resizable = win->flags & N_GUI_WIN_RESIZABLE;
    // On a resizable window with only one bar, that track stops sb short of the corner, which the
    // grip takes. With both bars, each track already ends where the other bar begins.
    b.vlen = b.view_h - (resizable && !b.h ? sb : 0);
    b.hlen = b.view_w - (resizable && !b.v ? sb : 0);
    return b;
}

// Turns a pointer position along the track into a scroll offset through _scrollbar_calc_scroll. It
// is used on the press that grabs a bar and again on each motion while the drag lasts.
void window_scroll_from(N_GUI_CTX *ctx, N_GUI_WINDOW *win, const WinBars &b, bool vertical, float x, float y) {
    const float tm = ctx->style.scrollbar_thumb_min;
    if (vertical) win->scroll_y = _scrollbar_calc_scroll(y, b.top, b.vlen, b.view_h, win->content_h, tm);
    else win->scroll_x = _scrollbar_calc_scroll(x, win->x, b.hlen, b.view_w, win->content_w, tm);
    ctx->dirty = 1;
}

// Title-bar button under the point: 3 close, 2 maximise, 1 minimise, 0 none.
int tb_button_at(N_GUI_CTX *ctx, N_GUI_WINDOW *win, float x, float y) {
    // Tried in this order, and the first rect holding the point wins. A button for which
    // n_gui_window_button_rect reports no rect is skipped.
    static const int order[3] = {N_GUI_TB_CLOSE, N_GUI_TB_MAXIMISE, N_GUI_TB_MINIMISE};
    for (int b : order) {
        float bx, by, bw, bh;
        if (!n_gui_window_button_rect(ctx, win->id, b, &bx, &by, &bw, &bh)) continue;
        if (x >= bx && x <= bx + bw && y >= by && y <= by + bh) return b;
    }
    return 0;
}

// drag_dx/dy keep the pointer's offset from the window corner. E.g. a window at x 100 grabbed at
// 130 gives drag_dx 30, and a pointer at 180 then puts it at 150. A frameless detached window also
// records the screen pointer and its native position, but native_drag is set only when the cursor
// position could be read. Without it, continue_operation falls back to deltas in GUI coordinates.
void begin_move(N_GUI_WINDOW *win, float x, float y) {
    win->state |= N_GUI_WIN_STATE_MOVING;
    win->drag_dx = x - win->x;
    win->drag_dy = y - win->y;
    win->native_drag = 0;
    if (win->native_display && (win->detach_flags & N_GUI_DETACH_FRAMELESS)) {
        int sx = 0, sy = 0, wx = 0, wy = 0;
        if (al_get_mouse_cursor_position(&sx, &sy)) {
            al_get_window_position(win->native_display, &wx, &wy);
            win->drag_pointer_sx = sx, win->drag_pointer_sy = sy;
            win->drag_native_x = wx, win->drag_native_y = wy;
            win->native_drag = 1;
        }
    }
}

// A window that is already moving is refused as well, since restarting the move would reset the
// drag offsets taken when it was grabbed.
bool may_move(const N_GUI_WINDOW *win) {
    return !(win->flags & N_GUI_WIN_FIXED) && !(win->state & (N_GUI_WIN_STATE_MAXIMISED | N_GUI_WIN_STATE_MOVING));
}

// An owner callback replaces the default action and gets the button constant. After a close, the
// window is looked up again by id. A frameless detached window that ended up closed is marked
// close_pending, the same as its display's own close event does.
void tb_action(N_GUI_CTX *ctx, N_GUI_WINDOW *win, int button) {
    const int id = win->id;
    if (button == N_GUI_TB_MINIMISE) {
        if (win->on_minimize) win->on_minimize(id, win->minimize_user_data, N_GUI_TB_MINIMISE);
        else n_gui_minimize_window(ctx, id);
    } else if (button == N_GUI_TB_MAXIMISE) {
        if (win->on_maximize) win->on_maximize(id, win->maximize_user_data, N_GUI_TB_MAXIMISE);
        else n_gui_maximize_window(ctx, id);
    } else if (button == N_GUI_TB_CLOSE) {
        if (win->on_close) win->on_close(id, win->close_user_data, N_GUI_TB_CLOSE);
        else n_gui_close_window(ctx, id);
        win = n_gui_get_window(ctx, id);  // the callback may have changed it
        if (win && win->native_display && (win->detach_flags & N_GUI_DETACH_FRAMELESS) &&
            !(win->state & N_GUI_WIN_STATE_OPEN))
            win->close_pending = 1;
    }
    ctx->dirty = 1;
}

/* ---- detached windows' display events ---- */

int detached_display_event(N_GUI_CTX *ctx, N_GUI_WINDOW *win, const ALLEGRO_EVENT *ev) {
    ALLEGRO_DISPLAY *d = win->native_display;
    switch (ev->type) {
    case ALLEGRO_EVENT_DISPLAY_CLOSE: {
        const int id = win->id;
        // With a callback, the callback acts first. If the window is then still open and still
        // detached, it is closed anyway, so closing the native display always closes the window.
        if (win->on_close) {
            win->on_close(id, win->close_user_data, N_GUI_TB_CLOSE);
            win = n_gui_get_window(ctx, id);
            if (win && (win->state & N_GUI_WIN_STATE_OPEN) && win->native_display) {
                win->state &= ~N_GUI_WIN_STATE_OPEN;
                win->close_pending = 1;
            }
        } else {
            win->state &= ~N_GUI_WIN_STATE_OPEN;
            win->close_pending = 1;
        }
        ctx->dirty = 1;
        return 1;
    }
    // The flag is set before acknowledging the halt and cleared only after acknowledging the
    // resume. It therefore covers the whole span in which the display may not be drawn.
    case ALLEGRO_EVENT_DISPLAY_HALT_DRAWING:
        win->drawing_halted = 1;
        al_acknowledge_drawing_halt(d);
        return 1;
    case ALLEGRO_EVENT_DISPLAY_RESUME_DRAWING:
        al_acknowledge_drawing_resume(d);
        win->drawing_halted = 0;
        return 1;
    case ALLEGRO_EVENT_DISPLAY_RESIZE: {
        // The resize is acknowledged before the new size is read, so al_get_display_width/height
        // return the new size.
        al_acknowledge_resize(d);
        const float nw = static_cast<float>(al_get_display_width(d)), nh = static_cast<float>(al_get_display_height(d));
        // A minimised frameless window takes only the new width. win->h keeps the height it had
        // before, and widgets are not rescaled.
        if ((win->state & N_GUI_WIN_STATE_MINIMISED) && (win->detach_flags & N_GUI_DETACH_FRAMELESS)) {
            if (nw > 0) win->w = nw;
        } else if (nw > 0 && nh > 0) {
            // Widget rects are rebuilt from their normalised fractions. E.g. norm_x 0.25 on a new
            // width of 800 gives x 200, and norm_w 0.5 gives w 400.
            if ((win->detach_flags & N_GUI_DETACH_SCALE_WIDGETS) && win->w > 0 && win->h > 0) {
                for (LIST_NODE *n = win->widgets->start; n; n = n->next) {
                    auto *wgt = static_cast<N_GUI_WIDGET *>(n->ptr);
                    if (!wgt) continue;
                    wgt->x = wgt->norm_x * nw, wgt->y = wgt->norm_y * nh;
                    wgt->w = wgt->norm_w * nw, wgt->h = wgt->norm_h * nh;
                }
            }
            win->w = nw, win->h = nh;
            // Keeping native_w/h equal to the size just reported lets continue_operation's resize
            // see no change, so it does not call al_resize_display again for the same size.
            win->native_w = nw, win->native_h = nh;
        }
        ctx->dirty = 1;
        return 1;
    }
    default: return 0;
    }
}

/* ---- steps of a pointer event ---- */

void switch_out(N_GUI_CTX *ctx) {
    // Every input state that depends on a later release is dropped here. This covers the
    // modifiers, the window drags and the pressed and held widget bits.
    ctx->key_modifiers = 0;
    ctx->dirty = 1;
    // defer_cursor marks the left button as held. pointer_event sets it on a press and clears it
    // on a release, so clearing it here lets the next press count as a press edge.
    ctx->defer_cursor = 0;
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        auto *win = static_cast<N_GUI_WINDOW *>(n->ptr);
        if (!of_display(ctx, win)) continue;
        win->state &= ~(WIN_OPERATION | N_GUI_WIN_STATE_VSCROLL_HOVER | N_GUI_WIN_STATE_HSCROLL_HOVER);
        win->tb_hover = 0;
        win->tb_pressed = 0;
        // the release will never come to this program: every drag ends here,
        // a capture and pressed widgets too, without acting
        for (LIST_NODE *m = win->widgets->start; m; m = m->next) {
            auto *wgt = static_cast<N_GUI_WIDGET *>(m->ptr);
            if (wgt) wgt->state &= ~(N_GUI_STATE_PRESSED | N_GUI_STATE_HELD);
        }
    }
    // The capture is ended through the widget's own handler first. The id is reset even when the
    // widget no longer exists.
    if (N_GUI_WIDGET *c = ctx->captured_widget_id >= 0 ? n_gui_get_widget(ctx, ctx->captured_widget_id) : nullptr)
        ngui_mouse_end_capture(ctx, c);
    ctx->captured_widget_id = -1;
    ctx->captured_hbar = 0;
    ctx->global_vscroll_state = ctx->global_hscroll_state = 0;
}

// Whether the point (GUI coordinates) is on the widget under `_tooltip_widget_at`'s rule.
int tooltip_widget_at(N_GUI_CTX *ctx, float x, float y) {
    // Later windows and later widgets overwrite found, so the last hit in drawing order is kept,
    // and a split pane counts only on its divider. The result is -1 when no window is under the
    // point or the chosen widget's tooltip is empty.
    int found = -1;
    bool over_window = false;
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        auto *win = static_cast<N_GUI_WINDOW *>(n->ptr);
        if (!open_on_display(ctx, win) || !ngui_window_hit(win, x, y)) continue;
        over_window = true;
        if (win->state & N_GUI_WIN_STATE_MINIMISED) continue;
        float ox, oy;
        ngui_content_origin(win, &ox, &oy);
        for (LIST_NODE *m = win->widgets->start; m; m = m->next) {
            auto *wgt = static_cast<N_GUI_WIDGET *>(m->ptr);
            if (!wgt || !wgt->visible || !ngui_widget_hit(wgt, ox, oy, x, y)) continue;
            if (wgt->kind == N_GUI_TYPE_SPLITPANE && !_splitpane_on_divider(wgt, x, y, ox, oy)) continue;
            found = wgt->id;
        }
    }
    if (!over_window) return -1;
    N_GUI_WIDGET *w = found >= 0 ? n_gui_get_widget(ctx, found) : nullptr;
    return w && w->tooltip && w->tooltip[0] ? found : -1;
}

void tooltip_rest(N_GUI_CTX *ctx, float gx, float gy, int px, int py) {
    // Written as !(delay > 0), so a zero, negative or NaN delay all turn tooltips off.
    if (!(ctx->style.tooltip_delay > 0)) {
        ctx->tooltip_widget_id = -1;
        return;
    }
    const int target = tooltip_widget_at(ctx, gx, gy);
    // The timer restarts when the pointer leaves the rest box around the anchor or the widget
    // under it changes. Otherwise tooltip_hover_start is kept and the delay runs out. The new
    // anchor is the current report, in device pixels, not GUI coordinates.
    if (llabs(gap(px, ctx->tooltip_anchor_x)) > TOOLTIP_REST_PX || llabs(gap(py, ctx->tooltip_anchor_y)) > TOOLTIP_REST_PX ||
        target != ctx->tooltip_widget_id) {
        const double now = n_gui_get_time();
        ctx->tooltip_widget_id = target;
        ctx->tooltip_hover_start = now;
        ctx->tooltip_anchor_x = px, ctx->tooltip_anchor_y = py;
        if (target >= 0) {
            // A redraw is booked for when the delay ends, so the tooltip shows even if no further
            // event arrives. E.g. now 10.0 with a 0.5 s delay gives redraw_until at least 10.55.
            const double until = now + ctx->style.tooltip_delay + TOOLTIP_REDRAW_SLACK;
            if (ctx->redraw_until < until) ctx->redraw_until = until;
        }
    }
}

void choose_cursor(N_GUI_CTX *ctx, float gx, float gy, bool over_window) {
    int want = -1;
    if (over_window) {
        // A split-pane divider takes priority over a datagrid column edge. A vertical pane gets
        // the north resize cursor and any other orientation gets the east one.
        const int sp = n_gui_splitpane_at(ctx, gx, gy);
        if (sp >= 0) {
            N_GUI_WIDGET *w = n_gui_get_widget(ctx, sp);
            const auto *sd = static_cast<const N_GUI_SPLITPANE_DATA *>(w->data);
            want = sd->orientation == N_GUI_VERTICAL ? ALLEGRO_SYSTEM_MOUSE_CURSOR_RESIZE_N
                                                     : ALLEGRO_SYSTEM_MOUSE_CURSOR_RESIZE_E;
        } else if (_datagrid_resize_hover(ctx, gx, gy)) {
            want = ALLEGRO_SYSTEM_MOUSE_CURSOR_RESIZE_E;
        }
    }
    if (want < 0) {
        // With no resize cursor wanted, the context's own cursor is put back by
        // _n_gui_apply_cursor.
        _n_gui_apply_cursor(ctx);
        return;
    }
    // The system call is skipped when this system cursor is already applied and no custom cursor
    // has replaced it. The cursor goes to the display of the event, so a detached window's display
    // gets it.
    if (want == ctx->cursor_applied && !ctx->custom_cursor_applied) return;
    ALLEGRO_DISPLAY *d = ctx->event_display ? ctx->event_display : ctx->display;
    if (d) al_set_system_mouse_cursor(d, static_cast<ALLEGRO_SYSTEM_MOUSE_CURSOR>(want));
    ctx->cursor_applied = want;
    ctx->custom_cursor_applied = nullptr;
}

// Global scrollbars, tested in view coordinates. 1 when they claim the event.
int global_bars(N_GUI_CTX *ctx, int type, float vx, float vy, bool press_edge, bool release_edge) {
    // The bars sit on the view, so they are tested in view coordinates with no global scroll
    // added. W and H are the virtual canvas size when a canvas is set, and the display size
    // otherwise.
    const bool canvas = ctx->virtual_w > 0 && ctx->virtual_h > 0 && ctx->canvas_scale > 0;
    const float W = canvas ? ctx->virtual_w : ctx->display_w, H = canvas ? ctx->virtual_h : ctx->display_h;
    if (!(W > 0 && H > 0)) return 0;
    const float sb = ctx->style.global_scrollbar_size;
    if (press_edge) {
        n_gui_update_bounds(ctx);
        const N_GUI_GLOBAL_BARS b = n_gui_global_bars(ctx);
        // The vertical bar is the right strip sb wide, ending above the horizontal bar. E.g. H
        // 600, sb 12 and both bars give vy from 0 to 588. The horizontal bar is the bottom strip,
        // ending left of the vertical one.
        if (b.vertical && vx >= W - sb && vx <= W && vy >= 0 && vy <= H - (b.horizontal ? sb : 0)) {
            ctx->global_vscroll_state = 1;
        } else if (b.horizontal && vy >= H - sb && vy <= H && vx >= 0 && vx <= W - (b.vertical ? sb : 0)) {
            ctx->global_hscroll_state = 1;
        }
    }
    const bool dragging = ctx->global_vscroll_state || ctx->global_hscroll_state;
    // Once a bar is grabbed, every pointer event is claimed until the release. n_gui_process_event
    // also reports other events as used during that time.
    if (!dragging) return 0;
    if (release_edge) {
        ctx->global_vscroll_state = ctx->global_hscroll_state = 0;
        ctx->dirty = 1;
        return 1;
    }
    // The scroll follows the pointer only on motions and presses while the left button is held.
    // The track length leaves out the corner taken by the other bar.
    if (ctx->defer_cursor && (type == ALLEGRO_EVENT_MOUSE_AXES || press_edge)) {
        const N_GUI_GLOBAL_BARS b = n_gui_global_bars(ctx);
        const float tm = ctx->style.global_scrollbar_thumb_min;
        if (ctx->global_vscroll_state) {
            const float track = H - (b.horizontal ? sb : 0);
            ctx->global_scroll_y = _scrollbar_calc_scroll(vy, 0, track, H, ctx->gui_bounds_h, tm);
        } else {
            const float track = W - (b.vertical ? sb : 0);
            ctx->global_scroll_x = _scrollbar_calc_scroll(vx, 0, track, W, ctx->gui_bounds_w, tm);
        }
        ctx->dirty = 1;
    }
    return 1;
}

// The window bars' and title-bar hover go, and the widget the last pointer
// event hovered loses its hover. Only that one widget can hold hover bits
// (each event hovers at most one), so the reset costs a walk over the
// windows, not over every widget of every window: a motion must stay far
// below the millisecond a 1000 Hz mouse leaves between events.
void hover_reset(N_GUI_CTX *ctx) {
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        auto *win = static_cast<N_GUI_WINDOW *>(n->ptr);
        if (!of_display(ctx, win)) continue;
        win->tb_hover = 0;
        win->state &= ~(N_GUI_WIN_STATE_VSCROLL_HOVER | N_GUI_WIN_STATE_HSCROLL_HOVER);
    }
    N_GUI_WIDGET *wgt = ctx->hover_widget_id >= 0 ? n_gui_get_widget(ctx, ctx->hover_widget_id) : nullptr;
    ctx->hover_widget_id = -1;
    if (!wgt) return;  // the pointer is in one place: a hover on another display goes too
    wgt->state &= ~N_GUI_STATE_HOVER;
    // A captured widget keeps its scrollbar over flags. window_pointer does not recompute them for
    // it either, so they stay as the capture's handling left them.
    if (wgt->id != ctx->captured_widget_id) wgt->vscroll_hot.over = wgt->hscroll_hot.over = 0;
    if (wgt->kind == N_GUI_TYPE_LISTBOX && wgt->data) static_cast<N_GUI_LISTBOX_DATA *>(wgt->data)->hovered = -1;
}

bool in_hot(const N_GUI_HOT_RECT &r, float x, float y) {
    // An empty rect, with width or height zero or less, never hits. The edges count as inside.
    return r.w > 0 && r.h > 0 && x >= r.x && x <= r.x + r.w && y >= r.y && y <= r.y + r.h;
}

// The window operation in progress, continued by a motion with the button held.
void continue_operation(N_GUI_CTX *ctx, N_GUI_WINDOW *win, float x, float y) {
    if ((win->state & N_GUI_WIN_STATE_MOVING) && !(win->flags & N_GUI_WIN_FIXED)) {
        if (win->native_display && (win->detach_flags & N_GUI_DETACH_FRAMELESS)) {
            int nx, ny;
            int sx = 0, sy = 0;
            // The native path is absolute: the screen delta since the press is added to the native
            // position at the press. E.g. a window at 400 grabbed with the pointer at 500 goes to
            // 430 when the pointer reaches 530. Because of this, rounding never builds up over
            // many motions.
            if (win->native_drag && al_get_mouse_cursor_position(&sx, &sy)) {
                nx = win->drag_native_x + sx - win->drag_pointer_sx;
                ny = win->drag_native_y + sy - win->drag_pointer_sy;
            } else {
                // This fallback treats the GUI offset from the grab point as a delta added to the
                // current native position, and a zero delta changes nothing.
                const int dx = static_cast<int>(ngui_coord(x - win->drag_dx)), dy = static_cast<int>(ngui_coord(y - win->drag_dy));
                if (dx == 0 && dy == 0) return;
                int cx = 0, cy = 0;
                al_get_window_position(win->native_display, &cx, &cy);
                nx = cx + dx, ny = cy + dy;
            }
            int cx = 0, cy = 0;
            al_get_window_position(win->native_display, &cx, &cy);
            // The position is set only when it differs, so a motion that rounds to no change makes
            // no system call.
            if (nx != cx || ny != cy) al_set_window_position(win->native_display, nx, ny);
        } else {
            win->x = ngui_coord(x - win->drag_dx);
            win->y = ngui_coord(y - win->drag_dy);
        }
        ctx->dirty = 1;
    } else if (win->state & N_GUI_WIN_STATE_RESIZING) {
        // Here drag_dx/dy hold the pointer's distance to the right and bottom edges at the press,
        // and a negative minimum counts as 0. E.g. x 100, w 300 grabbed at 390 gives drag_dx 10,
        // and a pointer at 450 makes w 360.
        const float mw = win->min_w > 0 ? win->min_w : 0, mh = win->min_h > 0 ? win->min_h : 0;
        win->w = fmaxf(mw, ngui_coord(x - win->x + win->drag_dx));
        win->h = fmaxf(mh, ngui_coord(y - win->y + win->drag_dy));
        if (win->native_display && (win->detach_flags & N_GUI_DETACH_FRAMELESS)) {
            // The native display is resized to the rounded size only when that size changed.
            // native_w/h are updated to match, so the DISPLAY_RESIZE that follows finds the same
            // size.
            const int rw = static_cast<int>(lroundf(win->w)), rh = static_cast<int>(lroundf(win->h));
            if (rw != static_cast<int>(lroundf(win->native_w)) || rh != static_cast<int>(lroundf(win->native_h))) {
                al_resize_display(win->native_display, rw, rh);
                win->native_w = static_cast<float>(rw), win->native_h = static_cast<float>(rh);
            }
        }
        ctx->dirty = 1;
    } else if (win->state & (N_GUI_WIN_STATE_VSCROLL_DRAG | N_GUI_WIN_STATE_HSCROLL_DRAG)) {
        // The bars are laid out again on each motion, because the content or size may have changed
        // since the drag began.
        const WinBars b = win_bars(ctx, win);
        window_scroll_from(ctx, win, b, (win->state & N_GUI_WIN_STATE_VSCROLL_DRAG) != 0, x, y);
    }
}

// Every pressed widget of every open window of the handled display.
template <class F> void each_pressed(N_GUI_CTX *ctx, F f) {
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        auto *win = static_cast<N_GUI_WINDOW *>(n->ptr);
        if (!open_on_display(ctx, win)) continue;
        float ox, oy;
        ngui_content_origin(win, &ox, &oy);
        for (LIST_NODE *m = win->widgets->start; m; m = m->next) {
            auto *wgt = static_cast<N_GUI_WIDGET *>(m->ptr);
            if (wgt && (wgt->state & N_GUI_STATE_PRESSED)) f(wgt, ox, oy);
        }
    }
}

void release_edge_all(N_GUI_CTX *ctx, float x, float y) {
    // Every window of the display is walked, not only the one under the pointer, because the
    // release may land anywhere. A frameless detached window that was moving stores its final
    // native position.
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        auto *win = static_cast<N_GUI_WINDOW *>(n->ptr);
        if (!of_display(ctx, win)) continue;
        const bool moved = win->state & (N_GUI_WIN_STATE_MOVING | N_GUI_WIN_STATE_RESIZING);
        if ((win->state & N_GUI_WIN_STATE_MOVING) && win->native_display &&
            (win->detach_flags & N_GUI_DETACH_FRAMELESS)) {
            int nx = 0, ny = 0;
            al_get_window_position(win->native_display, &nx, &ny);
            win->native_x = nx, win->native_y = ny;
        }
        win->state &= ~WIN_OPERATION;
        win->native_drag = 0;
        win->tb_pressed = 0;  // a title-bar button released anywhere else is no longer pressed
        // In adaptive resize mode, a window that was moved or resized has its normalised geometry
        // captured again from where it now stands.
        if (moved && ctx->resize_mode == N_GUI_RESIZE_MODE_ADAPTIVE) ngui_capture_window_norm(ctx, win);
    }
    // The button, check and link callbacks are collected during the walk and run only after every
    // pressed widget has been released. No owner callback therefore runs while the window and
    // widget lists are being walked. An id of -1 means none.
    NGUI_RELEASE owed{};
    owed.button_id = owed.check_id = -1;
    bool selecting = false;
    each_pressed(ctx, [&](N_GUI_WIDGET *wgt, float ox, float oy) {
        wgt->state &= ~N_GUI_STATE_PRESSED;
        const int k = wgt->kind;
        selecting |= k == N_GUI_TYPE_LABEL || k == N_GUI_TYPE_TEXTAREA || k == N_GUI_TYPE_SYNTAXVIEW ||
                     k == N_GUI_TYPE_MARKDOWNVIEW;
        ngui_mouse_release(ctx, wgt, x, y, ox, oy, &owed);
    });
    if (owed.button_cb) owed.button_cb(owed.button_id, owed.button_ud);
    if (owed.check_cb) owed.check_cb(owed.check_id, owed.checked, owed.check_ud);
    if (owed.link) {
        owed.link_cb(owed.link_id, owed.link, owed.link_ud);
        // owed owns the link string and frees it after the callback returns.
        free(owed.link);
    }
    // whatever the drag selected (never a masked field's text); a release
    // that ends no selection gesture claims nothing: another program may
    // have taken PRIMARY since this one last offered it
    if (selecting) _ngui_publish_primary_selection(ctx);
    ctx->dirty = 1;
}

void double_click(N_GUI_CTX *ctx, int px, int py) {
    // This runs after the press was handled, so the hovered widget is the one this press landed
    // on.
    const int h = n_gui_hovered_widget(ctx);
    const double now = n_gui_get_time();
    // squared in double: the squares of two far reports overflow any integer
    const double dx = static_cast<double>(gap(px, ctx->last_click_x)), dy = static_cast<double>(gap(py, ctx->last_click_y));
    const double r = ctx->double_click_radius;
    // A double click needs the same widget, a non-zero time limit, and a distance within the
    // radius, compared squared. E.g. radius 4 with dx 3 and dy 3 gives 18 > 16, so it counts as a
    // new first click.
    if (h >= 0 && h == ctx->last_click_widget_id && ctx->double_click_time > 0 &&
        now - ctx->last_click_time <= ctx->double_click_time && dx * dx + dy * dy <= r * r) {
        ctx->double_clicked_widget_id = h;
        // The pair is used up, so a third quick click starts a new pair instead of a second double
        // click.
        ctx->last_click_widget_id = -1;
        if (N_GUI_WIDGET *m = ngui_widget_of(ctx, h, N_GUI_TYPE_MARKDOWNVIEW)) {
            ngui_markdown_double_click(ctx, m);
            _ngui_publish_primary_selection(ctx);
        }
        N_GUI_WIDGET *w = ngui_widget_of(ctx, h, N_GUI_TYPE_SLIDER);
        if (w) {
            auto *sd = static_cast<N_GUI_SLIDER_DATA *>(w->data);
            if (sd->has_default) {
                n_gui_slider_set_value(ctx, h, sd->default_value);
                // The pressed bit is cleared so the drag handling, which acts only on pressed
                // widgets, does not move the slider off the default it was just reset to.
                w->state &= ~N_GUI_STATE_PRESSED;
                if (sd->callback) sd->callback(h, sd->user_data, sd->value);
            }
        }
        return;
    }
    ctx->last_click_widget_id = h;
    ctx->last_click_time = now;
    ctx->last_click_x = px, ctx->last_click_y = py;
}

// Wheel chain over the chosen window and past it. 1 when consumed.
int wheel(N_GUI_CTX *ctx, N_GUI_WINDOW *win, float x, float y, int dz, int dw) {
    // The wheel chain tries, in order: an open combo list, an open drop menu, the widgets under
    // the pointer in list order, the window's wheel scrollbar, the window's own content scroll,
    // and then the global vertical scroll. The first to take the turn ends it. Lists get -dz, so a
    // turn away from the user moves the highlight up.
    if (N_GUI_WIDGET *c = dz != 0 ? ngui_open_combo(ctx) : nullptr) {
        auto *cd = static_cast<N_GUI_COMBOBOX_DATA *>(c->data);
        NGUI_PANEL p;
        if (ngui_combo_panel(ctx, c, &p)) {
            _list_panel_highlight_step(&cd->hovered, &cd->scroll_offset, cd->count, p.rows, -dz, cd->selected);
            ctx->dirty = 1;
            return 1;
        }
    }
    if (N_GUI_WIDGET *m = dz != 0 ? ngui_open_dropmenu(ctx) : nullptr) {
        auto *md = static_cast<N_GUI_DROPMENU_DATA *>(m->data);
        NGUI_PANEL p;
        if (ngui_dropmenu_panel(ctx, m, &p)) {
            _list_panel_highlight_step(&md->highlighted, &md->scroll_offset, static_cast<int>(md->count), p.rows, -dz, -1);
            ctx->dirty = 1;
            return 1;
        }
    }
    if (win && !(win->state & N_GUI_WIN_STATE_MINIMISED)) {
        const int wid = win->id;
        float ox, oy;
        ngui_content_origin(win, &ox, &oy);
        for (LIST_NODE *m = win->widgets->start; m; m = m->next) {
            auto *wgt = static_cast<N_GUI_WIDGET *>(m->ptr);
            if (!wgt || !wgt->visible || !wgt->enabled || !ngui_widget_hit(wgt, ox, oy, x, y)) continue;
            if (ngui_mouse_wheel(ctx, wgt, x, y, ox, oy, dz, dw)) {
                ctx->dirty = 1;
                return 1;
            }
            if (!n_gui_get_window(ctx, wid)) return 1;  // a callback took the window away
        }
        N_GUI_WIDGET *sb = ngui_widget_of(ctx, win->wheel_scrollbar, N_GUI_TYPE_SCROLLBAR);
        // Only vertical turns reach the window's scrollbars. dw goes no further than the widgets.
        if (sb && sb->visible && sb->enabled && dz != 0 && _scrollbar_wheel(ctx, sb, dz)) return 1;
        if ((win->flags & N_GUI_WIN_CONTENT_SCROLL) && dz != 0) {
            // E.g. dz 2 with a step of 20 scrolls the content up by 40. No clamp is applied here.
            win->scroll_y -= static_cast<float>(dz) * ctx->style.scroll_step;
            ctx->dirty = 1;
            return 1;
        }
    }
    if (dz != 0) {
        n_gui_update_bounds(ctx);
        const N_GUI_GLOBAL_BARS b = n_gui_global_bars(ctx);
        if (b.vertical) {
            ctx->global_scroll_y -= static_cast<float>(dz) * ctx->style.global_scroll_step;
            ctx->dirty = 1;
            return 1;
        }
    }
    return 0;
}

// Press edge on the chosen window: scrollbars, grip, title bar, widgets,
// body drag. Also keeps the hover of title-bar buttons and bars.
void window_pointer(N_GUI_CTX *ctx, N_GUI_WINDOW *win, int type, float x, float y, bool press_edge, bool release_edge,
                    bool right_press) {
    const int wid = win->id;
    const bool minimised = win->state & N_GUI_WIN_STATE_MINIMISED;
    const float sb = ctx->style.scrollbar_size;
    // While any window operation runs, the bars, grip and title bar ignore the pointer, so a drag
    // is not turned into something else.
    const bool idle = !(win->state & WIN_OPERATION);
    const bool scrolls = (win->flags & N_GUI_WIN_CONTENT_SCROLL) && !minimised && idle;
    const bool grips = (win->flags & N_GUI_WIN_RESIZABLE) &&
                       !(win->state & (N_GUI_WIN_STATE_MINIMISED | N_GUI_WIN_STATE_MAXIMISED)) && idle;
    // laid out once per event: it measures every widget of the window, on every motion
    const WinBars b = scrolls || grips ? win_bars(ctx, win) : WinBars{};
    if (scrolls) {
        // The vertical bar is the right strip sb wide along the track. A press grabs it and jumps
        // the thumb to the pointer, and the return keeps the event from reaching widgets below.
        if (b.v && x >= win->x + win->w - sb && x <= win->x + win->w && y >= b.top && y <= b.top + b.vlen) {
            win->state |= N_GUI_WIN_STATE_VSCROLL_HOVER;
            if (press_edge) {
                win->state |= N_GUI_WIN_STATE_VSCROLL_DRAG;
                window_scroll_from(ctx, win, b, true, x, y);
            }
            return;
        }
        if (b.h && y >= win->y + win->h - sb && y <= win->y + win->h && x >= win->x && x <= win->x + b.hlen) {
            win->state |= N_GUI_WIN_STATE_HSCROLL_HOVER;
            if (press_edge) {
                win->state |= N_GUI_WIN_STATE_HSCROLL_DRAG;
                window_scroll_from(ctx, win, b, false, x, y);
            }
            return;
        }
    }
    if (grips) {
        // With a bar shown, the grip is the sb square in the corner. Otherwise it is a square 2 +
        // grip_size wide.
        const float side = (b.v || b.h) ? sb : 2 + ctx->style.grip_size;
        const float gx = win->x + win->w - side, gy = win->y + win->h - side;
        if (x >= gx && x <= win->x + win->w && y >= gy && y <= win->y + win->h) {
            if (press_edge) {
                win->state |= N_GUI_WIN_STATE_RESIZING;
                // The distance to the right and bottom edges is stored, so continue_operation
                // keeps that gap while resizing.
                win->drag_dx = win->w - (x - win->x);
                win->drag_dy = win->h - (y - win->y);
            }
            return;
        }
    }
    const float tbh = ngui_titlebar_h(win);
    // In the title bar, a press on a button only records it, and the action fires when the release
    // lands on that same button. A press anywhere else in the bar starts a move.
    if (!(win->state & WIN_OPERATION) && tbh > 0 && y >= win->y && y <= win->y + tbh) {
        const int b = tb_button_at(ctx, win, x, y);
        win->tb_hover = b;
        if (press_edge && b) {
            win->tb_pressed = b;
        } else if (release_edge && win->tb_pressed) {
            const int pressed = win->tb_pressed;
            win->tb_pressed = 0;
            if (b == pressed) tb_action(ctx, win, b);
        } else if (press_edge && may_move(win)) {
            begin_move(win, x, y);
        }
        return;
    }
    // A release below the title bar drops any pressed title-bar button without acting.
    if (release_edge) win->tb_pressed = 0;
    if ((win->state & WIN_OPERATION) || minimised) return;
    // widgets: the one drawn on top takes the event
    float ox, oy;
    ngui_content_origin(win, &ox, &oy);
    N_GUI_WIDGET *hit = nullptr;
    // Widgets are walked from the end of the list, so the one drawn last is found first. Widgets
    // without data are never hit.
    for (LIST_NODE *m = win->widgets->end; m; m = m->prev) {
        auto *wgt = static_cast<N_GUI_WIDGET *>(m->ptr);
        if (!wgt || !wgt->visible || !wgt->enabled || !wgt->data || !ngui_widget_hit(wgt, ox, oy, x, y)) continue;
        if (wgt->kind == N_GUI_TYPE_SPLITPANE && !_splitpane_on_divider(wgt, x, y, ox, oy)) continue;
        hit = wgt;
        break;
    }
    int selecting_label = 0;
    if (hit) {
        hit->state |= N_GUI_STATE_HOVER;
        ctx->hover_widget_id = hit->id;
        if (hit->id != ctx->captured_widget_id) {
            hit->vscroll_hot.over = in_hot(hit->vscroll_hot, x, y);
            hit->hscroll_hot.over = in_hot(hit->hscroll_hot, x, y);
        }
        ngui_mouse_hover(ctx, hit, x, y, ox, oy);
        if (press_edge || right_press) {
            const int id = hit->id;
            if (press_edge) {
                hit->state |= N_GUI_STATE_PRESSED;
                const int k = hit->kind;
                // An editable hex view takes focus even though its kind may not. Focus was cleared
                // in pointer_event before this, so it ends on the pressed widget. A text area also
                // restarts its last_edit time.
                const bool focusable = _kind_takes_focus(k) ||
                                       (k == N_GUI_TYPE_HEXVIEW && static_cast<N_GUI_HEXVIEW_DATA *>(hit->data)->editable);
                if (focusable) {
                    ctx->focused_widget_id = id;
                    hit->state |= N_GUI_STATE_FOCUSED;
                    if (k == N_GUI_TYPE_TEXTAREA) static_cast<N_GUI_TEXTAREA_DATA *>(hit->data)->last_edit = n_gui_get_time();
                }
            }
            // The last argument is 0 for a left press and 1 for a right press. The result tells
            // whether a label began a text selection.
            selecting_label = ngui_mouse_press(ctx, hit, x, y, ox, oy, press_edge ? 0 : 1);
            // the kind's callback may have changed widgets and windows
            hit = n_gui_get_widget(ctx, id);
            win = n_gui_get_window(ctx, wid);
            if (!win) return;
        }
    }
    // A window without a title bar is dragged by its body. This happens on a press that hits no
    // widget, a label not starting a selection, an image or a progress bar.
    if (press_edge && (win->flags & N_GUI_WIN_NO_TITLEBAR) && may_move(win)) {
        const int k = hit ? hit->kind : 0;
        if (!hit || (k == N_GUI_TYPE_LABEL && !selecting_label) || k == N_GUI_TYPE_IMAGE || k == N_GUI_TYPE_PROGRESSBAR)
            begin_move(win, x, y);
    }
    (void)type;
}

int pointer_event(N_GUI_CTX *ctx, const ALLEGRO_EVENT *ev) {
    const int type = ev->type;
    // No wheel turns further than this in one report; a peer that claims
    // more is held to it, so every scroll sum below stays within an int.
    constexpr int MAX_TURN = 1 << 16;
    // E.g. a report of dz 100000 is taken as 65536.
    const auto turn = [](int d) { return d < -MAX_TURN ? -MAX_TURN : (d > MAX_TURN ? MAX_TURN : d); };
    const int px = ev->mouse.x, py = ev->mouse.y, dz = turn(ev->mouse.dz), dw = turn(ev->mouse.dw);
    const unsigned button = ev->mouse.button;
    bool press_edge = false, release_edge = false, right_press = false;
    // Only a change of position counts as movement, so a wheel-only axes event does not.
    ctx->mouse_moved = type == ALLEGRO_EVENT_MOUSE_AXES && (px != ctx->mouse_x || py != ctx->mouse_y);
    if (type == ALLEGRO_EVENT_MOUSE_BUTTON_DOWN) {
        ctx->tooltip_widget_id = -1;
        if (button == 1) {
            // A press is an edge only when the left button was not already held, so a second down
            // without an up is not taken as a new press.
            press_edge = ctx->defer_cursor == 0;
            ctx->defer_cursor = 1;
        } else if (button == 2) {
            right_press = true;
        } else if (button == 3) {
            // The middle button pastes the primary selection.
            ngui_textarea_paste_primary(ctx);
        }
    } else if (type == ALLEGRO_EVENT_MOUSE_BUTTON_UP && button == 1) {
        // A release is an edge only when a press was recorded, and ending the press also ends any
        // capture.
        release_edge = ctx->defer_cursor == 1;
        ctx->defer_cursor = 0;
        if (ctx->captured_widget_id >= 0) {
            N_GUI_WIDGET *c = n_gui_get_widget(ctx, ctx->captured_widget_id);
            if (c) {
                c->state &= ~N_GUI_STATE_HELD;
                ngui_mouse_end_capture(ctx, c);
            }
            ctx->captured_widget_id = -1;
        }
        ctx->captured_hbar = 0;
    }
    ctx->mouse_x = px, ctx->mouse_y = py;

    // view coordinates (the canvas undone), then GUI coordinates (global scroll added)
    float vx = static_cast<float>(px), vy = static_cast<float>(py);
    // The canvas transform is undone first. E.g. letterbox_x 40 and scale 2 turn px 240 into vx
    // 100, and the global scroll is then added to give GUI coordinates.
    if (ctx->virtual_w > 0 && ctx->virtual_h > 0 && ctx->canvas_scale > 0) {
        vx = (vx - ctx->letterbox_x) / ctx->canvas_scale;
        vy = (vy - ctx->letterbox_y) / ctx->canvas_scale;
    }
    const float x = vx + ctx->global_scroll_x, y = vy + ctx->global_scroll_y;

    // While the left button is held, motions and presses go straight to the captured widget and
    // skip every hit test. If that widget is gone or has no data, the capture is dropped.
    if (ctx->captured_widget_id >= 0 && ctx->defer_cursor &&
        (type == ALLEGRO_EVENT_MOUSE_AXES || type == ALLEGRO_EVENT_MOUSE_BUTTON_DOWN)) {
        N_GUI_WIDGET *c = n_gui_get_widget(ctx, ctx->captured_widget_id);
        if (c && c->data) {
            c->state |= N_GUI_STATE_HELD;
            ngui_mouse_captured(ctx, c, x, y);
            ctx->dirty = 1;
            return 1;
        }
        ctx->captured_widget_id = -1;
    }

    if (type == ALLEGRO_EVENT_MOUSE_AXES) {
        if (ctx->defer_cursor) {
            ctx->dirty = 1;
            ctx->tooltip_widget_id = -1;
        } else {
            // With no button held, a redraw is requested over a window, when the pointer leaves
            // the windows, and on wheel turns. Tooltip and cursor are updated only then, and
            // during a drag the tooltip is cleared.
            const bool over = window_under(ctx, x, y, false) != nullptr;
            if (over) {
                ctx->dirty = 1;
                ctx->pointer_in_window = 1;
            } else if (ctx->pointer_in_window) {
                ctx->dirty = 1;
                ctx->pointer_in_window = 0;
            } else if (dz != 0 || dw != 0) {
                ctx->dirty = 1;
            }
            tooltip_rest(ctx, x, y, px, py);
            choose_cursor(ctx, x, y, over);
        }
    }

    // The global bars, the suggestion popup and the overlays see the event before any window. Each
    // of them may claim it outright.
    if (global_bars(ctx, type, vx, vy, press_edge, release_edge)) return 1;
    if (ngui_suggest_pointer(ctx, type, x, y, dz, press_edge ? 1 : 0)) return 1;
    if (ngui_overlay_pointer(ctx, type, x, y, dz, press_edge)) return 1;

    hover_reset(ctx);
    N_GUI_WINDOW *win = nullptr;
    // A window in the middle of an operation takes the event even when the pointer has left it, so
    // a move or resize keeps following a fast pointer.
    for (LIST_NODE *n = ctx->windows->start; n && !win; n = n->next) {
        auto *w = static_cast<N_GUI_WINDOW *>(n->ptr);
        if (open_on_display(ctx, w) && (w->state & WIN_OPERATION)) win = w;
    }
    if (!win) win = window_under(ctx, x, y, false);

    int used = 0;
    if (!win) {
        if (press_edge) n_gui_set_focus(ctx, -1);
    } else {
        used = 1;
        if (press_edge) {
            n_gui_raise_window(ctx, win->id);
            // Focus is cleared before window_pointer runs, so the pressed widget can take it and a
            // press elsewhere leaves nothing focused.
            if (ctx->focused_widget_id >= 0) n_gui_set_focus(ctx, -1);
        }
        if (type == ALLEGRO_EVENT_MOUSE_AXES && ctx->defer_cursor && (win->state & WIN_OPERATION))
            continue_operation(ctx, win, x, y);
        else window_pointer(ctx, win, type, x, y, press_edge, release_edge, right_press);
    }
    if (type == ALLEGRO_EVENT_MOUSE_AXES && ctx->defer_cursor)
        each_pressed(ctx, [&](N_GUI_WIDGET *wgt, float ox, float oy) { ngui_mouse_pressed_drag(ctx, wgt, x, y, ox, oy); });
    if (release_edge) release_edge_all(ctx, x, y);
    if (type == ALLEGRO_EVENT_MOUSE_AXES && (dz != 0 || dw != 0)) {
        // Minimised windows are passed over, so a wheel turn over a minimised title bar goes to
        // the window beneath it.
        N_GUI_WINDOW *target = window_under(ctx, x, y, true);
        if (wheel(ctx, target, x, y, dz, dw)) used = 1;
    }
    // This comes last, so it sees the hover that this press set.
    if (type == ALLEGRO_EVENT_MOUSE_BUTTON_DOWN && button == 1) double_click(ctx, px, py);
    return used;
}

ALLEGRO_DISPLAY *event_display_of(const ALLEGRO_EVENT *ev) {
    const auto t = ev->type;
    // Each family of event types is tested as one contiguous range of Allegro's event numbers.
    // Events outside these ranges have no display.
    if (t >= ALLEGRO_EVENT_DISPLAY_EXPOSE && t <= ALLEGRO_EVENT_DISPLAY_RESUME_DRAWING) return ev->display.source;
    if (t >= ALLEGRO_EVENT_KEY_DOWN && t <= ALLEGRO_EVENT_KEY_UP) return ev->keyboard.display;
    if (t >= ALLEGRO_EVENT_MOUSE_AXES && t <= ALLEGRO_EVENT_MOUSE_WARPED) return ev->mouse.display;
    if (t >= ALLEGRO_EVENT_TOUCH_BEGIN && t <= ALLEGRO_EVENT_TOUCH_CANCEL) return ev->touch.display;
    return nullptr;
}

}  // namespace

/* ---- shared geometry ---- */

void ngui_content_origin(const N_GUI_WINDOW *win, float *ox, float *oy) {
    *ox = win->x - win->scroll_x;
    *oy = win->y + ngui_titlebar_h(win) - win->scroll_y;
}

bool ngui_window_hit(const N_GUI_WINDOW *win, float x, float y) {
    // A minimised window covers only its title bar, and the edges count as inside.
    const float h = (win->state & N_GUI_WIN_STATE_MINIMISED) ? ngui_titlebar_h(win) : win->h;
    return x >= win->x && x <= win->x + win->w && y >= win->y && y <= win->y + h;
}

bool ngui_widget_hit(const N_GUI_WIDGET *wgt, float ox, float oy, float x, float y) {
    // Widget positions are relative to the window's content origin, which already includes the
    // window's scroll.
    const float X = ox + wgt->x, Y = oy + wgt->y;
    return x >= X && x <= X + wgt->w && y >= Y && y <= Y + wgt->h;
}

float ngui_line_h(N_GUI_CTX *ctx, const N_GUI_WIDGET *wgt) {
    ALLEGRO_FONT *f = ngui_widget_font(ctx, wgt);
    const int lh = f ? al_get_font_line_height(f) : 0;
    // When there is no font or its line height is not positive, 16 px is used.
    return lh > 0 ? static_cast<float>(lh) : 16.0f;
}

float ngui_row_h(N_GUI_CTX *ctx, const N_GUI_WIDGET *wgt, float item_h) {
    const float lh = ngui_line_h(ctx, wgt);
    // E.g. with a line of 14 and a pad of 6, item_h 0 gives rows of 20 and item_h 30 gives 30.
    return item_h > lh ? item_h : lh + ctx->style.item_height_pad;
}

/* ---- entry points ---- */

int n_gui_process_event(N_GUI_CTX *ctx, const ALLEGRO_EVENT *ev) {
    N_ASSERT(ctx, return 0);
    N_ASSERT(ev, return 0);
    // Cleared on every event, so only the event that completes a double click reports it.
    ctx->double_clicked_widget_id = -1;
    const int type = static_cast<int>(ev->type);
    switch (type) {
    case ALLEGRO_EVENT_MOUSE_BUTTON_DOWN:
    case ALLEGRO_EVENT_MOUSE_BUTTON_UP:
    case ALLEGRO_EVENT_MOUSE_WARPED:
    case ALLEGRO_EVENT_DISPLAY_EXPOSE:
    case ALLEGRO_EVENT_DISPLAY_RESIZE:
    case ALLEGRO_EVENT_DISPLAY_CLOSE:
    case ALLEGRO_EVENT_DISPLAY_SWITCH_IN:
    case ALLEGRO_EVENT_DISPLAY_SWITCH_OUT:
    case ALLEGRO_EVENT_DISPLAY_HALT_DRAWING:
    case ALLEGRO_EVENT_DISPLAY_RESUME_DRAWING: ctx->dirty = 1; break;
    default: break;
    }
    // drawing_display is set only for events of a detached window's display, so of_display then
    // picks that window. Events of the main display, and of a display no window owns, are handled
    // with the main display's windows. It is reset before returning.
    ctx->drawing_display = nullptr;
    ALLEGRO_DISPLAY *d = event_display_of(ev);
    N_GUI_WINDOW *detached = nullptr;
    if (d && d != ctx->display) {
        const int wid = n_gui_window_from_display(ctx, d);
        detached = wid >= 0 ? n_gui_get_window(ctx, wid) : nullptr;
        if (detached) ctx->drawing_display = d;
    }
    // The last display that sent an event is kept, and choose_cursor sets the cursor on it.
    if (d) ctx->event_display = d;

    int used = 0;
    if (detached && (type == ALLEGRO_EVENT_DISPLAY_CLOSE || type == ALLEGRO_EVENT_DISPLAY_RESIZE ||
                     type == ALLEGRO_EVENT_DISPLAY_HALT_DRAWING || type == ALLEGRO_EVENT_DISPLAY_RESUME_DRAWING)) {
        // Close, resize and drawing halt and resume of a detached display go to its window.
        // Pointer and key events from it take the normal route with drawing_display set.
        used = detached_display_event(ctx, detached, ev);
    } else if (type == ALLEGRO_EVENT_DISPLAY_SWITCH_OUT) {
        switch_out(ctx);
    } else if (type == ALLEGRO_EVENT_KEY_DOWN || type == ALLEGRO_EVENT_KEY_CHAR || type == ALLEGRO_EVENT_KEY_UP) {
        used = ngui_key_event(ctx, ev);
    } else if (type == ALLEGRO_EVENT_MOUSE_AXES || type == ALLEGRO_EVENT_MOUSE_BUTTON_DOWN ||
               type == ALLEGRO_EVENT_MOUSE_BUTTON_UP) {
        used = pointer_event(ctx, ev);
    } else {
        used = ctx->global_vscroll_state || ctx->global_hscroll_state ? 1 : 0;
    }
    ctx->drawing_display = nullptr;
    return used;
}

int n_gui_wants_mouse(N_GUI_CTX *ctx) {
    N_ASSERT(ctx, return 0);
    // The last pointer position has the canvas transform undone but no global scroll added. It is
    // tested against the open windows of the main display only.
    float x = static_cast<float>(ctx->mouse_x), y = static_cast<float>(ctx->mouse_y);
    if (ctx->virtual_w > 0 && ctx->virtual_h > 0 && ctx->canvas_scale > 0) {
        x = (x - ctx->letterbox_x) / ctx->canvas_scale;
        y = (y - ctx->letterbox_y) / ctx->canvas_scale;
    }
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        auto *win = static_cast<N_GUI_WINDOW *>(n->ptr);
        if (win && (win->state & N_GUI_WIN_STATE_OPEN) && !win->native_display && ngui_window_hit(win, x, y)) return 1;
    }
    return 0;
}

int n_gui_splitpane_at(N_GUI_CTX *ctx, float x, float y) {
    N_ASSERT(ctx, return -1);
    N_GUI_WINDOW *win = window_under(ctx, x, y, false);
    if (!win || (win->state & N_GUI_WIN_STATE_MINIMISED)) return -1;
    float ox, oy;
    ngui_content_origin(win, &ox, &oy);
    N_GUI_WIDGET *last = nullptr;
    // The last widget hit in list order is the topmost one. The result is its id only when that
    // widget is a split pane and the point lies on its divider.
    for (LIST_NODE *m = win->widgets->start; m; m = m->next) {
        auto *wgt = static_cast<N_GUI_WIDGET *>(m->ptr);
        if (wgt && wgt->visible && wgt->enabled && ngui_widget_hit(wgt, ox, oy, x, y)) last = wgt;
    }
    if (last && last->kind == N_GUI_TYPE_SPLITPANE && last->data && _splitpane_on_divider(last, x, y, ox, oy))
        return last->id;
    return -1;
}

float n_gui_splitpane_band(N_GUI_CTX *ctx, int widget_id) {
    N_ASSERT(ctx, return 0);
    N_GUI_WIDGET *w = ngui_widget_of(ctx, widget_id, N_GUI_TYPE_SPLITPANE);
    // Returns twice the pane's divider value, or 0 for an id that is not a split pane.
    return w ? 2 * static_cast<N_GUI_SPLITPANE_DATA *>(w->data)->divider : 0;
}
