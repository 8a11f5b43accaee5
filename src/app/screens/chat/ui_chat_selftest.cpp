// The text engine's built-in check ("--selftest-md"): one-line markdown
// drawing, atom counts, words, copies and hit positions of the markdown
// renderer, and the composer's caret, selection and mouse handling, with
// the program's own fonts. Every case runs; each failure is printed on
// standard error and counted. The cases call the engine through a table
// (ui_chat_selftest.h), so that a test can break one call and see its case
// fail.
#include "ui_chat_selftest.h"

#include "app.h"
#include "client_emojicache.h"
#include "ui_emojiseed.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Shared tally for one run: it holds the engine table every case calls through, and check prints a
// failed case's label on standard error and counts it, so one failure never stops the cases after
// it.
struct selftest {
    const md_selftest_engine &e;
    int failures = 0;
    void check(bool ok, const char *what) {
        if (ok) return;
        std::fprintf(stderr, "selftest-md FAIL: %s\n", what);
        failures++;
    }
};

// Copies [from,to) through the engine in plain or markdown mode (MD) with no emoji cache, into a
// zeroed 256-byte buffer whose cap is clamped to that size, then compares; a mismatch also prints
// the range and what came back.
bool self_copy_is(const md_selftest_engine &e, const ui_md_fonts *fonts, const char *text, int md, size_t from, size_t to,
                  const char *expected, size_t cap = 256) {
    char buf[256] = {};
    e.copy_range(fonts, text, nullptr, md, from, to, buf, cap < sizeof buf ? cap : sizeof buf);
    if (!std::strcmp(buf, expected)) return true;
    std::fprintf(stderr, "selftest-md: copy [%zu,%zu) of \"%s\" = \"%s\"\n", from, to, text, buf);
    return false;
}

// True only when word_at finds a word (returns 1) in plain mode with no emoji cache and its bounds
// are exactly [start,end).
bool word_is(const md_selftest_engine &engine, const ui_md_fonts *f, const char *text, size_t index, size_t start, size_t end) {
    size_t s = 0, e = 0;
    return engine.word_at(f, text, nullptr, 0, index, &s, &e) == 1 && s == start && e == end;
}

void line_cases(selftest &t, const ui_md_fonts *f) {
    // The expected width uses the bold font, or the regular one when no bold font is loaded.
    ALLEGRO_FONT *bold = f->bold ? f->bold : f->regular;
    // These two calls pass a width limit of 0 and still expect the whole text's width back.
    const float bold_w = t.e.draw_line(f, 255, 255, 255, nullptr, "**bold**", 0, 0, 0, 1, nullptr, nullptr);
    t.check(std::fabs(bold_w - static_cast<float>(al_get_text_width(bold, "bold"))) < 0.5f, "line: ** markers take no width");
    const float list_w = t.e.draw_line(f, 255, 255, 255, nullptr, "- one\n- two", 0, 0, 0, 1, nullptr, nullptr);
    t.check(std::fabs(list_w - static_cast<float>(al_get_text_width(f->regular, "one two"))) < 0.5f,
            "line: list items join with a space, bullets dropped");
    // With the prefix "Bob: " and a 40-pixel limit, the drawn width must be positive and must not
    // pass 40.
    const float cut_w = t.e.draw_line(f, 255, 255, 255, "Bob: ", "**a long run of bold words that cannot fit** in forty pixels",
                                        0, 0, 40, 1, nullptr, nullptr);
    t.check(cut_w > 0 && cut_w <= 40, "line: clipped within its limit");
}

void atom_cases(selftest &t, const ui_md_fonts *f) {
    // In plain mode each character is one atom: "hello world" gives 11.
    t.check(t.e.atom_count(f, "hello world", nullptr, 0) == 11, "plain count");
    t.check(word_is(t.e, f, "hello world", 2, 0, 5), "plain word_at inside 'hello'");
    t.check(word_is(t.e, f, "hello world", 5, 0, 5), "word_at on the space takes the word before");
    t.check(self_copy_is(t.e, f, "hello world", 0, 0, 5, "hello"), "plain copy");
    // Reversed bounds are accepted: [11,6) copies atoms 6 to 10, "world".
    t.check(self_copy_is(t.e, f, "hello world", 0, 11, 6, "world"), "copy with reversed bounds");
    // "**bold** text" has 13 bytes; without the four markers, "bold", the space and "text" make 9
    // atoms.
    t.check(t.e.atom_count(f, "**bold** text", nullptr, 1) == 9, "markdown count excludes the ** markers");
    t.check(self_copy_is(t.e, f, "**bold** text", 1, 0, 4, "bold"), "markdown copy of the bold word");
    t.check(self_copy_is(t.e, f, "a `code` b", 1, 0, 8, "a code b"), "inline code markers stripped");
    // The 6 atoms are the letters of both items, yet a copy of those six atoms puts the items on
    // separate lines.
    t.check(t.e.atom_count(f, "- one\n- two", nullptr, 1) == 6, "list count excludes the bullets");
    t.check(self_copy_is(t.e, f, "- one\n- two", 1, 0, 6, "one\ntwo"), "list items copy on their own lines");
    t.check(word_is(t.e, f, "dog, with", 1, 0, 3), "word stops at a comma");
    // "héllo wörld" has 13 bytes, because each accented letter takes two, but 11 atoms.
    t.check(t.e.atom_count(f, "héllo wörld", nullptr, 0) == 11, "multi-byte count is in characters");
    t.check(self_copy_is(t.e, f, "héllo wörld", 0, 0, 5, "héllo"), "multi-byte copy");
    // With a cap of 4, 'h' (1 byte), 'é' (2 bytes) and the terminator fill the buffer, so the copy
    // must stop at "hé".
    t.check(self_copy_is(t.e, f, "héllo", 0, 0, 5, "hé", 4), "a full buffer never cuts a character");
}

