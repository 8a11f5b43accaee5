/*
 * Handles the frames a signed-in session receives and applies them to session state and the
 * message store. handle_authed_frame checks the frame header, then looks the type up in one index
 * built from this file's table and the account, transfer and community families. Prekey replies
 * enter a ring and are paired with the oldest outstanding ask, while acks pop the oldest pending
 * send into a ring of send results. Conversation info opens the sealed key, stores older keys,
 * members and their certified devices, and can start a sync. Relayed key requests are queued until
 * the queue is full.
 */
#include "client_authed.h"

#include "client_account.h"
#include "client_community.h"
#include "client_session.h"
#include "n_log.h"
#include "quorvane_bytes.h"
#include "quorvane_crypto.h"
#include "quorvane_frames.h"
#include "quorvane_proto.h"
#include "quorvane_x3dh.h"

#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

namespace {

// TLV tags these parsers look for; almost every lookup also fixes the value's length, so a tag
// carrying the wrong length counts as absent.
constexpr uint8_t TAG_IDENTITY = 3, TAG_DEV_X = 4, TAG_DEV_ED = 5, TAG_CERT = 6, TAG_USER_ID = 14, TAG_CONV = 17,
                  TAG_SEALED_KEY = 18, TAG_MEMBER = 19, TAG_ENVELOPE = 20, TAG_POSITION = 21, TAG_ROLE = 28,
                  TAG_KIND = 38, TAG_SPK = 46, TAG_SPK_SIG = 47, TAG_SPK_ID = 48, TAG_OTK = 49, TAG_OTK_ID = 50,
                  TAG_MEMBER_DEVICE = 55, TAG_MUTED = 77, TAG_OLD_KEYS = 84, TAG_READ_MARK = 100, TAG_NOT_MEMBER = 102;
// The sealed conversation key is a 32-byte key plus the seal's overhead; cs_conv_info_parse
// rejects any other length.
constexpr size_t SEALED_KEY_LEN = 32 + QV_SEAL_OVERHEAD;
// The old-keys value is a 16-byte prefix followed by a sealed box; on_conv_info skips the prefix,
// and the minimum of 17 leaves at least one byte of box.
constexpr size_t OLD_KEYS_MIN = 17, OLD_KEYS_MAX = 16 + QV_OLD_KEYS_SEALED_MAX + QV_SEAL_OVERHEAD;
// A listed member device is two 32-byte keys followed by a 64-byte certificate, read at offsets 0,
// 32 and 64.
constexpr size_t MEMBER_DEVICE_LEN = 32 + 32 + 64;
// A cache slot holds the 32-byte identity followed by one whole device entry, so the copies in
// device_certified fill it exactly.
static_assert(QV_CERT_SEEN_LEN == 32 + MEMBER_DEVICE_LEN);
// At most five devices per member; apply_members copies into arrays of exactly this size.
constexpr size_t MEMBER_DEVICES_MAX = 5;

// Pins the old-keys bound at 288 bytes, so a change to either constant it is built from fails to
// compile.
static_assert(OLD_KEYS_MAX == 288);

// Returns the payload as a pointer into the frame itself, not a copy; -1 when the frame is null,
// the header does not parse, or the declared length runs past the bytes that follow the header.
int payload_of(const uint8_t *frame, size_t len, uint8_t *type, const uint8_t **p, size_t *plen) {
    quorvane_frame_header h{};
    if (!frame || quorvane_frame_parse_header(frame, len, &h) != 0 || len - QV_FRAME_HEADER_LEN < h.length) return -1;
    *type = h.type;
    *p = frame + QV_FRAME_HEADER_LEN;
    *plen = h.length;
    return 0;
}

// Appends a prekey reply to a fixed ring and tags it with the ask it answers; answers are paired
// with asks strictly in the order the asks were made.
void on_prekeys(quorvane_cs *cs, const uint8_t *p, size_t len) {
    cs_authed_state &a = cs->authed;
    if (a.prekey_count == QV_PREKEY_RING) {
        n_log(LOG_NOTICE, "session: prekeys queue full, oldest reply dropped");
        // The dropped reply is wiped before its slot is reused, because it holds key material.
        quorvane_cleanse(&a.prekeys[a.prekey_head], sizeof a.prekeys[0]);
        a.prekey_head = (a.prekey_head + 1) % QV_PREKEY_RING;
        a.prekey_count--;
    }
    // The free slot is the one after the newest: were the ring 4 long, head 3 and count 2 would
    // write slot (3+2)%4 = 1.
    quorvane_prekey_reply &slot = a.prekeys[(a.prekey_head + a.prekey_count) % QV_PREKEY_RING];
    // The parser zero-fills the slot first, so a malformed reply is still counted, as an
    // incomplete one.
    cs_prekey_reply_parse(p, len, &slot);
    a.prekey_count++;
    // Clamped at zero, so an unasked reply cannot make the in-flight count wrap.
    if (a.prekeys_in_flight > 0) a.prekeys_in_flight--;
    if (a.ask_count == 0) return;  // answers nothing we asked: it names nobody
    // The oldest ask is consumed whether or not the reply is complete, keeping later replies lined
    // up with later asks.
    const auto &ask = a.asks[a.ask_head];
    std::memcpy(slot.asked_user, ask.user, sizeof slot.asked_user);
    std::memcpy(slot.asked_id, ask.id, sizeof slot.asked_id);
    slot.asked_by = ask.by;
    a.ask_head = (a.ask_head + 1) % QV_PREKEY_ASKS;
    a.ask_count--;
    // the server found the account by the name we asked with: that is its
    // name wherever it appears (a group's member list carries none)
    if (slot.complete && slot.asked_by == QV_PREKEY_ASKED_NAME && cs->cfg.store &&
        quorvane_msgstore_set_username(cs->cfg.store, slot.user_id, slot.asked_user) != 0)
        n_log(LOG_NOTICE, "session: an account's name could not be kept");
}

// An ack with no pending send is dropped; otherwise the oldest pending send becomes a result,
// successful only when a nonzero u64 position came back.
void on_ack(quorvane_cs *cs, const uint8_t *p, size_t len) {
    cs_authed_state &a = cs->authed;
    quorvane_send_result r{};
    if (cs_pending_pop(&a.pending, r.conv_id, &r.counter) != 1) return;
    const uint8_t *v = nullptr;
    size_t vl = 0;
    uint64_t pos = 0;
    r.ok = quorvane_tlv_find(p, len, TAG_POSITION, &v, &vl) == 0 && quorvane_tlv_get_u64(v, vl, &pos) == 0 && pos != 0;
    // When the results ring is full the oldest result is overwritten without being wiped; results
    // carry no secrets.
    if (a.result_count == QV_SEND_RESULTS) {
        a.result_head = (a.result_head + 1) % QV_SEND_RESULTS;
        a.result_count--;
    }
    a.results[(a.result_head + a.result_count) % QV_SEND_RESULTS] = r;
    a.result_count++;
}

void on_envelope(quorvane_cs *cs, const uint8_t *p, size_t len, int history) {
    const uint8_t *env = nullptr, *v = nullptr;
    size_t el = 0, vl = 0;
    // Envelopes shorter than the envelope overhead or longer than the maximum are dropped before
    // delivery.
    if (quorvane_tlv_find_bytes(p, len, TAG_ENVELOPE, QV_ENV_OVERHEAD, QV_ENV_MAX_LEN, &env, &el) != 0) return;
    uint64_t pos = 0;
    // The position is 0 both when the tag is absent and when its value does not parse as a u64.
    if (quorvane_tlv_find(p, len, TAG_POSITION, &v, &vl) == 0 && quorvane_tlv_get_u64(v, vl, &pos) != 0) pos = 0;
    deliver_envelope(cs, env, el, pos, history);
}

void on_sync_done(quorvane_cs *cs) {
    // whichever request this end answers, none is out after it: the server
    // runs one stream at a time, and a newer request replaces the running one
    cs->authed.sync_out = 0;
    // Envelopes held for this sync that it did not resend stop being waited for; only the count is
    // logged.
    if (const size_t ended = quorvane_msgstore_sync_ended(cs->cfg.store))
        n_log(LOG_INFO, "session: %zu held envelope(s) the sync did not bring again: no longer waited for", ended);
    if (cs->cfg.store && quorvane_msgstore_flush(cs->cfg.store) != 0)
        n_log(LOG_WARNING, "session: sync cursors could not be written");
    // Stored in seconds from time(), not in milliseconds.
    cs->authed.last_sync = static_cast<uint64_t>(std::time(nullptr));
}

// Opens a key sealed to this device; 1 with exactly `want` bytes (or a multiple
// of 32 up to `cap` when want is 0), else 0 with nothing left in out.
int open_sealed(const quorvane_cs *cs, const uint8_t *box, size_t box_len, uint8_t *out, size_t cap, size_t want, size_t *got) {
    // Returns 1 only when the plaintext length matches the request; on failure out holds nothing
    // usable.
    const quorvane_device_keys *k = cs->cfg.keys;
    size_t n = 0;
    // Without device keys nothing can be opened.
    if (!k || quorvane_open(k->device_x25519_priv, box, box_len, out, cap, &n) != 0) return 0;
    // With want 32 only exactly 32 bytes pass; with want 0, 96 bytes pass as three keys while 0 or
    // 40 bytes fail.
    if ((want && n != want) || (!want && (n == 0 || n % 32 != 0))) {
        // The whole buffer up to cap is wiped, so rejected plaintext does not stay behind.
        quorvane_cleanse(out, cap);
        return 0;
    }
    *got = n;
    return 1;
}

// A member's listed devices count only under the identity first recorded for it
// (for us, our own): the list comes from the server, which could otherwise name
// anyone under a key of its making with devices that key certifies, and speak
// as them through those devices.
bool identity_trusted(const quorvane_cs *cs, quorvane_msgstore *ms, const cs_conv_member &m) {
    // Our own entry must carry our own identity key, and with no device keys loaded it is never
    // trusted.
    if (std::memcmp(m.user_id, cs->user_id, 16) == 0)
        return cs->cfg.keys && std::memcmp(m.identity, cs->cfg.keys->identity_pub, 32) == 0;
    // For anyone else, every answer from the first-seen identity check other than -1 counts as
    // trusted.
    return quorvane_msgstore_identity_tofu(ms, m.user_id, m.identity) != -1;
}

// Writes a parsed member list to the store: members with roles and mute flags, each trusted
// member's devices, and the peer when exactly one other member exists.
void apply_members(quorvane_cs *cs, quorvane_msgstore *ms, const cs_conv_info &ci) {
    const size_t n = ci.member_count;
    // An empty list leaves the stored members untouched.
    if (n == 0) return;
    uint8_t users[QV_CONV_MEMBERS][16], idents[QV_CONV_MEMBERS][32], seconds[QV_CONV_MEMBERS][32];
    uint8_t roles[QV_CONV_MEMBERS], muted[QV_CONV_MEMBERS];
    for (size_t i = 0; i < n; i++) {
        std::memcpy(users[i], ci.members[i].user_id, 16);
        std::memcpy(idents[i], ci.members[i].identity, 32);
        std::memcpy(seconds[i], ci.members[i].second, 32);
        roles[i] = ci.members[i].role;
        muted[i] = ci.members[i].muted;
    }
    // Asked before set_members below, so it tells whether this is the first member list ever
    // stored for the conversation.
    const bool first_seen = quorvane_msgstore_member_count(ms, ci.conv_id) == 0;
    if (quorvane_msgstore_set_members(ms, ci.conv_id, users, idents, seconds, roles, n) != 0 ||
        quorvane_msgstore_set_member_muted(ms, ci.conv_id, users, muted, n) != 0)
        n_log(LOG_WARNING, "session: member list could not be stored");
    // first seen as two members without a name, it is a direct conversation
    // for the delete rule from then on: a name its creator sends next makes
    // no moderator of the one over the other (a group of two is one too)
    if (first_seen && quorvane_msgstore_kind(ms, ci.conv_id) == 0 && quorvane_msgstore_keep_direct(ms, ci.conv_id) != 0)
        n_log(LOG_WARNING, "session: a direct conversation could not be noted");
    size_t others = 0, peer = 0;
    for (size_t i = 0; i < n; i++) {
        const cs_conv_member &m = ci.members[i];
        // A member whose identity is not trusted keeps its place in the list; only its devices are
        // left out.
        if (m.device_count && !identity_trusted(cs, ms, m)) {
            n_log(LOG_WARNING, "session: devices listed under another identity key than the one known for %02x%02x%02x%02x ignored",
                  m.user_id[0], m.user_id[1], m.user_id[2], m.user_id[3]);
        } else if (m.device_count) {
            // device_count never exceeds five, because the parser stops adding devices at
            // MEMBER_DEVICES_MAX.
            uint8_t first[5][32], second[5][32];
            for (size_t d = 0; d < m.device_count; d++) {
                std::memcpy(first[d], m.devices[d][0], 32);
                std::memcpy(second[d], m.devices[d][1], 32);
            }
            if (quorvane_msgstore_set_member_devices(ms, ci.conv_id, m.user_id, first, second, m.device_count) != 0)
                n_log(LOG_WARNING, "session: member devices could not be stored");
        }
        // Counts members other than us and remembers the last one; with us plus one other, that
        // other becomes the peer, while a group of three sets no peer.
        if (std::memcmp(m.user_id, cs->user_id, 16) != 0) {
            others++;
            peer = i;
        }
    }
    if (others == 1 && quorvane_msgstore_set_peer(ms, ci.conv_id, ci.members[peer].user_id, ci.members[peer].identity) != 0)
        n_log(LOG_WARNING, "session: peer could not be stored");
}

// The server says this account is no longer in a conversation it holds:
// its own place in the member list goes, so the conversation reads as one
// it was taken out of; the key, the other members and what was said stay.
// Taken again, a conversation information with a key lists it anew.
bool not_member(quorvane_cs *cs, quorvane_msgstore *ms, const uint8_t *p, size_t len) {
    // Returns true whenever the not-member flag is 1, which makes on_conv_info stop; a missing
    // flag, or any other value, lets the frame be read as ordinary conversation info.
    const uint8_t *conv = nullptr, *flag = nullptr;
    if (quorvane_tlv_find_fixed(p, len, TAG_NOT_MEMBER, 1, &flag) != 0 || flag[0] != 1) return false;
    // Flag set but no conversation id: the frame is consumed and nothing is dropped.
    if (quorvane_tlv_find_fixed(p, len, TAG_CONV, 16, &conv) != 0) return true;
    const int r = quorvane_msgstore_drop_member(ms, conv, cs->user_id);
    // Only a failure or a result of 1 is logged; other results pass silently.
    if (r < 0)
        n_log(LOG_WARNING, "session: leaving a conversation's member list could not be stored");
    else if (r == 1)
        n_log(LOG_INFO, "session: no longer a member of conv %02x%02x%02x%02x", conv[0], conv[1], conv[2], conv[3]);
    return true;
}

// Stores what a conversation-info frame carries; with no store the frame is ignored entirely,
// including any pending sync.
void on_conv_info(quorvane_cs *cs, const uint8_t *p, size_t len) {
    quorvane_msgstore *ms = cs->cfg.store;
    if (!ms || not_member(cs, ms, p, len)) return;
    // Allocated on the heap; the parser zero-fills it before reading.
    auto ci = std::make_unique<cs_conv_info>();
    if (cs_conv_info_parse(p, len, ci.get(), &cs->authed.certs) == 0) {
        uint8_t key[32], old[QV_OLD_KEYS_SEALED_MAX];
        size_t n = 0;
        uint8_t held[QV_MS_OLD_KEYS + 1][32];
        // A snapshot of the keys held before this frame, compared afterwards to tell whether
        // anything new can open.
        const size_t held_count = quorvane_msgstore_get_conv_keys(ms, ci->conv_id, held, QV_MS_OLD_KEYS + 1);
        // If the key cannot be opened, the conversation is stored as locked, and stale_keys counts
        // the case where a key was already held.
        if (!open_sealed(cs, ci->sealed_key, SEALED_KEY_LEN, key, sizeof key, 32, &n)) {
            // A separate 32-byte buffer, used only to ask whether a key is held and wiped at once.
            uint8_t held[32];
            if (quorvane_msgstore_get_conv(ms, ci->conv_id, held) == 1) cs->authed.stale_keys++;
            quorvane_cleanse(held, sizeof held);
            if (quorvane_msgstore_put_conv_locked(ms, ci->conv_id) != 0) n_log(LOG_WARNING, "session: conversation could not be stored");
        } else {
            // a key other than the held one does not replace it outright: the store keeps
            // the held key first among the older ones, so what it sealed still opens
            if (quorvane_msgstore_put_conv(ms, ci->conv_id, key) != 0) n_log(LOG_WARNING, "session: conversation key could not be stored");
            size_t on = 0;
            // Older keys are read only when the current key opened; a sealed box of 96 bytes of
            // plaintext adds three keys.
            if (ci->old_keys && open_sealed(cs, ci->old_keys + 16, ci->old_keys_len - 16, old, sizeof old, 0, &on)) {
                if (quorvane_msgstore_add_old_keys(ms, ci->conv_id, reinterpret_cast<const uint8_t(*)[32]>(old), on / 32) < 0)
                    n_log(LOG_WARNING, "session: older keys could not be stored");
                quorvane_cleanse(old, sizeof old);
            }
        }
        quorvane_cleanse(key, sizeof key);
        // newer keys: what was set aside may open now, and a held envelope is worth a sync
        uint8_t now[QV_MS_OLD_KEYS + 1][32];
        const size_t now_count = quorvane_msgstore_get_conv_keys(ms, ci->conv_id, now, QV_MS_OLD_KEYS + 1);
        // Any change in the number or bytes of held keys retries envelopes that could not be
        // opened, and asks for a sync when the store holds a position for the conversation.
        if (now_count != held_count || std::memcmp(now, held, 32 * now_count) != 0) {
            cs_retry_unopened(cs, ci->conv_id);
            if (quorvane_msgstore_hold_position(ms, ci->conv_id)) cs->deliver.sync_wanted = 1;
        }
        quorvane_cleanse(held, sizeof held);
        quorvane_cleanse(now, sizeof now);
        if (ci->has_kind && quorvane_msgstore_set_kind(ms, ci->conv_id, ci->kind) != 0)
            n_log(LOG_DEBUG, "session: conversation kind %u not taken", ci->kind);
        // The epoch moves only when the store reports that the read mark changed (result 1).
        if (ci->has_read_mark && quorvane_msgstore_set_read_mark(ms, ci->conv_id, ci->read_mark) == 1) cs->authed.read_marks_epoch++;
        apply_members(cs, ms, *ci);
    }
    // Runs even when parsing failed, so a sync wanted earlier by delivery also goes out here; the
    // flag is cleared before sending, so a failed send is not retried from here.
    if (cs->deliver.sync_wanted) {
        cs->deliver.sync_wanted = 0;
        if (quorvane_cs_sync(cs) != 0) n_log(LOG_WARNING, "session: sync request could not be sent");
    }
}

void on_conv_removed(quorvane_cs *cs, const uint8_t *p, size_t len) {
    const uint8_t *id = nullptr;
    // Frames without a 16-byte conversation id, or arriving while no store is set, are ignored.
    if (!cs->cfg.store || quorvane_tlv_find_fixed(p, len, TAG_CONV, 16, &id) != 0) return;
    if (quorvane_msgstore_delete_conv(cs->cfg.store, id) != 0) n_log(LOG_WARNING, "session: removed conversation could not be deleted");
}

void on_key_request(quorvane_cs *cs, const uint8_t *p, size_t len) {
    cs_authed_state &a = cs->authed;
    // When the queue is full the new request is dropped, unlike the prekey ring, which drops its
    // oldest entry.
    if (a.key_request_count >= QV_KEY_REQUESTS) return;
    const uint8_t *conv, *user, *ident, *x, *ed, *cert;
    // All six fields must be present with their exact lengths, or nothing is queued.
    if (quorvane_tlv_find_fixed(p, len, TAG_CONV, 16, &conv) != 0 || quorvane_tlv_find_fixed(p, len, TAG_USER_ID, 16, &user) != 0 ||
        quorvane_tlv_find_fixed(p, len, TAG_IDENTITY, 32, &ident) != 0 || quorvane_tlv_find_fixed(p, len, TAG_DEV_X, 32, &x) != 0 ||
        quorvane_tlv_find_fixed(p, len, TAG_DEV_ED, 32, &ed) != 0 || quorvane_tlv_find_fixed(p, len, TAG_CERT, 64, &cert) != 0)
        return;
    quorvane_key_request &r = a.key_requests[(a.key_request_head + a.key_request_count) % QV_KEY_REQUESTS];
    std::memcpy(r.conv_id, conv, 16);
    std::memcpy(r.user_id, user, 16);
    std::memcpy(r.identity, ident, 32);
    std::memcpy(r.dev_x, x, 32);
    std::memcpy(r.dev_ed, ed, 32);
    std::memcpy(r.cert, cert, 64);
    a.key_request_count++;
}

}  // namespace

