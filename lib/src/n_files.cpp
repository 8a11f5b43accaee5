// Files: bounded reads, atomic replacement, verified copies, directory scans.
#include "n_files.h"

#include "n_log.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <utility>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

using file_ptr = std::unique_ptr<FILE, decltype(&fclose)>;
using heap_ptr = std::unique_ptr<void, decltype(&free)>;
using dir_ptr = std::unique_ptr<DIR, n_dir_closer>;

// Writes `path` and then `suffix` into `name`, which has room for both.
char *put_suffix(char *name, const char *path, size_t plen, const char *suffix) {
    memcpy(name, path, plen);
    memcpy(name + plen, suffix, strlen(suffix) + 1);
    return name;
}

// A FILE over a fresh scratch file, for the stream writers below.
FILE *create_scratch(const char *name, mode_t mode, bool *created) {
    int fd = n_file_create_scratch(name, mode, N_SCRATCH_REFUSE_LINK);
    if (fd < 0) return nullptr;
    *created = true;
    FILE *f = fdopen(fd, "wb");
    if (!f) {
        int err = errno;
        close(fd);
        errno = err;
    }
    return f;
}

// Streams `from` into the working copy; *count is the number of bytes that
// reached it, and *fd a descriptor of it that stays open for its sync.
int copy_into(const char *from, const char *part, unsigned char *block, size_t *count, bool *created, int *fd) {
    file_ptr in{fopen(from, "rbe"), fclose};
    if (!in) {
        n_log(LOG_ERR, "n_file_copy_verified: cannot open %s: %s", from, strerror(errno));
        return 0;
    }
    FILE *out = create_scratch(part, 0666, created);
    if (!out) {
        n_log(LOG_ERR, "n_file_copy_verified: cannot open %s: %s", part, strerror(errno));
        return 0;
    }
    int ok = 1;
    size_t n;
    do {
        n = fread(block, 1, N_FILE_BLOCK, in.get());
        if (n && fwrite(block, 1, n, out) != n) {
            n_log(LOG_ERR, "n_file_copy_verified: writing %s: %s", part, strerror(errno));
            ok = 0;
            break;
        }
        *count += n;
    } while (n == N_FILE_BLOCK);
    if (ok && ferror(in.get())) {
        n_log(LOG_ERR, "n_file_copy_verified: reading %s: %s", from, strerror(errno));
        ok = 0;
    }
    if (ok && (fflush(out) != 0 || (*fd = dup(fileno(out))) < 0)) {
        n_log(LOG_ERR, "n_file_copy_verified: writing %s: %s", part, strerror(errno));
        ok = 0;
    }
    if (fclose(out) != 0 && ok) {
        n_log(LOG_ERR, "n_file_copy_verified: writing %s: %s", part, strerror(errno));
        ok = 0;
    }
    return ok;
}

// Adds one directory entry to the scan: regular files (links to them
// included) become records, directories are entered when asked. Takes `path`.
void scan_entry(char *path, LIST *result, int recurse) {
    heap_ptr path_guard{path, free};
    struct stat st;
    if (stat(path, &st) != 0) {
        n_log(LOG_ERR, "unable to stat %s, %s", path, strerror(errno));
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        if (!recurse) return;
        // a link to a directory can lead back up the tree: never enter one
        struct stat lst;
        if (lstat(path, &lst) != 0 || S_ISLNK(lst.st_mode)) {
            n_log(LOG_DEBUG, "not entering %s: a link to a directory", path);
            return;
        }
        if (!n_scan_dir(path, result, recurse)) n_log(LOG_ERR, "error while recursively scanning %s", path);
        return;
    }
    if (!S_ISREG(st.st_mode)) return;
    N_FILE_INFO *file = n_calloc(file, 1, N_FILE_INFO);
    if (!file) return;
    file->filename = static_cast<char *>(path_guard.release());
    n_set_time_from_stat(file, &st);
    if (!list_push_sorted(result, file, n_comp_file_info, n_free_file_info)) n_free_file_info(file);
}

