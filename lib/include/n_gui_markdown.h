// Markdown laid out and drawn in a box of given width: its height, drawing
// with a selection, the link or the plain-text position under a point, and a
// one-line preview cut with an ellipsis. Every call parses and lays the text
// out again, so callers keep only the text (and cache heights). Positions are
// byte offsets into the plain form n_markdown_to_plain gives, so a selection
// made on screen copies as plain text. Every function does nothing and
// returns 0 without a font set with a regular font, or without a style; a
// NULL text reads as empty. Nothing returned is owned by the caller.
#pragma once

#include "n_gui.h"

#include <cstddef>

// Link targets longer than this are no links: a target is reported whole or
// not at all, never cut.
constexpr size_t N_GUI_MD_URL_MAX = 4096;

/* ---- layout and drawing in a box ----
   x, y is the top-left corner, width the box width; heights in pixels. */
float n_gui_md_height(const N_GUI_MD *fonts, const N_GUI_MD_STYLE *style, const char *text, float width);
float n_gui_md_draw(const N_GUI_MD *fonts, const N_GUI_MD_STYLE *style, const char *text, float x, float y, float width);
float n_gui_md_draw_ex(const N_GUI_MD *fonts, const N_GUI_MD_STYLE *style, const char *text, size_t sel_a, size_t sel_b,
                       float x, float y, float width, ALLEGRO_COLOR selection);  // plain range [min, max) highlighted

/* ---- hit-testing, on the layout the drawing uses ---- */
// 1 when (px, py) lies on a link or image and its whole URL fits out_size
// (copied into out); 0 otherwise, with out emptied when given.
int    n_gui_md_link_at(const N_GUI_MD *fonts, const N_GUI_MD_STYLE *style, const char *text, char *out,
                        size_t out_size, float x, float y, float width, float px, float py);
size_t n_gui_md_offset_at(const N_GUI_MD *fonts, const N_GUI_MD_STYLE *style, const char *text, float x, float y,
                          float width, float px, float py);  // plain offset nearest the point

/* ---- one line ----
   Blocks joined by spaces, list markers and rules left out, cells by " | ". */
float n_gui_md_line_width(const N_GUI_MD *fonts, const N_GUI_MD_STYLE *style, const char *text);
float n_gui_md_draw_line(const N_GUI_MD *fonts, const N_GUI_MD_STYLE *style, const char *text, float x, float y,
                         float max_w);  // width drawn; cut to max_w (> 0) with an ellipsis
