// The data grid under real X input: this binary starts its own Xvfb with
// openbox; xdotool holds Ctrl or Shift and clicks rows, clicks headers, and
// the toolkit sees it only through Allegro's event queue, as the program
// does. What the clicks selected and sorted is read back through the grid's
// accessors; a members table is photographed and held against its reviewed
// golden image.
#include "gui_bench.h"
#include "n_gui.h"
#include "n_gui_display.h"
#include "n_gui_grid.h"
#include "n_gui_input.h"
#include "qv_test_support.h"

#include <algorithm>
#include <clocale>
#include <string>
#include <vector>

using namespace qvgui;

namespace {

XServer *const x_server = use_x_server(true);

struct GridOnX : XDisplayTest {
    GridOnX() : XDisplayTest("Grid input", 520, 400) {}
    int selects = 0;

    // Holds MOD ("ctrl", "shift" or "") while the left button clicks (x, y),
    // in one xdotool run: the X server orders the key and button events, and
    // the queue hands them over in that order. Waits until the toolkit has
    // seen the click and the key go up again.
    bool click(int x, int y, const std::string &mod, int *counter) {
        const int before = *counter;
        if (!pointer_to(x, y)) return false;
        if (x_run(mod.empty() ? "xdotool click 1" : "xdotool keydown " + mod + " click 1 keyup " + mod) != 0) return false;
        return pump_until([&] { return *counter > before && !(ctx->key_modifiers & 0xF); });
    }
    float row_h() const { return static_cast<float>(al_get_font_line_height(font.get())) + ctx->style.item_height_pad; }
};

void count_select(int, int, void *ud) { ++static_cast<GridOnX *>(ud)->selects; }

std::vector<int> selected_rows(N_GUI_CTX *c, int g) {
    std::vector<int> rows(64);
    rows.resize(static_cast<size_t>(n_gui_datagrid_get_selected_rows(c, g, rows.data(), 64)));
    return rows;
}

TEST_F(GridOnX, CtrlAndShiftClicksSelectRowsAsTheTableSays) {
    N_GUI_CTX *c = ctx.get();
    const int form = n_gui_add_window(c, "Rows", 10, 10, 480, 380);
    const int g = n_gui_add_datagrid(c, form, count_select, this, 10, 10, 440, 320);
    n_gui_datagrid_add_column(c, g, "Row", 200);
    for (int i = 0; i < 12; i++) {
        const std::string t = "row " + std::to_string(i);
        const char *cell[] = {t.c_str()};
        n_gui_datagrid_add_row(c, g, cell);
    }
    n_gui_datagrid_set_multiselect(c, g, 1);
    draw();
    float X, Y, W, H;
    ASSERT_TRUE(n_gui_widget_screen_rect(c, g, &X, &Y, &W, &H));
    const float r = row_h();
    auto row_y = [&](int row) { return static_cast<int>(Y + r * static_cast<float>(row + 1) + r / 2); };
    struct Click {
        const char *mod;
        int row;
    };
    struct Case {
        const char *name;
        std::vector<Click> clicks;
        std::vector<int> want;
        int selected;
    } cases[] = {
        {"a plain click", {{"", 2}}, {2}, 2},
        {"ctrl adds", {{"", 2}, {"ctrl", 5}}, {2, 5}, 5},
        {"ctrl again takes away", {{"", 2}, {"ctrl", 5}, {"ctrl", 2}}, {5}, 2},
        {"shift spans down", {{"", 3}, {"shift", 6}}, {3, 4, 5, 6}, 6},
        {"shift spans up", {{"", 6}, {"shift", 3}}, {3, 4, 5, 6}, 3},
        {"shift spans from the last ctrl click", {{"", 1}, {"ctrl", 4}, {"shift", 7}}, {4, 5, 6, 7}, 7},
        {"ctrl after a span keeps it", {{"", 2}, {"shift", 4}, {"ctrl", 8}}, {2, 3, 4, 8}, 8},
        {"a plain click starts over", {{"", 2}, {"shift", 4}, {"", 9}}, {9}, 9},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        n_gui_datagrid_clear_selection(c, g);
        for (const Click &cl : k.clicks) ASSERT_TRUE(click(static_cast<int>(X) + 60, row_y(cl.row), cl.mod, &selects));
        EXPECT_EQ(selected_rows(c, g), k.want);
        EXPECT_EQ(n_gui_datagrid_get_selected(c, g), k.selected);
        for (int row = 0; row < 12; row++)
            EXPECT_EQ(n_gui_datagrid_is_row_selected(c, g, row),
                      std::find(k.want.begin(), k.want.end(), row) != k.want.end() ? 1 : 0) << row;
    }
}

// Header clicks sort (ascending, then descending on the same header), and
// the rows' colours go with them.
TEST_F(GridOnX, HeaderClicksSortAndRowColoursFollow) {
    N_GUI_CTX *c = ctx.get();
    const int form = n_gui_add_window(c, "Sorting", 10, 10, 480, 380);
    const int g = n_gui_add_datagrid(c, form, count_select, this, 10, 10, 440, 320);
    n_gui_datagrid_add_column(c, g, "Name", 200);
    n_gui_datagrid_add_column(c, g, "Size", 120);
    const char *rows[][2] = {{"beta", "10"}, {"Alpha", "9"}, {"gamma", "100"}, {"alpha", "abc"}};
    for (auto &row : rows) n_gui_datagrid_add_row(c, g, row);
    n_gui_datagrid_set_row_color(c, g, 2, al_map_rgb(200, 60, 60));  // gamma
    draw();
    float X, Y, W, H;
    ASSERT_TRUE(n_gui_widget_screen_rect(c, g, &X, &Y, &W, &H));
    const int header_y = static_cast<int>(Y + row_h() / 2);
    auto column = [&](int col) {
        std::vector<std::string> out;
        for (int r = 0; r < n_gui_datagrid_get_row_count(c, g); r++) out.emplace_back(n_gui_datagrid_get_cell(c, g, r, col));
        return out;
    };
    auto sorted = [&](int col, int dir) {
        int sc = -2, sd = 0;
        return n_gui_datagrid_get_sort(c, g, &sc, &sd) && sc == col && sd == dir;
    };
    struct Step {
        int x;  // within the header
        int col, dir;
        std::vector<std::string> names;
    } steps[] = {
        {100, 0, 1, {"Alpha", "alpha", "beta", "gamma"}},
        {100, 0, -1, {"gamma", "beta", "Alpha", "alpha"}},
        {260, 1, 1, {"Alpha", "beta", "gamma", "alpha"}},  // 9, 10, 100, abc
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.x);
        ASSERT_TRUE(pointer_to(static_cast<int>(X) + s.x, header_y));
        ASSERT_EQ(x_run("xdotool click 1"), 0);
        ASSERT_TRUE(pump_until([&] { return sorted(s.col, s.dir); }));
        EXPECT_EQ(column(0), s.names);
        for (int r = 0; r < 4; r++)
            EXPECT_EQ(n_gui_datagrid_get_row_color(c, g, r, nullptr), column(0)[static_cast<size_t>(r)] == "gamma" ? 1 : 0);
    }
    EXPECT_EQ(selects, 0) << "a header click selects nothing";
}

