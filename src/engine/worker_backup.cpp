// The recovery-key escrow exchange and the history-backup machine, one step
// per pass of the connected loop (mutex held). Slow work on buffers only this
// thread holds (exporting, sealing and opening a backup of up to 64 MiB,
// importing it, wiping its buffers, resealing the key store, writing the
// ".bk" file) runs with the mutex let go, so the screens' getters never wait
// for it; the store's own work holds store_mu instead, which keeps the
// screens' store readers (they take both locks) out meanwhile.
#include "worker_backup.h"

#include "client_transfer.h"
#include "engine_clock.h"
#include "n_files.h"
#include "n_log.h"
#include "quorvane_backup.h"
#include "quorvane_bytes.h"
#include "quorvane_crypto.h"
#include "quorvane_escrow.h"
#include "quorvane_x3dh.h"
#include "worker_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#ifdef QV_ENGINE_TEST_HOOKS
void (*qv_bk_probe)(const char *step) = nullptr;
#endif

namespace {

void probe(const char *step) {
#ifdef QV_ENGINE_TEST_HOOKS
    if (qv_bk_probe) qv_bk_probe(step);
#else
    (void)step;
#endif
}

// A buffer of up to 64 MiB taken from the machine, then wiped and freed
// with the mutex let go: the wipe alone takes milliseconds. Mutex held.
void release(quorvane_worker *w, uint8_t **p, size_t *len) {
    uint8_t *q = *p;
    size_t n = *len;
    *p = nullptr;
    *len = 0;
    if (!q) return;
    unlocked u(w);
    quorvane_wipe_free(q, n);
}

void free_buffers(quorvane_worker *w) {
    release(w, &w->bk.up, &w->bk.up_len);
    release(w, &w->bk.dl, &w->bk.dl_len);
}

/* ---- the ".bk" file ---- */

// A ".bk" file that is there but does not read as one. Defaults would say
// the key is saved: a key the user never wrote down would then never be
// asked for again. So the key counts as unsaved; of the rest, what its
// bytes still tell (a record of our version, long enough for the field,
// with a value the field can hold) is kept, and what they do not is the
// safe side: direct messages left out of backups until the user says
// otherwise, and a backup due. The file is written anew by the thread.
void bk_damaged(quorvane_worker *w, const uint8_t *rec, size_t n, const char *why) {
    qv_bk &b = w->bk;
    const bool ours = rec && n >= 1 && rec[0] == QV_BK_VERSION;
    b.include_dms = ours && n >= 2 && rec[1] == 1 ? 1 : 0;
    b.last_backup_ms = ours && n >= 10 ? qv_bytes::get_be64(rec + 2) : 0;
    b.key_unsaved = 1;
    b.file_dirty = 1;
    n_log(LOG_ERR,
          "worker: the backup settings file %s %s: the recovery key counts as not saved, direct messages are %s in backups "
          "and the last backup %s",
          w->bk_path, why, b.include_dms ? "kept" : "left out", b.last_backup_ms ? "is kept" : "is unknown");
}

void bk_record(const qv_bk &b, int include_dms, int key_unsaved, uint8_t rec[QV_BK_FILE_LEN]) {
    rec[0] = QV_BK_VERSION;
    rec[1] = include_dms ? 1 : 0;
    qv_bytes::put_be64(rec + 2, b.last_backup_ms);
    rec[10] = key_unsaved || b.unsaved_coming ? 1 : 0;
}

// One numbered snapshot written under file_mu alone; one older than the last
// written is left out (0): the newer one holds its changes too.
int bk_write(quorvane_worker *w, const uint8_t rec[QV_BK_FILE_LEN], uint64_t seq) {
    qv_bk &b = w->bk;
    pthread_mutex_lock(&b.file_mu);
    int r = 0;
    if (seq > b.file_written) {
        r = worker_write_file(w->bk_path, rec, QV_BK_FILE_LEN);
        if (r == 0) b.file_written = seq;
    }
    pthread_mutex_unlock(&b.file_mu);
    return r;
}

// The thread's own writes (mu held, let go for the write): one that failed
// leaves the file dirty, and the step writes it again a second later.
int bk_save(quorvane_worker *w, int key_unsaved) {
    qv_bk &b = w->bk;
    uint8_t rec[QV_BK_FILE_LEN];
    bk_record(b, b.include_dms, key_unsaved, rec);
    const uint64_t seq = ++b.file_seq;
    int r;
    {
        unlocked u(w);
        r = bk_write(w, rec, seq);
    }
    if (r != 0) {
        if (!b.file_dirty) n_log(LOG_ERR, "worker: the backup settings could not be written; tried again later");
        b.file_dirty = 1;
        b.file_retry_ms = quorvane_engine_now_ms() + QV_BK_SAVE_RETRY_MS;
    } else if (seq == b.file_seq) {
        b.file_dirty = 0;
    }
    return r;
}

// Whether the record opens with the key to our own identity's seed.
bool rk_opens(const quorvane_worker *w, const uint8_t escrow[QV_ESCROW_RECORD_LEN], const uint8_t key[32]) {
    uint8_t seed[32], pub[32];
    const bool ok = quorvane_escrow_open_rk(key, w->username, w->keys.identity_pub, escrow, QV_ESCROW_RECORD_LEN, seed) == 0 &&
                    quorvane_ed25519_pub_from_seed(seed, pub) == 0 && quorvane_ct_eq(pub, w->keys.identity_pub, 32);
    quorvane_cleanse(seed, sizeof seed);
    return ok;
}

int pending_save(quorvane_worker *w, const uint8_t key[32]) {
    uint8_t box[QV_BK_PENDING_LEN];
    size_t n = 0;
    const int r = quorvane_seal(w->keys.device_x25519_pub, key, 32, box, sizeof box, &n) == 0 && n == sizeof box
                      ? worker_write_file(w->bk.pending_path, box, sizeof box)
                      : -1;
    quorvane_cleanse(box, sizeof box);
    return r;
}

void pending_drop(quorvane_worker *w) {
    qv_bk &b = w->bk;
    quorvane_cleanse(b.pending, sizeof b.pending);
    b.pending_held = 0;
    if (b.pending_path && unlink(b.pending_path) == 0) (void)n_dir_sync_parent(b.pending_path);
}

bool pending_is_held(const quorvane_worker *w) {
    return w->bk.pending_held && w->keys.has_recovery_key && quorvane_ct_eq(w->bk.pending, w->keys.recovery_key, 32);
}

// The backups sealed under the key a new one replaced go first, then one is
// made under the new key.
void replace_backups(qv_bk &b) {
    b.last_result = 0;
    b.backup_now = 1;
    b.delete_first = 1;
}

// Adopting K: the keys hold it, the escrow copy is the one it opens, and the
// key store is resealed so that the next start holds it too (the mutex is let
// go for the scrypt). A key that differs from the one held before is one the
// user has not seen: not yet saved, and the backups under the old key are
// replaced (only for a key this device made: one that came from another
// device or the user is the key the backups already use). Such a key is
// marked unsaved on disk before the key store holds it, and its pending copy
// stays until the old backups are deleted; any other pending copy of it is
// no longer needed.
void adopt(quorvane_worker *w, const uint8_t key[32], const uint8_t *escrow, bool made_here) {
    qv_bk &b = w->bk;
    const bool differs = !w->keys.has_recovery_key || !quorvane_ct_eq(w->keys.recovery_key, key, 32);
    const bool fresh = differs && made_here;
    if (fresh) {
        b.unsaved_coming = 1;
        (void)bk_save(w, 1);  // a failed write is tried again
        probe("unsaved-kept");
    }
    bool kept = true;
    if (!w->keys_new) {
        // the store first: nobody sees the key adopted before it is kept
        quorvane_device_keys copy = w->keys;
        std::memcpy(copy.recovery_key, key, 32);
        copy.has_recovery_key = 1;
        // a password changed in this run seals the key store from now on
        const char *current = w->adopt_password ? w->adopt_password : w->password;
        char *password = current ? strdup(current) : nullptr;
        {
            unlocked u(w);
            kept = password && quorvane_client_store_reseal(w->keystore_path, password, &copy) == 0;
        }
        quorvane_device_keys_cleanse(&copy);
        worker_wipe_free(&password);
        if (!kept) n_log(LOG_ERR, "worker: the key store could not be rewritten with the recovery key");
        else probe("store-resealed");
    }
    b.keystore_stale = kept ? 0 : 1;
    std::memcpy(w->keys.recovery_key, key, 32);
    w->keys.has_recovery_key = 1;
    if (escrow) std::memcpy(b.escrow, escrow, QV_ESCROW_RECORD_LEN);
    b.escrow_present = 1;
    b.key_opens = 1;
    if (fresh) {
        b.key_unsaved = 1;
        b.unsaved_coming = 0;
        replace_backups(b);
        return;
    }
    // A key store that could not be rewritten keeps the pending copy: the
    // next start takes it from there. A key from elsewhere opened the
    // server's escrow: a pending one of ours is not what the server holds,
    // and sent again later it would undo that key.
    if (kept && (!b.pending_held || !made_here || quorvane_ct_eq(b.pending, key, 32))) pending_drop(w);
}

// A new key sealed into an escrow and sent; its pending copy is on disk first.
void send_new_escrow(quorvane_worker *w, quorvane_cs *cs, const uint8_t key[32]) {
    qv_bk &b = w->bk;
    uint8_t rec[QV_ESCROW_RECORD_LEN];
    if (quorvane_escrow_seal_rk(key, w->username, w->keys.identity_priv, rec) != 0) return;
    if (!b.pending_held || !quorvane_ct_eq(b.pending, key, 32)) {
        if (pending_save(w, key) != 0) {
            n_log(LOG_ERR, "worker: a new recovery key could not be kept on disk; not sent");
            quorvane_cleanse(rec, sizeof rec);
            return;
        }
        std::memcpy(b.pending, key, 32);
        b.pending_held = 1;
        probe("pending-kept");
    }
    if (quorvane_cs_escrow_rk_set(cs, rec) == 0) {
        b.phase = QV_BK_ESCROW_SENT;
        std::memcpy(b.escrow, rec, sizeof rec);
    }
    quorvane_cleanse(rec, sizeof rec);
}

void step_escrow_answer(quorvane_worker *w, quorvane_cs *cs) {
    qv_bk &b = w->bk;
    uint8_t rec[QV_ESCROW_RECORD_LEN];
    int has = 0;
    if (!quorvane_cs_take_rk_escrow(cs, rec, &has)) return;
    b.escrow_known = 1;
    b.escrow_present = has;
    if (has) {
        std::memcpy(b.escrow, rec, sizeof rec);
        b.key_opens = w->keys.has_recovery_key && rk_opens(w, rec, w->keys.recovery_key);
        // the answer to an escrow we sent before a connection or the process was lost
        if (!b.key_opens && b.pending_held && rk_opens(w, rec, b.pending)) {
            uint8_t k[32];
            std::memcpy(k, b.pending, 32);
            adopt(w, k, rec, true);
            quorvane_cleanse(k, sizeof k);
        } else if (b.key_opens && pending_is_held(w)) {
            // adopted by a run that ended before the backups under the old key were deleted
            if (!b.keystore_stale) replace_backups(b);
        } else if (b.key_opens && b.pending_held && b.phase == QV_BK_IDLE) {
            // the server never stored the escrow the pending key went out in: it goes again
            uint8_t k[32];
            std::memcpy(k, b.pending, 32);
            send_new_escrow(w, cs, k);
            quorvane_cleanse(k, sizeof k);
        }
        if (!b.key_opens && !b.asked_devices && quorvane_cs_rk_request(cs, 1) == 0) b.asked_devices = 1;
    } else if (b.phase == QV_BK_IDLE) {
        uint8_t k[32];
        const bool ok = b.pending_held ? (std::memcpy(k, b.pending, 32), true)
                        : w->keys.has_recovery_key ? (std::memcpy(k, w->keys.recovery_key, 32), true)
                                                   : quorvane_rk_generate(k) == 0;
        if (ok) send_new_escrow(w, cs, k);
        quorvane_cleanse(k, sizeof k);
    }
    quorvane_cleanse(rec, sizeof rec);
}

void step_keys_between_devices(quorvane_worker *w, quorvane_cs *cs) {
    qv_bk &b = w->bk;
    uint8_t value[32], rec[QV_ESCROW_RECORD_LEN];
    int has = 0;
    if (quorvane_cs_take_rk_delivered(cs, value, rec, &has)) {
        const uint8_t *escrow = has ? rec : b.escrow_present ? b.escrow : nullptr;
        if (escrow && rk_opens(w, escrow, value)) adopt(w, value, escrow, false);
        quorvane_cleanse(value, sizeof value);
        quorvane_cleanse(rec, sizeof rec);
    }
    uint8_t peer[16], peer_key[32];
    if (quorvane_cs_take_rk_peer(cs, peer, peer_key) && b.key_opens && w->keys.has_recovery_key)
        (void)quorvane_cs_rk_share(cs, peer, peer_key, w->keys.recovery_key);
    if (b.entered_pending && b.escrow_known) {
        b.entered_pending = 0;
        if (b.escrow_present && rk_opens(w, b.escrow, b.entered)) {
            uint8_t k[32];
            std::memcpy(k, b.entered, 32);
            adopt(w, k, nullptr, false);
            quorvane_cleanse(k, sizeof k);
            b.entered_result = 1;
        } else {
            b.entered_result = -1;
        }
        quorvane_cleanse(b.entered, sizeof b.entered);
    }
    if (b.rotate && b.escrow_known && b.phase == QV_BK_IDLE && w->keys.has_recovery_key) {
        b.rotate = 0;
        uint8_t k[32];
        if (quorvane_rk_generate(k) == 0) send_new_escrow(w, cs, k);
        quorvane_cleanse(k, sizeof k);
    }
}

void failed(quorvane_worker *w, uint64_t now) {
    qv_bk &b = w->bk;
    b.phase = QV_BK_IDLE;
    b.last_result = -1;
    b.next_attempt_ms = now + QV_BK_RETRY_MS;
    free_buffers(w);
}

void step_acks(quorvane_worker *w, quorvane_cs *cs, uint64_t now, uint64_t wall) {
    qv_bk &b = w->bk;
    uint8_t r = 0;
    if (b.phase != QV_BK_ESCROW_SENT && b.phase != QV_BK_DELETE_SENT && b.phase != QV_BK_REGISTER_SENT) return;
    if (!quorvane_cs_take_backup_ack(cs, &r)) return;
    const int phase = b.phase;
    b.phase = QV_BK_IDLE;
    if (phase == QV_BK_ESCROW_SENT) {
        if (r == 0 && b.pending_held) {
            probe("escrow-acked");
            uint8_t k[32];
            std::memcpy(k, b.pending, 32);
            adopt(w, k, nullptr, true);
            quorvane_cleanse(k, sizeof k);
        } else if (r != 0) {
            // refused: the server holds no escrow under it
            pending_drop(w);
        }
    } else if (phase == QV_BK_DELETE_SENT) {
        if (r == 0) {
            b.delete_first = 0;
            // one mark left behind costs the next start a deletion more, nothing else
            if (quorvane_msgstore_backups_to_delete(w->ms) && quorvane_msgstore_set_backups_to_delete(w->ms, 0) != 0)
                n_log(LOG_ERR, "worker: the server's backups were deleted, and the store could not be told so");
            // the new key's way ends here, unless the key store still lacks it
            if (pending_is_held(w) && !b.keystore_stale) {
                probe("backups-deleted");
                pending_drop(w);
                probe("pending-dropped");
            }
        } else {
            b.next_attempt_ms = now + QV_BK_RETRY_MS;
        }
    } else if (r == 0) {
        b.last_backup_ms = wall;
        b.last_result = 1;
        (void)worker_bk_save(w);
    } else {
        b.last_result = -1;
        b.next_attempt_ms = now + QV_BK_RETRY_MS;
    }
}

void step_upload(quorvane_worker *w, quorvane_cs *cs, uint64_t now) {
    qv_bk &b = w->bk;
    int finished = 0, ok = 0;
    uint8_t id[16];
    if (b.phase != QV_BK_UPLOADING || quorvane_cs_blob_poll(cs, &finished, &ok, id, nullptr) != 1 || !finished) return;
    quorvane_cs_blob_reset(cs);
    b.channel_busy = 0;
    if (ok && quorvane_cs_backup_set(cs, id, b.header) == 0) {
        b.phase = QV_BK_REGISTER_SENT;
        free_buffers(w);
        return;
    }
    failed(w, now);
}

void step_listing(quorvane_worker *w, quorvane_cs *cs) {
    qv_bk &b = w->bk;
    quorvane_backup_slot got[QV_BACKUP_SLOTS];
    size_t n = 0;
    if (b.phase != QV_BK_LISTING || !quorvane_cs_take_backup_slots(cs, got, QV_BACKUP_SLOTS, &n)) return;
    b.slot_count = 0;
    b.newest_ms = 0;
    for (size_t i = 0; i < n; i++) {
        qv_bk_slot &s = b.slots[b.slot_count++];
        std::memcpy(s.id, got[i].id, 16);
        s.time_ms = got[i].value_a;
        s.sealed_size = got[i].value_b;
        std::memcpy(s.header, got[i].header, sizeof s.header);
        if (s.time_ms > b.newest_ms) b.newest_ms = s.time_ms;
    }
    b.restore_index = 0;
    b.phase = b.restore_mode ? QV_BK_RESTORING : QV_BK_IDLE;
}

enum restore_verdict { RESTORE_FAILED, RESTORE_IMPORTED, RESTORE_OTHER_IDENTITY };

// Opens a downloaded backup and imports it when it is ours (mu free; the
// import holds store_mu).
restore_verdict open_and_import(quorvane_worker *w, const uint8_t key[32], const uint8_t salt[16], const uint8_t *sealed, size_t len,
                                const uint8_t user[16], const uint8_t identity[32]) {
    uint8_t *plain = static_cast<uint8_t *>(std::malloc(len ? len : 1));
    size_t plain_len = 0;
    quorvane_backup_info info{};
    const uint8_t *payload = nullptr;
    size_t payload_len = 0;
    restore_verdict v = RESTORE_FAILED;
    if (plain && quorvane_backup_open(key, salt, sealed, len, plain, len, &plain_len) == 0 &&
        quorvane_backup_inner_parse(plain, plain_len, &info, &payload, &payload_len) == 0 && std::memcmp(info.user_id, user, 16) == 0) {
        if (!quorvane_ct_eq(info.identity_pub, identity, 32)) {
            v = RESTORE_OTHER_IDENTITY;
        } else {
            pthread_mutex_lock(&w->store_mu);
            // the store pointer is this thread's to change
            if (w->ms && quorvane_msgstore_import_history(w->ms, payload, payload_len) == 0) v = RESTORE_IMPORTED;
            pthread_mutex_unlock(&w->store_mu);
        }
    }
    if (plain) quorvane_cleanse(plain, plain_len);
    std::free(plain);
    return v;
}

// One downloaded slot (the bytes that came, which may be fewer than its
// listed size): opened with our key and imported when it is ours.
void restore_one(quorvane_worker *w, const qv_bk_slot &s, const uint8_t *sealed, size_t len) {
    qv_bk &b = w->bk;
    uint8_t salt[16];
    if (!w->keys.has_recovery_key || quorvane_backup_hdr_parse(s.header, sizeof s.header, salt) != 0) {
        b.counts.failed++;
        return;
    }
    uint8_t key[32], user[16], identity[32];
    std::memcpy(key, w->keys.recovery_key, 32);
    std::memcpy(user, w->status.user_id, 16);
    std::memcpy(identity, w->keys.identity_pub, 32);
    restore_verdict v;
    {
        unlocked u(w);  // up to 64 MiB opened and imported: the screens must not wait for it
        v = open_and_import(w, key, salt, sealed, len, user, identity);
    }
    quorvane_cleanse(key, sizeof key);
    if (v == RESTORE_IMPORTED) b.counts.imported++;
    else if (v == RESTORE_OTHER_IDENTITY) b.counts.other_identity++;
    else b.counts.failed++;
}

void step_restore(quorvane_worker *w, quorvane_cs *cs) {
    qv_bk &b = w->bk;
    if (b.phase != QV_BK_RESTORING) return;
    if (b.channel_busy) {
        int finished = 0, ok = 0;
        uint64_t got = 0;
        if (quorvane_cs_blob_poll(cs, &finished, &ok, nullptr, &got) != 1 || !finished) return;
        quorvane_cs_blob_reset(cs);
        b.channel_busy = 0;
        const qv_bk_slot s = b.slots[b.restore_index];
        if (ok && got <= b.dl_len) restore_one(w, s, b.dl, static_cast<size_t>(got));
        else b.counts.failed++;
        release(w, &b.dl, &b.dl_len);
        b.restore_index++;
    }
    if (w->xfer.active && !w->xfer.done) return;
    while (b.restore_index < b.slot_count) {
        const qv_bk_slot &s = b.slots[b.restore_index];
        const uint64_t cap = quorvane_blob_sealed_len(QV_BK_RESTORE_PLAIN_MAX);
        if (s.sealed_size == 0 || s.sealed_size > cap) {
            b.restore_index++;
            continue;
        }
        b.dl = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(s.sealed_size)));
        if (b.dl && quorvane_cs_blob_download(cs, s.id, b.dl, s.sealed_size) == 0) {
            b.dl_len = static_cast<size_t>(s.sealed_size);
            b.channel_busy = 1;
            return;
        }
        std::free(b.dl);
        b.dl = nullptr;
        b.counts.failed++;
        b.restore_index++;
    }
    b.phase = QV_BK_IDLE;
    b.restore_mode = 0;
    b.counts.finished = 1;
}

