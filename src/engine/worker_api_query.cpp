// The screens' questions about presence, read state, profiles, safety
// numbers, delivery and settings, and the few requests that go with them.
// A reader answers from the open message store under the worker's locks, or
// from the copies the connected run keeps under the mutex; each copies out
// one answer and never walks more of the store than that answer needs.
#include "worker_internal.h"

#include "client_msgact.h"
#include "client_search.h"
#include "client_seal.h"
#include "engine_clock.h"
#include "n_log.h"
#include "quorvane_crypto.h"
#include "quorvane_msg.h"
#include "quorvane_safety.h"
#include "quorvane_text.h"

#include <algorithm>
#include <sched.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

namespace {

constexpr uint64_t TYPING_SHOWN_MS = 6000;
constexpr size_t SAFETY_TEXT = 72;
constexpr size_t REPLY_REF = 25;       // type, quoted author, quoted counter

// The presence entry of a conversation's peer, or -1. Both locks held.
int presence_index(const quorvane_worker *w, const quorvane_msgstore *ms, const uint8_t conv_id[16]) {
    uint8_t peer[16];
    if (quorvane_msgstore_get_peer(ms, conv_id, peer, nullptr) != 1) return -1;
    for (size_t i = 0; i < w->presence_count; i++)
        if (std::memcmp(w->presence_ids[i], peer, 16) == 0) return static_cast<int>(i);
    return -1;
}

// The names others mention us by: our profile's and the account's (a
// mention completed here is "@" and the username). Both locks held.
struct own_names {
    char display[QV_MS_NAME_MAX + 1];
    const char *username;
};

void own_name(const quorvane_worker *w, const quorvane_msgstore *ms, own_names *out) {
    char about[QV_MS_ABOUT_MAX + 1];
    out->display[0] = 0;
    if (quorvane_msgstore_get_self_profile(ms, out->display, sizeof out->display, about, sizeof about) < 0) out->display[0] = 0;
    out->username = w->username ? w->username : "";
}

bool mentions_text(const own_names &n, const char *text, size_t len) {
    const std::string t(text, len);
    return (n.display[0] && quorvane_text_mentions(t.c_str(), n.display) == 1) ||
           (n.username[0] && quorvane_text_mentions(t.c_str(), n.username) == 1);
}

// Whether a message's text names us: a text message's body, or a reply's
// own text after the reference it quotes.
bool mentions_name(const void *names, uint8_t type, const char *text, size_t len) {
    const own_names &n = *static_cast<const own_names *>(names);
    len = std::min(len, QV_MS_TEXT_MAX);
    if (type == QV_MSG_TEXT) return mentions_text(n, text, len);
    if (type != QV_MSG_REPLY || len <= REPLY_REF) return false;
    uint8_t quoted[16];
    uint64_t counter = 0;
    const char *t = nullptr;
    size_t tl = 0;
    return quorvane_msg_reply_decode(reinterpret_cast<const uint8_t *>(text), len, quoted, &counter, &t, &tl) == 0 &&
           mentions_text(n, t, tl);
}

// Whether one of the unread messages of others mentions us: walked from the
// newest back to the read mark, once per change of the messages, the mark
// or the display name (the account's name never changes under one store).
// Both locks held.
bool mentioned_since_mark(const quorvane_worker *w, const quorvane_msgstore *ms, const uint8_t conv_id[16]) {
    own_names names;
    own_name(w, ms, &names);
    if (!names.display[0] && !names.username[0]) return false;
    return quorvane_msgstore_unread_any(ms, conv_id, w->status.user_id, names.display, mentions_name, &names) == 1;
}

// Whether the conversation's device sessions are all with our own devices
// (or there are none): a peer is then reached only by the conversation key.
bool no_peer_session(quorvane_msgstore *ms, const uint8_t conv_id[16], const uint8_t own[16]) {
    return quorvane_msgstore_ratchet_devices(ms, conv_id, nullptr, 0) == 0 || quorvane_cs_dm_self_only(ms, conv_id, own) == 1;
}

// Copies `src` into buf with truncation; false when src is empty.
bool copy_shown(char *buf, size_t size, const char *src) {
    if (!src[0]) return false;
    quorvane_copy_cstr(buf, size, src);
    return true;
}

}  // namespace

