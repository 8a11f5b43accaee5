// Keyboard input headless: synthetic key events (down, then character, as
// Allegro sends them) through the key entry, on the built-in 8-pixel font so
// that positions are exact. Editing on character boundaries, paste filtering,
// bindings, Tab traversal, the keys of each focusable kind, hex editing, and
// keys that must not reach a field the user cannot see.
#include "gui_bench.h"
#include "n_gui.h"
#include "n_gui_grid.h"
#include "n_gui_keys.h"
#include "n_gui_kinds.h"
#include "n_gui_suggest.h"
#include "n_gui_text.h"
#include "n_log.h"
#include "qv_test_support.h"

#include <cstring>
#include <string>
#include <vector>

using namespace qvgui;

namespace {

// Allegro's modifier masks under short names, so key constants and test cases can combine them, as
// CTRL | SHIFT does for CS_LEFT.
constexpr unsigned SHIFT = ALLEGRO_KEYMOD_SHIFT, CTRL = ALLEGRO_KEYMOD_CTRL;

// One keystroke: a key code, the character it types (0 for none) and the modifiers held.
struct Key {
    // The Allegro key code; ch() leaves it 0, so such a key is only a typed character and no key
    // handler can match it.
    int code;
    // Only key_event copies this into unichar, and only for KEY_CHAR events, so a key down never
    // types anything.
    int ch;
    // Copied into both the down and the character event, so a handler that reads modifiers on
    // either one sees the same held keys.
    unsigned mods;
};
// The keys the tests press, with the character each one sends. Arrows, Home, End, Page Down and
// Insert send 0, so only their key code can drive them.
const Key BACKSPACE{ALLEGRO_KEY_BACKSPACE, 8, 0}, DEL{ALLEGRO_KEY_DELETE, 127, 0}, LEFT{ALLEGRO_KEY_LEFT, 0, 0},
    RIGHT{ALLEGRO_KEY_RIGHT, 0, 0}, S_LEFT{ALLEGRO_KEY_LEFT, 0, SHIFT}, S_END{ALLEGRO_KEY_END, 0, SHIFT},
    HOME{ALLEGRO_KEY_HOME, 0, 0}, END{ALLEGRO_KEY_END, 0, 0}, ENTER{ALLEGRO_KEY_ENTER, 13, 0},
    UP{ALLEGRO_KEY_UP, 0, 0}, DOWN{ALLEGRO_KEY_DOWN, 0, 0}, S_UP{ALLEGRO_KEY_UP, 0, SHIFT},
    TAB{ALLEGRO_KEY_TAB, 9, 0}, S_TAB{ALLEGRO_KEY_TAB, 9, SHIFT}, ESC{ALLEGRO_KEY_ESCAPE, 27, 0},
    SPACE{ALLEGRO_KEY_SPACE, ' ', 0}, PGDN{ALLEGRO_KEY_PGDN, 0, 0}, INSERT{ALLEGRO_KEY_INSERT, 0, 0},
    C_LEFT{ALLEGRO_KEY_LEFT, 0, CTRL}, C_RIGHT{ALLEGRO_KEY_RIGHT, 0, CTRL}, CS_LEFT{ALLEGRO_KEY_LEFT, 0, CTRL | SHIFT};
// A bare character with no key code and no modifiers. It may lie above U+FFFF, as ch(0x1F600)
// does, and the text area must then write it as four UTF-8 bytes.
Key ch(int c) { return Key{0, c, 0}; }

// Builds one keyboard event of the given type. The event is stamped with n_gui_get_time, so event
// times and the toolkit clock that the tests read agree.
ALLEGRO_EVENT key_event(int type, const Key &k) {
    ALLEGRO_EVENT ev;
    // Zeroing leaves repeat false and every field the test does not set empty. The auto-repeat
    // test sets repeat itself after building the event.
    memset(&ev, 0, sizeof ev);
    ev.type = static_cast<ALLEGRO_EVENT_TYPE>(type);
    ev.keyboard.timestamp = n_gui_get_time();
    ev.keyboard.keycode = k.code;
    ev.keyboard.unichar = type == ALLEGRO_EVENT_KEY_CHAR ? k.ch : 0;
    ev.keyboard.modifiers = k.mods;
    return ev;
}

// A form fixture that drives keys straight into ngui_key_event, with no display or event queue
// between them. Each test builds its widgets inside the fixture's win.
struct Keys : GuiForm {
    // Key down then key character; what each returned.
    struct Result {
        // What ngui_key_event returned for the down event and for the character event. The tests
        // read 1 as consumed and 0 as passed on to the application.
        int down, chr;
    };
    // Sends the down event first and the character event second, in the order Allegro delivers
    // them. Some handlers act on the down (bindings, Ctrl+A) and others on the character (typing,
    // arrows), so the two results are kept apart. Enter in a one-line area with a bound button
    // gives down 1 and chr 0.
    Result press(const Key &k) {
        ALLEGRO_EVENT d = key_event(ALLEGRO_EVENT_KEY_DOWN, k), c = key_event(ALLEGRO_EVENT_KEY_CHAR, k);
        const int rd = ngui_key_event(c_(), &d);
        return Result{rd, ngui_key_event(c_(), &c)};
    }
    // Presses each key in turn and drops the results. Tables that check only the state left at the
    // end use this.
    void press_all(const std::vector<Key> &keys) {
        for (const Key &k : keys) press(k);
    }
    // The raw context pointer that press uses.
    N_GUI_CTX *c_() { return ctx.get(); }
    N_GUI_TEXTAREA_DATA *ta(int id) { return data<N_GUI_TEXTAREA_DATA>(id); }
    // A focused text area holding TEXT with caret, anchor and end as given.
    int area(const char *text, size_t caret, size_t anchor, size_t end, int multiline = 0, size_t max = 0) {
        // Passing this as user data makes every change append its new text to changes.
        const int id = n_gui_add_textarea(c(), win, multiline, max, on_change, this, 10, 10, 200, 60);
        n_gui_textarea_set_text(c(), id, text);
        // anchor is sel_start and end is sel_end. A caret equal to both means no selection.
        ta(id)->cursor = caret, ta(id)->sel_start = anchor, ta(id)->sel_end = end;
        n_gui_set_focus(c(), id);
        return id;
    }
    // The text is copied into a std::string, so the recorded value stays the same whatever the
    // area does later with its buffer.
    static void on_change(int, const char *text, void *self) {
        static_cast<Keys *>(self)->changes.push_back(text);
    }
    static void on_click(int id, void *self) { static_cast<Keys *>(self)->clicks.push_back(id); }
    std::vector<std::string> changes;
    std::vector<int> clicks;
};

/* ---- modifiers ---- */

TEST_F(Keys, ModifierBitsFollowKeysAndCharacters) {
    // Sends one event that carries no character, to watch how the context's modifier bits follow
    // key codes and modifier masks.
    auto send = [&](int type, int code, unsigned mods) {
        ALLEGRO_EVENT ev = key_event(type, Key{code, 0, mods});
        ngui_key_event(c(), &ev);
    };
    // After left Ctrl goes down and then right Shift, the context keeps one bit per side. Left
    // Ctrl is 0x1 and right Shift is 0x8, and the public getter folds them into Allegro's SHIFT |
    // CTRL, which is 0x3.
    send(ALLEGRO_EVENT_KEY_DOWN, ALLEGRO_KEY_LCTRL, CTRL);
    send(ALLEGRO_EVENT_KEY_DOWN, ALLEGRO_KEY_RSHIFT, CTRL | SHIFT);
    EXPECT_EQ(n_gui_get_key_modifiers(c()), 0x3);
    EXPECT_EQ(c()->key_modifiers, 0x1 | 0x8);
    // Releasing left Ctrl while Shift is still held leaves only Shift, which is 0x1 in the public
    // form.
    send(ALLEGRO_EVENT_KEY_UP, ALLEGRO_KEY_LCTRL, SHIFT);
    EXPECT_EQ(n_gui_get_key_modifiers(c()), 0x1);
    // a character event corrects bits whose key-up was never seen, and keeps the side
    send(ALLEGRO_EVENT_KEY_CHAR, ALLEGRO_KEY_Q, ALLEGRO_KEYMOD_ALT);
    EXPECT_EQ(c()->key_modifiers, 0x10);
    // Right Ctrl goes down first, so the character's CTRL mask keeps the right-side bit 0x2
    // instead of becoming left. AltGr is added as 0x20.
    send(ALLEGRO_EVENT_KEY_DOWN, ALLEGRO_KEY_RCTRL, CTRL);
    send(ALLEGRO_EVENT_KEY_CHAR, ALLEGRO_KEY_Q, CTRL | ALLEGRO_KEYMOD_ALTGR);
    EXPECT_EQ(c()->key_modifiers, 0x2 | 0x20) << "right Ctrl stays right Ctrl";
    EXPECT_EQ(n_gui_get_key_modifiers(c()), ALLEGRO_KEYMOD_CTRL | ALLEGRO_KEYMOD_ALTGR);
    // A null context reports no modifiers.
    EXPECT_EQ(n_gui_get_key_modifiers(nullptr), 0);
}

/* ---- text-area editing ---- */

TEST_F(Keys, TextAreaEditingTable) {
    // Each case starts from raw offsets, presses its keys, and checks the bytes, the caret and
    // both ends of the selection. Take "a full area still deletes its selection first": the
    // selection spans bytes 1 to 3 of "hello", so "el" goes and leaves "hlo", and the 'x' then
    // fits in the freed room at byte 1, giving "hxlo" with the caret at 2. In the next case,
    // removing "h" leaves four bytes, and a four-byte emoji would make eight against a maximum of
    // 5, so only the deletion stays.
    struct Case {
        const char *name;
        const char *text;
        size_t caret, anchor, end;
        int multiline;
        size_t max;
        std::vector<Key> keys;
        const char *want;
        size_t want_caret, want_anchor, want_end;
    } cases[] = {
        {"backspace after a 4-byte emoji removes 4 bytes", "a\xF0\x9F\x98\x80", 5, 5, 5, 0, 0, {BACKSPACE}, "a", 1, 1, 1},
        {"backspace after e-acute removes 2 bytes", "\xC3\xA9", 2, 2, 2, 0, 0, {BACKSPACE}, "", 0, 0, 0},
        {"backspace at 0 does nothing", "ab", 0, 0, 0, 0, 0, {BACKSPACE}, "ab", 0, 0, 0},
        {"backspace deletes the selection", "hello", 1, 4, 1, 0, 0, {BACKSPACE}, "ho", 1, 1, 1},
        {"delete removes the character at the caret", "\xE2\x82\xAC" "x", 0, 0, 0, 0, 0, {DEL}, "x", 0, 0, 0},
        {"shift+left from 5 anchors at 5", "hello", 5, 5, 5, 0, 0, {S_LEFT}, "hello", 4, 5, 4},
        {"then left collapses to the start", "hello", 5, 5, 5, 0, 0, {S_LEFT, LEFT}, "hello", 4, 4, 4},
        {"right collapses to the selection's end", "hello", 1, 1, 4, 0, 0, {RIGHT}, "hello", 4, 4, 4},
        {"right steps over a whole emoji", "\xF0\x9F\x98\x80" "b", 0, 0, 0, 0, 0, {RIGHT}, "\xF0\x9F\x98\x80" "b", 4, 4, 4},
        {"left steps back over a whole emoji", "\xF0\x9F\x98\x80", 4, 4, 4, 0, 0, {LEFT}, "\xF0\x9F\x98\x80", 0, 0, 0},
        {"shift+end extends", "hello", 1, 1, 1, 0, 0, {S_END}, "hello", 5, 1, 5},
        {"home and end collapse", "hello", 2, 1, 3, 0, 0, {END, HOME}, "hello", 0, 0, 0},
        {"a full area refuses a character", "hello", 5, 5, 5, 0, 5, {ch('x')}, "hello", 5, 5, 5},
        {"a full area still deletes its selection first", "hello", 3, 1, 3, 0, 5, {ch('x')}, "hxlo", 2, 2, 2},
        {"a character that does not fit after the deletion", "hello", 1, 0, 1, 0, 5, {ch(0x1F600)}, "ello", 0, 0, 0},
        {"typing replaces the selection", "hello", 0, 0, 5, 0, 0, {ch(0xE9)}, "\xC3\xA9", 2, 2, 2},
        {"enter in a multi-line area inserts a line feed", "ab", 1, 1, 1, 1, 0, {ENTER}, "a\nb", 2, 2, 2},
        {"enter in a single-line area changes nothing", "ab", 1, 1, 1, 0, 0, {ENTER}, "ab", 1, 1, 1},
        {"control characters are ignored", "ab", 1, 1, 1, 0, 0, {ESC, ch(1)}, "ab", 1, 1, 1},
        {"malformed text steps as it is drawn", "a\x80\x80", 3, 3, 3, 0, 0, {BACKSPACE}, "a\x80", 2, 2, 2},
        {"an offset past the text is pulled back first", "ab", 9, 9, 9, 0, 0, {BACKSPACE}, "a", 1, 1, 1},
        // pieces of malformed text join when what stood between them goes:
        // the caret stays on the start of the character they make
        {"a deletion that joins a lead to its continuations", "\xE2" "a\x82\xAC", 1, 1, 1, 0, 0, {DEL}, "\xE2\x82\xAC", 0, 0, 0},
        {"a backspace that joins them", "\xE2" "a\x82\xAC", 2, 2, 2, 0, 0, {BACKSPACE}, "\xE2\x82\xAC", 0, 0, 0},
        {"a stray continuation after a letter is a piece of its own", "a\x80", 1, 1, 1, 0, 0, {ch('b')}, "ab\x80", 2, 2, 2},
        {"ctrl+left goes to the start of the word before", "one two, three", 14, 14, 14, 0, 0, {C_LEFT}, "one two, three", 9, 9, 9},
        {"past the separators to the word before that", "one two, three", 9, 9, 9, 0, 0, {C_LEFT, C_LEFT}, "one two, three", 0, 0, 0},
        {"ctrl+right goes past a word and its separators", "one two, three", 0, 0, 0, 0, 0, {C_RIGHT, C_RIGHT}, "one two, three", 9, 9, 9},
        {"ctrl+right stops at the end", "one two", 5, 5, 5, 0, 0, {C_RIGHT, C_RIGHT}, "one two", 7, 7, 7},
        {"shift+ctrl+left selects the word", "one two", 7, 7, 7, 0, 0, {CS_LEFT}, "one two", 4, 7, 4},
        {"a non-ASCII letter is part of its word", "gr\xC3\xBC\xC3\x9F" "e welt", 12, 12, 12, 0, 0, {C_LEFT, C_LEFT}, "gr\xC3\xBC\xC3\x9F" "e welt", 0, 0, 0},
    };
    // Every case gets a fresh area in the same window. Earlier areas are not destroyed, only
    // hidden and unfocused at the end of their case.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const int id = area(k.text, k.caret, k.anchor, k.end, k.multiline, k.max);
        press_all(k.keys);
        // The comparison uses the stored length, so a wrong length shows up even when the bytes
        // before it match.
        EXPECT_EQ(std::string(ta(id)->text, ta(id)->length), k.want);
        // strlen equal to length means the buffer holds no stray NUL and is terminated exactly at
        // its length.
        EXPECT_EQ(strlen(ta(id)->text), ta(id)->length);
        EXPECT_EQ(ta(id)->cursor, k.want_caret);
        EXPECT_EQ(ta(id)->sel_start, k.want_anchor);
        EXPECT_EQ(ta(id)->sel_end, k.want_end);
        // Dropping the focus and hiding the area keeps the next case's keys, and any Tab, off this
        // one.
        n_gui_set_focus(c(), -1);
        n_gui_set_widget_visible(c(), id, 0);
    }
}

