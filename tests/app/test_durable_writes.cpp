// Every writer of a whole file, traced by strace as it writes: the file is
// synced before it takes its name, and the name's directory is synced after
// (a cache's is not). One row a writer, each run alone in this binary
// started again as a subject, so that the trace holds its calls only. The
// download, the emoji caches, the emoji seed and the server's uploads are
// traced beside their own cases (test_worker_xfer_file, test_client_emojicache,
// test_ui_emojiseed, test_server_blobs).
#include "app.h"
#include "client_blobcache.h"
#include "client_instbar.h"
#include "client_loginprefs.h"
#include "client_msgstore.h"
#include "client_pin.h"
#include "client_store.h"
#include "n_files.h"
#include "n_gui_theme.h"
#include "qv_test_support.h"
#include "quorvane_crypto.h"
#include "quorvane_keyfile.h"
#include "screen_rkshow.h"
#include "server_keys.h"
#include "ui_emoji_picker.h"
#include "ui_kit.h"
#include "worker_backup.h"
#include "worker_internal.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Target {
    const char *name;  // in the row's folder
    bool cache;
    bool told = true;  // the row learns whether it was written (a writer that returns nothing only logs a failure)
};

struct Row {
    const char *writer;
    std::vector<Target> targets;
    std::function<bool(const std::string &dir)> write;  // in the subject: true when the writer said it wrote
    std::function<void(const std::string &dir)> before = {};  // in the test, before the subject runs
};

constexpr quorvane_scrypt_params kCheapScrypt = {1024, 1, 1};

std::unique_ptr<quorvane_app, decltype(&free)> bare_app(const std::string &dir) {
    std::unique_ptr<quorvane_app, decltype(&free)> app{static_cast<quorvane_app *>(calloc(1, sizeof(quorvane_app))), free};
    if (app) std::snprintf(app->account_dir, sizeof app->account_dir, "%s", dir.c_str());
    return app;
}

bool make_server_keys(const std::string &d) {
    qvs_keys k;
    const bool ok = qvs_keys_load_or_create(d + "/srv", &k) == 0;
    qvs_keys_wipe(&k);
    return ok;
}

