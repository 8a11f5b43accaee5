// The markdown pass: atoms, flows of wrapped atoms, blocks and tables, the
// queries answered on the way, and the entry points over it.
#include "ui_md_internal.h"

#include "n_gui_text.h"
#include "n_wrap.h"
#include "quorvane_md.h"
#include "ui_palette.h"
#include "ui_textfield.h"

#include <allegro5/allegro_primitives.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

namespace {

constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD, what the font library shows for a malformed piece
constexpr char BULLET_PREFIX[] = "\xE2\x80\xA2  ";
constexpr float BLOCK_GAP = 0.28f;      // × line height between blocks
constexpr float QUOTE_INDENT = 0.6f;    // × line height
constexpr float CODE_INDENT = 0.3f;     // × line height
constexpr float CELL_INSET = 0.35f;     // × line height around a table cell
constexpr float MIN_COLUMN = 1.5f;      // × line height
constexpr float BAR_HEIGHT = 0.5f;      // × line height under a table that scrolls
constexpr float STRIKE_AT = 0.62f;      // × ascent
constexpr float THICK_LINE_H = 30;      // taller lines get 2-pixel strike and underline
constexpr float CODE_TINT = 0.14f;      // an inline code span's ground: the text colour at this alpha
constexpr float CODE_PAD = 0.12f;       // × line height beside it
constexpr float CODE_RADIUS = 0.2f;     // × line height

bool ref_byte(unsigned char c) {
    return c == '-' || c == '.' || c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
           c >= 0x80;
}
bool sigil(unsigned char c) { return c == '#' || c == '@'; }

// A sigil at text[i] may start a reference when nothing that could belong to
// a name stands right before it: the byte before in this run, else the atom
// before (a space, a newline or a one-byte character that is no name byte).
bool ref_may_start(const char *text, size_t i, const ui_md_atom *atoms, size_t count) {
    if (i > 0) {
        const unsigned char b = static_cast<unsigned char>(text[i - 1]);
        return !ref_byte(b) && !sigil(b);
    }
    if (count == 0) return true;
    const ui_md_atom &a = atoms[count - 1];
    if (a.flags & (UI_MD_SPACE | UI_MD_NEWLINE)) return true;
    const unsigned char b = static_cast<unsigned char>(a.text[0]);
    return a.bytes == 1 && !ref_byte(b) && !sigil(b);
}

// The width of one character alone, read from the font's own glyph table
// (the same figure al_get_text_width gives for it) instead of measuring
// text: a frame that lays out what it laid out before asks the font for no
// measure, and fonts of one line height do not push each other's widths out
// of the toolkit's measure cache. The text is one well-formed character.
float advance(ALLEGRO_FONT *font, const char *text, size_t n) {
    size_t pos = 0;
    uint32_t cp = 0xFFFD;
    if (ui_utf8_next(text, n, &pos, &cp) != 1) cp = 0xFFFD;
    // a zero-width or direction mark is kept in the text but never drawn
    if (n_gui_invisible_cp(cp)) return 0;
    return static_cast<float>(al_get_glyph_advance(font, static_cast<int>(cp), ALLEGRO_NO_KERNING));
}

ALLEGRO_COLOR rgb(const uint8_t c[3]) { return al_map_rgb(c[0], c[1], c[2]); }
float line_thickness(float line_h) { return line_h > THICK_LINE_H ? 2.0f : 1.0f; }

}  // namespace

/* ---- atoms ---- */

size_t md_build_seg(const md_seg &s, const char *t, size_t len, ui_md_atom *atoms, size_t count, size_t cap) {
    // One character (or malformed piece) at t[i] as an atom; its bytes in the text.
    auto put_char = [&](size_t i, uint8_t kind, const char *link) -> size_t {
        ui_md_atom &a = atoms[count++];
        a = ui_md_atom{};
        a.font = s.font, a.kind = kind, a.link = link;
        if (s.strike) a.flags |= UI_MD_STRIKE;
        if (s.code) a.flags |= UI_MD_CODE;
        const size_t n = n_gui_utf8_char(t + i, len - i);
        if (n_gui_utf8_valid_prefix(t + i, n) == n) {
            memcpy(a.text, t + i, n);
            a.bytes = static_cast<uint8_t>(n);
        } else {
            memcpy(a.text, REPLACEMENT, 3);
            a.bytes = 3;
        }
        if (t[i] == ' ') a.flags |= UI_MD_SPACE;
        a.width = advance(s.font, a.text, a.bytes);
        return n;
    };
    for (size_t i = 0; i < len && count < cap;) {
        const unsigned char c = static_cast<unsigned char>(t[i]);
        if (s.refs && s.fonts && s.fonts->ref && sigil(c) && ref_may_start(t, i, atoms, count)) {
            size_t end = i + 1;
            while (end < len && ref_byte(static_cast<unsigned char>(t[end]))) end++;
            while (end > i + 1 && (t[end - 1] == '-' || t[end - 1] == '.')) end--;
            int answer = 0;
            const size_t words = c == '@' && s.fonts->ref_words ? s.fonts->ref_words(s.fonts->user, t + i + 1, len - i - 1, &answer) : 0;
            if (words > end - i - 1 && words <= len - i - 1 && (answer == 2 || answer == 3)) end = i + 1 + words;
            else answer = 0;
            if (end > i + 1) {
                const char *target = answer ? nullptr : s.fonts->ref(s.fonts->user, static_cast<char>(c), t + i + 1, end - i - 1, &answer);
                uint8_t kind = s.kind;
                const char *link = s.link;
                if (answer >= 1 && answer <= 3) {
                    kind = static_cast<uint8_t>(answer + 1);  // conversation, mention, mention of me
                    link = answer == 1 ? target : nullptr;
                }
                while (i < end && count < cap) i += put_char(i, kind, link);
                continue;
            }
        }
        if (s.cache && c == ':') {
            const quorvane_emoji_entry *entry = nullptr;
            const size_t n = quorvane_emoji_cache_match(s.cache, t, i, len, &entry);
            if (n) {
                ui_md_atom &a = atoms[count++];
                a = ui_md_atom{};
                a.emoji = entry, a.kind = s.kind, a.link = s.link, a.width = s.line_h;
                if (s.strike) a.flags |= UI_MD_STRIKE;
                if (s.keep_source) a.src = t + i, a.src_len = static_cast<uint16_t>(n);  // at most 34 bytes
                i += n;
                continue;
            }
        }
        if (c == '\n') {
            ui_md_atom &a = atoms[count++];
            a = ui_md_atom{};
            a.font = s.font, a.kind = s.kind, a.link = s.link, a.bytes = 1, a.text[0] = '\n';
            a.flags = UI_MD_NEWLINE | (s.strike ? UI_MD_STRIKE : 0) | (s.code ? UI_MD_CODE : 0);
            i++;
            continue;
        }
        i += put_char(i, s.kind, s.link);
    }
    return count;
}

