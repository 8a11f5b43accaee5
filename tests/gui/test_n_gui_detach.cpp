// Detached windows on a real X server with a window manager: this binary
// starts its own Xvfb with openbox once for all its cases. A detached window
// is a top-level X window of its own that n_gui_draw_detached paints and
// flips; the window manager closes it (wmctrl -c) and it opens again where
// it was left. Also what a real display changes: the DPI scale detected and
// the atlas's size limit.
#include "gui_bench.h"
#include "n_gui.h"
#include "n_gui_atlas.h"
#include "n_gui_display.h"
#include "n_gui_draw.h"
#include "n_gui_input.h"
#include "n_gui_kinds.h"
#include "qv_test_support.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

using namespace qvgui;

namespace {

XServer *const x_server = use_x_server(true);

struct Detach : ::testing::Test {
    AllegroScope al;
    ALLEGRO_EVENT_QUEUE *queue = nullptr;
    FontPtr font;
    CtxPtr ctx;
    void SetUp() override {
        ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);  // window titles go through the locale
        QV_NEED_X();
        ASSERT_TRUE(al.ok);
        // loaded before any display: its glyphs are memory bitmaps every display can draw from
        font = dejavu("DejaVuSans.ttf", 15);
        ASSERT_TRUE(font);
        ctx.reset(n_gui_new_ctx(font.get()));
        ASSERT_TRUE(ctx);
        queue = al_create_event_queue();
        ASSERT_NE(queue, nullptr);
        n_gui_set_event_queue(ctx.get(), queue);
    }
    void TearDown() override {
        ctx.reset();  // releases the native displays
        if (queue) al_destroy_event_queue(queue);
    }
};

std::string xwininfo_of(const std::string &args) {
    std::string out;
    x_run("xwininfo " + args + " 2>/dev/null", &out);
    return out;
}

// The window's place on the screen: its absolute upper-left corner.
struct Place {
    int x, y;
};
Place place_of(const std::string &name) {
    const std::string info = x_window_info(name);
    return Place{x_info_field(info, "Absolute upper-left X:  "), x_info_field(info, "Absolute upper-left Y:  ")};
}

// How many steps up the X tree from the window to the root: 1 for a child of
// the root, 2 inside a window manager's frame. A window drawn inside another
// program's window would be deeper.
int depth_below_root(unsigned long id) {
    int depth = 0;
    for (unsigned long w = id; depth < 8; depth++) {
        unsigned long parent = 0, root = 0;
        if (!x_parent_of(w, &parent, &root) || !root || !parent) return -1;
        if (parent == root) return depth + 1;
        w = parent;
    }
    return -1;
}

// The colour at one pixel of a screenshot, read back from its file as
// ImageMagick's fx would round it: a convert and its shell at every poll
// of a wait cost more than the window under test.
Rgba shot_pixel(const std::string &name, int x, int y) {
    const int flags = al_get_new_bitmap_flags();
    al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
    BitmapPtr b(al_load_bitmap((shots_dir() + "/" + name).c_str()));
    al_set_new_bitmap_flags(flags);
    if (!b || x < 0 || y < 0 || x >= al_get_bitmap_width(b.get()) || y >= al_get_bitmap_height(b.get()))
        return Rgba{-1, -1, -1, 255};
    Rgba c = rgba(al_get_pixel(b.get(), x, y));
    c.a = 255;
    return c;
}

