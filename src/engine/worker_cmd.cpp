// The command queue: records the screens fill, applied on the worker's thread.
// Applying stops at the first command the connection could not take whole: a
// frame that does not fit the send ring is refused after the screen was told
// "queued", so such a command waits, with everything behind it, for a later
// pass instead of being lost.
#include "worker_internal.h"

#include "client_search.h"
#include "client_send.h"
#include "n_log.h"
#include "quorvane_crypto.h"

#include <algorithm>
#include <iterator>
#include <cstdlib>
#include <cstring>

#ifdef QV_ENGINE_TEST_HOOKS
void (*qv_wcmd_wiped_probe)(const quorvane_wcmd *c, const char *text, size_t text_len, const char *text2, size_t text2_len) = nullptr;
#endif

namespace {

constexpr size_t TAG_TEXT_MAX = QV_CS_META_TAG_LEN - 1;  // 47 bytes go out per tag
constexpr uint8_t REQUEST_NOT_SENT = 4;  // an account request's answer when the session would not send it

size_t wipe_text(char *s) {
    if (!s) return 0;
    const size_t n = std::strlen(s);
    quorvane_cleanse(s, n);
    return n;
}

// Frames one sealed message may take: one per device session of the
// conversation (at most 10), or one by the conversation key.
size_t sealed_frames(const quorvane_worker *w, const uint8_t conv_id[16]) {
    const size_t n = w->ms ? quorvane_msgstore_ratchet_devices(w->ms, conv_id, nullptr, 0) : 0;
    return std::max<size_t>(1, std::min(n, QV_SR_DEVICES));
}

// What a command may take of the connection at most, so that it is applied
// whole or not yet.
enum class room : uint8_t {
    none,            // the store or the worker alone
    frame,           // one frame
    sealed,          // one sealed message
    two_sealed,      // two sealed messages
    key_two_sealed,  // the key frame, then two sealed messages under the new key
};

// Send-ring entries and pending-send entries.
struct room_need {
    size_t frames, sealed;
};

room_need need_of(const quorvane_worker *w, const quorvane_wcmd *c, room r) {
    const size_t s = r == room::sealed || r == room::two_sealed || r == room::key_two_sealed ? sealed_frames(w, c->conv) : 0;
    switch (r) {
    case room::none: return {0, 0};
    case room::frame: return {1, 0};
    case room::sealed: return {s, s};
    case room::two_sealed: return {2 * s, 2 * s};
    case room::key_two_sealed: return {1 + 2 * s, 2 * s};
    }
    return {1, 0};
}

bool has_room(const quorvane_worker *w, const quorvane_cs *cs, const quorvane_wcmd *c, room r) {
    const room_need n = need_of(w, c, r);
    if (n.frames && quorvane_cs_send_room(cs) < n.frames) return false;
    return n.sealed == 0 || quorvane_cs_pending_room(cs) >= n.sealed;
}

const char *or_empty(const char *s) { return s ? s : ""; }

// create_conv: a two-member conversation starts its device sessions at once when
// the public slot holds a usable bundle of the other member. The screens take
// the bundle before they create the conversation from it, so a taken bundle
// still counts: taking only ends its being handed out.
void dm_init_from_slot(quorvane_worker *w, quorvane_cs *cs, const quorvane_wcmd *c) {
    if (c->member_count != 2 || !c->members) return;
    const quorvane_prekey_reply &b = w->pub_prekeys.value;
    if (!b.complete || b.device_count == 0) return;
    const quorvane_member *other = nullptr;
    for (size_t i = 0; i < 2; i++)
        if (std::memcmp(c->members[i].user_id, w->status.user_id, 16) != 0) other = &c->members[i];
    if (!other || std::memcmp(other->user_id, b.user_id, 16) != 0) return;
    quorvane_peer peer{};
    quorvane_cs_peer_devices_from_prekeys(&peer, &b);
    if (quorvane_cs_dm_init(cs, c->conv, &peer) != 0)
        n_log(LOG_NOTICE, "worker: conv %02x%02x%02x%02x: no device session could be started", c->conv[0], c->conv[1], c->conv[2],
              c->conv[3]);
}

// mark_read: the highest counter among the stored messages others wrote, of
// those at or below the read mark the screen had when it asked: messages that
// came in while the command waited were not seen.
}  // namespace

uint64_t worker_receipt_counter(const quorvane_msgstore *ms, const uint8_t conv_id[16], const uint8_t self[16], uint64_t upto) {
    uint64_t highest = 0;
    const size_t n = ms ? quorvane_msgstore_msg_count(ms, conv_id) : 0;
    auto *rec = static_cast<quorvane_ms_msgrec *>(std::calloc(1, sizeof(quorvane_ms_msgrec)));
    if (!rec) return 0;
    for (size_t i = 0; i < n; i++) {
        if (quorvane_msgstore_msg_at(ms, conv_id, i, rec) != 0 || (upto && (rec->position == 0 || rec->position > upto))) continue;
        if (std::memcmp(rec->author, self, 16) != 0) highest = std::max(highest, rec->msg_id);
    }
    quorvane_cleanse(rec, sizeof *rec);
    std::free(rec);
    return highest;
}

