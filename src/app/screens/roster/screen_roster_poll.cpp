// The conversation list's poll, as its row in the screen table hands it
// over, and the actions whose answers it takes: a direct chat started (from
// "New chat", a profile or a message's sender), an instance joined, invited
// to, left or managed, and the unread counts its rows and the instance bar
// show. While the list is shown it also opens the conversation the last
// session left open, syncs now and then and keeps the instance bar's
// records. UI thread only; every worker call copies under its lock or
// queues, so nothing waits.
#include "screen_roster.h"

#include "app.h"
#include "client_authed.h"
#include "quorvane_crypto.h"
#include "quorvane_text.h"
#include "ui_chat.h"
#include "worker.h"

#include <cstdio>
#include <cstring>

// The instance bar's header names its own unread record after this
// program's: only the invite link's writer is taken from it.
[[nodiscard]] int quorvane_invite_uri_format(const char *host, const char *port, const uint8_t token[16], char *out, size_t cap);

namespace {

bool same_id(const uint8_t a[16], const uint8_t b[16]) { return std::memcmp(a, b, 16) == 0; }

/* ---- a direct chat started ---- */

void end_dm_start(quorvane_app *app) {
    app->roster.dm_pending = 0;
    quorvane_cleanse(app->roster.dm_key, sizeof app->roster.dm_key);
}

// The chat this record created with USER, while the worker may not have
// applied the creation yet (it finds no chat with them until it has): held
// already, or queued within the start's own time limit. A creation the
// worker never applied is forgotten then, not opened for ever.
bool made_dm_with(quorvane_app *app, const uint8_t user[16]) {
    roster_screen &r = app->roster;
    if (!r.dm_made || !same_id(user, r.dm_made_user)) return false;
    if (quorvane_worker_conv_hidden(app->worker, r.dm_made_conv) == 0 || app->now - r.dm_made_at <= QV_DM_START_WAIT) return true;
    r.dm_made = 0;
    return false;
}

// The started chat, opened, unless the user went on meanwhile to another
// conversation and is writing there: opening empties the composer, so the
// draft would be gone. The new chat then waits in the list.
void open_started(quorvane_app *app, const uint8_t conv[16]) {
    if (chat_writing_elsewhere(app, conv)) {
        char text[QV_STATUS_MAX + 1];
        std::snprintf(text, sizeof text, "The chat with %s is ready in the list.", app->roster.dm_title);
        set_status(app, QV_ST_SUCCESS, text);
        return;
    }
    quorvane_app_open_conv(app, conv, app->roster.dm_title);
}

void dm_start_step(quorvane_app *app) {
    roster_screen &r = app->roster;
    if (!r.dm_pending) return;
    if (app->now - r.dm_since > QV_DM_START_WAIT) {
        end_dm_start(app);
        set_status(app, QV_ST_ERROR, "No answer from the server — try again.");
        return;
    }
    // only the answer to this start: one to a start that ran out of time
    // may come now and name someone else
    quorvane_prekey_reply reply{};
    if (quorvane_worker_take_prekeys_for(app->worker, r.dm_by_id ? nullptr : r.dm_title, r.dm_by_id ? r.dm_ask_id : nullptr, &reply) != 1)
        return;
    if (!reply.complete) {
        ui_member_unknown(app, r.dm_title);
    } else {
        uint8_t conv[16];
        if (quorvane_worker_find_dm(app->worker, reply.user_id, conv) == 1) {
            (void)quorvane_worker_label_if_unnamed(app->worker, conv, r.dm_title);
            open_started(app, conv);
        } else if (made_dm_with(app, reply.user_id)) {
            open_started(app, r.dm_made_conv);
        } else {
            quorvane_member peer{};
            quorvane_cs_peer_from_prekeys(&peer, &reply);
            if (quorvane_worker_create_conv(app->worker, r.dm_conv, r.dm_key, &peer, 1) != 0) {
                set_status(app, QV_ST_ERROR, "Could not start the chat.");
            } else {
                (void)quorvane_worker_set_conv_label(app->worker, r.dm_conv, r.dm_title);
                (void)quorvane_worker_set_peer(app->worker, r.dm_conv, reply.user_id, reply.identity);
                r.dm_made = 1;
                r.dm_made_at = app->now;
                std::memcpy(r.dm_made_user, reply.user_id, sizeof r.dm_made_user);
                std::memcpy(r.dm_made_conv, r.dm_conv, sizeof r.dm_made_conv);
                open_started(app, r.dm_conv);
            }
        }
    }
    end_dm_start(app);
    app->redraw = 1;
}

/* ---- an instance joined, invited to, left or managed ---- */

// The one pending instance operation an answer belongs to: join, then
// invite, then leave, then management.
int32_t *first_pending(quorvane_app *app) {
    roster_screen &r = app->roster;
    if (r.join_pending) return &r.join_pending;
    if (r.invite_state == 1) return &r.invite_state;
    if (r.leave_pending) return &r.leave_pending;
    if (r.manage_pending) return &r.manage_pending;
    return nullptr;
}

void invite_made(quorvane_app *app, uint8_t code, const uint8_t token[16], int has_token) {
    roster_screen &r = app->roster;
    char host[128], port[16];
    if (code == 0 && has_token && parse_hostport(ui_textfield_text(&app->login.f_server), host, sizeof host, port, sizeof port) == 0 &&
        quorvane_invite_uri_format(host, port, token, r.invite_link, sizeof r.invite_link) == 0) {
        r.invite_state = 2;
        return;
    }
    quorvane_cleanse(r.invite_link, sizeof r.invite_link);
    r.invite_state = 0;
    if (code != 0 || !has_token) set_status(app, QV_ST_ERROR, "Could not create the invite.");
}

void instance_result_step(quorvane_app *app) {
    roster_screen &r = app->roster;
    int32_t *pending = first_pending(app);
    if (!pending) return;
    uint8_t code = 0, inst[16], token[16];
    int has_inst = 0, has_token = 0;
    if (quorvane_worker_take_instance_result(app->worker, &code, inst, &has_inst, token, &has_token) != 1) return;
    app->redraw = 1;
    if (code >= 1 && code <= 5) {
        *pending = 0;
        set_status(app, QV_ST_ERROR, ui_instance_answer_text(0, code));
    } else if (pending == &r.join_pending) {
        r.join_pending = 0;
        set_status(app, code == 0 ? QV_ST_SUCCESS : QV_ST_ERROR, ui_instance_answer_text(0, code));
        if (code == 0) app->screen = QV_SCR_ROSTER;
    } else if (pending == &r.invite_state) {
        invite_made(app, code, token, has_token);
    } else if (pending == &r.leave_pending) {
        r.leave_pending = 0;
        if (code == 0) set_status(app, QV_ST_SUCCESS, "Left the instance.");
        else set_status(app, QV_ST_ERROR, "Could not leave.");
    } else {
        r.manage_pending = 0;
        set_status(app, code == 0 ? QV_ST_SUCCESS : QV_ST_ERROR, ui_instance_answer_text(1, code));
        if (code == 0) r.manage_reload = 1;
    }
    quorvane_cleanse(token, sizeof token);
}

}  // namespace

