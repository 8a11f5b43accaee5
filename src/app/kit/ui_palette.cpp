// The palette, theme order, contrast and the form-window helpers.
#include "ui_palette.h"

#include "ui_kit_internal.h"

#include <allegro5/allegro_primitives.h>

#include <cmath>
#include <cstring>

// Four cells differ from the first published table: white labels on the
// danger buttons of "Dark", "OLED black" (hovered) and "Lightroom" (at rest
// and hovered) stood below 3:1, unreadable; those slots keep their hue, are
// darkened just past 3:1, and "Lightroom"'s danger colour still stands 4.5:1
// as error text on its window background.
const uint8_t ui_palette[UI_THEME_COUNT][UI_PALETTE_SLOTS][3] = {
    // 0 "Dark"
    {
        {0x16, 0x18, 0x1E}, {0x20, 0x23, 0x2C}, {0x30, 0x34, 0x40}, {0xE2, 0xE6, 0xEE},
        {0x8A, 0x92, 0xA2}, {0x34, 0x62, 0xD4}, {0x46, 0x74, 0xE2}, {0x28, 0x54, 0xBE},
        {0x1A, 0x1C, 0x24}, {0x36, 0x3A, 0x48}, {0x56, 0x84, 0xF0}, {0x2C, 0x30, 0x3C},
        {0x38, 0x3C, 0x4A}, {0xE8, 0x5C, 0x5C}, {0xF3, 0x68, 0x68}, {0xC4, 0x40, 0x40},
        {0x60, 0xC4, 0x80}, {0xEC, 0xB0, 0x50}, {0x36, 0x3A, 0x5C}, {0xED, 0x42, 0x45},
        {0xE2, 0xE6, 0xEE}, {0x3E, 0x60, 0xAA}, {0x12, 0x1C, 0x48}, {0xE2, 0xE6, 0xEE},
        {0x0A, 0x0C, 0x12}, {0xFF, 0xFF, 0xFF}, {0xEC, 0xF0, 0xFC}, {0x78, 0xAA, 0xF5},
    },
    // 1 "Light"
    {
        {0xF4, 0xF6, 0xFA}, {0xFF, 0xFF, 0xFF}, {0xD2, 0xD7, 0xE1}, {0x16, 0x18, 0x1E},
        {0x54, 0x5C, 0x6C}, {0x28, 0x5A, 0xD2}, {0x3A, 0x6A, 0xDE}, {0x1E, 0x4A, 0xB8},
        {0xFF, 0xFF, 0xFF}, {0xBE, 0xC5, 0xD2}, {0x28, 0x5A, 0xD2}, {0xE4, 0xE8, 0xF0},
        {0xD6, 0xDC, 0xE8}, {0xBE, 0x1E, 0x1E}, {0xD6, 0x34, 0x34}, {0xA0, 0x18, 0x18},
        {0x14, 0x78, 0x3C}, {0x96, 0x5A, 0x00}, {0xDC, 0xE4, 0xFC}, {0xD6, 0x24, 0x28},
        {0x16, 0x18, 0x1E}, {0xB0, 0xC8, 0xFA}, {0x0E, 0x1E, 0x5A}, {0x1E, 0x22, 0x2C},
        {0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF}, {0xDE, 0xE6, 0xFA}, {0x18, 0x54, 0xC8},
    },
    // 2 "OLED black"
    {
        {0x00, 0x00, 0x00}, {0x10, 0x11, 0x15}, {0x28, 0x2A, 0x32}, {0xE2, 0xE6, 0xEE},
        {0x8A, 0x92, 0xA2}, {0x34, 0x62, 0xD4}, {0x46, 0x74, 0xE2}, {0x28, 0x54, 0xBE},
        {0x08, 0x08, 0x0A}, {0x36, 0x3A, 0x48}, {0x56, 0x84, 0xF0}, {0x1E, 0x20, 0x28},
        {0x2C, 0x2E, 0x38}, {0xE8, 0x5C, 0x5C}, {0xF3, 0x68, 0x68}, {0xC4, 0x40, 0x40},
        {0x60, 0xC4, 0x80}, {0xEC, 0xB0, 0x50}, {0x24, 0x26, 0x46}, {0xED, 0x42, 0x45},
        {0xE2, 0xE6, 0xEE}, {0x3E, 0x60, 0xAA}, {0x12, 0x1C, 0x48}, {0xE2, 0xE6, 0xEE},
        {0x00, 0x00, 0x00}, {0xFF, 0xFF, 0xFF}, {0xEC, 0xF0, 0xFC}, {0x78, 0xAA, 0xF5},
    },
    // 3 "High contrast"
    {
        {0x00, 0x00, 0x00}, {0x0C, 0x0C, 0x0C}, {0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF},
        {0xD7, 0xD7, 0xD7}, {0xFF, 0xD6, 0x00}, {0xFF, 0xE6, 0x5A}, {0xDC, 0xB4, 0x00},
        {0x00, 0x00, 0x00}, {0xFF, 0xFF, 0xFF}, {0xFF, 0xD6, 0x00}, {0x24, 0x24, 0x24},
        {0x46, 0x46, 0x46}, {0xFF, 0x6E, 0x6E}, {0xFF, 0x8C, 0x8C}, {0xE6, 0x46, 0x46},
        {0x5A, 0xFF, 0x96}, {0xFF, 0xC8, 0x00}, {0x3C, 0x34, 0x00}, {0xFF, 0x46, 0x46},
        {0xFF, 0xFF, 0xFF}, {0x00, 0x5A, 0xD2}, {0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF},
        {0x00, 0x00, 0x00}, {0x00, 0x00, 0x00}, {0x28, 0x28, 0x28}, {0x78, 0xC8, 0xFF},
    },
    // 4 "Lightroom"
    {
        {0x26, 0x26, 0x26}, {0x32, 0x32, 0x32}, {0x44, 0x44, 0x44}, {0xDE, 0xDE, 0xDE},
        {0xAA, 0xAA, 0xAA}, {0x14, 0x6E, 0xDC}, {0x26, 0x7D, 0xE8}, {0x0D, 0x60, 0xC4},
        {0x1D, 0x1D, 0x1D}, {0x4C, 0x4C, 0x4C}, {0x37, 0x8C, 0xF0}, {0x3E, 0x3E, 0x3E},
        {0x4C, 0x4C, 0x4C}, {0xF6, 0x54, 0x5B}, {0xFF, 0x5C, 0x63}, {0xD6, 0x4E, 0x56},
        {0x58, 0xC4, 0x8C}, {0xF2, 0xA6, 0x40}, {0x24, 0x38, 0x5A}, {0xE3, 0x48, 0x50},
        {0xDE, 0xDE, 0xDE}, {0x2E, 0x56, 0x96}, {0x08, 0x24, 0x58}, {0xDE, 0xDE, 0xDE},
        {0x0C, 0x0C, 0x0C}, {0xFF, 0xFF, 0xFF}, {0xFA, 0xFC, 0xFF}, {0x68, 0xAA, 0xF8},
    },
    // 5 "Nord"
    {
        {0x2E, 0x34, 0x40}, {0x3B, 0x42, 0x52}, {0x4C, 0x56, 0x6A}, {0xEC, 0xEF, 0xF4},
        {0xC2, 0xC9, 0xD6}, {0x88, 0xC0, 0xD0}, {0x96, 0xCC, 0xDA}, {0x76, 0xAE, 0xC0},
        {0x29, 0x2E, 0x39}, {0x4C, 0x56, 0x6A}, {0x88, 0xC0, 0xD0}, {0x43, 0x4C, 0x5E},
        {0x4C, 0x56, 0x6A}, {0xEB, 0x87, 0x8C}, {0xF2, 0x9C, 0xA0}, {0xBF, 0x61, 0x6A},
        {0xA3, 0xBE, 0x8C}, {0xEB, 0xCB, 0x8B}, {0x43, 0x4C, 0x6E}, {0xBF, 0x61, 0x6A},
        {0xEC, 0xEF, 0xF4}, {0x5E, 0x81, 0xAC}, {0xE5, 0xE9, 0xF0}, {0xEC, 0xEF, 0xF4},
        {0x24, 0x28, 0x32}, {0x24, 0x29, 0x33}, {0x34, 0x3C, 0x4C}, {0x8F, 0xBC, 0xE6},
    },
    // 6 "Sepia"
    {
        {0xF4, 0xEC, 0xDA}, {0xFB, 0xF6, 0xE9}, {0xD6, 0xC6, 0xA8}, {0x3A, 0x2C, 0x1E},
        {0x68, 0x54, 0x3E}, {0x8C, 0x52, 0x24}, {0x9C, 0x60, 0x30}, {0x78, 0x44, 0x1C},
        {0xFF, 0xFB, 0xF2}, {0xC4, 0xB2, 0x92}, {0x8C, 0x52, 0x24}, {0xEA, 0xE0, 0xC8},
        {0xE0, 0xD2, 0xB6}, {0xAA, 0x1E, 0x1E}, {0xC0, 0x30, 0x30}, {0x92, 0x16, 0x16},
        {0x28, 0x6E, 0x32}, {0x8C, 0x54, 0x00}, {0xEC, 0xDC, 0xBA}, {0xC4, 0x28, 0x28},
        {0x3A, 0x2C, 0x1E}, {0xDE, 0xC4, 0x96}, {0x46, 0x28, 0x0E}, {0x3A, 0x2C, 0x1E},
        {0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF}, {0xF6, 0xE8, 0xD6}, {0x78, 0x46, 0x14},
    },
};

