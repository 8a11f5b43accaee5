// The text engine's built-in check ("--selftest-md"): one-line markdown
// drawing, atom counts, words, copies and hit positions of the markdown
// renderer, and the composer's caret, selection and mouse handling, with
// the program's own fonts. Every case runs; each failure is printed on
// standard error and counted.
#include "app.h"

#include "client_emojicache.h"
#include "ui_md.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct selftest {
    int failures = 0;
    void check(bool ok, const char *what) {
        if (ok) return;
        std::fprintf(stderr, "selftest-md FAIL: %s\n", what);
        failures++;
    }
};

bool self_copy_is(const ui_md_fonts *fonts, const char *text, int md, size_t from, size_t to, const char *expected,
                  size_t cap = 256) {
    char buf[256] = {};
    ui_md_copy_range(fonts, text, nullptr, md, from, to, buf, cap < sizeof buf ? cap : sizeof buf);
    if (!std::strcmp(buf, expected)) return true;
    std::fprintf(stderr, "selftest-md: copy [%zu,%zu) of \"%s\" = \"%s\"\n", from, to, text, buf);
    return false;
}

bool word_is(const ui_md_fonts *f, const char *text, size_t index, size_t start, size_t end) {
    size_t s = 0, e = 0;
    return ui_md_word_at(f, text, nullptr, 0, index, &s, &e) == 1 && s == start && e == end;
}

void line_cases(selftest &t, const ui_md_fonts *f) {
    ALLEGRO_FONT *bold = f->bold ? f->bold : f->regular;
    const float bold_w = ui_md_draw_line(f, 255, 255, 255, nullptr, "**bold**", 0, 0, 0, 1, nullptr, nullptr);
    t.check(std::fabs(bold_w - static_cast<float>(al_get_text_width(bold, "bold"))) < 0.5f, "line: ** markers take no width");
    const float list_w = ui_md_draw_line(f, 255, 255, 255, nullptr, "- one\n- two", 0, 0, 0, 1, nullptr, nullptr);
    t.check(std::fabs(list_w - static_cast<float>(al_get_text_width(f->regular, "one two"))) < 0.5f,
            "line: list items join with a space, bullets dropped");
    const float cut_w = ui_md_draw_line(f, 255, 255, 255, "Bob: ", "**a long run of bold words that cannot fit** in forty pixels",
                                        0, 0, 40, 1, nullptr, nullptr);
    t.check(cut_w > 0 && cut_w <= 40, "line: clipped within its limit");
}

void atom_cases(selftest &t, const ui_md_fonts *f) {
    t.check(ui_md_atom_count(f, "hello world", nullptr, 0) == 11, "plain count");
    t.check(word_is(f, "hello world", 2, 0, 5), "plain word_at inside 'hello'");
    t.check(word_is(f, "hello world", 5, 0, 5), "word_at on the space takes the word before");
    t.check(self_copy_is(f, "hello world", 0, 0, 5, "hello"), "plain copy");
    t.check(self_copy_is(f, "hello world", 0, 11, 6, "world"), "copy with reversed bounds");
    t.check(ui_md_atom_count(f, "**bold** text", nullptr, 1) == 9, "markdown count excludes the ** markers");
    t.check(self_copy_is(f, "**bold** text", 1, 0, 4, "bold"), "markdown copy of the bold word");
    t.check(self_copy_is(f, "a `code` b", 1, 0, 8, "a code b"), "inline code markers stripped");
    t.check(ui_md_atom_count(f, "- one\n- two", nullptr, 1) == 6, "list count excludes the bullets");
    t.check(self_copy_is(f, "- one\n- two", 1, 0, 6, "one\ntwo"), "list items copy on their own lines");
    t.check(word_is(f, "dog, with", 1, 0, 3), "word stops at a comma");
    t.check(ui_md_atom_count(f, "héllo wörld", nullptr, 0) == 11, "multi-byte count is in characters");
    t.check(self_copy_is(f, "héllo wörld", 0, 0, 5, "héllo"), "multi-byte copy");
    t.check(self_copy_is(f, "héllo", 0, 0, 5, "hé", 4), "a full buffer never cuts a character");
}

void hit_cases(selftest &t, const ui_md_fonts *f, float line_h) {
    const char *hw = "hello world";
    t.check(ui_md_index_at(f, hw, nullptr, 0, 0, 0, 1000, -5, line_h / 2) == 0, "left of the text -> 0");
    t.check(ui_md_index_at(f, hw, nullptr, 0, 0, 0, 1000, 5000, line_h / 2) == 11, "right of the line -> its end");
    t.check(ui_md_index_at(f, hw, nullptr, 0, 0, 0, 1000, 1, 9 * line_h) == 11, "below the text -> the end");
    float x = 0, y = -1;
    t.check(ui_md_index_pos(f, hw, nullptr, 0, 6, &x, 0, 0, 1000, &y) == 1 && x > 0 && y == 0,
            "index_pos of 'w' is on line 0, right of the start");
    const float narrow = static_cast<float>(al_get_text_width(f->regular, "hello "));
    y = -1;
    t.check(ui_md_index_pos(f, hw, nullptr, 0, 7, &x, 0, 0, narrow, &y) == 1 && y > line_h / 2,
            "index_pos after a wrap is on the next line");
}

