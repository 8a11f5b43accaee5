// The toolkit's test bench, shared by every GUI suite: Allegro started
// without a display for headless tests (memory bitmaps, the real DejaVu
// fonts and Allegro's built-in 8-pixel font), a clock the toolkit reads
// instead of al_get_time, and for window tests a private X server (Xvfb, and
// openbox when a window manager must act) that the test binary starts once
// and stops by pid, real X input through xdotool, and screenshots compared
// with reviewed golden images (pixel by pixel in the test process, by the
// rule of ImageMagick's compare, which draws the difference of a failure).
#pragma once

#include "n_gui.h"
#include "qv_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace qvgui {

/* ---- Allegro without a display ---- */

// Starts Allegro (system, fonts, TrueType, primitives, images with the
// toolkit's GIF loader) for the life of the object and shuts it down after;
// tests that need no window use only this.
struct AllegroScope {
    AllegroScope();
    ~AllegroScope();
    AllegroScope(const AllegroScope &) = delete;
    AllegroScope &operator=(const AllegroScope &) = delete;
    bool ok = false;
};

struct FontFree {
    void operator()(ALLEGRO_FONT *f) const;
};
struct BitmapFree {
    void operator()(ALLEGRO_BITMAP *b) const;
};
struct CtxFree {
    void operator()(N_GUI_CTX *c) const;
};
using FontPtr = std::unique_ptr<ALLEGRO_FONT, FontFree>;
using BitmapPtr = std::unique_ptr<ALLEGRO_BITMAP, BitmapFree>;
using CtxPtr = std::unique_ptr<N_GUI_CTX, CtxFree>;

constexpr const char *DEJAVU_DIR = "/usr/share/fonts/truetype/dejavu/";
FontPtr dejavu(const char *file, int px);  // e.g. dejavu("DejaVuSans.ttf", 16)
FontPtr builtin_font();                   // 8 pixels a glyph
BitmapPtr memory_bitmap(int w, int h);    // a target that needs no display

// A colour as 0..255 channels (rounded), for comparing with the theme tables.
struct Rgba {
    int r, g, b, a;
    bool operator==(const Rgba &o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};
Rgba rgba(ALLEGRO_COLOR c);
// The straight (unpremultiplied) channels of a premultiplied colour, as a
// theme table writes them; all zero for a transparent colour.
Rgba straight(ALLEGRO_COLOR c);
std::ostream &operator<<(std::ostream &os, const Rgba &c);

// WCAG contrast ratio of two opaque colours (1 .. 21).
double contrast(ALLEGRO_COLOR a, ALLEGRO_COLOR b);
// `top` with its alpha laid over an opaque `under`.
ALLEGRO_COLOR over(ALLEGRO_COLOR top, ALLEGRO_COLOR under);
// `top` as the toolkit draws it over an opaque `under`: Allegro's default
// blender takes colours as premultiplied, and the themes' are not, so `under`
// x (1 - alpha) is added to the whole of `top` (clipped at full).
ALLEGRO_COLOR drawn(ALLEGRO_COLOR top, ALLEGRO_COLOR under);

// A context on the built-in font for a test; the fixture every headless
// suite starts from.
struct GuiTest : ::testing::Test {
    AllegroScope al;
    FontPtr font;
    CtxPtr ctx;
    void SetUp() override;
};

// GuiTest with one window, "form", at the origin for the widgets a test
// makes; the suites of widgets and kinds start from it.
struct GuiForm : GuiTest {
    explicit GuiForm(float w = 600, float h = 400) : form_w(w), form_h(h) {}
    int win = -1;
    void SetUp() override;
    N_GUI_CTX *c() { return ctx.get(); }
    N_GUI_WIDGET *get(int id) { return n_gui_get_widget(ctx.get(), id); }
    template <class T> T *data(int id) { return static_cast<T *>(get(id)->data); }

