// Display mapping without a display: the virtual canvas's scale and
// letterbox, pointer positions mapped both ways, the DPI scale, the global
// scrollbars and scroll range, and what n_gui_draw puts in the pixels of a
// memory bitmap under each mapping.
#include "gui_bench.h"
#include "n_gui.h"
#include "n_gui_display.h"
#include "n_gui_draw.h"
#include "qv_test_support.h"

#include <allegro5/allegro_primitives.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

using namespace qvgui;

namespace {

struct GuiDisplay : GuiTest {
    N_GUI_CTX *c() { return ctx.get(); }
    N_GUI_WINDOW *win(int id) { return n_gui_get_window(ctx.get(), id); }
    // A window without a title bar whose body and border are one opaque colour.
    int plain(float x, float y, float w, float h, ALLEGRO_COLOR colour) {
        const int id = n_gui_add_window(c(), "plain", x, y, w, h);
        n_gui_window_set_flags(c(), id, N_GUI_WIN_NO_TITLEBAR);
        N_GUI_WINDOW *wn = win(id);
        wn->theme.bg_normal = wn->theme.border_normal = colour;
        return id;
    }
    // A black target of the display's size, current, with the display size set.
    BitmapPtr display_target(int w, int h) {
        BitmapPtr target = memory_bitmap(w, h);
        al_set_target_bitmap(target.get());
        al_clear_to_color(al_map_rgb(0, 0, 0));
        n_gui_set_display_size(c(), static_cast<float>(w), static_cast<float>(h));
        return target;
    }
};

const ALLEGRO_COLOR kRed{1, 0, 0, 1};
const Rgba kRedPx{255, 0, 0, 255};
const Rgba kBlackPx{0, 0, 0, 255};

Rgba px(ALLEGRO_BITMAP *b, int x, int y) { return rgba(al_get_pixel(b, x, y)); }

/* ---- the virtual canvas ---- */

// Scale, letterbox, and points mapped from the screen and back.
TEST_F(GuiDisplay, CanvasScaleLetterboxAndPointerMappingBothWays) {
    struct Case {
        const char *name;
        float vw, vh, dw, dh;
        float scale, lx, ly;
        float sx, sy, vx, vy;  // a screen point and where it lies on the canvas
    };
    const Case cases[] = {
        {"1280x720 on 1920x1200", 1280, 720, 1920, 1200, 1.5f, 0, 60, 0, 60, 0, 0},
        {"its far corner", 1280, 720, 1920, 1200, 1.5f, 0, 60, 1920, 1140, 1280, 720},
        {"in the top letterbox", 1280, 720, 1920, 1200, 1.5f, 0, 60, 300, 30, 200, -20},
        {"pillar box", 800, 600, 1920, 1080, 1.8f, 240, 0, 240 + 90, 180, 50, 100},
        {"same size", 1280, 720, 1280, 720, 1, 0, 0, 17, 33, 17, 33},
        {"shrunk", 1280, 720, 640, 400, 0.5f, 0, 20, 320, 200, 640, 360},
        {"never below 0.01", 10000, 10000, 50, 50, 0.01f, -25, -25, 0, 0, 2500, 2500},
        {"no display size yet", 1280, 720, 0, 0, 1, 0, 0, 5, 6, 5, 6},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        CtxPtr fresh(n_gui_new_ctx(font.get()));
        if (k.dw > 0) n_gui_set_display_size(fresh.get(), k.dw, k.dh);
        n_gui_set_virtual_size(fresh.get(), k.vw, k.vh);
        EXPECT_FLOAT_EQ(fresh->canvas_scale, k.scale);
        EXPECT_FLOAT_EQ(fresh->letterbox_x, k.lx);
        EXPECT_FLOAT_EQ(fresh->letterbox_y, k.ly);
        float vx = NAN, vy = NAN, sx = NAN, sy = NAN;
        n_gui_screen_to_virtual(fresh.get(), &vx, &vy, k.sx, k.sy);
        EXPECT_NEAR(vx, k.vx, 1e-3);
        EXPECT_NEAR(vy, k.vy, 1e-3);
        n_gui_virtual_to_screen(fresh.get(), &sx, &sy, k.vx, k.vy);
        EXPECT_NEAR(sx, k.sx, 1e-3);
        EXPECT_NEAR(sy, k.sy, 1e-3);
        n_gui_screen_to_virtual(fresh.get(), nullptr, &vy, k.sx, k.sy);  // either output may be left out
        n_gui_virtual_to_screen(fresh.get(), &sx, nullptr, k.vx, k.vy);
    }
}

// The canvas follows the display: resizing recomputes it at once.
TEST_F(GuiDisplay, CanvasFollowsDisplayResizes) {
    n_gui_set_virtual_size(c(), 1280, 720);
    n_gui_set_display_size(c(), 1920, 1200);
    EXPECT_FLOAT_EQ(c()->canvas_scale, 1.5f);
    n_gui_set_display_size(c(), 1280, 1000);
    EXPECT_FLOAT_EQ(c()->canvas_scale, 1.0f);
    EXPECT_FLOAT_EQ(c()->letterbox_y, 140);
}

TEST_F(GuiDisplay, VirtualSizeRefusesOneDimensionAndTurnsOffWithNone) {
    n_gui_set_display_size(c(), 1920, 1200);
    n_gui_set_virtual_size(c(), 1280, 720);
    qvtest::LogCapture log;
    const struct {
        float w, h;
    } refused[] = {{800, 0}, {0, 600}, {-1, 600}, {800, -3}};
    for (const auto &r : refused) {
        log.clear();
        n_gui_set_virtual_size(c(), r.w, r.h);
        char want[160];
        snprintf(want, sizeof want,
                 "n_gui_set_virtual_size: both dimensions must be > 0 (got w=%.1f, h=%.1f); virtual canvas not changed",
                 static_cast<double>(r.w), static_cast<double>(r.h));
        EXPECT_TRUE(log.contains(want)) << log.text();
        EXPECT_FLOAT_EQ(c()->virtual_w, 1280);
        EXPECT_FLOAT_EQ(c()->canvas_scale, 1.5f);
    }
    n_gui_set_virtual_size(c(), 0, 0);
    EXPECT_FLOAT_EQ(c()->virtual_w, 0);
    EXPECT_FLOAT_EQ(c()->canvas_scale, 1);
    EXPECT_FLOAT_EQ(c()->letterbox_y, 0);
    float vx = 0, vy = 0;
    n_gui_screen_to_virtual(c(), &vx, &vy, 0, 60);
    EXPECT_FLOAT_EQ(vy, 60) << "without a canvas, screen and GUI coordinates are the same";
}

// Switching to adaptive resizing ends the canvas: the two would fight over
// where a window goes.
TEST_F(GuiDisplay, AdaptiveModeSwitchesTheCanvasOffAndTakesTheReferenceSize) {
    n_gui_set_display_size(c(), 1920, 1200);
    n_gui_set_virtual_size(c(), 1280, 720);
    const int id = n_gui_add_window(c(), "w", 480, 300, 960, 600);
    EXPECT_EQ(n_gui_get_resize_mode(c()), 0);
    EXPECT_EQ(n_gui_get_resize_mode(nullptr), 0);
    n_gui_set_resize_mode(c(), N_GUI_RESIZE_MODE_ADAPTIVE);
    EXPECT_EQ(n_gui_get_resize_mode(c()), N_GUI_RESIZE_MODE_ADAPTIVE);
    EXPECT_FLOAT_EQ(c()->virtual_w, 0);
    EXPECT_FLOAT_EQ(c()->canvas_scale, 1);
    EXPECT_FLOAT_EQ(c()->letterbox_y, 0);
    EXPECT_FLOAT_EQ(c()->ref_display_w, 1920);
    EXPECT_FLOAT_EQ(win(id)->norm_x, 0.25f);
    EXPECT_FLOAT_EQ(win(id)->norm_h, 0.5f);
}

// What the canvas means in pixels: a window at a GUI position lands scaled
// and letterboxed, composed with whatever transform the caller had.
TEST_F(GuiDisplay, DrawScalesAndLetterboxesIntoTheTarget) {
    BitmapPtr target = display_target(1920, 1200);
    n_gui_set_virtual_size(c(), 1280, 720);
    plain(100, 100, 200, 100, kRed);  // on screen: x 150..450, y 210..360
    ALLEGRO_TRANSFORM caller;
    al_identity_transform(&caller);
    al_use_transform(&caller);
    n_gui_draw(c());
    const struct {
        int x, y;
        Rgba want;
    } probes[] = {
        {152, 212, kRedPx}, {447, 357, kRedPx}, {300, 300, kRedPx},  // inside, near each corner
        {146, 300, kBlackPx}, {454, 300, kBlackPx},                  // left and right of it
        {300, 206, kBlackPx}, {300, 364, kBlackPx},                  // above and below
        {160, 170, kBlackPx},                                        // where it would be unscaled
    };
    for (const auto &p : probes) EXPECT_EQ(px(target.get(), p.x, p.y), p.want) << p.x << "," << p.y;
    EXPECT_EQ(memcmp(al_get_current_transform(), &caller, sizeof caller), 0) << "the caller's transform is restored";

    // a caller's own transform stays under the GUI's: shifted 500 right
    al_clear_to_color(al_map_rgb(0, 0, 0));
    al_translate_transform(&caller, 500, 0);
    al_use_transform(&caller);
    n_gui_draw(c());
    EXPECT_EQ(px(target.get(), 652, 212), kRedPx);
    EXPECT_EQ(px(target.get(), 300, 300), kBlackPx);
}

// Sizes that cannot be mapped (not a number, endless, beyond the drawable
// range, and for the display also 0 or negative) are refused with a message
// that names them, and the last good mapping stays: the same scale and
// letterbox, points mapped both ways as before, and the same pixels drawn.
// A canvas of a fraction of a pixel is a canvas, but its scale is held
// within reach, so nothing it maps becomes endless.
TEST_F(GuiDisplay, UnusableSizesKeepTheLastGoodMapping) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    BitmapPtr target = display_target(480, 300);
    n_gui_set_virtual_size(c(), 320, 180);  // scale 1.5, letterbox 0, 15
    plain(0, 0, 320, 180, kRed);
    auto expect_good_mapping = [&] {
        EXPECT_FLOAT_EQ(c()->display_w, 480);
        EXPECT_FLOAT_EQ(c()->display_h, 300);
        EXPECT_FLOAT_EQ(c()->virtual_w, 320);
        EXPECT_FLOAT_EQ(c()->virtual_h, 180);
        EXPECT_FLOAT_EQ(c()->canvas_scale, 1.5f);
        EXPECT_FLOAT_EQ(c()->letterbox_x, 0);
        EXPECT_FLOAT_EQ(c()->letterbox_y, 15);
        float vx = nan, vy = nan, sx = nan, sy = nan;
        n_gui_screen_to_virtual(c(), &vx, &vy, 480, 15);
        EXPECT_FLOAT_EQ(vx, 320);
        EXPECT_FLOAT_EQ(vy, 0);
        n_gui_virtual_to_screen(c(), &sx, &sy, 320, 180);
        EXPECT_FLOAT_EQ(sx, 480);
        EXPECT_FLOAT_EQ(sy, 285);
        al_clear_to_color(al_map_rgb(0, 0, 0));
        n_gui_draw(c());
        EXPECT_EQ(px(target.get(), 240, 7), kBlackPx) << "the top letterbox";
        EXPECT_EQ(px(target.get(), 240, 150), kRedPx);
        EXPECT_EQ(px(target.get(), 477, 282), kRedPx);
        EXPECT_EQ(px(target.get(), 240, 292), kBlackPx) << "the bottom letterbox";
    };
    expect_good_mapping();

