#include "server_store.h"

#include "n_log.h"
#include "server_store_sql.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sqlite3.h>
#include <unordered_map>

using namespace qvs_sql;

namespace qvs_sql {

bool exec(sqlite3 *db, const char *sql) {
    char *err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK) return true;
    n_log(LOG_ERR, "store: %s", err ? err : "?");
    sqlite3_free(err);
    return false;
}

// SQLite takes a transaction back by itself on some errors (a full disk, I/O):
// what the turn did before is gone, so the turn is broken, and what follows
// goes into a transaction of its own, taken back at the commit, rather than
// each statement committing alone.
bool turn_open(qvs_store *st) {
    if (!st->in_tx) return false;
    if (!sqlite3_get_autocommit(st->db)) return true;
    st->in_tx = false;
    st->broken = true;
    forget_turn(st);  // the turn's trims are undone with its inserts, its counts and rows with it
    return false;
}

void forget_turn(qvs_store *st) {
    st->history_rows.clear();
    st->rosters.clear();
    st->peer_ix.forget();
    st->stored_bytes.clear();
    st->dev_counts.clear();
    st->share_counts.clear();
}

bool flush_counts(qvs_store *st) {
    bool ok = true;
    {
        stmt cnt(st, "UPDATE devices SET queued = queued + ?2, queued_bytes = queued_bytes + ?3 WHERE dev = ?1",
             QVS_KEEPS_COUNTS | QVS_KEEPS_STORED);
        ok = cnt.s;
        for (const auto &[dev, c] : st->dev_counts) {
            if (!ok || !c.add_copies) continue;
            sqlite3_reset(cnt.s);
            ok = cnt.i64(1, dev) && cnt.i64(2, clamp64(c.add_copies)) && cnt.i64(3, clamp64(c.add_bytes)) && cnt.done();
        }
    }
    {
        stmt share(st, "INSERT INTO device_senders (dev, sender, queued, queued_bytes) VALUES (?1, ?2, ?3, ?4)"
                       " ON CONFLICT (dev, sender) DO UPDATE SET queued = queued + ?3, queued_bytes = queued_bytes + ?4",
                   QVS_KEEPS_COUNTS | QVS_KEEPS_STORED);
        ok = ok && share.s;
        for (const auto &[key, c] : st->share_counts) {
            if (!ok || !c.add_copies) continue;
            sqlite3_reset(share.s);
            ok = share.i64(1, key.first) && share.blob(2, key.second.data(), key.second.size()) && share.i64(3, clamp64(c.add_copies)) &&
                 share.i64(4, clamp64(c.add_bytes)) && share.done();
        }
    }
    st->dev_counts.clear();
    st->share_counts.clear();
    return ok;
}

bool begin(qvs_store *st) {
    if (turn_open(st)) return true;
    if (!exec(st->db, "BEGIN IMMEDIATE")) return false;
    st->in_tx = true;
    return true;
}

// Reads join the turn's transaction too (deferred: a first write takes the
// write lock within it), so a turn takes the file's locks once rather than
// twice per statement, which cost more than the statements themselves.
bool begin_read(qvs_store *st) {
    if (turn_open(st)) return true;
    if (!exec(st->db, "BEGIN")) return false;
    st->in_tx = true;
    return true;
}

}  // namespace qvs_sql