namespace {

// mark_read_upto: the mark names the newest stored message at or below it, which
// our other devices hold at positions of their own.
void send_read_mark(quorvane_worker *w, quorvane_cs *cs, const quorvane_wcmd *c) {
    auto *rec = static_cast<quorvane_ms_msgrec *>(std::calloc(1, sizeof(quorvane_ms_msgrec)));
    uint8_t author[16];
    uint64_t counter = 0, best = 0;
    const size_t n = w->ms && rec ? quorvane_msgstore_msg_count(w->ms, c->conv) : 0;
    for (size_t i = 0; i < n; i++) {
        if (quorvane_msgstore_msg_at(w->ms, c->conv, i, rec) != 0 || rec->position == 0 || rec->position > c->value ||
            rec->position < best)
            continue;
        best = rec->position;
        std::memcpy(author, rec->author, 16);
        counter = rec->msg_id;
    }
    if (rec) quorvane_cleanse(rec, sizeof *rec);
    std::free(rec);
    (void)quorvane_cs_send_read_mark_at(cs, c->conv, c->value, best ? author : nullptr, counter);
}

// purge_messages: the server drops its copies, so no device gets them any more;
// those that got them already learn of the purge as a deletion of each
// message this device holds (live or archived), sent from the next passes as
// the send ring makes room, the newest first. Receivers honour a deletion of
// another's message from a member with a role, and the purged member's own
// devices from anyone it may delete for: the same check as any deletion.
// A message newer than `since` (0: every one) goes, as on the server.
void purge_collect(quorvane_worker *w, const uint8_t conv[16], const uint8_t user[16], uint64_t since) {
    if (!w->ms) return;
    struct sink {
        quorvane_worker *w;
        const uint8_t *conv, *user;
        uint64_t since;
        size_t dropped;
        void take(const quorvane_ms_msgrec &r) {
            if (r.type == QV_MSG_DELETE || std::memcmp(r.author, user, 16) != 0 || (since && r.time <= since)) return;
            if (w->purge_count == w->purge_cap) {
                const size_t cap = std::min(QV_W_PURGE_MAX, std::max<size_t>(64, 2 * w->purge_cap));
                auto *grown = cap > w->purge_cap ? static_cast<qv_purge_target *>(std::malloc(cap * sizeof(qv_purge_target))) : nullptr;
                if (!grown) {
                    dropped++;
                    return;
                }
                const size_t held = w->purge_count;
                if (held) std::memcpy(grown, w->purge, held * sizeof(qv_purge_target));
                purge_free(w);  // wiped, as every copy of what names messages
                w->purge = grown;
                w->purge_count = held;
                w->purge_cap = cap;
            }
            qv_purge_target &t = w->purge[w->purge_count++];
            std::memcpy(t.conv, conv, 16);
            std::memcpy(t.author, user, 16);
            t.counter = r.msg_id;
        }
    } s{w, conv, user, since, 0};
    // the archive holds the older ones: taken first, so that the newest go first
    (void)quorvane_msgstore_archive_scan(w->ms, conv, [](void *u, const quorvane_ms_msgrec *r) { static_cast<sink *>(u)->take(*r); }, &s);
    auto *rec = static_cast<quorvane_ms_msgrec *>(std::calloc(1, sizeof(quorvane_ms_msgrec)));
    const size_t n = rec ? quorvane_msgstore_msg_count(w->ms, conv) : 0;
    for (size_t i = 0; i < n; i++)
        if (quorvane_msgstore_msg_at(w->ms, conv, i, rec) == 0) s.take(*rec);
    if (rec) quorvane_cleanse(rec, sizeof *rec);
    std::free(rec);
    if (s.dropped)
        n_log(LOG_WARNING, "worker: a purge leaves %zu held messages undeleted on other devices: too many wait already", s.dropped);
}

// instance_meta_set: one tag per non-empty line, at most 16, each cut to 47 bytes.
void meta_set(quorvane_cs *cs, const quorvane_wcmd *c) {
    char tags[QV_CS_META_TAGS][QV_CS_META_TAG_LEN] = {};
    size_t count = 0;
    const char *p = c->text;
    while (p && *p && count < QV_CS_META_TAGS) {
        const char *nl = std::strchr(p, '\n');
        const size_t len = nl ? static_cast<size_t>(nl - p) : std::strlen(p);
        if (len > 0) std::memcpy(tags[count++], p, std::min(len, TAG_TEXT_MAX));
        if (!nl) break;
        p = nl + 1;
    }
    (void)quorvane_cs_instance_meta_set(cs, c->conv, tags, count);
}

// deep_search: the conversations a new deep search walks, newest first.
void deep_fill(quorvane_worker *w) {
    quorvane_deep *d = w->deep;
    if (!d || !d->running || d->conv_count != 0 || !w->ms) return;
    struct cand {
        const uint8_t *id;
        uint64_t newest;
    };
    cand kept[QV_DEEP_CONV_MAX];
    size_t count = 0;
    auto *rec = static_cast<quorvane_ms_msgrec *>(std::calloc(1, sizeof(quorvane_ms_msgrec)));
    if (!rec) return;
    const size_t total = quorvane_msgstore_conv_count(w->ms);
    for (size_t i = 0; i < total; i++) {
        const quorvane_ms_conv *conv = quorvane_msgstore_conv_at(w->ms, i);
        if (!conv || !conv->has_key || quorvane_msgstore_ratchet_devices(w->ms, conv->id, nullptr, 0) != 0 ||
            quorvane_msgstore_oldest_cursor(w->ms, conv->id) == 1)
            continue;
        uint64_t newest = 0;
        const size_t n = quorvane_msgstore_msg_count(w->ms, conv->id);
        if (n > 0 && quorvane_msgstore_msg_at(w->ms, conv->id, n - 1, rec) == 0) newest = rec->msg_id;
        // after every kept one that is at least as new: equal values keep their store order
        size_t at = 0;
        while (at < count && kept[at].newest >= newest) at++;
        if (at == QV_DEEP_CONV_MAX) continue;
        if (count == QV_DEEP_CONV_MAX) count--;
        std::memmove(&kept[at + 1], &kept[at], (count - at) * sizeof kept[0]);
        kept[at] = {conv->id, newest};
        count++;
    }
    quorvane_cleanse(rec, sizeof *rec);
    std::free(rec);
    for (size_t i = 0; i < count; i++)
        (void)quorvane_deep_add_conv(d, kept[i].id, quorvane_msgstore_oldest_cursor(w->ms, kept[i].id),
                                     quorvane_msgstore_history_floor(w->ms, kept[i].id));
}

// The values worker_derive_step made for this command, if made.
const qv_auth_made *made_for(const quorvane_worker *w, const quorvane_wcmd *c) {
    return w->cmd_auth.cmd == c && w->cmd_auth.state == 1 ? &w->cmd_auth : nullptr;
}

void change_password(quorvane_worker *w, quorvane_cs *cs, quorvane_wcmd *c) {
    // One change at a time: an answer reseals the key file under the pending
    // password, so a second request in flight would have the first answer
    // seal it under a password the server never took.
    const qv_auth_made *m = made_for(w, c);
    const int r = !w->pending_new_password && m ? quorvane_cs_change_password_auth(cs, m->auth, m->auth2, m->escrow) : -1;
    if (r != 0) {
        w->pwchange.give(REQUEST_NOT_SENT);
        return;
    }
    w->pending_new_password = c->text2;  // the record no longer wipes it: the run does, or adopts it
    c->text2 = nullptr;
}

// Applying a command turns it into session requests or store changes; the
// session's results come back through the run. The result is the message
// send's for the kinds that seal one, else 0: what the session refuses at
// application is dropped, but for the kinds that report it in their answers.
using W = quorvane_worker *;
using S = quorvane_cs *;
using C = quorvane_wcmd *;
using apply_fn = int (*)(W w, S cs, C c);

constexpr int dropped(int) { return 0; }

// What a kind asks of the run beside its application, as bits of a row.
namespace trait {
constexpr uint8_t none = 0;
constexpr uint8_t sends = 1;         // seals one user message: a refusal is a failed send in the ring
constexpr uint8_t seals_to_own = 2;  // seals a key to its first member, our own user: waits for the account's device list
constexpr uint8_t password = 4;      // its password (`text`) becomes a login value between passes
constexpr uint8_t new_password = 8;  // and with it `text2`, the new password: both values and the escrow sealed under it
}  // namespace trait

// One row per kind, at the kind's index.
struct wcmd_row {
    qv_wcmd_kind kind;
    const char *name;
    apply_fn apply;  // null: no effect
    room need;
    uint8_t traits;  // of namespace trait
};

constexpr wcmd_row ROWS[] = {
    {QV_WCMD_REQUEST_PREKEYS, "request_prekeys", [](W w, S cs, C c) {
         w->for_dm = c->flag;
         return dropped(quorvane_cs_request_prekeys(cs, c->name));
     }, room::frame, trait::none},
    {QV_WCMD_CREATE_CONV, "create_conv", [](W w, S cs, C c) {
         if (quorvane_cs_create_conv(cs, c->conv, c->key, c->members, c->member_count) != 0)
             n_log(LOG_NOTICE, "worker: conv %02x%02x%02x%02x: create failed", c->conv[0], c->conv[1], c->conv[2], c->conv[3]);
         dm_init_from_slot(w, cs, c);
         return 0;
     }, room::frame, trait::seals_to_own},
    {QV_WCMD_SEND_TEXT, "send_text", [](W, S cs, C c) { return c->text ? quorvane_cs_send_text(cs, c->conv, c->text) : -1; },
     room::sealed, trait::sends},
    {QV_WCMD_SYNC, "sync", [](W, S cs, C) { return dropped(quorvane_cs_sync(cs)); }, room::frame, trait::none},
    {QV_WCMD_SET_CONV_LABEL, "set_conv_label", [](W w, S, C c) {
         return c->text && w->ms ? dropped(quorvane_msgstore_set_label(w->ms, c->conv, c->text)) : 0;
     }, room::none, trait::none},
    // the user started a direct chat with this peer: it stays direct for the
    // delete rule, whatever name or member comes before its first message
    {QV_WCMD_SET_PEER, "set_peer", [](W w, S, C c) {
         if (!w->ms) return 0;
         const int rc = quorvane_msgstore_set_peer(w->ms, c->conv, c->id, c->key);
         return dropped(rc == 0 ? quorvane_msgstore_keep_direct(w->ms, c->conv) : rc);
     },
     room::none, trait::none},
    {QV_WCMD_SEND_TYPING, "send_typing", [](W, S cs, C c) { return dropped(quorvane_cs_send_typing(cs, c->conv)); }, room::frame, trait::none},
    {QV_WCMD_MARK_READ, "mark_read", [](W w, S cs, C c) {
         const uint64_t highest = worker_receipt_counter(w->ms, c->conv, w->status.user_id, c->value);
         return highest ? dropped(quorvane_cs_send_read_receipt(cs, c->conv, highest)) : 0;
     }, room::frame, trait::none},
    {QV_WCMD_SEND_PROFILE, "send_profile", [](W, S cs, C c) {
         (void)quorvane_cs_send_profile(cs, c->conv);
         return dropped(quorvane_cs_send_avatar(cs, c->conv));
     }, room::two_sealed, trait::none},
    {QV_WCMD_SET_GROUP_NAME, "set_group_name", [](W, S cs, C c) { return c->text ? quorvane_cs_send_group_name(cs, c->conv, c->text) : 0; },
     room::sealed, trait::sends},
    {QV_WCMD_GROUP_REKEY, "group_rekey", [](W, S cs, C c) {
         return dropped(quorvane_cs_group_rekey(cs, c->conv, c->key, c->members, c->member_count));
     }, room::key_two_sealed, trait::seals_to_own},
    {QV_WCMD_SEND_SYSTEM, "send_system", [](W, S cs, C c) { return c->text ? quorvane_cs_send_system(cs, c->conv, c->text) : 0; },
     room::sealed, trait::sends},
    {QV_WCMD_GROUP_LEAVE, "group_leave", [](W w, S cs, C c) {
         if (c->member_count) (void)quorvane_cs_group_rekey(cs, c->conv, c->key, c->members, c->member_count);
         return w->ms ? dropped(quorvane_msgstore_delete_conv(w->ms, c->conv)) : 0;
     }, room::key_two_sealed, trait::none},
    {QV_WCMD_CHANNEL_LIST, "channel_list", [](W, S cs, C) { return dropped(quorvane_cs_channel_list(cs)); }, room::frame, trait::none},
    {QV_WCMD_CHANNEL_JOIN, "channel_join", [](W, S cs, C c) { return dropped(quorvane_cs_channel_join_request(cs, c->conv)); },
     room::frame, trait::none},
    {QV_WCMD_CREATE_CHANNEL, "create_channel", [](W, S cs, C c) {
         // a channel made into an instance changes our list: asked for behind
         // the creation, the list is answered after it
         if (quorvane_cs_create_channel(cs, c->conv, c->key, c->small, c->members, c->member_count, c->has_opt_id ? c->opt_id : nullptr) == 0 &&
             c->has_opt_id)
             inst_ask_list(cs);
         return 0;
     }, room::key_two_sealed, trait::seals_to_own},
    {QV_WCMD_ADMIN_LIST_PENDING, "admin_list_pending", [](W, S cs, C) { return dropped(quorvane_cs_admin_list_pending(cs)); },
     room::frame, trait::none},
    {QV_WCMD_ADMIN_APPROVE, "admin_approve", [](W, S cs, C c) { return dropped(quorvane_cs_admin_approve(cs, c->id, c->flag)); },
     room::frame, trait::none},
    {QV_WCMD_ADMIN_SET_ROLE, "admin_set_role", [](W, S cs, C c) { return dropped(quorvane_cs_admin_set_role(cs, c->id, c->flag)); },
     room::frame, trait::none},
    {QV_WCMD_ADMIN_LIST_USERS, "admin_list_users", [](W, S cs, C) { return dropped(quorvane_cs_admin_list_users(cs)); },
     room::frame, trait::none},
    {QV_WCMD_DELETE_MESSAGE, "delete_message", [](W, S cs, C c) { return quorvane_cs_send_delete(cs, c->conv, c->id, c->ref, c->value); },
     room::sealed, trait::sends},
    {QV_WCMD_REACT, "react", [](W, S cs, C c) {
         return c->text ? quorvane_cs_send_reaction(cs, c->conv, c->id, c->ref, c->value, c->text, c->flag) : 0;
     }, room::sealed, trait::sends},
    {QV_WCMD_SEND_REPLY, "send_reply", [](W, S cs, C c) {
         return c->text ? quorvane_cs_send_reply(cs, c->conv, c->id, c->value, c->text) : 0;
     }, room::sealed, trait::sends},
    {QV_WCMD_SEND_EDIT, "send_edit", [](W, S cs, C c) { return c->text ? quorvane_cs_send_edit(cs, c->conv, c->ref, c->value, c->text) : 0; },
     room::sealed, trait::sends},
    {QV_WCMD_MOD_ACTION, "mod_action", [](W, S cs, C c) { return dropped(quorvane_cs_mod_action(cs, c->conv, c->id, c->flag)); },
     room::frame, trait::none},
    {QV_WCMD_DELETE_CHANNEL, "delete_channel", [](W, S cs, C c) { return dropped(quorvane_cs_delete_channel(cs, c->conv)); },
     room::frame, trait::none},
    {QV_WCMD_SET_CHANNEL_ROLE, "set_channel_role", [](W, S cs, C c) {
         return dropped(quorvane_cs_set_channel_role(cs, c->conv, c->id, c->flag));
     }, room::frame, trait::none},
    {QV_WCMD_PURGE_MESSAGES, "purge_messages", [](W w, S cs, C c) {
         if (quorvane_cs_purge_messages(cs, c->conv, c->id, c->value) == 0) purge_collect(w, c->conv, c->id, c->value);
         return 0;
     }, room::frame, trait::none},
    {QV_WCMD_CHANNEL_JOIN_LIST, "channel_join_list", [](W, S cs, C c) { return dropped(quorvane_cs_channel_join_list(cs, c->conv)); },
     room::frame, trait::none},
    {QV_WCMD_CHANNEL_JOIN_DENY, "channel_join_deny", [](W, S cs, C c) {
         return dropped(quorvane_cs_channel_join_deny(cs, c->conv, c->id));
     }, room::frame, trait::none},
    {QV_WCMD_RETENTION_GET, "retention_get", [](W, S cs, C c) {
         return dropped(quorvane_cs_retention_get(cs, c->flag ? c->conv : nullptr));
     }, room::frame, trait::none},
    {QV_WCMD_RETENTION_SET, "retention_set", [](W, S cs, C c) {
         return dropped(quorvane_cs_retention_set(cs, c->flag ? c->conv : nullptr, c->value32));
     }, room::frame, trait::none},
    {QV_WCMD_GROUP_ADD, "group_add", [](W, S cs, C c) {
         return dropped(quorvane_cs_group_reseal(cs, c->conv, c->members, c->member_count));
     }, room::key_two_sealed, trait::seals_to_own},
    {QV_WCMD_AUTO_ROLES_GET, "auto_roles_get", [](W, S cs, C c) { return dropped(quorvane_cs_auto_roles_get(cs, c->conv)); },
     room::frame, trait::none},
    {QV_WCMD_AUTO_ROLES_SET, "auto_roles_set", [](W, S cs, C c) { return dropped(quorvane_cs_auto_roles_set(cs, c->conv, c->value32)); },
     room::frame, trait::none},
    {QV_WCMD_REVOKE_DEVICE, "revoke_device", [](W w, S cs, C c) {
         (void)quorvane_cs_revoke_device(cs, c->ref, c->ref + 32);
         w->revoking = 1;
         std::memcpy(w->revoking_key, c->ref, 32);
         return 0;
     }, room::frame, trait::none},
    {QV_WCMD_GROUP_REKEY_EXCLUDE, "group_rekey_exclude", [](W, S cs, C c) {
         return c->members && c->member_count ? dropped(quorvane_cs_group_rekey_exclude(cs, c->conv, c->members, c->member_count, c->ref)) : 0;
     }, room::key_two_sealed, trait::none},
    {QV_WCMD_REGISTER_PUSH, "register_push", [](W, S cs, C c) { return dropped(quorvane_cs_register_push(cs, or_empty(c->text))); },
     room::frame, trait::none},
    {QV_WCMD_ADMIN_SET_MOD_SCOPE, "admin_set_mod_scope", [](W, S cs, C c) {
         return dropped(quorvane_cs_admin_set_mod_scope(cs, c->id, c->flag, c->list, c->list_count));
     }, room::frame, trait::none},
    {QV_WCMD_INSTANCE_JOIN, "instance_join", [](W, S cs, C c) { return dropped(quorvane_cs_instance_join(cs, c->conv)); },
     room::frame, trait::none},
    {QV_WCMD_INSTANCE_LEAVE, "instance_leave", [](W, S cs, C c) { return dropped(quorvane_cs_instance_leave(cs, c->conv)); },
     room::frame, trait::none},
    {QV_WCMD_INVITE_CREATE, "invite_create", [](W, S cs, C c) {
         return dropped(quorvane_cs_invite_create(cs, c->conv, c->value, c->value32));
     }, room::frame, trait::none},
    {QV_WCMD_INVITE_LIST, "invite_list", [](W w, S cs, C c) {
         w->invites.clear();
         return dropped(quorvane_cs_invite_list(cs, c->conv));
     }, room::frame, trait::none},
    {QV_WCMD_INVITE_REVOKE, "invite_revoke", [](W, S cs, C c) { return dropped(quorvane_cs_invite_revoke(cs, c->conv, c->ref)); },
     room::frame, trait::none},
    {QV_WCMD_INSTANCE_META_SET, "instance_meta_set", [](W, S cs, C c) {
         meta_set(cs, c);
         return 0;
     }, room::frame, trait::none},
    {QV_WCMD_CHANNEL_GROUP_SET, "channel_group_set", [](W, S cs, C c) {
         return dropped(quorvane_cs_channel_group_set(cs, c->conv, c->ref[0], c->ref[1], c->ref[2]));
     }, room::frame, trait::none},
    {QV_WCMD_INSTANCE_KICK, "instance_kick", [](W, S cs, C c) { return dropped(quorvane_cs_instance_kick(cs, c->conv, c->id, c->flag)); },
     room::frame, trait::none},
    {QV_WCMD_INSTANCE_ROLE_SET, "instance_role_set", [](W, S cs, C c) {
         return dropped(quorvane_cs_instance_role_set(cs, c->conv, c->id, c->flag));
     }, room::frame, trait::none},
    {QV_WCMD_INSTANCE_MEMBERS_GET, "instance_members_get", [](W w, S cs, C c) {
         w->members.clear();
         return dropped(quorvane_cs_instance_members_get(cs, c->conv));
     }, room::frame, trait::none},
    {QV_WCMD_BACKFILL, "backfill", [](W w, S cs, C c) {
         if (quorvane_cs_backfill(cs, c->conv, c->value, 0) != 0) {  // it ends at once: the screens see it end
             w->backfill_running = 0;
             w->backfill_revision++;
         }
         return 0;
     }, room::frame, trait::none},
    {QV_WCMD_DEEP_SEARCH, "deep_search", [](W w, S, C) {
         deep_fill(w);
         w->deep_filled = 1;
         w->search_revision++;
         return 0;
     }, room::none, trait::none},
    {QV_WCMD_DELETE_ACCOUNT, "delete_account", [](W w, S cs, C c) {
         const qv_auth_made *m = made_for(w, c);
         if (!m || quorvane_cs_delete_account_auth(cs, m->auth) != 0) w->account_delete.give(REQUEST_NOT_SENT);
         return 0;
     }, room::frame, trait::password},
    {QV_WCMD_CHANGE_PASSWORD, "change_password", [](W w, S cs, C c) {
         change_password(w, cs, c);
         return 0;
     }, room::frame, trait::password | trait::new_password},
    {QV_WCMD_CHANNEL_SET_LISTING, "channel_set_listing", [](W, S cs, C c) {
         return dropped(quorvane_cs_channel_set_listing(cs, c->conv, or_empty(c->text)));
     }, room::frame, trait::none},
    {QV_WCMD_MARK_READ_UPTO, "mark_read_upto", [](W w, S cs, C c) {
         send_read_mark(w, cs, c);
         return 0;
     }, room::frame, trait::none},
    {QV_WCMD_REQUEST_PREKEYS_BY_ID_FOR_DM, "request_prekeys_by_id_for_dm", [](W w, S cs, C c) {
         w->for_dm = 1;
         return dropped(quorvane_cs_request_prekeys_by_id(cs, c->id));
     }, room::frame, trait::none},
    {QV_WCMD_DM_RESET, "dm_reset", [](W, S cs, C c) { return dropped(quorvane_cs_dm_reset(cs, c->conv)); }, room::none, trait::none},
    {QV_WCMD_NONE_57, "none", nullptr, room::none, trait::none},
    {QV_WCMD_NONE_58, "none", nullptr, room::none, trait::none},
    {QV_WCMD_NONE_59, "none", nullptr, room::none, trait::none},
    {QV_WCMD_NONE_60, "none", nullptr, room::none, trait::none},
    {QV_WCMD_SEND_STICKER, "send_sticker", [](W, S cs, C c) {
         return c->text ? quorvane_cs_send_sticker(cs, c->conv, c->text, c->value32) : 0;
     }, room::sealed, trait::sends},
};
static_assert(std::size(ROWS) == QV_WCMD_KINDS, "one row per kind");

constexpr bool rows_in_kind_order() {
    for (size_t i = 0; i < std::size(ROWS); i++)
        if (ROWS[i].kind != static_cast<int32_t>(i)) return false;
    return true;
}
static_assert(rows_in_kind_order(), "each row sits at its kind's index");

const wcmd_row *row_of(int32_t kind) { return kind >= 0 && kind < QV_WCMD_KINDS ? &ROWS[kind] : nullptr; }

bool has_trait(const quorvane_wcmd *c, uint8_t t) {
    const wcmd_row *row = row_of(c->kind);
    return row && (row->traits & t);
}

}  // namespace

