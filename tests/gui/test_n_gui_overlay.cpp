// Overlays: where drop-downs and drop-menu panels open, how wide they are,
// the drop-menu operations, and the drop-down and tooltip drawn into a
// memory bitmap where they must land near the display's edges.
#include "gui_bench.h"
#include "n_gui.h"
#include "n_gui_display.h"
#include "n_gui_input.h"
#include "n_gui_kinds.h"

#include <allegro5/allegro_primitives.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

using namespace qvgui;

namespace {

// Fixture with a 400x300 form. It sends mouse events straight to n_gui_process_event and draws
// frames into memory bitmaps, so the tests read back drawn pixels without needing a display.
struct Overlay : GuiForm {
    Overlay() : GuiForm(400, 300) {}
    // Clock that starts at 1000.0. The tooltip tests advance it to carry the hover past the
    // tooltip delay.
    FakeClock clock{1000.0};
    // The event is zero-initialised and only the mouse fields are filled in, so the same helper
    // serves motion (button 0) and button events. It returns whatever n_gui_process_event reports.
    int send(int type, int x, int y, int button = 0) {
        ALLEGRO_EVENT ev{};
        ev.type = static_cast<ALLEGRO_EVENT_TYPE>(type);
        ev.mouse.x = x, ev.mouse.y = y, ev.mouse.button = static_cast<unsigned>(button);
        return n_gui_process_event(c(), &ev);
    }
    // A press and release of button 1 at the same point, which makes a full click on whatever lies
    // under it.
    void click(int x, int y) {
        send(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, x, y, 1);
        send(ALLEGRO_EVENT_MOUSE_BUTTON_UP, x, y, 1);
    }
    // Draws the context into a 400x300 memory bitmap.
    BitmapPtr frame() {
        BitmapPtr bmp = memory_bitmap(400, 300);
        // The previous target is saved and restored, so callers that have set their own target are
        // unaffected.
        ALLEGRO_BITMAP *old = al_get_target_bitmap();
        al_set_target_bitmap(bmp.get());
        // Clearing to black first means any red or green pixel found later can only have come from
        // the GUI drawing.
        al_clear_to_color(al_map_rgb(0, 0, 0));
        n_gui_draw(c());
        al_set_target_bitmap(old);
        return bmp;
    }
};

// Reads one pixel of a frame as an Rgba, so it can be compared with RED, GREEN or another frame's
// pixel.
Rgba at(const BitmapPtr &b, int x, int y) { return rgba(al_get_pixel(b.get(), x, y)); }

// Opaque pure colours that the drawing tests put into themes and the tooltip style, so a pixel
// match shows which element covers that point.
const Rgba RED{255, 0, 0, 255}, GREEN{0, 255, 0, 255};

/* ---- placement ---- */

TEST(OverlayPlacement, PanelsOpenBelowAboveOrOnTheRoomierSide) {
    // Each row gives a display height, the box's top and bottom, the panel height and the expected
    // panel y. For example, "no room below" has bottom 240 + 100 > 300, so the panel opens above
    // at 220 - 100 = 120. A display height of 0 opens below regardless of size.
    struct Row {
        const char *name;
        int prefer_above;
        float display_h, top, bottom, panel_h;
        float expect;
    };
    const Row rows[] = {
        {"fits below", 0, 300, 50, 70, 100, 70},
        {"prefers above and fits there", 1, 300, 150, 170, 100, 50},
        {"prefers above, no room there", 1, 300, 50, 70, 100, 70},
        {"no room below", 0, 300, 220, 240, 100, 120},
        {"no room below, prefers above off the top", 1, 300, 50, 250, 100, -50},
        {"neither side, a tie opens below", 0, 300, 90, 210, 100, 210},
        {"neither side, more room above", 0, 300, 95, 215, 100, -5},
        {"neither side, more room below", 0, 300, 85, 205, 100, 205},
        {"display height unknown", 0, 0, 500, 520, 100, 520},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_FLOAT_EQ(_dropdown_panel_y(r.prefer_above, r.display_h, r.top, r.bottom, r.panel_h), r.expect);
    }
}

TEST_F(Overlay, AWidenedDropDownStaysOnTheDisplayButNeverNarrowerThanItsBox) {
    const int cb = n_gui_add_combobox(c(), win, nullptr, nullptr, 10, 10, 100, 24);
    n_gui_combobox_add_item(c(), cb, "a");
    // With an 8 px-per-character font the long item measures 168 px. Adding padding on both sides
    // gives the 180 of the widened row.
    n_gui_combobox_add_item(c(), cb, "a very long item text");  // 168 px + 2 x 6 padding
    auto *cd = data<N_GUI_COMBOBOX_DATA>(cb);
    struct Row {
        const char *name;
        int flags;
        float display_w, max_w, panel_x;
        bool font;
        float expect;
    };
    const Row rows[] = {
        {"not widened", 0, 400, 0, 10, true, 100},
        {"widened to the widest item", N_GUI_COMBOBOX_WIDEN, 400, 0, 10, true, 180},
        {"held to the style's maximum", N_GUI_COMBOBOX_WIDEN, 400, 150, 10, true, 150},
        {"pulled in at the right edge", N_GUI_COMBOBOX_WIDEN, 400, 0, 250, true, 150},
        {"but never below the box", N_GUI_COMBOBOX_WIDEN, 400, 0, 350, true, 100},
        {"display unknown", N_GUI_COMBOBOX_WIDEN, 0, 0, 10, true, 180},
        {"display unknown, maximum set", N_GUI_COMBOBOX_WIDEN, 0, 120, 10, true, 120},
        {"no font", N_GUI_COMBOBOX_WIDEN, 400, 0, 10, false, 100},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The flags, the display width and the style maximum are shared state. Each row overwrites
        // all three, so no row depends on the one before it.
        cd->flags = r.flags;
        ctx->display_w = r.display_w;
        ctx->style.combobox_max_dropdown_width = r.max_w;
        EXPECT_FLOAT_EQ(_combobox_dropdown_width(c(), cd, r.font ? font.get() : nullptr, 100, r.panel_x,
                                                 ctx->style.item_text_padding),
                        r.expect);
    }
}

/* ---- drop menus ---- */

struct Activation {
    // Records every entry activation as an "id:index:tag" string, so a test can compare the exact
    // sequence of activations.
    std::vector<std::string> seen;
};
void note_entry(int id, int index, int tag, void *ud) {
    char line[64];
    snprintf(line, sizeof line, "%d:%d:%d", id, index, tag);
    static_cast<Activation *>(ud)->seen.push_back(line);
}
// Entry callback that counts openings through the int behind ud.
void count_open(int, void *ud) { ++*static_cast<int *>(ud); }

TEST_F(Overlay, DropMenuEntriesSeparatorsAndDynamicEntries) {
    const int m = n_gui_add_dropmenu(c(), win, "Menu", nullptr, nullptr, 10, 10, 80, 24);
    // A separator marks the entry before it, so with no entries the call returns -1.
    EXPECT_EQ(n_gui_dropmenu_add_separator(c(), m), -1) << "an empty menu has nothing to mark";
    for (int i = 0; i < 20; i++) {
        char text[16];
        snprintf(text, sizeof text, "e%d", i);
        // Even i adds a static entry and odd i a dynamic one. Every add returns the new index i,
        // including past the first 8 entries.
        const auto add = i % 2 ? n_gui_dropmenu_add_dynamic_entry : n_gui_dropmenu_add_entry;
        EXPECT_EQ(add(c(), m, text, i, nullptr, nullptr), i);
    }
    EXPECT_EQ(n_gui_dropmenu_get_count(c(), m), 20) << "grown past the first 8";
    // The separator goes on the current last entry, index 19, and its index is returned.
    EXPECT_EQ(n_gui_dropmenu_add_separator(c(), m), 19);
    auto *dd = data<N_GUI_DROPMENU_DATA>(m);
    EXPECT_EQ(dd->entries[19].separator, 1);
    // Clearing the dynamic entries leaves the ten even ones (tags 0, 2, ..., 18). The scroll
    // offset of 9 must then be pulled back to 0.
    dd->scroll_offset = 9;
    n_gui_dropmenu_clear_dynamic(c(), m);
    ASSERT_EQ(n_gui_dropmenu_get_count(c(), m), 10);
    for (int i = 0; i < 10; i++) EXPECT_EQ(dd->entries[i].tag, 2 * i) << "static entries keep their order";
    EXPECT_EQ(dd->scroll_offset, 0) << "10 left in 12 rows: nothing to scroll";

    std::string long_text(200, 'x');
    n_gui_dropmenu_set_entry_text(c(), m, 0, long_text.c_str());
    // Entry text is cut to 127 characters; only the first 127 of the 200 remain.
    EXPECT_EQ(std::string(dd->entries[0].text), long_text.substr(0, 127));
    // After the clear only indices 0..9 exist. Index 10 is out of range and entry 1, formerly e2,
    // must survive a null text unchanged.
    n_gui_dropmenu_set_entry_text(c(), m, 10, "out of range");
    n_gui_dropmenu_set_entry_text(c(), m, 1, nullptr);
    EXPECT_STREQ(dd->entries[1].text, "e2");
    // A null label is stored as an empty string.
    n_gui_dropmenu_set_label(c(), m, nullptr);
    EXPECT_STREQ(dd->label, "");

    // A menu whose entries are all dynamic empties completely on a clear, and its offset of 2 must
    // return to 0.
    const int all_dynamic = n_gui_add_dropmenu(c(), win, "D", nullptr, nullptr, 100, 10, 80, 24);
    for (int i = 0; i < 3; i++) n_gui_dropmenu_add_dynamic_entry(c(), all_dynamic, "d", i, nullptr, nullptr);
    data<N_GUI_DROPMENU_DATA>(all_dynamic)->scroll_offset = 2;
    n_gui_dropmenu_clear_dynamic(c(), all_dynamic);
    EXPECT_EQ(n_gui_dropmenu_get_count(c(), all_dynamic), 0);
    EXPECT_EQ(data<N_GUI_DROPMENU_DATA>(all_dynamic)->scroll_offset, 0);

    qvtest::LogCapture log;
    // A button handed to the drop-menu calls: adding fails with -1, opening returns 0 and a "not a
    // dropmenu" line is logged. The count and panel width read 0.
    const int b = n_gui_add_button(c(), win, "b", 0, nullptr, nullptr, 300, 10, 50, 20);
    EXPECT_EQ(n_gui_dropmenu_add_dynamic_entry(c(), b, "x", 0, nullptr, nullptr), -1);
    EXPECT_EQ(n_gui_dropmenu_set_open(c(), b, 1), 0);
    EXPECT_TRUE(log.contains("is not a dropmenu")) << log.text();
    EXPECT_EQ(n_gui_dropmenu_get_count(c(), b), 0);
    EXPECT_FLOAT_EQ(n_gui_dropmenu_panel_width(c(), b), 0);
}

// Lists of no item and of very many, on a usual display and on one of a
// single pixel: opening, keys, the wheel, a pick and a frame leave the
// highlight and the first row inside the list.
TEST_F(Overlay, EmptyAndHugeListsOnAnyDisplayKeepTheirRowsInRange) {
    struct Case {
        int items;
        float display_w, display_h;
    };
    // Zero, one and 100000 items, on a 1280x800 display and a 1x1 one, where almost nothing fits.
    const Case cases[] = {{0, 1280, 800}, {0, 1, 1}, {100000, 1280, 800}, {100000, 1, 1}, {1, 1, 1}};
    auto key = [&](int code) {
        // Each key is sent as KEY_DOWN and then KEY_CHAR with the same keycode, so handlers of
        // either event type are exercised.
        for (int type : {ALLEGRO_EVENT_KEY_DOWN, ALLEGRO_EVENT_KEY_CHAR}) {
            ALLEGRO_EVENT ev{};
            ev.type = static_cast<ALLEGRO_EVENT_TYPE>(type);
            ev.keyboard.keycode = code;
            (void)n_gui_process_event(c(), &ev);
        }
    };
    auto wheel = [&](int x, int y, int dz) {
        ALLEGRO_EVENT ev{};
        ev.type = ALLEGRO_EVENT_MOUSE_AXES;
        ev.mouse.x = x, ev.mouse.y = y, ev.mouse.dz = dz;
        (void)n_gui_process_event(c(), &ev);
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.items) + " on " + std::to_string(static_cast<int>(k.display_w)));
        n_gui_set_display_size(c(), k.display_w, k.display_h);
        int picked = -1;
        // A capture-less lambda, so it converts to the plain callback pointer the combobox takes.
        const auto note_index = [](int, int index, void *ud) { *static_cast<int *>(ud) = index; };
        const int cb = n_gui_add_combobox(c(), win, note_index, &picked, 10, 10, 150, 24);
        const int m = n_gui_add_dropmenu(c(), win, "M", nullptr, nullptr, 200, 10, 80, 24);
        for (int i = 0; i < k.items; i++) {
            n_gui_combobox_add_item(c(), cb, "item");
            n_gui_dropmenu_add_entry(c(), m, "entry", i, nullptr, nullptr);
        }
        auto *cd = data<N_GUI_COMBOBOX_DATA>(cb);
        auto *dd = data<N_GUI_DROPMENU_DATA>(m);
        // An index of -1 means no row is hovered or highlighted. With zero items the upper bounds
        // use 1 and 0, so only -1 and offset 0 pass.
        auto in_range = [&] {
            EXPECT_GE(cd->hovered, -1);
            EXPECT_LT(cd->hovered, k.items > 0 ? k.items : 1);
            EXPECT_GE(cd->scroll_offset, 0);
            EXPECT_LE(cd->scroll_offset, k.items > 0 ? k.items - 1 : 0);
            EXPECT_GE(dd->highlighted, -1);
            EXPECT_LT(dd->highlighted, k.items > 0 ? k.items : 1);
            EXPECT_GE(dd->scroll_offset, 0);
            EXPECT_LE(dd->scroll_offset, k.items > 0 ? k.items - 1 : 0);
        };
        // The combobox and the menu are opened in turn. Opening the menu closes the drop-down, so
        // each pass drives a single open overlay.
        for (int which : {cb, m}) {
            if (which == cb) n_gui_combobox_set_open(c(), cb, 1);
            else (void)n_gui_dropmenu_set_open(c(), m, 1);
            for (int code : {ALLEGRO_KEY_END, ALLEGRO_KEY_DOWN, ALLEGRO_KEY_HOME, ALLEGRO_KEY_UP}) {
                key(code);
                in_range();
            }
            // Wheel amounts at the int limits, including INT_MIN, whose negation does not fit in
            // an int. They are sent at x 20 over the combobox and at x 210 over the menu.
            for (int dz : {-INT_MAX, INT_MAX, INT_MIN, 1, -1}) {
                wheel(20, 50, dz);
                wheel(210, 50, dz);
                in_range();
            }
            (void)frame();
            click(20, 40);
            click(210, 40);
            in_range();
            key(ALLEGRO_KEY_END);
            key(ALLEGRO_KEY_ENTER);
            in_range();
        }
        // With no items nothing can be picked and picked stays at -1.
        EXPECT_LT(picked, k.items);
        // Hiding this case's widgets keeps them from catching the next case's clicks, since each
        // case adds new ones at the same places.
        n_gui_set_widget_visible(c(), cb, 0);
        n_gui_set_widget_visible(c(), m, 0);
    }
}