/* ---- typing, presence and read state ---- */

int quorvane_worker_send_typing(quorvane_worker *w, const uint8_t conv_id[16]) {
    if (!w || !conv_id) return -1;
    // a typing notice tells the peer the user is there: not while they hide that they are online
    if (!worker_read(w, [&] { return w->presence_public; })) return -1;
    return cmd_enqueue(w, wcmd_new(QV_WCMD_SEND_TYPING, conv_id));
}

uint64_t quorvane_worker_peer_typing_left_ms(quorvane_worker *w, const uint8_t conv_id[16]) {
    if (!w || !conv_id) return 0;
    const uint64_t now = quorvane_engine_now_ms();
    return worker_read(w, [&]() -> uint64_t {
        if (w->typing_counter == 0 || std::memcmp(w->typing_conv, conv_id, 16) != 0) return 0;
        const uint64_t until = w->typing_counter + TYPING_SHOWN_MS;
        return now < until ? until - now : 0;
    });
}

int quorvane_worker_peer_typing(quorvane_worker *w, const uint8_t conv_id[16]) {
    return quorvane_worker_peer_typing_left_ms(w, conv_id) > 0 ? 1 : 0;
}

int quorvane_worker_conv_peer_online(quorvane_worker *w, const uint8_t conv_id[16]) {
    if (!w || !conv_id) return 0;
    return store_read(w, 0, [&](quorvane_msgstore *ms) {
        const int i = presence_index(w, ms, conv_id);
        return i < 0 ? 0 : static_cast<int>(w->presence_online[i]);
    });
}

uint64_t quorvane_worker_conv_peer_last_seen(quorvane_worker *w, const uint8_t conv_id[16]) {
    if (!w || !conv_id) return 0;
    return store_read(w, uint64_t{0}, [&](quorvane_msgstore *ms) {
        const int i = presence_index(w, ms, conv_id);
        return i < 0 ? uint64_t{0} : w->presence_seen[i];
    });
}

// Signed in, the next pass tells the server: a user who hides their
// presence must not stay visible until the next sign-in.
void quorvane_worker_set_presence_public(quorvane_worker *w, int on) {
    if (!w) return;
    pthread_mutex_lock(&w->mu);
    w->presence_public = on ? 1 : 0;
    w->presence_dirty = 1;
    pthread_mutex_unlock(&w->mu);
    worker_wake(w);  // at once, not after the idle wait
}

int quorvane_worker_presence_public(quorvane_worker *w) {
    if (!w) return 1;
    return worker_read(w, [&] { return w->presence_public; });
}

int quorvane_worker_mark_read(quorvane_worker *w, const uint8_t conv_id[16]) {
    if (!w || !conv_id) return -1;
    quorvane_wcmd *c = wcmd_new(QV_WCMD_MARK_READ, conv_id);
    if (!c) return -1;
    // what the user had read when asking: the receipt names no later message
    c->value = store_read(w, uint64_t{0}, [&](quorvane_msgstore *ms) { return quorvane_msgstore_read_mark(ms, conv_id); });
    return cmd_enqueue(w, c);
}

int quorvane_worker_mark_read_upto(quorvane_worker *w, const uint8_t conv_id[16]) {
    if (!w || !conv_id) return -1;
    uint64_t at = 0;
    const int moved = store_read(w, -1, [&](quorvane_msgstore *ms) {
        (void)quorvane_msgstore_unread(ms, conv_id, nullptr, &at);
        if (at == 0) return 0;
        at = std::max(at, quorvane_msgstore_sync_cursor(ms, conv_id));
        const uint64_t before = quorvane_msgstore_read_mark(ms, conv_id);
        // a mark that moved but whose file write failed still moved: the next write keeps it
        (void)quorvane_msgstore_set_read_mark(ms, conv_id, at);
        return quorvane_msgstore_read_mark(ms, conv_id) > before ? 1 : 0;
    });
    if (moved != 1) return moved;
    quorvane_wcmd *c = wcmd_new(QV_WCMD_MARK_READ_UPTO, conv_id);
    if (!c) return -1;
    c->value = at;
    return cmd_enqueue(w, c) == 0 ? 1 : -1;
}

