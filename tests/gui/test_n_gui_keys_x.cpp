// Keyboard input on a real X server: xdotool types and presses keys, Allegro
// turns them into events on its queue, and n_gui_process_event takes them, as
// in the program's main loop. Text typed with characters of two, three and
// four bytes reads back byte for byte; select-all and cut leave the text with
// another X program (xclip); a paste from xclip is filtered; and a masked
// field gives nothing to CLIPBOARD or PRIMARY. This binary starts its own
// Xvfb with openbox once for all its cases and stops them by pid.
#include "gui_bench.h"
#include "n_clipboard.h"
#include "n_gui.h"
#include "n_gui_input.h"
#include "n_gui_keys.h"
#include "n_gui_kinds.h"
#include "n_gui_markdownview.h"
#include "n_gui_suggest.h"
#include "qv_test_support.h"

#include <X11/Xlib.h>

#include <clocale>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace qvgui;

namespace {

XServer *const x_server = use_x_server(true);

const char *const TITLE = "Keys on X";

struct KeysOnX : ::testing::Test {
    AllegroScope al;
    ALLEGRO_EVENT_QUEUE *queue = nullptr;
    ALLEGRO_DISPLAY *display = nullptr;
    FontPtr font;
    CtxPtr ctx;
    int win = -1, area = -1;
    qvtest::TempDir dir;
    std::unique_ptr<qvtest::ChildProcess> owner;  // an xclip holding a selection

    void SetUp() override {
        // xdotool and Xlib convert characters through the locale
        ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
        QV_NEED_X();
        ASSERT_TRUE(al.ok);
        ASSERT_TRUE(al_install_keyboard());
        ASSERT_TRUE(al_install_mouse());
        queue = al_create_event_queue();
        ASSERT_NE(queue, nullptr);
        al_set_new_display_flags(ALLEGRO_WINDOWED);
        al_set_new_window_title(TITLE);
        display = al_create_display(480, 160);
        ASSERT_NE(display, nullptr);
        al_register_event_source(queue, al_get_keyboard_event_source());
        al_register_event_source(queue, al_get_mouse_event_source());
        al_register_event_source(queue, al_get_display_event_source(display));
        font = dejavu("DejaVuSans.ttf", 16);
        ASSERT_TRUE(font);
        ctx.reset(n_gui_new_ctx(font.get()));
        ASSERT_TRUE(ctx);
        n_gui_set_display(ctx.get(), display);
        n_gui_set_display_size(ctx.get(), 480, 160);
        n_gui_set_event_queue(ctx.get(), queue);
        win = n_gui_add_window(ctx.get(), "form", 0, 0, 480, 160);
        area = n_gui_add_textarea(ctx.get(), win, 0, 0, nullptr, nullptr, 20, 20, 400, 30);
        n_gui_set_focus(ctx.get(), area);
        ASSERT_TRUE(x_wait([] { return x_viewable(TITLE); }, qvtest::kWaitMs)) << x_window_info(TITLE);
        const std::string wid = std::to_string(x_window_by_name(TITLE));
        ASSERT_EQ(x_run("xdotool windowactivate --sync " + wid), 0);
        // a probe key shows that the keyboard reaches this window
        ASSERT_EQ(x_run("xdotool key shift"), 0);
        ASSERT_TRUE(pump([&] { return shift_seen; })) << "the window never got the keyboard focus";
    }
    void TearDown() override {
        owner.reset();
        ctx.reset();
        if (display) al_destroy_display(display);
        if (queue) al_destroy_event_queue(queue);
        al_uninstall_keyboard();
        al_uninstall_mouse();
    }