TEST_F(Overlay, AtMostOneMenuAndOneDropDownAreOpen) {
    int opened = 0;
    const int m1 = n_gui_add_dropmenu(c(), win, "A", count_open, &opened, 10, 10, 80, 24);
    const int m2 = n_gui_add_dropmenu(c(), win, "B", count_open, &opened, 100, 10, 80, 24);
    const int cb = n_gui_add_combobox(c(), win, nullptr, nullptr, 200, 10, 80, 24);
    n_gui_combobox_add_item(c(), cb, "x");
    n_gui_dropmenu_add_entry(c(), m1, "a", 0, nullptr, nullptr);
    n_gui_dropmenu_add_entry(c(), m2, "b", 0, nullptr, nullptr);
    // Opening m2 while m1 is open returns 1 and closes m1. The shared open_dropmenu then names
    // only m2.
    EXPECT_EQ(n_gui_dropmenu_set_open(c(), m1, 1), 1);
    EXPECT_EQ(n_gui_dropmenu_set_open(c(), m2, 1), 1);
    EXPECT_EQ(n_gui_dropmenu_is_open(c(), m1), 0);
    EXPECT_EQ(ctx->open_dropmenu, m2);
    EXPECT_EQ(opened, 2) << "the open callback runs at every opening";
    n_gui_combobox_set_open(c(), cb, 1);
    EXPECT_EQ(n_gui_dropmenu_set_open(c(), m1, 1), 1);
    EXPECT_EQ(n_gui_combobox_is_open(c(), cb), 0) << "opening a menu closes the drop-down";
    EXPECT_EQ(ctx->open_combobox, -1);
    // Closing returns 0 and clears open_dropmenu.
    EXPECT_EQ(n_gui_dropmenu_set_open(c(), m1, 0), 0);
    EXPECT_EQ(ctx->open_dropmenu, -1);
}