  private:
    float form_w, form_h;
};

/* ---- what Allegro allocates ---- */

// For its life, Allegro's memory interface records the largest single
// request made through it (bitmaps, their locks, al_malloc), so a test can
// show that a decoder refused a size before asking for it. One at a time.
struct AllegroAllocations {
    AllegroAllocations();
    ~AllegroAllocations();
    AllegroAllocations(const AllegroAllocations &) = delete;
    AllegroAllocations &operator=(const AllegroAllocations &) = delete;
    size_t largest() const;
};

/* ---- time ---- */

// Installs itself as the toolkit's clock for its life; only tests do this.
struct FakeClock {
    explicit FakeClock(double start = 1000.0);
    ~FakeClock();
    FakeClock(const FakeClock &) = delete;
    FakeClock &operator=(const FakeClock &) = delete;
    void set(double t);
    void advance(double dt);
};

/* ---- a private X server ---- */

// One Xvfb (and, when asked, openbox inside it) per test binary: registered
// as a GoogleTest environment, started before the first test and stopped by
// pid after the last. DISPLAY and XAUTHORITY of this process point at it, so
// Allegro and every X program a test runs use it and nothing else.
class XServer : public ::testing::Environment {
  public:
    explicit XServer(bool with_window_manager);
    void SetUp() override;
    void TearDown() override;
    static XServer *instance();
    const std::string &display() const { return display_; }
    bool ready() const { return ready_; }
    const std::string &why_not() const { return why_; }

  private:
    bool want_wm_;
    bool ready_ = false;
    std::string why_;
    std::string display_;
    std::string dir_;
    std::unique_ptr<qvtest::ChildProcess> xvfb_, wm_;
};

// A binary with a server that still runs a case after CASE_LIMIT_S, or at
// all after BINARY_LIMIT_S (both below the 600 s CTest gives each GUI
// binary), names the case, stops the window manager and the server by pid,
// reaps them and ends with status 3: a hang is a failure with a message,
// and CTest's kill, which the servers would outlive as orphans nobody
// reaps, never comes. An exit from elsewhere (Xlib's on a lost connection)
// or SIGTERM, SIGINT or SIGHUP also stop and reap both first.
constexpr int X_CASE_LIMIT_S = 300, X_BINARY_LIMIT_S = 540;

// The watchdog's thread carries this name (gdb and /proc show it). It takes
// its limits from the environment before it starts, never while cases run.
constexpr const char *X_WATCHDOG_THREAD = "x-watchdog";

// The case the watchdog last took its deadline for ("" before the first):
// a case that must know the watchdog has seen it start waits for its name.
std::string x_watchdog_armed_for();

// Registers the server for this binary; call once at namespace scope:
//   static auto *xs = qvgui::use_x_server(true);
XServer *use_x_server(bool with_window_manager);

// Skips nothing: a test that needs the server fails when it did not start.
#define QV_NEED_X()                                                                          \
    do {                                                                                     \
        ASSERT_NE(qvgui::XServer::instance(), nullptr);                                      \
        ASSERT_TRUE(qvgui::XServer::instance()->ready()) << qvgui::XServer::instance()->why_not(); \
    } while (0)

// Runs an X client (xdotool, xwininfo, import...) against our server: the
// exit status, and its standard output in `out` when given. A client still
// running after two minutes is killed, said so on stderr, and counts -1.
int x_run(const std::string &command, std::string *out = nullptr);

// Polls `pred` every 100 ms (each poll may run an X client) until it holds
// or `ms` pass. The limit is on the clock, not on a count of polls: a poll
// that runs X clients takes seconds on a loaded machine, and counting only
// the pauses between polls stretched a 60 s wait past the test's time-out.
template <class F> bool x_wait(F pred, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        qvtest::sleep_ms(100);
    }
    return pred();
}

// The X window id of the top-level window with that exact name, 0 when none.
unsigned long x_window_by_name(const std::string &name);
// Every shown (viewable) window with that exact name, as xdotool search
// --onlyvisible lists them: a look in this process instead of a client's.
std::vector<unsigned long> x_windows_named(const std::string &name);
// The window's parent and root in the X tree; false when it is gone.
bool x_parent_of(unsigned long window, unsigned long *parent, unsigned long *root);

// Puts KEYSYM on a keycode of the server's keyboard for the rest of the
// server's life, on a spare keycode when no key has it yet; false when it
// cannot be had. xdotool types a character without a key by mapping a
// spare keycode for that one key and restoring it right after, and a client
// that reads the mapping only after the restore gets no character: typed
// text with such a character is mapped first, so xdotool never remaps.
bool x_map_keysym(uint32_t keysym);

// xwininfo's report on the window with that exact name ("" when none), a
// number in such a report after KEY ("Width: "; -1 when absent), and
// whether the window is mapped and shown.
std::string x_window_info(const std::string &name);
std::string x_window_info(unsigned long window);  // the same of a window by its id
int x_info_field(const std::string &info, const std::string &key);
bool x_viewable(const std::string &name);

