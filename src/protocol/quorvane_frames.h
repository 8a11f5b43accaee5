// Every frame type of the client-server exchange, as one table with a row
// per type: its number, its name, who sends it, whether it travels before
// sign-in or after, and the answers the client takes for it as a request.
// The names (QV_FT_*), the type test's ranges (quorvane_frame_type_known),
// the names logs and tests print and the pairing of requests and answers are
// all made from the table; the client session, the engine and the server
// name frame types from here, so an end that changes a number changes it for
// both. A new frame type is a new row (docs/ARCHITECTURE.md, "Adding a frame").
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

// Who sends a frame type.
enum quorvane_frame_dir : uint8_t {
    QV_FRAME_UP = 1,    // the client, to the server
    QV_FRAME_DOWN = 2,  // the server, to the client
    QV_FRAME_BOTH = 3,  // both under one number: the server relays the client's, or sends its own of the kind
};

// When on a connection a frame type travels.
enum quorvane_frame_when : uint8_t {
    QV_FRAME_PRE = 1,  // before sign-in: the handshake in one of its modes
    QV_FRAME_IN = 2,   // signed in
    QV_FRAME_ANY = 3,  // either
};

// X(NAME, number, who sends it, when, answers...). A request's answers are
// those the client takes for it on the same connection, from the server or
// relayed by it from another own device: a request with several possible
// answers (a success and a refusal of another type) names each, one answered
// by nothing, or only on other connections, names none. Numbers below 128
// are the client's (the server also sends 10, 13, 14 and 15), the rest the
// server's.
#define QV_FRAME_TABLE(X)                                                                                       \
    /* client to server: the handshake */                                                                       \
    X(HELLO,                  1, UP,   PRE, QV_FT_SERVER_HELLO)  /* empty, once the TLS handshake is done */    \
    X(REGISTER,               2, UP,   PRE, QV_FT_REGISTERED)                                                   \
    X(LOGIN,                  3, UP,   PRE, QV_FT_CHALLENGE, QV_FT_REFUSED)  /* the user name */                \
    X(LOGIN_PROOF,            4, UP,   PRE, QV_FT_WELCOME, QV_FT_REFUSED)  /* the answer to the challenge */    \
    X(ESCROW_GET,            62, UP,   PRE, QV_FT_ESCROW)  /* the password escrow, for a new device */          \
    /* recovery by recovery key: start (a refusal may end it at once) */                                        \
    X(RECOVER,               72, UP,   PRE, QV_FT_RECOVER_CHALLENGE, QV_FT_RECOVER_DONE)                        \
    X(RECOVER_SET,           73, UP,   PRE, QV_FT_RECOVER_DONE)  /* and its proof */                            \
    /* password reset by e-mail address */                                                                      \
    X(PREAUTH_EMAIL,         74, UP,   PRE, QV_FT_PREAUTH_TEXT, QV_FT_EMAIL_ACK, QV_FT_PREAUTH_CODE_STATUS)     \
    /* password reset by user name */                                                                           \
    X(PREAUTH_USER,          75, UP,   PRE, QV_FT_PREAUTH_TEXT, QV_FT_EMAIL_ACK, QV_FT_PREAUTH_CODE_STATUS)     \
    /* password reset: the user name and the mailed code */                                                     \
    X(PREAUTH_CODE,          76, UP,   PRE, QV_FT_EMAIL_ACK, QV_FT_PREAUTH_CODE_STATUS)                         \
                                                                                                                \
    /* client to server, signed in: messages and their devices */                                               \
    X(PREKEY_REQUEST,         6, UP,   IN,  QV_FT_PREKEY_REPLY)                                                 \
    X(ENVELOPE,               7, UP,   IN,  QV_FT_ACK)                                                          \
    X(SYNC,                   8, UP,   IN,  QV_FT_SYNC_END, QV_FT_SYNC_END_2)                                   \
    X(TYPING,                13, BOTH, IN)  /* relayed to the peers */                                          \
    X(READ_RECEIPT,          14, BOTH, IN)  /* relayed to the peers */                                          \
    X(PRESENCE,              15, DOWN, IN)  /* only relayed: whether a peer is online */                        \
    X(GROUP_KEY,             17, UP,   IN)                                                                      \
    X(PING,                  23, UP,   IN)  /* empty, after 30 s without sending */                             \
    X(CREATE_CONV,           24, UP,   IN)                                                                      \
    X(PUBLISH_PREKEYS,       41, UP,   IN)                                                                      \
    X(REVOKE,                42, UP,   IN,  QV_FT_REVOKED)                                                      \
    /* relayed: another own device gets HISTORY_PEER and sends HISTORY_CHUNK */                                 \
    X(HISTORY_REQUEST,       43, UP,   IN,  QV_FT_HISTORY_DATA)                                                 \
    X(HISTORY_CHUNK,         44, UP,   IN)  /* history export for another own device (answers HISTORY_PEER) */  \
    X(PUSH_REGISTER,         45, UP,   IN,  QV_FT_PUSH_REGISTERED)                                              \
    X(PRESENCE_PUBLIC,       58, UP,   IN)                                                                      \
    X(BACKFILL,              59, UP,   IN,  QV_FT_BACKFILL_END)                                                 \
    X(READ_MARK,             83, UP,   IN)                                                                      \
                                                                                                                \
    /* blobs and emoji packs */                                                                                 \
    X(BLOB_BEGIN,             9, UP,   IN,  QV_FT_BLOB_ACCEPTED, QV_FT_BLOB_RESULT)  /* BLOB_RESULT: refused */ \
    X(BLOB_CHUNK,            10, BOTH, IN)  /* the server sends the same type with download data */             \
    X(BLOB_END,              11, UP,   IN,  QV_FT_BLOB_RESULT)                                                  \
    X(BLOB_DOWNLOAD,         12, UP,   IN,  QV_FT_BLOB_RESULT)  /* after the data, in frames of BLOB_CHUNK */   \
    X(PACK_QUERY,            18, UP,   IN,  QV_FT_PACK_MANIFEST, QV_FT_PACK_NONE)                               \
    X(PACK_PAGE,             19, UP,   IN,  QV_FT_PAGE_DATA, QV_FT_PAGE_END)                                    \
                                                                                                                \
    /* administration, channels and moderation */                                                               \
    X(ADMIN_PENDING,         20, UP,   IN,  QV_FT_ADMIN_ANSWER)                                                 \
    X(ADMIN_APPROVE,         21, UP,   IN,  QV_FT_ADMIN_ANSWER)                                                 \
    X(ADMIN_ROLE,            25, UP,   IN,  QV_FT_ADMIN_ANSWER)                                                 \
    X(SET_CHANNEL_ROLE,      26, UP,   IN)                                                                      \
    X(MOD_ACTION,            27, UP,   IN)                                                                      \
    X(ADMIN_SCOPE,           28, UP,   IN,  QV_FT_ADMIN_ANSWER)  /* a moderator's scope */                      \
    X(CREATE_CHANNEL,        29, UP,   IN)                                                                      \
    X(CHANNEL_LIST,          30, UP,   IN,  QV_FT_CHANNEL_DIR)                                                  \
    X(JOIN_REQUEST,          31, UP,   IN)                                                                      \
    X(JOIN_LIST,             32, UP,   IN,  QV_FT_JOIN_REQUESTS)                                                \
    X(JOIN_DENY,             33, UP,   IN)                                                                      \
    X(ADMIN_USERS,           34, UP,   IN,  QV_FT_ADMIN_ANSWER)                                                 \
    X(DELETE_CHANNEL,        35, UP,   IN)                                                                      \
    X(PURGE,                 36, UP,   IN)                                                                      \
    X(RETENTION_GET,         37, UP,   IN,  QV_FT_RETENTION)                                                    \
    X(RETENTION_SET,         38, UP,   IN,  QV_FT_RETENTION)                                                    \
    X(AUTO_ROLES_GET,        39, UP,   IN,  QV_FT_AUTO_ROLES)                                                   \
    X(AUTO_ROLES_SET,        40, UP,   IN,  QV_FT_AUTO_ROLES)                                                   \
    X(CHANNEL_LISTING,       82, UP,   IN)                                                                      \
                                                                                                                \
    /* instances and invites */                                                                                 \
    X(INSTANCE_LIST,         46, UP,   IN,  QV_FT_INSTANCES)                                                    \
    X(INSTANCE_JOIN,         47, UP,   IN,  QV_FT_INSTANCE_RESULT)                                              \
    X(INSTANCE_LEAVE,        48, UP,   IN,  QV_FT_INSTANCE_RESULT)                                              \
    X(INVITE_CREATE,         49, UP,   IN,  QV_FT_INSTANCE_RESULT)                                              \
    X(INVITE_LIST,           50, UP,   IN,  QV_FT_INVITES)                                                      \
    X(INVITE_REVOKE,         51, UP,   IN,  QV_FT_INSTANCE_RESULT)                                              \
    X(INSTANCE_META,         52, UP,   IN,  QV_FT_INSTANCE_RESULT)                                              \
    X(CHANNEL_GROUP,         53, UP,   IN,  QV_FT_INSTANCE_RESULT)                                              \
    X(INSTANCE_KICK,         54, UP,   IN,  QV_FT_INSTANCE_RESULT)                                              \
    X(INSTANCE_ROLE,         55, UP,   IN,  QV_FT_INSTANCE_RESULT)                                              \
    X(INSTANCE_AVATAR_GET,   56, UP,   IN,  QV_FT_INSTANCE_AVATAR)                                              \
    X(INSTANCE_MEMBERS_GET,  57, UP,   IN,  QV_FT_INSTANCE_MEMBERS)                                             \
    X(INSTANCE_AVATAR_SET,   61, UP,   IN)  /* this server's own: the client sends none */                      \
                                                                                                                \
    /* account care */                                                                                          \
    X(DELETE_ACCOUNT,        60, UP,   IN,  QV_FT_ACCOUNT_DELETED)                                              \
    X(CHANGE_PASSWORD,       63, UP,   IN,  QV_FT_PASSWORD_RESULT)                                              \
    X(KEY_REQUEST,           64, UP,   IN)                                                                      \
    X(KEY_REQUESTS_GET,      65, UP,   IN)                                                                      \
    X(BACKUP_SET,            66, UP,   IN,  QV_FT_BACKUP_ACK)                                                   \
    X(BACKUP_LIST,           67, UP,   IN,  QV_FT_BACKUP_SLOTS)                                                 \
    X(BACKUP_DELETE,         68, UP,   IN,  QV_FT_BACKUP_ACK)                                                   \
    X(ESCROW_RK_SET,         69, UP,   IN,  QV_FT_BACKUP_ACK)                                                   \
    X(RK_REQUEST,            70, UP,   IN,  QV_FT_RK_ESCROW)                                                    \
    X(RK_SHARE,              71, UP,   IN)                                                                      \
    X(EMAIL_SET,             77, UP,   IN,  QV_FT_EMAIL_ACK)                                                    \
    X(EMAIL_VERIFY,          78, UP,   IN,  QV_FT_EMAIL_ACK)                                                    \
    X(EMAIL_REMOVE,          79, UP,   IN,  QV_FT_EMAIL_ACK)                                                    \
    X(EMAIL_GET,             80, UP,   IN,  QV_FT_EMAIL_INFO)                                                   \
    X(RESET_CANCEL,          81, UP,   IN,  QV_FT_EMAIL_ACK)                                                    \
                                                                                                                \
    /* server to client: the handshake */                                                                       \
    X(SERVER_HELLO,         129, DOWN, PRE)  /* the server's static key */                                      \
    X(REGISTERED,           130, DOWN, PRE)                                                                     \
    X(CHALLENGE,            131, DOWN, PRE)                                                                     \
    X(WELCOME,              132, DOWN, PRE)  /* signed in */                                                    \
    X(REFUSED,              133, DOWN, PRE)                                                                     \
    X(ESCROW,               174, DOWN, PRE)                                                                     \
    X(RECOVER_CHALLENGE,    182, DOWN, PRE)                                                                     \
    X(RECOVER_DONE,         183, DOWN, PRE)                                                                     \
    X(PREAUTH_TEXT,         184, DOWN, PRE)                                                                     \
    X(EMAIL_ACK,            185, DOWN, ANY)  /* also, before sign-in, the answer to a reset request */          \
    X(PREAUTH_CODE_STATUS,  186, DOWN, PRE)                                                                     \
                                                                                                                \
    /* server to client, signed in */                                                                           \
    X(PREKEY_REPLY,         135, DOWN, IN)                                                                      \
    X(ACK,                  136, DOWN, IN)  /* an envelope was taken in */                                      \
    X(LIVE_ENVELOPE,        137, DOWN, IN)                                                                      \
    X(SYNC_END,             139, DOWN, IN)                                                                      \
    X(BLOB_ACCEPTED,        140, DOWN, IN)                                                                      \
    X(BLOB_RESULT,          141, DOWN, IN)                                                                      \
    X(PACK_MANIFEST,        143, DOWN, IN)                                                                      \
    X(PACK_NONE,            144, DOWN, IN)  /* no newer pack: the update ends */                                \
    X(PAGE_DATA,            145, DOWN, IN)                                                                      \
    X(PAGE_END,             146, DOWN, IN)                                                                      \
    X(PACK_CHANGED,         147, DOWN, IN)                                                                      \
    X(ADMIN_ANSWER,         148, DOWN, IN)                                                                      \
    X(SYNC_END_2,           150, DOWN, IN)  /* ends a sync as SYNC_END does */                                  \
    X(CONV_INFO,            151, DOWN, IN)                                                                      \
    X(CHANNEL_DIR,          152, DOWN, IN)                                                                      \
    X(JOIN_REQUESTS,        153, DOWN, IN)                                                                      \
    X(CONV_REMOVED,         154, DOWN, IN)                                                                      \
    X(RETENTION,            155, DOWN, IN)                                                                      \
    X(AUTO_ROLES,           156, DOWN, IN)                                                                      \
    X(ROLES_CHANGED,        157, DOWN, IN)                                                                      \
    X(REVOKED,              159, DOWN, IN)                                                                      \
    X(HISTORY_PEER,         160, DOWN, IN)  /* another own device asks for the history */                       \
    X(HISTORY_DATA,         161, DOWN, IN)  /* history from another own device */                               \
    X(PUSH_REGISTERED,      162, DOWN, IN)                                                                      \
    X(JOINS_CHANGED,        163, DOWN, IN)                                                                      \
    X(INSTANCES,            164, DOWN, IN)                                                                      \
    X(INSTANCES_CHANGED,    165, DOWN, IN)                                                                      \
    X(INVITES,              166, DOWN, IN)                                                                      \
    X(INSTANCE_RESULT,      167, DOWN, IN)                                                                      \
    X(INSTANCE_AVATAR,      168, DOWN, IN)                                                                      \
    X(INSTANCE_MEMBERS,     169, DOWN, IN)                                                                      \
    X(HISTORY_ENVELOPE,     170, DOWN, IN)                                                                      \
    X(BACKFILL_END,         171, DOWN, IN)                                                                      \
    X(ACCOUNT_DELETED,      172, DOWN, IN)                                                                      \
    X(PASSWORD_RESULT,      175, DOWN, IN)                                                                      \
    X(KEY_REQUEST_RELAY,    176, DOWN, IN)                                                                      \
    X(BACKUP_SLOTS,         177, DOWN, IN)                                                                      \
    X(BACKUP_ACK,           178, DOWN, IN)                                                                      \
    X(RK_ESCROW,            179, DOWN, IN)                                                                      \
    X(RK_PEER,              180, DOWN, IN)                                                                      \
    X(RK_DELIVERED,         181, DOWN, IN)                                                                      \
    X(EMAIL_INFO,           187, DOWN, IN)                                                                      \
    X(READ_MARK_RELAY,      188, DOWN, IN)  /* a read mark set by another own device */

