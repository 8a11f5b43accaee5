// Text measurement, wrapping and shortening: the measure cache's key and
// slots, word and line tables, label heights, shortening in its three modes,
// list and grid metrics, item arrays. The built-in font (8 pixels a glyph)
// makes widths exact; DejaVu checks that nothing cuts a character.
#include "gui_bench.h"
#include "n_gui.h"
#include "n_gui_draw.h"
#include "n_gui_kinds.h"
#include "n_gui_text.h"
#include "qv_test_support.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace qvgui;

namespace {

// Clearing the cache in SetUp also gives the tests hit and miss counts that start at zero, which
// the exact counts below rely on.
struct GuiText : ::testing::Test {
    AllegroScope al;
    FontPtr b8;  // 8 pixels a glyph
    void SetUp() override {
        ASSERT_TRUE(al.ok);
        b8 = builtin_font();
        ASSERT_TRUE(b8);
        // A guard for the built-in font's fixed 8-pixel glyph width. Every width expected below is
        // a multiple of 8.
        ASSERT_EQ(al_get_text_width(b8.get(), "abc"), 24);
        n_gui_text_cache_clear();
    }
};

// True when the bytes are whole UTF-8 characters.
bool valid_utf8(const std::string &s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; k++)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// A slot counts as used when it holds a font pointer; an empty slot has none.
size_t used_slots() {
    size_t n = 0;
    for (const N_GUI_MEAS_SLOT &s : _ngui_meas_cache) n += s.font != nullptr;
    return n;
}

/* ---- UTF-8 cuts ---- */

TEST(GuiUtf8, CopiesAndCutsKeepWholeCharacters) {
    EXPECT_EQ(n_gui_utf8_step(0x41), 1u);
    EXPECT_EQ(n_gui_utf8_step(0xC3), 2u);
    EXPECT_EQ(n_gui_utf8_step(0xE2), 3u);
    EXPECT_EQ(n_gui_utf8_step(0xF0), 4u);
    // 0x80 is a continuation byte, not a lead. Stepping one byte keeps a walk over broken text
    // moving forward.
    EXPECT_EQ(n_gui_utf8_step(0x80), 1u) << "a stray continuation byte steps alone";
    struct Case {
        const char *name, *src;
        // The room includes the terminator, so at most room − 1 bytes are kept. With room 4, "ab"
        // plus a two-byte character would need 4 bytes, so only "ab" fits.
        size_t room;  // buffer size
        const char *want;
    } cases[] = {
        {"fits", "abc", 8, "abc"},
        {"ascii cut", "abcdef", 4, "abc"},
        {"two-byte character not split", "ab\xc3\xa9", 4, "ab"},
        {"three-byte character kept whole", "a\xe2\x82\xac" "b", 5, "a\xe2\x82\xac"},
        {"three-byte character not split", "a\xe2\x82\xac" "b", 4, "a"},
        {"three-byte character cut early", "ab\xe2\x82\xac", 4, "ab"},
        {"four-byte emoji not split", "x\xf0\x9f\x91\x8d", 5, "x"},
        {"four-byte emoji whole", "x\xf0\x9f\x91\x8dy", 6, "x\xf0\x9f\x91\x8d"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char buf[16];
        // Filling with '#' makes a missing terminator or an overrun show up in the string compare.
        memset(buf, '#', sizeof buf);
        size_t n = n_gui_copy_text(buf, c.room, c.src, 0);
        EXPECT_STREQ(buf, c.want);
        EXPECT_EQ(n, strlen(c.want));
        // Cutting to room − 1 bytes must agree with what the copy kept.
        EXPECT_EQ(n_gui_utf8_cut(c.src, strlen(c.src), c.room - 1), strlen(c.want));
    }
    char buf[8];
    // A final argument of 1 drops carriage returns, so "a\r\nb\r" becomes "a\nb", 3 bytes.
    EXPECT_EQ(n_gui_copy_text(buf, sizeof buf, "a\r\nb\r", 1), 3u);
    EXPECT_STREQ(buf, "a\nb");
    // The three dropped returns free no room: the two-byte character would need bytes 3 and 4 of a
    // 4-byte buffer, so only "ab" is kept.
    EXPECT_EQ(n_gui_copy_text(buf, 4, "ab\r\r\r\xc3\xa9", 1), 2u) << "carriage returns before the cut do not hide it";
    EXPECT_STREQ(buf, "ab");
    // With room 0 nothing is written and 0 is returned.
    EXPECT_EQ(n_gui_copy_text(buf, 0, "abc", 0), 0u);
}

/* ---- measure cache ---- */

TEST(GuiMeasureKey, FnvOneAOfTheTextMixedWithTheLineHeight) {
    // published 32-bit FNV-1a vectors
    struct Vec {
        const char *text;
        uint32_t hash;
    } vecs[] = {{"", 0x811c9dc5u}, {"a", 0xe40c292cu}, {"foobar", 0xbf9cf968u}};
    for (const Vec &v : vecs) EXPECT_EQ(_ngui_meas_fnv1a(v.text, strlen(v.text)), v.hash) << v.text;
    // The key is the hash XOR the line height times a fixed multiplier, so a line height of 0
    // leaves the hash as it is.
    EXPECT_EQ(_ngui_meas_key(0x811c9dc5u, 0), 0x811c9dc5u);
    EXPECT_EQ(_ngui_meas_key(0xe40c292cu, 16), 0xe40c292cu ^ (16u * 0x9E3779B1u));
    // bytes are taken unsigned: a high byte changes the hash as the vector says
    const char high[] = "\xff";
    // One FNV-1a step from the offset basis: XOR in 0xff taken as unsigned, then multiply by the
    // 32-bit prime. A signed char would XOR in a sign-extended value and give another hash.
    EXPECT_EQ(_ngui_meas_fnv1a(high, 1), (0x811c9dc5u ^ 0xffu) * 0x01000193u);
}

// The cache holds texts of at most 31 bytes; a 32-byte text is measured directly each time.
TEST_F(GuiText, ShortTextsAreCachedAndLongOnesNever) {
    const std::string t31(31, 'm'), t32(32, 'm');
    EXPECT_FLOAT_EQ(_text_w(b8.get(), t31.c_str()), 31 * 8);
    EXPECT_EQ(_ngui_meas_misses, 1u);
    EXPECT_FLOAT_EQ(_text_w(b8.get(), t31.c_str()), 31 * 8);
    EXPECT_EQ(_ngui_meas_hits, 1u);
    const uint32_t key = _ngui_meas_key(_ngui_meas_fnv1a(t31.data(), 31), al_get_font_line_height(b8.get()));
    // The set index is the key with its lowest bit and everything above bit 9 masked off. It is an
    // even number below 1024, and each set is the two-way pair set and set + 1.
    const size_t set = _ngui_meas_set(key);
    EXPECT_EQ(set % 2, 0u);
    EXPECT_EQ(set, key & 0x3FEu);
    // Either way of the set may hold the entry, so the test takes whichever has a font.
    const N_GUI_MEAS_SLOT &slot = _ngui_meas_cache[set].font ? _ngui_meas_cache[set] : _ngui_meas_cache[set + 1];
    EXPECT_EQ(slot.font, b8.get());
    EXPECT_EQ(slot.len, 31);
    EXPECT_EQ(slot.width_valid, 1);
    // Only the width has been asked for, so the box dimensions are not yet stored in the slot.
    EXPECT_EQ(slot.dims_valid, 0);
    EXPECT_EQ(std::string(slot.text, 31), t31);

    EXPECT_FLOAT_EQ(_text_w(b8.get(), t32.c_str()), 32 * 8);
    EXPECT_FLOAT_EQ(_text_w(b8.get(), t32.c_str()), 32 * 8);
    EXPECT_EQ(_ngui_meas_hits + _ngui_meas_misses, 2u) << "32 bytes never touch the cache";
    EXPECT_EQ(_ngui_meas_slot(b8.get(), t32.c_str(), 32), nullptr);

    int x, y, w, h;
    _text_dims(b8.get(), "Ab", &x, &y, &w, &h);
    int ax, ay, aw, ah;
    al_get_text_dimensions(b8.get(), "Ab", &ax, &ay, &aw, &ah);
    EXPECT_EQ(std::vector<int>({x, y, w, h}), std::vector<int>({ax, ay, aw, ah}));
    // Null pointers are allowed for unwanted outputs. This second call is served from the slot
    // filled by the first, which takes the hit count from 1 to 2.
    _text_dims(b8.get(), "Ab", nullptr, nullptr, &w, nullptr);
    EXPECT_EQ(w, aw);
    EXPECT_EQ(_ngui_meas_hits, 2u) << "the box came from the slot the second time";
    // An empty text gives a zero box, and a null font, an empty text or a null text gives a zero
    // width.
    _text_dims(b8.get(), "", &x, &y, &w, &h);
    EXPECT_EQ(x + y + w + h, 0);
    EXPECT_FLOAT_EQ(_text_w(nullptr, "a"), 0);
    EXPECT_FLOAT_EQ(_text_w(b8.get(), ""), 0);
    EXPECT_FLOAT_EQ(_text_w(b8.get(), nullptr), 0);
}

TEST_F(GuiText, FontsAreToldApartByLineHeightAndByPointer) {
    FontPtr small = dejavu("DejaVuSans.ttf", 12), big = dejavu("DejaVuSans.ttf", 20);
    ASSERT_TRUE(small && big);
    ASSERT_NE(al_get_font_line_height(small.get()), al_get_font_line_height(big.get()));
    const char *t = "Conversation";
    const uint32_t h = _ngui_meas_fnv1a(t, strlen(t));
    // The same text hashed once gives different keys for the 12-point and 20-point fonts, because
    // their line heights differ.
    EXPECT_NE(_ngui_meas_key(h, al_get_font_line_height(small.get())), _ngui_meas_key(h, al_get_font_line_height(big.get())));
    const float ws = _text_w(small.get(), t), wb = _text_w(big.get(), t);
    EXPECT_FLOAT_EQ(ws, static_cast<float>(al_get_text_width(small.get(), t)));
    EXPECT_FLOAT_EQ(wb, static_cast<float>(al_get_text_width(big.get(), t)));
    EXPECT_LT(ws, wb);

    // two fonts of one line height share the slot index; the pointer decides
    FontPtr other8 = builtin_font();
    ASSERT_EQ(al_get_font_line_height(other8.get()), al_get_font_line_height(b8.get()));
    const float w1 = _text_w(b8.get(), "slot"), w2 = _text_w(other8.get(), "slot");
    EXPECT_FLOAT_EQ(w1, 32);
    EXPECT_FLOAT_EQ(w2, 32);
    // Misses so far: the two DejaVu widths, then "slot" for each built-in font, 4 in all.
    EXPECT_EQ(_ngui_meas_misses, 4u) << "the second font did not read the first one's entry";
    // Measuring b8 again hits, which shows the other font's entry took the second way instead of
    // evicting this one.
    EXPECT_FLOAT_EQ(_text_w(b8.get(), "slot"), 32);
    EXPECT_EQ(_ngui_meas_misses, 4u) << "both entries share the set";
}

// Three texts of one set: the two ways hold the two most recent.
TEST_F(GuiText, ASetKeepsItsTwoNewestTexts) {
    const int32_t lh = al_get_font_line_height(b8.get());
    std::vector<std::string> same;
    size_t want_set = 0;
    // The candidates "t0", "t1" and so on are hashed until three land in the first one's set. The
    // search stops at 200000 tries, and the assert below catches a search that came up short.
    for (int i = 0; same.size() < 3 && i < 200000; i++) {
        // Appended, not "t" + ...: g++ 12 at -O3 warns falsely on the latter.
        std::string t(1, 't');
        t += std::to_string(i);
        const size_t set = _ngui_meas_set(_ngui_meas_key(_ngui_meas_fnv1a(t.data(), t.size()), lh));
        if (same.empty()) want_set = set;
        if (set == want_set) same.push_back(t);
    }
    ASSERT_EQ(same.size(), 3u);
    const std::string &a = same[0], &b = same[1], &c = same[2];
    struct Step {
        const std::string *text;
        bool hit;
    } steps[] = {{&a, false}, {&b, false}, {&a, true}, {&b, true}, {&c, false}, {&b, true}, {&a, false}, {&c, false}};
    for (const Step &st : steps) {
        SCOPED_TRACE(*st.text);
        const uint64_t hits = _ngui_meas_hits;
        // Hit or miss, the width must be 8 pixels per character.
        EXPECT_FLOAT_EQ(_text_w(b8.get(), st.text->c_str()), 8.0f * static_cast<float>(st.text->size()));
        EXPECT_EQ(_ngui_meas_hits - hits, st.hit ? 1u : 0u);
    }
}

TEST_F(GuiText, CacheIsEmptiedWhenTheDefaultFontChangesAndWhenTheContextGoes) {
    N_GUI_CTX *ctx = n_gui_new_ctx(b8.get());
    ASSERT_NE(ctx, nullptr);
    _text_w(b8.get(), "one");
    _text_w(b8.get(), "two");
    EXPECT_EQ(used_slots(), 2u);
    FontPtr other = builtin_font();
    // Changing the default font empties every slot, not only those of the old font.
    n_gui_set_default_font(ctx, other.get());
    EXPECT_EQ(used_slots(), 0u) << "a freed font's slots would answer for the next font at that address";
    _text_w(other.get(), "three");
    EXPECT_EQ(used_slots(), 1u);
    n_gui_destroy_ctx(&ctx);
    EXPECT_EQ(used_slots(), 0u);
    // Destroying the context wipes each slot to zero bytes, text included, rather than only
    // clearing its font pointer.
    for (const N_GUI_MEAS_SLOT &s : _ngui_meas_cache) ASSERT_TRUE(qvtest::all_zero(&s, sizeof s)) << "texts are wiped";
}

// A password typed into a masked area is measured a character at a time by
// multi-line layout; none of it may stay behind in the global cache.
TEST_F(GuiText, MaskedTextNeverEntersTheCache) {
    N_GUI_CTX *ctx = n_gui_new_ctx(b8.get());
    const int win = n_gui_add_window(ctx, "w", 0, 0, 300, 200);
    struct Case {
        int mask;
        bool cached;
    } cases[] = {{'*', false}, {0, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mask);
        // A 40-pixel area holds five 8-pixel glyphs, so the text wraps and scrolling forces layout
        // to measure it.
        const int area = n_gui_add_textarea(ctx, win, 1, 0, nullptr, nullptr, 0, 0, 40, 20);
        n_gui_textarea_set_mask_char(ctx, area, c.mask);
        n_gui_textarea_set_text(ctx, area, "s3cret pass\nphrase");
        // Cleared after the text is set, so only what the scroll calls measure is counted.
        n_gui_text_cache_clear();
        n_gui_textarea_scroll_to_offset(ctx, area, 15);
        n_gui_textarea_scroll_to_bottom(ctx, area);
        EXPECT_EQ(used_slots() > 0, c.cached);
    }
    n_gui_destroy_ctx(&ctx);
}

/* ---- words and lines ---- */

TEST_F(GuiText, SplitWordsRecordsOffsetsWidthsAndNewlines) {
    N_GUI_WORDS w;
    // Word offsets are 2, 4 and 8. The newlines table has count + 1 entries: those before each
    // word, then those after the last. Here there are 2 before "ccc" and 1 at the end.
    ASSERT_TRUE(_split_words("  a\tbb\n\nccc \n", b8.get(), &w));
    ASSERT_EQ(w.count, 3u);
    EXPECT_EQ(std::vector<size_t>(w.offset, w.offset + 3), (std::vector<size_t>{2, 4, 8}));
    EXPECT_EQ(std::vector<size_t>(w.length, w.length + 3), (std::vector<size_t>{1, 2, 3}));
    EXPECT_EQ(std::vector<float>(w.width, w.width + 3), (std::vector<float>{8, 16, 24}));
    EXPECT_EQ(std::vector<int>(w.newlines, w.newlines + 4), (std::vector<int>{0, 0, 2, 1}));
    _words_free(&w);
    // A "\r\n" counts as one newline, so only whitespace with two line ends gives no words and 2
    // leading newlines.
    ASSERT_TRUE(_split_words(" \n \r\n\t", b8.get(), &w));
    EXPECT_EQ(w.count, 0u);
    EXPECT_EQ(w.newlines[0], 2);
    _words_free(&w);
    ASSERT_TRUE(_split_words(nullptr, b8.get(), &w));
    EXPECT_EQ(w.count, 0u);
    _words_free(&w);
}

struct WrapCase {
    const char *name, *text;
    float width;
    // The starts vector has count + 1 entries, the last being the word count. para_end is 1 for
    // each line that ends a paragraph.
    std::vector<size_t> starts;  // first word of each line, then the word count
    std::vector<int> para_end;
};

TEST_F(GuiText, WrapBreaksAtSpacesAndNewlines) {
    const WrapCase cases[] = {
        {"fits on one line", "aa bb", 40, {0, 2}, {1}},
        {"breaks at the last space", "aa bb cc", 40, {0, 2, 3}, {0, 1}},
        {"newlines before the first word give empty lines", "\n\nword", 100, {0, 0, 0, 1}, {1, 1, 1}},
        {"a newline ends a paragraph", "aa\nbb cc dd", 40, {0, 1, 3, 4}, {1, 0, 1}},
        {"two newlines leave an empty line", "aa\n\nbb", 100, {0, 1, 1, 2}, {1, 1, 1}},
        {"a word wider than the line stays alone", "aaaaaaaaaa b", 40, {0, 1, 2}, {0, 1}},
    };
    for (const WrapCase &c : cases) {
        SCOPED_TRACE(c.name);
        N_GUI_WORDS w;
        ASSERT_TRUE(_split_words(c.text, b8.get(), &w));
        N_GUI_LINES l;
        // For example, "aa bb" is 16 + 8 + 16 = 40 pixels and fits a 40-pixel line exactly. Adding
        // " cc" would overflow, so "cc" wraps to its own line.
        ASSERT_TRUE(_wrap_words(&w, 8, c.width, &l));
        EXPECT_EQ(std::vector<size_t>(l.start, l.start + l.count + 1), c.starts);
        EXPECT_EQ(std::vector<int>(l.para_end, l.para_end + l.count), c.para_end);
        _lines_free(&l);
        _words_free(&w);
    }
}

// A label of more than 256 words keeps every word: the tables grow with the text.
TEST_F(GuiText, LongLabelsWrapEveryWord) {
    std::string text;
    // 600 one-letter words, more than 256.
    for (int i = 0; i < 600; i++) text += i ? " w" : "w";
    N_GUI_WORDS w;
    ASSERT_TRUE(_split_words(text.c_str(), b8.get(), &w));
    EXPECT_EQ(w.count, 600u);
    N_GUI_LINES l;
    ASSERT_TRUE(_wrap_words(&w, 8, 8, &l));
    EXPECT_EQ(l.count, 600u) << "one word a line";
    EXPECT_EQ(l.start[599], 599u);
    EXPECT_EQ(l.start[600], 600u);
    _lines_free(&l);
    _words_free(&w);
    EXPECT_FLOAT_EQ(_label_content_height(text.c_str(), b8.get(), 8), 600 * 8);
}

TEST_F(GuiText, LabelContentHeight) {
    struct Case {
        const char *text;
        float width, lines;
    } cases[] = {{"", 100, 0}, {"   \n ", 100, 0}, {"single", 10, 1}, {"aa bb cc", 40, 2}, {"aa\n\nbb", 100, 3},
                 {"\n\nword", 100, 3}};
    // The height is the line count times the built-in font's 8-pixel line height. Text of only
    // whitespace gives no lines, while a word wider than the line still takes one.
    for (const Case &c : cases) EXPECT_FLOAT_EQ(_label_content_height(c.text, b8.get(), c.width), c.lines * 8) << c.text;
    EXPECT_FLOAT_EQ(_label_content_height("text", nullptr, 100), 0);
}

TEST_F(GuiText, WordTablesFailCleanlyWhenMemoryRunsOut) {
    // A failure of either stage must leave its table empty with null pointers, so freeing or
    // reading it stays well defined.
    qvtest::for_each_alloc_failure([&](qvtest::AllocFault &f) {
        N_GUI_WORDS w;
        int ok = 0;
        f.run([&] { ok = _split_words("one two three", b8.get(), &w); });
        if (!ok) {
            EXPECT_EQ(w.count, 0u);
            EXPECT_EQ(w.offset, nullptr);
            return;
        }
        N_GUI_LINES l;
        int wrapped = 0;
        f.run([&] { wrapped = _wrap_words(&w, 8, 40, &l); });
        if (wrapped) {
            _lines_free(&l);
        } else {
            EXPECT_EQ(l.start, nullptr);
        }
        _words_free(&w);
    });
}

/* ---- shortening ---- */

struct ShortenCase {
    const char *name, *text;
    int mode;
    float width;
    size_t out_size;
    // 0 means the text was left unchanged, 1 that it was shortened; -1 is used for refused
    // arguments below.
    int result;
    const char *want;
};

TEST_F(GuiText, ShortenInItsThreeModes) {
    const ShortenCase cases[] = {
        {"fits unchanged", "abc", N_GUI_SHORTEN_END, 24, 64, 0, "abc"},
        {"end", "abcdefghij", N_GUI_SHORTEN_END, 50, 64, 1, "abc..."},
        {"end, unknown mode", "abcdefghij", 7, 50, 64, 1, "abc..."},
        {"end, no room for a character", "abcdefghij", N_GUI_SHORTEN_END, 20, 64, 1, "..."},
        {"end, by the buffer", "abcdefghij", N_GUI_SHORTEN_END, 1000, 8, 1, "abcd..."},
        {"start", "abcdefghij", N_GUI_SHORTEN_START, 50, 64, 1, "...hij"},
        {"start, not even the last character fits", "abcdefghij", N_GUI_SHORTEN_START, 30, 64, 1, "..."},
        {"start, candidates must fit the buffer whole", "abcdefghij", N_GUI_SHORTEN_START, 1000, 8, 1, "...ghij"},
        {"path, absolute: the leading separator is tried first", "/home/user/file.txt", N_GUI_SHORTEN_PATH, 100, 64, 1,
         ".../file.txt"},
        {"path, a/b/c tries .../b/c then .../c", "aaaa/bb/cc", N_GUI_SHORTEN_PATH, 48, 64, 1, ".../cc"},
        {"path, .../b/c fits", "aaaa/bb/cc", N_GUI_SHORTEN_PATH, 72, 64, 1, ".../bb/cc"},
        {"path, last component in start mode", "a/b/cdefgh", N_GUI_SHORTEN_PATH, 40, 64, 1, "...gh"},
        {"path, backslashes", "C:\\dir\\file", N_GUI_SHORTEN_PATH, 64, 64, 1, ".../file"},
        {"path, runs of separators", "aaaa//bb", N_GUI_SHORTEN_PATH, 48, 64, 1, ".../bb"},
        {"path, trailing separators", "abcdef///", N_GUI_SHORTEN_PATH, 50, 64, 1, "...///"},
        {"path, no separator", "abcdefghij", N_GUI_SHORTEN_PATH, 50, 64, 1, "...hij"},
    };
    for (const ShortenCase &c : cases) {
        SCOPED_TRACE(c.name);
        char out[64];
        memset(out, '#', sizeof out);
        EXPECT_EQ(n_gui_text_shorten(b8.get(), c.text, c.mode, out, c.out_size, c.width), c.result);
        EXPECT_STREQ(out, c.want);
        // Whatever the mode, the output never reaches the buffer's size, so its terminator always
        // fits.
        EXPECT_LT(strlen(out), c.out_size);
    }
}

TEST_F(GuiText, ShortenRefusesBadArgumentsAndNeverWritesPastItsBuffer) {
    char out[8];
    memset(out, '#', sizeof out);
    // A 4-byte buffer is refused and its first byte set to the terminator. A 0-byte buffer is left
    // untouched.
    EXPECT_EQ(n_gui_text_shorten(b8.get(), "abcdef", N_GUI_SHORTEN_END, out, 4, 8), -1);
    EXPECT_STREQ(out, "") << "refused with the output emptied";
    memset(out, '#', sizeof out);
    EXPECT_EQ(n_gui_text_shorten(b8.get(), "abcdef", N_GUI_SHORTEN_END, out, 0, 8), -1);
    EXPECT_EQ(out[0], '#') << "a buffer without room is not written";
    EXPECT_EQ(n_gui_text_shorten(b8.get(), "abcdef", N_GUI_SHORTEN_END, nullptr, 8, 8), -1);
    EXPECT_EQ(n_gui_text_shorten(nullptr, "abcdef", N_GUI_SHORTEN_END, out, 8, 8), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(n_gui_text_shorten(b8.get(), nullptr, N_GUI_SHORTEN_END, out, 8, 8), -1);
    memset(out, '#', sizeof out);
    EXPECT_EQ(_shorten_start(b8.get(), "abc", out, 0, 8), -1);
    EXPECT_EQ(out[0], '#');
}

// Real glyphs of varied widths: whatever the width, the result is whole
// characters followed by "..." and fits.
TEST_F(GuiText, ShortenNeverCutsACharacter) {
    FontPtr sans = dejavu("DejaVuSans.ttf", 16);
    ASSERT_TRUE(sans);
    const std::string texts[] = {"Zoë Müller-Øster wrote: ça va très bien 👍 ✓",
                                 "/home/zoë/Документы/отчёт за март.pdf", "日本語のテキストを短くする"};
    for (const std::string &t : texts) {
        for (int mode : {N_GUI_SHORTEN_END, N_GUI_SHORTEN_START, N_GUI_SHORTEN_PATH}) {
            // Widths run from 10 to 413 in steps of 7, so each text meets many cut points through
            // its glyphs of mixed widths.
            for (float width = 10; width < 420; width += 7) {
                char out[256];
                int r = n_gui_text_shorten(sans.get(), t.c_str(), mode, out, sizeof out, width);
                ASSERT_GE(r, 0);
                ASSERT_TRUE(valid_utf8(out)) << t << " mode " << mode << " width " << width << ": " << out;
                if (r == 1) {
                    const bool dotted = strstr(out, "...") != nullptr;
                    EXPECT_TRUE(dotted) << out;
                    const float got = static_cast<float>(al_get_text_width(sans.get(), out));
                    const float dots = static_cast<float>(al_get_text_width(sans.get(), "..."));
                    // The fit is checked only when the ellipsis itself fits, and one pixel of
                    // slack is allowed.
                    if (width >= dots) {
                        EXPECT_LE(got, width + 1) << out;
                    }
                }
            }
        }
    }
}

// Shortening from the start or by path components searches the candidates
// by halves: a 4095-byte label measured every one of its suffixes on every
// frame, near a second a frame. The results are those of trying each.
TEST_F(GuiText, ShortenOfALongTextMeasuresAFewCandidates) {
    const std::string ws(4095, 'W'), dirs = [] {
        std::string s;
        while (s.size() < 4000) s += "a/";
        return s + "tail";
    }();
    const std::string long_last = "dir/" + std::string(4000, 'W');
    const struct {
        const char *name;
        const std::string &text;
        int mode;
        std::string want;
    } cases[] = {
        // 8 pixels a glyph: 300 holds "..." and 34 more
        {"start", ws, N_GUI_SHORTEN_START, "..." + std::string(34, 'W')},
        {"path of 2000 components", dirs, N_GUI_SHORTEN_PATH, ".../a/a/a/a/a/a/a/a/a/a/a/a/a/a/tail"},  // 36 glyphs
        {"path with a long last component", long_last, N_GUI_SHORTEN_PATH, "..." + std::string(34, 'W')},
        {"end", ws, N_GUI_SHORTEN_END, std::string(34, 'W') + "..."},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<char> out(4096);
        // With the cache emptied, each candidate is measured directly and counted in
        // _ngui_meas_direct, so the bound below counts the real measurements.
        n_gui_text_cache_clear();
        EXPECT_EQ(n_gui_text_shorten(b8.get(), k.text.c_str(), k.mode, out.data(), out.size(), 300), 1);
        EXPECT_EQ(std::string(out.data()), k.want);
        EXPECT_LE(_ngui_meas_direct, 60u) << "widths measured";
    }
}

/* ---- list and grid metrics ---- */

TEST_F(GuiText, ListMetricsDecideTheBars) {
    N_GUI_STYLE s = n_gui_default_style();
    N_GUI_WIDGET w{};
    w.w = 100;
    w.h = 60;
    N_GUI_LISTITEM items[5] = {};
    N_GUI_LISTBOX_DATA ld{};
    ld.items = items;
    ld.item_height = 20;
    struct Case {
        const char *name, *text;
        int count;
        float content, view;
        int hbar, rows;
    } cases[] = {
        {"narrow items, more than fit", "short", 5, 52, 88, 0, 3},
        {"wide items, more than fit", "xxxxxxxxxxxxxxxxxxxx", 5, 172, 88, 1, 2},
        {"wide items, two of them", "xxxxxxxxxxxxxxxxxxxx", 2, 172, 100, 1, 2},
        {"empty", "", 0, 0, 100, 0, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (auto &it : items) snprintf(it.text, sizeof it.text, "%s", c.text);
        ld.count = c.count;
        float cw = -1, vw = -1;
        int hbar = -1, rows = -1;
        _listbox_hmetrics(&w, &ld, b8.get(), &s, &cw, &vw, &hbar, &rows);
        // The content width is the widest text plus 12: five glyphs give 40 + 12 = 52. The view
        // loses 12 when the items outnumber the rows, and a horizontal bar takes one 20-pixel row,
        // leaving 2.
        EXPECT_FLOAT_EQ(cw, c.content);
        EXPECT_FLOAT_EQ(vw, c.view);
        EXPECT_EQ(hbar, c.hbar);
        EXPECT_EQ(rows, c.rows);
    }
    // An item height below the line height is raised to line height plus padding. With no font, 16
    // + 4 = 20 is used, so 60 pixels hold 3 rows.
    ld.item_height = 2;  // below the line height: line height + pad
    ld.count = 5;
    int rows = 0;
    _listbox_hmetrics(&w, &ld, nullptr, &s, nullptr, nullptr, nullptr, &rows);
    EXPECT_EQ(rows, 3) << "16 + 4 stands in for a missing font";
    w.h = 5;
    _listbox_hmetrics(&w, &ld, b8.get(), &s, nullptr, nullptr, nullptr, &rows);
    EXPECT_EQ(rows, 0);
}

TEST_F(GuiText, GridMetricsWalkTheVisibleColumnsInDisplayOrder) {
    N_GUI_STYLE s = n_gui_default_style();
    N_GUI_WIDGET w{};
    w.w = 200;
    w.h = 100;
    N_GUI_DATAGRID_COL cols[4] = {{"a", 80, 1}, {"b", 90, 1}, {"c", 50, 0}, {"d", 40, 1}};
    int order[4] = {3, 2, 1, 0};
    N_GUI_DATAGRID_DATA gd{};
    gd.columns = cols;
    gd.col_count = 3;
    gd.row_count = 10;  // 7 rows of 12 px fit under the header
    float cw, vw;
    int hbar;
    // Column c is hidden, so only a and b count: 80 + 90 = 170, plus 6. The ten rows do not fit,
    // so the view loses 12 and is 188 wide; 176 fits in 188, so there is no horizontal bar.
    _datagrid_hmetrics(&w, &gd, b8.get(), &s, &cw, &vw, &hbar);
    EXPECT_FLOAT_EQ(cw, 6 + 170);
    EXPECT_FLOAT_EQ(vw, 188);
    EXPECT_EQ(hbar, 0);
    gd.col_count = 4;
    gd.order = order;
    // In the reversed order the visible columns are d, b and a: 40 + 90 + 80 = 210, plus 6 gives
    // 216. That exceeds 188, so a horizontal bar is needed.
    _datagrid_hmetrics(&w, &gd, b8.get(), &s, &cw, &vw, &hbar);
    EXPECT_FLOAT_EQ(cw, 6 + 210);
    EXPECT_EQ(hbar, 1);
    gd.row_count = 3;
    // Three rows fit without a vertical bar, so the view keeps the full 200 pixels.
    _datagrid_hmetrics(&w, &gd, b8.get(), &s, &cw, &vw, &hbar);
    EXPECT_FLOAT_EQ(vw, 200);
}

TEST_F(GuiText, ItemArraysDoubleAndKeepTheirItemsWhenGrowthFails) {
    N_GUI_LISTITEM *items = nullptr;
    int cap = 0;
    ASSERT_TRUE(_items_grow(&items, 0, &cap));
    EXPECT_EQ(cap, 8);
    EXPECT_TRUE(_items_grow(&items, 7, &cap));
    EXPECT_EQ(cap, 8) << "room left: nothing to do";
    snprintf(items[7].text, sizeof items[7].text, "eighth");
    // Making the first allocation fail must leave the array, its items and the capacity as they
    // were.
    qvtest::with_alloc_failure(0, [&] { EXPECT_FALSE(_items_grow(&items, 8, &cap)); });
    EXPECT_EQ(cap, 8);
    EXPECT_STREQ(items[7].text, "eighth");
    // Doubling to 16 keeps the old items, and the new ones start zeroed.
    ASSERT_TRUE(_items_grow(&items, 8, &cap));
    EXPECT_EQ(cap, 16);
    EXPECT_STREQ(items[7].text, "eighth");
    EXPECT_EQ(items[15].selected, 0);
    free(items);
    int negative = -1;
    N_GUI_LISTITEM *none = nullptr;
    // A negative capacity is refused.
    EXPECT_FALSE(_items_grow(&none, 0, &negative));
}

// Selection bytes are sized by the row capacity, so a row added later
// within the capacity has its byte.
TEST_F(GuiText, GridSelectionBytesCoverTheRowCapacity) {
    N_GUI_DATAGRID_DATA gd{};
    // No rows and no capacity means nothing to allocate, so false is returned.
    EXPECT_FALSE(_datagrid_ensure_sel(&gd)) << "no rows ever: nothing to allocate";
    gd.row_count = 3;
    gd.row_capacity = 16;
    ASSERT_TRUE(_datagrid_ensure_sel(&gd));
    gd.row_sel[15] = 1;  // AddressSanitizer: within the allocation
    unsigned char *kept = gd.row_sel;
    // A second call with the same capacity keeps the existing array.
    ASSERT_TRUE(_datagrid_ensure_sel(&gd));
    EXPECT_EQ(gd.row_sel, kept);
    free(gd.row_sel);
}

TEST_F(GuiText, MarkdownViewPlainTextIsCachedPerFlagsAndClampsTheSelection) {
    N_GUI_MARKDOWNVIEW_DATA md{};
    char text[] = "**bold** and *soft*";
    md.text = text;
    md.style.parse_flags = 35;
    md.sel_a = 100;
    md.sel_b = 3;
    const char *plain = _markdownview_plain(&md);
    ASSERT_NE(plain, nullptr);
    EXPECT_STREQ(plain, "bold and soft");
    EXPECT_EQ(md.plain_len, strlen("bold and soft"));
    // sel_a of 100 is clamped to the plain text's 13 bytes, while sel_b of 3 is already in range.
    EXPECT_EQ(md.sel_a, md.plain_len);
    EXPECT_EQ(md.sel_b, 3u);
    EXPECT_EQ(_markdownview_plain(&md), plain) << "the same flags reuse the cache";
    md.style.parse_flags = 34;
    EXPECT_NE(_markdownview_plain(&md), nullptr);
    EXPECT_EQ(md.plain_flags, 34);
    // Only the plain text is freed here; the markdown text is a stack array.
    free(md.plain);
}

}  // namespace

/* ---- secrets in the measure cache, and shortening to no width ---- */

namespace {

using GuiTextField = GuiForm;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// A password field the user briefly reveals ("show password": mask off, then
// on again) and then clears: its text is wiped from the field, but the
// reveal drew it unmasked, and the measure cache, which lives as long as the
// context, still holds the password in the clear.
TEST_F(GuiTextField, RevealedPasswordDoesNotOutliveTheFieldInTheMeasureCache) {
    const int pass = n_gui_add_textarea(c(), win, 0, 64, nullptr, nullptr, 10, 10, 300, 28);
    ASSERT_GE(pass, 0);
    n_gui_textarea_set_mask_char(c(), pass, '*');
    n_gui_textarea_set_text(c(), pass, "hunter2-horse");
    n_gui_set_focus(c(), pass);
    BitmapPtr target = memory_bitmap(640, 480);
    al_set_target_bitmap(target.get());
    // The reveal draws the field unmasked between two masked draws. Drawing into a 640 × 480
    // memory bitmap needs no window.
    n_gui_draw(c());
    n_gui_textarea_set_mask_char(c(), pass, 0);
    n_gui_draw(c());
    n_gui_textarea_set_mask_char(c(), pass, '*');
    n_gui_textarea_set_text(c(), pass, "");
    n_gui_draw(c());
    al_set_target_bitmap(nullptr);
    const char secret[] = "hunter2-horse";
    bool found = false;
    // Any slot whose bytes equal the password, for any font, counts as a leak.
    for (const N_GUI_MEAS_SLOT &slot : _ngui_meas_cache)
        if (slot.font && slot.len == sizeof secret - 1 && memcmp(slot.text, secret, slot.len) == 0) found = true;
    EXPECT_FALSE(found) << "the password is still in the measure cache";
}

// A field filled in the clear and only then masked (a form that turns a
// field into a password field, say): the text measured while it showed must
// leave the cache with the mask, and nothing typed later may enter it.
TEST_F(GuiTextField, MaskingAFieldEvictsWhatWasMeasuredInTheClear) {
    const int pass = n_gui_add_textarea(c(), win, 0, 64, nullptr, nullptr, 10, 10, 300, 28);
    ASSERT_GE(pass, 0);
    n_gui_set_focus(c(), pass);
    BitmapPtr target = memory_bitmap(640, 480);
    al_set_target_bitmap(target.get());
    auto cached = [](const char *text) {
        for (const N_GUI_MEAS_SLOT &slot : _ngui_meas_cache)
            if (slot.font && slot.len == strlen(text) && memcmp(slot.text, text, slot.len) == 0) return true;
        return false;
    };
    n_gui_textarea_set_text(c(), pass, "correct-horse");
    n_gui_draw(c());
    ASSERT_TRUE(cached("correct-horse")) << "the case needs a text the cache took while it showed";
    // Setting the mask must evict at once, before any further draw.
    n_gui_textarea_set_mask_char(c(), pass, '*');
    EXPECT_FALSE(cached("correct-horse"));
    n_gui_textarea_set_mask_char(c(), pass, 0);  // shown again
    n_gui_textarea_set_text(c(), pass, "battery-staple");
    n_gui_draw(c());
    al_set_target_bitmap(nullptr);
    // Once a field has had a mask, clearing it must not let later text into the cache.
    EXPECT_FALSE(cached("battery-staple")) << "a field that has had a mask is measured through the cache";
}

// Shortening to a NaN width (a column width of 0/0): nothing is known to
// fit, so every mode gives the bare ellipsis. The end mode gave the whole
// text with "..." after it, longer than the text and reported as shortened.
TEST(GuiTextShorten, ShorteningToANaNWidthKeepsNothingInEveryMode) {
    AllegroScope al;
    ASSERT_TRUE(al.ok);
    FontPtr f = dejavu("DejaVuSans.ttf", 16);
    ASSERT_TRUE(f);
    for (int mode : {N_GUI_SHORTEN_END, N_GUI_SHORTEN_START, N_GUI_SHORTEN_PATH})
        for (const char *text : {"a", "Alice Martin", "/home/alice/Documents/report.txt"}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << ", " << text);
            char out[64];
            // Every width comparison with NaN is false, so no character counts as fitting and each
            // mode returns just "..." with result 1.
            EXPECT_EQ(n_gui_text_shorten(f.get(), text, mode, out, sizeof out, NaN), 1);
            EXPECT_STREQ(out, "...");
        }
}

}  // namespace