// Compares two open streams block by block. Named on its own so that its
// allocation failures are told apart from the caller's.
int n_file_streams_equal(FILE *a, FILE *b) {
    heap_ptr block_a{n_calloc(block_a, N_FILE_BLOCK, unsigned char), free};
    if (!block_a) return 0;
    heap_ptr block_b{n_calloc(block_b, N_FILE_BLOCK, unsigned char), free};
    if (!block_b) return 0;
    for (;;) {
        size_t na = fread(block_a.get(), 1, N_FILE_BLOCK, a);
        size_t nb = fread(block_b.get(), 1, N_FILE_BLOCK, b);
        if (na != nb) return 0;
        if (na && memcmp(block_a.get(), block_b.get(), na) != 0) return 0;
        if (na < N_FILE_BLOCK) return !ferror(a) && !ferror(b);
    }
}

// An atomic write's scratch name: "<path>.tmp", or, while another writer
// holds that one, "<path>.tmp.<pid>.<n>" of this writer alone.
constexpr size_t SCRATCH_UNIQUE_MAX = 48;
constexpr int SCRATCH_TRIES = 16;  // rounds lost to writers that come and go
std::atomic<unsigned> g_scratch_seq{0};

bool same_file(int fd, const char *name) {
    struct stat a, b;
    return fstat(fd, &a) == 0 && lstat(name, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes "<path>.tmp" for this writer: created anew, and locked (flock) for as
// long as the descriptor, or a dup of it, stays open, which the writer keeps
// until its rename is done. Two writers, threads or programs, thus never
// write through one file: an unlocked leftover is a dead writer's and is
// removed, and a locked one belongs to a live writer, so this one is told to
// go elsewhere (-2). A link at the name is refused, or removed when the
// writer says so; it is never written through.
int claim_scratch(const char *name, mode_t mode, bool remove_link, bool *dead_found) {
    for (int round = 0; round < SCRATCH_TRIES; round++) {
        const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) {
            if (flock(fd, LOCK_EX | LOCK_NB) == 0 && same_file(fd, name)) return fd;
            // another writer took our fresh file for a leftover: it is gone, or going
            close(fd);
            continue;
        }
        if (errno != EEXIST) return -1;
        struct stat st;
        if (lstat(name, &st) != 0) {
            if (errno == ENOENT) continue;
            return -1;
        }
        if (S_ISLNK(st.st_mode)) {
            if (!remove_link) {
                errno = ELOOP;
                return -1;
            }
            if (unlink(name) != 0 && errno != ENOENT) return -1;
            continue;
        }
        const int held = S_ISREG(st.st_mode) ? open(name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK) : -1;
        if (held < 0) {
            // not ours to lock (another kind of entry, another owner's file): unlinked as before
            if (errno == ENOENT) continue;
            if (unlink(name) != 0) return -1;
            continue;
        }
        if (flock(held, LOCK_EX | LOCK_NB) != 0) {
            close(held);
            return -2;
        }
        const int gone = !same_file(held, name) || unlink(name) == 0;
        const int err = errno;
        *dead_found = true;
        close(held);
        if (!gone) {
            errno = err;
            return -1;
        }
    }
    errno = EAGAIN;
    return -1;
}

// A name of this writer's alone beside the usual scratch name, locked like
// it so that the sweep below leaves it alone while this writer lives.
int unique_scratch(char *name, size_t plen, mode_t mode) {
    for (int round = 0; round < SCRATCH_TRIES; round++) {
        const unsigned seq = g_scratch_seq.fetch_add(1, std::memory_order_relaxed);
        snprintf(name + plen, SCRATCH_UNIQUE_MAX, ".tmp.%ld.%u", static_cast<long>(getpid()), seq);
        const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0) return -1;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && same_file(fd, name)) return fd;
        // a sweep took the fresh file for a dead writer's before it was locked
        close(fd);
    }
    errno = EAGAIN;
    return -1;
}

