/*
 * Runs one client session with the server. quorvane_cs_pump connects, sends HELLO once, and hands
 * each received frame to the handler for the current state. The first handler checks the two pins
 * and then sends the request of the mode the configuration picked. Its answer moves the session on
 * to the signed-in exchange or to a final state. Handlers read TLV fields through the find_*
 * helpers and answer with a payload that wipes itself, sent through queue_frame, which wipes the
 * encoded bytes. The pump also ends a session whose server stays silent past its bounds, and sends
 * a ping after an idle spell.
 */
#include "client_session.h"

#include "client_pin.h"
#include "engine_clock.h"
#include "n_log.h"
#include "quorvane_crypto.h"
#include "quorvane_escrow.h"
#include "quorvane_keyfile.h"
#include "quorvane_x3dh.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

// The %u is whole seconds; the pump fills it with QV_CS_CONNECT_TIMEOUT_MS / 1000, which is 15.
constexpr const char *DETAIL_SILENT = "no answer from the server within %u s (wrong address, or the network blocks the port)";
// The %u is the answer bound rounded up to seconds, so the default 45000 ms prints as 45.
constexpr const char *DETAIL_STOPPED = "the server stopped answering (nothing for %u s)";

// The states that still wait on something: 0 to 4, plus ESCROW_SENT, RECOVERING and PREAUTH_SENT.
// Every other state ends both the pump and the dispatch loop.
bool active(uint32_t state) {
    return state <= QV_CS_SIGNED_IN || state == QV_CS_ESCROW_SENT || state == QV_CS_RECOVERING ||
           state == QV_CS_PREAUTH_SENT;
}

// Returns void, so the handlers can write "return set_state(...)" to leave on a failure.
void set_state(quorvane_cs *cs, uint32_t state) { cs->state = state; }

// A request payload, wiped when it goes out of scope whatever it held.
struct payload : quorvane_wiped_tlv<QV_CS_FRAME_BUF - QV_FRAME_HEADER_LEN> {
    // The payload's capacity is QV_CS_FRAME_BUF minus the header, so a finished payload plus its
    // header fits send_frame's 8192-byte buffer. If finish fails, nothing is sent.
    int send(quorvane_cs *cs, uint8_t type) {
        size_t len = 0;
        if (finish(&len) != 0) return -1;
        return send_frame(cs, type, buf, len);
    }
};

// Accepts the frame only when the length in its header fits in the bytes after the header. A
// 100-byte frame whose header claims 120 is rejected. Bytes beyond the claimed length are ignored.
int frame_payload(const uint8_t *frame, size_t len, const uint8_t **p, size_t *plen) {
    quorvane_frame_header h{};
    if (!frame || quorvane_frame_parse_header(frame, len, &h) != 0 || len - QV_FRAME_HEADER_LEN < h.length) return -1;
    *p = frame + QV_FRAME_HEADER_LEN;
    *plen = h.length;
    return 0;
}

// Gives -1 for a header that does not parse; each caller compares the result with an expected type
// and treats a mismatch as failure.
int frame_type(const uint8_t *frame, size_t len) {
    quorvane_frame_header h{};
    if (quorvane_frame_parse_header(frame, len, &h) != 0) return -1;
    return h.type;
}

// Needs the device keys; without them it returns -1 and the caller marks the session failed. The
// identity private key leaves only inside the escrow record, which is sealed under the password
// and user. The server receives the public keys, the certificate, the auth value and, if set, the
// 10 extra bytes.
int send_register(quorvane_cs *cs) {
    const quorvane_device_keys *k = cs->cfg.keys;
    if (!k) return -1;
    uint8_t escrow[QV_ESCROW_LEN];
    if (quorvane_escrow_seal_pw(cs->cfg.password, cs->cfg.user, k->identity_priv, escrow) != 0) return -1;
    payload p;
    quorvane_tlv_put(&p.w, QV_TAG_USER, cs->cfg.user, std::strlen(cs->cfg.user));
    quorvane_tlv_put(&p.w, QV_TAG_AUTH, cs->auth, 32);
    quorvane_tlv_put(&p.w, QV_TAG_IDENTITY, k->identity_pub, 32);
    quorvane_tlv_put(&p.w, QV_TAG_DEV_X25519, k->device_x25519_pub, 32);
    quorvane_tlv_put(&p.w, QV_TAG_DEV_ED25519, k->device_ed25519_pub, 32);
    quorvane_tlv_put(&p.w, QV_TAG_CERT, k->device_cert, 64);
    quorvane_tlv_put(&p.w, QV_TAG_ESCROW, escrow, sizeof escrow);
    if (cs->cfg.register_extra) quorvane_tlv_put(&p.w, QV_TAG_REG_EXTRA, cs->cfg.register_extra, QV_CS_REG_EXTRA_LEN);
    // Wipes the stack copy of the sealed record before sending; the payload wipes its own buffer
    // when p leaves scope.
    quorvane_cleanse(escrow, sizeof escrow);
    return p.send(cs, QV_FT_REGISTER);
}