const char *wcmd_name(int32_t kind) {
    const wcmd_row *row = row_of(kind);
    return row ? row->name : "unknown";
}

quorvane_wcmd *wcmd_new(qv_wcmd_kind kind, const uint8_t *conv_id) {
    auto *c = static_cast<quorvane_wcmd *>(std::calloc(1, sizeof(quorvane_wcmd)));
    if (!c) return nullptr;
    c->kind = kind;
    if (conv_id) std::memcpy(c->conv, conv_id, 16);
    return c;
}

// The copy of `text` is wiped with the record.
int cmd_enqueue_text(quorvane_worker *w, quorvane_wcmd *c, const char *text) {
    if (!c) return -1;
    if (text && !(c->text = strdup(text))) {
        wcmd_free(c);
        return -1;
    }
    return cmd_enqueue(w, c);
}

void send_ring_push(quorvane_worker *w, const uint8_t conv_id[16], uint64_t counter, uint8_t ok) {
    if (w->send_count == QV_WSEND_RING) {
        w->send_head = (w->send_head + 1) % QV_WSEND_RING;
        w->send_count--;
        if (w->send_shown) w->send_shown--;  // the one dropped was the oldest, shown first
    }
    qv_wsend_result &r = w->send_ring[(w->send_head + w->send_count) % QV_WSEND_RING];
    r = {};
    std::memcpy(r.conv_id, conv_id, 16);
    r.counter = counter;
    r.ok = ok;
    w->send_count++;
}

