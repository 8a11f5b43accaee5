// The data grid without a display: sort orders held against coreutils sort
// (never against our own comparison), numbers past the range of a long, row
// colours and selection across sorts, the accessors' limits, column moves,
// saved layouts through persist keys, storage growth after selections and
// failed allocations.
#include "gui_bench.h"
#include "n_gui.h"
#include "n_gui_display.h"
#include "n_gui_grid.h"
#include "n_gui_text.h"
#include "n_log.h"
#include "qv_test_support.h"

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace qvgui;

namespace {

// Exercises the data grid through its C functions alone. Each test takes the fixture's context c()
// and window win, builds grids with the helpers below, and drives them with add, sort, select,
// colour, move and persist-key calls. It then reads every result back through the getters. grid
// makes a 400 by 200 grid with 100-wide columns, add hands one row's texts over as a C array,
// column lists one column top to bottom, and order lists the physical column at each display
// position. Sort results are checked against coreutils_sort, which runs the system sort on a
// temporary file, and some tests reach into ctx directly for pending layouts, style sizes and a
// measuring counter.
struct GuiGrid : GuiForm {
    // A grid with these column titles and rows (each row one text per column).
    int grid(const std::vector<const char *> &titles, const std::vector<std::vector<std::string>> &rows = {}) {
        // No callback and no user data, so selections here fire nothing; the 100 given to each
        // column below is the width later checks expect when no saved layout overrides it.
        const int g = n_gui_add_datagrid(c(), win, nullptr, nullptr, 0, 0, 400, 200);
        // EXPECT rather than ASSERT because gtest's fatal assertions only compile in functions
        // returning void, and this one returns the grid's id.
        for (const char *t : titles) EXPECT_GE(n_gui_datagrid_add_column(c(), g, t, 100), 0);
        for (const auto &r : rows) add(g, r);
        return g;
    }
    // Returns the new row's index, counting from 0, or -1 when the grid refuses the row.
    int add(int g, const std::vector<std::string> &row) {
        std::vector<const char *> p;
        // The pointers point into the caller's strings, so ROW must outlive the call; the grid
        // reads one text per column from the array.
        for (const auto &s : row) p.push_back(s.c_str());
        return n_gui_datagrid_add_row(c(), g, p.data());
    }
    std::vector<std::string> column(int g, int col) {
        std::vector<std::string> out;
        for (int r = 0; r < n_gui_datagrid_get_row_count(c(), g); r++) {
            const char *t = n_gui_datagrid_get_cell(c(), g, r, col);
            out.emplace_back(t ? t : "<none>");
        }
        return out;
    }
    // An untouched grid gives 0, 1, 2, ...; after moves each entry tells which physical column is
    // drawn at that place.
    std::vector<int> order(int g) {
        std::vector<int> out;
        for (int p = 0; p < n_gui_datagrid_get_column_count(c(), g); p++)
            out.push_back(n_gui_datagrid_display_to_physical(c(), g, p));
        return out;
    }
};

// Lines sorted by coreutils sort in the C locale with FLAGS (-s is always
// given: equal lines keep their order, as the grid keeps equal rows).
std::vector<std::string> coreutils_sort(const std::vector<std::string> &lines, const std::string &flags) {
    qvtest::TempDir dir;
    std::string in;
    for (const auto &l : lines) in += l + "\n";
    qvtest::write_file(dir.file("in"), in);
    std::string out;
    // LC_ALL=C makes sort compare raw bytes, the same rule the grid must follow for bytes 0x80 and
    // above; the command must exit with 0.
    EXPECT_EQ(qvtest::run_command("LC_ALL=C sort -s " + flags + " " + dir.file("in"), &out), 0);
    std::vector<std::string> got;
    size_t at = 0;
    // Each output line ends in a newline, so every line is split off whole and an empty cell comes
    // back as an empty string; empty input gives an empty vector.
    for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) got.push_back(out.substr(at, nl - at));
    return got;
}

/* ---- sort orders ---- */