// True for "<base>.tmp.<digits>.<digits>", the names of unique_scratch.
bool is_unique_scratch_of(const char *entry, const char *base, size_t blen) {
    if (strncmp(entry, base, blen) != 0 || strncmp(entry + blen, ".tmp.", 5) != 0) return false;
    const char *p = entry + blen + 5;
    for (int part = 0; part < 2; part++) {
        if (*p < '0' || *p > '9') return false;
        while (*p >= '0' && *p <= '9') p++;
        if (part == 0 && *p++ != '.') return false;
    }
    return *p == '\0';
}

// A writer killed while it wrote through a name of its own left that name
// behind, and no later writer would reuse it: a write that met another
// writer, live or dead, removes those of its target that no live writer holds
// locked. Only then: the look reads the whole folder, which more than doubles
// a write's cost in a folder of thousands (bench_files).
void sweep_unique_scratch(const char *path) {
    const char *slash = strrchr(path, '/');
    const char *base = slash ? slash + 1 : path;
    std::string dir = slash ? std::string(path, static_cast<size_t>(slash - path) + 1) : std::string(".");
    dir_ptr d{opendir(dir.c_str())};
    if (!d) return;
    const int dfd = dirfd(d.get());
    const size_t blen = strlen(base);
    while (const dirent *e = readdir(d.get())) {
        if (!is_unique_scratch_of(e->d_name, base, blen)) continue;
        const int fd = openat(dfd, e->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat a, b;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &a) == 0 && S_ISREG(a.st_mode) &&
            fstatat(dfd, e->d_name, &b, AT_SYMLINK_NOFOLLOW) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
            unlinkat(dfd, e->d_name, 0);
        close(fd);
    }
}

}  // namespace

int n_file_read_bounded(const char *path, size_t cap, char **out, size_t *out_len) {
    N_ASSERT(path, return 0);
    N_ASSERT(out, return 0);
    *out = nullptr;
    if (out_len) *out_len = 0;
    file_ptr in{fopen(path, "rbe"), fclose};
    if (!in) {
        n_log(LOG_ERR, "n_file_read_bounded: cannot open %s: %s", path, strerror(errno));
        return 0;
    }
    if (fseek(in.get(), 0, SEEK_END) != 0) return 0;
    long size = ftell(in.get());
    if (size < 0) return 0;
    if ((unsigned long)size > cap) {
        n_log(LOG_ERR, "n_file_read_bounded: %s is %ld bytes, over the %zu cap", path, size, cap);
        return 0;
    }
    if (fseek(in.get(), 0, SEEK_SET) != 0) {
        n_log(LOG_ERR, "n_file_read_bounded: cannot seek back to the start of %s: %s", path, strerror(errno));
        return 0;
    }
    size_t n = (size_t)size;
    unsigned char *buf = n_calloc(buf, n + 1, unsigned char);
    if (!buf) return 0;
    if (n && fread(buf, 1, n, in.get()) != n) {
        n_log(LOG_ERR, "n_file_read_bounded: short read on %s", path);
        free(buf);
        return 0;
    }
    buf[n] = 0;
    *out = reinterpret_cast<char *>(buf);
    if (out_len) *out_len = n;
    return 1;
}

// A link planted at the scratch name can neither redirect our bytes nor be
// renamed over the target. Refusing it is the stricter choice; removing it
// suits writers whose scratch name nobody else has a reason to own.
int n_file_create_scratch(const char *name, mode_t mode, n_scratch_link links) {
    if (links == N_SCRATCH_REFUSE_LINK) {
        struct stat st;
        if (lstat(name, &st) == 0) {
            if (S_ISLNK(st.st_mode)) {
                errno = ELOOP;
                return -1;
            }
            if (unlink(name) != 0) return -1;
        }
    } else if (unlink(name) != 0 && errno != ENOENT) {
        return -1;
    }
    return open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
}

