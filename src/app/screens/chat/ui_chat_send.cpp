// Sending the composer's text from the chat view: a new message, a reply or
// an edit, each queued on the worker; in a direct chat this device has not
// joined yet, a plain message is held for up to 45 s and sent by the tick
// once the peer can be reached. A held message that cannot go out is never
// thrown away: its text goes back into the composer of its conversation.
#include "app.h"
#include "ui_chat.h"

#include "quorvane_crypto.h"
#include "quorvane_text.h"
#include "worker.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr char HOLDING[] = "Sending as soon as this device has joined this chat...";
constexpr char STILL_JOINING[] = "Not sent yet: this device is still joining this chat. Try again in a moment.";
constexpr char EXPIRED[] = "Not sent: this device could not join this chat yet. Check the connection and try again.";
constexpr char NOT_QUEUED[] = "Not sent: the message could not be sent.";
constexpr char NOT_CONNECTED[] = "Not connected.";
constexpr char OFFLINE_HOLD[] = "Not connected: sending as soon as the connection is back...";
constexpr char OFFLINE_EXPIRED[] = "Not sent: not connected. Check the connection and try again.";
// by the conversation's kind: direct, group, channel
constexpr const char *LEFT[] = {"You are no longer in this chat.", "You were removed from this group.",
                                "You were removed from this channel."};
constexpr const char *LEFT_NOT_SENT[] = {"Not sent: you are no longer in this chat.", "Not sent: you were removed from this group.",
                                         "Not sent: you were removed from this channel."};

// Only blanks and line ends: nothing a peer could read. Sent, it would be an
// empty bubble on both sides.
bool blank(const char *text) {
    for (; *text; text++)
        if (*text != ' ' && *text != '\t' && *text != '\n' && *text != '\r') return false;
    return true;
}

// A command queued while the connection is down lives only in the worker's
// memory: the composer would be emptied, no bubble would show, and the text
// would be gone if the program ended before the link came back. Such a
// message is held instead, its text kept in the composer.
bool connected(quorvane_worker *w) {
    quorvane_worker_status st{};
    return quorvane_worker_get(w, &st) == 0 && st.code == QV_WS_CONNECTED;
}

void end_reply_and_edit(quorvane_app *app) {
    app->chat.chat_reply_mode = app->chat.chat_edit_mode = 0;
}

// The hold failed: its text waits for its composer.
void hold_failed(quorvane_app *app, const char *status) {
    app->chat.held.held = 0;
    app->chat.held.returning = 1;
    set_status(app, QV_ST_ERROR, status);
    chat_held_return(app);
}

}  // namespace

void chat_draft_keep(quorvane_app *app) {
    // Back and Escape close the conversation but leave its id and its text
    // in the composer: they are still the last conversation's
    static const uint8_t none[16] = {};
    if (!app || !std::memcmp(app->conv_id, none, 16) || app->chat.chat_edit_mode || ui_composer_empty(&app->chat.composer)) return;
    chat_draft *slot = nullptr;
    for (chat_draft &d : app->chat.drafts)
        if (d.held && !std::memcmp(d.conv, app->conv_id, 16)) slot = &d;
    for (chat_draft &d : app->chat.drafts)
        if (!slot && !d.held) slot = &d;
    if (!slot) slot = &app->chat.drafts[0];  // all taken: the first kept gives way
    quorvane_cleanse(slot, sizeof *slot);
    slot->held = 1;
    std::memcpy(slot->conv, app->conv_id, 16);
    quorvane_copy_cstr(slot->text, sizeof slot->text, ui_composer_text(&app->chat.composer));
}

// What the account would lose with the record: the kept drafts; the text
// left in the composer of the conversation last open (Back and Escape keep
// it there), or of the open one when WITH_OPEN; a held text. One entry per
// conversation, the composer's text first: it is the newest.
size_t chat_drafts_collect(quorvane_app *app, int with_open, quorvane_ms_draft *out, size_t cap) {
    if (!app || !out) return 0;
    static const uint8_t none[16] = {};
    size_t n = 0;
    auto add = [&](const uint8_t conv[16], const char *text) {
        if (!text || !*text || !std::memcmp(conv, none, 16) || n >= cap) return;
        for (size_t i = 0; i < n; i++)
            if (!std::memcmp(out[i].conv_id, conv, 16)) return;
        quorvane_cleanse(&out[n], sizeof out[n]);
        std::memcpy(out[n].conv_id, conv, 16);
        quorvane_copy_cstr(out[n].text, sizeof out[n].text, text);
        n++;
    };
    if ((with_open || !app->conv_open) && !app->chat.chat_edit_mode && !ui_composer_empty(&app->chat.composer))
        add(app->conv_id, ui_composer_text(&app->chat.composer));
    const chat_held_send &h = app->chat.held;
    if (h.held || h.returning) add(h.conv, h.text);
    // a restore still waiting holds the last session's draft alone
    if (app->chat.restore_state == 1) add(app->chat.restore_conv, app->chat.restore_text);
    for (const chat_draft &d : app->chat.drafts)
        if (d.held) add(d.conv, d.text);
    return n;
}

