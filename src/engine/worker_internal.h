// The worker's record and the functions its thread, its connected run and its
// command queue share. Every field that both the thread and a caller touch is
// read and written only under `mu`; fields marked "thread only" are never read
// by a public function.
#pragma once

#include "client_account.h"
#include "client_authed.h"
#include "client_community.h"
#include "client_deliver.h"
#include "client_session.h"
#include "client_scroll.h"
#include "client_store.h"
#include "engine_answer.h"
#include "quorvane_msg.h"
#include "worker.h"
#include "worker_backup.h"
#include "worker_cmd.h"

#include <pthread.h>

#include <atomic>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

struct quorvane_emoji_cache;
struct quorvane_deep;

constexpr size_t   QV_WCMD_QUEUE_MAX      = 256;
constexpr size_t   QV_WSEND_RING          = 128;
constexpr size_t   QV_WNOTE_RING          = 64;
constexpr size_t   QV_W_PREAUTH_LEN       = 56;
constexpr size_t   QV_W_PATH_MAX          = 600;    // aside names ("%s.pre-reset") are skipped past this
constexpr uint64_t QV_W_NAP_SLICE_MS      = 20;
constexpr uint64_t QV_W_SIGNIN_PUMP_US    = 500;
constexpr uint64_t QV_W_LOOP_SLEEP_MIN_US = 2000;
constexpr uint64_t QV_W_LOOP_SLEEP_MAX_US = 50000;
constexpr uint64_t QV_W_LOOP_WAIT_MAX_US  = 500000;  // idle, woken by the socket and by commands
constexpr uint64_t QV_W_STABLE_MS         = 29999;  // a connection that lasted longer resets the back-off
constexpr uint64_t QV_W_BATCH_MS          = 250;    // received messages held for one store write at most this long
constexpr size_t   QV_W_PROFILE_ANSWERED  = 128;
constexpr size_t   QV_W_AGAIN_MAX         = 256;   // own messages sent again per run: more wait for the next run
constexpr uint64_t QV_W_AGAIN_WITHIN_MS   = 24ull * 3600 * 1000;  // one older is failed, not sent again
constexpr int      QV_W_HEAL_TRIES        = 20;     // group-name healing tries per worker
constexpr size_t   QV_W_GRANTS            = 64;
constexpr size_t   QV_W_KEY_ASKED         = 64;
constexpr uint8_t  QV_W_KEY_REASKS        = 3;      // asks per connection for a held key's conversation whose texts did not open
constexpr size_t   QV_W_JOIN_COUNTS       = 64;
constexpr size_t   QV_W_INST_AVATARS      = 32;     // instance avatars waiting to be fetched
constexpr size_t   QV_W_MOD_SCOPE_MAX     = 32;     // channel ids in one moderation scope

// One queued command; owned by the queue once enqueued.
struct quorvane_wcmd {
    quorvane_wcmd *next;
    int32_t kind;                // a qv_wcmd_kind; any other value is skipped
    uint8_t conv[16];
    char name[33];
    uint8_t key[32];             // wiped when freed
    uint8_t id[16];
    quorvane_member *members;    // freed with the record
    uint64_t member_count;
    char *text;                  // wiped and freed with the record
    char *text2;                 // second secret (new password); wiped and freed
    uint8_t small;
    uint8_t flag;
    uint64_t value;
    uint32_t value32;
    uint8_t opt_id[16];
    int32_t has_opt_id;
    uint8_t ref[64];
    uint8_t (*list)[16];         // freed with the record
    uint64_t list_count;
};
static_assert(sizeof(quorvane_wcmd) == 264);

struct qv_wsend_result {
    uint8_t conv_id[16];
    uint64_t counter;
    uint8_t ok;
};
static_assert(sizeof(qv_wsend_result) == 32);

struct qv_join_count {
    uint8_t conv_id[16];
    uint16_t count;  // saturates at 65535
};

// What an e-mail request asks the server, with its texts A and B.
enum qv_email_kind : int32_t {
    QV_EMAIL_REQ_NONE,          // none waits: what a zeroed request holds
    QV_EMAIL_REQ_SET,           // A the address, B the password
    QV_EMAIL_REQ_VERIFY,        // A the mailed code
    QV_EMAIL_REQ_REMOVE,        // A the password
    QV_EMAIL_REQ_CANCEL_RESET,  // a reset by e-mail that waits
};

