// Screen 7, new group: a name, members added by username one at a time
// (each looked up by the worker before it joins the list), removed again,
// and "Create group". Two toolkit text areas hold what is typed; the rest
// is drawn in immediate mode over the toolkit's window. Entering it starts
// an empty group: no name, no members, no look-up.
#pragma once

#include "client_seal.h"  // quorvane_member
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
void    ui_newgroup_release(quorvane_app *app);