void hit_cases(selftest &t, const ui_md_fonts *f, float line_h) {
    const char *hw = "hello world";
    // py = line_h / 2 aims at the middle of the single line.
    t.check(t.e.index_at(f, hw, nullptr, 0, 0, 0, 1000, -5, line_h / 2) == 0, "left of the text -> 0");
    t.check(t.e.index_at(f, hw, nullptr, 0, 0, 0, 1000, 5000, line_h / 2) == 11, "right of the line -> its end");
    // Nine line heights down lies below the one-line text, which maps to its end, 11.
    t.check(t.e.index_at(f, hw, nullptr, 0, 0, 0, 1000, 1, 9 * line_h) == 11, "below the text -> the end");
    float x = 0, y = -1;
    // y starts at -1, so only a real write of 0 passes; index 6 is 'w'.
    t.check(t.e.index_pos(f, hw, nullptr, 0, 6, &x, 0, 0, 1000, &y) == 1 && x > 0 && y == 0,
            "index_pos of 'w' is on line 0, right of the start");
    // A width of just "hello " forces "world" onto a second line, so index 7 must sit more than
    // half a line down.
    const float narrow = static_cast<float>(al_get_text_width(f->regular, "hello "));
    y = -1;
    t.check(t.e.index_pos(f, hw, nullptr, 0, 7, &x, 0, 0, narrow, &y) == 1 && y > line_h / 2,
            "index_pos after a wrap is on the next line");
}

// The application's emoji cache when one is open (none before sign-in),
// else the pack the program's installation holds, opened for the case.
void emoji_case(selftest &t, const ui_md_fonts *f, quorvane_emoji_cache *app_cache) {
    char installed[EMOJI_SEED_PACK_PATH_MAX + 1] = {};
    // A cache is opened here only when the app has none and the installed pack directory is found;
    // otherwise own stays null, so the free at the end only releases what this case opened.
    quorvane_emoji_cache *own = app_cache || !emoji_installed_dir("emoji-pack", installed, sizeof installed)
                                    ? nullptr
                                    : quorvane_emoji_cache_open(installed);
    quorvane_emoji_cache *cache = app_cache ? app_cache : own;
    // A skipped case prints a note but adds no failure.
    if (!cache || !quorvane_emoji_cache_pack(cache)) {
        std::fprintf(stderr, "selftest-md: no emoji pack (run from the source tree), emoji case SKIPPED\n");
    } else if (t.e.atom_count(f, ":grin: hi", cache, 0) != 4) {
        std::fprintf(stderr, "selftest-md: no :grin: in the pack, emoji case SKIPPED\n");
    } else {
        char buf[64] = {};
        // Atom [0,1) is the emoji alone.
        t.e.copy_range(f, ":grin: hi", cache, 0, 0, 1, buf, sizeof buf);
        t.check(!std::strcmp(buf, ":grin:"), "an emoji copies as :code:");
    }
    if (own) quorvane_emoji_cache_free(own);
}