// The history exported (store_mu held for it) and sealed under the key into
// *out (*cap bytes, *len used); mu free. 0, or -1 with nothing kept.
int seal_history(quorvane_worker *w, int dms, const quorvane_backup_info *info, const uint8_t key[32], const uint8_t salt[16],
                 uint8_t **out, size_t *cap, size_t *len) {
    size_t plain_len = 0;
    pthread_mutex_lock(&w->store_mu);
    uint8_t *plain = w->ms ? quorvane_msgstore_export_history_ex(w->ms, dms, &plain_len) : nullptr;
    pthread_mutex_unlock(&w->store_mu);
    int r = -1;
    uint8_t *inner = nullptr, *sealed = nullptr;
    size_t inner_cap = 0, inner_len = 0, sealed_cap = 0;
    if (plain && info && plain_len < QV_BK_EXPORT_MAX) {
        inner_cap = plain_len + QV_BACKUP_INNER_HDR_LEN;
        sealed_cap = static_cast<size_t>(quorvane_blob_sealed_len(inner_cap));
        inner = static_cast<uint8_t *>(std::malloc(inner_cap));
        sealed = inner ? static_cast<uint8_t *>(std::malloc(sealed_cap)) : nullptr;
        if (sealed && quorvane_backup_inner_encode(info, plain, plain_len, inner, inner_cap, &inner_len) == 0)
            r = quorvane_backup_seal(key, salt, inner, inner_len, sealed, sealed_cap, len);
    }
    quorvane_msgstore_export_free(plain, plain_len);
    quorvane_wipe_free(inner, inner_cap);
    if (r != 0) {
        quorvane_wipe_free(&sealed, sealed_cap);
        sealed_cap = 0;
    }
    *out = sealed;
    *cap = sealed_cap;
    return r;
}

