// Toolkit widgets: the common record, the constructors of every kind with
// the defaults they store, what destruction frees, and the operations every
// kind shares (lookup, rectangles, visibility, themes, tooltips, persist
// keys, buttons, focus). A constructor that fails at any step leaves nothing
// behind: no record, no list node, no table entry, no id used up.
#include "n_gui.h"
#include "n_gui_grid.h"
#include "n_gui_internal.h"
#include "n_gui_keys.h"
#include "n_gui_kinds.h"
#include "n_gui_text.h"
#include "n_log.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

/* ---- lookup ---- */

// "%d" of the id without snprintf: the table's key of every new widget.
static void id_key(int id, char key[16]) {
    // Ten digit slots cover any 32-bit magnitude, and the 16-byte key then has room for a '-',
    // those digits and the terminator.
    char digits[12];
    // The magnitude is taken in unsigned arithmetic, so negating a negative id, even the most
    // negative int, cannot overflow. For example, -42 gives 42u.
    unsigned v = id < 0 ? 0u - static_cast<unsigned>(id) : static_cast<unsigned>(id);
    int n = 0;
    // Digits come out least significant first, so 305 fills digits with '5', '0', '3'. The
    // do-while makes an id of 0 produce "0" instead of an empty key.
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    int k = 0;
    if (id < 0) key[k++] = '-';
    while (n) key[k++] = digits[--n];
    key[k] = '\0';
}

// Every frame looks widgets up by id, many times. Ids are handed out densely
// from 1 and a widget lives as long as the context, so an array indexed by
// the id answers without hashing or comparing text; the table keyed by "%d"
// holds the same widgets.
N_GUI_WIDGET *n_gui_get_widget(N_GUI_CTX *ctx, int id) {
    N_ASSERT(ctx, return nullptr);
    // Ids start at 1, so 0 and negative ids are rejected. An id at or past the capacity was never
    // reserved. A slot inside the capacity that was never filled is zero from index_reserve and
    // yields null.
    if (id <= 0 || id >= ctx->widget_index_cap) return nullptr;
    return ctx->widget_index[id];
}

// Makes room for slot `id` in the index; 0 (and the index unchanged) when
// the memory cannot be had.
static int index_reserve(N_GUI_CTX *ctx, int id) {
    // Slot `id` exists once the capacity is greater than id, so nothing has to grow.
    if (id < ctx->widget_index_cap) return 1;
    // With id below INT32_MAX/2, the doubling loop stops before cap can overflow. For example, a
    // capacity of 64 and an id of 200 grows 128, then 256.
    N_ASSERT(id > 0 && id < INT32_MAX / 2, return 0);
    int cap = ctx->widget_index_cap > 0 ? ctx->widget_index_cap : N_GUI_INDEX_MIN;
    while (cap <= id) cap *= 2;
    const size_t bytes = static_cast<size_t>(cap) * sizeof(N_GUI_WIDGET *);
    // When the allocation fails the function returns before touching the context, so the old array
    // and capacity stay in use.
    auto *grown = reinterpret_cast<N_GUI_WIDGET **>(n_realloc(grown, ctx->widget_index, bytes));
    if (!grown) return 0;
    const size_t old = static_cast<size_t>(ctx->widget_index_cap);
    // Only the new tail, from the old capacity up to the new one, is zeroed. Lookups of ids not
    // yet registered therefore answer null.
    memset(grown + old, 0, (static_cast<size_t>(cap) - old) * sizeof(N_GUI_WIDGET *));
    ctx->widget_index = grown;
    ctx->widget_index_cap = cap;
    return 1;
}

// Scans every window's widget list in order and returns the first window holding the id, or null.
// Its cost grows with the total number of widgets, unlike the indexed n_gui_get_widget.
N_GUI_WINDOW *_find_widget_window(N_GUI_CTX *ctx, int widget_id) {
    N_ASSERT(ctx, return nullptr);
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        auto *win = static_cast<N_GUI_WINDOW *>(n->ptr);
        if (!win) continue;
        for (LIST_NODE *m = win->widgets->start; m; m = m->next) {
            auto *wgt = static_cast<N_GUI_WIDGET *>(m->ptr);
            if (wgt && wgt->id == widget_id) return win;
        }
    }
    return nullptr;
}

/* ---- construction ---- */

static N_GUI_WIDGET *_new_widget(N_GUI_CTX *ctx, int kind, float x, float y, float w, float h) {
    // The record is zero-filled, so any field that neither this function nor a kind constructor
    // sets starts at 0 or null. Both _destroy_widget and abandon rely on that during partial
    // construction.
    N_GUI_WIDGET *wgt = n_calloc(wgt, 1, N_GUI_WIDGET);
    if (!wgt) return nullptr;
    // Takes the next id and advances the counter. abandon hands the id back if this turns out to
    // be the last one issued.
    wgt->id = ctx->next_widget_id++;
    wgt->kind = kind;
    wgt->x = ngui_coord(x);
    wgt->y = ngui_coord(y);
    wgt->w = ngui_extent(w);
    wgt->h = ngui_extent(h);
    wgt->visible = 1;
    wgt->enabled = 1;
    // The context's default theme is copied by value. Changing the default later does not reach
    // this widget until n_gui_reset_all_widget_themes copies it again.
    wgt->theme = ctx->default_theme;
    return wgt;
}

// Frees a widget that never made it into the window and gives its id back.
static int abandon(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt) {
    // Only the most recent id can be returned. If the counter is at 8 and the widget holds 7, the
    // counter goes back to 7 and the next constructor reuses it. An older id stays used.
    if (wgt->id == ctx->next_widget_id - 1) ctx->next_widget_id--;
    // One call cleans up any stage of a failed constructor, because _destroy_widget frees whatever
    // kind data exists and skips what is still null.
    _destroy_widget(wgt);
    return -1;
}

