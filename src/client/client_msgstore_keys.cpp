// Ratchet, prekey and identity files: per-peer ratchet states and their
// previous slots, the session-initiation id ring, prekeys and the
// first-seen identity list.
#include "client_msgstore_internal.h"

#include "n_hex.h"
#include "n_log.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <new>
#include <string>
#include <vector>
#include <sys/stat.h>

using namespace qv_ms;

namespace {

/* ---- per-peer files ------------------------------------------------------ */

struct peer_file {
    // Full path of the peer's file, built by peer_file_of from the store directory and the hex
    // forms of the conversation and device.
    char    path[PATH_BUF];
    // Label bytes given with the contents to store_write and read_into: the ratchet or
    // previous-slot head, one slot byte for a previous slot, then the conversation id and the
    // device.
    uint8_t label[PEER_LABEL];
    size_t  label_len;
};

// slot < 0: the current ratchet "r_"; 0 or 1: a previous one "rp<slot>_".
int peer_file_of(const quorvane_msgstore *ms, const uint8_t *conv, const uint8_t *dev, int slot, peer_file *f) {
    // Each buffer holds the hex form plus its terminator; an encode that yields any other length
    // fails the whole lookup.
    char hc[HEX_ID + 1], hd[HEX_DEVICE + 1];
    if (n_hex_encode_to(hc, sizeof hc, conv, QV_MS_ID_LEN) != HEX_ID) return -1;
    if (n_hex_encode_to(hd, sizeof hd, dev, QV_MS_DEVICE_LEN) != HEX_DEVICE) return -1;
    // Slot 1, for example, gives "<dir>/rp1_<conv hex>_<device hex>.dat"; a negative slot gives
    // "<dir>/r_<conv hex>_<device hex>.dat".
    int r = slot < 0 ? snprintf(f->path, sizeof f->path, "%s/r_%s_%s.dat", ms->dir, hc, hd)
                     : snprintf(f->path, sizeof f->path, "%s/rp%u_%s_%s.dat", ms->dir, unsigned(slot), hc, hd);
    // A path that snprintf had to cut short is refused rather than used truncated.
    if (r <= 0 || size_t(r) >= sizeof f->path) return -1;
    std::string_view head = slot < 0 ? MS_LABEL_RATCHET : MS_LABEL_RPREV;
    uint8_t *p = f->label;
    memcpy(p, head.data(), head.size());
    p += head.size();
    // The slot byte gives previous slots 0 and 1 different labels even though their ids are the
    // same.
    if (slot >= 0) *p++ = uint8_t(slot);
    memcpy(p, conv, QV_MS_ID_LEN);
    memcpy(p + QV_MS_ID_LEN, dev, QV_MS_DEVICE_LEN);
    // The label length is the head, plus one for a previous slot, plus the id and device lengths.
    f->label_len = size_t(p + QV_MS_ID_LEN + QV_MS_DEVICE_LEN - f->label);
    return 0;
}

// Only '0'-'9' and 'a'-'f' pass, so each id has exactly one accepted spelling and upper-case names
// are rejected.
bool lower_hex(const char *s, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
    return true;
}

// The length test comes first so a string shorter than the suffix is never compared from before
// its start.
bool ends_with(const char *s, size_t n, const char *suffix, size_t m) { return n >= m && memcmp(s + n - m, suffix, m) == 0; }


// The ring as stored; an absent or invalid file gives an empty ring. false
// when the file could not be read for lack of memory: what it holds is then
// unknown.
bool rinit_load(quorvane_msgstore *ms, quorvane_ms_rinit *ring) {
    // Cleared first, so every early return leaves an empty ring.
    memset(ring, 0, sizeof *ring);
    char path[PATH_BUF];
    wbuf pt;
    bool no_mem = false;
    // An absent or unreadable file returns true with the empty ring; only a read that ran out of
    // memory returns false.
    if (file_path(ms, MS_FILE_RINIT, path) != 0 || !read_into(ms, path, MS_LABEL_RINIT, &pt, &no_mem)) return !no_mem;
    // The decoder has already cleared the ring, so an unreadable file still yields true with an
    // empty ring.
    if (quorvane_ms_rinit_decode(pt.p, pt.n, ring) != 0) mark_unread(ms, path, "is not an id ring this program reads");
    return true;
}

// Reads a whole opaque file into the caller's buffer; 0 when it is absent,
// unusable or larger than cap.
size_t get_opaque(quorvane_msgstore *ms, const char *path, const uint8_t *label, size_t label_len, uint8_t *buf,
                  size_t cap) {
    wbuf pt;
    // A file larger than cap gives 0 and leaves buf untouched.
    if (!read_into(ms, path, label, label_len, &pt) || pt.n > cap) return 0;
    // An empty file also returns 0, the same as an absent one.
    if (pt.n) memcpy(buf, pt.p, pt.n);
    return pt.n;
}

}  // namespace