// An e-mail request and its texts, wiped and freed.
struct qv_email_request {
    qv_email_kind kind = QV_EMAIL_REQ_NONE;
    char *a, *b;
    uint64_t seq = 0;      // the request's number, new with each the user makes
    uint64_t made_ms = 0;  // when the user asked: one too old is not sent, nor sent again
    int resent = 0;        // sent again after a connection ended without its answer
    // its login value is made between passes
    bool carries_password() const { return kind == QV_EMAIL_REQ_SET || kind == QV_EMAIL_REQ_REMOVE; }
    const char *password() const { return kind == QV_EMAIL_REQ_SET ? b : a; }
};
void worker_email_request_drop(qv_email_request *r);
// Under mu: the request of KIND with the copies A and B (owned from here on),
// made at MADE, replaces the one before; the loop sends it.
void worker_email_request_place(quorvane_worker *w, qv_email_kind kind, char *a, char *b, uint64_t made);

// The login values of a password request, made between passes with mu let
// go (each costs a scrypt), kept for the request they were made for until it
// is sent or dropped, then wiped.
struct qv_auth_made {
    const quorvane_wcmd *cmd;  // the queued command they are for, or null
    uint64_t email_seq;        // else the e-mail request's number
    int state;                 // 0 none, 1 made, -1 could not be made (empty password, no user)
    uint8_t auth[32], auth2[32];
    uint8_t escrow[QV_ESCROW_RECORD_LEN];  // a password change's new escrow
    bool made_for(const qv_email_request &q) const { return state && email_seq == q.seq; }  // made or failed
};
void worker_auth_wipe(qv_auth_made *a);

// The server's answers the run copies for the screens are qv_answer slots
// (engine_answer.h), read or taken under mu; the session's answer types
// serve where the screens read the answer as the session took it.
struct qv_join_reqs_copy {  // the join requests of the channel the screens look at
    size_t count;
    quorvane_member peers[QV_CS_JOIN_REQS];
    uint8_t rejoin[QV_CS_JOIN_REQS];
};

// The one blob transfer the worker runs at a time. Uploads carry their
// sealed bytes; downloads the buffer the sealed blob arrives in.
enum qv_xfer_kind : int32_t {
    QV_XFER_FILE = 1, QV_XFER_DOWNLOAD_FILE = 2, QV_XFER_DOWNLOAD_MEM = 3, QV_XFER_AVATAR = 4,
    QV_XFER_GROUP_AVATAR = 5, QV_XFER_VOICE = 6, QV_XFER_LINK = 7,
};
constexpr size_t QV_XFER_DEST_MAX = 512;  // a destination path must fit with its NUL
constexpr size_t QV_XFER_JOURNAL_MAX = 4096;

struct qv_xfer {
    int32_t kind;
    int32_t active, started, done, ok;
    // the end was reported to a caller of quorvane_worker_xfer_status: only
    // then may a waiting file take the slot, or the caller would read the
    // end of that file's upload as the end of what it asked for
    int32_t done_seen;
    uint8_t conv[16];
    uint8_t upload_id[16];
    int upload_id_known;
    uint8_t *sealed;             // uploads
    size_t sealed_len;
    uint8_t *dl_buf;             // downloads: the sealed size of the blob; wiped when freed
    size_t dl_len;
    quorvane_file_meta meta;     // the descriptor; holds the blob key: wiped
    uint64_t plain_size;
    int poster_pending;
    uint8_t *poster;
    size_t poster_len;
    char dest[QV_XFER_DEST_MAX];
    int dest_keep;               // a file that takes dest's name meanwhile is kept: the download fails
    uint8_t *mem;                // a finished download to memory, until taken or the next arming; wiped
    size_t mem_len;
    uint32_t voice_ms, voice_rate;
    uint8_t peak_count;
    uint8_t peaks[QV_MSG_VOICE_PEAKS_MAX];
    quorvane_link_meta link;
    int link_needs_image;
    int local;                   // a download the worker's thread tries from the blob cache first: the run leaves the slot alone
    // A file upload kept in the store's outbox until its message went, so
    // that a restart resumes it under its resume id and a failure offers it
    // again. Its bytes are written by the worker's thread before it starts.
    int outbox, spool_pending;
    uint8_t outbox_key[16];
};

// The direct-message relink: a peer's device without a device session with
// us gets its bundle asked for, one peer at a time, paced after failures.
struct qv_relink {
    int in_flight;
    uint8_t conv[16], peer[16], device[32];
    uint64_t next_scan_ms, next_allowed_ms;
    uint32_t retries;
    int restart;                 // the connected run ends so that the next one starts clean
};

