// The worker's recovery key and backups against the real server: the first
// escrow, the key handed to a second device of the account, a rotation whose
// answer a SIGKILL of the server or of the client cut off (the key kept on
// disk as pending is adopted once it opens the server's escrow), a backup made
// after the first-backup delay restored on a freshly linked device with a
// forged backup of another identity counted and not imported, and the files
// of this machine written whole through SIGKILLs.
#include "worker_backup_support.h"

#include "engine_clock.h"
#include "quorvane_backup.h"
#include "quorvane_escrow.h"

#include <atomic>
#include <fstream>
#include <random>

using namespace qvtest;
using namespace qvtest::node;
using namespace qvtest::backup;

namespace {

constexpr const char *kChildEnv = "QVT_WORKER_BACKUP_CHILD";

// The child of the killed-writer test: the backup settings written again and
// again in both forms, each line of progress after a whole write.
int writing_child(const char *path) {
    for (uint64_t i = 1;; i++) {
        uint8_t rec[QV_BK_FILE_LEN] = {QV_BK_VERSION, static_cast<uint8_t>(i & 1)};
        for (int k = 0; k < 8; k++) rec[2 + k] = static_cast<uint8_t>(i >> (56 - 8 * k));
        rec[10] = static_cast<uint8_t>(i & 1);
        if (worker_write_file(path, rec, sizeof rec) != 0) return 5;
        std::printf("%llu\n", static_cast<unsigned long long>(i));
        std::fflush(stdout);
    }
}

const int child_hook = [] {
    if (const char *s = getenv(kChildEnv)) {
        if (std::strncmp(s, "write:", 6) == 0) _exit(writing_child(s + 6));
        _exit(rotating_child(s));
    }
    return 0;
}();

}  // namespace

// A new account escrows the key it made; the user is told it is not saved
// until they say so (kept in ".bk"); a second device of the account, linked
// with the password, asks the first for the key and holds the same one.
TEST(WorkerBackup, FirstEscrowAndTheKeyOnASecondDevice) {
    ServerProc srv;
    ASSERT_TRUE(srv.start());
    Node amy(srv, "amy");
    ASSERT_TRUE(settled_up(amy));
    quorvane_worker_backup b = bk_of(amy.w.get());
    EXPECT_EQ(b.has_recovery_key, 1);
    EXPECT_EQ(b.key_unsaved, 1);
    const std::string key = rk_text(amy.w.get());
    uint8_t raw[32];
    ASSERT_EQ(quorvane_rk_decode(key.c_str(), raw), 0);
    ASSERT_EQ(quorvane_worker_recovery_key_saved(amy.w.get()), 0);
    EXPECT_EQ(bk_of(amy.w.get()).key_unsaved, 0);
    const std::string bk = read_file(amy.cfg.keystore + ".bk");
    ASSERT_EQ(bk.size(), QV_BK_FILE_LEN);
    EXPECT_EQ(bk[0], 1);
    EXPECT_EQ(bk[10], 0);
    EXPECT_FALSE(file_exists(amy.cfg.keystore + ".rkp")) << "no key left pending";

    Node second(srv, "amy");
    second.cfg.c.register_ = 0;  // linked with the password
    ASSERT_TRUE(second.up());
    ASSERT_TRUE(bk_until(second.w.get(), escrow_settled));
    EXPECT_EQ(rk_text(second.w.get()), key);
    EXPECT_EQ(bk_of(second.w.get()).entered_result, 0);

    // a key typed in: a wrong one is refused and changes nothing
    const std::string other = [] {
        uint8_t k[32];
        char t[70];
        EXPECT_EQ(quorvane_rk_generate(k), 0);
        EXPECT_EQ(quorvane_rk_encode(k, t), 0);
        return std::string(t);
    }();
    EXPECT_EQ(quorvane_worker_set_recovery_key(second.w.get(), "not a key"), -1);
    ASSERT_EQ(quorvane_worker_set_recovery_key(second.w.get(), other.c_str()), 0);
    ASSERT_TRUE(bk_until(second.w.get(), [](const quorvane_worker_backup &s) { return s.entered_result != 0; }));
    EXPECT_EQ(bk_of(second.w.get()).entered_result, -1);
    EXPECT_EQ(rk_text(second.w.get()), key);
}

