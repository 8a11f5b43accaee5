// Event processing with synthetic Allegro events and the test clock: which
// window and widget a pointer event reaches, raise order, double clicks,
// title-bar buttons, moves and resizes, the wheel chain, tooltip rest,
// switch-out, open overlays, and what the call reports.
#include "gui_bench.h"
#include "n_gui.h"
#include "n_gui_display.h"
#include "n_gui_input.h"
#include "n_gui_kinds.h"

#include <string>
#include <vector>

using namespace qvgui;

namespace {

ALLEGRO_EVENT pointer(int type, int x, int y, int button = 0, int dz = 0, int dw = 0) {
    // The event starts zeroed, and only the type and mouse fields are filled. Move and wheel
    // events share the axes type and differ only in dz and dw.
    ALLEGRO_EVENT ev{};
    ev.type = static_cast<ALLEGRO_EVENT_TYPE>(type);
    ev.mouse.x = x;
    ev.mouse.y = y;
    ev.mouse.button = static_cast<unsigned>(button);
    ev.mouse.dz = dz;
    ev.mouse.dw = dw;
    return ev;
}

// The fixture is a 400 by 300 form window. The fake clock starts at 1000 and is set or advanced by
// the tests, never by the toolkit.
struct Events : GuiForm {
    Events() : GuiForm(400, 300) {}
    FakeClock clock{1000.0};
    // Each helper returns what n_gui_process_event reports: 1 when the toolkit used the event, 0
    // when it did not.
    int move(int x, int y) {
        ALLEGRO_EVENT e = pointer(ALLEGRO_EVENT_MOUSE_AXES, x, y);
        return n_gui_process_event(c(), &e);
    }
    int down(int x, int y, int b = 1) {
        ALLEGRO_EVENT e = pointer(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x, y, b);
        return n_gui_process_event(c(), &e);
    }
    int up(int x, int y, int b = 1) {
        ALLEGRO_EVENT e = pointer(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x, y, b);
        return n_gui_process_event(c(), &e);
    }
    // Returns the report of the press; the release's report is dropped.
    int click(int x, int y) {
        const int r = down(x, y);
        up(x, y);
        return r;
    }
    int wheel(int x, int y, int dz, int dw = 0) {
        ALLEGRO_EVENT e = pointer(ALLEGRO_EVENT_MOUSE_AXES, x, y, 0, dz, dw);
        return n_gui_process_event(c(), &e);
    }
    // Every field but the type is zero, which suits display and other non-pointer events.
    int display_event(int type) {
        ALLEGRO_EVENT e{};
        e.type = static_cast<ALLEGRO_EVENT_TYPE>(type);
        return n_gui_process_event(c(), &e);
    }
    N_GUI_WINDOW *window(int id) { return n_gui_get_window(c(), id); }
    // The last window in the context's list is the topmost one. A newly added window lands there,
    // as the first check in the raise test shows.
    int top() { return static_cast<N_GUI_WINDOW *>(ctx->windows->end->ptr)->id; }
};

struct Counter {
    int calls = 0;
    int last_id = -1;
};
// Counts calls and records the id the button callback passed in.
void count_button(int id, void *ud) {
    auto *c = static_cast<Counter *>(ud);
    c->calls++;
    c->last_id = id;
}

/* ---- routing and raise order ---- */

TEST_F(Events, OverlappingWindowsTakePressesTopFirstAndARaisedWindowComesOnTop) {
    // The fixture's own window, added before b, so b starts on top.
    const int a = win;
    const int b = n_gui_add_window(c(), "b", 100, 100, 300, 200);
    Counter ca, cb;
    const int ba = n_gui_add_button(c(), a, "a", 0, count_button, &ca, 110, 110, 60, 30);  // under b's body
    const int bb = n_gui_add_button(c(), b, "b", 0, count_button, &cb, 0, 0, 60, 30);     // b's content (110,128)
    (void)bb;
    EXPECT_EQ(top(), b);
    // (120, 140) lies inside both windows and on both buttons.
    EXPECT_EQ(click(120, 140), 1);
    EXPECT_EQ(cb.calls, 1) << "the later window takes a press inside both";
    EXPECT_EQ(ca.calls, 0);

    // (20, 20) lies inside a only.
    EXPECT_EQ(click(20, 20), 1) << "a press on the lower window raises it";
    EXPECT_EQ(top(), a);
    EXPECT_EQ(click(120, 140), 1);
    EXPECT_EQ(ca.calls, 1) << "now the raised window's button is on top: " << ba;
    EXPECT_EQ(cb.calls, 1);

    const int ta = n_gui_add_textarea(c(), a, 0, 0, nullptr, nullptr, 10, 200, 100, 24);
    click(20, 240);  // (10 + 0, 200 + 28) is the area's corner
    EXPECT_EQ(n_gui_get_focus(c()), ta);
    // The point lies outside every window, so the press reports 0.
    EXPECT_EQ(down(780, 780), 0) << "a press outside every window is not the toolkit's";
    up(780, 780);
    EXPECT_EQ(n_gui_get_focus(c()), -1) << "and it drops the focus";
    EXPECT_FALSE(get(ta)->state & N_GUI_STATE_FOCUSED);
}

TEST_F(Events, OfTwoOverlappingWidgetsTheOneAddedLaterTakesThePress) {
    Counter first, second;
    n_gui_add_button(c(), win, "under", 0, count_button, &first, 10, 10, 100, 40);
    const int over = n_gui_add_button(c(), win, "over", 0, count_button, &second, 50, 20, 100, 40);
    // (80, 60) is content point (80, 32) under a 28-high title bar, which lies inside both
    // buttons' overlap.
    click(80, 60);
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(second.last_id, over);
    EXPECT_EQ(first.calls, 0);
}

TEST_F(Events, AButtonActsOnceAtTheReleaseInsideAndNeverTakesFocus) {
    Counter n;
    // The button covers content 10 to 50 high, so a press at screen y 50 (content 22) lands on it.
    const int b = n_gui_add_button(c(), win, "ok", 0, count_button, &n, 10, 10, 100, 40);
    const int ta = n_gui_add_textarea(c(), win, 0, 0, nullptr, nullptr, 10, 100, 100, 24);
    // Focus is set first, so the test can show that a press on a button drops it.
    n_gui_set_focus(c(), ta);
    down(20, 50);
    EXPECT_TRUE(get(b)->state & N_GUI_STATE_PRESSED);
    EXPECT_EQ(n.calls, 0) << "a press alone does nothing";
    up(20, 50);
    EXPECT_EQ(n.calls, 1);
    EXPECT_FALSE(get(b)->state & N_GUI_STATE_PRESSED);
    EXPECT_EQ(n_gui_get_focus(c()), -1) << "the press dropped the focus and the button did not take it";

    down(20, 50);
    move(300, 250);
    up(300, 250);
    EXPECT_EQ(n.calls, 1) << "released outside: nothing";
    EXPECT_FALSE(get(b)->state & N_GUI_STATE_PRESSED) << "but the button is released";

    // In toggle mode, one click both toggles the button and runs its callback, which is the second
    // call counted.
    n_gui_button_set_toggle_mode(c(), b, 1);
    click(20, 50);
    EXPECT_EQ(n_gui_button_is_toggled(c(), b), 1);
    EXPECT_EQ(n.calls, 2);
}

TEST_F(Events, HiddenAndDisabledWidgetsLetThePressThrough) {
    Counter under, over;
    n_gui_add_button(c(), win, "under", 0, count_button, &under, 10, 10, 100, 40);
    const int top_button = n_gui_add_button(c(), win, "over", 0, count_button, &over, 10, 10, 100, 40);
    // The top button is first disabled, then enabled but hidden. In both cases the press must
    // reach the button under it.
    n_gui_set_widget_enabled(c(), top_button, 0);
    click(20, 50);
    n_gui_set_widget_enabled(c(), top_button, 1);
    n_gui_set_widget_visible(c(), top_button, 0);
    click(20, 50);
    EXPECT_EQ(under.calls, 2);
    EXPECT_EQ(over.calls, 0);
}

/* ---- double clicks ---- */

TEST_F(Events, DoubleClickNeedsTheSameWidgetWithinTheTimeAndTheRadius) {
    const int l = n_gui_add_listbox(c(), win, N_GUI_SELECT_SINGLE, nullptr, nullptr, 10, 10, 200, 200);
    n_gui_listbox_add_item(c(), l, "one");
    // The second list starts at 215, so a press at x 220 lands on it instead of on l.
    const int other = n_gui_add_listbox(c(), win, N_GUI_SELECT_SINGLE, nullptr, nullptr, 215, 10, 100, 200);
    struct Row {
        const char *name;
        double dt;
        int dx;
        int second_x;  // where the second press lands (0: beside the first by dx)
        double time;   // the double-click time set
        bool expect;
    };
    // These rows pin down the limits: 0.4 s passes and 0.41 s fails at a 0.4 s setting, and a 4 px
    // move passes where 5 px fails.
    const Row rows[] = {
        {"0.4 s and 4 px", 0.4, 4, 0, 0.4, true},
        {"0.41 s", 0.41, 4, 0, 0.4, false},
        {"5 px", 0.4, 5, 0, 0.4, false},
        {"at once, same place", 0.0, 0, 0, 0.4, true},
        {"time 0 switches them off", 0.0, 0, 0, 0, false},
        {"another widget", 0.1, 0, 220, 0.4, false},
    };
    // the clock is set, not advanced, so that 0.4 s apart is exactly the limit;
    // a press on no widget between rows leaves no earlier click to pair with
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        n_gui_set_double_click_time(c(), r.time);
        clock.set(0);
        // The first click is at time 0, and the second press comes dt later. The double click is
        // read while the button is down, and it is gone once the button is released.
        click(50, 50);
        clock.set(r.dt);
        const int x2 = r.second_x ? r.second_x : 50 + r.dx;
        down(x2, 50);
        EXPECT_EQ(n_gui_was_double_click(c(), l), r.expect ? 1 : 0);
        up(x2, 50);
        EXPECT_EQ(n_gui_double_clicked_widget(c()), -1) << "it lasts for the one event";
        click(350, 270);
    }
    (void)other;
    // a third click right after a double click starts afresh
    n_gui_set_double_click_time(c(), 0.4);
    clock.set(10);
    // The clock stays at 10, so the second press pairs with the first. The third press must not
    // pair with the second.
    click(50, 50);
    down(50, 50);
    EXPECT_EQ(n_gui_was_double_click(c(), l), 1);
    up(50, 50);
    down(50, 50);
    EXPECT_EQ(n_gui_was_double_click(c(), l), 0);
    up(50, 50);
}

