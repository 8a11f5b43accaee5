// The worker's one blob transfer at a time: uploads sealed on the caller's
// thread and armed in the slot, downloads armed with the blob's descriptor,
// and the steps the worker's thread takes. Opening, caching and writing a
// whole blob run on that thread without the mutex: the slot stays armed and
// not done meanwhile, so nothing else touches its buffers, and neither the
// screens' getters nor the caller that armed it wait for a 256 MiB decryption
// or its file.
#include "worker_internal.h"

#include "client_blobcache.h"
#include "client_send.h"
#include "client_transfer.h"
#include "n_files.h"
#include "n_log.h"
#include "quorvane_blob.h"
#include "quorvane_crypto.h"
#include "quorvane_text.h"
#include "quorvane_voice.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *VOICE_MIME = "audio/x-adpcm";

bool size_ok(uint64_t n) { return n >= 1 && n <= QV_BLOB_MAX; }

bool is_upload(const qv_xfer &x) {
    switch (x.kind) {
    case QV_XFER_FILE: case QV_XFER_AVATAR: case QV_XFER_GROUP_AVATAR: case QV_XFER_VOICE: return true;
    case QV_XFER_LINK: return x.link_needs_image != 0;
    default: return false;
    }
}

bool is_download(const qv_xfer &x) { return x.kind == QV_XFER_DOWNLOAD_FILE || x.kind == QV_XFER_DOWNLOAD_MEM; }

// A buffer taken out of the slot under mu, wiped and freed after it.
struct qv_held {
    uint8_t *p = nullptr;
    size_t n = 0;
    ~qv_held() { quorvane_wipe_free(p, n); }
};

void drop_poster(qv_xfer &x) {
    std::free(x.poster);
    x.poster = nullptr;
    x.poster_len = 0;
    x.poster_pending = 0;
}

// The slot may take a new transfer: a store is open and nothing runs.
bool slot_free(const quorvane_worker *w) {
    return w->ms && !w->thread_ended && !(w->xfer.active && !w->xfer.done);
}

// Common to every arming, mu held: the previous transfer's buffers go; the
// descriptor is the one given. A download still held in memory (up to the
// largest blob) is handed to the caller in *old to be wiped once mu is let
// go: wiping it here would keep every getter waiting for as long.
void arm(quorvane_worker *w, int32_t kind, const uint8_t *conv, const quorvane_file_meta *meta, qv_held *old) {
    qv_xfer &x = w->xfer;
    xfer_free_buffers(w);
    old->p = x.mem;
    old->n = x.mem_len;
    x.mem = nullptr;
    x.mem_len = 0;
    quorvane_cleanse(&x.link, sizeof x.link);
    x.kind = kind;
    x.active = 1;
    x.started = x.done = x.ok = x.done_seen = 0;
    x.local = 0;
    x.link_needs_image = 0;
    x.outbox = x.spool_pending = 0;
    x.voice_ms = x.voice_rate = 0;
    x.peak_count = 0;
    x.dest[0] = 0;
    x.dest_keep = 0;
    if (conv)
        std::memcpy(x.conv, conv, 16);
    else
        std::memset(x.conv, 0, 16);
    x.meta = *meta;
    x.plain_size = meta->blob.size;
}

void finish(quorvane_worker *w, int ok) {
    outbox_on_end(w, ok);
    w->xfer.ok = ok;
    w->xfer.done = 1;
    xfer_free_buffers(w);
}

