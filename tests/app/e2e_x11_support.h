// Two people on the desktop program: the project's server and two
// `quorvane` processes on the suite's own X server, driven through it, and
// what the fixture reads back from their windows. Shared by the end-to-end
// suites; each includes it inside its own unnamed namespace after making
// its X server.
#pragma once

#include "app.h"
#include "app_x11_support.h"
#include "chat_seed_support.h"
#include "engine_support.h"
#include "gui_bench.h"
#include "qv_test_support.h"

#include "app_options.h"
#include "screen_roster.h"
#include "ui_chat.h"
#include "ui_edit_support.h"
#include "ui_palette.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>


namespace qve2e {

inline constexpr int W = 620, H = 620, THEME = 1;
inline const char *const kPassword = "a long e2e password";
inline const char *const kFileDialog = "Attach a file";  // the native dialog's title

// Where the program puts things in a window of W x H: its layout code on a
// record of that size with the same fonts, drawn into memory.
struct Map {
    qvgui::BitmapPtr target = qvgui::memory_bitmap(W, H);
    std::unique_ptr<quorvane_app> app = std::make_unique<quorvane_app>();
    quorvane_app *r = app.get();
    // the form before "Create an account" is clicked: its button, the
    // password field, the button that turns it
    int login_primary[4] = {}, login_pass[2] = {}, create_account[2] = {};
    Map() {
        qvapp::window_record(r, W, H);
        login_gui_build(r);
        float x = 0, y = 0, w = 0, h = 0;
        n_gui_widget_screen_rect(r->gui, r->login.btn_primary, &x, &y, &w, &h);
        const float box[4] = {x, y, w, h};
        for (int i = 0; i < 4; i++) login_primary[i] = static_cast<int>(box[i]);
        centre(r->login.area[QV_LF_PASS], &login_pass[0], &login_pass[1]);
        centre(r->login.btn_secondary, &create_account[0], &create_account[1]);
        login_toggle_mode(r);
        r->screen = QV_SCR_ROSTER;
        al_set_target_bitmap(target.get());
        ui_roster_draw(r);  // builds and places the list's top bar
    }
    ~Map() { app_shutdown(r); }
    bool ok() const { return r->font && r->gui && r->login.win >= 0 && r->roster.win >= 0; }
    // the middle of a toolkit widget
    void centre(int id, int *x, int *y) const {
        float bx = 0, by = 0, bw = 0, bh = 0;
        n_gui_widget_screen_rect(r->gui, id, &bx, &by, &bw, &bh);
        *x = static_cast<int>(bx + bw / 2);
        *y = static_cast<int>(by + bh / 2);
    }
    float m() const { return r->scale; }
    float line() const { return static_cast<float>(al_get_font_line_height(r->font)); }
    float row_h() const { return 2 * line() + 20; }
    // the chat's message band, a little inside it (the composer row's
    // height is the tallest it takes)
    float band_top() const { return 56 * m() + line() + 16 * m(); }
    float band_bot() const { return H - 16 * m() - 120 * m(); }
    // the line above an empty composer: "typing…", "online", ...
    float context_top() const {
        chat_composer_geom g{};
        chat_composer_geometry(r, &g);
        return g.top - line();
    }
};

inline bool near(ALLEGRO_BITMAP *b, int x, int y, int slot) {
    return x >= 0 && y >= 0 && x < al_get_bitmap_width(b) && y < al_get_bitmap_height(b) &&
           uiedit::pixel(b, x, y) == uiedit::slot_rgb(slot);
}

// Pixels of palette SLOT in the box X0..X1, Y0..Y1.
inline int count(ALLEGRO_BITMAP *b, int slot, float x0, float y0, float x1, float y1) {
    return uiedit::count_rgb(b, uiedit::slot_rgb(slot), static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1),
                             static_cast<int>(y1));
}

