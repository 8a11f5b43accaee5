// Files on their way out: "outbox.dat" lists them, sealed like the rest of
// the store; each one's sealed bytes (already sealed under the file's own
// key, as the server receives them) wait in "outbox-<key in hex>" beside it.
// Layout: version, count; per file its key, conversation, flags (1 resume
// id known, 2 failed), resume id, sealed length, body length and body.
#include "client_msgstore_internal.h"

#include "n_files.h"
#include "n_hex.h"
#include "n_log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qv_ms;

namespace {

constexpr uint8_t OUTBOX_VERSION = 1;
constexpr size_t OUTBOX_HDR = 2;  // version, count
constexpr size_t OUTGOING_FIXED = 3 * QV_MS_ID_LEN + 1 + 8 + 2;
constexpr uint8_t FLAG_ID = 1, FLAG_FAILED = 2;
static_assert(QV_MS_OUTBOX_MAX <= 255 && OUTGOING_FIXED == 59);

size_t entry_len(const quorvane_ms_outgoing &o) { return OUTGOING_FIXED + o.meta_len; }

int write_all(quorvane_msgstore *ms, const quorvane_ms_outgoing *list, size_t n) {
    char path[PATH_BUF];
    if (file_path(ms, MS_FILE_OUTBOX, path) != 0) return -1;
    if (n == 0) return remove_gone(ms, path) ? 0 : -1;
    size_t len = OUTBOX_HDR;
    for (size_t i = 0; i < n; i++) len += entry_len(list[i]);
    wbuf pt(len);
    if (!pt.p) return -1;
    uint8_t *p = pt.p;
    *p++ = OUTBOX_VERSION;
    *p++ = uint8_t(n);
    for (size_t i = 0; i < n; i++) {
        const quorvane_ms_outgoing &o = list[i];
        memcpy(p, o.key, QV_MS_ID_LEN);
        memcpy(p + QV_MS_ID_LEN, o.conv_id, QV_MS_ID_LEN);
        p += 2 * QV_MS_ID_LEN;
        *p++ = uint8_t((o.upload_id_known ? FLAG_ID : 0) | (o.failed ? FLAG_FAILED : 0));
        memcpy(p, o.upload_id, QV_MS_ID_LEN);
        p += QV_MS_ID_LEN;
        put_be64(p, o.sealed_len);
        put_be16(p + 8, o.meta_len);
        memcpy(p + 10, o.meta, o.meta_len);
        p += 10 + o.meta_len;
    }
    return store_write(ms, path, MS_LABEL_OUTBOX, pt.p, pt.n);
}

// The whole list into a buffer of QV_MS_OUTBOX_MAX; -1 when unusable.
long read_all(quorvane_msgstore *ms, quorvane_ms_outgoing *list) {
    char path[PATH_BUF];
    wbuf pt;
    if (file_path(ms, MS_FILE_OUTBOX, path) != 0) return -1;
    bool no_mem = false;
    if (!read_into(ms, path, MS_LABEL_OUTBOX, &pt, &no_mem)) {
        struct stat st;
        return !no_mem && stat(path, &st) != 0 && errno == ENOENT ? 0 : -1;
    }
    const long n = quorvane_ms_outbox_decode(pt.p, pt.n, list, QV_MS_OUTBOX_MAX);
    if (n < 0) mark_unread(ms, path, "is not a list of outgoing files this program reads");
    return n;
}

struct outbox_list {
    quorvane_ms_outgoing *p = static_cast<quorvane_ms_outgoing *>(calloc(QV_MS_OUTBOX_MAX, sizeof(quorvane_ms_outgoing)));
    ~outbox_list() {
        if (p) quorvane_cleanse(p, QV_MS_OUTBOX_MAX * sizeof *p);
        free(p);
    }
};

}  // namespace

long quorvane_ms_outbox_decode(const uint8_t *pt, size_t n, quorvane_ms_outgoing *out, size_t cap) {
    if (out && cap) memset(out, 0, cap * sizeof *out);
    if (!pt || n < OUTBOX_HDR || pt[0] != OUTBOX_VERSION || pt[1] > QV_MS_OUTBOX_MAX) return -1;
    const size_t count = pt[1];
    size_t pos = OUTBOX_HDR;
    for (size_t i = 0; i < count; i++) {
        if (n - pos < OUTGOING_FIXED) return -1;
        const uint8_t *e = pt + pos;
        const size_t meta = get_be16(e + 3 * QV_MS_ID_LEN + 1 + 8);
        if (meta > QV_MS_OUTGOING_META_MAX || n - pos - OUTGOING_FIXED < meta) return -1;
        if (out && i < cap) {
            quorvane_ms_outgoing &o = out[i];
            memcpy(o.key, e, QV_MS_ID_LEN);
            memcpy(o.conv_id, e + QV_MS_ID_LEN, QV_MS_ID_LEN);
            o.upload_id_known = (e[2 * QV_MS_ID_LEN] & FLAG_ID) != 0;
            o.failed = (e[2 * QV_MS_ID_LEN] & FLAG_FAILED) != 0;
            memcpy(o.upload_id, e + 2 * QV_MS_ID_LEN + 1, QV_MS_ID_LEN);
            o.sealed_len = get_be64(e + 3 * QV_MS_ID_LEN + 1);
            o.meta_len = uint16_t(meta);
            memcpy(o.meta, e + OUTGOING_FIXED, meta);
        }
        pos += OUTGOING_FIXED + meta;
    }
    return pos == n ? long(count) : -1;
}