// 'c' makes "abc". LEFT moves the caret to 2, and BACKSPACE removes the 'b', giving "ac". RIGHT,
// HOME and the ignored Escape change no text, so exactly two reports arrive.
TEST_F(Keys, EveryChangeReportsTheNewTextOnce) {
    const int id = area("ab", 2, 2, 2);
    press_all({ch('c'), LEFT, BACKSPACE, RIGHT, HOME, ESC});
    EXPECT_EQ(changes, (std::vector<std::string>{"abc", "ac"}));
    (void)id;
}

// The area's own change callback may rewrite, hide or close what it
// belongs to while the key is still being handled; the key ends cleanly and
// whatever area is left keeps its caret and selection inside its text.
TEST_F(Keys, ACallbackThatRewritesHidesOrClosesItsOwnArea) {
    // What the change callback does to its own area, window or mask, once, at the first change a
    // trigger causes.
    enum Act { SET_SHORT, SET_LONG, CLEAR, HIDE, DISABLE, CLOSE_WINDOW, MASK };
    // The callback's user data: the context, the window to close, the action chosen, and a call
    // counter.
    struct Ctx {
        N_GUI_CTX *ctx;
        int win;
        Act act;
        int calls;
    };
    // Three hundred bytes against the area's maximum of 16. The later check that length stays
    // within max_length covers this case. The string is static, so the lambda can use it without
    // capturing anything.
    static const std::string LONG(300, 'w');
    // The lambda captures nothing, so it converts to the plain function pointer the text area
    // takes as its change callback.
    const auto act = [](int id, const char *, void *ud) {
        auto *x = static_cast<Ctx *>(ud);
        // The post-increment makes only the first call, which sees 0, act on the area.
        if (x->calls++) return;  // once, as an application would react to the first change
        switch (x->act) {
        case SET_SHORT: n_gui_textarea_set_text(x->ctx, id, "\xC3\xA9"); break;
        case SET_LONG: n_gui_textarea_set_text(x->ctx, id, LONG.c_str()); break;
        case CLEAR: n_gui_textarea_set_text(x->ctx, id, ""); break;
        case HIDE: n_gui_set_widget_visible(x->ctx, id, 0); break;
        case DISABLE: n_gui_set_widget_enabled(x->ctx, id, 0); break;
        case CLOSE_WINDOW: n_gui_close_window(x->ctx, x->win); break;
        case MASK: n_gui_textarea_set_mask_char(x->ctx, id, '*'); break;
        }
    };
    // A suggestion provider that offers the typed prefix with "xyz" appended and with a four-byte
    // UTF-8 sequence appended. Accepting the second one inserts multi-byte text near the end of
    // the area's room.
    const auto offer = [](const char *prefix, void *list, void *) {
        (void)n_gui_suggest_add(list, (std::string(prefix) + "xyz").c_str());
        (void)n_gui_suggest_add(list, (std::string(prefix) + "\xF0\x9F\x91\x8D").c_str());
    };
    // Each trigger changes the text at caret 2: typing, Backspace, Delete, Enter in the multi-line
    // area, accepting a suggestion with b, Down and Enter, and typing over a one-character
    // selection.
    const std::vector<Key> triggers[] = {{ch('a')}, {BACKSPACE}, {DEL}, {ENTER}, {ch('b'), DOWN, ENTER}, {S_LEFT, ch('c')}};
    // Every action meets every trigger, 7 times 6, so 42 runs in all.
    for (Act a : {SET_SHORT, SET_LONG, CLEAR, HIDE, DISABLE, CLOSE_WINDOW, MASK}) {
        for (size_t t = 0; t < std::size(triggers); t++) {
            SCOPED_TRACE("act " + std::to_string(a) + " trigger " + std::to_string(t));
            // A previous CLOSE_WINDOW run left the window closed, so each run opens it again
            // before adding its area.
            n_gui_open_window(c(), win);
            Ctx x{c(), win, a, 0};
            // A multi-line area with a 16-byte limit. Its starting text "ab " plus four bytes uses
            // 7 of them.
            const int id = n_gui_add_textarea(c(), win, 1, 16, act, &x, 10, 10, 200, 60);
            n_gui_textarea_set_text(c(), id, "ab \xF0\x9F\x91\x8D");
            n_gui_textarea_set_suggest(c(), id, offer, nullptr, nullptr);
            n_gui_set_focus(c(), id);
            // The caret sits at 2, between "ab" and the space, with no selection.
            ta(id)->cursor = ta(id)->sel_start = ta(id)->sel_end = 2;
            press_all(triggers[t]);
            // More keys follow whatever the callback did. They must not push the area past its
            // limit or leave an offset inside a character.
            press_all({ch('d'), ch('e'), DOWN, ENTER, BACKSPACE});
            const N_GUI_TEXTAREA_DATA *d = ta(id);
            EXPECT_LE(d->length, d->max_length);
            EXPECT_EQ(strlen(d->text), d->length);
            // n_gui_utf8_floor returns an offset unchanged only when it falls on a character
            // start, so each check fails for an offset that points into a character.
            for (size_t off : {d->cursor, d->sel_start, d->sel_end}) {
                EXPECT_LE(off, d->length);
                EXPECT_EQ(n_gui_utf8_floor(d->text, d->length, off), off) << "inside a character";
            }
            // Once the area is masked, its suggestion list must not be open.
            if (a == MASK) {
                EXPECT_FALSE(n_gui_textarea_suggest_is_open(c(), id));
            }
            // Hidden, so the next run's area is the only one that can receive keys.
            n_gui_set_widget_visible(c(), id, 0);
        }
    }
}

