// Account care on the server: the recovery-key escrow (set, rotated, asked
// for, and the key passed between the account's own devices) and the
// account's history backups: opaque sealed blobs the client uploaded, kept
// per account (at most QVS_BACKUPS_MAX), listed, replaced and deleted. The
// server never opens a backup; it checks only that the blob is the account's
// own finished upload and that the header is one.
// Store results as in server_store.h: 0 ok, 1 where stated, -1 failure.
// Handlers as in server_handlers.h: 0 handled, -1 the connection is dropped.
#pragma once

#include "server_handlers.h"

#include <array>
#include <string>
#include <cstddef>
#include <cstdint>
#include <vector>

enum : uint8_t { QVS_TAG_BACKUP_HEADER = 85, QVS_TAG_BACKUP_SLOT = 86, QVS_TAG_BACKUP_STATUS = 87, QVS_TAG_RK_FLAG = 88, QVS_TAG_RK_SEALED = 89 };
// Statuses of frame 178 (the client reads 0 as done, anything else as failed).
enum : uint8_t { QVS_BACKUP_OK = 0, QVS_BACKUP_NO_BLOB = 1, QVS_BACKUP_MALFORMED = 2, QVS_BACKUP_FAILED = 6 };

constexpr size_t QVS_BACKUPS_MAX        = 8;    // backups one account keeps; a ninth replaces the oldest
constexpr size_t QVS_BACKUP_HEADER_LEN  = 21;
constexpr size_t QVS_BACKUP_SLOT_LEN    = 70;   // a listed backup: reference 32, time 8, size 8, flag 1, header 21
constexpr size_t QVS_RK_SEALED_LEN      = 80;   // a 32-byte key sealed to a device's X25519 key

struct qvs_backup {
    uint8_t blob_id[16];
    uint8_t header[QVS_BACKUP_HEADER_LEN];
    uint64_t at_ms;   // when the server took it (wall clock)
    uint64_t size;    // the blob's sealed length
};

// Backups (server_store_backup.cpp)
// - put adds one (1 when it is there already: nothing changes); past QVS_BACKUPS_MAX the oldest go,
//   with their blob rows, and their ids are added to *gone (the caller removes the files after the commit).
// - list gives the account's, newest first.
// - delete_all removes every backup of the account with its blob rows; their ids added to *gone.
// - in_backup: 1 when some backup keeps the blob (expiry passes it by), 0 not.
[[nodiscard]] int qvs_backup_put(qvs_store *st, const uint8_t user_id[16], const qvs_backup *b, std::vector<std::array<uint8_t, 16>> *gone);
[[nodiscard]] int qvs_backup_list(qvs_store *st, const uint8_t user_id[16], std::vector<qvs_backup> *out);
[[nodiscard]] int qvs_backup_delete_all(qvs_store *st, const uint8_t user_id[16], std::vector<std::array<uint8_t, 16>> *gone);

// Account deletion (server_store_account.cpp): every row naming the account, its devices (device_ids
// name them as grants do) or what it sent goes in one savepoint: conversations it leaves (one left
// with nobody goes whole), copies waiting for its devices and copies it sent (counts given back),
// its history copies, prekeys, key requests, read marks, adds, revocations, backups, blobs (ids
// added to *gone for their files), devices and the account itself; its name is free again.
[[nodiscard]] int qvs_account_delete(qvs_store *st, const uint8_t user_id[16], const std::vector<std::array<uint8_t, 16>> &device_ids,
                                     std::vector<std::array<uint8_t, 16>> *gone);

enum : uint8_t { QVS_TAG_DELETE_STATUS = 78 };
enum : uint8_t { QVS_DELETE_OK = 0, QVS_DELETE_WRONG = 1, QVS_DELETE_FAILED = 6 };

// The signed-in device's keys as the server holds them (device id, 4, 5, 6),
// in a frame of `type` to the account's other devices: a device asking for
// history (160) or for the recovery key (180).
int qvs_announce_device(qvs_ctx *ctx, qvs_conn *c, uint8_t type);
// The store's number of the account's other device with this device id, 0 when there is none.
int64_t qvs_own_other_device(qvs_ctx *ctx, const qvs_conn *c, const uint8_t device_id[16]);
void qvs_blob_remove_files(const qvs_ctx *ctx, const uint8_t id[16]);  // server_blobs.cpp: the blob's file and part
/* ---- e-mail and resets by e-mail (server_email.cpp, server_store_email.cpp) ---- */

