// The store's communities ("instances"): members with roles, bans,
// categories, where each channel sits, invites kept by the hash of their
// code, channel listings for the directory, join requests, pictures, members
// taken out of an instance's channels, and deletion by retention. Its tables
// are made at open when missing, beside the versioned schema, so that they
// need no step of their own in it.
#include "server_store_sql.h"

using namespace qvs_sql;

namespace {

// Every statement uses IF NOT EXISTS, so running the script at each open leaves existing tables
// and rows untouched. Invites are keyed by a 32-byte token, settings by conversation and a numeric
// what, and a channel's placement by its conversation id alone.
constexpr const char *INST_SCHEMA =
    "CREATE TABLE IF NOT EXISTS instances (id BLOB PRIMARY KEY, name TEXT NOT NULL, created_ms INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS inst_members (inst BLOB NOT NULL, user_id BLOB NOT NULL, role INTEGER NOT NULL,"
    " PRIMARY KEY (inst, user_id));"
    "CREATE INDEX IF NOT EXISTS inst_members_user ON inst_members(user_id);"
    "CREATE TABLE IF NOT EXISTS inst_bans (inst BLOB NOT NULL, user_id BLOB NOT NULL, PRIMARY KEY (inst, user_id));"
    "CREATE TABLE IF NOT EXISTS inst_categories (inst BLOB NOT NULL, idx INTEGER NOT NULL, name TEXT NOT NULL,"
    " PRIMARY KEY (inst, idx));"
    "CREATE TABLE IF NOT EXISTS inst_channels (conv_id BLOB PRIMARY KEY, category INTEGER NOT NULL, position INTEGER NOT NULL,"
    " flags INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS inst_invites (token BLOB PRIMARY KEY, inst BLOB NOT NULL, expiry_ms INTEGER NOT NULL,"
    " max_uses INTEGER NOT NULL, uses INTEGER NOT NULL, creator BLOB NOT NULL, revoked INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS channel_listings (conv_id BLOB PRIMARY KEY, name TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS join_requests (conv_id BLOB NOT NULL, user_id BLOB NOT NULL, at_ms INTEGER NOT NULL,"
    " PRIMARY KEY (conv_id, user_id));"
    "CREATE TABLE IF NOT EXISTS conv_settings (conv_id BLOB NOT NULL, what INTEGER NOT NULL, value INTEGER NOT NULL,"
    " PRIMARY KEY (conv_id, what));"
    "CREATE TABLE IF NOT EXISTS inst_avatars (inst BLOB PRIMARY KEY, image BLOB NOT NULL, digest BLOB NOT NULL);";

// Rows of 16-byte ids from column 0.
int ids_of(stmt &q, std::vector<std::array<uint8_t, 16>> *out) {
    // Appends without clearing out; a row whose column 0 is not exactly 16 bytes is skipped, and
    // -1 means stepping stopped on an error rather than at the end.
    int r;
    while ((r = sqlite3_step(q.s)) == SQLITE_ROW) {
        std::array<uint8_t, 16> id{};
        if (q.col(0, id.data(), 16)) out->push_back(id);
    }
    return r == SQLITE_DONE ? 0 : -1;
}

// Binds a as ?1 and b as ?2 and steps to completion; a statement may use the two in either order
// in its text.
bool run2(qvs_store *st, const char *sql, const uint8_t a[16], const uint8_t b[16]) {
    stmt q(st, sql);
    return q.s && q.blob(1, a, 16) && q.blob(2, b, 16) && q.done();
}

// Copies by byte count rather than up to a terminator; a NULL column becomes an empty string.
std::string text_col(stmt &q, int i) {
    const unsigned char *t = sqlite3_column_text(q.s, i);
    return t ? std::string(reinterpret_cast<const char *>(t), static_cast<size_t>(sqlite3_column_bytes(q.s, i))) : std::string();
}

}  // namespace

bool qvs_sql::qvs_inst_schema(sqlite3 *db) { return exec(db, INST_SCHEMA); }

