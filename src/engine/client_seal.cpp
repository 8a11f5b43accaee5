/*
 * Seals outgoing messages of the signed-in session and keeps the session records they use.
 * cs_seal_send takes per-device ratchet sessions through cs_seal_devices, one envelope per device
 * under a shared counter, or falls back to seal_by_conv_key and the stored conversation key when
 * there are no sessions or only ones with this account's own devices. Each sent envelope pushes
 * its conversation id and counter onto a first-in first-out pending ring, checked for room before
 * sealing. A record is a flag byte, the preamble while pending, then the serialized ratchet;
 * replaced records are set aside in one of two slots. cs_seal_again resends with the original
 * counter, time and device naming.
 */
#include "client_seal.h"

#include "client_deliver.h"
#include "client_session.h"
#include "engine_clock.h"
#include "n_log.h"
#include "quorvane_bytes.h"
#include "quorvane_crypto.h"
#include "quorvane_frames.h"
#include "quorvane_proto.h"
#include "quorvane_x3dh.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using wiped_buf = qv_bytes::secret_vec;  // a record buffer wiped however its scope is left

struct ratchet_guard {
    quorvane_ratchet *r = nullptr;
    ~ratchet_guard() { quorvane_ratchet_free(&r); }
};

// Ratchet offset in a record: past the flag byte, and past the preamble too while QV_SR_PENDING is
// set.
size_t record_ratchet_offset(uint8_t flag) { return (flag & QV_SR_PENDING) ? 1 + QV_DM_PREAMBLE_LEN : 1; }

}  // namespace

/* ---- pending-send ring ---- */

int cs_pending_push(cs_pending_ring *r, const uint8_t conv_id[16], uint64_t counter) {
    // Fails when full; the entry goes after the newest, at (head + count) modulo capacity, and
    // pushed counts every push.
    if (!r || !conv_id || r->count >= QV_PENDING_MAX) return -1;
    cs_pending_entry &e = r->e[(r->head + r->count) % QV_PENDING_MAX];
    std::memcpy(e.conv_id, conv_id, 16);
    e.counter = counter;
    r->count++;
    r->pushed++;
    return 0;
}

int cs_pending_pop(cs_pending_ring *r, uint8_t conv_id[16], uint64_t *counter) {
    // Oldest entry into whichever outputs are given; 0 when empty or when count exceeds capacity.
    if (!r || r->count == 0 || r->count > QV_PENDING_MAX) return 0;
    const cs_pending_entry &e = r->e[r->head % QV_PENDING_MAX];
    if (conv_id) std::memcpy(conv_id, e.conv_id, 16);
    if (counter) *counter = e.counter;
    r->head = (r->head + 1) % QV_PENDING_MAX;
    r->count--;
    return 1;
}

size_t cs_pending_room(const cs_pending_ring *r) { return r && r->count <= QV_PENDING_MAX ? QV_PENDING_MAX - r->count : 0; }

/* ---- session records ---- */

int cs_record_make(uint8_t flag, const uint8_t *preamble, const quorvane_ratchet *r, uint8_t *out, size_t cap, size_t *out_len) {
    const size_t off = record_ratchet_offset(flag);
    // A pending record must come with its preamble, and cap must hold the part before the ratchet.
    if (!r || !out || cap < off || ((flag & QV_SR_PENDING) && !preamble)) return -1;
    out[0] = flag;
    if (flag & QV_SR_PENDING) std::memcpy(out + 1, preamble, QV_DM_PREAMBLE_LEN);
    size_t n = 0;
    if (quorvane_ratchet_serialize(r, out + off, cap - off, &n) != 0) return -1;
    if (out_len) *out_len = off + n;
    return 0;
}

