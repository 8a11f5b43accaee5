// Per-kind accessors: the only road from the application to a widget's kind
// data. Each one finds the widget, checks its kind and clamps what it stores,
// so that drawing and input never meet an offset, index or ratio out of range.
#include "n_gui_kinds.h"
#include "n_gui_internal.h"
#include "n_gui_syntax.h"
#include "n_gui_text.h"
#include "n_log.h"

#include <openssl/crypto.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Finds the widget of this kind or returns the neutral value.
#define KIND_DATA(TYPE, KIND, VAR, ...)                        \
    if (!ctx) return __VA_ARGS__;                              \
    N_GUI_WIDGET *wgt = ngui_widget_of(ctx, id, (KIND));       \
    if (!wgt) return __VA_ARGS__;                              \
    TYPE *VAR = static_cast<TYPE *>(wgt->data)

// The same for the accessors that log a missing context.
#define KIND_DATA_CTX(TYPE, KIND, VAR, ...)                    \
    N_ASSERT(ctx, return __VA_ARGS__);                         \
    KIND_DATA(TYPE, KIND, VAR, __VA_ARGS__)

// Neutral string returned by the text getters of the text area, list box and combo box when the
// widget is missing or the index is out of range, so those callers never get a null pointer; the
// label and check box getters return nullptr instead.
static const char EMPTY[] = "";

/* ---- slider ---- */

static double slider_fit(const N_GUI_SLIDER_DATA *sd, double v) {
    // Snaps to the nearest multiple of step counted from min, then clamps. For example, with min 0
    // and step 0.25, a value of 0.6 gives 0.6 / 0.25 = 2.4, which rounds to 2, so the result is
    // 0.5; a value of 1.9 with max 1.5 snaps to 2.0 and is clamped to 1.5.
    if (sd->step > 0) {
        double snapped = sd->min + std::round((v - sd->min) / sd->step) * sd->step;
        return std::fmin(sd->max, std::fmax(sd->min, snapped));
    }
    // Without a positive step, the value is only clamped into [min, max].
    return v < sd->min ? sd->min : std::fmin(sd->max, v);
}

double n_gui_slider_get_value(N_GUI_CTX *ctx, int id) {
    // A null context or an id that is not a slider reads as 0.0.
    KIND_DATA(N_GUI_SLIDER_DATA, N_GUI_TYPE_SLIDER, sd, 0.0);
    return sd->value;
}

// A NaN (a caller's 0/0) leaves the value or bound it would replace: it
// passes every comparison of the clamp and would be kept.
void n_gui_slider_set_value(N_GUI_CTX *ctx, int id, double value) {
    KIND_DATA(N_GUI_SLIDER_DATA, N_GUI_TYPE_SLIDER, sd);
    if (std::isnan(value)) return;
    // Every stored value passes through slider_fit, so the value always obeys the current bounds
    // and step.
    sd->value = slider_fit(sd, value);
}

void n_gui_slider_set_range(N_GUI_CTX *ctx, int id, double min, double max) {
    KIND_DATA(N_GUI_SLIDER_DATA, N_GUI_TYPE_SLIDER, sd);
    // Each NaN bound is skipped on its own, so a caller can change one end by passing NaN for the
    // other.
    if (!std::isnan(min)) sd->min = min;
    if (!std::isnan(max)) sd->max = max;
    // The current value is refitted to the new bounds: a value of 80 becomes 50 after the range is
    // set to 0..50.
    sd->value = slider_fit(sd, sd->value);
}

void n_gui_slider_set_step(N_GUI_CTX *ctx, int id, double step) {
    KIND_DATA(N_GUI_SLIDER_DATA, N_GUI_TYPE_SLIDER, sd);
    // A zero or negative step is stored as given and turns off snapping in slider_fit; only a
    // positive step re-snaps the current value.
    sd->step = step;
    if (step > 0) sd->value = slider_fit(sd, sd->value);
}

void n_gui_slider_set_key_step(N_GUI_CTX *ctx, int id, double key_step) {
    KIND_DATA(N_GUI_SLIDER_DATA, N_GUI_TYPE_SLIDER, sd);
    // A non-positive or NaN key step is stored as 0, which makes the getter fall back to other
    // values.
    sd->key_step = key_step > 0 ? key_step : 0;
}

double n_gui_slider_get_key_step(N_GUI_CTX *ctx, int id) {
    KIND_DATA(N_GUI_SLIDER_DATA, N_GUI_TYPE_SLIDER, sd, 0.0);
    // Falls back in order: the explicit key step, then the snapping step, then a twentieth of the
    // range, then 1. For a range of 0..100 with neither step set this returns 5; for an empty
    // range, 0..0, it returns 1.
    if (sd->key_step > 0) return sd->key_step;
    if (sd->step > 0) return sd->step;
    if ((sd->max - sd->min) / 20 > 0) return (sd->max - sd->min) / 20;
    return 1;
}

void n_gui_slider_set_default(N_GUI_CTX *ctx, int id, double value) {
    KIND_DATA(N_GUI_SLIDER_DATA, N_GUI_TYPE_SLIDER, sd);
    if (std::isnan(value)) return;
    // has_default separates "no default" from a default of 0.
    sd->default_value = value;
    sd->has_default = 1;
}

int n_gui_slider_get_default(N_GUI_CTX *ctx, int id, double *value) {
    KIND_DATA(N_GUI_SLIDER_DATA, N_GUI_TYPE_SLIDER, sd, 0);
    // Returns 1 only when a default was set; value may be null to test for a default without
    // reading it.
    if (!sd->has_default) return 0;
    if (value) *value = sd->default_value;
    return 1;
}

// A width or precision of the value format: at most two digits. The text
// kept is N_GUI_SLIDER_FORMAT_MAX bytes, yet snprintf still produces all of
// a field of 2147483647 places (seconds of work on every frame, and a
// precision that large fails outright).
static bool short_number(const char **p) {
    // Advances *p past the run of digits and counts them: "5" in "%5.2f" passes, while "%100f" has
    // three digits and fails.
    int digits = 0;
    while (**p >= '0' && **p <= '9') (*p)++, digits++;
    return digits <= 2;
}