int n_fd_write_all(int fd, const void *data, size_t len) {
    const auto *p = static_cast<const unsigned char *>(data);
    while (len) {
        const ssize_t w = write(fd, p, len);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return 0;
        p += w;
        len -= static_cast<size_t>(w);
    }
    return 1;
}

int n_fd_flow_write(n_fd_flow *f, const void *data, size_t len) {
    N_ASSERT(f, return 0);
    const auto *p = static_cast<const unsigned char *>(data);
    while (len) {
        const size_t room = size_t(N_FLOW_STEP - (f->written - f->started));
        const size_t n = len < room ? len : room;
        if (!n_fd_write_all(f->fd, p, n)) return 0;
        p += n;
        len -= n;
        f->written += n;
        if (f->written - f->started >= N_FLOW_STEP) {
            // only a hint: a kernel or file system without it writes back later
            (void)sync_file_range(f->fd, off_t(f->started), off_t(f->written - f->started), SYNC_FILE_RANGE_WRITE);
            f->started = f->written;
        }
    }
    return 1;
}

int n_dir_sync(const char *dir) {
    N_ASSERT(dir, return 0);
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    const int rc = fsync(fd);
    const int err = errno;
    close(fd);
    errno = err;
    return rc == 0 ? 1 : 0;
}

int n_dir_sync_parent(const char *path) {
    N_ASSERT(path, return 0);
    const char *slash = strrchr(path, '/');
    if (!slash) return n_dir_sync(".");
    if (slash == path) return n_dir_sync("/");
    // on the stack: a sync after a rename must not fail for want of memory
    char dir[PATH_MAX];
    const size_t n = size_t(slash - path);
    if (n >= sizeof dir) {
        errno = ENAMETOOLONG;
        return 0;
    }
    memcpy(dir, path, n);
    dir[n] = '\0';
    return n_dir_sync(dir);
}

/* ---- whole files put in place ---- */

namespace {

int step_at(const n_file_steps *steps, int step) { return steps && steps->at ? steps->at(steps->arg, step) : 0; }

// Step 2 for a named scratch file: a rename, or one that replaces nothing.
// Without the flag (some file systems) a second link refuses a held name
// too, and the scratch name then goes.
int name_scratch(int dirfd, const char *from, const char *to, unsigned flags) {
    if (!(flags & N_FILE_NO_REPLACE)) {
        const int rc = dirfd == AT_FDCWD ? rename(from, to) : renameat(dirfd, from, dirfd, to);
        return rc == 0 ? N_FILE_DONE : N_FILE_FAILED;
    }
    if (renameat2(dirfd, from, dirfd, to, RENAME_NOREPLACE) == 0) return N_FILE_DONE;
    if (errno == EINVAL || errno == ENOSYS) {
        if (linkat(dirfd, from, dirfd, to, 0) == 0) {
            if (unlinkat(dirfd, from, 0) != 0)
                n_log(LOG_ERR, "n_file_settle: %s is in place, but %s could not be removed: %s", to, from, strerror(errno));
            return N_FILE_DONE;
        }
    }
    return errno == EEXIST ? N_FILE_TAKEN : N_FILE_FAILED;
}

// The draft's buffer: the scratch name (with room for a unique one), then the target's.
void draft_close(n_file_draft *d, bool remove) {
    if (d->fd >= 0) close(d->fd);
    d->fd = -1;
    if (remove && d->tmp) unlink(d->tmp);
    if (d->lock_fd >= 0) close(d->lock_fd);
    d->lock_fd = -1;
    if (d->met_writer && d->path) sweep_unique_scratch(d->path);
    free(d->tmp);
    d->tmp = nullptr;
    d->path = nullptr;
    d->met_writer = false;
}

int put_as(const char *who, const char *path, const void *data, size_t len, mode_t mode, unsigned flags) {
    N_ASSERT(path, return N_FILE_FAILED);
    if (!data && len) {
        n_log(LOG_ERR, "%s: NULL data with len %zu", who, len);
        return N_FILE_FAILED;
    }
    n_file_draft d;
    if (!n_file_draft_open(&d, path, mode, flags)) {
        if (errno != ENOMEM) n_log(LOG_ERR, "%s: cannot create %s.tmp: %s", who, path, strerror(errno));
        return N_FILE_FAILED;
    }
    // writeback starts as a large file is written, so the sync does not meet it all at once
    n_fd_flow flow{d.fd, 0, 0};
    if (len && !n_fd_flow_write(&flow, data, len)) {
        const int err = errno;
        n_file_draft_drop(&d);
        errno = err;
        return N_FILE_FAILED;
    }
    return n_file_draft_commit(&d, nullptr);
}

}  // namespace

