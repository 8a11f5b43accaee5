// The markdown view's accessors (texts of any size, offsets clamped into the
// plain text, word selection, the copy that reports only what it placed), its
// drawing read back from a memory bitmap against the markdown engine drawing
// the same document in the same box by hand, and the progress bar's and
// custom widget's accessors.
#include "gui_bench.h"
#include "n_gui.h"
#include "n_gui_draw.h"
#include "n_gui_input.h"
#include "n_gui_kinds.h"
#include "n_gui_markdown.h"
#include "n_gui_markdownview.h"
#include "n_markdown.h"
#include "qv_test_support.h"

#include <allegro5/allegro_primitives.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <string_view>

using namespace qvgui;

namespace {

// Fixture for the view tests: after the base form is set up it adds one markdown view at (20, 10),
// 300 by 160, that has only the regular font. v keeps the view's id and stays -1 until SetUp gets
// that far.
struct MdView : GuiForm {
    int v = -1;
    void SetUp() override {
        GuiForm::SetUp();
        // A fatal failure in the base SetUp leaves win and font unusable, so the view is not
        // added.
        if (HasFatalFailure()) return;
        // Zero-initialised, so regular is the only font slot that is set. Every other slot stays
        // null.
        N_GUI_MD fonts{};
        fonts.regular = font.get();
        v = n_gui_add_markdownview(c(), win, &fonts, 20, 10, 300, 160);
        // Ids below 1 mean the add failed. The ASSERT ends SetUp, and with it the test.
        ASSERT_GE(v, 1);
    }
    // Typed access to the view's own data through the bench's data<> helper. Tests use it to read
    // and to plant fields such as sel_a, selecting, pressed_link and relayout directly.
    N_GUI_MARKDOWNVIEW_DATA *md() { return data<N_GUI_MARKDOWNVIEW_DATA>(v); }
    std::string selection() {
        char *s = n_gui_markdownview_get_selection(c(), v);
        std::string out = s ? s : "<none>";
        free(s);
        return out;
    }
};

// Each accessor is called on a label, an unused id 9999 and -1, once with the context and once
// with a null context. Getters must give their empty values. Setters must leave both the view's
// "kept" text and the label's text as they were.
TEST_F(MdView, AccessorsOnAnotherKindOrNoContextChangeNothing) {
    const int label = n_gui_add_label(c(), win, "text", 0, 0, 0, 50, 20);
    n_gui_markdownview_set_text(c(), v, "kept");
    for (N_GUI_CTX *x : {c(), static_cast<N_GUI_CTX *>(nullptr)}) {
        for (int id : {label, 9999, -1}) {
            SCOPED_TRACE(std::to_string(id) + (x ? "" : " without a context"));
            n_gui_markdownview_set_text(x, id, "other");
            n_gui_markdownview_set_selection(x, id, 1, 2);
            n_gui_markdownview_select_all(x, id);
            n_gui_markdownview_select_word(x, id, 0);
            n_gui_markdownview_scroll_to(x, id, 50);
            n_gui_markdownview_set_fonts(x, id, nullptr);
            EXPECT_EQ(n_gui_markdownview_get_text(x, id), nullptr);
            EXPECT_EQ(n_gui_markdownview_get_plain(x, id), nullptr);
            EXPECT_EQ(n_gui_markdownview_style(x, id), nullptr);
            EXPECT_EQ(n_gui_markdownview_get_selection(x, id), nullptr);
            EXPECT_EQ(n_gui_markdownview_copy(x, id), 0);
            EXPECT_EQ(n_gui_markdownview_get_scroll(x, id), 0.0f);
            EXPECT_EQ(n_gui_markdownview_content_height(x, id), 0.0f);
            // Both start at 7, so the checks show the range getter writes zeros when it fails,
            // rather than leaving its outputs alone.
            size_t a = 7, b = 7;
            EXPECT_EQ(n_gui_markdownview_get_selection_range(x, id, &a, &b), 0);
            EXPECT_EQ(a, 0u);
            EXPECT_EQ(b, 0u);
            // None of these ids is a progress bar or a custom widget, so the progress and custom
            // calls are wrong-kind or no-context calls too.
            n_gui_progressbar_set_value(x, id, 0.5f);
            EXPECT_EQ(n_gui_progressbar_get_value(x, id), 0.0f);
            n_gui_progressbar_set_text(x, id, "x");
            n_gui_custom_set_mouse(x, id, nullptr, nullptr);
            n_gui_custom_set_destroy(x, id, nullptr);
        }
    }
    EXPECT_STREQ(n_gui_markdownview_get_text(c(), v), "kept");
    EXPECT_STREQ(n_gui_label_get_text(c(), label), "text");
}

TEST_F(MdView, SetTextCopiesAnyTextAndStartsTheViewAfresh) {
    EXPECT_STREQ(n_gui_markdownview_get_text(c(), v), "") << "empty at creation";
    n_gui_markdownview_set_text(c(), v, "alpha **beta** gamma");
    n_gui_markdownview_set_selection(c(), v, 2, 9);
    n_gui_markdownview_scroll_to(c(), v, 40);
    // A drag in progress, a pending link and a cleared dirty flag are planted by hand, so the
    // checks after set_text show that each one is reset. The link is strdup'd because the view's
    // field holds a malloc'd string.
    md()->selecting = 1;
    md()->pressed_link = strdup("http://old.example/");
    c()->dirty = 0;
    // Null is accepted as text and gives an empty document.
    n_gui_markdownview_set_text(c(), v, nullptr);
    EXPECT_STREQ(n_gui_markdownview_get_text(c(), v), "") << "none empties it";
    EXPECT_EQ(n_gui_markdownview_get_scroll(c(), v), 0.0f);
    // Null output pointers are allowed. The return value alone tells whether a selection exists.
    EXPECT_EQ(n_gui_markdownview_get_selection_range(c(), v, nullptr, nullptr), 0);
    EXPECT_EQ(md()->selecting, 0);
    EXPECT_EQ(md()->pressed_link, nullptr);
    // Setting the text requests a new layout and marks the context dirty, so the next draw shows
    // the new document.
    EXPECT_EQ(md()->relayout, 1);
    EXPECT_EQ(c()->dirty, 1);

    // a caller's buffer is copied, not kept: changing it afterwards changes nothing
    std::string mine = "# Title\n\nbody";
    n_gui_markdownview_set_text(c(), v, mine.c_str());
    // Index 2 is the 'T' of "Title". The edit to the caller's string must not reach the view.
    mine[2] = 'X';
    EXPECT_STREQ(n_gui_markdownview_get_text(c(), v), "# Title\n\nbody");
    // The plain text drops the heading marker and keeps the blank line between the blocks.
    EXPECT_STREQ(n_gui_markdownview_get_plain(c(), v), "Title\n\nbody");

    // a text of 4 MiB is kept whole and selects and copies whole (512 KiB
    // under the sanitizers, whose slowdown makes the parse take seconds)
    const size_t size = qvtest::kSanitized ? (512u << 10) : (4u << 20);
    std::string huge;
    while (huge.size() < size) huge += "word ";
    n_gui_markdownview_set_text(c(), v, huge.c_str());
    ASSERT_NE(n_gui_markdownview_get_text(c(), v), nullptr);
    EXPECT_EQ(strlen(n_gui_markdownview_get_text(c(), v)), huge.size());
    n_gui_markdownview_select_all(c(), v);
    // a starts at 1 and b at 0, so a getter that writes nothing fails the checks. b then supplies
    // the selection length to compare with.
    size_t a = 1, b = 0;
    EXPECT_EQ(n_gui_markdownview_get_selection_range(c(), v, &a, &b), 1);
    EXPECT_EQ(a, 0u);
    char *all = n_gui_markdownview_get_selection(c(), v);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(strlen(all), b);
    // select_all spans the whole plain text, [0, plain length). Here that is the raw text, because
    // "word " holds no markup.
    EXPECT_EQ(std::string(all), std::string(n_gui_markdownview_get_plain(c(), v)));
    free(all);
}

TEST_F(MdView, SelectionOffsetsAreClampedToThePlainTextAndKeepTheirOrder) {
    // The text holds no markup, so the plain text equals it byte for byte.
    n_gui_markdownview_set_text(c(), v, "0123456789abcdefghij");  // 20 plain bytes
    struct Case {
        size_t a, b, stored_a, stored_b;
        const char *text;
    } cases[] = {
        {50, 10, 20, 10, "abcdefghij"},
        {3, 7, 3, 7, "3456"},
        {7, 3, 7, 3, "3456"},
        {5, 5, 5, 5, "<none>"},
        {std::numeric_limits<size_t>::max(), 0, 20, 0, "0123456789abcdefghij"},
    };
    // Each end is clamped to 20 on its own and stored in the order given. The copied text runs
    // from the smaller end to the larger. For example {50, 10} stores 20 and 10 and copies [10,
    // 20), "abcdefghij". SIZE_MAX clamps to 20 as well, with no overflow. Equal ends count as no
    // selection.
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.a) + ".." + std::to_string(k.b));
        // Set before each call, so the check on selecting shows that set_selection ends any drag
        // in progress.
        md()->selecting = 1;
        n_gui_markdownview_set_selection(c(), v, k.a, k.b);
        EXPECT_EQ(md()->sel_a, k.stored_a);
        EXPECT_EQ(md()->sel_b, k.stored_b);
        EXPECT_EQ(md()->selecting, 0);
        size_t s = 99, e = 99;
        EXPECT_EQ(n_gui_markdownview_get_selection_range(c(), v, &s, &e), k.stored_a != k.stored_b ? 1 : 0);
        // The getter reports the ends in order even when they are stored reversed, as in {7, 3}.
        EXPECT_LE(s, e);
        EXPECT_EQ(selection(), k.text);
    }
}