TEST_F(Overlay, PanelWidthAndAClickOnAnEntry) {
    Activation act;
    const int m = n_gui_add_dropmenu(c(), win, "Menu", nullptr, nullptr, 10, 10, 80, 24);
    // With no entries, or with only a narrow one, the panel stays as wide as the button's 80.
    EXPECT_FLOAT_EQ(n_gui_dropmenu_panel_width(c(), m), 80) << "no entries: the button's width";
    n_gui_dropmenu_add_entry(c(), m, "x", 5, note_entry, &act);
    EXPECT_FLOAT_EQ(n_gui_dropmenu_panel_width(c(), m), 80);
    n_gui_dropmenu_add_entry(c(), m, "twenty characters xx", 6, note_entry, &act);
    // Twenty characters at 8 px plus 6 px of padding on each side gives 172.
    EXPECT_FLOAT_EQ(n_gui_dropmenu_panel_width(c(), m), 160 + 12);
    for (int i = 0; i < 11; i++) n_gui_dropmenu_add_entry(c(), m, "y", 7 + i, note_entry, &act);  // 13 > 12 rows
    ctx->style.scrollbar_size = 4;
    // Thirteen entries exceed the 12 visible rows. A scrollbar_size of 4 is raised to 10, so the
    // width becomes 172 + 10.
    EXPECT_FLOAT_EQ(n_gui_dropmenu_panel_width(c(), m), 172 + 10) << "a scrollbar at least 10 wide";

    // A 1000 px display leaves room below, so the panel opens under the button at y 62.
    n_gui_set_display_size(c(), 400, 1000);
    // The button spans screen y 38..62, so y 48 lands inside it and opens the menu.
    click(20, 28 + 20);
    ASSERT_EQ(n_gui_dropmenu_is_open(c(), m), 1);
    click(20, 28 + 10 + 24 + 24 + 12);  // the second entry (rows as tall as the button)
    char want[64];
    // Entry index 1 carries tag 6. Exactly one activation is expected, after which the menu
    // closes.
    snprintf(want, sizeof want, "%d:1:6", m);
    EXPECT_EQ(act.seen, (std::vector<std::string>{want}));
    EXPECT_EQ(n_gui_dropmenu_is_open(c(), m), 0);
}

