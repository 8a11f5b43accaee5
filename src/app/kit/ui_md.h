// Message text as markdown with custom emoji, conversation references and
// mentions: one pass parses the text, lays every block out into wrapped lines
// of atoms (one per character or emoji shortcode) and, in the same walk,
// measures, draws, finds the link under a point or answers a selection
// query, so heights, drawn lines and selected atoms always agree. The plain
// variants take the text as one unstyled paragraph. Also the one-line
// preview of a message cut with "…". Every call parses and lays out the
// whole text again (callers cache heights); nothing is kept between calls.
// Without a font set or its regular font nothing is drawn and every result
// is 0; a null text reads as empty, a null cache means no emoji. Atom indices
// count across the whole message and do not depend on the width. UI thread.
#pragma once

#include "client_emojicache.h"
#include "n_gui.h"
#include "ui_draw.h"

#include <cstddef>
#include <cstdint>

constexpr float UI_MD_QUERY_WIDTH = 1000;  // count, copy and word queries lay out at this width
constexpr size_t UI_MD_TABLE_COLUMNS = 32; // columns of a table laid out; the rest are dropped

// The fonts and callbacks of a markdown pass. Any font but regular may be
// absent and then falls back (bold-italic to bold to italic, headings to
// bold, everything to regular).
struct ui_md_fonts {
    ALLEGRO_FONT *regular, *bold, *italic, *bold_italic, *mono;
    ALLEGRO_FONT *heading[3];  // levels 1-3
    // "#name" and "@name": *kind 1 a conversation (the result is its in-app
    // link), 2 a mention, 3 a mention of the signed-in user, 0 nothing. The
    // text returned must live until the call that asked returns.
    const char *(*ref)(void *user, char sigil, const char *name, size_t len, int *kind);
    // "@" and a name of several words (a display name a mention was completed
    // to where no username was known), asked with the AVAIL bytes after the
    // "@": how many of them the name takes, 0 for none; *kind as ref gives
    // it. It draws whole where ref would take its first word alone. May be absent.
    size_t (*ref_words)(void *user, const char *text, size_t avail, int *kind);
    void *user;
    // A table wider than its box: its horizontal scroll offset (limited
    // here to 0 .. content width - visible width). Tables count from 0 in
    // each message; draw is 1 while drawing, when the callee may record the
    // table for its scroll bar.
    float (*table)(void *user, int table, int draw, int on_accent, float x, float y, float visible_w, float body_h,
                   float content_w, float bar_h);
};

// Atom kinds and flags.
enum : uint8_t { UI_MD_PLAIN = 0, UI_MD_LINK = 1, UI_MD_CONV_REF = 2, UI_MD_MENTION = 3, UI_MD_MENTION_ME = 4,
                 UI_MD_DIMMED = 5 };
enum : uint8_t { UI_MD_SPACE = 1, UI_MD_NEWLINE = 2, UI_MD_STRIKE = 4, UI_MD_CODE = 8 };  // UI_MD_CODE: an inline code span

// One character or one emoji shortcode. A malformed UTF-8 piece stands as
// U+FFFD in its text, as the font library draws and measures it, so that
// copies stay well-formed.
struct ui_md_atom {
    ALLEGRO_FONT *font;                 // none for an emoji
    const quorvane_emoji_entry *emoji;  // the pack's entry when an emoji
    const char *link;                   // URL or in-app link (links and conversation references)
    float width;
    uint8_t bytes;                      // of text: 1-4; 0 for an emoji
    uint8_t kind;
    uint8_t flags;
    char text[5];                       // terminated
    const char *src;                    // an emoji's ":code:" in the text, for copying; may be none
    uint16_t src_len;
};
// Atoms and their wrap items are allocated together: a flow never has more
// atoms than bytes of text, so a flow costs this much per byte.
static_assert(sizeof(ui_md_atom) == 56);

struct ui_md_link_query {
    float px, py;
    char *buf;
    size_t cap;
    int found;      // a link lies under the point and its whole target is in buf
    int disguised;  // the link's shown text is not its target
};

enum : int { UI_MD_Q_COUNT = 0, UI_MD_Q_INDEX_AT, UI_MD_Q_PAINT, UI_MD_Q_COPY, UI_MD_Q_WORD, UI_MD_Q_POS, UI_MD_Q_WIDTH };

struct ui_md_atom_query {
    int kind;               // UI_MD_Q_*
    size_t base;            // atoms of the flows already passed
    float px, py;           // index at a point
    size_t low, high;       // paint and copy: [low, high)
    size_t index;           // word and position
    ALLEGRO_COLOR highlight;
    char *buf;              // copy: always terminated when cap > 0
    size_t cap, len;
    int done;               // answered (or, copying, the buffer is full)
    size_t result;          // index at a point
    size_t word_start, word_end;
    float pos_x, pos_y;
};

/* ---- measuring and drawing ----
   The text colour is r, g, b; heights are in pixels, one line at least. */