TEST_F(Events, ADoubleClickResetsASliderThatAsksForIt) {
    // The slider spans content x 10 to 210. A press near its right end sets the value above 80. A
    // second press with the clock unmoved is a double click, which restores the default of 25.
    const int s = n_gui_add_slider(c(), win, N_GUI_SLIDER_VALUE, nullptr, nullptr, 0, 100, 50, 10, 10, 200, 30);
    n_gui_slider_set_default(c(), s, 25);
    click(190, 60);  // the press sets the value from the pointer
    EXPECT_GT(n_gui_slider_get_value(c(), s), 80);
    down(190, 60);
    EXPECT_DOUBLE_EQ(n_gui_slider_get_value(c(), s), 25);
    EXPECT_FALSE(get(s)->state & N_GUI_STATE_PRESSED) << "the reset releases it, so a drag does not undo it";
    // Because the reset released the slider, this motion must leave the value at 25.
    move(195, 60);
    EXPECT_DOUBLE_EQ(n_gui_slider_get_value(c(), s), 25);
    up(195, 60);
}

/* ---- title bar, moves and resizes ---- */

void note_button(int window_id, void *ud, int button) {
    // Records window_id * 10 plus the button argument the toolkit passed, so one vector shows both
    // which window and which button reported.
    static_cast<std::vector<int> *>(ud)->push_back(window_id * 10 + button);
}