/* ---- parsers ---- */

bool quorvane_prekey_reply_answers(const quorvane_prekey_reply *reply, const char *user, const uint8_t *user_id) {
    // A name, when given, takes precedence: the reply must have been asked by that name, compared
    // over at most the stored name's size; otherwise it must have been asked by this id.
    if (!reply) return false;
    if (user) return reply->asked_by == QV_PREKEY_ASKED_NAME && std::strncmp(reply->asked_user, user, sizeof reply->asked_user) == 0;
    return user_id && reply->asked_by == QV_PREKEY_ASKED_ID && std::memcmp(reply->asked_id, user_id, 16) == 0;
}

// Zero-fills out first, so a null payload gives an incomplete reply with no devices and still
// returns 0; only a null out returns -1.
int cs_prekey_reply_parse(const uint8_t *p, size_t len, quorvane_prekey_reply *out) {
    if (!out) return -1;
    std::memset(out, 0, sizeof *out);
    if (!p) return 0;
    const uint8_t *uid = nullptr, *ident = nullptr, *x = nullptr, *ed = nullptr;
    const bool has_uid = quorvane_tlv_find_fixed(p, len, TAG_USER_ID, 16, &uid) == 0;
    const bool has_ident = quorvane_tlv_find_fixed(p, len, TAG_IDENTITY, 32, &ident) == 0;
    const bool has_x = quorvane_tlv_find_fixed(p, len, TAG_DEV_X, 32, &x) == 0;
    const bool has_ed = quorvane_tlv_find_fixed(p, len, TAG_DEV_ED, 32, &ed) == 0;
    if (has_uid) std::memcpy(out->user_id, uid, 16);
    if (has_ident) std::memcpy(out->identity, ident, 32);
    if (has_x) std::memcpy(out->first.dev_x, x, 32);
    if (has_ed) std::memcpy(out->first.dev_ed, ed, 32);
    // Complete only when the user id, identity and one device's two keys are all present.
    out->complete = has_uid && has_ident && has_x && has_ed;

    // Device list: a 4 then a 5 opens a device; prekey tags belong to the device
    // last opened. A pair past the fifth device is ignored with what follows it.
    quorvane_tlv_reader r;
    quorvane_tlv_reader_init(&r, p, len);
    uint8_t tag = 0;
    const uint8_t *v = nullptr;
    size_t vl = 0;
    const uint8_t *held_x = nullptr;
    quorvane_prekey_device *cur = nullptr;
    while (quorvane_tlv_next(&r, &tag, &v, &vl) == 0) {
        // A device key of tag 4 is held until a tag 5 key follows it; a tag 5 with nothing held
        // opens no device and is ignored.
        if (tag == TAG_DEV_X && vl == 32) {
            held_x = v;
            continue;
        }
        if (tag == TAG_DEV_ED && vl == 32 && held_x) {
            if (out->device_count < QV_PREKEY_DEVICES) {
                cur = &out->devices[out->device_count++];
                std::memcpy(cur->dev_x, held_x, 32);
                std::memcpy(cur->dev_ed, v, 32);
            } else {
                // Past the device cap, cur is cleared, so prekey tags after the extra pair attach
                // to no device.
                cur = nullptr;
            }
            held_x = nullptr;
            continue;
        }
        if (!cur) continue;
        if (tag == TAG_SPK && vl == 32) {
            cur->has_spk = 1;
            std::memcpy(cur->spk, v, 32);
        } else if (tag == TAG_SPK_SIG && vl == 64) {
            std::memcpy(cur->sig, v, 64);
        } else if (tag == TAG_SPK_ID && vl == 4) {
            // Prekey ids are big-endian on the wire.
            cur->spk_id = qv_bytes::get_be32(v);
        } else if (tag == TAG_OTK && vl == 32) {
            cur->has_otk = 1;
            std::memcpy(cur->otk, v, 32);
        } else if (tag == TAG_OTK_ID && vl == 4) {
            cur->otk_id = qv_bytes::get_be32(v);
        }
    }
    // first takes its prekeys from the first listed device; its device keys come from the earlier
    // first-occurrence lookups.
    if (out->device_count > 0) {
        const quorvane_prekey_device &d0 = out->devices[0];
        out->first.has_spk = d0.has_spk;
        std::memcpy(out->first.spk, d0.spk, 32);
        std::memcpy(out->first.sig, d0.sig, 64);
        out->first.spk_id = d0.spk_id;
        out->first.has_otk = d0.has_otk;
        std::memcpy(out->first.otk, d0.otk, 32);
        out->first.otk_id = d0.otk_id;
    }
    return 0;
}

