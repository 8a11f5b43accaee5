// The compound widgets' helpers: colours as JSON arrays (through Debian's
// cJSON and Python's json module, and hand-written members a reader must
// survive), one key-value row's content put into its widgets, and a tree's
// nodes turned into list rows that keep the selected node and the scroll.
#include "gui_bench.h"
#include "n_gui.h"
#include "n_gui_kinds.h"
#include "n_gui_rowcolor.h"
#include "qv_test_support.h"

#include <cJSON.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace qvgui;

namespace {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
// Wraps cJSON_Parse so each parsed tree is freed by cJSON_Delete when the pointer goes out of
// scope; text that fails to parse gives a null pointer, which callers check with ASSERT_TRUE.
JsonPtr parse(const std::string &text) { return JsonPtr(cJSON_Parse(text.c_str()), cJSON_Delete); }

// Turns a colour back into its four 0..255 channel bytes as "r,g,b,a" text, so tests compare exact
// bytes and print readable values on failure; al_map_rgba(1, 2, 3, 4) gives "1,2,3,4".
std::string bytes(ALLEGRO_COLOR c) {
    unsigned char r, g, b, a;
    al_unmap_rgba(c, &r, &g, &b, &a);
    return std::to_string(r) + "," + std::to_string(g) + "," + std::to_string(b) + "," + std::to_string(a);
}

// Ten member names for the "theme" section; with the eight style names below they make the
// eighteen colours the round-trip test writes.
const char *const kThemeColours[] = {"bg_normal",   "bg_hover",     "bg_active",  "border_normal", "border_hover",
                                     "border_active", "text_normal", "text_hover", "text_active",   "selection_color"};
const char *const kStyleColours[] = {"scrollbar_track_color",        "scrollbar_thumb_color",
                                     "global_scrollbar_track_color", "global_scrollbar_thumb_color",
                                     "global_scrollbar_thumb_border_color", "grip_color",
                                     "link_color_normal",            "link_color_hover"};

using GuiColors = GuiForm;

/* ---- colours ---- */

// All eighteen colour members of a theme file written here, read by Python,
// written again by Python in its own spelling, and read back here.
TEST_F(GuiColors, ThemeColoursRoundTripThroughPythonsJson) {
    // A fixed seed gives the same random channels on every run, so a failure can be reproduced.
    std::mt19937 rng(160);
    JsonPtr root(cJSON_CreateObject(), cJSON_Delete);
    cJSON *theme = cJSON_AddObjectToObject(root.get(), "theme");
    cJSON *style = cJSON_AddObjectToObject(root.get(), "style");
    std::vector<std::string> want;
    struct Written {
        const char *section, *name;
        ALLEGRO_COLOR c;
    };
    std::vector<Written> written;
    // Theme entries come first, then style entries; their colours are filled in below.
    for (const char *name : kThemeColours) written.push_back({"theme", name, {}});
    for (const char *name : kStyleColours) written.push_back({"style", name, {}});
    // The first two entries take the extremes, every channel 0 and every channel 255, so both edge
    // bytes are always covered; the other sixteen take random bytes, each rng() cut to its low
    // byte by the cast.
    written[0].c = al_map_rgba(0, 0, 0, 0);
    written[1].c = al_map_rgba(255, 255, 255, 255);
    for (size_t i = 2; i < written.size(); i++)
        written[i].c = al_map_rgba(static_cast<unsigned char>(rng()), static_cast<unsigned char>(rng()),
                                   static_cast<unsigned char>(rng()), static_cast<unsigned char>(rng()));
    // Each colour goes into its own section, and the expected line "section.name=r,g,b,a" is
    // recorded for comparison with what Python reports.
    for (const Written &w : written) {
        _json_add_color(std::string(w.section) == "theme" ? theme : style, w.name, w.c);
        want.push_back(std::string(w.section) + "." + w.name + "=" + bytes(w.c));
    }
    // Sorting and joining with ';' makes the expected line independent of the order in which
    // members are written or read.
    std::sort(want.begin(), want.end());
    std::string joined;
    for (const auto &s : want) joined += (joined.empty() ? "" : ";") + s;

    // cJSON_Print allocates the formatted text; it is handed to the script and freed with
    // cJSON_free only after the run.
    char *text = cJSON_Print(root.get());
    ASSERT_NE(text, nullptr);
    std::string out;
    ASSERT_EQ(qvtest::run_python("gui_colors_xcheck.py", {}, text, &out), 0) << text << "\n" << out;
    cJSON_free(text);
    // The script's output is split at the first newline: before it is its report of what it read,
    // after it is the JSON it wrote back.
    const size_t nl = out.find('\n');
    ASSERT_NE(nl, std::string::npos) << out;
    EXPECT_EQ(out.substr(0, nl), joined) << "what Python read";

    JsonPtr back = parse(out.substr(nl + 1));
    ASSERT_TRUE(back) << out;
    // The fallback should come back only where a member is missing; any other read must return the
    // bytes originally written.
    const ALLEGRO_COLOR fallback = al_map_rgba(1, 2, 3, 4);
    for (const Written &w : written) {
        SCOPED_TRACE(std::string(w.section) + "." + w.name);
        // Sections are looked up by exact name; a missing section gives a null object, which the
        // getter also answers with the fallback.
        const cJSON *section = cJSON_GetObjectItemCaseSensitive(back.get(), w.section);
        EXPECT_EQ(bytes(_json_get_color(section, w.name, fallback)), bytes(w.c));
    }
    // "grip_color" belongs to the style section, so the theme object lacks it and the getter must
    // return the fallback unchanged.
    EXPECT_EQ(bytes(_json_get_color(cJSON_GetObjectItemCaseSensitive(back.get(), "theme"), "grip_color", fallback)),
              bytes(fallback))
        << "a member the object lacks leaves the colour in force";
}

TEST_F(GuiColors, AMalformedMemberGivesTheColourInForceAndChannelsAreHeldWithinRange) {
    struct Case {
        const char *json;  // the value of member "c"
        const char *want;  // channels read, or "fallback"
    } cases[] = {
        {"[10, 20, 30]", "fallback"},
        {"[10, 20, 30, 40, 50]", "10,20,30,40"},
        {"{\"r\": 1}", "fallback"},
        {"\"#ffffff\"", "fallback"},
        {"255", "fallback"},
        {"null", "fallback"},
        {"[]", "fallback"},
        {"[255.9, 256, -1, 300]", "255,255,0,255"},  // held within 0..255: 256 is not black, -1 is not full
        {"[\"12\", true, null, [1]]", "0,0,0,0"},
        {"[12.7, -0.5, 1e400, -1e400]", "12,0,255,0"},
        {"[4294967296, 2147483648, -2147483649, 0]", "255,255,0,0"},
        {"[0, 128, 254, 255]", "0,128,254,255"},
    };
    // Each case is parsed as {"c": value}. Fewer than four elements or a non-array gives the
    // fallback; elements past the fourth are ignored; numbers are truncated and held to 0..255
    // (12.7 gives 12, 255.9 gives 255, -0.5 gives 0); huge values, including 1e400, give 255 and
    // their negatives 0; non-numeric elements read as 0.
    const ALLEGRO_COLOR fallback = al_map_rgba(7, 8, 9, 10);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.json);
        JsonPtr doc = parse(std::string("{\"c\": ") + k.json + "}");
        ASSERT_TRUE(doc);
        EXPECT_EQ(bytes(_json_get_color(doc.get(), "c", fallback)),
                  std::string(k.want) == "fallback" ? bytes(fallback) : std::string(k.want));
    }
    // Member names are matched case-sensitively, so "Grip_color" is not found.
    JsonPtr doc = parse("{\"Grip_color\": [1, 2, 3, 4]}");
    EXPECT_EQ(bytes(_json_get_color(doc.get(), "grip_color", fallback)), bytes(fallback)) << "names match in case";
    // A null object gives the fallback rather than a crash.
    EXPECT_EQ(bytes(_json_get_color(nullptr, "c", fallback)), bytes(fallback));
}

