// The main loop's gestures, driven by recorded events: every time the loop
// compares is the event's own time stamp, so these replay exactly and wait
// for nothing.
#include "app.h"
#include "app_support.h"
#include "gui_bench.h"

#include "n_gui.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

struct AppInput : ::testing::Test {
    std::unique_ptr<quorvane_app> app = std::make_unique<quorvane_app>();
    void SetUp() override { quorvane_app_defaults(app.get()); }
    quorvane_app *a() { return app.get(); }

    void send(ALLEGRO_EVENT ev, double t) {
        ev.any.timestamp = t;
        app_dispatch_event(a(), &ev);
    }
    void key_down(int key, double t) {
        ALLEGRO_EVENT ev{};
        ev.type = ALLEGRO_EVENT_KEY_DOWN;
        ev.keyboard.keycode = key;
        send(ev, t);
    }
    void mouse(int type, int x, int y, double t, int button = 1) {
        ALLEGRO_EVENT ev{};
        ev.type = type;
        ev.mouse.x = x;
        ev.mouse.y = y;
        ev.mouse.button = button;
        send(ev, t);
    }
    void press(int x, int y, double t) { mouse(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x, y, t); }
    void release(int x, int y, double t) { mouse(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x, y, t); }
    void move(int x, int y, double t) { mouse(ALLEGRO_EVENT_MOUSE_AXES, x, y, t); }
    void tick(double t) {
        ALLEGRO_EVENT ev{};
        ev.type = ALLEGRO_EVENT_TIMER;
        send(ev, t);
    }
    // The chat view's message list as it would have drawn it.
    void chat_band() {
        a()->screen = QV_SCR_CHAT;
        a()->last_screen = QV_SCR_CHAT;
        a()->chat.chat_band_top = 50;
        a()->chat.chat_band_bot = 500;
    }
};

// A pointer that left the window hovers over nothing, so no message keeps
// its action bar under a pointer now in another window; a drag held past
// the window's edge keeps its place, and a click still waiting for its
// frame keeps the place it was made.
// The defaults skip pages that are zero already (a record fresh from
// calloc stays unbacked where nothing is written): a record whose every
// byte was set comes out as one that started zeroed, its last part page too.
TEST(AppRecord, DefaultsOfAUsedRecordAreThoseOfAFreshOne) {
    struct heap_free {
        void operator()(void *p) const { std::free(p); }
    };
    std::unique_ptr<quorvane_app, heap_free> fresh{static_cast<quorvane_app *>(std::calloc(1, sizeof(quorvane_app)))};
    std::unique_ptr<quorvane_app, heap_free> used{static_cast<quorvane_app *>(std::malloc(sizeof(quorvane_app)))};
    ASSERT_TRUE(fresh && used);
    static_assert(sizeof(quorvane_app) % 4096 != 0, "the last page is a part one");
    std::memset(used.get(), 0xA5, sizeof(quorvane_app));
    quorvane_app_defaults(fresh.get());
    quorvane_app_defaults(used.get());
    EXPECT_EQ(std::memcmp(fresh.get(), used.get(), sizeof(quorvane_app)), 0);
    EXPECT_EQ(used->scale, 1.0f);
    EXPECT_EQ(used->chat.drafts[63].text[0], 0);
}

TEST_F(AppInput, APointerThatLeftTheWindowHoversOverNothing) {
    chat_band();
    auto leave = [&](double t) {
        ALLEGRO_EVENT ev{};
        ev.type = ALLEGRO_EVENT_MOUSE_LEAVE_DISPLAY;
        send(ev, t);
    };
    move(100, 200, 1.0);
    leave(1.1);
    EXPECT_EQ(a()->mouse.x, QV_POINTER_AWAY);
    EXPECT_EQ(a()->mouse.y, QV_POINTER_AWAY);

    press(100, 200, 2.0);
    move(100, 260, 2.1);
    leave(2.2);
    EXPECT_EQ(a()->mouse.x, 100) << "a held drag lost its place at the window's edge";
    EXPECT_EQ(a()->mouse.y, 260);
    release(100, 260, 2.3);

    press(40, 300, 3.0);
    release(40, 300, 3.05);
    leave(3.1);
    EXPECT_EQ(a()->mouse.x, 40) << "the waiting click moved before its frame";
    EXPECT_EQ(a()->mouse.y, 300);
}

