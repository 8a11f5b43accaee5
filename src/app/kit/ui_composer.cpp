#include "ui_composer.h"

#include "n_gui_keys.h"
#include "n_gui_text.h"
#include "n_wrap.h"
#include "quorvane_crypto.h"
#include "ui_draw.h"
#include "ui_palette.h"
#include "ui_textfield.h"

#include <allegro5/allegro_primitives.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

static_assert(sizeof(ui_composer{}.text) == UI_COMPOSER_MAX + 1 + 3, "text, terminator and 3 spare bytes");

/* ---- helpers ---- */

static int32_t anchor_of(const ui_composer *c) { return std::clamp(c->anchor, int32_t{0}, c->length); }

// The caret as the text has it: the main loop and the chat view may set it
// from outside, so it is taken within the text and to a character's start.
static int32_t caret_of(const ui_composer *c) { return ui_text_caret(c->text, c->length, c->caret); }
static void fix_caret(ui_composer *c) { c->caret = caret_of(c); }

// The active, non-empty selection as [lo, hi); false when there is none.
static bool sel_range(const ui_composer *c, int32_t *lo, int32_t *hi) {
    if (!c->selecting) return false;
    const int32_t a = anchor_of(c), k = caret_of(c);
    if (a == k) return false;
    *lo = std::min(a, k);
    *hi = std::max(a, k);
    return true;
}

static void remove_range(ui_composer *c, int32_t lo, int32_t hi) { ui_text_splice_out(c->text, &c->length, lo, hi); }

static bool on_boundary(const ui_composer *c, int32_t at) {
    return at == c->length || (static_cast<unsigned char>(c->text[at]) & 0xC0) != 0x80;
}

static bool whole_chars(const char *s, size_t len) {
    for (size_t pos = 0, k; pos < len; pos += k)
        if (!(k = ui_utf8_char(s, len, pos))) return false;
    return true;
}

static size_t step_at(const char *text, int32_t i, int32_t end) {
    return std::min(n_gui_utf8_step(static_cast<unsigned char>(text[i])), static_cast<size_t>(end - i));
}

/* ---- content ---- */

void ui_composer_init(ui_composer *c) {
    if (c) memset(c, 0, sizeof *c);
}

void ui_composer_clear(ui_composer *c) {
    if (!c) return;
    quorvane_cleanse(c->text, sizeof c->text);
    memset(c->text, 0, sizeof c->text);
    c->length = 0;
    c->caret = 0;
    c->selecting = 0;
    c->anchor = 0;
}

int ui_composer_set_text(ui_composer *c, const char *text) {
    if (!c) return 0;
    ui_composer_clear(c);
    if (!text || !text[0]) return 1;
    // Whole, well-formed characters only: a cut inside a character would
    // leave a broken one for the editor, and a byte run that is no character
    // (beyond U+10FFFF in particular) no font can show; some stall the
    // font's measuring. Control characters stay as they are.
    const size_t len = strlen(text);
    size_t pos = 0, n = 0;
    int whole = 1;
    while (pos < len) {
        const size_t k = ui_utf8_char(text, len, pos);
        if (!k) {
            pos++, whole = 0;
            continue;
        }
        if (n + k > static_cast<size_t>(UI_COMPOSER_MAX)) {
            whole = 0;
            break;
        }
        memcpy(c->text + n, text + pos, k);
        n += k, pos += k;
    }
    c->text[n] = '\0';
    c->length = static_cast<int32_t>(n);
    c->caret = c->length;
    return whole;
}

const char *ui_composer_text(const ui_composer *c) { return c ? c->text : ""; }

int ui_composer_empty(const ui_composer *c) { return !c || c->length == 0 ? 1 : 0; }

/* ---- editing ---- */

int ui_composer_delete_selection(ui_composer *c) {
    if (!c) return 0;
    fix_caret(c);
    int32_t lo, hi;
    const bool some = sel_range(c, &lo, &hi);
    c->selecting = 0;
    if (!some) return 0;
    remove_range(c, lo, hi);
    c->caret = lo;
    return 1;
}

// 1 inserted, 0 not taken (control character or no character), -1 no room.
static int put(ui_composer *c, uint32_t cp) {
    if (cp != '\n' && (cp < 32 || cp == 127)) return 0;
    char enc[4];
    const size_t n = ui_utf8_encode(cp, enc);
    if (!n) return 0;
    ui_composer_delete_selection(c);
    return ui_text_splice_in(c->text, &c->length, &c->caret, UI_COMPOSER_MAX, enc, n);
}

