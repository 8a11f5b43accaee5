// Layout files: every window's geometry, state, flags, z-order, adaptive
// rectangle and native display, and the persistent widgets inside it.
// Windows that exist take their entry at once; the rest wait as pending
// entries until a window of that title or a widget of that key appears.
#include "n_gui_internal.h"
#include "n_gui_kinds.h"
#include "n_gui_layout.h"
#include "n_gui_text.h"
#include "n_log.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

// Returns true on success, so calls can be chained with && and the first failure stops the rest.
bool add_num(cJSON *o, const char *k, double v) { return cJSON_AddNumberToObject(o, k, v) != nullptr; }

// Adds one persistent widget as an object to array. A split pane stores its ratio. A data grid
// stores three parallel arrays, one entry per column, that store_widget reads back. Returns false
// and frees the object on any failed allocation.
bool write_widget(cJSON *array, const N_GUI_WIDGET *w) {
    cJSON *o = cJSON_CreateObject();
    if (!o) return false;
    bool ok = cJSON_AddStringToObject(o, "key", w->persist_key) != nullptr;
    if (w->kind == N_GUI_TYPE_SPLITPANE) {
        const auto *sd = static_cast<const N_GUI_SPLITPANE_DATA *>(w->data);
        ok = ok && cJSON_AddStringToObject(o, "kind", "splitpane") && add_num(o, "ratio", sd->ratio);
    } else {
        const auto *gd = static_cast<const N_GUI_DATAGRID_DATA *>(w->data);
        const bool readable = gd->columns && gd->col_count > 0;
        // Without a column table, ncols is 0 and the arrays stay empty. Otherwise the count is
        // capped at N_GUI_PENDING_COLS, the most a pending record can hold.
        const int n = readable ? (gd->col_count < N_GUI_PENDING_COLS ? gd->col_count : N_GUI_PENDING_COLS) : 0;
        ok = ok && cJSON_AddStringToObject(o, "kind", "datagrid") && add_num(o, "ncols", n);
        cJSON *order = ok ? cJSON_AddArrayToObject(o, "order") : nullptr;
        cJSON *visible = order ? cJSON_AddArrayToObject(o, "visible") : nullptr;
        cJSON *width = visible ? cJSON_AddArrayToObject(o, "width") : nullptr;
        ok = width != nullptr;
        for (int j = 0; ok && j < n; j++) {
            // A missing order table or a negative entry saves the column's own index.
            const int ord = gd->order && gd->order[j] >= 0 ? gd->order[j] : j;
            cJSON *a = cJSON_CreateNumber(ord), *b = cJSON_CreateNumber(gd->columns[j].visible),
                  *c = cJSON_CreateNumber(gd->columns[j].width);
            ok = a && b && c;
            if (ok) {
                cJSON_AddItemToArray(order, a);
                cJSON_AddItemToArray(visible, b);
                cJSON_AddItemToArray(width, c);
            } else {
                cJSON_Delete(a);
                cJSON_Delete(b);
                cJSON_Delete(c);
            }
        }
    }
    if (!ok || !cJSON_AddItemToArray(array, o)) {
        cJSON_Delete(o);
        return false;
    }
    return true;
}

