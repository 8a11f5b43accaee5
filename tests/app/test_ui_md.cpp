// The markdown pass on memory bitmaps with the real DejaVu fonts (and the
// built-in 8-pixel font where exact positions make a case plain): atom
// counts, copies, words, hit-testing and positions as tables; references
// and links; heights of every block kind; tables that scroll; colours,
// strikethrough and underline; draw runs that never split a character.
#include "test_ui_md_support.h"
#include "ui_md_internal.h"
#include "ui_textfield.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

using namespace mdtest;

namespace {

const char *const TABLE = "| a | b |\n|---|---|\n| c | d |";

struct Md : MdTest {
    std::string copy(const char *text, int md, size_t a, size_t b, size_t cap = 256) {
        std::vector<char> buf(cap + 1, '\x7f');
        const size_t n = ui_md_copy_range(&f, text, cache(), md, a, b, buf.data(), cap);
        if (cap == 0) {
            EXPECT_EQ(n, 0u);
            EXPECT_EQ(buf[0], '\x7f') << "nothing is written into no room";
            return "";
        }
        EXPECT_EQ(n, strlen(buf.data())) << "the result is the bytes written";
        EXPECT_LT(n, cap);
        return std::string(buf.data(), n);
    }
};

/* ---- atoms ---- */

TEST_F(Md, AtomCounts) {
    struct Case {
        const char *text;
        int md;
        bool with_cache;
        size_t want;
    };
    const Case kCases[] = {
        {"hello world", 1, true, 11},
        {"h\xC3\xA9llo w\xC3\xB6rld", 1, true, 11},  // héllo wörld
        {"**bold** text", 1, true, 9},                // markers are no atoms
        {"- one\n- two", 1, true, 6},                 // nor are bullets
        {"1. a\n7. b", 1, true, 2},
        {":grin: hi", 1, true, 4},                    // a known shortcode is one atom
        {":grin: hi", 1, false, 9},                   // without a cache it is text
        {":nope: hi", 1, true, 9},
        {":grin::smile:", 0, true, 2},
        {"", 1, true, 0},
        {"", 0, true, 0},
        {"# Title", 1, true, 5},
        {"> quoted", 1, true, 6},
        {"```\nab\ncd\n```", 1, true, 5},             // the code's newline is an atom
        {"```\n:grin:\n```", 1, true, 6},             // a code block has no emoji
        {TABLE, 1, true, 4},
        {"**bold**", 0, true, 8},                     // plain: every byte shows
        {"a\nb", 0, true, 3},
        {"a\xFF" "b", 0, true, 3},                    // a malformed byte is one atom
        {"[t](http://x.org)", 1, true, 1},
        {"x @bob #general", 1, true, 15},             // references change kinds, not counts
    };
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.text);
        EXPECT_EQ(ui_md_atom_count(&f, k.text, k.with_cache ? cache() : nullptr, k.md), k.want);
    }
    EXPECT_EQ(ui_md_atom_count(nullptr, "hello", cache(), 1), 0u);
    ui_md_fonts none{};
    EXPECT_EQ(ui_md_atom_count(&none, "hello", cache(), 1), 0u) << "no regular font, no pass";
}

TEST_F(Md, CopyRanges) {
    struct Case {
        const char *name, *text;
        int md;
        size_t a, b, cap;
        std::string want;
    };
    const Case kCases[] = {
        {"prefix", "hello world", 1, 0, 5, 256, "hello"},
        {"reversed range", "hello world", 1, 11, 6, 256, "world"},
        {"markers left out", "**bold** text", 1, 0, 4, 256, "bold"},
        {"code span", "a `code` b", 1, 0, 8, 256, "a code b"},
        {"list items on lines of their own", "- one\n- two", 1, 0, 6, 256, "one\ntwo"},
        {"blocks on lines of their own", "# Head\n\npara", 1, 0, 8, 256, "Head\npara"},
        {"table cells", TABLE, 1, 0, 4, 256, "a\nb\nc\nd"},
        {"two-byte characters", "h\xC3\xA9llo w\xC3\xB6rld", 1, 0, 5, 256, "h\xC3\xA9llo"},
        {"never cuts a character", "h\xC3\xA9llo", 1, 0, 5, 4, "h\xC3\xA9"},
        {"an emoji copies its shortcode", ":grin: hi", 1, 0, 1, 256, ":grin:"},
        {"plain emoji and newline", ":smile:\nx", 0, 0, 3, 256, ":smile:\nx"},
        {"a malformed byte copies as shown", "a\xFF" "b", 0, 0, 3, 256, "a\xEF\xBF\xBD" "b"},
        {"references copy their text", "hi @bob", 1, 3, 7, 256, "@bob"},
        {"past the end", "abc", 1, 1, 99, 256, "bc"},
        {"empty range", "abc", 1, 2, 2, 256, ""},
        {"room for the terminator only", "abc", 1, 0, 3, 1, ""},
        // The copy is a prefix of the whole: a shortcode that does not fit
        // ends it, though the "c" after it would still fit.
        {"stops at the first piece that does not fit", "ab:grin:c", 1, 0, 4, 4, "ab"},
        {"a separating newline that does not fit ends it too", "- one\n- two", 1, 0, 6, 4, "one"},
    };
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(copy(k.text, k.md, k.a, k.b, k.cap), k.want);
    }
    copy("abc", 1, 0, 3, 0);
    EXPECT_EQ(ui_md_copy_range(&f, "abc", cache(), 1, 0, 3, nullptr, 8), 0u);
}