uint64_t quorvane_worker_conv_read_cursor(quorvane_worker *w, const uint8_t conv_id[16]) {
    if (!w || !conv_id) return 0;
    return store_read(w, uint64_t{0}, [&](quorvane_msgstore *ms) { return quorvane_msgstore_get_read(ms, conv_id); });
}

size_t quorvane_worker_unread(quorvane_worker *w, const uint8_t conv_id[16], int *mentioned) {
    if (mentioned) *mentioned = 0;
    if (!w || !conv_id) return 0;
    return store_read(w, size_t{0}, [&](quorvane_msgstore *ms) {
        const size_t n = quorvane_msgstore_unread(ms, conv_id, w->status.user_id, nullptr);
        if (n && mentioned) *mentioned = mentioned_since_mark(w, ms, conv_id) ? 1 : 0;
        return n;
    });
}

size_t quorvane_worker_unread_rows(quorvane_worker *w, quorvane_unread_row *out, size_t max) {
    if (!w || (!out && max)) return 0;
    return store_read(w, size_t{0}, [&](quorvane_msgstore *ms) {
        size_t got = 0;
        const size_t n = quorvane_msgstore_conv_count(ms);
        for (size_t i = 0; i < n && got < max; i++) {
            const quorvane_ms_conv *c = quorvane_msgstore_conv_at(ms, i);
            if (!c || quorvane_msgstore_effective(ms, c->id, 0) == 1) continue;  // muted
            const size_t unread = quorvane_msgstore_unread(ms, c->id, w->status.user_id, nullptr);
            if (!unread) continue;
            quorvane_unread_row &r = out[got++];
            std::memcpy(r.conv_id, c->id, 16);
            r.count = unread;
            r.mention = mentioned_since_mark(w, ms, c->id) ? 1 : 0;
            r.kind = static_cast<int8_t>(quorvane_msgstore_kind(ms, c->id));
        }
        return got;
    });
}

uint64_t quorvane_worker_store_stamp(quorvane_worker *w) {
    if (!w) return 0;
    return store_read(w, uint64_t{0}, [&](quorvane_msgstore *ms) { return worker_store_stamp(w, ms); });
}

uint32_t quorvane_worker_read_marks_epoch(quorvane_worker *w) {
    if (!w) return 0;
    return worker_read(w, [&] { return w->read_marks_epoch; });
}

int64_t quorvane_worker_last_sync_age(quorvane_worker *w) {
    if (!w) return -1;
    const uint64_t synced = worker_read(w, [&] { return w->last_sync; });
    if (synced == 0) return -1;
    const auto now = static_cast<uint64_t>(std::time(nullptr));
    return now > synced ? static_cast<int64_t>(now - synced) : 0;
}

/* ---- interface session and profiles ---- */

struct worker_session_due {
    int flag;
    uint8_t value[16];
    uint32_t number;
    char text[QV_MS_SESSION_TEXT_MAX + 1];
    size_t n;
    quorvane_ms_draft drafts[QV_MS_SESSION_DRAFTS];
};

namespace {

void due_free(worker_session_due **d) {
    if (!*d) return;
    quorvane_cleanse(*d, sizeof **d);
    std::free(*d);
    *d = nullptr;
}

int due_write(quorvane_msgstore *ms, const worker_session_due &d) {
    return quorvane_msgstore_set_session(ms, d.flag, d.value, d.number, d.text, d.drafts, d.n);
}

}  // namespace

int quorvane_worker_save_session(quorvane_worker *w, int flag, const uint8_t value[16], uint32_t number, const char *text,
                                 const quorvane_ms_draft *drafts, size_t n) {
    if (!w || !value) return -1;
    return store_read(w, -1, [&](quorvane_msgstore *ms) {
        due_free(&w->session_due);  // older than this: never to be written over it
        return quorvane_msgstore_set_session(ms, flag, value, number, text, drafts, n);
    });
}