ALLEGRO_FONT *md_font_for(const ui_md_fonts *f, int style) {
    auto or_regular = [&](ALLEGRO_FONT *font) { return font ? font : f->regular; };
    if (style & N_MD_CODE) return or_regular(f->mono);
    const bool bold = style & N_MD_BOLD, italic = style & N_MD_ITALIC;
    if (bold && italic) return or_regular(f->bold_italic ? f->bold_italic : f->bold ? f->bold : f->italic);
    if (bold) return or_regular(f->bold);
    if (italic) return or_regular(f->italic);
    return f->regular;
}

int md_on_accent(const uint8_t t[3]) {
    return memcmp(t, ui_col(UI_COL_ON_ACCENT), 3) == 0 || memcmp(t, ui_col(UI_COL_ON_ACCENT_MUTED), 3) == 0 ? 1 : 0;
}

// Scaling the text colour down dims it only where the text is light: dark
// text on a light theme would get darker still, a quote standing out more
// than the body. Moving it 30% toward the surface it is drawn on (the accent
// of an own bubble, the panel otherwise) dims it in every theme.
void md_muted(const uint8_t t[3], uint8_t out[3]) {
    const uint8_t *bg = ui_col(md_on_accent(t) ? UI_COL_ACCENT : UI_COL_PANEL);
    for (int i = 0; i < 3; i++) out[i] = static_cast<uint8_t>((t[i] * 7 + bg[i] * 3 + 5) / 10);
}

void md_col(uint8_t kind, const uint8_t t[3], uint8_t out[3]) {
    int slot = -1;
    if (kind == UI_MD_DIMMED) {
        md_muted(t, out);
        return;
    }
    if (!md_on_accent(t)) {
        if (kind == UI_MD_LINK || kind == UI_MD_CONV_REF) slot = UI_COL_LINK;
        else if (kind == UI_MD_MENTION) slot = UI_COL_ACCENT;
        else if (kind == UI_MD_MENTION_ME) slot = UI_COL_WARNING;
    }
    memcpy(out, slot < 0 ? t : ui_col(slot), 3);
}

/* ---- one line ---- */

void md_line_runs(const ui_md_atom *atoms, size_t start, size_t end, float x, md_run_fn fn, void *user) {
    char run[UI_MD_RUN_MAX + 1];
    size_t used = 0;
    const ui_md_atom *first = nullptr;
    float run_x = x, pen = x;
    auto flush = [&] {
        if (used) fn(user, first, run, used, run_x);
        used = 0, first = nullptr;
    };
    for (size_t i = start; i < end; i++) {
        const ui_md_atom &a = atoms[i];
        if (a.emoji) {
            flush();
            fn(user, &a, nullptr, 0, pen);
        } else if (!(a.flags & UI_MD_NEWLINE)) {
            if (first && (first->font != a.font || first->kind != a.kind || used + a.bytes > UI_MD_RUN_MAX)) flush();
            if (!first) first = &a, run_x = pen;
            memcpy(run + used, a.text, a.bytes);
            used += a.bytes;
            run[used] = '\0';
        }
        pen += a.width;
    }
    flush();
}

namespace {

struct FlushCtx {
    const uint8_t *text;
    float y, line_h;
    const ui_emoji_renderer *renderer;
};

void draw_piece(void *user, const ui_md_atom *first, const char *text, size_t len, float x) {
    const auto *c = static_cast<const FlushCtx *>(user);
    if (first->emoji) {
        if (c->renderer && c->renderer->draw_entry) c->renderer->draw_entry(c->renderer->emoji, first->emoji, x, c->y, c->line_h);
        return;
    }
    uint8_t col[3];
    md_col(first->kind, c->text, col);
    ui_text_n(first->font, rgb(col), x, c->y, ALLEGRO_ALIGN_LEFT, text, len);
}

// Lines over runs of consecutive atoms that `in` selects and that share a
// font and kind: at `at(first)` below the line's top, in `colour(first)`.
template <class In, class At, class Colour>
void rule_runs(const ui_md_atom *atoms, size_t start, size_t end, float x, float y, float line_h, In in, At at,
               Colour colour) {
    float pen = x;
    for (size_t i = start; i < end;) {
        if (!in(atoms[i])) {
            pen += atoms[i++].width;
            continue;
        }
        const ui_md_atom &first = atoms[i];
        const float from = pen;
        while (i < end && in(atoms[i]) && atoms[i].font == first.font && atoms[i].kind == first.kind)
            pen += atoms[i++].width;
        const float ly = y + at(first);
        ui_text_barrier();
        al_draw_line(from, ly, pen, ly, colour(first), line_thickness(line_h));
    }
}

float ascent_or(const ui_md_atom &a, float fallback) {
    return a.font ? static_cast<float>(al_get_font_ascent(a.font)) : fallback;
}

}  // namespace

