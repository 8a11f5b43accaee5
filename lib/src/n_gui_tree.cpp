// Tree: the node model, opening (with the lazy fill), selection, removal,
// paths, saved state, and drag and drop over the list box's rows. The rows
// themselves come from the shared emitter in n_gui_rowcolor.cpp.
#include "n_gui_tree.h"
#include "n_gui_input_internal.h"
#include "n_gui_internal.h"
#include "n_gui_kinds.h"
#include "n_gui_text.h"
#include "n_log.h"

#include <allegro5/allegro_primitives.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

static bool in_range(const N_GUI_TREE *tree, int node) { return tree && node >= 0 && node < tree->node_count; }

static void rows_changed(N_GUI_TREE *tree) {
    if (!tree->defer_rebuild) n_gui_tree_rebuild(tree);
}

// An expand or select callback may remove nodes, this one too, or clear the
// tree: a node number the caller goes on with is held across it, so it is
// renumbered with the rest (-1 once the node is gone).
static void hold(N_GUI_TREE *tree, N_GUI_TREE_HELD *h, int node) {
    h->node = node;
    h->next = tree->held;
    tree->held = h;
}

static int release(N_GUI_TREE *tree, N_GUI_TREE_HELD *h) {
    for (N_GUI_TREE_HELD **p = &tree->held; *p; p = &(*p)->next)
        if (*p == h) {
            *p = h->next;
            break;
        }
    return h->node;
}

// Every node number kept outside the node records (the drag's, and those
// held across callbacks) through MAP, old number to new, -1 gone; without a
// map all are forgotten.
static void renumber_kept(N_GUI_TREE *tree, const std::vector<int> *map) {
    auto to = [map](int n) { return map && n >= 0 && static_cast<size_t>(n) < map->size() ? (*map)[static_cast<size_t>(n)] : -1; };
    tree->drag_source = to(tree->drag_source);
    tree->pressed_node = to(tree->pressed_node);
    tree->drop_target = to(tree->drop_target);
    if (tree->drop_target < 0) tree->drop_position = 1;
    if (tree->drag_source < 0) tree->dragging = 0;
    for (N_GUI_TREE_HELD *h = tree->held; h; h = h->next) h->node = to(h->node);
}

N_GUI_TREE *n_gui_tree_create(N_GUI_CTX *ctx, int window_id, N_GUI_TREE_SELECT_CB on_select, void *user_data, float x,
                              float y, float w, float h) {
    if (!ctx) return nullptr;
    N_GUI_TREE *tree = n_calloc(tree, 1, N_GUI_TREE);
    if (!tree) return nullptr;
    tree->ctx = ctx;
    tree->window_id = window_id;
    tree->on_select = on_select;
    tree->select_user_data = user_data;
    tree->drag_source = tree->pressed_node = tree->drop_target = -1;
    tree->drop_position = 1;
    tree->listbox_id =
        n_gui_add_listbox(ctx, window_id, N_GUI_SELECT_SINGLE, _n_gui_tree_listbox_selected, tree, x, y, w, h);
    if (tree->listbox_id < 0) {
        free(tree);
        return nullptr;
    }
    return tree;
}

void n_gui_tree_set_deferred(N_GUI_TREE *tree, int on) {
    if (!tree) return;
    const int was = tree->defer_rebuild;
    tree->defer_rebuild = on != 0;
    if (was && !on) n_gui_tree_rebuild(tree);
}

int n_gui_tree_add_node(N_GUI_TREE *tree, const char *label, int parent, void *user_data) {
    if (!tree || !label || parent >= tree->node_count || tree->node_count >= N_GUI_TREE_NODES_MAX) return -1;
    // a parent below -1 would be read as nobody's child and as an index by
    // the row walk; the top level is -1 only
    if (parent < -1) return -1;
    N_GUI_TREE_NODE &n = tree->nodes[tree->node_count];
    memset(&n, 0, sizeof n);
    n_gui_copy_text(n.label, sizeof n.label, label, 0);
    n.parent = parent;
    n.user_data = user_data;
    if (parent >= 0) {
        tree->nodes[parent].has_children = 1;
        n.depth = tree->nodes[parent].depth + 1;
    }
    const int index = tree->node_count++;
    rows_changed(tree);
    return index;
}

void n_gui_tree_clear(N_GUI_TREE *tree) {
    if (!tree) return;
    tree->node_count = tree->row_count = 0;
    renumber_kept(tree, nullptr);
    n_gui_listbox_clear(tree->ctx, tree->listbox_id);
    n_gui_listbox_set_scroll_offset(tree->ctx, tree->listbox_id, 0);
    n_gui_listbox_set_h_scroll(tree->ctx, tree->listbox_id, 0);
}