TEST_F(Events, ACloseButtonActsOnlyWhenReleasedOnItself) {
    n_gui_window_set_flags(c(), win, N_GUI_WIN_BTN_CLOSE | N_GUI_WIN_BTN_MAXIMISE | N_GUI_WIN_BTN_MINIMISE);
    float bx, by, bw, bh;
    ASSERT_TRUE(n_gui_window_button_rect(c(), win, N_GUI_TB_CLOSE, &bx, &by, &bw, &bh));
    // The centre of the close button, in screen coordinates.
    const int cx = static_cast<int>(bx + bw / 2), cy = static_cast<int>(by + bh / 2);
    move(cx, cy);
    EXPECT_EQ(window(win)->tb_hover, N_GUI_TB_CLOSE);
    down(cx, cy);
    EXPECT_EQ(window(win)->tb_pressed, N_GUI_TB_CLOSE);
    move(cx - 100, cy);
    up(cx - 100, cy);
    EXPECT_EQ(n_gui_window_is_open(c(), win), 1) << "released elsewhere: the window stays";
    EXPECT_EQ(window(win)->tb_pressed, 0);
    // x stays 0, which shows the press on the button did not start a move.
    EXPECT_EQ(window(win)->x, 0) << "and the press on the button did not start a move";
    // pressed, then released outside every window: the button is let go there,
    // so a later release on it after a press elsewhere on the bar does nothing
    down(cx, cy);
    move(900, 700);
    up(900, 700);
    EXPECT_EQ(window(win)->tb_pressed, 0);
    // Pressed on the bar, released on the button: the window stays open. Only a press and release
    // both on the button closes it.
    down(cx - 100, cy);
    up(cx, cy);
    EXPECT_EQ(n_gui_window_is_open(c(), win), 1);
    down(cx, cy);
    up(cx, cy);
    EXPECT_EQ(n_gui_window_is_open(c(), win), 0);

    // with callbacks the buttons only report; slots: close, maximise, minimise from the right
    n_gui_open_window(c(), win);
    std::vector<int> seen;
    n_gui_window_set_close_callback(c(), win, note_button, &seen);
    n_gui_window_set_maximize_callback(c(), win, note_button, &seen);
    n_gui_window_set_minimize_callback(c(), win, note_button, &seen);
    // Clicks one pixel inside the top-left of each button's rectangle.
    for (int b : {N_GUI_TB_CLOSE, N_GUI_TB_MAXIMISE, N_GUI_TB_MINIMISE}) {
        ASSERT_TRUE(n_gui_window_button_rect(c(), win, b, &bx, &by, &bw, &bh));
        click(static_cast<int>(bx + 1), static_cast<int>(by + 1));
    }
    // The expected list requires close to report 3, maximise 2 and minimise 1 in the button
    // argument, all from one window, with the window left open.
    EXPECT_EQ(seen, (std::vector<int>{win * 10 + 3, win * 10 + 2, win * 10 + 1}));
    EXPECT_EQ(n_gui_window_is_open(c(), win), 1);
}

