// The public functions of account care: requests set under the mutex for the
// connected loop (the backup machine, e-mail), commands queued for it, and the
// readers and takes of their results.
#include "worker_account.h"

#include "n_log.h"
#include "quorvane_backup.h"
#include "quorvane_crypto.h"
#include "worker_internal.h"

#include <cstdlib>
#include <cstring>

namespace {

// Upper bound in bytes on the passwords the account requests take; delete_account and
// change_password reject anything longer.
constexpr size_t SECRET_MAX = 1024;  // passwords the account requests take

// Scans at most max+1 bytes, so a result of max+1 means "too long" without reading further; for
// example, with max 1024, a 2000-byte string gives 1025. A null string gives 0, which the password
// callers reject as empty.
size_t bounded(const char *s, size_t max) { return s ? strnlen(s, max + 1) : 0; }

// Runs fn on the backup state while holding w->mu and returns its result; a null worker gives -1
// and fn is not run.
template <class F> int locked(quorvane_worker *w, F &&fn) {
    if (!w) return -1;
    pthread_mutex_lock(&w->mu);
    const int r = fn(w->bk);
    pthread_mutex_unlock(&w->mu);
    return r;
}

// The member pointer chooses which answer slot to take from, so one helper serves every take
// function; a null worker gives 0.
int take(quorvane_worker *w, qv_answer<uint8_t> quorvane_worker::*slot, uint8_t *out) {
    return w ? answer_take(w, w->*slot, out) : 0;
}

// An e-mail request replaces the one before (its strings wiped); the loop sends it.
int email_request(quorvane_worker *w, qv_email_kind kind, const char *a, const char *b) {
    if (!w) return -1;
    // The strings are copied before the lock is taken, so no allocation happens while the loop is
    // held up. If either copy fails, both are wiped, -1 is returned and the earlier request stays
    // in place.
    char *ca = a ? strdup(a) : nullptr, *cb = b ? strdup(b) : nullptr;
    if ((a && !ca) || (b && !cb)) {
        worker_wipe_free(&ca);
        worker_wipe_free(&cb);
        return -1;
    }
    pthread_mutex_lock(&w->mu);
    worker_email_request_place(w, kind, ca, cb, worker_now_ms());
    pthread_mutex_unlock(&w->mu);
    return 0;
}

}  // namespace

// The caller must hold w->mu, and ownership of a and b passes to the request. The pre-increment
// gives each request a new sequence number, so the loop can tell a replacement from the request it
// was already working on.
void worker_email_request_place(quorvane_worker *w, qv_email_kind kind, char *a, char *b, uint64_t made) {
    worker_email_request_drop(&w->email_req);
    worker_auth_wipe(&w->email_auth);  // made for the request this one replaces
    w->email_req = {kind, a, b, ++w->email_seq, made, 0};
    // Cleared so that an answer to the replaced request cannot be taken as the answer to this one.
    w->email_ack.clear();
    w->email_held_kind = QV_EMAIL_REQ_NONE;  // a verdict still held was the answer to the request before
}

/* ---- recovery key and backups ---- */

int quorvane_worker_backup_get(quorvane_worker *w, quorvane_worker_backup *out) {
    // out is zeroed before the null-worker check, so a failed call still leaves a defined,
    // all-zero report.
    if (!out) return -1;
    std::memset(out, 0, sizeof *out);
    return locked(w, [&](const qv_bk &b) {
        out->has_recovery_key = w->keys_shown && w->keys.has_recovery_key ? 1 : 0;
        out->escrow_known = b.escrow_known;
        out->key_opens_escrow = b.key_opens;
        out->escrow_present = b.escrow_present;
        out->key_unsaved = out->has_recovery_key && b.key_unsaved;
        out->entered_result = b.entered_result;
        out->include_dms = b.include_dms;
        out->last_backup_ms = static_cast<int64_t>(b.last_backup_ms);
        // Busy covers any phase other than idle, a pending rotation, or an entered key still
        // waiting for its check.
        out->busy = b.phase != QV_BK_IDLE || b.rotate || b.entered_pending;
        out->last_result = b.last_result;
        out->restore_finished = b.shown.finished;
        out->restored = b.shown.imported;
        out->failed = b.shown.failed;
        out->other_identity = b.shown.other_identity;
        out->slot_count = static_cast<int32_t>(b.slot_count);
        out->newest_slot_ms = static_cast<int64_t>(b.newest_ms);
        return 0;
    });
}

int quorvane_worker_backup_now(quorvane_worker *w) {
    return locked(w, [](qv_bk &b) {
        b.backup_now = 1;
        // A next attempt time of 0 removes any retry delay. Resetting last_result keeps the report
        // from showing the previous outcome.
        b.next_attempt_ms = 0;
        b.last_result = 0;
        return 0;
    });
}

