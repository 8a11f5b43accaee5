// Helpers shared by the toolkit's source files and by nothing else: kind
// lookups, font choice, owned text copies and the normalised rectangles that
// adaptive resizing works from.
#pragma once

#include "n_gui.h"
#include "n_log.h"

#include <climits>
#include <cmath>
#include <cstddef>

// The widget when it exists, has this kind and has its data; none otherwise.
N_GUI_WIDGET *ngui_widget_of(N_GUI_CTX *ctx, int id, int kind);

// The widget's own font, else the context's default font.
ALLEGRO_FONT *ngui_widget_font(N_GUI_CTX *ctx, const N_GUI_WIDGET *wgt);

// A heap copy through the library allocator (so tests can make it fail);
// none for a none text. EXPR names the destination in the failure log.
char *ngui_strdup(const char *text, const char *expr);

// Puts a heap copy of TEXT in *SLOT, freeing what it held; a none or empty
// TEXT clears it. 0, with *SLOT unchanged, when the copy cannot be had.
[[nodiscard]] int ngui_replace_text(char **slot, const char *text, const char *expr);

// Title-bar height as laid out: 0 without a title bar.
float ngui_titlebar_h(const N_GUI_WINDOW *win);

// One widget's norm rectangle against its window's size (when w, h > 0).
void ngui_widget_norm(const N_GUI_WINDOW *win, N_GUI_WIDGET *wgt);

// The window's widgets' norm rectangles against its own size (when w, h > 0).
void ngui_widgets_norm(N_GUI_WINDOW *win);

// Captures a window's norm rectangle against the reference (else the display) size.
void ngui_capture_window_norm(N_GUI_CTX *ctx, N_GUI_WINDOW *win);

// Re-sorts the window list by z-order (stable, in place, allocates nothing).
void ngui_sort_windows(N_GUI_CTX *ctx);

// Applies a pending layout state to a widget that just got its persist key.
void ngui_apply_pending_widget(N_GUI_CTX *ctx, N_GUI_WINDOW *win, N_GUI_WIDGET *wgt);

// Wipes then frees a buffer that may have held typed secrets.
void ngui_wipe_free(void *p, size_t n);

// The farthest coordinate and the largest size a rectangle keeps: no display
// comes near it, and every pixel or row count worked out from it fits an int.
constexpr float NGUI_COORD_MAX = 1048576.0f;

// A coordinate drawing can use: NaN becomes 0, the rest is held within
// +-NGUI_COORD_MAX (a caller's 0/0 or 1/0 must not reach a pixel conversion).
inline float ngui_coord(float v) {
    if (!(v == v)) return 0;
    return v < -NGUI_COORD_MAX ? -NGUI_COORD_MAX : (v > NGUI_COORD_MAX ? NGUI_COORD_MAX : v);
}

// A size drawing can use: NaN and negative sizes become 0, at most NGUI_COORD_MAX.
inline float ngui_extent(float v) { return v > 0 ? (v < NGUI_COORD_MAX ? v : NGUI_COORD_MAX) : 0; }

// How many whole rows of PITCH fit in EXTENT, as an int: 0 for NaN, negative
// or unusable inputs, never beyond INT_MAX (a float out of an int's range
// converts to nothing defined).
inline int ngui_rows(float extent, float pitch) {
    const float r = pitch > 0 ? floorf(extent / pitch) : 0;
    if (!(r > 0)) return 0;
    return r < static_cast<float>(INT_MAX / 2) ? static_cast<int>(r) : INT_MAX / 2;
}

// R held within [LO, HI]; a NaN R (which passes every comparison) gives IF_NAN.
inline float ngui_clamp(float r, float lo, float hi, float if_nan) {
    if (!(r == r)) r = if_nan;
    return r < lo ? lo : (r > hi ? hi : r);
}

// A field that has had a mask holds a secret even while it is shown ("show
// password"): its text must not outlive the display in the measure cache.
inline bool ngui_textarea_secret(const N_GUI_TEXTAREA_DATA *td) { return td->mask_char != 0 || td->secret; }

