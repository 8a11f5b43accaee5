// The recovery key and backups against a crash, a full disk and a careless
// user: a rotation killed at every step of the new key's way (its pending
// copy, the escrow's answer, the unsaved mark, the key store, the deletion
// of the backups under the old key) and reopened; a restore whose store files
// cannot be written; the backup settings that cannot be written; a key
// rotated after the password changed in the same run; forged backups.
#include "worker_backup_support.h"

#include "client_store.h"
#include "quorvane_bytes.h"

#include <chrono>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>

using namespace qvtest;
using namespace qvtest::node;
using namespace qvtest::backup;

namespace {

constexpr const char *kChildEnv = "QVT_WORKER_BACKUP_HOSTILE_CHILD";

const int child_hook = [] {
    if (const char *s = getenv(kChildEnv)) _exit(rotating_child(s));
    return 0;
}();

// The recovery key the key store at `path` holds under the password ("" when it does not open).
std::string stored_key(const std::string &path, const char *password) {
    quorvane_device_keys k{};
    char t[70] = {};
    const bool ok = quorvane_client_store_open(path.c_str(), password, &k) == 0 && k.has_recovery_key &&
                    quorvane_rk_encode(k.recovery_key, t) == 0;
    quorvane_device_keys_cleanse(&k);
    return ok ? std::string(t) : std::string();
}

// A conversation of the node's own, with the texts sent into it and taken by the server.
bytes own_conv_with(Node &n, const std::vector<std::string> &texts) {
    const bytes conv = n.create({});
    size_t from = 0;
    for (const std::string &t : texts) {
        EXPECT_EQ(quorvane_worker_send_text(n.w.get(), conv.data(), t.c_str()), 0);
        EXPECT_NE(n.accepted(conv, &from), 0u);
    }
    return conv;
}

}  // namespace

// At each step a child process rotating the key dies by SIGKILL; a worker
// started again on its files ends with the new key held, marked unsaved,
// opening the server's escrow and kept in the key store, no pending copy
// left, and every backup the server keeps opening with it: none made under
// the old key is left behind.
TEST(WorkerBackupHostile, RotationKilledAtEveryStep) {
    ServerProc srv;
    Registered &people = registered({"amy"});
    ASSERT_TRUE(people.start(srv));
    Node amy(srv, "amy", people);
    ASSERT_TRUE(settled_up(amy));
    const std::string pending = amy.cfg.keystore + ".rkp";
    for (const char *step : {"pending-kept", "escrow-acked", "unsaved-kept", "store-resealed", "backups-deleted", "pending-dropped"}) {
        SCOPED_TRACE(step);
        ASSERT_TRUE(bk_until(amy.w.get(), escrow_settled));
        ASSERT_EQ(quorvane_worker_recovery_key_saved(amy.w.get()), 0);
        ASSERT_TRUE(backed_up(amy.w.get())) << "a backup under the key before";
        const std::string before = rk_text(amy.w.get());
        amy.w.reset();

        ChildProcess child({"/usr/bin/env", std::string(kChildEnv) + "=" + child_setup(srv, amy, step), self_exe()},
                           amy.dir.file("child.log"));
        int st = 0;
        ASSERT_TRUE(wait_until([&] { return waitpid(child.pid, &st, WNOHANG) == child.pid; }, 2 * kWaitMs))
            << "the child never reached the step";
        child.pid = -1;  // reaped here, with its status
        ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "status " << st << ": " << read_file(amy.dir.file("child.log"));

        amy.w = amy.cfg.start();
        ASSERT_TRUE(amy.w && wait_code(amy.w.get(), QV_WS_CONNECTED, kWaitMs));
        ASSERT_TRUE(bk_until(amy.w.get(), [&](const quorvane_worker_backup &b) { return escrow_settled(b) && !file_exists(pending); },
                             2 * kWaitMs));
        const std::string after = rk_text(amy.w.get());
        EXPECT_NE(after, before);
        EXPECT_EQ(bk_of(amy.w.get()).key_unsaved, 1) << "the user has not seen this key";
        EXPECT_EQ(read_file(amy.cfg.keystore + ".bk")[10], 1);
        ASSERT_TRUE(backed_up(amy.w.get()));
        ASSERT_EQ(quorvane_worker_backup_restore(amy.w.get()), 0);
        ASSERT_TRUE(bk_until(amy.w.get(), [](const quorvane_worker_backup &b) { return b.restore_finished == 1; }));
        const quorvane_worker_backup b = bk_of(amy.w.get());
        EXPECT_EQ(b.failed, 0) << "a backup under the old key is left";
        EXPECT_GE(b.restored, 1);
        EXPECT_EQ(b.restored, b.slot_count);
        EXPECT_EQ(stored_key(amy.cfg.keystore, amy.cfg.password.c_str()), after) << "the key store holds the key";
    }
}