struct ContextCall {
    int row, x, y;
};
std::vector<ContextCall> context_calls;
int columns_changed = 0;
void on_context(int, int row, int x, int y, void *) { context_calls.push_back({row, x, y}); }
void on_columns(int, void *) { columns_changed++; }

// A right click reaches the context callback with its row and position (a
// selected row keeps a multiple selection, another row replaces it), and a
// column edge dragged in the header resizes the column and reports it once,
// at the release.
TEST_F(GridOnX, ARightClickAndAColumnDragReachTheirCallbacks) {
    N_GUI_CTX *c = ctx.get();
    const int form = n_gui_add_window(c, "Context", 10, 10, 480, 380);
    const int g = n_gui_add_datagrid(c, form, count_select, this, 10, 10, 440, 320);
    n_gui_datagrid_set_on_context(c, g, on_context);
    n_gui_datagrid_set_on_columns_changed(c, g, on_columns);
    n_gui_datagrid_add_column(c, g, "Name", 200);
    n_gui_datagrid_add_column(c, g, "Size", 120);
    for (int i = 0; i < 8; i++) {
        const std::string name = "file " + std::to_string(i);
        const char *cells[] = {name.c_str(), "1 KiB"};
        n_gui_datagrid_add_row(c, g, cells);
    }
    n_gui_datagrid_set_multiselect(c, g, 1);
    n_gui_datagrid_select_row(c, g, 1, 1);
    n_gui_datagrid_select_row(c, g, 2, 1);
    context_calls.clear();
    columns_changed = 0;
    draw();
    float X, Y, W, H;
    ASSERT_TRUE(n_gui_widget_screen_rect(c, g, &X, &Y, &W, &H));
    const float r = row_h();
    struct Case {
        int row;
        std::vector<int> want;
    } cases[] = {{2, {1, 2}}, {5, {5}}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.row);
        const int x = static_cast<int>(X) + 50, y = static_cast<int>(Y + r * static_cast<float>(k.row + 1) + r / 2);
        ASSERT_TRUE(pointer_to(x, y));
        const size_t before = context_calls.size();
        ASSERT_EQ(x_run("xdotool click 3"), 0);
        ASSERT_TRUE(pump_until([&] { return context_calls.size() > before; }));
        EXPECT_EQ(context_calls.back().row, k.row);
        EXPECT_EQ(context_calls.back().x, x);
        EXPECT_EQ(context_calls.back().y, y);
        EXPECT_EQ(selected_rows(c, g), k.want);
        EXPECT_EQ(n_gui_datagrid_get_selected(c, g), k.row);
    }
    EXPECT_EQ(selects, 0) << "a right click is no row click";

    ASSERT_TRUE(pointer_to(static_cast<int>(X) + 200, static_cast<int>(Y + r / 2)));  // Name's right edge
    ASSERT_EQ(x_run("xdotool mousedown 1"), 0);
    ASSERT_TRUE(pump_until([&] { return static_cast<N_GUI_DATAGRID_DATA *>(n_gui_get_widget(c, g)->data)->resizing; }));
    ASSERT_EQ(x_run("xdotool mousemove_relative --sync 25 0 mousemove_relative --sync 15 0"), 0);
    ASSERT_TRUE(pump_until([&] { return ctx->mouse_x == static_cast<int>(X) + 240; }));
    EXPECT_EQ(columns_changed, 0) << "reported at the release, not while dragging";
    ASSERT_EQ(x_run("xdotool mouseup 1"), 0);
    ASSERT_TRUE(pump_until([&] { return columns_changed > 0; }));
    EXPECT_FLOAT_EQ(n_gui_datagrid_get_column_width(c, g, 0), 240);
    EXPECT_FLOAT_EQ(n_gui_datagrid_get_column_width(c, g, 1), 120);
    EXPECT_EQ(columns_changed, 1);
    int col = 0;
    EXPECT_EQ(n_gui_datagrid_get_sort(c, g, &col, nullptr), 1);
    EXPECT_EQ(col, -1) << "a drag on an edge does not sort";
}

