// Account, device, history and presence: the requests and the answers they get.
#include "client_account.h"

#include "client_session.h"
#include "engine_clock.h"
#include "n_log.h"
#include "quorvane_bytes.h"
#include "quorvane_crypto.h"
#include "quorvane_escrow.h"
#include "quorvane_frames.h"
#include "quorvane_keyfile.h"
#include "quorvane_proto.h"
#include "quorvane_text.h"
#include "quorvane_x3dh.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint8_t TAG_AUTH = 2, TAG_DEV_X = 4, TAG_DEV_ED = 5, TAG_CERT = 6, TAG_USER_ID = 14, TAG_LAST_SEEN = 16, TAG_CONV = 17,
                  TAG_POSITION = 21, TAG_ONLINE = 22, TAG_BLOB = 23, TAG_TOTAL = 24, TAG_DATA = 25, TAG_OFFSET = 26,
                  TAG_DEVICE = 52, TAG_REVOKE_STATUS = 53, TAG_SUPERSEDED = 120, TAG_PUSH_TOKEN = 54, TAG_DELETE_STATUS = 78, TAG_ESCROW = 80,
                  TAG_NEW_AUTH = 81, TAG_PASSWORD_STATUS = 83, TAG_BACKUP_HEADER = 85, TAG_BACKUP_SLOT = 86,
                  TAG_BACKUP_STATUS = 87, TAG_RK_FLAG = 88, TAG_RK_SEALED = 89, TAG_EMAIL = 93, TAG_EMAIL_STATUS = 94,
                  TAG_EMAIL_CODE = 95, TAG_RESET_AT = 97, TAG_EMAIL_PENDING = 98, TAG_MARK_MSG = 101;
// Each default is the status used when an answer carries no valid status byte. REVOKE_DEFAULT is
// nonzero, so a revocation answer without a status never counts as success, and on_revoked then
// drops no sessions.
constexpr uint8_t REVOKE_DEFAULT = 1, ACCOUNT_DEFAULT = 4, EMAIL_DEFAULT = 10;
// A sealed 32-byte value. quorvane_cs_rk_share rejects a seal of any other length, and
// on_rk_delivered looks only for a TLV of exactly this length, so both sides agree on it.
constexpr size_t RK_SEALED_LEN = 32 + QV_SEAL_OVERHEAD;
// The change-password body has a fixed size; the static_assert below checks that it holds three
// TLV heads, the two 32-byte auth values and one escrow record.
constexpr size_t CHANGE_PASSWORD_BODY = 178;
// A history chunk frame holds four TLVs: the 16-byte device id, the 8-byte total, the 8-byte
// offset and up to QV_HISTORY_CHUNK data bytes.
constexpr size_t CHUNK_FRAME_BODY = 4 * QV_TLV_HEAD_LEN + 16 + 8 + 8 + QV_HISTORY_CHUNK;

static_assert(CHANGE_PASSWORD_BODY >= 3 * QV_TLV_HEAD_LEN + 32 + 32 + QV_ESCROW_RECORD_LEN);
static_assert(QV_ESCROW_RECORD_LEN == QV_ESCROW_LEN);
// A full chunk body must fit in one frame, or cs_account_pump could not send any chunk.
static_assert(CHUNK_FRAME_BODY <= QV_FRAME_MAX_PAYLOAD);

// Null-safe, so every request below can start with this one check.
bool signed_in(const quorvane_cs *cs) { return cs && cs->state == QV_CS_SIGNED_IN; }

// A body built on the stack and wiped on every path: bodies carry auth values.
template <size_t N> struct body {
    uint8_t buf[N];
    quorvane_tlv_writer w;
    // The writer fills buf from the start; send() asks it for the used length and sends only those
    // bytes.
    body() { quorvane_tlv_writer_init(&w, buf, N); }
    ~body() { quorvane_cleanse(buf, N); }
    // Returns -1 when the writer cannot finish or the frame is not queued. large picks
    // send_frame_large, which only the history chunks use.
    int send(quorvane_cs *cs, uint8_t type, bool large = false) {
        size_t n = 0;
        if (quorvane_tlv_writer_finish(&w, &n) != 0) return -1;
        return (large ? send_frame_large(cs, type, buf, n) : send_frame(cs, type, buf, n)) == 0 ? 0 : -1;
    }
};

// Holds a derived password value; the destructor wipes it on every return path.
struct auth_value {
    uint8_t v[32];
    ~auth_value() { quorvane_cleanse(v, sizeof v); }
};

// The 32-byte login value of a non-empty password under the session's user name.
bool make_auth(const quorvane_cs *cs, const char *password, auth_value *out) {
    // Fails for a null or empty password, because quorvane_cs_password_auth rejects those before
    // deriving anything.
    return quorvane_cs_password_auth(cs->cfg.user, password, out->v) == 0;
}

// Sends a frame with no body; -1 when not signed in or when sending fails.
int send_empty(quorvane_cs *cs, uint8_t type) { return signed_in(cs) && send_frame(cs, type, nullptr, 0) == 0 ? 0 : -1; }

// The body is sized for exactly one 16-byte conversation TLV.
int send_conv(quorvane_cs *cs, uint8_t type, const uint8_t conv_id[16]) {
    if (!signed_in(cs) || !conv_id) return -1;
    body<QV_TLV_HEAD_LEN + 16> b;
    quorvane_tlv_put(&b.w, TAG_CONV, conv_id, 16);
    return b.send(cs, type);
}

int send_conv_position(quorvane_cs *cs, uint8_t type, const uint8_t conv_id[16], uint64_t position) {
    if (!signed_in(cs) || !conv_id) return -1;
    body<2 * QV_TLV_HEAD_LEN + 16 + 8> b;
    quorvane_tlv_put(&b.w, TAG_CONV, conv_id, 16);
    quorvane_tlv_put_u64(&b.w, TAG_POSITION, position);
    return b.send(cs, type);
}

