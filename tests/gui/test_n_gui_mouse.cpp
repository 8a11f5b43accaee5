// Mouse input of each widget kind, driven through n_gui_process_event with
// synthetic events: the scroll arithmetic every scrollbar shares, list
// selection modes, grids, text areas, labels, sliders, custom widgets.
#include "gui_bench.h"
#include "n_gui.h"
#include "n_gui_input.h"
#include "n_gui_kinds.h"
#include "n_gui_markdown.h"
#include "n_gui_text.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace qvgui;

namespace {

struct Mouse : GuiForm {
    Mouse() : GuiForm(600, 400) {}
    FakeClock clock{1000.0};
    // Builds a zeroed Allegro event, so every field not set here is 0, and returns what
    // n_gui_process_event returns; the wheel tests expect 1 when the GUI took the event.
    int send(int type, int x, int y, int button = 0, int dz = 0) {
        ALLEGRO_EVENT ev{};
        ev.type = static_cast<ALLEGRO_EVENT_TYPE>(type);
        ev.mouse.x = x, ev.mouse.y = y, ev.mouse.button = static_cast<unsigned>(button), ev.mouse.dz = dz;
        return n_gui_process_event(c(), &ev);
    }
    int move(int x, int y) { return send(ALLEGRO_EVENT_MOUSE_AXES, x, y); }
    int down(int x, int y, int b = 1) { return send(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x, y, b); }
    int up(int x, int y, int b = 1) { return send(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x, y, b); }
    // A wheel turn is an axes event that also carries a position, so it can move the pointer. The
    // custom-widget test relies on this to see a hover before the wheel entry.
    int wheel(int x, int y, int dz) { return send(ALLEGRO_EVENT_MOUSE_AXES, x, y, 0, dz); }
    void click(int x, int y) {
        down(x, y);
        up(x, y);
    }
    // Widgets are added at content coordinates, so a widget at y sits at TB + y in event
    // coordinates; every test adds TB to its y values.
    static constexpr int TB = 28;  // the form's title bar: content starts below it
};

/* ---- scroll arithmetic ---- */

TEST(ScrollArithmetic, RowsFromThePointerHoldTheThumbByItsMiddle) {
    // Each row gives visible and total item counts, the pointer position, the track's start and
    // length, and the minimum thumb length, then the first index expected.
    struct Row {
        int visible, count;
        float p, start, track, thumb_min;
        int expect;
    };
    // Worked case for the first rows: the thumb is 100 * 4 / 10 = 40, so its middle travels from
    // 20 to 80. That is 60 pixels for 6 positions, and 50 gives (50 - 20) / 60 * 6 = 3. In the
    // 2/1000 row the thumb is 100 * 2 / 1000 = 0.2, which is raised to 16.
    const Row rows[] = {
        {4, 10, 20, 0, 100, 16, 0},   // thumb 40: its middle at 20 is the top
        {4, 10, 80, 0, 100, 16, 6},   // and at 80 the bottom
        {4, 10, 50, 0, 100, 16, 3},   // halfway: 3 of 6 rounds to 3
        {4, 10, 0, 0, 100, 16, 0},    // above the track
        {4, 10, 500, 0, 100, 16, 6},  // below it
        {4, 10, 70, 50, 100, 16, 0},  // the track starts at 50
        {10, 10, 90, 0, 100, 16, 0},  // everything fits
        {2, 1000, 100, 0, 100, 16, 998},
        {4, 10, 50, 0, 16, 16, 0},    // a track no longer than the thumb
        {0, 2147483647, 1000, 0, 100, 16, 2147483647},  // the largest count, at the end: no overflow
    };
    // SCOPED_TRACE tags each failure with the row's counts and pointer, since the rows share one
    // EXPECT.
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.visible) + "/" + std::to_string(r.count) + " at " + std::to_string(r.p));
        EXPECT_EQ(_scrollbar_calc_scroll_int(r.visible, r.count, r.p, r.start, r.track, r.thumb_min), r.expect);
    }
    // Arguments are pointer, track start, track length, visible size, content size and minimum
    // thumb. The position comes back in content units up to content minus visible, so 400 - 100 =
    // 300 here.
    EXPECT_FLOAT_EQ(_scrollbar_calc_scroll(50, 0, 100, 100, 400, 16), 150) << "thumb 25: (50 - 12.5) / 75 of 300";
    EXPECT_FLOAT_EQ(_scrollbar_calc_scroll(50, 0, 100, 100, 100, 16), 0) << "content that fits";
    // A NaN pointer must not spread into the result; it gives the top.
    EXPECT_FLOAT_EQ(_scrollbar_calc_scroll(NAN, 0, 100, 100, 400, 16), 0);
}

