// Every frame type of the client-server exchange, one name per number, and
// which answers the server gives to each request. The client session, the
// engine and the server all name frame types from here, so an end that
// changes a number changes it for both.
// Types 0x01-0x53 travel from client to server (the server also relays 10,
// 13, 14 and 15 back under the same numbers); 0x81-0xBC from server to client.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint8_t {
    // client to server: the handshake
    QV_FT_HELLO = 1,          // empty, once the TLS handshake is done
    QV_FT_REGISTER = 2,
    QV_FT_LOGIN = 3,          // the user name
    QV_FT_LOGIN_PROOF = 4,    // the answer to the challenge
    QV_FT_ESCROW_GET = 62,    // the password escrow, for a new device
    QV_FT_RECOVER = 72,       // recovery by recovery key: start
    QV_FT_RECOVER_SET = 73,   // and its proof
    QV_FT_PREAUTH_EMAIL = 74, // password reset by e-mail address
    QV_FT_PREAUTH_USER = 75,  // by user name
    QV_FT_PREAUTH_CODE = 76,  // the user name and the mailed code
    // client to server, signed in: messages and their devices
    QV_FT_PREKEY_REQUEST = 6,
    QV_FT_ENVELOPE = 7,
    QV_FT_SYNC = 8,
    QV_FT_TYPING = 13,        // also relayed to the peers
    QV_FT_READ_RECEIPT = 14,  // also relayed to the peers
    QV_FT_PRESENCE = 15,      // only relayed: whether a peer is online
    QV_FT_GROUP_KEY = 17,
    QV_FT_PING = 23,          // empty, after 30 s without sending
    QV_FT_CREATE_CONV = 24,
    QV_FT_PUBLISH_PREKEYS = 41,
    QV_FT_REVOKE = 42,
    QV_FT_HISTORY_REQUEST = 43,
    QV_FT_HISTORY_CHUNK = 44,  // history export for another own device (answers QV_FT_HISTORY_PEER)
    QV_FT_PUSH_REGISTER = 45,
    QV_FT_PRESENCE_PUBLIC = 58,
    QV_FT_BACKFILL = 59,
    QV_FT_READ_MARK = 83,
    // blobs and emoji packs
    QV_FT_BLOB_BEGIN = 9,
    QV_FT_BLOB_CHUNK = 10,  // the server sends the same type with download data
    QV_FT_BLOB_END = 11,
    QV_FT_BLOB_DOWNLOAD = 12,
    QV_FT_PACK_QUERY = 18,
    QV_FT_PACK_PAGE = 19,
    // administration, channels and moderation
    QV_FT_ADMIN_PENDING = 20,
    QV_FT_ADMIN_APPROVE = 21,
    QV_FT_ADMIN_ROLE = 25,
    QV_FT_SET_CHANNEL_ROLE = 26,
    QV_FT_MOD_ACTION = 27,
    QV_FT_ADMIN_SCOPE = 28,  // a moderator's scope
    QV_FT_CREATE_CHANNEL = 29,
    QV_FT_CHANNEL_LIST = 30,
    QV_FT_JOIN_REQUEST = 31,
    QV_FT_JOIN_LIST = 32,
    QV_FT_JOIN_DENY = 33,
    QV_FT_ADMIN_USERS = 34,
    QV_FT_DELETE_CHANNEL = 35,
    QV_FT_PURGE = 36,
    QV_FT_RETENTION_GET = 37,
    QV_FT_RETENTION_SET = 38,
    QV_FT_AUTO_ROLES_GET = 39,
    QV_FT_AUTO_ROLES_SET = 40,
    QV_FT_CHANNEL_LISTING = 82,
    // instances and invites
    QV_FT_INSTANCE_LIST = 46,
    QV_FT_INSTANCE_JOIN = 47,
    QV_FT_INSTANCE_LEAVE = 48,
    QV_FT_INVITE_CREATE = 49,
    QV_FT_INVITE_LIST = 50,
    QV_FT_INVITE_REVOKE = 51,
    QV_FT_INSTANCE_META = 52,
    QV_FT_CHANNEL_GROUP = 53,
    QV_FT_INSTANCE_KICK = 54,
    QV_FT_INSTANCE_ROLE = 55,
    QV_FT_INSTANCE_AVATAR_GET = 56,
    QV_FT_INSTANCE_MEMBERS_GET = 57,
    QV_FT_INSTANCE_AVATAR_SET = 61,  // this server's own: the client sends none
    // account care
    QV_FT_DELETE_ACCOUNT = 60,
    QV_FT_CHANGE_PASSWORD = 63,
    QV_FT_KEY_REQUEST = 64,
    QV_FT_KEY_REQUESTS_GET = 65,
    QV_FT_BACKUP_SET = 66,
    QV_FT_BACKUP_LIST = 67,
    QV_FT_BACKUP_DELETE = 68,
    QV_FT_ESCROW_RK_SET = 69,
    QV_FT_RK_REQUEST = 70,
    QV_FT_RK_SHARE = 71,
    QV_FT_EMAIL_SET = 77,
    QV_FT_EMAIL_VERIFY = 78,
    QV_FT_EMAIL_REMOVE = 79,
    QV_FT_EMAIL_GET = 80,
    QV_FT_RESET_CANCEL = 81,

    // server to client: the handshake
    QV_FT_SERVER_HELLO = 129,  // the server's static key
    QV_FT_REGISTERED = 130,
    QV_FT_CHALLENGE = 131,
    QV_FT_WELCOME = 132,       // signed in
    QV_FT_REFUSED = 133,
    QV_FT_ESCROW = 174,
    QV_FT_RECOVER_CHALLENGE = 182,
    QV_FT_RECOVER_DONE = 183,
    QV_FT_PREAUTH_TEXT = 184,
    QV_FT_EMAIL_ACK = 185,            // also, before sign-in, the answer to a reset request
    QV_FT_PREAUTH_CODE_STATUS = 186,
    // server to client, signed in
    QV_FT_PREKEY_REPLY = 135,
    QV_FT_ACK = 136,              // an envelope was taken in
    QV_FT_LIVE_ENVELOPE = 137,
    QV_FT_SYNC_END = 139,
    QV_FT_BLOB_ACCEPTED = 140,
    QV_FT_BLOB_RESULT = 141,
    QV_FT_PACK_MANIFEST = 143,
    QV_FT_PACK_NONE = 144,        // no newer pack: the update ends
    QV_FT_PAGE_DATA = 145,
    QV_FT_PAGE_END = 146,
    QV_FT_PACK_CHANGED = 147,
    QV_FT_ADMIN_ANSWER = 148,
    QV_FT_SYNC_END_2 = 150,       // ends a sync as QV_FT_SYNC_END does
    QV_FT_CONV_INFO = 151,
    QV_FT_CHANNEL_DIR = 152,
    QV_FT_JOIN_REQUESTS = 153,
    QV_FT_CONV_REMOVED = 154,
    QV_FT_RETENTION = 155,
    QV_FT_AUTO_ROLES = 156,
    QV_FT_ROLES_CHANGED = 157,
    QV_FT_REVOKED = 159,
    QV_FT_HISTORY_PEER = 160,     // another own device asks for the history
    QV_FT_HISTORY_DATA = 161,     // history from another own device
    QV_FT_PUSH_REGISTERED = 162,
    QV_FT_JOINS_CHANGED = 163,
    QV_FT_INSTANCES = 164,
    QV_FT_INSTANCES_CHANGED = 165,
    QV_FT_INVITES = 166,
    QV_FT_INSTANCE_RESULT = 167,
    QV_FT_INSTANCE_AVATAR = 168,
    QV_FT_INSTANCE_MEMBERS = 169,
    QV_FT_HISTORY_ENVELOPE = 170,
    QV_FT_BACKFILL_END = 171,
    QV_FT_ACCOUNT_DELETED = 172,
    QV_FT_PASSWORD_RESULT = 175,
    QV_FT_KEY_REQUEST_RELAY = 176,
    QV_FT_BACKUP_SLOTS = 177,
    QV_FT_BACKUP_ACK = 178,
    QV_FT_RK_ESCROW = 179,
    QV_FT_RK_PEER = 180,
    QV_FT_RK_DELIVERED = 181,
    QV_FT_EMAIL_INFO = 187,
    QV_FT_READ_MARK_RELAY = 188,  // a read mark set by another own device
};

