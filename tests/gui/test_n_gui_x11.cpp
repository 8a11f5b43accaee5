// The toolkit on a real X server: this binary starts its own Xvfb with
// openbox once for all its cases. Input comes from xdotool through Allegro's
// event queue; windows are checked with xwininfo; the demonstration forms are
// photographed with ImageMagick and compared with their reviewed golden images
// in two themes, once as every kind is made and once filled with data; a GIF
// is decoded into a video bitmap.
#include "gui_bench.h"
#include "gui_demo.h"
#include "n_gui.h"
#include "n_gui_atlas.h"
#include "n_gui_draw.h"
#include "n_gui_kinds.h"
#include "qv_test_support.h"

#include <allegro5/allegro_primitives.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

using namespace qvgui;

namespace {

XServer *const x_server = use_x_server(true);

// Allegro with a display, mouse and keyboard on our X server.
struct OnX : ::testing::Test {
    AllegroScope al;
    ALLEGRO_EVENT_QUEUE *queue = nullptr;
    std::vector<ALLEGRO_DISPLAY *> displays;
    void SetUp() override {
        // Xlib converts window titles through the locale: without a UTF-8
        // one, every character outside ASCII is dropped from them
        ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
        QV_NEED_X();
        ASSERT_TRUE(al.ok);
        queue = x_input_open();
        ASSERT_NE(queue, nullptr);
    }
    void TearDown() override {
        for (ALLEGRO_DISPLAY *d : displays) al_destroy_display(d);
        x_input_close(&queue);
    }
    ALLEGRO_DISPLAY *open_display(const char *title, int w, int h) {
        al_set_new_display_flags(ALLEGRO_WINDOWED);
        al_set_new_window_title(title);
        ALLEGRO_DISPLAY *d = al_create_display(w, h);
        al_set_new_window_title("");
        if (d) {
            displays.push_back(d);
            al_register_event_source(queue, al_get_display_event_source(d));
        }
        return d;
    }
    // Reads events until one satisfies `pred`, for at most 60 s.
    template <class F> bool wait_event(F pred) { return x_wait_event(queue, pred); }
};

std::string xwininfo(const std::string &name) { return x_window_info(name); }

std::string wm_titles() {
    std::string out;
    x_run("LC_ALL=C.UTF-8 wmctrl -l 2>/dev/null", &out);  // titles are UTF-8
    return out;
}

std::string xprop_names(unsigned long id) {
    std::string out;
    x_run("xprop -id " + std::to_string(id) + " WM_NAME _NET_WM_NAME 2>&1", &out);
    return out;
}

bool viewable(const std::string &name) { return x_viewable(name); }

int field(const std::string &info, const std::string &key) { return x_info_field(info, key); }

/* ---- the bench itself ---- */

// Real X input reaches Allegro's queue: a pointer move, a click and a key.
TEST_F(OnX, XdotoolInputArrivesThroughAllegrosQueue) {
    ALLEGRO_DISPLAY *d = open_display("Input bench", 320, 200);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(x_wait([] { return viewable("Input bench"); }, 60000)) << xwininfo("Input bench");
    const unsigned long id = x_window_by_name("Input bench");
    ASSERT_NE(id, 0u);
    const std::string wid = std::to_string(id);
    ASSERT_EQ(x_run("xdotool windowactivate --sync " + wid + " mousemove --window " + wid + " --sync 40 30"), 0);
    EXPECT_TRUE(wait_event([](const ALLEGRO_EVENT &e) {
        return (e.type == ALLEGRO_EVENT_MOUSE_AXES || e.type == ALLEGRO_EVENT_MOUSE_ENTER_DISPLAY) && e.mouse.x == 40 &&
               e.mouse.y == 30;
    }));
    ASSERT_EQ(x_run("xdotool click 1"), 0);
    EXPECT_TRUE(wait_event([](const ALLEGRO_EVENT &e) {
        return e.type == ALLEGRO_EVENT_MOUSE_BUTTON_UP && e.mouse.button == 1 && e.mouse.x == 40;
    }));
    ASSERT_EQ(x_run("xdotool key q"), 0);
    EXPECT_TRUE(wait_event([](const ALLEGRO_EVENT &e) { return e.type == ALLEGRO_EVENT_KEY_CHAR && e.keyboard.unichar == 'q'; }));
}

/* ---- pictures on a display ---- */

// With a display current, a GIF becomes a video bitmap (the new-bitmap
// flags in force) whose pixels read back as written, and the size limit is
// the display's own: a picture 3000 wide, refused without a display, loads.
TEST_F(OnX, GifDecodesIntoAVideoBitmapWithinTheDisplaysLimit) {
    ASSERT_NE(open_display("gif", 200, 100), nullptr);
    ASSERT_GT(n_atlas_max_bitmap_size(), 3000) << "this display's limit";
    qvtest::TempDir dir;
    const std::string out = dir.file("wide.gif");
    std::string said;
    ASSERT_EQ(qvtest::run_command("convert -size 3000x3 xc:none +antialias -fill '#ff0000' -draw 'rectangle 0,0 2999,0' "
                                  "-fill '#0000ff' -draw 'rectangle 0,1 2999,1' '" + out + "' 2>&1", &said), 0) << said;
    al_set_new_bitmap_flags(ALLEGRO_VIDEO_BITMAP);
    BitmapPtr bmp(al_load_bitmap(out.c_str()));
    ASSERT_NE(bmp, nullptr);
    EXPECT_TRUE(al_get_bitmap_flags(bmp.get()) & ALLEGRO_VIDEO_BITMAP);
    EXPECT_FALSE(al_get_bitmap_flags(bmp.get()) & ALLEGRO_MEMORY_BITMAP);
    ASSERT_EQ(al_get_bitmap_width(bmp.get()), 3000);
    ASSERT_EQ(al_get_bitmap_height(bmp.get()), 3);
    for (int x : {0, 1, 1499, 2998, 2999}) {
        EXPECT_EQ(rgba(al_get_pixel(bmp.get(), x, 0)), (Rgba{255, 0, 0, 255})) << x;
        EXPECT_EQ(rgba(al_get_pixel(bmp.get(), x, 1)), (Rgba{0, 0, 255, 255})) << x;
        EXPECT_EQ(rgba(al_get_pixel(bmp.get(), x, 2)), (Rgba{0, 0, 0, 0})) << x;
    }
}

/* ---- detached windows ---- */

TEST_F(OnX, DetachedWindowIsARealXWindowWithItsTitle) {
    FontPtr font = dejavu("DejaVuSans.ttf", 15);
    ASSERT_TRUE(font);
    CtxPtr ctx(n_gui_new_ctx(font.get()));
    n_gui_set_event_queue(ctx.get(), queue);
    const int win = n_gui_add_window(ctx.get(), "Conversation details", 40, 50, 360, 228);
    const int btn = n_gui_add_button(ctx.get(), win, "Close", 0, nullptr, nullptr, 10, 10, 100, 30);
    ASSERT_EQ(n_gui_window_detach(ctx.get(), win, N_GUI_DETACH_RESIZABLE), 0);
    EXPECT_EQ(n_gui_window_is_detached(ctx.get(), win), 1);
    EXPECT_EQ(n_gui_count_detached(ctx.get()), 1);
    ALLEGRO_DISPLAY *nd = n_gui_window_get_display(ctx.get(), win);
    ASSERT_NE(nd, nullptr);
    EXPECT_EQ(n_gui_window_from_display(ctx.get(), nd), win);
    N_GUI_WINDOW *w = n_gui_get_window(ctx.get(), win);
    // the system frame shows the title: the native window is the body alone
    EXPECT_FLOAT_EQ(w->w, 360);
    EXPECT_FLOAT_EQ(w->h, 200);
    EXPECT_FLOAT_EQ(w->x, 0);
    EXPECT_TRUE(w->flags & N_GUI_WIN_NO_TITLEBAR);
    EXPECT_EQ(w->native, 1);
    EXPECT_FLOAT_EQ(n_gui_get_widget(ctx.get(), btn)->norm_w, 100.0f / 360);
    ASSERT_TRUE(x_wait([] { return viewable("Conversation details"); }, 60000))
        << xwininfo("Conversation details");
    const std::string info = xwininfo("Conversation details");
    EXPECT_EQ(field(info, "Width: "), 360) << info;
    EXPECT_EQ(field(info, "Height: "), 200) << info;

    n_gui_window_set_caption(ctx.get(), win, "Alice — details");
    // the window manager's list shows the UTF-8 title
    EXPECT_TRUE(x_wait([] { return wm_titles().find("Alice — details") != std::string::npos; }, 60000))
        << wm_titles() << xprop_names(strtoul(wm_titles().c_str(), nullptr, 16));

    ALLEGRO_BITMAP *icon = al_create_bitmap(16, 16);
    EXPECT_EQ(n_gui_window_set_native_icons(ctx.get(), win, &icon, 1), 0);
    EXPECT_EQ(n_gui_window_detach(ctx.get(), win, N_GUI_DETACH_FRAMELESS), 0);
    EXPECT_EQ(w->detach_flags, N_GUI_DETACH_FRAMELESS) << "detaching again only takes the flags";
    EXPECT_EQ(n_gui_window_get_display(ctx.get(), win), nd);

    n_gui_close_window(ctx.get(), win);
    EXPECT_EQ(w->close_pending, 1);
    n_gui_open_window(ctx.get(), win);
    EXPECT_EQ(w->close_pending, 0);

    ASSERT_EQ(n_gui_window_attach(ctx.get(), win), 0);
    EXPECT_EQ(n_gui_window_is_detached(ctx.get(), win), 0);
    EXPECT_FLOAT_EQ(w->x, 40);
    EXPECT_FLOAT_EQ(w->h, 228);
    EXPECT_FALSE(w->flags & N_GUI_WIN_NO_TITLEBAR);
    EXPECT_FLOAT_EQ(w->native_w, 360) << "the native size is remembered for the next detach";
    EXPECT_TRUE(x_wait([] { return wm_titles().find("Alice — details") == std::string::npos; }, 60000))
        << "its X window is gone: " << wm_titles();
    al_destroy_bitmap(icon);
}

// A frameless native window is maximised by the window manager.
TEST_F(OnX, FramelessWindowMaximisesThroughTheWindowManager) {
    FontPtr font = dejavu("DejaVuSans.ttf", 15);
    CtxPtr ctx(n_gui_new_ctx(font.get()));
    n_gui_set_event_queue(ctx.get(), queue);
    const int win = n_gui_add_window(ctx.get(), "Media viewer", 20, 20, 300, 200);
    ASSERT_EQ(n_gui_window_detach(ctx.get(), win, N_GUI_DETACH_FRAMELESS), 0);
    ASSERT_TRUE(x_wait([] { return viewable("Media viewer"); }, 60000));
    n_gui_maximize_window(ctx.get(), win);
    EXPECT_EQ(n_gui_window_is_maximised(ctx.get(), win), 1);
    EXPECT_TRUE(x_wait([] { return field(xwininfo("Media viewer"), "Width: ") == 1280; }, 60000))
        << xwininfo("Media viewer");
    n_gui_maximize_window(ctx.get(), win);
    EXPECT_EQ(n_gui_window_is_maximised(ctx.get(), win), 0);
    EXPECT_TRUE(x_wait([] { return field(xwininfo("Media viewer"), "Width: ") == 300; }, 60000))
        << xwininfo("Media viewer");
}

/* ---- the demonstration form ---- */


// Every kind and every constructor variant, each as its constructor leaves
// it, under a caption naming it: the form a reviewer checks that nothing of
// a kind's drawing at rest went wrong. Only what a constructor takes is
// given (a label's text, an image's bitmap, a custom widget's drawing), and
// the two lists get their items, without which they are bare frames; nothing
// is selected, typed, filled or scrolled. Returns the window.
int build_default_form(N_GUI_CTX *ctx, const DemoAssets &a) {
    const int win = n_gui_add_window(ctx, "Every widget at rest", 10, 10, 716, 530);
    n_gui_window_set_flags(ctx, win, N_GUI_WIN_BTN_MINIMISE | N_GUI_WIN_BTN_MAXIMISE | N_GUI_WIN_BTN_CLOSE |
                                         N_GUI_WIN_RESIZABLE);
    const float cw = 216, c1 = 16, c2 = 250, c3 = 484, gap = 22;
    auto caption = [&](const char *text, float x, float y, float w = 216) {
        n_gui_add_label(ctx, win, text, N_GUI_ALIGN_LEFT, x - 2, y, w, 20);
        return y + gap;
    };
    // first column: texts, buttons and the value controls
    float y = caption("Label", c1, 8);
    n_gui_add_label(ctx, win, "Text exactly as given", N_GUI_ALIGN_LEFT, c1, y, cw, 22);
    y = caption("Link label", c1, y + 30);
    n_gui_add_label_link(ctx, win, "Help and privacy", "https://quorvane.example/help", N_GUI_ALIGN_LEFT, nullptr,
                         nullptr, c1, y, cw, 22);
    y = caption("Buttons: plain, toggle, bitmap", c1, y + 30, c2 - c1 - 4);
    n_gui_add_button(ctx, win, "Send", N_GUI_SHAPE_ROUNDED, nullptr, nullptr, c1, y, 88, 30);
    n_gui_add_toggle_button(ctx, win, "Mute", N_GUI_SHAPE_ROUNDED, 0, nullptr, nullptr, c1 + 96, y, 72, 30);
    n_gui_add_button_bitmap(ctx, win, a.icon.get(), a.icon.get(), a.icon.get(), nullptr, nullptr, c1 + 176, y, 30, 30);
    y = caption("Check box", c1, y + 38);
    n_gui_add_checkbox(ctx, win, "Show link previews", 0, nullptr, nullptr, c1, y, cw, 22);
    y = caption("Slider", c1, y + 30);
    n_gui_add_slider(ctx, win, N_GUI_SLIDER_PERCENT, nullptr, nullptr, 0, 100, 0, c1, y, 170, 22);
    y = caption("Scrollbar", c1, y + 30);
    n_gui_add_scrollbar(ctx, win, N_GUI_HORIZONTAL, 0, nullptr, nullptr, 1000, 250, c1, y, cw, 12);
    y = caption("Progress bar", c1, y + 20);
    // made disabled, at 0 and without text: an empty track
    n_gui_add_progressbar(ctx, win, c1, y, cw, 18);
    y = caption("Vertical slider", c1, y + 26);
    n_gui_add_vslider(ctx, win, N_GUI_SLIDER_VALUE, nullptr, nullptr, 0, 10, 0, c1 + 8, y, 20, 76);
    // second column: the fields and the choosers
    y = caption("Text area, one line", c2, 8);
    n_gui_add_textarea(ctx, win, 0, 64, nullptr, nullptr, c2, y, cw, 28);
    y = caption("Text area, several lines", c2, y + 36);
    n_gui_add_textarea(ctx, win, 1, 0, nullptr, nullptr, c2, y, cw, 64);
    y = caption("Combo box", c2, y + 72);
    // no items chosen: its field is empty beside the arrow
    n_gui_add_combobox(ctx, win, nullptr, nullptr, c2, y, cw, 28);
    y = caption("Drop menu", c2, y + 36);
    n_gui_add_dropmenu(ctx, win, "Actions", nullptr, nullptr, c2, y, 140, 28);
    y = caption("List box", c2, y + 36);
    const int list = n_gui_add_listbox(ctx, win, N_GUI_SELECT_SINGLE, nullptr, nullptr, c2, y, cw, 72);
    for (const char *t : {"Alice Martin", "Bob's workshop", "Family"}) n_gui_listbox_add_item(ctx, list, t);
    y = caption("Radio list", c2, y + 80);
    const int radio = n_gui_add_radiolist(ctx, win, nullptr, nullptr, c2, y, cw, 70);
    for (const char *t : {"Everyone", "Contacts only", "Nobody"}) n_gui_radiolist_add_item(ctx, radio, t);
    // third column: the views. The four below hold no data when made; each
    // is its frame (the data grid also its empty header band).
    y = caption("Hex view", c3, 8);
    n_gui_add_hexview(ctx, win, c3, y, cw, 40);
    y = caption("Syntax view", c3, y + 48);
    n_gui_add_syntaxview(ctx, win, N_GUI_SYNTAX_JSON, c3, y, cw, 48);
    y = caption("Markdown view", c3, y + 56);
    // an empty markdown view is an empty framed area: that is its state at rest
    N_GUI_MD fonts{};
    fonts.regular = a.font;
    n_gui_add_markdownview(ctx, win, &fonts, c3, y, cw, 48);
    y = caption("Data grid", c3, y + 56);
    n_gui_add_datagrid(ctx, win, nullptr, nullptr, c3, y, cw, 56);
    y = caption("Split pane", c3, y + 64);
    // a split pane draws only its divider, with the grip, at its ratio; the
    // two labels stand where the application would put its panes
    n_gui_add_splitpane(ctx, win, N_GUI_HORIZONTAL, nullptr, nullptr, c3, y, cw, 44, 0.5f);
    n_gui_add_label(ctx, win, "left", N_GUI_ALIGN_CENTER, c3, y + 11, cw / 2 - 6, 22);
    n_gui_add_label(ctx, win, "right", N_GUI_ALIGN_CENTER, c3 + cw / 2 + 6, y + 11, cw / 2 - 6, 22);
    y = caption("Image", c3, y + 52, 80);
    caption("Custom", c3 + 96, y - gap, 80);
    n_gui_add_image(ctx, win, a.picture.get(), N_GUI_IMAGE_FIT, c3, y, 72, 64);
    n_gui_add_custom(ctx, win, draw_avatar, nullptr, c3 + 100, y, 64, 64);
    return win;
}

// The same kinds with the data a conversation screen would give them, laid
// out as a settings form: what the kinds look like in use. Returns the
// window.
int build_filled_form(N_GUI_CTX *ctx, const DemoAssets &a) {
    const int win = n_gui_add_window(ctx, "Every widget", 10, 10, 700, 600);
    n_gui_window_set_flags(ctx, win, N_GUI_WIN_BTN_MINIMISE | N_GUI_WIN_BTN_MAXIMISE | N_GUI_WIN_BTN_CLOSE |
                                         N_GUI_WIN_RESIZABLE);
    // left column
    n_gui_add_label(ctx, win, "Display name", N_GUI_ALIGN_LEFT, 12, 8, 300, 22);
    const int name = n_gui_add_textarea(ctx, win, 0, 64, nullptr, nullptr, 16, 32, 300, 28);
    n_gui_textarea_set_placeholder(ctx, name, "How others see you");
    const int note = n_gui_add_textarea(ctx, win, 1, 0, nullptr, nullptr, 16, 68, 300, 64);
    n_gui_textarea_set_text(ctx, note, "Back at six.\nCall me if the parcel arrives before then.");
    n_gui_add_button(ctx, win, "Send", N_GUI_SHAPE_ROUNDED, nullptr, nullptr, 16, 142, 96, 30);
    n_gui_add_toggle_button(ctx, win, "Bold", N_GUI_SHAPE_ROUNDED, 1, nullptr, nullptr, 120, 142, 80, 30);
    const int plus = n_gui_add_button(ctx, win, "", N_GUI_SHAPE_ROUNDED, nullptr, nullptr, 208, 142, 30, 30);
    n_gui_button_set_glyph(ctx, plus, 5);
    n_gui_add_button_bitmap(ctx, win, a.icon.get(), a.icon.get(), a.icon.get(), nullptr, nullptr, 246, 142, 30, 30);
    n_gui_add_checkbox(ctx, win, "Remember me on this device", 1, nullptr, nullptr, 16, 182, 300, 22);
    n_gui_add_checkbox(ctx, win, "Show link previews", 0, nullptr, nullptr, 16, 208, 300, 22);
    n_gui_add_slider(ctx, win, N_GUI_SLIDER_PERCENT, nullptr, nullptr, 0, 100, 40, 16, 238, 240, 22);
    const int progress = n_gui_add_progressbar(ctx, win, 16, 270, 300, 18);
    // its accessors come with the progress-bar code; the record is plain
    auto *pd = static_cast<N_GUI_PROGRESSBAR_DATA *>(n_gui_get_widget(ctx, progress)->data);
    pd->value = 0.6f;
    snprintf(pd->text, sizeof pd->text, "Uploading 60%%");
    const int radio = n_gui_add_radiolist(ctx, win, nullptr, nullptr, 16, 296, 300, 70);
    for (const char *t : {"Everyone", "Contacts only", "Nobody"}) n_gui_radiolist_add_item(ctx, radio, t);
    n_gui_radiolist_set_selected(ctx, radio, 1);
    const int combo = n_gui_add_combobox(ctx, win, nullptr, nullptr, 16, 374, 300, 28);
    for (const char *t : {"English", "Deutsch", "Français"}) n_gui_combobox_add_item(ctx, combo, t);
    n_gui_combobox_set_selected(ctx, combo, 2);
    n_gui_add_dropmenu(ctx, win, "Actions", nullptr, nullptr, 16, 410, 140, 28);
    n_gui_add_label_link(ctx, win, "Help and privacy", "https://quorvane.example/help", N_GUI_ALIGN_LEFT, nullptr,
                         nullptr, 164, 410, 152, 28);
    // right column: a split view, conversations on the left of its divider
    // and a settings file on the right, each pane as wide as the ratio gives
    const float split_x = 340, split_w = 340, split_h = 132, ratio = 0.5f;
    const int split = n_gui_add_splitpane(ctx, win, N_GUI_HORIZONTAL, nullptr, nullptr, split_x, 8, split_w, split_h, ratio);
    const float divider = static_cast<N_GUI_SPLITPANE_DATA *>(n_gui_get_widget(ctx, split)->data)->divider;
    const float left_w = split_w * ratio - divider / 2, right_x = split_x + split_w * ratio + divider / 2;
    const int list = n_gui_add_listbox(ctx, win, N_GUI_SELECT_SINGLE, nullptr, nullptr, split_x, 8, left_w, split_h);
    for (const char *t : {"Alice Martin", "Bob's workshop", "Family", "Zoë Müller", "Release notes", "Hiking club"})
        n_gui_listbox_add_item(ctx, list, t);
    n_gui_listbox_set_selected(ctx, list, 0, 1);
    const int syn = n_gui_add_syntaxview(ctx, win, N_GUI_SYNTAX_JSON, right_x, 8, split_x + split_w - right_x, split_h);
    n_gui_syntaxview_set_text(ctx, syn, "{\n  \"language\": \"fr\",\n  \"scale\": 1.25,\n  \"sounds\": true\n}");
    const int bar = n_gui_add_scrollbar(ctx, win, N_GUI_HORIZONTAL, 0, nullptr, nullptr, 1000, 250, 340, 148, 340, 12);
    n_gui_scrollbar_set_pos(ctx, bar, 200);
    fill_members(ctx, n_gui_add_datagrid(ctx, win, nullptr, nullptr, 340, 172, 340, 110));
    n_gui_add_image(ctx, win, a.picture.get(), N_GUI_IMAGE_FIT, 340, 294, 72, 72);
    n_gui_add_custom(ctx, win, draw_avatar, nullptr, 420, 298, 64, 64);
    n_gui_add_label(ctx, win, "Zoë Müller\nOnline\nSafety number verified", N_GUI_ALIGN_LEFT, 492, 294, 188, 72);
    // a vertical slider shows its value under its track, as a horizontal one
    // shows it beside: the space below is left for it. The note beside it is
    // left-aligned, broken where its lines end: justified, lines of five or
    // six words open wide gaps between them
    n_gui_add_label(ctx, win, "Volume", N_GUI_ALIGN_LEFT, 336, 378, 120, 22);
    n_gui_add_vslider(ctx, win, N_GUI_SLIDER_VALUE, nullptr, nullptr, 0, 10, 7, 344, 404, 20, 76);
    n_gui_add_label(ctx, win,
                    "Messages are sealed on this device\nbefore they leave it; the server only\nrelays what it "
                    "cannot read.",
                    N_GUI_ALIGN_LEFT, 400, 404, 280, 60);
    // across the bottom, in a monospace font so that its columns line up
    const int hex = n_gui_add_hexview(ctx, win, 16, 512, 664, 52);
    n_gui_get_widget(ctx, hex)->font = a.mono;
    const unsigned char bytes[] = {0x51, 0x56, 0x01, 0x00, 0x7F, 0x1F, 'h', 'e', 'l', 'l', 'o', 0xFF,
                                   0x00, 0x10, 0x20, 0x30, 0x40, 0x41, 0x42};
    n_gui_hexview_set_data(ctx, hex, bytes, sizeof bytes);
    return win;
}


// Both looks of the form keep body text readable on what it is drawn over,
// and the links the toolkit derives from each theme too (the named link
// colour alone is near 3.8:1 on both); a scrollbar's thumb stands out from
// the body (the light theme's border alone gave 1.5:1).
TEST(DemoPalettes, TextLinksAndScrollbarThumbsHaveEnoughContrast) {
    AllegroScope al;
    ASSERT_TRUE(al.ok);
    FontPtr font = builtin_font();
    ASSERT_TRUE(font);
    for (const Palette &p : {dark_palette(), light_palette()}) {
        SCOPED_TRACE(p.name);
        const ALLEGRO_COLOR body = over(p.theme.bg_normal, p.clear);
        EXPECT_GE(contrast(p.theme.text_normal, body), 4.5);
        EXPECT_GE(contrast(p.theme.text_active, over(p.theme.bg_active, p.clear)), 4.5);
        CtxPtr ctx(n_gui_new_ctx(font.get()));
        ASSERT_TRUE(ctx);
        n_gui_set_default_theme(ctx.get(), p.theme);
        EXPECT_LT(contrast(n_gui_default_style().link_color_normal, body), 4.5) << "the case shows no change";
        EXPECT_GE(contrast(ctx->style.link_color_normal, body), 4.5);
        EXPECT_GE(contrast(ctx->style.link_color_hover, body), 4.5);
        // a scrollbar's thumb on its track, as the screen shows them
        const ALLEGRO_COLOR shown = drawn(p.theme.bg_normal, p.clear);
        const ALLEGRO_COLOR track = drawn(ctx->style.scrollbar_track_color, shown);
        EXPECT_GE(contrast(drawn(ctx->style.scrollbar_thumb_color, track), shown), 3.0);
    }
}

// Both forms in both themes, each photographed from the X server and held
// against its reviewed golden image.
TEST_F(OnX, DemonstrationFormsMatchTheirGoldenImagesInTwoThemes) {
    FontPtr font = dejavu("DejaVuSans.ttf", 14), mono = dejavu("DejaVuSansMono.ttf", 13);
    ASSERT_TRUE(font && mono);
    struct Form {
        const char *name;
        int (*build)(N_GUI_CTX *, const DemoAssets &);
        int w, h;
        std::set<int> kinds;  // what the form must show
    };
    std::set<int> every_kind;
    for (int k = N_GUI_TYPE_BUTTON; k <= N_GUI_TYPE_MARKDOWNVIEW; k++) every_kind.insert(k);
    std::set<int> filled_kinds = every_kind;
    filled_kinds.erase(N_GUI_TYPE_MARKDOWNVIEW);  // its text waits for the markdown engine
    const Form forms[] = {{"demo-form", build_default_form, 736, 560, every_kind},
                          {"demo-filled", build_filled_form, 720, 620, filled_kinds}};
    for (const Form &form : forms)
        for (const Palette &p : {dark_palette(), light_palette()}) {
            SCOPED_TRACE(std::string(form.name) + " " + p.name);
            const std::string title = std::string(form.name) + " " + p.name;
            ALLEGRO_DISPLAY *d = open_display(title.c_str(), form.w, form.h);
            ASSERT_NE(d, nullptr);
            const DemoAssets assets{font.get(), mono.get(), BitmapPtr(make_picture()), BitmapPtr(make_icon())};
            CtxPtr ctx = demo_ctx(d, font.get(), form.w, form.h, p.theme);
            ASSERT_TRUE(ctx);
            const int win = form.build(ctx.get(), assets);
            std::set<int> shown;
            for (LIST_NODE *n = n_gui_get_window(ctx.get(), win)->widgets->start; n; n = n->next) {
                auto *wgt = static_cast<N_GUI_WIDGET *>(n->ptr);
                shown.insert(wgt->kind);
                // every label was sized to show its whole text
                if (wgt->kind == N_GUI_TYPE_LABEL) {
                    EXPECT_EQ(n_gui_label_fits(ctx.get(), wgt->id, nullptr, nullptr), 1)
                        << n_gui_label_get_text(ctx.get(), wgt->id);
                }
            }
            EXPECT_EQ(shown, form.kinds);
            ASSERT_TRUE(x_wait([&] { return viewable(title); }, 60000));
            draw_frame(d, ctx.get(), p.clear);
            EXPECT_TRUE(window_matches_golden(title, std::string(form.name) + "-" + p.name + ".png"));
        }
}

}  // namespace