// INSERT OR IGNORE makes a create under a taken id return 1 and leave that instance and its
// members as they are; only a new instance gets the owner added with role 1.
int qvs_inst_create(qvs_store *st, const uint8_t inst[16], const uint8_t owner[16], const std::string &name, uint64_t now_ms) {
    return atomically(st, "inst_create", [&] {
        stmt q(st, "INSERT OR IGNORE INTO instances (id, name, created_ms) VALUES (?1, ?2, ?3)");
        if (!q.s || !q.blob(1, inst, 16) || !q.text(2, name) || !q.i64(3, clamp64(now_ms)) || !q.done()) return -1;
        if (sqlite3_changes(st->db) != 1) return 1;
        return qvs_inst_member_set(st, inst, owner, 1);
    });
}

int qvs_inst_name(qvs_store *st, const uint8_t inst[16], std::string *name) {
    stmt q(st, "SELECT name FROM instances WHERE id = ?1");
    if (!q.s || !q.blob(1, inst, 16)) return -1;
    const int r = sqlite3_step(q.s);
    // 0 means no instance with this id; *name is written only on 1.
    if (r == SQLITE_DONE) return 0;
    if (r != SQLITE_ROW) return -1;
    *name = text_col(q, 0);
    return 1;
}

int qvs_inst_role(qvs_store *st, const uint8_t inst[16], const uint8_t user[16]) {
    stmt q(st, "SELECT role FROM inst_members WHERE inst = ?1 AND user_id = ?2");
    if (!q.s || !q.blob(1, inst, 16) || !q.blob(2, user, 16)) return -1;
    const int r = sqlite3_step(q.s);
    // A missing row gives QVS_INST_NOT_MEMBER, kept apart from -1 for failure.
    if (r == SQLITE_DONE) return QVS_INST_NOT_MEMBER;
    return r == SQLITE_ROW ? sqlite3_column_int(q.s, 0) : -1;
}

// An upsert: an existing member's role changes in place, so its rowid, and its place in
// qvs_inst_members, stays. It opens no transaction of its own.
int qvs_inst_member_set(qvs_store *st, const uint8_t inst[16], const uint8_t user[16], uint8_t role) {
    stmt q(st, "INSERT INTO inst_members (inst, user_id, role) VALUES (?1, ?2, ?3)"
               " ON CONFLICT (inst, user_id) DO UPDATE SET role = excluded.role");
    return q.s && q.blob(1, inst, 16) && q.blob(2, user, 16) && q.i64(3, role) && q.done() ? 0 : -1;
}

// Returns 1 when the user was not a member. After a removal, a member may get role 1 when none
// holds it, reported through heir, and the instance's leftovers go when no member is left.
int qvs_inst_member_drop(qvs_store *st, const uint8_t inst[16], const uint8_t user[16], std::vector<uint8_t> *heir) {
    if (heir) heir->clear();
    const int r = atomically(st, "inst_member_drop", [&] {
        if (!run2(st, "DELETE FROM inst_members WHERE inst = ?1 AND user_id = ?2", inst, user)) return -1;
        if (sqlite3_changes(st->db) != 1) return 1;
        return inst_hand_on(st, inst, heir) && inst_forget_if_empty(st, inst) ? 0 : -1;
    });
    if (r != 0 && heir) heir->clear();  // taken back
    return r;
}

int qvs_inst_members(qvs_store *st, const uint8_t inst[16], std::vector<qvs_inst_member> *out) {
    // rowid order lists members as they were first added.
    stmt q(st, "SELECT user_id, role FROM inst_members WHERE inst = ?1 ORDER BY rowid");
    if (!q.s || !q.blob(1, inst, 16)) return -1;
    int r;
    while ((r = sqlite3_step(q.s)) == SQLITE_ROW) {
        qvs_inst_member m{};
        if (q.col(0, m.user_id, 16)) {
            m.role = static_cast<uint8_t>(sqlite3_column_int(q.s, 1));
            out->push_back(m);
        }
    }
    return r == SQLITE_DONE ? 0 : -1;
}

int qvs_inst_of_user(qvs_store *st, const uint8_t user[16], std::vector<std::array<uint8_t, 16>> *out) {
    stmt q(st, "SELECT inst FROM inst_members WHERE user_id = ?1 ORDER BY rowid");
    return q.s && q.blob(1, user, 16) ? ids_of(q, out) : -1;
}

int qvs_inst_ban(qvs_store *st, const uint8_t inst[16], const uint8_t user[16], bool on) {
    // Banning twice or lifting an absent ban both return 0; a ban leaves the membership in place.
    return run2(st, on ? "INSERT OR IGNORE INTO inst_bans (inst, user_id) VALUES (?1, ?2)" : "DELETE FROM inst_bans WHERE inst = ?1 AND user_id = ?2",
                inst, user)
               ? 0
               : -1;
}