// The overload for a caller that already holds the 32-byte value.
int send_auth_only(quorvane_cs *cs, uint8_t type, const uint8_t auth[32]) {
    if (!signed_in(cs) || !auth) return -1;
    body<QV_TLV_HEAD_LEN + 32> b;
    quorvane_tlv_put(&b.w, TAG_AUTH, auth, 32);
    return b.send(cs, type);
}

// The password overload derives the value into a wiped auth_value and then sends it through the
// byte overload.
int send_auth_only(quorvane_cs *cs, uint8_t type, const char *password) {
    auth_value a;
    return signed_in(cs) && make_auth(cs, password, &a) ? send_auth_only(cs, type, a.v) : -1;
}

// Discards a partly received history and zeroes both counters, so the next chunk restarts
// reassembly at offset 0.
void drop_history_in(cs_account_state &a) {
    quorvane_wipe_free(&a.history_in, a.history_in_got);
    a.history_in_total = a.history_in_got = 0;
}

// Zeroes both counters; cs_account_pump returns at once while history_out is null.
void drop_history_out(cs_account_state &a) {
    quorvane_wipe_free(&a.history_out, a.history_out_total);
    a.history_out_total = a.history_out_sent = 0;
}

// A status byte answer: the byte, or the default when the TLV is missing or malformed.
uint8_t status_of(const uint8_t *p, size_t len, uint8_t tag, uint8_t dflt) {
    const uint8_t *v = nullptr;
    size_t vl = 0;
    uint8_t s = dflt;
    if (quorvane_tlv_find(p, len, tag, &v, &vl) != 0 || quorvane_tlv_get_u8(v, vl, &s) != 0) s = dflt;
    return s;
}

// True only when the tag exists and its value reads as a u64.
bool get_u64(const uint8_t *p, size_t len, uint8_t tag, uint64_t *out) {
    const uint8_t *v = nullptr;
    size_t vl = 0;
    return quorvane_tlv_find(p, len, tag, &v, &vl) == 0 && quorvane_tlv_get_u64(v, vl, out) == 0;
}

// An own device's keys, accepted only when our identity certified them.
bool own_device(const quorvane_cs *cs, const uint8_t *p, size_t len, const uint8_t **x, const uint8_t **ed) {
    // Needs all three TLVs at their fixed lengths, plus a certificate that verifies under our own
    // identity public key. x and ed may be set even when this returns false, so callers use them
    // only on true.
    const uint8_t *cert = nullptr;
    return cs->cfg.keys && quorvane_tlv_find_fixed(p, len, TAG_DEV_X, 32, x) == 0 &&
           quorvane_tlv_find_fixed(p, len, TAG_DEV_ED, 32, ed) == 0 && quorvane_tlv_find_fixed(p, len, TAG_CERT, 64, &cert) == 0 &&
           quorvane_device_cert_verify(cs->cfg.keys->identity_pub, *x, *ed, cert) == 0;
}

// Only the latest typing notice is kept: each one overwrites the conversation and stamps the local
// time.
void on_typing(quorvane_cs *cs, const uint8_t *p, size_t len) {
    const uint8_t *id = nullptr;
    if (quorvane_tlv_find_fixed(p, len, TAG_CONV, 16, &id) != 0) return;
    cs_account_state &a = cs->account;
    std::memcpy(a.typing_conv, id, 16);
    a.typing_ms = quorvane_engine_now_ms();
    a.has_typing = 1;
}

// own_mark is true for a mark relayed from another of our devices, and false for a read receipt
// from someone else.
void on_read(quorvane_cs *cs, const uint8_t *p, size_t len, bool own_mark) {
    const uint8_t *id = nullptr;
    uint64_t pos = 0;
    quorvane_msgstore *ms = cs->cfg.store;
    // Silently ignored without a message store, or when the conversation or position is missing.
    if (!ms || quorvane_tlv_find_fixed(p, len, TAG_CONV, 16, &id) != 0 || !get_u64(p, len, TAG_POSITION, &pos)) return;
    if (!own_mark) {
        if (quorvane_msgstore_set_read(ms, id, pos) != 0) n_log(LOG_DEBUG, "session: read receipt not stored");
        return;
    }
    // Each device's copy of a message has a position of its own: the message
    // the other device read up to says where the mark goes here.
    const uint8_t *ref = nullptr;
    // rec is wiped whether or not the lookup filled it.
    quorvane_ms_msgrec rec;
    // The reference is 16 author bytes followed by a big-endian counter, as
    // quorvane_cs_send_read_mark_at builds it. For example, a relayed position of 10 whose message
    // sits at 12 here moves the mark to 12. The position is never lowered, because rec only wins
    // when it is greater.
    if (quorvane_tlv_find_fixed(p, len, TAG_MARK_MSG, QV_MARK_MSG_LEN, &ref) == 0 &&
        quorvane_msgstore_find_msg(ms, id, ref, qv_bytes::get_be64(ref + 16), &rec) == 0 && rec.position > pos)
        pos = rec.position;
    quorvane_cleanse(&rec, sizeof rec);
    // The epoch moves only when the store returns 1; other results leave it as it was.
    if (quorvane_msgstore_set_read_mark(ms, id, pos) == 1) cs->authed.read_marks_epoch++;
}

