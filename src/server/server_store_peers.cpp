// Who shares a conversation with whom, and whose presence is public, kept in
// memory between the changes that move them (see qvs_peer_index). The member
// rows a statement adds or deletes are noted by SQLite's pre-update hook, which
// sees each row's values (the update hook sees only its row number, and no
// statement may run inside either); the next look-up applies them:
// - a row deleted, (C, U): U and everyone who is, or was, in C may have lost
//   a peer. Their lists are dropped and read again when next asked for. Who
//   was in C and is no longer has a deleted row of its own among the noted.
// - a row added, (C, U), to a conversation with no row deleted: each member
//   of C whose list is kept gains C's members. Lists are only ever added to
//   this way, so a list kept stays exact while strangers keep putting its
//   account into conversations.
#include "server_store_sql.h"

#include <algorithm>
#include <set>

using namespace qvs_sql;

namespace {

using id = qvs_peer_index::id;

// Ids kept in all the lists together (16 MiB of them), and accounts with a
// list (an empty one costs its entry): past either the lists start over.
constexpr size_t QVS_PEER_IDS_MAX = size_t{1} << 20;
constexpr size_t QVS_PEER_ACCOUNTS_MAX = 65536;
// Member rows noted between look-ups: past it they are dropped and so is every list.
constexpr size_t QVS_PEER_CHANGES_MAX = 65536;
// Accounts whose presence switch is kept: past it the kept ones start over.
constexpr size_t QVS_PRESENCE_KEPT_MAX = 65536;

std::string key(const uint8_t *user) { return std::string(reinterpret_cast<const char *>(user), 16); }

// Column `col` of the row a change is about (its old or its new values) as a 16-byte id.
bool row_id(sqlite3 *db, bool old_row, int col, id *out) {
    sqlite3_value *v = nullptr;
    if ((old_row ? sqlite3_preupdate_old(db, col, &v) : sqlite3_preupdate_new(db, col, &v)) != SQLITE_OK || !v) return false;
    if (sqlite3_value_type(v) != SQLITE_BLOB || sqlite3_value_bytes(v) != 16) return false;
    std::memcpy(out->data(), sqlite3_value_blob(v), 16);
    return true;
}

void note(qvs_peer_index &ix, std::vector<std::pair<id, id>> &to, const id &conv, const id &user) {
    if (ix.lost || ix.peers.empty()) return;  // nothing kept that the change could make wrong
    if (ix.added.size() + ix.removed.size() >= QVS_PEER_CHANGES_MAX) {
        ix.lost = true;
        ix.added.clear();
        ix.removed.clear();
        return;
    }
    to.emplace_back(conv, user);
}

void row_changing(void *arg, sqlite3 *db, int op, const char *schema, const char *table, sqlite3_int64, sqlite3_int64) {
    auto &ix = static_cast<qvs_store *>(arg)->peer_ix;
    if (std::strcmp(schema, "main") != 0) return;
    if (std::strcmp(table, "conv_members") == 0) {
        ix.moves++;
        id conv_old{}, user_old{}, conv_new{}, user_new{};
        const bool had = op != SQLITE_INSERT && row_id(db, true, ix.conv_col, &conv_old) && row_id(db, true, ix.user_col, &user_old);
        const bool has = op != SQLITE_DELETE && row_id(db, false, ix.conv_col, &conv_new) && row_id(db, false, ix.user_col, &user_new);
        if (op != SQLITE_INSERT && !had) ix.lost = true;  // a row it cannot read: nothing kept can be trusted
        if (op != SQLITE_DELETE && !has) ix.lost = true;
        if (had && has && conv_old == conv_new && user_old == user_new) return;  // its role or muting changed, not who is in it
        if (had) note(ix, ix.removed, conv_old, user_old);
        if (has) note(ix, ix.added, conv_new, user_new);
    } else if (std::strcmp(table, "accounts") == 0) {
        ix.moves++;
        // the account's switch is read again when next asked for (all are, when the row cannot be read)
        for (const bool old_row : {true, false}) {
            if (old_row ? op == SQLITE_INSERT : op == SQLITE_DELETE) continue;
            id user{};
            if (row_id(db, old_row, ix.account_col, &user))
                ix.presence_public.erase(key(user.data()));
            else
                ix.presence_public.clear();
        }
    }
}

// Column `name`'s number in `table`, or -1.
int column(sqlite3 *db, const char *table, const char *name) {
    stmt q(db, (std::string("PRAGMA table_info(") + table + ")").c_str());
    while (q.s && sqlite3_step(q.s) == SQLITE_ROW) {
        const auto *n = reinterpret_cast<const char *>(sqlite3_column_text(q.s, 1));
        if (n && std::strcmp(n, name) == 0) return sqlite3_column_int(q.s, 0);
    }
    return -1;
}

// The users in a conversation now.
int members_now(qvs_store *st, const id &conv, std::vector<id> *out) {
    out->clear();
    stmt q(st, "SELECT user_id FROM conv_members WHERE conv_id = ?1");
    if (!q.s || !q.blob(1, conv.data(), 16)) return -1;
    int r;
    while ((r = sqlite3_step(q.s)) == SQLITE_ROW) {
        id u{};
        if (!q.col(0, u.data(), 16)) return -1;
        out->push_back(u);
    }
    return r == SQLITE_DONE ? 0 : -1;
}

void drop(qvs_peer_index &ix, const id &user) {
    auto it = ix.peers.find(key(user.data()));
    if (it == ix.peers.end()) return;
    ix.ids -= it->second.size();
    ix.peers.erase(it);
}

// The changes noted since the last look-up, applied to the lists kept; -1
// when the store failed (everything is forgotten then).
int catch_up(qvs_store *st) {
    qvs_peer_index &ix = st->peer_ix;
    if (ix.lost) ix.forget();
    if (ix.peers.empty()) {
        ix.added.clear();
        ix.removed.clear();
        return 0;
    }
    std::set<id> emptied, grown;
    for (const auto &[conv, user] : ix.removed) {
        drop(ix, user);
        emptied.insert(conv);
    }
    for (const auto &[conv, user] : ix.added)
        if (!emptied.count(conv)) grown.insert(conv);
    ix.added.clear();
    ix.removed.clear();
    std::vector<id> ms;
    for (const id &conv : emptied) {
        if (members_now(st, conv, &ms) != 0) {
            ix.forget();
            return -1;
        }
        for (const id &m : ms) drop(ix, m);
    }
    for (const id &conv : grown) {
        if (members_now(st, conv, &ms) != 0) {
            ix.forget();
            return -1;
        }
        std::sort(ms.begin(), ms.end());
        for (const id &m : ms) {
            auto it = ix.peers.find(key(m.data()));
            if (it == ix.peers.end()) continue;
            std::vector<id> merged;
            merged.reserve(it->second.size() + ms.size());
            std::set_union(it->second.begin(), it->second.end(), ms.begin(), ms.end(), std::back_inserter(merged));
            merged.erase(std::remove(merged.begin(), merged.end(), m), merged.end());
            ix.ids += merged.size() - it->second.size();
            it->second = std::move(merged);
        }
    }
    if (ix.ids > QVS_PEER_IDS_MAX) ix.forget();
    return 0;
}

}  // namespace