int cs_rt_try(const uint8_t *record, size_t record_len, uint8_t env_flag, const uint8_t *payload, size_t payload_len, uint8_t *pt,
              size_t *pt_len, uint8_t *out_record, size_t *out_record_len) {
    // Returns 1 only when the message opened and a new record was built into out_record; 0
    // otherwise, with pt_len left unset.
    if (!record || record_len < 1 || !payload || !pt || !pt_len || !out_record || !out_record_len) return 0;
    const uint8_t flag = record[0];
    const size_t rec_off = record_ratchet_offset(flag);
    // payload starts at the envelope's flag byte, laid out as cs_dev_envelope writes it: flag,
    // 32-byte device key, and the preamble when the flag is 1, so the ratchet message begins 33
    // bytes in, or 33 plus the preamble length.
    const size_t msg_off = env_flag == 1 ? 1 + 32 + QV_DM_PREAMBLE_LEN : 1 + 32;
    if (record_len < rec_off || payload_len < msg_off) return 0;
    ratchet_guard g;
    if (quorvane_ratchet_deserialize(&g.r, record + rec_off, record_len - rec_off) != 0) return 0;
    size_t n = 0;
    // pt must have room for QV_PT_MAX bytes.
    if (quorvane_ratchet_decrypt(g.r, payload + msg_off, payload_len - msg_off, pt, QV_PT_MAX, &n) != 0) return 0;
    // the first message that opens ends the pending state: the record drops its preamble
    if (cs_record_make(static_cast<uint8_t>(flag & ~QV_SR_PENDING), nullptr, g.r, out_record, QV_SR_MAX, out_record_len) != 0) {
        // Plaintext whose new record could not be built is wiped and the call fails.
        quorvane_cleanse(pt, n);
        return 0;
    }
    *pt_len = n;
    return 1;
}

int cs_rt_set_aside(quorvane_msgstore *ms, const uint8_t conv_id[16], const uint8_t device[32], const uint8_t *record, size_t len,
                    uint64_t now_ms) {
    if (!ms || !conv_id || !device || !record || !len) return -1;
    // Old slots are read only for length and time, so one wiped scratch buffer serves both.
    wiped_buf tmp(QV_SR_MAX);
    uint64_t t[2] = {0, 0};
    const size_t l0 = quorvane_msgstore_get_ratchet_prev(ms, conv_id, device, 0, &t[0], tmp.data(), tmp.size());
    const size_t l1 = quorvane_msgstore_get_ratchet_prev(ms, conv_id, device, 1, &t[1], tmp.data(), tmp.size());
    // An empty slot first, 0 before 1; with both full, the older is overwritten: times 500 and 300
    // pick slot 1, equal times slot 0.
    const unsigned slot = l0 == 0 ? 0 : l1 == 0 ? 1 : (t[1] < t[0] ? 1 : 0);
    return quorvane_msgstore_put_ratchet_prev(ms, conv_id, device, slot, now_ms, record, len) == 0 ? 0 : -1;
}

int cs_dm_init_device(quorvane_msgstore *ms, const quorvane_device_keys *keys, const uint8_t conv_id[16],
                      const quorvane_peer_device *dev, int force, uint64_t now_ms) {
    if (!ms || !keys || !conv_id || !dev || !dev->has_spk) return -1;
    // Without force an existing session is kept and counts as success.
    if (!force && quorvane_msgstore_has_ratchet(ms, conv_id, dev->bundle.dev_x) == 1) return 0;
    const quorvane_dm_bundle &b = dev->bundle;
    ratchet_guard g;
    uint8_t pre[QV_DM_PREAMBLE_LEN];
    if (quorvane_dm_begin_initiator(&g.r, pre, keys->device_x25519_priv, keys->device_x25519_pub, &b) != 0) return -1;
    wiped_buf rec(QV_SR_MAX);
    // A forced restart sets the current record aside first and stops if that fails, so the old
    // session is never simply overwritten.
    if (force) {
        const size_t old = quorvane_msgstore_get_ratchet(ms, conv_id, b.dev_x, rec.data(), rec.size());
        if (old > 0 && cs_rt_set_aside(ms, conv_id, b.dev_x, rec.data(), old, now_ms) != 0) return -1;
    }
    size_t n = 0;
    // Pending and initiator, keeping the preamble until the first reply opens; cs_rt_try then
    // clears the pending bit.
    if (cs_record_make(QV_SR_PENDING | QV_SR_INITIATOR, pre, g.r, rec.data(), rec.size(), &n) != 0 ||
        quorvane_msgstore_put_ratchet(ms, conv_id, b.dev_x, rec.data(), n) != 0)
        return -1;
    n_log(LOG_INFO, "dm: initiator session (conv %02x%02x%02x%02x, device %02x%02x%02x%02x)", conv_id[0], conv_id[1], conv_id[2],
          conv_id[3], b.dev_x[0], b.dev_x[1], b.dev_x[2], b.dev_x[3]);
    return 0;
}