// A bubble as drawn: the first run of palette SLOT down the column just
// inside the bubbles' outer edge (our own at the right, others' at the
// left), where no text reaches, and its width along its top padding.
struct Bubble {
    float x = 0, y = 0, w = 0, h = 0;
};
inline bool find_bubble(ALLEGRO_BITMAP *b, int slot, bool own, float m, float top, float bot, Bubble *out) {
    const int edge = static_cast<int>(own ? W - 16 * m - 3 : 16 * m + 3);
    int y0 = -1, y1 = -1;
    for (int y = static_cast<int>(top); y < static_cast<int>(bot); y++) {
        const bool in = near(b, edge, y, slot);
        if (in && y0 < 0) y0 = y;
        if (!in && y0 >= 0) {
            y1 = y;
            break;
        }
    }
    if (y0 < 0 || y1 < 0) return false;
    int x = edge;
    while (x > 0 && x < W - 1 && near(b, x + (own ? -1 : 1), y0 + 3, slot)) x += own ? -1 : 1;
    out->y = static_cast<float>(y0);
    out->h = static_cast<float>(y1 - y0);
    out->x = static_cast<float>(own ? x : edge - 3);
    out->w = own ? static_cast<float>(edge + 3 - x) : static_cast<float>(x - out->x);
    return true;
}

using qvapp::Person;

// The program's windows shown on the server.
inline std::vector<unsigned long> windows() { return qvgui::x_windows_named("Quorvane"); }

// The app suites' two people (chatseed::Pair) as new users: each runs the
// built program as a child with its window on the suite's X server, and
// registers on the pair's empty server through it.
struct TwoPeople : ::testing::Test {
    qvgui::AllegroScope al;
    qvapp::KitScope kit{THEME};  // the palette the windows are read with
    chatseed::Pair pair{"alice", "bob"};
    Person &alice = pair.s.dana, &bob = pair.erin;
    qvtest::ServerProc &srv = pair.empty_server();

    void SetUp() override {
        QV_NEED_X();
        ASSERT_TRUE(al.ok);
        ASSERT_TRUE(srv.start());
    }