float ui_md_height(const ui_md_fonts *fonts, const char *text, const quorvane_emoji_cache *cache, float width);
float ui_md_height_plain(const ui_md_fonts *fonts, const char *text, const quorvane_emoji_cache *cache, float width);
// The right edge of the widest line laid out at WIDTH, as drawn: in the fonts
// it is drawn in (a code span in the monospaced one), each run kerned as
// one string. How wide a box of one line must be. md: 1 markdown, 0 plain.
float ui_md_width(const ui_md_fonts *fonts, const char *text, const quorvane_emoji_cache *cache, int md, float width);
float ui_md_draw(const ui_md_fonts *fonts, const char *text, const quorvane_emoji_cache *cache, uint8_t r, uint8_t g,
                 uint8_t b, float x, float y, float width, const ui_emoji_renderer *renderer);
float ui_md_draw_plain(const ui_md_fonts *fonts, const char *text, const quorvane_emoji_cache *cache, uint8_t r,
                       uint8_t g, uint8_t b, float x, float y, float width, const ui_emoji_renderer *renderer);

/* ---- links under a point ----
   1 when a link lies under (px, py) and its whole target fits buf (copied,
   terminated); otherwise 0 with buf emptied: a cut URL would open another page. */
int ui_md_link_at(const ui_md_fonts *fonts, const char *text, const quorvane_emoji_cache *cache, char *buf, size_t cap,
                  int *disguised, float x, float y, float width, float px, float py);
int ui_md_link_at_plain(const ui_md_fonts *fonts, const char *text, const quorvane_emoji_cache *cache, char *buf,
                        size_t cap, float x, float y, float width, float px, float py);

/* ---- selection ----
   md: 1 markdown, 0 plain. Ranges run from min(a, b) to max(a, b). */
size_t ui_md_atom_count(const ui_md_fonts *fonts, const char *text, const quorvane_emoji_cache *cache, int md);
size_t ui_md_index_at(const ui_md_fonts *fonts, const char *text, const quorvane_emoji_cache *cache, int md, float x,
                      float y, float width, float px, float py);          // the atom count below the text
void   ui_md_draw_selection(const ui_md_fonts *fonts, const char *text, const quorvane_emoji_cache *cache, int md,
                            size_t a, size_t b, float x, float y, float width, ALLEGRO_COLOR highlight);
// Blocks and list items copy on lines of their own, an emoji as its
// shortcode. The copy stops at the first piece that does not fit with the
// terminator, so it is always a prefix of the whole and never cuts a character.
size_t ui_md_copy_range(const ui_md_fonts *fonts, const char *text, const quorvane_emoji_cache *cache, int md,
                        size_t a, size_t b, char *buf, size_t cap);        // bytes written
int    ui_md_word_at(const ui_md_fonts *fonts, const char *text, const quorvane_emoji_cache *cache, int md,
                     size_t index, size_t *start, size_t *end);            // 1 when a word was found
int    ui_md_index_pos(const ui_md_fonts *fonts, const char *text, const quorvane_emoji_cache *cache, int md,
                       size_t index, float *out_x, float x, float y, float width, float *out_y);  // 1 when placed

/* ---- one-line previews ----
   The prefix (a sender's name) in the regular font, then the text with its
   markdown flattened onto one line (md 1) or as it is (md 0), cut with "…"
   to max_w when max_w > 0. A long text is laid out only as far as the width
   needs. The drawn width; 0 when not even "…" fits. */
float ui_md_draw_line(const ui_md_fonts *fonts, uint8_t r, uint8_t g, uint8_t b, const char *prefix, const char *text,
                      float x, float y, float max_w, int md, const quorvane_emoji_cache *cache,
                      const ui_emoji_renderer *renderer);
// Where QUERY first stands on the line ui_md_draw_line draws for TEXT (no
// prefix, no cut), byte by byte folded with tolower as the search folds: *x0 to *x1
// from the line's left. 1 when found; an emoji matches nothing.
int ui_md_line_find(const ui_md_fonts *fonts, const char *text, int md, const quorvane_emoji_cache *cache, const char *query,
                    float *x0, float *x1);
// The same line laid out once and kept, for a list that shows it frame after
// frame: drawn and searched as the two calls above do, without laying it
// out again. Build gives null without memory; the fonts must outlive it.
struct ui_md_line_built;
ui_md_line_built *ui_md_line_build(const ui_md_fonts *fonts, const char *text, int md, const quorvane_emoji_cache *cache);
float ui_md_line_draw_built(const ui_md_line_built *line, uint8_t r, uint8_t g, uint8_t b, float x, float y, float max_w,
                            const ui_emoji_renderer *renderer);  // the drawn width, as ui_md_draw_line
int   ui_md_line_find_built(const ui_md_line_built *line, const char *query, float *x0, float *x1);
void  ui_md_line_free(ui_md_line_built **line);                  // wipes its characters; nulls the pointer
