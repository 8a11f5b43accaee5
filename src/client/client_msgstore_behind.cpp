// Writes behind the caller's lock: a batch's end copies every due file's
// contents into a queue while the store is locked, and the files are sealed
// and reach the disk after the lock is let go, in the order they were queued,
// one writer at a time. The copies are wiped once sealed. An archive is
// queued as the entries it gains, copied: the stored archive is read, merged
// with them and encoded when the queue is written, since reading and merging
// thousands of entries is most of a batch's end. An edit of an archive (a
// deleted message, expired ones) is queued likewise as the cut to make, and
// made when the queue is written: the caller's lock never waits for the
// archive to be read, opened and sealed again.
// Until a queued file is on disk its change counts as not written: an
// archive's entries stay pending until it is on disk, and any other write
// of the store first lets the queue reach the disk, so nothing on disk ever
// overtakes what the queue holds. A file that cannot be written (a full
// disk, an I/O error) stays queued with everything after it, and each later
// write of the queue tries it again first: its contents may be keys that
// exist nowhere else, and what the caller sends rests on them. Its failure
// is reported when the jobs settle; what a write found out that the store
// must know (an unusable archive) is told to it then too, under the lock.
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

enum job_state : int { QUEUED = 0, WRITTEN = 1 };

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
    int64_t append_at = -1;        // >= 0: a record appended there; label holds its associated data
    qv_ms::behind_tag tag;
    wiping<quorvane_sidx_entry> entries;                       // an archive: what it gains, texts in plain
    wiping<qv_ms::arch_cut> cuts;                              // an archive: what leaves the stored entries first
    std::vector<qv_ms::arch_id> arch_keys;                     // an archive written: the entries it took over
    const char *unusable = nullptr;                            // an archive: why the stored one was not read whole
    int state = QUEUED;
    unsigned failures = 0;     // writes tried and failed, while it stays queued
    bool unreported = false;   // failed since the last settle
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

