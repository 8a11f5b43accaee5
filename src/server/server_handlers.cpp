/*
 * Handles the frames of the handshake and sign-in (hello, registration, the sign-in challenge and
 * proof, the escrow fetch, recovery by key), the ping and the password change, and routes every
 * frame to the row that serves its type. qvs_handle_frame checks the frame header and every TLV
 * record, then finds the row by type and runs it only when the connection's phase matches the
 * row's. The phase on qvs_conn orders the exchange: hello moves it from WAIT_HELLO to
 * WAIT_REQUEST, a login or recovery request to WAIT_PROOF or WAIT_RECOVERY, and a good proof to
 * SIGNED_IN. A final answer sets DONE. The nonce and account read when the challenge is sent are
 * kept on the connection for the step that follows. Every answer is a whole frame pushed onto
 * c->replies.
 */
#include "server_handlers.h"

#include "server_admin.h"
#include "server_backup.h"

#include "server_frames.h"
#include "n_log.h"
#include "quorvane_crypto.h"
#include "quorvane_escrow.h"
#include "quorvane_handshake.h"
#include "quorvane_proto.h"
#include "quorvane_x3dh.h"

#include <unistd.h>
#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <ctime>

namespace {

using records = qvs_records;

// Recomputes the salted hash of the offered value with the account's salt and compares it in
// constant time; a hash failure also counts as no match, and the computed hash is wiped either
// way.
bool auth_matches(const qvs_account &a, const uint8_t auth[32]) {
    uint8_t h[32];
    bool ok = qvs_auth_hash(a.auth_salt, auth, h) == 0 && quorvane_ct_eq(h, a.auth_hash, 32);
    quorvane_cleanse(h, sizeof h);
    return ok;
}

// A reply, wiped once it is copied out: some carry escrow records.
struct reply : quorvane_wiped_tlv<1024> {
    // finish() closes the TLV writer and gives the payload length; the frame is sized for that
    // payload plus the header. On either failure nothing is queued and -1 is returned.
    int queue(qvs_conn *c, uint8_t type) {
        size_t len = 0;
        if (finish(&len) != 0) return -1;
        std::vector<uint8_t> frame(len + QV_FRAME_HEADER_LEN);
        size_t out = 0;
        if (quorvane_frame_encode(type, buf, len, frame.data(), frame.size(), &out) != 0) return -1;
        c->replies.push_back(std::move(frame));
        return 0;
    }
};

// In a test build a nonzero refuse knob replaces every status; the product build returns the
// status unchanged.
uint8_t knob_status(const qvs_ctx *ctx, uint8_t status) {
#ifdef QV_SERVER_TEST_KNOBS
    if (ctx->knobs.refuse) return ctx->knobs.refuse;
#else
    (void)ctx;
#endif
    return status;
}

// Sets DONE before queueing, so qvs_handle_frame ignores whatever the client sends after this
// answer; the phase stays DONE even if queueing fails.
int final_status(qvs_ctx *ctx, qvs_conn *c, uint8_t type, uint8_t tag, uint8_t status) {
    reply r;
    quorvane_tlv_put_u8(&r.w, tag, knob_status(ctx, status));
    c->phase = QVS_DONE;
    return r.queue(c, type);
}

// The reply carries the server's static public key; moving to WAIT_REQUEST is what lets the
// register, login, escrow and recover rows match next.
int on_hello(qvs_ctx *ctx, qvs_conn *c) {
#ifdef QV_SERVER_TEST_KNOBS
    if (ctx->knobs.silent) {
        c->phase = QVS_DONE;
        return 0;
    }
    if (ctx->knobs.reset) c->reset_after_send = 1;
#endif
    reply r;
    quorvane_tlv_put(&r.w, QV_TAG_SERVER_KEY, ctx->keys->static_pub, 32);
    c->phase = QVS_WAIT_REQUEST;
    return r.queue(c, QV_FT_SERVER_HELLO);
}

// Whether a new account may be made from `from` now: 0 yes, 1 the address
// has made as many in the last day as it may (a device joining its own
// account under a taken name is no new account and is let through), -1 a
// store failure.
int registrations_allowed(qvs_ctx *ctx, const std::vector<uint8_t> &from, const std::string &name, uint64_t now) {
    // An operator bound of 0 turns the check off.
    if (ctx->registrations_per_address == 0) return 0;
    uint64_t made = 0;
    // The window start is clamped at 0 by min, so a clock earlier than the kept span cannot wrap
    // around.
    if (qvs_registrations_since(ctx->store, from, now - std::min(now, QVS_REGISTRATIONS_KEPT_MS), &made) != 0) return -1;
    if (made < ctx->registrations_per_address) return 0;
    qvs_account have{};
    // The name is looked up only once the address is at its limit: an existing account under it
    // gives 0 and on_register decides whether the device may join it, no account gives 1, and a
    // store error gives -1. Only whether it exists matters, so the auth hash is wiped.
    const int found = qvs_account_find(ctx->store, name, &have);
    quorvane_cleanse(have.auth_hash, sizeof have.auth_hash);
    return found < 0 ? -1 : found == 1 ? 0 : 1;
}

int on_register(qvs_ctx *ctx, qvs_conn *c, const records &rec) {
    auto refuse = [&](uint8_t s) { return final_status(ctx, c, QV_FT_REGISTERED, QV_TAG_REG_STATUS, s); };
#ifdef QV_SERVER_TEST_KNOBS
    if (ctx->knobs.refuse) return refuse(0);
#endif
    // extra starts null so that an absent optional record can be told apart; fixed_or_absent
    // leaves it untouched then.
    const uint8_t *name = nullptr, *auth, *ident, *dx, *ded, *cert, *escrow, *extra = nullptr;
    size_t name_len = 0;
    // Names of 0 to 4096 bytes pass this check, so a name that is present but too long or empty
    // gets QVS_REG_BAD_NAME from qvs_user_name_valid, not QVS_REG_MALFORMED.
    if (!rec.bytes(QV_TAG_USER, 0, 4096, &name, &name_len) || !rec.fixed(QV_TAG_AUTH, 32, &auth) ||
        !rec.fixed(QV_TAG_IDENTITY, 32, &ident) || !rec.fixed(QV_TAG_DEV_X25519, 32, &dx) ||
        !rec.fixed(QV_TAG_DEV_ED25519, 32, &ded) || !rec.fixed(QV_TAG_CERT, 64, &cert) ||
        !rec.fixed(QV_TAG_ESCROW, QVS_ESCROW_LEN, &escrow) ||
        !rec.fixed_or_absent(QV_TAG_REG_EXTRA, QVS_EXTRA_LEN, &extra))
        return refuse(QVS_REG_MALFORMED);
    quorvane_escrow_params params{};
    // Only a parseable escrow of the password kind is taken at registration.
    if (quorvane_escrow_parse(escrow, QVS_ESCROW_LEN, &params) != 0 || params.kind != QV_ESCROW_KIND_PW)
        return refuse(QVS_REG_MALFORMED);
    if (!qvs_user_name_valid(name, name_len)) return refuse(QVS_REG_BAD_NAME);
    // The certificate must bind both device keys to the claimed identity before anything is made.
    if (quorvane_device_cert_verify(ident, dx, ded, cert) != 0) return refuse(QVS_REG_BAD_CERT);

    qvs_account a{};
    a.name.assign(reinterpret_cast<const char *>(name), name_len);
    uint64_t count = 0;
    // Fresh random user id and salt; the account count is read only to pick the role below.
    if (quorvane_random(a.user_id, 16) != 0 || quorvane_random(a.auth_salt, QVS_SALT_LEN) != 0 ||
        qvs_auth_hash(a.auth_salt, auth, a.auth_hash) != 0 || qvs_store_account_count(ctx->store, &count) != 0)
        return refuse(QVS_REG_FAILED);
    a.role = count == 0 ? 1 : 0;  // the first account is the server's owner
    std::memcpy(a.identity_pub, ident, 32);
    std::memcpy(a.pw_escrow, escrow, QVS_ESCROW_LEN);
    if (extra) {
        a.has_extra = 1;
        std::memcpy(a.extra, extra, QVS_EXTRA_LEN);
    }
    a.created_ms = qvs_wall_ms(ctx);
    qvs_device d{};
    std::memcpy(d.x25519_pub, dx, 32);
    std::memcpy(d.ed25519_pub, ded, 32);
    std::memcpy(d.cert, cert, 64);
    const std::vector<uint8_t> from = qvs_address_key(c->peer);
    // The address limit is checked after the account is built in memory but before anything is
    // stored, so a refusal leaves the store unchanged.
    switch (registrations_allowed(ctx, from, a.name, a.created_ms)) {
    case 0: break;
    case 1:
        qvs_log_capped(&ctx->log_caps, QVS_LOG_REG_LIMITED, qvs_mono_ms(),
                       "server: registration of %s refused: %s made %llu new accounts in a day, as many as it may", a.name.c_str(),
                       c->peer.c_str(), static_cast<unsigned long long>(ctx->registrations_per_address));
        return refuse(QVS_REG_ADDRESS_LIMITED);
    default: return refuse(QVS_REG_FAILED);
    }
    bool waits = false;
    // 0 is a new account, 1 a taken name, anything else a failure.
    int r = qvs_admin_account_create(ctx, &a, &d, &waits);
    if (r == 1) {
        // A taken name: a new device of the same account joins it (the same
        // identity, the right auth value, a certificate by that identity) and
        // is registered; anything else changes nothing.
        qvs_account have{};
        int found = qvs_account_find(ctx->store, a.name, &have);
        uint8_t status = QVS_REG_FAILED;
        // When the name has vanished since (found is not 1), closed is OK and neither branch below
        // runs, so status stays QVS_REG_FAILED and skips the admin rewrite.
        const uint8_t closed = found == 1 ? qvs_admin_device_refusal(ctx, have.user_id) : uint8_t{QVS_REG_OK};
        if (closed != QVS_REG_OK) {
            status = closed;
        } else {
            // a reset code redeemed by e-mail starts the account over with this identity
            if (found == 1 && extra) status = qvs_register_reset(ctx, have, a, extra, d);
            // Joining as a device is tried whenever the reset did not give OK, including when no
            // extra record came and status is still QVS_REG_FAILED.
            if (found == 1 && status != QVS_REG_OK) status = qvs_add_device(ctx, have, ident, auth, d);
        }
        // The admin layer may replace the status for that account, for example with
        // QVS_REG_WAITING.
        if (found == 1) status = qvs_admin_reg_status(ctx, have.user_id, status);
        quorvane_cleanse(have.auth_hash, sizeof have.auth_hash);
        if (status == QVS_REG_OK || status == QVS_REG_WAITING)
            n_log(LOG_INFO, "server: %s has a device more", a.name.c_str());
        else
            qvs_log_capped(&ctx->log_caps, QVS_LOG_REG_TAKEN, qvs_mono_ms(), "server: registration of the taken name %s added nothing (%u)",
                           a.name.c_str(), status);
        return refuse(status);
    }
    if (r != 0) return refuse(QVS_REG_FAILED);
    // The account is made: a count lost here only lets the address make one more.
    if (qvs_registrations_note(ctx->store, from, a.created_ms) != 0) n_log(LOG_ERR, "server: the registration of %s was not counted", a.name.c_str());
    n_log(LOG_INFO, "server: registered %s%s", a.name.c_str(), waits ? ", waiting for approval" : "");
    // Both outcomes end the connection, since refuse answers through final_status.
    return refuse(waits ? QVS_REG_WAITING : uint8_t{QVS_REG_OK});
}

// The challenge goes out whether or not the name exists; the refusal, which
// does tell that there is no such account, comes only after the proof.
int on_login(qvs_ctx *ctx, qvs_conn *c, const records &rec) {
    const uint8_t *name = nullptr;
    size_t name_len = 0;
    // A missing or oversized name breaks the protocol and drops the connection without an answer.
    if (!rec.bytes(QV_TAG_USER, 1, QV_ESCROW_USER_MAX, &name, &name_len)) return -1;
#ifdef QV_SERVER_TEST_KNOBS
    if (ctx->knobs.refuse) return final_status(ctx, c, QV_FT_REFUSED, QV_TAG_REFUSAL, 0);
    if (ctx->knobs.login_refuse >= 0)
        return final_status(ctx, c, QV_FT_REFUSED, QV_TAG_REFUSAL, static_cast<uint8_t>(ctx->knobs.login_refuse));
#endif
    c->user.assign(reinterpret_cast<const char *>(name), name_len);
    int found = qvs_account_find(ctx->store, c->user, &c->acct);
    // Only a store failure refuses here; an unknown name still gets a challenge, and known_user
    // records that for the proof.
    if (found < 0) return final_status(ctx, c, QV_FT_REFUSED, QV_TAG_REFUSAL, QVS_LOGIN_FAILED);
    c->known_user = found;
    // The nonce is kept on the connection for on_login_proof to check the signature against.
    if (quorvane_random(c->nonce, 32) != 0) return -1;
    reply r;
    quorvane_tlv_put(&r.w, QV_TAG_NONCE, c->nonce, 32);
    c->phase = QVS_WAIT_PROOF;
    return r.queue(c, QV_FT_CHALLENGE);
}


int on_login_proof(qvs_ctx *ctx, qvs_conn *c, const records &rec) {
    const uint8_t *auth = nullptr, *sig = nullptr;
    if (!rec.fixed(QV_TAG_AUTH, 32, &auth) || !rec.fixed(QV_TAG_SIGNATURE, 64, &sig)) return -1;
    auto refuse = [&](uint8_t s) { return final_status(ctx, c, QV_FT_REFUSED, QV_TAG_REFUSAL, s); };
    // The refusal for a name with no account comes only after a proof was sent.
    if (!c->known_user) return refuse(QVS_LOGIN_NO_ACCOUNT);
    // The account as it is now: a role, password or deletion since the
    // challenge must reach this sign-in, whose welcome tells the role.
    uint8_t id[16];
    // The id is copied out first because the fresh read overwrites c->acct, the struct it came
    // from.
    std::memcpy(id, c->acct.user_id, 16);
    const int still = qvs_account_by_id(ctx->store, id, &c->acct);
    // A store error gives QVS_LOGIN_FAILED; an account deleted since the challenge gives
    // QVS_LOGIN_NO_ACCOUNT.
    if (still != 1) return refuse(still < 0 ? QVS_LOGIN_FAILED : QVS_LOGIN_NO_ACCOUNT);
    if (!auth_matches(c->acct, auth)) return refuse(QVS_LOGIN_WRONG);
    std::vector<qvs_device> devices;
    if (qvs_account_devices(ctx->store, c->acct.user_id, &devices) != 0) return refuse(QVS_LOGIN_FAILED);
    uint8_t msg[64 + QV_ESCROW_USER_MAX];
    // The signed message binds the nonce, the server's static key and the name; mlen 0 means it
    // could not be built, and then no signature check below can pass.
    size_t mlen = quorvane_login_message(c->nonce, ctx->keys->static_pub, c->user.c_str(), msg, sizeof msg);
    bool signed_ok = false;
    // The first device whose key verifies the signature becomes c->dev; once signed_ok is set,
    // later devices are not checked.
    for (const qvs_device &d : devices)
        if (mlen && !signed_ok && quorvane_ed25519_verify(d.ed25519_pub, msg, mlen, sig) == 0) {
            signed_ok = true;
            c->dev = d.row;
        }
    if (!signed_ok) {
        // A device the account does not have: the client registers it to its
        // account, unless it was revoked, which it is told instead.
        std::vector<std::array<uint8_t, 32>> revoked;
        // Only the QVS_REVOKED_CHECKED latest revoked keys are tried; a match turns the refusal
        // from QVS_LOGIN_WRONG into QVS_LOGIN_DEVICE_REVOKED.
        if (qvs_revoked_keys(ctx->store, c->acct.user_id, QVS_REVOKED_CHECKED, &revoked) != 0) return refuse(QVS_LOGIN_FAILED);
        uint8_t status = QVS_LOGIN_WRONG;
        for (const auto &k : revoked)
            if (mlen && quorvane_ed25519_verify(k.data(), msg, mlen, sig) == 0) status = QVS_LOGIN_DEVICE_REVOKED;
        // The nonce is wiped once used, on a refusal as well as on success.
        quorvane_cleanse(c->nonce, sizeof c->nonce);
        return refuse(status);
    }
    quorvane_cleanse(c->nonce, sizeof c->nonce);
    // A negative result means the admin layer has no objection; a non-negative one is the refusal
    // status itself.
    if (const int why = qvs_admin_sign_in_refusal(ctx, c->acct.user_id); why >= 0) return refuse(static_cast<uint8_t>(why));
    // The event loop's cap is optional: with no function set, any number of connections may sign
    // in.
    if (ctx->may_sign_in && !ctx->may_sign_in(c->acct.user_id)) {
        n_log(LOG_NOTICE, "server: %s has as many connections as it may: a sign-in refused", c->user.c_str());
        return refuse(QVS_LOGIN_LIMITED);
    }
    reply r;
    quorvane_tlv_put(&r.w, QV_TAG_USER_ID, c->acct.user_id, 16);
    quorvane_tlv_put_u8(&r.w, QV_TAG_ROLE, c->acct.role);
    // Handlers served once signed in go by c->user_id, so it is set only after every check has
    // passed.
    std::memcpy(c->user_id, c->acct.user_id, 16);
    c->phase = QVS_SIGNED_IN;
    n_log(LOG_DEBUG, "server: %s signed in", c->user.c_str());
    return r.queue(c, QV_FT_WELCOME);
}

// No challenge is involved: the auth value alone unlocks the identity key and the password escrow,
// and the answer ends the connection.
int on_escrow_get(qvs_ctx *ctx, qvs_conn *c, const records &rec) {
    const uint8_t *name = nullptr, *auth = nullptr;
    size_t name_len = 0;
    if (!rec.bytes(QV_TAG_USER, 1, QV_ESCROW_USER_MAX, &name, &name_len) || !rec.fixed(QV_TAG_AUTH, 32, &auth)) return -1;
    auto refuse = [&](uint8_t s) { return final_status(ctx, c, QV_FT_ESCROW, QV_TAG_ESCROW_STATUS, s); };
#ifdef QV_SERVER_TEST_KNOBS
    if (ctx->knobs.refuse) return refuse(0);
#endif
    qvs_account a{};
    // The name is passed as it came; a name that could not be registered simply finds no account.
    int found = qvs_account_find(ctx->store, std::string(reinterpret_cast<const char *>(name), name_len), &a);
    if (found < 0) return refuse(QVS_ESCROW_FAILED);
    if (found == 0) return refuse(QVS_ESCROW_NO_ACCOUNT);
    bool right = auth_matches(a, auth);
    quorvane_cleanse(a.auth_hash, sizeof a.auth_hash);
    if (!right) return refuse(QVS_ESCROW_WRONG);
    reply r;
    quorvane_tlv_put_u8(&r.w, QV_TAG_ESCROW_STATUS, QVS_ESCROW_OK);
    quorvane_tlv_put(&r.w, QV_TAG_IDENTITY, a.identity_pub, 32);
    quorvane_tlv_put(&r.w, QV_TAG_ESCROW, a.pw_escrow, QVS_ESCROW_LEN);
    c->phase = QVS_DONE;
    return r.queue(c, QV_FT_ESCROW);
}

// Only an account holding a recovery-key escrow gets a challenge; c->user and c->acct stay set for
// on_recover_set.
int on_recover(qvs_ctx *ctx, qvs_conn *c, const records &rec) {
    const uint8_t *name = nullptr;
    size_t name_len = 0;
    if (!rec.bytes(QV_TAG_USER, 1, QV_ESCROW_USER_MAX, &name, &name_len)) return -1;
    auto refuse = [&](uint8_t s) { return final_status(ctx, c, QV_FT_RECOVER_CHALLENGE, QV_TAG_RECOVER_STATUS, s); };
#ifdef QV_SERVER_TEST_KNOBS
    if (ctx->knobs.refuse) return refuse(0);
#endif
    c->user.assign(reinterpret_cast<const char *>(name), name_len);
    int found = qvs_account_find(ctx->store, c->user, &c->acct);
    if (found < 0) return refuse(QVS_RECOVER_FAILED);
    if (found == 0) return refuse(QVS_RECOVER_NO_ACCOUNT);
    if (!c->acct.has_rk_escrow) return refuse(QVS_RECOVER_NO_ESCROW);
    if (quorvane_random(c->nonce, 32) != 0) return -1;
    reply r;
    // The answer carries the recovery-key escrow, the identity key and the nonce the proof must
    // sign.
    quorvane_tlv_put_u8(&r.w, QV_TAG_RECOVER_STATUS, QVS_RECOVER_OK);
    quorvane_tlv_put(&r.w, QV_TAG_IDENTITY, c->acct.identity_pub, 32);
    quorvane_tlv_put(&r.w, QV_TAG_ESCROW, c->acct.rk_escrow, QVS_ESCROW_LEN);
    quorvane_tlv_put(&r.w, QV_TAG_NONCE, c->nonce, 32);
    c->phase = QVS_WAIT_RECOVERY;
    return r.queue(c, QV_FT_RECOVER_CHALLENGE);
}

// The proof's signature arrives in a 64-byte record under the certificate tag.
int on_recover_set(qvs_ctx *ctx, qvs_conn *c, const records &rec) {
    const uint8_t *auth = nullptr, *escrow = nullptr, *sig = nullptr;
    if (!rec.fixed(QV_TAG_NEW_AUTH, 32, &auth) || !rec.fixed(QV_TAG_ESCROW, QVS_ESCROW_LEN, &escrow) ||
        !rec.fixed(QV_TAG_CERT, 64, &sig))
        return -1;
    auto answer = [&](uint8_t s) { return final_status(ctx, c, QV_FT_RECOVER_DONE, QV_TAG_RECOVER_STATUS, s); };
    quorvane_escrow_params params{};
    // The proof must verify under the identity read at on_recover, over the nonce, the server's
    // static key, the name, the new auth value and the new escrow.
    if (quorvane_escrow_parse(escrow, QVS_ESCROW_LEN, &params) != 0 || params.kind != QV_ESCROW_KIND_PW ||
        quorvane_recover_verify(c->acct.identity_pub, c->nonce, ctx->keys->static_pub, c->user.c_str(), auth, escrow, sig) != 0)
        return answer(QVS_RECOVER_BAD_PROOF);
    quorvane_cleanse(c->nonce, sizeof c->nonce);
    uint8_t salt[QVS_SALT_LEN], hash[32];
    // Salt, hash and escrow are replaced in one store call; the answer is final, so the connection
    // ends either way.
    int ok = quorvane_random(salt, sizeof salt) == 0 && qvs_auth_hash(salt, auth, hash) == 0 &&
             qvs_account_set_password(ctx->store, c->acct.user_id, salt, hash, escrow) == 0;
    if (!ok) return answer(QVS_RECOVER_FAILED);
    n_log(LOG_INFO, "server: %s reset the password with the recovery key", c->user.c_str());
    return answer(QVS_RECOVER_OK);
}

// The new auth value replaces the old, and the escrow sealed under the new
// password the old one, in one update; the account is read afresh, since an
// earlier change on this connection made the one read at sign-in stale.
int change_password(qvs_ctx *ctx, qvs_conn *c, const records &rec) {
    const uint8_t *old_auth = nullptr, *new_auth = nullptr, *escrow = nullptr;
    if (!rec.fixed(QVS_TAG_AUTH, 32, &old_auth) || !rec.fixed(QVS_TAG_NEW_AUTH, 32, &new_auth) ||
        !rec.fixed(QVS_TAG_ESCROW, QVS_ESCROW_LEN, &escrow))
        return -1;
    // Unlike final_status, this answer leaves the phase alone, so the connection stays signed in
    // after a password change.
    auto answer = [&](uint8_t s) {
        qvs_frame_builder f(QV_FT_PASSWORD_RESULT);
        f.put(QVS_TAG_PASSWORD_STATUS, &s, 1);
        c->replies.push_back(f.take());
        return 0;
    };
    quorvane_escrow_params params{};
    if (quorvane_escrow_parse(escrow, QVS_ESCROW_LEN, &params) != 0 || params.kind != QV_ESCROW_KIND_PW)
        return answer(QVS_PW_MALFORMED);
    qvs_account a{};
    // The account is found by name again and must still have the signed-in user's id; a name that
    // now names another account gives QVS_PW_FAILED.
    if (qvs_account_find(ctx->store, c->user, &a) != 1 || std::memcmp(a.user_id, c->user_id, 16) != 0)
        return answer(QVS_PW_FAILED);
    const bool right = auth_matches(a, old_auth);
    quorvane_cleanse(a.auth_hash, sizeof a.auth_hash);
    if (!right) {
        // a stolen session must not become a fast way to guess the password
        if (++c->pw_wrong >= QVS_PW_WRONG_MAX) c->phase = QVS_DONE;
        return answer(QVS_PW_WRONG);
    }
    uint8_t salt[QVS_SALT_LEN], hash[32];
    const bool ok = quorvane_random(salt, sizeof salt) == 0 && qvs_auth_hash(salt, new_auth, hash) == 0 &&
                    qvs_account_set_password(ctx->store, c->user_id, salt, hash, escrow) == 0;
    quorvane_cleanse(hash, sizeof hash);
    if (!ok) return answer(QVS_PW_FAILED);
    n_log(LOG_INFO, "server: %s changed the password", c->user.c_str());
    return answer(QVS_PW_OK);
}

}  // namespace