// Each name sits at the index of its row in ui_palette, and ui_theme_name, name_cmp and name_order
// read it by that index, so a new theme needs both a row and a name at the same position.
static const char *const theme_names[UI_THEME_COUNT] = {"Dark", "Light", "OLED black", "High contrast",
                                                        "Lightroom", "Nord", "Sepia"};


// Takes long long so that a negative int is compared with its sign intact rather than wrapping;
// every lookup below uses it to send an unknown index to the default theme.
static bool is_theme(long long index) { return index >= 0 && index < UI_THEME_COUNT; }

/* ---- themes ---- */

const uint8_t *ui_theme_col(int theme, int slot) {
    // An unknown theme or slot never indexes past the table: theme 9 with slot -1 returns the
    // default theme's UI_SLOT_FALLBACK colour, always three bytes inside the static table.
    if (!is_theme(theme)) theme = UI_THEME_DEFAULT;
    if (slot < 0 || slot >= UI_PALETTE_SLOTS) slot = UI_SLOT_FALLBACK;
    return ui_palette[theme][slot];
}

// The current kit's theme is read on each call, so colours follow ui_theme_set at once; with no
// current kit ui_theme_get answers UI_THEME_DEFAULT.
const uint8_t *ui_col(int slot) { return ui_theme_col(ui_theme_get(), slot); }