namespace qv_ms {

// The layout is a version byte, a big-endian 32-bit count, then the entries back to back.
int write_idents(quorvane_msgstore *ms) {
    char path[PATH_BUF];
    if (file_path(ms, MS_FILE_IDENTS, path) != 0) return -1;
    wbuf pt(QV_MS_IDENTS_HDR + QV_MS_IDENT_LEN * ms->ident_count);
    // wbuf leaves p null when its allocation fails.
    if (!pt.p) return -1;
    pt.p[0] = QV_MS_IDENTS_VERSION;
    put_be32(pt.p + 1, uint32_t(ms->ident_count));
    if (ms->ident_count) memcpy(pt.p + QV_MS_IDENTS_HDR, ms->idents, QV_MS_IDENT_LEN * ms->ident_count);
    if (store_write(ms, path, MS_LABEL_IDENTS, pt.p, pt.n) != 0) return -1;
    // The dirty flag is cleared only after a successful write, so a failed write leaves the list
    // still due.
    ms->idents_dirty = 0;
    return 0;
}

// Reads the identity list into a fresh array; an absent file leaves the store's list as it was.
void load_idents(quorvane_msgstore *ms) {
    char path[PATH_BUF];
    wbuf pt;
    if (file_path(ms, MS_FILE_IDENTS, path) != 0 || !read_into(ms, path, MS_LABEL_IDENTS, &pt)) return;
    // The first pass, with no output, only validates and counts.
    long count = quorvane_ms_idents_decode(pt.p, pt.n, nullptr, 0);
    if (count < 0) {
        mark_unread(ms, path, "is not an identity list this program reads");
        return;
    }
    // The capacity is the smallest power of two, from 16 up, that covers the count; 40 entries
    // give 16, 32, 64.
    size_t cap = 16;
    while (cap < size_t(count)) cap *= 2;
    auto *ids = static_cast<quorvane_ms_ident *>(calloc(cap, sizeof(quorvane_ms_ident)));
    if (!ids) {
        mark_unread(ms, path, "cannot be loaded (out of memory)");
        return;
    }
    // The second pass copies the entries; the decoder caps the count at QV_MS_IDENT_MAX, and cap
    // is never below it.
    ms->ident_count = size_t(quorvane_ms_idents_decode(pt.p, pt.n, ids, cap));
    ms->idents = ids;
    ms->ident_cap = cap;
}

/* ---- "usernames.dat" ---- */

namespace {

// The table is allocated once, at full size, on first need, and is reused until usernames_free.
bool usernames_room(quorvane_msgstore *ms) {
    if (!ms->usernames)
        ms->usernames = static_cast<quorvane_ms_username *>(calloc(QV_MS_USERNAMES_MAX, sizeof(quorvane_ms_username)));
    return ms->usernames != nullptr;
}

}  // namespace

int write_usernames(quorvane_msgstore *ms) {
    char path[PATH_BUF];
    if (file_path(ms, MS_FILE_USERNAMES, path) != 0) return -1;
    size_t size = QV_MS_USERNAMES_HDR;
    // Each entry takes the id, one length byte and the name's bytes; this has to match what the
    // writer below emits.
    for (size_t i = 0; i < ms->username_count; i++) size += QV_MS_ID_LEN + 1 + strnlen(ms->usernames[i].name, QV_MS_USERNAME_MAX);
    wbuf pt(size);
    if (!pt.p) return -1;
    writer w{pt.p};
    w.u8(QV_MS_USERNAMES_VERSION);
    w.be32(uint32_t(ms->username_count));
    for (size_t i = 0; i < ms->username_count; i++) {
        w.raw(ms->usernames[i].user_id, QV_MS_ID_LEN);
        w.text8(ms->usernames[i].name, QV_MS_USERNAME_MAX);
    }
    // The file is written only if the writer filled exactly the computed size; any mismatch
    // returns -1 and writes nothing.
    return size_t(w.p - pt.p) == size ? store_write(ms, path, MS_LABEL_USERNAMES, pt.p, pt.n) : -1;
}

void load_usernames(quorvane_msgstore *ms) {
    char path[PATH_BUF];
    wbuf pt;
    if (file_path(ms, MS_FILE_USERNAMES, path) != 0 || !read_into(ms, path, MS_LABEL_USERNAMES, &pt)) return;
    // A counting pass with no output rejects a bad file before any room is allocated.
    const long n = quorvane_ms_usernames_decode(pt.p, pt.n, nullptr, 0);
    if (n < 0) return mark_unread(ms, path, "is not a list of account names this program reads");
    if (!usernames_room(ms)) return mark_unread(ms, path, "cannot be loaded (out of memory)");
    // the decoder clears the room it is given: the names read, not all 2,048
    // (100 KB, past them still zero from their allocation)
    ms->username_count = size_t(quorvane_ms_usernames_decode(pt.p, pt.n, ms->usernames, size_t(n)));
}

// The full table is wiped before it is freed, whatever the count; the pointer and count are reset,
// so usernames_room allocates again next time.
void usernames_free(quorvane_msgstore *ms) {
    if (!ms->usernames) return;
    quorvane_cleanse(ms->usernames, QV_MS_USERNAMES_MAX * sizeof(quorvane_ms_username));
    free(ms->usernames);
    ms->usernames = nullptr;
    ms->username_count = 0;
}

}  // namespace qv_ms

