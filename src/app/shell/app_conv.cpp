// Conversation, group and channel actions, the unread table, and the event
// pump that finishes what they started once the worker has an answer. All
// on the UI thread; every worker call here copies under the worker's lock or
// queues a command, so nothing waits.
#include "app.h"
#include "screen_roster.h"

#include "client_authed.h"
#include "quorvane_bundle.h"
#include "quorvane_crypto.h"
#include "quorvane_text.h"
#include "worker.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

bool same_id(const uint8_t a[16], const uint8_t b[16]) { return std::memcmp(a, b, 16) == 0; }

// Held and not forgotten: one look-up, not a walk over every conversation
// at every tick. Without a store nothing counts as gone.
bool conv_held(quorvane_worker *w, const uint8_t id[16]) { return quorvane_worker_conv_hidden(w, id) == 0; }

void end_dm_start(quorvane_app *app) {
    app->roster.dm_pending = 0;
    quorvane_cleanse(app->roster.dm_key, sizeof app->roster.dm_key);
}

// The chat this record created with USER, while the worker may not have
// applied the creation yet (it finds no chat with them until it has): held
// already, or queued within the start's own time limit. A creation the
// worker never applied is forgotten then, not opened for ever.
bool made_dm_with(quorvane_app *app, const uint8_t user[16]) {
    if (!app->roster.dm_made || !same_id(user, app->roster.dm_made_user)) return false;
    if (conv_held(app->worker, app->roster.dm_made_conv) || app->now - app->roster.dm_made_at <= QV_DM_START_WAIT) return true;
    app->roster.dm_made = 0;
    return false;
}

// Whether the folded username NAME is the signed-in account's.
bool is_self(const quorvane_app *app, const char *name) {
    char self[QV_USERNAME_MAX + 1];
    return quorvane_username_fold(ui_textfield_text(&app->login.f_user), self, sizeof self) && !std::strcmp(name, self);
}

// The name typed to add, as the username it is: whole and folded into
// FOLDED. A longer text is refused, never cut: its first 32 bytes can be
// someone else's name. False with the refusal in the status line.
bool member_name(quorvane_app *app, const char *typed, char folded[QV_USERNAME_MAX + 1]) {
    if (!typed[0]) return set_status(app, QV_ST_ERROR, "Enter a username to add."), false;
    if (app_name_has_break(typed)) return set_status(app, QV_ST_ERROR, QV_NAME_BREAK), false;
    if (std::strlen(typed) > QV_USERNAME_MAX || !quorvane_username_fold(typed, folded, QV_USERNAME_MAX + 1))
        return set_status(app, QV_ST_ERROR, QV_NAME_BAD), false;
    return true;
}

// Asks for the prekeys of NAME (folded), remembered as PENDING; the pump
// finishes the look-up when they come. FIELD, what was typed, empties.
void start_lookup(quorvane_app *app, const char *name, char *field, char *pending, int32_t *flag) {
    std::snprintf(pending, QV_MEMBER_NAME_MAX + 1, "%s", name);
    if (quorvane_worker_request_prekeys(app->worker, pending) != 0) {
        pending[0] = '\0';
        return set_status(app, QV_ST_ERROR, "Not connected.");
    }
    *flag = 1;
    set_status(app, QV_ST_PROGRESS, "Looking that user up…");
    field[0] = '\0';
}

// NAME as the directory would list it: cut to 63 bytes on a character
// boundary and accepted by the listing rule.
bool listing_name(const char *name, char out[QV_GROUP_NAME_MAX + 1]) {
    quorvane_copy_cstr(out, QV_GROUP_NAME_MAX + 1, name);
    return quorvane_listing_name_valid(out, std::strlen(out)) == 1;
}

/* ---- the pump's steps ---- */

void no_such_user(quorvane_app *app, const char *name) {
    char text[QV_STATUS_MAX + 1];
    std::snprintf(text, sizeof text, "No such user: %s", name);
    set_status(app, QV_ST_ERROR, text);
}