namespace {

// Whether the member device `v` (its keys and certificate, as listed) is
// certified by `identity`, from `seen` when it was checked before.
bool device_certified(const uint8_t identity[32], const uint8_t *v, cs_certs_seen *seen) {
    // With no cache every certificate is verified.
    if (!seen) return quorvane_device_cert_verify(identity, v, v + 32, v + 64) == 0;
    static_assert(QV_CERTS_SEEN % 2 == 0);
    // The set is picked from the certificate's first four bytes: were QV_CERTS_SEEN 8, a value of
    // 11 picks set 11%4 = 3, which is slots 6 and 7.
    uint8_t(*pair)[QV_CERT_SEEN_LEN] = &seen->slot[qv_bytes::get_be32(v + 64) % (QV_CERTS_SEEN / 2) * 2];
    auto holds = [&](const uint8_t *slot) { return std::memcmp(slot, identity, 32) == 0 && std::memcmp(slot + 32, v, MEMBER_DEVICE_LEN) == 0; };
    if (holds(pair[0])) return true;
    if (holds(pair[1])) {
        std::swap(pair[0], pair[1]);  // the one used last goes first
        return true;
    }
    // checked counts real verifications, which are done only on a cache miss.
    seen->checked++;
    if (quorvane_device_cert_verify(identity, v, v + 32, v + 64) != 0) return false;
    // On success the new entry goes first, the previous first moves second, and the old second is
    // evicted; failures are never cached.
    std::memcpy(pair[1], pair[0], QV_CERT_SEEN_LEN);
    std::memcpy(pair[0], identity, 32);
    std::memcpy(pair[0] + 32, v, MEMBER_DEVICE_LEN);
    return true;
}

}  // namespace

