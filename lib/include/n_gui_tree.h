// Tree over a single-selection list box: nodes in index order (a child
// always after its parent), rows rebuilt from the expanded nodes, lazily
// filled nodes, label paths, saved expansion and selection, drag and drop.
// The record is in n_gui_rowcolor.h beside the row emitter it shares.
// Callbacks may add, remove and clear nodes, and free the tree; a drop is
// never offered onto the dragged node or anything below it.
#pragma once

#include "n_gui_rowcolor.h"

constexpr int N_GUI_TREE_STATE_PATHS = 512;
constexpr size_t N_GUI_TREE_PATH_MAX = 1024;  // terminator included
constexpr char N_GUI_TREE_PATH_SEP = 0x1F;

using N_GUI_TREE_SELECT_CB = void (*)(int node, void *user_data);
using N_GUI_TREE_EXPAND_CB = void (*)(int node, void *user_data);
using N_GUI_TREE_DROP_CB = void (*)(int source, int target, int position, void *user_data);

// Expansion, selection and scroll as label paths; the strings are owned.
struct N_GUI_TREE_STATE {
    char *expanded[N_GUI_TREE_STATE_PATHS];
    int expanded_count;
    char *selected;  // none when nothing was selected
    int scroll_offset;
    float h_scroll;
};

[[nodiscard]] N_GUI_TREE *n_gui_tree_create(N_GUI_CTX *ctx, int window_id, N_GUI_TREE_SELECT_CB on_select,
                                            void *user_data, float x, float y, float w, float h);
int  n_gui_tree_add_node(N_GUI_TREE *tree, const char *label, int parent, void *user_data);  // index, -1
void n_gui_tree_clear(N_GUI_TREE *tree);
void n_gui_tree_remove_node(N_GUI_TREE *tree, int node);  // with its subtree; later nodes renumbered
void n_gui_tree_set_label(N_GUI_TREE *tree, int node, const char *label);
void n_gui_tree_set_expandable(N_GUI_TREE *tree, int node, int flag);
void n_gui_tree_toggle_expand(N_GUI_TREE *tree, int node);
void n_gui_tree_expand(N_GUI_TREE *tree, int node);
int  n_gui_tree_get_selection(N_GUI_TREE *tree);
void n_gui_tree_set_selection(N_GUI_TREE *tree, int node);
int  n_gui_tree_find_by_user_data(N_GUI_TREE *tree, const void *pointer);
int  n_gui_tree_node_path(N_GUI_TREE *tree, int node, char *out, size_t size);  // 0, -1
int  n_gui_tree_find_by_path(N_GUI_TREE *tree, const char *path);
void n_gui_tree_set_expand_callback(N_GUI_TREE *tree, N_GUI_TREE_EXPAND_CB callback, void *user_data);
void n_gui_tree_set_on_drop(N_GUI_TREE *tree, N_GUI_TREE_DROP_CB callback, void *user_data);
int  n_gui_tree_state_save(N_GUI_TREE *tree, N_GUI_TREE_STATE *state);  // 0, -1
void n_gui_tree_state_apply(N_GUI_TREE *tree, const N_GUI_TREE_STATE *state);
void n_gui_tree_state_free(N_GUI_TREE_STATE *state);
void n_gui_tree_tick(N_GUI_TREE *tree);          // once a frame after the events: drag and drop
void n_gui_tree_draw_overlay(N_GUI_TREE *tree);  // after the toolkit drew: the drop mark
void n_gui_tree_free(N_GUI_TREE **tree);
void _n_gui_tree_listbox_selected(int widget_id, int row, int selected, void *tree);

// Filling a large tree: while deferred, adding a node leaves the rows as they
// are, so N adds cost N appends instead of N rebuilds; turning it off
// rebuilds once.
void n_gui_tree_set_deferred(N_GUI_TREE *tree, int on);
