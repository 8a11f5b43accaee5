// The text engine's built-in check ("--selftest-md") runs its cases over a
// table of the engine's calls. The program always hands it the real calls;
// a test hands it a table with one call broken on purpose and sees the run
// fail with that case's message, which shows that each case can fail.
#pragma once

#include "ui_composer.h"
#include "ui_md.h"

#include <cstddef>
#include <cstdint>

struct quorvane_app;
struct quorvane_emoji_cache;

struct md_selftest_engine {
    float (*draw_line)(const ui_md_fonts *fonts, uint8_t r, uint8_t g, uint8_t b, const char *prefix, const char *text,
                       float x, float y, float max_w, int md, const quorvane_emoji_cache *cache,
                       const ui_emoji_renderer *renderer);
    size_t (*atom_count)(const ui_md_fonts *fonts, const char *text, const quorvane_emoji_cache *cache, int md);
    int (*word_at)(const ui_md_fonts *fonts, const char *text, const quorvane_emoji_cache *cache, int md, size_t index,
                   size_t *start, size_t *end);
    size_t (*copy_range)(const ui_md_fonts *fonts, const char *text, const quorvane_emoji_cache *cache, int md, size_t a,
                         size_t b, char *buf, size_t cap);
    size_t (*index_at)(const ui_md_fonts *fonts, const char *text, const quorvane_emoji_cache *cache, int md, float x,
                       float y, float width, float px, float py);
    int (*index_pos)(const ui_md_fonts *fonts, const char *text, const quorvane_emoji_cache *cache, int md, size_t index,
                     float *out_x, float x, float y, float width, float *out_y);
    void (*move)(ui_composer *c, int kind, int extend);
    int (*insert)(ui_composer *c, uint32_t cp);
    void (*backspace)(ui_composer *c);
    int (*hit)(const ui_composer *c, float x, float y);
    void (*press)(ui_composer *c, int extend, float x, float y);
    void (*drag)(ui_composer *c, float x, float y);
    void (*release)(ui_composer *c);
};

extern const md_selftest_engine md_selftest_real_engine;

// The cases over ENGINE: the number of failures (ui_chat_selftest_md is this
// over the real engine, unless a test build of the program broke it).
int ui_chat_selftest_md_with(quorvane_app *app, const md_selftest_engine *engine);

// Defined only by a test build of the program, to run the self-test over a
// broken engine and see the program end with status 1; the program itself
// leaves it undefined (a null address).
extern "C" const md_selftest_engine *quorvane_selftest_md_broken_engine() __attribute__((weak));
