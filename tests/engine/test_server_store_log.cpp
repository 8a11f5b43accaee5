// The server's store under its own log checkpoints and with history copies
// that share their envelope's bytes: a server killed while its checkpoint
// thread copies keeps every acknowledged envelope; a body is kept once, read
// back whole from either kind of copy, and goes with the last row naming it;
// a store of the earlier schema opens with its data.
#include "relay_support.h"
#include "same_bytes_support.h"
#include "server_backup.h"
#include "server_store.h"
#include "server_store_sql.h"

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <functional>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fstream>
#include <sqlite3.h>

using namespace qvrelay;

namespace {

// The id of the server's checkpoint thread (by the name it gives itself), or -1.
long checkpoint_thread(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d) return -1;
    long found = -1;
    while (dirent *e = readdir(d)) {
        std::ifstream comm(dir + "/" + e->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name == "qvs-checkpoint") found = std::atol(e->d_name);
    }
    closedir(d);
    return found;
}

// Whether the thread is at work (running, or waiting on the disk) rather than asleep for the next commit.
bool at_work(pid_t pid, long tid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const size_t close = line.rfind(')');
    const char state = close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
    return state == 'R' || state == 'D';
}

// A raw look at the store file beside the server's own connection.
struct Peek {
    sqlite3 *db = nullptr;
    explicit Peek(const std::string &path) { EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK); }
    ~Peek() { sqlite3_close(db); }
    int64_t num(const char *sql) {
        sqlite3_stmt *s = nullptr;
        int64_t v = -1;
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) v = sqlite3_column_int64(s, 0);
        EXPECT_NE(s, nullptr) << sqlite3_errmsg(db);
        sqlite3_finalize(s);
        return v;
    }
    bool run(const char *sql) {
        char *err = nullptr;
        const bool ok = sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK;
        EXPECT_TRUE(ok) << (err ? err : "");
        sqlite3_free(err);
        return ok;
    }
    // Body rows nothing names, and rows naming a body that is not there: both faults.
    int64_t orphans() { return num("SELECT count(*) FROM envelope_bodies b WHERE NOT EXISTS (SELECT 1 FROM envelopes WHERE body_id = b.id)"
                                   " AND NOT EXISTS (SELECT 1 FROM conv_history WHERE body_id = b.id)"); }
    int64_t dangling() { return num("SELECT (SELECT count(*) FROM conv_history h WHERE h.body_id IS NOT NULL AND NOT EXISTS"
                                    " (SELECT 1 FROM envelope_bodies WHERE id = h.body_id)) + (SELECT count(*) FROM envelopes e"
                                    " WHERE NOT EXISTS (SELECT 1 FROM envelope_bodies WHERE id = e.body_id))"); }
};

// The bytes the store counts as kept for the account.
uint64_t stored(qvs_store *st, const uint8_t user[16]) {
    uint64_t n = UINT64_MAX;
    EXPECT_EQ(qvs_account_stored(st, user, &n), 0);
    return n;
}

// Two accounts of one device each in a scratch store, and a conversation of both.
struct TwoUsers {
    TempDir tmp;
    std::string db = tmp.file("s.db");
    qvs_store *st = qvs_store_open(db.c_str());
    uint8_t amy[16], ben[16], conv[16] = {7};
    int64_t ben_dev = 0;
    TwoUsers() {
        EXPECT_NE(st, nullptr);
        std::memset(amy, 1, 16);
        std::memset(ben, 2, 16);
        std::vector<qvs_conv_member> members(2);
        for (int i = 0; i < 2; i++) {
            qvs_account a{};
            a.name = i ? "ben" : "amy";
            std::memcpy(a.user_id, i ? ben : amy, 16);
            qvs_device d{};
            std::memset(d.ed25519_pub, i + 1, 32);
            EXPECT_EQ(qvs_account_create(st, &a, &d), 0);
            std::memcpy(members[static_cast<size_t>(i)].user_id, a.user_id, 16);
        }
        std::vector<qvs_device> devs;
        EXPECT_EQ(qvs_account_devices(st, ben, &devs), 0);
        ben_dev = devs.at(0).row;
        EXPECT_EQ(qvs_conv_create(st, conv, members, {}), 0);
        EXPECT_EQ(qvs_store_commit(st), 0);
    }
    ~TwoUsers() { qvs_store_close(st); }
    // amy's envelope of `len` bytes, waiting for ben's device (or for nobody) and kept for back-fill; its position.
    uint64_t send(size_t len, bool to_ben = true, uint64_t keep = 100) {
        bytes env = random_bytes(len);
        std::memcpy(env.data() + 16, amy, 16);
        std::vector<uint64_t> pos;
        uint64_t ack = 0;
        std::vector<int64_t> to;
        if (to_ben) to.push_back(ben_dev);
        EXPECT_EQ(qvs_env_store(st, conv, amy, env.data(), env.size(), to, qvs_env_bounds{}, &pos, &ack), 0);
        EXPECT_EQ(qvs_history_put(st, conv, ack, env.data(), env.size(), keep), 0);
        EXPECT_EQ(qvs_store_commit(st), 0);
        sent[ack] = env;
        return ack;
    }
    std::map<uint64_t, bytes> sent;
    // The conversation's back-fill, newest first, as position and bytes.
    std::vector<std::pair<uint64_t, bytes>> history() {
        std::vector<qvs_envelope> page;
        int more = 0;
        EXPECT_EQ(qvs_history_page(st, conv, UINT64_MAX, 1000, SIZE_MAX, &page, &more), 0);
        std::vector<std::pair<uint64_t, bytes>> out;
        for (auto &e : page) out.emplace_back(e.pos, e.body);
        return out;
    }
    size_t waiting() {
        std::vector<qvs_envelope> got;
        EXPECT_EQ(qvs_env_fetch(st, ben_dev, conv, 0, UINT64_MAX, 1000, SIZE_MAX, &got), 0);
        for (auto &e : got) EXPECT_TRUE(same_bytes(e.body, sent[e.pos])) << e.pos;
        return got.size();
    }
};

}  // namespace