// A rotation whose escrow the server stored (or dropped) and whose answer
// never came, cut by a SIGKILL of the server: the new key waited on disk,
// and after the restart it is the one held, in memory and in the key store.
TEST(WorkerBackup, RotationAnswerCutByServerKill) {
    for (const char *hold : {"1", "2"}) {
        SCOPED_TRACE(hold);
        ServerProc srv;
        Registered &people = registered({"amy"});
        ASSERT_TRUE(people.start(srv));
        Node amy(srv, "amy", people);
        ASSERT_TRUE(settled_up(amy));
        const std::string before = rk_text(amy.w.get());

        ASSERT_EQ(srv.stop() & 0x7f, 0);
        srv.env["QVS_TEST_ESCROW_HOLD"] = hold;
        ASSERT_TRUE(srv.start(true));
        ASSERT_TRUE(bk_until(amy.w.get(), escrow_settled));  // a new connection's escrow answer
        ASSERT_EQ(quorvane_worker_rotate_recovery_key(amy.w.get()), 0);
        const std::string pending = amy.cfg.keystore + ".rkp";
        ASSERT_TRUE(wait_until([&] { return file_exists(pending) && bk_of(amy.w.get()).busy; }, kWaitMs));
        // the escrow reached the server, which keeps its answer (and with 2 the escrow too)
        ASSERT_TRUE(wait_until([&] { return log_has(srv, std::string(hold) == "1" ? "answer is held" : "not answered"); }, kWaitMs));
        kill_server(srv);
        srv.env.erase("QVS_TEST_ESCROW_HOLD");
        ASSERT_TRUE(srv.start(true));

        ASSERT_TRUE(bk_until(amy.w.get(), [&](const quorvane_worker_backup &b) {
            return escrow_settled(b) && !file_exists(pending);
        }));
        const std::string after = rk_text(amy.w.get());
        EXPECT_NE(after, before);
        EXPECT_EQ(bk_of(amy.w.get()).key_unsaved, 1) << "a new key the user has not seen";
        // the key store holds it: a new worker on the same files has it and it opens the escrow
        amy.w.reset();
        amy.cfg.c.register_ = 0;
        amy.w = amy.cfg.start();
        ASSERT_TRUE(amy.w && wait_code(amy.w.get(), QV_WS_CONNECTED, kWaitMs));
        ASSERT_TRUE(bk_until(amy.w.get(), escrow_settled));
        EXPECT_EQ(rk_text(amy.w.get()), after);
    }
}

// The same cut on the client's side: the worker process is killed after its
// rotated escrow reached the server, whose answer is held. The next start
// finds the pending key on disk and adopts it when the escrow opens with it.
TEST(WorkerBackup, RotationAnswerCutByClientKill) {
    ServerProc srv;
    Registered &people = registered({"amy"});
    ASSERT_TRUE(people.start(srv));
    Node amy(srv, "amy", people);
    ASSERT_TRUE(settled_up(amy));
    const std::string before = rk_text(amy.w.get());
    amy.w.reset();
    ASSERT_EQ(srv.stop() & 0x7f, 0);
    srv.env["QVS_TEST_ESCROW_HOLD"] = "1";
    ASSERT_TRUE(srv.start(true));

    ChildProcess child({"/usr/bin/env", std::string(kChildEnv) + "=" + child_setup(srv, amy), self_exe()},
                       amy.dir.file("child.log"));
    ASSERT_TRUE(wait_until([&] { return log_has(srv, "answer is held") && file_exists(amy.cfg.keystore + ".rkp"); }, kWaitMs))
        << read_file(amy.dir.file("child.log"));
    ASSERT_TRUE(child.running());
    ASSERT_EQ(kill(child.pid, SIGKILL), 0);
    const int st = child.stop();
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);

    amy.cfg.c.register_ = 0;
    amy.w = amy.cfg.start();
    ASSERT_TRUE(amy.w && wait_code(amy.w.get(), QV_WS_CONNECTED, kWaitMs));
    ASSERT_TRUE(bk_until(amy.w.get(), [&](const quorvane_worker_backup &b) {
        return escrow_settled(b) && !file_exists(amy.cfg.keystore + ".rkp");
    }));
    EXPECT_NE(rk_text(amy.w.get()), before);
    EXPECT_FALSE(rk_text(amy.w.get()).empty());
}