int quorvane_worker_save_session_soon(quorvane_worker *w, int flag, const uint8_t value[16], uint32_t number, const char *text,
                                      const quorvane_ms_draft *drafts, size_t n) {
    if (!w || !value) return -1;
    auto *d = static_cast<worker_session_due *>(std::calloc(1, sizeof(worker_session_due)));
    if (!d) return -1;
    d->flag = flag;
    std::memcpy(d->value, value, 16);
    d->number = number;
    std::snprintf(d->text, sizeof d->text, "%s", text ? text : "");
    d->n = drafts ? std::min<size_t>(n, QV_MS_SESSION_DRAFTS) : 0;
    if (d->n) std::memcpy(d->drafts, drafts, d->n * sizeof *drafts);
    worker_read(w, [&] {
        due_free(&w->session_due);
        w->session_due = d;
        return 0;
    });
    worker_wake(w);
    return 0;
}

void worker_session_step(quorvane_worker *w) {
    if (!worker_read(w, [&] { return w->session_due != nullptr; })) return;
    // written under store_mu alone, as the pump writes: a screen's getter
    // that takes mu alone never waits for the disk
    pthread_mutex_lock(&w->store_mu);
    worker_session_due *d = worker_read(w, [&] { return std::exchange(w->session_due, nullptr); });
    if (d && w->ms && due_write(w->ms, *d) != 0) n_log(LOG_ERR, "worker: the open conversation and the drafts could not be kept");
    pthread_mutex_unlock(&w->store_mu);
    due_free(&d);
}

void worker_session_flush(quorvane_worker *w) {
    if (w->session_due && w->ms && due_write(w->ms, *w->session_due) != 0)
        n_log(LOG_ERR, "worker: the open conversation and the drafts could not be kept at the end");
    due_free(&w->session_due);
}

int quorvane_worker_load_session(quorvane_worker *w, int *flag, uint8_t value[16], uint32_t *number, char *buf, size_t size,
                                 quorvane_ms_draft *drafts, size_t cap, size_t *n) {
    if (n) *n = 0;
    if (!w || !flag || !value || !number || !buf || size == 0) return -1;
    buf[0] = 0;
    return store_read(w, -1, [&](quorvane_msgstore *ms) {
        return quorvane_msgstore_get_session(ms, flag, value, number, buf, size, drafts, cap, n);
    });
}

// Once per conversation and connection. A command that could not be queued
// leaves no entry behind: the next call tries again.
int quorvane_worker_send_profile(quorvane_worker *w, const uint8_t conv_id[16]) {
    if (!w || !conv_id) return -1;
    const int listed = worker_read(w, [&] {
        if (worker_id_listed(w->answered, w->answered_count, conv_id)) return 1;
        if (w->answered_count < QV_W_PROFILE_ANSWERED) {
            std::memcpy(w->answered[w->answered_count++], conv_id, 16);
            return 2;
        }
        return 0;
    });
    if (listed == 1) return 0;
    if (cmd_enqueue(w, wcmd_new(QV_WCMD_SEND_PROFILE, conv_id)) == 0) return 0;
    if (listed == 2) {
        pthread_mutex_lock(&w->mu);
        for (size_t i = 0; i < w->answered_count; i++)
            if (std::memcmp(w->answered[i], conv_id, 16) == 0) {
                std::memmove(w->answered[i], w->answered[i + 1], (w->answered_count - i - 1) * 16);
                w->answered_count--;
                break;
            }
        pthread_mutex_unlock(&w->mu);
    }
    return -1;
}

int quorvane_worker_set_self_profile(quorvane_worker *w, const char *name, const char *about) {
    if (!w) return -1;
    uint8_t ids[QV_W_PROFILE_ANSWERED][16];
    size_t count = 0;
    const int r = store_read(w, -1, [&](quorvane_msgstore *ms) {
        const int stored = quorvane_msgstore_set_self_profile(ms, name ? name : "", about ? about : "") == 0 &&
                           quorvane_msgstore_self_profile_edited(ms, cs_wall_ms()) == 0;
        w->answered_count = 0;  // what they got is no longer our profile
        if (!stored) return -1;
        for (size_t i = 0; i < quorvane_msgstore_conv_count(ms) && count < QV_W_PROFILE_ANSWERED; i++)
            if (const quorvane_ms_conv *c = quorvane_msgstore_conv_at(ms, i)) std::memcpy(ids[count++], c->id, 16);
        return 0;
    });
    for (size_t i = 0; i < count; i++) (void)quorvane_worker_send_profile(w, ids[i]);
    return r;
}