// Send is bound to Enter with no modifiers, so nothing has to be focused for the binding to fire.
TEST_F(Keys, EnterInASingleLineAreaFiresItsBinding) {
    const int send = n_gui_add_button(c(), win, "Send", 0, on_click, this, 300, 10, 80, 24);
    n_gui_button_set_keycode(c(), send, ALLEGRO_KEY_ENTER, 0);
    const int one = area("hi", 2, 2, 2);
    // A one-line area passes Enter on: the down event fires the binding and returns 1, and the
    // area consumes nothing on the character, so its text stays "hi".
    const Result r = press(ENTER);
    EXPECT_EQ(r.down, 1);
    EXPECT_EQ(r.chr, 0) << "the area leaves Enter to the application";
    EXPECT_EQ(clicks, std::vector<int>{send});
    EXPECT_STREQ(ta(one)->text, "hi");
    // a multi-line area takes Enter itself: the binding waits
    const int many = area("hi", 2, 2, 2, 1);
    // The multi-line area keeps Enter. The down event returns 0, so the binding does not fire, and
    // the character event inserts the line feed.
    EXPECT_EQ(press(ENTER).down, 0);
    EXPECT_EQ(clicks.size(), 1u);
    EXPECT_STREQ(ta(many)->text, "hi\n");
}

TEST_F(Keys, UpAndDownFollowVisualLines) {
    // 8-pixel glyphs: a wrap width of 32 holds four characters a line
    const float pad = c()->style.textarea_padding;
    // Tracing "abc\ndefg\nij": caret 6 is column 2 of "defg", which starts at 4. Up lands on
    // column 2 of "abc", offset 2. Down goes to "ij", which starts at 9, and clamps to its end,
    // 11. From 8, the end of "defg" at column 4, Up stops at 3, the end of the three-character
    // line.
    struct Case {
        const char *text;
        size_t caret;
        Key key;
        size_t want_caret, want_anchor;
    } cases[] = {
        {"abc\ndefg\nij", 6, UP, 2, 2},
        {"abc\ndefg\nij", 6, DOWN, 11, 11},
        {"abc\ndefg\nij", 8, UP, 3, 3},   // from the end of "defg": the nearest is the line's end, before its "\n"
        {"abc\ndefg\nij", 1, UP, 0, 0},   // the first line goes to the start
        {"abc\ndefg\nij", 10, DOWN, 11, 11},
        {"abcdefgh", 6, UP, 2, 2},         // wrapped: "abcd" / "efgh"
        {"abcdefgh", 2, DOWN, 6, 6},
        {"abcdefgh", 6, S_UP, 2, 6},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.text) + " from " + std::to_string(k.caret));
        // 300 pixels is tall enough that every line of the text is shown.
        const int id = n_gui_add_textarea(c(), win, 1, 0, nullptr, nullptr, 0, 0, 32 + 2 * pad, 300);
        n_gui_textarea_set_text(c(), id, k.text);
        ta(id)->cursor = ta(id)->sel_start = ta(id)->sel_end = k.caret;
        n_gui_set_focus(c(), id);
        // Arrow movement happens on the character event, which returns 1.
        EXPECT_EQ(press(k.key).chr, 1);
        EXPECT_EQ(ta(id)->cursor, k.want_caret);
        EXPECT_EQ(ta(id)->sel_start, k.want_anchor);
        n_gui_set_widget_visible(c(), id, 0);
    }
    // A one-line area consumes Up and leaves its caret where it was.
    const int one = area("abc", 1, 1, 1);
    EXPECT_EQ(press(UP).chr, 1) << "consumed by a single-line area";
    EXPECT_EQ(ta(one)->cursor, 1u);
}