/* ---- plaintext decoders -------------------------------------------------- */

long quorvane_ms_usernames_decode(const uint8_t *pt, size_t n, quorvane_ms_username *out, size_t cap) {
    // The output is cleared even when the input is then rejected.
    if (out) memset(out, 0, cap * sizeof *out);
    if (!pt || n < QV_MS_USERNAMES_HDR || pt[0] != QV_MS_USERNAMES_VERSION) return -1;
    // A header count above QV_MS_USERNAMES_MAX is capped, not refused.
    const size_t count = std::min<size_t>(get_be32(pt + 1), QV_MS_USERNAMES_MAX);
    reader r{pt, n, QV_MS_USERNAMES_HDR};
    size_t got = 0;
    // Entries are still counted past cap, but written to out only below it.
    for (; got < count; got++) {
        quorvane_ms_username e{};
        const uint8_t *id = r.take(QV_MS_ID_LEN);
        // an entry cut short or without a name ends the list
        if (!id || !r.text8(e.name, QV_MS_USERNAME_MAX) || !e.name[0]) break;
        memcpy(e.user_id, id, QV_MS_ID_LEN);
        if (out && got < cap) out[got] = e;
    }
    // Returns the entries actually parsed, which can be fewer than the header claims.
    return long(got);
}

long quorvane_ms_idents_decode(const uint8_t *pt, size_t n, quorvane_ms_ident *out, size_t cap) {
    // The header must hold the version byte and the 32-bit count.
    if (!pt || n <= 4 || pt[0] != QV_MS_IDENTS_VERSION || n < QV_MS_IDENTS_HDR) return -1;
    size_t count = get_be32(pt + 1);
    if (count > QV_MS_IDENT_MAX) count = QV_MS_IDENT_MAX;
    // A count of zero, or more entries than the body holds, rejects the file; bytes after the
    // counted entries are ignored.
    if (count == 0 || (n - QV_MS_IDENTS_HDR) / QV_MS_IDENT_LEN < count) return -1;
    if (out) {
        // At most cap entries are copied, yet the full count is returned.
        size_t take = count < cap ? count : cap;
        memcpy(out, pt + QV_MS_IDENTS_HDR, take * QV_MS_IDENT_LEN);
    }
    return long(count);
}

int quorvane_ms_rinit_decode(const uint8_t *pt, size_t n, quorvane_ms_rinit *out) {
    if (!out) return -1;
    // The output is cleared first, so any rejection leaves an empty ring.
    memset(out, 0, sizeof *out);
    if (!pt || n < QV_MS_RINIT_HDR || n > QV_MS_RINIT_MAX) return -1;
    // The header is two big-endian 16-bit fields: the next slot to fill, then the number of ids
    // held.
    size_t next = get_be16(pt), count = get_be16(pt + 2);
    // The size must be exact: with a count of 3, n must be QV_MS_RINIT_HDR plus three ids, no more
    // and no less.
    if (count > QV_MS_RINIT_SLOTS || next >= QV_MS_RINIT_SLOTS || n != QV_MS_RINIT_HDR + QV_MS_ID_LEN * count) return -1;
    out->next = uint16_t(next);
    out->count = uint16_t(count);
    if (count) memcpy(out->ids, pt + QV_MS_RINIT_HDR, QV_MS_ID_LEN * count);
    return 0;
}

// The layout is a big-endian 64-bit value followed by the state bytes; the returned state pointer
// aims into pt and lives only as long as pt does.
size_t quorvane_ms_rprev_decode(const uint8_t *pt, size_t n, uint64_t *value, const uint8_t **state) {
    if (value) *value = 0;
    if (state) *state = nullptr;
    // At least one state byte is required; a file holding only the value decodes as length 0.
    if (!pt || n <= QV_MS_RPREV_VALUE_LEN) return 0;
    if (value) *value = get_be64(pt);
    if (state) *state = pt + QV_MS_RPREV_VALUE_LEN;
    return n - QV_MS_RPREV_VALUE_LEN;
}