// A backup: the history exported, sealed under the recovery key (mutex let
// go) and uploaded as a blob; its registration follows the upload.
void start_backup(quorvane_worker *w, quorvane_cs *cs, uint64_t now, uint64_t wall) {
    qv_bk &b = w->bk;
    b.backup_now = 0;
    quorvane_backup_info info{};
    std::memcpy(info.user_id, w->status.user_id, 16);
    std::memcpy(info.identity_pub, w->keys.identity_pub, 32);
    info.created_ms = wall;
    info.direct = b.include_dms ? 1 : 0;
    uint8_t salt[16], key[32], header[QV_BACKUP_HDR_LEN];
    const bool ids = quorvane_device_id(w->keys.device_x25519_pub, w->keys.device_ed25519_pub, info.device_id) == 0 &&
                     quorvane_random(salt, sizeof salt) == 0 && quorvane_backup_hdr_encode(salt, header) == 0;
    std::memcpy(key, w->keys.recovery_key, 32);
    const int dms = b.include_dms;
    uint8_t *sealed = nullptr;
    size_t sealed_cap = 0, sealed_len = 0;
    int r;
    {
        unlocked u(w);  // the export and the seal of up to 64 MiB
        r = seal_history(w, dms, ids ? &info : nullptr, key, salt, &sealed, &sealed_cap, &sealed_len);
    }
    quorvane_cleanse(key, sizeof key);
    b.up = sealed;  // failed() releases it
    b.up_len = sealed_cap;
    if (r != 0 || quorvane_cs_blob_upload(cs, sealed, sealed_len, nullptr) != 0) return failed(w, now);
    std::memcpy(b.header, header, sizeof header);
    b.phase = QV_BK_UPLOADING;
    b.channel_busy = 1;
}