// A 1 MiB envelope is written once: its history copy names the body its
// waiting copy uses. Either reads back whole, the body outlives the waiting
// copy while history keeps it, and goes with the last row of either kind.
TEST(ServerStoreLog, HistoryCopySharesTheEnvelopeBody) {
    TwoUsers u;
    const uint64_t big = u.send(1 << 20);
    Peek p(u.db);
    EXPECT_EQ(p.num("SELECT count(*) FROM envelope_bodies"), 1);
    EXPECT_EQ(p.num("SELECT sum(length(body)) FROM conv_history"), 0) << "the history copy holds the bytes again";
    EXPECT_EQ(u.waiting(), 1u);
    ASSERT_EQ(u.history().size(), 1u);
    EXPECT_TRUE(same_bytes(u.history()[0].second, u.sent[big]));

    // Delivered: the waiting copy goes, the history copy still reads the bytes.
    ASSERT_EQ(qvs_env_drop_upto(u.st, u.ben_dev, u.conv, big), 0);
    ASSERT_EQ(qvs_store_commit(u.st), 0);
    EXPECT_EQ(u.waiting(), 0u);
    ASSERT_EQ(u.history().size(), 1u);
    EXPECT_TRUE(same_bytes(u.history()[0].second, u.sent[big]));
    EXPECT_EQ(p.num("SELECT count(*) FROM envelope_bodies"), 1);

    // An envelope for nobody's device keeps its history copy all the same.
    const uint64_t alone = u.send(300, false);
    ASSERT_EQ(u.history().size(), 2u);
    EXPECT_TRUE(same_bytes(u.history()[0].second, u.sent[alone]));

    // Trimmed out of history while its copy still waits: the body stays for the copy, then goes with it.
    const uint64_t waits = u.send(500, true, 100);
    for (int i = 0; i < 3; i++) u.send(200, false, 1);
    EXPECT_EQ(u.history().size(), 1u);
    EXPECT_EQ(u.waiting(), 1u) << "the trimmed history copy took the waiting copy's body";
    ASSERT_EQ(qvs_env_drop_upto(u.st, u.ben_dev, u.conv, waits), 0);
    ASSERT_EQ(qvs_store_commit(u.st), 0);
    EXPECT_EQ(p.num("SELECT count(*) FROM envelope_bodies"), 1) << "only the last history copy's body is left";
    EXPECT_EQ(p.orphans(), 0);
    EXPECT_EQ(p.dangling(), 0);
}

// A store failure half-way through an envelope (its body written, then its
// copy or its history copy refused) breaks the turn: its commit fails and
// takes the whole turn back, the envelope that went through before it too, so
// no half of one is kept (no body nothing names, no count without its copy),
// and the next turn stores as before. The failure is a trigger the test adds
// beside the server's connection, for envelopes past the turn's first.
TEST(ServerStoreLog, EnvelopeFailedHalfWayTakesItsTurnBack) {
    TwoUsers u;
    u.send(300);
    Peek p(u.db);
    for (const char *table : {"envelopes", "conv_history"}) {
        SCOPED_TRACE(table);
        const uint64_t first = qvs_env_last_pos(u.st) + 1;  // positions taken back may run ahead of the file's
        const std::string trigger = std::string("CREATE TRIGGER fail BEFORE INSERT ON ") + table + " WHEN NEW.pos > " +
                                    std::to_string(first) + " BEGIN SELECT RAISE(ABORT, 'the disk is full'); END";
        ASSERT_TRUE(p.run(trigger.c_str()));
        int failed = 0;
        for (int i = 0; i < 2; i++) {
            bytes env = random_bytes(400);
            std::memcpy(env.data() + 16, u.amy, 16);
            std::vector<uint64_t> pos;
            uint64_t ack = 0;
            const int stored = qvs_env_store(u.st, u.conv, u.amy, env.data(), env.size(), {u.ben_dev}, qvs_env_bounds{}, &pos, &ack);
            failed += stored != 0 || qvs_history_put(u.st, u.conv, ack, env.data(), env.size(), 100) != 0;
        }
        EXPECT_EQ(failed, 1);
        EXPECT_EQ(qvs_store_commit(u.st), -1);
        ASSERT_TRUE(p.run("DROP TRIGGER fail"));
        EXPECT_EQ(u.waiting(), 1u);
        EXPECT_EQ(u.history().size(), 1u);
        EXPECT_EQ(qvs_store_commit(u.st), 0);
        EXPECT_EQ(p.num("SELECT queued FROM devices WHERE dev = (SELECT dev FROM envelopes)"), 1);
        EXPECT_EQ(p.num("SELECT sum(queued) FROM device_senders"), 1);
        EXPECT_EQ(p.num("SELECT count(*) FROM envelope_bodies"), 1);
        EXPECT_EQ(p.orphans(), 0);
        EXPECT_EQ(p.dangling(), 0);
    }
    u.send(300);
    EXPECT_EQ(u.waiting(), 2u);
    EXPECT_EQ(u.history().size(), 2u);
}

// Bytes this process has handed to write(2) and its kin so far.
uint64_t written_so_far() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t v = 0;
    while (io >> key >> v)
        if (key == "wchar:") return v;
    return 0;
}