int ui_composer_insert(ui_composer *c, uint32_t cp) { return c ? put(c, cp) : 0; }

void ui_composer_backspace(ui_composer *c) {
    if (!c || ui_composer_delete_selection(c) || c->caret <= 0) return;  // delete_selection took the caret to the text
    const int32_t from = static_cast<int32_t>(ui_utf8_back(c->text, static_cast<size_t>(c->caret)));
    remove_range(c, from, c->caret);
    c->caret = from;
}

void ui_composer_delete(ui_composer *c) {
    if (!c || ui_composer_delete_selection(c) || c->caret >= c->length) return;
    const auto to = static_cast<int32_t>(
        ui_utf8_fwd(c->text, static_cast<size_t>(c->length), static_cast<size_t>(c->caret)));
    remove_range(c, c->caret, to);
}

void ui_composer_select_all(ui_composer *c) {
    if (!c) return;
    c->anchor = 0;
    c->caret = c->length;
    c->selecting = c->length > 0;
}

int ui_composer_selection(const ui_composer *c, char *buffer, int capacity) {
    if (!buffer || capacity <= 0) return 0;
    buffer[0] = '\0';
    int32_t lo, hi;
    if (!c || !sel_range(c, &lo, &hi) || hi - lo >= capacity) return 0;
    memcpy(buffer, c->text + lo, static_cast<size_t>(hi - lo));
    buffer[hi - lo] = '\0';
    return hi - lo;
}

// A peer's name with a control character (a line feed, an escape) would
// break the message around the mention.
static bool has_control(const char *s, size_t len) {
    for (size_t i = 0; i < len; i++)
        if (static_cast<unsigned char>(s[i]) < 32 || s[i] == 127) return true;
    return false;
}

// Replaces the `typed` bytes after the sign at `at` with the name and `closer`.
static int complete(ui_composer *c, int at, int typed, const char *name, char closer) {
    if (!c || !name || !name[0] || at < 0 || typed < 0) return 0;
    if (static_cast<int64_t>(at) + typed + 1 > c->length) return 0;
    const size_t nl = strnlen(name, UI_COMPOSER_MAX + 1);
    // a peer's name that is no text, or a fragment that splits a character,
    // would leave broken characters in the message
    if (!whole_chars(name, nl) || has_control(name, nl) || !on_boundary(c, at + 1) || !on_boundary(c, at + 1 + typed)) return 0;
    const int64_t grown = static_cast<int64_t>(c->length) + static_cast<int64_t>(nl) + 1 - typed;
    if (grown > UI_COMPOSER_MAX) return 0;
    const int32_t from = at + 1 + typed, to = at + 1 + static_cast<int32_t>(nl) + 1;
    if (to < from) remove_range(c, to, from);  // shrinks: the tail moves down and is wiped
    else memmove(c->text + to, c->text + from, static_cast<size_t>(c->length - from));
    memcpy(c->text + at + 1, name, nl);
    c->text[to - 1] = closer;
    c->length = static_cast<int32_t>(grown);
    c->text[c->length] = '\0';
    c->caret = to;
    c->selecting = 0;
    return 1;
}

int ui_composer_complete_mention(ui_composer *c, int at, int typed, const char *name) {
    return complete(c, at, typed, name, ' ');
}

int ui_composer_complete_shortcode(ui_composer *c, int at, int typed, const char *name) {
    return complete(c, at, typed, name, ':');
}

/* ---- clipboard ---- */

// What cut and copy take: the selection, else the whole text.
static void clip_range(const ui_composer *c, int32_t *lo, int32_t *hi) {
    if (!sel_range(c, lo, hi)) *lo = 0, *hi = c->length;
}

static int clip_write(const ui_composer *c, int32_t lo, int32_t hi, ui_clip_write_fn write, void *user) {
    char buf[UI_COMPOSER_MAX + 1];
    memcpy(buf, c->text + lo, static_cast<size_t>(hi - lo));
    buf[hi - lo] = '\0';
    const int ok = write(user, buf) == 1;
    quorvane_cleanse(buf, static_cast<size_t>(hi - lo));
    return ok;
}

int ui_composer_copy(const ui_composer *c, ui_clip_write_fn write, void *user) {
    if (!c || !write || c->length == 0) return 0;
    int32_t lo, hi;
    clip_range(c, &lo, &hi);
    return clip_write(c, lo, hi, write, user);
}

