// One-line previews: a message's markdown flattened onto one line of atoms
// (styles, links, references and emoji kept, blocks joined by spaces), cut
// with "…" to a width. Atoms are built chunk by chunk and building stops
// once the width is passed, so a long message costs what the width shows.
#include "ui_md_internal.h"

#include "n_gui_text.h"
#include "quorvane_crypto.h"
#include "quorvane_md.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr char ELLIPSIS[] = "\xE2\x80\xA6";  // "…"
constexpr size_t FIRST_CAPACITY = 128;       // atoms
constexpr float NO_LIMIT = 1e30f;

// The line being built, local to one call.
struct Line {
    const ui_md_fonts *fonts;
    const quorvane_emoji_cache *cache;
    ui_md_atom *atoms = nullptr;
    size_t count = 0, cap = 0;
    float total = 0, limit = NO_LIMIT, line_h = 0;
    bool full = false;   // the limit has been passed: further text is ignored
    bool error = false;  // an allocation failed: further text is ignored
    ~Line() { free(atoms); }
};

bool grow(Line &l, size_t need) {
    if (need <= l.cap) return true;
    size_t cap = l.cap ? l.cap : FIRST_CAPACITY;
    while (cap < need) cap *= 2;
    void *p = realloc(l.atoms, cap * sizeof(ui_md_atom));
    if (!p) return false;
    l.atoms = static_cast<ui_md_atom *>(p);
    l.cap = cap;
    return true;
}

// Appends text[0, len) chunk by chunk with the style of `seg`, control bytes
// as spaces so that line breaks flatten.
void md_line_seg(Line &l, md_seg seg, const char *text, size_t len) {
    seg.fonts = l.fonts;
    seg.line_h = l.line_h;
    seg.keep_source = 0;  // the chunk is a temporary copy
    char chunk[UI_MD_CHUNK_MAX];
    while (len > 0 && !l.full && !l.error) {
        const size_t n = md_line_chunk(text, len);
        for (size_t i = 0; i < n; i++) chunk[i] = static_cast<unsigned char>(text[i]) < 32 ? ' ' : text[i];
        if (!grow(l, l.count + n)) {
            l.error = true;
            return;
        }
        const size_t before = l.count;
        l.count = md_build_seg(seg, chunk, n, l.atoms, l.count, l.cap);
        for (size_t i = before; i < l.count; i++) l.total += l.atoms[i].width;
        if (l.total > l.limit) l.full = true;
        text += n, len -= n;
    }
}

// The line walk's callback: how each kind of piece becomes atoms.
void md_line_piece(void *user, const char *text, int style, const char *url, int kind) {
    Line &l = *static_cast<Line *>(user);
    if (l.full || l.error || !text) return;
    const bool link = (style & N_MD_LINK) && url, code = style & N_MD_CODE;
    md_seg seg{};
    seg.cache = kind == QV_MD_PIECE_CODE ? nullptr : l.cache;
    seg.font = kind == QV_MD_PIECE_SEP       ? l.fonts->regular
               : kind == QV_MD_PIECE_HEADING ? md_font_for(l.fonts, style | N_MD_BOLD)
                                             : md_font_for(l.fonts, style);
    seg.kind = link ? UI_MD_LINK : kind == QV_MD_PIECE_QUOTE ? UI_MD_DIMMED : UI_MD_PLAIN;
    seg.link = link ? url : nullptr;
    seg.strike = (style & N_MD_STRIKETHROUGH) ? 1 : 0;
    seg.refs = kind != QV_MD_PIECE_SEP && !code && !link;
    md_line_seg(l, seg, text, strlen(text));
}

}  // namespace

size_t md_line_chunk(const char *text, size_t len) {
    if (len <= UI_MD_CHUNK_WHOLE) return len;
    for (size_t i = UI_MD_CHUNK_WHOLE - 1; i <= UI_MD_CHUNK_MAX - 2; i++) {
        if (i >= len) return len;  // the piece ended before a space
        if (text[i] == ' ') return i + 1;
    }
    if (len <= UI_MD_CHUNK_MAX) return len;
    size_t end = UI_MD_CHUNK_MAX;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end--;
    return end > 0 ? end : UI_MD_CHUNK_MAX;
}

