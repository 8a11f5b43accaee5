// One connection's life on the worker's thread: sign in, become ready, then
// pass after pass apply the queued commands, drain the session's answers into
// the worker's copies and rings, wake the screens and sleep adaptively.
// The network I/O of each pass runs without the mutex; everything that opens
// envelopes or changes the message store runs under it (or under the store's
// lock), since the screens read the store under both, and the files those
// changes touch are written after the locks are let go.
#include "worker_internal.h"

#include "client_emojicache.h"
#include "client_search.h"
#include "client_seal.h"
#include "client_send.h"
#include "engine_clock.h"
#include "n_log.h"
#include "quorvane_crypto.h"
#include "quorvane_x3dh.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#ifdef QV_ENGINE_TEST_HOOKS
std::atomic<bool> qv_worker_write_in_place{false};
std::atomic<bool> qv_worker_batch_held_open{false};
void (*qv_worker_pub_written_probe)() = nullptr;
#endif

namespace {

constexpr uint64_t HISTORY_AGAIN_MS   = 300000;
constexpr uint64_t KEY_SWEEP_MS       = 15000;
constexpr uint64_t RETENTION_EVERY_MS = 300000;
constexpr uint32_t SEARCH_PAGE        = 200;
constexpr uint8_t  EMAIL_NOTHING      = 9;
constexpr uint8_t  EMAIL_NOT_SENT     = 10;
// A request that waited this long for a connection (or for the next one,
// its answer lost) is not sent: the user has moved on, and a password is
// not kept for a send nobody waits for.
constexpr uint64_t EMAIL_MAX_AGE_MS   = 300000;
constexpr uint8_t  RESEAL_FAILED      = 254;

// Rings keep the newest: a full ring drops its oldest entry.
template <typename T, size_t N>
void ring_push(T (&ring)[N], size_t &head, size_t &count, const T &v) {
    if (count < N) {
        ring[(head + count) % N] = v;
        count++;
    } else {
        ring[head] = v;
        head = (head + 1) % N;
    }
}

bool is_member(const quorvane_member *m, size_t n, const uint8_t user[16]) {
    for (size_t i = 0; i < n; i++)
        if (std::memcmp(m[i].user_id, user, 16) == 0) return true;
    return false;
}

void deep_sink(void *ctx, const quorvane_ms_msgrec *rec) {
    auto *w = static_cast<quorvane_worker *>(ctx);
    if (w->deep && w->deep_page_generation == w->deep_generation) quorvane_deep_offer(w->deep, rec);
}

}  // namespace

// The files changed with mu held, written after it was let go (see
// connected_loop); false when one could not be written: it stays queued,
// with all after it, for the next try.
bool worker_write_behind(quorvane_worker *w) {
    // the store pointer is this thread's to change: no lock needed to read it
    const int rc = quorvane_msgstore_write_behind(w->ms);
    // settled under mu, which the changes were made under (readers hold
    // both): waiting for store_mu here would hold the socket up behind it
    pthread_mutex_lock(&w->mu);
    quorvane_msgstore_settle(w->ms);
    // a mark set while a batch of received messages is open is only noted in
    // memory: the batch's end writes it, and shows its results (pump_into_store)
    if (rc == 0 && !w->batch_open) w->send_shown = w->send_count;
    pthread_mutex_unlock(&w->mu);
    if (rc != 0) n_log(LOG_ERR, "worker: what was changed could not be written; the connection is left unsent");
    return rc == 0;
}

namespace {

/* ---- the replaced device's revocation ---- */

// What the server answers a revocation with: done, or no such device of this
// account (revoked already, from here or from another device).
constexpr uint8_t REVOKE_DONE = 0, REVOKE_NOT_THERE = 1;

// No revocation of a replaced device is owed any more: forgotten, and the
// file that kept it across runs removed.
void previous_settled(quorvane_worker *w) {
    w->revoke_previous_pending = 0;
    std::memset(w->revoke_previous, 0, sizeof w->revoke_previous);
    if (quorvane_client_store_drop_revoke(w->keystore_path) != 0)
        n_log(LOG_ERR, "worker: the kept revocation of a replaced device could not be removed");
}

// Whether a device this one replaced, when it was linked again, is still to
// be revoked: known from this run, or kept beside the key store by a run that
// ended before the server answered. A kept file that does not read whole is
// dropped, and so is one naming this very device: revoking it would lock
// this device out of its own account.
bool previous_owed(quorvane_worker *w) {
    if (!w->revoke_previous_pending) {
        const int r = quorvane_client_store_read_revoke(w->keystore_path, w->revoke_previous[0], w->revoke_previous[1]);
        if (r == 1) return false;
        if (r != 0) {
            n_log(LOG_WARNING, "worker: the kept revocation of a replaced device is damaged; dropped");
            previous_settled(w);
            return false;
        }
        w->revoke_previous_pending = 1;
    }
    if (std::memcmp(w->revoke_previous[0], w->keys.device_x25519_pub, 32) == 0 ||
        std::memcmp(w->revoke_previous[1], w->keys.device_ed25519_pub, 32) == 0) {
        n_log(LOG_WARNING, "worker: the kept revocation of a replaced device names this device; dropped");
        previous_settled(w);
        return false;
    }
    return true;
}

// Whether the revocation just answered was the replaced device's, and settled it.
bool previous_answered(const quorvane_worker *w, const quorvane_cs *cs, uint8_t result) {
    uint8_t id[16];
    if (!w->revoke_previous_pending || (result != REVOKE_DONE && result != REVOKE_NOT_THERE)) return false;
    return quorvane_device_id(w->revoke_previous[0], w->revoke_previous[1], id) == 0 && std::memcmp(id, cs->account.revoke.value.id, 16) == 0;
}

/* ---- becoming ready ---- */

// False when what it changed could not be written: the run ends unsent,
// and the screens were never told it was connected.
bool become_ready(quorvane_worker *w, quorvane_cs *cs) {
    const uint64_t now = worker_now_ms();
    const bool previous = previous_owed(w);  // file work, before mu
    pthread_mutex_lock(&w->mu);
    // the prekeys published and the files a sync writes first reach the disk
    // after mu is let go, and before the socket takes the requests
    const int capture = w->ms ? quorvane_msgstore_capture_begin(w->ms) : -1;
    w->connected_at_ms = now;
    std::memcpy(w->status.user_id, quorvane_cs_user_id(cs), 16);
    w->runs_epoch++;
    w->status.role = quorvane_cs_role(cs);

    // The rest queues requests and may write the store (the published prekeys).
    // asked again at each connection until answered: a run may end first
    if (previous && quorvane_cs_revoke_device(cs, w->revoke_previous[0], w->revoke_previous[1], 1) == 0) {
        w->revoking = 1;
        std::memcpy(w->revoking_key, w->revoke_previous[0], 32);
    }
    if (!w->prekeys_published && quorvane_cs_publish_prekeys(cs) == 0) w->prekeys_published = 1;
    w->grant_count = 0;
    w->key_asked_count = 0;
    w->next_key_sweep_ms = 0;
    w->next_hold_sync_ms = worker_now_ms() + static_cast<uint64_t>(w->hold_sync_ms);
    (void)quorvane_cs_key_requests_get(cs);
    (void)quorvane_cs_email_get(cs);
    if (!w->instances_requested && quorvane_cs_instance_list(cs) == 0) w->instances_requested = 1;
    w->own_bundle_requested = 1;
    w->own_wait_since_ms = 0;  // this connection asks for the list again: a command may wait for it anew
    (void)quorvane_cs_request_prekeys(cs, w->username);
    (void)quorvane_cs_set_presence_public(cs, w->presence_public);
    w->presence_dirty = 0;
    w->first_sync_pending = 1;
    if (!w->no_initial_sync) (void)quorvane_cs_sync(cs);
    if (!w->history_requested && w->ms) {
        const size_t n = quorvane_msgstore_conv_count(w->ms);
        bool want = n == 0;
        for (size_t i = 0; i < n && !want; i++) {
            const quorvane_ms_conv *c = quorvane_msgstore_conv_at(w->ms, i);
            want = c && !worker_conv_key_held(w->ms, c->id);
        }
        if (want && quorvane_cs_request_history(cs) == 0) w->history_requested = 1;
    }
    xfer_on_ready(w);
    worker_bk_on_ready(w, cs);
    if (capture == 0) quorvane_msgstore_capture_end(w->ms);
    pthread_mutex_unlock(&w->mu);
    if (capture == 0 && !worker_write_behind(w)) return false;
    // Connected is said once the requests above are on the socket: whoever
    // acts on it (a peer asking for this account's bundle, a command that
    // rests on the first sync) finds them ahead of what it sends.
    quorvane_cnet_pump(cs->cnet);
    pthread_mutex_lock(&w->mu);
    // A reset that could not move the old store aside runs without one; the
    // user must see why their messages are missing.
    worker_set_status_locked(w, QV_WS_CONNECTED, "%s", w->store_note ? QV_W_NO_STORE_TEXT : "");
    pthread_mutex_unlock(&w->mu);
    return true;
}

/* ---- the steps of one pass (mutex held) ---- */

}  // namespace

