// The compound widgets under real X input: this binary starts its own Xvfb
// with openbox; xdotool clicks tabs, tree rows, table buttons and section
// headers and drags tree rows, and the toolkit sees it all only through
// Allegro's event queue, as the program does. A form holding all four is
// photographed at two window sizes against reviewed golden images, and a
// layout saved on a larger display is loaded with a detached window.
#include "gui_bench.h"
#include "n_gui.h"
#include "n_gui_kinds.h"
#include "n_gui_kvtable.h"
#include "n_gui_layout.h"
#include "n_gui_sections.h"
#include "n_gui_tabs.h"
#include "n_gui_tree.h"
#include "qv_test_support.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using namespace qvgui;

namespace {

// Initialized at namespace scope, so the X server exists before any test body in this file runs;
// every fixture below drives its input through it.
XServer *const x_server = use_x_server(true);

// One call of the tree's drop callback, recorded as its three arguments; operator== lets EXPECT_EQ
// compare a whole expected drop at once.
struct Drop {
    int source, target, position;
    bool operator==(const Drop &o) const { return source == o.source && target == o.target && position == o.position; }
};

// A fixture templated on the display size, so the same helpers serve the 640 by 480 and 900 by 600
// tests; each size is its own fixture type.
template <int W, int H> struct OnX : XDisplayTest {
    OnX() : XDisplayTest("Compound widgets", W, H) {}
    N_GUI_TREE *tree = nullptr;  // ticked after every event when set
    int events = 0;
    // Filled by the callbacks these tests install: tabs by on_tab, asked by on_expand, removed by
    // the key-value table's remove callback.
    std::vector<int> tabs, asked, removed;
    // Appended to by the drop callback that drag_tree installs, one entry per drop.
    std::vector<Drop> drops;

    // Frees whatever tree a test left in the fixture before the base teardown runs; a test that
    // already freed it through &tree leaves nothing more to free.
    void TearDown() override {
        n_gui_tree_free(&tree);
        XDisplayTest::TearDown();
    }
    // Runs the loop, ticking the tree, until `done` holds.
    template <class F> bool run_until(F done) {
        // The tree is ticked before `done` is tested, so a state change that only a tick makes is
        // seen in the same round.
        return pump_until([&] {
            if (tree) n_gui_tree_tick(tree);
            return done();
        });
    }
    // Converts the widget's screen rectangle to its centre pixel, truncating; for X 10 and width
    // 36 the x is 28. False when the rectangle can't be found.
    bool centre(int id, int *x, int *y) {
        float X, Y, Wd, Hd;
        if (!n_gui_widget_screen_rect(ctx.get(), id, &X, &Y, &Wd, &Hd)) return false;
        *x = static_cast<int>(X + Wd / 2);
        *y = static_cast<int>(Y + Hd / 2);
        return true;
    }
    // A left click at the widget's centre, then the loop until `done`.
    template <class F> bool click(int id, F done) {
        // Any failing step, from the lookup to the xdotool press and release, ends the click with
        // false before the loop is pumped.
        int x, y;
        if (!centre(id, &x, &y) || !pointer_to(x, y)) return false;
        if (x_run("xdotool click 1") != 0) return false;
        return run_until(done);
    }
    // The pitch of the list box's rows as it draws them.
    float row_pitch(int listbox) {
        // Reads the list box's own data, so the pitch matches what it draws rather than a fixed
        // guess.
        const auto *ld = static_cast<N_GUI_LISTBOX_DATA *>(n_gui_get_widget(ctx.get(), listbox)->data);
        const float lh = static_cast<float>(al_get_font_line_height(font.get()));
        // A set item height wins only when taller than a text line; otherwise the line height plus
        // the style's padding is used, so with item height 0, line height 16 and padding 4 the
        // pitch is 20.
        return ld->item_height > lh ? ld->item_height : lh + ctx->style.item_height_pad;
    }
    // A tree of root nodes in a window of its own, its drops recorded, drawn;
    // the corner of its list box and the rows' pitch.
    bool drag_tree(const char *title, std::initializer_list<const char *> labels, float *X, float *Y, float *r) {
        // The tree is stored on the fixture, so run_until ticks it and TearDown frees it.
        const int form = n_gui_add_window(ctx.get(), title, 10, 10, 400, 400);
        tree = n_gui_tree_create(ctx.get(), form, nullptr, nullptr, 10, 10, 360, 340);
        // Parent -1 makes each label a root node, numbered in the order added from 0.
        for (const char *l : labels) n_gui_tree_add_node(tree, l, -1, nullptr);
        // The lambda captures nothing, so it converts to the plain function pointer the tree
        // takes; `this` comes back as its user data.
        n_gui_tree_set_on_drop(tree, [](int s, int t, int p, void *ud) { static_cast<OnX *>(ud)->drops.push_back({s, t, p}); },
                               this);
        draw();
        float w, h;
        // The list box's top-left corner goes to the caller through X and Y; its size is not
        // needed.
        if (!n_gui_widget_screen_rect(ctx.get(), tree->listbox_id, X, Y, &w, &h)) return false;
        *r = row_pitch(tree->listbox_id);
        return true;
    }
    // Joins a prefix and a number, so ("Page ", 2) gives "Page 2"; snprintf truncates anything
    // longer than the 64-byte buffer.
    std::string name(const char *prefix, int n) {
        char b[64];
        snprintf(b, sizeof b, "%s%d", prefix, n);
        return b;
    }
};

using Small = OnX<640, 480>;

// Records every tab index the strip reports, including repeated clicks on the active tab.
void on_tab(int i, void *ud) { static_cast<Small *>(ud)->tabs.push_back(i); }
// Gives the lazy node its two children on demand; the tests count its calls to check the node is
// asked only while it has no children.
void on_expand(int node, void *ud) {
    auto *t = static_cast<Small *>(ud);
    t->asked.push_back(node);
    n_gui_tree_add_node(t->tree, "fetched a", node, nullptr);
    n_gui_tree_add_node(t->tree, "fetched b", node, nullptr);
}

// The strip takes 16 tabs, numbered 0 to 15, and refuses a 17th with -1.
TEST_F(Small, TabsSwitchTheirContentWindowsOnClicks) {
    N_GUI_CTX *c = ctx.get();
    const int bar = n_gui_add_window(c, "Tabs", 10, 10, 600, 80);
    N_GUI_TAB_PANEL *p = n_gui_tab_create(c, bar, on_tab, this, 4, 4, 36, 26);
    for (int i = 0; i < 16; i++) ASSERT_EQ(n_gui_tab_add(p, name("", i + 1).c_str()), i);
    EXPECT_EQ(n_gui_tab_add(p, "17"), -1);
    int pages[3];
    for (int i = 0; i < 3; i++) {
        pages[i] = n_gui_add_window(c, name("Page ", i).c_str(), 10, 100, 300, 200);
        // Only the first three tabs get content windows; switching to one should leave just its
        // window open.
        n_gui_tab_set_content_window(p, i, pages[i]);
    }
    n_gui_tab_set_active(p, 0);
    draw();
    // The click reaches the toolkit only through the event queue, so the test pumps until the
    // callback has run once.
    ASSERT_TRUE(click(p->tab_ids[2], [&] { return tabs.size() == 1; }));
    EXPECT_EQ(n_gui_tab_get_active(p), 2);
    EXPECT_TRUE(n_gui_button_is_toggled(c, p->tab_ids[2]));
    EXPECT_FALSE(n_gui_button_is_toggled(c, p->tab_ids[0]));
    EXPECT_EQ((std::vector<int>{n_gui_window_is_open(c, pages[0]), n_gui_window_is_open(c, pages[1]),
                                n_gui_window_is_open(c, pages[2])}),
              (std::vector<int>{0, 0, 1}));
    // the active tab clicked again stays on and calls again
    ASSERT_TRUE(click(p->tab_ids[2], [&] { return tabs.size() == 2; }));
    EXPECT_TRUE(n_gui_button_is_toggled(c, p->tab_ids[2]));
    EXPECT_EQ(tabs, (std::vector<int>{2, 2}));
    // freed, the strip's buttons stay and a click on one reaches nothing freed
    const int button = p->tab_ids[1];
    n_gui_tab_free(&p);
    // Waiting until the click is recorded on that button and the deferred cursor is released shows
    // the press and release were fully handled before the callback count is checked.
    ASSERT_TRUE(click(button, [&] { return c->last_click_widget_id == button && !c->defer_cursor; }));  // pressed and let go
    EXPECT_EQ(tabs.size(), 2u);
}

TEST_F(Small, TreeRowsExpandOnClicksAndALazyNodeIsAskedOnce) {
    N_GUI_CTX *c = ctx.get();
    const int form = n_gui_add_window(c, "Tree", 10, 10, 400, 400);
    // With no select callback, only the expand callback and the list box rows are observed.
    tree = n_gui_tree_create(c, form, nullptr, nullptr, 10, 10, 360, 340);
    n_gui_tree_set_expand_callback(tree, on_expand, this);
    const int lazy = n_gui_tree_add_node(tree, "server", -1, nullptr);
    // Marked expandable though it has no children yet, so opening it calls on_expand.
    n_gui_tree_set_expandable(tree, lazy, 1);
    n_gui_tree_add_node(tree, "local", -1, nullptr);
    draw();
    const N_GUI_LISTBOX_DATA *ld = static_cast<N_GUI_LISTBOX_DATA *>(n_gui_get_widget(c, tree->listbox_id)->data);
    float X, Y, W, H;
    ASSERT_TRUE(n_gui_widget_screen_rect(c, tree->listbox_id, &X, &Y, &W, &H));
    const float r = row_pitch(tree->listbox_id);
    // 40 pixels in from the left edge lands in row 0's text, and half a pitch down puts the
    // pointer at the row's middle.
    const int x = static_cast<int>(X + 40), y0 = static_cast<int>(Y + r / 2);
    for (int round = 0; round < 3; round++) {  // open, close, open
        // Row counts per round: open gives server, fetched a, fetched b and local (4), close gives
        // 2, the second open 4 again, with no second fetch since the children now exist.
        const int want_rows = round == 1 ? 2 : 4;
        // a click selects the row (a selected one would be deselected)
        n_gui_listbox_set_selected(c, tree->listbox_id, 0, 0);
        ASSERT_TRUE(pointer_to(x + round, y0));
        ASSERT_EQ(x_run("xdotool click 1"), 0);
        ASSERT_TRUE(run_until([&] { return ld->count == want_rows; })) << round;
    }
    EXPECT_EQ(asked, (std::vector<int>{lazy}));
    // Child rows are indented four spaces deeper than the two-space leaf prefix of a root.
    EXPECT_STREQ(n_gui_listbox_get_item_text(c, tree->listbox_id, 1), "    fetched a");
    // the user's tree saved, rebuilt from scratch and the state applied
    N_GUI_TREE_STATE st;
    // Save returns 0 on success; the state outlives the clear, and the rebuild gives the server
    // node a fresh number whose children are gone.
    ASSERT_EQ(n_gui_tree_state_save(tree, &st), 0);
    n_gui_tree_clear(tree);
    const int again = n_gui_tree_add_node(tree, "server", -1, nullptr);
    n_gui_tree_set_expandable(tree, again, 1);
    n_gui_tree_add_node(tree, "local", -1, nullptr);
    // Applying reopens the server node, which calls on_expand again because it has no children,
    // and restores the selection to that node.
    n_gui_tree_state_apply(tree, &st);
    n_gui_tree_state_free(&st);
    EXPECT_EQ(ld->count, 4);
    EXPECT_EQ(n_gui_tree_get_selection(tree), again);
    EXPECT_EQ(asked, (std::vector<int>{lazy, again})) << "the fresh node asked once more";
}

TEST_F(Small, DraggingATreeRowDropsBeforeOntoOrAfterByThePartOfTheRow) {
    N_GUI_CTX *c = ctx.get();
    float X, Y, r;
    // Four root rows, numbered 0 to 3; drag_tree fills X, Y and the row pitch r.
    ASSERT_TRUE(drag_tree("Drag", {"inbox", "drafts", "sent", "archive"}, &X, &Y, &r));
    const int x = static_cast<int>(X + 60);
    auto row_top = [&](int row) { return Y + r * static_cast<float>(row); };
    // the pixel rows either side of 0.4 and 0.6 of the target's height
    const struct {
        float offset;
        int position;
    } cases[] = {
        {std::floor(0.4f * r) - 1, 0}, {std::ceil(0.4f * r), 1}, {std::floor(0.6f * r), 1}, {std::ceil(0.6f * r) + 1, 2},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.offset);
        const size_t before = drops.size();
        // Each case starts by pressing the middle of row 0, "inbox".
        ASSERT_TRUE(pointer_to(x, static_cast<int>(row_top(0) + r / 2)));
        // Waits until the tree has seen the button up from the last case, so the new press is not
        // merged with it.
        ASSERT_TRUE(run_until([&] { return tree->prev_button == 0; }));
        ASSERT_EQ(x_run("xdotool mousedown 1"), 0);
        ASSERT_TRUE(run_until([&] { return tree->pressed_node == 0; }));
        const int ty = static_cast<int>(row_top(2) + k.offset);
        // Each --sync move is waited for; the pointer first goes 200 pixels below the list box
        // top, past the four rows, then settles on the case's pixel in row 2.
        ASSERT_EQ(x_run("xdotool mousemove --window " + wid + " --sync " + std::to_string(x) + " " + std::to_string(static_cast<int>(Y) + 200) +
                        " mousemove --window " + wid + " --sync " + std::to_string(x) + " " + std::to_string(ty)),
                  0);
        // The release is sent only after a tick has seen both the drag and the final y, so the
        // drop position is computed at that pixel.
        ASSERT_TRUE(run_until([&] { return tree->dragging && c->mouse_y == ty; }))
            << "dragging " << tree->dragging << " mouse " << c->mouse_x << "," << c->mouse_y << " want y " << ty
            << " held " << c->defer_cursor << " pressed " << tree->pressed_node;
        ASSERT_EQ(x_run("xdotool mouseup 1"), 0);
        ASSERT_TRUE(run_until([&] { return drops.size() > before; }));
        // Source 0 dropped on target 2 at the position the pixel's share of the row selects.
        EXPECT_EQ(drops.back(), (Drop{0, 2, k.position}));
    }
    // a press that moves 3 pixels, and a drag back onto its own row: nothing
    const size_t before = drops.size();
    // With 3 the press moves 3 pixels sideways and is released; with 0 a real drag goes 30 pixels
    // down and back onto its own row. Neither may drop.
    for (int back_to : {3, 0}) {
        ASSERT_TRUE(pointer_to(x, static_cast<int>(row_top(1) + r / 2)));
        ASSERT_EQ(x_run("xdotool mousedown 1"), 0);
        ASSERT_TRUE(run_until([&] { return tree->pressed_node == 1; }));
        if (back_to == 0) {
            ASSERT_EQ(x_run("xdotool mousemove_relative --sync 0 30"), 0);
            ASSERT_TRUE(run_until([&] { return tree->dragging == 1; }));
        }
        ASSERT_EQ(x_run("xdotool mousemove --window " + wid + " --sync " + std::to_string(x + back_to) + " " +
                        std::to_string(static_cast<int>(row_top(1) + r / 2))),
                  0);
        // The release waits until the toolkit has seen the last pointer position.
        ASSERT_TRUE(run_until([&] { return c->mouse_x == x + back_to; }));
        ASSERT_EQ(x_run("xdotool mouseup 1"), 0);
        // pressed_node back at -1 shows the release was handled.
        ASSERT_TRUE(run_until([&] { return tree->pressed_node == -1; }));
    }
    EXPECT_EQ(drops.size(), before);
}

