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
#include <iterator>

namespace {

// Draw functions that need no status text.
template <void (*F)(quorvane_app *)> void frame(quorvane_app *app, const char *) { F(app); }

// Shorthand for the toolkit flag so the rows stay short; every row in the table carries it except
// the unused one, which has no flags at all.
constexpr uint32_t TK = QV_SF_TOOLKIT;

}  // namespace

// Designated initializers have to name the members in the order quorvane_screen_row declares them.
// Any member left out keeps its default: a null hook, flags 0, and shot_wait 0, the default wait.
// The verify row, for instance, sets only enter, draw and escape. The frame<> wrapper fits a draw
// function that takes just the app into the two-argument draw slot and ignores the status text. A
// new screen needs its number placed before QV_SCR_END and its row placed at that same index.
constexpr quorvane_screen_row quorvane_screens[] = {
    {.screen = QV_SCR_LOGIN, .name = "login", .words = nullptr, .flags = TK | QV_SF_BOXED, .shot_wait = QV_SHOT_ON_ERROR,
     .draw = frame<login_suggest_tick>, .layout = login_gui_place, .submit = login_submit,
     .window = screen_window<&quorvane_app::login>,
     .ids_reset = screen_ids_reset<login_ids, &quorvane_app::login>, .name_field = login_name_field},
    {.screen = QV_SCR_CONNECTING, .name = "connecting", .flags = TK | QV_SF_BOXED | QV_SF_MODAL,
     .draw = modal_connecting_draw, .escape = modal_signing_escape,
     .window = screen_window<&quorvane_app::modal>, .ids_reset = screen_ids_reset<modal_ids, &quorvane_app::modal>},
    // the worker waits one approval poll after every registration: only a
    // wait that outlasts a few polls is the picture of a pending account
    {.screen = QV_SCR_APPROVAL, .name = "approval", .words = "pending", .flags = TK | QV_SF_BOXED | QV_SF_MODAL | QV_SF_PRE_SIGNIN, .shot_wait = 900,
     .draw = modal_approval_draw, .escape = modal_signing_escape,
     .window = screen_window<&quorvane_app::modal>, .ids_reset = screen_ids_reset<modal_ids, &quorvane_app::modal>},
    {.screen = QV_SCR_ROSTER, .name = "roster", .flags = TK | QV_SF_DRAWS_GUI, .shot_wait = 300,
     .draw = frame<ui_roster_draw>, .layout = ui_roster_gui_layout, .submit = ui_roster_gui_submit,
     .escape = ui_roster_escape, .release = ui_roster_release,
     .window = screen_window<&quorvane_app::roster>, .ids_reset = screen_ids_reset<roster_ids, &quorvane_app::roster>,
     .name_field = ui_roster_name_field, .key = roster_dialog_key},
    {.screen = QV_SCR_CHAT, .name = "chat", .words = "emoji stickers react delete-chat", .flags = TK | QV_SF_CONV | QV_SF_IN_CHAT,
     .shot_wait = QV_SHOT_AT_ONCE, .draw = frame<ui_chat_draw>, .escape = ui_chat_escape, .back = ui_chat_back,
     .release = ui_chat_release, .poll = chat_poll, .go = ui_chat_goto, .key = chat_key, .pointer_down = chat_pointer_down,
     .pointer_move = chat_pointer_move, .pointer_up = chat_pointer_up, .wheel = chat_wheel, .hold = chat_hold,
     .tick = chat_tick, .moving = chat_moving},
    {.screen = QV_SCR_VERIFY, .name = "verify", .flags = TK | QV_SF_CONV, .enter = ui_verify_enter, .draw = frame<ui_verify_draw>, .escape = ui_verify_escape},
    {.screen = QV_SCR_SETTINGS, .name = "settings", .words = "settings", .flags = TK, .enter = ui_settings_enter, .draw = frame<ui_settings_draw>,
     .layout = ui_settings_layout, .escape = ui_settings_escape, .release = ui_settings_release,
     .window = screen_window<&quorvane_app::settings>,
     .ids_reset = screen_ids_reset<settings_ids, &quorvane_app::settings>, .pointer_down = ui_settings_pointer_down},
    {.screen = QV_SCR_NEWGROUP, .name = "newgroup", .words = "newgroup", .flags = TK | QV_SF_DRAWS_GUI, .enter = ui_newgroup_enter,
     .draw = frame<ui_newgroup_draw>, .layout = ui_newgroup_gui_layout, .submit = ui_newgroup_submit,
     .escape = ui_newgroup_escape, .release = ui_newgroup_release, .window = screen_window<&quorvane_app::newgroup>,
     .ids_reset = screen_ids_reset<newgroup_ids, &quorvane_app::newgroup>},
    {.screen = QV_SCR_GROUPINFO, .name = "groupinfo", .flags = TK | QV_SF_CONV | QV_SF_DRAWS_GUI, .enter = ui_groupinfo_enter,
     .draw = frame<ui_groupinfo_draw>, .layout = ui_groupinfo_gui_layout, .submit = ui_groupinfo_submit,
     .escape = ui_groupinfo_escape, .release = ui_groupinfo_release, .poll = ui_groupinfo_poll,
     .window = screen_window<&quorvane_app::groupinfo>, .ids_reset = screen_ids_reset<groupinfo_ids, &quorvane_app::groupinfo>},
    {.screen = QV_SCR_CHANNELS, .name = "channels", .words = "channels", .flags = TK | QV_SF_DRAWS_GUI, .enter = ui_channels_enter,
     .draw = frame<ui_channels_draw>, .layout = ui_channels_gui_layout, .escape = ui_channels_escape,
     .release = ui_channels_release,
     .window = screen_window<&quorvane_app::channels>, .ids_reset = screen_ids_reset<channels_ids, &quorvane_app::channels>},
    {.screen = QV_SCR_NEWCHANNEL, .name = "newchannel", .words = "newchannel", .flags = TK | QV_SF_DRAWS_GUI, .enter = ui_newchannel_enter,
     .draw = frame<ui_newchannel_draw>, .layout = ui_newchannel_gui_layout, .submit = ui_newchannel_gui_submit,
     .escape = ui_newchannel_escape,
     .window = screen_window<&quorvane_app::newchannel>, .ids_reset = screen_ids_reset<newchannel_ids, &quorvane_app::newchannel>},
    {.screen = QV_SCR_ADMIN, .name = "admin", .words = "admin admin-users modscope", .flags = TK | QV_SF_DRAWS_GUI, .enter = ui_admin_enter,
     .draw = frame<ui_admin_draw>, .layout = ui_admin_gui_layout, .escape = ui_admin_escape, .go = ui_admin_goto,
     .window = screen_window<&quorvane_app::admin>, .ids_reset = screen_ids_reset<admin_ids, &quorvane_app::admin>},
    {.screen = QV_SCR_KEYCHANGED, .name = "keychanged", .words = "pinchanged", .flags = TK | QV_SF_BOXED | QV_SF_MODAL | QV_SF_PRE_SIGNIN,
     .draw = modal_keychanged_draw, .escape = modal_keychanged_escape, .go = modal_keychanged_goto,
     .window = screen_window<&quorvane_app::modal>, .ids_reset = screen_ids_reset<modal_ids, &quorvane_app::modal>},
    {.screen = QV_SCR_SEARCH, .name = "search", .words = "search", .flags = TK | QV_SF_DRAWS_GUI, .enter = ui_search_enter,
     .draw = frame<ui_search_draw>, .layout = ui_search_gui_layout, .escape = ui_search_escape, .release = ui_search_release,
     .poll = ui_search_poll, .window = screen_window<&quorvane_app::search>, .ids_reset = ui_search_ids_reset},
    {.screen = QV_SCR_GALLERY, .name = "gallery", .words = "gallery", .flags = TK | QV_SF_CONV | QV_SF_IN_CHAT, .enter = ui_gallery_enter,
     .draw = frame<ui_gallery_draw>, .escape = ui_gallery_escape, .go = ui_gallery_goto, .tick = ui_gallery_tick},
    // no screen: draws nothing and takes no toolkit events
    {.screen = QV_SCR_UNUSED, .name = "unused"},
    {.screen = QV_SCR_PROFILE, .name = "profile", .words = "profile", .flags = TK, .enter = ui_profile_enter, .draw = frame<ui_profile_draw>,
     .escape = ui_profile_escape, .release = ui_profile_release, .go = ui_profile_goto},
    {.screen = QV_SCR_DEVICES, .name = "devices", .words = "devices", .flags = TK, .enter = ui_devices_enter, .draw = frame<ui_devices_draw>,
     .escape = ui_devices_escape, .release = ui_devices_release, .go = ui_devices_goto, .busy = ui_devices_busy},
    {.screen = QV_SCR_JOININST, .name = "joininst", .words = "joininstance", .flags = TK | QV_SF_DRAWS_GUI, .enter = ui_joininst_enter,
     .draw = frame<ui_joininst_draw>, .layout = ui_joininst_gui_layout, .submit = ui_joininst_gui_submit,
     .escape = ui_joininst_escape,
     .window = screen_window<&quorvane_app::joininst>, .ids_reset = screen_ids_reset<form_ids, &quorvane_app::joininst>},
    {.screen = QV_SCR_INSTMANAGE, .name = "instmanage", .words = "instmanage", .flags = TK | QV_SF_DRAWS_GUI, .enter = ui_instmanage_enter,
     .draw = frame<ui_instmanage_draw>, .layout = ui_instmanage_gui_layout, .submit = ui_instmanage_gui_submit,
     .escape = ui_instmanage_escape, .release = ui_instmanage_release, .window = screen_window<&quorvane_app::instmanage>,
     .ids_reset = screen_ids_reset<form_ids, &quorvane_app::instmanage>},
    {.screen = QV_SCR_DELACCT, .name = "delacct", .words = "delacct", .flags = TK, .enter = ui_delacct_enter, .draw = frame<ui_delacct_draw>,
     .layout = ui_delacct_gui_layout, .submit = ui_delacct_gui_submit, .escape = ui_delacct_escape,
     .release = ui_delacct_release, .go = ui_delacct_goto,
     .window = screen_window<&quorvane_app::delacct>,
     .ids_reset = screen_ids_reset<delacct_ids, &quorvane_app::delacct>, .busy = ui_delacct_busy},
    {.screen = QV_SCR_CHPASS, .name = "chpass", .words = "chpass", .flags = TK | QV_SF_DRAWS_GUI, .enter = ui_chpass_enter,
     .draw = frame<ui_chpass_draw>, .layout = ui_chpass_gui_layout, .submit = ui_chpass_gui_submit,
     .escape = ui_chpass_escape, .release = ui_chpass_release, .poll = ui_chpass_poll, .window = screen_window<&quorvane_app::chpass>,
     .ids_reset = screen_ids_reset<chpass_ids, &quorvane_app::chpass>},
    {.screen = QV_SCR_KEYSTALE, .name = "keystale", .words = "keystale", .flags = TK | QV_SF_DRAWS_GUI | QV_SF_PRE_SIGNIN,
     .draw = frame<ui_keystale_draw>, .layout = ui_keystale_gui_layout, .submit = ui_keystale_gui_submit,
     .escape = ui_keystale_escape, .release = ui_keystale_release, .poll = ui_keystale_poll, .go = ui_keystale_goto,
     .window = screen_window<&quorvane_app::keystale>, .ids_reset = screen_ids_reset<keystale_ids, &quorvane_app::keystale>},
    {.screen = QV_SCR_BACKUP, .name = "backup", .words = "backup", .flags = TK | QV_SF_DRAWS_GUI, .enter = ui_backup_enter, .draw = frame<ui_backup_draw>,
     .layout = ui_backup_gui_layout, .submit = ui_backup_gui_submit, .escape = ui_backup_escape,
     .poll = ui_backup_poll, .go = ui_backup_goto,
     .window = screen_window<&quorvane_app::backup>, .ids_reset = screen_ids_reset<backup_ids, &quorvane_app::backup>},
    {.screen = QV_SCR_RKSHOW, .name = "rkshow", .words = "rkshow", .flags = TK | QV_SF_DRAWS_GUI, .draw = frame<ui_rkshow_draw>,
     .layout = ui_rkshow_gui_layout, .submit = ui_rkshow_gui_submit, .escape = ui_rkshow_escape,
     .release = ui_rkshow_release, .go = ui_rkshow_goto, .window = screen_window<&quorvane_app::rkshow>, .ids_reset = ui_rkshow_ids_reset},
    {.screen = QV_SCR_RECOVER, .name = "recover", .words = "recover", .flags = TK | QV_SF_DRAWS_GUI | QV_SF_PRE_SIGNIN,
     .draw = frame<ui_recover_draw>, .layout = ui_recover_gui_layout, .submit = ui_recover_gui_submit,
     .escape = ui_recover_escape, .release = ui_recover_release, .poll = ui_recover_poll, .go = ui_recover_goto,
     .window = screen_window<&quorvane_app::recover>, .ids_reset = screen_ids_reset<recover_ids, &quorvane_app::recover>},
    {.screen = QV_SCR_EMAIL, .name = "email", .words = "email", .flags = TK | QV_SF_DRAWS_GUI, .enter = ui_email_enter, .draw = frame<ui_email_draw>,
     .layout = ui_email_gui_layout, .submit = ui_email_gui_submit, .escape = ui_email_escape,
     .release = ui_email_release, .poll = ui_email_poll, .go = ui_email_goto, .window = screen_window<&quorvane_app::email>,
     .ids_reset = screen_ids_reset<email_ids, &quorvane_app::email>},
};
// A missing or extra row stops the build. The enum runs from 0 to 26, so the table must hold
// exactly 27 rows.
static_assert(std::size(quorvane_screens) == QV_SCREEN_COUNT, "one row per screen number");