n_fd_guard::~n_fd_guard() {
    if (fd >= 0) close(fd);
}

int n_fd_guard::release_close() {
    const int f = fd;
    fd = -1;
    return close(f);
}

void n_dir_closer::operator()(DIR *d) const { closedir(d); }

// Readers see the old file or the whole new one, and after a power cut too:
// the scratch file is synced before it is named, so no step can expose a cut
// file, and the directory is synced after, so the name lasts. The mode is
// set before the sync so that the sync covers it, and with fchmod so that
// the file-creation mask cannot narrow it.
int n_file_settle(int dirfd, int *fd, const char *from, const char *to, mode_t mode, unsigned flags, const n_file_steps *steps) {
    N_ASSERT(fd, return N_FILE_FAILED);
    n_fd_guard f{*fd};
    *fd = -1;
    N_ASSERT(to, return N_FILE_FAILED);
    if (f.fd < 0 || (mode != 0 && fchmod(f.fd, mode) != 0) || fsync(f.fd) != 0) return N_FILE_FAILED;
    if (step_at(steps, N_FILE_STEP_SYNCED) != 0) return N_FILE_FAILED;
    int r;
    if (from) {
        // close() reports deferred write errors: only a file closed whole is named
        if (f.release_close() != 0) return N_FILE_FAILED;
        r = name_scratch(dirfd, from, to, flags);
    } else {
        // an unnamed file takes a name only by a link, which never replaces
        char self[32];
        snprintf(self, sizeof self, "/proc/self/fd/%d", f.fd);
        r = linkat(AT_FDCWD, self, dirfd, to, AT_SYMLINK_FOLLOW) == 0 ? N_FILE_DONE : errno == EEXIST ? N_FILE_TAKEN : N_FILE_FAILED;
        if (r == N_FILE_TAKEN) *fd = std::exchange(f.fd, -1);
    }
    if (r != N_FILE_DONE) return r;
    (void)step_at(steps, N_FILE_STEP_NAMED);
    if (flags & N_FILE_CACHE) return N_FILE_DONE;
    bool synced = dirfd == AT_FDCWD ? n_dir_sync_parent(to) != 0 : fsync(dirfd) == 0;
    // a file system that cannot sync a directory at all keeps names as well as it can: nothing more to do
    if (!synced && errno == EINVAL) synced = true;
    if (step_at(steps, N_FILE_STEP_DIR_SYNCED) != 0) {
        synced = false;
        errno = EIO;
    }
    if (synced) return N_FILE_DONE;
    n_log(LOG_ERR, "n_file_settle: %s is in place, but its directory could not be synced: %s", to, strerror(errno));
    return N_FILE_UNSYNCED;
}

