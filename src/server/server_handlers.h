// What the server does with each frame a client sends before and while it is
// signed in: one function per frame type, each taking the frame's TLV records
// (length-checked by the TLV reader) and the connection's handshake state, and
// calling the store. Replies are queued on the connection; the event loop
// sends them after the turn's transaction commits.
// Results: 0 handled (a reply may be queued), -1 the client broke the protocol
// and the connection is dropped without a reply.
#pragma once

#include "server_keys.h"
#include "server_log_cap.h"
#include "server_store.h"
#include "quorvane_frames.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

// Records of the signed-in exchange this server serves.
enum : uint8_t {
    QVS_TAG_USER = 1, QVS_TAG_IDENTITY = 3, QVS_TAG_DEV_X25519 = 4, QVS_TAG_DEV_ED25519 = 5, QVS_TAG_USER_ID = 14,
    QVS_TAG_CONV_ID = 17, QVS_TAG_SEALED_KEY = 18, QVS_TAG_MEMBER = 19, QVS_TAG_ENVELOPE = 20, QVS_TAG_POSITION = 21,
    QVS_TAG_SYNC_LIST = 41, QVS_TAG_SPK = 46, QVS_TAG_SPK_SIG = 47, QVS_TAG_SPK_ID = 48, QVS_TAG_OTK = 49, QVS_TAG_OTK_ID = 50,
    QVS_TAG_DEVICE_KEY = 51, QVS_TAG_MEMBER_DEVICE = 55,
    QVS_TAG_CERT = 6, QVS_TAG_LAST_SEEN = 16, QVS_TAG_ONLINE = 22, QVS_TAG_TOTAL = 24, QVS_TAG_DATA = 25, QVS_TAG_OFFSET = 26,
    QVS_TAG_DEVICE_ID = 52, QVS_TAG_REVOKE_STATUS = 53, QVS_TAG_SUPERSEDED = 120, QVS_TAG_LIMIT = 74, QVS_TAG_MORE = 75, QVS_TAG_GRANT = 84,
    QVS_TAG_READ_MARK = 100, QVS_TAG_MARK_MSG = 101, QVS_TAG_NOT_MEMBER = 102, QVS_TAG_ROLE = 28, QVS_TAG_ACTION = 36, QVS_TAG_KIND = 38, QVS_TAG_KIND_REQUEST = 39,
    QVS_TAG_SINCE = 42, QVS_TAG_INSTANCE = 56, QVS_TAG_MUTED = 77, QVS_TAG_AUTH = 2, QVS_TAG_ESCROW = 80, QVS_TAG_NEW_AUTH = 81, QVS_TAG_PASSWORD_STATUS = 83,
};

constexpr size_t   QVS_ENV_MIN = 80;                           // header and tag: nothing shorter is an envelope
constexpr size_t   QVS_ENV_MAX = (1u << 20) - 2 * 5 - 8;       // a live envelope's frame adds its position and must stay within 1 MiB
constexpr uint64_t QVS_ENV_PER_DEVICE_MAX = 100000;            // copies waiting for one device; beyond, it gets no more
constexpr uint64_t QVS_ENV_BYTES_PER_DEVICE_MAX = 512ull << 20;  // and their bytes: 1 MiB envelopes would fill 100 GB
constexpr uint64_t QVS_ENV_PER_SENDER_MAX = 10000;             // of them from one sender: one user cannot fill a device,
constexpr uint64_t QVS_ENV_BYTES_PER_SENDER_MAX = 64ull << 20;  // it takes ten
constexpr uint64_t QVS_ENV_SENDER_RESERVE = 1000;              // a sender with fewer waiting (and fewer bytes) is taken
constexpr uint64_t QVS_ENV_BYTES_SENDER_RESERVE = 8ull << 20;   // even by a device that holds its totals
constexpr size_t   QVS_CONV_MEMBERS_MAX = 64;
constexpr size_t   QVS_MARK_MSG_LEN = 24;                      // a read mark's message: author and counter
constexpr uint64_t QVS_CONVS_WITH_USER_PER_DAY = 32;           // conversations one user may put another into in a day
constexpr uint64_t QVS_MEMBERS_ADDED_PER_MINUTE = 256;         // and members it may add in all, a minute
// A new key pushes the oldest a member device keeps (seven) out, and a text
// sealed under a pushed-out key opens only if a member still holds it; so one
// member's key changes are bounded per conversation. A person changes a key by
// leaving, revoking one of their five devices or adding one: four a minute is
// someone revoking every other device of theirs within that minute, and seven
// older keys then reach back almost two minutes. Answers to key requests
// (each once per answering member and request) and changes of the member set
// (bounded by the member count and the adds above) are not counted.
constexpr uint64_t QVS_REKEYS_PER_MINUTE = 4;
// The key requests one member's devices make for one conversation in a
// minute: each may be answered by every member, aside from their own bound.
// A device asks when it signs in lacking the key or meets a text it cannot
// open, at most once per sweep; five devices signing in at once ask five times.
constexpr uint64_t QVS_KEY_ASKS_PER_MINUTE = 8;
constexpr uint64_t QVS_REGISTRATIONS_PER_ADDRESS = 3;          // new accounts one address (IPv6: a /64) may make a day, by
                                                               // default: fresh accounts would multiply every per-sender limit
