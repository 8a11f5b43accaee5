// Markdown layout and drawing: the parsed document becomes atoms (one per
// character), the wrap engine breaks them into lines, and one walk over the
// blocks serves four modes (height, draw, link at a point, offset at a
// point), so that what is hit-tested is exactly what is drawn.
#include "n_gui_markdown.h"

#include "n_gui_text.h"
#include "n_log.h"
#include "n_markdown.h"
#include "n_wrap.h"

#include <allegro5/allegro_primitives.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum { MD_HEIGHT = 0, MD_DRAW = 1, MD_LINK = 2, MD_OFFSET = 3 };
enum { COL_TEXT = 0, COL_LINK = 1, COL_CODE = 2, COL_HEADING = 3, COL_QUOTE = 4 };

constexpr size_t MD_RUN_MAX = 1023;     // bytes joined into one text call
constexpr size_t MD_TABLE_COLS = 32;    // columns laid out; the rest count only as plain text
constexpr float  MD_WIDTH_MAX = 1e7f;   // keeps centring and sums finite
constexpr int    MD_RULE_GAP = 3;       // under a heading or a table header

}  // namespace

// The unit of layout: one character, or a forced break of no bytes.
struct N_GUI_MD_ATOM {
    ALLEGRO_FONT *font;
    const char *link;     // the document's URL, or none
    float width;          // the character's own width: kerning between atoms is ignored
    unsigned char nbytes;  // 0 for a forced break, which draws nothing
    unsigned char col;     // colour kind
    unsigned char strike;
    unsigned char brk;     // N_WRAP_BREAK after a space or tab, N_WRAP_FORCED
    char bytes[4];
    size_t off;            // plain-text offset
};