TEST(ScrollArithmetic, ListPanelHighlightStepsAndWheel) {
    // A highlight of -1 means no row is highlighted; start is the index a step counts from when
    // nothing is highlighted (-1 for none). first is the top visible row, which must follow the
    // highlight into view.
    struct Row {
        const char *name;
        int highlight, first, count, visible, delta, start;
        int want_highlight, want_first;
    };
    // Traces: -1 stepping up wraps to the last row 9, and first becomes 10 - 4 = 6. Stepping down
    // from start 5 gives 6, and first becomes 6 - 4 + 1 = 3, so row 6 is the bottom visible row.
    // Steps past either end clamp to 9 or 0.
    const Row rows[] = {
        {"down from nothing", -1, 0, 10, 4, 1, -1, 0, 0},
        {"up from nothing goes to the end", -1, 0, 10, 4, -1, -1, 9, 6},
        {"from the start index", -1, 0, 10, 4, 1, 5, 6, 3},
        {"past the end", 9, 6, 10, 4, 3, -1, 9, 6},
        {"above the first row", 3, 3, 10, 4, -1, -1, 2, 2},
        {"home", 7, 4, 10, 4, -10, -1, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        int h = r.highlight, f = r.first;
        _list_panel_highlight_step(&h, &f, r.count, r.visible, r.delta, r.start);
        EXPECT_EQ(h, r.want_highlight);
        EXPECT_EQ(f, r.want_first);
    }
    int h = 2, f = 0;
    _list_panel_highlight_step(&h, &f, 0, 4, 1, -1);
    EXPECT_EQ(h, 2) << "an empty list changes nothing";
    // As traced, first moves by 3 to 3. The last value 1 is a visible row under the pointer, so
    // the highlight becomes 3 + 1 = 4.
    _list_panel_wheel(&h, &f, 10, 4, 3, 1);
    EXPECT_EQ(f, 3);
    EXPECT_EQ(h, 4) << "the row under the pointer";
    // A delta of 30 clamps first at 10 - 4 = 6. The -1 means no row is under the pointer, so the
    // highlight keeps 4.
    _list_panel_wheel(&h, &f, 10, 4, 30, -1);
    EXPECT_EQ(f, 6);
    EXPECT_EQ(h, 4) << "no row under the pointer: the highlight stays";
    _list_panel_wheel(&h, &f, 3, 4, 1, 0);
    EXPECT_EQ(f, 0) << "everything fits: no scrolling";
}

/* ---- scrollbars, sliders ---- */

void note_pos(int, void *ud, double pos) { static_cast<std::vector<double> *>(ud)->push_back(pos); }

TEST_F(Mouse, AScrollbarWhoseContentFitsIgnoresPressesAndTheWheel) {
    std::vector<double> seen;
    // The bar sits at (10, 10), 12 wide and 200 tall. Content 100 equals visible 100, so nothing
    // can scroll and the callback must stay silent.
    const int sb = n_gui_add_scrollbar(c(), win, N_GUI_VERTICAL, 0, note_pos, &seen, 100, 100, 10, 10, 12, 200);
    click(15, TB + 150);
    EXPECT_TRUE(seen.empty());
    wheel(15, TB + 150, -1);
    EXPECT_TRUE(seen.empty()) << "the wheel went past it";
    // Now content is 1000 and visible is 100, so positions run from 0 to 900.
    n_gui_scrollbar_set_sizes(c(), sb, 1000, 100);
    click(15, TB + 10 + 200);  // the bottom of the track
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_DOUBLE_EQ(seen.back(), 900);
    // Press at the top of the track and drag to its middle. The thumb is 200 * 100 / 1000 = 20, so
    // its middle travels 10..190, and 100 gives (100 - 10) / 180 * 900 = 450.
    down(15, TB + 10);
    move(400, TB + 10 + 100);  // far off the bar: still dragged
    EXPECT_NEAR(seen.back(), 450, 1);
    // The release is far from the bar, and the wheel afterwards tests the bar on its own, no
    // longer held.
    up(400, TB + 110);
    EXPECT_EQ(wheel(15, TB + 100, 1), 1);
    // 900 / 20 = 45 per notch; a positive dz scrolls back toward 0.
    EXPECT_NEAR(seen.back(), 450 - 45, 1) << "a twentieth of the range per notch";
}

TEST_F(Mouse, SliderWheelStepsAndSnapsAndIsAlwaysConsumed) {
    std::vector<double> seen;
    // Range 0..10, starting at 5, laid out at (10, 10) with size 200 by 30; the wheel is turned at
    // y 25 inside it.
    const int s = n_gui_add_slider(c(), win, N_GUI_SLIDER_VALUE, note_pos, &seen, 0, 10, 5, 10, 10, 200, 30);
    n_gui_slider_set_step(c(), s, 2);
    // 5 + 2 = 7 lies halfway between steps 6 and 8 and lands on 8. Five notches more give 18,
    // which clamps to the maximum 10.
    EXPECT_EQ(wheel(100, TB + 25, 1), 1);
    EXPECT_DOUBLE_EQ(n_gui_slider_get_value(c(), s), 8) << "5 + 2 snapped onto the steps from 0";
    EXPECT_EQ(wheel(100, TB + 25, 5), 1);
    EXPECT_DOUBLE_EQ(n_gui_slider_get_value(c(), s), 10);
    const size_t calls = seen.size();
    EXPECT_EQ(wheel(100, TB + 25, 1), 1) << "at the end the wheel is still the slider's";
    EXPECT_EQ(seen.size(), calls) << "and an unchanged value calls nothing";
}

/* ---- lists ---- */

struct Pick {
    // -2 is neither -1 nor a selected flag, so a field left at -2 shows the callback never ran.
    int index = -2, selected = -2, calls = 0;
};
void note_pick(int, int index, int selected, void *ud) {
    auto *p = static_cast<Pick *>(ud);
    p->index = index, p->selected = selected, p->calls++;
}

TEST_F(Mouse, ListBoxRowsByMode) {
    // Rows are clicked at their vertical middle using the style's item height, not the font's
    // line.
    const float rh = ctx->style.listbox_default_item_height;  // taller than the built-in font's 8-pixel line
    const int y0 = TB + 10;
    struct Row {
        int mode;
        std::vector<int> clicks;
        std::vector<int> selected;
        int last_selected_flag;
    };
    // Each row gives the mode, the rows clicked in order, the expected selected state of all five
    // items, and the selected flag passed on the last callback. In MULTIPLE mode a click toggles:
    // clicking row 1 twice leaves it off and reports 0.
    const Row rows[] = {
        {N_GUI_SELECT_SINGLE, {1, 3}, {0, 0, 0, 1, 0}, 1},
        {N_GUI_SELECT_MULTIPLE, {1, 3}, {0, 1, 0, 1, 0}, 1},
        {N_GUI_SELECT_MULTIPLE, {1, 3, 1}, {0, 0, 0, 1, 0}, 0},
        {N_GUI_SELECT_NONE, {1, 3}, {0, 0, 0, 0, 0}, -2},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.mode);
        Pick p;
        const int l = n_gui_add_listbox(c(), win, r.mode, note_pick, &p, 10, 10, 200, 200);
        for (int i = 0; i < 5; i++) n_gui_listbox_add_item(c(), l, ("item " + std::to_string(i)).c_str());
        for (int row : r.clicks) click(50, static_cast<int>(y0 + rh * row + rh / 2));
        for (int i = 0; i < 5; i++) EXPECT_EQ(n_gui_listbox_is_selected(c(), l, i), r.selected[static_cast<size_t>(i)]) << i;
        EXPECT_EQ(p.selected, r.last_selected_flag);
        // y0 + 190 is inside the 200-tall box but below the five rows, so the call count must not
        // grow.
        click(50, y0 + 190);  // below the items: nothing
        EXPECT_EQ(p.calls, r.mode == N_GUI_SELECT_NONE ? 0 : static_cast<int>(r.clicks.size()));
        // The listbox takes focus on a press even in N_GUI_SELECT_NONE mode.
        EXPECT_EQ(n_gui_get_focus(c()), l);
        // Hidden so the next row's listbox, added at the same place, gets the clicks instead.
        n_gui_set_widget_visible(c(), l, 0);
    }
}

