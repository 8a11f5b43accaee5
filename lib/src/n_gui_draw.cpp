// Drawing of toolkit windows and widgets. A window is painted title bar
// first, then body and border, then its widgets in creation order inside the
// content clip, then its own scrollbars and grip. Each widget is drawn from
// its box, its state and its theme; texts that do not fit are cut with "..."
// on character boundaries, never inside a character.
#include "n_gui_draw.h"
#include "n_gui_draw_internal.h"
#include "n_gui_markdownview.h"
#include "n_gui_internal.h"
#include "n_gui_keys.h"
#include "n_gui_kinds.h"
#include "n_gui_syntax.h"
#include "n_gui_text.h"

#include <cmath>
#include <cstdio>
#include <cstring>

/* ---- shared pieces ---- */

float _min_thickness(float t) {
    // Returns T, or one device pixel measured in the current transform's local units when that is
    // larger. The scale is the longer of the transform's two axis vectors. For example, a
    // transform scaling by 2 gives s = 2 and px = 0.5, so a requested thickness of 0 becomes 0.5
    // local units and still covers one screen pixel.
    const ALLEGRO_TRANSFORM *tr = al_get_current_transform();
    float s = 1;
    if (tr) {
        float sx = hypotf(tr->m[0][0], tr->m[0][1]), sy = hypotf(tr->m[1][0], tr->m[1][1]);
        s = sx > sy ? sx : sy;
    }
    // The scale is floored at 0.01 so a degenerate or zero transform cannot divide by zero; px
    // therefore never exceeds 100.
    float px = 1 / (s > 0.01f ? s : 0.01f);
    return t > px ? t : px;
}

// Sets the clip to the screen box covering the local rectangle under the current transform,
// intersected with the clip already in force. All four corners are transformed because a rotation
// can make any of them the extreme. The box is rounded outward with floor and ceil. Callers save
// the previous clip and restore it themselves.
void _set_clipping_rect_transformed(int x, int y, int w, int h) {
    const ALLEGRO_TRANSFORM *tr = al_get_current_transform();
    float xs[4] = {static_cast<float>(x), static_cast<float>(x + w), static_cast<float>(x), static_cast<float>(x + w)};
    float ys[4] = {static_cast<float>(y), static_cast<float>(y), static_cast<float>(y + h), static_cast<float>(y + h)};
    // Sentinels chosen so the first transformed corner sets both the minimum and the maximum.
    float x0 = 1e30f, y0 = 1e30f, x1 = -1e30f, y1 = -1e30f;
    for (int i = 0; i < 4; i++) {
        if (tr) al_transform_coordinates(tr, &xs[i], &ys[i]);
        x0 = fminf(x0, xs[i]), y0 = fminf(y0, ys[i]), x1 = fmaxf(x1, xs[i]), y1 = fmaxf(y1, ys[i]);
    }
    int cx, cy, cw, ch;
    al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
    // ngui_coord: a transform may scale a corner past any int
    int nx0 = static_cast<int>(floorf(ngui_coord(x0))), ny0 = static_cast<int>(floorf(ngui_coord(y0)));
    int nx1 = static_cast<int>(ceilf(ngui_coord(x1))), ny1 = static_cast<int>(ceilf(ngui_coord(y1)));
    // Held inside the current clip, corner and all: a rectangle wholly past
    // the target's edge would leave an empty clip whose corner lies outside
    // the bitmap, and Allegro's software drawing then locks a region off it.
    nx0 = nx0 < cx ? cx : (nx0 > cx + cw ? cx + cw : nx0);
    ny0 = ny0 < cy ? cy : (ny0 > cy + ch ? cy + ch : ny0);
    nx1 = nx1 < nx0 ? nx0 : (nx1 > cx + cw ? cx + cw : nx1);
    ny1 = ny1 < ny0 ? ny0 : (ny1 > cy + ch ? cy + ch : ny1);
    al_set_clipping_rectangle(nx0, ny0, nx1 - nx0, ny1 - ny0);
}

// Draws TEXT at x,y, cut with "..." when its width exceeds max_w. A null font, a null text or an
// empty text draws nothing.
void _draw_text_truncated(ALLEGRO_FONT *font, const char *text, ALLEGRO_COLOR colour, float x, float y, float max_w) {
    if (!font || !text || !text[0]) return;
    const size_t len = strlen(text);
    // Measured piece by piece and only until past the room: a text of
    // megabytes (a cell a peer filled) measured whole cost every frame its
    // full length for each row showing it. Up to a piece it is one measure.
    if (_syntax_prefix_w_lim(font, text, len, max_w) <= max_w) {
        n_gui_draw_text(font, colour, x, y, 0, text);
        return;
    }
    n_gui_text_check_cut(font, text, len, max_w);
    char buf[N_GUI_TEXT_MAX];
    // Room left for kept characters once "..." is reserved. When max_w is narrower than the dots
    // themselves, room is 0 and only "..." is drawn.
    float room = max_w - _text_w(font, "...");
    if (room < 0) room = 0;
    size_t keep = 0;
    // Grows the kept prefix one UTF-8 character at a time, as n_gui_utf8_char reports it, so a cut
    // always falls on a character boundary. It stops before the prefix that would be wider than
    // room. It also stops before the prefix that would leave fewer than 5 bytes of buf for "..."
    // and its terminator.
    while (keep < len) {
        size_t next = keep + n_gui_utf8_char(text + keep, len - keep);
        if (next > sizeof buf - 5 || _text_w_n(font, text, next) > room) break;
        keep = next;
    }
    memcpy(buf, text, keep);
    // Four bytes copy the dots together with their terminating NUL, so buf ends right after "...".
    memcpy(buf + keep, "...", 4);
    n_gui_draw_text(font, colour, x, y, 0, buf);
}

