// The drawing kit: surfaces, labels, buttons, the word wrap shared by every
// wrapped or fitted text, lists, header geometry, icons and rounded bitmaps.
#include "ui_draw.h"

#include "n_gui_text.h"
#include "ui_kit_internal.h"
#include "ui_palette.h"

#include <allegro5/allegro_primitives.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char ELLIPSIS[] = "\xE2\x80\xA6";  // "…"
constexpr size_t ELLIPSIS_LEN = 3;
constexpr size_t NONE = static_cast<size_t>(-1);
constexpr float PI = 3.14159265358979f;

ALLEGRO_COLOR rgb(uint8_t r, uint8_t g, uint8_t b) { return al_map_rgb(r, g, b); }

// The item that starts at pos: a known ":code:" of the cache (its entry in
// *emoji), else one character, never past len.
size_t item_at(const char *text, size_t pos, size_t len, const quorvane_emoji_cache *cache,
               const quorvane_emoji_entry **emoji) {
    *emoji = nullptr;
    if (cache && text[pos] == ':') {
        const size_t n = quorvane_emoji_cache_match(cache, text, pos, len, emoji);
        if (n) return n;
    }
    return std::min(n_gui_utf8_step(static_cast<unsigned char>(text[pos])), len - pos);
}

float item_width(ALLEGRO_FONT *font, const char *text, size_t pos, size_t n, const quorvane_emoji_entry *emoji,
                 float line_h) {
    return emoji ? line_h : _text_w_n(font, text + pos, n);
}

// Draws text[from, to) as one run, in pieces that fit the run buffer; the pen
// moves on by what was drawn.
void draw_run(ALLEGRO_FONT *font, ALLEGRO_COLOR c, const char *text, size_t from, size_t to, float *pen, float y) {
    char run[UI_DRAW_RUN_MAX];
    while (from < to) {
        size_t n = n_gui_utf8_cut(text + from, to - from, sizeof run - 1);
        if (n == 0) n = std::min(to - from, sizeof run - 1);  // a broken sequence still moves on
        memcpy(run, text + from, n);
        run[n] = '\0';
        n_gui_draw_text(font, c, *pen, y, ALLEGRO_ALIGN_LEFT, run);
        *pen += _text_w_n(font, run, n);
        from += n;
    }
}

struct Wrap {
    ALLEGRO_FONT *font;
    ALLEGRO_COLOR colour;
    const quorvane_emoji_cache *cache;
    const ui_emoji_renderer *renderer;
    float line_h;
};

// One finished line: runs of text between the emoji, each emoji a square
// of the line height.
void draw_line(const Wrap &w, const char *text, size_t from, size_t to, float x, float y) {
    float pen = x;
    size_t run = from;
    for (size_t i = from; i < to;) {
        const quorvane_emoji_entry *emoji;
        const size_t n = item_at(text, i, to, w.cache, &emoji);
        if (emoji) {
            draw_run(w.font, w.colour, text, run, i, &pen, y);
            if (w.renderer && w.renderer->draw_entry) w.renderer->draw_entry(w.renderer->emoji, emoji, pen, y, w.line_h);
            pen += w.line_h;
            run = i + n;
        }
        i += n;
    }
    draw_run(w.font, w.colour, text, run, to, &pen, y);
}

// The word wrap every wrapped text goes through: lines break at the last
// space that fits, else between items; a newline ends a line. Returns the
// height, one line at least.
float wrap_run(const Wrap &w, const char *text, bool draw, float x, float y, float wrap_w) {
    if (!w.font) return 0;
    if (!text) text = "";
    const size_t len = strlen(text);
    int lines = 0;
    size_t start = 0, space = NONE;
    float line_w = 0, through_space = 0;
    auto finish = [&](size_t end) {
        if (draw) draw_line(w, text, start, end, x, y + static_cast<float>(lines) * w.line_h);
        lines++;
    };
    for (size_t i = 0; i < len;) {
        if (text[i] == '\n') {
            finish(i);
            start = i + 1, space = NONE, line_w = 0;
            i++;
            continue;
        }
        const quorvane_emoji_entry *emoji;
        const size_t n = item_at(text, i, len, w.cache, &emoji);
        const float iw = item_width(w.font, text, i, n, emoji, w.line_h);
        if (line_w + iw > wrap_w && i > start) {
            if (space != NONE) {
                finish(space);
                start = space + 1, line_w -= through_space;
            } else {
                finish(i);
                start = i, line_w = 0;
            }
            space = NONE;
            continue;  // the item is measured again on the new line
        }
        line_w += iw;
        if (!emoji && text[i] == ' ') space = i, through_space = line_w;
        i += n;
    }
    finish(len);
    return static_cast<float>(lines) * w.line_h;
}