TEST_F(GuiColors, AColourIsWrittenAfterTheMembersAlreadyThere) {
    JsonPtr obj(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddNumberToObject(obj.get(), "first", 1);
    _json_add_color(obj.get(), "white", al_map_rgb(255, 255, 255));
    _json_add_color(obj.get(), "clear", al_map_rgba(0, 0, 0, 0));
    char *text = cJSON_PrintUnformatted(obj.get());
    ASSERT_NE(text, nullptr);
    // al_map_rgb sets alpha to 255, so "white" is written with four 255s; the new members follow
    // "first" in the order they were added.
    EXPECT_STREQ(text, "{\"first\":1,\"white\":[255,255,255,255],\"clear\":[0,0,0,0]}");
    cJSON_free(text);
    _json_add_color(nullptr, "x", al_map_rgb(1, 1, 1));  // nothing to add to: no crash, nothing leaked
}

/* ---- key-value rows ---- */

TEST_F(GuiColors, PuttingARowsContentFillsItsWidgets) {
    // Two rows of three text areas and a check box, laid out 30 units apart; the key area is made
    // with 256 as its limit argument, which is the length the 400-character key below is expected
    // to be cut to.
    N_GUI_KVTABLE table{};
    table.ctx = c();
    table.window_id = win;
    table.row_count = 2;
    for (int r = 0; r < 2; r++) {
        N_GUI_KV_ROW &row = table.rows[r];
        row.key_id = n_gui_add_textarea(c(), win, 0, 256, nullptr, nullptr, 0, 30.0f * r, 100, 24);
        row.value_id = n_gui_add_textarea(c(), win, 0, 1024, nullptr, nullptr, 110, 30.0f * r, 100, 24);
        row.description_id = n_gui_add_textarea(c(), win, 0, 256, nullptr, nullptr, 220, 30.0f * r, 100, 24);
        row.check_id = n_gui_add_checkbox(c(), win, "", 0, nullptr, nullptr, 330, 30.0f * r, 24, 24);
        row.in_use = 1;
    }
    // The description is filled first so the test can show that a null description empties the
    // field rather than leaving the old text.
    n_gui_textarea_set_text(c(), table.rows[1].description_id, "old description");
    std::string long_key(400, 'k');
    // The fields are key, value, description and check state; 7 is a nonzero state, read back as
    // checked (1).
    N_GUI_KV_CONTENT content{long_key.data(), const_cast<char *>("line\r\nvalue"), nullptr, 7};
    _n_gui_kv_content_put(&table, 1, &content);
    EXPECT_EQ(std::string(n_gui_textarea_get_text(c(), table.rows[1].key_id)), std::string(256, 'k'));
    EXPECT_STREQ(n_gui_textarea_get_text(c(), table.rows[1].value_id), "line\nvalue") << "carriage returns dropped";
    EXPECT_STREQ(n_gui_textarea_get_text(c(), table.rows[1].description_id), "") << "a null text empties the field";
    EXPECT_EQ(n_gui_checkbox_is_checked(c(), table.rows[1].check_id), 1);
    EXPECT_EQ(n_gui_textarea_get_text_length(c(), table.rows[0].key_id), 0u) << "the other row is untouched";

    // a check box id that names another kind changes nothing
    const int label = n_gui_add_label(c(), win, "not a box", 0, 0, 100, 100, 20);
    // Row 0's check id now names a label: the put must still write the key, but leave the label's
    // text as it was.
    table.rows[0].check_id = label;
    N_GUI_KV_CONTENT second{const_cast<char *>("k"), nullptr, const_cast<char *>("d"), 0};
    _n_gui_kv_content_put(&table, 0, &second);
    EXPECT_STREQ(n_gui_textarea_get_text(c(), table.rows[0].key_id), "k");
    EXPECT_STREQ(n_gui_label_get_text(c(), label), "not a box");
    // All-null content with state 0 unchecks the box that was checked above and leaves no text in
    // any field.
    N_GUI_KV_CONTENT off{nullptr, nullptr, nullptr, 0};
    _n_gui_kv_content_put(&table, 1, &off);
    EXPECT_EQ(n_gui_checkbox_is_checked(c(), table.rows[1].check_id), 0);
}

/* ---- tree rows ---- */

struct GuiTree : GuiForm {
    // The tree is held by pointer and reset to a zeroed value in each SetUp, then bound to the
    // fixture's context, window and a single-select list box.
    std::unique_ptr<N_GUI_TREE> tree = std::make_unique<N_GUI_TREE>();
    void SetUp() override {
        GuiForm::SetUp();
        *tree = N_GUI_TREE{};
        tree->ctx = c();
        tree->window_id = win;
        tree->listbox_id = n_gui_add_listbox(c(), win, N_GUI_SELECT_SINGLE, nullptr, nullptr, 0, 0, 300, 300);
    }
    // Appends a node at node_count. Its depth is read from the parent at creation, so parents must
    // be added before their children; a negative parent gives a depth-0 node. snprintf cuts labels
    // to the label buffer.
    int node(const char *label, int parent, int expanded = 0) {
        const int i = tree->node_count++;
        N_GUI_TREE_NODE &n = tree->nodes[i];
        n = N_GUI_TREE_NODE{};
        snprintf(n.label, sizeof n.label, "%s", label);
        n.parent = parent;
        n.expanded = expanded;
        n.depth = parent >= 0 ? tree->nodes[parent].depth + 1 : 0;
        if (parent >= 0) tree->nodes[parent].has_children = 1;
        return i;
    }
    // The list box's item texts in row order; row_nodes gives the node index shown in each row.
    std::vector<std::string> rows() {
        std::vector<std::string> out;
        for (int i = 0; i < n_gui_listbox_get_count(c(), tree->listbox_id); i++)
            out.emplace_back(n_gui_listbox_get_item_text(c(), tree->listbox_id, i));
        return out;
    }
    std::vector<int> row_nodes() { return std::vector<int>(tree->row_nodes, tree->row_nodes + tree->row_count); }
};

TEST_F(GuiTree, RowsComeDepthFirstWithIndentAndMarkers) {
    const int docs = node("Documents", -1, 1);
    node("Music", -1, 0);
    const int a = node("a.txt", docs);
    const int work = node("Work", docs, 1);
    const int deep = node("Deep", work, 0);
    node("hidden.txt", deep, 1);  // expanded, under a collapsed node: no row
    node("lost", -2, 0);         // a parent that is no node
    const int lazy = node("Lazy", -1, 0);
    tree->nodes[lazy].expandable = 1;
    node("report.pdf", work);
    (void)a;
    n_gui_tree_rebuild(tree.get());
    // Each depth level adds two spaces; an expanded node with children, or one marked expandable,
    // shows "v ", a collapsed one "> ", and a leaf two spaces. Children follow their parent in
    // node order. "lost" has a parent of -2 and gets no row, and "hidden.txt" gets none because
    // "Deep" is collapsed.
    EXPECT_EQ(rows(), (std::vector<std::string>{"v Documents", "    a.txt", "  v Work", "    > Deep", "      report.pdf",
                                                "  Music", "> Lazy"}));
    EXPECT_EQ(row_nodes(), (std::vector<int>{0, 2, 3, 4, 8, 1, 7}));

    tree->nodes[lazy].expanded = 1;
    n_gui_tree_rebuild(tree.get());
    EXPECT_EQ(rows().back(), "v Lazy") << "an expandable node without children has no rows beneath";

    // indentation stops at 62 spaces
    int parent = -1;
    // A chain of 41 nodes, d0 to d40, gives depths 0 to 40; the indent grows by two per level
    // until depth 31 (62 spaces) and stays there, so d40 shows 62 spaces and then its two-space
    // leaf marker.
    for (int d = 0; d <= 40; d++) parent = node(std::string("d").append(std::to_string(d)).c_str(), parent, 1);
    n_gui_tree_rebuild(tree.get());
    const std::string last = rows().back();
    EXPECT_EQ(last, std::string(62, ' ') + "  d40");
    EXPECT_EQ(rows()[rows().size() - 10], std::string(62, ' ') + "v d31");
    EXPECT_EQ(rows()[rows().size() - 11], std::string(60, ' ') + "v d30");
}

TEST_F(GuiTree, ARebuildKeepsTheSelectedNodeAndTheScroll) {
    const int lb = tree->listbox_id;
    const int top = node("top", -1, 1);
    node("child", top);
    const int second = node("second", -1);
    n_gui_tree_rebuild(tree.get());
    // Row 2 shows node "second"; after the rebuild that node sits at row 3, and the selection
    // moves with it.
    n_gui_listbox_set_selected(c(), lb, 2, 1);  // "second"
    node("new child", top);                     // comes before "second" now
    n_gui_tree_rebuild(tree.get());
    ASSERT_EQ(rows(), (std::vector<std::string>{"v top", "    child", "    new child", "  second"}));
    EXPECT_EQ(n_gui_listbox_get_selected(c(), lb), 3) << "the selection follows its node to its new row";
    n_gui_listbox_set_selected(c(), lb, 1, 1);  // "child"
    (void)second;
    // Collapsing "top" hides the selected "child", so after the rebuild nothing is selected.
    tree->nodes[top].expanded = 0;  // the selected node's parent collapses
    n_gui_tree_rebuild(tree.get());
    EXPECT_EQ(rows(), (std::vector<std::string>{"> top", "  second"}));
    EXPECT_EQ(n_gui_listbox_get_selected(c(), lb), -1);

    // scrolled to item 10 of many; after the rebuild 4 rows, 6 shown: offset 0
    *tree = N_GUI_TREE{};
    tree->ctx = c();
    // The item height is read from the first list box so that the new one can be made exactly six
    // rows tall.
    const float item_h = static_cast<N_GUI_LISTBOX_DATA *>(n_gui_get_widget(c(), lb)->data)->item_height;
    ASSERT_GT(item_h, 0);
    tree->listbox_id = n_gui_add_listbox(c(), win, N_GUI_SELECT_SINGLE, nullptr, nullptr, 0, 0, 300, 6 * item_h);
    for (int i = 0; i < 30; i++) node(std::string("n").append(std::to_string(i)).c_str(), -1);
    n_gui_tree_rebuild(tree.get());
    // With thirty root rows, offset 10 keeps the view full, since rows 10 to 15 all exist.
    n_gui_listbox_set_scroll_offset(c(), tree->listbox_id, 10);
    n_gui_listbox_set_h_scroll(c(), tree->listbox_id, 30);
    ASSERT_EQ(n_gui_listbox_get_scroll_offset(c(), tree->listbox_id), 10);
    n_gui_tree_rebuild(tree.get());
    EXPECT_EQ(n_gui_listbox_get_scroll_offset(c(), tree->listbox_id), 10) << "the same rows: the same place";
    EXPECT_FLOAT_EQ(n_gui_listbox_get_h_scroll(c(), tree->listbox_id), 0) << "the horizontal scroll starts over";
    // Keeping only the first four nodes gives four rows, fewer than the six the list box shows, so
    // the offset returns to 0.
    tree->node_count = 4;
    n_gui_tree_rebuild(tree.get());
    EXPECT_EQ(n_gui_listbox_get_scroll_offset(c(), tree->listbox_id), 0);

    // With no nodes the list is emptied and nothing is selected; a null tree passed to the rebuild
    // need only not crash.
    tree->node_count = 0;
    n_gui_tree_rebuild(tree.get());
    EXPECT_EQ(n_gui_listbox_get_count(c(), tree->listbox_id), 0);
    EXPECT_EQ(n_gui_listbox_get_selected(c(), tree->listbox_id), -1);
    n_gui_tree_rebuild(nullptr);
}

}  // namespace
