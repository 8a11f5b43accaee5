// Markdown view, custom widget and progress bar: accessors, and the markdown
// view's box and drawing (the pointer code hit-tests on the same box).
#include "n_gui_markdownview.h"

#include "n_gui_draw.h"
#include "n_gui_draw_internal.h"
#include "n_gui_internal.h"
#include "n_gui_keys.h"
#include "n_gui_input_internal.h"
#include "n_gui_markdown.h"
#include "n_gui_text.h"
#include "n_log.h"

#include <allegro5/allegro_primitives.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

// Returns the data only for a widget of the markdown-view kind, so every public call below does
// nothing for a null context, an unknown id or a widget of another kind.
static N_GUI_MARKDOWNVIEW_DATA *view(N_GUI_CTX *ctx, int id) {
    N_GUI_WIDGET *wgt = ctx ? ngui_widget_of(ctx, id, N_GUI_TYPE_MARKDOWNVIEW) : nullptr;
    return wgt && wgt->data ? static_cast<N_GUI_MARKDOWNVIEW_DATA *>(wgt->data) : nullptr;
}

// Frees the link remembered from the last press and clears the pointer, so a later free or release
// finds no link.
static void drop_pressed_link(N_GUI_MARKDOWNVIEW_DATA *md) {
    free(md->pressed_link);
    md->pressed_link = nullptr;
}

void n_gui_markdownview_set_text(N_GUI_CTX *ctx, int id, const char *text) {
    N_GUI_MARKDOWNVIEW_DATA *md = view(ctx, id);
    if (!md) return;
    // A null text is stored as an empty string, so after a successful call the view never holds a
    // null text.
    char *copy = ngui_strdup(text ? text : "", "md->text");
    if (!copy) return;  // the old text stays whole
    free(md->text);
    md->text = copy;
    // Everything derived from the old text is reset: the scroll goes back to the top, the layout
    // is redone at the next box, the plain-text cache is dropped and the selection collapses to
    // offset 0, since old offsets would point into the new text.
    md->scroll = 0;
    md->relayout = 1;
    free(md->plain);
    md->plain = nullptr;
    md->plain_len = 0;
    md->sel_a = md->sel_b = 0;
    md->selecting = 0;
    // A link pressed in the old text must not open after the text changed under it.
    drop_pressed_link(md);
    ctx->dirty = 1;
}

const char *n_gui_markdownview_get_text(N_GUI_CTX *ctx, int id) {
    N_GUI_MARKDOWNVIEW_DATA *md = view(ctx, id);
    return md ? md->text : nullptr;
}

void n_gui_markdownview_set_fonts(N_GUI_CTX *ctx, int id, const N_GUI_MD *fonts) {
    N_GUI_MARKDOWNVIEW_DATA *md = view(ctx, id);
    if (!md || !fonts) return;
    // The font set is copied by value, and a relayout is flagged because line heights and widths
    // depend on it.
    md->fonts = *fonts;
    md->relayout = 1;
    ctx->dirty = 1;
}

// Handing out the style pointer counts as the caller editing it. Following the theme is switched
// off so follow_theme no longer overwrites those edits, and a relayout is flagged ahead of
// whatever the caller changes.
N_GUI_MD_STYLE *n_gui_markdownview_style(N_GUI_CTX *ctx, int id) {
    N_GUI_MARKDOWNVIEW_DATA *md = view(ctx, id);
    if (!md) return nullptr;
    md->relayout = 1;
    md->style_follows_theme = 0;
    ctx->dirty = 1;
    return &md->style;
}

void n_gui_markdownview_scroll_to(N_GUI_CTX *ctx, int id, float y) {
    N_GUI_MARKDOWNVIEW_DATA *md = view(ctx, id);
    if (!md) return;
    md->scroll = y > 0 ? y : 0;  // NaN lands on the top too
    ctx->dirty = 1;
}

