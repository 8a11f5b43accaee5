// The syntax view's colouring and geometry. Each mode cuts one line (without
// its line end) into tokens that cover it exactly, in order, each with a
// colour role; nothing carries over from one line to the next, so any line
// can be drawn without looking at the lines above it. Tokenizing never
// allocates and never fails: any bytes give a partition. Long texts are
// measured and drawn in pieces of at most N_GUI_SYNTAX_PIECE bytes that
// never split a character. UI thread only (widths go through the measure
// cache).
#pragma once

#include "n_gui.h"

#include <cstddef>

/* ---- tokens ---- */
constexpr int N_GUI_TOKEN_TEXT = 0;     // text_normal
constexpr int N_GUI_TOKEN_STRING = 1;   // text_active: strings, regular expressions, a headers text's start line
constexpr int N_GUI_TOKEN_PUNCT = 2;    // border_hover: punctuation, comments
constexpr int N_GUI_TOKEN_KEY = 3;      // border_active: keys, keywords, numbers, tag and header names
constexpr int N_GUI_TOKEN_HUNK = 4;     // a diff's "@@" line, rgb(96, 148, 200)
constexpr int N_GUI_TOKEN_ADDED = 5;    // a diff's '+' line, rgb(64, 160, 72)
constexpr int N_GUI_TOKEN_REMOVED = 6;  // a diff's '-' line, rgb(200, 72, 72)

// One token of a line, in order, never empty; returning 0 ends the line there.
typedef int (*N_GUI_TOKEN_CB)(void *user, size_t start, size_t len, int role);

// Tokens of LINE (LEN bytes, no line end) in MODE (unknown modes are plain);
// LINE_INDEX and HEADER_END (the first empty line's index) matter to the
// headers mode only.
void          n_gui_syntax_tokens(int mode, const char *line, size_t len, int line_index, int header_end,
                                  N_GUI_TOKEN_CB cb, void *user);
ALLEGRO_COLOR n_gui_syntax_colour(const N_GUI_THEME *theme, int role);  // unknown roles: text_normal

/* ---- pieces, pens and pointer offsets ---- */
constexpr size_t N_GUI_SYNTAX_PIECE = 511;

// Bytes of the first piece of TEXT: at most N_GUI_SYNTAX_PIECE, cut back to
// the last character start within it (all of LEN when it is shorter).
size_t _syntax_piece(const char *text, size_t len);

// The pen of one line: tokens are drawn from x on, a piece only where it
// overlaps [left, right), and the line stops once the pen passes right.
struct N_GUI_SYNTAX_RUN {
    ALLEGRO_FONT *font;
    float x, y;
    float left, right;
    int stopped;
};
int   _syntax_run(N_GUI_SYNTAX_RUN *run, const char *text, size_t length, ALLEGRO_COLOR colour);  // 0 once stopped
// Width of the first LENGTH bytes of TEXT, summed piece by piece; stops
// early (returning more than LIMIT) once past LIMIT.
float _syntax_prefix_w_lim(ALLEGRO_FONT *font, const char *text, size_t length, float limit);
// The widest line of the view's text (without a trailing CR), as its pieces
// are measured when drawn; 0 without text or font. Measures exactly only the
// line its glyph advances name the widest.
float _syntaxview_widest(const N_GUI_SYNTAXVIEW_DATA *yd, ALLEGRO_FONT *font);
// The byte offset under the pointer (MOUSE_X, MOUSE_Y) of a view whose box
// starts at (X, Y): always on a character boundary, 0 without text or font,
// the text's end below the last line, a line's end (before a trailing CR)
// past its right end.
int   _syntaxview_offset_from_mouse(const N_GUI_SYNTAXVIEW_DATA *yd, ALLEGRO_FONT *font, float mouse_x, float mouse_y,
                                    float x, float y, float padding);