// Every paste goes through _textarea_paste_clip directly, so no clipboard or display is needed.
TEST_F(Keys, PasteIsFilteredAndRefusedWholeWhenItDoesNotFit) {
    struct Case {
        const char *name;
        int multiline;
        size_t max;
        const char *text;
        size_t anchor, end;
        const char *paste;
        const char *want;
        size_t want_caret;
        int result;  // what the area keeps for its owner to tell the user
    } cases[] = {
        {"CR LF in one line", 0, 0, "", 0, 0, "a\r\nb", "ab", 2, N_GUI_PASTE_WHOLE},
        {"CR LF in many lines", 1, 0, "", 0, 0, "a\r\nb", "a\nb", 3, N_GUI_PASTE_WHOLE},
        {"controls dropped, UTF-8 kept", 0, 0, "[]", 1, 1, "\t\xC3\xA9\x01z", "[\xC3\xA9z]", 4, N_GUI_PASTE_WHOLE},
        {"replaces the selection", 0, 0, "hello", 1, 4, "EY", "hEYo", 3, N_GUI_PASTE_WHOLE},
        {"too long for the room: refused whole", 0, 6, "hello", 5, 5, "ab", "hello", 5, N_GUI_PASTE_REFUSED},
        {"a refused paste leaves the selection and its text", 0, 6, "hello", 0, 2, "abcd", "hello", 2, N_GUI_PASTE_REFUSED},
        {"the selection's bytes are room for the paste", 0, 6, "hello", 0, 2, "abc", "abcllo", 3, N_GUI_PASTE_WHOLE},
        {"nothing left after filtering", 0, 0, "x", 1, 1, "\r\r", "x", 1, N_GUI_PASTE_WHOLE},
    };
    // The area starts with its caret at the selection's end, as a selection made by dragging
    // rightwards would leave it.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const int id = area(k.text, k.end, k.anchor, k.end, k.multiline, k.max);
        const unsigned before = ta(id)->pastes;
        // In "the selection's bytes are room for the paste", the limit is 6. Removing "he" leaves
        // 3 bytes, and "abc" brings them back to exactly 6. In the case before it, "abcd" would
        // make 7, so the whole paste is refused.
        _textarea_paste_clip(get(id), ta(id), k.paste);
        EXPECT_STREQ(ta(id)->text, k.want);
        EXPECT_EQ(ta(id)->cursor, k.want_caret);
        // A refused paste leaves the selection as it was. An accepted one collapses it at the
        // caret.
        if (k.result == N_GUI_PASTE_REFUSED) {
            EXPECT_EQ(ta(id)->sel_start, k.anchor);
            EXPECT_EQ(ta(id)->sel_end, k.end);
        } else {
            EXPECT_EQ(ta(id)->sel_start, ta(id)->sel_end);
        }
        // The paste counter counts every attempt, refused ones included, so the owner can see that
        // a new result is waiting.
        EXPECT_EQ(ta(id)->pastes, before + 1);
        EXPECT_EQ(ta(id)->paste_result, k.result);
        // The bytes taken are the text's growth plus the bytes the selection removed. For "hEYo"
        // that is 4 minus 5, plus 3, which is 2, the length of "EY".
        EXPECT_EQ(ta(id)->paste_taken, k.result == N_GUI_PASTE_REFUSED ? 0u : std::strlen(k.want) - std::strlen(k.text) + (k.end - k.anchor));
    }
    // more than 4095 bytes of paste are cut on a character boundary, never
    // inside one, and the area says it was cut and how much went in
    std::string big;
    while (big.size() < 5000) big += "\xC3\xA9";
    // A limit of 8000 keeps the area's own size out of the way, so only the cap on paste length
    // can cut this paste.
    const int id = area("", 0, 0, 0, 0, 8000);
    _textarea_paste_clip(get(id), ta(id), big.c_str());
    // A cap of 4095 bytes would end halfway through a two-byte character, so the cut falls at
    // 4094, the last character boundary before it.
    EXPECT_EQ(ta(id)->length, 4094u);
    EXPECT_EQ(std::string(ta(id)->text), big.substr(0, ta(id)->length));
    EXPECT_EQ(ta(id)->paste_result, N_GUI_PASTE_CUT);
    EXPECT_EQ(ta(id)->paste_taken, 4094u);
    // A paste that fits sets the result back to whole, so a cut earlier does not linger.
    _textarea_paste_clip(get(id), ta(id), "ok");
    EXPECT_EQ(ta(id)->paste_result, N_GUI_PASTE_WHOLE) << "a later paste that fits says so";
}

// The selection covers all six bytes of the text.
TEST_F(Keys, MaskedAreaNeverGivesItsTextToASelection) {
    const int id = area("s3cret", 0, 0, 6);
    // The returned text is the caller's to release, so the test frees it.
    char *shown = _textarea_selected_text(ta(id));
    EXPECT_STREQ(shown, "s3cret");
    free(shown);
    // Once a mask character has been set, the selected text is no longer handed out. Clearing the
    // mask afterwards does not change that.
    n_gui_textarea_set_mask_char(c(), id, '*');
    EXPECT_EQ(_textarea_selected_text(ta(id)), nullptr);
    n_gui_textarea_set_mask_char(c(), id, 0);
    EXPECT_EQ(_textarea_selected_text(ta(id)), nullptr) << "revealed, it is still a password field";
    // without a display the clipboard keys are consumed and change nothing
    const Result x = press(Key{ALLEGRO_KEY_X, 24, CTRL});
    EXPECT_EQ(x.chr, 1);
    EXPECT_STREQ(ta(id)->text, "s3cret");
}

/* ---- routing ---- */

TEST_F(Keys, KeysNeverReachAFieldTheUserCannotSee) {
    // The field sits in its own window, so the minimise case can hide it with the window while the
    // other cases act on the field alone.
    const int other = n_gui_add_window(c(), "other", 300, 0, 200, 200);
    const int id = n_gui_add_textarea(c(), other, 0, 0, on_change, this, 0, 0, 100, 20);
    // Pairs of functions that hide the field and show it again. The lambdas capture nothing, so
    // they convert to these function pointers.
    struct Case {
        const char *name;
        void (*hide)(N_GUI_CTX *, int win, int id);
        void (*show)(N_GUI_CTX *, int win, int id);
    } cases[] = {
        {"hidden", [](N_GUI_CTX *x, int, int w) { n_gui_set_widget_visible(x, w, 0); },
         [](N_GUI_CTX *x, int, int w) { n_gui_set_widget_visible(x, w, 1); }},
        {"disabled", [](N_GUI_CTX *x, int, int w) { n_gui_set_widget_enabled(x, w, 0); },
         [](N_GUI_CTX *x, int, int w) { n_gui_set_widget_enabled(x, w, 1); }},
        {"window minimised", [](N_GUI_CTX *x, int wn, int) { n_gui_minimize_window(x, wn); },
         [](N_GUI_CTX *x, int wn, int) { n_gui_minimize_window(x, wn); }},
    };
    // In each case, a 'z' pressed while the field cannot be seen is refused and leaves the text
    // alone, and a 'y' pressed after it is shown again goes in. Three cases therefore leave "yyy".
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        n_gui_set_focus(c(), id);
        const std::string before = ta(id)->text;
        k.hide(c(), other, id);
        EXPECT_EQ(press(ch('z')).chr, 0);
        EXPECT_EQ(ta(id)->text, before);
        k.show(c(), other, id);
        EXPECT_EQ(press(ch('y')).chr, 1);
    }
    EXPECT_STREQ(ta(id)->text, "yyy");
    // a closed window's field: closing drops the focus, and a focus set back
    // by the application still reaches nothing
    n_gui_close_window(c(), other);
    // The focus fields are written straight into the context, bypassing n_gui_set_focus, as an
    // application setting the focus back by hand would do.
    c()->focused_widget_id = id;
    get(id)->state |= N_GUI_STATE_FOCUSED;
    EXPECT_EQ(press(ch('z')).chr, 0);
    EXPECT_STREQ(ta(id)->text, "yyy");
    // Only the three accepted 'y's reported a change.
    EXPECT_EQ(changes.size(), 3u);
}