TEST_F(Events, TitleBarDragsMoveOnlyWindowsThatMayMove) {
    struct Row {
        const char *name;
        int flags;
        bool maximise;
        float dx, dy;  // expected move
    };
    const Row rows[] = {
        {"normal", 0, false, 100, 50},
        {"fixed", N_GUI_WIN_FIXED, false, 0, 0},
        {"maximised", 0, true, 0, 0},
    };
    n_gui_set_display_size(c(), 1280, 800);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const int w = n_gui_add_window(c(), r.name, 200, 200, 300, 200);
        n_gui_window_set_flags(c(), w, r.flags);
        if (r.maximise) n_gui_maximize_window(c(), w);
        const float x0 = window(w)->x, y0 = window(w)->y;
        // Grabs the title bar 40 across and 10 down. Four moves step 25 across and 12, 25, 37 and
        // 50 down, and the release at +100, +50 gives the normal row's move.
        const int gx = static_cast<int>(x0) + 40, gy = static_cast<int>(y0) + 10;
        EXPECT_EQ(down(gx, gy), 1);
        for (int step = 1; step <= 4; step++) move(gx + 25 * step, gy + 50 * step / 4);
        up(gx + 100, gy + 50);
        EXPECT_FLOAT_EQ(window(w)->x, x0 + r.dx);
        EXPECT_FLOAT_EQ(window(w)->y, y0 + r.dy);
        EXPECT_FALSE(window(w)->state & N_GUI_WIN_STATE_MOVING);
        // Each row's window is closed so it does not cover the next row's window.
        n_gui_close_window(c(), w);
    }
    // in adaptive mode the window's place among the display is taken again after the move
    n_gui_set_resize_mode(c(), N_GUI_RESIZE_MODE_ADAPTIVE);
    // The drag moves this window from 100, 100 to 200, 200. Adaptive mode then stores its place as
    // a fraction of the 1280 by 800 display: 200/1280 and 200/800.
    const int w = n_gui_add_window(c(), "adaptive", 100, 100, 300, 200);
    down(140, 110);
    move(240, 210);
    up(240, 210);
    EXPECT_FLOAT_EQ(window(w)->norm_x, 200.0f / 1280);
    EXPECT_FLOAT_EQ(window(w)->norm_y, 200.0f / 800);
}

TEST_F(Events, AWindowWithoutTitleBarMovesByItsBodyButNotByAControl) {
    n_gui_window_set_flags(c(), win, N_GUI_WIN_NO_TITLEBAR);
    const int b = n_gui_add_button(c(), win, "b", 0, nullptr, nullptr, 10, 10, 50, 30);
    n_gui_add_label(c(), win, "", 0, 100, 10, 50, 30);
    (void)b;
    // Without a title bar, content starts at the window's top. (20, 20) is therefore on the
    // button, and the drag must not move the window.
    down(20, 20);
    move(60, 60);
    up(60, 60);
    EXPECT_FLOAT_EQ(window(win)->x, 0) << "a press on a button does not move the window";
    // An empty spot, so the 30, 10 drag moves the window by exactly that.
    down(200, 200);
    move(230, 210);
    up(230, 210);
    EXPECT_FLOAT_EQ(window(win)->x, 30);
    EXPECT_FLOAT_EQ(window(win)->y, 10);
    down(140, 30);  // an empty label starts no selection: it moves the window
    move(150, 30);
    up(150, 30);
    EXPECT_FLOAT_EQ(window(win)->x, 40);
}

TEST_F(Events, AResizeDragStopsAtTheMinimumSize) {
    n_gui_window_set_flags(c(), win, N_GUI_WIN_RESIZABLE);
    // The grip at the bottom-right corner of the 400 by 300 window.
    const int gx = 398, gy = 298;  // the grip at the bottom-right corner
    EXPECT_EQ(down(gx, gy), 1);
    EXPECT_TRUE(window(win)->state & N_GUI_WIN_STATE_RESIZING);
    // Dragging 50 right and 20 down grows the window to 450 by 320.
    move(gx + 50, gy + 20);
    EXPECT_FLOAT_EQ(window(win)->w, 450);
    EXPECT_FLOAT_EQ(window(win)->h, 320);
    // A far negative move clamps both sides to the style's minimum, not below it.
    move(-500, -500);
    EXPECT_FLOAT_EQ(window(win)->w, ctx->style.min_win_w);
    EXPECT_FLOAT_EQ(window(win)->h, ctx->style.min_win_h);
    up(-500, -500);
    EXPECT_FALSE(window(win)->state & N_GUI_WIN_STATE_RESIZING);
    move(gx, gy);
    EXPECT_FLOAT_EQ(window(win)->w, ctx->style.min_win_w) << "the release ended it";
}