// A writer of the backup settings killed at random points: every time the
// file is absent (before the first write) or one whole version, never older
// than the last one seen.
TEST(WorkerBackup, SettingsFileSurvivesKills) {
    TempDir dir;
    const std::string path = dir.file("keys.bk");
    std::mt19937 rng(4321);
    uint64_t last = 0;
    for (int round = 0; round < 12; round++) {
        SCOPED_TRACE(round);
        const std::string progress = dir.file("progress" + std::to_string(round));
        ChildProcess child({"/usr/bin/env", std::string(kChildEnv) + "=write:" + path, self_exe()}, progress);
        const long want = std::uniform_int_distribution<long>(2, 6)(rng);
        ASSERT_TRUE(wait_until([&] {
            const std::string p = read_file(progress);
            return std::count(p.begin(), p.end(), '\n') >= want;
        }, kWaitMs));
        usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(0, 5000)(rng)));
        ASSERT_EQ(kill(child.pid, SIGKILL), 0);
        (void)child.stop();
        const std::string f = read_file(path);
        ASSERT_EQ(f.size(), QV_BK_FILE_LEN) << "torn or missing";
        uint64_t v = 0;
        for (int k = 0; k < 8; k++) v = v << 8 | static_cast<uint8_t>(f[2 + static_cast<size_t>(k)]);
        EXPECT_EQ(f[0], 1);
        EXPECT_EQ(static_cast<uint8_t>(f[1]), v & 1);
        EXPECT_EQ(static_cast<uint8_t>(f[10]), v & 1);
        EXPECT_GE(v, static_cast<uint64_t>(want)) << "a write reported whole is on disk";
        last = v;
    }
    EXPECT_GT(last, 0u);
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

namespace {

std::atomic<uint64_t> g_ahead{0};
uint64_t clock_ahead() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u + g_ahead.load();
}

struct ClockScope {
    ClockScope() { quorvane_engine_set_clock(clock_ahead); }
    ~ClockScope() {
        quorvane_engine_set_clock(nullptr);
        g_ahead = 0;
    }
};

// A backup of the account sealed under its key whose inner record names
// another identity, uploaded and registered by a device of the account.
void forge_backup(Device &d, const uint8_t rk[32], const uint8_t user_id[16]) {
    const bytes salt = random_bytes(16);
    (void)register_backup(d, seal_backup(rk, salt, user_id, random_bytes(32).data(), random_bytes(300)), salt);
}

}  // namespace