// Fills and outlines a box in the colours the theme gives for STATE. The stroke is inset by half
// its thickness so it lies wholly inside x..x+w. The rounded form always strokes at least one
// pixel. The square form strokes only when the theme's border thickness is positive.
void _draw_themed_rect(const N_GUI_THEME *theme, int state, int rounded, float x, float y, float w, float h) {
    const float t = _min_thickness(theme->border_thickness), e = t / 2;
    ALLEGRO_COLOR bg = ngui_state_bg(theme, state), border = ngui_state_border(theme, state);
    if (rounded) {
        al_draw_filled_rounded_rectangle(x + e, y + e, x + w - e, y + h - e, theme->corner_rx, theme->corner_ry, bg);
        al_draw_rounded_rectangle(x + e, y + e, x + w - e, y + h - e, theme->corner_rx, theme->corner_ry, border, t);
    } else {
        al_draw_filled_rectangle(x, y, x + w, y + h, bg);
        if (theme->border_thickness > 0) al_draw_rectangle(x + e, y + e, x + w - e, y + h - e, border, t);
    }
}

// Stretches the whole bitmap into the box. A null bitmap draws nothing.
void ngui_draw_bitmap_scaled(ALLEGRO_BITMAP *bmp, float x, float y, float w, float h) {
    if (!bmp) return;
    al_draw_scaled_bitmap(bmp, 0, 0, static_cast<float>(al_get_bitmap_width(bmp)),
                          static_cast<float>(al_get_bitmap_height(bmp)), x, y, w, h, 0);
}

// Bitmap by mode: 1 stretch, 2 natural size centred, else fit keeping the aspect.
void ngui_draw_bitmap_mode(ALLEGRO_BITMAP *bmp, int mode, float x, float y, float w, float h) {
    if (!bmp) return;
    const float bw = static_cast<float>(al_get_bitmap_width(bmp)), bh = static_cast<float>(al_get_bitmap_height(bmp));
    // A zero-sized bitmap is skipped, which also keeps the fit branch from dividing by zero.
    if (bw <= 0 || bh <= 0) return;
    if (mode == N_GUI_IMAGE_STRETCH) {
        ngui_draw_bitmap_scaled(bmp, x, y, w, h);
    } else if (mode == N_GUI_IMAGE_CENTER) {
        al_draw_bitmap(bmp, x + (w - bw) / 2, y + (h - bh) / 2, 0);
    } else {
        // The fit mode takes the smaller of the two scale factors and centres the result. For
        // example, a 200x100 bitmap in a 100x100 box gives s = 0.5, so it is drawn at 100x50 with
        // 25 free above and below.
        float s = fminf(w / bw, h / bh);
        al_draw_scaled_bitmap(bmp, 0, 0, bw, bh, x + (w - bw * s) / 2, y + (h - bh * s) / 2, bw * s, bh * s, 0);
    }
}

// The first visible row of a list kept where rows still show items.
int ngui_clamp_first(int first, int count, int rows) {
    // Example: count 10 and rows 4 give top 6. A first of 8 becomes 6, and a first of -1 becomes
    // 0. When the count is smaller than the rows, top and the result are 0.
    const int top = count - rows > 0 ? count - rows : 0;
    return first < 0 ? 0 : (first > top ? top : first);
}

/* ---- scrollbars ---- */

N_GUI_SB_SKIN _sb_skin(const N_GUI_STYLE *s) {
    // The rounded and inset fields start at 0 here. _draw_window sets them for the vertical bar of
    // a rounded window without a title bar.
    return N_GUI_SB_SKIN{s->scrollbar_track_color, s->scrollbar_thumb_color, s->scrollbar_thumb_padding,
                  s->scrollbar_thumb_corner_r, 0, 0};
}

// Rounded tracks shorten both ends by the inset, but only when the track is longer than twice the
// inset. Their radius of half the thickness gives pill-shaped ends. Square tracks get a fill plus
// a one-pixel border_normal line on the left edge (vertical) or the top edge (horizontal), shifted
// half its width inward.
void _draw_scrollbar_track(bool vertical, const N_GUI_SB_SKIN &sk, const N_GUI_THEME *theme, float x, float y, float w, float h) {
    if (sk.rounded) {
        float r = sk.inset;
        if (vertical && h > 2 * r) y += r, h -= 2 * r;
        if (!vertical && w > 2 * r) x += r, w -= 2 * r;
        float rr = (vertical ? w : h) / 2;
        al_draw_filled_rounded_rectangle(x, y, x + w, y + h, rr, rr, sk.track);
        return;
    }
    al_draw_filled_rectangle(x, y, x + w, y + h, sk.track);
    const float t = _min_thickness(0);
    if (vertical) al_draw_line(x + t / 2, y, x + t / 2, y + h, theme->border_normal, t);
    else al_draw_line(x, y + t / 2, x + w, y + t / 2, theme->border_normal, t);
}