Wrap plain_wrap(ALLEGRO_FONT *font, uint8_t r, uint8_t g, uint8_t b, const quorvane_emoji_cache *cache,
                const ui_emoji_renderer *renderer) {
    return Wrap{font, rgb(r, g, b), cache, renderer, font ? static_cast<float>(al_get_font_line_height(font)) : 0};
}

}  // namespace

/* ---- what may reach the graphics library ---- */

static bool coord_ok(float v) { return v >= -UI_COORD_MAX && v <= UI_COORD_MAX; }  // false for not a number

int ui_box_ok(float x, float y, float w, float h) {
    return coord_ok(x) && coord_ok(y) && coord_ok(w) && coord_ok(h) && w >= 0 && h >= 0 ? 1 : 0;
}

int ui_px(float v) {
    if (!(v == v)) return 0;
    return static_cast<int>(std::clamp(v, -UI_COORD_MAX, UI_COORD_MAX));
}

// Only ever narrows the clip it finds, so that a part clipped to its own box
// never paints outside the pane its caller drew it in. An empty result keeps
// its corner inside the old clip.

// The current context's batch; null without a context, where text is drawn at once.
static ui_text_batch *batch() {
    ui_kit *k = ui_kit_current();
    return k ? &k->batch : nullptr;
}

void ui_text_batch_begin(void) {
    ui_text_batch *kb = batch();
    if (!kb) return;
    ui_text_batch &b = *kb;
    if (b.depth++ == 0 && !al_is_bitmap_drawing_held()) {
        al_hold_bitmap_drawing(true);
        b.held = true;
    }
}

void ui_text_batch_end(void) {
    ui_text_batch *kb = batch();
    if (!kb) return;
    ui_text_batch &b = *kb;
    if (b.depth == 0 || --b.depth > 0) return;
    ui_text_barrier();
    if (b.held) al_hold_bitmap_drawing(false);
    b.held = false;
}

void ui_text_barrier(void) {
    if (ui_text_batch *kb = batch(); kb && !kb->q.empty()) {
        ui_text_batch &b = *kb;
        // font by font, each in the order given
        b.fonts.clear();
        for (const ui_queued_text &t : b.q)
            if (std::find(b.fonts.begin(), b.fonts.end(), t.font) == b.fonts.end()) b.fonts.push_back(t.font);
        n_gui_text_elide_begin();  // each was held to its box as it was queued
        for (ALLEGRO_FONT *f : b.fonts)
            for (const ui_queued_text &t : b.q)
                if (t.font == f) n_gui_draw_text_n(f, t.colour, t.x, t.y, t.flags, b.bytes.data() + t.at, t.len);
        n_gui_text_elide_end();
        b.q.clear();
        b.bytes.clear();
    }
    if (!al_is_bitmap_drawing_held()) return;
    al_hold_bitmap_drawing(false);
    al_hold_bitmap_drawing(true);
}

// The current transform, when it does no more than move (no turn, no
// scale); null otherwise.
static const ALLEGRO_TRANSFORM *moving_transform(void) {
    const ALLEGRO_TRANSFORM *t = al_get_current_transform();
    return t && t->m[0][0] == 1 && t->m[1][1] == 1 && t->m[0][1] == 0 && t->m[1][0] == 0 ? t : nullptr;
}

float ui_line_h(ALLEGRO_FONT *font) { return font ? static_cast<float>(al_get_font_line_height(font)) : 16.0f; }

int ui_text_hidden(ALLEGRO_FONT *font, float x, float y, int flags) {
    if (!font || !al_get_target_bitmap()) return 0;
    // only a move is followed: under a turn or a scale the text is drawn
    const ALLEGRO_TRANSFORM *t = moving_transform();
    if (!t) return 0;
    const float px = x + t->m[3][0], py = y + t->m[3][1];
    int cx, cy, cw, ch;
    al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
    // a line height of room each way: no glyph reaches that far out of its line
    const float lh = ui_line_h(font);
    if (py + 2 * lh < static_cast<float>(cy) || py - lh > static_cast<float>(cy + ch)) return 1;
    // left-aligned text starts at x; the others' extent is not known without measuring
    const bool left = !(flags & (ALLEGRO_ALIGN_CENTRE | ALLEGRO_ALIGN_RIGHT));
    return left && px - lh > static_cast<float>(cx + cw) ? 1 : 0;
}

