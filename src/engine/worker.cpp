// The worker object: start, stop, status and the small controls the screens use.
#include "worker_internal.h"

#include "client_emojicache.h"
#include "client_search.h"
#include "engine_clock.h"
#include "quorvane_backup.h"
#include "quorvane_crypto.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Holds w->mu for one scope and releases it in the destructor, so every early return in a getter
// still unlocks. The constructor counts the call for the test hooks before locking. Copying is
// deleted so that one lock is always matched by exactly one unlock.
struct locked {
    quorvane_worker *w;
    explicit locked(quorvane_worker *worker) : w(worker) {
        worker_test_count_call();
        pthread_mutex_lock(&w->mu);
    }
    ~locked() { pthread_mutex_unlock(&w->mu); }
    locked(const locked &) = delete;
    locked &operator=(const locked &) = delete;
};

// A null input gives null, so start can tell an option that was never given from a copy that
// failed for lack of memory.
char *dup_or_null(const char *s) { return s ? strdup(s) : nullptr; }

// asprintf reports failure with a negative return and leaves the pointer unusable, so failure is
// turned into nullptr. On success the caller frees the string.
char *path_printf(const char *fmt, const char *a) {
    char *out = nullptr;
    return asprintf(&out, fmt, a) < 0 ? nullptr : out;
}

// "instavatars" beside the message-store directory, or in the working directory
// when that has no parent part.
char *instavatar_dir_of(const char *msgstore_dir) {
    // Keeps everything before the last slash. "data/store" gives "data/instavatars" and "/store"
    // gives "/instavatars".
    const char *slash = std::strrchr(msgstore_dir, '/');
    if (!slash) return strdup("instavatars");
    std::string d(msgstore_dir, static_cast<size_t>(slash - msgstore_dir));
    d += "/instavatars";
    return strdup(d.c_str());
}

// The length must equal n exactly, so with n = 6 both "12345" and "1234567" are refused before any
// digit is checked.
int all_digits(const char *s, size_t n) {
    if (std::strlen(s) != n) return 0;
    for (size_t i = 0; i < n; i++)
        if (s[i] < '0' || s[i] > '9') return 0;
    return 1;
}

// The caller must hold w->mu. vsnprintf truncates to the text buffer and NUL-terminates it. The
// test probe runs with the mutex still held.
void vset_status(quorvane_worker *w, int32_t code, const char *fmt, va_list ap) {
    w->status.code = code;
    std::vsnprintf(w->status.text, sizeof w->status.text, fmt, ap);
#ifdef QV_ENGINE_TEST_HOOKS
    if (qv_worker_status_probe) qv_worker_status_probe(w, code, w->status.text);
#endif
}

}  // namespace

#ifdef QV_ENGINE_TEST_HOOKS
// Null unless a test sets it. It is called on each status change with the worker's mutex held.
void (*qv_worker_status_probe)(const quorvane_worker *w, int32_t code, const char *text) = nullptr;
// When non-zero, start uses this value for both the initial and the maximum back-off.
std::atomic<int> qv_worker_backoff_ms{0};
#endif

uint64_t worker_now_ms() { return quorvane_engine_now_ms(); }

// Null-safe. Only the bytes before the first NUL are wiped before the string is freed.
void worker_wipe_free(char **s) {
    if (*s) quorvane_wipe_free(s, std::strlen(*s));
}

// Wipes both strings, then zeroes the whole request so its pointers do not dangle.
void worker_email_request_drop(qv_email_request *r) {
    worker_wipe_free(&r->a);
    worker_wipe_free(&r->b);
    *r = {};
}

// For callers that already hold w->mu. The plain variant below would relock the default,
// non-recursive mutex.
void worker_set_status_locked(quorvane_worker *w, int32_t code, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vset_status(w, code, fmt, ap);
    va_end(ap);
}

// Takes w->mu itself, so it must not be called while the mutex is held.
void worker_set_status(quorvane_worker *w, int32_t code, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    pthread_mutex_lock(&w->mu);
    vset_status(w, code, fmt, ap);
    pthread_mutex_unlock(&w->mu);
    va_end(ap);
}