// Random documents of every block and span kind, with multi-byte UTF-8: a
// selection [a, b) in any order and out of range copies exactly the
// substring of n_markdown_to_plain between the clamped ends, and an offset
// the engine hit-tests under any point lies within the plain text on a
// character boundary, so a selection made with the pointer copies whole
// characters.
namespace {

// Builds random markdown from a seeded mt19937: document() joins blocks, blocks are made of
// inline_text(), inline_text() joins span()s, and span()s wrap word()s. The same seed yields the
// same documents, so a failure traced with its document reproduces.
struct DocGen {
    std::mt19937 rng;
    explicit DocGen(unsigned seed) : rng(seed) {}
    // Uniform in [0, n-1]. n must be at least 1. Every caller passes a constant or len + 1.
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
    std::string word() {
        // The pool mixes ASCII, multi-byte UTF-8 of two to four bytes, an embedded tab, an
        // underscore and dots. Selections and hit-tests therefore meet character boundaries inside
        // words.
        static const char *const words[] = {"a", "word", "héllo", "wörld", "ж", "日本語", "😀", "x_y", "naïve", "42",
                                            "tab\tbed", "..."};
        return words[pick(std::size(words))];
    }
    // Built by appending: g++ 12 warns falsely on chains of operator+ here.
    static std::string cat(std::initializer_list<std::string_view> parts) {
        std::string s;
        for (std::string_view p : parts) s.append(p);
        return s;
    }
    std::string span() {
        const std::string w = word();
        // Fourteen outcomes: cases 0 to 12 give markup, and only 13 falls to default, so a bare
        // word appears once in fourteen. Case 11 escapes the asterisk. Case 12 closes a nested
        // emphasis with a single "***".
        switch (pick(14)) {
        case 0: return cat({"**", w, "**"});
        case 1: return cat({"*", w, "*"});
        case 2: return cat({"_", w, "_"});
        case 3: return cat({"__", w, "__"});
        case 4: return cat({"***", w, "***"});
        case 5: return cat({"`", w, "`"});
        case 6: return cat({"~~", w, "~~"});
        case 7: return cat({"[", w, "](https://example.org/", std::to_string(pick(100)), ")"});
        case 8: return cat({"![", w, "](https://example.org/i.png)"});
        case 9: return cat({"<https://example.org/", w, ">"});
        case 10: return "https://example.org/p";
        case 11: return cat({"\\*", w});
        case 12: return cat({"**", w, " *", word(), "***"});
        default: return w;
        }
    }
    std::string inline_text() {
        std::string s = span();
        // Adds 0 to 4 more spans. Seven times in eight they are joined by a space, and otherwise
        // by a newline, which gives line breaks inside one paragraph.
        for (size_t n = pick(5); n > 0; n--) s.append(pick(8) ? " " : "\n").append(span());
        return s;
    }
    std::string block() {
        std::string s;
        switch (pick(9)) {
        // Heading levels 1 to 6.
        case 0: return cat({std::string(1 + pick(6), '#'), " ", inline_text()});
        case 1: return cat({"> ", inline_text(), "\n> ", inline_text()});
        // A fenced block whose second line starts with two spaces, so the code text carries
        // leading blanks.
        case 2: return cat({"```\n", inline_text(), "\n  ", word(), "\n```"});
        case 3:
            // One to three bullet items, each with "- " or "* ". Half the time a nested item
            // indented by two spaces follows.
            for (size_t n = 1 + pick(3); n > 0; n--) s.append(s.empty() ? "" : "\n").append(pick(2) ? "- " : "* ").append(inline_text());
            if (pick(2)) s.append("\n  - ").append(span());
            return s;
        case 4: {
            const size_t first = pick(12);
            // An ordered list numbered from 0 to 11. The loop bound 1 + pick(3) is drawn again on
            // each pass, so the item count comes out of the draws as the loop runs.
            for (size_t n = 0; n < 1 + pick(3); n++) s.append(n ? "\n" : "").append(std::to_string(first + n)).append(". ").append(inline_text());
            return s;
        }
        // A two-column table: a header row, a delimiter row whose second column is centred, then
        // two body rows.
        case 5: return cat({span(), " | ", span(), "\n---|:-:\n", span(), " | ", word(), "\n", word(), " | ", span()});
        case 6: return pick(2) ? "---" : "***";
        default: return inline_text();
        }
    }
    std::string document() {
        std::string s;
        // Zero to five blocks, so the document may be empty. Three times in four the blocks are
        // separated by a blank line, and otherwise by one newline, so neighbouring blocks can run
        // together.
        for (size_t n = pick(6); n > 0; n--) s.append(s.empty() ? "" : pick(4) ? "\n\n" : "\n").append(block());
        return s;
    }
};

}  // namespace

