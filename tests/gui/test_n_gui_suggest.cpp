// Word suggestions headless: the candidate list, the word and prefix before
// the caret, the panel's keys, pointer and placement, replacing the whole
// word, and the cases where no panel may show (masked areas, lost focus, a
// closed window). Built-in 8-pixel font, so rows and words are exact.
#include "gui_bench.h"
#include "n_gui.h"
#include "n_gui_keys.h"
#include "n_gui_kinds.h"
#include "n_gui_suggest.h"
#include "n_log.h"
#include "qv_test_support.h"

#include <allegro5/allegro_primitives.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace qvgui;

namespace {

// A form of 800 by 600 whose own callback answers every text area it creates: it records each
// prefix it is asked for, offers the whole `offer` list each time, and keeps every
// `n_gui_suggest_add` result in `added`, so a test can check both what the toolkit asked and what
// it took.
struct Suggest : GuiForm {
    Suggest() : GuiForm(800, 600) {}
    std::vector<std::string> prefixes;  // what the callback was asked
    std::vector<std::string> offer;     // what it answers, every time
    std::vector<int> added;             // n_gui_suggest_add's results
    // The toolkit calls this with the prefix before the caret, an opaque list to fill and the
    // `self` pointer that `area` passed as `this`; each offered string goes through
    // `n_gui_suggest_add`, whose 1 or 0 is logged in order.
    static void cb(const char *prefix, void *list, void *self) {
        auto *t = static_cast<Suggest *>(self);
        t->prefixes.push_back(prefix);
        for (const std::string &o : t->offer) t->added.push_back(n_gui_suggest_add(list, o.c_str()));
    }
    N_GUI_TEXTAREA_DATA *ta(int id) { return data<N_GUI_TEXTAREA_DATA>(id); }
    // Makes a one-line area at 10,y, 300 by 20, with `max` as its limit and `sep` as its
    // separators, hooks `cb` to it and focuses it, so the events sent by `key` and `type` reach
    // it.
    int area(float y = 10, const char *sep = nullptr, size_t max = 0) {
        const int id = n_gui_add_textarea(c(), win, 0, max, nullptr, nullptr, 10, y, 300, 20);
        n_gui_textarea_set_suggest(c(), id, cb, sep, this);
        n_gui_set_focus(c(), id);
        return id;
    }
    // Sends a key-down with the keycode and modifiers, then a character event, and returns what
    // the character event reported. Panel keys such as Down and Enter are checked through that
    // return value.
    int key(int code, int chr, unsigned mods = 0) {
        ALLEGRO_EVENT ev;
        memset(&ev, 0, sizeof ev);
        ev.type = ALLEGRO_EVENT_KEY_DOWN;
        ev.keyboard.keycode = code;
        ev.keyboard.modifiers = mods;
        ngui_key_event(c(), &ev);
        ev.type = ALLEGRO_EVENT_KEY_CHAR;
        ev.keyboard.unichar = chr;
        return ngui_key_event(c(), &ev);
    }
    // Each byte goes in with keycode 0, which makes it plain typing rather than a panel key.
    void type(const char *ascii) {
        for (const char *p = ascii; *p; p++) key(0, *p);
    }
};

TEST_F(Suggest, TheListDropsDuplicatesAndRefusesThe65th) {
    const int id = area();
    // Items as kept: "alpha" is item 0, the duplicate and the empty text are refused, and the 200
    // x's become item 1, cut to 127 bytes. The 70 "w" words follow from item 2.
    offer = {"alpha", "alpha", "", std::string(200, 'x')};
    for (int i = 0; i < 70; i++) offer.push_back(std::string("w").append(std::to_string(i)));
    type("a");
    ASSERT_EQ(added.size(), offer.size());
    EXPECT_EQ(added[0], 1);
    EXPECT_EQ(added[1], 0) << "a duplicate";
    EXPECT_EQ(added[2], 0) << "an empty text";
    EXPECT_EQ(added[3], 1);
    EXPECT_EQ(strlen(ta(id)->suggest_items[1].text), 127u) << "cut to 127 bytes";
    EXPECT_EQ(ta(id)->suggest_count, N_GUI_SUGGEST_MAX);
    // Two items are kept before the w words, so w0 to w61 fill items 2 to 63. w61 sits at offer
    // index 4 + 61 and is the 64th item; w62 is refused.
    EXPECT_EQ(added[4 + 61], 1) << "the 64th";
    EXPECT_EQ(added[4 + 62], 0) << "the 65th";
    // A null list is refused rather than dereferenced.
    EXPECT_EQ(n_gui_suggest_add(nullptr, "x"), 0);
    EXPECT_EQ(n_gui_textarea_suggest_is_open(c(), id), 1);
}

TEST_F(Suggest, ThePrefixIsTheWordBeforeTheCaret) {
    offer = {"x"};
    struct Case {
        const char *sep;
        const char *typed;
        const char *last_prefix;
        // Whether the panel is open once the whole text has been typed.
        int open;
    } cases[] = {
        {nullptr, "hello wo", "wo", 1},
        {nullptr, "hello ", "hello", 0},  // a separator right before the caret closes the panel
        {",", "foo,  ba", "ba", 1},       // spaces after the comma are not part of the prefix
        {",", "foo bar", "foo bar", 1},
        {"", "ab", "ab", 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.typed);
        prefixes.clear();
        const int id = area(10, k.sep);
        type(k.typed);
        ASSERT_FALSE(prefixes.empty());
        EXPECT_EQ(prefixes.back(), k.last_prefix);
        EXPECT_EQ(n_gui_textarea_suggest_is_open(c(), id), k.open);
        // Hidden so that only the next case's area, placed at the same spot, is left visible.
        n_gui_set_widget_visible(c(), id, 0);
    }
}

TEST_F(Suggest, AcceptingReplacesTheWholeWord) {
    const int id = area();
    n_gui_textarea_set_text(c(), id, "hello wor there");
    offer = {"worst", "world"};
    // The caret sits at byte 8, inside "wor". The prefix offered is "wo", but accepting replaces
    // all of "wor".
    ta(id)->cursor = ta(id)->sel_start = ta(id)->sel_end = 8;  // "hello wo|r there"
    EXPECT_EQ(key(ALLEGRO_KEY_DOWN, 0), 1) << "Down asks for the panel";
    EXPECT_EQ(prefixes.back(), "wo");
    // The first Down opened the panel at row 0; this one moves the highlight to row 1, "world".
    EXPECT_EQ(key(ALLEGRO_KEY_DOWN, 0), 1);
    EXPECT_EQ(ta(id)->suggest_highlight, 1);
    EXPECT_EQ(key(ALLEGRO_KEY_ENTER, 13), 1);
    EXPECT_STREQ(ta(id)->text, "hello world there");
    // 6 bytes of "hello " plus the 5 of "world" puts the caret right after the inserted word.
    EXPECT_EQ(ta(id)->cursor, 11u);
    EXPECT_EQ(ta(id)->sel_start, ta(id)->sel_end);
    EXPECT_EQ(n_gui_textarea_suggest_is_open(c(), id), 0);
    EXPECT_EQ(c()->suggest_textarea, -1);
}

// The application's list may hold line ends and controls: an accepted item
// goes in as typing would put it, so a one-line area never takes a line end.
TEST_F(Suggest, AnAcceptedItemGoesInAsTypingWould) {
    struct {
        int multiline;
        const char *want;
    } cases[] = {
        {0, "hello world there"},
        {1, "hello wo\nrld there"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.multiline);
        const int id = n_gui_add_textarea(c(), win, k.multiline, 0, nullptr, nullptr, 10, 10, 300, 60);
        n_gui_textarea_set_suggest(c(), id, cb, nullptr, this);
        n_gui_set_focus(c(), id);
        n_gui_textarea_set_text(c(), id, "hello wor there");
        // The split literal keeps "d" out of the \x01 hex escape. The expected texts show how each
        // area takes the item: the one-line area drops all of CR, LF, tab and the control byte,
        // and the multiline one keeps one "\n" in place of the CR LF.
        offer = {"wo\r\nr\tl\x01" "d"};
        ta(id)->cursor = ta(id)->sel_start = ta(id)->sel_end = 8;
        ASSERT_EQ(key(ALLEGRO_KEY_DOWN, 0), 1);
        ASSERT_EQ(n_gui_textarea_suggest_is_open(c(), id), 1);
        EXPECT_EQ(key(ALLEGRO_KEY_TAB, 9), 1);
        EXPECT_STREQ(ta(id)->text, k.want);
        // The stored length has to match the text after filtering, not the length of the offered
        // item.
        EXPECT_EQ(ta(id)->length, strlen(k.want));
    }
}

TEST_F(Suggest, PanelKeys) {
    const int id = area();
    offer = {"one", "two", "three"};
    type("t");
    ASSERT_EQ(n_gui_textarea_suggest_is_open(c(), id), 1);
    // Up on the first row holds the highlight at 0.
    key(ALLEGRO_KEY_UP, 0);
    EXPECT_EQ(ta(id)->suggest_highlight, 0) << "held at the first";
    key(ALLEGRO_KEY_ESCAPE, 27);
    EXPECT_EQ(n_gui_textarea_suggest_is_open(c(), id), 0);
    EXPECT_STREQ(ta(id)->text, "t");
    // Down reopens the panel after Escape and the second Down reaches row 1, "two"; Tab then
    // replaces the typed "t" with it.
    key(ALLEGRO_KEY_DOWN, 0);
    key(ALLEGRO_KEY_DOWN, 0);
    EXPECT_EQ(key(ALLEGRO_KEY_TAB, 9), 1);
    EXPECT_STREQ(ta(id)->text, "two") << "Tab accepts while the panel is open";
    EXPECT_EQ(n_gui_get_focus(c()), id);
}

TEST_F(Suggest, PanelPlacementAndRows) {
    n_gui_set_display_size(c(), 800, 600);
    // The built-in font's 8 pixels plus the style's padding give one row.
    const float ih = 8 + c()->style.item_height_pad;
    offer.clear();
    for (int i = 0; i < 9; i++) offer.push_back(std::string("cand").append(std::to_string(i)));
    struct Case {
        float y;  // the area's top inside the window
        int above;
    } cases[] = {{10, 0}, {520, 1}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.y);
        const int id = area(k.y);
        type("c");
        float x, y, w, h, item_h, ax, ay, aw, ah;
        int rows;
        ASSERT_EQ(_suggest_panel_rect(c(), get(id), &x, &y, &w, &h, &item_h, &rows), 1);
        ASSERT_EQ(n_gui_widget_screen_rect(c(), id, &ax, &ay, &aw, &ah), 1);
        EXPECT_EQ(rows, 8) << "nine candidates show eight rows";
        EXPECT_FLOAT_EQ(item_h, ih);
        EXPECT_FLOAT_EQ(h, 8 * ih);
        EXPECT_FLOAT_EQ(x, ax);
        EXPECT_FLOAT_EQ(w, aw);
        EXPECT_FLOAT_EQ(y, k.above ? ay - h : ay + ah);
        n_gui_set_widget_visible(c(), id, 0);
    }
}