// The store cannot grow past 16 KiB while a device restores a backup of
// 40 KB of texts: the import's files stay queued and the screens are not
// told of a restore whose messages are not on disk. Once the files can be
// written the restore is shown, and the store read back from disk holds it.
TEST(WorkerBackupHostile, RestoreShownOnlyOnceItsFilesAreWritten) {
    ServerProc srv;
    Registered &people = registered({"amy"});
    ASSERT_TRUE(people.start(srv));
    Node amy(srv, "amy", people);
    ASSERT_TRUE(settled_up(amy));
    constexpr size_t kTexts = 20;
    const bytes conv = own_conv_with(amy, std::vector<std::string>(kTexts, std::string(2000, 'r')));
    ASSERT_TRUE(backed_up(amy.w.get()));
    const std::string key = rk_text(amy.w.get());
    amy.w.reset();

    Node fresh(srv, "amy");
    fresh.cfg.c.register_ = 0;
    ASSERT_TRUE(fresh.up());
    ASSERT_TRUE(bk_until(fresh.w.get(), [](const quorvane_worker_backup &b) { return b.escrow_known == 1 && !b.busy; }));
    ASSERT_EQ(quorvane_worker_set_recovery_key(fresh.w.get(), key.c_str()), 0);
    ASSERT_TRUE(bk_until(fresh.w.get(), [](const quorvane_worker_backup &b) { return b.entered_result != 0; }));
    ASSERT_EQ(bk_of(fresh.w.get()).entered_result, 1);
    ASSERT_TRUE(bk_until(fresh.w.get(), escrow_settled));

    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    void (*was)(int) = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 16384;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    ASSERT_EQ(quorvane_worker_backup_restore(fresh.w.get()), 0);
    const bool stuck = wait_until([&] { return std::string(status_of(fresh.w.get()).text).find(QV_W_STORE_UNWRITTEN_TEXT) != std::string::npos; },
                                  2 * kWaitMs);
    const quorvane_worker_backup during = bk_of(fresh.w.get());
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    signal(SIGXFSZ, was);
    ASSERT_TRUE(stuck) << "the store's files were written past the limit";
    EXPECT_EQ(during.restored, 0) << "a restore shown before its messages are on disk";

    ASSERT_TRUE(bk_until(fresh.w.get(), [](const quorvane_worker_backup &b) { return b.restore_finished == 1; }, 2 * kWaitMs));
    EXPECT_EQ(bk_of(fresh.w.get()).restored, 1);
    ASSERT_TRUE(wait_code(fresh.w.get(), QV_WS_CONNECTED, kWaitMs));
    uint8_t identity[32];
    pthread_mutex_lock(&fresh.w->mu);
    std::memcpy(identity, fresh.w->keys.identity_priv, 32);
    pthread_mutex_unlock(&fresh.w->mu);
    fresh.w.reset();
    quorvane_msgstore *ms = quorvane_msgstore_open(fresh.cfg.msgstore.c_str(), identity);
    quorvane_cleanse(identity, sizeof identity);
    ASSERT_NE(ms, nullptr);
    EXPECT_EQ(quorvane_msgstore_msg_count(ms, conv.data()), kTexts);
    quorvane_msgstore_close(ms);
}

