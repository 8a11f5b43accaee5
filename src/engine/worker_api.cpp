// Public functions that queue commands or read the worker's rings.
#include "worker_internal.h"

#include "client_dm.h"
#include "client_send.h"
#include "engine_clock.h"
#include "quorvane_crypto.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Length of `s` when it is 1 to `max` bytes, else 0.
size_t bounded_len(const char *s, size_t max) {
    if (!s) return 0;
    // Asking strnlen for up to max + 1 bytes is what tells a string of exactly max bytes from a
    // longer one: with max 4, "abcd" gives 4 and is kept, while "abcde" gives 5 and is refused as
    // 0, as are null and empty strings.
    const size_t n = strnlen(s, max + 1);
    return n <= max ? n : 0;
}

// The record with our own member first and the caller's after it, or null when
// the worker is not connected (the own member is not known for sure then).
quorvane_wcmd *with_own_member(quorvane_worker *w, qv_wcmd_kind kind, const uint8_t conv_id[16], const quorvane_member *members, size_t n) {
    // Our own member takes one more place, so the caller may bring at most QV_MS_MEMBER_MAX - 1
    // members; a null list is allowed only when n is 0.
    if (n >= QV_MS_MEMBER_MAX || (n && !members)) return nullptr;
    quorvane_wcmd *c = wcmd_new(kind, conv_id);
    if (!c) return nullptr;
    // One place more than the caller's count, so that slot 0 is left for our own member.
    c->members = static_cast<quorvane_member *>(std::calloc(n + 1, sizeof(quorvane_member)));
    if (!c->members) {
        wcmd_free(c);
        return nullptr;
    }
    pthread_mutex_lock(&w->mu);
    // The status code, the keys and the own bundle are read under mu; without both a connection
    // and loaded keys there is no own member to put first, and the command is dropped.
    const bool connected = w->status.code == QV_WS_CONNECTED && w->keys_loaded;
    if (connected) {
        quorvane_member &own = c->members[0];
        std::memcpy(own.user_id, w->status.user_id, 16);
        std::memcpy(own.identity, w->keys.identity_pub, 32);
        worker_own_devices(w, &own);
    }
    pthread_mutex_unlock(&w->mu);
    // The command is freed only after mu is released.
    if (!connected) {
        wcmd_free(c);
        return nullptr;
    }
    // The caller's members follow at slot 1, so a call with n = 3 gives a record of 4 members.
    if (n) std::memcpy(c->members + 1, members, n * sizeof(quorvane_member));
    c->member_count = n + 1;
    return c;
}

int request_prekeys_tagged(quorvane_worker *w, const char *user, uint8_t for_dm) {
    // The name is checked before the worker, so a null, empty or too long name is refused even
    // with a valid worker.
    const size_t n = bounded_len(user, QV_CS_USER_MAX);
    if (!w || n == 0) return -1;
    quorvane_wcmd *c = wcmd_new(QV_WCMD_REQUEST_PREKEYS, nullptr);
    if (!c) return -1;
    std::memcpy(c->name, user, n);
    c->flag = for_dm;
    return cmd_enqueue(w, c);
}

void copy_device(uint8_t dst[64], const uint8_t *device_key) {
    // A null device key leaves dst as wcmd_new made it, and only the first 32 of the 64 bytes are
    // ever written.
    if (device_key) std::memcpy(dst, device_key, 32);
}

// The stored members of a conversation but ourselves and `excluded`, with
// their devices, taken with the store's locks.
size_t roster_peers(quorvane_worker *w, const uint8_t conv_id[16], const uint8_t *excluded, quorvane_member *out, size_t max) {
    size_t n = 0;
    with_store(w, [&](quorvane_msgstore *ms) {
        // With no store open the count stays 0; our own user id is passed so we are never among
        // the peers.
        if (ms) n = worker_members(ms, conv_id, out, max, w->status.user_id, excluded, nullptr, nullptr, nullptr);
    });
    return n;
}

