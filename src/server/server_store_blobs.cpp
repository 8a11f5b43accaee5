// The blob rows of the server's store: what each kept or half-uploaded blob
// is, whose it is and when it was last used. The bytes are files the blob
// handlers keep beside the database.
#include "server_store_sql.h"

#include <utility>

using namespace qvs_sql;

namespace qvs_sql {

// Blobs by the id the server gave them at the start of their upload, with
// their uploader (quotas and resumption read it) and when they were last used
// (expiry reads it, oldest first, unfinished apart from finished).
const char *const QVS_SCHEMA_V8 =
    "CREATE TABLE blobs ("
    " id BLOB PRIMARY KEY,"
    " owner BLOB NOT NULL,"
    " total INTEGER NOT NULL,"
    " durable INTEGER NOT NULL,"
    " finished INTEGER NOT NULL,"
    " used_ms INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE INDEX blobs_owner ON blobs(owner, finished);"
    "CREATE INDEX blobs_used ON blobs(finished, used_ms);";

}  // namespace qvs_sql

namespace {

// One statement binding an id, then up to two values after it, run to its end.
int change(qvs_store *st, const char *sql, const uint8_t id[16], int64_t a, int64_t b, int values) {
    if (!st || !id || !begin(st)) return -1;
    stmt q(st, sql);
    bool ok = q.s && q.blob(1, id, 16) && (values < 1 || q.i64(2, a)) && (values < 2 || q.i64(3, b)) && q.done();
    return ok ? 0 : -1;
}

}  // namespace

int qvs_blob_create(qvs_store *st, const qvs_blob *b) {
    if (!st || !b || !begin(st)) return -1;
    qvs_blob had{};
    int found = qvs_blob_get(st, b->id, &had);
    if (found != 0) return found < 0 ? -1 : 1;
    stmt q(st, "INSERT INTO blobs (id, owner, total, durable, finished, used_ms) VALUES (?, ?, ?, ?, ?, ?)");
    bool ok = q.s && q.blob(1, b->id, 16) && q.blob(2, b->owner, 16) && q.i64(3, clamp64(b->total)) && q.i64(4, clamp64(b->durable)) &&
              q.i64(5, b->finished ? 1 : 0) && q.i64(6, clamp64(b->used_ms)) && q.done();
    return ok ? 0 : -1;
}

int qvs_blob_get(qvs_store *st, const uint8_t id[16], qvs_blob *out) {
    if (!st || !id || !out) return -1;
    stmt q(st, "SELECT owner, total, durable, finished, used_ms FROM blobs WHERE id = ?");
    if (!q.s || !q.blob(1, id, 16)) return -1;
    int r = sqlite3_step(q.s);
    if (r == SQLITE_DONE) return 0;
    if (r != SQLITE_ROW || !q.col(0, out->owner, 16)) return -1;
    std::memcpy(out->id, id, 16);
    out->total = static_cast<uint64_t>(sqlite3_column_int64(q.s, 1));
    out->durable = static_cast<uint64_t>(sqlite3_column_int64(q.s, 2));
    out->finished = sqlite3_column_int(q.s, 3) != 0;
    out->used_ms = static_cast<uint64_t>(sqlite3_column_int64(q.s, 4));
    return 1;
}

int qvs_blob_set_durable(qvs_store *st, const uint8_t id[16], uint64_t durable, uint64_t now_ms) {
    return change(st, "UPDATE blobs SET durable = ?2, used_ms = ?3 WHERE id = ?1", id, clamp64(durable), clamp64(now_ms), 2);
}

int qvs_blob_finish(qvs_store *st, const uint8_t id[16], uint64_t now_ms) {
    return change(st, "UPDATE blobs SET finished = 1, durable = total, used_ms = ?2 WHERE id = ?1", id, clamp64(now_ms), 0, 1);
}

int qvs_blob_touch(qvs_store *st, const uint8_t id[16], uint64_t now_ms) {
    return change(st, "UPDATE blobs SET used_ms = ?2 WHERE id = ?1", id, clamp64(now_ms), 0, 1);
}

int qvs_blob_delete(qvs_store *st, const uint8_t id[16]) { return change(st, "DELETE FROM blobs WHERE id = ?1", id, 0, 0, 0); }

int qvs_blob_usage(qvs_store *st, const uint8_t owner[16], uint64_t *bytes, uint64_t *unfinished) {
    if (!st || !owner || !bytes || !unfinished) return -1;
    // qvs_blob_charge of each, summed
    stmt q(st, "SELECT COALESCE(SUM((total / ?2 + 1) * ?2), 0), COALESCE(SUM(finished = 0), 0) FROM blobs WHERE owner = ?1");
    if (!q.s || !q.blob(1, owner, 16) || !q.i64(2, static_cast<int64_t>(QVS_BLOB_BLOCK)) || sqlite3_step(q.s) != SQLITE_ROW) return -1;
    *bytes = static_cast<uint64_t>(sqlite3_column_int64(q.s, 0));
    *unfinished = static_cast<uint64_t>(sqlite3_column_int64(q.s, 1));
    return 0;
}

int qvs_blob_expired(qvs_store *st, uint64_t unfinished_before_ms, uint64_t finished_before_ms, size_t max,
                     std::vector<std::array<uint8_t, 16>> *out) {
    if (!st || !out) return -1;
    out->clear();
    for (int finished = 0; finished <= 1 && out->size() < max; finished++) {
        stmt q(st, "SELECT id FROM blobs WHERE finished = ? AND used_ms < ? AND id NOT IN (SELECT blob_id FROM backups) ORDER BY used_ms LIMIT ?");
        if (!q.s || !q.i64(1, finished) || !q.i64(2, clamp64(finished ? finished_before_ms : unfinished_before_ms)) ||
            !q.i64(3, clamp64(max - out->size())))
            return -1;
        int r;
        while ((r = sqlite3_step(q.s)) == SQLITE_ROW) {
            std::array<uint8_t, 16> id{};
            if (!q.col(0, id.data(), 16)) return -1;
            out->push_back(id);
        }
        if (r != SQLITE_DONE) return -1;
    }
    return 0;
}

namespace {

// The ids the statement gives, bound to `owner` when one is named.
int ids_of(qvs_store *st, const char *sql, const uint8_t *owner, std::vector<std::array<uint8_t, 16>> *out) {
    if (!st || !out) return -1;
    out->clear();
    stmt q(st, sql);
    if (!q.s || (owner && !q.blob(1, owner, 16))) return -1;
    int r;
    while ((r = sqlite3_step(q.s)) == SQLITE_ROW) {
        std::array<uint8_t, 16> id{};
        if (!q.col(0, id.data(), 16)) return -1;
        out->push_back(id);
    }
    return r == SQLITE_DONE ? 0 : -1;
}

}  // namespace

int qvs_blob_all(qvs_store *st, std::vector<std::array<uint8_t, 16>> *out) { return ids_of(st, "SELECT id FROM blobs", nullptr, out); }

int qvs_blob_unfinished_of(qvs_store *st, const uint8_t owner[16], std::vector<std::array<uint8_t, 16>> *out) {
    if (!owner) return -1;
    return ids_of(st, "SELECT id FROM blobs WHERE owner = ?1 AND finished = 0 AND id NOT IN (SELECT blob_id FROM backups) ORDER BY used_ms",
                  owner, out);
}