// A value format is handed to snprintf with one double: only literal text,
// "%%" and a single floating conversion may be in it, or a "%s" or "%n"
// would read or write through the double.
static bool format_takes_one_double(const char *f) {
    // Walks the text one '%' at a time. "%.3f kg" holds one conversion and passes, "%d" fails on
    // its conversion letter, "%f %f" fails the count, and "100%%" passes with no conversion.
    int conversions = 0;
    for (const char *p = f; *p; p++) {
        if (*p != '%') continue;
        // Steps past the '%'. If the text ends here, the checks below meet the terminator and
        // reject it.
        p++;
        if (*p == '%') continue;
        while (*p && strchr("-+ #0'", *p)) p++;
        // The width, which comes after the flags, is limited to two digits.
        if (!short_number(&p)) return false;
        if (*p == '.') {
            p++;
            // The precision after '.' is held to the same two-digit limit.
            if (!short_number(&p)) return false;
        }
        // Length modifiers such as 'l' or 'L', integer and string conversions, and a bare '%' at
        // the end all fail here.
        if (!*p || !strchr("eEfFgGaA", *p)) return false;
        conversions++;
    }
    // A format with no conversion is allowed; snprintf prints its literal text and ignores the
    // double.
    return conversions <= 1;
}

void n_gui_slider_set_value_format(N_GUI_CTX *ctx, int id, const char *format) {
    KIND_DATA(N_GUI_SLIDER_DATA, N_GUI_TYPE_SLIDER, sd);
    // The format is truncated into a local buffer first, so the check sees exactly the bytes that
    // will be stored, including a conversion cut short by truncation.
    char copy[N_GUI_SLIDER_FORMAT_MAX];
    n_gui_copy_text(copy, sizeof copy, format ? format : "", 0);
    if (!format_takes_one_double(copy)) {
        n_log(LOG_WARNING, "n_gui_slider_set_value_format: widget %d: \"%s\" is not a format of one number", id, copy);
        // A rejected format is stored as empty, which makes _slider_value_text use its built-in
        // formats.
        copy[0] = '\0';
    }
    // Copies the whole buffer, terminator included, so nothing of the previous format remains.
    memcpy(sd->value_format, copy, sizeof copy);
    ctx->dirty = 1;
}

void n_gui_slider_set_value_visible(N_GUI_CTX *ctx, int id, int visible) {
    KIND_DATA(N_GUI_SLIDER_DATA, N_GUI_TYPE_SLIDER, sd);
    // Stored as 0 or 1; n_gui_slider_value_width returns 0 while this is off.
    sd->show_value = visible ? 1 : 0;
    ctx->dirty = 1;
}

int n_gui_slider_handle_pos(N_GUI_CTX *ctx, int id, float *pos, float *radius) {
    KIND_DATA(N_GUI_SLIDER_DATA, N_GUI_TYPE_SLIDER, sd, 0);
    const bool vertical = sd->orientation == N_GUI_VERTICAL;
    // L is the length along the travel axis and K the cross size, so the same arithmetic serves
    // both orientations.
    const float L = vertical ? wgt->h : wgt->w, K = vertical ? wgt->w : wgt->h;
    // Radius is half the cross size minus the style's edge offset, but never smaller than the
    // style minimum.
    float r = K / 2 - ctx->style.slider_handle_edge_offset;
    if (r < ctx->style.slider_handle_min_r) r = ctx->style.slider_handle_min_r;
    const double span = sd->max - sd->min;
    // an infinite span gives inf / inf: the handle then stands at the start
    const float f = ngui_clamp(span > 0 ? static_cast<float>((sd->value - sd->min) / span) : 0.0f, 0, 1, 0);
    float t = L - 2 * r;
    // t is the travel left after a radius at each end. For example, a horizontal slider 200 by 20
    // with an edge offset of 2 gives r 8 and t 184, so a value of 25 in 0..100 puts the centre at
    // 8 + 46 = 54. A widget shorter than the handle (t < 0) centres it.
    float centre = t < 0 ? L / 2 : r + t * f;
    // Vertical sliders are flipped so the minimum sits at the bottom.
    if (vertical) centre = wgt->h - centre;
    if (pos) *pos = centre;
    if (radius) *radius = r;
    // Returns 1 whenever the slider exists; either output pointer may be null.
    return 1;
}

// Percent mode prints the value as given, rounded with no decimals and followed by '%' (42.6 gives
// "43%"); the default is one decimal (3.14159 gives "3.1"). Output is truncated to
// N_GUI_SLIDER_FORMAT_MAX bytes.
void _slider_value_text(const N_GUI_SLIDER_DATA *sd, char out[N_GUI_SLIDER_FORMAT_MAX], double value) {
    // the format was checked to take exactly one double when it was set
    if (sd->value_format[0]) snprintf(out, N_GUI_SLIDER_FORMAT_MAX, sd->value_format, value);
    else if (sd->mode == N_GUI_SLIDER_PERCENT) snprintf(out, N_GUI_SLIDER_FORMAT_MAX, "%.0f%%", value);
    else snprintf(out, N_GUI_SLIDER_FORMAT_MAX, "%.1f", value);
}

float n_gui_slider_value_width(N_GUI_CTX *ctx, int id) {
    KIND_DATA(N_GUI_SLIDER_DATA, N_GUI_TYPE_SLIDER, sd, 0.0f);
    ALLEGRO_FONT *font = ngui_widget_font(ctx, wgt);
    if (!sd->show_value || !font) return 0;
    char a[N_GUI_SLIDER_FORMAT_MAX], b[N_GUI_SLIDER_FORMAT_MAX];
    // Only the texts of the two ends of the range are measured, and the wider one sets the
    // reserved width.
    _slider_value_text(sd, a, sd->min);
    _slider_value_text(sd, b, sd->max);
    int wa = 0, wb = 0;
    _text_dims(font, a, nullptr, nullptr, &wa, nullptr);
    _text_dims(font, b, nullptr, nullptr, &wb, nullptr);
    // The label offset is added on top of the wider text.
    return static_cast<float>(wa > wb ? wa : wb) + ctx->style.slider_value_label_offset;
}

/* ---- text area ---- */

const char *n_gui_textarea_get_text(N_GUI_CTX *ctx, int id) {
    // Returns EMPTY when the widget is missing, never nullptr.
    KIND_DATA(N_GUI_TEXTAREA_DATA, N_GUI_TYPE_TEXTAREA, td, EMPTY);
    return td->text;
}

void n_gui_textarea_set_text(N_GUI_CTX *ctx, int id, const char *text) {
    KIND_DATA(N_GUI_TEXTAREA_DATA, N_GUI_TYPE_TEXTAREA, td);
    const size_t old = td->length;
    // The buffer holds max_length + 1 bytes, so the copy keeps room for the terminator; a null
    // text clears the area.
    td->length = n_gui_copy_text(td->text, td->max_length + 1, text ? text : "", 1);
    // When the new text is shorter, the bytes of the old one past the new end are wiped: an old
    // text of 10 bytes and a new one of 4 clears bytes 4 to 9.
    if (old > td->length) OPENSSL_cleanse(td->text + td->length, old - td->length);
    // The cursor moves to the end of the new text.
    td->cursor = td->length;
    // an old selection would reach past the new text
    td->sel_start = td->sel_end = td->length;
    // Horizontal scroll is reset to the start.
    td->scroll_x = 0;
    ctx->dirty = 1;
}