bool has_members(quorvane_worker *w, const uint8_t conv_id[16]) {
    bool any = false;
    // False both when no store is open and when the conversation has no stored members.
    with_store(w, [&](quorvane_msgstore *ms) { any = ms && quorvane_msgstore_member_count(ms, conv_id) > 0; });
    return any;
}

// A command that names a user in a conversation: moderation, roles, purges.
int queue_user_op(quorvane_worker *w, qv_wcmd_kind kind, const uint8_t *conv_id, const uint8_t *user_id, uint8_t flag, uint64_t value) {
    // The flag and the value carry the operation's argument: the action, the role, or the purge
    // value with flag 0.
    if (!w || !conv_id || !user_id) return -1;
    quorvane_wcmd *c = wcmd_new(kind, conv_id);
    if (!c) return -1;
    std::memcpy(c->id, user_id, 16);
    c->flag = flag;
    c->value = value;
    return cmd_enqueue(w, c);
}

int queue_conv_only(quorvane_worker *w, qv_wcmd_kind kind, const uint8_t *conv_id) {
    if (!w || !conv_id) return -1;
    return cmd_enqueue(w, wcmd_new(kind, conv_id));
}

// group_rekey with a fresh key, our own member first.
int rekey_with(quorvane_worker *w, const uint8_t conv_id[16], const quorvane_member *members, size_t n) {
    // with_own_member does the connection and size checks; a null result here is reported as -1.
    quorvane_wcmd *c = with_own_member(w, QV_WCMD_GROUP_REKEY, conv_id, members, n);
    if (!c) return -1;
    // On a failed random draw the command is freed, so nothing is queued with a key that was not
    // filled in.
    if (quorvane_random(c->key, sizeof c->key) != 0) {
        wcmd_free(c);
        return -1;
    }
    return cmd_enqueue(w, c);
}

// A member list on the heap, wiped of nothing (member records are public keys).
struct member_buf {
    // The allocation may fail; every caller checks p before use, and the destructor frees it on
    // each return path.
    quorvane_member *p = static_cast<quorvane_member *>(std::calloc(QV_MS_MEMBER_MAX, sizeof(quorvane_member)));
    ~member_buf() { std::free(p); }
};

}  // namespace

/* ---- commands ---- */

void worker_own_devices(const quorvane_worker *w, quorvane_member *own) {
    // The count is reset first, because the loop below appends from it. with_own_member calls this
    // with mu held.
    own->device_count = 0;
    // the account's devices as the server last listed them, and this one
    const size_t listed = w->own_bundle_known ? std::min<uint64_t>(w->own_bundle.device_count, QV_PREKEY_DEVICES) : 0;
    bool self_listed = false;
    for (size_t i = 0; i < listed; i++) {
        const quorvane_prekey_device &d = w->own_bundle.devices[i];
        std::memcpy(own->devices[own->device_count], d.dev_x, 32);
        std::memcpy(own->devices[own->device_count] + 32, d.dev_ed, 32);
        own->device_count++;
        // This device is recognised by its X25519 key alone.
        self_listed = self_listed || std::memcmp(d.dev_x, w->keys.device_x25519_pub, 32) == 0;
    }
    // This device is appended only when the server did not list it and there is room: a listed set
    // of 2 other devices gives 3. A full list without it leaves it out.
    if (!self_listed && own->device_count < QV_PREKEY_DEVICES) {
        std::memcpy(own->devices[own->device_count], w->keys.device_x25519_pub, 32);
        std::memcpy(own->devices[own->device_count] + 32, w->keys.device_ed25519_pub, 32);
        own->device_count++;
    }
}

int quorvane_worker_create_conv(quorvane_worker *w, const uint8_t conv_id[16], const uint8_t key[32], const quorvane_member *members,
                                size_t n) {
    if (!w || !conv_id || !key) return -1;
    // The key is copied only after our own member is in place, so a dropped record never held it.
    quorvane_wcmd *c = with_own_member(w, QV_WCMD_CREATE_CONV, conv_id, members, n);
    if (!c) return -1;
    std::memcpy(c->key, key, 32);
    return cmd_enqueue(w, c);
}

int quorvane_worker_sync(quorvane_worker *w) { return w ? cmd_enqueue(w, wcmd_new(QV_WCMD_SYNC, nullptr)) : -1; }