// The server's answer to the request out, when it came; the state it
// changed is asked for again.
static void take_email_ack(quorvane_worker *w, quorvane_cs *cs) {
    uint8_t ack = 0;
    if (!quorvane_cs_take_email_ack(cs, &ack)) return;
    // Sent again after a connection ended without its answer, a confirmation
    // or a removal finds "nothing to do" when the first went through: the
    // e-mail information asked for next tells which it was.
    const qv_email_kind kind = w->email_out.kind;
    if (w->email_out.resent && ack == EMAIL_NOTHING && (kind == QV_EMAIL_REQ_VERIFY || kind == QV_EMAIL_REQ_REMOVE))
        w->email_held_kind = kind;
    else w->email_ack.give(ack);
    worker_email_request_drop(&w->email_out);
    (void)quorvane_cs_email_get(cs);
}

static void take_email_info(quorvane_worker *w, quorvane_cs *cs) {
    if (!quorvane_cs_take_email_info(cs, &w->email_info)) return;
    w->email_info_present = 1;
    if (w->email_held_kind == QV_EMAIL_REQ_NONE) return;
    const quorvane_email_info &i = w->email_info;
    const bool done = w->email_held_kind == QV_EMAIL_REQ_VERIFY ? i.address[0] && !i.pending[0] : !i.address[0];
    w->email_ack.give(done ? 0 : EMAIL_NOTHING);
    w->email_held_kind = QV_EMAIL_REQ_NONE;
}

// A request that waited too long is not sent: the user may have walked
// away, and its password copy (and the login value made from it) is wiped
// whether or not a connection comes back.
bool worker_email_expire(quorvane_worker *w) {
    qv_email_request &q = w->email_req;
    if (q.kind == QV_EMAIL_REQ_NONE || worker_now_ms() - q.made_ms <= EMAIL_MAX_AGE_MS) return false;
    worker_email_request_drop(&q);
    worker_auth_wipe(&w->email_auth);
    w->email_ack.give(EMAIL_NOT_SENT);
    return true;
}

// A request waits for a connection that still runs, with room to send, and
// for the answer to the one before.
void worker_step_email(quorvane_worker *w, quorvane_cs *cs, bool live) {
    take_email_ack(w, cs);
    take_email_info(w, cs);
    if (worker_email_expire(w)) return;
    qv_email_request &q = w->email_req;
    if (q.kind == QV_EMAIL_REQ_NONE || w->email_out.kind != QV_EMAIL_REQ_NONE || !live || quorvane_cnet_send_room(cs->cnet) == 0) return;
    // and one with the password waits for its login value, made between passes
    const qv_auth_made &m = w->email_auth;
    const bool made = m.made_for(q);
    if (q.carries_password() && !made) return;
    const bool ok = made && m.state == 1;
    int r = -1;
    switch (q.kind) {
    case QV_EMAIL_REQ_SET: r = q.a && ok ? quorvane_cs_email_set_auth(cs, q.a, m.auth) : -1; break;
    case QV_EMAIL_REQ_VERIFY: r = q.a ? quorvane_cs_email_verify(cs, q.a) : -1; break;
    case QV_EMAIL_REQ_REMOVE: r = ok ? quorvane_cs_email_remove_auth(cs, m.auth) : -1; break;
    case QV_EMAIL_REQ_CANCEL_RESET: r = quorvane_cs_reset_cancel(cs); break;
    case QV_EMAIL_REQ_NONE: break;
    }
    worker_auth_wipe(&w->email_auth);
    if (r != 0) {
        worker_email_request_drop(&q);
        w->email_ack.give(EMAIL_NOT_SENT);
        return;
    }
    w->email_out = q;
    q = {};
}

