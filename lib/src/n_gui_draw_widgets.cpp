// Drawing of the widget kinds that are boxes, marks and bars: buttons with
// their glyphs, check boxes, sliders, scrollbar widgets, list and radio
// boxes, closed combo boxes and drop-menu buttons, split panes, progress
// bars and data grids (hex and syntax views
// have their own files). Each is drawn from its box, its
// state and its own theme; item texts that do not fit are cut with "..." on
// character boundaries.
#include "n_gui_draw_internal.h"
#include "n_gui_internal.h"
#include "n_gui_kinds.h"
#include "n_gui_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

/* ---- buttons, check boxes, sliders, scrollbars ---- */

static void draw_glyph(int glyph, ALLEGRO_COLOR stroke, ALLEGRO_COLOR fill, const N_GUI_STYLE *s, float X, float Y,
                       float W, float H) {
    const float g = fmaxf(2, 0.25f * fminf(W, H)), k = 0.8f * g, cx = X + W / 2, cy = Y + H / 2;
    const float t = fmaxf(_min_thickness(s->tb_btn_glyph_thickness), 0.42f * g);
    switch (glyph) {
    case 1: al_draw_filled_triangle(cx, cy - k, cx - g, cy + k, cx + g, cy + k, stroke); break;
    case 2: al_draw_filled_triangle(cx, cy + k, cx - g, cy - k, cx + g, cy - k, stroke); break;
    case 3: al_draw_filled_triangle(cx - k, cy, cx + k, cy - g, cx + k, cy + g, stroke); break;
    case 4: al_draw_filled_triangle(cx + k, cy, cx - k, cy - g, cx - k, cy + g, stroke); break;
    case 5:
        al_draw_line(cx - g, cy, cx + g, cy, stroke, t);
        al_draw_line(cx, cy - g, cx, cy + g, stroke, t);
        break;
    case 6: al_draw_line(cx - g, cy, cx + g, cy, stroke, t); break;
    case 7:
        al_draw_line(cx - g, cy - g, cx + g, cy + g, stroke, t);
        al_draw_line(cx + g, cy - g, cx - g, cy + g, stroke, t);
        break;
    case 8: {
        const float d = 0.9f * g;
        al_draw_rectangle(cx - g, cy - g, cx + g - d, cy + g - d, stroke, t);
        al_draw_filled_rectangle(cx - g + d, cy - g + d, cx + g, cy + g, fill);
        al_draw_rectangle(cx - g + d, cy - g + d, cx + g, cy + g, stroke, t);
        break;
    }
    default: break;
    }
}

// Draws a button from its box and state in three layers: the face (a bitmap or a themed
// rectangle), then either a glyph or a label. A glyph number from 1 to N_GUI_GLYPH_MAX replaces
// the label entirely.
void _draw_button(N_GUI_WIDGET *wgt, ALLEGRO_FONT *font, const N_GUI_STYLE *s, float X, float Y) {
    auto *bd = static_cast<N_GUI_BUTTON_DATA *>(wgt->data);
    int state = wgt->state;
    // A latched toggle and a running flash both show the pressed look without changing wgt->state.
    // The flash lasts while flash_until is still ahead of n_gui_get_time(), and a value of 0 or
    // below means no flash.
    if (bd->toggle_mode && bd->toggled) state |= N_GUI_STATE_PRESSED;
    if (bd->flash_until > 0 && bd->flash_until > n_gui_get_time()) state |= N_GUI_STATE_PRESSED;
    const float W = wgt->w, H = wgt->h;
    // The bitmap face is used only when a normal bitmap exists. Pressed picks the active bitmap,
    // then hover picks the hover one, and each falls back to normal when its own bitmap is
    // missing.
    if (bd->shape == N_GUI_SHAPE_BITMAP && bd->normal) {
        ALLEGRO_BITMAP *b = bd->normal;
        if ((state & N_GUI_STATE_PRESSED) && bd->active) b = bd->active;
        else if ((state & N_GUI_STATE_HOVER) && bd->hover) b = bd->hover;
        ngui_draw_bitmap_scaled(b, X, Y, W, H);
    } else {
        // shape_mode 1 rounds every button and 0 rounds none. Any other mode follows the button's
        // own shape, rounding only N_GUI_SHAPE_ROUNDED.
        int rounded = s->shape_mode == 1 || (s->shape_mode != 0 && bd->shape == N_GUI_SHAPE_ROUNDED);
        _draw_themed_rect(&wgt->theme, state, rounded, X, Y, W, H);
    }
    if (bd->glyph >= 1 && bd->glyph <= N_GUI_GLYPH_MAX) {
        // The glyph is stroked in the state's text colour and filled with its background colour,
        // so a filled part blends into the face.
        draw_glyph(bd->glyph, ngui_state_text(&wgt->theme, state), ngui_state_bg(&wgt->theme, state), s, X, Y, W, H);
        return;
    }
    ALLEGRO_FONT *f = wgt->font ? wgt->font : font;
    if (!f || !bd->label[0]) return;
    int bbx, bby, bbw, bbh;
    _text_dims(f, bd->label, &bbx, &bby, &bbw, &bbh);
    // Centres the ink box rather than the line box: bby is the box's offset below the draw origin,
    // so subtracting it puts the visible ink in the middle of H.
    const float ty = Y + (H - bbh) / 2 - bby;
    ALLEGRO_COLOR c = ngui_state_text(&wgt->theme, state);
    // A label wider than the box minus padding on both sides is cut with "..." from the left
    // padding. Otherwise it is centred, with bbx undoing the ink box's left offset.
    if (bbw > W - 2 * s->label_padding) _draw_text_truncated(f, bd->label, c, X + s->label_padding, ty, W - 2 * s->label_padding);
    else n_gui_draw_text(f, c, X + (W - bbw) / 2 - bbx, ty, 0, bd->label);
}