void step_idle(quorvane_worker *w, quorvane_cs *cs, uint64_t now, uint64_t wall) {
    qv_bk &b = w->bk;
    if (b.phase != QV_BK_IDLE || !b.escrow_known || (w->xfer.active && !w->xfer.done) || quorvane_cs_blob_poll(cs, nullptr, nullptr, nullptr, nullptr))
        return;
    if (b.restore_req) {
        if (b.key_opens || b.restore_req == 2) {
            b.restore_mode = b.key_opens && b.restore_req == 1;
            if (b.restore_mode) b.counts = qv_bk_counts{};
            b.restore_req = 0;
            if (quorvane_cs_backup_list(cs) == 0) b.phase = QV_BK_LISTING;
        }
        return;
    }
    if (!b.key_opens || now < b.next_attempt_ms) return;
    if (!b.first_due_ms) b.first_due_ms = now + QV_BK_FIRST_DELAY_MS;
    const bool due = b.backup_now || (!b.last_backup_ms && now >= b.first_due_ms) ||
                     (b.last_backup_ms && wall > b.last_backup_ms && wall - b.last_backup_ms > QV_BK_EVERY_MS);
    if (!due) return;
    if (b.delete_first) {
        if (quorvane_cs_backup_delete(cs) == 0) b.phase = QV_BK_DELETE_SENT;
        return;
    }
    start_backup(w, cs, now, wall);
}