void md_flush_line(const ui_md_atom *atoms, size_t start, size_t end, float x, float y, float line_h,
                   const uint8_t text[3], const ui_emoji_renderer *renderer) {
    if (start >= end || !ui_box_ok(x, y, 0, line_h)) return;
    // An inline code span stands on a tint of the text's own colour, under
    // its glyphs (drawn before the line's text is queued): set in the
    // monospaced font alone, at the text's size, it read as plain text.
    auto in_code = [](const ui_md_atom &a) { return (a.flags & UI_MD_CODE) && !(a.flags & UI_MD_NEWLINE); };
    float pen = x;
    bool held = false;
    for (size_t i = start; i < end;) {
        if (!in_code(atoms[i])) {
            pen += atoms[i++].width;
            continue;
        }
        const float from = pen;
        while (i < end && in_code(atoms[i])) pen += atoms[i++].width;
        if (!held) ui_text_barrier(), held = true;
        const float pad = CODE_PAD * line_h, r = CODE_RADIUS * line_h;
        al_draw_filled_rounded_rectangle(from - pad, y + 1, pen + pad, y + line_h - 1, r, r,
                                         al_map_rgba_f(text[0] / 255.0f * CODE_TINT, text[1] / 255.0f * CODE_TINT,
                                                       text[2] / 255.0f * CODE_TINT, CODE_TINT));
    }
    FlushCtx ctx{text, y, line_h, renderer};
    md_line_runs(atoms, start, end, x, draw_piece, &ctx);
    auto kind_colour = [&](const ui_md_atom &a) {
        uint8_t c[3];
        md_col(a.kind, text, c);
        return rgb(c);
    };
    rule_runs(atoms, start, end, x, y, line_h, [](const ui_md_atom &a) { return (a.flags & UI_MD_STRIKE) != 0; },
              [&](const ui_md_atom &a) { return a.font ? STRIKE_AT * ascent_or(a, 0) : line_h / 2; }, kind_colour);
    // On an accent bubble every kind shares the text colour, so what is not
    // plain is told apart by an underline.
    if (md_on_accent(text))
        rule_runs(
            atoms, start, end, x, y, line_h,
            [](const ui_md_atom &a) {
                return a.kind != UI_MD_PLAIN && a.kind != UI_MD_DIMMED && !(a.flags & (UI_MD_SPACE | UI_MD_NEWLINE));
            },
            [&](const ui_md_atom &a) { return a.font ? ascent_or(a, 0) + 2 : line_h - 2; },
            [&](const ui_md_atom &) { return rgb(text); });
}

md_text_batch::md_text_batch(bool on) : mine(on) {
    if (mine) ui_text_batch_begin();
}

md_text_batch::~md_text_batch() {
    if (mine) ui_text_batch_end();
}

md_clip_guard::md_clip_guard() : saved{0, 0, 0, 0}, ok(false), changed(false) {
    ALLEGRO_BITMAP *target = al_get_target_bitmap();
    if (!target) return;
    al_get_clipping_rectangle(&saved[0], &saved[1], &saved[2], &saved[3]);
    const int l = std::max(saved[0], 0), t = std::max(saved[1], 0);
    const int r = std::min(saved[0] + saved[2], al_get_bitmap_width(target));
    const int b = std::min(saved[1] + saved[3], al_get_bitmap_height(target));
    ok = r > l && b > t;
    // a clip already inside the target stays: held text need not be drawn first
    changed = ok && (l != saved[0] || t != saved[1] || r - l != saved[2] || b - t != saved[3]);
    if (changed) {
        ui_text_barrier();
        al_set_clipping_rectangle(l, t, r - l, b - t);
    }
}

md_clip_guard::~md_clip_guard() {
    if (!changed) return;
    ui_text_barrier();
    al_set_clipping_rectangle(saved[0], saved[1], saved[2], saved[3]);
}

/* ---- the pass ---- */