void restore_step(quorvane_app *app) {
    if (!app->signed_in || app->chat.restore_state == 2) return;
    if (app->chat.restore_state == 0) {
        int flag = 0;
        size_t n = 0;
        auto *drafts = static_cast<quorvane_ms_draft *>(std::calloc(QV_MS_SESSION_DRAFTS, sizeof(quorvane_ms_draft)));
        const int rc = quorvane_worker_load_session(app->worker, &flag, app->chat.restore_conv, &app->chat.restore_scroll, app->chat.restore_text,
                                                    sizeof app->chat.restore_text, drafts, drafts ? QV_MS_SESSION_DRAFTS : 0, &n);
        if (rc == 0 && drafts) chat_drafts_take(app, drafts, n);
        if (drafts) quorvane_cleanse(drafts, QV_MS_SESSION_DRAFTS * sizeof(quorvane_ms_draft));
        std::free(drafts);
        if (rc != 0 || !flag) {
            app->chat.restore_state = 2;
            quorvane_cleanse(app->chat.restore_text, sizeof app->chat.restore_text);
            return;
        }
        app->chat.restore_state = 1;
        app->chat.restore_deadline = app->now + QV_RESTORE_WAIT;
        return;
    }
    if (app->screen == QV_SCR_ROSTER && !app->chat.restore_hold && conv_held(app->worker, app->chat.restore_conv)) {
        char title[65] = {};
        if (quorvane_worker_conv_display(app->worker, app->chat.restore_conv, title, sizeof title) != 0) title[0] = '\0';
        quorvane_app_open_conv(app, app->chat.restore_conv, title);
        app->chat.chat_scroll = static_cast<float>(app->chat.restore_scroll);
        ui_composer_set_text(&app->chat.composer, app->chat.restore_text);
        app->redraw = 1;
        app->chat.restore_state = 2;
    } else if (app->now > app->chat.restore_deadline) {
        // not opened in time (another screen, a slow list): its draft waits
        // with the others for its conversation, and was wiped before
        quorvane_ms_draft d{};
        std::memcpy(d.conv_id, app->chat.restore_conv, 16);
        quorvane_copy_cstr(d.text, sizeof d.text, app->chat.restore_text);
        chat_drafts_take(app, &d, 1);
        quorvane_cleanse(&d, sizeof d);
        app->chat.restore_state = 2;
    }
    // the draft is the user's text: it stays only until it is back in the composer
    if (app->chat.restore_state == 2) quorvane_cleanse(app->chat.restore_text, sizeof app->chat.restore_text);
}

void conv_gone_step(quorvane_app *app) {
    if (!app->conv_open) return;
    // a conversation just created is queued, not yet stored: only one that
    // was there and went counts as gone
    if (conv_held(app->worker, app->conv_id)) {
        app->conv_seen = 1;
        return;
    }
    if (!app->conv_seen) return;
    app->conv_open = 0;
    if (screen_row(app->screen).flags & QV_SF_CONV) app->screen = QV_SCR_ROSTER;
    app->redraw = 1;
}

// The started chat, opened, unless the user went on meanwhile to another
// conversation and is writing there: opening empties the composer, so the
// draft would be gone. The new chat then waits in the list.
void open_started(quorvane_app *app, const uint8_t conv[16]) {
    if (app->screen == QV_SCR_CHAT && app->conv_open && !same_id(app->conv_id, conv) && !ui_composer_empty(&app->chat.composer)) {
        char text[QV_STATUS_MAX + 1];
        std::snprintf(text, sizeof text, "The chat with %s is ready in the list.", app->roster.dm_title);
        set_status(app, QV_ST_SUCCESS, text);
        return;
    }
    quorvane_app_open_conv(app, conv, app->roster.dm_title);
}