// Needs the user id and a one-byte online flag; otherwise the frame is dropped.
void on_presence(quorvane_cs *cs, const uint8_t *p, size_t len) {
    const uint8_t *uid = nullptr, *v = nullptr;
    size_t vl = 0;
    uint8_t online = 0;
    if (quorvane_tlv_find_fixed(p, len, TAG_USER_ID, 16, &uid) != 0 || quorvane_tlv_find(p, len, TAG_ONLINE, &v, &vl) != 0 ||
        quorvane_tlv_get_u8(v, vl, &online) != 0)
        return;
    cs_account_state &a = cs->account;
    cs_presence_entry *e = nullptr;
    for (size_t i = 0; i < a.presence_count && !e; i++)
        if (std::memcmp(a.presence[i].user_id, uid, 16) == 0) e = &a.presence[i];
    if (!e) {
        // The table never grows past QV_PRESENCE_MAX. Users not yet listed are then ignored, while
        // listed users still get updates.
        if (a.presence_count == QV_PRESENCE_MAX) return;
        e = &a.presence[a.presence_count++];
        std::memset(e, 0, sizeof *e);
        std::memcpy(e->user_id, uid, 16);
    }
    e->online = online;
    uint64_t seen = 0;
    // last_seen is taken only from offline notices and never moves backwards: a later notice with
    // an older time keeps the newer value.
    if (!online && get_u64(p, len, TAG_LAST_SEEN, &seen)) e->last_seen = std::max(e->last_seen, seen);
}

// The answer is recorded for quorvane_cs_take_revoke before any sessions are dropped. The drop
// happens only for status 0, and only once revoke_key has been set away from all zero bytes.
void on_revoked(quorvane_cs *cs, const uint8_t *p, size_t len) {
    cs_account_state &a = cs->account;
    const uint8_t *id = nullptr;
    if (quorvane_tlv_find_fixed(p, len, TAG_DEVICE, 16, &id) != 0) return;
    const uint8_t result = status_of(p, len, TAG_REVOKE_STATUS, REVOKE_DEFAULT);
    a.revoke.fill([&](cs_revoked &r) {
        r.result = result;
        std::memcpy(r.id, id, 16);
    });
    static const uint8_t zero[32] = {};
    if (result == 0 && cs->cfg.store && std::memcmp(a.revoke_key, zero, 32) != 0) {
        // Uses the X25519 key that quorvane_cs_revoke_device stored, not the device id from the
        // frame.
        const int n = quorvane_msgstore_drop_ratchet_device(cs->cfg.store, a.revoke_key);
        n_log(LOG_INFO, "session: revoked device, %d session files dropped", n);
    }
}

// Another own device asks for our history: it goes out sealed to that device's
// key, a chunk at a time as the send ring empties (see cs_account_pump).
void on_history_peer(quorvane_cs *cs, const uint8_t *p, size_t len) {
    const uint8_t *id = nullptr, *x = nullptr, *ed = nullptr;
    quorvane_msgstore *ms = cs->cfg.store;
    if (!ms || quorvane_tlv_find_fixed(p, len, TAG_DEVICE, 16, &id) != 0 || !own_device(cs, p, len, &x, &ed)) return;
    cs_account_state &a = cs->account;
    a.history_peer.fill([&](qv_key32 &k) { std::memcpy(k.b, x, 32); });

    size_t plain_len = 0;
    uint8_t *plain = quorvane_msgstore_export_history(ms, &plain_len);
    if (!plain) return;
    // In 64 bits, the sum cannot wrap. A sealed size above QV_HISTORY_MAX gets no buffer and ends
    // in the warning below.
    const uint64_t total = plain_len + QV_SEAL_OVERHEAD;
    uint8_t *sealed = total <= QV_HISTORY_MAX ? static_cast<uint8_t *>(std::malloc(total)) : nullptr;
    size_t sl = 0;
    if (sealed && quorvane_seal(x, plain, plain_len, sealed, total, &sl) != 0) {
        std::free(sealed);
        sealed = nullptr;
    }
    // The exported plaintext is released here on both paths, before any early return.
    quorvane_msgstore_export_free(plain, plain_len);
    if (!sealed) {
        n_log(LOG_WARNING, "session: history for another own device could not be sealed");
        return;
    }
    // Drop first, then install the new buffer with its counters from zero; pumping sends as many
    // chunks as the ring allows right away.
    drop_history_out(a);  // a newer request replaces a transfer still running
    a.history_out = sealed;
    a.history_out_total = total;
    a.history_out_sent = 0;
    std::memcpy(a.history_out_device, id, 16);
    cs_account_pump(cs);
}

// History chunks count only while this session asked for a history: anyone can
// seal bytes to our device key, and an import would merge them into the store.
void on_history_chunk(quorvane_cs *cs, const uint8_t *p, size_t len) {
    cs_account_state &a = cs->account;
    quorvane_msgstore *ms = cs->cfg.store;
    const uint8_t *data = nullptr;
    size_t dl = 0;
    uint64_t total = 0, offset = 0;
    if (!a.history_requested || !ms || !cs->cfg.keys || !get_u64(p, len, TAG_TOTAL, &total) ||
        !get_u64(p, len, TAG_OFFSET, &offset) || quorvane_tlv_find(p, len, TAG_DATA, &data, &dl) != 0)
        return;
    // Totals outside the range are dropped before any allocation, which caps what a single frame
    // can make this side allocate.
    if (total < QV_HISTORY_MIN || total > QV_HISTORY_MAX) return;
    if (offset == 0 || total != a.history_in_total || !a.history_in) {
        drop_history_in(a);
        a.history_in = static_cast<uint8_t *>(std::malloc(total));
        if (!a.history_in) return;
        a.history_in_total = total;
    }
    // Written as dl > total - got so the sum cannot overflow. For example, with total 1000, got
    // 600 and dl 500, the chunk is refused and the buffer is kept.
    if (offset != a.history_in_got || dl > total - a.history_in_got) return;  // out of order or past the end
    std::memcpy(a.history_in + a.history_in_got, data, dl);
    a.history_in_got += dl;
    if (a.history_in_got < a.history_in_total) return;

    // The opened plaintext is at most the sealed size minus the seal overhead. malloc gets 1 when
    // that is zero, so a zero-size request cannot return null.
    const size_t cap = static_cast<size_t>(total - QV_SEAL_OVERHEAD);
    uint8_t *plain = static_cast<uint8_t *>(std::malloc(cap ? cap : 1));
    size_t pl = 0;
    if (plain && quorvane_open(cs->cfg.keys->device_x25519_priv, a.history_in, total, plain, cap, &pl) == 0) {
        if (quorvane_msgstore_import_history(ms, plain, pl) == 0) {
            a.history_synced = 1;
        } else {
            n_log(LOG_WARNING, "session: received history could not be imported");
        }
        quorvane_cleanse(plain, pl);
    } else {
        n_log(LOG_WARNING, "session: received history did not open");
    }
    std::free(plain);
    drop_history_in(a);
    // Cleared on success and on failure alike, so later chunks are refused until
    // quorvane_cs_request_history is called again.
    a.history_requested = 0;  // the transfer asked for is over, whatever it held
}