namespace {

struct Pass {
    const ui_md_fonts *fonts;
    const quorvane_emoji_cache *cache;
    const ui_emoji_renderer *renderer;
    bool draw;
    ui_md_link_query *link;
    ui_md_atom_query *atom;
    int tables;  // tables met so far in this message
};

// One block's inline content (or a list item, or a table cell).
struct Flow {
    ALLEGRO_FONT *override_font;  // headings and header cells, except for code spans
    const char *prefix;           // a list marker: drawn, never selectable
    const N_MARKDOWN_INLINE *spans;
    size_t count;
    const uint8_t *colour;
    float line_h;
    bool emoji;
    bool block = false;  // a code block: no ground of its own under its text
};

// The atoms of a flow, built into one allocation with their wrap items;
// f(atoms, items, n, prefix_atoms) runs on them, then they are freed. False
// when the flow has no text or memory ran out (then f did not run).
template <class F> bool with_atoms(const Pass &p, const Flow &fl, F &&f) {
    size_t bytes = strlen(fl.prefix);
    for (size_t i = 0; i < fl.count; i++) bytes += strlen(fl.spans[i].text);
    if (bytes == 0) return false;
    constexpr size_t per_byte = sizeof(ui_md_atom) + sizeof(N_WRAP_ITEM);
    static_assert(per_byte == 72);
    std::unique_ptr<void, decltype(&free)> mem(malloc(bytes * per_byte), free);
    if (!mem) return false;
    auto *atoms = static_cast<ui_md_atom *>(mem.get());
    auto *items = reinterpret_cast<N_WRAP_ITEM *>(atoms + bytes);
    md_seg seg{p.fonts, nullptr, p.fonts->regular, nullptr, fl.line_h, UI_MD_PLAIN, 0, 0, 1};
    size_t n = md_build_seg(seg, fl.prefix, strlen(fl.prefix), atoms, 0, bytes);
    const size_t prefix = n;
    for (size_t i = 0; i < fl.count; i++) {
        const N_MARKDOWN_INLINE &sp = fl.spans[i];
        const bool code = sp.style & N_MD_CODE, link = (sp.style & N_MD_LINK) && sp.url;
        seg.cache = fl.emoji ? p.cache : nullptr;
        seg.font = fl.override_font && !code ? fl.override_font : md_font_for(p.fonts, sp.style);
        seg.kind = link ? UI_MD_LINK : UI_MD_PLAIN;
        seg.link = link ? sp.url : nullptr;
        seg.strike = (sp.style & N_MD_STRIKETHROUGH) ? 1 : 0;
        seg.refs = !code && !(sp.style & N_MD_LINK);
        seg.code = code && !fl.block;
        n = md_build_seg(seg, sp.text, strlen(sp.text), atoms, n, bytes);
    }
    for (size_t i = 0; i < n; i++)
        items[i] = N_WRAP_ITEM{atoms[i].width, ((atoms[i].flags & UI_MD_SPACE) ? N_WRAP_BREAK : 0) |
                                                   ((atoms[i].flags & UI_MD_NEWLINE) ? N_WRAP_FORCED : 0)};
    f(atoms, items, n, prefix);
    return true;
}

bool word_atom(const ui_md_atom &a) {
    if (a.emoji) return true;
    if (a.flags & (UI_MD_SPACE | UI_MD_NEWLINE)) return false;
    if (a.bytes != 1) return true;
    return !strchr(".,;:!?()[]{}\"'<>/\\|*~`", a.text[0]);
}

// What a line walk of one flow collects.
struct Walk {
    const Pass *p;
    const ui_md_atom *atoms;
    const N_WRAP_ITEM *items;
    const Flow *fl;
    float x, y;
    size_t want;               // item whose position is asked, or SIZE_MAX
    bool placed_in = false, placed_end = false;
    float in_x = 0, in_y = 0, end_x = 0, end_y = 0;
    size_t link_hit = SIZE_MAX;  // atom whose target was taken
    size_t last_line = 0;
};

// The right edge of a run as drawn: a run of text is kerned as one string,
// so it may end short of its atoms' sum (the layout's pen).
void run_right(void *user, const ui_md_atom *first, const char *text, size_t len, float x) {
    auto *right = static_cast<float *>(user);
    *right = std::max(*right, x + (first->emoji ? first->width : _text_w_n(first->font, text, len)));
}

void walk_line(size_t start, size_t end, size_t line, void *user, double line_w) {
    auto *w = static_cast<Walk *>(user);
    const float top = w->y + static_cast<float>(line) * w->fl->line_h;
    w->last_line = line;
    if (ui_md_atom_query *q = w->p->atom; q && q->kind == UI_MD_Q_WIDTH)
        md_line_runs(w->atoms, start, end, w->x, run_right, &q->pos_x);
    if (w->p->draw) md_flush_line(w->atoms, start, end, w->x, top, w->fl->line_h, w->fl->colour, w->p->renderer);
    ui_md_link_query *lq = w->p->link;
    if (lq && !lq->found && w->link_hit == SIZE_MAX && lq->py >= top && lq->py < top + w->fl->line_h) {
        float ax = w->x;
        for (size_t i = start; i < end; i++) {
            if (w->atoms[i].link && lq->px >= ax && lq->px < ax + w->atoms[i].width) {
                w->link_hit = i;
                break;
            }
            ax += w->atoms[i].width;
        }
    }
    if (w->want != SIZE_MAX) {
        if (w->want >= start && w->want < end && !w->placed_in) {
            float ax = w->x;
            for (size_t i = start; i < w->want; i++) ax += static_cast<float>(w->items[i].width);
            w->placed_in = true, w->in_x = ax, w->in_y = top;
        } else if (w->want == end && !w->placed_end) {
            w->placed_end = true, w->end_x = w->x + static_cast<float>(line_w), w->end_y = top;
        }
    }
}

struct Paint {
    float x, y, line_h;
    ALLEGRO_COLOR fill;
};

void paint_rect(size_t line, void *user, double x0, double x1) {
    const auto *pt = static_cast<const Paint *>(user);
    const float l = pt->x + static_cast<float>(x0), r = pt->x + static_cast<float>(x1);
    const float t = pt->y + static_cast<float>(line) * pt->line_h, b = t + pt->line_h;
    if (!ui_box_ok(l, t, r - l, pt->line_h)) return;
    al_draw_filled_rectangle(l, t, r, b, pt->fill);
    al_draw_rectangle(l + 0.5f, t + 0.5f, r - 0.5f, b - 0.5f, ui_al_col(UI_COL_HANDLE), 1);
}

// Appends s[0, n) and keeps the buffer terminated; false (and the query
// done) when it does not fit whole, so that a copy is always a prefix.
bool copy_piece(ui_md_atom_query *q, const char *s, size_t n) {
    if (q->len + n + 1 > q->cap) {
        q->done = 1;
        return false;
    }
    memcpy(q->buf + q->len, s, n);
    q->len += n;
    q->buf[q->len] = '\0';
    return true;
}

void atom_query(Pass &p, const ui_md_atom *atoms, const N_WRAP_ITEM *items, size_t count, size_t prefix,
                const Flow &fl, float x, float y, float width, size_t lines, const Walk &walk) {
    ui_md_atom_query *q = p.atom;
    const size_t n = count - prefix, base = q->base;
    const ui_md_atom *sel = atoms + prefix;
    switch (q->kind) {
    case UI_MD_Q_INDEX_AT:
        if (!q->done && q->py < y + static_cast<float>(lines) * fl.line_h) {
            const size_t at = n_wrap_index_at(items, count, width, fl.line_h, q->px - x, q->py - y);
            q->result = base + (at > prefix ? at - prefix : 0);
            q->done = 1;
        }
        break;
    case UI_MD_Q_PAINT: {
        const size_t lo = std::max(q->low, base), hi = std::min(q->high, base + n);
        Paint pt{x, y, fl.line_h, q->highlight};
        if (lo < hi) n_wrap_span_rects(items, count, prefix + lo - base, prefix + hi - base, paint_rect, &pt, width);
        break;
    }
    case UI_MD_Q_COPY: {
        const size_t lo = std::max(q->low, base), hi = std::min(q->high, base + n);
        if (q->done || lo >= hi) break;
        if (q->len > 0 && !copy_piece(q, "\n", 1)) break;
        for (size_t i = lo - base; i < hi - base; i++) {
            const ui_md_atom &a = sel[i];
            bool ok;
            if (a.emoji && a.src) ok = copy_piece(q, a.src, a.src_len);
            else if (a.emoji) {
                char code[QV_EMOJI_NAME_MAX + 3];
                const int k = snprintf(code, sizeof code, ":%s:", a.emoji->name);
                ok = copy_piece(q, code, static_cast<size_t>(std::max(k, 0)));
            } else ok = copy_piece(q, a.text, a.bytes);
            if (!ok) break;
        }
        break;
    }
    case UI_MD_Q_WORD: {
        if (q->done || n == 0 || q->index < base || q->index > base + n) break;
        size_t at = q->index - base;
        if (at == n || !word_atom(sel[at])) {
            if (at == 0 || !word_atom(sel[at - 1])) break;
            at--;
        }
        size_t s = at, e = at + 1;
        while (s > 0 && word_atom(sel[s - 1])) s--;
        while (e < n && word_atom(sel[e])) e++;
        q->word_start = base + s, q->word_end = base + e, q->done = 1;
        break;
    }
    case UI_MD_Q_POS:
        if (q->done || q->index < base || q->index > base + n) break;
        // an atom with no width (a newline) or none at all (the end) stands
        // at the right edge of what comes before it on its line
        if (walk.placed_in && q->index < base + n && sel[q->index - base].width > 0) {
            q->pos_x = walk.in_x, q->pos_y = walk.in_y;
        } else if (walk.placed_end) {
            q->pos_x = walk.end_x, q->pos_y = walk.end_y;
        } else if (walk.placed_in) {
            q->pos_x = walk.in_x, q->pos_y = walk.in_y;
        } else {
            // the end of a flow whose last line ended with a newline: the empty line after it
            q->pos_x = x, q->pos_y = y + static_cast<float>(lines - 1) * fl.line_h;
        }
        q->done = 1;
        break;
    default:
        break;
    }
    q->base += n;
}

// Wraps one flow at (x, y), draws it and answers the queries; its height.
// A flow without text, or whose atoms could not be had, is one line tall,
// draws nothing and adds nothing to a query.
float md_flow_f(Pass &p, const Flow &fl, float x, float y, float width) {
    float height = fl.line_h;
    with_atoms(p, fl, [&](const ui_md_atom *atoms, const N_WRAP_ITEM *items, size_t count, size_t prefix) {
        Walk w{&p, atoms, items, &fl, x, y, SIZE_MAX};
        if (p.atom && p.atom->kind == UI_MD_Q_POS && !p.atom->done && p.atom->index >= p.atom->base &&
            p.atom->index <= p.atom->base + (count - prefix))
            w.want = prefix + (p.atom->index - p.atom->base);
        const size_t lines = n_wrap_layout(items, count, walk_line, &w, width);
        height = static_cast<float>(lines) * fl.line_h;
        if (w.link_hit != SIZE_MAX) {
            ui_md_link_query *lq = p.link;
            const char *target = atoms[w.link_hit].link;
            const size_t tl = strlen(target);
            if (lq->buf && tl < lq->cap) {
                memcpy(lq->buf, target, tl + 1);
                lq->found = 1;
                for (size_t i = 0; i < fl.count; i++) {
                    const N_MARKDOWN_INLINE &sp = fl.spans[i];
                    if ((sp.style & N_MD_LINK) && sp.url && strcmp(sp.url, target) == 0 && strcmp(sp.text, target) != 0)
                        lq->disguised = 1;
                }
            }
        }
        if (p.atom) atom_query(p, atoms, items, count, prefix, fl, x, y, width, lines, w);
    });
    return height;
}

// The widest line of a cell without wrapping: atoms summed between newlines.
float cell_content_width(const Pass &p, const Flow &fl) {
    float widest = 0;
    with_atoms(p, fl, [&](const ui_md_atom *atoms, const N_WRAP_ITEM *, size_t count, size_t) {
        float run = 0;
        for (size_t i = 0; i < count; i++) {
            if (atoms[i].flags & UI_MD_NEWLINE) run = 0;
            else run += atoms[i].width;
            widest = std::max(widest, run);
        }
    });
    return widest;
}

float md_table(Pass &p, const N_MARKDOWN_BLOCK &b, const uint8_t *colour, const uint8_t *muted, float x, float y,
               float w) {
    const float lh = ui_line_h(p.fonts->regular), pad = CELL_INSET * lh;
    const size_t cols = std::max<size_t>(1, b.columns), laid = std::min(cols, UI_MD_TABLE_COLUMNS);
    const size_t rows = b.items ? b.item_count / cols : 0;
    const int number = p.tables++;
    ALLEGRO_FONT *header = p.fonts->bold ? p.fonts->bold : p.fonts->regular;
    auto cell = [&](size_t r, size_t c) {
        const N_MARKDOWN_INLINE_LIST &l = b.items[r * cols + c];
        return Flow{r == 0 ? header : nullptr, "", l.spans, l.count, colour, lh, true};
    };
    Pass measure = p;  // sizes only: no drawing, no queries
    measure.draw = false, measure.link = nullptr, measure.atom = nullptr;

    float col_w[UI_MD_TABLE_COLUMNS], col_x[UI_MD_TABLE_COLUMNS], content = 0;
    for (size_t c = 0; c < laid; c++) {
        float widest = 0;
        for (size_t r = 0; r < rows; r++) widest = std::max(widest, cell_content_width(measure, cell(r, c)));
        col_w[c] = std::min(w, std::max(MIN_COLUMN * lh, widest + 2 * pad + 1));
        col_x[c] = content;
        content += col_w[c];
    }
    const bool scrolls = content > w + 0.5f;
    const float visible = scrolls ? w : content, bar = scrolls ? BAR_HEIGHT * lh : 0;

    std::unique_ptr<float[]> row_h(rows ? new (std::nothrow) float[rows] : nullptr);
    float body = 0;
    if (rows && row_h) {
        for (size_t r = 0; r < rows; r++) {
            float tallest = 0;
            for (size_t c = 0; c < laid; c++)
                tallest = std::max(tallest, md_flow_f(measure, cell(r, c), 0, 0, col_w[c] - 2 * pad));
            row_h[r] = std::max(lh, tallest) + 2 * pad;
            body += row_h[r];
        }
    } else {
        body = lh;  // no whole row: an empty body
    }

    float off = 0;
    if (scrolls && p.fonts->table) {
        off = p.fonts->table(p.fonts->user, number, p.draw ? 1 : 0, md_on_accent(colour), x, y, visible, body, content,
                             bar);
        off = off == off ? std::clamp(off, 0.0f, content - visible) : 0.0f;
    }
    if (!rows || !row_h) return body + bar;

    // The cells are drawn inside the visible box only; when none of it lies
    // inside the clip (already narrowed to the target) they are not drawn.
    int cx = 0, cy = 0, cw = 0, ch = 0;
    const bool drawing = p.draw;
    if (drawing) {
        ui_text_barrier();
        al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
        const int l = std::max(cx, ui_px(x)), t = std::max(cy, ui_px(y));
        const int r = std::min(cx + cw, ui_px(x + visible + 1)), btm = std::min(cy + ch, ui_px(y + body + 1));
        if (r > l && btm > t) al_set_clipping_rectangle(l, t, r - l, btm - t);
        else p.draw = false;
    }
    ui_md_link_query *link = p.link;
    if (link && !(link->px >= x && link->px < x + visible && link->py >= y && link->py < y + body)) p.link = nullptr;
    const ALLEGRO_COLOR rule = rgb(muted);
    float top = y;
    for (size_t r = 0; r < rows; r++) {
        for (size_t c = 0; c < laid; c++)
            md_flow_f(p, cell(r, c), x + col_x[c] - off + pad, top + pad, col_w[c] - 2 * pad);
        const float bottom = top + row_h[r];
        if (p.draw) {
            ui_text_barrier();
            al_draw_line(x - off, bottom, x - off + content, bottom, rule, r == 0 ? 2.0f : 1.0f);
            for (size_t c = 1; c < laid; c++)
                al_draw_line(x - off + col_x[c], top, x - off + col_x[c], bottom, rule, 1);
        }
        top = bottom;
    }
    p.link = link;
    if (p.draw) {
        ui_text_barrier();
        al_set_clipping_rectangle(cx, cy, cw, ch);
    }
    p.draw = drawing;
    return body + bar;
}

float md_block(Pass &p, const N_MARKDOWN_BLOCK &b, const uint8_t *colour, const uint8_t *muted, float x, float y,
               float w) {
    const ui_md_fonts *f = p.fonts;
    const float lh = ui_line_h(f->regular);
    auto para = [&](const N_MARKDOWN_INLINE_LIST &l, ALLEGRO_FONT *over, const uint8_t *col, float line_h) {
        return Flow{over, "", l.spans, l.count, col, line_h, true};
    };
    switch (b.type) {
    case N_MD_QUOTE: {
        const float indent = QUOTE_INDENT * lh;
        const float h = md_flow_f(p, para(b.inl, nullptr, muted, lh), x + indent, y, w - indent);
        // no barrier: the bar lies left of the quote's indented text and
        // below the blocks before it, so text still queued never meets it,
        // and the batch goes on in one draw per font
        if (p.draw && ui_box_ok(x, y, 2, h)) al_draw_filled_rectangle(x, y, x + 2, y + h, rgb(muted));
        return h;
    }
    case N_MD_CODE_BLOCK: {
        N_MARKDOWN_INLINE code{b.code ? b.code : const_cast<char *>(""), nullptr, N_MD_CODE};
        const float indent = CODE_INDENT * lh;
        return md_flow_f(p, Flow{nullptr, "", &code, 1, colour, lh, false, true}, x + indent, y, w - indent);
    }
    case N_MD_BULLET_LIST:
    case N_MD_ORDERED_LIST: {
        if (!b.items || b.item_count == 0) return lh;
        float h = 0;
        for (size_t i = 0; i < b.item_count; i++) {
            char number[32];
            if (b.type == N_MD_ORDERED_LIST) snprintf(number, sizeof number, "%zu. ", i + 1);
            const char *prefix = b.type == N_MD_ORDERED_LIST ? number : BULLET_PREFIX;
            h += md_flow_f(p, Flow{nullptr, prefix, b.items[i].spans, b.items[i].count, colour, lh, true}, x, y + h, w);
        }
        return h;
    }
    case N_MD_HEADING: {
        ALLEGRO_FONT *font = b.level >= 1 && b.level <= 3 ? f->heading[b.level - 1] : nullptr;
        if (!font) font = f->bold ? f->bold : f->regular;
        return md_flow_f(p, para(b.inl, font, colour, ui_line_h(font)), x, y, w);
    }
    case N_MD_TABLE:
        return md_table(p, b, colour, muted, x, y, w);
    default:
        return md_flow_f(p, para(b.inl, nullptr, colour, lh), x, y, w);
    }
}

}  // namespace

