// Small routines the theme file and the compound widgets (key-value table,
// tree) share: one colour as a JSON array of four 0..255 numbers, one
// key-value row's content put into its widgets, and a tree's nodes turned
// into the rows of the list box that shows it. The records below hold the
// fields these routines use; the compound widgets' own settings follow them.
// The underscore routines are the toolkit's own; n_gui_tree_rebuild is public.
#pragma once

#include "n_gui.h"

#include <cJSON.h>

constexpr int N_GUI_KV_ROWS_MAX = 128;
constexpr int N_GUI_TREE_NODES_MAX = 2048;
constexpr int N_GUI_TREE_INDENT_MAX = 62;  // spaces; depth 31 and deeper all get this many

// One key-value row's content; the texts are the holder's (none reads as "").
struct N_GUI_KV_CONTENT {
    char *key;
    char *value;
    char *description;
    int checked;
};

// The widgets of one key-value row, by id; in_use 0 is a free slot whose
// widgets are kept for reuse.
struct N_GUI_KV_ROW {
    int key_id, value_id, description_id, check_id;
    int remove_id, up_id, down_id, duplicate_id;
    int in_use;
};

struct N_GUI_KVTABLE {
    N_GUI_CTX *ctx;
    int window_id;
    N_GUI_KV_ROW rows[N_GUI_KV_ROWS_MAX];
    int row_count;  // 0 .. N_GUI_KV_ROWS_MAX
};

struct N_GUI_TREE_NODE {
    char label[N_GUI_ITEM_TEXT_MAX];
    int parent;            // node index, -1 at the top level
    int expanded;
    int depth;             // the parent's + 1
    int has_children;
    void *user_data;       // the application's
    int expandable;        // children may still come on the first expansion
    int expand_requested;
};

// A node is named by its index in nodes; row_nodes[r] is the node list row r
// shows, as of the last rebuild.
struct N_GUI_TREE {
    N_GUI_CTX *ctx;
    int listbox_id;  // single selection
    int window_id;
    N_GUI_TREE_NODE nodes[N_GUI_TREE_NODES_MAX];
    int node_count;
    int row_nodes[N_GUI_TREE_NODES_MAX];
    int row_count;
};

void          _json_add_color(cJSON *object, const char *name, ALLEGRO_COLOR color);  // [r, g, b, a] after the members there
ALLEGRO_COLOR _json_get_color(const cJSON *object, const char *name, ALLEGRO_COLOR fallback);  // fallback unless an array of 4+
void          _n_gui_kv_content_put(N_GUI_KVTABLE *table, int row, const N_GUI_KV_CONTENT *content);
void          _n_gui_tree_emit(N_GUI_TREE *tree, int parent);  // the rows under PARENT, depth first
void          n_gui_tree_rebuild(N_GUI_TREE *tree);            // keeps the selected node and the scroll
