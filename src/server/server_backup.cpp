// The recovery-key escrow and the history backups of an account.
//
// Escrow: any signed-in device of the account may set it (a first escrow or
// a rotation); the account's other devices get the new record at once (179),
// so that one whose key no longer opens it asks for the new key. A device
// asks (70) for the record, and with the flag also asks the account's other
// devices for the key itself (180, its keys as the server holds them); one of
// them seals the key to it (71), which reaches only that device of the same
// account (181, with the record).
//
// Backups: a client uploads the sealed backup as an ordinary blob, then names
// it here (66). The blob must be the account's own finished upload; it then
// no longer expires and goes only with its backup: deleted (68), replaced by
// a ninth, or with the account. Its file is removed once the turn that
// deleted its row has committed, so a failed commit never leaves a row whose
// file is gone.
#include "server_backup.h"

#include "n_log.h"
#include "quorvane_backup.h"
#include "quorvane_crypto.h"
#include "quorvane_escrow.h"
#include "quorvane_x3dh.h"
#include "server_admin.h"
#include "server_frames.h"

#include <cstring>

namespace {

int ack(qvs_conn *c, uint8_t status) {
    qvs_frame_builder f(QV_FT_BACKUP_ACK);
    f.put(QVS_TAG_BACKUP_STATUS, &status, 1);
    c->replies.push_back(f.take());
    return 0;
}

// Frame 179: the account's recovery-key escrow, or no record when it has none.
std::vector<uint8_t> escrow_frame(const qvs_account &a) {
    qvs_frame_builder f(QV_FT_RK_ESCROW);
    if (a.has_rk_escrow) f.put(QVS_TAG_ESCROW, a.rk_escrow, QVS_ESCROW_LEN);
    return f.take();
}

bool own_account(qvs_ctx *ctx, const qvs_conn *c, qvs_account *a) {
    const int found = qvs_account_by_id(ctx->store, c->user_id, a);
    quorvane_cleanse(a->auth_hash, sizeof a->auth_hash);
    return found == 1;
}

}  // namespace

int qvs_announce_device(qvs_ctx *ctx, qvs_conn *c, uint8_t type) {
    std::vector<qvs_device> devs;
    if (qvs_account_devices(ctx->store, c->user_id, &devs) != 0) return 0;
    const qvs_device *me = nullptr;
    for (const qvs_device &d : devs)
        if (d.row == c->dev) me = &d;
    uint8_t id[16];
    if (!me || quorvane_device_id(me->x25519_pub, me->ed25519_pub, id) != 0) return 0;
    qvs_frame_builder f(type);
    f.put(QVS_TAG_DEVICE_ID, id, 16);
    f.put(QVS_TAG_DEV_X25519, me->x25519_pub, 32);
    f.put(QVS_TAG_DEV_ED25519, me->ed25519_pub, 32);
    f.put(QVS_TAG_CERT, me->cert, 64);
    qvs_push_to_users(ctx, {std::vector<uint8_t>(c->user_id, c->user_id + 16)}, c->dev, f.take());
    return 0;
}

int64_t qvs_own_other_device(qvs_ctx *ctx, const qvs_conn *c, const uint8_t device_id[16]) {
    std::vector<qvs_device> devs;
    if (qvs_account_devices(ctx->store, c->user_id, &devs) != 0) return 0;
    for (const qvs_device &d : devs) {
        uint8_t id[16];
        if (d.row != c->dev && quorvane_device_id(d.x25519_pub, d.ed25519_pub, id) == 0 && std::memcmp(id, device_id, 16) == 0) return d.row;
    }
    return 0;
}

static int qvs_on_escrow_rk_set(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) {
    const uint8_t *escrow = nullptr;
    if (!rec.fixed(QVS_TAG_ESCROW, QVS_ESCROW_LEN, &escrow)) return -1;
    quorvane_escrow_params params{};
    if (quorvane_escrow_parse(escrow, QVS_ESCROW_LEN, &params) != 0 || params.kind != QV_ESCROW_KIND_RK)
        return ack(c, QVS_BACKUP_MALFORMED);
#ifdef QV_SERVER_TEST_KNOBS
    // a test kills the server (or the client) between the escrow and its answer
    if (ctx->knobs.escrow_hold == 2) {
        n_log(LOG_NOTICE, "server: %s set its recovery-key escrow; it is dropped and not answered", c->user.c_str());
        return 0;
    }
    if (ctx->knobs.escrow_hold == 1) {
        n_log(LOG_NOTICE, "server: %s set its recovery-key escrow; the answer is held", c->user.c_str());
        return qvs_account_set_rk_escrow(ctx->store, c->user_id, escrow) == 0 ? 0 : -1;
    }
#endif
    if (qvs_account_set_rk_escrow(ctx->store, c->user_id, escrow) != 0) return ack(c, QVS_BACKUP_FAILED);
    qvs_account a{};
    if (own_account(ctx, c, &a)) qvs_push_to_users(ctx, {std::vector<uint8_t>(c->user_id, c->user_id + 16)}, c->dev, escrow_frame(a));
    n_log(LOG_INFO, "server: %s set its recovery-key escrow", c->user.c_str());
    return ack(c, QVS_BACKUP_OK);
}