int quorvane_worker_self_profile(quorvane_worker *w, char *name, size_t name_size, char *about, size_t about_size) {
    if (!w || !name || !about || name_size == 0 || about_size == 0) return -1;
    name[0] = about[0] = 0;
    return store_read(w, -1, [&](quorvane_msgstore *ms) { return quorvane_msgstore_get_self_profile(ms, name, name_size, about, about_size); });
}

uint32_t quorvane_worker_self_profile_epoch(quorvane_worker *w) {
    if (!w) return 0;
    return worker_read(w, [&] { return w->self_profile_epoch; });
}

int quorvane_worker_conv_peer_profile(quorvane_worker *w, const uint8_t conv_id[16], char *name, size_t name_size, char *about,
                                      size_t about_size) {
    if (!w || !conv_id || !name || !about || name_size == 0 || about_size == 0) return -1;
    name[0] = about[0] = 0;
    return store_read(w, -1, [&](quorvane_msgstore *ms) {
        return quorvane_msgstore_get_peer_profile(ms, conv_id, name, name_size, about, about_size);
    });
}

int quorvane_worker_conv_display(quorvane_worker *w, const uint8_t conv_id[16], char *buf, size_t size) {
    if (!buf || size == 0) return -1;
    buf[0] = 0;
    if (!w || !conv_id) return -1;
    return store_read(w, -1, [&](quorvane_msgstore *ms) {
        char group[QV_MS_LABEL_MAX + 1] = "", peer[QV_MS_NAME_MAX + 1] = "", about[QV_MS_ABOUT_MAX + 1] = "",
             label[QV_MS_LABEL_MAX + 1] = "";
        (void)quorvane_msgstore_get_group_name(ms, conv_id, group, sizeof group);
        if (copy_shown(buf, size, group)) return 0;
        (void)quorvane_msgstore_get_peer_profile(ms, conv_id, peer, sizeof peer, about, sizeof about);
        if (copy_shown(buf, size, peer)) return 0;
        (void)quorvane_msgstore_get_label(ms, conv_id, label, sizeof label);
        return copy_shown(buf, size, label) ? 0 : -1;
    });
}

/* ---- queries ---- */

size_t quorvane_worker_search(quorvane_worker *w, const char *query, int mode, quorvane_search_hit *hits, size_t n) {
    if (!w || !query || !hits || n == 0) return 0;
    return store_read(w, size_t{0}, [&](quorvane_msgstore *ms) { return quorvane_search(ms, query, mode, hits, n); });
}

// Between slices another thread may take the locks: a frame, or the
// network thread delivering a message, waits at most one slice, and a
// conversation's archive is read between two of them, with neither lock
// held. A store that changed meanwhile is searched again from the start, for
// hits that are those of one moment; one that keeps changing is, after a
// few tries, searched on where the last slice stopped (each part as it
// stood when the search reached it), still a slice at a time. Another store
// put in place is always searched from the start.
long quorvane_worker_search_paced(quorvane_worker *w, const char *query, int mode, quorvane_search_hit *hits, size_t n,
                                  int (*go_on)(void *user), void *user) {
    if (!w || !query || !hits || n == 0) return 0;
    constexpr int RESTARTS_MAX = 4;
    size_t count = 0;
    quorvane_search_at at{};
    uint64_t stamp = 0, seen = 0;  // the store's number: a store put in place may have the old one's address
    int restarts = 0, more = 1;
    bool first = true;
    while (more) {
        if (!first && go_on && !go_on(user)) {
            quorvane_search_end(&at);
            quorvane_cleanse(hits, n * sizeof *hits);
            return -1;
        }
        if (!first) (void)quorvane_search_load(&at);
        more = 0;
        with_store(w, [&](quorvane_msgstore *ms) {
            if (!ms) {
                count = 0;
                return;
            }
            const uint64_t now = worker_store_stamp(w, ms);
            const bool other = !first && w->store_opens != seen;
            if (other) restarts = 0;
            if (other || (!first && now != stamp && restarts < RESTARTS_MAX)) {
                quorvane_search_end(&at);
                count = 0;
                restarts++;
            } else if (!first && now != stamp) {
                at.moved = 1;
            }
            stamp = now;
            seen = w->store_opens;
            more = quorvane_search_slice(ms, query, mode, hits, n, &count, &at, QV_W_SEARCH_SLICE);
        });
        first = false;
        // the locks are not handed over in turn: a frame waiting for them
        // gets its chance before the next slice takes them again
        if (more) sched_yield();
    }
    quorvane_search_end(&at);
    quorvane_search_sort(hits, count);
    return static_cast<long>(count);
}

