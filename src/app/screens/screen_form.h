// What the account screens' toolkit forms share: a widget in a palette role,
// a window built over the display or centred, and the marks by which a test
// or a tool finds a toolkit widget by its label (the toolkit's own widgets
// carry no kit mark). UI thread only; a null context or id does nothing.
#pragma once

#include "n_gui.h"

#include <cstddef>
#include <cstdint>

void form_themed(N_GUI_CTX *g, int id, int role);  // roles as quorvane_ngui_theme
// A muted label in the colour of a status KIND (quorvane_status_kind: 0
// progress, 1 error, 2 success, 3 warning; another reads as 0).
void form_label_kind(N_GUI_CTX *g, int id, int kind);
// A scrolling form window of no title bar, themed as a panel: its id, -1.
int  form_window_add(N_GUI_CTX *g, const char *name, float x, float y, float w, float h);
// Marks the widget ID as LABEL where it shows on the display: only while it
// is visible and its middle lies inside its window's visible part.
void form_mark(N_GUI_CTX *g, int window, int id, const char *label);

// A field its own button empties once what was typed is on its way (a
// member looked up, a new name sent). The second click of a double click on
// that button finds the field empty: it is no tap of its own and refuses
// nothing. Timed by the toolkit's clock (n_gui_get_time).
struct form_emptied {
    int32_t set;  // the last submit emptied the field
    double at;    // the toolkit's time of that submit
};
bool form_emptied_repeat(const form_emptied *e, const char *typed);         // TYPED empty within QV_CLICK_GAP of it
void form_emptied_note(form_emptied *e, bool had_text, const char *left);  // after a submit: LEFT is what the field keeps

// The full-window forms of account care (password change, stale key,
// recovery, backups, the recovery key, e-mail): a toolkit window the size
// of the display with a header, word-wrapped text labels, fields and
// buttons stacked down it, and the status line wrapped at its end. Each
// form keeps its own ids; these functions build and place them. A hidden
// widget takes no room. UI thread only.
struct quorvane_app;

constexpr int    QV_FORM_TEXT_LINES = 10;   // labels an explanation is wrapped into
constexpr int    QV_FORM_STATUS_LINES = 3;  // labels the status line is wrapped into
constexpr size_t QV_FORM_PASSWORD_MAX = 255;

// The kit's widget roles (quorvane_ngui_theme)
enum : int { QV_ROLE_PRIMARY = 0, QV_ROLE_SECONDARY = 1, QV_ROLE_INPUT = 2, QV_ROLE_TITLE = 4, QV_ROLE_MUTED = 5, QV_ROLE_DANGER = 6 };

// A form's own refusal of what was typed ("The two passwords do not match."):
// an error status that the next edit of a field of that form takes away,
// since what it was about has changed. An error from elsewhere (the
// server's answer) stays. The fields made by pw_field and the login form's
// report their edits through form_field_edited (user data: the record).
void    form_refuse(quorvane_app *app, const char *text);
void    form_field_edited(int id, const char *text, void *user);
// "A display name holds at most 64 bytes; this one has N." for a name of N
// bytes: creating an account and the settings refuse a longer one whole.
void    form_name_too_long(char *out, size_t cap, size_t have);