int ui_composer_cut(ui_composer *c, ui_clip_write_fn write, void *user) {
    if (!c || !write || c->length == 0) return 0;
    int32_t lo, hi;
    clip_range(c, &lo, &hi);
    if (!clip_write(c, lo, hi, write, user)) return 0;  // the text stays unless the clipboard has all of it
    remove_range(c, lo, hi);
    c->caret = lo;
    c->selecting = 0;
    return 1;
}

int ui_composer_paste(ui_composer *c, const char *text, size_t *taken) {
    if (taken) *taken = 0;
    if (!c || !text) return 0;
    const size_t len = strlen(text);
    size_t pos = 0, before = 0;
    uint32_t cp;
    int r;
    while ((r = ui_utf8_next(text, len, &pos, &cp)) >= 0) {
        if (r == 1 && put(c, cp) < 0) break;  // stop: a later, shorter character must not slip in
        before = pos;
    }
    if (taken) *taken = before;
    return before == len ? 1 : 0;
}

// Through the toolkit's CLIPBOARD service, the one owner of the selection in
// this process: the graphics library's own clipboard call would make a second
// owner that competes with it.
int ui_clip_write_display(void *display, const char *text) {
    if (!display || !text) return 0;
    return _ngui_clip_set(static_cast<ALLEGRO_DISPLAY *>(display), 0, text);
}

char *ui_clip_read_display(void *display, int selection) {
    return display ? _ngui_clip_get(static_cast<ALLEGRO_DISPLAY *>(display), selection) : nullptr;
}

void ui_clip_free(char *clip) {
    if (!clip) return;
    quorvane_cleanse(clip, std::strlen(clip));
    std::free(clip);
}

/* ---- wrapping ---- */

// The bubbles' line breaking (n_wrap) over the composer's characters, each
// measured alone: a space is where a line may end (and is then on no line),
// a line feed ends one, and a word wider than the line is broken where it
// overflows. After 511 closed lines the rest is the last line, unbroken.
int ui_composer_wrap(ALLEGRO_FONT *font, const char *text, int32_t length, ui_composer_line *lines, int32_t caret,
                     float wrap_w, int32_t *caret_line, float *caret_x) {
    length = std::max(length, int32_t{0});
    std::vector<N_WRAP_ITEM> items;
    std::vector<int32_t> at;  // byte offset of each item, and the length after the last
    items.reserve(static_cast<size_t>(length));
    at.reserve(static_cast<size_t>(length) + 1);
    for (int32_t i = 0; i < length;) {
        const size_t step = step_at(text, i, length);
        const int flags = text[i] == '\n' ? N_WRAP_FORCED : text[i] == ' ' ? N_WRAP_BREAK : 0;
        items.push_back({flags == N_WRAP_FORCED ? 0.0 : static_cast<double>(_text_w_n(font, text + i, step)), flags});
        at.push_back(i);
        i += static_cast<int32_t>(step);
    }
    at.push_back(length);
    struct Out {
        ui_composer_line *lines;
        const int32_t *at;
        int n;
    } out{lines, at.data(), 0};
    n_wrap_layout(
        items.data(), items.size(),
        [](size_t s, size_t e, size_t, void *user, double) {
            Out &o = *static_cast<Out *>(user);
            if (o.n < UI_COMPOSER_MAX_LINES) o.lines[o.n++] = {o.at[s], o.at[e]};
        },
        &out, wrap_w);
    int n = out.n;
    // n_wrap reports no line for an empty text or after a final line feed
    if (n == 0 || (n < UI_COMPOSER_MAX_LINES && text[length - 1] == '\n')) lines[n++] = {length, length};
    lines[n - 1].end = length;  // capped: the rest, unbroken
    int li = 0;
    const int32_t k = std::clamp(caret, int32_t{0}, length);
    while (li + 1 < n && lines[li + 1].start <= k) li++;
    float cx = 0;
    for (size_t i = 0; i < items.size() && at[i] < std::min(k, lines[li].end); i++)
        if (at[i] >= lines[li].start) cx += static_cast<float>(items[i].width);
    if (caret_line) *caret_line = li;
    if (caret_x) *caret_x = cx;
    return n;
}

// Offset in `line` nearest to x: the first character whose middle lies right of it.
static int32_t off_at_x(ALLEGRO_FONT *font, const char *text, ui_composer_line line, float x) {
    float left = 0;
    for (int32_t i = line.start; i < line.end;) {
        const size_t step = step_at(text, i, line.end);
        const float w = _text_w_n(font, text + i, step);
        if (left + w * 0.5f > x) return i;
        left += w;
        i += static_cast<int32_t>(step);
    }
    return line.end;
}