// Per-channel linear blend including alpha: k = 0 gives c and k = 1 gives b.
static ALLEGRO_COLOR toward(ALLEGRO_COLOR c, ALLEGRO_COLOR b, float k) {
    return ALLEGRO_COLOR{c.r + (b.r - c.r) * k, c.g + (b.g - c.g) * k, c.b + (b.b - c.b) * k, c.a + (b.a - c.a) * k};
}

// Pressed or held takes precedence over hover. Each blends the thumb colour toward the matching
// border colour and uses that border colour for the outline. A negative size draws nothing.
void _draw_scrollbar_thumb(int state, const N_GUI_SB_SKIN &sk, const N_GUI_THEME *theme, float x, float y, float w, float h) {
    if (w < 0 || h < 0) return;
    ALLEGRO_COLOR fill = sk.thumb, outline = theme->border_normal;
    if (state & (N_GUI_STATE_PRESSED | N_GUI_STATE_HELD)) fill = toward(sk.thumb, theme->border_active, 0.45f), outline = theme->border_active;
    else if (state & N_GUI_STATE_HOVER) fill = toward(sk.thumb, theme->border_hover, 0.30f), outline = theme->border_hover;
    // The outline is drawn only when state has any of its low four bits set. A thumb drawn with
    // state 0 gets its fill alone.
    const bool ring = state & 0xF;
    const float t = _min_thickness(theme->border_thickness);
    if (sk.corner > 0) {
        al_draw_filled_rounded_rectangle(x, y, x + w, y + h, sk.corner, sk.corner, fill);
        if (ring) al_draw_rounded_rectangle(x, y, x + w, y + h, sk.corner, sk.corner, outline, t);
    } else {
        al_draw_filled_rectangle(x, y, x + w, y + h, fill);
        if (ring) al_draw_rectangle(x, y, x + w, y + h, outline, t);
    }
}

// Stores where a bar was drawn; its thumb's look follows the record's flag.
static int keep_hot(N_GUI_HOT_RECT *hot, float x, float y, float w, float h) {
    // Records the bar's box in HOT for hit testing and turns the record's over flag into the hover
    // state for the thumb. A null record stores nothing and yields 0.
    if (!hot) return 0;
    hot->x = x, hot->y = y, hot->w = w, hot->h = h;
    return hot->over ? N_GUI_STATE_HOVER : 0;
}

// The vertical bar lists and views draw inside themselves.
void _draw_rows_scrollbar(int total, int visible, int first, N_GUI_HOT_RECT *hot, const N_GUI_STYLE *s,
                          const N_GUI_THEME *theme, float x, float y, float w, float h) {
    // Row-based bar on the widget's right edge, S wide and h tall. The thumb length is h times
    // visible/total, at least scrollbar_thumb_min, and the full height when total is 0 or less.
    // Example: h 100, total 40, visible 10, first 15, minimum 20 gives len 25, den 30 and off
    // 75*15/30 = 37.5.
    const float S = s->scrollbar_size, p = s->scrollbar_thumb_padding;
    const int state = keep_hot(hot, x + w - S, y, S, h);
    N_GUI_SB_SKIN sk = _sb_skin(s);
    _draw_scrollbar_track(true, sk, theme, x + w - S, y, S, h);
    float len = total <= 0 ? h : fmaxf(s->scrollbar_thumb_min, h * fminf(1, static_cast<float>(visible) / total));
    // When every row fits, den is 0 or negative and the thumb stays at the top.
    float den = static_cast<float>(total - visible);
    float off = den > 0 ? (h - len) * static_cast<float>(first) / den : 0;
    _draw_scrollbar_thumb(state, sk, theme, x + w - S + p, y + off, S - 2 * p, len);
}

// Horizontal bar along the bottom, with scroll in pixels. Example: view_w 200, content_w 800,
// scroll 300, minimum 20 gives len 50, den 600 and off 150*300/600 = 75.
void _draw_cols_scrollbar(N_GUI_HOT_RECT *hot, const N_GUI_STYLE *s, const N_GUI_THEME *theme, float x, float y,
                          float view_w, float content_w, float scroll) {
    const float S = s->scrollbar_size, p = s->scrollbar_thumb_padding;
    const int state = keep_hot(hot, x, y, view_w, S);
    N_GUI_SB_SKIN sk = _sb_skin(s);
    _draw_scrollbar_track(false, sk, theme, x, y, view_w, S);
    float len = content_w <= 0 ? view_w : fmaxf(s->scrollbar_thumb_min, view_w * fminf(1, view_w / content_w));
    float den = content_w - view_w;
    float off = den > 0 ? (view_w - len) * scroll / den : 0;
    _draw_scrollbar_thumb(state, sk, theme, x + off, y + p, len, S - 2 * p);
}