TEST_F(GuiGrid, TheSortOrdersMatchCoreutilsSortInBothDirections) {
    // A fixed seed makes the random cells the same on every run, so a failure can be repeated.
    std::mt19937 rng(47);
    // texts of printable bytes, high bytes and spaces, never digits only (two
    // digit-only cells compare as numbers, which sort -f does not do)
    std::vector<std::string> texts = {"Beta", "alpha", "ALPHA", "-5", "abc", "a_b", "A[b", "", "zeta", "Zeta", "_"};
    for (int i = 0; i < 400; i++) {
        std::string s;
        // Lengths run from 0 to 11, so empty texts occur too.
        const int n = static_cast<int>(rng() % 12);
        for (int k = 0; k < n; k++) {
            const unsigned pick = rng() % 10;
            // About 7 picks in 10 are printable ASCII (0x20 to 0x7E), 2 in 10 come from a small
            // set of letters and punctuation that fold into each other under -f, and the rest are
            // bytes 0x80 to 0xFF.
            s += pick < 7 ? static_cast<char>(0x20 + rng() % 95) : pick < 9 ? "aAbBzZ_~"[rng() % 8] : static_cast<char>(0x80 + rng() % 128);
        }
        // Appending x keeps a random text from being all digits, which the grid would compare as a
        // number and sort -f as text.
        if (!s.empty() && s.find_first_not_of("0123456789") == std::string::npos) s += "x";
        texts.push_back(s);
    }
    // digit-only texts of up to 40 digits, with leading zeros and repeats
    std::vector<std::string> numbers = {"10", "9", "0", "007", "7", "9223372036854775807", "9223372036854775808",
                                        "99999999999999999999", "99999999999999999998", "18446744073709551616"};
    for (int i = 0; i < 400; i++) {
        // About one text in three starts with 0 to 3 zeros, so equal values such as "007" and "7"
        // appear in different spellings.
        std::string s(rng() % 3 == 0 ? rng() % 4 : 0, '0');
        const int n = 1 + static_cast<int>(rng() % 40);
        for (int k = 0; k < n; k++) s += static_cast<char>('0' + rng() % 10);
        // One time in ten an earlier entry is repeated, which gives equal keys whose input order
        // the stable -s run and the grid must both keep.
        numbers.push_back(rng() % 10 == 0 ? numbers[rng() % numbers.size()] : s);
    }
    struct Case {
        const char *name;
        // A reference, not a copy: the vectors above outlive the loop over the cases.
        const std::vector<std::string> &cells;
        const char *flags;  // ascending; -r added for descending
    } cases[] = {{"texts", texts, "-f"}, {"numbers", numbers, "-n"}};
    // Four runs in all, texts and numbers each sorted up and down, every one on a fresh grid.
    for (const Case &k : cases)
        for (int dir : {1, -1}) {
            SCOPED_TRACE(std::string(k.name) + (dir > 0 ? " ascending" : " descending"));
            const int g = grid({"cell", "row"});
            // The second column holds each row's insertion index as text.
            for (size_t i = 0; i < k.cells.size(); i++) ASSERT_GE(add(g, {k.cells[i], std::to_string(i)}), 0);
            n_gui_datagrid_sort(c(), g, 0, dir);
            // With -s, -r only reverses the comparison, so equal rows keep their input order in
            // both directions and a descending result is not the ascending one reversed.
            const auto want = coreutils_sort(k.cells, std::string(k.flags) + (dir < 0 ? " -r" : ""));
            ASSERT_EQ(want.size(), k.cells.size());
            EXPECT_EQ(column(g, 0), want);
            // The 7s are sentinels: a call that left its outputs untouched would fail the checks
            // below.
            int col = 7, d = 7;
            EXPECT_EQ(n_gui_datagrid_get_sort(c(), g, &col, &d), 1);
            EXPECT_EQ(col, 0);
            EXPECT_EQ(d, dir);
        }
}

// The documented cases, and numbers a long cannot hold: they compare by
// value, not as equal.
TEST_F(GuiGrid, DigitOnlyCellsCompareAsNumbersOfAnyLength) {
    // Each case gives cells in insertion order, a direction, and the expected column after sorting
    // that one column.
    struct Case {
        std::vector<std::string> given;
        int dir;
        std::vector<std::string> want;
    } cases[] = {
        {{"10", "9", "abc"}, 1, {"9", "10", "abc"}},
        {{"10", "9", "abc"}, -1, {"abc", "10", "9"}},
        {{"3", "-5"}, 1, {"-5", "3"}},
        {{"Beta", "alpha", "ALPHA"}, 1, {"alpha", "ALPHA", "Beta"}},
        {{"Beta", "alpha", "ALPHA"}, -1, {"Beta", "alpha", "ALPHA"}},
        {{"99999999999999999999", "99999999999999999998"}, 1, {"99999999999999999998", "99999999999999999999"}},
        {{"9223372036854775808", "9223372036854775807"}, 1, {"9223372036854775807", "9223372036854775808"}},
        {{"100000000000000000000", "0099999999999999999999"}, 1, {"0099999999999999999999", "100000000000000000000"}},
        {{"007", "7", "06"}, 1, {"06", "007", "7"}},
        {{"", "0", " 1"}, 1, {"", " 1", "0"}},
    };
    // Worked cases: "06" (6) comes before "007" and "7", which are equal as numbers and keep their
    // input order; "-5" is not digit-only, so it compares as text and '-' sorts before '3'; " 1"
    // is text too and its space sorts before "0"; alpha and ALPHA fold equal and stay in input
    // order both ways.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.given[0] + " .. " + std::to_string(k.dir));
        const int g = grid({"v"});
        for (const auto &s : k.given) add(g, {s});
        n_gui_datagrid_sort(c(), g, 0, k.dir);
        EXPECT_EQ(column(g, 0), k.want);
    }
}