int quorvane_worker_request_prekeys(quorvane_worker *w, const char *user) { return request_prekeys_tagged(w, user, 0); }

int quorvane_worker_request_prekeys_for_dm(quorvane_worker *w, const char *user) { return request_prekeys_tagged(w, user, 1); }

int quorvane_worker_request_prekeys_by_id_for_dm(quorvane_worker *w, const uint8_t user_id[16]) {
    if (!w || !user_id) return -1;
    quorvane_wcmd *c = wcmd_new(QV_WCMD_REQUEST_PREKEYS_BY_ID_FOR_DM, nullptr);
    if (!c) return -1;
    std::memcpy(c->id, user_id, 16);
    return cmd_enqueue(w, c);
}

int quorvane_worker_send_text(quorvane_worker *w, const uint8_t conv_id[16], const char *text) {
    if (!w || !conv_id || bounded_len(text, QV_SEND_TEXT_MAX) == 0) return -1;
    bool changed = false;
    // The lookup runs under the store's lock; no open store counts as no change.
    with_store(w, [&](quorvane_msgstore *ms) { changed = ms && quorvane_msgstore_identity_changed(ms, conv_id) > 0; });
    if (changed) return -1;  // the user must look at the new safety number first
    return cmd_enqueue_text(w, wcmd_new(QV_WCMD_SEND_TEXT, conv_id), text);
}

// Unlike send_text, no check for a changed identity is made here.
int quorvane_worker_send_system(quorvane_worker *w, const uint8_t conv_id[16], const char *text) {
    if (!w || !conv_id || bounded_len(text, QV_SEND_TEXT_MAX) == 0) return -1;
    return cmd_enqueue_text(w, wcmd_new(QV_WCMD_SEND_SYSTEM, conv_id), text);
}

int quorvane_worker_send_reply(quorvane_worker *w, const uint8_t conv_id[16], const uint8_t author[16], uint64_t counter,
                               const char *text) {
    // refused here, not on the worker's thread after the caller let the text go
    if (!w || !conv_id || !author || bounded_len(text, QV_SEND_QUOTE_MAX) == 0) return -1;
    quorvane_wcmd *c = wcmd_new(QV_WCMD_SEND_REPLY, conv_id);
    if (!c) return -1;
    // The quoted message is named by its author's id and its counter.
    std::memcpy(c->id, author, 16);
    c->value = counter;
    return cmd_enqueue_text(w, c, text);
}

int quorvane_worker_send_edit(quorvane_worker *w, const uint8_t conv_id[16], const uint8_t *device_key, uint64_t counter,
                              const char *text) {
    // Unlike a reply, no author is needed here, and the device key may be null.
    if (!w || !conv_id || bounded_len(text, QV_SEND_QUOTE_MAX) == 0) return -1;
    quorvane_wcmd *c = wcmd_new(QV_WCMD_SEND_EDIT, conv_id);
    if (!c) return -1;
    copy_device(c->ref, device_key);
    c->value = counter;
    return cmd_enqueue_text(w, c, text);
}

int quorvane_worker_delete_message(quorvane_worker *w, const uint8_t conv_id[16], const uint8_t author[16], const uint8_t *device_key,
                                   uint64_t counter) {
    if (!w || !conv_id || !author) return -1;
    // refused here, where the caller hears why, before the thread would drop it
    const int may = store_read(w, -1, [&](quorvane_msgstore *ms) {
        return quorvane_msgstore_may_delete(ms, conv_id, w->status.user_id, author, w->status.role);
    });
    // An answer of 0 gives QV_WORKER_NOT_YOURS; any other answer but 1 gives -1 without queuing.
    if (may != 1) return may == 0 ? QV_WORKER_NOT_YOURS : -1;
    quorvane_wcmd *c = wcmd_new(QV_WCMD_DELETE_MESSAGE, conv_id);
    if (!c) return -1;
    std::memcpy(c->id, author, 16);
    copy_device(c->ref, device_key);
    c->value = counter;
    return cmd_enqueue(w, c);
}