void dm_start_step(quorvane_app *app) {
    if (!app->roster.dm_pending) return;
    if (app->now - app->roster.dm_since > QV_DM_START_WAIT) {
        end_dm_start(app);
        set_status(app, QV_ST_ERROR, "No answer from the server — try again.");
        return;
    }
    // only the answer to this start: one to a start that ran out of time
    // may come now and name someone else
    quorvane_prekey_reply reply{};
    if (quorvane_worker_take_prekeys_for(app->worker, app->roster.dm_by_id ? nullptr : app->roster.dm_title,
                                         app->roster.dm_by_id ? app->roster.dm_ask_id : nullptr, &reply) != 1)
        return;
    if (!reply.complete) {
        no_such_user(app, app->roster.dm_title);
    } else {
        uint8_t conv[16];
        if (quorvane_worker_find_dm(app->worker, reply.user_id, conv) == 1) {
            (void)quorvane_worker_label_if_unnamed(app->worker, conv, app->roster.dm_title);
            open_started(app, conv);
        } else if (made_dm_with(app, reply.user_id)) {
            open_started(app, app->roster.dm_made_conv);
        } else {
            quorvane_member peer{};
            quorvane_cs_peer_from_prekeys(&peer, &reply);
            if (quorvane_worker_create_conv(app->worker, app->roster.dm_conv, app->roster.dm_key, &peer, 1) != 0) {
                set_status(app, QV_ST_ERROR, "Could not start the chat.");
            } else {
                (void)quorvane_worker_set_conv_label(app->worker, app->roster.dm_conv, app->roster.dm_title);
                (void)quorvane_worker_set_peer(app->worker, app->roster.dm_conv, reply.user_id, reply.identity);
                app->roster.dm_made = 1;
                app->roster.dm_made_at = app->now;
                std::memcpy(app->roster.dm_made_user, reply.user_id, sizeof app->roster.dm_made_user);
                std::memcpy(app->roster.dm_made_conv, app->roster.dm_conv, sizeof app->roster.dm_made_conv);
                open_started(app, app->roster.dm_conv);
            }
        }
    }
    end_dm_start(app);
    app->redraw = 1;
}

void newgroup_found_step(quorvane_app *app) {
    if (!app->newgroup.ng_lookup) return;
    quorvane_prekey_reply reply{};
    if (quorvane_worker_take_prekeys_for(app->worker, app->newgroup.ng_pending, nullptr, &reply) != 1) return;
    if (!reply.complete) {
        no_such_user(app, app->newgroup.ng_pending);
    } else if (app->newgroup.ng_count < QV_GROUP_MEMBERS_MAX) {
        quorvane_cs_peer_from_prekeys(&app->newgroup.ng_members[app->newgroup.ng_count], &reply);
        std::memcpy(app->newgroup.ng_names[app->newgroup.ng_count], app->newgroup.ng_pending, sizeof app->newgroup.ng_pending);
        app->newgroup.ng_count++;
        set_status(app, QV_ST_SUCCESS, "");
    }
    app->newgroup.ng_pending[0] = '\0';
    app->newgroup.ng_lookup = 0;
    app->redraw = 1;
}

// Whether USER is among CONV's members as the store holds them.
bool has_member(quorvane_app *app, const uint8_t conv[16], const uint8_t user[16]) {
    char name[QV_USERNAME_MAX + 1];
    return quorvane_worker_conv_member_name(app->worker, conv, user, name, sizeof name) >= 0;
}

void groupinfo_found_step(quorvane_app *app) {
    if (!app->groupinfo.gi_lookup) return;
    quorvane_prekey_reply reply{};
    if (quorvane_worker_take_prekeys_for(app->worker, app->groupinfo.gi_pending, nullptr, &reply) != 1) return;
    if (!reply.complete) {
        no_such_user(app, app->groupinfo.gi_pending);
    } else if (has_member(app, app->groupinfo.gi_conv, reply.user_id)) {
        // adding someone already in would change nothing but the key everyone holds
        char text[QV_STATUS_MAX + 1];
        std::snprintf(text, sizeof text, "%s is already a member.", app->groupinfo.gi_pending);
        set_status(app, QV_ST_ERROR, text);
    } else {
        quorvane_member m{};
        quorvane_cs_peer_from_prekeys(&m, &reply);
        if (quorvane_worker_group_add(app->worker, app->groupinfo.gi_conv, &m) != 0)
            set_status(app, QV_ST_ERROR, "Could not add the member.");
        else
            set_status(app, QV_ST_SUCCESS, "Member added.");
    }
    app->groupinfo.gi_pending[0] = '\0';
    app->groupinfo.gi_lookup = 0;
    app->redraw = 1;
}