// Draws a check box as a square of side min(H, checkbox_max_size), flush left and centred
// vertically, followed by a label to its right.
void _draw_checkbox(N_GUI_WIDGET *wgt, ALLEGRO_FONT *font, const N_GUI_STYLE *s, float X, float Y) {
    auto *cd = static_cast<N_GUI_CHECKBOX_DATA *>(wgt->data);
    const float W = wgt->w, H = wgt->h, sz = fminf(H, s->checkbox_max_size), bx = X, by = Y + (H - sz) / 2;
    ALLEGRO_BITMAP *bmp = nullptr;
    // Hover wins over the checked state when picking a bitmap, so a hovered box shows the hover
    // bitmap whether or not it is checked. Unchecked is the last fallback.
    if ((wgt->state & N_GUI_STATE_HOVER) && cd->hover_bmp) bmp = cd->hover_bmp;
    else if (cd->checked && cd->checked_bmp) bmp = cd->checked_bmp;
    else if (cd->unchecked_bmp) bmp = cd->unchecked_bmp;
    if (bmp) {
        ngui_draw_bitmap_scaled(bmp, bx, by, sz, sz);
    } else {
        if (s->shape_mode == 1) {
            N_GUI_THEME t = wgt->theme;
            // A rounded box has its corner radii capped at a quarter of its side, using a copy of
            // the theme so the widget's own theme is left unchanged. For example, sz 16 gives
            // radii of at most 4.
            t.corner_rx = fminf(0.25f * sz, t.corner_rx);
            t.corner_ry = fminf(0.25f * sz, t.corner_ry);
            _draw_themed_rect(&t, wgt->state, 1, bx, by, sz, sz);
        } else {
            _draw_themed_rect(&wgt->theme, wgt->state, 0, bx, by, sz, sz);
        }
        if (cd->checked) {
            const float m = s->checkbox_mark_margin, t = _min_thickness(s->checkbox_mark_thickness);
            // The tick is two strokes, inset by the margin: from the middle of the left side down
            // to the bottom centre, then up to the top-right corner.
            al_draw_line(bx + m, by + sz / 2, bx + sz / 2, by + sz - m, wgt->theme.text_active, t);
            al_draw_line(bx + sz / 2, by + sz - m, bx + sz - m, by + m, wgt->theme.text_active, t);
        }
    }
    ALLEGRO_FONT *f = wgt->font ? wgt->font : font;
    if (!f || !cd->label[0]) return;
    int bbx, bby, bbw, bbh;
    _text_dims(f, cd->label, &bbx, &bby, &bbw, &bbh);
    // The label starts checkbox_label_offset past the box, and its width is limited by
    // checkbox_label_gap.
    _draw_text_truncated(f, cd->label, ngui_state_text(&wgt->theme, wgt->state), X + sz + s->checkbox_label_offset,
                         Y + (H - bbh) / 2 - bby, W - sz - s->checkbox_label_gap);
}