namespace {

// Where atoms go: with no array, only the bytes are counted, which bounds
// the atoms (at most one per byte) for the allocation that follows.
struct Sink {
    N_GUI_MD_ATOM *a = nullptr;
    size_t n = 0, cap = 0;
};

struct Para {
    const N_MARKDOWN_INLINE *spans = nullptr;
    size_t nspans = 0;
    const char *prefix = nullptr;  // a list marker, drawn but not in the plain text
    size_t prefix_off = 0;
    size_t base = 0;               // plain offset of the first span's text
    ALLEGRO_FONT *font = nullptr;  // imposed on every span, or none
    int flags = 0;                 // added to every span's style
    int col = COL_TEXT;
    int keep_nl = 0;
    int one_line = 0;              // newlines read as spaces, even in code
    float x = 0, y = 0, w = 1, lh = 1;
    int align = 0;                 // 0 left, 1 centre, 2 right
    size_t end_off = 0;            // filled: plain offset after the paragraph
};

struct MdState {
    const N_GUI_MD *f;
    const N_GUI_MD_STYLE *st;
    int mode;
    size_t sel_lo = 0, sel_hi = 0;
    ALLEGRO_COLOR sel_col{};
    float px = 0, py = 0;
    char *out = nullptr;
    size_t out_size = 0;
    int hit = 0;
    int have_best = 0;
    float best_dy = 0, best_dx = 0;
    size_t best_off = 0;
    N_GUI_MD_ATOM *atoms = nullptr;  // scratch, grown as paragraphs need
    N_WRAP_ITEM *items = nullptr;
    size_t cap = 0;
    Para *cur = nullptr;            // the paragraph whose lines are being handed over
    size_t lines_seen = 0;
};

ALLEGRO_FONT *or_regular(const N_GUI_MD *f, ALLEGRO_FONT *font) { return font ? font : f->regular; }

ALLEGRO_FONT *md_font_for(const N_GUI_MD *f, int style) {
    if (style & N_MD_CODE) return or_regular(f, f->mono);
    const bool b = style & N_MD_BOLD, i = style & N_MD_ITALIC;
    if (b && i) return or_regular(f, f->bold_italic ? f->bold_italic : f->bold ? f->bold : f->italic);
    if (b) return or_regular(f, f->bold);
    if (i) return or_regular(f, f->italic);
    return f->regular;
}

ALLEGRO_COLOR md_col(const N_GUI_MD_STYLE *st, int kind) {
    switch (kind) {
    case COL_LINK: return st->link_color;
    case COL_CODE: return st->code_color;
    case COL_HEADING: return st->heading_color;
    case COL_QUOTE: return st->quote_color;
    default: return st->text_color;
    }
}

// Width of a text summed character by character, as its atoms measure it.
float md_text_width(ALLEGRO_FONT *font, const char *text, size_t len) {
    float w = 0;
    for (size_t i = 0; i < len;) {
        size_t k = n_gui_utf8_char(text + i, len - i);
        if (k == 0) break;
        const char c = text[i];
        w += (c == '\n' || c == '\t') ? _text_w_n(font, " ", 1) : _text_w_n(font, text + i, k);
        i += k;
    }
    return w;
}

// URL of a link or image span, none when it is no link or its target is
// too long to be handed out whole.
const char *span_link(const N_MARKDOWN_INLINE &s, int style) {
    if (!(style & (N_MD_LINK | N_MD_IMAGE)) || !s.url) return nullptr;
    return strlen(s.url) <= N_GUI_MD_URL_MAX ? s.url : nullptr;
}

// Atoms of one run of text, all with the same font, colour, strike bit and
// link. Decoration (markers, image brackets) carries the one offset `base`;
// text of the plain form carries base + its byte index.
void md_build_seg(Sink &sk, const char *text, size_t len, ALLEGRO_FONT *font, int col, int strike, const char *link,
                  size_t base, int decoration, int keep_nl) {
    if (!sk.a) {
        sk.n += len;
        return;
    }
    for (size_t i = 0; i < len;) {
        const size_t k = n_gui_utf8_char(text + i, len - i);
        if (k == 0 || sk.n >= sk.cap) break;
        N_GUI_MD_ATOM &a = sk.a[sk.n++];
        a = N_GUI_MD_ATOM{};
        a.font = font;
        a.link = link;
        a.col = static_cast<unsigned char>(col);
        a.strike = strike ? 1 : 0;
        a.off = decoration ? base : base + i;
        const char c = text[i];
        if (c == '\n' && keep_nl) {
            a.brk = N_WRAP_FORCED;
        } else if (c == '\n' || c == ' ' || c == '\t') {
            // a tab has no glyph of its own in the fonts we use: it shows as a space
            a.brk = N_WRAP_BREAK;
            a.bytes[0] = ' ';
            a.nbytes = 1;
            a.width = _text_w_n(font, " ", 1);
        } else {
            memcpy(a.bytes, text + i, k);
            a.nbytes = static_cast<unsigned char>(k);
            a.width = _text_w_n(font, text + i, k);
        }
        i += k;
    }
}

// The atoms of a paragraph: its prefix, then each span in its own look.
void md_para_atoms(const N_GUI_MD *f, Para &p, Sink &sk) {
    if (p.prefix) md_build_seg(sk, p.prefix, strlen(p.prefix), or_regular(f, p.font), p.col, 0, nullptr, p.prefix_off, 1, 0);
    size_t off = p.base;
    for (size_t k = 0; k < p.nspans; k++) {
        const N_MARKDOWN_INLINE &s = p.spans[k];
        const char *text = s.text ? s.text : "";
        const size_t tl = strlen(text);
        const int style = s.style | p.flags;
        const char *link = span_link(s, style);
        const int strike = style & N_MD_STRIKETHROUGH;
        const int nl = p.one_line ? 0 : ((style & N_MD_CODE) || p.keep_nl);
        if (style & N_MD_IMAGE) {
            ALLEGRO_FONT *font = p.font ? p.font : md_font_for(f, style | N_MD_ITALIC);
            const int col = (style & N_MD_LINK) ? COL_LINK : (style & N_MD_CODE) ? COL_CODE : COL_QUOTE;
            if (tl == 0) {
                md_build_seg(sk, "[image]", 7, font, col, strike, link, off, 1, 0);
            } else {
                md_build_seg(sk, "[image: ", 8, font, col, strike, link, off, 1, 0);
                md_build_seg(sk, text, tl, font, col, strike, link, off, 0, nl);
                // the closing bracket stands after the alt text, so a click on it lands there
                md_build_seg(sk, "]", 1, font, col, strike, link, off + tl, 1, 0);
            }
        } else {
            ALLEGRO_FONT *font = p.font ? p.font : md_font_for(f, style);
            const int col = (style & N_MD_LINK) ? COL_LINK : (style & N_MD_CODE) ? COL_CODE : p.col;
            md_build_seg(sk, text, tl, font, col, strike, link, off, 0, nl);
        }
        off += tl;
    }
    p.end_off = off;
}

// Grows the scratch arrays (atoms and their wrap mirror, together).
bool reserve(MdState &S, size_t n) {
    if (n <= S.cap) return true;
    size_t c = std::max<size_t>(n, S.cap * 2);
    N_GUI_MD_ATOM *a = n_calloc(a, c, N_GUI_MD_ATOM);
    N_WRAP_ITEM *w = n_calloc(w, c, N_WRAP_ITEM);
    if (!a || !w) {
        free(a);
        free(w);
        return false;
    }
    free(S.atoms);
    free(S.items);
    S.atoms = a, S.items = w, S.cap = c;
    return true;
}

void md_draw_run(const N_GUI_MD_STYLE *st, ALLEGRO_FONT *font, int col, int strike, const char *text, size_t len,
                 float x, float y, float w) {
    const ALLEGRO_COLOR c = md_col(st, col);
    n_gui_draw_text_n(font, c, x, y, 0, text, len);
    if (strike) {
        const float asc = static_cast<float>(al_get_font_ascent(font));
        const float ly = y + 0.66f * asc;
        al_draw_line(x, ly, x + w, ly, c, asc > 14 ? asc / 14 : 1);
    }
}

// Draws atoms [s, e) from x: neighbours of one font, colour and strike bit
// make one text call. With a baseline font, each run moves down so that its
// baseline meets that font's. Returns the end x.
float md_draw_atoms(const N_GUI_MD_STYLE *st, const N_GUI_MD_ATOM *a, size_t s, size_t e, float x, float y,
                    ALLEGRO_FONT *baseline) {
    char buf[MD_RUN_MAX + 1];
    for (size_t i = s; i < e;) {
        if (a[i].nbytes == 0) {
            x += a[i].width;
            i++;
            continue;
        }
        size_t len = 0, j = i;
        float w = 0;
        while (j < e && a[j].nbytes > 0 && a[j].font == a[i].font && a[j].col == a[i].col &&
               a[j].strike == a[i].strike && len + a[j].nbytes <= MD_RUN_MAX) {
            memcpy(buf + len, a[j].bytes, a[j].nbytes);
            len += a[j].nbytes;
            w += a[j].width;
            j++;
        }
        float ry = y;
        if (baseline)
            ry += static_cast<float>(al_get_font_ascent(baseline) - al_get_font_ascent(a[i].font));
        md_draw_run(st, a[i].font, a[i].col, a[i].strike, buf, len, x, ry, w);
        x += w;
        i = j;
    }
    return x;
}

void md_copy_link(MdState &S, const char *url) {
    if (!S.out || S.out_size == 0) {
        S.hit = 1;
        return;
    }
    // a target that does not fit is refused whole: a cut URL leads elsewhere
    if (strlen(url) >= S.out_size) {
        S.out[0] = '\0';
        return;
    }
    snprintf(S.out, S.out_size, "%s", url);
    S.hit = 1;
}

// One line of a paragraph: atoms [s, e), its index in the paragraph and its width.
void md_flush_line(MdState &S, const Para &p, size_t s, size_t e, size_t count, size_t index, float lw) {
    float lx = p.x;
    if (p.align == 1) lx += (p.w - lw) / 2;
    else if (p.align == 2) lx += p.w - lw;
    lx = std::max(lx, p.x);
    const float top = p.y + static_cast<float>(index) * p.lh;
    const N_GUI_MD_ATOM *a = S.atoms;
    switch (S.mode) {
    case MD_DRAW: {
        if (S.sel_lo < S.sel_hi) {
            float ax = lx;
            for (size_t i = s; i < e; i++) {
                if (a[i].width > 0 && a[i].off >= S.sel_lo && a[i].off < S.sel_hi)
                    al_draw_filled_rectangle(ax, top, ax + a[i].width, top + p.lh, S.sel_col);
                ax += a[i].width;
            }
        }
        (void)md_draw_atoms(S.st, a, s, e, lx, top, nullptr);
        break;
    }
    case MD_LINK: {
        float ax = lx;
        for (size_t i = s; i < e; i++) {
            if (a[i].link && S.px >= ax && S.px < ax + a[i].width && S.py >= top && S.py < top + p.lh)
                md_copy_link(S, a[i].link);
            ax += a[i].width;
        }
        break;
    }
    case MD_OFFSET: {
        float dy = 0, dx = 0;
        if (S.py < top) dy = top - S.py;
        else if (S.py >= top + p.lh) dy = S.py - (top + p.lh) + 0.001f;
        if (S.px < lx) dx = lx - S.px;
        else if (S.px > lx + lw) dx = S.px - (lx + lw);
        if (S.have_best && (S.best_dy < dy || (S.best_dy == dy && S.best_dx <= dx))) break;
        S.have_best = 1, S.best_dy = dy, S.best_dx = dx;
        S.best_off = e < count ? a[e].off : p.end_off;
        float ax = lx;
        for (size_t i = s; i < e; i++) {
            if (ax + a[i].width / 2 > S.px) {
                S.best_off = a[i].off;
                break;
            }
            ax += a[i].width;
        }
        break;
    }
    default: break;
    }
}

struct LineCtx {
    MdState *S;
    size_t count;
};

void line_cb(size_t s, size_t e, size_t index, void *user, double width) {
    auto *lc = static_cast<LineCtx *>(user);
    lc->S->lines_seen++;
    md_flush_line(*lc->S, *lc->S->cur, s, e, lc->count, index, static_cast<float>(width));
}

// One paragraph (or heading, list item, quote or cell); returns its height
// (lines x line height). An empty paragraph, or one whose atoms cannot be
// had, takes one line.
float md_flow(MdState &S, Para &p) {
    Sink count;
    md_para_atoms(S.f, p, count);
    if (!reserve(S, count.n)) return p.lh;
    Sink sk{S.atoms, 0, count.n};
    md_para_atoms(S.f, p, sk);
    const size_t n = sk.n;
    for (size_t i = 0; i < n; i++) S.items[i] = N_WRAP_ITEM{S.atoms[i].width, S.atoms[i].brk};
    const double maxw = std::max(1.0f, p.w);
    if (S.mode == MD_HEIGHT) return static_cast<float>(n_wrap_layout(S.items, n, nullptr, nullptr, maxw)) * p.lh;
    LineCtx lc{&S, n};
    S.cur = &p;
    S.lines_seen = 0;
    const size_t lines = n ? n_wrap_layout(S.items, n, line_cb, &lc, maxw) : 1;
    // lines the engine counts but does not hand over: an empty paragraph, and the
    // empty line after a final forced break
    for (size_t l = S.lines_seen; l < lines; l++) md_flush_line(S, p, n, n, n, l, 0);
    return static_cast<float>(lines) * p.lh;
}

// Flow height without its work, for what must be drawn under the text.
float md_flow_height(MdState &S, Para &p) {
    const int mode = S.mode;
    S.mode = MD_HEIGHT;
    const float h = md_flow(S, p);
    S.mode = mode;
    return h;
}

size_t spans_len(const N_MARKDOWN_INLINE_LIST &l) {
    size_t n = 0;
    for (size_t i = 0; i < l.count; i++) n += l.spans[i].text ? strlen(l.spans[i].text) : 0;
    return n;
}

float span_width(const N_GUI_MD *f, const N_MARKDOWN_INLINE &s, int flags) {
    const int style = s.style | flags;
    const char *text = s.text ? s.text : "";
    const size_t tl = strlen(text);
    if (style & N_MD_IMAGE) {
        ALLEGRO_FONT *font = md_font_for(f, style | N_MD_ITALIC);
        if (tl == 0) return md_text_width(font, "[image]", 7);
        return md_text_width(font, "[image: ", 8) + md_text_width(font, text, tl) + md_text_width(font, "]", 1);
    }
    return md_text_width(md_font_for(f, style), text, tl);
}

// A rule one pixel high on the pixel row holding y: a line on the row's edge
// would smear over two rows at half strength.
void hline(MdState &S, float x0, float x1, float y) {
    const float row = std::floor(y) + 0.5f;
    if (S.mode == MD_DRAW) al_draw_line(x0, row, x1, row, S.st->rule_color, 1);
}

// A table at (left, top) with width avail; returns its height. `g` is the
// plain offset of its first cell and comes back after its last.
float md_table(MdState &S, const N_MARKDOWN_BLOCK &b, float left, float top, float avail, float L, size_t &g) {
    const N_GUI_MD_STYLE *st = S.st;
    const size_t c = b.columns, cells = b.items ? b.item_count : 0;
    size_t cell_off[N_MD_MAX_ITEMS + 1];
    const size_t nc = std::min(cells, N_MD_MAX_ITEMS);
    size_t o = g;
    for (size_t i = 0; i < nc; i++) {
        if (i) o++;  // the tab or line feed between cells
        cell_off[i] = o;
        o += spans_len(b.items[i]);
    }
    g = o;
    if (c == 0 || nc < c) return 0;
    const size_t rows = nc / c, cols = std::min(c, MD_TABLE_COLS);
    float cw[MD_TABLE_COLS] = {};
    float sum = 0;
    for (size_t col = 0; col < cols; col++) {
        float nat = 0;
        for (size_t r = 0; r < rows; r++) {
            const N_MARKDOWN_INLINE_LIST &cell = b.items[r * c + col];
            float w = 0;
            for (size_t k = 0; k < cell.count; k++) w += span_width(S.f, cell.spans[k], r == 0 ? N_MD_BOLD : 0);
            nat = std::max(nat, w);
        }
        cw[col] = nat + 2 * st->code_pad;
        sum += cw[col];
    }
    if (sum > avail) {
        // Proportional shares add up to avail exactly, so the shrunk table is
        // too wide precisely when a column was raised to the minimum; asking
        // that, not the float sum, keeps rounding from forcing equal columns.
        bool raised = false;
        for (size_t col = 0; col < cols; col++) {
            const float share = avail / sum * cw[col];
            raised |= st->table_min_col_w > share;
            cw[col] = std::max(st->table_min_col_w, share);
        }
        if (raised)
            for (size_t col = 0; col < cols; col++) cw[col] = avail / static_cast<float>(cols);
    }
    float total_w = 0;
    for (size_t col = 0; col < cols; col++) total_w += cw[col];
    float T = 0;
    for (size_t r = 0; r < rows; r++) {
        float rh = 0, cx = left;
        for (size_t col = 0; col < cols; col++) {
            Para p;
            p.spans = b.items[r * c + col].spans;
            p.nspans = b.items[r * c + col].count;
            p.base = cell_off[r * c + col];
            p.flags = r == 0 ? N_MD_BOLD : 0;
            p.keep_nl = st->keep_newlines;
            p.x = cx + st->code_pad;
            p.y = top + T;
            p.w = cw[col] - 2 * st->code_pad;
            p.lh = L;
            p.align = b.aligns ? b.aligns[col] : 0;
            rh = std::max(rh, md_flow(S, p));
            cx += cw[col];
        }
        T += rh;
        if (r == 0) {
            hline(S, left, left + total_w, top + T + 1);
            T += MD_RULE_GAP;
        }
    }
    return T;
}

// The engine: lays the document out at (x, y) with width W in S's mode and
// returns its height. `end` receives the plain offset after the last block.
float md_run(MdState &S, const char *text, float x, float y, float W, size_t *end) {
    const N_GUI_MD_STYLE *st = S.st;
    N_MARKDOWN doc;
    n_markdown_parse_ex(text, strlen(text), st->parse_flags, &doc);
    const float L = static_cast<float>(al_get_font_line_height(S.f->regular));
    float T = 0;
    size_t g = 0;
    for (size_t bi = 0; bi < doc.count; bi++) {
        const N_MARKDOWN_BLOCK &b = doc.blocks[bi];
        const float top = y + T;
        const float i = std::min(static_cast<float>(std::max(b.depth, 0)) * st->indent, W / 2);
        const float left = x + i, avail = W - i;
        g += static_cast<size_t>(n_markdown_plain_sep(&doc, bi));
        Para p;
        p.keep_nl = st->keep_newlines;
        p.lh = L;
        p.base = g;
        switch (b.type) {
        case N_MD_QUOTE: {
            p.spans = b.inl.spans, p.nspans = b.inl.count;
            p.x = left + st->indent, p.y = top, p.w = avail - st->indent, p.col = COL_QUOTE;
            const float h = md_flow(S, p);
            if (S.mode == MD_DRAW) al_draw_filled_rectangle(left, top, left + 2, top + h, st->quote_color);
            T += h;
            g = p.end_off;
            break;
        }
        case N_MD_CODE_BLOCK: {
            N_MARKDOWN_INLINE code{b.code ? b.code : const_cast<char *>(""), nullptr, N_MD_CODE};
            p.spans = &code, p.nspans = 1;
            p.font = or_regular(S.f, S.f->mono);
            p.lh = static_cast<float>(al_get_font_line_height(p.font));
            p.col = COL_CODE, p.keep_nl = 1;
            // the padding stands inside the block's own band, above and below
            // the text, so nothing is drawn above its top
            p.x = left + st->code_pad, p.y = top + st->code_pad, p.w = avail - 2 * st->code_pad;
            float h;
            if (S.mode == MD_DRAW) {
                h = md_flow_height(S, p);
                al_draw_filled_rectangle(left, top, left + avail, top + h + 2 * st->code_pad, st->code_bg);
            }
            h = md_flow(S, p);
            T += h + 2 * st->code_pad;
            g = p.end_off;
            break;
        }
        case N_MD_BULLET_LIST:
        case N_MD_ORDERED_LIST: {
            for (size_t k = 0; b.items && k < b.item_count; k++) {
                char marker[40];
                if (b.type == N_MD_BULLET_LIST) snprintf(marker, sizeof marker, "-  ");
                else snprintf(marker, sizeof marker, "%ld. ", static_cast<long>(k) + std::max(1L, b.number));
                char plain[64 + 2 * N_MD_MAX_DEPTH];
                Para it;
                it.keep_nl = st->keep_newlines;
                it.lh = L;
                it.prefix = marker;
                it.prefix_off = g;
                g += static_cast<size_t>(n_markdown_plain_marker(&b, k, plain, sizeof plain));
                it.base = g;
                it.spans = b.items[k].spans, it.nspans = b.items[k].count;
                it.x = left + st->indent, it.y = y + T, it.w = avail - st->indent;
                T += md_flow(S, it);
                g = it.end_off + (k + 1 < b.item_count ? 1 : 0);
            }
            break;
        }
        case N_MD_HEADING: {
            ALLEGRO_FONT *hf = b.level <= 1 ? S.f->h1 : b.level == 2 ? S.f->h2 : S.f->h3;
            if (!hf) hf = or_regular(S.f, S.f->bold);
            p.spans = b.inl.spans, p.nspans = b.inl.count;
            p.font = hf, p.lh = static_cast<float>(al_get_font_line_height(hf));
            p.x = left, p.y = top, p.w = avail, p.col = COL_HEADING;
            const float h = md_flow(S, p);
            T += h;
            if (b.level <= 2) {
                hline(S, left, left + avail, top + h + 1);
                T += MD_RULE_GAP;
            }
            g = p.end_off;
            break;
        }
        case N_MD_TABLE: T += md_table(S, b, left, top, avail, L, g); break;
        case N_MD_RULE:
            hline(S, left, left + avail, top + L / 2);
            T += L;
            g += 3;
            break;
        default: {
            p.spans = b.inl.spans, p.nspans = b.inl.count;
            p.x = left, p.y = top, p.w = avail;
            T += md_flow(S, p);
            g = p.end_off;
            break;
        }
        }
        T += st->block_gap;
    }
    const float h = doc.count ? T - st->block_gap : 0;
    n_markdown_free(&doc);
    free(S.atoms);
    free(S.items);
    S.atoms = nullptr, S.items = nullptr, S.cap = 0;
    if (end) *end = g;
    return h;
}

bool usable(const N_GUI_MD *f, const N_GUI_MD_STYLE *st) { return f && f->regular && st; }

// Width within what layout and centring can sum; NaN reads as the narrowest.
float sane_width(float w) { return w >= 1 ? std::min(w, MD_WIDTH_MAX) : 1; }

bool finite_at(float x, float y) { return std::isfinite(x) && std::isfinite(y); }

float run_mode(MdState &S, const char *text, float x, float y, float width, size_t *end = nullptr) {
    return md_run(S, text ? text : "", x, y, sane_width(width), end);
}

/* ---- one line ---- */

void md_line_push(const N_GUI_MD *f, Sink &sk, const char *text, int col) {
    md_build_seg(sk, text, strlen(text), f->regular, col, 0, nullptr, 0, 1, 0);
}

void md_line_inline(const N_GUI_MD *f, Sink &sk, const N_MARKDOWN_INLINE_LIST &l, int col, ALLEGRO_FONT *font) {
    Para p;
    p.spans = l.spans, p.nspans = l.count, p.col = col, p.font = font, p.one_line = 1;
    md_para_atoms(f, p, sk);
}

// The document as one row of atoms; with no array in the sink, its byte bound.
void md_line_doc(const N_GUI_MD *f, const N_MARKDOWN &doc, Sink &sk) {
    bool first = true;
    auto para = [&]() {
        if (!first) md_line_push(f, sk, " ", COL_TEXT);
        first = false;
    };
    for (size_t bi = 0; bi < doc.count; bi++) {
        const N_MARKDOWN_BLOCK &b = doc.blocks[bi];
        switch (b.type) {
        case N_MD_RULE: break;
        case N_MD_QUOTE: para(), md_line_inline(f, sk, b.inl, COL_QUOTE, nullptr); break;
        case N_MD_HEADING: para(), md_line_inline(f, sk, b.inl, COL_HEADING, nullptr); break;
        case N_MD_CODE_BLOCK: {
            para();
            N_MARKDOWN_INLINE code{b.code ? b.code : const_cast<char *>(""), nullptr, N_MD_CODE};
            const N_MARKDOWN_INLINE_LIST l{&code, 1};
            md_line_inline(f, sk, l, COL_CODE, or_regular(f, f->mono));
            break;
        }
        case N_MD_BULLET_LIST:
        case N_MD_ORDERED_LIST:
            for (size_t k = 0; b.items && k < b.item_count; k++) para(), md_line_inline(f, sk, b.items[k], COL_TEXT, nullptr);
            break;
        case N_MD_TABLE:
            para();
            for (size_t k = 0; b.items && k < b.item_count; k++) {
                if (k) md_line_push(f, sk, " | ", COL_TEXT);
                md_line_inline(f, sk, b.items[k], COL_TEXT, nullptr);
            }
            break;
        default: para(), md_line_inline(f, sk, b.inl, COL_TEXT, nullptr); break;
        }
    }
}

// The one-line atoms of a text (caller frees); none when there are none or
// they cannot be had.
N_GUI_MD_ATOM *md_line_atoms(const N_GUI_MD *f, const N_GUI_MD_STYLE *st, const char *text, size_t *n) {
    *n = 0;
    N_MARKDOWN doc;
    n_markdown_parse_ex(text ? text : "", text ? strlen(text) : 0, st->parse_flags, &doc);
    Sink count;
    md_line_doc(f, doc, count);
    N_GUI_MD_ATOM *a = count.n ? n_calloc(a, count.n, N_GUI_MD_ATOM) : nullptr;
    if (a) {
        Sink sk{a, 0, count.n};
        md_line_doc(f, doc, sk);
        *n = sk.n;
    }
    n_markdown_free(&doc);
    if (*n == 0) {
        free(a);
        return nullptr;
    }
    return a;
}

bool font_has(ALLEGRO_FONT *font, int cp) {
    const int ranges = al_get_font_ranges(font, 0, nullptr);
    if (ranges <= 0) return false;
    int *r = n_calloc(r, static_cast<size_t>(ranges) * 2, int);
    if (!r) return false;
    const int got = al_get_font_ranges(font, ranges, r);
    bool has = false;
    for (int i = 0; i < got && !has; i++) has = cp >= r[2 * i] && cp <= r[2 * i + 1];
    free(r);
    return has;
}

}  // namespace