static int qvs_on_rk_request(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) {
    const uint8_t *flag = nullptr;
    if (!rec.fixed_or_absent(QVS_TAG_RK_FLAG, 1, &flag)) return -1;
    qvs_account a{};
    if (!own_account(ctx, c, &a)) return 0;
    c->replies.push_back(escrow_frame(a));
    if (flag && *flag) return qvs_announce_device(ctx, c, QV_FT_RK_PEER);
    return 0;
}

static int qvs_on_rk_share(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) {
    const uint8_t *target = nullptr, *sealed = nullptr;
    if (!rec.fixed(QVS_TAG_DEVICE_ID, 16, &target) || !rec.fixed(QVS_TAG_RK_SEALED, QVS_RK_SEALED_LEN, &sealed)) return -1;
    const int64_t to = qvs_own_other_device(ctx, c, target);
    qvs_account a{};
    if (!to || !own_account(ctx, c, &a)) {
        n_log(LOG_NOTICE, "server: a recovery key of %s for a device not its own dropped", c->user.c_str());
        return 0;
    }
    qvs_frame_builder f(QV_FT_RK_DELIVERED);
    f.put(QVS_TAG_RK_SEALED, sealed, QVS_RK_SEALED_LEN);
    if (a.has_rk_escrow) f.put(QVS_TAG_ESCROW, a.rk_escrow, QVS_ESCROW_LEN);
    ctx->pushes.push_back({to, std::make_shared<const std::vector<uint8_t>>(f.take()), 0, nullptr, true});
    return 0;
}

static int qvs_on_backup_set(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) {
    const uint8_t *id = nullptr, *header = nullptr;
    if (!rec.fixed(QVS_TAG_BLOB, 16, &id) || !rec.fixed(QVS_TAG_BACKUP_HEADER, QVS_BACKUP_HEADER_LEN, &header)) return -1;
    uint8_t salt[QV_BACKUP_SALT_LEN];
    if (quorvane_backup_hdr_parse(header, QVS_BACKUP_HEADER_LEN, salt) != 0) return ack(c, QVS_BACKUP_MALFORMED);
    qvs_blob b{};
    const int found = qvs_blob_get(ctx->store, id, &b);
    if (found < 0) return ack(c, QVS_BACKUP_FAILED);
    // another account's blob, or an upload still open, is nobody's backup
    if (found == 0 || !b.finished || std::memcmp(b.owner, c->user_id, 16) != 0) return ack(c, QVS_BACKUP_NO_BLOB);
    qvs_backup k{};
    std::memcpy(k.blob_id, id, 16);
    std::memcpy(k.header, header, QVS_BACKUP_HEADER_LEN);
    k.at_ms = qvs_wall_ms(ctx);
    k.size = b.total;
    if (qvs_backup_put(ctx->store, c->user_id, &k, &ctx->blobs_gone) < 0) return ack(c, QVS_BACKUP_FAILED);
    n_log(LOG_INFO, "server: %s keeps a backup of %llu bytes", c->user.c_str(), static_cast<unsigned long long>(b.total));
    return ack(c, QVS_BACKUP_OK);
}

static int qvs_on_backup_list(qvs_ctx *ctx, qvs_conn *c, const qvs_records &) {
    std::vector<qvs_backup> have;
    qvs_frame_builder f(QV_FT_BACKUP_SLOTS);
    if (qvs_backup_list(ctx->store, c->user_id, &have) == 0) {
        for (const qvs_backup &k : have) {
            // the reference is the blob id, with room for a longer one
            uint8_t slot[QVS_BACKUP_SLOT_LEN] = {};
            std::memcpy(slot, k.blob_id, 16);
            qv_bytes::put_be64(slot + 32, k.at_ms);
            qv_bytes::put_be64(slot + 40, k.size);
            slot[48] = 1;
            std::memcpy(slot + 49, k.header, QVS_BACKUP_HEADER_LEN);
            f.put(QVS_TAG_BACKUP_SLOT, slot, sizeof slot);
        }
    }
    c->replies.push_back(f.take());
    return 0;
}