/* ---- envelopes and payloads ---- */

int cs_dev_envelope(const quorvane_env_header *h, uint8_t flag, const uint8_t dev_key[32], const uint8_t *preamble, const uint8_t *msg,
                    size_t msg_len, uint8_t *out, size_t cap, size_t *out_len) {
    // flag is 0 or 1, and 1 needs a preamble; layout is header, flag, 32-byte device key, preamble
    // when flagged, then the message.
    if (!h || !dev_key || !msg || !out || flag > 1 || (flag && !preamble)) return -1;
    const size_t need = QV_DEV_ENV_FIXED + (flag ? QV_DM_PREAMBLE_LEN : 0) + msg_len;
    if (cap < need) return -1;
    quorvane_env_header_encode(h, out);
    size_t off = QV_ENV_HEADER_LEN;
    out[off++] = flag;
    std::memcpy(out + off, dev_key, 32);
    off += 32;
    if (flag) {
        std::memcpy(out + off, preamble, QV_DM_PREAMBLE_LEN);
        off += QV_DM_PREAMBLE_LEN;
    }
    std::memcpy(out + off, msg, msg_len);
    if (out_len) *out_len = need;
    return 0;
}

size_t cs_targetdev_wrap(const uint8_t *target, uint8_t *buf, size_t len, size_t cap) {
    static const uint8_t zero[32] = {};
    // A null or all-zero target returns len with the body untouched.
    if (!target || std::memcmp(target, zero, 32) == 0) return len;
    // Otherwise buf needs QV_TARGETDEV_LEN spare bytes, checked by subtracting from cap so nothing
    // overflows; 0 means no fit.
    if (!buf || cap < QV_TARGETDEV_LEN || len > cap - QV_TARGETDEV_LEN) return 0;
    // The body moves up first, then the type byte and 32-byte target go in front.
    std::memmove(buf + QV_TARGETDEV_LEN, buf, len);
    buf[0] = QV_BODY_TARGETDEV;
    std::memcpy(buf + 1, target, 32);
    return len + QV_TARGETDEV_LEN;
}