int cmd_enqueue(quorvane_worker *w, quorvane_wcmd *c) {
    if (!c) return -1;
    if (!w) {
        wcmd_free(c);
        return -1;
    }
    pthread_mutex_lock(&w->mu);
    const bool ok = w->ms && !w->thread_ended && w->cmd_count < QV_WCMD_QUEUE_MAX;
    if (ok) {
        c->next = nullptr;
        if (w->cmd_tail)
            w->cmd_tail->next = c;
        else
            w->cmd_head = c;
        w->cmd_tail = c;
        w->cmd_count++;
    }
    pthread_mutex_unlock(&w->mu);
    if (!ok) wcmd_free(c);
    else worker_wake(w);
    return ok ? 0 : -1;
}

void wcmd_free(quorvane_wcmd *c) {
    if (!c) return;
    const size_t tl = wipe_text(c->text), t2l = wipe_text(c->text2);
    quorvane_cleanse(c->key, sizeof c->key);
#ifdef QV_ENGINE_TEST_HOOKS
    if (qv_wcmd_wiped_probe) qv_wcmd_wiped_probe(c, c->text, tl, c->text2, t2l);
#else
    (void)tl;
    (void)t2l;
#endif
    std::free(c->text);
    std::free(c->text2);
    std::free(c->members);
    std::free(c->list);
    std::free(c);
}