// Our own other devices paired into direct messages: the account's bundle
// says which devices it has; each two-member conversation is synced to it.
struct qv_self_scan {
    int armed;
    uint64_t next_scan_ms, next_request_ms, next_sync_ms;
    uint8_t last_device[32];
    uint64_t last_device_retry_ms;
    uint64_t bundle_ms;          // when our own bundle came (engine clock)
    size_t device_count;
    uint8_t devices[QV_PREKEY_DEVICES][32];
    uint8_t needs_pairing[QV_PREKEY_DEVICES];
};

// A message a purge took off the server that this device holds: the other
// devices that hold it learn of the purge as its deletion.
struct qv_purge_target {
    uint8_t conv[16], author[16];
    uint64_t counter;
};
constexpr size_t QV_W_PURGE_MAX = QV_MS_ARCH_MAX + 4 * QV_MS_MSG_CAP_DEFAULT;  // deletions waiting at most, over all purges

struct worker_session_due;

struct quorvane_worker {
    pthread_t thread;
    int thread_started;
    pthread_mutex_t mu;
    // The message store, the session and the deep search (fed by the pump)
    // change on this thread alone. It touches them holding mu or store_mu;
    // any other thread holds both. So a pump that writes and fsyncs what came
    // in holds store_mu only, and the screens' getters, which take mu alone,
    // never wait for the disk.
    pthread_mutex_t store_mu;

    /* ---- control (under mu) ---- */
    int stop, wake, offline;
    int wake_fd;        // an eventfd the idle connected run waits on beside its socket; -1 none
    worker_session_due *session_due;  // the newest open conversation and drafts the screens gave to keep; none
    int thread_ended;   // the thread returned: commands are no longer taken
    uint64_t ever_connected;
    int attempts;
    uint64_t connected_at_ms;

    /* ---- status block (under mu) ---- */
    quorvane_worker_status status;

    /* ---- configuration copies ---- */
    char *server_host, *server_port, *username, *password, *keystore_path, *pin_path;
    char *msgstore_dir, *emoji_dir, *sticker_dir;
    int account_lock;  // "<msgstore_dir>.lock" held (flock) for the worker's life; -1 none
    char *bk_path;           // keystore_path + ".bk"
    char *blob_dir;          // msgstore_dir + "-blobs"
    char *instavatar_dir;    // "instavatars" beside msgstore_dir
    int backoff_initial_ms, backoff_max_ms, approval_poll_ms, max_attempts, hold_sync_ms;
    uint64_t blob_cache_limit;
    int no_initial_sync, relink_reconnects, session_option;
    uint32_t answer_timeout_ms, link_timeout_ms;  // 0: the session's defaults
    int presence_public, hide_notif;

    /* ---- sign-in preparation (thread only unless noted) ---- */
    int register_;
    int reset_mode;
    uint8_t reset_code[10];
    int recovery_mode;
    uint8_t recovery_key[32];
    char *email_code;
    int preauth_mode;
    uint8_t preauth[QV_W_PREAUTH_LEN];  // under mu
    int preauth_present;                // under mu
    quorvane_device_keys keys;
    int keys_loaded, keys_new, persist_reseal, key_save_failed;
    // Under mu: the worker thread is done writing keys, so the screens' getters
    // may read them. The thread fills them without mu (a key store opens
    // through seconds of password hashing) and only then shows them.
    int keys_shown;
    int join_state;      // 0 none, 1 existing key store, 2 rebuilt from the escrow seed
    int needs_escrow, adding_device;
    int keyfile_needs_previous;   // under mu
    int keyfile_decision;         // under mu: 0 none, 1 previous password, 2 relink
    char *keyfile_prev_password;  // under mu; wiped
    int password_reset_done;
    int revoke_previous_pending;     // a replaced device is owed a revocation until the server answers it
    uint8_t revoke_previous[2][32];  // its keys, also kept in "<keystore>.revoke" across runs
    char last_detail[QV_WORKER_TEXT_LEN];
    uint8_t fail_reason;          // the last session's, read as a signed byte
    uint8_t server_key[32];       // under mu
    uint8_t server_tls_key[32];   // under mu: the certificate key seen with it, pinned beside it
    int server_tls_known;         // under mu
    int server_key_pending, server_key_accepted;  // under mu
    quorvane_cs_hints hints;      // thread only: outlives each session
    uint8_t pw_auth[32];          // thread only: the password's sign-in value, made once per password; wiped
    int pw_auth_ready;            // thread only

    /* ---- stores (pointers published under mu) ---- */
    quorvane_msgstore *ms;
    // Stores put in ms (worker_put_store): a store opened in place of
    // another may get its address, never its number.
    uint64_t store_opens;
    quorvane_emoji_cache *emoji, *sticker;
    uint32_t emoji_epoch, sticker_epoch;  // the caches' versions as of the last pass: the pump changes the caches

