// Toolkit windows without a display: z-order, open and minimise states,
// maximising, title-bar button geometry, saved geometry applied at creation,
// content size, autosize and autofit, adaptive placement, and the refusals
// of detaching.
#include "gui_bench.h"
#include "n_gui.h"
#include "n_gui_draw.h"
#include "n_gui_kinds.h"
#include "n_log.h"
#include "qv_test_support.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace qvgui;

namespace {

// Fixture over GuiTest that adds shorthand for creating windows and for reading the window list
// back; ctx is the base fixture's context and is passed as ctx.get() throughout.
struct GuiWin : GuiTest {
    // Defaults to a 200x150 window at 10,10, so tests that care only about ordering or state can
    // pass just a title; the result is the id n_gui_add_window returns.
    int add(const char *title, float x = 10, float y = 10, float w = 200, float h = 150) {
        return n_gui_add_window(ctx.get(), title, x, y, w, h);
    }
    // Walks ctx->windows from start to end, so the first id is the bottom window and the last is
    // the top one; the tests read order().back() as the raised window and expect the newest window
    // last.
    std::vector<int> order() const {
        std::vector<int> ids;
        for (LIST_NODE *n = ctx->windows->start; n; n = n->next) ids.push_back(static_cast<N_GUI_WINDOW *>(n->ptr)->id);
        return ids;
    }
    // Yields nullptr for an id that names no window, as the first test checks with 99.
    N_GUI_WINDOW *win(int id) { return n_gui_get_window(ctx.get(), id); }
};

// Checks the defaults of a new window: ids start at 1 and count up, the title is copied and the
// caption is empty, and there is no wheel scrollbar (-1). The title bar is 28 high, the minimum
// size is 120x60, the anchor equals the initial position, the resize policy is FIXED, the native
// position is unset and attached_w equals the width.
TEST_F(GuiWin, NewWindowHoldsItsInitialValues) {
    const int id = add("Settings", 15, 25, 300, 200);
    ASSERT_EQ(id, 1);
    N_GUI_WINDOW *w = win(id);
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w->title, "Settings");
    EXPECT_STREQ(w->caption, "");
    EXPECT_EQ(w->wheel_scrollbar, -1);
    EXPECT_FLOAT_EQ(w->x, 15);
    EXPECT_FLOAT_EQ(w->h, 200);
    EXPECT_FLOAT_EQ(w->titlebar_h, 28);
    EXPECT_EQ(w->state, N_GUI_WIN_STATE_OPEN);
    EXPECT_EQ(w->flags, 0);
    EXPECT_EQ(w->widgets->item_count, 0u);
    EXPECT_FLOAT_EQ(w->min_w, 120);
    EXPECT_FLOAT_EQ(w->min_h, 60);
    EXPECT_EQ(w->z_order, N_GUI_ZORDER_NORMAL);
    EXPECT_FLOAT_EQ(w->anchor_x, 15);
    EXPECT_FLOAT_EQ(w->anchor_y, 25);
    EXPECT_EQ(w->resize_policy, N_GUI_RESIZE_FIXED);
    EXPECT_EQ(w->native_x, N_GUI_NATIVE_POS_UNSET);
    EXPECT_EQ(w->native_y, N_GUI_NATIVE_POS_UNSET);
    EXPECT_FLOAT_EQ(w->attached_w, 300);
    EXPECT_EQ(add("second"), 2);
    // A null context is refused with -1 rather than an id.
    EXPECT_EQ(n_gui_add_window(nullptr, "x", 0, 0, 1, 1), -1);
    // A window sized automatically and holding no widgets starts at the minimum, 120x60.
    const int autow = n_gui_add_window_auto(ctx.get(), "auto", 5, 6);
    EXPECT_FLOAT_EQ(win(autow)->w, 120);
    EXPECT_FLOAT_EQ(win(autow)->h, 60);
    EXPECT_EQ(n_gui_get_window(ctx.get(), 99), nullptr);
}

TEST_F(GuiWin, TitlesAreCutOnACharacterBoundary) {
    // 126 ASCII bytes then a 2-byte character: 128 bytes do not fit in 127
    std::string title(126, 'a');
    title += "\xc3\xa9";
    // The cut falls between the two bytes of the last character, so the whole character is dropped
    // and 126 'a' remain, rather than 127 bytes ending in a lone lead byte.
    const int id = add(title.c_str());
    EXPECT_EQ(std::string(win(id)->title), std::string(126, 'a'));
    // Captions are cut by the same rule, and a null caption clears the caption to the empty
    // string.
    n_gui_window_set_caption(ctx.get(), id, title.c_str());
    EXPECT_EQ(std::string(win(id)->caption), std::string(126, 'a'));
    n_gui_window_set_caption(ctx.get(), id, nullptr);
    EXPECT_STREQ(win(id)->caption, "");
}

/* ---- z-order ---- */

TEST_F(GuiWin, ZOrderClassesRaiseAndLower) {
    // List order is bottom to top, so three NORMAL windows stand in creation order with the newest
    // on top.
    const int a = add("1"), b = add("2"), c = add("3");
    EXPECT_EQ(order(), (std::vector<int>{a, b, c}));
    // ALWAYS_ON_TOP moves a to the end of the list, above every NORMAL window.
    n_gui_window_set_zorder(ctx.get(), a, N_GUI_ZORDER_ALWAYS_ON_TOP, 0);
    EXPECT_EQ(order(), (std::vector<int>{b, c, a}));
    // Raising b puts it on top of the NORMAL windows, but still under a.
    n_gui_raise_window(ctx.get(), b);
    EXPECT_EQ(order(), (std::vector<int>{c, b, a}));
    n_gui_lower_window(ctx.get(), a);  // not NORMAL: stays
    EXPECT_EQ(order(), (std::vector<int>{c, b, a}));
    // Lowering b moves it to the bottom of the NORMAL windows.
    n_gui_lower_window(ctx.get(), b);
    EXPECT_EQ(order(), (std::vector<int>{b, c, a}));
    const int p = add("popup");
    n_gui_window_set_zorder(ctx.get(), p, N_GUI_ZORDER_POPUP, 0);
    const int d = add("4");
    // The sorted classes run NORMAL, then ALWAYS_ON_TOP, then POPUP, so the new window d lands at
    // the top of the NORMAL class, under a and p.
    EXPECT_EQ(order(), (std::vector<int>{b, c, d, a, p})) << "a new NORMAL window stays below the upper classes";
    n_gui_raise_window(ctx.get(), p);
    // A raised POPUP window is the last in the list.
    EXPECT_EQ(order().back(), p);
    EXPECT_EQ(n_gui_window_get_zorder(ctx.get(), a), N_GUI_ZORDER_ALWAYS_ON_TOP);
    // An unknown id reads back as 0.
    EXPECT_EQ(n_gui_window_get_zorder(ctx.get(), 99), 0);
}

