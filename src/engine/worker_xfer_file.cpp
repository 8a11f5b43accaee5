// Downloads delivered to the user's files. The plaintext goes into a file
// only this worker could have made (an unnamed one where the file system has
// them, else a name of 128 random bits created exclusively), is synced, and
// takes the destination's name with one link or rename: the destination holds
// its old bytes or the whole new file (or, for a download that may not
// replace, whatever took the name meanwhile), and no file of the user's is
// ever unlinked, truncated or written through. A named temporary file is
// recorded in the worker's journal before it exists, so that a kill before
// its rename leaves nothing the next start does not remove.
#include "worker_internal.h"

#include "n_files.h"
#include "n_log.h"
#include "quorvane_blob.h"
#include "quorvane_crypto.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef QV_ENGINE_TEST_HOOKS
int (*qv_xfer_file_probe)(int step) = nullptr;
std::atomic<bool> qv_xfer_named_only{false};
#endif

namespace {

int probe(int step) {
#ifdef QV_ENGINE_TEST_HOOKS
    if (qv_xfer_file_probe) return qv_xfer_file_probe(step);
#endif
    (void)step;
    return 0;
}

bool unnamed_allowed() {
#ifdef QV_ENGINE_TEST_HOOKS
    if (qv_xfer_named_only) return false;
#endif
    // the unnamed file is given its name through its /proc link
    return access("/proc/self/fd", X_OK) == 0;
}

constexpr char TEMP_PREFIX[] = ".dl-";
constexpr char TEMP_SUFFIX[] = ".tmp";
constexpr size_t TEMP_HEX = 32;
constexpr size_t TEMP_NAME_LEN = sizeof TEMP_PREFIX - 1 + TEMP_HEX + sizeof TEMP_SUFFIX - 1;

bool make_temp_name(char out[TEMP_NAME_LEN + 1]) {
    static const char hex[] = "0123456789abcdef";
    uint8_t r[TEMP_HEX / 2];
    if (quorvane_random(r, sizeof r) != 0) return false;
    char *p = out;
    std::memcpy(p, TEMP_PREFIX, sizeof TEMP_PREFIX - 1);
    p += sizeof TEMP_PREFIX - 1;
    for (const uint8_t b : r) {
        *p++ = hex[b >> 4];
        *p++ = hex[b & 15];
    }
    std::memcpy(p, TEMP_SUFFIX, sizeof TEMP_SUFFIX);
    return true;
}

bool is_temp_name(const char *name) {
    constexpr size_t pre = sizeof TEMP_PREFIX - 1;
    if (std::strlen(name) != TEMP_NAME_LEN || std::memcmp(name, TEMP_PREFIX, pre) != 0 ||
        std::strcmp(name + pre + TEMP_HEX, TEMP_SUFFIX) != 0)
        return false;
    for (size_t i = pre; i < pre + TEMP_HEX; i++)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
    return true;
}

// The destination's directory and last part; false for a path that names no
// file of its own (empty, too long, ending in '/', "." or "..").
struct dest_parts {
    char dir[QV_XFER_DEST_MAX];
    const char *base;
};

bool split_dest(const char *dest, dest_parts *d) {
    if (!dest) return false;
    const size_t n = strnlen(dest, QV_XFER_DEST_MAX);
    if (n == 0 || n >= QV_XFER_DEST_MAX) return false;
    const char *slash = std::strrchr(dest, '/');
    d->base = slash ? slash + 1 : dest;
    if (!*d->base || std::strcmp(d->base, ".") == 0 || std::strcmp(d->base, "..") == 0) return false;
    if (!slash) {
        std::strcpy(d->dir, ".");
    } else if (slash == dest) {
        std::strcpy(d->dir, "/");
    } else {
        std::memcpy(d->dir, dest, size_t(slash - dest));
        d->dir[slash - dest] = 0;
    }
    return true;
}

constexpr size_t JOURNAL_LINE_MAX = PATH_MAX + TEMP_NAME_LEN + 2;

// The one temporary name a kill could leave behind, written and synced
// before the name exists; its own directory is given with the path so that
// the sweep does not depend on the working directory.
bool journal_note(const char *journal, int dirfd, const char *dir, const char *name, char (&line)[JOURNAL_LINE_MAX]) {
    // the folder that was opened, even if a link on the way to it changed since
    char abs[PATH_MAX], self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", dirfd);
    const ssize_t got = readlink(self, abs, sizeof abs - 1);
    if (got > 0 && abs[0] == '/')
        abs[got] = 0;
    else if (!realpath(dir, abs))
        return false;
    const int n = std::snprintf(line, sizeof line, "%s/%s", std::strcmp(abs, "/") == 0 ? "" : abs, name);
    if (n <= 0 || size_t(n) >= sizeof line) return false;
    return n_file_put(journal, line, size_t(n), 0600, 0) == N_FILE_DONE;
}

// The journal's record when it is one: an absolute path whose last part is
// one of our temporary names. Anything else at the journal's name is left
// alone (it may even be a file the user chose to download to).
bool journal_read(const char *journal, char (&line)[JOURNAL_LINE_MAX]) {
    struct stat st;
    // a file another account left here is no record of ours, whatever it names
    if (lstat(journal, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_size <= 0 ||
        size_t(st.st_size) >= sizeof line)
        return false;
    char *text = nullptr;
    size_t len = 0;
    if (!n_file_read_bounded(journal, sizeof line - 1, &text, &len)) return false;
    const char *slash = std::strrchr(text, '/');
    const bool ok = std::strlen(text) == len && text[0] == '/' && slash && is_temp_name(slash + 1);
    if (ok) std::memcpy(line, text, len + 1);
    std::free(text);
    return ok;
}

// Removes the journal only while it still holds `line`.
void journal_clear(const char *journal, const char *line) {
    char now[JOURNAL_LINE_MAX];
    if (journal_read(journal, now) && std::strcmp(now, line) == 0) unlink(journal);
}

// Whether the destination is the journal itself: the worker's own file is
// no place for a download, and would be overwritten by the next record.
bool is_journal(int dirfd, const char *base, const char *journal) {
    dest_parts j;
    if (!journal || !split_dest(journal, &j) || std::strcmp(j.base, base) != 0) return false;
    struct stat a, b;
    return fstat(dirfd, &a) == 0 && stat(j.dir, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opened chunks on their way into the temporary file, written as they
// open; after a failed write the rest is only checked, not written.
struct file_sink {
    n_fd_flow flow{-1, 0, 0};
    bool failed = false;
    bool first = true;
    static int put(void *arg, const uint8_t *piece, size_t len) {
        auto *s = static_cast<file_sink *>(arg);
        if (!s->failed && len && !n_fd_flow_write(&s->flow, piece, len)) s->failed = true;
        if (s->first && !s->failed) {
            s->first = false;
            (void)probe(QV_XFER_STEP_WRITING);
        }
        return 0;
    }
};

// What one delivery holds; whatever is left of it when it ends goes.
struct delivery {
    int dirfd = -1, fd = -1;
    const char *journal = nullptr;
    const char *dir = nullptr;
    char name[TEMP_NAME_LEN + 1] = {};
    char line[JOURNAL_LINE_MAX] = {};  // what the journal was given
    bool named = false;  // `name` is ours in the directory
    bool noted = false;  // the journal names it
    ~delivery() {
        if (fd >= 0) close(fd);
        if (named && unlinkat(dirfd, name, 0) != 0) {
            n_log(LOG_ERR, "worker: a download's temporary file could not be removed: %s", strerror(errno));
            noted = false;  // the journal keeps naming it for the next start
        }
        if (noted) journal_clear(journal, line);
        if (dirfd >= 0) close(dirfd);
    }
    // A fresh name nobody holds, recorded first when there is a journal.
    bool pick_name() {
        if (!make_temp_name(name)) return false;
        if (!journal) return true;
        noted = journal_note(journal, dirfd, dir, name, line);
        if (!noted) n_log(LOG_ERR, "worker: a download could not be recorded before its temporary file was named");
        return noted;
    }
};

// Four tries at a random name: a clash means somebody else made one, and
// the journal must not name their file.
template <class F> bool with_fresh_name(delivery &d, F &&make) {
    for (int i = 0; i < 4; i++) {
        if (!d.pick_name()) return false;
        if (make()) return true;
        const int err = errno;
        if (d.noted) {
            journal_clear(d.journal, d.line);
            d.noted = false;
        }
        errno = err;
        if (err != EEXIST) return false;
    }
    return false;
}

// The whole-file lock a live download holds on its temporary file, so that
// a sweep by another worker on the same store (the program started twice)
// does not take the file from under it. The lock goes with the process.
bool lock_file(int fd, short type) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

int create_temp(delivery &d) {
    if (unnamed_allowed()) {
        d.fd = openat(d.dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (d.fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return d.fd;
    }
    if (d.fd < 0)
        with_fresh_name(d, [&] {
            d.fd = openat(d.dirfd, d.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            d.named = d.fd >= 0;
            return d.named;
        });
    // a file system without such locks only loses that guard
    if (d.fd >= 0 && !lock_file(d.fd, F_WRLCK))
        n_log(LOG_NOTICE, "worker: a download's temporary file could not be locked: %s", strerror(errno));
    return d.fd;
}

// The files module's steps, seen by the tests' probe: a nonzero answer at
// the directory's sync counts as its failure.
int settle_step(void *, int step) {
    switch (step) {
    case N_FILE_STEP_SYNCED: (void)probe(QV_XFER_STEP_SYNCED); return 0;
    case N_FILE_STEP_NAMED: (void)probe(QV_XFER_STEP_REPLACED); return 0;
    default: return probe(QV_XFER_STEP_DIR_SYNCED);
    }
}

// The written file takes the destination's name under the files module's
// one rule (synced, named, the directory synced), and without REPLACE only
// while the name is free. An unnamed file is linked when the name is free;
// a link never replaces, so to replace it is then linked under a fresh name
// of ours (recorded), which is renamed over the destination. 1 named, 0 the
// name was held (not REPLACE), -1 failed; errno set.
int publish(delivery &d, const char *base, bool replace) {
    const n_file_steps steps{settle_step, nullptr};
    if (!d.named) {
        const int r = n_file_settle(d.dirfd, &d.fd, nullptr, base, 0600, N_FILE_NO_REPLACE, &steps);
        if (r != N_FILE_TAKEN || !replace) return r == N_FILE_DONE || r == N_FILE_UNSYNCED ? 1 : r == N_FILE_TAKEN ? 0 : -1;
        char self[32];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", d.fd);
        const bool linked = with_fresh_name(d, [&] {
            d.named = linkat(AT_FDCWD, self, d.dirfd, d.name, AT_SYMLINK_FOLLOW) == 0;
            return d.named;
        });
        if (!linked) return -1;
    }
    (void)probe(QV_XFER_STEP_NAMED);
    const int r = n_file_settle(d.dirfd, &d.fd, d.name, base, 0600, replace ? 0 : N_FILE_NO_REPLACE, &steps);
    if (r == N_FILE_DONE || r == N_FILE_UNSYNCED) {
        d.named = false;  // the temporary name is the destination's now, or gone
        return 1;
    }
    return r == N_FILE_TAKEN ? 0 : -1;
}

}  // namespace

bool xfer_dest_usable(const char *dest) {
    dest_parts d;
    if (!split_dest(dest, &d)) return false;
    struct stat st;
    return stat(dest, &st) != 0 || !S_ISDIR(st.st_mode);
}

// The blob is opened to its end even when no file can be written, so that
// the caller learns whether it opened; what does not fit the descriptor is
// refused before anything is made.
int xfer_deliver_file(const quorvane_file_meta *meta, const char *dest, const uint8_t *sealed, size_t sealed_len, const char *journal,
                      bool replace) {
    const quorvane_blob_ref &b = meta->blob;
    if (b.size < 1 || b.size > QV_BLOB_MAX || sealed_len != quorvane_blob_sealed_len(b.size) ||
        b.chunk_count != quorvane_blob_chunk_count(b.size))
        return -1;
    delivery d;
    d.journal = journal;
    dest_parts parts;
    file_sink s;
    errno = EISDIR;
    if (split_dest(dest, &parts)) {
        d.dir = parts.dir;
        d.dirfd = open(parts.dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st;
        if (d.dirfd >= 0 && (fstatat(d.dirfd, parts.base, &st, 0) != 0 || !S_ISDIR(st.st_mode)) &&
            !is_journal(d.dirfd, parts.base, journal))
            s.flow.fd = create_temp(d);
    }
    if (s.flow.fd < 0)
        n_log(LOG_WARNING, "worker: a download's destination cannot be written: %s", strerror(errno));
    else
        (void)probe(QV_XFER_STEP_CREATED);
    s.failed = s.flow.fd < 0;
    uint8_t scratch[QV_BLOB_CHUNK_LEN];  // one chunk: no allocation that could fail after the file was made
    size_t n = 0;
    const bool opened = quorvane_blob_stream_open_to(b.key, b.salt, b.blob_id, sealed, sealed_len, b.chunk_count, b.hash, scratch,
                                                     file_sink::put, &s, &n) == 0 &&
                        n == b.size;
    if (!opened) return -1;
    if (s.failed) return -2;
    // The file is in place whatever the directory's sync says (the files
    // module logs a failure): it only means a crash may still undo the name.
    if (publish(d, parts.base, replace) <= 0) {
        n_log(LOG_WARNING, "worker: a download could not take its name: %s", strerror(errno));
        return -2;
    }
    return 0;
}

namespace {

// Whether the file at `line` may be removed: 1 yes (held open in *fd), 0
// no (not ours), -1 not now (a live download holds it, or it could not be
// looked at).
int sweepable(const char *line, int *fd) {
    struct stat st, held;
    // only the recorded name, and only a plain file of ours with no other link
    if (lstat(line, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid()) return 0;
    *fd = open(line, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (*fd < 0) return errno == ENOENT || errno == ELOOP ? 0 : -1;
    if (fstat(*fd, &held) != 0 || held.st_dev != st.st_dev || held.st_ino != st.st_ino) return -1;
    // a file system without such locks cannot tell: the record is all there is
    if (!lock_file(*fd, F_RDLCK) && (errno == EAGAIN || errno == EACCES)) return -1;
    return 1;
}

}  // namespace

void xfer_sweep_journal(const char *journal) {
    char line[JOURNAL_LINE_MAX];
    if (!journal || !journal_read(journal, line)) return;
    int fd = -1;
    const int may = sweepable(line, &fd);
    const int gone = may > 0 ? unlink(line) : -1;
    const int err = errno;
    if (fd >= 0) close(fd);
    if (may < 0) return;  // looked at again at the next start
    if (gone == 0) {
        n_log(LOG_NOTICE, "worker: removed the temporary file of a download cut short");
        (void)n_dir_sync_parent(line);
    } else if (may > 0) {
        n_log(LOG_ERR, "worker: the temporary file of a download cut short could not be removed: %s", strerror(err));
        return;  // named again at the next start
    }
    unlink(journal);
}