TEST_F(Overlay, ADropDownScrollStripIsAtLeastTenWide) {
    ctx->style.scrollbar_size = 4;
    n_gui_set_display_size(c(), 400, 300);
    int picked = -1;
    const int cb = n_gui_add_combobox(c(), win, [](int, int i, void *ud) { *static_cast<int *>(ud) = i; }, &picked, 10,
                                      10, 100, 24);
    for (int i = 0; i < 10; i++) n_gui_combobox_add_item(c(), cb, "item");
    click(20, 40);
    ASSERT_EQ(n_gui_combobox_is_open(c(), cb), 1);
    // The list starts under the box at 28 + 10 + 24 = 62 and shows 6 rows of 12 px.
    const int list_top = 28 + 10 + 24, rows_h = 6 * 12;
    // The box's right edge is at x 110, so x 102 falls in a strip widened from 4 to 10 px. A click
    // there scrolls to the last offset, 10 items - 6 rows = 4.
    click(10 + 100 - 8, list_top + rows_h - 1);  // 8 from the right edge: in a 10-wide strip
    EXPECT_EQ(picked, -1) << "the strip scrolls, it does not pick";
    EXPECT_EQ(data<N_GUI_COMBOBOX_DATA>(cb)->scroll_offset, 4);
    EXPECT_EQ(n_gui_combobox_is_open(c(), cb), 1);
    click(30, list_top + 1);
    EXPECT_EQ(picked, 4) << "the first row shown is item 4";
}