// Replaces any earlier list. Each slot TLV of exact wire length is laid out as a 32-byte id, a
// big-endian u64 at 32, another at 40, a flag byte at 48 and a 21-byte header at 49.
void on_backup_slots(quorvane_cs *cs, const uint8_t *p, size_t len) {
    cs->account.backup_slots.clear();
    cs->account.backup_slots.fill([&](auto &l) {
        quorvane_tlv_reader r;
        quorvane_tlv_reader_init(&r, p, len);
        uint8_t tag = 0;
        const uint8_t *v = nullptr;
        size_t vl = 0;
        // Stops at QV_BACKUP_SLOTS entries or at the first TLV that does not read. Other tags and
        // slots of the wrong length are skipped.
        while (l.count < QV_BACKUP_SLOTS && quorvane_tlv_next(&r, &tag, &v, &vl) == 0) {
            if (tag != TAG_BACKUP_SLOT || vl != QV_BACKUP_SLOT_WIRE) continue;
            quorvane_backup_slot &s = l.items[l.count++];
            std::memcpy(s.id, v, 32);
            s.value_a = qv_bytes::get_be64(v + 32);
            s.value_b = qv_bytes::get_be64(v + 40);
            s.flag = v[48] ? 1 : 0;
            std::memcpy(s.header, v + 49, 21);
        }
    });
}

// The answer is given even when no record is present, with has false, so a caller can tell "none
// stored" from "no answer yet".
void on_rk_escrow(quorvane_cs *cs, const uint8_t *p, size_t len) {
    const uint8_t *rec = nullptr;
    cs->account.rk_escrow.clear();
    cs->account.rk_escrow.fill([&](cs_rk_escrow &e) {
        e.has = quorvane_tlv_find_fixed(p, len, TAG_ESCROW, QV_ESCROW_RECORD_LEN, &rec) == 0;
        if (e.has) std::memcpy(e.record, rec, QV_ESCROW_RECORD_LEN);
    });
}

// Records the certified device's id and X25519 key; a caller can pass them to
// quorvane_cs_rk_share.
void on_rk_peer(quorvane_cs *cs, const uint8_t *p, size_t len) {
    const uint8_t *id = nullptr, *x = nullptr, *ed = nullptr;
    if (quorvane_tlv_find_fixed(p, len, TAG_DEVICE, 16, &id) != 0 || !own_device(cs, p, len, &x, &ed)) return;
    cs->account.rk_peer.fill([&](cs_rk_peer &r) {
        std::memcpy(r.id, id, 16);
        std::memcpy(r.key, x, 32);
    });
}

// Nothing is recorded unless the box opens under our device key into exactly 32 bytes. The opened
// value is wiped either way.
void on_rk_delivered(quorvane_cs *cs, const uint8_t *p, size_t len) {
    const uint8_t *box = nullptr, *rec = nullptr;
    if (!cs->cfg.keys || quorvane_tlv_find_fixed(p, len, TAG_RK_SEALED, RK_SEALED_LEN, &box) != 0) return;
    uint8_t value[32 + 1];  // one byte more, so a longer plaintext is told apart
    size_t n = 0;
    const bool ok = quorvane_open(cs->cfg.keys->device_x25519_priv, box, RK_SEALED_LEN, value, sizeof value, &n) == 0 && n == 32;
    if (ok) {
        cs->account.rk_delivered.clear();
        cs->account.rk_delivered.fill([&](cs_rk_delivered &d) {
            std::memcpy(d.value, value, 32);
            d.has = quorvane_tlv_find_fixed(p, len, TAG_ESCROW, QV_ESCROW_RECORD_LEN, &rec) == 0;
            if (d.has) std::memcpy(d.escrow, rec, QV_ESCROW_RECORD_LEN);
        });
    }
    quorvane_cleanse(value, sizeof value);
}

// A text TLV of 1-254 bytes copied NUL-terminated; empty when absent or malformed.
void tlv_text(const uint8_t *p, size_t len, uint8_t tag, char *out, size_t cap) {
    const uint8_t *v = nullptr;
    size_t vl = 0;
    // On a missing tag or a bad length, vl is 0, so out becomes an empty string.
    if (quorvane_tlv_find_bytes(p, len, tag, 1, QV_EMAIL_ADDRESS_MAX, &v, &vl) != 0) vl = 0;
    quorvane_copy_text(out, cap, v, vl);
}

// reset_at_ms is 0 when the answer has no valid reset time.
void on_email_info(quorvane_cs *cs, const uint8_t *p, size_t len) {
    cs->account.email_info.fill([&](quorvane_email_info &e) {
        tlv_text(p, len, TAG_EMAIL, e.address, sizeof e.address);
        tlv_text(p, len, TAG_EMAIL_PENDING, e.pending, sizeof e.pending);
        if (!get_u64(p, len, TAG_RESET_AT, &e.reset_at_ms)) e.reset_at_ms = 0;
    });
}

// A status byte's answer, or its default when the record is missing or malformed.
template <qv_answer<uint8_t> cs_account_state::*slot, uint8_t TAG, uint8_t DEFAULT>
void on_status(quorvane_cs *cs, const uint8_t *p, size_t len) {
    (cs->account.*slot).give(status_of(p, len, TAG, DEFAULT));
}

}  // namespace

