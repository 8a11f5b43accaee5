// An account deleted from the store: every row that names the account, its
// devices or what it sent, in one savepoint of the turn's transaction.
#include "server_backup.h"
#include "server_store_sql.h"

using namespace qvs_sql;

namespace {

// Runs `sql` with ?1 bound to the 16-byte id; false on failure.
bool by_id(qvs_store *st, const char *sql, const uint8_t id[16]) {
    // Each step of the && chain runs only if the one before it worked, so a failed prepare (null
    // q.s), bind or run stops at once and gives false.
    stmt q(st, sql);
    return q.s && q.blob(1, id, 16) && q.done();
}

// Same as by_id, but ?1 is bound to a device's integer row id instead of a 16-byte id.
bool by_dev(qvs_store *st, const char *sql, int64_t dev) {
    stmt q(st, sql);
    return q.s && q.i64(1, dev) && q.done();
}

// The copies waiting for the account's devices and the copies it sent to
// anyone, with their counts given back and their bodies gone with the last.
int drop_copies_of(qvs_store *st, const uint8_t user_id[16], const std::vector<int64_t> &devs) {
    // shares gets one entry per foreign device and sender, with the count and byte total of the
    // copies the account sent there; bodies gets every body id any doomed copy names.
    std::vector<dropped_share> shares;
    std::vector<int64_t> bodies;
    // This subquery reuses the outer statement's ?1, so a single bind of user_id serves both the
    // sender test and the device list.
    const std::string own = "(SELECT dev FROM devices WHERE user_id = ?1)";
    {
        // Bodies must be read before the delete below removes the envelopes that name them;
        // DISTINCT lists a body once even when it went to many devices.
        stmt q(st, ("SELECT DISTINCT body_id FROM envelopes WHERE sender = ?1 OR dev IN " + own).c_str());
        if (!q.s || !q.blob(1, user_id, 16)) return -1;
        int r;
        while ((r = sqlite3_step(q.s)) == SQLITE_ROW) bodies.push_back(sqlite3_column_int64(q.s, 0));
        if (r != SQLITE_DONE) return -1;
    }
    {
        // the account's own devices go whole: their counts need no giving back
        stmt q(st, ("SELECT e.dev, e.sender, count(*), COALESCE(SUM(length(b.body)), 0) FROM envelopes e JOIN envelope_bodies b"
                    " ON b.id = e.body_id WHERE e.sender = ?1 AND e.dev NOT IN " + own + " GROUP BY e.dev, e.sender").c_str());
        if (!q.s || !q.blob(1, user_id, 16)) return -1;
        int r;
        // Example: three copies of 100 bytes each sent to device 7 give one row, and so the share
        // {7, sender, 3, 300}; the sender blob is copied out by its reported length.
        while ((r = sqlite3_step(q.s)) == SQLITE_ROW) {
            const auto *p = static_cast<const uint8_t *>(sqlite3_column_blob(q.s, 1));
            shares.push_back({sqlite3_column_int64(q.s, 0), std::vector<uint8_t>(p, p + sqlite3_column_bytes(q.s, 1)),
                              sqlite3_column_int64(q.s, 2), sqlite3_column_int64(q.s, 3)});
        }
        if (r != SQLITE_DONE) return -1;
    }
    // One delete takes both what the account sent and what waited for its devices; it has to
    // follow both reads above.
    if (!by_id(st, ("DELETE FROM envelopes WHERE sender = ?1 OR dev IN " + own).c_str(), user_id)) return -1;
    // Only rows of the account's own devices go here; rows naming the account as sender go in
    // qvs_account_delete's list.
    for (int64_t dev : devs)
        if (!by_dev(st, "DELETE FROM device_senders WHERE dev = ?1", dev)) return -1;
    // give_back's result is passed on unchanged, so any nonzero value fails the whole deletion.
    return give_back(st, shares, bodies);
}

// Conversations of the account: it leaves each, and one left with nobody goes whole.
int leave_convs(qvs_store *st, const uint8_t user_id[16]) {
    // Each conversation id is later bound as 16 bytes, so every entry is taken to hold at least
    // that many.
    std::vector<std::vector<uint8_t>> convs;
    if (qvs_user_convs(st, user_id, &convs) != 0) return -1;
    for (const auto &conv : convs) {
        // The member row and the account's device keys go before the count below, so the account
        // no longer counts itself as left.
        stmt q(st, "DELETE FROM conv_members WHERE conv_id = ?1 AND user_id = ?2");
        if (!q.s || !q.blob(1, conv.data(), 16) || !q.blob(2, user_id, 16) || !q.done()) return -1;
        stmt k(st, "DELETE FROM conv_device_keys WHERE conv_id = ?1 AND user_id = ?2");
        if (!k.s || !k.blob(1, conv.data(), 16) || !k.blob(2, user_id, 16) || !k.done()) return -1;
        std::vector<qvs_conv_member> left;
        // An empty list means nobody remains; only a negative result from qvs_conv_delete is a
        // failure.
        if (qvs_conv_members(st, conv.data(), &left) != 0) return -1;
        if (left.empty() && qvs_conv_delete(st, conv.data()) < 0) return -1;
    }
    return 0;
}

}  // namespace