namespace {

// Being constexpr lets the static_assert below run this loop at compile time. Two swapped rows
// fail it, and so does a row that leaves out .screen, since that keeps its default of -1.
constexpr bool rows_in_screen_order() {
    // Each row's own number must equal its position in the table; the index is cast to int32_t so
    // both sides of the comparison have the same type.
    for (size_t i = 0; i < std::size(quorvane_screens); i++)
        if (quorvane_screens[i].screen != static_cast<int32_t>(i)) return false;
    return true;
}

}  // namespace
// Together with the size check, this guarantees that quorvane_screens[screen] is the row for that
// screen, which is what screen_row and screen_by_word rely on.
static_assert(rows_in_screen_order(), "each row sits at its screen's number");

// Hands back a reference, so callers can read a hook such as .enter straight from the result
// without first checking the number's range.
const quorvane_screen_row &screen_row(int screen) {
    // A function-local static, so the reference stays valid after the call returns. It has screen
    // -1, null words and every hook null, so a caller that tests a hook before calling it does
    // nothing.
    static const quorvane_screen_row none{};
    // Numbers such as -1 or 27 get the empty row. Screen 15 is inside the range and gets its real
    // row, which also has every hook null.
    return screen >= 0 && screen < QV_SCREEN_COUNT ? quorvane_screens[screen] : none;
}