TEST_F(Mouse, ListBoxScrollStripDragAndHover) {
    const int l = n_gui_add_listbox(c(), win, N_GUI_SELECT_SINGLE, nullptr, nullptr, 10, 10, 200, 120);  // 6 rows of 20
    for (int i = 0; i < 50; i++) n_gui_listbox_add_item(c(), l, "x");
    // Three pixels in from the right edge: inside the scroll strip, not on a row.
    const int strip_x = 10 + 200 - 3;
    down(strip_x, TB + 10 + 120);
    // Pressing at the bottom of the strip jumps to the last offset, 50 - 6 = 44, and captures the
    // pointer for the drag that follows.
    EXPECT_EQ(n_gui_listbox_get_scroll_offset(c(), l), 44);
    EXPECT_EQ(ctx->captured_widget_id, l);
    move(strip_x, TB + 10);
    EXPECT_EQ(n_gui_listbox_get_scroll_offset(c(), l), 0);
    EXPECT_TRUE(get(l)->state & N_GUI_STATE_HELD);
    up(strip_x, TB + 10);
    EXPECT_EQ(n_gui_listbox_get_selected(c(), l), -1) << "the strip selects nothing";
    // TB + 10 + 2 * 20 + 3 is inside row 2, given the 20-pixel rows.
    move(50, TB + 10 + 20 * 2 + 3);
    EXPECT_EQ(data<N_GUI_LISTBOX_DATA>(l)->hovered, 2);
    move(300, 300);
    EXPECT_EQ(data<N_GUI_LISTBOX_DATA>(l)->hovered, -1);
}