TEST_F(Events, SwitchingOutEndsAMoveAndClearsTheModifiers) {
    // (50, 10) is on the title bar, so the motion starts a move.
    down(50, 10);
    move(60, 10);
    EXPECT_TRUE(window(win)->state & N_GUI_WIN_STATE_MOVING);
    // Any non-zero modifier set would do; the check is that switch-out zeroes it.
    ctx->key_modifiers = 0x5;
    EXPECT_EQ(display_event(ALLEGRO_EVENT_DISPLAY_SWITCH_OUT), 0);
    EXPECT_FALSE(window(win)->state & N_GUI_WIN_STATE_MOVING);
    EXPECT_EQ(ctx->key_modifiers, 0);
    const float x = window(win)->x;
    move(200, 100);
    EXPECT_FLOAT_EQ(window(win)->x, x) << "the next motion does not move the window";
    up(200, 100);
}

TEST_F(Events, SwitchingOutLetsGoOfPressedWidgetsAndCapturesWithoutActing) {
    Counter n;
    const int b = n_gui_add_button(c(), win, "ok", 0, count_button, &n, 10, 10, 100, 40);
    const int l = n_gui_add_listbox(c(), win, N_GUI_SELECT_SINGLE, nullptr, nullptr, 150, 10, 100, 100);
    // Thirty items overflow a 100-high list, so it has a scroll strip to press.
    for (int i = 0; i < 30; i++) n_gui_listbox_add_item(c(), l, "x");
    down(20, 50);
    display_event(ALLEGRO_EVENT_DISPLAY_SWITCH_OUT);
    up(20, 50);
    EXPECT_EQ(n.calls, 0) << "the press was lost with the focus";
    EXPECT_FALSE(get(b)->state & N_GUI_STATE_PRESSED);
    // x 247 lies within the last pixels of the list's 150 to 250 span, and y is content 20.
    down(247, 28 + 20);  // the list's scroll strip: captured
    EXPECT_EQ(ctx->captured_widget_id, l);
    display_event(ALLEGRO_EVENT_DISPLAY_SWITCH_OUT);
    EXPECT_EQ(ctx->captured_widget_id, -1);
    EXPECT_FALSE(get(l)->state & N_GUI_STATE_HELD);
    click(20, 50);
    EXPECT_EQ(n.calls, 1) << "the next click reaches the button, not the old capture";
}

TEST_F(Events, WindowScrollbarFollowsThePointerUntilTheRelease) {
    n_gui_window_set_flags(c(), win, N_GUI_WIN_CONTENT_SCROLL | N_GUI_WIN_NO_HSCROLL);
    // The content is 1000 high in a 272-high view (300 less the 28 title bar), so the scroll range
    // is 728. A drag ending below the window must pass 700.
    n_gui_add_label(c(), win, "tall", 0, 10, 0, 50, 1000);  // content 1000 high in a 272 view
    // The vertical scrollbar strip at the window's right edge.
    const int bx = 400 - 6;
    down(bx, 28);
    EXPECT_TRUE(window(win)->state & N_GUI_WIN_STATE_VSCROLL_DRAG);
    EXPECT_FLOAT_EQ(window(win)->scroll_y, 0);
    move(bx - 200, 300);  // far off the bar: the drag goes on
    EXPECT_GT(window(win)->scroll_y, 700);
    up(bx - 200, 300);
    EXPECT_FALSE(window(win)->state & N_GUI_WIN_STATE_VSCROLL_DRAG);
}

/* ---- the wheel ---- */

void note_scroll(int, void *ud, double pos) { *static_cast<double *>(ud) = pos; }

