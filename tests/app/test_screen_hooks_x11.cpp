// Every screen a signed-in user reaches, in the program's own window on a
// private X server with a window manager, given what a careless user gives
// it through real X input (xdotool): keys typed and erased, the wheel both
// ways and sideways (Shift too), a drag, a long press and a double click on
// an empty spot. Each screen takes them through its row's hooks and the
// shell's gesture record: nothing may be left running or held afterwards,
// the screen stays what it was and the account signed in, and Escape's way
// back leads to the conversation list. Dana's program runs in this process
// with a direct chat with erin open (ChatPairOnX).
#include "chat_pair_x11_support.h"

#include "n_gui_kinds.h"
#include "screen_login.h"
#include "screens.h"
#include "ui_chat.h"
#include "worker.h"

#include <cstdlib>
#include <string>

namespace {

using namespace chatseed;

auto *xs = qvgui::use_x_server(true);

struct ScreenHooks : ChatPairOnX {
    // What of the input sent reached dana's loop: key characters (Escape
    // apart), Escapes, the wheel's notches and releases of the left button.
    int chars = 0, escapes = 0, notches = 0, ups = 0;
    void SetUp() override {
        ChatPairOnX::SetUp();
        if (HasFatalFailure()) return;
        seen = [this](const ALLEGRO_EVENT &ev) {
            if (ev.type == ALLEGRO_EVENT_KEY_CHAR) (ev.keyboard.keycode == ALLEGRO_KEY_ESCAPE ? escapes : chars)++;
            if (ev.type == ALLEGRO_EVENT_MOUSE_AXES) notches += std::abs(ev.mouse.dz) + std::abs(ev.mouse.dw);
            if (ev.type == ALLEGRO_EVENT_MOUSE_BUTTON_UP && ev.mouse.button == 1) ups++;
        };
        ASSERT_NO_FATAL_FAILURE(open_dm());
        ASSERT_EQ(xdo(at(5, 5)), 0);
    }
    // Types TEXT into the toolkit area ID of the screen shown, once a click
    // on it gave it the focus (the window manager may hold the click).
    void type_into(int id, const std::string &text) {
        float x, y, w, h;
        ASSERT_TRUE(n_gui_widget_screen_rect(d()->gui, id, &x, &y, &w, &h));
        ASSERT_EQ(xdo(at(x + w / 2, y + h / 2) + " click 1"), 0);
        ASSERT_TRUE(pump_until([&] { return n_gui_get_focus(d()->gui) == id && !d()->mouse.held && !d()->redraw; }, 30));
        const int c0 = chars;
        ASSERT_EQ(xdo("type --delay 30 '" + text + "'"), 0);
        ASSERT_TRUE(pump_until([&] { return chars >= c0 + static_cast<int>(text.size()) && !d()->redraw; }, 30));
    }
    std::string area(int id) {
        const char *t = d()->gui && id >= 0 ? n_gui_textarea_get_text(d()->gui, id) : nullptr;
        return t ? t : "";
    }
    // Opens SCREEN as its action would, and waits for its frame.
    void open(int screen) {
        app_screen_open(d(), screen);
        d()->redraw = 1;
        ASSERT_TRUE(pump_until([&] { return d()->screen == screen && settled(); }, 30));
    }
    void escape() {
        const int before = escapes;
        ASSERT_EQ(xdo("key Escape"), 0);
        ASSERT_TRUE(pump_until([&] { return escapes > before && settled(); }, 30));
    }
    // Nothing left running after the input: no button held, no fling, no
    // long press armed, nothing asking for the timer, the frame drawn.
    bool settled() {
        return !d()->mouse.held && d()->drag.velocity == 0 && !d()->lp_armed && !d()->redraw && !app_wants_ticks(d());
    }
};

TEST_F(ScreenHooks, CarelessInputLeavesEveryScreenAsItWasAndEscapeLeadsBack) {
    for (const quorvane_screen_row &r : screen_rows()) {
        // the forms before a sign-in are not this account's; the gallery
        // needs a picture and the instance management an instance of the bar
        if (!r.draw || (r.flags & (QV_SF_MODAL | QV_SF_PRE_SIGNIN)) || r.screen == QV_SCR_LOGIN || r.screen == QV_SCR_GALLERY ||
            r.screen == QV_SCR_INSTMANAGE)
            continue;
        SCOPED_TRACE(r.name);
        d()->screen = QV_SCR_ROSTER;
        if (r.flags & QV_SF_CONV) quorvane_app_open_conv(d(), conv, "erin");
        const std::string word = r.words ? std::string(r.words).substr(0, std::string(r.words).find(' ')) : "";
        if (r.go) ASSERT_EQ(r.go(d(), word.c_str()), 1);
        else app_screen_open(d(), r.screen);
        d()->redraw = 1;
        ASSERT_TRUE(pump_until([&] { return settled(); }, 30));
        ASSERT_EQ(d()->screen, r.screen);

        const int cx = d()->disp_w / 2, cy = d()->disp_h / 2;
        const int c0 = chars, n0 = notches, u0 = ups;
        ASSERT_EQ(xdo("key --delay 30 Tab Tab a b Left Right Up Down Home End BackSpace BackSpace"), 0);
        ASSERT_EQ(xdo(at(cx, cy) + " click 4 click 5 click 6 click 7 keydown shift click 4 keyup shift"), 0);
        ASSERT_EQ(xdo(at(5, cy) + " mousedown 1 " + at(5, cy - 60) + " " + at(5, cy - 120) + " mouseup 1"), 0);
        EXPECT_TRUE(pump_until([&] { return chars >= c0 + 12 && notches >= n0 + 5 && ups >= u0 + 1 && settled(); }, 30))
            << "keys, wheel and drag: " << chars - c0 << " characters, " << notches - n0 << " notches, " << ups - u0 << " releases";
        ASSERT_EQ(xdo(at(5, cy) + " mousedown 1 sleep 1.2 mouseup 1"), 0);
        EXPECT_TRUE(pump_until([&] { return ups >= u0 + 2 && settled(); }, 30)) << "the long press";
        ASSERT_EQ(xdo(at(5, cy) + " click --repeat 2 --delay 80 1"), 0);
        EXPECT_TRUE(pump_until([&] { return ups >= u0 + 4 && settled(); }, 30)) << "the double click";
        EXPECT_EQ(d()->screen, r.screen);
        EXPECT_EQ(d()->signed_in, 1);
        ASSERT_NO_FATAL_FAILURE(shot(std::string("hooks_") + r.name + ".png"));

        for (int i = 0; i < 3 && d()->screen != QV_SCR_ROSTER; i++) ASSERT_NO_FATAL_FAILURE(escape());
        EXPECT_EQ(d()->screen, QV_SCR_ROSTER) << "Escape's way back";
        EXPECT_EQ(d()->signed_in, 1);
        EXPECT_NE(d()->worker, nullptr);
    }
}

// What dana typed on the screens she left (a draft, a name for a new chat,
// a search, a member for a new group) goes with her sign-out: signed in
// again in the same window, the list, the search and the new group show
// none of it, and the draft alone comes back, in its chat, as hers.
TEST_F(ScreenHooks, SignedOutAndInAgainNoScreenKeepsWhatWasTyped) {
    d()->redraw = 1;
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_CHAT && settled(); }, 30));
    const int c0 = chars;
    ASSERT_EQ(xdo("type --delay 30 'unsent words'"), 0);
    ASSERT_TRUE(pump_until([&] { return chars >= c0 + 12 && settled(); }, 30));
    ASSERT_STREQ(ui_composer_text(&d()->chat.composer), "unsent words");
    ASSERT_NO_FATAL_FAILURE(escape());
    ASSERT_EQ(d()->screen, QV_SCR_ROSTER);
    ASSERT_NO_FATAL_FAILURE(type_into(d()->roster.area, "frank"));
    ASSERT_NO_FATAL_FAILURE(open(QV_SCR_SEARCH));
    ASSERT_NO_FATAL_FAILURE(type_into(d()->search.query, "words"));
    ASSERT_NO_FATAL_FAILURE(escape());
    ASSERT_NO_FATAL_FAILURE(open(QV_SCR_NEWGROUP));
    ASSERT_NO_FATAL_FAILURE(type_into(d()->newgroup.member_area, "gina"));
    ASSERT_NO_FATAL_FAILURE(escape());
    ASSERT_EQ(d()->screen, QV_SCR_ROSTER);
    ASSERT_EQ(area(d()->roster.area), "frank");

    ASSERT_NO_FATAL_FAILURE(escape());  // the list's Escape signs out
    ASSERT_EQ(d()->screen, QV_SCR_LOGIN);
    ASSERT_EQ(d()->worker, nullptr);
    EXPECT_EQ(ui_composer_text(&d()->chat.composer), std::string());
    ASSERT_NO_FATAL_FAILURE(type_into(d()->login.area[QV_LF_PASS], PASSWORD));
    ASSERT_EQ(xdo("key Return"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->signed_in && d()->screen == QV_SCR_ROSTER && settled(); }, 120)) << d()->status;

    EXPECT_EQ(area(d()->roster.area), "");
    EXPECT_EQ(ui_textfield_text(&d()->roster.roster_field), std::string());
    ASSERT_NO_FATAL_FAILURE(open(QV_SCR_SEARCH));
    EXPECT_EQ(area(d()->search.query), "");
    ASSERT_NO_FATAL_FAILURE(escape());
    ASSERT_NO_FATAL_FAILURE(open(QV_SCR_NEWGROUP));
    EXPECT_EQ(area(d()->newgroup.member_area), "");
    EXPECT_EQ(area(d()->newgroup.name_area), "");
    ASSERT_NO_FATAL_FAILURE(escape());
    ASSERT_NO_FATAL_FAILURE(shot("hooks_signed_in_again.png"));
    quorvane_app_open_conv(d(), conv, "erin");
    d()->redraw = 1;
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_CHAT && settled(); }, 30));
    EXPECT_STREQ(ui_composer_text(&d()->chat.composer), "unsent words");
}

}  // namespace