// cfg.user holds either an address or a user name, depending on the kind. Address: 1 to 254 bytes.
// User: 1 to 32 bytes. Code: a user name plus a code of exactly 6 characters. An unknown kind or a
// bad length returns -1, which the caller turns into FAILED.
int send_preauth(quorvane_cs *cs) {
    const char *user = cs->cfg.user;
    size_t ulen = std::strlen(user);
    payload p;
    switch (cs->cfg.preauth_kind) {
    case QV_CS_PREAUTH_ADDRESS:
        if (ulen < 1 || ulen > QV_CS_ADDRESS_MAX) return -1;
        quorvane_tlv_put(&p.w, QV_TAG_ADDRESS, user, ulen);
        return p.send(cs, QV_FT_PREAUTH_EMAIL);
    case QV_CS_PREAUTH_USER:
        if (ulen < 1 || ulen > QV_CS_USER_MAX) return -1;
        quorvane_tlv_put(&p.w, QV_TAG_USER, user, ulen);
        return p.send(cs, QV_FT_PREAUTH_USER);
    case QV_CS_PREAUTH_CODE:
        if (ulen < 1 || ulen > QV_CS_USER_MAX || !cs->cfg.code || std::strlen(cs->cfg.code) != QV_CS_CODE_LEN) return -1;
        quorvane_tlv_put(&p.w, QV_TAG_USER, user, ulen);
        quorvane_tlv_put(&p.w, QV_TAG_CODE, cs->cfg.code, QV_CS_CODE_LEN);
        return p.send(cs, QV_FT_PREAUTH_CODE);
    default: return -1;
    }
}

// Both pins must hold before the mode's first request leaves: the static key
// of SERVER_HELLO, then the public key of the certificate this TLS session
// ended with. A relay that forwards SERVER_HELLO cannot also show the
// server's TLS key.
int check_pins(quorvane_cs *cs) {
    // A result of 2 means the pinned key changed. That case returns before the TLS digest is read,
    // so a changed static key stops the check first. With pin_path "srv.pin", the TLS pin lives at
    // "srv.pin.tls".
    int r = quorvane_pin_check(cs->cfg.pin_path, cs->server_key);
    if (r == 2) return 2;
    if (r < 0) return -1;
    uint8_t tls_key[32];
    if (quorvane_cnet_peer_key_digest(cs->cnet, tls_key) != 0) return -1;
    std::string tls_pin = std::string(cs->cfg.pin_path) + QV_CS_PIN_TLS_SUFFIX;
    r = quorvane_pin_check(tls_pin.c_str(), tls_key);
    return r == 2 ? 2 : r < 0 ? -1 : 0;
}

// The first frame must be SERVER_HELLO with a 32-byte key; anything else fails the session. The
// key is stored before the pins are checked. A session that ends in KEY_CHANGED (8) or FAILED (9)
// therefore still lets quorvane_cs_server_key return the offered key, since both states are at
// least 2.
void handle_server_hello(quorvane_cs *cs, const uint8_t *frame, size_t len) {
    const uint8_t *key = nullptr;
    if (frame_type(frame, len) != QV_FT_SERVER_HELLO || find_fixed(frame, len, QV_TAG_SERVER_KEY, 32, &key) != 0)
        return set_state(cs, QV_CS_FAILED);
    std::memcpy(cs->server_key, key, 32);
    cs->server_key_known = 1;
    int pin = check_pins(cs);
    if (pin == 2) {
        n_log(LOG_ERR, "session: the server's key changed");
        return set_state(cs, QV_CS_KEY_CHANGED);
    }
    if (pin < 0) return set_state(cs, QV_CS_FAILED);

    const char *user = cs->cfg.user;
    // The mode is chosen in this order: pre-auth, recover, escrow fetch, register, then sign-in.
    // Each branch sets the waiting state on which cs_dispatch_queued routes the next frame.
    if (cs->cfg.preauth_kind) {
        set_state(cs, send_preauth(cs) == 0 ? QV_CS_PREAUTH_SENT : QV_CS_FAILED);
    } else if (cs->cfg.recover) {
        payload p;
        quorvane_tlv_put(&p.w, QV_TAG_USER, user, std::strlen(user));
        set_state(cs, p.send(cs, QV_FT_RECOVER) == 0 ? QV_CS_RECOVERING : QV_CS_FAILED);
    } else if (cs->cfg.escrow_fetch) {
        payload p;
        quorvane_tlv_put(&p.w, QV_TAG_USER, user, std::strlen(user));
        quorvane_tlv_put(&p.w, QV_TAG_AUTH, cs->auth, 32);
        set_state(cs, p.send(cs, QV_FT_ESCROW_GET) == 0 ? QV_CS_ESCROW_SENT : QV_CS_FAILED);
    } else if (cs->cfg.do_register) {
        set_state(cs, send_register(cs) == 0 ? QV_CS_REGISTERING : QV_CS_FAILED);
    } else {
        payload p;
        quorvane_tlv_put(&p.w, QV_TAG_USER, user, std::strlen(user));
        set_state(cs, p.send(cs, QV_FT_LOGIN) == 0 ? QV_CS_SIGNING_IN : QV_CS_FAILED);
    }
}

