// The conversation list's changes between its whole writes: a stranger
// who puts us into hundreds of conversations of 64 members makes a list of
// megabytes, and writing all of it at every batch's end made each batch cost
// what the whole list holds. A batch's end appends the entries it changed
// to "convs.log"; the log is folded into "convs.dat" once it grows past the
// list's own size, and at the close of a store that appended to it, so a
// closed store's list is "convs.dat" alone, in the format every earlier
// version reads. (A store opened only to read leaves the files as it found
// them: its close writes nothing.)
#include "client_msgstore_internal.h"

#include "n_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qv_ms;

namespace {

constexpr size_t LOG_AD_LEN = MS_LABEL_CONVLOG.size() + 32 + 4;

// Record `seq` of a log that follows the list digested as `bind`: a record
// from a log left beside a newer list (a crash between the list's rename and
// the log's removal), or one moved to another place, does not open.
void log_ad(const uint8_t bind[32], uint32_t seq, uint8_t out[LOG_AD_LEN]) {
    memcpy(out, MS_LABEL_CONVLOG.data(), MS_LABEL_CONVLOG.size());
    memcpy(out + MS_LABEL_CONVLOG.size(), bind, 32);
    put_be32(out + MS_LABEL_CONVLOG.size() + 32, seq);
}

bool list_digest(const uint8_t *pt, size_t n, uint8_t out[32]) {
    uint8_t d[64];
    if (quorvane_blake2b(pt, n, d) != 0) return false;
    memcpy(out, d, 32);
    return true;
}

// The record's entries replace the records with their ids, or join the end
// of the list as the writer's did; its store-wide bytes replace ours. The
// record's conversations are taken over (the list is left without them).
bool apply_record(quorvane_msgstore *ms, quorvane_ms_conv_list &rec) {
    for (size_t i = 0; i < rec.count; i++) {
        quorvane_ms_conv *c = find_conv(ms, rec.convs[i].id);
        const bool fresh = c == nullptr;
        if (c) {
            quorvane_ms_conv_clear(c);
        } else {
            if (ms->conv_count >= QV_MS_CONV_MAX || !grow_convs(&ms->convs, &ms->conv_cap, ms->conv_count)) return false;
            c = &ms->convs[ms->conv_count++];
        }
        memcpy(c, &rec.convs[i], sizeof *c);
        memset(&rec.convs[i], 0, sizeof rec.convs[i]);
        if (fresh) conv_index_appended(ms);
    }
    ms->mute_defaults = rec.mute_defaults;
    ms->notif_defaults = rec.notif_defaults;
    ms->car_flags = rec.car_flags;
    ms->account_flags = rec.account_flags;
    return true;
}

struct log_file {
    uint8_t *p = nullptr;
    size_t n = 0;
    ~log_file() { free(p); }  // sealed bytes: nothing to wipe
};

// 1 read, 0 absent, -1 unusable.
int read_log(const char *path, log_file *out) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    struct stat st;
    int rc = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) <= QV_MS_FILE_MAX &&
        (out->p = static_cast<uint8_t *>(malloc(size_t(st.st_size) + 1))) != nullptr) {
        out->n = size_t(st.st_size);
        size_t done = 0;
        while (done < out->n) {
            ssize_t r = read(fd, out->p + done, out->n - done);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            done += size_t(r);
        }
        rc = done == out->n ? 1 : -1;
    }
    close(fd);
    return rc;
}

}  // namespace