/* ---- ratchet states ------------------------------------------------------ */

// Session states, prekey sets and the answered-preamble ring are keys: a batch
// never holds them back, and what the batch holds goes to disk before them,
// so no stepped session is ever on disk ahead of the message it opened.
static int marked_first(quorvane_msgstore *ms) { return ms->batch_depth ? write_due(ms) : 0; }

int quorvane_msgstore_put_ratchet(quorvane_msgstore *ms, const uint8_t conv_id[16], const uint8_t device[32],
                                  const uint8_t *state, size_t len) {
    peer_file f;
    // The state is stored as given, under the current-ratchet path and label.
    if (!ms || !conv_id || !device || !state || peer_file_of(ms, conv_id, device, -1, &f) != 0) return -1;
    // A batch in progress is flushed first, so this key never reaches the disk ahead of the
    // messages queued before it.
    if (marked_first(ms) != 0) return -1;
    return store_write(ms, f.path, f.label, f.label_len, state, len);
}

int quorvane_msgstore_has_ratchet(const quorvane_msgstore *ms, const uint8_t conv_id[16], const uint8_t device[32]) {
    peer_file f;
    if (!ms || !conv_id || !device || peer_file_of(ms, conv_id, device, -1, &f) != 0) return 0;
    // The write queue is checked before the disk, since its entry is the newer one.
    switch (behind_lookup(ms, f.path, nullptr, nullptr)) {  // a state queued for the disk counts as there
    case behind_pending::written: return 1;
    case behind_pending::removed: return 0;
    default: break;
    }
    struct stat st;
    // lstat checks the directory entry itself; a link counts as present, and the contents are not
    // read.
    return lstat(f.path, &st) == 0 ? 1 : 0;
}

size_t quorvane_msgstore_get_ratchet(quorvane_msgstore *ms, const uint8_t conv_id[16], const uint8_t device[32],
                                     uint8_t *buf, size_t cap) {
    peer_file f;
    if (!ms || !conv_id || !device || !buf || peer_file_of(ms, conv_id, device, -1, &f) != 0) return 0;
    // A state larger than cap reads as absent, and buf stays untouched.
    return get_opaque(ms, f.path, f.label, f.label_len, buf, cap);
}

// Returns -1 without a store, 1 when an id is missing, or store_remove's result otherwise.
int quorvane_msgstore_drop_ratchet(quorvane_msgstore *ms, const uint8_t conv_id[16], const uint8_t device[32]) {
    if (!ms) return -1;
    if (!conv_id || !device) return 1;
    peer_file f;
    if (peer_file_of(ms, conv_id, device, -1, &f) != 0) return -1;
    int rc = store_remove(ms, f.path);
    // removed_sync runs only after a removal that succeeded.
    if (rc == 0) removed_sync(ms);
    return rc;
}

int quorvane_msgstore_put_ratchet_prev(quorvane_msgstore *ms, const uint8_t conv_id[16], const uint8_t device[32],
                                       unsigned slot, uint64_t value, const uint8_t *state, size_t len) {
    peer_file f;
    // Slots run from 0 to QV_MS_RPREV_SLOTS - 1; any slot outside that range is refused.
    if (!ms || !conv_id || !device || !state || slot >= QV_MS_RPREV_SLOTS) return -1;
    if (len > QV_MS_FILE_MAX || peer_file_of(ms, conv_id, device, int(slot), &f) != 0) return -1;
    // The buffer is allocated before the batch is flushed, so an allocation failure writes nothing
    // at all.
    wbuf pt(QV_MS_RPREV_VALUE_LEN + len);
    if (!pt.p) return -1;
    if (marked_first(ms) != 0) return -1;
    // The value goes in first, big-endian, as quorvane_ms_rprev_decode expects it.
    put_be64(pt.p, value);
    if (len) memcpy(pt.p + QV_MS_RPREV_VALUE_LEN, state, len);
    return store_write(ms, f.path, f.label, f.label_len, pt.p, pt.n);
}

