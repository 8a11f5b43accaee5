// One-line markdown: the walk's pieces and separators, the plain line, and
// the clip's listed cases plus its promise over random texts: the clip never
// passes its limit, renders as a prefix of the whole text, and never splits a
// UTF-8 character.
#include "quorvane_md.h"

#include "qv_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Owns one parse: the constructor fills d through n_markdown_parse_ex with the given flags, and
// the destructor hands it to n_markdown_free. Copies are deleted so the same parse is never freed
// twice.
struct Doc {
    N_MARKDOWN d{};
    Doc(const std::string &s, int flags = QV_MD_FLAGS) { n_markdown_parse_ex(s.data(), s.size(), flags, &d); }
    ~Doc() { n_markdown_free(&d); }
    Doc(const Doc &) = delete;
    Doc &operator=(const Doc &) = delete;
};

void collect(void *user, const char *text, int style, const char *url, int kind) {
    auto *out = static_cast<std::string *>(user);
    out->append("[").append(std::to_string(kind)).append(":").append(std::to_string(style)).append(":").append(text);
    if (url) *out += std::string(">") + url;
    *out += "]";
}

// Parses s with the given flags, walks it with collect and returns the pieces in walk order. The
// Doc is freed on return, after the walk has finished.
std::string walk(const std::string &s, int flags = QV_MD_FLAGS) {
    Doc d(s, flags);
    std::string out;
    quorvane_md_line_walk(&d.d, collect, &out);
    return out;
}

std::string line(const std::string &s) {
    // Seeded with 99, so a call that leaves the length unset shows up as a wrong size rather than
    // as a lucky zero.
    size_t n = 99;
    // The plain line is taken by its reported length n, not up to a terminator, and the caller
    // releases it with free. A null result is recorded as a failure and returned as "<null>", so
    // the comparison that follows also fails.
    char *p = quorvane_md_line_plain(s.data(), s.size(), &n);
    EXPECT_NE(p, nullptr);
    if (!p) return "<null>";
    std::string r(p, n);
    free(p);
    return r;
}

std::string clip(const std::string &s, size_t limit, size_t max_len = SIZE_MAX) {
    // One byte more than the limit for the terminator, prefilled with 'Z'. The strlen check below
    // matches n only if the clip wrote its terminator exactly at out[n].
    std::vector<char> out(limit + 1, 'Z');
    // max_len bounds how many source bytes are read. The SIZE_MAX default leaves the terminator of
    // c_str as the only end.
    const size_t n = quorvane_md_clip(s.c_str(), max_len, limit, out.data());
    EXPECT_LE(n, limit);
    EXPECT_EQ(strlen(out.data()), n);
    return std::string(out.data(), n);
}

