// The client's background engine: one object owning one thread that signs in,
// keeps the protocol session alive, reconnects, applies the commands the
// screens queue, and copies the session's results where the screens read them.
// Every public function takes the worker's one mutex for the whole of its
// access and never waits for the thread (stop joins it). Mutators queue a
// command and return 0, or -1 when no message store is open, the queue is
// full, the thread has ended (status 4, 7 or 8), or an argument is missing; their effect shows later through readers.
// A null worker gives the function's failure value.
#pragma once

#include <cstddef>
#include <cstdint>

struct quorvane_worker;
struct quorvane_member;
struct quorvane_notification;
struct quorvane_msgstore;
struct quorvane_prekey_reply;
struct quorvane_file_meta;
struct quorvane_link_meta;
struct quorvane_ms_msgrec;
struct quorvane_ms_draft;
struct quorvane_ms_reaction_count;
struct quorvane_search_hit;

constexpr size_t QV_WORKER_TEXT_LEN = 160;
constexpr int    QV_WORKER_NOT_YOURS = -2;  // another's message where we may not moderate (a direct conversation)

enum quorvane_worker_code : int32_t {
    QV_WS_CONNECTING = 0,
    QV_WS_CONNECTED = 1,
    QV_WS_AWAITING_APPROVAL = 2,
    QV_WS_RETRYING = 3,
    QV_WS_FAILED = 4,
    QV_WS_SERVER_KEY_CHANGED = 5,
    QV_WS_KEYFILE_DECISION = 6,
    QV_WS_PREAUTH_DONE = 7,
    QV_WS_UNREACHABLE = 8,
};

// Read only during start; every string is copied.
struct quorvane_worker_config {
    const char *server_host;       // required
    const char *server_port;       // required
    const char *username;          // required
    const char *password;          // required; also the key-store password
    const char *keystore_path;     // required; the backup state lives at this path + ".bk"
    const char *pin_path;          // required
    const char *msgstore_dir;      // optional: gives the blob cache and instance-avatar directories too
    const char *emoji_dir;         // optional
    const char *sticker_dir;       // optional
    int register_;                 // non-zero: sign up instead of signing in
    int backoff_initial_ms;        // 0: 1000
    int backoff_max_ms;            // 0: 60000
    int approval_poll_ms;          // 0: 5000
    int max_attempts;              // failed attempts before giving up while never connected; <= 0 unlimited
    uint64_t blob_cache_limit;     // 0: 128 MiB
    const char *recovery_key;      // optional: reset the password with the recovery key
    const char *reset_code;        // optional: re-register with an account reset code
    int preauth_mode;              // non-zero: one pre-authentication exchange, then status 7
    const char *email_code;        // optional: six digits redeemed for a reset code first
    int no_initial_sync;
    int relink_reconnects;
    int session_option;
    int presence_private;
    int notif_show;
    int hold_sync_ms;              // 0: 60000; how often to sync while an envelope holds a conversation's cursor
    int answer_timeout_ms;         // 0: 45000; silence of the server, an answer owed, that ends a connection
    int link_timeout_ms;           // 0: 30000; unacknowledged data or unanswered probes that break the link
};

struct quorvane_worker_status {
    int32_t code;
    uint8_t user_id[16];
    uint8_t role;
    char    text[QV_WORKER_TEXT_LEN];  // NUL-terminated
};

// Lifecycle and status
[[nodiscard]] quorvane_worker *quorvane_worker_start(const quorvane_worker_config *config);  // null: bad config, no memory, no thread
void     quorvane_worker_stop(quorvane_worker *w);                                 // joins the thread, wipes and frees everything
int      quorvane_worker_get(quorvane_worker *w, quorvane_worker_status *out);     // -1 and "no worker" for a null worker
uint32_t quorvane_worker_emoji_version(quorvane_worker *w);
uint32_t quorvane_worker_sticker_version(quorvane_worker *w);
int      quorvane_worker_server_key(quorvane_worker *w, uint8_t out[32]);          // 1 while a changed key waits for a decision
int      quorvane_worker_accept_server_key(quorvane_worker *w);                   // -1 when no key waits
int      quorvane_worker_keyfile_old_password(quorvane_worker *w, const char *text);  // only while status 6 asks for it
int      quorvane_worker_keyfile_relink(quorvane_worker *w);
void     quorvane_worker_kick(quorvane_worker *w);                                 // ends the current nap
void     quorvane_worker_set_online(quorvane_worker *w, int online);
int      quorvane_worker_offline(quorvane_worker *w);
int      quorvane_worker_join_pending(quorvane_worker *w, const uint8_t conv_id[16]);
int      quorvane_worker_preauth_result(quorvane_worker *w, uint8_t out[56]);     // -1 until a result is present