// What a restore did reaches the screens once the store's files that the
// import changed are on disk: the pass queued them, and they are written
// after it (a write that failed keeps them queued and ends the run).
void show_counts(quorvane_worker *w) {
    qv_bk &b = w->bk;
    if (std::memcmp(&b.shown, &b.counts, sizeof b.counts) == 0) return;
    if (w->ms && quorvane_msgstore_behind_queued(w->ms) != 0) return;
    b.shown = b.counts;
}

}  // namespace

// The files module's one rule. A file whose directory could not be synced
// counts as not written: a power cut may still undo its rename, and its
// writers act on it being kept (a pending key is sent only once it is on
// disk to stay; the settings are written again a second later).
int worker_write_file(const char *path, const uint8_t *data, size_t len) {
    if (!path || std::strlen(path) + 4 >= QV_BK_PATH_MAX) return -1;
    return n_file_put(path, data, len, 0600, 0) == N_FILE_DONE ? 0 : -1;
}

int worker_bk_save(quorvane_worker *w) { return bk_save(w, w->bk.key_unsaved); }

int worker_bk_save_as(quorvane_worker *w, int include_dms, int key_unsaved) {
    qv_bk &b = w->bk;
    uint8_t rec[QV_BK_FILE_LEN];
    bk_record(b, include_dms, key_unsaved, rec);
    const int r = bk_write(w, rec, ++b.file_seq);
    if (r != 0) n_log(LOG_ERR, "worker: the backup settings could not be written");
    return r;
}