int quorvane_worker_backup_background(quorvane_worker *w) {
    return locked(w, [](qv_bk &b) {
        const uint64_t wall = cs_wall_ms();
        // The wall > last test keeps the unsigned subtraction from wrapping if the clock went
        // back. With last 1000 and wall 500, nothing is requested.
        if (wall > b.last_backup_ms && wall - b.last_backup_ms > QV_BK_BACKGROUND_MS) b.backup_now = 1;
        return 0;
    });
}

// Switched off, the server's backups (which may hold direct messages) go
// before the next upload, and the store keeps that until they have gone: a
// restart in between would otherwise upload beside them and keep them. The
// store's mark first: one left behind by a failed ".bk" write costs at most
// a deletion more, a ".bk" saying "off" without it a deletion lost. (No
// store is open only before the keys are: then memory alone holds it.)
int quorvane_worker_backup_set_dms(quorvane_worker *w, int dms) {
    if (!w) return -1;
    int r = -1;
    with_store(w, [&](quorvane_msgstore *ms) {
        qv_bk &b = w->bk;
        const int marked = quorvane_msgstore_backups_to_delete(ms);
        // The mark is written only when direct messages are being switched off. If it cannot be
        // kept, nothing else changes and r stays -1.
        if (!dms && ms && quorvane_msgstore_set_backups_to_delete(ms, 1) != 0) {
            n_log(LOG_ERR, "worker: the deletion of the server's backups could not be kept in the store");
            return;
        }
        if (worker_bk_save_as(w, dms ? 1 : 0, b.key_unsaved) != 0) {
            if (!marked && ms) (void)quorvane_msgstore_set_backups_to_delete(ms, 0);
            return;
        }
        // delete_first makes the loop remove the server's backups before it uploads again.
        if (!dms) b.delete_first = 1;
        b.backup_now = 1;
        b.next_attempt_ms = 0;
        b.include_dms = dms ? 1 : 0;
        b.last_result = 0;
        r = 0;
    });
    return r;
}

int quorvane_worker_backup_restore(quorvane_worker *w) {
    return locked(w, [](qv_bk &b) {
        // A value of 1 asks for a full restore. The finished flags are cleared so the report does
        // not show an earlier restore as the result of this one.
        b.restore_req = 1;
        b.counts.finished = 0;
        b.shown.finished = 0;
        return 0;
    });
}

int quorvane_worker_backup_probe(quorvane_worker *w) {
    return locked(w, [](qv_bk &b) {
        // A probe (2) never replaces a full restore request (1) that is already waiting.
        if (!b.restore_req) b.restore_req = 2;
        return 0;
    });
}

int quorvane_worker_recovery_key_text(quorvane_worker *w, char out[70]) {
    if (!w || !out) return 0;
    pthread_mutex_lock(&w->mu);
    // Returns 1 only when the keys are shown, a recovery key exists and encoding into the 70-byte
    // buffer succeeds; otherwise it returns 0.
    const int r = w->keys_shown && w->keys.has_recovery_key && quorvane_rk_encode(w->keys.recovery_key, out) == 0 ? 1 : 0;
    pthread_mutex_unlock(&w->mu);
    return r;
}

int quorvane_worker_set_recovery_key(quorvane_worker *w, const char *text) {
    if (!w || !text) return -1;
    uint8_t key[32];
    const int r = quorvane_rk_decode(text, key);
    if (r == 0) worker_bk_enter_key(w, key);
    // The decoded key is wiped from the stack whether decoding succeeded or not.
    quorvane_cleanse(key, sizeof key);
    return r;
}

int quorvane_worker_recovery_key_saved(quorvane_worker *w) {
    return locked(w, [&](qv_bk &b) {
        // The saved state is written first. The in-memory flag is cleared only if that write
        // succeeds, so memory and store stay in step.
        if (worker_bk_save_as(w, b.include_dms, 0) != 0) return -1;
        b.key_unsaved = 0;
        return 0;
    });
}

int quorvane_worker_rotate_recovery_key(quorvane_worker *w) {
    return locked(w, [](qv_bk &b) {
        // Only a flag is set here; the report shows it as busy until the loop clears it.
        b.rotate = 1;
        return 0;
    });
}

/* ---- e-mail ---- */

int quorvane_worker_email_info(quorvane_worker *w, quorvane_email_info *out) {
    if (!w || !out) return 0;
    pthread_mutex_lock(&w->mu);
    // On 0, out is left untouched.
    const int r = w->email_info_present ? 1 : 0;
    if (r) *out = w->email_info;
    pthread_mutex_unlock(&w->mu);
    return r;
}

int quorvane_worker_email_set(quorvane_worker *w, const char *address, const char *password) {
    return address && password ? email_request(w, QV_EMAIL_REQ_SET, address, password) : -1;
}