TEST_F(MdView, SelectionOfRandomDocumentsCopiesTheirPlainText) {
    // 300 documents in the main build; 60 under the sanitizers, where the
    // layout behind every hit-test makes a document cost some 35 ms and 300
    // would add about ten seconds to the sanitizer stage.
    const size_t documents = qvtest::kSanitized ? 60 : 300;
    // The same fonts the fixture gives the view, so the engine's height and hit-test lay out
    // exactly as the view does.
    N_GUI_MD fonts{};
    fonts.regular = font.get();
    const N_GUI_MD_STYLE *style = n_gui_markdownview_style(c(), v);
    ASSERT_NE(style, nullptr);
    // A fixed seed keeps the same documents on every run.
    DocGen gen(39);
    bool multibyte_seen = false, inner_hit_seen = false;
    for (size_t d = 0; d < documents; d++) {
        const std::string text = gen.document();
        SCOPED_TRACE("document " + std::to_string(d) + ": " + text);
        n_gui_markdownview_set_text(c(), v, text.c_str());
        size_t len = 0;
        // The reference plain text, straight from the parser with the view's own parse flags. The
        // view's plain text must match it byte for byte.
        char *p = n_markdown_to_plain(text.data(), text.size(), style->parse_flags, &len);
        ASSERT_NE(p, nullptr);
        const std::string plain(p, len);
        free(p);
        ASSERT_NE(n_gui_markdownview_get_plain(c(), v), nullptr);
        EXPECT_EQ(n_gui_markdownview_get_plain(c(), v), plain);
        // A byte with its top bit set belongs to a multi-byte character.
        multibyte_seen |= std::any_of(plain.begin(), plain.end(), [](char ch) { return ch & 0x80; });

        // Half the offsets fall within [0, len]. A quarter land up to 9 past the end, and a
        // quarter at SIZE_MAX or SIZE_MAX-1, to probe the clamping near overflow.
        auto offset = [&] {
            switch (gen.pick(4)) {
            case 0: return len + gen.pick(10);
            case 1: return std::numeric_limits<size_t>::max() - gen.pick(2);
            default: return gen.pick(len + 1);
            }
        };
        for (int k = 0; k < 8; k++) {
            const size_t a = offset(), b = offset();
            SCOPED_TRACE(testing::Message() << "[" << a << ", " << b << ")");
            n_gui_markdownview_set_selection(c(), v, a, b);
            // For example, with len 12, a = SIZE_MAX and b = 5, lo is 5 and hi is 12, so the
            // expected copy is plain.substr(5, 7).
            const size_t lo = std::min({a, b, len}), hi = std::min(std::max(a, b), len);
            EXPECT_EQ(selection(), lo == hi ? "<none>" : plain.substr(lo, hi - lo));
        }
        // A selection dragged between two points in the box, within it and past its edges.
        const float w = 300;
        // The document's height at width 300 bounds the random points. They are spread from 20 px
        // before each edge to 20 px past it.
        const float h = n_gui_md_height(&fonts, style, text.c_str(), w);
        auto hit = [&] {
            const float px = std::uniform_real_distribution<float>(-20, w + 20)(gen.rng);
            const float py = std::uniform_real_distribution<float>(-20, h + 20)(gen.rng);
            // Hit-tests the document laid out with its box corner at (0, 0) and width w.
            const size_t off = n_gui_md_offset_at(&fonts, style, text.c_str(), 0, 0, w, px, py);
            EXPECT_LE(off, len) << "at " << px << "," << py;
            if (off < len) {
                // UTF-8 continuation bytes have their top two bits set to 10. A hit offset must
                // never land on one.
                EXPECT_NE(static_cast<unsigned char>(plain[off]) & 0xC0, 0x80)
                    << "at " << px << "," << py << " inside a character at " << off;
            }
            inner_hit_seen |= off > 0 && off < len;
            // Clamped to len, so the selection below stays in range even after a failed check.
            return std::min(off, len);
        };
        for (int k = 0; k < 4; k++) {
            const size_t a = hit(), b = hit();
            n_gui_markdownview_set_selection(c(), v, a, b);
            const size_t lo = std::min(a, b), hi = std::max(a, b);
            EXPECT_EQ(selection(), lo == hi ? "<none>" : plain.substr(lo, hi - lo));
        }
    }
    EXPECT_TRUE(multibyte_seen) << "the documents carry multi-byte characters";
    EXPECT_TRUE(inner_hit_seen) << "the points reach inside the texts, not only their ends";
}

