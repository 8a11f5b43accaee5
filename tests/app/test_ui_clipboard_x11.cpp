// The composer's cut, copy and paste against the real clipboard of a
// display on a private X server: what another X program (xclip) reads after
// a cut, and what the composer takes from a text another program put there.
#include "gui_bench.h"
#include "n_clipboard.h"
#include "n_gui.h"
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

}  // namespace