constexpr size_t   QVS_HISTORY_CHUNK_MAX = 262144;             // bytes of one history transfer chunk
constexpr uint64_t QVS_HISTORY_TOTAL_MAX = 64ull << 20;        // and of a whole transfer
constexpr size_t   QVS_HISTORY_HOLD = 2u << 20;                // a sender of chunks waits while more than this waits for its target
// What one account may keep stored of the envelopes it sent (waiting and
// history copies, a shared body counted once): 256 MiB is some 800,000 texts
// of a few hundred bytes sealed, years of a busy writer's day, since files,
// pictures and voice go as blobs under their own quota; an account filling it
// sends envelopes of up to 1 MiB into conversations of its own as fast as the
// allowance of bytes written lets it.
constexpr uint64_t QVS_STORED_QUOTA = 256ull << 20;
// Free room the data folder's file system keeps: below it, writes that grow
// the store or the blobs are refused (as over a quota) instead of reaching a
// full disk, where the turn's commit would fail and take back all its
// accounts' changes. It leaves room for the write-ahead log (up to 64 MiB
// before the loop checkpoints it) and the turn's commit.
constexpr uint64_t QVS_DISK_FREE_MIN = 128ull << 20;
constexpr uint64_t QVS_CONV_KEPT = 2048;                       // what a place in a conversation counts in its account's share (a solo one's rows take about 1 KiB)
constexpr uint64_t QVS_DISK_CHECK_NS = 100000000;              // the free room is read again at most this often while there is some
constexpr uint64_t QVS_BACKLOG_KEEP = 10000;                   // envelopes kept per conversation for back-fill
constexpr size_t   QVS_BACKFILL_PAGE = 200;                    // envelopes of one back-fill page at most
constexpr size_t   QVS_REVOKED_CHECKED = 64;                   // revoked devices a refused sign-in is checked against, latest first
constexpr size_t   QVS_SYNC_BATCH = 64;                        // envelopes read from the store per step of a sync
constexpr size_t   QVS_SYNC_LOW_WATER = 1u << 20;              // a sync goes on while less than this waits to be sent
constexpr size_t   QVS_SYNC_STEP_BYTES = 256u << 10;           // a step ends once it has built this much (plus one
                                                               // envelope or conversation information at most) ...
constexpr uint64_t QVS_SYNC_STEP_WORK = 800;                   // ... or done this much in the store (qvs_store_work: ~2 ms)
constexpr size_t   QVS_WORK_BYTES = 4096;                      // bytes taken in or built that count as one unit of work