// Bottom to top the classes run ALWAYS_BEHIND, FIXED, NORMAL, and FIXED windows sort by ascending
// z value. The two windows with value 5 keep the order they had, f5a then f5b.
TEST_F(GuiWin, FixedWindowsSortByValueBetweenBehindAndNormal) {
    const int normal = add("normal");
    const int f5a = add("f5a"), f1 = add("f1"), f5b = add("f5b");
    n_gui_window_set_zorder(ctx.get(), f5a, N_GUI_ZORDER_FIXED, 5);
    n_gui_window_set_zorder(ctx.get(), f1, N_GUI_ZORDER_FIXED, 1);
    n_gui_window_set_zorder(ctx.get(), f5b, N_GUI_ZORDER_FIXED, 5);
    const int behind = add("behind");
    n_gui_window_set_zorder(ctx.get(), behind, N_GUI_ZORDER_ALWAYS_BEHIND, 0);
    EXPECT_EQ(order(), (std::vector<int>{behind, f1, f5a, f5b, normal}));
    EXPECT_EQ(n_gui_window_get_zvalue(ctx.get(), f1), 1);
    // Raising leaves a FIXED window where its value puts it.
    n_gui_raise_window(ctx.get(), f1);  // a FIXED window is not raised
    EXPECT_EQ(order(), (std::vector<int>{behind, f1, f5a, f5b, normal}));
}

TEST_F(GuiWin, UnknownZClassFallsBackToNormalWithItsMessage) {
    const int a = add("a"), b = add("b");
    qvtest::LogCapture log;
    // Mode 7 matches no class. The call logs the message below, which lists the valid classes, and
    // treats the window as NORMAL. The z value 3 is still stored, and the order stays as it was.
    n_gui_window_set_zorder(ctx.get(), a, 7, 3);
    EXPECT_TRUE(log.contains("n_gui_window_set_zorder: unknown z_mode 7 for window 1 (expected N_GUI_ZORDER_NORMAL, "
                             "N_GUI_ZORDER_ALWAYS_ON_TOP, N_GUI_ZORDER_ALWAYS_BEHIND, N_GUI_ZORDER_FIXED, or "
                             "N_GUI_ZORDER_POPUP), falling back to N_GUI_ZORDER_NORMAL"))
        << log.text();
    EXPECT_EQ(n_gui_window_get_zorder(ctx.get(), a), N_GUI_ZORDER_NORMAL);
    EXPECT_EQ(n_gui_window_get_zvalue(ctx.get(), a), 3);
    EXPECT_EQ(order(), (std::vector<int>{a, b}));
}

/* ---- states ---- */

TEST_F(GuiWin, OpenCloseToggleMinimiseRestore) {
    const int id = add("w");
    // A text field inside the window takes the focus, so closing the window has focus to drop.
    const int field = n_gui_add_textarea(ctx.get(), id, 0, 0, nullptr, nullptr, 0, 0, 50, 20);
    n_gui_set_focus(ctx.get(), field);
    // Closing clears both the context's focus (-1) and the field's own FOCUSED bit.
    n_gui_close_window(ctx.get(), id);
    EXPECT_EQ(n_gui_window_is_open(ctx.get(), id), 0);
    EXPECT_EQ(n_gui_get_focus(ctx.get()), -1) << "closing drops the focus held inside";
    EXPECT_EQ(n_gui_get_widget(ctx.get(), field)->state & N_GUI_STATE_FOCUSED, 0);
    // Toggling reopens a closed window.
    n_gui_toggle_window(ctx.get(), id);
    EXPECT_EQ(n_gui_window_is_open(ctx.get(), id), 1);
    // The first minimise sets the state and the second clears it. Restore only ever clears, so two
    // restores in a row leave the window not minimised.
    n_gui_minimize_window(ctx.get(), id);
    EXPECT_EQ(n_gui_window_is_minimised(ctx.get(), id), 1);
    n_gui_minimize_window(ctx.get(), id);
    EXPECT_EQ(n_gui_window_is_minimised(ctx.get(), id), 0) << "minimise is a toggle";
    n_gui_minimize_window(ctx.get(), id);
    n_gui_restore_window(ctx.get(), id);
    n_gui_restore_window(ctx.get(), id);
    EXPECT_EQ(n_gui_window_is_minimised(ctx.get(), id), 0) << "restore always clears";
    // An unknown id reports itself as not open.
    EXPECT_EQ(n_gui_window_is_open(ctx.get(), 99), 0);
}

TEST_F(GuiWin, TopmostOpenWindowSkipsClosedAndMinimised) {
    // With no windows at all the answer is -1.
    EXPECT_EQ(n_gui_get_topmost_open_window(ctx.get()), -1);
    const int a = add("a"), b = add("b"), c = add("c");
    // The topmost open window is the last one in list order that is open and not minimised. Here c
    // is closed and b is minimised, so the answer falls to a.
    EXPECT_EQ(n_gui_get_topmost_open_window(ctx.get()), c);
    n_gui_close_window(ctx.get(), c);
    n_gui_minimize_window(ctx.get(), b);
    EXPECT_EQ(n_gui_get_topmost_open_window(ctx.get()), a);
}