/* ---- drawing ---- */

N_GUI_THEME red_theme() {
    // The default theme with a red normal background, so the box and its panel show up as red
    // pixels.
    N_GUI_THEME t = n_gui_default_theme();
    t.bg_normal = al_map_rgb(255, 0, 0);
    return t;
}

TEST_F(Overlay, ADropDownWithoutRoomBelowIsDrawnAboveItsBox) {
    // The box spans screen y 268..292. The 36 px of rows would end at 328, past the 300 px
    // display.
    const int cb = n_gui_add_combobox(c(), win, nullptr, nullptr, 10, 240, 150, 24);  // bottom at 292 of 300
    for (const char *t : {"one", "two", "three"}) n_gui_combobox_add_item(c(), cb, t);
    n_gui_set_widget_theme(c(), cb, red_theme());
    BitmapPtr closed = frame();
    // The closed box covers y 268..292, so y 240 above it is not red until the drop-down opens.
    EXPECT_NE(at(closed, 150, 240), RED);
    n_gui_combobox_set_open(c(), cb, 1);
    BitmapPtr open = frame();
    save_png(open.get(), "overlay-dropdown-above.png");
    // 3 rows of 12 above the box's top at 268: 232..268
    EXPECT_EQ(at(open, 150, 236), RED);
    EXPECT_EQ(at(open, 150, 264), RED);
    EXPECT_NE(at(open, 150, 228), RED);
    EXPECT_EQ(at(open, 150, 296), at(closed, 150, 296)) << "nothing below the box";

    // Closing the window must also clear open_combobox, so no drop-down is left drawn for a window
    // that is gone.
    n_gui_close_window(c(), win);
    BitmapPtr gone = frame();
    EXPECT_NE(at(gone, 150, 236), RED) << "a closed window's drop-down is not drawn";
    EXPECT_EQ(ctx->open_combobox, -1);
}