// Statuses this server answers with, each meaning what the client reads in
// it. Codes the client knows but this server has no cause to send are not
// named: escrow 3 to 5, recovery 3 and 4. Registration answers 3 only for an
// account waiting for approval, and sign-in 0 and 3 only for accounts waiting
// or turned away (server_admin.h): the client counts 3 as registered.
enum : uint8_t {
    // registration, frame 130
    QVS_REG_OK = 0,              // a new account, or a device added to its own account
    QVS_REG_TAKEN = 1,           // the name belongs to another identity, or the auth value does not match
    QVS_REG_BAD_NAME = 2,
    QVS_REG_DEVICES_FULL = 4,    // the account has QVS_MAX_DEVICES
    QVS_REG_DEVICE_REVOKED = 5,  // this device was revoked from the account, or the auth value it came with was held by one that was
    QVS_REG_MALFORMED = 6, QVS_REG_BAD_CERT = 7, QVS_REG_FAILED = 8,
    QVS_REG_ADDRESS_LIMITED = 9,  // the address made as many new accounts in a day as it may: the client's "rejected"
    // sign-in refusal, frame 133
    QVS_LOGIN_WRONG = 1,  // the wrong auth value, or a device the account does not have: the client then registers it
    QVS_LOGIN_LIMITED = 2,  // the account has QVS_CONNS_PER_ACCOUNT connections signed in: the client tries again later
    QVS_LOGIN_NO_ACCOUNT = 4, QVS_LOGIN_DEVICE_REVOKED = 5, QVS_LOGIN_FAILED = 6,
    // escrow fetch, frame 174
    QVS_ESCROW_OK = 0, QVS_ESCROW_WRONG = 1, QVS_ESCROW_NO_ACCOUNT = 2, QVS_ESCROW_FAILED = 6,
    // recovery, frames 182 and 183
    QVS_RECOVER_OK = 0, QVS_RECOVER_NO_ACCOUNT = 1, QVS_RECOVER_NO_ESCROW = 2, QVS_RECOVER_BAD_PROOF = 5, QVS_RECOVER_FAILED = 6,
    // pre-authentication, frames 185 and 186
    QVS_PREAUTH_NO_MAIL = 1,
    // password change, frame 175
    QVS_PW_OK = 0, QVS_PW_WRONG = 1, QVS_PW_MALFORMED = 2, QVS_PW_FAILED = 6,
    // device revocation, frame 159: a client settles a revocation it keeps on 0 and 1 alone, and asks again after 6
    QVS_REVOKE_OK = 0, QVS_REVOKE_NO_DEVICE = 1, QVS_REVOKE_FAILED = 6,
};
constexpr int QVS_PW_WRONG_MAX = 5;  // wrong current passwords one connection may try; the next ends it

// Blobs and emoji packs: records and limits.
enum : uint8_t { QVS_TAG_BLOB = 23, QVS_TAG_BLOB_LIMIT = 27, QVS_TAG_PAGE = 32, QVS_TAG_PACK = 76 };
constexpr uint64_t QVS_BLOB_PLAIN_MAX = 268435456;                 // what a client seals into one blob at most (256 MiB) ...
constexpr uint64_t QVS_BLOB_SEALED_MAX = QVS_BLOB_PLAIN_MAX + 16 * (QVS_BLOB_PLAIN_MAX / 65536);  // ... and its sealed form
constexpr size_t   QVS_BLOB_CHUNK_MAX = 65552;                     // one sealed 64 KiB chunk with its tag
constexpr size_t   QVS_BLOB_SERVE_MAX = 1u << 20;                  // bytes one download step answers with at most
constexpr uint64_t QVS_BLOB_SYNC_STEP = 8u << 20;                  // an upload is synced (and resumable from there) every this much
constexpr uint64_t QVS_BLOB_QUOTA = 2048ull << 20;                 // bytes one account's blobs may hold, by default
constexpr uint64_t QVS_BLOB_UPLOADS_MAX = 4;                       // unfinished uploads one account may hold
constexpr uint64_t QVS_BLOB_UNFINISHED_KEEP_MS = 86400000;         // an upload not resumed in a day is deleted
constexpr uint64_t QVS_BLOB_KEEP_DAYS = 30;                        // a blob nobody fetched or sent for this long is deleted, by default
constexpr uint64_t QVS_BLOB_SWEEP_EVERY_MS = 600000;               // expired blobs are looked for at most this often
constexpr size_t   QVS_BLOB_SWEEP_MAX = 64;                        // and deleted at most this many at a time
constexpr size_t   QVS_BLOB_HOLDERS_PRUNE = 1024;                  // the table of upload holders is pruned when it reaches this
constexpr uint64_t QVS_RETENTION_EVERY_MS = 300000;                // copies past their retention are looked for this often
constexpr size_t   QVS_RETENTION_PAGE = 64;                        // in this many conversations a turn