namespace qv_ms {

// Places are noted once per record; without memory for them the next write
// is whole, which needs none.
void list_mark(quorvane_msgstore *ms, quorvane_ms_conv *c) {
    ms->convs_dirty = 1;
    if (!c || c->list_dirty || ms->list_whole) return;
    if (!ms->list_dirty_at) ms->list_dirty_at = n_calloc(list_dirty_at, QV_MS_CONV_MAX, uint16_t);
    if (!ms->list_dirty_at) {
        ms->list_whole = 1;
        return;
    }
    c->list_dirty = 1;
    ms->list_dirty_at[ms->list_dirty_count++] = uint16_t(c - ms->convs);
}

int convlog_append(quorvane_msgstore *ms) {
    const int v = QV_MS_CONVS_VERSION;
    const size_t size = list_size(ms, v, ms->list_dirty_at, ms->list_dirty_count);
    const uint64_t rec = QV_MS_LOG_REC_HDR + size + QV_MS_SEAL_OVERHEAD;
    if (ms->log_bytes + rec > ms->list_bytes + QV_MS_LOG_SLACK || ms->log_seq == UINT32_MAX) return 1;
    char path[PATH_BUF];
    if (file_path(ms, MS_FILE_CONVLOG, path) != 0) return -1;
    wbuf pt(size);
    if (!pt.p) return -1;
    writer w{pt.p};
    list_put(ms, v, ms->list_dirty_at, ms->list_dirty_count, w);
    if (size_t(w.p - pt.p) != size) return -1;
    uint8_t ad[LOG_AD_LEN];
    log_ad(ms->list_bind, ms->log_seq, ad);
    if (store_append(ms, path, ad, sizeof ad, pt.p, pt.n, ms->log_bytes) != 0) return -1;
    ms->log_bytes += rec;
    ms->log_seq++;
    ms->list_written = 1;
    for (size_t i = 0; i < ms->list_dirty_count; i++) {
        quorvane_ms_conv &c = ms->convs[ms->list_dirty_at[i]];
        c.list_dirty = c.unlisted = 0;
    }
    ms->list_dirty_count = 0;
    ms->cursor_dirty = 0;
    ms->convs_dirty = 0;
    return 0;
}

// A log that could not be removed binds to the list before: it never
// applies to this one (unless both lists are the same bytes, when applying
// it arrives at them again).
void convlog_folded(quorvane_msgstore *ms, const uint8_t *list_pt, size_t n) {
    char path[PATH_BUF];
    if (file_path(ms, MS_FILE_CONVLOG, path) == 0 && (ms->log_bytes || is_unread(ms, path)) && !remove_gone(ms, path))
        n_log(LOG_ERR, "msgstore: %s could not be removed; it no longer applies", path);
    ms->list_bound = list_pt && list_digest(list_pt, n, ms->list_bind) ? 1 : 0;
    ms->list_bytes = n;
    ms->log_bytes = 0;
    ms->log_seq = 0;
    ms->list_dirty_count = 0;
    ms->list_whole = 0;
}

// A record cut short ends the log: it is what a crash during its write
// leaves, and it was never reported written; the next record goes in its
// place. A whole record that does not open or decode is damage, or a log
// left beside a newer list: the records before it stand, the log is set
// aside at the next write, which writes the list whole.
void convlog_load(quorvane_msgstore *ms, const uint8_t *list_pt, size_t n) {
    ms->list_bound = list_pt && list_digest(list_pt, n, ms->list_bind) ? 1 : 0;
    ms->list_bytes = n;
    char path[PATH_BUF];
    log_file f;
    if (file_path(ms, MS_FILE_CONVLOG, path) != 0) return;
    const int got = read_log(path, &f);
    if (got == 0) return;
    if (got < 0 || !ms->list_bound) {
        mark_unread(ms, path, got < 0 ? "cannot be read" : "follows a conversation list that was not read whole");
        ms->list_whole = 1;
        return;
    }
    size_t at = 0;
    uint32_t seq = 0;
    const char *why = nullptr;
    while (!why && f.n - at >= QV_MS_LOG_REC_HDR) {
        const size_t len = get_be32(f.p + at);
        if (len > f.n - at - QV_MS_LOG_REC_HDR) break;  // cut short
        if (len < QV_MS_SEAL_OVERHEAD) {
            why = "holds a record too short to be one";
            break;
        }
        const size_t pn = len - QV_MS_SEAL_OVERHEAD;
        wbuf pt(pn ? pn : 1);
        uint8_t ad[LOG_AD_LEN];
        log_ad(ms->list_bind, seq, ad);
        const uint8_t *salt = f.p + at + QV_MS_LOG_REC_HDR, *ct = salt + QV_SALT_LEN, *tag = ct + pn;
        quorvane_ms_conv_list rec{};
        if (!pt.p) why = "cannot be read (out of memory)";
        else if (quorvane_msg_open(ms->key, SEAL_COUNTER, salt, ad, sizeof ad, ct, pn, tag, pt.p) != 0)
            why = "holds a record that does not authenticate";
        else if (quorvane_ms_convs_decode(pt.p, pn, &rec) != 0 || !rec.complete)
            why = "holds a record this program cannot read";
        else if (!apply_record(ms, rec))
            why = "holds more conversations than a list may";
        quorvane_ms_conv_list_free(&rec);
        if (why) break;
        at += QV_MS_LOG_REC_HDR + len;
        seq++;
    }
    ms->log_bytes = at;
    ms->log_seq = seq;
    if (why) {
        mark_unread(ms, path, why);
        ms->list_whole = 1;
    }
}

void convlog_free(quorvane_msgstore *ms) {
    free(ms->list_dirty_at);
    ms->list_dirty_at = nullptr;
    ms->list_dirty_count = 0;
}

}  // namespace qv_ms
