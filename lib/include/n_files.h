// Files: bounded whole-file reads, whole files put in place under one rule
// (scratch file synced, named, its directory synced), verified copies that
// never replace an existing target, content comparison, free space, path
// joining and directory scans sorted by modification time.
// Results: 1 success, 0 failure, or a pointer that is null on failure (a
// descriptor from n_file_create_scratch: -1 with errno set; an n_file_result
// where noted). Buffers from n_file_read_bounded and paths from n_path_join
// belong to the caller (free()); N_FILE_INFO records belong to the LIST they
// were inserted into.
#pragma once

#include "n_list.h"

#include <cstddef>
#include <cstdint>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

// Copies and comparisons stream through blocks of this size, so memory use
// does not grow with the file.
constexpr size_t N_FILE_BLOCK = 262144;

// One regular file found by n_scan_dir.
struct N_FILE_INFO {
    char *filename;      // owned; n_path_join(dir, entry name)
    int64_t mtime;       // modification time, seconds since the epoch
    int64_t mtime_nsec;  // its nanoseconds part
};

// Whole files put in place. One rule for every writer of a file that
// replaces, or takes, a name:
// 1. the bytes go to a scratch file beside the name, which gets its mode and
//    is synced (fsync): a name never holds a cut file, not even after a
//    power cut;
// 2. the scratch file takes the name in one step (rename; with
//    N_FILE_NO_REPLACE only while the name is free: a rename that replaces
//    nothing, or a link where the file system has no such rename);
// 3. the directory is synced, so that the name survives a power cut too;
//    unless the caller says the file is a cache (N_FILE_CACHE), whose lost
//    name costs only a fetch.
// - Scratch names: "<path>.tmp", locked while written; a writer that finds it
//   held by another (thread or program) uses "<path>.tmp.<pid>.<n>" of its
//   own, so two writers never share one. The last rename wins.
// - A failure before step 2 leaves whatever held the name as it was and no
//   scratch file. A failed step 3 is logged and reported (N_FILE_UNSYNCED):
//   the file is in place and every reader finds it, but a power cut may
//   still undo the naming. A file system that cannot sync a directory at
//   all (EINVAL) counts as synced: there is nothing more to do.
constexpr unsigned N_FILE_CACHE       = 1u;  // skip step 3
constexpr unsigned N_FILE_NO_REPLACE  = 2u;  // take the name only while it is free
constexpr unsigned N_FILE_REMOVE_LINK = 4u;  // a symbolic link at the scratch name is removed, not refused (never written through)
enum n_file_result {
    N_FILE_FAILED   = 0,  // not named (errno set); the name holds what it held
    N_FILE_DONE     = 1,  // named, and (unless a cache) the name synced
    N_FILE_UNSYNCED = 2,  // named, but the directory could not be synced: a power cut may undo it
    N_FILE_TAKEN    = 3,  // N_FILE_NO_REPLACE (or an unnamed file) and the name was held
};
// A caller's look between the steps: tests stop the process there, and a
// writer that must act once the file is whole (set the old file aside) acts
// at N_FILE_STEP_SYNCED.
enum n_file_step { N_FILE_STEP_SYNCED = 1, N_FILE_STEP_NAMED, N_FILE_STEP_DIR_SYNCED };
struct n_file_steps {
    int (*at)(void *arg, int step);  // nonzero at SYNCED: the file is not named; at DIR_SYNCED: counts as a failed sync
    void *arg;
};
[[nodiscard]] int n_file_read_bounded(const char *path, size_t cap, char **out, size_t *out_len);  // *out zero-terminated; files over cap fail
[[nodiscard]] int n_file_write_atomic(const char *path, const void *data, size_t len, mode_t mode);  // n_file_put(.., 0): 1 named (synced or not), 0 not
[[nodiscard]] int n_file_put(const char *path, const void *data, size_t len, mode_t mode, unsigned flags);  // n_file_result; mode 0: 0666 less umask, else exactly mode
[[nodiscard]] int n_file_copy_verified(const char *from, const char *to, size_t *copied);          // fails when `to` exists in any form
[[nodiscard]] int n_file_same_content(const char *a, const char *b);                               // 0 also when either cannot be read
[[nodiscard]] int n_file_free_space(const char *path, uint64_t *bytes);                            // bytes available to unprivileged users