// The last prekey reply for a user we asked about (not our own bundle)
int      quorvane_worker_take_prekeys(quorvane_worker *w, quorvane_prekey_reply *out);  // 1 and the reply, once
// The same, only when the reply answers the request for USER (by name) or
// USER_ID (by id; give one of the two): a late answer to an earlier request
// is left for its own asker and never mistaken for this one's.
int      quorvane_worker_take_prekeys_for(quorvane_worker *w, const char *user, const uint8_t *user_id, quorvane_prekey_reply *out);
// Our own account's bundle asked for by a screen (the devices list): it never
// takes the public slot's place, so a look-up for another user keeps its answer.
int      quorvane_worker_take_own_prekeys(quorvane_worker *w, quorvane_prekey_reply *out);  // 1 and the bundle, once

// Rings and the hook
int      quorvane_worker_poll_notification(quorvane_worker *w, quorvane_notification *out);  // 1 took the oldest, 0 none
int      quorvane_worker_poll_send_result(quorvane_worker *w, uint8_t conv_id[16], uint64_t *counter, int *ok);
void     quorvane_worker_set_notify_hook(quorvane_worker *w, void (*hook)(void *), void *user);  // called without the mutex

// Commands (queued; applied on the worker's thread once connected)
[[nodiscard]] int quorvane_worker_create_conv(quorvane_worker *w, const uint8_t conv_id[16], const uint8_t key[32],
                                              const quorvane_member *members, size_t n);  // own member put first
[[nodiscard]] int quorvane_worker_sync(quorvane_worker *w);
[[nodiscard]] int quorvane_worker_request_prekeys(quorvane_worker *w, const char *user);
[[nodiscard]] int quorvane_worker_request_prekeys_for_dm(quorvane_worker *w, const char *user);
[[nodiscard]] int quorvane_worker_request_prekeys_by_id_for_dm(quorvane_worker *w, const uint8_t user_id[16]);  // a direct chat with a known id
[[nodiscard]] int quorvane_worker_send_text(quorvane_worker *w, const uint8_t conv_id[16], const char *text);
[[nodiscard]] int quorvane_worker_send_system(quorvane_worker *w, const uint8_t conv_id[16], const char *text);
[[nodiscard]] int quorvane_worker_send_reply(quorvane_worker *w, const uint8_t conv_id[16], const uint8_t author[16],
                                             uint64_t counter, const char *text);  // 1-4071 bytes, as the edit's
[[nodiscard]] int quorvane_worker_send_edit(quorvane_worker *w, const uint8_t conv_id[16], const uint8_t *device_key,
                                            uint64_t counter, const char *text);  // device key: 32 bytes or null; text 1-4071 bytes
[[nodiscard]] int quorvane_worker_delete_message(quorvane_worker *w, const uint8_t conv_id[16], const uint8_t author[16],
                                                 const uint8_t *device_key, uint64_t counter);  // QV_WORKER_NOT_YOURS: no right to it
[[nodiscard]] int quorvane_worker_react(quorvane_worker *w, const uint8_t conv_id[16], const uint8_t author[16],
                                        const uint8_t *device_key, uint64_t counter, const char *name, int add);


// Conversations and groups
// - create, rekey and add put our own member first, and only while connected (-1 otherwise);
// - remove, add and leave build the list from the stored members (at most 64).
[[nodiscard]] int quorvane_worker_create_channel(quorvane_worker *w, const uint8_t conv_id[16], const uint8_t key[32], uint32_t kind,
                                                 const quorvane_member *members, size_t n, const uint8_t *instance_id);  // instance: 16 bytes or null
[[nodiscard]] int quorvane_worker_group_rekey(quorvane_worker *w, const uint8_t conv_id[16], const quorvane_member *members, size_t n);  // a fresh key
[[nodiscard]] int quorvane_worker_group_remove(quorvane_worker *w, const uint8_t conv_id[16], const uint8_t user_id[16]);  // -1 when nobody stays
[[nodiscard]] int quorvane_worker_group_add(quorvane_worker *w, const uint8_t conv_id[16], const quorvane_member *member);  // -1 without stored members
[[nodiscard]] int quorvane_worker_group_rekey_exclude(quorvane_worker *w, const uint8_t conv_id[16], const quorvane_member *members,
                                                      size_t n, const uint8_t device_key[32]);  // n 1-64; no own member added
[[nodiscard]] int quorvane_worker_group_leave(quorvane_worker *w, const uint8_t conv_id[16]);  // rekeys those who stay, then forgets it
[[nodiscard]] int quorvane_worker_dm_reset(quorvane_worker *w, const uint8_t conv_id[16]);
[[nodiscard]] int quorvane_worker_set_group_name(quorvane_worker *w, const uint8_t conv_id[16], const char *name);  // sent to every member; empty clears it

