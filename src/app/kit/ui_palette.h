// The application's one palette: seven named themes of 28 numbered colour
// slots, the widget themes the toolkit gets from it, the corner-radius scale
// of every rounded shape, contrast ratios, and the placement, scrolling and
// dividers of scrolled form windows. Colours are returned as pointers to
// three constant bytes (red, green, blue) that live as long as the program;
// every out-of-range argument falls back to a named default instead of
// failing. The current theme and radius scale are those of the current kit
// context (ui_kit.h); UI thread only.
#pragma once

#include "n_gui.h"

#include <cstddef>
#include <cstdint>

constexpr int UI_THEME_COUNT = 7;
constexpr int UI_PALETTE_SLOTS = 28;
constexpr int UI_THEME_DEFAULT = 4;     // "Lightroom": the start-up theme and every fallback
constexpr int UI_SLOT_FALLBACK = 3;     // primary text: a bad slot still draws something legible
constexpr int UI_NGUI_COLOURS = 10;     // state colours of a widget theme, then its selection colour
constexpr size_t UI_NGUI_PALETTE_BYTES = UI_NGUI_COLOURS * 3;
constexpr float UI_RADIUS_BASE = 8.0f;  // corner radius at scale 1

// Palette slots by role; other modules name colours by these numbers.
enum ui_slot : int {
    UI_COL_WINDOW = 0, UI_COL_PANEL = 1, UI_COL_BORDER = 2, UI_COL_TEXT = 3, UI_COL_MUTED = 4,
    UI_COL_ACCENT = 5, UI_COL_ACCENT_HOVER = 6, UI_COL_ACCENT_PRESSED = 7,
    UI_COL_INPUT = 8, UI_COL_INPUT_BORDER = 9, UI_COL_INPUT_FOCUS = 10,
    UI_COL_SECONDARY = 11, UI_COL_SECONDARY_HOVER = 12,
    UI_COL_DANGER = 13, UI_COL_DANGER_HOVER = 14, UI_COL_DANGER_PRESSED = 15,
    UI_COL_SUCCESS = 16, UI_COL_WARNING = 17, UI_COL_MENTION = 18, UI_COL_BADGE = 19, UI_COL_CARET = 20,
    UI_COL_SELECTION = 21, UI_COL_SELECTION_ACCENT = 22, UI_COL_HANDLE = 23, UI_COL_HANDLE_HALO = 24,
    UI_COL_ON_ACCENT = 25, UI_COL_ON_ACCENT_MUTED = 26, UI_COL_LINK = 27,
};

extern const uint8_t ui_palette[UI_THEME_COUNT][UI_PALETTE_SLOTS][3];

/* ---- themes ----
   A slot outside 0-27 reads slot 3; a theme outside 0-6 reads theme 4. */
const uint8_t *ui_col(int slot);                        // current theme
const uint8_t *ui_theme_col(int theme, int slot);
void        ui_theme_set(unsigned index);               // not a theme: 4
int         ui_theme_get();
const char *ui_theme_name(int index);                   // not a theme: "Lightroom"
int         ui_theme_by_name_order(int position);       // theme index at that place in name order; bad position: 0
int         ui_theme_next(int index);                   // next in name order, wrapping; not a theme: 4
ALLEGRO_COLOR ui_al_col(int slot);                      // ui_col through al_map_rgb

/* ---- contrast and corners ---- */
float  ui_srgb_linear(uint8_t c);                       // IEC 61966-2-1 transfer of one channel
double ui_contrast(const uint8_t *rgb_a, const uint8_t *rgb_b);  // 1..21, symmetric
void   ui_set_radius_scale(float scale);                // 0 or less: 1.0
float  ui_radius();                                     // 8 x the radius scale

/* ---- toolkit widget themes ----
   Roles: 0 primary button, 1 secondary button, 2 text input, 3 (and any
   other value) window or panel, 4 title label, 5 muted label, 6 danger
   button. Colours come in the widget theme's order: background, border and
   text for normal, hovered and active, then the selection colour. */
void quorvane_ngui_palette_for(int role, uint8_t *out);       // out: UI_NGUI_PALETTE_BYTES, zeroed first
void quorvane_ngui_theme(int role, N_GUI_THEME *theme);      // border 1.0, radii ui_radius()
void quorvane_ngui_themed(N_GUI_CTX *gui, int id, int role);  // the role's theme onto one widget
// A screen's whole-display window, fixed and without a title bar, its
// widgets themed as windows until told otherwise; -1 when none was made.
int  quorvane_ngui_screen_window(N_GUI_CTX *gui, const char *name, float width, float height);

/* ---- scrolled form windows ----
   A null context or a negative or unknown window does nothing (scroll 0). */
void  quorvane_ngui_form_place(N_GUI_CTX *gui, int window, float width, float height, float top_band,
                               float bottom_band);
void  quorvane_ngui_form_reveal(N_GUI_CTX *gui, int window, float margin);  // the focused widget into view
float quorvane_ngui_form_scroll(N_GUI_CTX *gui, int window);
void  quorvane_ngui_form_divider(N_GUI_CTX *gui, int window, float x, float width, float y);  // slot 2, scrolled