int furthest(const Rgba &a, const Rgba &b) {
    return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

/* ---- a detached window is a window of its own ---- */

TEST_F(Detach, DetachedWindowIsATopLevelXWindowDrawnIntoItsOwnDisplay) {
    N_GUI_CTX *c = ctx.get();
    const int win = n_gui_add_window(c, "Call settings", 40, 50, 360, 228);
    n_gui_add_label(c, win, "Microphone", N_GUI_ALIGN_LEFT, 16, 16, 200, 22);
    n_gui_add_checkbox(c, win, "Echo cancellation", 1, nullptr, nullptr, 16, 48, 240, 24);
    const int slider = n_gui_add_slider(c, win, N_GUI_SLIDER_PERCENT, nullptr, nullptr, 0, 100, 70, 16, 86, 240, 24);
    const int done = n_gui_add_button(c, win, "Done", 0, nullptr, nullptr, 244, 150, 100, 32);
    ASSERT_GE(slider, 0);
    ASSERT_GE(done, 0);
    ASSERT_EQ(n_gui_window_detach(c, win, N_GUI_DETACH_RESIZABLE), 0);
    ASSERT_TRUE(x_wait([] { return x_viewable("Call settings"); }, 60000)) << xwininfo_of("-root -tree");

    // in the X tree as a window of its own, with its own size
    const unsigned long id = x_window_by_name("Call settings");
    ASSERT_NE(id, 0u) << xwininfo_of("-root -tree");
    const int depth = depth_below_root(id);
    EXPECT_TRUE(depth == 1 || depth == 2) << "a child of the root or of the window manager's frame: " << depth;
    const std::string info = x_window_info("Call settings");
    EXPECT_EQ(x_info_field(info, "Width: "), 360) << info;
    EXPECT_EQ(x_info_field(info, "Height: "), 200) << info;

    // drawn and flipped; the caller's target is current again
    BitmapPtr caller = memory_bitmap(8, 8);
    al_set_target_bitmap(caller.get());
    n_gui_draw_detached(c);
    EXPECT_EQ(al_get_target_bitmap(), caller.get());
    EXPECT_EQ(c->drawing_display, nullptr);
    // the main draw leaves a detached window alone
    al_clear_to_color(al_map_rgb(1, 2, 3));
    n_gui_draw(c);
    EXPECT_EQ(rgba(al_get_pixel(caller.get(), 4, 4)), (Rgba{1, 2, 3, 255}));

    // X has what was drawn: a frame may take a moment to reach the screen
    const N_GUI_THEME &th = n_gui_get_window(c, win)->theme;
    const ALLEGRO_COLOR cleared{th.bg_normal.r, th.bg_normal.g, th.bg_normal.b, 1};
    const Rgba body = rgba(drawn(th.bg_normal, cleared));
    ASSERT_TRUE(x_wait(
        [&] {
            n_gui_draw_detached(c);
            return x_screenshot(id, "detached-window.png") && furthest(shot_pixel("detached-window.png", 300, 20), body) <= 2;
        },
        60000))
        << "body " << shot_pixel("detached-window.png", 300, 20) << " want " << body;
    std::string spread;
    qvtest::run_command("convert '" + shots_dir() + "/detached-window.png' -format '%[fx:standard_deviation]' info:", &spread);
    EXPECT_GT(atof(spread.c_str()), 0.02) << "more than a cleared window: " << spread;
    EXPECT_TRUE(matches_golden("detached-window.png", 200));
}

// Closed by the window manager, the window gives up its X window at the next
// detached draw, keeps its wish to be native, and opens again where the
// person left it. While detached, adaptive resizing of the main display does
// not move it.
TEST_F(Detach, CloseThroughTheWindowManagerAndReopenAtTheRememberedPlace) {
    N_GUI_CTX *c = ctx.get();
    n_gui_set_display_size(c, 1280, 800);
    const int win = n_gui_add_window(c, "Media viewer", 40, 50, 300, 228);
    ASSERT_EQ(n_gui_window_detach(c, win, N_GUI_DETACH_RESIZABLE), 0);
    ALLEGRO_DISPLAY *d = n_gui_window_get_display(c, win);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(x_wait([] { return x_viewable("Media viewer"); }, 60000));
    N_GUI_WINDOW *w = n_gui_get_window(c, win);

    n_gui_set_resize_mode(c, N_GUI_RESIZE_MODE_ADAPTIVE);
    n_gui_window_set_resize_policy(c, win, N_GUI_RESIZE_SCALE);
    n_gui_set_display_size(c, 640, 400);
    EXPECT_FLOAT_EQ(w->x, 0) << "a detached window keeps its place in its own display";
    EXPECT_FLOAT_EQ(w->w, 300);
    n_gui_set_resize_mode(c, 0);

    // the person moves it, through X
    const unsigned long id = x_window_by_name("Media viewer");
    ASSERT_NE(id, 0u);
    char move[64];
    snprintf(move, sizeof move, "xdotool windowmove 0x%lx 400 300", id);
    ASSERT_EQ(x_run(move), 0);
    ASSERT_TRUE(x_wait([] { return place_of("Media viewer").x != -1 && place_of("Media viewer").x >= 400; }, 60000))
        << x_window_info("Media viewer");
    ASSERT_TRUE(x_wait(
        [] {
            const Place a = place_of("Media viewer");
            qvtest::sleep_ms(200);
            const Place b = place_of("Media viewer");
            return a.x == b.x && a.y == b.y;
        },
        60000));
    const Place left_at = place_of("Media viewer");

    // the window manager closes it: the program hears it as its display's close
    al_register_event_source(queue, al_get_display_event_source(d));
    ASSERT_EQ(x_run("wmctrl -c 'Media viewer'"), 0);
    ASSERT_TRUE(x_wait_event(queue, [&](const ALLEGRO_EVENT &ev) {
        return ev.type == ALLEGRO_EVENT_DISPLAY_CLOSE && ev.display.source == d;
    })) << "no close event for the window";
    n_gui_close_window(c, n_gui_window_from_display(c, d));
    EXPECT_EQ(w->close_pending, 1);
    EXPECT_EQ(n_gui_window_is_detached(c, win), 1) << "released between frames, not inside the event";
    n_gui_draw_detached(c);
    EXPECT_EQ(n_gui_window_is_detached(c, win), 0);
    EXPECT_EQ(n_gui_count_detached(c), 0);
    EXPECT_EQ(w->native, 1) << "it still wants to be a window of its own";
    EXPECT_EQ(w->close_pending, 0);
    EXPECT_EQ(n_gui_window_is_open(c, win), 0);
    EXPECT_FLOAT_EQ(w->x, 40) << "its attached place is back";
    EXPECT_FLOAT_EQ(w->h, 228);
    EXPECT_FALSE(w->flags & N_GUI_WIN_NO_TITLEBAR);
    EXPECT_TRUE(x_wait([] { return x_window_by_name("Media viewer") == 0; }, 60000))
        << "its X window is gone: " << xwininfo_of("-root -tree");

    // opened again: a new native window where the old one was left
    n_gui_open_window(c, win);
    ASSERT_EQ(n_gui_window_is_detached(c, win), 1);
    EXPECT_NE(n_gui_window_get_display(c, win), nullptr);
    ASSERT_TRUE(x_wait([] { return x_viewable("Media viewer"); }, 60000));
    EXPECT_TRUE(x_wait(
        [&] {
            const Place p = place_of("Media viewer");
            return p.x == left_at.x && p.y == left_at.y;
        },
        60000))
        << "left at " << left_at.x << "," << left_at.y << ", back at " << place_of("Media viewer").x << ","
        << place_of("Media viewer").y;
    n_gui_draw_detached(c);
}

// A close asked of a detached window is carried out by the next detached
// draw, and the caller's target comes back, also when there was none.
TEST_F(Detach, DrawDetachedRestoresTheTargetWithNothingToDraw) {
    N_GUI_CTX *c = ctx.get();
    const int win = n_gui_add_window(c, "Hidden pane", 10, 10, 200, 150);
    ASSERT_EQ(n_gui_window_detach(c, win, 0), 0);
    n_gui_close_window(c, win);  // close pending: released by the draw
    BitmapPtr caller = memory_bitmap(4, 4);
    al_set_target_bitmap(caller.get());
    n_gui_draw_detached(c);
    EXPECT_EQ(al_get_target_bitmap(), caller.get());
    EXPECT_EQ(n_gui_window_is_detached(c, win), 0);
    al_set_target_bitmap(nullptr);
    n_gui_draw_detached(c);
    EXPECT_EQ(al_get_target_bitmap(), nullptr) << "no target before, none after";
}

// A display that asked for drawing to halt is not drawn to until it asks to
// resume: the events reach the window through event processing, and the
// drawing of detached windows passes it over meanwhile.
TEST_F(Detach, HaltedDisplayIsNotDrawnUntilItResumes) {
    N_GUI_CTX *c = ctx.get();
    const int win = n_gui_add_window(c, "Halting pane", 10, 10, 200, 150);
    int draws = 0;
    const auto count = [](N_GUI_WIDGET *, ALLEGRO_FONT *, void *user, float, float) { ++*static_cast<int *>(user); };
    ASSERT_GE(n_gui_add_custom(c, win, count, &draws, 10, 10, 50, 20), 0);
    ASSERT_EQ(n_gui_window_detach(c, win, 0), 0);
    ALLEGRO_DISPLAY *d = n_gui_window_get_display(c, win);
    ASSERT_NE(d, nullptr);
    n_gui_draw_detached(c);
    ASSERT_EQ(draws, 1);
    const auto tell = [&](ALLEGRO_EVENT_TYPE type) {
        ALLEGRO_EVENT ev{};
        ev.type = type;
        ev.display.source = d;
        return n_gui_process_event(c, &ev);
    };
    EXPECT_EQ(tell(ALLEGRO_EVENT_DISPLAY_HALT_DRAWING), 1);
    n_gui_draw_detached(c);
    n_gui_draw_detached(c);
    EXPECT_EQ(draws, 1) << "drawn while its display had halted drawing";
    EXPECT_EQ(tell(ALLEGRO_EVENT_DISPLAY_RESUME_DRAWING), 1);
    n_gui_draw_detached(c);
    EXPECT_EQ(draws, 2) << "not drawn again once its display resumed";
}

// A halt still standing when its display goes (closed through the toolkit,
// or attached back) goes with it: the window's next display never halted and
// is drawn at once. Kept on the window, the halt left every later native
// window of it undrawn, and a program waiting for its frame waiting for ever.
TEST_F(Detach, AHaltEndsWithItsDisplay) {
    N_GUI_CTX *c = ctx.get();
    const int win = n_gui_add_window(c, "Paused pane", 20, 20, 240, 160);
    int draws = 0;
    const auto count = [](N_GUI_WIDGET *, ALLEGRO_FONT *, void *user, float, float) { ++*static_cast<int *>(user); };
    ASSERT_GE(n_gui_add_custom(c, win, count, &draws, 10, 10, 50, 20), 0);
    ASSERT_EQ(n_gui_window_detach(c, win, 0), 0);
    for (const bool closed : {true, false}) {
        SCOPED_TRACE(closed ? "closed and opened again" : "attached and detached again");
        ALLEGRO_EVENT ev{};
        ev.type = ALLEGRO_EVENT_DISPLAY_HALT_DRAWING;
        ev.display.source = n_gui_window_get_display(c, win);
        ASSERT_EQ(n_gui_process_event(c, &ev), 1);
        if (closed) {
            n_gui_close_window(c, win);
            n_gui_draw_detached(c);  // releases the halted display
            ASSERT_EQ(n_gui_window_is_detached(c, win), 0);
            n_gui_open_window(c, win);  // a new native window
        } else {
            ASSERT_EQ(n_gui_window_attach(c, win), 0);
            ASSERT_EQ(n_gui_window_detach(c, win, 0), 0);
        }
        ASSERT_EQ(n_gui_window_is_detached(c, win), 1);
        const int before = draws;
        n_gui_draw_detached(c);
        EXPECT_EQ(draws, before + 1) << "the window's new display, which never halted, was not drawn";
    }
}

// A window far larger than any screen (the toolkit keeps sizes up to 2^20)
// becomes a native window no larger than the largest monitor: X takes a
// size of 65536 as 0 and ends the program over it, and a 32767 x 32767 back
// buffer crashed the GL driver. Drawn, minimised to its title bar, drawn
// again and attached back, the program goes on.
TEST_F(Detach, HugeWindowsBecomeNativeWindowsNoLargerThanTheScreen) {
    N_GUI_CTX *c = ctx.get();
    ALLEGRO_MONITOR_INFO screen{};
    ASSERT_TRUE(al_get_monitor_info(0, &screen));
    const int sw = screen.x2 - screen.x1, sh = screen.y2 - screen.y1;
    ASSERT_EQ(sw, 1280);
    const struct {
        const char *title;
        float size;
        int flags;
    } cases[] = {
        {"Endless", std::numeric_limits<float>::infinity(), N_GUI_DETACH_FRAMELESS},
        {"Wide", 70000, N_GUI_DETACH_FRAMELESS},
        {"Tall", 40000, N_GUI_DETACH_RESIZABLE},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.title);
        const int win = n_gui_add_window(c, k.title, 0, 0, k.size, k.size);
        n_gui_add_button(c, win, "Far", 0, nullptr, nullptr, 20, 40, k.size, 30);
        ASSERT_EQ(n_gui_window_detach(c, win, k.flags), 0);
        ALLEGRO_DISPLAY *d = n_gui_window_get_display(c, win);
        ASSERT_NE(d, nullptr);
        EXPECT_LE(al_get_display_width(d), sw);
        EXPECT_LE(al_get_display_height(d), sh);
        EXPECT_GT(al_get_display_width(d), 100);
        n_gui_draw_detached(c);
        n_gui_minimize_window(c, win);
        if (k.flags & N_GUI_DETACH_FRAMELESS) {
            EXPECT_LE(al_get_display_width(d), sw);
            EXPECT_EQ(al_get_display_height(d), static_cast<int>(lroundf(c->style.titlebar_h))) << "shrunk to its title bar";
        }
        n_gui_draw_detached(c);
        n_gui_minimize_window(c, win);
        n_gui_draw_detached(c);
        EXPECT_EQ(n_gui_window_attach(c, win), 0);
        EXPECT_EQ(n_gui_window_is_detached(c, win), 0);
    }
}