void sync_and_marks_step(quorvane_app *app) {
    if (app->screen != QV_SCR_ROSTER && app->screen != QV_SCR_CHAT) return;
    if (app->now - app->last_sync >= QV_SYNC_PERIOD) {
        app->last_sync = app->now;
        (void)quorvane_worker_sync(app->worker);
    }
    if (app->screen != QV_SCR_CHAT || !app->conv_open) return;
    // the offset counts up from the newest message: 0 is the bottom
    const bool at_bottom = app->chat.chat_scroll < 1.0f;
    if (!app->halted && at_bottom && app->now >= app->chat.next_mark) {
        if (quorvane_worker_mark_read_upto(app->worker, app->conv_id) == 1) {
            app->roster.unread_refresh = 1;
            app->chat.receipt_due = 1;
        }
        app->chat.next_mark = app->now + QV_READ_MARK_GAP;
    }
    // A receipt tells the peer their messages were seen: only when our own
    // read mark moved at the bottom of the list, never because a message
    // arrived while the user reads further up.
    if (app->chat.receipt_due) {
        if (quorvane_worker_send_receipts(app->worker) != 1 || quorvane_worker_mark_read(app->worker, app->conv_id) == 0)
            app->chat.receipt_due = 0;
    }
}

}  // namespace

void pump_messaging(quorvane_app *app) {
    if (!app) return;
    app_threads_step(app);  // a finished dialog or preview is taken with or without a worker
    if (!app->worker) return;
    restore_step(app);
    conv_gone_step(app);
    dm_start_step(app);
    app_instance_result_step(app);
    newgroup_found_step(app);
    groupinfo_found_step(app);
    app_member_sync_step(app);
    sync_and_marks_step(app);
    app_transfer_step(app);
    app_script_step(app);
    // a changed instance list is drawn at once where it is shown: the bar, a channel's settings, the management
    if (app->screen == QV_SCR_ROSTER || app->screen == QV_SCR_GROUPINFO || app->screen == QV_SCR_INSTMANAGE) ui_instbar_sync(app);
}

/* ---- conversations and unread counts ---- */

int quorvane_app_dm_user(quorvane_app *app, const uint8_t user_id[16], const char *title) {
    if (!app || !app->worker || !user_id || same_id(user_id, app->self_id)) return -1;
    uint8_t conv[16];
    if (quorvane_worker_find_dm(app->worker, user_id, conv) == 1) {
        if (app->roster.dm_made && same_id(user_id, app->roster.dm_made_user)) app->roster.dm_made = 0;  // applied: the worker answers now
        quorvane_app_open_conv(app, conv, title);
        return 0;
    }
    if (made_dm_with(app, user_id)) {
        quorvane_app_open_conv(app, app->roster.dm_made_conv, title);
        return 0;
    }
    if (app->roster.dm_pending) {
        set_status(app, QV_ST_ERROR, "Already starting a chat — one moment.");
        return -1;
    }
    if (quorvane_random(app->roster.dm_conv, sizeof app->roster.dm_conv) != 0 || quorvane_random(app->roster.dm_key, sizeof app->roster.dm_key) != 0) {
        quorvane_cleanse(app->roster.dm_key, sizeof app->roster.dm_key);
        set_status(app, QV_ST_ERROR, "Could not generate a conversation key.");
        return -1;
    }
    quorvane_copy_cstr(app->roster.dm_title, sizeof app->roster.dm_title, title);
    app->roster.dm_by_id = 1;
    std::memcpy(app->roster.dm_ask_id, user_id, sizeof app->roster.dm_ask_id);
    if (quorvane_worker_request_prekeys_by_id_for_dm(app->worker, user_id) != 0) {
        quorvane_cleanse(app->roster.dm_key, sizeof app->roster.dm_key);
        set_status(app, QV_ST_ERROR, "Not connected.");
        return -1;
    }
    app->roster.dm_pending = 1;
    app->roster.dm_since = app->now;
    return 0;
}