namespace {

constexpr const char *SCHEMA_V1 =
    "CREATE TABLE accounts ("
    " user_id BLOB PRIMARY KEY,"
    " name TEXT NOT NULL UNIQUE,"
    " role INTEGER NOT NULL,"
    " auth_salt BLOB NOT NULL,"
    " auth_hash BLOB NOT NULL,"
    " identity_pub BLOB NOT NULL,"
    " pw_escrow BLOB NOT NULL,"
    " rk_escrow BLOB,"
    " extra BLOB,"
    " created_ms INTEGER NOT NULL);"
    "CREATE TABLE devices ("
    " user_id BLOB NOT NULL REFERENCES accounts(user_id),"
    " x25519_pub BLOB NOT NULL,"
    " ed25519_pub BLOB NOT NULL,"
    " cert BLOB NOT NULL,"
    " PRIMARY KEY (user_id, ed25519_pub));";

// Devices get a number of their own (envelopes are kept under it), prekeys,
// conversations and the envelopes waiting for each device: a copy per device
// with its own position, the bytes once per envelope (a group of 64 members
// with 5 devices each would otherwise write every envelope 320 times).
constexpr const char *SCHEMA_V2 =
    "CREATE TABLE devices2 ("
    " dev INTEGER PRIMARY KEY,"
    " user_id BLOB NOT NULL REFERENCES accounts(user_id),"
    " x25519_pub BLOB NOT NULL,"
    " ed25519_pub BLOB NOT NULL,"
    " cert BLOB NOT NULL,"
    " queued INTEGER NOT NULL DEFAULT 0,"
    " UNIQUE (user_id, ed25519_pub));"
    "INSERT INTO devices2 (user_id, x25519_pub, ed25519_pub, cert)"
    " SELECT user_id, x25519_pub, ed25519_pub, cert FROM devices ORDER BY rowid;"
    "DROP TABLE devices;"
    "ALTER TABLE devices2 RENAME TO devices;"
    "CREATE TABLE signed_prekeys ("
    " dev INTEGER PRIMARY KEY REFERENCES devices(dev),"
    " spk_id INTEGER NOT NULL,"
    " spk BLOB NOT NULL,"
    " sig BLOB NOT NULL);"
    "CREATE TABLE one_time_prekeys ("
    " dev INTEGER NOT NULL REFERENCES devices(dev),"
    " otk_id INTEGER NOT NULL,"
    " otk BLOB NOT NULL,"
    " PRIMARY KEY (dev, otk_id));"
    "CREATE TABLE convs ("
    " conv_id BLOB PRIMARY KEY,"
    " created_ms INTEGER NOT NULL);"
    "CREATE TABLE conv_members ("
    " conv_id BLOB NOT NULL REFERENCES convs(conv_id),"
    " seq INTEGER NOT NULL,"
    " user_id BLOB NOT NULL REFERENCES accounts(user_id),"
    " sealed BLOB NOT NULL,"
    " PRIMARY KEY (conv_id, user_id));"
    "CREATE INDEX conv_members_user ON conv_members(user_id);"
    "CREATE TABLE conv_device_keys ("
    " conv_id BLOB NOT NULL REFERENCES convs(conv_id),"
    " device_id BLOB NOT NULL,"
    " user_id BLOB NOT NULL,"
    " sealed BLOB NOT NULL,"
    " PRIMARY KEY (conv_id, device_id));"
    "CREATE TABLE envelope_bodies ("
    " id INTEGER PRIMARY KEY,"
    " body BLOB NOT NULL);"
    "CREATE TABLE envelopes ("
    " pos INTEGER PRIMARY KEY,"
    " dev INTEGER NOT NULL REFERENCES devices(dev),"
    " conv_id BLOB NOT NULL,"
    " body_id INTEGER NOT NULL REFERENCES envelope_bodies(id));"
    "CREATE INDEX envelopes_conv ON envelopes(dev, conv_id, pos);"
    "CREATE INDEX envelopes_dev ON envelopes(dev, pos);"
    "CREATE INDEX envelopes_body ON envelopes(body_id);"
    "CREATE TABLE positions (id INTEGER PRIMARY KEY CHECK (id = 1), last INTEGER NOT NULL);"
    "INSERT INTO positions VALUES (1, 0);";

// The highest position handed to each device: a cursor beyond it claims what
// the device never got. Devices of an older store are trusted up to the last
// position, as before. And the bytes of the copies waiting for each device, so
// envelopes of up to 1 MiB cannot fill the disk under the bound on copies.
constexpr const char *SCHEMA_V3 =
    "ALTER TABLE devices ADD COLUMN handed INTEGER NOT NULL DEFAULT 0;"
    "UPDATE devices SET handed = (SELECT last FROM positions WHERE id = 1);"
    "ALTER TABLE devices ADD COLUMN queued_bytes INTEGER NOT NULL DEFAULT 0;"
    "UPDATE devices SET queued_bytes = (SELECT COALESCE(SUM(length(b.body)), 0) FROM envelopes e"
    " JOIN envelope_bodies b ON b.id = e.body_id WHERE e.dev = devices.dev);";

// Group keys handed to single devices with older keys (grants), read marks per
// user, devices revoked for good, key requests waiting for a grant, presence
// switches, and one history copy of each envelope per conversation.
constexpr const char *SCHEMA_V4 =
    "CREATE TABLE conv_grants ("
    " conv_id BLOB NOT NULL,"
    " device_id BLOB NOT NULL,"
    " rec BLOB NOT NULL,"
    " PRIMARY KEY (conv_id, device_id));"
    "CREATE TABLE read_marks ("
    " user_id BLOB NOT NULL,"
    " conv_id BLOB NOT NULL,"
    " pos INTEGER NOT NULL,"
    " PRIMARY KEY (user_id, conv_id));"
    "CREATE TABLE revoked_devices ("
    " ed25519_pub BLOB PRIMARY KEY,"
    " user_id BLOB NOT NULL);"
    "CREATE TABLE key_requests ("
    " conv_id BLOB NOT NULL,"
    " device_id BLOB NOT NULL,"
    " user_id BLOB NOT NULL,"
    " dev INTEGER NOT NULL,"
    " PRIMARY KEY (conv_id, device_id));"
    "ALTER TABLE accounts ADD COLUMN presence_public INTEGER NOT NULL DEFAULT 0;"
    "CREATE TABLE conv_history ("
    " pos INTEGER PRIMARY KEY,"
    " conv_id BLOB NOT NULL,"
    " body BLOB NOT NULL);"
    "CREATE INDEX conv_history_conv ON conv_history(conv_id, pos);";

// Each copy names its envelope's sender (the header's, checked when it came),
// and the copies and bytes waiting for each device are counted per sender
// too, so one sender's share of a device can be bounded apart from the rest.
constexpr const char *SCHEMA_V5 =
    "ALTER TABLE envelopes ADD COLUMN sender BLOB;"
    "UPDATE envelopes SET sender = (SELECT COALESCE(substr(b.body, 17, 16), x'') FROM envelope_bodies b WHERE b.id = envelopes.body_id);"
    "CREATE TABLE device_senders ("
    " dev INTEGER NOT NULL,"
    " sender BLOB NOT NULL,"
    " queued INTEGER NOT NULL,"
    " queued_bytes INTEGER NOT NULL,"
    " PRIMARY KEY (dev, sender)) WITHOUT ROWID;"
    "INSERT INTO device_senders SELECT e.dev, e.sender, count(*), SUM(length(b.body)) FROM envelopes e"
    " JOIN envelope_bodies b ON b.id = e.body_id GROUP BY e.dev, e.sender;";

// Who put whom into a conversation and when (the limits on conversations
// with one user a day and on members added a minute read it), each member's
// role (a conversation made before has its first member as admin, who made
// it or last rekeyed it), and revoked devices per account: a key revoked in
// one account is nothing to another.
constexpr const char *SCHEMA_V6 =
    "CREATE TABLE member_adds ("
    " by_user BLOB NOT NULL,"
    " user_id BLOB NOT NULL,"
    " at_ms INTEGER NOT NULL);"
    "CREATE INDEX member_adds_by ON member_adds(by_user, at_ms);"
    "CREATE INDEX member_adds_pair ON member_adds(by_user, user_id, at_ms);"
    "ALTER TABLE conv_members ADD COLUMN role INTEGER NOT NULL DEFAULT 0;"
    "UPDATE conv_members SET role = 1 WHERE seq = 0;"
    "CREATE TABLE revoked2 ("
    " user_id BLOB NOT NULL,"
    " ed25519_pub BLOB NOT NULL,"
    " PRIMARY KEY (user_id, ed25519_pub));"
    "INSERT INTO revoked2 (user_id, ed25519_pub) SELECT user_id, ed25519_pub FROM revoked_devices ORDER BY rowid;"
    "DROP TABLE revoked_devices;"
    "ALTER TABLE revoked2 RENAME TO revoked_devices;";

// New accounts by the address they were registered from (an IPv4 address or
// an IPv6 /64), kept a day: the bound on what one address may register reads
// them, and a restart must not reset it.
constexpr const char *SCHEMA_V7 =
    "CREATE TABLE registrations ("
    " address BLOB NOT NULL,"
    " at_ms INTEGER NOT NULL);"
    "CREATE INDEX registrations_address ON registrations(address, at_ms);"
    "CREATE INDEX registrations_at ON registrations(at_ms);";

// A history copy names the body row its waiting copies use (or one of its
// own) instead of holding the bytes a second time: a 1 MiB envelope wrote
// 2 MiB. Rows of an older store whose envelope still waits under the same
// position are joined to it; the others keep their bytes where they are. A
// body row goes with the last row of either kind naming it.
constexpr const char *SCHEMA_V11 =
    "ALTER TABLE conv_history ADD COLUMN body_id INTEGER;"
    "UPDATE conv_history SET body_id = (SELECT e.body_id FROM envelopes e JOIN envelope_bodies b ON b.id = e.body_id"
    " WHERE e.pos = conv_history.pos AND b.body = conv_history.body);"
    "UPDATE conv_history SET body = x'' WHERE body_id IS NOT NULL;"
    "CREATE INDEX conv_history_body ON conv_history(body_id);"
    "CREATE TRIGGER conv_history_gone AFTER DELETE ON conv_history WHEN OLD.body_id IS NOT NULL BEGIN"
    " DELETE FROM envelope_bodies WHERE id = OLD.body_id AND NOT EXISTS (SELECT 1 FROM envelopes WHERE body_id = OLD.body_id)"
    " AND NOT EXISTS (SELECT 1 FROM conv_history WHERE body_id = OLD.body_id);"
    " END;";

// The bytes each account keeps stored: the bodies of the envelopes it sent
// (waiting copies and history copies share one body row) and the history
// copies of an older store that hold their own bytes. Kept by triggers, so
// every way a body row comes or goes (sends, syncs, retention, purges,
// revocations) moves the count in the same transaction; a store of an older
// version has its counts computed once here. The sender is the envelope
// header's (bytes 17-32), checked against the signed-in user when it came.
constexpr const char *SCHEMA_V12 =
    "CREATE TABLE account_stored ("
    " user_id BLOB PRIMARY KEY,"
    " bytes INTEGER NOT NULL) WITHOUT ROWID;"
    "INSERT INTO account_stored SELECT s, SUM(n) FROM ("
    " SELECT substr(body, 17, 16) AS s, length(body) AS n FROM envelope_bodies"
    " UNION ALL SELECT substr(body, 17, 16), length(body) FROM conv_history WHERE length(body) > 0) GROUP BY s;"
    "CREATE TRIGGER stored_body_in AFTER INSERT ON envelope_bodies BEGIN"
    " INSERT INTO account_stored VALUES (substr(NEW.body, 17, 16), length(NEW.body))"
    " ON CONFLICT(user_id) DO UPDATE SET bytes = bytes + excluded.bytes;"
    " END;"
    "CREATE TRIGGER stored_body_out AFTER DELETE ON envelope_bodies BEGIN"
    " UPDATE account_stored SET bytes = bytes - length(OLD.body) WHERE user_id = substr(OLD.body, 17, 16);"
    " END;"
    "CREATE TRIGGER stored_history_in AFTER INSERT ON conv_history WHEN length(NEW.body) > 0 BEGIN"
    " INSERT INTO account_stored VALUES (substr(NEW.body, 17, 16), length(NEW.body))"
    " ON CONFLICT(user_id) DO UPDATE SET bytes = bytes + excluded.bytes;"
    " END;"
    "CREATE TRIGGER stored_history_out AFTER DELETE ON conv_history WHEN length(OLD.body) > 0 BEGIN"
    " UPDATE account_stored SET bytes = bytes - length(OLD.body) WHERE user_id = substr(OLD.body, 17, 16);"
    " END;";

int user_version(sqlite3 *db) {
    stmt q(db, "PRAGMA user_version");
    if (!q.s || sqlite3_step(q.s) != SQLITE_ROW) return -1;
    return sqlite3_column_int(q.s, 0);
}

// Channels carry a kind (and the community they belong to, when named);
// members a muted flag their moderators set; every waiting copy and history
// copy the time the server took it, and each history copy its sender (from
// the envelope's header), so a member's messages can be purged from a time on.
constexpr const char *SCHEMA_V9 =
    "ALTER TABLE convs ADD COLUMN kind INTEGER;"
    "ALTER TABLE convs ADD COLUMN instance_id BLOB;"
    "ALTER TABLE conv_members ADD COLUMN muted INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE envelopes ADD COLUMN at_ms INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE conv_history ADD COLUMN sender BLOB;"
    "ALTER TABLE conv_history ADD COLUMN at_ms INTEGER NOT NULL DEFAULT 0;"
    "UPDATE conv_history SET sender = substr(body, 17, 16);"
    "CREATE INDEX conv_history_sender ON conv_history(conv_id, sender, at_ms);"
    "CREATE INDEX envelopes_sender ON envelopes(conv_id, sender, at_ms);";

// The last position given out, from its row; -1 when it cannot be read.
int64_t last_position(sqlite3 *db) {
    stmt q(db, "SELECT last FROM positions WHERE id = 1");
    return q.s && sqlite3_step(q.s) == SQLITE_ROW ? sqlite3_column_int64(q.s, 0) : -1;
}

bool migrate(sqlite3 *db) {
    int v = user_version(db);
    if (v < 0 || v > QVS_SCHEMA_VERSION) {
        n_log(LOG_ERR, "store: schema version %d is not one this server knows", v);
        return false;
    }
    if (v == QVS_SCHEMA_VERSION) return true;
    if (!exec(db, "BEGIN IMMEDIATE")) return false;
    bool ok = true;
    if (v < 1) ok = exec(db, SCHEMA_V1);
    if (v < 2) ok = ok && exec(db, SCHEMA_V2);
    if (v < 3) ok = ok && exec(db, SCHEMA_V3);
    if (v < 4) ok = ok && exec(db, SCHEMA_V4);
    if (v < 5) ok = ok && exec(db, SCHEMA_V5);
    if (v < 6) ok = ok && exec(db, SCHEMA_V6);
    if (v < 7) ok = ok && exec(db, SCHEMA_V7);
    if (v < 8) ok = ok && exec(db, QVS_SCHEMA_V8);
    if (v < 9) ok = ok && exec(db, SCHEMA_V9);
    if (v < 10) ok = ok && exec(db, QVS_SCHEMA_V10) && exec(db, QVS_SCHEMA_V10_EMAIL);
    if (v < 11) ok = ok && exec(db, SCHEMA_V11);
    if (v < 12) ok = ok && exec(db, SCHEMA_V12);
    ok = ok && exec(db, ("PRAGMA user_version = " + std::to_string(QVS_SCHEMA_VERSION)).c_str());
    ok = ok && exec(db, "COMMIT");
    if (!ok) exec(db, "ROLLBACK");
    return ok;
}

// A roster lists members and their devices' rows: a member row changed, or a
// device row come or gone, makes the turn's rosters stale. A device row's
// update changes neither its account nor its number (only its counts, keys and
// what it was handed). Every change of a rowid table passes here, those made by
// triggers too; none of the statements on these tables deletes without a WHERE,
// the one way SQLite deletes rows without telling the hook.
void rows_changed(void *arg, int op, const char *, const char *table, sqlite3_int64) {
    auto *st = static_cast<qvs_store *>(arg);
    if (st->rosters.empty()) return;
    if (std::strcmp(table, "conv_members") == 0 || (op != SQLITE_UPDATE && std::strcmp(table, "devices") == 0)) st->rosters.clear();
}

}  // namespace

