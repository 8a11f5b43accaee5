// The program in a real X server: its own Xvfb with openbox, real X input
// through xdotool. The login form's screenshot is a reviewed golden image;
// a typing session checks the fields, the check boxes, the two modes and a
// resize on the application record itself; a part of the window another
// window uncovered is drawn again; the program ends with Escape (status 0)
// and refuses to start without a display (status 1).
#include "app.h"
#include "app_support.h"
#include "app_x11_support.h"
#include "engine_support.h"
#include "gui_bench.h"
#include "qv_test_support.h"

#include "n_gui_kinds.h"

#include <gtest/gtest.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using qvapp::Program;

auto *xs = qvgui::use_x_server(true);

std::string shot(const std::string &name) { return qvgui::shots_dir() + "/" + name; }

TEST(AppX11, WithoutADisplayItSaysSoAndExits1) {
    QV_NEED_X();
    qvtest::TempDir dir;
    Program p({"--data", dir.file("data")}, dir.file("err.log"), "", {"DISPLAY"});
    ASSERT_TRUE(p.wait_exit(120000));
    ASSERT_TRUE(WIFEXITED(p.status));
    EXPECT_EQ(WEXITSTATUS(p.status), 1);
    const std::string err = qvtest::read_file(dir.file("err.log"));
    EXPECT_NE(err.find("ERR"), std::string::npos) << err;
    EXPECT_NE(err.find("quorvane: initialisation failed"), std::string::npos) << err;
}

// "--screenshot" without "--autoconnect" draws the login form two frames
// and quits on its own.
TEST(AppX11, ScreenshotOfTheLoginForm) {
    QV_NEED_X();
    qvtest::TempDir dir;
    std::remove(shot("login.png").c_str());
    Program p({"--data", dir.file("data"), "--theme", "4", "--screenshot", shot("login.png")}, dir.file("err.log"));
    ASSERT_TRUE(p.wait_exit(120000)) << qvtest::read_file(dir.file("err.log"));
    ASSERT_TRUE(WIFEXITED(p.status));
    EXPECT_EQ(WEXITSTATUS(p.status), 0) << qvtest::read_file(dir.file("err.log"));
    EXPECT_TRUE(qvgui::matches_golden("login.png", 300));
}

TEST(AppX11, EscapeOnTheLoginFormEndsWithStatus0) {
    QV_NEED_X();
    qvtest::TempDir dir;
    Program p({"--data", dir.file("data")}, dir.file("err.log"));
    ASSERT_TRUE(qvgui::x_wait([] { return qvgui::x_viewable("Quorvane"); }, 60000));
    const unsigned long win = qvgui::x_window_by_name("Quorvane");
    ASSERT_NE(win, 0u);
    ASSERT_EQ(qvgui::x_run("xdotool windowactivate --sync " + std::to_string(win) + " key Escape"), 0);
    ASSERT_TRUE(p.wait_exit(60000));
    ASSERT_TRUE(WIFEXITED(p.status));
    EXPECT_EQ(WEXITSTATUS(p.status), 0) << qvtest::read_file(dir.file("err.log"));
}

// Bytes the program's connections to the X server (unix sockets) hold
// unread, -1 when they cannot be listed.
long x_unread(pid_t pid) {
    std::string out;
    if (qvtest::run_command("ss -xpH 2>/dev/null", &out) != 0) return -1;
    long unread = 0;
    const std::string owner = "pid=" + std::to_string(pid) + ",";
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.find(owner) == std::string::npos) continue;
        std::istringstream cols(line);
        std::string netid, state;
        long recv_q = 0;
        if (cols >> netid >> state >> recv_q) unread += recv_q;
    }
    return unread;
}