/* ---- dispatch ---- */

namespace {

// Receipts from others store the read position as sent.
void on_receipt(quorvane_cs *cs, const uint8_t *p, size_t len) { on_read(cs, p, len, false); }
void on_own_mark(quorvane_cs *cs, const uint8_t *p, size_t len) { on_read(cs, p, len, true); }
// Only sets the flag; the frame body is not read.
void on_push_registered(quorvane_cs *cs, const uint8_t *, size_t) { cs->account.push_registered = 1; }

// Maps each incoming frame type to its handler. The four status answers share on_status, which
// gives each slot its own tag and default; email answers default to EMAIL_DEFAULT, not
// ACCOUNT_DEFAULT.
constexpr cs_frame_handler ACCOUNT_FRAMES[] = {
    {QV_FT_TYPING, on_typing},
    {QV_FT_READ_RECEIPT, on_receipt},
    {QV_FT_READ_MARK_RELAY, on_own_mark},
    {QV_FT_PRESENCE, on_presence},
    {QV_FT_REVOKED, on_revoked},
    {QV_FT_HISTORY_PEER, on_history_peer},
    {QV_FT_HISTORY_DATA, on_history_chunk},
    {QV_FT_PUSH_REGISTERED, on_push_registered},
    {QV_FT_ACCOUNT_DELETED, on_status<&cs_account_state::account_delete, TAG_DELETE_STATUS, ACCOUNT_DEFAULT>},
    {QV_FT_PASSWORD_RESULT, on_status<&cs_account_state::password_change, TAG_PASSWORD_STATUS, ACCOUNT_DEFAULT>},
    {QV_FT_BACKUP_ACK, on_status<&cs_account_state::backup_ack, TAG_BACKUP_STATUS, ACCOUNT_DEFAULT>},
    {QV_FT_EMAIL_ACK, on_status<&cs_account_state::email_ack, TAG_EMAIL_STATUS, EMAIL_DEFAULT>},
    {QV_FT_BACKUP_SLOTS, on_backup_slots},
    {QV_FT_RK_ESCROW, on_rk_escrow},
    {QV_FT_RK_PEER, on_rk_peer},
    {QV_FT_RK_DELIVERED, on_rk_delivered},
    {QV_FT_EMAIL_INFO, on_email_info},
};

}  // namespace

const std::span<const cs_frame_handler> CS_ACCOUNT_FRAMES{ACCOUNT_FRAMES};

// Sends as many chunks as the connection's ring has room for. When the ring is short of room, or
// the session is not signed in, it returns with the transfer kept so a later call resumes at
// history_out_sent. It ends only after the last chunk or a failed send.
void cs_account_pump(quorvane_cs *cs) {
    if (!cs) return;
    cs_account_state &a = cs->account;
    if (!a.history_out) return;
    // the connection's ring holds 64 frames: a 64 MiB history is 256 of them
    while (a.history_out_sent < a.history_out_total) {
        // Leaves QV_HISTORY_SEND_ROOM ring slots free for other frames.
        if (!signed_in(cs) || !cs->cnet || cs->cnet->send_count + QV_HISTORY_SEND_ROOM >= QV_CNET_RING) return;
        const uint64_t n = std::min<uint64_t>(QV_HISTORY_CHUNK, a.history_out_total - a.history_out_sent);
        // One chunk body is created per iteration with nothrow new. A failed allocation returns
        // with the transfer kept, to be retried on the next pump.
        body<CHUNK_FRAME_BODY> *b = new (std::nothrow) body<CHUNK_FRAME_BODY>;
        if (!b) return;
        quorvane_tlv_put(&b->w, TAG_DEVICE, a.history_out_device, 16);
        quorvane_tlv_put_u64(&b->w, TAG_TOTAL, a.history_out_total);
        quorvane_tlv_put_u64(&b->w, TAG_OFFSET, a.history_out_sent);
        // The last chunk is shorter, because n is capped by the bytes left; every chunk carries
        // its offset and the total, as on_history_chunk needs.
        quorvane_tlv_put(&b->w, TAG_DATA, a.history_out + a.history_out_sent, static_cast<size_t>(n));
        const int r = b->send(cs, QV_FT_HISTORY_CHUNK, true);
        delete b;
        if (r != 0) {
            n_log(LOG_WARNING, "session: history transfer to another own device stopped");
            break;
        }
        a.history_out_sent += n;
    }
    // Reached when every byte is sent or a send failed; either way the sealed buffer is wiped and
    // freed.
    drop_history_out(a);
}

// Frees both transfer buffers. Nothing else in the account state is touched.
void cs_account_release(quorvane_cs *cs) {
    if (!cs) return;
    drop_history_in(cs->account);
    drop_history_out(cs->account);
}

/* ---- account requests ---- */

#ifdef QV_ENGINE_TEST_HOOKS
void (*qv_cs_password_auth_probe)() = nullptr;
#endif

// Note the argument order: quorvane_pw_auth takes the password first, then the user. A null or
// empty password gives -1 without deriving anything.
int quorvane_cs_password_auth(const char *user, const char *password, uint8_t out[32]) {
    if (!user || !password || !*password || !out) return -1;
#ifdef QV_ENGINE_TEST_HOOKS
    if (qv_cs_password_auth_probe) qv_cs_password_auth_probe();
#endif
    return quorvane_pw_auth(password, user, out) == 0 ? 0 : -1;
}