// Arms an upload whose bytes are sealed; on refusal the sealed bytes are
// freed and the descriptor wiped. mu not held.
int arm_upload(quorvane_worker *w, int32_t kind, const uint8_t *conv, uint8_t *sealed, size_t sealed_len, quorvane_file_meta *meta,
               uint8_t *poster, size_t poster_len, const qv_xfer *extra) {
    qv_held old;  // declared before the lock: wiped after it is let go
    pthread_mutex_lock(&w->mu);
    const bool ok = slot_free(w);
    if (ok) {
        arm(w, kind, conv, meta, &old);
        qv_xfer &x = w->xfer;
        x.sealed = sealed;
        x.sealed_len = sealed_len;
        x.poster = poster;
        x.poster_len = poster_len;
        x.poster_pending = poster != nullptr;
        // a file the user sends is kept until its message went
        if (kind == QV_XFER_FILE && w->ms && quorvane_random(x.outbox_key, sizeof x.outbox_key) == 0) x.outbox = x.spool_pending = 1;
        if (extra) {
            x.voice_ms = extra->voice_ms;
            x.voice_rate = extra->voice_rate;
            x.peak_count = extra->peak_count;
            std::memcpy(x.peaks, extra->peaks, sizeof x.peaks);
            x.link = extra->link;
            x.link_needs_image = extra->link_needs_image;
        }
    }
    pthread_mutex_unlock(&w->mu);
    quorvane_cleanse(meta, sizeof *meta);
    if (!ok) {
        std::free(sealed);
        std::free(poster);
    }
    return ok ? 0 : -1;
}

int avatar_upload_arm(quorvane_worker *w, const uint8_t *image, size_t size, const char *mime, int32_t kind, const uint8_t *conv) {
    if (!w || !image || !size_ok(size)) return -1;
    quorvane_file_meta meta{};
    uint8_t *sealed = nullptr;
    size_t sealed_len = 0;
    if (worker_seal_blob(image, size, &sealed, &sealed_len, &meta.blob) != 0) return -1;
    quorvane_copy_cstr(meta.mime, sizeof meta.mime, mime);
    return arm_upload(w, kind, conv, sealed, sealed_len, &meta, nullptr, 0, nullptr);
}

// Where a download's temporary name is recorded while it exists: beside the
// blob cache, which only a worker with a store has.
bool journal_path(const quorvane_worker *w, char (&out)[QV_XFER_JOURNAL_MAX]) {
    if (!w->blob_dir) return false;
    const int n = std::snprintf(out, sizeof out, "%s.download", w->blob_dir);
    return n > 0 && static_cast<size_t>(n) < sizeof out;
}

// Armed under mu; a blob cache, when there is one, is tried first by the
// worker's thread (xfer_local_step), never by the caller's.
int start_download(quorvane_worker *w, const quorvane_file_meta *meta, int32_t kind, const char *dest, bool keep = false) {
    if (!w || !meta || !size_ok(meta->blob.size)) return -1;
    const uint64_t sealed_len = quorvane_blob_sealed_len(meta->blob.size);
    auto *buf = static_cast<uint8_t *>(std::malloc(sealed_len));
    if (!buf) return -1;
    qv_held old;  // declared before the lock: wiped after it is let go
    pthread_mutex_lock(&w->mu);
    const bool ok = slot_free(w);
    if (ok) {
        arm(w, kind, nullptr, meta, &old);
        qv_xfer &x = w->xfer;
        x.dl_buf = buf;
        x.dl_len = sealed_len;
        quorvane_copy_cstr(x.dest, sizeof x.dest, dest);
        x.dest_keep = keep;
        x.local = w->blob_dir && w->blob_cache_limit;
    }
    pthread_mutex_unlock(&w->mu);
    if (!ok) std::free(buf);
    return ok ? 0 : -1;
}

// Kind 4 done: the own avatar is stored and every conversation hears of it;
// those already answered with our profile must get the new one.
int finish_own_avatar(quorvane_worker *w, quorvane_cs *cs) {
    if (!w->ms || quorvane_msgstore_set_self_avatar(w->ms, &w->xfer.meta) != 0) return 0;
    w->answered_count = 0;
    for (size_t i = 0; i < quorvane_msgstore_conv_count(w->ms); i++) {
        const quorvane_ms_conv *c = quorvane_msgstore_conv_at(w->ms, i);
        if (!c) continue;
        uint8_t id[16];
        std::memcpy(id, c->id, 16);
        (void)quorvane_cs_send_avatar(cs, id);
    }
    return 1;
}