float md_run_doc(const ui_md_fonts *fonts, const N_MARKDOWN *doc, const char *plain, const uint8_t text[3], int draw,
                 float x, float y, float width, const quorvane_emoji_cache *cache, const ui_emoji_renderer *renderer,
                 ui_md_link_query *link, ui_md_atom_query *atom) {
    if (!fonts || !fonts->regular) return 0;
    // A width that is no number (a layout that divided by zero) lays out as
    // none: every comparison with it fails, and a table's columns, sized by
    // the smaller of it and their content, would take it on and place every
    // cell and caret at no position.
    if (std::isnan(width)) width = 0;
    // a selection paints too, so the clip is taken to the target whenever anything may be drawn
    const bool paints = draw || (atom && atom->kind == UI_MD_Q_PAINT);
    std::optional<md_clip_guard> clip;
    if (paints) clip.emplace();
    const bool can = !paints || clip->ok;
    if (atom && atom->kind == UI_MD_Q_PAINT && !can) return 0;
    Pass p{fonts, cache, renderer, draw != 0 && can, link, atom, 0};
    // after the clip guard: what it holds is drawn before the clip goes back
    const md_text_batch batch(p.draw);
    const float lh = ui_line_h(fonts->regular);
    float h;
    if (!doc) {
        N_MARKDOWN_INLINE span{const_cast<char *>(plain ? plain : ""), nullptr, 0};
        h = md_flow_f(p, Flow{nullptr, "", &span, 1, text, lh, true}, x, y, width);
    } else if (doc->count == 0) {
        h = lh;
    } else {
        uint8_t muted[3];
        md_muted(text, muted);
        // summed apart from y, so that the height measured at 0 is the height drawn anywhere
        const float gap = BLOCK_GAP * lh;
        float used = 0;
        for (size_t i = 0; i < doc->count; i++) used += md_block(p, doc->blocks[i], text, muted, x, y + used, width) + gap;
        h = used - gap;
    }
    // a point below every flow lies past the last atom
    if (atom && atom->kind == UI_MD_Q_INDEX_AT && !atom->done) atom->result = atom->base, atom->done = 1;
    return h;
}

