// Theme and layout files on a real filesystem: exact round trips, the key
// order fixed by reviewed golden files, hand-written and Python-written files,
// values out of range, size limits checked before reading, the scaling of a
// layout saved on a larger display, and saves that a kill -9 or a full disk
// interrupt (the old file stays whole).
#include "gui_bench.h"
#include "n_gui.h"
#include "n_gui_display.h"
#include "n_gui_grid.h"
#include "n_gui_kinds.h"
#include "n_gui_layout.h"
#include "n_gui_theme.h"
#include "qv_test_support.h"

#include <cJSON.h>

#include <cmath>
#include <csignal>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qvgui;

namespace {

struct Files : GuiTest {
    qvtest::TempDir dir;
    N_GUI_CTX *c() { return ctx.get(); }
    std::string path(const char *name) { return dir.file(name); }
};

std::string source_dir() {
    std::string g = golden_dir();
    return g.substr(0, g.rfind('/'));
}

// A saved file against its reviewed golden copy; QV_UPDATE_GOLDEN=1 replaces
// the copy instead (read it before committing), as for golden images.
::testing::AssertionResult same_as_golden(const std::string &file, const std::string &name) {
    const std::string golden = source_dir() + "/golden/" + name;
    const std::string got = qvtest::read_file(file);
    if (const char *u = getenv("QV_UPDATE_GOLDEN"); u && std::string(u) == "1") qvtest::write_file(golden, got);
    if (got == qvtest::read_file(golden)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << file << " differs from " << golden;
}

// The theme and style as bytes, for "nothing changed".
std::string snapshot(N_GUI_CTX *c) {
    return std::string(reinterpret_cast<const char *>(&c->default_theme), sizeof c->default_theme) +
           std::string(reinterpret_cast<const char *>(&c->style), sizeof c->style);
}

TEST_F(Files, ThemeRoundTripIsExactAndTheKeyOrderIsTheReviewedOne) {
    ASSERT_EQ(n_gui_save_theme_json(c(), path("t.json").c_str()), 0);
    EXPECT_TRUE(same_as_golden(path("t.json"), "theme_default.json")) << "a fresh context's theme file";
    struct stat st;
    ASSERT_EQ(stat(path("t.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(access(path("t.json.tmp").c_str(), F_OK), 0) << "no temporary is left";
    // odd values of every kind: the file read back and written again is the
    // same file, and what it loads is the same theme and style
    c()->default_theme.bg_hover = al_map_rgba(1, 2, 3, 4);
    c()->default_theme.corner_rx = 3.14159f;
    c()->style.textarea_cursor_blink_period = 0.53;
    c()->style.combobox_max_visible = -7;
    c()->style.scroll_step = 1e-7f;
    c()->style.grip_color = al_map_rgba(255, 0, 128, 9);
    ASSERT_EQ(n_gui_save_theme_json(c(), path("t.json").c_str()), 0);
    FontPtr f2 = builtin_font();
    CtxPtr second(n_gui_new_ctx(f2.get())), third(n_gui_new_ctx(f2.get()));
    ASSERT_EQ(n_gui_load_theme_json(second.get(), path("t.json").c_str()), 0);
    ASSERT_EQ(n_gui_save_theme_json(second.get(), path("t2.json").c_str()), 0);
    EXPECT_EQ(qvtest::read_file(path("t2.json")), qvtest::read_file(path("t.json")));
    ASSERT_EQ(n_gui_load_theme_json(third.get(), path("t2.json").c_str()), 0);
    EXPECT_EQ(snapshot(third.get()), snapshot(second.get()));
    EXPECT_EQ(second->style.textarea_cursor_blink_period, 0.53);
    EXPECT_EQ(second->style.scroll_step, 1e-7f);
    EXPECT_EQ(second->default_theme.corner_rx, 3.14159f);
    EXPECT_EQ(rgba(second->style.grip_color), (Rgba{255, 0, 128, 9}));
}

TEST_F(Files, ALoadAppliesOnlyTheKeysFoundAndThemesEveryWidget) {
    const int w = n_gui_add_window(c(), "w", 0, 0, 100, 100);
    const int b = n_gui_add_button(c(), w, "b", 0, nullptr, nullptr, 0, 0, 10, 10);
    N_GUI_THEME own = c()->default_theme;
    own.bg_normal = al_map_rgba(9, 9, 9, 255);
    n_gui_set_widget_theme(c(), b, own);
    const std::string before = snapshot(c());
    qvtest::write_file(path("s.json"), R"({"style": {"scroll_step": 40}})");
    ASSERT_EQ(n_gui_load_theme_json(c(), path("s.json").c_str()), 0);
    EXPECT_EQ(c()->style.scroll_step, 40);
    c()->style.scroll_step = n_gui_default_style().scroll_step;
    EXPECT_EQ(snapshot(c()), before) << "nothing else changed";
    EXPECT_EQ(rgba(n_gui_get_widget(c(), b)->theme.bg_normal), (Rgba{9, 9, 9, 255})) << "no theme object: widgets keep theirs";
    // an empty theme object still hands the default theme to every window and widget
    qvtest::write_file(path("e.json"), R"({"theme": {}})");
    ASSERT_EQ(n_gui_load_theme_json(c(), path("e.json").c_str()), 0);
    EXPECT_EQ(rgba(n_gui_get_widget(c(), b)->theme.bg_normal), rgba(c()->default_theme.bg_normal));
    EXPECT_EQ(rgba(n_gui_get_window(c(), w)->theme.bg_normal), rgba(c()->default_theme.bg_normal));
}

TEST_F(Files, ValuesAreTruncatedHeldOrRefusedAsTheirFieldAllows) {
    struct Case {
        const char *json;
        const char *what;
        std::function<bool(N_GUI_CTX *)> holds;
    } cases[] = {
        {R"({"style": {"combobox_max_visible": 7.9, "titlebar_h": 7.9}})", "integer truncated, float kept",
         [](N_GUI_CTX *x) { return x->style.combobox_max_visible == 7 && x->style.titlebar_h == 7.9f; }},
        {R"({"style": {"dropmenu_max_visible": -3.7}})", "toward zero",
         [](N_GUI_CTX *x) { return x->style.dropmenu_max_visible == -3; }},
        {R"({"style": {"combobox_max_visible": 1e300, "shape_mode": -3e9}})", "beyond an int: refused",
         [](N_GUI_CTX *x) { return x->style.combobox_max_visible == n_gui_default_style().combobox_max_visible &&
                                   x->style.shape_mode == n_gui_default_style().shape_mode; }},
        {R"({"style": {"titlebar_h": 1e300, "grip_size": "12"}})", "beyond a float, or a string: refused",
         [](N_GUI_CTX *x) { return x->style.titlebar_h == n_gui_default_style().titlebar_h &&
                                   x->style.grip_size == n_gui_default_style().grip_size; }},
        // what the drawing code cannot take: a negative radius stopped the
        // program at the first frame, a size past the drawing range overflowed
        {R"({"theme": {"corner_rx": -1, "corner_ry": -0.5}, "style": {"slider_track_corner_r": -2,
            "radio_circle_min_r": -1, "scrollbar_thumb_padding": 3e38, "titlebar_h": -2e6}})", "radii below 0, sizes past the drawing range: refused",
         [](N_GUI_CTX *x) { const N_GUI_STYLE d = n_gui_default_style();
                            return x->default_theme.corner_rx == n_gui_default_theme().corner_rx &&
                                   x->default_theme.corner_ry == n_gui_default_theme().corner_ry &&
                                   x->style.slider_track_corner_r == d.slider_track_corner_r &&
                                   x->style.radio_circle_min_r == d.radio_circle_min_r &&
                                   x->style.scrollbar_thumb_padding == d.scrollbar_thumb_padding && x->style.titlebar_h == d.titlebar_h; }},
        {R"({"style": {"slider_handle_edge_offset": -3, "corner_rx": 0}})", "a negative offset is kept",
         [](N_GUI_CTX *x) { return x->style.slider_handle_edge_offset == -3; }},
        {R"({"theme": {"bg_normal": [1, 2, 3]}})", "three items: ignored",
         [](N_GUI_CTX *x) { return rgba(x->default_theme.bg_normal) == rgba(n_gui_default_theme().bg_normal); }},
        // the toolkit holds channels within 0..255 (256 is not black, -1 not full)
        {R"({"theme": {"bg_normal": [300, -1, 0, 255, 77]}})", "held within 0..255",
         [](N_GUI_CTX *x) { return rgba(x->default_theme.bg_normal) == (Rgba{255, 0, 0, 255}); }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        FontPtr f = builtin_font();
        CtxPtr fresh(n_gui_new_ctx(f.get()));
        qvtest::write_file(path("v.json"), k.json);
        ASSERT_EQ(n_gui_load_theme_json(fresh.get(), path("v.json").c_str()), 0);
        EXPECT_TRUE(k.holds(fresh.get()));
        // and a form in that theme draws: a window, a slider and a radio list
        const int w = n_gui_add_window(fresh.get(), "w", 0, 0, 200, 150);
        n_gui_add_slider(fresh.get(), w, 0, nullptr, nullptr, 0, 10, 5, 5, 5, 150, 20);
        const int r = n_gui_add_radiolist(fresh.get(), w, nullptr, nullptr, 5, 40, 150, 60);
        n_gui_radiolist_add_item(fresh.get(), r, "one");
        BitmapPtr bmp = memory_bitmap(200, 150);
        al_set_target_bitmap(bmp.get());
        n_gui_draw(fresh.get());
    }
}

TEST_F(Files, BadFilesFailAndChangeNothing) {
    const std::string before = snapshot(c());
    const std::string big(N_GUI_THEME_FILE_MAX + 1, ' ');
    qvtest::write_file(path("empty"), "");
    qvtest::write_file(path("big"), "{\"style\":{\"scroll_step\":40}}" + big);
    qvtest::write_file(path("text"), "scroll_step = 40");
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);  // reading it would block
    // 8 GiB that take no disk: read whole, they would be 8 GiB of memory
    FILE *sparse = fopen(path("sparse").c_str(), "w");
    ASSERT_NE(sparse, nullptr);
    ASSERT_EQ(ftruncate(fileno(sparse), 8LL << 30), 0);
    fclose(sparse);
    for (const char *name : {"empty", "big", "sparse", "text", "fifo", "missing", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(n_gui_load_theme_json(c(), name[0] ? path(name).c_str() : dir.path.c_str()), -1);
        EXPECT_EQ(n_gui_load_layout_json(c(), name[0] ? path(name).c_str() : dir.path.c_str()), -1);
    }
    EXPECT_EQ(snapshot(c()), before);
    // the layout's limit is its own: 4 MiB, where the theme's is 1 MiB
    qvtest::write_file(path("layout"), R"({"windows": []})" + big);
    EXPECT_EQ(n_gui_load_layout_json(c(), path("layout").c_str()), 0);
    qvtest::write_file(path("layout"), R"({"windows": []})" + std::string(N_GUI_LAYOUT_FILE_MAX, ' '));
    EXPECT_EQ(n_gui_load_layout_json(c(), path("layout").c_str()), -1);
    qvtest::LogCapture log;
    EXPECT_EQ(n_gui_load_layout_json(c(), path("nothing.json").c_str()), -1);
    EXPECT_TRUE(log.contains("n_gui_load_layout_json: " + path("nothing.json") + " not found (first run?)")) << log.text();
    EXPECT_EQ(n_gui_save_theme_json(c(), (dir.path + "/no/such/dir/t.json").c_str()), -1);
    EXPECT_EQ(n_gui_save_theme_json(nullptr, path("t").c_str()), -1);
}

TEST_F(Files, PythonReadsOurFilesAndWeReadItsOwn) {
    ASSERT_EQ(n_gui_save_theme_json(c(), path("t.json").c_str()), 0);
    // Python keeps the order it read, changes two values and writes compactly
    const std::string script =
        "import json,sys\n"
        "d=json.load(open(sys.argv[1]))\n"
        "print(len(d['theme']), len(d['style']), list(d['style'])[49], list(d['style'])[50])\n"
        "d['style']['scroll_step']=41.5\n"
        "d['theme']['text_normal']=[10,20,30,40]\n"
        "json.dump(d, open(sys.argv[1],'w'), separators=(',',':'))\n";
    qvtest::write_file(path("edit.py"), script);
    std::string out;
    ASSERT_EQ(qvtest::run_command(std::string(QV_PYTHON) + " " + path("edit.py") + " " + path("t.json"), &out), 0);
    EXPECT_EQ(out, "13 65 shape_mode item_text_padding\n");
    ASSERT_EQ(n_gui_load_theme_json(c(), path("t.json").c_str()), 0);
    EXPECT_EQ(c()->style.scroll_step, 41.5f);
    EXPECT_EQ(rgba(c()->default_theme.text_normal), (Rgba{10, 20, 30, 40}));
}

/* ---- layouts ---- */

TEST_F(Files, ALayoutRoundTripsWithItsWidgetsAndTheReviewedKeyOrder) {
    n_gui_set_display_size(c(), 1280, 800);
    const int a = n_gui_add_window(c(), "Main", 10, 20, 300, 200);
    const int b = n_gui_add_window(c(), "Tools", 400, 50, 200, 150);
    n_gui_window_set_zorder(c(), b, N_GUI_ZORDER_ALWAYS_ON_TOP, 3);
    const int sp = n_gui_add_splitpane(c(), a, 0, nullptr, nullptr, 0, 0, 200, 100, 0.25f);
    n_gui_widget_set_persist_key(c(), sp, "split");
    const int g = n_gui_add_datagrid(c(), b, nullptr, nullptr, 0, 0, 180, 100);
    for (const char *t : {"A", "B", "C"}) n_gui_datagrid_add_column(c(), g, t, 50);
    n_gui_datagrid_move_column(c(), g, 2, 0);
    n_gui_datagrid_set_column_visible(c(), g, 1, 0);
    n_gui_widget_set_persist_key(c(), g, "grid");
    ASSERT_EQ(n_gui_save_layout_json(c(), path("l.json").c_str()), 0);
    EXPECT_TRUE(same_as_golden(path("l.json"), "layout_two_windows.json"));
    // a second run: the same windows made at other places, then the layout
    FontPtr f2 = builtin_font();
    CtxPtr next(n_gui_new_ctx(f2.get()));
    n_gui_set_display_size(next.get(), 1280, 800);
    const int a2 = n_gui_add_window(next.get(), "Main", 0, 0, 50, 50);
    ASSERT_EQ(n_gui_load_layout_json(next.get(), path("l.json").c_str()), 0);
    N_GUI_WINDOW *wa = n_gui_get_window(next.get(), a2);
    EXPECT_EQ((std::vector<float>{wa->x, wa->y, wa->w, wa->h}), (std::vector<float>{10, 20, 300, 200}));
    ASSERT_EQ(next->pending_layout_count, 1);
    EXPECT_STREQ(next->pending_layout[0].title, "Tools");
    EXPECT_EQ(next->pending_widgets_count, 2);
    const int b2 = n_gui_add_window(next.get(), "Tools", 0, 0, 10, 10);
    N_GUI_WINDOW *wb = n_gui_get_window(next.get(), b2);
    EXPECT_EQ((std::vector<float>{wb->x, wb->y, wb->w, wb->h}), (std::vector<float>{400, 50, 200, 150}));
    const int sp2 = n_gui_add_splitpane(next.get(), a2, 0, nullptr, nullptr, 0, 0, 200, 100, 0.5f);
    n_gui_widget_set_persist_key(next.get(), sp2, "split");
    EXPECT_FLOAT_EQ(n_gui_splitpane_get_ratio(next.get(), sp2), 0.25f);
    const int g2 = n_gui_add_datagrid(next.get(), b2, nullptr, nullptr, 0, 0, 180, 100);
    for (const char *t : {"A", "B", "C"}) n_gui_datagrid_add_column(next.get(), g2, t, 50);
    n_gui_widget_set_persist_key(next.get(), g2, "grid");
    const auto *gd = static_cast<N_GUI_DATAGRID_DATA *>(n_gui_get_widget(next.get(), g2)->data);
    const auto *od = static_cast<N_GUI_DATAGRID_DATA *>(n_gui_get_widget(c(), g)->data);
    for (int j = 0; j < 3; j++) {
        EXPECT_EQ(gd->order[j], od->order[j]) << j;
        EXPECT_EQ(gd->columns[j].visible, od->columns[j].visible) << j;
    }
}

TEST_F(Files, ALayoutFromALargerDisplayScalesAsTheTableSays) {
    // saved at 1920 x 1080 by hand, loaded at 960 x 540
    qvtest::write_file(path("l.json"), R"({"version": 1, "display_w": 1920, "display_h": 1080, "windows": [
      {"title": "Old", "x": 1, "y": 1, "w": 100, "h": 100, "state": 0},
      {"title": "Existing", "x": 800, "y": 400, "w": 1500, "h": 300, "state": 1},
      {"title": "Narrow", "x": -40, "y": 2000, "w": 5, "h": 5, "state": 1},
      {"title": "Later", "x": 800, "y": 400, "w": 600, "h": 300, "state": 65},
      {"title": "Twin", "x": 100, "y": 100, "w": 100, "h": 100, "state": 1},
      {"title": "Twin", "x": 200, "y": 200, "w": 100, "h": 100, "state": 1},
      {"title": "Old", "x": 600, "y": 300, "w": 100, "h": 100, "state": 1},
      {"title": "Split", "widgets": [{"key": "s", "kind": "splitpane"},
                                     {"key": "g", "kind": "datagrid", "ncols": 5},
                                     {"key": "z", "kind": "gauge"}]}]})");
    n_gui_set_display_size(c(), 960, 540);
    const int existing = n_gui_add_window(c(), "Existing", 0, 0, 10, 10);
    const int narrow = n_gui_add_window(c(), "Narrow", 0, 0, 10, 10);
    const int old = n_gui_add_window(c(), "Old", 0, 0, 10, 10);
    const int t1 = n_gui_add_window(c(), "Twin", 0, 0, 10, 10), t2 = n_gui_add_window(c(), "Twin", 0, 0, 10, 10);
    n_gui_close_window(c(), existing);
    ASSERT_EQ(n_gui_load_layout_json(c(), path("l.json").c_str()), 0);
    auto rect = [&](int id) {
        const N_GUI_WINDOW *w = n_gui_get_window(c(), id);
        return std::vector<float>{w->x, w->y, w->w, w->h};
    };
    struct Row {
        int id;
        std::vector<float> want;
        const char *why;
    } table[] = {
        {existing, {400, 200, 960, 300}, "x, y halved; w capped to the display, h kept"},
        {narrow, {0, 0, 20, 20}, "x below 0 and y past the display become 0; sizes at least 20"},
        {old, {300, 150, 100, 100}, "the closed entry before the open one of its title is passed over"},
        {t1, {50, 50, 100, 100}, "two open twins go to two windows in list order"},
        {t2, {100, 100, 100, 100}, ""},
    };
    for (const Row &r : table) EXPECT_EQ(rect(r.id), r.want) << r.why;
    EXPECT_TRUE(n_gui_window_is_open(c(), existing)) << "applying restores the open bit";
    ASSERT_EQ(c()->pending_layout_count, 2);
    const N_GUI_PENDING_GEOM &later = c()->pending_layout[0];
    EXPECT_STREQ(later.title, "Later");
    EXPECT_EQ((std::vector<float>{later.x, later.y, later.w, later.h}), (std::vector<float>{400, 200, 300, 150}))
        << "pending entries halve all four";
    // creation takes the pending entry: maximised, but the open bit is the window's own
    const int lw = n_gui_add_window(c(), "Later", 0, 0, 10, 10);
    EXPECT_TRUE(n_gui_window_is_maximised(c(), lw));
    ASSERT_EQ(c()->pending_widgets_count, 2) << "an unknown kind is skipped";
    EXPECT_EQ(c()->pending_widgets[0].ratio, 0.5f) << "a split pane without a ratio";
    // a grid entry of 5 columns does nothing to a grid of 6 now, and is used up
    const int sw = n_gui_add_window(c(), "Split", 0, 0, 300, 300);
    const int g = n_gui_add_datagrid(c(), sw, nullptr, nullptr, 0, 0, 200, 100);
    for (int i = 0; i < 6; i++) n_gui_datagrid_add_column(c(), g, "c", 30);
    n_gui_datagrid_set_column_visible(c(), g, 0, 0);
    n_gui_widget_set_persist_key(c(), g, "g");
    EXPECT_EQ(c()->pending_widgets[1].consumed, 1);
    EXPECT_EQ(static_cast<N_GUI_DATAGRID_DATA *>(n_gui_get_widget(c(), g)->data)->columns[0].visible, 0);
}

// A file at the size limit made of closed entries: each was once compared
// with every later one, minutes of work (this case then outlasts the suite's
// time limit); now one pass.
TEST_F(Files, AFullSizeFileOfClosedEntriesLoadsInOnePass) {
    std::string text = R"({"windows": [{"title": "a", "state": 1})";
    const std::string closed = R"(,{"title":"a"},{"title":"b"})";
    while (text.size() + closed.size() + 2 < N_GUI_LAYOUT_FILE_MAX) text += closed;
    text += "]}";
    qvtest::write_file(path("l.json"), text);
    ASSERT_EQ(n_gui_load_layout_json(c(), path("l.json").c_str()), 0);
    // the closed "a" entries come before no open one of their title but the first: all pending, with every "b"
    const int pairs = static_cast<int>((text.size() - 2 - 38) / closed.size());
    EXPECT_EQ(c()->pending_layout_count, 1 + 2 * pairs);
}

// Before the display size is known nothing clamps an existing window's
// rectangle: 3e38 reached the window drawing's pixel conversion.
TEST_F(Files, ALayoutWithoutADisplaySizeKeepsWindowsDrawable) {
    qvtest::write_file(path("l.json"), R"({"windows":[{"title":"w","x":3e38,"y":-3e38,"w":-5,"h":3e38,"state":1}]})");
    const int w = n_gui_add_window(c(), "w", 0, 0, 100, 100);
    ASSERT_EQ(n_gui_load_layout_json(c(), path("l.json").c_str()), 0);
    const N_GUI_WINDOW *win = n_gui_get_window(c(), w);
    for (float v : {win->x, win->y, win->w, win->h}) EXPECT_LE(std::fabs(v), 1048576.0f) << v;
    EXPECT_GE(win->w, 0);
    BitmapPtr bmp = memory_bitmap(100, 100);
    al_set_target_bitmap(bmp.get());
    n_gui_draw(c());
}

// A z-order class the window list does not know is refused like any number
// a field cannot hold: the window keeps its class.
TEST_F(Files, AnUnknownZOrderFromALayoutIsRefused) {
    const struct {
        const char *z;
        int want;
    } cases[] = {{"7", N_GUI_ZORDER_ALWAYS_ON_TOP}, {"-1", N_GUI_ZORDER_ALWAYS_ON_TOP}, {"5", N_GUI_ZORDER_ALWAYS_ON_TOP},
                 {"4.9", N_GUI_ZORDER_POPUP},       {"0", N_GUI_ZORDER_NORMAL}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.z);
        FontPtr f = builtin_font();
        CtxPtr fresh(n_gui_new_ctx(f.get()));
        const int w = n_gui_add_window(fresh.get(), "w", 0, 0, 100, 100);
        n_gui_window_set_zorder(fresh.get(), w, N_GUI_ZORDER_ALWAYS_ON_TOP, 0);
        qvtest::write_file(path("z.json"), std::string(R"({"windows":[{"title":"w","state":1,"z_order":)") + k.z + "}]}");
        ASSERT_EQ(n_gui_load_layout_json(fresh.get(), path("z.json").c_str()), 0);
        EXPECT_EQ(n_gui_get_window(fresh.get(), w)->z_order, k.want);
    }
}