TEST_F(GridOnX, AMembersTableLooksAsReviewed) {
    N_GUI_CTX *c = ctx.get();
    const int form = n_gui_add_window(c, "Members", 10, 10, 500, 230);
    const int g = n_gui_add_datagrid(c, form, nullptr, nullptr, 10, 10, 470, 172);
    n_gui_datagrid_add_column(c, g, "Name", 150);
    n_gui_datagrid_add_column(c, g, "Role", 90);
    n_gui_datagrid_add_column(c, g, "Devices", 80);
    n_gui_datagrid_add_column(c, g, "Last seen", 130);
    const char *rows[][4] = {{"Zoë Müller", "Admin", "3", "online"},  {"Alice Martin", "Owner", "2", "today"},
                             {"Bob's workshop", "Member", "12", "2 days ago"}, {"Hiking club", "Member", "1", "last week"},
                             {"Chen Wei", "Moderator", "4", "yesterday"},     {"Ravi", "Member", "10", "online"}};
    for (auto &row : rows) n_gui_datagrid_add_row(c, g, row);
    n_gui_datagrid_set_row_color(c, g, 0, al_map_rgb(214, 236, 200));  // Zoë: online
    n_gui_datagrid_set_row_color(c, g, 5, al_map_rgb(214, 236, 200));  // Ravi: online
    n_gui_datagrid_sort(c, g, 2, -1);                                  // most devices first: 12, 10, 4, 3, 2, 1
    n_gui_datagrid_set_multiselect(c, g, 1);
    n_gui_datagrid_select_row(c, g, 1, 1);  // Ravi: a coloured row marked
    n_gui_datagrid_select_row(c, g, 2, 1);  // Chen Wei: a plain row marked
    draw();
    ASSERT_TRUE(pump_until([&] { return !n_gui_needs_redraw(c); }));
    draw();
    ASSERT_TRUE(x_screenshot(std::stoul(wid), "grid-members.png"));
    EXPECT_TRUE(matches_golden("grid-members.png", 40));
}

}  // namespace
