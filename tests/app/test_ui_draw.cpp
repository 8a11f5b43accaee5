// The drawing kit on memory bitmaps with the real DejaVu font (and Allegro's
// built-in 8-pixel font where exact widths make a case plain): hits and
// buttons, labels cut to a width, the word wrap and the emoji-aware
// ellipsis, lists, header geometry, rounded bitmaps, icons, and one reviewed
// screenshot of the kit in every theme.
#include "gui_bench.h"
#include "n_gui_text.h"
#include "qv_test_support.h"
#include "ui_kit_support.h"
#include "quorvane_emojipack.h"
#include "ui_draw.h"
#include "ui_emoji_log.h"
#include "ui_palette.h"

#include <allegro5/allegro_primitives.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace qvgui;

namespace {

// Three bytes long. The ellipsis checks below strip the last three bytes of a result, and the
// stepping cut keeps the prefix plus these three bytes plus a terminator within UI_LABEL_FIT_MAX.
const char *const ELL = "\xE2\x80\xA6";  // "…"

// Checks the shape of each sequence: the length comes from the lead byte and the bytes after it
// must be continuation bytes. An empty string passes. Overlong forms and encoded surrogates are
// not looked at.
bool valid_utf8(const std::string &s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // A lead byte 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and 11110xxx gives 4.
        // For example 0xE6 & 0xF0 is 0xE0, so 3. A stray continuation byte or a byte from 0xF8 up
        // gives 0 and fails the string.
        const size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        // A sequence cut short by the end of the string fails here. For example a lone "\xC3" as
        // the last byte gives n 2 with only one byte left.
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; k++)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// An emoji cache with a committed pack of a few codes, built in memory: the
// kit only asks it for lookups and matches.
struct EmojiPack {
    // Owned by this struct and freed in the destructor. A failed parse leaves it null, which
    // SetUp's assertion catches before any test body runs.
    quorvane_emojipack *pack = nullptr;
    // The cache only holds the pack through its committed pointer, so it must not outlive this
    // struct.
    quorvane_emoji_cache cache{};
    EmojiPack() {
        // Three entries: grin, smile and a_1. They are the shortcodes the tests match as ":grin:",
        // ":smile:" and ":a_1:". A shortcode such as ":nope:" has no entry and stays plain text.
        const std::string text = std::string("quorvane-emoji-pack-v1\nversion 1\ncell 16\npage a ") +
                                 std::string(128, '0') + " 8 8\nentry grin 0 0 -\nentry smile 0 1 -\nentry a_1 0 2 -\n";
        pack = quorvane_emojipack_parse(text.data(), text.size());
        cache.committed = pack;
    }
    ~EmojiPack() { quorvane_emojipack_free(pack); }
};

// Each test gets its own Allegro scope, kit scope, a 16-pixel DejaVu face, Allegro's built-in font
// and the in-memory emoji cache. The text cache is cleared at both ends, so no test sees what
// another left in it.
struct Kit : ::testing::Test {
    AllegroScope al;
    qvapp::KitScope kit;
    FontPtr sans, b8;
    EmojiPack emoji;
    void SetUp() override {
        // A fatal failure in SetUp stops GoogleTest from running the test body, so no body runs
        // without Allegro, both fonts and the pack.
        ASSERT_TRUE(al.ok);
        sans = dejavu("DejaVuSans.ttf", 16);
        // The built-in font gives the exact numbers the cases rely on: 8 pixels a character and 8
        // a line.
        b8 = builtin_font();
        ASSERT_TRUE(sans && b8);
        ASSERT_TRUE(emoji.pack);
        n_gui_text_cache_clear();
    }
    void TearDown() override { n_gui_text_cache_clear(); }
    // A float, so it can be compared directly with the float heights and widths the kit returns.
    float lh(ALLEGRO_FONT *f) { return static_cast<float>(al_get_font_line_height(f)); }
};

// Reads the current theme's colour at index s, so it must be called after the ui_theme_set it is
// meant to reflect. Alpha is forced to opaque to match pixels drawn on an opaque clear.
Rgba slot(int s) {
    const uint8_t *c = ui_col(s);
    return {c[0], c[1], c[2], 255};
}
// Reads from the bitmap passed in, whatever the current target is.
Rgba px(ALLEGRO_BITMAP *b, int x, int y) { return rgba(al_get_pixel(b, x, y)); }

// Columns of the bitmap that hold anything but the clear colour.
int rightmost_ink(ALLEGRO_BITMAP *b, Rgba clear) {
    // Stays -1 when every pixel equals the clear colour. The tests use this as "nothing was
    // drawn".
    int right = -1;
    for (int y = 0; y < al_get_bitmap_height(b); y++)
        for (int x = 0; x < al_get_bitmap_width(b); x++)
            if (!(px(b, x, y) == clear)) right = std::max(right, x);
    return right;
}

// Exact equality with no tolerance, over a's size only. Every caller passes two bitmaps made with
// the same size.
bool same_pixels(ALLEGRO_BITMAP *a, ALLEGRO_BITMAP *b) {
    for (int y = 0; y < al_get_bitmap_height(a); y++)
        for (int x = 0; x < al_get_bitmap_width(a); x++)
            if (!(px(a, x, y) == px(b, x, y))) return false;
    return true;
}

/* ---- hits and buttons ---- */

TEST_F(Kit, HitIncludesAllFourEdges) {
    struct Case {
        int px, py;
        int want;
    };
    const Case kCases[] = {{10, 20, 1}, {40, 60, 1}, {40, 20, 1}, {10, 60, 1}, {25, 40, 1},
                           {9, 40, 0},  {41, 40, 0}, {25, 19, 0}, {25, 61, 0}};
    // The box is x 10, y 20, w 30, h 40, so it spans x 10..40 and y 20..60. Both far edges are
    // inclusive: (40, 60) hits, while 41 and 61 miss, as do 9 and 19.
    for (const Case &k : kCases) EXPECT_EQ(ui_hit(k.px, k.py, 10, 20, 30, 40), k.want) << k.px << "," << k.py;
}

TEST_F(Kit, ButtonLooksAndClicks) {
    BitmapPtr bmp = memory_bitmap(200, 100);
    al_set_target_bitmap(bmp.get());
    // Mouse position, held and clicked flags, the style (primary or not), then the slot expected
    // at the sample pixel, the return value and the cursor kind expected afterwards.
    struct Case {
        const char *name;
        int primary, px, py, held, clicked;
        int back, clicked_result, cursor;
    };
    // The button at (10, 10), 100 by 40, reaches (110, 50). Clicks exactly on x 110 or y 50
    // therefore still count, matching ui_hit's inclusive edges. The rest cases at (150, 90) lie
    // outside, so they return 0 and leave the cursor 0.
    const Case kCases[] = {
        {"primary at rest", 1, 150, 90, 0, 1, 5, 0, 0},
        {"primary hovered", 1, 20, 20, 0, 0, 6, 0, 1},
        {"primary pressed", 1, 20, 20, 1, 0, 7, 0, 1},
        {"primary clicked on the right edge", 1, 110, 20, 0, 1, 6, 1, 1},
        {"primary clicked on the bottom edge", 1, 20, 50, 0, 1, 6, 1, 1},
        {"secondary at rest", 0, 150, 90, 0, 0, 11, 0, 0},
        {"secondary hovered and held", 0, 20, 20, 1, 1, 12, 1, 1},
    };
    // The same slot expectations are checked under three themes. slot() reads each theme's own
    // colours, so only the slot index has to match, not the colour.
    for (int theme : {0, 3, 4}) {
        ui_theme_set(static_cast<unsigned>(theme));
        for (const Case &k : kCases) {
            SCOPED_TRACE(testing::Message() << ui_theme_name(theme) << ": " << k.name);
            // A clear colour unlike any palette entry, so a missed fill would show.
            al_clear_to_color(al_map_rgb(1, 2, 3));
            // The last two fields start at 0, so the cursor value checked afterwards is whatever
            // the button asked for.
            ui_mouse m{k.px, k.py, k.held, k.clicked, 0, 0};
            EXPECT_EQ(ui_button(sans.get(), "", &m, k.primary, 10, 10, 100, 40), k.clicked_result);
            EXPECT_EQ(m.cursor, k.cursor);
            // The button reports a click without clearing it in the mouse state. The overlap case
            // below depends on this.
            EXPECT_EQ(m.clicked, k.clicked) << "the click is not consumed";
            // Pixel (60, 12) is the button's horizontal centre, two pixels below its top edge.
            // That is the background, clear of the centred label.
            EXPECT_EQ(px(bmp.get(), 60, 12), slot(k.back));
        }
    }
    // two overlapping buttons under the pointer both see the click; a cursor
    // kind already asked for stays
    ui_mouse m{50, 30, 0, 1, 0, 2};
    EXPECT_EQ(ui_button(sans.get(), "A", &m, 1, 10, 10, 100, 40), 1);
    EXPECT_EQ(ui_button(sans.get(), "B", &m, 0, 40, 20, 100, 40), 1);
    // Hovering buttons would set cursor 1, but a kind already asked for is left as it was.
    EXPECT_EQ(m.cursor, 2);
    // With no mouse state the button draws but reports no click.
    EXPECT_EQ(ui_button(sans.get(), "C", nullptr, 1, 40, 20, 100, 40), 0);
}

TEST_F(Kit, ButtonLabelIsCentredAndMayOverflow) {
    BitmapPtr bmp = memory_bitmap(200, 60);
    al_set_target_bitmap(bmp.get());
    const Rgba clear{1, 2, 3, 255};
    al_clear_to_color(al_map_rgb(1, 2, 3));
    ui_mouse m{};
    // The button is 20 wide at x 90, so its centre is 100. The style 0 label is far wider than
    // that.
    ui_button(sans.get(), "A label much wider than its button", &m, 0, 90, 10, 20, 30);
    // Pixels exactly in palette slot 3 are taken as the label's ink.
    int left = 200, right = -1;
    for (int y = 0; y < 60; y++)
        for (int x = 0; x < 200; x++)
            if (px(bmp.get(), x, y) == slot(3)) left = std::min(left, x), right = std::max(right, x);
    EXPECT_LT(left, 90) << "overflows on the left";
    EXPECT_GT(right, 110) << "overflows on the right";
    EXPECT_NEAR((left + right) / 2.0, 100, 3) << "centred on the button";
    // A corner far from the button keeps the clear colour, so the button drew only around itself.
    EXPECT_EQ(px(bmp.get(), 5, 55), clear);
}

// A row of buttons shrunk together in a narrow window: a label wider than its
// button is cut with "…" inside it, in the style's text colour, where
// ui_button let it run into the next button; the mark keeps the whole
// label, the click still counts, and a label that fits is drawn just as
// ui_button draws it.
TEST_F(Kit, ButtonFitCutsAWideLabelInsideItsButton) {
    BitmapPtr got = memory_bitmap(200, 60), want = memory_bitmap(200, 60);
    const Rgba clear{1, 2, 3, 255};
    const char *wide = "A label much wider than its button";
    // Style 0, style 1 and the danger style. The label colour differs between style 0 and the
    // others.
    for (int style : {0, 1, UI_BUTTON_DANGER}) {
        SCOPED_TRACE(testing::Message() << "style " << style);
        al_set_target_bitmap(got.get());
        al_clear_to_color(al_map_rgb(1, 2, 3));
        ui_marks_clear();
        // A click at (100, 20), inside the button's span x 80..120 and y 10..40.
        ui_mouse m{100, 20, 0, 1, 0, 0};
        EXPECT_EQ(ui_button_fit(sans.get(), wide, &m, style, 80, 10, 40, 30), 1);
        const char *label = nullptr;
        float x = 0, y = 0, w = 0, h = 0;
        // Mark 0 is the first one recorded since ui_marks_clear. It carries the full label, not
        // the cut one, with the button's x and width.
        ASSERT_TRUE(ui_mark_at(0, &label, &x, &y, &w, &h));
        EXPECT_STREQ(label, wide);
        EXPECT_EQ(x, 80);
        EXPECT_EQ(w, 40);
        EXPECT_FALSE(ui_mark_at(1, &label, &x, &y, &w, &h)) << "a second mark: " << label;
        // Any nonzero style draws its label in the on-accent colour; style 0 uses the text colour.
        const Rgba fore = slot(style ? UI_COL_ON_ACCENT : UI_COL_TEXT);
        int left = 200, right = -1, text = 0;
        for (int row = 0; row < 60; row++)
            for (int col = 0; col < 200; col++) {
                const Rgba c = px(got.get(), col, row);
                // The bounds of every pixel that is not clear cover the button's fill and its
                // label together.
                if (!(c == clear)) left = std::min(left, col), right = std::max(right, col);
                if (c == fore) text++;
            }
        // Left and right bounds of 80 and 120 are the button's own x and x + w. The cut label
        // never spills past them, unlike ui_button's label in the test above.
        EXPECT_GE(left, 80) << "drawn left of the button";
        EXPECT_LE(right, 120) << "drawn right of the button";
        // Ten or more pixels exactly in the label colour show that a cut label, not an empty one,
        // was drawn.
        EXPECT_GT(text, 10) << "no label in the button";
    }
    // a label that fits: the same pixels as ui_button's
    for (ALLEGRO_BITMAP *b : {got.get(), want.get()}) {
        al_set_target_bitmap(b);
        al_clear_to_color(al_map_rgb(1, 2, 3));
        ui_mouse m{};
        // "Go" fits in 40 pixels, so the fitting button must produce exactly what ui_button draws
        // with the same style 1.
        if (b == got.get()) ui_button_fit(sans.get(), "Go", &m, 1, 80, 10, 40, 30);
        else ui_button(sans.get(), "Go", &m, 1, 80, 10, 40, 30);
    }
    EXPECT_TRUE(same_pixels(got.get(), want.get()));
}

/* ---- labels cut to a width ---- */

// The cut read straight from its description: step back one character at a
// time from a 511-byte copy until the prefix and "…" fit.
std::string fit_by_steps(ALLEGRO_FONT *f, const std::string &text, float max_w) {
    // A text that fits is returned whole, with no ellipsis. This is why the width equal to the
    // full text's width in the test below draws the text unchanged.
    if (al_get_text_width(f, text.c_str()) <= max_w) return text;
    // The working copy is first limited to UI_LABEL_FIT_MAX - 1 bytes at a point n_gui_utf8_cut
    // picks, so later steps only ever see that copy.
    std::string buf = text.substr(0, n_gui_utf8_cut(text.data(), text.size(), UI_LABEL_FIT_MAX - 1));
    size_t end = buf.size();
    // Each pass drops one whole character: it steps back once, then over any continuation bytes to
    // the lead byte before them.
    while (end > 0) {
        do end--;
        while (end > 0 && (static_cast<unsigned char>(buf[end]) & 0xC0) == 0x80);
        // Keeps end + 3 ellipsis bytes + 1 terminator within UI_LABEL_FIT_MAX. With the 511-byte
        // copy above, the prefix can be at most 508 bytes.
        while (end > 0 && end + 4 > UI_LABEL_FIT_MAX) {
            do end--;
            while (end > 0 && (static_cast<unsigned char>(buf[end]) & 0xC0) == 0x80);
        }
        // No character is left, so the result is empty. A bare ellipsis is never tried, so nothing
        // at all is drawn.
        if (end == 0) break;
        const std::string cand = buf.substr(0, end) + ELL;
        // Candidates shrink one character at a time, so the first one that fits is the longest
        // fitting prefix.
        if (al_get_text_width(f, cand.c_str()) <= max_w) return cand;
    }
    return "";
}

// Texts with characters of one, two, three and four bytes, a single letter, and an empty string.
const char *const kTexts[] = {
    "Plain ASCII words, a sentence of them",
    "Ünïcödé wïth äccents everywhere ßß",
    "日本語のテキストと漢字の列",
    "Emoji \xF0\x9F\x98\x80\xF0\x9F\x98\x81\xF0\x9F\x98\x82 four bytes each",
    "x",
    "",
};

TEST_F(Kit, LabelFitDrawsTheLongestPrefixThatFits) {
    BitmapPtr got = memory_bitmap(420, 24), want = memory_bitmap(420, 24);
    const Rgba clear{0, 0, 0, 255};
    std::string long_text;
    while (long_text.size() < 700) long_text += "Wörd ";  // past the 511-byte copy
    std::vector<std::string> texts(std::begin(kTexts), std::end(kTexts));
    texts.push_back(long_text);
    for (const std::string &t : texts) {
        const float full = static_cast<float>(al_get_text_width(sans.get(), t.c_str()));
        // The widths go from one too narrow for anything, through fractional 31.5, to exactly the
        // full width, where the whole text must come back.
        for (float w : {1.0f, 9.0f, 20.0f, 31.5f, 60.0f, 120.0f, 250.0f, 400.0f, full}) {
            SCOPED_TRACE(testing::Message() << "\"" << t.substr(0, 40) << "\" in " << w);
            // The stepping cut is the reference. Its own output is checked for valid UTF-8 and for
            // width before it is used to judge the kit.
            const std::string ref = fit_by_steps(sans.get(), t, w);
            EXPECT_TRUE(valid_utf8(ref));
            if (!ref.empty()) {
                EXPECT_LE(al_get_text_width(sans.get(), ref.c_str()), w);
            }
            al_set_target_bitmap(got.get());
            al_clear_to_color(al_map_rgb(0, 0, 0));
            // The kit's fitted label must leave exactly the pixels of drawing the reference string
            // at the same place in plain Allegro.
            ui_label_fit(sans.get(), 255, 255, 255, t.c_str(), 2, 2, w);
            al_set_target_bitmap(want.get());
            al_clear_to_color(al_map_rgb(0, 0, 0));
            al_draw_text(sans.get(), al_map_rgb(255, 255, 255), 2, 2, 0, ref.c_str());
            EXPECT_TRUE(same_pixels(got.get(), want.get())) << "expected \"" << ref << "\"";
            // Nothing may be drawn past the box. For w 31.5 the last allowed column is 2 + 32 =
            // 34.
            EXPECT_LE(rightmost_ink(got.get(), clear), 2 + static_cast<int>(std::ceil(w)));
        }
    }
    // narrower than the first character and "…": nothing at all
    al_set_target_bitmap(got.get());
    al_clear_to_color(al_map_rgb(0, 0, 0));
    // At width 12 not even "W" plus the ellipsis fits. Zero width and a null text must also draw
    // nothing.
    ui_label_fit(sans.get(), 255, 255, 255, "Wide", 2, 2, 12);
    ui_label_fit(sans.get(), 255, 255, 255, "Wide", 2, 2, 0);
    ui_label_fit(sans.get(), 255, 255, 255, nullptr, 2, 2, 100);
    EXPECT_EQ(rightmost_ink(got.get(), clear), -1);
}

// A peer's text with malformed bytes (a name, a preview, a message) is drawn
// as the replacement-character form: before, a code point past U+10FFFF
// never came back from the font, and a cut-short sequence hid the rest.
TEST_F(Kit, MalformedPeerTextDrawsAsItsReplacementForm) {
    // The replacement-character form. The cases expect one of these for each byte that cannot
    // start a valid character: four for the four-byte sequence, one for the lone lead, three for
    // the encoded surrogate.
    const std::string rep = "\xEF\xBF\xBD";
    const struct {
        const char *name;
        std::string bad, good;
    } cases[] = {
        {"past U+10FFFF", "ab\xF4\x90\x80\x80" "cd", "ab" + rep + rep + rep + rep + "cd"},
        {"cut-short sequence", "ab\xC3" "cd", "ab" + rep + "cd"},
        {"encoded surrogate", "ab\xED\xA0\x80" "cd", "ab" + rep + rep + rep + "cd"},
    };
    using Draw = std::function<void(const char *)>;
    // Every kit entry point that draws peer text. Each must give the same pixels for the malformed
    // bytes as for the replacement form.
    const std::pair<const char *, Draw> draws[] = {
        {"label", [&](const char *t) { ui_label(sans.get(), 255, 255, 255, 0, t, 2, 2); }},
        {"label fit", [&](const char *t) { ui_label_fit(sans.get(), 255, 255, 255, t, 2, 2, 400); }},
        {"pill", [&](const char *t) { ui_pill(sans.get(), 255, 255, 255, 0, t, 200, 2); }},
        {"wrapped", [&](const char *t) { ui_wrapped_draw(sans.get(), 255, 255, 255, t, 2, 2, 400); }},
        {"emoji line", [&](const char *t) { ui_emoji_line_draw(sans.get(), 255, 255, 255, t, nullptr, 2, 2, 400, nullptr); }},
    };
    BitmapPtr got = memory_bitmap(420, 40), want = memory_bitmap(420, 40);
    for (const auto &c : cases)
        for (const auto &[what, draw] : draws) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << what);
            al_set_target_bitmap(got.get());
            al_clear_to_color(al_map_rgb(0, 0, 0));
            draw(c.bad.c_str());
            al_set_target_bitmap(want.get());
            al_clear_to_color(al_map_rgb(0, 0, 0));
            draw(c.good.c_str());
            EXPECT_TRUE(same_pixels(got.get(), want.get()));
            // Ink past x 30 means the "cd" after the bad bytes was drawn.
            EXPECT_GT(rightmost_ink(got.get(), {0, 0, 0, 255}), 30) << "the text after the bad bytes is drawn";
        }
}