int qvs_inst_banned(qvs_store *st, const uint8_t inst[16], const uint8_t user[16]) {
    stmt q(st, "SELECT 1 FROM inst_bans WHERE inst = ?1 AND user_id = ?2");
    if (!q.s || !q.blob(1, inst, 16) || !q.blob(2, user, 16)) return -1;
    const int r = sqlite3_step(q.s);
    return r == SQLITE_ROW ? 1 : r == SQLITE_DONE ? 0 : -1;
}

int qvs_inst_bans(qvs_store *st, const uint8_t inst[16], std::vector<std::array<uint8_t, 16>> *out) {
    stmt q(st, "SELECT user_id FROM inst_bans WHERE inst = ?1 ORDER BY rowid");
    return q.s && q.blob(1, inst, 16) ? ids_of(q, out) : -1;
}

// Replaces the whole set: the delete removes categories missing from cats, and with INSERT OR
// REPLACE a repeated index keeps the last name, e.g. (0, "a") then (0, "b") leaves "b".
int qvs_inst_set_categories(qvs_store *st, const uint8_t inst[16], const std::vector<std::pair<uint8_t, std::string>> &cats) {
    return atomically(st, "inst_categories", [&] {
        stmt del(st, "DELETE FROM inst_categories WHERE inst = ?1");
        if (!del.s || !del.blob(1, inst, 16) || !del.done()) return -1;
        for (const auto &[idx, name] : cats) {
            stmt q(st, "INSERT OR REPLACE INTO inst_categories (inst, idx, name) VALUES (?1, ?2, ?3)");
            if (!q.s || !q.blob(1, inst, 16) || !q.i64(2, idx) || !q.text(3, name) || !q.done()) return -1;
        }
        return 0;
    });
}

int qvs_inst_categories(qvs_store *st, const uint8_t inst[16], std::vector<std::pair<uint8_t, std::string>> *out) {
    stmt q(st, "SELECT idx, name FROM inst_categories WHERE inst = ?1 ORDER BY idx");
    if (!q.s || !q.blob(1, inst, 16)) return -1;
    int r;
    while ((r = sqlite3_step(q.s)) == SQLITE_ROW) out->emplace_back(static_cast<uint8_t>(sqlite3_column_int(q.s, 0)), text_col(q, 1));
    return r == SQLITE_DONE ? 0 : -1;
}

int qvs_inst_channels(qvs_store *st, const uint8_t inst[16], std::vector<qvs_inst_channel> *out) {
    // Every conversation tied to the instance is listed, placed or not; one without an
    // inst_channels row comes back as category 255, position 0, flags 0. Members are counted from
    // conv_members at read time.
    stmt q(st, "SELECT c.conv_id, COALESCE(p.category, 255), COALESCE(p.position, 0), COALESCE(p.flags, 0),"
               " (SELECT count(*) FROM conv_members m WHERE m.conv_id = c.conv_id)"
               " FROM convs c LEFT JOIN inst_channels p ON p.conv_id = c.conv_id WHERE c.instance_id = ?1 ORDER BY c.rowid");
    if (!q.s || !q.blob(1, inst, 16)) return -1;
    int r;
    while ((r = sqlite3_step(q.s)) == SQLITE_ROW) {
        qvs_inst_channel ch{};
        // A row whose id is not 16 bytes is skipped rather than failing the listing.
        if (!q.col(0, ch.conv_id, 16)) continue;
        ch.category = static_cast<uint8_t>(sqlite3_column_int(q.s, 1));
        ch.position = static_cast<uint8_t>(sqlite3_column_int(q.s, 2));
        ch.flags = static_cast<uint8_t>(sqlite3_column_int(q.s, 3));
        ch.members = static_cast<uint32_t>(sqlite3_column_int64(q.s, 4));
        out->push_back(ch);
    }
    return r == SQLITE_DONE ? 0 : -1;
}

int qvs_inst_channel_place(qvs_store *st, const uint8_t conv[16], uint8_t category, uint8_t position, uint8_t flags) {
    // Replaces any earlier placement in full, so every field must be given each time.
    stmt q(st, "INSERT OR REPLACE INTO inst_channels (conv_id, category, position, flags) VALUES (?1, ?2, ?3, ?4)");
    return q.s && q.blob(1, conv, 16) && q.i64(2, category) && q.i64(3, position) && q.i64(4, flags) && q.done() ? 0 : -1;
}