enum : uint8_t {
#define QV_FRAME_NAME(name, number, ...) QV_FT_##name = number,
    QV_FRAME_TABLE(QV_FRAME_NAME)
#undef QV_FRAME_NAME
};

constexpr size_t  QV_FRAME_ANSWERS_MAX = 3;
constexpr uint8_t QV_FRAME_SERVER_HALF = 0x80;  // the first of the server's numbers

struct quorvane_frame_row {
    uint8_t            type;
    const char        *name;  // the QV_FT_ name without its prefix
    quorvane_frame_dir dir;
    quorvane_frame_when when;
    uint8_t            answers[QV_FRAME_ANSWERS_MAX];  // a 0 ends them
};

inline constexpr quorvane_frame_row QV_FRAMES[] = {
#define QV_FRAME_ROW(name, number, dir, when, ...) {number, #name, QV_FRAME_##dir, QV_FRAME_##when, {__VA_ARGS__}},
    QV_FRAME_TABLE(QV_FRAME_ROW)
#undef QV_FRAME_ROW
};
static_assert(std::size(QV_FRAMES) < 255, "a row's place fits the index's byte");

// Each number's place in the table plus one (0: no row), made at compile time.
struct quorvane_frame_index {
    uint8_t at[256];
};
constexpr quorvane_frame_index quorvane_frame_index_make() {
    quorvane_frame_index ix{};
    for (size_t i = 0; i < std::size(QV_FRAMES); i++) ix.at[QV_FRAMES[i].type] = static_cast<uint8_t>(i + 1);
    return ix;
}
inline constexpr quorvane_frame_index QV_FRAME_INDEX = quorvane_frame_index_make();