std::string selection_of(const ui_composer &c) {
    char buf[UI_COMPOSER_MAX + 1] = {};
    const int n = ui_composer_selection(&c, buf, sizeof buf);
    // A negative or zero length gives an empty string.
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

void composer_cases(selftest &t, ALLEGRO_FONT *font) {
    auto own = std::make_unique<ui_composer>();  // 4 KB of text: not on the stack
    ui_composer &c = *own;
    ui_composer_init(&c);
    // Drawing lays out the composer and sets box_x and box_y; each new text is drawn once before
    // caret or mouse cases run on it.
    auto draw = [&] { ui_composer_draw(&c, font, "", 0, 0, 2000, 10, 2000, 0); };
    // Offsets: "second line here" runs from 11 to 27 and "third" from 28 to 33. From the end of
    // "third" (column 5), Up should land near 11 + 5 = 16, hence the 15..17 range.
    ui_composer_set_text(&c, "first line\nsecond line here\nthird");
    c.focused = 1;
    draw();
    t.e.move(&c, UI_MOVE_UP, 0);
    t.check(c.caret >= 12 && c.caret <= 27, "composer: Up lands on the line above");
    t.check(c.caret >= 15 && c.caret <= 17, "composer: Up keeps the column");
    // The first Up reaches the first line; Up again on the first line goes to 0.
    t.e.move(&c, UI_MOVE_UP, 0);
    t.e.move(&c, UI_MOVE_UP, 0);
    t.check(c.caret == 0, "composer: Up on line 1 -> the start");
    t.e.move(&c, UI_MOVE_DOWN, 0);
    // 11 is just past "first line\n", the start of the second line.
    t.check(c.caret == 11, "composer: Down lands on the line below");
    t.e.move(&c, UI_MOVE_END, 0);
    t.check(c.caret == c.length, "composer: End -> the end of the text");
    t.e.move(&c, UI_MOVE_HOME, 0);
    t.check(c.caret == 0, "composer: Home -> the start of the text");
    // Two Shift+Right presses from 0 extend the selection over "fi".
    t.e.move(&c, UI_MOVE_RIGHT, 1);
    t.e.move(&c, UI_MOVE_RIGHT, 1);
    t.check(selection_of(c) == "fi", "composer: Shift+Right selects");
    t.e.move(&c, UI_MOVE_LEFT, 0);
    t.check(c.caret == 0 && selection_of(c).empty(), "composer: Left collapses to the selection's start");
    t.e.move(&c, UI_MOVE_END, 1);
    t.check(selection_of(c).size() == static_cast<size_t>(c.length), "composer: Shift+End selects to the end");
    t.e.insert(&c, 'Z');
    t.check(!std::strcmp(ui_composer_text(&c), "Z"), "composer: typing replaces the selection");

    ui_composer_set_text(&c, "hello world");
    draw();
    // The box origin from the last draw anchors every click below.
    const float ox = c.box_x, oy = c.box_y;
    t.check(t.e.hit(&c, ox - 50, oy + 2) == 0, "composer: a click left of the text -> 0");
    // A press half a pixel in, then a drag far to the right, should cover all 11 characters.
    t.e.press(&c, 0, ox + 0.5f, oy + 2);
    t.e.drag(&c, ox + 1000, oy + 2);
    t.e.release(&c);
    t.check(selection_of(c).size() == 11, "composer: a mouse drag selects");
    t.e.backspace(&c);
    t.check(ui_composer_empty(&c), "composer: Backspace deletes the selection");
    ui_composer_set_text(&c, "ab");
    draw();
    // A press and release with no drag between them must leave no selection.
    t.e.press(&c, 0, c.box_x + 1, c.box_y + 2);
    t.e.release(&c);
    t.check(selection_of(c).empty(), "composer: a plain click selects nothing");
    ui_composer_clear(&c);
}

}  // namespace

// in the order of md_selftest_engine's fields
const md_selftest_engine md_selftest_real_engine = {
    ui_md_draw_line, ui_md_atom_count, ui_md_word_at, ui_md_copy_range, ui_md_index_at, ui_md_index_pos,
    ui_composer_move, ui_composer_insert, ui_composer_backspace, ui_composer_hit, ui_composer_press,
    ui_composer_drag, ui_composer_release,
};

int ui_chat_selftest_md(quorvane_app *app) {
    // The weak symbol is null in the program itself, so the real engine runs unless a test build
    // supplies a broken one.
    const md_selftest_engine *broken = quorvane_selftest_md_broken_engine ? quorvane_selftest_md_broken_engine() : nullptr;
    return ui_chat_selftest_md_with(app, broken ? broken : &md_selftest_real_engine);
}

int ui_chat_selftest_md_with(quorvane_app *app, const md_selftest_engine *engine) {
    // A missing app, font or engine is reported as one failure in the same summary format, and the
    // run returns 1.
    if (!app || !app->font || !engine) {
        std::fprintf(stderr, "selftest-md: FAIL (1 failure)\n");
        return 1;
    }
    ui_md_fonts fonts;
    chat_md_fonts(app, &fonts);
    selftest t{*engine};
    line_cases(t, &fonts);
    atom_cases(t, &fonts);
    // Hit cases place their clicks in units of the app font's line height.
    hit_cases(t, &fonts, ui_line_h(app->font));
    emoji_case(t, &fonts, app->emoji_cache);
    composer_cases(t, app->font);
    std::fprintf(stderr, "selftest-md: %s (%d failure%s)\n", t.failures ? "FAIL" : "PASS", t.failures, t.failures == 1 ? "" : "s");
    // The failure count, 0 when every case passed.
    return t.failures;
}