// Pixel-based vertical bar on the right edge of a widget W wide. It computes the thumb the same
// way as the horizontal bar, with heights in place of widths.
void _draw_widget_vscrollbar(N_GUI_HOT_RECT *hot, const N_GUI_STYLE *s, const N_GUI_THEME *theme, float x, float y,
                             float w, float view_h, float content_h, float scroll) {
    const float S = s->scrollbar_size, p = s->scrollbar_thumb_padding;
    const int state = keep_hot(hot, x + w - S, y, S, view_h);
    N_GUI_SB_SKIN sk = _sb_skin(s);
    _draw_scrollbar_track(true, sk, theme, x + w - S, y, S, view_h);
    float len = content_h <= 0 ? view_h : fmaxf(s->scrollbar_thumb_min, view_h * fminf(1, view_h / content_h));
    float den = content_h - view_h;
    float off = den > 0 ? (view_h - len) * scroll / den : 0;
    _draw_scrollbar_thumb(state, sk, theme, x + w - S + p, y + off, S - 2 * p, len);
}

/* ---- bitmap skins ---- */

// The kind data of widget ID when it is of KIND; else a WARNING naming the
// setter FN and the kind as its message spells it, and none.
template <class T> static T *skin_data(N_GUI_CTX *ctx, int id, int kind, const char *fn, const char *kind_name) {
    N_ASSERT(ctx, return nullptr);
    N_GUI_WIDGET *wgt = ngui_widget_of(ctx, id, kind);
    if (!wgt) {
        n_log(LOG_WARNING, "%s: widget %d is not a %s", fn, id, kind_name);
        return nullptr;
    }
    ctx->dirty = 1;
    return static_cast<T *>(wgt->data);
}

// Stores the given pointers as they are. _draw_window always stretches the title bitmap, and draws
// the body bitmap through ngui_draw_bitmap_mode with MODE.
void n_gui_window_set_bitmaps(N_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *body, ALLEGRO_BITMAP *titlebar, int mode) {
    N_ASSERT(ctx, return);
    N_GUI_WINDOW *win = n_gui_get_window(ctx, id);
    if (!win) {
        n_log(LOG_WARNING, "n_gui_window_set_bitmaps: window %d not found", id);
        return;
    }
    win->body_bmp = body, win->titlebar_bmp = titlebar, win->bitmap_mode = mode;
    ctx->dirty = 1;
}

// Like the other skin setters, this one stores every pointer it is given in a single step, and
// only when the widget has the expected kind.
void n_gui_slider_set_bitmaps(N_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *track, ALLEGRO_BITMAP *fill, ALLEGRO_BITMAP *handle,
                              ALLEGRO_BITMAP *handle_hover, ALLEGRO_BITMAP *handle_active) {
    auto *d = skin_data<N_GUI_SLIDER_DATA>(ctx, id, N_GUI_TYPE_SLIDER, "n_gui_slider_set_bitmaps", "slider");
    if (d) d->track = track, d->fill = fill, d->handle_normal = handle, d->handle_hover = handle_hover, d->handle_active = handle_active;
}

void n_gui_scrollbar_set_bitmaps(N_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *track, ALLEGRO_BITMAP *thumb,
                                 ALLEGRO_BITMAP *thumb_hover, ALLEGRO_BITMAP *thumb_active) {
    auto *d = skin_data<N_GUI_SCROLLBAR_DATA>(ctx, id, N_GUI_TYPE_SCROLLBAR, "n_gui_scrollbar_set_bitmaps", "scrollbar");
    if (d) d->track = track, d->thumb_normal = thumb, d->thumb_hover = thumb_hover, d->thumb_active = thumb_active;
}

void n_gui_checkbox_set_bitmaps(N_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *unchecked, ALLEGRO_BITMAP *checked,
                                ALLEGRO_BITMAP *hover) {
    auto *d = skin_data<N_GUI_CHECKBOX_DATA>(ctx, id, N_GUI_TYPE_CHECKBOX, "n_gui_checkbox_set_bitmaps", "checkbox");
    if (d) d->unchecked_bmp = unchecked, d->checked_bmp = checked, d->hover_bmp = hover;
}

void n_gui_textarea_set_bitmap(N_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *background) {
    auto *d = skin_data<N_GUI_TEXTAREA_DATA>(ctx, id, N_GUI_TYPE_TEXTAREA, "n_gui_textarea_set_bitmap", "textarea");
    if (d) d->bitmap = background;
}

void n_gui_listbox_set_bitmaps(N_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *background, ALLEGRO_BITMAP *item,
                               ALLEGRO_BITMAP *selected) {
    auto *d = skin_data<N_GUI_LISTBOX_DATA>(ctx, id, N_GUI_TYPE_LISTBOX, "n_gui_listbox_set_bitmaps", "listbox");
    if (d) d->bg_bmp = background, d->item_bmp = item, d->selected_bmp = selected;
}

void n_gui_radiolist_set_bitmaps(N_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *background, ALLEGRO_BITMAP *item,
                                 ALLEGRO_BITMAP *selected) {
    auto *d = skin_data<N_GUI_RADIOLIST_DATA>(ctx, id, N_GUI_TYPE_RADIOLIST, "n_gui_radiolist_set_bitmaps", "radiolist");
    if (d) d->bg_bmp = background, d->item_bmp = item, d->selected_bmp = selected;
}