// The second column records each row's original index, so after every sort the test can tell which
// row landed where.
TEST_F(GuiGrid, RowColoursAndCellsTravelWithTheirRows) {
    const int g = grid({"name", "row"});
    std::mt19937 rng(5);
    const int n = 300;
    // Cells like "17k" are not digit-only, so column 0 sorts as text while column 1 sorts as
    // numbers.
    for (int i = 0; i < n; i++) ASSERT_EQ(add(g, {std::to_string(rng() % 50) + "k", std::to_string(i)}), i);
    // The colour is computed from the original index, so a colour left behind on the wrong row
    // after a sort differs from the one expected.
    auto colour_of = [](int i) { return al_map_rgb(static_cast<unsigned char>(i), static_cast<unsigned char>(255 - i % 256), 40); };
    // Every third row gets a colour; the others must report none after each sort.
    for (int i = 0; i < n; i += 3) n_gui_datagrid_set_row_color(c(), g, i, colour_of(i));
    // Three sorts: column 0 up, column 1 down, column 0 up again, so colours must follow rows
    // through repeated reorderings.
    for (int dir : {1, -1, 1}) {
        n_gui_datagrid_sort(c(), g, dir > 0 ? 0 : 1, dir);
        for (int r = 0; r < n; r++) {
            // Column 1 still holds the index the row had when it was added.
            const int was = std::stoi(n_gui_datagrid_get_cell(c(), g, r, 1));
            ALLEGRO_COLOR got{};
            SCOPED_TRACE("row " + std::to_string(r) + " was " + std::to_string(was));
            // 1 means this row has a colour, 0 means it has none, which must match whether its
            // original index was a multiple of 3.
            ASSERT_EQ(n_gui_datagrid_get_row_color(c(), g, r, &got), was % 3 == 0 ? 1 : 0);
            if (was % 3 == 0) {
                EXPECT_EQ(rgba(got), rgba(colour_of(was)));
            }
        }
    }
    // Finds the first displayed row that was coloured, so the clear calls below start from a row
    // known to have a colour.
    const int coloured = [&] {
        for (int r = 0; r < n; r++)
            if (std::stoi(n_gui_datagrid_get_cell(c(), g, r, 1)) % 3 == 0) return r;
        return -1;
    }();
    ASSERT_GE(coloured, 0);
    EXPECT_EQ(n_gui_datagrid_get_row_color(c(), g, coloured, nullptr), 1) << "a null pointer still answers";
    n_gui_datagrid_clear_row_color(c(), g, coloured);
    EXPECT_EQ(n_gui_datagrid_get_row_color(c(), g, coloured, nullptr), 0);
    n_gui_datagrid_clear_row_colors(c(), g);
    for (int r = 0; r < n; r++) ASSERT_EQ(n_gui_datagrid_get_row_color(c(), g, r, nullptr), 0);
    // Index n is one past the last row, so the set is ignored and the get reports no colour.
    n_gui_datagrid_set_row_color(c(), g, n, colour_of(1));  // past the rows: nothing
    EXPECT_EQ(n_gui_datagrid_get_row_color(c(), g, n, nullptr), 0);
}