size_t quorvane_msgstore_get_ratchet_prev(quorvane_msgstore *ms, const uint8_t conv_id[16], const uint8_t device[32],
                                          unsigned slot, uint64_t *value, uint8_t *buf, size_t cap) {
    // The value is zeroed first, so every failure reports 0.
    if (value) *value = 0;
    peer_file f;
    if (!ms || !conv_id || !device || !buf || slot >= QV_MS_RPREV_SLOTS) return 0;
    if (peer_file_of(ms, conv_id, device, int(slot), &f) != 0) return 0;
    wbuf pt;
    if (!read_into(ms, f.path, f.label, f.label_len, &pt)) return 0;
    uint64_t v = 0;
    const uint8_t *state = nullptr;
    size_t len = quorvane_ms_rprev_decode(pt.p, pt.n, &v, &state);
    // An empty state or one larger than cap gives 0 and leaves buf untouched.
    if (len == 0 || len > cap) return 0;
    memcpy(buf, state, len);
    // The value is set only once the state has been copied.
    if (value) *value = v;
    return len;
}

// Failures are silent: a bad slot or id, or a removal that fails, simply does nothing.
void quorvane_msgstore_drop_ratchet_prev(quorvane_msgstore *ms, const uint8_t conv_id[16], const uint8_t device[32],
                                         unsigned slot) {
    peer_file f;
    if (!ms || !conv_id || !device || slot >= QV_MS_RPREV_SLOTS || peer_file_of(ms, conv_id, device, int(slot), &f) != 0)
        return;
    if (store_remove(ms, f.path) == 0) removed_sync(ms);
}

// Names found in the store directory are outside input like file contents:
// anything may lie there, so only exact, lower-case names are taken.
int quorvane_ms_ratchet_name_parse(const char *name, const uint8_t conv_id[16], uint8_t device_out[32]) {
    if (!name || !conv_id || !device_out) return 0;
    // The strnlen bound stops one past the expected length, so a longer name is measured as too
    // long without scanning it all.
    const size_t n = strnlen(name, RATCHET_NAME + 1);
    // The expected shape is "r_<conv hex>_<device hex>.dat"; the second underscore sits just
    // before the device part.
    if (n != RATCHET_NAME || name[0] != 'r' || name[1] != '_' || name[RATCHET_PREFIX - 1] != '_' ||
        !ends_with(name, n, ".dat", 4))
        return 0;
    char hc[HEX_ID + 1];
    // The conversation part must equal the lower-case hex of the given conversation, so a name
    // from another conversation fails.
    if (n_hex_encode_to(hc, sizeof hc, conv_id, QV_MS_ID_LEN) != HEX_ID || memcmp(name + 2, hc, HEX_ID) != 0) return 0;
    // The device part is checked as lower-case hex before it is decoded, which keeps upper-case
    // names out.
    if (!lower_hex(name + RATCHET_PREFIX, HEX_DEVICE)) return 0;
    return n_hex_decode_to(device_out, QV_MS_DEVICE_LEN, name + RATCHET_PREFIX, QV_MS_DEVICE_LEN) == 1 ? 1 : 0;
}

// Matches both the current "r_" files and the previous "rp" files of one device, in any
// conversation, by the suffix "_<device hex>.dat".
int quorvane_ms_peer_name_of_device(const char *name, const uint8_t device[32]) {
    if (!name || !device) return 0;
    // The buffer holds "_", the device hex, ".dat" and a terminator; it starts out as "_".
    char suffix[1 + HEX_DEVICE + 4 + 1] = "_";
    if (n_hex_encode_to(suffix + 1, sizeof suffix - 1, device, QV_MS_DEVICE_LEN) != HEX_DEVICE) return 0;
    memcpy(suffix + 1 + HEX_DEVICE, ".dat", 5);
    const size_t sl = sizeof suffix - 1, n = strnlen(name, NAME_MAX + 1);  // a file name, as a directory entry holds it
    // Only the first two characters and the suffix are checked, and n > sl requires something
    // before the suffix.
    return n > sl && name[0] == 'r' && (name[1] == '_' || name[1] == 'p') && ends_with(name, n, suffix, sl) ? 1 : 0;
}