// A whole file written in steps (a stream, a copy) under the same rule: open,
// write to `fd`, then commit or drop. Embeddable; {} is a closed draft.
struct n_file_draft {
    int fd = -1;            // the scratch file, write-only, while open
    int lock_fd = -1;       // keeps the scratch name's lock until the naming is done
    char *tmp = nullptr;    // owned: the scratch name, then the target's
    const char *path = nullptr;
    mode_t mode = 0;
    unsigned flags = 0;
    bool met_writer = false;  // another writer's scratch file was met: sweep dead ones at the end
};
[[nodiscard]] int n_file_draft_open(n_file_draft *d, const char *path, mode_t mode, unsigned flags);  // 1 open; 0 nothing made (errno set)
[[nodiscard]] int n_file_draft_commit(n_file_draft *d, const n_file_steps *steps);  // n_file_result; the draft is closed either way
void n_file_draft_drop(n_file_draft *d);  // the scratch file removed; nothing on a closed draft

// Steps 1 to 3 for a file a caller made under a name of its own (an upload
// kept across restarts, a download in the user's folder). `from` and `to`
// are names in `dirfd`, or paths with AT_FDCWD (whose directory is then the
// one `to` lies in); a null `from` is an unnamed file (O_TMPFILE), which is
// linked and so only ever takes a free name. *fd is closed (and set to -1)
// on every path but one: an unnamed file whose name was held stays open, as
// it has no other name, so that it can take another.
[[nodiscard]] int n_file_settle(int dirfd, int *fd, const char *from, const char *to, mode_t mode, unsigned flags,
                                const n_file_steps *steps);  // n_file_result; mode 0 leaves the mode alone

// Descriptors and directory streams that close with their scope.
struct n_fd_guard {
    int fd = -1;
    explicit n_fd_guard(int f) : fd(f) {}
    n_fd_guard(const n_fd_guard &) = delete;
    n_fd_guard &operator=(const n_fd_guard &) = delete;
    ~n_fd_guard();
    [[nodiscard]] int release_close();  // close()'s own result: it reports deferred write errors
};
struct n_dir_closer {
    void operator()(DIR *d) const;
};

// Scratch files for writers that do their own replacement.
// - The name is always created anew (O_EXCL | O_NOFOLLOW): a leftover is unlinked
//   first, never truncated, since it may be a hard link to somebody else's file.
// - A symbolic link at the name is refused (ELOOP) or removed, as the caller says;
//   either way no byte is written through it.
enum n_scratch_link { N_SCRATCH_REFUSE_LINK, N_SCRATCH_REMOVE_LINK };
[[nodiscard]] int n_file_create_scratch(const char *name, mode_t mode, n_scratch_link links);  // write-only descriptor, -1 on failure; mode less umask
[[nodiscard]] int n_fd_write_all(int fd, const void *data, size_t len);                         // retries EINTR and short writes; 0 on the first failure

// A large file written from its start in a run of writes, with the kernel's
// writeback started each N_FLOW_STEP bytes: written in one go, its pages stay
// dirty until the kernel throttles the writer or a final fsync writes them
// all at once. Promises nothing about durability; an fsync still does.
constexpr size_t N_FLOW_STEP = 8u << 20;
struct n_fd_flow {
    int fd;
    uint64_t written, started;  // bytes written from offset 0; writeback started below `started`
};
[[nodiscard]] int n_fd_flow_write(n_fd_flow *f, const void *data, size_t len);  // 1 all written; 0 on the first failure

// Directory syncs, which make a rename, creation or removal in it durable.
// - A failed sync says nothing about the name change itself, which has
//   happened: callers log it and go on.
[[nodiscard]] int n_dir_sync(const char *dir);          // 1 synced; 0 with errno set
[[nodiscard]] int n_dir_sync_parent(const char *path);  // the directory `path` lies in ("." without a '/')

// Paths and directory scans.
// - Scans add regular files (symbolic links to files included) oldest first;
//   equal times keep the order found. Linked directories are never entered.
[[nodiscard]] char *n_path_join(const char *dir, const char *name);  // "dir/name", or "dirname" when dir is empty or ends in a separator
[[nodiscard]] int   n_scan_dir(const char *dir, LIST *result, int recurse);  // files added before a failure stay in the list
int   n_comp_file_info(const void *a, const void *b);                 // N_FILE_INFO *: -1 older, 0 same, 1 newer; null sorts first
void  n_free_file_info(void *ptr);                                    // list destructor: the path and the record
void  n_set_time_from_stat(N_FILE_INFO *info, const struct stat *st);  // nulls ignored