// The row of a frame type, or null for a number the table has none for.
constexpr const quorvane_frame_row *quorvane_frame_row_of(uint8_t type) {
    return QV_FRAME_INDEX.at[type] ? &QV_FRAMES[QV_FRAME_INDEX.at[type] - 1] : nullptr;
}

// The name logs and tests print: "SYNC_END" for 139, "unknown" without a row.
constexpr const char *quorvane_frame_name(uint8_t type) {
    const quorvane_frame_row *row = quorvane_frame_row_of(type);
    return row ? row->name : "unknown";
}

// Whether the table lists `answer` as one the client takes for `request`.
constexpr bool quorvane_frame_answers(uint8_t request, uint8_t answer) {
    const quorvane_frame_row *row = quorvane_frame_row_of(request);
    for (size_t i = 0; row && answer && i < QV_FRAME_ANSWERS_MAX; i++)
        if (row->answers[i] == answer) return true;
    return false;
}

// Each frame type's handler at one end, over its handler tables (a family
// each, a row per type with its `type`): the first family's row that names
// the type, null when none does.
template <class Row> struct quorvane_frame_dispatch {
    const Row *of[256] = {};
    explicit quorvane_frame_dispatch(std::span<const std::span<const Row>> families) {
        for (std::span<const Row> family : families)
            for (const Row &row : family)
                if (!of[row.type]) of[row.type] = &row;
    }
};

