// Text measurement, wrapping and shortening for the toolkit. Widths of short
// strings come from one direct-mapped cache keyed by font, line height and
// the text's bytes, because the whole interface is redrawn every frame and
// measures the same labels again and again.
#include "n_gui_text.h"
#include "n_gui_internal.h"
#include "n_log.h"
#include "n_markdown.h"
#include "n_wrap.h"

#include <openssl/crypto.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

/* ---- UTF-8 steps ---- */

size_t n_gui_utf8_step(unsigned char lead) {
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

// Lowest and highest second byte a lead allows (the rest are 80..BF): the
// ranges shut out overlongs, surrogates and code points past U+10FFFF.
static bool second_ok(unsigned char lead, unsigned char b) {
    if (lead == 0xE0) return b >= 0xA0 && b <= 0xBF;
    if (lead == 0xED) return b >= 0x80 && b <= 0x9F;
    if (lead == 0xF0) return b >= 0x90 && b <= 0xBF;
    if (lead == 0xF4) return b >= 0x80 && b <= 0x8F;
    return (b & 0xC0) == 0x80;
}

// Bytes of a well-formed character for a lead byte; 0 for bytes no
// well-formed character starts with (80..C1, F5..FF).
static size_t lead_need(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xC2) return 0;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    if (lead < 0xF5) return 4;
    return 0;
}

// Bytes of the piece at s: a whole character (*whole set), else the longest
// start of one that could still have been well formed, at least one byte.
static size_t utf8_piece(const unsigned char *s, size_t len, bool *whole) {
    *whole = false;
    if (len == 0) return 0;
    const size_t need = lead_need(s[0]);
    if (need == 1) return *whole = true, 1;
    if (need == 0 || len < 2 || !second_ok(s[0], s[1])) return 1;
    size_t k = 2;
    while (k < need && k < len && (s[k] & 0xC0) == 0x80) k++;
    *whole = k == need;
    return k;
}

size_t n_gui_utf8_char(const char *text, size_t len) {
    bool whole;
    return text ? utf8_piece(reinterpret_cast<const unsigned char *>(text), len, &whole) : 0;
}

// Back over continuation bytes (a piece is at most 4 bytes), then forward by
// pieces from that lead: every byte that is not a continuation starts a
// piece, so the walk from one is in step with the walk from the start.
static bool word_byte(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x80 || u == '_' || (u >= '0' && u <= '9') || ((u | 0x20) >= 'a' && (u | 0x20) <= 'z');
}

size_t n_gui_word_left(const char *text, size_t len, size_t off) {
    if (!text) return 0;
    if (off > len) off = len;
    while (off > 0 && !word_byte(text[off - 1])) off--;
    while (off > 0 && word_byte(text[off - 1])) off--;
    return off;
}

size_t n_gui_word_right(const char *text, size_t len, size_t off) {
    if (!text) return 0;
    while (off < len && word_byte(text[off])) off++;
    while (off < len && !word_byte(text[off])) off++;
    return off > len ? len : off;
}

size_t n_gui_utf8_prev(const char *text, size_t len, size_t off) {
    if (!text || off == 0) return 0;
    if (off > len) off = len;
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    const size_t lo = off >= 4 ? off - 4 : 0;
    size_t lead = off;
    for (size_t i = off; i-- > lo;)
        if ((s[i] & 0xC0) != 0x80 || i == 0) {
            lead = i;
            break;
        }
    if (lead == off) return off - 1;  // four continuations before it: the last is a stray piece of its own
    for (size_t p = lead;;) {
        const size_t n = p + n_gui_utf8_char(text + p, len - p);
        if (n >= off) return p;
        p = n;
    }
}

size_t n_gui_utf8_floor(const char *text, size_t len, size_t off) {
    if (!text || off >= len) return len;
    if (off == 0) return 0;
    const size_t p = n_gui_utf8_prev(text, len, off);
    return p + n_gui_utf8_char(text + p, len - p) == off ? off : p;
}

size_t n_gui_utf8_valid_prefix(const char *text, size_t len) {
    if (!text) return 0;
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    size_t i = 0;
    while (i < len) {
        // plain ASCII, the bulk of most texts, eight bytes a step
        while (i + 8 <= len) {
            uint64_t w;
            memcpy(&w, s + i, 8);
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i == len) break;
        if (s[i] < 0x80) {
            i++;
            continue;
        }
        bool whole;
        const size_t n = utf8_piece(s + i, len - i, &whole);
        if (!whole) return i;
        i += n;
    }
    return len;
}

/* ---- well-formed text for the font library ---- */

static constexpr unsigned char REPLACEMENT[3] = {0xEF, 0xBF, 0xBD};  // U+FFFD

bool n_gui_invisible_cp(uint32_t cp) {
    return cp == 0x061C || cp == 0x180E || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x206F) || cp == 0xFEFF;
}