// Appends one window entry. For a window shown on its own display, the saved rectangle and flags
// are the attached ones it returns to, and the native size and position are read from the live
// display. For other native windows, the last stored values are saved.
bool write_window(cJSON *windows, const N_GUI_WINDOW *win) {
    cJSON *o = cJSON_CreateObject();
    if (!o) return false;
    float x = win->x, y = win->y, w = win->w, h = win->h;
    int flags = win->flags;
    float nw = win->native_w, nh = win->native_h;
    int nx = win->native_x, ny = win->native_y;
    if (win->native_display) {
        x = win->attached_x;
        y = win->attached_y;
        w = win->attached_w;
        h = win->attached_h;
        flags = win->attached_flags;
        al_get_window_position(win->native_display, &nx, &ny);
        nw = static_cast<float>(al_get_display_width(win->native_display));
        nh = static_cast<float>(al_get_display_height(win->native_display));
    }
    // Only the state bits in the 0x43 mask are saved, and apply_entry merges the same mask back.
    bool ok = cJSON_AddStringToObject(o, "title", win->title) && add_num(o, "x", x) && add_num(o, "y", y) &&
              add_num(o, "w", w) && add_num(o, "h", h) && add_num(o, "state", win->state & 0x43) &&
              add_num(o, "flags", flags);
    if (ok && (win->native || win->native_display)) {
        ok = add_num(o, "native", 1) && add_num(o, "detach_flags", win->detach_flags);
        // A native size is written only when both sides are positive, and a position only when
        // both coordinates are set.
        if (ok && nw > 0 && nh > 0) ok = add_num(o, "native_w", nw) && add_num(o, "native_h", nh);
        if (ok && nx != N_GUI_NATIVE_POS_UNSET && ny != N_GUI_NATIVE_POS_UNSET)
            ok = add_num(o, "native_pos_x", nx) && add_num(o, "native_pos_y", ny);
    }
    ok = ok && add_num(o, "z_order", win->z_order) && add_num(o, "z_value", win->z_value) &&
         add_num(o, "norm_x", win->norm_x) && add_num(o, "norm_y", win->norm_y) && add_num(o, "norm_w", win->norm_w) &&
         add_num(o, "norm_h", win->norm_h) && add_num(o, "autofit_flags", win->autofit_flags) &&
         add_num(o, "autofit_border", win->autofit_border) && add_num(o, "resize_policy", win->resize_policy);
    cJSON *widgets = nullptr;
    for (LIST_NODE *m = win->widgets ? win->widgets->start : nullptr; ok && m; m = m->next) {
        const auto *wg = static_cast<const N_GUI_WIDGET *>(m->ptr);
        if (!wg || !wg->persist_key[0] || !wg->data ||
            (wg->kind != N_GUI_TYPE_SPLITPANE && wg->kind != N_GUI_TYPE_DATAGRID))
            continue;
        // The array is created only on the first persistent split pane or data grid, so windows
        // without them get no "widgets" key.
        if (!widgets && !(widgets = cJSON_CreateArray())) ok = false;
        ok = ok && write_widget(widgets, wg);
    }
    if (widgets && (!ok || !cJSON_AddItemToObject(o, "widgets", widgets))) {
        cJSON_Delete(widgets);
        ok = false;
    }
    if (!ok || !cJSON_AddItemToArray(windows, o)) {
        cJSON_Delete(o);
        return false;
    }
    return true;
}

// Compares at most N_GUI_TITLE_MAX bytes, the length a window title can hold.
bool same_title(const char *a, const char *b) { return strncmp(a, b, N_GUI_TITLE_MAX) == 0; }

// A title from the file against a window's: the window holds its title cut
// on a character boundary, so a longer title names the window whose title is
// that cut.
bool names_window(const char *file_title, const char *window_title) {
    // The file title is cut at a character boundary to at most N_GUI_TITLE_MAX - 1 bytes, then
    // must equal the window title byte for byte in length and content. A title longer than that
    // names the window whose title is its cut prefix.
    const size_t n = n_gui_utf8_cut(file_title, strnlen(file_title, N_GUI_TITLE_MAX), N_GUI_TITLE_MAX - 1);
    return strnlen(window_title, N_GUI_TITLE_MAX) == n && memcmp(file_title, window_title, n) == 0;
}

// A later window (larger id) with the same title: this closed one is stale.
bool superseded(N_GUI_CTX *ctx, const N_GUI_WINDOW *win) {
    // Open and untitled windows are never superseded, so they are always saved.
    if (win->state & N_GUI_WIN_STATE_OPEN || !win->title[0]) return false;
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        const auto *o = static_cast<const N_GUI_WINDOW *>(n->ptr);
        if (o && o->id > win->id && same_title(o->title, win->title)) return true;
    }
    return false;
}

// Returns null for an entry that is not an object with a string title, and callers skip those
// entries.
const char *title_of(const cJSON *entry) {
    const cJSON *t = cJSON_GetObjectItemCaseSensitive(entry, "title");
    return cJSON_IsString(t) && t->valuestring ? t->valuestring : nullptr;
}

bool is_open(const cJSON *entry) {
    int state = 0;
    return _n_gui_json_int(entry, "state", &state) && (state & N_GUI_WIN_STATE_OPEN);
}

// The fallback stays when the key is missing or not a number.
float num_or(const cJSON *o, const char *k, float fallback) {
    float v = fallback;
    (void)_n_gui_json_float(o, k, &v);
    return v;
}

