// The emoji picker in the chat view of the program's own window, on a
// private X server with a window manager, with the emoji packs installed as
// an installation holds them and the real worker signed in on the server
// program: "+" beside a bubble opens the picker (photographed in a light and
// a dark theme against reviewed golden images), a real click on an emoji
// makes it our reaction, and its chip shows under the bubble; the composer's
// emoji button, showing the pack's grin, inserts a code found through the
// search field, shown at once, and a click above it or Escape closes the
// picker, and only it. A
// ":code" typed into the composer lists the pack's codes and Tab, Enter and
// a click complete one into the recents; codes in a group's name, the
// list's preview and the reply banner draw as emoji. Then a selection
// dragged above the list's top scrolls the list and reaches older messages.
#include "app_x11_support.h"
#include "chat_seed_support.h"
#include "env_support.h"

#include "ui_chat.h"
#include "ui_convrow.h"
#include "ui_palette.h"
#include "worker.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace chatseed;
using qvapp::xdo;

auto *xs = qvgui::use_x_server(true);
// times as UTC's clock shows them, set before any thread (workers, the watchdog) runs
const qvtest::EnvAtStart utc_zone{"TZ", "UTC0"};

const uint8_t PEER[16] = {0x65, 0x72, 0x69, 0x6e, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
constexpr uint64_t T0 = 1765782000000ull;  // 2025-12-15 07:00 UTC

std::string shot(const std::string &name) { return qvgui::shots_dir() + "/" + name; }

// THEME: 1 light, 0 dark.
struct PickerInChat : ::testing::Test {
    Seeded s;
    uint8_t conv[16] = {0xe3, 0x01, 0x42};
    unsigned long win = 0;
    quorvane_app *d() { return s.dana.a(); }

    void start(int theme) {
        s.make = [theme](quorvane_app *r, const std::string &data) {
            ASSERT_EQ(qvapp::start_program(r, {"--data", data, "--theme", std::to_string(theme)}), 0);
        };
        // the packs where an installation keeps them, found from the working
        // directory when the account first signs in
        qvapp::install_packs(s.dana.dir.path);
        bool started = false;
        {
            const qvtest::InDir in(s.dana.dir.path);
            started = s.start();
        }
        ASSERT_TRUE(started) << d()->status;
        ASSERT_TRUE(pump_until([] { return qvgui::x_viewable("Quorvane"); }));
        win = qvgui::x_window_by_name("Quorvane");
        ASSERT_NE(win, 0u);
        ASSERT_NE(quorvane_emoji_cache_lookup(d()->emoji_cache, "heart"), nullptr) << "the installed pack was seeded";
    }
    void TearDown() override {
        // while the X server is there: the worker stopped and joined, the toolkit freed
        app_shutdown(d());
        s.dana.app.reset();
        al_uninstall_system();
    }
    template <class F> bool pump_until(F pred) { return qvapp::loop_until(d(), pred); }
    std::string at(float x, float y) {
        return "mousemove --window " + std::to_string(win) + " " + std::to_string(static_cast<int>(std::lround(x))) + " " +
               std::to_string(static_cast<int>(std::lround(y)));
    }
    // Our conversation with Erin: TEXTS alternate from Erin and from us, a
    // minute apart, Erin's first; a group's when GROUP names one. OPEN: the
    // chat opened, else the list stays.
    void seed(const std::vector<std::string> &texts, const char *group = nullptr, bool open = true) {
        ASSERT_TRUE(s.create_conv(conv));
        uint8_t me[16];
        std::memcpy(me, d()->self_id, 16);
        ASSERT_TRUE(s.with_store([&](quorvane_msgstore *ms) {
            ASSERT_EQ(two_members(ms, conv, me, PEER), 0);
            ASSERT_EQ(quorvane_msgstore_set_member_name(ms, conv, PEER, "Erin"), 0);
            if (group) {
                ASSERT_EQ(quorvane_msgstore_set_group_name(ms, conv, group), 0);
            }
            uint64_t id = 10, pos = 1000;
            for (size_t i = 0; i < texts.size(); i++) {
                quorvane_ms_msgrec m = msg(conv, i % 2 ? me : PEER, id++, T0 + 60000 * i, pos++, texts[i]);
                ASSERT_EQ(quorvane_msgstore_add_msg(ms, &m), 1);
            }
        }));
        if (!open) return;
        quorvane_app_open_conv(d(), conv, "Erin");
        settle();
    }
    // The pointer where it hovers nothing, and the frame drawn.
    void settle() {
        ASSERT_EQ(xdo(at(5, 300)), 0);
        // a direct chat's header with its retention as the server keeps it, as the golden images show it
        ASSERT_TRUE(pump_until([&] {
            return d()->mouse.x == 5 && !d()->redraw && d()->chat.cache.valid && (d()->chat.vanish.known || chat_is_group(d()));
        }));
    }
    uint64_t index_of(const char *text) { return chatseed::index_of(d(), conv, text); }
    const ui_emoji_picker_cell *cell(const char *code) {
        const ui_emoji_picker &p = d()->chat.picker;
        for (int i = 0; i < p.cell_count; i++)
            if (!std::strcmp(p.cells[i].code, code)) return &p.cells[i];
        return nullptr;
    }
    bool click_cell(const char *code) {
        const ui_emoji_picker_cell *c = cell(code);
        return c && xdo(at(c->x + c->size / 2, c->y + c->size / 2) + " click 1") == 0;
    }
    // A click through the X server on what dana's last frame drew as LABEL.
    bool click_mark(const char *label) {
        int x = 0, y = 0;
        if (!pump_until([&] { return qvapp::mark_centre(d(), label, &x, &y); }))
            return ADD_FAILURE() << "nothing drawn as " << label, false;
        return xdo(at(static_cast<float>(x), static_cast<float>(y)) + " click 1") == 0;
    }
    bool picker_shown() { return d()->chat.picker_open && d()->chat.picker.open && d()->chat.picker.cell_count > 0; }
};

struct PickerThemes : PickerInChat, ::testing::WithParamInterface<int> {
    void SetUp() override {
        QV_NEED_X();
        start(GetParam());
    }
};

TEST_P(PickerThemes, PlusOpensThePickerAndAPickShowsAsOurChip) {
    // earlier messages fill the view: the rows under test then stand at its
    // bottom, where a "Loading older messages" row above cannot move them
    std::vector<std::string> texts;
    for (int i = 0; i < 16; i++) texts.push_back("earlier " + std::to_string(i));
    for (const char *t : {"Did you see the release notes?", "Yes, they look good to me.", "Then let us ship it on Friday."})
        texts.push_back(t);
    seed(texts);
    ASSERT_GT(d()->chat.chat_scroll_max, 0);
    const uint64_t first = index_of("Did you see the release notes?");
    quorvane_overlay_rect r{};
    quorvane_ms_msgrec m{};
    ASSERT_TRUE(text_rect(d(), conv, first, &r, &m));
    // the pointer on Erin's message shows its small buttons, "+" among them
    const float s_ = d()->scale, L = al_get_font_line_height(d()->font);
    ASSERT_EQ(xdo(at(r.x + 5, r.y + r.h / 2)), 0);
    ASSERT_TRUE(pump_until([&] { return d()->mouse.x == static_cast<int>(std::lround(r.x + 5)) && !d()->redraw; }))
        << d()->mouse.x << " " << r.x + 5 << " " << d()->redraw;
    ASSERT_TRUE(click_mark("+"));
    ASSERT_TRUE(pump_until([&] { return picker_shown(); })) << d()->chat.picker_open << d()->chat.picker.open << " "
        << d()->chat.picker.cell_count << " " << d()->mouse.x << "," << d()->mouse.y;
    EXPECT_EQ(d()->chat.picker.reacting, 1);
    EXPECT_EQ(d()->chat.picker.target.value, m.msg_id);

    // photographed with the pointer off the panel and off the bubbles
    settle();
    ASSERT_TRUE(picker_shown());
    const std::string name = GetParam() == 1 ? "chat-picker-light.png" : "chat-picker-dark.png";
    ASSERT_EQ(capture(d(), shot(name).c_str()), 0);
    EXPECT_TRUE(qvgui::matches_golden(name, 300));

    // a real click on the heart: our reaction, through the worker, and the picker closes
    ASSERT_TRUE(click_cell("heart"));
    quorvane_ms_reaction_count rc[4];
    ASSERT_TRUE(pump_until([&] { return quorvane_worker_reactions(d()->worker, conv, &m, rc, 4) == 1; }));
    EXPECT_STREQ(rc[0].name, "heart");
    EXPECT_EQ(rc[0].count, 1u);
    EXPECT_EQ(rc[0].mine, 1u);
    EXPECT_EQ(d()->chat.picker_open, 0);
    EXPECT_TRUE(ui_composer_empty(&d()->chat.composer)) << "a reaction types nothing";
    // the chip under Erin's bubble, on the accent because it is ours
    settle();
    ASSERT_TRUE(pump_until([&] { return !d()->redraw && d()->chat.cache.valid && d()->chat.cache.react_h[first] > 0; }));
    ASSERT_TRUE(text_rect(d(), conv, first, &r, &m));
    const std::string chip = GetParam() == 1 ? "chat-picker-chip-light.png" : "chat-picker-chip-dark.png";
    ASSERT_EQ(capture(d(), shot(chip).c_str()), 0);
    ALLEGRO_BITMAP *img = al_load_bitmap(shot(chip).c_str());
    ASSERT_NE(img, nullptr);
    const float chip_y = r.y - 10 + r.h + 20 + L + 2 * s_ + (L + 4) / 2;
    unsigned char cr, cg, cb;
    al_unmap_rgb(al_get_pixel(img, static_cast<int>(r.x - 10 + 3), static_cast<int>(chip_y)), &cr, &cg, &cb);
    al_destroy_bitmap(img);
    const uint8_t *accent = ui_col(UI_COL_ACCENT);
    EXPECT_EQ(cr, accent[0]);
    EXPECT_EQ(cg, accent[1]);
    EXPECT_EQ(cb, accent[2]);
}

INSTANTIATE_TEST_SUITE_P(Themes, PickerThemes, ::testing::Values(1, 0),
                         [](const ::testing::TestParamInfo<int> &i) { return i.param == 1 ? "Light" : "Dark"; });

struct PickerLight : PickerInChat {
    void SetUp() override {
        QV_NEED_X();
        start(1);
    }
};

TEST_F(PickerLight, TheEmojiButtonSearchesAndInsertsAndAClickAboveCloses) {
    seed({"Lunch?", "Sure"});
    chat_composer_geom cg{};
    chat_composer_geometry(d(), &cg);
    ASSERT_FALSE(cg.narrow);
    ASSERT_TRUE(click_mark(":)"));  // the emoji button beside the composer
    ASSERT_TRUE(pump_until([&] { return picker_shown(); }));
    EXPECT_EQ(d()->chat.picker.reacting, 0);
    ASSERT_EQ(xdo("windowactivate --sync " + std::to_string(win)), 0);
    ASSERT_EQ(xdo("type --delay 20 'fi'"), 0);
    ASSERT_TRUE(pump_until([&] { return std::string(ui_textfield_text(&d()->chat.picker.search)) == "fi" && !d()->redraw; }));
    EXPECT_TRUE(ui_composer_empty(&d()->chat.composer));
    ASSERT_NE(cell("fire"), nullptr);
    EXPECT_EQ(cell("grin"), nullptr) << "the search narrowed the grid";
    ASSERT_TRUE(click_cell("fire"));
    ASSERT_TRUE(pump_until([&] { return std::string(ui_composer_text(&d()->chat.composer)) == ":fire:"; }))
        << ui_composer_text(&d()->chat.composer);
    // the pick came while the frame drew, after the composer was drawn: a
    // frame of its own shows it, with no more input (the window showed the
    // composer without it until the pointer next moved)
    const int picked_in = d()->frame_count;
    EXPECT_TRUE(pump_until([&] { return d()->frame_count > picked_in && !d()->redraw; }))
        << "the frame that took the pick was the last one drawn";
    EXPECT_EQ(d()->chat.picker_open, 1) << "open for the next";
    // the composer has the keys again; a click on the list above the panel
    // closes the picker, not the chat
    ASSERT_EQ(xdo("type --delay 20 ' ok'"), 0);
    ASSERT_TRUE(pump_until([&] { return std::string(ui_composer_text(&d()->chat.composer)) == ":fire: ok"; }));
    const quorvane_overlay_rect b = d()->chat.picker_box;
    ASSERT_GT(b.y, d()->chat.chat_band_top + 20);
    ASSERT_EQ(xdo(at(b.x + 10, d()->chat.chat_band_top + 10) + " click 1"), 0);
    ASSERT_TRUE(pump_until([&] { return !d()->chat.picker_open && !d()->chat.picker.open; }));
    EXPECT_EQ(d()->screen, QV_SCR_CHAT);
    EXPECT_EQ(std::string(ui_composer_text(&d()->chat.composer)), ":fire: ok");
}

// Escape with the picker open closes the picker and nothing else: the chat
// and its composer stay, and a second Escape leaves the chat (it left at
// once). The chat left with the picker open comes back without it (it was
// open again on return).
TEST_F(PickerLight, EscapeClosesThePickerAloneAndTheChatComesBackWithoutIt) {
    seed({"Lunch?", "Sure"});
    ASSERT_EQ(xdo("windowactivate --sync " + std::to_string(win)), 0);
    ASSERT_EQ(xdo("type --delay 20 'half'"), 0);
    ASSERT_TRUE(pump_until([&] { return std::string(ui_composer_text(&d()->chat.composer)) == "half"; }));
    ASSERT_TRUE(click_mark(":)"));
    ASSERT_TRUE(pump_until([&] { return picker_shown() && !d()->redraw; }));
    ASSERT_EQ(xdo("key Escape"), 0);
    ASSERT_TRUE(pump_until([&] { return !d()->chat.picker.open && !d()->redraw; }));
    EXPECT_EQ(d()->screen, QV_SCR_CHAT) << "Escape left the chat";
    EXPECT_TRUE(d()->conv_open);
    EXPECT_EQ(d()->chat.picker_open, 0);
    EXPECT_EQ(std::string(ui_composer_text(&d()->chat.composer)), "half");
    ASSERT_EQ(xdo("key Escape"), 0);
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_ROSTER && !d()->redraw; }));

    // back in the chat, the picker opened, and the chat left by its Back button
    char row[UI_CONVROW_TITLE_MAX];
    ui_convrow_title(d(), conv, row, sizeof row);
    ASSERT_TRUE(click_mark(row));
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_CHAT && !d()->redraw; }));
    ASSERT_TRUE(click_mark(":)"));
    ASSERT_TRUE(pump_until([&] { return picker_shown() && !d()->redraw; }));
    ASSERT_TRUE(click_mark("< Back"));
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_ROSTER && !d()->redraw; }));
    ASSERT_TRUE(click_mark(row));
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_CHAT && d()->chat.cache.valid && !d()->redraw; }));
    EXPECT_FALSE(d()->chat.picker_open || d()->chat.picker.open) << "the picker came back with the chat";
}