size_t n_gui_textarea_get_text_length(N_GUI_CTX *ctx, int id) {
    KIND_DATA(N_GUI_TEXTAREA_DATA, N_GUI_TYPE_TEXTAREA, td, 0);
    return td->length;
}

void n_gui_textarea_set_selection(N_GUI_CTX *ctx, int id, size_t start, size_t end) {
    KIND_DATA(N_GUI_TEXTAREA_DATA, N_GUI_TYPE_TEXTAREA, td);
    // Both ends are floored to the start of a UTF-8 character within the text, so a selection
    // never splits a multi-byte sequence. start may be greater than end; no order is imposed.
    td->sel_start = n_gui_utf8_floor(td->text, td->length, start);
    // The cursor follows the end of the selection.
    td->sel_end = td->cursor = n_gui_utf8_floor(td->text, td->length, end);
    ctx->dirty = 1;
}

bool n_gui_textarea_has_selection(N_GUI_CTX *ctx, int id) {
    KIND_DATA(N_GUI_TEXTAREA_DATA, N_GUI_TYPE_TEXTAREA, td, false);
    // An empty selection is one whose start equals its end, wherever both sit.
    return td->sel_start != td->sel_end;
}

void n_gui_textarea_scroll_to_bottom(N_GUI_CTX *ctx, int id) {
    KIND_DATA(N_GUI_TEXTAREA_DATA, N_GUI_TYPE_TEXTAREA, td);
    ALLEGRO_FONT *font = ngui_widget_font(ctx, wgt);
    // Only multi-line areas with text and a font are scrolled; otherwise scroll_y is left as it
    // is.
    if (!td->multiline || td->length == 0 || !font) return;
    const float pad = ctx->style.textarea_padding;
    // s is the content height minus the inner view height. For example, content 500 high in a
    // widget 200 high with padding 4 gives 500 - 192 = 308.
    float s = _textarea_content_height(td, font, wgt->w, pad) - (wgt->h - 2 * pad);
    // Content that fits gives 0; the fraction is dropped when stored as an int.
    td->scroll_y = s > 0 ? static_cast<int>(s) : 0;
    ctx->dirty = 1;
}

void n_gui_textarea_scroll_to_offset(N_GUI_CTX *ctx, int id, size_t offset) {
    KIND_DATA(N_GUI_TEXTAREA_DATA, N_GUI_TYPE_TEXTAREA, td);
    ALLEGRO_FONT *font = ngui_widget_font(ctx, wgt);
    if (!td->multiline || td->length == 0 || !font) return;
    const float pad = ctx->style.textarea_padding, v = wgt->h - 2 * pad;
    float width = wgt->w;
    // The first measure assumes the full width. If the content then overflows, a vertical
    // scrollbar takes scrollbar_size of the width and the text is measured again, because the
    // narrower width can wrap more lines.
    float content = _textarea_content_height(td, font, width, pad);
    if (content > v) {
        width -= ctx->style.scrollbar_size;
        content = _textarea_content_height(td, font, width, pad);
    }
    const float lh = static_cast<float>(al_get_font_line_height(font)), wrap = width - 2 * pad;
    // Offsets past the end are treated as the end of the text.
    const size_t target = offset < td->length ? offset : td->length;
    float y = 0, pen = 0;
    // Walks the text with _textarea_step up to the target offset to find the y of its line. A
    // newline starts a line at pen 0, while a wrap starts one that already holds the step's own
    // width.
    for (size_t off = 0; off < target;) {
        N_GUI_TEXT_STEP st = _textarea_step(td->text, td->length, off, font, pen, wrap, 0, ngui_textarea_secret(td));
        if (st.newline) {
            y += lh;
            pen = 0;
        } else if (st.wraps) {
            y += lh;
            pen = st.width;
        } else {
            pen += st.width;
        }
        off += st.bytes;
    }
    float top = content - v > 0 ? content - v : 0;
    // Centres the target line in the view, then clamps it into [0, top]. For example, with lh 16
    // and v 160, a target at y 320 wants 320 - 80 + 8 = 248, and content 400 high gives top 240,
    // so scroll_y becomes 240.
    float want = y - v / 2 + lh / 2;
    if (want < 0) want = 0;
    td->scroll_y = static_cast<int>(want < top ? want : top);
    // Clears user_scrolled after this scroll set by the program.
    td->user_scrolled = 0;
    ctx->dirty = 1;
}

/* ---- check box ---- */

int n_gui_checkbox_is_checked(N_GUI_CTX *ctx, int id) {
    KIND_DATA(N_GUI_CHECKBOX_DATA, N_GUI_TYPE_CHECKBOX, cd, 0);
    return cd->checked;
}

void n_gui_checkbox_set_checked(N_GUI_CTX *ctx, int id, int checked) {
    KIND_DATA(N_GUI_CHECKBOX_DATA, N_GUI_TYPE_CHECKBOX, cd);
    // Any non-zero value is stored as 1.
    cd->checked = checked ? 1 : 0;
    ctx->dirty = 1;
}

void n_gui_checkbox_set_label(N_GUI_CTX *ctx, int id, const char *label) {
    // This accessor and the other _CTX ones log a null context through N_ASSERT before returning.
    // A null label returns without changing anything, unlike the setters that treat null as "".
    KIND_DATA_CTX(N_GUI_CHECKBOX_DATA, N_GUI_TYPE_CHECKBOX, cd);
    if (!label) return;
    n_gui_copy_text(cd->label, sizeof cd->label, label, 0);
    ctx->dirty = 1;
}

const char *n_gui_checkbox_get_label(N_GUI_CTX *ctx, int id) {
    // Returns nullptr when the widget is missing.
    KIND_DATA_CTX(N_GUI_CHECKBOX_DATA, N_GUI_TYPE_CHECKBOX, cd, nullptr);
    return cd->label;
}

/* ---- scrollbar ---- */

static void scrollbar_clamp(N_GUI_SCROLLBAR_DATA *sb) {
    // top is the largest scroll position. Content 1000 with view 300 gives 700, so a position of
    // 900 is stored as 700. A view at least as large as the content gives top 0.
    const double top = sb->content_size - sb->view_size > 0 ? sb->content_size - sb->view_size : 0;
    if (!(sb->position > 0)) sb->position = 0;  // NaN too: it passes every comparison
    if (sb->position > top) sb->position = top;
}

double n_gui_scrollbar_get_pos(N_GUI_CTX *ctx, int id) {
    KIND_DATA(N_GUI_SCROLLBAR_DATA, N_GUI_TYPE_SCROLLBAR, sb, 0.0);
    return sb->position;
}