TEST_F(MdView, ChangedParseFlagsRebuildThePlainTextAndLowerTheSelection) {
    // With parse flags 0 the heading is not parsed, so the plain text keeps the "# ".
    n_gui_markdownview_style(c(), v)->parse_flags = 0;
    n_gui_markdownview_set_text(c(), v, "# Heading");
    EXPECT_STREQ(n_gui_markdownview_get_plain(c(), v), "# Heading");
    // [0, 9) covers all of "# Heading".
    n_gui_markdownview_set_selection(c(), v, 0, 9);
    // Taking the style pointer, as above, stops the style from following the theme, so the flags
    // written here are not overwritten.
    EXPECT_EQ(md()->style_follows_theme, 0) << "the caller's style lasts";
    n_gui_markdownview_style(c(), v)->parse_flags = N_MD_HEADINGS;
    // No set_text is needed: the plain text is rebuilt under the new flags, "# Heading" becomes
    // "Heading", 7 bytes.
    EXPECT_STREQ(n_gui_markdownview_get_plain(c(), v), "Heading");
    size_t a = 0, b = 0;
    EXPECT_EQ(n_gui_markdownview_get_selection_range(c(), v, &a, &b), 1);
    // The old end, 9, is past the new length, so it is lowered to 7.
    EXPECT_EQ(b, 7u) << "lowered to the new plain length";
    EXPECT_EQ(selection(), "Heading");
}