long quorvane_msgstore_outbox_list(quorvane_msgstore *ms, quorvane_ms_outgoing *out, size_t cap) {
    if (out && cap) memset(out, 0, cap * sizeof *out);
    if (!ms) return -1;
    outbox_list all;
    if (!all.p) return -1;
    const long n = read_all(ms, all.p);
    for (long i = 0; out && i < n && size_t(i) < cap; i++) out[i] = all.p[i];
    return n;
}

int quorvane_msgstore_outbox_put(quorvane_msgstore *ms, const quorvane_ms_outgoing *o) {
    if (!ms || !o || o->meta_len > QV_MS_OUTGOING_META_MAX) return -1;
    outbox_list all;
    if (!all.p) return -1;
    long n = read_all(ms, all.p);
    if (n < 0) n = 0;  // an unusable list was kept aside: the new one starts afresh
    size_t at = size_t(n);
    for (size_t i = 0; i < size_t(n); i++)
        if (!memcmp(all.p[i].key, o->key, QV_MS_ID_LEN)) at = i;
    if (at == QV_MS_OUTBOX_MAX) return -1;
    all.p[at] = *o;
    return write_all(ms, all.p, at == size_t(n) ? size_t(n) + 1 : size_t(n));
}

int quorvane_msgstore_outbox_drop(quorvane_msgstore *ms, const uint8_t key[16]) {
    if (!ms || !key) return -1;
    outbox_list all;
    if (!all.p) return -1;
    const long n = read_all(ms, all.p);
    size_t kept = 0;
    bool found = false;
    for (long i = 0; i < n; i++) {
        if (!memcmp(all.p[i].key, key, QV_MS_ID_LEN)) {
            found = true;
            continue;
        }
        all.p[kept++] = all.p[i];
    }
    // the list first: a kill between the two leaves bytes no entry names, never an entry without its bytes;
    // where the list's change is queued, the bytes' removal is queued behind it
    if (found && write_all(ms, all.p, kept) != 0) return -1;
    char path[PATH_BUF];
    if (quorvane_msgstore_outbox_bytes_path(ms, key, path, sizeof path) == 0 && store_remove(ms, path) != 0 && errno != ENOENT)
        n_log(LOG_WARNING, "msgstore: a sent file's waiting bytes could not be removed: %s", strerror(errno));
    return 0;
}

int quorvane_msgstore_outbox_bytes_path(const quorvane_msgstore *ms, const uint8_t key[16], char *out, size_t cap) {
    if (!ms || !key || !out || !cap) return -1;
    char name[sizeof MS_OUTBOX_SPOOL + 2 * QV_MS_ID_LEN];
    memcpy(name, MS_OUTBOX_SPOOL, sizeof MS_OUTBOX_SPOOL - 1);
    if (n_hex_encode_to(name + sizeof MS_OUTBOX_SPOOL - 1, 2 * QV_MS_ID_LEN + 1, key, QV_MS_ID_LEN) != 2 * QV_MS_ID_LEN) return -1;
    char path[PATH_BUF];
    if (file_path(ms, name, path) != 0 || strlen(path) >= cap) return -1;
    memcpy(out, path, strlen(path) + 1);
    return 0;
}

// A program that ended between a file's bytes and its entry (or still
// writing the bytes), or between dropping an entry and its bytes, left bytes
// that nothing would ever send or remove: up to the largest blob each. A list
// that cannot be read may name any of them, so then all stay.
long quorvane_msgstore_outbox_sweep(quorvane_msgstore *ms) {
    if (!ms) return -1;
    outbox_list all;
    if (!all.p) return -1;
    const long n = read_all(ms, all.p);
    if (n < 0) return -1;
    DIR *d = opendir(ms->dir);
    if (!d) return -1;
    constexpr size_t PREFIX = sizeof MS_OUTBOX_SPOOL - 1, HEX = 2 * QV_MS_ID_LEN;
    long removed = 0;
    while (const struct dirent *e = readdir(d)) {
        const char *name = e->d_name;
        const size_t len = strlen(name);
        const bool whole = len == PREFIX + HEX, scratch = len == PREFIX + HEX + 4 && strcmp(name + PREFIX + HEX, ".tmp") == 0;
        uint8_t key[QV_MS_ID_LEN];
        if ((!whole && !scratch) || strncmp(name, MS_OUTBOX_SPOOL, PREFIX) != 0 || n_hex_decode_to(key, sizeof key, name + PREFIX, QV_MS_ID_LEN) != 1)
            continue;
        bool named = false;
        for (long i = 0; i < n && !named; i++) named = memcmp(all.p[i].key, key, QV_MS_ID_LEN) == 0;
        char path[PATH_BUF];
        if (named || file_path(ms, name, path) != 0) continue;
        if (unlink(path) == 0)
            removed++;
        else if (errno != ENOENT)
            n_log(LOG_WARNING, "msgstore: bytes of a file no longer waiting could not be removed: %s", strerror(errno));
    }
    closedir(d);
    return removed;
}

int quorvane_ms_outbox_bytes_write(const char *path, const uint8_t *sealed, size_t len) {
    if (!path || !sealed || !len) return -1;
    return atomic_write(path, sealed, len, false);
}

uint8_t *quorvane_ms_outbox_bytes_read(const char *path, size_t len) {
    if (!path || !len) return nullptr;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return nullptr;
    struct stat st;
    auto *buf = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) == len ? static_cast<uint8_t *>(malloc(len)) : nullptr;
    size_t got = 0;
    while (buf && got < len) {
        const ssize_t r = read(fd, buf + got, len - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += size_t(r);
    }
    close(fd);
    if (buf && got != len) {
        free(buf);
        buf = nullptr;
    }
    return buf;
}