void n_gui_scrollbar_set_pos(N_GUI_CTX *ctx, int id, double pos) {
    KIND_DATA(N_GUI_SCROLLBAR_DATA, N_GUI_TYPE_SCROLLBAR, sb);
    sb->position = pos;
    scrollbar_clamp(sb);
    ctx->dirty = 1;
}

void n_gui_scrollbar_set_sizes(N_GUI_CTX *ctx, int id, double content_size, double view_size) {
    KIND_DATA(N_GUI_SCROLLBAR_DATA, N_GUI_TYPE_SCROLLBAR, sb);
    // Non-positive or NaN sizes become 1.
    sb->content_size = content_size > 0 ? content_size : 1;
    // View size follows the same rule as content size.
    sb->view_size = view_size > 0 ? view_size : 1;
    scrollbar_clamp(sb);
    ctx->dirty = 1;
}

void n_gui_scrollbar_set_wheel_step(N_GUI_CTX *ctx, int id, double step) {
    KIND_DATA(N_GUI_SCROLLBAR_DATA, N_GUI_TYPE_SCROLLBAR, sb);
    // A non-positive or NaN step is stored as 0.
    sb->wheel_step = step > 0 ? step : 0;
}

/* ---- item lists (list box, radio list, combo box) ---- */

static int items_add(N_GUI_LISTITEM **items, int *count, int *capacity, const char *text) {
    // Returns -1 without changing count when _items_grow reports failure.
    if (!_items_grow(items, *count, capacity)) return -1;
    N_GUI_LISTITEM *it = &(*items)[*count];
    // The new slot is zeroed, so a new item starts unselected with no leftover fields.
    memset(it, 0, sizeof *it);
    n_gui_copy_text(it->text, sizeof it->text, text ? text : "", 0);
    // Returns the new item's index and only then counts it.
    return (*count)++;
}

static void items_remove(N_GUI_LISTITEM *items, int *count, int index) {
    // Shifts the items after index down by one: removing index 1 of 5 moves 3 items.
    memmove(&items[index], &items[index + 1], static_cast<size_t>(*count - index - 1) * sizeof *items);
    (*count)--;
    memset(&items[*count], 0, sizeof *items);  // the freed last slot
}

// The first visible item after a removal: 0 for an empty list, pulled back
// when it points past the end.
static int scroll_after_remove(int scroll, int count) {
    if (count == 0) return 0;
    if (scroll > 0 && scroll >= count) return count - 1;
    return scroll;
}

int n_gui_listbox_add_item(N_GUI_CTX *ctx, int id, const char *text) {
    // -1 stands for both a missing widget and a failed growth.
    KIND_DATA(N_GUI_LISTBOX_DATA, N_GUI_TYPE_LISTBOX, ld, -1);
    int index = items_add(&ld->items, &ld->count, &ld->capacity, text);
    ctx->dirty = 1;
    return index;
}

int n_gui_listbox_remove_item(N_GUI_CTX *ctx, int id, int index) {
    KIND_DATA(N_GUI_LISTBOX_DATA, N_GUI_TYPE_LISTBOX, ld, -1);
    // An out-of-range index returns -1 and leaves the list unchanged.
    if (index < 0 || index >= ld->count) return -1;
    items_remove(ld->items, &ld->count, index);
    ld->scroll_offset = scroll_after_remove(ld->scroll_offset, ld->count);
    // Only a hover index that now lies past the end is dropped.
    if (ld->hovered >= ld->count) ld->hovered = -1;
    ctx->dirty = 1;
    return 0;
}

void n_gui_listbox_clear(N_GUI_CTX *ctx, int id) {
    KIND_DATA(N_GUI_LISTBOX_DATA, N_GUI_TYPE_LISTBOX, ld);
    // Only count is reset; the item array and its capacity are kept for later adds.
    ld->count = 0;
    ld->scroll_offset = 0;
    ld->h_scroll = 0;
    ld->hovered = -1;
    ctx->dirty = 1;
}

int n_gui_listbox_get_count(N_GUI_CTX *ctx, int id) {
    KIND_DATA(N_GUI_LISTBOX_DATA, N_GUI_TYPE_LISTBOX, ld, 0);
    return ld->count;
}

const char *n_gui_listbox_get_item_text(N_GUI_CTX *ctx, int id, int index) {
    KIND_DATA(N_GUI_LISTBOX_DATA, N_GUI_TYPE_LISTBOX, ld, EMPTY);
    return index >= 0 && index < ld->count ? ld->items[index].text : EMPTY;
}

int n_gui_listbox_get_selected(N_GUI_CTX *ctx, int id) {
    KIND_DATA(N_GUI_LISTBOX_DATA, N_GUI_TYPE_LISTBOX, ld, -1);
    // Returns the lowest selected index. In multiple selection, any other selected items are not
    // reported here.
    for (int i = 0; i < ld->count; i++)
        if (ld->items[i].selected) return i;
    return -1;
}

int n_gui_listbox_is_selected(N_GUI_CTX *ctx, int id, int index) {
    KIND_DATA(N_GUI_LISTBOX_DATA, N_GUI_TYPE_LISTBOX, ld, 0);
    return index >= 0 && index < ld->count && ld->items[index].selected ? 1 : 0;
}

void n_gui_listbox_set_selected(N_GUI_CTX *ctx, int id, int index, int selected) {
    KIND_DATA(N_GUI_LISTBOX_DATA, N_GUI_TYPE_LISTBOX, ld);
    if (index < 0 || index >= ld->count) return;
    // In single selection, selecting an item first clears every other one, so at most one item
    // stays selected; deselecting touches only the given item.
    if (selected && ld->selection_mode == N_GUI_SELECT_SINGLE)
        for (int i = 0; i < ld->count; i++) ld->items[i].selected = 0;
    ld->items[index].selected = selected ? 1 : 0;
    ctx->dirty = 1;
}

int n_gui_listbox_get_scroll_offset(N_GUI_CTX *ctx, int id) {
    KIND_DATA(N_GUI_LISTBOX_DATA, N_GUI_TYPE_LISTBOX, ld, 0);
    return ld->scroll_offset;
}

void n_gui_listbox_set_scroll_offset(N_GUI_CTX *ctx, int id, int offset) {
    KIND_DATA(N_GUI_LISTBOX_DATA, N_GUI_TYPE_LISTBOX, ld);
    // With a positive item_height, rows counts the rows that fit; otherwise rows equals count and
    // the top is 0. For example, 50 items with 10 rows fitting gives top 40, so an offset of 45 is
    // stored as 40.
    int rows = ld->item_height > 0 ? ngui_rows(wgt->h, ld->item_height) : ld->count;
    int top = ld->count - rows > 0 ? ld->count - rows : 0;
    ld->scroll_offset = offset < 0 ? 0 : (offset > top ? top : offset);
    ctx->dirty = 1;
}