// Back closes one thing per 0.25 s: the picker, the chat's two pop-ups and
// its selection in that order, then the screen's own Escape.
TEST_F(AppInput, BackKeyClosesOneThingPerQuarterSecond) {
    chat_band();
    a()->chat.picker_open = 1;
    a()->chat.chat_popup[0] = 1;
    a()->chat.chat_selecting = 1;
    key_down(ALLEGRO_KEY_BACK, 10.0);
    EXPECT_EQ(a()->chat.picker_open, 0);
    EXPECT_EQ(a()->chat.chat_popup[0], 1);
    key_down(ALLEGRO_KEY_BACK, 10.2);  // too soon: nothing more closes
    EXPECT_EQ(a()->chat.chat_popup[0], 1);
    key_down(ALLEGRO_KEY_BACK, 10.25);
    EXPECT_EQ(a()->chat.chat_popup[0], 0);
    EXPECT_EQ(a()->chat.chat_selecting, 1);
    key_down(ALLEGRO_KEY_BACK, 10.6);
    EXPECT_EQ(a()->chat.chat_selecting, 0);
    EXPECT_EQ(a()->screen, QV_SCR_CHAT);
    key_down(ALLEGRO_KEY_BACK, 11.0);  // nothing open: the chat view's Escape leaves it
    EXPECT_EQ(a()->screen, QV_SCR_ROSTER);
    // the first press of a record is never refused, whatever its time
    auto other = std::make_unique<quorvane_app>();
    quorvane_app_defaults(other.get());
    other->screen = QV_SCR_CONNECTING;
    ALLEGRO_EVENT ev{};
    ev.type = ALLEGRO_EVENT_KEY_DOWN;
    ev.keyboard.keycode = ALLEGRO_KEY_BACK;
    ev.any.timestamp = 0.1;
    app_dispatch_event(other.get(), &ev);
    EXPECT_EQ(other->screen, QV_SCR_LOGIN);
}

// Escape runs the same order, the picker first and alone; on the login form
// it ends the program.
TEST_F(AppInput, EscapeClosesThePickerAloneThenThePopUpAndEndsTheProgramOnLogin) {
    chat_band();
    a()->chat.picker_open = 1;
    a()->chat.chat_popup[1] = 1;
    ALLEGRO_EVENT ev{};
    ev.type = ALLEGRO_EVENT_KEY_CHAR;
    ev.keyboard.keycode = ALLEGRO_KEY_ESCAPE;
    send(ev, 5.0);
    EXPECT_EQ(a()->chat.picker_open, 0);
    EXPECT_EQ(a()->chat.chat_popup[1], 1);
    send(ev, 5.01);  // Escape has no time gate
    EXPECT_EQ(a()->chat.chat_popup[1], 0);
    EXPECT_EQ(a()->screen, QV_SCR_CHAT);
    a()->screen = QV_SCR_LOGIN;
    a()->chat.picker_open = 1;  // a picker left open in the chat is nothing of the login form's
    send(ev, 5.02);
    EXPECT_EQ(a()->running, 0);
}

