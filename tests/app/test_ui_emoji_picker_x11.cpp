// The emoji picker on a real display of a private X server: two pickers side
// by side (the default theme with recents and the pointer over a cell, the
// dark theme with a category chosen) photographed and held against a
// reviewed golden image; then xdotool moves the real pointer onto a cell and
// clicks, Allegro's event queue hands the pointer to the picker as the main
// loop would, and the shortcode lands in the composer.
#include "test_ui_emoji_support.h"
#include "ui_emoji.h"
#include "ui_emoji_picker.h"
#include "ui_palette.h"
#include "ui_kit_support.h"

#include <allegro5/allegro_primitives.h>

#include <clocale>
#include <string>

using namespace qvgui;
using namespace qvemoji;

namespace {

XServer *const x_server = use_x_server(false);

constexpr int WIN_W = 960, WIN_H = 360;
constexpr float PX = 10, PY = 20, PW = 460, PH = 320;
constexpr const char *TITLE = "Emoji picker";

struct PickerOnX : ::testing::Test {
    static AllegroScope *al;
    qvapp::KitScope kit;
    static ALLEGRO_DISPLAY *display;
    qvtest::TempDir tmp;
    CachePtr own, noto;
    EmojiPtr own_r, noto_r;
    FontPtr font;
    ui_composer composer;
    int32_t composer_focused = 1;