// Bytes of an invisible format character that starts at S (a whole one), else 0.
static size_t invisible_at(const unsigned char *s, size_t n) {
    uint32_t cp;
    if (n == 2 && (s[0] & 0xE0) == 0xC0) cp = (uint32_t)(s[0] & 0x1F) << 6 | (s[1] & 0x3F);
    else if (n == 3 && (s[0] & 0xF0) == 0xE0) cp = (uint32_t)(s[0] & 0x0F) << 12 | (uint32_t)(s[1] & 0x3F) << 6 | (s[2] & 0x3F);
    else return 0;
    return n_gui_invisible_cp(cp) ? n : 0;
}

// The well-formed text before its first invisible character: its length.
static size_t visible_prefix(const char *text, size_t len) {
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    for (size_t i = 0; i < len;) {
        // every one of them has a lead byte of D8, E1, E2 or EF
        if (s[i] < 0xD8) {
            i++;
            continue;
        }
        bool whole;
        const size_t n = utf8_piece(s + i, len - i, &whole);
        if (whole && invisible_at(s + i, n)) return i;
        i += n;
    }
    return len;
}

const ALLEGRO_USTR *n_gui_safe_ustr(N_GUI_SAFE_TEXT *st, const char *text, size_t len) {
    N_ASSERT(st, return nullptr);
    st->heap = nullptr;
    st->used = 0;
    if (!text) text = "", len = 0;
    const size_t valid = n_gui_utf8_valid_prefix(text, len);
    const size_t good = visible_prefix(text, valid);
    if (good == len) return al_ref_buffer(&st->info, text, len);
    // every malformed byte may become three
    const size_t room = len <= (SIZE_MAX - 1) / 3 ? 3 * len : 0;
    char *out = st->local;
    if (room > sizeof st->local) {
        st->heap = room ? n_calloc(st->heap, room, char) : nullptr;
        // without memory, the whole characters before the first fault
        if (!st->heap) return al_ref_buffer(&st->info, text, good);
        out = st->heap;
    }
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    size_t o = good;
    memcpy(out, text, good);
    for (size_t i = good; i < len;) {
        bool whole;
        const size_t n = utf8_piece(s + i, len - i, &whole);
        if (!whole) memcpy(out + o, REPLACEMENT, sizeof REPLACEMENT), o += sizeof REPLACEMENT;
        else if (!invisible_at(s + i, n)) memcpy(out + o, s + i, n), o += n;
        i += n;
    }
    st->used = o;
    return al_ref_buffer(&st->info, out, o);
}

void n_gui_safe_done(N_GUI_SAFE_TEXT *st) {
    // a text of nothing but invisible marks leaves an empty copy, which
    // may still be on the heap
    if (!st || (!st->used && !st->heap)) return;
    // the copy may be a revealed password's
    if (st->heap) {
        OPENSSL_cleanse(st->heap, st->used);
        free(st->heap);
    } else {
        OPENSSL_cleanse(st->local, st->used);
    }
    st->heap = nullptr;
    st->used = 0;
}

// Moves the text's left edge and top (X, Y, in the current transform's
// space) onto the nearest whole pixel of the target. Glyphs are sampled from
// their pages without filtering, and a quad half a pixel off the grid samples
// on texel edges: a GL rasteriser then rounds each glyph its own way, by the
// float error of where the glyph sits in its page, and a line of text comes
// out with glyphs raised, lowered or cut. Only for a transform without
// rotation or shear, whose pixels stay a grid.
static void snap_to_pixel(float *x, float *y) {
    const ALLEGRO_TRANSFORM *t = al_get_current_transform();
    if (!t || t->m[0][1] != 0 || t->m[1][0] != 0 || t->m[0][0] == 0 || t->m[1][1] == 0) return;
    const float dx = *x * t->m[0][0] + t->m[3][0], dy = *y * t->m[1][1] + t->m[3][1];
    *x = (floorf(dx + 0.5f) - t->m[3][0]) / t->m[0][0];
    *y = (floorf(dy + 0.5f) - t->m[3][1]) / t->m[1][1];
}

// Where a text drawn at (x, y) with FLAGS starts: centred and right-aligned
// text is placed by its left edge, which is what must sit on the grid.
static void place(ALLEGRO_FONT *font, const ALLEGRO_USTR *u, float *x, float *y, int flags) {
    if (flags & ALLEGRO_ALIGN_CENTRE) *x -= static_cast<float>(al_get_ustr_width(font, u)) / 2;
    else if (flags & ALLEGRO_ALIGN_RIGHT) *x -= static_cast<float>(al_get_ustr_width(font, u));
    snap_to_pixel(x, y);
}

