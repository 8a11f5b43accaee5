// People of a suite who were registered once (registered_support.h) and
// whose `quorvane` processes sign themselves in from the command line, on
// the suite's own X server (with openbox) and the project's server, both
// stopped by pid. Everything a person does after that goes through the X
// server (xdotool clicks, typing and keys) at the places the program said
// its last frame drew things (QV_MARKS_FILE); what is checked is read there
// too. Included by the suites inside their unnamed namespace, after making
// their X server.
#pragma once

#include "app_support.h"
#include "app_x11_support.h"
#include "engine_support.h"
#include "gui_bench.h"
#include "qv_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace qvsigned {

inline constexpr int W = 620, H = 620;

struct Person {
    explicit Person(const char *who) : name(who) {}
    std::string name;
    qvtest::TempDir dir;
    std::unique_ptr<qvapp::Program> program;
    unsigned long win = 0;
    uint8_t id[16] = {};
    std::string data() const { return dir.file("data"); }
    std::string marks() const { return dir.file("marks"); }
    std::string log() const { return qvtest::read_file(dir.file("err.log")); }
};

struct Box {
    float x = 0, y = 0, w = 0, h = 0;
    std::string label;
};

// The labels of the last frame written to FILE, in the order drawn.
inline std::vector<Box> boxes_in(const std::string &file) {
    std::vector<Box> out;
    std::istringstream in(qvtest::read_file(file));
    for (std::string line; std::getline(in, line);) {
        std::istringstream b(line);
        Box m;
        if ((b >> m.x >> m.y >> m.w >> m.h) && b.get() == ' ' && std::getline(b, m.label)) out.push_back(m);
    }
    return out;
}

struct SignedIn : ::testing::Test {
    qvgui::AllegroScope al;
    qvtest::ServerProc srv{{}, true};

    // P's program started on its data, signing itself in (MORE: options it
    // gets besides, "--register" for one not registered yet), its window of
    // WIDTH x H at X. A program started again on the same data must not be
    // read from the marks the one before it left.
    void start(Person &p, int x, const std::vector<std::string> &more = {}, int width = W) {
        std::remove(p.marks().c_str());
        const std::vector<unsigned long> before = qvgui::x_windows_named("Quorvane");
        p.win = 0;
        std::vector<std::string> args{"--data", p.data(), "--theme", "1", "--winsize", std::to_string(width) + "x" + std::to_string(H), "--host",
                                      "127.0.0.1:" + srv.port, "--user", p.name, "--pass", qvapp::kPassword, "--autoconnect"};
        args.insert(args.end(), more.begin(), more.end());
        p.program = std::make_unique<qvapp::Program>(args, p.dir.file("err.log"), p.dir.path, std::vector<std::string>{}, nullptr,
                                                     std::vector<std::string>{"QV_MARKS_FILE=" + p.marks()});
        ASSERT_GT(p.program->pid, 0);
        ASSERT_TRUE(qvgui::x_wait(
            [&] {
                for (unsigned long id : qvgui::x_windows_named("Quorvane"))
                    if (std::find(before.begin(), before.end(), id) == before.end()) p.win = id;
                return p.win != 0;
            },
            120000))
            << p.log();
        ASSERT_EQ(qvapp::xdo("windowmove " + std::to_string(p.win) + " " + std::to_string(x) + " 0"), 0);
        // where the window manager first put it, it may lie under another
        // window, which would take the clicks meant for it
        ASSERT_TRUE(qvgui::x_wait(
            [&] {
                const int at = qvgui::x_info_field(qvgui::x_window_info(p.win), "Absolute upper-left X:  ");
                return at != -1 && std::abs(at - x) <= 40;
            },
            60000));
    }
    int act(const Person &p, const std::string &what) { return qvapp::xdo("windowactivate --sync " + std::to_string(p.win) + " " + what); }
    int click(const Person &p, int x, int y) {
        return act(p, "mousemove --window " + std::to_string(p.win) + " " + std::to_string(x) + " " + std::to_string(y) + " click 1");
    }
    int type(const Person &p, const std::string &text) { return act(p, "type --window " + std::to_string(p.win) + " '" + text + "'"); }
    int key(const Person &p, const std::string &k) { return act(p, "key --window " + std::to_string(p.win) + " " + k); }
    // Until P's last frame drew what PRED finds among its labels.
    template <class F> ::testing::AssertionResult shows(const Person &p, const std::string &what, F pred) {
        if (qvgui::x_wait([&] { return pred(boxes_in(p.marks())); }, 120000)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << p.name << "'s window never drew " << what << "; its last marks:\n"
                                             << qvtest::read_file(p.marks()) << "\nits log: " << p.log();
    }
    // The box P's last frame drew as LABEL (the last one drawn, as the
    // program finds it: a menu over a button of the same name), once it drew one.
    ::testing::AssertionResult box(const Person &p, const std::string &label, Box *out) {
        return shows(p, "\"" + label + "\"", [&](const std::vector<Box> &bs) {
            const auto it = std::find_if(bs.rbegin(), bs.rend(), [&](const Box &b) { return b.label == label; });
            return it != bs.rend() && (*out = *it, true);
        });
    }
    ::testing::AssertionResult click_mark(const Person &p, const std::string &label) {
        Box b;
        ::testing::AssertionResult r = box(p, label, &b);
        if (r && click(p, static_cast<int>(b.x + b.w / 2), static_cast<int>(b.y + b.h / 2)) != 0)
            return ::testing::AssertionFailure() << "the click on \"" << label << "\" failed";
        return r;
    }
    static bool drawn_now(const Person &p, const std::string &label) {
        const std::vector<Box> bs = boxes_in(p.marks());
        return std::any_of(bs.begin(), bs.end(), [&](const Box &b) { return b.label == label; });
    }
};

}  // namespace qvsigned