// Returns -1 unless there is a 16-byte conversation id and a sealed key of exactly SEALED_KEY_LEN;
// old_keys and sealed_key point into p, so p must outlive out.
int cs_conv_info_parse(const uint8_t *p, size_t len, cs_conv_info *out, cs_certs_seen *seen) {
    if (!p || !out) return -1;
    std::memset(out, 0, sizeof *out);
    const uint8_t *id = nullptr, *v = nullptr;
    size_t vl = 0;
    if (quorvane_tlv_find_fixed(p, len, TAG_CONV, 16, &id) != 0 || quorvane_tlv_find_fixed(p, len, TAG_SEALED_KEY, SEALED_KEY_LEN, &out->sealed_key) != 0)
        return -1;
    std::memcpy(out->conv_id, id, 16);
    if (quorvane_tlv_find_bytes(p, len, TAG_OLD_KEYS, OLD_KEYS_MIN, OLD_KEYS_MAX, &v, &vl) == 0) {
        out->old_keys = v;
        out->old_keys_len = vl;
    }
    if (quorvane_tlv_find(p, len, TAG_KIND, &v, &vl) == 0 && quorvane_tlv_get_u8(v, vl, &out->kind) == 0) out->has_kind = 1;
    if (quorvane_tlv_find(p, len, TAG_READ_MARK, &v, &vl) == 0 && quorvane_tlv_get_u64(v, vl, &out->read_mark) == 0)
        out->has_read_mark = 1;

    // Member list in order: a 19 names the next member, a 3 after it adds the
    // member; the tags after that describe the member last added.
    quorvane_tlv_reader r;
    quorvane_tlv_reader_init(&r, p, len);
    uint8_t tag = 0;
    const uint8_t *next_id = nullptr;
    cs_conv_member *cur = nullptr;
    while (quorvane_tlv_next(&r, &tag, &v, &vl) == 0) {
        // A member id waits for its identity key; a second id before that identity replaces the
        // first.
        if (tag == TAG_MEMBER && vl == 16) {
            next_id = v;
        } else if (tag == TAG_IDENTITY && vl == 32 && next_id) {
            // Cleared first, so tags after a member beyond QV_CONV_MEMBERS are not credited to the
            // member added before it.
            cur = nullptr;
            if (out->member_count < QV_CONV_MEMBERS) {
                cur = &out->members[out->member_count++];
                std::memcpy(cur->user_id, next_id, 16);
                std::memcpy(cur->identity, v, 32);
            }
            next_id = nullptr;
        } else if (!cur) {
            continue;
        } else if (tag == TAG_DEV_X && vl == 32) {
            std::memcpy(cur->second, v, 32);
        } else if (tag == TAG_ROLE && vl == 1) {
            cur->role = v[0];
        } else if (tag == TAG_MUTED && vl == 1) {
            cur->muted = v[0];
        } else if (tag == TAG_MEMBER_DEVICE && vl == MEMBER_DEVICE_LEN && cur->device_count < MEMBER_DEVICES_MAX) {
            // a device the member's identity did not certify never joins the list
            if (!device_certified(cur->identity, v, seen)) continue;
            std::memcpy(cur->devices[cur->device_count][0], v, 32);
            std::memcpy(cur->devices[cur->device_count][1], v + 32, 32);
            cur->device_count++;
        }
    }
    return 0;
}