enum qvs_phase : int {
    QVS_WAIT_HELLO = 0,
    QVS_WAIT_REQUEST = 1,
    QVS_WAIT_PROOF = 2,    // sign-in challenge sent
    QVS_WAIT_RECOVERY = 3, // recovery challenge sent
    QVS_SIGNED_IN = 4,
    QVS_DONE = 5,          // final answer sent: the connection closes once it is out
};

// Behaviour a test build can switch on (from the environment); the product
// build has no way to set them.
struct qvs_knobs {
    uint8_t refuse;  // every status-bearing answer carries this status
    int silent;      // never answer, not even hello
    int split;       // write every byte as its own TLS record
    int reset;       // reset the connection right after the server's hello
    int login_refuse = -1;  // 0-255: every sign-in is refused with this status, 0 included
    uint64_t clock_ms = 0;  // nonzero: the wall clock stands at this time, so windows of minutes hold however slow a test runs
    uint64_t handshake_limit_ms = 0;  // nonzero: replaces QVS_HANDSHAKE_LIMIT_MS, so connections a test holds unsigned stay however slow it runs
    const char *work_log = nullptr;   // a file: each turn, the work each signed-in account was given in it
    uint64_t blob_hold_at = 0;        // nonzero: uploads stall at this many bytes (a test kills the server there)
    const char *store_faults = nullptr;  // a file that arms the store's faults (qvs_store_fault_file)
    const char *mail_file = nullptr;  // a file: mail this server would send is appended to it (the product sends none)
    int escrow_hold = 0;              // 1: a recovery-key escrow is stored and never answered; 2: dropped unanswered
    uint64_t env_per_sender_max = 0;  // nonzero: replaces QVS_ENV_PER_SENDER_MAX, so a sanitized test fills a sender's share with fewer commits
    uint64_t rekeys_per_minute = 0;   // nonzero: replaces QVS_REKEYS_PER_MINUTE, so a test measures what many accepted key changes cost
    uint64_t held_max = 0;            // nonzero: replaces QVS_SERVER_HELD_MAX, so a test reaches it with a few accounts
    int send_buffer = 0;              // nonzero: each connection's socket send buffer, so a test fills it with a few frames
    uint64_t silent_grace_ms = 0;     // nonzero: replaces QVS_SILENT_GRACE_MS, so a new connection keeps its grace however slow a test runs
    uint64_t turn_hold_ms = 0;        // nonzero: every turn with events lasts this long, taking sign-in steps in between as a long turn does
    uint64_t log_interval_ms = 0;     // nonzero: replaces QVS_LOG_CAP_INTERVAL_MS, so a test's whole flood falls in one interval however slow it runs
    uint64_t written_per_s = 0;       // nonzero: replaces QVS_WRITTEN_PER_S, so a test fills hundreds of MiB in seconds, not minutes
    int stop_after_upload = 0;        // 1: the server stops itself (SIGSTOP) once the answer to a finished upload is out, so a test
                                      // holds the message that names the file unanswered; the test continues it (SIGCONT)
};

using qvs_frame_ptr = std::shared_ptr<const std::vector<uint8_t>>;

// A frame for every signed-in, synced connection of one device, sent only
// once the turn has committed (the event loop finds the connections).
struct qvs_push {
    int64_t dev;
    qvs_frame_ptr frame;  // a whole frame, or with pos the envelope that frame 137 carries, or with make the frame's shared tail
    uint64_t pos;
    std::function<std::vector<uint8_t>()> make;  // the frame (or its own part before `frame`), made only when the device is connected
    bool unsynced_too = false;  // also to connections still syncing: a frame no cursor orders (history chunks, typing, receipts)
    std::vector<uint8_t> info_conv{};  // a conversation's information: its id, for a connection whose sync the push missed
};

struct qvs_pack;