namespace {

// The sign-in asks for the account's device list, which comes a round trip
// later; a list that never comes holds the queue no longer than this.
constexpr uint64_t OWN_DEVICES_WAIT_MS = 30000;

// A key sealed to our own member goes to the account's devices as they are
// listed when it goes. Made before the sign-in's list came, it was sealed to
// this device alone: a conversation made here and named just before this
// device stopped then reached the account's other devices without a key to
// open its name, and only this device could have answered their requests.
// So such a command waits for the list (false meanwhile), and takes it.
// The wait runs once per connection: past it, every later command of the
// connection goes at once instead of waiting the whole time again.
bool seals_to_own(const quorvane_worker *w, const quorvane_wcmd *c) {
    return has_trait(c, trait::seals_to_own) && c->members && c->member_count &&
           std::memcmp(c->members[0].user_id, w->status.user_id, 16) == 0;
}

bool own_list_pending(const quorvane_worker *w, uint64_t now) {
    return !w->own_bundle_known && (!w->own_wait_since_ms || now - w->own_wait_since_ms < OWN_DEVICES_WAIT_MS);
}

bool own_member_ready(quorvane_worker *w, quorvane_wcmd *c) {
    if (!seals_to_own(w, c)) return true;
    if (!w->own_bundle_known) {
        const uint64_t now = worker_now_ms();
        if (!w->own_wait_since_ms) w->own_wait_since_ms = now;
        if (own_list_pending(w, now)) return false;
        n_log(LOG_WARNING, "worker: the account's device list never came: a key goes to this device's list alone");
    }
    worker_own_devices(w, &c->members[0]);
    return true;
}

}  // namespace