#ifdef N_GUI_TEXT_CHECK
namespace {
struct text_check {
    int elide = 0;
    uint64_t faults = 0;
    FILE *log = nullptr;
    int boxes = 0;
    float box[N_GUI_TEXT_BOXES][2];  // in target pixels
};
thread_local text_check check;

void check_note(const char *kind, float a, float b, float box_a, float box_b, const char *text, size_t len) {
    check.faults++;
    if (!check.log) return;
    const int shown = static_cast<int>(len > 200 ? 200 : len);
    std::fprintf(check.log, "%s %.0f..%.0f in %.0f..%.0f: %.*s\n", kind, a, b, box_a, box_b, shown, text);
    std::fflush(check.log);
}

// The pen's extent in target pixels against the clip: a line that shows
// (it meets the clip's rows) must lie within its columns, a pixel of
// rounding either way allowed.
void check_box(ALLEGRO_FONT *font, const ALLEGRO_USTR *u, float x, float y, const char *text, size_t len) {
    if (check.elide) return;
    float x0 = x, y0 = y, x1 = x + static_cast<float>(al_get_ustr_width(font, u)),
          y1 = y + static_cast<float>(al_get_font_line_height(font));
    if (const ALLEGRO_TRANSFORM *t = al_get_current_transform()) {
        al_transform_coordinates(t, &x0, &y0);
        al_transform_coordinates(t, &x1, &y1);
    }
    int cx, cy, cw, ch;
    al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
    float l = static_cast<float>(cx), r = static_cast<float>(cx + cw);
    if (y1 <= static_cast<float>(cy) || y0 >= static_cast<float>(cy + ch)) return;  // scrolled out of sight
    if (check.boxes > 0 && check.boxes <= N_GUI_TEXT_BOXES) {
        l = fmaxf(l, check.box[check.boxes - 1][0]);
        r = fminf(r, check.box[check.boxes - 1][1]);
    }
    if (x0 >= l - 1 && x1 <= r + 1) return;
    check_note("clip", x0, x1, l, r, text, len);
}
}  // namespace

void n_gui_text_box_begin(float x0, float x1) {
    if (check.boxes++ >= N_GUI_TEXT_BOXES) return;  // deeper boxes are not held
    float y0 = 0, y1 = 0;
    if (const ALLEGRO_TRANSFORM *t = al_get_current_transform()) {
        al_transform_coordinates(t, &x0, &y0);
        al_transform_coordinates(t, &x1, &y1);
    }
    check.box[check.boxes - 1][0] = x0, check.box[check.boxes - 1][1] = x1;
}
void n_gui_text_box_end() {
    if (check.boxes > 0) check.boxes--;
}
void n_gui_text_check(ALLEGRO_FONT *font, float x, float y, int flags, const char *text, size_t len) {
    if (!font || !text || len == 0) return;
    N_GUI_SAFE_TEXT st;
    const ALLEGRO_USTR *u = n_gui_safe_ustr(&st, text, len);
    place(font, u, &x, &y, flags);
    check_box(font, u, x, y, text, len);
    n_gui_safe_done(&st);
}
void n_gui_text_elide_begin() { check.elide++; }
void n_gui_text_elide_end() {
    if (check.elide > 0) check.elide--;
}
void n_gui_text_check_cut(ALLEGRO_FONT *font, const char *text, size_t len, float room) {
    if (check.elide || !font || !text) return;
    const size_t measured = n_gui_utf8_cut(text, len, 512);  // enough to show it did not fit
    check_note("cut", 0, _text_w_n(font, text, measured), 0, room, text, len);
}
uint64_t n_gui_text_check_faults() { return check.faults; }
void n_gui_text_check_log(FILE *log) { check.log = log; }
#endif

void n_gui_draw_text_n(ALLEGRO_FONT *font, ALLEGRO_COLOR colour, float x, float y, int flags, const char *text,
                       size_t len) {
    if (!font || !text || len == 0) return;
    N_GUI_SAFE_TEXT st;
    const ALLEGRO_USTR *u = n_gui_safe_ustr(&st, text, len);
    place(font, u, &x, &y, flags);
    flags &= ~(ALLEGRO_ALIGN_CENTRE | ALLEGRO_ALIGN_RIGHT | ALLEGRO_ALIGN_INTEGER);
#ifdef N_GUI_TEXT_CHECK
    check_box(font, u, x, y, text, len);
#endif
    al_draw_ustr(font, colour, x, y, flags | ALLEGRO_ALIGN_LEFT, u);
    n_gui_safe_done(&st);
}

void n_gui_draw_text(ALLEGRO_FONT *font, ALLEGRO_COLOR colour, float x, float y, int flags, const char *text) {
    if (text) n_gui_draw_text_n(font, colour, x, y, flags, text, strlen(text));
}

static bool second_ok(unsigned char lead, unsigned char b);
static size_t lead_need(unsigned char lead);