// The ring keeps the last 128 results; an older send's outcome is the one
// stored with the message, so it still reads as delivered after many more.
// A result whose pass has not written its files yet reads as "not yet", and
// so does the message's stored mark meanwhile: a send is not "sent" before
// its mark is on disk.
int quorvane_worker_send_status(quorvane_worker *w, const uint8_t conv_id[16], uint64_t counter) {
    if (!w || !conv_id) return -1;
    constexpr int unwritten = -2;
    const int ringed = worker_read(w, [&] {
        for (size_t i = w->send_count; i-- > 0;) {
            const qv_wsend_result &r = w->send_ring[(w->send_head + i) % QV_WSEND_RING];
            if (r.counter == counter && std::memcmp(r.conv_id, conv_id, 16) == 0)
                return i >= w->send_shown ? unwritten : r.ok ? 1 : 0;
        }
        return -1;
    });
    if (ringed == unwritten) return -1;
    if (ringed >= 0) return ringed;
    return store_read(w, -1, [&](quorvane_msgstore *ms) {
        quorvane_ms_msgrec rec;
        int r = -1;
        if (quorvane_msgstore_find_msg(ms, conv_id, w->status.user_id, counter, &rec) == 0)
            r = rec.send_status == 2 ? 1 : rec.send_status == 3 ? 0 : -1;
        quorvane_cleanse(&rec, sizeof rec);
        return r;
    });
}

/* ---- labels, group names and peers ---- */

int quorvane_worker_set_conv_label(quorvane_worker *w, const uint8_t conv_id[16], const char *text) {
    if (!w || !conv_id || !text) return -1;
    return cmd_enqueue_text(w, wcmd_new(QV_WCMD_SET_CONV_LABEL, conv_id), text);
}

int quorvane_worker_label_if_unnamed(quorvane_worker *w, const uint8_t conv_id[16], const char *text) {
    if (!w || !conv_id || !text || !*text) return -1;
    const int labelled = store_read(w, -1, [&](quorvane_msgstore *ms) {
        char label[QV_MS_LABEL_MAX + 1] = "";
        (void)quorvane_msgstore_get_label(ms, conv_id, label, sizeof label);
        return label[0] ? 1 : 0;
    });
    if (labelled != 0) return labelled == 1 ? 0 : -1;
    return quorvane_worker_set_conv_label(w, conv_id, text) == 0 ? 1 : -1;
}

int quorvane_worker_set_peer(quorvane_worker *w, const uint8_t conv_id[16], const uint8_t peer_id[16], const uint8_t identity_key[32]) {
    if (!w || !conv_id || !peer_id || !identity_key) return -1;
    quorvane_wcmd *c = wcmd_new(QV_WCMD_SET_PEER, conv_id);
    if (!c) return -1;
    std::memcpy(c->id, peer_id, 16);
    std::memcpy(c->key, identity_key, 32);
    return cmd_enqueue(w, c);
}

int quorvane_worker_forget_conv(quorvane_worker *w, const uint8_t conv_id[16]) {
    if (!w || !conv_id) return -1;
    return store_read(w, -1, [&](quorvane_msgstore *ms) { return quorvane_msgstore_forget_conv(ms, conv_id); });
}