float n_gui_listbox_content_width(N_GUI_CTX *ctx, int id) {
    KIND_DATA(N_GUI_LISTBOX_DATA, N_GUI_TYPE_LISTBOX, ld, 0.0f);
    ALLEGRO_FONT *font = ngui_widget_font(ctx, wgt);
    if (!font || ld->count == 0) return 0;
    float widest = 0;
    // Measures every item and keeps the widest, then adds item padding on both sides; the result
    // is 0 for an empty list or a missing font.
    for (int i = 0; i < ld->count; i++) {
        float w = _text_w(font, ld->items[i].text);
        if (w > widest) widest = w;
    }
    return widest + 2 * ctx->style.item_text_padding;
}

float n_gui_listbox_get_h_scroll(N_GUI_CTX *ctx, int id) {
    KIND_DATA(N_GUI_LISTBOX_DATA, N_GUI_TYPE_LISTBOX, ld, 0.0f);
    return ld->h_scroll;
}

void n_gui_listbox_set_h_scroll(N_GUI_CTX *ctx, int id, float offset) {
    KIND_DATA(N_GUI_LISTBOX_DATA, N_GUI_TYPE_LISTBOX, ld);
    // Only the lower bound is applied here; NaN and negative offsets become 0.
    ld->h_scroll = offset > 0 ? offset : 0;
    ctx->dirty = 1;
}

/* ---- split pane ---- */

float n_gui_splitpane_get_ratio(N_GUI_CTX *ctx, int id) {
    // A missing widget reads as a centred 0.5.
    KIND_DATA(N_GUI_SPLITPANE_DATA, N_GUI_TYPE_SPLITPANE, sd, 0.5f);
    return sd->ratio;
}

// A NaN ratio or limit (a caller's 0/0) leaves the value it would replace.
void n_gui_splitpane_set_ratio(N_GUI_CTX *ctx, int id, float ratio) {
    KIND_DATA(N_GUI_SPLITPANE_DATA, N_GUI_TYPE_SPLITPANE, sd);
    // Clamped into the pane's current limits; a NaN ratio keeps the stored ratio.
    sd->ratio = ngui_clamp(ratio, sd->min_ratio, sd->max_ratio, sd->ratio);
    ctx->dirty = 1;
}

void n_gui_splitpane_set_limits(N_GUI_CTX *ctx, int id, float lower, float upper) {
    KIND_DATA(N_GUI_SPLITPANE_DATA, N_GUI_TYPE_SPLITPANE, sd);
    // A NaN limit keeps the stored one; limits are then held within [0, 1].
    if (std::isnan(upper)) upper = sd->max_ratio;
    if (std::isnan(lower)) lower = sd->min_ratio;
    if (upper > 1) upper = 1;
    if (lower < 0) lower = 0;
    // A lower limit above the upper one is pulled down to it. For example, limits of 0.8 and 0.6
    // both become 0.6, and the ratio is then forced to 0.6.
    if (lower > upper) lower = upper;
    sd->min_ratio = lower;
    sd->max_ratio = upper;
    // The ratio is re-clamped to the new limits, and a NaN ratio falls to the lower limit.
    sd->ratio = ngui_clamp(sd->ratio, lower, upper, lower);
    ctx->dirty = 1;
}

/* ---- radio list and combo box ---- */

int n_gui_radiolist_add_item(N_GUI_CTX *ctx, int id, const char *text) {
    KIND_DATA(N_GUI_RADIOLIST_DATA, N_GUI_TYPE_RADIOLIST, rd, -1);
    int index = items_add(&rd->items, &rd->count, &rd->capacity, text);
    ctx->dirty = 1;
    return index;
}

void n_gui_radiolist_clear(N_GUI_CTX *ctx, int id) {
    KIND_DATA(N_GUI_RADIOLIST_DATA, N_GUI_TYPE_RADIOLIST, rd);
    rd->count = 0;
    // -1 means no item is selected.
    rd->selected = -1;
    rd->scroll_offset = 0;
    ctx->dirty = 1;
}

int n_gui_radiolist_get_selected(N_GUI_CTX *ctx, int id) {
    KIND_DATA(N_GUI_RADIOLIST_DATA, N_GUI_TYPE_RADIOLIST, rd, -1);
    return rd->selected;
}

void n_gui_radiolist_set_selected(N_GUI_CTX *ctx, int id, int index) {
    KIND_DATA(N_GUI_RADIOLIST_DATA, N_GUI_TYPE_RADIOLIST, rd);
    // -1 is accepted to clear the selection; any other out-of-range index is ignored.
    if (index != -1 && (index < 0 || index >= rd->count)) return;
    rd->selected = index;
    ctx->dirty = 1;
}

int n_gui_combobox_add_item(N_GUI_CTX *ctx, int id, const char *text) {
    KIND_DATA(N_GUI_COMBOBOX_DATA, N_GUI_TYPE_COMBOBOX, cd, -1);
    int index = items_add(&cd->items, &cd->count, &cd->capacity, text);
    ctx->dirty = 1;
    return index;
}

void n_gui_combobox_clear(N_GUI_CTX *ctx, int id) {
    KIND_DATA(N_GUI_COMBOBOX_DATA, N_GUI_TYPE_COMBOBOX, cd);
    // Only the slots in use are zeroed before count drops; the array itself is kept.
    if (cd->items) memset(cd->items, 0, static_cast<size_t>(cd->count) * sizeof *cd->items);
    cd->count = 0;
    cd->selected = -1;
    cd->scroll_offset = 0;
    cd->hovered = -1;
    ctx->dirty = 1;
}

int n_gui_combobox_get_selected(N_GUI_CTX *ctx, int id) {
    KIND_DATA(N_GUI_COMBOBOX_DATA, N_GUI_TYPE_COMBOBOX, cd, -1);
    return cd->selected;
}

void n_gui_combobox_set_selected(N_GUI_CTX *ctx, int id, int index) {
    KIND_DATA(N_GUI_COMBOBOX_DATA, N_GUI_TYPE_COMBOBOX, cd);
    // Same rule as the radio list: -1 clears, and any other out-of-range index is ignored.
    if (index != -1 && (index < 0 || index >= cd->count)) return;
    cd->selected = index;
    ctx->dirty = 1;
}

const char *n_gui_combobox_get_item_text(N_GUI_CTX *ctx, int id, int index) {
    KIND_DATA(N_GUI_COMBOBOX_DATA, N_GUI_TYPE_COMBOBOX, cd, EMPTY);
    return index >= 0 && index < cd->count ? cd->items[index].text : EMPTY;
}