void emoji_case(selftest &t, const ui_md_fonts *f, quorvane_emoji_cache *app_cache) {
    quorvane_emoji_cache *own = app_cache ? nullptr : quorvane_emoji_cache_open("DATA/emoji-pack");
    quorvane_emoji_cache *cache = app_cache ? app_cache : own;
    if (!cache || !quorvane_emoji_cache_pack(cache)) {
        std::fprintf(stderr, "selftest-md: no emoji pack (run from the source tree), emoji case SKIPPED\n");
    } else if (ui_md_atom_count(f, ":grin: hi", cache, 0) != 4) {
        std::fprintf(stderr, "selftest-md: no :grin: in the pack, emoji case SKIPPED\n");
    } else {
        char buf[64] = {};
        ui_md_copy_range(f, ":grin: hi", cache, 0, 0, 1, buf, sizeof buf);
        t.check(!std::strcmp(buf, ":grin:"), "an emoji copies as :code:");
    }
    if (own) quorvane_emoji_cache_free(own);
}

std::string selection_of(const ui_composer &c) {
    char buf[UI_COMPOSER_MAX + 1] = {};
    const int n = ui_composer_selection(&c, buf, sizeof buf);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

void composer_cases(selftest &t, ALLEGRO_FONT *font) {
    auto own = std::make_unique<ui_composer>();  // 4 KB of text: not on the stack
    ui_composer &c = *own;
    ui_composer_init(&c);
    auto draw = [&] { ui_composer_draw(&c, font, "", 0, 0, 2000, 10, 2000, 0); };
    ui_composer_set_text(&c, "first line\nsecond line here\nthird");
    c.focused = 1;
    draw();
    ui_composer_move(&c, UI_MOVE_UP, 0);
    t.check(c.caret >= 12 && c.caret <= 27, "composer: Up lands on the line above");
    t.check(c.caret >= 15 && c.caret <= 17, "composer: Up keeps the column");
    ui_composer_move(&c, UI_MOVE_UP, 0);
    ui_composer_move(&c, UI_MOVE_UP, 0);
    t.check(c.caret == 0, "composer: Up on line 1 -> the start");
    ui_composer_move(&c, UI_MOVE_DOWN, 0);
    t.check(c.caret == 11, "composer: Down lands on the line below");
    ui_composer_move(&c, UI_MOVE_END, 0);
    t.check(c.caret == c.length, "composer: End -> the end of the text");
    ui_composer_move(&c, UI_MOVE_HOME, 0);
    t.check(c.caret == 0, "composer: Home -> the start of the text");
    ui_composer_move(&c, UI_MOVE_RIGHT, 1);
    ui_composer_move(&c, UI_MOVE_RIGHT, 1);
    t.check(selection_of(c) == "fi", "composer: Shift+Right selects");
    ui_composer_move(&c, UI_MOVE_LEFT, 0);
    t.check(c.caret == 0 && selection_of(c).empty(), "composer: Left collapses to the selection's start");
    ui_composer_move(&c, UI_MOVE_END, 1);
    t.check(selection_of(c).size() == static_cast<size_t>(c.length), "composer: Shift+End selects to the end");
    ui_composer_insert(&c, 'Z');
    t.check(!std::strcmp(ui_composer_text(&c), "Z"), "composer: typing replaces the selection");

    ui_composer_set_text(&c, "hello world");
    draw();
    const float ox = c.box_x, oy = c.box_y;
    t.check(ui_composer_hit(&c, ox - 50, oy + 2) == 0, "composer: a click left of the text -> 0");
    ui_composer_press(&c, 0, ox + 0.5f, oy + 2);
    ui_composer_drag(&c, ox + 1000, oy + 2);
    ui_composer_release(&c);
    t.check(selection_of(c).size() == 11, "composer: a mouse drag selects");
    ui_composer_backspace(&c);
    t.check(ui_composer_empty(&c), "composer: Backspace deletes the selection");
    ui_composer_set_text(&c, "ab");
    draw();
    ui_composer_press(&c, 0, c.box_x + 1, c.box_y + 2);
    ui_composer_release(&c);
    t.check(selection_of(c).empty(), "composer: a plain click selects nothing");
    ui_composer_clear(&c);
}

}  // namespace

int ui_chat_selftest_md(quorvane_app *app) {
    if (!app || !app->font) {
        std::fprintf(stderr, "selftest-md: FAIL (1 failure)\n");
        return 1;
    }
    ui_md_fonts fonts;
    chat_md_fonts(app, &fonts);
    selftest t;
    line_cases(t, &fonts);
    atom_cases(t, &fonts);
    hit_cases(t, &fonts, static_cast<float>(al_get_font_line_height(app->font)));
    emoji_case(t, &fonts, app->emoji_cache);
    composer_cases(t, app->font);
    std::fprintf(stderr, "selftest-md: %s (%d failure%s)\n", t.failures ? "FAIL" : "PASS", t.failures, t.failures == 1 ? "" : "s");
    return t.failures;
}
