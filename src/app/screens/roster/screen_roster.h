// Screen 3, the conversation list: a toolkit top bar (title, who is signed
// in, search, settings and sign-out, the username to chat with and "New
// chat", the status line), the "+" menu, and below them an immediate-mode
// list of the worker's conversations. The list keeps their ids in order,
// copied again whenever the worker's store stamp moves; each frame reads
// through the getters only the rows on screen. Every function takes the
// application record; nothing waits. UI thread only.
#pragma once

#include "screen_roster_plan.h"  // quorvane_unread: `second` marks a group's dot-only entry (count 0)
#include "ui_textfield.h"

#include <cstddef>
#include <cstdint>

struct ALLEGRO_BITMAP;
union ALLEGRO_EVENT;
struct quorvane_app;
struct quorvane_instdir_entry;

constexpr int    QV_UNREAD_MAX = 96;
constexpr size_t QV_DM_TITLE_MAX = 32;
constexpr double QV_DM_START_WAIT = 20.0;     // seconds a direct-chat start waits for the server's answer
constexpr double QV_UNREAD_PERIOD = 0.5;      // seconds between rebuilds of the unread table with nothing asking

constexpr float UI_ROSTER_AREA_MIN = 100;  // narrowest username area beside "New chat", in unscaled pixels

struct roster_ids {  // toolkit ids: -1 while absent
    int32_t win, title, who, search, settings, logout, area, newchat, status;
    int32_t conn;  // the connection's state, left of the status line while the link is down
};

struct roster_screen : roster_ids {
    float status_y;  // the top of the status line's row
    ui_textfield roster_field;                 // the username typed to chat with
    float roster_sep_y, roster_list_top;
    float roster_plus[4];                      // the "+" button: x, y, w, h
    int32_t menu_open;                         // the "+" menu
    // What the last list frame asked of the worker: every call, and the
    // message copies among them (only rows on screen make those).
    uint32_t roster_worker_calls, roster_msg_copies;
    // The home view's conversations in the worker's order, without the
    // forgotten ones and those of an instance on the bar: a frame walks only
    // those on screen. Copied again when the store stamp they were copied
    // at, the instance records or the bar's presence moved.
    uint8_t (*home_ids)[16];
    uint32_t home_count, home_cap;
    uint64_t home_stamp;
    uint32_t home_inst_epoch;
    int32_t home_valid, home_bar;
    // Accounts awaiting approval, for an admin: the count last copied (-1
    // where we may not approve them), a list request out, when the next one
    // goes, and the last frame that polled (a gap means the list was away).
    int32_t pending_count, pending_in_flight;
    double pending_next_poll, pending_last_frame;
    // the instance bar's tooltip and the selected instance's view
    int32_t inst_hover;                        // -2 none, -1 Home, -3 the join button, else the instance
    double inst_hover_since;
    float inst_tip_x, inst_tip_y;
    char inst_tip[95];
    int32_t inst_tip_show;
    uint32_t roster_collapsed;                 // bit i: category i of the selected instance is folded
    int32_t leave_confirm;
    float list_scroll;                         // saved with the session
    // a direct chat started from "New chat" or a profile, finished by the list's poll
    int32_t dm_pending;                        // a direct-chat start waits for the user's prekeys
    double dm_since;
    char dm_title[QV_DM_TITLE_MAX + 1];
    uint8_t dm_conv[16], dm_key[32];
    int32_t dm_made;                           // a chat was created and its creation may not be applied yet
    double dm_made_at;
    uint8_t dm_made_user[16], dm_made_conv[16];
    int32_t dm_by_id;                          // the pending start asked for dm_ask_id, not the name in dm_title
    uint8_t dm_ask_id[16];
    // the rows' and the instance bar's unread counts, rebuilt by the list's poll
    quorvane_unread unread[QV_UNREAD_MAX];
    int32_t unread_count, unread_refresh;
    uint32_t unread_epoch;
    double unread_time;
    uint64_t unread_stamp;  // the worker's store stamp at the last rebuild
    // the instance bar and the instance view (cur_instance: the selected index, -1 Home)
    int32_t cur_instance;
    quorvane_instdir_entry *inst_recs;         // copies of the worker's instances (32 slots, made with the first one)
    int32_t inst_count, inst_copied;           // copied: a copy was made from this worker
    uint32_t inst_epoch;                       // the worker's instances epoch of the copy
    uint8_t inst_sel_id[16];                   // the selected instance, found again by id after a reload
    roster_plan_row inst_plan[ROSTER_PLAN_MAX];
    int32_t inst_plan_count, inst_plan_valid;
    ALLEGRO_BITMAP *inst_icons[32];
    uint32_t inst_avatar_epoch;
    int32_t inst_icons_valid;
    uint8_t inst_muted[32][16];
    int32_t inst_muted_count, inst_muted_loaded;
    // the instance actions' answers the list's poll waits for
    char invite_link[200];
    int32_t invite_state, join_pending;
    int32_t leave_pending, manage_pending, manage_reload;
};