    const char *display_said = "n_gui_set_display_size: both dimensions must be > 0 and at most 1048576 (got w=%.1f, h=%.1f); "
                               "display size not changed";
    const char *virtual_mixed = "n_gui_set_virtual_size: both dimensions must be > 0 (got w=%.1f, h=%.1f); virtual canvas "
                                "not changed";
    const char *virtual_said = "n_gui_set_virtual_size: both dimensions must be numbers of at most 1048576 (got w=%.1f, "
                               "h=%.1f); virtual canvas not changed";
    const struct Case {
        const char *name;
        bool display;  // else the virtual canvas
        float w, h;
        const char *said;
    } refused[] = {
        {"display of no size", true, 0, 0, display_said},
        {"display of no width", true, 0, 300, display_said},
        {"negative display", true, -480, -300, display_said},
        {"display NaN wide", true, nan, 300, display_said},
        {"display NaN high", true, 480, nan, display_said},
        {"endless display", true, inf, inf, display_said},
        {"display endlessly high", true, 480, inf, display_said},
        {"display endlessly negative", true, -inf, 300, display_said},
        {"display past the drawable range", true, 2e6f, 300, display_said},
        {"display of the largest float", true, 3.4e38f, 3.4e38f, display_said},
        {"endless canvas", false, inf, inf, virtual_said},
        {"canvas endlessly high", false, 320, inf, virtual_said},
        {"canvas of NaN", false, nan, nan, virtual_said},
        {"canvas NaN wide", false, nan, 180, virtual_mixed},
        {"canvas NaN high", false, 320, nan, virtual_mixed},
        {"canvas past the drawable range", false, 1e30f, 1e30f, virtual_said},
        {"canvas endless one way, negative the other", false, inf, -1, virtual_mixed},
    };
    for (const Case &k : refused) {
        SCOPED_TRACE(k.name);
        qvtest::LogCapture log;
        if (k.display) n_gui_set_display_size(c(), k.w, k.h);
        else n_gui_set_virtual_size(c(), k.w, k.h);
        char want[200];
        snprintf(want, sizeof want, k.said, static_cast<double>(k.w), static_cast<double>(k.h));
        EXPECT_TRUE(log.contains(want)) << log.text();
        expect_good_mapping();
    }