// The caller's target may be the back buffer of the detached window whose
// close the draw carries out: it is not restored after its display is gone,
// but replaced by the primary display's back buffer, or by none without one.
// A main draw without any target logs and draws nothing (Allegro aborts on
// saving the transform of no target).
TEST_F(Detach, CallersTargetOnAReleasedDisplayFallsBackToThePrimary) {
    N_GUI_CTX *c = ctx.get();
    al_set_new_display_flags(ALLEGRO_WINDOWED);
    ALLEGRO_DISPLAY *primary = al_create_display(320, 200);
    ASSERT_NE(primary, nullptr);
    for (ALLEGRO_DISPLAY *main : {primary, static_cast<ALLEGRO_DISPLAY *>(nullptr)}) {
        SCOPED_TRACE(main ? "with a primary display" : "without one");
        n_gui_set_display(c, main);
        const int win = n_gui_add_window(c, "Closing pane", 10, 10, 200, 150);
        ASSERT_EQ(n_gui_window_detach(c, win, 0), 0);
        al_set_target_backbuffer(n_gui_window_get_display(c, win));
        n_gui_close_window(c, win);
        n_gui_draw_detached(c);
        EXPECT_EQ(n_gui_window_is_detached(c, win), 0);
        EXPECT_EQ(al_get_target_bitmap(), main ? al_get_backbuffer(main) : nullptr);
        qvtest::LogCapture log;
        n_gui_mark_dirty(c);
        n_gui_draw(c);
        EXPECT_EQ(log.contains("n_gui_draw: no target bitmap is set; nothing drawn"), main == nullptr) << log.text();
        EXPECT_EQ(n_gui_needs_redraw(c), main ? 0 : 1) << "a frame not drawn is still owed";
    }
    al_set_target_bitmap(nullptr);
    al_destroy_display(primary);
}

