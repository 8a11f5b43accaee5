// Drawing of windows and widgets, read back as pixels of a memory bitmap:
// every look a state gives (hover, pressed, toggled, flashing, focused,
// disabled), boxes that are capped and centred, sliders and scrollbars at
// their edge cases, label alignments, the caret's blink and the redraws it
// asks for, masked fields, minimised windows and captions cut with "...".
#include "gui_bench.h"
#include "gui_demo.h"
#include "n_gui.h"
#include "n_gui_draw.h"
#include "n_gui_kinds.h"
#include "n_gui_text.h"
#include "qv_test_support.h"

#include <allegro5/allegro_primitives.h>

#include <cmath>
#include <limits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace qvgui;

namespace {

// Width and height of both the form and every memory bitmap `draw()` renders into, so positions
// such as W / 2 or H - 2 below are read against the same frame.
constexpr int W = 600, H = 400;

// Compares only the red, green and blue channels and ignores alpha. The default tolerance of 2
// absorbs rounding from blending; callers pass 0 to demand an exact match or 3 for doubly blended
// colours.
bool near(const Rgba &a, const Rgba &b, int tol = 2) {
    return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

// Every slot of the theme its own colour, so a pixel names the slot it came from.
N_GUI_THEME probe_theme() {
    // The nine colours also differ from CLEAR and BODY, so a sample equal to any of them can only
    // have been painted from that slot.
    N_GUI_THEME t = n_gui_make_theme(al_map_rgb(10, 20, 30), al_map_rgb(200, 60, 60), al_map_rgb(60, 200, 60),
                                     al_map_rgb(90, 90, 90), al_map_rgb(150, 150, 30), al_map_rgb(30, 150, 250),
                                     al_map_rgb(250, 250, 250), al_map_rgb(250, 250, 0), al_map_rgb(0, 250, 250), 1, 0, 0);
    return t;
}

// `draw()` clears to this before every frame, so a pixel still CLEAR afterwards was not touched by
// the window at all, as the minimised-window test relies on.
const ALLEGRO_COLOR CLEAR = al_map_rgb(1, 2, 3);
const ALLEGRO_COLOR BODY = al_map_rgb(5, 5, 60);  // the window's own body, apart from every widget colour

// Each test builds widgets on the form, renders the whole context into `target` with `draw()`, and
// reads the result back through `px`, `box` and the column scans.
struct GuiDraw : GuiForm {
    GuiDraw() : GuiForm(W, H) {}
    BitmapPtr target;
    N_GUI_THEME th{};
    void SetUp() override {
        GuiForm::SetUp();
        // If the base set-up failed, the context and window it makes are not there to be themed.
        if (HasFatalFailure()) return;
        n_gui_set_shape_mode(c(), 0);
        th = probe_theme();
        // The window takes the probe theme first, and then only its body fill is overridden with
        // BODY. Widgets themed through `themed` keep the probe's bg_normal, so a widget's fill and
        // the window body stay distinguishable.
        n_gui_get_window(c(), win)->theme = th;
        n_gui_get_window(c(), win)->theme.bg_normal = BODY;
        target = memory_bitmap(W, H);
        ASSERT_TRUE(target);
    }
    // TearDown runs before the fixture's members are destroyed, so `target` is no longer Allegro's
    // drawing target when it is freed.
    void TearDown() override { al_set_target_bitmap(nullptr); }
    // If an add call failed (an id below 1), this records a failure and hands the id back
    // untouched rather than dereferencing `get` on it, so the test can go on and fail on its own
    // checks.
    int themed(int id) {
        EXPECT_GE(id, 1);
        if (id >= 1) get(id)->theme = th;
        return id;
    }
    // The target is set again on every call because several tests draw references into other
    // bitmaps in between. Clearing first keeps any earlier frame out of the samples.
    void draw() {
        al_set_target_bitmap(target.get());
        al_clear_to_color(CLEAR);
        n_gui_draw(c());
    }
    // The cast truncates toward zero. A fractional point such as a box's centre therefore samples
    // the pixel that contains it, since all sampled coordinates here are positive.
    Rgba px(float x, float y) { return rgba(al_get_pixel(target.get(), static_cast<int>(x), static_cast<int>(y))); }
    struct Box {
        float x, y, w, h;
    };
    // A failed lookup is recorded as a test failure, and the zeroed box is returned so the
    // caller's samples land at the origin rather than on garbage.
    Box box(int id) {
        Box b{};
        EXPECT_TRUE(n_gui_widget_screen_rect(c(), id, &b.x, &b.y, &b.w, &b.h));
        return b;
    }
    // Columns (from x0, over x1 - x0) whose band of rows [y0, y1) holds a pixel of `ink`.
    std::vector<int> ink_columns(ALLEGRO_COLOR ink, int x0, int x1, int y0, int y1) {
        std::vector<int> cols;
        for (int x = x0; x < x1; x++)
            for (int y = y0; y < y1; y++)
                if (near(px(static_cast<float>(x), static_cast<float>(y)), rgba(ink))) {
                    cols.push_back(x);
                    break;
                }
        return cols;
    }
    // Reuses the column scan. Only emptiness matters, so a single matching pixel anywhere in the
    // band is enough.
    bool any_of_colour(ALLEGRO_COLOR ink, int x0, int x1, int y0, int y1) { return !ink_columns(ink, x0, x1, y0, y1).empty(); }
    // Pixels of two boxes of the same size that differ.
    long differing(const Box &a, const Box &b) {
        // Both boxes are walked over a's size, truncated to whole pixels, and compared with exact
        // equality on all four channels. Any blending difference counts as a mismatch.
        long n = 0;
        for (int y = 0; y < static_cast<int>(a.h); y++)
            for (int x = 0; x < static_cast<int>(a.w); x++)
                if (!(px(a.x + x, a.y + y) == px(b.x + x, b.y + y))) n++;
        return n;
    }
};

/* ---- buttons ---- */

TEST_F(GuiDraw, ButtonLookFollowsItsStateToggleAndFlash) {
    // The fake clock stands at 100, and flash deadlines below are written relative to it.
    FakeClock clock(100);
    const int b = themed(n_gui_add_button(c(), win, "", 0, nullptr, nullptr, 20, 20, 80, 30));
    auto *bd = data<N_GUI_BUTTON_DATA>(b);
    // A black veil at alpha 120/255. A disabled widget's expected pixel is what `drawn` gives for
    // this veil over its normal fill.
    const ALLEGRO_COLOR veil{0, 0, 0, 120 / 255.0f};
    // Each case sets every input, so no case depends on the one before. The table shows that being
    // toggled outranks hover only in toggle mode, and that a disabled widget shows its veiled
    // normal fill even with hover and press bits set.
    struct Case {
        const char *name;
        int state, toggle_mode, toggled;
        double flash_in;  // seconds from now; 0: none
        int enabled;
        ALLEGRO_COLOR want;
    } cases[] = {
        {"at rest", 0, 0, 0, 0, 1, th.bg_normal},
        {"hovered", N_GUI_STATE_HOVER, 0, 0, 0, 1, th.bg_hover},
        {"pressed", N_GUI_STATE_PRESSED, 0, 0, 0, 1, th.bg_active},
        {"toggled in toggle mode", 0, 1, 1, 0, 1, th.bg_active},
        {"toggled and hovered", N_GUI_STATE_HOVER, 1, 1, 0, 1, th.bg_active},
        {"toggle mode, not toggled", N_GUI_STATE_HOVER, 1, 0, 0, 1, th.bg_hover},
        {"toggled outside toggle mode", 0, 0, 1, 0, 1, th.bg_normal},
        {"flashing", 0, 0, 0, 0.2, 1, th.bg_active},
        {"flash over", 0, 0, 0, -0.2, 1, th.bg_normal},
        {"disabled under the pointer", N_GUI_STATE_HOVER | N_GUI_STATE_PRESSED, 0, 0, 0, 0, drawn(veil, th.bg_normal)},
    };
    // Read once: the button never moves between cases.
    const Box r = box(b);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        get(b)->state = k.state;
        bd->toggle_mode = k.toggle_mode;
        bd->toggled = k.toggled;
        // A flash offset of 0 stores 0, meaning no flash. Otherwise the deadline is 100 plus the
        // offset: 100.2 still lies ahead of the clock, and 99.8 has passed.
        bd->flash_until = k.flash_in != 0 ? 100 + k.flash_in : 0;
        // Set in every case so that no case inherits enabled state from an earlier one.
        n_gui_set_widget_enabled(c(), b, k.enabled);
        draw();
        // Sampled 4 pixels in from the corner, past a 2-pixel focus ring inset by 1 (columns x+1
        // and x+2), so the fill is read rather than an outline.
        EXPECT_TRUE(near(px(r.x + 4, r.y + 4), rgba(k.want))) << px(r.x + 4, r.y + 4) << " want " << rgba(k.want);
        // The state bits written before the draw must read back unchanged afterwards, including
        // HOVER|PRESSED on the disabled button.
        EXPECT_EQ(get(b)->state, k.state) << "drawing puts a disabled widget's state back";
    }
}

TEST_F(GuiDraw, GlyphButtonsShowTheirShapeInsteadOfTheLabel) {
    // The eight W's are long enough that a drawn label would put ink into the top-left band
    // checked below.
    const int b = themed(n_gui_add_button(c(), win, "WWWWWWWW", 0, nullptr, nullptr, 20, 20, 60, 60));
    const Box r = box(b);
    struct Case {
        int glyph;
        bool centre_inked;  // the middle pixel lies on the shape
        bool left_of_centre, right_of_centre;  // a quarter of the box out, on the middle row
    } cases[] = {
        {1, true, false, false}, {2, true, false, false}, {5, true, true, true},
        {6, true, true, true},   {7, true, false, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.glyph);
        n_gui_button_set_glyph(c(), b, k.glyph);
        draw();
        // For the 60-by-60 button the centre lies 30 pixels in on each axis. The side samples
        // below sit 12 pixels either side of it.
        const float cx = r.x + r.w / 2, cy = r.y + r.h / 2;
        EXPECT_EQ(near(px(cx, cy), rgba(th.text_normal)), k.centre_inked) << px(cx, cy);
        EXPECT_EQ(near(px(cx - 12, cy), rgba(th.text_normal)), k.left_of_centre);
        EXPECT_EQ(near(px(cx + 12, cy), rgba(th.text_normal)), k.right_of_centre);
        // the label is not drawn: its first glyph's row stays the fill
        EXPECT_FALSE(any_of_colour(th.text_normal, static_cast<int>(r.x) + 2, static_cast<int>(r.x) + 14,
                                   static_cast<int>(r.y) + 2, static_cast<int>(r.y) + 14));
    }
    // After the loop the glyph is 7. A refused 9 leaves that value in place, which is what the
    // check reads.
    n_gui_button_set_glyph(c(), b, 9);
    EXPECT_EQ(data<N_GUI_BUTTON_DATA>(b)->glyph, 7) << "a glyph above 8 is refused";
    // Glyph 0 brings the label back, so text-coloured ink must appear somewhere in the box.
    n_gui_button_set_glyph(c(), b, 0);
    draw();
    EXPECT_TRUE(any_of_colour(th.text_normal, static_cast<int>(r.x), static_cast<int>(r.x + r.w), static_cast<int>(r.y),
                              static_cast<int>(r.y + r.h)))
        << "glyph 0 shows the label";
}

/* ---- focus rings and veils, every kind ---- */

TEST_F(GuiDraw, FocusRingsAndDisabledVeilsByKind) {
    // `make` builds a fresh widget of the kind on each pass. `ring` says whether focus should draw
    // an outline on that kind.
    struct Kind {
        const char *name;
        std::function<int()> make;
        bool ring;
    };
    // The context and window are copied into locals so the lambdas capture plain values.
    N_GUI_CTX *x = c();
    const int w = win;
    const Kind kinds[] = {
        {"button", [&] { return n_gui_add_button(x, w, "OK", 0, nullptr, nullptr, 20, 20, 120, 60); }, true},
        {"slider", [&] { return n_gui_add_slider(x, w, 0, nullptr, nullptr, 0, 10, 3, 20, 20, 120, 60); }, true},
        {"check box", [&] { return n_gui_add_checkbox(x, w, "Yes", 1, nullptr, nullptr, 20, 20, 120, 60); }, true},
        {"scrollbar", [&] { return n_gui_add_scrollbar(x, w, 1, 0, nullptr, nullptr, 100, 50, 20, 20, 120, 60); }, true},
        {"list box", [&] { return n_gui_add_listbox(x, w, 0, nullptr, nullptr, 20, 20, 120, 60); }, true},
        {"radio list", [&] { return n_gui_add_radiolist(x, w, nullptr, nullptr, 20, 20, 120, 60); }, true},
        {"combo box", [&] { return n_gui_add_combobox(x, w, nullptr, nullptr, 20, 20, 120, 60); }, true},
        {"drop menu", [&] { return n_gui_add_dropmenu(x, w, "Menu", nullptr, nullptr, 20, 20, 120, 60); }, true},
        {"data grid", [&] { return n_gui_add_datagrid(x, w, nullptr, nullptr, 20, 20, 120, 60); }, true},
        {"label", [&] { return n_gui_add_label(x, w, "Name", 0, 20, 20, 120, 60); }, false},
        {"text area", [&] { return n_gui_add_textarea(x, w, 0, 0, nullptr, nullptr, 20, 20, 120, 60); }, false},
        {"hex view", [&] { return n_gui_add_hexview(x, w, 20, 20, 120, 60); }, false},
    };
    // The same veil as on buttons: black at alpha 120/255.
    const ALLEGRO_COLOR veil{0, 0, 0, 120 / 255.0f};
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.name);
        // Every kind is placed on the same 120-by-60 rectangle. The widget from the previous pass
        // is hidden at the end of each iteration, so only one is drawn at a time.
        const int id = themed(k.make());
        const Box r = box(id);
        // The middle row of the widget, where a left-side ring would cross at x + 1.
        const float ry = r.y + r.h / 2;
        draw();
        // Focus is set through the API, and the FOCUSED bit is also written into the state
        // directly. The ring check therefore does not rest on set_focus alone.
        n_gui_set_focus(c(), id);
        get(id)->state |= N_GUI_STATE_FOCUSED;
        draw();
        if (k.ring) EXPECT_EQ(px(r.x + 1, ry), rgba(th.border_active)) << "a ring, 2 thick, inset by 1";
        else EXPECT_FALSE(px(r.x + 1, ry) == rgba(th.border_active)) << "no ring on this kind";
        // disabled: no ring (its focus bit is not drawn), and a veil over all of it
        BitmapPtr enabled = memory_bitmap(W, H);
        get(id)->state &= ~N_GUI_STATE_FOCUSED;
        draw();
        // The unfocused enabled frame is copied out of `target` before `target` is redrawn.
        al_set_target_bitmap(enabled.get());
        al_draw_bitmap(target.get(), 0, 0, 0);
        get(id)->state |= N_GUI_STATE_FOCUSED;
        n_gui_set_widget_enabled(c(), id, 0);
        draw();
        long off = 0;
        // Every third pixel in each direction is checked, 40 by 20 = 800 samples on a 120-by-60
        // widget. Each must equal the veil drawn over the same enabled pixel.
        for (int yy = static_cast<int>(r.y); yy < static_cast<int>(r.y + r.h); yy += 3)
            for (int xx = static_cast<int>(r.x); xx < static_cast<int>(r.x + r.w); xx += 3)
                if (!near(px(static_cast<float>(xx), static_cast<float>(yy)),
                          rgba(drawn(veil, al_get_pixel(enabled.get(), xx, yy)))))
                    off++;
        EXPECT_EQ(off, 0) << "every pixel is the enabled one under the veil";
        // Two pixels past the right edge must still be the window body, so the veil covers only
        // the widget's own rectangle.
        EXPECT_TRUE(near(px(r.x + r.w + 2, ry), rgba(BODY))) << "the veil stays on the widget";
        // Focus is cleared and the widget hidden, so the next kind is drawn alone and unfocused.
        n_gui_set_focus(c(), -1);
        n_gui_set_widget_visible(c(), id, 0);
    }
}