// Status 0 and status 3 both count as registered. Any other status is kept in fail_reason with
// state REGISTER_REFUSED.
void handle_register_answer(quorvane_cs *cs, const uint8_t *frame, size_t len) {
    uint8_t status = 0;
    if (frame_type(frame, len) != QV_FT_REGISTERED || find_u8(frame, len, QV_TAG_REG_STATUS, &status) != 0)
        return set_state(cs, QV_CS_FAILED);
    if (status == 0 || status == 3) return set_state(cs, QV_CS_REGISTERED);
    cs->fail_reason = status;
    set_state(cs, QV_CS_REGISTER_REFUSED);
}

// Logs the first 4 of the 16 device-id bytes, 8 hex digits. If the stored self profile cannot be
// read or has an empty name, the user name becomes the display name and the about text that was
// read is kept.
void welcome(quorvane_cs *cs) {
    if (cs->cfg.keys) {
        uint8_t id[16];
        if (quorvane_device_id(cs->cfg.keys->device_x25519_pub, cs->cfg.keys->device_ed25519_pub, id) == 0)
            n_log(LOG_INFO, "session: signed in as device %02x%02x%02x%02x", id[0], id[1], id[2], id[3]);
    }
    quorvane_msgstore *ms = cs->cfg.store;
    quorvane_msgstore_syncs_lost(ms);  // a new connection: no earlier stream ends on it
    if (ms && cs->cfg.user[0]) {
        char name[65] = {0}, about[129] = {0};
        if (quorvane_msgstore_get_self_profile(ms, name, sizeof name, about, sizeof about) != 0 || !name[0]) {
            if (quorvane_msgstore_set_self_profile(ms, cs->cfg.user, about) != 0)
                n_log(LOG_ERR, "session: could not set the own display name");
        }
    }
    cs_transfer_signed_in(cs);
}

// On CHALLENGE, signs the login message over the nonce, the server key and the user with the
// device Ed25519 key, then sends auth and the signature. The state stays SIGNING_IN while it waits
// for WELCOME or REFUSED.
void handle_login(quorvane_cs *cs, const uint8_t *frame, size_t len) {
    switch (frame_type(frame, len)) {
    case QV_FT_CHALLENGE: {
        const uint8_t *nonce = nullptr;
        if (!cs->cfg.keys || find_fixed(frame, len, QV_TAG_NONCE, 32, &nonce) != 0) return set_state(cs, QV_CS_FAILED);
        uint8_t msg[64 + QV_CS_USER_MAX + 64];
        std::vector<uint8_t> big;
        uint8_t *m = msg;
        size_t cap = sizeof msg;
        // The stack buffer is 64 + 32 + 64 = 160 bytes. A user name longer than 32 bytes gets a
        // heap buffer of 64 plus its length instead. A result of 0 from quorvane_login_message is
        // treated as failure.
        if (std::strlen(cs->cfg.user) > QV_CS_USER_MAX) {
            big.resize(64 + std::strlen(cs->cfg.user));
            m = big.data();
            cap = big.size();
        }
        size_t mlen = quorvane_login_message(nonce, cs->server_key, cs->cfg.user, m, cap);
        uint8_t sig[64];
        if (mlen == 0 || quorvane_ed25519_sign(cs->cfg.keys->device_ed25519_priv, m, mlen, sig) != 0)
            return set_state(cs, QV_CS_FAILED);
        payload p;
        quorvane_tlv_put(&p.w, QV_TAG_AUTH, cs->auth, 32);
        quorvane_tlv_put(&p.w, QV_TAG_SIGNATURE, sig, sizeof sig);
        if (p.send(cs, QV_FT_LOGIN_PROOF) != 0) set_state(cs, QV_CS_FAILED);
        return;
    }
    // WELCOME must carry a 16-byte user id and a role byte, or the session fails. The state is set
    // to SIGNED_IN before welcome runs.
    case QV_FT_WELCOME: {
        const uint8_t *uid = nullptr;
        uint8_t role = 0;
        if (find_fixed(frame, len, QV_TAG_USER_ID, 16, &uid) != 0 || find_u8(frame, len, QV_TAG_ROLE, &role) != 0)
            return set_state(cs, QV_CS_FAILED);
        std::memcpy(cs->user_id, uid, 16);
        cs->role = role;
        set_state(cs, QV_CS_SIGNED_IN);
        welcome(cs);
        return;
    }
    // A REFUSED frame without a reason byte counts as a malformed answer (FAILED), not as
    // LOGIN_REFUSED.
    case QV_FT_REFUSED: {
        uint8_t reason = 0;
        if (find_u8(frame, len, QV_TAG_REFUSAL, &reason) != 0) return set_state(cs, QV_CS_FAILED);
        cs->fail_reason = reason;
        return set_state(cs, QV_CS_LOGIN_REFUSED);
    }
    default: set_state(cs, QV_CS_FAILED);
    }
}