/* ---- word wrap ---- */

TEST_F(Kit, WrappedHeights) {
    // the built-in font: 8 pixels a character, 8 a line; an emoji item is one line height wide
    struct Case {
        const char *name, *text;
        float width;
        bool with_cache;
        int lines;
    };
    // Traces in the built-in font follow. "abcdefghij" at width 24 fits three characters a line:
    // abc, def, ghi, j, so 4 lines. "aa bb cc dd" at 48 fits six characters: "aa bb" and "cc dd".
    // With the cache, "ab:grin:cd" is 16 + 8 + 16 = 40 pixels, one line. As plain text it is 80
    // pixels, two lines.
    const Case kCases[] = {
        {"empty text", "", 100, false, 1},
        {"absent text", nullptr, 100, false, 1},
        {"letter and newline", "a\n", 100, false, 2},
        {"two newlines", "\n\n", 100, false, 3},
        {"fits exactly", "abcde", 40, false, 1},
        {"one word wider than the width", "abcdefghij", 24, false, 4},
        {"breaks at the space", "aaa bbb", 40, false, 2},
        {"last space of the line", "aa bb cc dd", 48, false, 2},
        {"a space that overflows starts the next line", "aaaaa bb", 40, false, 2},
        {"word too long after a space", "a bbbbbbbb", 32, false, 3},  // "a" "bbbb" "bbbb"
        {"nothing fits: one character a line", "abc", 1, false, 3},
        {"shortcode as plain text", "ab:grin:cd", 40, false, 2},
        {"shortcode as one item", "ab:grin:cd", 40, true, 1},
        {"unknown shortcode stays text", "ab:nope:cd", 40, true, 2},
        {"emoji items break between them", ":grin::grin::grin:", 16, true, 2},
        {"an emoji is not a space", "aaa:grin:bbb", 40, true, 2},
    };
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.name);
        const quorvane_emoji_cache *cache = k.with_cache ? &emoji.cache : nullptr;
        // Empty and null texts still count as one line of height.
        EXPECT_EQ(ui_wrapped_emoji_height(b8.get(), k.text, cache, k.width), 8.0f * k.lines);
        // The plain measure has no cache to pass, so it is only compared on the cases that use
        // none.
        if (!k.with_cache) {
            EXPECT_EQ(ui_wrapped_height(b8.get(), k.text, k.width), 8.0f * k.lines);
        }
    }
    // A null font measures zero rather than one line.
    EXPECT_EQ(ui_wrapped_height(nullptr, "abc", 10), 0);
    // DejaVu: the drawn height is the measured one, lines of its line height
    BitmapPtr bmp = memory_bitmap(300, 200);
    al_set_target_bitmap(bmp.get());
    const char *para = "The quick brown fox jumps over the lazy dog, twice over and once more.";
    // The height drawn must equal the measured height, so a caller can lay out below the paragraph
    // before drawing it.
    const float h = ui_wrapped_height(sans.get(), para, 150);
    EXPECT_EQ(ui_wrapped_draw(sans.get(), 255, 255, 255, para, 0, 0, 150), h);
    EXPECT_GE(h, 3 * lh(sans.get()));
    // No remainder: the height is a whole number of line heights.
    EXPECT_EQ(std::fmod(h, lh(sans.get())), 0.0f);
}