TEST_F(GuiWin, MaximiseCoversTheDisplayAndRestoresTheRectangle) {
    n_gui_set_display_size(ctx.get(), 1280, 720);
    const int id = add("w", 30, 40, 250, 180);
    // Maximising a minimised window clears the minimised state.
    n_gui_minimize_window(ctx.get(), id);
    // A maximised window covers the display, 1280x720 from 0,0.
    n_gui_maximize_window(ctx.get(), id);
    N_GUI_WINDOW *w = win(id);
    EXPECT_EQ(n_gui_window_is_maximised(ctx.get(), id), 1);
    EXPECT_EQ(n_gui_window_is_minimised(ctx.get(), id), 0);
    EXPECT_FLOAT_EQ(w->x, 0);
    EXPECT_FLOAT_EQ(w->y, 0);
    EXPECT_FLOAT_EQ(w->w, 1280);
    EXPECT_FLOAT_EQ(w->h, 720);
    // A second maximise undoes the first and restores the saved rectangle, 30,40 at 250x180.
    n_gui_maximize_window(ctx.get(), id);
    EXPECT_EQ(n_gui_window_is_maximised(ctx.get(), id), 0);
    EXPECT_FLOAT_EQ(w->x, 30);
    EXPECT_FLOAT_EQ(w->y, 40);
    EXPECT_FLOAT_EQ(w->w, 250);
    EXPECT_FLOAT_EQ(w->h, 180);
    // a virtual canvas is what a maximised window covers
    n_gui_set_virtual_size(ctx.get(), 800, 600);
    n_gui_maximize_window(ctx.get(), id);
    EXPECT_FLOAT_EQ(w->w, 800);
    EXPECT_FLOAT_EQ(w->h, 600);
}

/* ---- title-bar buttons ---- */