int quorvane_worker_react(quorvane_worker *w, const uint8_t conv_id[16], const uint8_t author[16], const uint8_t *device_key,
                          uint64_t counter, const char *name, int add) {
    if (!w || !conv_id || !author || !name || !*name) return -1;
    quorvane_wcmd *c = wcmd_new(QV_WCMD_REACT, conv_id);
    if (!c) return -1;
    std::memcpy(c->id, author, 16);
    copy_device(c->ref, device_key);
    c->value = counter;
    // Any non-zero add is stored as 1.
    c->flag = add ? 1 : 0;
    return cmd_enqueue_text(w, c, name);
}

/* ---- conversations and groups ---- */

int quorvane_worker_create_channel(quorvane_worker *w, const uint8_t conv_id[16], const uint8_t key[32], uint32_t kind,
                                   const quorvane_member *members, size_t n, const uint8_t *instance_id) {
    // the kind travels as one byte: a larger one would arrive as another kind
    if (!w || !conv_id || !key || kind > UINT8_MAX) return -1;
    quorvane_wcmd *c = with_own_member(w, QV_WCMD_CREATE_CHANNEL, conv_id, members, n);
    if (!c) return -1;
    std::memcpy(c->key, key, 32);
    c->small = static_cast<uint8_t>(kind);
    // The instance id is optional; has_opt_id marks that opt_id holds one.
    if (instance_id) {
        std::memcpy(c->opt_id, instance_id, 16);
        c->has_opt_id = 1;
    }
    return cmd_enqueue(w, c);
}

int quorvane_worker_group_rekey(quorvane_worker *w, const uint8_t conv_id[16], const quorvane_member *members, size_t n) {
    if (!w || !conv_id) return -1;
    return rekey_with(w, conv_id, members, n);
}

int quorvane_worker_group_remove(quorvane_worker *w, const uint8_t conv_id[16], const uint8_t user_id[16]) {
    if (!w || !conv_id || !user_id) return -1;
    member_buf list;
    if (!list.p) return -1;
    // The removed user is left out of the roster, which is capped at QV_MS_MEMBER_MAX - 1 because
    // rekey_with adds our own member and refuses more.
    const size_t n = roster_peers(w, conv_id, user_id, list.p, QV_MS_MEMBER_MAX - 1);
    if (n == 0) return -1;  // nobody would hold the new key but us
    return rekey_with(w, conv_id, list.p, n);
}

int quorvane_worker_group_add(quorvane_worker *w, const uint8_t conv_id[16], const quorvane_member *member) {
    // A conversation with no stored members is refused before any buffer is taken.
    if (!w || !conv_id || !member || !has_members(w, conv_id)) return -1;
    member_buf list;
    if (!list.p) return -1;
    // our own member and the new one take two of the places the store keeps
    const size_t n = roster_peers(w, conv_id, member->user_id, list.p, QV_MS_MEMBER_MAX - 2);
    // Because the roster already left out this user id, adding someone present does not list them
    // twice; with the cap above, n + 1 stays within what with_own_member takes.
    list.p[n] = *member;
    quorvane_wcmd *c = with_own_member(w, QV_WCMD_GROUP_ADD, conv_id, list.p, n + 1);
    return c ? cmd_enqueue(w, c) : -1;
}

int quorvane_worker_group_rekey_exclude(quorvane_worker *w, const uint8_t conv_id[16], const quorvane_member *members, size_t n,
                                        const uint8_t device_key[32]) {
    // Here the list is taken as given, with no own member added, so up to QV_MS_MEMBER_MAX members
    // are allowed.
    if (!w || !conv_id || !members || !device_key || n == 0 || n > QV_MS_MEMBER_MAX) return -1;
    quorvane_wcmd *c = wcmd_new(QV_WCMD_GROUP_REKEY_EXCLUDE, conv_id);
    if (!c) return -1;
    c->members = static_cast<quorvane_member *>(std::calloc(n, sizeof(quorvane_member)));
    if (!c->members) {
        wcmd_free(c);
        return -1;
    }
    std::memcpy(c->members, members, n * sizeof(quorvane_member));
    c->member_count = n;
    std::memcpy(c->ref, device_key, 32);
    return cmd_enqueue(w, c);
}