// After an expand callback returned: false when it freed the tree, which is
// then freed here once no expand callback runs any more, and must not be
// touched by any caller.
static bool survived_expand(N_GUI_TREE *tree) {
    if (!tree->free_pending) return true;
    if (tree->in_expand == 0) free(tree);
    return false;
}

// The toolkit's open step: 1 when the node is now expanded, 0 when not, -1
// when the expand callback freed the tree. *AT follows the node through
// what the callback removes (-1 when the node itself went).
static int open_node(N_GUI_TREE *tree, int *at) {
    int node = *at;
    N_GUI_TREE_NODE *n = &tree->nodes[node];
    if (n->expandable && !n->expand_requested && tree->on_expand) {
        n->expand_requested = 1;
        tree->expand_calls++;
        N_GUI_TREE_HELD h;
        hold(tree, &h, node);
        tree->in_expand++;
        tree->on_expand(node, tree->expand_user_data);
        tree->in_expand--;
        node = *at = release(tree, &h);
        if (!survived_expand(tree)) return -1;
        if (!in_range(tree, node)) return 0;  // the callback removed it
        n = &tree->nodes[node];
        if (!n->has_children) {
            n->expandable = 0;
            n->expanded = 0;
            return 0;
        }
    } else if (!n->has_children && !n->expandable) {
        return 0;
    }
    n->expanded = 1;
    return 1;
}

// false when an expand callback freed the tree; *NODE as for open_node
static bool toggle(N_GUI_TREE *tree, int *node) {
    N_GUI_TREE_NODE &n = tree->nodes[*node];
    if (!n.has_children && !n.expandable) return true;
    if (n.expanded)
        n.expanded = 0;
    else if (open_node(tree, node) < 0)
        return false;
    n_gui_tree_rebuild(tree);
    return true;
}

void n_gui_tree_toggle_expand(N_GUI_TREE *tree, int node) {
    if (in_range(tree, node)) (void)toggle(tree, &node);
}

void n_gui_tree_expand(N_GUI_TREE *tree, int node) {
    if (!in_range(tree, node) || tree->nodes[node].expanded) return;
    if (open_node(tree, &node) > 0) n_gui_tree_rebuild(tree);
}

void n_gui_tree_set_expandable(N_GUI_TREE *tree, int node, int flag) {
    if (!in_range(tree, node)) return;
    tree->nodes[node].expandable = flag != 0;
    n_gui_tree_rebuild(tree);
}

void n_gui_tree_set_label(N_GUI_TREE *tree, int node, const char *label) {
    if (!in_range(tree, node) || !label) return;
    n_gui_copy_text(tree->nodes[node].label, sizeof tree->nodes[node].label, label, 0);
    n_gui_tree_rebuild(tree);
}

int n_gui_tree_get_selection(N_GUI_TREE *tree) {
    if (!tree) return -1;
    const int row = n_gui_listbox_get_selected(tree->ctx, tree->listbox_id);
    return row >= 0 && row < tree->row_count ? tree->row_nodes[row] : -1;
}

void n_gui_tree_set_selection(N_GUI_TREE *tree, int node) {
    if (!in_range(tree, node)) return;
    for (int p = tree->nodes[node].parent, steps = 0; p >= 0 && steps < N_GUI_TREE_NODES_MAX;
         p = tree->nodes[p].parent, steps++)
        tree->nodes[p].expanded = 1;
    n_gui_tree_rebuild(tree);
    for (int r = 0; r < tree->row_count; r++)
        if (tree->row_nodes[r] == node) {
            n_gui_listbox_set_selected(tree->ctx, tree->listbox_id, r, 1);
            n_gui_listbox_set_scroll_offset(tree->ctx, tree->listbox_id, r);
            break;
        }
}

int n_gui_tree_find_by_user_data(N_GUI_TREE *tree, const void *pointer) {
    if (!tree || !pointer) return -1;
    for (int i = 0; i < tree->node_count; i++)
        if (tree->nodes[i].user_data == pointer) return i;
    return -1;
}