void ui_text_n(ALLEGRO_FONT *font, ALLEGRO_COLOR colour, float x, float y, int flags, const char *text, size_t len) {
    if (!font || !text || !len) return;
    ui_text_batch *b = batch();
    if (!b || b->depth == 0) {
        n_gui_draw_text_n(font, colour, x, y, flags, text, len);
        return;
    }
    n_gui_text_check(font, x, y, flags, text, len);
    // what the clip hides whole costs its glyphs' work at the flush and shows nothing
    if (ui_text_hidden(font, x, y, flags)) return;
    b->q.push_back(ui_queued_text{font, colour, x, y, flags, b->bytes.size(), len});
    b->bytes.append(text, len);
}

static void ui_text(ALLEGRO_FONT *font, ALLEGRO_COLOR colour, float x, float y, int flags, const char *text) {
    if (text) ui_text_n(font, colour, x, y, flags, text, std::strlen(text));
}

void ui_clip(float x, float y, float w, float h) {
    ui_text_barrier();
    int cx, cy, cw, ch;
    al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
    const int l = std::clamp(ui_px(x), cx, cx + cw), t = std::clamp(ui_px(y), cy, cy + ch);
    const int r = std::clamp(ui_px(x) + std::max(ui_px(w), 0), l, cx + cw);  // ui_px keeps these far from overflow
    const int b = std::clamp(ui_px(y) + std::max(ui_px(h), 0), t, cy + ch);
    al_set_clipping_rectangle(l, t, r - l, b - t);
}

int ui_caret_on(double time) {
    if (!std::isfinite(time)) return 1;
    return std::fmod(std::trunc(time * 2), 2.0) == 0 ? 1 : 0;  // -0.0 counts as even
}

/* ---- surfaces, labels and buttons ---- */

int ui_hit(int px, int py, float x, float y, float w, float h) {
    const float fx = static_cast<float>(px), fy = static_cast<float>(py);
    return fx >= x && fx <= x + w && fy >= y && fy <= y + h ? 1 : 0;
}

void ui_panel(float x, float y, float w, float h) {
    if (!ui_box_ok(x, y, w, h)) return;
    const float r = ui_radius();
    al_draw_filled_rounded_rectangle(x, y, x + w, y + h, r, r, ui_al_col(UI_COL_PANEL));
    al_draw_rounded_rectangle(x, y, x + w, y + h, r, r, ui_al_col(UI_COL_BORDER), 1.0f);
}

void ui_input_box(float x, float y, float w, float h, int focused) {
    if (!ui_box_ok(x, y, w, h)) return;
    const float r = ui_radius();
    al_draw_filled_rounded_rectangle(x, y, x + w, y + h, r, r, ui_al_col(UI_COL_INPUT));
    if (focused)
        al_draw_rounded_rectangle(x, y, x + w, y + h, r, r, ui_al_col(UI_COL_INPUT_FOCUS), 2);
    else
        al_draw_rounded_rectangle(x, y, x + w, y + h, r, r, ui_al_col(UI_COL_INPUT_BORDER), 1);
}

void ui_label(ALLEGRO_FONT *font, uint8_t r, uint8_t g, uint8_t b, int align, const char *text, float x, float y) {
    if (!font || !text) return;
    const int flags = align == 1 ? ALLEGRO_ALIGN_CENTRE : align == 2 ? ALLEGRO_ALIGN_RIGHT : ALLEGRO_ALIGN_LEFT;
    ui_text(font, rgb(r, g, b), x, y, flags, text);
}

void ui_label_fit(ALLEGRO_FONT *font, uint8_t r, uint8_t g, uint8_t b, const char *text, float x, float y,
                  float max_w) {
    if (!font || !text || !(max_w > 0)) return;
    if (_text_w(font, text) <= max_w) {
        ui_text(font, rgb(r, g, b), x, y, ALLEGRO_ALIGN_LEFT, text);
        return;
    }
    char buf[UI_LABEL_FIT_MAX], cand[UI_LABEL_FIT_MAX];
    const size_t len = n_gui_copy_text(buf, sizeof buf, text, 0);
    n_gui_text_check_cut(font, text, strlen(text), max_w);
    // Cuts: every character boundary after the first character that leaves
    // room for "…" and the terminator.
    size_t cuts[UI_LABEL_FIT_MAX], count = 0;
    for (size_t i = n_gui_utf8_step(static_cast<unsigned char>(buf[0])); i < len && i + ELLIPSIS_LEN < sizeof buf;
         i += n_gui_utf8_step(static_cast<unsigned char>(buf[i])))
        cuts[count++] = i;
    auto fits = [&](size_t cut) {
        memcpy(cand, buf, cut);
        memcpy(cand + cut, ELLIPSIS, ELLIPSIS_LEN + 1);
        return _text_w_n(font, cand, cut + ELLIPSIS_LEN) <= max_w;
    };
    // A longer prefix is never narrower, so a search finds the longest cut
    // that fits in a few measures instead of one per character.
    size_t lo = 0, hi = count;  // cuts[0, lo) fit, cuts[hi, count) do not
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (fits(cuts[mid])) lo = mid + 1;
        else hi = mid;
    }
    if (lo == 0) return;  // not even one character and "…"
    fits(cuts[lo - 1]);
    ui_text(font, rgb(r, g, b), x, y, ALLEGRO_ALIGN_LEFT, cand);
}

