// What the store's source files share and nothing else sees: the store's
// state, prepared statements, the turn's transaction and savepoints, and the
// deletion of waiting copies with their counts. Only server_store*.cpp
// include it; everything else goes through server_store.h.
#pragma once

#include "n_log.h"
#include "server_store.h"

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <sqlite3.h>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// A prepared statement kept for reuse, and whether a caller holds it now.
struct qvs_cached_stmt {
    sqlite3_stmt *s;
    bool in_use;
};

// The statement cache is looked up by the statement's text as given, with no
// string made for it: every envelope runs a dozen statements.
struct qvs_text_hash {
    using is_transparent = void;
    size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
};

// A conversation as an envelope to it needs it: its members in order, whether
// each is muted, and every device of each (as qvs_account_devices gives them).
struct qvs_roster {
    std::vector<std::array<uint8_t, 16>> users;
    std::vector<bool> muted;
    std::vector<int64_t> devs;
};

// Copies and bytes waiting for a device, or for a device from one sender: as
// the store held them when first read in the turn, and what the turn's
// envelopes added since, written with the commit (see flush_counts).
struct qvs_queue_count {
    uint64_t copies = 0, bytes = 0;
    uint64_t add_copies = 0, add_bytes = 0;
};

// The page size of a store made new. A commit writes every page it changed
// whole to the log, and an envelope changes a page in each of a dozen B-trees
// (its bytes, its copy, their indexes, the counts): at 4 KiB that wrote some
// 4 KB to the log for an envelope that takes 600 bytes stored, three quarters
// of it index pages where the envelope's entries fill 50 bytes each. A store
// made with another page size keeps its own.
constexpr int QVS_PAGE_BYTES = 1024;
// The log's bytes past which the loop no longer leaves its checkpoint to the
// thread: 64 MiB of log file at most, however far the thread falls behind.
constexpr int64_t QVS_WAL_BYTES_MAX = int64_t{64} << 20;
// The log's bytes from which the thread is woken to copy them (SQLite's own
// automatic checkpoint starts at about as many): a checkpoint per commit would
// sync the database file as often as the log, for turns of a few pages.
constexpr int64_t QVS_WAL_CHECKPOINT_BYTES = int64_t{4000} << 10;
// Conversations whose history row count the store remembers at most: a client
// opening many must not grow it without end, and one forgotten costs a count.
constexpr size_t QVS_HISTORY_ROWS_MAX = 4096;
// Conversations whose rosters one turn keeps at most (a turn's frames are bounded already).
constexpr size_t QVS_ROSTERS_MAX = 4096;
#ifdef QV_SERVER_TEST_KNOBS
// Most bytes a restored store may grow to (test builds): past it a write
// fails as a full disk would. Far beyond what a fuzz input can add.
constexpr size_t QVS_IMAGE_ROOM = 64u << 20;
#endif

// Each account's peers (the users who share a conversation with it) as last
// read, and the presence switch of accounts read: every device that signs in
// is told which of its peers are online, and the join over every
// conversation of the account cost 2-8 ms for one that strangers had put
// into a few hundred conversations of 64. Kept across turns: the member and
// account rows changed reach it through SQLite's pre-update hook, and are
// applied before the next look-up (server_store_peers.cpp). Forgotten whole
// when a turn or a savepoint is taken back.
struct qvs_peer_index {
    using id = std::array<uint8_t, 16>;
    std::unordered_map<std::string, std::vector<id>> peers = {};  // by 16-byte user id; each list sorted
    size_t ids = 0;                                               // the ids the lists hold together
    std::vector<std::pair<id, id>> added = {}, removed = {};       // member rows (conversation, user) since the last look-up
    bool lost = false;                                             // more changes came than are kept: all forgotten at the next
    std::unordered_map<std::string, bool> presence_public = {};    // by 16-byte user id
    int conv_col = -1, user_col = -1, account_col = -1;             // the columns the hook reads; -1: the index is off
    uint64_t moves = 0;                                             // member and account rows changed so far
    void forget() {
        peers.clear();
        ids = 0;
        added.clear();
        removed.clear();
        lost = false;
        presence_public.clear();
    }
};