TEST_F(Kit, WrappedEmojiAreDrawnWholeAtTheirPlace) {
    BitmapPtr bmp = memory_bitmap(200, 100);
    al_set_target_bitmap(bmp.get());
    al_clear_to_color(al_map_rgb(0, 0, 0));
    EmojiLog log;
    const ui_emoji_renderer r = log.renderer();
    ui_wrapped_emoji_draw(b8.get(), 255, 255, 255, "ab:grin::smile:c:grin:", &emoji.cache, 10, 20, 32, &r);
    // line 1: a b grin smile (32 px); line 2: c grin
    ASSERT_EQ(log.calls.size(), 3u);
    // grin follows a and b at 10 + 16 = 26, and smile follows at 34. On the second line grin
    // follows c at 18. Each emoji is sized to the 8-pixel line height.
    const EmojiLog::Call want[] = {{"grin", 26, 20, 8}, {"smile", 34, 20, 8}, {"grin", 18, 28, 8}};
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log.calls[i].name, want[i].name);
        EXPECT_EQ(log.calls[i].x, want[i].x);
        EXPECT_EQ(log.calls[i].y, want[i].y);
        EXPECT_EQ(log.calls[i].size, want[i].size);
    }
    // without a renderer an emoji still takes its place
    ui_wrapped_emoji_draw(b8.get(), 255, 255, 255, ":grin:x", &emoji.cache, 10, 60, 100, nullptr);
    EXPECT_EQ(px(bmp.get(), 12, 62), (Rgba{0, 0, 0, 255}));
    int ink = 0;
    for (int y = 60; y < 68; y++)
        for (int x = 18; x < 26; x++) ink += px(bmp.get(), x, y) == (Rgba{255, 255, 255, 255});
    EXPECT_GT(ink, 0) << "the x is drawn after the emoji's square";
}

/* ---- the emoji-aware ellipsis ---- */

