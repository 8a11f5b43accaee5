// Writes behind the caller's lock: a batch's end copies every due file's
// contents into a queue while the store is locked, and the files are sealed
// and reach the disk after the lock is let go, in the order they were queued,
// one writer at a time. The copies are wiped once sealed. An archive is
// queued as the entries it gains, copied: the stored archive is read, merged
// with them and encoded when the queue is written, since reading and merging
// thousands of entries is most of a batch's end.
// Until a queued file is on disk its change counts as not written: the marks
// that say so come back if the write fails, an archive's entries stay
// pending until it is on disk, and any other write of the store (and any
// read of an archive) first lets the queue reach the disk, so nothing on
// disk ever overtakes what the queue holds. What a write found out that the
// store must know (an unusable archive) is told to it when the jobs settle,
// under the lock.
#include "client_msgstore_internal.h"

#include "n_log.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

enum job_state : int { QUEUED = 0, WRITTEN = 1, FAILED = -1 };

// v's contents wiped and handed over at their size; v is left empty.
template <class T> std::vector<T> wiped(std::vector<T> &v) {
    if (!v.empty()) quorvane_cleanse(v.data(), v.size() * sizeof(T));
    std::vector<T> out;
    out.swap(v);
    return out;
}

// A copy of plaintext or of what names messages, wiped however the job ends.
template <class T> struct wiping {
    std::vector<T> b;
    wiping() = default;
    wiping(wiping &&) = default;
    wiping &operator=(wiping &&) = default;
    ~wiping() { (void)wiped(b); }
};

struct ms_job {
    std::string path;
    std::string label;
    wiping<uint8_t> plain;         // sealed when the queue is written, then wiped; an archive's: its entries' texts
    bool remove = false;           // unlink instead, then sync the directory
    bool keep_old = false;         // an unreadable file is set aside first
    qv_ms::behind_tag tag;
    std::vector<std::array<uint8_t, QV_MS_ID_LEN>> unlisted;  // "convs.dat": conversations it lists for the first time
    wiping<quorvane_sidx_entry> entries;                       // an archive: what it gains, texts in plain
    std::vector<qv_ms::arch_id> arch_keys;                     // an archive written: the entries it took over
    const char *unusable = nullptr;                            // an archive: why the stored one was not read whole
    int state = QUEUED;
};

}  // namespace

// Buffers kept, wiped, from one end to the next: a batch's end under the
// lock copies up to megabytes, and fresh pages for them cost more than the
// copying itself. They keep their size, zeros from the wipe, so a buffer
// taken again for no more bytes than that is not zeroed a second time.
constexpr size_t SPARE_BUFFERS = 8;
constexpr size_t SPARE_BYTES_MAX = 4u << 20;  // a larger one is freed: what is kept for speed stays bounded

struct quorvane_ms_behind {
    std::mutex disk;               // the queue, the spares, and the files while a job writes
    std::deque<ms_job> jobs;       // oldest first; finished ones wait for settle
    qv_ms::behind_tag tag;         // what the file being sealed is, while capturing
    bool capturing = false;
    std::vector<uint8_t> staged;                    // a spare a file is encoded into, taken over by its job
    std::vector<std::vector<uint8_t>> spare;        // wiped, at their size
    std::vector<quorvane_sidx_entry> spare_entries;  // likewise
};

