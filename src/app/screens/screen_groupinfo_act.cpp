// The group information's actions and its poll: a member added by name
// (looked up first; the poll takes the answer), the conversation renamed, a
// member removed with what they wrote, and the auto-join roles applied from
// the server's user list (a member sync, whose list the poll takes). The
// poll also draws the screen again when what it shows changed on the
// worker's side. UI thread only; every worker call copies under its lock or
// queues, so nothing waits.
#include "screen_groupinfo.h"

#include "app.h"
#include "client_authed.h"
#include "quorvane_crypto.h"
#include "screen_newchannel.h"
#include "screen_roster.h"
#include "worker.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

namespace {

constexpr size_t SYNC_USERS_MAX = 200;      // accounts one member sync reads
constexpr uint64_t DAY_MS = 86400000ull;

// Whether USER is among CONV's members as the store holds them.
bool has_member(quorvane_app *app, const uint8_t conv[16], const uint8_t user[16]) {
    char name[QV_USERNAME_MAX + 1];
    return quorvane_worker_conv_member_name(app->worker, conv, user, name, sizeof name) >= 0;
}

void member_found(quorvane_app *app) {
    groupinfo_screen &gi = app->groupinfo;
    if (!gi.gi_lookup) return;
    quorvane_prekey_reply reply{};
    if (quorvane_worker_take_prekeys_for(app->worker, gi.gi_pending, nullptr, &reply) != 1) return;
    if (!reply.complete) {
        ui_member_unknown(app, gi.gi_pending);
    } else if (has_member(app, gi.gi_conv, reply.user_id)) {
        // adding someone already in would change nothing but the key everyone holds
        char text[QV_STATUS_MAX + 1];
        std::snprintf(text, sizeof text, "%s is already a member.", gi.gi_pending);
        set_status(app, QV_ST_ERROR, text);
    } else {
        quorvane_member m{};
        quorvane_cs_peer_from_prekeys(&m, &reply);
        if (quorvane_worker_group_add(app->worker, gi.gi_conv, &m) != 0)
            set_status(app, QV_ST_ERROR, "Could not add the member.");
        else
            set_status(app, QV_ST_SUCCESS, "Member added.");
    }
    gi.gi_pending[0] = '\0';
    gi.gi_lookup = 0;
    app->redraw = 1;
}

// The open channel's auto-join roles as the worker last read them: the
// mask, or 0 when they are not loaded for this channel.
uint32_t open_auto_roles(quorvane_app *app) {
    uint8_t id[16];
    uint32_t mask = 0;
    if (quorvane_worker_auto_roles_read(app->worker, id, &mask) != 1 || std::memcmp(id, app->conv_id, 16)) return 0;
    return mask;
}

void member_sync_step(quorvane_app *app) {
    groupinfo_screen &gi = app->groupinfo;
    if (!gi.gi_sync_running || quorvane_worker_admin_ready(app->worker) != 1) return;
    gi.gi_sync_running = 0;
    app->redraw = 1;
    auto accounts = std::make_unique<quorvane_admin_entry[]>(SYNC_USERS_MAX);
    const size_t n = quorvane_worker_admin_pending_copy(app->worker, accounts.get(), SYNC_USERS_MAX);
    // the reconcile step reads each account as its id and role byte
    auto users = std::make_unique<uint8_t[]>(SYNC_USERS_MAX * 17);
    for (size_t i = 0; i < n; i++) {
        std::memcpy(&users[i * 17], accounts[i].user_id, 16);
        users[i * 17 + 16] = accounts[i].role;
    }
    size_t to_add = 0;
    const int rc = quorvane_worker_autoroles_reconcile_step(app->worker, gi.gi_conv, open_auto_roles(app), users.get(), n, &to_add);
    if (rc < 0) return set_status(app, QV_ST_ERROR, "Member sync failed.");
    char text[QV_STATUS_MAX + 1];
    std::snprintf(text, sizeof text, "%s%zu role-holder%s to add.", rc == 1 ? "Removed a member; sync again if more. " : "", to_add,
                  to_add == 1 ? "" : "s");
    set_status(app, to_add == 0 ? QV_ST_SUCCESS : QV_ST_PROGRESS, text);
}

}  // namespace

/* ---- the actions ---- */

void quorvane_app_groupinfo_add(quorvane_app *app) {
    if (!app || !app->worker || !app->conv_open) return;
    groupinfo_screen &gi = app->groupinfo;
    char name[QV_USERNAME_MAX + 1];
    if (!ui_member_name(app, gi.gi_add, name)) return;
    if (gi.gi_lookup) return set_status(app, QV_ST_PROGRESS, "Still looking someone up — one moment.");
    if (ui_member_is_self(app, name)) return set_status(app, QV_ST_ERROR, "You are already in the group.");
    std::memcpy(gi.gi_conv, app->conv_id, sizeof gi.gi_conv);
    ui_member_look_up(app, name, gi.gi_add, gi.gi_pending, &gi.gi_lookup);
}