// Derives the old and new login values, and an escrow of the identity seed sealed under the new
// password. If any step fails, all three outputs are wiped before -1 is returned.
int quorvane_cs_password_change_values(const char *user, const uint8_t identity_seed[32], const char *old_password,
                                       const char *new_password, uint8_t old_auth[32], uint8_t new_auth[32],
                                       uint8_t escrow[QV_ESCROW_RECORD_LEN]) {
    if (!identity_seed || !escrow) return -1;
    const bool ok = quorvane_cs_password_auth(user, old_password, old_auth) == 0 &&
                    quorvane_cs_password_auth(user, new_password, new_auth) == 0 &&
                    quorvane_escrow_seal_pw(new_password, user, identity_seed, escrow) == 0;
    if (ok) return 0;
    if (old_auth) quorvane_cleanse(old_auth, 32);
    if (new_auth) quorvane_cleanse(new_auth, 32);
    quorvane_cleanse(escrow, QV_ESCROW_RECORD_LEN);
    return -1;
}

int quorvane_cs_delete_account_auth(quorvane_cs *cs, const uint8_t auth[32]) {
    if (!signed_in(cs) || !auth) return -1;
    // Cleared before sending, so a later take reports only the answer to this request.
    cs->account.account_delete.clear();
    return send_auth_only(cs, QV_FT_DELETE_ACCOUNT, auth);
}

int quorvane_cs_delete_account(quorvane_cs *cs, const char *password) {
    auth_value a;
    return signed_in(cs) && make_auth(cs, password, &a) ? quorvane_cs_delete_account_auth(cs, a.v) : -1;
}

int quorvane_cs_change_password_auth(quorvane_cs *cs, const uint8_t old_auth[32], const uint8_t new_auth[32],
                                     const uint8_t escrow[QV_ESCROW_RECORD_LEN]) {
    if (!signed_in(cs) || !old_auth || !new_auth || !escrow) return -1;
    // Cleared before sending, so a later take returns this request's result and not an older one.
    cs->account.password_change.clear();
    body<CHANGE_PASSWORD_BODY> b;
    quorvane_tlv_put(&b.w, TAG_AUTH, old_auth, 32);
    quorvane_tlv_put(&b.w, TAG_NEW_AUTH, new_auth, 32);
    quorvane_tlv_put(&b.w, TAG_ESCROW, escrow, QV_ESCROW_RECORD_LEN);
    return b.send(cs, QV_FT_CHANGE_PASSWORD);
}

int quorvane_cs_change_password(quorvane_cs *cs, const char *old_password, const char *new_password) {
    if (!signed_in(cs) || !cs->cfg.keys) return -1;
    auth_value old_auth, new_auth;
    uint8_t escrow[QV_ESCROW_RECORD_LEN];
    // The auth values are wiped by their destructors; escrow is a plain array, so it is wiped
    // explicitly below.
    const int r = quorvane_cs_password_change_values(cs->cfg.user, cs->cfg.keys->identity_priv, old_password, new_password,
                                                     old_auth.v, new_auth.v, escrow) == 0
                      ? quorvane_cs_change_password_auth(cs, old_auth.v, new_auth.v, escrow)
                      : -1;
    quorvane_cleanse(escrow, sizeof escrow);
    return r;
}

int quorvane_cs_email_get(quorvane_cs *cs) { return send_empty(cs, QV_FT_EMAIL_GET); }

int quorvane_cs_email_set_auth(quorvane_cs *cs, const char *address, const uint8_t auth[32]) {
    if (!signed_in(cs) || !address || !auth) return -1;
    const size_t n = std::strlen(address);
    // The address must be 1 to QV_EMAIL_ADDRESS_MAX bytes, which matches the range tlv_text
    // accepts when reading it back.
    if (n < 1 || n > QV_EMAIL_ADDRESS_MAX) return -1;
    body<2 * QV_TLV_HEAD_LEN + QV_EMAIL_ADDRESS_MAX + 32> b;
    quorvane_tlv_put(&b.w, TAG_EMAIL, address, n);
    quorvane_tlv_put(&b.w, TAG_AUTH, auth, 32);
    return b.send(cs, QV_FT_EMAIL_SET);
}

int quorvane_cs_email_set(quorvane_cs *cs, const char *address, const char *password) {
    auth_value a;
    return signed_in(cs) && address && make_auth(cs, password, &a) ? quorvane_cs_email_set_auth(cs, address, a.v) : -1;
}

int quorvane_cs_email_verify(quorvane_cs *cs, const char *code) {
    // The code must be exactly QV_EMAIL_CODE_LEN characters.
    if (!signed_in(cs) || !code || std::strlen(code) != QV_EMAIL_CODE_LEN) return -1;
    body<QV_TLV_HEAD_LEN + QV_EMAIL_CODE_LEN> b;
    quorvane_tlv_put(&b.w, TAG_EMAIL_CODE, code, QV_EMAIL_CODE_LEN);
    return b.send(cs, QV_FT_EMAIL_VERIFY);
}

int quorvane_cs_email_remove(quorvane_cs *cs, const char *password) { return send_auth_only(cs, QV_FT_EMAIL_REMOVE, password); }
int quorvane_cs_email_remove_auth(quorvane_cs *cs, const uint8_t auth[32]) { return send_auth_only(cs, QV_FT_EMAIL_REMOVE, auth); }
int quorvane_cs_reset_cancel(quorvane_cs *cs) { return send_empty(cs, QV_FT_RESET_CANCEL); }

int quorvane_cs_rk_request(quorvane_cs *cs, int flag) {
    if (!signed_in(cs)) return -1;
    body<QV_TLV_HEAD_LEN + 1> b;
    // A zero flag sends an empty body, not a TLV holding 0.
    if (flag) quorvane_tlv_put_u8(&b.w, TAG_RK_FLAG, 1);
    return b.send(cs, QV_FT_RK_REQUEST);
}

int quorvane_cs_rk_share(quorvane_cs *cs, const uint8_t device_id[16], const uint8_t device_key[32], const uint8_t value[32]) {
    if (!signed_in(cs) || !device_id || !device_key || !value) return -1;
    uint8_t box[RK_SEALED_LEN];
    size_t n = 0;
    // The seal must come out at exactly RK_SEALED_LEN bytes, the only length on_rk_delivered
    // accepts.
    if (quorvane_seal(device_key, value, 32, box, sizeof box, &n) != 0 || n != RK_SEALED_LEN) return -1;
    body<2 * QV_TLV_HEAD_LEN + 16 + RK_SEALED_LEN> b;
    quorvane_tlv_put(&b.w, TAG_DEVICE, device_id, 16);
    quorvane_tlv_put(&b.w, TAG_RK_SEALED, box, n);
    return b.send(cs, QV_FT_RK_SHARE);
}

