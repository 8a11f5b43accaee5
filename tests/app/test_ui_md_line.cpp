// One-line previews on memory bitmaps: widths of flattened markdown, the cut
// with "…", colours of quotes and links, emoji in the prefix and the text,
// the chunks a long text is measured in, and that a long message is laid out
// only as far as the width needs.
#include "test_ui_md_support.h"
#include "ui_md_internal.h"

#include <string>

using namespace mdtest;

namespace {

// The ellipsis as UTF-8 bytes, measured on the built-in font to give the width e that every cut
// case adds to its limit.
const char *const ELL = "\xE2\x80\xA6";  // "…"

// Fixture for the width cases: the drawing call always needs a target, so SetUp points Allegro at
// a small memory bitmap before any width is asked.
struct Line : MdTest {
    BitmapPtr target;  // previews always draw
    void SetUp() override {
        MdTest::SetUp();
        target = memory_bitmap(64, 32);
        al_set_target_bitmap(target.get());
    }
    // Lays out with the main font set at the origin in black, without an emoji renderer; a max_w
    // of 0 means no limit, so the return is the full width of prefix and text.
    float width(const char *prefix, const char *text, int md, float max_w = 0) {
        return ui_md_draw_line(&f, 0, 0, 0, prefix, text, 0, 0, max_w, md, cache(), nullptr);
    }
};

TEST_F(Line, WidthsWithoutALimit) {
    ALLEGRO_FONT *r = fonts.regular.get(), *b = fonts.bold.get(), *m = fonts.mono.get();
    struct Case {
        const char *name, *prefix, *text;
        int md;
        float want;
    };
    // Expected widths are built with char_sum because the engine measures each character alone; md
    // 1 flattens markdown to one line, md 0 keeps the markers, and an emoji counts as a square one
    // regular line height wide, so ":grin: x" is lh(r) plus the width of " x".
    const Case kCases[] = {
        {"markers take no width", nullptr, "**bold**", 1, char_sum(b, "bold")},
        {"list items join with one space", nullptr, "- one\n- two", 1, char_sum(r, "one two")},
        {"table cells join with bars", nullptr, "| a | b |\n|---|---|\n| c | d |", 1, char_sum(r, "a | b | c | d")},
        {"headings are bold", nullptr, "# Head", 1, char_sum(b, "Head")},
        {"blocks join with one space", nullptr, "one\n\n> two", 1, char_sum(r, "one two")},
        {"code spans are monospace", nullptr, "`code`", 1, char_sum(m, "code")},
        {"a code block shows shortcodes as text", nullptr, "```\n:grin:\n```", 1, char_sum(m, ":grin:")},
        {"an emoji is a line height wide", nullptr, ":grin: x", 1, lh(r) + char_sum(r, " x")},
        {"plain text keeps its markers", nullptr, "**x**", 0, char_sum(r, "**x**")},
        {"control bytes become spaces", nullptr, "a\nb\tc", 0, char_sum(r, "a b c")},
        {"the prefix comes first", "Bob: ", "hi", 1, char_sum(r, "Bob: hi")},
        {"a prefix alone", "Bob", nullptr, 1, char_sum(r, "Bob")},
        {"nothing at all", "", "", 1, 0},
    };
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.name);
        EXPECT_FLOAT_EQ(width(k.prefix, k.text, k.md), k.want);
    }
    // Besides matching the per-character sum, the bold word's width also equals Allegro's width of
    // the whole string in bold.
    EXPECT_FLOAT_EQ(width(nullptr, "**bold**", 1), tw(b, "bold")) << "exactly the width of the word in bold";
    // A null font set lays out nothing and returns 0, and so does a zeroed set with no regular
    // font.
    EXPECT_EQ(ui_md_draw_line(nullptr, 0, 0, 0, "a", "b", 0, 0, 0, 1, cache(), nullptr), 0);
    ui_md_fonts none{};
    EXPECT_EQ(ui_md_draw_line(&none, 0, 0, 0, "a", "b", 0, 0, 0, 1, cache(), nullptr), 0);
}