// Button a has a global F5 binding. Button b reacts to Ctrl+F5 only while the one field in its
// list is focused.
TEST_F(Keys, BindingsFocusedOnlyThenFocusThenGlobal) {
    const int a = n_gui_add_button(c(), win, "a", 0, on_click, this, 0, 0, 40, 20);
    const int b = n_gui_add_button(c(), win, "b", 0, on_click, this, 50, 0, 40, 20);
    const int field = n_gui_add_textarea(c(), win, 0, 0, nullptr, nullptr, 0, 40, 100, 20);
    const int list = n_gui_add_listbox(c(), win, N_GUI_SELECT_SINGLE, nullptr, nullptr, 0, 70, 100, 60);
    n_gui_button_set_keycode(c(), a, ALLEGRO_KEY_F5, 0);
    n_gui_button_set_keycode_focused(c(), b, ALLEGRO_KEY_F5, CTRL, &field, 1);
    const Key F5{ALLEGRO_KEY_F5, 0, 0}, CTRL_F5{ALLEGRO_KEY_F5, 0, CTRL}, CTRL_SHIFT_F5{ALLEGRO_KEY_F5, 0, CTRL | SHIFT};
    // Reading the cases in order: b's binding needs Ctrl exactly, so Ctrl+Shift matches nothing. A
    // focused text field keeps a plain F5, so a's global binding never sees it. A list box keeps
    // every key. With nothing focused, F5 reaches a. Focusing b itself also counts as being in its
    // field.
    struct Case {
        const char *name;
        int focus;
        Key key;
        int want_down;
        std::vector<int> want_clicks;
    } cases[] = {
        {"focused-only binding in its field", field, CTRL_F5, 1, {b}},
        {"modifiers must match exactly", field, CTRL_SHIFT_F5, 0, {}},
        {"a field takes a plain key itself", field, F5, 0, {}},
        {"a list box takes every key", list, F5, 0, {}},
        {"nothing focused: the global binding", -1, F5, 1, {a}},
        {"the button's own focus counts as its field", b, CTRL_F5, 1, {b}},
    };
    // Clicks are cleared for each case, so want_clicks lists only what that one key fired.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        clicks.clear();
        n_gui_set_focus(c(), k.focus);
        EXPECT_EQ(press(k.key).down, k.want_down);
        EXPECT_EQ(clicks, k.want_clicks);
    }
}

// The clock is held at 50. Space toggles the button and sets its flash to end at 50.12, and a
// redraw is requested until at least 50.17, after the flash has ended.
TEST_F(Keys, KeyActivationFlashesAndToggles) {
    FakeClock clock(50);
    const int t = n_gui_add_toggle_button(c(), win, "t", 0, 0, on_click, this, 0, 0, 40, 20);
    n_gui_set_focus(c(), t);
    press(SPACE);
    EXPECT_EQ(n_gui_button_is_toggled(c(), t), 1);
    EXPECT_DOUBLE_EQ(data<N_GUI_BUTTON_DATA>(t)->flash_until, 50.12);
    EXPECT_GE(c()->redraw_until, 50.17);
    // The same Space marked as an auto-repeat is consumed but presses nothing, so clicks still
    // holds only the first press.
    ALLEGRO_EVENT rep = key_event(ALLEGRO_EVENT_KEY_CHAR, SPACE);
    rep.keyboard.repeat = true;
    EXPECT_EQ(ngui_key_event(c(), &rep), 1) << "an auto-repeat is consumed";
    EXPECT_EQ(clicks, std::vector<int>{t}) << "and does not press again";
    // 'q' is not an activation key, so there is no second click.
    press(ch('q'));
    EXPECT_EQ(clicks.size(), 1u);
}

// A syntax view keeps the selection the pointer made in it after the focus
// moves on by keyboard. Its Ctrl+A then serves only when the focused widget
// does not take the key itself: in a text area it selects the area's text,
// which replaces the view's selection as a press in the area would.
TEST_F(Keys, SelectAllGoesToTheFocusedFieldBeforeAnEarlierViewSelection) {
    const int sv = n_gui_add_syntaxview(c(), win, 0, 10, 80, 200, 40);
    ASSERT_GE(sv, 0);
    const int b = n_gui_add_button(c(), win, "b", 0, nullptr, nullptr, 10, 130, 40, 20);
    const int t = area("draft", 5, 5, 5);
    // The view's text "int main;" is 9 bytes long, and every case reselects bytes 4 to 8 first. In
    // a focused text area, Ctrl+A selects the area's 0 to 5 and collapses the view's selection to
    // 0. In every other case the view selects 0 to 9 and the area keeps its bare caret at 5.
    struct Case {
        const char *name;
        int focus;
        int down;                   // what the key down returns
        int view_start, view_end;   // the syntax view's selection after Ctrl+A
        size_t field_start, field_end;
    } cases[] = {
        {"a focused text area takes it", t, 0, 0, 0, 0, 5},
        {"a focused button does not: the view selects all", b, 1, 0, 9, 5, 5},
        {"nothing focused: the view selects all", -1, 1, 0, 9, 5, 5},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        n_gui_syntaxview_set_text(c(), sv, "int main;");
        n_gui_syntaxview_set_selection(c(), sv, 4, 8);
        n_gui_textarea_set_text(c(), t, "draft");
        ta(t)->cursor = ta(t)->sel_start = ta(t)->sel_end = 5;
        n_gui_set_focus(c(), k.focus);
        // Ctrl+A is sent with its control character 1 and decided on the down event, which returns
        // 0 when the text area takes it.
        EXPECT_EQ(press(Key{ALLEGRO_KEY_A, 1, CTRL}).down, k.down);
        const auto *yd = data<N_GUI_SYNTAXVIEW_DATA>(sv);
        EXPECT_EQ(yd->sel_start, k.view_start);
        EXPECT_EQ(yd->sel_end, k.view_end);
        EXPECT_EQ(ta(t)->sel_start, k.field_start);
        EXPECT_EQ(ta(t)->sel_end, k.field_end);
    }
}

// The Tab ring in win is b1, then t, then last. The label cannot take focus, the checkbox is
// hidden and the slider is disabled, so Tab skips all three.
TEST_F(Keys, TabRingWrapsBothWaysAndSkipsWhatCannotFocus) {
    const int b1 = n_gui_add_button(c(), win, "1", 0, nullptr, nullptr, 0, 0, 40, 20);
    n_gui_add_label(c(), win, "label", 0, 0, 30, 40, 20);
    const int t = n_gui_add_textarea(c(), win, 0, 0, nullptr, nullptr, 0, 60, 100, 20);
    const int hidden = n_gui_add_checkbox(c(), win, "h", 0, nullptr, nullptr, 0, 90, 100, 20);
    const int off = n_gui_add_slider(c(), win, 0, nullptr, nullptr, 0, 1, 0, 0, 120, 100, 20);
    const int last = n_gui_add_combobox(c(), win, nullptr, nullptr, 0, 150, 100, 20);
    n_gui_set_widget_visible(c(), hidden, 0);
    n_gui_set_widget_enabled(c(), off, 0);
    struct Case {
        int from;
        Key key;
        int want;
    } cases[] = {
        {-1, TAB, b1}, {-1, S_TAB, last}, {b1, TAB, t}, {t, TAB, last}, {last, TAB, b1}, {b1, S_TAB, last},
        {t, S_TAB, b1},
    };
    // With nothing focused, Tab starts at the first widget of the ring and Shift+Tab at the last.
    // Both wrap, so Tab from last reaches b1 and Shift+Tab from b1 reaches last.
    for (const Case &k : cases) {
        n_gui_set_focus(c(), k.from);
        EXPECT_EQ(press(k.key).chr, 1);
        EXPECT_EQ(n_gui_get_focus(c()), k.want) << "from " << k.from;
    }
    // a one-line field reached by Tab is typed over whole, not after what it held
    n_gui_textarea_set_text(c(), t, "dana");
    n_gui_set_focus(c(), b1);
    press(TAB);
    press(ch('x'));
    EXPECT_STREQ(ta(t)->text, "x");
    n_gui_textarea_set_text(c(), t, "");
    // Ctrl+Tab stays in a text area, consumed without effect
    n_gui_set_focus(c(), t);
    // Ctrl+Tab is consumed in the text area. It neither moves the focus nor types a tab.
    EXPECT_EQ(press(Key{ALLEGRO_KEY_TAB, 9, CTRL}).chr, 1);
    EXPECT_EQ(n_gui_get_focus(c()), t);
    EXPECT_STREQ(ta(t)->text, "");
    // with nothing focused the ring is the topmost shown window's
    const int top = n_gui_add_window(c(), "top", 100, 100, 200, 100);
    const int only = n_gui_add_slider(c(), top, 0, nullptr, nullptr, 0, 1, 0, 0, 0, 100, 20);
    n_gui_set_focus(c(), -1);
    press(TAB);
    EXPECT_EQ(n_gui_get_focus(c()), only);
    // focus left in a window now minimised: the ring is the topmost shown window's
    n_gui_minimize_window(c(), top);
    ASSERT_EQ(n_gui_get_focus(c()), only);
    press(TAB);
    EXPECT_EQ(n_gui_get_focus(c()), b1);
}