// The window is shown while the program still starts (its fonts, slow from
// a cold disk or on a loaded machine): a close asked for by then ends the
// program once it is up, with status 0. The program is held in its start by
// its font, a FIFO, until the window manager has passed the close on and the
// program's X thread has read it: the close was dropped there, as no event
// queue took the window's events yet, and the program ran on until a second
// close.
TEST(AppX11, ACloseAskedForWhileItStartsEndsIt) {
    QV_NEED_X();
    qvtest::TempDir dir;
    ASSERT_TRUE(std::filesystem::create_directories(dir.file("DATA/fonts")));
    const std::string font = dir.file("DATA/fonts/DejaVuSans.ttf");
    ASSERT_EQ(mkfifo(font.c_str(), 0600), 0);
    Program p({"--data", dir.file("data")}, dir.file("err.log"), dir.path);
    ASSERT_TRUE(qvgui::x_wait([] { return qvgui::x_viewable("Quorvane"); }, 120000));
    const std::string win = std::to_string(qvgui::x_window_by_name("Quorvane"));
    ASSERT_EQ(qvgui::x_run("wmctrl -i -c " + win), 0);
    // The window manager takes its requests in order: once it has acted on
    // the one after the close, it has sent the close on to the program.
    ASSERT_EQ(qvgui::x_run("wmctrl -i -r " + win + " -b add,above"), 0);
    ASSERT_TRUE(qvgui::x_wait(
        [&] {
            std::string state;
            return qvgui::x_run("xprop -id " + win + " _NET_WM_STATE", &state) == 0 &&
                   state.find("_NET_WM_STATE_ABOVE") != std::string::npos;
        },
        120000));
    ASSERT_TRUE(qvgui::x_wait([&] { return x_unread(p.pid) == 0; }, 120000)) << "the program never read its X connection";
    // the font's reader let go with nothing read, and the name gone: the
    // program goes on with the system's font
    const int writer = open(font.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(unlink(font.c_str()), 0);
    close(writer);
    ASSERT_TRUE(p.wait_exit(120000)) << "the close was lost; " << qvtest::read_file(dir.file("err.log"));
    ASSERT_TRUE(WIFEXITED(p.status));
    EXPECT_EQ(WEXITSTATUS(p.status), 0) << qvtest::read_file(dir.file("err.log"));
}

// A scripted run creates an account on the server program, reaches the
// signed-in screen and photographs it.
TEST(AppX11, ScriptedRegisterReachesTheSignedInScreen) {
    QV_NEED_X();
    qvtest::ServerProc srv({}, true);
    ASSERT_TRUE(srv.start());
    qvtest::TempDir dir;
    const std::string out = shot("signed-in.png");
    std::remove(out.c_str());
    Program p({"--data", dir.file("data"), "--theme", "4", "--host", "127.0.0.1:" + srv.port, "--user", "Grace",
               "--pass", "grace password", "--register", "--autoconnect", "--screenshot", out},
              dir.file("err.log"));
    ASSERT_TRUE(p.wait_exit(240000)) << qvtest::read_file(dir.file("err.log"));
    ASSERT_TRUE(WIFEXITED(p.status));
    EXPECT_EQ(WEXITSTATUS(p.status), 0) << qvtest::read_file(dir.file("err.log"));
    ASSERT_TRUE(qvtest::exists(out)) << qvtest::read_file(dir.file("err.log"));
    std::string size;
    ASSERT_EQ(qvgui::x_run("identify -format '%w %h' '" + out + "'", &size), 0);
    EXPECT_EQ(size, "860 620");
    // the account exists: the data directory holds its key store
    std::string keys;
    EXPECT_EQ(qvtest::run_command("find '" + dir.file("data") + "' -name device.keys", &keys), 0);
    EXPECT_NE(keys.find("device.keys"), std::string::npos);
}

/* ---- the form driven in this process ---- */

struct AppSession : qvapp::ProgramOnX {
    void SetUp() override {
        QV_NEED_X();
        open({"--data", dir.file("data"), "--theme", "4"});
    }

    // Runs the main loop's steps until PRED holds, for at most 60 s.
    template <class F> bool pump_until(F pred) { return qvapp::loop_until(a(), pred); }
    int xdo(const std::string &args) { return qvapp::xdo(args); }
    // A press at the middle of a widget, through the X server.
    void click(int id) {
        float x, y, w, h;
        ASSERT_TRUE(n_gui_widget_screen_rect(a()->gui, id, &x, &y, &w, &h)) << id;
        ASSERT_EQ(xdo("mousemove --window " + std::to_string(win) + " " + std::to_string(int(x + w / 2)) + " " +
                      std::to_string(int(y + h / 2)) + " click 1"),
                  0);
    }
    std::string area(int field) {
        const char *t = n_gui_textarea_get_text(a()->gui, a()->login.area[field]);
        return t ? t : "";
    }
    void type_into(int field, const std::string &text) {
        click(a()->login.area[field]);
        ASSERT_TRUE(pump_until([&] { return n_gui_get_focus(a()->gui) == a()->login.area[field]; }));
        ASSERT_EQ(xdo("type --delay 15 '" + text + "'"), 0);
        ASSERT_TRUE(pump_until([&] { return area(field) == text; })) << area(field);
    }
    int checked(int id) { return n_gui_checkbox_is_checked(a()->gui, id); }
};

TEST_F(AppSession, TypingBoxesModesResizeAndEscape) {
    type_into(QV_LF_SERVER, "127.0.0.1:7420");
    type_into(QV_LF_USER, "alice");
    type_into(QV_LF_PASS, "correct horse");
    login_gui_pull(a());
    EXPECT_STREQ(ui_textfield_text(&a()->login.f_server), "127.0.0.1:7420");
    EXPECT_STREQ(ui_textfield_text(&a()->login.f_user), "alice");
    EXPECT_STREQ(ui_textfield_text(&a()->login.f_pass), "correct horse");

    // "Sign in automatically" brings the other two; clearing "Remember me" takes all three
    click(a()->login.cb_auto);
    ASSERT_TRUE(pump_until([&] { return a()->login.auto_signin == 1; }));
    EXPECT_EQ(a()->login.remember_pass, 1);
    EXPECT_EQ(a()->login.remember_user, 1);
    EXPECT_EQ(checked(a()->login.cb_user) + checked(a()->login.cb_pass) + checked(a()->login.cb_auto), 3);
    click(a()->login.cb_user);
    ASSERT_TRUE(pump_until([&] { return a()->login.remember_user == 0; }));
    EXPECT_EQ(a()->login.remember_pass + a()->login.auto_signin, 0);
    EXPECT_EQ(checked(a()->login.cb_user) + checked(a()->login.cb_pass) + checked(a()->login.cb_auto), 0);
    // "Remember password" brings "Remember me" alone
    click(a()->login.cb_pass);
    ASSERT_TRUE(pump_until([&] { return a()->login.remember_pass == 1; }));
    EXPECT_EQ(a()->login.remember_user, 1);
    EXPECT_EQ(a()->login.auto_signin, 0);

    // create-account mode and back, twice: the confirm area empties, the status clears
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        click(a()->login.btn_secondary);
        ASSERT_TRUE(pump_until([&] { return a()->login.register_mode == 1; }));
        EXPECT_TRUE(n_gui_widget_is_visible(a()->gui, a()->login.area[QV_LF_CONFIRM]));
        EXPECT_STREQ(n_gui_button_get_label(a()->gui, a()->login.btn_primary), "Create account");
        type_into(QV_LF_CONFIRM, "correct");
        set_status(a(), QV_ST_ERROR, "The two passwords do not match.");
        click(a()->login.btn_secondary);
        ASSERT_TRUE(pump_until([&] { return a()->login.register_mode == 0; }));
        EXPECT_FALSE(n_gui_widget_is_visible(a()->gui, a()->login.area[QV_LF_CONFIRM]));
        EXPECT_EQ(area(QV_LF_CONFIRM), "");
        EXPECT_STREQ(a()->status, "");
        EXPECT_STREQ(n_gui_button_get_label(a()->gui, a()->login.btn_primary), "Log in");
    }
    EXPECT_EQ(area(QV_LF_PASS), "correct horse");

    // a resize lays the form out again, centred, at the new scale
    ASSERT_EQ(xdo("windowsize --sync " + std::to_string(win) + " 1200 900"), 0);
    ASSERT_TRUE(pump_until([&] { return a()->disp_w == 1200 && a()->disp_h == 900 && !a()->redraw; }));
    EXPECT_NEAR(a()->scale, 1.25f, 1e-4);
    N_GUI_WINDOW *form = n_gui_get_window(a()->gui, a()->login.win);
    ASSERT_NE(form, nullptr);
    float w, h, x, y;
    login_gui_metrics(a(), &w, &h, &x, &y);
    EXPECT_FLOAT_EQ(form->w, 360 * 1.25f);
    EXPECT_FLOAT_EQ(form->x, (1200 - form->w) / 2);
    EXPECT_FLOAT_EQ(form->y, y);
    // the pointer away from every button, so that none shows its hover look
    ASSERT_EQ(xdo("mousemove --window " + std::to_string(win) + " 5 5"), 0);
    ASSERT_TRUE(pump_until([&] { return a()->mouse.x == 5 && a()->mouse.y == 5 && !a()->redraw; }));
    ASSERT_EQ(capture(a(), shot("login-resized.png").c_str()), 0);
    EXPECT_TRUE(qvgui::matches_golden("login-resized.png", 600));

    // Escape on the login form ends the loop
    ASSERT_EQ(xdo("key Escape"), 0);
    ASSERT_TRUE(pump_until([&] { return a()->running == 0; }));
}

}  // namespace

