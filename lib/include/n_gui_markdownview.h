// The markdown view's, custom widget's and progress bar's accessors, and the
// one geometry the markdown view is drawn and hit-tested with. Accessors take
// the context and the widget id and act only on a widget of their kind;
// otherwise they change nothing and return the neutral value (0, 0.0, none).
// Offsets of the markdown view are byte offsets into its plain text
// (n_markdown_to_plain under the view's parse flags). Texts returned as new
// are the caller's (free()); n_gui_markdownview_get_text and _get_plain are
// the view's own.
#pragma once

#include "n_gui.h"

#include <cstddef>


/* ---- markdown view ---- */
void        n_gui_markdownview_set_text(N_GUI_CTX *ctx, int id, const char *text);  // none empties it
const char *n_gui_markdownview_get_text(N_GUI_CTX *ctx, int id);
void        n_gui_markdownview_set_fonts(N_GUI_CTX *ctx, int id, const N_GUI_MD *fonts);  // none changes nothing
N_GUI_MD_STYLE *n_gui_markdownview_style(N_GUI_CTX *ctx, int id);  // the caller's changes last: theme no longer followed
void        n_gui_markdownview_scroll_to(N_GUI_CTX *ctx, int id, float y);  // never above the top
float       n_gui_markdownview_get_scroll(N_GUI_CTX *ctx, int id);
float       n_gui_markdownview_content_height(N_GUI_CTX *ctx, int id);  // of the last layout
void        n_gui_markdownview_set_on_link(N_GUI_CTX *ctx, int id, N_GUI_LINK_CB callback, void *user_data);
const char *n_gui_markdownview_get_plain(N_GUI_CTX *ctx, int id);
int         n_gui_markdownview_get_selection_range(N_GUI_CTX *ctx, int id, size_t *start, size_t *end);  // 1 non-empty
void        n_gui_markdownview_set_selection(N_GUI_CTX *ctx, int id, size_t start, size_t end);  // clamped, unordered
void        n_gui_markdownview_select_all(N_GUI_CTX *ctx, int id);
void        n_gui_markdownview_select_word(N_GUI_CTX *ctx, int id, size_t offset);
[[nodiscard]] char *n_gui_markdownview_get_selection(N_GUI_CTX *ctx, int id);  // none when empty
int         n_gui_markdownview_copy(N_GUI_CTX *ctx, int id);  // 1 only when the selection was placed on CLIPBOARD

/* ---- custom widget and progress bar ---- */
void  n_gui_custom_set_mouse(N_GUI_CTX *ctx, int id, N_GUI_CUSTOM_MOUSE_CB callback, void *user_data);
void  n_gui_custom_set_destroy(N_GUI_CTX *ctx, int id, N_GUI_CUSTOM_DESTROY_CB callback);
void  n_gui_progressbar_set_value(N_GUI_CTX *ctx, int id, float value);  // clamped to 0..1
float n_gui_progressbar_get_value(N_GUI_CTX *ctx, int id);
void  n_gui_progressbar_set_text(N_GUI_CTX *ctx, int id, const char *text);  // at most N_GUI_TEXT_MAX - 1 bytes

/* ---- drawing and hit-testing share this ---- */
// Where a markdown view's text goes: the inner box (padding off every side),
// narrowed by the scrollbar when the content is taller than the inner height.
// Lays the text out again when the text, fonts, style or width changed.
struct NGUI_MD_BOX {
    float x, y;      // top-left of the text at scroll 0 (add -scroll for the drawing origin)
    float width;     // layout width
    float view_h;    // inner height
    int   scrollbar;  // 1 when the content is taller than view_h
};
NGUI_MD_BOX ngui_markdownview_box(const N_GUI_STYLE *s, N_GUI_WIDGET *wgt, float X, float Y);
void        ngui_draw_markdownview(N_GUI_WIDGET *wgt, const N_GUI_STYLE *s, float X, float Y);
