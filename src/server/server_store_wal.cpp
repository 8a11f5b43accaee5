// Checkpoints of the store's write-ahead log, off the event loop: SQLite's
// own copies the log into the database file and syncs it inside a commit,
// and the loop's commits that did so were among its longest (up to about
// 50 ms) while every connection waited. A thread of the store's own, on a
// connection of its own, copies once a commit leaves the log past
// QVS_WAL_CHECKPOINT_BYTES. The loop only appends to the log and syncs it,
// which is what makes a commit durable: nothing acknowledged waits for the
// thread.
#include "server_store_sql.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <csignal>
#include <system_error>
#include <thread>

struct qvs_checkpointer {
    sqlite3 *db = nullptr;
    std::mutex m;
    std::condition_variable cv;
    bool due = false, stop = false;
    std::thread t;
};

namespace {

void checkpoint_loop(qvs_checkpointer *c) {
    std::unique_lock lk(c->m);
    for (;;) {
        c->cv.wait(lk, [c] { return c->due || c->stop; });
        if (c->stop) return;
        c->due = false;
        lk.unlock();
        // Passive: it never waits for the loop, and copies what no reader still needs.
        int log = 0, copied = 0;
        const int r = sqlite3_wal_checkpoint_v2(c->db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
        if (r != SQLITE_OK && r != SQLITE_BUSY) n_log(LOG_WARNING, "store: a checkpoint failed: %s", sqlite3_errmsg(c->db));
        lk.lock();
    }
}

// Called by SQLite on the loop's connection after each commit, in place of
// its own automatic checkpoint: only notes the log's length.
int note_log(void *arg, sqlite3 *, const char *, int frames) {
    auto *st = static_cast<qvs_store *>(arg);
    st->wal_bytes = frames * st->page_bytes;
    st->wal_grew = true;
    return SQLITE_OK;
}

}  // namespace

namespace qvs_sql {

bool checkpoints_start(qvs_store *st, const char *path) {
    const char *file = sqlite3_db_filename(st->db, "main");
    if (!file || !*file) return true;  // a store in memory (the fuzz targets') has no log
    auto c = std::make_unique<qvs_checkpointer>();
    if (sqlite3_open_v2(path, &c->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
        !exec(c->db, "PRAGMA synchronous=FULL")) {
        n_log(LOG_ERR, "store: the checkpoint connection did not open");
        sqlite3_close(c->db);
        return false;
    }
    sqlite3_wal_hook(st->db, note_log, st);
    // The thread takes no signal: SIGTERM is the loop's (read from its signalfd),
    // and the loop may block it only after the store is open.
    sigset_t all, was;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &was);
    bool started = true;
    try {
        c->t = std::thread(checkpoint_loop, c.get());
        // named here, before the store is open and the server listens: tests find it by this
        // name as soon as the server answers, where the thread's own naming could come later
        pthread_setname_np(c->t.native_handle(), "qvs-checkpoint");
    } catch (const std::system_error &) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    if (!started) {
        sqlite3_wal_hook(st->db, nullptr, nullptr);
        sqlite3_close(c->db);
        return false;
    }
    st->ckpt = c.release();
    return true;
}

void checkpoints_stop(qvs_store *st) {
    qvs_checkpointer *c = st->ckpt;
    if (!c) return;
    {
        std::lock_guard lk(c->m);
        c->stop = true;
    }
    c->cv.notify_one();
    c->t.join();
    sqlite3_close(c->db);
    sqlite3_wal_hook(st->db, nullptr, nullptr);
    st->ckpt = nullptr;
    delete c;
}

void checkpoint_after_commit(qvs_store *st) {
    qvs_checkpointer *c = st->ckpt;
    if (!c || !st->wal_grew) return;  // a turn that only read leaves nothing to copy
    st->wal_grew = false;
    if (st->wal_bytes > st->wal_limit) {
        // The thread fell behind, or a reader of the file held it back: the loop
        // waits for a full copy and a fresh log, so the log's file stays bounded.
        // Should a reader outlast the wait, the next try comes one bound later,
        // not on every turn.
        n_log(LOG_NOTICE, "store: the log holds %lld bytes: checkpointing before the next turn", static_cast<long long>(st->wal_bytes));
        const bool ok = sqlite3_wal_checkpoint_v2(st->db, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr) == SQLITE_OK;
        if (!ok) n_log(LOG_WARNING, "store: the checkpoint did not finish: %s", sqlite3_errmsg(st->db));
        st->wal_limit = ok ? QVS_WAL_BYTES_MAX : st->wal_bytes + QVS_WAL_BYTES_MAX;
        st->wal_bytes = 0;
        return;
    }
    if (st->wal_bytes < QVS_WAL_CHECKPOINT_BYTES) return;
    {
        std::lock_guard lk(c->m);
        c->due = true;
    }
    c->cv.notify_one();
}

}  // namespace qvs_sql

int qvs_store_log_growth(qvs_store *st, uint64_t *bytes) {
    *bytes = 0;
    const char *file = sqlite3_db_filename(st->db, "main");
    if (!file || !*file) return 0;
    struct stat sb{};
    if (stat(file, &sb) != 0) return -1;
    qvs_sql::stmt q(st, "PRAGMA page_count");
    if (!q.s || sqlite3_step(q.s) != SQLITE_ROW) return -1;
    // the blocks the file has, not its length: a file grown by a hole holds no room yet
    const uint64_t held = static_cast<uint64_t>(sb.st_blocks) * 512;
    const uint64_t whole = static_cast<uint64_t>(sqlite3_column_int64(q.s, 0)) * static_cast<uint64_t>(st->page_bytes);
    *bytes = whole > held ? whole - held : 0;
    return 0;
}
