// The store's channels and moderation: channel kinds, member roles and mutes,
// deleting a conversation with everything kept for it, and purging one
// member's messages from a time on.
#include "server_store_sql.h"

using namespace qvs_sql;

namespace {

// Runs a statement on one conversation's rows (and a second id when given).
bool run(qvs_store *st, const char *sql, const uint8_t conv_id[16], const uint8_t *other = nullptr) {
    // Binds the conversation id as ?1 and, only when other is given, a second 16-byte id as ?2,
    // then steps to completion; a failed prepare, bind or step gives false.
    stmt q(st, sql);
    return q.s && q.blob(1, conv_id, 16) && (!other || q.blob(2, other, 16)) && q.done();
}

}  // namespace

// Works in three passes over the same rows: it counts envelopes and body bytes per device and
// sender, lists the distinct body ids, then deletes the envelopes and returns give_back's result
// on both lists. Both time bounds are exclusive. Returns 0 without deleting when nothing matches,
// -1 on any database failure.
int qvs_sql::drop_copies_taken(qvs_store *st, const uint8_t conv_id[16], const uint8_t *sender, int64_t after, int64_t before,
                               uint64_t *count) {
    // names only the envelopes' own columns, so that it reads the same joined to their bodies
    static const char *const WHERE = " conv_id = ?1 AND (?2 IS NULL OR sender = ?2) AND at_ms > ?3 AND at_ms < ?4";
    // One binder for all three statements keeps their parameters identical, so the rows counted,
    // listed and deleted are one set; a null sender binds NULL to ?2, making the sender test true
    // for every row.
    auto bind = [&](stmt &q) {
        return q.s && q.blob(1, conv_id, 16) && (sender ? q.blob(2, sender, 16) : q.null(2)) && q.i64(3, after) && q.i64(4, before);
    };
    std::vector<dropped_share> shares;
    std::vector<int64_t> bodies;
    int64_t n = 0;
    {
        // COALESCE turns a group whose bodies all have null length into 0 bytes instead of NULL.
        static const std::string SUM = std::string("SELECT e.dev, e.sender, count(*), COALESCE(SUM(length(b.body)), 0) FROM envelopes e"
                                                   " JOIN envelope_bodies b ON b.id = e.body_id WHERE") +
                                       WHERE + " GROUP BY e.dev, e.sender";
        stmt sum(st, SUM.c_str());
        if (!bind(sum)) return -1;
        int r;
        while ((r = sqlite3_step(sum.s)) == SQLITE_ROW) {
            const auto *p = static_cast<const uint8_t *>(sqlite3_column_blob(sum.s, 1));
            shares.push_back({sqlite3_column_int64(sum.s, 0), std::vector<uint8_t>(p, p + sqlite3_column_bytes(sum.s, 1)),
                              sqlite3_column_int64(sum.s, 2), sqlite3_column_int64(sum.s, 3)});
            n += shares.back().n;
        }
        if (r != SQLITE_DONE) return -1;
        // Written before the empty check, so a caller sees 0 when nothing matched.
        if (count) *count = static_cast<uint64_t>(n);
        if (shares.empty()) return 0;
        // DISTINCT because several envelopes may point at one body row; each id is listed once.
        static const std::string IDS = std::string("SELECT DISTINCT body_id FROM envelopes WHERE") + WHERE;
        stmt ids(st, IDS.c_str());
        if (!bind(ids)) return -1;
        while ((r = sqlite3_step(ids.s)) == SQLITE_ROW) bodies.push_back(sqlite3_column_int64(ids.s, 0));
        if (r != SQLITE_DONE) return -1;
    }
    // The delete comes last because the shares and body ids can only be read while the envelopes
    // still exist.
    static const std::string DEL = std::string("DELETE FROM envelopes WHERE") + WHERE;
    stmt del(st, DEL.c_str());
    if (!bind(del) || !del.done()) return -1;
    return give_back(st, shares, bodies);
}

// A null instance_id unties the conversation from any instance; an unknown conversation gives -1,
// since exactly one changed row is required.
int qvs_conv_set_channel(qvs_store *st, const uint8_t conv_id[16], uint8_t kind, const uint8_t *instance_id) {
    if (!st || !conv_id) return -1;
    return atomically(st, "conv_set_channel", [&] {
        stmt q(st, "UPDATE convs SET kind = ?2, instance_id = ?3 WHERE conv_id = ?1");
        if (!q.s || !q.blob(1, conv_id, 16) || !q.i64(2, kind) || !(instance_id ? q.blob(3, instance_id, 16) : q.null(3)) || !q.done())
            return -1;
        return sqlite3_changes(st->db) == 1 ? 0 : -1;
    });
}

// Returns 2 for no such conversation, 0 when its kind is NULL, 1 with the kind and whether a
// 16-byte instance id was read; outputs are zeroed first so 0 and 2 leave them defined.
int qvs_conv_channel(qvs_store *st, const uint8_t conv_id[16], uint8_t *kind, int *has_instance, uint8_t instance_id[16]) {
    if (!st || !conv_id || !kind || !has_instance || !instance_id) return -1;
    *kind = 0;
    *has_instance = 0;
    stmt q(st, "SELECT kind, instance_id FROM convs WHERE conv_id = ?1");
    if (!q.s || !q.blob(1, conv_id, 16)) return -1;
    const int r = sqlite3_step(q.s);
    if (r == SQLITE_DONE) return 2;
    if (r != SQLITE_ROW) return -1;
    if (sqlite3_column_type(q.s, 0) == SQLITE_NULL) return 0;
    *kind = static_cast<uint8_t>(sqlite3_column_int(q.s, 0));
    *has_instance = q.col(1, instance_id, 16) ? 1 : 0;
    return 1;
}