// Kept length when buf[0..n) is followed by `next`: a character (or
// malformed piece, as n_gui_utf8_char steps) cut by the boundary is dropped
// whole.
static size_t cut_back(const char *buf, size_t n, unsigned char next) {
    if ((next & 0xC0) != 0x80) return n;
    // the piece holding `next` starts at most three bytes back
    size_t j = n;
    while (j > 0 && n - j < 3 && (static_cast<unsigned char>(buf[j - 1]) & 0xC0) == 0x80) j--;
    if (j == 0 || (static_cast<unsigned char>(buf[j - 1]) & 0xC0) == 0x80) return n;
    const size_t lead_at = j - 1;
    const auto lead = static_cast<unsigned char>(buf[lead_at]);
    const auto second = static_cast<unsigned char>(lead_at + 1 < n ? buf[lead_at + 1] : static_cast<char>(next));
    return lead_need(lead) > n - lead_at && second_ok(lead, second) ? lead_at : n;
}

size_t n_gui_utf8_cut(const char *text, size_t len, size_t max) {
    if (!text) return 0;
    if (len <= max) return len;
    return cut_back(text, max, static_cast<unsigned char>(text[max]));
}

size_t n_gui_copy_text(char *dst, size_t dst_size, const char *src, int strip_cr) {
    if (!dst || dst_size == 0) return 0;
    size_t n = 0;
    const char *p = src ? src : "";
    while (*p && n < dst_size - 1) {
        if (!(strip_cr && *p == '\r')) dst[n++] = *p;
        p++;
    }
    while (strip_cr && *p == '\r') p++;
    if (*p) n = cut_back(dst, n, static_cast<unsigned char>(*p));
    dst[n] = '\0';
    return n;
}

/* ---- measure cache ---- */

N_GUI_MEAS_SLOT _ngui_meas_cache[N_GUI_MEAS_SLOTS];
uint64_t _ngui_meas_hits, _ngui_meas_misses, _ngui_meas_direct, _ngui_meas_direct_bytes;
uint32_t _ngui_meas_clears;

uint32_t _ngui_meas_fnv1a(const char *text, size_t len) {
    uint32_t h = N_GUI_FNV_BASIS;
    for (size_t i = 0; i < len; i++) {
        h ^= static_cast<unsigned char>(text[i]);
        h *= N_GUI_FNV_PRIME;
    }
    return h;
}

uint32_t _ngui_meas_key(uint32_t text_hash, int32_t line_height) {
    return text_hash ^ (static_cast<uint32_t>(line_height) * N_GUI_MEAS_LH_MIX);
}

size_t _ngui_meas_set(uint32_t key) { return key & (N_GUI_MEAS_SLOTS - 2); }

static bool slot_holds(const N_GUI_MEAS_SLOT *s, ALLEGRO_FONT *font, int32_t lh, uint32_t key, const char *text,
                       size_t len) {
    return s->font == font && s->line_height == lh && s->hash == key && s->len == len && memcmp(s->text, text, len) == 0;
}

// Two ways per set: a direct-mapped table thrashes on the strings that happen
// to share a slot, a fifth of them on a 300-string frame, and each such miss
// costs a full measurement. The newer entry of a set survives a miss.
N_GUI_MEAS_SLOT *_ngui_meas_slot(ALLEGRO_FONT *font, const char *text, size_t len) {
    if (!font || !text || len >= N_GUI_MEAS_TEXT_MAX) return nullptr;
    const int32_t lh = al_get_font_line_height(font);
    const uint32_t key = _ngui_meas_key(_ngui_meas_fnv1a(text, len), lh);
    N_GUI_MEAS_SLOT *way = &_ngui_meas_cache[_ngui_meas_set(key)];
    for (int w = 0; w < 2; w++) {
        if (!slot_holds(&way[w], font, lh, key, text, len)) continue;
        _ngui_meas_hits++;
        way[w].recent = 1;
        way[1 - w].recent = 0;
        return &way[w];
    }
    _ngui_meas_misses++;
    const int w = !way[0].font ? 0 : (!way[1].font ? 1 : (way[0].recent ? 1 : 0));
    N_GUI_MEAS_SLOT *s = &way[w];
    s->font = font;
    s->line_height = lh;
    s->hash = key;
    s->len = static_cast<uint16_t>(len);
    memset(s->text, 0, sizeof s->text);
    memcpy(s->text, text, len);
    s->width_valid = 0;
    s->dims_valid = 0;
    s->recent = 1;
    way[1 - w].recent = 0;
    return s;
}

void n_gui_text_cache_clear() {
    // volatile stores so that the wipe of texts is not optimised away
    volatile unsigned char *p = reinterpret_cast<volatile unsigned char *>(_ngui_meas_cache);
    for (size_t i = 0; i < sizeof _ngui_meas_cache; i++) p[i] = 0;
    _ngui_meas_hits = _ngui_meas_misses = _ngui_meas_direct = _ngui_meas_direct_bytes = 0;
    _ngui_meas_clears++;
}