// Installs the mouse and the keyboard and makes one queue reading both
// (none when either cannot be had); x_input_close destroys the queue,
// uninstalls both and nulls *queue. For window tests, after QV_NEED_X.
ALLEGRO_EVENT_QUEUE *x_input_open();
void x_input_close(ALLEGRO_EVENT_QUEUE **queue);

// Reads QUEUE until an event satisfies `pred`, for at most 60 s.
template <class F> bool x_wait_event(ALLEGRO_EVENT_QUEUE *queue, F pred) {
    const double until = al_get_time() + 60;
    ALLEGRO_EVENT ev;
    while (al_get_time() < until)
        if (al_wait_for_event_timed(queue, &ev, 0.25f) && pred(ev)) return true;
    return false;
}

// A test with one Allegro display titled TITLE of W x H on our server, a
// context on DejaVu Sans 15 drawing into it, and one queue for the display,
// the mouse and the keyboard, activated by the window manager: the program's
// own loop, driven by xdotool. Each case starts it afresh.
struct XDisplayTest : ::testing::Test {
    XDisplayTest(const char *title, int w, int h) : title_(title), w_(w), h_(h) {}
    AllegroScope al;
    ALLEGRO_EVENT_QUEUE *queue = nullptr;
    ALLEGRO_DISPLAY *display = nullptr;
    FontPtr font;
    CtxPtr ctx;
    std::string wid;  // the display's X window id, as xdotool takes it
    int frames = 0;
    void SetUp() override;
    void TearDown() override;
    void draw();  // one frame over the dark backdrop
    // Runs the program's loop: every event to the toolkit, a frame when one
    // is owed and the queue is empty, until `done` holds (at most 60 s).
    template <class F> bool pump_until(F done) {
        const double until = al_get_time() + 60;
        while (al_get_time() < until) {
            step();
            if (done()) return true;
        }
        return false;
    }
    // Moves the pointer to (x, y) of the display and waits until the toolkit
    // has seen it there (at once when it has already).
    bool pointer_to(int x, int y);

  private:
    void step();  // at most one event handled, then a frame when owed
    const char *title_;
    int w_, h_;
};

/* ---- screenshots ---- */

// Where screenshots go (under the build tree) and where golden images live.
std::string shots_dir();
std::string golden_dir();

// Saves the X window as PNG under shots_dir(); true when the file was written.
bool x_screenshot(unsigned long window, const std::string &name);

// A window's picture held in this process, for waits that look at it at
// every poll: no file is written or read back per look, and the wait saves
// the last picture it looked at once, as it ends.
struct XPicture {
    std::vector<uint8_t> rgb;  // 8-bit RGB rows of w x h; kept between grabs, so polls allocate nothing
    int w = 0, h = 0;          // 0 x 0 when the last grab failed
    std::string why;           // why the last grab failed, "" after a good one
    bool grab(unsigned long window);           // the window's part on the screen, as x_screenshot reads it
    ALLEGRO_BITMAP *bitmap();                  // a memory bitmap of it, owned here until the next call; null without a picture
    bool save(const std::string &name) const;  // PNG under shots_dir(); without a picture, NAME is removed

  private:
    BitmapPtr bmp_;
};

// Moves the pointer to (x, y) of WINDOW, as xdotool mousemove --window does
// (through the server's XTEST extension: real input), without a process; the
// server has taken the motion when it returns true.
bool x_pointer_to(unsigned long window, int x, int y);

// Saves an Allegro bitmap as PNG under shots_dir().
bool save_png(ALLEGRO_BITMAP *bmp, const std::string &name);

// Compares shots_dir()/name with golden_dir()/name: at most max_pixels may
// differ by more than 2 %. A failure keeps the new image and the difference
// image and names both. With QV_UPDATE_GOLDEN=1 in the environment the new
// image replaces the golden one instead (then look at it before committing).
::testing::AssertionResult matches_golden(const std::string &name, long max_pixels);
// The same check of SHOT against GOLDEN, a failure's difference drawn to DIFF.
::testing::AssertionResult matches_golden_file(const std::string &golden, const std::string &shot, const std::string &diff,
                                               long max_pixels);

}  // namespace qvgui