// The scratch name and the target's share one allocation: the scratch name
// first, with room for a unique one, then the target's.
int n_file_draft_open(n_file_draft *d, const char *path, mode_t mode, unsigned flags) {
    N_ASSERT(d, return 0);
    N_ASSERT(path, return 0);
    *d = n_file_draft{};
    const size_t plen = strlen(path);
    char *tmp = n_calloc(tmp, 2 * plen + SCRATCH_UNIQUE_MAX + 1, char);
    N_ASSERT(tmp, errno = ENOMEM; return 0);
    put_suffix(tmp, path, plen, ".tmp");
    d->tmp = tmp;
    d->path = static_cast<const char *>(memcpy(tmp + plen + SCRATCH_UNIQUE_MAX, path, plen + 1));
    d->mode = mode;
    d->flags = flags;
    const mode_t create = mode ? mode : 0666;
    int fd = claim_scratch(tmp, create, (flags & N_FILE_REMOVE_LINK) != 0, &d->met_writer);
    if (fd == -2) {
        d->met_writer = true;
        fd = unique_scratch(tmp, plen, create);
    }
    // the lock lives as long as this copy: past the file's close, until the naming is done
    d->lock_fd = fd >= 0 ? dup(fd) : -1;
    d->fd = fd;
    if (fd < 0 || d->lock_fd < 0) {
        const int err = errno;
        if (fd >= 0) unlink(tmp);
        draft_close(d, false);
        errno = err;
        return 0;
    }
    return 1;
}

int n_file_draft_commit(n_file_draft *d, const n_file_steps *steps) {
    N_ASSERT(d, return N_FILE_FAILED);
    if (!d->tmp) {
        errno = EBADF;
        return N_FILE_FAILED;
    }
    const int r = n_file_settle(AT_FDCWD, &d->fd, d->tmp, d->path, d->mode, d->flags, steps);
    const int err = errno;
    draft_close(d, r == N_FILE_FAILED || r == N_FILE_TAKEN);
    errno = err;
    return r;
}

void n_file_draft_drop(n_file_draft *d) {
    if (d && d->tmp) draft_close(d, true);
}

int n_file_put(const char *path, const void *data, size_t len, mode_t mode, unsigned flags) {
    return put_as("n_file_put", path, data, len, mode, flags);
}

int n_file_write_atomic(const char *path, const void *data, size_t len, mode_t mode) {
    return put_as("n_file_write_atomic", path, data, len, mode, 0) == N_FILE_FAILED ? 0 : 1;
}

// The copy is built as "<to>.part", read back against the source and only
// then synced and given its name, which it takes only if nothing holds it by
// then.
int n_file_copy_verified(const char *from, const char *to, size_t *copied) {
    N_ASSERT(from, return 0);
    N_ASSERT(to, return 0);
    if (copied) *copied = 0;
    // Any kind of entry holds the name (a dangling link, a socket, a file we
    // may not read): only "no such entry" lets us go on.
    struct stat st;
    if (lstat(to, &st) == 0) {
        n_log(LOG_ERR, "n_file_copy_verified: %s exists, not replaced", to);
        return 0;
    }
    if (errno != ENOENT) {
        n_log(LOG_ERR, "n_file_copy_verified: cannot tell whether %s exists: %s", to, strerror(errno));
        return 0;
    }
    size_t tlen = strlen(to);
    char *part = n_calloc(part, tlen + 6, char);
    if (!part) return 0;
    heap_ptr part_guard{put_suffix(part, to, tlen, ".part"), free};
    heap_ptr block{n_calloc(block, N_FILE_BLOCK, unsigned char), free};
    if (!block) return 0;

    size_t count = 0;
    bool created = false;
    int fd = -1;
    int ok = copy_into(from, part, static_cast<unsigned char *>(block.get()), &count, &created, &fd);
    if (ok && !n_file_same_content(from, part)) {
        n_log(LOG_ERR, "n_file_copy_verified: the copy of %s does not match it", from);
        ok = 0;
    }
    if (ok) {
        // a copy whose sync failed may not survive a crash: it is no copy
        const int r = n_file_settle(AT_FDCWD, &fd, part, to, 0, N_FILE_NO_REPLACE, nullptr);
        if (r == N_FILE_FAILED || r == N_FILE_TAKEN) {
            n_log(LOG_ERR, "n_file_copy_verified: cannot name %s: %s", to, strerror(errno));
            ok = 0;
        }
    }
    if (fd >= 0) close(fd);
    if (!ok) {
        if (created) unlink(part);
        return 0;
    }
    if (copied) *copied = count;
    return 1;
}