void ui_label_elide(ALLEGRO_FONT *font, uint8_t r, uint8_t g, uint8_t b, const char *text, float x, float y,
                    float max_w) {
    n_gui_text_elide_begin();
    ui_label_fit(font, r, g, b, text, x, y, max_w);
    n_gui_text_elide_end();
}

int ui_button(ALLEGRO_FONT *font, const char *label, ui_mouse *mouse, int primary, float x, float y, float w,
              float h) {
    const bool hover = mouse && ui_hit(mouse->x, mouse->y, x, y, w, h);
    int back = UI_COL_SECONDARY, fore = UI_COL_TEXT;
    if (primary == UI_BUTTON_DANGER) {
        back = !hover ? UI_COL_DANGER : mouse->held ? UI_COL_DANGER_PRESSED : UI_COL_DANGER_HOVER;
        fore = UI_COL_ON_ACCENT;
    } else if (primary) {
        back = !hover ? UI_COL_ACCENT : mouse->held ? UI_COL_ACCENT_PRESSED : UI_COL_ACCENT_HOVER;
        fore = UI_COL_ON_ACCENT;
    } else if (hover) {
        back = UI_COL_SECONDARY_HOVER;
    }
    if (hover && mouse->cursor == 0) mouse->cursor = 1;
    if (!ui_box_ok(x, y, w, h)) return hover && mouse->clicked ? 1 : 0;
    ui_mark(label, x, y, w, h);  // where a test finds it
    al_draw_filled_rounded_rectangle(x, y, x + w, y + h, ui_radius(), ui_radius(), ui_al_col(back));
    if (font && label) {
        const float lh = ui_line_h(font);
        n_gui_text_box_begin(x, x + w);
        ui_text(font, ui_al_col(fore), x + w * 0.5f, y + (h - lh) * 0.5f, ALLEGRO_ALIGN_CENTRE, label);
        n_gui_text_box_end();
    }
    return hover && mouse->clicked ? 1 : 0;
}

int ui_button_fit(ALLEGRO_FONT *font, const char *label, ui_mouse *mouse, int primary, float x, float y, float w,
                  float h) {
    // a label that fits is drawn as ui_button draws it; a cut one keeps clear of the rounded edges
    constexpr float PAD = 2;
    if (!font || !label || _text_w(font, label) <= w) return ui_button(font, label, mouse, primary, x, y, w, h);
    // the bare button: with no label it marks nothing and draws no text
    const int clicked = ui_button(font, nullptr, mouse, primary, x, y, w, h);
    if (!ui_box_ok(x, y, w, h)) return clicked;
    ui_mark(label, x, y, w, h);
    const uint8_t *c = ui_col(primary ? UI_COL_ON_ACCENT : UI_COL_TEXT);
    const float lh = ui_line_h(font);
    n_gui_text_box_begin(x, x + w);
    ui_label_elide(font, c[0], c[1], c[2], label, x + PAD, y + (h - lh) * 0.5f, w - 2 * PAD);
    n_gui_text_box_end();
    return clicked;
}

void ui_pill(ALLEGRO_FONT *font, uint8_t r, uint8_t g, uint8_t b, int filled, const char *text, float cx, float y) {
    if (!font) return;
    if (!text) text = "";
    const float tw = _text_w(font, text), lh = ui_line_h(font);
    if (!ui_box_ok(cx - tw / 2 - 10, y - 3, tw + 20, lh + 6)) return;
    if (filled) {
        const float rad = (lh + 6) / 2;
        al_draw_filled_rounded_rectangle(cx - tw / 2 - 10, y - 3, cx + tw / 2 + 10, y + lh + 3, rad, rad,
                                         ui_al_col(UI_COL_PANEL));
    }
    ui_text(font, rgb(r, g, b), cx, y, ALLEGRO_ALIGN_CENTRE, text);
}

/* ---- wrapped text and emoji ---- */

float ui_wrapped_height(ALLEGRO_FONT *font, const char *text, float width) {
    return wrap_run(plain_wrap(font, 0, 0, 0, nullptr, nullptr), text, false, 0, 0, width);
}