TEST_F(GuiDraw, NoFocusRingOnAWidgetThinnerThanTheRing) {
    struct Case {
        float w, h;
        bool ring;
    } cases[] = {{2, 40, false}, {40, 2, false}, {3, 40, true}, {40, 40, true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.w << "x" << k.h);
        // A new button per case at the same place, hidden again at the end of the iteration.
        const int b = themed(n_gui_add_button(c(), win, "", 0, nullptr, nullptr, 20, 20, k.w, k.h));
        n_gui_set_focus(c(), b);
        draw();
        const Box r = box(b);
        EXPECT_EQ(any_of_colour(th.border_active, static_cast<int>(r.x), static_cast<int>(r.x + r.w),
                                static_cast<int>(r.y), static_cast<int>(r.y + r.h)),
                  k.ring);
        n_gui_set_focus(c(), -1);
        n_gui_set_widget_visible(c(), b, 0);
    }
}

/* ---- check boxes ---- */

TEST_F(GuiDraw, CheckBoxIsCappedAndCentred) {
    // The cases straddle this cap: below it, at it and above it.
    const float cap = ctx->style.checkbox_max_size;  // 20
    struct Case {
        float h;
    } cases[] = {{12}, {20}, {30}, {40}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.h);
        const int id = themed(n_gui_add_checkbox(c(), win, "", 0, nullptr, nullptr, 30, 20, 100, k.h));
        draw();
        const Box r = box(id);
        // The side is the height capped at 20, centred vertically. For h = 40 the side is 20 and
        // the top is r.y + 10; for h = 12 the side is 12 and the top is r.y.
        const float side = std::min(k.h, cap), top = r.y + (k.h - side) / 2;
        // the box's fill spans side x side, centred on the widget's height
        const std::vector<int> cols = ink_columns(th.bg_normal, static_cast<int>(r.x), static_cast<int>(r.x + r.w),
                                                  static_cast<int>(top + side / 2), static_cast<int>(top + side / 2) + 1);
        ASSERT_FALSE(cols.empty());
        // A 1-pixel border on each side leaves the fill from x + 1 to x + side - 2. For side 20
        // that is columns r.x + 1 to r.x + 18.
        EXPECT_EQ(cols.front(), static_cast<int>(r.x) + 1);
        EXPECT_EQ(cols.back(), static_cast<int>(r.x + side) - 2);
        int first = -1, last = -1;
        // The same border rule is checked vertically, with a column scan through x + side / 2 over
        // the widget's full height.
        for (int y = static_cast<int>(r.y); y < static_cast<int>(r.y + r.h); y++)
            if (near(px(r.x + side / 2, static_cast<float>(y)), rgba(th.bg_normal))) {
                if (first < 0) first = y;
                last = y;
            }
        EXPECT_EQ(first, static_cast<int>(top) + 1);
        EXPECT_EQ(last, static_cast<int>(top + side) - 2);
        // Checking the box makes the text_active mark appear somewhere inside the box's square.
        n_gui_checkbox_set_checked(c(), id, 1);
        draw();
        EXPECT_TRUE(any_of_colour(th.text_active, static_cast<int>(r.x), static_cast<int>(r.x + side),
                                  static_cast<int>(top), static_cast<int>(top + side)))
            << "the mark";
        n_gui_set_widget_visible(c(), id, 0);
    }
}

/* ---- sliders ---- */

TEST_F(GuiDraw, SliderWithNoRangeSitsAtItsStartAndIgnoresTheMouse) {
    // The callback counts its calls through the user pointer, so a click that changed nothing must
    // leave the count at 0.
    int calls = 0;
    auto cb = [](int, void *u, double) { ++*static_cast<int *>(u); };
    // Minimum, maximum and value are all 5, so the slider has no range.
    const int s = themed(n_gui_add_slider(c(), win, N_GUI_SLIDER_VALUE, cb, &calls, 5, 5, 5, 20, 20, 200, 20));
    // Hiding the value text leaves only the track and the handle to be drawn.
    n_gui_slider_set_value_visible(c(), s, 0);
    draw();
    const Box r = box(s);
    // The handle radius is the style's minimum radius, or half the height less the edge offset
    // when that is larger. The tests below recompute it the same way.
    const float rr = std::max(ctx->style.slider_handle_min_r, r.h / 2 - ctx->style.slider_handle_edge_offset);
    // above the track, only the handle: at the start
    const float above = r.y + r.h / 2 - rr + 2;
    // The handle's centre sits at the start, one radius in from the left edge.
    EXPECT_TRUE(near(px(r.x + rr, above), rgba(th.bg_normal))) << px(r.x + rr, above);
    EXPECT_TRUE(near(px(r.x + 100, above), rgba(BODY))) << px(r.x + 100, above);
    // The difference between the screen rectangle and the widget's own coordinates gives the
    // window's content origin that the mouse update expects.
    const float ox = r.x - get(s)->x, oy = r.y - get(s)->y;  // the window's content origin
    // The left edge, the middle and the far end. None of them may move the value off 5, and none
    // may call back.
    for (float mx : {r.x, r.x + 100, r.x + 199}) {
        _slider_update_from_mouse(get(s), &ctx->style, mx, r.y + 10, ox, oy);
        EXPECT_DOUBLE_EQ(n_gui_slider_get_value(c(), s), 5);
    }
    EXPECT_EQ(calls, 0);
}

// Ends whose span overflows a double, or infinite ends: the handle still
// sits where the value says and the draw returns (a NaN corner used to keep
// Allegro's software rasteriser from ever returning).
TEST_F(GuiDraw, SliderWithAnOverflowingRangeDrawsItsHandleInPlace) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        const char *name;
        double min, max, value;
        bool at_end;
    };
    // From -1e308 to 1e308 the span is 2e308, beyond the largest finite double. The handle must
    // still land at the end matching the value, and infinite ends with a value of 0 draw it at the
    // start.
    const Case cases[] = {
        {"finite ends, the span overflows: at the end", -1e308, 1e308, 1e308, true},
        {"finite ends, the span overflows: at the start", -1e308, 1e308, -1e308, false},
        {"infinite ends", -kInf, kInf, 0, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // The slider is created with an ordinary range of 0 to 1, and the extreme range is applied
        // afterwards through the setters.
        const int s = themed(n_gui_add_slider(c(), win, N_GUI_SLIDER_VALUE, nullptr, nullptr, 0, 1, 0.5, 20, 20, 200, 20));
        n_gui_slider_set_value_visible(c(), s, 0);
        n_gui_slider_set_range(c(), s, k.min, k.max);
        n_gui_slider_set_value(c(), s, k.value);
        draw();
        const Box r = box(s);
        const float rr = std::max(ctx->style.slider_handle_min_r, r.h / 2 - ctx->style.slider_handle_edge_offset);
        const float above = r.y + r.h / 2 - rr + 2;
        // `at` is the handle's expected centre, one radius in from the matching end. `away` is the
        // mirror point, which must show bare body.
        const float at = k.at_end ? r.x + r.w - rr : r.x + rr, away = k.at_end ? r.x + rr : r.x + r.w - rr;
        EXPECT_TRUE(near(px(at, above), rgba(th.bg_normal))) << px(at, above);
        EXPECT_TRUE(near(px(away, above), rgba(BODY))) << px(away, above);
        // Hidden so the next case's slider is sampled alone.
        n_gui_set_widget_visible(c(), s, 0);
    }
}

// The same ends under the pointer: the value stays a number (the span taken
// whole overflowed, and a click at the start stored inf x 0, not a number,
// and called back with it), ends map to ends and the middle to the middle.
TEST_F(GuiDraw, SliderWithAnOverflowingRangeTakesTheMouseAsANumber) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // Records how many times the callback ran and the last value it passed, so both can be
    // compared with the stored value.
    struct Got {
        int calls = 0;
        double last = 0;
    } got;
    auto cb = [](int, void *u, double v) {
        auto *g = static_cast<Got *>(u);
        g->calls++;
        g->last = v;
    };
    // The slider is 220 wide and 20 high at (20, 20).
    const int s = n_gui_add_slider(c(), win, N_GUI_SLIDER_VALUE, cb, &got, 0, 1, 0.5, 20, 20, 220, 20);
    const float rr = std::max(ctx->style.slider_handle_min_r, 20.0f / 2 - ctx->style.slider_handle_edge_offset);
    // The handle's centre travels over L = 220 - 2rr, from 20 + rr. oy is the 28-pixel title bar,
    // as the stepped-slider test asserts.
    const float L = 220 - 2 * rr, oy = 28;
    struct Case {
        const char *name;
        double min, max, from;
        float at;  // fraction of the usable length
        double want;
    };
    // The middle of -1e308 to 1e308 is 0, reached only through rounding of very large halves, so
    // that case is checked with a tolerance of 1e306 rather than exactly.
    const Case cases[] = {
        {"finite ends: the start", -1e308, 1e308, 0, 0, -1e308},
        {"finite ends: the end", -1e308, 1e308, 0, 1, 1e308},
        {"finite ends: the middle", -1e308, 1e308, 1e308, 0.5f, 0},
        {"infinite ends: the start", -kInf, kInf, 0, 0, -kInf},
        {"infinite ends: between them nothing is a number, the value is kept", -kInf, kInf, 7, 0.5f, 7},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        n_gui_slider_set_range(c(), s, k.min, k.max);
        n_gui_slider_set_value(c(), s, k.from);
        // The record is reset so each case counts only its own call.
        got = Got{};
        // The y of 58 is the slider's middle: window top 28, plus widget y 20, plus half its
        // 20-pixel height.
        _slider_update_from_mouse(get(s), &ctx->style, 20 + rr + k.at * L, oy + 30, 0, oy);
        const double v = n_gui_slider_get_value(c(), s);
        EXPECT_FALSE(std::isnan(v));
        if (k.want == 0) {
            EXPECT_NEAR(v, 0, 1e306) << v;
        } else {
            EXPECT_DOUBLE_EQ(v, k.want);
        }
        // The callback must run once exactly when the stored value moved, and then with that same
        // value. Going from 0 to the start calls; holding 7 does not.
        EXPECT_EQ(got.calls, v != k.from ? 1 : 0);
        if (got.calls) {
            EXPECT_DOUBLE_EQ(got.last, v);
        }
    }
}