// A hostile or broken peer may report any wheel delta: the furthest turn
// either way lands on the last or the first row, never wraps to the other end.
TEST_F(Mouse, ExtremeWheelTurnsStopAtTheEnds) {
    n_gui_set_display_size(c(), 1280, 800);
    struct Turn {
        int start, dz, list_offset, combo_highlight;
    };
    // Each turn gives the start offset, the wheel delta, the list offset expected and the combobox
    // highlight expected. A negative dz goes toward the end (44 for the list, 49 for the combo).
    // INT_MIN is listed beside -INT_MAX because negating INT_MIN overflows an int.
    const Turn turns[] = {
        {3, -INT_MAX, 44, 49}, {3, INT_MIN, 44, 49}, {3, INT_MAX, 0, 0},
        {44, -INT_MAX, 44, 49}, {0, INT_MIN, 44, 49}, {44, INT_MAX, 0, 0},
    };
    for (const Turn &t : turns) {
        SCOPED_TRACE(std::to_string(t.start) + " by " + std::to_string(t.dz));
        const int l = n_gui_add_listbox(c(), win, N_GUI_SELECT_SINGLE, nullptr, nullptr, 10, 10, 200, 120);  // 6 rows
        for (int i = 0; i < 50; i++) n_gui_listbox_add_item(c(), l, "x");
        n_gui_listbox_set_scroll_offset(c(), l, t.start);
        wheel(50, TB + 40, t.dz);
        EXPECT_EQ(n_gui_listbox_get_scroll_offset(c(), l), t.list_offset);
        n_gui_set_widget_visible(c(), l, 0);

        // Reuses one spot: the listbox above is hidden first, so this combobox, opened by clicking
        // its header, gets the next presses.
        const int cb = n_gui_add_combobox(c(), win, nullptr, nullptr, 300, 10, 150, 24);
        for (int i = 0; i < 50; i++) n_gui_combobox_add_item(c(), cb, "y");
        n_gui_combobox_set_selected(c(), cb, t.start);
        click(310, TB + 15);
        ASSERT_EQ(n_gui_combobox_is_open(c(), cb), 1);
        wheel(50, TB + 40, t.dz);  // beside the open list: steps its highlight
        EXPECT_EQ(data<N_GUI_COMBOBOX_DATA>(cb)->hovered, t.combo_highlight);
        // Records where a long turn leaves the list's scroll. Then a half turn back and a full
        // extreme turn must return exactly to it, not wrap.
        wheel(310, TB + 60, t.dz < 0 ? -100 : 100);  // over the list: a long ordinary turn reaches its end
        const int end = data<N_GUI_COMBOBOX_DATA>(cb)->scroll_offset;
        wheel(310, TB + 60, -(t.dz / 2));
        wheel(310, TB + 60, t.dz);
        EXPECT_EQ(data<N_GUI_COMBOBOX_DATA>(cb)->scroll_offset, end);
        // Clicking the header again closes the list before the widget is hidden.
        click(310, TB + 15);
        n_gui_set_widget_visible(c(), cb, 0);
    }
}

// A press inside each kind, then a drag and a release at the far ends of
// what a pointer report can hold: held widgets follow to their limits.
TEST_F(Mouse, DragsToTheFarEndsOfTheCoordinateRange) {
    n_gui_set_display_size(c(), 1280, 800);
    const int area = n_gui_add_textarea(c(), win, 1, 0, nullptr, nullptr, 10, 10, 200, 60);
    // The second line holds a four-byte UTF-8 sequence, so a drag that lands mid-character would
    // show in the boundary check below.
    n_gui_textarea_set_text(c(), area, "one two\nthree \xF0\x9F\x91\x8D four");
    const int list = n_gui_add_listbox(c(), win, N_GUI_SELECT_SINGLE, nullptr, nullptr, 220, 10, 100, 60);
    for (int i = 0; i < 30; i++) n_gui_listbox_add_item(c(), list, "x");
    const int slider = n_gui_add_slider(c(), win, 0, nullptr, nullptr, 0, 100, 50, 10, 100, 200, 20);
    const int bar = n_gui_add_scrollbar(c(), win, N_GUI_VERTICAL, 0, nullptr, nullptr, 1000, 100, 340, 10, 16, 200);
    struct Far {
        int x, y;
    };
    const Far fars[] = {{INT_MAX, INT_MAX}, {INT_MIN, INT_MIN}, {INT_MAX, INT_MIN}, {INT_MIN, INT_MAX}};
    struct Start {
        int id, x, y;
    };
    // Each start point is inside its widget. The list press is at x 318, two pixels from its right
    // edge, in its scroll strip.
    const Start starts[] = {{area, 50, TB + 30}, {list, 318, TB + 30}, {slider, 100, TB + 110}, {bar, 348, TB + 100}};
    for (const Start &s : starts) {
        for (const Far &f : fars) {
            SCOPED_TRACE(std::to_string(s.id) + " to " + std::to_string(f.x) + "," + std::to_string(f.y));
            // Each sequence mixes presses, moves and releases at the extreme point; the checks
            // then require every widget's state to stay in range.
            down(s.x, s.y);
            down(f.x, f.y);  // pressed again while held, as a broken peer may report
            move(f.x, f.y);
            up(f.x, f.y);
            down(f.x, f.y);
            up(f.x, f.y);
            move(s.x, s.y);  // at rest over a widget, then gone to the far end
            move(f.x, f.y);
            const auto *td = data<N_GUI_TEXTAREA_DATA>(area);
            // n_gui_utf8_floor returns the offset unchanged only when it already sits on a
            // character boundary.
            for (size_t off : {td->cursor, td->sel_start, td->sel_end}) {
                EXPECT_LE(off, td->length);
                EXPECT_EQ(n_gui_utf8_floor(td->text, td->length, off), off);
            }
            EXPECT_GE(n_gui_listbox_get_scroll_offset(c(), list), 0);
            const double v = n_gui_slider_get_value(c(), slider);
            EXPECT_TRUE(v >= 0 && v <= 100) << v;
            const double p = n_gui_scrollbar_get_pos(c(), bar);
            // 900 is the bar's content 1000 minus visible 100.
            EXPECT_TRUE(p >= 0 && p <= 900) << p;
        }
    }
}

void note_radio(int, int index, void *ud) { static_cast<std::vector<int> *>(ud)->push_back(index); }

