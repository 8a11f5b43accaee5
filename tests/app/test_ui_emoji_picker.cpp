// The emoji picker without a display: its grid geometry and the recents as
// tables; opening and closing and the flags they hand back to the composer
// and the chat view; and whole frames drawn into a memory bitmap over the
// fixture packs committed through real caches, with the pointer set as the
// main loop would set it: what the grid lists (recents, categories, search,
// a name both packs have), what a click on a cell does in each mode, the
// category row and the scroll bar's drag.
#include "test_ui_emoji_support.h"
#include "ui_emoji.h"
#include "ui_emoji_picker.h"
#include "ui_palette.h"
#include "ui_kit_support.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace qvgui;
using namespace qvemoji;

namespace {

/* ---- geometry ---- */

TEST(PickerGeometry, ColumnsRowsAndTheScrollBar) {
    const struct {
        const char *name;
        float w, scale;
        int sticker;
        size_t count;
        int columns, rows;
        float max_scroll, thumb;
    } cases[] = {
        // emoji: (w - 22 s) / 40 s columns; the grid shows 160 s, four rows
        {"fits in three rows", 400, 1, 0, 20, 9, 3, 0, 160},
        {"twelve rows scroll", 400, 1, 0, 100, 9, 12, 320, 160.0f * 160 / 480},
        {"a long pack keeps the thumb at 24", 400, 1, 0, 4096, 9, 456, 456 * 40 - 160, 24},
        {"scale 2 doubles everything", 400, 2, 0, 100, 4, 25, 25 * 80 - 320, 320.0f * 320 / 2000},
        {"scale 2 thumb at least 48", 400, 2, 0, 4096, 4, 1024, 1024 * 80 - 320, 48},
        {"a narrow panel still has one column", 50, 1, 0, 3, 1, 3, 0, 160},
        {"nothing at all", 400, 1, 0, 0, 9, 0, 0, 160},
        // stickers: 56 s cells; the grid shows 248 s, four rows of 62 s
        {"sticker columns", 400, 1, 1, 30, 6, 5, 62, 248.0f * 248 / 310},
        {"sticker exactly four rows", 400, 1, 1, 24, 6, 4, 0, 248},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ui_emoji_picker p;
        ui_emoji_picker_init(&p);
        p.sticker_tab = c.sticker;
        const float h = ui_emoji_picker_height(&p, c.scale);
        EXPECT_FLOAT_EQ(h, (c.sticker ? 362 : 320) * c.scale);
        ui_emoji_picker_grid g;
        ui_emoji_picker_grid_of(10, 20, c.w, h, c.scale, c.sticker, c.count, 0, &g);
        EXPECT_EQ(g.columns, c.columns);
        EXPECT_EQ(g.rows, c.rows);
        EXPECT_FLOAT_EQ(g.height, 4 * (g.cell + g.gap)) << "four rows fit";
        EXPECT_FLOAT_EQ(g.top, 20 + (c.sticker ? 106 : 152) * c.scale);
        EXPECT_FLOAT_EQ(g.left, 10 + 8 * c.scale);
        EXPECT_FLOAT_EQ(g.width, c.w - 28 * c.scale);
        EXPECT_NEAR(g.max_scroll, c.max_scroll, 1e-3);
        EXPECT_NEAR(g.thumb_h, c.thumb, 1e-3);
        EXPECT_LE(g.thumb_h, g.height);
        EXPECT_FLOAT_EQ(g.track_x + g.track_w, 10 + c.w - 8 * c.scale) << "right edge 8 s inside the panel";
        EXPECT_FLOAT_EQ(g.thumb_y, g.top);
        // at the bottom of the content the thumb ends with the track
        ui_emoji_picker_grid_of(10, 20, c.w, h, c.scale, c.sticker, c.count, 1e9f, &g);
        EXPECT_NEAR(g.thumb_y + g.thumb_h, g.max_scroll > 0 ? g.top + g.height : g.top + g.thumb_h, 1e-3);
    }
}

/* ---- recents ---- */

std::vector<std::string> live(const ui_emoji_picker &p) {
    return std::vector<std::string>(p.recents, p.recents + p.recent_count);
}

TEST(PickerRecents, PushRules) {
    const std::vector<std::string> thirteen = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m"};
    const std::string long_code(40, 'x');
    const struct {
        const char *name;
        std::vector<std::string> pushes;
        std::vector<std::string> want;
    } cases[] = {
        {"newest first", {"grin", "heart", "dog"}, {"dog", "heart", "grin"}},
        {"empty pushes nothing", {"grin", "", "heart"}, {"heart", "grin"}},
        {"13 distinct drop the oldest", thirteen, {"m", "l", "k", "j", "i", "h", "g", "f", "e", "d", "c", "b"}},
        {"the third again moves to the front, count kept", {"a", "b", "c", "d", "b"}, {"b", "d", "c", "a"}},
        {"the front again changes nothing", {"a", "b", "b"}, {"b", "a"}},
        {"the last of a full list again", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "a"},
         {"a", "l", "k", "j", "i", "h", "g", "f", "e", "d", "c", "b"}},
        {"stored as at most 32 bytes", {long_code}, {std::string(32, 'x')}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ui_emoji_picker p;
        ui_emoji_picker_init(&p);
        for (const auto &code : c.pushes) ui_emoji_recent_push(&p, code.c_str());
        ui_emoji_recent_push(&p, nullptr);
        EXPECT_EQ(live(p), c.want);
        // the frozen copy follows only when frozen
        EXPECT_EQ(p.frozen_count, 0);
        ui_emoji_picker_freeze_recents(&p);
        EXPECT_EQ(std::vector<std::string>(p.frozen, p.frozen + p.frozen_count), c.want);
    }
}

/* ---- opening and closing ---- */

TEST(PickerState, OpenAndCloseHandTheFocusOver) {
    const struct {
        const char *name;
        int32_t keep_before_close;
        int32_t chat_focus_after;
    } cases[] = {
        {"closing gives the chat view its second focus", 0, 1},
        {"unless its companion flag was set meanwhile", 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ui_emoji_picker p;
        ui_emoji_picker_init(&p);
        int32_t composer_focused = 1, chat_focus = 0, keep = 1;
        ui_emoji_picker_host host{};
        host.composer_focused = &composer_focused;
        host.chat_focus = &chat_focus;
        host.chat_focus_keep = &keep;
        ASSERT_EQ(ui_textfield_set_utf8(&p.search, "old"), 1);
        p.scroll = 50;
        p.category = 3;
        ui_emoji_recent_push(&p, "grin");
        p.reacting = 1;

        ui_emoji_picker_toggle(&p, &host);
        EXPECT_EQ(ui_emoji_picker_is_open(&p), 1);
        EXPECT_STREQ(ui_textfield_text(&p.search), "") << "a fresh search";
        EXPECT_EQ(p.search_focus, 1);
        EXPECT_EQ(composer_focused, 0);
        EXPECT_EQ(keep, 0) << "opening clears the companion flag";
        EXPECT_EQ(p.scroll, 0);
        EXPECT_EQ(p.category, 0);
        EXPECT_EQ(p.frozen_count, 1);
        EXPECT_EQ(p.reacting, 1) << "opening keeps the reaction the chat view asked for";
        ui_emoji_recent_push(&p, "heart");
        EXPECT_EQ(p.frozen_count, 1) << "cells do not move while it is open";

        keep = c.keep_before_close;
        ui_emoji_picker_toggle(&p, &host);
        EXPECT_EQ(ui_emoji_picker_is_open(&p), 0);
        EXPECT_EQ(p.search_focus, 0);
        EXPECT_EQ(composer_focused, 1);
        EXPECT_EQ(chat_focus, c.chat_focus_after);
        EXPECT_EQ(p.reacting, 0);

        // closing a closed picker touches nothing
        composer_focused = 0;
        chat_focus = 0;
        ui_emoji_picker_close(&p, &host);
        EXPECT_EQ(composer_focused, 0);
        EXPECT_EQ(chat_focus, 0);
    }
    // no host, no state: nothing breaks
    ui_emoji_picker p;
    ui_emoji_picker_init(&p);
    ui_emoji_picker_toggle(&p, nullptr);
    ui_emoji_picker_toggle(&p, nullptr);
    ui_emoji_picker_toggle(nullptr, nullptr);
    EXPECT_EQ(ui_emoji_picker_is_open(nullptr), 0);
}

/* ---- whole frames ---- */

struct Reaction {
    std::string code;
    ui_emoji_react_target target;
};

struct Frames : ::testing::Test {
    AllegroScope al;
    qvapp::KitScope kit;
    qvtest::TempDir tmp;
    CachePtr own{quorvane_emoji_cache_open(tmp.file("emoji-cache").c_str())};
    CachePtr noto{quorvane_emoji_cache_open(tmp.file("emoji-cache-noto").c_str())};
    CachePtr stickers{quorvane_emoji_cache_open(tmp.file("sticker-cache").c_str())};
    EmojiPtr own_r{ui_emoji_new()}, noto_r{ui_emoji_new()}, sticker_r{ui_emoji_new()};
    FontPtr font = builtin_font();
    BitmapPtr target = memory_bitmap(500, 400);
    ui_emoji_picker p;
    ui_composer composer;
    ui_mouse mouse{};
    int32_t composer_focused = 1, chat_focus = 0, keep = 0;
    std::vector<Reaction> reactions;
    std::vector<std::string> sent;
    int fulls = 0;  // picks the composer had no room for
    ui_emoji_picker_host host{};
    static constexpr float X = 10, Y = 10, W = 460, H = 320;

    void SetUp() override {
        ASSERT_TRUE(al.ok);
        ASSERT_TRUE(own && noto && stickers && own_r && noto_r && sticker_r && font && target);
        ASSERT_TRUE(commit_fixture(own.get(), "emoji-pack"));
        ASSERT_TRUE(commit_fixture(noto.get(), "emoji-noto"));
        ASSERT_TRUE(commit_fixture(stickers.get(), "emoji-noto"));
        ASSERT_EQ(ui_emoji_load(own_r.get(), own.get()), 0);
        ASSERT_EQ(ui_emoji_load(noto_r.get(), noto.get()), 0);
        ASSERT_EQ(ui_emoji_load(sticker_r.get(), stickers.get()), 0);
        quorvane_emoji_cache_set_layers(own.get(), nullptr, noto.get());
        ui_emoji_set_other(own_r.get(), noto_r.get(), noto.get());
        ui_emoji_picker_init(&p);
        ui_composer_init(&composer);
        host.scale = 1;
        host.font = font.get();
        host.mouse = &mouse;
        host.composer = &composer;
        host.composer_focused = &composer_focused;
        host.chat_focus = &chat_focus;
        host.chat_focus_keep = &keep;
        host.emoji_cache = own.get();
        host.second_cache = noto.get();
        host.sticker_cache = stickers.get();
        host.emoji_renderer = own_r.get();
        host.sticker_renderer = sticker_r.get();
        host.conv_open = 1;
        host.user = this;
        host.react = [](void *user, const ui_emoji_react_target *t, const char *code) {
            static_cast<Frames *>(user)->reactions.push_back({code, *t});
            return 0;
        };
        host.send_sticker = [](void *user, const char *code) {
            static_cast<Frames *>(user)->sent.push_back(code);
            return 0;
        };
        mouse.x = mouse.y = -1000;
        ui_emoji_picker_toggle(&p, &host);
    }
    void frame() {
        al_set_target_bitmap(target.get());
        al_clear_to_color(ui_al_col(UI_COL_WINDOW));
        mouse.cursor = 0;
        ui_emoji_picker_draw(&p, &host, X, Y, W, H);
    }
    // A frame under the clip the caller has set, over what is there.
    void frame_clipped() {
        al_set_target_bitmap(target.get());
        mouse.cursor = 0;
        ui_emoji_picker_draw(&p, &host, X, Y, W, H);
    }
    std::vector<std::string> cells() {
        frame();
        std::vector<std::string> out;
        for (int i = 0; i < p.cell_count; i++) out.push_back(p.cells[i].code);
        return out;
    }
    // A click at the centre of the first drawn cell showing CODE.
    bool click_cell(const std::string &code) {
        frame();
        for (int i = 0; i < p.cell_count; i++)
            if (code == p.cells[i].code) {
                click_at(p.cells[i].x + p.cells[i].size / 2, p.cells[i].y + p.cells[i].size / 2);
                return true;
            }
        return false;
    }
    void click_at(float x, float y) {
        mouse.x = static_cast<int32_t>(x);
        mouse.y = static_cast<int32_t>(y);
        mouse.clicked = 1;
        frame();
        mouse.clicked = 0;
    }
    // The category buttons' row: y of its middle.
    static float category_mid() { return Y + 106 + 19; }
};

const std::vector<std::string> OWN = {"grin", "smile", "wink",  "cry",   "heart", "thumbsup", "star",  "fire",
                                      "dog",  "cat",   "red_apple", "pizza", "party", "gift",     "bulb", "rocket"};
const std::vector<std::string> NOTO_ONLY = {"sunny", "tree", "coffee", "rainbow"};

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(Frames, GridListsRecentsThenPrimaryThenTheRestOfTheSecondary) {
    ui_emoji_recent_push(&p, "tree");
    ui_emoji_recent_push(&p, "nosuchcode");  // gone from every pack: not shown
    ui_emoji_recent_push(&p, "heart");
    ui_emoji_picker_freeze_recents(&p);
    const struct {
        const char *name;
        int32_t order;
        const char *search;
        int32_t category;
        std::vector<std::string> want;
    } cases[] = {
        {"all: recents, our pack, then names only the second has", 0, "", 0,
         cat(cat({"heart", "tree"}, OWN), NOTO_ONLY)},
        {"pack order 1 lists the second set first", 1, "", 0,
         cat(cat({"heart", "tree"}, {"grin", "heart", "dog", "party"}),
             cat(NOTO_ONLY, {"smile", "wink", "cry", "thumbsup", "star", "fire", "cat", "red_apple", "pizza", "gift",
                             "bulb", "rocket"}))},
        {"a category: no recents, that category from both", 0, "", 4, {"dog", "cat", "sunny", "tree", "rainbow"}},
        {"a search ignores the category and hides the recents", 0, "love", 4, {"heart"}},
        {"a search by keyword across both packs", 0, "dr", 0, {"coffee"}},
        {"a search that matches nothing", 0, "zzz", 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        host.pack_order = c.order;
        ASSERT_EQ(ui_textfield_set_utf8(&p.search, c.search), 1);
        p.category = c.category;
        // ten columns, four rows: every cell of these lists is in view
        EXPECT_EQ(cells(), c.want);
        EXPECT_EQ(p.scroll_max, 0);
    }
}

// A click on a cell, in each of the three modes the picker can be opened in.
TEST_F(Frames, ClickInsertsReactsOrSends) {
    // inserting: at the caret, whole, picker stays open, composer focused
    ASSERT_EQ(ui_composer_set_text(&composer, "hi  there"), 1);
    composer.caret = 3;
    ASSERT_TRUE(click_cell("heart"));
    EXPECT_STREQ(ui_composer_text(&composer), "hi :heart: there");
    EXPECT_EQ(composer.caret, 10);
    EXPECT_EQ(ui_emoji_picker_is_open(&p), 1);
    EXPECT_EQ(composer_focused, 1);
    EXPECT_EQ(p.search_focus, 0);
    EXPECT_EQ(mouse.clicked, 0) << "the picker took the click";
    ASSERT_TRUE(click_cell("sunny"));  // from the second set
    EXPECT_STREQ(ui_composer_text(&composer), "hi :heart::sunny: there");
    EXPECT_EQ(live(p), (std::vector<std::string>{"sunny", "heart"}));
    EXPECT_TRUE(reactions.empty());
    EXPECT_TRUE(sent.empty());

    // a full composer takes no half shortcode, and the host is told
    std::string full(UI_COMPOSER_MAX - 3, 'a');
    ASSERT_EQ(ui_composer_set_text(&composer, full.c_str()), 1);
    composer.caret = composer.length;
    host.composer_full = [](void *user) { static_cast<Frames *>(user)->fulls++; };
    ASSERT_TRUE(click_cell("dog"));
    EXPECT_EQ(std::string(ui_composer_text(&composer)), full);
    EXPECT_EQ(fulls, 1);
    EXPECT_EQ(live(p), (std::vector<std::string>{"sunny", "heart"})) << "a pick that did not go in is no recent one";

    // reacting: the stored message gets the reaction, the picker closes
    ui_emoji_picker_close(&p, &host);
    p.reacting = 1;
    p.sticker_tab = 1;  // a reaction never offers stickers
    for (int i = 0; i < 16; i++) p.target.conv_id[i] = static_cast<uint8_t>(i + 1);
    p.target.value = 77;
    ui_emoji_picker_toggle(&p, &host);
    ASSERT_TRUE(click_cell("party"));
    ASSERT_EQ(reactions.size(), 1u);
    EXPECT_EQ(reactions[0].code, "party");
    EXPECT_EQ(reactions[0].target.conv_id[15], 16);
    EXPECT_EQ(reactions[0].target.value, 77u);
    EXPECT_EQ(ui_emoji_picker_is_open(&p), 0);
    EXPECT_EQ(p.reacting, 0);
    EXPECT_EQ(p.recents[0], std::string("party"));

    // stickers: sent into the open conversation, never a recent
    ui_emoji_picker_toggle(&p, &host);
    p.sticker_tab = 1;
    const int recents = p.recent_count;
    ASSERT_TRUE(click_cell("coffee"));
    EXPECT_EQ(sent, (std::vector<std::string>{"coffee"}));
    EXPECT_EQ(ui_emoji_picker_is_open(&p), 0);
    EXPECT_EQ(p.recent_count, recents);
    // without an open conversation nothing is sent and the picker stays
    host.conv_open = 0;
    ui_emoji_picker_toggle(&p, &host);
    p.sticker_tab = 1;
    ASSERT_TRUE(click_cell("tree"));
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(ui_emoji_picker_is_open(&p), 1);
}

TEST_F(Frames, TabsSwitchAndResetTheScroll) {
    for (int i = 0; i < 12; i++) ui_emoji_recent_push(&p, "grin");
    frame();
    EXPECT_EQ(p.sticker_tab, 0);
    p.scroll = 5;
    // "Stickers" is the right half of the tab row
    click_at(X + W - 40, Y + 8 + 21);
    EXPECT_EQ(p.sticker_tab, 1);
    EXPECT_EQ(p.scroll, 0);
    EXPECT_FLOAT_EQ(ui_emoji_picker_height(&p, 1), 362);
    EXPECT_EQ(cells(), (std::vector<std::string>{"grin", "heart", "dog", "party", "sunny", "tree", "coffee", "rainbow"}))
        << "the sticker pack alone, no recents";
    click_at(X + 40, Y + 8 + 21);
    EXPECT_EQ(p.sticker_tab, 0);
    // in reaction mode only "Emoji" shows, the whole width
    p.reacting = 1;
    click_at(X + W - 40, Y + 8 + 21);
    EXPECT_EQ(p.sticker_tab, 0);
}

TEST_F(Frames, CategoryRowSelectsAndFallsBack) {
    frame();
    // seven buttons: "All" and one icon for each category the packs fill
    const float bw = (W - 16 - 6 * 4) / 7;
    const ALLEGRO_COLOR accent = ui_al_col(UI_COL_ACCENT), secondary = ui_al_col(UI_COL_SECONDARY);
    auto fill_at = [&](int i) { return rgba(al_get_pixel(target.get(), int(X + 8 + i * (bw + 4) + 3), int(category_mid()))); };
    EXPECT_EQ(fill_at(0), rgba(accent)) << "All is selected";
    EXPECT_EQ(fill_at(3), rgba(secondary));
    click_at(X + 8 + 3 * (bw + 4) + bw / 2, category_mid());  // the third category: symbols
    EXPECT_EQ(p.category, 3);
    EXPECT_EQ(p.scroll, 0);
    EXPECT_EQ(cells(), (std::vector<std::string>{"heart", "star", "fire"}));
    EXPECT_EQ(fill_at(3), rgba(accent));
    EXPECT_EQ(fill_at(0), rgba(secondary));
    // the icon of a category stands on its button
    int icon_ink = 0;
    for (int y = int(Y + 106 + 4); y < int(Y + 106 + 34); y++)
        for (int x = int(X + 8 + 3 * (bw + 4)); x < int(X + 8 + 4 * (bw + 4) - 4); x++) {
            const Rgba c = rgba(al_get_pixel(target.get(), x, y));
            if (!(c == rgba(accent))) icon_ink++;
        }
    EXPECT_GT(icon_ink, 100);
}

// Packs whose entries fall in no category: "All" alone, the whole width; a
// selected category whose icon vanished falls back to "All".
TEST_F(Frames, NoCategoryIconsShowsAllAlone) {
    // entries that name no category, and a pack of pages without any entry
    for (int entries : {8, 0}) {
        SCOPED_TRACE(entries);
        CachePtr plain{quorvane_emoji_cache_open(tmp.file("plain" + std::to_string(entries)).c_str())};
        std::string text = qvtest::read_file(fixture("emoji-noto") + "/pack");
        text = text.substr(0, text.find("entry "));
        for (int i = 0; i < entries; i++) text += "entry zq" + std::to_string(i) + " 0 " + std::to_string(i) + " -\n";
        ASSERT_TRUE(commit_text(plain.get(), text, fixture("emoji-noto") + "/pages"));
        host.emoji_cache = plain.get();
        host.second_cache = nullptr;
        p.category = 4;
        p.scroll = 50;
        frame();
        EXPECT_EQ(p.category, 0);
        const ALLEGRO_COLOR accent = ui_al_col(UI_COL_ACCENT);
        for (float x : {X + 8 + 3, X + W / 2, X + W - 8 - 3}) {
            SCOPED_TRACE(x);
            EXPECT_EQ(rgba(al_get_pixel(target.get(), int(x), int(category_mid()) - 12)), rgba(accent));
        }
        EXPECT_EQ(p.cell_count, entries);
        EXPECT_EQ(p.scroll, 0);
        EXPECT_EQ(p.scroll_max, 0);
    }
}

TEST_F(Frames, NoPackSaysSo) {
    const struct {
        const char *name;
        int sticker;
        const char *words;
    } cases[] = {
        {"emoji", 0, "No emoji pack yet"},
        {"stickers", 1, "No sticker pack on this server"},
    };
    CachePtr bare{quorvane_emoji_cache_open(tmp.file("bare").c_str())};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        host.emoji_cache = host.second_cache = host.sticker_cache = bare.get();
        p.sticker_tab = c.sticker;
        frame();
        EXPECT_EQ(p.cell_count, 0);
        // the message in slot 4, centred: the builtin font's 8-pixel glyphs make its width exact
        const float tw = 8.0f * strlen(c.words), left = X + W / 2 - tw / 2;
        int muted = 0, outside = 0;
        const Rgba m = rgba(ui_al_col(UI_COL_MUTED));
        for (int y = int(Y + 98); y < int(Y + H - 2); y++)
            for (int x = int(X + 2); x < int(X + W - 2); x++)
                if (rgba(al_get_pixel(target.get(), x, y)) == m) {
                    muted++;
                    if (x < left - 1 || x > left + tw + 1) outside++;
                }
        EXPECT_GT(muted, 20);
        EXPECT_EQ(outside, 0);
    }
}

// The grid is clipped to its rectangle within whatever clip the caller drew
// the panel under (a window too short for the panel, a pane that clips it):
// nothing of it, not an emoji, not the hover under the pointer, lands
// outside that clip, and the caller's clip is as it was afterwards.
TEST_F(Frames, GridStaysInsideTheCallersClip) {
    const Rgba bg{1, 2, 3, 255};
    const struct {
        const char *name;
        int cx, cy, cw, ch;
    } clips[] = {
        {"the top of the panel only", 0, 0, 500, 200},
        {"its left half", 0, 0, 200, 400},
        {"a band through the grid", 0, 180, 500, 40},
    };
    for (const auto &c : clips) {
        SCOPED_TRACE(c.name);
        al_set_target_bitmap(target.get());
        al_set_clipping_rectangle(0, 0, 500, 400);
        al_clear_to_color(al_map_rgb(bg.r, bg.g, bg.b));
        al_set_clipping_rectangle(c.cx, c.cy, c.cw, c.ch);
        frame_clipped();  // both packs: two rows of cells
        ASSERT_GE(p.cell_count, 20);
        // the pointer on a cell in the last row drawn, for its hover
        const ui_emoji_picker_cell &last = p.cells[p.cell_count - 1];
        mouse.x = int32_t(last.x + last.size / 2), mouse.y = int32_t(last.y + last.size / 2);
        frame_clipped();
        int x0, y0, w0, h0;
        al_get_clipping_rectangle(&x0, &y0, &w0, &h0);
        EXPECT_EQ(x0, c.cx);
        EXPECT_EQ(y0, c.cy);
        EXPECT_EQ(w0, c.cw);
        EXPECT_EQ(h0, c.ch);
        al_set_clipping_rectangle(0, 0, 500, 400);
        int outside = 0;
        for (int y = 0; y < 400; y++)
            for (int x = 0; x < 500; x++) {
                const bool in = x >= c.cx && x < c.cx + c.cw && y >= c.cy && y < c.cy + c.ch;
                if (!in && !(rgba(al_get_pixel(target.get(), x, y)) == bg)) outside++;
            }
        EXPECT_EQ(outside, 0) << "pixels painted outside the caller's clip";
        mouse.x = mouse.y = -1000;
    }
}

// A pack as full as packs come (4096 entries): scrolled to its end the last
// entry sits whole at the grid's bottom and takes a click; a search narrows
// it; a search of malformed or foreign text finds nothing and breaks nothing;
// recents of over-long codes keep 32 bytes and never show a name no pack has.
TEST_F(Frames, AFullPackScrollsSearchesAndKeepsItsRecents) {
    std::string text = "quorvane-emoji-pack-v1\nversion 9\ncell 32\n";
    const std::string pack = qvtest::read_file(fixture("emoji-pack") + "/pack");
    for (size_t at = pack.find("page "); at != std::string::npos; at = pack.find("page ", at + 1))
        text += pack.substr(at, pack.find('\n', at) - at + 1);
    for (int i = 0; i < 4096; i++) text += "entry e" + std::to_string(i) + " " + std::to_string(i % 2) + " " +
                                          std::to_string(i % 8) + " -\n";
    CachePtr full{quorvane_emoji_cache_open(tmp.file("full").c_str())};
    ASSERT_TRUE(full);
    ASSERT_TRUE(commit_text(full.get(), text, fixture("emoji-pack") + "/pages"));
    ASSERT_EQ(ui_emoji_load(own_r.get(), full.get()), 0);
    host.emoji_cache = full.get();
    host.second_cache = nullptr;

    frame();
    ASSERT_GT(p.scroll_max, 0);
    ui_emoji_picker_set_scroll(&p, 1e9f);
    frame();
    ASSERT_GT(p.cell_count, 0);
    ui_emoji_picker_grid g;
    ui_emoji_picker_grid_of(X, Y, W, H, 1, 0, 4096, p.scroll, &g);
    const ui_emoji_picker_cell &last = p.cells[p.cell_count - 1];
    EXPECT_STREQ(last.code, "e4095");
    EXPECT_LE(last.y + last.size, g.top + g.height + 0.5f);
    EXPECT_GE(last.y + last.size, g.top + g.height - g.gap - 0.5f) << "the last row at the bottom";
    EXPECT_NEAR(g.thumb_y + g.thumb_h, g.top + g.height, 0.5f) << "the thumb at the track's end";
    EXPECT_GE(g.thumb_h, 24);
    click_at(last.x + last.size / 2, last.y + last.size / 2);
    EXPECT_EQ(std::string(composer.text, composer.length), ":e4095:");

    const struct {
        const char *search;
        std::vector<std::string> cells;
    } searches[] = {
        {"e409", {"e409", "e4090", "e4091", "e4092", "e4093", "e4094", "e4095"}},
        {"E4095", {"e4095"}},
        {"\xff\xfe", {}},
        {"\xC3", {}},
        {"\xE2\x82\xAC", {}},
    };
    for (const auto &c : searches) {
        SCOPED_TRACE(c.search);
        ui_textfield_clear(&p.search);
        // put in as bytes: typing cannot make malformed text, a bad state can
        p.search.length = static_cast<int32_t>(strlen(c.search));
        memcpy(p.search.text, c.search, strlen(c.search) + 1);
        p.scroll = 0;
        EXPECT_EQ(cells(), c.cells);
        EXPECT_EQ(p.scroll_max, 0);
    }

    // recents of codes past 32 bytes: stored cut, shown only when a pack names the cut code
    ui_textfield_clear(&p.search);
    ui_emoji_picker_init(&p);
    const std::string longer = "e4095" + std::string(60, 'x');
    for (int i = 0; i < 20; i++) ui_emoji_recent_push(&p, (std::string(40, char('a' + i)) + longer).c_str());
    ui_emoji_recent_push(&p, "e7");
    EXPECT_EQ(p.recent_count, UI_PICKER_RECENTS_MAX);
    for (int i = 0; i < p.recent_count; i++) EXPECT_LE(strlen(p.recents[i]), 32u);
    ui_emoji_picker_toggle(&p, &host);
    const std::vector<std::string> shown = cells();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown[0], "e7") << "the only recent a pack has";
    EXPECT_EQ(shown[1], "e0");
}

// The cell under the pointer stands out from the panel in every theme: its
// highlight is drawn behind it, at the cell's edge beside the emoji.
TEST_F(Frames, TheCellUnderThePointerShowsInEveryTheme) {
    for (int theme = 0; theme < UI_THEME_COUNT; theme++) {
        SCOPED_TRACE(theme);
        ui_theme_set(theme);
        mouse.x = mouse.y = -1000;
        frame();
        ASSERT_GT(p.cell_count, 4);
        const ui_emoji_picker_cell c = p.cells[4];
        const int ex = int(c.x + 1), ey = int(c.y + c.size / 2);  // inside the cell, outside its emoji
        const Rgba panel = rgba(ui_al_col(UI_COL_PANEL));
        EXPECT_EQ(rgba(al_get_pixel(target.get(), ex, ey)), panel) << "at rest: the panel";
        mouse.x = int32_t(c.x + c.size / 2), mouse.y = int32_t(c.y + c.size / 2);
        frame();
        EXPECT_EQ(rgba(al_get_pixel(target.get(), ex, ey)), rgba(ui_al_col(UI_COL_SECONDARY_HOVER)));
        EXPECT_FALSE(rgba(ui_al_col(UI_COL_SECONDARY_HOVER)) == panel);
    }
}

TEST_F(Frames, ScrollBarDragFollowsThePointer) {
    // narrow enough for one column: 20 emoji in 20 rows, 4 in view
    const float w = 60;
    auto draw = [&] {
        al_set_target_bitmap(target.get());
        ui_emoji_picker_draw(&p, &host, X, Y, w, H);
    };
    draw();
    ui_emoji_picker_grid g;
    ui_emoji_picker_grid_of(X, Y, w, H, 1, 0, 20, 0, &g);
    ASSERT_EQ(g.columns, 1);
    EXPECT_FLOAT_EQ(p.scroll_max, 20 * 40 - 160);
    const float edge = X + w - 8;
    const struct {
        const char *name;
        float px, py;
        int held;
        float want;
        int dragging;
    } steps[] = {
        {"a press away from the bar is no drag", X + 20, g.top + 80, 1, 0, 0},
        {"released", X + 20, g.top + 80, 0, 0, 0},
        {"pressed on the bar's edge band", edge - 20, g.top + g.thumb_h / 2, 1, 0, 1},
        {"half way down", edge - 20, g.top + g.height / 2, 1, 320, 1},
        {"past the bottom clamps", edge - 20, g.top + 1000, 1, 640, 1},
        {"above the top clamps", edge - 60, g.top - 1000, 1, 0, 1},
        {"released ends the drag", edge - 60, g.top + 100, 0, 0, 0},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.name);
        mouse.x = int32_t(s.px);
        mouse.y = int32_t(s.py);
        mouse.held = s.held;
        draw();
        EXPECT_NEAR(p.scroll, s.want, 1.0);
        EXPECT_EQ(p.dragging, s.dragging);
    }
    // the wheel's offsets are kept within the range
    ui_emoji_picker_set_scroll(&p, p.scroll + 3 * UI_PICKER_WHEEL_STEP);
    EXPECT_FLOAT_EQ(p.scroll, 102);
    ui_emoji_picker_set_scroll(&p, 1e9f);
    EXPECT_FLOAT_EQ(p.scroll, 640);
    ui_emoji_picker_set_scroll(&p, -5);
    EXPECT_FLOAT_EQ(p.scroll, 0);
    ui_emoji_picker_set_scroll(&p, NAN);
    EXPECT_FLOAT_EQ(p.scroll, 0);
    // scrolled, the first drawn cell is the one under the grid's top
    ui_emoji_picker_set_scroll(&p, 400);
    draw();
    ASSERT_GT(p.cell_count, 0);
    EXPECT_STREQ(p.cells[0].code, OWN[10].c_str());
    EXPECT_FLOAT_EQ(p.cells[0].y, g.top);
}

}  // namespace
