// Server administration: the waiting and the approved accounts, decisions on
// waiting accounts, server roles and moderators' scopes. Only a server admin
// (role 1, as the store holds it now) is answered with a list or has a
// request carried out, and never on its own account: an admin neither
// approves nor changes itself, so the server always keeps an admin. A role
// change ends the changed account's connections, since the role reaches a
// client only when it signs in (frame 132).
#include "server_admin.h"

#include "n_log.h"
#include "quorvane_crypto.h"
#include "quorvane_proto.h"
#include "server_backup.h"
#include "server_frames.h"

#include <cstring>

namespace {

enum : uint8_t { ROLE_ADMIN = 1, ROLE_MODERATOR = 2, ROLE_MAX = 2 };
enum : uint8_t { DECIDE_APPROVE = 1, DECIDE_REJECT = 2 };

int answer(qvs_conn *c, uint8_t status, const std::vector<qvs_admin_account> &list = {}) {
    qvs_frame_builder f(QV_FT_ADMIN_ANSWER);
    f.put(QVS_TAG_ADMIN_STATUS, &status, 1);
    for (const qvs_admin_account &e : list) {
        f.put(QVS_TAG_USER_ID, e.user_id, 16);
        f.put(QVS_TAG_ADMIN_NAME, e.name.data(), e.name.size());
        f.put(QVS_TAG_ADMIN_ROLE, &e.role, 1);
        f.put(QVS_TAG_ADMIN_SECOND, &e.second, 1);
    }
    c->replies.push_back(f.take());
    return 0;
}

// The asker's standing for a request on `target` (null: a list): "" when it
// may, else why not, with the status to answer.
const char *may_administer(qvs_ctx *ctx, const qvs_conn *c, const uint8_t *target, uint8_t *status) {
    qvs_account me{};
    const int found = qvs_account_by_id(ctx->store, c->user_id, &me);
    quorvane_cleanse(me.auth_hash, sizeof me.auth_hash);
    *status = found < 0 ? QVS_ADMIN_FAILED : QVS_ADMIN_NOT_ALLOWED;
    if (found < 0) return "a store failure";
    if (found == 0 || me.role != ROLE_ADMIN) return "not a server admin";
    if (target && std::memcmp(target, c->user_id, 16) == 0) return "its own account";
    *status = QVS_ADMIN_OK;
    return "";
}

// What every request on an account checks first: the asker may administer
// it, the request's value is in range, the account exists (*who) and its
// approval (*state). "" when all hold, else why not, with the status.
const char *check_request(qvs_ctx *ctx, const qvs_conn *c, const uint8_t user[16], bool value_ok, qvs_account *who, int *state,
                          uint8_t *status) {
    const char *bad = may_administer(ctx, c, user, status);
    if (*bad) return bad;
    if (!value_ok) {
        *status = QVS_ADMIN_BAD_VALUE;
        return "a value out of range";
    }
    const int found = qvs_account_by_id(ctx->store, user, who);
    quorvane_cleanse(who->auth_hash, sizeof who->auth_hash);
    *state = found == 1 ? qvs_approval(ctx->store, user) : -1;
    *status = found == 0 ? QVS_ADMIN_NO_SUCH : *state < 0 ? QVS_ADMIN_FAILED : QVS_ADMIN_OK;
    return found == 0 ? "no such account" : *state < 0 ? "a store failure" : "";
}

int refuse(qvs_conn *c, const char *what, const char *why, uint8_t status) {
    n_log(LOG_NOTICE, "server: %s of %s refused: %s", what, c->user.c_str(), why);
    return answer(c, status);
}

// Every signed-in connection of the account ends once the turn has committed.
void end_connections_of(qvs_ctx *ctx, const uint8_t user_id[16]) {
    std::vector<qvs_device> devs;
    if (qvs_account_devices(ctx->store, user_id, &devs) != 0) return;
    for (const qvs_device &d : devs) ctx->revoked.push_back(d.row);
}

}  // namespace

static int qvs_on_admin_list(qvs_ctx *ctx, qvs_conn *c, const qvs_records &, bool waiting) {
    uint8_t status = QVS_ADMIN_OK;
    const char *bad = may_administer(ctx, c, nullptr, &status);
    if (*bad) return refuse(c, waiting ? "a list of waiting accounts" : "a list of users", bad, status);
    std::vector<qvs_admin_account> list;
    if (qvs_admin_accounts(ctx->store, waiting, QVS_ADMIN_LIST_MAX, &list) != 0) return answer(c, QVS_ADMIN_FAILED);
    return answer(c, QVS_ADMIN_OK, list);
}

