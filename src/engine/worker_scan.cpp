// Small jobs of the connected run that keep state right which the protocol
// alone does not: settings the screens changed while signed in reach the
// server on the next pass; direct messages whose peer has a device without a
// session with us are relinked; our own other devices are paired into direct
// messages; group names and pictures are announced once more for members who
// may have missed them; and each received prekey bundle goes where it was
// asked for. Everything here runs on the worker's thread with mu held.
#include "worker_internal.h"

#include "client_dm.h"
#include "client_seal.h"
#include "client_send.h"
#include "engine_clock.h"
#include "n_log.h"
#include "quorvane_crypto.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t SCAN_EVERY_MS = 2000;
constexpr uint64_t RELINK_PACE_MS = 2000;
constexpr uint64_t RELINK_BACKOFF_MS = 5000, RELINK_BACKOFF_MAX_MS = 60000;
constexpr uint64_t OWN_REQUEST_EVERY_MS = 60000, OWN_DEVICE_RETRY_MS = 3600000;
constexpr uint64_t OWN_BUNDLE_FRESH_MS = 10000, SELF_SYNC_IDLE_MS = 300000;
constexpr size_t RATCHETS_LOOKED = 10;
constexpr const char *HEAL_MARKER = "names-reannounced.v1";

bool same(const uint8_t *a, const uint8_t *b, size_t n) { return std::memcmp(a, b, n) == 0; }

// The conversation's ids, copied: the store's list may change under a session call.
bool conv_id_at(const quorvane_msgstore *ms, size_t i, uint8_t out[16]) {
    const quorvane_ms_conv *c = quorvane_msgstore_conv_at(ms, i);
    if (!c) return false;
    std::memcpy(out, c->id, 16);
    return true;
}

// The device sessions of every conversation, listed with one walk of the
// store the first time a loop over the conversations asks: a walk for each
// of thousands of direct messages, every scan, under the worker's mutex,
// would hold the screens up. A call that starts sessions changes only its own
// conversation's, read before it: what the rest of the scan reads stays
// current.
struct Sessions {
    std::vector<quorvane_ms_ratchet_file> all;
    bool listed = false;
    size_t of(const quorvane_msgstore *ms, const uint8_t conv[16], uint8_t (*out)[32], size_t cap) {
        if (!listed) all = quorvane_msgstore_ratchet_files(ms), listed = true;
        const auto first = std::lower_bound(all.begin(), all.end(), conv, [](const quorvane_ms_ratchet_file &f, const uint8_t *c) {
            return std::memcmp(f.conv, c, 16) < 0;
        });
        size_t n = 0;
        for (auto it = first; it != all.end() && std::memcmp(it->conv, conv, 16) == 0; ++it, ++n)
            if (n < cap) std::memcpy(out[n], it->device, 32);
        return n;
    }
};

// A direct message the relink and the self scan look at: two members, at
// most ten device sessions, and a session (or one the session saw) already.
bool paired_dm(quorvane_msgstore *ms, quorvane_cs *cs, Sessions &sessions, const uint8_t conv[16], uint8_t (*ratchets)[32],
               size_t *count) {
    if (quorvane_msgstore_member_count(ms, conv) != 2) return false;
    const size_t n = sessions.of(ms, conv, ratchets, RATCHETS_LOOKED);
    if (n > RATCHETS_LOOKED || (n == 0 && !quorvane_cs_dm_ratchet_seen(cs, conv))) return false;
    *count = n;
    return true;
}

// Our own devices as the account's bundle lists them, in the shape the
// direct-message pairing takes.
quorvane_peer own_devices(const quorvane_worker *w) {
    quorvane_peer p{};
    quorvane_cs_peer_devices_from_prekeys(&p, &w->own_bundle);
    return p;
}

/* ---- group-name healing ---- */