int qvs_invite_put(qvs_store *st, const qvs_invite &inv) {
    // uses starts at 0 and revoked takes its default 0; a token already stored breaks the primary
    // key and gives -1.
    stmt q(st, "INSERT INTO inst_invites (token, inst, expiry_ms, max_uses, uses, creator) VALUES (?1, ?2, ?3, ?4, 0, ?5)");
    return q.s && q.blob(1, inv.token, 32) && q.blob(2, inv.inst, 16) && q.i64(3, clamp64(inv.expiry_ms)) && q.i64(4, inv.max_uses) &&
                   q.blob(5, inv.creator, 16) && q.done()
               ? 0
               : -1;
}

namespace {
// Reads by position, relying on the column order token, inst, expiry_ms, max_uses, uses, creator,
// revoked shared by both SELECTs below; false when a blob column is not its full size.
bool invite_row(stmt &q, qvs_invite *inv) {
    if (!q.col(0, inv->token, 32) || !q.col(1, inv->inst, 16) || !q.col(5, inv->creator, 16)) return false;
    inv->expiry_ms = static_cast<uint64_t>(sqlite3_column_int64(q.s, 2));
    inv->max_uses = static_cast<uint32_t>(sqlite3_column_int64(q.s, 3));
    inv->uses = static_cast<uint32_t>(sqlite3_column_int64(q.s, 4));
    inv->revoked = sqlite3_column_int(q.s, 6);
    return true;
}
}  // namespace

// Returns the row as stored, expired or used-up invites included, since nothing here compares
// times or uses: 0 unknown token, 1 found, -1 failure or malformed row.
int qvs_invite_find(qvs_store *st, const uint8_t token[32], qvs_invite *inv) {
    stmt q(st, "SELECT token, inst, expiry_ms, max_uses, uses, creator, revoked FROM inst_invites WHERE token = ?1");
    if (!q.s || !q.blob(1, token, 32)) return -1;
    const int r = sqlite3_step(q.s);
    if (r == SQLITE_DONE) return 0;
    return r == SQLITE_ROW && invite_row(q, inv) ? 1 : -1;
}

// Expired and used-up invites go first: nothing can be done with them, and
// kept they would hold places in the list and the bound of live ones.
int qvs_invite_list(qvs_store *st, const uint8_t inst[16], uint64_t now_ms, std::vector<qvs_invite> *out) {
    // An expiry_ms or max_uses of 0 is no limit: with max_uses 5 an invite is removed once uses
    // reaches 5, with max_uses 0 it stays however often used. Remaining invites come in reverse
    // rowid order, newest first.
    stmt gone(st, "DELETE FROM inst_invites WHERE inst = ?1 AND (revoked != 0 OR (expiry_ms != 0 AND expiry_ms <= ?2)"
                  " OR (max_uses != 0 AND uses >= max_uses))");
    if (!gone.s || !gone.blob(1, inst, 16) || !gone.i64(2, clamp64(now_ms)) || !gone.done()) return -1;
    stmt q(st, "SELECT token, inst, expiry_ms, max_uses, uses, creator, revoked FROM inst_invites WHERE inst = ?1 ORDER BY rowid DESC");
    if (!q.s || !q.blob(1, inst, 16)) return -1;
    int r;
    while ((r = sqlite3_step(q.s)) == SQLITE_ROW) {
        qvs_invite inv{};
        if (invite_row(q, &inv)) out->push_back(inv);
    }
    return r == SQLITE_DONE ? 0 : -1;
}

int qvs_invite_use(qvs_store *st, const uint8_t token[32]) {
    // Adds one use without checking expiry or max_uses; uses past the bound are only pruned by
    // qvs_invite_list. An unknown token gives -1.
    stmt q(st, "UPDATE inst_invites SET uses = uses + 1 WHERE token = ?1");
    return q.s && q.blob(1, token, 32) && q.done() && sqlite3_changes(st->db) == 1 ? 0 : -1;
}