/* ---- safety numbers, verification and reachability ---- */

int quorvane_worker_safety_number(quorvane_worker *w, const uint8_t conv_id[16], char *buf, size_t size) {
    if (!w || !conv_id || !buf || size < SAFETY_TEXT) return -1;
    buf[0] = 0;
    return store_read(w, -1, [&](quorvane_msgstore *ms) {
        uint8_t peer[16], key[32];
        if (!w->keys_loaded || w->status.code != QV_WS_CONNECTED || quorvane_msgstore_get_peer(ms, conv_id, peer, key) != 1) return -1;
        if (quorvane_safety_number(w->keys.identity_pub, w->status.user_id, key, peer, buf) != 0) {
            buf[0] = 0;
            return -1;
        }
        return 0;
    });
}

int quorvane_worker_group_safety_number(quorvane_worker *w, const uint8_t conv_id[16], char *buf, size_t size) {
    if (!w || !conv_id || !buf || size < SAFETY_TEXT) return -1;
    buf[0] = 0;
    return store_read(w, -1, [&](quorvane_msgstore *ms) { return quorvane_msgstore_group_safety_number(ms, conv_id, buf, size) == 0 ? 0 : -1; });
}

int quorvane_worker_set_verified(quorvane_worker *w, const uint8_t conv_id[16], int flag) {
    if (!w || !conv_id) return -1;
    return store_read(w, -1, [&](quorvane_msgstore *ms) { return quorvane_msgstore_set_verified(ms, conv_id, flag); });
}

int quorvane_worker_get_verified(quorvane_worker *w, const uint8_t conv_id[16]) {
    if (!w || !conv_id) return 0;
    return store_read(w, 0, [&](quorvane_msgstore *ms) { return quorvane_msgstore_get_verified(ms, conv_id); });
}

int quorvane_worker_identity_changed(quorvane_worker *w, const uint8_t conv_id[16]) {
    if (!w || !conv_id) return 0;
    return store_read(w, 0, [&](quorvane_msgstore *ms) { return quorvane_msgstore_identity_changed(ms, conv_id); });
}

int quorvane_worker_dm_forward_secret(quorvane_worker *w, const uint8_t conv_id[16]) {
    if (!w || !conv_id) return 0;
    return store_read(w, 0, [&](quorvane_msgstore *ms) { return no_peer_session(ms, conv_id, w->status.user_id) ? 0 : 1; });
}

// 1 or more while the peer can be reached: with a device session, or as many
// conversation keys as are held; 0 when neither.
int quorvane_worker_dm_can_reach_peer(quorvane_worker *w, const uint8_t conv_id[16]) {
    if (!w || !conv_id) return 1;
    return store_read(w, 1, [&](quorvane_msgstore *ms) {
        if (quorvane_msgstore_member_count(ms, conv_id) != 2 || !no_peer_session(ms, conv_id, w->status.user_id)) return 1;
        uint8_t keys[1 + QV_MS_OLD_KEYS][32];
        const size_t n = quorvane_msgstore_get_conv_keys(ms, conv_id, keys, 1 + QV_MS_OLD_KEYS);
        quorvane_cleanse(keys, sizeof keys);
        return static_cast<int>(n);
    });
}

void quorvane_worker_dm_relink_now(quorvane_worker *w) {
    if (!w) return;
    pthread_mutex_lock(&w->mu);
    w->relink.next_scan_ms = 0;
    if (!w->relink.in_flight) {
        w->relink.next_allowed_ms = 0;
        w->relink.retries = 0;
    }
    pthread_mutex_unlock(&w->mu);
}

/* ---- settings ---- */

int quorvane_worker_set_muted(quorvane_worker *w, const uint8_t conv_id[16], int flag) {
    if (!w || !conv_id) return -1;
    return store_read(w, -1, [&](quorvane_msgstore *ms) { return quorvane_msgstore_set_muted(ms, conv_id, flag); });
}

int quorvane_worker_get_muted(quorvane_worker *w, const uint8_t conv_id[16]) {
    if (!w || !conv_id) return -1;
    return store_read(w, -1, [&](quorvane_msgstore *ms) { return quorvane_msgstore_get_muted(ms, conv_id); });
}