int qvs_conv_exists(qvs_store *st, const uint8_t conv_id[16]) { return row_exists(st, "SELECT 1 FROM convs WHERE conv_id = ?1", conv_id); }

int qvs_conv_set_role(qvs_store *st, const uint8_t conv_id[16], const uint8_t user_id[16], uint8_t role) {
    if (!st || !conv_id || !user_id) return -1;
    return atomically(st, "conv_set_role", [&] {
        stmt q(st, "UPDATE conv_members SET role = ?3 WHERE conv_id = ?1 AND user_id = ?2");
        if (!q.s || !q.blob(1, conv_id, 16) || !q.blob(2, user_id, 16) || !q.i64(3, role) || !q.done()) return -1;
        // Unlike qvs_conv_set_channel, a missing member row gives 1, not -1.
        return sqlite3_changes(st->db) == 1 ? 0 : 1;
    });
}

int qvs_conv_set_muted(qvs_store *st, const uint8_t conv_id[16], const uint8_t user_id[16], int muted) {
    if (!st || !conv_id || !user_id) return -1;
    return atomically(st, "conv_set_muted", [&] {
        stmt q(st, "UPDATE conv_members SET muted = ?3 WHERE conv_id = ?1 AND user_id = ?2");
        if (!q.s || !q.blob(1, conv_id, 16) || !q.blob(2, user_id, 16) || !q.i64(3, muted ? 1 : 0) || !q.done()) return -1;
        return sqlite3_changes(st->db) == 1 ? 0 : 1;
    });
}

int qvs_conv_member_muted(qvs_store *st, const uint8_t conv_id[16], const uint8_t user_id[16]) {
    if (!st || !conv_id || !user_id) return -1;
    stmt q(st, "SELECT muted FROM conv_members WHERE conv_id = ?1 AND user_id = ?2");
    if (!q.s || !q.blob(1, conv_id, 16) || !q.blob(2, user_id, 16)) return -1;
    const int r = sqlite3_step(q.s);
    // A non-member reads as not muted, so 0 does not prove membership.
    if (r == SQLITE_DONE) return 0;
    return r == SQLITE_ROW ? (sqlite3_column_int(q.s, 0) ? 1 : 0) : -1;
}

// Returns 1 for an unknown conversation, 0 once it and everything filed under it are gone, -1
// otherwise, all inside one atomically call.
int qvs_conv_delete(qvs_store *st, const uint8_t conv_id[16]) {
    if (!st || !conv_id) return -1;
    return atomically(st, "conv_delete", [&] {
        const int have = qvs_conv_exists(st, conv_id);
        if (have != 1) return have == 0 ? 1 : -1;
        uint8_t kind = 0, inst[16];
        int in_inst = 0;
        // Read before the convs row goes, because the instance id is needed at the end.
        if (qvs_conv_channel(st, conv_id, &kind, &in_inst, inst) < 0) return -1;
        std::vector<int64_t> devs;
        {
            // Devices are gathered and the reader closed before drop_copies changes the envelopes
            // table.
            stmt q(st, "SELECT DISTINCT dev FROM envelopes WHERE conv_id = ?1");
            if (!q.s || !q.blob(1, conv_id, 16)) return -1;
            int r;
            while ((r = sqlite3_step(q.s)) == SQLITE_ROW) devs.push_back(sqlite3_column_int64(q.s, 0));
            if (r != SQLITE_DONE) return -1;
        }
        for (int64_t dev : devs)
            if (drop_copies(st, dev, conv_id, INT64_MAX) != 0) return -1;
        static const char *const gone[] = {
            "DELETE FROM conv_members WHERE conv_id = ?1",  "DELETE FROM conv_device_keys WHERE conv_id = ?1",
            "DELETE FROM conv_grants WHERE conv_id = ?1",   "DELETE FROM key_requests WHERE conv_id = ?1",
            "DELETE FROM read_marks WHERE conv_id = ?1",    "DELETE FROM conv_history WHERE conv_id = ?1",
            "DELETE FROM convs WHERE conv_id = ?1",
            // a later conversation under the same id is no moderator's by inheritance
            "DELETE FROM mod_scope_convs WHERE conv_id = ?1",
        };
        for (const char *sql : gone)
            if (!run(st, sql, conv_id)) return -1;
        // The convs row is already gone, so this conversation no longer counts as one naming the
        // instance.
        return inst_forget_conv(st, conv_id, in_inst ? inst : nullptr) ? 0 : -1;
    });
}

// *count reports only conv_history rows; drop_copies_taken is given no count, so queued envelopes
// removed here are not added.
int qvs_conv_purge(qvs_store *st, const uint8_t conv_id[16], const uint8_t sender[16], uint64_t since_ms, uint64_t *count) {
    if (!st || !conv_id || !sender || !count) return -1;
    *count = 0;
    // 0 purges everything, also copies kept before the server noted times
    const int64_t since = since_ms ? clamp64(since_ms) : -1;
    return atomically(st, "conv_purge", [&] {
        stmt q(st, "DELETE FROM conv_history WHERE conv_id = ?1 AND sender = ?2 AND at_ms > ?3");
        if (!q.s || !q.blob(1, conv_id, 16) || !q.blob(2, sender, 16) || !q.i64(3, since) || !q.done()) return -1;
        *count = static_cast<uint64_t>(sqlite3_changes(st->db));
        return drop_copies_taken(st, conv_id, sender, since, INT64_MAX);
    });
}
