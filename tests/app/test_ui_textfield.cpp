// Text fields with the main font: the 255-byte limit, what insertion and
// replacing keep out, caret moves by whole characters, masked fields (bullets
// on screen, nothing of the password in the measure cache, the buffer wiped
// when text leaves it) and the drawn field, placeholder and blinking caret.
#include "ui_edit_support.h"
#include "ui_textfield.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace uiedit;

namespace {

std::string text_of(const ui_textfield &f) { return std::string(f.text, static_cast<size_t>(f.length)); }

ui_textfield field_with(const std::string &s, int masked = 0) {
    ui_textfield f;
    ui_textfield_init(&f, masked);
    EXPECT_EQ(ui_textfield_set_utf8(&f, s.c_str()), 1);
    EXPECT_EQ(text_of(f), s);
    return f;
}

// Every byte past the text is zero: nothing of an earlier text lingers.
bool tail_zero(const ui_textfield &f) {
    for (int i = f.length; i < UI_TEXTFIELD_SIZE; i++)
        if (f.text[i] != 0) return false;
    return true;
}

/* ---- UTF-8 ---- */

// The encoder's forms at each size boundary, and what is no character.
TEST(UiUtf8, EncodesCharactersAndRefusesTheRest) {
    struct Case {
        uint32_t cp;
        const char *want;  // empty: refused
    } cases[] = {
        {0x41, "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xD7FF, "\xED\x9F\xBF"},
        {0xD800, ""},
        {0xDBFF, ""},
        {0xDC00, ""},
        {0xDFFF, ""},
        {0xE000, "\xEE\x80\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x1F600, "\xF0\x9F\x98\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0x110000, ""},
        {0x1FFFFF, ""},
        {0x7FFFFFFF, ""},
        {0xFFFFFFFF, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cp);
        char out[4] = {};
        const size_t n = ui_utf8_encode(c.cp, out);
        EXPECT_EQ(std::string(out, n), std::string(c.want));
    }
}

/* ---- insertion ---- */

// The limit at 254 and 255 bytes, control characters, and code points the
// encoder refuses: a refused insertion changes nothing.
TEST_F(EditTest, TextFieldInsertionKeepsToTheLimitAndToCharacters) {
    const std::string b254(254, 'x'), b255(255, 'x');
    struct Case {
        const char *name;
        std::string before;
        uint32_t cp;
        std::string after;  // equal to before: refused
    } cases[] = {
        {"254 bytes take a one-byte character", b254, 'a', b254 + "a"},
        {"254 bytes refuse a two-byte one", b254, 0xE9, b254},
        {"255 bytes refuse a one-byte one", b255, 'a', b255},
        {"255 bytes refuse a four-byte one", b255, 0x1F600, b255},
        {"251 bytes take a four-byte one", std::string(251, 'x'), 0x1F600, std::string(251, 'x') + "\xF0\x9F\x98\x80"},
        {"252 bytes refuse a four-byte one", std::string(252, 'x'), 0x1F600, std::string(252, 'x')},
        {"tab", "ab", 9, "ab"},
        {"line feed", "ab", 10, "ab"},
        {"DEL", "ab", 127, "ab"},
        {"NUL", "ab", 0, "ab"},
        {"31", "ab", 31, "ab"},
        {"space", "ab", 32, "ab "},
        {"high surrogate", "ab", 0xD800, "ab"},
        {"low surrogate", "ab", 0xDFFF, "ab"},
        {"past U+10FFFF", "ab", 0x110000, "ab"},
        {"U+10FFFF", "ab", 0x10FFFF, "ab\xF4\x8F\xBF\xBF"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ui_textfield f = field_with(c.before);
        const int took = ui_textfield_insert(&f, c.cp);
        EXPECT_EQ(took, c.after != c.before ? 1 : 0);
        EXPECT_EQ(text_of(f), c.after);
        EXPECT_EQ(f.caret, f.length);
        EXPECT_EQ(f.text[f.length], '\0');
        EXPECT_LT(f.length, UI_TEXTFIELD_SIZE);
    }
}

TEST_F(EditTest, TextFieldInsertsAtTheCaret) {
    ui_textfield f = field_with("hllo");
    ui_textfield_home(&f);
    ui_textfield_caret_right(&f);
    EXPECT_EQ(ui_textfield_insert(&f, 0xE9), 1);
    EXPECT_EQ(text_of(f), "h\xC3\xA9llo");
    EXPECT_EQ(f.caret, 3);
}

/* ---- replacing ---- */

// What reaches the field from outside text, and whether the field says it
// took all of it: a text that does not fit stops at the first character that
// does not, so a later, shorter one never slips in.
TEST_F(EditTest, TextFieldSetUtf8DecodesLenientlyAndStopsWhenFull) {
    struct Case {
        const char *name;
        std::string in;
        std::string want;
        int whole;
    } cases[] = {
        {"lone lead byte before A", "\xC3" "A", "A", 1},
        {"stray continuation byte", "\x80" "b", "b", 1},
        {"short three-byte lead at the end", "a\xE2\x82", "a", 1},
        {"short three-byte lead before A", "\xE2\x82" "A", "A", 1},
        {"F8 to FF skipped", "\xF8\xFF" "c", "c", 1},
        {"control characters dropped", "a\tb\nc\x7F" "d\x1F", "abcd", 1},
        {"encoded surrogate dropped", "\xED\xA0\x80" "z", "z", 1},
        {"past U+10FFFF dropped", "\xF4\x90\x80\x80" "z", "z", 1},
        {"two-byte characters kept", "h\xC3\xA9llo", "h\xC3\xA9llo", 1},
        {"300 ASCII bytes keep 255", std::string(300, 'p'), std::string(255, 'p'), 0},
        {"255 bytes exactly", std::string(255, 'p'), std::string(255, 'p'), 1},
        {"a two-byte character at 254 stops the copy", std::string(254, 'p') + "\xC3\xA9" "q",
         std::string(254, 'p'), 0},
        {"a four-byte character at 252 stops the copy", std::string(252, 'p') + "\xF0\x9F\x98\x80" "qrs",
         std::string(252, 'p'), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ui_textfield f;
        ui_textfield_init(&f, 1);
        ASSERT_EQ(ui_textfield_set_utf8(&f, "previous password"), 1);
        EXPECT_EQ(ui_textfield_set_utf8(&f, c.in.c_str()), c.whole);
        EXPECT_EQ(text_of(f), c.want);
        EXPECT_EQ(f.caret, f.length);
        EXPECT_TRUE(tail_zero(f));
        EXPECT_EQ(f.masked, 1);
    }
    ui_textfield f = field_with("keep");
    EXPECT_EQ(ui_textfield_set_utf8(&f, nullptr), 1);
    EXPECT_EQ(text_of(f), "");
    EXPECT_EQ(f.caret, 0);
}

/* ---- caret and backspace ---- */

// Operation strings: B backspace, L left, R right, H home, E end, X insert
// "x". A caret the owning screen set (`set`) is taken within the text and
// to the start of the character it points into before the operation.
TEST_F(EditTest, TextFieldCaretAndBackspaceStepWholeCharacters) {
    constexpr int32_t KEEP = -12345;
    struct Case {
        const char *start;
        const char *ops;
        const char *want;
        int caret;
        int32_t set = KEEP;
    } cases[] = {
        {"a\xC3\xA9" "b", "B", "\xC3\xA9" "b", 0, 2},
        {"a\xC3\xA9" "b", "X", "ax\xC3\xA9" "b", 2, 2},
        {"a\xC3\xA9" "b", "R", "a\xC3\xA9" "b", 3, 2},
        {"x\xF0\x9F\x98\x80", "L", "x\xF0\x9F\x98\x80", 0, 3},
        {"x\xF0\x9F\x98\x80", "X", "xx\xF0\x9F\x98\x80", 2, 4},
        {"ab", "B", "ab", 0, -7},
        {"ab", "X", "xab", 1, -7},
        {"ab", "X", "abx", 3, 99},
        {"ab", "B", "a", 1, 99},
        {"ab", "L", "ab", 1, INT32_MAX},
        {"ab", "R", "ab", 1, INT32_MIN},
        {"\xC3\xA9", "B", "", 0},
        {"a\xC3\xA9", "L", "a\xC3\xA9", 1},
        {"a\xC3\xA9", "LB", "\xC3\xA9", 0},
        {"x\xF0\x9F\x98\x80y", "HRR", "x\xF0\x9F\x98\x80y", 5},
        {"x\xF0\x9F\x98\x80y", "HRRB", "xy", 1},
        {"x\xE2\x82\xAC", "L", "x\xE2\x82\xAC", 1},
        {"", "BLR", "", 0},
        {"abc", "HB", "abc", 0},
        {"abc", "HL", "abc", 0},
        {"abc", "RR", "abc", 3},
        {"abc", "HRRE", "abc", 3},
        {"abc", "BBBB", "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.start) + " / " + c.ops);
        ui_textfield f = field_with(c.start);
        if (c.set != KEEP) f.caret = c.set;
        for (const char *op = c.ops; *op; op++) switch (*op) {
            case 'X': EXPECT_EQ(ui_textfield_insert(&f, 'x'), 1); break;
            case 'B': ui_textfield_backspace(&f); break;
            case 'L': ui_textfield_caret_left(&f); break;
            case 'R': ui_textfield_caret_right(&f); break;
            case 'H': ui_textfield_home(&f); break;
            case 'E': ui_textfield_end(&f); break;
            }
        EXPECT_EQ(text_of(f), c.want);
        EXPECT_EQ(f.caret, c.caret);
        EXPECT_EQ(f.text[f.length], '\0');
    }
}

/* ---- masked fields: nothing of a password stays behind ---- */

TEST_F(EditTest, TextFieldBuffersAreWipedWhenTextLeaves) {
    const char *pw = "correct horse battery";
    ui_textfield f = field_with(pw, 1);
    ui_textfield_clear(&f);
    EXPECT_EQ(f.length, 0);
    EXPECT_EQ(f.caret, 0);
    EXPECT_EQ(f.masked, 1) << "clearing keeps the mask";
    EXPECT_TRUE(tail_zero(f)) << "clear leaves the old password in the buffer";

    f = field_with(pw, 1);
    for (int i = 0; i < 7; i++) ui_textfield_backspace(&f);
    EXPECT_EQ(text_of(f), "correct horse ");
    EXPECT_TRUE(tail_zero(f)) << "backspace leaves the removed bytes behind the terminator";

    f = field_with(pw, 1);
    ASSERT_EQ(ui_textfield_set_utf8(&f, "short"), 1);
    EXPECT_TRUE(tail_zero(f)) << "replacing leaves the longer old text behind the terminator";

    ui_textfield_init(&f, 0);
    EXPECT_EQ(f.masked, 0);
    EXPECT_TRUE(tail_zero(f));
}

// Five characters of "héllo" show five bullets; a caret after the second
// sits after two bullets, and measuring the masked field puts nothing of the
// password, not even its first letters, into the measure cache.
TEST_F(EditTest, MaskedFieldMeasuresBulletsOutsideTheCache) {
    const std::string bullet = "\xE2\x80\xA2";
    ui_textfield f = field_with("h\xC3\xA9llo", 1);
    EXPECT_FLOAT_EQ(ui_textfield_shown_width(&f, font.get(), f.length), w(bullet + bullet + bullet + bullet + bullet));
    ui_textfield_home(&f);
    ui_textfield_caret_right(&f);
    ui_textfield_caret_right(&f);
    EXPECT_EQ(f.caret, 3);
    EXPECT_FLOAT_EQ(ui_textfield_shown_width(&f, font.get(), f.caret), w(bullet + bullet));

    const std::string pw = "hunter2xyzzy";
    f = field_with(pw, 1);
    f.focused = 1;
    for (int caret = 0; caret <= f.length; caret++) {
        f.caret = caret;
        ui_textfield_draw(&f, font.get(), "Password", 10, 10, 300, 36, 0.0);
    }
    int slots = 0;
    for (const N_GUI_MEAS_SLOT &s : _ngui_meas_cache) {
        if (!s.font) continue;
        slots++;
        const std::string kept(s.text, s.len);
        EXPECT_NE(pw.find(kept), 0u) << "a prefix of the password is in the cache: " << kept;
    }
    EXPECT_EQ(slots, 0) << "a masked field measured through the cache";

    // the unmasked field is measured as itself
    f = field_with("hunter2", 0);
    EXPECT_FLOAT_EQ(ui_textfield_shown_width(&f, font.get(), 3), w("hun"));
}

/* ---- drawing ---- */

// Placeholder in slot 4 only while empty and unfocused; focused, an empty
// field shows the caret in slot 20 at the text's left edge, on during the
// first half of each second and off in the second.
TEST_F(EditTest, TextFieldDrawsPlaceholderOrCaret) {
    ui_textfield f;
    ui_textfield_init(&f, 0);
    const int X = 20, Y = 20, W = 240, H = 36;
    struct Case {
        const char *name;
        int focused;
        double time;
        bool placeholder, caret;
    } cases[] = {
        {"unfocused", 0, 0.0, true, false},
        {"focused, caret on", 1, 0.0, false, true},
        {"focused, caret off", 1, 0.5, false, false},
        {"focused, on again a second later", 1, 1.25, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_to(0);
        f.focused = c.focused;
        ui_textfield_draw(&f, font.get(), "Server address", X, Y, W, H, c.time);
        const int muted = count_rgb(bmp.get(), slot_rgb(4), X + 10, Y + 4, X + W - 4, Y + H - 4);
        EXPECT_EQ(muted > 20, c.placeholder) << muted << " placeholder pixels";
        const std::vector<int> caret = columns_of(bmp.get(), slot_rgb(20), X + 2, Y + 8, X + W - 2, Y + H - 8, H - 18);
        if (c.caret) {
            EXPECT_EQ(caret, std::vector<int>{X + 10});
        } else {
            EXPECT_TRUE(caret.empty());
        }
        // the box: slot 8 inside, slot 10 border when focused, slot 9 otherwise
        EXPECT_EQ(pixel(bmp.get(), X + W / 2, Y + H - 5), slot_rgb(8));
        EXPECT_GT(count_rgb(bmp.get(), slot_rgb(c.focused ? 10 : 9), X - 2, Y - 2, X + W + 2, Y + 2), W / 2);
    }
}

// The caret of a masked field stands after as many bullets as characters
// precede it, whatever their byte lengths.
TEST_F(EditTest, MaskedFieldCaretFollowsBullets) {
    const std::string bullet = "\xE2\x80\xA2";
    ui_textfield f = field_with("h\xC3\xA9llo", 1);
    f.focused = 1;
    f.caret = 3;  // after "hé"
    clear_to(0);
    ui_textfield_draw(&f, font.get(), nullptr, 20, 20, 240, 36, 0.0);
    const int want = 20 + 10 + static_cast<int>(w(bullet + bullet));
    const std::vector<int> caret = columns_of(bmp.get(), slot_rgb(20), 22, 28, 258, 48, 18);
    EXPECT_EQ(caret, std::vector<int>{want});
}

}  // namespace