static float measure_direct(ALLEGRO_FONT *font, const char *text, size_t len) {
    _ngui_meas_direct++;
    _ngui_meas_direct_bytes += len;
    N_GUI_SAFE_TEXT st;
    const float w = static_cast<float>(al_get_ustr_width(font, n_gui_safe_ustr(&st, text, len)));
    n_gui_safe_done(&st);
    return w;
}

void _text_dims_direct(ALLEGRO_FONT *font, const char *text, size_t len, int *bbx, int *bby, int *bbw, int *bbh) {
    N_GUI_SAFE_TEXT st;
    al_get_ustr_dimensions(font, n_gui_safe_ustr(&st, text, len), bbx, bby, bbw, bbh);
    n_gui_safe_done(&st);
}

float _text_w_nocache(ALLEGRO_FONT *font, const char *text, size_t len) {
    if (!font || !text || len == 0) return 0;
    return measure_direct(font, text, len);
}

float _text_w_n(ALLEGRO_FONT *font, const char *text, size_t len) {
    if (!font || !text || len == 0) return 0;
    N_GUI_MEAS_SLOT *s = _ngui_meas_slot(font, text, len);
    if (!s) return measure_direct(font, text, len);
    if (!s->width_valid) {
        s->width = measure_direct(font, text, len);
        s->width_valid = 1;
    }
    return s->width;
}

float _text_w(ALLEGRO_FONT *font, const char *text) {
    if (!font || !text || !text[0]) return 0;
    return _text_w_n(font, text, strlen(text));
}

void _text_dims(ALLEGRO_FONT *font, const char *text, int *bbx, int *bby, int *bbw, int *bbh) {
    int x = 0, y = 0, w = 0, h = 0;
    if (font && text && text[0]) {
        size_t len = strlen(text);
        N_GUI_MEAS_SLOT *s = _ngui_meas_slot(font, text, len);
        if (s && s->dims_valid) {
            x = s->bbx, y = s->bby, w = s->bbw, h = s->bbh;
        } else {
            _text_dims_direct(font, text, len, &x, &y, &w, &h);
            if (s) {
                s->bbx = x, s->bby = y, s->bbw = w, s->bbh = h;
                s->dims_valid = 1;
            }
        }
    }
    if (bbx) *bbx = x;
    if (bby) *bby = y;
    if (bbw) *bbw = w;
    if (bbh) *bbh = h;
}

/* ---- words and lines ---- */

static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void _words_free(N_GUI_WORDS *words) {
    if (!words) return;
    free(words->offset);
    free(words->length);
    free(words->width);
    free(words->newlines);
    memset(words, 0, sizeof *words);
}

int _split_words(const char *text, ALLEGRO_FONT *font, N_GUI_WORDS *out) {
    N_ASSERT(out, return 0);
    memset(out, 0, sizeof *out);
    if (!text) text = "";
    size_t count = 0;
    for (const char *p = text; *p;) {
        while (*p && is_space(*p)) p++;
        if (!*p) break;
        count++;
        while (*p && !is_space(*p)) p++;
    }
    const size_t slots = count ? count : 1;
    out->offset = n_calloc(out->offset, slots, size_t);
    out->length = n_calloc(out->length, slots, size_t);
    out->width = n_calloc(out->width, slots, float);
    out->newlines = n_calloc(out->newlines, count + 1, int);
    if (!out->offset || !out->length || !out->width || !out->newlines) {
        _words_free(out);
        return 0;
    }
    size_t i = 0;
    const char *p = text;
    while (true) {
        int nl = 0;
        while (*p && is_space(*p)) nl += *p++ == '\n';
        out->newlines[i] = nl;
        if (!*p) break;
        const char *start = p;
        while (*p && !is_space(*p)) p++;
        out->offset[i] = static_cast<size_t>(start - text);
        out->length[i] = static_cast<size_t>(p - start);
        // a word is measured within the longest text a label holds
        out->width[i] = _text_w_n(font, start, n_gui_utf8_cut(start, out->length[i], N_GUI_TEXT_MAX - 1));
        i++;
    }
    out->count = count;
    return 1;
}

void _lines_free(N_GUI_LINES *lines) {
    if (!lines) return;
    free(lines->start);
    free(lines->para_end);
    memset(lines, 0, sizeof *lines);
}

namespace {
struct WrapEmit {
    const N_WRAP_ITEM *items;
    const long *word_of;  // word index of each item, -1 for spaces and breaks
    size_t nitems;
    size_t nwords;
    N_GUI_LINES *lines;
    size_t room;          // line slots allocated
    size_t called;        // lines handed to the callback
};
}  // namespace