// Messages and moderation
[[nodiscard]] int quorvane_worker_send_sticker(quorvane_worker *w, const uint8_t conv_id[16], const char *name, uint32_t value);  // name 1-32
[[nodiscard]] int quorvane_worker_mod_action(quorvane_worker *w, const uint8_t conv_id[16], const uint8_t user_id[16], uint8_t action);
[[nodiscard]] int quorvane_worker_set_channel_role(quorvane_worker *w, const uint8_t conv_id[16], const uint8_t user_id[16], uint8_t role);
[[nodiscard]] int quorvane_worker_purge_messages(quorvane_worker *w, const uint8_t conv_id[16], const uint8_t user_id[16], uint64_t value);
[[nodiscard]] int quorvane_worker_delete_channel(quorvane_worker *w, const uint8_t conv_id[16]);
size_t   quorvane_worker_reactions(quorvane_worker *w, const uint8_t conv_id[16], const quorvane_ms_msgrec *msg,
                                   quorvane_ms_reaction_count *out, size_t cap);  // distinct names, with our own marked

// Transfers, one at a time
// - data is sealed on the caller's thread before the slot is armed; -1 and
//   nothing armed when no store is open or a transfer is still running;
// - sizes are 1 to 256 MiB; a finished transfer keeps kind, ok and a download
//   to memory until the next arming.
[[nodiscard]] int quorvane_worker_send_file_poster(quorvane_worker *w, const uint8_t conv_id[16], const uint8_t *data, size_t size,
                                                   const char *mime, const char *name, const uint8_t *poster, size_t poster_size,
                                                   uint32_t poster_width, uint32_t poster_height);  // a poster that cannot be sealed is left out
[[nodiscard]] int quorvane_worker_send_file(quorvane_worker *w, const uint8_t conv_id[16], const uint8_t *data, size_t size,
                                            const char *mime, const char *name);
[[nodiscard]] int quorvane_worker_send_voice(quorvane_worker *w, const uint8_t conv_id[16], const int16_t *samples, size_t count,
                                             uint32_t rate);
[[nodiscard]] int quorvane_worker_send_link(quorvane_worker *w, const uint8_t conv_id[16], const quorvane_link_meta *link,
                                            const uint8_t *image, size_t image_size);  // the image only when link->has_image
[[nodiscard]] int quorvane_worker_set_avatar(quorvane_worker *w, const uint8_t *image, size_t size, const char *mime);
[[nodiscard]] int quorvane_worker_set_group_avatar(quorvane_worker *w, const uint8_t conv_id[16], const uint8_t *image, size_t size,
                                                   const char *mime);
[[nodiscard]] int quorvane_worker_download_file(quorvane_worker *w, const quorvane_file_meta *meta, const char *path);  // -1 for a path of 512 bytes or more (a relative one with the working directory before it), or one ending in '/' or naming a folder
// As download_file, to a name found free: a file that takes the name while the download is written is kept, and the download fails.
[[nodiscard]] int quorvane_worker_download_file_new(quorvane_worker *w, const quorvane_file_meta *meta, const char *path);
[[nodiscard]] int quorvane_worker_download_mem(quorvane_worker *w, const quorvane_file_meta *meta);
int      quorvane_worker_take_download(quorvane_worker *w, uint8_t **out, size_t *len);  // 1: the plaintext is the caller's (free()); else 0
int      quorvane_worker_xfer_status(quorvane_worker *w, int *busy, int *done, int *ok);  // 0; -1 for a null worker; outs may be null

// Files sent to a conversation that have not gone yet: each is kept in the
// account's store with its sealed bytes until its message went. One cut
// short by a closed program or a lost server resumes under its resume id;
// one that failed waits for the user to send it again or drop it.
struct quorvane_worker_outgoing {
    uint8_t  key[16];
    char     name[256];
    uint64_t size;      // plain bytes
    int32_t  failed;    // 1: waits for retry or drop; 0: on its way (or waiting for the connection)
    int32_t  resumable; // 1: the server's resume id is kept: a restart goes on where the server has it
};
size_t   quorvane_worker_outgoing_list(quorvane_worker *w, const uint8_t conv_id[16], quorvane_worker_outgoing *out, size_t cap);  // those of the conversation
int      quorvane_worker_outgoing_retry(quorvane_worker *w, const uint8_t key[16]);  // 0 it goes again when the slot is free
int      quorvane_worker_outgoing_drop(quorvane_worker *w, const uint8_t key[16]);   // 0 dropped; -1 unknown or being sent
uint32_t quorvane_worker_outgoing_epoch(quorvane_worker *w);  // moves when what the getter gives may have changed