// Serves both a start that failed partway and a stop after the join. It relies on calloc having
// left every pointer null and the descriptors set to -1. Nothing may touch w afterwards, because w
// itself is freed last.
void worker_free_fields(quorvane_worker *w) {
    cmd_queue_flush(w);
    purge_free(w);
    xfer_free_all(w);
    OPENSSL_cleanse(w->recovery_key, sizeof w->recovery_key);
    OPENSSL_cleanse(w->reset_code, sizeof w->reset_code);
    OPENSSL_cleanse(w->preauth, sizeof w->preauth);
    OPENSSL_cleanse(w->pw_auth, sizeof w->pw_auth);
    worker_wipe_free(&w->email_code);
    worker_email_request_drop(&w->email_req);
    worker_email_request_drop(&w->email_out);
    worker_auth_wipe(&w->email_auth);
    worker_auth_wipe(&w->cmd_auth);
    worker_wipe_free(&w->pending_new_password);
    worker_wipe_free(&w->adopt_password);
    worker_wipe_free(&w->keyfile_prev_password);
    worker_wipe_free(&w->password);
    worker_bk_free(w);
    std::free(w->bk_path);
    worker_session_flush(w);
    quorvane_msgstore_close(w->ms);
    w->ms = nullptr;
    // only once the store is closed: a program waiting for the account may open it then
    if (w->account_lock >= 0) close(w->account_lock);
    w->account_lock = -1;
    quorvane_emoji_cache_free(w->emoji);
    quorvane_emoji_cache_free(w->sticker);
    w->emoji = w->sticker = nullptr;
    OPENSSL_cleanse(&w->pub_prekeys.value, sizeof w->pub_prekeys.value);
    // The key library cleans the keys only when they were loaded. The raw bytes are then zeroed in
    // every case.
    if (w->keys_loaded) quorvane_device_keys_cleanse(&w->keys);
    OPENSSL_cleanse(&w->keys, sizeof w->keys);
    // Unset paths are null, and free(nullptr) does nothing.
    for (char *s : {w->server_host, w->server_port, w->username, w->keystore_path, w->pin_path, w->msgstore_dir,
                    w->emoji_dir, w->sticker_dir, w->blob_dir, w->instavatar_dir})
        std::free(s);
    std::free(w->instances);
    if (w->deep) {
        quorvane_deep_clear(w->deep);
        OPENSSL_cleanse(w->deep, sizeof *w->deep);
        std::free(w->deep);
    }
    OPENSSL_cleanse(&w->email_info, sizeof w->email_info);
    OPENSSL_cleanse(w->note_ring, sizeof w->note_ring);
    if (w->wake_fd >= 0) close(w->wake_fd);
    // The mutexes are destroyed only after every step that might lock them.
    pthread_mutex_destroy(&w->store_mu);
    pthread_mutex_destroy(&w->mu);
    std::free(w);
}