/* ---- entry points ---- */

namespace {

float md_run(const ui_md_fonts *fonts, uint8_t r, uint8_t g, uint8_t b, const char *text, int draw, float x, float y,
             float width, const quorvane_emoji_cache *cache, const ui_emoji_renderer *renderer, ui_md_link_query *link,
             ui_md_atom_query *atom, int md) {
    if (!fonts || !fonts->regular) return 0;
    if (!text) text = "";
    const uint8_t colour[3] = {r, g, b};
    if (!md) return md_run_doc(fonts, nullptr, text, colour, draw, x, y, width, cache, renderer, link, atom);
    N_MARKDOWN doc{};
    n_markdown_parse_ex(text, strlen(text), QV_MD_FLAGS, &doc);
    const float h = md_run_doc(fonts, &doc, nullptr, colour, draw, x, y, width, cache, renderer, link, atom);
    n_markdown_free(&doc);
    return h;
}

ui_md_atom_query query(int kind) {
    ui_md_atom_query q{};
    q.kind = kind;
    return q;
}

int link_at(const ui_md_fonts *fonts, const char *text, const quorvane_emoji_cache *cache, int md, char *buf,
            size_t cap, int *disguised, float x, float y, float width, float px, float py) {
    ui_md_link_query q{px, py, buf, cap, 0, 0};
    if (buf && cap) buf[0] = '\0';
    md_run(fonts, 0, 0, 0, text, 0, x, y, width, cache, nullptr, &q, nullptr, md);
    if (disguised) *disguised = q.found ? q.disguised : 0;
    return q.found;
}

}  // namespace