// Conversations, members and messages as the store holds them
// - each reads under the worker's locks and copies out only what was asked;
// - -1 without a store, or 0 for counts and flags.
size_t   quorvane_worker_conv_count(quorvane_worker *w);
int      quorvane_worker_conv_at(quorvane_worker *w, size_t index, uint8_t out_id[16]);  // -1 past the end
// The conversations not forgotten, in list order, under one hold of the
// locks: how many there are (the first max of them written to out) and the
// store stamp they were copied at, which stays while they stay.
size_t   quorvane_worker_conv_list(quorvane_worker *w, uint8_t (*out)[16], size_t max, uint64_t *stamp);  // stamp may be null
int      quorvane_worker_conv_group_name(quorvane_worker *w, const uint8_t conv_id[16], char *buf, size_t size);  // 1 named, 0 not, -1 not held
int      quorvane_worker_conv_label(quorvane_worker *w, const uint8_t conv_id[16], char *buf, size_t size);
int      quorvane_worker_find_dm(quorvane_worker *w, const uint8_t peer_id[16], uint8_t out_conv[16]);  // 1 found, 0 none
int      quorvane_worker_conv_kind(quorvane_worker *w, const uint8_t conv_id[16]);  // 0 direct, 1 group, 2 channel; -1 not held
uint32_t quorvane_worker_conv_revision(quorvane_worker *w, const uint8_t conv_id[16]);  // changes with whatever a view shows
int      quorvane_worker_conv_locked(quorvane_worker *w, const uint8_t conv_id[16]);   // 1 while its key has not come
int      quorvane_worker_conv_hidden(quorvane_worker *w, const uint8_t conv_id[16]);   // 1 forgotten, 0 shown (or no store), -1 not held
size_t   quorvane_worker_conv_member_count(quorvane_worker *w, const uint8_t conv_id[16]);
int      quorvane_worker_conv_member_at(quorvane_worker *w, const uint8_t conv_id[16], size_t index, uint8_t user[16],
                                        uint8_t identity_key[32], uint8_t second_key[32], uint8_t *role);  // outs may be null
int      quorvane_worker_conv_member_muted(quorvane_worker *w, const uint8_t conv_id[16], size_t index);
// A member's name to show: the display name its profile gave (here, else
// in another conversation), else the account's name as this device learned
// it from a look-up (a group's member list names nobody).
int      quorvane_worker_conv_member_name(quorvane_worker *w, const uint8_t conv_id[16], const uint8_t user[16], char *buf,
                                          size_t size);  // 1, 0 unnamed, -1 not a member
int      quorvane_worker_username(quorvane_worker *w, const uint8_t user[16], char *buf, size_t size);  // 1 known, 0 not, -1 no store
// What this device knows a person by: the display name their profile gave
// (in CONV, when given and it names them, else in any conversation, the
// direct chat with them first) and the account's name a look-up by it
// learned (or, from before those were kept, the label of a direct chat
// started with it by that name). Either may come back empty.
int      quorvane_worker_person_names(quorvane_worker *w, const uint8_t *conv_id, const uint8_t user[16], char *display,
                                      size_t display_size, char *username, size_t username_size);  // 1 either known, 0 neither, -1 no store
int      quorvane_worker_conv_self_role(quorvane_worker *w, const uint8_t conv_id[16]);   // our role byte; -1 not a member
// 1 when the conversation lists its members and we are not among them: the
// server said we are no longer in it (a list not come yet is not that).
int      quorvane_worker_conv_left(quorvane_worker *w, const uint8_t conv_id[16]);
int      quorvane_worker_conv_self_admin(quorvane_worker *w, const uint8_t conv_id[16]);  // 1 when our role is 1
size_t   quorvane_worker_msg_count(quorvane_worker *w, const uint8_t conv_id[16]);
int      quorvane_worker_msg_at(quorvane_worker *w, const uint8_t conv_id[16], size_t index, quorvane_ms_msgrec *out);  // position order
int      quorvane_worker_msg_by(quorvane_worker *w, const uint8_t conv_id[16], const uint8_t author[16], uint64_t counter,
                                quorvane_ms_msgrec *out);
int      quorvane_worker_can_delete(quorvane_worker *w, const uint8_t conv_id[16], const quorvane_ms_msgrec *msg);  // 1 may delete

