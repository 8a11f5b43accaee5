// Screen 19, instance management, always on the instance selected in the
// bar: the category editor (a toolkit form) and, drawn below it each frame,
// the explicit members with their Role, Kick and Ban buttons, the banned
// with Unban, and the invites with Revoke, each button where the viewer's
// instance capability allows it. One operation is out at a time (the
// conversation list's manage_pending, which the event pump answers and
// which sets manage_reload after a success). UI thread only.
#pragma once

#include "client_community.h"
#include "screen_form.h"

#include <cstddef>
#include <cstdint>

struct quorvane_app;

constexpr size_t QV_INSTMANAGE_FIELD_MAX = 512;  // bytes the category field keeps
constexpr size_t QV_CATEGORIES_MAX = 16;
constexpr size_t QV_CATEGORY_NAME_MAX = 47;      // bytes of one category name
constexpr size_t QV_CATEGORIES_TEXT_MAX = 782;   // bytes of the joined names
constexpr size_t QV_INSTMANAGE_MEMBERS = 256;
constexpr size_t QV_INSTMANAGE_BANNED = 64;
constexpr size_t QV_INSTMANAGE_INVITES = 32;
constexpr size_t QV_INSTMANAGE_NAME = 65;

struct instmanage_screen : form_ids {
    int32_t fetch_pending;     // a fetch is due but there was no worker
    char filled[800];          // the category text last put in the field, and the instances epoch it came from
    uint32_t filled_epoch;
    // the answers as last copied (once per answer; a fetch drops them)
    int32_t members_copied, invites_copied;
    size_t member_count, banned_count, invite_count;
    uint8_t member_ids[QV_INSTMANAGE_MEMBERS][16];
    uint8_t member_roles[QV_INSTMANAGE_MEMBERS];
    char member_names[QV_INSTMANAGE_MEMBERS][QV_INSTMANAGE_NAME];  // found once per copy: a frame walks no conversation
    uint8_t banned[QV_INSTMANAGE_BANNED][16];
    quorvane_invite invites[QV_INSTMANAGE_INVITES];
};

// The category field's text as the server takes it: names between commas,
// blank runs and empty entries skipped, trailing spaces trimmed, each cut to
// 47 bytes on a character boundary, joined by "\n"; at most 16 names and
// 782 bytes (a name that would pass the limit is skipped, later ones still
// taken). OUT holds at least QV_CATEGORIES_TEXT_MAX + 1 bytes; its length.
size_t instmanage_parse_categories(const char *text, char *out, size_t cap);

void ui_instmanage_enter(quorvane_app *app, int from);
void ui_instmanage_draw(quorvane_app *app);
void ui_instmanage_gui_layout(quorvane_app *app);
void ui_instmanage_gui_submit(quorvane_app *app);  // Enter and "Save categories"
void ui_instmanage_escape(quorvane_app *app);      // "Back": the busy flag drops
void ui_instmanage_release(quorvane_app *app);     // at sign-out: the copied lists are forgotten