int append_record(const quorvane_msgstore *ms, const ms_job &j) {
    return append_sealed(ms->key, j.path.c_str(), reinterpret_cast<const uint8_t *>(j.label.data()), j.label.size(),
                         j.plain.b.data(), j.plain.b.size(), uint64_t(j.append_at));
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
bool keeps_past_cuts(const void *arg, const quorvane_sidx_entry &e) {
    for (const arch_cut &c : *static_cast<const std::vector<arch_cut> *>(arg))
        if (!arch_cut_keeps(c, e)) return false;
    return true;
}

int write_archive(const quorvane_msgstore *ms, ms_job &j) {
    const char *why = nullptr;
    bool no_mem = false;
    wbuf rec;
    rec.p = read_sealed(ms->key, j.path.c_str(), reinterpret_cast<const uint8_t *>(j.label.data()), j.label.size(), &rec.n, &why,
                        &no_mem);
    j.unusable = why;
    if (no_mem) return -1;
    if (!rec.p && !why && j.entries.b.empty()) return 0;  // a cut of an archive there is not
    arch_next next;
    const bool cut = !j.cuts.b.empty();
    if (arch_compose(j.tag.conv, rec.p, rec.n, cut ? keeps_past_cuts : nullptr, &j.cuts.b, j.entries.b.data(), j.entries.b.size(),
                     &next) != 0)
        return -1;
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

// Writes the queued jobs in order until one fails: it stays queued, and so
// does every job after it, which must not reach the disk ahead of it. true
// when none is left unwritten. Disk lock held.
bool run_jobs(quorvane_ms_behind *b, const quorvane_msgstore *ms) {
    for (ms_job &j : b->jobs) {
        if (j.state != QUEUED) continue;
        const int rc = j.remove                                ? remove_file(ms, j)
                       : j.tag.kind == behind_kind::archive ? write_archive(ms, j)
                       : j.append_at >= 0                   ? append_record(ms, j)
                                                             : write_file(ms, j, j.plain.b.data(), j.plain.b.size());
        if (rc != 0) {
            j.failures++;
            j.unreported = true;
            return false;
        }
        j.state = WRITTEN;
        give_spare(b, j.plain.b);
        give_entries(b, j.entries.b);
    }
    return true;
}

// A written job's news for the store.
void settle_one(quorvane_msgstore *ms, ms_job &j) {
    const bool archive = j.tag.kind == behind_kind::archive;
    // an archive's write read the old one again: a mark from before is stale
    if (j.keep_old || archive) unmark_unread(ms, j.path.c_str());
    if (quorvane_ms_conv *c = archive ? find_conv(ms, j.tag.conv) : nullptr) arch_settled(c, j.arch_keys);
}

// A job whose write failed since the last settle: reported once per settle,
// and an archive found unusable on the way is noted as such.
void settle_failed(quorvane_msgstore *ms, ms_job &j, size_t behind) {
    j.unreported = false;
    if (j.tag.kind == behind_kind::archive && j.unusable) mark_unread(ms, j.path.c_str(), j.unusable);
    n_log(LOG_ERR, "msgstore: %s could not be written (try %u); it stays queued with %zu file%s behind it", j.path.c_str(),
          j.failures, behind, behind == 1 ? "" : "s");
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
                 bool remove, bool keep_old, int64_t append_at) {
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
    } catch (...) {
        return -1;
    }
    j.remove = remove;
    j.keep_old = keep_old;
    j.append_at = append_at;
    j.tag = b->tag;
    b->tag = {};  // a tag names one file: a later one outside a batch's end is some other
    return push_job(b, std::move(j));
}

bool behind_queue_cut(quorvane_msgstore *ms, const quorvane_ms_conv *c, const conv_file &f, const arch_cut &cut) {
    quorvane_ms_behind *b = behind_of(ms);
    if (!b) return false;
    ms_job j;
    try {
        j.path = f.path;
        j.label.assign(reinterpret_cast<const char *>(f.label), f.label_len);
        j.cuts.b.push_back(cut);
    } catch (...) {
        return false;
    }
    j.tag.kind = behind_kind::archive;
    memcpy(j.tag.conv, c->id, QV_MS_ID_LEN);
    return push_job(b, std::move(j)) == 0;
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

bool behind_drain(quorvane_msgstore *ms) {
    quorvane_ms_behind *b = ms->behind;
    if (!b) return true;
    bool all;
    {
        std::lock_guard<std::mutex> g(b->disk);
        all = run_jobs(b, ms);
    }
    behind_settle(ms);
    return all;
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
// counts; past_merges passes over an archive's entries to merge.
behind_pending behind_lookup(const quorvane_msgstore *ms, const char *path, uint8_t **copy, size_t *n, bool past_merges) {
    if (copy) *copy = nullptr;
    if (n) *n = 0;
    quorvane_ms_behind *b = ms->behind;
    if (!b) return behind_pending::none;
    std::lock_guard<std::mutex> g(b->disk);
    for (auto it = b->jobs.rbegin(); it != b->jobs.rend(); ++it) {
        const ms_job &j = *it;
        if (j.path != path) continue;
        if (j.state != QUEUED) return behind_pending::none;  // written: the disk is what there is
        if (j.remove) return behind_pending::removed;
        if (j.tag.kind == behind_kind::archive || j.append_at >= 0) {  // a part of the file: it must be written first
            if (past_merges) continue;
            return behind_pending::archive;
        }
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

bool behind_cuts(const quorvane_msgstore *ms, const char *path, std::vector<arch_cut> *out) {
    out->clear();
    quorvane_ms_behind *b = ms->behind;
    if (!b) return true;
    std::lock_guard<std::mutex> g(b->disk);
    try {
        for (auto it = b->jobs.rbegin(); it != b->jobs.rend(); ++it) {
            const ms_job &j = *it;
            if (j.path != path) continue;
            // written, or a whole change: what the reader starts from holds the cuts before it
            if (j.state != QUEUED || j.tag.kind != behind_kind::archive) break;
            out->insert(out->end(), j.cuts.b.begin(), j.cuts.b.end());
        }
    } catch (...) {
        out->clear();
        return false;
    }
    return true;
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
        while (!b->jobs.empty() && b->jobs.front().state == WRITTEN) {
            done.push_back(std::move(b->jobs.front()));
            b->jobs.pop_front();
        }
        // only the first unwritten job was tried: those after it wait
        if (!b->jobs.empty() && b->jobs.front().unreported) settle_failed(ms, b->jobs.front(), b->jobs.size() - 1);
    }
    for (ms_job &j : done) settle_one(ms, j);
}

// What is still queued now is lost with the store: said once per file, so
// that whoever reads the log knows which changes a restart will not find.
void behind_free(quorvane_msgstore *ms) {
    if (!ms->behind) return;
    if (!behind_drain(ms))
        for (const ms_job &j : ms->behind->jobs)
            if (j.state == QUEUED) n_log(LOG_ERR, "msgstore: %s was never written; the change in it is lost", j.path.c_str());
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
    return run_jobs(b, ms) ? 0 : -1;
}

size_t quorvane_msgstore_behind_queued(const quorvane_msgstore *ms) {
    quorvane_ms_behind *b = ms ? ms->behind : nullptr;
    if (!b) return 0;
    std::lock_guard<std::mutex> g(b->disk);
    return size_t(std::count_if(b->jobs.begin(), b->jobs.end(), [](const ms_job &j) { return j.state == QUEUED; }));
}

void quorvane_msgstore_settle(quorvane_msgstore *ms) {
    if (ms) behind_settle(ms);
}

size_t quorvane_msgstore_to_archive(const quorvane_msgstore *ms) {
    size_t n = 0;
    for (size_t i = 0; ms && i < ms->conv_count; i++) n += ms->convs[i].arch_pending_count;
    return n;
}