void apply_entry(N_GUI_CTX *ctx, N_GUI_WINDOW *win, const cJSON *e, float sx, float sy) {
    // Position is scaled by the display ratio, but width and height are taken as saved.
    float x = num_or(e, "x", win->x) * sx, y = num_or(e, "y", win->y) * sy;
    float w = num_or(e, "w", win->w), h = num_or(e, "h", win->h);
    if (ctx->display_w > 0) {
        // A position outside the display is reset to 0. The negated test also sends a NaN to 0.
        // Sizes are held between 20 and the display size.
        if (!(x >= 0 && x <= ctx->display_w)) x = 0;
        if (w < 20) w = 20;
        if (w > ctx->display_w) w = ctx->display_w;
    }
    if (ctx->display_h > 0) {
        if (!(y >= 0 && y <= ctx->display_h)) y = 0;
        if (h < 20) h = 20;
        if (h > ctx->display_h) h = ctx->display_h;
    }
    // without a display size nothing above held them: a damaged file must
    // still give coordinates the drawing code can convert to pixels
    win->x = ngui_coord(x);
    win->y = ngui_coord(y);
    win->w = ngui_extent(w);
    win->h = ngui_extent(h);
    int v;
    if (_n_gui_json_int(e, "state", &v)) win->state = (win->state & ~0x43) | (v & 0x43);
    if (_n_gui_json_int(e, "flags", &v)) win->flags = v;
    // a class the window list does not know would be sorted as normal while
    // the raise and lower rules skip it
    if (_n_gui_json_int(e, "z_order", &v) && v >= N_GUI_ZORDER_NORMAL && v <= N_GUI_ZORDER_POPUP) win->z_order = v;
    if (_n_gui_json_int(e, "z_value", &v)) win->z_value = v;
    if (_n_gui_json_int(e, "autofit_flags", &v)) win->autofit_flags = v;
    if (_n_gui_json_int(e, "resize_policy", &v)) win->resize_policy = v;
    (void)_n_gui_json_float(e, "norm_x", &win->norm_x);
    (void)_n_gui_json_float(e, "norm_y", &win->norm_y);
    (void)_n_gui_json_float(e, "norm_w", &win->norm_w);
    (void)_n_gui_json_float(e, "norm_h", &win->norm_h);
    (void)_n_gui_json_float(e, "autofit_border", &win->autofit_border);
    float native = 0;
    // Entries without a nonzero "native" stop here, leaving the native fields untouched.
    if (!_n_gui_json_float(e, "native", &native) || native == 0) return;
    // The attached rectangle is the geometry just loaded, which write_window stored from the
    // attached fields.
    win->attached_x = win->x;
    win->attached_y = win->y;
    win->attached_w = win->w;
    win->attached_h = win->h;
    win->attached_flags = win->flags;
    win->detach_flags = 0;
    (void)_n_gui_json_int(e, "detach_flags", &win->detach_flags);
    win->native_w = num_or(e, "native_w", 0);
    win->native_h = num_or(e, "native_h", 0);
    win->native_x = win->native_y = N_GUI_NATIVE_POS_UNSET;
    (void)_n_gui_json_int(e, "native_pos_x", &win->native_x);
    (void)_n_gui_json_int(e, "native_pos_y", &win->native_y);
    win->native = 1;
    // Detaching needs the event queue. Closed windows and windows that already have a display are
    // only marked native.
    if (ctx->event_queue && !win->native_display && (win->state & N_GUI_WIN_STATE_OPEN))
        (void)n_gui_window_detach(ctx, win->id, win->detach_flags);
}

void store_widget(N_GUI_PENDING_WIDGET *p, const char *title, const char *key, const cJSON *o, int kind) {
    memset(p, 0, sizeof *p);
    // cut as the window's title and the widget's key are, so they still match
    n_gui_copy_text(p->window_title, sizeof p->window_title, title, 0);
    n_gui_copy_text(p->key, sizeof p->key, key, 0);
    p->kind = kind;
    if (kind == N_GUI_TYPE_SPLITPANE) {
        p->ratio = num_or(o, "ratio", 0.5f);
        return;
    }
    int n = 0;
    // ncols is clamped to the record's array size, so the loop below cannot pass
    // N_GUI_PENDING_COLS.
    if (_n_gui_json_int(o, "ncols", &n)) p->ncols = n < 0 ? 0 : n > N_GUI_PENDING_COLS ? N_GUI_PENDING_COLS : n;
    const cJSON *order = cJSON_GetObjectItemCaseSensitive(o, "order");
    const cJSON *visible = cJSON_GetObjectItemCaseSensitive(o, "visible");
    const cJSON *width = cJSON_GetObjectItemCaseSensitive(o, "width");
    for (int j = 0; j < p->ncols; j++) {
        const cJSON *a = cJSON_IsArray(order) ? cJSON_GetArrayItem(order, j) : nullptr;
        const cJSON *b = cJSON_IsArray(visible) ? cJSON_GetArrayItem(visible, j) : nullptr;
        const cJSON *c = cJSON_IsArray(width) ? cJSON_GetArrayItem(width, j) : nullptr;
        // An order value is truncated and kept only if it fits an int. Otherwise, or when missing
        // or not a number, the column's own index is used.
        const double ta = cJSON_IsNumber(a) ? std::trunc(a->valuedouble) : j;
        p->order[j] = ta >= -2147483648.0 && ta <= 2147483647.0 ? static_cast<int>(ta) : j;
        // A missing or non-numeric visible flag counts as visible.
        p->visible[j] = b ? (cJSON_IsNumber(b) ? b->valuedouble != 0 : 1) : 1;
        // A width that is not finite or is 1e30 or more in size becomes 0.
        p->width[j] = cJSON_IsNumber(c) && std::isfinite(c->valuedouble) && std::fabs(c->valuedouble) < 1e30
                          ? static_cast<float>(c->valuedouble)
                          : 0;
    }
}