TEST_F(Suggest, PointerOnThePanel) {
    const int id = area();
    offer = {"aa", "ab", "ac"};
    type("a");
    float x, y, w, h, ih;
    int rows;
    ASSERT_EQ(_suggest_panel_rect(c(), get(id), &x, &y, &w, &h, &ih, &rows), 1);
    // y + 1.5 rows is the middle of row 1.
    EXPECT_EQ(ngui_suggest_pointer(c(), ALLEGRO_EVENT_MOUSE_AXES, x + 5, y + ih * 1.5f, 0, 0), 1);
    EXPECT_EQ(ta(id)->suggest_highlight, 1) << "motion highlights the row";
    // The pointer sits over row 0, yet the wheel value of -1 moves the highlight from 1 to 2: the
    // wheel steps the highlight rather than following the pointer.
    EXPECT_EQ(ngui_suggest_pointer(c(), ALLEGRO_EVENT_MOUSE_AXES, x + 5, y + ih * 0.5f, -1, 0), 1);
    EXPECT_EQ(ta(id)->suggest_highlight, 2) << "a wheel turn down moves the highlight down";
    EXPECT_EQ(ngui_suggest_pointer(c(), ALLEGRO_EVENT_MOUSE_AXES, x + w + 5, y + 1, 0, 0), 0) << "motion outside is not taken";
    // A press at the middle of row 2 accepts "ac" in place of the typed "a".
    EXPECT_EQ(ngui_suggest_pointer(c(), ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x + 5, y + ih * 2.5f, 0, 1), 1);
    EXPECT_STREQ(ta(id)->text, "ac");
    type("a");
    ASSERT_EQ(n_gui_textarea_suggest_is_open(c(), id), 1);
    // Typing "a" again reopened the panel. A press outside is left for the widgets below, and the
    // panel still closes.
    EXPECT_EQ(ngui_suggest_pointer(c(), ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, 700, 500, 0, 1), 0) << "a press outside goes on";
    EXPECT_EQ(n_gui_textarea_suggest_is_open(c(), id), 0) << "and closes the panel";
}

