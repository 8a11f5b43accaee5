// The store's side of administration: which accounts wait for an admin or
// were turned away (an approved account has no row, so every account made
// before approvals existed is approved), server roles, and the moderation
// scopes of server moderators. The tables are made at open when missing,
// beside the versioned schema; their rows go with their account.
#include "server_admin.h"
#include "server_store_sql.h"

using namespace qvs_sql;

namespace {

constexpr const char *ADMIN_SCHEMA =
    "CREATE TABLE IF NOT EXISTS account_approvals (user_id BLOB PRIMARY KEY REFERENCES accounts(user_id) ON DELETE CASCADE,"
    " state INTEGER NOT NULL, at_ms INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS mod_scopes (user_id BLOB PRIMARY KEY REFERENCES accounts(user_id) ON DELETE CASCADE,"
    " everywhere INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS mod_scope_convs (user_id BLOB NOT NULL REFERENCES mod_scopes(user_id) ON DELETE CASCADE,"
    " conv_id BLOB NOT NULL, PRIMARY KEY (user_id, conv_id));"
    // The account's auth value (its salted hash) when a device of it was last
    // revoked: that device held it, so it adds no device until the password
    // changes (qvs_device_add).
    "CREATE TABLE IF NOT EXISTS revoked_auth (user_id BLOB PRIMARY KEY REFERENCES accounts(user_id) ON DELETE CASCADE,"
    " auth_hash BLOB NOT NULL);";

constexpr int ROLE_MODERATOR = 2;

bool by_user(qvs_store *st, const char *sql, const uint8_t user_id[16]) {
    stmt q(st, sql);
    return q.s && q.blob(1, user_id, 16) && q.done();
}

}  // namespace

bool qvs_sql::qvs_admin_schema(sqlite3 *db) { return exec(db, ADMIN_SCHEMA); }

int qvs_account_create_waiting(qvs_store *st, const qvs_account *acct, const qvs_device *dev, uint64_t now_ms) {
    if (!st || !acct || !dev) return -1;
    // One step: an account made without its mark would be approved by default.
    return atomically(st, "account_create_waiting", [&] {
        const int r = qvs_account_create(st, acct, dev);
        return r != 0 ? r : qvs_approval_set(st, acct->user_id, QVS_WAITING, now_ms);
    });
}

int qvs_approval(qvs_store *st, const uint8_t user_id[16]) {
    if (!st || !user_id) return -1;
    stmt q(st, "SELECT state FROM account_approvals WHERE user_id = ?1");
    if (!q.s || !q.blob(1, user_id, 16)) return -1;
    const int r = sqlite3_step(q.s);
    if (r == SQLITE_DONE) return QVS_APPROVED;
    if (r != SQLITE_ROW) return -1;
    const int state = sqlite3_column_int(q.s, 0);
    return state == QVS_WAITING || state == QVS_REJECTED ? state : -1;
}

int qvs_approval_set(qvs_store *st, const uint8_t user_id[16], uint8_t state, uint64_t now_ms) {
    if (!st || !user_id || state > QVS_REJECTED || !begin(st)) return -1;
    st->accounts_changed = true;  // a sign-in answered in this turn waits for the commit
    if (state == QVS_APPROVED) return by_user(st, "DELETE FROM account_approvals WHERE user_id = ?1", user_id) ? 0 : -1;
    stmt q(st, "INSERT INTO account_approvals (user_id, state, at_ms) VALUES (?1, ?2, ?3)"
               " ON CONFLICT (user_id) DO UPDATE SET state = excluded.state, at_ms = excluded.at_ms");
    return q.s && q.blob(1, user_id, 16) && q.i64(2, state) && q.i64(3, clamp64(now_ms)) && q.done() ? 0 : -1;
}

