// The pump's steps for answers that come long after their request: an
// instance join, invite, leave or management result, a member sync's user
// list, a file this record sent. UI thread only; every worker call copies
// under its lock or queues.
#include "app.h"

#include "client_community.h"
#include "quorvane_bundle.h"
#include "quorvane_crypto.h"
#include "screen_roster.h"
#include "ui_chat_voice.h"
#include "worker.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>

// The instance bar's header names its own unread record after this
// program's: only the invite link's writer is taken from it.
[[nodiscard]] int quorvane_invite_uri_format(const char *host, const char *port, const uint8_t token[16], char *out, size_t cap);

constexpr size_t SYNC_USERS_MAX = 200;  // accounts one member sync reads

namespace {

// The one pending instance operation an answer belongs to: join, then
// invite, then leave, then management.
int32_t *first_pending(quorvane_app *app) {
    if (app->roster.join_pending) return &app->roster.join_pending;
    if (app->roster.invite_state == 1) return &app->roster.invite_state;
    if (app->roster.leave_pending) return &app->roster.leave_pending;
    if (app->roster.manage_pending) return &app->roster.manage_pending;
    return nullptr;
}

void invite_made(quorvane_app *app, uint8_t code, const uint8_t token[16], int has_token) {
    char host[128], port[16];
    if (code == 0 && has_token && parse_hostport(ui_textfield_text(&app->login.f_server), host, sizeof host, port, sizeof port) == 0 &&
        quorvane_invite_uri_format(host, port, token, app->roster.invite_link, sizeof app->roster.invite_link) == 0) {
        app->roster.invite_state = 2;
        return;
    }
    quorvane_cleanse(app->roster.invite_link, sizeof app->roster.invite_link);
    app->roster.invite_state = 0;
    if (code != 0 || !has_token) set_status(app, QV_ST_ERROR, "Could not create the invite.");
}

}  // namespace

const char *app_instance_answer_text(int op, int kind) {
    static const char *const refusals[] = {nullptr, "Unknown invite.", "Not allowed.", "That invite has expired.",
                                           "That invite has no uses left.", "No room left."};
    if (kind >= 1 && kind <= 5) return refusals[kind];
    if (kind == 0) return op == 0 ? "Joined — it appears in the bar." : "Done.";
    return op == 0 ? "Join failed." : "Not allowed.";
}

void app_instance_result_step(quorvane_app *app) {
    if (!app || !app->worker) return;
    int32_t *pending = first_pending(app);
    if (!pending) return;
    uint8_t code = 0, inst[16], token[16];
    int has_inst = 0, has_token = 0;
    if (quorvane_worker_take_instance_result(app->worker, &code, inst, &has_inst, token, &has_token) != 1) return;
    app->redraw = 1;
    if (code >= 1 && code <= 5) {
        *pending = 0;
        set_status(app, QV_ST_ERROR, app_instance_answer_text(0, code));
    } else if (pending == &app->roster.join_pending) {
        app->roster.join_pending = 0;
        set_status(app, code == 0 ? QV_ST_SUCCESS : QV_ST_ERROR, app_instance_answer_text(0, code));
        if (code == 0) app->screen = QV_SCR_ROSTER;
    } else if (pending == &app->roster.invite_state) {
        invite_made(app, code, token, has_token);
    } else if (pending == &app->roster.leave_pending) {
        app->roster.leave_pending = 0;
        if (code == 0) set_status(app, QV_ST_SUCCESS, "Left the instance.");
        else set_status(app, QV_ST_ERROR, "Could not leave.");
    } else {
        app->roster.manage_pending = 0;
        set_status(app, code == 0 ? QV_ST_SUCCESS : QV_ST_ERROR, app_instance_answer_text(1, code));
        if (code == 0) app->roster.manage_reload = 1;
    }
    quorvane_cleanse(token, sizeof token);
}

/* ---- member sync ---- */