static void _wrap_words_emit(size_t first, size_t end, size_t line, void *user, double) {
    auto *e = static_cast<WrapEmit *>(user);
    e->called = line + 1;
    size_t word = e->nwords;
    for (size_t k = first; k < e->nitems; k++)
        if (e->word_of[k] >= 0) {
            word = static_cast<size_t>(e->word_of[k]);
            break;
        }
    if (line >= e->room) return;
    e->lines->start[line] = word;
    e->lines->para_end[line] = end >= e->nitems || (e->items[end].flags & N_WRAP_FORCED) || first == end;
}

int _wrap_words(const N_GUI_WORDS *words, float space_w, float max_w, N_GUI_LINES *out) {
    N_ASSERT(words && out, return 0);
    memset(out, 0, sizeof *out);
    size_t nitems = 0;
    for (size_t i = 0; i < words->count; i++)
        nitems += (words->newlines[i] > 0 ? static_cast<size_t>(words->newlines[i]) : (i > 0 ? 1 : 0)) + 1;
    // one line per item at most, and the line after a final forced break
    const size_t room = nitems + 2;
    N_WRAP_ITEM *items = n_calloc(items, nitems ? nitems : 1, N_WRAP_ITEM);
    long *word_of = n_calloc(word_of, nitems ? nitems : 1, long);
    out->start = n_calloc(out->start, room + 1, size_t);
    out->para_end = n_calloc(out->para_end, room, int);
    if (!items || !word_of || !out->start || !out->para_end) {
        free(items);
        free(word_of);
        _lines_free(out);
        return 0;
    }
    size_t k = 0;
    for (size_t i = 0; i < words->count; i++) {
        if (words->newlines[i] > 0) {
            for (int n = 0; n < words->newlines[i]; n++) items[k] = {0, N_WRAP_FORCED}, word_of[k++] = -1;
        } else if (i > 0) {
            items[k] = {space_w, N_WRAP_BREAK}, word_of[k++] = -1;
        }
        items[k] = {words->width[i], 0}, word_of[k++] = static_cast<long>(i);
    }
    WrapEmit e{items, word_of, nitems, words->count, out, room, 0};
    size_t lines = n_wrap_layout(items, nitems, _wrap_words_emit, &e, max_w);
    if (lines > room) lines = room;
    // lines the layout counted without handing them over (the one after a final break)
    for (size_t l = e.called; l < lines; l++) {
        out->start[l] = words->count;
        out->para_end[l] = 1;
    }
    out->start[lines] = words->count;
    out->count = lines;
    free(items);
    free(word_of);
    return 1;
}

float _label_content_height(const char *text, ALLEGRO_FONT *font, float width) {
    if (!font || !text || !text[0]) return 0;
    N_GUI_WORDS words;
    if (!_split_words(text, font, &words)) return 0;
    const float lh = static_cast<float>(al_get_font_line_height(font));
    float h = 0;
    if (words.count == 0) {
        h = 0;
    } else if (words.count == 1 && words.newlines[0] == 0 && words.newlines[1] == 0) {
        h = lh;
    } else {
        N_GUI_LINES lines;
        if (_wrap_words(&words, _text_w(font, " "), width, &lines)) {
            h = static_cast<float>(lines.count) * lh;
            _lines_free(&lines);
        }
    }
    _words_free(&words);
    return h;
}

/* ---- shortening ---- */

static constexpr const char ELLIPSIS[] = "...";

// The first of the increasing offsets AT[0..n) at which LEAD followed by the
// rest of TEXT fits MAX_WIDTH and the buffer, written to OUT; -1 when none
// does. The rest only narrows as the offset grows, so the search halves:
// a 4095-byte label shortened from its start measured every one of its
// suffixes on every frame (a second a frame, measured) and now measures
// about twelve.
static long first_fitting(ALLEGRO_FONT *font, const char *text, size_t len, const size_t *at, size_t n,
                          const char *lead, size_t lead_len, char *out, size_t out_size, float max_width) {
    const auto fits = [&](size_t i) {
        const size_t rest = len - at[i];
        if (lead_len + rest + 1 > out_size) return false;  // the candidate must fit the buffer whole
        memcpy(out, lead, lead_len);
        memcpy(out + lead_len, text + at[i], rest);
        out[lead_len + rest] = '\0';
        return _text_w_n(font, out, lead_len + rest) <= max_width;
    };
    size_t lo = 0, hi = n;  // the answer lies in [lo, hi]; hi = n: none
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (fits(mid)) hi = mid;
        else lo = mid + 1;
    }
    if (hi == n || !fits(hi)) return -1;  // leaves OUT holding the answer
    return static_cast<long>(hi);
}