int quorvane_worker_group_leave(quorvane_worker *w, const uint8_t conv_id[16]) {
    if (!w || !conv_id) return -1;
    member_buf list;
    if (!list.p) return -1;
    // The roster leaves out only ourselves; with nobody else stored, n is 0 and the command below
    // is queued with no members and no key.
    const size_t n = roster_peers(w, conv_id, nullptr, list.p, QV_MS_MEMBER_MAX);
    quorvane_wcmd *c = wcmd_new(QV_WCMD_GROUP_LEAVE, conv_id);
    if (!c) return -1;
    if (n > 0) {
        // those who stay get a key we do not keep
        c->members = static_cast<quorvane_member *>(std::calloc(n, sizeof(quorvane_member)));
        // A failed allocation or random draw frees the whole command, so no leave is queued
        // without the key it promised.
        if (!c->members || quorvane_random(c->key, sizeof c->key) != 0) {
            wcmd_free(c);
            return -1;
        }
        std::memcpy(c->members, list.p, n * sizeof(quorvane_member));
        c->member_count = n;
    }
    return cmd_enqueue(w, c);
}

int quorvane_worker_dm_reset(quorvane_worker *w, const uint8_t conv_id[16]) { return queue_conv_only(w, QV_WCMD_DM_RESET, conv_id); }

int quorvane_worker_set_group_name(quorvane_worker *w, const uint8_t conv_id[16], const char *name) {
    // Only a null name is refused; an empty one is passed on.
    if (!w || !conv_id || !name) return -1;
    return cmd_enqueue_text(w, wcmd_new(QV_WCMD_SET_GROUP_NAME, conv_id), name);
}

/* ---- messages and moderation ---- */

int quorvane_worker_send_sticker(quorvane_worker *w, const uint8_t conv_id[16], const char *name, uint32_t value) {
    if (!w || !conv_id || bounded_len(name, QV_MSG_NAME_MAX) == 0) return -1;
    quorvane_wcmd *c = wcmd_new(QV_WCMD_SEND_STICKER, conv_id);
    if (!c) return -1;
    // The number rides in value32 and the name as the command's text.
    c->value32 = value;
    return cmd_enqueue_text(w, c, name);
}

int quorvane_worker_mod_action(quorvane_worker *w, const uint8_t conv_id[16], const uint8_t user_id[16], uint8_t action) {
    return queue_user_op(w, QV_WCMD_MOD_ACTION, conv_id, user_id, action, 0);
}

int quorvane_worker_set_channel_role(quorvane_worker *w, const uint8_t conv_id[16], const uint8_t user_id[16], uint8_t role) {
    return queue_user_op(w, QV_WCMD_SET_CHANNEL_ROLE, conv_id, user_id, role, 0);
}

int quorvane_worker_purge_messages(quorvane_worker *w, const uint8_t conv_id[16], const uint8_t user_id[16], uint64_t value) {
    return queue_user_op(w, QV_WCMD_PURGE_MESSAGES, conv_id, user_id, 0, value);
}

int quorvane_worker_delete_channel(quorvane_worker *w, const uint8_t conv_id[16]) { return queue_conv_only(w, QV_WCMD_DELETE_CHANNEL, conv_id); }

/* ---- prekeys, rings and the hook ---- */