ALLEGRO_COLOR ui_al_col(int slot) {
    const uint8_t *c = ui_col(slot);
    return al_map_rgb(c[0], c[1], c[2]);
}

// The parameter is unsigned, so a negative int passed in converts to a large value and lands on
// the default; with no current kit the call has no effect.
void ui_theme_set(unsigned index) {
    if (ui_kit *k = ui_kit_current()) k->theme = index < UI_THEME_COUNT ? static_cast<int>(index) : UI_THEME_DEFAULT;
}

int ui_theme_get() {
    const ui_kit *k = ui_kit_current();
    return k ? k->theme : UI_THEME_DEFAULT;
}

// An out-of-range index names the default theme rather than failing.
const char *ui_theme_name(int index) { return theme_names[is_theme(index) ? index : UI_THEME_DEFAULT]; }

// Byte order with A-Z folded to a-z; a name that is a prefix of the other
// sorts first.
static int name_cmp(const char *a, const char *b) {
    // Stops at the first differing byte or at a shared terminator; when only one name ends, its 0
    // gives a negative result, so "Light" sorts before "Lightroom". Only ASCII A-Z fold; bytes of
    // 128 and up compare raw.
    for (;; a++, b++) {
        int ca = static_cast<unsigned char>(*a), cb = static_cast<unsigned char>(*b);
        if (ca >= 'A' && ca <= 'Z') ca += 'a' - 'A';
        if (cb >= 'A' && cb <= 'Z') cb += 'a' - 'A';
        if (ca != cb || ca == 0) return ca - cb;
    }
}

// Built on each call: seven names cost less than keeping a table in step.
static void name_order(int order[UI_THEME_COUNT]) {
    // Insertion sort building a permutation: order[0, i) is already sorted by name, and theme i is
    // shifted in. With the names shown it yields {0, 3, 1, 4, 5, 2, 6}.
    for (int i = 0; i < UI_THEME_COUNT; i++) {
        int j = i;
        // The strict > 0 leaves equal names in index order, so the sort is stable.
        while (j > 0 && name_cmp(theme_names[order[j - 1]], theme_names[i]) > 0) {
            order[j] = order[j - 1];
            j--;
        }
        order[j] = i;
    }
}