TEST_F(Md, CopiesOfEveryCapacityArePrefixesOfTheWhole) {
    const char *text = "**Tea** at :grin: five\n\n- caf\xC3\xA9 :smile:\n- \xE6\x97\xA5\xE6\x9C\xAC\n\n| x | y |\n|---|---|\n| 1 | :wink: |";
    const size_t n = ui_md_atom_count(&f, text, cache(), 1);
    const std::string whole = copy(text, 1, 0, n, 4096);
    ASSERT_EQ(whole, "Tea at :grin: five\ncaf\xC3\xA9 :smile:\n\xE6\x97\xA5\xE6\x9C\xAC\nx\ny\n1\n:wink:");
    for (size_t cap = 1; cap <= whole.size() + 1; cap++) {
        SCOPED_TRACE(cap);
        const std::string part = copy(text, 1, 0, n, cap);
        EXPECT_EQ(whole.compare(0, part.size(), part), 0) << part;
        EXPECT_TRUE(valid_utf8(part));
    }
}

TEST_F(Md, WordAt) {
    struct Case {
        const char *text;
        size_t index;
        bool found;
        size_t start, end;
    };
    const Case kCases[] = {
        {"hello world", 2, true, 0, 5},
        {"hello world", 5, true, 0, 5},   // on the space: the word before
        {"hello world", 11, true, 6, 11}, // the end: the word before
        {"dog, with", 1, true, 0, 3},
        {"dog, with", 3, true, 0, 3},     // on the comma: the word before
        {"dog, with", 4, false, 0, 0},    // a space after a comma: nothing
        {"dog, with", 5, true, 5, 9},
        {"a (b) c", 3, true, 3, 4},
        {":grin:x y", 0, true, 0, 2},     // an emoji is part of a word
        {"\xE6\x97\xA5\xE6\x9C\xAC go", 1, true, 0, 2},
        {"**bold** text", 0, true, 0, 4},
        {"- one\n- two", 4, true, 3, 6},  // list items are words apart
        {"- one\n- two", 3, true, 0, 3},  // between them: the end of the first
        {"hello", 6, false, 0, 0},
        {"", 0, false, 0, 0},
        {"  ", 1, false, 0, 0},
    };
    for (const Case &k : kCases) {
        SCOPED_TRACE(std::string(k.text) + " @" + std::to_string(k.index));
        size_t s = 99, e = 99;
        ASSERT_EQ(ui_md_word_at(&f, k.text, cache(), 1, k.index, &s, &e), k.found ? 1 : 0);
        if (k.found) {
            EXPECT_EQ(s, k.start);
            EXPECT_EQ(e, k.end);
        } else {
            EXPECT_EQ(s, 99u) << "nothing is written when nothing is found";
        }
    }
}

/* ---- points and positions ---- */

TEST_F(Md, IndexAtPoints) {
    // built-in font: 8 pixels a character and a line, the text at (10, 20)
    struct Case {
        const char *name, *text;
        float width, px, py;
        size_t want;
    };
    const Case kCases[] = {
        {"left of the text", "hello world", 1000, 0, 24, 0},
        {"left half of a character", "hello world", 1000, 10 + 8 + 3, 24, 1},
        {"right half of a character", "hello world", 1000, 10 + 8 + 5, 24, 2},
        {"right of the line", "hello world", 1000, 500, 24, 11},
        {"below the text", "hello world", 1000, 30, 500, 11},
        {"above the text", "hello world", 1000, 30, 0, 0},
        {"second wrapped line", "hello world", 48, 10 + 8 + 5, 20 + 8 + 4, 8},
        {"right of the first wrapped line: its end", "hello world", 48, 100, 24, 5},
        {"the bullet of a list is not selectable", "- one\n- two", 1000, 10, 20 + 8 + 4, 3},
        {"the gap between blocks belongs to the next", "a\n\nb", 1000, 100, 20 + 8 + 1, 1},
    };
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(ui_md_index_at(&f8, k.text, cache(), 1, 10, 20, k.width, k.px, k.py), k.want);
    }
}

TEST_F(Md, IndexPositions) {
    ALLEGRO_FONT *r = fonts.regular.get();
    const float line = lh(r), hello = char_sum(r, "hello "), x0 = 10, y0 = 20;
    struct Case {
        const char *name, *text;
        int md;
        size_t index;
        float width;
        bool placed;
        float x, y;
    };
    const Case kCases[] = {
        {"start", "hello world", 1, 0, 1000, true, x0, y0},
        {"after the space", "hello world", 1, 6, 1000, true, x0 + hello, y0},
        {"end", "hello world", 1, 11, 1000, true, x0 + char_sum(r, "hello world"), y0},
        {"past the end", "hello world", 1, 12, 1000, false, 0, 0},
        {"exactly wide enough for \"hello \": the next word wraps", "hello world", 1, 7, hello, true,
         x0 + char_sum(r, "w"), y0 + line},
        {"the space a line ended at: that line's end", "hello world", 1, 5, hello, true, x0 + char_sum(r, "hello"), y0},
        {"a newline: the end of its line", "a\nb", 0, 1, 1000, true, x0 + char_sum(r, "a"), y0},
        {"after a final newline: the empty line", "a\n", 0, 2, 1000, true, x0, y0 + line},
        {"an empty text has no atom to place", "", 0, 0, 1000, false, 0, 0},
    };
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.name);
        float ox = -1, oy = -1;
        ASSERT_EQ(ui_md_index_pos(&f, k.text, cache(), k.md, k.index, &ox, x0, y0, k.width, &oy), k.placed ? 1 : 0);
        if (!k.placed) continue;
        EXPECT_FLOAT_EQ(ox, k.x);
        EXPECT_FLOAT_EQ(oy, k.y);
    }
}

/* ---- heights ---- */

