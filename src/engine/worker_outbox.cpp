// The outbox: a file the user sends is kept in the account's store, with its
// sealed bytes beside it, from before its upload starts until its message
// went. The worker's thread writes the bytes (without the mutex: up to the
// largest blob) before the upload may start, records the server's resume id
// as soon as it is known, and at the next start arms a file that was cut
// short, so that it resumes where the server has it; a failed one waits for
// the user to send it again or drop it.
#include "worker_internal.h"

#include "n_log.h"
#include "quorvane_crypto.h"
#include "quorvane_msg.h"

#include <cstdlib>
#include <cstring>

#ifdef QV_ENGINE_TEST_HOOKS
void (*qv_outbox_read_probe)(quorvane_worker *w) = nullptr;
#endif

namespace {

void read_probe(quorvane_worker *w) {
#ifdef QV_ENGINE_TEST_HOOKS
    if (qv_outbox_read_probe) qv_outbox_read_probe(w);
#else
    (void)w;
#endif
}

void load(quorvane_worker *w) {
    const long n = quorvane_msgstore_outbox_list(w->ms, w->outbox, QV_MS_OUTBOX_MAX);
    w->outbox_count = n > 0 ? static_cast<size_t>(n) : 0;
    w->outbox_loaded = 1;
    w->outbox_epoch++;
}

quorvane_ms_outgoing *find(quorvane_worker *w, const uint8_t key[16]) {
    for (size_t i = 0; i < w->outbox_count; i++)
        if (!std::memcmp(w->outbox[i].key, key, 16)) return &w->outbox[i];
    return nullptr;
}

// The entry of the armed file as the slot has it now.
bool entry_of_slot(const qv_xfer &x, quorvane_ms_outgoing *o) {
    std::memset(o, 0, sizeof *o);
    std::memcpy(o->key, x.outbox_key, 16);
    std::memcpy(o->conv_id, x.conv, 16);
    o->upload_id_known = x.upload_id_known ? 1 : 0;
    if (x.upload_id_known) std::memcpy(o->upload_id, x.upload_id, 16);
    o->sealed_len = x.sealed_len;
    quorvane_file_meta meta = x.meta;
    // a poster not uploaded yet has no bytes kept: a resumed file goes without it
    if (x.poster_pending) meta.has_thumb = 0;
    const size_t n = quorvane_msg_file_encode(&meta, o->meta, sizeof o->meta);
    quorvane_cleanse(&meta, sizeof meta);
    o->meta_len = static_cast<uint16_t>(n);
    return n > 0;
}

// Writes the entry and mirrors it; false when the store refused it.
bool keep(quorvane_worker *w, const quorvane_ms_outgoing &o) {
    if (quorvane_msgstore_outbox_put(w->ms, &o) != 0) return false;
    if (quorvane_ms_outgoing *have = find(w, o.key))
        *have = o;
    else if (w->outbox_count < QV_MS_OUTBOX_MAX)
        w->outbox[w->outbox_count++] = o;
    w->outbox_epoch++;
    return true;
}

void forget(quorvane_worker *w, const uint8_t key[16]) {
    if (quorvane_msgstore_outbox_drop(w->ms, key) != 0) n_log(LOG_ERR, "worker: a sent file stays listed as waiting");
    load(w);
}

// The armed file's bytes, written before its upload starts; the slot stays
// armed and not started meanwhile, so nothing else touches them.
void spool(quorvane_worker *w) {
    qv_xfer &x = w->xfer;
    char path[QV_MS_TMP_PATH_MAX + 1];
    bool ok = x.sealed && quorvane_msgstore_outbox_bytes_path(w->ms, x.outbox_key, path, sizeof path) == 0;
    if (ok) {
        const uint8_t *bytes = x.sealed;
        const size_t len = x.sealed_len;
        unlocked u(w);
        ok = quorvane_ms_outbox_bytes_write(path, bytes, len) == 0;
    }
    quorvane_ms_outgoing o;
    ok = ok && w->ms && entry_of_slot(x, &o) && keep(w, o);
    quorvane_cleanse(&o, sizeof o);
    if (!ok) {
        n_log(LOG_ERR, "worker: a file being sent could not be kept: it is lost if the program ends first");
        x.outbox = 0;
    }
    x.spool_pending = 0;
}

// The first waiting file, armed from its kept bytes when the slot is free.
void resume_next(quorvane_worker *w) {
    const qv_xfer &x = w->xfer;
    if (w->thread_ended || (x.active && (!x.done || !x.done_seen))) return;
    const quorvane_ms_outgoing *next = nullptr;
    for (size_t i = 0; i < w->outbox_count && !next; i++)
        if (!w->outbox[i].failed) next = &w->outbox[i];
    if (!next) return;
    quorvane_ms_outgoing o = *next;
    quorvane_file_meta meta{};
    char path[QV_MS_TMP_PATH_MAX + 1];
    uint8_t *bytes = nullptr;
    if (quorvane_msg_file_decode(o.meta, o.meta_len, &meta) == 0 &&
        quorvane_msgstore_outbox_bytes_path(w->ms, o.key, path, sizeof path) == 0 && o.sealed_len <= SIZE_MAX) {
        unlocked u(w);
        bytes = quorvane_ms_outbox_bytes_read(path, static_cast<size_t>(o.sealed_len));
        read_probe(w);
    }
    // the read let mu go: a discard answered meanwhile stands, and a file
    // no longer waiting is not sent
    const quorvane_ms_outgoing *still = find(w, o.key);
    if (!still || still->failed) {
        std::free(bytes);
    } else if (!bytes) {
        // nothing left to send: said, and the entry goes
        n_log(LOG_ERR, "worker: a waiting file's bytes are gone: it cannot be sent again");
        forget(w, o.key);
    } else if (xfer_arm_outgoing(w, o.conv_id, &meta, bytes, static_cast<size_t>(o.sealed_len), o.upload_id_known ? o.upload_id : nullptr,
                                 o.key) != 0) {
        std::free(bytes);  // the slot was taken meanwhile: the next step tries again
    } else {
        n_log(LOG_NOTICE, "worker: a file cut short is sent again%s", o.upload_id_known ? " under its resume id" : "");
        w->outbox_epoch++;
    }
    quorvane_cleanse(&meta, sizeof meta);
    quorvane_cleanse(&o, sizeof o);
}

}  // namespace

