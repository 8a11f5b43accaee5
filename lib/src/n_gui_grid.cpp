// The data grid's records and accessors: column and row storage that grows
// all-or-nothing (a failed growth leaves the grid as it was), the selection
// and row-colour arrays that shadow the rows, the sort, and the grid's share
// of a saved layout. Drawing and pointer input read the same record.
#include "n_gui_grid.h"
#include "n_gui_internal.h"
#include "n_gui_text.h"
#include "n_log.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#define GRID(VAR, ...)                                                  \
    if (!ctx) return __VA_ARGS__;                                       \
    N_GUI_WIDGET *wgt = ngui_widget_of(ctx, id, N_GUI_TYPE_DATAGRID);   \
    if (!wgt) return __VA_ARGS__;                                       \
    auto *VAR = static_cast<N_GUI_DATAGRID_DATA *>(wgt->data)

static const char EMPTY[] = "";

static bool col_ok(const N_GUI_DATAGRID_DATA *gd, int col) { return col >= 0 && col < gd->col_count; }
static bool row_ok(const N_GUI_DATAGRID_DATA *gd, int row) { return row >= 0 && row < gd->row_count; }

// A width a column keeps: at least the grabbable minimum, never beyond what
// drawing can add up (NaN reads as the minimum).
static float col_width(float w) {
    if (!(w > N_GUI_DATAGRID_MIN_COL_W)) return N_GUI_DATAGRID_MIN_COL_W;
    return w < NGUI_COORD_MAX ? w : NGUI_COORD_MAX;
}

/* ---- columns ---- */

static int cols_grow(N_GUI_DATAGRID_DATA *gd) {
    if (gd->col_count < gd->col_capacity) return 1;
    if (gd->col_capacity > INT_MAX / 4) return 0;
    const int cap = gd->col_capacity > 0 ? gd->col_capacity * 2 : N_GUI_DATAGRID_COLS_FIRST;
    N_GUI_DATAGRID_COL *tmp = n_calloc(tmp, static_cast<size_t>(cap), N_GUI_DATAGRID_COL);
    int *ord = n_calloc(ord, static_cast<size_t>(cap), int);
    if (!tmp || !ord) {
        free(tmp);
        free(ord);
        return 0;
    }
    if (gd->col_count > 0) {
        memcpy(tmp, gd->columns, static_cast<size_t>(gd->col_count) * sizeof *tmp);
        memcpy(ord, gd->order, static_cast<size_t>(gd->col_count) * sizeof *ord);
    }
    free(gd->columns);
    free(gd->order);
    gd->columns = tmp;
    gd->order = ord;
    gd->col_capacity = cap;
    return 1;
}

int n_gui_datagrid_add_column(N_GUI_CTX *ctx, int id, const char *title, float width) {
    GRID(gd, -1);
    if (gd->row_count > 0 || !cols_grow(gd)) return -1;
    // cells are laid out by the column count: storage kept from rows cleared
    // earlier has the old stride and would be overrun by the next row
    free(gd->cells);
    gd->cells = nullptr;
    gd->row_capacity = 0;
    const int c = gd->col_count++;
    N_GUI_DATAGRID_COL *col = &gd->columns[c];
    memset(col, 0, sizeof *col);
    n_gui_copy_text(col->title, sizeof col->title, title ? title : "", 0);
    col->width = width > 0 ? col_width(width) : N_GUI_DATAGRID_DEFAULT_COL_W;
    col->visible = 1;
    gd->order[c] = c;
    ctx->dirty = 1;
    return c;
}

int n_gui_datagrid_get_column_count(N_GUI_CTX *ctx, int id) {
    GRID(gd, 0);
    return gd->col_count;
}

const char *n_gui_datagrid_get_column_title(N_GUI_CTX *ctx, int id, int col) {
    GRID(gd, EMPTY);
    return col_ok(gd, col) ? gd->columns[col].title : EMPTY;
}