// Draws a slider as a track, a fill running up to the handle's centre, a round handle, and an
// optional value text outside the box.
void _draw_slider(N_GUI_WIDGET *wgt, ALLEGRO_FONT *font, const N_GUI_STYLE *s, float X, float Y) {
    auto *sd = static_cast<N_GUI_SLIDER_DATA *>(wgt->data);
    const bool vertical = sd->orientation == N_GUI_VERTICAL;
    const float W = wgt->w, H = wgt->h, T = s->slider_track_size;
    // Halves keep a span of finite ends finite (-1e308 to 1e308 overflows
    // whole), and the fraction is kept within 0..1: a NaN or infinite corner
    // never returns from Allegro's software rasteriser.
    const double span = sd->max / 2 - sd->min / 2, f0 = span > 0 ? (sd->value / 2 - sd->min / 2) / span : 0;
    const float f = std::isfinite(f0) ? static_cast<float>(std::clamp(f0, 0.0, 1.0)) : 0;
    float tx = X, ty = Y + (H - T) / 2, tw = W, th = T;
    // A horizontal track is a strip T high, centred in the height across the full width. A
    // vertical track is T wide, centred in the width across the full height.
    if (vertical) tx = X + (W - T) / 2, ty = Y, tw = T, th = H;
    if (sd->track) {
        ngui_draw_bitmap_scaled(sd->track, tx, ty, tw, th);
    } else {
        al_draw_filled_rounded_rectangle(tx, ty, tx + tw, ty + th, s->slider_track_corner_r, s->slider_track_corner_r,
                                         wgt->theme.bg_normal);
        al_draw_rounded_rectangle(tx, ty, tx + tw, ty + th, s->slider_track_corner_r, s->slider_track_corner_r,
                                  wgt->theme.border_normal, _min_thickness(s->slider_track_border_thickness));
    }
    // The handle radius is the larger of the style minimum and half the cross size less the edge
    // offset. L is the travel left once the handle's radius is taken from both ends.
    float r = fmaxf(s->slider_handle_min_r, (vertical ? W : H) / 2 - s->slider_handle_edge_offset);
    float L = (vertical ? H : W) - 2 * r;
    // A slider too short for its handle gets no travel, and the radius becomes half its length, so
    // the handle fills it from end to end.
    if (L < 0) L = 0, r = (vertical ? H : W) / 2;
    // F is the distance from the start to the handle's centre. Example: W 200 and r 8 give L 184,
    // and f 0.25 gives F = 46 + 8 = 54.
    const float F = L * f + r;
    if (sd->fill) {
        // Vertical sliders fill upward from the bottom edge, so a higher value reads as a taller
        // fill.
        if (vertical) ngui_draw_bitmap_scaled(sd->fill, tx, Y + H - F, tw, F);
        else ngui_draw_bitmap_scaled(sd->fill, tx, ty, F, th);
    } else if (vertical) {
        al_draw_filled_rounded_rectangle(tx, Y + H - F, tx + tw, Y + H, s->slider_track_corner_r, s->slider_track_corner_r,
                                         wgt->theme.bg_active);
    } else {
        al_draw_filled_rounded_rectangle(tx, ty, tx + F, ty + th, s->slider_track_corner_r, s->slider_track_corner_r,
                                         wgt->theme.bg_active);
    }
    // The handle sits on the track's centre line, F along from the start. For a vertical slider
    // the start is the bottom edge, so F is measured upward from Y + H.
    const float hx = vertical ? X + W / 2 : X + F, hy = vertical ? Y + H - F : Y + H / 2;
    ALLEGRO_BITMAP *hb = sd->handle_normal;
    // Handle bitmaps follow the same order as the button's: pressed, then hover, then normal.
    if ((wgt->state & N_GUI_STATE_PRESSED) && sd->handle_active) hb = sd->handle_active;
    else if ((wgt->state & N_GUI_STATE_HOVER) && sd->handle_hover) hb = sd->handle_hover;
    if (hb) {
        ngui_draw_bitmap_scaled(hb, hx - r, hy - r, 2 * r, 2 * r);
    } else {
        al_draw_filled_circle(hx, hy, r, ngui_state_bg(&wgt->theme, wgt->state));
        al_draw_circle(hx, hy, r, ngui_state_border(&wgt->theme, wgt->state), _min_thickness(s->slider_handle_border_thickness));
    }
    ALLEGRO_FONT *fnt = wgt->font ? wgt->font : font;
    if (!sd->show_value || !fnt) return;
    char text[N_GUI_SLIDER_FORMAT_MAX];
    _slider_value_text(sd, text, sd->value);
    int bbx, bby, bbw, bbh;
    _text_dims(fnt, text, &bbx, &bby, &bbw, &bbh);
    // The value text is placed just outside the widget: below and centred for a vertical slider,
    // and to the right and centred vertically for a horizontal one.
    if (vertical) n_gui_draw_text(fnt, wgt->theme.text_normal, X + (W - bbw) / 2 - bbx, Y + H + s->slider_value_label_offset, 0, text);
    else n_gui_draw_text(fnt, wgt->theme.text_normal, X + W + s->slider_value_label_offset, Y + (H - bbh) / 2 - bby, 0, text);
}

// The pointer read along the slider's usable length (its handle's radius in
// from both ends), snapped to the step and held in the range; the callback
// hears only a value that changed.
void _slider_update_from_mouse(N_GUI_WIDGET *wgt, const N_GUI_STYLE *s, float mx, float my, float ox, float oy) {
    // Nothing happens for a missing widget, data or style, or for a widget that is not a slider.
    if (!wgt || wgt->kind != N_GUI_TYPE_SLIDER || !wgt->data || !s) return;
    auto *sd = static_cast<N_GUI_SLIDER_DATA *>(wgt->data);
    const float X = ox + wgt->x, Y = oy + wgt->y, W = wgt->w, H = wgt->h;
    // The negated comparisons also reject NaN sizes, as does the check on L below.
    if (!(W > 0) || !(H > 0)) return;
    const bool vertical = sd->orientation == N_GUI_VERTICAL;
    const float r = fmaxf(s->slider_handle_min_r, (vertical ? W : H) / 2 - s->slider_handle_edge_offset);
    const float L = (vertical ? H : W) - 2 * r;
    if (!(L > 0)) return;
    // This is the pointer's fraction along the travel, measured from one handle radius in. It is
    // inverted for a vertical slider, so the top is max. Example: r 8, L 184 and the pointer 100
    // in from the left give t = 92 / 184 = 0.5.
    double t = vertical ? 1 - static_cast<double>(my - Y - r) / L : static_cast<double>(mx - X - r) / L;
    // t == t fails only for NaN, and a NaN fraction leaves the value untouched.
    if (!(t == t)) return;
    t = t < 0 ? 0 : (t > 1 ? 1 : t);
    // A span of finite ends can overflow: the ends are then weighed instead
    // (inf x 0 at the start is not a number); between infinite ends nothing is.
    const double span = sd->max - sd->min;
    // The ends are taken exactly at t 0 and 1, so the interpolated forms are used only strictly
    // between them.
    double v = t <= 0   ? sd->min
               : t >= 1 ? sd->max
               : std::isfinite(span) ? sd->min + span * t
                                     : sd->min * (1 - t) + sd->max * t;
    // Snapping counts whole steps from min, so the values reached are min + k·step. Example: min
    // 0, step 10 and v 47 give round(4.7) = 5, so v becomes 50.
    if (sd->step > 0) v = sd->min + sd->step * std::round((v - sd->min) / sd->step);
    if (std::isnan(v)) return;
    // The clamp repeats after snapping because a rounded step can pass max. Example: max 95 and
    // step 10 send v 95 to 100, which is then brought back to 95.
    v = v > sd->max ? sd->max : v;
    v = v < sd->min ? sd->min : v;
    // An unchanged value neither writes nor calls back, so dragging inside one step stays quiet.
    if (v == sd->value) return;
    sd->value = v;
    if (sd->callback) sd->callback(wgt->id, sd->user_data, v);
}