// Titles and keys longer than a window or widget keeps, with a two-byte
// character across the last byte kept: the window holds its title cut before
// the character, so the file's title must be cut the same way to name it,
// whether the window exists at the load or comes later.
TEST_F(Files, LongTitlesAndKeysInALayoutStillNameTheirWindowsAndWidgets) {
    const std::string e_acute = "\xC3\xA9";
    const std::string now = std::string(N_GUI_TITLE_MAX - 2, 'n') + e_acute + "zz";
    const std::string later = std::string(N_GUI_TITLE_MAX - 2, 'l') + e_acute + "zz";
    const std::string key = std::string(N_GUI_PERSIST_KEY_MAX - 2, 'k') + e_acute;
    qvtest::write_file(path("l.json"), R"({"windows":[{"title":")" + now + R"(","x":70,"y":80,"w":300,"h":200,"state":1},
        {"title":")" + later + R"(","x":30,"y":40,"w":250,"h":150,"state":1,
         "widgets":[{"key":")" + key + R"(","kind":"splitpane","ratio":0.75}]}]})");
    const int existing = n_gui_add_window(c(), now.c_str(), 0, 0, 100, 100);
    ASSERT_EQ(n_gui_load_layout_json(c(), path("l.json").c_str()), 0);
    const N_GUI_WINDOW *e = n_gui_get_window(c(), existing);
    EXPECT_EQ((std::vector<float>{e->x, e->y, e->w, e->h}), (std::vector<float>{70, 80, 300, 200}));
    ASSERT_EQ(c()->pending_layout_count, 1);
    EXPECT_EQ(std::string(c()->pending_layout[0].title), std::string(N_GUI_TITLE_MAX - 2, 'l'));
    const int w = n_gui_add_window(c(), later.c_str(), 0, 0, 100, 100);
    const N_GUI_WINDOW *lw = n_gui_get_window(c(), w);
    EXPECT_EQ((std::vector<float>{lw->x, lw->y, lw->w, lw->h}), (std::vector<float>{30, 40, 250, 150}));
    const int sp = n_gui_add_splitpane(c(), w, 0, nullptr, nullptr, 0, 0, 200, 100, 0.5f);
    n_gui_widget_set_persist_key(c(), sp, key.c_str());
    EXPECT_FLOAT_EQ(n_gui_splitpane_get_ratio(c(), sp), 0.75f);
}