// Checks lead bytes and continuation bytes only. ASCII takes one byte, C2–DF two, E0–EF three and
// F0–F4 four; any other lead, such as a stray continuation byte, C0, C1 or F5 and up, fails.
// "\xC3\xA9" passes, "\xC3" alone fails the length test, and "\xC3A" fails the continuation mask.
bool valid_utf8(const std::string &s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (!n || i + n > s.size()) return false;
        for (size_t k = 1; k < n; k++)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// Only spaces are trimmed; tabs and line feeds stay.
std::string rtrim(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

}  // namespace

// Expected strings use collect's [kind:style:text] form, and the cases read kind 1 as a separator:
// " " between blocks and " | " between table cells. A block with nothing to send emits neither
// text nor separator. An empty table or an empty link span still counts as sent, so a separator
// follows it.
TEST(QuorvaneMd, LineWalk) {
    struct Case {
        const char *name;
        std::string in;
        int flags;
        std::string want;
    } const cases[] = {
        {"spans of a paragraph", "**a** b", QV_MD_FLAGS, "[0:1:a][0:0: b]"},
        {"heading, then a separator", "# h\n\npara", QV_MD_FLAGS, "[2:0:h][1:0: ][0:0:para]"},
        {"quote", "> q", QV_MD_FLAGS, "[3:0:q]"},
        {"code block whole", "x\n```\nc1\nc2\n```", QV_MD_FLAGS, "[0:0:x][1:0: ][4:4:c1\nc2]"},
        {"empty code block sends nothing", "```\n```\nx", QV_MD_FLAGS, "[0:0:x]"},
        {"list items without markers", "- a\n- b", QV_MD_FLAGS, "[0:0:a][1:0: ][0:0:b]"},
        {"table of two rows of two cells", "a|b\n-|-\nc|d", QV_MD_FLAGS, "[0:0:a][1:0: | ][0:0:b][1:0: | ][0:0:c][1:0: | ][0:0:d]"},
        {"link URL only for links", "[t](http://x) `c`", QV_MD_FLAGS, "[0:8:t>http://x][0:0: ][0:4:c]"},
        {"rule sends only a separator", "a\n\n***\n\nb", 0x40, "[0:0:a][1:0: ][1:0: ][0:0:b]"},
        {"rule first sends nothing", "***\n\nb", 0x40, "[0:0:b]"},
        {"empty table still counts as sent", "a|b\n-|-\n\nz", QV_MD_FLAGS, "[0:0:a][1:0: | ][0:0:b][1:0: ][0:0:z]"},
        {"empty span counts as sent", "[](http://x)\n\nz", QV_MD_FLAGS, "[1:0: ][0:0:z]"},
        {"empty heading sends nothing", "# \n\nz", QV_MD_FLAGS, "[0:0:z]"},
        {"image URL not given", "![a](http://i)", 0x80, "[0:32:a]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(walk(c.in, c.flags), c.want);
    }
    // A null document and a null callback must both send nothing, so out is still empty after both
    // calls.
    std::string out;
    quorvane_md_line_walk(nullptr, collect, &out);
    Doc d("x");
    quorvane_md_line_walk(&d.d, nullptr, &out);
    EXPECT_EQ(out, "");
}

// The plain line as the parser and the walk make it, whatever shortcut the
// plain line takes for texts without markup.
std::string parsed_line(const std::string &s) {
    // Renders through the full parse. Every piece's text is appended with each byte below 0x20
    // turned into a space, as the plain line does with tabs and line breaks.
    Doc d(s);
    std::string out;
    quorvane_md_line_walk(
        &d.d,
        [](void *u, const char *text, int, const char *, int) {
            for (; *text; text++) *static_cast<std::string *>(u) += static_cast<unsigned char>(*text) < 0x20 ? ' ' : *text;
        },
        &out);
    return out;
}

// Texts at the edge of what needs no parsing come out as the parser renders
// them: those that look plain and those one byte away from markup.
TEST(QuorvaneMd, PlainLineWithoutMarkupAsParsed) {
    const std::string near[] = {
        "hello world", "Hello, world. How are you?", "it's \"quoted\"", "caf\xC3\xA9", "caf\xC3\xA9 au lait",
        "see www.example.com now", "www.example.com", "version 2.0 is out", "a", "two  spaces", "trailing ",
        " leading", "1. first", "1 thing", "x\xE3\x80\x80", "x\xC2\xA0", "\xC2\xA0x", "so *very* good", "a_b_c",
        "snake_case", "a ~b~ c", "Setext\n===", "a\nb", "tab\there", "&amp; co", "a &amp; b", "back\\slash",
        ":smile: now", "hi :smile:", "mail me@example.com", "http://x.y", "a <b> c", "a | b", "# not", "x #tag",
        "x-y", "- item", "+ item", "a > b", "Ends with a dot.", "What?", "Q. and A.", "e.g. this", "x. y",
        "a 1) b", "I.", "ok!", "ok! [x](y)", "!ok",
    };
    // Each fixed text must give the same line as the parsed rendering, and the text is printed on
    // failure.
    for (const auto &s : near) EXPECT_EQ(line(s), parsed_line(s)) << s;
    // random texts over the plain alphabet with a little markup mixed in
    std::mt19937 rng(76);
    const std::string alphabet = "abcXYZ019 .,?'\"\xC3\xA9*_~`#:&<>|-+!()[]\\\n";
    // Even rounds draw only from the first 16 bytes of the alphabet, which come before *, _, ` and
    // the other markup characters. Odd rounds draw from the whole alphabet. Texts run from 1 to 24
    // bytes.
    for (int i = 0; i < 20000; i++) {
        std::string s(1 + rng() % 24, ' ');
        for (char &c : s) c = alphabet[rng() % (i % 2 ? alphabet.size() : 16)];
        ASSERT_EQ(line(s), parsed_line(s)) << s;
    }
}

// Blocks and line breaks come out joined by single spaces and table cells by " | ". Tabs become
// spaces, and a link gives its text alone.
TEST(QuorvaneMd, PlainLine) {
    struct Case {
        std::string in, want;
    } const cases[] = {
        {"a\tb", "a b"},
        {"**a**\n\n# h", "a h"},
        {"line\nbreak", "line break"},
        {"a|b\n-|-\nc|d", "a | b | c | d"},
        {"```\nx\ty\n```", "x y"},
        {"[t](http://x)", "t"},
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(line(c.in), c.want) << c.in;
    // A null text with a nonzero length is read as empty. The result is still an allocated empty
    // string that must be freed, and the length is set to 0.
    size_t n = 9;
    char *p = quorvane_md_line_plain(nullptr, 4, &n);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "");
    EXPECT_EQ(n, 0u);
    free(p);
}

// The clip cuts back rather than splitting markup, shortcodes or characters. With a limit of 20,
// the bold span that starts at byte 12 and crosses byte 20 is dropped whole, leaving "hello
// world". A colon counts as a shortcode start only within 32 bytes. When no markup-free cut
// exists, the text is rendered plain with its punctuation escaped: a\.b\.c\.d is exactly 10 bytes.
TEST(QuorvaneMd, Clip) {
    struct Case {
        const char *name;
        std::string in;
        size_t limit;
        std::string want;
    } const cases[] = {
        {"exactly the limit stays raw", "**bold** x", 10, "**bold** x"},
        {"bold straddling the limit cut before it", "hello world **bold text here** end", 20, "hello world"},
        {"cut inside a shortcode moves before it", "hello there :smile: world and more", 15, "hello there"},
        {"shortcode more than 32 bytes back is no shortcode", "x :" + std::string(40, 'a') + " tail", 38,
         "x :" + std::string(35, 'a')},
        {"one long word: escaped plain text", "**a.b.c.d.e.f.g.h.i.j.k**", 10, "a\\.b\\.c\\.d"},
        {"escaped text keeps whole characters", "**\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9**", 7, "\xc3\xa9\xc3\xa9\xc3\xa9"},
        {"tab becomes a space", "a\tb", 10, "a b"},
        {"cut moves back to a character start", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9 x", 7, "\xc3\xa9\xc3\xa9\xc3\xa9"},
        {"trailing spaces and line feeds dropped", "one two\n\nthree four five", 9, "one two"},
        {"the starting cut may split a word", "one two\n\nthree four five", 12, "one two\n\nthr"},
        {"markup only renders empty", "```\n```\n```\n```", 5, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clip(c.in, c.limit), c.want);
    }
    // Only 3 bytes may be read, so the 4-byte limit is never reached.
    EXPECT_EQ(clip("abcdef", 4, 3), "abc");  // reads at most max_len bytes
    // A null text still writes the terminator, giving an empty string and a result of 0.
    char out[8] = "zzzz";
    EXPECT_EQ(quorvane_md_clip(nullptr, 5, 5, out), 0u);
    EXPECT_STREQ(out, "");
    // Five bytes restore "zzzz" with its terminator, so the next check can see the clip's write.
    memcpy(out, "zzzz", 5);
    // A limit of 0 leaves room only for the terminator.
    EXPECT_EQ(quorvane_md_clip("abc", 5, 0, out), 0u);
    EXPECT_STREQ(out, "");
    // A null output buffer returns 0.
    EXPECT_EQ(quorvane_md_clip("abc", 5, 5, nullptr), 0u);
}

// The clip's promise, over random texts made of markup, words, shortcodes and
// multi-byte characters. Every atom and limit comes up within the first few
// hundred texts; the plain build tries 4,000 for rarer neighbours, the
// sanitizers, at many times the cost a text, a thousand.
TEST(QuorvaneMd, ClipIsAPrefixOfTheWhole) {
    // The atoms mix markup openers and closers, block starters, a URL, a shortcode and one- to
    // four-byte characters, so random joins put cuts inside every kind of construct. " " is listed
    // twice, which doubles its chance of being drawn.
    static const char *const atoms[] = {"**", "*", "_", "__", "~~", "`", "[", "](http://x.org)", "(", ")", "<", ">",
                                        "http://a.b/c", " ", " ", "\n", "\n\n", "# ", "> ", "- ", "1. ", "|", "-|-",
                                        "```", ":smile:", "word", "x", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                        "\\*", "\t", "!"};
    std::mt19937 rng(7);
    for (int round = 0; round < (qvtest::kSanitized ? 1000 : 4000); round++) {
        std::string s;
        // Up to 39 atoms per text, with a limit of 1 to 60 bytes.
        const size_t n = rng() % 40;
        for (size_t i = 0; i < n; i++) s += atoms[rng() % (sizeof atoms / sizeof *atoms)];
        const size_t limit = 1 + rng() % 60;
        SCOPED_TRACE(testing::Message() << "round " << round << " limit " << limit << " text [" << s << "]");
        // The whole text is rendered with its tab atoms turned into spaces, as the clip turns tabs
        // into spaces. Line feeds are kept, so both renders start from the same characters.
        std::string copy = s;
        for (char &c : copy)
            if (static_cast<unsigned char>(c) < 0x20 && c != '\n') c = ' ';
        // The clip's render loses its trailing spaces and must then be a prefix of the whole
        // render. compare returns 0 only when whole begins with mine.
        const std::string c = clip(s, limit), whole = line(copy), mine = rtrim(line(c));
        ASSERT_LE(c.size(), limit);
        ASSERT_EQ(whole.compare(0, mine.size(), mine), 0) << "clip [" << c << "] renders [" << mine << "], whole [" << whole << "]";
        ASSERT_TRUE(valid_utf8(c));
        ASSERT_TRUE(valid_utf8(whole));
    }
}