// Draws a scrollbar widget as a track and a thumb whose length and offset follow view_size,
// content_size and position along its long side A.
void _draw_scrollbar(N_GUI_WIDGET *wgt, const N_GUI_STYLE *s, float X, float Y) {
    auto *sb = static_cast<N_GUI_SCROLLBAR_DATA *>(wgt->data);
    const bool vertical = sb->orientation == N_GUI_VERTICAL;
    const float A = vertical ? wgt->h : wgt->w;
    // The thumb's length is the view's share of the content, capped at the whole bar and held at
    // least scrollbar_thumb_min. With no content it fills the bar. Example: A 100, view 25 and
    // content 100 give a thumb of 25, or the minimum if that is larger.
    const float thumb = sb->content_size <= 0 ? A
                                              : fmaxf(s->scrollbar_thumb_min,
                                                      A * fminf(1, static_cast<float>(sb->view_size / sb->content_size)));
    const double den = sb->content_size - sb->view_size;
    // The offset scales position over the scrollable range. Example: view 25, content 100 and
    // position 30 give 75 · 30 / 75 = 30. A view as large as the content leaves the thumb at 0.
    const float off = den > 0 ? (A - thumb) * static_cast<float>(sb->position / den) : 0;
    N_GUI_SB_SKIN sk = _sb_skin(s);
    // Corners are kept for style shape_mode 1, or for a mode other than 0 and 1 when the bar's own
    // shape is 1. In every other case the skin is squared.
    if (!(s->shape_mode == 1 || (s->shape_mode != 0 && s->shape_mode != 1 && sb->shape == 1))) sk.corner = 0;
    if (sb->track) ngui_draw_bitmap_scaled(sb->track, X, Y, wgt->w, wgt->h);
    else _draw_scrollbar_track(vertical, sk, &wgt->theme, X, Y, wgt->w, wgt->h);
    const float p = s->scrollbar_thumb_padding;
    // The thumb is inset by the padding across the bar and moves only along its length.
    float x = vertical ? X + p : X + off, y = vertical ? Y + off : Y + p;
    float w = vertical ? wgt->w - 2 * p : thumb, h = vertical ? thumb : wgt->h - 2 * p;
    ALLEGRO_BITMAP *tb = sb->thumb_normal;
    if ((wgt->state & N_GUI_STATE_PRESSED) && sb->thumb_active) tb = sb->thumb_active;
    else if ((wgt->state & N_GUI_STATE_HOVER) && sb->thumb_hover) tb = sb->thumb_hover;
    if (tb) ngui_draw_bitmap_scaled(tb, x, y, w, h);
    else _draw_scrollbar_thumb(wgt->state, sk, &wgt->theme, x, y, w, h);
}

/* ---- lists ---- */

static float list_item_h(float item_h, ALLEGRO_FONT *f, const N_GUI_STYLE *s) {
    // The row height is item_h when that exceeds the font's line height, and otherwise the line
    // height plus item_height_pad. A missing font counts as 16 high. Example: line height 16 and
    // pad 4 give 20 for item_h 0, but 24 for item_h 24.
    const float lh = f ? static_cast<float>(al_get_font_line_height(f)) : 16;
    return item_h > lh ? item_h : lh + s->item_height_pad;
}

