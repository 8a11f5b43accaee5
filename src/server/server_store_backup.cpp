// The backup rows of the server's store: which of an account's finished blobs
// are its history backups, with the header the client keeps beside each.
#include "server_backup.h"
#include "server_store_sql.h"

using namespace qvs_sql;

namespace qvs_sql {

// Backups name a blob of their account; the blob row stays while a backup
// names it (expiry reads this table), and goes with the backup.
const char *const QVS_SCHEMA_V10 =
    "CREATE TABLE backups ("
    " user_id BLOB NOT NULL,"
    " blob_id BLOB NOT NULL,"
    " header BLOB NOT NULL,"
    " at_ms INTEGER NOT NULL,"
    " size INTEGER NOT NULL,"
    " PRIMARY KEY (user_id, blob_id));"
    "CREATE UNIQUE INDEX backups_blob ON backups(blob_id);";

}  // namespace qvs_sql

namespace {

int read_backups(stmt &q, std::vector<qvs_backup> *out) {
    int r;
    while ((r = sqlite3_step(q.s)) == SQLITE_ROW) {
        qvs_backup b{};
        if (!q.col(0, b.blob_id, 16) || !q.col(1, b.header, QVS_BACKUP_HEADER_LEN)) return -1;
        b.at_ms = static_cast<uint64_t>(sqlite3_column_int64(q.s, 2));
        b.size = static_cast<uint64_t>(sqlite3_column_int64(q.s, 3));
        out->push_back(b);
    }
    return r == SQLITE_DONE ? 0 : -1;
}

// Removes one backup and its blob row; its id joins *gone.
int drop_one(qvs_store *st, const uint8_t user_id[16], const uint8_t blob_id[16], std::vector<std::array<uint8_t, 16>> *gone) {
    stmt b(st, "DELETE FROM backups WHERE user_id = ?1 AND blob_id = ?2");
    if (!b.s || !b.blob(1, user_id, 16) || !b.blob(2, blob_id, 16) || !b.done()) return -1;
    stmt q(st, "DELETE FROM blobs WHERE id = ?1");
    if (!q.s || !q.blob(1, blob_id, 16) || !q.done()) return -1;
    std::array<uint8_t, 16> id{};
    std::memcpy(id.data(), blob_id, 16);
    gone->push_back(id);
    return 0;
}

}  // namespace

int qvs_backup_list(qvs_store *st, const uint8_t user_id[16], std::vector<qvs_backup> *out) {
    if (!st || !user_id || !out) return -1;
    out->clear();
    stmt q(st, "SELECT blob_id, header, at_ms, size FROM backups WHERE user_id = ?1 ORDER BY at_ms DESC, rowid DESC");
    if (!q.s || !q.blob(1, user_id, 16)) return -1;
    return read_backups(q, out);
}

int qvs_backup_put(qvs_store *st, const uint8_t user_id[16], const qvs_backup *b, std::vector<std::array<uint8_t, 16>> *gone) {
    if (!st || !user_id || !b || !gone) return -1;
    const size_t had = gone->size();
    const int r = atomically(st, "backup_put", [&] {
        std::vector<qvs_backup> have;
        if (qvs_backup_list(st, user_id, &have) != 0) return -1;
        for (const qvs_backup &h : have)
            if (std::memcmp(h.blob_id, b->blob_id, 16) == 0) return 1;
        // the oldest make room: the list is newest first
        while (have.size() >= QVS_BACKUPS_MAX) {
            if (drop_one(st, user_id, have.back().blob_id, gone) != 0) return -1;
            have.pop_back();
        }
        stmt q(st, "INSERT INTO backups (user_id, blob_id, header, at_ms, size) VALUES (?1, ?2, ?3, ?4, ?5)");
        return q.s && q.blob(1, user_id, 16) && q.blob(2, b->blob_id, 16) && q.blob(3, b->header, QVS_BACKUP_HEADER_LEN) &&
                       q.i64(4, clamp64(b->at_ms)) && q.i64(5, clamp64(b->size)) && q.done()
                   ? 0
                   : -1;
    });
    if (r != 0) gone->resize(had);  // taken back with the savepoint
    return r;
}

int qvs_backup_delete_all(qvs_store *st, const uint8_t user_id[16], std::vector<std::array<uint8_t, 16>> *gone) {
    if (!st || !user_id || !gone) return -1;
    const size_t had = gone->size();
    const int r = atomically(st, "backup_delete", [&] {
        std::vector<qvs_backup> have;
        if (qvs_backup_list(st, user_id, &have) != 0) return -1;
        for (const qvs_backup &h : have)
            if (drop_one(st, user_id, h.blob_id, gone) != 0) return -1;
        return 0;
    });
    if (r != 0) gone->resize(had);
    return r;
}