int _shorten_start(ALLEGRO_FONT *font, const char *text, char *out, size_t out_size, float max_width) {
    if (!out || out_size == 0) return -1;
    out[0] = '\0';
    if (!font || !text) return -1;
    const size_t len = strlen(text);
    size_t *at = n_calloc(at, len + 1, size_t);
    if (!at) return -1;
    size_t n = 0;
    for (size_t i = n_gui_utf8_char(text, len); i < len; i += n_gui_utf8_char(text + i, len - i)) at[n++] = i;
    const long found = first_fitting(font, text, len, at, n, ELLIPSIS, 3, out, out_size, max_width);
    free(at);
    if (found < 0) snprintf(out, out_size, "%s", ELLIPSIS);
    return 1;
}

static bool is_sep(char c) { return c == '/' || c == '\\'; }

int n_gui_text_shorten(ALLEGRO_FONT *font, const char *text, int mode, char *out, size_t out_size, float max_width) {
    if (!out || out_size == 0) return -1;  // nothing may be written into a buffer without room
    out[0] = '\0';
    if (!font || !text || out_size <= 4) return -1;
    // a NaN width (0/0) fails every "fits" test but also every "too wide"
    // one, which would keep the whole text: nothing is known to fit
    if (std::isnan(max_width)) max_width = 0;
    const size_t len = strlen(text);
    n_gui_copy_text(out, out_size, text, 0);
    if (_text_w_n(font, text, len) <= max_width && len < out_size) return 0;

    if (mode == N_GUI_SHORTEN_START) return _shorten_start(font, text, out, out_size, max_width);
    if (mode == N_GUI_SHORTEN_PATH) {
        // ".../" and the rest after a run of separators, from the first run
        // on; what follows the last run is shortened from its start
        // zero-filled: a text without a separator writes no offset, and the
        // whole array still goes to a reader (g++ -O2 saw that path)
        size_t *at = n_calloc(at, len + 1, size_t);
        if (!at) return -1;
        size_t n = 0;
        for (size_t i = 0; i < len;) {
            if (!is_sep(text[i])) {
                i++;
                continue;
            }
            while (i < len && is_sep(text[i])) i++;
            if (i < len) at[n++] = i;
        }
        const long found = first_fitting(font, text, len, at, n, ".../", 4, out, out_size, max_width);
        const size_t last = n ? at[n - 1] : 0;
        free(at);
        return found >= 0 ? 1 : _shorten_start(font, text + last, out, out_size, max_width);
    }
// end mode, and any unknown mode
    const float room = max_width - _text_w_n(font, ELLIPSIS, 3);
    size_t keep = 0;
    while (keep < len) {
        const size_t next = keep + n_gui_utf8_char(text + keep, len - keep);
        if (next + 4 > out_size || _text_w_n(font, text, next) > room) break;
        keep = next;
    }
    memcpy(out, text, keep);
    memcpy(out + keep, ELLIPSIS, 4);
    return 1;
}

/* ---- text-area layout ---- */

N_GUI_TEXT_STEP _textarea_step(const char *text, size_t length, size_t offset, ALLEGRO_FONT *font, float pen_x,
                               float wrap_w, float line_start_x, int secret) {
    N_GUI_TEXT_STEP st{1, 0, 0, 0};
    if (!text || offset >= length) return st;
    if (text[offset] == '\n') {
        st.newline = 1;
        return st;
    }
    const size_t n = n_gui_utf8_char(text + offset, length - offset);
    st.bytes = n;
    st.width = secret ? _text_w_nocache(font, text + offset, n) : _text_w_n(font, text + offset, n);
    st.wraps = pen_x + st.width > wrap_w && pen_x > line_start_x;
    return st;
}

float _textarea_content_height(const N_GUI_TEXTAREA_DATA *td, ALLEGRO_FONT *font, float width, float padding) {
    if (!td || !font || td->length == 0) return 0;
    const float wrap = width - 2 * padding;
    size_t lines = 1;
    float pen = 0;
    for (size_t off = 0; off < td->length;) {
        N_GUI_TEXT_STEP st = _textarea_step(td->text, td->length, off, font, pen, wrap, 0, ngui_textarea_secret(td));
        if (st.newline) {
            lines++;
            pen = 0;
        } else if (st.wraps) {
            lines++;
            pen = st.width;
        } else {
            pen += st.width;
        }
        off += st.bytes;
    }
    return static_cast<float>(lines) * static_cast<float>(al_get_font_line_height(font));
}

/* ---- list and grid metrics ---- */