    // Starts P's program and finds its window (the one not known yet), at X.
    // ENV: "NAME=value" entries P's program gets instead of this process's;
    // ARGS: options it gets besides the suite's.
    void start(Person &p, int x, const std::vector<std::string> &env = {}, const std::vector<std::string> &args = {}) {
        const std::vector<unsigned long> before = windows();
        std::remove(p.marks().c_str());  // a program started again is not read from what the one before it drew
        p.install_packs();
        std::vector<std::string> unset, extra{"QV_MARKS_FILE=" + p.marks()};
        for (const std::string &e : env) {
            unset.push_back(e.substr(0, e.find('=')));
            extra.push_back(e);
        }
        std::vector<std::string> all{"--data", p.dir.file("data"), "--theme", std::to_string(THEME), "--winsize",
                                     std::to_string(W) + "x" + std::to_string(H)};
        all.insert(all.end(), args.begin(), args.end());
        p.program = std::make_unique<qvapp::Program>(all, p.dir.file("err.log"), p.dir.path, unset, nullptr, extra);
        ASSERT_GT(p.program->pid, 0);
        ASSERT_TRUE(qvapp::place_new_window(before, x, &p.win)) << qvtest::read_file(p.dir.file("err.log"));
        // the window manager gives a new window the keyboard when it gets
        // to it: once that is seen, it cannot take the keyboard from the
        // other person's window while they type
        ASSERT_TRUE(qvgui::x_wait(
            [&] {
                std::string active;
                return qvgui::x_run("xdotool getactivewindow", &active) == 0 &&
                       std::strtoul(active.c_str(), nullptr, 10) == p.win;
            },
            120000));
    }
    int act(const Person &p, const std::string &what) {
        return qvapp::xdo("windowactivate --sync " + std::to_string(p.win) + " " + what);
    }
    // P's pointer into the bottom-left corner of its window, where no
    // control or row is: no row shows its buttons, nothing its hover.
    int rest(const Person &p) { return act(p, "mousemove --window " + std::to_string(p.win) + " 2 " + std::to_string(H - 2)); }
    int click(const Person &p, int x, int y) {
        return act(p, "mousemove --window " + std::to_string(p.win) + " " + std::to_string(x) + " " + std::to_string(y) + " click 1");
    }
    // Clicks the middle of what P's window drew as LABEL, once a frame of
    // its program has said it drew it.
    ::testing::AssertionResult click_mark(const Person &p, const std::string &label) {
        int x = 0, y = 0;
        if (!qvgui::x_wait([&] { return qvapp::file_mark_centre(p.marks(), label, &x, &y); }, 120000))
            return ::testing::AssertionFailure() << p.name << "'s window drew nothing as \"" << label << "\"; its last marks:\n"
                                                 << qvtest::read_file(p.marks());
        if (click(p, x, y) != 0) return ::testing::AssertionFailure() << "the click on \"" << label << "\" failed";
        return ::testing::AssertionSuccess();
    }
    // The field P's form drew as LABEL, clicked until its window shows it
    // with the focus (its border in the focus colour): a form whose lines
    // grow as answers come moves its fields between a look and a click.
    ::testing::AssertionResult focus_field(const Person &p, const std::string &label) {
        qvgui::XPicture look;
        const bool focused = qvgui::x_wait(
            [&] {
                float x, y, w, h;
                if (!qvapp::file_mark_box(p.marks(), label, &x, &y, &w, &h) || !look.grab(p.win) || !look.bitmap()) return false;
                if (count(look.bitmap(), UI_COL_INPUT_FOCUS, x - 1, y - 1, x + w + 1, y + h + 1) > w) return true;
                (void)click(p, static_cast<int>(x + w / 2), static_cast<int>(y + h / 2));
                return false;
            },
            120000);
        if (focused) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << p.name << "'s \"" << label << "\" never took the focus; its marks:\n" << qvtest::read_file(p.marks());
    }
    // P's last frame drew LABEL.
    static bool drew(const Person &p, const std::string &label) {
        int x, y;
        return qvapp::file_mark_centre(p.marks(), label, &x, &y);
    }
    ::testing::AssertionResult until_drawn(const Person &p, const std::string &label) {
        if (qvgui::x_wait([&] { return drew(p, label); }, 120000)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << p.name << " never drew \"" << label << "\"; its marks:\n"
                                             << qvtest::read_file(p.marks()) << "\nits log: " << qvtest::read_file(p.dir.file("err.log"));
    }
    // P's attach button, then the native file dialog: PATH put into its
    // location field and Enter.
    ::testing::AssertionResult attach(const Person &p, const std::string &path) {
        if (auto r = click_mark(p, "attach"); !r) return r;
        if (!qvgui::x_wait([] { return qvgui::x_viewable(kFileDialog); }, 120000))
            return ::testing::AssertionFailure() << "the file dialog never showed: " << qvtest::read_file(p.dir.file("err.log"));
        const bool closed = qvapp::pick_in_file_dialog(kFileDialog, path);
        if (!closed) {
            qvgui::x_run("import -window root png:'" + qvgui::shots_dir() + "/e2e-dialog-failed.png'");
            return ::testing::AssertionFailure() << "the dialog stayed open: the screen is in e2e-dialog-failed.png";
        }
        return ::testing::AssertionSuccess();
    }
    // Waits until P's window shows what PRED looks for; the last picture
    // looked at is then saved as NAME (and none when the window could not
    // be read at the last look).
    // A wait that has not seen it for a second moves the pointer by a pixel
    // inside P's window, where nothing is (the bottom of the list or the
    // chat), and again each second after: a window whose program has nothing
    // new to draw shows its last frame, and a notice that ran out in between
    // ("typing…") would stay on it. Not at once, so that a look right after
    // a drag does not move the pointer while the program still ends it. A
    // move that fails is said at the end, and the looks go on.
    template <class F> ::testing::AssertionResult seen(const Person &p, const std::string &name, F pred) {
        return seen(p, name, [] { return true; }, pred);
    }
    // The same, for a picture of what P's marks say: only a look taken once
    // SAID (what the marks hold) held is kept. The marks are written once
    // their frame is on the window, so such a look shows that frame or a
    // newer one; a look taken first and checked against the marks after
    // could hold the frame before them.
    template <class S, class F>
    ::testing::AssertionResult seen(const Person &p, const std::string &name, S said, F pred) {
        int nudge = 0;
        auto next_nudge = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        qvgui::XPicture look;
        const bool shown = qvgui::x_wait(
            [&] {
                if (std::chrono::steady_clock::now() >= next_nudge) {
                    const int x = W / 2 + (nudge++ & 1), y = static_cast<int>(H - 140 * quorvane_ui_scale_for(static_cast<float>(H)));
                    if (!qvgui::x_pointer_to(p.win, x, y)) look.why = "the pointer could not be moved";
                    next_nudge = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                }
                const bool before = said();
                if (!look.grab(p.win)) return false;
                ALLEGRO_BITMAP *b = look.bitmap();
                return before && b && pred(b);
            },
            120000);
        const bool saved = look.save(name);
        if (shown && saved) return ::testing::AssertionSuccess();
        if (shown) return ::testing::AssertionFailure() << "the picture " << name << " could not be written";
        // the whole screen as it was, and what the program said
        qvgui::x_run("import -window root png:'" + qvgui::shots_dir() + "/e2e-failed-screen.png'");
        return ::testing::AssertionFailure() << p.name << "'s window never showed it; the last look is in " << name
                                             << (saved ? "" : " (not written)") << (look.why.empty() ? "" : ": " + look.why)
                                             << ", the screen in e2e-failed-screen.png; " << p.name
                                             << "'s log: " << qvtest::read_file(p.dir.file("err.log"));
    }
    // The list is shown: its "+" button, away from the icon on it, in its colour.
    static bool on_list(const Map &map, ALLEGRO_BITMAP *b) {
        const float *plus = map.r->roster.roster_plus;
        return near(b, static_cast<int>(plus[0] + 8 * map.m()), static_cast<int>(plus[1] + 8 * map.m()), UI_COL_SECONDARY);
    }
    // The chat is shown instead: neither the "+" nor the name field is there.
    static bool in_chat(const Map &map, ALLEGRO_BITMAP *b) {
        float x, y, w, h;
        n_gui_widget_screen_rect(map.r->gui, map.r->roster.area, &x, &y, &w, &h);
        return !on_list(map, b) && !near(b, static_cast<int>(x + 0.75f * w), static_cast<int>(y + h / 2), UI_COL_INPUT);
    }
    // "Beginning of conversation" over the first row: muted text in the
    // middle of the band's first line.
    static bool history_start(const Map &map, ALLEGRO_BITMAP *b) {
        return count(b, UI_COL_MUTED, 0.3f * W, map.band_top(), 0.7f * W, map.band_top() + map.line() + 8) > 40;
    }
    // No "typing…" on the line above the composer any more.
    static bool not_typing(const Map &map, ALLEGRO_BITMAP *b) {
        const float y = map.context_top();
        return count(b, UI_COL_MUTED, 16 * map.m(), y, 0.5f * W, y + map.line()) == 0;
    }
    // The line above the composer says something in palette SLOT:
    // "Editing message", "Replying to …".
    static bool context_says(const Map &map, ALLEGRO_BITMAP *b, int slot) {
        const float y = map.context_top();
        return count(b, slot, 16 * map.m(), y, 0.5f * W, y + map.line()) > 30;
    }
    // The field AREA of the form is drawn with the focus: its border in the
    // focus colour (an unfocused field's border is another).
    static bool focused(const Map &map, int area, ALLEGRO_BITMAP *b) {
        float x, y, w, h;
        n_gui_widget_screen_rect(map.r->gui, area, &x, &y, &w, &h);
        return count(b, UI_COL_INPUT_FOCUS, x - 1, y - 1, x + w + 1, y + h + 1) > w;
    }
    // Registers P through the login form: clicks, typing, the button, and
    // "Later" on the recovery key that registering offers. Each
    // step waits for what the one before shows: the form in its "Create an
    // account" mode before a field is clicked (its fields move and the
    // confirmation appears), and each field with the focus before typing (a
    // loaded machine may draw the next frame long after the click).
    // FROM types TO's name into the list's name field and presses Enter: the
    // chat with TO opens in FROM's window.
    void start_chat(const Map &map, const Person &from, const Person &to) {
        int x, y;
        map.centre(map.r->roster.area, &x, &y);
        ASSERT_EQ(click(from, x, y), 0);
        ASSERT_EQ(act(from, "type --delay 20 '" + to.name + "'"), 0);  // type takes every word after it as text
        ASSERT_EQ(act(from, "key Return"), 0);
    }
    // Both programs started side by side and signed up; alice's chat with
    // bob open (its picture saved as SHOT) and TEXT sent in it.
    void alice_writes_to_bob(const Map &map, const std::string &shot, const std::string &text) {
        start(alice, 0);
        start(bob, W + 20);
        sign_up(map, alice);
        sign_up(map, bob);
        start_chat(map, alice, bob);
        ASSERT_TRUE(seen(alice, shot, [&](ALLEGRO_BITMAP *b) { return in_chat(map, b); }));
        ASSERT_EQ(act(alice, "type --delay 20 '" + text + "'"), 0);
        ASSERT_EQ(act(alice, "key Return"), 0);
    }
    // PUT_OFF: "Later" on the recovery key registering offers; else the
    // offer is left open on the screen.
    void sign_up(const Map &map, Person &p, bool put_off = true) {
        const int *lp = map.login_primary;
        ASSERT_TRUE(seen(p, "e2e-login-" + p.name + ".png",
                         [&](ALLEGRO_BITMAP *b) { return near(b, lp[0] + 6, lp[1] + lp[3] / 2, UI_COL_ACCENT); }))
            << qvtest::read_file(p.dir.file("err.log"));
        ASSERT_EQ(click(p, map.create_account[0], map.create_account[1]), 0);
        // the form's first button, lower now, where the sign-in form has its second
        float bx, by, bw, bh;
        n_gui_widget_screen_rect(map.r->gui, map.r->login.btn_primary, &bx, &by, &bw, &bh);
        ASSERT_TRUE(seen(p, "e2e-register-" + p.name + ".png", [&](ALLEGRO_BITMAP *b) {
            return near(b, static_cast<int>(bx + 6), static_cast<int>(by + bh / 2), UI_COL_ACCENT);
        })) << qvtest::read_file(p.dir.file("err.log"));
        const struct {
            int field;
            std::string text;
        } fields[] = {
            {QV_LF_SERVER, "127.0.0.1:" + srv.port}, {QV_LF_USER, p.name}, {QV_LF_PASS, kPassword}, {QV_LF_CONFIRM, kPassword}};
        int x, y;
        for (const auto &f : fields) {
            const int area = map.r->login.area[f.field];
            map.centre(area, &x, &y);
            ASSERT_EQ(click(p, x, y), 0);
            ASSERT_TRUE(seen(p, "e2e-field-" + p.name + "-" + std::to_string(f.field) + ".png",
                             [&](ALLEGRO_BITMAP *b) { return focused(map, area, b); }))
                << qvtest::read_file(p.dir.file("err.log"));
            ASSERT_EQ(act(p, "key ctrl+a BackSpace type --delay 20 '" + f.text + "'"), 0);
        }
        map.centre(map.r->login.btn_primary, &x, &y);
        ASSERT_EQ(click(p, x, y), 0);
        // the new account's recovery key is offered at once
        if (!put_off) return;
        ASSERT_TRUE(click_mark(p, "Later"));
        ASSERT_TRUE(seen(p, "e2e-signed-in-" + p.name + ".png", [&](ALLEGRO_BITMAP *b) { return on_list(map, b); }))
            << qvtest::read_file(p.dir.file("err.log"));
    }
};

// The label of a mark P's last frame drew that begins with PREFIX, or "".
inline std::string mark_from(const Person &p, const std::string &prefix) {
    std::istringstream in(qvtest::read_file(p.marks()));
    for (std::string line; std::getline(in, line);) {
        std::istringstream box(line);
        float x, y, w, h;
        std::string label;
        if (!(box >> x >> y >> w >> h) || box.get() != ' ' || !std::getline(box, label)) continue;
        if (label.rfind(prefix, 0) == 0) return label;
    }
    return "";
}

inline bool ends_with(const std::string &s, const std::string &end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

}  // namespace qve2e