// A sort records the column (-1 for one the grid lacks) and the direction's
// sign. Only a sort that reorders rows clears the selection: with fewer than 2
// rows or no such column nothing moves, and the rows the user chose stay chosen.
TEST_F(GuiGrid, ASortRecordsItsRequestAndClearsTheSelectionOnlyWhenRowsMove) {
    // Each case sets up a selection, sorts once, and checks the recorded sort, the first column
    // and which rows stay selected.
    struct Case {
        const char *name;
        std::vector<const char *> titles;
        std::vector<std::vector<std::string>> rows;
        std::vector<int> chosen;  // selected rows; more than one turns multiple selection on
        int col, direction;
        int want_col, want_dir;
        std::vector<std::string> want_first_column;
        std::vector<int> want_chosen;
    };
    const Case cases[] = {
        {"one row, a real column", {"a", "b"}, {{"x", "y"}}, {0}, 1, -3, 1, -1, {"x"}, {0}},
        {"two rows, a column past the grid", {"a", "b"}, {{"q", "1"}, {"p", "2"}}, {1}, 2, 1, -1, 1, {"q", "p"}, {1}},
        {"three rows, a negative column", {"a"}, {{"c"}, {"b"}, {"a"}}, {2}, -1, -1, -1, -1, {"c", "b", "a"}, {2}},
        {"no rows", {"a"}, {}, {}, 0, 1, 0, 1, {}, {}},
        {"flags kept when nothing moves", {"a"}, {{"c"}, {"b"}, {"a"}}, {0, 2}, 4, 1, -1, 1, {"c", "b", "a"}, {0, 2}},
        {"an ordinary sort", {"a", "n"}, {{"c", "1"}, {"b", "2"}, {"a", "3"}}, {0}, 0, 1, 0, 1, {"a", "b", "c"}, {}},
        {"an ordinary sort, multiple", {"a"}, {{"c"}, {"b"}, {"a"}}, {0, 2}, 0, 1, 0, 1, {"a", "b", "c"}, {}},
        // a sort over 2 or more rows clears even when the order comes out unchanged
        {"an ordinary sort already in order", {"a"}, {{"a"}, {"b"}}, {1}, 0, 1, 0, 1, {"a", "b"}, {}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const int g = grid(k.titles, k.rows);
        // Two or more chosen rows go through multiple mode and per-row flags; a single one goes
        // through set_selected.
        if (k.chosen.size() > 1) {
            n_gui_datagrid_set_multiselect(c(), g, 1);
            for (int r : k.chosen) n_gui_datagrid_select_row(c(), g, r, 1);
        } else if (!k.chosen.empty()) {
            n_gui_datagrid_set_selected(c(), g, k.chosen[0]);
        }
        n_gui_datagrid_sort(c(), g, k.col, k.direction);
        // Sentinels, as above, so a getter that writes nothing is caught.
        int col = 9, dir = 9;
        EXPECT_EQ(n_gui_datagrid_get_sort(c(), g, &col, &dir), 1);
        EXPECT_EQ(col, k.want_col);
        EXPECT_EQ(dir, k.want_dir);
        EXPECT_EQ(column(g, 0), k.want_first_column);
        // Eight slots hold every selection the cases build.
        int rows[8] = {};
        const int n = n_gui_datagrid_get_selected_rows(c(), g, rows, 8);
        // A negative count is treated as zero so the vector is never built from a negative length.
        EXPECT_EQ(std::vector<int>(rows, rows + (n > 0 ? n : 0)), k.want_chosen);
        // The expected selected row is the last one chosen, since in multiple mode the last
        // select_row call sets it.
        EXPECT_EQ(n_gui_datagrid_get_selected(c(), g), k.want_chosen.empty() ? -1 : k.want_chosen.back());
    }

    // A widget of another kind: the getter returns 0 and still writes the default column -1 and
    // direction 1.
    int col = 0, dir = 0;
    const int label = n_gui_add_label(c(), win, "x", 0, 0, 0, 10, 10);
    col = 9, dir = 9;
    EXPECT_EQ(n_gui_datagrid_get_sort(c(), label, &col, &dir), 0);
    EXPECT_EQ(col, -1);
    EXPECT_EQ(dir, 1);
}

/* ---- accessors ---- */

TEST_F(GuiGrid, ColumnsAndRowsKeepTheirLimits) {
    const int g = n_gui_add_datagrid(c(), win, nullptr, nullptr, 0, 0, 400, 200);
    // Rows need at least one column, so this first row is refused.
    EXPECT_EQ(n_gui_datagrid_add_row(c(), g, nullptr), -1) << "no column yet";
    const std::string long_title(200, 't');
    // A width of 0 becomes the default 80, and the 200-character title is cut to 127 characters,
    // as the checks below show.
    EXPECT_EQ(n_gui_datagrid_add_column(c(), g, long_title.c_str(), 0), 0);
    // A null title is stored as an empty one, and the width -4 also falls back to 80.
    EXPECT_EQ(n_gui_datagrid_add_column(c(), g, nullptr, -4), 1);
    EXPECT_EQ(n_gui_datagrid_add_column(c(), g, "Third", 120), 2);
    EXPECT_EQ(strlen(n_gui_datagrid_get_column_title(c(), g, 0)), 127u);
    EXPECT_STREQ(n_gui_datagrid_get_column_title(c(), g, 1), "");
    // Asking past the last column gives an empty title and, below, a width of 0, not an error.
    EXPECT_STREQ(n_gui_datagrid_get_column_title(c(), g, 3), "");
    EXPECT_FLOAT_EQ(n_gui_datagrid_get_column_width(c(), g, 0), 80);
    EXPECT_FLOAT_EQ(n_gui_datagrid_get_column_width(c(), g, 1), 80);
    EXPECT_FLOAT_EQ(n_gui_datagrid_get_column_width(c(), g, 3), 0);
    struct Width {
        float given, stored;
    } widths[] = {{5, 16}, {16, 16}, {250.5f, 250.5f}, {-1, 16}, {NAN, 16}, {1e30f, 1048576.0f}};
    for (const Width &w : widths) {
        n_gui_datagrid_set_column_width(c(), g, 1, w.given);
        EXPECT_FLOAT_EQ(n_gui_datagrid_get_column_width(c(), g, 1), w.stored) << w.given;
    }
    n_gui_datagrid_set_column_width(c(), g, 1, 80);
    // Any nonzero value counts as visible and reads back as 1.
    n_gui_datagrid_set_column_visible(c(), g, 1, 7);
    EXPECT_EQ(n_gui_datagrid_get_column_visible(c(), g, 1), 1);
    n_gui_datagrid_set_column_visible(c(), g, 0, 0);
    EXPECT_EQ(n_gui_datagrid_get_column_visible(c(), g, 0), 0);
    EXPECT_EQ(n_gui_datagrid_get_column_visible(c(), g, -1), 0);
    // The total counts only visible columns: column 0 is hidden, so 80 + 120 plus the style's item
    // text padding.
    EXPECT_FLOAT_EQ(n_gui_datagrid_columns_width(c(), g), ctx->style.item_text_padding + 80 + 120);

    // A null cell is stored as an empty text, and a null row below gives a row of empty cells.
    const char *row[] = {"a", nullptr, "c"};
    EXPECT_EQ(n_gui_datagrid_add_row(c(), g, row), 0);
    EXPECT_EQ(n_gui_datagrid_add_row(c(), g, nullptr), 1);
    // Once rows exist the column count is fixed, since existing rows would lack the new cell.
    EXPECT_EQ(n_gui_datagrid_add_column(c(), g, "late", 50), -1) << "columns come before rows";
    EXPECT_STREQ(n_gui_datagrid_get_cell(c(), g, 0, 1), "");
    EXPECT_STREQ(n_gui_datagrid_get_cell(c(), g, 1, 2), "");
    // Row 2 does not exist yet, so the cell is null, as for the column and row indices past either
    // end below.
    EXPECT_EQ(n_gui_datagrid_get_cell(c(), g, 2, 0), nullptr);
    EXPECT_EQ(n_gui_datagrid_get_cell(c(), g, 0, 3), nullptr);
    EXPECT_EQ(n_gui_datagrid_get_cell(c(), g, -1, 0), nullptr);

    // a grid cleared of its rows takes columns again, and rows of the new width
    n_gui_datagrid_clear_rows(c(), g);
    EXPECT_EQ(n_gui_datagrid_get_row_count(c(), g), 0);
    // With no rows left the new column is accepted and takes index 3, and every later row needs
    // four texts.
    EXPECT_EQ(n_gui_datagrid_add_column(c(), g, "Fourth", 60), 3);
    for (int i = 0; i < 40; i++) {
        const std::string s = std::to_string(i);
        const char *four[] = {s.c_str(), "b", "c", "d"};
        ASSERT_EQ(n_gui_datagrid_add_row(c(), g, four), i);
    }
    EXPECT_STREQ(n_gui_datagrid_get_cell(c(), g, 39, 3), "d");

    struct Scroll {
        int given, stored;
    } scrolls[] = {{100, 39}, {-3, 0}, {12, 12}};
    for (const Scroll &s : scrolls) {
        n_gui_datagrid_set_scroll_offset(c(), g, s.given);
        EXPECT_EQ(n_gui_datagrid_get_scroll_offset(c(), g), s.stored) << s.given;
    }
    const int ten = grid({"n"});
    for (int i = 0; i < 10; i++) add(ten, {"x"});
    n_gui_datagrid_set_scroll_offset(c(), ten, 100);
    // Ten rows clamp 100 to 9; once the rows are cleared the offset returns to 0 and cannot move.
    EXPECT_EQ(n_gui_datagrid_get_scroll_offset(c(), ten), 9);
    n_gui_datagrid_clear_rows(c(), ten);
    EXPECT_EQ(n_gui_datagrid_get_scroll_offset(c(), ten), 0);
    n_gui_datagrid_set_scroll_offset(c(), ten, 100);
    EXPECT_EQ(n_gui_datagrid_get_scroll_offset(c(), ten), 0) << "an empty grid scrolls nowhere";
    // A negative horizontal offset stores 0, while 35.5 is kept as given even though this grid's
    // single column fits its view.
    n_gui_datagrid_set_h_scroll(c(), ten, -20);
    EXPECT_FLOAT_EQ(n_gui_datagrid_get_h_scroll(c(), ten), 0);
    n_gui_datagrid_set_h_scroll(c(), ten, 35.5f);
    EXPECT_FLOAT_EQ(n_gui_datagrid_get_h_scroll(c(), ten), 35.5f);

    // another kind: neutral answers, nothing changed
    const int label = n_gui_add_label(c(), win, "x", 0, 0, 0, 10, 10);
    // Grid calls on a label return the neutral values checked here and leave the label's own text
    // as it was.
    EXPECT_EQ(n_gui_datagrid_add_column(c(), label, "x", 10), -1);
    EXPECT_EQ(n_gui_datagrid_add_row(c(), label, nullptr), -1);
    EXPECT_EQ(n_gui_datagrid_get_row_count(c(), label), 0);
    EXPECT_EQ(n_gui_datagrid_get_selected(c(), label), -1);
    EXPECT_STREQ(n_gui_datagrid_get_column_title(c(), label, 0), "");
    EXPECT_EQ(n_gui_datagrid_display_to_physical(c(), label, 0), -1);
    EXPECT_STREQ(n_gui_label_get_text(c(), label), "x");
}

// Collects every row the selection callback reports, in order.
struct Calls {
    std::vector<int> rows;
};
// The callback receives a widget id, the row and the user data given when the grid was created.
void on_select(int, int row, void *ud) { static_cast<Calls *>(ud)->rows.push_back(row); }

TEST_F(GuiGrid, SelectionInSingleAndMultipleMode) {
    Calls calls;
    const int g = n_gui_add_datagrid(c(), win, on_select, &calls, 0, 0, 400, 200);
    n_gui_datagrid_add_column(c(), g, "n", 50);
    for (int i = 0; i < 10; i++) add(g, {std::to_string(i)});

    // A valid row fires the callback once; the next two calls name rows outside 0 .. 9 and change
    // nothing.
    n_gui_datagrid_set_selected(c(), g, 4);
    n_gui_datagrid_set_selected(c(), g, 10);   // ignored
    n_gui_datagrid_set_selected(c(), g, -2);   // ignored
    EXPECT_EQ(n_gui_datagrid_get_selected(c(), g), 4);
    // -1 clears the selection without a callback, which is why calls holds only 4 at this point.
    n_gui_datagrid_set_selected(c(), g, -1);   // no callback
    EXPECT_EQ(n_gui_datagrid_get_selected(c(), g), -1);
    EXPECT_EQ(calls.rows, std::vector<int>{4});
    int out[4] = {-9, -9, -9, -9};
    EXPECT_EQ(n_gui_datagrid_get_selected_rows(c(), g, out, 4), 0);
    n_gui_datagrid_set_selected(c(), g, 6);
    EXPECT_EQ(n_gui_datagrid_get_selected_rows(c(), g, out, 4), 1);
    EXPECT_EQ(out[0], 6);
    // A null buffer with capacity 0 still returns the count, so callers can size a buffer first.
    EXPECT_EQ(n_gui_datagrid_get_selected_rows(c(), g, nullptr, 0), 1);
    EXPECT_EQ(n_gui_datagrid_is_row_selected(c(), g, 6), 1);
    EXPECT_EQ(n_gui_datagrid_is_row_selected(c(), g, 5), 0);
    EXPECT_EQ(n_gui_datagrid_is_row_selected(c(), g, 10), 0);

    n_gui_datagrid_set_multiselect(c(), g, 1);
    // select_row sets flags without calling the callback; the final check on calls shows only
    // set_selected reports.
    for (int r : {2, 5, 7}) n_gui_datagrid_select_row(c(), g, r, 1);
    out[0] = out[1] = out[2] = -9;
    // The return counts every flagged row, in ascending order, but at most the capacity is
    // written; here 3 is returned and only 2 slots filled.
    EXPECT_EQ(n_gui_datagrid_get_selected_rows(c(), g, out, 2), 3) << "all selected rows are counted";
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[1], 5);
    EXPECT_EQ(out[2], -9) << "nothing past the capacity";
    // The most recently flagged row is the selected one.
    EXPECT_EQ(n_gui_datagrid_get_selected(c(), g), 7);
    EXPECT_EQ(n_gui_datagrid_is_row_selected(c(), g, 6), 0) << "in multiple mode the flags answer";
    // Unflagging the selected row sets the selection to -1 while row 5 stays flagged.
    n_gui_datagrid_select_row(c(), g, 7, 0);
    EXPECT_EQ(n_gui_datagrid_get_selected(c(), g), -1) << "clearing the selected row clears the selection";
    n_gui_datagrid_select_row(c(), g, 2, 0);
    EXPECT_EQ(n_gui_datagrid_get_selected_rows(c(), g, out, 4), 1);
    // In multiple mode set_selected moves the selected row and fires the callback, but sets no
    // flag.
    n_gui_datagrid_set_selected(c(), g, 8);
    EXPECT_EQ(n_gui_datagrid_is_row_selected(c(), g, 8), 0) << "set_selected leaves the flags";
    n_gui_datagrid_set_multiselect(c(), g, 0);
    EXPECT_EQ(n_gui_datagrid_get_selected(c(), g), 8) << "leaving multiple mode keeps the selected row";
    n_gui_datagrid_set_multiselect(c(), g, 1);
    // Turning multiple mode off and on again starts with no flags.
    EXPECT_EQ(n_gui_datagrid_get_selected_rows(c(), g, out, 4), 0) << "and drops every flag";
    n_gui_datagrid_select_row(c(), g, 3, 1);
    // clear_selection drops both the selected row and the flags.
    n_gui_datagrid_clear_selection(c(), g);
    EXPECT_EQ(n_gui_datagrid_get_selected(c(), g), -1);
    EXPECT_EQ(n_gui_datagrid_get_selected_rows(c(), g, out, 4), 0);
    EXPECT_EQ(calls.rows, (std::vector<int>{4, 6, 8}));
}