// The buttons were created in the order a, c, b, d, but the arrows follow reading order a, b, c,
// d. b sits 5 pixels lower than a and c and still reads on their row. Right and Down go forward,
// Left and Up go back, and both wrap. d goes to a rather than to the disabled "gone".
TEST_F(Keys, ArrowsMoveBetweenButtonsInReadingOrder) {
    // three on the first row (one slightly lower still reads on it), one below
    const int a = n_gui_add_button(c(), win, "a", 0, nullptr, nullptr, 10, 10, 40, 20);
    const int cc = n_gui_add_button(c(), win, "c", 0, nullptr, nullptr, 110, 10, 40, 20);
    const int b = n_gui_add_button(c(), win, "b", 0, nullptr, nullptr, 60, 15, 40, 20);
    const int d = n_gui_add_button(c(), win, "d", 0, nullptr, nullptr, 120, 60, 40, 20);
    const int gone = n_gui_add_button(c(), win, "gone", 0, nullptr, nullptr, 200, 60, 40, 20);
    n_gui_set_widget_enabled(c(), gone, 0);
    struct Case {
        int from;
        Key key;
        int want;
    } cases[] = {{a, RIGHT, b}, {b, DOWN, cc}, {cc, RIGHT, d}, {d, DOWN, a}, {a, UP, d}, {a, LEFT, d}, {b, UP, a}};
    for (const Case &k : cases) {
        n_gui_set_focus(c(), k.from);
        EXPECT_EQ(press(k.key).chr, 1);
        EXPECT_EQ(n_gui_get_focus(c()), k.want) << "from " << k.from;
    }
    // With no windows list there is no neighbour to find.
    EXPECT_EQ(_button_neighbour(nullptr, get(a), 1), -1);
    const int alone_win = n_gui_add_window(c(), "alone", 0, 0, 100, 100);
    const int alone = n_gui_add_button(c(), alone_win, "x", 0, nullptr, nullptr, 0, 0, 40, 20);
    // A button alone in its window has no neighbour in either direction.
    EXPECT_EQ(_button_neighbour(c()->windows, get(alone), 1), -1);
}

/* ---- the other kinds ---- */

struct Calls {
    // Every callback records one number here, in the order the calls come.
    std::vector<double> values;
    static void slider(int, void *u, double v) { static_cast<Calls *>(u)->values.push_back(v); }
    // A list box reports its item index times 10 plus the selected flag, so item 5 being selected
    // gives 51.
    static void list(int, int i, int sel, void *u) { static_cast<Calls *>(u)->values.push_back(i * 10 + sel); }
    static void index(int, int i, void *u) { static_cast<Calls *>(u)->values.push_back(i); }
    static void check(int, int on, void *u) { static_cast<Calls *>(u)->values.push_back(on); }
    static void bar(int, void *u, double p) { static_cast<Calls *>(u)->values.push_back(p); }
    static void grid(int, int row, void *u) { static_cast<Calls *>(u)->values.push_back(row); }
};

// h runs from 0 to 100 and starts at 50. v runs from 0 to 10 and starts at 9, with a step of 3.
TEST_F(Keys, SlidersStepSnapAndClamp) {
    Calls calls;
    const int h = n_gui_add_slider(c(), win, 0, Calls::slider, &calls, 0, 100, 50, 0, 0, 200, 20);
    const int v = n_gui_add_vslider(c(), win, 0, Calls::slider, &calls, 0, 10, 9, 0, 30, 20, 200);
    n_gui_slider_set_step(c(), v, 3);
    struct Case {
        int id;
        Key key;
        int consumed;
        double want;
    } cases[] = {
        {h, RIGHT, 1, 55}, {h, LEFT, 1, 50}, {h, UP, 0, 50}, {h, END, 1, 100}, {h, RIGHT, 1, 100},
        {h, HOME, 1, 0},   {v, UP, 1, 10},   {v, DOWN, 1, 6}, {v, RIGHT, 0, 6},
    };
    // On h, Right gives 55, and Right again at 100 stays at 100. On v, Up from 9 clamps to 10.
    // Down from 10 takes 3 off to reach 7, which snaps to 6 on the step-3 grid from 0. The slider
    // ignores the arrows across its direction, Up on h and Right on v, and returns 0 for them.
    for (const Case &k : cases) {
        n_gui_set_focus(c(), k.id);
        EXPECT_EQ(press(k.key).chr, k.consumed);
        EXPECT_DOUBLE_EQ(n_gui_slider_get_value(c(), k.id), k.want);
    }
    EXPECT_EQ(calls.values, (std::vector<double>{55, 50, 100, 0, 10, 6})) << "no call when the value stays";
}

TEST_F(Keys, ListsMoveTheirSelectionIntoView) {
    Calls calls;
    const int lb = n_gui_add_listbox(c(), win, N_GUI_SELECT_SINGLE, Calls::list, &calls, 0, 0, 100, 100);
    const int rl = n_gui_add_radiolist(c(), win, Calls::index, &calls, 120, 0, 100, 100);
    // three rows show: the item height when above the built-in font's 8, else 8 + pad
    const float item_h = data<N_GUI_LISTBOX_DATA>(lb)->item_height;
    n_gui_widget_set_rect(c(), lb, 0, 0, 100, 3 * (item_h > 8 ? item_h : 8 + c()->style.item_height_pad));
    const int cb = n_gui_add_combobox(c(), win, Calls::index, &calls, 240, 0, 100, 20);
    for (int i = 0; i < 6; i++) {
        const std::string t = "item " + std::to_string(i);
        n_gui_listbox_add_item(c(), lb, t.c_str());
        n_gui_radiolist_add_item(c(), rl, t.c_str());
        n_gui_combobox_add_item(c(), cb, t.c_str());
    }
    for (int id : {lb, rl, cb}) {
        SCOPED_TRACE(id);
        calls.values.clear();
        n_gui_set_focus(c(), id);
        // For the list box, Up with nothing selected makes no call. Down selects item 0 (1), Down
        // selects item 1 (11), End selects item 5 (51), Down at the end makes no call, Home
        // selects item 0 (1), and Up at the top makes no call. The radio list and the combo box
        // report bare indices.
        press_all({UP, DOWN, DOWN, END, DOWN, HOME, UP});
        // list boxes report index * 10 + selected
        const std::vector<double> want = id == lb ? std::vector<double>{1, 11, 51, 1} : std::vector<double>{0, 1, 5, 0};
        EXPECT_EQ(calls.values, want);
    }
    n_gui_set_focus(c(), lb);
    press(END);
    // With three rows shown, End leaves items 3, 4 and 5 in view.
    EXPECT_EQ(data<N_GUI_LISTBOX_DATA>(lb)->scroll_offset, 3) << "the last of three rows shows item 5";
    press(HOME);
    EXPECT_EQ(data<N_GUI_LISTBOX_DATA>(lb)->scroll_offset, 0);
    // A list box does not consume a plain character.
    EXPECT_EQ(press(ch('x')).chr, 0);
    // a multi-selection list box leaves the keys alone
    const int multi = n_gui_add_listbox(c(), win, N_GUI_SELECT_MULTIPLE, Calls::list, &calls, 0, 100, 100, 60);
    n_gui_listbox_add_item(c(), multi, "x");
    n_gui_set_focus(c(), multi);
    EXPECT_EQ(press(DOWN).chr, 0);
}

TEST_F(Keys, ScrollbarsCheckBoxesAndGrids) {
    Calls calls;
    // Down and Up step by 10. End reaches 200, and neither Down at the end nor Up at 0 makes a
    // call.
    const int sb = n_gui_add_scrollbar(c(), win, N_GUI_VERTICAL, 0, Calls::bar, &calls, 300, 100, 0, 0, 12, 100);
    n_gui_set_focus(c(), sb);
    press_all({DOWN, DOWN, UP, END, DOWN, HOME, UP});
    EXPECT_EQ(calls.values, (std::vector<double>{10, 20, 10, 200, 0}));
    const int cb = n_gui_add_checkbox(c(), win, "c", 0, Calls::check, &calls, 20, 0, 100, 20);
    calls.values.clear();
    n_gui_set_focus(c(), cb);
    // Space turns the box on and Enter turns it off again. 'x' does nothing.
    press_all({SPACE, ENTER, ch('x')});
    EXPECT_EQ(calls.values, (std::vector<double>{1, 0}));

    // The grid's row height for the built-in 8-pixel font.
    const float r = 8 + c()->style.item_height_pad;
    const int g = n_gui_add_datagrid(c(), win, Calls::grid, &calls, 0, 150, 200, r * 4);  // header + 3 rows
    auto *gd = data<N_GUI_DATAGRID_DATA>(g);
    calls.values.clear();
    n_gui_set_focus(c(), g);
    // With no rows, Down is not consumed.
    EXPECT_EQ(press(DOWN).chr, 0) << "a grid without rows acts on Left and Right only";
    gd->row_count = 10;  // rows are counted; the keys never read a cell
    // Down from no selection selects row 0, then row 1. Page Down moves three shown rows to 4, End
    // goes to 9, Up to 8 and Home to 0.
    press_all({DOWN, DOWN, PGDN, END, UP, HOME});
    EXPECT_EQ(calls.values, (std::vector<double>{0, 1, 4, 9, 8, 0}));
    EXPECT_EQ(gd->selected, 0);
    EXPECT_EQ(gd->scroll_offset, 0);
    // From 0, Page Down selects 3, so the view scrolls by one to keep row 3 as its last shown row.
    press(PGDN);
    EXPECT_EQ(gd->selected, 3);
    EXPECT_EQ(gd->scroll_offset, 1) << "three rows show: 1, 2, 3";
}