// A nonzero server status goes to fail_reason with state ESCROW_REFUSED. With status 0, the record
// is opened with the password, user and identity key, and the seed moves into the escrow_seed
// slot. The local copy is wiped whether or not the record opened.
void handle_escrow(quorvane_cs *cs, const uint8_t *frame, size_t len) {
    uint8_t status = 0;
    if (frame_type(frame, len) != QV_FT_ESCROW || find_u8(frame, len, QV_TAG_ESCROW_STATUS, &status) != 0)
        return set_state(cs, QV_CS_FAILED);
    if (status != 0) {
        cs->fail_reason = status;
        return set_state(cs, QV_CS_ESCROW_REFUSED);
    }
    const uint8_t *ident = nullptr, *rec = nullptr;
    if (find_fixed(frame, len, QV_TAG_IDENTITY, 32, &ident) != 0 || find_fixed(frame, len, QV_TAG_ESCROW, QV_ESCROW_LEN, &rec) != 0)
        return set_state(cs, QV_CS_FAILED);
    qv_key32 seed;
    const bool opened = quorvane_escrow_open_pw(cs->cfg.password, cs->cfg.user, ident, rec, QV_ESCROW_LEN, seed.b) == 0;
    if (opened) cs->escrow_seed.give(seed);
    quorvane_cleanse(&seed, sizeof seed);
    if (!opened) {
        // The value 255 lets a caller tell a record that would not open apart from a status the
        // server sent.
        cs->fail_reason = QV_CS_REASON_ESCROW;
        return set_state(cs, QV_CS_ESCROW_REFUSED);
    }
    set_state(cs, QV_CS_ESCROW_READY);
}

// Steps 1-4 of answering the recovery challenge; false leaves nothing behind.
bool recovery_proof(quorvane_cs *cs, const uint8_t *ident, const uint8_t *rec, const uint8_t *nonce,
                    uint8_t new_rec[QV_ESCROW_LEN], uint8_t sig[64]) {
    // The steps run in order and stop at the first failure: open the record with the recovery key,
    // check that the seed's public key equals the identity sent, reseal the seed under the
    // password, then sign. The seed buffer is wiped on every path.
    uint8_t seed[32], pub[32];
    bool ok = quorvane_escrow_open_rk(cs->cfg.recovery_key, cs->cfg.user, ident, rec, QV_ESCROW_LEN, seed) == 0 &&
              quorvane_ed25519_pub_from_seed(seed, pub) == 0 && quorvane_ct_eq(pub, ident, 32) &&
              quorvane_escrow_seal_pw(cs->cfg.password, cs->cfg.user, seed, new_rec) == 0 &&
              quorvane_recover_sign(seed, nonce, cs->server_key, cs->cfg.user, cs->auth, new_rec, sig) == 0;
    quorvane_cleanse(seed, sizeof seed);
    return ok;
}