TEST_F(GuiDraw, SliderTakesItsValueFromTheMouseInSteps) {
    struct Got {
        int calls = 0;
        double last = -1;
    } got;
    auto cb = [](int, void *u, double v) {
        auto *g = static_cast<Got *>(u);
        g->calls++;
        g->last = v;
    };
    // A horizontal slider of 220 by 20 at (20, 20) and a vertical one of 20 by 220 at (300, 20),
    // both from 0 to 1 and starting at 0.
    const int s = n_gui_add_slider(c(), win, N_GUI_SLIDER_VALUE, cb, &got, 0, 1, 0, 20, 20, 220, 20);
    const int v = n_gui_add_vslider(c(), win, N_GUI_SLIDER_VALUE, cb, &got, 0, 1, 0, 300, 20, 20, 220);
    // With a step of 0.25 the value snaps to the nearest quarter. 0.40 goes to 0.5 (0.10 away,
    // against 0.15 from 0.25), 0.13 to 0.25, and 0.62 to 0.5. Points outside the track clamp, so
    // -0.5 gives 0 and 1.7 gives 1.
    n_gui_slider_set_step(c(), s, 0.25);
    n_gui_slider_set_step(c(), v, 0.25);
    const float rr = std::max(ctx->style.slider_handle_min_r, 20.0f / 2 - ctx->style.slider_handle_edge_offset);
    const float L = 220 - 2 * rr;
    struct Case {
        float at;  // fraction of the usable length
        double want;
    } cases[] = {{0.40f, 0.5}, {0.10f, 0.0}, {0.13f, 0.25}, {0.90f, 1.0}, {-0.5f, 0.0}, {1.7f, 1.0}, {0.62f, 0.5}};
    // The previously expected value of each slider, starting from the initial 0, which is what
    // decides whether a call is due.
    double was_h = 0, was_v = 0;
    const float oy = 28;  // the form's content origin is (0, title bar)
    // The mouse coordinates below assume a content origin of (0, 28), so the title bar's height is
    // asserted first.
    ASSERT_FLOAT_EQ(n_gui_get_window(c(), win)->titlebar_h, oy);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.at);
        int calls = got.calls;
        _slider_update_from_mouse(get(s), &ctx->style, 20 + rr + k.at * L, oy + 30, 0, oy);
        EXPECT_DOUBLE_EQ(n_gui_slider_get_value(c(), s), k.want);
        EXPECT_EQ(got.calls, calls + (k.want != was_h ? 1 : 0)) << "called only when the value changes";
        was_h = k.want;
        calls = got.calls;
        // vertical: the top is the maximum
        _slider_update_from_mouse(get(v), &ctx->style, 310, oy + 20 + rr + (1 - k.at) * L, 0, oy);
        EXPECT_DOUBLE_EQ(n_gui_slider_get_value(c(), v), k.want);
        EXPECT_EQ(got.calls, calls + (k.want != was_v ? 1 : 0));
        was_v = k.want;
    }
    // A slider of zero width at (20, 60). A click at its only x, row oy + 70 (its middle), must
    // leave 0.5 and make no call.
    const int z = n_gui_add_slider(c(), win, N_GUI_SLIDER_VALUE, cb, &got, 0, 1, 0.5, 20, 60, 0, 20);
    _slider_update_from_mouse(get(z), &ctx->style, 20, oy + 70, 0, oy);
    EXPECT_DOUBLE_EQ(n_gui_slider_get_value(c(), z), 0.5) << "no width: nothing";
}

/* ---- scrollbars ---- */

TEST_F(GuiDraw, ScrollbarThumbFillsATrackWhoseContentFits) {
    // A thumb fills its track when the content is smaller than the view, equal to it, or empty.
    // Only content at twice the view leaves the track's lower end uncovered.
    struct Case {
        const char *name;
        double content, view, position;
        bool fills;
    } cases[] = {
        {"content smaller than the view", 50, 100, 0, true},
        {"content equal to the view", 100, 100, 0, true},
        {"no content", 0, 100, 0, true},
        {"content twice the view", 200, 100, 0, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // A vertical bar 16 by 200 at (40, 20), with position 0, so the thumb starts at the top.
        const int id = themed(n_gui_add_scrollbar(c(), win, N_GUI_VERTICAL, 0, nullptr, nullptr, k.content, k.view, 40, 20, 16, 200));
        draw();
        const Box r = box(id);
        // The expected thumb pixel is the thumb colour drawn over the track colour drawn over
        // BODY, because the sample sees all three layers.
        const Rgba thumb = rgba(drawn(ctx->style.scrollbar_thumb_color, drawn(ctx->style.scrollbar_track_color, BODY)));
        EXPECT_TRUE(near(px(r.x + 8, r.y + 2), thumb, 3)) << px(r.x + 8, r.y + 2) << " want " << thumb;
        // Three pixels above the bottom the thumb shows only when it fills the whole track.
        EXPECT_EQ(near(px(r.x + 8, r.y + r.h - 3), thumb, 3), k.fills) << px(r.x + 8, r.y + r.h - 3);
        n_gui_set_widget_visible(c(), id, 0);
    }
}

// A list's own bars record where they were drawn, for the pointer to be
// tested against; the record's flag (pointer over the bar or dragging it)
// gives the thumb its hover look; a bar no longer drawn leaves no rectangle.
TEST_F(GuiDraw, InWidgetBarsRecordWhereTheyAreDrawnAndShowTheirHoverFromTheRecord) {
    // Twenty long entries in a 120-by-80 list overflow both ways, so both in-widget bars are
    // drawn.
    const int id = themed(n_gui_add_listbox(c(), win, 0, nullptr, nullptr, 40, 20, 120, 80));
    ASSERT_GE(id, 1);
    for (int i = 0; i < 20; i++) n_gui_listbox_add_item(c(), id, "a rather long entry that overflows");
    N_GUI_WIDGET *wgt = get(id);
    const float S = ctx->style.scrollbar_size;
    draw();
    const Box r = box(id);
    // Copies of the hot rectangles, taken right after the draw that records them.
    const N_GUI_HOT_RECT v = wgt->vscroll_hot, h = wgt->hscroll_hot;
    // The vertical bar hugs the right edge at its full thickness, starting at the top.
    EXPECT_FLOAT_EQ(v.x, r.x + r.w - S);
    EXPECT_FLOAT_EQ(v.y, r.y);
    EXPECT_FLOAT_EQ(v.w, S);
    EXPECT_GT(v.h, 0);
    // The vertical bar may run at most to r.h - S, leaving the bottom corner row to the horizontal
    // bar.
    EXPECT_LE(v.h, r.h - S) << "the horizontal bar keeps its row";
    EXPECT_FLOAT_EQ(h.x, r.x);
    EXPECT_FLOAT_EQ(h.y, r.y + r.h - S);
    EXPECT_FLOAT_EQ(h.h, S);
    EXPECT_GT(h.w, 0);
    EXPECT_LE(h.w, r.w - S) << "the vertical bar keeps its column";

    // the thumbs' middles: at rest, then with the pointer over each bar
    const float vx = v.x + S / 2, vy = v.y + 3, hx = h.x + 3, hy = h.y + S / 2;
    const Rgba v_rest = px(vx, vy), h_rest = px(hx, hy);
    // The hover flag is written directly, with no pointer event, so only the flag drives the look.
    // The other bar's thumb must stay identical at a tolerance of 0.
    wgt->vscroll_hot.over = 1;
    draw();
    EXPECT_FALSE(near(px(vx, vy), v_rest, 3)) << "the vertical thumb kept its look " << v_rest;
    EXPECT_TRUE(near(px(hx, hy), h_rest, 0)) << "the horizontal thumb took the other bar's look";
    wgt->vscroll_hot.over = 0;
    wgt->hscroll_hot.over = 1;
    draw();
    EXPECT_TRUE(near(px(vx, vy), v_rest, 0));
    EXPECT_FALSE(near(px(hx, hy), h_rest, 3)) << "the horizontal thumb kept its look " << h_rest;

    // emptied, the list draws no bars and leaves none to hit
    n_gui_listbox_clear(c(), id);
    draw();
    // A zero product means a zero width or height, so no rectangle is left for the pointer to hit.
    EXPECT_EQ(wgt->vscroll_hot.w * wgt->vscroll_hot.h, 0);
    EXPECT_EQ(wgt->hscroll_hot.w * wgt->hscroll_hot.h, 0);
}

/* ---- labels ---- */

TEST_F(GuiDraw, OneLineLabelsAlign) {
    const float pad = ctx->style.label_padding;
    struct Case {
        int align;
        float want_left;  // from the widget's left edge
    } cases[] = {{N_GUI_ALIGN_LEFT, pad}, {N_GUI_ALIGN_CENTER, (200 - 32) / 2.0f}, {N_GUI_ALIGN_RIGHT, 200 - 32 - pad}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.align);
        const int id = themed(n_gui_add_label(c(), win, "MMMM", k.align, 20, 20, 200, 30));
        draw();
        const Box r = box(id);
        const std::vector<int> cols =
            ink_columns(th.text_normal, static_cast<int>(r.x), static_cast<int>(r.x + r.w), static_cast<int>(r.y),
                        static_cast<int>(r.y + r.h));
        ASSERT_FALSE(cols.empty());
        // The tolerance of just over a pixel allows a glyph whose first ink column is one pixel
        // into its cell.
        EXPECT_NEAR(cols.front() - r.x, k.want_left, 1.01);
        // The last inked column lies within the 32-pixel run.
        EXPECT_LE(cols.back() - r.x, k.want_left + 32);
        n_gui_set_widget_visible(c(), id, 0);
    }
}

TEST_F(GuiDraw, MultiLineLabelsStackTheirLinesAndAlignEach) {
    struct Case {
        int align;
        const char *text;
    } cases[] = {{N_GUI_ALIGN_LEFT, "AB\nABCD\nA"}, {N_GUI_ALIGN_RIGHT, "AB\nABCD\nA"}, {N_GUI_ALIGN_CENTER, "AB\r\nABCD\nA"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.align);
        const int id = themed(n_gui_add_label(c(), win, k.text, k.align, 20, 20, 200, 60));
        draw();
        const Box r = box(id);
        // Three lines of 8 pixels are centred in 60, so the first starts (60 - 24) / 2 = 18 pixels
        // down.
        const float top = r.y + (60 - 3 * 8) / 2.0f;
        // Widths of "AB", "ABCD" and "A" in 8-pixel glyphs.
        const int widths[] = {16, 32, 8};
        for (int line = 0; line < 3; line++) {
            SCOPED_TRACE(line);
            const int y0 = static_cast<int>(top) + 8 * line;
            const std::vector<int> cols = ink_columns(th.text_normal, static_cast<int>(r.x), static_cast<int>(r.x + r.w), y0, y0 + 8);
            ASSERT_FALSE(cols.empty());
            const float pad = ctx->style.label_padding, lw = static_cast<float>(widths[line]);
            // Each line is aligned on its own width. Centred, "ABCD" starts at (200 - 32) / 2 =
            // 84, and "A" starts at 96.
            const float want = k.align == N_GUI_ALIGN_LEFT ? pad : (k.align == N_GUI_ALIGN_RIGHT ? 200 - lw - pad : (200 - lw) / 2);
            EXPECT_NEAR(cols.front() - r.x, want, 1.01);
            EXPECT_LE(cols.back() - r.x - want, lw);
        }
        n_gui_set_widget_visible(c(), id, 0);
    }
}