/* ---- what a real display changes ---- */

// A virtual canvas on a real display, both ways through X: where the GUI
// says a window is drawn (n_gui_virtual_to_screen) is where the screenshot
// shows it, and where xdotool puts the pointer maps back to the GUI point
// under it (n_gui_screen_to_virtual).
TEST_F(Detach, CanvasMapsRealPointerPositionsBothWays) {
    ASSERT_TRUE(al_install_mouse());
    al_register_event_source(queue, al_get_mouse_event_source());
    al_set_new_display_flags(ALLEGRO_WINDOWED);
    al_set_new_window_title("Canvas");
    ALLEGRO_DISPLAY *d = al_create_display(960, 600);
    al_set_new_window_title("");
    ASSERT_NE(d, nullptr);
    N_GUI_CTX *c = ctx.get();
    n_gui_set_display(c, d);
    n_gui_set_display_size(c, 960, 600);
    n_gui_set_virtual_size(c, 1280, 720);  // 0.75, letterboxed 30 above and below
    const int win = n_gui_add_window(c, "target", 400, 300, 200, 100);
    n_gui_window_set_flags(c, win, N_GUI_WIN_NO_TITLEBAR);
    N_GUI_WINDOW *w = n_gui_get_window(c, win);
    w->theme.bg_normal = w->theme.border_normal = al_map_rgb(255, 0, 0);
    float x0, y0, x1, y1;
    n_gui_virtual_to_screen(c, &x0, &y0, 400, 300);
    n_gui_virtual_to_screen(c, &x1, &y1, 600, 400);
    EXPECT_FLOAT_EQ(x0, 300);
    EXPECT_FLOAT_EQ(y0, 255);
    EXPECT_FLOAT_EQ(x1, 450);
    EXPECT_FLOAT_EQ(y1, 330);

    ASSERT_TRUE(x_wait([] { return x_viewable("Canvas"); }, 60000));
    const unsigned long id = x_window_by_name("Canvas");
    ASSERT_NE(id, 0u);
    const auto shown = [&](int x, int y, Rgba want) {
        al_set_target_backbuffer(d);
        al_clear_to_color(al_map_rgb(0, 0, 0));
        n_gui_draw(c);
        al_flip_display();
        return x_screenshot(id, "canvas.png") && shot_pixel("canvas.png", x, y) == want;
    };
    const Rgba red{255, 0, 0, 255}, black{0, 0, 0, 255};
    ASSERT_TRUE(x_wait([&] { return shown(375, 292, red); }, 60000)) << shot_pixel("canvas.png", 375, 292);
    const struct {
        int x, y;
        Rgba want;
    } probes[] = {{302, 257, red}, {447, 327, red}, {296, 292, black}, {454, 292, black}, {375, 251, black},
                  {375, 334, black}, {375, 20, black}};
    for (const auto &p : probes) EXPECT_EQ(shot_pixel("canvas.png", p.x, p.y), p.want) << p.x << "," << p.y;

    const std::string wid = std::to_string(id);
    const struct {
        int sx, sy;
        float vx, vy;
    } points[] = {{375, 292, 500, 349.333f}, {0, 30, 0, 0}, {959, 569, 1278.667f, 718.667f}, {480, 10, 640, -26.667f}};
    for (const auto &p : points) {
        SCOPED_TRACE(testing::Message() << p.sx << "," << p.sy);
        ASSERT_EQ(x_run("xdotool mousemove --window " + wid + " --sync " + std::to_string(p.sx) + " " + std::to_string(p.sy)), 0);
        int mx = -1, my = -1;
        ASSERT_TRUE(x_wait_event(queue, [&](const ALLEGRO_EVENT &e) {
            if (e.type != ALLEGRO_EVENT_MOUSE_AXES && e.type != ALLEGRO_EVENT_MOUSE_ENTER_DISPLAY) return false;
            mx = e.mouse.x, my = e.mouse.y;
            return mx == p.sx && my == p.sy;
        })) << "last seen at " << mx << "," << my;
        float vx = NAN, vy = NAN;
        n_gui_screen_to_virtual(c, &vx, &vy, static_cast<float>(mx), static_cast<float>(my));
        EXPECT_NEAR(vx, p.vx, 1e-2);
        EXPECT_NEAR(vy, p.vy, 1e-2);
    }
    al_set_target_bitmap(nullptr);
    al_destroy_display(d);
    al_uninstall_mouse();
}