void qvs_sql::qvs_peer_index_start(qvs_store *st) {
    qvs_peer_index &ix = st->peer_ix;
    ix.conv_col = column(st->db, "conv_members", "conv_id");
    ix.user_col = column(st->db, "conv_members", "user_id");
    ix.account_col = column(st->db, "accounts", "user_id");
    if (ix.conv_col < 0 || ix.user_col < 0 || ix.account_col < 0) {
        ix.conv_col = ix.user_col = ix.account_col = -1;
        return;
    }
    sqlite3_preupdate_hook(st->db, row_changing, st);
}

int qvs_user_peers(qvs_store *st, const uint8_t user_id[16], std::vector<std::vector<uint8_t>> *out) {
    if (!st || !user_id || !out) return -1;
    out->clear();
    // a turn SQLite took back by itself took back what the kept lists learnt from it
    (void)turn_open(st);
    qvs_peer_index &ix = st->peer_ix;
    const bool kept = ix.conv_col >= 0 && catch_up(st) == 0;
    if (kept)
        if (auto it = ix.peers.find(key(user_id)); it != ix.peers.end()) {
            for (const id &p : it->second) out->emplace_back(p.begin(), p.end());
            return 0;
        }
    stmt q(st, "SELECT DISTINCT o.user_id FROM conv_members m JOIN conv_members o ON o.conv_id = m.conv_id"
               " WHERE m.user_id = ?1 AND o.user_id != ?1");
    if (!q.s || !q.blob(1, user_id, 16)) return -1;
    std::vector<id> read;
    int r;
    while ((r = sqlite3_step(q.s)) == SQLITE_ROW) {
        id u{};
        if (!q.col(0, u.data(), 16)) return -1;
        read.push_back(u);
    }
    if (r != SQLITE_DONE) return -1;
    // in the order a kept list gives them, so that which peers a device is told of first never depends on the index
    std::sort(read.begin(), read.end());
    for (const id &p : read) out->emplace_back(p.begin(), p.end());
    if (kept) {
        if (ix.ids + read.size() > QVS_PEER_IDS_MAX || ix.peers.size() >= QVS_PEER_ACCOUNTS_MAX) ix.forget();
        ix.ids += read.size();
        ix.peers.emplace(key(user_id), std::move(read));
    }
    return 0;
}

int qvs_presence_get(qvs_store *st, const uint8_t user_id[16]) {
    if (!st || !user_id) return -1;
    (void)turn_open(st);
    qvs_peer_index &ix = st->peer_ix;
    const bool kept = ix.account_col >= 0;
    if (kept)
        if (auto it = ix.presence_public.find(key(user_id)); it != ix.presence_public.end()) return it->second ? 1 : 0;
    stmt q(st, "SELECT presence_public FROM accounts WHERE user_id = ?1");
    if (!q.s || !q.blob(1, user_id, 16)) return -1;
    const int r = sqlite3_step(q.s);
    if (r != SQLITE_DONE && r != SQLITE_ROW) return -1;
    const bool on = r == SQLITE_ROW && sqlite3_column_int64(q.s, 0) != 0;
    if (kept) {
        if (ix.presence_public.size() >= QVS_PRESENCE_KEPT_MAX) ix.presence_public.clear();
        ix.presence_public.emplace(key(user_id), on);
    }
    return on ? 1 : 0;
}