TEST_F(GuiDraw, WrappedLabelJustifiesEveryLineButAParagraphsLast) {
    // 8-pixel glyphs: a wrap width of 200 - 2 x padding
    const int id = themed(n_gui_add_label(c(), win, "aa bbb cc ddd ee fff gg hhh ii jjj kk lll mm\nend of it", N_GUI_ALIGN_JUSTIFIED,
                                          20, 20, 200, 120));
    draw();
    const Box r = box(id);
    // A justified label starts half a padding below its top and wraps at its width less a padding
    // on each side.
    const float pad = ctx->style.label_padding, wrap = 200 - 2 * pad, top = r.y + pad / 2;
    // Returns the rightmost inked column of the given 8-pixel line band, relative to the box, or
    // -1 when the band is empty.
    auto right_edge = [&](int line) {
        const int y0 = static_cast<int>(top) + 8 * line;
        const std::vector<int> cols = ink_columns(th.text_normal, static_cast<int>(r.x), static_cast<int>(r.x + r.w), y0, y0 + 8);
        return cols.empty() ? -1.0f : static_cast<float>(cols.back()) - r.x;
    };
    // Returns the leftmost inked column of the given line band in the same way, or -1 when it is
    // empty.
    auto left_edge = [&](int line) {
        const int y0 = static_cast<int>(top) + 8 * line;
        const std::vector<int> cols = ink_columns(th.text_normal, static_cast<int>(r.x), static_cast<int>(r.x + r.w), y0, y0 + 8);
        return cols.empty() ? -1.0f : static_cast<float>(cols.front()) - r.x;
    };
    // The first paragraph takes several lines; all but its last reach the right edge.
    int lines = 0;
    while (right_edge(lines) >= 0 && lines < 12) lines++;
    ASSERT_GE(lines, 3) << "two paragraphs over at least three lines";
    for (int l = 0; l < lines; l++) EXPECT_NEAR(left_edge(l), pad, 1.01) << l;
    // The last two lines are excluded: the first paragraph's closing line and the single line of
    // the second paragraph. Every earlier line must end within about 2 pixels of the wrap's right
    // edge.
    for (int l = 0; l < lines - 2; l++) EXPECT_NEAR(right_edge(l), pad + wrap - 1, 2.01) << "line " << l << " justified";
    // Falling short by more than a glyph shows that this line kept single spaces and was not
    // stretched.
    EXPECT_LT(right_edge(lines - 2), pad + wrap - 8) << "a paragraph's last line keeps single spaces";
    EXPECT_LT(right_edge(lines - 1), pad + wrap - 8) << "so does the text's last line";
}

TEST_F(GuiDraw, PathLabelTooWideShowsItsLastComponents) {
    // An outline font rather than the built-in one, so the shortening is measured on proportional
    // widths.
    FontPtr sans = dejavu("DejaVuSans.ttf", 14);
    ASSERT_TRUE(sans);
    const char *path = "/home/someone/documents/projects/quorvane/notes/today.txt";
    // at the window's right edge: a left-aligned label may otherwise run on up to that edge
    const int id = themed(n_gui_add_label(c(), win, path, N_GUI_ALIGN_LEFT, W - 180, 20, 180, 24));
    get(id)->font = sans.get();
    n_gui_label_set_truncate(c(), id, N_GUI_SHORTEN_PATH);
    char want[N_GUI_TEXT_MAX];
    // The expected text comes from the same shortening routine, at the label's width less both
    // paddings. A return of 1 means it did shorten the path.
    ASSERT_EQ(n_gui_text_shorten(sans.get(), path, N_GUI_SHORTEN_PATH, want, sizeof want, 180 - 2 * ctx->style.label_padding), 1);
    EXPECT_EQ(std::string(want).rfind(".../", 0), 0u) << want;
    EXPECT_NE(std::string(want).find("today.txt"), std::string::npos) << want;
    draw();
    // the shortened text where the whole one would stand (its box gives the baseline)
    const Box r = box(id);
    // The reference is the drawn frame with the label's box painted back to BODY and the expected
    // string drawn in at the padding.
    BitmapPtr ref = memory_bitmap(W, H);
    al_set_target_bitmap(ref.get());
    al_draw_bitmap(target.get(), 0, 0, 0);
    al_draw_filled_rectangle(r.x, r.y, r.x + r.w, r.y + r.h, BODY);
    int bbx, bby, bbw, bbh;
    n_gui_get_text_dims(sans.get(), path, &bbx, &bby, &bbw, &bbh);
    // The baseline is centred on the whole path's text box rather than the shortened one, which is
    // where the full text would stand.
    al_draw_text(sans.get(), th.text_normal, r.x + ctx->style.label_padding,
                 r.y + (r.h - static_cast<float>(bbh)) / 2 - static_cast<float>(bby), 0, want);
    al_set_target_bitmap(target.get());
    long diff = 0;
    for (int y = static_cast<int>(r.y); y < static_cast<int>(r.y + r.h); y++)
        for (int x = static_cast<int>(r.x); x < static_cast<int>(r.x + r.w) - 2; x++)  // short of the window's border
            diff += !near(px(static_cast<float>(x), static_cast<float>(y)), rgba(al_get_pixel(ref.get(), x, y)), 1);
    EXPECT_EQ(diff, 0) << "drawn as \"" << want << "\"";
}

TEST_F(GuiDraw, LabelSelectionIsTintedOverTheCharactersItHolds) {
    // spaces between the ink, so every tinted column is the selection's
    struct Case {
        const char *name;
        const char *text;
        int a, b;
        int line;                // which line's band is sampled
        int first_col, cols;     // in 8-pixel glyphs from the line's start
    } cases[] = {
        {"one line", "a    b", 1, 3, 0, 1, 2},
        {"ends reversed and past the text", "a    b", 40, 4, 0, 4, 2},
        {"first of two lines", "a   \n    b", 2, 7, 0, 2, 2},
        {"second of two lines", "a   \n    b", 2, 7, 1, 0, 2},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const int id = themed(n_gui_add_label(c(), win, k.text, N_GUI_ALIGN_LEFT, 20, 20, 200, 40));
        auto *ld = data<N_GUI_LABEL_DATA>(id);
        ld->sel_start = k.a, ld->sel_end = k.b;
        draw();
        const Box r = box(id);
        const int lines = strchr(k.text, '\n') ? 2 : 1;
        // The two-line case centres 16 pixels of text in 40, so its first line starts 12 pixels
        // down.
        const float top = lines == 1 ? r.y : r.y + (40 - 2 * 8) / 2.0f;
        // Four pixels into the sampled line's band.
        const int y = static_cast<int>(top) + 8 * k.line + 4;
        // The expected tint is the selection colour drawn over the window body.
        const std::vector<int> cols = ink_columns(drawn(th.selection_color, BODY), static_cast<int>(r.x),
                                                  static_cast<int>(r.x + r.w), y, y + 1);
        ASSERT_FALSE(cols.empty());
        // The run starts at the padding plus 8 pixels per glyph before the selection.
        EXPECT_EQ(cols.front(), static_cast<int>(r.x + ctx->style.label_padding) + 8 * k.first_col);
        // Each selected glyph contributes 8 tinted columns.
        EXPECT_EQ(static_cast<int>(cols.size()), 8 * k.cols);
        n_gui_set_widget_visible(c(), id, 0);
    }
}

// What a translucent colour means: its straight channels over white at its
// alpha, worked out from the numbers the themes are written with.
Rgba straight_over_white(int r, int g, int b, int a) {
    // Each channel is v·a/255 + 255·(1 - a/255), rounded. For 50 at alpha 120: 23.53 + 135 =
    // 158.53, which rounds to 159.
    auto ch = [a](int v) { return static_cast<int>(std::lround(v * a / 255.0 + 255 * (1 - a / 255.0))); };
    return Rgba{ch(r), ch(g), ch(b), 255};
}

TEST_F(GuiDraw, TranslucentSelectionOverWhiteIsTheThemesColourBlended) {
    n_gui_get_window(c(), win)->theme.bg_normal = al_map_rgb(255, 255, 255);
    // With the default selection colour, the expected pixel works out to (159, 182, 229).
    th.selection_color = n_gui_default_theme().selection_color;  // 50, 100, 200 at 120
    const int id = themed(n_gui_add_label(c(), win, "a    b", N_GUI_ALIGN_LEFT, 20, 20, 200, 40));
    auto *ld = data<N_GUI_LABEL_DATA>(id);
    ld->sel_start = 1, ld->sel_end = 3;
    draw();
    const Box r = box(id);
    // The middle of the first selected glyph cell, one cell past the padding. That cell is a
    // space, so no ink covers it.
    const Rgba seen = px(r.x + ctx->style.label_padding + 8 * 1 + 4, r.y + 4);
    const Rgba want = straight_over_white(50, 100, 200, 120);
    EXPECT_TRUE(near(seen, want)) << seen << " want " << want;
}

TEST_F(GuiDraw, DerivedTranslucentStyleColoursKeepTheirThemesColour) {
    // a translucent window body: the derived colours take its own colour at their alpha
    N_GUI_THEME t = n_gui_default_theme();
    // The straight channels 40, 120, 200 at alpha 128 are passed to Allegro's premultiplying
    // constructor.
    t.bg_active = al_premul_rgba(40, 120, 200, 128);
    // The cases read the style's colours after this call, so they check the colours derived from
    // t.
    n_gui_set_default_theme(c(), t);
    struct Case {
        const char *name;
        ALLEGRO_COLOR N_GUI_STYLE::*field;
        int r, g, b, a;
    } cases[] = {
        {"window scrollbar track from the body", &N_GUI_STYLE::scrollbar_track_color, 50, 50, 60, 199},
        {"global scrollbar track from the active look", &N_GUI_STYLE::global_scrollbar_track_color, 40, 120, 200, 199},
        {"global thumb border from the text", &N_GUI_STYLE::global_scrollbar_thumb_border_color, 220, 220, 220, 128},
    };
    al_set_target_bitmap(target.get());
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        al_clear_to_color(al_map_rgb(255, 255, 255));
        // The colour is checked as it blends over white, read back from a painted square, so the
        // check does not depend on how its floats are stored.
        al_draw_filled_rectangle(0, 0, 10, 10, ctx->style.*k.field);
        const Rgba seen = px(5, 5), want = straight_over_white(k.r, k.g, k.b, k.a);
        EXPECT_TRUE(near(seen, want)) << seen << " want " << want;
    }
}

TEST_F(GuiDraw, LabelPositionsUnderThePointer) {
    N_GUI_LABEL_DATA ld{};
    // Three characters in four bytes: 'a', a two-byte character, then 'c'.
    snprintf(ld.text, sizeof ld.text, "%s", "a\xC3\xA9" "c");  // the built-in font draws each character 8 wide
    struct Case {
        float x;
        int want;
    } cases[] = {{-5, 0}, {0, 0}, {3.9f, 0}, {4.1f, 1}, {11, 1}, {12.1f, 3}, {23, 4}, {400, 4}};
    for (const Case &k : cases) EXPECT_EQ(_label_char_at_x(&ld, font.get(), k.x), k.want) << k.x;
    // Empty text has no position to land on and gives -1.
    ld.text[0] = '\0';
    EXPECT_EQ(_label_char_at_x(&ld, font.get(), 10), -1);
    char line[N_GUI_TEXT_MAX];
    struct Line {
        const char *text;
        int index, start;
        const char *line;
    } lines[] = {{"ab\r\ncd\n", 0, 0, "ab"}, {"ab\r\ncd\n", 1, 4, "cd"}, {"ab\r\ncd\n", 2, 7, ""}, {"ab\r\ncd\n", 3, -1, nullptr}, {"x", -1, -1, nullptr}};
    for (const Line &k : lines) {
        SCOPED_TRACE(k.index);
        EXPECT_EQ(_label_line_at(k.text, k.index, line), k.start);
        if (k.line) {
            EXPECT_STREQ(line, k.line);
        }
    }
    // three lines of 8 in a box 40 high from y 100: the first starts at 108
    snprintf(ld.text, sizeof ld.text, "%s", "ab\nabcd\nz");
    struct Point {
        int align;
        float mx, my;
        int want;
    } points[] = {
        {N_GUI_ALIGN_LEFT, 10 + 4 + 9, 109, 1},   {N_GUI_ALIGN_LEFT, 10 + 4 + 17, 117, 5},  {N_GUI_ALIGN_LEFT, 500, 117, 7},
        {N_GUI_ALIGN_LEFT, 0, 300, 8},            {N_GUI_ALIGN_LEFT, 0, 0, 0},               {N_GUI_ALIGN_RIGHT, 10 + 100 - 4 - 16 + 9, 109, 1},
        {N_GUI_ALIGN_CENTER, 10 + (100 - 32) / 2.0f + 17, 117, 5},
    };
    for (const Point &k : points) {
        SCOPED_TRACE(testing::Message() << k.align << " " << k.mx << "," << k.my);
        ld.align = k.align;
        EXPECT_EQ(_label_lines_char_at(&ld, font.get(), 10, 100, 100, 40, 4, k.mx, k.my), k.want);
    }
}

// The wrapped label's first paragraph, 8-pixel glyphs at a wrap of 192: its
// first line is justified (gaps of 56 / 6), its second keeps single spaces.
const char *const JUSTIFIED = "aa bbb cc ddd ee fff gg hhh ii jjj kk lll mm\nend of it";