TEST_F(Mouse, RadioListCallsEvenWhenTheRowWasSelected) {
    std::vector<int> seen;
    const int r = n_gui_add_radiolist(c(), win, note_radio, &seen, 10, 10, 200, 100);
    for (int i = 0; i < 3; i++) n_gui_radiolist_add_item(c(), r, "opt");
    const float ih = data<N_GUI_RADIOLIST_DATA>(r)->item_height;
    // Same row height the list uses: the stored item height if above the 8-pixel line, otherwise
    // that line plus the style's padding. The clicks land at 1.5 rows, the middle of row 1.
    const float row_h = ih > 8 ? ih : 8 + ctx->style.item_height_pad;
    click(30, static_cast<int>(TB + 10 + row_h * 1.5f));
    click(30, static_cast<int>(TB + 10 + row_h * 1.5f));
    // Clicking an already selected row still reports it.
    EXPECT_EQ(seen, (std::vector<int>{1, 1}));
    EXPECT_EQ(n_gui_radiolist_get_selected(c(), r), 1);
}

/* ---- data grid ---- */

// A grid with three columns of 60 (no rows): the grid module that fills
// columns is not part of the toolkit yet, so the test lays them out itself.
int grid_of_three(N_GUI_CTX *ctx, int win, float x, float y) {
    // The column array is zero-filled, and col_count and col_capacity are both set to 3 so the
    // grid sees exactly these columns. Only width and visible are filled in.
    const int g = n_gui_add_datagrid(ctx, win, nullptr, nullptr, x, y, 300, 200);
    auto *gd = static_cast<N_GUI_DATAGRID_DATA *>(n_gui_get_widget(ctx, g)->data);
    gd->columns = static_cast<N_GUI_DATAGRID_COL *>(calloc(3, sizeof(N_GUI_DATAGRID_COL)));
    gd->col_count = gd->col_capacity = 3;
    for (int i = 0; i < 3; i++) gd->columns[i].width = 60, gd->columns[i].visible = 1;
    return g;
}

void note_columns(int, void *ud) { ++*static_cast<int *>(ud); }

TEST_F(Mouse, GridColumnEdgesResizeDownToSixteenAndTitlesSort) {
    const int g = grid_of_three(c(), win, 10, 10);
    auto *gd = data<N_GUI_DATAGRID_DATA>(g);
    int changed = 0;
    gd->on_columns_changed = note_columns;
    gd->user_data = &changed;
    // Four pixels below the grid's top edge: the header row, where edges resize and titles sort.
    const int hy = TB + 10 + 4;  // in the header row
    // 10 + 60 is the right edge of column 0; three pixels past it still counts as that edge.
    move(10 + 60 + 3, hy);
    EXPECT_EQ(n_gui_get_cursor(c(), nullptr), ALLEGRO_SYSTEM_MOUSE_CURSOR_RESIZE_E) << "an edge shows the resize cursor";
    move(10 + 30, hy);
    EXPECT_EQ(n_gui_get_cursor(c(), nullptr), ALLEGRO_SYSTEM_MOUSE_CURSOR_DEFAULT);
    down(10 + 60 + 3, hy);
    // Dragging the edge 40 pixels right widens column 0 from 60 to 100.
    move(10 + 60 + 3 + 40, hy);
    EXPECT_FLOAT_EQ(gd->columns[0].width, 100);
    move(-200, hy);
    EXPECT_FLOAT_EQ(gd->columns[0].width, 16) << "never narrower than 16";
    // Moves change widths without calling on_columns_changed; the release calls it once.
    EXPECT_EQ(changed, 0);
    up(-200, hy);
    EXPECT_EQ(changed, 1) << "the release reports the new widths once";

    // column 1 now spans [26, 86) from the grid's left
    struct Row {
        int x;
        int want_col, want_dir;
    };
    // Each click gives its x, then the sort column and direction expected after it. Clicking the
    // same title flips the direction: 1, -1, 1. A different title starts that column at 1.
    const Row clicks[] = {{10 + 40, 1, 1}, {10 + 40, 1, -1}, {10 + 40, 1, 1}, {10 + 100, 2, 1}};
    for (const Row &r : clicks) {
        click(r.x, hy);
        EXPECT_EQ(gd->sort_col, r.want_col);
        EXPECT_EQ(gd->sort_dir, r.want_dir);
    }
}

/* ---- text ---- */