    /* ---- connected run (under mu) ---- */
    qv_wsend_result send_ring[QV_WSEND_RING];
    size_t send_head, send_count;
    size_t send_shown;  // of those, the oldest the screens may take: the marks they report are on disk
    quorvane_notification note_ring[QV_WNOTE_RING];
    size_t note_head, note_count;
    void (*hook)(void *);
    void *hook_user;
    quorvane_email_info email_info;
    int email_info_present;
    qv_answer<uint8_t> email_ack;
    // The user's e-mail request waiting to go out, and the one out whose
    // answer has not come: a run that ends before the answer gives it back
    // to be sent by the next (a connection found dead only after the send
    // takes the request with it). One is out at a time.
    qv_email_request email_req, email_out;
    qv_email_kind email_held_kind;  // a resent request's "nothing to do", held until the e-mail information tells whether the first went through
    uint64_t email_seq;                // the last request's number
    qv_auth_made cmd_auth, email_auth;  // for the first password command queued, and for email_req
    uint8_t typing_conv[16];
    uint64_t typing_counter;
    size_t presence_count;
    uint8_t presence_ids[QV_PRESENCE_MAX][16];
    uint8_t presence_online[QV_PRESENCE_MAX];
    uint64_t presence_seen[QV_PRESENCE_MAX];
    uint32_t roles_epoch, joins_epoch, read_marks_epoch, self_profile_epoch;
    // Display names a conversation's member list lacks, as the other
    // conversations give them, kept while the store's stamp stands: each
    // frame asks for every bubble and member row shown, and an answer walks
    // every conversation.
    struct {
        uint8_t user[16];
        uint64_t stamp;  // 0: empty
        char name[QV_MS_NAME_MAX + 1];
    } known_names[16];
    size_t known_next;
    uint32_t runs_epoch;  // moves as each connected run sets the own id
    uint64_t last_sync;
    int first_sync_pending;
    qv_answer<uint8_t> account_delete, pwchange;
    char *pending_new_password;    // wiped
    char *adopt_password;          // wiped; replaces `password` when the run ends
    qv_answer<uint8_t> revoke;
    int revoking; uint8_t revoking_key[32];
    int backfill_running; uint8_t backfill_conv[16];
    uint64_t backfill_count, backfill_cursor, backfill_revision, backfill_done_count;
    uint8_t backfill_flag;
    int backfill_complete;         // the last finished backfill reached the start of its conversation's history
    quorvane_histwin_bf histwin_bf;
    quorvane_deep *deep;           // created on first use; wiped when freed
    int deep_page_inflight; uint32_t deep_generation; uint64_t search_revision; int deep_cancel;
    int deep_filled;  // the search's conversations were chosen: its command was applied
    uint32_t deep_page_generation;  // the generation the page in flight was asked for
    qv_join_count join_counts[QV_W_JOIN_COUNTS];
    /* channels, instances and administration: copies of the session's answers */
    qv_answer<qv_list<quorvane_channel_dir_entry, QV_CS_CHANNEL_DIR>> dir;
    quorvane_instdir_entry *instances;  // QV_CS_INSTANCES entries, allocated once
    size_t instance_count; uint32_t instances_revision, instances_epoch_seen;
    qv_answer<cs_inst_result> inst_result;
    qv_answer<qv_list<quorvane_invite, QV_CS_INVITES>> invites;
    qv_answer<cs_inst_members> members;
    int joinview_open; uint8_t joinview_conv[16];
    qv_answer<qv_join_reqs_copy> joinview;
    qv_answer<cs_retention> retention;
    qv_answer<cs_auto_roles> auto_roles;
    uint8_t admin_status;
    qv_answer<qv_list<quorvane_admin_entry, QV_CS_ADMIN_ENTRIES>> admin;
    /* instances (worker_inst.cpp): avatar fetches, auto-join, the join-list scan */
    struct { uint8_t id[16]; uint8_t digest[QV_INSTDIR_AVATAR_LEN]; } inst_av[QV_W_INST_AVATARS];
    size_t inst_av_count; int inst_av_inflight; uint64_t inst_av_sent_ms; uint32_t avatar_revision;
    int autojoin_pending; uint8_t autojoin_inst[16];
    uint8_t autojoin_ids[QV_INSTDIR_CONVS_MAX][16]; size_t autojoin_count;
    int joinscan_ran, joinscan_active, joinscan_waiting; size_t joinscan_index; uint8_t joinscan_conv[16];
    uint64_t joinscan_sent_ms; uint32_t joinscan_epoch;
    uint8_t members_inst[16];      // the instance whose members were asked for last
    int for_dm;                    // the next prekey reply is for a direct message
    qv_answer<quorvane_prekey_reply> pub_prekeys;  // the public prekey slot, read by quorvane_worker_take_prekeys
    quorvane_prekey_reply own_bundle;   // our account's own devices, as the server last listed them
    int own_bundle_known;
    int own_bundle_requested;           // the sign-in's or the self scan's own request: its answer is not for the screens
    uint64_t own_wait_since_ms;         // when a command sealing to our own member began to wait for that list on this connection; 0: none did
    // Our own bundle as a screen asked for it (the devices screen): apart
    // from the public slot, so that taking it never takes the answer a
    // look-up for another user is waiting for.
    qv_answer<quorvane_prekey_reply> own_slot;
    int push_registered;
    int presence_dirty;                 // the presence flag changed while signed in: the next pass sends it