int finish_upload(quorvane_worker *w, quorvane_cs *cs) {
    qv_xfer &x = w->xfer;
    switch (x.kind) {
    case QV_XFER_FILE: return quorvane_cs_send_file(cs, x.conv, &x.meta) == 0;
    case QV_XFER_GROUP_AVATAR: return quorvane_cs_send_group_avatar(cs, x.conv, &x.meta) == 0;
    case QV_XFER_VOICE: {
        quorvane_voice_meta v{};
        v.file = x.meta;
        v.duration_ms = x.voice_ms;
        v.sample_rate = x.voice_rate;
        v.peak_count = x.peak_count;
        std::memcpy(v.peaks, x.peaks, sizeof v.peaks);
        const int ok = quorvane_cs_send_voice(cs, x.conv, &v) == 0;
        quorvane_cleanse(&v, sizeof v);
        return ok;
    }
    case QV_XFER_LINK:
        x.link.image = x.meta;
        x.link.has_image = 1;
        return quorvane_cs_send_link(cs, x.conv, &x.link) == 0;
    case QV_XFER_AVATAR: return finish_own_avatar(w, cs);
    default: return 0;
    }
}

// A whole download arrived: opened, cached and delivered without the mutex.
// Only bytes that opened go into the cache, and only as many as the blob has.
// The sealed buffer leaves the slot first and is wiped and freed without the
// mutex too: wiping a few hundred MiB under it would hold every getter up.
void finish_download(quorvane_worker *w, int success, uint64_t received) {
    qv_xfer &x = w->xfer;
    uint8_t *sealed = x.dl_buf;
    size_t sealed_len = x.dl_len;
    x.dl_buf = nullptr;
    x.dl_len = 0;
    const bool whole = success && received == sealed_len;
    const char *dir = w->blob_dir && w->blob_cache_limit ? w->blob_dir : nullptr;
    const uint64_t limit = w->blob_cache_limit;
    char journal[QV_XFER_JOURNAL_MAX];
    const bool journaled = journal_path(w, journal);
    uint8_t *mem = nullptr;
    size_t mem_len = 0;
    int r = -1;
    {
        unlocked u(w);
        if (whole) {
            r = xfer_deliver(x.kind, &x.meta, x.dest, sealed, sealed_len, &mem, &mem_len, journaled ? journal : nullptr, !x.dest_keep);
            if (r != -1 && dir && quorvane_blobcache_put(dir, x.meta.blob.storage_id, sealed, sealed_len, limit) != 0)
                n_log(LOG_NOTICE, "worker: a downloaded blob could not be cached");
        }
        quorvane_wipe_free(sealed, sealed_len);
    }
    x.mem = mem;
    x.mem_len = mem_len;
    finish(w, r == 0);
}

void pump_poster(quorvane_worker *w, quorvane_cs *cs) {
    qv_xfer &x = w->xfer;
    if (!x.started) {
        if (quorvane_cs_blob_upload(cs, x.poster, x.poster_len, nullptr) == 0)
            x.started = 1;
        else
            drop_poster(x);  // the file goes on without it
        return;
    }
    int finished = 0, success = 0;
    uint8_t id[16];
    if (!quorvane_cs_blob_poll(cs, &finished, &success, id, nullptr) || !finished) return;
    quorvane_cs_blob_reset(cs);
    if (success) {
        x.meta.has_thumb = 1;
        std::memcpy(x.meta.thumb.storage_id, id, 16);
    }
    drop_poster(x);
    x.started = 0;
}

}  // namespace