TEST_F(Small, KeyValueButtonsAddRemoveMoveAndDuplicate) {
    N_GUI_CTX *c = ctx.get();
    const int form = n_gui_add_window(c, "Headers", 10, 10, 600, 400);
    // The two numbers after `this` are passed as they stand to the table's layout.
    N_GUI_KVTABLE *t = n_gui_kvtable_create(c, form, [](int s, void *ud) { static_cast<Small *>(ud)->removed.push_back(s); },
                                            this, 30, 10);
    // Three rows in slots 0 to 2.
    for (const char *k : {"Accept", "Host", "Cookie"}) n_gui_kvtable_add_row(t, k, "v", "", 1);
    draw();
    ASSERT_TRUE(click(t->rows[1].remove_id, [&] { return removed.size() == 1; }))
        << "hovered " << n_gui_hovered_widget(c) << " remove " << t->rows[1].remove_id << " mouse " << c->mouse_x << ","
        << c->mouse_y << " rect " << n_gui_get_widget(c, t->rows[1].remove_id)->x << ","
        << n_gui_get_widget(c, t->rows[1].remove_id)->y << " " << n_gui_get_widget(c, t->rows[1].remove_id)->w;
    // The callback gets the slot of the row removed, here 1, "Host".
    EXPECT_EQ(removed[0], 1);
    // The add button fills the slot freed by the remove, so the table counts 3 again with an empty
    // key in slot 1.
    ASSERT_TRUE(click(t->add_button, [&] { return n_gui_kvtable_get_count(t) == 3; }));
    EXPECT_TRUE(t->rows[1].in_use) << "the new row takes the free slot, second";
    EXPECT_STREQ(n_gui_textarea_get_text(c, t->rows[1].key_id), "");
    // Row actions make the move and duplicate buttons visible; the draw lays them out before they
    // are clicked.
    n_gui_kvtable_set_row_actions(t, 1);
    draw();
    // Moving row 0 down swaps it with the empty row 1, so slot 0's key becomes empty and "Accept"
    // moves to slot 1.
    ASSERT_TRUE(click(t->rows[0].down_id, [&] { return std::string(n_gui_textarea_get_text(c, t->rows[0].key_id)).empty(); }))
        << n_gui_textarea_get_text(c, t->rows[0].key_id) << "|" << n_gui_textarea_get_text(c, t->rows[1].key_id) << " mouse "
        << c->mouse_x << "," << c->mouse_y << " visible " << n_gui_widget_is_visible(c, t->rows[0].down_id);
    EXPECT_STREQ(n_gui_textarea_get_text(c, t->rows[1].key_id), "Accept");
    // Duplicating slot 2 puts a copy of "Cookie" in the next free slot, 3.
    ASSERT_TRUE(click(t->rows[2].duplicate_id, [&] { return n_gui_kvtable_get_count(t) == 4; }));
    EXPECT_STREQ(n_gui_textarea_get_text(c, t->rows[3].key_id), "Cookie");
    // divider A dragged far to the left stops at its lower limit
    const auto *sp = static_cast<N_GUI_SPLITPANE_DATA *>(n_gui_get_widget(c, t->divider_a)->data);
    float X, Y, W, H;
    ASSERT_TRUE(n_gui_widget_screen_rect(c, t->divider_a, &X, &Y, &W, &H));
    // The divider's grab point sits at its ratio across the split pane; for X 40, width 500 and
    // ratio 0.3 it is x 190.
    const int dx = static_cast<int>(X + W * sp->ratio), dy = static_cast<int>(Y + 5);
    ASSERT_TRUE(pointer_to(dx, dy));
    ASSERT_EQ(x_run("xdotool mousedown 1"), 0);
    // The press must capture the divider, or the move would go to another widget.
    ASSERT_TRUE(run_until([&] { return c->captured_widget_id == t->divider_a; }));
    // Dragging to 2 pixels from the pane's left edge asks for less than the lower limit, so the
    // first fraction is clamped to min_ratio.
    ASSERT_EQ(x_run("xdotool mousemove --window " + wid + " --sync " + std::to_string(static_cast<int>(X) + 2) + " " + std::to_string(dy)), 0);
    ASSERT_TRUE(run_until([&] { return c->mouse_x == static_cast<int>(X) + 2; }));
    ASSERT_EQ(x_run("xdotool mouseup 1"), 0);
    ASSERT_TRUE(run_until([&] { return c->captured_widget_id != t->divider_a; }));
    EXPECT_NEAR(t->fractions[0], sp->min_ratio, 1e-4);
    float kx, ky, kw, kh;
    ASSERT_TRUE(n_gui_widget_screen_rect(c, t->rows[0].key_id, &kx, &ky, &kw, &kh));
    EXPECT_GE(kw, 40 - 5 - 0.5) << "the key column keeps its minimum width";
    // The table is not on the fixture, so the test frees it itself.
    n_gui_kvtable_free(&t);
}