// Appends the finished widget to its window and enters it in the id table;
// undoes both when either fails.
static int ngui_register(N_GUI_CTX *ctx, N_GUI_WINDOW *win, N_GUI_WIDGET *wgt) {
    // room in the index first: it is the one step that needs no undoing
    if (!index_reserve(ctx, wgt->id)) return abandon(ctx, wgt);
    // The list is given _destroy_widget as its destructor, so from here on the list owns the
    // widget. If the push fails, nothing was added, and abandon frees the widget alone.
    if (!list_push(win->widgets, wgt, _destroy_widget)) return abandon(ctx, wgt);
    // Normalised against its window once it is in the window's list, before it can be found by id.
    ngui_widget_norm(win, wgt);
    char key[16];
    // The table key is the decimal text of the id. For example, 42 gives "42".
    id_key(wgt->id, key);
    // The node pushed above is still the list's end, so removing the end takes back exactly this
    // widget before it is freed.
    if (!ht_put_ptr(ctx->widgets_table, key, wgt, nullptr, nullptr)) {
        void *item = remove_list_node(win->widgets, win->widgets->end);
        (void)item;  // it is wgt, freed below
        return abandon(ctx, wgt);
    }
    // The index slot is filled only after both fallible steps succeed, so a failed registration
    // never leaves the index pointing at a freed widget.
    ctx->widget_index[wgt->id] = wgt;
    // Keep the table's chains short as forms grow. A failed resize leaves
    // the table as it was, only slower.
    HASH_TABLE *t = ctx->widgets_table;
    // Grows once keys average more than two per bucket. A table of 31 holding 63 keys is resized
    // to 125. ht_resize receives the table pointer's address because it may replace the table.
    if (t->key_count > 2 * t->size) (void)ht_resize(&ctx->widgets_table, 4 * t->size + 1);
    ctx->dirty = 1;
    // The id is the handle callers keep; every failure path in the constructors returns -1
    // instead.
    return wgt->id;
}

// The first steps of every constructor: the window and the widget record.
#define BEGIN_WIDGET(KIND)                                          \
    N_ASSERT(ctx, return -1);                                       \
    N_GUI_WINDOW *win = n_gui_get_window(ctx, window_id);           \
    N_ASSERT(win, return -1);                                       \
    N_GUI_WIDGET *wgt = _new_widget(ctx, (KIND), x, y, w, h);       \
    if (!wgt) return -1

// The kind data is zero-filled like the record. If it cannot be allocated, the constructor returns
// through abandon, which frees the bare widget and hands back its id.
#define NEW_DATA(VAR, TYPE)                                         \
    TYPE *VAR = n_calloc(VAR, 1, TYPE);                             \
    if (!VAR) return abandon(ctx, wgt);                             \
    wgt->data = VAR

int n_gui_add_button(N_GUI_CTX *ctx, int window_id, const char *label, int shape, N_GUI_BUTTON_CB callback,
                     void *user_data, float x, float y, float w, float h) {
    // BEGIN_WIDGET returns -1 when the context or window is missing or the record cannot be
    // allocated. From here on, every failure must go through abandon.
    BEGIN_WIDGET(N_GUI_TYPE_BUTTON);
    NEW_DATA(bd, N_GUI_BUTTON_DATA);
    // A null label is stored as an empty string; the copy is bounded by the label array's size.
    n_gui_copy_text(bd->label, sizeof bd->label, label ? label : "", 0);
    bd->shape = shape;
    bd->callback = callback;
    bd->user_data = user_data;
    return ngui_register(ctx, win, wgt);
}

int n_gui_add_button_bitmap(N_GUI_CTX *ctx, int window_id, ALLEGRO_BITMAP *normal, ALLEGRO_BITMAP *hover,
                            ALLEGRO_BITMAP *active, N_GUI_BUTTON_CB callback, void *user_data, float x, float y,
                            float w, float h) {
    // Built on the plain button, so checks, failures and registration follow one path. The bitmaps
    // are stored only once the widget exists.
    int id = n_gui_add_button(ctx, window_id, "", N_GUI_SHAPE_BITMAP, callback, user_data, x, y, w, h);
    if (id < 0) return -1;
    // This lookup cannot miss: registration filled the index slot for the id it just returned.
    auto *bd = static_cast<N_GUI_BUTTON_DATA *>(n_gui_get_widget(ctx, id)->data);
    bd->normal = normal;
    bd->hover = hover;
    bd->active = active;
    return id;
}

int n_gui_add_toggle_button(N_GUI_CTX *ctx, int window_id, const char *label, int shape, int toggled,
                            N_GUI_BUTTON_CB callback, void *user_data, float x, float y, float w, float h) {
    int id = n_gui_add_button(ctx, window_id, label, shape, callback, user_data, x, y, w, h);
    if (id < 0) return -1;
    auto *bd = static_cast<N_GUI_BUTTON_DATA *>(n_gui_get_widget(ctx, id)->data);
    bd->toggle_mode = 1;
    // Any nonzero value is stored as 1; for example, 5 becomes 1.
    bd->toggled = toggled ? 1 : 0;
    return id;
}

int n_gui_add_slider(N_GUI_CTX *ctx, int window_id, int mode, N_GUI_SLIDER_CB callback, void *user_data, double min,
                     double max, double value, float x, float y, float w, float h) {
    BEGIN_WIDGET(N_GUI_TYPE_SLIDER);
    NEW_DATA(sd, N_GUI_SLIDER_DATA);
    // Percent mode ignores the caller's bounds and always uses 0 to 100.
    if (mode == N_GUI_SLIDER_PERCENT) {
        min = 0;
        max = 100;
    }
    sd->mode = mode;
    sd->min = min;
    sd->max = max;
    // The initial value is clamped into the bounds. With min 0 and max 100, a value of 150 is
    // stored as 100 and -3 as 0.
    sd->value = min > value ? min : (value < max ? value : max);
    sd->orientation = N_GUI_HORIZONTAL;
    sd->show_value = 1;
    sd->callback = callback;
    sd->user_data = user_data;
    return ngui_register(ctx, win, wgt);
}

int n_gui_add_vslider(N_GUI_CTX *ctx, int window_id, int mode, N_GUI_SLIDER_CB callback, void *user_data, double min,
                      double max, double value, float x, float y, float w, float h) {
    // A vertical slider is an ordinary slider whose orientation is switched after registration.
    int id = n_gui_add_slider(ctx, window_id, mode, callback, user_data, min, max, value, x, y, w, h);
    if (id < 0) return -1;
    static_cast<N_GUI_SLIDER_DATA *>(n_gui_get_widget(ctx, id)->data)->orientation = N_GUI_VERTICAL;
    return id;
}