int qvs_invite_revoke(qvs_store *st, const uint8_t inst[16], const uint8_t token[32]) {
    // The row is deleted rather than marked; the inst condition means another instance's token
    // gives 1, as an unknown one does.
    stmt q(st, "DELETE FROM inst_invites WHERE token = ?1 AND inst = ?2 AND revoked = 0");
    if (!q.s || !q.blob(1, token, 32) || !q.blob(2, inst, 16) || !q.done()) return -1;
    return sqlite3_changes(st->db) == 1 ? 0 : 1;
}

int qvs_listing_set(qvs_store *st, const uint8_t conv[16], const std::string &name) {
    // An empty name removes the listing instead of storing a blank one.
    stmt q(st, name.empty() ? "DELETE FROM channel_listings WHERE conv_id = ?1"
                            : "INSERT OR REPLACE INTO channel_listings (conv_id, name) VALUES (?1, ?2)");
    return q.s && q.blob(1, conv, 16) && (name.empty() || q.text(2, name)) && q.done() ? 0 : -1;
}

int qvs_listings(qvs_store *st, size_t max, std::vector<qvs_listing> *out) {
    // Most members first, ties broken by conversation id so the order is stable; max 0 gives an
    // empty list.
    stmt q(st, "SELECT l.conv_id, l.name, (SELECT count(*) FROM conv_members m WHERE m.conv_id = l.conv_id) AS n"
               " FROM channel_listings l ORDER BY n DESC, l.conv_id LIMIT ?1");
    if (!q.s || !q.i64(1, static_cast<int64_t>(max))) return -1;
    int r;
    while ((r = sqlite3_step(q.s)) == SQLITE_ROW) {
        qvs_listing l{};
        if (!q.col(0, l.conv_id, 16)) continue;
        l.name = text_col(q, 1);
        l.members = static_cast<uint32_t>(sqlite3_column_int64(q.s, 2));
        out->push_back(l);
    }
    return r == SQLITE_DONE ? 0 : -1;
}

int qvs_join_request_put(qvs_store *st, const uint8_t conv[16], const uint8_t user[16], uint64_t now_ms) {
    // INSERT OR IGNORE keeps the first request's at_ms, so asking again returns 1 and does not
    // move the user back in the queue.
    stmt q(st, "INSERT OR IGNORE INTO join_requests (conv_id, user_id, at_ms) VALUES (?1, ?2, ?3)");
    if (!q.s || !q.blob(1, conv, 16) || !q.blob(2, user, 16) || !q.i64(3, clamp64(now_ms)) || !q.done()) return -1;
    return sqlite3_changes(st->db) == 1 ? 0 : 1;
}

int qvs_join_requests(qvs_store *st, const uint8_t conv[16], size_t max, std::vector<std::array<uint8_t, 16>> *out) {
    // Oldest request first, rowid breaking ties within one millisecond.
    stmt q(st, "SELECT user_id FROM join_requests WHERE conv_id = ?1 ORDER BY at_ms, rowid LIMIT ?2");
    return q.s && q.blob(1, conv, 16) && q.i64(2, static_cast<int64_t>(max)) ? ids_of(q, out) : -1;
}

int qvs_join_request_drop(qvs_store *st, const uint8_t conv[16], const uint8_t user[16]) {
    if (!run2(st, "DELETE FROM join_requests WHERE conv_id = ?1 AND user_id = ?2", conv, user)) return -1;
    return sqlite3_changes(st->db) == 1 ? 0 : 1;
}

int qvs_setting_get(qvs_store *st, const uint8_t conv[16], int what, uint32_t *value) {
    *value = 0;
    stmt q(st, "SELECT value FROM conv_settings WHERE conv_id = ?1 AND what = ?2");
    if (!q.s || !q.blob(1, conv, 16) || !q.i64(2, what)) return -1;
    const int r = sqlite3_step(q.s);
    if (r == SQLITE_ROW) *value = static_cast<uint32_t>(sqlite3_column_int64(q.s, 0));
    return r == SQLITE_ROW || r == SQLITE_DONE ? 0 : -1;
}

int qvs_setting_set(qvs_store *st, const uint8_t conv[16], int what, uint32_t value) {
    stmt q(st, "INSERT OR REPLACE INTO conv_settings (conv_id, what, value) VALUES (?1, ?2, ?3)");
    return q.s && q.blob(1, conv, 16) && q.i64(2, what) && q.i64(3, value) && q.done() ? 0 : -1;
}

/* ---- instance avatars ---- */