// The kind a widget object is kept as, or 0 when it is not kept (no key, no
// kind, a kind that is not restored, or not an object at all).
int widget_kind(const cJSON *o) {
    const cJSON *key = cJSON_GetObjectItemCaseSensitive(o, "key");
    const cJSON *kind = cJSON_GetObjectItemCaseSensitive(o, "kind");
    if (!cJSON_IsString(key) || !key->valuestring || !key->valuestring[0] || !cJSON_IsString(kind) || !kind->valuestring)
        return 0;
    return strcmp(kind->valuestring, "splitpane") == 0  ? N_GUI_TYPE_SPLITPANE
           : strcmp(kind->valuestring, "datagrid") == 0 ? N_GUI_TYPE_DATAGRID
                                                        : 0;
}

// The "widgets" array of an entry that can own pending widgets, or none.
const cJSON *widgets_of(const cJSON *entry) {
    // The entry must have a non-empty title to own pending widgets, since the title is how they
    // find their window.
    const char *t = title_of(entry);
    const cJSON *ws = cJSON_GetObjectItemCaseSensitive(entry, "widgets");
    return t && t[0] && cJSON_IsArray(ws) ? ws : nullptr;
}

}  // namespace

// Returns -1 on any allocation failure, otherwise the write result. The saved display size lets a
// later load scale positions to a different display.
int n_gui_save_layout_json(N_GUI_CTX *ctx, const char *filepath) {
    N_ASSERT(ctx, return -1);
    N_ASSERT(filepath, return -1);
    cJSON *root = cJSON_CreateObject();
    if (!root) return -1;
    cJSON *windows = nullptr;
    bool ok = add_num(root, "version", 1) && add_num(root, "display_w", ctx->display_w) &&
              add_num(root, "display_h", ctx->display_h) && (windows = cJSON_AddArrayToObject(root, "windows"));
    for (LIST_NODE *n = ctx->windows ? ctx->windows->start : nullptr; ok && n; n = n->next) {
        const auto *win = static_cast<const N_GUI_WINDOW *>(n->ptr);
        // A closed window with the same title as a later window is skipped.
        if (win && !superseded(ctx, win)) ok = write_window(windows, win);
    }
    const int rc = ok ? _n_gui_json_write_file(root, filepath) : -1;
    cJSON_Delete(root);
    return rc;
}