namespace {

// Draws the built line, cut with "…" when it passed a given width; the width drawn.
float finish(const Line &l, const uint8_t colour[3], float x, float y, float max_w, const ui_emoji_renderer *renderer) {
    const md_clip_guard clip;
    if (!(max_w > 0) || l.total <= max_w) {
        if (clip.ok) md_flush_line(l.atoms, 0, l.count, x, y, l.line_h, colour, renderer);
        return l.total;
    }
    ALLEGRO_FONT *font = l.fonts->regular;
    const float e = _text_w_n(font, ELLIPSIS, sizeof ELLIPSIS - 1);
    if (e > max_w) return 0;
    size_t keep = 0;
    float kept = 0;
    while (keep < l.count && kept + l.atoms[keep].width + e <= max_w) kept += l.atoms[keep++].width;
    while (keep > 0 && (l.atoms[keep - 1].flags & UI_MD_SPACE)) keep--;
    kept = 0;  // summed again in drawing order, so that "…" starts where the drawn run ends
    for (size_t i = 0; i < keep; i++) kept += l.atoms[i].width;
    if (!clip.ok) return kept + e;
    md_flush_line(l.atoms, 0, keep, x, y, l.line_h, colour, renderer);
    if (ui_box_ok(x + kept, y, e, l.line_h))
        n_gui_draw_text_n(font, al_map_rgb(colour[0], colour[1], colour[2]), x + kept, y, ALLEGRO_ALIGN_LEFT, ELLIPSIS,
                          sizeof ELLIPSIS - 1);
    return kept + e;
}

// The line of PREFIX and TEXT as it is drawn, built as far as the limit;
// link targets of its atoms point into DOC until it is freed.
void build(Line &l, const ui_md_fonts *fonts, const quorvane_emoji_cache *cache, const char *prefix, const char *text, int md,
           N_MARKDOWN *doc) {
    l.fonts = fonts, l.cache = cache;
    l.line_h = ui_line_h(fonts->regular);
    if (prefix && prefix[0]) {
        md_seg seg{};
        seg.cache = cache, seg.font = fonts->regular;
        md_line_seg(l, seg, prefix, strlen(prefix));
    }
    if (text && text[0]) {
        if (md) {
            n_markdown_parse_ex(text, strlen(text), QV_MD_FLAGS, doc);
            quorvane_md_line_walk(doc, md_line_piece, &l);
        } else {
            md_line_piece(&l, text, 0, nullptr, QV_MD_PIECE_TEXT);
        }
    }
}

unsigned char fold(char c) { return static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c))); }

}  // namespace

float ui_md_draw_line(const ui_md_fonts *fonts, uint8_t r, uint8_t g, uint8_t b, const char *prefix, const char *text,
                      float x, float y, float max_w, int md, const quorvane_emoji_cache *cache,
                      const ui_emoji_renderer *renderer) {
    if (!fonts || !fonts->regular) return 0;
    Line l;
    if (max_w > 0) l.limit = max_w;
    N_MARKDOWN doc{};  // link targets of the atoms point into it until they are drawn
    build(l, fonts, cache, prefix, text, md, &doc);
    const uint8_t colour[3] = {r, g, b};
    const float w = finish(l, colour, x, y, max_w, renderer);
    n_markdown_free(&doc);
    return w;
}

namespace {

// Where QUERY first stands among the atoms of L: see ui_md_line_find.
int find_in(const Line &l, const char *query, float *x0, float *x1) {
    if (!query || !query[0]) return 0;
    const size_t n = strlen(query);
    // each atom's bytes as drawn; an emoji matches nothing
    float start = 0;
    for (size_t i = 0; i < l.count; start += l.atoms[i++].width) {
        size_t a = i, off = 0, q = 0;
        float end = start;
        while (q < n && a < l.count) {
            const ui_md_atom &at = l.atoms[a];
            if (at.bytes == 0 || fold(at.text[off]) != fold(query[q])) break;
            q++;
            if (++off == at.bytes) end += at.width, off = 0, a++;
        }
        if (q == n && off == 0) {
            if (x0) *x0 = start;
            if (x1) *x1 = end;
            return 1;
        }
    }
    return 0;
}

}  // namespace

int ui_md_line_find(const ui_md_fonts *fonts, const char *text, int md, const quorvane_emoji_cache *cache, const char *query,
                    float *x0, float *x1) {
    if (!fonts || !fonts->regular || !query || !query[0]) return 0;
    Line l;
    N_MARKDOWN doc{};
    build(l, fonts, cache, nullptr, text, md, &doc);
    n_markdown_free(&doc);
    return find_in(l, query, x0, x1);
}

/* ---- a line laid out once ---- */

struct ui_md_line_built {
    ui_md_fonts fonts;  // the line's own copy: its Line points here
    Line line;
};

ui_md_line_built *ui_md_line_build(const ui_md_fonts *fonts, const char *text, int md, const quorvane_emoji_cache *cache) {
    if (!fonts || !fonts->regular) return nullptr;
    auto *b = new (std::nothrow) ui_md_line_built();
    if (!b) return nullptr;
    b->fonts = *fonts;
    N_MARKDOWN doc{};
    build(b->line, &b->fonts, cache, nullptr, text, md, &doc);
    n_markdown_free(&doc);
    // link targets pointed into the parsed text just freed, or into a
    // reference's answer that lived only for the build: drawing and finding
    // never read them
    for (size_t i = 0; i < b->line.count; i++) b->line.atoms[i].link = nullptr;
    if (b->line.error) ui_md_line_free(&b);
    return b;
}

float ui_md_line_draw_built(const ui_md_line_built *l, uint8_t r, uint8_t g, uint8_t b, float x, float y, float max_w,
                            const ui_emoji_renderer *renderer) {
    if (!l) return 0;
    const uint8_t colour[3] = {r, g, b};
    return finish(l->line, colour, x, y, max_w, renderer);
}

int ui_md_line_find_built(const ui_md_line_built *l, const char *query, float *x0, float *x1) {
    return l ? find_in(l->line, query, x0, x1) : 0;
}

void ui_md_line_free(ui_md_line_built **l) {
    if (!l || !*l) return;
    Line &line = (*l)->line;
    if (line.atoms) quorvane_cleanse(line.atoms, line.cap * sizeof(ui_md_atom));  // the message's characters
    delete *l;
    *l = nullptr;
}