int build_conv_payload(const uint8_t conv_id[16], const uint8_t key[32], const quorvane_member *members, size_t count, int kind,
                       uint8_t *out, size_t *out_len) {
    // out must hold QV_CONV_PAYLOAD_MAX bytes; kind -1 omits the kind field, 0 to 255 go out as
    // one byte.
    if (!conv_id || !key || (!members && count) || !out || kind < -1 || kind > 255) return -1;
    quorvane_tlv_writer w;
    quorvane_tlv_writer_init(&w, out, QV_CONV_PAYLOAD_MAX);
    quorvane_tlv_put(&w, 17, conv_id, 16);
    if (kind != -1) quorvane_tlv_put_u8(&w, 39, static_cast<uint8_t>(kind));
    uint8_t box[32 + QV_SEAL_OVERHEAD];
    uint8_t rec[16 + 16 + sizeof box];
    size_t bl = 0;
    int rc = 0;
    for (size_t i = 0; rc == 0 && i < count; i++) {
        const quorvane_member &m = members[i];
        quorvane_tlv_put(&w, 19, m.user_id, 16);
        // Per member: user id, then the key sealed to its identity; any seal of unexpected size
        // fails the whole payload.
        if (quorvane_seal(m.identity, key, 32, box, sizeof box, &bl) != 0 || bl != sizeof box) { rc = -1; break; }
        quorvane_tlv_put(&w, 18, box, sizeof box);
        // Members with no devices or more than 5 get no device records.
        if (m.device_count < 1 || m.device_count > 5) continue;
        for (size_t d = 0; rc == 0 && d < m.device_count; d++) {
            std::memcpy(rec, m.user_id, 16);
            // A device record is user id, a device id derived from the device's two keys, and the
            // key sealed to its x25519 key.
            if (quorvane_device_id(m.devices[d], m.devices[d] + 32, rec + 16) != 0 ||
                quorvane_seal(m.devices[d], key, 32, rec + 32, sizeof box, &bl) != 0 || bl != sizeof box) {
                rc = -1;
                break;
            }
            quorvane_tlv_put(&w, 51, rec, sizeof rec);
        }
    }
    if (rc == 0 && quorvane_tlv_writer_finish(&w, out_len) != 0) rc = -1;
    return rc;
}

int cs_create_conv_request(quorvane_cs *cs, uint8_t type, const uint8_t conv_id[16], const uint8_t key[32],
                           const quorvane_member *members, size_t n, int kind, const uint8_t *tail, size_t tail_len) {
    if (!cs || cs->state != QV_CS_SIGNED_IN || !conv_id || !key || !members || n < 1 || !cs->cfg.store) return -1;
    wiped_buf body(QV_CONV_PAYLOAD_MAX);
    size_t bl = 0;
    if (build_conv_payload(conv_id, key, members, n, kind, body.data(), &bl) != 0) return -1;
    // A tail is added only if it fits after the payload; one that does not is left off and the
    // request still goes out.
    if (tail && tail_len <= QV_CONV_PAYLOAD_MAX - bl) {
        std::memcpy(body.data() + bl, tail, tail_len);
        bl += tail_len;
    }
    // Stored before sending, so a failed send still leaves the key stored.
    if (quorvane_msgstore_put_conv(cs->cfg.store, conv_id, key) != 0) return -1;
    return send_frame_large(cs, type, body.data(), bl) == 0 ? 0 : -1;
}

/* ---- device path of a sealed send ---- */