quorvane_worker *quorvane_worker_start(const quorvane_worker_config *cfg) {
    // Every required field is checked before anything is allocated, so a bad config costs nothing.
    if (!cfg || !cfg->server_host || !cfg->server_port || !cfg->username || !cfg->password || !cfg->keystore_path ||
        !cfg->pin_path)
        return nullptr;
    auto *w = static_cast<quorvane_worker *>(std::calloc(1, sizeof(quorvane_worker)));
    if (!w) return nullptr;
    pthread_mutex_init(&w->mu, nullptr);
    pthread_mutex_init(&w->store_mu, nullptr);
    // Set to -1 so that freeing a worker that never took the lock does not close descriptor 0.
    w->account_lock = -1;
    // without it the run keeps to short naps, as it always can
    w->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    w->server_host = dup_or_null(cfg->server_host);
    w->server_port = dup_or_null(cfg->server_port);
    w->username = dup_or_null(cfg->username);
    w->password = dup_or_null(cfg->password);
    w->keystore_path = dup_or_null(cfg->keystore_path);
    w->pin_path = dup_or_null(cfg->pin_path);
    w->msgstore_dir = dup_or_null(cfg->msgstore_dir);
    w->emoji_dir = dup_or_null(cfg->emoji_dir);
    w->sticker_dir = dup_or_null(cfg->sticker_dir);
    // Every required copy must exist, and each optional one either was not given or was copied. A
    // failed strdup of an optional directory therefore also fails start.
    bool ok = w->server_host && w->server_port && w->username && w->password && w->keystore_path && w->pin_path &&
              (!cfg->msgstore_dir || w->msgstore_dir) && (!cfg->emoji_dir || w->emoji_dir) &&
              (!cfg->sticker_dir || w->sticker_dir);

    w->register_ = cfg->register_ ? 1 : 0;
    w->presence_public = !cfg->presence_private;
    w->hide_notif = !cfg->notif_show;
    w->backoff_initial_ms = cfg->backoff_initial_ms > 0 ? cfg->backoff_initial_ms : 1000;
    w->backoff_max_ms = cfg->backoff_max_ms > 0 ? cfg->backoff_max_ms : 60000;
#ifdef QV_ENGINE_TEST_HOOKS
    if (const int b = qv_worker_backoff_ms.load()) w->backoff_initial_ms = w->backoff_max_ms = b;
#endif
    w->approval_poll_ms = cfg->approval_poll_ms > 0 ? cfg->approval_poll_ms : 5000;
    w->hold_sync_ms = cfg->hold_sync_ms > 0 ? cfg->hold_sync_ms : 60000;
    // Zero or below is stored as 0, which means attempts are unlimited.
    w->max_attempts = cfg->max_attempts > 0 ? cfg->max_attempts : 0;
    w->no_initial_sync = cfg->no_initial_sync;
    w->relink_reconnects = cfg->relink_reconnects;
    w->session_option = cfg->session_option;
    w->answer_timeout_ms = cfg->answer_timeout_ms > 0 ? static_cast<uint32_t>(cfg->answer_timeout_ms) : 0;
    w->link_timeout_ms = cfg->link_timeout_ms > 0 ? static_cast<uint32_t>(cfg->link_timeout_ms) : 0;
    // 134217728 is 128 MiB, the default cache size.
    w->blob_cache_limit = cfg->blob_cache_limit ? cfg->blob_cache_limit : 134217728u;
    // With "a/store", the avatars go to "a/instavatars" and the blobs to "a/store-blobs". A failed
    // mkdir, for example because the directory exists, is ignored here.
    if (ok && w->msgstore_dir) {
        w->instavatar_dir = instavatar_dir_of(w->msgstore_dir);
        if (w->instavatar_dir) (void)mkdir(w->instavatar_dir, 0700);
        w->blob_dir = path_printf("%s-blobs", w->msgstore_dir);
        ok = w->instavatar_dir && w->blob_dir;
    }
    w->preauth_mode = cfg->preauth_mode;
    if (ok && cfg->email_code) {
        // The code must be exactly QV_CS_CODE_LEN digits. It also forces sign-up mode.
        ok = all_digits(cfg->email_code, QV_CS_CODE_LEN) && (w->email_code = strdup(cfg->email_code)) != nullptr;
        w->register_ = 1;
    }
    if (ok && cfg->reset_code) {
        ok = quorvane_reset_code_decode(cfg->reset_code, w->reset_code) == 0;
        w->reset_mode = 1;
        w->register_ = 1;
    }
    // Checked last, so a recovery key overrides sign-up. If an e-mail code or reset code and a
    // recovery key are all given, the worker ends with register_ 0 and recovery_mode 1.
    if (ok && cfg->recovery_key) {
        ok = quorvane_rk_decode(cfg->recovery_key, w->recovery_key) == 0;
        w->recovery_mode = 1;
        w->register_ = 0;
    }
    // "keys" gives "keys.bk".
    if (ok) w->bk_path = path_printf("%s.bk", w->keystore_path);
    ok = ok && w->bk_path;
    if (ok) worker_bk_load(w);
    w->status.code = QV_WS_CONNECTING;
    // If the thread cannot be created, thread_started stays 0 and everything is released through
    // worker_free_fields.
    if (ok && pthread_create(&w->thread, nullptr, worker_thread, w) == 0) {
        w->thread_started = 1;
        return w;
    }
    worker_free_fields(w);
    return nullptr;
}

// The stop flag is set under the mutex and the thread is woken before the join, so a thread
// napping on the eventfd notices it at once. w is gone when this returns.
void quorvane_worker_stop(quorvane_worker *w) {
    if (!w) return;
    pthread_mutex_lock(&w->mu);
    w->stop = 1;
    pthread_mutex_unlock(&w->mu);
    worker_wake(w);
    if (w->thread_started) pthread_join(w->thread, nullptr);
    worker_free_fields(w);
}