// Backup settings that cannot be written (a directory stands where the
// temporary file goes): a screen's change is refused and changes nothing;
// the unsaved mark of a key rotated meanwhile reaches the file once it can.
TEST(WorkerBackupHostile, SettingsThatCannotBeWritten) {
    ServerProc srv;
    Registered &people = registered({"amy"});
    ASSERT_TRUE(people.start(srv));
    Node amy(srv, "amy", people);
    ASSERT_TRUE(settled_up(amy));
    const std::string bk = amy.cfg.keystore + ".bk", blocker = bk + ".tmp";
    ASSERT_EQ(bk_of(amy.w.get()).key_unsaved, 1);
    ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
    EXPECT_EQ(quorvane_worker_backup_set_dms(amy.w.get(), 1), -1);
    EXPECT_EQ(quorvane_worker_recovery_key_saved(amy.w.get()), -1);
    quorvane_worker_backup b = bk_of(amy.w.get());
    EXPECT_EQ(b.include_dms, 0) << "shown as set, not kept";
    EXPECT_EQ(b.key_unsaved, 1) << "shown as saved, not kept";
    ASSERT_EQ(rmdir(blocker.c_str()), 0);
    ASSERT_EQ(quorvane_worker_recovery_key_saved(amy.w.get()), 0);
    ASSERT_EQ(read_file(bk)[10], 0);

    const std::string before = rk_text(amy.w.get());
    ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
    ASSERT_EQ(quorvane_worker_rotate_recovery_key(amy.w.get()), 0);
    ASSERT_TRUE(bk_until(amy.w.get(), [&](const quorvane_worker_backup &s) { return escrow_settled(s) && s.key_unsaved == 1; }));
    EXPECT_NE(rk_text(amy.w.get()), before);
    EXPECT_EQ(read_file(bk)[10], 0) << "the file could not have been written";
    ASSERT_EQ(rmdir(blocker.c_str()), 0);
    EXPECT_TRUE(wait_until([&] { return read_file(bk).size() == QV_BK_FILE_LEN && read_file(bk)[10] == 1; }, kWaitMs))
        << "the new key's unsaved mark never reached the disk";
}

// Direct messages switched off while the server is away, and the program
// quits before the server's backups (which hold them) are deleted: the next
// start deletes them before it makes one, and only once. The wish was kept
// in memory alone, so the next start uploaded beside them and kept them.
TEST(WorkerBackupHostile, DirectMessagesSwitchedOffBeforeARestartStillDeleteTheBackups) {
    ServerProc srv;
    Registered &people = registered({"amy"});
    ASSERT_TRUE(people.start(srv));
    Node amy(srv, "amy", people);
    ASSERT_TRUE(settled_up(amy));
    ASSERT_EQ(quorvane_worker_backup_set_dms(amy.w.get(), 1), 0);
    ASSERT_TRUE(backed_up(amy.w.get()));
    ASSERT_TRUE(backed_up(amy.w.get()));
    ASSERT_EQ(backup_rows(srv), 2);
    ASSERT_EQ(srv.stop() & 0x7f, 0);
    ASSERT_EQ(quorvane_worker_backup_set_dms(amy.w.get(), 0), 0);
    amy.w.reset();
    ASSERT_TRUE(srv.start(true));
    ASSERT_TRUE(settled_up(amy));
    EXPECT_EQ(bk_of(amy.w.get()).include_dms, 0);
    ASSERT_TRUE(backed_up(amy.w.get()));
    EXPECT_EQ(backup_rows(srv), 1) << "the backups with direct messages went before the new one";
    amy.w.reset();
    ASSERT_TRUE(settled_up(amy));
    ASSERT_TRUE(backed_up(amy.w.get()));
    EXPECT_EQ(backup_rows(srv), 2) << "and only once";
}