TEST_F(Small, ASectionHeaderClickFoldsItAndMovesTheNextUp) {
    N_GUI_CTX *c = ctx.get();
    const int form = n_gui_add_window(c, "Settings", 10, 10, 400, 400);
    std::vector<std::pair<int, int>> toggles;
    N_GUI_SECTIONLIST *l = n_gui_sectionlist_create(
        c, form, [](int s, int f, void *ud) { static_cast<std::vector<std::pair<int, int>> *>(ud)->push_back({s, f}); },
        &toggles, 10, 10, 300, 26, 4);
    int member[3];
    float y = 10;
    const char *titles[] = {"Sound", "Privacy", "Storage"}, *members[] = {"Play sounds", "Read receipts", "Keep media"};
    for (int s = 0; s < 3; s++) {
        n_gui_sectionlist_add_section(l, titles[s], 0, y);
        member[s] = n_gui_add_checkbox(c, form, members[s], 1, nullptr, nullptr, 20, y + 30, 200, 24);
        n_gui_sectionlist_add_widget(l, s, member[s]);
        // Each section takes 30 for its header plus its 24-high checkbox and 4, so sections start
        // at y 10, 68 and 126.
        y += 30 + 24 + 4;
    }
    // Relayout places headers and members from the sections' state before the first draw.
    n_gui_sectionlist_relayout(l);
    draw();
    const float before = n_gui_get_widget(c, member[1])->y;
    ASSERT_TRUE(click(l->sections[0].header_id, [&] { return toggles.size() == 1; }));
    EXPECT_EQ(toggles[0], (std::pair<int, int>{0, 1}));
    // Folding section 0 hides its checkbox, so the next section's member rises by that checkbox's
    // 24 plus 4.
    EXPECT_FLOAT_EQ(n_gui_get_widget(c, member[1])->y, before - (24 + 4));
    // A folded header's label begins with "+".
    EXPECT_STREQ(n_gui_button_get_label(c, l->sections[0].header_id), "+ Sound");
    const int order[] = {2, 2, 9, 0};
    // The order {2, 2, 9, 0} comes back as 2, 0, 1: the repeated 2 and the out-of-range 9 are
    // dropped and the missing section 1 is placed last.
    n_gui_sectionlist_set_order(l, order, 4);
    EXPECT_EQ((std::vector<int>{n_gui_sectionlist_get_order(l, 0), n_gui_sectionlist_get_order(l, 1),
                                n_gui_sectionlist_get_order(l, 2)}),
              (std::vector<int>{2, 0, 1}));
    // the header now first is where the user clicks to fold it
    ASSERT_TRUE(click(l->sections[2].header_id, [&] { return toggles.size() == 2; }));
    EXPECT_EQ(toggles[1], (std::pair<int, int>{2, 1}));
    // Section 2's header moved to the top, y 10, where section 0's was.
    EXPECT_FLOAT_EQ(n_gui_get_widget(c, l->sections[2].header_id)->y, 10);
    n_gui_sectionlist_free(&l);
}