// Turns of 32 envelopes of 256 bytes, each waiting for a device and kept for
// back-fill, write to the files at most four times what they add to the store.
// A commit writes every page it changed whole to the log: with 4 KiB pages,
// a page per commit for each of the dozen B-trees an envelope changes, this
// wrote 6 times as much; a savepoint per envelope copied each such page to
// its statement journal as well.
TEST(ServerStoreLog, TurnsOfEnvelopesWriteLittleMoreThanTheyKeep) {
    TwoUsers u;
    Peek p(u.db);
    const char *in_use = "SELECT (SELECT page_count FROM pragma_page_count) - (SELECT freelist_count FROM pragma_freelist_count)";
    const int64_t page = p.num("PRAGMA page_size"), used0 = p.num(in_use) * page;
    const uint64_t wrote0 = written_so_far();
    for (int turn = 0; turn < 20; turn++) {
        for (int i = 0; i < 32; i++) {
            bytes env = random_bytes(256);
            std::memcpy(env.data() + 16, u.amy, 16);
            std::vector<uint64_t> pos;
            uint64_t ack = 0;
            ASSERT_EQ(qvs_env_store(u.st, u.conv, u.amy, env.data(), env.size(), {u.ben_dev}, qvs_env_bounds{}, &pos, &ack), 0);
            ASSERT_EQ(qvs_history_put(u.st, u.conv, ack, env.data(), env.size(), 10000), 0);
        }
        ASSERT_EQ(qvs_store_commit(u.st), 0);
    }
    const uint64_t wrote = written_so_far() - wrote0;
    const int64_t kept = p.num(in_use) * page - used0;
    ASSERT_GT(kept, 640 * 256);
    EXPECT_LE(wrote, 4 * static_cast<uint64_t>(kept)) << wrote << " bytes written for " << kept << " kept, pages of " << page;
}

// The last position given out reaches the file with each commit, however many
// envelopes the turn took (those for nobody's device too): a store opened again
// gives out only higher ones, and a turn taken back gives out none again.
TEST(ServerStoreLog, PositionsGoOnAfterTheStoreOpensAgain) {
    TwoUsers u;
    uint64_t last = 0;
    for (bool to_ben : {true, false}) {
        for (int i = 0; i < 3; i++) {
            bytes env = random_bytes(300);
            std::memcpy(env.data() + 16, u.amy, 16);
            std::vector<uint64_t> pos;
            ASSERT_EQ(qvs_env_store(u.st, u.conv, u.amy, env.data(), env.size(), to_ben ? std::vector<int64_t>{u.ben_dev} : std::vector<int64_t>{},
                                    qvs_env_bounds{}, &pos, &last),
                      0);
        }
        ASSERT_EQ(qvs_store_commit(u.st), 0);
        qvs_store_close(u.st);
        u.st = qvs_store_open(u.db.c_str());
        ASSERT_NE(u.st, nullptr);
        EXPECT_EQ(qvs_env_last_pos(u.st), last) << (to_ben ? "to a device" : "to nobody");
    }
    // A turn taken back: its positions stay given out, and the next turn's commit keeps that.
    Peek p(u.db);
    ASSERT_TRUE(p.run("CREATE TRIGGER fail BEFORE INSERT ON envelopes BEGIN SELECT RAISE(ABORT, 'the disk is full'); END"));
    bytes env = random_bytes(300);
    std::memcpy(env.data() + 16, u.amy, 16);
    std::vector<uint64_t> pos;
    uint64_t ack = 0;
    EXPECT_NE(qvs_env_store(u.st, u.conv, u.amy, env.data(), env.size(), {u.ben_dev}, qvs_env_bounds{}, &pos, &ack), 0);
    ASSERT_EQ(qvs_env_store(u.st, u.conv, u.amy, env.data(), env.size(), {}, qvs_env_bounds{}, &pos, &ack), 0);
    EXPECT_EQ(qvs_store_commit(u.st), -1);
    ASSERT_TRUE(p.run("DROP TRIGGER fail"));
    EXPECT_EQ(u.send(300), ack + 1);
    EXPECT_EQ(p.num("SELECT last FROM positions"), static_cast<int64_t>(ack + 1));
}

// Rows of waiting counts that disagree with the copies that wait: a device's
// copies and bytes, a sender's share of them (also one missing or left over).
int64_t counts_off(Peek &p) {
    return p.num("SELECT count(*) FROM devices d WHERE d.queued != (SELECT count(*) FROM envelopes e WHERE e.dev = d.dev)"
                 " OR d.queued_bytes != (SELECT COALESCE(SUM(length(b.body)), 0) FROM envelopes e JOIN envelope_bodies b"
                 " ON b.id = e.body_id WHERE e.dev = d.dev)") +
           p.num("SELECT count(*) FROM (SELECT e.dev, e.sender, count(*) AS n, SUM(length(b.body)) AS bytes FROM envelopes e"
                 " JOIN envelope_bodies b ON b.id = e.body_id GROUP BY e.dev, e.sender) w WHERE NOT EXISTS (SELECT 1 FROM device_senders s"
                 " WHERE s.dev = w.dev AND s.sender = w.sender AND s.queued = w.n AND s.queued_bytes = w.bytes)") +
           p.num("SELECT count(*) FROM device_senders s WHERE NOT EXISTS (SELECT 1 FROM envelopes e WHERE e.dev = s.dev AND e.sender = s.sender)");
}