// CHALLENGE and DONE both carry a status, and a nonzero one on either ends in RECOVER_REFUSED.
// After answering a challenge with RECOVER_SET, the state stays RECOVERING until DONE arrives.
void handle_recover(quorvane_cs *cs, const uint8_t *frame, size_t len) {
    int type = frame_type(frame, len);
    uint8_t status = 0;
    if ((type != QV_FT_RECOVER_CHALLENGE && type != QV_FT_RECOVER_DONE) ||
        find_u8(frame, len, QV_TAG_RECOVER_STATUS, &status) != 0)
        return set_state(cs, QV_CS_FAILED);
    if (status != 0) {
        cs->fail_reason = status;
        return set_state(cs, QV_CS_RECOVER_REFUSED);
    }
    if (type == QV_FT_RECOVER_DONE) return set_state(cs, QV_CS_RECOVERED);
    const uint8_t *ident = nullptr, *rec = nullptr, *nonce = nullptr;
    if (find_fixed(frame, len, QV_TAG_IDENTITY, 32, &ident) != 0 || find_fixed(frame, len, QV_TAG_ESCROW, QV_ESCROW_LEN, &rec) != 0 ||
        find_fixed(frame, len, QV_TAG_NONCE, 32, &nonce) != 0)
        return set_state(cs, QV_CS_FAILED);
    uint8_t new_rec[QV_ESCROW_LEN], sig[64];
    if (!recovery_proof(cs, ident, rec, nonce, new_rec, sig)) {
        cs->fail_reason = QV_CS_REASON_ESCROW;
        return set_state(cs, QV_CS_RECOVER_REFUSED);
    }
    payload p;
    // The new auth value is cs->auth, which the pump took from the config or derived from the
    // password before connecting.
    quorvane_tlv_put(&p.w, QV_TAG_NEW_AUTH, cs->auth, 32);
    quorvane_tlv_put(&p.w, QV_TAG_ESCROW, new_rec, sizeof new_rec);
    quorvane_tlv_put(&p.w, QV_TAG_CERT, sig, sizeof sig);
    quorvane_cleanse(new_rec, sizeof new_rec);
    if (p.send(cs, QV_FT_RECOVER_SET) != 0) set_state(cs, QV_CS_FAILED);
}

// The slot is cleared first, so a malformed frame leaves no stale answer before the session fails.
void handle_preauth(quorvane_cs *cs, const uint8_t *frame, size_t len) {
    cs->preauth.clear();
    quorvane_cs_preauth_info &info = cs->preauth.value;
    int type = frame_type(frame, len);
    if (type == QV_FT_PREAUTH_TEXT) {
        const uint8_t *text = nullptr;
        size_t tlen = 0;
        // Text of 1 to 32 bytes fits text[33] together with its terminator.
        if (find_bytes(frame, len, QV_TAG_USER, 1, QV_CS_USER_MAX, &text, &tlen) != 0) return set_state(cs, QV_CS_FAILED);
        std::memcpy(info.text, text, tlen);
        info.text[tlen] = 0;
    } else if (type == QV_FT_EMAIL_ACK || type == QV_FT_PREAUTH_CODE_STATUS) {
        if (find_u8(frame, len, QV_TAG_PREAUTH_STATUS, &info.status) != 0) return set_state(cs, QV_CS_FAILED);
        const uint8_t *extra = nullptr;
        // The 10 extra bytes are optional. Bytes 0 to 7 go to extra8 and bytes 8 and 9 go to
        // extra2. The u64 value is optional too.
        if (find_fixed(frame, len, QV_TAG_REG_EXTRA, QV_CS_REG_EXTRA_LEN, &extra) == 0) {
            std::memcpy(info.extra8, extra, 8);
            std::memcpy(info.extra2, extra + 8, 2);
            info.has_extra = 1;
        }
        uint64_t v = 0;
        if (find_u64(frame, len, QV_TAG_PREAUTH_VALUE, &v) == 0) info.value = v;
    } else {
        return set_state(cs, QV_CS_FAILED);
    }
    cs->preauth.ready = 1;
    set_state(cs, QV_CS_PREAUTH_READY);
}

// Handles frames for as long as the state waits and one is queued. A handler may change the state,
// so the next frame goes to the handler of the new state. A final state stops the loop and leaves
// later frames unread. NEW has no handler, so a frame in that state fails the session.
void cs_dispatch_queued(quorvane_cs *cs) {
    const uint8_t *frame = nullptr;
    size_t len = 0;
    while (active(cs->state) && quorvane_cnet_recv(cs->cnet, &frame, &len) == 1) {
        switch (cs->state) {
        case QV_CS_CONNECTING: handle_server_hello(cs, frame, len); break;
        case QV_CS_REGISTERING: handle_register_answer(cs, frame, len); break;
        case QV_CS_SIGNING_IN: handle_login(cs, frame, len); break;
        case QV_CS_SIGNED_IN: handle_authed_frame(cs, frame, len); break;
        case QV_CS_ESCROW_SENT: handle_escrow(cs, frame, len); break;
        case QV_CS_RECOVERING: handle_recover(cs, frame, len); break;
        case QV_CS_PREAUTH_SENT: handle_preauth(cs, frame, len); break;
        default: set_state(cs, QV_CS_FAILED);
        }
    }
    // A value above 17 names no state, so it is turned into FAILED.
    if (cs->state > QV_CS_PREAUTH_READY) set_state(cs, QV_CS_FAILED);
}

// Copies at most 159 characters; null gives an empty detail.
void set_detail(quorvane_cs *cs, const char *text) { std::snprintf(cs->detail, sizeof cs->detail, "%s", text ? text : ""); }

