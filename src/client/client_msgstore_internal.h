// Internals shared by the message store's source files: byte helpers,
// wiping buffers, sealed-file primitives and the record helpers each concern
// uses from another. Not for callers outside the store.
#pragma once

#include "client_msgstore.h"
#include "quorvane_bytes.h"
#include "quorvane_crypto.h"
#include "quorvane_sidx.h"
#include "quorvane_text.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A store file that exists but cannot be used (it does not authenticate, is
// cut short, or is of a version this program does not read) is never
// replaced in place: its path is remembered here when it is read, and the
// next write of that path first keeps the old bytes under an aside name.
struct quorvane_ms_unread {
    quorvane_ms_unread *next;
    char path[];
};

namespace qv_ms {

constexpr size_t   PATH_BUF      = 1024;  // every path the store forms fits well inside
constexpr uint64_t SEAL_COUNTER  = 0;
constexpr unsigned ASIDE_TRIES   = 100;   // same-millisecond asides of one file
constexpr size_t   HEX_ID        = 2 * QV_MS_ID_LEN;
constexpr size_t   HEX_DEVICE    = 2 * QV_MS_DEVICE_LEN;
constexpr size_t   RATCHET_LABEL = MS_LABEL_RATCHET.size() + QV_MS_ID_LEN + QV_MS_DEVICE_LEN;
constexpr size_t   RPREV_LABEL   = MS_LABEL_RPREV.size() + 1 + QV_MS_ID_LEN + QV_MS_DEVICE_LEN;
constexpr size_t   PEER_LABEL    = RATCHET_LABEL > RPREV_LABEL ? RATCHET_LABEL : RPREV_LABEL;
constexpr size_t   RATCHET_PREFIX = 2 + HEX_ID + 1;                 // "r_" conv "_"
constexpr size_t   RATCHET_NAME   = RATCHET_PREFIX + HEX_DEVICE + 4;  // ... device ".dat"

static_assert(PATH_BUF > QV_MS_TMP_PATH_MAX + sizeof ".unread-18446744073709551615-99");
static_assert(QV_MS_PATH_MAX + 1 + sizeof "rp0__.dat" + HEX_ID + HEX_DEVICE + 4 <= QV_MS_TMP_PATH_MAX);

// Heap bytes that are wiped and freed however the scope is left: every
// plaintext and every write buffer of the store lives in one of these.
struct wbuf {
    uint8_t *p = nullptr;
    size_t n = 0;
    wbuf() = default;
    explicit wbuf(size_t len) : p(static_cast<uint8_t *>(malloc(len ? len : 1))), n(len) {}
    wbuf(const wbuf &) = delete;
    wbuf &operator=(const wbuf &) = delete;
    ~wbuf() { reset(); }
    void reset() {
        if (p) quorvane_cleanse(p, n);
        free(p);
        p = nullptr;
        n = 0;
    }
};

using qv_bytes::get_be16;
using qv_bytes::get_be32;
using qv_bytes::get_be64;
using qv_bytes::put_be16;
using qv_bytes::put_be32;
using qv_bytes::put_be64;

/* ---- byte cursors -------------------------------------------------------- */

// Appends into a buffer sized beforehand by the matching size function.
struct writer {
    uint8_t *p;
    void u8(uint8_t v) { *p++ = v; }
    void be16(uint16_t v) { put_be16(p, v), p += 2; }
    void be32(uint32_t v) { put_be32(p, v), p += 4; }
    void be64(uint64_t v) { put_be64(p, v), p += 8; }
    void raw(const void *src, size_t n) {
        if (n) memcpy(p, src, n);
        p += n;
    }
    void text8(const char *s, size_t max) {
        size_t n = strnlen(s, max);
        u8(uint8_t(n));
        raw(s, n);
    }
    void blob16(const uint8_t *b, uint16_t n) {
        be16(n);
        raw(b, n);
    }
};

// Reads inside [p, p + n); every take checks what is left first.
struct reader {
    const uint8_t *p;
    size_t n, pos;
    size_t left() const { return n - pos; }
    const uint8_t *take(size_t k) {
        if (left() < k) return nullptr;
        const uint8_t *at = p + pos;
        pos += k;
        return at;
    }
    bool u8(uint8_t *v) {
        const uint8_t *b = take(1);
        if (b) *v = *b;
        return b != nullptr;
    }
    // length byte, at most max, then the text into a zeroed field of max + 1
    bool text8(char *dst, size_t max) {
        uint8_t len;
        const uint8_t *b;
        if (!u8(&len) || len > max || !(b = take(len))) return false;
        memcpy(dst, b, len);
        dst[len] = '\0';
        return true;
    }
    bool blob16(uint8_t *dst, size_t max, uint16_t *len_out) {
        const uint8_t *h = take(2), *b;
        if (!h) return false;
        uint16_t len = get_be16(h);
        if (len > max || !(b = take(len))) return false;
        if (len) memcpy(dst, b, len);
        *len_out = len;
        return true;
    }
};

inline bool all_zero(const uint8_t *p, size_t n) {
    uint8_t acc = 0;
    for (size_t i = 0; i < n; i++) acc |= p[i];
    return acc == 0;
}

inline bool same_id(const uint8_t *a, const uint8_t *b) { return memcmp(a, b, QV_MS_ID_LEN) == 0; }

// Every change to a conversation's messages (which are held, their order,
// type, author, position or text) passes here: what the unread readers kept
// no longer stands.
inline void msgs_changed(quorvane_ms_conv *c) { c->unread_memo.counted = c->unread_memo.walked = 0; }
// The unread count past the conversation's read mark, kept in its memo:
// for own when given, and by author.
void  unread_count(quorvane_ms_conv *c, const uint8_t *own);

struct conv_file {
    char    path[PATH_BUF];
    uint8_t label[MS_LABEL_MSGS.size() + QV_MS_ID_LEN];
    size_t  label_len;
};
static_assert(MS_LABEL_MSGS.size() == MS_LABEL_ARCH.size());

// Keeps the reactions for which keep() holds, in their order.
template <class F> void reactions_keep(quorvane_ms_conv *c, F keep) {
    size_t out = 0;
    for (size_t i = 0; i < c->reaction_count; i++)
        if (keep(c->reactions[i])) c->reactions[out++] = c->reactions[i];
    if (out < c->reaction_count) quorvane_cleanse(c->reactions + out, (c->reaction_count - out) * sizeof(quorvane_ms_reaction));
    c->reaction_count = out;
}

// Room for want records of an array whose records hold secrets or who said
// what: doubled from `first`, never past `most`; not realloc, which would free
// the old block unwiped. false without memory.
template <class T> bool wiped_reserve(T **arr, size_t *alloc, size_t count, size_t want, size_t first, size_t most) {
    if (want <= *alloc) return true;
    size_t cap = *alloc ? *alloc : first;
    while (cap < want) cap *= 2;
    if (cap > most) cap = most;
    if (cap < want) return false;
    auto *grown = static_cast<T *>(calloc(cap, sizeof(T)));
    if (!grown) return false;
    if (*arr) {
        memcpy(grown, *arr, count * sizeof(T));
        quorvane_cleanse(*arr, *alloc * sizeof(T));
        free(*arr);
    }
    *arr = grown;
    *alloc = cap;
    return true;
}

/* ---- shared helpers, by the file that holds them ------------------------ */

// client_msgstore_files.cpp: paths, unusable files, sealed files
uint64_t now_ms();
int      file_path(const quorvane_msgstore *ms, const char *name, char out[PATH_BUF]);
void     sync_dir(const char *dir);
bool     is_unread(const quorvane_msgstore *ms, const char *path);
void     mark_unread(quorvane_msgstore *ms, const char *path, const char *why);
int      seal_file(const uint8_t key[QV_KEY_LEN], const uint8_t *label, size_t label_len, const uint8_t *pt, size_t n,
                   wbuf *out);  // salt, ciphertext, tag
uint8_t *read_sealed(const uint8_t key[QV_KEY_LEN], const char *path, const uint8_t *label, size_t label_len, size_t *n_out,
                     const char **why, bool *no_mem);  // null: absent (*why null) or unusable; no store state touched
uint8_t *read_sealed_fd(const uint8_t key[QV_KEY_LEN], int fd, const uint8_t *label, size_t label_len, size_t *n_out,
                        const char **why, bool *no_mem);  // read_sealed of a file opened already (read from where it stands)
int      store_write(quorvane_msgstore *ms, const char *path, const uint8_t *label, size_t label_len, const uint8_t *pt,
                     size_t n);
int      store_write(quorvane_msgstore *ms, const char *path, std::string_view label, const uint8_t *pt, size_t n);
// A sealed record appended at `at` (what lay there or past it goes first):
// the associated data `ad` binds it to its place. Queued while a batch's end
// captures, like store_write.
int      append_sealed(const uint8_t key[QV_KEY_LEN], const char *path, const uint8_t *ad, size_t ad_len, const uint8_t *pt,
                       size_t n, uint64_t at);
int      store_append(quorvane_msgstore *ms, const char *path, const uint8_t *ad, size_t ad_len, const uint8_t *pt, size_t n,
                      uint64_t at);
bool     read_into(quorvane_msgstore *ms, const char *path, const uint8_t *label, size_t label_len, wbuf *out,
                   bool *no_mem = nullptr);
bool     read_into(quorvane_msgstore *ms, const char *path, std::string_view label, wbuf *out, bool *no_mem = nullptr);
// An archive as the queue leaves it before the entries queued for it are
// merged in (those are still pending in its conversation): the newest whole
// change queued, else the disk. Writes nothing.
bool     read_archive_base(quorvane_msgstore *ms, const char *path, const uint8_t *label, size_t label_len, wbuf *out);
int      store_remove(quorvane_msgstore *ms, const char *path);
bool     remove_gone(quorvane_msgstore *ms, const char *path);  // removed, or nothing was there
void     load_self_profile(quorvane_msgstore *ms);

int      set_aside(const char *path, bool by_rename);
int      atomic_write(const char *path, const uint8_t *data, size_t len, bool keep_old);
void     unmark_unread(quorvane_msgstore *ms, const char *path);

// client_msgstore_behind.cpp: writes behind the lock
// - while a batch's end captures, store_write and store_remove queue their
//   file instead, and an archive queues its new entries, merged with the
//   stored ones when the queue is written; every other write, and every read
//   of an archive, first lets the queue reach the disk.
enum class behind_kind : uint8_t { other, msgs, unopened, idents, convs, archive };
// A message as the archive names it: author, author device, counter.
using arch_id = std::array<uint8_t, QV_MS_ID_LEN + QV_MS_DEVICE_LEN + 8>;
struct behind_tag {
    behind_kind kind = behind_kind::other;
    uint8_t conv[QV_MS_ID_LEN] = {};
};
bool behind_capturing(const quorvane_msgstore *ms);
uint8_t *behind_stage(quorvane_msgstore *ms, size_t n);  // while capturing: n bytes to encode a file into, queued without a copy; else null
void behind_tag_next(quorvane_msgstore *ms, behind_kind kind, const uint8_t *conv);  // what the next queued file is
int  behind_queue_archive(quorvane_msgstore *ms, const quorvane_ms_conv *c, const conv_file &f);  // copies c's pending entries; -1 without memory
// What an edit takes out of a stored archive: one message (of one device, or
// of any when the device is zero), or every entry older than a time.
struct arch_cut {
    enum class what : uint8_t { message, message_anydev, older } kind = what::message;
    uint64_t cutoff = 0;  // older: entries with a time before it go (one without a time never expires)
    uint64_t msg_id = 0;
    uint8_t  author[QV_MS_ID_LEN] = {};
    uint8_t  device[QV_MS_DEVICE_LEN] = {};
};
bool arch_cut_keeps(const arch_cut &cut, const quorvane_sidx_entry &e);
// The cut queued for the archive at f, applied to it when the queue is
// written; the conversation's pending entries are the caller's to cut. false
// without memory (nothing queued).
bool behind_queue_cut(quorvane_msgstore *ms, const quorvane_ms_conv *c, const conv_file &f, const arch_cut &cut);
int  behind_queue(quorvane_msgstore *ms, const char *path, const uint8_t *label, size_t label_len, const uint8_t *pt, size_t n,
                  bool remove, bool keep_old, int64_t append_at = -1);  // the plaintext is copied; it is sealed when the queue is written; append_at >= 0: appended there
// The queue to disk, then settled; store lock held. false while a file in it
// cannot be written: it and those after it stay queued, and a write in place
// must not overtake them.
[[nodiscard]] bool behind_drain(quorvane_msgstore *ms);
// When a queued job's path matches, the queue (in order) to disk; settled by
// the next settle. For what looks at the disk itself: a read, a directory walk.
bool behind_flush_if(const quorvane_msgstore *ms, bool (*match)(const char *path, const void *arg), const void *arg);
bool behind_flush_path(const quorvane_msgstore *ms, const char *path);
// What a read finds while the queue holds a change of a file that is not on
// disk yet: the change itself, from the queue's copy, without writing the
// queue under the caller's lock. An archive's change is only entries to merge:
// for it the file must be written first.
enum class behind_pending : uint8_t { none, written, removed, archive };
behind_pending behind_lookup(const quorvane_msgstore *ms, const char *path, uint8_t **copy, size_t *n,
                             bool past_merges = false);  // written: *copy a malloc'd plaintext (one byte for n = 0; null without memory) when copy is given
// The cuts queued for an archive and not yet written, after its newest whole
// change queued: what a reader of the disk's (or that change's) entries must
// still take out. false without memory.
bool behind_cuts(const quorvane_msgstore *ms, const char *path, std::vector<arch_cut> *out);
// The files matching whose newest change is queued, each with true for a
// write and false for a removal; false without memory (out left empty).
bool behind_lookup_each(const quorvane_msgstore *ms, bool (*match)(const char *path, const void *arg), const void *arg,
                        std::vector<std::pair<std::string, bool>> *out);
void removed_sync(const quorvane_msgstore *ms);  // the directory synced after a removal; a queued one syncs when written
void behind_settle(quorvane_msgstore *ms);  // written jobs leave the queue, a failed one is reported; store lock held
void behind_free(quorvane_msgstore *ms);

// client_msgstore_convs.cpp: conversation records and "convs.dat"
quorvane_ms_conv *find_conv(const quorvane_msgstore *ms, const uint8_t *id);  // the first record with the id
void              conv_index_appended(quorvane_msgstore *ms);  // after a record joined the end of the list
void              conv_index_rebuild(quorvane_msgstore *ms);   // after records left, moved or were replaced
void              conv_index_free(quorvane_msgstore *ms);
bool              grow_convs(quorvane_ms_conv **arr, size_t *cap, size_t count);
void              free_members(quorvane_ms_conv *c);
// The names a record holds only when present (its label, the peer's and the
// group's name, a member's name): null when empty.
const char       *text_or_empty(const char *p);
size_t            part_text_len(const char *p, size_t max);
bool              part_text_set(const char *p);
bool              part_text_dup(const char *text, size_t max, char **out);  // cut to max in whole characters; null for empty; false only without memory
void              part_text_take(char **slot, size_t max, char *held);      // the old one wiped
void              drop_msgs(quorvane_ms_conv *c);
void              member_put_head(writer &w, const quorvane_ms_member &m);  // id, keys, role, name
int               merge_old_keys(quorvane_ms_conv *c, const uint8_t (*keys)[32], size_t count);  // how many joined
int               write_convs(quorvane_msgstore *ms, quorvane_ms_conv *c);  // c's entry (null: the store-wide bytes) is due; in a batch: marked only
int               write_convs_now(quorvane_msgstore *ms, const quorvane_ms_conv *c);  // in a batch: marked files, then the list, unless c is unlisted
int               write_counter_now(quorvane_msgstore *ms);  // in a batch too: every marked file, then the list
int               write_convs_file(quorvane_msgstore *ms);  // whatever batch is open: the changes appended, or the list whole
int               write_convs_whole(quorvane_msgstore *ms);  // "convs.dat" whole, and the log gone
void              load_conv_list(quorvane_msgstore *ms);
size_t            list_size(const quorvane_msgstore *ms, int v, const uint16_t *at, size_t count);  // at null: every record
void              list_put(const quorvane_msgstore *ms, int v, const uint16_t *at, size_t count, writer &w);  // with the store-wide bytes

// client_msgstore_convlog.cpp: "convs.log"
void list_mark(quorvane_msgstore *ms, quorvane_ms_conv *c);  // c's entry is due with the next list write
int  convlog_append(quorvane_msgstore *ms);  // 0 appended, -1 failed, 1 the log would outgrow the list
void convlog_folded(quorvane_msgstore *ms, const uint8_t *list_pt, size_t n);  // "convs.dat" now holds it (null: in an older version)
void convlog_load(quorvane_msgstore *ms, const uint8_t *list_pt, size_t n);  // after the list: its records applied (null: none to follow)
void convlog_free(quorvane_msgstore *ms);

// client_msgstore_msgs.cpp: message files, the archive and trimming
int   conv_file_of(const quorvane_msgstore *ms, const uint8_t *id, bool archive, conv_file *f);
int   conv_file_named(const quorvane_msgstore *ms, const uint8_t *id, char prefix, std::string_view label,
                      conv_file *f);  // prefix "_" conv ".dat" and its label
bool  msgs_reserve(quorvane_ms_conv *c, size_t want);
void  msgs_free(quorvane_ms_conv *c);       // the records' allocation; their texts are the caller's
void  text_arenas_free(quorvane_ms_conv *c);  // wiped; once no message, live or pending, points into them
void  msg_index_drop(quorvane_ms_conv *c);  // after reordering the list other than by the functions here
long  msg_held_at(quorvane_ms_conv *c, const uint8_t *author, const uint8_t *device, uint64_t msg_id);  // first index or -1
bool  msg_held_any(const quorvane_ms_conv *c, const uint8_t *author, uint64_t msg_id);  // from any of the author's devices
long  msg_push_at(quorvane_ms_conv *c, const quorvane_ms_msg &m);  // takes m's text; -1 when the array cannot grow
bool  reaction_push(quorvane_ms_conv *c, const quorvane_ms_reaction &r);
char *text_dup(const char *s, size_t n);
// The stored text an edit to TEXT gives message M: the text itself for a
// text; for a reply, the reply's body again, its quote kept and the new text
// after it. Null when M takes no edit, the body would not fit a record, or
// memory ran out; *out_len is written only with a result.
char *edited_text(const quorvane_ms_msg &m, const char *text, size_t len, size_t *out_len);
void  msg_free_text(quorvane_ms_msg *m);
void  msg_put_body(writer &w, const quorvane_ms_msg &m);  // id, time, type, edited, text length, text
int   write_conv_msgs(quorvane_msgstore *ms, quorvane_ms_conv *c);  // in a batch: marked only
int   write_marked_msgs(quorvane_msgstore *ms);  // marked archives, message files, then the identity list
int   write_due(quorvane_msgstore *ms);  // marked archives, message files, then "convs.dat"
quorvane_sidx_entry arch_entry_of(const quorvane_ms_msg &m);  // its text points into m
arch_id arch_id_of(const quorvane_sidx_entry &e);
using arch_keep_fn = bool (*)(const void *arg, const quorvane_sidx_entry &e);
// The archive's next contents.
struct arch_next {
    wbuf        pt;                  // the record, n bytes of it, unless empty
    size_t      n = 0;
    bool        changed = false;     // false: the stored record stays as it is
    bool        empty = false;       // nothing is left: the file goes
    const char *unusable = nullptr;  // why the stored record was not read whole; it is kept aside
};
int   arch_compose(const uint8_t *conv, const uint8_t *rec, size_t rec_n, arch_keep_fn keep, const void *keep_arg,
                   const quorvane_sidx_entry *add, size_t add_n, arch_next *out);  // rec null: none stored; -1 without memory
void  arch_pending_free(quorvane_ms_conv *c);
void  arch_settled(quorvane_ms_conv *c, const std::vector<arch_id> &keys);  // entries now on disk leave the pending list
void  load_history(quorvane_msgstore *ms, quorvane_ms_conv *c);

// client_msgstore_marks.cpp: what deletes, edits and reactions left by target
quorvane_ms_mark *mark_find(quorvane_ms_conv *c, uint8_t kind, const uint8_t *author, uint64_t id, const uint8_t *user,
                            const char *name, size_t name_len);  // user and name for reactions only
quorvane_ms_mark *mark_add(quorvane_ms_conv *c, uint8_t kind, const uint8_t *author, uint64_t id, const uint8_t *user,
                           const char *name, size_t name_len, uint64_t at);  // null without memory
bool   mark_stale(const quorvane_ms_mark *k, uint64_t at);  // a history action at `at` older than the mark's
bool   mark_floored(const quorvane_ms_conv *c, const uint8_t *user, uint64_t at);  // history of user's refused there
void   mark_drop_text(quorvane_ms_mark *k);                 // wiped; an edit mark then waits for nothing
void   marks_on_arrival(quorvane_ms_conv *c, quorvane_ms_msg *m);  // a message new to the list, before it joins
void   marks_free(quorvane_ms_conv *c);
size_t marks_size(const quorvane_ms_conv *c);              // their part of the message file, count included
void   marks_put(writer &w, const quorvane_ms_conv *c);
bool   marks_get(reader &r, quorvane_ms_conv *c);   // the marks, before the floors
bool   floors_get(reader &r, quorvane_ms_conv *c);  // version 10 on

// client_msgstore_unopened.cpp: envelopes that did not open
void load_unopened(quorvane_msgstore *ms, quorvane_ms_conv *c);
int  write_unopened(quorvane_msgstore *ms, quorvane_ms_conv *c);  // whatever batch is open; removes a file left empty
bool remove_unopened(quorvane_msgstore *ms, quorvane_ms_conv *c);  // the file gone and the state cleared
void unopened_free(quorvane_ms_conv *c);
void hold_below(quorvane_ms_conv *c, uint64_t position);  // a lower hold; the old one counts as behind it
void hold_release(quorvane_msgstore *ms, quorvane_ms_conv *c);  // its envelope opened or is gone: on to the lowest failure behind it seen, or none

// client_msgstore_keys.cpp: identities
void load_idents(quorvane_msgstore *ms);
int  write_idents(quorvane_msgstore *ms);
void load_usernames(quorvane_msgstore *ms);
int  write_usernames(quorvane_msgstore *ms);
void usernames_free(quorvane_msgstore *ms);

}  // namespace qv_ms