    static void SetUpTestSuite() {
        setlocale(LC_CTYPE, "C.UTF-8");
        if (!XServer::instance() || !XServer::instance()->ready()) return;
        al = new AllegroScope;
        if (!al->ok) return;
        al_set_new_display_flags(ALLEGRO_WINDOWED);
        al_set_new_window_title(TITLE);
        display = al_create_display(WIN_W, WIN_H);
        al_set_new_window_title("");
    }
    static void TearDownTestSuite() {
        if (display) al_destroy_display(display);
        display = nullptr;
        delete al;
        al = nullptr;
    }
    void SetUp() override {
        QV_NEED_X();
        ASSERT_TRUE(al && al->ok && display);
        ASSERT_TRUE(x_wait([] { return x_viewable(TITLE); }, 60000)) << x_window_info(TITLE);
        al_set_target_backbuffer(display);
        al_set_new_bitmap_flags(0);  // pages and glyphs in video bitmaps of this display, as a user's are
        own.reset(quorvane_emoji_cache_open(tmp.file("emoji-cache").c_str()));
        noto.reset(quorvane_emoji_cache_open(tmp.file("emoji-cache-noto").c_str()));
        own_r.reset(ui_emoji_new());
        noto_r.reset(ui_emoji_new());
        font = dejavu("DejaVuSans.ttf", 16);
        ASSERT_TRUE(own && noto && own_r && noto_r && font);
        ASSERT_TRUE(commit_fixture(own.get(), "emoji-pack"));
        ASSERT_TRUE(commit_fixture(noto.get(), "emoji-noto"));
        ASSERT_EQ(ui_emoji_load(own_r.get(), own.get()), 0);
        ASSERT_EQ(ui_emoji_load(noto_r.get(), noto.get()), 0);
        quorvane_emoji_cache_set_layers(own.get(), nullptr, noto.get());
        ui_emoji_set_other(own_r.get(), noto_r.get(), noto.get());
        ui_composer_init(&composer);
    }
    void TearDown() override {
        own_r.reset();
        noto_r.reset();
        font.reset();
    }
    ui_emoji_picker_host host_for(ui_mouse *mouse) {
        ui_emoji_picker_host h{};
        h.scale = 1;
        h.font = font.get();
        h.mouse = mouse;
        h.time = 0.25;  // the caret's shown half
        h.composer = &composer;
        h.composer_focused = &composer_focused;
        h.emoji_cache = own.get();
        h.second_cache = noto.get();
        h.emoji_renderer = own_r.get();
        return h;
    }
};
AllegroScope *PickerOnX::al = nullptr;
ALLEGRO_DISPLAY *PickerOnX::display = nullptr;

TEST_F(PickerOnX, TwoThemesMatchTheGoldenImage) {
    ui_emoji_picker left, right;
    ui_emoji_picker_init(&left);
    ui_emoji_picker_init(&right);
    for (const char *code : {"fire", "rocket", "heart"}) ui_emoji_recent_push(&left, code);
    ui_mouse hover{-1000, -1000, 0, 0, 0, 0}, away{-1000, -1000, 0, 0, 0, 0};
    ui_emoji_picker_host lh = host_for(&hover), rh = host_for(&away);
    ui_emoji_picker_toggle(&left, &lh);
    left.search_focus = 0;
    ui_emoji_picker_toggle(&right, &rh);
    right.category = 4;

    al_set_target_backbuffer(display);
    // a first frame finds where the cells stand; the pointer then rests on the fifth
    ui_theme_set(UI_THEME_DEFAULT);
    ui_emoji_picker_draw(&left, &lh, PX, PY, PW, PH);
    ASSERT_GT(left.cell_count, 5);
    hover.x = static_cast<int32_t>(left.cells[4].x + 10);
    hover.y = static_cast<int32_t>(left.cells[4].y + 10);

    ui_theme_set(UI_THEME_DEFAULT);
    al_clear_to_color(ui_al_col(UI_COL_WINDOW));
    ui_emoji_picker_draw(&left, &lh, PX, PY, PW, PH);
    EXPECT_EQ(hover.cursor, 1) << "a hand over a cell";
    ui_theme_set(0);  // "Dark"
    al_draw_filled_rectangle(WIN_W / 2, 0, WIN_W, WIN_H, ui_al_col(UI_COL_WINDOW));
    ui_emoji_picker_draw(&right, &rh, WIN_W / 2 + PX, PY, PW, PH);
    al_flip_display();

    const unsigned long xid = x_window_by_name(TITLE);
    ASSERT_NE(xid, 0u);
    ASSERT_TRUE(x_screenshot(xid, "emoji-picker.png"));
    EXPECT_TRUE(matches_golden("emoji-picker.png", 200));
}

// The real pointer: moved and clicked by xdotool, read from Allegro's queue.
TEST_F(PickerOnX, ARealClickOnACellInsertsItsShortcode) {
    ALLEGRO_EVENT_QUEUE *queue = x_input_open();
    ASSERT_NE(queue, nullptr);
    ui_emoji_picker p;
    ui_emoji_picker_init(&p);
    ui_mouse mouse{-1000, -1000, 0, 0, 0, 0};
    ui_emoji_picker_host h = host_for(&mouse);
    ui_emoji_picker_toggle(&p, &h);
    auto frame = [&] {
        al_set_target_backbuffer(display);
        al_clear_to_color(ui_al_col(UI_COL_WINDOW));
        mouse.cursor = 0;
        ui_emoji_picker_draw(&p, &h, PX, PY, PW, PH);
        al_flip_display();
        mouse.clicked = 0;
    };
    frame();
    int target = -1;
    for (int i = 0; i < p.cell_count; i++)
        if (std::string(p.cells[i].code) == "rocket") target = i;
    ASSERT_GE(target, 0);
    const int cx = static_cast<int>(p.cells[target].x + p.cells[target].size / 2),
              cy = static_cast<int>(p.cells[target].y + p.cells[target].size / 2);
    const std::string wid = std::to_string(x_window_by_name(TITLE));
    ASSERT_EQ(x_run("xdotool mousemove --window " + wid + " --sync " + std::to_string(cx) + " " + std::to_string(cy) +
                    " click 1"),
              0);
    // the main loop's way: events update the pointer record, a frame runs when the queue is empty
    const bool inserted = x_wait_event(queue, [&](const ALLEGRO_EVENT &ev) {
        if (ev.type == ALLEGRO_EVENT_MOUSE_AXES || ev.type == ALLEGRO_EVENT_MOUSE_BUTTON_DOWN ||
            ev.type == ALLEGRO_EVENT_MOUSE_BUTTON_UP) {
            mouse.x = ev.mouse.x;
            mouse.y = ev.mouse.y;
        }
        if (ev.type == ALLEGRO_EVENT_MOUSE_BUTTON_DOWN && ev.mouse.button == 1) mouse.held = 1;
        if (ev.type == ALLEGRO_EVENT_MOUSE_BUTTON_UP && ev.mouse.button == 1) {
            mouse.held = 0;
            mouse.clicked = 1;
        }
        if (al_is_event_queue_empty(queue)) frame();
        return !ui_composer_empty(&composer);
    });
    EXPECT_TRUE(inserted);
    EXPECT_STREQ(ui_composer_text(&composer), ":rocket:");
    EXPECT_EQ(p.recent_count, 1);
    EXPECT_STREQ(p.recents[0], "rocket");
    EXPECT_EQ(ui_emoji_picker_is_open(&p), 1);
    x_input_close(&queue);
}

}  // namespace