void quorvane_app_groupinfo_rename(quorvane_app *app) {
    if (!app || !app->worker || !app->conv_open) return;
    groupinfo_screen &gi = app->groupinfo;
    const size_t len = std::strlen(gi.gi_rename);
    if (!len) return set_status(app, QV_ST_ERROR, "Enter a new name.");
    if (len > QV_GROUP_NAME_MAX) return set_status(app, QV_ST_ERROR, "That name is too long.");
    if (quorvane_worker_set_group_name(app->worker, app->conv_id, gi.gi_rename) != 0) return set_status(app, QV_ST_ERROR, "Not connected.");
    char listing[QV_GROUP_NAME_MAX + 1];
    if (quorvane_worker_channel_is_listed(app->worker, app->conv_id) == 1 && ui_channel_listing_name(gi.gi_rename, listing))
        (void)quorvane_worker_channel_set_listing(app->worker, app->conv_id, listing);
    (void)quorvane_worker_send_system(app->worker, app->conv_id, "The conversation was renamed.");
    set_status(app, QV_ST_PROGRESS, "Renamed — it updates on the next sync.");
    gi.gi_rename[0] = '\0';
    gi.gi_rename_open = 0;
}

int quorvane_app_kick(quorvane_app *app, const uint8_t conv_id[16], const uint8_t user_id[16], int purge) {
    // Only the four windows the screen offers: an unknown code once meant
    // "everything they ever wrote", the one choice that cannot be undone.
    static const uint64_t window_ms[] = {0, DAY_MS, 7 * DAY_MS, 30 * DAY_MS};
    if (!app || !app->worker || !conv_id || !user_id || purge < 0 || purge > 4) return -1;
    if (quorvane_worker_group_remove(app->worker, conv_id, user_id) != 0) return -1;
    (void)quorvane_worker_send_system(app->worker, conv_id, "A member was removed.");
    if (purge == 0) return 0;
    uint64_t since = 0;
    if (purge < 4) {
        const uint64_t now_ms = static_cast<uint64_t>(std::time(nullptr)) * 1000u;
        since = now_ms > window_ms[purge] ? now_ms - window_ms[purge] : 0;
    }
    return quorvane_worker_purge_messages(app->worker, conv_id, user_id, since) == 0 ? 0 : -1;
}

void quorvane_app_groupinfo_sync(quorvane_app *app) {
    if (!app || !app->worker || !app->conv_open) return;
    groupinfo_screen &gi = app->groupinfo;
    if (app->self_role != 1) return set_status(app, QV_ST_ERROR, "Syncing members needs an account admin.");
    const uint32_t mask = open_auto_roles(app);
    gi.gi_roles_loaded = mask != 0 || gi.gi_roles_loaded;
    gi.gi_roles_present = mask != 0;
    if (!mask) return set_status(app, QV_ST_PROGRESS, "No auto-join roles set for this channel.");
    if (gi.gi_sync_running) return set_status(app, QV_ST_PROGRESS, "Already syncing — one moment.");
    if (quorvane_worker_admin_list_users(app->worker) != 0) return set_status(app, QV_ST_ERROR, "Not connected.");
    std::memcpy(gi.gi_conv, app->conv_id, sizeof gi.gi_conv);
    gi.gi_sync_running = 1;
    set_status(app, QV_ST_PROGRESS, "Syncing members…");
}

/* ---- the poll ---- */

void ui_groupinfo_poll(quorvane_app *app) {
    if (!app->worker) return;
    member_found(app);
    member_sync_step(app);
    if (app->screen != QV_SCR_GROUPINFO) return;
    ui_instbar_sync(app);  // a channel's settings show the instance's categories
    groupinfo_screen &gi = app->groupinfo;
    quorvane_worker *w = app->worker;
    const uint64_t now[QV_GI_WATCHED] = {quorvane_worker_store_stamp(w),
                                         quorvane_worker_joins_epoch(w),
                                         quorvane_worker_channel_join_reqs_answers(w),
                                         quorvane_worker_roles_epoch(w),
                                         static_cast<uint64_t>(quorvane_worker_retention_ready(w)),
                                         static_cast<uint64_t>(quorvane_worker_auto_roles_ready(w))};
    if (std::memcmp(now, gi.watched, sizeof now) == 0) return;
    std::memcpy(gi.watched, now, sizeof now);
    app->redraw = 1;
}