struct qvs_store {
    sqlite3 *db;
    bool in_tx;
    uint64_t last_pos;  // the last position given out; the positions row takes it at each commit, so never behind the file's
    uint64_t pos_row = 0;  // what the positions row holds, as far as the store knows: written at a commit only when it differs
    std::unordered_map<std::string, qvs_cached_stmt, qvs_text_hash, std::equal_to<>> cache;  // every envelope runs the same statements
    // Conversations' rosters read in the open turn (by 16-byte id): each envelope
    // otherwise read its conversation's members and each member's devices anew.
    // Forgotten at the turn's end and whenever a member or a device row comes,
    // goes or changes (the update hook), or a savepoint is taken back.
    std::unordered_map<std::string, qvs_roster> rosters = {};
    // The waiting counts the open turn's envelopes read and added to, by device
    // and by (device, sender): one UPDATE per device and sender at the commit
    // where each envelope updated both rows. Written (and forgotten) before any
    // statement that names the devices or their senders' shares runs, so every
    // other reader and writer sees the rows as they would be, and the counts
    // are read again after it.
    std::unordered_map<int64_t, qvs_queue_count> dev_counts = {};
    std::map<std::pair<int64_t, std::string>, qvs_queue_count> share_counts = {};
    // The bytes each account keeps stored (account_stored, by 16-byte user id) as
    // read in the open turn, followed through the turn's own envelopes: every
    // envelope checked its sender's quota with a read of its own. Forgotten by
    // any other statement that writes (the row's triggers move it from many
    // tables), by a savepoint taken back and at the turn's end.
    std::unordered_map<std::string, int64_t> stored_bytes = {};
    uint64_t work = 0;  // statements run so far, and their steps (see qvs_store_work)
    uint64_t written = 0;  // bytes bound to statements that change the store (see qvs_store_written)
    uint64_t commits = 0;  // commits that wrote (see qvs_store_commits)
    bool broken = false;   // a change failed half-way in the open turn: its commit takes the turn back (see in_turn)
    bool accounts_changed = false;  // an account, device or password changed in the open turn
    // The envelope env_store took last: its acknowledged position, length and
    // body row (0: none), for its history copy to name instead of copying.
    uint64_t stored_pos = 0, stored_len = 0;
    int64_t stored_body = 0;
    // Per conversation (16-byte id), never fewer than the history rows it holds: the
    // trim past the bound runs only above it (see qvs_history_put). Only that put adds
    // rows, so deletes elsewhere leave it true; a turn taken back clears it (the put
    // sees one SQLite took back by itself, the commit one that failed).
    std::unordered_map<std::string, uint64_t> history_rows = {};
    qvs_peer_index peer_ix = {};
    struct qvs_checkpointer *ckpt = nullptr;  // the log's checkpoints, on their own thread (server_store_wal.cpp)
    int64_t page_bytes = QVS_PAGE_BYTES;       // the store's own page size, read when it opens
    int64_t wal_bytes = 0;                     // the log's pages after the last commit, in bytes
    bool wal_grew = false;                     // a commit wrote to the log since the thread was last woken
    int64_t wal_limit = QVS_WAL_BYTES_MAX;     // past it the loop checkpoints itself
#ifdef QV_SERVER_TEST_KNOBS
    // Operations a test makes fail as a broken database would: armed by a
    // file the store reads (and removes) at its next faultable operation,
    // one "name calls-that-pass calls-that-fail" a line.
    struct fault {
        uint64_t pass, fail;
    };
    std::string fault_file = {};
    std::unordered_map<std::string, fault> faults = {};
    // The room a restored image lives in (qvs_store_restore): made once and
    // kept, since a fresh buffer of that size per restore was mapped, faulted
    // in and unmapped again each time.
    std::unique_ptr<unsigned char[]> image_room = {};
#endif
};