// Not restored on the device that made it: a group and a direct conversation
// backed up once the first-backup delay passed on the engine's clock (and not
// before), restored on a device of the account linked afresh with the
// password and the typed recovery key, while the device that made the backup
// is off: every conversation and message comes back from the backup. A
// backup sealed under the same key naming another identity is counted and
// not imported.
TEST(WorkerBackup, BackupAfterTheFirstDelayRestoresOnAFreshDevice) {
    ClockScope clock;
    ServerProc srv;
    ASSERT_TRUE(srv.start());
    Node amy(srv, "amy"), bob(srv, "bob"), cy(srv, "cy");
    // amy's settings include direct messages from her first start
    {
        const uint8_t settings[QV_BK_FILE_LEN] = {QV_BK_VERSION, 1};
        ASSERT_EQ(worker_write_file((amy.cfg.keystore + ".bk").c_str(), settings, sizeof settings), 0);
    }
    ASSERT_TRUE(amy.up());
    ASSERT_TRUE(bob.up());
    ASSERT_TRUE(cy.up());
    ASSERT_TRUE(bk_until(amy.w.get(), escrow_settled));
    const std::string key = rk_text(amy.w.get());

    const bytes group = amy.create({amy.member("bob", false), amy.member("cy", false)});
    const bytes dm = amy.create({amy.member("bob", true)});
    ASSERT_TRUE(wait_until([&] { return bob.knows(group) && bob.knows(dm) && cy.knows(group); }, kWaitMs));
    for (const char *t : {"g one", "g two"}) ASSERT_EQ(quorvane_worker_send_text(amy.w.get(), group.data(), t), 0);
    ASSERT_EQ(quorvane_worker_send_text(bob.w.get(), group.data(), "g bob"), 0);
    ASSERT_EQ(quorvane_worker_send_text(amy.w.get(), dm.data(), "d amy"), 0);
    ASSERT_EQ(quorvane_worker_send_text(bob.w.get(), dm.data(), "d bob"), 0);
    expect_texts(amy, group, bob.uid, {"g bob"});
    expect_texts(amy, dm, bob.uid, {"d bob"});
    expect_texts(amy, group, amy.uid, {"g one", "g two"});
    expect_texts(amy, dm, amy.uid, {"d amy"});
    quorvane_worker_backup b = bk_of(amy.w.get());
    EXPECT_EQ(b.last_backup_ms, 0) << "the first backup waits";
    EXPECT_EQ(b.last_result, 0);

    g_ahead = 11 * 60000;
    ASSERT_TRUE(bk_until(amy.w.get(), [](const quorvane_worker_backup &s) { return s.last_result != 0; }));
    b = bk_of(amy.w.get());
    ASSERT_EQ(b.last_result, 1);
    EXPECT_GT(b.last_backup_ms, 0);
    EXPECT_EQ(read_file(amy.cfg.keystore + ".bk").size(), QV_BK_FILE_LEN);
    amy.w.reset();  // nobody of the account can hand the history over now

    Node fresh(srv, "amy");
    fresh.cfg.c.register_ = 0;
    ASSERT_TRUE(fresh.up());
    ASSERT_TRUE(wait_until([&] { return bk_of(fresh.w.get()).escrow_known == 1; }, kWaitMs));
    EXPECT_EQ(bk_of(fresh.w.get()).key_opens_escrow, 0);
    EXPECT_TRUE(fresh.texts_by(group, amy.uid).empty());

    {
        Device forger(srv, "amy", 9);
        ASSERT_EQ(quorvane_client_store_build(fresh.w->keys.identity_priv, &forger.keys.k), 0);
        ASSERT_TRUE(forger.enroll());
        ASSERT_TRUE(forger.online());
        uint8_t rk[32];
        ASSERT_EQ(quorvane_rk_decode(key.c_str(), rk), 0);
        forge_backup(forger, rk, fresh.uid);
    }

    ASSERT_EQ(quorvane_worker_set_recovery_key(fresh.w.get(), key.c_str()), 0);
    ASSERT_TRUE(bk_until(fresh.w.get(), [](const quorvane_worker_backup &s) { return s.entered_result != 0; }));
    ASSERT_EQ(bk_of(fresh.w.get()).entered_result, 1);
    ASSERT_EQ(quorvane_worker_backup_restore(fresh.w.get()), 0);
    ASSERT_TRUE(bk_until(fresh.w.get(), [](const quorvane_worker_backup &s) { return s.restore_finished == 1; }, 2 * kWaitMs));
    b = bk_of(fresh.w.get());
    EXPECT_EQ(b.slot_count, 2);
    EXPECT_EQ(b.restored, 1);
    EXPECT_EQ(b.other_identity, 1);
    EXPECT_EQ(b.failed, 0);
    EXPECT_TRUE(fresh.knows(group));
    EXPECT_TRUE(fresh.knows(dm));
    EXPECT_EQ(fresh.texts_by(group, amy.uid), (std::vector<std::string>{"g one", "g two"}));
    EXPECT_EQ(fresh.texts_by(group, bob.uid), std::vector<std::string>{"g bob"});
    EXPECT_EQ(fresh.texts_by(dm, amy.uid), std::vector<std::string>{"d amy"});
    EXPECT_EQ(fresh.texts_by(dm, bob.uid), std::vector<std::string>{"d bob"});
}

// Backups on request: a rotated key deletes the server's
// backups before the next one (one is kept, under the new key, and restores),
// and so does switching direct messages off.
TEST(WorkerBackup, RotationAndDirectMessagesOffReplaceTheBackups) {
    ServerProc srv;
    Registered &people = registered({"amy"});
    ASSERT_TRUE(people.start(srv));
    Node amy(srv, "amy", people);
    ASSERT_TRUE(settled_up(amy));
    auto backed_up = [&](int64_t after) {
        return bk_until(amy.w.get(), [&](const quorvane_worker_backup &s) { return s.last_result == 1 && s.last_backup_ms > after && !s.busy; });
    };
    auto slots = [&] { return backup_rows(srv); };
    ASSERT_EQ(quorvane_worker_backup_now(amy.w.get()), 0);
    ASSERT_TRUE(backed_up(0));
    int64_t last = bk_of(amy.w.get()).last_backup_ms;
    ASSERT_EQ(quorvane_worker_backup_now(amy.w.get()), 0);
    ASSERT_TRUE(backed_up(last));
    EXPECT_EQ(slots(), 2);

    const std::string before = rk_text(amy.w.get());
    last = bk_of(amy.w.get()).last_backup_ms;
    ASSERT_EQ(quorvane_worker_rotate_recovery_key(amy.w.get()), 0);
    ASSERT_TRUE(backed_up(last)) << "a backup under the new key";
    EXPECT_NE(rk_text(amy.w.get()), before);
    EXPECT_EQ(slots(), 1) << "the old key's backups went first";
    ASSERT_EQ(quorvane_worker_backup_restore(amy.w.get()), 0);
    ASSERT_TRUE(bk_until(amy.w.get(), [](const quorvane_worker_backup &s) { return s.restore_finished == 1; }));
    EXPECT_EQ(bk_of(amy.w.get()).restored, 1);
    EXPECT_EQ(bk_of(amy.w.get()).failed, 0);

    ASSERT_EQ(quorvane_worker_backup_now(amy.w.get()), 0);
    last = bk_of(amy.w.get()).last_backup_ms;
    ASSERT_TRUE(backed_up(last));
    EXPECT_EQ(slots(), 2);
    last = bk_of(amy.w.get()).last_backup_ms;
    ASSERT_EQ(quorvane_worker_backup_set_dms(amy.w.get(), 0), 0);
    ASSERT_TRUE(backed_up(last));
    EXPECT_EQ(slots(), 1);
    EXPECT_EQ(read_file(amy.cfg.keystore + ".bk")[1], 0);
}

