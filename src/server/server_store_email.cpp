// The e-mail rows of the server's store: an account's verified address and
// the one waiting for its code, a reset asked for by e-mail, the codes mailed
// (their rate reads them), and an account reset to a new identity.
#include "server_backup.h"
#include "server_store_sql.h"

using namespace qvs_sql;

namespace qvs_sql {

// Codes are kept as hashes only; an address is verified for one account at most.
const char *const QVS_SCHEMA_V10_EMAIL =
    "CREATE TABLE emails ("
    " user_id BLOB PRIMARY KEY,"
    " address TEXT UNIQUE,"
    " pending TEXT,"
    " code BLOB,"
    " code_until INTEGER NOT NULL DEFAULT 0,"
    " tries INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE resets ("
    " user_id BLOB PRIMARY KEY,"
    " code BLOB NOT NULL,"
    " usable_ms INTEGER NOT NULL,"
    " until_ms INTEGER NOT NULL,"
    " tries INTEGER NOT NULL DEFAULT 0,"
    " redeemed BLOB);"
    "CREATE TABLE mails ("
    " user_id BLOB NOT NULL,"
    " at_ms INTEGER NOT NULL);"
    "CREATE INDEX mails_user ON mails(user_id, at_ms);";

}  // namespace qvs_sql

namespace {

// A NULL column gives an empty string, so NULL and empty read the same; the length comes from the
// column, not from a terminator.
std::string text_col(stmt &q, int i) {
    const unsigned char *t = sqlite3_column_text(q.s, i);
    return t ? std::string(reinterpret_cast<const char *>(t), static_cast<size_t>(sqlite3_column_bytes(q.s, i))) : std::string();
}

// Empty strings are stored as NULL; a SQLite UNIQUE column allows many NULLs, so accounts without
// an address never clash on address.
bool text_or_null(stmt &q, int i, const std::string &t) { return t.empty() ? q.null(i) : q.text(i, t); }

}  // namespace

// Returns 1 with *out filled, 0 when the account has no row (*out left at its defaults), and -1 on
// error.
int qvs_email_get(qvs_store *st, const uint8_t user_id[16], qvs_email *out) {
    if (!st || !user_id || !out) return -1;
    *out = qvs_email{};
    stmt q(st, "SELECT address, pending, code, code_until, tries FROM emails WHERE user_id = ?1");
    if (!q.s || !q.blob(1, user_id, 16)) return -1;
    const int r = sqlite3_step(q.s);
    if (r == SQLITE_DONE) return 0;
    if (r != SQLITE_ROW) return -1;
    out->address = text_col(q, 0);
    out->pending = text_col(q, 1);
    // has_code takes q.col's result and does not fail the read, unlike the code column in
    // qvs_reset_get.
    out->has_code = q.col(2, out->code, sizeof out->code);
    out->code_until = static_cast<uint64_t>(sqlite3_column_int64(q.s, 3));
    out->tries = static_cast<uint32_t>(sqlite3_column_int64(q.s, 4));
    return 1;
}