// The selection flags and colours shadow the rows: rows added after them
// (past the first room of 16, and after a sort shrank the room to the row
// count) must grow them too. Under AddressSanitizer a shadow array left
// behind is a heap overflow here.
TEST_F(GuiGrid, RowsAddedAfterASelectionGrowEveryArray) {
    // The grid starts with 5 rows, under the first room of 16, so adding rows later must grow the
    // flag and colour arrays as well.
    const int g = grid({"n"});
    for (int i = 0; i < 5; i++) add(g, {std::to_string(i)});
    n_gui_datagrid_set_multiselect(c(), g, 1);
    n_gui_datagrid_select_row(c(), g, 1, 1);
    n_gui_datagrid_set_row_color(c(), g, 1, al_map_rgb(200, 10, 10));
    // A descending sort of 5 rows moves the rows and therefore clears the flag set on row 1, so
    // only the flags set below remain.
    n_gui_datagrid_sort(c(), g, 0, -1);
    for (int i = 5; i < 200; i++) ASSERT_EQ(add(g, {std::to_string(i)}), i);
    // Rows 0, 7, ..., 196 are flagged: 196 / 7 + 1 = 29 rows, matching the count below.
    for (int r = 0; r < 200; r += 7) n_gui_datagrid_select_row(c(), g, r, 1);
    // Rows 0, 11, ..., 198 get a colour, so 198 has one and 199 does not.
    for (int r = 0; r < 200; r += 11) n_gui_datagrid_set_row_color(c(), g, r, al_map_rgb(1, 2, 3));
    int rows[200];
    const int n = n_gui_datagrid_get_selected_rows(c(), g, rows, 200);
    ASSERT_EQ(n, 29);
    for (int i = 0; i < n; i++) EXPECT_EQ(rows[i], 7 * i);
    EXPECT_EQ(n_gui_datagrid_is_row_selected(c(), g, 199), 0);
    EXPECT_EQ(n_gui_datagrid_get_row_color(c(), g, 198, nullptr), 1);
    EXPECT_EQ(n_gui_datagrid_get_row_color(c(), g, 199, nullptr), 0);
    // The cells are digit-only, so the ascending sort is numeric and "199" ends last.
    n_gui_datagrid_sort(c(), g, 0, 1);
    EXPECT_EQ(column(g, 0)[199], "199");
    // Clearing rows also drops their flags and colours; fifty new rows come back unflagged and
    // uncoloured.
    n_gui_datagrid_clear_rows(c(), g);
    for (int i = 0; i < 50; i++) ASSERT_EQ(add(g, {"again"}), i);
    EXPECT_EQ(n_gui_datagrid_get_selected_rows(c(), g, rows, 200), 0) << "cleared rows leave no flags";
    EXPECT_EQ(n_gui_datagrid_get_row_color(c(), g, 22, nullptr), 0);
}