TEST_F(Mouse, TextAreaPressPlacesTheCaretAndADragSelectsFromIt) {
    const int t = n_gui_add_textarea(c(), win, 0, 0, nullptr, nullptr, 10, 10, 300, 24);
    n_gui_textarea_set_text(c(), t, "abcdefgh");
    auto *td = data<N_GUI_TEXTAREA_DATA>(t);
    // The built-in font is 8 pixels a glyph, so tx + 8 * n + 1 lies just past the n-th character
    // boundary.
    const int tx = 10 + static_cast<int>(ctx->style.textarea_padding);  // where the text starts
    // A press sets the caret, selection start and end to the same offset: 3.
    down(tx + 8 * 3 + 1, TB + 20);
    EXPECT_EQ(td->cursor, 3u);
    EXPECT_EQ(td->sel_start, 3u);
    EXPECT_EQ(td->sel_end, 3u);
    EXPECT_EQ(n_gui_get_focus(c()), t);
    move(tx + 8 * 6 + 1, TB + 20);
    EXPECT_EQ(td->sel_start, 3u) << "the anchor stays";
    EXPECT_EQ(td->sel_end, 6u);
    EXPECT_EQ(td->cursor, 6u);
    // A point past the last character gives its end, the length 8, even outside the widget, while
    // the button is held.
    move(500, TB + 20);  // past the end, outside the area: the drag goes on
    EXPECT_EQ(td->sel_end, 8u);
    up(500, TB + 20);
    move(tx, TB + 20);
    EXPECT_EQ(td->sel_end, 8u) << "released: motion no longer selects";

    n_gui_textarea_set_text(c(), t, "");
    click(tx + 40, TB + 20);
    EXPECT_EQ(td->cursor, 0u) << "an empty text gives 0";
}

void note_link(int, const char *link, void *ud) { *static_cast<std::string *>(ud) = link; }

TEST_F(Mouse, ALinkLabelHandsOverItsWholeTarget) {
    std::string got;
    std::string url = "https://example.org/";
    // 20 + 300 = 320 bytes; the callback must still receive every byte.
    url.append(300, 'a');  // far past the 127 bytes of an item text
    const int l = n_gui_add_label_link(c(), win, "open", url.c_str(), N_GUI_ALIGN_LEFT, note_link, &got, 10, 10, 200, 20);
    click(20, TB + 15);
    EXPECT_EQ(got, url);
    // A link click also makes this label the selected one.
    EXPECT_EQ(ctx->selected_label_id, l);
}

TEST_F(Mouse, LabelSelectionFollowsTheDragAndOnlyOneLabelHoldsIt) {
    const int a = n_gui_add_label(c(), win, "abcdefghij", N_GUI_ALIGN_LEFT, 10, 10, 300, 20);
    const int b = n_gui_add_label(c(), win, "klmnop", N_GUI_ALIGN_LEFT, 10, 40, 300, 20);
    // Columns from the label's padded left edge: x0 + 8 * 2 is offset 2.
    const int x0 = 10 + static_cast<int>(ctx->style.label_padding);
    down(x0 + 8 * 2, TB + 20);
    move(x0 + 8 * 7, TB + 20);
    up(x0 + 8 * 7, TB + 20);
    EXPECT_EQ(data<N_GUI_LABEL_DATA>(a)->sel_start, 2);
    EXPECT_EQ(data<N_GUI_LABEL_DATA>(a)->sel_end, 7);
    // The release clears selecting, so later motion leaves the range 2..7 alone.
    EXPECT_EQ(data<N_GUI_LABEL_DATA>(a)->selecting, 0);
    // A click on the second label moves ctx->selected_label_id to it and clears the first label's
    // range.
    down(x0 + 8, TB + 50);
    up(x0 + 8, TB + 50);
    EXPECT_EQ(ctx->selected_label_id, b);
    EXPECT_EQ(data<N_GUI_LABEL_DATA>(a)->sel_start, -1) << "the other label let its selection go";
}

TEST_F(Mouse, SyntaxViewSelectsByDragAcrossLinesOnCharacterBoundaries) {
    const int v = n_gui_add_syntaxview(c(), win, N_GUI_SYNTAX_PLAIN, 10, 10, 300, 120);
    n_gui_syntaxview_set_text(c(), v, "line one\nl\xc3\xa9ne two\nthree");
    auto *yd = data<N_GUI_SYNTAXVIEW_DATA>(v);
    const int x0 = 10 + static_cast<int>(ctx->style.textarea_padding), y0 = TB + 10 + static_cast<int>(ctx->style.textarea_padding);
    // The test takes a line pitch of the 8-pixel glyph plus 2.
    const int pitch = 8 + 2;
    down(x0 + 8 * 5 + 1, y0 + 2);  // before "one"
    EXPECT_EQ(yd->sel_start, 5);
    EXPECT_EQ(ctx->selection_owner, v);
    // "line one\n" is 9 bytes, and "lé" is one byte plus two, so two columns into line two is byte
    // 9 + 3 = 12.
    move(x0 + 8 * 2 + 1, y0 + pitch + 2);  // after "lé": two characters, three bytes into the second line
    EXPECT_EQ(yd->sel_start, 5);
    EXPECT_EQ(yd->sel_end, 9 + 3);
    move(x0 + 500, y0 + pitch * 9);  // below the last line: its end
    EXPECT_EQ(yd->sel_end, static_cast<int>(strlen("line one\nl\xc3\xa9ne two\nthree")));
    up(x0 + 500, y0 + pitch * 9);
    move(x0, y0);
    EXPECT_EQ(yd->sel_end, static_cast<int>(strlen("line one\nl\xc3\xa9ne two\nthree"))) << "released";

    // a label's press lets the syntax view's selection go
    n_gui_add_label(c(), win, "label", 0, 10, 200, 100, 20);
    // The label was added at (10, 200), so this click lands on it and must release the syntax
    // view's selection.
    click(20, TB + 210);
    EXPECT_EQ(ctx->selection_owner, -1);
    EXPECT_EQ(yd->sel_start, yd->sel_end);
}