void ui_roster_draw(quorvane_app *app);        // the whole screen, once per frame; builds the top bar on first use
void ui_roster_gui_layout(quorvane_app *app);  // places the top bar for the display size
void ui_roster_gui_submit(quorvane_app *app);  // Enter and "New chat": the area's name into a chat start
// Starts a direct chat with the typed username: refuses an empty name, a
// second start while one runs, a name the server could not hold (over 32
// bytes or not a valid username) and our own; otherwise asks the worker for
// the user's keys and clears the field. The list's poll finishes the start.
void ui_roster_start_chat(quorvane_app *app);
void ui_roster_escape(quorvane_app *app);      // the "+" menu closes first; then sign-out
// Every tick, whatever the screen (screen_roster_poll.cpp): the answers to
// a chat start and an instance operation, and the unread counts; while the
// list is shown, the last session's conversation, the periodic sync and
// the instance bar's records.
void ui_roster_poll(quorvane_app *app);
// A direct chat with USER_ID titled TITLE: opened when it exists (or was
// just created here), else started (its keys asked for; the poll finishes
// it). -1 refused: with ourselves, while another start runs, not connected.
int  quorvane_app_dm_user(quorvane_app *app, const uint8_t user_id[16], const char *title);
// The unread table, rebuilt when a read mark moved, the store changed or
// unread_refresh asks; at most every QV_UNREAD_PERIOD otherwise.
void quorvane_app_refresh_unread(quorvane_app *app);
const quorvane_unread *quorvane_app_unread_of(const quorvane_app *app, const uint8_t conv_id[16]);  // null: nothing unread
// What the status line says for an instance operation's answer KIND: OP 0
// a join, 1 a management operation (kick, ban, role, revoke, categories).
const char *ui_instance_answer_text(int op, int kind);
void ui_roster_release(quorvane_app *app);     // at sign-out: the typed name, the menu, the instance flags, a chat start, the counts
void ui_roster_home_reset(quorvane_app *app);  // the worker went: the home view's copy of its list goes
int32_t ui_roster_name_field(const quorvane_app *app);  // the "New chat" area

/* ---- the instance bar (screen_roster_inst.cpp) ----
   The narrow column left of the list: "Home", one icon per joined instance
   (its picture or initials, its unread badge, dimmed when muted), "+" to
   join another. It keeps copies of the worker's instance records, made
   again when the worker's instances epoch moves; the selection (the
   record's cur_instance, -1 Home) is found again by id after a reload. */
void  ui_instbar_sync(quorvane_app *app);                      // copies the records when the epoch moved
float ui_instbar_width(const quorvane_app *app);                // 52 x scale with an instance, else 0
const quorvane_instdir_entry *ui_instbar_sel(const quorvane_app *app);  // null for Home
void  ui_instbar_select(quorvane_app *app, int index);           // -1 Home; folds, scroll and the leave question start afresh
int   ui_instbar_plan_get(quorvane_app *app, const roster_plan_row **rows);  // the selected instance's rows, made once per selection
void  ui_instbar_draw(quorvane_app *app, float x, float y_top, float y_bottom);  // and its clicks, right-click mutes
void  ui_instbar_draw_tip(quorvane_app *app);                    // the tooltip due, on top of everything; then cleared
void  ui_instbar_reset(quorvane_app *app);                       // the worker went: copies (the home view's too), icons, selection and mutes go

/* ---- the instance view ----
   The selected instance's channels by category, each category folded by a
   click on its header; then "Browse channels…", the instance's actions and
   the invite dialog. */
void ui_roster_inst_view(quorvane_app *app, float lx, float lw, float row_h);  // rows of the list begun
void ui_roster_inst_actions(quorvane_app *app, float lx, float lw, float top);  // the flowing buttons under it
int  roster_dialog_key(quorvane_app *app, const ALLEGRO_EVENT *ev);              // the row's key: the leave question's Escape and Enter, 1 when taken
void ui_roster_invite_dialog(quorvane_app *app, int clicked);                   // CLICKED: the frame's click, kept from the list
// One conversation row; a click on it opens the conversation (1).
int  ui_roster_conv_row(quorvane_app *app, const uint8_t conv_id[16], float x, float y, float w, float h);