void worker_bk_load(quorvane_worker *w) {
    qv_bk &b = w->bk;
    b.file_mu_ready = pthread_mutex_init(&b.file_mu, nullptr) == 0;
    if (w->keystore_path) {
        const size_t n = std::strlen(w->keystore_path) + 5;
        b.pending_path = static_cast<char *>(std::malloc(n));
        if (b.pending_path) std::snprintf(b.pending_path, n, "%s.rkp", w->keystore_path);
    }
    FILE *f = w->bk_path ? std::fopen(w->bk_path, "rb") : nullptr;
    if (!f) {
        if (w->bk_path && errno != ENOENT) bk_damaged(w, nullptr, 0, "cannot be opened");
        return;  // none yet: a fresh device's defaults
    }
    uint8_t rec[QV_BK_FILE_LEN + 1];
    const size_t n = std::fread(rec, 1, sizeof rec, f);
    const bool read_err = std::ferror(f) != 0;
    std::fclose(f);
    if (read_err) return bk_damaged(w, nullptr, 0, "cannot be read");
    if (n != QV_BK_FILE_LEN) return bk_damaged(w, rec, n, n > QV_BK_FILE_LEN ? "is too long" : "is cut short");
    if (rec[0] != QV_BK_VERSION || rec[1] > 1 || rec[10] > 1) return bk_damaged(w, rec, n, "holds values it cannot");
    b.include_dms = rec[1];
    b.last_backup_ms = qv_bytes::get_be64(rec + 2);
    b.key_unsaved = rec[10];
}