/* ---- public entry points ---- */

float n_gui_md_height(const N_GUI_MD *fonts, const N_GUI_MD_STYLE *style, const char *text, float width) {
    if (!usable(fonts, style)) return 0;
    MdState S{fonts, style, MD_HEIGHT};
    return run_mode(S, text, 0, 0, width);
}

float n_gui_md_draw_ex(const N_GUI_MD *fonts, const N_GUI_MD_STYLE *style, const char *text, size_t sel_a, size_t sel_b,
                       float x, float y, float width, ALLEGRO_COLOR selection) {
    if (!usable(fonts, style) || !finite_at(x, y)) return 0;
    MdState S{fonts, style, MD_DRAW};
    S.sel_lo = std::min(sel_a, sel_b), S.sel_hi = std::max(sel_a, sel_b), S.sel_col = selection;
    return run_mode(S, text, x, y, width);
}

float n_gui_md_draw(const N_GUI_MD *fonts, const N_GUI_MD_STYLE *style, const char *text, float x, float y, float width) {
    return n_gui_md_draw_ex(fonts, style, text, 0, 0, x, y, width, ALLEGRO_COLOR{});
}

int n_gui_md_link_at(const N_GUI_MD *fonts, const N_GUI_MD_STYLE *style, const char *text, char *out, size_t out_size,
                     float x, float y, float width, float px, float py) {
    if (out && out_size) out[0] = '\0';
    if (!usable(fonts, style) || !finite_at(x, y)) return 0;
    MdState S{fonts, style, MD_LINK};
    S.out = out, S.out_size = out_size, S.px = px, S.py = py;
    (void)run_mode(S, text, x, y, width);
    return S.hit;
}