int n_gui_add_textarea(N_GUI_CTX *ctx, int window_id, int multiline, size_t max_length, N_GUI_TEXTAREA_CB callback,
                       void *user_data, float x, float y, float w, float h) {
    // the buffer holds the maximum and a terminator: SIZE_MAX + 1 would wrap to nothing
    if (max_length == SIZE_MAX) {
        // Rejected before anything is allocated, so no record exists and no id is used.
        n_log(LOG_ERR, "n_gui_add_textarea: a maximum length of %zu leaves no room for the terminator", max_length);
        return -1;
    }
    BEGIN_WIDGET(N_GUI_TYPE_TEXTAREA);
    NEW_DATA(td, N_GUI_TEXTAREA_DATA);
    // Zero asks for the default maximum length.
    if (max_length == 0) max_length = N_GUI_TEXTAREA_DEFAULT_MAX;
    // The max_length+1 zeroed bytes start as an empty string and keep room for the terminator when
    // the text reaches the maximum.
    td->text = n_calloc(td->text, max_length + 1, char);
    if (!td->text) return abandon(ctx, wgt);
    td->max_length = max_length;
    td->multiline = multiline ? 1 : 0;
    td->callback = callback;
    td->user_data = user_data;
    // -1 marks that no suggestion is highlighted.
    td->suggest_highlight = -1;
    // Suggestions are split on space and tab by default.
    strcpy(td->suggest_sep, " \t");
    return ngui_register(ctx, win, wgt);
}

int n_gui_add_checkbox(N_GUI_CTX *ctx, int window_id, const char *label, int checked, N_GUI_CHECKBOX_CB callback,
                       void *user_data, float x, float y, float w, float h) {
    BEGIN_WIDGET(N_GUI_TYPE_CHECKBOX);
    NEW_DATA(cd, N_GUI_CHECKBOX_DATA);
    n_gui_copy_text(cd->label, sizeof cd->label, label ? label : "", 0);
    cd->checked = checked ? 1 : 0;
    cd->callback = callback;
    cd->user_data = user_data;
    return ngui_register(ctx, win, wgt);
}

int n_gui_add_scrollbar(N_GUI_CTX *ctx, int window_id, int orientation, int shape, N_GUI_SCROLLBAR_CB callback,
                        void *user_data, double content_size, double view_size, float x, float y, float w, float h) {
    BEGIN_WIDGET(N_GUI_TYPE_SCROLLBAR);
    NEW_DATA(sb, N_GUI_SCROLLBAR_DATA);
    sb->orientation = orientation;
    sb->shape = shape;
    // Non-positive sizes are replaced by 1, so both sizes stay positive. For example, content 0
    // with view 50 is stored as content 1, view 50.
    sb->content_size = content_size > 0 ? content_size : 1;
    sb->view_size = view_size > 0 ? view_size : 1;
    sb->callback = callback;
    sb->user_data = user_data;
    return ngui_register(ctx, win, wgt);
}

int n_gui_add_listbox(N_GUI_CTX *ctx, int window_id, int selection_mode, N_GUI_LISTBOX_CB callback, void *user_data,
                      float x, float y, float w, float h) {
    BEGIN_WIDGET(N_GUI_TYPE_LISTBOX);
    NEW_DATA(ld, N_GUI_LISTBOX_DATA);
    ld->selection_mode = selection_mode;
    // The item height is copied from the style at creation, so later style edits do not change
    // this widget.
    ld->item_height = ctx->style.listbox_default_item_height;
    // -1 means no item is hovered.
    ld->hovered = -1;
    ld->callback = callback;
    ld->user_data = user_data;
    return ngui_register(ctx, win, wgt);
}

int n_gui_add_radiolist(N_GUI_CTX *ctx, int window_id, N_GUI_RADIOLIST_CB callback, void *user_data, float x, float y,
                        float w, float h) {
    BEGIN_WIDGET(N_GUI_TYPE_RADIOLIST);
    NEW_DATA(rd, N_GUI_RADIOLIST_DATA);
    // -1 means no item is selected.
    rd->selected = -1;
    rd->item_height = ctx->style.radiolist_default_item_height;
    rd->callback = callback;
    rd->user_data = user_data;
    return ngui_register(ctx, win, wgt);
}

int n_gui_add_combobox(N_GUI_CTX *ctx, int window_id, N_GUI_COMBOBOX_CB callback, void *user_data, float x, float y,
                       float w, float h) {
    BEGIN_WIDGET(N_GUI_TYPE_COMBOBOX);
    NEW_DATA(cd, N_GUI_COMBOBOX_DATA);
    // Starts with no selection and no hovered entry, both marked -1.
    cd->selected = -1;
    cd->hovered = -1;
    cd->max_visible = ctx->style.combobox_max_visible;
    cd->callback = callback;
    cd->user_data = user_data;
    return ngui_register(ctx, win, wgt);
}

int n_gui_add_image(N_GUI_CTX *ctx, int window_id, ALLEGRO_BITMAP *bitmap, int fit_mode, float x, float y, float w,
                    float h) {
    BEGIN_WIDGET(N_GUI_TYPE_IMAGE);
    NEW_DATA(id, N_GUI_IMAGE_DATA);
    id->bitmap = bitmap;
    id->fit_mode = fit_mode;
    return ngui_register(ctx, win, wgt);
}

int n_gui_add_label(N_GUI_CTX *ctx, int window_id, const char *text, int align, float x, float y, float w, float h) {
    BEGIN_WIDGET(N_GUI_TYPE_LABEL);
    NEW_DATA(ld, N_GUI_LABEL_DATA);
    // The text is copied bounded by the array; a null text becomes empty.
    n_gui_copy_text(ld->text, sizeof ld->text, text ? text : "", 1);
    ld->align = align;
    // -1 at both ends means no text is selected.
    ld->sel_start = ld->sel_end = -1;
    return ngui_register(ctx, win, wgt);
}

int n_gui_add_label_link(N_GUI_CTX *ctx, int window_id, const char *text, const char *link, int align,
                         N_GUI_LINK_CB callback, void *user_data, float x, float y, float w, float h) {
    // A link label is a plain label with the link text, callback and user data stored after
    // registration.
    int id = n_gui_add_label(ctx, window_id, text, align, x, y, w, h);
    if (id < 0) return -1;
    auto *ld = static_cast<N_GUI_LABEL_DATA *>(n_gui_get_widget(ctx, id)->data);
    // A null link is stored as an empty string.
    n_gui_copy_text(ld->link, sizeof ld->link, link ? link : "", 0);
    ld->link_cb = callback;
    ld->user_data = user_data;
    return id;
}