struct qvs_ctx {
    qvs_store *store;
    const qvs_keys *keys;
    qvs_knobs knobs;
    std::vector<qvs_push> pushes;
    // Per conversation, how often its information went out other than by a
    // sync (pushes, answers to refused requests); a sync may leave out only
    // information no such frame has been sent for since it last sent it.
    std::unordered_map<std::string, uint64_t> info_changes = {};
    std::vector<int64_t> revoked = {};  // devices whose connections end once the turn has committed
    std::function<bool(const uint8_t user_id[16])> may_sign_in = {};  // the event loop's caps; none: always
    std::function<bool(const uint8_t user_id[16])> online = {};       // the event loop's: a device of the user is signed in
    uint64_t registrations_per_address = QVS_REGISTRATIONS_PER_ADDRESS;  // the operator's; 0: no bound
    bool require_approval = false;  // the operator's: new accounts wait for an admin (server_admin.cpp)
    std::vector<std::string> mail_cmd = {};  // the operator's mail command (server_email.cpp); empty: none
    std::string mail_from = {};
    // Blobs: the directory of their files (empty: blobs are refused), the
    // operator's bounds, and which connection holds each upload now (the
    // latest to start or resume it; an older one's chunks are refused).
    std::string blob_dir = {};
    uint64_t blob_quota = QVS_BLOB_QUOTA;              // 0: no bound
    uint64_t stored_quota = QVS_STORED_QUOTA;          // the operator's; 0: no bound
    uint64_t disk_free_min = QVS_DISK_FREE_MIN;        // the operator's; 0: no floor
    std::string data_dir = {};                         // whose file system's free room is read (empty: none)
    uint64_t disk_free = 0, disk_read_ns = 0;          // the room read last, less what was taken since, and when
    uint64_t blob_keep_ms = QVS_BLOB_KEEP_DAYS * 86400000;
    uint64_t blob_swept_ms = 0;
    uint64_t blob_gen = 0;
    struct blob_hold {
        uint64_t gen;
        std::weak_ptr<const int> live;  // expires with the holding connection
    };
    std::unordered_map<std::string, blob_hold> blob_holder = {};  // upload id -> its holder
    std::vector<std::array<uint8_t, 16>> blobs_gone = {};  // rows deleted this turn: their files go once it commits
    std::array<std::shared_ptr<const qvs_pack>, 2> packs = {};  // published: custom emoji, stickers (server_packs.h)
    // Deletion by retention: when the next pass over the conversations starts,
    // whether one is under way, and the last conversation it has done.
    uint64_t retention_next_ms = 0;
    bool retention_active = false;
    std::vector<uint8_t> retention_after = {};
    // Per conversation and member (ids side by side), the minute of its key
    // changes or requests under way: when it began and how many so far.
    struct minute_count {
        uint64_t since_ms;
        uint64_t n;
    };
    std::unordered_map<std::string, minute_count> rekeys = {}, key_asks = {};
    std::unordered_map<std::string, minute_count> lookups = {};  // address look-ups per network address (server_email.cpp)
    // Per conversation and requesting device, a request of the last minute
    // and the members who answered it: each answers it once outside its bound.
    struct key_ask {
        uint64_t asked_ms;
        std::vector<std::array<uint8_t, 16>> answered_by;
    };
    std::unordered_map<std::string, key_ask> asks_open = {};
    qvs_log_caps log_caps = {};  // lines strangers bring about, told only so often (server_log_cap.h)
};

// The upload a connection sends now: its file stays open between chunks.
struct qvs_blob_upload {
    bool active = false;
    uint8_t id[16] = {};
    uint64_t gen = 0;
    std::shared_ptr<const int> live;  // the server's table of holders sees the connection go by it
    int fd = -1;
    uint64_t total = 0, written = 0, durable = 0;
    bool finished = false;  // resumed after it was whole: only its end is left
};

// A sync streamed over several turns, so that a device with much waiting
// never fills its send queue: each conversation's information, then its
// copies above the cursor up to `mark` (the last position when the sync
// began), then whatever arrived for the device since, then the end frame.
struct qvs_sync_stream {
    bool active = false;
    std::vector<std::vector<uint8_t>> convs;  // of the user, in order
    std::vector<uint64_t> cursors;            // the device's, one per conversation
    std::vector<bool> listed;                 // the device named it in its cursor table: it holds it
    size_t next = 0;                          // index of the conversation being sent
    bool info_sent = false;                   // and its copies at or below the cursor deleted
    uint64_t after = 0;                       // last position sent (or the cursor) in that conversation
    uint64_t mark = 0;
    uint64_t tail_after = 0;
    // Conversations whose information was pushed while the stream ran (made,
    // joined, changed): the push passed this connection by, and the stream
    // sends it again before its end. Without it, a channel made by this very
    // device mid-sync stayed without members until some later sync.
    std::vector<std::vector<uint8_t>> late;
};