namespace {

// The run ends: the request out whose answer did not come goes again on
// the next connection, unless the user asked something else meanwhile.
void email_run_ends(quorvane_worker *w, quorvane_cs *cs) {
    take_email_ack(w, cs);
    if (w->email_out.kind == QV_EMAIL_REQ_NONE) return;
    if (w->email_req.kind != QV_EMAIL_REQ_NONE) {
        worker_email_request_drop(&w->email_out);
        return;
    }
    w->email_req = w->email_out;
    w->email_req.resent = 1;
    w->email_out = {};
}

}  // namespace

void step_deep_search(quorvane_worker *w, quorvane_cs *cs) {
    if (!w->deep || !w->deep->running) return;
    if (w->deep_cancel) {
        w->deep_cancel = 0;
        quorvane_deep_cancel(w->deep);
        w->search_revision++;
        return;
    }
    // Its command may still wait behind others for send room: a search with
    // no conversations chosen yet would end at once as done, finding nothing.
    if (!w->deep_filled) return;
    if (w->backfill_running || w->deep_page_inflight || quorvane_cs_backfill_inflight(cs)) return;
    uint8_t conv[16];
    uint64_t cursor = 0;
    if (!quorvane_deep_next(w->deep, cs_wall_ms(), conv, &cursor)) {
        w->search_revision++;
        return;
    }
    w->deep_page_generation = w->deep_generation;
    if (quorvane_cs_backfill_search(cs, conv, cursor, SEARCH_PAGE, deep_sink, w) != 0) {
        (void)quorvane_deep_page_failed(w->deep);
        w->search_revision++;
    } else {
        w->deep_page_inflight = 1;
    }
}