void n_gui_datagrid_set_column_visible(N_GUI_CTX *ctx, int id, int col, int visible) {
    GRID(gd);
    if (!col_ok(gd, col)) return;
    gd->columns[col].visible = visible ? 1 : 0;
    ctx->dirty = 1;
}

int n_gui_datagrid_get_column_visible(N_GUI_CTX *ctx, int id, int col) {
    GRID(gd, 0);
    return col_ok(gd, col) ? gd->columns[col].visible : 0;
}

void n_gui_datagrid_set_column_width(N_GUI_CTX *ctx, int id, int col, float width) {
    GRID(gd);
    if (!col_ok(gd, col)) return;
    gd->columns[col].width = col_width(width);
    ctx->dirty = 1;
}

float n_gui_datagrid_get_column_width(N_GUI_CTX *ctx, int id, int col) {
    GRID(gd, 0.0f);
    return col_ok(gd, col) ? gd->columns[col].width : 0.0f;
}

float n_gui_datagrid_columns_width(N_GUI_CTX *ctx, int id) {
    GRID(gd, 0.0f);
    float w = ctx->style.item_text_padding;
    for (int c = 0; c < gd->col_count; c++)
        if (gd->columns[c].visible) w += gd->columns[c].width;
    return w;
}

int n_gui_datagrid_display_to_physical(N_GUI_CTX *ctx, int id, int pos) {
    GRID(gd, -1);
    return col_ok(gd, pos) && gd->order ? gd->order[pos] : -1;
}

/* ---- rows ---- */

// Room for one more row in the cells and in every array that shadows the
// rows; all of them or none.
static int rows_grow(N_GUI_DATAGRID_DATA *gd) {
    if (gd->row_count < gd->row_capacity) return 1;
    if (gd->row_capacity > INT_MAX / 4) return 0;
    const int cap = gd->row_capacity > 0 ? gd->row_capacity * 2 : N_GUI_DATAGRID_ROWS_FIRST;
    // the destroy path counts cells in an int
    if (static_cast<long long>(cap) * gd->col_count > INT_MAX) return 0;
    const size_t n = static_cast<size_t>(cap), used = static_cast<size_t>(gd->row_count);
    char **tmp = n_calloc(tmp, n * static_cast<size_t>(gd->col_count), char *);
    unsigned char *ts = gd->row_sel ? n_calloc(ts, n, unsigned char) : nullptr;
    ALLEGRO_COLOR *tc = gd->row_colors ? n_calloc(tc, n, ALLEGRO_COLOR) : nullptr;
    unsigned char *th = gd->row_has_color ? n_calloc(th, n, unsigned char) : nullptr;
    if (!tmp || (gd->row_sel && !ts) || (gd->row_colors && !tc) || (gd->row_has_color && !th)) {
        free(tmp);
        free(ts);
        free(tc);
        free(th);
        return 0;
    }
    // the old arrays hold at least the used rows (a sort shrinks the capacity
    // to the row count, not the shadow arrays)
    if (used) {
        memcpy(tmp, gd->cells, used * static_cast<size_t>(gd->col_count) * sizeof *tmp);
        if (ts) memcpy(ts, gd->row_sel, used);
        if (tc) memcpy(tc, gd->row_colors, used * sizeof *tc);
        if (th) memcpy(th, gd->row_has_color, used);
    }
    free(gd->cells);
    gd->cells = tmp;
    if (ts) {
        free(gd->row_sel);
        gd->row_sel = ts;
    }
    if (tc) {
        free(gd->row_colors);
        gd->row_colors = tc;
    }
    if (th) {
        free(gd->row_has_color);
        gd->row_has_color = th;
    }
    gd->row_capacity = cap;
    return 1;
}