size_t n_gui_md_offset_at(const N_GUI_MD *fonts, const N_GUI_MD_STYLE *style, const char *text, float x, float y,
                          float width, float px, float py) {
    if (!usable(fonts, style) || !finite_at(x, y)) return 0;
    MdState S{fonts, style, MD_OFFSET};
    S.px = px, S.py = py;
    size_t end = 0;
    const float h = run_mode(S, text, x, y, width, &end);
    // below the text is its end even when no line qualified (a lone rule)
    if (py < y) return 0;
    if (py >= y + h) return end;
    return S.have_best ? S.best_off : 0;
}

float n_gui_md_line_width(const N_GUI_MD *fonts, const N_GUI_MD_STYLE *style, const char *text) {
    if (!usable(fonts, style)) return 0;
    size_t n;
    N_GUI_MD_ATOM *a = md_line_atoms(fonts, style, text, &n);
    float w = 0;
    for (size_t i = 0; i < n; i++) w += a[i].width;
    free(a);
    return w;
}

float n_gui_md_draw_line(const N_GUI_MD *fonts, const N_GUI_MD_STYLE *style, const char *text, float x, float y,
                         float max_w) {
    if (!usable(fonts, style) || !finite_at(x, y)) return 0;
    size_t n;
    N_GUI_MD_ATOM *a = md_line_atoms(fonts, style, text, &n);
    if (!a) return 0;
    float total = 0;
    for (size_t i = 0; i < n; i++) total += a[i].width;
    size_t keep = n;
    const char *ell = nullptr;
    float e = 0;
    if (max_w > 0 && total > max_w) {
        ell = font_has(fonts->regular, 0x2026) ? "\xE2\x80\xA6" : "...";
        e = _text_w(fonts->regular, ell);
        if (max_w < e) {
            free(a);
            return 0;
        }
        float acc = 0;
        keep = 0;
        while (keep < n && acc + a[keep].width + e <= max_w) acc += a[keep++].width;
        while (keep > 0 && a[keep - 1].brk == N_WRAP_BREAK) keep--;
    }
    float end = md_draw_atoms(style, a, 0, keep, x, y, fonts->regular);
    free(a);
    if (ell) {
        n_gui_draw_text(fonts->regular, style->text_color, end, y, 0, ell);
        end += e;
    }
    return end - x;
}