TEST_F(Md, HeightsOfEveryBlockKind) {
    const float line = lh(fonts.regular.get()), gap = 0.28f * line;
    struct Case {
        const char *text;
        int md;
        float want;
    };
    const Case kCases[] = {
        {"", 1, line},
        {"", 0, line},
        {"hello", 1, line},
        {"one\n\ntwo", 1, 2 * line + gap},
        {"- a\n- b\n- c", 1, 3 * line},  // items follow with no gap
        {"# Big", 1, lh(fonts.h1.get())},
        {"### Small", 1, lh(fonts.h3.get())},
        {"#### Smaller", 1, lh(fonts.bold.get())},  // levels past 3 use bold
        {"```\nx\ny\n```", 1, 2 * line},
        {"> a\n\nb", 1, 2 * line + gap},
        {"line one\nline two", 1, 2 * line},
        {"**a**\n\n```\ncode\n```\n\n> q", 1, 3 * line + 2 * gap},
    };
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.text);
        EXPECT_FLOAT_EQ(k.md ? ui_md_height(&f, k.text, cache(), 400) : ui_md_height_plain(&f, k.text, cache(), 400),
                        k.want);
    }
    // drawing lays out the same lines the measure counted
    BitmapPtr bmp = memory_bitmap(420, 300);
    al_set_target_bitmap(bmp.get());
    const char *text = "A paragraph long enough to wrap over a few lines at this width, with **bold** words.\n\n- item";
    EXPECT_EQ(ui_md_draw(&f, text, cache(), 0, 0, 0, 0, 0, 160, nullptr), ui_md_height(&f, text, cache(), 160));
    EXPECT_GT(ui_md_height(&f, text, cache(), 160), 4 * line);
    // exactly, wherever it is drawn: the chat view lays rows out by measured heights
    std::string blocks;
    for (int i = 0; i < 60; i++) blocks += "para\n\n";
    const float measured = ui_md_height(&f, blocks.c_str(), cache(), 160);
    for (float y : {5.0f, 7.3f, 123.1f, 1000.7f}) {
        SCOPED_TRACE(y);
        EXPECT_EQ(ui_md_draw(&f, blocks.c_str(), cache(), 0, 0, 0, 0, y, 160, nullptr), measured);
    }
}

/* ---- references and links ---- */

// Atoms take their widths from the glyph tables; the figure must be the
// width of the character measured alone, or layout and drawing part ways.
// A zero-width space takes none, whatever glyph (a box) a font has for it.
TEST_F(Md, AtomWidthsAreTheCharactersMeasuredAlone) {
    std::string text;
    for (uint32_t cp = 0x20; cp < 0x500; cp++) {
        char b[4];
        text.append(b, ui_utf8_encode(cp, b));
    }
    text += "\xE2\x80\xA6\xE2\x80\xA2\xE6\x97\xA5\xF0\x9F\x98\x80\xEF\xBF\xBD\xE2\x80\x8B";  // … • 日 😀 U+FFFD U+200B
    struct Face {
        const char *name;
        ALLEGRO_FONT *font;
    };
    const Face kFaces[] = {{"regular", fonts.regular.get()}, {"bold", fonts.bold.get()},
                           {"italic", fonts.italic.get()},   {"bold italic", fonts.bold_italic.get()},
                           {"mono", fonts.mono.get()},       {"heading", fonts.h1.get()},
                           {"built-in", fonts.b8.get()}};
    std::vector<ui_md_atom> atoms(text.size());
    for (const Face &face : kFaces) {
        SCOPED_TRACE(face.name);
        md_seg seg{&f, nullptr, face.font, nullptr, 16, UI_MD_PLAIN, 0, 0, 1};
        const size_t n = md_build_seg(seg, text.data(), text.size(), atoms.data(), 0, atoms.size());
        ASSERT_EQ(n, 0x500u - 0x20u + 6u);
        int differ = 0;
        for (size_t i = 0; i < n; i++)
            differ += atoms[i].width != (std::strcmp(atoms[i].text, "\xE2\x80\x8B") ? tw(face.font, atoms[i].text) : 0.0f);
        EXPECT_EQ(differ, 0);
    }
}