void n_gui_combobox_set_bitmaps(N_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *background, ALLEGRO_BITMAP *hovered,
                                ALLEGRO_BITMAP *selected) {
    auto *d = skin_data<N_GUI_COMBOBOX_DATA>(ctx, id, N_GUI_TYPE_COMBOBOX, "n_gui_combobox_set_bitmaps", "combobox");
    if (d) d->bg_bmp = background, d->hover_bmp = hovered, d->selected_bmp = selected;
}

void n_gui_dropmenu_set_bitmaps(N_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *panel, ALLEGRO_BITMAP *highlighted) {
    auto *d = skin_data<N_GUI_DROPMENU_DATA>(ctx, id, N_GUI_TYPE_DROPMENU, "n_gui_dropmenu_set_bitmaps", "dropmenu");
    if (d) d->panel_bmp = panel, d->highlight_bmp = highlighted;
}

void n_gui_label_set_bitmap(N_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *background) {
    auto *d = skin_data<N_GUI_LABEL_DATA>(ctx, id, N_GUI_TYPE_LABEL, "n_gui_label_set_bitmap", "label");
    if (d) d->bitmap = background;
}

/* ---- widgets in a window ---- */

static void draw_widget(N_GUI_WIDGET *wgt, ALLEGRO_FONT *font, const N_GUI_STYLE *s, float X, float Y, float room) {
    // a bar this frame does not draw can no longer be hit where it was
    wgt->vscroll_hot.w = wgt->vscroll_hot.h = wgt->hscroll_hot.w = wgt->hscroll_hot.h = 0;
    // X and Y are the widget's absolute position after scrolling. Only labels receive ROOM, the
    // visible content width. Kinds not listed draw nothing.
    switch (wgt->kind) {
    case N_GUI_TYPE_BUTTON: _draw_button(wgt, font, s, X, Y); break;
    case N_GUI_TYPE_SLIDER: _draw_slider(wgt, font, s, X, Y); break;
    case N_GUI_TYPE_TEXTAREA: _draw_textarea(wgt, font, s, X, Y); break;
    case N_GUI_TYPE_CHECKBOX: _draw_checkbox(wgt, font, s, X, Y); break;
    case N_GUI_TYPE_SCROLLBAR: _draw_scrollbar(wgt, s, X, Y); break;
    case N_GUI_TYPE_LISTBOX: ngui_draw_listbox(wgt, font, s, X, Y); break;
    case N_GUI_TYPE_RADIOLIST: ngui_draw_radiolist(wgt, font, s, X, Y); break;
    case N_GUI_TYPE_COMBOBOX: ngui_draw_combobox(wgt, font, s, X, Y); break;
    case N_GUI_TYPE_IMAGE: {
        auto *imd = static_cast<N_GUI_IMAGE_DATA *>(wgt->data);
        // The image frame uses the theme thickness as is, without the one-pixel floor of
        // _min_thickness.
        al_draw_rectangle(X, Y, X + wgt->w, Y + wgt->h, wgt->theme.border_normal, wgt->theme.border_thickness);
        ngui_draw_bitmap_mode(imd->bitmap, imd->fit_mode, X, Y, wgt->w, wgt->h);
        break;
    }
    case N_GUI_TYPE_LABEL: _draw_label(wgt, font, s, X, Y, room); break;
    case N_GUI_TYPE_DROPMENU: ngui_draw_dropmenu(wgt, font, s, X, Y); break;
    case N_GUI_TYPE_SPLITPANE: ngui_draw_splitpane(wgt, X, Y); break;
    case N_GUI_TYPE_HEXVIEW: ngui_draw_hexview(wgt, font, s, X, Y); break;
    case N_GUI_TYPE_SYNTAXVIEW: ngui_draw_syntaxview(wgt, font, s, X, Y); break;
    case N_GUI_TYPE_DATAGRID: ngui_draw_datagrid(wgt, font, s, X, Y); break;
    case N_GUI_TYPE_PROGRESSBAR: ngui_draw_progressbar(wgt, font, X, Y); break;
    case N_GUI_TYPE_CUSTOM: {
        auto *cd = static_cast<N_GUI_CUSTOM_DATA *>(wgt->data);
        // A custom widget draws with its own font when one is set, else the window's font. A null
        // draw callback draws nothing.
        if (cd->draw) cd->draw(wgt, wgt->font ? wgt->font : font, cd->user_data, X, Y);
        break;
    }
    case N_GUI_TYPE_MARKDOWNVIEW:
        // A markdown view gets a normal-state themed background first, rounded when shape_mode is
        // 1, and its content is drawn over it.
        _draw_themed_rect(&wgt->theme, 0, s->shape_mode == 1, X, Y, wgt->w, wgt->h);
        ngui_draw_markdownview(wgt, s, X, Y);
        break;
    default: break;
    }
}

// Only buttons and the kinds _kind_takes_every_key accepts get the focus ring in _draw_window.
static bool has_focus_ring(int kind) { return kind == N_GUI_TYPE_BUTTON || _kind_takes_every_key(kind); }

/* ---- windows ---- */