// Searches the screens in table order, so if two rows listed the same word, the lower screen
// number would win.
int screen_by_word(const char *word) {
    // A null or empty word matches nothing and returns -1 before any row is looked at.
    if (!word || !*word) return -1;
    // Measured once so each candidate can be compared by length first; see the match below.
    const size_t n = std::strlen(word);
    for (int i = 0; i < QV_SCREEN_COUNT; i++) {
        // The w && test skips rows whose words are null. The loop ends at the string's terminating
        // NUL.
        for (const char *w = quorvane_screens[i].words; w && *w;) {
            // The current candidate runs up to the next blank or to the end of the string.
            const size_t len = std::strcspn(w, " ");
            // Requiring equal length makes this a whole-word match. Looking for "admin" against
            // "admin-users" compares lengths 5 and 11 and moves on; against the word "admin" it
            // matches and returns 11.
            if (len == n && !std::strncmp(w, word, n)) return i;
            // Steps past the word and then over any run of blanks, so repeated spaces between
            // words do no harm.
            w += len;
            while (*w == ' ') w++;
        }
    }
    // No row lists the word.
    return -1;
}

// Runs the entry resets right away, even when the screen is already current: for example, opening
// chat while on chat runs its enter with from equal to 4.
void app_screen_open(quorvane_app *app, int screen) {
    // A null app is ignored, and nothing changes.
    if (!app) return;
    // Read before the assignment below so that enter is told which screen was showing.
    const int from = app->screen;
    // An out-of-range number is stored as it is; its row is the empty one, so no enter runs for
    // it.
    app->screen = screen;
    // Marking the screen as entered here means a later app_screen_settle finds nothing changed and
    // does not run enter a second time.
    app->entered_screen = screen;
    // The enter hook is looked up and called only when the row has one.
    if (const auto enter = screen_row(screen).enter) enter(app, from);
    // Requests a frame so the new screen is drawn.
    app->redraw = 1;
}

// For changes made by assigning app->screen directly. However many assignments happened since the
// last call, enter runs once, and only for the screen that is current now.
void app_screen_settle(quorvane_app *app) {
    // A null app does nothing, and so does a screen that is already entered. This makes repeated
    // calls cheap.
    if (!app || app->screen == app->entered_screen) return;
    // FROM is the last screen that was entered, not the value app->screen held just before. For
    // example, assignments 3 → 4 → 5 between two settles give enter(app, 3) for screen 5, and
    // screen 4's enter never runs.
    const int from = app->entered_screen;
    // Recorded before enter runs. If that enter assigns yet another screen, entered_screen still
    // differs from app->screen, so the next settle enters that screen too.
    app->entered_screen = app->screen;
    // Uses the screen current at this moment; the enter hook runs only when the row has one.
    if (const auto enter = screen_row(app->screen).enter) enter(app, from);
}