// A paste into the picker's search field longer than it holds: what fits
// goes in and the status line says how much (the rest went without a
// word); a later paste that fits takes the warning away.
TEST_F(PickerLight, APasteTheSearchFieldCannotHoldIsTold) {
    seed({"Lunch?"});
    ASSERT_TRUE(click_mark(":)"));
    ASSERT_TRUE(pump_until([&] { return picker_shown() && d()->chat.picker.search_focus; }));
    ASSERT_EQ(xdo("windowactivate --sync " + std::to_string(win)), 0);
    auto search = [&] { return std::string(ui_textfield_text(&d()->chat.picker.search)); };
    struct Case {
        std::string offered, status;
    } cases[] = {
        {std::string(UI_TEXTFIELD_MAX + 45, 'f'),
         "Pasted the first " + std::to_string(UI_TEXTFIELD_MAX) + " of " + std::to_string(UI_TEXTFIELD_MAX + 45) + " bytes: the search field holds " +
             std::to_string(UI_TEXTFIELD_MAX) + " bytes."},
        {"fi", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offered.size());
        // the field emptied without Ctrl+X, whose copy would race the
        // clipboard offered next
        ui_textfield_clear(&d()->chat.picker.search);
        ASSERT_TRUE(search().empty());
        const std::string file = shot("paste.txt");
        FILE *f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(c.offered.data(), 1, c.offered.size(), f), c.offered.size());
        std::fclose(f);
        ASSERT_EQ(qvgui::x_run("xclip -selection clipboard -i " + file + " >/dev/null 2>&1"), 0);
        ASSERT_TRUE(qvgui::x_wait(
            [&] {
                std::string out;
                return qvgui::x_run("xclip -o -selection clipboard 2>/dev/null | wc -c", &out) == 0 && std::stoul(out) == c.offered.size();
            },
            60000));
        ASSERT_EQ(xdo("key ctrl+v"), 0);
        ASSERT_TRUE(pump_until([&] { return !search().empty(); }));
        EXPECT_EQ(search(), c.offered.substr(0, std::min<size_t>(c.offered.size(), UI_TEXTFIELD_MAX)));
        EXPECT_EQ(std::string(d()->status), c.status);
    }
}