int32_t pw_window(quorvane_app *app, const char *name);                                // display-sized, scrolled, no title bar
int32_t pw_label(quorvane_app *app, int32_t win, const char *text, int muted);         // title role, or muted role
int32_t pw_field(quorvane_app *app, int32_t win, size_t max, int masked);              // one line; masked shows '*'
int32_t pw_button(quorvane_app *app, int32_t win, const char *label, N_GUI_BUTTON_CB cb, int role);
void    pw_labels(quorvane_app *app, int32_t win, int32_t *ids, int n, int muted);     // N empty labels
// Wraps TEXT into the labels IDS (N of them) at WIDTH pixels of the main
// font as modal_wrap does; what is left when the labels run out is dropped,
// labels left over are emptied and hidden. Returns the lines used (0 for
// an empty text).
int     pw_wrap(quorvane_app *app, const char *text, const int32_t *ids, int n, float width);
// The status line (app->status) in the colour of its kind into IDS.
int     pw_status(quorvane_app *app, const int32_t *ids, int n, float width);
// Empties a field; the toolkit wipes the bytes the text held.
void    pw_clear(quorvane_app *app, int32_t field);
// Empties those of FIELDS (N) that hold text unless SCREEN is the current
// one: a form left by a status change, not by its own buttons, keeps nothing.
void    pw_wipe_unless(quorvane_app *app, int screen, const int32_t *fields, int n);
bool    pw_same(const char *a, const char *b);                                         // equal texts, compared in constant time
// A digest of N bytes at P: a poll compares it with the last one to know
// whether what a form shows changed, and asks for a frame only then.
uint64_t pw_fingerprint(const void *p, size_t n);
const char *pw_text(quorvane_app *app, int32_t field);                                 // "" for none
float   pw_header(quorvane_app *app);                                                  // height of the title band
float   pw_text_width(quorvane_app *app);                                              // width of wrapped text

// Places a form's widgets from the top down.
struct pw_place {
    quorvane_app *app;
    int32_t win;
    float s, lh, x, w, y;
};
pw_place pw_place_begin(quorvane_app *app, int32_t win, int32_t title, int32_t back);  // title and Back; y below the header
void pw_place_lines(pw_place *p, const int32_t *ids, int n);       // visible ones, lh + 2 apart
void pw_place_field(pw_place *p, int32_t label, int32_t field);    // label, 4 px, a 40s field, 12s
void pw_place_button(pw_place *p, int32_t id);                     // 42s, then 12s
void pw_place_gap(pw_place *p, float gap);
void pw_place_end(pw_place *p);                                    // the window takes the display
// Draws the toolkit and the divider under the header (the forms draw the
// toolkit themselves, so that the divider lies over their window).
void pw_draw(quorvane_app *app, int32_t win);
int  pw_shown(quorvane_app *app, int32_t id);

// The one-field forms of the instance screens (joining one, managing one):
// a toolkit window over the display with a title, a way back, a prompt, one
// single-line field, an action button and the status label. The ids start
// at -1 and the window is built on the first draw; every function takes the
// application record and does nothing without a toolkit context.
struct form_ids {
    int32_t win, title, back, prompt, field, action, status;
};

struct form_def {
    const char *window, *title, *back, *prompt, *action;
    size_t field_max;                     // bytes the field keeps
    void (*on_back)(int id, void *user);  // user data: the application record
    void (*on_action)(int id, void *user);
};

void  form_build(quorvane_app *app, form_ids *ids, const form_def &def);  // when the window is not there yet
float form_header_y(const quorvane_app *app);                              // the content's top under the header
void  form_layout(quorvane_app *app, const form_ids *ids, float title_w);
// The status label shows the status line in its kind's colour; then the
// toolkit draws, the divider under the header, and the buttons and field
// are marked under LABELS[0..2] (back, field, action) for the tests.
void  form_draw(quorvane_app *app, const form_ids *ids, const char *const labels[3]);
// Themes a toolkit widget for a role of the palette (0 primary .. 6 danger).
void  form_theme(quorvane_app *app, int32_t id, int role);
// A screen's window over the display, fixed, without a title bar or border.
int32_t form_window(quorvane_app *app, const char *name);
int32_t form_label(quorvane_app *app, int32_t win, const char *text, int role);
int32_t form_button(quorvane_app *app, int32_t win, const char *label, void (*cb)(int id, void *user), int role);  // user data: the record
int   form_status_slot(const quorvane_app *app);  // the palette slot of the status line's kind
// Marks the toolkit widget ID as LABEL where it lies on screen now.
void  form_mark(quorvane_app *app, int32_t id, const char *label);
// The status label ID with the line's text in the colour of its kind.
void  form_status_label(quorvane_app *app, int32_t id);
