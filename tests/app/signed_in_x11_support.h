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

#include "app.h"
#include "screen_newgroup.h"
#include "screen_roster.h"
#include "ui_edit_support.h"
#include "ui_palette.h"
#include "worker.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace qvsigned {

inline constexpr int W = 620, H = 620;
// Windows of this width, GAP apart, lie side by side, none over another: a
// click at a spot another window covers goes to that one, never to the
// program it was meant for.
inline constexpr int SIDE_W = 420, GAP = 10;

using qvapp::Person;

struct Box {
    float x = 0, y = 0, w = 0, h = 0;
    std::string label;
};

// The labels of one frame's marks TEXT, in the order drawn.
inline std::vector<Box> boxes_of(const std::string &text) {
    std::vector<Box> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream b(line);
        Box m;
        if ((b >> m.x >> m.y >> m.w >> m.h) && b.get() == ' ' && std::getline(b, m.label)) out.push_back(m);
    }
    return out;
}
// The labels of the last frame written to FILE, in the order drawn.
inline std::vector<Box> boxes_in(const std::string &file) { return boxes_of(qvtest::read_file(file)); }
// Whether a frame of BS drew a label that starts PREFIX.
inline bool drew_prefix(const std::vector<Box> &bs, const std::string &prefix) {
    return std::any_of(bs.begin(), bs.end(), [&](const Box &b) { return b.label.rfind(prefix, 0) == 0; });
}