float ui_md_height(const ui_md_fonts *fonts, const char *text, const quorvane_emoji_cache *cache, float width) {
    return md_run(fonts, 0, 0, 0, text, 0, 0, 0, width, cache, nullptr, nullptr, nullptr, 1);
}

float ui_md_height_plain(const ui_md_fonts *fonts, const char *text, const quorvane_emoji_cache *cache, float width) {
    return md_run(fonts, 0, 0, 0, text, 0, 0, 0, width, cache, nullptr, nullptr, nullptr, 0);
}

float ui_md_width(const ui_md_fonts *fonts, const char *text, const quorvane_emoji_cache *cache, int md, float width) {
    ui_md_atom_query q = query(UI_MD_Q_WIDTH);
    md_run(fonts, 0, 0, 0, text, 0, 0, 0, width, cache, nullptr, nullptr, &q, md);
    return q.pos_x;
}

float ui_md_draw(const ui_md_fonts *fonts, const char *text, const quorvane_emoji_cache *cache, uint8_t r, uint8_t g,
                 uint8_t b, float x, float y, float width, const ui_emoji_renderer *renderer) {
    return md_run(fonts, r, g, b, text, 1, x, y, width, cache, renderer, nullptr, nullptr, 1);
}

float ui_md_draw_plain(const ui_md_fonts *fonts, const char *text, const quorvane_emoji_cache *cache, uint8_t r,
                       uint8_t g, uint8_t b, float x, float y, float width, const ui_emoji_renderer *renderer) {
    return md_run(fonts, r, g, b, text, 1, x, y, width, cache, renderer, nullptr, nullptr, 0);
}