TEST_F(Md, ReferencesAndMentionsTakeTheirKinds) {
    // kinds per atom: 0 plain, 2 conversation, 3 mention, 4 mention of me
    struct Case {
        const char *text, *kinds;
    };
    const Case kCases[] = {
        {"#general hi", "22222222000"},
        {"@me.", "4440"},              // a trailing "." is no part of the name
        {"@Bob-", "33330"},
        {"(@bob)", "033330"},
        {"x@bob", "00000"},            // after a name character: an address, no mention
        {"@@bob", "00000"},
        {"@ab", "000"},                // unknown to the callback
        {"#nope", "00000"},
        {"@", "0"},
    };
    md_seg seg{&f, nullptr, fonts.regular.get(), nullptr, 16, UI_MD_PLAIN, 0, 1, 1};
    // each atom's kind as a digit; the first atom's link
    const auto kinds = [](const md_seg &with, const char *text, const char **link) {
        ui_md_atom atoms[32];
        const size_t n = md_build_seg(with, text, strlen(text), atoms, 0, 32);
        std::string got;
        for (size_t i = 0; i < n; i++) got += static_cast<char>('0' + atoms[i].kind);
        *link = n ? atoms[0].link : nullptr;
        return got;
    };
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.text);
        const char *link = nullptr;
        const std::string got = kinds(seg, k.text, &link);
        EXPECT_EQ(got, k.kinds);
        if (got[0] == '2') {
            EXPECT_STREQ(link, CONV_LINK);
        }
    }
    // at the start of a run, the atom before decides
    ui_md_atom atoms[16];
    struct Before {
        const char *text;
        const quorvane_emoji_cache *cache;
        uint8_t kind;
    };
    const Before kBefore[] = {{" ", nullptr, 3}, {"(", nullptr, 3}, {"x", nullptr, 0}, {"\xC3\xA9", nullptr, 0},
                              {":grin:", cache(), 0}};
    for (const Before &k : kBefore) {
        SCOPED_TRACE(k.text);
        md_seg first = seg;
        first.cache = k.cache;
        size_t n = md_build_seg(first, k.text, strlen(k.text), atoms, 0, 16);
        ASSERT_EQ(n, 1u);
        n = md_build_seg(seg, "@bob", 4, atoms, n, 16);
        EXPECT_EQ(atoms[1].kind, k.kind);
    }
    // names of several words, where the callback knows them ("Me Myself"
    // the signed-in user's), draw whole; otherwise the first word is ref's
    ui_md_fonts words = f;
    words.ref_words = [](void *, const char *text, size_t avail, int *kind) -> size_t {
        for (const char *name : {"Ann Lee", "Me Myself"}) {
            const size_t n = strlen(name);
            if (avail < n || strncasecmp(text, name, n) != 0 || (avail > n && text[n] != ' ' && text[n] != ',')) continue;
            *kind = name[0] == 'M' ? 3 : 2;
            return n;
        }
        return 0;
    };
    const Case kWords[] = {
        {"@Ann Lee, hi", "333333330000"},
        {"@ann lee", "33333333"},
        {"@Ann Leeds", "3333000000"},        // the name does not end where the text's word does
        {"@me myself", "4444444444"},
        {"@me", "444"},                      // one word: ref's alone
        {"x@Ann Lee", "000000000"},
    };
    md_seg wseg = seg;
    wseg.fonts = &words;
    for (const Case &k : kWords) {
        SCOPED_TRACE(k.text);
        const char *link = nullptr;
        EXPECT_EQ(kinds(wseg, k.text, &link), k.kinds);
    }
    // a full array stops building silently
    EXPECT_EQ(md_build_seg(seg, "abcdef", 6, atoms, 0, 4), 4u);
    // without resolving, the callback is never asked
    fonts.refs.calls = 0;
    seg.refs = 0;
    md_build_seg(seg, "@bob #general", 13, atoms, 0, 16);
    EXPECT_EQ(fonts.refs.calls, 0);
}

TEST_F(Md, LinksUnderAPoint) {
    // built-in font: the text at (0, 0), 8 pixels a character
    struct Case {
        const char *name, *text;
        int md;
        float px, py;
        size_t cap;
        int found, disguised;
        const char *target;
    };
    const Case kCases[] = {
        {"an autolink", "see http://x.org now", 1, 8 * 6, 4, 64, 1, 0, "http://x.org"},
        {"a link whose text is not its target", "[click](http://y.org)", 1, 8 * 2, 4, 64, 1, 1, "http://y.org"},
        {"beside the link", "see http://x.org now", 1, 8 * 1, 4, 64, 0, 0, ""},
        {"right of the text", "see http://x.org", 1, 8 * 30, 4, 64, 0, 0, ""},
        {"below the line", "see http://x.org", 1, 8 * 6, 12, 64, 0, 0, ""},
        {"a target that does not fit is not cut", "http://x.org", 1, 8, 4, 12, 0, 0, ""},
        {"a conversation reference", "go #general", 1, 8 * 5, 4, 64, 1, 0, CONV_LINK},
        {"no references in code", "go `#general`", 1, 8 * 5, 4, 64, 0, 0, ""},
        {"a reference inside a link is the link", "[#general](http://z.org)", 1, 8 * 2, 4, 64, 1, 1, "http://z.org"},
        {"plain text has no markdown links", "http://x.org", 0, 8 * 2, 4, 64, 0, 0, ""},
        {"but plain text has references", "#general", 0, 8 * 2, 4, 64, 1, 0, CONV_LINK},
    };
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.name);
        char buf[64];
        memset(buf, 'x', sizeof buf);
        int disguised = -1;
        const int found = k.md ? ui_md_link_at(&f8, k.text, cache(), buf, k.cap, &disguised, 0, 0, 1000, k.px, k.py)
                               : ui_md_link_at_plain(&f8, k.text, cache(), buf, k.cap, 0, 0, 1000, k.px, k.py);
        EXPECT_EQ(found, k.found);
        EXPECT_STREQ(buf, k.target);
        if (k.md) {
            EXPECT_EQ(disguised, k.disguised);
        }
    }
}

/* ---- tables ---- */

struct TableLog {
    struct Call {
        int number, draw, on_accent;
        float x, y, visible, body, content, bar;
    };
    std::vector<Call> calls;
    float answer = 0;
    static float cb(void *user, int number, int draw, int on_accent, float x, float y, float visible, float body,
                    float content, float bar) {
        auto *self = static_cast<TableLog *>(user);
        self->calls.push_back({number, draw, on_accent, x, y, visible, body, content, bar});
        return self->answer;
    }
};