// Columns wider than the grid put a bar along its bottom, which takes a
// row's room: the rows the keys scroll by are the ones drawn above it, or
// Down and Page Down leave the selected row hidden under the bar.
TEST_F(Keys, GridKeysKeepTheSelectedRowAboveTheHorizontalBar) {
    // The row height and the scroll bar's thickness from the style. Three columns of 150 pixels in
    // a grid 200 wide need the horizontal bar.
    const float r = 8 + c()->style.item_height_pad, sb = c()->style.scrollbar_size;
    ASSERT_LE(sb, r) << "the bar must take exactly one row's room for the counts below";
    const int g = n_gui_add_datagrid(c(), win, nullptr, nullptr, 0, 0, 200, r * 5);  // header + 4 rows, 3 above a bar
    for (int col = 0; col < 3; col++) ASSERT_GE(n_gui_datagrid_add_column(c(), g, "wide", 150), 0);
    // Rows are added with no cells. The keys only count rows and never read a cell.
    for (int row = 0; row < 12; row++) ASSERT_GE(n_gui_datagrid_add_row(c(), g, nullptr), 0);
    n_gui_set_focus(c(), g);
    auto *gd = data<N_GUI_DATAGRID_DATA>(g);
    const int shown = 3;
    // After every key, the selected row must lie within the three rows drawn above the bar.
    for (const Key &k : {DOWN, DOWN, DOWN, DOWN, DOWN, PGDN, END}) {
        press(k);
        EXPECT_GE(gd->selected, gd->scroll_offset) << "after key " << k.code;
        EXPECT_LT(gd->selected, gd->scroll_offset + shown) << "after key " << k.code << ": row " << gd->selected
                                                            << " lies under the bar";
    }
}

// The list box has the same bar when an item is wider than the box: Down
// and End must stop the scroll with the selected item above it.
TEST_F(Keys, ListKeysKeepTheSelectedItemAboveTheHorizontalBar) {
    // The list box's own item height decides the row height below.
    const int lb = n_gui_add_listbox(c(), win, N_GUI_SELECT_SINGLE, nullptr, nullptr, 0, 0, 100, 100);
    const float item_h = data<N_GUI_LISTBOX_DATA>(lb)->item_height;
    const float rh = item_h > 8 ? item_h : 8 + c()->style.item_height_pad, sb = c()->style.scrollbar_size;
    ASSERT_LE(sb, rh) << "the bar must take exactly one row's room for the counts below";
    n_gui_widget_set_rect(c(), lb, 0, 0, 100, 4 * rh);  // 4 rows, 3 above the bar
    for (int i = 0; i < 12; i++) {
        const std::string t = "item " + std::to_string(i) + " with a label far wider than its box";
        ASSERT_GE(n_gui_listbox_add_item(c(), lb, t.c_str()), 0);
    }
    n_gui_set_focus(c(), lb);
    auto *ld = data<N_GUI_LISTBOX_DATA>(lb);
    // Returns the first selected item, or -1 when none is selected.
    auto selected = [&] {
        for (int i = 0; i < ld->count; i++)
            if (ld->items[i].selected) return i;
        return -1;
    };
    const int shown = 3;
    // The last three Downs after Home select items 1, 2 and 3. Item 3 would fall under the bar at
    // offset 0, so the view scrolls to offset 1.
    for (const Key &k : {DOWN, DOWN, DOWN, DOWN, DOWN, END, UP, HOME, DOWN, DOWN, DOWN}) {
        press(k);
        EXPECT_GE(selected(), ld->scroll_offset) << "after key " << k.code;
        EXPECT_LT(selected(), ld->scroll_offset + shown) << "after key " << k.code << ": item " << selected()
                                                         << " lies under the bar";
    }
    EXPECT_EQ(selected(), 3);
    EXPECT_EQ(ld->scroll_offset, 1) << "items 1, 2, 3 show";
}

// Rows are faked by count and capacity without cells. The row_sel flags are created by the keys
// themselves, which is why the test checks for them afterwards.
TEST_F(Keys, GridMultiSelectionSpansFromTheAnchorWithShift) {
    const int g = n_gui_add_datagrid(c(), win, nullptr, nullptr, 0, 0, 200, 200);
    auto *gd = data<N_GUI_DATAGRID_DATA>(g);
    gd->multiselect = 1;
    gd->row_count = 6;
    gd->row_capacity = 6;
    n_gui_set_focus(c(), g);
    // The first Down selects row 0 and the second selects row 1, which becomes the anchor. Each
    // Shift+Down then extends the span from 1, to 2 and then to 3.
    press_all({DOWN, DOWN, Key{ALLEGRO_KEY_DOWN, 0, SHIFT}, Key{ALLEGRO_KEY_DOWN, 0, SHIFT}});
    ASSERT_NE(gd->row_sel, nullptr);
    // row_sel holds one byte per row, 1 for selected, so rows 1 to 3 read as "\0\1\1\1\0\0".
    EXPECT_EQ(std::string(reinterpret_cast<char *>(gd->row_sel), 6), std::string("\0\1\1\1\0\0", 6));
    // A plain Up moves from 3 to 2, replaces the span with row 2 alone and moves the anchor there.
    press(UP);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(gd->row_sel), 6), std::string("\0\0\1\0\0\0", 6));
    EXPECT_EQ(gd->anchor, 2);
}