/* ---- callers that change a widget inside its own callbacks ---- */

// What a careless application does from the callbacks a click runs. The
// select callback is handed the node's user data, not ours, so it finds
// this through a pointer of the test's.
struct Meddling {
    std::function<void(int)> on_expand, on_select;
    std::vector<int> asked, selected;
};
// The tree's callbacks get nullptr as user data in these tests, so they reach the current Meddling
// through this global, set by the test and cleared at its end.
Meddling *meddling = nullptr;
// Records the node first, so the test sees the call even when the action that follows clears or
// frees the tree.
void meddle_expand(int node, void *) {
    meddling->asked.push_back(node);
    if (meddling->on_expand) meddling->on_expand(node);
}
void meddle_select(int node, void *) {
    meddling->selected.push_back(node);
    if (meddling->on_select) meddling->on_select(node);
}

// Reads every row's text from the list box as drawn, prefixes and indentation included.
std::vector<std::string> tree_rows(N_GUI_CTX *c, const N_GUI_TREE *t) {
    std::vector<std::string> out;
    for (int i = 0; i < n_gui_listbox_get_count(c, t->listbox_id); i++) out.push_back(n_gui_listbox_get_item_text(c, t->listbox_id, i));
    return out;
}

TEST_F(Small, TreeClicksWhoseCallbacksRemoveOrClearNodes) {
    N_GUI_CTX *c = ctx.get();
    const int form = n_gui_add_window(c, "Meddled", 10, 10, 400, 400);
    // meddle_select ignores its user data and reports through the global.
    tree = n_gui_tree_create(c, form, meddle_select, nullptr, 10, 10, 360, 340);
    Meddling m;
    meddling = &m;
    n_gui_tree_set_expand_callback(tree, meddle_expand, nullptr);
    N_GUI_TREE *t = tree;
    const struct Case {
        const char *what;
        int row;  // clicked
        std::function<void(int)> on_expand, on_select;
        std::vector<std::string> rows;
        std::vector<int> selected;
    } cases[] = {
        // the lazy node is number 2 when asked and 1 when its callback returns
        {"the expand callback removes a lower node", 2,
         [t](int) {
             // Removing node 0 renumbers the rest, so the lazy node, asked as 2, is 1 afterwards,
             // as the select record {1} shows.
             n_gui_tree_remove_node(t, 0);
             // Looks the lazy node up by its path because its number changed in the line above.
             n_gui_tree_add_node(t, "fetched", n_gui_tree_find_by_path(t, "lazy"), nullptr);
         },
         nullptr, {"  second", "v lazy", "    fetched", "  last"}, {1}},
        {"the expand callback removes its own node", 2, [t](int node) { n_gui_tree_remove_node(t, node); }, nullptr,
         {"  first", "  second", "  last"}, {}},
        {"the expand callback clears the tree", 2, [t](int) { n_gui_tree_clear(t); }, nullptr, {}, {}},
        {"the select callback removes its own node", 1, nullptr, [t](int node) { n_gui_tree_remove_node(t, node); },
         {"  first", "> lazy", "  last"}, {1}},
        {"the select callback clears the tree", 2, [t](int node) { n_gui_tree_add_node(t, "fetched", node, nullptr); },
         [t](int) { n_gui_tree_clear(t); }, {}, {2}},
    };
    float X, Y, W, H;
    ASSERT_TRUE(n_gui_widget_screen_rect(c, tree->listbox_id, &X, &Y, &W, &H));
    const float r = row_pitch(tree->listbox_id);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        n_gui_tree_clear(tree);
        for (const char *l : {"first", "second", "lazy", "last"}) n_gui_tree_add_node(tree, l, -1, nullptr);
        // Node 2, "lazy", is expandable without children, so clicking it calls the expand
        // callback.
        n_gui_tree_set_expandable(tree, 2, 1);
        // Each case starts with fresh actions and empty records.
        m = Meddling{k.on_expand, k.on_select, {}, {}};
        draw();
        ASSERT_TRUE(pointer_to(static_cast<int>(X + 40), static_cast<int>(Y + r * static_cast<float>(k.row) + r / 2)));
        ASSERT_EQ(x_run("xdotool click 1"), 0);
        // The first wait ends when any callback has run; the second until the deferred cursor is
        // released, so the whole click is over before the rows are read.
        ASSERT_TRUE(run_until([&] { return !m.asked.empty() || !m.selected.empty(); }));
        ASSERT_TRUE(run_until([&] { return !c->defer_cursor; }));
        EXPECT_EQ(tree_rows(c, tree), k.rows);
        EXPECT_EQ(m.selected, k.selected);
    }
    // the expand callback frees the whole tree; its list box stays, and a
    // second click on it reaches nothing
    n_gui_tree_clear(tree);
    for (const char *l : {"first", "lazy"}) n_gui_tree_add_node(tree, l, -1, nullptr);
    n_gui_tree_set_expandable(tree, 1, 1);
    // Captures the fixture, so freeing through &tree leaves the fixture's pointer for the checks
    // below.
    m = Meddling{[this](int) { n_gui_tree_free(&tree); }, nullptr, {}, {}};
    // The list box id is kept before the tree is freed, to click the list box afterwards.
    const int list = tree->listbox_id;
    draw();
    ASSERT_TRUE(pointer_to(static_cast<int>(X + 40), static_cast<int>(Y + r + r / 2)));
    ASSERT_EQ(x_run("xdotool click 1"), 0);
    ASSERT_TRUE(run_until([&] { return !m.asked.empty(); }));
    ASSERT_TRUE(run_until([&] { return !c->defer_cursor; }));
    EXPECT_EQ(tree, nullptr);
    EXPECT_TRUE(m.selected.empty());
    // Preselects row 1 so the wait below can see the second click handled.
    n_gui_listbox_set_selected(c, list, 1, 0);
    ASSERT_EQ(x_run("xdotool click 1"), 0);
    ASSERT_TRUE(run_until([&] { return n_gui_listbox_get_selected(c, list) == 1 && !c->defer_cursor; }));
    // The second click reaches no tree, so no expand callback runs again.
    EXPECT_EQ(m.asked.size(), 1u);
    meddling = nullptr;
}