// A request and one answer the client takes for it, which comes on the same
// connection (from the server, or relayed by it from another own device). A
// request with several possible answers (a success and a refusal of another
// type) has a row for each; a request answered by nothing, or only on other
// connections, has none.
struct quorvane_frame_pair {
    uint8_t request;
    uint8_t answer;
};

inline constexpr quorvane_frame_pair QV_FRAME_ANSWERS[] = {
    {QV_FT_HELLO, QV_FT_SERVER_HELLO},
    {QV_FT_REGISTER, QV_FT_REGISTERED},
    {QV_FT_LOGIN, QV_FT_CHALLENGE},
    {QV_FT_LOGIN, QV_FT_REFUSED},
    {QV_FT_LOGIN_PROOF, QV_FT_WELCOME},
    {QV_FT_LOGIN_PROOF, QV_FT_REFUSED},
    {QV_FT_ESCROW_GET, QV_FT_ESCROW},
    {QV_FT_RECOVER, QV_FT_RECOVER_CHALLENGE},
    {QV_FT_RECOVER, QV_FT_RECOVER_DONE},  // a refusal may end it at once
    {QV_FT_RECOVER_SET, QV_FT_RECOVER_DONE},
    {QV_FT_PREAUTH_EMAIL, QV_FT_PREAUTH_TEXT},
    {QV_FT_PREAUTH_EMAIL, QV_FT_EMAIL_ACK},
    {QV_FT_PREAUTH_EMAIL, QV_FT_PREAUTH_CODE_STATUS},
    {QV_FT_PREAUTH_USER, QV_FT_PREAUTH_TEXT},
    {QV_FT_PREAUTH_USER, QV_FT_EMAIL_ACK},
    {QV_FT_PREAUTH_USER, QV_FT_PREAUTH_CODE_STATUS},
    {QV_FT_PREAUTH_CODE, QV_FT_EMAIL_ACK},
    {QV_FT_PREAUTH_CODE, QV_FT_PREAUTH_CODE_STATUS},

    {QV_FT_PREKEY_REQUEST, QV_FT_PREKEY_REPLY},
    {QV_FT_ENVELOPE, QV_FT_ACK},
    {QV_FT_SYNC, QV_FT_SYNC_END},
    {QV_FT_SYNC, QV_FT_SYNC_END_2},
    {QV_FT_REVOKE, QV_FT_REVOKED},
    {QV_FT_HISTORY_REQUEST, QV_FT_HISTORY_DATA},  // relayed: another own device gets QV_FT_HISTORY_PEER and sends QV_FT_HISTORY_CHUNK
    {QV_FT_PUSH_REGISTER, QV_FT_PUSH_REGISTERED},
    {QV_FT_BACKFILL, QV_FT_BACKFILL_END},
    {QV_FT_BLOB_BEGIN, QV_FT_BLOB_ACCEPTED},
    {QV_FT_BLOB_BEGIN, QV_FT_BLOB_RESULT},  // refused
    {QV_FT_BLOB_END, QV_FT_BLOB_RESULT},
    {QV_FT_BLOB_DOWNLOAD, QV_FT_BLOB_RESULT},  // after the data, in frames of QV_FT_BLOB_CHUNK
    {QV_FT_PACK_QUERY, QV_FT_PACK_MANIFEST},
    {QV_FT_PACK_QUERY, QV_FT_PACK_NONE},
    {QV_FT_PACK_PAGE, QV_FT_PAGE_DATA},
    {QV_FT_PACK_PAGE, QV_FT_PAGE_END},

    {QV_FT_ADMIN_PENDING, QV_FT_ADMIN_ANSWER},
    {QV_FT_ADMIN_APPROVE, QV_FT_ADMIN_ANSWER},
    {QV_FT_ADMIN_ROLE, QV_FT_ADMIN_ANSWER},
    {QV_FT_ADMIN_SCOPE, QV_FT_ADMIN_ANSWER},
    {QV_FT_ADMIN_USERS, QV_FT_ADMIN_ANSWER},
    {QV_FT_CHANNEL_LIST, QV_FT_CHANNEL_DIR},
    {QV_FT_JOIN_LIST, QV_FT_JOIN_REQUESTS},
    {QV_FT_RETENTION_GET, QV_FT_RETENTION},
    {QV_FT_RETENTION_SET, QV_FT_RETENTION},
    {QV_FT_AUTO_ROLES_GET, QV_FT_AUTO_ROLES},
    {QV_FT_AUTO_ROLES_SET, QV_FT_AUTO_ROLES},

    {QV_FT_INSTANCE_LIST, QV_FT_INSTANCES},
    {QV_FT_INSTANCE_JOIN, QV_FT_INSTANCE_RESULT},
    {QV_FT_INSTANCE_LEAVE, QV_FT_INSTANCE_RESULT},
    {QV_FT_INVITE_CREATE, QV_FT_INSTANCE_RESULT},
    {QV_FT_INVITE_LIST, QV_FT_INVITES},
    {QV_FT_INVITE_REVOKE, QV_FT_INSTANCE_RESULT},
    {QV_FT_INSTANCE_META, QV_FT_INSTANCE_RESULT},
    {QV_FT_CHANNEL_GROUP, QV_FT_INSTANCE_RESULT},
    {QV_FT_INSTANCE_KICK, QV_FT_INSTANCE_RESULT},
    {QV_FT_INSTANCE_ROLE, QV_FT_INSTANCE_RESULT},
    {QV_FT_INSTANCE_AVATAR_GET, QV_FT_INSTANCE_AVATAR},
    {QV_FT_INSTANCE_MEMBERS_GET, QV_FT_INSTANCE_MEMBERS},

    {QV_FT_DELETE_ACCOUNT, QV_FT_ACCOUNT_DELETED},
    {QV_FT_CHANGE_PASSWORD, QV_FT_PASSWORD_RESULT},
    {QV_FT_BACKUP_SET, QV_FT_BACKUP_ACK},
    {QV_FT_BACKUP_DELETE, QV_FT_BACKUP_ACK},
    {QV_FT_ESCROW_RK_SET, QV_FT_BACKUP_ACK},
    {QV_FT_BACKUP_LIST, QV_FT_BACKUP_SLOTS},
    {QV_FT_RK_REQUEST, QV_FT_RK_ESCROW},
    {QV_FT_EMAIL_SET, QV_FT_EMAIL_ACK},
    {QV_FT_EMAIL_VERIFY, QV_FT_EMAIL_ACK},
    {QV_FT_EMAIL_REMOVE, QV_FT_EMAIL_ACK},
    {QV_FT_RESET_CANCEL, QV_FT_EMAIL_ACK},
    {QV_FT_EMAIL_GET, QV_FT_EMAIL_INFO},
};

// Whether the table lists `answer` as one the client takes for `request`.
constexpr bool quorvane_frame_answers(uint8_t request, uint8_t answer) {
    for (const quorvane_frame_pair &p : QV_FRAME_ANSWERS)
        if (p.request == request && p.answer == answer) return true;
    return false;
}

// Each pair runs from the client's range to the server's.
constexpr bool quorvane_frame_pairs_directed() {
    for (const quorvane_frame_pair &p : QV_FRAME_ANSWERS)
        if (p.request < 0x01 || p.request > 0x53 || p.answer < 0x81 || p.answer > 0xBC) return false;
    return true;
}
static_assert(quorvane_frame_pairs_directed());