namespace {

// Pixels that differ between two screenshots under shots_dir(), outside the
// box X, Y, W, H when W > 0; -1 when the comparison could not run.
long pixels_apart(const std::string &a, const std::string &b, int x = 0, int y = 0, int w = 0, int h = 0) {
    const std::string dir = qvgui::shots_dir() + "/";
    std::string cmd = "convert " + dir + a + " " + dir + b + " -compose difference -composite";
    if (w > 0)
        cmd += " -fill black -draw 'rectangle " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(x + w - 1) +
               "," + std::to_string(y + h - 1) + "'";
    std::string out;
    cmd += " -separate -evaluate-sequence max -threshold 0 -format '%[fx:round(mean*w*h)]' info: 2>&1";
    if (qvgui::x_run(cmd, &out) != 0) return -1;
    char *end = nullptr;
    const long n = std::strtol(out.c_str(), &end, 10);
    return end != out.c_str() ? n : -1;
}

}  // namespace

// A blink on the login form shows only the focused field's box, and what
// the window then shows is what a whole frame would: the caret's two looks
// alternate inside the box, and nothing outside it moves. The first blink
// after a flip draws the whole frame (the flip left the back buffer
// undefined); later ones draw each look once and put it back after that.
TEST_F(AppSession, ACaretBlinkShowsOnlyItsBoxAndTheSamePixels) {
    if (!a()->present.copy_sub_buffer) GTEST_SKIP() << "no GLX_MESA_copy_sub_buffer here: every blink is a whole frame";
    click(a()->login.area[QV_LF_USER]);
    ASSERT_TRUE(pump_until([&] { return n_gui_get_focus(a()->gui) == a()->login.area[QV_LF_USER]; }));
    al_stop_timer(a()->timer);
    qvgui::FakeClock clock(5000.0);  // the caret shows in the first half of each second after an edit
    auto *td = static_cast<N_GUI_TEXTAREA_DATA *>(n_gui_get_widget(a()->gui, a()->login.area[QV_LF_USER])->data);
    td->last_edit = 5000.0;
    // what the driver sent is in the X server before another client looks
    auto settle = [&] { XSync(static_cast<Display *>(a()->present.current_display()), False); };
    app_draw_frame(a(), 5000.0);  // caret shown, by a flip
    settle();
    ASSERT_TRUE(qvgui::x_wait([&] { return qvgui::x_screenshot(win, "blink-whole.png"); }, 60000));
    const char *names[] = {"blink-1.png", "blink-2.png", "blink-3.png", "blink-4.png"};
    for (int i = 0; i < 4; i++) {
        const double t = 5000.5 + 0.5 * i;  // hidden, shown, hidden, shown
        clock.set(t);
        ASSERT_EQ(app_draw_caret_frame(a(), t), 1) << i;
        settle();
        ASSERT_TRUE(qvgui::x_screenshot(win, names[i])) << i;
    }
    const int32_t *box = a()->caret_box_at;
    ASSERT_GT(box[2], 0);
    EXPECT_EQ(pixels_apart("blink-whole.png", "blink-2.png"), 0);  // the shown look, drawn into the box
    EXPECT_EQ(pixels_apart("blink-whole.png", "blink-4.png"), 0);  // and put back
    EXPECT_EQ(pixels_apart("blink-1.png", "blink-3.png"), 0);      // the hidden look, likewise
    EXPECT_GT(pixels_apart("blink-whole.png", "blink-3.png"), 0);  // the caret did blink
    EXPECT_EQ(pixels_apart("blink-whole.png", "blink-3.png", box[0], box[1], box[2], box[3]), 0);  // inside its box only
    // a whole frame afterwards forgets the looks: a scene that changed is never shown from them
    app_draw_frame(a(), 5002.5);
    EXPECT_EQ(a()->caret_box_bmp[0], nullptr);
    EXPECT_EQ(a()->caret_box_bmp[1], nullptr);
}