TEST_F(Md, WideTablesScrollThroughTheCallback) {
    TableLog log;
    ui_md_fonts tf = f8;  // 8 pixels a line: inset 2.8, narrowest column 12
    tf.table = &TableLog::cb, tf.user = &log;
    const float line = 8, pad = 0.35f * line;
    const char *narrow = "| a | bb |\n|---|---|\n| c | d |";
    // columns: max(12, content + 2 inset + 1): 12 and 16 + 6.6 = 22.6; two rows of 8 + 2 insets
    EXPECT_FLOAT_EQ(ui_md_height(&tf, narrow, cache(), 300), 2 * (line + 2 * pad));
    EXPECT_TRUE(log.calls.empty()) << "a table that fits asks for no scroll offset";

    // Both columns of the first table are wider than the box, so each is
    // the box's width; its body row wraps to two lines in both cells.
    const char *wide = "| a | b |\n|---|---|\n| a long cell of text | another long cell |\n\n| x |\n|---|\n| y |\n\n"
                       "| second wide table | with wide cells |\n|---|---|\n| 1 | 2 |";
    log.answer = 1e9f;  // an offset past the end is limited to it
    BitmapPtr bmp = memory_bitmap(200, 200);
    al_set_target_bitmap(bmp.get());
    al_clear_to_color(al_map_rgb(0, 0, 0));
    ui_md_draw(&tf, wide, cache(), 250, 250, 250, 5, 7, 100, nullptr);  // white is the on-accent colour
    ASSERT_EQ(log.calls.size(), 2u) << "the narrow table in the middle does not scroll";
    const TableLog::Call c = log.calls[0];  // a copy: the log grows below
    EXPECT_EQ(c.number, 0);
    EXPECT_EQ(log.calls[1].number, 2) << "tables count from 0 in the message, scrolling or not";
    EXPECT_EQ(c.draw, 1);
    EXPECT_EQ(c.on_accent, 0);
    EXPECT_FLOAT_EQ(c.x, 5);
    EXPECT_FLOAT_EQ(c.y, 7);
    EXPECT_FLOAT_EQ(c.visible, 100);
    EXPECT_FLOAT_EQ(c.content, 200);
    EXPECT_FLOAT_EQ(c.body, (line + 2 * pad) + (2 * line + 2 * pad));
    EXPECT_FLOAT_EQ(c.bar, 0.5f * line);
    EXPECT_FLOAT_EQ(ui_md_height(&tf, "| a | b |\n|---|---|\n| a long cell of text | another long cell |", cache(), 100),
                    c.body + c.bar);
    // Nothing of the table is drawn outside its visible box, and the
    // offset, limited to 100, shows the second column inside it.
    const int body_bottom = 7 + static_cast<int>(c.body);
    const Rgba black{0, 0, 0, 255};
    EXPECT_EQ(count_colour(bmp.get(), black, 106, 0, 200, body_bottom), (200 - 106) * body_bottom);
    EXPECT_LT(count_colour(bmp.get(), black, 5, 7, 105, body_bottom), 100 * (body_bottom - 7));

    // the offset moves the cells under a point too
    const char *one = "| a | b |\n|---|---|\n| a long cell of text | another long cell |";
    log.answer = 0;
    EXPECT_EQ(ui_md_index_at(&tf, one, cache(), 1, 5, 7, 100, 8, 12), 0u);
    log.answer = 100;
    EXPECT_EQ(ui_md_index_at(&tf, one, cache(), 1, 5, 7, 100, 8, 12), 1u) << "the point lies right of the scrolled-away \"a\"";
    EXPECT_EQ(log.calls.back().draw, 0) << "queries do not ask to record the table";
    // a link in a cell is found only inside the visible box
    const char *linked = "| [far](http://far.org) | b |\n|---|---|\n| a long cell of text | another long cell |";
    char buf[64];
    log.answer = 0;
    EXPECT_EQ(ui_md_link_at(&tf, linked, cache(), buf, sizeof buf, nullptr, 5, 7, 100, 5 + 2.8f + 4, 7 + 2.8f + 4), 1);
    log.answer = 100;
    EXPECT_EQ(ui_md_link_at(&tf, linked, cache(), buf, sizeof buf, nullptr, 5, 7, 100, 5 + 2.8f + 4 - 100, 7 + 2.8f + 4), 0)
        << "scrolled out of the box, the link cannot be clicked";
}

TEST_F(Md, TableWithFewerCellsThanColumnsHasAnEmptyBody) {
    // The parser pads rows, so such a table only comes from a document made by hand.
    N_MARKDOWN_INLINE span{const_cast<char *>("lonely"), nullptr, 0};
    N_MARKDOWN_INLINE_LIST cells[1] = {{&span, 1}};
    N_MARKDOWN_BLOCK block{};
    block.type = N_MD_TABLE;
    block.items = cells;
    block.item_count = 1;
    block.columns = 3;
    N_MARKDOWN doc{&block, 1};
    const uint8_t white[3] = {255, 255, 255};
    BitmapPtr bmp = memory_bitmap(300, 60);
    al_set_target_bitmap(bmp.get());
    al_clear_to_color(al_map_rgb(0, 0, 0));
    ui_md_atom_query q{};
    q.kind = UI_MD_Q_COUNT;
    const float h = md_run_doc(&f, &doc, nullptr, white, 1, 0, 0, 300, cache(), nullptr, nullptr, &q);
    EXPECT_FLOAT_EQ(h, lh(fonts.regular.get()));
    EXPECT_EQ(q.base, 0u) << "no cell is laid out";
    EXPECT_EQ(count_colour(bmp.get(), Rgba{0, 0, 0, 255}, 0, 0, 300, 60), 300 * 60) << "nothing is drawn";
}

/* ---- drawing ---- */