float n_gui_markdownview_get_scroll(N_GUI_CTX *ctx, int id) {
    N_GUI_MARKDOWNVIEW_DATA *md = view(ctx, id);
    return md ? md->scroll : 0;
}

float n_gui_markdownview_content_height(N_GUI_CTX *ctx, int id) {
    N_GUI_MARKDOWNVIEW_DATA *md = view(ctx, id);
    // content_h is refreshed only when ngui_markdownview_box runs, so it can lag a text or font
    // change until the next draw or press.
    return md ? md->content_h : 0;
}

// A null callback turns links off, because markdown_press then records no pressed link. No redraw
// is needed, so the dirty flag is left alone.
void n_gui_markdownview_set_on_link(N_GUI_CTX *ctx, int id, N_GUI_LINK_CB callback, void *user_data) {
    N_GUI_MARKDOWNVIEW_DATA *md = view(ctx, id);
    if (!md) return;
    md->link_cb = callback;
    md->link_user_data = user_data;
}

const char *n_gui_markdownview_get_plain(N_GUI_CTX *ctx, int id) {
    N_GUI_MARKDOWNVIEW_DATA *md = view(ctx, id);
    return md ? _markdownview_plain(md) : nullptr;
}

// Returns 1 only for a non-empty selection. Both outputs come back in ascending order, are 0 when
// the view or its plain text is missing, and either output pointer may be null.
int n_gui_markdownview_get_selection_range(N_GUI_CTX *ctx, int id, size_t *start, size_t *end) {
    N_GUI_MARKDOWNVIEW_DATA *md = view(ctx, id);
    size_t a = 0, b = 0;
    if (md && _markdownview_plain(md)) {  // the cache lowers offsets past a changed plain text
        a = md->sel_a < md->sel_b ? md->sel_a : md->sel_b;
        b = md->sel_a < md->sel_b ? md->sel_b : md->sel_a;
    }
    if (start) *start = a;
    if (end) *end = b;
    return a != b ? 1 : 0;
}

void n_gui_markdownview_set_selection(N_GUI_CTX *ctx, int id, size_t start, size_t end) {
    N_GUI_MARKDOWNVIEW_DATA *md = view(ctx, id);
    if (!md) return;
    // Offsets are clamped to the plain-text length, and both become 0 without plain text. Their
    // order is kept as given, so start may exceed end; clearing selecting keeps a running drag
    // from moving the end.
    const size_t n = _markdownview_plain(md) ? md->plain_len : 0;
    md->sel_a = start < n ? start : n;
    md->sel_b = end < n ? end : n;
    md->selecting = 0;
    ctx->dirty = 1;
}

void n_gui_markdownview_select_all(N_GUI_CTX *ctx, int id) {
    // set_selection clamps the largest size_t to the plain length, so a 42-byte plain text ends up
    // selected from 0 to 42.
    n_gui_markdownview_set_selection(ctx, id, 0, static_cast<size_t>(-1));
}

// Goes through the widget rather than view() because the word finder in the mouse code takes the
// widget.
void n_gui_markdownview_select_word(N_GUI_CTX *ctx, int id, size_t offset) {
    N_GUI_WIDGET *wgt = ctx ? ngui_widget_of(ctx, id, N_GUI_TYPE_MARKDOWNVIEW) : nullptr;
    if (!wgt || !wgt->data) return;
    ngui_markdown_select_word(wgt, offset);
    static_cast<N_GUI_MARKDOWNVIEW_DATA *>(wgt->data)->selecting = 0;
    ctx->dirty = 1;
}

// The returned copy belongs to the caller. It is null when there is no view or no plain text.
char *n_gui_markdownview_get_selection(N_GUI_CTX *ctx, int id) {
    N_GUI_MARKDOWNVIEW_DATA *md = view(ctx, id);
    const char *plain = md ? _markdownview_plain(md) : nullptr;  // also lowers offsets past a changed plain text
    return plain ? _ngui_range_copy(plain, md->plain_len, md->sel_a, md->sel_b) : nullptr;
}

