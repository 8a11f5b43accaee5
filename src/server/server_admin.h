// Server administration: accounts that wait for an admin's approval (when the
// operator asks for it), the user list, server roles and the moderation scopes
// of server moderators. Every request is checked against what the store holds
// now (the asker's role as the connection signed in may have changed since).
// Handlers: 0 handled, -1 the client broke the protocol (as qvs_handle_frame).
// Store functions: 0 ok, -1 failure, unless said otherwise.
#pragma once

#include "server_handlers.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Records.
enum : uint8_t { QVS_TAG_ADMIN_NAME = 1, QVS_TAG_ADMIN_ROLE = 15, QVS_TAG_ADMIN_STATUS = 34, QVS_TAG_ADMIN_SECOND = 35,
                 QVS_TAG_SCOPE_ALL = 37 };

// Statuses of frame 148 (the client keeps the byte for its screens).
enum : uint8_t {
    QVS_ADMIN_OK = 0,
    QVS_ADMIN_NOT_ALLOWED = 1,  // the asker is not a server admin, or names itself
    QVS_ADMIN_NO_SUCH = 2,      // no such account, or a scope names a conversation the server does not have
    QVS_ADMIN_BAD_VALUE = 3,    // a decision, role or flag out of range, or more than QVS_SCOPE_IDS_MAX channels
    QVS_ADMIN_WRONG_STATE = 4,  // a decision on an account not waiting, a role for one not approved, a scope for a non-moderator
    QVS_ADMIN_FAILED = 6,
};
// What an account's approval is.
enum : uint8_t { QVS_APPROVED = 0, QVS_WAITING = 1, QVS_REJECTED = 2 };
// A registration that made, or added a device to, an account still waiting (frame 130).
constexpr uint8_t QVS_REG_WAITING = 3;
// Sign-in refusals (frame 133) for accounts not approved.
constexpr uint8_t QVS_LOGIN_WAITING = 0, QVS_LOGIN_REJECTED = 3;

constexpr size_t QVS_ADMIN_LIST_MAX = 64;  // entries of one list: as many as the client keeps
constexpr size_t QVS_SCOPE_IDS_MAX = 32;   // channels of one moderator's scope

// One entry of the administration lists.
struct qvs_admin_account {
    uint8_t user_id[16];
    std::string name;
    uint8_t role;    // 0 user, 1 admin, 2 moderator
    uint8_t second;  // the users list: 1 when a moderator's scope is every conversation; the waiting list: 0
};

// Account deletion (frame 172's status): the server's only admin may not
// delete its account while others remain, since nobody would be left to
// approve accounts or give roles. QVS_DELETE_OK (0) when it may.
constexpr uint8_t QVS_DELETE_ONLY_ADMIN = 2;
[[nodiscard]] uint8_t qvs_admin_deletion_refusal(qvs_ctx *ctx, const qvs_account &acct);

// Registration and sign-in:
// - account_create makes the account as qvs_account_create does (1 the name is taken); with approvals required,
//   every account but the server's first waits for an admin. *waits says whether it does.
// - reg_status: QVS_REG_WAITING for an account still waiting, else `status` unchanged.
// - sign_in_refusal: -1 when the account may sign in, else the refusal to answer with (a failure refuses too).
[[nodiscard]] int qvs_admin_account_create(qvs_ctx *ctx, const qvs_account *acct, const qvs_device *dev, bool *waits);
[[nodiscard]] uint8_t qvs_admin_reg_status(qvs_ctx *ctx, const uint8_t user_id[16], uint8_t status);
// - device_refusal: QVS_REG_OK when the account may take a device (or be reset), else the refusal to answer
//   with: a turned-away account is told it was rejected (QVS_REG_ADDRESS_LIMITED, the client's "rejected").
[[nodiscard]] int qvs_admin_sign_in_refusal(qvs_ctx *ctx, const uint8_t user_id[16]);
[[nodiscard]] uint8_t qvs_admin_device_refusal(qvs_ctx *ctx, const uint8_t user_id[16]);

// The role a member moderates a conversation with: its own role there, or
// moderator (2) when it is a server admin, or a server moderator whose scope
// covers the conversation. A store failure grants nothing.
[[nodiscard]] uint8_t qvs_admin_moderation_role(qvs_ctx *ctx, const uint8_t user_id[16], const uint8_t conv_id[16], uint8_t conv_role);

/* ---- store (server_admin_store.cpp) ---- */
// - create_waiting: the account and its waiting mark in one step (as qvs_account_create: 1 the name is taken).
// - approval: QVS_APPROVED, QVS_WAITING or QVS_REJECTED; -1 a failure. approval_set: QVS_APPROVED removes the mark.
// - accounts: the waiting ones, or the approved ones, oldest first, at most `max`.
// - set_role: 1 when there is no such account; leaving the moderator role forgets the scope. admin_count: the admins.
// - scope_set replaces the moderator's scope; scope_covers: 1 when it covers the conversation, 0 not, -1 failure.
[[nodiscard]] int qvs_account_create_waiting(qvs_store *st, const qvs_account *acct, const qvs_device *dev, uint64_t now_ms);
[[nodiscard]] int qvs_approval(qvs_store *st, const uint8_t user_id[16]);
[[nodiscard]] int qvs_approval_set(qvs_store *st, const uint8_t user_id[16], uint8_t state, uint64_t now_ms);
[[nodiscard]] int qvs_admin_accounts(qvs_store *st, bool waiting, size_t max, std::vector<qvs_admin_account> *out);
[[nodiscard]] int qvs_account_set_role(qvs_store *st, const uint8_t user_id[16], uint8_t role);
[[nodiscard]] int qvs_admin_count(qvs_store *st, uint64_t *count);  // accounts with the server role 1
[[nodiscard]] int qvs_mod_scope_set(qvs_store *st, const uint8_t user_id[16], bool everywhere,
                                    const std::vector<std::array<uint8_t, 16>> &convs);
[[nodiscard]] int qvs_mod_scope_covers(qvs_store *st, const uint8_t user_id[16], const uint8_t conv_id[16]);