void quorvane_app_refresh_unread(quorvane_app *app) {
    if (!app || !app->worker) return;
    const uint32_t epoch = quorvane_worker_read_marks_epoch(app->worker);
    if (!app->roster.unread_refresh && epoch == app->roster.unread_epoch && app->now - app->roster.unread_time < QV_UNREAD_PERIOD) return;
    // the periodic rebuild walks every conversation: with thousands and
    // nothing changed in the store since the last, it would find the same
    const uint64_t stamp = quorvane_worker_store_stamp(app->worker);
    app->roster.unread_time = app->now;
    if (!app->roster.unread_refresh && epoch == app->roster.unread_epoch && stamp == app->roster.unread_stamp) return;
    // the list draws its rows from the store: a peer's new name or picture, or
    // a group's, changes no count, yet the rows must show it without an input
    if (stamp != app->roster.unread_stamp && app->screen == QV_SCR_ROSTER) app->redraw = 1;
    app->roster.unread_refresh = 0;
    app->roster.unread_epoch = epoch;
    app->roster.unread_stamp = stamp;
    quorvane_unread table[QV_UNREAD_MAX] = {};
    // one hold of the worker's locks for the whole list: a call per
    // conversation and question cost thousands of lock pairs a rebuild
    quorvane_unread_row rows[QV_UNREAD_MAX];
    const int count = static_cast<int>(quorvane_worker_unread_rows(app->worker, rows, QV_UNREAD_MAX));
    for (int i = 0; i < count; i++) {
        quorvane_unread &e = table[i];
        std::memcpy(e.conv, rows[i].conv_id, 16);
        e.mentioned = rows[i].mention ? 1 : 0;
        e.second = rows[i].kind == 1;  // a group: a dot, not a number
        e.count = e.second ? 0 : static_cast<uint32_t>(rows[i].count);
    }
    if (count != app->roster.unread_count || std::memcmp(table, app->roster.unread, sizeof table)) app->redraw = 1;
    std::memcpy(app->roster.unread, table, sizeof table);
    app->roster.unread_count = count;
}

const quorvane_unread *quorvane_app_unread_of(const quorvane_app *app, const uint8_t conv_id[16]) {
    if (!app || !conv_id) return nullptr;
    for (int i = 0; i < app->roster.unread_count; i++)
        if (same_id(app->roster.unread[i].conv, conv_id)) return &app->roster.unread[i];
    return nullptr;
}

/* ---- groups and channels ---- */

void quorvane_app_newgroup_add(quorvane_app *app) {
    if (!app || !app->worker) return;
    char name[QV_USERNAME_MAX + 1];
    if (!member_name(app, app->newgroup.ng_add, name)) return;
    if (app->newgroup.ng_lookup) return set_status(app, QV_ST_PROGRESS, "Still looking someone up — one moment.");
    if (app->newgroup.ng_count >= QV_GROUP_MEMBERS_MAX) return set_status(app, QV_ST_ERROR, "This group is already full.");
    if (is_self(app, name)) return set_status(app, QV_ST_ERROR, "You are already in the group.");
    for (int i = 0; i < app->newgroup.ng_count; i++)
        if (!std::strcmp(app->newgroup.ng_names[i], name)) return set_status(app, QV_ST_ERROR, "That member is already added.");
    start_lookup(app, name, app->newgroup.ng_add, app->newgroup.ng_pending, &app->newgroup.ng_lookup);
}

void quorvane_app_newgroup_create(quorvane_app *app) {
    if (!app || !app->worker || app->newgroup.ng_count == 0 || app->newgroup.ng_lookup) return;
    uint8_t id[16], key[32];
    if (quorvane_random(id, sizeof id) != 0 || quorvane_random(key, sizeof key) != 0) {
        quorvane_cleanse(key, sizeof key);
        return set_status(app, QV_ST_ERROR, "Could not generate a group key.");
    }
    const int rc = quorvane_worker_create_conv(app->worker, id, key, app->newgroup.ng_members, static_cast<size_t>(app->newgroup.ng_count));
    quorvane_cleanse(key, sizeof key);
    if (rc != 0) return set_status(app, QV_ST_ERROR, "Could not create the group.");
    if (app->newgroup.ng_name[0]) (void)quorvane_worker_set_group_name(app->worker, id, app->newgroup.ng_name);
    quorvane_app_open_conv(app, id, app->newgroup.ng_name[0] ? app->newgroup.ng_name : "Group");
}

