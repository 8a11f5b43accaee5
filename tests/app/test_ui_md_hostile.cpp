// Message text no sender should be able to break the view with: nesting as
// deep as a message allows, tables of many columns and wide cells, 100 KB
// messages, shortcodes and references at every boundary, widths of zero,
// below zero and not a number, and a font set that has only its regular font.
// Whatever the text, the height is finite and at least one line, copies are
// well-formed prefixes within their capacity, indices stay within the count
// and drawing stays inside the target.
#include "test_ui_md_support.h"
#include "client_msgstore.h"
#include "ui_md_internal.h"
#include "hostile_text_support.h"
#include "qv_test_support.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

using namespace mdtest;

namespace {

using hostile::cat;
using hostile::repeat;

struct Hostile : MdTest {
    BitmapPtr target;
    void SetUp() override {
        MdTest::SetUp();
        target = memory_bitmap(320, 240);
        al_set_target_bitmap(target.get());
    }
    // The invariants every text keeps, at one width.
    void holds(const ui_md_fonts &fs, const std::string &text, int md, float width) {
        const char *t = text.c_str();
        const float h = md ? ui_md_height(&fs, t, cache(), width) : ui_md_height_plain(&fs, t, cache(), width);
        EXPECT_TRUE(std::isfinite(h));
        EXPECT_GE(h, lh(fs.regular));
        const float drawn = md ? ui_md_draw(&fs, t, cache(), 20, 20, 20, 0, 0, width, nullptr)
                               : ui_md_draw_plain(&fs, t, cache(), 20, 20, 20, 0, 0, width, nullptr);
        EXPECT_EQ(drawn, h) << "measured and drawn agree";
        const size_t n = ui_md_atom_count(&fs, t, cache(), md);
        std::vector<char> buf(text.size() * 2 + 64);
        const size_t len = ui_md_copy_range(&fs, t, cache(), md, 0, n, buf.data(), buf.size());
        EXPECT_LT(len, buf.size());
        EXPECT_TRUE(valid_utf8(std::string(buf.data(), len)));
        const size_t at = ui_md_index_at(&fs, t, cache(), md, 0, 0, width, 5, h / 2);
        EXPECT_LE(at, n);
        size_t s = 0, e = 0;
        if (ui_md_word_at(&fs, t, cache(), md, n / 2, &s, &e)) {
            EXPECT_LE(s, e);
            EXPECT_LE(e, n);
        }
        float px = 0, py = 0;
        if (ui_md_index_pos(&fs, t, cache(), md, n, &px, 0, 0, width, &py)) {
            EXPECT_TRUE(std::isfinite(px) && std::isfinite(py));
        }
        ui_md_draw_selection(&fs, t, cache(), md, 0, n, 0, 0, width, al_map_rgb(200, 200, 255));
        const float line = ui_md_draw_line(&fs, 0, 0, 0, "Bob: ", t, 0, 0, width, md, cache(), nullptr);
        EXPECT_TRUE(std::isfinite(line));
        if (width > 0 && std::isfinite(width)) {
            EXPECT_LE(line, width);
        }
    }
};

// Texts too big or too deep for any sender to mean: each pass over them once,
// as the chat view would lay one out (every pass walks the whole text). The
// long texts take most of the time, and the sanitizers make every byte thirty
// times dearer: there they are a fifth as long, still far longer than any
// text a message holds and many times the run the font library is handed.
TEST_F(Hostile, DeepNestingHugeTablesAndHundredKilobyteMessages) {
    constexpr size_t kb = qvtest::kSanitized ? 20 : 100;
    static_assert(kb * 1000 > 4 * QV_MS_TEXT_MAX && kb * 200 > 3 * UI_MD_RUN_MAX);
    std::string lists;
    for (int i = 0; i < 100; i++) lists.append(std::string(2 * i, ' ')).append("- item\n");
    const struct {
        const char *name;
        std::string text;
    } cases[] = {
        {"quotes 5000 deep", cat({repeat(">", 5000), "deep"})},
        {"lists 100 deep", lists},
        {"list markers 5000 on a line", cat({repeat("- ", 5000), "x"})},
        {"emphasis 5000 deep", cat({repeat("*", 5000), "x", repeat("*", 5000)})},
        {"brackets 2000 deep", cat({repeat("[", 2000), "x", repeat("](u)", 2000)})},
        {"a table of 200 columns", cat({"|", repeat(" c |", 200), "\n|", repeat("---|", 200), "\n|", repeat(" d |", 200)})},
        {"a table of 1000 rows", cat({"| a | b |\n|---|---|\n", repeat("| c | d |\n", 1000)})},
        {"a table with a huge cell", cat({"| a | b |\n|---|---|\n| ", repeat("w", kb * 200), " | d |"})},
        {"kilobytes of one word", repeat("x", kb * 1000)},
        {"kilobytes of shortcodes", repeat(":grin:", kb * 170)},
        {"kilobytes of stray continuation bytes", repeat("\x80", kb * 1000)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        holds(f, c.text, 1, 300);
    }
}

// Every odd width, markdown and plain, with the main fonts and with a set that
// has only its regular font, over a message of every block kind.
TEST_F(Hostile, OddWidthsAndMissingFonts) {
    const std::string text = cat({"# Head :grin:\n\n", repeat("Thanks @alice and @me in #general :party:. ", 20),
                                  "\n\n- one\n  - two\n\n> ", repeat("quoted words ", 30), "\n\n```\ncode\n```\n\n",
                                  "| a | b | c |\n|---|---|---|\n| ", repeat("wide ", 60), " | **b** | `c` |\n",
                                  "| [link](https://example.org) | ~~x~~ | *y* |"});
    ui_md_fonts only_regular{};
    only_regular.regular = f.regular;
    only_regular.ref = f.ref, only_regular.user = f.user;
    for (const ui_md_fonts *fs : {&f, &only_regular})
        for (int md : {1, 0})
            for (float width : {300.0f, 0.0f, -50.0f, 1.0f, NAN, INFINITY}) {
                SCOPED_TRACE(testing::Message() << (fs == &f ? "main fonts" : "regular only") << ", md " << md
                                                << ", width " << width);
                holds(*fs, text, md, width);
            }
}

// Shortcodes and references at every boundary, taken as plain text: the
// atoms they make, and a copy of the whole that gives the text back (a
// malformed byte as U+FFFD, as it is shown).
TEST_F(Hostile, ShortcodesAndReferencesAtEveryBoundary) {
    const std::string A32(32, 'a'), A33(33, 'a');
    const struct {
        std::string text;
        size_t atoms;
        std::string copy;  // empty: the text itself
    } cases[] = {
        {":", 1, ""},
        {"::", 2, ""},
        {":a", 2, ""},
        {":grin", 5, ""},
        {"grin:", 5, ""},
        {":grin:", 1, ""},
        {"::grin::", 3, ""},
        {":grin::grin:", 2, ""},
        {":grin:grin:", 6, ""},
        {"x:grin:x", 3, ""},
        {":GRIN:", 6, ""},
        {":gr in:", 7, ""},
        {cat({":", A32, ":"}), 34, ""},
        {cat({":", A33, ":"}), 35, ""},
        {"@", 1, ""},
        {"#", 1, ""},
        {"@-.", 3, ""},
        {"@@me", 4, ""},
        {"a@me", 4, ""},
        {"(@me)", 5, ""},
        {"@me.", 4, ""},
        {"#general.", 9, ""},
        {"@\xff\xfe", 3, "@\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"#\xC3", 2, "#\xEF\xBF\xBD"},
        {"@\xE2\x82", 2, "@\xEF\xBF\xBD"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const char *t = c.text.c_str();
        EXPECT_EQ(ui_md_atom_count(&f, t, cache(), 0), c.atoms);
        char buf[256];
        const size_t n = ui_md_copy_range(&f, t, cache(), 0, 0, c.atoms, buf, sizeof buf);
        EXPECT_EQ(std::string(buf, n), c.copy.empty() ? c.text : c.copy);
    }
}

}  // namespace