// Approves (1) or turns away (2) a waiting account. Turned away is for good:
// the name stays taken and every sign-in is refused as revoked, so the same
// person cannot queue itself again under it.
static int qvs_on_admin_approve(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) {
    const uint8_t *user = nullptr, *decision = nullptr;
    if (!rec.fixed(QVS_TAG_USER_ID, 16, &user) || !rec.fixed(QVS_TAG_ADMIN_SECOND, 1, &decision)) return -1;
    qvs_account who{};
    int state = -1;
    uint8_t status = QVS_ADMIN_OK;
    const uint8_t now = *decision == DECIDE_APPROVE ? QVS_APPROVED : QVS_REJECTED;
    const char *bad = check_request(ctx, c, user, *decision == DECIDE_APPROVE || *decision == DECIDE_REJECT, &who, &state, &status);
    if (!*bad && state != QVS_WAITING) bad = "an account not waiting", status = QVS_ADMIN_WRONG_STATE;
    if (!*bad && qvs_approval_set(ctx->store, user, now, qvs_wall_ms(ctx)) != 0) bad = "a store failure", status = QVS_ADMIN_FAILED;
    if (*bad) return refuse(c, "an account decision", bad, status);
    n_log(LOG_INFO, "server: %s %s %s", c->user.c_str(), now == QVS_APPROVED ? "approved" : "turned away", who.name.c_str());
    return answer(c, QVS_ADMIN_OK);
}

// Sets another approved account's server role.
static int qvs_on_admin_role(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) {
    const uint8_t *user = nullptr, *role = nullptr;
    if (!rec.fixed(QVS_TAG_USER_ID, 16, &user) || !rec.fixed(QVS_TAG_ADMIN_ROLE, 1, &role)) return -1;
    qvs_account who{};
    int state = -1;
    uint8_t status = QVS_ADMIN_OK;
    const char *bad = check_request(ctx, c, user, *role <= ROLE_MAX, &who, &state, &status);
    if (!*bad && state != QVS_APPROVED) bad = "an account not approved", status = QVS_ADMIN_WRONG_STATE;
    if (!*bad && who.role != *role && qvs_account_set_role(ctx->store, user, *role) != 0) bad = "a store failure", status = QVS_ADMIN_FAILED;
    if (*bad) return refuse(c, "a server role change", bad, status);
    if (who.role != *role) {
        end_connections_of(ctx, user);
        n_log(LOG_INFO, "server: %s gave %s the server role %u", c->user.c_str(), who.name.c_str(), *role);
    }
    return answer(c, QVS_ADMIN_OK);
}

// A server moderator's scope: every conversation (TLV 37 1, no ids), or the
// channels named (TLV 37 0, one TLV 17 each, at most QVS_SCOPE_IDS_MAX, each one
// the server has); none at all takes the moderator's powers away.
static int qvs_on_admin_scope(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) {
    const uint8_t *user = nullptr, *all = nullptr;
    if (!rec.fixed(QVS_TAG_USER_ID, 16, &user) || !rec.fixed(QVS_TAG_SCOPE_ALL, 1, &all)) return -1;
    std::vector<std::array<uint8_t, 16>> convs;
    size_t named = 0;
    const bool whole = rec.each(QVS_TAG_CONV_ID, [&](const uint8_t *v, size_t n) {
        if (n != 16) return false;
        if (++named <= QVS_SCOPE_IDS_MAX) std::memcpy(convs.emplace_back().data(), v, 16);
        return true;
    });
    if (!whole) return -1;
    qvs_account who{};
    int state = -1;
    uint8_t status = QVS_ADMIN_OK;
    const bool in_bounds = *all <= 1 && !(*all && named) && named <= QVS_SCOPE_IDS_MAX;
    const char *bad = check_request(ctx, c, user, in_bounds, &who, &state, &status);
    if (!*bad && who.role != ROLE_MODERATOR) bad = "an account that is not a moderator", status = QVS_ADMIN_WRONG_STATE;
    for (size_t i = 0; !*bad && i < convs.size(); i++) {
        const int have = qvs_conv_exists(ctx->store, convs[i].data());
        if (have != 1) bad = have < 0 ? "a store failure" : "a conversation there is not", status = have < 0 ? QVS_ADMIN_FAILED : QVS_ADMIN_NO_SUCH;
    }
    if (!*bad && qvs_mod_scope_set(ctx->store, user, *all == 1, convs) != 0) bad = "a store failure", status = QVS_ADMIN_FAILED;
    if (*bad) return refuse(c, "a moderation scope", bad, status);
    n_log(LOG_INFO, "server: %s set the scope of %s (%s%zu channels)", c->user.c_str(), who.name.c_str(), *all ? "all, " : "", convs.size());
    return answer(c, QVS_ADMIN_OK);
}