TEST_F(Suggest, NoPanelWhereNobodyShouldSeeIt) {
    offer = {"secret-word"};
    // a masked field: its letters never reach the application
    const int pw = area();
    // With a mask set, neither typing nor Down asks the callback.
    n_gui_textarea_set_mask_char(c(), pw, '*');
    type("pa");
    key(ALLEGRO_KEY_DOWN, 0);
    EXPECT_TRUE(prefixes.empty());
    EXPECT_EQ(n_gui_textarea_suggest_is_open(c(), pw), 0);
    // an open panel goes with its area's focus, and with its window
    struct Case {
        const char *name;
        void (*lose)(N_GUI_CTX *, int win, int id);
    } cases[] = {
        {"focus", [](N_GUI_CTX *x, int, int) { n_gui_set_focus(x, -1); }},
        {"hidden", [](N_GUI_CTX *x, int, int id) { n_gui_set_widget_visible(x, id, 0); }},
        {"disabled", [](N_GUI_CTX *x, int, int id) { n_gui_set_widget_enabled(x, id, 0); }},
        {"window closed", [](N_GUI_CTX *x, int w, int) { n_gui_close_window(x, w); }},
    };
    // Each case reopens the window, makes a fresh area and opens its panel with "s", then takes
    // away focus, visibility, enablement or the window. A click where the panel stood must not
    // insert "secret-word".
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        n_gui_open_window(c(), win);
        const int id = area();
        type("s");
        float x, y, w, h, ih;
        int rows;
        ASSERT_EQ(_suggest_panel_rect(c(), get(id), &x, &y, &w, &h, &ih, &rows), 1);
        k.lose(c(), win, id);
        EXPECT_EQ(ngui_suggest_pointer(c(), ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x + 5, y + 2, 0, 1), 0) << "the panel takes no click";
        EXPECT_STREQ(ta(id)->text, "s");
        EXPECT_EQ(n_gui_textarea_suggest_is_open(c(), id), 0);
        EXPECT_EQ(c()->suggest_textarea, -1);
        // Hidden so the next case's area, at the same spot, is the only one there.
        n_gui_set_widget_visible(c(), id, 0);
    }
}