// Xvfb has no high-DPI back buffer: the detected scale is 1, and it is stored.
TEST_F(Detach, DpiScaleOfARealDisplayIsItsBackBuffersRatio) {
    al_set_new_display_flags(ALLEGRO_WINDOWED);
    ALLEGRO_DISPLAY *d = al_create_display(320, 200);
    ASSERT_NE(d, nullptr);
    n_gui_set_dpi_scale(ctx.get(), 3);
    EXPECT_FLOAT_EQ(n_gui_detect_dpi_scale(ctx.get(), d), 1);
    EXPECT_FLOAT_EQ(n_gui_get_dpi_scale(ctx.get()), 1);
    EXPECT_FLOAT_EQ(n_gui_detect_dpi_scale(nullptr, d), 1) << "without a context it is only returned";
    al_destroy_display(d);
}

// With a display current the atlas's limit is the display's own; a page
// wider than the 2048 used without one loads when the display allows it.
TEST_F(Detach, AtlasLimitIsTheCurrentDisplays) {
    al_set_new_display_flags(ALLEGRO_WINDOWED);
    ALLEGRO_DISPLAY *d = al_create_display(320, 200);
    ASSERT_NE(d, nullptr);
    const int limit = al_get_display_option(d, ALLEGRO_MAX_BITMAP_SIZE);
    EXPECT_EQ(n_atlas_max_bitmap_size(), limit > 0 ? limit : N_ATLAS_DEFAULT_MAX_BITMAP);
    qvtest::TempDir dir;
    std::string said;
    ASSERT_EQ(qvtest::run_command("convert -size 4096x16 xc:'#3070c0' '" + dir.file("wide.png") + "' 2>&1", &said), 0) << said;
    const auto bytes = qvtest::file_bytes(dir.file("wide.png"));
    N_ATLAS *atlas = new_n_atlas(1);
    ASSERT_NE(atlas, nullptr);
    const int loaded = n_atlas_set_page(atlas, 0, bytes.data(), bytes.size(), ".png", 256, 1);
    EXPECT_EQ(loaded, n_atlas_max_bitmap_size() >= 4096 ? 1 : 0) << "limit " << n_atlas_max_bitmap_size();
    if (loaded) {
        BitmapPtr target = memory_bitmap(32, 32);
        al_set_target_bitmap(target.get());
        al_clear_to_color(al_map_rgb(0, 0, 0));
        EXPECT_EQ(n_atlas_draw_cell(atlas, 0, 200, 0, 0, 32), 1);
        EXPECT_EQ(rgba(al_get_pixel(target.get(), 16, 16)), (Rgba{0x30, 0x70, 0xc0, 255}));
        al_set_target_bitmap(nullptr);
    }
    n_atlas_destroy(&atlas);  // before the display its page may live in
    al_destroy_display(d);
}

}  // namespace