// The numbers the type test takes: in each half, every number from the
// table's lowest row of the half to its highest. The numbers between rows
// (5, 16, 22; 134, 138, ...) are spare: known, and sent by neither end.
struct quorvane_frame_span {
    uint8_t first, last;
};
constexpr quorvane_frame_span quorvane_frame_half(bool server) {
    quorvane_frame_span s{0, 0};
    for (const quorvane_frame_row &r : QV_FRAMES) {
        if ((r.type >= QV_FRAME_SERVER_HALF) != server) continue;
        if (!s.first || r.type < s.first) s.first = r.type;
        if (r.type > s.last) s.last = r.type;
    }
    return s;
}
inline constexpr quorvane_frame_span QV_FRAMES_CLIENT = quorvane_frame_half(false);
inline constexpr quorvane_frame_span QV_FRAMES_SERVER = quorvane_frame_half(true);

// What the compiler holds the table to: every number at most once and never
// 0; the server's half sent by the server alone; every answer a row of its
// own, sent by the server, to a request the client sends, at a time both may
// travel.
constexpr bool quorvane_frames_hold() {
    for (size_t i = 0; i < std::size(QV_FRAMES); i++) {
        const quorvane_frame_row &r = QV_FRAMES[i];
        if (r.type == 0 || quorvane_frame_row_of(r.type) != &r) return false;
        if (r.type >= QV_FRAME_SERVER_HALF && r.dir != QV_FRAME_DOWN) return false;
        for (uint8_t a : r.answers) {
            if (!a) break;
            const quorvane_frame_row *ans = quorvane_frame_row_of(a);
            if (!ans || !(ans->dir & QV_FRAME_DOWN) || !(r.dir & QV_FRAME_UP) || !(ans->when & r.when)) return false;
        }
    }
    return true;
}
static_assert(quorvane_frames_hold(), "the frame table breaks one of its rules");