// Width of a fitted line as the kit lays it out: characters one by one, an
// emoji one line height.
float laid_width(ALLEGRO_FONT *f, const std::string &s, const quorvane_emoji_cache *cache) {
    float w = 0;
    const float line = static_cast<float>(al_get_font_line_height(f));
    for (size_t i = 0; i < s.size();) {
        const quorvane_emoji_entry *e = nullptr;
        // A match is only tried at ':' and only with a cache. The match length is the number of
        // bytes the known shortcode takes.
        size_t n = cache && s[i] == ':' ? quorvane_emoji_cache_match(cache, s.c_str(), i, s.size(), &e) : 0;
        if (n) {
            w += line;
        } else {
            // The step is clamped to the bytes left, so a lead byte near the end never reads past
            // the string.
            n = std::min(n_gui_utf8_step(static_cast<unsigned char>(s[i])), s.size() - i);
            w += static_cast<float>(al_get_text_width(f, s.substr(i, n).c_str()));
        }
        i += n;
    }
    return w;
}

std::string fitted(ALLEGRO_FONT *f, const std::string &text, size_t cap, const quorvane_emoji_cache *cache, float w) {
    // Every byte starts as 0x7f, not zero. A result that lacks its terminator then runs to cap,
    // where strnlen stops and the size check catches it.
    std::vector<char> buf(cap, '\x7f');
    // Copies the terminator too, cut at cap. Callers keep the text under cap bytes, so the copy
    // always ends in a zero.
    memcpy(buf.data(), text.c_str(), std::min(text.size() + 1, cap));
    ui_fit_ellipsis_emoji(f, buf.data(), cap, cache, w);
    return std::string(buf.data(), strnlen(buf.data(), cap));
}

TEST_F(Kit, EllipsisKeepsShortcodesWhole) {
    // built-in font: 8 px a character, "…" is one character, ":grin:" 8 px
    struct Case {
        const char *name, *text;
        size_t cap;
        bool with_cache;
        float width;
        std::string want;
    };
    const std::string e = ELL;
    // Traces at 8 pixels a character, with the ellipsis also 8. "hi :grin: " is 40 and with the
    // ellipsis 48, so it fits at 48. At 39, "hi :grin:" plus the ellipsis would be 40, so the cut
    // goes before the shortcode: "hi " plus the ellipsis is 32. Without the cache the same 48
    // keeps "hi :g", 40 + 8.
    const Case kCases[] = {
        {"fits whole", "hi :grin:", 64, true, 32, "hi :grin:"},
        {"cut after the shortcode", "hi :grin: there", 64, true, 48, "hi :grin: " + e},
        {"the cut would fall inside: before it", "hi :grin: there", 64, true, 39, "hi " + e},
        {"plain text is cut anywhere", "hi :grin: there", 64, false, 48, "hi :g" + e},
        {"unknown shortcode is text", "hi :nope: there", 64, true, 48, "hi :n" + e},
        {"two in a row", ":grin::smile::grin:", 64, true, 20, ":grin:" + e},
        {"newline ends the line", "ab\ncd", 64, false, 100, "ab" + e},
        {"capacity leaves room for the ellipsis", "abcdefgh", 6, false, 1000, "ab" + e},
        {"only the ellipsis", "abcdef", 64, false, 12, e},
        {"capacity 4: the ellipsis alone", "abcdef", 4, false, 12, e},
        {"capacity 3: nothing", "abcdef", 3, false, 12, ""},
        {"not even the ellipsis fits", "abcdef", 64, false, 5, ""},
        {"width 0 changes nothing", "abcdef", 64, false, 0, "abcdef"},
        {"negative width changes nothing", "abcdef", 64, false, -4, "abcdef"},
    };
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(fitted(b8.get(), k.text, k.cap, k.with_cache ? &emoji.cache : nullptr, k.width), k.want);
    }
}

TEST_F(Kit, EllipsisNeverSplitsACharacterAndAlwaysFits) {
    // Random texts of plain, accented, wide and four-byte characters, spaces,
    // newlines and shortcodes, known and not, fitted at many widths.
    const char *const kPieces[] = {"a", "W", " ", "é", "ß", "日", "語", "\xF0\x9F\x98\x80", "\xE2\x80\x94",
                                   ":grin:", ":smile:", ":nope:", ":a_1:", ":", "\n", "fi", "AV", "To"};
    // A fixed seed, so a failing round replays with the same text, width and capacity.
    std::mt19937 rng(35);
    const int rounds = qvtest::kSanitized ? 150 : 600;  // the sanitizers slow every measure down tenfold
    for (int round = 0; round < rounds; round++) {
        std::string text;
        const int pieces = static_cast<int>(rng() % 60);
        for (int p = 0; p < pieces; p++) {
            const size_t k = rng() % std::size(kPieces);
            // Three of every four newline draws are skipped, so most texts have a single line to
            // fit.
            if (kPieces[k][0] == '\n' && rng() % 4) continue;  // newlines rare
            text += kPieces[k];
        }
        const float w = static_cast<float>(rng() % 400) + 0.5f;
        // Two rounds in three use a 512-byte buffer. The rest use 4 to 43 bytes, small enough that
        // capacity rather than width often sets the cut.
        const size_t cap = rng() % 3 ? 512 : 4 + rng() % 40;
        const quorvane_emoji_cache *cache = rng() % 2 ? &emoji.cache : nullptr;
        SCOPED_TRACE(testing::Message() << "round " << round << " width " << w << " cap " << cap << " \"" << text << "\"");
        // Trims the text below cap at a character boundary, so fitted() copies it with its
        // terminator and a result equal to the text is possible.
        if (text.size() >= cap) text.resize(n_gui_utf8_cut(text.data(), text.size(), cap - 1));
        const std::string got = fitted(sans.get(), text, cap, cache, w);
        ASSERT_TRUE(valid_utf8(got)) << got;
        ASSERT_LT(got.size(), cap);
        // An unchanged result must have had no newline, since a newline always ends the line with
        // an ellipsis, and must fit.
        if (got == text) {
            ASSERT_EQ(text.find('\n'), std::string::npos);
            ASSERT_LE(laid_width(sans.get(), got, cache), w);
            continue;
        }
        if (got.empty()) {
            // Every capacity here is at least 4, so an empty result is only right when the
            // ellipsis alone is wider than w.
            ASSERT_TRUE(cap < 4 || laid_width(sans.get(), ELL, nullptr) > w) << "the ellipsis alone would fit";
            continue;
        }
        ASSERT_GE(got.size(), 3u);
        ASSERT_EQ(got.substr(got.size() - 3), ELL);
        const std::string kept = got.substr(0, got.size() - 3);
        // The kept part must be the text's own prefix, untouched apart from the ellipsis added
        // after it.
        ASSERT_EQ(text.compare(0, kept.size(), kept), 0) << "a prefix of the text";
        ASSERT_EQ(kept.find('\n'), std::string::npos);
        ASSERT_LE(laid_width(sans.get(), got, cache), w);
        if (!cache) {
            ASSERT_LE(al_get_text_width(sans.get(), got.c_str()), w);
        }
        // never inside a known shortcode: the kept part ends on an item boundary
        if (cache) {
            size_t i = 0;
            while (i < kept.size()) {
                const quorvane_emoji_entry *e = nullptr;
                // The walk matches against the full text. A shortcode that runs past the kept part
                // would carry i beyond kept.size() and fail the check.
                const size_t n = kept[i] == ':' ? quorvane_emoji_cache_match(cache, text.c_str(), i, text.size(), &e) : 0;
                i += n ? n : n_gui_utf8_step(static_cast<unsigned char>(kept[i]));
            }
            ASSERT_EQ(i, kept.size()) << "cut inside a shortcode";
        }
        // the longest cut: one item more would pass the width or the capacity
        if (const size_t next = kept.size(); next < text.size() && text[next] != '\n') {
            const quorvane_emoji_entry *e = nullptr;
            size_t n = cache && text[next] == ':' ? quorvane_emoji_cache_match(cache, text.c_str(), next, text.size(), &e) : 0;
            if (!n) n = std::min(n_gui_utf8_step(static_cast<unsigned char>(text[next])), text.size() - next);
            const std::string longer = text.substr(0, next + n) + ELL;
            // A longer result that needs cap bytes or more leaves no room for the terminator. Only
            // capacity or width may have stopped the cut.
            ASSERT_TRUE(longer.size() >= cap || laid_width(sans.get(), longer, cache) > w) << "fits too: " << longer;
        }
    }
}