// Clicks count up to three when each lies within 0.45 s and 5 pixels (both
// axes) of the last; anything else starts again at one.
TEST_F(AppInput, ClickCounting) {
    struct Step {
        double dt;
        int dx, dy, count;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    } cases[] = {
        {"three quick clicks, a fourth stays three", {{0, 0, 0, 1}, {0.2, 1, 1, 2}, {0.2, 0, 0, 3}, {0.2, 0, 0, 3}}},
        {"0.44 s is still a double click", {{0, 0, 0, 1}, {0.44, 0, 0, 2}}},
        {"0.46 s starts again", {{0, 0, 0, 1}, {0.46, 0, 0, 1}}},
        {"5 pixels away counts", {{0, 0, 0, 1}, {0.1, 5, -5, 2}}},
        {"6 pixels away in x starts again", {{0, 0, 0, 1}, {0.1, 6, 0, 1}}},
        {"6 pixels away in y starts again", {{0, 0, 0, 1}, {0.1, 0, -6, 1}}},
        {"a slow third click", {{0, 0, 0, 1}, {0.3, 0, 0, 2}, {0.5, 0, 0, 1}, {0.1, 0, 0, 2}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        chat_band();
        double t = 100;
        int x = 200, y = 200;
        for (const Step &s : c.steps) {
            t += s.dt;
            x += s.dx;
            y += s.dy;
            press(x, y, t);
            EXPECT_EQ(a()->click_count, s.count);
            release(x, y, t + 0.01);
        }
    }
}

// A press held 0.55 s on a message asks for its menu, and on its text for
// the word under it; moving more than 10 pixels first cancels it. Outside
// any list the long press still runs its course (nothing there to act on)
// unless the pointer moved that far.
TEST_F(AppInput, LongPressAndTheMoveThatCancelsIt) {
    struct Case {
        const char *name;
        bool on_message, on_text;
        int dx, dy;
        bool reached;
        int menu;  // what the chat is asked for: QV_LONGPRESS_MENU, QV_LONGPRESS_SELECT or 0
    } cases[] = {
        {"held still on a message", true, false, 0, 0, true, QV_LONGPRESS_MENU},
        {"held still on a message's text", true, true, 0, 0, true, QV_LONGPRESS_SELECT},
        {"9 pixels on a message", true, false, 0, 9, true, QV_LONGPRESS_MENU},
        {"11 pixels on a message", true, false, 0, 11, false, 0},
        {"11 pixels sideways on a message's text", true, true, 11, 0, false, 0},
        {"10 pixels outside a list", false, false, 10, 10, true, 0},
        {"11 pixels outside a list", false, false, 11, 0, false, 0},
        {"11 pixels up outside a list", false, false, 0, -11, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        chat_band();
        const int x = 300, y = c.on_message ? 200 : 20;
        // the text the last frame drew there
        if (c.on_text) quorvane_overlays_note(&a()->chat.sel.text_areas, x - 50, y - 10, 100, 20);
        press(x, y, 50.0);
        move(x + c.dx, y + c.dy, 50.1);
        tick(50.5);  // not yet
        EXPECT_EQ(a()->lp_fired + a()->lp_pending_release, 0);
        tick(50.56);
        EXPECT_EQ(a()->lp_fired || a()->lp_pending_release, c.reached);
        EXPECT_EQ(a()->chat.chat_menu, c.menu);
        if (c.menu) {
            EXPECT_EQ(a()->chat.chat_menu_x, x + c.dx);
            EXPECT_EQ(a()->chat.chat_menu_y, y + c.dy);
        }
        release(x + c.dx, y + c.dy, 50.7);
        // a long press that acted is not also a click
        if (c.menu) {
            EXPECT_EQ(a()->mouse.clicked, 0);
        }
        EXPECT_EQ(a()->lp_pending_release, 0);
    }
}

// Released early, a press is a plain click and no long press follows.
TEST_F(AppInput, ReleaseBeforeTheDelayIsAClick) {
    chat_band();
    press(300, 200, 7.0);
    release(300, 200, 7.2);
    EXPECT_EQ(a()->mouse.clicked, 1);
    tick(7.6);
    EXPECT_EQ(a()->lp_fired + a()->lp_pending_release + a()->chat.chat_menu, 0);
}

// Only the left button clicks, counts clicks, selects, drags or long-presses
// on a message; the right one right-clicks. The middle button pastes the
// PRIMARY selection into the focused field and is no click: it pressed the
// button under the pointer as a left click would, and held on a message it
// opened the message's menu.
TEST_F(AppInput, OnlyTheLeftButtonClicks) {
    struct Case {
        const char *name;
        int button, clicked, right_clicked, count, menu;
    } cases[] = {
        {"left", 1, 1, 0, 1, 2},
        {"right", 2, 0, 1, 0, 0},
        {"middle", 3, 0, 0, 0, 0},
        {"a fourth button", 4, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        chat_band();
        mouse(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, 300, 200, 20.0, c.button);
        EXPECT_EQ(a()->click_count, c.count);
        EXPECT_EQ(a()->chat.sel_press, c.button == 1 ? 1 : 0) << "a press that selects message text";
        mouse(ALLEGRO_EVENT_MOUSE_BUTTON_UP, 300, 200, 20.1, c.button);
        EXPECT_EQ(a()->mouse.clicked, c.clicked);
        EXPECT_EQ(a()->mouse.right_clicked, c.right_clicked);

        SetUp();
        chat_band();
        mouse(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, 300, 200, 30.0, c.button);
        tick(30.6);  // past the long press's delay
        EXPECT_EQ(a()->chat.chat_menu, c.menu);
        mouse(ALLEGRO_EVENT_MOUSE_BUTTON_UP, 300, 200, 30.7, c.button);
        EXPECT_EQ(a()->mouse.clicked, 0) << "a long press is no click";
    }
    // a middle click while the left button is held ends neither the hold nor the drag
    SetUp();
    chat_band();
    press(300, 200, 40.0);
    mouse(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, 300, 200, 40.1, 3);
    mouse(ALLEGRO_EVENT_MOUSE_BUTTON_UP, 300, 200, 40.2, 3);
    EXPECT_EQ(a()->mouse.held, 1);
    EXPECT_EQ(a()->mouse.clicked, 0);
    EXPECT_EQ(a()->drag_to, &chat_list_drag);
}

// Without a display or worker the ticks mark nothing to redraw: idle is idle.
TEST_F(AppInput, IdleTicksDrawNothing) {
    a()->redraw = 0;
    for (int i = 0; i < 120; i++) tick(1.0 + i / 60.0);
    EXPECT_EQ(a()->redraw, 0);
    // a tick that carries out a pending long press does
    chat_band();
    press(300, 200, 3.0);
    a()->redraw = 0;
    tick(3.6);
    EXPECT_EQ(a()->redraw, 1);
}

// A program on its own data, drawing into memory 860 wide.
struct Drawn : AppInput {
    qvgui::AllegroScope al;
    qvtest::TempDir dir;
    qvgui::BitmapPtr target;

    void make(int disp_h, float scale_for = 0) {
        ASSERT_TRUE(al.ok);
        target = qvgui::memory_bitmap(860, disp_h);
        al_set_target_bitmap(target.get());
        qvapp::make_headless(a(), dir.file("data"));
        a()->disp_w = 860;
        a()->disp_h = disp_h;
        a()->scale = quorvane_ui_scale_for(scale_for ? scale_for : disp_h);
        n_gui_set_display_size(a()->gui, 860, disp_h);
    }
    void TearDown() override { app_shutdown(a()); }
};

// Freed heap pages stay while frames come (a frame's scene is freed at its
// end and the next takes the same pages again) and go back once no whole
// frame came for QV_HEAP_IDLE seconds, once a pause.
TEST_F(Drawn, TheHeapGivesItsPagesBackOnceAfterAPause) {
    make(620);
    app_heap_setup();
    auto resident = [] {
        long pages = 0, rss = 0;
        FILE *f = std::fopen("/proc/self/statm", "r");
        if (!f || std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = -1;
        if (f) std::fclose(f);
        return rss * sysconf(_SC_PAGESIZE);
    };
    EXPECT_EQ(app_heap_idle(a(), 100.0), 0) << "no frame drawn yet";
    app_draw_frame(a(), 10.0);
    // a scene's worth of 64 KB blocks, freed as a frame's end frees them
    std::vector<void *> blocks;
    for (int i = 0; i < 256; i++) blocks.push_back(std::memset(std::malloc(64 << 10), 1, 64 << 10));
    for (void *b : blocks) std::free(b);
    const long kept = resident();
    const struct {
        double at;
        int gives_back;
    } steps[] = {{10.5, 0}, {10.0 + QV_HEAP_IDLE - 0.01, 0}, {10.0 + QV_HEAP_IDLE, 1}, {20.0, 0}};
    for (const auto &st : steps) EXPECT_EQ(app_heap_idle(a(), st.at), st.gives_back) << "at " << st.at;
    // a sanitizer's allocator keeps freed blocks in quarantine and trims by its own rules
    if (!qvtest::kSanitized) {
        EXPECT_GT(kept - resident(), 8l << 20) << "the 16 MB freed went back";
    }
    app_draw_frame(a(), 30.0);
    EXPECT_EQ(app_heap_idle(a(), 31.0), 0);
    EXPECT_EQ(app_heap_idle(a(), 30.0 + QV_HEAP_IDLE), 1) << "the next pause";
}

// A click is taken where it was made, however far the pointer went before
// the frame that takes it came (a slow frame on a loaded machine): the "+"
// opens its menu though the pointer left it at once, and the frame after
// hovers where the pointer went.
TEST_F(Drawn, AClickIsTakenWhereItWasMadeNotWhereThePointerWentBeforeItsFrame) {
    ASSERT_NO_FATAL_FAILURE(make(620));
    a()->screen = a()->last_screen = QV_SCR_ROSTER;
    app_draw_frame(a(), 1.0);  // where the "+" lies
    const float *p = a()->roster.roster_plus;
    ASSERT_GT(p[2], 0);
    const int x = static_cast<int>(p[0] + p[2] / 2), y = static_cast<int>(p[1] + p[3] / 2);
    press(x, y, 2.0);
    release(x, y, 2.05);
    move(2, 600, 2.1);
    app_draw_frame(a(), 2.2);
    EXPECT_EQ(a()->roster.menu_open, 1);
    EXPECT_EQ(a()->mouse.x, 2);
    EXPECT_EQ(a()->mouse.y, 600);
    // with no click waiting, the pointer is where it goes at once
    move(5, 590, 3.0);
    EXPECT_EQ(a()->mouse.x, 5);
}

// Keys typed at once after a click that opens another screen go to that
// screen's field: the keys wait for the new screen's own frame, which opens
// its window (a field in a window not yet open takes nothing, and the keys
// were lost). The screen is opened by a click still waiting for its frame
// (the roster's menu), or by a toolkit button as its release is taken
// (the login form's "Forgot password?"). With the drawing halted the keys
// wait for nothing, and a click still waits.
TEST_F(Drawn, KeysTypedBehindAClickThatOpensAScreenGoToItsField) {
    ASSERT_NO_FATAL_FAILURE(make(620));
    const auto click = [&](int x, int y, double t) {
        press(x, y, t);
        release(x, y, t + 0.05);
    };
    const auto type = [&](const char *text, double t) {
        for (const char *c = text; *c; c++) {
            ALLEGRO_EVENT ev{};
            ev.type = ALLEGRO_EVENT_KEY_CHAR;
            ev.keyboard.keycode = ALLEGRO_KEY_A + (*c - 'a');
            ev.keyboard.unichar = *c;
            ev.any.timestamp = t;
            app_take_event(a(), &ev);
        }
    };
    const struct Case {
        const char *name;
        std::function<void(double)> open;  // clicks; the screen it opens is not drawn yet
        int screen;
        std::function<int32_t()> field;
    } cases[] = {
        {"the roster's menu, its click waiting",
         [&](double t) {
             a()->screen = a()->last_screen = QV_SCR_ROSTER;
             app_draw_frame(a(), t);  // where the "+" lies
             const float *p = a()->roster.roster_plus, m = a()->scale;
             ASSERT_GT(p[2], 0);
             click(static_cast<int>(p[0] + p[2] / 2), static_cast<int>(p[1] + p[3] / 2), t + 1);
             app_draw_frame(a(), t + 1.1);
             ASSERT_EQ(a()->roster.menu_open, 1);
             // the menu's first row, under the "+" (its rows are 40 high, 240 wide, right-aligned with it)
             click(static_cast<int>(p[0] + p[2] - 120 * m), static_cast<int>(p[1] + p[3] + 24 * m), t + 2);
             ASSERT_EQ(a()->mouse.clicked, 1);
         },
         QV_SCR_NEWGROUP, [&] { return a()->newgroup.name_area; }},
        {"the login form's toolkit button",
         [&](double t) {
             a()->screen = a()->last_screen = QV_SCR_LOGIN;
             app_draw_frame(a(), t);
             float x, y, w, h;
             ASSERT_TRUE(n_gui_widget_screen_rect(a()->gui, a()->login.btn_third, &x, &y, &w, &h));
             click(static_cast<int>(x + w / 2), static_cast<int>(y + h / 2), t + 1);
             ASSERT_EQ(a()->screen, QV_SCR_RECOVER);
         },
         QV_SCR_RECOVER, [&] { return a()->recover.field[QV_RC_SECRET]; }},
    };
    double t = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(c.open(t));
        type("team", t + 3);
        ASSERT_EQ(a()->screen, c.screen);
        const char *text = n_gui_textarea_get_text(a()->gui, c.field());
        EXPECT_STREQ(text ? text : "(none)", "team");
        EXPECT_EQ(a()->mouse.clicked, 0);
        t += 10;
    }
    a()->screen = a()->last_screen = QV_SCR_ROSTER;
    app_draw_frame(a(), t);
    a()->halted = 1;
    press(5, 600, t + 1);
    release(5, 600, t + 1.05);
    const int32_t frames = a()->frame_count;
    type("x", t + 1.1);
    EXPECT_EQ(a()->frame_count, frames);
    EXPECT_EQ(a()->mouse.clicked, 1);
}

// A drag on the settings window's body moves the window's own scroll by the
// pointer's travel, within 0 and the content's overhang; its scroll bar is
// left to the toolkit, and a window whose content fits does not move.
struct SettingsDrag : Drawn {
    void open(int disp_h, float scale_for = 0) {
        ASSERT_NO_FATAL_FAILURE(make(disp_h, scale_for));
        quorvane_app_open_settings(a());
        ui_settings_layout(a());
        render_current(a(), "");  // the toolkit learns the content's height as it draws
    }
    N_GUI_WINDOW *win() { return n_gui_get_window(a()->gui, a()->settings.win); }
};

TEST_F(SettingsDrag, TheBodyDragsTheWindowsOwnScroll) {
    open(620);
    N_GUI_WINDOW *w = win();
    ASSERT_NE(w, nullptr);
    const float extent = w->content_h - w->h;
    ASSERT_GT(extent, 200) << "the settings content must be taller than a 620-pixel display";
    const int body_x = static_cast<int>(w->x + w->w / 2), mid_y = static_cast<int>(w->y + w->h / 2);
    const int bar_x = static_cast<int>(w->x + w->w - 2);
    struct Case {
        const char *name;
        int x;
        float start;
        int dy;
        bool on_window;  // the drag moves the window
        float scroll;
    } cases[] = {
        {"up by 120 scrolls down by 120", body_x, 0, -120, true, 120},
        {"down by 50 from 100 scrolls back to 50", body_x, 100, 50, true, 50},
        {"down from the top stays at 0", body_x, 0, 150, true, 0},
        {"far up stops at the overhang", body_x, 0, -2000, true, extent},
        {"a move within the slop does nothing", body_x, 30, -8, true, 30},
        {"the scroll bar belongs to the toolkit", bar_x, 30, -120, false, 0},
    };
    double t = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        w->scroll_y = c.start;
        press(c.x, mid_y, t);
        EXPECT_EQ(a()->drag_to, c.on_window ? &settings_window_drag : nullptr);
        // the first step just reaches the slop, where a drag starts without a jump
        move(c.x, mid_y + (c.dy < 0 ? -1 : 1) * std::min(std::abs(c.dy), QV_DRAG_SLOP), t + 0.05);
        move(c.x, mid_y + c.dy, t + 0.1);
        if (c.on_window) {
            EXPECT_FLOAT_EQ(w->scroll_y, c.scroll);
        }
        release(c.x, mid_y + c.dy, t + 5);  // late: no fling carries it on
        // the end of a real drag is not a click on whatever lies under it
        EXPECT_EQ(a()->mouse.clicked, std::abs(c.dy) < QV_DRAG_SLOP || !c.on_window ? 1 : 0);
        t += 10;
    }
}

TEST_F(SettingsDrag, ContentThatFitsDoesNotMove) {
    open(1600, 620);  // the scale of the short display, with room for all of it
    N_GUI_WINDOW *w = win();
    ASSERT_NE(w, nullptr);
    ASSERT_LE(w->content_h - w->h, 1) << w->content_h << " in " << w->h;
    const int x = static_cast<int>(w->x + w->w / 2), y = static_cast<int>(w->y + w->h / 2);
    press(x, y, 1.0);
    EXPECT_EQ(a()->drag_to, nullptr);
    move(x, y - 300, 1.1);
    EXPECT_EQ(w->scroll_y, 0);
    release(x, y - 300, 6.0);
}

}  // namespace