const std::vector<Row> &rows() {
    static const std::vector<Row> table = {
        {"the toolkit's theme and layout files", {{"theme.json", false}},
         [](const std::string &d) {
             std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root{cJSON_CreateObject(), cJSON_Delete};
             return root && cJSON_AddNumberToObject(root.get(), "corner_rx", 3) &&
                    _n_gui_json_write_file(root.get(), (d + "/theme.json").c_str()) == 0;
         }},
        {"the sealed key file", {{"device.keys", false}},
         [](const std::string &d) {
             const uint8_t secret[40] = {1, 2, 3};
             return quorvane_keyfile_seal((d + "/device.keys").c_str(), "pw", secret, sizeof secret, &kCheapScrypt) == 0;
         }},
        {"the public-key file", {{"device.keys.pub", false}},
         [](const std::string &d) {
             quorvane_device_keys k{};
             const bool ok = quorvane_client_store_build(nullptr, &k) == 0 &&
                             quorvane_client_store_write_pub((d + "/device.keys").c_str(), &k) == 0;
             quorvane_device_keys_cleanse(&k);
             return ok;
         }},
        {"the pending revocation", {{"device.keys.revoke", false}},
         [](const std::string &d) {
             const uint8_t x[32] = {7}, e[32] = {8};
             return quorvane_client_store_write_revoke((d + "/device.keys").c_str(), x, e) == 0;
         }},
        {"the server's pinned key, on first use", {{"pin", false}},
         [](const std::string &d) {
             const uint8_t key[32] = {9};
             return quorvane_pin_check((d + "/pin").c_str(), key) == 0;
         }},
        {"the server's pinned key, accepted anew", {{"pin", false}},
         [](const std::string &d) {
             const uint8_t key[32] = {10};
             return quorvane_pin_set((d + "/pin").c_str(), key) == 0;
         }},
        {"the login preferences", {{"loginprefs", false}},
         [](const std::string &d) {
             quorvane_loginprefs p{};
             std::snprintf(p.server, sizeof p.server, "chat.example:7400");
             std::snprintf(p.username, sizeof p.username, "alice");
             p.remember_user = 1;
             p.theme = -1;
             return quorvane_loginprefs_save((d + "/loginprefs").c_str(), &p) == 0;
         }},
        {"the muted instances of the instance bar", {{"instmute", false}},
         [](const std::string &d) {
             const uint8_t ids[2][16] = {{1}, {2}};
             return quorvane_instmute_save((d + "/instmute").c_str(), ids, 2) == 0;
         }},
        {"a message-store file", {{"msgstore/profile.dat", false}},
         [](const std::string &d) {
             const uint8_t secret[32] = {11};
             quorvane_msgstore *ms = quorvane_msgstore_open((d + "/msgstore").c_str(), secret);
             const bool ok = ms && quorvane_msgstore_set_self_profile(ms, "Alice", "about") == 0;
             quorvane_msgstore_close(ms);
             return ok;
         }},
        {"a blob-cache entry", {{"blobs/small/0c000000000000000000000000000000", true}},
         [](const std::string &d) {
             const uint8_t id[16] = {12}, blob[100] = {13};
             return quorvane_blobcache_put((d + "/blobs").c_str(), id, blob, sizeof blob, 1 << 20) == 0;
         }},
        {"the backup settings (keys.bk)", {{"keys.bk", false}},
         [](const std::string &d) {
             const uint8_t rec[11] = {1};
             return worker_write_file((d + "/keys.bk").c_str(), rec, sizeof rec) == 0;
         }},
        {"an instance's avatar", {{"instavatars/0d.png", true}},
         [](const std::string &d) {
             const uint8_t png[64] = {0x89, 'P', 'N', 'G'};
             return mkdir((d + "/instavatars").c_str(), 0700) == 0 &&
                    worker_keep_avatar((d + "/instavatars/0d.png").c_str(), png, sizeof png);
         }},
        // each made alone: the other's folder sync must not stand in for its own
        {"the server's static key", {{"srv/server.key", false}}, make_server_keys,
         [](const std::string &d) {
             ASSERT_EQ(mkdir((d + "/srv").c_str(), 0700), 0);
             qvtest::write_file(d + "/srv/tls.crt", "a certificate of an earlier start");
             qvtest::write_file(d + "/srv/tls.key", "its key");
         }},
        {"the server's TLS pair", {{"srv/tls.key", false}, {"srv/tls.crt", false}}, make_server_keys,
         [](const std::string &d) {
             ASSERT_EQ(mkdir((d + "/srv").c_str(), 0700), 0);
             qvtest::write_file(d + "/srv/server.key", std::string(32, 'k'));
         }},
        {"a self-signed certificate and its key", {{"c.pem", false}, {"k.pem", false}},
         [](const std::string &d) {
             return quorvane_selfsigned_cert((d + "/c.pem").c_str(), (d + "/k.pem").c_str(), "peer") == 0;
         }},
        {"the emoji picker's recents", {{"emoji-recents", false}},
         [](const std::string &d) {
             ui_emoji_picker p;
             ui_emoji_picker_init(&p);
             std::snprintf(p.recents[0], sizeof p.recents[0], "grin");
             p.recent_count = 1;
             return ui_emoji_recents_save(&p, (d + "/emoji-recents").c_str()) == 0;
         }},
        {"the display name typed at registration", {{"display_name.pending", false, false}},
         [](const std::string &d) {
             app_keep_pending_name(d.c_str(), "Alice");
             return access((d + "/display_name.pending").c_str(), F_OK) == 0;
         }},
        {"the marks a test driving the program reads", {{"marks", true, false}},
         [](const std::string &d) {
             auto app = bare_app(d);
             if (!app) return false;
             std::snprintf(app->script.marks_file, sizeof app->script.marks_file, "%s/marks", d.c_str());
             ui_marks_clear();
             ui_mark("screen:list", 0, 0, 640, 480);
             app_marks_write(app.get());
             return access(app->script.marks_file, F_OK) == 0;
         }},
    };
    return table;
}

// The subject: QV_DURABLE_ROW names a row, which writes into QV_DURABLE_DIR
// before GoogleTest starts. Exit 0 when the writer said it wrote, 1 when not.
int run_subject() {
    const char *row = getenv("QV_DURABLE_ROW"), *dir = getenv("QV_DURABLE_DIR");
    if (!row || !dir) return 0;
    if (getenv("QV_DURABLE_FULL")) {
        // a full disk: no file grows by a byte, and the write says so (EFBIG) instead of a signal ending the writer
        signal(SIGXFSZ, SIG_IGN);
        const rlimit none{0, 0};
        if (setrlimit(RLIMIT_FSIZE, &none) != 0) _exit(3);
    }
    for (const Row &r : rows())
        if (r.writer == std::string(row)) _exit(r.write(dir) ? 0 : 1);
    _exit(2);
}
[[maybe_unused]] const int subject_ran = run_subject();

}  // namespace

