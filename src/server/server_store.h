// The server's storage behind one narrow interface, kept in one SQLite file
// (WAL, synchronous=FULL). Nothing outside server_store*.cpp knows SQL.
// Changes made during one turn of the event loop join one transaction, opened
// by the first change and closed by qvs_store_commit, so a turn costs one sync.
// Results: 0 ok, 1 "already there" where stated, -1 failure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

constexpr int    QVS_SCHEMA_VERSION = 12;
constexpr size_t QVS_SALT_LEN = 16;
constexpr size_t QVS_ESCROW_LEN = 82;
constexpr size_t QVS_EXTRA_LEN = 10;
constexpr size_t QVS_MAX_DEVICES = 5;
constexpr size_t QVS_OTK_MAX = 16;            // one-time prekeys kept per device: a published set holds at most this
constexpr size_t QVS_SEALED_KEY_LEN = 80;     // a 32-byte key sealed to an X25519 key

struct qvs_store;

struct qvs_device {
    uint8_t x25519_pub[32];
    uint8_t ed25519_pub[32];
    uint8_t cert[64];
    int64_t row;  // the store's number for the device, set by the readers; envelopes are kept under it
};

// A device's published prekeys, and what one reply hands out of them.
struct qvs_prekeys {
    uint32_t spk_id;
    uint8_t  spk[32];
    uint8_t  sig[64];
    size_t   otk_count;
    uint32_t otk_id[QVS_OTK_MAX];
    uint8_t  otk[QVS_OTK_MAX][32];
};
struct qvs_prekey_hand {
    uint32_t spk_id;
    uint8_t  spk[32];
    uint8_t  sig[64];
    int      has_otk;
    uint32_t otk_id;
    uint8_t  otk[32];
};

// A conversation's members with the key sealed to each, and the keys sealed to
// single devices (by device id).
struct qvs_conv_member {
    uint8_t user_id[16];
    uint8_t sealed[QVS_SEALED_KEY_LEN];
    uint8_t role;  // 0 member, 1 admin, 2 moderator
    uint8_t muted; // 1: a moderator muted the member; its envelopes are refused there
};
struct qvs_conv_devkey {
    uint8_t user_id[16];
    uint8_t device_id[16];
    uint8_t sealed[QVS_SEALED_KEY_LEN];
};

// One stored envelope copy of a device.
struct qvs_envelope {
    uint64_t pos;
    uint8_t  conv_id[16];
    std::vector<uint8_t> body;
};

struct qvs_account {
    std::string name;
    uint8_t user_id[16];
    uint8_t role;
    uint8_t auth_salt[QVS_SALT_LEN];
    uint8_t auth_hash[32];  // of the salt and the auth value: the value itself is never kept
    uint8_t identity_pub[32];
    uint8_t pw_escrow[QVS_ESCROW_LEN];
    int has_rk_escrow;
    uint8_t rk_escrow[QVS_ESCROW_LEN];
    int has_extra;
    uint8_t extra[QVS_EXTRA_LEN];
    uint64_t created_ms;
};