int n_gui_combobox_get_count(N_GUI_CTX *ctx, int id) {
    KIND_DATA(N_GUI_COMBOBOX_DATA, N_GUI_TYPE_COMBOBOX, cd, 0);
    return cd->count;
}

static int index_after_remove(int index, int removed) {
    // Moves an index to follow a removal. With selected 4, removing 2 gives 3; selected 2 becomes
    // -1; -1 stays -1.
    if (index == removed) return -1;
    return index > removed ? index - 1 : index;
}

int n_gui_combobox_remove_item(N_GUI_CTX *ctx, int id, int index) {
    KIND_DATA(N_GUI_COMBOBOX_DATA, N_GUI_TYPE_COMBOBOX, cd, -1);
    if (index < 0 || index >= cd->count) return -1;
    items_remove(cd->items, &cd->count, index);
    cd->selected = index_after_remove(cd->selected, index);
    cd->hovered = index_after_remove(cd->hovered, index);
    // The selection and hover indices follow the removal, and the scroll is pulled back inside the
    // shorter list.
    cd->scroll_offset = scroll_after_remove(cd->scroll_offset, cd->count);
    ctx->dirty = 1;
    return 0;
}

/* ---- image and label ---- */

void n_gui_image_set_bitmap(N_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *bitmap) {
    KIND_DATA(N_GUI_IMAGE_DATA, N_GUI_TYPE_IMAGE, imd);
    // The pointer is stored as given; null is accepted.
    imd->bitmap = bitmap;
    ctx->dirty = 1;
}

const char *n_gui_label_get_text(N_GUI_CTX *ctx, int id) {
    // Returns nullptr when the context or widget is missing.
    KIND_DATA_CTX(N_GUI_LABEL_DATA, N_GUI_TYPE_LABEL, ld, nullptr);
    return ld->text;
}

void n_gui_label_set_text(N_GUI_CTX *ctx, int id, const char *text) {
    KIND_DATA(N_GUI_LABEL_DATA, N_GUI_TYPE_LABEL, ld);
    // Text longer than the buffer is truncated; null clears the label.
    n_gui_copy_text(ld->text, sizeof ld->text, text ? text : "", 1);
    // offsets into the old text mean nothing in the new one
    ld->sel_start = ld->sel_end = -1;
    ld->selecting = 0;
    ctx->dirty = 1;
}

void n_gui_label_set_link(N_GUI_CTX *ctx, int id, const char *link) {
    KIND_DATA(N_GUI_LABEL_DATA, N_GUI_TYPE_LABEL, ld);
    n_gui_copy_text(ld->link, sizeof ld->link, link ? link : "", 0);
    ctx->dirty = 1;
}

void n_gui_label_set_truncate(N_GUI_CTX *ctx, int id, int mode) {
    KIND_DATA(N_GUI_LABEL_DATA, N_GUI_TYPE_LABEL, ld);
    // Any mode other than START or PATH is stored as END.
    ld->truncate = (mode == N_GUI_SHORTEN_START || mode == N_GUI_SHORTEN_PATH) ? mode : N_GUI_SHORTEN_END;
    ctx->dirty = 1;
}

int n_gui_label_get_truncate(N_GUI_CTX *ctx, int id) {
    KIND_DATA(N_GUI_LABEL_DATA, N_GUI_TYPE_LABEL, ld, 0);
    return ld->truncate;
}

int n_gui_label_fits(N_GUI_CTX *ctx, int id, float *need_w, float *need_h) {
    // Outputs are zeroed first, so every early return leaves them at 0.
    if (need_w) *need_w = 0;
    if (need_h) *need_h = 0;
    // A missing widget, a missing font or empty text counts as fitting.
    KIND_DATA_CTX(N_GUI_LABEL_DATA, N_GUI_TYPE_LABEL, ld, 1);
    ALLEGRO_FONT *font = ngui_widget_font(ctx, wgt);
    if (!font || !ld->text[0]) return 1;
    const float p = ctx->style.label_padding, lh = static_cast<float>(al_get_font_line_height(font));
    float w, h;
    // Justified text wraps to the widget's inner width, at least 1, so only its height is measured
    // and its width is the widget's own.
    if (ld->align == N_GUI_ALIGN_JUSTIFIED) {
        w = wgt->w;
        float wrap = wgt->w - 2 * p;
        h = _label_content_height(ld->text, font, wrap > 1 ? wrap : 1) + p;
    } else if (strchr(ld->text, '\n')) {
        int lines = 1;
        float widest = 0;
        // Counts lines at each '\n' and keeps the widest. "ab\ncd\n" counts 3 lines, the last one
        // empty.
        for (const char *s = ld->text;;) {
            const char *e = strchr(s, '\n');
            size_t n = e ? static_cast<size_t>(e - s) : strlen(s);
            // A CRLF line is measured without its '\r'.
            if (n > 0 && s[n - 1] == '\r') n--;
            float lw = _text_w_n(font, s, n);
            if (lw > widest) widest = lw;
            if (!e) break;
            lines++;
            s = e + 1;
        }
        w = widest + 2 * p;
        h = lh * static_cast<float>(lines);
    } else {
        w = _text_w(font, ld->text) + 2 * p;
        h = lh;
    }
    if (need_w) *need_w = w;
    if (need_h) *need_h = h;
    // Half a pixel of slack keeps rounding from reporting a misfit.
    return w <= wgt->w + 0.5f && h <= wgt->h + 0.5f ? 1 : 0;
}

/* ---- hex view ---- */

void n_gui_hexview_set_data(N_GUI_CTX *ctx, int id, const unsigned char *data, size_t size) {
    KIND_DATA(N_GUI_HEXVIEW_DATA, N_GUI_TYPE_HEXVIEW, hd);
    // Copy before freeing: DATA may be the view's own buffer handed back.
    unsigned char *copy = nullptr;
    // A null or empty input leaves copy null, and the view becomes empty.
    if (data && size > 0) {
        copy = n_calloc(copy, size, unsigned char);
        if (copy) memcpy(copy, data, size);
    }
    // If allocation fails, the old buffer is still freed and the view is left empty with length 0.
    free(hd->data);
    hd->data = copy;
    hd->cursor = 0;
    hd->low_nibble = 0;
    hd->scroll_offset = 0;
    // The capacity is set equal to the copied length.
    hd->length = hd->capacity = copy ? size : 0;
    ctx->dirty = 1;
}

size_t n_gui_hexview_get_data(N_GUI_CTX *ctx, int id, unsigned char **data) {
    // Set to nullptr before the lookup, so a missing widget never leaves *data unset.
    if (data) *data = nullptr;
    KIND_DATA(N_GUI_HEXVIEW_DATA, N_GUI_TYPE_HEXVIEW, hd, 0);
    // Hands back the view's own buffer, which the next call to set_data frees.
    if (data) *data = hd->data;
    return hd->length;
}