// A 4 MiB file whose arrays hold bare numbers: each item was counted as a
// waiting window or widget, a 1 KiB record for each widget item, so about
// 2 GB were asked for. Now only what is kept is counted, and pending widget
// states are held to their limit.
TEST_F(Files, ItemsThatAreNotKeptAreNotAllocatedFor) {
    // The sanitizers' allocator hands out the 2 GB without touching it, so
    // only the plain build can show the bound on memory (below); what the
    // sanitized builds check, that no bare number waits as a window or
    // widget, holds for 128 Ki numbers as for 2 Mi, which cost them seconds
    // of instrumented parsing.
    constexpr size_t size = qvtest::kSanitized ? N_GUI_LAYOUT_FILE_MAX / 16 : N_GUI_LAYOUT_FILE_MAX;
    auto numbers = [](const std::string &head, const std::string &tail) {
        std::string text = head;
        while (text.size() + 2 + tail.size() < size) text += "0,";
        return text + "0" + tail;
    };
    qvtest::write_file(path("widgets.json"), numbers(R"({"windows":[{"title":"w","widgets":[)", "]}]}"));
    qvtest::write_file(path("windows.json"), numbers(R"({"windows":[)", "]}"));
    if (!qvtest::kSanitized) {
        // under a limit of 512 MiB more than this process has mapped
        const std::string report = qvtest::report_from_child([&] {
            long vm_kib = -1;
            char line[256];
            FILE *st = fopen("/proc/self/status", "r");
            while (st && fgets(line, sizeof line, st))
                if (sscanf(line, "VmSize: %ld kB", &vm_kib) == 1) break;
            if (st) fclose(st);
            if (vm_kib <= 0) return std::string("no VmSize");
            rlimit lim{};
            lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(vm_kib) * 1024 + (rlim_t{512} << 20);
            if (setrlimit(RLIMIT_AS, &lim) != 0) return std::string("setrlimit failed");
            qvtest::LogCapture log;
            const int rc = n_gui_load_layout_json(c(), path("widgets.json").c_str());
            char report[64];
            snprintf(report, sizeof report, "result %d%s", rc, log.contains("calloc") ? " allocation failed" : "");
            return std::string(report);
        });
        EXPECT_EQ(report, "result 0");
    }
    for (const char *name : {"widgets.json", "windows.json"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(n_gui_load_layout_json(c(), path(name).c_str()), 0);
        EXPECT_EQ(c()->pending_widgets, nullptr);
        EXPECT_EQ(c()->pending_widgets_count, 0);
        EXPECT_EQ(c()->pending_layout_count, std::string(name) == "widgets.json" ? 1 : 0);
    }
    EXPECT_EQ(c()->pending_layout, nullptr);
    // more widget objects than are kept: the first ones wait, the rest are passed over
    std::string text = R"({"windows":[{"title":"w","widgets":[)";
    char item[96];
    for (size_t i = 0; i < N_GUI_PENDING_WIDGETS_MAX + 10; i++) {
        snprintf(item, sizeof item, R"(%s{"key":"k%zu","kind":"splitpane","ratio":0.3})", i ? "," : "", i);
        text += item;
    }
    text += "]}]}";
    qvtest::write_file(path("many.json"), text);
    ASSERT_EQ(n_gui_load_layout_json(c(), path("many.json").c_str()), 0);
    ASSERT_EQ(c()->pending_widgets_count, static_cast<int>(N_GUI_PENDING_WIDGETS_MAX));
    snprintf(item, sizeof item, "k%zu", N_GUI_PENDING_WIDGETS_MAX - 1);
    EXPECT_STREQ(c()->pending_widgets[N_GUI_PENDING_WIDGETS_MAX - 1].key, item);
}

TEST_F(Files, SavingWritesNoWidgetsArrayWithoutPersistKeysAndSkipsStaleWindows) {
    const int gone = n_gui_add_window(c(), "Dialog", 0, 0, 100, 100);
    n_gui_add_window(c(), "Dialog", 5, 5, 100, 100);
    n_gui_close_window(c(), gone);
    n_gui_add_splitpane(c(), gone, 0, nullptr, nullptr, 0, 0, 10, 10, 0.5f);
    ASSERT_EQ(n_gui_save_layout_json(c(), path("l.json").c_str()), 0);
    const std::string text = qvtest::read_file(path("l.json"));
    EXPECT_EQ(text.find("widgets"), std::string::npos);
    EXPECT_EQ(text.find("\"x\":\t0,"), std::string::npos) << "the closed window with a later twin is left out";
    EXPECT_NE(text.find("\"x\":\t5,"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
}

/* ---- interrupted saves ---- */

// A context with many windows, so that one save takes long enough to be
// caught in the middle.
void many_windows(N_GUI_CTX *c, const char *title) {
    for (int i = 0; i < 3000; i++) n_gui_add_window(c, title, static_cast<float>(i), 1, 100, 100);
}

// True once TMP exists (at most 60 s), looked for each time the kernel
// reports a file created in the directory WATCH watches. A save builds its
// whole text before it makes the temporary and holds that only while it
// writes, so a look every 100 ms missed it for seconds of the saver's CPU.
bool wait_for_temporary(int watch, const std::string &tmp) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (access(tmp.c_str(), F_OK) != 0) {
        if (std::chrono::steady_clock::now() >= until) return false;
        pollfd p{watch, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char events[4096];
            while (read(watch, events, sizeof events) > 0) {
            }
        }
    }
    return true;
}

TEST_F(Files, AKillDuringASaveLeavesTheOldFileWhole) {
    many_windows(c(), "old");
    const std::string target = path("layout.json"), tmp = target + ".tmp";
    ASSERT_EQ(n_gui_save_layout_json(c(), target.c_str()), 0);
    const std::string old_text = qvtest::read_file(target);
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, target.substr(0, target.rfind('/')).c_str(), IN_CREATE), 0);
    int caught = 0;
    for (int round = 0; round < 5; round++) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (LIST_NODE *n = c()->windows->start; n; n = n->next)
                snprintf(static_cast<N_GUI_WINDOW *>(n->ptr)->title, N_GUI_TITLE_MAX, "new");
            for (;;) (void)n_gui_save_layout_json(c(), target.c_str());
        }
        // kill it while a temporary exists, that is in the middle of a save
        const bool seen = wait_for_temporary(watch, tmp);
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        caught += seen;
        const std::string now = qvtest::read_file(target);
        EXPECT_TRUE(now == old_text || now.find("\"title\":\t\"new\"") != std::string::npos) << "round " << round;
        FontPtr f = builtin_font();
        CtxPtr fresh(n_gui_new_ctx(f.get()));
        EXPECT_EQ(n_gui_load_layout_json(fresh.get(), target.c_str()), 0) << "the file parses whole";
        EXPECT_EQ(static_cast<int>(fresh->pending_layout_count), 3000);
        unlink(tmp.c_str());
    }
    close(watch);
    EXPECT_GT(caught, 0) << "no save was caught in the middle";
}

TEST_F(Files, AFullDiskLeavesTheOldFileWhole) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    const std::string mnt = path("small");
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
    const std::string target = mnt + "/theme.json";
    ASSERT_EQ(n_gui_save_theme_json(c(), target.c_str()), 0);
    const std::string old_text = qvtest::read_file(target);
    // fill what is left
    FILE *f = fopen((mnt + "/filler").c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::string block(4096, 'x');
    while (fwrite(block.data(), 1, block.size(), f) == block.size() && fflush(f) == 0) {
    }
    fclose(f);
    c()->style.scroll_step = 99;
    EXPECT_EQ(n_gui_save_theme_json(c(), target.c_str()), -1);
    EXPECT_EQ(qvtest::read_file(target), old_text);
    EXPECT_NE(access((target + ".tmp").c_str(), F_OK), 0);
    many_windows(c(), "w");
    const std::string layout = mnt + "/layout.json";
    EXPECT_EQ(n_gui_save_layout_json(c(), layout.c_str()), -1);
    EXPECT_NE(access(layout.c_str(), F_OK), 0);
    EXPECT_EQ(umount(mnt.c_str()), 0);
}

}  // namespace