// Another program's window over ours that takes no focus (a pop-up, here an
// override-redirect window, which the window manager leaves alone), then
// gone: the X server keeps nothing of what it covered, and the part it
// uncovered shows the program's frame again at once, not when the next
// input comes (without a compositor, it held the other window's pixels).
// The clock stands still: on a busy machine the caret would otherwise blink
// between the two pictures and be the only difference.
TEST_F(AppSession, APartAnotherWindowUncoveredIsDrawnAgain) {
    qvgui::FakeClock clock(5000.0);
    ASSERT_EQ(xdo("mousemove --window " + std::to_string(win) + " 5 5"), 0);
    ASSERT_TRUE(pump_until([&] { return a()->mouse.x == 5 && a()->mouse.y == 5 && !a()->redraw; }));
    app_draw_frame(a(), 5000.0);  // what shows now is drawn at the still clock's time
    XSync(static_cast<Display *>(a()->present.current_display()), False);
    ASSERT_TRUE(qvgui::x_wait([&] { return qvgui::x_screenshot(win, "uncover-before.png"); }, 60000));
    const int frames = a()->frame_count;

    Display *other = XOpenDisplay(nullptr);  // a connection of its own, as another program has
    ASSERT_NE(other, nullptr);
    const Window root = DefaultRootWindow(other);
    int rx = 0, ry = 0;
    Window child = 0;
    ASSERT_TRUE(XTranslateCoordinates(other, static_cast<Window>(win), root, 0, 0, &rx, &ry, &child));
    XSetWindowAttributes at{};
    at.override_redirect = True;
    at.background_pixel = WhitePixel(other, DefaultScreen(other));
    // away from the pointer, which would otherwise leave our window for it
    const Window cover = XCreateWindow(other, root, rx + 100, ry + 100, 300, 200, 0, CopyFromParent, InputOutput,
                                       CopyFromParent, CWOverrideRedirect | CWBackPixel, &at);
    XMapRaised(other, cover);
    XSync(other, False);
    XDestroyWindow(other, cover);
    XSync(other, False);
    XCloseDisplay(other);

    ASSERT_TRUE(pump_until([&] { return a()->frame_count > frames && !a()->redraw; }))
        << "no frame after the window was uncovered";
    XSync(static_cast<Display *>(a()->present.current_display()), False);
    usleep(700000); ASSERT_TRUE(pump_until([&] { return !a()->redraw; })); ASSERT_TRUE(qvgui::x_screenshot(win, "uncover-after.png"));
    EXPECT_EQ(pixels_apart("uncover-before.png", "uncover-after.png"), 0);
}