int n_gui_add_dropmenu(N_GUI_CTX *ctx, int window_id, const char *label, N_GUI_DROPMENU_OPEN_CB on_open,
                       void *user_data, float x, float y, float w, float h) {
    BEGIN_WIDGET(N_GUI_TYPE_DROPMENU);
    NEW_DATA(dd, N_GUI_DROPMENU_DATA);
    n_gui_copy_text(dd->label, sizeof dd->label, label ? label : "", 0);
    dd->highlighted = -1;
    dd->max_visible = ctx->style.dropmenu_max_visible;
    // The entry height comes from the raw `h` argument, not from the extent stored on the record.
    dd->item_height = h;
    dd->on_open = on_open;
    dd->user_data = user_data;
    return ngui_register(ctx, win, wgt);
}


int n_gui_add_splitpane(N_GUI_CTX *ctx, int window_id, int orientation, N_GUI_SPLITPANE_CB callback, void *user_data,
                        float x, float y, float w, float h, float ratio) {
    BEGIN_WIDGET(N_GUI_TYPE_SPLITPANE);
    NEW_DATA(sd, N_GUI_SPLITPANE_DATA);
    sd->orientation = orientation;
    // The limits are set before the ratio so that the clamp below uses them.
    sd->min_ratio = 0.05f;
    sd->max_ratio = 0.95f;
    sd->ratio = ngui_clamp(ratio, sd->min_ratio, sd->max_ratio, 0.5f);
    sd->divider = 6;
    sd->callback = callback;
    sd->user_data = user_data;
    return ngui_register(ctx, win, wgt);
}

int n_gui_add_hexview(N_GUI_CTX *ctx, int window_id, float x, float y, float w, float h) {
    BEGIN_WIDGET(N_GUI_TYPE_HEXVIEW);
    NEW_DATA(hd, N_GUI_HEXVIEW_DATA);
    hd->bytes_per_row = 16;
    return ngui_register(ctx, win, wgt);
}

int n_gui_add_syntaxview(N_GUI_CTX *ctx, int window_id, int mode, float x, float y, float w, float h) {
    BEGIN_WIDGET(N_GUI_TYPE_SYNTAXVIEW);
    NEW_DATA(yd, N_GUI_SYNTAXVIEW_DATA);
    yd->mode = mode;
    // -1 at both ends means no selection.
    yd->sel_start = yd->sel_end = -1;
    return ngui_register(ctx, win, wgt);
}

int n_gui_add_datagrid(N_GUI_CTX *ctx, int window_id, N_GUI_DATAGRID_CB on_select, void *user_data, float x, float y,
                       float w, float h) {
    BEGIN_WIDGET(N_GUI_TYPE_DATAGRID);
    NEW_DATA(gd, N_GUI_DATAGRID_DATA);
    // -1 marks no selected row, no sort column, no anchor and no column being resized; the sort
    // direction starts at 1.
    gd->selected = -1;
    gd->sort_col = -1;
    gd->sort_dir = 1;
    gd->anchor = -1;
    gd->resize_col = -1;
    gd->on_select = on_select;
    gd->user_data = user_data;
    return ngui_register(ctx, win, wgt);
}

int n_gui_add_progressbar(N_GUI_CTX *ctx, int window_id, float x, float y, float w, float h) {
    BEGIN_WIDGET(N_GUI_TYPE_PROGRESSBAR);
    NEW_DATA(pd, N_GUI_PROGRESSBAR_DATA);
    (void)pd;
    // The progress bar needs no fields set here, since its zeroed data block is all it needs at
    // creation.
    wgt->enabled = 0;  // it takes no input
    return ngui_register(ctx, win, wgt);
}

int n_gui_add_custom(N_GUI_CTX *ctx, int window_id, N_GUI_CUSTOM_DRAW_CB draw, void *user_data, float x, float y,
                     float w, float h) {
    BEGIN_WIDGET(N_GUI_TYPE_CUSTOM);
    NEW_DATA(cd, N_GUI_CUSTOM_DATA);
    cd->draw = draw;
    cd->user_data = user_data;
    return ngui_register(ctx, win, wgt);
}

void n_gui_md_style_default(N_GUI_MD_STYLE *style, ALLEGRO_COLOR text, ALLEGRO_COLOR bg, float base) {
    N_ASSERT(style, return);
    // Any base under 1 falls back to 16. Every spacing scales from the base: a base of 20 gives
    // block_gap 9, indent 16, code_pad 7 and table_min_col_w 50.
    if (base < 1) base = 16;
    style->text_color = text;
    style->heading_color = text;
    style->link_color = ngui_rgba(120, 170, 245, 255);
    style->code_color = text;
    // premultiplied, as Allegro blends by default
    if ((bg.r + bg.g + bg.b) / 3 > 0.5f) style->code_bg = ALLEGRO_COLOR{0, 0, 0, 0.06f};
    else style->code_bg = ALLEGRO_COLOR{0.1f, 0.1f, 0.1f, 0.1f};
    // The code background above is a faint dark tint when the mean of the background's r, g and b
    // exceeds 0.5 (white gives 1.0), and a faint light tint otherwise. Quotes and rules scale all
    // four channels, alpha included, to 80% and 35%.
    style->quote_color = ALLEGRO_COLOR{text.r * 0.8f, text.g * 0.8f, text.b * 0.8f, text.a * 0.8f};
    style->rule_color = ALLEGRO_COLOR{text.r * 0.35f, text.g * 0.35f, text.b * 0.35f, text.a * 0.35f};
    style->block_gap = 0.45f * base;
    style->indent = 0.8f * base;
    style->code_pad = 0.35f * base;
    style->table_min_col_w = 2.5f * base;
    style->parse_flags = 35;
}

int n_gui_add_markdownview(N_GUI_CTX *ctx, int window_id, const N_GUI_MD *fonts, float x, float y, float w, float h) {
    BEGIN_WIDGET(N_GUI_TYPE_MARKDOWNVIEW);
    NEW_DATA(md, N_GUI_MARKDOWNVIEW_DATA);
    // A one-byte zeroed buffer, so the text is an empty string from the start and never null.
    md->text = n_calloc(md->text, 1, char);
    if (!md->text) return abandon(ctx, wgt);
    // The font set is copied by value when given; otherwise it stays zeroed.
    if (fonts) md->fonts = *fonts;
    // Spacing follows the regular font's line height when there is one, else 16.
    float base = md->fonts.regular ? static_cast<float>(al_get_font_line_height(md->fonts.regular)) : 16;
    // The style takes its text and background colours from the theme this widget was created with.
    n_gui_md_style_default(&md->style, wgt->theme.text_normal, wgt->theme.bg_normal, base);
    md->layout_w = -1;
    md->relayout = 1;
    md->style_follows_theme = 1;
    return ngui_register(ctx, win, wgt);
}