    // canvases a fraction of a pixel across, and the largest allowed: kept,
    // everything mapped stays a number, and the scale stays within 0.01 ..
    // 100 (a frame at a scale of 2^20 took seconds)
    const struct {
        float w, h;
    } extreme[] = {{1e-30f, 1e-30f}, {1e-30f, 180}, {320, 1e-38f}, {1048576, 1048576}, {1048576, 1e-30f}};
    for (const auto &k : extreme) {
        SCOPED_TRACE(testing::Message() << k.w << "x" << k.h);
        n_gui_set_virtual_size(c(), k.w, k.h);
        EXPECT_FLOAT_EQ(c()->virtual_w, k.w);
        for (float v : {c()->canvas_scale, c()->letterbox_x, c()->letterbox_y}) EXPECT_TRUE(std::isfinite(v)) << v;
        EXPECT_GE(c()->canvas_scale, 0.01f);
        EXPECT_LE(c()->canvas_scale, 100);
        float vx = nan, vy = nan, sx = nan, sy = nan;
        n_gui_screen_to_virtual(c(), &vx, &vy, 100, 100);
        n_gui_virtual_to_screen(c(), &sx, &sy, 0.5f, 0.5f);
        for (float v : {vx, vy, sx, sy}) EXPECT_TRUE(std::isfinite(v)) << v;
        n_gui_draw(c());
    }
    n_gui_set_virtual_size(c(), -inf, -inf);
    EXPECT_FLOAT_EQ(c()->canvas_scale, 1) << "0 or less on both sides switches the canvas off";

