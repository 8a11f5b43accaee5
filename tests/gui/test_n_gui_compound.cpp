// The compound widgets without a display: tab strip, tree, key-value table
// and section list on a form window, driven through their own functions and
// the callbacks their widgets call when clicked. What the user does with a
// real pointer is in test_n_gui_compound_x.cpp.
#include "gui_bench.h"
#include "n_gui.h"
#include "n_gui_kinds.h"
#include "n_gui_kvtable.h"
#include "n_gui_sections.h"
#include "n_gui_tabs.h"
#include "n_gui_tree.h"
#include "qv_test_support.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace qvgui;

namespace {

struct Compound : GuiForm {};

// PREFIX and a number (g++ 12 warns falsely on a literal + std::string)
std::string named(const char *prefix, int n) {
    // 96 bytes hold every prefix used here with its number; snprintf would cut a longer result to
    // fit rather than write past the buffer.
    char b[96];
    snprintf(b, sizeof b, "%s%d", prefix, n);
    return b;
}

/* ---- tab strip ---- */

struct TabLog {
    // Tab indices handed to on_tab, in the order the callbacks ran.
    std::vector<int> changes;
};
// The user pointer must be a TabLog; every callback the strip makes is appended, so the test can
// count them as well as read their order.
void on_tab(int index, void *ud) { static_cast<TabLog *>(ud)->changes.push_back(index); }

TEST_F(Compound, TabStripHoldsSixteenTabsAndTiesContentWindows) {
    TabLog log;
    // The strip starts at x 10, y 5 and each tab is 40 wide and 20 high, as the position checks
    // below work out.
    N_GUI_TAB_PANEL *p = n_gui_tab_create(c(), win, on_tab, &log, 10, 5, 40, 20);
    ASSERT_NE(p, nullptr);
    // With no tabs yet there is nothing to be active, so -1 comes back.
    EXPECT_EQ(n_gui_tab_get_active(p), -1);
    for (int i = 0; i < N_GUI_TABS_MAX; i++) ASSERT_EQ(n_gui_tab_add(p, named("T", i).c_str()), i);
    // The last tab button's widget id, so one past it is the id a seventeenth button would have
    // taken if one had been made.
    const int widgets_before = p->tab_ids[15];
    EXPECT_EQ(n_gui_tab_add(p, "seventeenth"), -1);
    EXPECT_EQ(p->count, 16);
    EXPECT_EQ(n_gui_get_widget(c(), widgets_before + 1), nullptr) << "a refused tab leaves no button behind";
    // A null label is refused in the same way as a tab past the limit.
    EXPECT_EQ(n_gui_tab_add(p, nullptr), -1);
    // only the first is toggled, and it is active, before any content window is open
    EXPECT_EQ(n_gui_tab_get_active(p), 0);
    for (int i = 0; i < 16; i++) EXPECT_EQ(n_gui_button_is_toggled(c(), p->tab_ids[i]), i == 0) << i;
    // Tab i sits at the strip's x plus i times the tab width: 10 + 3 × 40 = 130.
    EXPECT_EQ(get(p->tab_ids[3])->x, 10 + 3 * 40);

    const int pages[3] = {n_gui_add_window(c(), "page 0", 0, 0, 50, 50), n_gui_add_window(c(), "page 1", 0, 0, 50, 50),
                          n_gui_add_window(c(), "page 2", 0, 0, 50, 50)};
    for (int i = 0; i < 3; i++) n_gui_tab_set_content_window(p, i, pages[i]);
    // Tab 16 is one past the last index.
    n_gui_tab_set_content_window(p, 16, pages[0]);  // out of range: ignored
    // The chosen tab's content window is opened and the other tabs' windows are closed.
    n_gui_tab_set_active(p, 1);
    EXPECT_TRUE(log.changes.empty()) << "set_active makes no callback";
    for (int i = 0; i < 3; i++) EXPECT_EQ(n_gui_window_is_open(c(), pages[i]), i == 1) << i;
    // a click on tab 2, then on it again: the window is re-opened and the callback runs twice
    _n_gui_tab_button_clicked(p->tab_ids[2], p);
    // Closing tab 2's page by hand between the two clicks shows that a click on the tab that is
    // already active opens its window again.
    n_gui_close_window(c(), pages[2]);
    _n_gui_tab_button_clicked(p->tab_ids[2], p);
    EXPECT_TRUE(n_gui_window_is_open(c(), pages[2]));
    EXPECT_FALSE(n_gui_window_is_open(c(), pages[1]));
    EXPECT_EQ(log.changes, (std::vector<int>{2, 2}));
    _n_gui_tab_button_clicked(12345, p);  // no tab's button
    EXPECT_EQ(log.changes.size(), 2u);
    // An index past the tab count is ignored, so tab 2 stays active.
    n_gui_tab_set_active(p, 99);
    EXPECT_EQ(n_gui_tab_get_active(p), 2);

    // relayout: a width of 0 keeps the old width, the height is taken
    n_gui_tab_relayout(p, 100, 50, 0, 30);
    // 100 + 2 × 40 = 180; the width stays 40 and the height 30 comes from the call.
    EXPECT_EQ(get(p->tab_ids[2])->x, 100 + 2 * 40);
    EXPECT_EQ(get(p->tab_ids[2])->w, 40);
    EXPECT_EQ(get(p->tab_ids[2])->h, 30);
    // The x kept for resizing is a fraction of the 600-pixel width: 100 / 600 ≈ 0.1667.
    EXPECT_FLOAT_EQ(get(p->tab_ids[0])->norm_x, 100.0f / 600);
    // a careless caller's far-off strip: the fractions kept for resizing come
    // from the rectangle as held, within the drawing range
    n_gui_tab_relayout(p, 1e30f, -1e30f, 3e38f, 30);
    // Scaled back to pixels, each stored fraction stays within ±1048576 (2^20), although the strip
    // was asked for 1e30 and 3e38.
    EXPECT_LE(get(p->tab_ids[2])->norm_x * 600, 1048576.0f);
    EXPECT_GE(get(p->tab_ids[2])->norm_y * 400, -1048576.0f);
    EXPECT_LE(get(p->tab_ids[2])->norm_w * 600, 1048576.0f);
    // A sane layout is put back before the strip is freed.
    n_gui_tab_relayout(p, 100, 50, 40, 30);
    // Freeing takes the address of the pointer and sets it to null.
    n_gui_tab_free(&p);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(n_gui_tab_get_active(nullptr), -1);
    // Without the first argument nothing is created.
    EXPECT_EQ(n_gui_tab_create(nullptr, win, nullptr, nullptr, 0, 0, 1, 1), nullptr);
}

TEST_F(Compound, AContentWindowTwoTabsShareIsOpenWhicheverIsChosen) {
    // A strip with no callback: only the opening and closing of windows is checked here.
    N_GUI_TAB_PANEL *p = n_gui_tab_create(c(), win, nullptr, nullptr, 0, 0, 40, 20);
    for (const char *l : {"a", "b", "c"}) n_gui_tab_add(p, l);
    const int shared = n_gui_add_window(c(), "shared", 0, 0, 50, 50), own = n_gui_add_window(c(), "own", 0, 0, 50, 50);
    n_gui_tab_set_content_window(p, 0, shared);
    n_gui_tab_set_content_window(p, 1, shared);
    n_gui_tab_set_content_window(p, 2, own);
    // The last 0 checks that the shared window opens again after tab 2 had closed it.
    for (int tab : {0, 1, 2, 0}) {
        n_gui_tab_set_active(p, tab);
        EXPECT_EQ(n_gui_window_is_open(c(), shared), tab < 2) << tab;
        EXPECT_EQ(n_gui_window_is_open(c(), own), tab == 2) << tab;
    }
    n_gui_tab_free(&p);
}

/* ---- tree ---- */

struct TreeLog {
    // The tree on_expand adds children to; the test sets it after the tree is created.
    N_GUI_TREE *tree = nullptr;
    std::vector<int> asked, selected;
    // How many children each ask adds; 0 makes the asked node turn out empty.
    int children_per_ask = 2;
};
// Records the asked node, then adds children_per_ask children named "child 0", "child 1"… under it
// from inside the callback.
void on_expand(int node, void *ud) {
    auto *l = static_cast<TreeLog *>(ud);
    l->asked.push_back(node);
    for (int i = 0; i < l->children_per_ask; i++)
        n_gui_tree_add_node(l->tree, named("child ", i).c_str(), node, nullptr);
}

// The tree's rows as its list box shows them. A row starts with two spaces per depth level, then
// "> " for a closed node that can open, "v " for an open one, or two spaces for a leaf.
std::vector<std::string> rows(N_GUI_CTX *c, const N_GUI_TREE *t) {
    std::vector<std::string> out;
    for (int i = 0; i < n_gui_listbox_get_count(c, t->listbox_id); i++) out.push_back(n_gui_listbox_get_item_text(c, t->listbox_id, i));
    return out;
}

TEST_F(Compound, TreeRefusesBadParentsAndTheNodeAfterTheLast) {
    N_GUI_TREE *t = n_gui_tree_create(c(), win, nullptr, nullptr, 0, 0, 300, 300);
    ASSERT_NE(t, nullptr);
    // With no nodes, parent 0 equals the node count and is refused.
    EXPECT_EQ(n_gui_tree_add_node(t, "orphan", 0, nullptr), -1) << "parent equal to the count";
    EXPECT_EQ(n_gui_tree_add_node(t, "root", -1, nullptr), 0);
    // Parents below -1, and parents at or above the node count, are refused.
    for (int bad : {-2, -100, 1, 5}) EXPECT_EQ(n_gui_tree_add_node(t, "x", bad, nullptr), -1) << bad;
    EXPECT_EQ(n_gui_tree_add_node(t, nullptr, -1, nullptr), -1);
    EXPECT_EQ(t->node_count, 1);
    // While the tree is deferred, the rows are not rebuilt after each add.
    n_gui_tree_set_deferred(t, 1);
    // Builds a chain in which each node hangs under the one before it, for N_GUI_TREE_NODES_MAX
    // nodes in all (2048, as the "2049th" shows).
    for (int i = 1; i < N_GUI_TREE_NODES_MAX; i++) ASSERT_EQ(n_gui_tree_add_node(t, "n", i - 1, nullptr), i);
    EXPECT_EQ(n_gui_tree_add_node(t, "2049th", -1, nullptr), -1);
    // The list box still holds the single row it had before deferral was turned on.
    EXPECT_EQ(n_gui_listbox_get_count(c(), t->listbox_id), 1) << "deferred: the rows were not rebuilt";
    // Turning deferral off rebuilds the rows; the chain is closed, so only its root shows.
    n_gui_tree_set_deferred(t, 0);
    EXPECT_EQ(rows(c(), t), (std::vector<std::string>{"> root"}));
    // the deepest node selected: its 2,047 ancestors open, one row each, the
    // indent held at its cap
    n_gui_tree_set_selection(t, N_GUI_TREE_NODES_MAX - 1);
    // Every node in the chain now has one row.
    ASSERT_EQ(n_gui_listbox_get_count(c(), t->listbox_id), N_GUI_TREE_NODES_MAX);
    // The last row's indent is N_GUI_TREE_INDENT_MAX spaces rather than two per level, followed by
    // the two-space leaf mark.
    EXPECT_EQ(rows(c(), t).back(), std::string(N_GUI_TREE_INDENT_MAX, ' ') + "  n");
    EXPECT_EQ(n_gui_tree_get_selection(t), N_GUI_TREE_NODES_MAX - 1);
    n_gui_tree_free(&t);
}

TEST_F(Compound, ALazyNodeIsAskedOnceAndAnEmptyOneBecomesALeaf) {
    TreeLog log;
    N_GUI_TREE *t = n_gui_tree_create(c(), win, nullptr, nullptr, 0, 0, 300, 300);
    // on_expand reaches the tree through the log, so the pointer is set before anything can be
    // asked.
    log.tree = t;
    n_gui_tree_set_expand_callback(t, on_expand, &log);
    const int lazy = n_gui_tree_add_node(t, "lazy", -1, nullptr);
    const int empty = n_gui_tree_add_node(t, "empty", -1, nullptr);
    // A node marked expandable shows "> " although it has no children yet.
    n_gui_tree_set_expandable(t, lazy, 1);
    n_gui_tree_set_expandable(t, empty, 1);
    EXPECT_EQ(rows(c(), t), (std::vector<std::string>{"> lazy", "> empty"}));
    // The first opening asks the callback, and its two children appear one level deeper.
    n_gui_tree_toggle_expand(t, lazy);
    EXPECT_EQ(rows(c(), t), (std::vector<std::string>{"v lazy", "    child 0", "    child 1", "> empty"}));
    // Close, open, then open while already open: the children are only shown again and no second
    // ask is made.
    n_gui_tree_toggle_expand(t, lazy);
    n_gui_tree_toggle_expand(t, lazy);
    n_gui_tree_expand(t, lazy);
    EXPECT_EQ(log.asked, (std::vector<int>{lazy})) << "later toggles only show what it added";
    EXPECT_EQ(rows(c(), t).size(), 4u);
    // From here the callback adds nothing.
    log.children_per_ask = 0;
    // the user's click on the empty node's row asks, finds nothing, makes it a leaf
    _n_gui_tree_listbox_selected(t->listbox_id, 3, 1, t);
    EXPECT_EQ(log.asked, (std::vector<int>{lazy, empty}));
    // The empty node now has the leaf mark and is no longer open.
    EXPECT_EQ(rows(c(), t).back(), "  empty");
    EXPECT_FALSE(t->nodes[empty].expanded);
    n_gui_tree_free(&t);
}

TEST_F(Compound, RemovingANodeTakesItsSubtreeAndRenumbersTheRest) {
    N_GUI_TREE *t = n_gui_tree_create(c(), win, nullptr, nullptr, 0, 0, 300, 300);
    // Each node is given the address of its own element as user data, so a node can be traced
    // after renumbering.
    int data[8];
    // 0 a, 1 b, 2 a/x, 3 b/y, 4 a/x/z, 5 c, 6 b/y/w
    const struct {
        const char *label;
        int parent;
    } nodes[] = {{"a", -1}, {"b", -1}, {"x", 0}, {"y", 1}, {"z", 2}, {"c", -1}, {"w", 3}};
    for (int i = 0; i < 7; i++) ASSERT_EQ(n_gui_tree_add_node(t, nodes[i].label, nodes[i].parent, &data[i]), i);
    n_gui_tree_set_selection(t, 6);  // opens b and y
    // Removing a also takes x and z (0, 2 and 4). b, y, c and w keep their order as 0 to 3, and
    // their parents are renumbered too: y's parent goes from 1 to 0, and w's from 3 to 1.
    n_gui_tree_remove_node(t, 0);
    ASSERT_EQ(t->node_count, 4);
    const char *labels[] = {"b", "y", "c", "w"};
    const int parents[] = {-1, 0, -1, 1};
    for (int i = 0; i < 4; i++) {
        EXPECT_STREQ(t->nodes[i].label, labels[i]);
        EXPECT_EQ(t->nodes[i].parent, parents[i]) << i;
    }
    EXPECT_EQ(n_gui_tree_find_by_user_data(t, &data[6]), 3) << "user data travels with the node";
    EXPECT_EQ(n_gui_tree_find_by_user_data(t, &data[0]), -1);
    // b and y still have children; c never had any.
    EXPECT_TRUE(t->nodes[0].has_children && t->nodes[1].has_children && !t->nodes[2].has_children);
    EXPECT_EQ(rows(c(), t), (std::vector<std::string>{"v b", "  v y", "      w", "  c"}));
    EXPECT_EQ(n_gui_tree_get_selection(t), 3) << "the selected node keeps its row";
    n_gui_tree_remove_node(t, 1);  // y and w go; c keeps, b loses its children
    EXPECT_EQ(t->node_count, 2);
    EXPECT_FALSE(t->nodes[0].has_children);
    n_gui_tree_free(&t);
}

// Expand and select callbacks that change the tree under the code that
// called them: a careless application removes nodes, the asked one too, or
// clears the whole tree, while a click is being handled.
// The lazy node's user data is the Meddler, so the select callback, handed
// the node's user data, finds it there.
struct Meddler {
    // The tree the act function changes, set once the tree exists.
    N_GUI_TREE *tree = nullptr;
    // asked is filled by meddle_expand and selected by meddle_select.
    std::vector<int> asked, selected;
    // What the expand callback does to the tree once the ask is recorded.
    void (*act)(Meddler *, int node) = nullptr;
};
// Records the node number as it was handed over, then lets the case's act function change the
// tree.
void meddle_expand(int node, void *ud) {
    auto *m = static_cast<Meddler *>(ud);
    m->asked.push_back(node);
    m->act(m, node);
}
// Nodes without user data are ignored, so the log holds selections of the lazy node only.
void meddle_select(int node, void *ud) {
    if (ud) static_cast<Meddler *>(ud)->selected.push_back(node);
}

TEST_F(Compound, CallbacksThatRemoveOrClearNodesLeaveNoStaleNodeNumber) {
    const struct Case {
        const char *what;
        void (*act)(Meddler *, int);
        std::vector<std::string> rows;
        std::vector<int> selected;  // what the select callback was handed
        // The lazy node is index 2 at the time of the click, so by default one ask for node 2 is
        // expected.
        std::vector<int> asked = {2};
    } cases[] = {
        // the lazy node moves from 2 to 1 while it is being opened
        {"a lower node removed, children added to the asked one",
         [](Meddler *m, int) {
             // Removing "first" moves the lazy node from 2 to 1 in the middle of its own ask.
             n_gui_tree_remove_node(m->tree, 0);
             // The node number the callback was handed is now stale, so the lazy node is found
             // again by its user data.
             n_gui_tree_add_node(m->tree, "fetched", n_gui_tree_find_by_user_data(m->tree, m), nullptr);
         },
         {"  second", "v lazy", "    fetched", "  last"}, {1}},
        {"the asked node removed", [](Meddler *m, int node) { n_gui_tree_remove_node(m->tree, node); },
         {"  first", "  second", "  last"}, {}},
        {"the tree cleared", [](Meddler *m, int) { n_gui_tree_clear(m->tree); }, {}, {}},
        {"the tree cleared and filled again",
         [](Meddler *m, int) {
             n_gui_tree_clear(m->tree);
             for (const char *l : {"a", "b", "c", "d"}) n_gui_tree_add_node(m->tree, l, -1, nullptr);
         },
         {"  a", "  b", "  c", "  d"}, {}},
        // re-entrant: the callback opens the node it was asked for itself
        {"the asked node expanded from inside",
         [](Meddler *m, int node) {
             // The child is added first, so the expand made from inside has something to show; the
             // ask is still made only once.
             n_gui_tree_add_node(m->tree, "inner", node, nullptr);
             n_gui_tree_expand(m->tree, node);
         },
         {"  first", "  second", "v lazy", "    inner", "  last"}, {2}},
        // nested: the lazy node's callback opens "last" lazily, and that
        // callback removes the first node, so both open nodes move down one
        {"another lazy node opened from inside, whose callback removes a lower node",
         [](Meddler *m, int node) {
             // The outer ask, for the lazy node: it marks "last" as expandable and opens it, which
             // makes a second, nested ask for node 3.
             if (node == 2) {
                 n_gui_tree_set_expandable(m->tree, 3, 1);
                 n_gui_tree_expand(m->tree, 3);
                 n_gui_tree_add_node(m->tree, "fetched", n_gui_tree_find_by_user_data(m->tree, m), nullptr);
             } else {
                 // The nested ask: removing "first" moves both lazy (2 to 1) and last (3 to 2), so
                 // "last" is found again by its label.
                 n_gui_tree_remove_node(m->tree, 0);
                 n_gui_tree_add_node(m->tree, "inner", n_gui_tree_find_by_path(m->tree, "last"), nullptr);
             }
         },
         {"  second", "v lazy", "    fetched", "v last", "    inner"}, {1}, {2, 3}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Meddler m;
        m.act = k.act;
        // The select callback gets no user pointer of its own, so meddle_select is handed the
        // selected node's user data instead.
        N_GUI_TREE *t = n_gui_tree_create(c(), win, meddle_select, nullptr, 0, 0, 300, 300);
        m.tree = t;
        n_gui_tree_set_expand_callback(t, meddle_expand, &m);
        n_gui_tree_add_node(t, "first", -1, nullptr);
        n_gui_tree_add_node(t, "second", -1, nullptr);
        const int lazy = n_gui_tree_add_node(t, "lazy", -1, &m);
        n_gui_tree_add_node(t, "last", -1, nullptr);
        n_gui_tree_set_expandable(t, lazy, 1);
        // the user's click on the lazy node's row
        _n_gui_tree_listbox_selected(t->listbox_id, 2, 1, t);
        EXPECT_EQ(lazy, 2);
        EXPECT_EQ(m.asked, k.asked);
        EXPECT_EQ(rows(c(), t), k.rows);
        EXPECT_EQ(m.selected, k.selected);
        // Each node within the count still has a non-empty label after the callback's changes.
        for (int i = 0; i < t->node_count; i++) EXPECT_STRNE(t->nodes[i].label, "") << i;
        n_gui_tree_free(&t);
    }
}

// An application that drops its whole tree from an expand callback (say, to
// build a new one): the code that asked still reads the record, so it is
// freed only when the outermost callback returns, and nothing is asked or
// selected after that.
TEST_F(Compound, AnExpandCallbackMayFreeTheTree) {
    const struct Case {
        const char *what;
        // One of four ways to reach the expand callback of the lazy node.
        void (*open)(N_GUI_TREE *t, int lazy);
    } cases[] = {
        {"toggled", [](N_GUI_TREE *t, int lazy) { n_gui_tree_toggle_expand(t, lazy); }},
        {"expanded", [](N_GUI_TREE *t, int lazy) { n_gui_tree_expand(t, lazy); }},
        {"clicked", [](N_GUI_TREE *t, int) { _n_gui_tree_listbox_selected(t->listbox_id, 1, 1, t); }},
        {"a saved state applied",
         [](N_GUI_TREE *t, int) {
             N_GUI_TREE_STATE st{};
             // Heap copies, because n_gui_tree_state_free releases each path. Both paths name
             // expandable nodes, so applying the state would ask both unless the first ask frees
             // the tree.
             st.expanded[0] = strdup("lazy");
             st.expanded[1] = strdup("other");
             st.expanded_count = 2;
             n_gui_tree_state_apply(t, &st);
             n_gui_tree_state_free(&st);
         }},
    };
    // Static, because the callbacks below are lambdas without captures, converted to plain
    // function pointers, and can only reach state with static storage.
    static N_GUI_TREE *held;
    static std::vector<int> asked;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        for (bool nested : {false, true}) {
            SCOPED_TRACE(nested ? "from a second callback inside the first" : "from the first");
            // Any selection after the tree is gone fails the test.
            held = n_gui_tree_create(c(), win, [](int, void *) { ADD_FAILURE() << "selected after the free"; }, nullptr,
                                     0, 0, 300, 300);
            asked.clear();
            n_gui_tree_add_node(held, "root", -1, nullptr);
            const int lazy = n_gui_tree_add_node(held, "lazy", -1, nullptr);
            const int other = n_gui_tree_add_node(held, "other", -1, nullptr);
            n_gui_tree_set_expandable(held, lazy, 1);
            n_gui_tree_set_expandable(held, other, 1);
            // Kept aside because the free sets held to null, and the list box must still be
            // checked afterwards.
            const int list = held->listbox_id;
            // A second copy for open() to use, as held may already be null when open's own code
            // resumes.
            N_GUI_TREE *t = held;
            n_gui_tree_set_expand_callback(
                held,
                nested ? [](int node, void *) {
                    asked.push_back(node);
                    if (asked.size() == 1) n_gui_tree_expand(held, 2);  // the other lazy node
                    else n_gui_tree_free(&held);
                }
                       : [](int node, void *) {
                             asked.push_back(node);
                             n_gui_tree_free(&held);
                         },
                nullptr);
            k.open(t, lazy);
            // n_gui_tree_free has set the static pointer to null.
            EXPECT_EQ(held, nullptr);
            // Once the tree is freed, nothing more is asked: one ask, or two when nested.
            EXPECT_EQ(asked.size(), nested ? 2u : 1u);
            EXPECT_EQ(data<N_GUI_LISTBOX_DATA>(list)->callback, nullptr) << "the list box no longer reaches it";
        }
    }
}

// A drag holds node numbers from the press to the release; nodes removed in
// between must not leave them naming other nodes.
TEST_F(Compound, RemovalsAndClearsRenumberTheDrag) {
    N_GUI_TREE *t = n_gui_tree_create(c(), win, nullptr, nullptr, 0, 0, 300, 300);
    for (const char *l : {"a", "b", "c", "d", "e"}) n_gui_tree_add_node(t, l, -1, nullptr);
    // Sets the fields that a press and a drag would set, with drop position 2 (the line at the
    // row's bottom edge, per the drop-mark test).
    auto drag = [&](int source, int target) {
        t->pressed_node = t->drag_source = source;
        t->drop_target = target;
        t->drop_position = 2;
        t->dragging = 1;
    };
    // d is dragged onto e.
    drag(3, 4);
    n_gui_tree_remove_node(t, 0);
    EXPECT_EQ((std::vector<int>{t->pressed_node, t->drag_source, t->drop_target, t->drop_position, t->dragging}),
              (std::vector<int>{2, 2, 3, 2, 1}))
        << "d and e moved down one";
    // With the target gone, the target becomes -1 and the position becomes 1, while the drag
    // itself goes on.
    n_gui_tree_remove_node(t, 3);  // the target
    EXPECT_EQ((std::vector<int>{t->drag_source, t->drop_target, t->drop_position, t->dragging}),
              (std::vector<int>{2, -1, 1, 1}));
    drag(2, 0);
    // With the source gone, the drag ends: no pressed node and no source.
    n_gui_tree_remove_node(t, 2);  // the source
    EXPECT_EQ((std::vector<int>{t->pressed_node, t->drag_source, t->dragging}), (std::vector<int>{-1, -1, 0}));
    drag(1, 0);
    // A clear ends any drag and drops all of its node numbers.
    n_gui_tree_clear(t);
    EXPECT_EQ((std::vector<int>{t->pressed_node, t->drag_source, t->drop_target, t->dragging}),
              (std::vector<int>{-1, -1, -1, 0}));
    n_gui_tree_free(&t);
}

// An expand callback that fills the node it is asked for and leaves a fresh
// lazy node of the same path behind, dropping the oldest so the tree stays
// small: applying a saved state would ask the fresh one, and so on for ever.
TEST_F(Compound, ApplyingStateEndsWhenTheExpandCallbackKeepsMakingItsNodeAgain) {
    Meddler m;
    // Each ask puts a "kid" under the asked node and a new expandable root "again" at the end,
    // then removes node 0 (and its subtree) once there are more than 8 nodes.
    m.act = [](Meddler *me, int node) {
        if (me->asked.size() > 10000) return;  // the test's own stop, should the tree never stop asking
        n_gui_tree_add_node(me->tree, "kid", node, nullptr);
        n_gui_tree_set_expandable(me->tree, n_gui_tree_add_node(me->tree, "again", -1, nullptr), 1);
        if (me->tree->node_count > 8) n_gui_tree_remove_node(me->tree, 0);
    };
    N_GUI_TREE *t = n_gui_tree_create(c(), win, nullptr, nullptr, 0, 0, 300, 300);
    m.tree = t;
    // The "again" root with one child, opened so that the saved state records exactly one path.
    n_gui_tree_add_node(t, "again", -1, nullptr);
    n_gui_tree_add_node(t, "kid", 0, nullptr);
    n_gui_tree_toggle_expand(t, 0);
    N_GUI_TREE_STATE st;
    ASSERT_EQ(n_gui_tree_state_save(t, &st), 0);
    ASSERT_EQ(st.expanded_count, 1);
    n_gui_tree_clear(t);
    // The callback is set only after the save and the clear, so neither of them runs it.
    n_gui_tree_set_expand_callback(t, meddle_expand, &m);
    // A fresh lazy "again" for the saved path to find.
    n_gui_tree_set_expandable(t, n_gui_tree_add_node(t, "again", -1, nullptr), 1);
    n_gui_tree_state_apply(t, &st);
    n_gui_tree_state_free(&st);
    // Applying stops after N_GUI_TREE_NODES_MAX asks (2048), although every ask leaves a new
    // unopened "again" behind.
    EXPECT_EQ(m.asked.size(), static_cast<size_t>(N_GUI_TREE_NODES_MAX));
    // The callback's own trimming keeps the tree at no more than nine nodes the whole time.
    EXPECT_LE(t->node_count, 9);
    n_gui_tree_free(&t);
}

TEST_F(Compound, PathsNameNodesByTheirLabels) {
    N_GUI_TREE *t = n_gui_tree_create(c(), win, nullptr, nullptr, 0, 0, 300, 300);
    n_gui_tree_add_node(t, "same", -1, nullptr);
    n_gui_tree_add_node(t, "same", -1, nullptr);
    // The kid hangs under the second root "same", index 1.
    const int kid = n_gui_tree_add_node(t, "kid", 1, nullptr);
    char buf[64];
    ASSERT_EQ(n_gui_tree_node_path(t, kid, buf, sizeof buf), 0);
    // Labels from the root down, joined by the byte \x1F.
    EXPECT_EQ(std::string(buf), std::string("same\x1F" "kid"));
    EXPECT_EQ(n_gui_tree_find_by_path(t, "same"), 0) << "two roots of one label: the lower index";
    // The kid is found although it hangs under the second "same", so matching the first root does
    // not end the search.
    EXPECT_EQ(n_gui_tree_find_by_path(t, buf), kid);
    // A trailing separator asks for an empty last label, which no node has.
    EXPECT_EQ(n_gui_tree_find_by_path(t, "same\x1F"), -1);
    // a buffer exactly as long as the path and its terminator fits; one byte less does not
    EXPECT_EQ(n_gui_tree_node_path(t, kid, buf, 9), 0);
    EXPECT_EQ(n_gui_tree_node_path(t, kid, buf, 8), -1);
    // There are only three nodes, so 7 names none.
    EXPECT_EQ(n_gui_tree_node_path(t, 7, buf, sizeof buf), -1);
    // No node can be found by a null user pointer.
    EXPECT_EQ(n_gui_tree_find_by_user_data(t, nullptr), -1);
    n_gui_tree_free(&t);
}

TEST_F(Compound, TreeStateSurvivesAClearAndTheSameNodesAgain) {
    TreeLog log;
    // Only 60 pixels high, so the rows overflow and the scroll offset below means something.
    N_GUI_TREE *t = n_gui_tree_create(c(), win, nullptr, nullptr, 0, 0, 300, 60);
    log.tree = t;
    n_gui_tree_set_expand_callback(t, on_expand, &log);
    // Root r is node 2r and its leaf is 2r + 1, giving nodes 0 to 11. Root 0 is also marked
    // expandable, and the lazy root is node 12. The order is the same on every call, so the
    // indices repeat after a clear.
    auto fill = [&] {
        for (int r = 0; r < 6; r++) {
            const int root = n_gui_tree_add_node(t, named("root ", r).c_str(), -1, nullptr);
            n_gui_tree_add_node(t, "leaf", root, nullptr);
        }
        n_gui_tree_set_expandable(t, 0, 1);
        const int lazy = n_gui_tree_add_node(t, "lazy", -1, nullptr);
        n_gui_tree_set_expandable(t, lazy, 1);
    };
    fill();
    // Node 2 is "root 1".
    n_gui_tree_toggle_expand(t, 2);
    n_gui_tree_toggle_expand(t, 12);  // lazy: asks, adds two
    // Node 13 is "child 0", the lazy node's first child.
    n_gui_tree_set_selection(t, 13);
    n_gui_listbox_set_scroll_offset(c(), t->listbox_id, 3);
    n_gui_listbox_set_h_scroll(c(), t->listbox_id, 0);
    const std::vector<std::string> before = rows(c(), t);
    N_GUI_TREE_STATE st;
    ASSERT_EQ(n_gui_tree_state_save(t, &st), 0);
    // One path for "root 1" and one for "lazy".
    EXPECT_EQ(st.expanded_count, 2);
    n_gui_tree_clear(t);
    EXPECT_EQ(n_gui_listbox_get_count(c(), t->listbox_id), 0);
    fill();
    // Applying opens "root 1", asks the fresh lazy node again (which puts back its children at 13
    // and 14), selects node 13 by its path, and restores the scroll offset.
    n_gui_tree_state_apply(t, &st);
    EXPECT_EQ(rows(c(), t), before);
    EXPECT_EQ(n_gui_tree_get_selection(t), 13);
    EXPECT_EQ(n_gui_listbox_get_scroll_offset(c(), t->listbox_id), 3);
    EXPECT_EQ(log.asked.size(), 2u) << "applying asked the fresh lazy node once";
    n_gui_tree_state_free(&st);
    EXPECT_EQ(st.expanded_count, 0);
    EXPECT_EQ(st.selected, nullptr);
    EXPECT_EQ(n_gui_tree_state_save(nullptr, &st), -1);
    // a record the caller filled and miscounted: only its array is read and freed
    struct {
        N_GUI_TREE_STATE st{};
        // Four values placed right after the record that are not real strings; a count of
        // N_GUI_TREE_STATE_PATHS + 4 reaches just as far as them.
        char *after[4] = {reinterpret_cast<char *>(1), reinterpret_cast<char *>(2), reinterpret_cast<char *>(3),
                          reinterpret_cast<char *>(4)};
    } odd;
    odd.st.expanded[0] = strdup("root 4");
    odd.st.expanded_count = N_GUI_TREE_STATE_PATHS + 4;
    n_gui_tree_state_apply(t, &odd.st);
    // "root 4" is node 2 × 4 = 8.
    EXPECT_TRUE(t->nodes[8].expanded) << "root 4";
    n_gui_tree_state_free(&odd.st);
    EXPECT_EQ(odd.st.expanded_count, 0);
    // A negative count is also taken by the free without reading any paths.
    odd.st.expanded_count = -3;
    n_gui_tree_state_free(&odd.st);
    n_gui_tree_free(&t);
}

TEST_F(Compound, TheDropMarkIsALineAtTheRowsEdgeOrABoxAroundIt) {
    // The tree is placed at 20, 20, so its screen rectangle is not at the origin.
    N_GUI_TREE *t = n_gui_tree_create(c(), win, nullptr, nullptr, 20, 20, 200, 200);
    for (const char *l : {"a", "b", "c"}) n_gui_tree_add_node(t, l, -1, nullptr);
    N_GUI_WIDGET *lb = get(t->listbox_id);
    // The mark is drawn in border_active, so making it pure red lets red_at find it.
    lb->theme.border_active = al_map_rgb(255, 0, 0);
    float X, Y, W, H;
    ASSERT_TRUE(n_gui_widget_screen_rect(c(), t->listbox_id, &X, &Y, &W, &H));
    const auto *ld = static_cast<N_GUI_LISTBOX_DATA *>(lb->data);
    const float lh = static_cast<float>(al_get_font_line_height(font.get()));
    // Row height: the item height if it is larger than the font's line height, otherwise the line
    // height plus the style's padding.
    const float r = ld->item_height > lh ? ld->item_height : lh + c()->style.item_height_pad;
    BitmapPtr bmp = memory_bitmap(400, 400);
    auto red_at = [&](float x, float y) {
        const Rgba p = rgba(al_get_pixel(bmp.get(), static_cast<int>(x), static_cast<int>(y)));
        // Red enough for the mark: much red and almost no green.
        return p.r > 200 && p.g < 50;
    };
    struct Case {
        int position;
        bool line_top, box_side, line_bottom;  // red on the row's top pixel row, left side, bottom pixel row
    } cases[] = {{0, true, false, false}, {1, true, true, true}, {2, false, false, true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.position);
        al_set_target_bitmap(bmp.get());
        al_clear_to_color(al_map_rgb(0, 0, 0));
        t->dragging = 1;
        // Row 1 is the target, so its top edge is one row height below the list's top.
        t->drop_target = 1;
        t->drop_position = k.position;
        n_gui_tree_draw_overlay(t);
        // Row 0 covers Y to Y + r, so the target row starts at Y + r.
        const float top = Y + r, mid_x = X + W / 2;
        EXPECT_EQ(red_at(mid_x, top), k.line_top);
        // Just inside the selection inset on the left, halfway down the row, is where only the box
        // has a side.
        EXPECT_EQ(red_at(X + c()->style.item_selection_inset + 1, top + r / 2), k.box_side);
        // r - 1 is the target row's last pixel row.
        EXPECT_EQ(red_at(mid_x, top + r - 1), k.line_bottom);
    }
    t->dragging = 0;
    // The target bitmap is still bmp from the last case.
    al_clear_to_color(al_map_rgb(0, 0, 0));
    n_gui_tree_draw_overlay(t);
    EXPECT_FALSE(red_at(X + W / 2, Y + r)) << "nothing without a drag";
    n_gui_tree_free(&t);
}

// The widgets outlive their compound widget's record: once it is freed, no
// click may hand them the freed record.
TEST_F(Compound, FreedRecordsLeaveNoCallbackBehind) {
    N_GUI_TAB_PANEL *tabs = n_gui_tab_create(c(), win, nullptr, nullptr, 0, 0, 40, 20);
    // The id of the tab's button, or -1 if the tab was refused.
    const int tab = n_gui_tab_add(tabs, "t") >= 0 ? tabs->tab_ids[0] : -1;
    N_GUI_TREE *tree = n_gui_tree_create(c(), win, nullptr, nullptr, 0, 30, 100, 100);
    const int list = tree->listbox_id;
    N_GUI_KVTABLE *kv = n_gui_kvtable_create(c(), win, nullptr, nullptr, 28, 10);
    n_gui_kvtable_add_row(kv, "k", "v", "d", 1);
    // The add button, row 0's remove and duplicate buttons, and the first divider, all of which
    // had callbacks into the table's record.
    const int kv_ids[] = {kv->add_button, kv->rows[0].remove_id, kv->rows[0].duplicate_id, kv->divider_a};
    N_GUI_SECTIONLIST *sl = n_gui_sectionlist_create(c(), win, nullptr, nullptr, 0, 0, 100, 20, 4);
    n_gui_sectionlist_add_section(sl, "s", 0, 0);
    const int header = sl->sections[0].header_id;
    n_gui_tab_free(&tabs);
    n_gui_tree_free(&tree);
    n_gui_kvtable_free(&kv);
    n_gui_sectionlist_free(&sl);
    // Each freed record's widgets have had their callbacks cleared, so a later click reaches
    // nothing.
    EXPECT_EQ(data<N_GUI_BUTTON_DATA>(tab)->callback, nullptr);
    EXPECT_EQ(data<N_GUI_LISTBOX_DATA>(list)->callback, nullptr);
    EXPECT_EQ(data<N_GUI_BUTTON_DATA>(header)->callback, nullptr);
    for (int i = 0; i < 3; i++) EXPECT_EQ(data<N_GUI_BUTTON_DATA>(kv_ids[i])->callback, nullptr) << i;
    EXPECT_EQ(data<N_GUI_SPLITPANE_DATA>(kv_ids[3])->callback, nullptr);
    EXPECT_TRUE(n_gui_widget_is_visible(c(), header)) << "the widgets themselves stay";
}

// Labels longer than their record, cut where a two-byte character straddles
// the last byte kept: the cut keeps whole characters only, and a huge label
// costs no more than a short one.
TEST_F(Compound, LongLabelsAreCutOnACharacterBoundary) {
    // The two UTF-8 bytes of a single character.
    const std::string e_acute = "\xC3\xA9";
    N_GUI_TREE *t = n_gui_tree_create(c(), win, nullptr, nullptr, 0, 0, 300, 300);
    N_GUI_SECTIONLIST *l = n_gui_sectionlist_create(c(), win, nullptr, nullptr, 0, 0, 100, 20, 4);
    N_GUI_TAB_PANEL *p = n_gui_tab_create(c(), win, nullptr, nullptr, 0, 0, 40, 20);
    const struct Case {
        const char *what;
        size_t room;  // bytes the record keeps, terminator included
        std::function<std::string(const std::string &)> store;
    } cases[] = {
        {"tree node", sizeof t->nodes[0].label,
         [&](const std::string &s) { return std::string(t->nodes[n_gui_tree_add_node(t, s.c_str(), -1, nullptr)].label); }},
        {"tree relabelled", sizeof t->nodes[0].label,
         [&](const std::string &s) {
             n_gui_tree_set_label(t, 0, s.c_str());
             return std::string(t->nodes[0].label);
         }},
        {"section title", N_GUI_SECTION_TITLE_MAX,
         [&](const std::string &s) { return std::string(l->sections[n_gui_sectionlist_add_section(l, s.c_str(), 0, 0)].title); }},
        {"tab", N_GUI_ITEM_TEXT_MAX,
         [&](const std::string &s) { return std::string(n_gui_button_get_label(c(), p->tab_ids[n_gui_tab_add(p, s.c_str())])); }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // room - 2 'a's put the character's bytes at room - 2 and room - 1, but room - 1 is kept
        // for the terminator. The whole character is dropped: with room 64, 62 'a's are kept.
        const std::string straddling = std::string(k.room - 2, 'a') + e_acute + "zz";
        EXPECT_EQ(k.store(straddling), std::string(k.room - 2, 'a'));
        // One 'a' fewer, and the character ends at byte room - 2, so it fits whole.
        const std::string fits = std::string(k.room - 3, 'a') + e_acute + "zz";
        EXPECT_EQ(k.store(fits), std::string(k.room - 3, 'a') + e_acute);
        const std::string huge(1 << 20, 'h');
        // A 1 MiB label is cut to room - 1 bytes, like any other label that is too long.
        EXPECT_EQ(k.store(huge), std::string(k.room - 1, 'h'));
    }
    // Section 0 holds the first title stored, 62 'a's (so N_GUI_SECTION_TITLE_MAX is 64), shown
    // after the unfolded mark "- ".
    EXPECT_STREQ(n_gui_button_get_label(c(), l->sections[0].header_id), ("- " + std::string(62, 'a')).c_str());
    n_gui_tab_free(&p);
    n_gui_sectionlist_free(&l);
    n_gui_tree_free(&t);
}

/* ---- key-value table ---- */

struct KvForm : GuiForm {
    // The form window is 600 by 400.
    KvForm() : GuiForm(600, 400) {}
    N_GUI_KVTABLE *t = nullptr;
    std::vector<int> removed;
    void SetUp() override {
        GuiForm::SetUp();
        // The remove callback logs the slot of each row the user removes.
        t = n_gui_kvtable_create(c(), win, [](int slot, void *ud) { static_cast<KvForm *>(ud)->removed.push_back(slot); },
                                 this, 28, 10);
        ASSERT_NE(t, nullptr);
    }
    // Frees the table and sets t to null.
    void TearDown() override { n_gui_kvtable_free(&t); }
    // "key=value/description/on" of each live row in slot order
    std::vector<std::string> shown() {
        std::vector<std::string> out;
        for (int i = 0; i < t->slot_count; i++) {
            const N_GUI_KV_ROW &r = t->rows[i];
            // Slots freed by a removal are skipped, so only live rows appear, in slot order.
            if (!r.in_use) continue;
            out.push_back(std::string(n_gui_textarea_get_text(c(), r.key_id)) + "=" + n_gui_textarea_get_text(c(), r.value_id) +
                          "/" + n_gui_textarea_get_text(c(), r.description_id) + "/" +
                          (n_gui_checkbox_is_checked(c(), r.check_id) ? "on" : "off"));
        }
        return out;
    }
};

TEST_F(KvForm, RemovedSlotsAreReusedFirstAndRowsStayInSlotOrder) {
    ASSERT_EQ(n_gui_kvtable_add_row(t, "a", "1", "first", 1), 0);
    ASSERT_EQ(n_gui_kvtable_add_row(t, "b", "2", nullptr, 0), 1);
    ASSERT_EQ(n_gui_kvtable_add_row(t, "c", "3", "third", 1), 2);
    // The y of the second row, to compare once it is gone.
    const float second_y = get(t->rows[1].key_id)->y;
    // the user's remove button on the second row
    _n_gui_kv_remove_clicked(t->rows[1].remove_id, t);
    EXPECT_EQ(removed, (std::vector<int>{1}));
    EXPECT_FALSE(n_gui_widget_is_visible(c(), t->rows[1].key_id));
    // Removed rows leave no gap: the third row takes over the second row's y.
    EXPECT_EQ(get(t->rows[2].key_id)->y, second_y) << "the third row moved up";
    // Null key, value and description become empty texts; the check box is on, so the row reads
    // "=//on".
    EXPECT_EQ(n_gui_kvtable_add_row(t, nullptr, nullptr, nullptr, 1), 1) << "the free slot comes back";
    EXPECT_EQ(shown(), (std::vector<std::string>{"a=1/first/on", "=//on", "c=3/third/on"}));
    // Reusing slot 1 did not add a slot.
    EXPECT_EQ(t->slot_count, 3);
    n_gui_kvtable_remove_row(t, 1);
    EXPECT_EQ(removed.size(), 1u) << "removing by the program calls nothing";
    // Removing the same slot again, or a slot that does not exist, changes nothing.
    n_gui_kvtable_remove_row(t, 1);
    n_gui_kvtable_remove_row(t, 77);
    EXPECT_EQ(n_gui_kvtable_get_count(t), 2);
    // The add button adds a row just as n_gui_kvtable_add_row does.
    _n_gui_kv_add_clicked(t->add_button, t);
    EXPECT_EQ(n_gui_kvtable_get_count(t), 3);
    n_gui_kvtable_clear(t);
    EXPECT_EQ(n_gui_kvtable_get_count(t), 0);
    // Neither a clear nor a removal made by the program calls the remove callback.
    EXPECT_TRUE(removed.size() == 1u);
}

TEST_F(KvForm, TheHundredAndTwentyNinthRowIsRefusedUntilOneGoes) {
    // N_GUI_KV_ROWS_MAX rows, which is 128 as the count below shows, fill slots 0 to 127.
    for (int i = 0; i < N_GUI_KV_ROWS_MAX; i++) ASSERT_EQ(n_gui_kvtable_add_row(t, named("k", i).c_str(), "v", "d", 1), i);
    EXPECT_EQ(n_gui_kvtable_add_row(t, "k", "v", "d", 1), -1);
    // a duplicate at capacity, by the program and by its button: refused, and no row changed
    const std::vector<std::string> full = shown();
    EXPECT_EQ(n_gui_kvtable_duplicate_row(t, 3), -1);
    // With row actions on, each row has a duplicate button to click.
    n_gui_kvtable_set_row_actions(t, 1);
    _n_gui_kv_dup_clicked(t->rows[3].duplicate_id, t);
    EXPECT_EQ(shown(), full);
    n_gui_kvtable_remove_row(t, 40);
    // The freed slot 40 is the one reused.
    EXPECT_EQ(n_gui_kvtable_add_row(t, "back", "", "", 0), 40);
    EXPECT_EQ(n_gui_kvtable_get_count(t), 128);
}

TEST_F(KvForm, MovingAndDuplicatingSwapContentNotWidgets) {
    // Row actions give each row up, down and duplicate buttons.
    n_gui_kvtable_set_row_actions(t, 1);
    // a and c are checked and b is not, so a swap can be seen in the check boxes too.
    for (const char *k : {"a", "b", "c"}) n_gui_kvtable_add_row(t, k, k, k, k[0] != 'b');
    // the ends' buttons are disabled and moving past an end is refused
    EXPECT_FALSE(n_gui_is_widget_enabled(c(), t->rows[0].up_id));
    EXPECT_TRUE(n_gui_is_widget_enabled(c(), t->rows[0].down_id));
    EXPECT_FALSE(n_gui_is_widget_enabled(c(), t->rows[2].down_id));
    EXPECT_EQ(n_gui_kvtable_move_row(t, 0, -1), -1);
    EXPECT_EQ(n_gui_kvtable_move_row(t, 2, 1), -1);
    // A move by 0 is refused as well.
    EXPECT_EQ(n_gui_kvtable_move_row(t, 1, 0), -1);
    EXPECT_EQ(shown(), (std::vector<std::string>{"a=a/a/on", "b=b/b/off", "c=c/c/on"}));
    const int key0 = t->rows[0].key_id;
    // The first row's down button swaps the texts and checks of slots 0 and 1.
    _n_gui_kv_down_clicked(t->rows[0].down_id, t);
    EXPECT_EQ(shown(), (std::vector<std::string>{"b=b/b/off", "a=a/a/on", "c=c/c/on"}));
    // Slot 0 keeps its own widgets; only what they show has moved.
    EXPECT_EQ(t->rows[0].key_id, key0);
    // with a hole at slot 1, the neighbour of slot 2 is slot 0
    n_gui_kvtable_remove_row(t, 1);
    // Slot 2 moves up to slot 0, skipping the hole, and 0 comes back: c and b trade places.
    EXPECT_EQ(n_gui_kvtable_move_row(t, 2, -1), 0);
    EXPECT_EQ(shown(), (std::vector<std::string>{"c=c/c/on", "b=b/b/off"}));
    n_gui_kvtable_clear(t);
    for (const char *k : {"a", "b", "c"}) n_gui_kvtable_add_row(t, k, k, k, 1);
    // The copy goes right after its source, at slot 1, and b and c move down to slots 2 and 3.
    EXPECT_EQ(n_gui_kvtable_duplicate_row(t, 0), 1);
    EXPECT_EQ(shown(), (std::vector<std::string>{"a=a/a/on", "a=a/a/on", "b=b/b/on", "c=c/c/on"}));
    // The last row's copy goes to the new slot 4, which is then the last row.
    _n_gui_kv_dup_clicked(t->rows[3].duplicate_id, t);
    EXPECT_EQ(shown().size(), 5u);
    EXPECT_EQ(shown()[4], "c=c/c/on");
    // The down button is disabled on the new last row and enabled on the row above it.
    EXPECT_FALSE(n_gui_is_widget_enabled(c(), t->rows[4].down_id));
    EXPECT_TRUE(n_gui_is_widget_enabled(c(), t->rows[3].down_id));
    EXPECT_EQ(n_gui_kvtable_duplicate_row(t, 99), -1);
    EXPECT_EQ(n_gui_button_get_glyph(c(), t->add_button), 5);
    n_gui_kvtable_set_row_actions(t, 0);
    EXPECT_EQ(n_gui_button_get_glyph(c(), t->rows[0].remove_id), 0);
    // With row actions off, the up buttons are hidden.
    EXPECT_FALSE(n_gui_widget_is_visible(c(), t->rows[0].up_id));
}

TEST_F(KvForm, DividersStayWithinTheirLimitsAndFollowTheColumns) {
    n_gui_kvtable_add_row(t, "k", "v", "d", 1);
    auto ratio = [&](int id) { return n_gui_splitpane_get_ratio(c(), id); };
    auto sp = [&](int id) { return data<N_GUI_SPLITPANE_DATA>(id); };
    EXPECT_TRUE(n_gui_widget_is_visible(c(), t->divider_a));
    EXPECT_TRUE(n_gui_widget_is_visible(c(), t->divider_b));
    // Three text columns start with equal thirds.
    EXPECT_NEAR(ratio(t->divider_a), 1.0 / 3, 1e-5);
    EXPECT_NEAR(ratio(t->divider_b), 2.0 / 3, 1e-5);
    // dragged far left: the key column keeps its minimum width (40 px of T)
    _n_gui_kv_split_a_changed(t->divider_a, t, 0.0f);
    const float m = sp(t->divider_a)->min_ratio;
    EXPECT_GT(m, 0);
    EXPECT_NEAR(t->fractions[0], m, 1e-5);
    EXPECT_GE(get(t->rows[0].key_id)->w, 40 - 5 - 0.01);
    // divider B past the right end: the description keeps its minimum
    _n_gui_kv_split_b_changed(t->divider_b, t, 1.0f);
    // Divider B at 1 leaves the description its minimum, so key and value together take 1 - m.
    EXPECT_NEAR(t->fractions[0] + t->fractions[1], 1 - m, 1e-5);
    // Each divider's limits follow the other: B can come no closer than m to A's position, and A
    // can go no further than 1 - 2m, leaving m each for value and description.
    EXPECT_NEAR(sp(t->divider_b)->min_ratio, t->fractions[0] + m, 1e-5);
    EXPECT_NEAR(sp(t->divider_a)->max_ratio, 1 - m - m, 1e-5);
    // two columns: B goes; one column: no divider at all
    n_gui_kvtable_set_columns(t, 0, 1, 1);
    EXPECT_TRUE(n_gui_widget_is_visible(c(), t->divider_a));
    EXPECT_FALSE(n_gui_widget_is_visible(c(), t->divider_b));
    EXPECT_FALSE(n_gui_widget_is_visible(c(), t->rows[0].value_id));
    EXPECT_FALSE(n_gui_widget_is_visible(c(), t->value_label));
    // Two columns share the width in halves.
    EXPECT_NEAR(t->fractions[0], 0.5, 1e-5) << "a new column count shares the width evenly";
    // The description now comes straight after the key, where the value column was.
    EXPECT_GT(get(t->rows[0].description_id)->x, get(t->rows[0].key_id)->x + get(t->rows[0].key_id)->w);
    n_gui_kvtable_set_columns(t, 0, 0, 0);
    EXPECT_FALSE(n_gui_widget_is_visible(c(), t->divider_a));
    // The check box is hidden as well.
    EXPECT_FALSE(n_gui_widget_is_visible(c(), t->rows[0].check_id));
}

TEST_F(KvForm, AWindowTwiceAsWideDoublesMarginsGapsAndTheMinimum) {
    n_gui_kvtable_add_row(t, "k", "v", "d", 1);
    const float left = get(t->rows[0].key_id)->x;
    const float m1 = data<N_GUI_SPLITPANE_DATA>(t->divider_a)->min_ratio;
    // The gap between the check box and the remove button.
    const float gap1 = get(t->rows[0].remove_id)->x - (get(t->rows[0].check_id)->x + get(t->rows[0].check_id)->w);
    N_GUI_WINDOW *w = n_gui_get_window(c(), win);
    // The window's width is doubled directly, with no resize event.
    w->w *= 2;
    // Everything is placed again from the new width.
    n_gui_kvtable_relayout(t);
    EXPECT_FLOAT_EQ(get(t->rows[0].key_id)->x, 2 * left);
    const float gap2 = get(t->rows[0].remove_id)->x - (get(t->rows[0].check_id)->x + get(t->rows[0].check_id)->w);
    // Gaps scale with the width like margins do.
    EXPECT_NEAR(gap2, 2 * gap1, 1e-3);
    // the minimum is 40 x sx over a text width that also doubled
    EXPECT_NEAR(data<N_GUI_SPLITPANE_DATA>(t->divider_a)->min_ratio, m1, 1e-5);
    // The fraction kept for resizing is taken against the new width.
    EXPECT_FLOAT_EQ(get(t->rows[0].key_id)->norm_x, 2 * left / w->w);
}

/* ---- section list ---- */

struct Sections : GuiForm {
    N_GUI_SECTIONLIST *l = nullptr;
    // One (section, folded) pair for each fold made by a header click.
    std::vector<std::pair<int, int>> toggles;
    // Label ids of the two members in each of the three sections.
    int members[3][2];
    void SetUp() override {
        GuiForm::SetUp();
        // The list is placed at 10, 10 and is 200 wide, with 24-pixel headers and a gap of 4, as
        // the y arithmetic below uses.
        l = n_gui_sectionlist_create(
            c(), win, [](int s, int f, void *ud) { static_cast<Sections *>(ud)->toggles.push_back({s, f}); }, this, 10,
            10, 200, 24, 4);
        ASSERT_NE(l, nullptr);
        float y = 10;
        for (int s = 0; s < 3; s++) {
            ASSERT_EQ(n_gui_sectionlist_add_section(l, named("S", s).c_str(), 0, y), s);
            // members 0 and 30 below the content top, 20 high: content height 50
            for (int m = 0; m < 2; m++) {
                // A member's y is the content top (section y + 24 + 4) plus 30 times its place, so
                // the two members cover 50 pixels.
                members[s][m] = n_gui_add_label(c(), win, "member", 0, 20, y + 24 + 4 + 30 * m, 100, 20);
                ASSERT_EQ(n_gui_sectionlist_add_widget(l, s, members[s][m]), 0);
            }
            // Header 24, gap 4, content 50, gap 4: each section takes 82 pixels.
            y += 24 + 4 + 50 + 4;
        }
        // Places the headers and members from the positions given.
        n_gui_sectionlist_relayout(l);
    }
    void TearDown() override { n_gui_sectionlist_free(&l); }
    float y_of(int id) { return get(id)->y; }
};

TEST_F(Sections, FoldingTheFirstMovesTheOthersUpAndFlipsItsMark) {
    EXPECT_STREQ(n_gui_button_get_label(c(), l->sections[0].header_id), "- S0");
    const float before[2] = {y_of(members[1][0]), y_of(members[2][1])};
    // 10 + 3 × 82 = 256.
    EXPECT_FLOAT_EQ(n_gui_sectionlist_content_height(l), 10 + 3 * (24 + 4 + 4 + 50));
    // The user's click on the first header folds it, and the callback gets (0, 1).
    _n_gui_sectionlist_header_clicked(l->sections[0].header_id, l);
    EXPECT_EQ(toggles, (std::vector<std::pair<int, int>>{{0, 1}}));
    EXPECT_STREQ(n_gui_button_get_label(c(), l->sections[0].header_id), "+ S0");
    EXPECT_FALSE(n_gui_widget_is_visible(c(), members[0][0]));
    // Folding takes the section's content and one gap, 50 + 4 = 54 pixels, off every later
    // section.
    EXPECT_FLOAT_EQ(y_of(members[1][0]), before[0] - (50 + 4));
    EXPECT_FLOAT_EQ(y_of(members[2][1]), before[1] - (50 + 4));
    EXPECT_EQ(get(members[1][0])->x, 20) << "members keep their x";
    // Unfolding by the program puts everything back.
    n_gui_sectionlist_set_folded(l, 0, 0);
    EXPECT_EQ(toggles.size(), 1u) << "the program's fold calls nothing";
    EXPECT_FLOAT_EQ(y_of(members[1][0]), before[0]);
}

TEST_F(Sections, OrderTakesValidIndicesOnceThenTheRest) {
    // 2 is taken once, the second 2 and the 9 are skipped, then 0; the section left out, 1, is
    // placed after them.
    const int indices[] = {2, 2, 9, 0};
    n_gui_sectionlist_set_order(l, indices, 4);
    EXPECT_EQ((std::vector<int>{n_gui_sectionlist_get_order(l, 0), n_gui_sectionlist_get_order(l, 1),
                                n_gui_sectionlist_get_order(l, 2)}),
              (std::vector<int>{2, 0, 1}));
    // An order position past the section count gives -1.
    EXPECT_EQ(n_gui_sectionlist_get_order(l, 3), -1);
    // Section 2 now comes first and takes the list's top y of 10.
    EXPECT_FLOAT_EQ(get(l->sections[2].header_id)->y, 10);
    EXPECT_LT(y_of(members[2][0]), y_of(members[0][0]));
    // A null array puts the sections back in their own order.
    n_gui_sectionlist_set_order(l, nullptr, 0);
    EXPECT_EQ(n_gui_sectionlist_get_order(l, 0), 0);
    // what a careless caller passes: every section is still placed once
    const int bad[] = {-1, 1, 1, 3, -7, 1, 0, 2, 2};
    const struct {
        const int *indices;
        int count;
        std::vector<int> order;
    } cases[] = {{bad, 9, {1, 0, 2}}, {bad, 1, {0, 1, 2}}, {bad, -5, {0, 1, 2}}, {nullptr, 3, {0, 1, 2}}};
    for (const auto &k : cases) {
        n_gui_sectionlist_set_order(l, k.indices, k.count);
        EXPECT_EQ((std::vector<int>{n_gui_sectionlist_get_order(l, 0), n_gui_sectionlist_get_order(l, 1),
                                    n_gui_sectionlist_get_order(l, 2)}),
                  k.order)
            << k.count;
    }
}

// A widget placed by the list is placed by one entry only: a second entry
// for a member fought the first (its twin showed a hidden member again, or a
// folded section's member), and a header as a member vanished with the fold
// that only it could undo.
TEST_F(Sections, AWidgetTheListPlacesAlreadyIsRefusedAsAMember) {
    // Members of this section or of another one, and headers of either, are all refused.
    for (int id : {members[0][0], members[1][1], l->sections[0].header_id, l->sections[2].header_id})
        EXPECT_EQ(n_gui_sectionlist_add_widget(l, 0, id), -1) << id;
    EXPECT_EQ(l->sections[0].member_count, 2);
    // hidden, it stays hidden through a relayout
    n_gui_sectionlist_set_widget_hidden(l, 0, members[0][0], 1);
    n_gui_sectionlist_relayout(l);
    EXPECT_FALSE(n_gui_widget_is_visible(c(), members[0][0]));
    // the header folded is still there to unfold it
    _n_gui_sectionlist_header_clicked(l->sections[0].header_id, l);
    EXPECT_TRUE(n_gui_widget_is_visible(c(), l->sections[0].header_id));
}

TEST_F(Sections, HidingMovesTheInsetAndHiddenMembersStopCounting) {
    // Only the first section's header is moved in: x 10 + 12 = 22, width 200 - 12 = 188.
    n_gui_sectionlist_set_first_inset(l, 12);
    n_gui_sectionlist_relayout(l);
    EXPECT_FLOAT_EQ(get(l->sections[0].header_id)->x, 22);
    EXPECT_FLOAT_EQ(get(l->sections[0].header_id)->w, 188);
    // Hiding section 0 makes section 1 the first one shown, so it gets the inset and the top y of
    // 10.
    n_gui_sectionlist_set_section_hidden(l, 0, 1);
    EXPECT_TRUE(n_gui_sectionlist_is_section_hidden(l, 0));
    EXPECT_FALSE(n_gui_widget_is_visible(c(), l->sections[0].header_id));
    EXPECT_FLOAT_EQ(get(l->sections[1].header_id)->x, 22);
    EXPECT_FLOAT_EQ(get(l->sections[1].header_id)->y, 10);
    // the lower member of section 1 hidden: its content is 20 high now
    n_gui_sectionlist_set_widget_hidden(l, 1, members[1][1], 1);
    EXPECT_FALSE(n_gui_widget_is_visible(c(), members[1][1]));
    n_gui_sectionlist_relayout(l);
    // Only the upper member counts now: 20 pixels of content.
    EXPECT_FLOAT_EQ(l->sections[1].content_h, 20);
    // 10 + 24 + 4 + 20 + 4 = 62.
    EXPECT_FLOAT_EQ(get(l->sections[2].header_id)->y, 10 + 24 + 4 + 20 + 4);
    // A negative inset is raised to 0.
    n_gui_sectionlist_set_first_inset(l, -5);
    EXPECT_EQ(l->first_inset, 0);
    // Indices outside the list read as neither hidden nor folded.
    EXPECT_EQ(n_gui_sectionlist_is_section_hidden(l, 7), 0);
    EXPECT_EQ(n_gui_sectionlist_is_folded(l, -1), 0);
}

TEST_F(Sections, LimitsAndALateSection) {
    // a section added after the layout keeps the y it was given until the next one
    const int late = n_gui_sectionlist_add_section(l, "late", 1, 333);
    EXPECT_EQ(late, 3);
    EXPECT_FLOAT_EQ(get(l->sections[late].header_id)->y, 333);
    EXPECT_STREQ(n_gui_button_get_label(c(), l->sections[late].header_id), "+ late");
    n_gui_sectionlist_relayout(l);
    // After the three sections: 10 + 3 × 82 = 256.
    EXPECT_FLOAT_EQ(get(l->sections[late].header_id)->y, 10 + 3 * (24 + 4 + 50 + 4));
    // Sections up to N_GUI_SECTIONS_MAX, which is 16 as the count below shows.
    for (int s = 4; s < N_GUI_SECTIONS_MAX; s++) ASSERT_EQ(n_gui_sectionlist_add_section(l, "more", 0, 0), s);
    EXPECT_EQ(n_gui_sectionlist_add_section(l, "seventeenth", 0, 0), -1);
    EXPECT_EQ(n_gui_sectionlist_get_count(l), 16);
    int w = -1;
    // N_GUI_SECTION_MEMBERS_MAX members, 128 as the log message shows, fill the late section.
    for (int i = 0; i < N_GUI_SECTION_MEMBERS_MAX; i++) {
        w = n_gui_add_label(c(), win, "m", 0, 0, 0, 10, 10);
        ASSERT_EQ(n_gui_sectionlist_add_widget(l, late, w), 0);
    }
    w = n_gui_add_label(c(), win, "m", 0, 0, 0, 10, 10);
    // Captures the log output while it is in scope, so the refusal's message can be read.
    qvtest::LogCapture log;
    EXPECT_EQ(n_gui_sectionlist_add_widget(l, late, w), -1);
    // The message names the section by its title and the refused widget by its id.
    EXPECT_NE(log.text().find(named("section late is full (128 members), widget ", w) + " not added"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(n_gui_sectionlist_add_widget(l, 0, 99999), -1) << "a widget that does not exist";
    // Section index 16 is one past the last.
    EXPECT_EQ(n_gui_sectionlist_add_widget(l, 16, w), -1);
}

}  // namespace