// A backup settings file that is there but damaged loads as what its bytes
// still tell, with the recovery key counted as not saved, says so in the
// log, and is written whole again. It loaded as defaults, which say the key
// is saved: one the user never wrote down would never be asked for again.
TEST(WorkerBackupHostile, DamagedSettingsKeepTheKeyUnsaved) {
    ServerProc srv;
    Registered &people = registered({"amy"});
    ASSERT_TRUE(people.start(srv));
    Node amy(srv, "amy", people);
    const std::string bk = amy.cfg.keystore + ".bk";
    // a backup a minute ago, as the file holds its time: none is due while the case runs
    const uint64_t last = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count() - 60000);
    uint8_t at[8];
    qv_bytes::put_be64(at, last);
    const struct {
        const char *name;
        bytes file;
        int dms;
        uint64_t last;
    } cases[] = {
        {"cut short after its direct messages", {1, 1, 0, 0}, 1, 0},
        {"cut short after its time", {1, 1, at[0], at[1], at[2], at[3], at[4], at[5], at[6], at[7]}, 1, last},
        {"a byte too long", {1, 1, at[0], at[1], at[2], at[3], at[4], at[5], at[6], at[7], 0, 0}, 1, last},
        {"a saved mark no field holds", {1, 1, at[0], at[1], at[2], at[3], at[4], at[5], at[6], at[7], 7}, 1, last},
        {"a direct-message value no field holds", {1, 9, at[0], at[1], at[2], at[3], at[4], at[5], at[6], at[7], 0}, 0, last},
        {"another version", {2, 1, at[0], at[1], at[2], at[3], at[4], at[5], at[6], at[7], 0}, 0, 0},
        {"empty", {}, 0, 0},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        ASSERT_TRUE(settled_up(amy));
        ASSERT_EQ(quorvane_worker_recovery_key_saved(amy.w.get()), 0);
        amy.w.reset();
        put_file(bk, t.file);
        LogCapture log;
        ASSERT_TRUE(settled_up(amy));
        const quorvane_worker_backup b = bk_of(amy.w.get());
        EXPECT_EQ(b.key_unsaved, 1);
        EXPECT_EQ(b.include_dms, t.dms);
        EXPECT_EQ(static_cast<uint64_t>(b.last_backup_ms), t.last);
        EXPECT_TRUE(log.contains("worker: the backup settings file")) << log.text();
        EXPECT_TRUE(wait_until([&] { return read_file(bk).size() == QV_BK_FILE_LEN; }, kWaitMs)) << "written whole again";
        const std::string now = read_file(bk);
        EXPECT_EQ(now[1], t.dms);
        EXPECT_EQ(now[10], 1);
    }
}

// A password changed, then the key rotated in the same run: the key store is
// resealed under the new password, and the next start with it holds the
// rotated key.
TEST(WorkerBackupHostile, KeyRotatedAfterThePasswordChanged) {
    ServerProc srv;
    Registered &people = registered({"amy"});
    ASSERT_TRUE(people.start(srv));
    Node amy(srv, "amy", people);
    ASSERT_TRUE(settled_up(amy));
    ASSERT_EQ(quorvane_worker_change_password(amy.w.get(), "correct horse", "battery staple"), 0);
    uint8_t code = 255;
    ASSERT_TRUE(wait_until([&] { return quorvane_worker_take_password_change(amy.w.get(), &code) == 1; }, kWaitMs));
    ASSERT_EQ(code, 0);
    const std::string before = rk_text(amy.w.get());
    ASSERT_EQ(quorvane_worker_rotate_recovery_key(amy.w.get()), 0);
    ASSERT_TRUE(bk_until(amy.w.get(), [&](const quorvane_worker_backup &b) {
        return escrow_settled(b) && !file_exists(amy.cfg.keystore + ".rkp");
    }));
    const std::string rotated = rk_text(amy.w.get());
    ASSERT_NE(rotated, before);
    amy.w.reset();
    EXPECT_EQ(stored_key(amy.cfg.keystore, "battery staple"), rotated);

    amy.cfg.password = "battery staple";
    amy.w = amy.cfg.start();
    ASSERT_TRUE(amy.w && wait_code(amy.w.get(), QV_WS_CONNECTED, kWaitMs)) << status_of(amy.w.get()).text;
    ASSERT_TRUE(bk_until(amy.w.get(), escrow_settled));
    EXPECT_EQ(rk_text(amy.w.get()), rotated);
}