int qvs_inst_avatar_set(qvs_store *st, const uint8_t inst[16], const uint8_t *img, size_t n, const uint8_t digest[QVS_INST_AVATAR_DIGEST]) {
    // A null img means delete; otherwise digest is required and n must lie in
    // 1..QVS_INST_AVATAR_MAX. begin(st) is evaluated before any bind, and its failure gives -1
    // without running the statement.
    if (!st || !inst || (img && (!digest || n == 0 || n > QVS_INST_AVATAR_MAX))) return -1;
    stmt q(st, img ? "INSERT OR REPLACE INTO inst_avatars (inst, image, digest) VALUES (?1, ?2, ?3)" : "DELETE FROM inst_avatars WHERE inst = ?1");
    return begin(st) && q.s && q.blob(1, inst, 16) && (!img || (q.blob(2, img, n) && q.blob(3, digest, QVS_INST_AVATAR_DIGEST))) && q.done()
               ? 0
               : -1;
}

int qvs_inst_avatar_get(qvs_store *st, const uint8_t inst[16], uint8_t digest[QVS_INST_AVATAR_DIGEST], std::vector<uint8_t> *img) {
    // Only the digest is fetched when no image is wanted; 0 means the instance has no picture.
    stmt q(st, img ? "SELECT digest, image FROM inst_avatars WHERE inst = ?1" : "SELECT digest FROM inst_avatars WHERE inst = ?1");
    if (!q.s || !q.blob(1, inst, 16)) return -1;
    const int r = sqlite3_step(q.s);
    if (r == SQLITE_DONE) return 0;
    if (r != SQLITE_ROW || !q.col(0, digest, QVS_INST_AVATAR_DIGEST)) return -1;
    if (img) {
        const auto *p = static_cast<const uint8_t *>(sqlite3_column_blob(q.s, 1));
        img->assign(p, p + sqlite3_column_bytes(q.s, 1));
    }
    return 1;
}

/* ---- members taken out of an instance's channels ---- */

int qvs_inst_channels_leave(qvs_store *st, const uint8_t inst[16], const uint8_t user[16], std::vector<std::array<uint8_t, 16>> *left) {
    // Finds the user's memberships among the instance's conversations, oldest conversation first;
    // for each it removes the membership, device keys and key requests, calls drop_user_copies,
    // then fills in an admin if needed. left reports those conversations.
    if (!st || !inst || !user || !left) return -1;
    return atomically(st, "inst_channels_leave", [&] {
        left->clear();
        stmt q(st, "SELECT m.conv_id FROM conv_members m JOIN convs c ON c.conv_id = m.conv_id WHERE c.instance_id = ?1 AND m.user_id = ?2"
                   " ORDER BY c.rowid");
        if (!q.s || !q.blob(1, inst, 16) || !q.blob(2, user, 16) || ids_of(q, left) != 0) return -1;
        static const char *const gone[] = {
            "DELETE FROM conv_members WHERE conv_id = ?1 AND user_id = ?2",
            "DELETE FROM conv_device_keys WHERE conv_id = ?1 AND user_id = ?2",
            "DELETE FROM key_requests WHERE conv_id = ?1 AND user_id = ?2",
        };
        for (const auto &conv : *left) {
            for (const char *sql : gone)
                if (!run2(st, sql, conv.data(), user)) return -1;
            if (drop_user_copies(st, conv.data(), user) != 0) return -1;
            // a channel left without an admin or moderator gets its first member as admin, as a rekey does
            stmt lead(st, "UPDATE conv_members SET role = 1 WHERE conv_id = ?1 AND seq = (SELECT min(seq) FROM conv_members WHERE conv_id = ?1)"
                          " AND NOT EXISTS (SELECT 1 FROM conv_members WHERE conv_id = ?1 AND role IN (1, 2))");
            // ?1 appears three times and is bound once: with members at seq 3, 7 and 9 all of role
            // 0, seq 3 becomes role 1; if any holds role 1 or 2, nothing changes.
            if (!lead.s || !lead.blob(1, conv.data(), 16) || !lead.done()) return -1;
        }
        // and asks to join none of them any more
        return qvs_inst_requests_drop(st, inst, user);
    });
}