void quorvane_app_newchannel_create(quorvane_app *app) {
    if (!app || !app->worker) return;
    // the directory lists a channel by its name alone: a public one made
    // without a name would be found by no one, as the form promised it would
    char listing[QV_GROUP_NAME_MAX + 1];
    if (app->newchannel.nc_listed && !listing_name(app->newchannel.nc_name, listing))
        return set_status(app, QV_ST_ERROR, "A public channel needs a name to be listed in the directory.");
    uint8_t id[16], key[32];
    if (quorvane_random(id, sizeof id) != 0 || quorvane_random(key, sizeof key) != 0) {
        quorvane_cleanse(key, sizeof key);
        return set_status(app, QV_ST_ERROR, "Could not generate a channel key.");
    }
    // the channel kind carries the listed flag; it belongs to the instance selected in the bar, if any
    const quorvane_instdir_entry *inst = ui_instbar_sel(app);
    const int rc = quorvane_worker_create_channel(app->worker, id, key, app->newchannel.nc_listed ? 1u : 0u, nullptr, 0,
                                                  inst ? inst->instance_id : nullptr);
    quorvane_cleanse(key, sizeof key);
    if (rc != 0) return set_status(app, QV_ST_ERROR, "Could not create the channel.");
    if (app->newchannel.nc_name[0]) (void)quorvane_worker_set_group_name(app->worker, id, app->newchannel.nc_name);
    if (app->newchannel.nc_listed) (void)quorvane_worker_channel_set_listing(app->worker, id, listing);
    quorvane_app_open_conv(app, id, app->newchannel.nc_name[0] ? app->newchannel.nc_name : "Channel");
}

void quorvane_app_groupinfo_add(quorvane_app *app) {
    if (!app || !app->worker || !app->conv_open) return;
    char name[QV_USERNAME_MAX + 1];
    if (!member_name(app, app->groupinfo.gi_add, name)) return;
    if (app->groupinfo.gi_lookup) return set_status(app, QV_ST_PROGRESS, "Still looking someone up — one moment.");
    if (is_self(app, name)) return set_status(app, QV_ST_ERROR, "You are already in the group.");
    std::memcpy(app->groupinfo.gi_conv, app->conv_id, sizeof app->groupinfo.gi_conv);
    start_lookup(app, name, app->groupinfo.gi_add, app->groupinfo.gi_pending, &app->groupinfo.gi_lookup);
}

void quorvane_app_groupinfo_rename(quorvane_app *app) {
    if (!app || !app->worker || !app->conv_open) return;
    const size_t len = std::strlen(app->groupinfo.gi_rename);
    if (!len) return set_status(app, QV_ST_ERROR, "Enter a new name.");
    if (len > QV_GROUP_NAME_MAX) return set_status(app, QV_ST_ERROR, "That name is too long.");
    if (quorvane_worker_set_group_name(app->worker, app->conv_id, app->groupinfo.gi_rename) != 0)
        return set_status(app, QV_ST_ERROR, "Not connected.");
    char listing[QV_GROUP_NAME_MAX + 1];
    if (quorvane_worker_channel_is_listed(app->worker, app->conv_id) == 1 && listing_name(app->groupinfo.gi_rename, listing))
        (void)quorvane_worker_channel_set_listing(app->worker, app->conv_id, listing);
    (void)quorvane_worker_send_system(app->worker, app->conv_id, "The conversation was renamed.");
    set_status(app, QV_ST_PROGRESS, "Renamed — it updates on the next sync.");
    app->groupinfo.gi_rename[0] = '\0';
    app->groupinfo.gi_rename_open = 0;
}

int quorvane_app_kick(quorvane_app *app, const uint8_t conv_id[16], const uint8_t user_id[16], int purge) {
    // Only the four windows the screen offers: an unknown code once meant
    // "everything they ever wrote", the one choice that cannot be undone.
    static const uint64_t window_ms[] = {0, QV_DAY_MS, 7 * QV_DAY_MS, 30 * QV_DAY_MS};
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