TEST_F(Overlay, AMenuPanelMarksOnlyItsHighlightedEntryAndDrawsItsSeparators) {
    const int m = n_gui_add_dropmenu(c(), win, "Menu", nullptr, nullptr, 10, 10, 100, 24);
    for (const char *t : {"a", "b", "c"}) n_gui_dropmenu_add_entry(c(), m, t, 0, nullptr, nullptr);
    n_gui_dropmenu_add_separator(c(), m);  // after "c", the last row: not drawn
    // The separator flag is set directly on the first entry to put a line between "a" and "b".
    data<N_GUI_DROPMENU_DATA>(m)->entries[0].separator = 1;
    N_GUI_THEME t = red_theme();
    // Hover green marks the highlighted row and blue borders mark separators, so each is told
    // apart by colour.
    t.bg_hover = al_map_rgb(0, 255, 0);
    t.border_normal = al_map_rgb(0, 0, 255);
    n_gui_set_widget_theme(c(), m, t);
    n_gui_set_display_size(c(), 400, 300);
    ASSERT_EQ(n_gui_dropmenu_set_open(c(), m, 1), 1);
    // The highlight is set after opening, so it is the value the frame draws.
    data<N_GUI_DROPMENU_DATA>(m)->highlighted = 1;
    BitmapPtr shot = frame();
    save_png(shot.get(), "overlay-menu-panel.png");
    // rows of 24 from the button's bottom at 62: "a" 62..86, "b" 86..110, "c" 110..134
    EXPECT_EQ(at(shot, 90, 74), RED);
    EXPECT_EQ(at(shot, 90, 98), GREEN) << "the highlighted entry";
    EXPECT_EQ(at(shot, 90, 122), RED);
    const Rgba BLUE{0, 0, 255, 255};
    // The line may round onto either side of the row boundary at 86.
    EXPECT_TRUE(at(shot, 60, 85) == BLUE || at(shot, 60, 86) == BLUE) << "the separator after the first entry";
    EXPECT_FALSE(at(shot, 60, 133) == BLUE || at(shot, 60, 134) == BLUE) << "none after the last row";
}