// Null arguments give QVS_REG_FAILED rather than a crash.
uint8_t qvs_add_device(qvs_ctx *ctx, const qvs_account &acct, const uint8_t identity[32], const uint8_t auth[32], const qvs_device &dev) {
    if (!ctx || !identity || !auth) return QVS_REG_FAILED;
    // Both the identity and the auth value must match the account; either mismatch is reported
    // alike, as a taken name.
    if (std::memcmp(identity, acct.identity_pub, 32) != 0 || !auth_matches(acct, auth)) return QVS_REG_TAKEN;
    if (quorvane_device_cert_verify(acct.identity_pub, dev.x25519_pub, dev.ed25519_pub, dev.cert) != 0) return QVS_REG_BAD_CERT;
    // The store's 0 and 1 are both success: the device was added or was already there.
    switch (qvs_device_add(ctx->store, acct.user_id, &dev)) {
    case 0:
    case 1: return QVS_REG_OK;
    case 2: return QVS_REG_DEVICES_FULL;
    case 3: return QVS_REG_DEVICE_REVOKED;
    default: return QVS_REG_FAILED;
    }
}

std::vector<uint8_t> qvs_address_key(const std::string &peer) {
    uint8_t a[16];
    if (inet_pton(AF_INET, peer.c_str(), a) == 1) return {a, a + 4};
    if (inet_pton(AF_INET6, peer.c_str(), a) == 1) {
        static const uint8_t v4_mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(a, v4_mapped, sizeof v4_mapped) == 0) return {a + 12, a + 16};
        return {a, a + 8};
    }
    std::vector<uint8_t> k{0xff};  // longer than either, so no address's
    k.insert(k.end(), peer.begin(), peer.end());
    return k;
}