[[nodiscard]] qvs_store *qvs_store_open(const char *path);  // creates or migrates the schema
void qvs_store_close(qvs_store *st);                        // commits what is open
[[nodiscard]] int qvs_store_commit(qvs_store *st);          // 0 also when nothing was open; -1 the turn was taken back
[[nodiscard]] int qvs_store_account_count(qvs_store *st, uint64_t *count);
// Work done so far: one per statement run (and savepoint), plus one per
// QVS_VM_STEPS_PER_WORK virtual-machine steps, so that a long scan counts as
// the many rows it reads. The measure the event loop shares out per
// connection and turn. Only grows.
constexpr uint64_t QVS_VM_STEPS_PER_WORK = 32;
[[nodiscard]] uint64_t qvs_store_work(const qvs_store *st);
// Bytes of values the store's changes have written so far (an envelope's
// body, its rows' keys): what the turn's commit must write and sync to the
// log, which the event loop waits for. Only grows.
[[nodiscard]] uint64_t qvs_store_written(const qvs_store *st);
// Bytes the database file is still to grow by when the log is copied into it
// (its pages past what the file holds on disk): taken room that the file
// system does not show yet. 0 for a store in memory; -1 the store failed.
[[nodiscard]] int qvs_store_log_growth(qvs_store *st, uint64_t *bytes);
// Commits that wrote (and so synced the log) so far: with the envelopes
// stored, how many a commit carries. Only grows.
[[nodiscard]] uint64_t qvs_store_commits(const qvs_store *st);
// Whether the open turn changed an account, a device or a password: until it
// commits, an answer read from those may be taken back, so it waits for the commit.
[[nodiscard]] bool qvs_store_accounts_changed(const qvs_store *st);
#ifdef QV_SERVER_TEST_KNOBS
// Test builds: the file whose lines ("name passes fails") make the named
// operations fail after passing that many times; read and removed at the
// store's next faultable operation, so a test arms a fault when it wants it.
void qvs_store_fault_file(qvs_store *st, const char *path);
// Test builds, for a store opened in memory (":memory:"): its whole database
// as bytes, and the store put back to such bytes (what the turn left open is
// dropped, and what the store remembers of its content is read afresh), so a
// fuzz target starts each input from the same state without opening a store.
[[nodiscard]] std::vector<uint8_t> qvs_store_image(qvs_store *st);  // empty on failure
[[nodiscard]] int qvs_store_restore(qvs_store *st, const std::vector<uint8_t> &image);
#endif

[[nodiscard]] int qvs_account_create(qvs_store *st, const qvs_account *acct, const qvs_device *dev);  // 1 when the name is taken
[[nodiscard]] int qvs_account_find(qvs_store *st, const std::string &name, qvs_account *out);        // 1 found, 0 none
[[nodiscard]] int qvs_account_by_id(qvs_store *st, const uint8_t user_id[16], qvs_account *out);      // 1 found, 0 none
[[nodiscard]] int qvs_account_exists(qvs_store *st, const uint8_t user_id[16]);                        // 1 found, 0 none
[[nodiscard]] int qvs_account_devices(qvs_store *st, const uint8_t user_id[16], std::vector<qvs_device> *out);  // in the order they were added
[[nodiscard]] int qvs_device_add(qvs_store *st, const uint8_t user_id[16], const qvs_device *dev);  // 1 already there, 2 the account has QVS_MAX_DEVICES,
                                                                                       // 3 revoked, or its auth value is the one a revoked device held
// The Ed25519 keys of the account's revoked devices, the latest `max` revoked first.
[[nodiscard]] int qvs_revoked_keys(qvs_store *st, const uint8_t user_id[16], size_t max, std::vector<std::array<uint8_t, 32>> *out);
[[nodiscard]] int qvs_account_set_password(qvs_store *st, const uint8_t user_id[16], const uint8_t salt[QVS_SALT_LEN],
                                           const uint8_t hash[32], const uint8_t pw_escrow[QVS_ESCROW_LEN]);
[[nodiscard]] int qvs_account_set_rk_escrow(qvs_store *st, const uint8_t user_id[16], const uint8_t rec[QVS_ESCROW_LEN]);

// Prekeys
// - put replaces the device's signed prekey and every one-time prekey it had.
// - take: 1 with the signed prekey and the lowest one-time prekey, which is deleted; 0 nothing published.
[[nodiscard]] int qvs_prekeys_put(qvs_store *st, int64_t dev, const qvs_prekeys *pk);
[[nodiscard]] int qvs_prekeys_take(qvs_store *st, int64_t dev, qvs_prekey_hand *out);

// Conversations
// create keeps each member's role as given.
[[nodiscard]] int qvs_conv_create(qvs_store *st, const uint8_t conv_id[16], const std::vector<qvs_conv_member> &members,
                                  const std::vector<qvs_conv_devkey> &devkeys);        // 1 when the id exists; all or nothing