namespace {

// The worker whose new key's way the probe below steps into, the call a
// screen makes there, and the ".bk" file as the key store took the key.
quorvane_worker *g_between = nullptr;
int (*g_between_call)(quorvane_worker *) = nullptr;
std::string g_bk_path, g_bk_at_reseal;
std::atomic<int> g_called{0};

struct ProbeScope {
    ~ProbeScope() {
        qv_bk_probe = nullptr;
        g_between = nullptr;
        g_between_call = nullptr;
    }
};

}  // namespace

// A screen's call that writes the backup settings while a rotated key is on
// its way into the key store: the worker lets its mutex go there (for the
// write of ".bk" and the key store's scrypt), so the call lands between the
// record that says the new key is unsaved and the key store's taking it.
// Whatever the call writes, the file must still say unsaved once the key
// store holds the key: a process ended there (before a later write puts it
// right) would start with a key the user never saw counted as saved, while
// the backups under the old one are deleted.
TEST(WorkerBackup, AScreenWriteDuringARotationKeepsTheNewKeyUnsaved) {
    struct Call {
        const char *name;
        int (*call)(quorvane_worker *);
    };
    const Call calls[] = {
        {"direct messages on", [](quorvane_worker *w) { return quorvane_worker_backup_set_dms(w, 1); }},
        {"the old key saved", [](quorvane_worker *w) { return quorvane_worker_recovery_key_saved(w); }},
    };
    for (const Call &c : calls) {
        SCOPED_TRACE(c.name);
        ServerProc srv;
        Registered &people = registered({"amy"});
        ASSERT_TRUE(people.start(srv));
        Node amy(srv, "amy", people);
        ASSERT_TRUE(settled_up(amy));
        ASSERT_EQ(quorvane_worker_recovery_key_saved(amy.w.get()), 0);
        ASSERT_EQ(read_file(amy.cfg.keystore + ".bk")[10], 0);
        const std::string before = rk_text(amy.w.get());

        ProbeScope scope;
        g_between = amy.w.get();
        g_between_call = c.call;
        g_bk_path = amy.cfg.keystore + ".bk";
        g_bk_at_reseal.clear();
        g_called = 0;
        // on the worker's thread with its mutex held: let go as the worker does next
        qv_bk_probe = [](const char *step) {
            if (!g_between) return;
            if (std::strcmp(step, "unsaved-kept") == 0) {
                pthread_mutex_unlock(&g_between->mu);
                g_called = g_between_call(g_between) == 0 ? 1 : -1;
                pthread_mutex_lock(&g_between->mu);
            } else if (std::strcmp(step, "store-resealed") == 0) {
                g_bk_at_reseal = read_file(g_bk_path);
            }
        };
        ASSERT_EQ(quorvane_worker_rotate_recovery_key(amy.w.get()), 0);
        ASSERT_TRUE(bk_until(amy.w.get(), [&](const quorvane_worker_backup &b) {
            return escrow_settled(b) && rk_text(amy.w.get()) != before;
        }));
        EXPECT_EQ(g_called.load(), 1);
        EXPECT_EQ(bk_of(amy.w.get()).key_unsaved, 1);
        ASSERT_EQ(g_bk_at_reseal.size(), QV_BK_FILE_LEN);
        EXPECT_EQ(g_bk_at_reseal[10], 1) << "the key store holds a new key the file counts as saved";
    }
}