// Typing, presence and read state
[[nodiscard]] int quorvane_worker_send_typing(quorvane_worker *w, const uint8_t conv_id[16]);  // -1 also while presence is hidden
int      quorvane_worker_peer_typing(quorvane_worker *w, const uint8_t conv_id[16]);        // 1 within 6 s of the peer's notice
uint64_t quorvane_worker_peer_typing_left_ms(quorvane_worker *w, const uint8_t conv_id[16]);  // until that notice lapses; 0 none
int      quorvane_worker_conv_peer_online(quorvane_worker *w, const uint8_t conv_id[16]);   // the peer's online byte; 0 unknown
uint64_t quorvane_worker_conv_peer_last_seen(quorvane_worker *w, const uint8_t conv_id[16]);
void     quorvane_worker_set_presence_public(quorvane_worker *w, int on);  // reaches the server on the next pass when signed in
int      quorvane_worker_presence_public(quorvane_worker *w);              // 1 for a null worker
[[nodiscard]] int quorvane_worker_mark_read(quorvane_worker *w, const uint8_t conv_id[16]);  // a receipt for the newest of others
int      quorvane_worker_mark_read_upto(quorvane_worker *w, const uint8_t conv_id[16]);  // 1 moved and queued for our devices, 0 not moved, -1
uint64_t quorvane_worker_conv_read_cursor(quorvane_worker *w, const uint8_t conv_id[16]);
size_t   quorvane_worker_unread(quorvane_worker *w, const uint8_t conv_id[16], int *mentioned);  // mentioned may be null
// The unmuted conversations with unread messages, in list order, at most max
// of them: the whole list under one hold of the locks, for the unread table.
struct quorvane_unread_row {
    uint8_t conv_id[16];
    size_t  count;
    uint8_t mention;
    int8_t  kind;  // as quorvane_worker_conv_kind
};
size_t   quorvane_worker_unread_rows(quorvane_worker *w, quorvane_unread_row *out, size_t max);
// Moves with every change of the store a screen may show and at each
// connected run (which sets our own id): unmoved, the rows above are too.
uint64_t quorvane_worker_store_stamp(quorvane_worker *w);  // 0 without a store
uint32_t quorvane_worker_read_marks_epoch(quorvane_worker *w);    // moves when another own device moved a mark here
int64_t  quorvane_worker_last_sync_age(quorvane_worker *w);       // seconds; -1 before the first sync

// The interface session and profiles
// - the drafts of the conversations not open go with it (see quorvane_msgstore_set_session)
int      quorvane_worker_save_session(quorvane_worker *w, int flag, const uint8_t value[16], uint32_t number, const char *text,
                                      const quorvane_ms_draft *drafts, size_t n);
// The same, kept by the worker's thread shortly after: what the window saves
// while the user types, so that a killed program loses at most the moment
// before; a later save of either kind replaces one not yet written.
int      quorvane_worker_save_session_soon(quorvane_worker *w, int flag, const uint8_t value[16], uint32_t number, const char *text,
                                           const quorvane_ms_draft *drafts, size_t n);
int      quorvane_worker_load_session(quorvane_worker *w, int *flag, uint8_t value[16], uint32_t *number, char *buf, size_t size,
                                      quorvane_ms_draft *drafts, size_t cap, size_t *n);  // drafts may be null
int      quorvane_worker_send_profile(quorvane_worker *w, const uint8_t conv_id[16]);  // once per conversation and connection
int      quorvane_worker_set_self_profile(quorvane_worker *w, const char *name, const char *about);  // then sent to every conversation
int      quorvane_worker_self_profile(quorvane_worker *w, char *name, size_t name_size, char *about, size_t about_size);
uint32_t quorvane_worker_self_profile_epoch(quorvane_worker *w);  // moves when another own device renamed us
int      quorvane_worker_conv_peer_profile(quorvane_worker *w, const uint8_t conv_id[16], char *name, size_t name_size, char *about,
                                           size_t about_size);  // 1, 0 none, -1
int      quorvane_worker_conv_display(quorvane_worker *w, const uint8_t conv_id[16], char *buf, size_t size);  // group name, peer, label

// Search, delivery and labels
size_t   quorvane_worker_search(quorvane_worker *w, const char *query, int mode, quorvane_search_hit *hits, size_t n);  // newest first
// - the same from a thread of the caller's while a frame goes on: the locks
//   are held for one slice of about QV_W_SEARCH_SLICE messages (live or
//   archived) at a time, an archive file is read with neither held, and
//   go_on (may be null) is asked between slices; -1 when it said 0 (the hits
//   wiped), else the hits written. Never call it from the drawing thread.
constexpr size_t QV_W_SEARCH_SLICE = 4096;
long     quorvane_worker_search_paced(quorvane_worker *w, const char *query, int mode, quorvane_search_hit *hits, size_t n,
                                      int (*go_on)(void *user), void *user);