uint8_t qvs_admin_deletion_refusal(qvs_ctx *ctx, const qvs_account &acct) {
    if (acct.role != ROLE_ADMIN) return QVS_DELETE_OK;
    uint64_t admins = 0, accounts = 0;
    if (qvs_admin_count(ctx->store, &admins) != 0 || qvs_store_account_count(ctx->store, &accounts) != 0) return QVS_DELETE_FAILED;
    if (admins > 1 || accounts < 2) return QVS_DELETE_OK;
    n_log(LOG_NOTICE, "server: a deletion of %s refused: the only admin", acct.name.c_str());
    return QVS_DELETE_ONLY_ADMIN;
}

int qvs_admin_account_create(qvs_ctx *ctx, const qvs_account *acct, const qvs_device *dev, bool *waits) {
    *waits = ctx->require_approval && acct->role != ROLE_ADMIN;  // the server's first account has nobody to approve it
    return *waits ? qvs_account_create_waiting(ctx->store, acct, dev, qvs_wall_ms(ctx)) : qvs_account_create(ctx->store, acct, dev);
}

uint8_t qvs_admin_reg_status(qvs_ctx *ctx, const uint8_t user_id[16], uint8_t status) {
    return status == QVS_REG_OK && qvs_approval(ctx->store, user_id) == QVS_WAITING ? QVS_REG_WAITING : status;
}

uint8_t qvs_admin_device_refusal(qvs_ctx *ctx, const uint8_t user_id[16]) {
    switch (qvs_approval(ctx->store, user_id)) {
    case QVS_APPROVED:
    case QVS_WAITING: return QVS_REG_OK;
    case QVS_REJECTED: return QVS_REG_ADDRESS_LIMITED;  // turned away for good: no device makes it an account again
    default: return QVS_REG_FAILED;
    }
}

int qvs_admin_sign_in_refusal(qvs_ctx *ctx, const uint8_t user_id[16]) {
    switch (qvs_approval(ctx->store, user_id)) {
    case QVS_APPROVED: return -1;
    case QVS_WAITING: return QVS_LOGIN_WAITING;
    case QVS_REJECTED: return QVS_LOGIN_REJECTED;
    default: return QVS_LOGIN_FAILED;
    }
}

uint8_t qvs_admin_moderation_role(qvs_ctx *ctx, const uint8_t user_id[16], const uint8_t conv_id[16], uint8_t conv_role) {
    if (conv_role == ROLE_ADMIN || conv_role == ROLE_MODERATOR) return conv_role;
    qvs_account me{};
    const int found = qvs_account_by_id(ctx->store, user_id, &me);
    quorvane_cleanse(me.auth_hash, sizeof me.auth_hash);
    if (found != 1) return conv_role;
    if (me.role == ROLE_ADMIN) return ROLE_MODERATOR;
    if (me.role == ROLE_MODERATOR && qvs_mod_scope_covers(ctx->store, user_id, conv_id) == 1) return ROLE_MODERATOR;
    return conv_role;
}

/* ---- the frames this file serves ---- */

// The lists answer with the waiting or the approved accounts; approvals,
// roles and scopes with the status alone.
namespace {
constexpr qvs_frame_handler ADMIN_FRAMES[] = {
    {QV_FT_ADMIN_PENDING, QVS_SIGNED_IN, [](qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) { return qvs_on_admin_list(ctx, c, rec, true); }},
    {QV_FT_ADMIN_USERS,   QVS_SIGNED_IN, [](qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) { return qvs_on_admin_list(ctx, c, rec, false); }},
    {QV_FT_ADMIN_APPROVE, QVS_SIGNED_IN, qvs_on_admin_approve},
    {QV_FT_ADMIN_ROLE,    QVS_SIGNED_IN, qvs_on_admin_role},
    {QV_FT_ADMIN_SCOPE,   QVS_SIGNED_IN, qvs_on_admin_scope},
};
}  // namespace

const std::span<const qvs_frame_handler> QVS_ADMIN_FRAMES{ADMIN_FRAMES};