// The last frame's marks in FILE and which frame wrote them: each frame
// writes its marks aside and renames them over FILE, so a new frame's file
// is a new inode (made while the one before was still there).
inline bool frame_in(const std::string &file, ino_t *frame, std::vector<Box> *out) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    std::string text;
    char buf[4096];
    ssize_t n = 0;
    const bool got = ::fstat(fd, &st) == 0;
    while (got && (n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (!got || n < 0) return false;
    *frame = st.st_ino;
    *out = boxes_of(text);
    return true;
}

// Where the program puts the list's name field and "+" and the new
// group's fields in a window of SIDE_W x H: its layout code on a record of
// that size, drawn into memory.
struct FormMap {
    qvgui::BitmapPtr target = qvgui::memory_bitmap(SIDE_W, H);
    std::unique_ptr<quorvane_app> app = std::make_unique<quorvane_app>();
    quorvane_app *r = app.get();
    FormMap() {
        qvapp::window_record(r, SIDE_W, H);
        al_set_target_bitmap(target.get());
        r->screen = QV_SCR_ROSTER;
        ui_roster_draw(r);
        r->screen = QV_SCR_NEWGROUP;
        ui_newgroup_draw(r);
    }
    ~FormMap() { app_shutdown(r); }
    bool ok() const { return r->font && r->roster.win >= 0 && r->newgroup.win >= 0; }
    Box box(int id) const {
        Box b;
        n_gui_widget_screen_rect(r->gui, id, &b.x, &b.y, &b.w, &b.h);
        return b;
    }
};

// What no window of a suite is about, made through the records of three
// people signed in here (SignedIn::signed_in_here): the first one's direct
// chat with the second, in which the first wrote HELLO, and the first one's
// group "Trio" with the other two, which all three hold with its three
// members.
struct Trio {
    std::vector<quorvane_app *> r;
    uint8_t chat[16] = {}, group[16] = {};
    quorvane_app *a(int i) const { return r[static_cast<size_t>(i)]; }
    template <class F> bool until(F pred) const { return qvapp::tick_all_until({a(0), a(1), a(2)}, pred); }
    void make(Person *const ps[3], const char *hello) {
        ASSERT_EQ(r.size(), 3u);
        quorvane_app *first = a(0);
        ASSERT_EQ(quorvane_app_dm_user(first, a(1)->self_id, ps[1]->name.c_str()), 0);
        ASSERT_TRUE(until([&] { return quorvane_worker_find_dm(first->worker, a(1)->self_id, chat) == 1; })) << first->status;
        ASSERT_EQ(quorvane_worker_send_text(first->worker, chat, hello), 0);
        ASSERT_TRUE(until([&] { return quorvane_worker_msg_count(a(1)->worker, chat) >= 1; }));
        quorvane_app_open_newgroup(first);
        std::snprintf(first->newgroup.ng_name, sizeof first->newgroup.ng_name, "Trio");
        for (int i = 1; i < 3; i++) {
            std::snprintf(first->newgroup.ng_add, sizeof first->newgroup.ng_add, "%s", ps[i]->name.c_str());
            quorvane_app_newgroup_add(first);
            ASSERT_TRUE(until([&] { return !first->newgroup.ng_lookup; }));
        }
        ASSERT_EQ(first->newgroup.ng_count, 2) << first->status;
        quorvane_app_newgroup_create(first);
        std::memcpy(group, first->conv_id, 16);
        ASSERT_TRUE(until([&] {
            for (int i = 0; i < 3; i++)
                if (quorvane_worker_conv_member_count(a(i)->worker, group) != 3) return false;
            return true;
        }));
    }
};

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
        ASSERT_TRUE(qvapp::place_new_window(before, x, &p.win)) << p.log();
    }
    // P's program in the SLOT-th place of a row of windows side by side.
    void start_side(Person &p, int slot, const std::vector<std::string> &more = {}) { start(p, slot * (SIDE_W + GAP), more, SIDE_W); }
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
    // Until P's last frame drew a label that starts PREFIX.
    ::testing::AssertionResult shows_prefix(const Person &p, const std::string &prefix) {
        return shows(p, "\"" + prefix + "…\"", [&](const std::vector<Box> &bs) { return drew_prefix(bs, prefix); });
    }
    // The box P's last frame drew as LABEL (the last one drawn, as the
    // program finds it: a menu over a button of the same name), once it drew one.
    ::testing::AssertionResult box(const Person &p, const std::string &label, Box *out) {
        return shows(p, "\"" + label + "\"", [&](const std::vector<Box> &bs) {
            const auto it = std::find_if(bs.rbegin(), bs.rend(), [&](const Box &b) { return b.label == label; });
            return it != bs.rend() && (*out = *it, true);
        });
    }
    // The box PICK finds among P's marks, once two frames one after the
    // other drew it at the same place. A frame's marks are where that frame
    // drew; the next one may have moved it (a row pushed down by an answer
    // that came, a form laid out again for what was typed), and a click
    // aimed by the marks of a frame whose layout the next one changed lands
    // beside it. The pointer is nudged at the window's edge, where nothing
    // is, so that an idle window draws another frame.
    template <class F> ::testing::AssertionResult steady(const Person &p, const std::string &what, F pick, Box *out) {
        ino_t seen = 0;
        bool have = false;
        Box last;
        int nudge = 0;
        if (qvgui::x_wait(
                [&] {
                    ino_t frame = 0;
                    std::vector<Box> bs;
                    Box b;
                    if (frame_in(p.marks(), &frame, &bs) && frame != seen) {
                        const bool found = pick(bs, &b);
                        if (found && have && b.x == last.x && b.y == last.y && b.w == last.w && b.h == last.h) return *out = b, true;
                        seen = frame;
                        have = found;
                        last = b;
                    }
                    (void)qvgui::x_pointer_to(p.win, 2 + (nudge++ & 1), H - 2);
                    return false;
                },
                120000))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << p.name << "'s window never drew " << what << " at one place in two frames; its last marks:\n"
                                             << qvtest::read_file(p.marks()) << "\nits log: " << p.log();
    }
    // A click on the middle of what PICK finds, once it stays where it is.
    template <class F> ::testing::AssertionResult click_steady(const Person &p, const std::string &what, F pick) {
        Box b;
        ::testing::AssertionResult r = steady(p, what, pick, &b);
        if (r && click(p, static_cast<int>(b.x + b.w / 2), static_cast<int>(b.y + b.h / 2)) != 0)
            return ::testing::AssertionFailure() << "the click on " << what << " failed";
        return r;
    }
    // A click on the box P's frames draw as LABEL (the last one drawn, as in box()).
    ::testing::AssertionResult click_mark(const Person &p, const std::string &label) {
        return click_steady(p, "\"" + label + "\"", [&](const std::vector<Box> &bs, Box *b) {
            const auto it = std::find_if(bs.rbegin(), bs.rend(), [&](const Box &m) { return m.label == label; });
            return it != bs.rend() && (*b = *it, true);
        });
    }
    // A click on the list's "+", then on its menu's row LABEL once frames
    // drew the menu. The list may draw a button of that name itself (an
    // instance's "Browse channels…"), and frames a slow program drew before
    // it took the "+" still showed only that one: the click aimed there came
    // after the menu had opened, and only closed it. The menu's rows are
    // drawn last, from "New group…", which nothing else on the list draws.
    ::testing::AssertionResult menu(const Person &p, const std::string &label) {
        ::testing::AssertionResult r = click_mark(p, "+");
        if (!r) return r;
        return click_steady(p, "the \"+\" menu's \"" + label + "\"", [&](const std::vector<Box> &bs, Box *b) {
            const auto rows = std::find_if(bs.begin(), bs.end(), [](const Box &m) { return m.label == "New group…"; });
            const auto it = std::find_if(rows, bs.end(), [&](const Box &m) { return m.label == label; });
            return it != bs.end() && (*b = *it, true);
        });
    }
    // The first box P's frames draw whose label starts PREFIX, once it stays where it is.
    ::testing::AssertionResult first(const Person &p, const std::string &prefix, Box *out) {
        return steady(p, "\"" + prefix + "…\"", [&](const std::vector<Box> &bs, Box *b) {
            const auto it = std::find_if(bs.begin(), bs.end(), [&](const Box &m) { return m.label.rfind(prefix, 0) == 0; });
            return it != bs.end() && (*b = *it, true);
        }, out);
    }
    // A click on the first thing P's window drew with a label starting PREFIX.
    ::testing::AssertionResult click_first(const Person &p, const std::string &prefix) {
        Box b;
        auto r = first(p, prefix, &b);
        if (r && click(p, static_cast<int>(b.x + b.w / 2), static_cast<int>(b.y + b.h / 2)) != 0)
            return ::testing::AssertionFailure() << "the click on \"" << prefix << "\" failed";
        return r;
    }
    // A click on the button BUTTON of the row P's frames draw as ROW (the
    // button whose middle lies inside that row's box; other rows have one of
    // the same label), once it stays where it is.
    ::testing::AssertionResult click_in_row(const Person &p, const std::string &row, const std::string &button) {
        return click_steady(p, "\"" + button + "\" on the row \"" + row + "\"", [&](const std::vector<Box> &bs, Box *out) {
            for (const Box &r : bs) {
                if (r.label != row) continue;
                for (const Box &b : bs) {
                    const float mx = b.x + b.w / 2, my = b.y + b.h / 2;
                    if (b.label == button && mx >= r.x && mx <= r.x + r.w && my >= r.y && my <= r.y + r.h) return *out = b, true;
                }
            }
            return false;
        });
    }
    // A click on the middle of the field F of P's window, until the window
    // draws it with the focus (its border in the focus colour of the palette
    // in use): the window manager holds a press until it has seen it, and
    // keys typed after the click on a loaded machine reached the program
    // before the press did, into the field that had the focus.
    ::testing::AssertionResult click_field(const Person &p, const Box &f) {
        if (click(p, static_cast<int>(f.x + f.w / 2), static_cast<int>(f.y + f.h / 2)) != 0)
            return ::testing::AssertionFailure() << "the click on the field failed";
        qvgui::XPicture look;
        const uiedit::Rgb ring = uiedit::slot_rgb(UI_COL_INPUT_FOCUS);
        if (qvgui::x_wait(
                [&] {
                    return look.grab(p.win) && look.bitmap() &&
                           uiedit::count_rgb(look.bitmap(), ring, static_cast<int>(f.x - 1), static_cast<int>(f.y - 1),
                                             static_cast<int>(f.x + f.w + 1), static_cast<int>(f.y + f.h + 1)) > f.w;
                },
                120000))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << p.name << "'s field never took the focus" << p.log();
    }
    // The wheel turned down over P's window (of SIDE_W) until the end of what it lists shows.
    int to_end(const Person &p) {
        return act(p, "mousemove --window " + std::to_string(p.win) + " " + std::to_string(SIDE_W / 2) + " " + std::to_string(H - 60) +
                          " click --repeat 20 --delay 20 5");
    }
    // P makes the channel NAME on the new-channel screen, from the "+"
    // menu's directory, listed there when LISTED; its chat opens.
    void new_channel(const Person &p, const std::string &name, bool listed) {
        ASSERT_TRUE(menu(p, "Browse channels…"));
        ASSERT_TRUE(click_mark(p, "New channel"));
        ASSERT_TRUE(click_mark(p, "channel name"));
        ASSERT_EQ(type(p, name), 0);
        if (listed) {
            ASSERT_TRUE(click_mark(p, "Public"));
        }
        ASSERT_TRUE(click_mark(p, "Create channel"));
    }
    // P's channel directory, from the "+" menu, refreshed until it lists
    // NAME: a channel made a moment ago may come after the first answer.
    void directory_lists(const Person &p, const std::string &name) {
        ASSERT_TRUE(menu(p, "Browse channels…"));
        ASSERT_TRUE(qvgui::x_wait(
            [&] {
                if (drawn_now(p, name)) return true;
                if (drawn_now(p, "Refresh")) (void)click_mark(p, "Refresh");
                return false;
            },
            120000))
            << p.name << "'s directory never listed " << name << "; its last marks:\n" << qvtest::read_file(p.marks());
    }
    // PEOPLE signed in here, headless, on their data: each one's id is
    // kept, and SETUP is given their records before they sign out (what no
    // screen makes, or what a case does not drive).
    template <class F> void signed_in_here(const std::vector<Person *> &people, F setup) {
        std::vector<std::unique_ptr<quorvane_app>> r;
        for (Person *p : people) {
            r.push_back(std::make_unique<quorvane_app>());
            qvapp::make_headless(r.back().get(), p->data());
            qvapp::fill_login(r.back().get(), srv.port, p->name);
            login_submit(r.back().get());
        }
        std::vector<quorvane_app *> apps;
        for (auto &x : r) apps.push_back(x.get());
        bool in = true;
        for (quorvane_app *a : apps) in = in && qvapp::tick_all_until({a}, [&] { return a->signed_in != 0; });
        for (size_t i = 0; in && i < people.size(); i++) std::memcpy(people[i]->id, apps[i]->self_id, 16);
        if (in) setup(apps);
        for (quorvane_app *a : apps) app_shutdown(a);
        if (!in) FAIL() << "not everyone signed in";
    }
    static bool drawn_now(const Person &p, const std::string &label) {
        const std::vector<Box> bs = boxes_in(p.marks());
        return std::any_of(bs.begin(), bs.end(), [&](const Box &b) { return b.label == label; });
    }
};

}  // namespace qvsigned