void outbox_step(quorvane_worker *w) {
    if (!w->ms) return;
    if (!w->outbox_loaded) {
        // before any file is kept on this thread: what is left of earlier runs can go
        const long gone = quorvane_msgstore_outbox_sweep(w->ms);
        if (gone > 0) n_log(LOG_NOTICE, "worker: %ld left-over bytes of files no longer waiting were removed", gone);
        load(w);
    }
    const qv_xfer &x = w->xfer;
    if (x.active && !x.done && x.kind == QV_XFER_FILE && x.outbox && x.spool_pending)
        spool(w);
    else
        resume_next(w);
}

void outbox_on_id(quorvane_worker *w) {
    qv_xfer &x = w->xfer;
    if (!x.outbox || x.spool_pending || !w->ms) return;
    quorvane_ms_outgoing o;
    if (!entry_of_slot(x, &o) || !keep(w, o)) n_log(LOG_ERR, "worker: a file's resume id could not be kept");
    quorvane_cleanse(&o, sizeof o);
}

void outbox_on_end(quorvane_worker *w, int ok) {
    qv_xfer &x = w->xfer;
    if (!x.outbox || !w->ms) return;
    x.outbox = 0;
    if (ok) return forget(w, x.outbox_key);
    quorvane_ms_outgoing *o = find(w, x.outbox_key);
    if (!o) return;
    quorvane_ms_outgoing failed = *o;
    failed.failed = 1;
    if (x.upload_id_known) {
        failed.upload_id_known = 1;
        std::memcpy(failed.upload_id, x.upload_id, 16);
    }
    if (!keep(w, failed)) n_log(LOG_ERR, "worker: a failed file could not be marked so");
    quorvane_cleanse(&failed, sizeof failed);
}

/* ---- public functions ---- */

size_t quorvane_worker_outgoing_list(quorvane_worker *w, const uint8_t conv_id[16], quorvane_worker_outgoing *out, size_t cap) {
    if (!w || !conv_id || !out) return 0;
    return worker_read(w, [&] {
        size_t n = 0;
        for (size_t i = 0; i < w->outbox_count && n < cap; i++) {
            const quorvane_ms_outgoing &o = w->outbox[i];
            if (std::memcmp(o.conv_id, conv_id, 16)) continue;
            quorvane_file_meta meta{};
            if (quorvane_msg_file_decode(o.meta, o.meta_len, &meta) != 0) continue;
            struct quorvane_worker_outgoing &r = out[n++];
            std::memset(&r, 0, sizeof r);
            std::memcpy(r.key, o.key, 16);
            std::memcpy(r.name, meta.name, sizeof r.name);
            r.size = meta.blob.size;
            r.failed = o.failed;
            r.resumable = o.upload_id_known;
            quorvane_cleanse(&meta, sizeof meta);
        }
        return n;
    });
}

// The user's two answers to a failed file, under both locks (store_mu
// first): the worker's thread reads the entries with mu alone.
int quorvane_worker_outgoing_retry(quorvane_worker *w, const uint8_t key[16]) {
    if (!w || !key) return -1;
    int rc = -1;
    with_store(w, [&](quorvane_msgstore *ms) {
        quorvane_ms_outgoing *o = ms && w->outbox_loaded ? find(w, key) : nullptr;
        if (!o || !o->failed) return;
        quorvane_ms_outgoing again = *o;
        again.failed = 0;
        rc = keep(w, again) ? 0 : -1;
        quorvane_cleanse(&again, sizeof again);
        w->wake = 1;
    });
    if (rc == 0) worker_wake(w);
    return rc;
}

int quorvane_worker_outgoing_drop(quorvane_worker *w, const uint8_t key[16]) {
    if (!w || !key) return -1;
    int rc = -1;
    with_store(w, [&](quorvane_msgstore *ms) {
        const qv_xfer &x = w->xfer;
        if (!ms || !w->outbox_loaded || !find(w, key) || (x.outbox && x.active && !x.done && !std::memcmp(x.outbox_key, key, 16))) return;
        forget(w, key);
        rc = 0;
    });
    return rc;
}

uint32_t quorvane_worker_outgoing_epoch(quorvane_worker *w) {
    return w ? worker_read(w, [&] { return w->outbox_epoch; }) : 0;
}