int qvs_inst_requests_drop(qvs_store *st, const uint8_t inst[16], const uint8_t user[16]) {
    if (!st || !inst || !user) return -1;
    // run2 binds inst as ?1 and user as ?2, matching the text.
    return run2(st, "DELETE FROM join_requests WHERE user_id = ?2 AND conv_id IN (SELECT conv_id FROM convs WHERE instance_id = ?1)", inst, user)
               ? 0
               : -1;
}

/* ---- what a deleted conversation or account leaves ---- */

// Only members see an instance's picture, categories and invites, and only
// its admins change them: with no member left they are nobody's, and kept
// they would let one account, in few instances at a time, have the server
// keep a picture for every instance it ever made. The instance itself goes
// once no channel names it either; while one does, its row and bans stay,
// so that nobody makes it again under its id and takes the channel over.
bool qvs_sql::inst_forget_if_empty(qvs_store *st, const uint8_t inst[16]) {
    // With members left it returns true, or false if the check failed, and removes nothing.
    // Otherwise picture, categories and invites go at once, and bans and the instance row only
    // when no conversation names it; e.g. the last member leaving while a conversation still has
    // this instance_id leaves row and bans in place.
    const int members = row_exists(st, "SELECT 1 FROM inst_members WHERE inst = ?1", inst);
    if (members != 0) return members == 1;
    static const char *const unseen[] = {
        "DELETE FROM inst_avatars WHERE inst = ?1", "DELETE FROM inst_categories WHERE inst = ?1",
        "DELETE FROM inst_invites WHERE inst = ?1",
    };
    static const char *const whole[] = {"DELETE FROM inst_bans WHERE inst = ?1", "DELETE FROM instances WHERE id = ?1"};
    // Generic lambda so it takes both arrays whatever their lengths; stops at the first failure.
    auto run_all = [&](const auto &sqls) {
        for (const char *sql : sqls) {
            stmt q(st, sql);
            if (!q.s || !q.blob(1, inst, 16) || !q.done()) return false;
        }
        return true;
    };
    if (!run_all(unseen)) return false;
    const int named = row_exists(st, "SELECT 1 FROM convs WHERE instance_id = ?1", inst);
    return named == 1 || (named == 0 && run_all(whole));
}

// Its pictures, categories and invites would be nobody's, and so would its
// members' roles and bans; a moderator was trusted with the instance
// before any plain member was.
bool qvs_sql::inst_hand_on(qvs_store *st, const uint8_t inst[16], std::vector<uint8_t> *heir) {
    std::vector<std::array<uint8_t, 16>> next;
    {
        // Yields a row only when no member holds role 1; it then prefers a role 2 member, else the
        // earliest added. Example: A role 0 added first, B role 2 later gives B; with only A it
        // gives A.
        stmt q(st, "SELECT user_id FROM inst_members WHERE inst = ?1 AND NOT EXISTS (SELECT 1 FROM inst_members WHERE inst = ?1 AND role = 1)"
                   " ORDER BY role = 2 DESC, rowid LIMIT 1");
        if (!q.s || !q.blob(1, inst, 16) || ids_of(q, &next) != 0) return false;
    }
    // No candidate, because role 1 is held or no member remains, is success with heir untouched.
    if (next.empty()) return true;
    if (!run2(st, "UPDATE inst_members SET role = 1 WHERE inst = ?1 AND user_id = ?2", inst, next[0].data())) return false;
    if (heir) heir->assign(next[0].begin(), next[0].end());
    return true;
}

bool qvs_sql::inst_forget_conv(qvs_store *st, const uint8_t conv_id[16], const uint8_t *inst) {
    static const char *const gone[] = {
        "DELETE FROM channel_listings WHERE conv_id = ?1", "DELETE FROM inst_channels WHERE conv_id = ?1",
        "DELETE FROM join_requests WHERE conv_id = ?1",    "DELETE FROM conv_settings WHERE conv_id = ?1",
    };
    for (const char *sql : gone) {
        stmt q(st, sql);
        if (!q.s || !q.blob(1, conv_id, 16) || !q.done()) return false;
    }
    return !inst || inst_forget_if_empty(st, inst);
}