const char *ui_instance_answer_text(int op, int kind) {
    static const char *const refusals[] = {nullptr, "Unknown invite.", "Not allowed.", "That invite has expired.",
                                           "That invite has no uses left.", "No room left."};
    if (kind >= 1 && kind <= 5) return refusals[kind];
    if (kind == 0) return op == 0 ? "Joined — it appears in the bar." : "Done.";
    return op == 0 ? "Join failed." : "Not allowed.";
}

int quorvane_app_dm_user(quorvane_app *app, const uint8_t user_id[16], const char *title) {
    if (!app || !app->worker || !user_id || same_id(user_id, app->self_id)) return -1;
    roster_screen &r = app->roster;
    uint8_t conv[16];
    if (quorvane_worker_find_dm(app->worker, user_id, conv) == 1) {
        if (r.dm_made && same_id(user_id, r.dm_made_user)) r.dm_made = 0;  // applied: the worker answers now
        quorvane_app_open_conv(app, conv, title);
        return 0;
    }
    if (made_dm_with(app, user_id)) {
        quorvane_app_open_conv(app, r.dm_made_conv, title);
        return 0;
    }
    if (r.dm_pending) {
        set_status(app, QV_ST_ERROR, "Already starting a chat — one moment.");
        return -1;
    }
    if (quorvane_random(r.dm_conv, sizeof r.dm_conv) != 0 || quorvane_random(r.dm_key, sizeof r.dm_key) != 0) {
        quorvane_cleanse(r.dm_key, sizeof r.dm_key);
        set_status(app, QV_ST_ERROR, "Could not generate a conversation key.");
        return -1;
    }
    quorvane_copy_cstr(r.dm_title, sizeof r.dm_title, title);
    r.dm_by_id = 1;
    std::memcpy(r.dm_ask_id, user_id, sizeof r.dm_ask_id);
    if (quorvane_worker_request_prekeys_by_id_for_dm(app->worker, user_id) != 0) {
        quorvane_cleanse(r.dm_key, sizeof r.dm_key);
        set_status(app, QV_ST_ERROR, "Not connected.");
        return -1;
    }
    r.dm_pending = 1;
    r.dm_since = app->now;
    return 0;
}

/* ---- unread counts ---- */

void quorvane_app_refresh_unread(quorvane_app *app) {
    if (!app || !app->worker) return;
    roster_screen &r = app->roster;
    const uint32_t epoch = quorvane_worker_read_marks_epoch(app->worker);
    if (!r.unread_refresh && epoch == r.unread_epoch && app->now - r.unread_time < QV_UNREAD_PERIOD) return;
    // the periodic rebuild walks every conversation: with thousands and
    // nothing changed in the store since the last, it would find the same
    const uint64_t stamp = quorvane_worker_store_stamp(app->worker);
    r.unread_time = app->now;
    if (!r.unread_refresh && epoch == r.unread_epoch && stamp == r.unread_stamp) return;
    // the list draws its rows from the store: a peer's new name or picture, or
    // a group's, changes no count, yet the rows must show it without an input
    if (stamp != r.unread_stamp && app->screen == QV_SCR_ROSTER) app->redraw = 1;
    r.unread_refresh = 0;
    r.unread_epoch = epoch;
    r.unread_stamp = stamp;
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
    if (count != r.unread_count || std::memcmp(table, r.unread, sizeof table)) app->redraw = 1;
    std::memcpy(r.unread, table, sizeof table);
    r.unread_count = count;
}

const quorvane_unread *quorvane_app_unread_of(const quorvane_app *app, const uint8_t conv_id[16]) {
    if (!app || !conv_id) return nullptr;
    for (int i = 0; i < app->roster.unread_count; i++)
        if (same_id(app->roster.unread[i].conv, conv_id)) return &app->roster.unread[i];
    return nullptr;
}

/* ---- the poll ---- */

void ui_roster_poll(quorvane_app *app) {
    if (!app->worker) return;
    // the list, once shown after sign-in, gives way to the conversation the
    // last session left open
    if (app->screen == QV_SCR_ROSTER) chat_restore_open(app);
    dm_start_step(app);
    instance_result_step(app);
    if (app->screen == QV_SCR_ROSTER) {
        app_sync_periodic(app);
        ui_instbar_sync(app);  // a changed instance list is drawn at once
    }
    quorvane_app_refresh_unread(app);
}
