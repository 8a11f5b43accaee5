// The worker's recovery-key escrow exchange and history-backup machine: what
// the worker keeps of them, and the steps its thread runs. Every field is read
// and written under the worker's mutex. The key buffers are wiped when the
// worker is freed and after each use.
#pragma once

#include "client_account.h"

#include <pthread.h>

#include <cstddef>
#include <cstdint>

struct quorvane_worker;
struct quorvane_cs;

constexpr size_t   QV_BK_FILE_LEN        = 11;        // version, direct messages, last backup (BE ms), key unsaved
constexpr uint8_t  QV_BK_VERSION         = 1;
constexpr uint64_t QV_BK_RETRY_MS        = 600000;    // a failed step is tried again this much later
constexpr uint64_t QV_BK_FIRST_DELAY_MS  = 600000;    // a fresh device's first backup waits this long
constexpr uint64_t QV_BK_EVERY_MS        = 86399999;  // a backup is due once more than this passed
constexpr uint64_t QV_BK_BACKGROUND_MS   = 21599999;  // the background call asks for one past this
constexpr uint64_t QV_BK_EXPORT_MAX      = 0x3FFFFA8; // an export of this many bytes or more is refused
constexpr uint64_t QV_BK_RESTORE_PLAIN_MAX = 67108864;  // a slot larger than this sealed plain size is not fetched
constexpr size_t   QV_BK_PENDING_LEN     = 32 + 48;   // the pending key sealed to this device's own key
constexpr size_t   QV_BK_PATH_MAX        = 600;       // "%s.tmp" names past this are refused
constexpr uint64_t QV_BK_SAVE_RETRY_MS   = 1000;      // a ".bk" file the thread could not write is tried again this much later

enum qv_bk_phase : int {
    QV_BK_IDLE = 0, QV_BK_ESCROW_SENT = 1, QV_BK_DELETE_SENT = 2, QV_BK_UPLOADING = 3, QV_BK_REGISTER_SENT = 4,
    QV_BK_LISTING = 5, QV_BK_RESTORING = 6,
};

struct qv_bk_slot {
    uint8_t id[16];      // the blob the server named the backup by
    uint64_t time_ms;
    uint64_t sealed_size;
    uint8_t header[21];
};

// What a restore did, as the screens are shown it.
struct qv_bk_counts {
    int finished, imported, failed, other_identity;
};

struct qv_bk {
    // the ".bk" file
    int include_dms;
    uint64_t last_backup_ms;
    int key_unsaved;
    // A new key made here is on its way into the key store: every record
    // written meanwhile (a screen's among them) says unsaved, since the
    // worker lets mu go on that way and key_unsaved is raised only at its end.
    int unsaved_coming;
    // Its writes: snapshots numbered under mu (file_seq) and written under
    // file_mu alone, so the thread writes with mu let go; a snapshot older
    // than the last one written (file_written, under file_mu) is left out.
    // One the thread could not write is written again later (file_dirty).
    pthread_mutex_t file_mu;
    int file_mu_ready;
    uint64_t file_seq, file_written;
    int file_dirty;
    uint64_t file_retry_ms;
    // the escrow as this worker knows it
    int escrow_known, escrow_present, key_opens;
    uint8_t escrow[QV_ESCROW_RECORD_LEN];
    int asked_devices;           // the account's other devices were asked for the key in this run
    int entered_pending, entered_result;
    uint8_t entered[32];
    int rotate;
    // A new key sent in an escrow and not yet acknowledged. It is kept on disk
    // (".rkp", sealed to this device's own key) from before its frame goes
    // out until it is adopted or refused: a connection or a process lost
    // between the server's storing the escrow and its answer must not lose
    // the only key that opens it. A key made here that replaced another
    // stays pending until the backups sealed under the old one are deleted:
    // a pending key the key store already holds says they may not be yet.
    int pending_held;
    uint8_t pending[32];
    char *pending_path;
    int keystore_stale;          // the key store could not be rewritten with the adopted key
    // the machine
    int phase;
    int channel_busy;
    int backup_now, delete_first;
    uint64_t next_attempt_ms, first_due_ms;
    int last_result;
    uint8_t *up;                 // the sealed backup being uploaded
    size_t up_len;
    uint8_t header[21];
    qv_bk_slot slots[QV_BACKUP_SLOTS];
    size_t slot_count, restore_index;
    uint64_t newest_ms;
    int restore_req, restore_mode;
    qv_bk_counts counts;         // as the restore goes
    qv_bk_counts shown;          // what the getter shows: copied once the store's files it rests on are written
    uint8_t *dl;                 // a slot being downloaded
    size_t dl_len;
};

// Lifecycle (worker.cpp): the ".bk" file read at start (a missing one leaves
// all zero; a damaged one keeps what its bytes tell, with the key counted as
// not saved, and is written anew); buffers wiped and freed at stop.
void worker_bk_load(quorvane_worker *w);
void worker_bk_free(quorvane_worker *w);
// The thread, once the keys are loaded: a pending key left on disk by an
// earlier run is taken back.
void worker_bk_keys_ready(quorvane_worker *w);
// A new account's generated key is not yet saved by the user (mu free).
void worker_bk_new_key_unsaved(quorvane_worker *w);
// A recovery-key reset: the key that reset the password is tried on the escrow
// as if the user had entered it (mu free).
void worker_bk_enter_key(quorvane_worker *w, const uint8_t key[32]);
// A connection became ready (mu held): the machine starts over and the escrow is asked for.
void worker_bk_on_ready(quorvane_worker *w, quorvane_cs *cs);
// One pass of the connected loop (mu held).
void worker_bk_step(quorvane_worker *w, quorvane_cs *cs, uint64_t wall_now);
int  worker_bk_save(quorvane_worker *w);  // mu held, let go for the write: the ".bk" file written whole; 0 or -1
// A caller's change to the ".bk" fields: the record as it will be is written
// first (mu held throughout), and the caller makes the change only on 0, so
// a write that failed changes nothing.
[[nodiscard]] int worker_bk_save_as(quorvane_worker *w, int include_dms, int key_unsaved);
// The file written whole or not at all: "%s.tmp" (refused past 600 bytes of
// name), mode 0600, synced, renamed over the path, the directory synced; -1
// also when only that last sync failed (the file is then in place).
[[nodiscard]] int worker_write_file(const char *path, const uint8_t *data, size_t len);

#ifdef QV_ENGINE_TEST_HOOKS
// Called on the worker's thread at each step of a new key's way from its
// pending copy to the server's escrow, the key store and the deletion of the
// backups under the key it replaced: a test kills the process there.
extern void (*qv_bk_probe)(const char *step);
#endif