namespace qv_ms {

namespace {

quorvane_ms_behind *behind_of(quorvane_msgstore *ms) {
    if (!ms->behind) ms->behind = new (std::nothrow) quorvane_ms_behind;
    return ms->behind;
}

// A spare of n bytes, the one that fits best (or the largest, which grows).
// Disk lock held; throws without memory.
std::vector<uint8_t> take_spare(quorvane_ms_behind *b, size_t n) {
    std::vector<uint8_t> v;
    auto &sp = b->spare;
    auto fits = sp.end(), largest = sp.end();
    for (auto it = sp.begin(); it != sp.end(); ++it) {
        if (it->capacity() >= n && (fits == sp.end() || it->capacity() < fits->capacity())) fits = it;
        if (largest == sp.end() || it->capacity() > largest->capacity()) largest = it;
    }
    if (auto pick = fits != sp.end() ? fits : largest; pick != sp.end()) {
        v.swap(*pick);
        sp.erase(pick);
    }
    v.resize(n);
    return v;
}

// Wiped and kept; when the spares are full the smallest goes. v is left
// empty. Disk lock held.
void give_spare(quorvane_ms_behind *b, std::vector<uint8_t> &v) {
    std::vector<uint8_t> w = wiped(v);
    if (w.capacity() == 0 || w.capacity() > SPARE_BYTES_MAX) return;
    try {
        if (b->spare.size() >= SPARE_BUFFERS) {
            auto least = std::min_element(b->spare.begin(), b->spare.end(),
                                          [](const auto &x, const auto &y) { return x.capacity() < y.capacity(); });
            if (least->capacity() < w.capacity()) least->swap(w);
            return;
        }
        b->spare.push_back(std::move(w));
    } catch (...) {
    }
}

void give_entries(quorvane_ms_behind *b, std::vector<quorvane_sidx_entry> &v) {
    std::vector<quorvane_sidx_entry> w = wiped(v);
    if (w.capacity() > b->spare_entries.capacity()) b->spare_entries.swap(w);
}

// The job's file sealed and written. The store's key is set at open and
// never changes: no lock needed to read it.
int write_file(const quorvane_msgstore *ms, const ms_job &j, const uint8_t *pt, size_t n) {
    wbuf sealed;
    return seal_file(ms->key, reinterpret_cast<const uint8_t *>(j.label.data()), j.label.size(), pt, n, &sealed) == 0
               ? atomic_write(j.path.c_str(), sealed.p, sealed.n, j.keep_old)
               : -1;
}

// The job's file removed (or set aside), and the directory synced, or a
// power cut could bring it back.
int remove_file(const quorvane_msgstore *ms, const ms_job &j) {
    if ((j.keep_old ? set_aside(j.path.c_str(), true) : unlink(j.path.c_str())) != 0 && errno != ENOENT) return -1;
    sync_dir(ms->dir);
    return 0;
}

// An archive's job: the stored archive read, the new entries merged in,
// sealed and written (or the file removed when nothing is left). An archive
// that cannot be read for lack of memory is not taken for absent: that
// would replace its entries.
int write_archive(const quorvane_msgstore *ms, ms_job &j) {
    const char *why = nullptr;
    bool no_mem = false;
    wbuf rec;
    rec.p = read_sealed(ms->key, j.path.c_str(), reinterpret_cast<const uint8_t *>(j.label.data()), j.label.size(), &rec.n, &why,
                        &no_mem);
    j.unusable = why;
    if (no_mem) return -1;
    arch_next next;
    if (arch_compose(j.tag.conv, rec.p, rec.n, nullptr, nullptr, j.entries.b.data(), j.entries.b.size(), &next) != 0) return -1;
    if (next.unusable) j.unusable = next.unusable;
    j.keep_old = j.unusable != nullptr;
    const int rc = next.empty ? remove_file(ms, j) : next.changed ? write_file(ms, j, next.pt.p, next.n) : 0;
    if (rc != 0) return -1;
    try {
        j.arch_keys.reserve(j.entries.b.size());
        for (const quorvane_sidx_entry &e : j.entries.b) j.arch_keys.push_back(arch_id_of(e));
    } catch (...) {
        j.arch_keys.clear();  // they stay pending: the next end offers them again, and the merge keeps no twins
    }
    return 0;
}

// Writes the queued jobs in order; the first failure fails every job after
// it, which must not reach the disk ahead of it. Disk lock held.
void run_jobs(quorvane_ms_behind *b, const quorvane_msgstore *ms) {
    bool failed = false;
    for (ms_job &j : b->jobs) {
        if (j.state != QUEUED) continue;
        if (failed) {
            j.state = FAILED;
            continue;
        }
        const int rc = j.remove                                ? remove_file(ms, j)
                       : j.tag.kind == behind_kind::archive ? write_archive(ms, j)
                                                             : write_file(ms, j, j.plain.b.data(), j.plain.b.size());
        j.state = rc == 0 ? WRITTEN : FAILED;
        failed = rc != 0;
        give_spare(b, j.plain.b);
        give_entries(b, j.entries.b);
    }
}

void mark_all_due(quorvane_msgstore *ms) {
    for (size_t i = 0; i < ms->conv_count; i++) ms->convs[i].msgs_dirty = 1;
    ms->idents_dirty = 1;
    ms->convs_dirty = 1;
}

void settle_one(quorvane_msgstore *ms, ms_job &j) {
    quorvane_ms_conv *c = j.tag.kind == behind_kind::other || j.tag.kind == behind_kind::idents || j.tag.kind == behind_kind::convs
                              ? nullptr
                              : find_conv(ms, j.tag.conv);
    const bool archive = j.tag.kind == behind_kind::archive;
    if (j.state == WRITTEN) {
        // an archive's write read the old one again: a mark from before is stale
        if (j.keep_old || archive) unmark_unread(ms, j.path.c_str());
        if (c && archive) arch_settled(c, j.arch_keys);
        return;
    }
    if (archive && j.unusable) mark_unread(ms, j.path.c_str(), j.unusable);
    n_log(LOG_ERR, "msgstore: %s was not written; it is due again", j.path.c_str());
    switch (j.tag.kind) {
    case behind_kind::msgs: if (c) c->msgs_dirty = 1; break;
    case behind_kind::unopened: if (c) c->unopened_dirty = 1; break;
    case behind_kind::idents: ms->idents_dirty = 1; break;
    case behind_kind::convs:
        ms->convs_dirty = 1;
        ms->cursor_dirty = 1;
        for (const auto &id : j.unlisted)
            if (quorvane_ms_conv *u = find_conv(ms, id.data())) u->unlisted = 1;
        break;
    case behind_kind::archive: break;  // its entries stay pending and go with the next end
    case behind_kind::other: mark_all_due(ms); break;
    }
}

}  // namespace

void behind_tag_next(quorvane_msgstore *ms, behind_kind kind, const uint8_t *conv) {
    if (!ms->behind || !ms->behind->capturing) return;
    ms->behind->tag.kind = kind;
    if (conv) std::memcpy(ms->behind->tag.conv, conv, QV_MS_ID_LEN);
}

bool behind_capturing(const quorvane_msgstore *ms) { return ms->behind && ms->behind->capturing; }

uint8_t *behind_stage(quorvane_msgstore *ms, size_t n) {
    quorvane_ms_behind *b = ms->behind;
    if (!b || !b->capturing || n == 0) return nullptr;
    std::lock_guard<std::mutex> g(b->disk);
    give_spare(b, b->staged);  // one staged at a time: an earlier one not queued goes back
    try {
        b->staged = take_spare(b, n);
    } catch (...) {
        return nullptr;
    }
    return b->staged.data();
}

static int push_job(quorvane_ms_behind *b, ms_job &&j) {
    std::lock_guard<std::mutex> g(b->disk);
    try {
        b->jobs.push_back(std::move(j));
    } catch (...) {
        return -1;
    }
    return 0;
}

int behind_queue(quorvane_msgstore *ms, const char *path, const uint8_t *label, size_t label_len, const uint8_t *pt, size_t n,
                 bool remove, bool keep_old) {
    quorvane_ms_behind *b = ms->behind;
    ms_job j;
    try {
        j.path = path;
        if (!remove) {
            j.label.assign(reinterpret_cast<const char *>(label), label_len);
            if (n && pt == b->staged.data() && n == b->staged.size()) {
                j.plain.b.swap(b->staged);  // encoded in place: nothing to copy
            } else {
                {
                    std::lock_guard<std::mutex> g(b->disk);
                    j.plain.b = take_spare(b, n);
                }
                if (n) memcpy(j.plain.b.data(), pt, n);
            }
        }
        if (b->tag.kind == behind_kind::convs)
            for (size_t i = 0; i < ms->conv_count; i++)
                if (ms->convs[i].unlisted) {
                    std::array<uint8_t, QV_MS_ID_LEN> id;
                    std::memcpy(id.data(), ms->convs[i].id, QV_MS_ID_LEN);
                    j.unlisted.push_back(id);
                }
    } catch (...) {
        return -1;
    }
    j.remove = remove;
    j.keep_old = keep_old;
    j.tag = b->tag;
    b->tag = {};  // a tag names one file: a later one outside a batch's end is some other
    return push_job(b, std::move(j));
}

int behind_queue_archive(quorvane_msgstore *ms, const quorvane_ms_conv *c, const conv_file &f) {
    const size_t n = c->arch_pending_count;
    size_t text = 0;
    for (size_t i = 0; i < n; i++) text += c->arch_pending[i].text_len;
    quorvane_ms_behind *b = ms->behind;
    ms_job j;
    try {
        j.path = f.path;
        j.label.assign(reinterpret_cast<const char *>(f.label), f.label_len);
        std::lock_guard<std::mutex> g(b->disk);
        j.plain.b = take_spare(b, text);
        j.entries.b.swap(b->spare_entries);
        j.entries.b.resize(n);
    } catch (...) {
        return -1;
    }
    uint8_t *at = j.plain.b.data();
    for (size_t i = 0; i < n; i++) {
        quorvane_sidx_entry &e = j.entries.b[i];
        e = arch_entry_of(c->arch_pending[i]);
        if (e.text_len) {
            memcpy(at, e.text, e.text_len);
            e.text = reinterpret_cast<const char *>(at);
            at += e.text_len;
        }
    }
    j.tag.kind = behind_kind::archive;
    memcpy(j.tag.conv, c->id, QV_MS_ID_LEN);
    return push_job(b, std::move(j));
}

// Also while capturing: a change that reads a file back (an archive, a
// session state) must read what the queue holds for it, so the queue is
// written here, under the caller's lock, rather than read around.
void behind_drain(quorvane_msgstore *ms) {
    quorvane_ms_behind *b = ms->behind;
    if (!b) return;
    {
        std::lock_guard<std::mutex> g(b->disk);
        run_jobs(b, ms);
    }
    behind_settle(ms);
}

bool behind_flush_if(const quorvane_msgstore *ms, bool (*match)(const char *path, const void *arg), const void *arg) {
    quorvane_ms_behind *b = ms->behind;
    if (!b) return false;
    std::lock_guard<std::mutex> g(b->disk);
    bool due = false;
    for (const ms_job &j : b->jobs)
        if (j.state == QUEUED && match(j.path.c_str(), arg)) {
            due = true;
            break;
        }
    if (due) run_jobs(b, ms);  // in order, so the one asked for goes with all before it
    return due;
}

// A job that is being written holds the disk lock: this waits for it, and
// then the file is on disk. Of several queued changes of one file the newest
// counts.
behind_pending behind_lookup(const quorvane_msgstore *ms, const char *path, uint8_t **copy, size_t *n) {
    if (copy) *copy = nullptr;
    if (n) *n = 0;
    quorvane_ms_behind *b = ms->behind;
    if (!b) return behind_pending::none;
    std::lock_guard<std::mutex> g(b->disk);
    for (auto it = b->jobs.rbegin(); it != b->jobs.rend(); ++it) {
        const ms_job &j = *it;
        if (j.path != path) continue;
        if (j.state != QUEUED) return behind_pending::none;  // written, or failed: the disk is what there is
        if (j.remove) return behind_pending::removed;
        if (j.tag.kind == behind_kind::archive) return behind_pending::archive;
        if (copy) {
            const size_t len = j.plain.b.size();
            if (uint8_t *p = static_cast<uint8_t *>(malloc(len ? len : 1))) {
                if (len) memcpy(p, j.plain.b.data(), len);
                *copy = p;
                if (n) *n = len;
            }
        }
        return behind_pending::written;
    }
    return behind_pending::none;
}

bool behind_lookup_each(const quorvane_msgstore *ms, bool (*match)(const char *path, const void *arg), const void *arg,
                        std::vector<std::pair<std::string, bool>> *out) {
    out->clear();
    quorvane_ms_behind *b = ms->behind;
    if (!b) return true;
    std::lock_guard<std::mutex> g(b->disk);
    try {
        for (const ms_job &j : b->jobs) {
            if (j.state != QUEUED || !match(j.path.c_str(), arg)) continue;
            auto seen = std::find_if(out->begin(), out->end(), [&](const auto &e) { return e.first == j.path; });
            if (seen == out->end()) out->emplace_back(j.path, !j.remove);
            else seen->second = !j.remove;  // in queue order: the later change wins
        }
    } catch (...) {
        out->clear();
        return false;
    }
    return true;
}

void behind_settle(quorvane_msgstore *ms) {
    quorvane_ms_behind *b = ms->behind;
    if (!b) return;
    std::deque<ms_job> done;
    {
        std::lock_guard<std::mutex> g(b->disk);
        while (!b->jobs.empty() && b->jobs.front().state != QUEUED) {
            done.push_back(std::move(b->jobs.front()));
            b->jobs.pop_front();
        }
    }
    for (ms_job &j : done) settle_one(ms, j);
}

void behind_free(quorvane_msgstore *ms) {
    behind_drain(ms);
    delete ms->behind;
    ms->behind = nullptr;
}

}  // namespace qv_ms