TEST_F(GuiGrid, AFailedAllocationLeavesTheGridAsItWas) {
    const int g = grid({"a", "b", "c", "d"});
    // The first argument picks which allocation inside the callback fails, counting from 0, as the
    // loop comments below spell out.
    qvtest::with_alloc_failure(0, [&] {
        EXPECT_EQ(n_gui_datagrid_add_column(c(), g, "fifth", 40), -1) << "the columns could not grow";
    });
    EXPECT_EQ(n_gui_datagrid_get_column_count(c(), g), 4);
    EXPECT_EQ(order(g), (std::vector<int>{0, 1, 2, 3}));
    // Sixteen rows, first cells "16" down to "1", fill the first room, so the next row must grow
    // every array.
    for (int i = 0; i < 16; i++) ASSERT_EQ(add(g, {std::to_string(16 - i), "b", "c", "d"}), i);
    // Multiple mode and one colour make the flag and colour arrays exist, so a row's growth has
    // four arrays to enlarge.
    n_gui_datagrid_set_multiselect(c(), g, 1);
    n_gui_datagrid_set_row_color(c(), g, 3, al_map_rgb(9, 9, 9));
    for (long fail = 0; fail < 4; fail++) {  // each of the row growth's four arrays in turn
        qvtest::with_alloc_failure(fail, [&] { EXPECT_EQ(add(g, {"x", "x", "x", "x"}), -1) << fail; });
        // Whichever allocation failed, the row count stays at 16.
        EXPECT_EQ(n_gui_datagrid_get_row_count(c(), g), 16);
    }
    qvtest::with_alloc_failure(5, [&] {  // the room grows, then the second cell's copy fails
        EXPECT_EQ(n_gui_datagrid_add_row(c(), g, nullptr), -1);
    });
    EXPECT_EQ(n_gui_datagrid_get_row_count(c(), g), 16);
    // Row 4 is flagged and selected, so the failed sorts below can be seen to keep the selection.
    n_gui_datagrid_select_row(c(), g, 4, 1);
    for (long fail = 0; fail < 3; fail++) {  // the index, the keys, the new cell order
        // Each failure leaves the rows unsorted, with "16" still first, and the selection
        // untouched.
        qvtest::with_alloc_failure(fail, [&] { n_gui_datagrid_sort(c(), g, 0, 1); });
        EXPECT_EQ(column(g, 0)[0], "16") << "rows in their old order after failure " << fail;
        EXPECT_EQ(n_gui_datagrid_get_selected(c(), g), 4);
    }
    // With allocation 3 failing the sort still completes, so "1" comes first, and row 3 keeps
    // reporting a colour.
    qvtest::with_alloc_failure(3, [&] {  // the colours' new arrays: they stay where they were
        n_gui_datagrid_sort(c(), g, 0, 1);
    });
    EXPECT_EQ(column(g, 0)[0], "1");
    EXPECT_EQ(n_gui_datagrid_get_row_color(c(), g, 3, nullptr), 1);
    // Index 16 shows the grid holds exactly its 16 old rows and can still grow.
    EXPECT_EQ(add(g, {"x", "x", "x", "x"}), 16) << "the grid still grows";
}

