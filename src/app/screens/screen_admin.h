// Screen 11, administration, for server admins: the server's default
// message retention, the accounts awaiting approval (approve or reject), and
// the users with their server roles, a moderator's row with "Scope…", which
// opens the chooser of the conversations that moderator may moderate. The
// header is a toolkit window; the body is drawn each frame from the
// worker's one admin list (the answer to the last users or pending query).
// UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct quorvane_app;

constexpr size_t QV_ADMIN_ENTRIES = 64;
constexpr size_t QV_ADMIN_SCOPE_MAX = 32;       // conversations a moderator's scope names
constexpr size_t QV_ADMIN_SCOPE_SHOWN = 8;      // conversations the chooser offers

struct admin_ids {  // toolkit ids: -1 while absent
    int32_t win, title, back, refresh, pending, users;
};

struct admin_screen : admin_ids {
    int32_t admin_users_tab, admin_scope_open;
    float admin_scroll;
    int32_t ret_asked, ret_known;
    uint32_t ret_days;
    // the scope chooser's account, its global flag and its list
    uint8_t scope_user[16];
    char scope_name[33];
    int32_t scope_global;
    uint8_t scope_ids[QV_ADMIN_SCOPE_MAX][16];
    uint32_t scope_count;
};

// The role word after a username: 1 "Admin", 2 "Moderator", else "Member".
const char *admin_role_word(uint8_t role);

void ui_admin_enter(quorvane_app *app, int from);
void ui_admin_draw(quorvane_app *app);
void ui_admin_gui_layout(quorvane_app *app);
void ui_admin_escape(quorvane_app *app);   // the chooser closes first; then back to the list
int  ui_admin_goto(quorvane_app *app, const char *word);
