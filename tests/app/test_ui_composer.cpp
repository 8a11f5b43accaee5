// The message composer with the main font: vertical moves over drawn lines,
// Shift selection, hit testing and dragging, the 4096-byte limit for typing,
// pasting, replacing and completing, the 512-line cap, cut and copy through a
// clipboard that can fail, and the drawn box, selection and caret.
#include "ui_composer.h"
#include "ui_edit_support.h"
#include "ui_textfield.h"

#include <allegro5/allegro_primitives.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace uiedit;

namespace {

std::string text_of(const ui_composer &c) { return std::string(c.text, static_cast<size_t>(c.length)); }

std::string selected(const ui_composer &c) {
    std::vector<char> buf(UI_COMPOSER_MAX + 1);
    const int n = ui_composer_selection(&c, buf.data(), static_cast<int>(buf.size()));
    return std::string(buf.data(), static_cast<size_t>(n));
}

bool tail_zero(const ui_composer &c) {
    for (size_t i = static_cast<size_t>(c.length); i < sizeof c.text; i++)
        if (c.text[i] != 0) return false;
    return true;
}

struct Composer : EditTest {
    ui_composer c;
    static constexpr float X = 10, Y = 10;
    float bx = X + 8, by = Y + 8;  // the text area's corner
    void SetUp() override {
        EditTest::SetUp();
        ui_composer_init(&c);
    }
    void set(const std::string &s) {
        ASSERT_EQ(ui_composer_set_text(&c, s.c_str()), 1);
        ASSERT_EQ(text_of(c), s);
    }
    float draw(float width = 2000, float max_h = 100000, double time = 0.0) {
        return ui_composer_draw(&c, font.get(), "Message\xE2\x80\xA6 (Enter sends)", X, Y, width, 40, max_h, time);
    }
    float row_y(int row) { return by + (static_cast<float>(row) + 0.5f) * lh; }
};

/* ---- vertical moves ---- */

// A three-line text at width 2000, walked line by line: Up keeps the column,
// Up on the first line goes to 0, Down keeps the column, End and Home, and
// the word moves.
TEST_F(Composer, UpDownHomeEndOverDrawnLines) {
    set("first line\nsecond line here\nthird");
    draw();
    ASSERT_EQ(c.caret, 33);
    struct Step {
        int kind;
        int lo, hi;  // caret after the move within [lo, hi]
    } steps[] = {
        {UI_MOVE_UP, 15, 17}, {UI_MOVE_UP, 1, 10}, {UI_MOVE_UP, 0, 0}, {UI_MOVE_DOWN, 11, 11},
        {UI_MOVE_DOWN, 28, 28}, {UI_MOVE_DOWN, 33, 33}, {UI_MOVE_HOME, 0, 0}, {UI_MOVE_END, 33, 33},
        {UI_MOVE_LEFT, 32, 32}, {UI_MOVE_RIGHT, 33, 33}, {UI_MOVE_RIGHT, 33, 33},
        // word moves (Ctrl+Left, Ctrl+Right) cross the line feed like any separator
        {UI_MOVE_WORD_LEFT, 28, 28}, {UI_MOVE_WORD_LEFT, 23, 23}, {UI_MOVE_WORD_RIGHT, 28, 28}, {UI_MOVE_END, 33, 33},
        {99, 33, 33}, {-1, 33, 33},
    };
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
        SCOPED_TRACE(i);
        ui_composer_move(&c, steps[i].kind, 0);
        EXPECT_GE(c.caret, steps[i].lo);
        EXPECT_LE(c.caret, steps[i].hi);
        EXPECT_EQ(c.selecting, 0);
    }
}

// Lines made by wrapping (no newlines): Down and Up keep the column from one
// wrapped line to the next.
TEST_F(Composer, UpDownFollowWrappedLines) {
    set(std::string(60, 'm'));
    const float mw = w("m");
    const float width = std::floor(mw * 10.5f) + 16;  // ten characters a line
    draw(width);
    ui_composer_move(&c, UI_MOVE_HOME, 0);
    for (int i = 0; i < 3; i++) ui_composer_move(&c, UI_MOVE_RIGHT, 0);
    ui_composer_move(&c, UI_MOVE_DOWN, 0);
    EXPECT_EQ(c.caret, 13);
    ui_composer_move(&c, UI_MOVE_DOWN, 0);
    EXPECT_EQ(c.caret, 23);
    ui_composer_move(&c, UI_MOVE_UP, 0);
    EXPECT_EQ(c.caret, 13);
    c.caret = 10;  // at a wrap: the start of the second line
    ui_composer_move(&c, UI_MOVE_UP, 0);
    EXPECT_EQ(c.caret, 0);
    c.caret = 55;
    ui_composer_move(&c, UI_MOVE_DOWN, 0);
    EXPECT_EQ(c.caret, 60) << "Down on the last line goes to the end";
}

TEST_F(Composer, UpDownWithoutALayoutGoToTheEnds) {
    set("one\ntwo\nthree");
    c.caret = 5;
    ui_composer_move(&c, UI_MOVE_UP, 0);
    EXPECT_EQ(c.caret, 0) << "never drawn";
    ui_composer_move(&c, UI_MOVE_DOWN, 0);
    EXPECT_EQ(c.caret, 13);
    draw();
    c.wrap_w = 0;
    c.caret = 5;
    ui_composer_move(&c, UI_MOVE_DOWN, 0);
    EXPECT_EQ(c.caret, 13) << "a wrap width of 0";
}

/* ---- selection with the keys ---- */