/* ---- destruction ---- */

void _destroy_widget(void *ptr) {
    // Takes void* because it is the destructor handed to the window's list. A null pointer is
    // ignored.
    auto *wgt = static_cast<N_GUI_WIDGET *>(ptr);
    if (!wgt) return;
    // The tooltip is freed for every kind; free of null does nothing.
    free(wgt->tooltip);
    if (wgt->data) {
        switch (wgt->kind) {
        case N_GUI_TYPE_TEXTAREA: {
            auto *td = static_cast<N_GUI_TEXTAREA_DATA *>(wgt->data);
            // The wipe is given the whole allocation, max_length+1 bytes, matching the
            // constructor's calloc.
            ngui_wipe_free(td->text, td->max_length + 1);  // may hold a typed password
            free(td->placeholder);
            free(td->suggest_items);
            break;
        }
        case N_GUI_TYPE_LISTBOX: free(static_cast<N_GUI_LISTBOX_DATA *>(wgt->data)->items); break;
        case N_GUI_TYPE_RADIOLIST: free(static_cast<N_GUI_RADIOLIST_DATA *>(wgt->data)->items); break;
        case N_GUI_TYPE_COMBOBOX: free(static_cast<N_GUI_COMBOBOX_DATA *>(wgt->data)->items); break;
        case N_GUI_TYPE_HEXVIEW: free(static_cast<N_GUI_HEXVIEW_DATA *>(wgt->data)->data); break;
        case N_GUI_TYPE_SYNTAXVIEW: free(static_cast<N_GUI_SYNTAXVIEW_DATA *>(wgt->data)->text); break;
        case N_GUI_TYPE_DROPMENU: free(static_cast<N_GUI_DROPMENU_DATA *>(wgt->data)->entries); break;
        case N_GUI_TYPE_DATAGRID: {
            auto *gd = static_cast<N_GUI_DATAGRID_DATA *>(wgt->data);
            // Cells form one flat array of row_count*col_count strings. Each string is freed
            // before the array itself.
            if (gd->cells)
                for (int i = 0; i < gd->row_count * gd->col_count; i++) free(gd->cells[i]);
            free(gd->cells);
            free(gd->columns);
            free(gd->order);
            free(gd->row_sel);
            free(gd->row_colors);
            free(gd->row_has_color);
            break;
        }
        case N_GUI_TYPE_MARKDOWNVIEW: {
            auto *md = static_cast<N_GUI_MARKDOWNVIEW_DATA *>(wgt->data);
            free(md->text);
            free(md->pressed_link);
            free(md->plain);
            break;
        }
        case N_GUI_TYPE_CUSTOM: {
            auto *cd = static_cast<N_GUI_CUSTOM_DATA *>(wgt->data);
            // The custom widget's destroy hook runs with its user data before the data block goes,
            // but only if one was set.
            if (cd->destroy) cd->destroy(cd->user_data);
            break;
        }
        default: break;
        }
        // Kinds with no owned buffers reach the default case, and only their data block is freed.
        free(wgt->data);
    }
    free(wgt);
}

/* ---- common operations ---- */

#define WIDGET_OR_RETURN(...)                          \
    N_ASSERT(ctx, return __VA_ARGS__);                 \
    N_GUI_WIDGET *wgt = n_gui_get_widget(ctx, id);     \
    if (!wgt) return __VA_ARGS__

// Widget coordinates are relative to the window's content. The window position is added, the
// scroll is subtracted, and y also skips the title bar. For example, x 10 in a window at 100
// scrolled by 4 gives 106.
int n_gui_widget_screen_rect(N_GUI_CTX *ctx, int id, float *x, float *y, float *w, float *h) {
    WIDGET_OR_RETURN(0);
    N_GUI_WINDOW *win = _find_widget_window(ctx, id);
    // A widget with no window, or in a closed window, yields 0 and leaves the outputs untouched.
    if (!win || !(win->state & N_GUI_WIN_STATE_OPEN)) return 0;
    // Each output pointer is optional; null ones are skipped.
    if (x) *x = wgt->x + win->x - win->scroll_x;
    if (y) *y = wgt->y + win->y + ngui_titlebar_h(win) - win->scroll_y;
    if (w) *w = wgt->w;
    if (h) *h = wgt->h;
    return 1;
}

int n_gui_widget_is_visible(N_GUI_CTX *ctx, int id) {
    WIDGET_OR_RETURN(0);
    return wgt->visible;
}

void n_gui_set_widget_visible(N_GUI_CTX *ctx, int id, int visible) {
    WIDGET_OR_RETURN();
    // The value is stored as given, not reduced to 0 or 1.
    wgt->visible = visible;
    ctx->dirty = 1;
}

int n_gui_is_widget_enabled(N_GUI_CTX *ctx, int id) {
    WIDGET_OR_RETURN(0);
    return wgt->enabled;
}

void n_gui_set_widget_enabled(N_GUI_CTX *ctx, int id, int enabled) {
    WIDGET_OR_RETURN();
    // The value is stored as given, not reduced to 0 or 1.
    wgt->enabled = enabled;
    ctx->dirty = 1;
}

void n_gui_widget_set_rect(N_GUI_CTX *ctx, int id, float x, float y, float w, float h) {
    WIDGET_OR_RETURN();
    // Goes through the same coordinate and extent conversion as the constructors.
    wgt->x = ngui_coord(x);
    wgt->y = ngui_coord(y);
    wgt->w = ngui_extent(w);
    wgt->h = ngui_extent(h);
    N_GUI_WINDOW *win = _find_widget_window(ctx, id);
    // Normalised against the window only when the widget is found in one.
    if (win) ngui_widget_norm(win, wgt);
    ctx->dirty = 1;
}

void n_gui_set_widget_theme(N_GUI_CTX *ctx, int id, N_GUI_THEME theme) {
    WIDGET_OR_RETURN();
    wgt->theme = theme;
    ctx->dirty = 1;
}