// The open channel's auto-join roles as the worker last read them: the
// mask, or 0 when they are not loaded for this channel.
static uint32_t open_auto_roles(quorvane_app *app) {
    uint8_t id[16];
    uint32_t mask = 0;
    if (quorvane_worker_auto_roles_read(app->worker, id, &mask) != 1 || std::memcmp(id, app->conv_id, 16)) return 0;
    return mask;
}

void quorvane_app_groupinfo_sync(quorvane_app *app) {
    if (!app || !app->worker || !app->conv_open) return;
    if (app->self_role != 1) return set_status(app, QV_ST_ERROR, "Syncing members needs an account admin.");
    const uint32_t mask = open_auto_roles(app);
    app->groupinfo.gi_roles_loaded = mask != 0 || app->groupinfo.gi_roles_loaded;
    app->groupinfo.gi_roles_present = mask != 0;
    if (!mask) return set_status(app, QV_ST_PROGRESS, "No auto-join roles set for this channel.");
    if (app->groupinfo.gi_sync_running) return set_status(app, QV_ST_PROGRESS, "Already syncing — one moment.");
    if (quorvane_worker_admin_list_users(app->worker) != 0) return set_status(app, QV_ST_ERROR, "Not connected.");
    std::memcpy(app->groupinfo.gi_conv, app->conv_id, sizeof app->groupinfo.gi_conv);
    app->groupinfo.gi_sync_running = 1;
    set_status(app, QV_ST_PROGRESS, "Syncing members…");
}

void app_member_sync_step(quorvane_app *app) {
    if (!app || !app->worker || !app->groupinfo.gi_sync_running || quorvane_worker_admin_ready(app->worker) != 1) return;
    app->groupinfo.gi_sync_running = 0;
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
    const int rc = quorvane_worker_autoroles_reconcile_step(app->worker, app->groupinfo.gi_conv, open_auto_roles(app), users.get(), n, &to_add);
    if (rc < 0) return set_status(app, QV_ST_ERROR, "Member sync failed.");
    char text[QV_STATUS_MAX + 1];
    std::snprintf(text, sizeof text, "%s%zu role-holder%s to add.", rc == 1 ? "Removed a member; sync again if more. " : "", to_add,
                  to_add == 1 ? "" : "s");
    set_status(app, to_add == 0 ? QV_ST_SUCCESS : QV_ST_PROGRESS, text);
}

/* ---- a transfer this record started ---- */

namespace {

void file_sent(quorvane_app *app, int ok) {
    app->redraw = 1;
    if (ok) set_status(app, QV_ST_SUCCESS, "Attachment sent.");
    else set_status(app, QV_ST_ERROR, "Could not send the file: it waits in its chat to be sent again.");
}

// A file sent again has gone when it is no longer among those not sent
// yet (nothing else takes one on its way), and failed when it is marked so.
void resend_step(quorvane_app *app) {
    auto &r = app->chat.resend;
    if (!r.on) return;
    quorvane_worker_outgoing files[QV_MS_OUTBOX_MAX];
    const size_t n = quorvane_worker_outgoing_list(app->worker, r.conv, files, std::size(files));
    const quorvane_worker_outgoing *f = files;
    while (f < files + n && std::memcmp(f->key, r.key, 16)) f++;
    if (f == files + n || f->failed) {
        r.on = 0;
        file_sent(app, f == files + n);
    }
    quorvane_cleanse(files, sizeof files);
}

}  // namespace

void app_transfer_step(quorvane_app *app) {
    if (!app || !app->worker) return;
    resend_step(app);
    if (!app->media.transfer_active) return;
    int busy = 0, done = 0, ok = 0;
    if (quorvane_worker_xfer_status(app->worker, &busy, &done, &ok) != 0 || !done) return;
    app->media.transfer_active = 0;
    app->redraw = 1;
    if (app_media_done(app, ok) || chat_voice_transfer_done(app, ok)) return;
    file_sent(app, ok);
}