// A drag keeps node numbers from the press to the release: a node the
// application removes in between must not turn the source into another node,
// and no node can be dropped into its own subtree.
TEST_F(Small, ADragFollowsRemovalsAndStaysOutOfItsOwnSubtree) {
    N_GUI_CTX *c = ctx.get();
    float X, Y, r;
    ASSERT_TRUE(drag_tree("Drag more", {"inbox", "drafts", "sent", "archive", "trash"}, &X, &Y, &r));
    const int x = static_cast<int>(X + 60);
    auto mid = [&](int row) { return static_cast<int>(Y + r * static_cast<float>(row) + r / 2); };
    // Presses the row's middle, then moves 12 pixels down; the drag counts as started once the
    // tree reports dragging.
    auto press_and_lift = [&](int row) {
        if (!pointer_to(x, mid(row)) || !run_until([&] { return tree->prev_button == 0; })) return false;
        if (x_run("xdotool mousedown 1") != 0) return false;
        if (!run_until([&] { return tree->pressed_node >= 0; })) return false;
        if (x_run("xdotool mousemove_relative --sync 0 12") != 0) return false;
        return run_until([&] { return tree->dragging == 1; });
    };
    auto over_and_release = [&](int row) {
        // Any drop_target value passes, so the wait lasts one tick at the new place before the
        // release.
        if (!pointer_to(x, mid(row)) || !run_until([&] { return tree->drop_target >= -1; })) return false;
        if (x_run("xdotool mouseup 1") != 0) return false;
        // A drop is over when the press is forgotten and dragging has ended.
        return run_until([&] { return tree->pressed_node == -1 && !tree->dragging; });
    };
    // "archive" (3) picked up; "inbox" goes while it is held; dropped onto "drafts"
    ASSERT_TRUE(press_and_lift(3));
    // The drag source is node 3, "archive".
    ASSERT_EQ(tree->drag_source, 3);
    // Removing node 0 during the drag renumbers the others, so the held source must follow
    // "archive" to number 2.
    n_gui_tree_remove_node(tree, 0);
    draw();
    ASSERT_TRUE(over_and_release(0));
    ASSERT_EQ(drops.size(), 1u);
    // Released on the middle of row 0, now "drafts", which drops onto it (position 1).
    EXPECT_EQ(drops[0], (Drop{2, 0, 1})) << "archive is 2 now, drafts 0";
    EXPECT_STREQ(tree->nodes[drops[0].source].label, "archive");
    // "drafts" with a child and a grandchild, collapsed: the press on it opens
    // it, and dragged onto either of them nothing happens; onto the node after
    // its subtree, a drop
    const int kid = n_gui_tree_add_node(tree, "kid", 0, nullptr);
    n_gui_tree_add_node(tree, "grandkid", kid, nullptr);
    // Selecting node 5 opens both of its ancestors.
    n_gui_tree_set_selection(tree, 5);  // opens drafts and kid
    auto collapse_drafts = [&] {
        // Deselects row 0 and closes "drafts", so each press starts from the collapsed form.
        n_gui_listbox_set_selected(c, tree->listbox_id, 0, 0);
        if (tree->nodes[0].expanded) n_gui_tree_toggle_expand(tree, 0);
        draw();
    };
    for (int row : {1, 2}) {
        SCOPED_TRACE(row);
        collapse_drafts();
        ASSERT_TRUE(press_and_lift(0));
        ASSERT_EQ(tree_rows(c, tree),
                  (std::vector<std::string>{"v drafts", "  v kid", "      grandkid", "  sent", "  archive", "  trash"}));
        ASSERT_TRUE(pointer_to(x, mid(row)));
        ASSERT_TRUE(run_until([&] { return tree->drop_target >= -1; }));  // one tick at the new place
        EXPECT_EQ(tree->drop_target, -1) << "no mark inside its own subtree";
        ASSERT_TRUE(over_and_release(row));
        // A release inside its own subtree adds no drop; the count stays at the one drop from
        // before.
        EXPECT_EQ(drops.size(), 1u);
    }
    collapse_drafts();
    ASSERT_TRUE(press_and_lift(0));
    ASSERT_TRUE(over_and_release(3));
    ASSERT_EQ(drops.size(), 2u);
    // Row 3 is "sent", node 1, and a middle-of-row release drops onto it.
    EXPECT_EQ(drops[1], (Drop{0, 1, 1})) << "drafts onto sent";
    // a drop whose callback frees the tree (the application rebuilds its view)
    n_gui_tree_set_on_drop(tree, [](int, int, int, void *ud) { n_gui_tree_free(&static_cast<Small *>(ud)->tree); }, this);
    collapse_drafts();
    ASSERT_TRUE(press_and_lift(0));
    ASSERT_TRUE(pointer_to(x, mid(4)));
    // Waits until a real target is marked at row 4 so the release produces a drop.
    ASSERT_TRUE(run_until([&] { return tree->drop_target >= 0; }));
    ASSERT_EQ(x_run("xdotool mouseup 1"), 0);
    // The loop ticks the tree until the callback frees it; after that run_until ticks nothing.
    ASSERT_TRUE(run_until([&] { return tree == nullptr; }));  // ticked until the drop
}