// Traced cases: in "alpha beta gamma", offset 7 lies in "beta", giving [6, 10). Offset 10 is the
// blank after it and takes the same word. ';' between blanks gives [6, 7). In "café" the é is two
// bytes, so the word is [0, 5).
TEST_F(MdView, SelectWordTakesWordBytesAroundTheOffset) {
    struct Case {
        const char *text;
        size_t at, a, b;
    } cases[] = {
        {"alpha beta gamma", 7, 6, 10},     // inside a word
        {"alpha beta gamma", 10, 6, 10},    // the blank after a word: the word on its left
        {"alpha ; gamma", 6, 6, 7},         // punctuation between blanks: that byte alone
        {"alpha beta", 500, 6, 10},         // past the end: the last byte's word
        {"x_1 y", 1, 0, 3},                 // underscore and digits join
        {"caf\xc3\xa9 au", 2, 0, 5},        // UTF-8 bytes join the word
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.text) + " @" + std::to_string(k.at));
        n_gui_markdownview_set_text(c(), v, k.text);
        md()->selecting = 1;
        n_gui_markdownview_select_word(c(), v, k.at);
        size_t a = 0, b = 0;
        (void)n_gui_markdownview_get_selection_range(c(), v, &a, &b);
        EXPECT_EQ(a, k.a);
        EXPECT_EQ(b, k.b);
        EXPECT_EQ(md()->selecting, 0);
    }
    n_gui_markdownview_set_text(c(), v, "");
    n_gui_markdownview_select_word(c(), v, 3);
    EXPECT_EQ(n_gui_markdownview_get_selection_range(c(), v, nullptr, nullptr), 0) << "an empty text selects nothing";
}

// Headless, with no X display for the clipboard service to open, a copy
// places nothing and must not say it did.
TEST_F(MdView, CopyWithNowhereToPutItReportsNothingCopied) {
    // DISPLAY is saved so it can be put back. Without it the clipboard has no display to open.
    const char *had = getenv("DISPLAY");
    const std::string saved = had ? had : "";
    unsetenv("DISPLAY");
    n_gui_markdownview_set_text(c(), v, "copy me");
    EXPECT_EQ(n_gui_markdownview_copy(c(), v), 0) << "no selection";
    n_gui_markdownview_select_all(c(), v);
    EXPECT_EQ(n_gui_markdownview_copy(c(), v), 0) << "nowhere to place it";
    EXPECT_EQ(selection(), "copy me") << "the selection stays";
    // Put back only if it was set. If it was unset at the start, it stays unset, as it was.
    if (had) setenv("DISPLAY", saved.c_str(), 1);
}

TEST_F(MdView, ScrollNeverGoesAboveTheTopAndFontsNeedASet) {
    // Scroll is clamped at 0 from below, and NaN becomes 0. Large values are kept as given, as 1e9
    // shows, even past the content height.
    const float cases[][2] = {{30, 30}, {-5, 0}, {0, 0}, {std::nanf(""), 0}, {1e9f, 1e9f}};
    for (const auto &k : cases) {
        n_gui_markdownview_scroll_to(c(), v, k[0]);
        EXPECT_EQ(n_gui_markdownview_get_scroll(c(), v), k[1]) << k[0];
    }
    // Cleared first, so the checks can tell whether set_fonts asked for a new layout.
    md()->relayout = 0;
    n_gui_markdownview_set_fonts(c(), v, nullptr);
    EXPECT_EQ(md()->fonts.regular, font.get()) << "no set changes nothing";
    EXPECT_EQ(md()->relayout, 0);
    N_GUI_MD other{};
    other.regular = font.get();
    other.mono = font.get();
    // A full set replaces the font slots, here adding mono, and requests a new layout.
    n_gui_markdownview_set_fonts(c(), v, &other);
    EXPECT_EQ(md()->fonts.mono, font.get());
    EXPECT_EQ(md()->relayout, 1);
}