TEST_F(Composer, ShiftSelectionCollapsesAndIsReplacedByTyping) {
    set("first line\nsecond");
    draw();
    ui_composer_move(&c, UI_MOVE_HOME, 0);
    ui_composer_move(&c, UI_MOVE_RIGHT, 1);
    ui_composer_move(&c, UI_MOVE_RIGHT, 1);
    EXPECT_EQ(selected(c), "fi");
    ui_composer_move(&c, UI_MOVE_LEFT, 0);
    EXPECT_EQ(c.caret, 0);
    EXPECT_EQ(c.selecting, 0);
    ui_composer_move(&c, UI_MOVE_END, 1);
    EXPECT_EQ(selected(c), "first line\nsecond");
    EXPECT_EQ(ui_composer_insert(&c, 'Z'), 1);
    EXPECT_EQ(text_of(c), "Z");
    EXPECT_EQ(c.caret, 1);
    EXPECT_EQ(c.selecting, 0);
    EXPECT_TRUE(tail_zero(c));
}

// Moves with and without Shift over a selection of "cd" in "abcdef"
// (anchor 2, caret 4, unless a case says otherwise).
TEST_F(Composer, MovesOverASelection) {
    struct Case {
        const char *name;
        int anchor, caret, kind, extend;
        int want_caret, want_selecting;
    } cases[] = {
        {"Right collapses to the upper end", 2, 4, UI_MOVE_RIGHT, 0, 4, 0},
        {"Left collapses to the lower end", 4, 2, UI_MOVE_LEFT, 0, 2, 0},
        {"Right collapses a backwards selection to its upper end", 4, 2, UI_MOVE_RIGHT, 0, 4, 0},
        {"Home drops the selection and moves", 2, 4, UI_MOVE_HOME, 0, 0, 0},
        {"End drops the selection and moves", 2, 4, UI_MOVE_END, 0, 6, 0},
        {"Shift+Left back to the anchor ends the selection", 2, 3, UI_MOVE_LEFT, 1, 2, 0},
        {"Shift+Right grows it", 2, 4, UI_MOVE_RIGHT, 1, 5, 1},
        {"Shift with an unknown kind keeps an old selection", 2, 4, 9, 1, 4, 1},
        {"an anchor past the end reads as the end", 99, 4, UI_MOVE_RIGHT, 0, 6, 0},
        {"a negative anchor reads as 0", -5, 4, UI_MOVE_LEFT, 0, 0, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        set("abcdef");
        c.selecting = 1;
        c.anchor = k.anchor;
        c.caret = k.caret;
        ui_composer_move(&c, k.kind, k.extend);
        EXPECT_EQ(c.caret, k.want_caret);
        EXPECT_EQ(c.selecting, k.want_selecting);
    }
    set("abcdef");
    c.caret = 3;
    ui_composer_move(&c, 9, 1);
    EXPECT_EQ(c.selecting, 0) << "a selection just started by an unknown kind is dropped";
    ui_composer_left(&c);
    EXPECT_EQ(c.caret, 2);
    ui_composer_move(&c, UI_MOVE_RIGHT, 1);
    ui_composer_right(&c);
    EXPECT_EQ(c.caret, 4);
    EXPECT_EQ(c.selecting, 1) << "left and right alone leave the selection as it is";
}

/* ---- mouse ---- */

TEST_F(Composer, HitPressDragAndRelease) {
    set("hello world");
    draw(400);
    EXPECT_EQ(ui_composer_hit(&c, bx - 50, row_y(0)), 0) << "left of the text";
    EXPECT_EQ(ui_composer_hit(&c, bx + 1000, row_y(0)), 11) << "right of the text";
    EXPECT_EQ(ui_composer_hit(&c, bx + 1, by - 30), 0) << "above: the first line";
    EXPECT_EQ(ui_composer_hit(&c, bx + 5, row_y(1)), 11) << "below the last line";
    EXPECT_EQ(ui_composer_hit(&c, bx + 5, 1e30f), 11);
    EXPECT_EQ(ui_composer_hit(&c, bx + 5, NAN), 11);
    const float he = w("he"), l = w("l");
    EXPECT_EQ(ui_composer_hit(&c, bx + he + l * 0.4f, row_y(0)), 2) << "left half of a character";
    EXPECT_EQ(ui_composer_hit(&c, bx + he + l * 0.6f, row_y(0)), 3) << "right half";

    ui_composer_press(&c, 0, bx, row_y(0));
    ui_composer_drag(&c, bx + 5000, row_y(0));
    ui_composer_release(&c);
    EXPECT_EQ(selected(c).size(), 11u);
    ui_composer_backspace(&c);
    EXPECT_TRUE(ui_composer_empty(&c));

    set("hello world");
    draw(400);
    ui_composer_press(&c, 0, bx + w("hello") + 1, row_y(0));
    ui_composer_release(&c);
    EXPECT_EQ(c.caret, 5);
    EXPECT_EQ(c.selecting, 0) << "a plain click selects nothing";
    ui_composer_drag(&c, bx + 5000, row_y(0));
    EXPECT_EQ(c.caret, 5) << "dragging without a selection does nothing";
    ui_composer_press(&c, 1, bx + 5000, row_y(0));
    EXPECT_EQ(selected(c), " world") << "Shift+press extends from the caret";
    ui_composer_press(&c, 1, bx - 10, row_y(0));
    EXPECT_EQ(selected(c), "hello") << "and again from the same anchor";
}

TEST_F(Composer, HitWithoutALayoutGivesTheLength) {
    set("abc");
    EXPECT_EQ(ui_composer_hit(&c, 0, 0), 3);
    ui_composer_press(&c, 0, 0, 0);
    EXPECT_EQ(c.caret, 3);
}

/* ---- limits ---- */

// Typing at the limit: newlines count like any character; a selection is
// deleted even when what replaces it does not fit.
TEST_F(Composer, TypingStopsAt4096Bytes) {
    const std::string a4095(4095, 'a');
    struct Case {
        const char *name;
        std::string before;
        int sel_from;  // -1: no selection
        uint32_t cp;
        std::string after;
        int result;  // 1 inserted, 0 no character, -1 no room
    } cases[] = {
        {"4095 take a newline", a4095, -1, '\n', a4095 + "\n", 1},
        {"4096 refuse a newline", a4095 + "b", -1, '\n', a4095 + "b", -1},
        {"4096 refuse a letter", a4095 + "b", -1, 'c', a4095 + "b", -1},
        {"4095 refuse a two-byte character", a4095, -1, 0xE9, a4095, -1},
        {"4094 take a two-byte character", std::string(4094, 'a'), -1, 0xE9, std::string(4094, 'a') + "\xC3\xA9", 1},
        {"a selected byte goes, four bytes do not fit", a4095 + "b", 4095, 0x1F600, a4095, -1},
        {"a control character keeps the selection", "abc", 1, 9, "abc", 0},
        {"a surrogate keeps the selection", "abc", 1, 0xD800, "abc", 0},
        {"past U+10FFFF keeps the selection", "abc", 1, 0x110000, "abc", 0},
        {"DEL", "abc", -1, 127, "abc", 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        set(k.before);
        if (k.sel_from >= 0) {
            c.selecting = 1;
            c.anchor = k.sel_from;
        }
        const int32_t sel_before = c.selecting;
        EXPECT_EQ(ui_composer_insert(&c, k.cp), k.result);
        EXPECT_EQ(text_of(c), k.after);
        EXPECT_LE(c.length, UI_COMPOSER_MAX);
        EXPECT_EQ(c.text[c.length], '\0');
        if (k.after == k.before) {
            EXPECT_EQ(c.selecting, sel_before);
        }
    }
}

// Pasting: what is kept, the cut on a character boundary where the composer
// is full, a stop at the first character that no longer fits, and how much
// of the pasted text was gone through (what the status line reports).
TEST_F(Composer, PasteKeepsLineFeedsAndStopsWhenFull) {
    struct Case {
        const char *name;
        std::string before, paste, after;
        int whole;
        size_t taken;
    } cases[] = {
        {"controls dropped, line feed kept", "", "a\tb\r\nc\x01", "ab\nc", 1, 7},
        {"undecodable bytes and no-characters skipped", "", "\xC3" "A\x80\xED\xA0\x80" "B", "AB", 1, 7},
        {"fills to 4096 exactly", std::string(4094, 'a'), "\xC3\xA9", std::string(4094, 'a') + "\xC3\xA9", 1, 2},
        {"a later, shorter character does not slip in", std::string(4095, 'a'), "\xC3\xA9" "a",
         std::string(4095, 'a'), 0, 0},
        {"a newline past 4096 is refused", std::string(4094, 'a'), "\xC3\xA9\n", std::string(4094, 'a') + "\xC3\xA9",
         0, 2},
        {"an empty composer takes 4096 bytes of a longer text", "", std::string(5000, 'x'), std::string(4096, 'x'), 0, 4096},
        {"the cut does not split a character", "", std::string(4095, 'x') + "\xC3\xA9", std::string(4095, 'x'), 0, 4095},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(ui_composer_set_text(&c, k.before.c_str()), 1);
        size_t taken = 99999;
        EXPECT_EQ(ui_composer_paste(&c, k.paste.c_str(), &taken), k.whole);
        EXPECT_EQ(text_of(c), k.after);
        EXPECT_EQ(c.caret, c.length);
        EXPECT_EQ(taken, k.taken);
    }
}

// Replacing the text keeps whole characters within 4096 bytes and says when
// it had to cut.
TEST_F(Composer, SetTextCutsAtACharacterBoundary) {
    const std::string emoji = "\xF0\x9F\x98\x80";
    struct Case {
        const char *name;
        std::string in;
        size_t keep;
        int whole;
    } cases[] = {
        {"4096 ASCII bytes", std::string(4096, 'a'), 4096, 1},
        {"4097 ASCII bytes", std::string(4097, 'a'), 4096, 0},
        {"a two-byte character across the limit", std::string(4095, 'a') + "\xC3\xA9", 4095, 0},
        {"a four-byte character across the limit", std::string(4093, 'a') + emoji, 4093, 0},
        {"a four-byte character ending on the limit", std::string(4092, 'a') + emoji, 4096, 1},
        {"short", "hi", 2, 1},
        {"empty", "", 0, 1},
        {"control characters stay", "a\tb\r\nc", 7, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        c.selecting = 1;
        EXPECT_EQ(ui_composer_set_text(&c, k.in.c_str()), k.whole);
        EXPECT_EQ(text_of(c), k.in.substr(0, k.keep));
        EXPECT_EQ(c.caret, c.length);
        EXPECT_EQ(c.selecting, 0);
        EXPECT_TRUE(tail_zero(c));
    }
    EXPECT_EQ(ui_composer_set_text(&c, nullptr), 1);
    EXPECT_TRUE(ui_composer_empty(&c));

    // byte runs that are no character are left out; the rest stays in order
    struct Broken {
        const char *name;
        std::string in, want;
    } broken[] = {
        {"past U+10FFFF", "a\xF4\x90\x80\x80" "b", "ab"},
        {"U+10FFFF itself stays", "a\xF4\x8F\xBF\xBF", "a\xF4\x8F\xBF\xBF"},
        {"an encoded surrogate", "a\xED\xA0\x80" "b", "ab"},
        {"an overlong slash", "a\xC0\xAF" "b", "ab"},
        {"a lone lead byte", "\xC3" "A", "A"},
        {"stray continuation bytes", "\x80\xBF" "x", "x"},
        {"a lead byte short of its continuation at the end", "x\xE2\x82", "x"},
        {"F8 to FF", "\xF8\x88\x80\x80\x80\xFF" "y", "y"},
        {"dropped bytes do not count against the limit", std::string(10, '\xFF') + std::string(4096, 'k'),
         std::string(4096, 'k')},
    };
    for (const Broken &k : broken) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(ui_composer_set_text(&c, k.in.c_str()), k.in == k.want ? 1 : 0);
        EXPECT_EQ(text_of(c), k.want);
        EXPECT_EQ(c.caret, c.length);
    }
}

TEST_F(Composer, CompletionReplacesTheTypedFragment) {
    const std::string near = std::string(4090, 'a') + "@jo";  // 4093 bytes
    std::string marks = "a";  // a peer's name of one letter under 300 combining acute accents
    for (int i = 0; i < 300; i++) marks += "\xCC\x81";
    struct Case {
        const char *name;
        std::string before;
        int shortcode, at, typed;
        const char *name_in;
        std::string after;  // equal to before: nothing happened
        int caret;
    } cases[] = {
        {"mention", "hi @jo", 0, 3, 2, "alice", "hi @alice ", 10},
        {"shortcode", "x :gr", 1, 2, 2, "grin", "x :grin:", 8},
        {"mention before more text", "@jo rest", 0, 0, 2, "alice", "@alice  rest", 7},
        {"a longer fragment shrinks the text", "@abcdefgh!", 0, 0, 8, "al", "@al !", 4},
        {"nothing typed yet", "@", 0, 0, 0, "bob", "@bob ", 5},
        {"ending on 4096 bytes", near, 0, 4090, 2, "abcd", std::string(4090, 'a') + "@abcd ", 4096},
        {"4097 bytes would pass the limit", near, 0, 4090, 2, "abcde", near, -1},
        {"no name", "hi @jo", 0, 3, 2, nullptr, "hi @jo", -1},
        {"empty name", "hi @jo", 0, 3, 2, "", "hi @jo", -1},
        {"negative at", "hi @jo", 0, -1, 2, "alice", "hi @jo", -1},
        {"negative typed", "hi @jo", 0, 3, -1, "alice", "hi @jo", -1},
        {"fragment past the end", "hi @jo", 0, 3, 3, "alice", "hi @jo", -1},
        {"a name that is no UTF-8", "hi @jo", 0, 3, 2, "al\xF4\x90\x80\x80", "hi @jo", -1},
        {"a name with a lone lead byte", "hi @jo", 0, 3, 2, "al\xC3", "hi @jo", -1},
        {"a fragment ending inside a character", "@\xC3\xA9t\xC3\xA9", 0, 0, 1, "bob", "@\xC3\xA9t\xC3\xA9", -1},
        {"a fragment starting inside a character", "\xC3\xA9x", 0, 0, 1, "bob", "\xC3\xA9x", -1},
        {"a fragment of whole characters", "@\xC3\xA9t\xC3\xA9", 0, 0, 3, "bob", "@bob \xC3\xA9", 5},
        {"a name with a line feed", "hi @jo", 0, 3, 2, "al\nice", "hi @jo", -1},
        {"a name with an escape", "hi @jo", 0, 3, 2, "\x1B[2Jalice", "hi @jo", -1},
        {"a shortcode with a delete", "x :gr", 1, 2, 2, "gr\x7Fin", "x :gr", -1},
        {"a name of combining marks", "hi @jo", 0, 3, 2, marks.c_str(), "hi @" + marks + " ",
         static_cast<int>(4 + marks.size() + 1)},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        set(k.before);
        c.selecting = 1;
        c.anchor = 0;
        const int32_t caret_before = c.caret;
        const int done = k.shortcode ? ui_composer_complete_shortcode(&c, k.at, k.typed, k.name_in)
                                     : ui_composer_complete_mention(&c, k.at, k.typed, k.name_in);
        EXPECT_EQ(text_of(c), k.after);
        EXPECT_EQ(done, k.caret >= 0 ? 1 : 0);
        EXPECT_EQ(c.caret, k.caret >= 0 ? k.caret : caret_before);
        EXPECT_EQ(c.selecting, k.caret >= 0 ? 0 : 1);
        EXPECT_TRUE(tail_zero(c));
    }
}

/* ---- a caret set from outside ---- */

// The chat view and the main loop may set the caret themselves, past the
// text or into a character: every operation first takes it within the text
// and to the start of the character it points into, so no edit splits a
// character or touches memory outside the text. "a" "é" "b": é holds bytes 1-2.
TEST_F(Composer, ACaretSetFromOutsideIsTakenToTheText) {
    const std::string start = "a\xC3\xA9" "b";
    enum Op { INSERT, BACKSPACE, DELETE, LEFT, RIGHT, SHIFT_RIGHT, PASTE, SELECTION, PRESS };
    struct Case {
        const char *name;
        int32_t caret;
        Op op;
        std::string want;  // the text, or for SELECTION the selected bytes
        int32_t want_caret;
    } cases[] = {
        {"insert inside a character", 2, INSERT, "ax\xC3\xA9" "b", 2},
        {"backspace inside a character", 2, BACKSPACE, "\xC3\xA9" "b", 0},
        {"delete inside a character", 2, DELETE, "ab", 1},
        {"left inside a character", 2, LEFT, start, 0},
        {"right inside a character", 2, RIGHT, start, 3},
        {"shift right inside a character", 2, SHIFT_RIGHT, start, 3},
        {"paste inside a character", 2, PASTE, "ayz\xC3\xA9" "b", 3},
        {"insert before the text", -5, INSERT, "xa\xC3\xA9" "b", 1},
        {"backspace before the text", -5, BACKSPACE, start, 0},
        {"delete before the text", INT32_MIN, DELETE, "\xC3\xA9" "b", 0},
        {"insert past the text", 99, INSERT, start + "x", 5},
        {"delete past the text", INT32_MAX, DELETE, start, 4},
        {"backspace past the text", 99, BACKSPACE, "a\xC3\xA9", 3},
        {"a selection from before the text", -5, SELECTION, start, 0},
        {"a selection into a character", 2, SELECTION, "\xC3\xA9" "b", 1},
        {"an extending press from inside a character", 2, PRESS, "\xC3\xA9" "b", 4},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        set(start);
        c.caret = k.caret;
        switch (k.op) {
        case INSERT: EXPECT_EQ(ui_composer_insert(&c, 'x'), 1); break;
        case BACKSPACE: ui_composer_backspace(&c); break;
        case DELETE: ui_composer_delete(&c); break;
        case LEFT: ui_composer_move(&c, UI_MOVE_LEFT, 0); break;
        case RIGHT: ui_composer_move(&c, UI_MOVE_RIGHT, 0); break;
        case SHIFT_RIGHT: ui_composer_move(&c, UI_MOVE_RIGHT, 1); break;
        case PASTE: EXPECT_EQ(ui_composer_paste(&c, "yz"), 1); break;
        case SELECTION:
        case PRESS: break;
        }
        if (k.op == SELECTION) {
            c.selecting = 1;
            c.anchor = 4;
            EXPECT_EQ(selected(c), k.want);
            ui_composer_delete_selection(&c);
            EXPECT_EQ(text_of(c), start.substr(0, start.size() - k.want.size()));
        } else if (k.op == PRESS) {
            draw();
            c.caret = k.caret;
            ui_composer_press(&c, 1, bx + 500, row_y(0));
            ui_composer_release(&c);
            EXPECT_EQ(selected(c), k.want);
        } else {
            EXPECT_EQ(text_of(c), k.want);
        }
        if (k.op != SELECTION) {
            EXPECT_EQ(c.caret, k.want_caret);
        }
        EXPECT_TRUE(tail_zero(c));
    }
}

/* ---- what a hostile caller's geometry does ---- */

// Boxes no screen can show draw nothing (Allegro's rasteriser stalls on
// them) and store no layout, and the caller's clipping stays as it was.
TEST_F(Composer, BoxesNoScreenCanShowDrawNothing) {
    struct Case {
        const char *name;
        float x, y, width, min_h, max_h;
    } cases[] = {
        {"x not a number", NAN, 10, 300, 40, 200},
        {"infinitely wide", 10, 10, INFINITY, 40, 200},
        {"a billion wide", 10, 10, 1e9f, 40, 200},
        {"infinitely tall", 10, 10, 300, INFINITY, INFINITY},
        {"astronomically tall", 10, 10, 300, 1e30f, 1e30f},
        {"negatively tall", 10, 10, 300, -50, -50},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        set("some text\nand more");
        c.focused = 1;
        clear_to(0);
        al_set_clipping_rectangle(1, 2, 600, 400);
        ui_composer_draw(&c, font.get(), "Message", k.x, k.y, k.width, k.min_h, k.max_h, 0.0);
        EXPECT_EQ(c.font, nullptr) << "a layout was stored";
        EXPECT_EQ(count_rgb(bmp.get(), slot_rgb(0), 0, 0, 640, 480), 640 * 480) << "something was drawn";
        int cx, cy, cw, ch;
        al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
        EXPECT_EQ(std::vector<int>({cx, cy, cw, ch}), std::vector<int>({1, 2, 600, 400}));
        al_reset_clipping_rectangle();

        ui_textfield f;
        ui_textfield_init(&f, 1);
        ASSERT_EQ(ui_textfield_set_utf8(&f, "pw"), 1);
        f.focused = 1;
        ui_textfield_draw(&f, font.get(), "Password", k.x, k.y, k.width, k.max_h, NAN);
        EXPECT_EQ(count_rgb(bmp.get(), slot_rgb(0), 0, 0, 640, 480), 640 * 480) << "the field drew something";
    }
}

/* ---- nothing of a message stays behind ---- */

// After a message is sent the composer is cleared: its buffer is wiped, and
// the measure cache, which outlives it, holds no run of its text longer than
// one character (those it keeps as the font keeps their glyphs) although
// the text was drawn, selected and walked with Up and Down.
TEST_F(Composer, AClearedMessageLeavesNoRunInTheMeasureCache) {
    const std::string msg = "meet at the north gate\nbring the key";
    set(msg);
    c.focused = 1;
    draw();
    ui_composer_move(&c, UI_MOVE_UP, 0);
    ui_composer_move(&c, UI_MOVE_DOWN, 1);
    draw();
    ui_composer_select_all(&c);
    draw();
    ui_composer_press(&c, 0, bx + 5, row_y(0));
    ui_composer_drag(&c, bx + 60, row_y(1));
    draw();
    ui_composer_clear(&c);
    EXPECT_TRUE(tail_zero(c));
    for (const N_GUI_MEAS_SLOT &s : _ngui_meas_cache) {
        if (!s.font || s.len < 2) continue;
        const std::string kept(s.text, s.len);
        if (ui_utf8_char(kept.data(), kept.size(), 0) == kept.size()) continue;  // one character
        EXPECT_EQ(msg.find(kept), std::string::npos) << "the cache keeps \"" << kept << "\"";
    }
}

/* ---- deleting and copying ---- */

TEST_F(Composer, DeleteAndBackspaceTakeWholeCharactersOrTheSelection) {
    set("a\xC3\xA9" "b\xF0\x9F\x98\x80");
    c.caret = 1;
    ui_composer_delete(&c);
    EXPECT_EQ(text_of(c), "ab\xF0\x9F\x98\x80");
    ui_composer_move(&c, UI_MOVE_END, 0);
    ui_composer_backspace(&c);
    EXPECT_EQ(text_of(c), "ab");
    ui_composer_delete(&c);
    EXPECT_EQ(text_of(c), "ab") << "Delete at the end";
    c.caret = 0;
    ui_composer_backspace(&c);
    EXPECT_EQ(text_of(c), "ab") << "Backspace at the start";
    ui_composer_select_all(&c);
    ui_composer_delete(&c);
    EXPECT_TRUE(ui_composer_empty(&c));
    ui_composer_select_all(&c);
    EXPECT_EQ(c.selecting, 0) << "nothing to select";
    EXPECT_EQ(ui_composer_delete_selection(&c), 0);
    EXPECT_TRUE(tail_zero(c));
}

TEST_F(Composer, SelectionCopiesOnlyWhatFitsWhole) {
    set("say hello");
    c.selecting = 1;
    c.anchor = 9;
    c.caret = 4;  // backwards
    struct Case {
        int capacity, want;
    } cases[] = {{6, 5}, {5, 0}, {1, 0}, {100, 5}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.capacity);
        char buf[100];
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(ui_composer_selection(&c, buf, k.capacity), k.want);
        EXPECT_STREQ(buf, k.want ? "hello" : "");
    }
    char buf[8] = "xx";
    c.anchor = 4;
    EXPECT_EQ(ui_composer_selection(&c, buf, 8), 0) << "an empty selection";
    EXPECT_STREQ(buf, "");
    c.selecting = 0;
    c.anchor = 9;
    EXPECT_EQ(ui_composer_selection(&c, buf, 8), 0) << "no active selection";
}

// A clipboard that holds at most `room` bytes of text and says whether it
// took the text, as the graphics library's clipboard call does.
struct Clip {
    explicit Clip(size_t r) : room(r) {}
    size_t room;
    int calls = 0;
    std::string got;
    static int write(void *user, const char *text) {
        auto *self = static_cast<Clip *>(user);
        self->calls++;
        if (strlen(text) > self->room) return 0;
        self->got = text;
        return 1;
    }
};

// Cut removes the text only after all of it reached the clipboard; a full
// 4096-byte selection goes whole.
TEST_F(Composer, CutRemovesOnlyWhatReachedTheClipboard) {
    const std::string big(4096, 'q');
    struct Case {
        const char *name;
        std::string text;
        int anchor, caret;  // anchor -1: no selection
        size_t room;
        int cut;
        std::string clip, left;
    } cases[] = {
        {"a 4096-byte selection", big, 0, 4096, 4096, 1, big, ""},
        {"a clipboard one byte short", big, 0, 4096, 4095, 0, "", big},
        {"a clipboard that takes nothing", "hello world", 0, 5, 0, 0, "", "hello world"},
        {"part of the text", "hello world", 2, 7, 100, 1, "llo w", "heorld"},
        {"nothing selected: the whole text", "hello world", -1, 4, 100, 1, "hello world", ""},
        {"an empty selection: the whole text", "hello world", 4, 4, 100, 1, "hello world", ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        set(k.text);
        c.selecting = k.anchor >= 0;
        c.anchor = k.anchor;
        c.caret = k.caret;
        Clip clip(k.room);
        EXPECT_EQ(ui_composer_copy(&c, Clip::write, &clip), k.cut);
        EXPECT_EQ(text_of(c), k.text) << "copy never removes";
        clip = Clip(k.room);
        EXPECT_EQ(ui_composer_cut(&c, Clip::write, &clip), k.cut);
        EXPECT_EQ(clip.calls, 1);
        EXPECT_EQ(clip.got, k.clip);
        EXPECT_EQ(text_of(c), k.left);
        if (k.cut) {
            EXPECT_EQ(c.selecting, 0);
            EXPECT_EQ(c.caret, std::min(k.anchor < 0 ? 0 : k.anchor, k.anchor == k.caret ? 0 : k.caret));
        } else {
            EXPECT_EQ(c.caret, k.caret) << "a failed cut leaves caret and selection";
        }
        EXPECT_TRUE(tail_zero(c));
    }
    ui_composer_clear(&c);
    Clip clip(100);
    EXPECT_EQ(ui_composer_cut(&c, Clip::write, &clip), 0);
    EXPECT_EQ(clip.calls, 0) << "an empty composer puts nothing on the clipboard";
}

/* ---- wrapping ---- */

// Lines cover the text in order, no line but the last is wider than the wrap
// width, and after 511 closed lines the rest is one line, unbroken.
TEST_F(Composer, WrapCapsAt512Lines) {
    std::string six_hundred;
    for (int i = 0; i < 600; i++) six_hundred += std::to_string(i % 10) + "\n";
    struct Case {
        const char *name;
        std::string text;
        float wrap;
        int lines;
    } cases[] = {
        {"600 short lines", six_hundred, 2000, 512},
        {"4096 characters wrapped one or two a line", std::string(4096, 'm'), 20, 512},
        {"511 newlines make 512 lines", std::string(511, '\n'), 2000, 512},
        {"a trailing newline opens an empty last line", "ab\n", 2000, 2},
        {"empty", "", 2000, 1},
        {"wider than the wrap: one character a line", "abc", 1, 3},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        set(k.text);
        std::vector<ui_composer_line> lines(UI_COMPOSER_MAX_LINES);
        int32_t cl = -1;
        float cx = -1;
        const int n = ui_composer_wrap(font.get(), c.text, c.length, lines.data(), c.caret, k.wrap, &cl, &cx);
        ASSERT_EQ(n, k.lines);
        EXPECT_EQ(cl, n - 1) << "the caret at the end is on the last line";
        EXPECT_EQ(lines[0].start, 0);
        EXPECT_EQ(lines[n - 1].end, c.length) << "the last line holds the rest";
        for (int i = 0; i + 1 < n; i++) {
            const ui_composer_line a = lines[i], b = lines[i + 1];
            // a line feed, or the space a line ends at, is on no line
            const bool dropped = a.end < c.length && (c.text[a.end] == '\n' || c.text[a.end] == ' ');
            EXPECT_EQ(b.start, a.end + (dropped ? 1 : 0)) << "line " << i;
            const std::string s(c.text + a.start, static_cast<size_t>(a.end - a.start));
            if (s.size() > 1) {
                EXPECT_LE(w(s), k.wrap + 1) << "line " << i;
            }
        }
    }
    set(six_hundred);
    EXPECT_FLOAT_EQ(ui_composer_measure(&c, font.get(), 2016, 40, 1e6f), 512 * lh + 16);
    EXPECT_FLOAT_EQ(ui_composer_measure(&c, font.get(), 2016, 40, 16 + 5 * lh), 16 + 5 * lh);
    ui_composer_clear(&c);
    EXPECT_FLOAT_EQ(ui_composer_measure(&c, font.get(), 2016, 40, 1e6f), 40) << "raised to the minimum";
}

// Lines end at the last space that fits, as the bubbles' do (the composer
// broke "bull|amcow" mid-word); only a word wider than the line is broken
// inside, where it overflows.
TEST_F(Composer, WrapBreaksAtSpaces) {
    struct Case {
        const char *name, *text, *fits;  // FITS: the widest line the wrap width holds
        std::vector<std::string> lines;
    } cases[] = {
        {"two words on two lines", "hello bullamcow", "bullamcow", {"hello", "bullamcow"}},
        {"words kept together", "one two three four", "three four", {"one two", "three four"}},
        {"a word wider than the line", "ab cdefghijkl", "cdefg", {"ab", "cdefg", "hijkl"}},
        {"spaces after a line feed stay", "ab\n  cd", "ab cd", {"ab", "  cd"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        set(k.text);
        std::vector<ui_composer_line> lines(UI_COMPOSER_MAX_LINES);
        const int n = ui_composer_wrap(font.get(), c.text, c.length, lines.data(), c.caret, w(k.fits) + 0.5f, nullptr, nullptr);
        std::vector<std::string> got;
        for (int i = 0; i < n; i++) got.emplace_back(c.text + lines[i].start, static_cast<size_t>(lines[i].end - lines[i].start));
        EXPECT_EQ(got, k.lines);
    }
}

// The caret is placed where it is: on a new line at x 0 at a wrap, after the
// characters before it otherwise.
TEST_F(Composer, WrapPlacesTheCaret) {
    set("abcdef");
    const float wrap = w("abc") + 1;
    std::vector<ui_composer_line> lines(UI_COMPOSER_MAX_LINES);
    struct Case {
        int caret, line;
        const char *before;
    } cases[] = {{0, 0, ""}, {2, 0, "ab"}, {3, 1, ""}, {5, 1, "de"}, {6, 1, "def"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.caret);
        int32_t cl;
        float cx;
        ASSERT_EQ(ui_composer_wrap(font.get(), c.text, c.length, lines.data(), k.caret, wrap, &cl, &cx), 2);
        EXPECT_EQ(cl, k.line);
        std::string before = k.before;
        float sum = 0;
        for (char ch : before) sum += w(std::string(1, ch));
        EXPECT_FLOAT_EQ(cx, sum);
    }
}

/* ---- drawing ---- */

// A long text scrolls so that the caret's line is the last visible one; the
// stored layout then maps a point to the scrolled lines.
TEST_F(Composer, DrawScrollsToTheCaret) {
    std::string text;
    for (int i = 0; i < 20; i++) text += "row " + std::to_string(i) + "\n";
    text += "last";
    set(text);
    const float h = draw(400, 16 + 5 * lh);
    EXPECT_FLOAT_EQ(h, 16 + 5 * lh);
    EXPECT_EQ(c.first_line, 16);
    EXPECT_EQ(ui_composer_hit(&c, bx - 10, row_y(0)), static_cast<int>(text.find("row 16")));
    EXPECT_EQ(ui_composer_hit(&c, bx - 10, by - 5), static_cast<int>(text.find("row 15"))) << "above: one line up";
    ui_composer_move(&c, UI_MOVE_HOME, 0);
    draw(400, 16 + 5 * lh);
    EXPECT_EQ(c.first_line, 0);
    EXPECT_FLOAT_EQ(c.box_x, bx);
    EXPECT_FLOAT_EQ(c.box_y, by);
    EXPECT_FLOAT_EQ(c.wrap_w, 400 - 16);
    EXPECT_EQ(c.font, font.get());
}

// Placeholder only while empty and unfocused, and then nothing is stored.
TEST_F(Composer, PlaceholderStoresNoLayout) {
    clear_to(0);
    const float h = draw(400);
    EXPECT_FLOAT_EQ(h, 40);
    EXPECT_EQ(c.font, nullptr);
    EXPECT_GT(count_rgb(bmp.get(), slot_rgb(4), X + 8, Y + 4, X + 400, Y + 36), 20);
    c.focused = 1;
    clear_to(0);
    draw(400);
    EXPECT_EQ(c.font, font.get());
    EXPECT_EQ(count_rgb(bmp.get(), slot_rgb(4), X + 8, Y + 4, X + 400, Y + 36), 0);
    EXPECT_EQ(columns_of(bmp.get(), slot_rgb(20), X + 2, static_cast<int>(by), X + 398,
                         static_cast<int>(by + lh), static_cast<int>(lh) - 1),
              std::vector<int>{static_cast<int>(bx)});
}

// The highlight covers the selected characters of each line; a selected
// newline shows as a block a third of the line height wide, so an empty
// selected line is visible. The caret blinks, and the caller's clipping is
// given back.
TEST_F(Composer, DrawsSelectionNewlinesAndCaret) {
    set("ab\n\ncd");
    ui_composer_select_all(&c);
    c.focused = 1;
    al_set_clipping_rectangle(1, 2, 600, 400);
    clear_to(0);
    draw(400);
    int cx, cy, cw, ch;
    al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
    EXPECT_EQ(std::vector<int>({cx, cy, cw, ch}), std::vector<int>({1, 2, 600, 400}));
    al_reset_clipping_rectangle();

    const Rgb sel = slot_rgb(21);
    const int top1 = static_cast<int>(by + lh), row = static_cast<int>(lh);
    const std::vector<int> empty_line = columns_of(bmp.get(), sel, X, top1 + 1, X + 300, top1 + row - 1, row - 2);
    ASSERT_FALSE(empty_line.empty()) << "the selected empty line shows nothing";
    EXPECT_EQ(empty_line.front(), static_cast<int>(bx));
    EXPECT_NEAR(static_cast<double>(empty_line.size()), lh / 3, 1.5);
    const int top0 = static_cast<int>(by);
    const std::vector<int> first = columns_of(bmp.get(), sel, X, top0 + 1, X + 300, top0 + row - 1, 2);
    ASSERT_FALSE(first.empty());
    EXPECT_NEAR(static_cast<double>(first.back() + 1 - first.front()), w("ab") + lh / 3, 1.5);
    const int top2 = static_cast<int>(by + 2 * lh);
    const std::vector<int> last = columns_of(bmp.get(), sel, X, top2 + 1, X + 300, top2 + row - 1, 2);
    ASSERT_FALSE(last.empty());
    EXPECT_NEAR(static_cast<double>(last.back() + 1 - last.front()), w("cd"), 1.5) << "no newline after the last line";

    struct Blink {
        double time;
        bool on;
    } blinks[] = {{0.0, true}, {0.49, true}, {0.5, false}, {0.99, false}, {7.2, true}, {-0.7, false},
                  {1e300, true}, {NAN, true}, {INFINITY, true}, {-INFINITY, true}};  // a broken clock: steady
    c.selecting = 0;
    for (const Blink &b : blinks) {
        SCOPED_TRACE(b.time);
        clear_to(0);
        draw(400, 100000, b.time);
        const std::vector<int> caret =
            columns_of(bmp.get(), slot_rgb(20), X + 2, top2, X + 398, top2 + row, row - 1);
        if (b.on) {
            EXPECT_EQ(caret, std::vector<int>{static_cast<int>(bx + w("c") + w("d"))});
        } else {
            EXPECT_TRUE(caret.empty());
        }
    }
}

}  // namespace

namespace {

// Fields and composers of every theme side by side, compared with a reviewed
// image: an empty field with its placeholder, a focused field with its caret,
// a focused password field, the empty composer with its placeholder, and a
// focused composer with a wrapped text, a selection across a newline and the
// caret.
TEST_F(Composer, EditorsInEveryThemeMatchTheReviewedImage) {
    const int col = 330, rows_h = 360;
    qvgui::BitmapPtr shot = qvgui::memory_bitmap(col * 7, rows_h);
    ASSERT_TRUE(shot);
    al_set_target_bitmap(shot.get());
    for (int theme = 0; theme < 7; theme++) {
        ui_theme_set(static_cast<unsigned>(theme));
        const float x0 = static_cast<float>(theme * col);
        const Rgb bg = slot_rgb(0);
        al_draw_filled_rectangle(x0, 0, x0 + col, rows_h, al_map_rgb(bg.r, bg.g, bg.b));
        const Rgb tx = slot_rgb(3);
        al_draw_text(font.get(), al_map_rgb(tx.r, tx.g, tx.b), x0 + 12, 8, 0, ui_theme_name(theme));

        ui_textfield f;
        ui_textfield_init(&f, 0);
        ui_textfield_draw(&f, font.get(), "Server address", x0 + 12, 36, col - 24, 36, 0.0);
        ASSERT_EQ(ui_textfield_set_utf8(&f, "Zo\xC3\xAB \xE2\x80\x94 caf\xC3\xA9"), 1);
        f.focused = 1;
        ui_textfield_draw(&f, font.get(), nullptr, x0 + 12, 80, col - 24, 36, 0.0);
        ui_textfield p;
        ui_textfield_init(&p, 1);
        ASSERT_EQ(ui_textfield_set_utf8(&p, "h\xC3\xA9llo"), 1);
        p.focused = 1;
        p.caret = 3;
        ui_textfield_draw(&p, font.get(), "Password", x0 + 12, 124, col - 24, 36, 0.0);

        ui_composer_clear(&c);
        c.focused = 0;
        ui_composer_draw(&c, font.get(), "Message\xE2\x80\xA6 (Enter sends)", x0 + 12, 168, col - 24, 40,
                         16 + 5 * lh, 0.0);
        set("Meeting moved to Thursday after lunch, bring the drafts\nand coffee");
        c.selecting = 1;
        c.anchor = 42;
        c.caret = 60;
        c.focused = 1;
        ui_composer_draw(&c, font.get(), nullptr, x0 + 12, 216, col - 24, 40, 16 + 5 * lh, 0.0);
    }
    ASSERT_TRUE(qvgui::save_png(shot.get(), "editors-themes.png"));
    EXPECT_TRUE(qvgui::matches_golden("editors-themes.png", 200));
}

}  // namespace