/* ---- the ":code" pop-up, and codes drawn as emoji where the chat draws them ---- */

// Yellow pixels of the screenshot FILE inside a box: the fixture packs'
// faces and stars are yellow, and no colour of the light theme is, so they
// are an emoji drawn there (a code left as text draws none).
int yellow_in(const std::string &file, float x, float y, float w, float h) {
    ALLEGRO_BITMAP *img = al_load_bitmap(file.c_str());
    if (!img) return -1;
    int n = 0;
    for (int py = std::max(0, static_cast<int>(y)); py < std::min(al_get_bitmap_height(img), static_cast<int>(y + h)); py++)
        for (int px = std::max(0, static_cast<int>(x)); px < std::min(al_get_bitmap_width(img), static_cast<int>(x + w)); px++) {
            unsigned char r, g, b;
            al_unmap_rgb(al_get_pixel(img, px, py), &r, &g, &b);
            n += r > 200 && g > 150 && b < 120;
        }
    al_destroy_bitmap(img);
    return n;
}

struct ShortcodesInChat : PickerLight {
    std::string text() { return ui_composer_text(&d()->chat.composer); }
    bool mark(const char *label, float *x, float *y, float *w, float *h) {
        app_kit_use(d());
        return ui_find_mark(label, x, y, w, h);
    }
    // typed through the X server into the focused window
    void type(const std::string &keys) { ASSERT_EQ(xdo("type --delay 30 '" + keys + "'"), 0); }
    void key(const char *name) { ASSERT_EQ(xdo(std::string("key ") + name), 0); }
    // The pop-up drawn with the rows LABELS, in that order from the
    // composer up, and nothing more, once the typing reached WANT.
    bool rows_shown(const std::string &want, const std::vector<std::string> &labels) {
        return pump_until([&] {
            float x, y, w, h, last_y = 1e9f;
            if (text() != want || d()->redraw || d()->chat.shortcode.shown != static_cast<int>(labels.size())) return false;
            for (const std::string &l : labels) {
                if (!mark(l.c_str(), &x, &y, &w, &h) || y >= last_y) return false;
                last_y = y;
            }
            return true;
        });
    }
};

