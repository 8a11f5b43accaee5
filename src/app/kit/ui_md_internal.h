// The pieces the markdown pass and the one-line preview share: building
// atoms from a run of text, choosing fonts and colours, cutting a line into
// draw runs and drawing it, the preview's chunking, and the pass itself over
// an already parsed document. For ui_md*.cpp and their tests only.
#pragma once

#include "n_markdown.h"
#include "ui_md.h"

#include <cstddef>
#include <cstdint>

constexpr size_t UI_MD_RUN_MAX = UI_DRAW_RUN_MAX - 1;  // bytes of one text run handed to the font library
constexpr size_t UI_MD_CHUNK_WHOLE = 128;  // a preview piece this short is taken whole
constexpr size_t UI_MD_CHUNK_MAX = 512;    // longest chunk of a piece measured at once

// One run of text turned into atoms.
struct md_seg {
    const ui_md_fonts *fonts;           // its reference callback
    const quorvane_emoji_cache *cache;  // none: no emoji
    ALLEGRO_FONT *font;
    const char *link;                   // for atoms of kind 1
    float line_h;                       // an emoji's width
    uint8_t kind;
    uint8_t strike;
    uint8_t refs;                       // resolve "#name" and "@name"
    uint8_t keep_source;                // emoji remember where their shortcode stands
    uint8_t code = 0;                   // an inline code span: drawn on a tint
};

// Appends the atoms of text[0, len) after atoms[0, count), stopping silently
// at cap; the new count.
size_t md_build_seg(const md_seg &seg, const char *text, size_t len, ui_md_atom *atoms, size_t count, size_t cap);

ALLEGRO_FONT *md_font_for(const ui_md_fonts *fonts, int style);
void md_col(uint8_t kind, const uint8_t text[3], uint8_t out[3]);  // a kind's colour given the text colour
void md_muted(const uint8_t text[3], uint8_t out[3]);              // quotes and table rules: toward the surface
int  md_on_accent(const uint8_t text[3]);                           // 1 when the text sits on an accent colour

// A line of atoms as it is handed to the font library: runs of one font and
// kind of at most UI_MD_RUN_MAX bytes (a longer one is split between atoms,
// never inside one), and each emoji alone (text none, len 0). x is where
// the piece starts.
using md_run_fn = void (*)(void *user, const ui_md_atom *first, const char *text, size_t len, float x);
void md_line_runs(const ui_md_atom *atoms, size_t start, size_t end, float x, md_run_fn fn, void *user);
void md_flush_line(const ui_md_atom *atoms, size_t start, size_t end, float x, float y, float line_h,
                   const uint8_t text[3], const ui_emoji_renderer *renderer);

// Allegro's software renderer asserts on a line or shape under a clipping
// rectangle that is empty or reaches past the target bitmap. For its life
// the guard narrows the caller's clip to the target; ok is false when
// nothing of the target is left to draw on (then draw nothing).
struct md_clip_guard {
    int saved[4];
    bool ok, changed;
    md_clip_guard();
    ~md_clip_guard();
    md_clip_guard(const md_clip_guard &) = delete;
    md_clip_guard &operator=(const md_clip_guard &) = delete;
};

// A message's text drawn as one batch (ui_text_batch_begin): its lines of
// several fonts take a draw per font, not one per run.
struct md_text_batch {
    bool mine;
    explicit md_text_batch(bool on);
    ~md_text_batch();
    md_text_batch(const md_text_batch &) = delete;
    md_text_batch &operator=(const md_text_batch &) = delete;
};

// Length of the next chunk of a preview piece: whole up to 128 bytes, else
// up to and with the first space from 127 to 510, else 512 taken back to the
// start of a character.
size_t md_line_chunk(const char *text, size_t len);

// The pass over a parsed document (md 1) or the whole text as one plain span
// (doc none): the height, drawing when draw is set, answering the queries given.
float md_run_doc(const ui_md_fonts *fonts, const N_MARKDOWN *doc, const char *plain, const uint8_t text[3], int draw,
                 float x, float y, float width, const quorvane_emoji_cache *cache, const ui_emoji_renderer *renderer,
                 ui_md_link_query *link, ui_md_atom_query *atom);