enum : uint8_t { QVS_TAG_EMAIL = 93, QVS_TAG_EMAIL_STATUS = 94, QVS_TAG_EMAIL_CODE = 95, QVS_TAG_RESET_AT = 97, QVS_TAG_EMAIL_PENDING = 98 };
// Statuses of frames 185 and 186, as the client reads them.
enum : uint8_t {
    QVS_MAIL_OK = 0, QVS_MAIL_NONE = 1, QVS_MAIL_BAD_ADDRESS = 2, QVS_MAIL_TAKEN = 3, QVS_MAIL_WRONG_PASSWORD = 4,
    QVS_MAIL_WRONG_CODE = 5, QVS_MAIL_EXPIRED = 6, QVS_MAIL_TOO_MANY = 7, QVS_MAIL_TOO_EARLY = 8, QVS_MAIL_NOTHING = 9,
    QVS_MAIL_FAILED = 10,
};
constexpr size_t   QVS_MAIL_ADDRESS_MAX = 254;
constexpr uint64_t QVS_MAIL_CODE_MS     = 3600000;    // an address's code holds an hour
constexpr uint32_t QVS_MAIL_TRIES       = 5;          // guesses one code takes; then a new one must be asked for
constexpr uint64_t QVS_MAIL_WINDOW_MS   = 86400000;   // codes one account is mailed are counted over a day ...
constexpr uint64_t QVS_MAIL_PER_WINDOW  = 5;          // ... and at most this many go out in it
constexpr uint64_t QVS_RESET_WAIT_MS    = 86400000;   // a reset works a day after it was asked, so the devices can cancel it
constexpr uint64_t QVS_RESET_HOLD_MS    = 3 * 86400000ull;  // and for two days after that
constexpr uint64_t QVS_LOOKUP_WINDOW_MS = 3600000;    // address look-ups from one network address are counted over an hour ...
constexpr uint64_t QVS_LOOKUPS_PER_WINDOW = 20;       // ... and at most this many are answered: a look-up tells a name
constexpr size_t   QVS_LOOKUP_TABLE_MAX = 65536;      // network addresses counted at once

struct qvs_email {
    std::string address;   // verified, empty when none
    std::string pending;   // waiting for its code
    uint8_t code[32];      // hash of the pending code
    int has_code;
    uint64_t code_until;
    uint32_t tries;
};
struct qvs_reset {
    uint8_t code[32];      // hash of the mailed code
    uint64_t usable_ms, until_ms;
    uint32_t tries;
    int redeemed;          // the code was taken: the reset code's hash is kept for the registration
    uint8_t redeemed_hash[32];
};
// Store: get 1 found / 0 none; put replaces the row (an email row with neither address goes);
// owner finds the account whose verified address it is (1 / 0); reset drop 1 when there was none;
// mail_note counts one mail (and forgets those older than the window); account_reset gives the
// account a new identity, auth value and password escrow, revokes every device it had, drops its
// recovery escrow and reset, and adds `dev`, all or nothing.
[[nodiscard]] int qvs_email_get(qvs_store *st, const uint8_t user_id[16], qvs_email *out);
[[nodiscard]] int qvs_email_put(qvs_store *st, const uint8_t user_id[16], const qvs_email *e);
[[nodiscard]] int qvs_email_owner(qvs_store *st, const std::string &address, uint8_t user_id[16]);
[[nodiscard]] int qvs_reset_get(qvs_store *st, const uint8_t user_id[16], qvs_reset *out);
[[nodiscard]] int qvs_reset_put(qvs_store *st, const uint8_t user_id[16], const qvs_reset *r);
[[nodiscard]] int qvs_reset_drop(qvs_store *st, const uint8_t user_id[16]);
[[nodiscard]] int qvs_mail_note(qvs_store *st, const uint8_t user_id[16], uint64_t now_ms);
[[nodiscard]] int qvs_mail_since(qvs_store *st, const uint8_t user_id[16], uint64_t since_ms, uint64_t *out);
[[nodiscard]] int qvs_account_reset(qvs_store *st, const qvs_account *acct, const qvs_device *dev);

// The operator's reset code for the account NAME, as TEXT (19 characters):
// a registration of the name carrying it within QVS_RESET_HOLD_MS starts the
// account over, as a mailed code redeemed does. 0 issued and committed,
// 1 no such account, -1 failure (TEXT empty).
[[nodiscard]] int qvs_reset_code_issue(qvs_store *st, const std::string &name, uint64_t now, char text[20]);
// A registration of a taken name carrying a reset code: the registration
// status (QVS_REG_OK when the account was reset to this identity and device).
[[nodiscard]] uint8_t qvs_register_reset(qvs_ctx *ctx, const qvs_account &have, const qvs_account &fresh, const uint8_t code[10],
                                         const qvs_device &dev);

// After the turn's commit: the files of blobs whose rows the turn deleted go
// (committed), or stay named (the commit failed, the rows are back).
void qvs_backup_after_commit(qvs_ctx *ctx, bool committed);