// Draws a list box in two passes over the shown rows, row backgrounds and then texts, before its
// scrollbars and border. It also clamps the stored scroll state to what fits now.
void ngui_draw_listbox(N_GUI_WIDGET *wgt, ALLEGRO_FONT *font, const N_GUI_STYLE *s, float X, float Y) {
    auto *ld = static_cast<N_GUI_LISTBOX_DATA *>(wgt->data);
    ALLEGRO_FONT *f = wgt->font ? wgt->font : font;
    if (ld->bg_bmp) ngui_draw_bitmap_scaled(ld->bg_bmp, X, Y, wgt->w, wgt->h);
    else al_draw_filled_rectangle(X, Y, X + wgt->w, Y + wgt->h, wgt->theme.bg_normal);
    const float ih = list_item_h(ld->item_height, f, s);
    float content_w = 0, view_w = 0;
    int hbar = 0, rows = 0;
    // _listbox_hmetrics reports the content and view widths, whether a horizontal bar is shown,
    // and how many whole rows fit.
    _listbox_hmetrics(wgt, ld, f, s, &content_w, &view_w, &hbar, &rows);
    // The horizontal scroll is held between 0 and the content's excess over the view. This is
    // written back into the list's data, so a shrunken list loses stale scroll.
    ld->h_scroll = fminf(fmaxf(0, ld->h_scroll), fmaxf(0, content_w - view_w));
    ld->scroll_offset = ngui_clamp_first(ld->scroll_offset, ld->count, rows);
    // A vertical bar appears only when more items exist than whole rows fit, and it narrows the
    // rows by scrollbar_size.
    const bool vbar = rows < ld->count;
    const float rw = wgt->w - (vbar ? s->scrollbar_size : 0), rows_h = wgt->h - (hbar ? s->scrollbar_size : 0);
    const float inset = s->item_selection_inset;
    // One row beyond the whole rows is drawn so that a partly visible last row shows. The break
    // stops at a row starting below the rows' area.
    for (int r = 0; r < rows + 1 && ld->scroll_offset + r < ld->count; r++) {
        const int i = ld->scroll_offset + r;
        const float ry = Y + static_cast<float>(r) * ih;
        if (ry >= Y + rows_h) break;
        // Selection wins over hover, and the plain item bitmap is drawn only for rows that are
        // neither selected nor hovered.
        if (ld->items[i].selected) {
            if (ld->selected_bmp) ngui_draw_bitmap_scaled(ld->selected_bmp, X + inset, ry, rw - 2 * inset, ih);
            else al_draw_filled_rectangle(X + inset, ry, X + rw - inset, ry + ih, wgt->theme.bg_active);
        } else if (i == ld->hovered) {
            al_draw_filled_rectangle(X + inset, ry, X + rw - inset, ry + ih, wgt->theme.bg_hover);
        } else if (ld->item_bmp) {
            ngui_draw_bitmap_scaled(ld->item_bmp, X + inset, ry, rw - 2 * inset, ih);
        }
    }
    if (f) {
        const float lh = static_cast<float>(al_get_font_line_height(f));
        int cx, cy, cw, ch;
        al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
        // Texts are clipped to the rows' area, without the bars, so scrolled or overlong texts
        // cannot spill. The caller's clip is saved before and restored after.
        _set_clipping_rect_transformed(static_cast<int>(X), static_cast<int>(Y), static_cast<int>(rw), static_cast<int>(rows_h));
        // Holding bitmap drawing lets Allegro batch the glyph draws of every row into fewer calls.
        al_hold_bitmap_drawing(true);
        for (int r = 0; r < rows + 1 && ld->scroll_offset + r < ld->count; r++) {
            const int i = ld->scroll_offset + r;
            const float ry = Y + static_cast<float>(r) * ih + (ih - lh) / 2;
            ALLEGRO_COLOR c = ld->items[i].selected ? wgt->theme.text_active : wgt->theme.text_normal;
            // With a horizontal bar, full texts are shifted left by h_scroll and left to the clip.
            // Without one, each text is cut with "..." to the row width less padding on both
            // sides.
            if (hbar) n_gui_draw_text(f, c, X + s->item_text_padding - ld->h_scroll, ry, 0, ld->items[i].text);
            else _draw_text_truncated(f, ld->items[i].text, c, X + s->item_text_padding, ry, rw - 2 * s->item_text_padding);
        }
        al_hold_bitmap_drawing(false);
        al_set_clipping_rectangle(cx, cy, cw, ch);
    }
    if (vbar) _draw_rows_scrollbar(ld->count, rows, ld->scroll_offset, &wgt->vscroll_hot, s, &wgt->theme, X, Y, wgt->w, rows_h);
    if (hbar) _draw_cols_scrollbar(&wgt->hscroll_hot, s, &wgt->theme, X, Y + wgt->h - s->scrollbar_size, view_w, content_w, ld->h_scroll);
    // The border is drawn last, over the rows and bars.
    al_draw_rectangle(X, Y, X + wgt->w, Y + wgt->h, wgt->theme.border_normal, wgt->theme.border_thickness);
}

// Draws a radio list: each shown row gets a ring at its left, a filled dot for the selected item,
// and the item's text, with a vertical bar when not every item fits.
void ngui_draw_radiolist(N_GUI_WIDGET *wgt, ALLEGRO_FONT *font, const N_GUI_STYLE *s, float X, float Y) {
    auto *rd = static_cast<N_GUI_RADIOLIST_DATA *>(wgt->data);
    ALLEGRO_FONT *f = wgt->font ? wgt->font : font;
    const bool hover = wgt->state & N_GUI_STATE_HOVER;
    if (rd->bg_bmp) ngui_draw_bitmap_scaled(rd->bg_bmp, X, Y, wgt->w, wgt->h);
    else al_draw_filled_rectangle(X, Y, X + wgt->w, Y + wgt->h, hover ? wgt->theme.bg_hover : wgt->theme.bg_normal);
    al_draw_rectangle(X, Y, X + wgt->w, Y + wgt->h, hover ? wgt->theme.border_hover : wgt->theme.border_normal,
                      wgt->theme.border_thickness);
    const float ih = list_item_h(rd->item_height, f, s);
    // The ring's radius fills the row less item_height_pad above and below, and is held at least
    // radio_circle_min_r.
    const float rr = fmaxf(s->radio_circle_min_r, (ih - 2 * s->item_height_pad) / 2);
    int rows = ngui_rows(wgt->h, ih);
    rd->scroll_offset = ngui_clamp_first(rd->scroll_offset, rd->count, rows);
    const float lh = f ? static_cast<float>(al_get_font_line_height(f)) : 16;
    // Unlike the list box, only whole rows are drawn here.
    for (int r = 0; r < rows && rd->scroll_offset + r < rd->count; r++) {
        const int i = rd->scroll_offset + r;
        const float ry = Y + static_cast<float>(r) * ih, mid = ry + ih / 2;
        // The selected row uses selected_bmp and the others item_bmp. A missing bitmap leaves that
        // row on the background.
        ALLEGRO_BITMAP *b = i == rd->selected ? rd->selected_bmp : rd->item_bmp;
        if (b) ngui_draw_bitmap_scaled(b, X, ry, wgt->w, ih);
        const float ccx = X + s->radio_label_gap + rr;
        al_draw_circle(ccx, mid, rr, wgt->theme.border_normal, _min_thickness(s->radio_circle_border_thickness));
        if (i == rd->selected) al_draw_filled_circle(ccx, mid, rr - s->radio_inner_offset, wgt->theme.text_active);
        if (f) {
            // The text starts at twice (gap + radius), which leaves radio_label_gap on each side
            // of the ring. Its width leaves room for the scrollbar when one is shown.
            const float tx = X + 2 * (s->radio_label_gap + rr);
            _draw_text_truncated(f, rd->items[i].text, wgt->theme.text_normal, tx, ry + (ih - lh) / 2,
                                 wgt->w - (tx - X) - (rows < rd->count ? s->scrollbar_size : 0) - s->item_text_padding);
        }
    }
    if (rows < rd->count) _draw_rows_scrollbar(rd->count, rows, rd->scroll_offset, &wgt->vscroll_hot, s, &wgt->theme, X, Y, wgt->w, wgt->h);
}