TEST_F(Overlay, ATooltipFlipsAboveThePointerAndStaysInsideAtTheCorner) {
    ctx->style.tooltip_bg_color = al_map_rgb(0, 255, 0);
    // The button spans screen x 300..395 and y 258..298, and the pointer at (390, 290) is over it,
    // near the display's corner.
    const int b = n_gui_add_button(c(), win, "b", 0, nullptr, nullptr, 300, 230, 95, 40);
    n_gui_set_widget_tooltip(c(), b, "Tip");
    n_gui_set_display_size(c(), 400, 300);
    send(ALLEGRO_EVENT_MOUSE_AXES, 390, 290);
    BitmapPtr early = frame();
    // The tooltip stays hidden until the clock has moved on by tooltip_delay.
    EXPECT_NE(at(early, 365, 280), GREEN) << "not before the delay";
    clock.advance(ctx->style.tooltip_delay);
    BitmapPtr shown = frame();
    save_png(shown.get(), "overlay-tooltip-corner.png");
    // "Tip": 24 x 8 px, box 40 x 20, moved left to x 360 and above the pointer to y 264
    EXPECT_EQ(at(shown, 362, 282), GREEN);
    EXPECT_EQ(at(shown, 397, 266), GREEN);
    // x 357 lies left of the box, which starts at 360. y 288 lies below its bottom at 284, under
    // the pointer.
    EXPECT_NE(at(shown, 357, 274), GREEN);
    EXPECT_NE(at(shown, 380, 288), GREEN) << "nothing under the pointer";
}

TEST_F(Overlay, ALongTooltipWrapsTwentyPixelsInsideTheBounds) {
    ctx->style.tooltip_bg_color = al_map_rgb(0, 255, 0);
    n_gui_set_display_size(c(), 400, 300);
    std::string text;
    // Thirty words of five characters each, far wider than the 400 px display, so the text must
    // wrap.
    for (int i = 0; i < 30; i++) text += "word ";
    const int b = n_gui_add_button(c(), win, "b", 0, nullptr, nullptr, 0, 0, 100, 40);
    n_gui_set_widget_tooltip(c(), b, text.c_str());
    send(ALLEGRO_EVENT_MOUSE_AXES, 10, 40);
    // Advancing the clock by 1 is taken here as enough to pass the tooltip delay.
    clock.advance(1);
    BitmapPtr shown = frame();
    save_png(shown.get(), "overlay-tooltip-wrapped.png");
    // wrapped at 380: 9 words a line, 4 lines of 10 px; box 396 x 50 from (4, 60)
    EXPECT_EQ(at(shown, 6, 62), GREEN);
    EXPECT_EQ(at(shown, 398, 62), GREEN);
    EXPECT_EQ(at(shown, 6, 108), GREEN);
    // The box runs from y 60 to 110, so y 108 is inside it and y 112 below it. x 2 lies left of
    // its start at 4.
    EXPECT_NE(at(shown, 6, 112), GREEN);
    EXPECT_NE(at(shown, 2, 80), GREEN);
}

}  // namespace