// 1 when done (also when it cannot be done here), 0 to try again.
int heal_group_names(quorvane_worker *w, quorvane_cs *cs) {
    quorvane_msgstore *ms = w->ms;
    char marker[1024];
    if (!ms || !w->msgstore_dir) return 1;
    const int n = std::snprintf(marker, sizeof marker, "%s/%s", w->msgstore_dir, HEAL_MARKER);
    if (n < 0 || static_cast<size_t>(n) >= sizeof marker) return 1;
    struct stat st;
    if (stat(marker, &st) == 0) return 1;
    const size_t count = quorvane_msgstore_conv_count(ms);
    char name[QV_MS_LABEL_MAX + 1];
    uint8_t id[16];
    // a conversation named but without members: the store is still settling
    for (size_t i = 0; i < count; i++)
        if (conv_id_at(ms, i, id) && worker_conv_key_held(ms, id) && quorvane_msgstore_get_group_name(ms, id, name, sizeof name) == 1 &&
            quorvane_msgstore_member_count(ms, id) == 0)
            return 0;
    for (size_t i = 0; i < count; i++) {
        if (!conv_id_at(ms, i, id) || !worker_conv_key_held(ms, id) || quorvane_msgstore_member_count(ms, id) == 0) continue;
        int role = -1;
        for (size_t m = 0; m < quorvane_msgstore_member_count(ms, id); m++) {
            uint8_t user[16], r = 0;
            if (quorvane_msgstore_member_at(ms, id, m, user, nullptr, nullptr, &r) == 0 && same(user, w->status.user_id, 16)) role = r;
        }
        if (role != 1 && role != 2) continue;
        if (quorvane_msgstore_get_group_name(ms, id, name, sizeof name) == 1) (void)quorvane_cs_send_group_name(cs, id, name);
        quorvane_file_meta av{};
        if (quorvane_msgstore_get_group_avatar(ms, id, &av) == 1) (void)quorvane_cs_send_group_avatar(cs, id, &av);
        quorvane_cleanse(&av, sizeof av);
    }
    const int fd = open(marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (write(fd, "1\n", 2) != 2) n_log(LOG_NOTICE, "worker: the group-name marker could not be written");
        close(fd);
    }
    return 1;  // written or not: announcing again at every start would flood the groups
}

/* ---- relink ---- */

void relink_scan(quorvane_worker *w, quorvane_cs *cs, uint64_t now) {
    qv_relink &r = w->relink;
    quorvane_msgstore *ms = w->ms;
    if (r.in_flight || !ms || now < r.next_allowed_ms || now < r.next_scan_ms || quorvane_cs_prekeys_busy(cs)) return;
    r.next_scan_ms = now + SCAN_EVERY_MS;
    uint8_t id[16], ratchets[RATCHETS_LOOKED][32];
    Sessions sessions;
    for (size_t i = 0; i < quorvane_msgstore_conv_count(ms); i++) {
        size_t paired = 0;
        if (!conv_id_at(ms, i, id) || !paired_dm(ms, cs, sessions, id, ratchets, &paired)) continue;
        for (size_t m = 0; m < 2; m++) {
            uint8_t user[16];
            if (quorvane_msgstore_member_at(ms, id, m, user, nullptr, nullptr, nullptr) != 0 || same(user, w->status.user_id, 16)) continue;
            uint8_t devices[QV_MS_MEMBER_DEVICES][32];
            const size_t d = std::min(quorvane_msgstore_member_devices(ms, id, user, devices, nullptr, QV_MS_MEMBER_DEVICES),
                                      QV_MS_MEMBER_DEVICES);
            size_t idx[QV_MS_MEMBER_DEVICES];
            if (quorvane_dm_unpaired(devices, d, ratchets, paired, idx, QV_MS_MEMBER_DEVICES) == 0) continue;
            if (quorvane_cs_request_prekeys_by_id(cs, user) != 0) return;
            r.in_flight = 1;
            std::memcpy(r.conv, id, 16);
            std::memcpy(r.peer, user, 16);
            std::memcpy(r.device, devices[idx[0]], 32);
            r.next_allowed_ms = now + RELINK_PACE_MS;
            if (w->relink_reconnects > 0) {
                r.restart = 1;
                w->relink_reconnects--;
            }
            return;
        }
    }
}

// The relinked peer's bundle came: start the sessions it allows; a device
// that still has none is tried again after 5, 10, 20, 40, then 60 seconds.
void relink_answer(quorvane_worker *w, quorvane_cs *cs, const quorvane_prekey_reply &bundle, uint64_t now) {
    qv_relink &r = w->relink;
    quorvane_msgstore *ms = w->ms;
    r.in_flight = 0;
    if (!ms) return;
    const size_t before = quorvane_msgstore_ratchet_devices(ms, r.conv, nullptr, 0);
    quorvane_peer peer{};
    quorvane_cs_peer_devices_from_prekeys(&peer, &bundle);
    (void)quorvane_cs_dm_init(cs, r.conv, &peer);
    const bool linked = quorvane_msgstore_has_ratchet(ms, r.conv, r.device) == 1;
    if (quorvane_msgstore_ratchet_devices(ms, r.conv, nullptr, 0) > before && !linked) (void)quorvane_cs_send_profile(cs, r.conv);
    if (linked) {
        r.retries = 0;
        (void)quorvane_cs_send_profile(cs, r.conv);
        return;
    }
    const uint32_t step = std::min<uint32_t>(r.retries, 4);
    r.retries++;
    r.next_allowed_ms = now + std::min(RELINK_BACKOFF_MS << step, RELINK_BACKOFF_MAX_MS);
}

/* ---- our own devices ---- */

