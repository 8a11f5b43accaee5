// Screen 8, group information: the open group's or channel's members and
// roles, and what the signed-in user's standing lets them do there (add,
// the group photo, rename, join requests, retention, auto-join roles,
// per-member mute, removal with its five choices for what they wrote,
// promotion, delete for everyone, leave). Every control is offered as
// quorvane_cap_allowed decides for the viewer's roles; the decisions are
// the two functions below, which the screen and its tests share. Two
// toolkit areas take the typed name and the new title; the rest is drawn in
// immediate mode, and only the member rows on screen are read from the
// worker. Answers (retention, auto-roles, join requests, a look-up) are
// taken only for the conversation they were asked for.
#pragma once

#include "screen_form.h"
#include "screen_newgroup.h"  // the group limits
#include "screen_retention.h"
#include "ui_textfield.h"

#include <cstddef>
#include <cstdint>

struct quorvane_app;

constexpr int QV_JOIN_SHOWN_MAX = 64;  // join requests copied for one view
constexpr int QV_GI_WATCHED = 6;       // the worker's counters and answers the screen draws from
constexpr size_t QV_GI_PERSON_MAX = 2 * 64 + 4;  // "display name (@username)"

// Screen-wide controls, by the viewer's roles (conversation, server).
enum : uint32_t {
    QV_GI_ADD = 1u << 0, QV_GI_PHOTO = 1u << 1, QV_GI_RENAME = 1u << 2, QV_GI_JOINS = 1u << 3,
    QV_GI_RETENTION = 1u << 4, QV_GI_AUTOROLES = 1u << 5, QV_GI_DELETE_ALL = 1u << 6, QV_GI_LEAVE = 1u << 7,
};
// A member row's buttons, by the viewer's roles and the member's.
enum : uint32_t { QV_GI_UNMUTE = 1u << 0, QV_GI_MUTE = 1u << 1, QV_GI_REMOVE = 1u << 2, QV_GI_PROMOTE = 1u << 3 };

enum : int32_t { QV_GI_ASK_DELETE = 1, QV_GI_ASK_LEAVE = 2 };

struct groupinfo_ids {  // toolkit ids: -1 while absent
    int32_t win, add_area, rename_area;
};

struct groupinfo_screen : groupinfo_ids {
    char gi_add[UI_TEXTFIELD_SIZE], gi_rename[QV_GROUP_NAME_MAX + 2];  // the name to add kept whole: refused, never cut
    int32_t gi_lookup, gi_rename_open;
    int32_t gi_confirm;  // the question asked in place: 0 none, QV_GI_ASK_DELETE, QV_GI_ASK_LEAVE
    int32_t to_end;      // the next frame scrolls to the list's end, where the question opened
    char gi_pending[QV_MEMBER_NAME_MAX + 1];
    uint8_t gi_conv[16];  // the conversation a look-up or a sync was started for
    int32_t gi_roles_loaded, gi_roles_present, gi_sync_running;
    // the answers shown, each for the conversation in gi_shown
    uint8_t gi_shown[16];
    uint32_t joins_epoch;
    int32_t joins_asked, joins_count;
    quorvane_member joins[QV_JOIN_SHOWN_MAX];
    ui_retention ret;
    int32_t roles_asked, roles_known;
    uint32_t roles_mask;
    int32_t kick_open;  // the five choices of a removal, for kick_user
    uint8_t kick_user[16];
    char placeholder[QV_GROUP_NAME_MAX + 2];  // the rename field's, as last set
    int32_t rows_read;  // member rows read from the worker in the last frame
    form_emptied add_emptied, rename_emptied;  // by their last submit: a double click's second click is none
    uint64_t watched[QV_GI_WATCHED];  // as the last tick saw them
};

struct quorvane_instdir_entry;

uint32_t ui_groupinfo_controls(int8_t conv_role, int8_t server_role);
uint32_t ui_groupinfo_member_buttons(int8_t conv_role, int8_t server_role, int8_t member_role);
int8_t   ui_groupinfo_promoted(int8_t member_role);  // the role the role button gives: member to mod to admin to member
// A channel of an instance in the bar: its category and default-channel
// buttons, offered as the instance capability decides for the viewer's roles
// there and on the server. A click on the category sets the next one: none
// (255, or an index the record does not name) to the first, each to the
// next, the last to none; none again when the instance has no categories.
bool     ui_groupinfo_channel_settings(int8_t inst_role, int8_t server_role);
uint8_t  ui_groupinfo_next_category(const quorvane_instdir_entry *inst, uint8_t category);
void     ui_groupinfo_category_label(const quorvane_instdir_entry *inst, uint8_t category, char *out, size_t cap);  // "Category: NAME" or "(none)"

// A person as this device knows them, for a join request: "display name
// (@username)", either alone, or "Member " and the id's first four bytes.
void    ui_groupinfo_person(quorvane_app *app, const uint8_t user[16], char *out, size_t cap);
// Every tick: a change in what the screen draws (the store's members,
// roles and names, a join request, an answer it waits for) draws it again
// while it is shown, with no input needed.
void    ui_groupinfo_poll(quorvane_app *app);
void    ui_groupinfo_enter(quorvane_app *app, int from);
void    ui_groupinfo_draw(quorvane_app *app);
void    ui_groupinfo_gui_layout(quorvane_app *app);
void    ui_groupinfo_submit(quorvane_app *app);  // Enter: the focused area's action
void    ui_groupinfo_escape(quorvane_app *app);  // a pending confirmation goes first
void    ui_groupinfo_release(quorvane_app *app);
