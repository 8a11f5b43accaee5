// The loop's connection writes its log through a thin layer over SQLite's own
// file system: a commit appends each page to the log as two writes (a 24-byte
// frame header, then the page), which made two system calls per 256-byte
// envelope and about a twentieth of the loop's time with 32 senders. Here the
// appends of a commit gather in memory and reach the file as one write, made
// before the log is synced and before anything else touches the file (a
// read, its size, a truncation, a lock, closing it). The sync that makes a
// commit durable is SQLite's own, unchanged, and comes after every byte of
// the commit is in the file; a crash before it loses only what was never
// acknowledged, as before. The database file, the shared index and every
// other file pass straight through.
#include "server_store_sql.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace {

// The most a log file holds back before it writes anyway: SQLite's own layer
// writes at most 128 KiB less one byte per call (it masks the length to 17
// bits, as no page is larger), so the bytes gathered go down in such pieces.
constexpr size_t QVS_LOG_GATHER_MAX = size_t{64} << 10;

struct gathered_file {
    sqlite3_file base;        // our methods
    sqlite3_file *real;       // the file SQLite's own layer opened, right behind this struct
    std::vector<uint8_t> *pending;  // appends not yet written
    sqlite3_int64 at;         // where pending starts in the file
};

sqlite3_vfs *lower = nullptr;

// A failure here loses appends SQLite was told were written, of pages its
// log index already lists for this transaction: it is reported as an I/O
// error, never as the "disk full" the layer below may say, since SQLite takes
// back only the failing statement on a full disk (or on lack of memory) and
// would go on to commit a transaction whose earlier pages never reached the
// file. An I/O error takes the whole transaction back.
int put_down(gathered_file *f) {
    if (f->pending->empty()) return SQLITE_OK;
    const int r = f->real->pMethods->xWrite(f->real, f->pending->data(), static_cast<int>(f->pending->size()), f->at);
    f->pending->clear();
    return r == SQLITE_OK ? SQLITE_OK : SQLITE_IOERR_WRITE;
}

gathered_file *of(sqlite3_file *p) { return reinterpret_cast<gathered_file *>(p); }

int g_close(sqlite3_file *p) {
    gathered_file *f = of(p);
    const int w = put_down(f);
    const int r = f->real->pMethods->xClose(f->real);
    delete f->pending;
    f->pending = nullptr;
    return w != SQLITE_OK ? w : r;
}

int g_read(sqlite3_file *p, void *buf, int n, sqlite3_int64 off) {
    gathered_file *f = of(p);
    const int w = put_down(f);
    return w != SQLITE_OK ? w : f->real->pMethods->xRead(f->real, buf, n, off);
}

int g_write(sqlite3_file *p, const void *buf, int n, sqlite3_int64 off) {
    gathered_file *f = of(p);
    std::vector<uint8_t> &q = *f->pending;
    if (!q.empty() && (off != f->at + static_cast<sqlite3_int64>(q.size()) || q.size() + static_cast<size_t>(n) > QVS_LOG_GATHER_MAX)) {
        const int w = put_down(f);
        if (w != SQLITE_OK) return w;
    }
    if (static_cast<size_t>(n) >= QVS_LOG_GATHER_MAX) return f->real->pMethods->xWrite(f->real, buf, n, off);
    if (q.empty()) f->at = off;
    const auto *b = static_cast<const uint8_t *>(buf);
    try {
        q.insert(q.end(), b, b + n);
    } catch (const std::bad_alloc &) {
        const bool lost = !q.empty();  // appends already reported written
        q.clear();
        return lost ? SQLITE_IOERR_NOMEM : SQLITE_NOMEM;
    }
    return q.size() >= QVS_LOG_GATHER_MAX ? put_down(f) : SQLITE_OK;
}

// Every other operation sees the file with all that was written to it so far.
#define QVS_PASS(call)                           \
    gathered_file *f = of(p);                    \
    const int w = put_down(f);                   \
    return w != SQLITE_OK ? w : f->real->pMethods->call;

int g_truncate(sqlite3_file *p, sqlite3_int64 size) { QVS_PASS(xTruncate(f->real, size)) }
int g_sync(sqlite3_file *p, int flags) { QVS_PASS(xSync(f->real, flags)) }
int g_size(sqlite3_file *p, sqlite3_int64 *size) { QVS_PASS(xFileSize(f->real, size)) }
int g_lock(sqlite3_file *p, int l) { QVS_PASS(xLock(f->real, l)) }
int g_unlock(sqlite3_file *p, int l) { QVS_PASS(xUnlock(f->real, l)) }
int g_check(sqlite3_file *p, int *out) { QVS_PASS(xCheckReservedLock(f->real, out)) }
int g_control(sqlite3_file *p, int op, void *arg) { QVS_PASS(xFileControl(f->real, op, arg)) }
int g_shm_map(sqlite3_file *p, int pg, int sz, int extend, void volatile **out) { QVS_PASS(xShmMap(f->real, pg, sz, extend, out)) }
int g_shm_lock(sqlite3_file *p, int off, int n, int flags) { QVS_PASS(xShmLock(f->real, off, n, flags)) }
int g_shm_unmap(sqlite3_file *p, int del) { QVS_PASS(xShmUnmap(f->real, del)) }
int g_fetch(sqlite3_file *p, sqlite3_int64 off, int n, void **out) { QVS_PASS(xFetch(f->real, off, n, out)) }
int g_unfetch(sqlite3_file *p, sqlite3_int64 off, void *pg) { QVS_PASS(xUnfetch(f->real, off, pg)) }
#undef QVS_PASS