int quorvane_cs_escrow_rk_set(quorvane_cs *cs, const uint8_t record[82]) {
    if (!signed_in(cs) || !record) return -1;
    body<QV_TLV_HEAD_LEN + QV_ESCROW_RECORD_LEN> b;
    quorvane_tlv_put(&b.w, TAG_ESCROW, record, QV_ESCROW_RECORD_LEN);
    return b.send(cs, QV_FT_ESCROW_RK_SET);
}

int quorvane_cs_backup_set(quorvane_cs *cs, const uint8_t id[16], const uint8_t header[21]) {
    if (!signed_in(cs) || !id || !header) return -1;
    body<2 * QV_TLV_HEAD_LEN + 16 + 21> b;
    quorvane_tlv_put(&b.w, TAG_BLOB, id, 16);
    quorvane_tlv_put(&b.w, TAG_BACKUP_HEADER, header, 21);
    return b.send(cs, QV_FT_BACKUP_SET);
}

int quorvane_cs_backup_list(quorvane_cs *cs) { return send_empty(cs, QV_FT_BACKUP_LIST); }
int quorvane_cs_backup_delete(quorvane_cs *cs) { return send_empty(cs, QV_FT_BACKUP_DELETE); }
int quorvane_cs_send_key_request(quorvane_cs *cs, const uint8_t conv_id[16]) { return send_conv(cs, QV_FT_KEY_REQUEST, conv_id); }
int quorvane_cs_key_requests_get(quorvane_cs *cs) { return send_empty(cs, QV_FT_KEY_REQUESTS_GET); }

int quorvane_cs_request_history(quorvane_cs *cs) {
    if (!signed_in(cs)) return -1;
    cs_account_state &a = cs->account;
    // The synced flag and any partial input are reset before sending. history_requested is set
    // only after the send succeeds, so chunks count only for a request that went out.
    a.history_synced = 0;
    drop_history_in(a);
    if (send_frame(cs, QV_FT_HISTORY_REQUEST, nullptr, 0) != 0) return -1;
    a.history_requested = 1;
    return 0;
}

/* ---- presence, typing, read state, devices, push ---- */

int quorvane_cs_send_typing(quorvane_cs *cs, const uint8_t conv_id[16]) { return send_conv(cs, QV_FT_TYPING, conv_id); }

int quorvane_cs_send_read_receipt(quorvane_cs *cs, const uint8_t conv_id[16], uint64_t position) {
    return send_conv_position(cs, QV_FT_READ_RECEIPT, conv_id, position);
}

int quorvane_cs_send_read_mark(quorvane_cs *cs, const uint8_t conv_id[16], uint64_t position) {
    return quorvane_cs_send_read_mark_at(cs, conv_id, position, nullptr, 0);
}

int quorvane_cs_send_read_mark_at(quorvane_cs *cs, const uint8_t conv_id[16], uint64_t position, const uint8_t *author,
                                  uint64_t counter) {
    // Without an author, a plain mark is sent. Position 0 is rejected on both paths.
    if (!author) return position == 0 ? -1 : send_conv_position(cs, QV_FT_READ_MARK, conv_id, position);
    if (!signed_in(cs) || !conv_id || position == 0) return -1;
    uint8_t ref[QV_MARK_MSG_LEN];
    // Builds the same 16-byte author plus big-endian counter reference that on_read uses to look
    // up its own copy of the message.
    std::memcpy(ref, author, 16);
    qv_bytes::put_be64(ref + 16, counter);
    body<3 * QV_TLV_HEAD_LEN + 16 + 8 + QV_MARK_MSG_LEN> b;
    quorvane_tlv_put(&b.w, TAG_CONV, conv_id, 16);
    quorvane_tlv_put_u64(&b.w, TAG_POSITION, position);
    quorvane_tlv_put(&b.w, TAG_MARK_MSG, ref, sizeof ref);
    return b.send(cs, QV_FT_READ_MARK);
}

int quorvane_cs_set_presence_public(quorvane_cs *cs, int on) {
    if (!signed_in(cs)) return -1;
    body<QV_TLV_HEAD_LEN + 1> b;
    quorvane_tlv_put_u8(&b.w, TAG_ONLINE, on ? 1 : 0);
    return b.send(cs, QV_FT_PRESENCE_PUBLIC);
}

// The device id is derived from both public keys. The X25519 key is kept so on_revoked can drop
// that device's sessions once the server confirms; the old answer is cleared first.
int quorvane_cs_revoke_device(quorvane_cs *cs, const uint8_t dev_x[32], const uint8_t dev_ed[32], int superseded) {
    if (!signed_in(cs) || !dev_x || !dev_ed) return -1;
    uint8_t id[16];
    if (quorvane_device_id(dev_x, dev_ed, id) != 0) return -1;
    cs_account_state &a = cs->account;
    a.revoke.clear();
    std::memcpy(a.revoke_key, dev_x, 32);
    body<2 * QV_TLV_HEAD_LEN + 16 + 1> b;
    quorvane_tlv_put(&b.w, TAG_DEVICE, id, 16);
    const uint8_t one = 1;
    // The superseded TLV is sent only when the flag is nonzero.
    if (superseded) quorvane_tlv_put(&b.w, TAG_SUPERSEDED, &one, 1);
    return b.send(cs, QV_FT_REVOKE);
}