namespace qvs_sql {

// Schema steps kept beside their own statements (server_store_blobs.cpp).
extern const char *const QVS_SCHEMA_V8;
// The communities' tables, made when missing (server_store_inst.cpp).
bool qvs_inst_schema(sqlite3 *db);
bool qvs_admin_schema(sqlite3 *db);  // approvals and moderation scopes (server_admin_store.cpp)
extern const char *const QVS_SCHEMA_V10;        // server_store_backup.cpp
extern const char *const QVS_SCHEMA_V10_EMAIL;  // server_store_email.cpp

bool exec(sqlite3 *db, const char *sql);

// Checkpoints off the loop: a thread with a connection of its own to `path`,
// woken after a commit that left the log long; stopped before the loop's connection closes.
bool checkpoints_start(qvs_store *st, const char *path);
void checkpoints_stop(qvs_store *st);
void checkpoint_after_commit(qvs_store *st);
// The file system layer the loop's connection opens its store through: its
// log's appends of a commit reach the file as one write before the sync
// (server_store_vfs.cpp). Null when it could not be set up (SQLite's own then serves).
const char *log_gathering_vfs();

// Whether the operation `op` is to fail now (test builds only; never otherwise).
#ifdef QV_SERVER_TEST_KNOBS
bool faulted(qvs_store *st, const char *op);
#else
inline bool faulted(qvs_store *, const char *) { return false; }
#endif
bool begin(qvs_store *st);       // the turn's transaction, for writing
bool begin_read(qvs_store *st);  // the turn's transaction, deferred
// Whether the turn's transaction is still open: false, and the turn broken
// with what it remembered forgotten, once SQLite took it back by itself.
bool turn_open(qvs_store *st);

// What a statement leaves as the open turn holds it: it reads no waiting count,
// or reads and adds to them as the turn holds them (env_store's), so the turn's
// additions need not be written before it runs; it writes nothing that moves an
// account's stored bytes, or env_store and history_put follow what it moved.
constexpr unsigned QVS_KEEPS_COUNTS = 1, QVS_KEEPS_STORED = 2;

// Whether a statement's text names the rows that hold the waiting counts.
inline bool names_counts(const char *sql) { return std::strstr(sql, "devices") || std::strstr(sql, "device_senders"); }
// Whether the open turn holds waiting counts it read (and perhaps added to).
inline bool counts_held(const qvs_store *st) { return !st->dev_counts.empty() || !st->share_counts.empty(); }
// Writes the open turn's additions to the waiting counts and forgets the
// counts read; false when a write failed (the turn is then broken).
bool flush_counts(qvs_store *st);
// Forgets what the open turn remembered of the store (rosters, counts) when
// its changes are taken back.
void forget_turn(qvs_store *st);
// The peer index's columns found and its hook set on the store's connection
// (left off, every look-up read from the tables, when a column is missing).
void qvs_peer_index_start(qvs_store *st);

// One prepared statement: made for this use and finalised, or taken from the
// store's cache and handed back reset, on every path. A statement already
// held (a nested use of the same text) is made afresh.
struct stmt {
    sqlite3_stmt *s = nullptr;
    bool *held = nullptr;
    uint64_t *work = nullptr, *written = nullptr;
    qvs_store *stored_owner = nullptr;  // the store whose stored bytes this statement's writes leave unknown
    size_t bound = 0;  // bytes of blobs and texts bound to this run
    stmt(sqlite3 *db, const char *sql) { prepare(db, sql); }
    stmt(qvs_store *st, const char *sql) : stmt(st, sql, 0) {}
    // `keeps`: what the statement leaves as the turn holds it (QVS_KEEPS_*).
    stmt(qvs_store *st, const char *sql, unsigned keeps) : work(&st->work), written(&st->written) {
        begin_read(st);
        if (!(keeps & QVS_KEEPS_COUNTS) && counts_held(st) && names_counts(sql) && !flush_counts(st)) st->broken = true;
        if (!(keeps & QVS_KEEPS_STORED)) stored_owner = st;
        find(st, sql);
        forget_stored();
    }
    void find(qvs_store *st, const char *sql) {
        auto it = st->cache.find(std::string_view(sql));
        if (it == st->cache.end()) {
            if (!prepare(st->db, sql)) return;
            it = st->cache.emplace(sql, qvs_cached_stmt{s, false}).first;
        } else if (!it->second.in_use) {
            s = it->second.s;
        } else {
            prepare(st->db, sql);
            return;
        }
        held = &it->second.in_use;
        *held = true;
    }
    // A statement that writes may move an account's stored bytes, before its run and by it.
    void forget_stored() {
        if (stored_owner && s && !stored_owner->stored_bytes.empty() && !sqlite3_stmt_readonly(s)) stored_owner->stored_bytes.clear();
    }
    ~stmt() {
        forget_stored();
        if (s && work) {
            // A run costs about what a few dozen virtual-machine steps do (measured:
            // binding, the cache look-up, a B-tree descent); long scans count by their steps.
            sqlite3_reset(s);
            *work += static_cast<uint64_t>(sqlite3_stmt_status(s, SQLITE_STMTSTATUS_RUN, 1)) +
                     static_cast<uint64_t>(sqlite3_stmt_status(s, SQLITE_STMTSTATUS_VM_STEP, 1)) / QVS_VM_STEPS_PER_WORK;
            if (written && !sqlite3_stmt_readonly(s)) *written += bound;
        }
        if (!held) {
            sqlite3_finalize(s);
            return;
        }
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        *held = false;
    }
    bool prepare(sqlite3 *db, const char *sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK) return true;
        n_log(LOG_ERR, "store: %s", sqlite3_errmsg(db));
        s = nullptr;
        return false;
    }
    stmt(const stmt &) = delete;
    stmt &operator=(const stmt &) = delete;
    bool blob(int i, const void *p, size_t n) {
        bound += n;
        return sqlite3_bind_blob(s, i, p, static_cast<int>(n), SQLITE_TRANSIENT) == SQLITE_OK;
    }
    // Bound where it lies: `p` must outlive this statement's run (the object).
    bool blob_ref(int i, const void *p, size_t n) {
        bound += n;
        return sqlite3_bind_blob(s, i, p, static_cast<int>(n), SQLITE_STATIC) == SQLITE_OK;
    }
    bool text(int i, const std::string &t) {
        bound += t.size();
        return sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT) == SQLITE_OK;
    }
    bool i64(int i, int64_t v) { return sqlite3_bind_int64(s, i, v) == SQLITE_OK; }
    bool null(int i) { return sqlite3_bind_null(s, i) == SQLITE_OK; }
    bool done() { return sqlite3_step(s) == SQLITE_DONE; }
    // Copies column i when it is a blob of exactly n bytes.
    bool col(int i, void *out, size_t n) {
        if (sqlite3_column_type(s, i) != SQLITE_BLOB || static_cast<size_t>(sqlite3_column_bytes(s, i)) != n) return false;
        std::memcpy(out, sqlite3_column_blob(s, i), n);
        return true;
    }
};

