// Screen 7, new group: a name, members added by username one at a time
// (each looked up by the worker before it joins the list), removed again,
// and "Create group". Two toolkit text areas hold what is typed; the rest
// is drawn in immediate mode over the toolkit's window. Entering it starts
// an empty group: no name, no members, no look-up.
#pragma once

#include "client_seal.h"  // quorvane_member
#include "quorvane_text.h"  // QV_USERNAME_MAX
#include "screen_form.h"
#include "ui_textfield.h"

#include <cstdint>

struct quorvane_app;

constexpr int    QV_GROUP_MEMBERS_MAX = 63;   // a new group's members beside ourselves
constexpr size_t QV_MEMBER_NAME_MAX = 32;     // bytes of a username a member is looked up by
constexpr size_t QV_GROUP_NAME_MAX = 63;

struct newgroup_ids {  // toolkit ids: -1 while absent
    int32_t win, name_area, member_area;
};

struct newgroup_screen : newgroup_ids {
    // The typed member's name is kept whole, as long as a field holds: a
    // name longer than a username is refused, never cut into someone else's.
    char ng_name[QV_GROUP_NAME_MAX + 2], ng_add[UI_TEXTFIELD_SIZE];
    char ng_names[QV_GROUP_MEMBERS_MAX][QV_MEMBER_NAME_MAX + 1];
    quorvane_member ng_members[QV_GROUP_MEMBERS_MAX];
    int32_t ng_count, ng_lookup;
    char ng_pending[QV_MEMBER_NAME_MAX + 1];
    form_emptied ng_emptied;  // by the last Add: a double click's second click is no Add
};

void    ui_newgroup_enter(quorvane_app *app, int from);
void    ui_newgroup_draw(quorvane_app *app);
void    ui_newgroup_gui_layout(quorvane_app *app);
void    ui_newgroup_submit(quorvane_app *app);   // Enter: adds the typed member, from the name moves to the member
void    ui_newgroup_gui_add(quorvane_app *app);  // the member area's name looked up to join the list
void    ui_newgroup_create(quorvane_app *app);   // nothing with no member or while a look-up runs
void    ui_newgroup_escape(quorvane_app *app);
void    ui_newgroup_poll(quorvane_app *app);     // every tick: a member's look-up answered joins the list, or is refused
void    ui_newgroup_release(quorvane_app *app);

// The actions, which report through the status line and do nothing without
// a worker: the name in ng_add looked up to join the members (refused
// empty, not a username, ourselves, already added, the group full, or
// while a look-up runs; the poll takes the answer), and the group made of
// the members, named ng_name (or "Group") and opened.
void quorvane_app_newgroup_add(quorvane_app *app);
void quorvane_app_newgroup_create(quorvane_app *app);

/* ---- members typed by name (the new group's, the group information's) ---- */
// TYPED as the username it is, whole and folded into FOLDED; a longer text
// is refused, never cut: its first 32 bytes can be someone else's name.
// False with the refusal in the status line.
bool ui_member_name(quorvane_app *app, const char *typed, char folded[QV_USERNAME_MAX + 1]);
bool ui_member_is_self(const quorvane_app *app, const char *name);  // NAME (folded) is the signed-in account's
// Asks for the prekeys of NAME (folded), remembered in PENDING with FLAG
// set; the asking screen's poll finishes the look-up. FIELD, what was
// typed, empties.
void ui_member_look_up(quorvane_app *app, const char *name, char *field, char *pending, int32_t *flag);
void ui_member_unknown(quorvane_app *app, const char *name);  // "No such user: NAME"