struct qvs_conn {
    int phase = QVS_WAIT_HELLO;
    std::string peer;  // the peer's address as text, as the loop counts it
    std::string user;
    uint8_t nonce[32] = {};
    int known_user = 0;           // the challenge was for an account that exists
    qvs_account acct{};
    uint8_t user_id[16] = {};
    int64_t dev = 0;      // the signed-in device
    bool synced = false;  // live envelopes go to it: it has synced on this connection
    qvs_sync_stream sync;
    // What a sync last sent on this connection of each conversation's
    // information (a digest) and the conversation's change count then: an idle
    // client syncs often, and its thousands of unchanged conversations need
    // not cross the wire again each time.
    struct info_sent {
        std::array<uint8_t, 16> digest;
        uint64_t changes;
    };
    std::unordered_map<std::string, info_sent> infos_sent;
    int reset_after_send = 0;
    bool end_when_sent = false;  // phase QVS_DONE with nothing more to answer: the loop ends it once its queue is out
    std::vector<std::vector<uint8_t>> replies;  // whole frames, sent after the turn commits
    uint64_t pings = 0;
    int pw_wrong = 0;             // wrong current passwords offered in password changes
    int64_t history_to = 0;  // the device this connection last sent history chunks to (the loop holds it back for it)
    qvs_blob_upload blob;
    bool stop_once_sent = false;  // a test's knob: the server stops once this connection's answers are out
    ~qvs_conn();
};

// Every frame goes to the handler of its family's row for its type (below),
// when the connection is in the row's phase: a frame of no row, or of
// another phase, breaks the handshake before sign-in (-1) and is ignored
// once signed in (0).
[[nodiscard]] int qvs_handle_frame(qvs_ctx *ctx, qvs_conn *conn, const uint8_t *frame, size_t len);
// Queues the next part of a sync: 1 more to come, 0 done, -1 failure. The part
// ends once its work (the store's, and one per QVS_WORK_BYTES built) reaches
// work_max, yet always carries one conversation or one batch of copies, so a
// sync goes on however little of a turn its account has left.
[[nodiscard]] int qvs_sync_step(qvs_ctx *ctx, qvs_conn *conn, uint64_t work_max = QVS_SYNC_STEP_WORK);
// Ends a sync the store failed, and with it the connection once its answers are out.
void qvs_sync_failed(qvs_conn *conn);
std::vector<uint8_t> qvs_live_frame(uint64_t pos, const std::vector<uint8_t> &env);  // frame 137
std::vector<uint8_t> qvs_live_head(uint64_t pos, size_t env_len);  // frame 137 up to its envelope, which the sender's copy completes
// A push as one device receives it: the part made for that device (empty when
// the push's frame is whole by itself), then the shared part when there is one.
std::vector<uint8_t> qvs_push_head(const qvs_push &p);
qvs_frame_ptr qvs_push_shared(const qvs_push &p);
std::vector<uint8_t> qvs_push_frame(const qvs_push &p);  // head and shared part in one
void note_handed(qvs_ctx *ctx, int64_t dev, uint64_t pos);  // copies up to pos were queued for the device