int      quorvane_worker_send_status(quorvane_worker *w, const uint8_t conv_id[16], uint64_t counter);  // 1 delivered, 0 failed, -1 not yet
[[nodiscard]] int quorvane_worker_set_conv_label(quorvane_worker *w, const uint8_t conv_id[16], const char *text);
int      quorvane_worker_label_if_unnamed(quorvane_worker *w, const uint8_t conv_id[16], const char *text);  // 1 queued, 0 labelled already
[[nodiscard]] int quorvane_worker_set_peer(quorvane_worker *w, const uint8_t conv_id[16], const uint8_t peer_id[16],
                                           const uint8_t identity_key[32]);
int      quorvane_worker_forget_conv(quorvane_worker *w, const uint8_t conv_id[16]);

// Safety numbers, verification and reachability (buffers of at least 72 bytes)
int      quorvane_worker_safety_number(quorvane_worker *w, const uint8_t conv_id[16], char *buf, size_t size);  // signed in only
int      quorvane_worker_group_safety_number(quorvane_worker *w, const uint8_t conv_id[16], char *buf, size_t size);
int      quorvane_worker_set_verified(quorvane_worker *w, const uint8_t conv_id[16], int flag);
int      quorvane_worker_get_verified(quorvane_worker *w, const uint8_t conv_id[16]);
int      quorvane_worker_identity_changed(quorvane_worker *w, const uint8_t conv_id[16]);
int      quorvane_worker_dm_forward_secret(quorvane_worker *w, const uint8_t conv_id[16]);  // 1 a device session with the peer
int      quorvane_worker_dm_can_reach_peer(quorvane_worker *w, const uint8_t conv_id[16]);  // 0 unreachable
void     quorvane_worker_dm_relink_now(quorvane_worker *w);

// Settings (setting 0 mute, 1 notifications; modes 0 default, 1 on, 2 off)
int      quorvane_worker_set_muted(quorvane_worker *w, const uint8_t conv_id[16], int flag);
int      quorvane_worker_get_muted(quorvane_worker *w, const uint8_t conv_id[16]);
int      quorvane_worker_set_blocked(quorvane_worker *w, const uint8_t conv_id[16], int flag);
int      quorvane_worker_get_blocked(quorvane_worker *w, const uint8_t conv_id[16]);
int      quorvane_worker_conv_mode(quorvane_worker *w, const uint8_t conv_id[16], int which);
int      quorvane_worker_set_conv_mode(quorvane_worker *w, const uint8_t conv_id[16], int which, int value);
int      quorvane_worker_type_default(quorvane_worker *w, int which, int kind);  // kind 0-2
int      quorvane_worker_set_type_default(quorvane_worker *w, int which, int kind, int value);
int      quorvane_worker_conv_effective(quorvane_worker *w, const uint8_t conv_id[16], int which);
int      quorvane_worker_conv_should_notify(quorvane_worker *w, const uint8_t conv_id[16]);  // 1 without a store
int      quorvane_worker_car_flags(quorvane_worker *w);
int      quorvane_worker_set_car_flags(quorvane_worker *w, int flags);
int      quorvane_worker_send_receipts(quorvane_worker *w);  // 1 without a store
int      quorvane_worker_set_send_receipts(quorvane_worker *w, int on);
int      quorvane_worker_get_notif_hide(quorvane_worker *w);  // 1 for a null worker
void     quorvane_worker_set_notif_hide(quorvane_worker *w, int on);
int      quorvane_worker_notification_pending(quorvane_worker *w);

// Avatars
int      quorvane_worker_self_avatar(quorvane_worker *w, quorvane_file_meta *out);                                // 1 stored, 0 none
// A direct chat's picture is its peer's photo; a group or channel, even one
// of two whose other member counts as its peer, has only its own: 0 there.
int      quorvane_worker_conv_peer_avatar(quorvane_worker *w, const uint8_t conv_id[16], quorvane_file_meta *out);  // 1, 0, -1
int      quorvane_worker_conv_group_avatar(quorvane_worker *w, const uint8_t conv_id[16], quorvane_file_meta *out); // 1, 0, -1

// History backfill and deep search
[[nodiscard]] int quorvane_worker_backfill(quorvane_worker *w, const uint8_t conv_id[16]);  // -1 while one runs or a search page is out
int      quorvane_worker_backfill_state(quorvane_worker *w, const uint8_t conv_id[16], int *running, int *complete, uint64_t *count);
// - a message found by a search is shown where it stands: msg_index finds it
//   live, restore brings it back from the archive with all newer archived
//   ones (see quorvane_search_restore), back-fill fetches what only the server holds.
int      quorvane_worker_msg_index(quorvane_worker *w, const uint8_t conv_id[16], const uint8_t author[16], uint64_t msg_id,
                                   uint64_t *index);  // 0 held live, -1 not