// Each character on the built-in font is 8 wide, so each limit below is a count of cells plus e;
// for "ab cd" at 24 + e, three cells fit ("ab "), the trailing space is dropped and the result is
// 16 + e.
TEST_F(Line, CutWithAnEllipsisNeverAfterSpaces) {
    // built-in font: 8 pixels a character and a line
    const float e = tw(fonts.b8.get(), ELL);
    // e must exceed 1 so that e - 0.5 is still a positive limit that cannot hold the ellipsis.
    ASSERT_GT(e, 1);
    struct Case {
        const char *name, *text;
        float max_w, want;
    };
    // A limit equal to the width fits without a cut; an emoji, one 8-pixel cell on this font, is
    // kept or dropped whole; a limit of 0 or below draws all six cells, 48 pixels.
    const Case kCases[] = {
        {"fits: no cut", "abc", 24, 24},
        {"the space before the cut is dropped", "ab cd", 24 + e, 16 + e},
        {"so are several", "ab   cd", 40 + e, 16 + e},
        {"a cut inside a word", "abcdef", 8 + e, 8 + e},
        {"only the ellipsis", "abcdef", e, e},
        {"not even the ellipsis", "abcdef", e - 0.5f, 0},
        {"an emoji is kept whole", ":grin:abc", 8 + e, 8 + e},
        {"or left out whole", ":grin:abc", 7 + e, e},
        {"no limit", "abcdef", 0, 48},
        {"a negative limit is none", "abcdef", -3, 48},
    };
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.name);
        EXPECT_FLOAT_EQ(ui_md_draw_line(&f8, 0, 0, 0, nullptr, k.text, 0, 0, k.max_w, 1, cache(), nullptr), k.want);
    }

    // what is drawn stays inside the width, the ellipsis included
    BitmapPtr bmp = memory_bitmap(200, 30);
    al_set_target_bitmap(bmp.get());
    const Rgba black{0, 0, 0, 255};
    al_clear_to_color(al_map_rgb(0, 0, 0));
    const float w = ui_md_draw_line(&f, 255, 255, 255, "Bob: ", "**a long run of bold words that cannot fit** in forty pixels",
                                    10, 5, 40, 1, cache(), nullptr);
    EXPECT_GT(w, 0);
    EXPECT_LE(w, 40);
    // 40 * 30 is the whole rectangle, so a single pixel off black is enough to pass.
    EXPECT_LT(count_colour(bmp.get(), black, 10, 0, 50, 30), 40 * 30) << "something is drawn";
    // 149 columns, 51 to 199, by 30 rows.
    EXPECT_EQ(count_colour(bmp.get(), black, 51, 0, 200, 30), 149 * 30) << "and nothing past the width";
    // a width narrower than the ellipsis draws nothing
    al_clear_to_color(al_map_rgb(0, 0, 0));
    // A 2-pixel limit cannot hold the ellipsis, so the call returns 0 and leaves the whole bitmap
    // black.
    EXPECT_EQ(ui_md_draw_line(&f, 255, 255, 255, "Bob: ", "hello", 10, 5, 2, 1, cache(), nullptr), 0);
    EXPECT_EQ(count_colour(bmp.get(), black, 0, 0, 200, 30), 200 * 30);
}

// Each kind is drawn alone on black in (250, 250, 250); the pixels that are no longer black count
// as ink, and every one of them must match the expected colour.
TEST_F(Line, QuotesDimAndLinksTakeTheirColour) {
    // the built-in font draws without smoothing, so glyph pixels carry the colour exactly
    BitmapPtr bmp = memory_bitmap(200, 10);
    al_set_target_bitmap(bmp.get());
    struct Case {
        const char *text;
        Rgba want;
    };
    // Reference kinds come from the support's Refs table: "@bob", 3 to 32 ASCII bytes, is a
    // mention drawn in the accent slot, "@me" is the signed-in user in the warning slot, and
    // "#general" is a conversation in the link slot.
    const Case kCases[] = {
        {"> quoted", {190, 190, 190, 255}},  // 70 % of 250 and 30 % of the default theme's panel, 50
        {"plain", {250, 250, 250, 255}},
        {"[link](http://a.org)", slot(UI_COL_LINK)},
        {"@bob", slot(UI_COL_ACCENT)},
        {"@me", slot(UI_COL_WARNING)},
        {"#general", slot(UI_COL_LINK)},
    };
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.text);
        al_clear_to_color(al_map_rgb(0, 0, 0));
        ui_md_draw_line(&f8, 250, 250, 250, nullptr, k.text, 0, 0, 0, 1, cache(), nullptr);
        // 2000 pixels minus the ones still black.
        const int ink = 200 * 10 - count_colour(bmp.get(), Rgba{0, 0, 0, 255}, 0, 0, 200, 10);
        EXPECT_GT(ink, 0);
        EXPECT_EQ(count_colour(bmp.get(), k.want, 0, 0, 200, 10), ink) << "every glyph pixel in its kind's colour";
    }
}