[[nodiscard]] int qvs_conv_is_member(qvs_store *st, const uint8_t conv_id[16], const uint8_t user_id[16]);  // 1 member, 0 not
[[nodiscard]] int qvs_conv_members(qvs_store *st, const uint8_t conv_id[16], std::vector<qvs_conv_member> *out);  // in the creator's order
// Where an envelope of `user_id` from its device `sender_dev` goes: 1 with
// *devs every device of every member but the sender's (members in order, each
// one's devices as qvs_account_devices lists them), 2 when the user is muted
// there, 0 when not a member, -1 on failure. Read once per turn and conversation.
[[nodiscard]] int qvs_conv_targets(qvs_store *st, const uint8_t conv_id[16], const uint8_t user_id[16], int64_t sender_dev,
                                   std::vector<int64_t> *devs);
[[nodiscard]] int qvs_conv_device_key(qvs_store *st, const uint8_t conv_id[16], const uint8_t device_id[16],
                                      uint8_t out[QVS_SEALED_KEY_LEN]);                // 1 found, 0 none
[[nodiscard]] int qvs_user_convs(qvs_store *st, const uint8_t user_id[16], std::vector<std::vector<uint8_t>> *out);
[[nodiscard]] int qvs_user_conv_count(qvs_store *st, const uint8_t user_id[16], uint64_t *out);  // conversations it is a member of

// Envelopes, one copy per recipient device under one server-wide position that only grows
// - store: 0 stored, one copy per device (positions in *out, in the order of devs; 0 for a device that
//   has no room for it under `bounds`, which gets none); 1 refused because no device has room (nothing
//   stored). *ack is the frame's position: its last copy's, or a fresh one when there is no recipient,
//   so acknowledgements grow too. -1: a store failure, after which the turn's commit fails (no half
//   of an envelope is kept); the same for history_put.
// - fetch: copies of a device with after < pos <= upto, ascending, of one conversation (or any when
//   conv_id is null), at most max_count, and no more once their bodies reach max_bytes.
// - drop_upto deletes the device's copies of the conversation at or below the cursor (UINT64_MAX: all).
struct qvs_env_bounds {
    uint64_t copies = UINT64_MAX, bytes = UINT64_MAX;                // waiting for one device in all
    uint64_t sender_copies = UINT64_MAX, sender_bytes = UINT64_MAX;  // of them from one sender
    uint64_t reserve_copies = 0, reserve_bytes = 0;                  // a sender under both gets in past the device's totals
};
[[nodiscard]] int qvs_env_store(qvs_store *st, const uint8_t conv_id[16], const uint8_t sender[16], const uint8_t *env, size_t len,
                                const std::vector<int64_t> &devs, const qvs_env_bounds &bounds, std::vector<uint64_t> *out,
                                uint64_t *ack, uint64_t at_ms = 0);  // at_ms: when the server took it (purges read it)
[[nodiscard]] int qvs_env_fetch(qvs_store *st, int64_t dev, const uint8_t *conv_id, uint64_t after, uint64_t upto, size_t max_count,
                                size_t max_bytes, std::vector<qvs_envelope> *out);
[[nodiscard]] int qvs_env_drop_upto(qvs_store *st, int64_t dev, const uint8_t conv_id[16], uint64_t cursor);
[[nodiscard]] uint64_t qvs_env_last_pos(qvs_store *st);  // the last position handed out, 0 before the first
// - handed raises the highest position queued for the device to `pos` (never lowers it);
//   handed_upto reads it: a cursor past it names copies the device never got.
[[nodiscard]] int qvs_env_handed(qvs_store *st, int64_t dev, uint64_t pos);
[[nodiscard]] int qvs_env_handed_upto(qvs_store *st, int64_t dev, uint64_t *out);