// Real typing into the composer: ":" lists the pack's first six codes (the
// pop-up photographed against a reviewed golden image), ":gr" narrows them
// to grin and Tab completes it; Up and Enter take the second of two rows; a
// click takes a row. Each completed code goes first among the picker's
// recents, which the emoji button's picker then shows first. Escape closes
// the pop-up and nothing else; the emoji button shows the pack's grin.
TEST_F(ShortcodesInChat, TypedCodesCompleteByTabEnterAndAClick) {
    // earlier messages fill the view: the photograph holds none whose time
    // is the clock's
    std::vector<std::string> texts;
    for (int i = 0; i < 16; i++) texts.push_back("earlier " + std::to_string(i));
    texts.insert(texts.end(), {"Lunch?", "Sure"});
    seed(texts);
    const size_t sent = quorvane_worker_msg_count(d()->worker, conv);
    ASSERT_EQ(xdo("windowactivate --sync " + std::to_string(win)), 0);
    // the button, in the window as the X server shows it
    float bx, by, bw, bh;
    ASSERT_TRUE(mark(":)", &bx, &by, &bw, &bh));
    ASSERT_EQ(capture(d(), shot("chat-shortcode-button.png").c_str()), 0);
    EXPECT_GT(yellow_in(shot("chat-shortcode-button.png"), bx, by, bw, bh), 20) << "the emoji button shows no grin";

    type("Hi :");
    ASSERT_TRUE(rows_shown("Hi :", {":grin:", ":smile:", ":wink:", ":cry:", ":heart:", ":thumbsup:"}));
    settle();
    ASSERT_EQ(capture(d(), shot("chat-shortcode-popup.png").c_str()), 0);
    EXPECT_TRUE(qvgui::matches_golden("chat-shortcode-popup.png", 300));
    type("gr");
    ASSERT_TRUE(rows_shown("Hi :gr", {":grin:"}));
    key("Tab");
    ASSERT_TRUE(pump_until([&] { return text() == "Hi :grin:" && d()->chat.shortcode.shown == 0 && !d()->redraw; })) << text();

    type(" :s");
    ASSERT_TRUE(rows_shown("Hi :grin: :s", {":smile:", ":star:"}));
    key("Up");
    key("Return");
    ASSERT_TRUE(pump_until([&] { return text() == "Hi :grin: :star:" && !d()->redraw; })) << text();
    EXPECT_EQ(d()->screen, QV_SCR_CHAT);
    EXPECT_EQ(quorvane_worker_msg_count(d()->worker, conv), sent) << "Enter took the row, it sent nothing";

    type(" :r");
    ASSERT_TRUE(rows_shown("Hi :grin: :star: :r", {":red_apple:", ":rocket:"}));
    ASSERT_TRUE(click_mark(":rocket:"));
    ASSERT_TRUE(pump_until([&] { return text() == "Hi :grin: :star: :rocket:" && !d()->redraw; })) << text();
    EXPECT_EQ(d()->chat.composer.caret, d()->chat.composer.length);
    const ui_emoji_picker &p = d()->chat.picker;
    ASSERT_GE(p.recent_count, 3);
    EXPECT_STREQ(p.recents[0], "rocket");
    EXPECT_STREQ(p.recents[1], "star");
    EXPECT_STREQ(p.recents[2], "grin");
    // Escape with the pop-up open closes it alone
    type(" :h");
    ASSERT_TRUE(rows_shown("Hi :grin: :star: :rocket: :h", {":heart:"}));
    key("Escape");
    ASSERT_TRUE(pump_until([&] { return d()->chat.shortcode.shown == 0 && !d()->redraw; }));
    EXPECT_EQ(d()->screen, QV_SCR_CHAT);
    EXPECT_TRUE(d()->conv_open);
    EXPECT_EQ(text(), "Hi :grin: :star: :rocket: :h");
    // the picker opened now lists them first, most recent first
    ASSERT_TRUE(click_mark(":)"));
    ASSERT_TRUE(pump_until([&] { return picker_shown(); }));
    ASSERT_GE(p.cell_count, 3);
    EXPECT_STREQ(p.cells[0].code, "rocket");
    EXPECT_STREQ(p.cells[1].code, "star");
    EXPECT_STREQ(p.cells[2].code, "grin");
}