// The first line is "aa bbb cc ddd ee fff gg", seven words over 192 pixels, so each of its six
// gaps is 56 / 6 ≈ 9.33 pixels.
TEST_F(GuiDraw, WrappedLabelPositionsFollowTheJustifiedGaps) {
    N_GUI_LABEL_DATA ld{};
    snprintf(ld.text, sizeof ld.text, "%s", JUSTIFIED);
    ld.align = N_GUI_ALIGN_JUSTIFIED;
    struct Case {
        const char *name;
        float mx, my, top, scroll;
        int want;
    } cases[] = {
        {"left of the line", -5, 4, 0, 0, 0},
        {"inside the first word", 9, 4, 0, 0, 1},
        {"left half of a justified gap", 18, 4, 0, 0, 2},
        {"right half of a justified gap", 23, 4, 0, 0, 3},
        {"inside the last word of a justified line", 191, 4, 0, 0, 23},
        {"right of the last word", 300, 4, 0, 0, 23},
        {"second line, inside a word", 21, 12, 0, 0, 27},
        {"second line, left half of a single space", 27, 12, 0, 0, 27},
        {"second line, right half of a single space", 29, 12, 0, 0, 28},
        {"second paragraph", 0, 20, 0, 0, 45},
        {"below the last line", 0, 28, 0, 0, 54},
        {"scrolled", 21, 104, 100, 8, 27},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(_justified_char_at_pos(&ld, font.get(), 192, 0, k.top, k.scroll, k.mx, k.my), k.want);
    }
}

TEST_F(GuiDraw, WrappedLabelSelectionSpansWordsAndTheGapsBetween) {
    const int id = themed(n_gui_add_label(c(), win, JUSTIFIED, N_GUI_ALIGN_JUSTIFIED, 20, 20, 200, 120));
    auto *ld = data<N_GUI_LABEL_DATA>(id);
    // The ends are reversed, so bytes 7 to 14 are selected: "cc", its gap, "ddd" and its gap, up
    // to "ee".
    ld->sel_start = 14, ld->sel_end = 7;  // "cc ddd " up to the start of "ee"
    draw();

    const Box r = box(id);
    const float pad = ctx->style.label_padding, top = r.y + pad / 2;
    // the glyphs' top row holds no ink: every tinted pixel there is the selection
    const std::vector<int> cols = ink_columns(drawn(th.selection_color, BODY), static_cast<int>(r.x), static_cast<int>(r.x + r.w),
                                              static_cast<int>(top), static_cast<int>(top) + 1);
    ASSERT_FALSE(cols.empty());
    // The run starts after "aa" (16), "bbb" (24) and two justified gaps, and covers the same
    // widths again, ending where "ee" begins.
    const float from = r.x + pad + 16 + 24 + 2 * 56.0f / 6, to = from + 16 + 24 + 2 * 56.0f / 6;
    EXPECT_NEAR(cols.front(), from, 1.0);
    // back() is the last tinted column, so one past it is the run's exclusive end.
    EXPECT_NEAR(cols.back() + 1, to, 1.0);
    // one run, words and the gaps between them: no column of it shows the bare body
    for (int x = cols.front(); x <= cols.back(); x++)
        EXPECT_FALSE(near(px(static_cast<float>(x), top), rgba(BODY))) << x;
}

/* ---- text areas: caret, redraws, masks ---- */

TEST_F(GuiDraw, CaretShowsInTheFirstHalfOfEveryBlinkPeriod) {
    // The blink is timed from the fake clock's 50, where focus is set.
    FakeClock clock(50);
    const int t = themed(n_gui_add_textarea(c(), win, 0, 0, nullptr, nullptr, 20, 20, 200, 30));
    n_gui_textarea_set_text(c(), t, "abc");
    n_gui_set_focus(c(), t);  // the blink starts now
    const Box r = box(t);
    // The caret stands after "abc", three 8-pixel glyphs past the padding, sampled on the middle
    // row.
    const float pad = ctx->style.textarea_padding, cx = r.x + pad + 24, cy = r.y + r.h / 2;
    struct Case {
        double after;
        bool shown;
    } cases[] = {{0, true}, {0.25, true}, {0.49, true}, {0.5, false}, {0.99, false}, {1.0, true}, {7.3, true}, {7.75, false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.after);
        clock.set(50 + k.after);
        draw();
        EXPECT_EQ(near(px(cx, cy), rgba(th.text_active)), k.shown) << px(cx, cy);
    }
    get(t)->state &= ~N_GUI_STATE_FOCUSED;
    clock.set(50);
    draw();
    EXPECT_FALSE(near(px(cx, cy), rgba(th.text_active))) << "no caret without focus";
}

// An idle window must cost nothing: a focused caret changes only at the
// edges of its half periods, so a frame loop asks for two redraws a second.
TEST_F(GuiDraw, FocusedTextAreaAsksForARedrawAtBlinkEdgesOnly) {
    FakeClock clock(1000);
    const int t = themed(n_gui_add_textarea(c(), win, 0, 0, nullptr, nullptr, 20, 20, 200, 30));
    n_gui_set_focus(c(), t);
    const Box r = box(t);
    // The area is empty, so the caret stands at the padding.
    const float cx = r.x + ctx->style.textarea_padding, cy = r.y + r.h / 2;
    // 10 s of frames at 64 Hz (a binary fraction, so that edges fall on frames)
    int redraws = 0, flips = 0;
    bool shown = false;
    std::vector<double> at;
    for (int frame = 1; frame <= 640; frame++) {
        clock.set(1000 + frame / 64.0);
        // Only the frames the context asks for are drawn and counted.
        if (!n_gui_needs_redraw(c())) continue;
        draw();
        redraws++;
        at.push_back(frame / 64.0);
        const bool now = near(px(cx, cy), rgba(th.text_active));
        // Flips are counted from the second redraw on, so the first frame only sets the starting
        // look.
        if (redraws > 1 && now != shown) flips++;
        shown = now;
    }
    EXPECT_EQ(redraws, 21) << "the first frame, then each of the 20 edges of 10 s";
    EXPECT_EQ(flips, 20) << "every redraw it asked for changed the caret";
    // After the first redraw (at 1/64 s), the i-th redraw falls exactly on i half seconds.
    for (size_t i = 1; i < at.size(); i++) EXPECT_DOUBLE_EQ(at[i], 0.5 * static_cast<double>(i)) << i;
    // an edit restarts the blink and is drawn at once
    clock.set(1010.25);
    EXPECT_FALSE(n_gui_needs_redraw(c()));
    // Writing the edit time as the current time stands in for an edit and restarts the blink.
    data<N_GUI_TEXTAREA_DATA>(t)->last_edit = 1010.25;
    EXPECT_TRUE(n_gui_needs_redraw(c())) << "the caret shows again after an edit";
    draw();
    EXPECT_FALSE(n_gui_needs_redraw(c()));
    // without a focused text area nothing blinks
    n_gui_set_focus(c(), -1);
    draw();
    for (int frame = 1; frame <= 128; frame++) {
        clock.set(1011 + frame / 64.0);
        EXPECT_FALSE(n_gui_needs_redraw(c())) << frame;
    }
}