// A position outside the range answers the first theme in name order.
int ui_theme_by_name_order(int position) {
    int order[UI_THEME_COUNT];
    name_order(order);
    return order[is_theme(position) ? position : 0];
}

// Cycles through themes in name order, wrapping: 6 ("Sepia") is last, so the next is order[0],
// theme 0. An index not in the list gives the default.
int ui_theme_next(int index) {
    int order[UI_THEME_COUNT];
    name_order(order);
    for (int p = 0; p < UI_THEME_COUNT; p++)
        if (order[p] == index) return order[(p + 1) % UI_THEME_COUNT];
    return UI_THEME_DEFAULT;
}

/* ---- contrast and corners ---- */

static const float *srgb_table() {
    // A function-local static, so the table is filled once, on first use, and C++ makes that first
    // initialisation happen only once even across threads.
    struct Table {
        float v[256];
        Table() {
            for (int c = 0; c < 256; c++) {
                const double s = c / 255.0;
                // The sRGB decoding curve: linear below 0.04045, a 2.4 power above.
                v[c] = static_cast<float>(s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4));
            }
            // The ends are pinned exactly so pure black and white carry no rounding from pow.
            v[0] = 0.0f;
            v[255] = 1.0f;
        }
    };
    static const Table table;
    return table.v;
}

float ui_srgb_linear(uint8_t c) { return srgb_table()[c]; }

// Relative luminance with Rec. 709 weights, which sum to 1: white gives 1.0, black 0.
static double luminance(const uint8_t *rgb) {
    const float *t = srgb_table();
    return 0.2126 * t[rgb[0]] + 0.7152 * t[rgb[1]] + 0.0722 * t[rgb[2]];
}

// The WCAG contrast ratio, independent of argument order, from 1 to 21: white on black is 1.05 /
// 0.05 = 21. A missing colour reads as no contrast.
double ui_contrast(const uint8_t *rgb_a, const uint8_t *rgb_b) {
    if (!rgb_a || !rgb_b) return 1.0;
    const double a = luminance(rgb_a), b = luminance(rgb_b);
    return (std::fmax(a, b) + 0.05) / (std::fmin(a, b) + 0.05);
}

// A zero, negative or NaN scale (NaN > 0 is false) falls back to 1.
void ui_set_radius_scale(float scale) {
    if (ui_kit *k = ui_kit_current()) k->radius_scale = scale > 0 ? scale : 1.0f;
}

// With no current kit corners get the unscaled base radius.
float ui_radius() {
    const ui_kit *k = ui_kit_current();
    return UI_RADIUS_BASE * (k ? k->radius_scale : 1.0f);
}

/* ---- toolkit widget themes ---- */

// Slots of each role, in the widget theme's colour order.
static const uint8_t role_slots[7][UI_NGUI_COLOURS] = {
    {5, 6, 7, 5, 5, 5, 25, 25, 25, 7},         // primary button
    {11, 12, 11, 2, 2, 2, 3, 3, 3, 5},         // secondary button
    {8, 8, 8, 9, 9, 10, 3, 3, 3, 5},           // text input
    {1, 1, 1, 2, 2, 2, 3, 3, 3, 5},            // window or panel
    {0, 0, 0, 0, 0, 0, 3, 3, 3, 5},            // title label
    {0, 0, 0, 0, 0, 0, 4, 4, 4, 5},            // muted label
    {13, 14, 15, 13, 13, 13, 25, 25, 25, 15},  // danger button
};
constexpr int ROLE_PANEL = 3;

// Fills three bytes per colour from the current theme, in role_slots' column order; the buffer is
// zeroed first, so any bytes past the colours are 0. The caller's buffer must hold
// UI_NGUI_PALETTE_BYTES.
void quorvane_ngui_palette_for(int role, uint8_t *out) {
    if (!out) return;
    memset(out, 0, UI_NGUI_PALETTE_BYTES);
    // An unknown role takes the panel row.
    const uint8_t *slots = role_slots[role >= 0 && role < 7 ? role : ROLE_PANEL];
    for (int i = 0; i < UI_NGUI_COLOURS; i++) memcpy(out + 3 * i, ui_col(slots[i]), 3);
}

