// The screen table. A row's functions live in the screen's own file pair;
// a null function is a step the screen does not have.
#include "screens.h"

#include "app.h"
#include "screen_admin.h"
#include "screen_backup.h"
#include "screen_channels.h"
#include "screen_chpass.h"
#include "screen_delacct.h"
#include "screen_devices.h"
#include "screen_email.h"
#include "screen_gallery.h"
#include "screen_groupinfo.h"
#include "screen_instmanage.h"
#include "screen_joininst.h"
#include "screen_keystale.h"
#include "screen_modal.h"
#include "screen_newchannel.h"
#include "screen_newgroup.h"
#include "screen_profile.h"
#include "screen_recover.h"
#include "screen_rkshow.h"
#include "screen_roster.h"
#include "screen_search.h"
#include "screen_settings.h"
#include "screen_verify.h"
#include "ui_chat.h"

#include <cstring>

namespace {

// Draw functions that need no status text.
template <void (*F)(quorvane_app *)> void frame(quorvane_app *app, const char *) { F(app); }

constexpr uint32_t TK = QV_SF_TOOLKIT;

}  // namespace

const quorvane_screen_row quorvane_screens[QV_SCREEN_COUNT] = {
    // 0
    {.name = "login", .words = nullptr, .flags = TK | QV_SF_BOXED, .shot_wait = QV_SHOT_ON_ERROR,
     .draw = frame<login_suggest_tick>, .layout = login_gui_place, .submit = login_submit,
     .window = login_window, .ids_reset = login_ids_reset},
    // 1
    {.name = "connecting", .flags = TK | QV_SF_BOXED | QV_SF_MODAL,
     .draw = modal_connecting_draw, .escape = modal_signing_escape, .window = modal_window, .ids_reset = modal_ids_reset},
    // 2 (the worker waits one approval poll after every registration: only a
    // wait that outlasts a few polls is the picture of a pending account)
    {.name = "approval", .words = "pending", .flags = TK | QV_SF_BOXED | QV_SF_MODAL | QV_SF_PRE_SIGNIN, .shot_wait = 900,
     .draw = modal_approval_draw, .escape = modal_signing_escape, .window = modal_window, .ids_reset = modal_ids_reset},
    // 3
    {.name = "roster", .flags = TK | QV_SF_DRAWS_GUI, .shot_wait = 300,
     .draw = frame<ui_roster_draw>, .layout = ui_roster_gui_layout, .submit = ui_roster_gui_submit,
     .escape = ui_roster_escape, .release = ui_roster_release, .window = ui_roster_window, .ids_reset = ui_roster_ids_reset},
    // 4
    {.name = "chat", .words = "emoji stickers react delete-chat", .flags = TK | QV_SF_CONV | QV_SF_OWN_KEYS | QV_SF_IN_CHAT,
     .shot_wait = QV_SHOT_AT_ONCE, .draw = frame<ui_chat_draw>, .escape = ui_chat_escape, .back = ui_chat_back,
     .release = ui_chat_release, .go = ui_chat_goto},
    // 5
    {.name = "verify", .flags = TK | QV_SF_CONV, .draw = frame<ui_verify_draw>, .escape = ui_verify_escape},
    // 6
    {.name = "settings", .words = "settings", .flags = TK, .enter = ui_settings_enter, .draw = frame<ui_settings_draw>,
     .escape = ui_settings_escape},
    // 7
    {.name = "newgroup", .words = "newgroup", .flags = TK, .enter = ui_newgroup_enter, .draw = frame<ui_newgroup_draw>,
     .escape = ui_newgroup_escape, .release = ui_newgroup_release},
    // 8
    {.name = "groupinfo", .flags = TK | QV_SF_CONV | QV_SF_OWN_KEYS, .enter = ui_groupinfo_enter,
     .draw = frame<ui_groupinfo_draw>, .escape = ui_groupinfo_escape, .release = ui_groupinfo_release},
    // 9
    {.name = "channels", .words = "channels", .flags = TK, .enter = ui_channels_enter, .draw = frame<ui_channels_draw>,
     .escape = ui_channels_escape},
    // 10
    {.name = "newchannel", .words = "newchannel", .flags = TK, .enter = ui_newchannel_enter,
     .draw = frame<ui_newchannel_draw>, .escape = ui_newchannel_escape},
    // 11
    {.name = "admin", .words = "admin admin-users modscope", .flags = TK, .enter = ui_admin_enter,
     .draw = frame<ui_admin_draw>, .escape = ui_admin_escape, .go = ui_admin_goto},
    // 12
    {.name = "keychanged", .words = "pinchanged", .flags = TK | QV_SF_BOXED | QV_SF_MODAL | QV_SF_PRE_SIGNIN,
     .draw = modal_keychanged_draw, .escape = modal_keychanged_escape, .go = modal_keychanged_goto, .window = modal_window,
     .ids_reset = modal_ids_reset},
    // 13
    {.name = "search", .words = "search", .flags = TK | QV_SF_DRAWS_GUI, .enter = ui_search_enter,
     .draw = frame<ui_search_draw>, .layout = ui_search_gui_layout, .escape = ui_search_escape, .release = ui_search_release,
     .window = ui_search_window, .ids_reset = ui_search_ids_reset},
    // 14
    {.name = "gallery", .words = "gallery", .flags = TK | QV_SF_CONV | QV_SF_IN_CHAT, .draw = frame<ui_gallery_draw>,
     .escape = ui_gallery_escape, .go = ui_gallery_goto},
    // 15: no screen; draws nothing and takes no toolkit events
    {.name = "unused"},
    // 16
    {.name = "profile", .flags = TK | QV_SF_CONV, .enter = ui_profile_enter, .draw = frame<ui_profile_draw>,
     .escape = ui_profile_escape},
    // 17
    {.name = "devices", .words = "devices", .flags = TK, .draw = frame<ui_devices_draw>, .escape = ui_devices_escape,
     .go = ui_devices_goto},
    // 18
    {.name = "joininst", .words = "joininstance", .flags = TK, .draw = frame<ui_joininst_draw>,
     .escape = ui_joininst_escape, .go = ui_joininst_goto},
    // 19
    {.name = "instmanage", .words = "instmanage", .flags = TK, .draw = frame<ui_instmanage_draw>,
     .escape = ui_instmanage_escape, .go = ui_instmanage_goto},
    // 20
    {.name = "delacct", .words = "delacct", .flags = TK, .draw = frame<ui_delacct_draw>, .escape = ui_delacct_escape,
     .go = ui_delacct_goto},
    // 21
    {.name = "chpass", .words = "chpass", .flags = TK, .draw = frame<ui_chpass_draw>, .escape = ui_chpass_escape,
     .go = ui_chpass_goto},
    // 22
    {.name = "keystale", .words = "keystale", .flags = TK | QV_SF_PRE_SIGNIN, .escape = ui_keystale_escape,
     .go = ui_keystale_goto},
    // 23
    {.name = "backup", .words = "backup", .flags = TK, .draw = frame<ui_backup_draw>, .escape = ui_backup_escape,
     .go = ui_backup_goto},
    // 24
    {.name = "rkshow", .words = "rkshow", .flags = TK, .draw = frame<ui_rkshow_draw>, .escape = ui_rkshow_escape},
    // 25
    {.name = "recover", .words = "recover", .flags = TK | QV_SF_PRE_SIGNIN, .escape = ui_recover_escape,
     .go = ui_recover_goto},
    // 26
    {.name = "email", .words = "email", .flags = TK, .escape = ui_email_escape},
};
static_assert(sizeof quorvane_screens / sizeof quorvane_screens[0] == 27, "one row per screen number 0 to 26");

const quorvane_screen_row &screen_row(int screen) {
    static const quorvane_screen_row none{};
    return screen >= 0 && screen < QV_SCREEN_COUNT ? quorvane_screens[screen] : none;
}

int screen_by_word(const char *word) {
    if (!word || !*word) return -1;
    const size_t n = std::strlen(word);
    for (int i = 0; i < QV_SCREEN_COUNT; i++) {
        for (const char *w = quorvane_screens[i].words; w && *w;) {
            const size_t len = std::strcspn(w, " ");
            if (len == n && !std::strncmp(w, word, n)) return i;
            w += len;
            while (*w == ' ') w++;
        }
    }
    return -1;
}

void app_screen_open(quorvane_app *app, int screen) {
    if (!app) return;
    const int from = app->screen;
    app->screen = screen;
    app->entered_screen = screen;
    if (const auto enter = screen_row(screen).enter) enter(app, from);
    app->redraw = 1;
}

void app_screen_settle(quorvane_app *app) {
    if (!app || app->screen == app->entered_screen) return;
    const int from = app->entered_screen;
    app->entered_screen = app->screen;
    if (const auto enter = screen_row(app->screen).enter) enter(app, from);
}