/* ---- custom widget ---- */

struct Seen {
    std::vector<std::string> events;
    // Only wheel events (type 5) return this value; 1 tells the GUI the widget consumed the turn.
    int consume_wheel = 0;
};
int note_custom(int, const N_GUI_CUSTOM_MOUSE_EVENT *e, void *ud) {
    auto *s = static_cast<Seen *>(ud);
    // Each event is recorded as type/button@x,y with coordinates truncated to int; wheel entries
    // add their delta.
    s->events.push_back(std::to_string(e->type) + "/" + std::to_string(e->button) + "@" +
                        std::to_string(static_cast<int>(e->x)) + "," + std::to_string(static_cast<int>(e->y)) +
                        (e->type == 5 ? " dz" + std::to_string(e->wheel_delta) : ""));
    return e->type == 5 ? s->consume_wheel : 0;
}

TEST_F(Mouse, ACustomWidgetSeesItsEventsRelativeToItsCorner) {
    // The widget's corner is (100, 50) in content coordinates, so event (110, TB + 60) arrives as
    // (10, 10).
    const int w = n_gui_add_custom(c(), win, nullptr, nullptr, 100, 50, 100, 100);
    Seen seen;
    auto *cd = data<N_GUI_CUSTOM_DATA>(w);
    cd->mouse = note_custom;
    cd->mouse_user_data = &seen;
    move(110, TB + 60);
    move(110, TB + 60);  // no movement: no hover event
    down(120, TB + 70);
    move(130, TB + 75);
    up(130, TB + 75);
    down(105, TB + 55, 2);
    up(105, TB + 55, 2);
    // Lets the window scroll its content, so an unconsumed wheel turn has somewhere to go.
    n_gui_window_set_flags(c(), win, N_GUI_WIN_CONTENT_SCROLL);
    EXPECT_EQ(wheel(150, TB + 100, -2), 1);
    // dz -2 moves scroll_y down by two style steps.
    EXPECT_FLOAT_EQ(n_gui_get_window(c(), win)->scroll_y, 2 * ctx->style.scroll_step) << "not consumed: the window scrolled";
    // Reset so the next check can see whether the consumed turn moved the window.
    n_gui_get_window(c(), win)->scroll_y = 0;
    seen.consume_wheel = 1;
    EXPECT_EQ(wheel(150, TB + 100, 1), 1);
    EXPECT_FLOAT_EQ(n_gui_get_window(c(), win)->scroll_y, 0) << "consumed by the widget";
    // the wheel's own motion moved the pointer: a hover comes first
    EXPECT_EQ(seen.events, (std::vector<std::string>{"3/0@10,10", "1/1@20,20", "4/1@30,25", "2/1@30,25", "1/2@5,5",
                                                     "3/0@50,50", "5/0@50,50 dz-2", "5/0@50,50 dz1"}));
}

/* ---- markdown view ---- */

// A markdown view on the built-in font (8 pixels a glyph and a line), its
// text's first line starting at (x0, y0) in event coordinates.
struct MarkdownView : Mouse {
    // v is the view's id; x0 and y0 are where its first glyph starts; links and link record link
    // callbacks.
    int v = -1, x0 = 0, y0 = 0, links = 0;
    std::string link;
    // Each call adds a new view. It swaps in a strdup of the text, freeing the one the view held,
    // and sets relayout so the view lays out from the new text. The lambda captures nothing, so it
    // converts to the plain callback pointer and reaches the fixture through link_user_data.
    void make(const char *text) {
        N_GUI_MD fonts{};
        fonts.regular = font.get();
        v = n_gui_add_markdownview(c(), win, &fonts, 10, 10, 300, 120);
        auto *md = data<N_GUI_MARKDOWNVIEW_DATA>(v);
        free(md->text);
        md->text = strdup(text);
        md->relayout = 1;
        md->link_cb = [](int, const char *l, void *ud) {
            auto *self = static_cast<MarkdownView *>(ud);
            self->link = l;
            self->links++;
        };
        md->link_user_data = this;
        const int pad = static_cast<int>(ctx->style.textarea_padding);
        x0 = 10 + pad, y0 = TB + 10 + pad;
    }
    N_GUI_MARKDOWNVIEW_DATA *md() { return data<N_GUI_MARKDOWNVIEW_DATA>(v); }
    // One pixel right of the boundary before the column: the offset it maps to is the column.
    int at(int column) const { return x0 + 8 * column + 1; }  // just past a character boundary
};

TEST_F(MarkdownView, DragSelectsPlainTextAndOpensNoLink) {
    make("see [docs](http://docs.example/a) now\n\nsecond");  // plain: "see docs now\n\nsecond"
    // Column 5 of the plain text is inside "docs", yet a press there starts a selection rather
    // than a link.
    down(at(5), y0 + 3);  // inside the link text
    EXPECT_EQ(md()->selecting, 1);
    EXPECT_EQ(md()->sel_a, 5u);
    move(at(10), y0 + 3);
    EXPECT_EQ(md()->sel_b, 10u);
    // The second paragraph starts one 8-pixel line plus the style's block gap below the first.
    const int second = y0 + 8 + static_cast<int>(md()->style.block_gap) + 3;  // the second paragraph's line
    move(at(3), second);
    up(at(3), second);
    EXPECT_EQ(md()->sel_a, 5u);
    // strlen gives 12 + 2 + 3 = 17.
    EXPECT_EQ(md()->sel_b, strlen("see docs now\n\nsec")) << "offsets in the plain text, past the dropped URL";
    EXPECT_EQ(md()->selecting, 0);
    EXPECT_EQ(links, 0) << "a drag that selected is no click on the link";
    move(at(1), y0 + 3);
    EXPECT_EQ(md()->sel_b, strlen("see docs now\n\nsec")) << "released: the end stays";
}