int worker_seal_blob(const uint8_t *data, size_t size, uint8_t **sealed, size_t *sealed_len, quorvane_blob_ref *ref) {
    if (!data || !sealed || !sealed_len || !ref || !size_ok(size)) return -1;
    if (quorvane_random(ref->key, sizeof ref->key) != 0 || quorvane_random(ref->blob_id, sizeof ref->blob_id) != 0 ||
        quorvane_random(ref->salt, sizeof ref->salt) != 0) {
        quorvane_cleanse(ref, sizeof *ref);
        return -1;
    }
    const uint64_t cap = quorvane_blob_sealed_len(size);
    auto *out = static_cast<uint8_t *>(std::malloc(cap));
    size_t n = 0;
    uint32_t chunks = 0;
    if (!out || quorvane_blob_stream_seal(ref->key, ref->salt, ref->blob_id, data, size, out, cap, &n, &chunks, ref->hash) != 0) {
        std::free(out);
        quorvane_cleanse(ref, sizeof *ref);
        return -1;
    }
    ref->chunk_count = chunks;
    ref->size = size;
    *sealed = out;
    *sealed_len = n;
    return 0;
}

int xfer_deliver(int32_t kind, const quorvane_file_meta *meta, const char *dest, const uint8_t *sealed, size_t sealed_len,
                 uint8_t **mem, size_t *mem_len, const char *journal, bool replace) {
    if (kind != QV_XFER_DOWNLOAD_MEM) return xfer_deliver_file(meta, dest, sealed, sealed_len, journal, replace);
    const size_t cap = std::max<uint64_t>(meta->blob.size, 1);
    auto *plain = static_cast<uint8_t *>(std::malloc(cap));
    size_t n = 0;
    if (!plain) return -2;
    const quorvane_blob_ref &b = meta->blob;
    if (quorvane_blob_stream_open(b.key, b.salt, b.blob_id, sealed, sealed_len, b.chunk_count, b.hash, plain, cap, &n) != 0 ||
        n != b.size) {
        quorvane_cleanse(plain, cap);
        std::free(plain);
        return -1;
    }
    *mem = plain;
    *mem_len = n;
    return 0;
}

void xfer_free_buffers(quorvane_worker *w) {
    qv_xfer &x = w->xfer;
    x.upload_id_known = 0;
    std::free(x.sealed);
    x.sealed = nullptr;
    x.sealed_len = 0;
    drop_poster(x);
    quorvane_wipe_free(&x.dl_buf, x.dl_len);
    x.dl_len = 0;
    quorvane_cleanse(&x.meta, sizeof x.meta);
    x.plain_size = 0;
}

void xfer_free_all(quorvane_worker *w) {
    xfer_free_buffers(w);
    quorvane_wipe_free(&w->xfer.mem, w->xfer.mem_len);
    w->xfer.mem_len = 0;
    quorvane_cleanse(&w->xfer.link, sizeof w->xfer.link);
}

int xfer_arm_outgoing(quorvane_worker *w, const uint8_t conv[16], const quorvane_file_meta *meta, uint8_t *sealed, size_t len,
                      const uint8_t *upload_id, const uint8_t key[16]) {
    if (!slot_free(w)) return -1;
    qv_held old;  // small here: what a download to memory left is wiped with the lock held
    arm(w, QV_XFER_FILE, conv, meta, &old);
    qv_xfer &x = w->xfer;
    x.sealed = sealed;
    x.sealed_len = len;
    x.outbox = 1;
    std::memcpy(x.outbox_key, key, 16);
    if (upload_id) {
        std::memcpy(x.upload_id, upload_id, 16);
        x.upload_id_known = 1;
    }
    return 0;
}

void xfer_on_ready(quorvane_worker *w) {
    qv_xfer &x = w->xfer;
    if (!x.active || x.done || x.local || !x.started) return;
    if (x.kind == QV_XFER_FILE && x.poster_pending) {
        // the poster's upload has no id to resume under: the file goes without it
        drop_poster(x);
        x.started = 0;
    } else if (is_upload(x) && x.upload_id_known && x.sealed) {
        x.started = 0;  // resumed under the same id
    } else {
        finish(w, 0);
    }
}

