// Helpers of the program's X suites, each on its own Xvfb with openbox
// (qvgui::use_x_server): the program's start-up in this process with its
// window shown and activated, and the built program as a child process of
// its own, stopped by pid.
#pragma once

#include "app.h"
#include "app_support.h"
#include "person_support.h"
#include "gui_bench.h"
#include "qv_test_support.h"
#include "ui_palette.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char **environ;

namespace qvapp {

inline int xdo(const std::string &args) { return qvgui::x_run("xdotool " + args); }

// The program window that was not among BEFORE, found and moved to X, then
// seen there: where the window manager first put it, it may lie under
// another window, which would take the clicks meant for it (and a move to
// where it already is would never end a --sync wait).
inline ::testing::AssertionResult place_new_window(const std::vector<unsigned long> &before, int x, unsigned long *win) {
    *win = 0;
    if (!qvgui::x_wait(
            [&] {
                for (unsigned long id : qvgui::x_windows_named("Quorvane"))
                    if (std::find(before.begin(), before.end(), id) == before.end()) *win = id;
                return *win != 0;
            },
            120000))
        return ::testing::AssertionFailure() << "no new window came";
    if (xdo("windowmove " + std::to_string(*win) + " " + std::to_string(x) + " 0") != 0)
        return ::testing::AssertionFailure() << "the window could not be moved";
    if (!qvgui::x_wait(
            [&] {
                const int at = qvgui::x_info_field(qvgui::x_window_info(*win), "Absolute upper-left X:  ");
                return at != -1 && std::abs(at - x) <= 40;
            },
            60000))
        return ::testing::AssertionFailure() << "the window never reached x " << x;
    return ::testing::AssertionSuccess();
}

// The X clipboard holding TEXT while this lives: an xclip of our own in the
// foreground, stopped by its pid. `held` once xclip answers with TEXT.
struct ClipboardHolding {
    qvtest::TempDir dir;
    pid_t pid = -1;
    bool held = false;
    explicit ClipboardHolding(const std::string &text) {
        qvtest::write_file(dir.file("text"), text);
        const std::string file = dir.file("text");
        const char *argv[] = {"xclip", "-quiet", "-selection", "clipboard", file.c_str(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid, argv[0], &fa, nullptr, const_cast<char *const *>(argv), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        held = pid > 0 && qvgui::x_wait(
                              [&] {
                                  std::string out;
                                  return qvgui::x_run("xclip -o -selection clipboard 2>/dev/null", &out) == 0 && out == text;
                              },
                              60000);
    }
    ~ClipboardHolding() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    ClipboardHolding(const ClipboardHolding &) = delete;
    ClipboardHolding &operator=(const ClipboardHolding &) = delete;
};

// Puts PATH into the native file dialog titled TITLE (shown, or about to be)
// and accepts it; true once the dialog has gone. Keys typed one by one were
// lost under load (into a dialog that did not have the keyboard yet, or
// whose field was still being set up), and typing them again did not cure
// it. So each round waits until the dialog is mapped and holds the X input
// focus, opens its location field, pastes the whole path over whatever the
// field holds, and presses Enter; a dialog still there a while later (its
// completion may take an Enter) gets the whole round again. The keys go only
// while the dialog has the focus: a round after it went would type into the
// program's own window.
inline bool pick_in_file_dialog(const std::string &title, const std::string &path, int ms = 120000) {
    ClipboardHolding clip(path);
    if (!clip.held || !qvgui::x_wait([&] { return qvgui::x_viewable(title); }, ms)) return false;
    auto focused = [](unsigned long win) {
        std::string out;
        return qvgui::x_run("xdotool getwindowfocus", &out) == 0 && std::strtoul(out.c_str(), nullptr, 10) == win;
    };
    return qvgui::x_wait(
        [&] {
            const unsigned long win = qvgui::x_window_by_name(title);
            if (!win) return true;
            if (!qvgui::x_viewable(title) || xdo("windowactivate --sync " + std::to_string(win)) != 0 ||
                !qvgui::x_wait([&] { return focused(win); }, 10000))
                return false;
            if (xdo("key ctrl+l ctrl+a ctrl+v Return") != 0) return false;
            return qvgui::x_wait([&] { return qvgui::x_window_by_name(title) == 0; }, 10000);
        },
        ms);
}

// R as the program makes its record for a window of W x H, with its fonts
// and a toolkit context, but drawing into memory: where its layout code puts
// things in the program's window.
inline void window_record(quorvane_app *r, int w, int h) {
    quorvane_app_defaults(r);
    r->disp_w = w;
    r->disp_h = h;
    r->scale = quorvane_ui_scale_for(static_cast<float>(h));
    r->font = load_font_file("DejaVuSans.ttf", quorvane_font_px(r->scale));
    load_md_fonts(r);
    r->gui = n_gui_new_ctx(r->font);
    n_gui_set_display_size(r->gui, w, h);
}

// How many pixels of the box X, Y, W, H in the picture PNG have exactly the
// colour of palette slot SLOT in the current theme; -1 for a picture that
// cannot be read.
inline int pixels_of(const std::string &png, float x, float y, float w, float h, int slot) {
    ALLEGRO_BITMAP *b = al_load_bitmap(png.c_str());
    if (!b) return -1;
    int n = 0;
    for (int py = static_cast<int>(y); py < static_cast<int>(y + h); py++)
        for (int px = static_cast<int>(x); px < static_cast<int>(x + w); px++) {
            unsigned char r, g, bl;
            al_unmap_rgb(al_get_pixel(b, px, py), &r, &g, &bl);
            const uint8_t c[3] = {r, g, bl};
            n += !std::memcmp(c, ui_col(slot), 3);
        }
    al_destroy_bitmap(b);
    return n;
}

// A case with the program started in this process: its window on the
// suite's X server, activated by the window manager; shut down (worker
// stopped, toolkit freed) while the X server is still there.
struct ProgramOnX : ::testing::Test {
    qvtest::TempDir dir;
    std::unique_ptr<quorvane_app> app = std::make_unique<quorvane_app>();
    unsigned long win = 0;
    quorvane_app *a() { return app.get(); }

    // Start-up on ARGS (without the program's name) until the window shows.
    void open(const std::vector<std::string> &args) {
        ASSERT_EQ(start_program(a(), args), 0);
        ASSERT_TRUE(loop_until(a(), [] { return qvgui::x_viewable("Quorvane"); }, 120));
        win = qvgui::x_window_by_name("Quorvane");
        ASSERT_NE(win, 0u);
        ASSERT_EQ(xdo("windowactivate --sync " + std::to_string(win)), 0);
    }
    void TearDown() override {
        app_shutdown(a());
        // now, while the X server is still there: the program leaves this to
        // its exit hook, which here would run after the server was stopped
        al_uninstall_system();
    }
};

// A seeded chat fixture's person (see chat_seed_support.h) started by the
// program's own start-up on ARGS (without the program's name and --data),
// signed in on the seed's server, until the window shows: the window's X id,
// 0 when it never came up.
template <class Seed> unsigned long start_seeded_on_x(Seed &s, std::vector<std::string> args) {
    s.make = [args](quorvane_app *r, const std::string &data) {
        std::vector<std::string> all{"--data", data};
        all.insert(all.end(), args.begin(), args.end());
        ASSERT_EQ(start_program(r, all), 0);
    };
    if (!s.start() || !loop_until(s.dana.a(), [] { return qvgui::x_viewable("Quorvane"); })) return 0;
    return qvgui::x_window_by_name("Quorvane");
}

}  // namespace qvapp
