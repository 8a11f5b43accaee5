// Screen 0, the login form: signing in and creating an account in the
// toolkit window "login", with the saved sign-in. Its row in the screen
// table names the functions below.
#pragma once

#include "ui_textfield.h"

#include <cstddef>
#include <cstdint>

struct quorvane_app;

constexpr int    QV_RECENT_MAX = 8;
constexpr size_t QV_RECENT_LEN = 128;
// The password, server and username areas hold what their fields hold: a
// longer text would be cut silently on its way into the field, changing a
// password the user thinks they typed.
constexpr size_t QV_LOGIN_AREA_MAX = UI_TEXTFIELD_MAX;
constexpr size_t QV_LOGIN_SERVER_MAX = 127;  // what the preferences and the connection keep of a server

enum : int { QV_LF_SERVER = 0, QV_LF_USER, QV_LF_PASS, QV_LF_CONFIRM, QV_LF_DISPLAY, QV_LF_COUNT };

struct login_ids {  // toolkit ids: -1 while absent
    int32_t win, title, subtitle, recent_label, recent_box;
    int32_t label[5], area[5];  // server, username, password, confirm, display name
    int32_t cb_user, cb_pass, cb_auto;
    int32_t btn_third, btn_primary, btn_secondary, status;
};

struct login_screen : login_ids {
    // the username suggested from the display name while creating an account
    char last_display[65];                     // display-name area as last seen
    char last_suggest[33], variant_base[33];
    int32_t variant_counter;
    // the form's fields, its saved-sign-in boxes and the recent servers
    ui_textfield f_server, f_user, f_pass;
    int32_t remember_user, remember_pass, auto_signin, signed_out;
    int32_t login_focus;                       // 0 server, 1 username, 2 password
    int32_t register_mode;
    char recent[QV_RECENT_MAX][QV_RECENT_LEN];
    int32_t recent_count;
    // an address look-up or reset request started from the form
    int32_t lookup_pending, lookup_mode;       // an address look-up runs; the mode to connect in after it
    int32_t reset_pending;                     // a password-reset request runs
    char lookup_typed[256];                    // the address the user typed, kept on screen meanwhile
};

void login_gui_build(quorvane_app *app);
void login_gui_metrics(const quorvane_app *app, float *w, float *h, float *x, float *y);
void login_gui_layout(quorvane_app *app);
void login_gui_place(quorvane_app *app);
void login_gui_sync_labels(quorvane_app *app);
void login_gui_set_status(quorvane_app *app);
void login_gui_pull(quorvane_app *app);
void login_check_rule(quorvane_app *app, int box, int checked);  // 0 remember me, 1 password, 2 automatic
void login_toggle_mode(quorvane_app *app);
void login_focus_first_empty(quorvane_app *app);         // the first empty field shown, from the top
void login_signed_in(quorvane_app *app);                 // the account exists: the form is the sign-in form again
// The worker failed with TEXT while an account was being made: when it says
// the name is taken and the name is still the one suggested, the next
// variant of the suggestion replaces it.
void login_name_taken(quorvane_app *app, const char *text);
void login_release(quorvane_app *app);                   // the worker went: no look-up or reset request waits for it
void login_wipe_secrets(quorvane_app *app);              // the password field and area, the confirmation area
bool login_set_password(quorvane_app *app, const char *new_password);  // field and area; false when it does not fit
// The account went from this device: the username, the password and the
// "remember" choices are forgotten (the preferences are the caller's to save).
void login_forget(quorvane_app *app);
void login_shutdown(quorvane_app *app);                  // at the program's end: the typed server and username wiped
void login_suggest_tick(quorvane_app *app);              // a username from the display name, once per change
void login_submit(quorvane_app *app);
// What a submit of the form hands the connection, as the form takes it for
// a sign-in (MODE 0) or a new account (1): a field it refuses is said on the
// form; a username that is an e-mail address is looked up first (a sign-in
// only); else FOLDED is the username as the server knows it, which the
// field and its area now show, and DISPLAY the new account's display name
// ("" for none, and for a sign-in).
constexpr size_t QV_LOGIN_FOLDED_MAX = 128;
enum : int { QV_LOGIN_READY = 0, QV_LOGIN_REFUSED, QV_LOGIN_ADDRESS };
int login_form_take(quorvane_app *app, int mode, char folded[QV_LOGIN_FOLDED_MAX + 1], char display[65]);
// An address look-up started for the username field's address, to connect
// in MODE with the name it finds; once it did, the username's area shows
// the address the user typed again (the field holds the name).
void login_lookup_begin(quorvane_app *app, int mode);
void login_lookup_show_typed(quorvane_app *app);
int32_t login_name_field(const quorvane_app *app);  // the username's area