int cs_seal_devices(quorvane_msgstore *ms, const uint8_t conv_id[16], const uint8_t user_id[16], const uint8_t dev_pub[32],
                    uint64_t counter, uint64_t time_ms, const uint8_t *body, size_t len, cs_pending_ring *ring, cs_queue_fn queue,
                    void *ctx) {
    // Returns how many devices got an envelope queued, 0 with no sessions, -2 when the ring lacks
    // one place per device, -1 on bad input.
    if (!ms || !conv_id || !user_id || !dev_pub || !body || !len || len > QV_DEV_BODY_MAX || !ring || !queue) return -1;
    uint8_t devices[QV_SR_DEVICES][32];
    size_t n = quorvane_msgstore_ratchet_devices(ms, conv_id, devices, QV_SR_DEVICES);
    if (n > QV_SR_DEVICES) n = QV_SR_DEVICES;
    if (n == 0) return 0;
    // Room for all n is checked up front, so the push after each queued envelope cannot run short.
    if (cs_pending_room(ring) < n) return -2;

    quorvane_env_header h{};
    std::memcpy(h.conversation_id, conv_id, 16);
    std::memcpy(h.sender_id, user_id, 16);
    h.counter = counter;
    h.time = time_ms;
    wiped_buf rec(QV_SR_MAX), next(QV_SR_MAX);
    // env is sized for the flagged form with a preamble, so it fits either way.
    std::vector<uint8_t> msg(len + QV_RATCHET_OVERHEAD), env(QV_DEV_ENV_FIXED + QV_DM_PREAMBLE_LEN + msg.size());
    int served = 0;
    for (size_t i = 0; i < n; i++) {
        const size_t rl = quorvane_msgstore_get_ratchet(ms, conv_id, devices[i], rec.data(), rec.size());
        // Missing or too-short records skip to the next device.
        if (rl == 0) continue;
        const uint8_t flag = rec.data()[0];
        const size_t off = record_ratchet_offset(flag);
        if (rl <= off) continue;
        ratchet_guard g;
        size_t ml = 0, nl = 0, el = 0;
        if (quorvane_ratchet_deserialize(&g.r, rec.data() + off, rl - off) != 0 ||
            quorvane_ratchet_encrypt(g.r, body, len, msg.data(), msg.size(), &ml) != 0)
            continue;
        // stored before it leaves: if the stepped state cannot be kept, the next
        // send would reuse this message key for other text, so this device is skipped
        const uint8_t *pre = (flag & QV_SR_PENDING) ? rec.data() + 1 : nullptr;
        if (cs_record_make(flag, pre, g.r, next.data(), next.size(), &nl) != 0 ||
            quorvane_msgstore_put_ratchet(ms, conv_id, devices[i], next.data(), nl) != 0) {
            n_log(LOG_ERR, "dm: conv %02x%02x%02x%02x: session could not be stored, device skipped", conv_id[0], conv_id[1],
                  conv_id[2], conv_id[3]);
            continue;
        }
        const uint8_t env_flag = (flag & QV_SR_PENDING) ? 1 : 0;
        // While the record is pending the envelope is flagged and carries its preamble; a failed
        // queue skips the device after its stepped ratchet was already stored.
        if (cs_dev_envelope(&h, env_flag, dev_pub, pre, msg.data(), ml, env.data(), env.size(), &el) != 0 ||
            queue(ctx, devices[i], env.data(), el) != 0)
            continue;
        if (cs_pending_push(ring, conv_id, counter) != 0) continue;  // room was checked above
        // One counter and time for all devices, so one message adds up to n pending entries.
        served++;
    }
    quorvane_cleanse(msg.data(), msg.size());
    return served;
}

/* ---- sealed send through the session ---- */