void _listbox_hmetrics(const N_GUI_WIDGET *wgt, const N_GUI_LISTBOX_DATA *ld, ALLEGRO_FONT *font,
                       const N_GUI_STYLE *style, float *content_w, float *view_w, int *needs_hbar,
                       int *visible_rows) {
    const float lh = font ? static_cast<float>(al_get_font_line_height(font)) : 16.0f;
    float rh = ld->item_height > lh ? ld->item_height : lh + style->item_height_pad;
    if (rh < 1) rh = 1;
    float widest = 0;
    for (int i = 0; font && i < ld->count; i++) {
        float w = _text_w(font, ld->items[i].text);
        if (w > widest) widest = w;
    }
    const float cw = widest > 0 ? widest + 2 * style->item_text_padding : 0;
    int rows = ngui_rows(wgt->h, rh);
    float vw = wgt->w - (rows < ld->count ? style->scrollbar_size : 0);
    int hbar = cw > vw + 1;
    if (hbar) {
        rows = ngui_rows(wgt->h - style->scrollbar_size, rh);
        if (rows < ld->count) vw = wgt->w - style->scrollbar_size;
    }
    if (rows < 0) rows = 0;
    if (content_w) *content_w = cw;
    if (view_w) *view_w = vw;
    if (needs_hbar) *needs_hbar = hbar;
    if (visible_rows) *visible_rows = rows;
}

void _datagrid_hmetrics(const N_GUI_WIDGET *wgt, const N_GUI_DATAGRID_DATA *gd, ALLEGRO_FONT *font,
                        const N_GUI_STYLE *style, float *content_w, float *view_w, int *needs_hbar) {
    const float rh = (font ? static_cast<float>(al_get_font_line_height(font)) : 16.0f) + style->item_height_pad;
    int rows = ngui_rows(wgt->h - rh, rh);
    if (rows < 1) rows = 1;
    float cw = style->item_text_padding;
    for (int pos = 0; pos < gd->col_count; pos++) {
        int c = gd->order ? gd->order[pos] : pos;
        if (c >= 0 && c < gd->col_count && gd->columns[c].visible) cw += gd->columns[c].width;
    }
    float vw = wgt->w - (rows < gd->row_count ? style->scrollbar_size : 0);
    const int hbar = cw > vw + 1;
    // the bar along the bottom takes a row's room: rows that fitted may now
    // need the vertical bar, which narrows the view
    if (hbar) {
        const int shown = ngui_rows(wgt->h - rh - style->scrollbar_size, rh);
        if ((shown > 1 ? shown : 1) < gd->row_count) vw = wgt->w - style->scrollbar_size;
    }
    if (content_w) *content_w = cw;
    if (view_w) *view_w = vw;
    if (needs_hbar) *needs_hbar = hbar;
}

int _datagrid_rows_shown(const N_GUI_WIDGET *wgt, const N_GUI_DATAGRID_DATA *gd, ALLEGRO_FONT *font,
                         const N_GUI_STYLE *style) {
    const float rh = (font ? static_cast<float>(al_get_font_line_height(font)) : 16.0f) + style->item_height_pad;
    int hbar = 0;
    _datagrid_hmetrics(wgt, gd, font, style, nullptr, nullptr, &hbar);
    const int rows = ngui_rows(wgt->h - rh - (hbar ? style->scrollbar_size : 0), rh);
    return rows > 1 ? rows : 1;
}

int _items_grow(N_GUI_LISTITEM **items, int used, int *capacity) {
    N_ASSERT(items && capacity, return 0);
    if (*capacity < 0) return 0;
    if (used < *capacity) return 1;
    if (*capacity > (1 << 29)) return 0;  // doubling would overflow the count
    int cap = *capacity == 0 ? 8 : *capacity * 2;
    N_GUI_LISTITEM *tmp = n_calloc(tmp, static_cast<size_t>(cap), N_GUI_LISTITEM);
    if (!tmp) return 0;
    if (*items && used > 0) memcpy(tmp, *items, static_cast<size_t>(used) * sizeof **items);
    free(*items);
    *items = tmp;
    *capacity = cap;
    return 1;
}

int _datagrid_ensure_sel(N_GUI_DATAGRID_DATA *gd) {
    N_ASSERT(gd, return 0);
    if (gd->row_sel) return 1;
    // sized by capacity: rows added later must not write past it
    if (gd->row_capacity <= 0) return 0;
    gd->row_sel = n_calloc(gd->row_sel, static_cast<size_t>(gd->row_capacity), unsigned char);
    return gd->row_sel ? 1 : 0;
}

const char *_markdownview_plain(N_GUI_MARKDOWNVIEW_DATA *md) {
    N_ASSERT(md, return nullptr);
    if (md->plain && md->plain_flags == md->style.parse_flags) return md->plain;
    free(md->plain);
    md->plain = nullptr;
    md->plain_len = 0;
    size_t len = 0;
    const char *text = md->text ? md->text : "";
    md->plain = n_markdown_to_plain(text, strlen(text), md->style.parse_flags, &len);
    if (!md->plain) return nullptr;
    md->plain_len = len;
    md->plain_flags = md->style.parse_flags;
    if (md->sel_a > len) md->sel_a = len;
    if (md->sel_b > len) md->sel_b = len;
    return md->plain;
}
