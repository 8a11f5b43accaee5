// Reading a conversation's archive in steps. The whole archive is one sealed
// file of up to 16 MiB: reading and opening it is the slow part, so a reader
// takes under the caller's lock only what the archive is made of at that
// moment (the file opened, or the queue's copy of a whole change; the cuts
// queued after it; the entries a batch trimmed and has yet to store), reads
// the file without any lock, and hands the entries on a bounded number at a
// time. A file replaced meanwhile is replaced by a rename: the one opened
// keeps its bytes.
#include "client_msgstore_internal.h"
#include "quorvane_sidx.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

using namespace qv_ms;

struct quorvane_ms_arch_reader {
    uint8_t id[QV_MS_ID_LEN] = {};
    uint8_t key[QV_KEY_LEN] = {};  // the store's, for a read without it; wiped at close
    conv_file f{};
    uint64_t stamp = 0;   // the store's change stamp at open: what the file says of itself is told only to that store
    int fd = -1;          // the stored archive, until read
    bool loaded = false;  // rec holds the archive's plaintext (or nothing: absent or unusable)
    bool from_disk = false, told = false;
    const char *why = nullptr;  // the file is unusable: how
    bool no_mem = false;
    wbuf rec;
    quorvane_sidx_cursor cur{};
    bool decoded = false, walked_rec = false;
    std::vector<arch_cut> cuts;
    std::vector<quorvane_sidx_entry> pending;  // their texts in pending_text
    std::vector<std::string> pending_text;
    std::vector<arch_id> stored;  // the record's entries, while pending ones must not come twice
    size_t next_pending = 0, handed = 0;
    int sidx_rc = 0;  // the record's walk: -1 it stopped at an unreadable entry
    ~quorvane_ms_arch_reader() {
        if (fd >= 0) close(fd);
        quorvane_cleanse(key, sizeof key);
        if (!cuts.empty()) quorvane_cleanse(cuts.data(), cuts.size() * sizeof cuts[0]);
        for (std::string &t : pending_text) quorvane_cleanse(t.data(), t.size());
        quorvane_cleanse(pending.data(), pending.size() * sizeof(quorvane_sidx_entry));
    }
};

namespace {

// What the file said of itself goes to the store it was read for, as a read
// under the lock tells it; a store that changed since may have replaced it.
void reader_tell(quorvane_msgstore *ms, quorvane_ms_arch_reader *r) {
    if (r->told || !r->loaded || !r->from_disk || quorvane_msgstore_change_stamp(ms) != r->stamp) return;
    r->told = true;
    if (r->why) mark_unread(ms, r->f.path, r->why);
    else if (r->rec.p) unmark_unread(ms, r->f.path);
}

}  // namespace

quorvane_ms_arch_reader *quorvane_msgstore_archive_open(quorvane_msgstore *ms, const uint8_t id[16]) {
    if (!ms || !id) return nullptr;
    auto *r = new (std::nothrow) quorvane_ms_arch_reader;
    if (!r) return nullptr;
    memcpy(r->id, id, QV_MS_ID_LEN);
    memcpy(r->key, ms->key, QV_KEY_LEN);
    r->stamp = quorvane_msgstore_change_stamp(ms);
    bool base = false;
    if (conv_file_of(ms, id, true, &r->f) == 0) {
        // as read_archive_base finds it: the newest whole change queued, else the disk
        uint8_t *queued = nullptr;
        size_t n = 0;
        switch (behind_lookup(ms, r->f.path, &queued, &n, true)) {
        case behind_pending::written:
            r->rec.p = queued;
            r->rec.n = n;
            r->no_mem = queued == nullptr;
            r->loaded = true;
            base = queued != nullptr;
            break;
        case behind_pending::removed: r->loaded = true; break;
        case behind_pending::archive:  // not given when past merges
        case behind_pending::none:
            r->fd = open(r->f.path, O_RDONLY | O_CLOEXEC);
            r->from_disk = true;
            if (r->fd < 0) {
                if (errno != ENOENT && errno != ENOTDIR) r->why = "cannot be opened";
                r->loaded = true;
            }
            base = r->fd >= 0;
            break;
        }
    }
    const quorvane_ms_conv *c = find_conv(ms, id);
    const size_t pending = c ? c->arch_pending_count : 0;
    bool ok = !base || behind_cuts(ms, r->f.path, &r->cuts);
    try {
        r->pending.reserve(pending);
        r->pending_text.reserve(pending);
        for (size_t p = 0; ok && p < pending; p++) {
            quorvane_sidx_entry e = arch_entry_of(c->arch_pending[p]);
            r->pending_text.emplace_back(e.text ? e.text : "", e.text_len);
            e.text = r->pending_text.back().data();
            r->pending.push_back(e);
        }
    } catch (...) {
        ok = false;
    }
    reader_tell(ms, r);  // a file that could not even be opened
    // an archive that cannot be taken whole is read as none, as a scan does
    if (!ok || (!base && pending == 0)) quorvane_msgstore_archive_close(&r);
    return r;
}