namespace {

// The public slot's reply, once: any, or only one that answers the request
// for USER or USER_ID.
int take_public_prekeys(quorvane_worker *w, quorvane_prekey_reply *out, const char *user, const uint8_t *user_id, bool any) {
    // Null arguments give 0, as if nothing were ready.
    if (!w || !out) return 0;
    pthread_mutex_lock(&w->mu);
    int rc = 0;
    const quorvane_prekey_reply &b = w->pub_prekeys.value;
    // The slot must be ready and, unless any reply will do, must answer the user or user id asked
    // for.
    if (w->pub_prekeys.ready && (any || quorvane_prekey_reply_answers(&b, user, user_id))) {
        // a bundle asked for a direct message waits a little for the first sync,
        // which may already hold the conversation it is for
        const int own = std::memcmp(b.user_id, w->status.user_id, 16) == 0;
        const uint64_t now = quorvane_engine_now_ms();
        // A clock that reads earlier than the stamp gives an age of 0 instead of wrapping.
        const uint64_t age = now > w->pub_prekeys_ms ? now - w->pub_prekeys_ms : 0;
        // quorvane_dm_hold_bundle decides whether to hold; when it does, rc stays 0 and the slot
        // stays ready for a later call.
        if (!w->pub_prekeys_for_dm || !quorvane_dm_hold_bundle(own, w->last_sync != 0, age, QV_DM_HOLD_LIMIT_MS)) {
            rc = w->pub_prekeys.take(out);  // the bundle stays for the conversation made from it
        }
    }
    pthread_mutex_unlock(&w->mu);
    return rc;
}

}  // namespace

int quorvane_worker_take_prekeys(quorvane_worker *w, quorvane_prekey_reply *out) {
    return take_public_prekeys(w, out, nullptr, nullptr, true);
}

int quorvane_worker_take_prekeys_for(quorvane_worker *w, const char *user, const uint8_t *user_id, quorvane_prekey_reply *out) {
    // Exactly one of user and user_id must be given; both or neither gives 0.
    if (!user == !user_id) return 0;
    return take_public_prekeys(w, out, user, user_id, false);
}

int quorvane_worker_take_own_prekeys(quorvane_worker *w, quorvane_prekey_reply *out) {
    return w && out ? answer_take(w, w->own_slot, out) : 0;
}

int quorvane_worker_poll_notification(quorvane_worker *w, quorvane_notification *out) {
    if (!w) return 0;
    pthread_mutex_lock(&w->mu);
    int rc = 0;
    if (w->note_count > 0) {
        if (out) std::memcpy(out, &w->note_ring[w->note_head], sizeof *out);
        // The slot is cleansed once copied, whether or not out was given.
        quorvane_cleanse(&w->note_ring[w->note_head], sizeof w->note_ring[0]);
        // The head wraps modulo QV_WNOTE_RING: in a ring of N places, head N - 1 moves to 0.
        w->note_head = (w->note_head + 1) % QV_WNOTE_RING;
        w->note_count--;
        rc = 1;
    }
    pthread_mutex_unlock(&w->mu);
    return rc;
}

int quorvane_worker_poll_send_result(quorvane_worker *w, uint8_t conv_id[16], uint64_t *counter, int *ok) {
    if (!w) return 0;
    pthread_mutex_lock(&w->mu);
    int rc = 0;
    // Only results counted in send_shown are handed out; others stay in the ring. Each take lowers
    // both counts by one.
    if (w->send_shown > 0) {
        const qv_wsend_result &r = w->send_ring[w->send_head];
        if (conv_id) std::memcpy(conv_id, r.conv_id, 16);
        if (counter) *counter = r.counter;
        if (ok) *ok = r.ok;
        w->send_head = (w->send_head + 1) % QV_WSEND_RING;
        w->send_count--;
        w->send_shown--;
        rc = 1;
    }
    pthread_mutex_unlock(&w->mu);
    return rc;
}

void quorvane_worker_set_notify_hook(quorvane_worker *w, void (*hook)(void *), void *user) {
    if (!w) return;
    // The hook and its user pointer change together under mu, so they are read as a pair.
    pthread_mutex_lock(&w->mu);
    w->hook = hook;
    w->hook_user = user;
    pthread_mutex_unlock(&w->mu);
}

#ifdef QV_ENGINE_TEST_HOOKS
namespace {
// Each thread keeps its own count.
thread_local uint64_t t_calls;
}

void worker_test_count_call() { t_calls++; }

uint64_t quorvane_worker_test_calls() { return t_calls; }

void quorvane_worker_test_with_store(quorvane_worker *w, void (*fn)(quorvane_msgstore *, void *), void *user) {
    if (!w || !fn) return;
    // The callback runs inside with_store, with the store's locks held.
    with_store(w, [&](quorvane_msgstore *ms) { fn(ms, user); });
}
#endif
