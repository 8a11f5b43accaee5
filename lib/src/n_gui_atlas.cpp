// Image atlas pages. A page's size is taken from its header before the
// decoder runs: decoders allocate the whole bitmap from the size a file
// declares, so a few hundred bytes claiming 60000x60000 pixels would cost
// gigabytes before any limit after decoding could refuse them.
#include "n_gui_atlas.h"
#include "n_gui_gif.h"
#include "n_log.h"

#include <allegro5/allegro_image.h>
#include <allegro5/allegro_memfile.h>

#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

/* ---- header reading ---- */

static uint32_t be16(const unsigned char *p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
static uint32_t be32(const unsigned char *p) { return be16(p) << 16 | be16(p + 2); }
static uint32_t le16(const unsigned char *p) { return static_cast<uint32_t>(p[1]) << 8 | p[0]; }
static uint32_t le24(const unsigned char *p) { return static_cast<uint32_t>(p[2]) << 16 | le16(p); }

// Sizes past this are no image anyone draws; keeping them here keeps every
// product of two sizes inside 64 bits and every size inside an int.
constexpr uint32_t IMG_SIDE_MAX = 1u << 24;

static int put_size(uint32_t w, uint32_t h, int *ow, int *oh) {
    if (w == 0 || h == 0 || w > IMG_SIDE_MAX || h > IMG_SIDE_MAX) return 0;
    *ow = static_cast<int>(w);
    *oh = static_cast<int>(h);
    return 1;
}

static int png_size(const unsigned char *p, size_t n, int *w, int *h) {
    static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // the signature, then IHDR first: length 13, type, width, height
    if (n < 24 || memcmp(p, sig, 8) != 0 || be32(p + 8) != 13 || memcmp(p + 12, "IHDR", 4) != 0) return 0;
    return put_size(be32(p + 16), be32(p + 20), w, h);
}

// Walks the markers to the first start of frame. The walk is bounded by the
// bytes: every step moves forward by at least two.
static int jpeg_size(const unsigned char *p, size_t n, int *w, int *h) {
    if (n < 4 || p[0] != 0xFF || p[1] != 0xD8) return 0;
    size_t i = 2;
    while (i + 1 < n) {
        if (p[i] != 0xFF) return 0;
        const unsigned char m = p[i + 1];
        if (m == 0xFF) {  // fill byte
            i++;
            continue;
        }
        i += 2;
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;  // markers without a length
        if (m == 0xD9 || m == 0xDA || i + 2 > n) return 0;    // end, or scan data before any frame
        const size_t seglen = be16(p + i);
        if (seglen < 2 || i + seglen > n) return 0;
        const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (sof) {
            if (seglen < 7) return 0;
            // a height of 0 is given later by a DNL marker: not known before decoding
            return put_size(be16(p + i + 5), be16(p + i + 3), w, h);
        }
        i += seglen;
    }
    return 0;
}

static int webp_size(const unsigned char *p, size_t n, int *w, int *h) {
    if (n < 30 || memcmp(p, "RIFF", 4) != 0 || memcmp(p + 8, "WEBP", 4) != 0) return 0;
    const unsigned char *c = p + 12, *d = p + 20;
    if (memcmp(c, "VP8 ", 4) == 0) {
        // frame tag (3 bytes, key frame when bit 0 is clear), start code, 14-bit sizes
        if ((d[0] & 1) || d[3] != 0x9D || d[4] != 0x01 || d[5] != 0x2A) return 0;
        return put_size(le16(d + 6) & 0x3FFF, le16(d + 8) & 0x3FFF, w, h);
    }
    if (memcmp(c, "VP8L", 4) == 0) {
        if (d[0] != 0x2F) return 0;
        const uint32_t bits = le16(d + 1) | static_cast<uint32_t>(le16(d + 3)) << 16;
        return put_size((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1, w, h);
    }
    if (memcmp(c, "VP8X", 4) == 0) return put_size(le24(d + 4) + 1, le24(d + 7) + 1, w, h);
    return 0;
}

static int gif_size(const unsigned char *p, size_t n, int *w, int *h) {
    if (n < 10 || !n_gui_gif_signature(p, n)) return 0;
    return put_size(le16(p + 6), le16(p + 8), w, h);
}

// The formats a page may come in: those whose headers are read here and
// that the image add-on (with the toolkit's GIF loader) decodes.
static bool known_format(const char *ext) {
    static const char *const known[] = {".png", ".jpg", ".jpeg", ".webp", ".gif"};
    for (const char *e : known)
        if (strcasecmp(ext, e) == 0) return true;
    return false;
}

/* ---- whole files ---- */

// The image add-on's PNG and WebP decoders keep the bitmap's locked pixels
// when the data ends early or is corrupt (measured: every truncated PNG and
// WebP page leaked about width x height x 4 bytes). What can be known without
// decoding is checked first: a PNG's chunks are all there, each with its CRC,
// up to IEND with image data before it; a WebP's chunks fill the size its
// RIFF header declares. Corruption inside a WebP's compressed data still
// reaches the decoder.

static bool png_whole(const unsigned char *p, size_t n) {
    size_t i = 8;
    bool data = false;
    while (i + 12 <= n) {
        const size_t clen = be32(p + i);
        if (clen > 0x7FFFFFFFu || clen > n - i - 12) return false;
        const unsigned char *type = p + i + 4;
        const uLong crc = crc32(crc32(0L, Z_NULL, 0), type, static_cast<uInt>(clen + 4));
        if (crc != be32(p + i + 8 + clen)) return false;
        if (memcmp(type, "IDAT", 4) == 0) data = true;
        if (memcmp(type, "IEND", 4) == 0) return data;
        i += 12 + clen;
    }
    return false;
}

static bool webp_whole(const unsigned char *p, size_t n) {
    const size_t riff = le16(p + 4) | static_cast<size_t>(le16(p + 6)) << 16;
    if (riff < 4 + 8 || riff > n - 8) return false;
    const size_t end = 8 + riff;
    size_t i = 12;
    while (i + 8 <= end) {
        const size_t clen = le16(p + i + 4) | static_cast<size_t>(le16(p + i + 6)) << 16;
        if (clen > end - i - 8) return false;
        i += 8 + clen + (clen & 1);  // chunks are padded to an even length
    }
    return i >= end;
}

int n_atlas_image_size(const unsigned char *bytes, size_t len, const char *ext, int *w, int *h) {
    if (!bytes || !ext || !w || !h) return 0;
    int rw = 0, rh = 0, ok = 0;
    if (strcasecmp(ext, ".png") == 0) ok = png_size(bytes, len, &rw, &rh);
    else if (strcasecmp(ext, ".jpg") == 0 || strcasecmp(ext, ".jpeg") == 0) ok = jpeg_size(bytes, len, &rw, &rh);
    else if (strcasecmp(ext, ".webp") == 0) ok = webp_size(bytes, len, &rw, &rh);
    else if (strcasecmp(ext, ".gif") == 0) ok = gif_size(bytes, len, &rw, &rh);
    if (!ok) return 0;
    *w = rw;
    *h = rh;
    return 1;
}

/* ---- the atlas ---- */

N_ATLAS *new_n_atlas(size_t npages) {
    N_ASSERT(npages > 0, return nullptr);
    N_ATLAS *atlas = n_calloc(atlas, 1, N_ATLAS);
    if (!atlas) return nullptr;
    atlas->pages = n_calloc(atlas->pages, npages, N_ATLAS_PAGE);
    if (!atlas->pages) {
        free(atlas);
        return nullptr;
    }
    atlas->npages = npages;
    return atlas;
}

void n_atlas_destroy(N_ATLAS **atlas) {
    N_ASSERT(atlas && (*atlas), return);
    for (size_t i = 0; i < (*atlas)->npages; i++)
        if ((*atlas)->pages[i].bitmap) al_destroy_bitmap((*atlas)->pages[i].bitmap);
    free((*atlas)->pages);
    free(*atlas);
    *atlas = nullptr;
}

int n_atlas_max_bitmap_size() {
    ALLEGRO_DISPLAY *d = al_get_current_display();
    const int v = d ? al_get_display_option(d, ALLEGRO_MAX_BITMAP_SIZE) : 0;
    return v > 0 ? v : N_ATLAS_DEFAULT_MAX_BITMAP;
}

int n_atlas_size_allowed(int w, int h) {
    const int limit = n_atlas_max_bitmap_size();
    return w >= 1 && h >= 1 && w <= limit && h <= limit ? 1 : 0;
}

static int over_limit(size_t page, int w, int h) {
    if (n_atlas_size_allowed(w, h)) return 0;
    n_log(LOG_ERR, "atlas page %zu is %dx%d, over this display's %d limit", page, w, h, n_atlas_max_bitmap_size());
    return 1;
}

int n_atlas_set_page(N_ATLAS *atlas, size_t page, const unsigned char *bytes, size_t len, const char *ext, int cols,
                     int rows) {
    N_ASSERT(atlas, return 0);
    N_ASSERT(atlas->pages, return 0);
    N_ASSERT(bytes, return 0);
    N_ASSERT(ext, return 0);
    N_ASSERT(page < atlas->npages, return 0);
    N_ASSERT(len > 0, return 0);
    N_ASSERT(cols > 0, return 0);
    N_ASSERT(rows > 0, return 0);
    // the counts are kept in 16 bits: a larger one would be kept as another number
    N_ASSERT(cols <= UINT16_MAX && rows <= UINT16_MAX, return 0);
    if (!known_format(ext)) {
        n_log(LOG_ERR, "atlas page %zu: '%s' is not a supported atlas page format; use PNG, JPEG, WebP or GIF", page, ext);
        return 0;
    }
    // refused before decoding: what is not known cannot be bounded
    int dw = 0, dh = 0;
    if (!n_atlas_image_size(bytes, len, ext, &dw, &dh)) {
        n_log(LOG_ERR, "could not decode a '%s' atlas page from %zu bytes", ext, len);
        return 0;
    }
    if (over_limit(page, dw, dh)) return 0;
    const bool png = strcasecmp(ext, ".png") == 0, webp = strcasecmp(ext, ".webp") == 0;
    if ((png && !png_whole(bytes, len)) || (webp && !webp_whole(bytes, len))) {
        n_log(LOG_ERR, "could not decode a '%s' atlas page from %zu bytes", ext, len);
        return 0;
    }
    // a memory file's size is signed
    ALLEGRO_FILE *f = len <= static_cast<uint64_t>(INT64_MAX)
                          ? al_open_memfile(const_cast<unsigned char *>(bytes), static_cast<int64_t>(len), "r")
                          : nullptr;
    if (!f) {
        n_log(LOG_ERR, "could not open a memfile over %zu bytes", len);
        return 0;
    }
    ALLEGRO_BITMAP *bmp = al_load_bitmap_f(f, ext);
    al_fclose(f);
    if (!bmp) {
        n_log(LOG_ERR, "could not decode a '%s' atlas page from %zu bytes", ext, len);
        return 0;
    }
    // a decoder that made something else than the header said is held to the same limit
    if (over_limit(page, al_get_bitmap_width(bmp), al_get_bitmap_height(bmp))) {
        al_destroy_bitmap(bmp);
        return 0;
    }
    N_ATLAS_PAGE *p = &atlas->pages[page];
    if (p->bitmap) al_destroy_bitmap(p->bitmap);
    p->bitmap = bmp;
    p->cols = static_cast<uint16_t>(cols);
    p->rows = static_cast<uint16_t>(rows);
    return 1;
}

int n_atlas_page_ready(const N_ATLAS *atlas, size_t page) {
    if (!atlas || !atlas->pages || page >= atlas->npages) return 0;
    const N_ATLAS_PAGE *p = &atlas->pages[page];
    return p->bitmap && p->cols > 0 && p->rows > 0 ? 1 : 0;
}

void n_atlas_drop_page(N_ATLAS *atlas, size_t page) {
    if (!atlas || !atlas->pages || page >= atlas->npages) return;
    N_ATLAS_PAGE *p = &atlas->pages[page];
    if (p->bitmap) al_destroy_bitmap(p->bitmap);
    *p = N_ATLAS_PAGE{};
}

int n_atlas_cell_rect(const N_ATLAS *atlas, size_t page, size_t cell, float *x, float *y, float *w, float *h) {
    if (!n_atlas_page_ready(atlas, page)) return 0;
    const N_ATLAS_PAGE *p = &atlas->pages[page];
    const size_t row = cell / p->cols;
    if (row >= p->rows) return 0;
    const size_t col = cell % p->cols;
    const float cw = static_cast<float>(al_get_bitmap_width(p->bitmap)) / p->cols;
    const float ch = static_cast<float>(al_get_bitmap_height(p->bitmap)) / p->rows;
    if (x) *x = static_cast<float>(col) * cw;
    if (y) *y = static_cast<float>(row) * ch;
    if (w) *w = cw;
    if (h) *h = ch;
    return 1;
}

int n_atlas_draw_cell(const N_ATLAS *atlas, size_t page, size_t cell, float x, float y, float size) {
    N_ASSERT(size > 0.0, return 0);
    // a square at no place draws nothing: said, not reported as drawn
    N_ASSERT(std::isfinite(x) && std::isfinite(y) && std::isfinite(size), return 0);
    float sx = 0, sy = 0, sw = 0, sh = 0;
    if (!n_atlas_cell_rect(atlas, page, cell, &sx, &sy, &sw, &sh)) return 0;
    al_draw_scaled_bitmap(atlas->pages[page].bitmap, sx, sy, sw, sh, x, y, size, size, 0);
    return 1;
}
