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
    // the table's own settings
    int slot_count;  // slots whose widgets exist
    float row_height, margin, header_height;
    float design_w, design_h;  // the window at creation; sizes scale from it
    int key_label, value_label, description_label, on_label;
    int add_button;
    void (*on_remove)(int slot, void *user_data);
    void *user_data;
    int show_value, show_description, show_enabled;
    int row_actions;
    char *key_placeholder, *value_placeholder;  // owned
    float top_offset;
    float fractions[3];
    int fraction_count;
    int divider_a, divider_b;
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

// A node number the tree's own code keeps across a callback (linked from
// N_GUI_TREE::held while the callback runs): a removal the callback makes
// renumbers it, and sets it to -1 when its node went.
struct N_GUI_TREE_HELD {
    int node;
    N_GUI_TREE_HELD *next;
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
    // the tree's own settings
    void (*on_select)(int node, void *user_data);
    void *select_user_data;
    void (*on_expand)(int node, void *user_data);  // asked once per lazily expandable node
    void *expand_user_data;
    void (*on_drop)(int source, int target, int position, void *user_data);
    void *drop_user_data;
    int drag_source, pressed_node, drop_target;
    int drop_position;  // 0 before, 1 onto, 2 after the target
    int dragging;       // the pointer went 4 pixels from the press
    float press_x, press_y;
    int prev_button;
    int defer_rebuild;  // adds leave the rows alone until n_gui_tree_rebuild
    N_GUI_TREE_HELD *held;
    unsigned expand_calls;  // the expand callback was asked this often in all
    int in_expand;          // expand callbacks running now
    int free_pending;       // freed by one of them: the outermost frees it on return
};

void          _json_add_color(cJSON *object, const char *name, ALLEGRO_COLOR color);  // [r, g, b, a] after the members there
ALLEGRO_COLOR _json_get_color(const cJSON *object, const char *name, ALLEGRO_COLOR fallback);  // fallback unless an array of 4+
void          _n_gui_kv_content_put(N_GUI_KVTABLE *table, int row, const N_GUI_KV_CONTENT *content);
void          _n_gui_tree_emit(N_GUI_TREE *tree, int parent);  // the rows under PARENT, depth first
void          n_gui_tree_rebuild(N_GUI_TREE *tree);            // keeps the selected node and the scroll
// Places a widget of WINDOW and keeps its rectangle as fractions of the
// window, so adaptive resizing keeps it where the compound widget put it.
void          _n_gui_place(N_GUI_CTX *ctx, int window_id, int widget_id, float x, float y, float w, float h);
// Takes the callback off a button, list box or split pane that would hand
// RECORD to it: a compound widget's record is freed while its widgets stay
// in the window, and a later click must not reach the freed record.
void          _n_gui_unhook(N_GUI_CTX *ctx, int widget_id, const void *record);