int quorvane_worker_set_blocked(quorvane_worker *w, const uint8_t conv_id[16], int flag) {
    if (!w || !conv_id) return -1;
    return store_read(w, -1, [&](quorvane_msgstore *ms) { return quorvane_msgstore_set_blocked(ms, conv_id, flag); });
}

int quorvane_worker_get_blocked(quorvane_worker *w, const uint8_t conv_id[16]) {
    if (!w || !conv_id) return -1;
    return store_read(w, -1, [&](quorvane_msgstore *ms) { return quorvane_msgstore_get_blocked(ms, conv_id); });
}

int quorvane_worker_conv_mode(quorvane_worker *w, const uint8_t conv_id[16], int which) {
    if (!w || !conv_id) return -1;
    return store_read(w, -1, [&](quorvane_msgstore *ms) { return quorvane_msgstore_mode(ms, conv_id, which); });
}

int quorvane_worker_set_conv_mode(quorvane_worker *w, const uint8_t conv_id[16], int which, int value) {
    if (!w || !conv_id) return -1;
    return store_read(w, -1, [&](quorvane_msgstore *ms) { return quorvane_msgstore_set_mode(ms, conv_id, which, value); });
}

int quorvane_worker_type_default(quorvane_worker *w, int which, int kind) {
    if (!w) return -1;
    return store_read(w, -1, [&](quorvane_msgstore *ms) { return quorvane_msgstore_type_default(ms, which, kind); });
}

int quorvane_worker_set_type_default(quorvane_worker *w, int which, int kind, int value) {
    if (!w) return -1;
    return store_read(w, -1, [&](quorvane_msgstore *ms) { return quorvane_msgstore_set_type_default(ms, which, kind, value); });
}

int quorvane_worker_conv_effective(quorvane_worker *w, const uint8_t conv_id[16], int which) {
    if (!w || !conv_id) return -1;
    return store_read(w, -1, [&](quorvane_msgstore *ms) { return quorvane_msgstore_effective(ms, conv_id, which); });
}

int quorvane_worker_conv_should_notify(quorvane_worker *w, const uint8_t conv_id[16]) {
    if (!w || !conv_id) return 1;
    return store_read(w, 1, [&](quorvane_msgstore *ms) {
        return quorvane_msgstore_effective(ms, conv_id, 0) != 1 && quorvane_msgstore_effective(ms, conv_id, 1) != 0 ? 1 : 0;
    });
}

int quorvane_worker_car_flags(quorvane_worker *w) {
    if (!w) return 0;
    return store_read(w, 0, [&](quorvane_msgstore *ms) { return quorvane_msgstore_car_flags(ms); });
}

int quorvane_worker_set_car_flags(quorvane_worker *w, int flags) {
    if (!w) return -1;
    return store_read(w, -1, [&](quorvane_msgstore *ms) { return quorvane_msgstore_set_car_flags(ms, flags); });
}

int quorvane_worker_send_receipts(quorvane_worker *w) {
    if (!w) return 1;
    return store_read(w, 1, [&](quorvane_msgstore *ms) { return quorvane_msgstore_send_receipts(ms); });
}

int quorvane_worker_set_send_receipts(quorvane_worker *w, int on) {
    if (!w) return -1;
    return store_read(w, -1, [&](quorvane_msgstore *ms) { return quorvane_msgstore_set_send_receipts(ms, on); });
}

int quorvane_worker_get_notif_hide(quorvane_worker *w) {
    if (!w) return 1;
    return worker_read(w, [&] { return w->hide_notif; });
}

void quorvane_worker_set_notif_hide(quorvane_worker *w, int on) {
    if (!w) return;
    pthread_mutex_lock(&w->mu);
    w->hide_notif = on ? 1 : 0;
    pthread_mutex_unlock(&w->mu);
}

/* ---- notifications ---- */

int quorvane_worker_notification_pending(quorvane_worker *w) {
    if (!w) return 0;
    return worker_read(w, [&] { return w->note_count > 0 ? 1 : 0; });
}
