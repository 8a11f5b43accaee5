// The window tells the truth as a person meets it: the program's own
// start-up and main loop in this process, its window on a private X server
// (with openbox), signed in to the project's server, clicked and typed at
// through the X server.
// - After each click, and after being covered and uncovered by another X
//   window, the window shows what a whole frame of that moment shows: the
//   picture it was left with is compared with a frame the program is made to
//   draw afresh, both read from the X server alike.
// - Two clicks made before the first one's frame are each taken where made,
//   and keys typed at once after a click go to the field it chose.
// - With the server gone, the chat shows the peer's presence as unknown.
// - The reconnect back-off is capped, and a click on the connection notice or
//   a message sent makes an attempt at once: seen by a listener standing
//   where the server was, while the back-off would wait for minutes.
#include "app.h"
#include "app_support.h"
#include "app_x11_support.h"
#include "engine_support.h"
#include "golden_png.h"
#include "gui_bench.h"
#include "qv_test_support.h"
#include "registered_support.h"
#include "ui_edit_support.h"

#include "ui_chat.h"
#include "ui_palette.h"
#include "worker.h"
#include "worker_internal.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>  // last: its macros (None, Status, ...) would name things above

namespace {

auto *xs = qvgui::use_x_server(true);

constexpr int THEME = 1;
// Pixels two pictures of one moment may differ by: the composer's caret may
// blink between them (a line of its height and a pixel or two wide).
constexpr long CARET_PIXELS = 150;

// Nora, who signs in here, and Omar, whom she chats with.
qvapp::RegisteredOnce &people() {
    static qvapp::RegisteredOnce once{{"nora", "omar"}};
    return once;
}

// A picture as a PNG image of the golden checks, to count its differing pixels by their rule.
qvgui::PngImage png_of(const qvgui::XPicture &p) {
    qvgui::PngImage img;
    img.w = p.w;
    img.h = p.h;
    img.px.resize(static_cast<size_t>(p.w) * static_cast<size_t>(p.h) * 4);
    for (size_t i = 0, n = static_cast<size_t>(p.w) * static_cast<size_t>(p.h); i < n; i++) {
        for (int c = 0; c < 3; c++) img.px[i * 4 + c] = static_cast<uint16_t>(p.rgb[i * 3 + c] * 257);
        img.px[i * 4 + 3] = 65535;
    }
    return img;
}

long pixels_apart(const qvgui::XPicture &a, const qvgui::XPicture &b) {
    if (!a.w || !b.w) return -1;
    qvgui::PixelBox box;
    return qvgui::png_pixels_apart(png_of(a), png_of(b), qvgui::GOLDEN_FUZZ, &box);
}

struct SignedIn : qvapp::ProgramOnX {
    qvtest::ServerProc srv{{}, true};
    qvtest::TempDir omar_dir;
    double last_tick = 0;