long     quorvane_worker_restore_msg(quorvane_worker *w, const uint8_t conv_id[16], const uint8_t author[16],
                                     uint64_t msg_id);  // messages made live; 0 not archived, -1 failed
[[nodiscard]] int quorvane_worker_deep_search(quorvane_worker *w, const char *query, uint8_t kinds);  // -1 while one runs
void     quorvane_worker_deep_cancel(quorvane_worker *w);
int      quorvane_worker_deep_state(quorvane_worker *w, int *running, uint64_t *pages, uint64_t *scanned, uint64_t *found,
                                    uint64_t *done, uint64_t *total, uint64_t *revision, int *stop_reason);  // 1 a search exists; outs may be null
size_t   quorvane_worker_deep_results(quorvane_worker *w, quorvane_search_hit *out, size_t n);  // newest first
char    *quorvane_worker_deep_status_text(quorvane_worker *w, char *buf, size_t size);  // buf; empty without a search

// Channels, instances, invites, retention, automatic roles and administration
// - requests clear the copy of the answer they cause (ready flag and count), so
//   a screen polling the ready flag waits for the new answer; copies give
//   min(count, n) records, 0 while not ready.
// - instance requests but the invite list and the member list clear the instance result first.
struct quorvane_channel_dir_entry;
struct quorvane_invite;
struct quorvane_instdir_entry;
struct quorvane_admin_entry;
[[nodiscard]] int quorvane_worker_channel_list(quorvane_worker *w);
int      quorvane_worker_channel_dir_ready(quorvane_worker *w);
size_t   quorvane_worker_channel_dir_copy(quorvane_worker *w, quorvane_channel_dir_entry *dst, size_t n);
int      quorvane_worker_channel_is_listed(quorvane_worker *w, const uint8_t channel_id[16]);
[[nodiscard]] int quorvane_worker_channel_set_listing(quorvane_worker *w, const uint8_t channel_id[16], const char *name);  // null/empty: unlist
[[nodiscard]] int quorvane_worker_channel_join(quorvane_worker *w, const uint8_t channel_id[16]);
[[nodiscard]] int quorvane_worker_channel_join_list(quorvane_worker *w, const uint8_t channel_id[16]);  // opens the join-request view on it
int      quorvane_worker_channel_join_reqs_ready(quorvane_worker *w);
uint32_t quorvane_worker_channel_join_reqs_answers(quorvane_worker *w);  // moves with each list the view was given
size_t   quorvane_worker_channel_join_reqs_copy(quorvane_worker *w, quorvane_member *dst, size_t n);
int      quorvane_worker_channel_join_is_rejoin(quorvane_worker *w, const uint8_t user_id[16]);
[[nodiscard]] int quorvane_worker_channel_approve(quorvane_worker *w, const uint8_t channel_id[16], const quorvane_member *requester);
[[nodiscard]] int quorvane_worker_channel_join_deny(quorvane_worker *w, const uint8_t channel_id[16], const uint8_t user_id[16]);
[[nodiscard]] int quorvane_worker_instance_meta_set(quorvane_worker *w, const uint8_t instance_id[16], const char *tags);  // "\n"-separated
[[nodiscard]] int quorvane_worker_channel_group_set(quorvane_worker *w, const uint8_t channel_id[16], uint8_t category, uint8_t second,
                                                    uint8_t flags);  // category 255: none; flags bit 0: default channel
[[nodiscard]] int quorvane_worker_instance_kick(quorvane_worker *w, const uint8_t instance_id[16], const uint8_t user_id[16], uint8_t value);  // 0 kick, 1 ban, 2 unban
[[nodiscard]] int quorvane_worker_instance_role_set(quorvane_worker *w, const uint8_t instance_id[16], const uint8_t user_id[16], uint8_t role);
[[nodiscard]] int quorvane_worker_instance_join(quorvane_worker *w, const uint8_t invite_code[16]);
[[nodiscard]] int quorvane_worker_instance_leave(quorvane_worker *w, const uint8_t instance_id[16]);
[[nodiscard]] int quorvane_worker_invite_create(quorvane_worker *w, const uint8_t instance_id[16], uint64_t expiry, uint32_t max_uses);  // 0: none
[[nodiscard]] int quorvane_worker_invite_list(quorvane_worker *w, const uint8_t instance_id[16]);
[[nodiscard]] int quorvane_worker_invite_revoke(quorvane_worker *w, const uint8_t instance_id[16], const uint8_t token[32]);
int      quorvane_worker_take_instance_result(quorvane_worker *w, uint8_t *result, uint8_t id[16], int *has, uint8_t second[16],
                                              int *has_second);  // 1 once per answer; result 0 success, 1 unknown invite, 2 not allowed, 3 expired, 4 used up, 5 no room