// A click on a link hands its whole target over; a target longer than any
// the engine reports is no link, so nothing cut ever opens.
TEST_F(MdView, ClickOnALinkHandsOverItsWholeTargetOrNothing) {
    // Statics, because the callback is a lambda without captures passed as a plain function
    // pointer.
    static std::string opened;
    static int calls = 0;
    n_gui_markdownview_set_on_link(c(), v, [](int, const char *link, void *) { opened = link, calls++; }, nullptr);
    float X = 0, Y = 0, w = 0, h = 0;
    ASSERT_TRUE(n_gui_widget_screen_rect(c(), v, &X, &Y, &w, &h));
    // The press and release land 3 px inside the padded corner of the text box, on the link text
    // "go" at the start of the document.
    const float pad = c()->style.textarea_padding;
    const std::string head = "http://a.example/";
    FakeClock clock;  // each click long after the last: no double click
    // 20 is a short target, 4096 the longest one accepted and 4097 one byte past it.
    for (size_t len : {size_t{20}, size_t{4096}, size_t{4097}}) {
        SCOPED_TRACE(len);
        // Padded with 'q' so that the 17-byte head plus the padding is exactly len bytes.
        const std::string target = head + std::string(len - head.size(), 'q');
        n_gui_markdownview_set_text(c(), v, ("[go](" + target + ") after").c_str());
        opened.clear(), calls = 0;
        clock.advance(10);
        ALLEGRO_EVENT ev{};
        ev.mouse.x = static_cast<int>(X + pad) + 3, ev.mouse.y = static_cast<int>(Y + pad) + 3, ev.mouse.button = 1;
        ev.type = ALLEGRO_EVENT_MOUSE_BUTTON_DOWN;
        (void)n_gui_process_event(c(), &ev);
        ev.type = ALLEGRO_EVENT_MOUSE_BUTTON_UP;
        (void)n_gui_process_event(c(), &ev);
        // Exactly one call, carrying the whole target, for accepted lengths. None at all for 4097.
        EXPECT_EQ(calls, len <= 4096 ? 1 : 0);
        EXPECT_EQ(opened, len <= 4096 ? target : "");
        EXPECT_EQ(md()->pressed_link, nullptr) << "the copy goes with the release";
    }
}

/* ---- drawing ---- */

constexpr int W = 600, H = 400;

// Draws into two 600 by 400 memory bitmaps. got holds the GUI's own drawing. want holds a
// reference drawn by hand with the engine, and the two are compared pixel by pixel.
struct MdDraw : MdView {
    BitmapPtr got, want;
    void SetUp() override {
        MdView::SetUp();
        if (HasFatalFailure()) return;
        n_gui_set_shape_mode(c(), 0);
        got = memory_bitmap(W, H);
        want = memory_bitmap(W, H);
        ASSERT_TRUE(got && want);
    }
    // Resets the target, so neither memory bitmap is still the drawing target when the fixture
    // releases them.
    void TearDown() override { al_set_target_bitmap(nullptr); }
    void draw_gui(ALLEGRO_BITMAP *into) {
        al_set_target_bitmap(into);
        // Both bitmaps are cleared to the same colour, so pixels neither drawing touches compare
        // equal.
        al_clear_to_color(al_map_rgb(1, 2, 3));
        n_gui_draw(c());
    }
    // Every pixel of [x0, x1) x [y0, y1) the same in both bitmaps; the first
    // difference is reported.
    void expect_same(int x0, int y0, int x1, int y1) {
        int differ = 0;
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++) {
                const Rgba g = rgba(al_get_pixel(got.get(), x, y)), w = rgba(al_get_pixel(want.get(), x, y));
                // Only red, green and blue are compared. Alpha is ignored.
                if (g.r != w.r || g.g != w.g || g.b != w.b) {
                    // Only the first difference is reported, to keep the output short. The total
                    // is checked below.
                    if (differ++ == 0) ADD_FAILURE() << "first difference at " << x << "," << y << ": " << g << " vs " << w;
                }
            }
        EXPECT_EQ(differ, 0);
    }
    // The pixels of `ink` in a rectangle of the drawn view: a check that the
    // comparison above compares something.
    int count(ALLEGRO_BITMAP *bmp, ALLEGRO_COLOR ink, int x0, int y0, int x1, int y1) {
        const Rgba k = rgba(ink);
        int n = 0;
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++) {
                const Rgba p = rgba(al_get_pixel(bmp, x, y));
                // Counts exact colour matches only. Anti-aliased edge pixels of other shades do
                // not count.
                n += p.r == k.r && p.g == k.g && p.b == k.b;
            }
        return n;
    }
};