TEST_F(Md, KindColoursFollowTheBubble) {
    const uint8_t *text = ui_col(UI_COL_TEXT);
    struct Case {
        uint8_t kind;
        const uint8_t *on_plain, *on_accent;
    };
    const Case kCases[] = {
        {UI_MD_PLAIN, text, ui_col(UI_COL_ON_ACCENT)},
        {UI_MD_LINK, ui_col(UI_COL_LINK), ui_col(UI_COL_ON_ACCENT)},
        {UI_MD_CONV_REF, ui_col(UI_COL_LINK), ui_col(UI_COL_ON_ACCENT)},
        {UI_MD_MENTION, ui_col(UI_COL_ACCENT), ui_col(UI_COL_ON_ACCENT)},
        {UI_MD_MENTION_ME, ui_col(UI_COL_WARNING), ui_col(UI_COL_ON_ACCENT)},
    };
    for (const Case &k : kCases) {
        SCOPED_TRACE(static_cast<int>(k.kind));
        uint8_t got[3];
        md_col(k.kind, text, got);
        EXPECT_EQ(memcmp(got, k.on_plain, 3), 0);
        md_col(k.kind, ui_col(UI_COL_ON_ACCENT), got);
        EXPECT_EQ(memcmp(got, k.on_accent, 3), 0);
        md_col(k.kind, ui_col(UI_COL_ON_ACCENT_MUTED), got);
        EXPECT_EQ(memcmp(got, ui_col(UI_COL_ON_ACCENT_MUTED), 3), 0);
    }
}

// Relative luminance, for which of two colours is the lighter.
double luminance(const uint8_t *c) {
    return 0.2126 * ui_srgb_linear(c[0]) + 0.7152 * ui_srgb_linear(c[1]) + 0.0722 * ui_srgb_linear(c[2]);
}

// Quoted text is dimmed toward the surface it stands on: lighter than the
// body on a light surface, darker on a dark one, and still legible (3:1).
// Scaling the text colour down made dark text on a light theme darker than
// the body, a quote that stood out instead of receding.
TEST_F(Md, QuotesRecedeTowardTheirSurfaceInEveryTheme) {
    auto between = [](const uint8_t *quote, const uint8_t *body, const uint8_t *bg) {
        const double q = luminance(quote), b = luminance(body), s = luminance(bg);
        return (b < q && q < s) || (s < q && q < b);
    };
    struct Surface {
        int text, bg;
    } surfaces[] = {{UI_COL_TEXT, UI_COL_PANEL}, {UI_COL_ON_ACCENT, UI_COL_ACCENT},
                    {UI_COL_ON_ACCENT_MUTED, UI_COL_ACCENT}};
    for (int theme = 0; theme < UI_THEME_COUNT; theme++) {
        ui_theme_set(static_cast<unsigned>(theme));
        for (const Surface &s : surfaces) {
            SCOPED_TRACE(testing::Message() << ui_theme_name(theme) << ", text slot " << s.text);
            uint8_t quote[3];
            md_col(UI_MD_DIMMED, ui_col(s.text), quote);
            EXPECT_TRUE(between(quote, ui_col(s.text), ui_col(s.bg)));
            EXPECT_GE(ui_contrast(quote, ui_col(s.bg)), 3.0);
        }
    }

    // drawn: a quote block, a body paragraph and a one-line preview of a quote
    struct Case {
        const char *what;
        int theme, text, bg;
        bool light;
    } cases[] = {
        {"light panel", 1, UI_COL_TEXT, UI_COL_PANEL, true},
        {"dark panel", 0, UI_COL_TEXT, UI_COL_PANEL, false},
        {"light own bubble", 1, UI_COL_ON_ACCENT, UI_COL_ACCENT, false},
        {"dark own bubble", 0, UI_COL_ON_ACCENT, UI_COL_ACCENT, false},
    };
    BitmapPtr bmp = memory_bitmap(120, 48);
    ASSERT_TRUE(bmp);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ui_theme_set(static_cast<unsigned>(c.theme));
        const uint8_t *t = ui_col(c.text), *bg = ui_col(c.bg);
        al_set_target_bitmap(bmp.get());
        al_clear_to_color(al_map_rgb(bg[0], bg[1], bg[2]));
        // built-in font: the quote on row 0 behind its bar, the body 8 + 2.24 below
        ui_md_draw(&f8, "> quoted\n\nbody", cache(), t[0], t[1], t[2], 0, 0, 120, nullptr);
        ui_md_draw_line(&f8, t[0], t[1], t[2], nullptr, "> quoted", 0, 32, 0, 1, cache(), nullptr);
        // the pixel of a band that stands out most from the surface: its ink
        auto ink = [&](int x0, int y0, int x1, int y1) {
            std::array<uint8_t, 3> best{bg[0], bg[1], bg[2]};
            double far = 0;
            for (int y = y0; y < y1; y++)
                for (int x = x0; x < x1; x++) {
                    const Rgba p = px(bmp.get(), x, y);
                    const std::array<uint8_t, 3> rgb{static_cast<uint8_t>(p.r), static_cast<uint8_t>(p.g),
                                                     static_cast<uint8_t>(p.b)};
                    const double d = std::fabs(luminance(rgb.data()) - luminance(bg));
                    if (d > far) far = d, best = rgb;
                }
            return best;
        };
        const auto quote = ink(6, 0, 120, 8), body = ink(0, 10, 120, 20), preview = ink(0, 32, 120, 40);
        const auto bar = ink(0, 0, 2, 8);
        EXPECT_EQ(memcmp(body.data(), t, 3), 0) << "the body is drawn in the text colour";
        for (const auto &q : {quote, preview, bar}) {
            EXPECT_TRUE(between(q.data(), body.data(), bg));
            EXPECT_GE(ui_contrast(q.data(), bg), 3.0);
            if (c.light) {
                EXPECT_GT(luminance(q.data()), luminance(body.data())) << "lighter than the body";
            }
        }
        EXPECT_EQ(memcmp(quote.data(), preview.data(), 3), 0) << "previews dim quotes alike";
    }
}