// The frames each handler file serves, a family to a file: a row per frame
// type with the phase it is served in (QVS_SIGNED_IN once signed in) and its
// handler, which takes the frame's records (every one length-checked) and
// gives what qvs_handle_frame gives. Above each table stands what its
// frames bring about beside the answers the frame table names; docs/SERVER.md
// says what the server does with each.
struct qvs_records;
using qvs_handler = int (*)(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec);
struct qvs_frame_handler {
    uint8_t type;
    qvs_phase phase;
    qvs_handler on;
};
extern const std::span<const qvs_frame_handler> QVS_SIGNIN_FRAMES;           // server_handlers.cpp: the handshake, passwords, the ping
extern const std::span<const qvs_frame_handler> QVS_DEVICE_FRAMES;           // server_devices.cpp: prekeys, revocation
extern const std::span<const qvs_frame_handler> QVS_CONV_FRAMES;             // server_convs.cpp: conversations, channels, group keys
extern const std::span<const qvs_frame_handler> QVS_KEY_REQUEST_FRAMES;      // server_groups.cpp
extern const std::span<const qvs_frame_handler> QVS_RELAY_FRAMES;            // server_relay.cpp: envelopes and sync
extern const std::span<const qvs_frame_handler> QVS_PRESENCE_FRAMES;         // server_presence.cpp: presence, typing, read state
extern const std::span<const qvs_frame_handler> QVS_HISTORY_FRAMES;          // server_history.cpp: own devices' history, back-fill
extern const std::span<const qvs_frame_handler> QVS_BLOB_FRAMES;             // server_blobs.cpp
extern const std::span<const qvs_frame_handler> QVS_PACK_FRAMES;             // server_packs.cpp: emoji packs
extern const std::span<const qvs_frame_handler> QVS_MODERATION_FRAMES;       // server_moderation.cpp
extern const std::span<const qvs_frame_handler> QVS_INSTANCE_FRAMES;         // server_inst.cpp
extern const std::span<const qvs_frame_handler> QVS_INSTANCE_AVATAR_FRAMES;  // server_inst_avatar.cpp
extern const std::span<const qvs_frame_handler> QVS_ADMIN_FRAMES;            // server_admin.cpp
extern const std::span<const qvs_frame_handler> QVS_BACKUP_FRAMES;           // server_backup.cpp: account deletion, backups, the recovery key
extern const std::span<const qvs_frame_handler> QVS_EMAIL_FRAMES;            // server_email.cpp
std::span<const std::span<const qvs_frame_handler>> qvs_frame_families();  // every family above
// The row that serves a frame type, null when none does; the first row wins
// where two would (test_server holds that none do).
const qvs_frame_handler *qvs_frame_handler_of(uint8_t type);

// At start: makes the blob directory, deletes files no row names (and rows of
// unfinished uploads whose file is gone), then every expired blob. -1 when
// the directory cannot be made.
[[nodiscard]] int qvs_blobs_open(qvs_ctx *ctx, const std::string &dir);
// Deletes expired blobs, at most QVS_BLOB_SWEEP_MAX; the number deleted.
size_t qvs_blobs_sweep(qvs_ctx *ctx, uint64_t now_ms);
// Communities, the channel directory and join requests (server_inst.cpp)
const char *qvs_inst_channel_allowed(qvs_ctx *ctx, const uint8_t user[16], const uint8_t inst[16]);  // "" or why not; makes a new instance
void qvs_inst_members_added(qvs_ctx *ctx, const uint8_t conv[16], const std::vector<qvs_conv_member> &members);
// "" or why not: none of `users` may be banned from the instance (`inst`, or null: the conversation's).
const char *qvs_inst_adds_allowed(qvs_ctx *ctx, const uint8_t conv[16], const uint8_t *inst, const std::vector<std::vector<uint8_t>> &users);
// Deletion by retention (server_retention.cpp): a whole pass at start (then committed; -1 when that fails),
// a page of a pass each turn, and at once for one conversation whose setting changed (null: the server-wide
// one, for which a pass starts).
[[nodiscard]] int qvs_retention_open(qvs_ctx *ctx);
void qvs_retention_step(qvs_ctx *ctx);
void qvs_retention_changed(qvs_ctx *ctx, const uint8_t *conv);