// A group's name, the list's preview and the reply banner draw the codes in
// them as emoji, as the messages do.
TEST_F(ShortcodesInChat, CodesInAGroupsNameAPreviewAndTheReplyBannerDrawAsEmoji) {
    seed({"Lunch at noon? :grin:", "Count me in :thumbsup:"}, "Friday :star: crew", false);
    ASSERT_EQ(xdo("windowactivate --sync " + std::to_string(win)), 0);

    // the list: the group's row, its name and its last message
    float x, y, w, h;
    ASSERT_EQ(xdo(at(5, 300)), 0);
    ASSERT_TRUE(pump_until([&] {
        return d()->screen == QV_SCR_ROSTER && d()->mouse.x == 5 && !d()->redraw && mark("Friday :star: crew", &x, &y, &w, &h);
    }));
    const float L = al_get_font_line_height(d()->font), avatar_end = x + (h - 12) + 24;
    ASSERT_EQ(capture(d(), shot("shortcode-list.png").c_str()), 0);
    EXPECT_GT(yellow_in(shot("shortcode-list.png"), avatar_end, y + 8, x + w - avatar_end, L), 20) << "the star in the name";
    EXPECT_GT(yellow_in(shot("shortcode-list.png"), avatar_end, y + 8 + L, x + w - avatar_end, L), 20) << "the thumb in the preview";

    // the chat: its header, and the reply banner over Erin's message
    ASSERT_TRUE(click_mark("Friday :star: crew"));
    ASSERT_TRUE(pump_until([&] { return d()->screen == QV_SCR_CHAT && d()->chat.cache.valid && !d()->redraw; }));
    const uint64_t first = index_of("Lunch at noon? :grin:");
    quorvane_overlay_rect r{};
    quorvane_ms_msgrec m{};
    ASSERT_TRUE(text_rect(d(), conv, first, &r, &m));
    // the pointer, which clicked the row, stood on our first message: its
    // "↩" goes once the pointer is seen on Erin's
    ASSERT_EQ(xdo(at(r.x + 5, r.y + r.h / 2)), 0);
    ASSERT_TRUE(pump_until([&] { return d()->mouse.x == static_cast<int>(std::lround(r.x + 5)) && !d()->redraw; }));
    ASSERT_TRUE(click_mark("↩"));
    ASSERT_TRUE(pump_until([&] { return d()->chat.chat_reply_mode && !d()->redraw; }));
    EXPECT_EQ(d()->chat.reply_id, m.msg_id) << "the reply is to Erin's message";
    settle();
    ASSERT_TRUE(d()->chat.chat_reply_mode);
    ASSERT_EQ(capture(d(), shot("shortcode-chat.png").c_str()), 0);
    ASSERT_TRUE(mark("Friday :star: crew", &x, &y, &w, &h));
    EXPECT_GT(yellow_in(shot("shortcode-chat.png"), x, y, w, h), 20) << "the star in the header";
    const float s_ = d()->scale, top = d()->chat.comp_y - L;
    EXPECT_GT(yellow_in(shot("shortcode-chat.png"), 16 * s_, top, d()->disp_w - 32 * s_, L), 20) << "the grin in the banner";
}