// A null token is sent as an empty TLV. push_registered stays 0 until the QV_FT_PUSH_REGISTERED
// answer arrives.
int quorvane_cs_register_push(quorvane_cs *cs, const char *token) {
    const size_t len = token ? std::strlen(token) : 0;
    if (!signed_in(cs) || len > QV_PUSH_TOKEN_MAX) return -1;
    cs->account.push_registered = 0;
    body<QV_TLV_HEAD_LEN + QV_PUSH_TOKEN_MAX> b;
    quorvane_tlv_put(&b.w, TAG_PUSH_TOKEN, token, len);
    return b.send(cs, QV_FT_PUSH_REGISTER);
}

/* ---- getters ---- */

int quorvane_cs_get_typing(const quorvane_cs *cs, uint8_t conv_id[16], uint64_t *time_ms) {
    // Returns 0 until a typing notice has arrived; each output is written only when it is
    // non-null.
    if (!cs || !cs->account.has_typing) return 0;
    if (conv_id) std::memcpy(conv_id, cs->account.typing_conv, 16);
    if (time_ms) *time_ms = cs->account.typing_ms;
    return 1;
}

// Copies at most max entries in table order, skipping null output arrays, and returns how many
// entries were covered.
size_t quorvane_cs_presence_copy(const quorvane_cs *cs, uint8_t (*user_ids)[16], uint8_t *online, size_t max) {
    if (!cs) return 0;
    const size_t n = std::min(max, cs->account.presence_count);
    for (size_t i = 0; i < n; i++) {
        if (user_ids) std::memcpy(user_ids[i], cs->account.presence[i].user_id, 16);
        if (online) online[i] = cs->account.presence[i].online;
    }
    return n;
}

// Returns 0 for a user the presence table does not hold.
uint64_t quorvane_cs_last_seen(const quorvane_cs *cs, const uint8_t user_id[16]) {
    if (!cs || !user_id) return 0;
    for (size_t i = 0; i < cs->account.presence_count; i++)
        if (std::memcmp(cs->account.presence[i].user_id, user_id, 16) == 0) return cs->account.presence[i].last_seen;
    return 0;
}

int quorvane_cs_push_registered(const quorvane_cs *cs) { return cs && cs->account.push_registered ? 1 : 0; }

int quorvane_cs_take_revoke(quorvane_cs *cs, uint8_t *result) {
    cs_revoked r{};
    // Returns 1 only when an answer was waiting, and takes it.
    if (!cs || !cs->account.revoke.take(&r)) return 0;
    if (result) *result = r.result;
    return 1;
}
int quorvane_cs_take_account_delete(quorvane_cs *cs, uint8_t *result) { return cs ? cs->account.account_delete.take(result) : 0; }
int quorvane_cs_take_password_change(quorvane_cs *cs, uint8_t *result) { return cs ? cs->account.password_change.take(result) : 0; }
// These two take nothing and return 0 when result is null; the two above accept a null result.
int quorvane_cs_take_email_ack(quorvane_cs *cs, uint8_t *result) { return cs && result ? cs->account.email_ack.take(result) : 0; }
int quorvane_cs_take_backup_ack(quorvane_cs *cs, uint8_t *result) { return cs && result ? cs->account.backup_ack.take(result) : 0; }

int quorvane_cs_take_email_info(quorvane_cs *cs, quorvane_email_info *out) {
    return cs && out ? cs->account.email_info.take(out) : 0;
}

int quorvane_cs_take_rk_escrow(quorvane_cs *cs, uint8_t out[82], int *has) {
    cs_rk_escrow e{};
    // The answer is taken through take_wiped, and the local copy is wiped before return.
    if (!cs || !cs->account.rk_escrow.take_wiped(&e)) return 0;
    if (has) *has = e.has;
    if (e.has && out) std::memcpy(out, e.record, QV_ESCROW_RECORD_LEN);
    quorvane_cleanse(&e, sizeof e);
    return 1;
}

int quorvane_cs_take_rk_peer(quorvane_cs *cs, uint8_t device_id[16], uint8_t device_key[32]) {
    cs_rk_peer r{};
    if (!cs || !cs->account.rk_peer.take(&r)) return 0;
    if (device_id) std::memcpy(device_id, r.id, 16);
    if (device_key) std::memcpy(device_key, r.key, 32);
    return 1;
}

int quorvane_cs_take_rk_delivered(quorvane_cs *cs, uint8_t value[32], uint8_t escrow[82], int *has) {
    cs_rk_delivered d{};
    // Taken the same way; the local copy holding the delivered value is wiped after copying out.
    if (!cs || !cs->account.rk_delivered.take_wiped(&d)) return 0;
    if (value) std::memcpy(value, d.value, 32);
    if (has) *has = d.has;
    if (d.has && escrow) std::memcpy(escrow, d.escrow, QV_ESCROW_RECORD_LEN);
    quorvane_cleanse(&d, sizeof d);
    return 1;
}

int quorvane_cs_take_backup_slots(quorvane_cs *cs, quorvane_backup_slot *dst, size_t n, size_t *count) {
    // Takes with a null target and then reads the list where it is stored.
    if (!cs || !cs->account.backup_slots.take(nullptr)) return 0;
    const auto &l = cs->account.backup_slots.value;
    // Copies at most n slots; with a null dst nothing is copied. *count reports how many were
    // copied, which may be fewer than the list holds.
    const size_t k = dst ? std::min(n, l.count) : 0;
    if (k) std::memcpy(dst, l.items, k * sizeof *dst);
    if (count) *count = k;
    return 1;
}

int quorvane_cs_take_history_peer(quorvane_cs *cs, uint8_t key[32]) {
    qv_key32 k{};
    if (!cs || !cs->account.history_peer.take(&k)) return 0;
    if (key) std::memcpy(key, k.b, 32);
    return 1;
}

// Set only when a requested history opened and imported; quorvane_cs_request_history clears it.
int quorvane_cs_history_synced(const quorvane_cs *cs) { return cs && cs->account.history_synced ? 1 : 0; }