    bool shift_seen = false;
    int shift_ups = 0;
    // Hands every event of the queue to the toolkit until `pred` holds, for at most 60 s.
    template <class F> bool pump(F pred) {
        const double until = al_get_time() + qvtest::kWaitMs / 1000.0;
        ALLEGRO_EVENT ev;
        while (!pred()) {
            if (al_get_time() > until) return false;
            if (!al_wait_for_event_timed(queue, &ev, 0.1f)) continue;
            if (ev.type == ALLEGRO_EVENT_KEY_UP && ev.keyboard.keycode == ALLEGRO_KEY_LSHIFT) shift_seen = true, shift_ups++;
            n_gui_process_event(ctx.get(), &ev);
        }
        return true;
    }
    // Hands the toolkit whatever the queue holds now.
    void drain() {
        ALLEGRO_EVENT ev;
        while (al_get_next_event(queue, &ev)) n_gui_process_event(ctx.get(), &ev);
    }
    N_GUI_TEXTAREA_DATA *td() { return static_cast<N_GUI_TEXTAREA_DATA *>(n_gui_get_widget(ctx.get(), area)->data); }
    std::string text() { return std::string(td()->text, td()->length); }
    void keys(const std::string &names) { ASSERT_EQ(x_run("xdotool key --delay 30 " + names), 0); }
    // What another X program reads from SELECTION ("clipboard" or "primary").
    static std::string read_selection(const std::string &selection) {
        std::string out;
        if (x_run("timeout 60 xclip -o -selection " + selection + " 2>/dev/null", &out) != 0) return "<none>";
        return out;
    }
    // The syntax view SV selects "main" of its text and offers it as PRIMARY.
    void offer_view_selection(int sv) {
        n_gui_syntaxview_set_text(ctx.get(), sv, "int main;");
        n_gui_syntaxview_set_selection(ctx.get(), sv, 4, 8);
        _ngui_publish_primary_selection(ctx.get());
        ASSERT_EQ(read_selection("primary"), "main");
    }
    // The xdotool command that puts the pointer at (px, py) of the window.
    static std::string at(float px, float py) {
        return "xdotool mousemove --window " + std::to_string(x_window_by_name(TITLE)) + " --sync " +
               std::to_string(static_cast<int>(px)) + " " + std::to_string(static_cast<int>(py));
    }
    // An xclip (stopped by pid) offers TEXT on SELECTION; true once another program reads it back.
    bool offer(const std::string &selection, const std::string &text) {
        const std::string path = dir.file(selection + ".txt");
        qvtest::write_file(path, text);
        owner.reset();
        owner = std::make_unique<qvtest::ChildProcess>(
            std::vector<std::string>{"xclip", "-quiet", "-selection", selection, "-i", path});
        return x_wait([&] { return read_selection(selection) == text; }, qvtest::kWaitMs);
    }
};

// Gives each keysym an unused keycode of its own for the rest of the binary.
// A character missing from the keymap is typed by xdotool through a keycode
// it remaps for one stroke and then maps back: a program that reads the
// keymap only after the remap was undone (a loaded machine) gets nothing
// for that stroke. With the keysyms in the map, xdotool uses them as they
// stand and the keymap does not change under the typing.
bool keep_keysyms(std::initializer_list<KeySym> syms) {
    Display *d = XOpenDisplay(nullptr);
    if (!d) return false;
    int lo = 0, hi = 0, per = 0;
    XDisplayKeycodes(d, &lo, &hi);
    KeySym *map = XGetKeyboardMapping(d, static_cast<KeyCode>(lo), hi - lo + 1, &per);
    bool ok = map != nullptr;
    int kc = hi;
    for (KeySym sym : syms) {
        if (!ok) break;
        bool have = false;
        for (int i = 0; i < (hi - lo + 1) * per && !have; i++) have = map[i] == sym;
        if (have) continue;
        auto unused = [&](int k) {
            for (int j = 0; j < per; j++)
                if (map[(k - lo) * per + j] != NoSymbol) return false;
            return true;
        };
        while (kc >= lo && !unused(kc)) kc--;
        if (kc < lo) {
            ok = false;
            break;
        }
        std::vector<KeySym> row(static_cast<size_t>(per), sym);
        XChangeKeyboardMapping(d, kc, per, row.data(), 1);
        kc--;
    }
    XSync(d, False);
    if (map) XFree(map);
    XCloseDisplay(d);
    return ok;
}

TEST_F(KeysOnX, TypedTextReadsBackByteExactThenSelectAllAndCut) {
    const std::string typed = "h\xC3\xA9llo \xF0\x9F\x91\x8D";  // "héllo 👍"
    ASSERT_TRUE(keep_keysyms({0xe9 /* eacute */, 0x1000000 + 0x1F44D}));
    // the window has read the new keymap once a key pressed after it arrives
    const int ups = shift_ups;
    ASSERT_EQ(x_run("xdotool key shift"), 0);
    ASSERT_TRUE(pump([&] { return shift_ups > ups; }));
    ASSERT_EQ(x_run("LC_ALL=C.UTF-8 xdotool type --delay 60 '" + typed + "'"), 0);
    EXPECT_TRUE(pump([&] { return td()->length >= typed.size(); })) << "read back: " << text();
    EXPECT_EQ(text(), typed);
    EXPECT_EQ(td()->cursor, typed.size());
    keys("ctrl+a");
    EXPECT_TRUE(pump([&] { return td()->sel_start == 0 && td()->sel_end == typed.size(); }));
    keys("ctrl+x");
    EXPECT_TRUE(pump([&] { return td()->length == 0; })) << text();
    EXPECT_EQ(read_selection("clipboard"), typed) << "another program reads what was cut";
    // Backspace after the emoji and after the accented letter takes whole characters
    n_gui_textarea_set_text(ctx.get(), area, typed.c_str());
    keys("BackSpace");
    EXPECT_TRUE(pump([&] { return td()->length == typed.size() - 4; }));
    keys("Left Left Left Left BackSpace");
    EXPECT_TRUE(pump([&] { return td()->length == typed.size() - 6; }));
    EXPECT_EQ(text(), "hllo ");
}

TEST_F(KeysOnX, PasteFromAnotherProgramIsFiltered) {
    ASSERT_TRUE(offer("clipboard", "a\r\nb"));
    keys("ctrl+v");
    EXPECT_TRUE(pump([&] { return td()->length > 0; }));
    EXPECT_EQ(text(), "ab") << "a single-line area drops CR and LF";
}

TEST_F(KeysOnX, AMaskedFieldGivesNothingToTheSelections) {
    n_gui_textarea_set_mask_char(ctx.get(), area, '*');
    n_gui_textarea_set_text(ctx.get(), area, "hunter2");
    ASSERT_TRUE(offer("primary", "primary before"));
    auto primary_owner = std::move(owner);
    ASSERT_TRUE(offer("clipboard", "clipboard before"));
    keys("ctrl+a ctrl+c");
    EXPECT_TRUE(pump([&] { return td()->sel_start == 0 && td()->sel_end == 7; }));
    keys("shift+Left ctrl+x");
    EXPECT_TRUE(pump([&] { return td()->length == 1; })) << "Ctrl+X still deletes";
    EXPECT_EQ(text(), "2");
    EXPECT_EQ(read_selection("clipboard"), "clipboard before") << "Ctrl+C and Ctrl+X copied nothing";
    EXPECT_EQ(read_selection("primary"), "primary before") << "select-all and Shift selection published nothing";
    // the same keys on a field that is not masked do reach both selections
    n_gui_textarea_set_mask_char(ctx.get(), area, 0);
    const int open = n_gui_add_textarea(ctx.get(), win, 0, 0, nullptr, nullptr, 20, 80, 400, 30);
    n_gui_textarea_set_text(ctx.get(), open, "visible");
    n_gui_set_focus(ctx.get(), open);
    keys("ctrl+a ctrl+c");
    EXPECT_TRUE(x_wait([&] { drain(); return read_selection("clipboard") == "visible"; },
                       qvtest::kWaitMs));
    EXPECT_EQ(read_selection("primary"), "visible");
}

// The pointer's part in editing: a middle click pastes PRIMARY from another
// program, and a click on the suggestion panel takes the word under it.
TEST_F(KeysOnX, MiddleClickPastesPrimaryAndAClickAcceptsASuggestion) {
    ASSERT_TRUE(offer("primary", "from\nprimary"));
    float x, y, w, h;
    ASSERT_EQ(n_gui_widget_screen_rect(ctx.get(), area, &x, &y, &w, &h), 1);
    ASSERT_EQ(x_run(at(x + 10, y + h / 2) + " click 2"), 0);
    EXPECT_TRUE(pump([&] { return td()->length > 0; }));
    EXPECT_EQ(text(), "fromprimary") << "a single-line area drops the line feed";

    n_gui_textarea_set_text(ctx.get(), area, "");
    n_gui_textarea_set_suggest(ctx.get(), area, [](const char *prefix, void *list, void *) {
        if (strcmp(prefix, "wo") == 0) {
            (void)n_gui_suggest_add(list, "word");
            (void)n_gui_suggest_add(list, "world");
        }
    }, nullptr, nullptr);
    keys("w o");
    EXPECT_TRUE(pump([&] { return n_gui_textarea_suggest_is_open(ctx.get(), area) == 1; }));
    float px, py, pw, ph, ih;
    int rows;
    ASSERT_EQ(_suggest_panel_rect(ctx.get(), n_gui_get_widget(ctx.get(), area), &px, &py, &pw, &ph, &ih, &rows), 1);
    EXPECT_EQ(rows, 2);
    ASSERT_EQ(x_run(at(px + 20, py + ih * 1.5f) + " click 1"), 0);
    EXPECT_TRUE(pump([&] { return n_gui_textarea_suggest_is_open(ctx.get(), area) == 0; }));
    EXPECT_EQ(text(), "world");
}

// PRIMARY is claimed when something is selected, not on every click or
// key: once another program has taken it, a click on a button here or a
// capital letter typed leaves it theirs, though a view here still shows the
// selection it once offered.
TEST_F(KeysOnX, WhatSelectsNothingLeavesAnotherProgramsPrimary) {
    static int clicked;
    clicked = 0;
    const int sv = n_gui_add_syntaxview(ctx.get(), win, 0, 240, 60, 200, 40);
    const int go = n_gui_add_button(ctx.get(), win, "Go", 0, [](int, void *) { clicked++; }, nullptr, 20, 70, 80, 30);
    ASSERT_GE(sv, 1);
    ASSERT_GE(go, 1);
    float x, y, w, h;
    ASSERT_EQ(n_gui_widget_screen_rect(ctx.get(), go, &x, &y, &w, &h), 1);
    struct Case {
        const char *name;
        std::function<bool()> act;  // true once the toolkit has taken it
    } cases[] = {
        {"a click on a button",
         [&] { return x_run(at(x + w / 2, y + h / 2) + " click 1") == 0 && pump([&] { return clicked == 1; }); }},
        {"a capital letter typed in a field",
         [&] {
             n_gui_set_focus(ctx.get(), area);
             keys("shift+a");
             return pump([&] { return text() == "A"; });
         }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_NO_FATAL_FAILURE(offer_view_selection(sv));
        ASSERT_TRUE(offer("primary", "theirs"));
        ASSERT_TRUE(k.act());
        drain();
        EXPECT_EQ(read_selection("primary"), "theirs") << "PRIMARY was taken back for an old selection";
    }
}

// A selection made by keyboard in a field is what PRIMARY offers, as one
// made with the pointer is: a syntax view's earlier selection goes, and the
// field's text takes its place.
TEST_F(KeysOnX, AKeyboardSelectionInAFieldReplacesAnEarlierViewSelection) {
    const int sv = n_gui_add_syntaxview(ctx.get(), win, 0, 240, 60, 200, 40);
    ASSERT_GE(sv, 1);
    struct Case {
        const char *name, *keys, *want;
    } cases[] = {
        {"select all", "ctrl+a", "draft"},
        {"Shift and an arrow", "End shift+Left shift+Left", "ft"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_NO_FATAL_FAILURE(offer_view_selection(sv));
        n_gui_textarea_set_text(ctx.get(), area, "draft");
        n_gui_set_focus(ctx.get(), area);
        keys(k.keys);
        EXPECT_TRUE(x_wait([&] { drain(); return read_selection("primary") == k.want; }, qvtest::kWaitMs))
            << "PRIMARY offers " << read_selection("primary");
        char *left = n_gui_syntaxview_get_selected_text(ctx.get(), sv);
        EXPECT_TRUE(!left || !left[0]) << "the view's earlier selection is still " << left;
        free(left);
    }
}

// A key whose release comes late types it once: on a loaded machine xdotool,
// or the X server, may stand still between a key's press and its release
// for longer than the server's autorepeat delay, and a repeat then typed
// the character again (a password typed into two fields came out a
// character longer in one). The bench's X server repeats no key. The key is
// held here for longer than that delay, as such a pause would hold it.
TEST_F(KeysOnX, AKeyReleasedLateTypesOnce) {
    const int ups = shift_ups;
    ASSERT_EQ(x_run("xdotool keydown a sleep 1.5 keyup a key shift"), 0);
    ASSERT_TRUE(pump([&] { return shift_ups > ups; }));
    EXPECT_EQ(text(), "a");
}

// A binding with Ctrl fires on the key down of a real keystroke, once, and
// not for the plain key.
TEST_F(KeysOnX, ACtrlBindingFiresOnce) {
    static int fired;
    fired = 0;
    const int save = n_gui_add_button(ctx.get(), win, "Save", 0, [](int, void *) { fired++; }, nullptr, 20, 80, 80, 30);
    n_gui_button_set_keycode(ctx.get(), save, ALLEGRO_KEY_S, ALLEGRO_KEYMOD_CTRL);
    n_gui_set_focus(ctx.get(), -1);
    keys("s ctrl+s shift");
    EXPECT_TRUE(pump([&] { return shift_ups >= 2; }));  // the probe's and this one's
    EXPECT_EQ(fired, 1) << "plain s does not fire it, Ctrl+S does";
}

// A markdown view's copy lands on CLIPBOARD for another program; PRIMARY
// offers the syntax view's selection before a focused field's, then the
// focused field's, then a focused markdown view's.
TEST_F(KeysOnX, MarkdownCopyAndPrimaryTakeTheirSourceInOrder) {
    N_GUI_MD fonts{};
    fonts.regular = font.get();
    const int md = n_gui_add_markdownview(ctx.get(), win, &fonts, 20, 60, 200, 40);
    const int sv = n_gui_add_syntaxview(ctx.get(), win, 0, 240, 60, 200, 40);
    ASSERT_GE(md, 1);
    ASSERT_GE(sv, 1);
    n_gui_markdownview_set_text(ctx.get(), md, "see [docs](http://docs.example/) now");
    n_gui_markdownview_select_word(ctx.get(), md, 5);
    EXPECT_EQ(n_gui_markdownview_copy(ctx.get(), md), 1);
    EXPECT_EQ(read_selection("clipboard"), "docs");

    n_gui_textarea_set_text(ctx.get(), area, "field text");
    n_gui_textarea_set_selection(ctx.get(), area, 0, 5);
    n_gui_syntaxview_set_text(ctx.get(), sv, "int main;");
    n_gui_syntaxview_set_selection(ctx.get(), sv, 4, 8);
    _ngui_publish_primary_selection(ctx.get());
    EXPECT_EQ(read_selection("primary"), "main") << "the syntax view's selection first";
    n_gui_syntaxview_set_selection(ctx.get(), sv, 0, 0);
    _ngui_publish_primary_selection(ctx.get());
    EXPECT_EQ(read_selection("primary"), "field") << "then the focused field's";
    n_gui_set_focus(ctx.get(), md);
    _ngui_publish_primary_selection(ctx.get());
    EXPECT_EQ(read_selection("primary"), "docs") << "a focused markdown view's";
}

}  // namespace