// Removes an account's memberships, bans and join requests across all instances, then tidies each
// instance it was in; no heir is asked for.
bool qvs_sql::inst_forget_user(qvs_store *st, const uint8_t user_id[16]) {
    std::vector<std::array<uint8_t, 16>> led, in;
    {
        // Both lists are read before the deletes, since afterwards no row shows which instances
        // the user was in or held role 1 in.
        stmt q(st, "SELECT inst FROM inst_members WHERE user_id = ?1 AND role = 1");
        if (!q.s || !q.blob(1, user_id, 16) || ids_of(q, &led) != 0) return false;
        stmt all(st, "SELECT inst FROM inst_members WHERE user_id = ?1");
        if (!all.s || !all.blob(1, user_id, 16) || ids_of(all, &in) != 0) return false;
    }
    static const char *const gone[] = {
        "DELETE FROM inst_members WHERE user_id = ?1", "DELETE FROM inst_bans WHERE user_id = ?1",
        "DELETE FROM join_requests WHERE user_id = ?1",
    };
    for (const char *sql : gone) {
        stmt q(st, sql);
        if (!q.s || !q.blob(1, user_id, 16) || !q.done()) return false;
    }
    // Handing on runs before the emptiness check, so an instance with other members gets a role 1
    // member and stays, while one the user was alone in finds no heir and is then removed.
    for (const auto &inst : led)
        if (!inst_hand_on(st, inst.data())) return false;
    for (const auto &inst : in)
        if (!inst_forget_if_empty(st, inst.data())) return false;
    return true;
}

/* ---- deletion by retention ---- */

int qvs_retention_page(qvs_store *st, const std::vector<uint8_t> &after, size_t max, std::vector<qvs_retained> *out) {
    // Lists conversations with a retention in force, in id order, at most max at a time; passing
    // the last id returned as after gives the next page.
    if (!st || !out) return -1;
    static const uint8_t server_wide[16] = {};
    uint32_t all = 0;
    // The server-wide value is read as a setting under the id server_wide; with none stored it
    // reads as 0.
    if (qvs_setting_get(st, server_wide, QVS_SETTING_RETENTION, &all) != 0) return -1;
    // a conversation's own value of 0 is "none": the server-wide one holds there
    stmt q(st, "SELECT c.conv_id, COALESCE(NULLIF(s.value, 0), ?2) FROM convs c"
               " LEFT JOIN conv_settings s ON s.conv_id = c.conv_id AND s.what = ?3"
               " WHERE c.conv_id > ?1 AND COALESCE(NULLIF(s.value, 0), ?2) > 0 ORDER BY c.conv_id LIMIT ?4");
    static const uint8_t start = 0;  // a blob of no bytes sorts before every id (a null one would match none)
    // Example: server-wide 30, a conversation with its own 7 gets 7, one with 0 or none gets 30;
    // with server-wide 0 only conversations with their own nonzero value are listed.
    if (!q.s || !q.blob(1, after.empty() ? &start : after.data(), after.size()) || !q.i64(2, all) || !q.i64(3, QVS_SETTING_RETENTION) ||
        !q.i64(4, static_cast<int64_t>(max)))
        return -1;
    int r;
    while ((r = sqlite3_step(q.s)) == SQLITE_ROW) {
        qvs_retained e{};
        if (!q.col(0, e.conv.data(), 16)) continue;
        // Holds the effective value as stored; nothing is converted here.
        e.days = static_cast<uint32_t>(sqlite3_column_int64(q.s, 1));
        out->push_back(e);
    }
    return r == SQLITE_DONE ? 0 : -1;
}

// Deletes history strictly older than before_ms, then waiting envelopes from any sender older than
// it, and adds both counts: 12 history rows and 3 waiting copies give 15. Unlike qvs_conv_purge,
// the waiting copies are counted.
int qvs_retention_drop(qvs_store *st, const uint8_t conv[16], uint64_t before_ms, uint64_t *count) {
    if (!st || !conv || !count) return -1;
    *count = 0;
    return atomically(st, "retention_drop", [&] {
        stmt q(st, "DELETE FROM conv_history WHERE conv_id = ?1 AND at_ms < ?2");
        if (!q.s || !q.blob(1, conv, 16) || !q.i64(2, clamp64(before_ms)) || !q.done()) return -1;
        *count = static_cast<uint64_t>(sqlite3_changes(st->db));
        uint64_t waiting = 0;
        // after = -1 with the strict lower bound takes rows from at_ms 0 on.
        if (drop_copies_taken(st, conv, nullptr, -1, clamp64(before_ms), &waiting) != 0) return -1;
        *count += waiting;
        return 0;
    });
}