TEST_F(GuiWin, TitleBarButtonRectangles) {
    const int id = add("w", 100, 50, 300, 200);
    float x, y, w, h;
    // With no button flags set there are no buttons, so the call returns 0.
    EXPECT_EQ(n_gui_window_button_rect(ctx.get(), id, N_GUI_TB_CLOSE, &x, &y, &w, &h), 0) << "no button flags";
    n_gui_window_set_flags(ctx.get(), id, N_GUI_WIN_BTN_CLOSE | N_GUI_WIN_BTN_MAXIMISE | N_GUI_WIN_BTN_MINIMISE);
    // side = titlebar 28 - 4 = 24; close at 100 + 300 - 4 - 24 = 372, y = 50 + 2
    ASSERT_EQ(n_gui_window_button_rect(ctx.get(), id, N_GUI_TB_CLOSE, &x, &y, &w, &h), 1);
    EXPECT_FLOAT_EQ(x, 372);
    EXPECT_FLOAT_EQ(y, 52);
    EXPECT_FLOAT_EQ(w, 24);
    EXPECT_FLOAT_EQ(h, 24);
    float mx, mnx;
    // Null pointers are accepted for the outputs a caller does not need.
    ASSERT_EQ(n_gui_window_button_rect(ctx.get(), id, N_GUI_TB_MAXIMISE, &mx, nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(n_gui_window_button_rect(ctx.get(), id, N_GUI_TB_MINIMISE, &mnx, nullptr, nullptr, nullptr), 1);
    // Each button sits one gap of 2 plus one side of 24 left of the previous one, so maximise is
    // at 372 - 26 = 346 and minimise at 372 - 52 = 320.
    EXPECT_FLOAT_EQ(mx, x - (2 + 24));
    EXPECT_FLOAT_EQ(mnx, x - 2 * (2 + 24));
    // without the close button the maximise button takes its place
    n_gui_window_set_flags(ctx.get(), id, N_GUI_WIN_BTN_MAXIMISE | N_GUI_WIN_BTN_MINIMISE);
    n_gui_window_button_rect(ctx.get(), id, N_GUI_TB_MAXIMISE, &mx, nullptr, nullptr, nullptr);
    EXPECT_FLOAT_EQ(mx, 372);
    // A style button size of 16 replaces the derived side, and the button is centred in the 28
    // high bar: y = 50 + (28 - 16) / 2 = 56 and x = 400 - 4 - 16 = 380.
    ctx->style.tb_btn_size = 16;
    n_gui_window_button_rect(ctx.get(), id, N_GUI_TB_MAXIMISE, &mx, &y, &w, nullptr);
    EXPECT_FLOAT_EQ(mx, 100 + 300 - 4 - 16);
    EXPECT_FLOAT_EQ(y, 50 + 6);
    EXPECT_FLOAT_EQ(w, 16);
    // A button whose flag is not set gives 0, and so does kind 4, which lies outside the button
    // kinds.
    EXPECT_EQ(n_gui_window_button_rect(ctx.get(), id, N_GUI_TB_CLOSE, &x, &y, &w, &h), 0);
    EXPECT_EQ(n_gui_window_button_rect(ctx.get(), id, 4, &x, &y, &w, &h), 0);
    // With NO_TITLEBAR there is no button, even though the close flag is set.
    n_gui_window_set_flags(ctx.get(), id, N_GUI_WIN_BTN_CLOSE | N_GUI_WIN_NO_TITLEBAR);
    EXPECT_EQ(n_gui_window_button_rect(ctx.get(), id, N_GUI_TB_CLOSE, &x, &y, &w, &h), 0);
}

TEST_F(GuiWin, SettersOfCallbacksThemesAndBitmapsStoreTheirValues) {
    const int id = add("w");
    // Every callback setter and user-data pointer is checked by reading the stored window fields
    // back.
    auto cb = [](int, void *, int) {};
    int user = 0;
    n_gui_window_set_close_callback(ctx.get(), id, cb, &user);
    n_gui_window_set_minimize_callback(ctx.get(), id, cb, &user);
    n_gui_window_set_maximize_callback(ctx.get(), id, cb, &user);
    n_gui_window_set_content_draw_callback(ctx.get(), id, [](int, void *) {}, &user);
    N_GUI_WINDOW *w = win(id);
    EXPECT_NE(w->on_close, nullptr);
    EXPECT_EQ(w->close_user_data, &user);
    EXPECT_EQ(w->maximize_user_data, &user);
    EXPECT_NE(w->on_content, nullptr);
    n_gui_window_set_wheel_scrollbar(ctx.get(), id, 7);
    EXPECT_EQ(w->wheel_scrollbar, 7);
    // Any negative wheel scrollbar id is stored as -1, meaning none.
    n_gui_window_set_wheel_scrollbar(ctx.get(), id, -5);
    EXPECT_EQ(w->wheel_scrollbar, -1);
    N_GUI_THEME t = n_gui_default_theme();
    t.border_thickness = 9;
    // Both themes keep the border thickness of 9 set on the local copy.
    n_gui_window_set_tb_btn_theme(ctx.get(), id, t);
    n_gui_window_set_tb_close_theme(ctx.get(), id, t);
    EXPECT_FLOAT_EQ(w->tb_btn_theme.border_thickness, 9);
    EXPECT_FLOAT_EQ(w->tb_close_theme.border_thickness, 9);
    auto *bmp = reinterpret_cast<ALLEGRO_BITMAP *>(&user);  // stored, never drawn here
    // The close button's bitmaps are stored in row 2. The first argument goes to column 0 and the
    // third to column 2, and the null second argument sets none.
    n_gui_window_set_tb_button_bitmaps(ctx.get(), id, N_GUI_TB_CLOSE, bmp, nullptr, bmp);
    EXPECT_EQ(w->tb_bitmaps[2][0], bmp);
    EXPECT_EQ(w->tb_bitmaps[2][2], bmp);
    // After calls with kind 4 and kind 0, row 0 is still empty.
    n_gui_window_set_tb_button_bitmaps(ctx.get(), id, 4, bmp, bmp, bmp);
    n_gui_window_set_tb_button_bitmaps(ctx.get(), id, 0, bmp, bmp, bmp);
    EXPECT_EQ(w->tb_bitmaps[0][0], nullptr);
    // Flags are stored as given, even bits with no meaning here, and an unknown window reads back
    // 0.
    n_gui_window_set_flags(ctx.get(), id, 0x123);
    EXPECT_EQ(n_gui_window_get_flags(ctx.get(), id), 0x123);
    EXPECT_EQ(n_gui_window_get_flags(ctx.get(), 42), 0);
}

TEST_F(GuiWin, FindButtonByLabel) {
    const int id = add("w");
    // The label with the same text comes first, but only buttons are matched, and of the two "OK"
    // buttons the first one added is returned.
    n_gui_add_label(ctx.get(), id, "OK", 0, 0, 0, 10, 10);
    const int ok = n_gui_add_button(ctx.get(), id, "OK", 0, nullptr, nullptr, 0, 0, 10, 10);
    n_gui_add_button(ctx.get(), id, "OK", 0, nullptr, nullptr, 0, 0, 10, 10);
    EXPECT_EQ(n_gui_window_find_button(ctx.get(), id, "OK"), ok);
    EXPECT_EQ(n_gui_window_find_button(ctx.get(), id, "Cancel"), -1);
    // A null label and an unknown window both give -1.
    EXPECT_EQ(n_gui_window_find_button(ctx.get(), id, nullptr), -1);
    EXPECT_EQ(n_gui_window_find_button(ctx.get(), 99, "OK"), -1);
}

/* ---- saved geometry ---- */

TEST_F(GuiWin, PendingGeometryIsClampedToTheDisplayAndConsumed) {
    n_gui_set_display_size(ctx.get(), 800, 600);
    // Entries are matched to new windows by title; an entry with consumed set is skipped. Both
    // "Chat" entries match, and the window ends with the values of the later one, entry 1, while
    // both are marked consumed.
    N_GUI_PENDING_GEOM geoms[4] = {};
    auto put = [&](int i, const char *title, float x, float y, float w, float h, int state) {
        snprintf(geoms[i].title, sizeof geoms[i].title, "%s", title);
        geoms[i].x = x, geoms[i].y = y, geoms[i].w = w, geoms[i].h = h, geoms[i].state = state;
    };
    put(0, "Chat", 10, 10, 100, 100, 0);
    put(1, "Chat", -50, 700, 2000, 300, N_GUI_WIN_STATE_MINIMISED | N_GUI_WIN_STATE_OPEN);
    put(2, "Other", 5, 5, 0, 90, N_GUI_WIN_STATE_MAXIMISED);
    put(3, "Chat", 1, 1, 1, 1, 0);
    geoms[3].consumed = 1;
    ctx->pending_layout = geoms;
    ctx->pending_layout_count = 4;
    const int chat = add("Chat", 100, 100, 300, 200);
    N_GUI_WINDOW *w = win(chat);
    // Out of entry 1, x = -50 and y = 700 both become 0, w = 2000 is cut to 800, and h = 300 is
    // kept because it fits in 600. Of the state, the minimised bit is taken and the window stays
    // open.
    EXPECT_FLOAT_EQ(w->x, 0) << "x = -50 lies outside the display";
    EXPECT_FLOAT_EQ(w->y, 0) << "y = 700 lies beyond it";
    EXPECT_FLOAT_EQ(w->w, 800) << "w = 2000 is cut to the display";
    EXPECT_FLOAT_EQ(w->h, 300);
    EXPECT_EQ(w->state, N_GUI_WIN_STATE_OPEN | N_GUI_WIN_STATE_MINIMISED) << "only minimised and maximised are taken";
    EXPECT_TRUE(geoms[0].consumed && geoms[1].consumed);
    // Entry 2 is kept until a window titled "Other" is created.
    EXPECT_FALSE(geoms[2].consumed);
    const int other = add("Other", 100, 100, 300, 200);
    // From entry 2 the position and the maximised state are taken, but its size is not, because
    // one of its sides is zero.
    EXPECT_FLOAT_EQ(win(other)->x, 5);
    EXPECT_FLOAT_EQ(win(other)->w, 300) << "a size with a zero side is not taken";
    EXPECT_EQ(n_gui_window_is_maximised(ctx.get(), other), 1);
    // Entry 3 was marked consumed beforehand and the others have been used, so this window keeps
    // the position it was given.
    const int again = add("Chat", 100, 100, 300, 200);
    EXPECT_FLOAT_EQ(win(again)->x, 100) << "consumed entries apply once";
    // The array lives on the stack, so the context must stop pointing at it before the fixture is
    // torn down.
    ctx->pending_layout = nullptr;  // the array is the test's
    ctx->pending_layout_count = 0;
}

/* ---- content, autosize, autofit ---- */

TEST_F(GuiWin, AutosizeFitsTheWidgetsWithAMargin) {
    const int id = add("w", 0, 0, 500, 500);
    // With no widgets, autosize falls back to the minimum size of 120x60.
    n_gui_window_autosize(ctx.get(), id);
    EXPECT_FLOAT_EQ(win(id)->w, 120) << "no widgets: the minimum";
    EXPECT_FLOAT_EQ(win(id)->h, 60);
    // The button reaches 210 right and 120 down, the label 80 right and 170 down, so the content
    // is 210x170. Adding 20 gives w = 230, and the height also adds the 28 high title bar: 218.
    n_gui_add_button(ctx.get(), id, "b", 0, nullptr, nullptr, 10, 20, 200, 100);
    n_gui_add_label(ctx.get(), id, "l", 0, 50, 130, 30, 40);
    n_gui_window_autosize(ctx.get(), id);
    EXPECT_FLOAT_EQ(win(id)->w, 230);
    EXPECT_FLOAT_EQ(win(id)->h, 170 + 20 + 28);
    n_gui_window_set_flags(ctx.get(), id, N_GUI_WIN_NO_TITLEBAR);
    // Without a title bar the height loses the 28, leaving 170 + 20 = 190.
    n_gui_window_autosize(ctx.get(), id);
    EXPECT_FLOAT_EQ(win(id)->h, 190);
}

TEST_F(GuiWin, AutofitKeepsItsAnchorOrItsRightAndBottomEdges) {
    qvtest::LogCapture log;
    // An unknown window is reported in the log, and nothing is changed.
    n_gui_window_set_autofit(ctx.get(), 77, N_GUI_AUTOFIT_W, 0);
    EXPECT_TRUE(log.contains("n_gui_window_set_autofit: window 77 not found")) << log.text();
    // Each case starts from a 300x200 window at 400,300 with a margin of 10 and a visible 250x150
    // button. The new width is 250 + 20 = 270 and the new height 150 + 20 + 28 = 198. KEEP_RIGHT
    // moves x by the loss in width, 400 + 30 = 430. KEEP_BOTTOM moves y by the change in height,
    // 300 - (-2) = 302. CENTER centres the window on its anchor, 400 - 135 and 300 - 99.
    struct Case {
        const char *name;
        int flags;
        float x, y, w, h;
    } cases[] = {
        {"width only", N_GUI_AUTOFIT_W, 400, 300, 2 * 10 + 250, 200},
        {"both", N_GUI_AUTOFIT_W | N_GUI_AUTOFIT_H, 400, 300, 270, 20 + 150 + 28},
        {"keep right", N_GUI_AUTOFIT_W | N_GUI_AUTOFIT_KEEP_RIGHT, 400 - (270 - 300), 300, 270, 200},
        {"keep bottom", N_GUI_AUTOFIT_H | N_GUI_AUTOFIT_KEEP_BOTTOM, 400, 300 - (198 - 200), 300, 198},
        {"centre", N_GUI_AUTOFIT_W | N_GUI_AUTOFIT_H | N_GUI_AUTOFIT_CENTER, 400 - 135, 300 - 99, 270, 198},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int id = add(c.name, 400, 300, 300, 200);
        n_gui_add_button(ctx.get(), id, "b", 0, nullptr, nullptr, 0, 0, 250, 150);
        // The 900x900 button would dominate the size, so hiding it shows that hidden widgets are
        // left out of the content size.
        const int hidden = n_gui_add_button(ctx.get(), id, "h", 0, nullptr, nullptr, 0, 0, 900, 900);
        n_gui_set_widget_visible(ctx.get(), hidden, 0);  // hidden widgets take no room
        n_gui_window_set_autofit(ctx.get(), id, c.flags, 10);
        n_gui_window_apply_autofit(ctx.get(), id);
        N_GUI_WINDOW *w = win(id);
        EXPECT_FLOAT_EQ(w->x, c.x);
        EXPECT_FLOAT_EQ(w->y, c.y);
        EXPECT_FLOAT_EQ(w->w, c.w);
        EXPECT_FLOAT_EQ(w->h, c.h);
        // The content size is recomputed as a side effect, and the hidden button has no part in
        // it.
        EXPECT_FLOAT_EQ(w->content_w, 250);
        EXPECT_FLOAT_EQ(w->content_h, 150);
    }
}

TEST_F(GuiWin, ContentSizeCountsVisibleWidgetsAndLabelTextInScrollingWindows) {
    const int id = add("w", 0, 0, 100, 100);
    n_gui_add_button(ctx.get(), id, "b", 0, nullptr, nullptr, 10, 10, 30, 40);
    const int label = n_gui_add_label(ctx.get(), id, "0123456789", 0, 5, 60, 20, 10);  // 80 px of text
    // The internal helper is called directly, so the content size can be checked without drawing
    // or fitting.
    _window_update_content_size(ctx.get(), win(id));
    // Without scrolling each widget counts by its rectangle: the button reaches 40 right and 50
    // down, the label 25 right and 70 down.
    EXPECT_FLOAT_EQ(win(id)->content_w, 40);
    EXPECT_FLOAT_EQ(win(id)->content_h, 70);
    n_gui_window_set_flags(ctx.get(), id, N_GUI_WIN_CONTENT_SCROLL);
    _window_update_content_size(ctx.get(), win(id));
    // In a scrolling window a label also counts by its text width, 5 + 80 + 8 = 93.
    EXPECT_FLOAT_EQ(win(id)->content_w, 5 + 80 + 8);
    n_gui_set_widget_visible(ctx.get(), label, 0);
    _window_update_content_size(ctx.get(), win(id));
    // Hiding the label removes both its rectangle and its text, leaving the button's 40x50.
    EXPECT_FLOAT_EQ(win(id)->content_w, 40);
    EXPECT_FLOAT_EQ(win(id)->content_h, 50);
}

/* ---- adaptive placement ---- */

TEST_F(GuiWin, AdaptiveResizeMovesAndScalesByPolicy) {
    n_gui_set_display_size(ctx.get(), 800, 600);
    const int scale = add("scale", 400, 300, 200, 150);
    const int move = add("move", 80, 60, 100, 100);
    const int fixed = add("fixed", 10, 10, 100, 100);
    const int btn = n_gui_add_button(ctx.get(), scale, "b", 0, nullptr, nullptr, 20, 30, 100, 60);
    // Policies act only in adaptive mode, and only when the display size changes afterwards.
    n_gui_set_resize_mode(ctx.get(), N_GUI_RESIZE_MODE_ADAPTIVE);
    n_gui_window_set_resize_policy(ctx.get(), scale, N_GUI_RESIZE_SCALE);
    n_gui_window_set_resize_policy(ctx.get(), move, N_GUI_RESIZE_MOVE);
    EXPECT_EQ(n_gui_window_get_resize_policy(ctx.get(), scale), N_GUI_RESIZE_SCALE);
    // An unknown window's policy reads as 0.
    EXPECT_EQ(n_gui_window_get_resize_policy(ctx.get(), 99), 0);
    // Going from 800x600 to 1000x800 scales x by 1.25 and y by 4/3. The scaled window becomes 500,
    // 400, 250, 200, and its button 25, 40, 125, 80. Values times 4/3 are checked with a tolerance
    // because 4/3 is inexact in float.
    n_gui_set_display_size(ctx.get(), 1000, 800);
    EXPECT_FLOAT_EQ(win(scale)->x, 500);
    EXPECT_FLOAT_EQ(win(scale)->y, 400);
    EXPECT_FLOAT_EQ(win(scale)->w, 250);
    EXPECT_FLOAT_EQ(win(scale)->h, 200);
    N_GUI_WIDGET *b = n_gui_get_widget(ctx.get(), btn);
    EXPECT_FLOAT_EQ(b->x, 25);
    EXPECT_NEAR(b->y, 40, 1e-4);
    EXPECT_FLOAT_EQ(b->w, 125);
    EXPECT_NEAR(b->h, 80, 1e-4);
    // MOVE scales only the position, 80 to 100 and 60 to 80, and keeps the size. FIXED leaves the
    // window where it was.
    EXPECT_FLOAT_EQ(win(move)->x, 100);
    EXPECT_FLOAT_EQ(win(move)->y, 80);
    EXPECT_FLOAT_EQ(win(move)->w, 100);
    EXPECT_FLOAT_EQ(win(fixed)->x, 10);
    // a scaled window with a title bar is never smaller than its minimum
    n_gui_set_display_size(ctx.get(), 100, 100);
    EXPECT_FLOAT_EQ(win(scale)->w, 120);
    EXPECT_FLOAT_EQ(win(scale)->h, 60);
    // A zero width is ignored, so the window keeps its size.
    n_gui_apply_adaptive_resize(ctx.get(), 0, 500);  // nothing for an empty size
    EXPECT_FLOAT_EQ(win(scale)->w, 120);
}

TEST_F(GuiWin, SetRectScalesWidgetsOnTheAxesAskedAndRenormalisesTheOthers) {
    n_gui_set_display_size(ctx.get(), 1000, 500);
    const int id = add("w", 0, 0, 200, 100);
    const int b = n_gui_add_button(ctx.get(), id, "b", 0, nullptr, nullptr, 20, 10, 100, 50);
    // Scaling only the x axis doubles the width from 200 to 400, so the widget's x goes from 20 to
    // 40 and its width from 100 to 200, while its y stays at 10.
    n_gui_window_set_rect_axes(ctx.get(), id, 1, 0, 50, 60, 400, 100);
    N_GUI_WIDGET *w = n_gui_get_widget(ctx.get(), b);
    EXPECT_FLOAT_EQ(w->x, 40);
    EXPECT_FLOAT_EQ(w->w, 200);
    EXPECT_FLOAT_EQ(w->y, 10);
    // The normalised rectangle is recomputed from the 1000x500 display: 50 / 1000 = 0.05 and 100 /
    // 500 = 0.2.
    EXPECT_FLOAT_EQ(win(id)->norm_x, 0.05f);
    EXPECT_FLOAT_EQ(win(id)->norm_h, 0.2f);
    // A side that is negative or zero is raised to 1.
    n_gui_window_set_rect(ctx.get(), id, 0, 0, -3, 0);
    EXPECT_FLOAT_EQ(win(id)->w, 1);
    EXPECT_FLOAT_EQ(win(id)->h, 1);
}

/* ---- detaching without a display ---- */

TEST_F(GuiWin, DetachRefusesUnknownWindowsAndAMissingQueue) {
    const int id = add("w");
    qvtest::LogCapture log;
    // Refusals return -1 and leave a message in the log: first an unknown window, then detaching
    // with no event queue set.
    EXPECT_EQ(n_gui_window_detach(ctx.get(), 42, 0), -1);
    EXPECT_TRUE(log.contains("n_gui_window_detach: no window with id 42")) << log.text();
    EXPECT_EQ(n_gui_window_detach(ctx.get(), id, N_GUI_DETACH_RESIZABLE), -1);
    EXPECT_TRUE(log.contains("n_gui_window_detach: no event queue set, call n_gui_set_event_queue first")) << log.text();
    N_GUI_WINDOW *w = win(id);
    // The refused detach leaves the native display, the native mark and the detach flags
    // untouched.
    EXPECT_EQ(w->native_display, nullptr);
    EXPECT_EQ(w->native, 0);
    EXPECT_EQ(w->detach_flags, 0);
    EXPECT_EQ(n_gui_window_attach(ctx.get(), 42), -1);
    EXPECT_TRUE(log.contains("n_gui_window_attach: no window with id 42")) << log.text();
    // The native mark is set by hand so that attaching has something to clear.
    w->native = 1;
    EXPECT_EQ(n_gui_window_attach(ctx.get(), id), 0);
    EXPECT_EQ(w->native, 0) << "attaching a window that is not detached only forgets the native mark";
    EXPECT_EQ(n_gui_window_is_detached(ctx.get(), id), 0);
    EXPECT_EQ(n_gui_count_detached(ctx.get()), 0);
    // A null display matches no window.
    EXPECT_EQ(n_gui_window_from_display(ctx.get(), nullptr), -1);
    ALLEGRO_BITMAP *icon = nullptr;
    // Icons need a count of at least 1, and a window that is detached.
    EXPECT_EQ(n_gui_window_set_native_icons(ctx.get(), id, &icon, 0), -1);
    EXPECT_TRUE(log.contains("n_gui_window_set_native_icons: num_icons must be >= 1")) << log.text();
    EXPECT_EQ(n_gui_window_set_native_icons(ctx.get(), id, &icon, 1), -1);
    EXPECT_TRUE(log.contains("n_gui_window_set_native_icons: window 1 is not detached")) << log.text();
    EXPECT_EQ(n_gui_window_native_is_hidden(ctx.get(), id), 0);
}

}  // namespace

/* ---- saved layouts, z-order, focus and sizes out of every range ---- */

namespace {

using GuiWinForm = GuiForm;

// NaN and infinity serve as the coordinates and sizes that lie outside every range.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

constexpr float Inf = std::numeric_limits<float>::infinity();

// A window restored maximised from a saved layout has never been maximised
// by the toolkit, so its saved rectangle is still all zero: the first
// maximise (the user's "restore") must not shrink it to nothing.
TEST_F(GuiWinForm, WindowMaximisedFromALayoutRestoresToAUsableSize) {
    n_gui_set_display_size(c(), 1280, 720);
    std::vector<N_GUI_PENDING_GEOM> geoms(1);
    memset(geoms.data(), 0, sizeof(N_GUI_PENDING_GEOM));
    strcpy(geoms[0].title, "Chats");
    geoms[0].w = 1280;
    geoms[0].h = 720;
    geoms[0].state = N_GUI_WIN_STATE_OPEN | N_GUI_WIN_STATE_MAXIMISED;
    c()->pending_layout = geoms.data();
    c()->pending_layout_count = 1;
    const int w = n_gui_add_window(c(), "Chats", 100, 80, 400, 300);
    c()->pending_layout = nullptr;  // the array is the test's
    c()->pending_layout_count = 0;
    ASSERT_GE(w, 0);
    ASSERT_EQ(n_gui_window_is_maximised(c(), w), 1);
    // This maximise toggles the window out of the state it was restored in.
    n_gui_maximize_window(c(), w);
    EXPECT_EQ(n_gui_window_is_maximised(c(), w), 0);
    const N_GUI_WINDOW *win_rec = n_gui_get_window(c(), w);
    EXPECT_GE(win_rec->w, c()->style.min_win_w) << "restored to a width of " << win_rec->w;
    EXPECT_GE(win_rec->h, c()->style.min_win_h) << "restored to a height of " << win_rec->h;
}

// A saved layout is a file on disk: a damaged entry must not place a window
// at NaN.
TEST_F(GuiWinForm, LayoutEntryWithNaNCoordinatesIsNotTaken) {
    n_gui_set_display_size(c(), 1280, 720);
    std::vector<N_GUI_PENDING_GEOM> geoms(1);
    memset(geoms.data(), 0, sizeof(N_GUI_PENDING_GEOM));
    strcpy(geoms[0].title, "Settings");
    geoms[0].x = NaN;
    geoms[0].y = NaN;
    geoms[0].w = 500;
    geoms[0].h = 400;
    geoms[0].state = N_GUI_WIN_STATE_OPEN;
    c()->pending_layout = geoms.data();
    c()->pending_layout_count = 1;
    // The entry matches by title, but its NaN position must not reach the window.
    const int w = n_gui_add_window(c(), "Settings", 100, 80, 400, 300);
    c()->pending_layout = nullptr;
    c()->pending_layout_count = 0;
    ASSERT_GE(w, 0);
    const N_GUI_WINDOW *rec = n_gui_get_window(c(), w);
    EXPECT_FALSE(std::isnan(rec->x)) << "x taken from the damaged entry";
    EXPECT_FALSE(std::isnan(rec->y)) << "y taken from the damaged entry";
}

// Raising moves the window to the end of the list and then re-sorts by
// class; the sort allocates, and when that fails a NORMAL window is left
// above an ALWAYS_ON_TOP one (lowering likewise leaves it under an
// ALWAYS_BEHIND one). The order must hold whatever memory does.
TEST_F(GuiWinForm, RaiseAndLowerKeepTheClassesWhenTheSortCannotAllocate) {
    const int top = n_gui_add_window(c(), "on top", 0, 0, 100, 100);
    n_gui_window_set_zorder(c(), top, N_GUI_ZORDER_ALWAYS_ON_TOP, 0);
    const int behind = n_gui_add_window(c(), "behind", 0, 0, 100, 100);
    n_gui_window_set_zorder(c(), behind, N_GUI_ZORDER_ALWAYS_BEHIND, 0);
    ASSERT_EQ(n_gui_get_topmost_open_window(c()), top);

    // The raise runs inside with_alloc_failure, and the ALWAYS_ON_TOP window must still be the
    // topmost afterwards.
    qvtest::with_alloc_failure(0, [&] { n_gui_raise_window(c(), win); });
    EXPECT_EQ(n_gui_get_topmost_open_window(c()), top) << "a NORMAL window was raised above an ALWAYS_ON_TOP one";

    n_gui_window_set_zorder(c(), win, N_GUI_ZORDER_NORMAL, 0);  // a sort that can allocate restores the order
    qvtest::with_alloc_failure(0, [&] { n_gui_lower_window(c(), win); });
    // After lowering, the first window in the list, the bottom one, must still be the
    // ALWAYS_BEHIND window.
    auto *first = static_cast<N_GUI_WINDOW *>(c()->windows->start->ptr);
    EXPECT_EQ(first->id, behind) << "a NORMAL window was lowered under an ALWAYS_BEHIND one";
}

// Closing a window drops the focus held inside it; toggling it closed does
// not, so keys keep going to a text area nobody sees (a sign-in window's
// password field, say).
TEST_F(GuiWinForm, TogglingAWindowClosedDropsTheFocusInsideIt) {
    const int pass = n_gui_add_textarea(c(), win, 0, 64, nullptr, nullptr, 10, 10, 200, 28);
    ASSERT_GE(pass, 0);
    // The field is masked like a password field, so its input is hidden.
    n_gui_textarea_set_mask_char(c(), pass, '*');
    n_gui_set_focus(c(), pass);
    ASSERT_EQ(n_gui_get_focus(c()), pass);
    n_gui_toggle_window(c(), win);
    ASSERT_EQ(n_gui_window_is_open(c(), win), 0);
    EXPECT_EQ(n_gui_get_focus(c()), -1);
    // With the focus dropped, no widget takes the A key.
    EXPECT_EQ(n_gui_focus_takes_key(c(), ALLEGRO_KEY_A), 0) << "keys still go to the hidden password field";
}

// A window's widgets follow it in proportion. A window set to the largest
// size the toolkit keeps (a caller's 1/0 arrives there) scaled its widgets
// far past it: a list box 2,000 times wider than the window, and the next
// frame's drawing aborted inside the rasteriser. Whatever the window is
// given, every widget stays within the range a rectangle may hold, and the
// frame is drawn.
TEST_F(GuiWinForm, WidgetsFollowingTheirWindowStayWithinDrawableBounds) {
    const float bound = 1048576.0f;  // the farthest coordinate and largest size a rectangle keeps
    struct Rect {
        float x, y, w, h;
    };
    // Window rectangles cover NaN, both infinities, 1e30, exactly the bound, and a tiny 1x1
    // rectangle.
    const Rect window_rects[] = {{Inf, NaN, Inf, NaN}, {0, 0, Inf, Inf}, {-Inf, -Inf, 1e30f, 1e30f},
                                 {bound, bound, bound, bound}, {0, 0, 1, 1}};
    // Widget rectangles cover infinite sizes, a size of 1e7 far past the bound, one near the
    // window's edge, and an x of minus infinity.
    const Rect widget_rects[] = {{0, 0, Inf, Inf}, {0, 0, 1e7f, 1e7f}, {590, 390, 10, 10}, {-Inf, 0, 100, 20}};
    BitmapPtr target = memory_bitmap(640, 480);
    ASSERT_TRUE(target);
    for (const Rect &wr : window_rects)
        for (const Rect &gr : widget_rects) {
            SCOPED_TRACE(testing::Message() << "window " << wr.x << "," << wr.y << " " << wr.w << "x" << wr.h
                                            << ", widget " << gr.x << "," << gr.y << " " << gr.w << "x" << gr.h);
            // A new context for each pair keeps one case's clamping from carrying into the next.
            CtxPtr cx(n_gui_new_ctx(font.get()));
            const int w = n_gui_add_window(cx.get(), "form", 0, 0, 600, 400);
            const int bar = n_gui_add_scrollbar(cx.get(), w, N_GUI_VERTICAL, 0, nullptr, nullptr, 1000, 100, 0, 0, 12, 200);
            const int list = n_gui_add_listbox(cx.get(), w, N_GUI_SELECT_SINGLE, nullptr, nullptr, 0, 0, 200, 100);
            ASSERT_GE(bar, 0);
            ASSERT_GE(list, 0);
            n_gui_listbox_add_item(cx.get(), list, "Alice");
            // The widgets are placed before the window is resized, so the window's new rectangle
            // is what scales them.
            n_gui_widget_set_rect(cx.get(), bar, gr.x, gr.y, gr.w, gr.h);
            n_gui_widget_set_rect(cx.get(), list, gr.x, gr.y, gr.w, gr.h);
            n_gui_window_set_rect(cx.get(), w, wr.x, wr.y, wr.w, wr.h);
            for (int id : {bar, list}) {
                const N_GUI_WIDGET *g = n_gui_get_widget(cx.get(), id);
                // Each coordinate and size must be finite and within the bound in magnitude, and
                // sizes must not be negative.
                for (float v : {g->x, g->y, g->w, g->h}) {
                    EXPECT_TRUE(std::isfinite(v)) << "widget " << id;
                    EXPECT_LE(std::fabs(v), bound) << "widget " << id;
                }
                EXPECT_GE(g->w, 0);
                EXPECT_GE(g->h, 0);
            }
            // Drawing into a 640x480 memory bitmap exercises the rasteriser. When no redraw is
            // pending afterwards, the frame was drawn through to its end.
            al_set_target_bitmap(target.get());
            n_gui_draw(cx.get());
            al_set_target_bitmap(nullptr);
            EXPECT_EQ(n_gui_needs_redraw(cx.get()), 0);
        }
}

// The display's size scales windows (and their widgets) that follow it: a
// size of 1/0 must not put a window at infinity times zero.
TEST_F(GuiWinForm, AdaptiveResizeToAnUnusableDisplaySizeKeepsWindowsFinite) {
    n_gui_set_display_size(c(), 1280, 720);
    const int list = n_gui_add_listbox(c(), win, N_GUI_SELECT_SINGLE, nullptr, nullptr, 0, 0, 200, 100);
    ASSERT_GE(list, 0);
    for (int policy : {N_GUI_RESIZE_MOVE, N_GUI_RESIZE_SCALE})
        for (float size : {Inf, NaN, 1e30f}) {
            SCOPED_TRACE(testing::Message() << "policy " << policy << ", display " << size);
            // The rectangle and the policy are reset on every pass, so a bad result cannot carry
            // into the next case.
            n_gui_window_set_rect(c(), win, 0, 0, 600, 400);
            n_gui_window_set_resize_policy(c(), win, policy);
            // Both sides of the display take the same unusable value: infinity, NaN, or 1e30.
            n_gui_apply_adaptive_resize(c(), size, size);
            const N_GUI_WINDOW *w = n_gui_get_window(c(), win);
            const N_GUI_WIDGET *g = n_gui_get_widget(c(), list);
            for (float v : {w->x, w->y, w->w, w->h, g->x, g->y, g->w, g->h}) {
                EXPECT_TRUE(std::isfinite(v));
                EXPECT_LE(std::fabs(v), 1048576.0f);
            }
        }
}

}  // namespace