// Runs of the message are measured outside the measure cache, which would
// keep them after the composer is cleared; single characters may stay there
// as the font keeps their glyphs.
static float span_w(ALLEGRO_FONT *font, const char *text, int32_t from, int32_t to) {
    return to > from ? _text_w_nocache(font, text + from, static_cast<size_t>(to - from)) : 0;
}

/* ---- caret and mouse ---- */

static void vertical(ui_composer *c, bool up) {
    if (!c->font || !(c->wrap_w > 0)) {
        c->caret = up ? 0 : c->length;
        return;
    }
    ui_composer_line lines[UI_COMPOSER_MAX_LINES];
    const int n = ui_composer_wrap(c->font, c->text, c->length, lines, c->caret, c->wrap_w, nullptr, nullptr);
    int li = 0;
    while (li + 1 < n && lines[li + 1].start <= c->caret) li++;
    const float x = span_w(c->font, c->text, lines[li].start, c->caret);
    if (up)
        c->caret = li == 0 ? 0 : off_at_x(c->font, c->text, lines[li - 1], x);
    else
        c->caret = li == n - 1 ? c->length : off_at_x(c->font, c->text, lines[li + 1], x);
}

// The caret is already taken to the text (ui_composer_move).
static void step(ui_composer *c, int kind) {
    switch (kind) {
    case UI_MOVE_LEFT: ui_composer_left(c); break;
    case UI_MOVE_RIGHT: ui_composer_right(c); break;
    case UI_MOVE_UP: vertical(c, true); break;
    case UI_MOVE_DOWN: vertical(c, false); break;
    case UI_MOVE_HOME: c->caret = 0; break;
    case UI_MOVE_END: c->caret = c->length; break;
    case UI_MOVE_WORD_LEFT:
        c->caret = static_cast<int32_t>(n_gui_word_left(c->text, static_cast<size_t>(c->length), static_cast<size_t>(c->caret)));
        break;
    case UI_MOVE_WORD_RIGHT:
        c->caret = static_cast<int32_t>(n_gui_word_right(c->text, static_cast<size_t>(c->length), static_cast<size_t>(c->caret)));
        break;
    default: break;
    }
}

void ui_composer_move(ui_composer *c, int kind, int extend) {
    if (!c) return;
    fix_caret(c);
    if (!extend) {
        int32_t lo, hi;
        const bool some = sel_range(c, &lo, &hi);
        c->selecting = 0;
        if (some && (kind == UI_MOVE_LEFT || kind == UI_MOVE_RIGHT)) {
            c->caret = kind == UI_MOVE_LEFT ? lo : hi;
            return;
        }
        step(c, kind);
        return;
    }
    if (!c->selecting) {
        c->selecting = 1;
        c->anchor = c->caret;
    }
    step(c, kind);
    if (c->caret == anchor_of(c)) c->selecting = 0;
}

void ui_composer_left(ui_composer *c) {
    if (!c) return;
    fix_caret(c);
    c->caret = static_cast<int32_t>(ui_utf8_back(c->text, static_cast<size_t>(c->caret)));
}

void ui_composer_right(ui_composer *c) {
    if (!c) return;
    fix_caret(c);
    c->caret = static_cast<int32_t>(
            ui_utf8_fwd(c->text, static_cast<size_t>(c->length), static_cast<size_t>(c->caret)));
}

int ui_composer_hit(const ui_composer *c, float x, float y) {
    if (!c) return 0;
    if (!c->font || !(c->wrap_w > 0)) return c->length;
    ui_composer_line lines[UI_COMPOSER_MAX_LINES];
    const int n = ui_composer_wrap(c->font, c->text, c->length, lines, c->caret, c->wrap_w, nullptr, nullptr);
    if (n <= 0) return c->length;
    int li;
    if (y < c->box_y) {
        li = std::max(c->first_line - 1, 0);
    } else {
        // in double and bounded first: a point far below must not overflow the index
        const double row = std::floor((static_cast<double>(y) - c->box_y) / ui_line_h(c->font));
        if (!(row < n)) return c->length;
        li = c->first_line + static_cast<int>(row);
    }
    if (li >= n) return c->length;
    return off_at_x(c->font, c->text, lines[li], x - c->box_x);
}

void ui_composer_press(ui_composer *c, int extend, float x, float y) {
    if (!c) return;
    fix_caret(c);
    const int off = ui_composer_hit(c, x, y);
    if (!extend) {
        c->selecting = 1;
        c->anchor = off;
    } else if (!c->selecting) {
        c->selecting = 1;
        c->anchor = c->caret;
    }
    c->caret = off;
}