// Two single-line areas side by side: the masked one must draw exactly what
// the plain one draws when it holds the expected mask run.
TEST_F(GuiDraw, MaskedFieldShowsOneMaskGlyphPerCharacter) {
    FontPtr sans = dejavu("DejaVuSans.ttf", 16);
    ASSERT_TRUE(sans);
    struct Case {
        const char *name;
        const char *secret;
        int mask;
        const char *shown;
    } cases[] = {
        {"ascii", "abc", '*', "***"},
        {"six bytes, three characters", "a\xC3\xA9\xE2\x82\xAC", '*', "***"},
        {"four-byte character", "\xF0\x9F\x94\x91x", '*', "**"},
        {"a mask of three bytes", "p\xC3\xA4ss", 0x25CF, "\xE2\x97\x8F\xE2\x97\x8F\xE2\x97\x8F\xE2\x97\x8F"},
        {"a mask of two bytes over three-byte characters", "\xE2\x82\xAC\xE2\x82\xAC", 0xB7, "\xC2\xB7\xC2\xB7"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // The masked area at y 20 and the plain one at y 80 share size, theme and font, so their
        // pixels are comparable box for box.
        const int m = themed(n_gui_add_textarea(c(), win, 0, 0, nullptr, nullptr, 20, 20, 240, 30));
        const int p = themed(n_gui_add_textarea(c(), win, 0, 0, nullptr, nullptr, 20, 80, 240, 30));
        get(m)->font = get(p)->font = sans.get();
        n_gui_textarea_set_text(c(), m, k.secret);
        n_gui_textarea_set_mask_char(c(), m, k.mask);
        n_gui_textarea_set_text(c(), p, k.shown);
        draw();
        const Box mb = box(m);
        // The masked field must render pixel for pixel as the plain field holding the run.
        EXPECT_EQ(differing(mb, box(p)), 0);
        long inked = 0;
        // Pixels 3 in from every edge that differ from the fill prove the run was drawn at all, so
        // an empty pair cannot pass the comparison.
        for (int y = static_cast<int>(mb.y) + 3; y < static_cast<int>(mb.y + mb.h) - 3; y++)
            for (int x = static_cast<int>(mb.x) + 3; x < static_cast<int>(mb.x + mb.w) - 3; x++)
                inked += !near(px(static_cast<float>(x), static_cast<float>(y)), rgba(th.bg_normal));
        EXPECT_GT(inked, 0) << "the run is drawn";
        n_gui_set_widget_visible(c(), m, 0);
        n_gui_set_widget_visible(c(), p, 0);
    }
}

// A click maps back onto whole characters of the secret: the caret never
// lands inside a multi-byte character, whatever the mask's own length.
TEST_F(GuiDraw, ClickInAMaskedFieldLandsOnACharacterBoundary) {
    FontPtr mono = dejavu("DejaVuSansMono.ttf", 16);
    ASSERT_TRUE(mono);
    const int t = n_gui_add_textarea(c(), win, 0, 0, nullptr, nullptr, 20, 20, 240, 30);
    n_gui_textarea_set_text(c(), t, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x91z");  // 1 + 2 + 3 + 4 + 1 bytes
    auto *td = data<N_GUI_TEXTAREA_DATA>(t);
    // y 48 is the widget's y of 20 plus the 28-pixel title bar. Width, height and padding match
    // the area as created.
    const float pad = ctx->style.textarea_padding, x = 20, y = 48, w = 240, h = 30;
    struct Case {
        int mask;
        float glyphs;  // pointer x in mask glyphs (8 pixels each in the built-in font)
        size_t want;
    } cases[] = {
        // boundaries after 0..5 characters: 0, 1, 3, 6, 10, 11
        {'*', 0.0f, 0},  {'*', 0.4f, 0},  {'*', 0.6f, 1},   {'*', 1.4f, 1},  {'*', 1.6f, 3},  {'*', 2.6f, 6},
        {'*', 3.6f, 10}, {'*', 4.4f, 10}, {'*', 4.6f, 11},  {'*', 40.0f, 11}, {'*', -3.0f, 0},
        {0x25CF, 1.6f, 3}, {0x25CF, 3.6f, 10}, {0x25CF, 9.0f, 11},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.mask << " at " << k.glyphs);
        n_gui_textarea_set_mask_char(c(), t, k.mask);
        char g[8] = {};
        // The mask code point is encoded as UTF-8 into a zeroed buffer so its rendered width can
        // be measured. The pointer offsets are multiples of that width.
        al_utf8_encode(g, k.mask);
        const float gw = static_cast<float>(al_get_text_width(mono.get(), g));
        ASSERT_GT(gw, 0);
        // The last argument is the scrollbar size. The unmasked calls below pass 12 directly.
        const size_t at = _textarea_pos_from_mouse(td, mono.get(), x + pad + k.glyphs * gw, y + 10, x, y, w, h, pad,
                                                   ctx->style.scrollbar_size);
        EXPECT_EQ(at, k.want);
    }
    n_gui_textarea_set_mask_char(c(), t, 0);
    // unmasked, the same walk goes by the text's own widths
    const float aw = static_cast<float>(al_get_text_width(mono.get(), "a"));
    // Unmasked, 1.6 widths of "a" lies past the middle of the second character, giving byte 3.
    EXPECT_EQ(_textarea_pos_from_mouse(td, mono.get(), x + pad + aw * 1.6f, y + 10, x, y, w, h, pad, 12), 3u);
    n_gui_textarea_set_text(c(), t, "");
    EXPECT_EQ(_textarea_pos_from_mouse(td, mono.get(), x + 100, y + 10, x, y, w, h, pad, 12), 0u) << "empty text";
}

TEST_F(GuiDraw, ClickInAMultiLineAreaFindsItsLineAndColumn) {
    FontPtr mono = dejavu("DejaVuSansMono.ttf", 16);
    ASSERT_TRUE(mono);
    // The pointer is placed in multiples of the width of "M" and the font's line height.
    const float cw = static_cast<float>(al_get_text_width(mono.get(), "M"));
    const float lh = static_cast<float>(al_get_font_line_height(mono.get()));
    const int t = n_gui_add_textarea(c(), win, 1, 0, nullptr, nullptr, 20, 20, 200, 100);
    n_gui_textarea_set_text(c(), t, "ab\n\xC3\xA9\xC3\xA9x\nlast");
    auto *td = data<N_GUI_TEXTAREA_DATA>(t);
    const float pad = ctx->style.textarea_padding, x = 20, y = 48, w = 200, h = 100;
    struct Case {
        float col, line;
        size_t want;
    } cases[] = {
        {0, 0, 0}, {1.6f, 0, 2}, {30, 0, 2}, {0.6f, 1, 5}, {1.2f, 1, 5}, {2.6f, 1, 8}, {9, 1, 8},
        {2, 2, 11}, {0, 6, 13}, {-4, -2, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.col << ", " << k.line);
        // Three pixels into the wanted line's row.
        EXPECT_EQ(_textarea_pos_from_mouse(td, mono.get(), x + pad + cw * k.col, y + pad + lh * k.line + 3, x, y, w, h, pad, 12),
                  k.want);
    }
}

// A field whose maximum is far above 4095 bytes, masked with a three-byte
// glyph: the shown run is sized by the mask, so the caret at the end of the
// text is where the whole run ends, not where a fixed buffer stopped.
TEST_F(GuiDraw, LongMaskedTextIsShownWhole) {
    FakeClock clock(5);
    const size_t n = 6000;
    FontPtr sans = dejavu("DejaVuSans.ttf", 16);
    ASSERT_TRUE(sans);
    // A maximum of 3n bytes leaves room for n characters even as three-byte sequences.
    const int t = themed(n_gui_add_textarea(c(), win, 0, 3 * n, nullptr, nullptr, 20, 20, 240, 30));
    get(t)->font = sans.get();
    n_gui_textarea_set_text(c(), t, std::string(n, 'a').c_str());
    n_gui_textarea_set_mask_char(c(), t, 0x25CF);
    n_gui_set_focus(c(), t);
    draw();
    auto *td = data<N_GUI_TEXTAREA_DATA>(t);
    // Setting the text leaves the caret at its end.
    ASSERT_EQ(td->cursor, n);
    std::string run;
    // The expected run is n copies of the three-byte mask, 18000 bytes, which is measured whole.
    for (size_t i = 0; i < n; i++) run += "\xE2\x97\x8F";
    const float whole = static_cast<float>(al_get_text_width(sans.get(), run.c_str()));
    // The visible span is the inner width less the caret's thickness. Scrolling by the run's width
    // minus that span puts the caret at the end of all of it.
    const float span = 240 - 2 * ctx->style.textarea_padding - _min_thickness(ctx->style.textarea_cursor_width);
    EXPECT_NEAR(td->scroll_x, whole - span, 1.0f) << "scrolled to the end of all 6000 glyphs";
    // and a click at the right end of the field lands at the end of the text
    const float pad = ctx->style.textarea_padding;
    // A click one pixel inside the right padding, on the row at 58, maps to the caret position n,
    // the end of the text.
    EXPECT_EQ(_textarea_pos_from_mouse(td, sans.get(), 20 + 240 - pad - 1, 58, 20, 48, 240, 30, pad, 12), n);
}

TEST_F(GuiDraw, SelectionCoversWholeShownCharacters) {
    // spaces and a space mask draw no ink, so every tinted column is the selection's
    struct Case {
        const char *name;
        const char *text;
        int mask;
        size_t a, b;
        int first_col, cols;  // in 8-pixel glyphs of the built-in font
    } cases[] = {
        {"plain", "      ", 0, 1, 3, 1, 2},
        {"reversed ends", "      ", 0, 4, 2, 2, 2},
        {"masked: bytes 1..6 are characters 1..2", "a\xC3\xA9\xE2\x82\xAC" "b", ' ', 1, 6, 1, 2},
        {"masked: the rest", "a\xC3\xA9\xE2\x82\xAC" "b", ' ', 3, 7, 2, 2},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const int t = themed(n_gui_add_textarea(c(), win, 0, 0, nullptr, nullptr, 20, 20, 200, 30));
        n_gui_textarea_set_text(c(), t, k.text);
        n_gui_textarea_set_mask_char(c(), t, k.mask);
        n_gui_textarea_set_selection(c(), t, k.a, k.b);
        draw();
        const Box r = box(t);
        const float x0 = r.x + ctx->style.textarea_padding;
        // Used only in the failure message. The scan below recomputes the same colour.
        const Rgba tint = rgba(drawn(th.selection_color, th.bg_normal));
        // One row through the area's middle, 2 pixels in from each side, clear of the border.
        const std::vector<int> cols = ink_columns(drawn(th.selection_color, th.bg_normal), static_cast<int>(r.x) + 2,
                                                  static_cast<int>(r.x + r.w) - 2, static_cast<int>(r.y + r.h / 2),
                                                  static_cast<int>(r.y + r.h / 2) + 1);
        ASSERT_FALSE(cols.empty()) << tint;
        // The run starts at the padding plus 8 pixels per shown character before the selection.
        EXPECT_EQ(cols.front(), static_cast<int>(x0) + 8 * k.first_col);
        EXPECT_EQ(static_cast<int>(cols.size()), 8 * k.cols);
        n_gui_set_widget_visible(c(), t, 0);
    }
}

TEST_F(GuiDraw, MultiLineAreaKeepsTheCaretInViewUntilTheUserScrolls) {
    const int t = themed(n_gui_add_textarea(c(), win, 1, 0, nullptr, nullptr, 20, 20, 200, 60));
    std::string text;
    // Twenty lines plus "end" make 21 lines of 8 pixels, with the caret after "end".
    for (int i = 0; i < 20; i++) text += "line\n";
    text += "end";
    n_gui_textarea_set_text(c(), t, text.c_str());
    auto *td = data<N_GUI_TEXTAREA_DATA>(t);
    n_gui_set_focus(c(), t);
    // The scroll is forced to the top, so only the draw can move it to the caret.
    td->scroll_y = 0;
    draw();
    const float view = 60 - 2 * ctx->style.textarea_padding;
    // The 21 lines are 168 pixels tall. Less the view height, rounded up, this scroll puts the
    // last line at the view's bottom.
    EXPECT_EQ(td->scroll_y, static_cast<int>(ceilf(21 * 8 - view))) << "the last line, at the bottom of the view";
    // Moving the caret to the start must bring the view back to the first line on the next draw.
    td->cursor = 0;
    draw();
    EXPECT_EQ(td->scroll_y, 0) << "back to the first line";
    // Once the user-scrolled flag is set, a draw leaves the scroll at 40 even though the caret at
    // 0 is out of view.
    td->user_scrolled = 1;
    td->scroll_y = 40;
    draw();
    EXPECT_EQ(td->scroll_y, 40) << "the user's own scrolling holds";
}

/* ---- data grid ---- */

TEST_F(GuiDraw, DataGridRowsKeepTheirTextReadableOnTheirOwnColours) {
    // Rows are a glyph's 8 pixels plus the style's item padding. The grid is five rows and 4
    // pixels tall, and the loop below skips one row height at the top.
    const float rh = 8 + ctx->style.item_height_pad;
    const int g = themed(n_gui_add_datagrid(c(), win, nullptr, nullptr, 20, 20, 400, rh * 5 + 4));
    fill_members(c(), g);
    auto *gd = data<N_GUI_DATAGRID_DATA>(g);
    // The arrays are zero-filled to the grid's row capacity, so every row without an entry has no
    // colour and is not marked.
    gd->row_colors = static_cast<ALLEGRO_COLOR *>(calloc(static_cast<size_t>(gd->row_capacity), sizeof(ALLEGRO_COLOR)));
    gd->row_has_color = static_cast<unsigned char *>(calloc(static_cast<size_t>(gd->row_capacity), 1));
    gd->row_sel = static_cast<unsigned char *>(calloc(static_cast<size_t>(gd->row_capacity), 1));
    ASSERT_TRUE(gd->row_colors && gd->row_has_color && gd->row_sel);
    const ALLEGRO_COLOR light = al_map_rgb(230, 230, 200), dark = al_map_rgb(20, 20, 120);
    gd->row_colors[0] = light, gd->row_has_color[0] = 1;
    gd->row_colors[1] = light, gd->row_has_color[1] = 1;
    gd->row_colors[2] = dark, gd->row_has_color[2] = 1;
    // Row 1 is marked through `selected`, and row 3 through the multi-select array.
    gd->selected = 1;
    gd->multiselect = 1;
    gd->row_sel[3] = 1;
    draw();
    const Box r = box(g);
    const ALLEGRO_COLOR black = al_map_rgb(0, 0, 0), white = al_map_rgb(255, 255, 255);
    struct Row {
        const char *name;
        ALLEGRO_COLOR ink, not_ink, fill;
    } rows[] = {
        {"light colour: black text", black, white, light},
        {"light colour, marked: white text over the shade", white, black, drawn(ALLEGRO_COLOR{0, 0, 0, 0.35f}, light)},
        {"dark colour: white text", white, black, dark},
        {"no colour, marked: the hover fill and active text", th.text_active, th.text_normal, th.bg_hover},
    };
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(rows[i].name);
        // Each band starts 2 pixels into its row and ends 4 pixels before the next, keeping row
        // edges out of the ink scan.
        const int y0 = static_cast<int>(r.y + rh * static_cast<float>(i + 1)) + 2, y1 = static_cast<int>(y0 + rh) - 4;
        // Text is looked for from 4 to 300 pixels in. The fill is sampled at 396, past any text.
        const int x0 = static_cast<int>(r.x) + 4, x1 = static_cast<int>(r.x + 300);
        EXPECT_TRUE(any_of_colour(rows[i].ink, x0, x1, y0, y1));
        EXPECT_FALSE(any_of_colour(rows[i].not_ink, x0, x1, y0, y1));
        EXPECT_TRUE(near(px(r.x + 396, static_cast<float>(y0)), rgba(rows[i].fill))) << px(r.x + 396, static_cast<float>(y0));
    }
}

/* ---- bitmap skins ---- */

TEST_F(GuiDraw, BitmapSkinsReplaceTheThemedFillOfEachKind) {
    // Magenta, which no theme colour in these tests uses, so a magenta sample can only be the
    // skin.
    const ALLEGRO_COLOR SKIN = al_map_rgb(255, 0, 255);
    BitmapPtr skin = memory_bitmap(8, 8);
    al_set_target_bitmap(skin.get());
    al_clear_to_color(SKIN);
    ALLEGRO_BITMAP *b = skin.get();
    N_GUI_CTX *x = c();
    const int w = win;
    struct Kind {
        const char *name;
        std::function<int()> make;
        std::function<void(int)> set;
        // `px`, `py` is a point inside the widget where, without a skin, the themed look is plain
        // fill.
        float px, py;  // where, in the widget, the themed look is its fill
        const char *setter;
    } kinds[] = {
        {"slider", [&] { return n_gui_add_slider(x, w, 0, nullptr, nullptr, 0, 10, 0, 20, 20, 100, 20); },
         [&](int id) { n_gui_slider_set_bitmaps(x, id, b, nullptr, nullptr, nullptr, nullptr); }, 90, 10, "n_gui_slider_set_bitmaps"},
        {"scrollbar", [&] { return n_gui_add_scrollbar(x, w, 1, 0, nullptr, nullptr, 400, 100, 20, 20, 16, 100); },
         [&](int id) { n_gui_scrollbar_set_bitmaps(x, id, b, nullptr, nullptr, nullptr); }, 8, 90, "n_gui_scrollbar_set_bitmaps"},
        {"check box", [&] { return n_gui_add_checkbox(x, w, "", 0, nullptr, nullptr, 20, 20, 100, 20); },
         [&](int id) { n_gui_checkbox_set_bitmaps(x, id, b, nullptr, nullptr); }, 10, 10, "n_gui_checkbox_set_bitmaps"},
        {"text area", [&] { return n_gui_add_textarea(x, w, 0, 0, nullptr, nullptr, 20, 20, 100, 30); },
         [&](int id) { n_gui_textarea_set_bitmap(x, id, b); }, 50, 15, "n_gui_textarea_set_bitmap"},
        {"list box", [&] { return n_gui_add_listbox(x, w, 0, nullptr, nullptr, 20, 20, 100, 60); },
         [&](int id) { n_gui_listbox_set_bitmaps(x, id, b, nullptr, nullptr); }, 50, 30, "n_gui_listbox_set_bitmaps"},
        {"radio list", [&] { return n_gui_add_radiolist(x, w, nullptr, nullptr, 20, 20, 100, 60); },
         [&](int id) { n_gui_radiolist_set_bitmaps(x, id, b, nullptr, nullptr); }, 50, 30, "n_gui_radiolist_set_bitmaps"},
        {"combo box", [&] { return n_gui_add_combobox(x, w, nullptr, nullptr, 20, 20, 100, 30); },
         [&](int id) { n_gui_combobox_set_bitmaps(x, id, b, nullptr, nullptr); }, 30, 15, "n_gui_combobox_set_bitmaps"},
        {"label", [&] { return n_gui_add_label(x, w, "", 0, 20, 20, 100, 30); },
         [&](int id) { n_gui_label_set_bitmap(x, id, b); }, 50, 15, "n_gui_label_set_bitmap"},
    };
    // A 10-by-10 button at (300, 300), away from the other widgets, serves as the wrong kind for
    // every setter.
    const int button = n_gui_add_button(x, w, "", 0, nullptr, nullptr, 300, 300, 10, 10);
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.name);
        const int id = themed(k.make());
        const Box r = box(id);
        draw();
        // The sample must start out as something other than magenta, so the skin is what changes
        // it.
        EXPECT_FALSE(px(r.x + k.px, r.y + k.py) == rgba(SKIN));
        k.set(id);
        draw();
        EXPECT_EQ(px(r.x + k.px, r.y + k.py), rgba(SKIN));
        // another kind: a warning, and nothing changed
        qvtest::LogCapture log;
        const N_GUI_BUTTON_DATA before = *data<N_GUI_BUTTON_DATA>(button);
        k.set(button);
        EXPECT_TRUE(log.contains(std::string(k.setter) + ": widget " + std::to_string(button) + " is not a")) << log.text();
        // The button's data must be byte for byte what it was before the wrong-kind call.
        EXPECT_EQ(memcmp(&before, data<N_GUI_BUTTON_DATA>(button), sizeof before), 0);
        // Hidden so the next kind's skin is sampled alone.
        n_gui_set_widget_visible(x, id, 0);
    }
    qvtest::LogCapture log;
    // Checked outside the loop: this setter takes two bitmaps. The window setter is given an id no
    // window has.
    n_gui_dropmenu_set_bitmaps(x, button, b, b);
    EXPECT_TRUE(log.contains("n_gui_dropmenu_set_bitmaps: widget " + std::to_string(button) + " is not a dropmenu"));
    n_gui_window_set_bitmaps(x, 99, b, b, 1);
    EXPECT_TRUE(log.contains("n_gui_window_set_bitmaps: window 99 not found"));
}