    void SetUp() override {
        QV_NEED_X();
        std::string why;
        ASSERT_TRUE(people().start_copies(srv, {dir.file("data"), omar_dir.file("data")}, &why)) << why;
    }
    void TearDown() override {
        qv_worker_backoff_ms = 0;
        ProgramOnX::TearDown();
    }
    void sign_in() {
        open({"--data", dir.file("data"), "--theme", std::to_string(THEME), "--host", "127.0.0.1:" + srv.port, "--user",
              "nora", "--pass", qvapp::kPassword, "--autoconnect"});
        ASSERT_TRUE(run_until([&] { return a()->screen == QV_SCR_ROSTER; })) << a()->status;
    }
    // The program's own main loop, a turn at a time, until PRED holds or
    // the generous limit passes.
    template <class F> bool run_until(F pred, double seconds = 120) {
        const double until = al_get_time() + seconds;
        while (al_get_time() < until) {
            app_loop_step(a(), &last_tick);
            if (pred()) return true;
        }
        return false;
    }
    // Nothing owed: no frame asked for, no caret due, no event waiting.
    bool settled() { return !a()->redraw && !a()->caret_due && al_is_event_queue_empty(a()->queue); }
    // A click of BUTTON (xdotool's numbers) at X, Y, until the program's
    // queue holds its release; the loop does not turn here, so the click
    // still waits for its frame. The window manager holds a press until it
    // has seen it, and a move or keys sent meanwhile came to the program
    // first: a second click landed where the pointer went after it.
    bool click_queued(int x, int y, int button = 1) {
        std::unique_ptr<ALLEGRO_EVENT_QUEUE, decltype(&al_destroy_event_queue)> seen{al_create_event_queue(), al_destroy_event_queue};
        if (!seen) return false;
        al_register_event_source(seen.get(), al_get_mouse_event_source());
        if (xdo("mousemove --window " + std::to_string(win) + " " + std::to_string(x) + " " + std::to_string(y) + " click " +
                std::to_string(button)) != 0)
            return false;
        bool released = false;
        return qvgui::x_wait(
            [&] {
                ALLEGRO_EVENT e;
                while (al_get_next_event(seen.get(), &e)) released = released || e.type == ALLEGRO_EVENT_MOUSE_BUTTON_UP;
                return released;
            },
            60000);
    }
    // Until the loop has taken every event up to a move to 3, 3 sent last,
    // and settled: the X server hands the program its events in the order
    // one client sent them.
    bool taken_up_to_the_corner() {
        return qvgui::x_wait(
                   [&] {
                       ALLEGRO_MOUSE_STATE s{};
                       al_get_mouse_state(&s);
                       return s.x == 3 && s.y == 3;
                   },
                   60000) &&
               run_until([&] { return a()->mouse.x == 3 && a()->mouse.y == 3 && settled(); });
    }
    int xdo(const std::string &args) { return qvapp::xdo(args); }
    bool click_at(int x, int y) {
        return xdo("mousemove --window " + std::to_string(win) + " " + std::to_string(x) + " " + std::to_string(y) + " click 1") == 0;
    }
    // The middle of what the last frame drew as LABEL, once a frame has.
    bool find(const char *label, int *x, int *y) {
        return run_until([&] { return qvapp::mark_centre(a(), label, x, y) && settled(); });
    }
    // The window as the X server holds it, once it has taken every frame
    // the program sent it (a round trip on the program's own connection).
    void look(qvgui::XPicture *p) {
        if (a()->present.current_display) XSync(static_cast<Display *>(a()->present.current_display()), False);
        ASSERT_TRUE(p->grab(win)) << p->why;
    }
    // A whole frame drawn afresh, as nothing but a request for one makes it.
    void whole_frame(qvgui::XPicture *p) {
        const int before = a()->frame_count;
        a()->redraw = 1;
        ASSERT_TRUE(run_until([&] { return a()->frame_count > before && settled(); }));
        look(p);
    }
    // The picture the window was left with, settled, against a whole frame
    // drawn afresh at once after it; both are kept as NAME-shown.png and
    // NAME-whole.png.
    void left_as_whole(const std::string &name) {
        ASSERT_TRUE(run_until([&] { return settled(); }));
        qvgui::XPicture shown, whole;
        look(&shown);
        whole_frame(&whole);
        ASSERT_TRUE(shown.save(name + "-shown.png") && whole.save(name + "-whole.png"));
        const std::string dir = qvgui::shots_dir() + "/";
        EXPECT_TRUE(qvgui::matches_golden_file(dir + name + "-whole.png", dir + name + "-shown.png", dir + name + ".diff.png",
                                               CARET_PIXELS))
            << "the window kept a frame other than the whole one";
    }
    // Types NAME into the list's field and starts the chat with Enter.
    void open_chat(const std::string &name) {
        float x, y, w, h;
        ASSERT_TRUE(run_until([&] {
            return a()->roster.win >= 0 && n_gui_widget_screen_rect(a()->gui, a()->roster.area, &x, &y, &w, &h) && settled();
        }));
        ASSERT_TRUE(click_at(static_cast<int>(x + w / 2), static_cast<int>(y + h / 2)));
        ASSERT_TRUE(run_until([&] { return n_gui_get_focus(a()->gui) == a()->roster.area; }));
        ASSERT_EQ(xdo("type --delay 20 '" + name + "'"), 0);
        ASSERT_EQ(xdo("key Return"), 0);
        ASSERT_TRUE(run_until([&] { return a()->screen == QV_SCR_CHAT && a()->conv_open; })) << a()->status;
    }
    // Palette SLOT's pixels on the line above the composer ("online", "typing…").
    int on_context_line(ALLEGRO_BITMAP *b, int slot) {
        app_kit_use(a());
        chat_composer_geom g{};
        chat_composer_geometry(a(), &g);
        const float line = static_cast<float>(al_get_font_line_height(a()->font)), s = a()->scale;
        return uiedit::count_rgb(b, uiedit::slot_rgb(slot), static_cast<int>(16 * s), static_cast<int>(g.top - line),
                                 a()->disp_w / 2, static_cast<int>(g.top));
    }
};

/* ---- item: every change shown whole ---- */

// Each click changes what the window shows, most of them from inside the
// drawing (a button acts as it is drawn): the window is left with the whole
// of the result, never with the frame that was half drawn when the click
// took effect (two buttons of the chat's header over an empty window; the
// list's top bar without its rows; the "Emoji" tab still lit).
TEST_F(SignedIn, EveryClickLeavesTheWholeFrame) {
    sign_in();
    open_chat("omar");
    struct Click {
        const char *name;
        std::function<bool(int *, int *)> where;
        std::function<bool()> done;
    };
    const auto mark = [&](const char *label) { return [this, label](int *x, int *y) { return find(label, x, y); }; };
    const Click clicks[] = {
        {"emoji-button", mark(":)"), [&] { return a()->chat.picker_open != 0; }},
        {"sticker-tab", mark("Stickers"), [&] { return a()->chat.picker.sticker_tab == 1; }},
        {"safety-number", mark("Safety number"), [&] { return a()->screen == QV_SCR_VERIFY; }},
        {"back-to-chat", nullptr, [&] { return a()->screen == QV_SCR_CHAT; }},  // Escape
        {"back-to-list", mark("< Back"), [&] { return a()->screen == QV_SCR_ROSTER; }},
        {"plus-menu", mark("+"), [&] { return a()->roster.menu_open != 0; }},
        {"new-group", mark("New group\xe2\x80\xa6"), [&] { return a()->screen == QV_SCR_NEWGROUP; }},
        {"list-again", nullptr, [&] { return a()->screen == QV_SCR_ROSTER; }},  // Escape
    };
    for (const Click &c : clicks) {
        SCOPED_TRACE(c.name);
        int x = 0, y = 0;
        if (c.where) {
            ASSERT_TRUE(c.where(&x, &y));
            ASSERT_TRUE(click_at(x, y));
        } else {
            ASSERT_EQ(xdo("key Escape"), 0);
        }
        ASSERT_TRUE(run_until(c.done)) << "screen " << a()->screen;
        left_as_whole(std::string("window-") + c.name);
    }
}

// Covered whole by another X window and uncovered, the window is drawn
// again: not left black, nor holding what covered it.
TEST_F(SignedIn, UncoveredWindowIsDrawnAgain) {
    sign_in();
    ASSERT_TRUE(xdo("mousemove --window " + std::to_string(win) + " 5 5") == 0);
    ASSERT_TRUE(run_until([&] { return a()->mouse.x == 5 && a()->mouse.y == 5 && settled(); }));
    qvgui::XPicture before, now;
    whole_frame(&before);
    ASSERT_TRUE(before.save("window-before-cover.png"));

    const std::string info = qvgui::x_window_info(win);
    const int x = qvgui::x_info_field(info, "Absolute upper-left X:  "), y = qvgui::x_info_field(info, "Absolute upper-left Y:  ");
    ASSERT_GE(x, 0);
    ASSERT_GE(y, 0);
    Display *d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const int screen = DefaultScreen(d);
    XSetWindowAttributes at{};
    at.override_redirect = True;  // where it is put, over the window, with no manager's frame
    at.background_pixel = WhitePixel(d, screen);
    const Window cover = XCreateWindow(d, RootWindow(d, screen), x, y, static_cast<unsigned>(before.w), static_cast<unsigned>(before.h), 0,
                                       CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &at);
    XMapRaised(d, cover);
    XSync(d, False);
    // the window reads as something else while covered (the server keeps
    // no picture of a covered part: it reads black)
    EXPECT_TRUE(run_until([&] {
        look(&now);
        return pixels_apart(before, now) > static_cast<long>(now.w) * now.h / 2;
    }, 60)) << "the cover never showed over the window";
    XDestroyWindow(d, cover);
    XSync(d, False);
    XCloseDisplay(d);
    // nothing changed in the program: the window comes back as it was, drawn whole
    const bool back = run_until([&] {
        look(&now);
        const long apart = pixels_apart(before, now);
        return apart >= 0 && apart <= CARET_PIXELS;
    }, 60);
    ASSERT_TRUE(now.save("window-after-cover.png"));
    const std::string dir = qvgui::shots_dir() + "/";
    EXPECT_TRUE(back) << "what the cover left stayed on the window";
    EXPECT_TRUE(qvgui::matches_golden_file(dir + "window-before-cover.png", dir + "window-after-cover.png",
                                           dir + "window-after-cover.diff.png", CARET_PIXELS));
}

// Ticks that came faster than the program took them (a loaded machine, a
// slow build) are one tick, and the frame they ask for is drawn: taken one
// at a time, each step left the rest waiting, and no frame came while the
// queue never emptied. Nor does a tick that came while the step worked hold
// the frame back: a step slower than the timer's period (here one that
// waits for the worker's lock, held by the worker's thread on a loaded
// machine) found the next tick waiting every time and drew nothing.
TEST_F(SignedIn, TicksThatFellBehindStillLeaveAFrame) {
    sign_in();
    ASSERT_TRUE(run_until([&] { return settled(); }));
    for (const bool slow_step : {false, true}) {
        SCOPED_TRACE(slow_step ? "ticks while the step waits for the worker" : "ticks before the step");
        // something moving on its own for the rest of the case: ticks, each asking for a frame
        a()->gui->redraw_until = n_gui_get_time() + 3600;
        al_start_timer(a()->timer);
        const int64_t from = al_get_timer_count(a()->timer);
        // the loop does not turn while a dozen ticks come
        ASSERT_TRUE(qvgui::x_wait([&] { return al_get_timer_count(a()->timer) - from >= 12; }, 60000));
        std::atomic<bool> locked{false}, stepping{false};
        std::thread holder;
        if (slow_step) {
            // the worker's lock, held from before the step until three ticks
            // came after it began (the step waits for the lock meanwhile)
            holder = std::thread([&] {
                pthread_mutex_lock(&a()->worker->mu);
                locked = true;
                while (!stepping) std::this_thread::yield();
                const int64_t at = al_get_timer_count(a()->timer);
                const double until = al_get_time() + 60;
                while (al_get_timer_count(a()->timer) - at < 3 && al_get_time() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                pthread_mutex_unlock(&a()->worker->mu);
            });
            while (!locked) std::this_thread::yield();
        }
        const int32_t frames = a()->frame_count;
        stepping = true;
        app_loop_step(a(), &last_tick);
        if (holder.joinable()) holder.join();
        EXPECT_EQ(a()->frame_count, frames + 1) << "the step left ticks waiting and drew nothing";
        a()->gui->redraw_until = 0;
        ASSERT_TRUE(run_until([&] { return !al_get_timer_started(a()->timer) && settled(); }));
    }
}

/* ---- item: clicks quicker than the frames ---- */

// Two clicks made before the first one's frame was drawn (a quick hand, a
// slow frame) are each taken where it was made, in order: the second press
// took the waiting click to its own place (or made it a right click's too),
// and the "+" clicked first never opened its menu.
TEST_F(SignedIn, ClicksQuickerThanTheFramesAreEachTakenWhereMade) {
    sign_in();
    ASSERT_TRUE(run_until([&] { return settled(); }));
    const float m = a()->scale;
    int plus_x = 0, plus_y = 0, row_x = 0, row_y = 0;
    ASSERT_TRUE(find("+", &plus_x, &plus_y));
    // where the menu draws its first row: the menu opened once, and closed
    ASSERT_TRUE(click_at(plus_x, plus_y));
    ASSERT_TRUE(find("New group\xe2\x80\xa6", &row_x, &row_y));
    ASSERT_EQ(xdo("key Escape"), 0);
    ASSERT_TRUE(run_until([&] { return !a()->roster.menu_open && settled(); }));
    ASSERT_EQ(a()->screen, QV_SCR_ROSTER);
    struct Case {
        const char *name;
        int x, y, button;  // the second click; xdotool's buttons: 1 left, 3 right
        std::function<bool()> done;
    };
    const Case cases[] = {
        {"a right click on the empty list", a()->disp_w / 2, a()->disp_h - static_cast<int>(40 * m), 3,
         [&] { return a()->roster.menu_open == 1 && a()->screen == QV_SCR_ROSTER; }},
        {"a click on the menu's first row", row_x, row_y, 1,
         [&] { return a()->screen == QV_SCR_NEWGROUP; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // both clicks, and a move after them, reach the program's queue
        // before the loop turns again: no frame can come between them
        ASSERT_TRUE(click_queued(plus_x, plus_y));
        ASSERT_TRUE(click_queued(c.x, c.y, c.button));
        ASSERT_EQ(xdo("mousemove --window " + std::to_string(win) + " 3 3"), 0);
        ASSERT_TRUE(taken_up_to_the_corner());
        EXPECT_TRUE(c.done()) << "menu " << a()->roster.menu_open << ", screen " << a()->screen;
        // back to the bare list (Escape there would sign out)
        if (a()->roster.menu_open || a()->screen != QV_SCR_ROSTER) {
            ASSERT_EQ(xdo("key Escape"), 0);
        }
        ASSERT_TRUE(run_until([&] { return a()->screen == QV_SCR_ROSTER && !a()->roster.menu_open && settled(); }));
    }
}

// Text typed at once after a click goes to the field the click chose, its
// frame still to come (a quick hand, a slow frame): the composer and the
// picker's search field take the focus only as they are drawn, and the keys
// behind the waiting click went to the field that had it before.
TEST_F(SignedIn, KeysTypedAtOnceAfterAClickGoToTheFieldItChose) {
    sign_in();
    open_chat("omar");
    a()->chat.picker_open = 1;
    a()->redraw = 1;
    ASSERT_TRUE(run_until([&] { return a()->chat.picker_box.h > 0 && settled(); }));
    const float s = a()->scale;
    const std::function<void(int *, int *)> composer = [&](int *x, int *y) {
        *x = static_cast<int>(a()->chat.comp_x + a()->chat.comp_w / 2);
        *y = static_cast<int>(a()->chat.comp_y + a()->chat.comp_h / 2);
    };
    // the search field lies 58 below the panel's top, 40 high, across it
    const std::function<void(int *, int *)> search = [&](int *x, int *y) {
        *x = static_cast<int>(a()->chat.picker_box.x + a()->chat.picker_box.w / 2);
        *y = static_cast<int>(a()->chat.picker_box.y + 78 * s);
    };
    struct Case {
        const char *name, *typed;
        const std::function<void(int *, int *)> &field;
        const char *in_composer, *in_search;
    };
    const Case cases[] = {
        {"the composer", "wave", composer, "wave", ""},
        {"the picker's search field", "smile", search, "wave", "smile"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int x = 0, y = 0;
        c.field(&x, &y);
        // the click, the keys and a move after them reach the program's
        // queue before the loop turns again: no frame can come between them
        ASSERT_TRUE(click_queued(x, y));
        ASSERT_EQ(xdo("type --delay 20 '" + std::string(c.typed) + "'"), 0);
        ASSERT_EQ(xdo("mousemove --window " + std::to_string(win) + " 3 3"), 0);
        ASSERT_TRUE(taken_up_to_the_corner());
        EXPECT_STREQ(ui_composer_text(&a()->chat.composer), c.in_composer);
        EXPECT_STREQ(ui_textfield_text(&a()->chat.picker.search), c.in_search);
    }
}

/* ---- item: presence while the link is down ---- */

// Omar is online and Nora's chat says so in green; the server goes: the
// chat says it is reconnecting, and no longer that he is online.
TEST_F(SignedIn, PresenceIsUnknownWhileDisconnected) {
    sign_in();
    open_chat("omar");
    // a first message makes the two of them members of one conversation on
    // the server, which tells presence to members; he signs in after it
    ASSERT_EQ(xdo("type --delay 20 'hello'"), 0);
    ASSERT_EQ(xdo("key Return"), 0);
    ASSERT_TRUE(run_until([&] { return quorvane_worker_msg_count(a()->worker, a()->conv_id) >= 1 && ui_composer_empty(&a()->chat.composer); }));
    auto omar = std::make_unique<quorvane_app>();
    qvapp::make_headless(omar.get(), omar_dir.file("data"));
    qvapp::fill_login(omar.get(), srv.port, "omar");
    login_submit(omar.get());
    ASSERT_TRUE(qvapp::tick_all_until({omar.get()}, [&] { return omar->screen == QV_SCR_ROSTER; })) << omar->status;
    qvgui::XPicture p;
    EXPECT_TRUE(run_until([&] {
        if (!settled()) return false;
        look(&p);
        ALLEGRO_BITMAP *b = p.bitmap();
        return b && on_context_line(b, UI_COL_SUCCESS) > 20;
    })) << "Omar was never shown online";
    ASSERT_TRUE(p.save("window-presence-online.png"));

    ASSERT_GE(srv.stop(), 0);
    ASSERT_TRUE(run_until([&] { return quorvane_app_conn_notice(a()) != nullptr && settled(); }));
    look(&p);
    ASSERT_TRUE(p.save("window-presence-gone.png"));
    ALLEGRO_BITMAP *b = p.bitmap();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(on_context_line(b, UI_COL_SUCCESS), 0) << "still \"online\" with the server gone";
    EXPECT_EQ(quorvane_worker_conv_peer_online(a()->worker, a()->conv_id), 0);
    app_shutdown(omar.get());
}

/* ---- item: reconnecting ---- */

// The back-off's cap reaches the worker, and with it a server that comes
// back is used without anyone acting.
TEST_F(SignedIn, ReconnectsWithinTheCap) {
    sign_in();
    pthread_mutex_lock(&a()->worker->mu);
    const int cap = a()->worker->backoff_max_ms;
    pthread_mutex_unlock(&a()->worker->mu);
    EXPECT_EQ(cap, QV_RECONNECT_MAX_MS);
    EXPECT_LT(cap / 4 * 3, 5000) << "a wait between attempts could outlast a server back for five seconds";

    ASSERT_GE(srv.stop(), 0);
    ASSERT_TRUE(run_until([&] { return quorvane_app_conn_notice(a()) != nullptr; }));
    ASSERT_TRUE(srv.start(true));
    EXPECT_TRUE(run_until([&] { return a()->worker_code == QV_WS_CONNECTED && !quorvane_app_conn_notice(a()) && settled(); }))
        << a()->worker_text;
}

// Where the server was, a listener that counts the connections made to it
// and closes each at once: every attempt fails there, and is seen.
struct CountingListener {
    int fd = -1;
    std::atomic<int> accepted{0};
    std::atomic<bool> stop{false};
    std::thread thr;
    explicit CountingListener(const std::string &port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 8) != 0) {
            close(fd);
            fd = -1;
            return;
        }
        thr = std::thread([this] {
            while (!stop) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                const int c = accept(fd, nullptr, nullptr);
                if (c < 0) continue;
                accepted++;
                close(c);
            }
        });
    }
    bool ok() const { return fd >= 0; }
    ~CountingListener() {
        stop = true;
        if (thr.joinable()) thr.join();
        if (fd >= 0) close(fd);
    }
};

// With a back-off of ten minutes, Nora's acts make the attempts: a click
// on the notice, a message sent; and a click once the server is back
// connects at once. (The worker would otherwise wait two and a half minutes
// at the least, longer than any of these waits.)
TEST_F(SignedIn, ClickingTheNoticeOrSendingTriesAtOnce) {
    qv_worker_backoff_ms = 600000;
    sign_in();
    open_chat("omar");
    ASSERT_GE(srv.stop(), 0);
    ASSERT_TRUE(run_until([&] { return a()->worker_code == QV_WS_RETRYING && quorvane_app_conn_notice(a()) != nullptr; }))
        << a()->worker_text;
    CountingListener there(srv.port);
    ASSERT_TRUE(there.ok());

    int x = 0, y = 0;
    ASSERT_TRUE(find("connection notice", &x, &y));
    ASSERT_TRUE(click_at(x, y));
    EXPECT_TRUE(run_until([&] { return there.accepted >= 1; }, 60)) << "the click made no attempt";
    qvgui::XPicture p;
    look(&p);
    ASSERT_TRUE(p.save("window-notice-clicked.png"));

    // a message sent while the link is down: held, and an attempt made for it
    const int before = there.accepted;
    ASSERT_EQ(xdo("type --delay 20 'are you there'"), 0);
    ASSERT_TRUE(run_until([&] { return std::strcmp(ui_composer_text(&a()->chat.composer), "are you there") == 0; }));
    ASSERT_EQ(xdo("key Return"), 0);
    EXPECT_TRUE(run_until([&] { return there.accepted > before; }, 60)) << "sending made no attempt";

    // the server back, a click connects
    there.stop = true;
    there.thr.join();
    close(there.fd);
    there.fd = -1;
    ASSERT_TRUE(srv.start(true));
    ASSERT_TRUE(find("connection notice", &x, &y));
    ASSERT_TRUE(click_at(x, y));
    EXPECT_TRUE(run_until([&] { return a()->worker_code == QV_WS_CONNECTED && settled(); }, 60)) << a()->worker_text;
}

}  // namespace