TEST(DurableWrites, EachWriterSyncsItsFileThenNamesItThenSyncsTheFolder) {
    const std::string why = qvtest::strace_unusable();
    if (!why.empty()) GTEST_SKIP() << why;
    for (const Row &r : rows()) {
        SCOPED_TRACE(r.writer);
        qvtest::TempDir dir;
        if (r.before) r.before(dir.path);
        const qvtest::Traced t =
            qvtest::run_traced_syncs(dir, {}, {std::string("QV_DURABLE_ROW=") + r.writer, "QV_DURABLE_DIR=" + dir.path});
        ASSERT_EQ(t.status, 0) << t.log;
        for (const Target &target : r.targets) {
            SCOPED_TRACE(target.name);
            const qvtest::PutSteps p = qvtest::put_steps(t.log, dir.file(target.name));
            ASSERT_TRUE(p.named) << t.log;
            EXPECT_TRUE(p.synced_before) << p.steps;
            EXPECT_EQ(p.dir_synced_after, !target.cache) << p.steps;
            struct stat st;
            EXPECT_EQ(stat(dir.file(target.name).c_str(), &st), 0);
            EXPECT_FALSE(qvtest::exists(dir.file(target.name) + ".tmp"));
        }
    }
}

// The server's TLS pair made again (its key gone, a certificate of an
// earlier start left), with the server killed at each naming of a file:
// the next start always serves a certificate whose key it holds.
TEST(DurableWrites, AServerKilledWhileMakingItsTLSPairNeverServesAMismatchedOne) {
    const std::string why = qvtest::strace_unusable();
    if (!why.empty()) GTEST_SKIP() << why;
    const auto pub_of = [](const std::string &cmd) {
        std::string out;
        return qvtest::run_command(cmd + " 2>/dev/null", &out) == 0 ? out : std::string("none: ") + cmd;
    };
    int killed = 0;
    for (int when = 1; when <= 4; when++) {
        SCOPED_TRACE(when);
        qvtest::TempDir dir, stale;
        const std::string srv = dir.file("srv");
        ASSERT_EQ(mkdir(srv.c_str(), 0700), 0);
        qvtest::write_file(srv + "/server.key", std::string(32, 'k'));
        ASSERT_EQ(quorvane_selfsigned_cert((srv + "/tls.crt").c_str(), stale.file("k.pem").c_str(), "earlier"), 0);
        const qvtest::Traced t =
            qvtest::run_traced_syncs(dir, {}, {"QV_DURABLE_ROW=the server's TLS pair", "QV_DURABLE_DIR=" + dir.path},
                                     {"rename,renameat,renameat2,link,linkat:signal=KILL:when=" + std::to_string(when)});
        killed += t.log.find("+++ killed by SIGKILL") != std::string::npos || t.status != 0;
        qvs_keys k;
        ASSERT_EQ(qvs_keys_load_or_create(srv, &k), 0);
        qvs_keys_wipe(&k);
        EXPECT_EQ(pub_of("openssl x509 -noout -pubkey -in '" + srv + "/tls.crt'"),
                  pub_of("openssl pkey -pubout -in '" + srv + "/tls.key'"));
    }
    EXPECT_GE(killed, 2) << "the kills did not come";
}

namespace {

// Every regular file under `dir` (its path below it) with its bytes.
void snapshot_into(const std::string &dir, const std::string &below, std::map<std::string, std::string> *out) {
    std::unique_ptr<DIR, n_dir_closer> d{opendir(dir.c_str())};
    if (!d) return;
    while (const dirent *e = readdir(d.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name == "syncs.strace") continue;
        const std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) snapshot_into(path, below + name + "/", out);
        else (*out)[below + name] = S_ISREG(st.st_mode) ? qvtest::read_file(path) : std::string("not a file");
    }
}

std::map<std::string, std::string> snapshot(const std::string &dir) {
    std::map<std::string, std::string> m;
    snapshot_into(dir, "", &m);
    return m;
}

}  // namespace

// Each writer, having written once, meets a full disk (no file may grow),
// a failed sync or a file system turned read-only while it writes again:
// what it had stays byte for byte, no scratch file is left, and a writer
// that had to write again says it failed.
TEST(DurableWrites, EachWriterMetByAFailureSaysSoAndKeepsWhatItHad) {
    const std::string why = qvtest::strace_unusable();
    if (!why.empty()) GTEST_SKIP() << why;
    struct Fault {
        const char *what;
        const char *env;     // set in the subject, or null
        const char *inject;  // strace's, or null
    };
    const Fault faults[] = {
        {"a full disk", "QV_DURABLE_FULL=1", nullptr},
        {"a failed sync", nullptr, "fsync,fdatasync:error=EIO"},
        {"a read-only file system at the naming", nullptr, "rename,renameat,renameat2,link,linkat:error=EROFS"},
    };
    for (const Row &r : rows()) {
        for (const Fault &f : faults) {
            SCOPED_TRACE(std::string(r.writer) + ", " + f.what);
            qvtest::TempDir dir;
            if (r.before) r.before(dir.path);
            std::vector<std::string> env = {std::string("QV_DURABLE_ROW=") + r.writer, "QV_DURABLE_DIR=" + dir.path};
            ASSERT_EQ(qvtest::run_traced_syncs(dir, {}, env).status, 0);
            // whether a second write names its file again (a server's keys and a first pin, once made, are only read)
            const qvtest::Traced again = qvtest::run_traced_syncs(dir, {}, env);
            bool writes_again = false, told = true;
            for (const Target &t : r.targets) {
                writes_again = writes_again || qvtest::put_steps(again.log, dir.file(t.name)).named;
                told = told && t.told;
            }
            const auto had = snapshot(dir.path);
            if (f.env) env.push_back(f.env);
            const qvtest::Traced t =
                qvtest::run_traced_syncs(dir, {}, env, f.inject ? std::vector<std::string>{f.inject} : std::vector<std::string>{});
            EXPECT_TRUE(snapshot(dir.path) == had) << t.log;
            if (writes_again && told) {
                EXPECT_EQ(t.status, 1) << t.log;
            }
        }
    }
}