float ui_wrapped_draw(ALLEGRO_FONT *font, uint8_t r, uint8_t g, uint8_t b, const char *text, float x, float y,
                      float width) {
    return wrap_run(plain_wrap(font, r, g, b, nullptr, nullptr), text, true, x, y, width);
}

float ui_wrapped_emoji_height(ALLEGRO_FONT *font, const char *text, const quorvane_emoji_cache *cache, float width) {
    return wrap_run(plain_wrap(font, 0, 0, 0, cache, nullptr), text, false, 0, 0, width);
}

void ui_wrapped_emoji_draw(ALLEGRO_FONT *font, uint8_t r, uint8_t g, uint8_t b, const char *text,
                           const quorvane_emoji_cache *cache, float x, float y, float width,
                           const ui_emoji_renderer *renderer) {
    wrap_run(plain_wrap(font, r, g, b, cache, renderer), text, true, x, y, width);
}

// One pass over the items, as the wrap measures them: the text stays when it
// has no newline and its items fit the width; otherwise the cut is the last
// item boundary whose prefix and "…" still fit (a known shortcode is one
// item, so never cut in two). A row of previews costs one measure per
// character, not one wrap per character stepped back.
void ui_fit_ellipsis_emoji(ALLEGRO_FONT *font, char *text, size_t cap, const quorvane_emoji_cache *cache,
                           float max_w) {
    if (!font || !text || cap == 0 || !(max_w > 0)) return;
    const size_t len = strnlen(text, cap);
    const float line_h = ui_line_h(font);
    const float ellipsis_w = _text_w_n(font, ELLIPSIS, ELLIPSIS_LEN);
    size_t cut = NONE;
    float w = 0;
    bool whole = len < cap;  // an unterminated buffer is always cut
    size_t i = 0;
    for (; i < len; ) {
        if (w + ellipsis_w <= max_w && i + ELLIPSIS_LEN < cap) cut = i;
        if (text[i] == '\n') {
            whole = false;
            break;
        }
        const quorvane_emoji_entry *emoji;
        const size_t n = item_at(text, i, len, cache, &emoji);
        w += item_width(font, text, i, n, emoji, line_h);
        if (w > max_w) {
            whole = false;
            break;
        }
        i += n;
    }
    if (whole) return;
    n_gui_text_check_cut(font, text, len, max_w);
    if (cut == NONE) {
        text[0] = '\0';
        return;
    }
    memcpy(text + cut, ELLIPSIS, ELLIPSIS_LEN + 1);
}

float ui_emoji_line_draw(ALLEGRO_FONT *font, uint8_t r, uint8_t g, uint8_t b, const char *text,
                         const quorvane_emoji_cache *cache, float x, float y, float max_w,
                         const ui_emoji_renderer *renderer) {
    if (!font || !(max_w > 0)) return 0;  // no room: nothing, as a fitted label
    char line[UI_LABEL_FIT_MAX];
    n_gui_copy_text(line, sizeof line, text ? text : "", 0);
    ui_fit_ellipsis_emoji(font, line, sizeof line, cache, max_w);
    wrap_run(plain_wrap(font, r, g, b, cache, renderer), line, true, x, y, UI_LINE_NO_WRAP);
    // the cut line has no newline: its items side by side are what was drawn
    const size_t len = strlen(line);
    const float line_h = ui_line_h(font);
    float w = 0;
    for (size_t i = 0; i < len;) {
        const quorvane_emoji_entry *emoji;
        const size_t n = item_at(line, i, len, cache, &emoji);
        w += item_width(font, line, i, n, emoji, line_h);
        i += n;
    }
    return w;
}

float ui_emoji_line_elide(ALLEGRO_FONT *font, uint8_t r, uint8_t g, uint8_t b, const char *text,
                          const quorvane_emoji_cache *cache, float x, float y, float max_w,
                          const ui_emoji_renderer *renderer) {
    n_gui_text_elide_begin();
    const float w = ui_emoji_line_draw(font, r, g, b, text, cache, x, y, max_w, renderer);
    n_gui_text_elide_end();
    return w;
}

/* ---- scrolling list ---- */

void ui_list_begin(ui_list *list, float top, float bottom, float scroll) {
    if (!list) return;
    list->top = top, list->bottom = bottom, list->content = 0;
    if (ui_kit *k = ui_kit_current()) k->band_top = top, k->band_bot = bottom;
    list->scroll = scroll >= 0 ? scroll : 0;  // NaN too
    int32_t *c = list->saved_clip;
    int cx, cy, cw, ch;
    al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
    c[0] = cx, c[1] = cy, c[2] = cw, c[3] = ch;
    if (bottom > top) {
        ui_text_barrier();
        const int t = ui_px(top);
        al_set_clipping_rectangle(cx, t, cw, std::max(ui_px(bottom) - t, 0));
    }
}

