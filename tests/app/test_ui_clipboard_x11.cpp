// The composer's cut, copy and paste against the real clipboard of a
// display on a private X server: what another X program (xclip) reads after
// a cut, and what the composer takes from a text another program put there.
#include "gui_bench.h"
#include "n_clipboard.h"
#include "n_gui.h"
#include "n_gui_input.h"
#include "n_gui_keys.h"
#include "ui_composer.h"
#include "ui_kit_support.h"

#include <allegro5/allegro.h>
#include <allegro5/allegro_x.h>
#include <X11/Xlib.h>

#include <clocale>
#include <cstdlib>
#include <string>

using namespace qvgui;

namespace {

XServer *const x_server = use_x_server(false);

// One Allegro and one display for the suite: Allegro's X11 system does not
// reliably come back for a second display after a shutdown in one process.
struct ClipX : ::testing::Test {
    static qvgui::AllegroScope *al;
    qvapp::KitScope kit;
    static ALLEGRO_DISPLAY *display;
    ui_composer c;
    static void SetUpTestSuite() {
        setlocale(LC_CTYPE, "C.UTF-8");
        if (!XServer::instance() || !XServer::instance()->ready()) return;
        al = new qvgui::AllegroScope;
        if (!al->ok) return;
        al_set_new_display_flags(ALLEGRO_WINDOWED);
        display = al_create_display(320, 200);
    }
    static void TearDownTestSuite() {
        if (display) al_destroy_display(display);
        display = nullptr;
        delete al;
        al = nullptr;
    }
    void SetUp() override {
        QV_NEED_X();
        ASSERT_NE(al, nullptr);
        ASSERT_TRUE(al->ok);
        ASSERT_NE(display, nullptr);
        ui_composer_init(&c);
    }
    // The CLIPBOARD selection as another X client reads it.
    std::string xclip_out() {
        std::string out;
        x_run("xclip -o -selection clipboard 2>/dev/null", &out);
        return out;
    }
};
qvgui::AllegroScope *ClipX::al = nullptr;
ALLEGRO_DISPLAY *ClipX::display = nullptr;

TEST_F(ClipX, CutReachesOtherProgramsThenRemoves) {
    ASSERT_EQ(ui_composer_set_text(&c, "hello w\xC3\xB6rld"), 1);
    c.selecting = 1;
    c.anchor = 6;  // "wörld"
    ASSERT_EQ(ui_composer_cut(&c, ui_clip_write_display, display), 1);
    EXPECT_STREQ(ui_composer_text(&c), "hello ");
    std::string got;
    EXPECT_TRUE(x_wait([&] { return (got = xclip_out()) == "w\xC3\xB6rld"; }, 60000)) << got;

    // copy of the whole text when nothing is selected leaves the text
    ASSERT_EQ(ui_composer_copy(&c, ui_clip_write_display, display), 1);
    EXPECT_STREQ(ui_composer_text(&c), "hello ");
    EXPECT_TRUE(x_wait([&] { return (got = xclip_out()) == "hello "; }, 60000)) << got;

    // without a display nothing reaches a clipboard, so nothing is removed
    EXPECT_EQ(ui_composer_cut(&c, ui_clip_write_display, nullptr), 0);
    EXPECT_STREQ(ui_composer_text(&c), "hello ");
}

// The program's copies go through the toolkit's CLIPBOARD service, the one
// owner in the process (not the display's own window, a second owner), and
// what it offered stays offered while a theme change replaces the toolkit's
// context: the new context is made before the old one goes. The last
// context's end stops the service.
TEST_F(ClipX, CopiesHaveOneOwnerThatOutlivesAContextRebuild) {
    FontPtr font = builtin_font();
    N_GUI_CTX *old_ctx = n_gui_new_ctx(font.get());
    ASSERT_NE(old_ctx, nullptr);
    ASSERT_EQ(ui_composer_set_text(&c, "kept across"), 1);
    ASSERT_EQ(ui_composer_copy(&c, ui_clip_write_display, display), 1);
    Display *x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    const Window owner = XGetSelectionOwner(x, XInternAtom(x, "CLIPBOARD", False));
    EXPECT_NE(owner, static_cast<Window>(None));
    EXPECT_NE(owner, static_cast<Window>(al_get_x_window_id(display))) << "the display's window owns it: two owners";
    XCloseDisplay(x);

    N_GUI_CTX *new_ctx = n_gui_new_ctx(font.get());
    ASSERT_NE(new_ctx, nullptr);
    n_gui_destroy_ctx(&old_ctx);
    std::string got;
    EXPECT_TRUE(x_wait([&] { return (got = xclip_out()) == "kept across"; }, 60000)) << got;
    n_gui_destroy_ctx(&new_ctx);
    EXPECT_TRUE(x_wait([&] { return xclip_out().empty(); }, 60000)) << "the service stopped with the last context";
}

TEST_F(ClipX, PasteTakesAnotherProgramsText) {
    ASSERT_EQ(x_run("printf 'line one\\tand\\r\\nline two \\342\\202\\254' | xclip -i -selection clipboard >/dev/null 2>&1"), 0);  // xclip stays to serve the text until the server stops
    char *text = nullptr;
    ASSERT_TRUE(x_wait(
        [&] {
            al_free(text);
            text = al_get_clipboard_text(display);
            return text && std::string(text).find("two") != std::string::npos;
        },
        60000));
    EXPECT_EQ(ui_composer_paste(&c, text), 1);
    al_free(text);
    EXPECT_STREQ(ui_composer_text(&c), "line oneand\nline two \xE2\x82\xAC");
}

// Another program's text with a tab, a line feed and a carriage return: a
// one-line field of the toolkit, pasted into with Ctrl+V, keeps the
// characters alone; the composer keeps the line feed.
TEST_F(ClipX, APastedTabAndLineEndsAreDroppedOrKeptByTheField) {
    ASSERT_EQ(x_run("printf 'a\\tb\\nc\\r' | xclip -i -selection clipboard >/dev/null 2>&1"), 0);
    char *clip = nullptr;
    ASSERT_TRUE(x_wait(
        [&] {
            free(clip);
            clip = _ngui_clip_get(display, 0);
            return clip && std::string(clip) == "a\tb\nc\r";
        },
        60000))
        << (clip ? clip : "(none)");
    free(clip);

    FontPtr font = builtin_font();
    N_GUI_CTX *ctx = n_gui_new_ctx(font.get());
    ASSERT_NE(ctx, nullptr);
    n_gui_set_display(ctx, display);
    const int win = n_gui_add_window(ctx, "form", 0, 0, 300, 200);
    const int id = n_gui_add_textarea(ctx, win, 0, 0, nullptr, nullptr, 10, 10, 200, 30);
    n_gui_set_focus(ctx, id);
    ALLEGRO_EVENT ev{};
    ev.type = ALLEGRO_EVENT_KEY_CHAR;
    ev.keyboard.keycode = ALLEGRO_KEY_V;
    ev.keyboard.unichar = 22;
    ev.keyboard.modifiers = ALLEGRO_KEYMOD_CTRL;
    ev.keyboard.display = display;
    (void)n_gui_process_event(ctx, &ev);
    const auto *td = static_cast<N_GUI_TEXTAREA_DATA *>(n_gui_get_widget(ctx, id)->data);
    EXPECT_EQ(std::string(td->text, td->length), "abc");
    n_gui_destroy_ctx(&ctx);

    clip = _ngui_clip_get(display, 0);
    ASSERT_NE(clip, nullptr);
    EXPECT_EQ(ui_composer_paste(&c, clip), 1);
    free(clip);
    EXPECT_STREQ(ui_composer_text(&c), "ab\nc");
}

// A selection as long as the composer holds (4,096 bytes) goes to the
// clipboard whole before it leaves the composer.
TEST_F(ClipX, AWholeComposerIsCutWhole) {
    const std::string full(UI_COMPOSER_MAX, 'x');
    ASSERT_EQ(ui_composer_set_text(&c, full.c_str()), 1);
    ui_composer_select_all(&c);
    ASSERT_EQ(ui_composer_cut(&c, ui_clip_write_display, display), 1);
    EXPECT_STREQ(ui_composer_text(&c), "");
    std::string got;
    EXPECT_TRUE(x_wait([&] { return (got = xclip_out()).size() == full.size(); }, 60000)) << got.size();
    EXPECT_EQ(got, full);
}

}  // namespace