// The ping's send result is discarded.
void keep_alive(quorvane_cs *cs) {
    if (quorvane_cs_should_ping(cs->last_send_ms, quorvane_engine_now_ms())) (void)send_frame(cs, QV_FT_PING, nullptr, 0);
}

// An answer the server owes: the mode's request of the handshake is out, or,
// signed in, a sealed send waits for its acknowledgement, prekeys were asked
// for, or a transfer step waits for the server's next word. The ping owes
// nothing; the server does not answer it.
bool answer_owed(const quorvane_cs *cs) {
    // While an upload is accepted and its end is not yet sent, no answer is owed. Any frames it
    // still has queued are timed by the send-count check in silence_ms.
    switch (cs->state) {
    case QV_CS_REGISTERING:
    case QV_CS_SIGNING_IN:
    case QV_CS_ESCROW_SENT:
    case QV_CS_RECOVERING:
    case QV_CS_PREAUTH_SENT: return true;
    case QV_CS_SIGNED_IN: break;
    default: return false;
    }
    const cs_blob_state &b = cs->transfer.blob;
    const bool blob_waits = b.mode != 0 && !b.finished &&
                            (b.mode == QV_BLOB_UPLOAD ? (b.begin_sent && !b.accepted) || b.end_sent : b.in_flight);
    return cs->authed.pending.count > 0 || cs->authed.prekeys_in_flight > 0 || blob_waits ||
           cs->transfer.emoji.page_in_flight;
}

// Time since the server last showed life for what we wait on: an owed answer
// is heard by bytes coming in, and queued frames by bytes going out (a slow
// link still drains them; a frozen server takes none once its buffers fill).
// Starts of waiting count as life, so a wait is measured from its own start.
uint64_t silence_ms(quorvane_cs *cs, uint64_t now) {
    const quorvane_cnet *c = cs->cnet;
    if (c->bytes_read != cs->seen_read) {
        cs->seen_read = c->bytes_read;
        cs->last_read_ms = now;
    }
    if (c->bytes_written != cs->seen_written) {
        cs->seen_written = c->bytes_written;
        cs->last_write_ms = now;
    }
    uint64_t silent = 0;
    if (!answer_owed(cs)) {
        cs->owed_since_ms = 0;
    } else {
        if (!cs->owed_since_ms) cs->owed_since_ms = now;
        silent = now - std::max(cs->owed_since_ms, cs->last_read_ms);
    }
    if (!c->send_count) {
        cs->queued_since_ms = 0;
    } else {
        if (!cs->queued_since_ms) cs->queued_since_ms = now;
        silent = std::max(silent, now - std::max(cs->queued_since_ms, cs->last_write_ms));
    }
    return silent;
}

// The encoded bytes are wiped whether the queueing succeeded or not. Only a success moves
// last_send_ms, which is the time quorvane_cs_should_ping measures from, so a ping delays the next
// one.
int queue_frame(quorvane_cs *cs, uint8_t *buf, size_t cap, uint8_t type, const uint8_t *payload, size_t len) {
    size_t out = 0;
    if (quorvane_frame_encode(type, payload, len, buf, cap, &out) != 0) return -1;
    int r = quorvane_cnet_send(cs->cnet, buf, out);
    quorvane_cleanse(buf, out);
    if (r != 0) return -1;
    cs->last_send_ms = quorvane_engine_now_ms();
    return 0;
}

}  // namespace

// A payload too large for the 8192-byte stack buffer makes the encode fail and returns -1;
// send_frame_large covers bigger ones.
int send_frame(quorvane_cs *cs, uint8_t type, const uint8_t *p, size_t len) {
    if (!cs || !cs->cnet) return -1;
    uint8_t buf[QV_CS_FRAME_BUF];
    return queue_frame(cs, buf, sizeof buf, type, p, len);
}

int send_frame_large(quorvane_cs *cs, uint8_t type, const uint8_t *p, size_t len) {
    // Capping len at QV_FRAME_MAX_PAYLOAD keeps len + header from wrapping. A failed allocation
    // returns -1 instead of throwing.
    if (!cs || !cs->cnet || len > QV_FRAME_MAX_PAYLOAD) return -1;
    // Not zero-filled: the encoder writes every byte that is sent (and wiped
    // after), and a frame may be tens of MB
    const size_t cap = len + QV_FRAME_HEADER_LEN;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[cap]);
    return buf ? queue_frame(cs, buf.get(), cap, type, p, len) : -1;
}

// The find_* helpers check the frame header first, then the tag in the payload. Each returns -1
// when either is missing or the value does not have the width it asks for.
int find_u8(const uint8_t *frame, size_t len, uint8_t tag, uint8_t *out) {
    const uint8_t *p = nullptr, *v = nullptr;
    size_t plen = 0, vlen = 0;
    if (frame_payload(frame, len, &p, &plen) != 0 || quorvane_tlv_find(p, plen, tag, &v, &vlen) != 0) return -1;
    return quorvane_tlv_get_u8(v, vlen, out) == 0 ? 0 : -1;
}