int ui_list_row(ui_list *list, float *y, float height) {
    if (!list) return 0;
    const float row = list->top + list->content - list->scroll;
    list->content += height;
    if (y) *y = row;
    return row + height > list->top && row < list->bottom ? 1 : 0;
}

float ui_list_max_scroll(const ui_list *list) {
    return list ? std::max(0.0f, list->content - (list->bottom - list->top)) : 0.0f;
}

float ui_list_end(ui_list *list) {
    if (!list) return 0;
    const int32_t *c = list->saved_clip;
    ui_text_barrier();
    al_set_clipping_rectangle(c[0], c[1], c[2], c[3]);
    return ui_list_max_scroll(list);
}

void ui_list_last_band(float *top, float *bottom) {
    const ui_kit *k = ui_kit_current();
    if (top) *top = k ? k->band_top : 0;
    if (bottom) *bottom = k ? k->band_bot : 0;
}

/* ---- header geometry ---- */

float ui_hdr_y(float y, float line_h, float bar_h, float scale, float gap) {
    return std::max(y + line_h, y + bar_h - 6 * scale) + gap;
}

float ui_hdr_title(ALLEGRO_FONT *font, const char *title, float *title_x, float *title_y, float *title_w, float x,
                   float width, float y, float line_h, float bar_h, float left_reserve, float right_reserve,
                   float scale, float gap) {
    const float tx = x + (left_reserve > 0 ? left_reserve + 12 * scale : 0);
    float room = width - (tx - x);
    if (right_reserve > 0) room -= 12 * scale + right_reserve;
    const float tw = font ? _text_w(font, title ? title : "") : 0;
    float ox = tx, oy = y, ow = room, result;
    if (room >= tw + 16) {
        result = gap + std::max(y + line_h, y + bar_h - 6 * scale);
    } else {
        ox = x, oy = y + bar_h - 6 * scale + gap * 0.5f, ow = width;
        result = gap + oy + line_h;
    }
    if (title_x) *title_x = ox;
    if (title_y) *title_y = oy;
    if (title_w) *title_w = ow;
    return result;
}

/* ---- icons and bitmaps ---- */