// INSERT OR REPLACE writes the whole row, so every field of *e is stored; in SQLite, an address
// already held by another account's row makes REPLACE delete that row.
int qvs_email_put(qvs_store *st, const uint8_t user_id[16], const qvs_email *e) {
    if (!st || !user_id || !e || !begin(st)) return -1;
    // With neither an address nor a pending one, no row is kept, and any code goes with it.
    if (e->address.empty() && e->pending.empty()) {
        stmt d(st, "DELETE FROM emails WHERE user_id = ?1");
        return d.s && d.blob(1, user_id, 16) && d.done() ? 0 : -1;
    }
    stmt q(st, "INSERT OR REPLACE INTO emails (user_id, address, pending, code, code_until, tries) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    return q.s && q.blob(1, user_id, 16) && text_or_null(q, 2, e->address) && text_or_null(q, 3, e->pending) &&
                   (e->has_code ? q.blob(4, e->code, sizeof e->code) : q.null(4)) && q.i64(5, clamp64(e->code_until)) &&
                   q.i64(6, e->tries) && q.done()
               ? 0
               : -1;
}

// Because put stores no address as NULL, an empty address never finds an owner and gives 0.
int qvs_email_owner(qvs_store *st, const std::string &address, uint8_t user_id[16]) {
    if (!st || !user_id) return -1;
    stmt q(st, "SELECT user_id FROM emails WHERE address = ?1");
    if (!q.s || !q.text(1, address)) return -1;
    const int r = sqlite3_step(q.s);
    if (r == SQLITE_DONE) return 0;
    return r == SQLITE_ROW && q.col(0, user_id, 16) ? 1 : -1;
}

// Same 1/0/-1 results as qvs_email_get; the code must read, while redeemed only records whether
// column 4 read.
int qvs_reset_get(qvs_store *st, const uint8_t user_id[16], qvs_reset *out) {
    if (!st || !user_id || !out) return -1;
    *out = qvs_reset{};
    stmt q(st, "SELECT code, usable_ms, until_ms, tries, redeemed FROM resets WHERE user_id = ?1");
    if (!q.s || !q.blob(1, user_id, 16)) return -1;
    const int r = sqlite3_step(q.s);
    if (r == SQLITE_DONE) return 0;
    if (r != SQLITE_ROW || !q.col(0, out->code, sizeof out->code)) return -1;
    out->usable_ms = static_cast<uint64_t>(sqlite3_column_int64(q.s, 1));
    out->until_ms = static_cast<uint64_t>(sqlite3_column_int64(q.s, 2));
    out->tries = static_cast<uint32_t>(sqlite3_column_int64(q.s, 3));
    out->redeemed = q.col(4, out->redeemed_hash, sizeof out->redeemed_hash);
    return 1;
}

// user_id is the key, so an account holds at most one reset, and a put replaces the whole earlier
// one.
int qvs_reset_put(qvs_store *st, const uint8_t user_id[16], const qvs_reset *r) {
    if (!st || !user_id || !r || !begin(st)) return -1;
    stmt q(st, "INSERT OR REPLACE INTO resets (user_id, code, usable_ms, until_ms, tries, redeemed) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    return q.s && q.blob(1, user_id, 16) && q.blob(2, r->code, sizeof r->code) && q.i64(3, clamp64(r->usable_ms)) &&
                   q.i64(4, clamp64(r->until_ms)) && q.i64(5, r->tries) &&
                   (r->redeemed ? q.blob(6, r->redeemed_hash, sizeof r->redeemed_hash) : q.null(6)) && q.done()
               ? 0
               : -1;
}

// sqlite3_changes counts the rows of this delete, so this gives 0 when a reset was removed and 1
// when there was none.
int qvs_reset_drop(qvs_store *st, const uint8_t user_id[16]) {
    if (!st || !user_id || !begin(st)) return -1;
    stmt q(st, "DELETE FROM resets WHERE user_id = ?1");
    if (!q.s || !q.blob(1, user_id, 16) || !q.done()) return -1;
    return sqlite3_changes(st->db) ? 0 : 1;
}

// Both statements are prepared first; the old marks are pruned and then now_ms is added. With
// now_ms = window + 500, marks before 500 go; if now_ms is within the window, keep is 0.
int qvs_mail_note(qvs_store *st, const uint8_t user_id[16], uint64_t now_ms) {
    if (!st || !user_id || !begin(st)) return -1;
    stmt old(st, "DELETE FROM mails WHERE user_id = ?1 AND at_ms < ?2");
    stmt q(st, "INSERT INTO mails (user_id, at_ms) VALUES (?1, ?2)");
    const int64_t keep = clamp64(now_ms > QVS_MAIL_WINDOW_MS ? now_ms - QVS_MAIL_WINDOW_MS : 0);
    return old.s && old.blob(1, user_id, 16) && old.i64(2, keep) && old.done() && q.s && q.blob(1, user_id, 16) &&
                   q.i64(2, clamp64(now_ms)) && q.done()
               ? 0
               : -1;
}

// The bound is inclusive: a mail at exactly since_ms is counted.
int qvs_mail_since(qvs_store *st, const uint8_t user_id[16], uint64_t since_ms, uint64_t *out) {
    if (!st || !user_id || !out) return -1;
    stmt q(st, "SELECT count(*) FROM mails WHERE user_id = ?1 AND at_ms >= ?2");
    if (!q.s || !q.blob(1, user_id, 16) || !q.i64(2, clamp64(since_ms)) || sqlite3_step(q.s) != SQLITE_ROW) return -1;
    *out = static_cast<uint64_t>(sqlite3_column_int64(q.s, 0));
    return 0;
}

// Revokes every old device, rewrites the identity and credentials, clears rk_escrow, drops any
// reset row, and adds dev as the one new device, all in one atomically call.
int qvs_account_reset(qvs_store *st, const qvs_account *acct, const qvs_device *dev) {
    if (!st || !acct || !dev) return -1;
    st->accounts_changed = true;
    return atomically(st, "account_reset", [&] {
        std::vector<qvs_device> old;
        if (qvs_account_devices(st, acct->user_id, &old) != 0) return -1;
        // Only a negative result from qvs_device_revoke is a failure.
        for (const qvs_device &d : old)
            if (qvs_device_revoke(st, acct->user_id, &d) < 0) return -1;
        // An update that matches no account still completes without error.
        stmt q(st, "UPDATE accounts SET identity_pub = ?2, auth_salt = ?3, auth_hash = ?4, pw_escrow = ?5, rk_escrow = NULL"
                   " WHERE user_id = ?1");
        if (!q.s || !q.blob(1, acct->user_id, 16) || !q.blob(2, acct->identity_pub, 32) || !q.blob(3, acct->auth_salt, QVS_SALT_LEN) ||
            !q.blob(4, acct->auth_hash, 32) || !q.blob(5, acct->pw_escrow, QVS_ESCROW_LEN) || !q.done())
            return -1;
        stmt r(st, "DELETE FROM resets WHERE user_id = ?1");
        if (!r.s || !r.blob(1, acct->user_id, 16) || !r.done()) return -1;
        // Only 0 from qvs_device_add counts as success; any other value, positive included, fails
        // the reset.
        return qvs_device_add(st, acct->user_id, dev) == 0 ? 0 : -1;
    });
}