static void draw_tb_button(const N_GUI_WINDOW *win, int button, const N_GUI_STYLE *s, float b) {
    const float tbh = win->titlebar_h;
    const bool close = win->flags & N_GUI_WIN_BTN_CLOSE, max = win->flags & N_GUI_WIN_BTN_MAXIMISE;
    // Slots count leftward from the right margin. Close takes slot 0, maximise comes after close
    // when close is shown, and minimise comes after both. Example: with close and maximise shown,
    // minimise sits in slot 2 at x = right - margin - b - 2*(spacing + b).
    int slot = button == N_GUI_TB_CLOSE ? 0 : (button == N_GUI_TB_MAXIMISE ? (close ? 1 : 0) : (close ? 1 : 0) + (max ? 1 : 0));
    const float x = win->x + win->w - s->tb_btn_right_margin - b - (s->tb_btn_spacing + b) * static_cast<float>(slot);
    const float y = win->y + (tbh - b) / 2;
    // The state is 2 for pressed, 1 for hover and 0 otherwise. The bitmap table is indexed by
    // button - 1 and falls back to the state-0 bitmap when the one for the current state is
    // missing.
    const int st = win->tb_pressed == button ? 2 : (win->tb_hover == button ? 1 : 0);
    ALLEGRO_BITMAP *bmp = win->tb_bitmaps[button - 1][st] ? win->tb_bitmaps[button - 1][st] : win->tb_bitmaps[button - 1][0];
    if (bmp) {
        ngui_draw_bitmap_scaled(bmp, x, y, b, b);
        return;
    }
    // Without bitmaps, the close button uses its own theme and the other two share tb_btn_theme.
    const N_GUI_THEME *th = button == N_GUI_TB_CLOSE ? &win->tb_close_theme : &win->tb_btn_theme;
    _draw_themed_rect(th, st == 2 ? N_GUI_STATE_PRESSED : (st == 1 ? N_GUI_STATE_HOVER : 0), 1, x, y, b, b);
    ALLEGRO_COLOR c = st == 2 ? th->text_active : (st == 1 ? th->text_hover : th->text_normal);
    // The glyph half-size g is 0.22 of the button. For example, b = 20 gives g = 4.4, so each
    // glyph spans 8.8 around the centre.
    const float t = _min_thickness(s->tb_btn_glyph_thickness), mx = x + b / 2, my = y + b / 2, g = 0.22f * b;
    if (button == N_GUI_TB_MINIMISE) {
        al_draw_line(mx - g, my + g / 2, mx + g, my + g / 2, c, t);
    } else if (button == N_GUI_TB_MAXIMISE) {
        // A maximised window shows two squares, each shortened by 0.4 g on opposite corners so
        // they overlap offset. Otherwise it shows one square.
        if (win->state & N_GUI_WIN_STATE_MAXIMISED) {
            al_draw_rectangle(mx - g + 0.4f * g, my - g, mx + g, my + g - 0.4f * g, c, t);
            al_draw_rectangle(mx - g, my - g + 0.4f * g, mx + g - 0.4f * g, my + g, c, t);
        } else {
            al_draw_rectangle(mx - g, my - g, mx + g, my + g, c, t);
        }
    } else {
        // Any other button value draws the close cross as two diagonals.
        al_draw_line(mx - g, my - g, mx + g, my + g, c, t);
        al_draw_line(mx + g, my - g, mx - g, my + g, c, t);
    }
}

