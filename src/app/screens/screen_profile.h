// Screen 16, a member's profile: name with role and own-user marks, a short
// id, and, opened for a conversation, the peer's about text and online
// state and the moderation the viewer's roles allow there (mute, unmute,
// role, removal with one of five choices of how much of their history
// goes). Drawn by the kit each frame. quorvane_app_open_profile (app.h)
// opens it; its row in the screen table names the functions below.
#pragma once

#include <cstdint>

struct quorvane_app;

constexpr int QV_PROFILE_PURGE_CHOICES = 5;

struct profile_screen {
    uint8_t profile_user[16], profile_conv[16];
    int32_t profile_has_conv;                  // profile_conv names the conversation it was opened for
    int32_t profile_open;                      // cleared: the screen goes back
    int32_t profile_confirm;                   // the removal choices show
};

// What the viewer may do to a member: roles as the conversation's (0
// member, 1 admin, 2 moderator; TARGET_ROLE -1 not a member) and the
// server's. The role button's label and the role it sets, when offered.
struct profile_moderation {
    bool offered;
    bool role_button;
    const char *role_label;
    int role_sets;
};
profile_moderation profile_moderation_for(bool self, int viewer_role, int server_role, int target_role);
// The removal choice I (0-4): its label; its purge code is I.
const char *profile_purge_label(int i);

// A member's profile (a member row, a direct chat's header, a sender's
// name): CONV_ID, 16 bytes or null, the conversation it is opened for,
// whose moderation it then offers.
void quorvane_app_open_profile(quorvane_app *app, const uint8_t user_id[16], const uint8_t *conv_id);
void ui_profile_enter(quorvane_app *app, int from);
void ui_profile_draw(quorvane_app *app);
void ui_profile_escape(quorvane_app *app);
void ui_profile_release(quorvane_app *app);
int ui_profile_goto(quorvane_app *app, const char *word);   // the own profile, for no conversation