void n_gui_tree_remove_node(N_GUI_TREE *tree, int node) {
    if (!in_range(tree, node)) return;
    const int count = tree->node_count;
    std::vector<char> gone(static_cast<size_t>(count), 0);
    gone[static_cast<size_t>(node)] = 1;
    // children follow their parents, so one pass in index order marks every
    // descendant; the loop repeats only for records that break that order
    for (bool changed = true; changed;) {
        changed = false;
        for (int i = 0; i < count; i++) {
            const int p = tree->nodes[i].parent;
            if (!gone[static_cast<size_t>(i)] && p >= 0 && p < count && gone[static_cast<size_t>(p)]) {
                gone[static_cast<size_t>(i)] = 1;
                changed = true;
            }
        }
    }
    std::vector<int> renumber(static_cast<size_t>(count), -1);
    int kept = 0;
    for (int i = 0; i < count; i++)
        if (!gone[static_cast<size_t>(i)]) renumber[static_cast<size_t>(i)] = kept++;
    for (int i = 0; i < count; i++) {
        const int to = renumber[static_cast<size_t>(i)];
        if (to < 0) continue;
        if (to != i) tree->nodes[to] = tree->nodes[i];
        const int p = tree->nodes[to].parent;
        tree->nodes[to].parent = p >= 0 && p < count ? renumber[static_cast<size_t>(p)] : -1;
    }
    tree->node_count = kept;
    // the rebuild finds the selected node through the rows as they were:
    // renumber them too, or the selection would land on whatever node now
    // has the old number
    for (int r = 0; r < tree->row_count; r++) {
        const int old = tree->row_nodes[r];
        tree->row_nodes[r] = old >= 0 && old < count ? renumber[static_cast<size_t>(old)] : -1;
    }
    renumber_kept(tree, &renumber);
    for (int i = 0; i < kept; i++) tree->nodes[i].has_children = 0;
    for (int i = 0; i < kept; i++)
        if (tree->nodes[i].parent >= 0) tree->nodes[tree->nodes[i].parent].has_children = 1;
    n_gui_tree_rebuild(tree);
}

int n_gui_tree_node_path(N_GUI_TREE *tree, int node, char *out, size_t size) {
    if (!in_range(tree, node) || !out || size == 0) return -1;
    int chain[N_GUI_TREE_NODES_MAX];
    int depth = 0;
    for (int n = node; n >= 0 && n < tree->node_count && depth < N_GUI_TREE_NODES_MAX; n = tree->nodes[n].parent)
        chain[depth++] = n;
    out[0] = '\0';
    size_t used = 0;
    for (int k = depth - 1; k >= 0; k--) {
        const char *label = tree->nodes[chain[k]].label;
        const size_t len = strnlen(label, sizeof tree->nodes[0].label);
        const size_t sep = k == depth - 1 ? 0 : 1;
        if (used + sep + len + 1 > size) return -1;
        if (sep) out[used++] = N_GUI_TREE_PATH_SEP;
        memcpy(out + used, label, len);
        used += len;
        out[used] = '\0';
    }
    return 0;
}

int n_gui_tree_find_by_path(N_GUI_TREE *tree, const char *path) {
    if (!tree || !path) return -1;
    char buf[N_GUI_TREE_PATH_MAX];
    for (int i = 0; i < tree->node_count; i++)
        if (n_gui_tree_node_path(tree, i, buf, sizeof buf) == 0 && strcmp(buf, path) == 0) return i;
    return -1;
}

void n_gui_tree_set_expand_callback(N_GUI_TREE *tree, N_GUI_TREE_EXPAND_CB callback, void *user_data) {
    if (!tree) return;
    tree->on_expand = callback;
    tree->expand_user_data = user_data;
}

void n_gui_tree_set_on_drop(N_GUI_TREE *tree, N_GUI_TREE_DROP_CB callback, void *user_data) {
    if (!tree) return;
    tree->on_drop = callback;
    tree->drop_user_data = user_data;
    tree->drag_source = tree->pressed_node = tree->drop_target = -1;
    tree->dragging = 0;
}

/* ---- saved state ---- */

int n_gui_tree_state_save(N_GUI_TREE *tree, N_GUI_TREE_STATE *state) {
    if (!tree || !state) return -1;
    memset(state, 0, sizeof *state);
    char buf[N_GUI_TREE_PATH_MAX];
    for (int i = 0; i < tree->node_count && state->expanded_count < N_GUI_TREE_STATE_PATHS; i++) {
        if (!tree->nodes[i].expanded || n_gui_tree_node_path(tree, i, buf, sizeof buf) != 0) continue;
        char *copy = strdup(buf);
        if (copy) state->expanded[state->expanded_count++] = copy;
    }
    const int sel = n_gui_tree_get_selection(tree);
    if (sel >= 0 && n_gui_tree_node_path(tree, sel, buf, sizeof buf) == 0) state->selected = strdup(buf);
    state->scroll_offset = n_gui_listbox_get_scroll_offset(tree->ctx, tree->listbox_id);
    state->h_scroll = n_gui_listbox_get_h_scroll(tree->ctx, tree->listbox_id);
    return 0;
}