// Group keys, read marks, revocation, key requests, presence and history
// - rekey: the listed members and device keys replace the conversation's (1 when it does not exist), and the
//   copies waiting in it for the devices of members left out are deleted; all or nothing. Members who stay keep
//   their roles, newcomers have none (the given roles are not read); a set left without role 1 or 2 gets its
//   first member as admin.
// - a grant is a record of older keys sealed to one device, kept until replaced.
// - read_mark_set moves the user's mark forward only: 1 moved, 0 not.
// - revoke deletes the device with its prekeys, copies and key requests, and refuses it for good (add gives 3).
// - history keeps one copy of each envelope per conversation, the newest `keep`; a page is newest first
//   below `before`, at most `limit` and no more once max_bytes are reached, *more when older ones remain.
//   The copy of the envelope env_store acknowledged last (its position and length) shares the bytes kept
//   for its waiting copies rather than writing them again.
struct qvs_key_request {
    uint8_t conv_id[16];
    uint8_t device_id[16];
    uint8_t user_id[16];
    int64_t dev;
};
[[nodiscard]] int qvs_conv_rekey(qvs_store *st, const uint8_t conv_id[16], const std::vector<qvs_conv_member> &members,
                                 const std::vector<qvs_conv_devkey> &devkeys);
[[nodiscard]] int qvs_conv_grant_put(qvs_store *st, const uint8_t conv_id[16], const uint8_t device_id[16], const uint8_t *rec, size_t len);
[[nodiscard]] int qvs_conv_grant_get(qvs_store *st, const uint8_t conv_id[16], const uint8_t device_id[16], std::vector<uint8_t> *out);
[[nodiscard]] int qvs_read_mark_set(qvs_store *st, const uint8_t user_id[16], const uint8_t conv_id[16], uint64_t pos);
[[nodiscard]] int qvs_read_mark_get(qvs_store *st, const uint8_t user_id[16], const uint8_t conv_id[16], uint64_t *out);  // 1 / 0 none
// spend_auth: the account's auth value of now can no longer add a device (the revoked one may hold it)
[[nodiscard]] int qvs_device_revoke(qvs_store *st, const uint8_t user_id[16], const qvs_device *d, bool spend_auth = true);
[[nodiscard]] int qvs_key_request_put(qvs_store *st, const qvs_key_request *kr);
[[nodiscard]] int qvs_key_request_drop(qvs_store *st, const uint8_t conv_id[16], const uint8_t device_id[16]);
[[nodiscard]] int qvs_key_requests_for(qvs_store *st, const uint8_t user_id[16], std::vector<qvs_key_request> *out);  // of others, in the user's conversations
[[nodiscard]] int qvs_presence_set(qvs_store *st, const uint8_t user_id[16], int on);
[[nodiscard]] int qvs_presence_get(qvs_store *st, const uint8_t user_id[16]);  // 1 public, 0 not
[[nodiscard]] int qvs_user_peers(qvs_store *st, const uint8_t user_id[16], std::vector<std::vector<uint8_t>> *out);  // users sharing a conversation
[[nodiscard]] int qvs_history_put(qvs_store *st, const uint8_t conv_id[16], uint64_t pos, const uint8_t *env, size_t len, uint64_t keep,
                                  uint64_t at_ms = 0);  // the sender is the envelope header's
// - account_stored: the bytes of envelopes the account sent that the store keeps (waiting and history
//   copies, a shared body once), counted in the store as bodies come and go.
[[nodiscard]] int qvs_account_stored(qvs_store *st, const uint8_t user_id[16], uint64_t *out);
[[nodiscard]] int qvs_history_page(qvs_store *st, const uint8_t conv_id[16], uint64_t before, size_t limit, size_t max_bytes,
                                   std::vector<qvs_envelope> *out, int *more);