// Loading runs in three steps. First, each existing window takes the first unused entry naming it.
// Next, entries naming no window become pending geometry. Finally, every widget object under a
// titled entry becomes a pending widget, including those whose window already exists. Earlier
// pending lists are replaced. Returns 0 whenever the file has a windows array.
int n_gui_load_layout_json(N_GUI_CTX *ctx, const char *filepath) {
    N_ASSERT(ctx, return -1);
    N_ASSERT(filepath, return -1);
    int missing = 0;
    cJSON *root = _n_gui_json_read_file(filepath, N_GUI_LAYOUT_FILE_MAX, &missing);
    if (!root) {
        if (missing) n_log(LOG_DEBUG, "n_gui_load_layout_json: %s not found (first run?)", filepath);
        return -1;
    }
    const cJSON *list = cJSON_GetObjectItemCaseSensitive(root, "windows");
    if (!cJSON_IsArray(list)) {
        cJSON_Delete(root);
        return -1;
    }
    float saved_w = 0, saved_h = 0;
    // Ratios of the current display to the saved one, or 1 when either size is missing or not
    // positive.
    const float sx = _n_gui_json_float(root, "display_w", &saved_w) && saved_w > 0 && ctx->display_w > 0
                         ? ctx->display_w / saved_w : 1;
    const float sy = _n_gui_json_float(root, "display_h", &saved_h) && saved_h > 0 && ctx->display_h > 0
                         ? ctx->display_h / saved_h : 1;
    std::vector<const cJSON *> entries;
    for (const cJSON *e = list->child; e; e = e->next) entries.push_back(e);
    std::vector<char> consumed(entries.size(), 0);
    // from the end, with the titles of the open entries seen so far: a scan
    // of the later entries for each closed one made a 4 MiB file of closed
    // entries take many minutes
    std::unordered_set<std::string_view> open_later;
    // An open entry's title marks closed entries earlier in the file as used. The string views
    // point into root, which lives until the end.
    for (size_t i = entries.size(); i-- > 0;) {
        const char *t = title_of(entries[i]);
        if (!t) continue;
        if (is_open(entries[i])) open_later.insert(t);
        else if (open_later.count(t)) consumed[i] = 1;
    }
    // Each window takes at most one entry, and each entry applies to at most one window, so two
    // windows with one title take two entries in file order.
    for (LIST_NODE *n = ctx->windows->start; n; n = n->next) {
        auto *win = static_cast<N_GUI_WINDOW *>(n->ptr);
        if (!win) continue;
        for (size_t i = 0; i < entries.size(); i++) {
            const char *t = title_of(entries[i]);
            if (consumed[i] || !t || !names_window(t, win->title)) continue;
            consumed[i] = 1;
            apply_entry(ctx, win, entries[i], sx, sy);
            break;
        }
    }
    free(ctx->pending_layout);
    ctx->pending_layout = nullptr;
    ctx->pending_layout_count = 0;
    // only the entries that will wait are counted: the file's other items
    // (anything that is not a titled object) must not size the allocation
    std::vector<size_t> waiting;
    // An entry left unused because its window already took an earlier entry still has an existing
    // window, so it does not wait.
    for (size_t i = 0; i < entries.size(); i++) {
        const char *t = title_of(entries[i]);
        if (consumed[i] || !t || !t[0]) continue;
        bool exists = false;
        for (LIST_NODE *n = ctx->windows->start; n && !exists; n = n->next)
            exists = n->ptr && names_window(t, static_cast<N_GUI_WINDOW *>(n->ptr)->title);
        if (!exists) waiting.push_back(i);
    }
    if (!waiting.empty()) {
        // a failure is logged by the allocator and only drops the waiting entries
        ctx->pending_layout = n_calloc(ctx->pending_layout, waiting.size(), N_GUI_PENDING_GEOM);
    }
    // Unlike apply_entry, pending geometry scales width and height as well as position.
    for (size_t k = 0; ctx->pending_layout && k < waiting.size(); k++) {
        const size_t i = waiting[k];
        N_GUI_PENDING_GEOM &g = ctx->pending_layout[ctx->pending_layout_count++];
        n_gui_copy_text(g.title, sizeof g.title, title_of(entries[i]), 0);
        g.x = num_or(entries[i], "x", 0) * sx;
        g.y = num_or(entries[i], "y", 0) * sy;
        g.w = num_or(entries[i], "w", 0) * sx;
        g.h = num_or(entries[i], "h", 0) * sy;
        int state = 0;
        g.state = _n_gui_json_int(entries[i], "state", &state) ? state & 0x43 : 0;
    }
    free(ctx->pending_widgets);
    ctx->pending_widgets = nullptr;
    ctx->pending_widgets_count = 0;
    // counted as they will be kept, and at most N_GUI_PENDING_WIDGETS_MAX: a
    // record is a kilobyte, so counting every item of the arrays let a 4 MiB
    // file of bare numbers ask for 2 GB
    size_t widget_objects = 0;
    for (const cJSON *e : entries)
        if (const cJSON *ws = widgets_of(e))
            for (const cJSON *o = ws->child; o && widget_objects < N_GUI_PENDING_WIDGETS_MAX; o = o->next)
                widget_objects += widget_kind(o) != 0;
    if (widget_objects) {
        ctx->pending_widgets = n_calloc(ctx->pending_widgets, widget_objects, N_GUI_PENDING_WIDGET);
    }
    // The first pass counted in the same order and stopped at the same cap, so this loop fills
    // exactly widget_objects records.
    for (const cJSON *e : entries) {
        const cJSON *ws = widgets_of(e);
        if (!ctx->pending_widgets || !ws) continue;
        for (const cJSON *o = ws->child; o && static_cast<size_t>(ctx->pending_widgets_count) < widget_objects; o = o->next)
            if (const int k = widget_kind(o))
                store_widget(&ctx->pending_widgets[ctx->pending_widgets_count++], title_of(e),
                             cJSON_GetObjectItemCaseSensitive(o, "key")->valuestring, o, k);
    }
    cJSON_Delete(root);
    return 0;
}