void worker_bk_free(quorvane_worker *w) {
    qv_bk &b = w->bk;
    quorvane_wipe_free(b.up, b.up_len);  // the record is wiped whole below
    quorvane_wipe_free(b.dl, b.dl_len);
    std::free(b.pending_path);
    if (b.file_mu_ready) pthread_mutex_destroy(&b.file_mu);
    quorvane_cleanse(&b, sizeof b);
}

void worker_bk_keys_ready(quorvane_worker *w) {
    qv_bk &b = w->bk;
    FILE *f = b.pending_path ? std::fopen(b.pending_path, "rb") : nullptr;
    if (!f) return;
    uint8_t box[QV_BK_PENDING_LEN + 1], key[33];
    const size_t n = std::fread(box, 1, sizeof box, f);
    std::fclose(f);
    size_t kl = 0;
    pthread_mutex_lock(&w->mu);
    if (n == QV_BK_PENDING_LEN && quorvane_open(w->keys.device_x25519_priv, box, n, key, sizeof key, &kl) == 0 && kl == 32) {
        std::memcpy(b.pending, key, 32);
        b.pending_held = 1;
        n_log(LOG_NOTICE, "worker: a recovery key sent before the last stop waits for the server's escrow");
    }
    pthread_mutex_unlock(&w->mu);
    quorvane_cleanse(key, sizeof key);
    quorvane_cleanse(box, sizeof box);
}