static int qvs_on_backup_delete(qvs_ctx *ctx, qvs_conn *c, const qvs_records &) {
    if (qvs_backup_delete_all(ctx->store, c->user_id, &ctx->blobs_gone) != 0) return ack(c, QVS_BACKUP_FAILED);
    return ack(c, QVS_BACKUP_OK);
}

// The account goes with everything of it once the password is proven; the
// answer goes out, then every connection of the account ends. Wrong
// passwords count with the password change's: a stolen session gets no fast
// guessing out of either.
static int qvs_on_delete_account(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) {
    const uint8_t *auth = nullptr;
    if (!rec.fixed(QVS_TAG_AUTH, 32, &auth)) return -1;
    auto answer = [&](uint8_t s) {
        qvs_frame_builder f(QV_FT_ACCOUNT_DELETED);
        f.put(QVS_TAG_DELETE_STATUS, &s, 1);
        c->replies.push_back(f.take());
        return 0;
    };
    qvs_account a{};
    if (qvs_account_by_id(ctx->store, c->user_id, &a) != 1) return answer(QVS_DELETE_FAILED);
    uint8_t h[32];
    const bool right = qvs_auth_hash(a.auth_salt, auth, h) == 0 && quorvane_ct_eq(h, a.auth_hash, 32);
    quorvane_cleanse(h, sizeof h);
    quorvane_cleanse(a.auth_hash, sizeof a.auth_hash);
    if (!right) {
        if (++c->pw_wrong >= QVS_PW_WRONG_MAX) c->phase = QVS_DONE;
        return answer(QVS_DELETE_WRONG);
    }
    if (const uint8_t s = qvs_admin_deletion_refusal(ctx, a); s != QVS_DELETE_OK) return answer(s);
    std::vector<qvs_device> devs;
    if (qvs_account_devices(ctx->store, c->user_id, &devs) != 0) return answer(QVS_DELETE_FAILED);
    std::vector<std::array<uint8_t, 16>> ids;
    for (const qvs_device &d : devs) {
        ids.emplace_back();
        if (quorvane_device_id(d.x25519_pub, d.ed25519_pub, ids.back().data()) != 0) return answer(QVS_DELETE_FAILED);
    }
    if (qvs_account_delete(ctx->store, c->user_id, ids, &ctx->blobs_gone) != 0) return answer(QVS_DELETE_FAILED);
    for (const qvs_device &d : devs) ctx->revoked.push_back(d.row);
    c->phase = QVS_DONE;  // this one ends once its answer is out
    n_log(LOG_INFO, "server: %s deleted its account", c->user.c_str());
    return answer(QVS_DELETE_OK);
}

void qvs_backup_after_commit(qvs_ctx *ctx, bool committed) {
    if (!ctx) return;
    if (committed)
        for (const auto &id : ctx->blobs_gone) qvs_blob_remove_files(ctx, id.data());
    ctx->blobs_gone.clear();
}

/* ---- the frames this file serves ---- */

// An account deleted (ACCOUNT_DELETED) ends every connection of the
// account; a recovery-key request also goes to the account's other devices
// as RK_PEER when asked, and a share to the named device as RK_DELIVERED.
namespace {
constexpr qvs_frame_handler BACKUP_FRAMES[] = {
    {QV_FT_DELETE_ACCOUNT, QVS_SIGNED_IN, qvs_on_delete_account},
    {QV_FT_BACKUP_SET,     QVS_SIGNED_IN, qvs_on_backup_set},
    {QV_FT_BACKUP_LIST,    QVS_SIGNED_IN, qvs_on_backup_list},
    {QV_FT_BACKUP_DELETE,  QVS_SIGNED_IN, qvs_on_backup_delete},
    {QV_FT_ESCROW_RK_SET,  QVS_SIGNED_IN, qvs_on_escrow_rk_set},
    {QV_FT_RK_REQUEST,     QVS_SIGNED_IN, qvs_on_rk_request},
    {QV_FT_RK_SHARE,       QVS_SIGNED_IN, qvs_on_rk_share},
};
}  // namespace

const std::span<const qvs_frame_handler> QVS_BACKUP_FRAMES{BACKUP_FRAMES};