// Communities ("instances", server_store_inst.cpp)
// - role: 0 member, 1 admin, 2 moderator, QVS_INST_NOT_MEMBER; -1 a failure.
// - invites are found by their token, the SHA-256 of the code a link carries: the code is never kept.
// - create: 1 when the id exists; member_drop, invite_revoke, join_request_put/_drop: 1 when there was nothing to change.
constexpr int QVS_INST_NOT_MEMBER = 3;
struct qvs_inst_member {
    uint8_t user_id[16];
    uint8_t role;
};
struct qvs_inst_channel {
    uint8_t  conv_id[16];
    uint8_t  category, position, flags;
    uint32_t members;
};
struct qvs_invite {
    uint8_t  token[32];
    uint8_t  inst[16];
    uint64_t expiry_ms;  // 0 none
    uint32_t max_uses;   // 0 none
    uint32_t uses;
    uint8_t  creator[16];
    int      revoked;
};
struct qvs_listing {
    uint8_t     conv_id[16];
    std::string name;
    uint32_t    members;
};
[[nodiscard]] int qvs_inst_create(qvs_store *st, const uint8_t inst[16], const uint8_t owner[16], const std::string &name, uint64_t now_ms);
[[nodiscard]] int qvs_inst_name(qvs_store *st, const uint8_t inst[16], std::string *name);  // 1 found, 0 none
[[nodiscard]] int qvs_inst_role(qvs_store *st, const uint8_t inst[16], const uint8_t user[16]);
[[nodiscard]] int qvs_inst_member_set(qvs_store *st, const uint8_t inst[16], const uint8_t user[16], uint8_t role);
// The member leaves (0; 1 when it was none): the last admin leaving hands the role on, and *heir
// (when given) holds the member made admin, else stays empty.
[[nodiscard]] int qvs_inst_member_drop(qvs_store *st, const uint8_t inst[16], const uint8_t user[16],
                                       std::vector<uint8_t> *heir = nullptr);
[[nodiscard]] int qvs_inst_members(qvs_store *st, const uint8_t inst[16], std::vector<qvs_inst_member> *out);
[[nodiscard]] int qvs_inst_of_user(qvs_store *st, const uint8_t user[16], std::vector<std::array<uint8_t, 16>> *out);
[[nodiscard]] int qvs_inst_ban(qvs_store *st, const uint8_t inst[16], const uint8_t user[16], bool on);
[[nodiscard]] int qvs_inst_banned(qvs_store *st, const uint8_t inst[16], const uint8_t user[16]);  // 1 banned, 0 not
[[nodiscard]] int qvs_inst_bans(qvs_store *st, const uint8_t inst[16], std::vector<std::array<uint8_t, 16>> *out);
[[nodiscard]] int qvs_inst_set_categories(qvs_store *st, const uint8_t inst[16], const std::vector<std::pair<uint8_t, std::string>> &cats);
[[nodiscard]] int qvs_inst_categories(qvs_store *st, const uint8_t inst[16], std::vector<std::pair<uint8_t, std::string>> *out);
[[nodiscard]] int qvs_inst_channels(qvs_store *st, const uint8_t inst[16], std::vector<qvs_inst_channel> *out);
[[nodiscard]] int qvs_inst_channel_place(qvs_store *st, const uint8_t conv[16], uint8_t category, uint8_t position, uint8_t flags);
[[nodiscard]] int qvs_invite_put(qvs_store *st, const qvs_invite &inv);
[[nodiscard]] int qvs_invite_find(qvs_store *st, const uint8_t token[32], qvs_invite *inv);  // 1 found, 0 none
[[nodiscard]] int qvs_invite_list(qvs_store *st, const uint8_t inst[16], uint64_t now_ms, std::vector<qvs_invite> *out);  // live, newest first; deletes the rest
[[nodiscard]] int qvs_invite_use(qvs_store *st, const uint8_t token[32]);
[[nodiscard]] int qvs_invite_revoke(qvs_store *st, const uint8_t inst[16], const uint8_t token[32]);
[[nodiscard]] int qvs_listing_set(qvs_store *st, const uint8_t conv[16], const std::string &name);  // empty: unlisted
[[nodiscard]] int qvs_listings(qvs_store *st, size_t max, std::vector<qvs_listing> *out);  // most members first
[[nodiscard]] int qvs_join_request_put(qvs_store *st, const uint8_t conv[16], const uint8_t user[16], uint64_t now_ms);
[[nodiscard]] int qvs_join_requests(qvs_store *st, const uint8_t conv[16], size_t max, std::vector<std::array<uint8_t, 16>> *out);
[[nodiscard]] int qvs_join_request_drop(qvs_store *st, const uint8_t conv[16], const uint8_t user[16]);
// Per-conversation settings (retention days, automatic-role masks); the all-zero id is the server's own. 0 when never set.
constexpr int QVS_SETTING_RETENTION = 1, QVS_SETTING_AUTO_ROLES = 2;
[[nodiscard]] int qvs_setting_get(qvs_store *st, const uint8_t conv[16], int what, uint32_t *value);
[[nodiscard]] int qvs_setting_set(qvs_store *st, const uint8_t conv[16], int what, uint32_t value);
// Pictures of instances, members taken out of their channels, and retention
// - avatar_set keeps an instance's picture with the first 32 bytes of its BLAKE2b-512 digest (img null: none);
//   avatar_get: 1 with the digest (and the picture when img is given), 0 none.
// - channels_leave takes the user out of every channel of the instance it is in, with its keys there and the
//   copies waiting there for its devices, and drops its requests to join them; *left the channels it left.
// - a conversation's copies are kept for its retention in days: its own setting or, where that is 0, the
//   server-wide one (0: kept). retention_page gives the conversations with one after `after` (empty: from
//   the first), in id order, at most max; retention_drop deletes the waiting and history copies of one the
//   server took before before_ms, *count how many.
constexpr size_t QVS_INST_AVATAR_MAX = 65536, QVS_INST_AVATAR_DIGEST = 32;
struct qvs_retained {
    std::array<uint8_t, 16> conv;
    uint32_t days;
};
[[nodiscard]] int qvs_inst_avatar_set(qvs_store *st, const uint8_t inst[16], const uint8_t *img, size_t n,
                                      const uint8_t digest[QVS_INST_AVATAR_DIGEST]);