int quorvane_worker_email_verify(quorvane_worker *w, const char *code) {
    // The code must be exactly QV_EMAIL_CODE_LEN bytes long; any other length is refused without
    // placing a request.
    return code && std::strlen(code) == QV_EMAIL_CODE_LEN ? email_request(w, QV_EMAIL_REQ_VERIFY, code, nullptr) : -1;
}

int quorvane_worker_email_remove(quorvane_worker *w, const char *password) {
    return password ? email_request(w, QV_EMAIL_REQ_REMOVE, password, nullptr) : -1;
}

int quorvane_worker_reset_cancel(quorvane_worker *w) { return email_request(w, QV_EMAIL_REQ_CANCEL_RESET, nullptr, nullptr); }

int quorvane_worker_take_email_ack(quorvane_worker *w, uint8_t *code) {
    return take(w, &quorvane_worker::email_ack, code);
}

/* ---- prekeys, devices, push, account ---- */

int quorvane_worker_request_own_devices(quorvane_worker *w) { return w ? quorvane_worker_request_prekeys(w, w->username) : -1; }

int quorvane_worker_sync_settled(quorvane_worker *w) {
    if (!w) return 0;
    // Reports 1 once the loop has recorded at least one sync.
    return worker_read(w, [&] { return w->last_sync != 0 ? 1 : 0; });
}

int quorvane_worker_revoke_device(quorvane_worker *w, const uint8_t device_key[32], const uint8_t second_key[32]) {
    if (!w || !device_key || !second_key) return -1;
    quorvane_wcmd *c = wcmd_new(QV_WCMD_REVOKE_DEVICE, nullptr);
    if (!c) return -1;
    // ref holds the two keys back to back: bytes 0 to 31 are device_key and bytes 32 to 63 are
    // second_key.
    std::memcpy(c->ref, device_key, 32);
    std::memcpy(c->ref + 32, second_key, 32);
    return cmd_enqueue(w, c);
}

int quorvane_worker_register_push(quorvane_worker *w, const char *token) {
    // A token longer than QV_PUSH_TOKEN_MAX makes bounded return the maximum plus one, so it is
    // refused.
    if (!w || bounded(token, QV_PUSH_TOKEN_MAX) > QV_PUSH_TOKEN_MAX) return -1;
    return cmd_enqueue_text(w, wcmd_new(QV_WCMD_REGISTER_PUSH, nullptr), token);
}

int quorvane_worker_push_registered(quorvane_worker *w) {
    if (!w) return 0;
    return worker_read(w, [&] { return w->push_registered ? 1 : 0; });
}

int quorvane_worker_delete_account(quorvane_worker *w, const char *password) {
    const size_t n = bounded(password, SECRET_MAX);
    if (!w || n < 1 || n > SECRET_MAX) return -1;
    // The previous answer is cleared before enqueuing, so a take cannot return the result of an
    // earlier deletion.
    answer_clear(w, w->account_delete);
    return cmd_enqueue_text(w, wcmd_new(QV_WCMD_DELETE_ACCOUNT, nullptr), password);
}

int quorvane_worker_change_password(quorvane_worker *w, const char *current, const char *fresh) {
    const size_t a = bounded(current, SECRET_MAX), b = bounded(fresh, SECRET_MAX);
    if (!w || a < 1 || a > SECRET_MAX || b < 1 || b > SECRET_MAX) return -1;
    quorvane_wcmd *c = wcmd_new(QV_WCMD_CHANGE_PASSWORD, nullptr);
    // The new password is carried in text2 and the current one is passed as the command text. If
    // the command or the copy cannot be made, the command is freed and nothing is queued.
    if (!c || !(c->text2 = strdup(fresh))) {
        wcmd_free(c);
        return -1;
    }
    answer_clear(w, w->pwchange);
    return cmd_enqueue_text(w, c, current);
}

int quorvane_worker_take_password_change(quorvane_worker *w, uint8_t *code) {
    return take(w, &quorvane_worker::pwchange, code);
}

int quorvane_worker_take_account_delete(quorvane_worker *w, uint8_t *code) {
    return take(w, &quorvane_worker::account_delete, code);
}

int quorvane_worker_take_revoke(quorvane_worker *w, uint8_t *code) {
    return take(w, &quorvane_worker::revoke, code);
}

int quorvane_worker_own_device_key(quorvane_worker *w, uint8_t *first, uint8_t *second) {
    // The backup state is unused here; locked only supplies the mutex. Either output may be null,
    // and -1 is returned until the keys are shown.
    return locked(w, [&](const qv_bk &) {
        if (!w->keys_shown) return -1;
        if (first) std::memcpy(first, w->keys.device_x25519_pub, 32);
        if (second) std::memcpy(second, w->keys.device_ed25519_pub, 32);
        return 0;
    });
}