/* ---- dispatch ---- */

namespace {

void on_live(quorvane_cs *cs, const uint8_t *p, size_t len) { on_envelope(cs, p, len, 0); }
void on_history(quorvane_cs *cs, const uint8_t *p, size_t len) { on_envelope(cs, p, len, 1); }
void on_sync_end(quorvane_cs *cs, const uint8_t *, size_t) { on_sync_done(cs); }

// Frame types this family handles; both sync-end types end the sync in the same way.
constexpr cs_frame_handler AUTHED_FRAMES[] = {
    {QV_FT_PREKEY_REPLY, on_prekeys},        {QV_FT_ACK, on_ack},
    {QV_FT_LIVE_ENVELOPE, on_live},          {QV_FT_HISTORY_ENVELOPE, on_history},
    {QV_FT_SYNC_END, on_sync_end},           {QV_FT_SYNC_END_2, on_sync_end},
    {QV_FT_CONV_INFO, on_conv_info},         {QV_FT_CONV_REMOVED, on_conv_removed},
    {QV_FT_KEY_REQUEST_RELAY, on_key_request},
};

}  // namespace

const std::span<const cs_frame_handler> CS_AUTHED_FRAMES{AUTHED_FRAMES};

// The families every handler lookup is indexed from, built once on first use.
std::span<const std::span<const cs_frame_handler>> cs_frame_families() {
    static const std::span<const cs_frame_handler> families[] = {CS_AUTHED_FRAMES, CS_ACCOUNT_FRAMES, CS_TRANSFER_FRAMES,
                                                                CS_COMMUNITY_FRAMES};
    return families;
}

const cs_frame_handler *cs_frame_handler_of(uint8_t type) {
    // Built on first call from every family; a type no family handles has a null entry.
    static const quorvane_frame_dispatch<cs_frame_handler> index(cs_frame_families());
    return index.of[type];
}

// Frames with a bad header, no session or an unhandled type are dropped without any notice.
void handle_authed_frame(quorvane_cs *cs, const uint8_t *frame, size_t len) {
    uint8_t type = 0;
    const uint8_t *p = nullptr;
    size_t plen = 0;
    if (!cs || payload_of(frame, len, &type, &p, &plen) != 0) return;
    if (const cs_frame_handler *row = cs_frame_handler_of(type)) row->on(cs, p, plen);
}