namespace {

void step_history_peer(quorvane_worker *w, quorvane_cs *cs, const uint8_t own[16]) {
    uint8_t device[32];
    if (!quorvane_cs_take_history_peer(cs, device)) return;
    if (!w->ms) return;
    quorvane_member members[QV_MS_MEMBER_MAX];
    for (size_t i = 0; i < quorvane_msgstore_conv_count(w->ms); i++) {
        const quorvane_ms_conv *c = quorvane_msgstore_conv_at(w->ms, i);
        if (!c || !worker_conv_key_held(w->ms, c->id)) continue;
        uint8_t id[16];
        std::memcpy(id, c->id, 16);
        const size_t n = worker_members(w->ms, id, members, QV_MS_MEMBER_MAX, nullptr, nullptr, own, device, nullptr);
        if (n) (void)quorvane_cs_group_reseal(cs, id, members, n);
    }
}

// The grant this connection made to the device in the conversation, if any.
// A device asks again only after a sweep, when what it was given did not
// open its texts: a request older than a sweep is answered again.
std::remove_reference_t<decltype(quorvane_worker::grants[0])> *granted(quorvane_worker *w, const uint8_t conv[16], const uint8_t dev[32]) {
    for (size_t i = 0; i < w->grant_count; i++)
        if (std::memcmp(w->grants[i].conv, conv, 16) == 0 && std::memcmp(w->grants[i].dev, dev, 32) == 0) return &w->grants[i];
    return nullptr;
}

void step_key_requests(quorvane_worker *w, quorvane_cs *cs) {
    quorvane_member members[QV_MS_MEMBER_MAX];
    quorvane_key_request kr;
    while (quorvane_cs_take_key_request(cs, &kr)) {
        const uint64_t now = worker_now_ms();
        auto *before = granted(w, kr.conv_id, kr.dev_x);
        if (!w->ms || std::memcmp(kr.dev_x, w->keys.device_x25519_pub, 32) == 0 || (before && now - before->at_ms < KEY_SWEEP_MS) ||
            !worker_conv_key_held(w->ms, kr.conv_id))
            continue;
        uint8_t ratchet[1][32];
        if (quorvane_msgstore_ratchet_devices(w->ms, kr.conv_id, ratchet, 0) > 0) continue;
        size_t n = worker_members(w->ms, kr.conv_id, members, QV_MS_MEMBER_MAX, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (!is_member(members, n, kr.user_id)) continue;
        if (quorvane_msgstore_identity_tofu(w->ms, kr.user_id, kr.identity) < 0 ||
            quorvane_device_cert_verify(kr.identity, kr.dev_x, kr.dev_ed, kr.cert) != 0)
            continue;
        n = worker_members(w->ms, kr.conv_id, members, QV_MS_MEMBER_MAX, nullptr, nullptr, kr.user_id, kr.dev_x, kr.dev_ed);
        if (quorvane_cs_group_reseal_grant(cs, kr.conv_id, members, n, kr.dev_x, kr.dev_ed) != 0) continue;
        if (before) {
            before->at_ms = now;
        } else if (w->grant_count < QV_W_GRANTS) {
            std::memcpy(w->grants[w->grant_count].conv, kr.conv_id, 16);
            std::memcpy(w->grants[w->grant_count].dev, kr.dev_x, 32);
            w->grants[w->grant_count].at_ms = now;
            w->grant_count++;
        }
    }
}

void step_key_sweep(quorvane_worker *w, quorvane_cs *cs, uint64_t now) {
    if (!w->ms || now < w->next_key_sweep_ms) return;
    w->next_key_sweep_ms = now + KEY_SWEEP_MS;
    for (size_t i = 0; i < quorvane_msgstore_conv_count(w->ms); i++) {
        const quorvane_ms_conv *c = quorvane_msgstore_conv_at(w->ms, i);
        if (!c) continue;
        // A conversation without its key asks once a connection; one whose
        // texts did not open under the keys held (their key went before they
        // came) asks again a few times, as its members may hold that key.
        const bool locked = quorvane_msgstore_conv_locked(w->ms, c->id) != 0;
        if (!locked && !quorvane_msgstore_unopened_kept(w->ms, c->id) && !quorvane_msgstore_hold_position(w->ms, c->id)) continue;
        size_t at = 0;
        while (at < w->key_asked_count && std::memcmp(w->key_asked[at], c->id, 16) != 0) at++;
        if (at == w->key_asked_count ? at == QV_W_KEY_ASKED : locked || w->key_asks[at] >= QV_W_KEY_REASKS) continue;
        uint8_t id[16];
        std::memcpy(id, c->id, 16);
        if (quorvane_cs_send_key_request(cs, id) != 0) continue;
        if (at == w->key_asked_count) {
            std::memcpy(w->key_asked[w->key_asked_count++], id, 16);
            w->key_asks[at] = 0;
        }
        w->key_asks[at]++;
    }
}

}  // namespace

// An envelope that does not open is tried again by the next sync, and set
// aside after a few: on a connection that lasts, nothing else would bring
// that sync, and the server would keep every copy behind it meanwhile. None
// goes while one is out: the server would drop the running stream for it, and
// a machine slower than the interval would see no stream reach its end.
void step_hold_sync(quorvane_worker *w, quorvane_cs *cs, uint64_t now) {
    if (!w->ms || now < w->next_hold_sync_ms) return;
    w->next_hold_sync_ms = now + static_cast<uint64_t>(w->hold_sync_ms);
    if (w->first_sync_pending || quorvane_cs_sync_out(cs)) return;
    for (size_t i = 0; i < quorvane_msgstore_conv_count(w->ms); i++) {
        const quorvane_ms_conv *c = quorvane_msgstore_conv_at(w->ms, i);
        if (c && c->hold_pos) {
            (void)quorvane_cs_sync(cs);
            return;
        }
    }
}

namespace {

void step_profile_answers(quorvane_worker *w, quorvane_cs *cs) {
    uint8_t id[16];
    while (quorvane_cs_take_profile_answer(cs, id)) {
        if (worker_id_listed(w->answered, w->answered_count, id)) continue;
        (void)quorvane_cs_send_profile(cs, id);
        (void)quorvane_cs_send_avatar(cs, id);
        if (w->answered_count < QV_W_PROFILE_ANSWERED) std::memcpy(w->answered[w->answered_count++], id, 16);
    }
}

// The server took a new password: the key file is sealed under it too, or
// the next sign-in would find the two apart. Mutex held.
void take_password_change(quorvane_worker *w, quorvane_cs *cs) {
    uint8_t r = 0;
    if (!quorvane_cs_take_password_change(cs, &r)) return;
    char *fresh = w->pending_new_password;
    w->pending_new_password = nullptr;
    if (r == 0 && fresh) {
        int sealed;
        {
            unlocked u(w);  // the reseal runs scrypt: the screens must not wait for it
            sealed = quorvane_client_store_reseal(w->keystore_path, fresh, &w->keys);
        }
        // The server takes only the new password from now on, sealed or
        // not: the next run signs in with it. A key file the reseal could not
        // replace still opens with the old one, which the key-file decision
        // asks for at the next start.
        if (sealed != 0) r = RESEAL_FAILED;
        worker_wipe_free(&w->adopt_password);
        w->adopt_password = fresh;
        fresh = nullptr;
    }
    worker_wipe_free(&fresh);
    w->pwchange.give(r);
}

void step_results(quorvane_worker *w, quorvane_cs *cs) {
    uint8_t r = 0;
    if (quorvane_cs_take_account_delete(cs, &r)) w->account_delete.give(r);
    take_password_change(w, cs);
    if (quorvane_cs_take_revoke(cs, &r)) {
        w->revoke.give(r);
        if (r == 0 && w->revoking && w->ms) {
            quorvane_member members[QV_MS_MEMBER_MAX];
            for (size_t i = 0; i < quorvane_msgstore_conv_count(w->ms); i++) {
                const quorvane_ms_conv *c = quorvane_msgstore_conv_at(w->ms, i);
                if (!c || c->member_count <= 1) continue;
                uint8_t id[16];
                std::memcpy(id, c->id, 16);
                const size_t n = worker_members(w->ms, id, members, QV_MS_MEMBER_MAX, nullptr, nullptr, nullptr, nullptr, nullptr);
                if (n > 1) (void)quorvane_cs_group_rekey_exclude(cs, id, members, n, w->revoking_key);
            }
        }
        w->revoking = 0;
        if (previous_answered(w, cs, r)) previous_settled(w);
    }
}

void step_presence(quorvane_worker *w, quorvane_cs *cs) {
    uint8_t conv[16];
    uint64_t counter = 0;
    if (quorvane_cs_get_typing(cs, conv, &counter) && counter > w->typing_counter) {
        std::memcpy(w->typing_conv, conv, 16);
        w->typing_counter = counter;
    }
    w->presence_count = quorvane_cs_presence_copy(cs, w->presence_ids, w->presence_online, QV_PRESENCE_MAX);
    for (size_t i = 0; i < w->presence_count; i++) w->presence_seen[i] = quorvane_cs_last_seen(cs, w->presence_ids[i]);
}

void step_backfill(quorvane_worker *w, quorvane_cs *cs) {
    uint8_t conv[16];
    uint64_t count = 0, cursor = 0;
    uint8_t flag = 0;
    if (!quorvane_cs_backfill_result(cs, conv, &count, &cursor, &flag)) return;
    if (w->deep_page_inflight) {
        w->deep_page_inflight = 0;
        if (w->deep && w->deep_page_generation == w->deep_generation) quorvane_deep_page_done(w->deep, cursor, count > 0);
        w->search_revision++;
        return;
    }
    std::memcpy(w->backfill_conv, conv, 16);
    w->backfill_done_count = count;
    w->backfill_flag = flag;
    const uint64_t held = w->ms ? quorvane_msgstore_oldest_cursor(w->ms, conv) : 0;
    w->backfill_complete = quorvane_histwin_bf_done(&w->histwin_bf, w->backfill_cursor, held, 0, count > 0, cursor) == 1;
    w->backfill_revision++;
    w->backfill_running = 0;
}

// The session's answer the screens read as the session took it, handed to
// the worker's copy once: taken, the session's slot holds no answer until
// the next, which is the next copy.
template <class T> void hand_over(qv_answer<T> &from, qv_answer<T> &to) {
    if (from.take(nullptr)) to.give(from.value);
}

void step_community(quorvane_worker *w, quorvane_cs *cs) {
    hand_over(cs->community.dir, w->dir);
    // Copied for every answer: a list asked for while another was on its way
    // is answered twice, and the first answer may predate the change.
    qv_answer<qv_list<quorvane_instdir_entry, QV_CS_INSTANCES>> &listed = cs->community.instances;
    if (!w->instances && listed.ready)
        w->instances = static_cast<quorvane_instdir_entry *>(std::calloc(QV_CS_INSTANCES, sizeof(quorvane_instdir_entry)));
    if (w->instances && listed.take(nullptr)) {
        w->instance_count = std::min(listed.value.count, QV_CS_INSTANCES);
        std::memcpy(w->instances, listed.value.items, w->instance_count * sizeof *w->instances);
        w->instances_revision++;
        inst_on_list(w);
    }
    cs_inst_result ir{};
    if (quorvane_cs_take_instance_result(cs, &ir.result, ir.id, &ir.has_id, ir.second, &ir.has_second)) {
        w->inst_result.give(ir);
        inst_on_result(w);
        if (ir.result == 0) inst_ask_list(cs);  // a join, a leave, new names or places: our list changed
    }
    hand_over(cs->community.invites, w->invites);
    hand_over(cs->community.members, w->members);
    inst_step(w, cs, worker_now_ms());
    const uint32_t epoch = quorvane_cs_instances_epoch(cs);
    if (epoch != w->instances_epoch_seen) {
        w->instances_epoch_seen = epoch;
        inst_ask_list(cs);
    }
}

void note_join_count(quorvane_worker *w, const uint8_t conv[16], size_t n) {
    const uint16_t count = static_cast<uint16_t>(std::min<size_t>(n, 65535));
    for (qv_join_count &j : w->join_counts)
        if (j.count && std::memcmp(j.conv_id, conv, 16) == 0) {
            j.count = count;
            return;
        }
    if (!count) return;
    for (qv_join_count &j : w->join_counts)
        if (!j.count) {
            std::memcpy(j.conv_id, conv, 16);
            j.count = count;
            return;
        }
}

void step_admin(quorvane_worker *w, quorvane_cs *cs) {
    // after the join scan (step_community) saw which channel this answers
    uint8_t joins_conv[16];
    if (quorvane_cs_join_reqs_conv(cs, joins_conv)) {
        quorvane_member peers[QV_CS_JOIN_REQS];
        const size_t n = quorvane_cs_join_reqs_copy_peers(cs, peers, QV_CS_JOIN_REQS);
        note_join_count(w, joins_conv, n);
        if (w->joinview_open && std::memcmp(w->joinview_conv, joins_conv, 16) == 0) {
            w->joinview.fill([&](qv_join_reqs_copy &j) {
                std::memcpy(j.peers, peers, n * sizeof peers[0]);
                for (size_t i = 0; i < n; i++) j.rejoin[i] = quorvane_cs_join_reqs_is_rejoin(cs, peers[i].user_id) ? 1 : 0;
                j.count = n;
            });
        }
    }
    cs->community.joins.ready = 0;
    const uint64_t wall = cs_wall_ms();
    const uint64_t now = worker_now_ms();
    if (w->ms && now >= w->next_retention_ms) {
        w->next_retention_ms = now + RETENTION_EVERY_MS;
        quorvane_msgstore_enforce_retention(w->ms, wall);
    }
    int has = 0;
    uint32_t value = 0;
    uint8_t conv[16];
    if (quorvane_cs_retention_read(cs, &has, conv, &value)) {
        w->retention.fill([&](cs_retention &a) {
            a.has_id = has;
            if (has) std::memcpy(a.conv, conv, 16);
            a.value = value;
        });
        if (has && w->ms && quorvane_msgstore_set_retention(w->ms, conv, value) == 0)
            quorvane_msgstore_enforce_retention(w->ms, wall);
    }
    uint32_t mask = 0;
    if (quorvane_cs_auto_roles_read(cs, conv, &mask)) {
        cs_auto_roles a{};
        std::memcpy(a.conv, conv, 16);
        a.mask = mask;
        w->auto_roles.give(a);
    }
    w->roles_epoch = quorvane_cs_roles_epoch(cs);
    w->joins_epoch = quorvane_cs_joins_epoch(cs);
    w->read_marks_epoch = quorvane_cs_read_marks_epoch(cs);
    w->self_profile_epoch = quorvane_cs_self_profile_epoch(cs);
    worker_take_admin_list(w, cs);
    const uint64_t synced = quorvane_cs_last_sync(cs);
    if (synced) {
        w->last_sync = synced;
        w->first_sync_pending = 0;
        // Only an aside this worker made, once the new identity's keys are on
        // disk: a reset the server refused, or one cut short, leaves the old
        // keys in force and the aside is then the only copy of their history.
        if (!w->asides_discarded && w->msgstore_dir && w->asides_made && !w->keys_new) {
            quorvane_msgstore_discard_asides(w->msgstore_dir);
            w->asides_discarded = 1;
        }
    }
}

// Send results and notifications into the rings; true when any arrived.
// A flood set aside over several passes is noted once while a note for its
// conversation waits here, as the session does in its own queue.
bool unopened_noted(const quorvane_worker *w, const quorvane_notification &note) {
    if (note.type != QV_NOTE_UNOPENED && note.type != QV_NOTE_UNOPENED_LOST) return false;
    for (size_t i = 0; i < w->note_count; i++) {
        const quorvane_notification &n = w->note_ring[(w->note_head + i) % QV_WNOTE_RING];
        if (n.type == note.type && std::memcmp(n.conv_id, note.conv_id, 16) == 0) return true;
    }
    return false;
}

bool step_rings(quorvane_worker *w, quorvane_cs *cs, const uint8_t own[16]) {
    bool news = false;
    qv_wsend_result sr{};
    int ok = 0;
    while (quorvane_cs_poll_send_result(cs, sr.conv_id, &sr.counter, &ok)) {
        sr.ok = ok ? 1 : 0;
        if (w->ms) (void)quorvane_msgstore_set_send_status(w->ms, sr.conv_id, own, sr.counter, ok ? 2 : 3);
        send_ring_push(w, sr.conv_id, sr.counter, sr.ok);
        news = true;
    }
    quorvane_notification n;
    while (quorvane_cs_poll_notification(cs, &n)) {
        if (unopened_noted(w, n)) continue;
        ring_push(w->note_ring, w->note_head, w->note_count, n);
        news = true;
    }
    OPENSSL_cleanse(&n, sizeof n);
    if (quorvane_cs_push_registered(cs)) w->push_registered = 1;
    return news;
}

// true when what the batch held is on disk
bool end_batch(quorvane_worker *w) {
    if (!w->batch_open) return true;
    w->batch_open = 0;
    if (!w->ms || quorvane_msgstore_batch_end(w->ms) == 0) return true;
    n_log(LOG_ERR, "worker: messages received could not all be written yet");
    return false;
}

// The send results whose marks a batch's end has just written reach the
// screens, who are woken for them: the pass that took them only noted the
// marks in the open batch.
void show_batch_results(quorvane_worker *w) {
    pthread_mutex_lock(&w->mu);
    const bool more = w->send_shown < w->send_count;
    w->send_shown = w->send_count;
    void (*hook)(void *) = w->hook;
    void *hook_user = w->hook_user;
    pthread_mutex_unlock(&w->mu);
    if (more && hook) hook(hook_user);
}

// Trimmed messages one batch's end copies for the archive at most: the
// copying is done with store_mu held, and a long stream into a full
// conversation would otherwise pile up thousands for one end.
constexpr size_t BATCH_ARCHIVE_MAX = 1024;

// The session's pump: what came in is opened and stored with store_mu held
// and mu free. A batch's end copies its files' contents under store_mu (an
// archive's: the entries it gains) and merges, seals, writes and syncs them
// after letting it go, so a reader, which takes both locks, waits for the
// copying at most, never for the disk. Nothing the run sends after
// this rests on those files before they are written: this thread writes
// them before its next pass, and a sync writes whatever is due first.
void pump_into_store(quorvane_worker *w, quorvane_cs *cs) {
    pthread_mutex_lock(&w->store_mu);
    // A backlog of a thousand texts in one conversation would rewrite its
    // message file a thousand times: what arrives is written once when the
    // stream pauses, or every QV_W_BATCH_MS while it goes on. The server keeps
    // every copy until a sync names its cursor, and a sync writes first.
    if (w->ms && !w->batch_open) {
        quorvane_msgstore_batch_begin(w->ms);
        w->batch_open = 1;
        w->batch_since_ms = worker_now_ms();
    }
    const uint64_t before = quorvane_cs_activity(cs);
    quorvane_cs_pump(cs);
    bool queued = false, sealed = false;
#ifdef QV_ENGINE_TEST_HOOKS
    const bool held_open = qv_worker_batch_held_open;
#else
    constexpr bool held_open = false;
#endif
    if (w->batch_open && !held_open && (quorvane_cs_activity(cs) == before || worker_now_ms() - w->batch_since_ms >= QV_W_BATCH_MS ||
                          quorvane_msgstore_to_archive(w->ms) >= BATCH_ARCHIVE_MAX)) {
#ifdef QV_ENGINE_TEST_HOOKS
        if (qv_worker_write_in_place) {
            const bool written = end_batch(w);
            pthread_mutex_unlock(&w->store_mu);
            if (written) show_batch_results(w);
            return;
        }
#endif
        w->batch_open = 0;
        sealed = quorvane_msgstore_batch_end_behind(w->ms) == 0;
        if (!sealed) n_log(LOG_ERR, "worker: messages received could not all be queued yet");
        queued = true;
    }
    pthread_mutex_unlock(&w->store_mu);
    if (!queued) return;
    // the store pointer is this thread's to change: no lock needed to read it
    const bool wrote = quorvane_msgstore_write_behind(w->ms) == 0;
    if (!wrote) n_log(LOG_ERR, "worker: messages received could not all be written yet");
    const bool written = wrote && sealed;
    pthread_mutex_lock(&w->store_mu);
    quorvane_msgstore_settle(w->ms);
    pthread_mutex_unlock(&w->store_mu);
    if (written) show_batch_results(w);
}

// One pass with the mutex held, after the pump; returns whether the screens
// have news, and sets *busy when more work waits.
bool pass(quorvane_worker *w, quorvane_cs *cs, bool *busy, bool live) {
    uint8_t own[16];
    std::memcpy(own, quorvane_cs_user_id(cs), 16);
    *busy = w->cmd_count > 0 || (w->xfer.active && !w->xfer.done);
    const uint64_t failed_before = w->cmd_failed_sends;
    xfer_local_step(w);  // needs no connection
    if (live) {
        worker_settle_sends(w, cs);
        apply_commands(w, cs);  // else they wait, in order, for the next run
        // one waiting for the device list waits for the socket (its answer)
        // or the next quiet pass, not through naps of 2 ms for 30 s
        if (worker_cmd_waits_own_list(w) && !(w->xfer.active && !w->xfer.done)) *busy = false;
        if (purge_step(w, cs)) *busy = true;
        if (!w->bk.channel_busy) xfer_pump(w, cs);  // a backup holds the blob channel
    }
    worker_bk_step(w, cs, cs_wall_ms());
    worker_step_email(w, cs, live);
    step_deep_search(w, cs);
    const uint64_t now = worker_now_ms();
    if (quorvane_cs_take_stale_keys(cs) && now >= w->next_history_ms) {
        (void)quorvane_cs_request_history(cs);
        w->next_history_ms = now + HISTORY_AGAIN_MS;
    }
    quorvane_prekey_reply reply;
    while (quorvane_cs_take_prekeys(cs, &reply)) worker_route_prekeys(w, cs, reply);
    OPENSSL_cleanse(&reply, sizeof reply);
    if (live) worker_maintain(w, cs, now);
    step_history_peer(w, cs, own);
    step_key_requests(w, cs);
    step_key_sweep(w, cs, now);
    step_hold_sync(w, cs, now);
    step_profile_answers(w, cs);
    step_results(w, cs);
    step_presence(w, cs);
    step_backfill(w, cs);
    step_community(w, cs);
    step_admin(w, cs);
    w->emoji_epoch = quorvane_emoji_cache_version(w->emoji);
    w->sticker_epoch = quorvane_emoji_cache_version(w->sticker);
    // a send the ring had no room for is reported failed by apply_commands
    return step_rings(w, cs, own) || w->cmd_failed_sends != failed_before;
}

// The run's pause between passes: up to `us`, ended early by what arrives on
// the socket, by room for a send that waits, or by the wake counter (a
// command, stop, a kick). Without the counter it is a plain nap.
void idle_wait(quorvane_worker *w, quorvane_cs *cs, uint64_t us) {
    const int sock = cs->cnet && cs->cnet->netw ? cs->cnet->netw->link.sock : -1;
    if (w->wake_fd < 0 || sock < 0) {
        usleep(static_cast<useconds_t>(std::min(us, QV_W_LOOP_SLEEP_MAX_US)));
        return;
    }
    pollfd fds[2] = {{w->wake_fd, POLLIN, 0}, {sock, static_cast<short>(POLLIN | (cs->cnet->send_count ? POLLOUT : 0)), 0}};
    uint64_t n = 0;
    // the counter is read back to zero; a failed read only means a wake-up more
    if (poll(fds, 2, static_cast<int>((us + 999) / 1000)) > 0 && (fds[0].revents & POLLIN) && read(w->wake_fd, &n, sizeof n) < 0)
        n = 0;
}

// Returns how many of the sends still waiting for an answer the socket never
// took: those the last pass sealed when its files could not be written.
size_t connected_loop(quorvane_worker *w, quorvane_cs *cs) {
    uint64_t sleep_us = QV_W_LOOP_SLEEP_MIN_US;
    for (;;) {
        // Reading and writing the socket needs no lock: only this thread
        // touches the connection.
        quorvane_cnet_pump(cs->cnet);
        pump_into_store(w, cs);
        // a password's login value takes a scrypt: made here, never in a pass
        worker_derive_step(w, cs);
        pthread_mutex_lock(&w->mu);
        // What that pump opened is taken even when the session ended in it or
        // stop came meanwhile: a revocation's or a password change's answer
        // must not be lost with the run.
        // a relink may end the run so that the next starts with fresh sessions;
        // with no network the link carries nothing (the program says so only
        // when the server is not on this machine): the run ends at once,
        // instead of waiting out the link's bound
        const bool ended = w->stop || w->relink.restart || w->offline || quorvane_cs_get_state(cs) != QV_CS_SIGNED_IN;
        // The pass changes the store in memory only: each file it changes (a
        // send's counter, keys, settings, sent messages) is queued and
        // written below without mu, so a reader never waits for the disk.
        // Everything the pass queued for the network waits for those files:
        // the socket is next pumped after they are written, and a pass whose
        // files could not be written ends the run unsent, so no counter goes
        // out that the disk does not hold.
#ifdef QV_ENGINE_TEST_HOOKS
        const bool in_place = qv_worker_write_in_place;  // the benchmark's comparison with the old way
#else
        constexpr bool in_place = false;
#endif
        const int capture = w->ms && !in_place ? quorvane_msgstore_capture_begin(w->ms) : -1;
        const uint64_t pushed_before = cs->authed.pending.pushed;
        bool busy = false;
        const bool news = pass(w, cs, &busy, !ended);
        const size_t sealed = static_cast<size_t>(std::min<uint64_t>(cs->authed.pending.pushed - pushed_before, cs->authed.pending.count));
        if (capture == 0) quorvane_msgstore_capture_end(w->ms);
        else if (!w->batch_open) w->send_shown = w->send_count;  // written in place already
        void (*hook)(void *) = w->hook;
        void *hook_user = w->hook_user;
        const uint64_t activity = quorvane_cs_activity(cs);
        pthread_mutex_unlock(&w->mu);
        if (capture == 0 && !worker_write_behind(w)) {
            if (news && hook) hook(hook_user);
            return sealed;
        }
        if (ended) {
            if (news && hook) hook(hook_user);
            return 0;
        }
        if (news) {
            if (hook) hook(hook_user);
            sleep_us = QV_W_LOOP_SLEEP_MIN_US;
        } else if (busy || activity != w->activity_seen) {
            sleep_us = QV_W_LOOP_SLEEP_MIN_US;
        } else if (w->wake_fd >= 0) {
            // a quiet pass: what comes next (input, room to send, a
            // command) ends the wait, so it need not creep up to its length
            sleep_us = QV_W_LOOP_WAIT_MAX_US;
        } else {
            sleep_us = std::min(2 * sleep_us, QV_W_LOOP_SLEEP_MAX_US);
        }
        w->activity_seen = activity;
        // What the commands queued goes out now, not after the sleep.
        if (quorvane_cnet_send_room(cs->cnet) < QV_CNET_RING) quorvane_cnet_pump(cs->cnet);
        // Input the last pump had to leave behind (its ring full, its budget
        // spent) is read at once: a backlog taken 64 frames per sleep would
        // trickle in at a fraction of what the socket gives. The locks are
        // still let go between passes.
        if (quorvane_cnet_input_waiting(cs->cnet)) {
            sched_yield();
            continue;
        }
        worker_session_step(w);
        idle_wait(w, cs, sleep_us);
    }
}

// The connection is gone: answers that came before the close are reported as
// usual. A send still waiting for its acknowledgement stays "sending": its
// frame may already wait at the server's end, which then delivers it once it
// goes on, so "failed" would be told of a text the peer got, and a user who
// typed it again would double it. The next run sends it again under its
// counter (a member who holds it keeps one copy), and it fails only by the
// bounds that pass keeps. The newest UNSENT sends never left this machine:
// the pass that sealed them could not write its files (their counter among
// them), and so are failed, unless this run was sending one again. A
// device-session send waits once per device under one counter; it is
// reported once. Mutex held; true when the rings have news.
bool report_run_results(quorvane_worker *w, quorvane_cs *cs, size_t unsent) {
    uint8_t own[16];
    std::memcpy(own, quorvane_cs_user_id(cs), 16);
    bool any = step_rings(w, cs, own);
    const cs_pending_ring &pending = cs->authed.pending;
    const cs_pending_entry *last = nullptr;
    for (size_t i = pending.count - std::min(unsent, pending.count); i < pending.count; i++) {
        const cs_pending_entry &e = pending.e[(pending.head + i) % QV_PENDING_MAX];
        const bool repeated = last && e.counter == last->counter && std::memcmp(e.conv_id, last->conv_id, 16) == 0;
        last = &e;
        bool again = false;
        for (size_t k = 0; k < w->again_next && !again; k++)
            again = w->again[k].msg_id == e.counter && std::memcmp(w->again[k].conv_id, e.conv_id, 16) == 0;
        if (repeated || again) continue;
        if (w->ms) (void)quorvane_msgstore_set_send_status(w->ms, e.conv_id, own, e.counter, 3);
        send_ring_push(w, e.conv_id, e.counter, 0);
        any = true;
    }
    // The run is over: its marks were written in place. Results a pass took
    // while a batch was open wait for this, and the screens polled in vain.
    if (w->send_shown < w->send_count) any = true;
    w->send_shown = w->send_count;
    return any;
}

void leave_run(quorvane_worker *w, quorvane_cs *cs, uint32_t settled, size_t unsent) {
    pthread_mutex_lock(&w->mu);
    end_batch(w);
    const bool news = report_run_results(w, cs, unsent);
    void (*hook)(void *) = w->hook;
    void *hook_user = w->hook_user;
    uint8_t r = 0;
    if (quorvane_cs_take_account_delete(cs, &r)) w->account_delete.give(r);
    email_run_ends(w, cs);
    // The last pump may have opened the answer and then seen the close or
    // stop: the server already holds the new password.
    take_password_change(w, cs);
    worker_wipe_free(&w->pending_new_password);  // its answer can no longer come
    w->backfill_running = 0;
    w->deep_page_inflight = 0;
    w->relink.in_flight = 0;
    w->relink.restart = 0;
    // what this run left unanswered is still "sending": the next run lists
    // it afresh and sends it again
    w->again_listed = 0;
    w->again_count = w->again_next = 0;
    // Presence came with the connection: without one, nobody is known to be
    // online, nor when someone who was last left.
    for (size_t i = 0; i < w->presence_count; i++)
        if (w->presence_online[i]) w->presence_online[i] = 0, w->presence_seen[i] = 0;
    if (w->deep && w->deep->running) {
        quorvane_deep_offline(w->deep);
        w->search_revision++;
    }
    pthread_mutex_unlock(&w->mu);
    if (news && hook) hook(hook_user);
    w->fail_reason = quorvane_cs_fail_reason(cs);
    const char *detail = quorvane_cs_fail_detail(cs);
    std::snprintf(w->last_detail, sizeof w->last_detail, "%s", detail ? detail : "");
    if (settled == QV_CS_KEY_CHANGED) {
        pthread_mutex_lock(&w->mu);
        if (quorvane_cs_server_key(cs, w->server_key)) {
            w->server_tls_known = quorvane_cnet_peer_key_digest(cs->cnet, w->server_tls_key) == 0;
            w->server_key_pending = 1;
        }
        pthread_mutex_unlock(&w->mu);
    }
    quorvane_cs_free(cs);
    pthread_mutex_lock(&w->mu);
    if (w->adopt_password) {
        worker_wipe_free(&w->password);
        w->password = w->adopt_password;
        w->adopt_password = nullptr;
        OPENSSL_cleanse(w->pw_auth, sizeof w->pw_auth);
        w->pw_auth_ready = 0;
    }
    pthread_mutex_unlock(&w->mu);
}

void persist_new_keys(quorvane_worker *w) {
    const int r = w->persist_reseal ? quorvane_client_store_reseal(w->keystore_path, w->password, &w->keys)
                                    : quorvane_client_store_persist(w->keystore_path, w->password, &w->keys);
    if (r != 0) {
        w->key_save_failed = 1;
        return;
    }
    w->keys_new = 0;
    w->persist_reseal = 0;
    (void)quorvane_client_store_write_pub(w->keystore_path, &w->keys);
#ifdef QV_ENGINE_TEST_HOOKS
    if (qv_worker_pub_written_probe) qv_worker_pub_written_probe();
#endif
}

}  // namespace

bool worker_id_listed(const uint8_t (*set)[16], size_t n, const uint8_t id[16]) {
    for (size_t i = 0; i < n; i++)
        if (std::memcmp(set[i], id, 16) == 0) return true;
    return false;
}

bool worker_conv_key_held(const quorvane_msgstore *ms, const uint8_t conv[16]) {
    uint8_t key[32];
    const bool held = quorvane_msgstore_get_conv(ms, conv, key) == 1;
    OPENSSL_cleanse(key, sizeof key);
    return held;
}

size_t worker_members(const quorvane_msgstore *ms, const uint8_t conv[16], quorvane_member *out, size_t max, const uint8_t *skip_a,
                      const uint8_t *skip_b, const uint8_t *add_user, const uint8_t *add_x, const uint8_t *add_ed) {
    const size_t n = std::min(quorvane_msgstore_member_count(ms, conv), QV_MS_MEMBER_MAX);
    size_t k = 0;
    for (size_t i = 0; i < n && k < max; i++) {
        quorvane_member &m = out[k];
        std::memset(&m, 0, sizeof m);
        uint8_t second[32], role = 0;
        if (quorvane_msgstore_member_at(ms, conv, i, m.user_id, m.identity, second, &role) != 0) continue;
        if ((skip_a && std::memcmp(m.user_id, skip_a, 16) == 0) || (skip_b && std::memcmp(m.user_id, skip_b, 16) == 0)) continue;
        uint8_t first[QV_MS_MEMBER_DEVICES][32], sec[QV_MS_MEMBER_DEVICES][32];
        const size_t d = std::min(quorvane_msgstore_member_devices(ms, conv, m.user_id, first, sec, QV_MS_MEMBER_DEVICES),
                                  QV_MS_MEMBER_DEVICES);
        bool has_added = false;
        for (size_t j = 0; j < d; j++) {
            std::memcpy(m.devices[j], first[j], 32);
            std::memcpy(m.devices[j] + 32, sec[j], 32);
            if (add_x && std::memcmp(first[j], add_x, 32) == 0) has_added = true;
        }
        m.device_count = d;
        if (add_user && add_x && std::memcmp(m.user_id, add_user, 16) == 0 && !has_added && d < QV_MS_MEMBER_DEVICES) {
            std::memcpy(m.devices[d], add_x, 32);
            if (add_ed) std::memcpy(m.devices[d] + 32, add_ed, 32);
            m.device_count = d + 1;
        }
        k++;
    }
    if (k < max) std::memset(&out[k], 0, sizeof out[k]);  // the slot a skipped member was read into
    return k;
}

uint32_t run_one(quorvane_worker *w, int mode) {
    quorvane_cs_config c = worker_cs_config(w);
    c.keys = &w->keys;
    c.do_register = mode;
    c.register_extra = mode == 1 && w->reset_mode ? w->reset_code : nullptr;
    pthread_mutex_lock(&w->mu);
    c.store = w->ms;
    c.emoji_cache = w->emoji;
    // the server's pack 0 is the custom emoji, its pack 1 the stickers
    c.emoji_pack0 = w->emoji;
    c.emoji_pack1 = w->sticker;
    w->instances_requested = 0;
    w->inst_av_inflight = 0;  // asked of the last connection: this one asks again
    w->joinscan_ran = 0;
    pthread_mutex_unlock(&w->mu);
    quorvane_cs *cs = quorvane_cs_new(&c);
    if (!cs) {
        w->last_detail[0] = 0;
        return QV_CS_FAILED;
    }
    const uint32_t settled = worker_pump_settle(w, cs);
    if ((settled == QV_CS_SIGNED_IN || settled == QV_CS_REGISTERED) && w->keys_new) persist_new_keys(w);
    size_t unsent = 0;
    if (settled == QV_CS_SIGNED_IN && !w->key_save_failed) {
        if (become_ready(w, cs)) unsent = connected_loop(w, cs);
    }
    leave_run(w, cs, settled, unsent);
    return settled;
}

void worker_take_admin_list(quorvane_worker *w, quorvane_cs *cs) {
    if (!quorvane_cs_admin_ready(cs)) return;
    w->admin_status = quorvane_cs_admin_status(cs);
    w->admin.fill([&](auto &l) { l.count = quorvane_cs_pending_copy(cs, l.items, l.capacity); });
    quorvane_cs_admin_consume(cs);
}