TEST_F(Events, TheWheelPassesFromAOneLineAreaToTheScrollbarTheContentAndTheGlobalScroll) {
    n_gui_set_display_size(c(), 400, 300);
    const int line = n_gui_add_textarea(c(), win, 0, 0, nullptr, nullptr, 10, 10, 200, 24);
    const int multi = n_gui_add_textarea(c(), win, 1, 0, nullptr, nullptr, 10, 150, 200, 60);
    const int list = n_gui_add_listbox(c(), win, N_GUI_SELECT_SINGLE, nullptr, nullptr, 220, 10, 100, 100);
    double pos = -1;
    const int sb = n_gui_add_scrollbar(c(), win, N_GUI_VERTICAL, 0, note_scroll, &pos, 1000, 100, 380, 0, 12, 200);
    n_gui_window_set_wheel_scrollbar(c(), win, sb);
    n_gui_scrollbar_set_pos(c(), sb, 500);
    const int lx = 50, ly = 28 + 20;  // over the one-line area

    // A downward wheel (dz -1) raises the wheel scrollbar's position above the 500 it was set to.
    // The one-line area under the pointer does not take the wheel.
    EXPECT_EQ(wheel(lx, ly, -1), 1);
    EXPECT_GT(pos, 500) << "first the window's wheel scrollbar";
    n_gui_window_set_wheel_scrollbar(c(), win, -1);

    n_gui_window_set_flags(c(), win, N_GUI_WIN_CONTENT_SCROLL);
    window(win)->scroll_y = 100;
    // An upward wheel (dz +1) lowers the content scroll by one scroll_step.
    EXPECT_EQ(wheel(lx, ly, 1), 1);
    EXPECT_FLOAT_EQ(window(win)->scroll_y, 100 - ctx->style.scroll_step) << "then the window's content";
    n_gui_window_set_flags(c(), win, 0);
    window(win)->scroll_y = 0;  // as the next frame leaves a window that no longer scrolls

    // A window at 900 reaches below the 300-high display, which gives the global scroll room to
    // move.
    n_gui_add_window(c(), "far", 0, 900, 100, 100);  // the windows reach below the view
    ctx->global_scroll_y = 10;  // the pointer's GUI point is 10 below its display point
    EXPECT_EQ(wheel(lx, ly - 10, 1), 1);
    EXPECT_FLOAT_EQ(ctx->global_scroll_y, 10 - ctx->style.global_scroll_step) << "then the global scroll";
    // The wheel over the one-line area did not focus it.
    EXPECT_EQ(get(line)->state & N_GUI_STATE_FOCUSED, 0);
    ctx->global_scroll_y = 0;

    auto *td = data<N_GUI_TEXTAREA_DATA>(multi);
    // Content y 170 is inside the multi-line area, which spans 150 to 210.
    EXPECT_EQ(wheel(50, 28 + 170, -1), 1);
    EXPECT_EQ(td->user_scrolled, 1) << "a multi-line area takes the wheel itself";
    const float g = ctx->global_scroll_y;
    // The list has no items, yet the wheel stops there: neither the global scroll nor the list's
    // own offset changes.
    EXPECT_EQ(wheel(250, 28 + 50, -3), 1) << "a list box that cannot scroll still takes it";
    EXPECT_FLOAT_EQ(ctx->global_scroll_y, g);
    EXPECT_EQ(n_gui_listbox_get_scroll_offset(c(), list), 0);
}

/* ---- tooltips, hover and the pointer ---- */

TEST_F(Events, TooltipRestSurvivesTwoPixelsAndRestartsAtThree) {
    // The button covers content 10 to 50 high, so (50, 50) is over it.
    const int b = n_gui_add_button(c(), win, "b", 0, nullptr, nullptr, 10, 10, 100, 40);
    n_gui_set_widget_tooltip(c(), b, "Sends the message");
    move(50, 50);
    EXPECT_EQ(ctx->tooltip_widget_id, b);
    EXPECT_EQ(n_gui_tooltip_pending(c()), 1);
    EXPECT_GE(ctx->redraw_until, 1000.0 + ctx->style.tooltip_delay) << "a frame is owed when it comes due";
    clock.advance(0.3);
    move(52, 48);  // 2 px: still at rest
    clock.advance(0.31);
    // n_gui_tooltip_pending reads 1 while the rest is being timed, 2 once it is due, and 0 when no
    // tooltip is owed.
    EXPECT_EQ(n_gui_tooltip_pending(c()), 2);
    move(55, 48);  // 3 px from where the rest began: it starts again
    EXPECT_EQ(n_gui_tooltip_pending(c()), 1);
    clock.advance(0.61);
    EXPECT_EQ(n_gui_tooltip_pending(c()), 2);
    down(55, 48);
    EXPECT_EQ(n_gui_tooltip_pending(c()), 0) << "a press hides it";
    up(55, 48);

    // A zero delay turns tooltips off entirely, not on at once.
    ctx->style.tooltip_delay = 0;
    move(60, 50);
    EXPECT_EQ(ctx->tooltip_widget_id, -1) << "delay 0: never scheduled";
    EXPECT_EQ(n_gui_tooltip_pending(c()), 0);
}

TEST_F(Events, WantsMouseFollowsTheLastPointerOverOpenAttachedWindows) {
    // The second window is folded by its id, 2, leaving only its title bar.
    n_gui_add_window(c(), "folded", 500, 0, 200, 200);
    n_gui_minimize_window(c(), 2);
    struct Row {
        int x, y, expect;
    };
    // The edges are inclusive: (400, 300) is still on the 400 by 300 window, but 401 is not. The
    // folded window answers at y 28 and not at y 29, so only its 28-high bar remains.
    const Row rows[] = {{10, 10, 1}, {400, 300, 1}, {401, 300, 0}, {600, 28, 1}, {600, 29, 0}, {900, 700, 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.x) + "," + std::to_string(r.y));
        move(r.x, r.y);
        EXPECT_EQ(n_gui_wants_mouse(c()), r.expect);
        EXPECT_EQ(move(r.x, r.y), r.expect) << "the motion was used exactly when it is over a window";
    }
    n_gui_set_display_size(c(), 1600, 1000);
    // With a 1600 by 1000 display over an 800 by 500 canvas, display (790, 590) maps to (395,
    // 295), which is on the form. (810, 590) maps to (405, 295), which is off it.
    n_gui_set_virtual_size(c(), 800, 500);  // scale 2, no letterbox
    move(790, 590);
    EXPECT_EQ(n_gui_wants_mouse(c()), 1) << "(395, 295) on the canvas";
    move(810, 590);
    EXPECT_EQ(n_gui_wants_mouse(c()), 0);
    // A null context wants nothing and uses nothing.
    EXPECT_EQ(n_gui_wants_mouse(nullptr), 0);
    EXPECT_EQ(n_gui_process_event(nullptr, nullptr), 0);
}