void xfer_pump(quorvane_worker *w, quorvane_cs *cs) {
    qv_xfer &x = w->xfer;
    if (!x.active || x.done || x.local) return;
    if (x.kind == QV_XFER_LINK && !x.link_needs_image) {
        finish(w, quorvane_cs_send_link(cs, x.conv, &x.link) == 0);
        return;
    }
    if (x.spool_pending) return;  // its bytes are kept first
    if (x.kind == QV_XFER_FILE && x.poster_pending) {
        pump_poster(w, cs);
        return;
    }
    if (!x.started) {
        const int r = is_download(x) ? quorvane_cs_blob_download(cs, x.meta.blob.storage_id, x.dl_buf, x.dl_len)
                                     : quorvane_cs_blob_upload(cs, x.sealed, x.sealed_len, x.upload_id_known ? x.upload_id : nullptr);
        if (r != 0)
            finish(w, 0);
        else
            x.started = 1;
        return;
    }
    // the server's id, or a new one where it could not resume the old
    uint8_t given[16];
    if (!is_download(x) && quorvane_cs_blob_upload_id(cs, given) && (!x.upload_id_known || std::memcmp(given, x.upload_id, 16))) {
        std::memcpy(x.upload_id, given, 16);
        x.upload_id_known = 1;
        outbox_on_id(w);  // from now on a restart resumes it where the server has it
    }
    int finished = 0, success = 0;
    uint8_t id[16];
    uint64_t progress = 0;
    if (!quorvane_cs_blob_poll(cs, &finished, &success, id, &progress) || !finished) return;
    quorvane_cs_blob_reset(cs);
    if (is_download(x)) {
        finish_download(w, success, progress);
        return;
    }
    if (!success) {
        finish(w, 0);
        return;
    }
    std::memcpy(x.meta.blob.storage_id, id, 16);
    finish(w, finish_upload(w, cs));
}

void xfer_local_step(quorvane_worker *w) {
    outbox_step(w);
    qv_xfer &x = w->xfer;
    if (!x.active || x.done || !x.local) return;
    // The slot stays armed, local and not done meanwhile: no other thread
    // touches its buffer, descriptor or destination, and the run leaves it
    // alone. The cache's directory string lives as long as the worker.
    char journal[QV_XFER_JOURNAL_MAX];
    const bool journaled = journal_path(w, journal);
    const char *dir = w->blob_dir;
    uint8_t *buf = x.dl_buf;
    size_t len = x.dl_len;
    int r = -1;
    bool served = false;
    uint8_t *mem = nullptr;
    size_t mem_len = 0;
    {
        unlocked u(w);
        if (quorvane_blobcache_get_exact(dir, x.meta.blob.storage_id, len, buf, len) == 0) {
            r = xfer_deliver(x.kind, &x.meta, x.dest, buf, len, &mem, &mem_len, journaled ? journal : nullptr, !x.dest_keep);
            if (r == -1) {
                n_log(LOG_WARNING, "worker: a cached blob did not open; it is fetched again");
                (void)quorvane_blobcache_remove(dir, x.meta.blob.storage_id);
            } else {
                served = true;
                quorvane_wipe_free(buf, len);
            }
        }
    }
    x.local = 0;  // not served: the run fetches it
    if (!served) return;
    x.dl_buf = nullptr;
    x.dl_len = 0;
    x.started = 1;
    x.mem = mem;
    x.mem_len = mem_len;
    finish(w, r == 0);
}

void xfer_on_thread_end(quorvane_worker *w) {
    qv_held old;  // declared before the lock: a download's buffer is wiped after it is let go
    pthread_mutex_lock(&w->mu);
    qv_xfer &x = w->xfer;
    if (x.active && !x.done) {
        x.outbox = 0;  // cut short, not failed: its entry waits for the next start
        old.p = x.dl_buf;
        old.n = x.dl_len;
        x.dl_buf = nullptr;
        x.dl_len = 0;
        finish(w, 0);
    }
    pthread_mutex_unlock(&w->mu);
}