TEST_F(Kit, EmojiLineDrawFitsOneLine) {
    BitmapPtr bmp = memory_bitmap(300, 40);
    al_set_target_bitmap(bmp.get());
    al_clear_to_color(al_map_rgb(0, 0, 0));
    EmojiLog log;
    const ui_emoji_renderer r = log.renderer();
    std::string preview;
    while (preview.size() < 900) preview += "so :grin: much text ";
    ui_emoji_line_draw(sans.get(), 255, 255, 255, preview.c_str(), &emoji.cache, 4, 4, 200, &r);
    // Drawn at x 4 in 200 pixels, so no ink may reach past column 204.
    EXPECT_LE(rightmost_ink(bmp.get(), {0, 0, 0, 255}), 204);
    ASSERT_FALSE(log.calls.empty());
    for (const auto &c : log.calls) {
        // Emoji sit on the line's own y and end within the box.
        EXPECT_EQ(c.y, 4);
        EXPECT_LE(c.x + c.size, 204);
    }
    // A null text draws nothing; the call only has to return.
    ui_emoji_line_draw(sans.get(), 255, 255, 255, nullptr, &emoji.cache, 4, 4, 200, &r);  // absent text: empty

    // the width drawn, which a title's tag and badge stand after: an emoji
    // is a line height wide, a cut line ends with its "…"
    const float L = static_cast<float>(al_get_font_line_height(sans.get()));
    auto w = [&](const char *t) { return static_cast<float>(al_get_text_width(sans.get(), t)); };
    log.calls.clear();
    EXPECT_FLOAT_EQ(ui_emoji_line_draw(sans.get(), 255, 255, 255, "so :grin: x", &emoji.cache, 4, 4, 200, &r),
                    w("so ") + L + w(" x"));
    EXPECT_EQ(log.calls.size(), 1u);
    const float cut = ui_emoji_line_draw(sans.get(), 255, 255, 255, preview.c_str(), &emoji.cache, 4, 4, 200, &r);
    // More than 200 - L: the test takes a line height as the widest an added item could be.
    EXPECT_GT(cut, 200 - L) << "one item more would not have fitted";
    EXPECT_LE(cut, 200);
    log.calls.clear();
    // At width 0 the call returns 0 and never calls the renderer.
    EXPECT_EQ(ui_emoji_line_draw(sans.get(), 255, 255, 255, ":grin:", &emoji.cache, 4, 4, 0, &r), 0) << "no room, nothing drawn";
    EXPECT_TRUE(log.calls.empty());
}

/* ---- lists and headers ---- */

TEST_F(Kit, ListPlacesRowsAndClips) {
    BitmapPtr bmp = memory_bitmap(100, 300);
    al_set_target_bitmap(bmp.get());
    // An outer clip is set first, so the test can see that the list's own clip replaces it and
    // ui_list_end puts it back.
    al_set_clipping_rectangle(5, 6, 90, 280);
    struct Case {
        const char *name;
        float top, bottom, scroll, want_scroll;
        int rows;
        float row_h;
        std::vector<int> visible;
        float max_scroll;
    };
    // Traces follow. "scrolled": rows at 100 + 40i - 30, so 70, 110, 150, 190, 230. The first
    // overlaps the band 100..200 and the last starts below it. Max scroll is 5 × 40 - 100 = 100.
    // In "rows scrolled past the top", scroll 85 puts rows 0 and 1 at 15..55 and 55..95, above the
    // band. Scroll is stored as given even though the largest useful scroll is 60.
    const Case kCases[] = {
        {"scrolled", 100, 200, 30, 30, 5, 40, {1, 1, 1, 1, 0}, 100},
        {"negative scroll stores 0", 100, 200, -5, 0, 5, 40, {1, 1, 1, 0, 0}, 100},
        {"not a number stores 0", 100, 200, NAN, 0, 3, 40, {1, 1, 1}, 20},
        {"shorter than the band", 100, 200, 0, 0, 2, 30, {1, 1}, 0},
        {"rows scrolled past the top", 100, 200, 85, 85, 4, 40, {0, 0, 1, 1}, 60},
        {"a band far below", 1e6f, 2e6f, 0, 0, 1, 40, {1}, 0},
        {"a band without end", 100, INFINITY, 0, 0, 1, 40, {1}, 0},
    };
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.name);
        ui_list list;
        ui_list_begin(&list, k.top, k.bottom, k.scroll);
        EXPECT_EQ(list.scroll, k.want_scroll);
        int cx, cy, cw, ch;
        al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
        EXPECT_EQ(cx, 5);
        // a band far off clips at the kit's coordinate bound, and Allegro to the bitmap
        const int top = static_cast<int>(std::min(k.top, UI_COORD_MAX));
        const int bottom = static_cast<int>(std::min(k.bottom, UI_COORD_MAX));
        EXPECT_EQ(cy, top);
        EXPECT_EQ(cw, 90);
        EXPECT_EQ(ch, std::max(std::min(bottom, 300) - cy, 0));
        for (int i = 0; i < k.rows; i++) {
            float y = -1;
            EXPECT_EQ(ui_list_row(&list, &y, k.row_h), k.visible[i]) << "row " << i;
            // The y is handed back for every row, visible or not, as top + i × row height -
            // scroll.
            EXPECT_EQ(y, k.top + i * k.row_h - list.scroll);
        }
        // The largest scroll is the rows' total height less the band's height, and 0 when the rows
        // are shorter than the band.
        EXPECT_EQ(ui_list_max_scroll(&list), k.max_scroll);
        float bt = 0, bb = 0;
        ui_list_last_band(&bt, &bb);
        EXPECT_EQ(bt, k.top);
        EXPECT_EQ(bb, k.bottom);
        // Ending the list returns that same largest scroll and restores the outer clip.
        EXPECT_EQ(ui_list_end(&list), k.max_scroll);
        al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
        EXPECT_EQ(std::vector<int>({cx, cy, cw, ch}), std::vector<int>({5, 6, 90, 280})) << "clip restored";
    }
    // an absent list does nothing
    ui_list_begin(nullptr, 0, 10, 0);
    float y = 7;
    EXPECT_EQ(ui_list_row(nullptr, &y, 10), 0);
    EXPECT_EQ(y, 7);
    EXPECT_EQ(ui_list_end(nullptr), 0);
    ui_list_last_band(nullptr, nullptr);
}

// Dark pixels (text in black on white) inside [x0, x1) x [y0, y1).
int dark_in(ALLEGRO_BITMAP *b, int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++) {
            const Rgba c = px(b, x, y);
            // Black text on white leaves dark pixels; under 100 in every channel counts as dark.
            n += c.r < 100 && c.g < 100 && c.b < 100;
        }
    return n;
}

// Text in a batch waits for the batch's end (an inner end does not draw it),
// and is drawn before a clip change, before a shape that a barrier puts over
// it, and in every font it was given; outside a batch it is drawn at once.
TEST_F(Kit, BatchedTextWaitsForItsEndAClipChangeOrABarrier) {
    BitmapPtr bmp = memory_bitmap(300, 80);
    al_set_target_bitmap(bmp.get());
    auto clear = [&] {
        al_reset_clipping_rectangle();
        al_clear_to_color(al_map_rgb(255, 255, 255));
    };
    auto hello = [&](ALLEGRO_FONT *f, float x) { ui_label(f, 0, 0, 0, 0, "Hello", x, 10); };

    clear();
    hello(sans.get(), 10);
    EXPECT_GT(dark_in(bmp.get(), 0, 0, 100, 80), 0) << "outside a batch: at once";

    clear();
    ui_text_batch_begin();
    hello(sans.get(), 10);
    // A nested begin and end: the inner end must not draw what the outer batch holds.
    ui_text_batch_begin();
    hello(b8.get(), 150);
    ui_text_batch_end();
    EXPECT_EQ(dark_in(bmp.get(), 0, 0, 300, 80), 0) << "queued until the outer end";
    ui_text_batch_end();
    EXPECT_GT(dark_in(bmp.get(), 0, 0, 100, 80), 0) << "the first font";
    EXPECT_GT(dark_in(bmp.get(), 150, 0, 300, 80), 0) << "the second font";

    // a clip that leaves the text out, set after it was given
    clear();
    ui_text_batch_begin();
    hello(sans.get(), 10);
    // The new clip only shows the right half. The first hello must be drawn under the old clip
    // before this change takes effect.
    ui_clip(150, 0, 150, 80);
    // At x 20 this text lies outside the new clip, so nothing may appear in the right half.
    hello(sans.get(), 20);  // given under the new clip: cut away
    ui_text_batch_end();
    al_reset_clipping_rectangle();
    EXPECT_GT(dark_in(bmp.get(), 0, 0, 150, 80), 0) << "drawn before the clip changed";
    EXPECT_EQ(dark_in(bmp.get(), 150, 0, 300, 80), 0);

    // a shape over the text: the barrier draws the text first
    for (const bool barrier : {true, false}) {
        SCOPED_TRACE(barrier ? "with a barrier" : "without");
        clear();
        ui_text_batch_begin();
        hello(sans.get(), 10);
        // With the barrier the queued text is drawn before the white rectangle and ends up
        // covered. Without it the text is drawn at the batch's end, on top, and stays visible.
        if (barrier) ui_text_barrier();
        al_draw_filled_rectangle(0, 0, 300, 80, al_map_rgb(255, 255, 255));
        ui_text_batch_end();
        EXPECT_EQ(dark_in(bmp.get(), 0, 0, 300, 80) == 0, barrier) << "covered only when drawn first";
    }
}