    /* ---- maintenance scans (under mu) ---- */
    qv_relink relink;
    qv_self_scan self;
    int heal_tries, heal_done;
    // own messages still "sending" when this run began: an earlier run (or
    // process) sent them and never took their answer; listed once a run,
    // sent again as the pending ring has room
    quorvane_ms_msg_ref again[QV_W_AGAIN_MAX];
    size_t again_count, again_next;
    int again_listed;

    // conversations that got our profile on this connection (under mu: the
    // screens' send_profile adds to it, the run's profile answers too)
    uint8_t answered[QV_W_PROFILE_ANSWERED][16]; size_t answered_count;

    /* ---- remembered sets and timers (thread only) ---- */
    struct { uint8_t conv[16]; uint8_t dev[32]; uint64_t at_ms; } grants[QV_W_GRANTS]; size_t grant_count;
    uint8_t key_asked[QV_W_KEY_ASKED][16]; uint8_t key_asks[QV_W_KEY_ASKED]; size_t key_asked_count;
    uint64_t next_history_ms, next_key_sweep_ms, next_retention_ms, next_joinscan_ms, next_hold_sync_ms;
    int prekeys_published, history_requested, asides_discarded;
    int asides_made;               // this worker moved the store aside for keys of a new identity
    int instances_requested;       // once per run
    uint64_t activity_seen;        // the session's activity count at the last pass
    int batch_open;                // thread only: received messages are held for one store write
    uint64_t batch_since_ms;
    int store_note;                // the store could not be opened as asked: say so on connecting

    /* ---- the transfer slot (under mu) ---- */
    qv_xfer xfer;
    // the store's outbox as last read or written, for the screens' getters
    quorvane_ms_outgoing outbox[QV_MS_OUTBOX_MAX];
    size_t outbox_count;
    int outbox_loaded;
    uint32_t outbox_epoch;         // moves with every change a screen shows

    /* ---- recovery-key escrow and backups (under mu) ---- */
    qv_bk bk;

    /* ---- command queue (under mu) ---- */
    quorvane_wcmd *cmd_head, *cmd_tail;
    size_t cmd_count;

    /* ---- command application ---- */
    uint64_t pub_prekeys_ms;      // when the public prekey slot was filled (engine clock)
    int pub_prekeys_for_dm;       // the slot's bundle was asked for a direct message
    uint64_t cmd_failed_sends;    // failed send results a pass added to the ring itself: the run wakes the screens when it moves

    /* ---- a purge's deletions still to send (under mu) ---- */
    qv_purge_target *purge;
    size_t purge_count, purge_cap;
};