TEST_F(GuiDraw, WindowBodyBitmapIsPlacedByItsMode) {
    const ALLEGRO_COLOR SKIN = al_map_rgb(255, 0, 255);
    BitmapPtr skin = memory_bitmap(40, 20);
    al_set_target_bitmap(skin.get());
    al_clear_to_color(SKIN);
    // The body lies below the title bar, at 400 - 28 = 372 pixels with the title bar asserted
    // elsewhere.
    const float top = n_gui_get_window(c(), win)->titlebar_h, body_h = H - top;
    struct Case {
        int mode;
        bool corner, centre, band;  // body's top-left, its centre, a point 10 below its top in the middle
    } cases[] = {{N_GUI_IMAGE_STRETCH, true, true, true}, {N_GUI_IMAGE_CENTER, false, true, false}, {N_GUI_IMAGE_FIT, false, true, false}};
    // fit: 40x20 scaled by min(600 / 40, 372 / 20) = 15 to 600x300, centred: bands of 36 above and below
    for (const Case &k : cases) {
        SCOPED_TRACE(k.mode);
        n_gui_window_set_bitmaps(c(), win, skin.get(), nullptr, k.mode);
        draw();
        // Stretch covers every point. Centre and fit both leave the body's top-left and the band
        // 10 pixels under the top uncovered, but cover the centre.
        EXPECT_EQ(px(4, top + 4) == rgba(SKIN), k.corner);
        EXPECT_EQ(px(W / 2, top + body_h / 2) == rgba(SKIN), k.centre);
        EXPECT_EQ(px(W / 2, top + 10) == rgba(SKIN), k.band);
    }
}

/* ---- windows ---- */

TEST_F(GuiDraw, MinimisedWindowIsItsTitleBarOutline) {
    N_GUI_WINDOW *w = n_gui_get_window(c(), win);
    const int b = themed(n_gui_add_button(c(), win, "", 0, nullptr, nullptr, 20, 20, 100, 40));
    const Box r = box(b);
    // The open window first shows the button's fill and the body, so the later CLEAR samples show
    // a real change.
    draw();
    EXPECT_TRUE(near(px(r.x + 4, r.y + 4), rgba(th.bg_normal))) << "open: the button";
    EXPECT_TRUE(near(px(300, 300), rgba(BODY))) << "open: the body";
    n_gui_minimize_window(c(), win);
    ASSERT_TRUE(w->state & N_GUI_WIN_STATE_MINIMISED);
    draw();
    const float tbh = w->titlebar_h;
    // Halfway down the title bar, where the active fill stays after minimising.
    EXPECT_TRUE(near(px(300, tbh / 2), rgba(th.bg_active))) << "the title bar is still drawn";
    bool outline = false;
    // The border colour is searched for in the rows from 3 above the bar's bottom to 1 below it,
    // allowing for how the outline is placed.
    for (int y = static_cast<int>(tbh) - 3; y <= static_cast<int>(tbh) + 1; y++) outline |= near(px(300, static_cast<float>(y)), rgba(th.border_normal));
    EXPECT_TRUE(outline) << "its outline closes the bar";
    // Points just under the bar, at the button, mid-body and near the bottom must all be untouched
    // CLEAR.
    for (float y : {tbh + 3, r.y + 4, 300.0f, H - 2.0f}) EXPECT_EQ(px(300, y), rgba(CLEAR)) << "no body at " << y;
    EXPECT_EQ(px(r.x + 4, r.y + 4), rgba(CLEAR)) << "no widgets";
    // The window's right edge column is untouched too.
    EXPECT_EQ(px(W - 1, 300), rgba(CLEAR)) << "no border";
}

// A placeholder wider than its area (a caller's long name) ends in "...":
// it stood cut inside a letter at the area's edge. Read from the pixels the
// placeholder adds to an empty area: its last glyph is a dot on the
// baseline, not the stroke of a letter, and it ends inside the padding.
TEST_F(GuiDraw, APlaceholderWiderThanItsAreaEndsInAnEllipsis) {
    // Both the single-line and the multi-line area must end a long placeholder with an ellipsis.
    for (const bool multi : {false, true}) {
        SCOPED_TRACE(multi ? "multi-line" : "single line");
        // A maximum of 64 bytes and a width of 203. The single-line area is 30 high at y 10; the
        // multi-line one is 60 high at y 120.
        const int t = themed(n_gui_add_textarea(c(), win, multi ? 1 : 0, 64, nullptr, nullptr, 10, multi ? 120 : 10, 203, multi ? 60 : 30));
        draw();
        // A copy of the frame without a placeholder, so `inked` counts only the pixels the
        // placeholder adds.
        BitmapPtr empty = memory_bitmap(W, H);
        al_set_target_bitmap(empty.get());
        al_draw_bitmap(target.get(), 0, 0, 0);
        n_gui_textarea_set_placeholder(c(), t, std::string(60, 'W').c_str());
        draw();
        const Box b = box(t);
        int right = -1, top = H, bottom = -1;
        auto inked = [&](int x, int y) { return rgba(al_get_pixel(target.get(), x, y)) != rgba(al_get_pixel(empty.get(), x, y)); };
        for (int x = static_cast<int>(b.x); x < static_cast<int>(b.x + b.w); x++)
            for (int y = static_cast<int>(b.y); y < static_cast<int>(b.y + b.h); y++)
                if (inked(x, y)) right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
        ASSERT_GE(right, 0) << "no placeholder drawn";
        // The last ink must stop before the right padding.
        EXPECT_LT(right, static_cast<int>(b.x + b.w - ctx->style.textarea_padding)) << "drawn into the padding";
        int rows = 0;
        // Counts the rows inked in the last three columns. A dot covers at most 2 rows, while a
        // cut letter's stroke covers more.
        for (int y = top; y <= bottom; y++) {
            bool any = false;
            for (int x = right - 2; x <= right; x++) any = any || inked(x, y);
            rows += any;
        }
        EXPECT_LE(rows, 2) << "the last glyph is a cut letter, not a dot";
        // The earlier letters span more than 4 rows, so the short last glyph is not just a short
        // drawing.
        EXPECT_GT(bottom - top, 4) << "the letters before it";
        n_gui_textarea_set_placeholder(c(), t, "");
    }
}

TEST_F(GuiDraw, CaptionIsCutWithAnEllipsisOnACharacterBoundary) {
    FontPtr sans = dejavu("DejaVuSans.ttf", 14);
    ASSERT_TRUE(sans);
    N_GUI_WINDOW *w = n_gui_get_window(c(), win);
    w->font = sans.get();
    const std::string caption = "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC\xE2\x82\xAC \xC3\xA9t\xC3\xA9 \xE2\x82\xAC\xE2\x82\xAC \xC3\xA9t\xC3\xA9";
    // Without the three title buttons, no room is reserved for them, so the caption's room follows
    // from the window's width alone.
    n_gui_window_set_flags(c(), win, w->flags & ~(N_GUI_WIN_BTN_MINIMISE | N_GUI_WIN_BTN_MAXIMISE | N_GUI_WIN_BTN_CLOSE));
    const float full = static_cast<float>(al_get_text_width(sans.get(), caption.c_str()));
    // The room is 70% and 45% of the caption's full width, and a 12-pixel room that may hold
    // nothing but the ellipsis.
    for (float room : {full * 0.7f, full * 0.45f, 12.0f}) {
        SCOPED_TRACE(room);
        // a window just wide enough that the caption's room is `room` (no buttons: nothing reserved)
        w->w = room + ctx->style.title_max_w_reserve;
        n_gui_window_set_caption(c(), win, caption.c_str());
        // the expected text, built here by whole characters
        const float dots = static_cast<float>(al_get_text_width(sans.get(), "..."));
        std::string keep;
        for (size_t i = 0; i < caption.size();) {
            // The lead byte gives the character's length, so each prefix ends on a character
            // boundary.
            const size_t step = n_gui_utf8_step(static_cast<unsigned char>(caption[i]));
            const std::string next = caption.substr(0, i + step);
            if (static_cast<float>(al_get_text_width(sans.get(), next.c_str())) > std::max(0.0f, room - dots)) break;
            keep = next;
            i += step;
        }
        const std::string want = keep + "...";
        draw();
        BitmapPtr ref = memory_bitmap(W, H);
        al_set_target_bitmap(ref.get());
        al_draw_bitmap(target.get(), 0, 0, 0);
        const float tbh = w->titlebar_h;
        // The reference repaints the title bar's inside, from y 2 to 2 above its bottom, with the
        // active fill. It then draws the expected text at the title padding, centred on the full
        // caption's text box.
        al_draw_filled_rectangle(0, 2, w->w - 2, tbh - 2, th.bg_active);
        int bbx, bby, bbw, bbh;
        n_gui_get_text_dims(sans.get(), caption.c_str(), &bbx, &bby, &bbw, &bbh);
        // placed on the pixel grid as all the toolkit's text is
        n_gui_draw_text(sans.get(), th.text_active, ctx->style.title_padding,
                        (tbh - static_cast<float>(bbh)) / 2 - static_cast<float>(bby), 0, want.c_str());
        al_set_target_bitmap(target.get());
        long diff = 0;
        // The comparison covers only that repainted inside, at a tolerance of 1 per channel.
        for (int y = 2; y < static_cast<int>(tbh) - 2; y++)
            for (int x = 2; x < static_cast<int>(w->w) - 2; x++)
                if (!near(px(static_cast<float>(x), static_cast<float>(y)), rgba(al_get_pixel(ref.get(), x, y)), 1)) diff++;
        EXPECT_EQ(diff, 0) << "drawn as \"" << want << "\"";
    }
}

TEST_F(GuiDraw, TruncatedTextNarrowerThanTheEllipsisIsTheEllipsisAlone) {
    struct Case {
        const char *text;
        float max_w;
        const char *want;
    } cases[] = {
        {"abcdef", 100, "abcdef"}, {"abcdef", 48, "abcdef"}, {"abcdef", 47, "ab..."},
        {"abcdef", 10, "..."},     {"abcdef", 24, "..."},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        al_set_target_bitmap(target.get());
        al_clear_to_color(CLEAR);
        // The truncated draw at y 10 and the plain expected string at y 30 are compared as two
        // 120-by-8 bands.
        _draw_text_truncated(font.get(), k.text, th.text_normal, 10, 10, k.max_w);
        al_draw_text(font.get(), th.text_normal, 10, 30, 0, k.want);
        EXPECT_EQ(differing(Box{10, 10, 120, 8}, Box{10, 30, 120, 8}), 0) << k.want;
    }
}