bool worker_cmd_waits_own_list(const quorvane_worker *w) {
    return w->cmd_head && seals_to_own(w, w->cmd_head) && own_list_pending(w, worker_now_ms());
}

namespace {

// A password command's values are made between passes, with mu let go.
bool carries_password(const quorvane_worker *w, const quorvane_wcmd *c) {
    // a change while another waits for its answer is refused unsent: nothing to make
    return has_trait(c, trait::password) && !(has_trait(c, trait::new_password) && w->pending_new_password);
}

char *dup_secret(const char *s) { return strdup(s ? s : ""); }

// What a derivation works from, copied out under mu and wiped after.
struct derive_job {
    const quorvane_wcmd *cmd = nullptr;  // the command they are for, else
    uint64_t email_seq = 0;              // the e-mail request's number
    qv_email_kind email_kind = QV_EMAIL_REQ_NONE;
    bool two = false;                    // a change: b is the new password, sealed with the seed
    char *user = nullptr, *a = nullptr, *b = nullptr;
    uint8_t seed[32] = {};
    bool has_seed = false;
    ~derive_job() {
        worker_wipe_free(&user);
        worker_wipe_free(&a);
        worker_wipe_free(&b);
        quorvane_cleanse(seed, sizeof seed);
    }
};

// mu held: the request whose values are due, copied into j; false when none is.
bool take_job(quorvane_worker *w, const quorvane_cs *cs, derive_job &j) {
    for (const quorvane_wcmd *c = w->cmd_head; c; c = c->next) {
        if (!carries_password(w, c)) continue;
        if (w->cmd_auth.cmd == c) break;  // made already; the next waits for this one to go
        j.cmd = c;
        j.a = dup_secret(c->text);
        if ((j.two = has_trait(c, trait::new_password))) {
            j.b = dup_secret(c->text2);
            if ((j.has_seed = cs->cfg.keys != nullptr)) std::memcpy(j.seed, cs->cfg.keys->identity_priv, 32);
        }
        break;
    }
    const qv_email_request &q = w->email_req;
    if (!j.cmd && q.carries_password() && !w->email_auth.made_for(q)) {
        j.email_seq = q.seq;
        j.email_kind = q.kind;
        j.a = dup_secret(q.password());
    }
    if (!j.cmd && j.email_kind == QV_EMAIL_REQ_NONE) return false;
    if (cs->cfg.user) j.user = strdup(cs->cfg.user);
    return true;
}

}  // namespace