void ui_icon(int icon, uint8_t r, uint8_t g, uint8_t b, float x, float y, float w, float h) {
    if (!ui_box_ok(x, y, w, h)) return;
    const ALLEGRO_COLOR c = rgb(r, g, b);
    const float cx = x + w / 2, cy = y + h / 2, s = std::min(w, h) * 0.56f, th = std::max(1.5f, 0.11f * s);
    switch (icon) {
    case 0: {  // microphone
        al_draw_filled_rounded_rectangle(cx - 0.18f * s, cy - 0.5f * s, cx + 0.18f * s, cy + 0.06f * s, 0.18f * s,
                                         0.18f * s, c);
        const float acy = cy - 0.5f * s + 0.62f * 0.56f * s;
        al_draw_arc(cx, acy, 0.32f * s, 0, PI, c, th);
        al_draw_line(cx, acy + 0.32f * s, cx, cy + 0.42f * s, c, th);
        al_draw_line(cx - 0.2f * s, cy + 0.45f * s, cx + 0.2f * s, cy + 0.45f * s, c, th);
        break;
    }
    case 1:  // stop
        al_draw_filled_rounded_rectangle(cx - 0.32f * s, cy - 0.32f * s, cx + 0.32f * s, cy + 0.32f * s, 0.06f * s,
                                         0.06f * s, c);
        break;
    case 2: {  // paper clip, a quarter turn's half about the centre
        const ALLEGRO_TRANSFORM saved = *al_get_current_transform();
        ALLEGRO_TRANSFORM t;
        al_identity_transform(&t);
        al_translate_transform(&t, -cx, -cy);
        al_rotate_transform(&t, PI / 4);
        al_translate_transform(&t, cx, cy);
        al_compose_transform(&t, &saved);
        al_use_transform(&t);
        al_draw_rounded_rectangle(cx - 0.17f * s, cy - 0.49f * s, cx + 0.17f * s, cy + 0.49f * s, 0.17f * s,
                                  0.17f * s, c, th);
        al_draw_line(cx - 0.0612f * s, cy - 0.2156f * s, cx - 0.0612f * s, cy + 0.2744f * s, c, th);
        al_use_transform(&saved);
        break;
    }
    case 4:  // shield
        al_draw_filled_rounded_rectangle(cx - 0.4f * s, cy - 0.48f * s, cx + 0.4f * s, cy + 0.08f * s, 0.08f * s,
                                         0.08f * s, c);
        al_draw_filled_triangle(cx - 0.4f * s, cy + 0.08f * s, cx + 0.4f * s, cy + 0.08f * s, cx, cy + 0.52f * s, c);
        break;
    case 5: {  // search
        const float ox = cx - 0.1f * s, oy = cy - 0.1f * s, k = 0.72f * 0.3f * s;
        al_draw_circle(ox, oy, 0.3f * s, c, 1.2f * th);
        al_draw_line(ox + k, oy + k, cx + 0.42f * s, cy + 0.42f * s, c, 1.6f * th);
        break;
    }
    case 6:  // settings
        for (int k = 0; k < 8; k++) {
            const float a = static_cast<float>(k) * PI / 4, dx = std::cos(a), dy = std::sin(a);
            al_draw_line(cx + dx * 0.26f * s, cy + dy * 0.26f * s, cx + dx * 0.47f * s, cy + dy * 0.47f * s, c,
                         1.7f * th);
        }
        al_draw_circle(cx, cy, 0.3f * s, c, 1.4f * th);
        al_draw_filled_circle(cx, cy, 0.1f * s, c);
        break;
    case 7:  // sign out
        al_draw_line(cx - 0.08f * s, cy - 0.44f * s, cx - 0.44f * s, cy - 0.44f * s, c, th);
        al_draw_line(cx - 0.44f * s, cy - 0.44f * s, cx - 0.44f * s, cy + 0.44f * s, c, th);
        al_draw_line(cx - 0.44f * s, cy + 0.44f * s, cx - 0.08f * s, cy + 0.44f * s, c, th);
        al_draw_line(cx - 0.14f * s, cy, cx + 0.4f * s, cy, c, th);
        al_draw_filled_triangle(cx + 0.5f * s, cy, cx + 0.22f * s, cy - 0.22f * s, cx + 0.22f * s, cy + 0.22f * s, c);
        break;
    case 8:  // new
        al_draw_line(cx - 0.4f * s, cy, cx + 0.4f * s, cy, c, 1.4f * th);
        al_draw_line(cx, cy - 0.4f * s, cx, cy + 0.4f * s, c, 1.4f * th);
        break;
    case 9:  // camera
        al_draw_rounded_rectangle(cx - 0.5f * s, cy - 0.28f * s, cx + 0.5f * s, cy + 0.36f * s, 0.1f * s, 0.1f * s,
                                  c, th);
        al_draw_filled_rounded_rectangle(cx - 0.18f * s, cy - 0.42f * s, cx + 0.18f * s, cy - 0.28f * s + th,
                                         0.05f * s, 0.05f * s, c);
        al_draw_circle(cx, cy + 0.04f * s, 0.18f * s, c, th);
        break;
    default:  // 3 and anything else: send
        al_draw_filled_triangle(cx - 0.42f * s, cy - 0.42f * s, cx + 0.46f * s, cy, cx - 0.14f * s, cy, c);
        al_draw_filled_triangle(cx - 0.42f * s, cy + 0.42f * s, cx + 0.46f * s, cy, cx - 0.14f * s, cy, c);
        break;
    }
}

// The fan al_draw_filled_rounded_rectangle makes without a scale (Allegro
// 5.2's, its figures and steps kept: the corner's segments from the radius,
// a quarter arc of segments + 1 points turned into the four corners),
// appended to OUT as a list of its triangles.
static void round_rect_fan(std::vector<ALLEGRO_VERTEX> &out, const ui_round_rect &q) {
    ALLEGRO_VERTEX v[ALLEGRO_VERTEX_CACHE_SIZE];
    int n = static_cast<int>(ALLEGRO_PRIM_QUALITY * std::sqrt((q.r + q.r) / 2.0f) / 4);
    if (n < 2) n = 2;
    if (n * 4 >= ALLEGRO_VERTEX_CACHE_SIZE) n = (ALLEGRO_VERTEX_CACHE_SIZE - 1) / 4;
    al_calculate_arc(&v[0].x, sizeof(ALLEGRO_VERTEX), 0, 0, q.r, q.r, 0, ALLEGRO_PI / 2, 0, n + 1);
    for (int i = 0; i < n; i++) {
        v[i + n].x = q.x1 + q.r - v[n - 1 - i].x;
        v[i + n].y = q.y1 + q.r - v[n - 1 - i].y;
        v[i + 2 * n].x = q.x1 + q.r - v[i].x;
        v[i + 2 * n].y = q.y2 - q.r + v[i].y;
        v[i + 3 * n].x = q.x2 - q.r + v[n - 1 - i].x;
        v[i + 3 * n].y = q.y2 - q.r + v[n - 1 - i].y;
    }
    for (int i = 0; i < n; i++) {
        v[i].x = q.x2 - q.r + v[i].x;
        v[i].y = q.y1 + q.r - v[i].y;
    }
    for (int i = 0; i < 4 * n; i++) v[i].z = 0, v[i].u = v[i].v = 0, v[i].color = q.colour;
    for (int i = 1; i + 1 < 4 * n; i++) {
        out.push_back(v[0]);
        out.push_back(v[i]);
        out.push_back(v[i + 1]);
    }
}