// For a null worker, out is still filled with a failed status and text, and -1 is returned.
int quorvane_worker_get(quorvane_worker *w, quorvane_worker_status *out) {
    if (!w) {
        if (out) {
            std::memset(out, 0, sizeof *out);
            out->code = QV_WS_FAILED;
            std::snprintf(out->text, sizeof out->text, "No worker.");
        }
        return -1;
    }
    if (!out) return -1;
    locked l(w);
    *out = w->status;
    // Terminates the copy even if the stored text was not terminated.
    out->text[sizeof out->text - 1] = 0;
    return 0;
}

uint32_t quorvane_worker_emoji_version(quorvane_worker *w) {
    if (!w) return 0;
    locked l(w);
    return w->emoji_epoch;
}

uint32_t quorvane_worker_sticker_version(quorvane_worker *w) {
    if (!w) return 0;
    locked l(w);
    return w->sticker_epoch;
}

// Copies the key only while a changed key is pending. Otherwise it returns 0 and leaves out
// untouched.
int quorvane_worker_server_key(quorvane_worker *w, uint8_t out[32]) {
    if (!w || !out) return 0;
    locked l(w);
    if (!w->server_key_pending) return 0;
    std::memcpy(out, w->server_key, 32);
    return 1;
}

// Only sets the accepted flag. The pending flag is left for others to clear.
int quorvane_worker_accept_server_key(quorvane_worker *w) {
    if (!w) return -1;
    locked l(w);
    if (!w->server_key_pending) return -1;
    w->server_key_accepted = 1;
    return 0;
}

namespace {

// Both key-file answers are taken only while the thread waits for one.
bool keyfile_asks(const quorvane_worker *w) {
    // Both the decision status and the need for the previous password must hold, otherwise either
    // answer is refused.
    return w->status.code == QV_WS_KEYFILE_DECISION && w->keyfile_needs_previous;
}

}  // namespace

// The text must be 1 to 1024 bytes. The copy is made before the old password is wiped, so a failed
// strdup keeps the earlier answer. Decision 1 means an old password was given; relink sets 2.
int quorvane_worker_keyfile_old_password(quorvane_worker *w, const char *text) {
    if (!w || !text || !text[0] || std::strlen(text) > 1024) return -1;
    locked l(w);
    if (!keyfile_asks(w)) return -1;
    char *copy = strdup(text);
    if (!copy) return -1;
    worker_wipe_free(&w->keyfile_prev_password);
    w->keyfile_prev_password = copy;
    w->keyfile_decision = 1;
    return 0;
}

int quorvane_worker_keyfile_relink(quorvane_worker *w) {
    if (!w) return -1;
    locked l(w);
    if (!keyfile_asks(w)) return -1;
    w->keyfile_decision = 2;
    return 0;
}

// wake_fd is negative when eventfd failed at start. In that case there is nothing to signal.
void worker_wake(quorvane_worker *w) {
    if (w->wake_fd < 0) return;
    const uint64_t one = 1;
    // a failed write leaves the wait to end at its time-out
    if (write(w->wake_fd, &one, sizeof one) < 0) return;
}

// The flag is set under the mutex, but the eventfd is written after the mutex is released.
void quorvane_worker_kick(quorvane_worker *w) {
    if (!w) return;
    {
        locked l(w);
        w->wake = 1;
    }
    worker_wake(w);
}

void quorvane_worker_set_online(quorvane_worker *w, int online) {
    if (!w) return;
    {
        locked l(w);
        // The wake flag is raised only on a move from offline to online. The eventfd is written on
        // every call.
        if (w->offline && online) w->wake = 1;
        w->offline = !online;
    }
    worker_wake(w);
}

int quorvane_worker_offline(quorvane_worker *w) {
    if (!w) return 0;
    locked l(w);
    return w->offline;
}

int quorvane_worker_join_pending(quorvane_worker *w, const uint8_t conv_id[16]) {
    if (!w || !conv_id) return 0;
    locked l(w);
    // Slots with a zero count are skipped, so a free slot that still holds an old id is never
    // matched.
    for (const qv_join_count &j : w->join_counts)
        if (j.count && std::memcmp(j.conv_id, conv_id, 16) == 0) return j.count;
    return 0;
}

int quorvane_worker_preauth_result(quorvane_worker *w, uint8_t out[56]) {
    if (!w || !out) return -1;
    locked l(w);
    if (!w->preauth_present) return -1;
    // Copies QV_W_PREAUTH_LEN bytes. out stays untouched until a result is present.
    std::memcpy(out, w->preauth, QV_W_PREAUTH_LEN);
    return 0;
}