void worker_bk_new_key_unsaved(quorvane_worker *w) {
    pthread_mutex_lock(&w->mu);
    w->bk.key_unsaved = 1;
    (void)worker_bk_save(w);
    pthread_mutex_unlock(&w->mu);
}

void worker_bk_enter_key(quorvane_worker *w, const uint8_t key[32]) {
    pthread_mutex_lock(&w->mu);
    std::memcpy(w->bk.entered, key, 32);
    w->bk.entered_pending = 1;
    w->bk.entered_result = 0;
    pthread_mutex_unlock(&w->mu);
}

void worker_bk_on_ready(quorvane_worker *w, quorvane_cs *cs) {
    qv_bk &b = w->bk;
    free_buffers(w);
    if (b.phase == QV_BK_UPLOADING || b.phase == QV_BK_REGISTER_SENT) b.backup_now = 1;
    if ((b.phase == QV_BK_LISTING || b.phase == QV_BK_RESTORING) && !b.restore_req) b.restore_req = b.restore_mode ? 1 : 2;
    b.phase = QV_BK_IDLE;
    b.channel_busy = 0;
    b.escrow_known = 0;
    b.asked_devices = 0;
    if (quorvane_msgstore_backups_to_delete(w->ms)) b.delete_first = 1;  // asked for before a restart
    if (quorvane_cs_rk_request(cs, w->keys.has_recovery_key || b.pending_held ? 0 : 1) == 0 && !w->keys.has_recovery_key &&
        !b.pending_held)
        b.asked_devices = 1;
}

void worker_bk_step(quorvane_worker *w, quorvane_cs *cs, uint64_t wall) {
    const uint64_t now = quorvane_engine_now_ms();
    qv_bk &b = w->bk;
    show_counts(w);
    if (b.file_dirty && now >= b.file_retry_ms) (void)worker_bk_save(w);
    step_escrow_answer(w, cs);
    step_keys_between_devices(w, cs);
    step_acks(w, cs, now, wall);
    step_upload(w, cs, now);
    step_listing(w, cs);
    step_restore(w, cs);
    step_idle(w, cs, now, wall);
}
