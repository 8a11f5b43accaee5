// Screen 7, new group. Entering it starts an empty group: no name, no members, no look-up.
// Its row in the screen table names the functions below.
#pragma once

#include "client_seal.h"  // quorvane_member

#include <cstdint>

struct quorvane_app;

constexpr int    QV_GROUP_MEMBERS_MAX = 63;   // a new group's members beside ourselves
constexpr size_t QV_MEMBER_NAME_MAX = 32;     // bytes of a username typed to add
constexpr size_t QV_GROUP_NAME_MAX = 63;

struct newgroup_screen {
    char ng_name[QV_GROUP_NAME_MAX + 2], ng_add[QV_MEMBER_NAME_MAX + 1];
    char ng_names[QV_GROUP_MEMBERS_MAX][QV_MEMBER_NAME_MAX + 1];
    quorvane_member ng_members[QV_GROUP_MEMBERS_MAX];
    int32_t ng_count, ng_lookup;
    char ng_pending[QV_MEMBER_NAME_MAX + 1];
};

void ui_newgroup_enter(quorvane_app *app, int from);
void ui_newgroup_draw(quorvane_app *app);
void ui_newgroup_escape(quorvane_app *app);
void ui_newgroup_release(quorvane_app *app);
