// Markdown layout: heights, line breaks, the plain-text offset and the link
// under a point, and the one-line form. The built-in font (8 pixels a glyph,
// 8 a line) and a style of round metrics make every position exact.
#include "gui_bench.h"
#include "n_gui.h"
#include "n_gui_markdown.h"
#include "n_gui_text.h"
#include "n_log.h"
#include "n_markdown.h"
#include "qv_test_support.h"

#include <allegro5/allegro_primitives.h>

#include <cstdlib>
#include <functional>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace qvgui;

namespace {

// Headings, tables, strike-through, indentation, rules and images.
constexpr int kFlags = N_MD_HEADINGS | N_MD_TABLES | N_MD_STRIKE | N_MD_INDENT | N_MD_RULES | N_MD_IMAGES;

// Fixture shared by every layout test: it opens Allegro, loads the built-in font and builds one
// style. SetUp's assertions stop the test before any expected value is checked if the font is
// missing or its line height is not the 8 pixels that all the tables assume.
struct MdLayout : ::testing::Test {
    AllegroScope al;
    FontPtr b8;
    N_GUI_MD fonts{};
    N_GUI_MD_STYLE st{};
    void SetUp() override {
        ASSERT_TRUE(al.ok);
        b8 = builtin_font();
        ASSERT_TRUE(b8);
        ASSERT_EQ(al_get_font_line_height(b8.get()), 8);
        // Each test starts with an empty text cache, so no entry from an earlier test feeds into
        // its measurements.
        n_gui_text_cache_clear();
        fonts.regular = b8.get();
        n_gui_md_style_default(&st, al_map_rgb(255, 255, 255), al_map_rgb(0, 0, 0), 8);
        // Comma-joined assignments of the round metrics used below. block_gap 4 is the +4 between
        // blocks, indent 8 is where items and quotes start, code_pad 2 is the +2*2 around code
        // blocks, and table_min_col_w 12 is the floor for a table column.
        st.block_gap = 4, st.indent = 8, st.code_pad = 2, st.table_min_col_w = 12;
        // Layout and plain() both read st.parse_flags, so offsets and plain text come from the
        // same parse of the document.
        st.parse_flags = kFlags;
    }
    // The default width of 400 is wider than any single line in these tables, so only explicit
    // narrow widths cause wrapping.
    float height(const std::string &md, float w = 400) { return n_gui_md_height(&fonts, &st, md.c_str(), w); }
    size_t offset(const std::string &md, float px, float py, float w = 400) {
        // The document is placed at origin (0, 0), so px and py are measured from its top-left
        // corner.
        return n_gui_md_offset_at(&fonts, &st, md.c_str(), 0, 0, w, px, py);
    }
    std::string plain(const std::string &md) {
        size_t n = 0;
        // n_markdown_to_plain hands back a heap buffer and its byte length in n. A null result is
        // read as empty text, and the buffer is freed once it has been copied into s.
        char *p = n_markdown_to_plain(md.c_str(), md.size(), st.parse_flags, &n);
        std::string s = p ? std::string(p, n) : std::string();
        free(p);
        return s;
    }
};

// Each case is a document, a wrap width, a keep_newlines setting and the expected height in
// pixels. For example, "aaa bbb" at width 24 fits 3 glyphs a line, so it breaks at the space into
// two lines: 16. Width 56 fits all 7 glyphs: 8. "aaaaaaa" at 24 is cut into 3 + 3 + 1 glyphs: 24.
// Headings of level 1 and 2 add 3 for their underline, and a table adds 3 for the rule under its
// header.
TEST_F(MdLayout, HeightsOfBlocks) {
    struct Case {
        const char *name, *md;
        float width;
        int keep_newlines;
        float want;
    } cases[] = {
        {"no blocks", "", 400, 0, 0},
        {"one line", "abc", 400, 0, 8},
        {"last gap not counted", "a\n\nb", 400, 0, 8 + 4 + 8},
        {"three paragraphs", "a\n\nb\n\nc", 400, 0, 3 * 8 + 2 * 4},
        {"wraps at the space", "aaa bbb", 24, 0, 16},
        {"fits on one line", "aaa bbb", 56, 0, 8},
        {"a word wider than the box is cut", "aaaaaaa", 24, 0, 24},
        {"newline reads as a space", "ab\ncd", 400, 0, 8},
        {"newline kept", "ab\ncd", 400, 1, 16},
        {"code block always breaks", "```\nab\ncd\n```", 400, 0, 16 + 2 * 2},
        {"heading 1 underlined", "# H", 400, 0, 8 + 3},
        {"heading 2 underlined", "## H", 400, 0, 8 + 3},
        {"heading 3 not", "### H", 400, 0, 8},
        {"heading 4 not", "#### H", 400, 0, 8},
        {"quote", "> q", 400, 0, 8},
        {"a paragraph without text is one line: quote", "> ", 400, 0, 8},
        {"a paragraph without text is one line: heading", "# ", 400, 0, 8 + 3},
        {"a paragraph without text is one line: item", "- \n- b", 400, 0, 16},
        {"quote wraps in its indented box", "> aaa bbb", 40, 0, 16},
        {"bullet items", "- a\n- b\n- c", 400, 0, 24},
        {"item wraps after its marker", "- aa bb", 48, 0, 16},
        {"rule", "a\n\n---\n\nb", 400, 0, 8 + 4 + 8 + 4 + 8},
        {"table header and row", "|a|b|\n|-|-|\n|c|d|", 400, 0, 8 + 3 + 8},
        {"table of a header only", "|a|b|\n|-|-|", 400, 0, 8 + 3},
        {"narrow width counts as 1", "ab", 0, 0, 16},
        {"NaN width counts as 1", "ab", NAN, 0, 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Set on every pass, so the one case that keeps newlines does not carry its setting into
        // the cases after it.
        st.keep_newlines = c.keep_newlines;
        EXPECT_FLOAT_EQ(height(c.md, c.width), c.want);
    }
}

TEST_F(MdLayout, NothingWithoutARegularFontOrStyle) {
    // A zero-initialised N_GUI_MD has no regular font, which is the missing-font case every call
    // below is checked against.
    N_GUI_MD none{};
    // Pre-filled with "x", so the STREQ below shows that link_at wrote an empty string even though
    // it found nothing.
    char out[16] = "x";
    EXPECT_EQ(n_gui_md_height(&none, &st, "abc", 100), 0);
    EXPECT_EQ(n_gui_md_height(nullptr, &st, "abc", 100), 0);
    EXPECT_EQ(n_gui_md_height(&fonts, nullptr, "abc", 100), 0);
    EXPECT_EQ(n_gui_md_link_at(&none, &st, "[a](http://x.example)", out, sizeof out, 0, 0, 100, 1, 1), 0);
    EXPECT_STREQ(out, "") << "out is emptied whatever the answer";
    EXPECT_EQ(n_gui_md_offset_at(&none, &st, "abc", 0, 0, 100, 20, 4), 0u);
    EXPECT_EQ(n_gui_md_line_width(&none, &st, "abc"), 0);
    EXPECT_EQ(n_gui_md_height(&fonts, &st, nullptr, 100), 0) << "NULL text is empty";
}

// Tables shrink proportionally while no column would go below the minimum,
// else all columns become equal. The header's one long word shows the column
// width through its line count: 10 glyphs of 8 pixels in a cell of text
// width (column - 2 x code_pad).
TEST_F(MdLayout, TablesShrinkThenFallBackToEqualColumns) {
    // One header row only: the long word sets the first column's natural width to 10 * 8 + 2 * 2 =
    // 84, and "bb" sets the second to 2 * 8 + 4 = 20.
    const std::string md = "|aaaaaaaaaa|bb|\n|-|-|";
    struct Case {
        const char *name;
        float width, min_col;
        float want;
    } cases[] = {
        // natural 84 + 20 = 104 fits: one line
        {"natural widths fit", 200, 12, 8 + 3},
        // 80/104 of each: 64.6 (text 60.6, 7 glyphs a line) and 15.4 (>= 12)
        {"proportional", 80, 12, 2 * 8 + 3},
        // the second column would be 15.4 < 24: both become 40 (text 36, 4 glyphs)
        {"equal when the minimum does not fit", 80, 24, 3 * 8 + 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Only the column floor changes between cases; a floor of 24 is what forces the equal
        // split in the last case.
        st.table_min_col_w = c.min_col;
        EXPECT_FLOAT_EQ(height(md, c.width), c.want);
    }
    // the second column starts after the first: its text at 64.6 + 2 when proportional
    st.table_min_col_w = 12;
    const std::string p = plain(md);
    // Cells are joined by a tab in the plain form, so offset 11 is the first byte of "bb", after
    // 10 bytes of a's and the tab.
    ASSERT_EQ(p, "aaaaaaaaaa\tbb");
    // The point is 1 pixel into the left half of the second cell's first glyph, so it maps to the
    // start of "bb". This only holds if the proportional width 64.6 is where the layout actually
    // puts the column.
    EXPECT_EQ(offset(md, 64.6f + 2 + 1, 1, 80), 11u);
    st.table_min_col_w = 24;
    // With a floor of 24 both columns are 40 wide, so the second cell's text starts at 40 + 2 and
    // the same left-half point gives 11 again.
    EXPECT_EQ(offset(md, 40 + 2 + 1, 1, 80), 11u);
}

// Offsets into the plain form: a table of points over documents whose
// plain text the case states, so that a drift between layout and plain text
// shows.
TEST_F(MdLayout, OffsetUnderAPoint) {
    // Offsets into "ab cd\n\nef" count bytes as a0 b1 space2 c3 d4 nl5 nl6 e7 f8. At px 9 the
    // point is in the left half of glyph 'b' (pixels 8 to 16), giving 1; at px 13 it is in the
    // right half, giving 2. At py 13 the point is on the second paragraph (y 12 to 20), and x 9 in
    // the left half of 'f' gives 8. Item text starts at 8 + 3 * 8 = 32, so px 33 is the left half
    // of an item's first glyph.
    struct Case {
        const char *name, *md, *plain;
        float width, px, py;
        size_t want;
    } cases[] = {
        {"above the text", "ab cd\n\nef", "ab cd\n\nef", 400, 10, -5, 0},
        {"left of the first line", "ab cd\n\nef", "ab cd\n\nef", 400, -20, 4, 0},
        {"left half of a glyph", "ab cd\n\nef", "ab cd\n\nef", 400, 9, 4, 1},
        {"right half of a glyph", "ab cd\n\nef", "ab cd\n\nef", 400, 13, 4, 2},
        {"right of the first line", "ab cd\n\nef", "ab cd\n\nef", 400, 300, 4, 5},
        {"in the gap, nearer the first", "ab cd\n\nef", "ab cd\n\nef", 400, 0, 9, 0},
        {"second paragraph", "ab cd\n\nef", "ab cd\n\nef", 400, 9, 13, 8},
        {"below the text", "ab cd\n\nef", "ab cd\n\nef", 400, 0, 500, 9},
        {"end of a wrapped line is before its space", "aaa bbb", "aaa bbb", 24, 300, 2, 3},
        {"start of the next line", "aaa bbb", "aaa bbb", 24, -5, 10, 4},
        {"marker reads as the item's start", "- a\n- b", "- a\n- b", 400, 9, 2, 0},
        {"first item's text", "- a\n- b", "- a\n- b", 400, 33, 2, 2},
        {"second item's text", "- a\n- b", "- a\n- b", 400, 33, 10, 6},
        {"numbered from 5", "5. a\n6. b", "5. a\n6. b", 400, 33, 10, 8},
        {"quote is indented", "> ab", "ab", 400, 9, 2, 0},
        {"table cell of the second row", "|a|b|\n|-|-|\n|c|d|", "a\tb\nc\td", 400, 15, 12, 6},
        {"equally near two cells: the first wins", "|a|b|\n|-|-|", "a\tb", 400, 12, 1, 1},
        {"after the last cell", "|a|b|\n|-|-|\n|c|d|", "a\tb\nc\td", 400, 21, 12, 7},
        {"code block inside its padding", "```\nab\ncd\n```", "ab\ncd", 400, 100, 11, 5},
        {"rule counts three", "a\n\n---\n\nb", "a\n\n---\n\nb", 400, 0, 26, 8},
        {"image alt text", "![xy](http://i.example/a.png)", "xy", 400, 64 + 1, 2, 0},
        {"left half of the image's closing bracket", "![xy](http://i.example/a.png)", "xy", 400, 81, 2, 2},
        {"after the image's bracket", "![xy](http://i.example/a.png)", "xy", 400, 200, 2, 2},
        {"kept newline's line end", "ab\ncd", "ab\ncd", 400, 200, 2, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // keep_newlines is on only for cases whose name contains "kept", so just the last case
        // keeps the newline.
        st.keep_newlines = std::string(c.name).find("kept") != std::string::npos;
        // Checking the stated plain text first makes a drift between the parser and the case table
        // fail here, before any offset is compared.
        ASSERT_EQ(plain(c.md), c.plain);
        EXPECT_EQ(offset(c.md, c.px, c.py, c.width), c.want);
    }
}

// Random documents of every block kind and multibyte text: any point gives
// an offset on a character boundary of the plain text, below the text its
// length, above it 0.
TEST_F(MdLayout, OffsetsStayOnThePlainText) {
    // Fragments that open every block kind and every inline marker, plus 2-, 3- and 4-byte UTF-8
    // characters. Random concatenation makes them combine in nested and unclosed ways.
    const char *parts[] = {"ab", " ", "\n", "\n\n", "# ", "## ", "- ", "1. ", "> ", "```\n", "|a|b|\n|-|-|\n",
                            "**", "_", "`", "~~", "[l](http://l.example)", "![i](http://i.example/i.png)", "é",
                            "日本", "😀", "---\n", "  - ", "\t", "x y z "};
    // A fixed seed makes every run walk the same documents, so a failure can be replayed from the
    // traced md.
    std::mt19937 rng(39);
    // every point lays the whole document out again: 40 documents fit the
    // sanitizers' slowdown, the plain build walks 300
    const int docs = qvtest::kSanitized ? 40 : 300;
    for (int doc = 0; doc < docs; doc++) {
        std::string md;
        // Between 1 and 24 fragments per document.
        const int n = 1 + static_cast<int>(rng() % 24);
        for (int i = 0; i < n; i++) md += parts[rng() % (sizeof parts / sizeof *parts)];
        SCOPED_TRACE(md);
        const std::string p = plain(md);
        // Widths from 16 to 215 pixels, so the narrowest boxes hold two built-in glyphs and force
        // heavy wrapping.
        const float w = 16 + static_cast<float>(rng() % 200);
        const float h = height(md, w);
        // A point one pixel below the laid-out height must map to the end of the plain text.
        EXPECT_EQ(offset(md, 0, h + 1, w), p.size());
        EXPECT_EQ(offset(md, 5, -1, w), 0u);
        for (float y = 0; y < h; y += 5) {
            // x runs from 4 pixels left of the box to 8 past its right edge in steps of 7, so
            // points outside the box on both sides are sampled as well.
            for (float x = -4; x < w + 8; x += 7) {
                const size_t o = offset(md, x, y, w);
                ASSERT_LE(o, p.size());
                if (o < p.size()) {
                    // A byte whose top two bits are 10 is a UTF-8 continuation byte, so an offset
                    // that lands on one would split a character.
                    ASSERT_NE(static_cast<unsigned char>(p[o]) & 0xC0, 0x80) << "inside a character";
                }
            }
        }
    }
}

// Every allocation the engine makes fails in turn: each call still answers
// within the text (a paragraph without its atoms takes one line), and nothing
// leaks (LeakSanitizer in the sanitizer build).
TEST_F(MdLayout, FailedAllocationsGiveCleanAnswers) {
    // A heading, a paragraph with a link, a list and a table, so the allocations of each block
    // kind are hit.
    const std::string md = "# T\n\naaa bbb ccc [l](http://l.example)\n\n- a\n- b\n\n|x|y|\n|-|-|\n|1|2|";
    const std::string p = plain(md);
    // At width 24 (3 glyphs a line) the paragraph wraps into many lines, so losing its atoms
    // visibly lowers the height.
    const float full = height(md, 24);
    bool fewer_lines_seen = false;
    qvtest::for_each_alloc_failure([&](qvtest::AllocFault &f) {
        // -1 and SIZE_MAX are values no successful call returns, which makes the range checks
        // below meaningful for each failure point.
        float h = -1, lw = -1;
        size_t o = SIZE_MAX;
        char out[64];
        f.run([&] { h = height(md, 24); });
        f.run([&] { o = offset(md, 0, 1000, 24); });
        f.run([&] { (void)n_gui_md_link_at(&fonts, &st, md.c_str(), out, sizeof out, 0, 0, 24, 4, 30); });
        f.run([&] { lw = n_gui_md_line_width(&fonts, &st, md.c_str()); });
        EXPECT_TRUE(h >= 0 && h <= full);
        // Records whether at least one failure made a paragraph collapse to one line, which the
        // check after the loop requires.
        fewer_lines_seen |= h < full;
        EXPECT_LE(o, p.size());
        EXPECT_LT(strlen(out), sizeof out);
        EXPECT_GE(lw, 0);
    });
    EXPECT_TRUE(fewer_lines_seen) << "some failure hit an atom array";
    // Once the failures are over the same call gives the full height again, so no failed run left
    // state behind.
    EXPECT_EQ(height(md, 24), full);
}

TEST_F(MdLayout, LinkUnderAPoint) {
    const std::string long_url = "http://l.example/" + std::string(N_GUI_MD_URL_MAX - 17, 'a');
    ASSERT_EQ(long_url.size(), N_GUI_MD_URL_MAX);
    // One byte more than the longest target, which leaves room for the terminating NUL.
    std::vector<char> big(N_GUI_MD_URL_MAX + 1);
    struct Case {
        const char *name;
        std::string md;
        float px;
        size_t out_size;
        int want;
        std::string url;
    } cases[] = {
        {"on the link", "see [x](http://a.example/p) end", 36, 64, 1, "http://a.example/p"},
        {"before it", "see [x](http://a.example/p) end", 30, 64, 0, ""},
        {"after it", "see [x](http://a.example/p) end", 41, 64, 0, ""},
        {"image placeholder", "![](http://i.example/a.png)", 4, 64, 1, "http://i.example/a.png"},
        {"image alt text", "![alt](http://i.example/a.png)", 70, 64, 1, "http://i.example/a.png"},
        {"target exactly fills out", "[x](http://a.example/p)", 4, 19, 1, "http://a.example/p"},
        {"target one byte too long for out is refused, not cut", "[x](http://a.example/p)", 4, 18, 0, ""},
        {"longest target", "[x](" + long_url + ")", 4, big.size(), 1, long_url},
        {"a longer target is no link", "[x](" + long_url + "b)", 4, big.size(), 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Refilling with 'z' before each call means that reading big as a C string only yields the
        // expected text if the call wrote a terminator, including when it answers 0.
        std::fill(big.begin(), big.end(), 'z');
        const int got = n_gui_md_link_at(&fonts, &st, c.md.c_str(), big.data(), c.out_size, 0, 0, 400, c.px, 4);
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(std::string(big.data()), c.url);
    }
    // With a null out and size 0 the hit test still reports the link.
    EXPECT_EQ(n_gui_md_link_at(&fonts, &st, "[x](http://a.example/p)", nullptr, 0, 0, 0, 400, 4, 4), 1)
        << "without out the answer still comes";
    // py 9 is below the only line (y 0 to 8), so no link is found there.
    EXPECT_EQ(n_gui_md_link_at(&fonts, &st, "[x](http://a.example/p)", nullptr, 0, 0, 0, 400, 4, 9), 0);
}

// The expected width is 8 pixels times the glyph count of the one-line text. The lengths of
// literal strings spell out what each form should read as, for example "x | y | 1 | 2" for a
// table.
TEST_F(MdLayout, OneLineForm) {
    struct Case {
        const char *name, *md;
        size_t glyphs;
    } cases[] = {
        {"empty", "", 0},
        {"paragraph", "ab cd", 5},
        {"blocks joined by one space, markers and rules left out",
         "# T\n\npara\n\n- a\n- b\n\n---\n\n> q", std::strlen("T para a b q")},
        {"cells joined by bars", "|x|y|\n|-|-|\n|1|2|", std::strlen("x | y | 1 | 2")},
        {"newlines read as spaces, even in code", "```\nab\ncd\n```", 5},
        {"image placeholders", "![](http://i.example/a.png) ![al](http://i.example/a.png)",
         std::strlen("[image] [image: al]")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FLOAT_EQ(n_gui_md_line_width(&fonts, &st, c.md), 8.0f * static_cast<float>(c.glyphs));
    }
}

}  // namespace

/* ---- drawing ---- */

namespace {

// Draws into memory bitmaps on black; each case is compared with a picture
// drawn by hand from the positions the layout must give.
struct MdDraw : MdLayout {
    // Large enough for every picture below: 20 glyphs across and 8 text lines down.
    static constexpr int W = 160, H = 64;
    BitmapPtr got, want;
    void SetUp() override {
        MdLayout::SetUp();
        got = memory_bitmap(W, H);
        want = memory_bitmap(W, H);
        ASSERT_TRUE(got && want);
    }
    void clear() {
        // Both bitmaps start black, so only the pixels a case draws can differ.
        for (ALLEGRO_BITMAP *b : {got.get(), want.get()}) {
            al_set_target_bitmap(b);
            al_clear_to_color(al_map_rgb(0, 0, 0));
        }
    }
    void on_want() { al_set_target_bitmap(want.get()); }
    void on_got() { al_set_target_bitmap(got.get()); }
    void text(const char *s, float x, float y, ALLEGRO_COLOR c) { al_draw_text(b8.get(), c, x, y, 0, s); }
    // pixels whose channels differ by more than one step, and where the first is
    int differing(std::string *first = nullptr) {
        int n = 0;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                const Rgba a = rgba(al_get_pixel(got.get(), x, y)), b = rgba(al_get_pixel(want.get(), x, y));
                if (std::abs(a.r - b.r) > 1 || std::abs(a.g - b.g) > 1 || std::abs(a.b - b.b) > 1) {
                    if (n++ == 0 && first) *first = std::to_string(x) + "," + std::to_string(y);
                }
            }
        return n;
    }
    bool lit(int x, int y) {
        const Rgba c = rgba(al_get_pixel(got.get(), x, y));
        // On a black background any nonzero channel means something was drawn at that pixel.
        return c.r + c.g + c.b > 0;
    }
};

// Each picture is drawn by hand with the positions the layout must produce. "two paragraphs" puts
// b at 8 + 4 = 12. The heading underline takes row 9, inside its 3 extra pixels. The rule sits at
// 16, the middle of the line after a + gap (12 to 20). Numbered and bullet items start at the
// indent of 8. A selection from 1 to 3 covers glyphs 1 and 2, pixels 8 to 24.
TEST_F(MdDraw, BlocksDrawWhereTheLayoutPutsThem) {
    const ALLEGRO_COLOR white = st.text_color;
    struct Case {
        const char *name, *md;
        float width;
        size_t sel_a, sel_b;
        std::function<void(MdDraw &)> picture;
    } cases[] = {
        {"paragraph", "ab cd", 160, 0, 0, [&](MdDraw &t) { t.text("ab cd", 0, 0, white); }},
        {"wrapped at the space", "aaa bbb", 24, 0, 0,
         [&](MdDraw &t) { t.text("aaa", 0, 0, white), t.text("bbb", 0, 8, white); }},
        {"two paragraphs a gap apart", "a\n\nb", 160, 0, 0,
         [&](MdDraw &t) { t.text("a", 0, 0, white), t.text("b", 0, 12, white); }},
        {"numbered from 5", "5. a\n6. b\n7. c", 160, 0, 0,
         [&](MdDraw &t) { t.text("5. a", 8, 0, white), t.text("6. b", 8, 8, white), t.text("7. c", 8, 16, white); }},
        {"numbered from 0 counts from 1", "0. a\n1. b", 160, 0, 0,
         [&](MdDraw &t) { t.text("1. a", 8, 0, white), t.text("2. b", 8, 8, white); }},
        {"bullet and two spaces", "- a", 160, 0, 0, [&](MdDraw &t) { t.text("-  a", 8, 0, white); }},
        {"link in its colour", "a [x](http://a.example)", 160, 0, 0,
         [&](MdDraw &t) { t.text("a ", 0, 0, white), t.text("x", 16, 0, t.st.link_color); }},
        {"quote bar and text", "> q", 160, 0, 0,
         [&](MdDraw &t) {
             // The quote bar is 2 pixels wide, and the quote text sits at the indent of 8, both in
             // the quote colour.
             al_draw_filled_rectangle(0, 0, 2, 8, t.st.quote_color);
             t.text("q", 8, 0, t.st.quote_color);
         }},
        {"code block on its background", "```\nab\n```", 160, 0, 0,
         [&](MdDraw &t) {
             // The code background spans the full width and is one line plus code_pad above and
             // below, with the text inset by 2 on both axes.
             al_draw_filled_rectangle(0, 0, 160, 8 + 2 * 2, t.st.code_bg);
             t.text("ab", 2, 2, t.st.code_color);
         }},
        {"heading underlined on row 9", "# H", 160, 0, 0,
         [&](MdDraw &t) {
             t.text("H", 0, 0, t.st.heading_color);
             al_draw_filled_rectangle(0, 9, 160, 10, t.st.rule_color);
         }},
        {"heading 3 not underlined", "### H", 160, 0, 0, [&](MdDraw &t) { t.text("H", 0, 0, t.st.heading_color); }},
        {"rule across the middle of a line", "a\n\n---", 160, 0, 0,
         [&](MdDraw &t) {
             t.text("a", 0, 0, white);
             al_draw_filled_rectangle(0, 16, 160, 17, t.st.rule_color);
         }},
        {"table: header rule, centred and right cells", "|aaa|b|\n|:-:|-:|\n|c|dd|", 160, 0, 0,
         [&](MdDraw &t) {
             // columns 24 + 4 and 16 + 4 wide; text boxes 24 and 16
             t.text("aaa", 2, 0, white), t.text("b", 28 + 2 + 8, 0, white);
             // The header rule runs across both columns only, 28 + 20 = 48, and the second row
             // starts at 8 + 3 = 11.
             al_draw_filled_rectangle(0, 9, 48, 10, t.st.rule_color);
             t.text("c", 2 + 8, 11, white), t.text("dd", 28 + 2, 11, white);
         }},
        {"selection under the selected glyphs", "abcd", 160, 1, 3,
         [&](MdDraw &t) {
             al_draw_filled_rectangle(8, 0, 24, 8, al_map_rgb(0, 0, 200));
             t.text("abcd", 0, 0, white);
         }},
        {"selection ends given backwards", "abcd", 160, 3, 1,
         [&](MdDraw &t) {
             al_draw_filled_rectangle(8, 0, 24, 8, al_map_rgb(0, 0, 200));
             t.text("abcd", 0, 0, white);
         }},
        {"selection across a wrap skips the dropped space", "ab cd", 16, 1, 4,
         [&](MdDraw &t) {
             // At width 16 "ab" and "cd" sit on separate lines. Selection 1 to 4 covers 'b' on the
             // first line and 'c' on the second, and the space at offset 2 is dropped by the wrap,
             // so it gets no highlight.
             al_draw_filled_rectangle(8, 0, 16, 8, al_map_rgb(0, 0, 200));
             al_draw_filled_rectangle(0, 8, 8, 16, al_map_rgb(0, 0, 200));
             t.text("ab", 0, 0, white), t.text("cd", 0, 8, white);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        on_want();
        c.picture(*this);
        on_got();
        // The selection colour matches the blue in the pictures. The returned height is compared
        // with the measured one on the next line.
        const float h = n_gui_md_draw_ex(&fonts, &st, c.md, c.sel_a, c.sel_b, 0, 0, c.width, al_map_rgb(0, 0, 200));
        EXPECT_FLOAT_EQ(h, height(c.md, c.width)) << "drawing and measuring agree";
        std::string at;
        EXPECT_EQ(differing(&at), 0) << "first at " << at;
        // Stops at the first failing case, so the saved pictures show exactly that case.
        if (HasFailure()) {
            (void)save_png(got.get(), "md-draw-failed.png");
            (void)save_png(want.get(), "md-draw-wanted.png");
            break;
        }
    }
}

TEST_F(MdDraw, StrikeThroughCrossesTheRun) {
    // The row that is checked is 0.66 of the font's ascent, where the strike line is expected to
    // run.
    const int row = static_cast<int>(0.66f * static_cast<float>(al_get_font_ascent(b8.get())));
    for (const char *md : {"ab", "~~ab~~"}) {
        SCOPED_TRACE(md);
        clear();
        on_got();
        (void)n_gui_md_draw(&fonts, &st, md, 0, 0, 160);
        int lit_in_row = 0;
        // Counts lit pixels across the two glyphs, 16 columns in total. Plain "ab" cannot light
        // all of them, so only a line through the row fills every column.
        for (int x = 0; x < 16; x++) lit_in_row += lit(x, row);
        if (md[0] == '~') EXPECT_EQ(lit_in_row, 16) << "the line runs under both glyphs";
        else EXPECT_LT(lit_in_row, 16);
        // Column 17 is one pixel past the second glyph, outside the struck run.
        EXPECT_FALSE(lit(17, row)) << "and stops at the run's end";
    }
}

// In the built-in font the ellipsis is drawn as "..." (three glyphs, 24 pixels). "cut" at 40 keeps
// 2 letters + 3 dots = 40. At 48, "ab ..." would fit, but the space before the cut is dropped,
// giving 40. At 30 not even one letter fits before the dots, and at 20 the dots alone do not fit,
// so the width is 0. A max_w of 0 means no limit.
TEST_F(MdDraw, OneLineCutWithAnEllipsis) {
    struct Case {
        const char *name, *md;
        float max_w, want_w;
        const char *picture;  // what the built-in font shows from (0, 0)
    } cases[] = {
        {"fits", "abc", 40, 24, "abc"},
        {"no limit", "abcdefgh", 0, 64, "abcdefgh"},
        {"cut", "abcdefgh", 40, 40, "ab..."},
        {"space before the cut dropped", "ab cdefgh", 48, 40, "ab..."},
        {"only the ellipsis", "abcdefgh", 30, 24, "..."},
        {"narrower than the ellipsis: nothing", "abcdefgh", 20, 0, ""},
        {"blocks joined", "a\n\nb", 0, 24, "a b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        on_want();
        text(c.picture, 0, 0, st.text_color);
        on_got();
        EXPECT_FLOAT_EQ(n_gui_md_draw_line(&fonts, &st, c.md, 0, 0, c.max_w), c.want_w);
        EXPECT_EQ(differing(), 0);
    }
}

// DejaVu has U+2026, so a cut ends in one ellipsis glyph; runs of another
// font sit on the regular font's baseline.
TEST_F(MdDraw, OneLineWithRealFonts) {
    FontPtr sans = dejavu("DejaVuSans.ttf", 16), mono = dejavu("DejaVuSansMono.ttf", 24);
    ASSERT_TRUE(sans && mono);
    N_GUI_MD f{};
    f.regular = sans.get();
    f.mono = mono.get();
    const char *ell = "\xE2\x80\xA6";
    // Width of the single ellipsis glyph.
    const float e = _text_w(sans.get(), ell);
    // If the glyph and three dots had the same width, the width check below could not tell which
    // one was drawn.
    ASSERT_NE(e, _text_w(sans.get(), "...")) << "the test tells the two apart";
    // The width of each glyph on its own, summed, to serve as the advance for "ab" in the
    // hand-drawn picture.
    const float ab = _text_w(sans.get(), "a") + _text_w(sans.get(), "b");
    clear();
    on_want();
    n_gui_draw_text(sans.get(), st.text_color, 0, 0, 0, "ab");
    n_gui_draw_text(sans.get(), st.text_color, ab, 0, 0, ell);
    on_got();
    // One pixel more than "ab" plus the ellipsis, so two letters and the glyph fit and a third
    // letter does not.
    EXPECT_FLOAT_EQ(n_gui_md_draw_line(&f, &st, "abcdefghijkl", 0, 0, ab + e + 1), ab + e);
    EXPECT_EQ(differing(), 0);

    clear();
    on_want();
    const float aw = _text_w(sans.get(), "a") + _text_w(sans.get(), " ");
    n_gui_draw_text(sans.get(), st.text_color, 0, 0, 0, "a ");
    n_gui_draw_text(mono.get(), st.code_color, aw,
                    static_cast<float>(al_get_font_ascent(sans.get()) - al_get_font_ascent(mono.get())), 0, "b");
    on_got();
    // With no limit the width is "a " in the regular font plus "b" in mono.
    EXPECT_FLOAT_EQ(n_gui_md_draw_line(&f, &st, "a `b`", 0, 0, 0), aw + _text_w(mono.get(), "b"));
    EXPECT_EQ(differing(), 0);
}

}  // namespace

/* ---- a whole document with the real fonts ---- */

namespace {

TEST(MdGolden, DocumentWithEveryBlockKind) {
    AllegroScope al;
    ASSERT_TRUE(al.ok);
    n_gui_text_cache_clear();
    FontPtr reg = dejavu("DejaVuSans.ttf", 15), bold = dejavu("DejaVuSans-Bold.ttf", 15),
            ital = dejavu("DejaVuSans-Oblique.ttf", 15), bi = dejavu("DejaVuSans-BoldOblique.ttf", 15),
            mono = dejavu("DejaVuSansMono.ttf", 14), h1 = dejavu("DejaVuSans-Bold.ttf", 24),
            h2 = dejavu("DejaVuSans-Bold.ttf", 19), h3 = dejavu("DejaVuSans-Bold.ttf", 16);
    ASSERT_TRUE(reg && bold && ital && bi && mono && h1 && h2 && h3);
    // Filled by position, so the fonts must follow the field order of N_GUI_MD.
    const N_GUI_MD fonts{reg.get(), bold.get(), ital.get(), bi.get(), mono.get(), h1.get(), h2.get(), h3.get()};
    const ALLEGRO_COLOR bg = al_map_rgb(250, 250, 250);
    N_GUI_MD_STYLE st{};
    // The regular font's line height is passed to the style default as its base size.
    n_gui_md_style_default(&st, al_map_rgb(30, 30, 34), bg, static_cast<float>(al_get_font_line_height(reg.get())));
    st.link_color = al_map_rgb(20, 90, 190);  // the light theme's: the default is for dark backgrounds
    st.parse_flags = kFlags;
    const char *doc =
        "# Release notes\n"
        "\n"
        "Messages now show **bold**, *italic*, **_both_**, `code` and ~~struck~~ text, with "
        "[links](https://example.org/notes) that wrap like any other words when the line is full.\n"
        "\n"
        "## Lists\n"
        "\n"
        "- first item\n"
        "- second item, long enough to wrap onto a second line under its own text\n"
        "  - nested item\n"
        "\n"
        "5. five\n"
        "6. six\n"
        "\n"
        "> A quote keeps its bar and a softer colour.\n"
        "\n"
        "```\n"
        "int main() {\n"
        "    return 0;\n"
        "}\n"
        "```\n"
        "\n"
        "### Table\n"
        "\n"
        "| Name | Size | Kind |\n"
        "|:-----|-----:|:----:|\n"
        "| notes.txt | 12 KiB | text |\n"
        "| photo.png | 2.4 MiB | ![image](https://example.org/p.png) |\n"
        "\n"
        "---\n"
        "\n"
        "The end.";
    const int W = 460, pad = 12;
    // The layout width leaves pad pixels free on each side of the bitmap.
    const float h = n_gui_md_height(&fonts, &st, doc, W - 2 * pad);
    ASSERT_GT(h, 0);
    // The bitmap is the measured height plus padding above and below, so the whole document fits
    // when drawn at (pad, pad).
    BitmapPtr bmp = memory_bitmap(W, static_cast<int>(h) + 2 * pad);
    ASSERT_TRUE(bmp);
    al_set_target_bitmap(bmp.get());
    al_clear_to_color(bg);
    // In the plain text the heading "Release notes" has "Release " as bytes 0 to 7, so 8 to 13
    // covers "notes".
    const size_t sel_a = 8, sel_b = 13;  // "notes" of the first heading, as a user would select it
    // The document is drawn at (pad, pad), and drawing must return the same height that measuring
    // gave.
    EXPECT_FLOAT_EQ(n_gui_md_draw_ex(&fonts, &st, doc, sel_a, sel_b, pad, pad, W - 2 * pad, al_map_rgb(180, 210, 250)),
                    h);
    ASSERT_TRUE(save_png(bmp.get(), "md-document.png"));
    EXPECT_TRUE(matches_golden("md-document.png", 60));
}

}  // namespace