int n_gui_datagrid_add_row(N_GUI_CTX *ctx, int id, const char *const *texts) {
    GRID(gd, -1);
    if (gd->col_count <= 0 || !rows_grow(gd)) return -1;
    const int cols = gd->col_count;
    char **row = &gd->cells[static_cast<size_t>(gd->row_count) * static_cast<size_t>(cols)];
    for (int c = 0; c < cols; c++) {
        row[c] = ngui_strdup(texts && texts[c] ? texts[c] : "", "gd->cells");
        if (row[c]) continue;
        for (int k = 0; k < c; k++) free(row[k]);
        memset(row, 0, static_cast<size_t>(cols) * sizeof *row);
        return -1;
    }
    const int r = gd->row_count++;
    if (gd->row_sel) gd->row_sel[r] = 0;
    if (gd->row_has_color) gd->row_has_color[r] = 0;
    ctx->dirty = 1;
    return r;
}

void n_gui_datagrid_clear_rows(N_GUI_CTX *ctx, int id) {
    GRID(gd);
    const size_t cells = static_cast<size_t>(gd->row_count) * static_cast<size_t>(gd->col_count);
    for (size_t i = 0; gd->cells && i < cells; i++) {
        free(gd->cells[i]);
        gd->cells[i] = nullptr;
    }
    if (gd->row_sel) memset(gd->row_sel, 0, static_cast<size_t>(gd->row_capacity));
    if (gd->row_has_color) memset(gd->row_has_color, 0, static_cast<size_t>(gd->row_capacity));
    gd->row_count = 0;
    gd->selected = -1;
    gd->anchor = -1;
    gd->scroll_offset = 0;
    ctx->dirty = 1;
}

int n_gui_datagrid_get_row_count(N_GUI_CTX *ctx, int id) {
    GRID(gd, 0);
    return gd->row_count;
}

const char *n_gui_datagrid_get_cell(N_GUI_CTX *ctx, int id, int row, int col) {
    GRID(gd, nullptr);
    if (!row_ok(gd, row) || !col_ok(gd, col) || !gd->cells) return nullptr;
    return gd->cells[static_cast<size_t>(row) * static_cast<size_t>(gd->col_count) + static_cast<size_t>(col)];
}

/* ---- selection ---- */

int n_gui_datagrid_get_selected(N_GUI_CTX *ctx, int id) {
    GRID(gd, -1);
    return gd->selected;
}

void n_gui_datagrid_set_selected(N_GUI_CTX *ctx, int id, int row) {
    GRID(gd);
    if (row == -1) {
        gd->selected = -1;
    } else if (row_ok(gd, row)) {
        gd->selected = row;
        if (gd->on_select) gd->on_select(id, row, gd->user_data);
    } else {
        return;
    }
    ctx->dirty = 1;
}

void n_gui_datagrid_set_multiselect(N_GUI_CTX *ctx, int id, int on) {
    GRID(gd);
    if (on) {
        gd->multiselect = 1;
        (void)_datagrid_ensure_sel(gd);  // input makes them later when there is no room yet
    } else {
        gd->multiselect = 0;
        if (gd->row_sel) memset(gd->row_sel, 0, static_cast<size_t>(gd->row_capacity));
        gd->anchor = -1;
    }
    ctx->dirty = 1;
}

int n_gui_datagrid_is_row_selected(N_GUI_CTX *ctx, int id, int row) {
    GRID(gd, 0);
    if (!row_ok(gd, row)) return 0;
    if (gd->multiselect) return gd->row_sel && gd->row_sel[row] ? 1 : 0;
    return row == gd->selected ? 1 : 0;
}

int n_gui_datagrid_get_selected_rows(N_GUI_CTX *ctx, int id, int *rows, int capacity) {
    GRID(gd, 0);
    if (!gd->multiselect) {
        if (!row_ok(gd, gd->selected)) return 0;
        if (rows && capacity > 0) rows[0] = gd->selected;
        return 1;
    }
    int n = 0;
    for (int r = 0; gd->row_sel && r < gd->row_count; r++) {
        if (!gd->row_sel[r]) continue;
        if (rows && n < capacity) rows[n] = r;
        n++;
    }
    return n;
}