namespace {

constexpr uint8_t TAG_ENVELOPE = 20;
constexpr uint8_t BODY_PROFILE = 3, BODY_SELF_WRAP = 14;
constexpr size_t  CONV_BODY_MAX = 4170;  // a conversation-key envelope carries at most 4250 bytes
constexpr size_t  SELF_WRAP_LEN = 33;    // type 14 and this device's key

#ifdef QV_ENGINE_TEST_HOOKS
// Stamp fixed by tests; 0 means none is set and the wall clock is used.
std::atomic<uint64_t> g_stamp_ms{0};
#endif

// The time a sent message carries: the wall clock, or in a test build the
// time a test fixed, so that the pictures of a chat show the same times.
uint64_t stamp_ms() {
#ifdef QV_ENGINE_TEST_HOOKS
    if (const uint64_t fixed = g_stamp_ms.load()) return fixed;
#endif
    return cs_wall_ms();
}

int send_envelope(quorvane_cs *cs, const uint8_t *env, size_t len) {
    std::vector<uint8_t> body(len + QV_TLV_HEAD_LEN);
    quorvane_tlv_writer w;
    quorvane_tlv_writer_init(&w, body.data(), body.size());
    quorvane_tlv_put(&w, TAG_ENVELOPE, env, len);
    size_t bl = 0;
    if (quorvane_tlv_writer_finish(&w, &bl) != 0) return -1;
    return send_frame(cs, QV_FT_ENVELOPE, body.data(), bl) == 0 ? 0 : -1;
}

// cs_queue_fn adapter: ctx is the session and the target device is ignored.
int queue_device_envelope(void *ctx, const uint8_t *, const uint8_t *env, size_t len) {
    return send_envelope(static_cast<quorvane_cs *>(ctx), env, len);
}

// How a conversation-key body names its sending device: as this account's
// other devices need it (while it has any), or, for a message sent again,
// as it did the first time, so that a member who has it knows it again.
enum class wrap_rule { as_needed, never, always };

// AGAIN: the counter of a message sent before; 0 takes the next one.
int seal_by_conv_key(quorvane_cs *cs, const uint8_t conv_id[16], const uint8_t *body, size_t len, uint64_t now, wrap_rule rule,
                     uint64_t again, uint64_t *counter, uint64_t *time_ms, uint8_t device[32]) {
    quorvane_msgstore *ms = cs->cfg.store;
    const quorvane_device_keys *k = cs->cfg.keys;
    if (len > CONV_BODY_MAX) return -1;
    wiped_buf pt(CONV_BODY_MAX);
    size_t pl = len;
    uint8_t dev[32] = {};
    // Wrapping needs device keys and 33 spare bytes: a 4137-byte body fits at 4170 total, 4138
    // does not.
    const bool fits = k && len + SELF_WRAP_LEN <= CONV_BODY_MAX;
    // A resend that named this device fails rather than go out unwrapped.
    if (rule == wrap_rule::always && !fits) return -1;
    // as_needed wraps only while the self_multidev flag is set; never leaves the body bare.
    if (fits && (rule == wrap_rule::always || (rule == wrap_rule::as_needed && cs->authed.self_multidev))) {
        pt.data()[0] = BODY_SELF_WRAP;
        std::memcpy(pt.data() + 1, k->device_x25519_pub, 32);
        std::memcpy(pt.data() + SELF_WRAP_LEN, body, len);
        pl = len + SELF_WRAP_LEN;
        // dev reports the key the body was wrapped with, zero when unwrapped, matching what
        // cs_seal_again compares.
        std::memcpy(dev, k->device_x25519_pub, 32);
    } else {
        std::memcpy(pt.data(), body, len);
    }
    uint8_t key[32];
    // The stored conversation key is required; anything but 1 fails.
    if (quorvane_msgstore_get_conv(ms, conv_id, key) != 1) return -1;
    int rc = -1;
    quorvane_env_header h{};
    std::memcpy(h.conversation_id, conv_id, 16);
    std::memcpy(h.sender_id, cs->user_id, 16);
    h.time = now;
    std::vector<uint8_t> env(pl + QV_ENV_OVERHEAD);
    size_t el = 0;
    // A resend reuses its counter, otherwise the store hands out the next; 0 aborts.
    const uint64_t c = again ? again : quorvane_msgstore_next_counter(ms, conv_id);
    h.counter = c;
    // Salt, seal, send and pending push must succeed in that order before any output is written.
    if (c != 0 && quorvane_random(h.salt, sizeof h.salt) == 0 &&
        quorvane_env_seal(key, &h, pt.data(), pl, env.data(), env.size(), &el) == 0 && send_envelope(cs, env.data(), el) == 0 &&
        cs_pending_push(&cs->authed.pending, conv_id, c) == 0) {
        *counter = c;
        *time_ms = now;
        std::memcpy(device, dev, 32);
        rc = 0;
    }
    quorvane_cleanse(key, sizeof key);
    return rc;
}

}  // namespace