// Runs fn inside a savepoint of the turn's transaction: a result other than 0
// takes back everything fn wrote, so no half of a change reaches the commit.
template <class F> int atomically(qvs_store *st, const char *name, F fn) {
    st->work += 2;  // the savepoint and its release, each parsed anew
    std::string sp = std::string("SAVEPOINT ") + name, back = std::string("ROLLBACK TO ") + name,
                rel = std::string("RELEASE ") + name;
    if (!begin(st)) return -1;
    // the turn's additions go in before the savepoint: taken back with it, they
    // would leave the envelopes of before it uncounted
    if (counts_held(st) && !flush_counts(st)) {
        st->broken = true;
        return -1;
    }
    if (!exec(st->db, sp.c_str())) return -1;
    const uint64_t moves = st->peer_ix.moves;
    int r = fn();
    if (r != 0) {
        exec(st->db, back.c_str());
        st->rosters.clear();  // a member or device change taken back leaves no hook call
        // only when a member or account row changed: a refused sign-up (a taken name) is taken back this way, over and over
        if (st->peer_ix.moves != moves) st->peer_ix.forget();
        st->stored_bytes.clear();
    }
    return exec(st->db, rel.c_str()) ? r : -1;
}

// Runs fn in the turn's transaction without a savepoint, for the changes
// made for every envelope: under a savepoint SQLite first copies each page a
// change touches into its statement journal, a temporary file once it
// outgrows 64 KiB, which wrote some 59 KB for each 256-byte envelope. So fn
// checks everything that may refuse it (result 1) before its first write, and
// a failure after that (-1) leaves the turn broken: its commit then takes the
// whole turn back, as a commit that fails does, and no half of a change is
// ever kept. A single statement needs neither: SQLite undoes a failed one itself.
template <class F> int in_turn(qvs_store *st, F fn) {
    if (!begin(st)) return -1;
    const int r = fn();
    if (r < 0) st->broken = true;
    return r;
}

