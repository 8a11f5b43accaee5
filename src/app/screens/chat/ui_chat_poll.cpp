// The chat's poll, as its row in the screen table hands it over: every tick
// whatever the screen, what goes on beside the view (the voice notes, the
// drafts kept while the user types, the held direct message), the
// conversation the last session left open, the end of the record's one
// transfer (a file sent, or sent again), and, while the view is shown, the
// periodic sync and the read marks and receipts. UI thread only; every
// worker call copies under its lock or queues.
#include "app.h"
#include "ui_chat.h"

#include "quorvane_crypto.h"
#include "quorvane_text.h"
#include "ui_chat_voice.h"
#include "worker.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

/* ---- the conversation the last session left open ---- */

// Held and not forgotten: one look-up, not a walk over every conversation.
bool conv_held(quorvane_worker *w, const uint8_t id[16]) { return quorvane_worker_conv_hidden(w, id) == 0; }

// The restore is done: the draft is the user's text, and it stays only
// until it is back in the composer (or waits with the other drafts).
void restore_done(quorvane_app *app) {
    app->chat.restore_state = 2;
    quorvane_cleanse(app->chat.restore_text, sizeof app->chat.restore_text);
}

// Once per sign-in: the session's conversation, scroll and draft, and the
// other conversations' drafts; then, past the wait, its draft joins them.
// The list opens the conversation itself (chat_restore_open).
void restore_step(quorvane_app *app) {
    quorvane_chat &c = app->chat;
    if (!app->signed_in || c.restore_state == 2) return;
    if (c.restore_state == 0) {
        int flag = 0;
        size_t n = 0;
        auto *drafts = static_cast<quorvane_ms_draft *>(std::calloc(QV_MS_SESSION_DRAFTS, sizeof(quorvane_ms_draft)));
        const int rc = quorvane_worker_load_session(app->worker, &flag, c.restore_conv, &c.restore_scroll, c.restore_text,
                                                    sizeof c.restore_text, drafts, drafts ? QV_MS_SESSION_DRAFTS : 0, &n);
        if (rc == 0 && drafts) chat_drafts_take(app, drafts, n);
        if (drafts) quorvane_cleanse(drafts, QV_MS_SESSION_DRAFTS * sizeof(quorvane_ms_draft));
        std::free(drafts);
        if (rc != 0 || !flag) return restore_done(app);
        c.restore_state = 1;
        c.restore_deadline = app->now + QV_RESTORE_WAIT;
        return;
    }
    if (app->now <= c.restore_deadline) return;
    // not opened in time (another screen, a slow list): its draft waits
    // with the others for its conversation
    quorvane_ms_draft d{};
    std::memcpy(d.conv_id, c.restore_conv, 16);
    quorvane_copy_cstr(d.text, sizeof d.text, c.restore_text);
    chat_drafts_take(app, &d, 1);
    quorvane_cleanse(&d, sizeof d);
    restore_done(app);
}

/* ---- the view's sync, read marks and receipts ---- */

void marks_step(quorvane_app *app) {
    if (app->screen != QV_SCR_CHAT) return;
    app_sync_periodic(app);
    if (!app->conv_open) return;
    quorvane_chat &c = app->chat;
    // the offset counts up from the newest message: 0 is the bottom
    const bool at_bottom = c.chat_scroll < 1.0f;
    if (!app->halted && at_bottom && app->now >= c.next_mark) {
        if (quorvane_worker_mark_read_upto(app->worker, app->conv_id) == 1) {
            app->roster.unread_refresh = 1;
            c.receipt_due = 1;
        }
        c.next_mark = app->now + QV_READ_MARK_GAP;
    }
    // A receipt tells the peer their messages were seen: only when our own
    // read mark moved at the bottom of the list, never because a message
    // arrived while the user reads further up.
    if (c.receipt_due) {
        if (quorvane_worker_send_receipts(app->worker) != 1 || quorvane_worker_mark_read(app->worker, app->conv_id) == 0)
            c.receipt_due = 0;
    }
}

/* ---- the end of a transfer this record started ---- */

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

// The one transfer slot's end goes to whichever part started it: a
// picture or a download (the media), a voice note, else a file sent.
void transfer_step(quorvane_app *app) {
    resend_step(app);
    if (!app->media.transfer_active) return;
    int busy = 0, done = 0, ok = 0;
    if (quorvane_worker_xfer_status(app->worker, &busy, &done, &ok) != 0 || !done) return;
    app->media.transfer_active = 0;
    app->redraw = 1;
    if (app_media_done(app, ok) || chat_voice_transfer_done(app, ok)) return;
    file_sent(app, ok);
}

}  // namespace

void chat_restore_open(quorvane_app *app) {
    quorvane_chat &c = app->chat;
    if (!app->signed_in || !app->worker || c.restore_state != 1 || c.restore_hold || !conv_held(app->worker, c.restore_conv)) return;
    char title[65] = {};
    if (quorvane_worker_conv_display(app->worker, c.restore_conv, title, sizeof title) != 0) title[0] = '\0';
    quorvane_app_open_conv(app, c.restore_conv, title);
    c.chat_scroll = static_cast<float>(c.restore_scroll);
    ui_composer_set_text(&c.composer, c.restore_text);
    app->redraw = 1;
    restore_done(app);
}

void chat_poll(quorvane_app *app) {
    chat_voice_step(app);
    chat_draft_autosave(app);
    ui_chat_dm_wait_tick(app);
    if (!app->worker) return;
    restore_step(app);
    marks_step(app);
    transfer_step(app);
}