TEST_F(Events, APressOnASplitPaneDividerDragsItWithinItsLimits) {
    float ratio = 0;
    // The pane fills the window's content, so at ratio 0.5 its divider stands at x 200.
    const int sp = n_gui_add_splitpane(c(), win, N_GUI_HORIZONTAL,
                                       [](int, void *ud, float r) { *static_cast<float *>(ud) = r; }, &ratio, 0, 0, 400,
                                       200, 0.5f);
    n_gui_splitpane_set_limits(c(), sp, 0.2f, 0.8f);
    EXPECT_EQ(n_gui_splitpane_at(c(), 200, 100), sp);
    EXPECT_EQ(n_gui_splitpane_at(c(), 100, 100), -1);
    move(200, 100);
    EXPECT_EQ(n_gui_get_cursor(c(), nullptr), ALLEGRO_SYSTEM_MOUSE_CURSOR_RESIZE_E) << "over a vertical divider";
    move(100, 100);
    EXPECT_EQ(n_gui_get_cursor(c(), nullptr), ALLEGRO_SYSTEM_MOUSE_CURSOR_DEFAULT) << "the application's cursor again";
    EXPECT_FLOAT_EQ(n_gui_splitpane_band(c(), sp), 2 * data<N_GUI_SPLITPANE_DATA>(sp)->divider);
    down(200, 100);
    // The drag is clamped to the lower limit 0.2, and the callback receives the clamped ratio.
    move(-300, 100);
    EXPECT_FLOAT_EQ(n_gui_splitpane_get_ratio(c(), sp), 0.2f);
    EXPECT_FLOAT_EQ(ratio, 0.2f);
    // x 300 of the 400-wide pane gives 0.75, which lies inside the limits.
    move(300, 100);
    EXPECT_FLOAT_EQ(n_gui_splitpane_get_ratio(c(), sp), 0.75f);
    up(300, 100);
    EXPECT_EQ(ctx->captured_widget_id, -1);
    EXPECT_FALSE(get(sp)->state & N_GUI_STATE_HELD);
}

/* ---- overlays ---- */

void note_index(int, int index, void *ud) { *static_cast<int *>(ud) = index; }

TEST_F(Events, AnOpenComboTakesThePointerFirstAndItsOwnFieldOnlyClosesIt) {
    n_gui_set_display_size(c(), 1280, 800);
    int picked = -1;
    const int cb = n_gui_add_combobox(c(), win, note_index, &picked, 10, 10, 150, 24);
    for (const char *t : {"one", "two", "three"}) n_gui_combobox_add_item(c(), cb, t);
    const int under = n_gui_add_button(c(), win, "under", 0, nullptr, nullptr, 10, 40, 150, 60);
    // The field spans screen y 38 to 62, so (20, 45) presses it.
    click(20, 45);
    EXPECT_EQ(n_gui_combobox_is_open(c(), cb), 1);
    EXPECT_EQ(ctx->open_combobox, cb);
    click(20, 45);
    EXPECT_EQ(n_gui_combobox_is_open(c(), cb), 0) << "a press on its own field closes it and does not reopen it";

    click(20, 45);
    const float rh = 8 + ctx->style.item_height_pad;  // the built-in font's line and the pad
    // The open list starts at 28 + 10 + 24 = 62. Adding 1.5 rows lands mid-way down the second
    // row, index 1.
    const int row1_y = static_cast<int>(28 + 10 + 24 + rh * 1.5f);
    move(40, row1_y);
    EXPECT_EQ(data<N_GUI_COMBOBOX_DATA>(cb)->hovered, 1);
    // The open list covers the button below the field, so the pointer reaches the list only.
    EXPECT_FALSE(get(under)->state & N_GUI_STATE_HOVER) << "the button under the list does not see the pointer";
    click(40, row1_y);
    EXPECT_EQ(picked, 1);
    EXPECT_EQ(n_gui_combobox_get_selected(c(), cb), 1);
    EXPECT_EQ(ctx->open_combobox, -1);

    click(20, 45);
    click(300, 250);
    EXPECT_EQ(n_gui_combobox_is_open(c(), cb), 0) << "a press elsewhere closes it";
}