// Text a person must read stands at least this far from its background (the
// ratio of relative luminances, as for body text).
constexpr float NGUI_READABLE_CONTRAST = 4.5f;

// A part of a control a person must find, such as a scrollbar's thumb, stands
// at least this far from what surrounds it.
constexpr float NGUI_VISIBLE_CONTRAST = 3.0f;

// C when it stands NGUI_READABLE_CONTRAST from BG; else C moved towards
// TOWARD (a theme's text colour) by the least step that does; C unchanged
// when even TOWARD does not (the theme leaves no choice). Opaque result.
ALLEGRO_COLOR ngui_readable(ALLEGRO_COLOR c, ALLEGRO_COLOR toward, ALLEGRO_COLOR bg);

// The same for a translucent C drawn over the opaque UNDER and seen against
// the opaque BG, to RATIO: C's colour moves, its alpha stays.
ALLEGRO_COLOR ngui_contrasting(ALLEGRO_COLOR c, ALLEGRO_COLOR toward, ALLEGRO_COLOR under, ALLEGRO_COLOR bg,
                               float ratio);

// Colour from straight 0..255 channels (as the theme tables give them),
// premultiplied by its alpha as Allegro's default blender takes colours:
// unpremultiplied, a translucent colour would land lighter than it means.
inline ALLEGRO_COLOR ngui_rgba(int r, int g, int b, int a) {
    const float k = a / 255.0f;
    return ALLEGRO_COLOR{r / 255.0f * k, g / 255.0f * k, b / 255.0f * k, k};
}

// The premultiplied C's own colour at alpha A (transparent when C has none).
inline ALLEGRO_COLOR ngui_with_alpha(ALLEGRO_COLOR c, float a) {
    if (!(c.a > 0)) return ALLEGRO_COLOR{0, 0, 0, 0};
    const float k = a / c.a;
    return ALLEGRO_COLOR{c.r * k, c.g * k, c.b * k, a};
}

/* ---- display mapping and the draw entry points ---- */

// Releases a detached window's native display and gives it back its attached
// rectangle and flags; the native flag is the caller's to keep or clear.
void ngui_window_reattach(N_GUI_CTX *ctx, N_GUI_WINDOW *win);

/* ---- caret blink (widget and window drawing) ---- */

// The blink period a style gives: 1 s when it names none.
inline double ngui_blink_period(const N_GUI_STYLE *s) {
    return s->textarea_cursor_blink_period > 0 ? s->textarea_cursor_blink_period : 1.0;
}

// Which half period of the caret's blink T falls in, counted from the last
// edit (the caret shows in the even ones); negative before the edit.
inline double ngui_blink_phase(const N_GUI_STYLE *s, double t, double last_edit) {
    return floor((t - last_edit) / (ngui_blink_period(s) / 2));
}

// Whether the caret shows at T: in the even half periods, and before the edit.
inline bool ngui_caret_shown(const N_GUI_STYLE *s, double t, double last_edit) {
    const double phase = ngui_blink_phase(s, t, last_edit);
    return phase < 0 || fmod(phase, 2) == 0;
}

// Whether a window shows: open and not minimised.
inline bool ngui_window_shown(const N_GUI_WINDOW *win) {
    return win && (win->state & N_GUI_WIN_STATE_OPEN) && !(win->state & N_GUI_WIN_STATE_MINIMISED);
}

// Whether a widget may take input: visible and enabled in a window that
// shows. *WIN_OUT (may be null) gets its window, or none.
inline bool ngui_widget_live(N_GUI_CTX *ctx, const N_GUI_WIDGET *wgt, N_GUI_WINDOW **win_out = nullptr) {
    N_GUI_WINDOW *win = wgt ? _find_widget_window(ctx, wgt->id) : nullptr;
    if (win_out) *win_out = win;
    return win && wgt->visible && wgt->enabled && ngui_window_shown(win);
}