int find_u64(const uint8_t *frame, size_t len, uint8_t tag, uint64_t *out) {
    const uint8_t *p = nullptr, *v = nullptr;
    size_t plen = 0, vlen = 0;
    if (frame_payload(frame, len, &p, &plen) != 0 || quorvane_tlv_find(p, plen, tag, &v, &vlen) != 0) return -1;
    return quorvane_tlv_get_u64(v, vlen, out) == 0 ? 0 : -1;
}

int find_fixed(const uint8_t *frame, size_t len, uint8_t tag, size_t exact, const uint8_t **out) {
    const uint8_t *p = nullptr;
    size_t plen = 0;
    if (frame_payload(frame, len, &p, &plen) != 0) return -1;
    return quorvane_tlv_find_fixed(p, plen, tag, exact, out) == 0 ? 0 : -1;
}

int find_bytes(const uint8_t *frame, size_t len, uint8_t tag, size_t min, size_t max, const uint8_t **out, size_t *out_len) {
    const uint8_t *p = nullptr;
    size_t plen = 0;
    if (frame_payload(frame, len, &p, &plen) != 0) return -1;
    return quorvane_tlv_find_bytes(p, plen, tag, min, max, out, out_len) == 0 ? 0 : -1;
}

quorvane_cs *quorvane_cs_new(const quorvane_cs_config *c) {
    // host, port, user, password and a non-empty pin_path are required. Device keys may be missing
    // only in the escrow, recover and pre-auth modes, and recover needs the recovery key.
    if (!c || !c->host || !c->port || !c->user || !c->password || !c->pin_path || !*c->pin_path) return nullptr;
    if (!c->keys && !c->escrow_fetch && !c->recover && !c->preauth_kind) return nullptr;
    if (c->recover && !c->recovery_key) return nullptr;
    // calloc leaves state NEW, hello_sent 0 and every timestamp 0, which is the "nothing waits"
    // mark that silence_ms relies on.
    auto *cs = static_cast<quorvane_cs *>(std::calloc(1, sizeof(quorvane_cs)));
    if (!cs) return nullptr;
    // Only the pointers are copied, so the strings, keys and stores they name must outlive the
    // session.
    cs->cfg = *c;
    cs->cnet = quorvane_cnet_new();
    if (!cs->cnet) {
        std::free(cs);
        return nullptr;
    }
    quorvane_cnet_set_link_timeout(cs->cnet, c->link_timeout_ms);
    return cs;
}

#ifdef QV_ENGINE_TEST_HOOKS
// Sets only the user id and the state; the connection stays unconnected.
void quorvane_cs_test_signed_in(quorvane_cs *cs, const uint8_t user_id[16]) {
    if (!cs) return;
    std::memcpy(cs->user_id, user_id, 16);
    cs->state = QV_CS_SIGNED_IN;
}
#endif

// The final wipe covers auth, the server key, the config pointers and both answer slots.
void quorvane_cs_free(quorvane_cs *cs) {
    if (!cs) return;
    cs_account_release(cs);
    cs_transfer_release(cs);
    quorvane_cnet_free(cs->cnet);
    quorvane_cleanse(cs, sizeof *cs);
    std::free(cs);
}