// Draws a chevron in the strip dropdown_arrow_reserve wide at the box's right edge. Setting up
// flips the sign of the half height, so the point faces upward.
static void draw_arrow(const N_GUI_STYLE *s, ALLEGRO_COLOR c, float X, float Y, float W, float H, bool up) {
    const float left = X + W - s->dropdown_arrow_reserve, mid = Y + H / 2, hw = s->dropdown_arrow_half_w;
    const float hh = up ? -s->dropdown_arrow_half_h : s->dropdown_arrow_half_h;
    const float t = _min_thickness(s->dropdown_arrow_thickness);
    al_draw_line(left, mid - hh, left + hw, mid + hh, c, t);
    al_draw_line(left + hw, mid + hh, left + 2 * hw, mid - hh, c, t);
}

// Draws the shown text of a closed combo box or drop menu, cut so it stays clear of the arrow's
// strip.
static void draw_combo_text(ALLEGRO_FONT *f, const char *text, ALLEGRO_COLOR c, const N_GUI_STYLE *s, float X, float Y,
                            float W, float H) {
    if (!f) return;
    int bbx, bby, bbw, bbh;
    _text_dims(f, text && text[0] ? text : "Ay", &bbx, &bby, &bbw, &bbh);
    // Null or empty text draws nothing, for example a combo box whose selection is out of range.
    if (!text || !text[0]) return;
    _draw_text_truncated(f, text, c, X + s->item_text_padding, Y + (H - bbh) / 2 - bby,
                         W - s->item_text_padding - s->dropdown_arrow_reserve);
}

void ngui_draw_combobox(N_GUI_WIDGET *wgt, ALLEGRO_FONT *font, const N_GUI_STYLE *s, float X, float Y) {
    auto *cd = static_cast<N_GUI_COMBOBOX_DATA *>(wgt->data);
    if (cd->bg_bmp) ngui_draw_bitmap_scaled(cd->bg_bmp, X, Y, wgt->w, wgt->h);
    else _draw_themed_rect(&wgt->theme, wgt->state, s->shape_mode == 1, X, Y, wgt->w, wgt->h);
    // An index below 0 or at or past count shows no text.
    const char *text = cd->selected >= 0 && cd->selected < cd->count ? cd->items[cd->selected].text : nullptr;
    draw_combo_text(wgt->font ? wgt->font : font, text, ngui_state_text(&wgt->theme, wgt->state), s, X, Y, wgt->w, wgt->h);
    // The arrow always points down, because a combo box drawn here is closed.
    draw_arrow(s, wgt->theme.text_normal, X, Y, wgt->w, wgt->h, false);
}

void ngui_draw_dropmenu(N_GUI_WIDGET *wgt, ALLEGRO_FONT *font, const N_GUI_STYLE *s, float X, float Y) {
    auto *dd = static_cast<N_GUI_DROPMENU_DATA *>(wgt->data);
    // An open menu is drawn pressed, and its arrow turns to point up.
    const int state = wgt->state | (dd->is_open ? N_GUI_STATE_PRESSED : 0);
    // Unlike the combo box, any shape_mode other than 0 rounds the menu button.
    _draw_themed_rect(&wgt->theme, state, s->shape_mode != 0, X, Y, wgt->w, wgt->h);
    draw_combo_text(wgt->font ? wgt->font : font, dd->label, ngui_state_text(&wgt->theme, state), s, X, Y, wgt->w, wgt->h);
    draw_arrow(s, wgt->theme.text_normal, X, Y, wgt->w, wgt->h, dd->is_open);
}

/* ---- other kinds ---- */

