// Image atlas: a fixed number of pages, each one bitmap cut into a grid of
// equal cells, addressed by page and cell and drawn scaled into a square (the
// emoji renderer's source). Pages are decoded from encoded bytes; their
// declared size is read from the header first, so a page too large for the
// display is refused before anything is decoded. Results are 1 or 0 (none
// for constructors); a page that fails to load keeps what it held. The atlas
// owns its page bitmaps. UI thread only.
#pragma once

#ifndef ALLEGRO_UNSTABLE
#define ALLEGRO_UNSTABLE
#endif
#include <allegro5/allegro.h>

#include <cstddef>
#include <cstdint>

constexpr int N_ATLAS_DEFAULT_MAX_BITMAP = 2048;  // the limit when no display says otherwise

struct N_ATLAS_PAGE {
    ALLEGRO_BITMAP *bitmap;  // none until loaded
    uint16_t cols, rows;     // 0 until loaded
};

struct N_ATLAS {
    N_ATLAS_PAGE *pages;
    size_t npages;           // fixed at creation, at least 1
};

[[nodiscard]] N_ATLAS *new_n_atlas(size_t npages);
void n_atlas_destroy(N_ATLAS **atlas);                                 // destroys the pages' bitmaps, nulls *atlas
int  n_atlas_max_bitmap_size();                                        // the current display's limit, else 2048
[[nodiscard]] int n_atlas_size_allowed(int w, int h);                  // 1 when both are 1..n_atlas_max_bitmap_size()
// Pages are PNG, JPEG, WebP or GIF (EXT ".png", ".jpg", ".jpeg", ".webp",
// ".gif", any case; a GIF's first frame); other formats are refused before
// decoding.
[[nodiscard]] int n_atlas_set_page(N_ATLAS *atlas, size_t page, const unsigned char *bytes, size_t len,
                                   const char *ext, int cols, int rows);  // cols, rows 1..65535
int  n_atlas_page_ready(const N_ATLAS *atlas, size_t page);
// Destroys the page's bitmap: the page is empty again, as before its first
// set (a caller that decodes pages only while they are drawn lets go of one).
void n_atlas_drop_page(N_ATLAS *atlas, size_t page);
int  n_atlas_cell_rect(const N_ATLAS *atlas, size_t page, size_t cell, float *x, float *y, float *w, float *h);
int  n_atlas_draw_cell(const N_ATLAS *atlas, size_t page, size_t cell, float x, float y, float size);  // 0 unless all finite, size > 0

// The width and height an encoded image declares, read from its header
// without decoding it: PNG (IHDR), JPEG (the first frame header), WebP (VP8,
// VP8L or VP8X) and GIF (the logical screen), chosen by EXT as the loader
// is (".png", ".jpg", ".jpeg", ".webp", ".gif", any case). 1 with both written
// when the header is whole and both sizes are above 0, else 0.
[[nodiscard]] int n_atlas_image_size(const unsigned char *bytes, size_t len, const char *ext, int *w, int *h);