namespace {

// A subject of the case below: the server's keys made in QV_KEYRACE_DIR's
// "srv", its pid written first, the public static key it would serve after.
int run_key_race_subject() {
    const char *dir = getenv("QV_KEYRACE_DIR");
    if (!dir) return 0;
    qvtest::write_file(std::string(dir) + "/pid", std::to_string(getpid()));
    qvs_keys k;
    if (qvs_keys_load_or_create(std::string(dir) + "/srv", &k) != 0) _exit(1);
    qvtest::write_file(std::string(dir) + "/served", std::string(reinterpret_cast<const char *>(k.static_pub), sizeof k.static_pub));
    qvs_keys_wipe(&k);
    _exit(0);
}
[[maybe_unused]] const int key_race_ran = run_key_race_subject();

// Whether `pid` is stopped at a sync (strace stops a traced program at each
// call it makes too, so this may be on the way in; either way the naming
// that follows the sync has not come).
bool stopped_at_sync(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string stat = qvtest::read_file(proc + "/stat");
    const size_t close = stat.rfind(')');
    const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
    const long call = atol(qvtest::read_file(proc + "/syscall").c_str());
    return (state == 't' || state == 'T') && (call == SYS_fsync || call == SYS_fdatasync);
}

}  // namespace

// Two starts of a server on a new data folder at once (a service manager's
// and an operator's): the second to name its static key replaced the
// first's, which already served its own, so at that server's next start
// every client pinned to it saw the server's key change. Here one start is
// stopped once its key is whole, the other's key takes the name then, and
// the stopped one goes on: it must serve the key the folder holds, and the
// folder must still hold the key the first start serves.
TEST(DurableWrites, TwoServersStartingAtOnceServeTheOneStaticKeyTheFolderKeeps) {
    const std::string why = qvtest::strace_unusable();
    if (!why.empty()) GTEST_SKIP() << why;
    qvtest::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("srv").c_str(), 0700), 0);
    const pid_t tracer = fork();
    ASSERT_GE(tracer, 0);
    if (tracer == 0) {
        const std::string env = "QV_KEYRACE_DIR=" + dir.path, self = qvtest::self_exe();
        execlp("strace", "strace", "-qq", "-o", "/dev/null", "-e", "trace=fsync,fdatasync", "-e",
               "inject=fsync,fdatasync:signal=STOP:when=1", "env", env.c_str(), self.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    pid_t subject = 0;
    ASSERT_TRUE(qvtest::wait_until([&] { return (subject = atoi(qvtest::read_file(dir.file("pid")).c_str())) > 0; }, qvtest::kWaitMs));
    ASSERT_TRUE(qvtest::wait_until([&] { return qvtest::exists(dir.file("srv/server.key.tmp")) && stopped_at_sync(subject); },
                                   qvtest::kWaitMs))
        << "the subject never stopped at its key's sync";
    // the other start's key, named while this one's is whole and not yet named
    const std::string other(32, 'o');
    qvtest::write_file(dir.file("srv/server.key"), other);
    // continued until it ends: seen on its way into the sync, it stops after
    int status = -1;
    ASSERT_TRUE(qvtest::wait_until(
        [&] {
            (void)kill(subject, SIGCONT);  // gone once it ended
            return waitpid(tracer, &status, WNOHANG) == tracer;
        },
        qvtest::kWaitMs));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(qvtest::read_file(dir.file("srv/server.key")), other) << "the first start's key was replaced";
    qvs_keys k;
    ASSERT_EQ(qvs_keys_load_or_create(dir.file("srv"), &k), 0);
    EXPECT_EQ(qvtest::read_file(dir.file("served")), std::string(reinterpret_cast<const char *>(k.static_pub), sizeof k.static_pub))
        << "the second start serves a key the folder does not hold";
    qvs_keys_wipe(&k);
}