TEST_F(Md, StrikethroughAndAccentUnderline) {
    // built-in font: ascent 8 (strike at y + 4.96), underline at y + 10
    BitmapPtr bmp = memory_bitmap(200, 60);
    al_set_target_bitmap(bmp.get());
    al_clear_to_color(al_map_rgb(0, 0, 0));
    const Rgba white{255, 255, 255, 255};
    ui_md_draw(&f8, "~~gone~~ kept", cache(), 255, 255, 255, 0, 0, 200, nullptr);
    // the strike covers "gone" whole (a line row of white across its 32 pixels) and not "kept"
    int struck_row = -1;
    for (int y = 0; y < 8; y++)
        if (count_colour(bmp.get(), white, 0, y, 32, y + 1) == 32) struck_row = y;
    EXPECT_EQ(struck_row, 4) << "at 0.62 of the ascent";
    EXPECT_LT(count_colour(bmp.get(), white, 40, 4, 72, 5), 32);

    al_clear_to_color(al_map_rgb(0, 0, 0));
    const uint8_t *on = ui_col(UI_COL_ON_ACCENT);
    ui_md_draw(&f8, "see http://x.org", cache(), on[0], on[1], on[2], 0, 20, 200, nullptr);
    const Rgba onc{on[0], on[1], on[2], 255};
    int under = -1;
    for (int y = 28; y < 32; y++)
        if (count_colour(bmp.get(), onc, 32, y, 32 + 12 * 8, y + 1) == 12 * 8) under = y;
    EXPECT_GE(under, 29) << "the link is underlined 2 pixels below the ascent";
    EXPECT_EQ(count_colour(bmp.get(), onc, 0, 28, 32, 32), 0) << "plain words and the space before are not";
    EXPECT_EQ(count_colour(bmp.get(), slot(UI_COL_LINK), 0, 20, 200, 30), 0) << "and nothing takes the link colour";
}

TEST_F(Md, EmojiDrawAtTheirPlaceAndSize) {
    BitmapPtr bmp = memory_bitmap(300, 100);
    al_set_target_bitmap(bmp.get());
    EmojiLog log;
    const ui_emoji_renderer r = log.renderer();
    ui_md_draw(&f8, "ab :grin: c\n\n# :smile:", cache(), 255, 255, 255, 10, 20, 300, &r);
    ASSERT_EQ(log.calls.size(), 2u);
    EXPECT_EQ(log.calls[0].name, "grin");
    EXPECT_FLOAT_EQ(log.calls[0].x, 10 + 3 * 8);
    EXPECT_FLOAT_EQ(log.calls[0].y, 20);
    EXPECT_FLOAT_EQ(log.calls[0].size, 8);
    EXPECT_EQ(log.calls[1].name, "smile");
    EXPECT_FLOAT_EQ(log.calls[1].y, 20 + 8 + 0.28f * 8);
    // a code block shows the shortcode as text
    log.calls.clear();
    ui_md_draw(&f8, "```\n:grin:\n```", cache(), 255, 255, 255, 10, 20, 300, &r);
    EXPECT_TRUE(log.calls.empty());
}

TEST_F(Md, SelectionPaintsTheRangeOnEveryLine) {
    BitmapPtr bmp = memory_bitmap(120, 40);
    al_set_target_bitmap(bmp.get());
    const Rgba black{0, 0, 0, 255}, hi{40, 90, 200, 255};
    al_clear_to_color(al_map_rgb(0, 0, 0));
    ui_md_draw_selection(&f8, "hello world", cache(), 1, 3, 3, 10, 10, 48, al_map_rgb(40, 90, 200));
    EXPECT_EQ(count_colour(bmp.get(), black, 0, 0, 120, 40), 120 * 40) << "an empty range paints nothing";
    // [3, 8) at width 48: "lo" on the first line, "wo" on the second; the space between is on no line
    ui_md_draw_selection(&f8, "hello world", cache(), 1, 8, 3, 10, 10, 48, al_map_rgb(40, 90, 200));
    EXPECT_EQ(px(bmp.get(), 10 + 24 + 8, 14), hi);
    EXPECT_EQ(px(bmp.get(), 10 + 24 - 1, 14), black);
    EXPECT_EQ(px(bmp.get(), 10 + 40, 14), black);
    EXPECT_EQ(px(bmp.get(), 10 + 8, 18 + 4), hi);
    EXPECT_EQ(px(bmp.get(), 10 + 16, 18 + 4), black);
    EXPECT_EQ(px(bmp.get(), 10 + 24, 10), slot(UI_COL_HANDLE)) << "outlined in the handle colour";
}

// Allegro's software renderer asserts on a line or a filled shape under an
// empty clipping rectangle: a message scrolled out of a list's band, or a
// table below the part of the bubble the clip leaves, draws nothing instead.
TEST_F(Md, NothingIsDrawnUnderAnEmptyClip) {
    BitmapPtr bmp = memory_bitmap(200, 100);
    al_set_target_bitmap(bmp.get());
    al_clear_to_color(al_map_rgb(0, 0, 0));
    const char *text = "~~gone~~ [x](http://x.org)\n\n> quote\n\n| a | b |\n|---|---|\n| c | d |";
    const char *table_low = "one\n\ntwo\n\nthree\n\n| a | b |\n|---|---|\n| c | d |";
    const uint8_t *on = ui_col(UI_COL_ON_ACCENT);
    al_set_clipping_rectangle(10, 10, 0, 0);
    const float h = ui_md_draw(&f, text, cache(), 255, 255, 255, 0, 0, 200, nullptr);
    EXPECT_EQ(h, ui_md_height(&f, text, cache(), 200)) << "the height is still measured";
    ui_md_draw(&f, text, cache(), on[0], on[1], on[2], 0, 0, 200, nullptr);
    ui_md_draw_selection(&f, text, cache(), 1, 0, 9, 0, 0, 200, al_map_rgb(40, 90, 200));
    EXPECT_GT(ui_md_draw_line(&f, 255, 255, 255, "Bob: ", text, 0, 0, 60, 1, cache(), nullptr), 0);
    al_set_clipping_rectangle(0, 0, 200, 30);
    ui_md_draw(&f, table_low, cache(), 255, 255, 255, 0, 0, 200, nullptr);
    al_reset_clipping_rectangle();
    EXPECT_EQ(count_colour(bmp.get(), Rgba{0, 0, 0, 255}, 0, 30, 200, 100), 200 * 70);
    // a table below the bitmap's bottom edge: its clip would start past it
    ui_md_draw(&f, TABLE, cache(), 255, 255, 255, 0, 130, 200, nullptr);
    // and a caller's clip past the edge
    al_set_clipping_rectangle(0, 150, 200, 40);
    ui_md_draw(&f, text, cache(), 255, 255, 255, 0, 150, 200, nullptr);
    ui_md_draw_selection(&f, text, cache(), 1, 0, 9, 0, 150, 200, al_map_rgb(40, 90, 200));
    ui_md_draw_line(&f, on[0], on[1], on[2], nullptr, text, 0, 150, 0, 1, cache(), nullptr);
    al_reset_clipping_rectangle();
    EXPECT_EQ(count_colour(bmp.get(), Rgba{0, 0, 0, 255}, 0, 30, 200, 100), 200 * 70);
}

