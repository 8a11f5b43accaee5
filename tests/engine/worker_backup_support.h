// The worker's recovery key and backups in tests: the backup getter and waits
// on it, the key's text, the server's rows read beside it, backups sealed and
// registered by hand, and a worker on an existing account run in a child
// process that rotates its key.
#pragma once

#include "client_transfer.h"
#include "e2e_support.h"
#include "quorvane_backup.h"
#include "worker_node_support.h"

#include <sqlite3.h>
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace qvtest::backup {

using namespace qvtest;
using namespace qvtest::node;

inline quorvane_worker_backup bk_of(quorvane_worker *w) {
    quorvane_worker_backup b{};
    EXPECT_EQ(quorvane_worker_backup_get(w, &b), 0);
    return b;
}

template <class F> bool bk_until(quorvane_worker *w, F pred, int ms = kWaitMs) {
    return wait_until([&] { return pred(bk_of(w)); }, ms);
}

inline bool escrow_settled(const quorvane_worker_backup &b) { return b.key_opens_escrow && b.escrow_present && !b.busy; }

// Signed in, with the escrow answered and nothing of it under way.
inline bool settled_up(Node &n) { return n.up() && bk_until(n.w.get(), escrow_settled); }

inline std::string rk_text(quorvane_worker *w) {
    char t[70] = {};
    return quorvane_worker_recovery_key_text(w, t) == 1 ? std::string(t) : std::string();
}

inline bool file_exists(const std::string &p) {
    struct stat st{};
    return stat(p.c_str(), &st) == 0;
}

inline bool log_has(const ServerProc &srv, const std::string &what) {
    return read_file(srv.dir.file("server.log")).find(what) != std::string::npos;
}

inline void kill_server(ServerProc &srv) {
    kill(srv.proc->pid, SIGKILL);
    srv.proc->stop();
    srv.proc.reset();
}

// One number the server's database answers (read beside it: it is in WAL mode); -1 when unreadable.
inline int db_count(const ServerProc &srv, const char *sql) {
    sqlite3 *db = nullptr;
    sqlite3_stmt *q = nullptr;
    int n = -1;
    if (sqlite3_open_v2((srv.data + "/quorvane.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql, -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW)
        n = sqlite3_column_int(q, 0);
    sqlite3_finalize(q);
    sqlite3_close(db);
    return n;
}

inline int backup_rows(const ServerProc &srv) { return db_count(srv, "SELECT count(*) FROM backups"); }

// A backup made now and registered, after whatever the machine had under way.
inline bool backed_up(quorvane_worker *w) {
    return quorvane_worker_backup_now(w) == 0 &&
           bk_until(w, [](const quorvane_worker_backup &s) { return s.last_result != 0 && !s.busy; }, 2 * kWaitMs) &&
           bk_of(w).last_result == 1;
}

// A sealed backup uploaded by a device of the account and registered; the
// server's blob id (all zero when any step failed, with the test marked).
inline bytes register_backup(Device &d, const bytes &sealed, const bytes &salt) {
    int finished = 0, ok = 0;
    uint8_t id[16] = {}, header[QV_BACKUP_HDR_LEN], r = 255;
    EXPECT_EQ(quorvane_cs_blob_upload(d.cs.get(), sealed.data(), sealed.size(), nullptr), 0);
    EXPECT_TRUE(d.until([&] {
        blob_pump(d.cs.get());
        return quorvane_cs_blob_poll(d.cs.get(), &finished, &ok, id, nullptr) == 1 && finished;
    }));
    quorvane_cs_blob_reset(d.cs.get());
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(quorvane_backup_hdr_encode(salt.data(), header), 0);
    EXPECT_EQ(quorvane_cs_backup_set(d.cs.get(), id, header), 0);
    EXPECT_TRUE(d.until([&] { return quorvane_cs_take_backup_ack(d.cs.get(), &r) == 1; }));
    EXPECT_EQ(r, 0);
    return bytes(id, id + 16);
}

// An inner record of (user, identity) around payload, sealed under rk with salt.
inline bytes seal_backup(const uint8_t rk[32], const bytes &salt, const uint8_t user[16], const uint8_t identity[32], const bytes &payload) {
    quorvane_backup_info info{};
    std::memcpy(info.user_id, user, 16);
    std::memcpy(info.identity_pub, identity, 32);
    bytes inner(payload.size() + QV_BACKUP_INNER_HDR_LEN), sealed(quorvane_blob_sealed_len(inner.size()));
    size_t n = 0, m = 0;
    EXPECT_EQ(quorvane_backup_inner_encode(&info, payload.data(), payload.size(), inner.data(), inner.size(), &n), 0);
    EXPECT_EQ(quorvane_backup_seal(rk, salt.data(), inner.data(), n, sealed.data(), sealed.size(), &m), 0);
    sealed.resize(m);
    return sealed;
}

// The set-up a child gets through the environment, one a line: the server's
// port, pin, key store, message store, user name, and optionally the step of
// a new key's way at which the child kills itself.
inline std::string child_setup(const ServerProc &srv, const Node &n, const std::string &die_at = "") {
    return srv.port + "\n" + n.cfg.pin + "\n" + n.cfg.keystore + "\n" + n.cfg.msgstore + "\n" + n.cfg.user +
           (die_at.empty() ? "" : "\n" + die_at);
}

inline std::vector<std::string> setup_lines(const char *setup) {
    std::vector<std::string> f;
    for (const char *p = setup; *p;) {
        const char *e = std::strchr(p, '\n');
        f.emplace_back(p, e ? static_cast<size_t>(e - p) : std::strlen(p));
        if (!e) break;
        p = e + 1;
    }
    return f;
}

// The child: a worker on the existing account that rotates its key once the
// escrow is settled, then waits to be killed (or kills itself at the step).
inline int rotating_child(const char *setup) {
    static std::vector<std::string> f;
    f = setup_lines(setup);
    if (f.size() != 5 && f.size() != 6) return 2;
    static std::string die_at;
    die_at = f.size() == 6 ? f[5] : "";
    if (!die_at.empty())
        qv_bk_probe = [](const char *step) {
            if (die_at == step) kill(getpid(), SIGKILL);
        };
    quorvane_worker_config c{};
    c.server_host = "127.0.0.1";
    c.server_port = f[0].c_str();
    c.pin_path = f[1].c_str();
    c.keystore_path = f[2].c_str();
    c.msgstore_dir = f[3].c_str();
    c.username = f[4].c_str();
    c.password = "correct horse";
    c.backoff_initial_ms = 200;
    c.backoff_max_ms = 800;
    quorvane_worker *w = quorvane_worker_start(&c);
    if (!w) return 3;
    quorvane_worker_backup b{};
    for (int i = 0; i < 6000 && !(quorvane_worker_backup_get(w, &b) == 0 && escrow_settled(b)); i++) usleep(10000);
    if (!escrow_settled(b)) return 4;
    (void)quorvane_worker_rotate_recovery_key(w);
    for (;;) pause();
}

}  // namespace qvtest::backup