int cs_seal_send(quorvane_cs *cs, const uint8_t conv_id[16], const uint8_t *body, size_t len, uint64_t *counter, uint64_t *time_ms,
                 uint8_t device[32]) {
    if (!cs || cs->state != QV_CS_SIGNED_IN || !cs->cfg.store || !conv_id || !body || !len || !counter || !time_ms || !device)
        return -1;
    // Acknowledgements pair first in, first out: with no room to record this
    // send, sealing it would leave an acknowledgement without its message.
    if (cs_pending_room(&cs->authed.pending) == 0) return -1;
    quorvane_msgstore *ms = cs->cfg.store;
    // One stamp for every envelope of this send.
    const uint64_t now = stamp_ms();
    uint8_t devices[QV_SR_DEVICES][32];
    const size_t n = std::min(quorvane_msgstore_ratchet_devices(ms, conv_id, devices, QV_SR_DEVICES), QV_SR_DEVICES);
    // The first byte is the body type; profile bodies skip the own-devices-only fallback and still
    // use device sessions.
    const bool profile = body[0] == BODY_PROFILE;
    // Conversation key when there are no sessions, or when all are with this account's own
    // devices.
    if (n == 0 || (!profile && quorvane_cs_dm_self_only(ms, conv_id, cs->user_id) == 1)) {
        if (n > 0)
            n_log(LOG_NOTICE, "dm: conv %02x%02x%02x%02x: no session with the peer yet, only with our own devices: the conv_key path instead",
                  conv_id[0], conv_id[1], conv_id[2], conv_id[3]);
        return seal_by_conv_key(cs, conv_id, body, len, now, wrap_rule::as_needed, 0, counter, time_ms, device);
    }
    const quorvane_device_keys *k = cs->cfg.keys;
    // The device path needs keys, a body within QV_DEV_BODY_MAX and one pending place per session
    // device.
    if (!k || len > QV_DEV_BODY_MAX || cs_pending_room(&cs->authed.pending) < n) return -1;
    const uint64_t c = quorvane_msgstore_next_counter(ms, conv_id);
    if (c == 0) return -1;
    const int served = cs_seal_devices(ms, conv_id, cs->user_id, k->device_x25519_pub, c, now, body, len, &cs->authed.pending,
                                       queue_device_envelope, cs);
    // At least one device must be served; -2 from cs_seal_devices also ends as -1.
    if (served <= 0) return -1;
    *counter = c;
    *time_ms = now;
    // This device's key is reported so cs_seal_again repeats the same path.
    std::memcpy(device, k->device_x25519_pub, 32);
    return 0;
}

int cs_seal_again(quorvane_cs *cs, const uint8_t conv_id[16], const uint8_t *body, size_t len, uint64_t counter, uint64_t time_ms,
                  const uint8_t device[32]) {
    if (!cs || cs->state != QV_CS_SIGNED_IN || !cs->cfg.store || !cs->cfg.keys || !conv_id || !body || !len || !counter || !device)
        return -1;
    if (cs_pending_room(&cs->authed.pending) == 0) return -1;
    quorvane_msgstore *ms = cs->cfg.store;
    const quorvane_device_keys *k = cs->cfg.keys;
    uint64_t c = 0, t = 0;
    uint8_t dev[32];
    static const uint8_t none[32] = {};
    // Members store a message under its sender's device as the envelope
    // names it: none for a plain conversation-key body, this device's key
    // for a wrapped one and for a device session alike. The same name again
    // lets a member who has it keep one copy.
    if (std::memcmp(device, none, 32) == 0)
        return seal_by_conv_key(cs, conv_id, body, len, time_ms, wrap_rule::never, counter, &c, &t, dev);
    if (std::memcmp(device, k->device_x25519_pub, 32) != 0) return -1;  // another device's: it answers for it
    uint8_t devices[QV_SR_DEVICES][32];
    const size_t n = std::min(quorvane_msgstore_ratchet_devices(ms, conv_id, devices, QV_SR_DEVICES), QV_SR_DEVICES);
    // With no sessions or only own ones, the resend goes by conversation key, always wrapped to
    // name this device as the device path did.
    if (n == 0 || quorvane_cs_dm_self_only(ms, conv_id, cs->user_id) == 1)
        return seal_by_conv_key(cs, conv_id, body, len, time_ms, wrap_rule::always, counter, &c, &t, dev);
    // Otherwise the device path repeats with the original counter and time; 0 if any device was
    // served.
    if (len > QV_DEV_BODY_MAX || cs_pending_room(&cs->authed.pending) < n) return -1;
    return cs_seal_devices(ms, conv_id, cs->user_id, k->device_x25519_pub, counter, time_ms, body, len, &cs->authed.pending,
                           queue_device_envelope, cs) > 0
               ? 0
               : -1;
}

