// The worker's public functions of account care: the recovery key and its
// escrow, history backups, e-mail, devices, push, prekey requests, password
// change and account deletion. Each takes the worker's mutex, sets a request
// or queues a command, and returns; results come back through the take and
// get functions. A null worker gives -1 (or 0 for takes and flags).
#pragma once

#include <cstddef>
#include <cstdint>

struct quorvane_worker;
struct quorvane_email_info;

struct quorvane_worker_backup {
    int32_t has_recovery_key, escrow_known, key_opens_escrow, escrow_present;
    int32_t key_unsaved;          // only while a key is held
    int32_t entered_result;       // 1 accepted, -1 refused, 0 none
    int32_t include_dms;
    int64_t last_backup_ms;
    int32_t busy;                 // a step runs, a rotation waits or an entered key does
    int32_t last_result;          // 1 done, -1 failed, 0 none
    int32_t restore_finished, restored, failed, other_identity;
    int32_t slot_count;
    int64_t newest_slot_ms;
};
static_assert(sizeof(quorvane_worker_backup) == 80);

// Recovery key and backups
int  quorvane_worker_backup_get(quorvane_worker *w, quorvane_worker_backup *out);  // zeroed first
int  quorvane_worker_backup_now(quorvane_worker *w);
int  quorvane_worker_backup_background(quorvane_worker *w);            // asks for one when the last is over 6 hours old
int  quorvane_worker_backup_set_dms(quorvane_worker *w, int dms);       // off deletes the server's backups first
int  quorvane_worker_backup_restore(quorvane_worker *w);
int  quorvane_worker_backup_probe(quorvane_worker *w);                  // lists the server's backups only
int  quorvane_worker_recovery_key_text(quorvane_worker *w, char out[70]);  // 1 and the text when a key is held, else 0
int  quorvane_worker_set_recovery_key(quorvane_worker *w, const char *text);  // the decoder's error as is
int  quorvane_worker_recovery_key_saved(quorvane_worker *w);
int  quorvane_worker_rotate_recovery_key(quorvane_worker *w);

// E-mail
int  quorvane_worker_email_info(quorvane_worker *w, quorvane_email_info *out);  // 1 when the server said
int  quorvane_worker_email_set(quorvane_worker *w, const char *address, const char *password);
int  quorvane_worker_email_verify(quorvane_worker *w, const char *code);  // exactly 6 characters
int  quorvane_worker_email_remove(quorvane_worker *w, const char *password);
int  quorvane_worker_reset_cancel(quorvane_worker *w);
int  quorvane_worker_take_email_ack(quorvane_worker *w, uint8_t *code);

// Prekeys, devices, push, account
[[nodiscard]] int quorvane_worker_request_own_devices(quorvane_worker *w);
int  quorvane_worker_sync_settled(quorvane_worker *w);
[[nodiscard]] int quorvane_worker_revoke_device(quorvane_worker *w, const uint8_t device_key[32], const uint8_t second_key[32]);
[[nodiscard]] int quorvane_worker_register_push(quorvane_worker *w, const char *token);  // at most 512 bytes
int  quorvane_worker_push_registered(quorvane_worker *w);
[[nodiscard]] int quorvane_worker_delete_account(quorvane_worker *w, const char *password);  // 1-1024 bytes
[[nodiscard]] int quorvane_worker_change_password(quorvane_worker *w, const char *current, const char *fresh);  // each 1-1024
int  quorvane_worker_take_password_change(quorvane_worker *w, uint8_t *code);  // 0 changed, 4 not sent, 254 key store not resealed
int  quorvane_worker_take_account_delete(quorvane_worker *w, uint8_t *code);
int  quorvane_worker_take_revoke(quorvane_worker *w, uint8_t *code);
int  quorvane_worker_own_device_key(quorvane_worker *w, uint8_t *first, uint8_t *second);  // 0 with keys loaded, else -1