// Pressed on the newest message's text and dragged above the list's top,
// held there: the list scrolls on its own and the selection grows into the
// older messages that come into view.
TEST_F(PickerLight, ASelectionDraggedAboveTheListScrollsIt) {
    std::vector<std::string> texts;
    for (int i = 0; i < 30; i++) texts.push_back("message number " + std::to_string(i));
    seed(texts);
    ASSERT_GT(d()->chat.chat_scroll_max, 300);
    const uint64_t last = index_of("message number 29");
    float x, y;
    ASSERT_TRUE(atom_point(d(), conv, last, 8, &x, &y));
    ASSERT_EQ(xdo(at(x, y) + " mousedown 1 " + at(x, y - 20) + " " + at(x, d()->chat.chat_band_top - 30)), 0);
    const chat_selection &sel = d()->chat.sel;
    ASSERT_TRUE(pump_until([&] { return sel.active && sel.dragging && d()->chat.chat_scroll > 300; }))
        << "scrolled " << d()->chat.chat_scroll << " active " << sel.active << " dragging " << sel.dragging << " held "
        << d()->mouse.held << " y " << d()->mouse.y << " band " << d()->chat.chat_band_top;
    ASSERT_EQ(xdo("mouseup 1"), 0);
    ASSERT_TRUE(pump_until([&] { return !sel.dragging && !d()->mouse.held && !d()->redraw; }));
    ASSERT_TRUE(sel.active);
    const std::string text = selected_text(d());
    EXPECT_EQ(text.substr(text.size() - std::strlen("message ")), "message ") << "it ends where the press was";
    ASSERT_LT(std::min(sel.anchor.index, sel.caret.index) + 5, last) << text;
    EXPECT_EQ(sel.edge_on, 0);
}

}  // namespace