TEST_F(GuiDraw, WindowScrollbarsAppearOnlyWhereContentOverflows) {
    N_GUI_WINDOW *w = n_gui_get_window(c(), win);
    const float tbh = w->titlebar_h, s = ctx->style.scrollbar_size;
    // Window content scrolling is turned on, so overflowing content brings scroll bars.
    n_gui_window_set_flags(c(), win, w->flags | N_GUI_WIN_CONTENT_SCROLL);
    // A single 10-by-10 button sets the content's far corner, at `right`, `bottom` once moved.
    const int far = n_gui_add_button(c(), win, "", 0, nullptr, nullptr, 0, 0, 10, 10);
    struct Case {
        const char *name;
        float right, bottom;  // far corner of the content
        int no_h;
        bool vbar, hbar;
    } cases[] = {
        {"fits", 300, 200, 0, false, false},
        {"taller", 300, 1000, 0, true, false},
        {"wider", 1000, 200, 0, false, true},
        {"wider, and then too tall for the bar", 1000, H - tbh - s / 2, 0, true, true},
        {"wider without a horizontal bar", 1000, 200, N_GUI_WIN_NO_HSCROLL, false, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        n_gui_window_set_flags(c(), win, (w->flags & ~N_GUI_WIN_NO_HSCROLL) | k.no_h);
        get(far)->x = k.right - 10;
        get(far)->y = k.bottom - 10;
        // Both scrolls are set far past any limit, so the draw must clamp them: to the content
        // size less the view where a bar exists, and to 0 otherwise.
        w->scroll_x = w->scroll_y = 5000;
        draw();
        // The view height loses the horizontal bar's thickness only when that bar is present. The
        // width check on the next line does the same for the vertical bar.
        EXPECT_FLOAT_EQ(w->scroll_y, k.vbar ? w->content_h - (H - tbh - (k.hbar ? s : 0)) : 0);
        EXPECT_FLOAT_EQ(w->scroll_x, k.hbar ? w->content_w - (W - (k.vbar ? s : 0)) : 0);
        const Rgba body = rgba(BODY);
        // Each bar's presence is read from the middle of its strip, away from where the two meet.
        EXPECT_EQ(!near(px(W - s / 2, tbh + 40), body), k.vbar) << "right edge " << px(W - s / 2, tbh + 40);
        EXPECT_EQ(!near(px(40, H - s / 2), body), k.hbar) << "bottom edge " << px(40, H - s / 2);
    }
}

TEST_F(GuiDraw, ComboWithoutSelectionAndProgressAtItsEdges) {
    const int cb = themed(n_gui_add_combobox(c(), win, nullptr, nullptr, 20, 20, 160, 30));
    // An item is added but none is selected, so the field must show no text.
    n_gui_combobox_add_item(c(), cb, "MMMMMMMM");
    draw();
    Box r = box(cb);
    // up to the arrow's left end, less its thickness
    const float arrow_left = r.x + r.w - ctx->style.dropdown_arrow_reserve - ctx->style.dropdown_arrow_thickness;
    EXPECT_FALSE(any_of_colour(th.text_normal, static_cast<int>(r.x), static_cast<int>(arrow_left),
                               static_cast<int>(r.y), static_cast<int>(r.y + r.h)))
        << "no selection, no text";
    EXPECT_TRUE(any_of_colour(th.text_normal, static_cast<int>(r.x + r.w - ctx->style.dropdown_arrow_reserve),
                              static_cast<int>(r.x + r.w), static_cast<int>(r.y), static_cast<int>(r.y + r.h)))
        << "the arrow";
    n_gui_set_widget_visible(c(), cb, 0);
    const int p = themed(n_gui_add_progressbar(c(), win, 20, 80, 200, 20));
    r = box(p);
    struct Case {
        float value;
        // columns of the active colour on the middle row
        int lo, hi;
    } cases[] = {{0, 0, 0}, {0.0001f, 1, 2}, {0.5f, 97, 101}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.value);
        data<N_GUI_PROGRESSBAR_DATA>(p)->value = k.value;
        draw();
        const int cols = static_cast<int>(ink_columns(th.bg_active, static_cast<int>(r.x), static_cast<int>(r.x + r.w),
                                                      static_cast<int>(r.y + r.h / 2), static_cast<int>(r.y + r.h / 2) + 1)
                                              .size());
        EXPECT_GE(cols, k.lo);
        EXPECT_LE(cols, k.hi);
    }
}

}  // namespace

/* ---- what a careless caller's layout makes the drawing do, and what a person reads ---- */

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// The contrast of the darkest (light look) or brightest (dark look) pixel of
// the text drawn in a single-line text area against the area's background,
// read back from the pixels.
double drawn_text_contrast(ALLEGRO_FONT *font, const N_GUI_THEME &theme, ALLEGRO_COLOR clear, bool light,
                           const char *text, const char *placeholder) {
    // A separate context per call, with its own window and area, so the fixture's probe theme
    // plays no part.
    CtxPtr ctx(n_gui_new_ctx(font));
    n_gui_set_default_theme(ctx.get(), theme);
    const int win = n_gui_add_window(ctx.get(), "form", 0, 0, 400, 120);
    const int t = n_gui_add_textarea(ctx.get(), win, 0, 64, nullptr, nullptr, 10, 10, 300, 30);
    n_gui_textarea_set_placeholder(ctx.get(), t, placeholder);
    n_gui_textarea_set_text(ctx.get(), t, text);
    BitmapPtr target = memory_bitmap(400, 120);
    al_set_target_bitmap(target.get());
    al_clear_to_color(clear);
    n_gui_draw(ctx.get());
    float x = 0, y = 0, w = 0, h = 0;
    n_gui_widget_screen_rect(ctx.get(), t, &x, &y, &w, &h);
    // The background is sampled 6 pixels from the area's right edge and 4 down, away from the
    // text.
    const ALLEGRO_COLOR bg = al_get_pixel(target.get(), static_cast<int>(x + w) - 6, static_cast<int>(y) + 4);
    ALLEGRO_COLOR ink = bg;
    // A simple brightness sum, used only to pick the most extreme pixel.
    auto lum = [](ALLEGRO_COLOR c) { return c.r + c.g + c.b; };
    for (int py = static_cast<int>(y) + 3; py < static_cast<int>(y + h) - 3; py++)
        for (int px = static_cast<int>(x) + 3; px < static_cast<int>(x + w) - 3; px++) {
            const ALLEGRO_COLOR c = al_get_pixel(target.get(), px, py);
            // In a light look the darkest pixel is taken as the ink, and in a dark look the
            // brightest. Starting from the background means a frame with no text yields the
            // background against itself.
            if (light ? lum(c) < lum(ink) : lum(c) > lum(ink)) ink = c;
        }
    // The target is released before `target` goes out of scope.
    al_set_target_bitmap(nullptr);
    return contrast(ink, bg);
}

// A caller's bad layout arithmetic (0/0) reaches the drawing: the frame must
// be drawn without converting NaN to a pixel (undefined behaviour).
TEST_F(GuiDraw, DrawingSurvivesAWidgetWithANaNRectangle) {
    const int l = n_gui_add_listbox(c(), win, N_GUI_SELECT_SINGLE, nullptr, nullptr, 10, 10, 200, 100);
    ASSERT_GE(l, 0);
    n_gui_listbox_add_item(c(), l, "Alice");
    // The height is NaN, as a caller's 0/0 layout arithmetic would produce.
    n_gui_widget_set_rect(c(), l, 10, 10, 200, NaN);
    BitmapPtr target = memory_bitmap(640, 480);
    ASSERT_TRUE(target);
    al_set_target_bitmap(target.get());
    n_gui_draw(c());
    // The frame must complete and leave nothing pending.
    EXPECT_EQ(n_gui_needs_redraw(c()), 0);
}

// A window moved past the right or bottom edge of what is drawn into (a
// window dragged off a smaller display, a layout saved on a wider one): its
// clip rectangle is empty, but its corner stood outside the bitmap, and the
// first scroll bar drawn there aborted the program inside Allegro's software
// drawing. Such a window draws nothing and the frame completes.
TEST_F(GuiDraw, WindowPastTheTargetsEdgeIsDrawnWithoutLeavingTheBitmap) {
    // A tall-content scrollbar at the window's corner. It is the first widget drawn there.
    const int bar = n_gui_add_scrollbar(c(), win, N_GUI_VERTICAL, 0, nullptr, nullptr, 1000, 100, 0, 0, 12, 200);
    const int list = n_gui_add_listbox(c(), win, N_GUI_SELECT_SINGLE, nullptr, nullptr, 20, 0, 200, 100);
    const int label = n_gui_add_label(c(), win, "Alice Martin", N_GUI_ALIGN_LEFT, 20, 120, 200, 20);
    ASSERT_GE(bar, 0);
    ASSERT_GE(list, 0);
    ASSERT_GE(label, 0);
    n_gui_listbox_add_item(c(), list, "Alice");
    BitmapPtr target = memory_bitmap(640, 480);
    ASSERT_TRUE(target);
    struct Place {
        float x, y;
    };
    // Past the right edge, past the bottom, past both, exactly at the bitmap's far corner, very
    // far away, and far off the top-left.
    for (const Place &p : {Place{700, 10}, Place{10, 500}, Place{700, 500}, Place{640, 480}, Place{40000, 40000},
                           Place{-700, -700}}) {
        SCOPED_TRACE(testing::Message() << "window at " << p.x << "," << p.y);
        n_gui_window_set_rect(c(), win, p.x, p.y, 300, 200);
        al_set_target_bitmap(target.get());
        // The same colour as CLEAR, so any pixel the window touches stands out.
        al_clear_to_color(al_map_rgb(1, 2, 3));
        n_gui_draw(c());
        EXPECT_EQ(n_gui_needs_redraw(c()), 0);
        // nothing of the window reached the bitmap; the global scrollbars that
        // reach it keep their own strips along the edges
        const N_GUI_GLOBAL_BARS bars = n_gui_global_bars(c());
        // The global bars' thickness, rounded up. Their strips along the right and bottom edges
        // are left out of the untouched region.
        const int sb = static_cast<int>(ceilf(c()->style.global_scrollbar_size));
        const int w_end = 640 - (bars.vertical ? sb : 0), h_end = 480 - (bars.horizontal ? sb : 0);
        // Locked read-only for the many reads, and unlocked before the target is released.
        al_lock_bitmap(target.get(), ALLEGRO_PIXEL_FORMAT_ANY, ALLEGRO_LOCK_READONLY);
        int touched = 0;
        // Every fourth pixel in each direction of the region outside the global bars must still
        // hold the clear colour.
        for (int y = 0; y < h_end; y += 4)
            for (int x = 0; x < w_end; x += 4) touched += !(rgba(al_get_pixel(target.get(), x, y)) == Rgba{1, 2, 3, 255});
        al_unlock_bitmap(target.get());
        al_set_target_bitmap(nullptr);
        EXPECT_EQ(touched, 0);
    }
}

// A placeholder tells the user what to type: it is text a person must read,
// so it needs the same 4.5:1 as body text. Drawn halfway between text and
// background it stays near 3:1 in both looks of the demonstration form.
TEST(GuiDrawContrast, PlaceholderTextIsReadableInBothLooks) {
    AllegroScope al;
    ASSERT_TRUE(al.ok);
    FontPtr font = dejavu("DejaVuSans.ttf", 14);
    ASSERT_TRUE(font);
    // A light look built for this test. The dark look is the default theme.
    N_GUI_THEME light = n_gui_make_theme(al_map_rgb(252, 252, 253), al_map_rgb(238, 241, 246), al_map_rgb(222, 228, 240),
                                         al_map_rgb(168, 176, 192), al_map_rgb(130, 140, 160), al_map_rgb(60, 104, 196),
                                         al_map_rgb(28, 30, 36), al_map_rgb(16, 18, 24), al_map_rgb(16, 18, 24), 1, 6, 6);
    struct Look {
        const char *name;
        N_GUI_THEME theme;
        ALLEGRO_COLOR clear;
        bool light;
    } looks[] = {{"dark", n_gui_default_theme(), al_map_rgb(24, 26, 32), false},
                 {"light", light, al_map_rgb(232, 235, 240), true}};
    for (const Look &k : looks) {
        SCOPED_TRACE(k.name);
        // The typed text is drawn with an empty placeholder and the placeholder with empty text,
        // so each contrast is measured on one kind of text alone.
        const double typed = drawn_text_contrast(font.get(), k.theme, k.clear, k.light, "How others see you", "");
        EXPECT_GE(typed, 4.5) << "typed text";
        const double hint = drawn_text_contrast(font.get(), k.theme, k.clear, k.light, "", "How others see you");
        EXPECT_GE(hint, 4.5) << "placeholder";
    }
}

}  // namespace