// An apply asks the expand callback at most this often: each node is asked
// once, but a callback that replaces the node it was asked for with a fresh
// one of the same path would otherwise be asked for ever.
constexpr unsigned N_GUI_TREE_APPLY_ASKS_MAX = N_GUI_TREE_NODES_MAX;

// The paths a state record holds: its count as the record's array allows (a
// record the caller filled may claim more).
static int paths_in(const N_GUI_TREE_STATE *state) {
    return std::clamp(state->expanded_count, 0, N_GUI_TREE_STATE_PATHS);
}

void n_gui_tree_state_apply(N_GUI_TREE *tree, const N_GUI_TREE_STATE *state) {
    if (!tree || !state) return;
    char buf[N_GUI_TREE_PATH_MAX];
    const int paths = paths_in(state);
    const unsigned asked_before = tree->expand_calls;
    for (bool opened = true; opened;) {
        opened = false;
        for (int i = 0; i < tree->node_count && tree->expand_calls - asked_before < N_GUI_TREE_APPLY_ASKS_MAX;
             i++) {  // expand callbacks may add nodes
            if (tree->nodes[i].expanded || n_gui_tree_node_path(tree, i, buf, sizeof buf) != 0) continue;
            for (int k = 0; k < paths; k++)
                if (state->expanded[k] && strcmp(state->expanded[k], buf) == 0) {
                    int at = i;
                    const int r = open_node(tree, &at);
                    if (r < 0) return;  // the callback freed the tree
                    if (r > 0) opened = true;
                    break;
                }
        }
    }
    n_gui_tree_rebuild(tree);
    if (state->selected) {
        const int node = n_gui_tree_find_by_path(tree, state->selected);
        for (int r = 0; node >= 0 && r < tree->row_count; r++)
            if (tree->row_nodes[r] == node) {
                n_gui_listbox_set_selected(tree->ctx, tree->listbox_id, r, 1);
                break;
            }
    }
    n_gui_listbox_set_scroll_offset(tree->ctx, tree->listbox_id, state->scroll_offset);
    n_gui_listbox_set_h_scroll(tree->ctx, tree->listbox_id, state->h_scroll > 0 ? state->h_scroll : 0);
    n_gui_mark_dirty(tree->ctx);
}

void n_gui_tree_state_free(N_GUI_TREE_STATE *state) {
    if (!state) return;
    for (int k = 0, paths = paths_in(state); k < paths; k++) {
        free(state->expanded[k]);
        state->expanded[k] = nullptr;
    }
    state->expanded_count = 0;
    free(state->selected);
    state->selected = nullptr;
}

void n_gui_tree_free(N_GUI_TREE **tree) {
    if (!tree || !*tree) return;
    _n_gui_unhook((*tree)->ctx, (*tree)->listbox_id, *tree);
    // from inside an expand callback the code that called it still reads
    // the record: it goes when the outermost of them returns
    if ((*tree)->in_expand > 0)
        (*tree)->free_pending = 1;
    else
        free(*tree);
    *tree = nullptr;
}

void _n_gui_tree_listbox_selected(int, int row, int selected, void *user_data) {
    auto *tree = static_cast<N_GUI_TREE *>(user_data);
    if (!tree || !selected || row < 0 || row >= tree->row_count) return;
    int node = tree->row_nodes[row];
    if (!in_range(tree, node)) return;
    if (tree->nodes[node].has_children || tree->nodes[node].expandable) {
        if (!toggle(tree, &node)) return;   // its expand callback freed the tree
        if (!in_range(tree, node)) return;  // or removed the node
    }
    if (tree->on_select) tree->on_select(node, tree->nodes[node].user_data);
}

/* ---- drag and drop ---- */

// NODE is ROOT or lies below it.
static bool in_subtree(const N_GUI_TREE *tree, int node, int root) {
    for (int n = node, steps = 0; in_range(tree, n) && steps <= N_GUI_TREE_NODES_MAX; n = tree->nodes[n].parent, steps++)
        if (n == root) return true;
    return false;
}

namespace {
struct ListGeom {
    float x, y, w, h, row_h, inner_w, inset;
    int first;
};
}  // namespace