TEST_F(MarkdownView, DoubleClickSelectsTheWordAtTheCaret) {
    struct Case {
        const char *text;
        int column;
        size_t a, b;
    };
    const Case cases[] = {
        {"alpha beta_2 gamma", 8, 6, 12},  // digits and underscore join a word
        {"alpha beta_2 gamma", 6, 6, 12},  // at its first byte
        {"alpha beta_2 gamma", 12, 6, 12}, // on the space after it: the word before
        {"alpha beta_2 gamma", 30, 13, 18}, // past the end of the line: the last word
        {"ab ?? cd", 4, 4, 5},             // a lone non-word byte after one
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.text) + " @" + std::to_string(k.column));
        make(k.text);
        click(at(k.column), y0 + 3);
        // 0.1 seconds after the first click, the second press counts as a double click.
        clock.advance(0.1);
        down(at(k.column), y0 + 3);
        EXPECT_EQ(n_gui_was_double_click(c(), v), 1);
        up(at(k.column), y0 + 3);
        EXPECT_EQ(md()->sel_a, k.a);
        EXPECT_EQ(md()->sel_b, k.b);
        // Five seconds keep the next case's first click from pairing with this one.
        clock.advance(5);  // the next case starts afresh
    }
}

TEST_F(MarkdownView, AClickedLinkArrivesWholeOrNotAtAll) {
    struct Case {
        size_t url_len;
        bool link;
    };
    // Each case gives a URL length and whether a click must deliver the link. N_GUI_MD_URL_MAX is
    // delivered whole; one byte more delivers nothing.
    const Case cases[] = {{320, true}, {N_GUI_MD_URL_MAX, true}, {N_GUI_MD_URL_MAX + 1, false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.url_len));
        std::string url = "https://example.org/";
        // Pads with 'p' until the URL is exactly url_len bytes.
        url.append(k.url_len - url.size(), 'p');
        make(("[go](" + url + ") on").c_str());
        link.clear();
        links = 0;
        click(at(1), y0 + 3);
        EXPECT_EQ(links, k.link ? 1 : 0);
        EXPECT_EQ(link.size(), k.link ? k.url_len : 0u);
        EXPECT_EQ(link, k.link ? url : "");
        EXPECT_EQ(md()->pressed_link, nullptr) << "nothing pending after the release";
        clock.advance(5);
    }
    // Column 4 is in the plain word "on" after the link.
    click(at(4), y0 + 3);
    EXPECT_EQ(links, 0) << "plain text beside a link is no link";
}

TEST_F(MarkdownView, DoubleClickOnALinkOpensNothing) {
    make("[go](http://a.example/x) on");
    click(at(1), y0 + 3);
    ASSERT_EQ(links, 1);
    clock.advance(0.1);
    // The second click comes within 0.1 seconds, so it is a double click. It selects the word
    // "go", bytes 0..2, instead of opening the link again.
    click(at(1), y0 + 3);
    EXPECT_EQ(links, 1) << "the second press of a double click drops its link";
    EXPECT_EQ(md()->sel_a, 0u);
    EXPECT_EQ(md()->sel_b, 2u);
}

TEST_F(MarkdownView, DraggingPastAnEdgeScrollsByTheDistance) {
    std::string text;
    // Forty paragraphs of one short line each, enough to be taller than the 120-pixel view.
    for (int i = 0; i < 40; i++) {
        text += 'w';
        text += std::to_string(i);
        text += "\n\n";
    }
    make(text.c_str());
    // bottom is the lower edge of the view's padded text area, the mirror of y0 at the top.
    const int pad = static_cast<int>(ctx->style.textarea_padding), bottom = TB + 10 + 120 - pad;
    down(at(1), y0 + 3);
    ASSERT_GT(md()->content_h, 120 - 2 * pad) << "the text must be taller than the view";
    // Ten pixels below that edge scrolls by 10.
    move(at(1), bottom + 10);
    EXPECT_FLOAT_EQ(md()->scroll, 10);
    const size_t low = md()->sel_b;
    EXPECT_GT(low, md()->sel_a) << "the end follows the pointer into the scrolled text";
    // Four pixels above the top edge scrolls back by 4: 10 - 4 = 6.
    move(at(1), y0 - 4);
    EXPECT_FLOAT_EQ(md()->scroll, 6);
    EXPECT_LT(md()->sel_b, low);
    // Fifty pixels above would go to -44; the scroll stops at 0.
    move(at(1), y0 - 50);
    EXPECT_FLOAT_EQ(md()->scroll, 0) << "never above the top";
    up(at(1), y0 - 50);
    EXPECT_EQ(links, 0);
}

}  // namespace