void ui_composer_drag(ui_composer *c, float x, float y) {
    if (c && c->selecting) c->caret = ui_composer_hit(c, x, y);
}

void ui_composer_release(ui_composer *c) {
    if (c && c->selecting && c->caret == anchor_of(c)) c->selecting = 0;
}

/* ---- layout and drawing ---- */

static float height_for(int lines, float lh, float min_h, float max_h) {
    float h = static_cast<float>(lines) * lh + 16;
    if (h < min_h) h = min_h;
    if (h > max_h) h = max_h;
    return h;
}

float ui_composer_measure(const ui_composer *c, ALLEGRO_FONT *font, float width, float min_h, float max_h) {
    if (!c || !font) return min_h;
    ui_composer_line lines[UI_COMPOSER_MAX_LINES];
    const int n = ui_composer_wrap(font, c->text, c->length, lines, c->caret, width - 16, nullptr, nullptr);
    return height_for(n, ui_line_h(font), min_h, max_h);
}

float ui_composer_draw(ui_composer *c, ALLEGRO_FONT *font, const char *placeholder, float x, float y, float width,
                       float min_h, float max_h, double time) {
    if (!c || !font) return min_h;
    const float lh = ui_line_h(font);
    ui_composer_line lines[UI_COMPOSER_MAX_LINES];
    int32_t cl;
    float cx;
    fix_caret(c);
    const int n = ui_composer_wrap(font, c->text, c->length, lines, c->caret, width - 16, &cl, &cx);
    const float h = height_for(n, lh, min_h, max_h);
    if (!ui_box_ok(x, y, width, h)) return h;  // nothing drawn, no layout stored
    const int visible = std::max(1, static_cast<int>((h - 16) / lh));
    int first = 0;
    if (n > visible) first = std::clamp(cl - visible + 1, 0, n - visible);

    ui_input_box(x, y, width, h, c->focused);
    if (c->length == 0 && !c->focused && placeholder) {
        // a hint, so a narrow field shows it cut with "…"
        const uint8_t *m = ui_col(UI_COL_MUTED);
        ui_label_elide(font, m[0], m[1], m[2], placeholder, x + 8, y + 8, width - 16);
        return h;
    }
    c->box_x = x + 8;
    c->box_y = y + 8;
    c->font = font;
    c->wrap_w = width - 16;
    c->first_line = first;

    // the caller's clipping comes back afterwards
    int ox, oy, ow, oh;
    al_get_clipping_rectangle(&ox, &oy, &ow, &oh);
    ui_clip(x, y, width, h);

    const int last = std::min(n, first + visible);
    int32_t lo, hi;
    if (sel_range(c, &lo, &hi)) {
        for (int li = first; li < last; li++) {
            const ui_composer_line L = lines[li];
            if (lo > L.end || hi < L.start) continue;
            const int32_t os = std::max(lo, L.start), oe = std::min(hi, L.end);
            const float x0 = span_w(font, c->text, L.start, os);
            float x1 = span_w(font, c->text, L.start, oe);
            if (hi > L.end && L.end < c->length && c->text[L.end] == '\n') x1 += lh / 3;  // the selected newline
            if (x1 > x0) {
                const float top = c->box_y + static_cast<float>(li - first) * lh;
                al_draw_filled_rectangle(c->box_x + x0, top, c->box_x + x1, top + lh, ui_al_col(UI_COL_SELECTION));
            }
        }
    }
    char buf[UI_COMPOSER_LINE_DRAWN + 1];
    for (int li = first; li < last; li++) {
        const ui_composer_line L = lines[li];
        const size_t len = n_gui_utf8_cut(c->text + L.start, static_cast<size_t>(L.end - L.start), UI_COMPOSER_LINE_DRAWN);
        memcpy(buf, c->text + L.start, len);
        buf[len] = '\0';
        n_gui_draw_text(font, ui_al_col(UI_COL_TEXT), c->box_x, c->box_y + static_cast<float>(li - first) * lh, 0, buf);
    }
    quorvane_cleanse(buf, sizeof buf);
    if (c->focused && ui_caret_on(time) && cl >= first && cl < last) {
        const float px = std::floor(c->box_x + cx) + 0.5f;  // on one pixel column, not smeared over two
        const float top = c->box_y + static_cast<float>(cl - first) * lh;
        al_draw_line(px, top, px, top + lh, ui_al_col(UI_COL_CARET), 1);
    }
    al_set_clipping_rectangle(ox, oy, ow, oh);
    return h;
}