void ui_fill_round_rects(const ui_round_rect *rects, size_t n) {
    if (!rects || !n) return;
    ui_kit *k = ui_kit_current();
    std::vector<ALLEGRO_VERTEX> own;
    std::vector<ALLEGRO_VERTEX> &v = k ? k->shapes : own;
    // Allegro's segments follow a transform's scale by a rule not matched
    // here: under anything but a move each goes to Allegro itself
    const bool moves = moving_transform() != nullptr;
    auto flush = [&v] {
        if (!v.empty()) al_draw_prim(v.data(), nullptr, nullptr, 0, static_cast<int>(v.size()), ALLEGRO_PRIM_TRIANGLE_LIST);
        v.clear();
    };
    v.clear();
    for (size_t i = 0; i < n; i++) {
        const ui_round_rect &q = rects[i];
        if (q.r > 0 && moves) {
            round_rect_fan(v, q);
            continue;
        }
        flush();
        // Allegro draws a radius of 0 as a rectangle and asserts on one below
        if (q.r > 0) al_draw_filled_rounded_rectangle(q.x1, q.y1, q.x2, q.y2, q.r, q.r, q.colour);
        else al_draw_filled_rectangle(q.x1, q.y1, q.x2, q.y2, q.colour);
    }
    flush();
}

void ui_draw_bitmap_rounded(ALLEGRO_BITMAP *bitmap, float sx, float sy, float sw, float sh, float dx, float dy,
                            float dw, float dh, float radius) {
    if (!bitmap || !ui_box_ok(dx, dy, dw, dh)) return;
    // the source must lie in the bitmap: far outside it the texture lookup reads past the pixels
    const float bw = static_cast<float>(al_get_bitmap_width(bitmap)), bh = static_cast<float>(al_get_bitmap_height(bitmap));
    if (!(sx >= 0 && sy >= 0 && sw >= 0 && sh >= 0 && sx + sw <= bw && sy + sh <= bh)) return;
    radius = std::min({radius, dw / 2, dh / 2});
    if (!(radius > 0.5f) || !(dw > 0) || !(dh > 0)) {
        al_draw_scaled_bitmap(bitmap, sx, sy, sw, sh, dx, dy, dw, dh, 0);
        return;
    }
    constexpr int CORNER_POINTS = 11, VERTICES = 2 + 4 * CORNER_POINTS;
    ALLEGRO_VERTEX v[VERTICES];
    const ALLEGRO_COLOR white = al_map_rgb(255, 255, 255);
    auto put = [&](ALLEGRO_VERTEX &p, float px, float py) {
        p.x = px, p.y = py, p.z = 0;
        p.u = (px - dx) * sw / dw + sx;
        p.v = (py - dy) * sh / dh + sy;
        p.color = white;
    };
    put(v[0], dx + dw / 2, dy + dh / 2);
    // corners top-left, top-right, bottom-right, bottom-left, clockwise on screen
    const float ccx[4] = {dx + radius, dx + dw - radius, dx + dw - radius, dx + radius};
    const float ccy[4] = {dy + radius, dy + radius, dy + dh - radius, dy + dh - radius};
    int k = 1;
    for (int corner = 0; corner < 4; corner++) {
        const float start = PI + static_cast<float>(corner) * PI / 2;
        for (int p = 0; p < CORNER_POINTS; p++, k++) {
            const float a = start + static_cast<float>(p) * (PI / 2) / 10;
            put(v[k], ccx[corner] + radius * std::cos(a), ccy[corner] + radius * std::sin(a));
        }
    }
    v[k] = v[1];
    al_draw_prim(v, nullptr, bitmap, 0, VERTICES, ALLEGRO_PRIM_TRIANGLE_FAN);
}

void ui_draw_avatar(ALLEGRO_BITMAP *bitmap, float x, float y, float side) {
    if (!bitmap) return;
    const float bw = static_cast<float>(al_get_bitmap_width(bitmap)), bh = static_cast<float>(al_get_bitmap_height(bitmap));
    const float c = std::min(bw, bh);
    ui_draw_bitmap_rounded(bitmap, (bw - c) / 2, (bh - c) / 2, c, c, x, y, side, side, side / 2);
}
