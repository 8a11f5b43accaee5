// Screen 6, settings: the own profile (display name, status, avatar), the
// privacy switches, the mute and notification defaults per conversation
// type, the look (theme, emoji style, quick reaction) and the ways to the
// account's screens, in one scrolling toolkit window "settings". Entering it
// reads the own profile afresh and refills the window. Its row in the
// screen table names the functions below.
#pragma once

#include <cstddef>
#include <cstdint>

struct quorvane_app;
struct quorvane_drag_target;

constexpr int QV_SETTINGS_DEFAULTS = 6;          // mute then notify, each for direct, group, channel
constexpr size_t QV_SETTINGS_AREA_MAX = 1024;    // what a text area takes: a longer name is refused, not cut

struct settings_ids {  // toolkit ids: -1 while absent
    int32_t win, title, lbl_name, area_name, lbl_about, area_about, btn_save, note, btn_avatar;
    int32_t lbl_privacy, cb_receipts, cb_presence, cb_previews, lbl_notif, cb_def[QV_SETTINGS_DEFAULTS];
    int32_t lbl_look, btn_theme, btn_estyle, btn_quick;
    int32_t lbl_account, btn_chpass, btn_email, btn_backup, btn_devices, btn_delacct, btn_back;
};

struct settings_screen : settings_ids {
    char set_name[65], set_about[129];           // the profile being edited, as the store holds it
    int32_t settings_rebuild;                    // refill the areas from the two texts on the next frame
    // what the two areas held when a theme press made the windows again:
    // the refill puts it back instead of the saved profile, then wipes it
    char typed_name[QV_SETTINGS_AREA_MAX + 1], typed_about[QV_SETTINGS_AREA_MAX + 1];
    int32_t has_typed;
    float note_h;                                // what the note under "Save profile" takes, wrapped (at least a line)
    int32_t note_kind;                           // the status kind its colour shows; -1 none yet
    float saved_scroll;                          // kept across a toolkit rebuild
    int32_t has_saved_scroll;
};

void settings_gui_metrics(const quorvane_app *app, float *w, float *h, float *x, float *y);
void settings_gui_build(quorvane_app *app);
void settings_save(quorvane_app *app);            // "Save profile"
// The default box I's setting (0 mute, 1 notify) and conversation type (0 direct, 1 group, 2 channel).
inline int settings_default_setting(int i) { return i / 3; }
inline int settings_default_type(int i) { return i % 3; }

void ui_settings_enter(quorvane_app *app, int from);
void ui_settings_draw(quorvane_app *app);
void ui_settings_layout(quorvane_app *app);
void ui_settings_escape(quorvane_app *app);
void ui_settings_release(quorvane_app *app);           // at sign-out: the profile texts and the avatar's answer go
// A press on the window's body drags its scroll (`settings_window_drag`)
// while its content overhangs it; its scroll bar is the toolkit's.
extern const quorvane_drag_target settings_window_drag;
void ui_settings_pointer_down(quorvane_app *app, int x, int y, double t);