size_t n_gui_hexview_get_length(N_GUI_CTX *ctx, int id) {
    KIND_DATA(N_GUI_HEXVIEW_DATA, N_GUI_TYPE_HEXVIEW, hd, 0);
    return hd->length;
}

void n_gui_hexview_set_cursor(N_GUI_CTX *ctx, int id, size_t index) {
    KIND_DATA(N_GUI_HEXVIEW_DATA, N_GUI_TYPE_HEXVIEW, hd);
    // The cursor may equal length, one past the last byte.
    hd->cursor = index < hd->length ? index : hd->length;
    // Clears low_nibble, as set_data does.
    hd->low_nibble = 0;
    ctx->dirty = 1;
}

size_t n_gui_hexview_get_cursor(N_GUI_CTX *ctx, int id) {
    KIND_DATA(N_GUI_HEXVIEW_DATA, N_GUI_TYPE_HEXVIEW, hd, 0);
    return hd->cursor;
}

void n_gui_hexview_set_editable(N_GUI_CTX *ctx, int id, int editable) {
    KIND_DATA(N_GUI_HEXVIEW_DATA, N_GUI_TYPE_HEXVIEW, hd);
    hd->editable = editable ? 1 : 0;
}

void n_gui_hexview_set_on_change(N_GUI_CTX *ctx, int id, N_GUI_HEXVIEW_CB callback, void *user_data) {
    KIND_DATA(N_GUI_HEXVIEW_DATA, N_GUI_TYPE_HEXVIEW, hd);
    // The callback and its user data are replaced together.
    hd->callback = callback;
    hd->user_data = user_data;
}

/* ---- syntax view ---- */

void n_gui_syntaxview_set_text(N_GUI_CTX *ctx, int id, const char *text) {
    KIND_DATA(N_GUI_SYNTAXVIEW_DATA, N_GUI_TYPE_SYNTAXVIEW, yd);
    // Copy before freeing: TEXT may be the view's own, handed back.
    const size_t n = text ? strlen(text) : 0;
    char *copy = nullptr;
    // Null or empty text stores a null pointer with length 0; the getter then returns nullptr.
    if (n > 0) {
        copy = n_calloc(copy, n + 1, char);
        if (copy) memcpy(copy, text, n);
    }
    free(yd->text);
    yd->text = copy;
    yd->length = copy ? n : 0;
    yd->scroll_offset = 0;
    yd->h_scroll = 0;
    // Clearing both flags makes syntax_lines and _syntaxview_ensure_width recount and remeasure on
    // their next call.
    yd->lines_valid = 0;
    yd->width_valid = 0;
    yd->sel_start = yd->sel_end = -1;
    // This view gives up the context's selection ownership if it held it, because its selection is
    // gone.
    if (ctx->selection_owner == id) ctx->selection_owner = -1;
    ctx->dirty = 1;
}

const char *n_gui_syntaxview_get_text(N_GUI_CTX *ctx, int id) {
    KIND_DATA(N_GUI_SYNTAXVIEW_DATA, N_GUI_TYPE_SYNTAXVIEW, yd, nullptr);
    // Empty text reads as nullptr, not "".
    return yd->length ? yd->text : nullptr;
}

void n_gui_syntaxview_set_mode(N_GUI_CTX *ctx, int id, int mode) {
    KIND_DATA(N_GUI_SYNTAXVIEW_DATA, N_GUI_TYPE_SYNTAXVIEW, yd);
    yd->mode = mode;
    ctx->dirty = 1;
}

static void syntax_lines(N_GUI_SYNTAXVIEW_DATA *yd) {
    // The counts are cached until set_text clears lines_valid.
    if (yd->lines_valid) return;
    yd->line_count = 0;
    // header_end keeps this value when no empty line is found.
    yd->header_end = 0x7FFFFFFF;
    if (yd->text && yd->length) {
        yd->line_count = 1;
        const char *line = yd->text;
        // The pass at i == length closes the last line, which has no newline.
        for (size_t i = 0; i <= yd->length; i++) {
            if (i < yd->length && yd->text[i] != '\n') continue;
            size_t n = static_cast<size_t>(yd->text + i - line);
            bool empty = n == 0 || (n == 1 && line[0] == '\r');
            if (empty && yd->header_end == 0x7FFFFFFF) yd->header_end = yd->line_count - 1;
            if (i < yd->length) {
                yd->line_count++;
                line = yd->text + i + 1;
            }
        }
    }
    yd->lines_valid = 1;
}

int n_gui_syntaxview_get_line_count(N_GUI_CTX *ctx, int id) {
    KIND_DATA(N_GUI_SYNTAXVIEW_DATA, N_GUI_TYPE_SYNTAXVIEW, yd, 0);
    syntax_lines(yd);
    return yd->line_count;
}

void n_gui_syntaxview_set_selection(N_GUI_CTX *ctx, int id, int start, int end) {
    KIND_DATA(N_GUI_SYNTAXVIEW_DATA, N_GUI_TYPE_SYNTAXVIEW, yd);
    const int len = static_cast<int>(yd->length);
    // Each end is clamped into [0, length]; no order is imposed between them.
    yd->sel_start = start < 0 ? 0 : (start > len ? len : start);
    yd->sel_end = end < 0 ? 0 : (end > len ? len : end);
    // Only a non-empty selection claims ownership; an empty one does not release it.
    if (yd->sel_start != yd->sel_end) ctx->selection_owner = id;
    ctx->dirty = 1;
}

void n_gui_syntaxview_select_all(N_GUI_CTX *ctx, int id) {
    KIND_DATA(N_GUI_SYNTAXVIEW_DATA, N_GUI_TYPE_SYNTAXVIEW, yd);
    n_gui_syntaxview_set_selection(ctx, id, 0, static_cast<int>(yd->length));
}

char *n_gui_syntaxview_get_selected_text(N_GUI_CTX *ctx, int id) {
    KIND_DATA(N_GUI_SYNTAXVIEW_DATA, N_GUI_TYPE_SYNTAXVIEW, yd, nullptr);
    // Returns nullptr when there is no selection, the selection is empty or there is no text.
    if (yd->sel_start < 0 || yd->sel_end < 0 || yd->sel_start == yd->sel_end || !yd->text) return nullptr;
    // The ends are put in order and clamped to the text length before copying.
    size_t a = static_cast<size_t>(yd->sel_start < yd->sel_end ? yd->sel_start : yd->sel_end);
    size_t b = static_cast<size_t>(yd->sel_start < yd->sel_end ? yd->sel_end : yd->sel_start);
    if (a > yd->length) a = yd->length;
    if (b > yd->length) b = yd->length;
    if (a >= b) return nullptr;
    // The copy is a new zero-filled buffer with a terminator. The caller owns it and releases it
    // with free, as this file does with its own n_calloc buffers; it is nullptr if allocation
    // fails.
    char *out = n_calloc(out, b - a + 1, char);
    if (out) memcpy(out, yd->text + a, b - a);
    return out;
}