void worker_auth_wipe(qv_auth_made *a) {
    quorvane_cleanse(a, sizeof *a);
    *a = {};
}

void worker_derive_step(quorvane_worker *w, const quorvane_cs *cs) {
    if (!w || !cs) return;
    derive_job j;
    pthread_mutex_lock(&w->mu);
    const bool due = take_job(w, cs, j);
    pthread_mutex_unlock(&w->mu);
    if (!due) return;
    qv_auth_made m{};
    bool ok = j.a && j.user;
    if (ok && j.two)
        ok = j.b && j.has_seed && quorvane_cs_password_change_values(j.user, j.seed, j.a, j.b, m.auth, m.auth2, m.escrow) == 0;
    else if (ok)
        ok = quorvane_cs_password_auth(j.user, j.a, m.auth) == 0;
    worker_wipe_free(&j.a);
    worker_wipe_free(&j.b);
    m.state = ok ? 1 : -1;
    pthread_mutex_lock(&w->mu);
    // only this thread takes commands off the queue: one still queued is the one it was
    bool queued = false;
    for (const quorvane_wcmd *c = w->cmd_head; c && j.cmd && !queued; c = c->next) queued = c == j.cmd;
    if (queued) {
        m.cmd = j.cmd;
        worker_auth_wipe(&w->cmd_auth);
        w->cmd_auth = m;
    } else if (!j.cmd && w->email_req.seq == j.email_seq && w->email_req.kind == j.email_kind) {
        m.email_seq = j.email_seq;
        worker_auth_wipe(&w->email_auth);
        w->email_auth = m;
    }  // else withdrawn or superseded meanwhile: nothing is sent with it
    pthread_mutex_unlock(&w->mu);
    quorvane_cleanse(&m, sizeof m);
}