// The answer to a refused conversation request (see the moderation family above); `why` goes to the log.
int qvs_refuse_conv(qvs_ctx *ctx, qvs_conn *c, const uint8_t conv_id[16], const char *what, const char *why);
std::vector<uint8_t> qvs_removed_frame(const uint8_t conv_id[16]);  // frame 154
// Frame 151 with TLV 17 and TLV 102 alone: the user is no longer a member of
// a conversation the server still has. What was said stays the user's; who is
// in it now is not told.
std::vector<uint8_t> qvs_not_member_frame(const uint8_t conv_id[16]);
// What a user who names CONV_ID and is not in it is told: that it is gone
// (frame 154) when the server has it no more, else that the user is not a
// member; nothing on a store failure.
void qvs_tell_outsider(qvs_ctx *ctx, qvs_conn *c, const uint8_t conv_id[16]);
// Presence frames for a user coming online (its first connection) or going
// offline (its last), to the devices of users who share a conversation.
void qvs_presence_changed(qvs_ctx *ctx, const uint8_t user_id[16], bool online);
// What a peer already here never repeats: a device that signed in (DEV) is
// told which of its user's peers are online (at most QVS_PRESENCE_TOLD_MAX), and
// the members of a conversation just made which of the others are; with
// NEWCOMERS, only pairs of which one was just put in. Only users with public
// presence are told of.
constexpr size_t QVS_PRESENCE_TOLD_MAX = 128;  // peers a signing-in device is told of: what a client's table holds
void qvs_presence_to_device(qvs_ctx *ctx, const uint8_t user_id[16], int64_t dev);
void qvs_presence_to_members(qvs_ctx *ctx, const std::vector<qvs_conv_member> &members,
                             const std::vector<std::vector<uint8_t>> *newcomers = nullptr);
void qvs_push_conv_info(qvs_ctx *ctx, const uint8_t conv_id[16], const std::vector<qvs_conv_member> &members);
// Notes that a conversation's information went out other than by a sync.
void qvs_conv_info_changed(qvs_ctx *ctx, const uint8_t conv_id[16]);
// unsynced_too: also to connections whose sync is under way (a frame that no sync brings)
void qvs_push_to_users(qvs_ctx *ctx, const std::vector<std::vector<uint8_t>> &users, int64_t except_dev, const std::vector<uint8_t> &frame,
                       bool unsynced_too = false);
[[nodiscard]] uint8_t qvs_add_device(qvs_ctx *ctx, const qvs_account &acct, const uint8_t identity[32], const uint8_t auth[32],
                                     const qvs_device &dev);  // the registration status: QVS_REG_OK when added or already there
[[nodiscard]] int qvs_conv_info(qvs_ctx *ctx, const uint8_t conv_id[16], const uint8_t user_id[16], const qvs_device &dev,
                                std::vector<uint8_t> *frame);  // frame 151 for one device of the member user_id
[[nodiscard]] int qvs_auth_hash(const uint8_t salt[QVS_SALT_LEN], const uint8_t auth[32], uint8_t out[32]);
// Bounds by the minute (server_groups.cpp): take one from a member's count in
// a conversation, false when the minute's `limit` is reached; and whether a
// group key naming `device` answers its request of the last minute, which
// `by` has not answered yet (then it is noted as answered).
bool qvs_minute_take(std::unordered_map<std::string, qvs_ctx::minute_count> *m, const uint8_t conv[16], const uint8_t user[16],
                     uint64_t now, uint64_t limit);
bool qvs_key_ask_answered(qvs_ctx *ctx, const uint8_t conv[16], const uint8_t device[16], const uint8_t by[16], uint64_t now);
// Whether the data folder's file system has room for `want` more bytes above
// the operator's floor of free room (server_space.cpp), which the account
// `user` is to keep: that must also leave it keeping no more than the room
// still left above the floor (its share; `shared` false: the floor alone, for
// an operator who lifted the quota). Taken from the room counted until it is
// read again. 1 room (taken), 0 at the floor, 2 past its share, -1 the store failed.
// `new_conv`: the write makes a conversation, which no quota bounds.
[[nodiscard]] int qvs_share_room(qvs_ctx *ctx, const uint8_t user[16], uint64_t want, bool shared, bool new_conv = false);
uint64_t qvs_wall_ms(const qvs_ctx *ctx);  // the wall clock in ms: kept times (accounts, adds, last seen)
// What registrations are counted by for an address in text: the 4 bytes of
// an IPv4 address (also one mapped into IPv6), the first 8 of an IPv6 one
// (a /64 is what one subscriber gets), else a mark and the text.
std::vector<uint8_t> qvs_address_key(const std::string &peer);
[[nodiscard]] bool qvs_user_name_valid(const uint8_t *name, size_t len);  // 1-32 printable bytes without '/' or spaces