void self_scan(quorvane_worker *w, quorvane_cs *cs, uint64_t now) {
    qv_self_scan &s = w->self;
    quorvane_msgstore *ms = w->ms;
    if (!s.armed || !ms || now < s.next_scan_ms) return;
    s.next_scan_ms = now + SCAN_EVERY_MS;
    uint8_t id[16];
    // a device of ours recorded in a direct message that the account's list lacks: ask for the list again
    if (!w->own_bundle_requested && now >= s.next_request_ms && !quorvane_cs_prekeys_busy(cs)) {
        bool asked = false;
        for (size_t i = 0; i < quorvane_msgstore_conv_count(ms) && !asked; i++) {
            if (!conv_id_at(ms, i, id) || quorvane_msgstore_member_count(ms, id) != 2) continue;
            uint8_t mine[QV_MS_MEMBER_DEVICES][32];
            const size_t d = std::min(quorvane_msgstore_member_devices(ms, id, w->status.user_id, mine, nullptr, QV_MS_MEMBER_DEVICES),
                                      QV_MS_MEMBER_DEVICES);
            for (size_t k = 0; k < d && !asked; k++) {
                bool listed = false;
                for (size_t j = 0; j < s.device_count; j++) listed = listed || same(s.devices[j], mine[k], 32);
                if (listed || (same(mine[k], s.last_device, 32) && now < s.last_device_retry_ms)) continue;
                if (quorvane_cs_request_prekeys(cs, w->username) == 0) w->own_bundle_requested = 1;
                std::memcpy(s.last_device, mine[k], 32);
                s.last_device_retry_ms = now + OWN_DEVICE_RETRY_MS;
                s.next_request_ms = now + OWN_REQUEST_EVERY_MS;
                asked = true;
            }
        }
    }
    if (s.device_count < 2) return;
    const quorvane_peer own = own_devices(w);
    uint8_t ratchets[RATCHETS_LOOKED][32];
    bool work = false;
    Sessions sessions;
    for (size_t i = 0; i < quorvane_msgstore_conv_count(ms) && !work; i++) {
        size_t paired = 0;
        work = conv_id_at(ms, i, id) && paired_dm(ms, cs, sessions, id, ratchets, &paired) &&
               quorvane_cs_dm_self_todo(cs, id, &own) > 0;
    }
    if (!work || now < s.next_sync_ms) return;
    if (now - s.bundle_ms > OWN_BUNDLE_FRESH_MS) {
        // pairing with a list of devices that may be stale would pair revoked ones
        if (!w->own_bundle_requested && !w->relink.in_flight && !quorvane_cs_prekeys_busy(cs) &&
            quorvane_cs_request_prekeys(cs, w->username) == 0)
            w->own_bundle_requested = 1;
        return;
    }
    bool synced = false;
    for (size_t i = 0; i < quorvane_msgstore_conv_count(ms); i++) {
        size_t paired = 0;
        if (!conv_id_at(ms, i, id) || !paired_dm(ms, cs, sessions, id, ratchets, &paired)) continue;
        if (quorvane_cs_dm_self_sync(cs, id, &own) <= 0) continue;
        synced = true;
        for (size_t j = 0; j < std::min(s.device_count, QV_PREKEY_DEVICES); j++)
            if (quorvane_msgstore_has_ratchet(ms, id, s.devices[j]) == 1) s.needs_pairing[j] = 0;
        (void)quorvane_cs_send_profile(cs, id);
    }
    if (!synced) s.next_sync_ms = now + SELF_SYNC_IDLE_MS;
}

// Our account's bundle: the devices it lists, kept for the self scan and the screens.
void take_own_bundle(quorvane_worker *w, quorvane_cs *cs, const quorvane_prekey_reply &reply, uint64_t now) {
    qv_self_scan &s = w->self;
    w->own_bundle = reply;
    w->own_bundle_known = 1;
    s.device_count = std::min<uint64_t>(reply.device_count, QV_PREKEY_DEVICES);
    for (size_t i = 0; i < s.device_count; i++) {
        std::memcpy(s.devices[i], reply.devices[i].dev_x, 32);
        s.needs_pairing[i] = same(reply.devices[i].dev_x, w->keys.device_x25519_pub, 32) ? 0 : 1;
    }
    quorvane_cs_set_self_multidev(cs, reply.device_count > 1);
    s.armed = 1;
    s.next_scan_ms = 0;
    s.bundle_ms = now;
}

void to_public_slot(quorvane_worker *w, const quorvane_prekey_reply &reply, uint64_t now) {
    w->pub_prekeys.give(reply);
    w->pub_prekeys_ms = now;
    w->pub_prekeys_for_dm = w->for_dm;
}

}  // namespace