int quorvane_msgstore_archive_load(quorvane_ms_arch_reader *r) {
    if (!r) return -1;
    if (!r->loaded) {
        r->loaded = true;
        size_t n = 0;
        r->rec.p = read_sealed_fd(r->key, r->fd, r->f.label, r->f.label_len, &n, &r->why, &r->no_mem);
        r->rec.n = n;
        close(r->fd);
        r->fd = -1;
    }
    return r->rec.p ? 0 : -1;
}

int quorvane_msgstore_archive_walk(quorvane_msgstore *ms, quorvane_ms_arch_reader *r, quorvane_ms_entry_cb cb, void *user,
                                   size_t max, size_t *walked) {
    size_t n = 0, handed = 0;
    if (walked) *walked = 0;
    if (!ms || !r) return 0;
    (void)quorvane_msgstore_archive_load(r);
    reader_tell(ms, r);
    auto emit = [&](const quorvane_sidx_entry &e) {
        if (cb) cb(user, r->id, &e);
        handed++;
    };
    if (!r->rec.p) r->walked_rec = true;  // no stored record: the pending entries alone
    if (!r->decoded && !r->walked_rec) {
        r->decoded = quorvane_sidx_decode(r->rec.p, r->rec.n, &r->cur) == 0;
        bool held = true;
        if (r->decoded && !r->pending.empty()) {
            try {
                r->stored.reserve(quorvane_sidx_left(&r->cur));
            } catch (...) {
                held = false;
            }
        }
        if (!r->decoded && quorvane_msgstore_change_stamp(ms) == r->stamp)
            mark_unread(ms, r->f.path, "is not an archive this program reads");
        if (!held) r->next_pending = r->pending.size();  // nothing at all, as a scan without memory gives
        r->walked_rec = !r->decoded || !held;
    }
    quorvane_sidx_entry e;
    while (!r->walked_rec && n < max) {
        r->sidx_rc = quorvane_sidx_next(&r->cur, &e);
        if (r->sidx_rc != 1) {
            r->walked_rec = true;
            std::sort(r->stored.begin(), r->stored.end());
            if (r->sidx_rc < 0 && quorvane_msgstore_change_stamp(ms) == r->stamp)
                mark_unread(ms, r->f.path, "stops at an entry this program cannot read");
            break;
        }
        n++;
        if (!std::all_of(r->cuts.begin(), r->cuts.end(), [&](const arch_cut &k) { return arch_cut_keeps(k, e); })) continue;
        emit(e);
        if (!r->pending.empty()) r->stored.push_back(arch_id_of(e));
    }
    // then what a batch trimmed and has yet to store; one stored already does not come twice
    if (r->walked_rec) {
        for (; r->next_pending < r->pending.size() && n < max; r->next_pending++, n++) {
            const quorvane_sidx_entry &pe = r->pending[r->next_pending];
            if (!std::binary_search(r->stored.begin(), r->stored.end(), arch_id_of(pe))) emit(pe);
        }
    }
    if (walked) *walked = n;
    r->handed += handed;
    return r->walked_rec && r->next_pending >= r->pending.size() ? 0 : 1;
}

size_t quorvane_msgstore_archive_handed(const quorvane_ms_arch_reader *r) { return r ? r->handed : 0; }

void quorvane_msgstore_archive_close(quorvane_ms_arch_reader **r) {
    if (!r || !*r) return;
    delete *r;
    *r = nullptr;
}

namespace {

struct as_records {
    quorvane_ms_scan_cb cb;
    void *user;
    quorvane_ms_msgrec *out;
};

void hand_record(void *user, const uint8_t conv[16], const quorvane_sidx_entry *e) {
    auto *a = static_cast<as_records *>(user);
    quorvane_msgstore_rec_of_entry(a->out, conv, e);
    a->cb(a->user, a->out);
}

}  // namespace

size_t quorvane_msgstore_archive_scan(quorvane_msgstore *ms, const uint8_t id[16], quorvane_ms_scan_cb cb, void *user) {
    as_records a{cb, user, static_cast<quorvane_ms_msgrec *>(malloc(sizeof(quorvane_ms_msgrec)))};
    if (!a.out) return 0;
    quorvane_ms_arch_reader *r = quorvane_msgstore_archive_open(ms, id);
    while (quorvane_msgstore_archive_walk(ms, r, cb ? hand_record : nullptr, &a, SIZE_MAX, nullptr)) {
    }
    const size_t n = quorvane_msgstore_archive_handed(r);
    quorvane_msgstore_archive_close(&r);
    quorvane_cleanse(a.out, sizeof *a.out);
    free(a.out);
    return n;
}