qvs_store *qvs_store_open(const char *path) {
    if (!path) return nullptr;
    // SQLite counts every allocation under a process-wide mutex for figures the
    // server never reads: a lock and an unlock per malloc and per free. Taken
    // only before SQLite starts; a process that started it earlier keeps its counts.
    static const int no_counts = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)no_counts;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, log_gathering_vfs()) != SQLITE_OK) {
        n_log(LOG_ERR, "store: cannot open %s: %s", path, db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 5000);
    // The page size takes hold only in a file still empty: a store of before keeps its own.
    // A log file swollen by a burst shrinks back to this when it starts over.
    if (!exec(db, ("PRAGMA page_size=" + std::to_string(QVS_PAGE_BYTES)).c_str()) || !exec(db, "PRAGMA journal_mode=WAL") ||
        !exec(db, "PRAGMA synchronous=FULL") || !exec(db, "PRAGMA foreign_keys=ON") ||
        !exec(db, ("PRAGMA journal_size_limit=" + std::to_string(QVS_WAL_BYTES_MAX)).c_str()) || !migrate(db) ||
        !qvs_inst_schema(db) || !qvs_admin_schema(db)) {
        sqlite3_close(db);
        return nullptr;
    }
    const int64_t last = last_position(db);
    auto *st = last < 0 ? nullptr : new (std::nothrow) qvs_store{db, false, static_cast<uint64_t>(last), static_cast<uint64_t>(last), {}};
    if (st) {
        sqlite3_update_hook(db, rows_changed, st);
        qvs_peer_index_start(st);
        stmt q(db, "PRAGMA page_size");
        if (q.s && sqlite3_step(q.s) == SQLITE_ROW) st->page_bytes = sqlite3_column_int64(q.s, 0);
    }
    if (!st || !checkpoints_start(st, path)) {
        delete st;
        sqlite3_close(db);
        return nullptr;
    }
    return st;
}

#ifdef QV_SERVER_TEST_KNOBS
void qvs_store_fault_file(qvs_store *st, const char *path) {
    if (st) st->fault_file = path ? path : "";
}

std::vector<uint8_t> qvs_store_image(qvs_store *st) {
    std::vector<uint8_t> out;
    if (!st || st->ckpt || qvs_store_commit(st) != 0) return out;
    sqlite3_int64 n = 0;
    unsigned char *p = sqlite3_serialize(st->db, "main", &n, 0);
    if (p && n > 0) out.assign(p, p + n);
    sqlite3_free(p);
    return out;
}

int qvs_store_restore(qvs_store *st, const std::vector<uint8_t> &image) {
    if (!st || st->ckpt || image.empty()) return -1;  // a store with a log has its file to keep
    if (st->in_tx) exec(st->db, "ROLLBACK");
    st->in_tx = false;
    if (image.size() > QVS_IMAGE_ROOM) return -1;
    // statements of the old content go; the next use prepares them afresh
    for (auto &[sql, c] : st->cache) sqlite3_finalize(c.s);
    st->cache.clear();
    if (!st->image_room) st->image_room.reset(new (std::nothrow) unsigned char[QVS_IMAGE_ROOM]);
    if (!st->image_room) return -1;
    // the old content is not read again: the load below starts the database over
    std::memcpy(st->image_room.get(), image.data(), image.size());
    if (sqlite3_deserialize(st->db, "main", st->image_room.get(), static_cast<sqlite3_int64>(image.size()),
                            static_cast<sqlite3_int64>(QVS_IMAGE_ROOM), 0) != SQLITE_OK) {
        n_log(LOG_ERR, "store: the image did not load: %s", sqlite3_errmsg(st->db));
        return -1;
    }
    const int64_t last = last_position(st->db);
    if (last < 0) return -1;
    st->last_pos = st->pos_row = static_cast<uint64_t>(last);
    st->accounts_changed = false;
    st->stored_pos = st->stored_len = 0;
    st->stored_body = 0;
    forget_turn(st);
    return 0;
}

bool qvs_sql::faulted(qvs_store *st, const char *op) {
    if (!st->fault_file.empty()) {
        if (FILE *f = std::fopen(st->fault_file.c_str(), "r")) {
            char name[64];
            unsigned long long pass = 0, fail = 0;
            while (std::fscanf(f, "%63s %llu %llu", name, &pass, &fail) == 3) st->faults[name] = {pass, fail};
            std::fclose(f);
            std::remove(st->fault_file.c_str());
        }
    }
    auto it = st->faults.find(op);
    if (it == st->faults.end() || !it->second.fail) return false;
    if (it->second.pass) {
        it->second.pass--;
        return false;
    }
    it->second.fail--;
    n_log(LOG_NOTICE, "store: %s fails, as the test asked", op);
    return true;
}
#endif

void qvs_store_close(qvs_store *st) {
    if (!st) return;
    if (qvs_store_commit(st) != 0) n_log(LOG_ERR, "store: the last changes could not be committed");
    checkpoints_stop(st);  // the loop's connection, closed last, copies the rest and removes the log
    for (auto &[sql, c] : st->cache) sqlite3_finalize(c.s);
    sqlite3_close(st->db);
    delete st;
}

int qvs_store_commit(qvs_store *st) {
    if (!st) return -1;
    st->accounts_changed = false;
    bool open = turn_open(st), broken = st->broken;
    if (open && !broken && counts_held(st)) {
        broken = !flush_counts(st);
        open = turn_open(st);
        broken = broken || !open;
    }
    // a roster serves one turn: its snapshot ends here, as the stored bytes'; the counts were written and forgotten above
    st->rosters.clear();
    st->stored_bytes.clear();
    // The last position given out goes to its row once per turn, not once per
    // envelope: a turn of a thousand envelopes updated it a thousand times.
    // Positions of a turn taken back are not given out again: last_pos stays
    // ahead, and the next commit writes it.
    if (open && !broken && st->last_pos != st->pos_row) {
        {
            stmt p(st, "UPDATE positions SET last = ?1 WHERE id = 1");
            broken = !(p.s && p.i64(1, clamp64(st->last_pos)) && p.done());
        }
        open = turn_open(st);
        broken = broken || !open;
    }
    st->in_tx = st->broken = false;
    if (!open && !broken) return 0;
    const bool wrote = sqlite3_txn_state(st->db, nullptr) == SQLITE_TXN_WRITE;
    if (!broken && exec(st->db, "COMMIT")) {
        st->pos_row = st->last_pos;
        st->commits += wrote ? 1 : 0;
        checkpoint_after_commit(st);
        return 0;
    }
    if (broken) n_log(LOG_ERR, "store: a change failed half-way: the turn is taken back");
    if (open) exec(st->db, "ROLLBACK");
    forget_turn(st);  // the turn's trims are undone with its inserts, its counts with its copies
    return -1;
}

int qvs_store_account_count(qvs_store *st, uint64_t *count) {
    if (!st || !count) return -1;
    stmt q(st, "SELECT count(*) FROM accounts");
    if (!q.s || sqlite3_step(q.s) != SQLITE_ROW) return -1;
    *count = static_cast<uint64_t>(sqlite3_column_int64(q.s, 0));
    return 0;
}