int      quorvane_worker_invites_ready(quorvane_worker *w);
size_t   quorvane_worker_invites_copy(quorvane_worker *w, quorvane_invite *dst, size_t n);
[[nodiscard]] int quorvane_worker_instance_members_get(quorvane_worker *w, const uint8_t instance_id[16]);
int      quorvane_worker_instance_members_ready(quorvane_worker *w);
size_t   quorvane_worker_instance_members_copy(quorvane_worker *w, uint8_t (*ids)[16], uint8_t *roles, size_t n, uint8_t (*second)[16],
                                               size_t *second_count, size_t limit);  // second list: the banned
uint32_t quorvane_worker_instances_epoch(quorvane_worker *w);
size_t   quorvane_worker_instance_count(quorvane_worker *w);
int      quorvane_worker_instance_at(quorvane_worker *w, size_t index, quorvane_instdir_entry *out);  // -1 past the end
uint32_t quorvane_worker_avatar_epoch(quorvane_worker *w);  // moves when an instance avatar was stored
int      quorvane_worker_avatar_path(quorvane_worker *w, const uint8_t instance_id[16], char *buf, size_t size);  // "<dir>/<hex id>.png"
[[nodiscard]] int quorvane_worker_retention_get(quorvane_worker *w, const uint8_t *conv_id);  // null: the server-wide value
[[nodiscard]] int quorvane_worker_retention_set(quorvane_worker *w, const uint8_t *conv_id, uint32_t value);
int      quorvane_worker_retention_ready(quorvane_worker *w);
int      quorvane_worker_retention_read(quorvane_worker *w, int *has, uint8_t id[16], uint32_t *value);  // 1 when ready; stays ready
[[nodiscard]] int quorvane_worker_auto_roles_get(quorvane_worker *w, const uint8_t conv_id[16]);
[[nodiscard]] int quorvane_worker_auto_roles_set(quorvane_worker *w, const uint8_t conv_id[16], uint32_t mask);
int      quorvane_worker_auto_roles_ready(quorvane_worker *w);
int      quorvane_worker_auto_roles_read(quorvane_worker *w, uint8_t id[16], uint32_t *mask);  // 1 when ready; stays ready
uint32_t quorvane_worker_roles_epoch(quorvane_worker *w);
uint32_t quorvane_worker_joins_epoch(quorvane_worker *w);
// users: server users as 17-byte records (id, role byte); -1 without 1-64 stored members
int      quorvane_worker_autoroles_reconcile_step(quorvane_worker *w, const uint8_t conv_id[16], uint32_t mask, const uint8_t *users,
                                                  size_t user_count, size_t *out_count);  // 1 removed one, 0 nothing to remove
int      quorvane_worker_autoroles_pending_adds(quorvane_worker *w, const uint8_t conv_id[16], uint32_t mask, const uint8_t *users,
                                                size_t user_count, uint8_t (*dst)[16], size_t n);  // ids the plan would add
[[nodiscard]] int quorvane_worker_admin_list_pending(quorvane_worker *w);
[[nodiscard]] int quorvane_worker_admin_list_users(quorvane_worker *w);
[[nodiscard]] int quorvane_worker_admin_approve(quorvane_worker *w, const uint8_t user_id[16], uint8_t value);  // 1 approve, 0 refuse
[[nodiscard]] int quorvane_worker_admin_set_role(quorvane_worker *w, const uint8_t user_id[16], uint8_t role);
[[nodiscard]] int quorvane_worker_admin_set_mod_scope(quorvane_worker *w, const uint8_t user_id[16], int all, const uint8_t (*channel_ids)[16],
                                                      size_t n);  // n <= 32
int      quorvane_worker_admin_ready(quorvane_worker *w);
uint8_t  quorvane_worker_admin_status(quorvane_worker *w);
size_t   quorvane_worker_admin_pending_copy(quorvane_worker *w, quorvane_admin_entry *dst, size_t n);

#ifdef QV_ENGINE_TEST_HOOKS
// Runs fn on the worker's open message store (null when none) with the mutex held.
void quorvane_worker_test_with_store(quorvane_worker *w, void (*fn)(quorvane_msgstore *, void *), void *user);
// Calls into any worker made so far by the calling thread: each getter,
// epoch or answer read that takes the worker's locks counts once.
uint64_t quorvane_worker_test_calls();
#endif
#include "worker_account.h"  // account care: recovery key, backups, e-mail, devices, password, deletion