void _draw_window(N_GUI_CTX *ctx, N_GUI_WINDOW *win, ALLEGRO_FONT *font, const N_GUI_STYLE *s) {
    // Order matters: the title bar comes first, and a minimised window stops there. Then scroll
    // limits, the body and the frame are drawn, then the widgets under the content clip, then the
    // clip is restored, and the window's own scrollbars and grip go on top.
    ctx->caret_drawn_at = n_gui_get_time();
    const float tbh = ngui_titlebar_h(win), x = win->x, y = win->y, w = win->w, h = win->h, cy0 = y + tbh;
    const N_GUI_THEME *th = &win->theme;
    // Only windows with native_display inset their frame by half its thickness; other frames are
    // stroked centred on the window edge.
    const float t = _min_thickness(th->border_thickness), e = win->native_display ? t / 2 : 0;
    if (tbh > 0) {
        if (win->titlebar_bmp) ngui_draw_bitmap_scaled(win->titlebar_bmp, x, y, w, tbh);
        else al_draw_filled_rounded_rectangle(x, y, x + w, y + tbh, th->corner_rx, th->corner_ry, th->bg_active);
        ALLEGRO_FONT *f = win->font ? win->font : font;
        const char *cap = win->caption[0] ? win->caption : win->title;
        // Without a style size, buttons are 4 less than the title bar height.
        const float b = s->tb_btn_size > 0 ? s->tb_btn_size : tbh - 4;
        const int n = !!(win->flags & N_GUI_WIN_BTN_MINIMISE) + !!(win->flags & N_GUI_WIN_BTN_MAXIMISE) +
                      !!(win->flags & N_GUI_WIN_BTN_CLOSE);
        if (f && cap[0]) {
            // Width reserved for the buttons: n buttons, n - 1 gaps and the right margin. Example:
            // 3 buttons of 16, spacing 4 and margin 6 reserve 48 + 8 + 6 = 62.
            const float r = n ? static_cast<float>(n - 1) * s->tb_btn_spacing + static_cast<float>(n) * b + s->tb_btn_right_margin : 0;
            int bbx, bby, bbw, bbh;
            _text_dims(f, cap, &bbx, &bby, &bbw, &bbh);
            // Subtracting the box offset bby centres the text's drawn box, not its line height, in
            // the title bar.
            _draw_text_truncated(f, cap, th->text_active, x + s->title_padding, y + (tbh - bbh) / 2 - bby,
                                 w - s->title_max_w_reserve - r);
        }
        // Each button's position is computed from the flags inside draw_tb_button, so the loop
        // order does not move any button.
        for (int button = N_GUI_TB_MINIMISE; button <= N_GUI_TB_CLOSE; button++) {
            const int flag = button == N_GUI_TB_MINIMISE ? N_GUI_WIN_BTN_MINIMISE
                                                         : (button == N_GUI_TB_MAXIMISE ? N_GUI_WIN_BTN_MAXIMISE : N_GUI_WIN_BTN_CLOSE);
            if (win->flags & flag) draw_tb_button(win, button, s, b);
        }
    }
    // A minimised window shows only its title bar and an outline around it. The body, widgets and
    // scroll values are left untouched.
    if (win->state & N_GUI_WIN_STATE_MINIMISED) {
        al_draw_rounded_rectangle(x + e, y + e, x + w - e, y + tbh - e, th->corner_rx, th->corner_ry, th->border_normal, t);
        return;
    }
    // scroll metrics
    float view_w = w, view_h = h - tbh;
    bool vbar = false, hbar = false;
    const float sb = s->scrollbar_size;
    // Bars depend on each other. Horizontal is tested first against the full width, and vertical
    // against the height left after any horizontal bar. A vertical bar then narrows the view, so
    // horizontal is rechecked, and a horizontal bar shortens it, so vertical is rechecked.
    // Example: w 300, view_h 200, sb 10 and content 295x205 give hbar false, vbar true, then hbar
    // true because 295 > 290.
    if (win->flags & N_GUI_WIN_CONTENT_SCROLL) {
        _window_update_content_size(ctx, win);
        const bool no_h = win->flags & N_GUI_WIN_NO_HSCROLL;
        hbar = !no_h && win->content_w > w;
        vbar = win->content_h > view_h - (hbar ? sb : 0);
        if (vbar && !no_h && !hbar) hbar = win->content_w > w - sb;
        if (hbar && !vbar) vbar = win->content_h > view_h - sb;
        if (vbar) view_w -= sb;
        if (hbar) view_h -= sb;
        if (no_h) win->scroll_x = 0;
    }
    // Scroll is clamped to 0..content minus view while a bar shows, and reset to 0 otherwise.
    // Without CONTENT_SCROLL both bars are false, so both offsets are zeroed every frame.
    if (!vbar) win->scroll_y = 0;
    else win->scroll_y = fminf(fmaxf(0, win->scroll_y), fmaxf(0, win->content_h - view_h));
    if (!hbar) win->scroll_x = 0;
    else win->scroll_x = fminf(fmaxf(0, win->scroll_x), fmaxf(0, win->content_w - view_w));
    // body and border
    if (tbh <= 0) {
        if (win->body_bmp) ngui_draw_bitmap_mode(win->body_bmp, win->bitmap_mode, x, cy0, view_w, h - tbh);
        else if (s->shape_mode == 1) al_draw_filled_rounded_rectangle(x, cy0, x + view_w, y + h, th->corner_rx, th->corner_ry, th->bg_normal);
        else al_draw_filled_rectangle(x, cy0, x + view_w, y + h, th->bg_normal);
    } else if (win->body_bmp) {
        ngui_draw_bitmap_mode(win->body_bmp, win->bitmap_mode, x, cy0 - 1, view_w, h - tbh + 1);
    } else {
        al_draw_filled_rectangle(x, cy0 - 1, x + view_w, y + h, th->bg_normal);
    }
    // The frame encloses the whole window, title bar included.
    al_draw_rounded_rectangle(x + e, y + e, x + w - e, y + h - e, th->corner_rx, th->corner_ry, th->border_normal, t);
    // widgets
    int cx, cy, cw, ch;
    // This clip is saved here and restored once the widgets are drawn.
    al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
    // With a title bar, the content clip's left edge moves in by the thumb padding, truncated to
    // int, and its width shrinks by the same amount.
    const int k = tbh > 0 ? static_cast<int>(s->scrollbar_thumb_padding) : 0;
    _set_clipping_rect_transformed(static_cast<int>(x) + k, static_cast<int>(cy0), static_cast<int>(view_w) - k,
                                   static_cast<int>(view_h));
    // Origin of the scrolled content. Widget coordinates are relative to it, so scroll_y 50 draws
    // a widget at y 60 just 10 below the title bar.
    const float ox = x - win->scroll_x, oy = cy0 - win->scroll_y;
    for (LIST_NODE *n = win->widgets->start; n; n = n->next) {
        auto *wgt = static_cast<N_GUI_WIDGET *>(n->ptr);
        // Hidden widgets and widgets without kind data are skipped.
        if (!wgt || !wgt->visible || !wgt->data) continue;
        const int saved = wgt->state;
        // A disabled widget is drawn without hover, pressed or focused, which also suppresses its
        // focus ring. Its real state is put back after drawing.
        if (!wgt->enabled) wgt->state &= ~(N_GUI_STATE_HOVER | N_GUI_STATE_PRESSED | N_GUI_STATE_FOCUSED);
        const float ax = ox + wgt->x, ay = oy + wgt->y;
        draw_widget(wgt, font, s, ax, ay, view_w);
        if ((wgt->state & N_GUI_STATE_FOCUSED) && has_focus_ring(wgt->kind)) {
            // The ring is at least 2 thick and twice the theme border, stroked half its width
            // inside the box. It is skipped for widgets no larger than the ring.
            const float f = fmaxf(2, _min_thickness(2 * wgt->theme.border_thickness));
            if (wgt->w > f && wgt->h > f) {
                if (wgt->theme.corner_rx > 0)
                    al_draw_rounded_rectangle(ax + f / 2, ay + f / 2, ax + wgt->w - f / 2, ay + wgt->h - f / 2,
                                              wgt->theme.corner_rx, wgt->theme.corner_ry, wgt->theme.border_active, f);
                else
                    al_draw_rectangle(ax + f / 2, ay + f / 2, ax + wgt->w - f / 2, ay + wgt->h - f / 2,
                                      wgt->theme.border_active, f);
            }
        }
        // a progress bar is disabled only so that it takes no input: it is not dimmed
        if (!wgt->enabled && wgt->kind != N_GUI_TYPE_PROGRESSBAR)
            al_draw_filled_rectangle(ax, ay, ax + wgt->w, ay + wgt->h, ALLEGRO_COLOR{0, 0, 0, 120 / 255.0f});
        wgt->state = saved;
    }
    al_set_clipping_rectangle(cx, cy, cw, ch);
    // window scrollbars and grip
    N_GUI_SB_SKIN sk = _sb_skin(s);
    const bool resizable = win->flags & N_GUI_WIN_RESIZABLE;
    if (vbar) {
        N_GUI_SB_SKIN vs = sk;
        if (tbh <= 0 && s->shape_mode == 1) vs.rounded = 1, vs.inset = th->corner_ry;
        // On a resizable window with no horizontal bar, the vertical track stops sb short of the
        // bottom, leaving the corner to the grip. When both bars show, view_h already excludes
        // that strip.
        const float len = view_h - (resizable && !hbar ? sb : 0);
        _draw_scrollbar_track(true, vs, th, x + w - sb, cy0, sb, len);
        // The thumb is sized and moved within the track length, not the view. Example: view_h 200,
        // content 800, len 200 gives a thumb of 50. Scroll 300 with den 600 gives off 150*300/600
        // = 75.
        const float thumb = fmaxf(s->scrollbar_thumb_min, fminf(1, view_h / win->content_h) * len);
        const float den = win->content_h - view_h, off = den > 0 ? (len - thumb) * win->scroll_y / den : 0;
        // Dragging takes precedence over hover for both window bars.
        const int st = (win->state & N_GUI_WIN_STATE_VSCROLL_DRAG) ? N_GUI_STATE_PRESSED
                                                                   : ((win->state & N_GUI_WIN_STATE_VSCROLL_HOVER) ? N_GUI_STATE_HOVER : 0);
        _draw_scrollbar_thumb(st, sk, th, x + w - sb + s->scrollbar_thumb_padding, cy0 + off, sb - 2 * s->scrollbar_thumb_padding, thumb);
    }
    if (hbar) {
        const float len = view_w - (resizable && !vbar ? sb : 0);
        // The horizontal track spans the view width at the window's bottom, shortened by sb for
        // the grip when resizable and no vertical bar shows.
        _draw_scrollbar_track(false, sk, th, x, y + h - sb, len, sb);
        const float thumb = fmaxf(s->scrollbar_thumb_min, fminf(1, view_w / win->content_w) * len);
        const float den = win->content_w - view_w, off = den > 0 ? (len - thumb) * win->scroll_x / den : 0;
        const int st = (win->state & N_GUI_WIN_STATE_HSCROLL_DRAG) ? N_GUI_STATE_PRESSED
                                                                   : ((win->state & N_GUI_WIN_STATE_HSCROLL_HOVER) ? N_GUI_STATE_HOVER : 0);
        _draw_scrollbar_thumb(st, sk, th, x + off, y + h - sb + s->scrollbar_thumb_padding, thumb, sb - 2 * s->scrollbar_thumb_padding);
    }
    if (resizable) {
        // The grip is three parallel diagonals at d = 0, 4 and 8, each nearer the corner and
        // shorter. Example: g 12 gives a first line from (R-12, B-2) to (R-2, B-12).
        const float R = x + w, B = y + h, g = s->grip_size, gt = _min_thickness(s->grip_line_thickness);
        for (float d = 0; d <= 8; d += 4) al_draw_line(R - g + d, B - 2, R - 2, B - g + d, s->grip_color, gt);
    }
}