// Closes an upload file left open and wipes the nonce, the account's auth hash and every frame
// still queued.
qvs_conn::~qvs_conn() {
    if (blob.fd >= 0) close(blob.fd);
    quorvane_cleanse(nonce, sizeof nonce);
    quorvane_cleanse(&acct.auth_hash, sizeof acct.auth_hash);
    for (auto &f : replies) quorvane_cleanse(f.data(), f.size());
}

// BLAKE2b over salt then auth value gives 64 bytes, of which the first 32 are kept; out is
// untouched on failure, and the inputs are wiped either way.
int qvs_auth_hash(const uint8_t salt[QVS_SALT_LEN], const uint8_t auth[32], uint8_t out[32]) {
    uint8_t in[QVS_SALT_LEN + 32], digest[64];
    std::memcpy(in, salt, QVS_SALT_LEN);
    std::memcpy(in + QVS_SALT_LEN, auth, 32);
    int r = quorvane_blake2b(in, sizeof in, digest);
    if (r == 0) std::memcpy(out, digest, 32);
    quorvane_cleanse(in, sizeof in);
    quorvane_cleanse(digest, sizeof digest);
    return r == 0 ? 0 : -1;
}

// A test clock knob, when set, stands in for the wall clock.
uint64_t qvs_wall_ms(const qvs_ctx *ctx) {
#ifdef QV_SERVER_TEST_KNOBS
    if (ctx && ctx->knobs.clock_ms) return ctx->knobs.clock_ms;
#else
    (void)ctx;
#endif
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Seconds and nanoseconds to ms: tv_sec 1 and tv_nsec 500000000 give 1000 + 500 = 1500.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

bool qvs_user_name_valid(const uint8_t *name, size_t len) {
    if (!name || len < 1 || len > QV_ESCROW_USER_MAX) return false;
    // Only bytes 0x21 to 0x7e pass, so spaces, control bytes, DEL and every non-ASCII byte are
    // refused, as is '/'.
    for (size_t i = 0; i < len; i++)
        if (name[i] <= 0x20 || name[i] >= 0x7f || name[i] == '/') return false;
    return true;
}

namespace {

// Each row names the phase its frame is served in; hello is wrapped because on_hello takes no
// records, and a ping is only counted, with no answer.
constexpr qvs_frame_handler SIGNIN_FRAMES[] = {
    {QV_FT_HELLO,           QVS_WAIT_HELLO,    [](qvs_ctx *ctx, qvs_conn *c, const records &) { return on_hello(ctx, c); }},
    {QV_FT_REGISTER,        QVS_WAIT_REQUEST,  on_register},
    {QV_FT_LOGIN,           QVS_WAIT_REQUEST,  on_login},
    {QV_FT_ESCROW_GET,      QVS_WAIT_REQUEST,  on_escrow_get},
    {QV_FT_RECOVER,         QVS_WAIT_REQUEST,  on_recover},
    {QV_FT_LOGIN_PROOF,     QVS_WAIT_PROOF,    on_login_proof},
    {QV_FT_RECOVER_SET,     QVS_WAIT_RECOVERY, on_recover_set},
    {QV_FT_PING,            QVS_SIGNED_IN,     [](qvs_ctx *, qvs_conn *c, const records &) { c->pings++; return 0; }},
    {QV_FT_CHANGE_PASSWORD, QVS_SIGNED_IN,     change_password},
};

}  // namespace

const std::span<const qvs_frame_handler> QVS_SIGNIN_FRAMES{SIGNIN_FRAMES};

// The families are listed in the order qvs_frame_handler_of searches them, so where two rows share
// a type, the earlier family wins.
std::span<const std::span<const qvs_frame_handler>> qvs_frame_families() {
    static const std::span<const qvs_frame_handler> families[] = {
        QVS_SIGNIN_FRAMES, QVS_EMAIL_FRAMES,    QVS_DEVICE_FRAMES,   QVS_CONV_FRAMES,     QVS_KEY_REQUEST_FRAMES,
        QVS_RELAY_FRAMES,  QVS_PRESENCE_FRAMES, QVS_HISTORY_FRAMES,  QVS_BLOB_FRAMES,     QVS_PACK_FRAMES,
        QVS_MODERATION_FRAMES, QVS_INSTANCE_FRAMES, QVS_INSTANCE_AVATAR_FRAMES, QVS_ADMIN_FRAMES, QVS_BACKUP_FRAMES,
    };
    return families;
}

const qvs_frame_handler *qvs_frame_handler_of(uint8_t type) {
    // The index is built on the first call and kept; of is looked up by the 8-bit type, so every
    // type has an entry, null when no row serves it.
    static const quorvane_frame_dispatch<qvs_frame_handler> index(qvs_frame_families());
    return index.of[type];
}

int qvs_handle_frame(qvs_ctx *ctx, qvs_conn *c, const uint8_t *frame, size_t len) {
    if (!ctx || !c || !frame) return -1;
    quorvane_frame_header h{};
    // The header's length must equal exactly the bytes after the header: a short frame or trailing
    // bytes break the protocol.
    if (quorvane_frame_parse_header(frame, len, &h) != 0 || len - QV_FRAME_HEADER_LEN != h.length) return -1;
    records rec{frame + QV_FRAME_HEADER_LEN, h.length};
    // Every record must be well formed, not only the ones looked at.
    quorvane_tlv_reader rd;
    quorvane_tlv_reader_init(&rd, rec.p, rec.len);
    int r;
    // The reader is walked to its end only to check the records; -5 is its clean end, and any
    // other result means a malformed record.
    while ((r = quorvane_tlv_next(&rd, nullptr, nullptr, nullptr)) == 0) {}
    if (r != -5) return -1;

    // Frames after a final answer are still checked above, so a malformed one drops the
    // connection, but a well-formed one is ignored.
    if (c->phase == QVS_DONE) return 0;  // a final answer is on its way out
    const qvs_frame_handler *row = qvs_frame_handler_of(h.type);
    // Signed in, a frame of no row is one of an exchange not served yet.
    if (!row || row->phase != c->phase) return c->phase == QVS_SIGNED_IN ? 0 : -1;
    return row->on(ctx, c, rec);
}