[[nodiscard]] int qvs_inst_avatar_get(qvs_store *st, const uint8_t inst[16], uint8_t digest[QVS_INST_AVATAR_DIGEST], std::vector<uint8_t> *img);
// - requests_drop drops the user's requests to join the instance's channels (channels_leave does too).
[[nodiscard]] int qvs_inst_requests_drop(qvs_store *st, const uint8_t inst[16], const uint8_t user[16]);
[[nodiscard]] int qvs_inst_channels_leave(qvs_store *st, const uint8_t inst[16], const uint8_t user[16], std::vector<std::array<uint8_t, 16>> *left);
[[nodiscard]] int qvs_retention_page(qvs_store *st, const std::vector<uint8_t> &after, size_t max, std::vector<qvs_retained> *out);
[[nodiscard]] int qvs_retention_drop(qvs_store *st, const uint8_t conv[16], uint64_t before_ms, uint64_t *count);

// Channels and moderation (server_store_groups.cpp)
// - set_channel gives an existing conversation its channel kind and, when not null, the community
//   (instance) it belongs to; channel reads them: 1 a channel (kind, *has_instance and the id), 0 a plain
//   conversation, 2 no such conversation.
// - conv_exists: 1 the conversation exists, 0 not.
// - set_role and set_muted change one member: 1 when the user is not a member.
// - member_muted: 1 muted, 0 not (or not a member).
// - delete removes the conversation with its members, keys, grants, key requests, read marks, history and
//   every copy waiting in it (counts given back): 1 when it does not exist.
// - purge deletes the sender's history copies and waiting copies in the conversation that the server took
//   after since_ms (0: all of them); *count the envelopes whose history copy went.
[[nodiscard]] int qvs_conv_set_channel(qvs_store *st, const uint8_t conv_id[16], uint8_t kind, const uint8_t *instance_id);
[[nodiscard]] int qvs_conv_channel(qvs_store *st, const uint8_t conv_id[16], uint8_t *kind, int *has_instance, uint8_t instance_id[16]);
[[nodiscard]] int qvs_conv_exists(qvs_store *st, const uint8_t conv_id[16]);
[[nodiscard]] int qvs_conv_set_role(qvs_store *st, const uint8_t conv_id[16], const uint8_t user_id[16], uint8_t role);
[[nodiscard]] int qvs_conv_set_muted(qvs_store *st, const uint8_t conv_id[16], const uint8_t user_id[16], int muted);
[[nodiscard]] int qvs_conv_member_muted(qvs_store *st, const uint8_t conv_id[16], const uint8_t user_id[16]);
[[nodiscard]] int qvs_conv_delete(qvs_store *st, const uint8_t conv_id[16]);
[[nodiscard]] int qvs_conv_purge(qvs_store *st, const uint8_t conv_id[16], const uint8_t sender[16], uint64_t since_ms, uint64_t *count);