// The first nine colours go to n_gui_make_theme in order and the tenth becomes the selection
// colour; both radii come from ui_radius. Colours and radii are read from the current theme and
// scale at this call.
void quorvane_ngui_theme(int role, N_GUI_THEME *theme) {
    if (!theme) return;
    uint8_t rgb[UI_NGUI_PALETTE_BYTES];
    quorvane_ngui_palette_for(role, rgb);
    ALLEGRO_COLOR c[UI_NGUI_COLOURS];
    for (int i = 0; i < UI_NGUI_COLOURS; i++) c[i] = al_map_rgb(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
    *theme = n_gui_make_theme(c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], 1.0f, ui_radius(), ui_radius());
    theme->selection_color = c[9];
}

void quorvane_ngui_themed(N_GUI_CTX *gui, int id, int role) {
    N_GUI_THEME t;
    quorvane_ngui_theme(role, &t);
    n_gui_set_widget_theme(gui, id, t);
}

int quorvane_ngui_screen_window(N_GUI_CTX *gui, const char *name, float width, float height) {
    N_GUI_THEME t;
    // Role 3 is ROLE_PANEL; the default theme is set before the window is added.
    quorvane_ngui_theme(3, &t);
    n_gui_set_default_theme(gui, t);
    // A negative id means the window was not made: flags are set only on success and the id is
    // returned as is.
    const int win = n_gui_add_window(gui, name, 0, 0, width, height);
    if (win >= 0) n_gui_window_set_flags(gui, win, N_GUI_WIN_FIXED | N_GUI_WIN_NO_TITLEBAR);
    return win;
}

/* ---- scrolled form windows ---- */

static N_GUI_WINDOW *form_window(N_GUI_CTX *gui, int window) {
    return gui && window >= 0 ? n_gui_get_window(gui, window) : nullptr;
}

void quorvane_ngui_form_place(N_GUI_CTX *gui, int window, float width, float height, float top_band,
                              float bottom_band) {
    if (!gui || window < 0) return;
    // The bands are subtracted only when a bottom band is given; with bottom_band 0, top_band is
    // ignored. The result is floored at 1: height 100, bands 60 and 50 give -10, placed as 1.
    if (bottom_band > 0) height -= top_band + bottom_band;
    n_gui_window_set_rect_axes(gui, window, 1, 0, 0, 0, width, std::fmax(1.0f, height));
}

// Scrolls just enough to show the focused widget and its margin. Only this window's widgets are
// searched, so focus in another window leaves the scroll alone.
void quorvane_ngui_form_reveal(N_GUI_CTX *gui, int window, float margin) {
    N_GUI_WINDOW *win = form_window(gui, window);
    if (!win || gui->focused_widget_id < 0) return;
    const N_GUI_WIDGET *focused = nullptr;
    for (LIST_NODE *n = win->widgets->start; n && !focused; n = n->next) {
        const auto *w = static_cast<const N_GUI_WIDGET *>(n->ptr);
        if (w && w->id == gui->focused_widget_id) focused = w;
    }
    if (!focused) return;
    // Widget y is in content coordinates; the view's height leaves out the title bar unless the
    // window has none.
    const float visible = win->h - ((win->flags & N_GUI_WIN_NO_TITLEBAR) ? 0.0f : win->titlebar_h);
    const float bottom = focused->y + focused->h + margin, top = focused->y - margin;
    float s = win->scroll_y;
    // Example: visible 300, widget at y 400, h 40, margin 8, scroll 0: bottom 448 lies past 300,
    // so scroll becomes 148; top 392 is not above it, so 148 stays.
    if (bottom - s > visible) s = bottom - visible;
    if (s > top) s = top;  // a widget taller than the view shows its top
    // Only the lower bound is clamped here; the upper bound is left to the toolkit.
    if (s < 0) s = 0;
    win->scroll_y = s;
}

// An invalid window reads as unscrolled.
float quorvane_ngui_form_scroll(N_GUI_CTX *gui, int window) {
    const N_GUI_WINDOW *win = form_window(gui, window);
    return win ? win->scroll_y : 0.0f;
}

void quorvane_ngui_form_divider(N_GUI_CTX *gui, int window, float x, float width, float y) {
    // y is given in content coordinates and moved into the view by the scroll; a divider scrolled
    // above the top is skipped, one below the bottom is still drawn.
    y -= quorvane_ngui_form_scroll(gui, window);
    if (y < 0) return;
    al_draw_line(x, y, x + width, y, ui_al_col(UI_COL_BORDER), 1.0f);
}