static bool list_geom(N_GUI_TREE *tree, ListGeom *g) {
    N_GUI_WIDGET *wgt = n_gui_get_widget(tree->ctx, tree->listbox_id);
    if (!wgt || wgt->kind != N_GUI_TYPE_LISTBOX) return false;
    if (!n_gui_widget_screen_rect(tree->ctx, tree->listbox_id, &g->x, &g->y, &g->w, &g->h)) return false;
    const auto *ld = static_cast<const N_GUI_LISTBOX_DATA *>(wgt->data);
    // the rows as the list box draws and hits them, so the thirds of a row
    // the pointer picks are the thirds the user sees
    g->row_h = ngui_row_h(tree->ctx, wgt, ld->item_height);
    if (!(g->row_h > 0)) g->row_h = 20;
    g->first = ld->scroll_offset;
    g->inner_w = g->w;
    if (static_cast<float>(ld->count) * g->row_h > g->h) g->inner_w -= tree->ctx->style.scrollbar_size;
    g->inset = tree->ctx->style.item_selection_inset;
    return true;
}

void n_gui_tree_tick(N_GUI_TREE *tree) {
    if (!tree || !tree->on_drop) return;
    N_GUI_CTX *ctx = tree->ctx;
    const float mx = static_cast<float>(ctx->mouse_x), my = static_cast<float>(ctx->mouse_y);
    const int down = ctx->defer_cursor ? 1 : 0;
    const int was = tree->prev_button;
    tree->prev_button = down;
    const bool press = down && !was, release = !down && was;
    ListGeom g{};
    int hover = -1, position = 1;
    if (list_geom(tree, &g) && mx >= g.x && mx < g.x + g.w && my >= g.y && my < g.y + g.h) {
        const float off = my - g.y;
        const int row = g.first + static_cast<int>(off / g.row_h);
        if (row >= 0 && row < tree->row_count && in_range(tree, tree->row_nodes[row])) {
            hover = tree->row_nodes[row];
            const float in_row = off - static_cast<float>(row - g.first) * g.row_h;
            position = in_row < 0.4f * g.row_h ? 0 : in_row > 0.6f * g.row_h ? 2 : 1;
        }
    }
    if (press) {
        tree->dragging = 0;
        tree->drag_source = tree->drop_target = -1;
        tree->pressed_node = hover;
        if (hover < 0) return;
        tree->press_x = mx;
        tree->press_y = my;
        return;
    }
    if (down && tree->pressed_node >= 0) {
        if (!tree->dragging) {
            const float dx = mx - tree->press_x, dy = my - tree->press_y;
            if (dx * dx + dy * dy >= 16) {
                tree->dragging = 1;
                tree->drag_source = tree->pressed_node;
            }
        }
        if (tree->dragging) {
            // a node cannot go before, onto or after itself or one of its
            // own descendants: no mark there, and no drop
            if (in_subtree(tree, hover, tree->drag_source)) hover = -1;
            tree->drop_target = hover;
            tree->drop_position = hover >= 0 ? position : 1;
            n_gui_mark_dirty(ctx);
        }
    }
    if (release) {
        const int source = tree->drag_source, target = tree->drop_target, where = tree->drop_position;
        const bool drop = tree->dragging && in_range(tree, source) && in_range(tree, target) &&
                          !in_subtree(tree, target, source);
        tree->drag_source = tree->pressed_node = tree->drop_target = -1;
        tree->dragging = 0;
        n_gui_mark_dirty(ctx);
        // last: the application may rebuild or free the tree in it
        if (drop) tree->on_drop(source, target, where, tree->drop_user_data);
    }
}

void n_gui_tree_draw_overlay(N_GUI_TREE *tree) {
    if (!tree || !tree->dragging || !in_range(tree, tree->drop_target)) return;
    ListGeom g{};
    if (!list_geom(tree, &g)) return;
    int row = -1;
    for (int r = 0; r < tree->row_count; r++)
        if (tree->row_nodes[r] == tree->drop_target) {
            row = r;
            break;
        }
    if (row < g.first) return;
    const float top = g.y + static_cast<float>(row - g.first) * g.row_h, bottom = top + g.row_h;
    if (bottom > g.y + g.h) return;
    const N_GUI_WIDGET *wgt = n_gui_get_widget(tree->ctx, tree->listbox_id);
    const ALLEGRO_COLOR c = wgt ? wgt->theme.border_active : tree->ctx->default_theme.border_active;
    const float left = g.x + g.inset, right = g.x + g.inner_w - g.inset;
    if (tree->drop_position == 1)
        al_draw_rectangle(left + 1, top + 1, right - 1, bottom - 1, c, 2);
    else {
        const float ly = tree->drop_position == 0 ? top : bottom;
        al_draw_line(left, ly, right, ly, c, 2);
    }
}