namespace {

int insert_account(qvs_store *st, const qvs_account *a, const qvs_device *d) {
    qvs_account existing;
    int found = qvs_account_find(st, a->name, &existing);
    if (found != 0) return found == 1 ? 1 : -1;
    stmt q(st,
           "INSERT INTO accounts (user_id, name, role, auth_salt, auth_hash, identity_pub, pw_escrow, rk_escrow, extra, created_ms)"
           " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    bool ok = q.s && q.blob(1, a->user_id, 16) && q.text(2, a->name) && q.i64(3, a->role) &&
              q.blob(4, a->auth_salt, QVS_SALT_LEN) && q.blob(5, a->auth_hash, 32) && q.blob(6, a->identity_pub, 32) &&
              q.blob(7, a->pw_escrow, QVS_ESCROW_LEN) &&
              (a->has_rk_escrow ? q.blob(8, a->rk_escrow, QVS_ESCROW_LEN) : q.null(8)) &&
              (a->has_extra ? q.blob(9, a->extra, QVS_EXTRA_LEN) : q.null(9)) &&
              q.i64(10, static_cast<int64_t>(a->created_ms)) && sqlite3_step(q.s) == SQLITE_DONE;
    if (!ok) return -1;
    stmt dq(st, "INSERT INTO devices (user_id, x25519_pub, ed25519_pub, cert) VALUES (?1, ?2, ?3, ?4)");
    ok = dq.s && dq.blob(1, a->user_id, 16) && dq.blob(2, d->x25519_pub, 32) && dq.blob(3, d->ed25519_pub, 32) &&
         dq.blob(4, d->cert, 64) && sqlite3_step(dq.s) == SQLITE_DONE;
    return ok ? 0 : -1;
}

}  // namespace

// The account and its device rows go in together or not at all: the turn's
// transaction commits whatever a handler left in it, and an account without a
// device would hold its name yet never sign in.
int qvs_account_create(qvs_store *st, const qvs_account *a, const qvs_device *d) {
    if (!st || !a || !d) return -1;
    st->accounts_changed = true;
    return atomically(st, "account_create", [&] { return insert_account(st, a, d); });
}

namespace {

// Reads one account row selected by name or by id.
int read_account(stmt &q, qvs_account *out) {
    int r = sqlite3_step(q.s);
    if (r == SQLITE_DONE) return 0;
    if (r != SQLITE_ROW) return -1;
    *out = qvs_account{};
    out->role = static_cast<uint8_t>(sqlite3_column_int(q.s, 1));
    const unsigned char *name = sqlite3_column_text(q.s, 9);
    if (name) out->name.assign(reinterpret_cast<const char *>(name), static_cast<size_t>(sqlite3_column_bytes(q.s, 9)));
    bool ok = q.col(0, out->user_id, 16) && q.col(2, out->auth_salt, QVS_SALT_LEN) && q.col(3, out->auth_hash, 32) &&
              q.col(4, out->identity_pub, 32) && q.col(5, out->pw_escrow, QVS_ESCROW_LEN);
    out->has_rk_escrow = q.col(6, out->rk_escrow, QVS_ESCROW_LEN);
    out->has_extra = q.col(7, out->extra, QVS_EXTRA_LEN);
    out->created_ms = static_cast<uint64_t>(sqlite3_column_int64(q.s, 8));
    return ok ? 1 : -1;
}

constexpr const char *ACCOUNT_COLUMNS =
    "SELECT user_id, role, auth_salt, auth_hash, identity_pub, pw_escrow, rk_escrow, extra, created_ms, name FROM accounts ";

}  // namespace

int qvs_account_find(qvs_store *st, const std::string &name, qvs_account *out) {
    if (!st || !out) return -1;
    stmt q(st, (std::string(ACCOUNT_COLUMNS) + "WHERE name = ?1").c_str());
    if (!q.s || !q.text(1, name)) return -1;
    return read_account(q, out);
}

int qvs_account_by_id(qvs_store *st, const uint8_t user_id[16], qvs_account *out) {
    if (!st || !user_id || !out) return -1;
    stmt q(st, (std::string(ACCOUNT_COLUMNS) + "WHERE user_id = ?1").c_str());
    if (!q.s || !q.blob(1, user_id, 16)) return -1;
    return read_account(q, out);
}

// Checked for every member of every conversation made: the row's key alone,
// not its escrow records and keys.
int qvs_account_exists(qvs_store *st, const uint8_t user_id[16]) { return row_exists(st, "SELECT 1 FROM accounts WHERE user_id = ?1", user_id); }

int qvs_account_devices(qvs_store *st, const uint8_t user_id[16], std::vector<qvs_device> *out) {
    if (!st || !user_id || !out) return -1;
    out->clear();
    // Ordered and cut here, not in the query: the only index on user_id keeps
    // a user's rows by key, so ORDER BY dev LIMIT made SQLite build a
    // temporary B-tree with its own page cache on every call, and this runs
    // for every member of every conversation an envelope or a sync touches.
    // qvs_device_add keeps an account within the cap, so the rows read here
    // are few; the cut still applies to a store that holds more.
    stmt q(st, "SELECT x25519_pub, ed25519_pub, cert, dev FROM devices WHERE user_id = ?1", QVS_KEEPS_COUNTS);  // no count read
    if (!q.s || !q.blob(1, user_id, 16)) return -1;
    int r;
    while ((r = sqlite3_step(q.s)) == SQLITE_ROW) {
        qvs_device d{};
        if (!q.col(0, d.x25519_pub, 32) || !q.col(1, d.ed25519_pub, 32) || !q.col(2, d.cert, 64)) return -1;
        d.row = sqlite3_column_int64(q.s, 3);
        out->push_back(d);
    }
    if (r != SQLITE_DONE) return -1;
    std::sort(out->begin(), out->end(), [](const qvs_device &a, const qvs_device &b) { return a.row < b.row; });
    if (out->size() > QVS_MAX_DEVICES) out->resize(QVS_MAX_DEVICES);
    return 0;
}

int qvs_device_add(qvs_store *st, const uint8_t user_id[16], const qvs_device *d) {
    if (!st || !user_id || !d) return -1;
    std::vector<qvs_device> have;
    if (qvs_account_devices(st, user_id, &have) != 0) return -1;
    for (const qvs_device &h : have)
        if (std::memcmp(h.ed25519_pub, d->ed25519_pub, 32) == 0) return 1;
    // Revoked before full: a revoked device is told so, not to free a place
    // it would never get.
    stmt rv(st, "SELECT 1 FROM revoked_devices WHERE user_id = ?1 AND ed25519_pub = ?2");
    if (!rv.s || !rv.blob(1, user_id, 16) || !rv.blob(2, d->ed25519_pub, 32)) return -1;
    int rr = sqlite3_step(rv.s);
    if (rr == SQLITE_ROW) return 3;
    if (rr != SQLITE_DONE) return -1;
    // Nor does a new device come in on the auth value a revoked one held: its
    // holder has that and the identity key both, all a new device needs.
    stmt spent(st, "SELECT 1 FROM revoked_auth r JOIN accounts a ON a.user_id = r.user_id WHERE r.user_id = ?1 AND r.auth_hash = a.auth_hash");
    if (!spent.s || !spent.blob(1, user_id, 16)) return -1;
    rr = sqlite3_step(spent.s);
    if (rr == SQLITE_ROW) return 3;
    if (rr != SQLITE_DONE) return -1;
    if (have.size() >= QVS_MAX_DEVICES) return 2;
    if (!begin(st)) return -1;
    st->accounts_changed = true;
    stmt q(st, "INSERT INTO devices (user_id, x25519_pub, ed25519_pub, cert) VALUES (?1, ?2, ?3, ?4)");
    return q.s && q.blob(1, user_id, 16) && q.blob(2, d->x25519_pub, 32) && q.blob(3, d->ed25519_pub, 32) && q.blob(4, d->cert, 64) &&
                   q.done()
               ? 0
               : -1;
}

int qvs_revoked_keys(qvs_store *st, const uint8_t user_id[16], size_t max, std::vector<std::array<uint8_t, 32>> *out) {
    if (!st || !user_id || !out) return -1;
    out->clear();
    stmt q(st, "SELECT ed25519_pub FROM revoked_devices WHERE user_id = ?1 ORDER BY rowid DESC LIMIT ?2");
    if (!q.s || !q.blob(1, user_id, 16) || !q.i64(2, static_cast<int64_t>(max))) return -1;
    int r;
    while ((r = sqlite3_step(q.s)) == SQLITE_ROW) {
        out->emplace_back();
        if (!q.col(0, out->back().data(), 32)) return -1;
    }
    return r == SQLITE_DONE ? 0 : -1;
}

int qvs_account_set_password(qvs_store *st, const uint8_t user_id[16], const uint8_t salt[QVS_SALT_LEN], const uint8_t hash[32],
                             const uint8_t pw_escrow[QVS_ESCROW_LEN]) {
    if (!st || !user_id || !salt || !hash || !pw_escrow || !begin(st)) return -1;
    st->accounts_changed = true;
    stmt q(st, "UPDATE accounts SET auth_salt = ?2, auth_hash = ?3, pw_escrow = ?4 WHERE user_id = ?1");
    bool ok = q.s && q.blob(1, user_id, 16) && q.blob(2, salt, QVS_SALT_LEN) && q.blob(3, hash, 32) &&
              q.blob(4, pw_escrow, QVS_ESCROW_LEN) && sqlite3_step(q.s) == SQLITE_DONE;
    return ok && sqlite3_changes(st->db) == 1 ? 0 : -1;
}

int qvs_account_set_rk_escrow(qvs_store *st, const uint8_t user_id[16], const uint8_t rec[QVS_ESCROW_LEN]) {
    if (!st || !user_id || !rec || !begin(st)) return -1;
    st->accounts_changed = true;
    stmt q(st, "UPDATE accounts SET rk_escrow = ?2 WHERE user_id = ?1");
    bool ok = q.s && q.blob(1, user_id, 16) && q.blob(2, rec, QVS_ESCROW_LEN) && sqlite3_step(q.s) == SQLITE_DONE;
    return ok && sqlite3_changes(st->db) == 1 ? 0 : -1;
}

/* ---- prekeys ---- */

int qvs_prekeys_put(qvs_store *st, int64_t dev, const qvs_prekeys *pk) {
    if (!st || !pk || pk->otk_count > QVS_OTK_MAX || qvs_sql::faulted(st, "prekeys_put")) return -1;
    return atomically(st, "prekeys_put", [&] {
        stmt del(st, "DELETE FROM one_time_prekeys WHERE dev = ?1");
        stmt spk(st, "INSERT OR REPLACE INTO signed_prekeys (dev, spk_id, spk, sig) VALUES (?1, ?2, ?3, ?4)");
        if (!del.s || !del.i64(1, dev) || !del.done() || !spk.s || !spk.i64(1, dev) || !spk.i64(2, pk->spk_id) ||
            !spk.blob(3, pk->spk, 32) || !spk.blob(4, pk->sig, 64) || !spk.done())
            return -1;
        stmt otk(st, "INSERT OR REPLACE INTO one_time_prekeys (dev, otk_id, otk) VALUES (?1, ?2, ?3)");
        if (!otk.s) return -1;
        for (size_t i = 0; i < pk->otk_count; i++) {
            sqlite3_reset(otk.s);
            if (!otk.i64(1, dev) || !otk.i64(2, pk->otk_id[i]) || !otk.blob(3, pk->otk[i], 32) || !otk.done()) return -1;
        }
        return 0;
    });
}

int qvs_prekeys_take(qvs_store *st, int64_t dev, qvs_prekey_hand *out) {
    if (!st || !out) return -1;
    *out = qvs_prekey_hand{};
    stmt q(st, "SELECT spk_id, spk, sig FROM signed_prekeys WHERE dev = ?1");
    if (!q.s || !q.i64(1, dev)) return -1;
    int r = sqlite3_step(q.s);
    if (r == SQLITE_DONE) return 0;
    if (r != SQLITE_ROW || !q.col(1, out->spk, 32) || !q.col(2, out->sig, 64)) return -1;
    out->spk_id = static_cast<uint32_t>(sqlite3_column_int64(q.s, 0));
    stmt o(st, "SELECT otk_id, otk FROM one_time_prekeys WHERE dev = ?1 ORDER BY otk_id LIMIT 1");
    if (!o.s || !o.i64(1, dev)) return -1;
    r = sqlite3_step(o.s);
    if (r == SQLITE_ROW && o.col(1, out->otk, 32)) {
        out->otk_id = static_cast<uint32_t>(sqlite3_column_int64(o.s, 0));
        // Handed out once: the deletion commits before the reply leaves.
        stmt del(st, "DELETE FROM one_time_prekeys WHERE dev = ?1 AND otk_id = ?2");
        if (!begin(st) || !del.s || !del.i64(1, dev) || !del.i64(2, out->otk_id) || !del.done()) return -1;
        out->has_otk = 1;
    } else if (r != SQLITE_DONE && r != SQLITE_ROW) {
        return -1;
    }
    return 1;
}

/* ---- conversations ---- */

namespace {

// The 16-byte ids in the first column of every row.
int read_ids(stmt &q, std::vector<std::vector<uint8_t>> *out) {
    int r;
    while ((r = sqlite3_step(q.s)) == SQLITE_ROW) {
        std::vector<uint8_t> id(16);
        if (!q.col(0, id.data(), 16)) return -1;
        out->push_back(std::move(id));
    }
    return r == SQLITE_DONE ? 0 : -1;
}

// The members in order with their keys, and the keys sealed to single devices.
int put_members(qvs_store *st, const uint8_t conv_id[16], const std::vector<qvs_conv_member> &members,
                const std::vector<qvs_conv_devkey> &devkeys) {
    stmt m(st, "INSERT INTO conv_members (conv_id, seq, user_id, sealed, role, muted) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!m.s) return -1;
    for (size_t i = 0; i < members.size(); i++) {
        sqlite3_reset(m.s);
        if (!m.blob(1, conv_id, 16) || !m.i64(2, static_cast<int64_t>(i)) || !m.blob(3, members[i].user_id, 16) ||
            !m.blob(4, members[i].sealed, QVS_SEALED_KEY_LEN) || !m.i64(5, members[i].role) || !m.i64(6, members[i].muted ? 1 : 0) ||
            !m.done())
            return -1;
    }
    stmt d(st, "INSERT OR REPLACE INTO conv_device_keys (conv_id, device_id, user_id, sealed) VALUES (?1, ?2, ?3, ?4)");
    if (!d.s) return -1;
    for (const qvs_conv_devkey &k : devkeys) {
        sqlite3_reset(d.s);
        if (!d.blob(1, conv_id, 16) || !d.blob(2, k.device_id, 16) || !d.blob(3, k.user_id, 16) ||
            !d.blob(4, k.sealed, QVS_SEALED_KEY_LEN) || !d.done())
            return -1;
    }
    return 0;
}

}  // namespace
int qvs_conv_create(qvs_store *st, const uint8_t conv_id[16], const std::vector<qvs_conv_member> &members,
                    const std::vector<qvs_conv_devkey> &devkeys) {
    if (!st || !conv_id) return -1;
    return atomically(st, "conv_create", [&] {
        stmt have(st, "SELECT 1 FROM convs WHERE conv_id = ?1");
        if (!have.s || !have.blob(1, conv_id, 16)) return -1;
        int r = sqlite3_step(have.s);
        if (r == SQLITE_ROW) return 1;
        if (r != SQLITE_DONE) return -1;
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        stmt c(st, "INSERT INTO convs (conv_id, created_ms) VALUES (?1, ?2)");
        if (!c.s || !c.blob(1, conv_id, 16) || !c.i64(2, static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000) || !c.done())
            return -1;
        return put_members(st, conv_id, members, devkeys);
    });
}

int qvs_conv_is_member(qvs_store *st, const uint8_t conv_id[16], const uint8_t user_id[16]) {
    if (!st || !conv_id || !user_id) return -1;
    stmt q(st, "SELECT 1 FROM conv_members WHERE conv_id = ?1 AND user_id = ?2");
    if (!q.s || !q.blob(1, conv_id, 16) || !q.blob(2, user_id, 16)) return -1;
    int r = sqlite3_step(q.s);
    return r == SQLITE_ROW ? 1 : r == SQLITE_DONE ? 0 : -1;
}

int qvs_conv_members(qvs_store *st, const uint8_t conv_id[16], std::vector<qvs_conv_member> *out) {
    if (!st || !conv_id || !out) return -1;
    out->clear();
    stmt q(st, "SELECT user_id, sealed, role, muted FROM conv_members WHERE conv_id = ?1 ORDER BY seq");
    if (!q.s || !q.blob(1, conv_id, 16)) return -1;
    int r;
    while ((r = sqlite3_step(q.s)) == SQLITE_ROW) {
        qvs_conv_member m{};
        if (!q.col(0, m.user_id, 16) || !q.col(1, m.sealed, QVS_SEALED_KEY_LEN)) return -1;
        m.role = static_cast<uint8_t>(sqlite3_column_int(q.s, 2));
        m.muted = sqlite3_column_int(q.s, 3) ? 1 : 0;
        out->push_back(m);
    }
    return r == SQLITE_DONE ? 0 : -1;
}

int qvs_conv_targets(qvs_store *st, const uint8_t conv_id[16], const uint8_t user_id[16], int64_t sender_dev, std::vector<int64_t> *devs) {
    if (!st || !conv_id || !user_id || !devs) return -1;
    devs->clear();
    const std::string key(reinterpret_cast<const char *>(conv_id), 16);
    auto it = st->rosters.find(key);
    if (it == st->rosters.end()) {
        qvs_roster r;
        std::vector<qvs_conv_member> members;
        if (qvs_conv_members(st, conv_id, &members) != 0) return -1;
        for (const qvs_conv_member &m : members) {
            std::vector<qvs_device> those;
            if (qvs_account_devices(st, m.user_id, &those) != 0) return -1;
            r.users.emplace_back();
            std::memcpy(r.users.back().data(), m.user_id, 16);
            r.muted.push_back(m.muted != 0);
            for (const qvs_device &d : those) r.devs.push_back(d.row);
        }
        // the reads above may have written the turn's counts, never a member or device row
        if (st->rosters.size() >= QVS_ROSTERS_MAX) st->rosters.clear();
        it = st->rosters.emplace(key, std::move(r)).first;
    }
    const qvs_roster &r = it->second;
    int member = 0;
    for (size_t i = 0; i < r.users.size() && !member; i++)
        if (std::memcmp(r.users[i].data(), user_id, 16) == 0) member = r.muted[i] ? 2 : 1;
    if (member != 1) return member;
    for (int64_t d : r.devs)
        if (d != sender_dev) devs->push_back(d);
    return 1;
}

int qvs_conv_device_key(qvs_store *st, const uint8_t conv_id[16], const uint8_t device_id[16], uint8_t out[QVS_SEALED_KEY_LEN]) {
    if (!st || !conv_id || !device_id || !out) return -1;
    stmt q(st, "SELECT sealed FROM conv_device_keys WHERE conv_id = ?1 AND device_id = ?2");
    if (!q.s || !q.blob(1, conv_id, 16) || !q.blob(2, device_id, 16)) return -1;
    int r = sqlite3_step(q.s);
    if (r == SQLITE_DONE) return 0;
    return r == SQLITE_ROW && q.col(0, out, QVS_SEALED_KEY_LEN) ? 1 : -1;
}

int qvs_user_convs(qvs_store *st, const uint8_t user_id[16], std::vector<std::vector<uint8_t>> *out) {
    if (!st || !user_id || !out || qvs_sql::faulted(st, "user_convs")) return -1;
    out->clear();
    stmt q(st, "SELECT conv_id FROM conv_members WHERE user_id = ?1 ORDER BY rowid");
    if (!q.s || !q.blob(1, user_id, 16)) return -1;
    return read_ids(q, out);
}

int qvs_user_conv_count(qvs_store *st, const uint8_t user_id[16], uint64_t *out) {
    if (!st || !user_id || !out || qvs_sql::faulted(st, "user_conv_count")) return -1;
    stmt q(st, "SELECT count(*) FROM conv_members WHERE user_id = ?1");
    if (!q.s || !q.blob(1, user_id, 16) || sqlite3_step(q.s) != SQLITE_ROW) return -1;
    *out = static_cast<uint64_t>(sqlite3_column_int64(q.s, 0));
    return 0;
}

/* ---- envelopes ---- */

namespace {

bool fits(uint64_t n, uint64_t had, uint64_t max_n, uint64_t max_bytes, uint64_t len) {
    return n < max_n && had <= max_bytes && len <= max_bytes - had;
}

// Whether one more copy of `len` bytes from this sender may wait for the
// device: within the sender's share, and within the device's totals unless
// the sender holds less than its reserve, which nobody else can take.
bool has_room(const qvs_env_bounds &b, uint64_t copies, uint64_t bytes, uint64_t s_copies, uint64_t s_bytes, uint64_t len) {
    return fits(s_copies, s_bytes, b.sender_copies, b.sender_bytes, len) &&
           (fits(copies, bytes, b.copies, b.bytes, len) || fits(s_copies, s_bytes, b.reserve_copies, b.reserve_bytes, len));
}

// The copies and bytes waiting for the device, in all and from `sender`, as
// the open turn holds them: read from their rows once per turn, then followed.
int waiting_counts(qvs_store *st, int64_t dev, const std::string &sender, qvs_queue_count **all, qvs_queue_count **own) {
    auto d = st->dev_counts.find(dev);
    if (d == st->dev_counts.end()) {
        stmt q(st, "SELECT queued, queued_bytes FROM devices WHERE dev = ?1", QVS_KEEPS_COUNTS);
        if (!q.s || !q.i64(1, dev) || sqlite3_step(q.s) != SQLITE_ROW) return -1;
        qvs_queue_count c;
        c.copies = static_cast<uint64_t>(sqlite3_column_int64(q.s, 0));
        c.bytes = static_cast<uint64_t>(sqlite3_column_int64(q.s, 1));
        d = st->dev_counts.emplace(dev, c).first;
    }
    auto key = std::make_pair(dev, sender);
    auto s = st->share_counts.find(key);
    if (s == st->share_counts.end()) {
        stmt q(st, "SELECT queued, queued_bytes FROM device_senders WHERE dev = ?1 AND sender = ?2", QVS_KEEPS_COUNTS);
        if (!q.s || !q.i64(1, dev) || !q.blob(2, sender.data(), sender.size())) return -1;
        const int r = sqlite3_step(q.s);
        if (r != SQLITE_ROW && r != SQLITE_DONE) return -1;
        qvs_queue_count c;
        if (r == SQLITE_ROW) {
            c.copies = static_cast<uint64_t>(sqlite3_column_int64(q.s, 0));
            c.bytes = static_cast<uint64_t>(sqlite3_column_int64(q.s, 1));
        }
        s = st->share_counts.emplace(std::move(key), c).first;
    }
    *all = &d->second;
    *own = &s->second;
    return 0;
}

}  // namespace

int qvs_env_store(qvs_store *st, const uint8_t conv_id[16], const uint8_t sender[16], const uint8_t *env, size_t len,
                  const std::vector<int64_t> &devs, const qvs_env_bounds &bounds, std::vector<uint64_t> *out, uint64_t *ack,
                  uint64_t at_ms) {
    if (!st || !conv_id || !sender || !env || !out || !ack) return -1;
    out->clear();
    uint64_t before = st->last_pos;
    int64_t body_row = 0;
    int r = in_turn(st, [&] {
        stmt body(st, "INSERT INTO envelope_bodies (body) VALUES (?1)", QVS_KEEPS_STORED);  // followed below
        stmt ins(st, "INSERT INTO envelopes (pos, dev, conv_id, body_id, sender, at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6)", QVS_KEEPS_STORED);
        if (!body.s || !ins.s) return -1;
        // A device at its bound misses this copy: refusing the whole envelope would
        // let one device that never syncs silence every conversation it is in.
        std::vector<bool> room;
        size_t with_room = 0;
        const std::string from(reinterpret_cast<const char *>(sender), 16);
        qvs_queue_count *all = nullptr, *own = nullptr;
        for (int64_t dev : devs) {
            if (waiting_counts(st, dev, from, &all, &own) != 0) return -1;
            room.push_back(has_room(bounds, all->copies + all->add_copies, all->bytes + all->add_bytes, own->copies + own->add_copies,
                                    own->bytes + own->add_bytes, len));
            with_room += room.back() ? 1 : 0;
        }
        if (!devs.empty() && with_room == 0) return 1;
        if (!devs.empty() && (!body.blob_ref(1, env, len) || !body.done())) return -1;
        if (!devs.empty()) stored_grew(st, env, len);
        const int64_t body_id = sqlite3_last_insert_rowid(st->db);
        body_row = devs.empty() ? 0 : body_id;
        for (size_t i = 0; i < devs.size(); i++) {
            const int64_t dev = devs[i];
            if (!room[i]) {
                n_log(LOG_WARNING, "store: device %lld holds as much as it may from this sender: this copy is not kept for it",
                      static_cast<long long>(dev));
                out->push_back(0);
                continue;
            }
            uint64_t pos = ++st->last_pos;
            sqlite3_reset(ins.s);
            if (!ins.i64(1, static_cast<int64_t>(pos)) || !ins.i64(2, dev) || !ins.blob_ref(3, conv_id, 16) || !ins.i64(4, body_id) ||
                !ins.blob_ref(5, sender, 16) || !ins.i64(6, clamp64(at_ms)) || !ins.done())
                return -1;
            // written with the commit, or before any other statement reads or changes them
            if (waiting_counts(st, dev, from, &all, &own) != 0) return -1;
            for (qvs_queue_count *c : {all, own}) c->add_copies++, c->add_bytes += len;
            out->push_back(pos);
        }
        if (devs.empty()) ++st->last_pos;
        return 0;  // the positions row takes the last one at the commit
    });
    if (r != 0) {
        st->last_pos = before;
        out->clear();
        st->stored_body = 0;
    } else {
        *ack = st->last_pos;
        st->stored_pos = st->last_pos;
        st->stored_len = len;
        st->stored_body = body_row;
    }
    return r;
}

int qvs_env_fetch(qvs_store *st, int64_t dev, const uint8_t *conv_id, uint64_t after, uint64_t upto, size_t max_count,
                  size_t max_bytes, std::vector<qvs_envelope> *out) {
    if (!st || !out || qvs_sql::faulted(st, "env_fetch")) return -1;
    out->clear();
    stmt q(st, conv_id ? "SELECT e.pos, e.conv_id, b.body FROM envelopes e JOIN envelope_bodies b ON b.id = e.body_id"
                         " WHERE e.dev = ?1 AND e.conv_id = ?2 AND e.pos > ?3 AND e.pos <= ?4 ORDER BY e.pos LIMIT ?5"
                       : "SELECT e.pos, e.conv_id, b.body FROM envelopes e JOIN envelope_bodies b ON b.id = e.body_id"
                         " WHERE e.dev = ?1 AND e.pos > ?3 AND e.pos <= ?4 ORDER BY e.pos LIMIT ?5");
    auto clamp = [](uint64_t v) { return static_cast<int64_t>(v > INT64_MAX ? INT64_MAX : v); };
    if (!q.s || !q.i64(1, dev) || (conv_id && !q.blob(2, conv_id, 16)) || !q.i64(3, clamp(after)) || !q.i64(4, clamp(upto)) ||
        !q.i64(5, static_cast<int64_t>(max_count)))
        return -1;
    int r;
    size_t total = 0;
    while (total < max_bytes && (r = sqlite3_step(q.s)) == SQLITE_ROW) {
        qvs_envelope e;
        e.pos = static_cast<uint64_t>(sqlite3_column_int64(q.s, 0));
        if (!q.col(1, e.conv_id, 16)) return -1;
        const uint8_t *b = static_cast<const uint8_t *>(sqlite3_column_blob(q.s, 2));
        e.body.assign(b, b + sqlite3_column_bytes(q.s, 2));
        total += e.body.size();
        out->push_back(std::move(e));
    }
    return total >= max_bytes || r == SQLITE_DONE ? 0 : -1;
}

namespace qvs_sql {

// Deletes the device's copies of the conversation at or below `upto`, gives
// their count and bytes back to the device and to each sender's share, and
// deletes an envelope's bytes with its last copy. Inside the caller's savepoint.
int drop_copies(qvs_store *st, int64_t dev, const uint8_t conv_id[16], int64_t upto) {
    std::vector<int64_t> bodies;
    stmt ids(st, "SELECT DISTINCT body_id FROM envelopes WHERE dev = ?1 AND conv_id = ?2 AND pos <= ?3");
    if (!ids.s || !ids.i64(1, dev) || !ids.blob(2, conv_id, 16) || !ids.i64(3, upto)) return -1;
    int r;
    while ((r = sqlite3_step(ids.s)) == SQLITE_ROW) bodies.push_back(sqlite3_column_int64(ids.s, 0));
    if (r != SQLITE_DONE) return -1;
    if (bodies.empty()) return 0;
    std::vector<dropped_share> shares;
    stmt sum(st, "SELECT e.sender, count(*), COALESCE(SUM(length(b.body)), 0) FROM envelopes e JOIN envelope_bodies b ON b.id = e.body_id"
                 " WHERE e.dev = ?1 AND e.conv_id = ?2 AND e.pos <= ?3 GROUP BY e.sender");
    if (!sum.s || !sum.i64(1, dev) || !sum.blob(2, conv_id, 16) || !sum.i64(3, upto)) return -1;
    while ((r = sqlite3_step(sum.s)) == SQLITE_ROW) {
        const auto *p = static_cast<const uint8_t *>(sqlite3_column_blob(sum.s, 0));
        shares.push_back({dev, std::vector<uint8_t>(p, p + sqlite3_column_bytes(sum.s, 0)), sqlite3_column_int64(sum.s, 1),
                          sqlite3_column_int64(sum.s, 2)});
    }
    if (r != SQLITE_DONE) return -1;
    stmt del(st, "DELETE FROM envelopes WHERE dev = ?1 AND conv_id = ?2 AND pos <= ?3");
    if (!del.s || !del.i64(1, dev) || !del.blob(2, conv_id, 16) || !del.i64(3, upto) || !del.done()) return -1;
    return give_back(st, shares, bodies);
}

int give_back(qvs_store *st, const std::vector<dropped_share> &shares, const std::vector<int64_t> &bodies) {
    stmt cnt(st, "UPDATE devices SET queued = queued - ?2, queued_bytes = queued_bytes - ?3 WHERE dev = ?1");
    stmt own(st, "UPDATE device_senders SET queued = queued - ?3, queued_bytes = queued_bytes - ?4 WHERE dev = ?1 AND sender IS ?2");
    stmt gone_share(st, "DELETE FROM device_senders WHERE dev = ?1 AND queued <= 0");
    if (!cnt.s || !own.s || !gone_share.s) return -1;
    std::vector<int64_t> devs;
    for (const dropped_share &sh : shares) {
        sqlite3_reset(cnt.s);
        sqlite3_reset(own.s);
        if (!cnt.i64(1, sh.dev) || !cnt.i64(2, sh.n) || !cnt.i64(3, sh.bytes) || !cnt.done() || !own.i64(1, sh.dev) ||
            !own.blob(2, sh.sender.data(), sh.sender.size()) || !own.i64(3, sh.n) || !own.i64(4, sh.bytes) || !own.done())
            return -1;
        if (std::find(devs.begin(), devs.end(), sh.dev) == devs.end()) devs.push_back(sh.dev);
    }
    // once per device, after all its shares were given back
    for (int64_t dev : devs) {
        sqlite3_reset(gone_share.s);
        if (!gone_share.i64(1, dev) || !gone_share.done()) return -1;
    }
    stmt gone(st, BODY_GONE);
    if (!gone.s) return -1;
    for (int64_t id : bodies) {
        sqlite3_reset(gone.s);
        if (!gone.i64(1, id) || !gone.done()) return -1;
    }
    return 0;
}

}  // namespace qvs_sql

int qvs_env_drop_upto(qvs_store *st, int64_t dev, const uint8_t conv_id[16], uint64_t cursor) {
    if (!st || !conv_id) return -1;
    if (cursor == 0) return 0;
    return atomically(st, "env_drop", [&] { return drop_copies(st, dev, conv_id, clamp64(cursor)); });
}

uint64_t qvs_env_last_pos(qvs_store *st) { return st ? st->last_pos : 0; }

uint64_t qvs_store_work(const qvs_store *st) { return st ? st->work : 0; }
uint64_t qvs_store_written(const qvs_store *st) { return st ? st->written : 0; }
uint64_t qvs_store_commits(const qvs_store *st) { return st ? st->commits : 0; }
bool qvs_store_accounts_changed(const qvs_store *st) { return !st || st->accounts_changed; }

int qvs_env_handed(qvs_store *st, int64_t dev, uint64_t pos) {
    if (!st) return -1;
    if (!begin(st)) return -1;
    stmt q(st, "UPDATE devices SET handed = ?2 WHERE dev = ?1 AND handed < ?2");
    return q.s && q.i64(1, dev) && q.i64(2, static_cast<int64_t>(pos > INT64_MAX ? INT64_MAX : pos)) && q.done() ? 0 : -1;
}

int qvs_env_handed_upto(qvs_store *st, int64_t dev, uint64_t *out) {
    if (!st || !out || qvs_sql::faulted(st, "env_handed_upto")) return -1;
    stmt q(st, "SELECT handed FROM devices WHERE dev = ?1");
    if (!q.s || !q.i64(1, dev) || sqlite3_step(q.s) != SQLITE_ROW) return -1;
    *out = static_cast<uint64_t>(sqlite3_column_int64(q.s, 0));
    return 0;
}

/* ---- group keys, read marks, revocation, key requests, presence, history ---- */

int qvs_conv_rekey(qvs_store *st, const uint8_t conv_id[16], const std::vector<qvs_conv_member> &members,
                   const std::vector<qvs_conv_devkey> &devkeys) {
    if (!st || !conv_id || members.empty()) return -1;
    return atomically(st, "conv_rekey", [&] {
        stmt have(st, "SELECT 1 FROM convs WHERE conv_id = ?1");
        if (!have.s || !have.blob(1, conv_id, 16)) return -1;
        int r = sqlite3_step(have.s);
        if (r == SQLITE_DONE) return 1;
        if (r != SQLITE_ROW) return -1;
        std::vector<qvs_conv_member> was, now = members;
        if (qvs_conv_members(st, conv_id, &was) != 0) return -1;
        std::vector<std::vector<uint8_t>> before;
        for (const qvs_conv_member &m : was) before.emplace_back(m.user_id, m.user_id + 16);
        // Roles and mutes stay with the members who stay; a newcomer has neither;
        // a set left without an admin or moderator gets its first member as admin.
        bool led = false;
        for (qvs_conv_member &m : now) {
            m.role = 0;
            m.muted = 0;
            for (const qvs_conv_member &w : was)
                if (std::memcmp(w.user_id, m.user_id, 16) == 0) m.role = w.role, m.muted = w.muted;
            led = led || m.role == 1 || m.role == 2;
        }
        if (!led) now[0].role = 1;
        stmt dm(st, "DELETE FROM conv_members WHERE conv_id = ?1");
        stmt dk(st, "DELETE FROM conv_device_keys WHERE conv_id = ?1");
        if (!dm.s || !dm.blob(1, conv_id, 16) || !dm.done() || !dk.s || !dk.blob(1, conv_id, 16) || !dk.done() ||
            put_members(st, conv_id, now, devkeys) != 0)
            return -1;
        // A member taken out keeps nothing of the conversation waiting, and its
        // senders' shares of its devices are given back with it.
        for (const auto &u : before) {
            const int in = qvs_conv_is_member(st, conv_id, u.data());
            if (in < 0) return -1;
            if (in == 0 && drop_user_copies(st, conv_id, u.data()) != 0) return -1;
        }
        return 0;
    });
}

int qvs_sql::drop_user_copies(qvs_store *st, const uint8_t conv_id[16], const uint8_t user_id[16]) {
    std::vector<int64_t> devs;
    {
        stmt dq(st, "SELECT dev FROM devices WHERE user_id = ?1");
        if (!dq.s || !dq.blob(1, user_id, 16)) return -1;
        int r;
        while ((r = sqlite3_step(dq.s)) == SQLITE_ROW) devs.push_back(sqlite3_column_int64(dq.s, 0));
        if (r != SQLITE_DONE) return -1;
    }
    for (int64_t dev : devs)
        if (drop_copies(st, dev, conv_id, INT64_MAX) != 0) return -1;
    return 0;
}

int qvs_conv_grant_put(qvs_store *st, const uint8_t conv_id[16], const uint8_t device_id[16], const uint8_t *rec, size_t len) {
    if (!st || !conv_id || !device_id || !rec || !begin(st)) return -1;
    stmt q(st, "INSERT OR REPLACE INTO conv_grants (conv_id, device_id, rec) VALUES (?1, ?2, ?3)");
    return q.s && q.blob(1, conv_id, 16) && q.blob(2, device_id, 16) && q.blob(3, rec, len) && q.done() ? 0 : -1;
}

int qvs_conv_grant_get(qvs_store *st, const uint8_t conv_id[16], const uint8_t device_id[16], std::vector<uint8_t> *out) {
    if (!st || !conv_id || !device_id || !out) return -1;
    out->clear();
    stmt q(st, "SELECT rec FROM conv_grants WHERE conv_id = ?1 AND device_id = ?2");
    if (!q.s || !q.blob(1, conv_id, 16) || !q.blob(2, device_id, 16)) return -1;
    int r = sqlite3_step(q.s);
    if (r == SQLITE_DONE) return 0;
    if (r != SQLITE_ROW) return -1;
    const auto *p = static_cast<const uint8_t *>(sqlite3_column_blob(q.s, 0));
    out->assign(p, p + sqlite3_column_bytes(q.s, 0));
    return 1;
}

int qvs_read_mark_set(qvs_store *st, const uint8_t user_id[16], const uint8_t conv_id[16], uint64_t pos) {
    if (!st || !user_id || !conv_id || pos == 0 || pos > INT64_MAX || !begin(st)) return -1;
    stmt q(st, "INSERT INTO read_marks (user_id, conv_id, pos) VALUES (?1, ?2, ?3)"
               " ON CONFLICT (user_id, conv_id) DO UPDATE SET pos = excluded.pos WHERE excluded.pos > read_marks.pos");
    if (!q.s || !q.blob(1, user_id, 16) || !q.blob(2, conv_id, 16) || !q.i64(3, static_cast<int64_t>(pos)) || !q.done()) return -1;
    return sqlite3_changes(st->db) == 1 ? 1 : 0;
}

int qvs_read_mark_get(qvs_store *st, const uint8_t user_id[16], const uint8_t conv_id[16], uint64_t *out) {
    if (!st || !user_id || !conv_id || !out) return -1;
    stmt q(st, "SELECT pos FROM read_marks WHERE user_id = ?1 AND conv_id = ?2");
    if (!q.s || !q.blob(1, user_id, 16) || !q.blob(2, conv_id, 16)) return -1;
    int r = sqlite3_step(q.s);
    if (r == SQLITE_DONE) return 0;
    if (r != SQLITE_ROW) return -1;
    *out = static_cast<uint64_t>(sqlite3_column_int64(q.s, 0));
    return 1;
}

int qvs_device_revoke(qvs_store *st, const uint8_t user_id[16], const qvs_device *d, bool spend_auth) {
    if (!st || !user_id || !d || qvs_sql::faulted(st, "device_revoke")) return -1;
    st->accounts_changed = true;
    return atomically(st, "device_revoke", [&] {
        const char *steps[] = {
            "INSERT OR IGNORE INTO revoked_devices (ed25519_pub, user_id) SELECT ed25519_pub, user_id FROM devices WHERE dev = ?1",
            ("INSERT OR REPLACE INTO revoked_auth (user_id, auth_hash)"
             " SELECT a.user_id, a.auth_hash FROM accounts a JOIN devices d ON d.user_id = a.user_id WHERE d.dev = ?1"),
            "DELETE FROM signed_prekeys WHERE dev = ?1",
            "DELETE FROM one_time_prekeys WHERE dev = ?1",
            "DELETE FROM key_requests WHERE dev = ?1",
            "DELETE FROM device_senders WHERE dev = ?1",
            "CREATE TEMP TABLE IF NOT EXISTS revoke_bodies (id INTEGER PRIMARY KEY)",
            "INSERT OR IGNORE INTO revoke_bodies SELECT DISTINCT body_id FROM envelopes WHERE dev = ?1",
            "DELETE FROM envelopes WHERE dev = ?1",
            ("DELETE FROM envelope_bodies WHERE id IN (SELECT id FROM revoke_bodies)"
             " AND NOT EXISTS (SELECT 1 FROM envelopes WHERE body_id = envelope_bodies.id)"
             " AND NOT EXISTS (SELECT 1 FROM conv_history WHERE body_id = envelope_bodies.id)"),
            "DELETE FROM revoke_bodies",
            "DELETE FROM devices WHERE dev = ?1",
        };
        for (const char *sql : steps) {
            if (!spend_auth && std::strstr(sql, "revoked_auth")) continue;
            stmt q(st->db, sql);
            q.work = &st->work;
            if (!q.s || (sqlite3_bind_parameter_count(q.s) && !q.i64(1, d->row)) || !q.done()) return -1;
        }
        return sqlite3_changes(st->db) == 1 ? 0 : 1;
    });
}

int qvs_key_request_put(qvs_store *st, const qvs_key_request *kr) {
    if (!st || !kr || !begin(st)) return -1;
    stmt q(st, "INSERT OR REPLACE INTO key_requests (conv_id, device_id, user_id, dev) VALUES (?1, ?2, ?3, ?4)");
    return q.s && q.blob(1, kr->conv_id, 16) && q.blob(2, kr->device_id, 16) && q.blob(3, kr->user_id, 16) && q.i64(4, kr->dev) &&
                   q.done()
               ? 0
               : -1;
}

int qvs_key_request_drop(qvs_store *st, const uint8_t conv_id[16], const uint8_t device_id[16]) {
    if (!st || !conv_id || !device_id || !begin(st)) return -1;
    stmt q(st, "DELETE FROM key_requests WHERE conv_id = ?1 AND device_id = ?2");
    return q.s && q.blob(1, conv_id, 16) && q.blob(2, device_id, 16) && q.done() ? 0 : -1;
}

int qvs_key_requests_for(qvs_store *st, const uint8_t user_id[16], std::vector<qvs_key_request> *out) {
    if (!st || !user_id || !out) return -1;
    out->clear();
    // A requester a rekey took out of the conversation is asked for no more:
    // answering would seal the key to a device of a user no longer in it.
    stmt q(st, "SELECT k.conv_id, k.device_id, k.user_id, k.dev FROM key_requests k JOIN conv_members m ON m.conv_id = k.conv_id"
               " WHERE m.user_id = ?1 AND k.user_id != ?1"
               " AND EXISTS (SELECT 1 FROM conv_members r WHERE r.conv_id = k.conv_id AND r.user_id = k.user_id)"
               " ORDER BY k.rowid LIMIT 1024");
    if (!q.s || !q.blob(1, user_id, 16)) return -1;
    int r;
    while ((r = sqlite3_step(q.s)) == SQLITE_ROW) {
        qvs_key_request k{};
        if (!q.col(0, k.conv_id, 16) || !q.col(1, k.device_id, 16) || !q.col(2, k.user_id, 16)) return -1;
        k.dev = sqlite3_column_int64(q.s, 3);
        out->push_back(k);
    }
    return r == SQLITE_DONE ? 0 : -1;
}

int qvs_presence_set(qvs_store *st, const uint8_t user_id[16], int on) {
    if (!st || !user_id || !begin(st)) return -1;
    stmt q(st, "UPDATE accounts SET presence_public = ?2 WHERE user_id = ?1");
    return q.s && q.blob(1, user_id, 16) && q.i64(2, on ? 1 : 0) && q.done() ? 0 : -1;
}


int qvs_history_put(qvs_store *st, const uint8_t conv_id[16], uint64_t pos, const uint8_t *env, size_t len, uint64_t keep,
                    uint64_t at_ms) {
    if (!st || !conv_id || !env || pos == 0 || pos > INT64_MAX || keep == 0) return -1;
    // SQLite takes a turn back by itself on some errors (a full disk, I/O), in this
    // put or in any other write: the rows that turn's deletes took stand again, above
    // what was counted after them (turn_open forgets the counts).
    (void)turn_open(st);
    // The trim's look-up of the bound's oldest walks up to `keep` index entries, for
    // every envelope, however few the conversation holds: it runs only when the
    // rows, counted once per process and then followed, may exceed the bound.
    const std::string key(reinterpret_cast<const char *>(conv_id), 16);
    const auto known = st->history_rows.find(key);
    const bool counted = known != st->history_rows.end();
    uint64_t rows = counted ? known->second : 0;
    const int r = in_turn(st, [&] {
        if (!counted) {
            stmt n(st, "SELECT COUNT(*) FROM conv_history WHERE conv_id = ?1");
            if (!n.s || !n.blob(1, conv_id, 16) || sqlite3_step(n.s) != SQLITE_ROW) return -1;
            rows = static_cast<uint64_t>(sqlite3_column_int64(n.s, 0));
        }
        int64_t body_id = pos == st->stored_pos && len == st->stored_len ? st->stored_body : 0;
        if (!body_id) {
            stmt body(st, "INSERT INTO envelope_bodies (body) VALUES (?1)", QVS_KEEPS_STORED);  // followed below
            if (!body.s || !body.blob(1, env, len) || !body.done()) return -1;
            body_id = sqlite3_last_insert_rowid(st->db);
            stored_grew(st, env, len);
        }
        // Not INSERT OR REPLACE: a row replaced that way would skip the trigger that lets its body go.
        // A position env_store just gave out is above every row's (the positions row is
        // never behind a stored position), so no row can stand there.
        if (pos != st->stored_pos) {
            stmt old(st, "DELETE FROM conv_history WHERE pos = ?1");
            if (!old.s || !old.i64(1, static_cast<int64_t>(pos)) || !old.done()) return -1;
        }
        // no bytes of its own, so none counted
        stmt q(st, "INSERT INTO conv_history (pos, conv_id, body, sender, at_ms, body_id) VALUES (?1, ?2, x'', ?3, ?4, ?5)",
               QVS_KEEPS_STORED);
        if (!q.s || !q.i64(1, static_cast<int64_t>(pos)) || !q.blob_ref(2, conv_id, 16) ||
            !(len >= 32 ? q.blob_ref(3, env + 16, 16) : q.null(3)) || !q.i64(4, clamp64(at_ms)) || !q.i64(5, body_id) || !q.done())
            return -1;
        if (++rows <= keep) return 0;
        // The oldest beyond the bound go: back-fill then ends at the oldest kept.
        stmt trim(st, "DELETE FROM conv_history WHERE conv_id = ?1 AND pos <= (SELECT pos FROM conv_history WHERE conv_id = ?1"
                      " ORDER BY pos DESC LIMIT 1 OFFSET ?2)");
        if (!trim.s || !trim.blob(1, conv_id, 16) || !trim.i64(2, clamp64(keep)) || !trim.done()) return -1;
        rows = keep;
        return 0;
    });
    if (r != 0) {
        st->history_rows.erase(key);  // the next put counts again
        return r;
    }
    if (!counted && st->history_rows.size() >= QVS_HISTORY_ROWS_MAX) st->history_rows.clear();
    st->history_rows[key] = rows;
    return 0;
}

int qvs_history_page(qvs_store *st, const uint8_t conv_id[16], uint64_t before, size_t limit, size_t max_bytes,
                     std::vector<qvs_envelope> *out, int *more) {
    if (!st || !conv_id || !out || !more) return -1;
    out->clear();
    *more = 0;
    // a copy kept before bodies were shared holds its own bytes
    stmt q(st, "SELECT h.pos, CASE WHEN h.body_id IS NULL THEN h.body ELSE b.body END FROM conv_history h"
               " LEFT JOIN envelope_bodies b ON b.id = h.body_id WHERE h.conv_id = ?1 AND h.pos < ?2 ORDER BY h.pos DESC LIMIT ?3");
    const int64_t b = static_cast<int64_t>(before > INT64_MAX ? INT64_MAX : before);
    if (!q.s || !q.blob(1, conv_id, 16) || !q.i64(2, b) || !q.i64(3, static_cast<int64_t>(limit) + 1)) return -1;
    int r;
    size_t total = 0;
    while ((r = sqlite3_step(q.s)) == SQLITE_ROW) {
        if (out->size() == limit || total >= max_bytes) {
            *more = 1;
            break;
        }
        qvs_envelope e;
        e.pos = static_cast<uint64_t>(sqlite3_column_int64(q.s, 0));
        std::memcpy(e.conv_id, conv_id, 16);
        const auto *p = static_cast<const uint8_t *>(sqlite3_column_blob(q.s, 1));
        e.body.assign(p, p + sqlite3_column_bytes(q.s, 1));
        total += e.body.size();
        out->push_back(std::move(e));
    }
    return r == SQLITE_DONE || *more ? 0 : -1;
}

/* ---- members added ---- */

int qvs_adds_note(qvs_store *st, const uint8_t by[16], const std::vector<std::vector<uint8_t>> &users, uint64_t now_ms) {
    if (!st || !by || now_ms > INT64_MAX) return -1;
    return atomically(st, "adds_note", [&] {
        stmt old(st, "DELETE FROM member_adds WHERE by_user = ?1 AND at_ms < ?2");
        const int64_t horizon = now_ms > QVS_ADDS_KEPT_MS ? static_cast<int64_t>(now_ms - QVS_ADDS_KEPT_MS) : 0;
        if (!old.s || !old.blob(1, by, 16) || !old.i64(2, horizon) || !old.done()) return -1;
        stmt q(st, "INSERT INTO member_adds (by_user, user_id, at_ms) VALUES (?1, ?2, ?3)");
        if (!q.s) return -1;
        for (const auto &u : users) {
            sqlite3_reset(q.s);
            if (u.size() != 16 || !q.blob(1, by, 16) || !q.blob(2, u.data(), 16) || !q.i64(3, static_cast<int64_t>(now_ms)) || !q.done())
                return -1;
        }
        return 0;
    });
}

int qvs_adds_since(qvs_store *st, const uint8_t by[16], const uint8_t *user, uint64_t since_ms, uint64_t *out) {
    if (!st || !by || !out) return -1;
    stmt q(st, user ? "SELECT count(*) FROM member_adds WHERE by_user = ?1 AND user_id = ?2 AND at_ms >= ?3"
                    : "SELECT count(*) FROM member_adds WHERE by_user = ?1 AND at_ms >= ?3");
    if (!q.s || !q.blob(1, by, 16) || (user && !q.blob(2, user, 16)) || !q.i64(3, clamp64(since_ms)) || sqlite3_step(q.s) != SQLITE_ROW)
        return -1;
    *out = static_cast<uint64_t>(sqlite3_column_int64(q.s, 0));
    return 0;
}

/* ---- registrations per address ---- */

int qvs_registrations_note(qvs_store *st, const std::vector<uint8_t> &address, uint64_t now_ms) {
    if (!st || address.empty() || now_ms > INT64_MAX) return -1;
    return atomically(st, "registrations_note", [&] {
        stmt old(st, "DELETE FROM registrations WHERE at_ms < ?1");
        const int64_t horizon = now_ms > QVS_REGISTRATIONS_KEPT_MS ? static_cast<int64_t>(now_ms - QVS_REGISTRATIONS_KEPT_MS) : 0;
        if (!old.s || !old.i64(1, horizon) || !old.done()) return -1;
        stmt q(st, "INSERT INTO registrations (address, at_ms) VALUES (?1, ?2)");
        return q.s && q.blob(1, address.data(), address.size()) && q.i64(2, static_cast<int64_t>(now_ms)) && q.done() ? 0 : -1;
    });
}

int qvs_registrations_since(qvs_store *st, const std::vector<uint8_t> &address, uint64_t since_ms, uint64_t *out) {
    if (!st || address.empty() || !out) return -1;
    stmt q(st, "SELECT count(*) FROM registrations WHERE address = ?1 AND at_ms >= ?2");
    if (!q.s || !q.blob(1, address.data(), address.size()) || !q.i64(2, clamp64(since_ms)) || sqlite3_step(q.s) != SQLITE_ROW) return -1;
    *out = static_cast<uint64_t>(sqlite3_column_int64(q.s, 0));
    return 0;
}