// At most one panel is open in a context: opening b's panel closes a's, and `suggest_textarea`
// names b.
TEST_F(Suggest, OnePanelInTheContext) {
    offer = {"x1"};
    const int a = area(10);
    type("x");
    const int b = area(100);
    type("x");
    EXPECT_EQ(n_gui_textarea_suggest_is_open(c(), a), 0);
    EXPECT_EQ(n_gui_textarea_suggest_is_open(c(), b), 1);
    EXPECT_EQ(c()->suggest_textarea, b);
    n_gui_textarea_set_suggest(c(), b, nullptr, nullptr, nullptr);
    EXPECT_EQ(n_gui_textarea_suggest_is_open(c(), b), 0);
    EXPECT_EQ(ta(b)->suggest_items, nullptr) << "a cleared callback frees the list";
    const int label = n_gui_add_label(c(), win, "l", 0, 0, 0, 10, 10);
    n_gui_textarea_set_suggest(c(), label, cb, nullptr, this);  // logs a warning, changes nothing
    EXPECT_EQ(n_gui_textarea_suggest_is_open(c(), label), 0);
}

// "abcdefghij" would not fit the limit of 8 given here, so accepting it leaves "ab" as it was and
// closes the panel.
TEST_F(Suggest, AcceptThatWouldFillTheBufferLeavesTheText) {
    offer = {"abcdefghij"};
    const int id = area(10, nullptr, 8);
    type("ab");
    key(ALLEGRO_KEY_ENTER, 13);
    EXPECT_STREQ(ta(id)->text, "ab");
    EXPECT_EQ(n_gui_textarea_suggest_is_open(c(), id), 0);
}