void worker_route_prekeys(quorvane_worker *w, quorvane_cs *cs, const quorvane_prekey_reply &reply) {
    const uint64_t now = quorvane_engine_now_ms();
    if (!reply.complete) {
        to_public_slot(w, reply, now);
        return;
    }
    if (same(reply.user_id, w->status.user_id, 16)) {
        take_own_bundle(w, cs, reply, now);
        if (w->own_bundle_requested) {  // asked by the sign-in or the self scan: not for the screens
            w->own_bundle_requested = 0;
            return;
        }
        w->own_slot.give(reply);
        return;
    }
    if (w->relink.in_flight && same(reply.user_id, w->relink.peer, 16)) {
        relink_answer(w, cs, reply, now);
        return;
    }
    to_public_slot(w, reply, now);
}

namespace {

// A copy of a message record, wiped however its scope is left: it holds a body.
struct msgrec_box {
    quorvane_ms_msgrec *r = static_cast<quorvane_ms_msgrec *>(std::calloc(1, sizeof(quorvane_ms_msgrec)));
    ~msgrec_box() { quorvane_wipe_free(&r, sizeof *r); }
};

void send_again(quorvane_worker *w, quorvane_cs *cs, const uint8_t own[16]) {
    if (!w->again_listed) {
        // at the run's first pass, before any command: every message still
        // "sending" then was sent by a run whose answers are gone with it
        w->again_listed = 1;
        const size_t n = quorvane_msgstore_sending(w->ms, own, w->again, QV_W_AGAIN_MAX);
        w->again_count = std::min(n, QV_W_AGAIN_MAX);
        w->again_next = 0;
        if (n) n_log(LOG_INFO, "worker: %zu own message(s) sent without an answer before this run: sent again", n);
    }
    if (w->again_next >= w->again_count) return;
    msgrec_box rec;
    if (!rec.r) return;
    const uint64_t now = cs_wall_ms();
    // a message to a device session takes a place in the ring for each device
    while (w->again_next < w->again_count && quorvane_cs_pending_room(cs) >= QV_SR_DEVICES) {
        const quorvane_ms_msg_ref &ref = w->again[w->again_next++];
        if (quorvane_msgstore_find_msg(w->ms, ref.conv_id, own, ref.msg_id, rec.r) != 0 || rec.r->send_status != 1) continue;
        // A member who got it keeps one copy only while it holds the first
        // among its live messages; one older than a day may have gone to the
        // archive there, and would come back as new. Nor can one go that
        // nothing carries now (no key, no session). Either is not known to
        // have gone, and "sending" would stay for good.
        if (now - std::min(now, rec.r->time) <= QV_W_AGAIN_WITHIN_MS && quorvane_cs_send_again(cs, rec.r, w->sticker_epoch) == 0)
            continue;
        n_log(LOG_NOTICE, "worker: conv %02x%02x%02x%02x: message %llu could not be sent again: failed", ref.conv_id[0],
              ref.conv_id[1], ref.conv_id[2], ref.conv_id[3], static_cast<unsigned long long>(ref.msg_id));
        if (quorvane_msgstore_set_send_status(w->ms, ref.conv_id, own, ref.msg_id, 3) < 0)
            n_log(LOG_ERR, "worker: a failed message could not be marked so");
        send_ring_push(w, ref.conv_id, ref.msg_id, 0);
        w->cmd_failed_sends++;  // the screens are woken for it
    }
}

// A receipt for what our read mark covers, as the screens send one when it moves.
void receipts_again(quorvane_worker *w, quorvane_cs *cs, const uint8_t own[16]) {
    uint8_t conv[16];
    while (quorvane_cs_take_came_again(cs, conv)) {
        const uint64_t mark = quorvane_msgstore_read_mark(w->ms, conv);
        if (!mark || quorvane_msgstore_send_receipts(w->ms) != 1) continue;
        if (const uint64_t highest = worker_receipt_counter(w->ms, conv, own, mark))
            (void)quorvane_cs_send_read_receipt(cs, conv, highest);
    }
}

}  // namespace

void worker_settle_sends(quorvane_worker *w, quorvane_cs *cs) {
    if (!w->ms) return;
    uint8_t own[16];
    std::memcpy(own, quorvane_cs_user_id(cs), 16);
    send_again(w, cs, own);
    receipts_again(w, cs, own);
}

void worker_maintain(quorvane_worker *w, quorvane_cs *cs, uint64_t now) {
    // A user who hides their presence must not stay visible until the next sign-in.
    if (w->presence_dirty && quorvane_cs_set_presence_public(cs, w->presence_public) == 0) w->presence_dirty = 0;
    relink_scan(w, cs, now);
    self_scan(w, cs, now);
    if (w->last_sync && !w->heal_done && w->heal_tries < QV_W_HEAL_TRIES) {
        w->heal_tries++;
        w->heal_done = heal_group_names(w, cs);
    }
}