/* ---- column order ---- */

TEST_F(GuiGrid, MovingAColumnShiftsTheDisplayOrder) {
    // Each move takes the column at display position first and puts it at position second,
    // shifting the ones between.
    struct Case {
        int cols;
        std::vector<std::pair<int, int>> moves;
        std::vector<int> want;
    } cases[] = {
        {3, {{0, 2}}, {1, 2, 0}},
        {3, {{2, 0}}, {2, 0, 1}},
        {3, {{0, 1}, {0, 1}}, {0, 1, 2}},
        {4, {{1, 3}, {3, 0}}, {1, 0, 2, 3}},
        {4, {{0, 4}, {-1, 2}, {2, 2}, {3, -1}}, {0, 1, 2, 3}},  // ignored
        {1, {{0, 0}}, {0}},
    };
    // Worked case: 0 1 2 3, moving 1 to 3 gives 0 2 3 1, then moving 3 to 0 gives 1 0 2 3.
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.cols) + " columns, first move " + std::to_string(k.moves[0].first) + "->" +
                     std::to_string(k.moves[0].second));
        const int g = n_gui_add_datagrid(c(), win, nullptr, nullptr, 0, 0, 400, 200);
        for (int i = 0; i < k.cols; i++) n_gui_datagrid_add_column(c(), g, std::to_string(i).c_str(), 50);
        for (const auto &m : k.moves) n_gui_datagrid_move_column(c(), g, m.first, m.second);
        EXPECT_EQ(order(g), k.want);
        // Display positions outside 0 .. cols - 1 map to -1.
        EXPECT_EQ(n_gui_datagrid_display_to_physical(c(), g, k.cols), -1);
        EXPECT_EQ(n_gui_datagrid_display_to_physical(c(), g, -1), -1);
    }
}

/* ---- saved layouts ---- */

