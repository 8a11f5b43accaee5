// The palette: every cell of the seven themes and the fallbacks, theme names
// and their order, contrast ratios against an independent oracle in Python
// (WCAG 2 over the sRGB transfer function) for every text and background
// pair the screens draw, the radius scale, the toolkit widget themes and the
// scrolled form windows.
#include "gui_bench.h"
#include "qv_test_support.h"
#include "ui_draw.h"
#include "ui_kit_support.h"
#include "ui_palette.h"

#include <allegro5/allegro_primitives.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using namespace qvgui;

namespace {

// Every case has a kit context of its own, as a program starts it.
struct Palette : ::testing::Test {
    // Each case's theme and radius settings live in this context, so a ui_theme_set in one case
    // does not reach the next.
    qvapp::KitScope kit;
};

// Six upper-case hex digits, the form of the table cells; seven bytes hold them and the
// terminator.
std::string hex(const uint8_t *rgb) {
    char b[7];
    snprintf(b, sizeof b, "%02X%02X%02X", rgb[0], rgb[1], rgb[2]);
    return b;
}

// The expected palette, one row per slot, themes in index order.
struct SlotRow {
    int slot;
    // One string per theme, indexed by theme number.
    const char *theme[UI_THEME_COUNT];
};
// Rows are slots 0 to 27; columns follow theme index order: Dark, Light, OLED black, High
// contrast, Lightroom, Nord, Sepia, the order the names case fixes.
const SlotRow kPalette[UI_PALETTE_SLOTS] = {
    { 0, {"16181E", "F4F6FA", "000000", "000000", "262626", "2E3440", "F4ECDA"}},
    { 1, {"20232C", "FFFFFF", "101115", "0C0C0C", "323232", "3B4252", "FBF6E9"}},
    { 2, {"303440", "D2D7E1", "282A32", "FFFFFF", "444444", "4C566A", "D6C6A8"}},
    { 3, {"E2E6EE", "16181E", "E2E6EE", "FFFFFF", "DEDEDE", "ECEFF4", "3A2C1E"}},
    { 4, {"8A92A2", "545C6C", "8A92A2", "D7D7D7", "AAAAAA", "C2C9D6", "68543E"}},
    { 5, {"3462D4", "285AD2", "3462D4", "FFD600", "146EDC", "88C0D0", "8C5224"}},
    { 6, {"4674E2", "3A6ADE", "4674E2", "FFE65A", "267DE8", "96CCDA", "9C6030"}},
    { 7, {"2854BE", "1E4AB8", "2854BE", "DCB400", "0D60C4", "76AEC0", "78441C"}},
    { 8, {"1A1C24", "FFFFFF", "08080A", "000000", "1D1D1D", "292E39", "FFFBF2"}},
    { 9, {"363A48", "BEC5D2", "363A48", "FFFFFF", "4C4C4C", "4C566A", "C4B292"}},
    {10, {"5684F0", "285AD2", "5684F0", "FFD600", "378CF0", "88C0D0", "8C5224"}},
    {11, {"2C303C", "E4E8F0", "1E2028", "242424", "3E3E3E", "434C5E", "EAE0C8"}},
    {12, {"383C4A", "D6DCE8", "2C2E38", "464646", "4C4C4C", "4C566A", "E0D2B6"}},
    {13, {"E85C5C", "BE1E1E", "E85C5C", "FF6E6E", "F6545B", "EB878C", "AA1E1E"}},
    {14, {"F36868", "D63434", "F36868", "FF8C8C", "FF5C63", "F29CA0", "C03030"}},
    {15, {"C44040", "A01818", "C44040", "E64646", "D64E56", "BF616A", "921616"}},
    {16, {"60C480", "14783C", "60C480", "5AFF96", "58C48C", "A3BE8C", "286E32"}},
    {17, {"ECB050", "965A00", "ECB050", "FFC800", "F2A640", "EBCB8B", "8C5400"}},
    {18, {"363A5C", "DCE4FC", "242646", "3C3400", "24385A", "434C6E", "ECDCBA"}},
    {19, {"ED4245", "D62428", "ED4245", "FF4646", "E34850", "BF616A", "C42828"}},
    {20, {"E2E6EE", "16181E", "E2E6EE", "FFFFFF", "DEDEDE", "ECEFF4", "3A2C1E"}},
    {21, {"3E60AA", "B0C8FA", "3E60AA", "005AD2", "2E5696", "5E81AC", "DEC496"}},
    {22, {"121C48", "0E1E5A", "121C48", "FFFFFF", "082458", "E5E9F0", "46280E"}},
    {23, {"E2E6EE", "1E222C", "E2E6EE", "FFFFFF", "DEDEDE", "ECEFF4", "3A2C1E"}},
    {24, {"0A0C12", "FFFFFF", "000000", "000000", "0C0C0C", "242832", "FFFFFF"}},
    {25, {"FFFFFF", "FFFFFF", "FFFFFF", "000000", "FFFFFF", "242933", "FFFFFF"}},
    {26, {"ECF0FC", "DEE6FA", "ECF0FC", "282828", "FAFCFF", "343C4C", "F6E8D6"}},
    {27, {"78AAF5", "1854C8", "78AAF5", "78C8FF", "68AAF8", "8FBCE6", "784614"}},
};

TEST_F(Palette, EveryCellOfEveryThemeAndTheFallbacks) {
    EXPECT_EQ(ui_theme_get(), 4) << "a program starts in \"Lightroom\"";
    // Each theme is made current, and each cell is read two ways: by explicit theme through
    // ui_theme_col and through the current theme with ui_col.
    for (int t = 0; t < UI_THEME_COUNT; t++) {
        ui_theme_set(static_cast<unsigned>(t));
        ASSERT_EQ(ui_theme_get(), t);
        for (const SlotRow &row : kPalette) {
            SCOPED_TRACE(testing::Message() << "theme " << t << " slot " << row.slot);
            EXPECT_EQ(hex(ui_theme_col(t, row.slot)), row.theme[t]);
            EXPECT_EQ(hex(ui_col(row.slot)), row.theme[t]);
        }
    }
    struct Fallback {
        int theme, slot, read_theme, read_slot;
    };
    // A slot out of range reads slot 3 of the same theme, a theme out of range reads theme 4 at
    // the same slot, and when both are out of range the read is theme 4 slot 3; EXPECT_EQ compares
    // pointers, so the fallback returns the table's own cell.
    const Fallback kFallbacks[] = {
        {0, 28, 0, 3}, {0, -1, 0, 3}, {6, 1000, 6, 3}, {7, 0, 4, 0}, {-1, 5, 4, 5}, {9, 99, 4, 3}, {-5, -5, 4, 3},
    };
    for (const Fallback &f : kFallbacks) {
        SCOPED_TRACE(testing::Message() << "theme " << f.theme << " slot " << f.slot);
        EXPECT_EQ(ui_theme_col(f.theme, f.slot), ui_palette[f.read_theme][f.read_slot]);
    }
    // ui_col follows the same slot rule on the current theme.
    ui_theme_set(1);
    EXPECT_EQ(ui_col(28), ui_palette[1][3]);
    EXPECT_EQ(ui_col(-1), ui_palette[1][3]);
    // Setting Light first shows that a bad theme resets to Lightroom instead of keeping the last
    // one; the cast of -1 gives the largest unsigned value.
    for (unsigned bad : {7u, static_cast<unsigned>(-1), 100u}) {
        ui_theme_set(1);
        ui_theme_set(bad);
        EXPECT_EQ(ui_theme_get(), 4) << bad;
    }
}

TEST_F(Palette, NamesAndTheirOrder) {
    const char *kNames[] = {"Dark", "Light", "OLED black", "High contrast", "Lightroom", "Nord", "Sepia"};
    for (int t = 0; t < UI_THEME_COUNT; t++) EXPECT_STREQ(ui_theme_name(t), kNames[t]);
    // Out-of-range indices name Lightroom.
    EXPECT_STREQ(ui_theme_name(7), "Lightroom");
    EXPECT_STREQ(ui_theme_name(-1), "Lightroom");

    // Dark, High contrast, Light, Lightroom, Nord, OLED black, Sepia
    const int kByName[UI_THEME_COUNT] = {0, 3, 1, 4, 5, 2, 6};
    for (int p = 0; p < UI_THEME_COUNT; p++) EXPECT_EQ(ui_theme_by_name_order(p), kByName[p]) << p;
    // Positions out of range give Dark.
    EXPECT_EQ(ui_theme_by_name_order(7), 0);
    EXPECT_EQ(ui_theme_by_name_order(-1), 0);

    // ui_theme_next steps through the alphabetical order and wraps from Sepia (6) to Dark (0); an
    // out-of-range start lands on Lightroom.
    const std::pair<int, int> kNext[] = {{0, 3}, {3, 1}, {1, 4}, {4, 5}, {5, 2}, {2, 6}, {6, 0},
                                         {9, 4}, {7, 4}, {-1, 4}};
    for (const auto &[from, to] : kNext) EXPECT_EQ(ui_theme_next(from), to) << from;
    // cycling from any theme visits all seven and comes back
    std::set<int> seen;
    int t = 2;
    // Seven steps from OLED black must end where they began after visiting seven distinct themes.
    for (int i = 0; i < UI_THEME_COUNT; i++) seen.insert(t = ui_theme_next(t));
    EXPECT_EQ(t, 2);
    EXPECT_EQ(seen.size(), static_cast<size_t>(UI_THEME_COUNT));
}

/* ---- contrast ---- */

std::vector<double> oracle(const std::vector<std::string> &requests) {
    std::string cmd = QV_PYTHON;
    cmd.append(" ").append(qvtest::source_dir()).append("/tests/app/contrast_oracle.py");
    std::vector<double> out;
    for (const auto &words : qvtest::command_words(cmd, requests)) out.push_back(words.empty() ? -1 : atof(words[0].c_str()));
    return out;
}

// Text over background, as the screens draw them.
struct TextPair {
    int text, background;
    const char *use;
};
// Slot pairs by number, text slot first; the use string only names the place in failure messages.
const TextPair kTextPairs[] = {
    {3, 0, "text on the window"},
    {3, 1, "text on a panel or received bubble"},
    {3, 8, "typed text in a field"},
    {3, 11, "secondary button label, selected row"},
    {3, 12, "hovered secondary button label"},
    {3, 18, "text in a mentioning bubble"},
    {3, 21, "selected text"},
    {4, 0, "muted text and progress status on the window"},
    {4, 1, "muted text in a panel or received bubble"},
    {4, 8, "placeholder in a field"},
    {4, 11, "muted text on a selected row"},
    {4, 18, "time in a mentioning bubble"},
    {25, 5, "primary button label, own bubble text"},
    {25, 6, "hovered primary button label"},
    {25, 7, "pressed primary button label"},
    {25, 13, "danger button label"},
    {25, 14, "hovered danger button label"},
    {25, 15, "pressed danger button label"},
    {25, 19, "unread badge count"},
    {25, 22, "selected text in an own bubble"},
    {26, 5, "muted text in an own bubble"},
    {13, 0, "error status"},
    {16, 0, "success status, online"},
    {17, 0, "warning status"},
    {27, 1, "link in a received bubble"},
    {27, 18, "link in a mentioning bubble"},
};

// Pairs below 4.5:1, kept as the palette gives them: each still reads (3:1
// or more, the floor for large text) and is listed so that a change shows.
struct Miss {
    int theme, text, background;
    double ratio;
};
// Nineteen pairs in Dark, OLED black, Lightroom and Nord; because the set of pairs under 4.5:1
// must equal this list, every pair in Light, High contrast and Sepia reaches 4.5:1.
const Miss kMisses[] = {
    {0, 4, 11, 4.21}, {0, 4, 18, 3.50}, {0, 25, 6, 4.32},  {0, 25, 13, 3.43}, {0, 25, 14, 3.00},
    {0, 25, 19, 3.84}, {2, 25, 6, 4.32}, {2, 25, 13, 3.43}, {2, 25, 14, 3.00}, {2, 25, 19, 3.84},
    {4, 25, 6, 4.05}, {4, 25, 13, 3.31}, {4, 25, 14, 3.02}, {4, 25, 15, 4.13}, {4, 25, 19, 3.96},
    {5, 3, 21, 3.50}, {5, 25, 15, 3.56}, {5, 25, 19, 3.56}, {5, 27, 18, 4.21},
};

// Pins the oracle to known values: black on white is 21:1 in either order, 767676 on white is
// about 4.54:1, a colour on itself is 1:1, and channel 128 linearises to about 0.2158605; the same
// values are then asked of ui_contrast and ui_srgb_linear.
TEST_F(Palette, OracleReproducesTheKnownValues) {
    const std::vector<double> got = oracle({"ratio 000000 FFFFFF", "ratio FFFFFF 000000", "ratio 767676 FFFFFF",
                                            "ratio FFFFFF 767676", "ratio 808080 808080", "linear 128"});
    ASSERT_EQ(got.size(), 6u);
    EXPECT_NEAR(got[0], 21.0, 1e-9);
    EXPECT_EQ(got[0], got[1]);
    EXPECT_NEAR(got[2], 4.54, 0.005);
    EXPECT_EQ(got[2], got[3]);
    EXPECT_NEAR(got[4], 1.0, 1e-12);
    EXPECT_NEAR(got[5], 0.2158605, 1e-7);

    const uint8_t black[3] = {0, 0, 0}, white[3] = {255, 255, 255}, grey[3] = {0x76, 0x76, 0x76};
    EXPECT_NEAR(ui_contrast(black, white), 21.0, 1e-6);
    EXPECT_NEAR(ui_contrast(grey, white), 4.54, 0.005);
    EXPECT_EQ(ui_contrast(grey, white), ui_contrast(white, grey));
    // The ends of the table are exact: 0 gives 0 and 255 gives 1.
    EXPECT_EQ(ui_srgb_linear(0), 0.0f);
    EXPECT_EQ(ui_srgb_linear(255), 1.0f);
    EXPECT_NEAR(ui_srgb_linear(128), 0.2158605f, 1e-7);
}

TEST_F(Palette, LinearTableAndRatiosMatchTheOracle) {
    std::vector<std::string> req;
    // One oracle run answers 256 linear requests and then 7 × 26 = 182 ratio requests, 438 in all;
    // i walks the answers in the same order.
    for (int c = 0; c < 256; c++) req.push_back("linear " + std::to_string(c));
    for (int t = 0; t < UI_THEME_COUNT; t++)
        for (const TextPair &p : kTextPairs)
            req.push_back("ratio " + hex(ui_theme_col(t, p.text)) + " " + hex(ui_theme_col(t, p.background)));
    const std::vector<double> got = oracle(req);
    ASSERT_EQ(got.size(), req.size());
    size_t i = 0;
    for (int c = 0; c < 256; c++, i++)
        EXPECT_NEAR(ui_srgb_linear(static_cast<uint8_t>(c)), got[i], 1e-7) << "channel " << c;  // float table

    std::set<std::tuple<int, int, int>> below;
    for (int t = 0; t < UI_THEME_COUNT; t++) {
        for (const TextPair &p : kTextPairs) {
            SCOPED_TRACE(testing::Message() << ui_theme_name(t) << ": slot " << p.text << " on " << p.background
                                            << " (" << p.use << ")");
            const double ours = ui_contrast(ui_theme_col(t, p.text), ui_theme_col(t, p.background));
            EXPECT_NEAR(ours, got[i], 1e-5);
            // The ratio must not depend on which colour is the text.
            EXPECT_EQ(ours, ui_contrast(ui_theme_col(t, p.background), ui_theme_col(t, p.text)));
            // Membership in the below set is decided by the oracle's ratio, not by ui_contrast.
            if (got[i] < 4.5) below.insert({t, p.text, p.background});
            i++;
        }
    }
    // The pairs under body-text contrast are exactly the known misses, and
    // each of those still reads.
    std::set<std::tuple<int, int, int>> known;
    // Each listed miss must keep its ratio to within 0.005 and stay at 3:1 or more.
    for (const Miss &m : kMisses) {
        known.insert({m.theme, m.text, m.background});
        const double r = ui_contrast(ui_theme_col(m.theme, m.text), ui_theme_col(m.theme, m.background));
        EXPECT_NEAR(r, m.ratio, 0.005) << ui_theme_name(m.theme) << " " << m.text << "/" << m.background;
        EXPECT_GE(r, 3.0) << ui_theme_name(m.theme) << " " << m.text << "/" << m.background;
    }
    // The sets are compared in both directions: a new pair under 4.5:1 fails the first loop, and a
    // listed pair that now reaches 4.5:1 fails the second, so the list must track the palette.
    for (const auto &[t, a, b] : below)
        EXPECT_TRUE(known.count({t, a, b})) << ui_theme_name(t) << ": slot " << a << " on " << b << " is under 4.5:1";
    for (const auto &[t, a, b] : known)
        EXPECT_TRUE(below.count({t, a, b})) << ui_theme_name(t) << ": slot " << a << " on " << b << " now reaches 4.5:1";
}

/* ---- corners and widget themes ---- */

TEST_F(Palette, RadiusScale) {
    // The radius is the base of 8 times the scale, and 0 or a negative scale gives the base.
    // Setting 3.0 first means that a rejected scale which kept the last value would read 24, not
    // 8.
    const std::pair<float, float> kScales[] = {{1.0f, 8.0f}, {1.5f, 12.0f}, {0.85f, 6.8f}, {0.0f, 8.0f}, {-2.0f, 8.0f}};
    for (const auto &[scale, radius] : kScales) {
        ui_set_radius_scale(3.0f);
        ui_set_radius_scale(scale);
        EXPECT_FLOAT_EQ(ui_radius(), radius) << scale;
    }
}

// Two kit contexts in one process, as two records or two cases hold them:
// each keeps its own theme, corner radius, list band and marks, and a panel is
// drawn in the colours of the one current; without one the kit reads its
// defaults and its setters change nothing.
TEST(KitContexts, EachKeepsItsThemeRadiusBandAndMarksAndDrawsWithIt) {
    // A plain TEST, so the only kit contexts are the two made here.
    AllegroScope al;
    ASSERT_TRUE(al.ok);
    const qvapp::KitScope light(1), dark(0);  // "Light" and "Dark"; the second is current
    // Applies only to the current context, dark.
    ui_set_radius_scale(2.0f);
    BitmapPtr bmp = memory_bitmap(80, 40);
    ASSERT_TRUE(bmp);
    al_set_target_bitmap(bmp.get());
    ui_list list{};
    // A list begun and ended with the band 5 to 30, recorded in the dark context.
    ui_list_begin(&list, 5, 30, 0);
    ui_list_end(&list);
    // The dark panel fills the right half, x 40 to 80.
    ui_panel(40, 0, 40, 40);
    ui_mark("dark panel", 40, 0, 40, 40);

    light.use();
    EXPECT_EQ(ui_theme_get(), 1);
    // The light context never had its radius scaled.
    EXPECT_FLOAT_EQ(ui_radius(), UI_RADIUS_BASE) << "the other context's radius scale";
    float top = -1, bot = -1;
    ui_list_last_band(&top, &bot);
    EXPECT_EQ(top, 0);
    EXPECT_EQ(bot, 0) << "no list was begun in this context";
    EXPECT_EQ(ui_find_mark("dark panel", nullptr, nullptr, nullptr, nullptr), 0) << "marked in the other context";
    // The light panel fills the left half, x 0 to 40.
    ui_panel(0, 0, 40, 40);

    dark.use();
    EXPECT_EQ(ui_theme_get(), 0);
    EXPECT_FLOAT_EQ(ui_radius(), 2 * UI_RADIUS_BASE);
    ui_list_last_band(&top, &bot);
    EXPECT_EQ(top, 5);
    EXPECT_EQ(bot, 30);
    float mx = 0, mw = 0;
    EXPECT_EQ(ui_find_mark("dark panel", &mx, nullptr, &mw, nullptr), 1);
    EXPECT_EQ(mx, 40);
    EXPECT_EQ(mw, 40);
    ui_marks_clear();
    EXPECT_EQ(ui_find_mark("dark panel", nullptr, nullptr, nullptr, nullptr), 0) << "a frame's marks start afresh";

    // Maps the panel colour through al_map_rgb, the way the pixels are read back.
    const auto panel_of = [](int theme) {
        const uint8_t *c = ui_theme_col(theme, UI_COL_PANEL);
        return rgba(al_map_rgb(c[0], c[1], c[2]));
    };
    // If the two panels shared a colour, the pixel checks could not tell the contexts apart.
    ASSERT_FALSE(panel_of(0) == panel_of(1));
    // (20, 20) lies inside the left panel and (60, 20) inside the right.
    EXPECT_EQ(rgba(al_get_pixel(bmp.get(), 20, 20)), panel_of(1)) << "the panel drawn in the light context";
    EXPECT_EQ(rgba(al_get_pixel(bmp.get(), 60, 20)), panel_of(0)) << "the panel drawn in the dark context";

    // With no context current, setters are ignored and getters return the defaults.
    ui_kit_use(nullptr);
    ui_theme_set(2);
    ui_set_radius_scale(3.0f);
    EXPECT_EQ(ui_theme_get(), UI_THEME_DEFAULT);
    EXPECT_FLOAT_EQ(ui_radius(), UI_RADIUS_BASE);
    // The earlier ui_theme_set(2) left the dark context at theme 0.
    dark.use();
    EXPECT_EQ(ui_theme_get(), 0) << "a set without a context reached one";
}

// Slots per role, in the N_GUI_THEME order checked below: background normal, hover, active; border
// normal, hover, active; text normal, hover, active; selection. Roles outside 0 to 6 use row 3.
const int kRoleSlots[7][UI_NGUI_COLOURS] = {
    {5, 6, 7, 5, 5, 5, 25, 25, 25, 7},   {11, 12, 11, 2, 2, 2, 3, 3, 3, 5}, {8, 8, 8, 9, 9, 10, 3, 3, 3, 5},
    {1, 1, 1, 2, 2, 2, 3, 3, 3, 5},      {0, 0, 0, 0, 0, 0, 3, 3, 3, 5},    {0, 0, 0, 0, 0, 0, 4, 4, 4, 5},
    {13, 14, 15, 13, 13, 13, 25, 25, 25, 15},
};

// Three themes, with every role, including the out-of-range 7, 255 and -1, checked both as raw
// bytes and as a built theme.
TEST_F(Palette, WidgetThemesOfEveryRole) {
    AllegroScope al;
    ASSERT_TRUE(al.ok);
    ui_set_radius_scale(1.5f);
    for (int t : {0, 3, 6}) {
        ui_theme_set(static_cast<unsigned>(t));
        for (int role : {0, 1, 2, 3, 4, 5, 6, 7, 255, -1}) {
            SCOPED_TRACE(testing::Message() << ui_theme_name(t) << " role " << role);
            const int *slots = kRoleSlots[role >= 0 && role < 7 ? role : 3];
            uint8_t rgb[UI_NGUI_PALETTE_BYTES];
            // The buffer is filled with 0xAA first so that any byte the call leaves unwritten
            // shows up.
            memset(rgb, 0xAA, sizeof rgb);
            // Three bytes per colour, in the slot order of the row.
            quorvane_ngui_palette_for(role, rgb);
            for (int i = 0; i < UI_NGUI_COLOURS; i++) EXPECT_EQ(hex(rgb + 3 * i), hex(ui_col(slots[i]))) << i;

            N_GUI_THEME th;
            quorvane_ngui_theme(role, &th);
            const ALLEGRO_COLOR got[UI_NGUI_COLOURS] = {th.bg_normal,     th.bg_hover,      th.bg_active,
                                                         th.border_normal, th.border_hover,  th.border_active,
                                                         th.text_normal,   th.text_hover,    th.text_active,
                                                         th.selection_color};
            for (int i = 0; i < UI_NGUI_COLOURS; i++) {
                const uint8_t *want = ui_col(slots[i]);
                EXPECT_EQ(rgba(got[i]), (Rgba{want[0], want[1], want[2], 255})) << i;
            }
            EXPECT_FLOAT_EQ(th.border_thickness, 1.0f);
            // The corner radius of 12 follows the 1.5 radius scale set above: 8 × 1.5.
            EXPECT_FLOAT_EQ(th.corner_rx, 12.0f);
            EXPECT_FLOAT_EQ(th.corner_ry, 12.0f);
        }
    }
}

/* ---- scrolled form windows ---- */

struct Form : GuiForm {
    qvapp::KitScope kit;
    // The reveal cases count with a view 400 pixels high, the second argument here.
    Form() : GuiForm(600, 400) {}
    // Direct access to the window record, for reading its rect and setting scroll_y.
    N_GUI_WINDOW *window() { return n_gui_get_window(c(), win); }
};

// Place puts the window at the origin at full width. Its height is h - top - bottom when there is
// a bottom band, h alone when there is none, and never less than 1: 600 - 50 - 40 = 510, and 60 -
// 90 falls to 1.
TEST_F(Form, PlaceTakesTheBandsOnlyWithABottomBand) {
    struct Case {
        float w, h, top, bottom;
        float want_h;
    };
    const Case kCases[] = {
        {800, 600, 50, 40, 510},  // both bands off
        {800, 600, 50, 0, 600},   // no bottom band: the top one stays too
        {320, 60, 50, 40, 1},     // never below one pixel
    };
    for (const Case &k : kCases) {
        // The rect is reset to a small one first so that each case shows place sets every field.
        n_gui_window_set_rect(c(), win, 30, 30, 10, 10);
        quorvane_ngui_form_place(c(), win, k.w, k.h, k.top, k.bottom);
        EXPECT_FLOAT_EQ(window()->x, 0);
        EXPECT_FLOAT_EQ(window()->y, 0);
        EXPECT_FLOAT_EQ(window()->w, k.w);
        EXPECT_FLOAT_EQ(window()->h, k.want_h) << k.h << " " << k.top << " " << k.bottom;
    }
    // The width stays at 320 from the last case.
    quorvane_ngui_form_place(nullptr, win, 1, 1, 0, 0);
    quorvane_ngui_form_place(c(), -1, 1, 1, 0, 0);
    EXPECT_FLOAT_EQ(window()->w, 320) << "a null context or negative id changes nothing";
}

TEST_F(Form, RevealBringsTheFocusedWidgetIntoView) {
    // Without a title bar the whole 400-pixel height is the view.
    n_gui_window_set_flags(c(), win, n_gui_window_get_flags(c(), win) | N_GUI_WIN_NO_TITLEBAR);
    const int field = n_gui_add_textarea(c(), win, 0, 0, nullptr, nullptr, 10, 0, 200, 30);
    ASSERT_GE(field, 0);
    struct Case {
        const char *name;
        float y, h, scroll, margin, want;
    };
    // Reveal scrolls only as far as needed. Below the view, the field's bottom plus the margin
    // meets the view's bottom: 500 + 30 + 10 - 400 = 140. Above it, the top minus the margin meets
    // the view's top: 100 - 10 = 90. 5 - 10 clamps to 0, and a field taller than the view shows
    // its top, 300 - 10.
    const Case kCases[] = {
        {"already in view", 100, 30, 0, 10, 0},
        {"below the view", 500, 30, 0, 10, 500 + 30 + 10 - 400},
        {"above the view", 100, 30, 300, 10, 90},
        {"near the top: never negative", 5, 30, 200, 10, 0},
        {"taller than the view: its top", 300, 500, 0, 10, 290},
    };
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.name);
        n_gui_widget_set_rect(c(), field, 10, k.y, 200, k.h);
        window()->scroll_y = k.scroll;
        n_gui_set_focus(c(), field);
        quorvane_ngui_form_reveal(c(), win, k.margin);
        EXPECT_FLOAT_EQ(quorvane_ngui_form_scroll(c(), win), k.want);
    }
    // nothing moves without focus, or with the focus in another window
    window()->scroll_y = 77;
    // With no focused widget, reveal leaves the scroll alone.
    n_gui_set_focus(c(), -1);
    quorvane_ngui_form_reveal(c(), win, 10);
    EXPECT_FLOAT_EQ(window()->scroll_y, 77);
    // The focused widget lies far below, in another window, and reveal on win ignores it.
    const int other = n_gui_add_window(c(), "other", 0, 0, 100, 100);
    const int elsewhere = n_gui_add_textarea(c(), other, 0, 0, nullptr, nullptr, 0, 900, 50, 20);
    n_gui_set_focus(c(), elsewhere);
    quorvane_ngui_form_reveal(c(), win, 10);
    EXPECT_FLOAT_EQ(window()->scroll_y, 77);
}