void _syntaxview_ensure_width(N_GUI_SYNTAXVIEW_DATA *yd, ALLEGRO_FONT *font, const N_GUI_STYLE *style) {
    // The cached width is kept while the font and the _ngui_meas_clears count are unchanged; a
    // change in either forces a new measure.
    if (yd->width_valid && yd->width_font == font && yd->width_clears == _ngui_meas_clears) return;
    // The widest line plus textarea padding on both sides, or 0 for empty text.
    yd->content_w = yd->length ? _syntaxview_widest(yd, font) + 2 * style->textarea_padding : 0;
    yd->width_font = font;
    yd->width_clears = _ngui_meas_clears;
    yd->width_valid = 1;
}

void _syntaxview_hmetrics(const N_GUI_WIDGET *wgt, N_GUI_SYNTAXVIEW_DATA *yd, ALLEGRO_FONT *font,
                          const N_GUI_STYLE *style, float *content_w, float *view_w, int *needs_hbar,
                          int *visible_rows) {
    // The row pitch is the font's line height plus 2, or 18 when there is no font.
    const float pitch = font ? static_cast<float>(al_get_font_line_height(font)) + 2 : 18;
    const float p = style->textarea_padding;
    syntax_lines(yd);
    _syntaxview_ensure_width(yd, font, style);
    int rows = ngui_rows(wgt->h - 2 * p, pitch);
    if (rows < 1) rows = 1;
    // The view loses scrollbar_size of its width when the lines exceed the rows, since a vertical
    // bar is then shown.
    float vw = wgt->w - (rows < yd->line_count ? style->scrollbar_size : 0);
    // A horizontal bar is needed only when the content is more than 1 pixel wider than the view.
    int hbar = yd->content_w > vw + 1;
    if (hbar) {
        // The horizontal bar takes height, so rows are counted again. If 5 rows fit for 5 lines,
        // there is no vertical bar at first; with the bar only 4 fit, and the view narrows for a
        // vertical bar too.
        rows = ngui_rows(wgt->h - style->scrollbar_size - 2 * p, pitch);
        if (rows < 1) rows = 1;
        if (rows < yd->line_count) vw = wgt->w - style->scrollbar_size;
    }
    if (content_w) *content_w = yd->content_w;
    if (view_w) *view_w = vw;
    if (needs_hbar) *needs_hbar = hbar;
    if (visible_rows) *visible_rows = rows;
}

void n_gui_syntaxview_scroll_to_offset(N_GUI_CTX *ctx, int id, int offset) {
    KIND_DATA(N_GUI_SYNTAXVIEW_DATA, N_GUI_TYPE_SYNTAXVIEW, yd);
    if (!yd->text || !yd->length) return;
    const int len = static_cast<int>(yd->length);
    offset = offset < 0 ? 0 : (offset > len ? len : offset);
    int line = 0, line_start = 0;
    // Counts the newlines before the offset to find its line and the byte where that line starts.
    for (int i = 0; i < offset; i++)
        if (yd->text[i] == '\n') line++, line_start = i + 1;
    ALLEGRO_FONT *font = ngui_widget_font(ctx, wgt);
    float cw = 0, vw = 0;
    int hbar = 0, rows = 1;
    _syntaxview_hmetrics(wgt, yd, font, &ctx->style, &cw, &vw, &hbar, &rows);
    int first = line - rows / 2, top = yd->line_count - rows > 0 ? yd->line_count - rows : 0;
    yd->scroll_offset = first < 0 ? 0 : (first > top ? top : first);
    // Horizontal scroll changes only when the content is wider than the view.
    if (cw > vw) {
        float x = _text_w_n(font, yd->text + line_start, static_cast<size_t>(offset - line_start));
        float inner = vw - 2 * ctx->style.textarea_padding;
        if (inner < 1) inner = 1;
        // An x outside the visible span is placed a third of the way in: with inner 300, x 900
        // gives an h_scroll of 800.
        if (x < yd->h_scroll || x > yd->h_scroll + inner) yd->h_scroll = x - inner / 3;
        float hmax = cw - vw > 0 ? cw - vw : 0;
        // Clamped so no space shows past either end of the content.
        yd->h_scroll = yd->h_scroll < 0 ? 0 : (yd->h_scroll > hmax ? hmax : yd->h_scroll);
    }
    ctx->dirty = 1;
}

float n_gui_syntaxview_content_width(N_GUI_CTX *ctx, int id) {
    KIND_DATA(N_GUI_SYNTAXVIEW_DATA, N_GUI_TYPE_SYNTAXVIEW, yd, 0.0f);
    // Refreshes the cached width if the font or the measure count changed.
    _syntaxview_ensure_width(yd, ngui_widget_font(ctx, wgt), &ctx->style);
    return yd->content_w;
}

float n_gui_syntaxview_get_h_scroll(N_GUI_CTX *ctx, int id) {
    KIND_DATA(N_GUI_SYNTAXVIEW_DATA, N_GUI_TYPE_SYNTAXVIEW, yd, 0.0f);
    return yd->h_scroll;
}

void n_gui_syntaxview_set_h_scroll(N_GUI_CTX *ctx, int id, float offset) {
    KIND_DATA(N_GUI_SYNTAXVIEW_DATA, N_GUI_TYPE_SYNTAXVIEW, yd);
    // Only the lower bound is applied here; NaN and negative offsets become 0.
    yd->h_scroll = offset > 0 ? offset : 0;
    ctx->dirty = 1;
}

/* ---- data-grid columns ---- */

void n_gui_datagrid_move_column(N_GUI_CTX *ctx, int id, int from, int to) {
    KIND_DATA(N_GUI_DATAGRID_DATA, N_GUI_TYPE_DATAGRID, gd);
    // Does nothing without an order array, on an out-of-range index or when from equals to.
    if (!gd->order || from < 0 || to < 0 || from >= gd->col_count || to >= gd->col_count || from == to) return;
    int moved = gd->order[from];
    // Shifts the entries between the two positions by one and drops the moved column into its new
    // place. With [0,1,2,3], moving 0 to 2 gives [1,2,0,3], and moving 3 to 1 gives [0,3,1,2].
    if (from < to) memmove(&gd->order[from], &gd->order[from + 1], static_cast<size_t>(to - from) * sizeof(int));
    else memmove(&gd->order[to + 1], &gd->order[to], static_cast<size_t>(from - to) * sizeof(int));
    gd->order[to] = moved;
    ctx->dirty = 1;
}