TEST_F(GuiGrid, APersistKeyAppliesASavedColumnLayoutOnlyWhenItFits) {
    // These records stand for saved layouts; setting a persist key looks them up by window title
    // and key.
    N_GUI_PENDING_WIDGET pending[4] = {};
    // Inside this lambda the loop variable c hides the fixture's c(); each entry starts with the
    // identity order and every column visible.
    auto entry = [&](int i, const char *key, int ncols) {
        snprintf(pending[i].window_title, sizeof pending[i].window_title, "form");
        snprintf(pending[i].key, sizeof pending[i].key, "%s", key);
        pending[i].kind = N_GUI_TYPE_DATAGRID;
        pending[i].ncols = ncols;
        for (int c = 0; c < N_GUI_PENDING_COLS; c++) {
            pending[i].order[c] = c;
            pending[i].visible[c] = 1;
        }
    };
    entry(0, "members", 4);  // saved when the grid had four columns
    entry(1, "members", 3);
    // Entry 1 fits the three-column grid: display order 2, 0, 1, the middle column hidden, and
    // widths 5, 0 and 140.
    pending[1].order[0] = 2, pending[1].order[1] = 0, pending[1].order[2] = 1;
    pending[1].visible[1] = 0;
    pending[1].width[0] = 5, pending[1].width[1] = 0, pending[1].width[2] = 140;
    entry(2, "wide", 65);    // more columns than a saved record holds
    entry(3, "closed", 3);
    pending[3].visible[0] = 0;
    // The context borrows the test's array and is reset before the test ends.
    ctx->pending_widgets = pending;
    ctx->pending_widgets_count = 4;

    const int g = grid({"Name", "Role", "Seen"});
    n_gui_widget_set_persist_key(c(), g, "members");
    // The first matching entry is used up even though it was saved for four columns, and its
    // layout is not applied.
    EXPECT_EQ(pending[0].consumed, 1) << "a saved state of another column count is used up";
    EXPECT_EQ(pending[1].consumed, 0) << "one entry per call";
    EXPECT_EQ(order(g), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(n_gui_datagrid_get_column_visible(c(), g, 0), 1);
    EXPECT_FLOAT_EQ(n_gui_datagrid_get_column_width(c(), g, 0), 100);

    n_gui_widget_set_persist_key(c(), g, "members");
    EXPECT_EQ(pending[1].consumed, 1);
    EXPECT_EQ(order(g), (std::vector<int>{2, 0, 1}));
    EXPECT_EQ(n_gui_datagrid_get_column_visible(c(), g, 1), 0);
    // The saved 5 is raised to the 16 minimum, while the saved 0 keeps the column's existing 100.
    EXPECT_FLOAT_EQ(n_gui_datagrid_get_column_width(c(), g, 0), 16);
    EXPECT_FLOAT_EQ(n_gui_datagrid_get_column_width(c(), g, 1), 100) << "no saved width keeps the column's";
    EXPECT_FLOAT_EQ(n_gui_datagrid_get_column_width(c(), g, 2), 140);

    const int wide = n_gui_add_datagrid(c(), win, nullptr, nullptr, 0, 0, 400, 200);
    // Sixty-five columns, with the last one hidden before the key is set.
    for (int i = 0; i < 65; i++) n_gui_datagrid_add_column(c(), wide, "c", 30);
    n_gui_datagrid_set_column_visible(c(), wide, 64, 0);
    n_gui_widget_set_persist_key(c(), wide, "wide");
    EXPECT_EQ(pending[2].consumed, 1);
    // The entry is used up, but column 64 stays hidden, so the saved visibility is not read that
    // far.
    EXPECT_EQ(n_gui_datagrid_get_column_visible(c(), wide, 64), 0) << "nothing read past the saved columns";

    // The window is closed before its grid is added, and entry 3 is retitled below to match it.
    const int other = n_gui_add_window(c(), "closed window", 0, 0, 300, 200);
    n_gui_close_window(c(), other);
    const int hidden = n_gui_add_datagrid(c(), other, nullptr, nullptr, 0, 0, 300, 100);
    for (int i = 0; i < 3; i++) n_gui_datagrid_add_column(c(), hidden, "c", 30);
    snprintf(pending[3].window_title, sizeof pending[3].window_title, "closed window");
    n_gui_widget_set_persist_key(c(), hidden, "closed");
    EXPECT_STREQ(n_gui_widget_get_persist_key(c(), hidden), "closed");
    // The key is stored but the entry stays pending while its window is closed, and column 0 stays
    // visible.
    EXPECT_EQ(pending[3].consumed, 0) << "a closed window's widgets wait";
    EXPECT_EQ(n_gui_datagrid_get_column_visible(c(), hidden, 0), 1);

    // Resetting keeps the context from pointing at this stack array after the test returns.
    ctx->pending_widgets = nullptr;  // the array is the test's
    ctx->pending_widgets_count = 0;
}

/* ---- drawing ---- */

// Cells of a megabyte (a value a peer filled) cost a frame only the part
// that fits their column: measured whole, every row showing one took its
// full length on each frame, and a grid of them redrew about once a second.
TEST_F(GuiGrid, AFrameOfMegabyteCellsMeasuresOnlyWhatItShows) {
    // A real TrueType font, so text is actually measured while drawing.
    FontPtr sans = dejavu("DejaVuSans.ttf", 15);
    ASSERT_TRUE(sans);
    BitmapPtr target = memory_bitmap(600, 400);
    ASSERT_TRUE(target);
    // One mebibyte of 'x' per cell, in 20 rows.
    const std::string huge(1u << 20, 'x');
    const int g = grid({"value", "name"});
    get(g)->font = sans.get();
    for (int r = 0; r < 20; r++) ASSERT_GE(add(g, {huge, "row " + std::to_string(r)}), 0);
    al_set_target_bitmap(target.get());
    // The first frame is drawn and discarded; only the second frame's measuring is counted.
    n_gui_draw(c());
    const uint64_t before = _ngui_meas_direct_bytes;
    n_gui_draw(c());
    // The counter's growth across one draw is the number of bytes measured for that frame.
    const uint64_t measured = _ngui_meas_direct_bytes - before;
    al_set_target_bitmap(nullptr);
    // a few rows of the first 511-byte piece each, far below one cell
    EXPECT_LT(measured, 64u * 1024u) << "a frame measured whole cells";
}

// Rows that fit until a horizontal bar takes one row's room need the
// vertical bar too, which narrows the view: scrolled right to the end, the
// last column's edge must show beside that bar, not under it.
TEST_F(GuiGrid, ScrolledRightToTheEndTheLastColumnShowsBesideBothBars) {
    BitmapPtr target = memory_bitmap(600, 400);
    ASSERT_TRUE(target);
    // r is one row's height: the font's line height plus the style's item padding.
    const float r = static_cast<float>(al_get_font_line_height(font.get())) + c()->style.item_height_pad;
    const float sb = c()->style.scrollbar_size;
    // The scrollbar must be no taller than a row, so a horizontal bar takes away at most one row.
    ASSERT_LE(sb, r);
    // Header plus four rows fit exactly, but once the horizontal bar appears only three rows fit,
    // so the vertical bar is needed too.
    const int g = n_gui_add_datagrid(c(), win, nullptr, nullptr, 0, 0, 200, r * 5);  // header + 4 rows, 3 above a bar
    // Three 150-wide columns, 450 in all, cannot fit in 200, so the horizontal bar is needed.
    for (int col = 0; col < 3; col++) ASSERT_GE(n_gui_datagrid_add_column(c(), g, "wide", 150), 0);
    for (int row = 0; row < 4; row++) ASSERT_GE(n_gui_datagrid_add_row(c(), g, nullptr), 0);
    // An offset far past the end, left for the draw to pull back.
    n_gui_datagrid_set_h_scroll(c(), g, 1e6f);
    al_set_target_bitmap(target.get());
    n_gui_draw(c());
    al_set_target_bitmap(nullptr);
    // The largest offset is the columns' total width minus the view narrowed by the vertical bar,
    // 200 - sb; the total includes the text padding.
    EXPECT_FLOAT_EQ(n_gui_datagrid_get_h_scroll(c(), g), n_gui_datagrid_columns_width(c(), g) - (200 - sb));
}

}  // namespace