// Thread and connected run
void *worker_thread(void *arg);
uint32_t run_one(quorvane_worker *w, int mode);  // the state at which sign-in settled (4-9); 9 without a session
void worker_set_status(quorvane_worker *w, int32_t code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
uint64_t worker_now_ms();   // monotonic, for intervals
void step_hold_sync(quorvane_worker *w, quorvane_cs *cs, uint64_t now);  // mu held; a sync while a cursor is held and none is out
inline constexpr const char *QV_W_NO_STORE_TEXT = "Could not set the old messages aside; running without a message store.";
inline constexpr const char *QV_W_STORE_UNWRITTEN_TEXT = "Could not save messages and keys — check free disk space.";
void worker_set_status_locked(quorvane_worker *w, int32_t code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void worker_free_fields(quorvane_worker *w);  // stop's teardown after the join; also a failed start's
void worker_wipe_free(char **s);  // wipes a secret text, frees it and nulls the pointer
void worker_wake(quorvane_worker *w);  // ends the connected run's idle wait early; any lock state
// The open conversation and the drafts handed over by
// quorvane_worker_save_session_soon, written on the worker's thread (no lock
// held by the caller); a snapshot left at the worker's end is written then.
void worker_session_step(quorvane_worker *w);
void worker_session_flush(quorvane_worker *w);  // at the end: the store still open, no thread running
quorvane_cs_config worker_cs_config(quorvane_worker *w);          // host, port, user, password, pin, hints, option
uint32_t worker_pump_settle(quorvane_worker *w, quorvane_cs *cs);  // pumps every 500 µs until the handshake settles or stop

// The worker's thread lets go of mu for the length of a scope: around
// scrypt and other slow work on data no other thread touches.
struct unlocked {
    quorvane_worker *w;
    explicit unlocked(quorvane_worker *worker) : w(worker) { pthread_mutex_unlock(&w->mu); }
    ~unlocked() { pthread_mutex_lock(&w->mu); }
    unlocked(const unlocked &) = delete;
    unlocked &operator=(const unlocked &) = delete;
};

// Tests count what a screen asks of the worker: each lock taken for a
// caller is one call, tallied for the calling thread.
#ifdef QV_ENGINE_TEST_HOOKS
void worker_test_count_call();
#else
inline void worker_test_count_call() {}
#endif

// The store from a thread other than the worker's: both locks, store_mu
// first, so that waiting out a pump's disk writes holds up no getter. The
// worker's thread never holds both at once.
template <class F> void with_store(quorvane_worker *w, F &&fn) {
    worker_test_count_call();
    pthread_mutex_lock(&w->store_mu);
    pthread_mutex_lock(&w->mu);
    fn(w->ms);
    pthread_mutex_unlock(&w->mu);
    pthread_mutex_unlock(&w->store_mu);
}

// fn's answer on the open store under both locks, or `fail` when there is none.
template <class R, class F> R store_read(quorvane_worker *w, R fail, F &&fn) {
    R r = fail;
    with_store(w, [&](quorvane_msgstore *ms) {
        if (ms) r = fn(ms);
    });
    return r;
}

// Puts ms (null: none) in the worker's place for its store, under the
// mutex; returns the one it replaces, for the caller to close.
inline quorvane_msgstore *worker_put_store(quorvane_worker *w, quorvane_msgstore *ms) {
    pthread_mutex_lock(&w->mu);
    quorvane_msgstore *old = w->ms;
    w->ms = ms;
    if (ms) w->store_opens++;
    pthread_mutex_unlock(&w->mu);
    return old;
}

// The stamp a screen keeps beside what it copied (quorvane_worker_store_stamp);
// store access as the caller holds it. The store's number has the top bits
// to itself, so no count of changes and runs in the bits below can make two
// stores' stamps meet (short of 65535 stores between them), and none is 0;
// within one store the bits below move with each change and each run.
inline uint64_t worker_store_stamp(const quorvane_worker *w, const quorvane_msgstore *ms) {
    constexpr unsigned MOVES_BITS = 48;
    constexpr uint64_t MOVES_MASK = (uint64_t{1} << MOVES_BITS) - 1;
    const uint64_t store = w->store_opens % 0xFFFF + 1;
    return store << MOVES_BITS | ((quorvane_msgstore_change_stamp(ms) + w->runs_epoch) & MOVES_MASK);
}

// fn's answer on the worker's fields under the mutex alone.
template <class F> auto worker_read(quorvane_worker *w, F &&fn) {
    worker_test_count_call();
    pthread_mutex_lock(&w->mu);
    auto r = fn();
    pthread_mutex_unlock(&w->mu);
    return r;
}

// An answer slot's steps from the screens' side, each under the mutex alone:
// a request clears its answer before it is queued; a reader reads or takes it.
template <class T> void answer_clear(quorvane_worker *w, qv_answer<T> &a) {
    worker_test_count_call();
    pthread_mutex_lock(&w->mu);
    a.clear();
    pthread_mutex_unlock(&w->mu);
}
template <class T> int answer_take(quorvane_worker *w, qv_answer<T> &a, T *out) {
    return worker_read(w, [&] { return a.take(out); });
}
template <class T> int answer_ready(quorvane_worker *w, const qv_answer<T> &a) {
    return worker_read(w, [&] { return a.ready; });
}

// Whether id is one of the first n in set (the run's remembered sets).
bool worker_id_listed(const uint8_t (*set)[16], size_t n, const uint8_t id[16]);
// Whether the store holds the conversation's key; store access as the caller holds it.
bool worker_conv_key_held(const quorvane_msgstore *ms, const uint8_t conv[16]);

// The stored members of a conversation with their devices (at most max),
// leaving out skip_a and skip_b; add_user's entry gains the device (add_x,
// add_ed) when it lacks it and has room. Store access as the caller holds it.
size_t worker_members(const quorvane_msgstore *ms, const uint8_t conv[16], quorvane_member *out, size_t max, const uint8_t *skip_a,
                      const uint8_t *skip_b, const uint8_t *add_user, const uint8_t *add_x, const uint8_t *add_ed);

// Maintenance of the connected run; mu held, once per pass while signed in
void worker_maintain(quorvane_worker *w, quorvane_cs *cs, uint64_t now);
// Before the run's commands: the own messages an earlier run left without an
// answer go again, under their own counters, so that each ends sent or
// failed by the server's word; and where a held message came again, the
// read receipt its sender missed goes again.
void worker_settle_sends(quorvane_worker *w, quorvane_cs *cs);
// A prekey bundle the session took: our own devices, the relinked peer's, or the screens'.
void worker_route_prekeys(quorvane_worker *w, quorvane_cs *cs, const quorvane_prekey_reply &reply);
// An administration list the session holds, copied for the readers (mu held).
void worker_take_admin_list(quorvane_worker *w, quorvane_cs *cs);

// Instances (worker_inst.cpp); mu held, on the worker's thread
void inst_on_list(quorvane_worker *w);    // a new instance list: queue changed avatars, find a joined instance's default channels
void inst_on_result(quorvane_worker *w);  // a new instance result: a successful join arms the auto-join
void inst_step(quorvane_worker *w, quorvane_cs *cs, uint64_t now);  // avatar fetches, auto-join requests, the join-list scan
void inst_ask_list(quorvane_cs *cs);  // the instance list asked for again; each answer is copied once

// Transfers
[[nodiscard]] int worker_seal_blob(const uint8_t *data, size_t size, uint8_t **sealed, size_t *sealed_len, quorvane_blob_ref *ref);  // fresh key, id and salt
void xfer_free_buffers(quorvane_worker *w);          // mu held
void xfer_free_all(quorvane_worker *w);              // stop: the buffers and a download held in memory
void xfer_pump(quorvane_worker *w, quorvane_cs *cs); // mu held; one step of the slot
void xfer_on_ready(quorvane_worker *w);              // mu held; a new run resumes an upload that has its id, ends any other
void xfer_local_step(quorvane_worker *w);            // mu held, lets it go: a download served from the blob cache, or left to the run
void xfer_on_thread_end(quorvane_worker *w);         // mu not held; a transfer nothing will advance ends failed
int  xfer_arm_outgoing(quorvane_worker *w, const uint8_t conv[16], const quorvane_file_meta *meta, uint8_t *sealed, size_t len,
                       const uint8_t *upload_id, const uint8_t key[16]);  // mu held; 0 armed (the slot owns sealed), -1 slot taken
void outbox_step(quorvane_worker *w);                // mu held, may let it go: an armed file's bytes and entry written; a waiting one armed
void outbox_on_id(quorvane_worker *w);               // mu held: the armed file's resume id (and poster) into its entry
void outbox_on_end(quorvane_worker *w, int ok);      // mu held: the armed file sent (its entry goes) or failed (kept, offered again)
void xfer_sweep(const quorvane_worker *w);           // start: the temporary file a killed download may have left
// Opens a whole sealed blob with the descriptor and delivers it: kept in
// *mem (kind 3) or written to dest through a temporary file only this call
// could have made, synced and renamed. 0 delivered; -1 it did not open, or
// its length or chunk count does not fit the descriptor (nothing kept,
// nothing of the user's touched); -2 it opened and could not be written.
// A journal file, when given, names a named temporary file while it exists.
// Without REPLACE a file that stands at dest when the download takes its
// name is kept, and the download fails (-2). Takes no lock: the caller owns
// the buffers.
int  xfer_deliver(int32_t kind, const quorvane_file_meta *meta, const char *dest, const uint8_t *sealed, size_t sealed_len,
                  uint8_t **mem, size_t *mem_len, const char *journal = nullptr, bool replace = true);
int  xfer_deliver_file(const quorvane_file_meta *meta, const char *dest, const uint8_t *sealed, size_t sealed_len, const char *journal,
                       bool replace = true);
bool xfer_dest_usable(const char *dest);             // false for a path that ends in '/', "." or "..", or names a directory
void xfer_sweep_journal(const char *journal);        // removes the temporary file the journal names if it is one of ours, then the journal
bool worker_keep_avatar(const char *path, const uint8_t *img, size_t len);  // an instance avatar kept in its cache file
// Steps of writing a download to a file, where a test may stop the process.
enum qv_xfer_step { QV_XFER_STEP_CREATED = 1, QV_XFER_STEP_WRITING, QV_XFER_STEP_SYNCED, QV_XFER_STEP_NAMED, QV_XFER_STEP_REPLACED,
                    QV_XFER_STEP_DIR_SYNCED };

// The send-result ring keeps the newest: a full one drops its oldest entry.
// An entry is shown to the screens only once the pass that made it has
// written its files (send_shown), or a sent mark could be lost after "sent".
void send_ring_push(quorvane_worker *w, const uint8_t conv_id[16], uint64_t counter, uint8_t ok);  // mu held
bool worker_write_behind(quorvane_worker *w);  // the store's queued files written, then settled; false: some stay queued (mu free)

// Command queue
quorvane_wcmd *wcmd_new(qv_wcmd_kind kind, const uint8_t *conv_id);  // zero-filled; null without memory
int  cmd_enqueue_text(quorvane_worker *w, quorvane_wcmd *c, const char *text);  // with a copy of text (when given); -1 as cmd_enqueue
int  cmd_enqueue(quorvane_worker *w, quorvane_wcmd *c);  // -1 frees the record: no store, 256 waiting, or the thread ended
void wcmd_free(quorvane_wcmd *c);
void apply_commands(quorvane_worker *w, quorvane_cs *cs);  // mu held
// One pass's e-mail step (mu held): the answer and information taken, the request waiting sent when it may go.
void worker_step_email(quorvane_worker *w, quorvane_cs *cs, bool live);
bool worker_email_expire(quorvane_worker *w);  // mu held; true when a request too old was dropped
// mu free, between passes: the login values of the first password command
// queued, or of the e-mail request, made with mu let go while they derive.
void worker_derive_step(quorvane_worker *w, const quorvane_cs *cs);
bool worker_cmd_waits_own_list(const quorvane_worker *w);  // mu held: the first command waits for the account's device list
// Our own member's devices: the account's as the server last listed them, and this one (mu held).
void worker_own_devices(const quorvane_worker *w, quorvane_member *own);
void step_deep_search(quorvane_worker *w, quorvane_cs *cs);  // mu held: the next page of a running deep search
// The counter a read receipt names: the newest of others' messages at or
// below position upto (0: all). Store access as the caller holds it.
uint64_t worker_receipt_counter(const quorvane_msgstore *ms, const uint8_t conv_id[16], const uint8_t self[16], uint64_t upto);
void cmd_queue_flush(quorvane_worker *w);                  // stop, after the join: frees every record, wiping its secrets
bool purge_step(quorvane_worker *w, quorvane_cs *cs);      // mu held: sends the deletions there is room for; true while more wait
void purge_free(quorvane_worker *w);

#ifdef QV_ENGINE_TEST_HOOKS
// Ends the pump's batches in place, with store_mu held across the writes:
// how the run did it before, for a benchmark to set beside writes behind.
extern std::atomic<bool> qv_worker_write_in_place;
// Keeps the pump's batch of received messages open, as a stream that never
// pauses would, until cleared.
extern std::atomic<bool> qv_worker_batch_held_open;
// Called by wcmd_free after the record's secrets were wiped and before any of
// its memory goes back: text and text2 with the lengths they had.
extern void (*qv_wcmd_wiped_probe)(const quorvane_wcmd *c, const char *text, size_t text_len, const char *text2, size_t text2_len);
// Called on the worker's thread, mu held, each time it sets its status: the
// moment of a change as the worker made it, however late anyone looks.
extern void (*qv_worker_status_probe)(const quorvane_worker *w, int32_t code, const char *text);
// When nonzero, a worker started since backs off this many milliseconds
// from its first wait on, whatever its configuration says: a test can then
// tell an attempt the user asked for from one of the back-off.
extern std::atomic<int> qv_worker_backoff_ms;
// Called at each step of writing a download to a file; nonzero at
// QV_XFER_STEP_DIR_SYNCED counts as a failed directory sync.
extern int (*qv_xfer_file_probe)(int step);
extern std::atomic<bool> qv_xfer_named_only;  // no unnamed temporary files: the fallback every file system has
// Called on the worker's thread with mu let go, once a waiting file's kept
// bytes were read back and before the file is armed again.
extern void (*qv_outbox_read_probe)(quorvane_worker *w);
// Called on the worker's thread once a new device's keys were sealed and its
// ".pub" written, before the connection goes on: the old device's keys are
// in no file of the store any more but what keeps its revocation pending.
extern void (*qv_worker_pub_written_probe)();
#endif