// Every cell and the line height are 8 on the built-in font, so positions are exact: "Bo " puts
// grin at 4 + 3 * 8, grin and a space move smile to 4 + 5 * 8, and with " ok" the line is 3 + 1 +
// 1 + 1 + 3 = 9 cells.
TEST_F(Line, EmojiInThePrefixAndTheText) {
    BitmapPtr bmp = memory_bitmap(200, 20);
    al_set_target_bitmap(bmp.get());
    EmojiLog log;
    const ui_emoji_renderer rr = log.renderer();
    const float w = ui_md_draw_line(&f8, 250, 250, 250, "Bo :grin: ", "**:smile:** ok", 4, 6, 0, 1, cache(), &rr);
    // The renderer is called once per emoji in drawing order, prefix first; the bold markers
    // around smile add no width.
    ASSERT_EQ(log.calls.size(), 2u);
    EXPECT_EQ(log.calls[0].name, "grin");
    EXPECT_FLOAT_EQ(log.calls[0].x, 4 + 3 * 8);
    EXPECT_EQ(log.calls[1].name, "smile");
    EXPECT_FLOAT_EQ(log.calls[1].x, 4 + 5 * 8);
    EXPECT_FLOAT_EQ(log.calls[1].y, 6);
    EXPECT_FLOAT_EQ(log.calls[1].size, 8);
    EXPECT_FLOAT_EQ(w, 9 * 8);
    // without a cache a shortcode is text
    log.calls.clear();
    // With a null cache no shortcode is resolved, so ":grin:" stays six text cells and the
    // renderer is never called.
    EXPECT_FLOAT_EQ(ui_md_draw_line(&f8, 250, 250, 250, nullptr, ":grin:", 0, 0, 0, 1, nullptr, &rr), 6 * 8);
    EXPECT_TRUE(log.calls.empty());
}

// md_line_chunk returns the byte length of the first piece a long text is measured in: the whole
// text when short, otherwise just past the first space found from byte 127 on, and with no such
// space 512 bytes, moved back to the start of a character split there.
TEST_F(Line, ChunksEndOnCharacterBoundaries) {
    std::string spaced(600, 'a');
    spaced[200] = ' ';
    std::string early(600, 'a');
    early[100] = ' ';
    std::string two_byte, odd;
    for (int i = 0; i < 400; i++) two_byte += "\xC3\xA9";
    odd = "a" + two_byte;
    struct Case {
        const char *name;
        std::string text;
        size_t want;
    };
    // "odd" shifts the two-byte characters by one byte, so byte 512 is a continuation byte and the
    // cut backs up to the lead byte at 511; a run of bare continuation bytes has no lead byte to
    // back up to and stays at 512.
    const Case kCases[] = {
        {"short pieces whole", std::string(128, 'a'), 128},
        {"up to the first space from 127", spaced, 201},
        {"a space before 127 does not count", early, 512},
        {"a piece that ends before any space", std::string(400, 'a'), 400},
        {"no space: 512", std::string(600, 'a'), 512},
        {"512 on a character's start", two_byte, 512},
        {"512 inside a character: back to its start", odd, 511},
        {"stray continuation bytes: 512", std::string(600, '\x80'), 512},
        {"stray continuation bytes that end: to the end", std::string(500, '\x80'), 500},
    };
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(md_line_chunk(k.text.data(), k.text.size()), k.want);
    }
}