/* ---- draw runs ---- */

struct Runs {
    std::vector<std::string> texts;
    std::vector<float> xs;
    static void add(void *user, const ui_md_atom *first, const char *text, size_t len, float x) {
        auto *self = static_cast<Runs *>(user);
        std::string piece(":");
        if (text) piece.assign(text, len);
        else piece.append(first->emoji->name).append(":");
        self->texts.push_back(piece);
        self->xs.push_back(x);
    }
};

TEST_F(Md, LongRunsAreSplitBetweenCharacters) {
    // 1,500 two-byte characters in one run: the font library takes at most
    // 1,023 bytes at once, and 1,023 would cut the 512th character in half.
    std::string text;
    for (int i = 0; i < 1500; i++) text += "\xC3\xA9";
    text += ":grin:ab";
    std::vector<ui_md_atom> atoms(text.size());
    md_seg seg{&f, cache(), fonts.regular.get(), nullptr, 19, UI_MD_PLAIN, 0, 0, 1};
    const size_t n = md_build_seg(seg, text.data(), text.size(), atoms.data(), 0, atoms.size());
    ASSERT_EQ(n, 1503u);
    Runs runs;
    md_line_runs(atoms.data(), 0, n, 100, Runs::add, &runs);
    // 511 characters (1,022 bytes) fit a run of at most 1,023; the 512th would not
    ASSERT_EQ(runs.texts.size(), 5u);
    EXPECT_EQ(runs.texts[0].size(), 1022u);
    EXPECT_EQ(runs.texts[1].size(), 1022u);
    EXPECT_EQ(runs.texts[2].size(), 3000u - 2044u);
    EXPECT_EQ(runs.texts[3], ":grin:");
    EXPECT_EQ(runs.texts[4], "ab");
    EXPECT_EQ(runs.texts[0] + runs.texts[1] + runs.texts[2], text.substr(0, 3000)) << "nothing is cut or lost";
    for (int i = 0; i < 3; i++) EXPECT_TRUE(valid_utf8(runs.texts[i]));
    const float e = atoms[0].width;
    EXPECT_GT(e, 0);
    EXPECT_FLOAT_EQ(runs.xs[1], 100 + 511 * e) << "each piece starts where the one before ends";
    EXPECT_FLOAT_EQ(runs.xs[2], 100 + 1022 * e);

    // drawn: the characters on both sides of each split and the last one show
    BitmapPtr bmp = memory_bitmap(static_cast<int>(1500 * e) + 40, 20);
    al_set_target_bitmap(bmp.get());
    al_clear_to_color(al_map_rgb(0, 0, 0));
    const uint8_t white[3] = {255, 255, 255};
    md_flush_line(atoms.data(), 0, 1500, 0, 0, 19, white, nullptr);
    for (int k : {510, 511, 1021, 1022, 1499}) {
        SCOPED_TRACE(k);
        const int from = static_cast<int>(k * e), to = static_cast<int>((k + 1) * e);
        EXPECT_GT(count_colour(bmp.get(), Rgba{255, 255, 255, 255}, from, 0, to, 20), 0);
    }
}

TEST_F(Md, RunsBreakAtFontAndKindButNotAtLinksOfOneKind) {
    const char *text = "a **b** [c](http://1)[d](http://2)";
    N_MARKDOWN doc{};
    n_markdown_parse_ex(text, strlen(text), 31, &doc);
    ASSERT_EQ(doc.count, 1u);
    std::vector<ui_md_atom> atoms(64);
    size_t n = 0;
    for (size_t i = 0; i < doc.blocks[0].inl.count; i++) {
        const N_MARKDOWN_INLINE &s = doc.blocks[0].inl.spans[i];
        md_seg seg{&f, nullptr, md_font_for(&f, s.style), (s.style & N_MD_LINK) ? s.url : nullptr, 16,
                   static_cast<uint8_t>((s.style & N_MD_LINK) ? UI_MD_LINK : UI_MD_PLAIN), 0, 1, 1};
        n = md_build_seg(seg, s.text, strlen(s.text), atoms.data(), n, atoms.size());
    }
    Runs runs;
    md_line_runs(atoms.data(), 0, n, 0, Runs::add, &runs);
    EXPECT_EQ(runs.texts, (std::vector<std::string>{"a ", "b", " ", "cd"}));
    n_markdown_free(&doc);
}

}  // namespace