namespace {

constexpr double DRAFT_SAVE_PAUSE = 1.0;  // seconds without a change before the drafts are kept

// FNV-1a over BYTES, on from H.
uint64_t digest(uint64_t h, const void *bytes, size_t n) {
    const auto *p = static_cast<const unsigned char *>(bytes);
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

}  // namespace

void chat_draft_autosave(quorvane_app *app) {
    // not while a restore waits with the last session's draft in hand: a
    // save then would keep the list without it
    if (!app || !app->worker || !app->signed_in || app->chat.restore_state != 2) return;
    // what a save would hold changes with the open conversation, its text
    // and a held send; the kept drafts change only as a conversation closes
    const ui_composer &c = app->chat.composer;
    uint64_t h = digest(0xCBF29CE484222325ull, &app->conv_open, sizeof app->conv_open);
    h = digest(h, app->conv_id, sizeof app->conv_id);
    h = digest(h, c.text, static_cast<size_t>(c.length));
    h = digest(h, &app->chat.held.held, sizeof app->chat.held.held);
    h = digest(h, app->chat.held.text, std::strlen(app->chat.held.text));
    if (h != app->chat.draft_digest) {
        app->chat.draft_digest = h;
        app->chat.draft_changed_at = app->now;
        return;
    }
    if (h == app->chat.draft_saved || app->now - app->chat.draft_changed_at < DRAFT_SAVE_PAUSE) return;
    app->chat.draft_saved = h;
    save_session_soon(app);
}

void chat_drafts_take(quorvane_app *app, const quorvane_ms_draft *in, size_t n) {
    if (!app || !in) return;
    for (size_t i = 0; i < n; i++) {
        if (!in[i].text[0]) continue;
        chat_draft *slot = nullptr;
        for (chat_draft &d : app->chat.drafts)
            if (d.held && !std::memcmp(d.conv, in[i].conv_id, 16)) slot = &d;
        if (slot) continue;  // the one the user already has here is newer
        for (chat_draft &d : app->chat.drafts)
            if (!slot && !d.held) slot = &d;
        if (!slot) return;
        slot->held = 1;
        std::memcpy(slot->conv, in[i].conv_id, 16);
        quorvane_copy_cstr(slot->text, sizeof slot->text, in[i].text);
    }
    app->redraw = 1;
}

namespace {

// A kept draft of the open conversation back into its empty composer, once.
void draft_return(quorvane_app *app) {
    if (!app->conv_open || app->chat.chat_edit_mode || !ui_composer_empty(&app->chat.composer)) return;
    for (chat_draft &d : app->chat.drafts) {
        if (!d.held || std::memcmp(d.conv, app->conv_id, 16)) continue;
        ui_composer_set_text(&app->chat.composer, d.text);
        quorvane_cleanse(&d, sizeof d);
        app->redraw = 1;
        return;
    }
}

// A held text that went out is no draft to put back.
void draft_forget(quorvane_app *app, const uint8_t conv[16], const char *text) {
    for (chat_draft &d : app->chat.drafts)
        if (d.held && !std::memcmp(d.conv, conv, 16) && !std::strcmp(d.text, text)) quorvane_cleanse(&d, sizeof d);
}

}  // namespace

void chat_held_return(quorvane_app *app) {
    if (!app) return;
    chat_held_send &h = app->chat.held;
    if (!h.returning || !app->conv_open || std::memcmp(app->conv_id, h.conv, 16)) return draft_return(app);
    const char *now = ui_composer_text(&app->chat.composer);
    // text the user typed since is theirs too: the held text waits until the composer is free
    if (!ui_composer_empty(&app->chat.composer) && std::strcmp(now, h.text)) return;
    if (ui_composer_empty(&app->chat.composer)) ui_composer_set_text(&app->chat.composer, h.text);
    draft_forget(app, h.conv, h.text);  // kept when the user left with it: it is back once, not twice
    h.returning = 0;
    quorvane_cleanse(h.text, sizeof h.text);
    app->redraw = 1;
    draft_return(app);
}

const char *chat_left_text(quorvane_app *app, const char **not_sent) {
    if (!app || !app->worker || !app->conv_open || quorvane_worker_conv_left(app->worker, app->conv_id) != 1) return nullptr;
    const int kind = std::clamp(quorvane_worker_conv_kind(app->worker, app->conv_id), 0, 2);
    if (not_sent) *not_sent = LEFT_NOT_SENT[kind];
    return LEFT[kind];
}

void ui_chat_send(quorvane_app *app) {
    if (!app || !app->conv_open || ui_composer_empty(&app->chat.composer) || blank(ui_composer_text(&app->chat.composer))) return;
    if (!app->worker) return set_status(app, QV_ST_ERROR, NOT_CONNECTED);  // the text stays in the composer
    // the server would refuse it, and nobody would read it
    if (const char *not_sent = nullptr; chat_left_text(app, &not_sent)) return set_status(app, QV_ST_ERROR, not_sent);
    quorvane_worker *w = app->worker;
    if (quorvane_worker_identity_changed(w, app->conv_id) == 1) {
        app->screen = QV_SCR_VERIFY;
        app->redraw = 1;
        return;
    }
    const char *text = ui_composer_text(&app->chat.composer);
    // a reply or an edit longer than it can carry is never cut: it stays to be shortened
    if (const size_t most = chat_composer_limit(app), len = std::strlen(text); len > most) {
        char say[QV_STATUS_MAX + 1];
        std::snprintf(say, sizeof say, "Too long for %s: %zu bytes of %zu. Shorten it to send.",
                      app->chat.chat_edit_mode ? "an edit" : "a reply", len, most);
        set_status(app, QV_ST_ERROR, say);
        app->redraw = 1;
        return;
    }
    const bool reachable = quorvane_worker_dm_can_reach_peer(w, app->conv_id) != 0, online = connected(w);
    if (reachable && online) {
        int rc;
        // the text's link is looked for after the composer lets go of it
        char sent[512] = {};
        const bool plain = !app->chat.chat_edit_mode && !app->chat.chat_reply_mode;
        if (plain) std::memcpy(sent, text, std::min(std::strlen(text), sizeof sent - 1));
        if (app->chat.chat_edit_mode) {
            rc = quorvane_worker_send_edit(w, app->conv_id, app->chat.edit_sender, app->chat.edit_id, text);
        } else if (app->chat.chat_reply_mode) {
            rc = quorvane_worker_send_reply(w, app->conv_id, app->chat.reply_author, app->chat.reply_id, text);
        } else {
            rc = quorvane_worker_send_text(w, app->conv_id, text);
        }
        if (rc == 0) {
            ui_composer_clear(&app->chat.composer);
            end_reply_and_edit(app);
            if (plain) quorvane_app_maybe_fetch_preview(app, app->conv_id, sent);
        }
        quorvane_cleanse(sent, sizeof sent);
        app->chat.chat_scroll = 0;
        app->redraw = 1;
        return;
    }
    if (!reachable) quorvane_worker_dm_relink_now(w);
    if (!online) app_retry_now(app);
    chat_held_send &h = app->chat.held;
    if (!app->chat.chat_edit_mode && !app->chat.chat_reply_mode && !h.held && !h.returning) {
        h.held = 1;
        std::memcpy(h.conv, app->conv_id, 16);
        std::memset(h.text, 0, sizeof h.text);
        std::memcpy(h.text, text, std::strlen(text));
        h.deadline = n_gui_get_time() + QV_CHAT_HOLD;
        set_status_held(app, QV_ST_WARNING, reachable ? OFFLINE_HOLD : HOLDING);
    } else if (!reachable) {
        set_status_held(app, QV_ST_WARNING, STILL_JOINING);
    } else {
        set_status(app, QV_ST_ERROR, NOT_CONNECTED);
    }
    app->redraw = 1;
}

void ui_chat_dm_wait_tick(quorvane_app *app) {
    if (!app) return;
    chat_held_send &h = app->chat.held;
    if (!h.held) return chat_held_return(app);
    if (!app->worker) return hold_failed(app, NOT_QUEUED);
    const bool reachable = quorvane_worker_dm_can_reach_peer(app->worker, h.conv) != 0;
    if (!reachable || !connected(app->worker)) {
        if (n_gui_get_time() > h.deadline) hold_failed(app, reachable ? OFFLINE_EXPIRED : EXPIRED);
        return;
    }
    h.held = 0;
    if (quorvane_worker_send_text(app->worker, h.conv, h.text) != 0) return hold_failed(app, NOT_QUEUED);
    const bool here = app->conv_open && !std::memcmp(app->conv_id, h.conv, 16);
    if (here) {
        if (!std::strcmp(ui_composer_text(&app->chat.composer), h.text)) ui_composer_clear(&app->chat.composer);
        app->chat.chat_scroll = 0;
    }
    if (app->status_kind == QV_ST_WARNING) set_status(app, QV_ST_PROGRESS, "");
    quorvane_app_maybe_fetch_preview(app, h.conv, h.text);
    draft_forget(app, h.conv, h.text);
    quorvane_cleanse(h.text, sizeof h.text);
    app->redraw = 1;
}