// A device of the account (or a server) puts forged backups beside the real
// one: cut short, a byte changed, sealed under another key, naming another
// user, a history that does not parse, and two whose listed size is 0 or
// past what a backup can be. A restore counts each forged one failed (the
// sizes it cannot take are not fetched at all) and changes nothing with
// them; the real one is restored, also when the server lists it larger than
// its blob is.
TEST(WorkerBackupHostile, ForgedBackupsCountedNotImported) {
    ServerProc srv;
    Registered &people = registered({"amy"});
    ASSERT_TRUE(people.start(srv));
    Node amy(srv, "amy", people);
    ASSERT_TRUE(settled_up(amy));
    const bytes conv = own_conv_with(amy, {"one", "two", "three"});
    ASSERT_TRUE(backed_up(amy.w.get()));
    const size_t convs_before = quorvane_worker_conv_count(amy.w.get());
    uint8_t rk[32];
    ASSERT_EQ(quorvane_rk_decode(rk_text(amy.w.get()).c_str(), rk), 0);
    const bytes identity = own_key(amy, &quorvane_device_keys::identity_pub);

    std::vector<bytes> huge;
    {
        Device forger(srv, "amy", 9);
        pthread_mutex_lock(&amy.w->mu);
        const int built = quorvane_client_store_build(amy.w->keys.identity_priv, &forger.keys.k);
        pthread_mutex_unlock(&amy.w->mu);
        ASSERT_EQ(built, 0);
        ASSERT_TRUE(forger.enroll());
        ASSERT_TRUE(forger.online());
        const bytes history = {1, 0, 0, 0, 1, 0xEE, 0xEE};  // one entry that is cut short
        const bytes other_key = random_bytes(32), other_user = random_bytes(16);
        struct Forged {
            const char *name;
            std::function<bytes(const bytes &salt)> make;
        };
        const Forged forged[] = {
            {"cut", [&](const bytes &salt) {
                 bytes s = seal_backup(rk, salt, amy.uid, identity.data(), random_bytes(70000));
                 s.resize(s.size() - 100);
                 return s;
             }},
            {"changed", [&](const bytes &salt) {
                 bytes s = seal_backup(rk, salt, amy.uid, identity.data(), random_bytes(300));
                 s[s.size() / 2] ^= 1;
                 return s;
             }},
            {"another key", [&](const bytes &salt) { return seal_backup(other_key.data(), salt, amy.uid, identity.data(), random_bytes(300)); }},
            {"another user", [&](const bytes &salt) { return seal_backup(rk, salt, other_user.data(), identity.data(), random_bytes(300)); }},
            {"no history", [&](const bytes &salt) { return seal_backup(rk, salt, amy.uid, identity.data(), history); }},
            {"listed huge", [&](const bytes &) { return random_bytes(500); }},
            {"listed empty", [&](const bytes &) { return random_bytes(500); }},
        };
        for (const Forged &f : forged) {
            SCOPED_TRACE(f.name);
            const bytes salt = random_bytes(16);
            const bytes id = register_backup(forger, f.make(salt), salt);
            if (std::strncmp(f.name, "listed", 6) == 0) huge.push_back(id);
        }
    }
    ASSERT_EQ(backup_rows(srv), 8);
    // the server lists sizes from its rows: two are past any backup or empty, the real one larger than its blob
    ASSERT_EQ(srv.stop() & 0x7f, 0);
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open((srv.data + "/quorvane.db").c_str(), &db), SQLITE_OK);
        auto set_size = [&](const char *sql, const bytes *id) {
            sqlite3_stmt *q = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &q, nullptr), SQLITE_OK);
            if (id) {
                ASSERT_EQ(sqlite3_bind_blob(q, 1, id->data(), 16, SQLITE_TRANSIENT), SQLITE_OK);
            }
            EXPECT_EQ(sqlite3_step(q), SQLITE_DONE);
            sqlite3_finalize(q);
        };
        set_size("UPDATE backups SET size = size + 4096 WHERE at_ms = (SELECT min(at_ms) FROM backups)", nullptr);
        set_size("UPDATE backups SET size = 1099511627776 WHERE blob_id = ?1", &huge[0]);
        set_size("UPDATE backups SET size = 0 WHERE blob_id = ?1", &huge[1]);
        sqlite3_close(db);
    }
    ASSERT_TRUE(srv.start(true));
    ASSERT_TRUE(wait_code(amy.w.get(), QV_WS_CONNECTED, kWaitMs));
    ASSERT_TRUE(bk_until(amy.w.get(), escrow_settled));

    ASSERT_EQ(quorvane_worker_backup_restore(amy.w.get()), 0);
    ASSERT_TRUE(bk_until(amy.w.get(), [](const quorvane_worker_backup &b) { return b.restore_finished == 1; }, 2 * kWaitMs));
    const quorvane_worker_backup b = bk_of(amy.w.get());
    EXPECT_EQ(b.slot_count, 8);
    EXPECT_EQ(b.restored, 1);
    EXPECT_EQ(b.failed, 5);
    EXPECT_EQ(b.other_identity, 0);
    EXPECT_EQ(quorvane_worker_conv_count(amy.w.get()), convs_before);
    EXPECT_EQ(amy.texts_by(conv, amy.uid), (std::vector<std::string>{"one", "two", "three"}));
}