// The clip hides text drawn a line height or more beyond its edges: such
// text is dropped from the batch (what the flush would have spent on its
// glyphs), and the batch draws the very pixels the same texts drawn one by
// one outside a batch leave, for texts around every edge of the clip,
// under a transform that moves and one that scales.
TEST_F(Kit, TextTheClipHidesWholeIsDroppedAndTheFrameIsTheSame) {
    // The hidden column shows the margins the kit uses: two line heights above the clip, one below
    // and one to the right.
    const float L = lh(sans.get());
    struct Case {
        const char *name;
        float x, y;
        int flags;
        int hidden;  // by the clip (100, 100)-(300, 200) with no transform
    } cases[] = {
        {"inside", 120, 120, ALLEGRO_ALIGN_LEFT, 0},
        {"across the top edge", 120, 100 - L / 2, ALLEGRO_ALIGN_LEFT, 0},
        {"above within two lines", 120, 100 - 2 * L + 1, ALLEGRO_ALIGN_LEFT, 0},
        {"above past two lines", 120, 100 - 2 * L - 1, ALLEGRO_ALIGN_LEFT, 1},
        {"below within a line", 120, 200 + L - 1, ALLEGRO_ALIGN_LEFT, 0},
        {"below past a line", 120, 200 + L + 1, ALLEGRO_ALIGN_LEFT, 1},
        {"right within a line", 300 + L - 1, 120, ALLEGRO_ALIGN_LEFT, 0},
        {"right past a line", 300 + L + 1, 120, ALLEGRO_ALIGN_LEFT, 1},
        {"right-aligned right of it", 420, 120, ALLEGRO_ALIGN_RIGHT, 0},  // its extent is not measured
        {"left of it", 0, 120, ALLEGRO_ALIGN_LEFT, 0},                     // nor here
    };
    ALLEGRO_TRANSFORM moved, scaled;
    al_identity_transform(&moved);
    // Moving everything up by 150 is undone by adding 150 to each y, so every text lands on the
    // same bitmap pixels as with no transform.
    al_translate_transform(&moved, 0, -150);
    al_identity_transform(&scaled);
    al_scale_transform(&scaled, 1.5f, 1.5f);
    BitmapPtr batched = memory_bitmap(400, 300), direct = memory_bitmap(400, 300);
    const ALLEGRO_TRANSFORM *const transforms[] = {nullptr, &moved, &scaled};
    for (const ALLEGRO_TRANSFORM *t : transforms) {
        SCOPED_TRACE(t == &moved ? "moved up by 150" : t == &scaled ? "scaled" : "no transform");
        auto draw = [&](ALLEGRO_BITMAP *b, bool batch) {
            al_set_target_bitmap(b);
            al_reset_clipping_rectangle();
            al_clear_to_color(al_map_rgb(255, 255, 255));
            ALLEGRO_TRANSFORM id;
            al_identity_transform(&id);
            al_use_transform(t ? t : &id);
            // Allegro's clip is in bitmap pixels and ignores the transform, so the clip is the
            // same under all three transforms.
            al_set_clipping_rectangle(100, 100, 200, 100);
            if (batch) ui_text_batch_begin();
            for (const Case &c : cases) {
                const float y = t == &moved ? c.y + 150 : c.y;  // the same place on the bitmap
                // The batched call and the direct call get the same five bytes and alignment. The
                // frames must match pixel for pixel.
                if (batch) ui_text_n(sans.get(), al_map_rgb(0, 0, 0), c.x, y, c.flags, "Hjgy0", 5);
                else n_gui_draw_text_n(sans.get(), al_map_rgb(0, 0, 0), c.x, y, c.flags, "Hjgy0", 5);
            }
            if (batch) ui_text_batch_end();
            al_use_transform(&id);
            al_reset_clipping_rectangle();
        };
        draw(batched.get(), true);
        draw(direct.get(), false);
        EXPECT_TRUE(same_pixels(batched.get(), direct.get()));
        EXPECT_GT(dark_in(batched.get(), 100, 100, 300, 200), 0) << "the texts inside were drawn";
        al_set_target_bitmap(batched.get());
        al_set_clipping_rectangle(100, 100, 200, 100);
        ALLEGRO_TRANSFORM id;
        al_identity_transform(&id);
        al_use_transform(t ? t : &id);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            const float y = t == &moved ? c.y + 150 : c.y;
            // Under the scale nothing is judged hidden. Under the move the answers equal those
            // with no transform, since the texts sit on the same pixels.
            EXPECT_EQ(ui_text_hidden(sans.get(), c.x, y, c.flags), t == &scaled ? 0 : c.hidden);
        }
        al_use_transform(&id);
        al_reset_clipping_rectangle();
    }
}

// Rounded rectangles given in one draw leave the pixels each call of
// Allegro's own leaves: bars of a waveform of many sizes and places
// (fractional ones among them), radii past the corner limit, radius 0 (a
// rectangle, in its place), moved, and under a scale (given to Allegro one
// by one).
TEST_F(Kit, RoundRectsInOneDrawAreAllegrosOwnPixels) {
    // A fixed seed, so a set that differs can be rebuilt exactly.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0, 1);
    std::vector<std::vector<ui_round_rect>> sets;
    for (int w = 0; w < 40; w++) {  // waveforms as the voice card lays its bars out
        std::vector<ui_round_rect> bars;
        const int n = 1 + static_cast<int>(u(rng) * 64);
        const float left = 5 + 60 * u(rng), space = 60 + 200 * u(rng), h = 20 + 60 * u(rng), cy = 40 + 120 * u(rng);
        for (int i = 0; i < n; i++) {
            // Bars take 60% of their pitch plus one pixel, so many of them start and end on
            // fractional positions.
            const float pitch = space / static_cast<float>(n), bx = left + static_cast<float>(i) * pitch, bw = 0.6f * pitch + 1;
            // The half height is at least 1 and moves in steps of 1/255 of the room above 20
            // pixels.
            const float half = 0.5f * std::max(2.0f, std::floor(u(rng) * 255) / 255.0f * (h - 20));
            // The radius never exceeds half the bar's width or its half height, so every corner
            // fits its bar.
            bars.push_back({bx, cy - half, bx + bw, cy + half, std::min(bw / 2, half),
                            al_map_rgb(static_cast<uint8_t>(i * 37), 90, u(rng) < 0.5f ? 250 : 40)});
        }
        sets.push_back(bars);
    }
    // A radius of 400 on a 280 by 180 box, well past what its corners can take.
    sets.push_back({{10, 10, 290, 190, 400, al_map_rgb(200, 0, 0)}});  // past the corner limit of the fan's size
    // Radius 0 draws a plain rectangle. The last box has fractional corners and radius.
    sets.push_back({{10, 10, 100, 60, 0, al_map_rgb(0, 200, 0)}, {50, 30, 150, 90, 8, al_map_rgb(0, 0, 200)},
                    {120, 50, 200, 100, 0, al_map_rgb(200, 200, 0)}, {20.5f, 70.25f, 80.75f, 150.5f, 6.5f, al_map_rgb(9, 9, 9)}});
    ALLEGRO_TRANSFORM id, moved, scaled;
    al_identity_transform(&id);
    al_identity_transform(&moved);
    al_translate_transform(&moved, 3.25f, -7.5f);
    al_identity_transform(&scaled);
    al_scale_transform(&scaled, 1.7f, 1.3f);
    const ALLEGRO_TRANSFORM *const transforms[] = {&id, &moved, &scaled};
    BitmapPtr one = memory_bitmap(300, 200), each = memory_bitmap(300, 200);
    for (size_t k = 0; k < sets.size(); k++) {
        for (const ALLEGRO_TRANSFORM *t : transforms) {
            SCOPED_TRACE("set " + std::to_string(k) + (t == &moved ? " moved" : t == &scaled ? " scaled" : ""));
            auto draw = [&](ALLEGRO_BITMAP *b, bool batched) {
                al_set_target_bitmap(b);
                al_clear_to_color(al_map_rgb(255, 255, 255));
                al_use_transform(t);
                // One kit call for the whole set, against Allegro's own call for each box in turn
                // under the same transform.
                if (batched) ui_fill_round_rects(sets[k].data(), sets[k].size());
                else
                    for (const ui_round_rect &q : sets[k]) al_draw_filled_rounded_rectangle(q.x1, q.y1, q.x2, q.y2, q.r, q.r, q.colour);
                al_use_transform(&id);
            };
            draw(one.get(), true);
            draw(each.get(), false);
            EXPECT_TRUE(same_pixels(one.get(), each.get()));
        }
    }
    // The last drawn set holds the almost-black (9, 9, 9) box, scaled, which must leave dark
    // pixels.
    EXPECT_GT(dark_in(one.get(), 0, 0, 300, 200), 0) << "the last set, scaled, was drawn";
}