// 20000 copies of "@bob " make 100000 bytes; each mention asks the Refs callback once when its
// piece is built, so the call count shows how much of the text was laid out.
TEST_F(Line, LongMessagesAreLaidOutOnlyAsFarAsTheWidthNeeds) {
    // every mention asks the reference callback once, in the chunks built
    std::string text;
    for (int i = 0; i < 20000; i++) text += "@bob ";
    fonts.refs.calls = 0;
    const float w = ui_md_draw_line(&f, 0, 0, 0, nullptr, text.c_str(), 0, 0, 100, 1, cache(), nullptr);
    EXPECT_GT(w, 0);
    EXPECT_GT(fonts.refs.calls, 0);
    // A piece of UI_MD_CHUNK_MAX bytes holds at most UI_MD_CHUNK_MAX / 5 of these five-byte
    // mentions; the bound is one piece's worth, plus one.
    EXPECT_LE(fonts.refs.calls, static_cast<int>(UI_MD_CHUNK_MAX / 5 + 1)) << "at most one chunk past the width";
    fonts.refs.calls = 0;
    ui_md_draw_line(&f, 0, 0, 0, nullptr, text.c_str(), 0, 0, 0, 1, cache(), nullptr);
    // A limit of 0 lays out the whole text, so every mention is asked.
    EXPECT_EQ(fonts.refs.calls, 20000) << "without a limit every one is built";
}

// A line laid out once (ui_md_line_build) draws the same pixels and width
// and finds a query at the same place as the line laid out at each call,
// whatever its markdown, references, emoji or cut: a list that keeps its
// rows' lines shows what it showed before.
TEST_F(Line, ALineLaidOutOnceDrawsAndFindsAsOneLaidOutEachTime) {
    // Each case is laid out once and also at each call, drawn at (4, 2) on two cleared bitmaps;
    // then the widths, every pixel and the span found for the query are compared. A max_w of 0
    // means no limit, and the 90-pixel case forces a cut.
    struct Case {
        const char *text;
        int md;
        float max_w;
        const char *query;
    } kCases[] = {
        {"plain words only", 0, 0, "WORDS"},
        {"Plans for **today**: lunch at noon", 1, 0, "today"},
        {"> a quote, [a link](http://a.org) and `code`", 1, 0, "link and"},
        {"see #general and @bob, then @me", 1, 0, "@bob"},
        {"an emoji :grin: in between", 1, 0, "between"},
        {"**a long run of bold words** that cannot fit in the width given", 1, 90, "fit"},
        {"*italic* ~~struck~~ words", 1, 0, "struck"},
        {"not found here", 1, 0, "absent"},
    };
    BitmapPtr once = memory_bitmap(300, 24), each = memory_bitmap(300, 24);
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.text);
        ui_md_line_built *line = ui_md_line_build(&f, k.text, k.md, cache());
        ASSERT_NE(line, nullptr);
        al_set_target_bitmap(each.get());
        al_clear_to_color(al_map_rgb(0, 0, 0));
        const float w_each = ui_md_draw_line(&f, 240, 240, 240, nullptr, k.text, 4, 2, k.max_w, k.md, cache(), nullptr);
        al_set_target_bitmap(once.get());
        al_clear_to_color(al_map_rgb(0, 0, 0));
        const float w_once = ui_md_line_draw_built(line, 240, 240, 240, 4, 2, k.max_w, nullptr);
        EXPECT_FLOAT_EQ(w_once, w_each);
        int differ = 0;
        for (int y = 0; y < 24; y++)
            for (int x = 0; x < 300; x++) differ += !(px(once.get(), x, y) == px(each.get(), x, y));
        EXPECT_EQ(differ, 0) << "pixels the two lines draw differently";
        EXPECT_LT(count_colour(once.get(), Rgba{0, 0, 0, 255}, 0, 0, 300, 24), 300 * 24) << "nothing drawn";
        // The two pairs start at different values, so equal results show that both find calls
        // wrote them.
        float a0 = -1, a1 = -1, b0 = -2, b1 = -2;
        const int found_each = ui_md_line_find(&f, k.text, k.md, cache(), k.query, &a0, &a1);
        // Both find calls must agree on whether the query was found; "absent" covers the not-found
        // answer.
        EXPECT_EQ(ui_md_line_find_built(line, k.query, &b0, &b1), found_each);
        if (found_each) {
            EXPECT_FLOAT_EQ(b0, a0);
            EXPECT_FLOAT_EQ(b1, a1);
        }
        // Freeing takes the pointer's address and sets the pointer to null.
        ui_md_line_free(&line);
        EXPECT_EQ(line, nullptr);
    }
    // A null font set builds no line, find on a null line returns 0, and freeing null is allowed.
    EXPECT_EQ(ui_md_line_build(nullptr, "x", 0, nullptr), nullptr) << "no fonts, no line";
    EXPECT_EQ(ui_md_line_find_built(nullptr, "x", nullptr, nullptr), 0);
    ui_md_line_free(nullptr);
}

}  // namespace