void ngui_draw_splitpane(N_GUI_WIDGET *wgt, float X, float Y) {
    auto *sd = static_cast<N_GUI_SPLITPANE_DATA *>(wgt->data);
    const float d = sd->divider;
    // The grip line takes the active border colour while the pane is hovered or pressed.
    ALLEGRO_COLOR grip = (wgt->state & (N_GUI_STATE_HOVER | N_GUI_STATE_PRESSED)) ? wgt->theme.border_active : wgt->theme.border_normal;
    if (sd->orientation == N_GUI_VERTICAL) {
        // A vertical pane splits top from bottom, so its divider runs across the width. Example:
        // ratio 0.5, height 200 and divider 6 put the bar from Y + 97 to Y + 103.
        const float by = Y + sd->ratio * wgt->h - d / 2;
        al_draw_filled_rectangle(X, by, X + wgt->w, by + d, wgt->theme.bg_normal);
        // The grip is 3·divider long and 2 thick, drawn along the middle of the bar.
        al_draw_line(X + wgt->w / 2 - 1.5f * d, by + d / 2, X + wgt->w / 2 + 1.5f * d, by + d / 2, grip, 2);
    } else {
        const float bx = X + sd->ratio * wgt->w - d / 2;
        al_draw_filled_rectangle(bx, Y, bx + d, Y + wgt->h, wgt->theme.bg_normal);
        al_draw_line(bx + d / 2, Y + wgt->h / 2 - 1.5f * d, bx + d / 2, Y + wgt->h / 2 + 1.5f * d, grip, 2);
    }
}

// Draws a progress bar whose fill spans value · W from the left edge, with optional text centred
// over it.
void ngui_draw_progressbar(N_GUI_WIDGET *wgt, ALLEGRO_FONT *font, float X, float Y) {
    auto *pd = static_cast<N_GUI_PROGRESSBAR_DATA *>(wgt->data);
    const float W = wgt->w, H = wgt->h;
    al_draw_filled_rounded_rectangle(X, Y, X + W, Y + H, 3, 3, wgt->theme.bg_normal);
    // Any positive fill is drawn at least 1 wide, while zero or negative values draw no fill.
    if (pd->value * W > 0) al_draw_filled_rounded_rectangle(X, Y, X + fmaxf(1, pd->value * W), Y + H, 3, 3, wgt->theme.bg_active);
    al_draw_rounded_rectangle(X, Y, X + W, Y + H, 3, 3, wgt->theme.border_normal, 1);
    ALLEGRO_FONT *f = wgt->font ? wgt->font : font;
    if (f && pd->text[0])
        n_gui_draw_text(f, wgt->theme.text_normal, X + W / 2, Y + (H - static_cast<float>(al_get_font_line_height(f))) / 2,
                     ALLEGRO_ALIGN_CENTRE, pd->text);
}

// A row's own colour, when it has one.
static bool row_colour(const N_GUI_DATAGRID_DATA *gd, int row, ALLEGRO_COLOR *out) {
    // Only rows below row_capacity can have a colour, and either array being absent means no row
    // has one.
    if (!gd->row_has_color || !gd->row_colors || row < 0 || row >= gd->row_capacity || !gd->row_has_color[row]) return false;
    *out = gd->row_colors[row];
    return true;
}