void xfer_sweep(const quorvane_worker *w) {
    char journal[QV_XFER_JOURNAL_MAX];
    if (journal_path(w, journal)) xfer_sweep_journal(journal);
}

/* ---- public functions ---- */

int quorvane_worker_send_file_poster(quorvane_worker *w, const uint8_t conv_id[16], const uint8_t *data, size_t size, const char *mime,
                                     const char *name, const uint8_t *poster, size_t poster_size, uint32_t poster_width,
                                     uint32_t poster_height) {
    if (!w || !conv_id || !data || !size_ok(size)) return -1;
    quorvane_file_meta meta{};
    uint8_t *sealed = nullptr, *sealed_poster = nullptr;
    size_t sealed_len = 0, sealed_poster_len = 0;
    if (worker_seal_blob(data, size, &sealed, &sealed_len, &meta.blob) != 0) return -1;
    quorvane_copy_cstr(meta.mime, sizeof meta.mime, mime);
    quorvane_copy_cstr(meta.name, sizeof meta.name, name);
    if (poster && size_ok(poster_size) &&
        worker_seal_blob(poster, poster_size, &sealed_poster, &sealed_poster_len, &meta.thumb) == 0) {
        meta.thumb_width = poster_width;
        meta.thumb_height = poster_height;
    }
    return arm_upload(w, QV_XFER_FILE, conv_id, sealed, sealed_len, &meta, sealed_poster, sealed_poster_len, nullptr);
}

int quorvane_worker_send_file(quorvane_worker *w, const uint8_t conv_id[16], const uint8_t *data, size_t size, const char *mime,
                              const char *name) {
    return quorvane_worker_send_file_poster(w, conv_id, data, size, mime, name, nullptr, 0, 0, 0);
}

int quorvane_worker_send_voice(quorvane_worker *w, const uint8_t conv_id[16], const int16_t *samples, size_t count, uint32_t rate) {
    if (!w || !conv_id || !samples || count == 0 || rate == 0) return -1;
    const size_t enc_len = quorvane_adpcm_encoded_len(count);
    if (!size_ok(enc_len)) return -1;
    auto *enc = static_cast<uint8_t *>(std::malloc(enc_len));
    if (!enc) return -1;
    const size_t n = quorvane_adpcm_encode(samples, count, enc, enc_len);
    auto *extra = static_cast<qv_xfer *>(std::calloc(1, sizeof(qv_xfer)));
    quorvane_file_meta meta{};
    uint8_t *sealed = nullptr;
    size_t sealed_len = 0;
    int rc = -1;
    if (extra && size_ok(n) && worker_seal_blob(enc, n, &sealed, &sealed_len, &meta.blob) == 0) {
        quorvane_copy_cstr(meta.mime, sizeof meta.mime, VOICE_MIME);
        extra->peak_count = static_cast<uint8_t>(quorvane_voice_peaks(samples, count, extra->peaks, QV_MSG_VOICE_PEAKS_MAX));
        extra->voice_ms = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{count} * 1000 / rate, UINT32_MAX));
        extra->voice_rate = rate;
        rc = arm_upload(w, QV_XFER_VOICE, conv_id, sealed, sealed_len, &meta, nullptr, 0, extra);
    }
    quorvane_cleanse(enc, enc_len);
    std::free(enc);
    std::free(extra);
    return rc;
}