int n_gui_markdownview_copy(N_GUI_CTX *ctx, int id) {
    char *sel = n_gui_markdownview_get_selection(ctx, id);
    if (!sel) return 0;
    // without a clipboard service or a display nothing was placed: no "copied"
    const int placed = _ngui_clip_set(_ngui_ctx_display(ctx), 0, sel);
    // The selection is wiped before it is freed, whether or not it reached the clipboard.
    ngui_wipe_free(sel, strlen(sel));
    return placed;
}

/* ---- custom widget and progress bar ---- */

static N_GUI_CUSTOM_DATA *custom(N_GUI_CTX *ctx, int id) {
    // Unlike the other lookups, a null context trips N_ASSERT, whose action returns null.
    N_ASSERT(ctx, return nullptr);
    N_GUI_WIDGET *wgt = ngui_widget_of(ctx, id, N_GUI_TYPE_CUSTOM);
    return wgt && wgt->data ? static_cast<N_GUI_CUSTOM_DATA *>(wgt->data) : nullptr;
}

void n_gui_custom_set_mouse(N_GUI_CTX *ctx, int id, N_GUI_CUSTOM_MOUSE_CB callback, void *user_data) {
    N_GUI_CUSTOM_DATA *cd = custom(ctx, id);
    if (!cd) return;
    cd->mouse = callback;
    cd->mouse_user_data = user_data;
}

void n_gui_custom_set_destroy(N_GUI_CTX *ctx, int id, N_GUI_CUSTOM_DESTROY_CB callback) {
    N_GUI_CUSTOM_DATA *cd = custom(ctx, id);
    if (cd) cd->destroy = callback;
}

static N_GUI_PROGRESSBAR_DATA *progress(N_GUI_CTX *ctx, int id) {
    N_GUI_WIDGET *wgt = ctx ? ngui_widget_of(ctx, id, N_GUI_TYPE_PROGRESSBAR) : nullptr;
    return wgt && wgt->data ? static_cast<N_GUI_PROGRESSBAR_DATA *>(wgt->data) : nullptr;
}

void n_gui_progressbar_set_value(N_GUI_CTX *ctx, int id, float value) {
    N_GUI_PROGRESSBAR_DATA *pd = progress(ctx, id);
    if (!pd) return;
    // Clamps into 0..1, so 1.5 stores 1 and -0.2 stores 0.
    pd->value = value >= 1 ? 1 : (value > 0 ? value : 0);  // NaN reads as nothing done
    ctx->dirty = 1;
}

float n_gui_progressbar_get_value(N_GUI_CTX *ctx, int id) {
    N_GUI_PROGRESSBAR_DATA *pd = progress(ctx, id);
    return pd ? pd->value : 0;
}

void n_gui_progressbar_set_text(N_GUI_CTX *ctx, int id, const char *text) {
    N_GUI_PROGRESSBAR_DATA *pd = progress(ctx, id);
    if (!pd) return;
    // strnlen caps the count one byte below the buffer size, so an overlong text is cut to fit and
    // the terminator always has room. A null or empty text leaves an empty string.
    const size_t n = text ? strnlen(text, sizeof pd->text - 1) : 0;
    if (n) memcpy(pd->text, text, n);
    pd->text[n] = 0;
    ctx->dirty = 1;
}

/* ---- the box and the drawing ---- */