// With the title bar kept, the view is 400 minus its height, so the field's bottom at 530 is
// brought to the view's bottom.
TEST_F(Form, RevealCountsTheTitleBarOutOfTheView) {
    const int field = n_gui_add_textarea(c(), win, 0, 0, nullptr, nullptr, 10, 500, 200, 30);
    n_gui_set_focus(c(), field);
    quorvane_ngui_form_reveal(c(), win, 0);
    const float visible = 400 - window()->titlebar_h;
    // A zero-height title bar would make this case the same as the one before.
    ASSERT_GT(window()->titlebar_h, 0);
    EXPECT_FLOAT_EQ(quorvane_ngui_form_scroll(c(), win), 530 - visible);
}

TEST_F(Form, ScrollAndDivider) {
    // A null context, a negative id and an unknown id all read 0.
    EXPECT_EQ(quorvane_ngui_form_scroll(nullptr, win), 0);
    EXPECT_EQ(quorvane_ngui_form_scroll(c(), -1), 0);
    EXPECT_EQ(quorvane_ngui_form_scroll(c(), 999), 0);
    window()->scroll_y = 10;
    EXPECT_EQ(quorvane_ngui_form_scroll(c(), win), 10);

    ui_theme_set(3);  // white borders on black
    BitmapPtr bmp = memory_bitmap(100, 50);
    al_set_target_bitmap(bmp.get());
    al_clear_to_color(al_map_rgb(0, 0, 0));
    // A divider from x 20, 60 wide, at y 30 in form coordinates; the scroll of 10 moves it up to
    // 20.
    quorvane_ngui_form_divider(c(), win, 20, 60, 30);  // drawn at 30 - 10
    // 5 - 10 is above the top, and row 0 must stay black, so the divider is not clamped into view.
    quorvane_ngui_form_divider(c(), win, 20, 60, 5);   // scrolled above the top: not drawn
    const Rgba white{255, 255, 255, 255}, black{0, 0, 0, 255};
    int lit_rows = 0;
    // Scans column 50, inside the divider's span from 20 to 80.
    for (int y = 0; y < 50; y++) {
        const bool lit = rgba(al_get_pixel(bmp.get(), 50, y)) == white;
        lit_rows += lit;
        if (lit) {
            // Either of the two rows around y 20 is accepted.
            EXPECT_TRUE(y == 19 || y == 20) << y;
        }
    }
    EXPECT_EQ(lit_rows, 1) << "a one-pixel line at y 20";
    EXPECT_EQ(rgba(al_get_pixel(bmp.get(), 10, 20)), black) << "starts at x";
    // x 85 lies past the end at 20 + 60 = 80.
    EXPECT_EQ(rgba(al_get_pixel(bmp.get(), 85, 20)), black) << "ends at x + width";
    for (int x = 0; x < 100; x++) EXPECT_EQ(rgba(al_get_pixel(bmp.get(), x, 0)), black) << x;
}

}  // namespace