// The view draws its text where the pointer code hit-tests it: the engine,
// drawn by hand at the padded corner with the view's style, selection and
// scroll, gives the same pixels over the text box. The same view with no
// text gives the frame under it.
TEST_F(MdDraw, ViewDrawsTheEngineOutputAtItsTextBox) {
    std::string tall;
    // Forty paragraphs of wrapping lines, far taller than the 160 px view, so the scrollbar
    // appears.
    for (int i = 0; i < 40; i++) tall += "Line " + std::to_string(i) + " of a document long enough to wrap.\n\n";
    struct Case {
        const char *name;
        std::string text;
        size_t sel_a, sel_b;
        float scroll;
        bool bar;
    } cases[] = {
        {"short", "# Title\n\n- one\n- two [link](http://a.example/)\n\n> quoted `code`", 3, 14, 0, false},
        {"tall, scrolled", tall, 40, 90, 37, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        n_gui_markdownview_set_text(c(), v, k.text.c_str());
        n_gui_markdownview_set_selection(c(), v, k.sel_a, k.sel_b);
        n_gui_markdownview_scroll_to(c(), v, k.scroll);
        draw_gui(got.get());
        const float pad = c()->style.textarea_padding;
        float X = 0, Y = 0, w = 0, h = 0;
        ASSERT_TRUE(n_gui_widget_screen_rect(c(), v, &X, &Y, &w, &h));
        const float inner_h = h - 2 * pad;
        // When the bar shows, the text is laid out narrower by the scrollbar's width.
        const float width = w - 2 * pad - (k.bar ? c()->style.scrollbar_size : 0);
        EXPECT_EQ(n_gui_markdownview_content_height(c(), v) > inner_h, k.bar);
        EXPECT_EQ(n_gui_markdownview_get_scroll(c(), v), k.scroll);
        if (k.bar) {  // where the pointer code looks for it
            EXPECT_GT(get(v)->vscroll_hot.w, 0.0f) << "the scrollbar is drawn and recorded for the pointer";
            EXPECT_NEAR(get(v)->vscroll_hot.x, X + w - c()->style.scrollbar_size, 0.5f);
        }
        // The view's content height equals the engine's height at that narrowed width, so the view
        // lays out at the width it draws with.
        EXPECT_EQ(n_gui_markdownview_content_height(c(), v),
                  n_gui_md_height(&md()->fonts, &md()->style, k.text.c_str(), width));

        const N_GUI_MD fonts = md()->fonts;
        const N_GUI_MD_STYLE style = md()->style;
        const ALLEGRO_COLOR sel = get(v)->theme.selection_color;
        // With an empty text the view draws only its frame. The engine's drawing is then put on
        // top, clipped to the text box and moved up by the scroll.
        n_gui_markdownview_set_text(c(), v, "");
        draw_gui(want.get());
        al_set_clipping_rectangle(static_cast<int>(X + pad), static_cast<int>(Y + pad), static_cast<int>(ceilf(width)),
                                  static_cast<int>(ceilf(inner_h)));
        (void)n_gui_md_draw_ex(&fonts, &style, k.text.c_str(), k.sel_a, k.sel_b, X + pad, Y + pad - k.scroll, width,
                               sel);
        al_reset_clipping_rectangle();
        // The comparison runs from the view's left edge to the right edge of the text box, over
        // the full height. Frame, padding and text are checked, and the scrollbar column is left
        // out.
        expect_same(static_cast<int>(X), static_cast<int>(Y), static_cast<int>(X + pad + width),
                    static_cast<int>(Y + h));
        const int x0 = static_cast<int>(X + pad), y0 = static_cast<int>(Y + pad);
        const int x1 = static_cast<int>(X + pad + width), y1 = static_cast<int>(Y + pad + inner_h);
        EXPECT_GT(count(got.get(), style.text_color, x0, y0, x1, y1), 50) << "text drawn";
        // and the selection was part of what matched: without it the box differs
        draw_gui(want.get());
        al_set_clipping_rectangle(x0, y0, x1 - x0, y1 - y0);
        (void)n_gui_md_draw_ex(&fonts, &style, k.text.c_str(), 0, 0, X + pad, Y + pad - k.scroll, width, sel);
        al_reset_clipping_rectangle();
        int differ = 0;
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++)
                differ += rgba(al_get_pixel(got.get(), x, y)).r != rgba(al_get_pixel(want.get(), x, y)).r ||
                          rgba(al_get_pixel(got.get(), x, y)).b != rgba(al_get_pixel(want.get(), x, y)).b;
        EXPECT_GT(differ, 20) << "the selection is tinted";
        // nothing outside the box: the rows under the padding hold no text
        EXPECT_EQ(count(got.get(), style.text_color, x0, static_cast<int>(Y + h - pad) + 1, x1, static_cast<int>(Y + h) - 1),
                  0);
    }
}