// Copies the context defaults back onto every window, its title-bar button themes and every
// widget. This overrides any theme set with n_gui_set_widget_theme.
void n_gui_reset_all_widget_themes(N_GUI_CTX *ctx) {
    N_ASSERT(ctx, return);
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        auto *win = static_cast<N_GUI_WINDOW *>(n->ptr);
        if (!win) continue;
        win->theme = ctx->default_theme;
        win->tb_btn_theme = ctx->tb_btn_theme;
        win->tb_close_theme = ctx->tb_close_theme;
        for (LIST_NODE *m = win->widgets->start; m; m = m->next)
            if (m->ptr) static_cast<N_GUI_WIDGET *>(m->ptr)->theme = ctx->default_theme;
    }
    ctx->dirty = 1;
}

void n_gui_set_widget_tooltip(N_GUI_CTX *ctx, int id, const char *text) {
    WIDGET_OR_RETURN();
    (void)ngui_replace_text(&wgt->tooltip, text, "wgt->tooltip");
}

// The window of the display being drawn whose area holds the point, from the top.
static N_GUI_WINDOW *window_at(N_GUI_CTX *ctx, int px, int py) {
    // Walks from the list's end backwards, so the window later in the list wins where windows
    // overlap. Only open windows on the display being drawn count.
    for (LIST_NODE *n = ctx->windows->end; n; n = n->prev) {
        auto *win = static_cast<N_GUI_WINDOW *>(n->ptr);
        if (!win || !(win->state & N_GUI_WIN_STATE_OPEN)) continue;
        if (win->native_display != ctx->drawing_display) continue;
        // A minimised window is hit-tested by its title bar height alone. The edges count as
        // inside.
        float h = (win->state & N_GUI_WIN_STATE_MINIMISED) ? ngui_titlebar_h(win) : win->h;
        if (px >= win->x && px <= win->x + win->w && py >= win->y && py <= win->y + h) return win;
    }
    return nullptr;
}

int n_gui_tooltip_pending(N_GUI_CTX *ctx) {
    N_ASSERT(ctx, return 0);
    // Returns 0 when tooltips are off (a delay of zero or less) or nothing is hovered. Otherwise
    // it returns 1 while waiting and 2 once the delay has passed.
    if (ctx->style.tooltip_delay <= 0 || ctx->tooltip_widget_id < 0) return 0;
    N_GUI_WINDOW *own = _find_widget_window(ctx, ctx->tooltip_widget_id);
    // If another window lies under the mouse, no tooltip is shown. With no window under the mouse,
    // the timing below still decides.
    if (own && (own->state & N_GUI_WIN_STATE_OPEN)) {
        N_GUI_WINDOW *top = window_at(ctx, ctx->mouse_x, ctx->mouse_y);
        if (top && top != own) return 0;
    }
    // With a delay of 0.5 and hovering from 10.0, the time 10.3 gives 1 and 10.6 gives 2.
    return n_gui_get_time() - ctx->tooltip_hover_start >= ctx->style.tooltip_delay ? 2 : 1;
}

const char *n_gui_widget_get_persist_key(N_GUI_CTX *ctx, int id) {
    WIDGET_OR_RETURN(nullptr);
    return wgt->persist_key;
}

void n_gui_widget_set_persist_key(N_GUI_CTX *ctx, int id, const char *key) {
    WIDGET_OR_RETURN();
    // A null key is stored as an empty key.
    n_gui_copy_text(wgt->persist_key, sizeof wgt->persist_key, key ? key : "", 0);
    // a saved state is for a widget the user can see: a closed window's waits
    N_GUI_WINDOW *win = _find_widget_window(ctx, id);
    // Only a non-empty key looks for saved state, and only while the window is open.
    if (wgt->persist_key[0] && win && (win->state & N_GUI_WIN_STATE_OPEN)) ngui_apply_pending_widget(ctx, win, wgt);
}

void ngui_apply_pending_widget(N_GUI_CTX *ctx, N_GUI_WINDOW *win, N_GUI_WIDGET *wgt) {
    // Takes the first unconsumed entry matching kind, window title and key, and marks it consumed
    // so it applies once. Entries of other kinds are consumed with no effect.
    for (int i = 0; ctx->pending_widgets && i < ctx->pending_widgets_count; i++) {
        N_GUI_PENDING_WIDGET *p = &ctx->pending_widgets[i];
        // Both comparisons are bounded by the fields' maximum lengths.
        if (p->consumed || p->kind != wgt->kind || strncmp(p->window_title, win->title, N_GUI_TITLE_MAX) != 0 ||
            strncmp(p->key, wgt->persist_key, N_GUI_PERSIST_KEY_MAX) != 0)
            continue;
        p->consumed = 1;
        if (wgt->kind == N_GUI_TYPE_SPLITPANE) {
            n_gui_splitpane_set_ratio(ctx, wgt->id, p->ratio);
        } else if (wgt->kind == N_GUI_TYPE_DATAGRID) {
            _datagrid_apply_pending(ctx, wgt, p);
        }
        ctx->dirty = 1;
        return;
    }
}

int n_gui_hovered_widget(N_GUI_CTX *ctx) {
    N_ASSERT(ctx, return -1);
    // Windows are checked from the list's end backwards, and widgets in list order. The first
    // visible, enabled widget flagged hovered or pressed wins; -1 means none.
    for (LIST_NODE *n = ctx->windows->end; n; n = n->prev) {
        auto *win = static_cast<N_GUI_WINDOW *>(n->ptr);
        if (!win || !(win->state & N_GUI_WIN_STATE_OPEN)) continue;
        for (LIST_NODE *m = win->widgets->start; m; m = m->next) {
            auto *wgt = static_cast<N_GUI_WIDGET *>(m->ptr);
            if (wgt && wgt->visible && wgt->enabled && (wgt->state & (N_GUI_STATE_HOVER | N_GUI_STATE_PRESSED)))
                return wgt->id;
        }
    }
    return -1;
}

int n_gui_double_clicked_widget(N_GUI_CTX *ctx) {
    N_ASSERT(ctx, return -1);
    return ctx->double_clicked_widget_id;
}

int n_gui_was_double_click(N_GUI_CTX *ctx, int id) {
    N_ASSERT(ctx, return 0);
    // A negative id never matches, so -1 can ask nothing of the stored double-click.
    return id >= 0 && id == ctx->double_clicked_widget_id ? 1 : 0;
}

void n_gui_set_double_click_time(N_GUI_CTX *ctx, double seconds) {
    N_ASSERT(ctx, return);
    // Any value of zero or less is stored as 0.
    ctx->double_click_time = seconds > 0 ? seconds : 0;
}