inline int64_t clamp64(uint64_t v) { return static_cast<int64_t>(v > INT64_MAX ? INT64_MAX : v); }

// Deletes the device's copies of the conversation at or below `upto`, with
// their counts and bytes (see server_store.cpp). Inside the caller's savepoint.
int drop_copies(qvs_store *st, int64_t dev, const uint8_t conv_id[16], int64_t upto);
// Deletes every copy waiting in the conversation for the user's devices, in the same way.
int drop_user_copies(qvs_store *st, const uint8_t conv_id[16], const uint8_t user_id[16]);
// Deletes the copies waiting in the conversation (of one sender, or anyone's when null) that the
// server took after `after` and before `before`, in the same way; *count how many, when given.
int drop_copies_taken(qvs_store *st, const uint8_t conv_id[16], const uint8_t *sender, int64_t after, int64_t before,
                      uint64_t *count = nullptr);
// What the communities keep of a conversation deleted (its listing, placing, settings, requests to
// join it) or of an account deleted (memberships, bans, requests; an instance it leaves without an
// admin gets an heir, as inst_hand_on says). Inside the caller's savepoint; false on failure.
// inst_forget_if_empty: an instance with no member left keeps no picture, categories or invites, and
// goes whole once no channel names it. forget_conv takes the instance the conversation was a channel of (null: none).
bool inst_forget_conv(qvs_store *st, const uint8_t conv_id[16], const uint8_t *inst);
bool inst_forget_user(qvs_store *st, const uint8_t user_id[16]);
bool inst_forget_if_empty(qvs_store *st, const uint8_t inst[16]);
// An instance whose last admin left it while it keeps members makes one of them admin: its
// longest-standing moderator, else its longest-standing member (whose id goes into *heir when
// given and one was made). Else nobody could ever manage it again. False on failure.
bool inst_hand_on(qvs_store *st, const uint8_t inst[16], std::vector<uint8_t> *heir = nullptr);

// Copies deleted from one device's queue, of one sender: how many, how many bytes.
struct dropped_share {
    int64_t dev;
    std::vector<uint8_t> sender;
    int64_t n, bytes;
};
// After copies were deleted: gives their counts and bytes back to each device
// and to its sender's share (a share left empty goes), and deletes the bodies
// among `bodies` that no copy names any more. Inside the caller's savepoint.
int give_back(qvs_store *st, const std::vector<dropped_share> &shares, const std::vector<int64_t> &bodies);
// Follows the stored bytes the turn holds after a body row of `len` bytes came
// for the envelope `env`: its trigger counts them for the user its header names.
void stored_grew(qvs_store *st, const uint8_t *env, size_t len);
// Deletes the body row ?1 when neither a waiting copy nor a history copy names it.
constexpr const char *BODY_GONE = "DELETE FROM envelope_bodies WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM envelopes WHERE body_id = ?1)"
                                  " AND NOT EXISTS (SELECT 1 FROM conv_history WHERE body_id = ?1)";

// 1 when `sql` (one 16-byte key as ?1) finds a row, 0 when not, -1 on failure.
inline int row_exists(qvs_store *st, const char *sql, const uint8_t key[16]) {
    if (!st || !key) return -1;
    stmt q(st, sql);
    if (!q.s || !q.blob(1, key, 16)) return -1;
    const int r = sqlite3_step(q.s);
    return r == SQLITE_ROW ? 1 : r == SQLITE_DONE ? 0 : -1;
}

}  // namespace qvs_sql