// A turn's envelopes count what waits for a device in memory and write it at
// the commit: a later envelope of the same turn is held to the bound by the
// earlier ones, copies a cursor passes in the middle of a turn are given back,
// and a turn taken back takes its counts with it.
TEST(ServerStoreLog, WaitingCountsFollowTheTurnAndReachTheRows) {
    TwoUsers u;
    Peek p(u.db);
    const qvs_env_bounds three{100, UINT64_MAX, 3, UINT64_MAX, 0, 0};  // three copies from one sender
    std::vector<uint64_t> given;
    auto put = [&] {
        bytes env = random_bytes(200 + given.size());
        std::memcpy(env.data() + 16, u.amy, 16);
        std::vector<uint64_t> pos;
        uint64_t ack = 0;
        const int r = qvs_env_store(u.st, u.conv, u.amy, env.data(), env.size(), {u.ben_dev}, three, &pos, &ack);
        if (r == 0) given.push_back(ack);
        return r;
    };
    auto waiting = [&] { return p.num("SELECT queued FROM devices WHERE queued > 0"); };
    struct Step {
        const char *name;
        int drop;                   // copies a cursor passes first (the oldest), or 0
        std::vector<int> stored;    // what each envelope of the turn gets
        bool taken_back;            // a fault fails the turn's last envelope
        int64_t after;              // copies waiting once the turn ended
    } steps[] = {
        {"the fourth of one turn passes the bound", 0, {0, 0, 0, 1}, false, 3},
        {"two passed by a cursor make room for two", 2, {0, 0, 1}, false, 3},
        {"a turn taken back keeps the counts of before", 3, {0, 0, -1}, true, 3},
        {"so the next envelope still finds the share full", 0, {1}, false, 3},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        if (s.taken_back) {
            const std::string fail = "CREATE TRIGGER fail BEFORE INSERT ON envelopes WHEN NEW.pos > " +
                                     std::to_string(qvs_env_last_pos(u.st) + s.stored.size() - 1) +
                                     " BEGIN SELECT RAISE(ABORT, 'the disk is full'); END";
            ASSERT_TRUE(p.run(fail.c_str()));
        }
        if (s.drop) {
            ASSERT_EQ(qvs_env_drop_upto(u.st, u.ben_dev, u.conv, given.at(given.size() - 3 + static_cast<size_t>(s.drop) - 1)), 0);
        }
        for (size_t i = 0; i < s.stored.size(); i++) EXPECT_EQ(put(), s.stored[i]) << "envelope " << i;
        EXPECT_EQ(qvs_store_commit(u.st), s.taken_back ? -1 : 0);
        if (s.taken_back) {
            ASSERT_TRUE(p.run("DROP TRIGGER fail"));
        }
        EXPECT_EQ(waiting(), s.after);
        EXPECT_EQ(p.num("SELECT count(*) FROM envelopes"), s.after);
        EXPECT_EQ(counts_off(p), 0);
    }
}

// The bytes an account keeps stored, read for its quota once per turn, follow
// the turn's own envelopes (a body shared by a waiting copy and its history
// copy counts once, a history copy alone its own) and whatever else moved them
// earlier in the same turn (a purge), as the committed row then holds them.
TEST(ServerStoreLog, StoredBytesFollowTheTurn) {
    TwoUsers u;
    Peek p(u.db);
    auto held = [&] { return stored(u.st, u.amy); };
    auto put = [&](size_t len, bool to_ben) {
        bytes env = random_bytes(len);
        std::memcpy(env.data() + 16, u.amy, 16);
        std::vector<uint64_t> pos;
        uint64_t ack = 0;
        ASSERT_EQ(qvs_env_store(u.st, u.conv, u.amy, env.data(), env.size(), to_ben ? std::vector<int64_t>{u.ben_dev} : std::vector<int64_t>{},
                                qvs_env_bounds{}, &pos, &ack),
                  0);
        ASSERT_EQ(qvs_history_put(u.st, u.conv, ack, env.data(), env.size(), 100), 0);
    };
    EXPECT_EQ(held(), 0u);
    put(300, true);
    EXPECT_EQ(held(), 300u) << "a body for the waiting copy and the history copy both";
    put(200, false);
    EXPECT_EQ(held(), 500u) << "a history copy's own body";
    uint64_t purged = 0;
    ASSERT_EQ(qvs_conv_purge(u.st, u.conv, u.amy, 0, &purged), 0);
    EXPECT_EQ(held(), 0u) << "purged in the same turn";
    put(100, true);
    EXPECT_EQ(held(), 100u);
    ASSERT_EQ(qvs_store_commit(u.st), 0);
    EXPECT_EQ(p.num("SELECT bytes FROM account_stored"), 100);
    EXPECT_EQ(held(), 100u);
}

// Where an envelope goes is read once per turn and conversation, and follows a
// member muted or taken out, or a device added, earlier in the same turn.
TEST(ServerStoreLog, TargetsFollowMembersAndDevicesWithinATurn) {
    TwoUsers u;
    std::vector<qvs_device> devs;
    ASSERT_EQ(qvs_account_devices(u.st, u.amy, &devs), 0);
    const int64_t amy_dev = devs.at(0).row;
    std::vector<int64_t> to;
    auto targets = [&](const uint8_t *who, int64_t dev) { return qvs_conv_targets(u.st, u.conv, who, dev, &to); };
    ASSERT_EQ(targets(u.amy, amy_dev), 1);
    EXPECT_EQ(to, std::vector<int64_t>{u.ben_dev});
    ASSERT_EQ(qvs_conv_set_muted(u.st, u.conv, u.amy, 1), 0);
    EXPECT_EQ(targets(u.amy, amy_dev), 2) << "muted";
    ASSERT_EQ(qvs_conv_set_muted(u.st, u.conv, u.amy, 0), 0);
    EXPECT_EQ(targets(u.amy, amy_dev), 1) << "no longer muted";
    qvs_device second{};
    std::memset(second.ed25519_pub, 9, 32);
    ASSERT_EQ(qvs_device_add(u.st, u.ben, &second), 0);
    ASSERT_EQ(qvs_account_devices(u.st, u.ben, &devs), 0);
    ASSERT_EQ(devs.size(), 2u);
    EXPECT_EQ(targets(u.amy, amy_dev), 1);
    EXPECT_EQ(to, (std::vector<int64_t>{u.ben_dev, devs[1].row})) << "ben's new device";
    EXPECT_EQ(targets(u.ben, u.ben_dev), 1);
    EXPECT_EQ(to, (std::vector<int64_t>{amy_dev, devs[1].row})) << "all but the sending device";
    std::vector<qvs_conv_member> only_amy(1);
    std::memcpy(only_amy[0].user_id, u.amy, 16);
    ASSERT_EQ(qvs_conv_rekey(u.st, u.conv, only_amy, {}), 0);
    EXPECT_EQ(targets(u.ben, u.ben_dev), 0) << "ben taken out";
    EXPECT_EQ(targets(u.amy, amy_dev), 1);
    EXPECT_TRUE(to.empty());
    ASSERT_EQ(qvs_store_commit(u.st), 0);
    EXPECT_EQ(targets(u.ben, u.ben_dev), 0) << "after the commit";
}