// Members added: who put whom into a conversation, and when (ms of the wall clock)
// - note records one add per user, and forgets the sender's adds older than QVS_ADDS_KEPT_MS.
// - since counts the sender's adds at or after since_ms, of one user or (user null) of all.
constexpr uint64_t QVS_ADDS_KEPT_MS = 86400000;  // the longest window a limit reads
[[nodiscard]] int qvs_adds_note(qvs_store *st, const uint8_t by[16], const std::vector<std::vector<uint8_t>> &users, uint64_t now_ms);
[[nodiscard]] int qvs_adds_since(qvs_store *st, const uint8_t by[16], const uint8_t *user, uint64_t since_ms, uint64_t *out);

// New accounts by the address they came from (the caller's key of it), and when (ms of the wall clock)
// - note records one, and forgets every address's older than QVS_REGISTRATIONS_KEPT_MS.
// - since counts the address's at or after since_ms.
constexpr uint64_t QVS_REGISTRATIONS_KEPT_MS = 86400000;  // the window the bound reads
[[nodiscard]] int qvs_registrations_note(qvs_store *st, const std::vector<uint8_t> &address, uint64_t now_ms);
[[nodiscard]] int qvs_registrations_since(qvs_store *st, const std::vector<uint8_t> &address, uint64_t since_ms, uint64_t *out);

// Blobs: sealed uploads kept as files beside the database (the handlers own
// the files; the store keeps what each one is). A row exists from the start of
// an upload; `durable` is what of it the server has synced, `finished` set once
// the whole checked file was renamed into place; `used_ms` is the wall clock of
// its last upload step or download start, which its expiry reads.
// - create: 1 when the id exists.
// - usage: the account's bytes held (each upload counts its announced total
//   from its start, so a slow upload cannot take more than it declared),
//   each charged qvs_blob_charge, and its unfinished uploads.
// - expired: ids of unfinished rows unused since unfinished_before_ms and of
//   finished ones unused since finished_before_ms, oldest first, at most max.
// - all: every row's id (the start-up sweep of files).
// What one blob costs its account: its length in whole blocks and one more
// for its file and row, so many tiny blobs cannot take far more disk than
// the quota says.
constexpr uint64_t QVS_BLOB_BLOCK = 4096;
constexpr uint64_t qvs_blob_charge(uint64_t total) { return (total / QVS_BLOB_BLOCK + 1) * QVS_BLOB_BLOCK; }
struct qvs_blob {
    uint8_t id[16];
    uint8_t owner[16];
    uint64_t total;
    uint64_t durable;
    int finished;
    uint64_t used_ms;
};
[[nodiscard]] int qvs_blob_create(qvs_store *st, const qvs_blob *b);
[[nodiscard]] int qvs_blob_get(qvs_store *st, const uint8_t id[16], qvs_blob *out);  // 1 found, 0 none
[[nodiscard]] int qvs_blob_set_durable(qvs_store *st, const uint8_t id[16], uint64_t durable, uint64_t now_ms);
[[nodiscard]] int qvs_blob_finish(qvs_store *st, const uint8_t id[16], uint64_t now_ms);
[[nodiscard]] int qvs_blob_touch(qvs_store *st, const uint8_t id[16], uint64_t now_ms);
[[nodiscard]] int qvs_blob_delete(qvs_store *st, const uint8_t id[16]);
[[nodiscard]] int qvs_blob_usage(qvs_store *st, const uint8_t owner[16], uint64_t *bytes, uint64_t *unfinished);
[[nodiscard]] int qvs_blob_expired(qvs_store *st, uint64_t unfinished_before_ms, uint64_t finished_before_ms, size_t max,
                                   std::vector<std::array<uint8_t, 16>> *out);
[[nodiscard]] int qvs_blob_all(qvs_store *st, std::vector<std::array<uint8_t, 16>> *out);
[[nodiscard]] int qvs_blob_unfinished_of(qvs_store *st, const uint8_t owner[16], std::vector<std::array<uint8_t, 16>> *out);  // oldest used first