namespace {

// A device-session file's conversation and device, for any conversation.
bool ratchet_name_any(const char *name, uint8_t conv[QV_MS_ID_LEN], uint8_t dev[QV_MS_DEVICE_LEN]) {
    // The conversation is decoded from the name itself, then checked through the same parser used
    // for a known conversation.
    if (strnlen(name, RATCHET_NAME + 1) != RATCHET_NAME || !lower_hex(name + 2, HEX_ID) ||
        n_hex_decode_to(conv, QV_MS_ID_LEN, name + 2, QV_MS_ID_LEN) != 1)
        return false;
    return quorvane_ms_ratchet_name_parse(name, conv, dev) == 1;
}

// The last part of a path; a name alone is itself.
const char *base_name(const char *path) {
    // The name is everything after the last '/'.
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Each file of the store directory that `of` takes (by path or by name) as
// the queue will leave the directory: a file queued counts, one whose
// removal is queued does not. Without memory for that view the queue is
// written first and the directory alone tells. One walk of the directory;
// take gets each name once.
template <typename Take>
void each_file(const quorvane_msgstore *ms, bool (*of)(const char *path, const void *arg), const void *arg, Take take) {
    // Each pair is a queued path and whether it is queued as a write (true) or as a removal.
    std::vector<std::pair<std::string, bool>> queued;
    // If the queue cannot be listed, its matching entries are flushed to disk, so the directory
    // alone is then current.
    if (!behind_lookup_each(ms, of, arg, &queued)) behind_flush_if(ms, of, arg);
    DIR *d = opendir(ms->dir);
    if (!d) return;
    while (struct dirent *e = readdir(d)) {
        // The filter sees the bare entry name; base_name leaves such a name unchanged.
        if (!of(e->d_name, arg)) continue;
        char path[PATH_BUF];
        // A file that also has a queue entry is skipped here; the loop below either takes it
        // (queued write) or drops it (queued removal).
        const bool in_queue = !queued.empty() && file_path(ms, e->d_name, path) == 0 &&
                              std::any_of(queued.begin(), queued.end(), [&](const auto &q) { return q.first == path; });
        if (!in_queue) take(e->d_name);  // else counted below as the queue leaves it
    }
    closedir(d);
    // Queued writes are taken even when their file is not on disk yet.
    for (const auto &q : queued)
        if (q.second) take(base_name(q.first.c_str()));
}

// Each device-session file of one conversation (or of all, without one).
template <typename Take>
void each_ratchet(const quorvane_msgstore *ms, const uint8_t *conv_id, Take take) {
    // A lambda without captures converts to the plain function pointer that each_file needs; a
    // null conversation matches every conversation.
    static constexpr auto of = [](const char *path, const void *conv) {
        uint8_t c[QV_MS_ID_LEN], dev[QV_MS_DEVICE_LEN];
        return conv ? quorvane_ms_ratchet_name_parse(base_name(path), static_cast<const uint8_t *>(conv), dev) == 1
                    : ratchet_name_any(base_name(path), c, dev);
    };
    uint8_t conv[QV_MS_ID_LEN], dev[QV_MS_DEVICE_LEN];
    // Each name is parsed again to recover its conversation and device; conv and dev are reused
    // between calls.
    each_file(ms, of, conv_id, [&](const char *name) {
        if (conv_id ? quorvane_ms_ratchet_name_parse(name, conv_id, dev) == 1 : ratchet_name_any(name, conv, dev))
            take(conv_id ? conv_id : conv, dev);
    });
}

}  // namespace

size_t quorvane_msgstore_ratchet_devices(const quorvane_msgstore *ms, const uint8_t conv_id[16], uint8_t (*out)[32],
                                         size_t cap) {
    // found counts every device, while out is filled only up to cap, so a result above cap tells
    // the caller how many there are.
    if (!ms || !conv_id) return 0;
    size_t found = 0;
    each_ratchet(ms, conv_id, [&](const uint8_t *, const uint8_t *dev) {
        if (out && found < cap) memcpy(out[found], dev, QV_MS_DEVICE_LEN);
        found++;
    });
    return found;
}

std::vector<quorvane_ms_ratchet_file> quorvane_msgstore_ratchet_files(const quorvane_msgstore *ms) {
    std::vector<quorvane_ms_ratchet_file> all;
    if (!ms) return all;
    // If memory runs out while listing, the result is empty rather than partial.
    try {
        each_ratchet(ms, nullptr, [&](const uint8_t *conv, const uint8_t *dev) {
            quorvane_ms_ratchet_file f;
            memcpy(f.conv, conv, QV_MS_ID_LEN);
            memcpy(f.device, dev, QV_MS_DEVICE_LEN);
            all.push_back(f);
        });
    } catch (const std::bad_alloc &) {
        all.clear();
    }
    // Sorted byte-wise by conversation, then by device, so the order does not depend on the
    // directory's.
    std::sort(all.begin(), all.end(), [](const auto &a, const auto &b) {
        const int c = memcmp(a.conv, b.conv, QV_MS_ID_LEN);
        return c ? c < 0 : memcmp(a.device, b.device, QV_MS_DEVICE_LEN) < 0;
    });
    return all;
}

int quorvane_msgstore_drop_ratchet_device(quorvane_msgstore *ms, const uint8_t device[32]) {
    if (!ms || !device) return 0;
    static constexpr auto of = [](const char *path, const void *dev) {
        return quorvane_ms_peer_name_of_device(base_name(path), static_cast<const uint8_t *>(dev)) == 1;
    };
    // the files as the queue leaves them: while capturing, each removal is
    // queued behind what is queued already, and nothing is written here
    std::vector<std::string> names;
    try {
        // The names are gathered first and removed afterwards, so the directory is never changed
        // while it is being read.
        each_file(ms, of, device, [&](const char *name) { names.emplace_back(name); });
    } catch (const std::bad_alloc &) {
        n_log(LOG_ERR, "msgstore: out of memory listing a revoked device's sessions");
        // Out of memory removes nothing and reports 0.
        return 0;
    }
    int removed = 0;
    for (const std::string &name : names) {
        char path[PATH_BUF];
        // Only removals that return 0 are counted.
        if (file_path(ms, name.c_str(), path) == 0 && store_remove(ms, path) == 0) removed++;
    }
    // One removed_sync covers every removal made.
    if (removed) removed_sync(ms);
    return removed;
}

/* ---- session-initiation ids, prekeys, identities ------------------------- */

int quorvane_msgstore_rinit_seen(quorvane_msgstore *ms, const uint8_t id[16]) {
    if (!ms || !id) return 0;
    // an id that could not be checked counts as seen: a replayed session
    // initiation must not get through because memory ran short
    auto *ring = n_calloc(ring, 1, quorvane_ms_rinit);
    // Without memory for the ring, the id is reported as seen.
    if (!ring) return 1;
    // A ring that ran out of memory while loading also counts as seen, and the search below is
    // skipped.
    int seen = rinit_load(ms, ring) ? 0 : 1;
    for (size_t i = 0; i < ring->count && !seen; i++) seen = memcmp(ring->ids[i], id, QV_MS_ID_LEN) == 0;
    // The ring is wiped before it is freed.
    quorvane_cleanse(ring, sizeof *ring);
    free(ring);
    return seen;
}

int quorvane_msgstore_rinit_note(quorvane_msgstore *ms, const uint8_t id[16]) {
    if (!ms || !id) return -1;
    char path[PATH_BUF];
    if (file_path(ms, MS_FILE_RINIT, path) != 0) return -1;
    auto *ring = n_calloc(ring, 1, quorvane_ms_rinit);
    // The buffer is sized for a full ring; only the part in use is written.
    wbuf pt(QV_MS_RINIT_MAX);
    int rc = -1;
    // a ring that could not be read is not rewritten with this one id alone
    if (ring && pt.p && marked_first(ms) == 0 && rinit_load(ms, ring)) {
        // The id goes into the next slot, so once the ring has wrapped it replaces the oldest id.
        size_t at = ring->next;
        memcpy(ring->ids[at], id, QV_MS_ID_LEN);
        ring->next = uint16_t((at + 1) % QV_MS_RINIT_SLOTS);
        // count grows until the ring is full and then stays at QV_MS_RINIT_SLOTS; with next at the
        // last slot, next wraps to 0 and count becomes QV_MS_RINIT_SLOTS.
        if (ring->count < at + 1) ring->count = uint16_t(at + 1);
        put_be16(pt.p, ring->next);
        put_be16(pt.p + 2, ring->count);
        memcpy(pt.p + QV_MS_RINIT_HDR, ring->ids, QV_MS_ID_LEN * ring->count);
        // Exactly the header plus count ids is written, the size quorvane_ms_rinit_decode
        // requires.
        rc = store_write(ms, path, MS_LABEL_RINIT, pt.p, QV_MS_RINIT_HDR + QV_MS_ID_LEN * ring->count);
    }
    if (ring) quorvane_cleanse(ring, sizeof *ring);
    free(ring);
    return rc;
}

int quorvane_msgstore_put_prekeys(quorvane_msgstore *ms, const uint8_t *data, size_t len) {
    char path[PATH_BUF];
    // The batch is flushed first, as for ratchet states.
    if (!ms || !data || file_path(ms, MS_FILE_PREKEYS, path) != 0 || marked_first(ms) != 0) return -1;
    return store_write(ms, path, MS_LABEL_PREKEYS, data, len);
}

size_t quorvane_msgstore_get_prekeys(quorvane_msgstore *ms, uint8_t *buf, size_t cap) {
    char path[PATH_BUF];
    if (!ms || !buf || file_path(ms, MS_FILE_PREKEYS, path) != 0) return 0;
    // The prekey label is handed over as raw bytes with its length.
    return get_opaque(ms, path, reinterpret_cast<const uint8_t *>(MS_LABEL_PREKEYS.data()), MS_LABEL_PREKEYS.size(), buf,
                      cap);
}

int quorvane_msgstore_set_username(quorvane_msgstore *ms, const uint8_t user_id[16], const char *name) {
    // Bounded at one past the maximum, so a name that is too long measures as QV_MS_USERNAME_MAX +
    // 1.
    const size_t len = name ? strnlen(name, QV_MS_USERNAME_MAX + 1) : 0;
    if (!ms || !user_id || len == 0 || len > QV_MS_USERNAME_MAX) return -1;
    // Control characters and DEL are refused; bytes from 0x80 upward pass.
    for (size_t i = 0; i < len; i++)
        if (static_cast<unsigned char>(name[i]) < 0x20 || name[i] == 0x7f) return -1;
    if (!usernames_room(ms)) return -1;
    size_t at = 0;
    while (at < ms->username_count && memcmp(ms->usernames[at].user_id, user_id, QV_MS_ID_LEN) != 0) at++;
    // The same name for the same user returns 0 without writing anything.
    if (at < ms->username_count && strcmp(ms->usernames[at].name, name) == 0) return 0;
    // With the table full and a new user, entry 0 is dropped by shifting the rest down, and the
    // new entry goes into the last slot.
    if (at == ms->username_count && at == QV_MS_USERNAMES_MAX) {
        memmove(ms->usernames, ms->usernames + 1, (QV_MS_USERNAMES_MAX - 1) * sizeof(quorvane_ms_username));
        at = --ms->username_count;
    }
    quorvane_ms_username &e = ms->usernames[at];
    memset(&e, 0, sizeof e);
    memcpy(e.user_id, user_id, QV_MS_ID_LEN);
    memcpy(e.name, name, len);
    // count grows only when the entry was appended; replacing a name leaves it as it was.
    if (at == ms->username_count) ms->username_count++;
    // a name not written is still shown until the store closes, and learned
    // again at the next look-up
    return write_usernames(ms) == 0 ? 0 : -1;
}

int quorvane_msgstore_username(const quorvane_msgstore *ms, const uint8_t user_id[16], char *buf, size_t size) {
    if (!ms || !user_id || !buf || size == 0) return -1;
    // buf is an empty string whenever the user is not found.
    buf[0] = '\0';
    for (size_t i = 0; i < ms->username_count; i++)
        if (memcmp(ms->usernames[i].user_id, user_id, QV_MS_ID_LEN) == 0) {
            // snprintf cuts a long name to fit size, always with a terminator.
            snprintf(buf, size, "%s", ms->usernames[i].name);
            return 1;
        }
    return 0;
}

// Returns 1 if the stored key matches, -1 if it differs, 0 if the user was just added, and -2 on
// error or a full list.
int quorvane_msgstore_identity_tofu(quorvane_msgstore *ms, const uint8_t user_id[16], const uint8_t key[32]) {
    if (!ms || !user_id || !key) return -2;
    for (size_t i = 0; i < ms->ident_count; i++)
        if (memcmp(ms->idents[i].user_id, user_id, QV_MS_ID_LEN) == 0)
            return quorvane_ct_eq(ms->idents[i].key, key, QV_KEY_LEN) ? 1 : -1;
    if (ms->ident_count >= QV_MS_IDENT_MAX) return -2;
    if (ms->ident_count == ms->ident_cap) {
        // The capacity doubles, starting from 16.
        size_t cap = ms->ident_cap ? ms->ident_cap * 2 : 16;
        auto *grown = static_cast<quorvane_ms_ident *>(calloc(cap, sizeof(quorvane_ms_ident)));
        if (!grown) return -2;
        if (ms->ident_count) memcpy(grown, ms->idents, ms->ident_count * sizeof(quorvane_ms_ident));
        // The old array is wiped before it is freed.
        if (ms->idents) quorvane_cleanse(ms->idents, ms->ident_cap * sizeof(quorvane_ms_ident));
        free(ms->idents);
        ms->idents = grown;
        ms->ident_cap = cap;
    }
    quorvane_ms_ident &e = ms->idents[ms->ident_count++];
    memcpy(e.user_id, user_id, QV_MS_ID_LEN);
    memcpy(e.key, key, QV_KEY_LEN);
    // inside a batch the list is written at its end, before the conversation
    // list that names the member: a crash loses both, and the next sync brings
    // the member back to be seen first again
    if (ms->batch_depth) {
        // The flag leaves the write for the end of the batch.
        ms->idents_dirty = 1;
        return 0;
    }
    // If the write fails, the new entry is wiped and removed again, so memory keeps only what was
    // written.
    if (write_idents(ms) != 0) {
        quorvane_cleanse(&e, sizeof e);
        ms->ident_count--;
        return -2;
    }
    return 0;
}