TEST_F(Suggest, PanelPixels) {
    BitmapPtr bmp = memory_bitmap(400, 300);
    al_set_target_bitmap(bmp.get());
    al_clear_to_color(al_map_rgb(0, 0, 0));
    const int id = area();
    offer = {"aa", "ab", "ac"};
    type("a");
    key(ALLEGRO_KEY_DOWN, 0);  // the second row is highlighted
    float x, y, w, h, ih;
    int rows;
    ASSERT_EQ(_suggest_panel_rect(c(), get(id), &x, &y, &w, &h, &ih, &rows), 1);
    _draw_textarea_suggest(c());
    EXPECT_TRUE(save_png(bmp.get(), "suggest-panel.png"));  // kept under the build tree for a look
    const N_GUI_THEME &t = get(id)->theme;
    // This column lies to the right of every candidate text, so it samples only the row
    // background.
    const int px = static_cast<int>(x + w) - 4;  // right of every text
    // the theme's colours are translucent: compared as drawn over what lay below, to a unit
    const ALLEGRO_COLOR black = al_map_rgb(0, 0, 0), panel = drawn(t.bg_normal, black);
    // Allows one unit of difference per channel, because blending translucent colours rounds.
    auto near = [&](int yy, ALLEGRO_COLOR want) {
        const Rgba got = rgba(al_get_pixel(bmp.get(), px, yy)), w8 = rgba(want);
        return abs(got.r - w8.r) <= 1 && abs(got.g - w8.g) <= 1 && abs(got.b - w8.b) <= 1;
    };
    EXPECT_TRUE(near(static_cast<int>(y + ih * 0.5f), panel));
    EXPECT_TRUE(near(static_cast<int>(y + ih * 1.5f), drawn(t.bg_active, panel))) << "the highlighted row";
    EXPECT_TRUE(near(static_cast<int>(y + ih * 2.5f), panel));
    // Three pixels below the panel's height must still show the black clear colour.
    EXPECT_TRUE(near(static_cast<int>(y + h) + 3, black)) << "three rows, no more";
    // each row's text is drawn in its colour
    auto inked = [&](int row, ALLEGRO_COLOR ink) {
        // A row counts as inked if any pixel in its first 40 columns equals the ink blended over
        // that row's background, taken from column `px`.
        const int y0 = static_cast<int>(y + ih * static_cast<float>(row)), x0 = static_cast<int>(x);
        for (int yy = y0; yy < y0 + static_cast<int>(ih); yy++)
            for (int xx = x0; xx < x0 + 40; xx++)
                if (rgba(al_get_pixel(bmp.get(), xx, yy)) == rgba(drawn(ink, al_get_pixel(bmp.get(), px, yy)))) return true;
        return false;
    };
    EXPECT_TRUE(inked(0, t.text_normal));
    EXPECT_TRUE(inked(1, t.text_active));
}

TEST_F(Suggest, ANoMemoryListOpensNothingAndTriesAgain) {
    offer = {"ab"};
    const int id = area();
    // Every allocation fails while "a" is typed, so no list can be made: the callback is not
    // called, yet the character is still inserted.
    qvtest::with_alloc_failure(0, [&] { type("a"); });
    EXPECT_TRUE(prefixes.empty()) << "the callback is not asked without a list";
    EXPECT_EQ(n_gui_textarea_suggest_is_open(c(), id), 0);
    EXPECT_STREQ(ta(id)->text, "a");
    // With allocation working again, Down asks again and the panel opens.
    key(ALLEGRO_KEY_DOWN, 0);
    EXPECT_EQ(n_gui_textarea_suggest_is_open(c(), id), 1);
}

}  // namespace