int ui_md_link_at(const ui_md_fonts *fonts, const char *text, const quorvane_emoji_cache *cache, char *buf, size_t cap,
                  int *disguised, float x, float y, float width, float px, float py) {
    return link_at(fonts, text, cache, 1, buf, cap, disguised, x, y, width, px, py);
}

int ui_md_link_at_plain(const ui_md_fonts *fonts, const char *text, const quorvane_emoji_cache *cache, char *buf,
                        size_t cap, float x, float y, float width, float px, float py) {
    return link_at(fonts, text, cache, 0, buf, cap, nullptr, x, y, width, px, py);
}

size_t ui_md_atom_count(const ui_md_fonts *fonts, const char *text, const quorvane_emoji_cache *cache, int md) {
    ui_md_atom_query q = query(UI_MD_Q_COUNT);
    md_run(fonts, 0, 0, 0, text, 0, 0, 0, UI_MD_QUERY_WIDTH, cache, nullptr, nullptr, &q, md);
    return q.base;
}

size_t ui_md_index_at(const ui_md_fonts *fonts, const char *text, const quorvane_emoji_cache *cache, int md, float x,
                      float y, float width, float px, float py) {
    ui_md_atom_query q = query(UI_MD_Q_INDEX_AT);
    q.px = px, q.py = py;
    md_run(fonts, 0, 0, 0, text, 0, x, y, width, cache, nullptr, nullptr, &q, md);
    return q.result;
}

void ui_md_draw_selection(const ui_md_fonts *fonts, const char *text, const quorvane_emoji_cache *cache, int md,
                          size_t a, size_t b, float x, float y, float width, ALLEGRO_COLOR highlight) {
    if (a == b) return;
    ui_md_atom_query q = query(UI_MD_Q_PAINT);
    q.low = std::min(a, b), q.high = std::max(a, b), q.highlight = highlight;
    md_run(fonts, 0, 0, 0, text, 0, x, y, width, cache, nullptr, nullptr, &q, md);
}

size_t ui_md_copy_range(const ui_md_fonts *fonts, const char *text, const quorvane_emoji_cache *cache, int md,
                        size_t a, size_t b, char *buf, size_t cap) {
    if (!buf || cap == 0) return 0;
    buf[0] = '\0';
    ui_md_atom_query q = query(UI_MD_Q_COPY);
    q.low = std::min(a, b), q.high = std::max(a, b), q.buf = buf, q.cap = cap;
    md_run(fonts, 0, 0, 0, text, 0, 0, 0, UI_MD_QUERY_WIDTH, cache, nullptr, nullptr, &q, md);
    return q.len;
}

int ui_md_word_at(const ui_md_fonts *fonts, const char *text, const quorvane_emoji_cache *cache, int md, size_t index,
                  size_t *start, size_t *end) {
    ui_md_atom_query q = query(UI_MD_Q_WORD);
    q.index = index;
    md_run(fonts, 0, 0, 0, text, 0, 0, 0, UI_MD_QUERY_WIDTH, cache, nullptr, nullptr, &q, md);
    if (!q.done) return 0;
    if (start) *start = q.word_start;
    if (end) *end = q.word_end;
    return 1;
}

int ui_md_index_pos(const ui_md_fonts *fonts, const char *text, const quorvane_emoji_cache *cache, int md,
                    size_t index, float *out_x, float x, float y, float width, float *out_y) {
    ui_md_atom_query q = query(UI_MD_Q_POS);
    q.index = index;
    md_run(fonts, 0, 0, 0, text, 0, x, y, width, cache, nullptr, nullptr, &q, md);
    if (!q.done) return 0;
    if (out_x) *out_x = q.pos_x;
    if (out_y) *out_y = q.pos_y;
    return 1;
}