TEST_F(Small, TableTabAndSectionClicksWhoseCallbacksChangeOrFreeTheirWidget) {
    N_GUI_CTX *c = ctx.get();
    const int form = n_gui_add_window(c, "Everything", 10, 10, 600, 440);
    // the key-value table: a remove whose callback clears the table, then one
    // whose callback removes the next row too, then one whose callback frees it
    struct Kv {
        N_GUI_KVTABLE *t = nullptr;
        std::function<void(int)> act;
        std::vector<int> removed;
    } kv;
    // Records the slot, then runs whatever action the test has set.
    kv.t = n_gui_kvtable_create(c, form, [](int s, void *ud) {
        auto *k = static_cast<Kv *>(ud);
        k->removed.push_back(s);
        if (k->act) k->act(s);
    }, &kv, 30, 10);
    for (const char *k : {"a", "b", "c", "d"}) n_gui_kvtable_add_row(kv.t, k, "v", "", 1);
    // First action: the remove callback clears the whole table.
    kv.act = [&](int) { n_gui_kvtable_clear(kv.t); };
    draw();
    // The click removes slot 1; the callback then empties the table, so the count is 0.
    ASSERT_TRUE(click(kv.t->rows[1].remove_id, [&] { return kv.removed.size() == 1; }));
    EXPECT_EQ(n_gui_kvtable_get_count(kv.t), 0);
    ASSERT_TRUE(click(kv.t->add_button, [&] { return n_gui_kvtable_get_count(kv.t) == 1; }));
    for (const char *k : {"b", "c"}) n_gui_kvtable_add_row(kv.t, k, "v", "", 1);
    // Second action: removing a slot also removes the slot after it.
    kv.act = [&](int slot) { n_gui_kvtable_remove_row(kv.t, slot + 1); };
    draw();
    // Removing slot 0 takes slot 1 with it, leaving one row, "c", in slot 2.
    ASSERT_TRUE(click(kv.t->rows[0].remove_id, [&] { return kv.removed.size() == 2; }));
    EXPECT_EQ(n_gui_kvtable_get_count(kv.t), 1);
    EXPECT_STREQ(n_gui_textarea_get_text(c, kv.t->rows[2].key_id), "c");
    kv.act = [&](int) { n_gui_kvtable_free(&kv.t); };
    draw();
    // The button id is kept because the callback frees the table that holds it.
    const int last_remove = kv.t->rows[2].remove_id;
    ASSERT_TRUE(click(last_remove, [&] { return kv.removed.size() == 3; }));
    EXPECT_EQ(kv.t, nullptr);

    // the tab strip: a change whose callback frees the strip; the next click reaches nothing
    struct Tabs {
        N_GUI_TAB_PANEL *p = nullptr;
        std::vector<int> changes;
    } tb;
    // Every change frees the strip through the pointer the test holds.
    tb.p = n_gui_tab_create(c, form, [](int i, void *ud) {
        auto *x = static_cast<Tabs *>(ud);
        x->changes.push_back(i);
        n_gui_tab_free(&x->p);
    }, &tb, 10, 300, 60, 26);
    for (const char *l : {"one", "two", "three"}) n_gui_tab_add(tb.p, l);
    const int two = tb.p->tab_ids[1], three = tb.p->tab_ids[2];
    draw();
    ASSERT_TRUE(click(two, [&] { return tb.changes.size() == 1; }));
    EXPECT_EQ(tb.p, nullptr);
    // The third tab's button stays after the free; the click is recorded on it but reaches no
    // callback.
    ASSERT_TRUE(click(three, [&] { return c->last_click_widget_id == three && !c->defer_cursor; }));
    EXPECT_EQ(tb.changes, (std::vector<int>{1}));

    // the section list: a fold whose callback hides its own section, then
    // one whose callback frees the list
    struct Secs {
        N_GUI_SECTIONLIST *l = nullptr;
        std::vector<std::pair<int, int>> toggles;
        bool free_it = false;
    } sc;
    sc.l = n_gui_sectionlist_create(c, form, [](int s, int f, void *ud) {
        auto *x = static_cast<Secs *>(ud);
        x->toggles.push_back({s, f});
        // The first toggle hides its own section; once free_it is set, a toggle frees the list.
        if (x->free_it) n_gui_sectionlist_free(&x->l);
        else n_gui_sectionlist_set_section_hidden(x->l, s, 1);
    }, &sc, 300, 300, 200, 26, 4);
    n_gui_sectionlist_add_section(sc.l, "Hide me", 0, 300);
    n_gui_sectionlist_add_section(sc.l, "Free me", 0, 330);
    const int member = n_gui_add_checkbox(c, form, "inside", 1, nullptr, nullptr, 310, 360, 150, 24);
    n_gui_sectionlist_add_widget(sc.l, 0, member);
    n_gui_sectionlist_relayout(sc.l);
    const int first = sc.l->sections[0].header_id, second = sc.l->sections[1].header_id;
    draw();
    ASSERT_TRUE(click(first, [&] { return sc.toggles.size() == 1; }));
    EXPECT_FALSE(n_gui_widget_is_visible(c, first));
    EXPECT_FALSE(n_gui_widget_is_visible(c, member));
    // Hiding section 0 removes its header and member, so section 1's header takes its y of 300.
    EXPECT_FLOAT_EQ(n_gui_get_widget(c, second)->y, 300) << "the next header moved up into its place";
    EXPECT_FLOAT_EQ(n_gui_sectionlist_content_height(sc.l), 300 + 26 + 4 + 4);
    // The next toggle frees the list from inside its callback.
    sc.free_it = true;
    draw();
    ASSERT_TRUE(click(second, [&] { return sc.toggles.size() == 2; }));
    EXPECT_EQ(sc.l, nullptr);
    // Both toggles reported section s as folded (1).
    EXPECT_EQ(sc.toggles, (std::vector<std::pair<int, int>>{{0, 1}, {1, 1}}));
}

