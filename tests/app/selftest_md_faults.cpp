/*
 * A catalogue of deliberately broken engines for the markdown self-test, plus the list of case
 * messages that test reports. broken_engine copies md_selftest_real_engine by value and lets one
 * Fault's apply overwrite a single member (draw_line, atom_count, word_at, copy_range, index_at,
 * index_pos, move, insert, hit, drag, backspace or release) with a lambda that mostly calls the
 * real ui_md_ or ui_composer_ function with one argument or result bent. Each fault also carries
 * the case messages it targets, written as the exact strings case_messages holds, so the two
 * tables must be edited together. fault_named finds a fault by its name, and both tables are
 * function-local statics built on first use.
 */
#include "selftest_md_faults.h"

#include "ui_textfield.h"

#include <algorithm>
#include <cstring>

namespace qvselftest {

namespace {

using fonts_t = const ui_md_fonts *;
using cache_t = const quorvane_emoji_cache *;

// Counts code points by stepping ui_utf8_next until it stops returning 1; for "héllo" that is 5
// while strlen gives 6.
size_t utf8_chars(const char *s) {
    size_t n = 0, pos = 0;
    uint32_t cp;
    const size_t len = std::strlen(s);
    while (ui_utf8_next(s, len, &pos, &cp) == 1) n++;
    return n;
}

// A selection exists only while selecting is set and the anchor differs from the caret, so an
// anchor sitting on the caret selects nothing.
bool selecting(const ui_composer *c) { return c->selecting && c->anchor != c->caret; }

// The caret walked one character at a time towards the edge of its own
// line, as a Home or End that forgot the text has more lines would.
void to_line_edge(ui_composer *c, int kind, int extend) {
    // Stops on a newline without crossing it: End halts on the '\n' itself, and any other kind
    // walks left to just after the previous '\n' or to 0. Passing extend through lets the Shift
    // forms grow a selection as they walk.
    if (kind == UI_MOVE_END)
        while (c->caret < c->length && c->text[c->caret] != '\n') ui_composer_move(c, UI_MOVE_RIGHT, extend);
    else
        while (c->caret > 0 && c->text[c->caret - 1] != '\n') ui_composer_move(c, UI_MOVE_LEFT, extend);
}

// Composer case messages used both in case_messages and in the faults' target lists, so the two
// spellings cannot drift apart.
const char *const kUpLands = "composer: Up lands on the line above", *const kUpColumn = "composer: Up keeps the column",
                  *const kUpFirst = "composer: Up on line 1 -> the start", *const kDown = "composer: Down lands on the line below",
                  *const kEnd = "composer: End -> the end of the text", *const kHome = "composer: Home -> the start of the text",
                  *const kShiftRight = "composer: Shift+Right selects",
                  *const kLeft = "composer: Left collapses to the selection's start",
                  *const kShiftEnd = "composer: Shift+End selects to the end",
                  *const kTyping = "composer: typing replaces the selection",
                  *const kClickLeft = "composer: a click left of the text -> 0", *const kDrag = "composer: a mouse drag selects",
                  *const kBackspace = "composer: Backspace deletes the selection",
                  *const kPlainClick = "composer: a plain click selects nothing";

}  // namespace

// Faults name these cases by exact text, so rewording one here means rewording it in every fault
// that targets it.
const std::vector<std::string> &case_messages() {
    static const std::vector<std::string> all{
        "line: ** markers take no width",
        "line: list items join with a space, bullets dropped",
        "line: clipped within its limit",
        "plain count",
        "plain word_at inside 'hello'",
        "word_at on the space takes the word before",
        "plain copy",
        "copy with reversed bounds",
        "markdown count excludes the ** markers",
        "markdown copy of the bold word",
        "inline code markers stripped",
        "list count excludes the bullets",
        "list items copy on their own lines",
        "word stops at a comma",
        "multi-byte count is in characters",
        "multi-byte copy",
        "a full buffer never cuts a character",
        "left of the text -> 0",
        "right of the line -> its end",
        "below the text -> the end",
        "index_pos of 'w' is on line 0, right of the start",
        "index_pos after a wrap is on the next line",
        "an emoji copies as :code:",
        kUpLands, kUpColumn, kUpFirst, kDown, kEnd, kHome, kShiftRight, kLeft, kShiftEnd, kTyping, kClickLeft, kDrag,
        kBackspace, kPlainClick,
    };
    return all;
}

const std::vector<Fault> &faults() {
    static const std::vector<Fault> all{
        {"line_as_typed", "the one-line preview draws markdown as typed",
         [](md_selftest_engine &e) {
             // Forwards every argument but hands the real engine md as 0, so the preview draws the
             // raw markers.
             e.draw_line = [](fonts_t f, uint8_t r, uint8_t g, uint8_t b, const char *prefix, const char *text, float x, float y,
                              float max_w, int, cache_t cache, const ui_emoji_renderer *rr) {
                 return ui_md_draw_line(f, r, g, b, prefix, text, x, y, max_w, 0, cache, rr);
             };
         },
         {"line: ** markers take no width", "line: list items join with a space, bullets dropped"}},
        {"line_unlimited", "the one-line preview ignores its width",
         [](md_selftest_engine &e) {
             e.draw_line = [](fonts_t f, uint8_t r, uint8_t g, uint8_t b, const char *prefix, const char *text, float x, float y,
                              float, int md, cache_t cache, const ui_emoji_renderer *rr) {
                 // Passes 0 in place of max_w, which this fault takes as no width limit.
                 return ui_md_draw_line(f, r, g, b, prefix, text, x, y, 0, md, cache, rr);
             };
         },
         {"line: clipped within its limit"}},
        {"count_as_typed", "a count takes markdown's markers as text",
         [](md_selftest_engine &e) {
             // Forces md to 0, so markdown markers are counted as ordinary characters.
             e.atom_count = [](fonts_t f, const char *text, cache_t cache, int) { return ui_md_atom_count(f, text, cache, 0); };
         },
         {"markdown count excludes the ** markers", "list count excludes the bullets"}},
        {"count_one_more", "a count takes the text's end as one more character",
         [](md_selftest_engine &e) {
             // Adds one to every count, whether plain or markdown.
             e.atom_count = [](fonts_t f, const char *text, cache_t cache, int md) { return ui_md_atom_count(f, text, cache, md) + 1; };
         },
         {"plain count", "markdown count excludes the ** markers", "list count excludes the bullets",
          "multi-byte count is in characters"}},
        {"count_bytes", "a plain count counts bytes, not characters",
         [](md_selftest_engine &e) {
             e.atom_count = [](fonts_t f, const char *text, cache_t cache, int md) {
                 const size_t n = ui_md_atom_count(f, text, cache, md);
                 // Markdown counts pass through unchanged; a plain count gains the byte surplus,
                 // so for "héllo" 5 becomes 5 + 6 - 5 = 6.
                 return md ? n : n + std::strlen(text) - utf8_chars(text);
             };
         },
         {"multi-byte count is in characters"}},
        {"word_not_on_space", "a space belongs to no word",
         [](md_selftest_engine &e) {
             e.word_at = [](fonts_t f, const char *text, cache_t cache, int md, size_t index, size_t *s, size_t *end) {
                 // Reports no word for an index on a space before consulting the real engine; the
                 // strlen check keeps the read inside the text.
                 if (index < std::strlen(text) && text[index] == ' ') return 0;
                 return ui_md_word_at(f, text, cache, md, index, s, end);
             };
         },
         {"word_at on the space takes the word before"}},
        {"word_takes_comma", "a word runs on over the comma after it",
         [](md_selftest_engine &e) {
             e.word_at = [](fonts_t f, const char *text, cache_t cache, int md, size_t index, size_t *s, size_t *end) {
                 const int found = ui_md_word_at(f, text, cache, md, index, s, end);
                 // Extends the end only when a word was found and the byte right after it is a
                 // comma.
                 if (found == 1 && text[*end] == ',') ++*end;
                 return found;
             };
         },
         {"word stops at a comma"}},
        {"word_end_past", "a word ends one character late",
         [](md_selftest_engine &e) {
             e.word_at = [](fonts_t f, const char *text, cache_t cache, int md, size_t index, size_t *s, size_t *end) {
                 const int found = ui_md_word_at(f, text, cache, md, index, s, end);
                 // Any found word ends one place later than the real engine says.
                 if (found == 1) ++*end;
                 return found;
             };
         },
         {"plain word_at inside 'hello'", "word_at on the space takes the word before", "word stops at a comma"}},
        {"copy_reversed_empty", "a copy whose bounds come reversed is empty",
         [](md_selftest_engine &e) {
             e.copy_range = [](fonts_t f, const char *text, cache_t cache, int md, size_t a, size_t b, char *buf, size_t cap) -> size_t {
                 // Reversed bounds yield an empty string; the terminator is written only when
                 // there is room for it.
                 if (a > b) {
                     if (cap) buf[0] = '\0';
                     return 0;
                 }
                 return ui_md_copy_range(f, text, cache, md, a, b, buf, cap);
             };
         },
         {"copy with reversed bounds"}},
        {"copy_as_typed", "a copy keeps markdown's markers",
         [](md_selftest_engine &e) {
             e.copy_range = [](fonts_t f, const char *text, cache_t cache, int, size_t a, size_t b, char *buf, size_t cap) {
                 // Copies as if md were 0, so markers stay in the copied text.
                 return ui_md_copy_range(f, text, cache, 0, a, b, buf, cap);
             };
         },
         {"markdown copy of the bold word", "inline code markers stripped", "list items copy on their own lines"}},
        {"copy_spare_byte", "a copy keeps a byte spare beside its terminator",
         [](md_selftest_engine &e) {
             e.copy_range = [](fonts_t f, const char *text, cache_t cache, int md, size_t a, size_t b, char *buf, size_t cap) {
                 // Hands the real copy one byte less room; a cap of 0 stays 0 so the subtraction
                 // cannot wrap.
                 return ui_md_copy_range(f, text, cache, md, a, b, buf, cap > 0 ? cap - 1 : 0);
             };
         },
         {"a full buffer never cuts a character"}},
        {"copy_bytes", "a plain copy takes its bounds as bytes",
         [](md_selftest_engine &e) {
             e.copy_range = [](fonts_t f, const char *text, cache_t cache, int md, size_t a, size_t b, char *buf, size_t cap) {
                 // Markdown, an emoji cache or a zero cap go to the real engine; only a plain copy
                 // with room takes the byte path below.
                 if (md || cache || cap == 0) return ui_md_copy_range(f, text, cache, md, a, b, buf, cap);
                 // Both bounds are clamped to the byte length and may come in either order; over
                 // "héllo", bounds 1 and 3 take the two bytes of "é" rather than "él".
                 const size_t len = std::strlen(text), from = std::min({a, b, len}), to = std::min(std::max(a, b), len);
                 // Leaves room for the terminator; cap is at least 1 here, so cap - 1 is safe.
                 const size_t n = std::min(to - from, cap - 1);
                 std::memcpy(buf, text + from, n);
                 buf[n] = '\0';
                 return n;
             };
         },
         {"multi-byte copy"}},
        {"copy_short", "a copy leaves out its last character",
         [](md_selftest_engine &e) {
             e.copy_range = [](fonts_t f, const char *text, cache_t cache, int md, size_t a, size_t b, char *buf, size_t cap) {
                 // Puts the bounds in order first, then drops the last place unless the range is
                 // empty: a=5, b=2 copies 2..4.
                 const size_t from = std::min(a, b), to = std::max(a, b);
                 return ui_md_copy_range(f, text, cache, md, from, to > from ? to - 1 : to, buf, cap);
             };
         },
         {"plain copy", "copy with reversed bounds", "markdown copy of the bold word", "inline code markers stripped",
          "list items copy on their own lines", "multi-byte copy", "an emoji copies as :code:"}},
        {"copy_without_emoji", "a copy forgets the emoji cache",
         [](md_selftest_engine &e) {
             e.copy_range = [](fonts_t f, const char *text, cache_t, int md, size_t a, size_t b, char *buf, size_t cap) {
                 // Passes a null emoji cache whatever the caller supplied.
                 return ui_md_copy_range(f, text, nullptr, md, a, b, buf, cap);
             };
         },
         {"an emoji copies as :code:"}},
        {"hit_left_underflows", "a point left of the text gives a negative index, taken as unsigned",
         [](md_selftest_engine &e) {
             e.index_at = [](fonts_t f, const char *text, cache_t cache, int md, float x, float y, float w, float px, float py) {
                 // Casting -1 to size_t gives SIZE_MAX for any point left of the text's x.
                 return px < x ? static_cast<size_t>(-1) : ui_md_index_at(f, text, cache, md, x, y, w, px, py);
             };
         },
         {"left of the text -> 0"}},
        {"hit_before_end", "a point past the text gives the place before its last character",
         [](md_selftest_engine &e) {
             e.index_at = [](fonts_t f, const char *text, cache_t cache, int md, float x, float y, float w, float px, float py) {
                 // Clamps the real index to the last character's place: with 5 characters an index
                 // of 5 becomes 4; empty text is left alone.
                 const size_t n = ui_md_atom_count(f, text, cache, md), at = ui_md_index_at(f, text, cache, md, x, y, w, px, py);
                 return n > 0 ? std::min(at, n - 1) : at;
             };
         },
         {"right of the line -> its end", "below the text -> the end"}},
        {"pos_off_line", "a position is given one pixel below its line's top",
         [](md_selftest_engine &e) {
             e.index_pos = [](fonts_t f, const char *text, cache_t cache, int md, size_t index, float *ox, float x, float y, float w,
                              float *oy) {
                 const int placed = ui_md_index_pos(f, text, cache, md, index, ox, x, y, w, oy);
                 // Shifts the y position only when the real engine placed the index and the caller
                 // asked for y.
                 if (placed == 1 && oy) *oy += 1;
                 return placed;
             };
         },
         {"index_pos of 'w' is on line 0, right of the start"}},
        {"pos_no_wrap", "positions are found as if the text never wrapped",
         [](md_selftest_engine &e) {
             // A width of 1e9 keeps the real engine from wrapping any ordinary text.
             e.index_pos = [](fonts_t f, const char *text, cache_t cache, int md, size_t index, float *ox, float x, float y, float,
                              float *oy) { return ui_md_index_pos(f, text, cache, md, index, ox, x, y, 1e9f, oy); };
         },
         {"index_pos after a wrap is on the next line"}},
        {"up_to_line_start", "Up goes to the start of the line above",
         [](md_selftest_engine &e) {
             e.move = [](ui_composer *c, int kind, int extend) {
                 ui_composer_move(c, kind, extend);
                 // The real Up runs first, then the caret walks back to its new line's start,
                 // keeping extend so Shift+Up still selects.
                 if (kind == UI_MOVE_UP) to_line_edge(c, UI_MOVE_HOME, extend);
             };
         },
         {kUpLands, kUpColumn}},
        {"up_stuck_on_first_line", "Up on the first line does nothing",
         [](md_selftest_engine &e) {
             e.move = [](ui_composer *c, int kind, int extend) {
                 // No newline before the caret means it is on the first line, and Up returns
                 // without moving.
                 if (kind == UI_MOVE_UP && !std::memchr(c->text, '\n', static_cast<size_t>(c->caret))) return;
                 ui_composer_move(c, kind, extend);
             };
         },
         {kUpFirst, kDown}},
        {"home_end_on_line", "Home and End stop at the caret's line",
         [](md_selftest_engine &e) {
             e.move = [](ui_composer *c, int kind, int extend) {
                 // Home and End skip the real engine entirely and stop at the caret's own line
                 // edge.
                 if (kind == UI_MOVE_HOME || kind == UI_MOVE_END) return to_line_edge(c, kind, extend);
                 ui_composer_move(c, kind, extend);
             };
         },
         {kEnd, kHome, kShiftRight, kLeft, kShiftEnd, kTyping}},
        {"shift_ignored", "Shift does not extend a selection",
         [](md_selftest_engine &e) { e.move = [](ui_composer *c, int kind, int) { ui_composer_move(c, kind, 0); }; },
         {kShiftRight, kLeft, kShiftEnd, kTyping}},
        {"left_from_caret", "Left drops the selection and moves from the caret",
         [](md_selftest_engine &e) {
             e.move = [](ui_composer *c, int kind, int extend) {
                 // Clearing selecting before a plain Left makes the real move start from the caret
                 // instead of collapsing the selection.
                 if (kind == UI_MOVE_LEFT && !extend) c->selecting = 0;
                 ui_composer_move(c, kind, extend);
             };
         },
         {kLeft, kShiftEnd, kTyping}},
        {"typing_beside_selection", "typing goes in at the caret and keeps the selection's text",
         [](md_selftest_engine &e) {
             e.insert = [](ui_composer *c, uint32_t cp) {
                 // With selecting cleared, the real insert neither replaces nor removes the
                 // selected text.
                 c->selecting = 0;
                 return ui_composer_insert(c, cp);
             };
         },
         {kTyping}},
        {"click_left_negative", "a point left of the text gives -1",
         [](md_selftest_engine &e) {
             // Returns -1 for a point left of the composer box, and the real hit for every other
             // point.
             e.hit = [](const ui_composer *c, float x, float y) { return x < c->box_x ? -1 : ui_composer_hit(c, x, y); };
         },
         {kClickLeft}},
        {"drag_ignored", "a drag does not move the caret",
         [](md_selftest_engine &e) { e.drag = [](ui_composer *, float, float) {}; }, {kDrag, kBackspace}},
        {"backspace_one_character", "Backspace deletes one character even over a selection",
         [](md_selftest_engine &e) {
             e.backspace = [](ui_composer *c) {
                 // With selecting cleared, the real backspace deletes only the character before
                 // the caret.
                 c->selecting = 0;
                 ui_composer_backspace(c);
             };
         },
         {kBackspace}},
        {"click_selects_character", "a click selects the character after it",
         [](md_selftest_engine &e) {
             e.release = [](ui_composer *c) {
                 ui_composer_release(c);
                 // After a real release that left no selection, a caret not at the end is extended
                 // one character to the right.
                 if (!selecting(c) && c->caret < c->length) ui_composer_move(c, UI_MOVE_RIGHT, 1);
             };
         },
         {kPlainClick}},
    };
    return all;
}

const Fault *fault_named(const std::string &name) {
    // Exact, case-sensitive match on the name; the first fault with that name wins.
    for (const Fault &f : faults())
        if (name == f.name) return &f;
    // An unknown name gives null, which selftest_md_child answers with its usage line and status
    // 2.
    return nullptr;
}

md_selftest_engine broken_engine(const Fault &f) {
    // Starts from a full copy of the real engine, so every member the fault leaves alone keeps
    // working normally.
    md_selftest_engine e = md_selftest_real_engine;
    f.apply(e);
    return e;
}

}  // namespace qvselftest