TEST_F(MdDraw, StyleFollowsTheThemeUntilTheCallerTakesIt) {
    n_gui_markdownview_set_text(c(), v, "plain words");
    get(v)->theme.text_normal = al_map_rgb(200, 30, 40);
    draw_gui(got.get());
    EXPECT_EQ(rgba(md()->style.text_color), rgba(al_map_rgb(200, 30, 40)));
    float X = 0, Y = 0, w = 0, h = 0;
    ASSERT_TRUE(n_gui_widget_screen_rect(c(), v, &X, &Y, &w, &h));
    EXPECT_GT(count(got.get(), al_map_rgb(200, 30, 40), static_cast<int>(X), static_cast<int>(Y),
                    static_cast<int>(X + w), static_cast<int>(Y + h)),
              20);
    // Writing through the style pointer takes the style from the theme. Later draws keep the
    // caller's colour, and no pixel of the theme colour remains.
    n_gui_markdownview_style(c(), v)->text_color = al_map_rgb(20, 220, 40);
    draw_gui(got.get());
    EXPECT_EQ(rgba(md()->style.text_color), rgba(al_map_rgb(20, 220, 40))) << "the caller's colour lasts";
    EXPECT_EQ(count(got.get(), al_map_rgb(200, 30, 40), static_cast<int>(X), static_cast<int>(Y),
                    static_cast<int>(X + w), static_cast<int>(Y + h)),
              0);
}

/* ---- progress bar and custom widget ---- */

TEST_F(MdView, ProgressValueIsClampedAndItsTextCut) {
    // A 100 by 10 bar at (0, 200).
    const int p = n_gui_add_progressbar(c(), win, 0, 200, 100, 10);
    // Values are clamped into [0, 1], and NaN becomes 0.
    const float cases[][2] = {{1.7f, 1}, {-0.2f, 0}, {0.25f, 0.25f}, {std::nanf(""), 0}, {1, 1}, {0, 0}};
    for (const auto &k : cases) {
        n_gui_progressbar_set_value(c(), p, k[0]);
        EXPECT_EQ(n_gui_progressbar_get_value(c(), p), k[1]) << k[0];
    }
    const std::string longer(5000, 'p');
    n_gui_progressbar_set_text(c(), p, longer.c_str());
    // A 5000-byte text is cut to 4095 bytes.
    EXPECT_EQ(strlen(data<N_GUI_PROGRESSBAR_DATA>(p)->text), 4095u);
    n_gui_progressbar_set_text(c(), p, "copying 3 of 5");
    EXPECT_STREQ(data<N_GUI_PROGRESSBAR_DATA>(p)->text, "copying 3 of 5");
    n_gui_progressbar_set_text(c(), p, nullptr);
    EXPECT_STREQ(data<N_GUI_PROGRESSBAR_DATA>(p)->text, "");
    // The bar is created disabled.
    EXPECT_EQ(get(p)->enabled, 0) << "takes no input";
}

TEST_F(MdView, CustomWidgetHearsThePointerAndIsToldOfItsEnd) {
    static void *destroyed_with = nullptr;
    static N_GUI_CUSTOM_MOUSE_EVENT seen{};
    static void *seen_user = nullptr;
    int user = 0, mouse_user = 0;
    // No draw callback. &user is the user data handed to the destroy callback.
    const int cu = n_gui_add_custom(c(), win, nullptr, &user, 100, 200, 50, 50);
    n_gui_custom_set_mouse(c(), cu,
                           [](int, const N_GUI_CUSTOM_MOUSE_EVENT *ev, void *ud) {
                               seen = *ev;
                               seen_user = ud;
                               return 1;
                           },
                           &mouse_user);
    n_gui_custom_set_destroy(c(), cu, [](void *ud) { destroyed_with = ud; });
    float X = 0, Y = 0, w = 0, h = 0;
    ASSERT_TRUE(n_gui_widget_screen_rect(c(), cu, &X, &Y, &w, &h));
    ALLEGRO_EVENT ev{};
    ev.type = ALLEGRO_EVENT_MOUSE_BUTTON_DOWN;
    // Pressed 7 and 9 px inside the widget. The callback receives these as coordinates relative to
    // the widget's corner, not as screen positions.
    ev.mouse.x = static_cast<int>(X) + 7, ev.mouse.y = static_cast<int>(Y) + 9, ev.mouse.button = 1;
    (void)n_gui_process_event(c(), &ev);
    EXPECT_EQ(seen.type, 1);
    EXPECT_EQ(seen.button, 1);
    EXPECT_EQ(seen.x, 7.0f);
    EXPECT_EQ(seen.y, 9.0f);
    EXPECT_EQ(seen_user, &mouse_user);
    destroyed_with = nullptr;
    // Releasing the context destroys its widgets. The destroy callback gets the user data given at
    // creation, not the mouse callback's data.
    ctx.reset();
    EXPECT_EQ(destroyed_with, &user) << "called with the draw user data";
}

}  // namespace