/* ---- the whole form at two sizes ---- */

// A settings-like form with all four widgets filling the display.
template <class T> void build_form(T *t, float w, float h) {
    N_GUI_CTX *c = t->ctx.get();
    const int win = n_gui_add_window(c, "Connection", 0, 0, w, h);
    N_GUI_TAB_PANEL *p = n_gui_tab_create(c, win, nullptr, nullptr, 8, 6, 90, 26);
    for (const char *l : {"Headers", "Folders", "Options"}) n_gui_tab_add(p, l);
    n_gui_tab_free(&p);
    N_GUI_KVTABLE *kv = n_gui_kvtable_create(c, win, nullptr, nullptr, 30, 8);
    n_gui_kvtable_set_top_offset(kv, 34);
    n_gui_kvtable_set_row_actions(kv, 1);
    n_gui_kvtable_add_row(kv, "Accept", "application/json", "what we read", 1);
    n_gui_kvtable_add_row(kv, "User-Agent", "Quorvane/1.0", "", 1);
    n_gui_kvtable_add_row(kv, "Cookie", "", "sent only when on", 0);
    n_gui_kvtable_free(&kv);
    // The tree and section list start below the table at y 216.
    const float top = 34 + 8 + 20 + 4 * 30 + 34;
    // At 640 by 480 the tree is 304 wide and 224 high; at 900 by 600, 434 by 344.
    t->tree = n_gui_tree_create(c, win, nullptr, nullptr, 8, top, w / 2 - 16, h - top - 40);
    const int inbox = n_gui_tree_add_node(t->tree, "Inbox", -1, nullptr);
    n_gui_tree_add_node(t->tree, "Family", inbox, nullptr);
    n_gui_tree_add_node(t->tree, "Work", inbox, nullptr);
    n_gui_tree_add_node(t->tree, "Archive", -1, nullptr);
    // Nodes are Inbox 0, Family 1, Work 2 and Archive 3; Archive is marked expandable with no
    // children.
    n_gui_tree_set_expandable(t->tree, 3, 1);
    // Selecting Work (2) opens Inbox, its parent.
    n_gui_tree_set_selection(t->tree, 2);
    N_GUI_SECTIONLIST *s = n_gui_sectionlist_create(c, win, nullptr, nullptr, w / 2 + 8, top, w / 2 - 16, 26, 4);
    n_gui_sectionlist_add_section(s, "Notifications", 0, top);
    const int cb = n_gui_add_checkbox(c, win, "Sound", 1, nullptr, nullptr, w / 2 + 20, top + 30, 160, 24);
    n_gui_sectionlist_add_widget(s, 0, cb);
    n_gui_sectionlist_add_section(s, "Advanced", 1, top + 60);
    const int adv = n_gui_add_checkbox(c, win, "Proxy", 0, nullptr, nullptr, w / 2 + 20, top + 90, 160, 24);
    n_gui_sectionlist_add_widget(s, 1, adv);
    n_gui_sectionlist_relayout(s);
    n_gui_sectionlist_free(&s);
}