void n_gui_set_double_click_radius(N_GUI_CTX *ctx, int pixels) {
    N_ASSERT(ctx, return);
    // Negative radii are stored as 0.
    ctx->double_click_radius = pixels < 0 ? 0 : pixels;
}

void n_gui_close_menus(N_GUI_CTX *ctx) {
    N_ASSERT(ctx, return);
    // Each recorded menu is closed independently. The record is reset to -1 even when its id no
    // longer names a widget of that kind.
    if (ctx->open_combobox >= 0) {
        N_GUI_WIDGET *c = ngui_widget_of(ctx, ctx->open_combobox, N_GUI_TYPE_COMBOBOX);
        if (c) static_cast<N_GUI_COMBOBOX_DATA *>(c->data)->is_open = 0;
        ctx->open_combobox = -1;
        ctx->dirty = 1;
    }
    if (ctx->open_dropmenu >= 0) {
        N_GUI_WIDGET *d = ngui_widget_of(ctx, ctx->open_dropmenu, N_GUI_TYPE_DROPMENU);
        if (d) static_cast<N_GUI_DROPMENU_DATA *>(d->data)->is_open = 0;
        ctx->open_dropmenu = -1;
        ctx->dirty = 1;
    }
}

int n_gui_menu_is_open(N_GUI_CTX *ctx) {
    N_ASSERT(ctx, return 0);
    return ctx->open_combobox >= 0 || ctx->open_dropmenu >= 0 ? 1 : 0;
}

/* ---- buttons ---- */

static N_GUI_BUTTON_DATA *button_data(N_GUI_CTX *ctx, int id) {
    // Returns null for missing ids and for widgets of any other kind, so the button calls below do
    // nothing on them.
    if (!ctx) return nullptr;
    N_GUI_WIDGET *wgt = ngui_widget_of(ctx, id, N_GUI_TYPE_BUTTON);
    return wgt ? static_cast<N_GUI_BUTTON_DATA *>(wgt->data) : nullptr;
}

const char *n_gui_button_get_label(N_GUI_CTX *ctx, int id) {
    N_GUI_BUTTON_DATA *bd = button_data(ctx, id);
    return bd ? bd->label : nullptr;
}

void n_gui_button_set_label(N_GUI_CTX *ctx, int id, const char *label) {
    N_GUI_BUTTON_DATA *bd = button_data(ctx, id);
    // Unlike the constructor, a null label here leaves the old label in place.
    if (!bd || !label) return;
    n_gui_copy_text(bd->label, sizeof bd->label, label, 0);
    ctx->dirty = 1;
}

void n_gui_button_set_state_bitmaps(N_GUI_CTX *ctx, int id, ALLEGRO_BITMAP *normal, ALLEGRO_BITMAP *hover,
                                    ALLEGRO_BITMAP *active) {
    N_GUI_BUTTON_DATA *bd = button_data(ctx, id);
    if (!bd) return;
    bd->normal = normal;
    bd->hover = hover;
    bd->active = active;
    // Setting bitmaps also switches the button's shape to bitmap drawing.
    bd->shape = N_GUI_SHAPE_BITMAP;
    ctx->dirty = 1;
}

void n_gui_button_set_toggle_mode(N_GUI_CTX *ctx, int id, int on) {
    N_GUI_BUTTON_DATA *bd = button_data(ctx, id);
    if (!bd) return;
    bd->toggle_mode = on ? 1 : 0;
    // Leaving toggle mode also clears the toggled state, so a later switch back starts untoggled.
    if (!on) bd->toggled = 0;
    ctx->dirty = 1;
}

void n_gui_button_set_toggled(N_GUI_CTX *ctx, int id, int toggled) {
    N_GUI_BUTTON_DATA *bd = button_data(ctx, id);
    if (!bd) return;
    bd->toggled = toggled ? 1 : 0;
    ctx->dirty = 1;
}

int n_gui_button_is_toggled(N_GUI_CTX *ctx, int id) {
    N_GUI_BUTTON_DATA *bd = button_data(ctx, id);
    return bd ? bd->toggled : 0;
}

void n_gui_button_set_glyph(N_GUI_CTX *ctx, int id, int glyph) {
    N_GUI_BUTTON_DATA *bd = button_data(ctx, id);
    // Glyphs outside 0 to N_GUI_GLYPH_MAX are ignored and the old glyph stays.
    if (!bd || glyph < 0 || glyph > N_GUI_GLYPH_MAX) return;
    bd->glyph = glyph;
    ctx->dirty = 1;
}

int n_gui_button_get_glyph(N_GUI_CTX *ctx, int id) {
    N_GUI_BUTTON_DATA *bd = button_data(ctx, id);
    return bd ? bd->glyph : 0;
}

void n_gui_button_set_keycode(N_GUI_CTX *ctx, int id, int keycode, int modifiers) {
    N_GUI_BUTTON_DATA *bd = button_data(ctx, id);
    if (!bd) return;
    bd->keycode = keycode;
    // Only the modifier bits in N_GUI_KEYMOD_MASK are kept.
    bd->key_modifiers = modifiers & N_GUI_KEYMOD_MASK;
    // Clears the restriction set by n_gui_button_set_keycode_focused.
    bd->focused_only = 0;
}

void n_gui_button_set_keycode_focused(N_GUI_CTX *ctx, int id, int keycode, int modifiers, const int *focus_ids,
                                      int count) {
    N_GUI_BUTTON_DATA *bd = button_data(ctx, id);
    if (!bd) return;
    bd->keycode = keycode;
    bd->key_modifiers = modifiers & N_GUI_KEYMOD_MASK;
    bd->focused_only = 1;
    int kept = 0;
    // Copies at most `count` ids and at most N_GUI_FOCUS_IDS, then ends a shorter list with -1.
    // With room for 8 and a count of 3, slots 0 to 2 are filled and slot 3 holds -1. A null list
    // or a count of 0 leaves only the -1.
    for (; focus_ids && kept < count && kept < N_GUI_FOCUS_IDS; kept++) bd->focus_ids[kept] = focus_ids[kept];
    if (kept < N_GUI_FOCUS_IDS) bd->focus_ids[kept] = -1;
}