int n_file_same_content(const char *a, const char *b) {
    N_ASSERT(a, return 0);
    N_ASSERT(b, return 0);
    file_ptr fa{fopen(a, "rbe"), fclose};
    if (!fa) return 0;
    file_ptr fb{fopen(b, "rbe"), fclose};
    if (!fb) return 0;
    return n_file_streams_equal(fa.get(), fb.get());
}

int n_file_free_space(const char *path, uint64_t *bytes) {
    N_ASSERT(path, return 0);
    N_ASSERT(bytes, return 0);
    *bytes = 0;
    struct statvfs vfs;
    if (statvfs(path, &vfs) != 0) {
        n_log(LOG_ERR, "cannot read the free space of %s: %s", path, strerror(errno));
        return 0;
    }
    *bytes = (uint64_t)vfs.f_bavail * (uint64_t)vfs.f_frsize;
    return 1;
}

char *n_path_join(const char *dir, const char *name) {
    if (!dir || !name) return nullptr;
    size_t dlen = strlen(dir), nlen = strlen(name);
    bool sep = dlen > 0 && dir[dlen - 1] != '/' && dir[dlen - 1] != '\\';
    size_t total = dlen + (sep ? 1 : 0) + nlen;
    char *path = n_calloc(path, total + 1, char);
    if (!path) return nullptr;
    memcpy(path, dir, dlen);
    if (sep) path[dlen] = '/';
    memcpy(path + dlen + (sep ? 1 : 0), name, nlen + 1);
    return path;
}

int n_scan_dir(const char *dir, LIST *result, int recurse) {
    N_ASSERT(dir, return 0);
    N_ASSERT(result, return 0);
    dir_ptr d{opendir(dir)};
    if (!d) {
        n_log(LOG_ERR, "cannot open directory: %s, %s", dir, strerror(errno));
        return 0;
    }
    // errno is cleared before every readdir: only then does a null tell a
    // read error from the end of the directory
    errno = 0;
    for (struct dirent *ent; (ent = readdir(d.get())) != nullptr; errno = 0) {
        if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
        char *path = n_path_join(dir, ent->d_name);
        if (!path) {
            n_log(LOG_ERR, "malloc failed building path for %s/%s", dir, ent->d_name);
            return 0;
        }
        scan_entry(path, result, recurse);
    }
    if (errno != 0) {
        n_log(LOG_ERR, "readdir failed for %s: %s", dir, strerror(errno));
        return 0;
    }
    return 1;
}

int n_comp_file_info(const void *a, const void *b) {
    if (!a) return -1;
    if (!b) return 1;
    const auto *fa = static_cast<const N_FILE_INFO *>(a);
    const auto *fb = static_cast<const N_FILE_INFO *>(b);
    if (fa->mtime != fb->mtime) return fa->mtime < fb->mtime ? -1 : 1;
    if (fa->mtime_nsec != fb->mtime_nsec) return fa->mtime_nsec < fb->mtime_nsec ? -1 : 1;
    return 0;
}

void n_free_file_info(void *ptr) {
    N_ASSERT(ptr, return);
    auto *info = static_cast<N_FILE_INFO *>(ptr);
    free(info->filename);
    free(info);
}

void n_set_time_from_stat(N_FILE_INFO *info, const struct stat *st) {
    if (!info || !st) return;
    info->mtime = (int64_t)st->st_mtim.tv_sec;
    info->mtime_nsec = (int64_t)st->st_mtim.tv_nsec;
}