void n_gui_datagrid_clear_selection(N_GUI_CTX *ctx, int id) {
    GRID(gd);
    if (gd->row_sel) memset(gd->row_sel, 0, static_cast<size_t>(gd->row_capacity));
    gd->selected = -1;
    gd->anchor = -1;
    ctx->dirty = 1;
}

void n_gui_datagrid_select_row(N_GUI_CTX *ctx, int id, int row, int selected) {
    GRID(gd);
    if (!row_ok(gd, row) || !_datagrid_ensure_sel(gd)) return;
    if (selected) {
        gd->row_sel[row] = 1;
        gd->selected = row;
        gd->anchor = row;
    } else {
        gd->row_sel[row] = 0;
        if (gd->selected == row) gd->selected = -1;
    }
    ctx->dirty = 1;
}

/* ---- row colours ---- */

void n_gui_datagrid_set_row_color(N_GUI_CTX *ctx, int id, int row, ALLEGRO_COLOR color) {
    GRID(gd);
    if (!row_ok(gd, row)) return;
    if (!gd->row_colors || !gd->row_has_color) {
        const size_t n = static_cast<size_t>(gd->row_capacity);
        ALLEGRO_COLOR *c = gd->row_colors ? gd->row_colors : n_calloc(gd->row_color, n, ALLEGRO_COLOR);
        unsigned char *h = gd->row_has_color ? gd->row_has_color : n_calloc(gd->row_has_color, n, unsigned char);
        gd->row_colors = c;
        gd->row_has_color = h;
        if (!c || !h) return;
    }
    gd->row_colors[row] = color;
    gd->row_has_color[row] = 1;
    ctx->dirty = 1;
}

int n_gui_datagrid_get_row_color(N_GUI_CTX *ctx, int id, int row, ALLEGRO_COLOR *color) {
    GRID(gd, 0);
    if (!row_ok(gd, row) || !gd->row_colors || !gd->row_has_color || !gd->row_has_color[row]) return 0;
    if (color) *color = gd->row_colors[row];
    return 1;
}

void n_gui_datagrid_clear_row_color(N_GUI_CTX *ctx, int id, int row) {
    GRID(gd);
    if (!row_ok(gd, row) || !gd->row_has_color) return;
    gd->row_has_color[row] = 0;
    ctx->dirty = 1;
}

void n_gui_datagrid_clear_row_colors(N_GUI_CTX *ctx, int id) {
    GRID(gd);
    if (gd->row_has_color) memset(gd->row_has_color, 0, static_cast<size_t>(gd->row_capacity));
    ctx->dirty = 1;
}

/* ---- scrolling and callbacks ---- */

int n_gui_datagrid_get_scroll_offset(N_GUI_CTX *ctx, int id) {
    GRID(gd, 0);
    return gd->scroll_offset;
}

void n_gui_datagrid_set_scroll_offset(N_GUI_CTX *ctx, int id, int row) {
    GRID(gd);
    const int last = gd->row_count > 0 ? gd->row_count - 1 : 0;
    gd->scroll_offset = row < 0 ? 0 : (row > last ? last : row);
    ctx->dirty = 1;
}

float n_gui_datagrid_get_h_scroll(N_GUI_CTX *ctx, int id) {
    GRID(gd, 0.0f);
    return gd->h_scroll;
}

void n_gui_datagrid_set_h_scroll(N_GUI_CTX *ctx, int id, float offset) {
    GRID(gd);
    gd->h_scroll = offset > 0 ? ngui_coord(offset) : 0;
    ctx->dirty = 1;
}

void n_gui_datagrid_set_on_context(N_GUI_CTX *ctx, int id, N_GUI_DATAGRID_CONTEXT_CB callback) {
    GRID(gd);
    gd->on_context = callback;
}