// The first call, in NEW, fills auth from the config or derives it from the password, then starts
// the connection; either failing ends in FAILED with the connection's error text. Frames are
// dispatched before a close is reported, and the silence bound applies only while the link is up.
// Upkeep beyond the account pump runs only once signed in.
void quorvane_cs_pump(quorvane_cs *cs) {
    if (!cs || !active(cs->state)) return;
    if (cs->state == QV_CS_NEW) {
        if (cs->cfg.auth) std::memcpy(cs->auth, cs->cfg.auth, sizeof cs->auth);
        if ((!cs->cfg.auth && quorvane_pw_auth(cs->cfg.password, cs->cfg.user, cs->auth) != 0) ||
            quorvane_cnet_connect(cs->cnet, cs->cfg.host, cs->cfg.port) != 0) {
            set_detail(cs, quorvane_cnet_error(cs->cnet));
            return set_state(cs, QV_CS_FAILED);
        }
        set_state(cs, QV_CS_CONNECTING);
        cs->connect_start_ms = quorvane_engine_now_ms();
        cs->detail[0] = 0;
    }
    quorvane_cnet_pump(cs->cnet);
    uint32_t cst = quorvane_cnet_get_state(cs->cnet);
    if (cst == QV_CNET_CLOSED || cst == QV_CNET_BROKEN) {
        // An answer that came just before the close still counts.
        cs_dispatch_queued(cs);
        if (!active(cs->state)) return;
        const char *err = quorvane_cnet_error(cs->cnet);
        set_detail(cs, err ? err : "the connection failed");
        return set_state(cs, QV_CS_FAILED);
    }
    // Example: a bound of 45500 ms prints as 46 s, because of the +999 before the division.
    const uint64_t bound = cs->cfg.answer_timeout_ms ? cs->cfg.answer_timeout_ms : QV_CS_ANSWER_TIMEOUT_MS;
    if (cst == QV_CNET_UP && silence_ms(cs, quorvane_engine_real_ms()) > bound) {
        n_log(LOG_WARNING, "session: the server stopped answering; the connection is given up");
        std::snprintf(cs->detail, sizeof cs->detail, DETAIL_STOPPED, static_cast<unsigned>((bound + 999) / 1000));
        return set_state(cs, QV_CS_FAILED);
    }
    if (cs->state == QV_CS_CONNECTING) {
        // The 15000 ms runs from the connect start through the whole CONNECTING state, so a sent
        // HELLO with no SERVER_HELLO still fails once it passes.
        if (quorvane_engine_now_ms() - cs->connect_start_ms > QV_CS_CONNECT_TIMEOUT_MS) {
            std::snprintf(cs->detail, sizeof cs->detail, DETAIL_SILENT, static_cast<unsigned>(QV_CS_CONNECT_TIMEOUT_MS / 1000));
            return set_state(cs, QV_CS_FAILED);
        }
        if (cst == QV_CNET_UP && !cs->hello_sent) {
            if (send_frame(cs, QV_FT_HELLO, nullptr, 0) != 0) return set_state(cs, QV_CS_FAILED);
            cs->hello_sent = 1;
        }
    }
    cs_dispatch_queued(cs);
    cs_account_pump(cs);
    if (cs->state != QV_CS_SIGNED_IN) return;
    blob_pump(cs);
    emoji_pump(cs);
    keep_alive(cs);
}

// These accessors return a fallback for a null session: state 9, reason 0, no detail, no user id,
// role 0.
uint32_t quorvane_cs_get_state(const quorvane_cs *cs) { return cs ? cs->state : QV_CS_FAILED; }
uint8_t quorvane_cs_fail_reason(const quorvane_cs *cs) { return cs ? cs->fail_reason : 0; }
const char *quorvane_cs_fail_detail(const quorvane_cs *cs) { return cs && cs->detail[0] ? cs->detail : nullptr; }
const uint8_t *quorvane_cs_user_id(const quorvane_cs *cs) { return cs ? cs->user_id : nullptr; }
uint8_t quorvane_cs_role(const quorvane_cs *cs) { return cs ? cs->role : 0; }

// A last_send_ms of 0 means nothing was sent yet, and a time after now means the clock stepped
// back; neither pings. Example: last 1000 and now 31000 gives 30000, which is over 29999, so a
// ping goes out; at now 30999 none does.
int quorvane_cs_should_ping(uint64_t last_send_ms, uint64_t now_ms) {
    return last_send_ms && last_send_ms <= now_ms && now_ms - last_send_ms > QV_CS_PING_IDLE_MS;
}

uint64_t quorvane_cs_activity(const quorvane_cs *cs) { return cs ? quorvane_cnet_activity(cs->cnet) : 0; }

size_t quorvane_cs_send_room(const quorvane_cs *cs) { return cs ? quorvane_cnet_send_room(cs->cnet) : 0; }

size_t quorvane_cs_pending_room(const quorvane_cs *cs) { return cs ? cs_pending_room(&cs->authed.pending) : 0; }

int quorvane_cs_server_key(const quorvane_cs *cs, uint8_t out[32]) {
    // States 0 and 1 return 0 even when the key is stored, because the pins have not yet been
    // checked there.
    if (!cs || !out || !cs->server_key_known || cs->state < QV_CS_REGISTERING) return 0;
    std::memcpy(out, cs->server_key, 32);
    return 1;
}

int quorvane_cs_preauth(quorvane_cs *cs, quorvane_cs_preauth_info *out) {
    // Returns 0 only when take_wiped hands over the answer that handle_preauth marked ready.
    return cs && out && cs->preauth.take_wiped(out) ? 0 : -1;
}

int quorvane_cs_take_escrow_seed(quorvane_cs *cs, uint8_t out[32]) {
    qv_key32 seed;
    // Only in ESCROW_READY. The intermediate copy is wiped after it is copied to out.
    if (!cs || !out || cs->state != QV_CS_ESCROW_READY || !cs->escrow_seed.take_wiped(&seed)) return -1;
    std::memcpy(out, seed.b, 32);
    quorvane_cleanse(&seed, sizeof seed);
    return 0;
}