using namespace qv_ms;

int quorvane_msgstore_capture_begin(quorvane_msgstore *ms) {
    if (!ms) return -1;
    quorvane_ms_behind *b = behind_of(ms);
    if (!b) return -1;  // no memory for a queue: every write stays in place
    if (b->capturing) return 1;
    behind_settle(ms);  // what the last queue could not write is due again first
    b->capturing = true;
    b->tag = {};
    return 0;
}

void quorvane_msgstore_capture_end(quorvane_msgstore *ms) {
    quorvane_ms_behind *b = ms ? ms->behind : nullptr;
    if (!b || !b->capturing) return;
    b->capturing = false;
    b->tag = {};
    std::lock_guard<std::mutex> g(b->disk);
    give_spare(b, b->staged);
}

int quorvane_msgstore_batch_end_behind(quorvane_msgstore *ms) {
    if (!ms) return -1;
    if (ms->batch_depth > 1) {
        ms->batch_depth--;
        return 0;
    }
    const int began = quorvane_msgstore_capture_begin(ms);
    if (began < 0) return quorvane_msgstore_batch_end(ms);  // no memory for a queue: written here, as before
    ms->batch_depth = 0;
    const int rc = write_due(ms);
    if (began == 0) quorvane_msgstore_capture_end(ms);  // else the caller's capture goes on
    return rc;
}

int quorvane_msgstore_write_behind(quorvane_msgstore *ms) {
    if (!ms || !ms->behind) return 0;
    quorvane_ms_behind *b = ms->behind;
    std::lock_guard<std::mutex> g(b->disk);
    run_jobs(b, ms);
    for (const ms_job &j : b->jobs)
        if (j.state == FAILED) return -1;
    return 0;
}

void quorvane_msgstore_settle(quorvane_msgstore *ms) {
    if (ms) behind_settle(ms);
}

size_t quorvane_msgstore_to_archive(const quorvane_msgstore *ms) {
    size_t n = 0;
    for (size_t i = 0; ms && i < ms->conv_count; i++) n += ms->convs[i].arch_pending_count;
    return n;
}