TEST_F(Events, AClosedWindowsOverlaysTakeNoMoreClicks) {
    n_gui_set_display_size(c(), 1280, 800);
    int picked = -1;
    const int cb = n_gui_add_combobox(c(), win, note_index, &picked, 10, 10, 150, 24);
    n_gui_combobox_add_item(c(), cb, "one");
    const int menu = n_gui_add_dropmenu(c(), win, "Menu", nullptr, nullptr, 200, 10, 100, 24);
    Counter hits;
    n_gui_dropmenu_add_entry(c(), menu, "quit", 7, [](int, int, int, void *ud) { static_cast<Counter *>(ud)->calls++; },
                             &hits);
    const int other = n_gui_add_window(c(), "other", 0, 0, 600, 400);
    // A window sits under the form, so clicks where the closed form's list was land on it, not on
    // nothing.
    n_gui_lower_window(c(), other);  // under the form
    for (int closing = 0; closing < 2; closing++) {
        SCOPED_TRACE(closing ? "drop menu" : "combo box");
        // Each pass opens one overlay and then closes its window. The click where the overlay's
        // first row was must pick nothing and leave both overlay slots at -1.
        if (closing) ASSERT_EQ(n_gui_dropmenu_set_open(c(), menu, 1), 1);
        else n_gui_combobox_set_open(c(), cb, 1);
        n_gui_close_window(c(), win);
        const int px = closing ? 210 : 20, py = 28 + 10 + 24 + 5;  // the first row of the list
        click(px, py);
        EXPECT_EQ(picked, -1);
        EXPECT_EQ(hits.calls, 0);
        EXPECT_EQ(ctx->open_combobox, -1);
        EXPECT_EQ(ctx->open_dropmenu, -1);
        n_gui_open_window(c(), win);
    }
    // closed with the window, they stay closed when it opens again before any event
    for (int folding = 0; folding < 3; folding++) {
        SCOPED_TRACE(folding);
        ASSERT_EQ(n_gui_dropmenu_set_open(c(), menu, 1), 1);
        if (folding == 0) n_gui_close_window(c(), win), n_gui_open_window(c(), win);
        else if (folding == 1) n_gui_toggle_window(c(), win), n_gui_toggle_window(c(), win);
        else n_gui_minimize_window(c(), win), n_gui_minimize_window(c(), win);
        EXPECT_EQ(n_gui_dropmenu_is_open(c(), menu), 0);
        EXPECT_EQ(ctx->open_dropmenu, -1);
    }
    n_gui_combobox_set_open(c(), cb, 1);
    n_gui_close_window(c(), win);
    EXPECT_EQ(n_gui_combobox_is_open(c(), cb), 0);
}

/* ---- detached displays and the report ---- */

TEST_F(Events, EventsOfOtherKindsOnlyMarkDirty) {
    struct Row {
        int type;
        int dirty;
    };
    // Expose and switch-in mark the context dirty, while the other kinds leave it alone. None of
    // them is reported as used.
    const Row rows[] = {{ALLEGRO_EVENT_DISPLAY_EXPOSE, 1}, {ALLEGRO_EVENT_DISPLAY_SWITCH_IN, 1},
                        {ALLEGRO_EVENT_JOYSTICK_AXIS, 0},  {ALLEGRO_EVENT_MOUSE_ENTER_DISPLAY, 0},
                        {ALLEGRO_EVENT_TOUCH_BEGIN, 0},    {ALLEGRO_EVENT_TIMER, 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.type);
        ctx->dirty = 0;
        EXPECT_EQ(display_event(r.type), 0);
        EXPECT_EQ(ctx->dirty, r.dirty);
    }
    // while a global scrollbar is dragged every event belongs to the toolkit
    ctx->global_vscroll_state = 1;
    EXPECT_EQ(display_event(ALLEGRO_EVENT_TIMER), 1);
    EXPECT_EQ(display_event(ALLEGRO_EVENT_DISPLAY_SWITCH_OUT), 0);
    EXPECT_EQ(ctx->global_vscroll_state, 0) << "a switch-out ends the drag";
}

TEST_F(Events, TheGlobalScrollbarIsDraggedInViewCoordinates) {
    n_gui_set_display_size(c(), 400, 300);
    // The window's bottom at 1300 makes the content 1300 high over a 300-high display, a global
    // scroll range of 1000.
    n_gui_add_window(c(), "far", 0, 1200, 100, 100);  // content 1300 high
    const float sb = ctx->style.global_scrollbar_size;
    // The press lands on the global scrollbar at the display's right edge, 3 in from it.
    EXPECT_EQ(down(400 - 3, 5), 1);
    EXPECT_EQ(ctx->global_vscroll_state, 1);
    EXPECT_FLOAT_EQ(ctx->global_scroll_y, 0);
    // The pointer is off the bar but at the bottom of the track, so the drag still takes the whole
    // range.
    move(100, 300);  // the bottom of the track
    n_gui_update_bounds(c());
    EXPECT_FLOAT_EQ(ctx->global_scroll_y, 1300 - 300) << "its whole range; track " << 300 - sb;
    up(100, 300);
    EXPECT_EQ(ctx->global_vscroll_state, 0);
}

}  // namespace
