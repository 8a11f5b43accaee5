// Colours as JSON arrays, a key-value row's content into its widgets, and a
// tree's rows. Everything goes through the per-kind accessors, so a widget
// id that is missing or of another kind changes nothing.
#include "n_gui_rowcolor.h"
#include "n_gui_internal.h"
#include "n_gui_kinds.h"
#include "n_log.h"

#include <cmath>
#include <cstdio>
#include <cstring>

/* ---- colours ---- */

void _json_add_color(cJSON *object, const char *name, ALLEGRO_COLOR color) {
    N_ASSERT(object && name, return);
    unsigned char c[4];
    al_unmap_rgba(color, &c[0], &c[1], &c[2], &c[3]);
    cJSON *array = cJSON_CreateArray();
    if (!array) return;
    for (unsigned char v : c) {
        cJSON *n = cJSON_CreateNumber(static_cast<double>(v));
        if (!n || !cJSON_AddItemToArray(array, n)) {
            cJSON_Delete(n);
            cJSON_Delete(array);
            return;
        }
    }
    if (!cJSON_AddItemToObject(object, name, array)) cJSON_Delete(array);
}

// A channel from a hand-edited file: whole part, held within 0..255. Taking
// it modulo 256 turned 256 into black and -1 into full.
static unsigned char channel(const cJSON *item) {
    if (!cJSON_IsNumber(item)) return 0;
    const double v = item->valuedouble;
    if (!(v > 0)) return 0;  // NaN too
    return v >= 255 ? 255 : static_cast<unsigned char>(v);
}

ALLEGRO_COLOR _json_get_color(const cJSON *object, const char *name, ALLEGRO_COLOR fallback) {
    if (!object || !name) return fallback;
    const cJSON *a = cJSON_GetObjectItemCaseSensitive(object, name);
    if (!a || !cJSON_IsArray(a) || cJSON_GetArraySize(a) < 4) return fallback;
    return al_map_rgba(channel(cJSON_GetArrayItem(a, 0)), channel(cJSON_GetArrayItem(a, 1)),
                       channel(cJSON_GetArrayItem(a, 2)), channel(cJSON_GetArrayItem(a, 3)));
}

/* ---- key-value rows ---- */

void _n_gui_kv_content_put(N_GUI_KVTABLE *table, int row, const N_GUI_KV_CONTENT *content) {
    N_ASSERT(table && content && row >= 0 && row < N_GUI_KV_ROWS_MAX, return);
    const N_GUI_KV_ROW &r = table->rows[row];
    n_gui_textarea_set_text(table->ctx, r.key_id, content->key ? content->key : "");
    n_gui_textarea_set_text(table->ctx, r.value_id, content->value ? content->value : "");
    n_gui_textarea_set_text(table->ctx, r.description_id, content->description ? content->description : "");
    n_gui_checkbox_set_checked(table->ctx, r.check_id, content->checked != 0);
}

/* ---- tree rows ---- */

void _n_gui_tree_emit(N_GUI_TREE *tree, int parent) {
    N_ASSERT(tree, return);
    const int count = tree->node_count < N_GUI_TREE_NODES_MAX ? tree->node_count : N_GUI_TREE_NODES_MAX;
    for (int i = 0; i < count; i++) {
        const N_GUI_TREE_NODE &n = tree->nodes[i];
        if (n.parent != parent) continue;
        char indent[N_GUI_TREE_INDENT_MAX + 2];
        const int depth = n.depth > 0 ? n.depth : 0;
        const int spaces = depth < N_GUI_TREE_INDENT_MAX / 2 ? 2 * depth : N_GUI_TREE_INDENT_MAX;
        memset(indent, ' ', static_cast<size_t>(spaces));
        indent[spaces] = '\0';
        const char *marker = n.has_children || n.expandable ? (n.expanded ? "v " : "> ") : "  ";
        char text[256];
        snprintf(text, sizeof text, "%s%s%.*s", indent, marker, static_cast<int>(sizeof n.label - 1), n.label);
        // a row the list box could not take gets no row node, so rows and
        // row nodes stay in step
        if (n_gui_listbox_add_item(tree->ctx, tree->listbox_id, text) >= 0 && tree->row_count < N_GUI_TREE_NODES_MAX)
            tree->row_nodes[tree->row_count++] = i;
        // a node reached from the top level is its parent's only once: the
        // walk cannot come back to it, so the depth stays within the node count
        if (n.expanded) _n_gui_tree_emit(tree, i);
    }
}

void n_gui_tree_rebuild(N_GUI_TREE *tree) {
    if (!tree) return;
    N_GUI_CTX *ctx = tree->ctx;
    const int lb = tree->listbox_id;
    const int sel = n_gui_listbox_get_selected(ctx, lb);
    const int node = sel >= 0 && sel < tree->row_count && sel < N_GUI_TREE_NODES_MAX ? tree->row_nodes[sel] : -1;
    const int scroll = n_gui_listbox_get_scroll_offset(ctx, lb);
    n_gui_listbox_clear(ctx, lb);
    tree->row_count = 0;
    _n_gui_tree_emit(tree, -1);
    for (int r = 0; node >= 0 && r < tree->row_count; r++)
        if (tree->row_nodes[r] == node) {
            n_gui_listbox_set_selected(ctx, lb, r, 1);
            break;
        }
    if (scroll > 0) n_gui_listbox_set_scroll_offset(ctx, lb, scroll);
}

/* ---- placing ---- */

void _n_gui_place(N_GUI_CTX *ctx, int window_id, int widget_id, float x, float y, float w, float h) {
    N_GUI_WIDGET *wgt = n_gui_get_widget(ctx, widget_id);
    if (!wgt) return;
    n_gui_widget_set_rect(ctx, widget_id, x, y, w, h);
    // from the rectangle as the widget holds it, within the drawing range: a
    // caller's 1e30 kept here came back unbounded at the next scaled resize
    if (const N_GUI_WINDOW *win = n_gui_get_window(ctx, window_id)) ngui_widget_norm(win, wgt);
}

void _n_gui_unhook(N_GUI_CTX *ctx, int widget_id, const void *record) {
    N_GUI_WIDGET *wgt = n_gui_get_widget(ctx, widget_id);
    if (!wgt || !wgt->data) return;
    switch (wgt->kind) {
    case N_GUI_TYPE_BUTTON: {
        auto *d = static_cast<N_GUI_BUTTON_DATA *>(wgt->data);
        if (d->user_data == record) d->callback = nullptr, d->user_data = nullptr;
        break;
    }
    case N_GUI_TYPE_LISTBOX: {
        auto *d = static_cast<N_GUI_LISTBOX_DATA *>(wgt->data);
        if (d->user_data == record) d->callback = nullptr, d->user_data = nullptr;
        break;
    }
    case N_GUI_TYPE_SPLITPANE: {
        auto *d = static_cast<N_GUI_SPLITPANE_DATA *>(wgt->data);
        if (d->user_data == record) d->callback = nullptr, d->user_data = nullptr;
        break;
    }
    default: break;
    }
}