int qvs_admin_accounts(qvs_store *st, bool waiting, size_t max, std::vector<qvs_admin_account> *out) {
    if (!st || !out) return -1;
    out->clear();
    stmt q(st, waiting ? "SELECT a.user_id, a.name, a.role, 0 FROM accounts a JOIN account_approvals p ON p.user_id = a.user_id"
                         " WHERE p.state = 1 ORDER BY a.created_ms, a.rowid LIMIT ?1"
                       : "SELECT a.user_id, a.name, a.role, coalesce(s.everywhere, 0) FROM accounts a"
                         " LEFT JOIN mod_scopes s ON s.user_id = a.user_id"
                         " WHERE a.user_id NOT IN (SELECT user_id FROM account_approvals) ORDER BY a.created_ms, a.rowid LIMIT ?1");
    if (!q.s || !q.i64(1, clamp64(max))) return -1;
    int r;
    while ((r = sqlite3_step(q.s)) == SQLITE_ROW) {
        qvs_admin_account e{};
        if (!q.col(0, e.user_id, 16)) return -1;
        const unsigned char *name = sqlite3_column_text(q.s, 1);
        if (name) e.name.assign(reinterpret_cast<const char *>(name), static_cast<size_t>(sqlite3_column_bytes(q.s, 1)));
        e.role = static_cast<uint8_t>(sqlite3_column_int(q.s, 2));
        e.second = sqlite3_column_int(q.s, 3) ? 1 : 0;
        out->push_back(std::move(e));
    }
    return r == SQLITE_DONE ? 0 : -1;
}

int qvs_account_set_role(qvs_store *st, const uint8_t user_id[16], uint8_t role) {
    if (!st || !user_id) return -1;
    st->accounts_changed = true;
    return atomically(st, "account_role", [&] {
        stmt q(st, "UPDATE accounts SET role = ?2 WHERE user_id = ?1");
        if (!q.s || !q.blob(1, user_id, 16) || !q.i64(2, role) || !q.done()) return -1;
        if (sqlite3_changes(st->db) != 1) return 1;
        // A scope outlives no role: one made moderator again starts with none.
        if (role != ROLE_MODERATOR && !by_user(st, "DELETE FROM mod_scopes WHERE user_id = ?1", user_id)) return -1;
        return 0;
    });
}

int qvs_mod_scope_set(qvs_store *st, const uint8_t user_id[16], bool everywhere, const std::vector<std::array<uint8_t, 16>> &convs) {
    if (!st || !user_id) return -1;
    return atomically(st, "mod_scope", [&] {
        if (!by_user(st, "DELETE FROM mod_scopes WHERE user_id = ?1", user_id)) return -1;
        stmt q(st, "INSERT INTO mod_scopes (user_id, everywhere) VALUES (?1, ?2)");
        if (!q.s || !q.blob(1, user_id, 16) || !q.i64(2, everywhere ? 1 : 0) || !q.done()) return -1;
        for (const auto &conv : convs) {
            stmt c(st, "INSERT OR IGNORE INTO mod_scope_convs (user_id, conv_id) VALUES (?1, ?2)");
            if (!c.s || !c.blob(1, user_id, 16) || !c.blob(2, conv.data(), 16) || !c.done()) return -1;
        }
        return 0;
    });
}

int qvs_mod_scope_covers(qvs_store *st, const uint8_t user_id[16], const uint8_t conv_id[16]) {
    if (!st || !user_id || !conv_id) return -1;
    stmt q(st, "SELECT everywhere OR EXISTS (SELECT 1 FROM mod_scope_convs c WHERE c.user_id = s.user_id AND c.conv_id = ?2)"
               " FROM mod_scopes s WHERE s.user_id = ?1");
    if (!q.s || !q.blob(1, user_id, 16) || !q.blob(2, conv_id, 16)) return -1;
    const int r = sqlite3_step(q.s);
    if (r == SQLITE_DONE) return 0;
    return r == SQLITE_ROW ? (sqlite3_column_int(q.s, 0) ? 1 : 0) : -1;
}

int qvs_admin_count(qvs_store *st, uint64_t *count) {
    if (!st || !count) return -1;
    stmt q(st, "SELECT count(*) FROM accounts WHERE role = 1");
    if (!q.s || sqlite3_step(q.s) != SQLITE_ROW) return -1;
    *count = static_cast<uint64_t>(sqlite3_column_int64(q.s, 0));
    return 0;
}