    // adaptive windows follow only sizes that can be followed: one refused
    // size does not squeeze them to nothing for the next good one
    n_gui_set_resize_mode(c(), N_GUI_RESIZE_MODE_ADAPTIVE);
    const int id = plain(120, 75, 240, 150, kRed);
    n_gui_window_set_resize_policy(c(), id, N_GUI_RESIZE_SCALE);
    for (const Case &k : refused) {
        if (!k.display) continue;
        SCOPED_TRACE(k.name);
        n_gui_set_display_size(c(), k.w, k.h);
        EXPECT_FLOAT_EQ(win(id)->x, 120);
        EXPECT_FLOAT_EQ(win(id)->w, 240);
    }
    n_gui_set_display_size(c(), 960, 600);
    EXPECT_FLOAT_EQ(win(id)->x, 240);
    EXPECT_FLOAT_EQ(win(id)->y, 150);
    EXPECT_FLOAT_EQ(win(id)->w, 480);
    EXPECT_FLOAT_EQ(win(id)->h, 300);
}

/* ---- DPI scale ---- */

TEST_F(GuiDisplay, DpiScaleIsHeldWithinItsRangeAndDetectedFromTheBackBuffer) {
    const struct {
        float in, want;
    } sets[] = {{1.5f, 1.5f}, {0.1f, 0.25f}, {100, 8}, {-2, 0.25f}, {std::numeric_limits<float>::quiet_NaN(), 1}};
    for (const auto &s : sets) {
        n_gui_set_dpi_scale(c(), s.in);
        EXPECT_FLOAT_EQ(n_gui_get_dpi_scale(c()), s.want) << s.in;
    }
    EXPECT_FLOAT_EQ(n_gui_get_dpi_scale(nullptr), 1);

    const struct {
        int bw, bh, dw, dh;
        float want;
    } ratios[] = {
        {2560, 1440, 1280, 720, 2},    // a high-DPI screen
        {200, 100, 1280, 720, 1},      // below one half: a back buffer not yet resized
        {1280, 720, 1280, 720, 1},
        {1920, 1000, 1280, 720, 1.5f}, // the larger of the two ratios
        {20000, 900, 1000, 900, 8},    // held at the top
        {0, 720, 1280, 720, 1},        // no back buffer
        {1280, 720, 0, 720, 1},        // no display size
    };
    for (const auto &r : ratios)
        EXPECT_FLOAT_EQ(n_gui_dpi_ratio(r.bw, r.bh, r.dw, r.dh), r.want) << r.bw << "x" << r.bh << " on " << r.dw << "x" << r.dh;

    qvtest::LogCapture log;
    n_gui_set_dpi_scale(c(), 2);
    EXPECT_FLOAT_EQ(n_gui_detect_dpi_scale(c(), nullptr), 1);
    EXPECT_TRUE(log.contains("if( !(display) ) assert")) << log.text();
    EXPECT_FLOAT_EQ(n_gui_get_dpi_scale(c()), 2) << "a refused detection stores nothing";
}