void n_gui_datagrid_set_on_columns_changed(N_GUI_CTX *ctx, int id, N_GUI_DATAGRID_COLUMNS_CB callback) {
    GRID(gd);
    gd->on_columns_changed = callback;
}

/* ---- sorting ---- */

// What the comparison needs of a cell, worked out once per row rather than
// once per comparison.
struct sort_key {
    const char *text;
    size_t len;
    const char *digits;  // a number's digits after its leading zeros
    size_t ndigits;
    int numeric;
};

static sort_key key_of(const char *s) {
    sort_key k{s ? s : "", 0, nullptr, 0, 0};
    k.len = strlen(k.text);
    size_t i = 0;
    while (i < k.len && k.text[i] >= '0' && k.text[i] <= '9') i++;
    k.numeric = k.len > 0 && i == k.len;
    if (k.numeric) {
        size_t z = 0;
        while (z < k.len && k.text[z] == '0') z++;
        k.digits = k.text + z;
        k.ndigits = k.len - z;
    }
    return k;
}

static inline unsigned fold(unsigned char c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }

// Numbers of any length compare by value: with leading zeros gone, the
// longer digit string is the larger, and equal lengths compare bytewise (a
// conversion to long saturated from 19 digits and made different numbers
// equal).
static int compare_keys(const sort_key &a, const sort_key &b) {
    if (a.numeric && b.numeric) {
        if (a.ndigits != b.ndigits) return a.ndigits < b.ndigits ? -1 : 1;
        const int d = a.ndigits ? memcmp(a.digits, b.digits, a.ndigits) : 0;
        return (d > 0) - (d < 0);
    }
    const size_t n = a.len < b.len ? a.len : b.len;
    for (size_t i = 0; i < n; i++) {
        const unsigned x = fold(static_cast<unsigned char>(a.text[i])), y = fold(static_cast<unsigned char>(b.text[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return (a.len > b.len) - (a.len < b.len);
}

int _datagrid_compare_cells(const char *a, const char *b) { return compare_keys(key_of(a), key_of(b)); }

// Stable bottom-up merge sort of IDX (N entries) by KEYS in direction DIR,
// with SCRATCH of N entries: a row goes after every earlier row that does not
// compare greater, as an insertion sort would place it, in n log n steps.
// It only ever reads within both arrays, whatever the comparison answers.
static void merge_sort(size_t *idx, size_t *scratch, size_t n, const sort_key *keys, int dir) {
    auto after = [&](size_t right, size_t left) { return dir * compare_keys(keys[right], keys[left]) < 0; };
    size_t *src = idx, *dst = scratch;
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            const size_t mid = lo + width < n ? lo + width : n, hi = lo + 2 * width < n ? lo + 2 * width : n;
            size_t i = lo, j = mid, o = lo;
            if (mid < hi && !after(src[mid], src[mid - 1])) {  // already in order: no comparisons to make
                memcpy(dst + lo, src + lo, (hi - lo) * sizeof *src);
                continue;
            }
            while (i < mid && j < hi) dst[o++] = after(src[j], src[i]) ? src[j++] : src[i++];
            while (i < mid) dst[o++] = src[i++];
            while (j < hi) dst[o++] = src[j++];
        }
        size_t *t = src;
        src = dst;
        dst = t;
    }
    if (src != idx) memcpy(idx, src, n * sizeof *idx);
}

// Moves rows, their colours and flags into the order of IDX. The colours
// keep their old places when their new arrays cannot be had.
static int apply_order(N_GUI_DATAGRID_DATA *gd, const size_t *idx) {
    const size_t rows = static_cast<size_t>(gd->row_count), cols = static_cast<size_t>(gd->col_count);
    char **nc = n_calloc(nc, rows * cols, char *);
    if (!nc) return 0;
    for (size_t r = 0; r < rows; r++) memcpy(&nc[r * cols], &gd->cells[idx[r] * cols], cols * sizeof *nc);
    free(gd->cells);
    gd->cells = nc;
    gd->row_capacity = gd->row_count;
    if (gd->row_colors && gd->row_has_color) {
        ALLEGRO_COLOR *tc = n_calloc(tc, rows, ALLEGRO_COLOR);
        unsigned char *th = n_calloc(th, rows, unsigned char);
        if (tc && th) {
            for (size_t r = 0; r < rows; r++) {
                tc[r] = gd->row_colors[idx[r]];
                th[r] = gd->row_has_color[idx[r]];
            }
            free(gd->row_colors);
            free(gd->row_has_color);
            gd->row_colors = tc;
            gd->row_has_color = th;
        } else {
            free(tc);
            free(th);
        }
    }
    return 1;
}

void n_gui_datagrid_sort(N_GUI_CTX *ctx, int id, int col, int direction) {
    GRID(gd);
    const int dir = direction < 0 ? -1 : 1;
    // with fewer than 2 rows or no such column nothing moves, so the selection
    // still names the rows the user chose and stays
    const bool reorders = col_ok(gd, col) && gd->row_count >= 2 && gd->cells;
    if (reorders) {
        const size_t n = static_cast<size_t>(gd->row_count), cols = static_cast<size_t>(gd->col_count);
        size_t *idx = n_calloc(idx, 2 * n, size_t);
        sort_key *keys = n_calloc(keys, n, sort_key);
        // without memory the rows keep their order, and no arrow claims a sort
        if (!idx || !keys) {
            free(idx);
            free(keys);
            return;
        }
        for (size_t r = 0; r < n; r++) {
            idx[r] = r;
            keys[r] = key_of(gd->cells[r * cols + static_cast<size_t>(col)]);
        }
        merge_sort(idx, idx + n, n, keys, dir);
        free(keys);
        const int moved = apply_order(gd, idx);
        free(idx);
        if (!moved) return;
    }
    gd->sort_col = col_ok(gd, col) ? col : -1;
    gd->sort_dir = dir;
    if (reorders) {
        if (gd->row_sel) memset(gd->row_sel, 0, static_cast<size_t>(gd->row_count));
        gd->selected = -1;
        gd->anchor = -1;
    }
    ctx->dirty = 1;
}

int n_gui_datagrid_get_sort(N_GUI_CTX *ctx, int id, int *col, int *direction) {
    N_GUI_WIDGET *wgt = ctx ? ngui_widget_of(ctx, id, N_GUI_TYPE_DATAGRID) : nullptr;
    const auto *gd = wgt ? static_cast<const N_GUI_DATAGRID_DATA *>(wgt->data) : nullptr;
    if (col) *col = gd ? gd->sort_col : -1;
    if (direction) *direction = gd ? gd->sort_dir : 1;
    return gd ? 1 : 0;
}

/* ---- saved layouts ---- */

void _datagrid_apply_pending(N_GUI_CTX *ctx, N_GUI_WIDGET *wgt, const N_GUI_PENDING_WIDGET *p) {
    N_ASSERT(ctx && wgt && p, return);
    if (wgt->kind != N_GUI_TYPE_DATAGRID || !wgt->data) return;
    auto *gd = static_cast<N_GUI_DATAGRID_DATA *>(wgt->data);
    // a grid whose columns changed since the layout was saved keeps its own;
    // a count beyond the record's columns would read past them
    if (p->ncols <= 0 || p->ncols != gd->col_count || p->ncols > N_GUI_PENDING_COLS || !gd->order) return;
    for (int c = 0; c < gd->col_count; c++) {
        gd->columns[c].visible = p->visible[c] != 0;
        if (p->width[c] > 0) gd->columns[c].width = col_width(p->width[c]);
    }
    for (int pos = 0; pos < gd->col_count; pos++)
        for (int at = pos; at < gd->col_count; at++) {
            if (gd->order[at] != p->order[pos]) continue;
            if (at != pos) n_gui_datagrid_move_column(ctx, wgt->id, at, pos);
            break;
        }
    ctx->dirty = 1;
}
