// Pointer input end to end: this binary starts its own Xvfb with openbox,
// xdotool moves, clicks, drags and turns the wheel on a real X window, and
// the toolkit sees it only through Allegro's event queue and
// n_gui_process_event, as the program does. An open drop-down near the
// display's corner is photographed and compared with its reviewed golden image.
#include "gui_bench.h"
#include "n_gui.h"
#include "n_gui_display.h"
#include "n_gui_input.h"
#include "n_gui_kinds.h"
#include "qv_test_support.h"

#include <clocale>
#include <string>

using namespace qvgui;

namespace {

XServer *const x_server = use_x_server(true);

struct PointerOnX : XDisplayTest {
    PointerOnX() : XDisplayTest("Pointer input", 640, 480) {}
    N_GUI_WINDOW *window(int id) { return n_gui_get_window(ctx.get(), id); }
};

void count(int, void *ud) { ++*static_cast<int *>(ud); }

TEST_F(PointerOnX, AClickRunsTheButtonOnceADragMovesATitleBarAndTheWheelScrollsAList) {
    N_GUI_CTX *c = ctx.get();
    const int form = n_gui_add_window(c, "Form", 20, 20, 300, 260);
    int clicks = 0;
    const int button = n_gui_add_button(c, form, "Press me", 0, count, &clicks, 20, 20, 140, 36);
    const int list = n_gui_add_listbox(c, form, N_GUI_SELECT_SINGLE, nullptr, nullptr, 20, 70, 200, 140);
    for (int i = 0; i < 40; i++) n_gui_listbox_add_item(c, list, ("Conversation " + std::to_string(i)).c_str());
    const int mover = n_gui_add_window(c, "Drag me", 340, 20, 260, 150);
    n_gui_add_label(c, mover, "Drag the title bar", 0, 10, 10, 200, 24);
    draw();

    // the button's middle: window (20, 20) + title bar 28 + (20, 20) + half its size
    ASSERT_TRUE(pointer_to(20 + 20 + 70, 20 + 28 + 20 + 18));
    ASSERT_EQ(x_run("xdotool click 1"), 0);
    ASSERT_TRUE(pump_until([&] { return clicks >= 1; }));
    ASSERT_TRUE(pointer_to(200, 400));  // an event after the click's: everything of the click was handled
    EXPECT_EQ(clicks, 1) << "one click, one call";
    EXPECT_FALSE(n_gui_get_widget(c, button)->state & N_GUI_STATE_PRESSED);

    // drag "Drag me" by its title bar by (100, 50)
    ASSERT_TRUE(pointer_to(340 + 60, 20 + 12));
    ASSERT_EQ(x_run("xdotool mousedown 1"), 0);
    ASSERT_TRUE(pump_until([&] { return window(mover)->state & N_GUI_WIN_STATE_MOVING; }));
    ASSERT_EQ(x_run("xdotool mousemove_relative --sync 40 20 mousemove_relative --sync 60 30"), 0);
    ASSERT_TRUE(pump_until([&] { return ctx->mouse_x == 500 && ctx->mouse_y == 82; }));
    ASSERT_EQ(x_run("xdotool mouseup 1"), 0);
    ASSERT_TRUE(pump_until([&] { return !(window(mover)->state & N_GUI_WIN_STATE_MOVING); }));
    EXPECT_FLOAT_EQ(window(mover)->x, 440);
    EXPECT_FLOAT_EQ(window(mover)->y, 70);

    // the wheel over the list: button 5 scrolls down a row a notch, 4 back up
    ASSERT_TRUE(pointer_to(20 + 20 + 80, 20 + 28 + 70 + 60));
    ASSERT_EQ(x_run("xdotool click --repeat 3 5"), 0);
    ASSERT_TRUE(pump_until([&] { return n_gui_listbox_get_scroll_offset(c, list) == 3; }))
        << n_gui_listbox_get_scroll_offset(c, list);
    ASSERT_EQ(x_run("xdotool click 4"), 0);
    ASSERT_TRUE(pump_until([&] { return n_gui_listbox_get_scroll_offset(c, list) == 2; }))
        << n_gui_listbox_get_scroll_offset(c, list);
    EXPECT_EQ(clicks, 1);
}

TEST_F(PointerOnX, AnOpenDropDownNearTheCornerOpensAboveAndStaysOnTheDisplay) {
    N_GUI_CTX *c = ctx.get();
    const int win = n_gui_add_window(c, "Near the edge", 390, 300, 240, 170);
    n_gui_add_label(c, win, "Language", 0, 12, 12, 200, 24);
    const int cb = n_gui_add_combobox(c, win, nullptr, nullptr, 12, 96, 210, 30);
    for (const char *t : {"English", "Deutsch", "Français", "Español", "Português do Brasil (variante longa)",
                          "Русский", "Ελληνικά"})
        n_gui_combobox_add_item(c, cb, t);
    n_gui_combobox_set_selected(c, cb, 2);
    n_gui_combobox_set_flags(c, cb, N_GUI_COMBOBOX_WIDEN);
    draw();
    ASSERT_TRUE(pointer_to(390 + 12 + 100, 300 + 28 + 96 + 15));
    ASSERT_EQ(x_run("xdotool click 1"), 0);
    ASSERT_TRUE(pump_until([&] { return n_gui_combobox_is_open(c, cb) && !n_gui_needs_redraw(c); }));
    // hover the fourth row so the picture shows the highlight as well as the selection
    const auto *cd = static_cast<N_GUI_COMBOBOX_DATA *>(n_gui_get_widget(c, cb)->data);
    const int field_top = 300 + 28 + 96;
    const int rows = cd->count < cd->max_visible ? cd->count : cd->max_visible;
    const int row_h = al_get_font_line_height(font.get()) + static_cast<int>(ctx->style.item_height_pad);
    const int list_top = field_top - rows * row_h;
    ASSERT_GE(list_top, 0) << "no room below: the list opens above the field";
    ASSERT_TRUE(pointer_to(420, list_top + row_h * 3 + row_h / 2));
    ASSERT_TRUE(pump_until([&] { return cd->hovered == 3 && !n_gui_needs_redraw(c); }));
    ASSERT_TRUE(x_screenshot(std::stoul(wid), "input-dropdown-edge.png"));
    EXPECT_TRUE(matches_golden("input-dropdown-edge.png", 40));
}

int place_x(const std::string &name) { return x_info_field(x_window_info(name), "Absolute upper-left X:  "); }
int place_y(const std::string &name) { return x_info_field(x_window_info(name), "Absolute upper-left Y:  "); }

// A frameless detached window: its own title bar moves the native window, a
// native resize rescales its widgets, and the window manager's close reaches
// it through the same event path as everything else.
TEST_F(PointerOnX, AFramelessDetachedWindowMovesResizesAndClosesThroughItsEvents) {
    N_GUI_CTX *c = ctx.get();
    const int win = n_gui_add_window(c, "Loose panel", 40, 40, 300, 200);
    const int b = n_gui_add_button(c, win, "Half", 0, nullptr, nullptr, 0, 0, 150, 50);
    ASSERT_EQ(n_gui_window_detach(c, win, N_GUI_DETACH_FRAMELESS | N_GUI_DETACH_SCALE_WIDGETS), 0);
    ALLEGRO_DISPLAY *nd = n_gui_window_get_display(c, win);
    ASSERT_NE(nd, nullptr);
    ASSERT_TRUE(pump_until([] { return x_viewable("Loose panel"); })) << x_window_info("Loose panel");
    const std::string pid = std::to_string(x_window_by_name("Loose panel"));
    ASSERT_TRUE(x_wait([&] { return place_x("Loose panel") >= 0; }, 60000));
    ASSERT_TRUE(pump_until([&] {
        // the window manager has placed it when two looks agree
        const int x = place_x("Loose panel"), y = place_y("Loose panel");
        qvtest::sleep_ms(100);
        return x == place_x("Loose panel") && y == place_y("Loose panel");
    }));
    const int x0 = place_x("Loose panel"), y0 = place_y("Loose panel");

    // drag its own title bar (28 high, at the top of the native window) by (60, 40)
    ASSERT_EQ(x_run("xdotool mousemove --window " + pid + " --sync 150 12"), 0);
    ASSERT_TRUE(pump_until([&] { return ctx->mouse_x == 150 && ctx->mouse_y == 12; }));
    ASSERT_EQ(x_run("xdotool mousedown 1"), 0);
    ASSERT_TRUE(pump_until([&] { return n_gui_get_window(c, win)->state & N_GUI_WIN_STATE_MOVING; }));
    ASSERT_EQ(x_run("xdotool mousemove_relative --sync 30 20 mousemove_relative --sync 30 20"), 0);
    ASSERT_TRUE(pump_until([&] { return place_x("Loose panel") == x0 + 60 && place_y("Loose panel") == y0 + 40; }))
        << place_x("Loose panel") << "," << place_y("Loose panel") << " from " << x0 << "," << y0;
    ASSERT_EQ(x_run("xdotool mouseup 1"), 0);
    ASSERT_TRUE(pump_until([&] { return !(n_gui_get_window(c, win)->state & N_GUI_WIN_STATE_MOVING); }));
    EXPECT_EQ(n_gui_get_window(c, win)->native_x, x0 + 60) << "the place is remembered at the release";

    // the native window is made 600 x 400: the widgets scale with it
    ASSERT_EQ(x_run("xdotool windowsize --sync " + pid + " 600 400"), 0);
    ASSERT_TRUE(pump_until([&] { return n_gui_get_window(c, win)->w == 600 && n_gui_get_window(c, win)->h == 400; }));
    EXPECT_FLOAT_EQ(n_gui_get_widget(c, b)->w, 300);
    EXPECT_FLOAT_EQ(n_gui_get_widget(c, b)->h, 100);

    // the window manager closes it
    ASSERT_EQ(x_run("wmctrl -c 'Loose panel'"), 0);
    ASSERT_TRUE(pump_until([&] { return !n_gui_window_is_open(c, win); }));
    ASSERT_TRUE(pump_until([&] { return !n_gui_window_is_detached(c, win); })) << "released between frames";
    EXPECT_TRUE(x_wait([] { return !x_viewable("Loose panel"); }, 60000));
}

}  // namespace