// Every way rows go (a purge, retention, the conversation deleted, the
// sender's account deleted, the recipient's device revoked) leaves no body
// that nothing names and no row naming a body that is gone, and what stays
// reads back whole.
TEST(ServerStoreLog, BodiesGoWithTheirLastRow) {
    struct Case {
        const char *name;
        std::function<int(TwoUsers &)> remove;
        bool history_left, copies_left;
    };
    const Case cases[] = {
        {"a purge of the sender", [](TwoUsers &u) { uint64_t n = 0; return qvs_conv_purge(u.st, u.conv, u.amy, 0, &n); }, false, false},
        {"retention", [](TwoUsers &u) { uint64_t n = 0; return qvs_retention_drop(u.st, u.conv, UINT64_MAX, &n); }, false, false},
        {"the conversation deleted", [](TwoUsers &u) { return qvs_conv_delete(u.st, u.conv); }, false, false},
        {"the sender's account deleted", [](TwoUsers &u) {
             std::vector<std::array<uint8_t, 16>> gone;
             return qvs_account_delete(u.st, u.amy, {}, &gone);
         }, false, false},
        {"the recipient's device revoked", [](TwoUsers &u) {
             std::vector<qvs_device> devs;
             if (qvs_account_devices(u.st, u.ben, &devs) != 0 || devs.empty()) return -1;
             return qvs_device_revoke(u.st, u.ben, &devs[0]);
         }, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TwoUsers u;
        for (size_t len : {100000, 200, 5000}) u.send(len);
        u.send(700, false);
        EXPECT_EQ(stored(u.st, u.amy), 105900u) << "each body once, for its waiting and history copies";
        ASSERT_EQ(c.remove(u), 0);
        ASSERT_EQ(qvs_store_commit(u.st), 0);
        EXPECT_EQ(stored(u.st, u.amy), c.history_left ? 105900u : 0u) << "the sender's stored bytes follow its bodies";
        Peek p(u.db);
        EXPECT_EQ(p.orphans(), 0);
        EXPECT_EQ(p.dangling(), 0);
        const auto h = u.history();
        EXPECT_EQ(h.size(), c.history_left ? 4u : 0u);
        for (auto &[pos, body] : h) EXPECT_TRUE(same_bytes(body, u.sent[pos])) << pos;
        EXPECT_EQ(p.num("SELECT count(*) FROM envelopes"), c.copies_left ? 3 : 0);
        EXPECT_EQ(p.num("SELECT count(*) FROM envelope_bodies"), c.history_left ? 4 : 0);
    }
}

// A store of the schema before bodies were shared (each history copy with
// its own bytes) opens with everything in it: a history copy whose envelope
// still waits under the same position is joined to that body, the others keep
// their own bytes; both read back whole and go as before.
TEST(ServerStoreLog, EarlierStoreOpensWithItsHistory) {
    std::string db;
    std::map<uint64_t, bytes> sent;
    uint64_t delivered = 0, waits = 0;
    TempDir keep;
    {
        TwoUsers u;
        delivered = u.send(40000);
        waits = u.send(60000);
        ASSERT_EQ(qvs_env_drop_upto(u.st, u.ben_dev, u.conv, delivered), 0);
        ASSERT_EQ(qvs_store_commit(u.st), 0);
        sent = u.sent;
        qvs_store_close(u.st);
        u.st = nullptr;
        // Turned back to the earlier schema: bytes in each history row, a body row only for waiting copies.
        {
            Peek p(u.db);
            ASSERT_TRUE(p.run("UPDATE conv_history SET body = (SELECT body FROM envelope_bodies WHERE id = body_id);"
                              "DELETE FROM envelope_bodies WHERE NOT EXISTS (SELECT 1 FROM envelopes WHERE body_id = envelope_bodies.id);"
                              "DROP TRIGGER conv_history_gone; DROP INDEX conv_history_body; ALTER TABLE conv_history DROP COLUMN body_id;"
                              "DROP TABLE account_stored; DROP TRIGGER stored_body_in; DROP TRIGGER stored_body_out;"
                              "DROP TRIGGER stored_history_in; DROP TRIGGER stored_history_out;"
                              "PRAGMA user_version = 10;"));
            EXPECT_EQ(p.num("SELECT count(*) FROM envelope_bodies"), 1);
            EXPECT_EQ(p.num("SELECT sum(length(body)) FROM conv_history"), 100000);
        }
        db = keep.file("old.db");
        ASSERT_EQ(std::rename(u.db.c_str(), db.c_str()), 0);
    }
    qvs_store *st = qvs_store_open(db.c_str());
    ASSERT_NE(st, nullptr);
    {
        Peek p(db);
        EXPECT_EQ(p.num("PRAGMA user_version"), QVS_SCHEMA_VERSION);
        EXPECT_EQ(p.num("SELECT count(*) FROM envelope_bodies"), 1) << "no body was copied";
        EXPECT_EQ(p.num("SELECT sum(length(body)) FROM conv_history"), 40000) << "the waiting envelope's history copy was not joined to it";
        EXPECT_EQ(p.dangling(), 0);
    }
    uint8_t amy[16];
    std::memset(amy, 1, 16);
    EXPECT_EQ(stored(st, amy), 100000u) << "the counts are computed once: a history copy's own bytes and a shared body";
    const uint8_t conv[16] = {7};
    auto history = [&] {
        std::vector<qvs_envelope> page;
        int more = 0;
        EXPECT_EQ(qvs_history_page(st, conv, UINT64_MAX, 100, SIZE_MAX, &page, &more), 0);
        return page;
    };
    auto page = history();
    ASSERT_EQ(page.size(), 2u);
    for (auto &e : page) EXPECT_TRUE(same_bytes(e.body, sent[e.pos])) << e.pos;
    uint8_t ben[16];
    std::memset(ben, 2, 16);
    std::vector<qvs_device> devs;
    ASSERT_EQ(qvs_account_devices(st, ben, &devs), 0);
    ASSERT_EQ(devs.size(), 1u);
    std::vector<qvs_envelope> got;
    ASSERT_EQ(qvs_env_fetch(st, devs[0].row, conv, 0, UINT64_MAX, 100, SIZE_MAX, &got), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(same_bytes(got[0].body, sent[waits]));
    // Delivered at last: the joined history copy keeps the body; then the conversation goes, and every body with it.
    ASSERT_EQ(qvs_env_drop_upto(st, devs[0].row, conv, waits), 0);
    ASSERT_EQ(qvs_store_commit(st), 0);
    page = history();
    ASSERT_EQ(page.size(), 2u);
    for (auto &e : page) EXPECT_TRUE(same_bytes(e.body, sent[e.pos])) << e.pos;
    EXPECT_EQ(stored(st, amy), 100000u);
    ASSERT_EQ(qvs_conv_delete(st, conv), 0);
    ASSERT_EQ(qvs_store_commit(st), 0);
    EXPECT_EQ(stored(st, amy), 0u);
    Peek p(db);
    EXPECT_EQ(p.num("SELECT count(*) FROM envelope_bodies"), 0);
    EXPECT_EQ(p.num("SELECT count(*) FROM conv_history"), 0);
    qvs_store_close(st);
}

// A commit whose log cannot grow fails and keeps none of its turn, whether
// its pages fail as they go down (a turn of more than the 64 KiB the store
// gathers before writing) or only at the sync (a small turn, gathered whole
// until then): a failure there reported as done would acknowledge envelopes
// the file never got. Once the log can grow again the store goes on, and
// opened anew it holds the turns before and after, not the one that failed.
TEST(ServerStoreLog, ACommitWhoseLogCannotGrowKeepsNothingOfItsTurn) {
    const struct {
        const char *name;
        size_t count, len;
    } cases[] = {{"one small envelope", 1, 300}, {"three of 40 KB", 3, 40000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TwoUsers u;
        const uint64_t before = u.send(300);
        struct stat sb {};
        ASSERT_EQ(stat((u.db + "-wal").c_str(), &sb), 0);
        rlimit old{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        void (*was)(int) = signal(SIGXFSZ, SIG_IGN);
        rlimit small = old;
        small.rlim_cur = static_cast<rlim_t>(sb.st_size);  // nothing past the log's end
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        int stored = 0;
        for (size_t i = 0; i < c.count; i++) {
            bytes env = random_bytes(c.len);
            std::memcpy(env.data() + 16, u.amy, 16);
            std::vector<uint64_t> pos;
            uint64_t ack = 0;
            stored += qvs_env_store(u.st, u.conv, u.amy, env.data(), env.size(), {u.ben_dev}, qvs_env_bounds{}, &pos, &ack) == 0 &&
                      qvs_history_put(u.st, u.conv, ack, env.data(), env.size(), 100) == 0;
        }
        const int committed = qvs_store_commit(u.st);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
        signal(SIGXFSZ, was);
        EXPECT_EQ(stored, static_cast<int>(c.count)) << "the turn's envelopes were refused before its commit";
        EXPECT_NE(committed, 0) << "a commit the log could not take was reported done";
        const uint64_t after = u.send(300);
        EXPECT_GT(after, before);
        qvs_store_close(u.st);
        u.st = qvs_store_open(u.db.c_str());
        ASSERT_NE(u.st, nullptr);
        EXPECT_EQ(u.waiting(), 2u) << "the failed turn's copies were kept";
        const auto kept = u.history();
        ASSERT_EQ(kept.size(), 2u);
        EXPECT_EQ(kept[0].first, after);
        EXPECT_EQ(kept[1].first, before);
    }
}

// A disk that fills while the log's gathered appends wait: SQLite's own
// layer, below the gathering one, answers its writes with ENOSPC while the
// switch is on.
namespace {
std::atomic<bool> no_space{false};
sqlite3_syscall_ptr real_pwrite = nullptr, real_pwrite64 = nullptr, real_write = nullptr;
ssize_t full_pwrite(int fd, const void *b, size_t n, off_t at) {
    if (no_space) return errno = ENOSPC, -1;
    return reinterpret_cast<ssize_t (*)(int, const void *, size_t, off_t)>(real_pwrite)(fd, b, n, at);
}
ssize_t full_pwrite64(int fd, const void *b, size_t n, off_t at) {
    if (no_space) return errno = ENOSPC, -1;
    return reinterpret_cast<ssize_t (*)(int, const void *, size_t, off_t)>(real_pwrite64)(fd, b, n, at);
}
ssize_t full_write(int fd, const void *b, size_t n) {
    if (no_space) return errno = ENOSPC, -1;
    return reinterpret_cast<ssize_t (*)(int, const void *, size_t)>(real_write)(fd, b, n);
}
}  // namespace

// Pages a big transaction spilled from a small cache wait gathered, told
// written; the disk then fills, and the flush a later read makes fails. Those
// pages are in the log's index as this transaction's, so losing them may not
// leave the transaction going: a statement-only take-back (what SQLite does
// on a "disk full") followed by a commit reported done would keep a
// transaction whose pages are not in the file, read as garbage now and gone
// with the whole commit after a restart. What the commit reports is what the
// file holds when opened anew.
TEST(ServerStoreLog, ALateFailedLogFlushTakesItsWholeTransactionBack) {
    const char *vfs_name = qvs_sql::log_gathering_vfs();
    ASSERT_NE(vfs_name, nullptr);
    sqlite3_vfs *lower = sqlite3_vfs_find(nullptr);
    ASSERT_NE(lower, nullptr);
    ASSERT_NE(lower->xSetSystemCall, nullptr);
    real_pwrite = lower->xGetSystemCall(lower, "pwrite");
    real_pwrite64 = lower->xGetSystemCall(lower, "pwrite64");
    real_write = lower->xGetSystemCall(lower, "write");
    ASSERT_NE(real_write, nullptr);
    // how many pages wait gathered when the disk fills depends on the rows
    // written before: several counts, so that some read finds pages waiting
    int refused = 0;
    for (const int rows : {150, 170, 190, 210}) {
        SCOPED_TRACE(rows);
        TempDir tmp;
        const std::string path = tmp.file("f.db");
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs_name), SQLITE_OK);
        const std::string fill = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA cache_size=8;"
                                 "CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB NOT NULL CHECK (length(v) > 0));"
                                 "BEGIN;"
                                 "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
                                 std::to_string(rows) + ") INSERT INTO t SELECT i, randomblob(3000) FROM c;";
        ASSERT_EQ(sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        if (real_pwrite) lower->xSetSystemCall(lower, "pwrite", reinterpret_cast<sqlite3_syscall_ptr>(full_pwrite));
        if (real_pwrite64) lower->xSetSystemCall(lower, "pwrite64", reinterpret_cast<sqlite3_syscall_ptr>(full_pwrite64));
        lower->xSetSystemCall(lower, "write", reinterpret_cast<sqlite3_syscall_ptr>(full_write));
        no_space = true;
        // a cache slot for the first row spills a page (gathered); the row's page, spilled long ago, is read from the log
        const int copied = sqlite3_exec(db, "INSERT INTO t SELECT k + 1000, v FROM t WHERE k IN (50, 100)", nullptr, nullptr, nullptr);
        no_space = false;
        lower->xSetSystemCall(lower, nullptr, nullptr);  // every call back to SQLite's own
        refused += copied != SQLITE_OK;
        const bool committed = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (copied != SQLITE_OK) {
            EXPECT_FALSE(committed) << "a transaction that lost gathered pages was committed";
        }
        sqlite3_close(db);
        Peek peek(path);
        EXPECT_EQ(peek.num("SELECT count(*) FROM t"), committed ? rows + (copied == SQLITE_OK ? 2 : 0) : 0);
        sqlite3_stmt *q = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(peek.db, "PRAGMA integrity_check", -1, &q, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(q, 0)), "ok");
        sqlite3_finalize(q);
    }
    EXPECT_GT(refused, 0) << "no case met the full disk";
}

// The log is copied into the database file while the store stays open and
// nobody but its own thread checkpoints: of 16 MiB of envelopes, all but the
// last few MiB (the log copies from 4 MiB on) reach the file.
TEST(ServerStoreLog, TheLogIsCopiedWhileTheStoreRuns) {
    TwoUsers u;
    auto size_of = [](const std::string &path) {
        struct stat sb {};
        return stat(path.c_str(), &sb) == 0 ? static_cast<int64_t>(sb.st_size) : int64_t{0};
    };
    constexpr int64_t kMiB = 1 << 20;
    for (int i = 0; i < 16; i++) u.send(kMiB);
    EXPECT_TRUE(wait_until([&] { return size_of(u.db) >= 8 * kMiB; }, 60000))
        << "the database file holds " << size_of(u.db) << " bytes: the log was not copied";
    EXPECT_EQ(u.waiting(), 16u);
}

// The server killed (SIGKILL) while its checkpoint thread copies the log into
// the database file, three times over: after each restart every acknowledged
// envelope waits for the recipient once, and back-fill has each whole.
TEST(ServerStoreLog, KilledMidCheckpointKeepsEveryAcknowledgedEnvelope) {
    ServerProc srv;
    ASSERT_TRUE(srv.start());
    Account amy("amy"), ben("ben");
    for (Account *a : {&amy, &ben}) ASSERT_EQ(reg(srv, *a, a->first, a->auth), 0);
    bytes conv = random_bytes(16), amy_id, ben_id;
    {
        Dev a(srv, amy, amy.first), b(srv, ben, ben.first);
        amy_id = a.c.user_id, ben_id = b.c.user_id;
        ASSERT_TRUE(a.c.send(24, conv_payload(conv, random_bytes(32), {member_of(amy, amy_id, {}), member_of(ben, ben_id, {})})));
        a.sync();
    }
    std::vector<bytes> acked;
    uint64_t counter = 0;
    for (int kill_no = 0; kill_no < 3; kill_no++) {
        SCOPED_TRACE(kill_no);
        Dev a(srv, amy, amy.first);
        // the thread names itself once it runs, which a busy machine may put off past the sign-in
        long tid = -1;
        ASSERT_TRUE(wait_until([&] { return (tid = checkpoint_thread(srv.proc->pid)) > 0; }, 60000))
            << "the server has no checkpoint thread";
        bool hit = false;
        // Every few acknowledged envelopes wake the thread; the kill comes once it is seen at work.
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!hit && std::chrono::steady_clock::now() < until) {
            bytes e = envelope(conv, amy_id, ++counter, 256 << 10);
            const uint64_t pos = send_env(a, e);
            ASSERT_NE(pos, 0u);
            acked.push_back(e);
            for (int look = 0; look < 2000 && !hit; look++) hit = at_work(srv.proc->pid, tid);
        }
        ASSERT_TRUE(hit) << "the checkpoint thread was never seen at work";
        ASSERT_EQ(kill(srv.proc->pid, SIGKILL), 0);
        srv.stop();
        ASSERT_TRUE(srv.start(true));
    }
    Dev b(srv, ben, ben.first);
    std::vector<bytes> got = envelopes_of(b.sync());
    ASSERT_EQ(got.size(), acked.size());
    for (size_t i = 0; i < got.size(); i++) EXPECT_TRUE(same_bytes(got[i], acked[i])) << i;
    ASSERT_EQ(srv.stop(), 0);
    qvs_store *st = qvs_store_open((srv.data + "/quorvane.db").c_str());
    ASSERT_NE(st, nullptr);
    std::vector<qvs_envelope> page;
    int more = 0;
    ASSERT_EQ(qvs_history_page(st, conv.data(), UINT64_MAX, 10000, SIZE_MAX, &page, &more), 0);
    ASSERT_EQ(page.size(), acked.size());
    for (size_t i = 0; i < page.size(); i++) EXPECT_TRUE(same_bytes(page[i].body, acked[acked.size() - 1 - i])) << i;
    qvs_store_close(st);
}

// The server killed (SIGKILL) in the middle of a burst of envelopes that
// follows a deletion of what two senders had stored (a purge, a cursor that
// passes copies, a conversation deleted, a sender's account deleted). After
// each restart the counts the store keeps (each account's stored bytes, each
// device's waiting copies and each sender's share of them) are what its rows
// add up to, and no body is left that nothing names: a count that drifted
// would refuse an account at its quota for bytes it no longer has, or never.
TEST(ServerStoreLog, KilledWhileDeletingLeavesTheCountsAsTheRowsAre) {
    ServerProc srv;
    ASSERT_TRUE(srv.start());
    Account amy("amy"), ben("ben"), cy("cy");
    for (Account *a : {&amy, &ben, &cy}) ASSERT_EQ(reg(srv, *a, a->first, a->auth), 0);
    bytes amy_id, ben_id, cy_id;
    {
        Dev a(srv, amy, amy.first), b(srv, ben, ben.first), c(srv, cy, cy.first);
        amy_id = a.c.user_id, ben_id = b.c.user_id, cy_id = c.c.user_id;
    }
    struct Round {
        const char *name;
        uint8_t type;  // the deleting frame, sent by `by` between the two bursts
        int by;        // 0 amy, 1 ben, 2 cy
        std::function<bytes(const bytes &conv, uint64_t pos)> payload;
    };
    const Round rounds[] = {
        {"amy purges hers", 36, 0, [&](const bytes &conv, uint64_t) { return cat({tlv(17, conv), tlv(19, amy_id), tlv(42, be64(0))}); }},
        {"ben's cursor passes copies", 8, 1, [&](const bytes &conv, uint64_t pos) { return tlv(41, cat({conv, be64(pos)})); }},
        {"amy deletes the conversation", 35, 0, [&](const bytes &conv, uint64_t) { return tlv(17, conv); }},
        {"cy deletes her account", 60, 2, [&](const bytes &, uint64_t) { return tlv(2, cy.auth); }},
    };
    uint64_t counter = 0;
    for (const Round &r : rounds) {
        SCOPED_TRACE(r.name);
        const bytes conv = random_bytes(16);
        {
            Dev a(srv, amy, amy.first), b(srv, ben, ben.first), c(srv, cy, cy.first);
            Dev *by[] = {&a, &b, &c};
            for (Dev *d : by) d->sync();
            const quorvane_member members[] = {member_of(amy, amy_id, {&amy.first}), member_of(ben, ben_id, {&ben.first}),
                                               member_of(cy, cy_id, {&cy.first})};
            ASSERT_TRUE(a.c.send(29, cat({conv_payload(conv, random_bytes(32), {members[0], members[1], members[2]}), tlv(39, bytes{3})})));
            ASSERT_EQ(hex(find(c.c.read_type(151), 17)), hex(conv));
            const uint64_t first = send_env(a, envelope(conv, amy_id, ++counter, 3000));
            ASSERT_NE(first, 0u);
            auto burst = [&](Dev &d, const bytes &sender, size_t n) {
                bytes out;
                for (size_t i = 0; i < n; i++) {
                    const bytes f = frame_of(7, tlv(20, envelope(conv, sender, ++counter, 500 + 37 * (i % 50))));
                    out.insert(out.end(), f.begin(), f.end());
                }
                return SSL_write(d.c.ssl, out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size());
            };
            ASSERT_TRUE(burst(a, amy_id, 200));
            ASSERT_TRUE(burst(c, cy_id, 200));
            for (Dev *d : {&a, &c})
                for (int i = 0; i < 200; i++) ASSERT_EQ(d->c.read_type(136).size() >= 8, true) << i;
            // the deletion, then more of amy's: the kill comes with the first of those answered
            ASSERT_TRUE(by[r.by]->c.send(r.type, r.payload(conv, first + 100)));
            ASSERT_TRUE(burst(a, amy_id, 300));
            ASSERT_GE(a.c.read_type(136).size(), 8u);
            ASSERT_EQ(kill(srv.proc->pid, SIGKILL), 0);
        }
        srv.stop();
        {
            Peek p(srv.data + "/quorvane.db");
            EXPECT_EQ(p.num("SELECT count(*) FROM (SELECT user_id, bytes FROM account_stored WHERE bytes != 0 EXCEPT"
                            " SELECT substr(body, 17, 16), SUM(length(body)) FROM (SELECT body FROM envelope_bodies UNION ALL"
                            " SELECT body FROM conv_history WHERE length(body) > 0) GROUP BY 1)"),
                      0)
                << "stored bytes counted that the rows do not hold";
            EXPECT_EQ(p.num("SELECT count(*) FROM (SELECT substr(body, 17, 16), SUM(length(body)) FROM (SELECT body FROM envelope_bodies"
                            " UNION ALL SELECT body FROM conv_history WHERE length(body) > 0) GROUP BY 1 EXCEPT"
                            " SELECT user_id, bytes FROM account_stored)"),
                      0)
                << "stored bytes the rows hold and the count misses";
            EXPECT_EQ(counts_off(p), 0);
            EXPECT_EQ(p.orphans(), 0);
            EXPECT_EQ(p.dangling(), 0);
            EXPECT_GT(p.num("SELECT count(*) FROM envelope_bodies"), 0) << "something was taken before the kill";
        }
        ASSERT_TRUE(srv.start(true));
    }
}