NGUI_MD_BOX ngui_markdownview_box(const N_GUI_STYLE *s, N_GUI_WIDGET *wgt, float X, float Y) {
    auto *md = static_cast<N_GUI_MARKDOWNVIEW_DATA *>(wgt->data);
    // The inner width and height leave out the padding on both sides and never drop below 1.
    // narrow is the inner width less the scrollbar.
    const float pad = s->textarea_padding, iw = fmaxf(1, wgt->w - 2 * pad), ih = fmaxf(1, wgt->h - 2 * pad);
    const float narrow = fmaxf(1, wgt->w - 2 * pad - s->scrollbar_size);
    // Layout is redone when it is flagged or when the inner width changed, so resizing the widget
    // lays the text out again.
    if (md->relayout || md->layout_w != iw) {
        // measured at the full width first: only text taller than the view
        // gives up room for the scrollbar
        float h = n_gui_md_height(&md->fonts, &md->style, md->text, iw);
        // For a 200 by 100 widget with padding 4 and scrollbar 12, iw is 192, ih 92 and narrow
        // 180. Text 150 high at 192 is measured again at 180, and the box comes out 180 wide with
        // a bar.
        if (h > ih) h = n_gui_md_height(&md->fonts, &md->style, md->text, narrow);
        md->content_h = h;
        md->layout_w = iw;
        md->relayout = 0;
    }
    // The bar decision reads the cached height, so the pointer code, which calls this same
    // function, sees the same width and bar as the drawing.
    const int bar = md->content_h > ih ? 1 : 0;
    return NGUI_MD_BOX{X + pad, Y + pad, bar ? narrow : iw, ih, bar};
}

static void follow_theme(N_GUI_WIDGET *wgt, N_GUI_MARKDOWNVIEW_DATA *md) {
    // Works only while the style follows the theme. The base size is the regular font's line
    // height, or 16 without that font.
    if (!md->style_follows_theme) return;
    const float base = md->fonts.regular ? static_cast<float>(al_get_font_line_height(md->fonts.regular)) : 16;
    N_GUI_MD_STYLE st = md->style;
    n_gui_md_style_default(&st, wgt->theme.text_normal, wgt->theme.bg_normal, base);
    // The candidate style is compared byte for byte and stored only when it differs, so an
    // unchanged theme causes no relayout on each frame.
    if (memcmp(&st, &md->style, sizeof st) != 0) {
        md->style = st;
        md->relayout = 1;
    }
}

void ngui_draw_markdownview(N_GUI_WIDGET *wgt, const N_GUI_STYLE *s, float X, float Y) {
    auto *md = static_cast<N_GUI_MARKDOWNVIEW_DATA *>(wgt->data);
    // Nothing is drawn without a regular font.
    if (!md || !md->fonts.regular) return;
    // Theme following runs before the box, so a theme change is laid out in this same frame.
    follow_theme(wgt, md);
    const NGUI_MD_BOX box = ngui_markdownview_box(s, wgt, X, Y);
    const float range = fmaxf(0, md->content_h - box.view_h);
    // Pulls the scroll back when the content got shorter: content 300 in a view 92 high allows at
    // most 208.
    if (md->scroll > range) md->scroll = range;
    (void)_markdownview_plain(md);  // offsets past a changed plain text come down first
    int cx, cy, cw, ch;
    // The caller's clipping rectangle is saved here and restored after the text is drawn.
    al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
    // The clip is narrowed to the text box so scrolled text stays off the padding and the
    // scrollbar. The text is then drawn shifted up by the scroll, with both selection offsets and
    // the theme's selection colour passed along.
    _set_clipping_rect_transformed(static_cast<int>(box.x), static_cast<int>(box.y), static_cast<int>(ceilf(box.width)),
                                   static_cast<int>(ceilf(box.view_h)));
    (void)n_gui_md_draw_ex(&md->fonts, &md->style, md->text, md->sel_a, md->sel_b, box.x, box.y - md->scroll, box.width,
                           wgt->theme.selection_color);
    al_set_clipping_rectangle(cx, cy, cw, ch);
    // The scrollbar gets the widget's full width and the box's top and height, the same right-hand
    // strip the press code tests against.
    if (box.scrollbar)
        _draw_widget_vscrollbar(&wgt->vscroll_hot, s, &wgt->theme, X, box.y, wgt->w, box.view_h, md->content_h,
                                md->scroll);
}