TEST_F(GuiDisplay, ShapeModeIsOneOrZero) {
    const struct {
        int in, want;
    } cases[] = {{1, 1}, {0, 0}, {2, 0}, {-1, 0}};
    for (const auto &k : cases) {
        n_gui_set_shape_mode(c(), k.in);
        EXPECT_EQ(n_gui_get_shape_mode(c()), k.want) << k.in;
    }
    EXPECT_EQ(n_gui_get_shape_mode(nullptr), 1);
}

/* ---- global scrollbars ---- */

// Which bars the windows need: a bar takes the other axis's room, so one can
// bring the other; half a pixel of overlap is layout rounding, not content.
TEST_F(GuiDisplay, GlobalScrollbarsAreDecidedAgainstTheViewAndEachOther) {
    const float s = c()->style.global_scrollbar_size;
    ASSERT_GT(s, 1);
    struct Case {
        const char *name;
        float vw, vh;  // virtual canvas, 0: none
        float bw, bh;  // how far the windows reach
        int vertical, horizontal;
    };
    const Case cases[] = {
        {"fits", 0, 0, 1000, 600, 0, 0},
        {"half a pixel over is rounding", 0, 0, 1000.4f, 600.4f, 0, 0},
        {"wide only", 0, 0, 1500, 500, 0, 1},
        {"wide, and taller than the view less the bar", 0, 0, 1500, 600 - s + 1, 1, 1},
        {"wide, just fits above the bar", 0, 0, 1500, 600 - s, 0, 1},
        {"tall only", 0, 0, 900, 700, 1, 0},
        {"tall, and wider than the view less the bar", 0, 0, 1000 - s + 1, 700, 1, 1},
        {"tall and wide", 0, 0, 1200, 900, 1, 1},
        {"a canvas is the view", 1280, 720, 1200, 700, 0, 0},
        {"beyond the canvas", 1280, 720, 1300, 700, 0, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        CtxPtr fresh(n_gui_new_ctx(font.get()));
        n_gui_set_display_size(fresh.get(), 1000, 600);
        if (k.vw > 0) n_gui_set_virtual_size(fresh.get(), k.vw, k.vh);
        n_gui_add_window(fresh.get(), "a", 0, 0, 100, 100);
        n_gui_add_window(fresh.get(), "far", k.bw - 50, k.bh - 40, 50, 40);
        n_gui_update_bounds(fresh.get());
        EXPECT_FLOAT_EQ(fresh->gui_bounds_w, k.bw);
        EXPECT_FLOAT_EQ(fresh->gui_bounds_h, k.bh);
        const N_GUI_GLOBAL_BARS b = n_gui_global_bars(fresh.get());
        EXPECT_EQ(b.vertical, k.vertical);
        EXPECT_EQ(b.horizontal, k.horizontal);
    }
}

// Bounds count what is shown on the main display: closed windows do not make
// anyone scroll.
TEST_F(GuiDisplay, BoundsSkipClosedWindows) {
    n_gui_add_window(c(), "a", 10, 20, 100, 100);
    const int far = n_gui_add_window(c(), "far", 2000, 2000, 100, 100);
    n_gui_close_window(c(), far);
    n_gui_update_bounds(c());
    EXPECT_FLOAT_EQ(c()->gui_bounds_w, 110);
    EXPECT_FLOAT_EQ(c()->gui_bounds_h, 120);
}

// The offset is held in its range at every draw, so one left beyond it after
// windows shrink is pulled back before anything is drawn with it.
TEST_F(GuiDisplay, GlobalScrollIsClampedAtEachDraw) {
    const float s = c()->style.global_scrollbar_size;
    BitmapPtr target = display_target(1000, 600);
    const int wide = n_gui_add_window(c(), "wide", 0, 0, 1500, 500);
    c()->global_scroll_x = 9999;
    c()->global_scroll_y = 50;
    n_gui_draw(c());
    EXPECT_FLOAT_EQ(c()->global_scroll_x, 500) << "1500 wide in a 1000 view, no vertical bar";
    EXPECT_FLOAT_EQ(c()->global_scroll_y, 0) << "no vertical bar: no vertical offset";

    n_gui_window_set_rect(c(), wide, 0, 0, 1500, 900);
    c()->global_scroll_x = c()->global_scroll_y = 9999;
    n_gui_draw(c());
    EXPECT_FLOAT_EQ(c()->global_scroll_x, 1500 - (1000 - s));
    EXPECT_FLOAT_EQ(c()->global_scroll_y, 900 - (600 - s));

    n_gui_window_set_rect(c(), wide, 0, 0, 800, 500);  // shrinks within the view
    n_gui_draw(c());
    EXPECT_FLOAT_EQ(c()->global_scroll_x, 0);
    EXPECT_FLOAT_EQ(c()->global_scroll_y, 0);
    c()->global_scroll_x = -40;  // never negative either
    n_gui_window_set_rect(c(), wide, 0, 0, 1500, 500);
    n_gui_draw(c());
    EXPECT_FLOAT_EQ(c()->global_scroll_x, 0);
}

// The pixels of a horizontal global scrollbar: the windows scrolled under a
// clip that leaves the bar's strip to the bar, the thumb where the offset
// says, and no vertical bar.
TEST_F(GuiDisplay, GlobalScrollbarDrawsItsThumbAndClipsTheWindows) {
    const int s = static_cast<int>(c()->style.global_scrollbar_size);
    BitmapPtr target = display_target(1000, 600);
    plain(0, 0, 1500, 600 - s, kRed);
    plain(1400, 0, 100, 600 - s, al_map_rgb(0, 0, 255));  // blue at the far right end
    const int by = 600 - s / 2;                                // the bar's middle row

    al_clear_to_color(al_map_rgb(0, 0, 0));
    n_gui_draw(c());
    // thumb: 1000 x 1000/1500 = 667 long, at the left while the offset is 0
    const Rgba thumb = px(target.get(), 300, by), track = px(target.get(), 900, by);
    EXPECT_NE(thumb, track);
    EXPECT_NE(thumb, kRedPx) << "the bar's strip is the bar's, not the window's";
    // the track is translucent: what shows through it is the cleared target, not the clipped window
    const Rgba through = rgba(drawn(c()->style.global_scrollbar_track_color, al_map_rgb(0, 0, 0)));
    EXPECT_LE(std::abs(track.r - through.r) + std::abs(track.g - through.g) + std::abs(track.b - through.b), 3)
        << track << " want " << through;
    EXPECT_EQ(px(target.get(), 995, 100), kRedPx) << "no vertical bar: the window reaches the right edge";
    EXPECT_EQ(px(target.get(), 500, 600 - s - 2), kRedPx);

    // scrolled to the end: the blue window's left edge comes to 1400 - 500
    c()->global_scroll_x = 500;
    al_clear_to_color(al_map_rgb(0, 0, 0));
    n_gui_draw(c());
    EXPECT_EQ(px(target.get(), 905, 100), (Rgba{0, 0, 255, 255}));
    EXPECT_EQ(px(target.get(), 895, 100), kRedPx);
    EXPECT_EQ(px(target.get(), 300, by), track) << "the thumb has left the start";
    EXPECT_EQ(px(target.get(), 900, by), thumb) << "and reached the end";

    // hovered, the thumb looks different
    c()->global_hscroll_state = 1;
    n_gui_draw(c());
    EXPECT_NE(px(target.get(), 900, by), thumb);
    int cx, cy, cw, ch;
    al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
    EXPECT_EQ(cw, 1000) << "the caller's clip is restored";
    EXPECT_EQ(ch, 600);
}

// A canvas and a global bar together: the bar sits at the canvas's edge,
// scaled, not at the display's.
TEST_F(GuiDisplay, GlobalScrollbarFollowsTheCanvas) {
    BitmapPtr target = display_target(1920, 1200);
    n_gui_set_virtual_size(c(), 1280, 720);
    plain(0, 0, 1280, 1000, kRed);  // taller than the canvas: a vertical bar
    n_gui_draw(c());
    const float s = c()->style.global_scrollbar_size * 1.5f;
    const int bar_x = static_cast<int>(1920 - s / 2);
    EXPECT_NE(px(target.get(), bar_x, 200), kRedPx) << "the bar covers the canvas's right edge";
    EXPECT_NE(px(target.get(), bar_x, 200), kBlackPx);
    EXPECT_EQ(px(target.get(), static_cast<int>(1920 - s - 4), 200), kRedPx);
    EXPECT_EQ(px(target.get(), 500, 30), kBlackPx) << "nothing is drawn into the letterbox";
    EXPECT_EQ(px(target.get(), 500, 1170), kBlackPx);
    EXPECT_EQ(px(target.get(), 500, 1100), kRedPx);
}

// A canvas far smaller than its display puts the clip's edges at tens of
// billions of pixels. Turning those into ints is undefined: the sanitizer
// stage stops at it (-1.12e+10 outside int's range, before the edges were
// taken to the caller's clip), which a plain build cannot see. What any build
// checks: the draw returns and gives the caller its clip back.
TEST_F(GuiDisplay, ATinyCanvasOnALargeDisplayKeepsTheClipInRange) {
    BitmapPtr target = display_target(800, 800);
    n_gui_set_virtual_size(c(), 1e-6f, 1e-6f);
    plain(0, 0, 300, 300, kRed);
    al_set_clipping_rectangle(10, 20, 700, 600);
    n_gui_draw(c());
    int x, y, w, h;
    al_get_clipping_rectangle(&x, &y, &w, &h);
    EXPECT_EQ((std::vector<int>{x, y, w, h}), (std::vector<int>{10, 20, 700, 600}));
    EXPECT_EQ(px(target.get(), 5, 5), kBlackPx) << "nothing outside the caller's clip";
}

/* ---- the draw entry points ---- */

struct Seen {
    int calls[8] = {};
};
void on_content(int window_id, void *user) { static_cast<Seen *>(user)->calls[window_id]++; }

// Content callbacks come for open windows that are not minimised; autofit
// runs before drawing; drawing clears the dirty mark.
TEST_F(GuiDisplay, DrawCallsContentForOpenUnminimisedWindowsAndClearsDirty) {
    BitmapPtr target = display_target(400, 300);
    Seen seen;
    const int open = n_gui_add_window(c(), "open", 0, 0, 100, 100);
    const int closed = n_gui_add_window(c(), "closed", 0, 0, 100, 100);
    const int mini = n_gui_add_window(c(), "mini", 0, 0, 100, 100);
    for (int id : {open, closed, mini}) n_gui_window_set_content_draw_callback(c(), id, on_content, &seen);
    n_gui_close_window(c(), closed);
    n_gui_minimize_window(c(), mini);
    const int fit = n_gui_add_window(c(), "fit", 200, 0, 150, 150);
    n_gui_add_button(c(), fit, "b", 0, nullptr, nullptr, 0, 0, 40, 20);
    n_gui_window_set_autofit(c(), fit, N_GUI_AUTOFIT_W | N_GUI_AUTOFIT_H, 5);
    c()->dirty = 1;
    n_gui_draw(c());
    EXPECT_EQ(seen.calls[open], 1);
    EXPECT_EQ(seen.calls[closed], 0);
    EXPECT_EQ(seen.calls[mini], 0);
    EXPECT_LT(win(fit)->w, 150) << "autofit shrank the window to its content before it was drawn";
    EXPECT_EQ(c()->dirty, 0);
}

TEST_F(GuiDisplay, NoneContextIsRefused) {
    qvtest::LogCapture log;
    n_gui_draw(nullptr);
    n_gui_draw_detached(nullptr);
    EXPECT_TRUE(log.contains("if( !(ctx) ) assert")) << log.text();
    N_GUI_GLOBAL_BARS b = n_gui_global_bars(nullptr);
    EXPECT_EQ(b.vertical + b.horizontal, 0);
}

// Without a display size the first draw takes the target's, says so once in
// the context's life, and applies it as a real resize would.
TEST_F(GuiDisplay, MissingDisplaySizeIsTakenFromTheTargetWithOneNotice) {
    BitmapPtr target = memory_bitmap(640, 360);
    al_set_target_bitmap(target.get());
    n_gui_set_virtual_size(c(), 1280, 720);
    qvtest::LogCapture log;
    n_gui_draw(c());
    EXPECT_TRUE(log.contains("n_gui: no display size was set, using the draw target's 640x360; call "
                             "n_gui_set_display_size() at start up and on resize"))
        << log.text();
    EXPECT_FLOAT_EQ(c()->display_w, 640);
    EXPECT_FLOAT_EQ(c()->canvas_scale, 0.5f) << "the canvas follows the size taken";
    log.clear();
    BitmapPtr other = memory_bitmap(800, 450);
    al_set_target_bitmap(other.get());
    n_gui_draw(c());
    EXPECT_FLOAT_EQ(c()->display_w, 800);
    EXPECT_FALSE(log.contains("no display size was set")) << "once in a context's life";
    n_gui_set_display_size(c(), 1000, 500);
    n_gui_draw(c());
    EXPECT_FLOAT_EQ(c()->display_w, 1000) << "a size set is never replaced by the target's";
}

// Drawing detached windows with none detached draws nothing and leaves the
// caller's target current.
TEST_F(GuiDisplay, DrawDetachedWithoutDetachedWindowsKeepsTheTarget) {
    BitmapPtr target = memory_bitmap(64, 64);
    al_set_target_bitmap(target.get());
    al_clear_to_color(al_map_rgb(0, 0, 0));
    plain(0, 0, 64, 64, kRed);
    n_gui_draw_detached(c());
    EXPECT_EQ(al_get_target_bitmap(), target.get());
    EXPECT_EQ(px(target.get(), 10, 10), kBlackPx) << "an attached window is the main draw's";
}

}  // namespace