namespace {

// A theme switched while the program runs (dark to light from the settings)
// reaches every window and widget at once: the form built and shown dark,
// then given the light theme, asks for a frame and draws exactly as the form
// built light does, with nothing left in the old colours.
TEST_F(OnX, ThemeSwitchedAtRuntimeRedrawsTheWholeForm) {
    FontPtr font = dejavu("DejaVuSans.ttf", 14), mono = dejavu("DejaVuSansMono.ttf", 13);
    ASSERT_TRUE(font && mono);
    const char *title = "demo-form switched";
    ALLEGRO_DISPLAY *d = open_display(title, 736, 560);
    ASSERT_NE(d, nullptr);
    const DemoAssets assets{font.get(), mono.get(), BitmapPtr(make_picture()), BitmapPtr(make_icon())};
    const Palette dark = dark_palette(), light = light_palette();
    CtxPtr ctx = demo_ctx(d, font.get(), 736, 560, dark.theme);
    ASSERT_TRUE(ctx);
    build_default_form(ctx.get(), assets);
    ASSERT_TRUE(x_wait([&] { return viewable(title); }, 60000));
    draw_frame(d, ctx.get(), dark.clear);
    ASSERT_EQ(n_gui_needs_redraw(ctx.get()), 0);

    n_gui_set_default_theme(ctx.get(), light.theme);
    n_gui_reset_all_widget_themes(ctx.get());
    EXPECT_EQ(n_gui_needs_redraw(ctx.get()), 1) << "the switch asked for no frame";
    draw_frame(d, ctx.get(), light.clear);
    // held against the form built light from the start
    EXPECT_TRUE(window_matches_golden(title, "demo-form-light.png"));
}

}  // namespace