int quorvane_cs_dm_init(quorvane_cs *cs, const uint8_t conv_id[16], const quorvane_peer *peer) {
    if (!cs || cs->state != QV_CS_SIGNED_IN || !cs->cfg.keys || !cs->cfg.store || !conv_id || !peer) return -1;
    int rc = -1;
    // At most 5 devices are tried, none replaced; 0 when at least one has or now has a session, -1
    // when none does.
    const size_t n = std::min<size_t>(peer->device_count, 5);
    for (size_t i = 0; i < n; i++)
        if (cs_dm_init_device(cs->cfg.store, cs->cfg.keys, conv_id, &peer->devices[i], 0, cs_wall_ms()) == 0) rc = 0;
    return rc;
}

int quorvane_cs_dm_self_only(quorvane_msgstore *ms, const uint8_t conv_id[16], const uint8_t own_user[16]) {
    if (!ms || !conv_id || !own_user) return 0;
    uint8_t devices[QV_SR_DEVICES][32], own[5][32];
    // 1 only when sessions exist and every session device is among this user's own member devices,
    // at most 5; 0 on null input, no sessions or any other device.
    const size_t n = std::min(quorvane_msgstore_ratchet_devices(ms, conv_id, devices, QV_SR_DEVICES), QV_SR_DEVICES);
    const size_t o = std::min<size_t>(quorvane_msgstore_member_devices(ms, conv_id, own_user, own, nullptr, 5), 5);
    if (n == 0) return 0;
    for (size_t i = 0; i < n; i++) {
        bool mine = false;
        for (size_t j = 0; j < o && !mine; j++) mine = std::memcmp(devices[i], own[j], 32) == 0;
        if (!mine) return 0;
    }
    return 1;
}

int quorvane_cs_dm_reset(quorvane_cs *cs, const uint8_t conv_id[16]) {
    if (!cs || !cs->cfg.store || !conv_id) return -1;
    quorvane_msgstore *ms = cs->cfg.store;
    uint8_t devices[QV_SR_DEVICES][32], own[5][32];
    const size_t n = std::min(quorvane_msgstore_ratchet_devices(ms, conv_id, devices, QV_SR_DEVICES), QV_SR_DEVICES);
    const size_t o = std::min<size_t>(quorvane_msgstore_member_devices(ms, conv_id, cs->user_id, own, nullptr, 5), 5);
    // Allocated only once a device other than this account's own turns up.
    std::unique_ptr<wiped_buf> rec;
    int count = 0;
    for (size_t i = 0; i < n; i++) {
        bool mine = false;
        for (size_t j = 0; j < o && !mine; j++) mine = std::memcmp(devices[i], own[j], 32) == 0;
        if (mine) continue;
        if (!rec) rec = std::make_unique<wiped_buf>(QV_SR_MAX);
        const size_t rl = quorvane_msgstore_get_ratchet(ms, conv_id, devices[i], rec->data(), rec->size());
        // a session that cannot be kept aside stays current rather than being lost
        if (rl > 0 && cs_rt_set_aside(ms, conv_id, devices[i], rec->data(), rl, cs_wall_ms()) != 0) continue;
        // A record that reads as empty is dropped with nothing set aside; count is the number
        // actually dropped.
        if (quorvane_msgstore_drop_ratchet(ms, conv_id, devices[i]) == 0) count++;
    }
    n_log(LOG_NOTICE, "dm: conv %02x%02x%02x%02x: secure session reset, %d pair(s) set aside (D-132)", conv_id[0], conv_id[1],
          conv_id[2], conv_id[3], count);
    return count;
}

#ifdef QV_ENGINE_TEST_HOOKS
// Nonzero fixes every stamp; 0 returns to the wall clock.
void quorvane_engine_set_stamp(uint64_t ms) { g_stamp_ms = ms; }
#endif