TEST_F(Keys, MarkdownViewScrollsAndSelectsAll) {
    // Only the first font is given; the others are left null.
    const N_GUI_MD fonts{font.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    const float pad = c()->style.textarea_padding;
    // The height leaves an inside of exactly 100 pixels once the padding is taken off.
    const int id = n_gui_add_markdownview(c(), win, &fonts, 0, 0, 300, 100 + 2 * pad);  // a view 100 high
    auto *md = data<N_GUI_MARKDOWNVIEW_DATA>(id);
    free(md->text);
    md->text = strdup("**bold** and *more*");
    md->content_h = 250;  // as the last layout measured it: 150 past the view
    n_gui_set_focus(c(), id);
    const Key PGUP{ALLEGRO_KEY_PGUP, 0, 0};
    struct Case {
        Key key;
        float want;
    } cases[] = {{DOWN, 8}, {PGDN, 100}, {PGDN, 150}, {UP, 142}, {PGUP, 50}, {HOME, 0}, {UP, 0}, {END, 150}};
    // A line is 8 and a page is 100 less 8, which is 92, and scrolling stops at 150. Down gives 8
    // and Page Down 100. Another Page Down would reach 192 and clamps to 150. Up gives 142, Page
    // Up 50, Home 0, Up stays at 0, and End gives 150.
    for (const Case &k : cases) {
        EXPECT_EQ(press(k.key).chr, 1);
        EXPECT_FLOAT_EQ(md->scroll, k.want) << k.key.code;  // a page is the view less a line
    }
    // The view does not consume a plain character.
    EXPECT_EQ(press(ch('x')).chr, 0);
    press(Key{ALLEGRO_KEY_A, 1, CTRL});
    EXPECT_EQ(md->sel_a, 0u);
    // Ctrl+A selects the plain text without its markup, "bold and more", which is 13 bytes.
    EXPECT_EQ(md->sel_b, strlen("bold and more")) << "the whole plain text";
}

TEST_F(Keys, HorizontalScrollbarStepsATwentieth) {
    Calls calls;
    const int sb = n_gui_add_scrollbar(c(), win, N_GUI_HORIZONTAL, 0, Calls::bar, &calls, 100, 100, 0, 0, 100, 12);
    n_gui_set_focus(c(), sb);
    // At its first sizes nothing can scroll, so Right makes no call.
    EXPECT_EQ(press(RIGHT).chr, 1) << "consumed even when nothing can scroll";
    EXPECT_TRUE(calls.values.empty());
    n_gui_scrollbar_set_sizes(c(), sb, 500, 100);
    // After the sizes change, 400 can scroll. Right steps a twentieth of it, 20. Up is ignored on
    // a horizontal bar, Left returns to 0 and End reaches 400.
    press_all({RIGHT, UP, LEFT, END});
    EXPECT_EQ(calls.values, (std::vector<double>{20, 0, 400}));
}

/* ---- open lists ---- */

TEST_F(Keys, AnOpenComboListTakesItsKeysFirst) {
    Calls calls;
    const int cb = n_gui_add_combobox(c(), win, Calls::index, &calls, 0, 0, 100, 20);
    for (const char *t : {"a", "b", "c"}) n_gui_combobox_add_item(c(), cb, t);
    auto *cd = data<N_GUI_COMBOBOX_DATA>(cb);
    // The list is opened by hand, with item 1 selected and nothing hovered.
    cd->selected = 1;
    cd->is_open = 1, cd->hovered = -1;
    c()->open_combobox = cb;
    const int field = area("", 0, 0, 0);
    // The hover starts from the selected item, so Down lands on 2.
    press(DOWN);
    EXPECT_EQ(cd->hovered, 2) << "from the selected item";
    EXPECT_EQ(press(ch('q')).chr, 1) << "other keys go on to the focused field";
    EXPECT_STREQ(ta(field)->text, "q");
    // Enter picks the hovered item, closes the list, clears the context's open list and reports
    // index 2.
    press(ENTER);
    EXPECT_EQ(cd->is_open, 0);
    EXPECT_EQ(c()->open_combobox, -1);
    EXPECT_EQ(calls.values, std::vector<double>{2});
    // a list whose window closed takes no keys and is closed itself
    cd->is_open = 1;
    c()->open_combobox = cb;
    n_gui_close_window(c(), win);
    EXPECT_EQ(press(ESC).chr, 0);
    EXPECT_EQ(cd->is_open, 0);
    EXPECT_EQ(c()->open_combobox, -1);
}

/* ---- hex view ---- */

TEST_F(Keys, HexViewTable) {
    // "high nibble then right, low nibble": 'a' writes the high nibble of 0x12, making 0xA2. Left
    // and then Right bring the edit back to the low nibble of byte 0, and 'b' completes 0xAB,
    // moving the cursor to 1 and back to a high nibble. Up and Down move by 16, so 20 goes to 4,
    // then 20, then 36. Home goes to the start of the cursor's row, so 40 goes to 32. End stops at
    // the data's length, 20, before the row's end.
    struct Case {
        const char *name;
        std::vector<unsigned char> bytes;
        size_t cursor;
        std::vector<Key> keys;
        std::vector<unsigned char> want;
        size_t want_cursor;
        int want_low;
    } cases[] = {
        {"4 then 1 at the end of an empty buffer", {}, 0, {ch('4'), ch('1')}, {0x41}, 1, 0},
        {"keypad and upper case", {0x00, 0x00}, 0, {Key{ALLEGRO_KEY_PAD_7, 0, 0}, ch('F')}, {0x7F, 0x00}, 1, 0},
        {"high nibble then right, low nibble", {0x12}, 0, {ch('a'), LEFT, RIGHT, ch('b')}, {0xAB}, 1, 0},
        {"backspace removes the byte before", {1, 2, 3}, 2, {BACKSPACE}, {1, 3}, 1, 0},
        {"insert puts a zero at the cursor", {1, 2}, 1, {INSERT}, {1, 0, 2}, 1, 0},
        {"delete at the end does nothing", {1, 2}, 2, {DEL}, {1, 2}, 2, 0},
        {"up and down by a row of 16", std::vector<unsigned char>(40, 7), 20, {UP, DOWN, DOWN}, std::vector<unsigned char>(40, 7), 36, 0},
        {"ctrl+end and home", std::vector<unsigned char>(40, 7), 20, {Key{ALLEGRO_KEY_END, 0, CTRL}, HOME}, std::vector<unsigned char>(40, 7), 32, 0},
        {"end stops at the length", std::vector<unsigned char>(20, 7), 17, {END}, std::vector<unsigned char>(20, 7), 20, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh view for each case, hidden at its end.
        const int id = n_gui_add_hexview(c(), win, 0, 0, 400, 200);
        n_gui_hexview_set_data(c(), id, k.bytes.data(), k.bytes.size());
        n_gui_hexview_set_editable(c(), id, 1);
        n_gui_hexview_set_cursor(c(), id, k.cursor);
        n_gui_set_focus(c(), id);
        press_all(k.keys);
        unsigned char *bytes = nullptr;
        const size_t n = n_gui_hexview_get_data(c(), id, &bytes);
        EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + n), k.want);
        EXPECT_EQ(n_gui_hexview_get_cursor(c(), id), k.want_cursor);
        EXPECT_EQ(data<N_GUI_HEXVIEW_DATA>(id)->low_nibble, k.want_low);
        n_gui_set_widget_visible(c(), id, 0);
    }
    // A new view is not editable, so a hex digit is passed on.
    const int ro = n_gui_add_hexview(c(), win, 0, 0, 400, 200);
    n_gui_set_focus(c(), ro);
    EXPECT_EQ(press(ch('4')).chr, 0) << "a view that is not editable consumes nothing";
}

TEST_F(Keys, HexViewKeepsTheCursorRowInView) {
    const int id = n_gui_add_hexview(c(), win, 0, 0, 400, 200);
    // 1600 bytes is 100 full rows of 16.
    std::vector<unsigned char> bytes(16 * 100, 1);
    n_gui_hexview_set_data(c(), id, bytes.data(), bytes.size());
    n_gui_hexview_set_editable(c(), id, 1);
    n_gui_set_focus(c(), id);
    // The key handler is called directly with 10 visible rows, since nothing has been laid out to
    // measure them.
    const ALLEGRO_EVENT end = key_event(ALLEGRO_EVENT_KEY_CHAR, Key{ALLEGRO_KEY_END, 0, CTRL});
    ASSERT_EQ(_hexview_handle_key(get(id), &end, 10), 1);
    // Ctrl+End puts the cursor at 1600, on row 100. Keeping it as the last of 10 shown rows gives
    // an offset of 91.
    EXPECT_EQ(data<N_GUI_HEXVIEW_DATA>(id)->scroll_offset, 100 - 10 + 1) << "row 100 (the end) is the last of 10";
    const ALLEGRO_EVENT pgup = key_event(ALLEGRO_EVENT_KEY_CHAR, Key{ALLEGRO_KEY_PGUP, 0, 0});
    // Page Up moves 10 rows back, to 1440, and the view follows to offset 90.
    ASSERT_EQ(_hexview_handle_key(get(id), &pgup, 10), 1);
    EXPECT_EQ(n_gui_hexview_get_cursor(c(), id), 1600u - 160u);
    EXPECT_EQ(data<N_GUI_HEXVIEW_DATA>(id)->scroll_offset, 90);
}

TEST_F(Keys, HexGrowthThatFailsLeavesTheBytesAndTakesTheKey) {
    const int id = n_gui_add_hexview(c(), win, 0, 0, 400, 200);
    const unsigned char two[] = {1, 2};
    n_gui_hexview_set_data(c(), id, two, 2);  // capacity 2: the next byte needs memory
    n_gui_hexview_set_editable(c(), id, 1);
    n_gui_hexview_set_cursor(c(), id, 2);
    n_gui_set_focus(c(), id);
    // Both a digit at the end and Insert need the buffer to grow. Under the allocation failure the
    // key is still consumed, and the two bytes stay as they were.
    for (const Key &k : {ch('7'), INSERT}) {
        qvtest::with_alloc_failure(0, [&] { EXPECT_EQ(press(k).chr, 1); });
        unsigned char *bytes = nullptr;
        ASSERT_EQ(n_gui_hexview_get_data(c(), id, &bytes), 2u);
        EXPECT_EQ(bytes[0], 1);
        EXPECT_EQ(bytes[1], 2);
    }
    // With allocation working again, the same digit adds a third byte.
    press(ch('7'));
    EXPECT_EQ(n_gui_hexview_get_length(c(), id), 3u) << "memory back: the byte is added";
}

}  // namespace