TEST_F(Kit, HeaderGeometry) {
    // The larger of y + 20 and y + 50 - 6 comes first, then the last argument is added. Here that
    // is max(30, 54) + 4 = 58.
    EXPECT_EQ(ui_hdr_y(10, 20, 50, 1, 4), 10 + 50 - 6 + 4);
    EXPECT_EQ(ui_hdr_y(10, 60, 50, 1, 4), 10 + 60 + 4);
    // With the fourth argument 2, the expected 38 is 50 minus 12, larger than 20.
    EXPECT_EQ(ui_hdr_y(0, 20, 50, 2, 0), 38);
    // built-in font: "Title" is 40 px wide, so 56 px of room keep it in the bar
    struct Case {
        const char *name, *title;
        float width, left, right;
        bool in_bar;
        float tx, tw;
    };
    // "Title" is 40 pixels. With a left reserve of 30 the title starts at 42 and gets 200 - 42 =
    // 158. Adding a right reserve of 40 leaves 106. In 130 the same reserves leave 36, too little,
    // so the title drops below the bar at x 0 with the full width.
    const Case kCases[] = {
        {"exactly 16 wider than the title", "Title", 56, 0, 0, true, 0, 56},
        {"one short", "Title", 55, 0, 0, false, 0, 55},
        {"left reserve", "Title", 200, 30, 0, true, 42, 158},
        {"both reserves", "Title", 200, 30, 40, true, 42, 106},
        {"reserves crowd it out", "Title", 130, 30, 40, false, 0, 130},
        {"absent title", nullptr, 16, 0, 0, true, 0, 16},
    };
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.name);
        float tx = -1, ty = -1, tw = -1;
        const float got = ui_hdr_title(b8.get(), k.title, &tx, &ty, &tw, 0, k.width, 10, 20, 50, k.left, k.right, 1, 4);
        EXPECT_EQ(tx, k.tx);
        EXPECT_EQ(tw, k.tw);
        if (k.in_bar) {
            EXPECT_EQ(ty, 10);
            // In the bar, the returned bottom is the bar's bottom: 4 + max(30, 54) = 58.
            EXPECT_EQ(got, 4 + std::max(10 + 20, 10 + 50 - 6));
        } else {
            // Below the bar the title's top is 10 + 50 - 6 + 2 = 56, and the returned bottom is 4
            // + 56 + 20 = 80.
            EXPECT_EQ(ty, 10 + 50 - 6 + 2);
            EXPECT_EQ(got, 4 + ty + 20);
        }
    }
    // Null outputs are allowed; the returned bottom is still computed.
    EXPECT_EQ(ui_hdr_title(b8.get(), "Title", nullptr, nullptr, nullptr, 0, 56, 10, 20, 50, 0, 0, 1, 4), 58);
}

/* ---- rounded bitmaps and icons ---- */

TEST_F(Kit, RoundedBitmapHasTransparentCornersAndTheSameCentre) {
    BitmapPtr src = memory_bitmap(64, 48), dst = memory_bitmap(64, 48);
    al_set_target_bitmap(src.get());
    for (int y = 0; y < 48; y++)
        for (int x = 0; x < 64; x++) al_put_pixel(x, y, al_map_rgb(x * 4, y * 5, (x ^ y) * 3));
    const Rgba none{0, 0, 0, 0};
    struct Case {
        const char *name;
        float radius;
        bool rounded;
    };
    // Radii of 0 and 0.5 leave the corners opaque. A radius of 100 on a 48-pixel height is held to
    // a half-round end.
    const Case kCases[] = {{"radius 12", 12, true}, {"radius 0", 0, false}, {"radius 0.5", 0.5f, false},
                           {"radius above half the height: a stadium", 100, true}};
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.name);
        al_set_target_bitmap(dst.get());
        al_clear_to_color(al_map_rgba(0, 0, 0, 0));
        ui_draw_bitmap_rounded(src.get(), 0, 0, 64, 48, 0, 0, 64, 48, k.radius);
        for (auto [x, y] : {std::pair{0, 0}, {63, 0}, {63, 47}, {0, 47}, {1, 1}, {62, 46}})
            EXPECT_EQ(px(dst.get(), x, y) == none, k.rounded) << x << "," << y;
        // The centre block must be copied unchanged for every radius.
        for (int y = 20; y < 28; y++)
            for (int x = 28; x < 36; x++) ASSERT_EQ(px(dst.get(), x, y), px(src.get(), x, y)) << x << "," << y;
        if (k.radius == 100) {
            EXPECT_EQ(px(dst.get(), 1, 24), px(src.get(), 1, 24)) << "the middle of the left side is inside";
            // At (6, 2) the stadium's left end curves away, while (32, 1) on the long side stays
            // inside.
            EXPECT_EQ(px(dst.get(), 6, 2), none) << "a corner of the stadium is outside";
            EXPECT_EQ(px(dst.get(), 32, 1), px(src.get(), 32, 1)) << "the long side is straight";
        }
    }
}

// Geometry a later screen may compute from nothing (a division by zero, an
// unset size): the kit draws nothing for it rather than hand it to Allegro,
// whose software rasteriser stalls on a not-a-number or far-off corner,
// reads past the bitmap for a far-off source and asserts on a negative
// radius. Each call must come back, touch no pixel and leave the clip as it was.
TEST_F(Kit, BoxesNoScreenCanShowDrawNothing) {
    BitmapPtr bmp = memory_bitmap(60, 60), src = memory_bitmap(7, 5), blank = memory_bitmap(60, 60);
    al_set_target_bitmap(src.get());
    al_clear_to_color(al_map_rgb(200, 10, 10));
    al_set_target_bitmap(blank.get());
    al_clear_to_color(al_map_rgb(1, 2, 3));
    // NaN and infinity, the values a division by zero or an unset size could feed in.
    const float N = NAN, I = INFINITY;
    struct Case {
        const char *name;
        std::function<void()> draw;
    };
    const Case kCases[] = {
        {"panel of no width", [&] { ui_panel(10, 10, N, 20); }},
        {"panel far off", [&] { ui_panel(-1e9f, 10, 2e9f, 20); }},
        {"panel of negative size", [&] { ui_panel(40, 40, -30, -30); }},
        {"button of no width", [&] { ui_button(sans.get(), "Send", nullptr, 1, 10, 10, N, 20); }},
        {"button a billion wide", [&] { ui_button(sans.get(), "Send", nullptr, 0, 10, 10, 1e9f, 1e9f); }},
        {"pill at no place", [&] { ui_pill(sans.get(), 9, 9, 9, 1, "3", N, 10); }},
        {"icon of negative size", [&] { for (int i = 0; i < UI_ICON_COUNT; i++) ui_icon(i, 9, 9, 9, 50, 50, -20, -20); }},
        {"icon of no size", [&] { for (int i = 0; i < UI_ICON_COUNT; i++) ui_icon(i, 9, 9, 9, 10, 10, N, N); }},
        {"icon infinitely far", [&] { for (int i = 0; i < UI_ICON_COUNT; i++) ui_icon(i, 9, 9, 9, -I, 10, 20, 20); }},
        {"rounded bitmap infinitely wide", [&] { ui_draw_bitmap_rounded(src.get(), 0, 0, 7, 5, 10, 10, I, 20, 8); }},
        {"rounded bitmap a billion wide", [&] { ui_draw_bitmap_rounded(src.get(), 0, 0, 7, 5, 10, 10, 1e9f, 1e9f, 8); }},
        {"rounded bitmap from far outside its source",
         [&] { ui_draw_bitmap_rounded(src.get(), 1e9f, 1e9f, 1e9f, 1e9f, 10, 10, 40, 40, 8); }},
        {"rounded bitmap from past its source", [&] { ui_draw_bitmap_rounded(src.get(), 0, 0, 8, 5, 10, 10, 40, 40, 8); }},
        {"rounded bitmap from no source", [&] { ui_draw_bitmap_rounded(src.get(), N, 0, 7, 5, 10, 10, 40, 40, 8); }},
    };
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.name);
        al_set_target_bitmap(bmp.get());
        al_clear_to_color(al_map_rgb(1, 2, 3));
        // The clip covers the whole bitmap, so any clip a call leaves changed shows in the check
        // below.
        al_set_clipping_rectangle(0, 0, 60, 60);
        k.draw();
        // The blank bitmap holds only the clear colour, so any touched pixel fails.
        EXPECT_TRUE(same_pixels(bmp.get(), blank.get()));
        int cx, cy, cw, ch;
        al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
        EXPECT_EQ(std::vector<int>({cx, cy, cw, ch}), std::vector<int>({0, 0, 60, 60}));
    }
    // a rounded bitmap of one pixel, and one much smaller than its radius, still draws
    for (int edge : {1, 3}) {
        SCOPED_TRACE(edge);
        al_set_target_bitmap(bmp.get());
        al_clear_to_color(al_map_rgb(1, 2, 3));
        const float e = static_cast<float>(edge);
        // A 1 or 3 pixel source is stretched to 20 by 20 at (20, 20), with a radius far past its
        // size.
        ui_draw_bitmap_rounded(src.get(), 0, 0, e, e, 20, 20, 20, 20, 100);
        // The centre (30, 30) shows the source's red.
        EXPECT_EQ(px(bmp.get(), 30, 30), (Rgba{200, 10, 10, 255}));
        // The corner pixel (20, 20) stays the clear colour, so the rounding still applies.
        EXPECT_EQ(px(bmp.get(), 20, 20), (Rgba{1, 2, 3, 255})) << "the corner stays outside";
    }
}