void n_gui_combobox_set_flags(N_GUI_CTX *ctx, int id, int flags) {
    N_ASSERT(ctx, return);
    N_GUI_WIDGET *wgt = ngui_widget_of(ctx, id, N_GUI_TYPE_COMBOBOX);
    // Asserts when the id names no combobox, so a wrong kind changes nothing.
    N_ASSERT(wgt, return);
    static_cast<N_GUI_COMBOBOX_DATA *>(wgt->data)->flags = flags;
    ctx->dirty = 1;
}

/* ---- focus ---- */

int n_gui_get_focus(N_GUI_CTX *ctx) { return ctx ? ctx->focused_widget_id : -1; }

void n_gui_set_focus(N_GUI_CTX *ctx, int id) {
    N_ASSERT(ctx, return);
    // The flag is cleared on the old widget first, so at most one widget carries it.
    if (ctx->focused_widget_id >= 0) {
        N_GUI_WIDGET *old = n_gui_get_widget(ctx, ctx->focused_widget_id);
        if (old) old->state &= ~N_GUI_STATE_FOCUSED;
    }
    ctx->dirty = 1;
    // A negative id means no focus at all.
    if (id < 0) {
        ctx->focused_widget_id = -1;
        return;
    }
    N_GUI_WIDGET *wgt = n_gui_get_widget(ctx, id);
    if (!wgt) {
        // An unknown id is logged and leaves nothing focused.
        n_log(LOG_ERR, "n_gui_set_focus: widget %d not found", id);
        ctx->focused_widget_id = -1;
        return;
    }
    ctx->focused_widget_id = id;
    wgt->state |= N_GUI_STATE_FOCUSED;
    if (wgt->kind == N_GUI_TYPE_TEXTAREA && wgt->data)
        static_cast<N_GUI_TEXTAREA_DATA *>(wgt->data)->last_edit = n_gui_get_time();
    N_GUI_WINDOW *win = _find_widget_window(ctx, id);
    // The owning window is raised only when it is open.
    if (win && (win->state & N_GUI_WIN_STATE_OPEN)) n_gui_raise_window(ctx, win->id);
}

void n_gui_focus_window(N_GUI_CTX *ctx, int window_id) {
    N_ASSERT(ctx, return);
    N_GUI_WINDOW *win = n_gui_get_window(ctx, window_id);
    if (!win) return;
    // The window is raised even when nothing in it can take focus.
    n_gui_raise_window(ctx, window_id);
    for (LIST_NODE *n = win->widgets->start; n; n = n->next) {
        auto *wgt = static_cast<N_GUI_WIDGET *>(n->ptr);
        // Focus goes to the first visible, enabled widget in list order whose kind takes focus. If
        // there is none, focus is cleared.
        if (wgt && wgt->visible && wgt->enabled && _kind_takes_focus(wgt->kind)) {
            n_gui_set_focus(ctx, wgt->id);
            return;
        }
    }
    n_gui_set_focus(ctx, -1);
}

int n_gui_focus_takes_key(N_GUI_CTX *ctx, int keycode) {
    if (!ctx || ctx->focused_widget_id < 0) return 0;
    N_GUI_WIDGET *wgt = n_gui_get_widget(ctx, ctx->focused_widget_id);
    if (!wgt || !wgt->visible || !wgt->enabled) return 0;
    // The four arrow keys have consecutive key codes in Allegro, from LEFT to DOWN.
    const bool arrow = keycode >= ALLEGRO_KEY_LEFT && keycode <= ALLEGRO_KEY_DOWN;
    const bool enter = keycode == ALLEGRO_KEY_ENTER || keycode == ALLEGRO_KEY_PAD_ENTER;
    switch (wgt->kind) {
    // A text area claims every key.
    case N_GUI_TYPE_TEXTAREA: return 1;
    case N_GUI_TYPE_BUTTON: return enter || arrow || keycode == ALLEGRO_KEY_SPACE;
    case N_GUI_TYPE_SLIDER:
    case N_GUI_TYPE_SCROLLBAR:
    case N_GUI_TYPE_LISTBOX:
    case N_GUI_TYPE_RADIOLIST:
    case N_GUI_TYPE_COMBOBOX:
    case N_GUI_TYPE_DROPMENU:
    case N_GUI_TYPE_HEXVIEW:
    case N_GUI_TYPE_SYNTAXVIEW:
    case N_GUI_TYPE_DATAGRID:
    case N_GUI_TYPE_MARKDOWNVIEW:
        return enter || arrow || keycode == ALLEGRO_KEY_HOME || keycode == ALLEGRO_KEY_END ||
               keycode == ALLEGRO_KEY_PGUP || keycode == ALLEGRO_KEY_PGDN;
    // Any other kind, such as checkbox, label or image, claims no key.
    default: return 0;
    }
}

/* ---- text-area settings of the drawing ---- */

static N_GUI_TEXTAREA_DATA *textarea_or_warn(N_GUI_CTX *ctx, int id, const char *fn) {
    // Logs a warning naming the calling function, then returns null for missing ids and for
    // non-textarea widgets.
    N_ASSERT(ctx, return nullptr);
    N_GUI_WIDGET *wgt = ngui_widget_of(ctx, id, N_GUI_TYPE_TEXTAREA);
    if (!wgt) {
        n_log(LOG_WARNING, "%s: widget %d is not a textarea", fn, id);
        return nullptr;
    }
    return static_cast<N_GUI_TEXTAREA_DATA *>(wgt->data);
}

void n_gui_textarea_set_mask_char(N_GUI_CTX *ctx, int id, int mask_char) {
    N_GUI_TEXTAREA_DATA *td = textarea_or_warn(ctx, id, "n_gui_textarea_set_mask_char");
    if (!td) return;
    // Masking a field that holds text: it may have been measured while shown
    // (typed before the mask, or revealed), so the cache lets all of it go.
    if (mask_char && !td->mask_char && td->length > 0) n_gui_text_cache_clear();
    // Setting a mask marks the field secret. Setting the mask back to 0 leaves it marked.
    if (mask_char) td->secret = 1;
    td->mask_char = mask_char;
    ctx->dirty = 1;
}

void n_gui_textarea_set_placeholder(N_GUI_CTX *ctx, int id, const char *text) {
    N_GUI_TEXTAREA_DATA *td = textarea_or_warn(ctx, id, "n_gui_textarea_set_placeholder");
    if (!td) return;
    // The context is marked dirty only when ngui_replace_text returns nonzero.
    if (ngui_replace_text(&td->placeholder, text, "td->placeholder")) ctx->dirty = 1;
}