int g_sector(sqlite3_file *p) { return of(p)->real->pMethods->xSectorSize(of(p)->real); }
int g_traits(sqlite3_file *p) { return of(p)->real->pMethods->xDeviceCharacteristics(of(p)->real); }
void g_barrier(sqlite3_file *p) {
    gathered_file *f = of(p);
    if (put_down(f) == SQLITE_OK) f->real->pMethods->xShmBarrier(f->real);
}

const sqlite3_io_methods gathered_methods = {3,       g_close,  g_read,    g_write,   g_truncate, g_sync,     g_size,
                                             g_lock,  g_unlock, g_check,   g_control, g_sector,   g_traits,   g_shm_map,
                                             g_shm_lock, g_barrier, g_shm_unmap, g_fetch, g_unfetch};

constexpr int real_offset() { return static_cast<int>((sizeof(gathered_file) + 15) / 16 * 16); }

// A log file is opened by SQLite's own layer behind our struct and wrapped; any
// other file is opened by it in place, so its calls never pass through here.
int g_open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *p, int flags, int *out_flags) {
    if (!(flags & SQLITE_OPEN_WAL)) return lower->xOpen(lower, name, p, flags, out_flags);
    gathered_file *f = of(p);
    std::memset(f, 0, sizeof *f);
    f->real = reinterpret_cast<sqlite3_file *>(reinterpret_cast<char *>(p) + real_offset());
    const int r = lower->xOpen(lower, name, f->real, flags, out_flags);
    if (r != SQLITE_OK) {
        // SQLite closes a file whose open failed only through the methods it was left with
        if (f->real->pMethods) f->real->pMethods->xClose(f->real);
        f->base.pMethods = nullptr;
        return r;
    }
    f->pending = new (std::nothrow) std::vector<uint8_t>();
    if (!f->pending) {
        f->real->pMethods->xClose(f->real);
        f->base.pMethods = nullptr;
        return SQLITE_NOMEM;
    }
    f->base.pMethods = &gathered_methods;
    return SQLITE_OK;
}

int v_delete(sqlite3_vfs *, const char *name, int sync_dir) { return lower->xDelete(lower, name, sync_dir); }
int v_access(sqlite3_vfs *, const char *name, int flags, int *out) { return lower->xAccess(lower, name, flags, out); }
int v_full(sqlite3_vfs *, const char *name, int n, char *out) { return lower->xFullPathname(lower, name, n, out); }
void *v_dlopen(sqlite3_vfs *, const char *name) { return lower->xDlOpen(lower, name); }
void v_dlerror(sqlite3_vfs *, int n, char *out) { lower->xDlError(lower, n, out); }
void (*v_dlsym(sqlite3_vfs *, void *h, const char *sym))(void) { return lower->xDlSym(lower, h, sym); }
void v_dlclose(sqlite3_vfs *, void *h) { lower->xDlClose(lower, h); }
int v_random(sqlite3_vfs *, int n, char *out) { return lower->xRandomness(lower, n, out); }
int v_sleep(sqlite3_vfs *, int us) { return lower->xSleep(lower, us); }
int v_time(sqlite3_vfs *, double *out) { return lower->xCurrentTime(lower, out); }
int v_error(sqlite3_vfs *, int n, char *out) { return lower->xGetLastError ? lower->xGetLastError(lower, n, out) : 0; }
int v_time64(sqlite3_vfs *, sqlite3_int64 *out) { return lower->xCurrentTimeInt64(lower, out); }

sqlite3_vfs gathered_vfs = {};

}  // namespace

namespace qvs_sql {

const char *log_gathering_vfs() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        lower = sqlite3_vfs_find(nullptr);
        if (!lower || lower->iVersion < 2) return;
        gathered_vfs = {2,        lower->szOsFile + real_offset(), lower->mxPathname, nullptr,  "qvs-log-gather", nullptr,
                        g_open,   v_delete,  v_access,  v_full,    v_dlopen,  v_dlerror,  v_dlsym,  v_dlclose,
                        v_random, v_sleep,   v_time,    v_error,   v_time64,  nullptr,    nullptr,  nullptr};
        ok = sqlite3_vfs_register(&gathered_vfs, 0) == SQLITE_OK;
    });
    return ok ? "qvs-log-gather" : nullptr;
}

}  // namespace qvs_sql