TEST_F(Kit, IconsStayInTheirBoxAndUnknownOnesSend) {
    BitmapPtr bmp = memory_bitmap(80, 80), send = memory_bitmap(80, 80);
    const Rgba clear{0, 0, 0, 255};
    // Each icon is drawn alone in a 40 by 40 box at (20, 20) on black.
    auto draw = [&](ALLEGRO_BITMAP *b, int icon) {
        al_set_target_bitmap(b);
        al_clear_to_color(al_map_rgb(0, 0, 0));
        ui_icon(icon, 255, 255, 255, 20, 20, 40, 40);
    };
    std::vector<std::vector<Rgba>> seen;
    for (int icon = 0; icon < UI_ICON_COUNT; icon++) {
        SCOPED_TRACE(icon);
        draw(bmp.get(), icon);
        int ink = 0;
        std::vector<Rgba> pixels;
        for (int y = 0; y < 80; y++)
            for (int x = 0; x < 80; x++) {
                const Rgba p = px(bmp.get(), x, y);
                pixels.push_back(p);
                if (p == clear) continue;
                ink++;
                // One pixel of slack on every side: ink may fall in 19..60 but not beyond.
                EXPECT_TRUE(x >= 19 && x <= 60 && y >= 19 && y <= 60) << "ink at " << x << "," << y;
            }
        EXPECT_GT(ink, 40);
        // Comparing whole frames with every earlier icon makes any two identical icons fail.
        for (const auto &other : seen) EXPECT_NE(other, pixels) << "each icon differs from the others";
        seen.push_back(pixels);
    }
    draw(send.get(), 3);
    // Icon 3 is the one drawn for the out-of-range numbers tried here.
    for (int icon : {10, 99, -1}) {
        draw(bmp.get(), icon);
        EXPECT_TRUE(same_pixels(bmp.get(), send.get())) << icon << " draws the send icon";
    }
}

TEST_F(Kit, PanelAndPill) {
    BitmapPtr bmp = memory_bitmap(200, 80);
    al_set_target_bitmap(bmp.get());
    // Theme 1 fixes the slot colours the panel is checked against.
    ui_theme_set(1);
    al_clear_to_color(al_map_rgb(1, 2, 3));
    ui_panel(10, 10, 80, 60);
    // The panel's inside is slot 1; its top edge row at y 10 is slot 2.
    EXPECT_EQ(px(bmp.get(), 50, 40), slot(1));
    EXPECT_EQ(px(bmp.get(), 50, 10), slot(2));
    EXPECT_EQ(px(bmp.get(), 10, 10), (Rgba{1, 2, 3, 255})) << "rounded corner";
    // pill: a slot-1 body 10 px beyond the text on each side, 3 above and below
    al_clear_to_color(al_map_rgb(1, 2, 3));
    const float tw = static_cast<float>(al_get_text_width(b8.get(), "pill"));  // 32
    ui_pill(b8.get(), 200, 0, 0, 1, "pill", 150, 30);
    // tw is 32, so the text spans 134..166. Five pixels left of it is inside the 10-pixel body,
    // and twelve left is outside.
    EXPECT_EQ(px(bmp.get(), static_cast<int>(150 - tw / 2 - 5), 34), slot(1));
    EXPECT_EQ(px(bmp.get(), static_cast<int>(150 - tw / 2 - 12), 34), (Rgba{1, 2, 3, 255}));
    // The text's top is at 30, so y 28 is inside the 3-pixel band above it and y 25 is outside.
    EXPECT_EQ(px(bmp.get(), 150, 28), slot(1));
    EXPECT_EQ(px(bmp.get(), 150, 25), (Rgba{1, 2, 3, 255}));
    al_clear_to_color(al_map_rgb(1, 2, 3));
    // A fill flag of 0 draws no body, only the text.
    ui_pill(b8.get(), 200, 0, 0, 0, "pill", 150, 30);
    EXPECT_EQ(px(bmp.get(), 150, 28), (Rgba{1, 2, 3, 255})) << "unfilled: text only";
    EXPECT_NE(rightmost_ink(bmp.get(), {1, 2, 3, 255}), -1);
}

/* ---- the whole kit in every theme ---- */

TEST_F(Kit, ScreenshotOfEveryTheme) {
    // One 230-pixel column for each theme, side by side in a single image.
    constexpr int COL_W = 230, H = 430;
    BitmapPtr shot = memory_bitmap(COL_W * UI_THEME_COUNT, H);
    al_set_target_bitmap(shot.get());
    FontPtr small = dejavu("DejaVuSans.ttf", 13);
    ASSERT_TRUE(small);
    EmojiLog log;
    const ui_emoji_renderer r = log.renderer();
    for (int t = 0; t < UI_THEME_COUNT; t++) {
        ui_theme_set(static_cast<unsigned>(t));
        const float x = static_cast<float>(t * COL_W);
        // The clip keeps each theme's clear and drawing inside its own column.
        al_set_clipping_rectangle(static_cast<int>(x), 0, COL_W, H);
        al_clear_to_color(ui_al_col(UI_COL_WINDOW));
        const uint8_t *tx = ui_col(UI_COL_TEXT), *mu = ui_col(UI_COL_MUTED);
        ui_label(sans.get(), tx[0], tx[1], tx[2], 0, ui_theme_name(t), x + 10, 8);
        // A pointer at (-1, -1) is outside every button, so these draw at rest.
        ui_mouse rest{-1, -1, 0, 0, 0, 0};
        ui_button(small.get(), "Send", &rest, 1, x + 12, 36, 100, 30);
        ui_button(small.get(), "Cancel", &rest, 0, x + 118, 36, 100, 30);
        // Hover sits inside "Hovered"; press is held inside "Pressed".
        ui_mouse hover{static_cast<int>(x) + 40, 82, 0, 0, 0, 0}, press{static_cast<int>(x) + 150, 82, 1, 0, 0, 0};
        ui_button(small.get(), "Hovered", &hover, 1, x + 12, 72, 100, 30);
        ui_button(small.get(), "Pressed", &press, 1, x + 118, 72, 100, 30);
        const uint8_t *ok = ui_col(UI_COL_SUCCESS), *warn = ui_col(UI_COL_WARNING), *bad = ui_col(UI_COL_DANGER);
        ui_pill(small.get(), ok[0], ok[1], ok[2], 1, "online", x + 45, 114);
        ui_pill(small.get(), warn[0], warn[1], warn[2], 1, "3 new", x + 118, 114);
        ui_pill(small.get(), bad[0], bad[1], bad[2], 0, "error", x + 188, 114);
        for (int i = 0; i < UI_ICON_COUNT; i++) {
            // Five icons a row, 40 pixels apart, with rows 36 apart.
            const float ix = x + 16 + static_cast<float>(i % 5) * 40, iy = 140 + static_cast<float>(i / 5) * 36;
            ui_icon(i, tx[0], tx[1], tx[2], ix, iy, 32, 32);
        }
        ui_panel(x + 8, 218, COL_W - 16, 204);
        al_draw_rectangle(x + 12.5f, 225.5f, x + COL_W - 12.5f, 356.5f, ui_al_col(UI_COL_BORDER), 1);
        ui_list list;
        // Scroll 12 lifts the first row partly above the band, so it shows cut by the list's clip.
        ui_list_begin(&list, 226, 356, 12);  // scrolled: the first row is cut by the band
        const char *rows[] = {"Alice: see you at 8 :grin:", "Bob: the long message that must end in an ellipsis",
                              "Carol", "Dave: :smile: :smile:", "Eve"};
        for (int i = 0; i < 5; i++) {
            float ry;
            // Rows wholly outside the band are skipped. Their y is still advanced by the list.
            if (!ui_list_row(&list, &ry, 30)) continue;
            // The second row gets a fill behind it, drawn before its text.
            if (i == 1) al_draw_filled_rectangle(x + 13, ry, x + COL_W - 13, ry + 30, ui_al_col(UI_COL_SECONDARY));
            ui_emoji_line_draw(small.get(), tx[0], tx[1], tx[2], rows[i], &emoji.cache, x + 18, ry + 7, COL_W - 40, &r);
        }
        ui_list_end(&list);
        ui_label_fit(small.get(), mu[0], mu[1], mu[2], "A muted hint cut to the width of its panel", x + 18, 364,
                     COL_W - 36);
        const uint8_t *ln = ui_col(UI_COL_LINK);
        ui_wrapped_draw(small.get(), ln[0], ln[1], ln[2], "a link wrapped over lines", x + 18, 384, 120);
    }
    al_reset_clipping_rectangle();
    // The image is written first, so a mismatch leaves the image on disk to inspect.
    ASSERT_TRUE(save_png(shot.get(), "kit-themes.png"));
    // The PNG is compared with the stored reference image through matches_golden, passing 40 as
    // its tolerance.
    EXPECT_TRUE(matches_golden("kit-themes.png", 40));
}

}  // namespace