// Draws, pumps until nothing needs redrawing, draws once more, captures the window whose id wid
// holds and compares it with the golden image at the tolerance 60.
template <class T> void photograph(T *t, const char *png) {
    t->draw();
    ASSERT_TRUE(t->pump_until([&] { return !n_gui_needs_redraw(t->ctx.get()); }));
    t->draw();
    ASSERT_TRUE(x_screenshot(std::stoul(t->wid), png));
    EXPECT_TRUE(matches_golden(png, 60));
}

TEST_F(Small, TheFormLooksAsReviewedAtSixForty) {
    build_form(this, 640, 480);
    photograph(this, "compound-640.png");
}

using Large = OnX<900, 600>;
TEST_F(Large, TheFormLooksAsReviewedAtNineHundred) {
    build_form(this, 900, 600);
    photograph(this, "compound-900.png");
}

/* ---- a layout from a larger display, with a detached window ---- */

TEST_F(Small, ALayoutFromALargerDisplayScalesAndDetachesItsNativeWindow) {
    N_GUI_CTX *c = ctx.get();
    // The current display is set to 960 by 540, half the 1920 by 1080 the file was saved on.
    n_gui_set_display_size(c, 960, 540);
    qvtest::TempDir dir;
    const std::string file = dir.file("layout.json");
    qvtest::write_file(file, R"({"version": 1, "display_w": 1920, "display_h": 1080, "windows": [
      {"title": "Main", "x": 400, "y": 300, "w": 2000, "h": 400, "state": 1, "flags": 0},
      {"title": "Call", "x": 200, "y": 100, "w": 360, "h": 240, "state": 1, "flags": 0,
       "native": 1, "detach_flags": 1, "native_w": 320, "native_h": 200},
      {"title": "Later", "x": 100, "y": 60, "w": 500, "h": 300, "state": 1}]})");
    // "Later" has no window yet, so its entry is kept as pending layout.
    const int main_w = n_gui_add_window(c, "Main", 0, 0, 100, 100);
    const int call = n_gui_add_window(c, "Call", 0, 0, 100, 100);
    n_gui_add_label(c, call, "Microphone", 0, 10, 10, 200, 22);
    ASSERT_EQ(n_gui_load_layout_json(c, file.c_str()), 0);
    const N_GUI_WINDOW *m = n_gui_get_window(c, main_w);
    // The position is halved, 400 to 200 and 300 to 150; the width of 2000 becomes the display's
    // 960 and the height of 400 is kept.
    EXPECT_EQ((std::vector<float>{m->x, m->y, m->w, m->h}), (std::vector<float>{200, 150, 960, 400}));
    ASSERT_TRUE(n_gui_window_is_detached(c, call));
    // The detached "Call" window must become viewable on the X server, with up to 60000 given to
    // the wait.
    ASSERT_TRUE(x_wait([] { return x_viewable("Call"); }, 60000)) << x_window_info("Call");
    const N_GUI_WINDOW *w = n_gui_get_window(c, call);
    // The attached geometry is the saved one with its position halved and its size kept: 200 to
    // 100, 100 to 50, 360 by 240.
    EXPECT_EQ((std::vector<float>{w->attached_x, w->attached_y, w->attached_w, w->attached_h}),
              (std::vector<float>{100, 50, 360, 240}));
    // "Later" waits in pending_layout with every value halved: 100 to 50, 60 to 30, 500 to 250,
    // 300 to 150.
    ASSERT_EQ(c->pending_layout_count, 1);
    EXPECT_EQ((std::vector<float>{c->pending_layout[0].x, c->pending_layout[0].y, c->pending_layout[0].w,
                                  c->pending_layout[0].h}),
              (std::vector<float>{50, 30, 250, 150}));
    // saved again: the native keys come from the real display
    ASSERT_EQ(n_gui_save_layout_json(c, file.c_str()), 0);
    const std::string text = qvtest::read_file(file);
    const int dw = al_get_display_width(n_gui_window_get_display(c, call));
    // The saved text puts a tab after each colon, so the searches use that form.
    EXPECT_NE(text.find("\"native\":\t1"), std::string::npos);
    // The native width saved is the real display's width, not the 320 loaded from the file.
    EXPECT_NE(text.find("\"native_w\":\t" + std::to_string(dw)), std::string::npos) << text;
    EXPECT_NE(text.find("\"native_pos_x\""), std::string::npos);
    EXPECT_NE(text.find("\"display_w\":\t960"), std::string::npos);
    // Reattaches the native window before the fixture tears down.
    n_gui_window_attach(c, call);
}

}  // namespace