// Draws a data grid in layers: a header row of column titles, the shown data rows, column
// separators, the header underline and border, and then the scrollbars. Every pass walks the
// columns through each_column.
void ngui_draw_datagrid(N_GUI_WIDGET *wgt, ALLEGRO_FONT *font, const N_GUI_STYLE *s, float X, float Y) {
    auto *gd = static_cast<N_GUI_DATAGRID_DATA *>(wgt->data);
    ALLEGRO_FONT *f = wgt->font ? wgt->font : font;
    const N_GUI_THEME &t = wgt->theme;
    // rh is both the header's height and each data row's height: the line height plus
    // item_height_pad.
    const float lh = f ? static_cast<float>(al_get_font_line_height(f)) : 16, rh = lh + s->item_height_pad;
    const float W = wgt->w, H = wgt->h, S = s->scrollbar_size;
    const ALLEGRO_COLOR shade{0, 0, 0, 0.35f};
    al_draw_filled_rectangle(X, Y, X + W, Y + H, t.bg_normal);
    float content_w = 0, view_w = 0;
    int hbar = 0;
    _datagrid_hmetrics(wgt, gd, f, s, &content_w, &view_w, &hbar);
    // The rows' area lies below the header and, when shown, above the horizontal bar.
    const float rows_h = H - rh - (hbar ? S : 0);
    const int visible = _datagrid_rows_shown(wgt, gd, f, s);
    // decided after the horizontal bar took its row: a row it hides must stay reachable
    const bool vbar = visible < gd->row_count;
    const float vbw = vbar ? S : 0;
    // Horizontal scroll and first row are clamped into the grid's data, as in the list box.
    gd->h_scroll = fminf(fmaxf(0, gd->h_scroll), fmaxf(0, content_w - view_w));
    gd->scroll_offset = ngui_clamp_first(gd->scroll_offset, gd->row_count, visible);
    al_draw_filled_rectangle(X, Y, X + W, Y + rh, t.bg_active);
    int cx, cy, cw, ch;
    al_get_clipping_rectangle(&cx, &cy, &cw, &ch);
    // the visible columns in display order, with their left edges
    auto each_column = [&](auto visit) {
        // Column edges start h_scroll to the left of the grid, so scrolling moves every column
        // together.
        float x = X - gd->h_scroll;
        for (int pos = 0; pos < gd->col_count; pos++) {
            // With no order array the columns appear in their own order. Order entries out of
            // range and hidden columns are skipped without taking any width.
            const int c = gd->order ? gd->order[pos] : pos;
            if (c < 0 || c >= gd->col_count || !gd->columns[c].visible) continue;
            // A visitor that returns false ends the walk, which the separator pass uses.
            if (!visit(c, x)) return;
            x += gd->columns[c].width;
        }
    };
    if (f) {
        // The header is clipped to its own row, and to the left of any vertical bar.
        _set_clipping_rect_transformed(static_cast<int>(X), static_cast<int>(Y), static_cast<int>(W - vbw), static_cast<int>(rh));
        each_column([&](int c, float x) {
            char title[132];
            // The sorted column's title gains " v" when sort_dir is negative and " ^" otherwise.
            // snprintf cuts a long title to fit the 132-byte buffer.
            snprintf(title, sizeof title, "%s%s", gd->columns[c].title, c == gd->sort_col ? (gd->sort_dir < 0 ? " v" : " ^") : "");
            _draw_text_truncated(f, title, t.text_active, x + s->item_text_padding, Y + (rh - lh) / 2,
                                 gd->columns[c].width - s->item_text_padding);
            return true;
        });
        al_set_clipping_rectangle(cx, cy, cw, ch);
    }
    // Rows are clipped to the rows' area, so a partly scrolled column is cut at the grid's edge.
    _set_clipping_rect_transformed(static_cast<int>(X), static_cast<int>(Y + rh), static_cast<int>(W - vbw), static_cast<int>(rows_h));
    for (int r = 0; r < visible && gd->scroll_offset + r < gd->row_count; r++) {
        const int row = gd->scroll_offset + r;
        // Data row r sits one row height lower than r·rh would give, because the header takes the
        // first row.
        const float ry = Y + rh * static_cast<float>(r + 1);
        // A row is marked when it is the single selection or, in multiselect mode, when its bit in
        // row_sel is set and it lies below row_capacity.
        const bool marked = row == gd->selected || (gd->multiselect && gd->row_sel && row < gd->row_capacity && gd->row_sel[row]);
        ALLEGRO_COLOR own, ink = marked ? t.text_active : t.text_normal;
        if (row_colour(gd, row, &own)) {
            // A coloured row fills with its own colour. When marked, a 35% black shade and a
            // 2-wide active border go over it.
            al_draw_filled_rectangle(X, ry, X + W - vbw, ry + rh, own);
            if (marked) {
                al_draw_filled_rectangle(X, ry, X + W - vbw, ry + rh, shade);
                al_draw_rectangle(X + 1, ry + 1, X + W - vbw - 1, ry + rh - 1, t.border_active, 2);
            }
            // text stays readable on the row's own colour: dark on light rows, light when marked
            const bool light = 0.299f * own.r + 0.587f * own.g + 0.114f * own.b > 0.55f;
            ink = marked || !light ? al_map_rgb(255, 255, 255) : al_map_rgb(0, 0, 0);
        } else if (marked) {
            al_draw_filled_rectangle(X, ry, X + W - vbw, ry + rh, t.bg_hover);
        }
        if (!f) continue;
        al_hold_bitmap_drawing(true);
        each_column([&](int c, float x) {
            // Cells are stored row-major, so row 2, column 1 of a 4-column grid is cells[9]. A
            // null cell leaves its place blank.
            const char *cell = gd->cells ? gd->cells[row * gd->col_count + c] : nullptr;
            if (cell) _draw_text_truncated(f, cell, ink, x + s->item_text_padding, ry + (rh - lh) / 2,
                                           gd->columns[c].width - s->item_text_padding);
            return true;
        });
        al_hold_bitmap_drawing(false);
    }
    al_set_clipping_rectangle(cx, cy, cw, ch);
    // column separators down to the rows' bottom, up to the vertical bar
    const float bottom = Y + rh + rows_h, limit = X + W - vbw;
    float last = X;  // the header's underline reaches the last column's edge, or the bar
    each_column([&](int c, float x) {
        // Separators are drawn at each column's right edge, down to the rows' bottom. The walk
        // stops at the first edge that reaches the vertical bar.
        const float edge = x + gd->columns[c].width;
        last = edge < limit ? edge : limit;
        if (edge >= limit) return false;
        // Edges scrolled to or past the grid's left side are skipped.
        if (edge > X) al_draw_line(edge, Y, edge, bottom, shade, 1);
        return true;
    });
    // With no columns at all, the underline spans the full width up to the bar.
    al_draw_line(X, Y + rh, gd->col_count > 0 ? last : limit, Y + rh, t.border_normal, 1);
    // A focused grid shows the active border colour.
    al_draw_rectangle(X, Y, X + W, Y + H, (wgt->state & N_GUI_STATE_FOCUSED) ? t.border_active : t.border_normal,
                      _min_thickness(t.border_thickness));
    // The vertical bar starts below the header and covers only the rows' area.
    if (vbar) _draw_rows_scrollbar(gd->row_count, visible, gd->scroll_offset, &wgt->vscroll_hot, s, &t, X, Y + rh, W, rows_h);
    if (hbar) _draw_cols_scrollbar(&wgt->hscroll_hot, s, &t, X, Y + H - S, view_w, content_w, gd->h_scroll);
}