int quorvane_worker_send_link(quorvane_worker *w, const uint8_t conv_id[16], const quorvane_link_meta *link, const uint8_t *image,
                              size_t image_size) {
    if (!w || !conv_id || !link) return -1;
    auto *extra = static_cast<qv_xfer *>(std::calloc(1, sizeof(qv_xfer)));
    if (!extra) return -1;
    extra->link = *link;
    extra->link.has_image = 0;
    quorvane_cleanse(&extra->link.image, sizeof extra->link.image);
    quorvane_file_meta meta{};
    uint8_t *sealed = nullptr;
    size_t sealed_len = 0;
    int rc = -1;
    if (!link->has_image) {
        rc = arm_upload(w, QV_XFER_LINK, conv_id, nullptr, 0, &meta, nullptr, 0, extra);
    } else if (image && size_ok(image_size) && worker_seal_blob(image, image_size, &sealed, &sealed_len, &meta.blob) == 0) {
        quorvane_copy_cstr(meta.mime, sizeof meta.mime, link->image.mime[0] ? link->image.mime : "image/png");
        extra->link_needs_image = 1;
        rc = arm_upload(w, QV_XFER_LINK, conv_id, sealed, sealed_len, &meta, nullptr, 0, extra);
    }
    quorvane_cleanse(extra, sizeof *extra);
    std::free(extra);
    return rc;
}

int quorvane_worker_set_avatar(quorvane_worker *w, const uint8_t *image, size_t size, const char *mime) {
    return avatar_upload_arm(w, image, size, mime, QV_XFER_AVATAR, nullptr);
}

int quorvane_worker_set_group_avatar(quorvane_worker *w, const uint8_t conv_id[16], const uint8_t *image, size_t size, const char *mime) {
    if (!conv_id) return -1;
    return avatar_upload_arm(w, image, size, mime, QV_XFER_GROUP_AVATAR, conv_id);
}

namespace {

int download_to(quorvane_worker *w, const quorvane_file_meta *meta, const char *path, bool keep) {
    // a path cut to fit would write somewhere the user did not choose
    if (!path || !*path || strnlen(path, QV_XFER_DEST_MAX) >= QV_XFER_DEST_MAX) return -1;
    // A relative path means the caller's working directory now: the file is
    // written later, on the worker's thread, when it may be another.
    char full[QV_XFER_DEST_MAX], cwd[PATH_MAX];
    if (path[0] != '/') {
        if (!getcwd(cwd, sizeof cwd)) return -1;
        const int n = std::snprintf(full, sizeof full, "%s/%s", std::strcmp(cwd, "/") == 0 ? "" : cwd, path);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof full) return -1;
        path = full;
    }
    // a folder, or a name ending in '/', names no file to write
    if (!xfer_dest_usable(path)) return -1;
    return start_download(w, meta, QV_XFER_DOWNLOAD_FILE, path, keep);
}

}  // namespace

int quorvane_worker_download_file(quorvane_worker *w, const quorvane_file_meta *meta, const char *path) {
    return download_to(w, meta, path, false);
}

int quorvane_worker_download_file_new(quorvane_worker *w, const quorvane_file_meta *meta, const char *path) {
    return download_to(w, meta, path, true);
}

int quorvane_worker_download_mem(quorvane_worker *w, const quorvane_file_meta *meta) {
    return start_download(w, meta, QV_XFER_DOWNLOAD_MEM, nullptr);
}

int quorvane_worker_take_download(quorvane_worker *w, uint8_t **out, size_t *len) {
    if (!w || !out || !len) return 0;
    pthread_mutex_lock(&w->mu);
    qv_xfer &x = w->xfer;
    const int rc = x.kind == QV_XFER_DOWNLOAD_MEM && x.done && x.ok && x.mem ? 1 : 0;
    if (rc) {
        *out = x.mem;
        *len = x.mem_len;
        x.mem = nullptr;
        x.mem_len = 0;
    }
    pthread_mutex_unlock(&w->mu);
    return rc;
}

int quorvane_worker_xfer_status(quorvane_worker *w, int *busy, int *done, int *ok) {
    if (!w) return -1;
    pthread_mutex_lock(&w->mu);
    const qv_xfer &x = w->xfer;
    if (busy) *busy = x.active && !x.done;
    if (done) *done = x.done;
    if (ok) *ok = x.ok;
    if (x.done) w->xfer.done_seen = 1;
    pthread_mutex_unlock(&w->mu);
    return 0;
}