void apply_commands(quorvane_worker *w, quorvane_cs *cs) {
    if (!w) return;
    while (quorvane_wcmd *c = w->cmd_head) {
        if (const wcmd_row *row = row_of(c->kind)) {
            if (!has_room(w, cs, c, row->need)) break;  // it and all behind it wait, in order, for the ring to drain
            if (!own_member_ready(w, c)) break;         // likewise for the account's device list
            if (carries_password(w, c) && w->cmd_auth.cmd != c) break;  // and for its values, made between passes
            if (row->apply && row->apply(w, cs, c) != 0 && (row->traits & trait::sends)) {
                n_log(LOG_NOTICE, "worker: conv %02x%02x%02x%02x: %s failed", c->conv[0], c->conv[1], c->conv[2], c->conv[3],
                      row->name);
                send_ring_push(w, c->conv, 0, 0);
                w->cmd_failed_sends++;
            }
        }
        w->cmd_head = c->next;
        if (!w->cmd_head) w->cmd_tail = nullptr;
        w->cmd_count--;
        if (w->cmd_auth.cmd == c) worker_auth_wipe(&w->cmd_auth);
        wcmd_free(c);
    }
}

bool purge_step(quorvane_worker *w, quorvane_cs *cs) {
    while (w->purge_count) {
        const qv_purge_target &t = w->purge[w->purge_count - 1];
        const size_t s = sealed_frames(w, t.conv);
        if (quorvane_cs_send_room(cs) < s || quorvane_cs_pending_room(cs) < s) return true;  // the next pass goes on
        // a deletion refused (the conversation gone, the role lost) is not tried again
        (void)quorvane_cs_send_delete(cs, t.conv, t.author, nullptr, t.counter);
        quorvane_cleanse(&w->purge[--w->purge_count], sizeof(qv_purge_target));
    }
    return false;
}

void purge_free(quorvane_worker *w) {
    if (w->purge) quorvane_cleanse(w->purge, w->purge_cap * sizeof(qv_purge_target));
    std::free(w->purge);
    w->purge = nullptr;
    w->purge_count = w->purge_cap = 0;
}

void cmd_queue_flush(quorvane_worker *w) {
    if (!w) return;
    worker_auth_wipe(&w->cmd_auth);
    while (quorvane_wcmd *c = w->cmd_head) {
        w->cmd_head = c->next;
        wcmd_free(c);
    }
    w->cmd_tail = nullptr;
    w->cmd_count = 0;
}