// Returns 0 on success and -1 on bad arguments or any failed step; ids of the account's blobs are
// appended to *gone after what it already held.
int qvs_account_delete(qvs_store *st, const uint8_t user_id[16], const std::vector<std::array<uint8_t, 16>> &device_ids,
                       std::vector<std::array<uint8_t, 16>> *gone) {
    if (!st || !user_id || !gone) return -1;
    st->accounts_changed = true;
    // had lets a failure trim *gone back to just what the caller passed in.
    const size_t had = gone->size();
    const int r = atomically(st, "account_delete", [&] {
        std::vector<int64_t> devs;
        {
            // The device row ids are read first, because later deletes go by dev, and the devices
            // rows themselves go near the end of the list below.
            stmt q(st, "SELECT dev FROM devices WHERE user_id = ?1");
            if (!q.s || !q.blob(1, user_id, 16)) return -1;
            int s;
            while ((s = sqlite3_step(q.s)) == SQLITE_ROW) devs.push_back(sqlite3_column_int64(q.s, 0));
            if (s != SQLITE_DONE) return -1;
        }
        // Both helpers run while the devices rows still exist, since drop_copies_of finds the
        // account's devices through them.
        if (leave_convs(st, user_id) != 0 || drop_copies_of(st, user_id, devs) != 0) return -1;
        for (int64_t dev : devs)
            for (const char *sql : {"DELETE FROM signed_prekeys WHERE dev = ?1", "DELETE FROM one_time_prekeys WHERE dev = ?1",
                                    "DELETE FROM key_requests WHERE dev = ?1"})
                if (!by_dev(st, sql, dev)) return -1;
        // conv_grants is keyed by the caller's 16-byte device ids, not by the internal dev
        // numbers.
        for (const auto &id : device_ids)
            if (!by_id(st, "DELETE FROM conv_grants WHERE device_id = ?1", id.data())) return -1;
        {
            // The blob ids are read before their rows go in the list below, so the caller learns
            // which blobs went.
            stmt q(st, "SELECT id FROM blobs WHERE owner = ?1");
            if (!q.s || !q.blob(1, user_id, 16)) return -1;
            int s;
            while ((s = sqlite3_step(q.s)) == SQLITE_ROW) {
                // An empty entry is appended and then filled in place; if the read fails, it stays
                // until the trim after the call.
                gone->emplace_back();
                if (!q.col(0, gone->back().data(), 16)) return -1;
            }
            if (s != SQLITE_DONE) return -1;
        }
        // Every statement binds the account id as ?1; member_adds goes whether the account added
        // or was added.
        static const char *const rows[] = {
            "DELETE FROM key_requests WHERE user_id = ?1",  "DELETE FROM device_senders WHERE sender = ?1",
            "DELETE FROM conv_history WHERE sender = ?1",   "DELETE FROM read_marks WHERE user_id = ?1",
            "DELETE FROM member_adds WHERE by_user = ?1 OR user_id = ?1",
            "DELETE FROM revoked_devices WHERE user_id = ?1", "DELETE FROM backups WHERE user_id = ?1",
            "DELETE FROM emails WHERE user_id = ?1",        "DELETE FROM resets WHERE user_id = ?1",
            "DELETE FROM mails WHERE user_id = ?1",
            "DELETE FROM blobs WHERE owner = ?1",           "DELETE FROM devices WHERE user_id = ?1",
            "DELETE FROM account_stored WHERE user_id = ?1", "DELETE FROM accounts WHERE user_id = ?1",
        };
        for (const char *sql : rows)
            if (!by_id(st, sql, user_id)) return -1;
        return inst_forget_user(st, user_id) ? 0 : -1;
    });
    if (r != 0) gone->resize(had);
    return r;
}

// The byte count is cached per account in st->stored_bytes; on a miss it is read from
// account_stored, a missing row counts 0, and either value is cached.
int qvs_account_stored(qvs_store *st, const uint8_t user_id[16], uint64_t *out) {
    if (!st || !user_id || !out) return -1;
    // The raw 16 bytes used as a string form the same key that stored_grew builds from the
    // envelope.
    std::string key(reinterpret_cast<const char *>(user_id), 16);
    auto it = st->stored_bytes.find(key);
    if (it == st->stored_bytes.end()) {
        stmt q(st, "SELECT bytes FROM account_stored WHERE user_id = ?1");
        if (!q.s || !q.blob(1, user_id, 16)) return -1;
        const int r = sqlite3_step(q.s);
        if (r != SQLITE_ROW && r != SQLITE_DONE) return -1;
        const int64_t n = r == SQLITE_ROW ? sqlite3_column_int64(q.s, 0) : 0;
        // A zero is cached too, so later calls skip the database.
        it = st->stored_bytes.emplace(std::move(key), n).first;
    }
    *out = it->second > 0 ? static_cast<uint64_t>(it->second) : 0;
    return 0;
}

// Adds len to the cached count of the account whose id sits at bytes 16 to 31 of env; with 400
// cached and len 100, it becomes 500.
void qvs_sql::stored_grew(qvs_store *st, const uint8_t *env, size_t len) {
    if (st->stored_bytes.empty()) return;
    if (len < 32) {  // counted under a shorter key than any user's
        // With the cache empty, every later qvs_account_stored reads the table afresh.
        st->stored_bytes.clear();
        return;
    }
    // Only accounts already cached are bumped; the rest are read from the table when next asked
    // for.
    auto it = st->stored_bytes.find(std::string(reinterpret_cast<const char *>(env + 16), 16));
    if (it != st->stored_bytes.end()) it->second += static_cast<int64_t>(len);
}