namespace {

// A case that hangs ends its binary with status 3 once the case limit runs
// out, with the window manager and the X server it started gone, its folder
// removed, and, where the machine has a debugger that may attach, with every
// thread's stack printed: the hung one names the function it waits in.
TEST(Watchdog, AHungCaseEndsTheBinaryAndSaysWhereItWaited) {
    const std::string self = qvtest::self_exe();
    const std::string hang = self.substr(0, self.rfind('/') + 1) + "x_hang";
    ASSERT_TRUE(qvtest::exists(hang)) << hang;
    std::string out;
    // well inside this case's own limit: a hang of x_hang fails this case, not the binary
    const int status = qvtest::run_command("QV_X_CASE_LIMIT_S=2 timeout -k 10 200 '" + hang + "' 2>&1", &out);
    EXPECT_EQ(status, 3) << out;
    const size_t said = out.find("case XHang.NeverEnds has run for ");
    ASSERT_NE(said, std::string::npos) << out;
    const size_t servers = out.find("stopping the window manager", said);
    ASSERT_NE(servers, std::string::npos) << out;
    int wm = 0, xvfb = 0;
    char folder[256] = {};
    ASSERT_EQ(std::sscanf(out.c_str() + servers, "stopping the window manager (pid %d) and the X server (pid %d), removing %255s",
                          &wm, &xvfb, folder),
              3)
        << out;
    EXPECT_EQ(std::string(folder).rfind("/tmp/qv-xvfb-", 0), 0u) << folder;
    EXPECT_FALSE(qvtest::exists(folder)) << "the bench's folder stayed";
    for (int pid : {wm, xvfb}) {
        ASSERT_GT(pid, 0) << out;
        // gone, or its number already another program's
        const std::string comm = qvtest::read_file("/proc/" + std::to_string(pid) + "/comm");
        EXPECT_TRUE(comm != "Xvfb\n" && comm != "openbox\n") << "pid " << pid << " is still " << comm;
    }
    // Yama's scopes 2 and 3 keep even a child the process names from tracing it
    const std::string scope = qvtest::read_file("/proc/sys/kernel/yama/ptrace_scope");
    if (!qvtest::exists("/usr/bin/gdb") || (!scope.empty() && scope[0] > '1')) {
        std::printf("the stacks are not checked: no /usr/bin/gdb, or ptrace_scope %s\n", scope.c_str());
    } else {
        EXPECT_NE(out.find("x_hang_waits_here_for_ever", said), std::string::npos) << out;
    }
}

}  // namespace
