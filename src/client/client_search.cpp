// Local search and the deep search state machine. A text's snippet is cut
// as a name's is: at most 120 bytes, control bytes as spaces, never inside
// a UTF-8 character.
#include "client_search.h"

#include "quorvane_crypto.h"
#include "quorvane_msg.h"
#include "quorvane_sidx.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

// The query lowered once, with the locale's mapping taken into a table once,
// for every text it is tested against. One longer than any text is kept at
// 4097 bytes: it is contained nowhere.
struct query {
    unsigned char fold[256];
    unsigned char q[QV_MS_TEXT_MAX + 1];
    size_t n = 0;
    explicit query(const char *s) {
        for (int c = 0; c < 256; c++) fold[c] = static_cast<unsigned char>(tolower(c));
        n = s ? strnlen(s, QV_MS_TEXT_MAX + 1) : 0;
        for (size_t i = 0; i < n; i++) q[i] = fold[static_cast<unsigned char>(s[i])];
    }
    // case-insensitive containment
    bool in(const char *text, size_t len) const {
        if (n == 0 || n > len) return false;
        const auto *t = reinterpret_cast<const unsigned char *>(text);
        const unsigned char first = q[0];
        for (size_t i = 0, last = len - n; i <= last; i++) {
            if (fold[t[i]] != first) continue;
            size_t k = 1;
            while (k < n && fold[t[i + k]] == q[k]) k++;
            if (k == n) return true;
        }
        return false;
    }
};

// The one matching rule of both searches; rec fields given apart so that a
// live message is tested without a copy.
int match(const uint8_t *conv, const uint8_t *author, uint64_t msg_id, uint64_t time, uint8_t type, const char *text,
          size_t len, const query &q, int flags, quorvane_search_hit *hit) {
    if (q.n == 0) return 0;
    auto fill = [&](int kind) {
        memset(hit, 0, sizeof *hit);
        hit->kind = kind;
        memcpy(hit->conv_id, conv, QV_MS_ID_LEN);
        memcpy(hit->author, author, QV_MS_ID_LEN);
        hit->msg_id = msg_id;
        hit->time = time;
    };
    if (type == QV_MSG_TEXT && (flags & QV_SEARCH_TEXTS)) {
        if (!q.in(text, len)) return 0;
        fill(QV_SEARCH_KIND_TEXT);
        quorvane_search_snippet(hit->snippet, text, len);
        return 1;
    }
    if (type == QV_MSG_FILE && (flags & QV_SEARCH_FILES)) {
        quorvane_file_meta meta;
        int found = 0;
        if (quorvane_msg_file_decode(reinterpret_cast<const uint8_t *>(text), len, &meta) == 0) {
            size_t nl = strnlen(meta.name, sizeof meta.name), ml = strnlen(meta.mime, sizeof meta.mime);
            if (q.in(meta.name, nl) || q.in(meta.mime, ml)) {
                fill(QV_SEARCH_KIND_FILE);
                if (nl) quorvane_search_snippet(hit->snippet, meta.name, nl);
                else quorvane_search_snippet(hit->snippet, meta.mime, ml);
                found = 1;
            }
        }
        quorvane_cleanse(&meta, sizeof meta);  // carries the blob key
        return found;
    }
    return 0;
}

// Keeps the best cap hits: appended while there is room, else in place of
// the oldest held (the first such) when that is older than the new one.
void keep(quorvane_search_hit *hits, size_t cap, size_t *count, const quorvane_search_hit &h) {
    if (*count < cap) {
        hits[(*count)++] = h;
        return;
    }
    size_t oldest = 0;
    for (size_t i = 1; i < *count; i++)
        if (hits[i].time < hits[oldest].time) oldest = i;
    if (hits[oldest].time < h.time) hits[oldest] = h;
}

uint64_t oldest_time(const quorvane_search_hit *hits, size_t count) {
    uint64_t t = count ? hits[0].time : 0;
    for (size_t i = 1; i < count; i++) t = std::min(t, hits[i].time);
    return t;
}

// Newest first; equal times keep their order. A search over a long history
// holds thousands of hits, so the order is found on their indices in
// n log n and the hits are then moved once each along the permutation's
// cycles, with no second copy of their texts left in freed memory. Without
// memory for the indices, an insertion sort in place does the same.
void sort_hits(quorvane_search_hit *hits, size_t n) {
    size_t *order = n > 1 ? static_cast<size_t *>(malloc(n * sizeof *order)) : nullptr;
    quorvane_search_hit h;
    if (!order) {
        for (size_t i = 1; i < n; i++) {
            h = hits[i];
            size_t j = i;
            while (j > 0 && hits[j - 1].time < h.time) {
                hits[j] = hits[j - 1];
                j--;
            }
            hits[j] = h;
        }
        if (n > 1) quorvane_cleanse(&h, sizeof h);
        return;
    }
    for (size_t i = 0; i < n; i++) order[i] = i;
    std::stable_sort(order, order + n, [hits](size_t a, size_t b) { return hits[a].time > hits[b].time; });
    // the hit at order[j] belongs at j; a moved slot is marked order[j] = j
    for (size_t i = 0; i < n; i++) {
        if (order[i] == i) continue;
        h = hits[i];
        size_t j = i;
        while (order[j] != i) {
            const size_t from = order[j];
            hits[j] = hits[from];
            order[j] = j;
            j = from;
        }
        hits[j] = h;
        order[j] = j;
    }
    quorvane_cleanse(&h, sizeof h);
    free(order);
}

// The text of a conversation that matches: the label, else the group name,
// else the first member with a non-empty name that does. Read through a
// 256-byte buffer as the store's getters give them.
bool conv_text_match(quorvane_msgstore *ms, const quorvane_ms_conv &c, const query &q, char *out) {
    char buf[QV_SEARCH_NAME_BUF];
    if (quorvane_msgstore_get_label(ms, c.id, buf, sizeof buf) == 0 && q.in(buf, strlen(buf))) {
        quorvane_search_snippet(out, buf, strlen(buf));
        return true;
    }
    if (quorvane_msgstore_get_group_name(ms, c.id, buf, sizeof buf) == 1 && q.in(buf, strlen(buf))) {
        quorvane_search_snippet(out, buf, strlen(buf));
        return true;
    }
    for (size_t i = 0; i < c.member_count; i++)
        if (quorvane_msgstore_member_name(ms, c.id, c.members[i].user_id, buf, sizeof buf) == 1 && q.in(buf, strlen(buf))) {
            quorvane_search_snippet(out, buf, strlen(buf));
            return true;
        }
    return false;
}

struct arch_walk {
    quorvane_msgstore *ms;
    const query *q;
    int flags;
    quorvane_search_hit *hits;
    size_t cap, *count;
    bool moved;
};

bool held(const quorvane_search_hit *hits, size_t count, const quorvane_search_hit &h) {
    for (size_t i = 0; i < count; i++)
        if (hits[i].msg_id == h.msg_id && hits[i].kind == h.kind && memcmp(hits[i].author, h.author, QV_MS_ID_LEN) == 0 &&
            memcmp(hits[i].conv_id, h.conv_id, QV_MS_ID_LEN) == 0)
            return true;
    return false;
}

// Archived matches come after the live ones of the conversation and only
// fill room that is left: the archive walk cannot rank them. One brought
// back live (quorvane_search_restore) was found there already, and so was
// one that went to the archive after the walk passed it live.
// Tested in place, with the text cut where a record of it would cut it.
void arch_visit(void *user, const uint8_t conv[QV_MS_ID_LEN], const quorvane_sidx_entry *e) {
    auto *w = static_cast<arch_walk *>(user);
    if (*w->count >= w->cap) return;
    quorvane_search_hit h;
    const size_t len = std::min(e->text_len, size_t{QV_MS_TEXT_MAX});
    if (match(conv, e->author, e->msg_id, e->time, e->type, e->text, len, *w->q, w->flags, &h) &&
        quorvane_msgstore_msg_index(w->ms, conv, e->author, e->msg_id) < 0 && !(w->moved && held(w->hits, *w->count, h)))
        w->hits[(*w->count)++] = h;
    quorvane_cleanse(&h, sizeof h);
}

// Where a slice stopped, found again in a store that changed since: the
// conversation by its id, the next live message by its author and counter.
// One that is gone leaves the place as it stands (the loop's bounds hold).
void find_again(quorvane_msgstore *ms, quorvane_search_at *at) {
    const size_t convs = quorvane_msgstore_conv_count(ms);
    if (at->stage == 0) {
        if (at->conv == 0) return;
        const quorvane_ms_conv *before = at->conv - 1 < convs ? quorvane_msgstore_conv_at(ms, at->conv - 1) : nullptr;
        if (before && memcmp(before->id, at->conv_id, QV_MS_ID_LEN) == 0) return;
        at->moved = 1;
        const long i = quorvane_msgstore_conv_place(ms, at->conv_id);
        if (i >= 0) {
            at->conv = size_t(i) + 1;
            return;
        }
        // that one is gone, and those after it moved down: the walk goes on
        // at the one it was to begin next, where it now stands
        const long next = quorvane_msgstore_conv_place(ms, at->next_conv_id);
        if (next >= 0) at->conv = size_t(next);
        return;
    }
    const quorvane_ms_conv *c = at->conv < convs ? quorvane_msgstore_conv_at(ms, at->conv) : nullptr;
    if (!c || memcmp(c->id, at->conv_id, QV_MS_ID_LEN) != 0) {
        at->moved = 1;
        const long i = quorvane_msgstore_conv_place(ms, at->conv_id);
        if (i < 0) {  // forgotten: the one now in its place is begun afresh
            quorvane_msgstore_archive_close(&at->arch);
            at->stage = 0;
            at->msg = 0;
            if (at->conv > 0 && at->conv - 1 < convs) memcpy(at->conv_id, quorvane_msgstore_conv_at(ms, at->conv - 1)->id, QV_MS_ID_LEN);
            return;
        }
        at->conv = size_t(i);
        c = quorvane_msgstore_conv_at(ms, at->conv);
    }
    if (at->stage != 1 || at->msg == 0) return;
    if (at->msg < c->msg_count && c->msgs[at->msg].msg_id == at->msg_id &&
        memcmp(c->msgs[at->msg].author, at->author, QV_MS_ID_LEN) == 0)
        return;
    at->moved = 1;
    const long m = quorvane_msgstore_msg_index(ms, c->id, at->author, at->msg_id);
    if (m >= 0) {
        at->msg = size_t(m);
        return;
    }
    // Gone: deleted, or moved to the archive with those before it. The walk
    // goes on after the last one it tested, else from the first still live
    // (its twins of hits held are not kept again); the index as it stood
    // would pass over live messages that moved down into the freed places.
    const long last = quorvane_msgstore_msg_index(ms, c->id, at->last_author, at->last_msg_id);
    at->msg = last >= 0 ? size_t(last) + 1 : 0;
}

void stop(quorvane_deep *d, uint8_t reason) {
    d->running = 0;
    d->stop_reason = reason;
}

bool past(const quorvane_deep *d, uint64_t now) { return d->deadline != 0 && now >= d->deadline; }

quorvane_deep_conv *current(quorvane_deep *d) {
    return d->running && d->current < d->conv_count ? &d->convs[d->current] : nullptr;
}

}  // namespace

size_t quorvane_search_snippet(char *out, const char *src, size_t len) {
    if (!out) return 0;
    size_t n = len;
    if (n > QV_SEARCH_SNIPPET_MAX) {
        n = QV_SEARCH_SNIPPET_MAX;
        // back to the start of the character the cut would split
        while (n > 0 && (static_cast<unsigned char>(src[n]) & 0xC0) == 0x80) n--;
    }
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(src[i]);
        out[i] = c < 0x20 ? ' ' : char(c);
    }
    out[n] = '\0';
    return n;
}

int quorvane_search_match(const quorvane_ms_msgrec *rec, const char *q, int flags, quorvane_search_hit *hit) {
    if (!rec || !q || !hit || !*q || rec->text_len > QV_MS_TEXT_MAX) return 0;
    query lq(q);
    return match(rec->conv_id, rec->author, rec->msg_id, rec->time, rec->type, rec->text, size_t(rec->text_len), lq,
                 flags, hit);
}

int quorvane_search_slice(quorvane_msgstore *ms, const char *q, int flags, quorvane_search_hit *hits, size_t cap, size_t *count,
                          quorvane_search_at *at, size_t budget) {
    if (!ms || !q || !hits || cap == 0 || !*q || !count || !at) return 0;
    query lq(q);
    // once the hits are full, the oldest of them bounds what is still tested
    uint64_t oldest = *count == cap ? oldest_time(hits, *count) : 0;
    size_t tested = 0;
    quorvane_search_hit h;
    find_again(ms, at);
    for (; at->conv < quorvane_msgstore_conv_count(ms); at->conv++, at->msg = 0, at->stage = 0) {
        const quorvane_ms_conv &c = *quorvane_msgstore_conv_at(ms, at->conv);
        if (at->stage == 0) {
            if (tested >= budget) {
                memcpy(at->next_conv_id, c.id, QV_MS_ID_LEN);
                break;
            }
            memcpy(at->conv_id, c.id, QV_MS_ID_LEN);
            at->stage = 1;
            at->msg = 0;
            if (flags & QV_SEARCH_CONVS) {
                memset(&h, 0, sizeof h);
                if (conv_text_match(ms, c, lq, h.snippet)) {
                    h.kind = QV_SEARCH_KIND_CONV;
                    memcpy(h.conv_id, c.id, QV_MS_ID_LEN);
                    h.time = c.msg_count ? c.msgs[c.msg_count - 1].time : 0;
                    keep(hits, cap, count, h);
                    if (*count == cap) oldest = oldest_time(hits, *count);
                }
            }
        }
        if (!(flags & (QV_SEARCH_TEXTS | QV_SEARCH_FILES))) continue;
        if (at->stage == 1) {
            for (; at->msg < c.msg_count; at->msg++) {
                if (tested++ >= budget) break;
                const quorvane_ms_msg &m = c.msgs[at->msg];
                // once the hits are full, one no newer than the oldest of them
                // would not be kept: it is not even tested (a broad query over a
                // long history fills them at once and then tests few)
                if (*count == cap && m.time <= oldest) continue;
                if (!match(c.id, m.author, m.msg_id, m.time, m.type, m.text, m.text_len, lq, flags, &h)) continue;
                if (at->moved && held(hits, *count, h)) continue;
                keep(hits, cap, count, h);
                if (*count == cap) oldest = oldest_time(hits, *count);
            }
            if (at->msg < c.msg_count) {  // the budget ended inside it: the next slice goes on there
                memcpy(at->author, c.msgs[at->msg].author, QV_MS_ID_LEN);
                at->msg_id = c.msgs[at->msg].msg_id;
                const quorvane_ms_msg &last = c.msgs[at->msg ? at->msg - 1 : 0];
                memcpy(at->last_author, last.author, QV_MS_ID_LEN);
                at->last_msg_id = at->msg ? last.msg_id : 0;
                break;
            }
            // archived hits only fill room that is left: with none, the archive is not read
            at->stage = 2;
            if (*count < cap && (at->arch = quorvane_msgstore_archive_open(ms, c.id)) != nullptr) break;  // read between slices
        }
        if (at->arch) {
            arch_walk w{ms, &lq, flags, hits, cap, count, at->moved != 0};
            size_t walked = 0;
            const int more = *count < cap ? quorvane_msgstore_archive_walk(ms, at->arch, arch_visit, &w,
                                                                            budget > tested ? budget - tested : 1, &walked)
                                          : 0;
            tested += walked;
            if (more) break;
            // its record (up to 16 MiB) is wiped between slices, not under the caller's lock
            quorvane_msgstore_archive_close(&at->spent);
            at->spent = at->arch;
            at->arch = nullptr;
        }
    }
    quorvane_cleanse(&h, sizeof h);
    return at->conv < quorvane_msgstore_conv_count(ms) ? 1 : 0;
}

int quorvane_search_load(quorvane_search_at *at) {
    if (!at) return -1;
    quorvane_msgstore_archive_close(&at->spent);
    return at->arch ? quorvane_msgstore_archive_load(at->arch) : -1;
}

void quorvane_search_end(quorvane_search_at *at) {
    if (!at) return;
    quorvane_msgstore_archive_close(&at->arch);
    quorvane_msgstore_archive_close(&at->spent);
    quorvane_cleanse(at, sizeof *at);
}

void quorvane_search_sort(quorvane_search_hit *hits, size_t n) {
    if (hits) sort_hits(hits, n);
}

size_t quorvane_search(quorvane_msgstore *ms, const char *q, int flags, quorvane_search_hit *hits, size_t cap) {
    if (!ms || !q || !hits || cap == 0 || !*q) return 0;
    size_t count = 0;
    quorvane_search_at at{};
    while (quorvane_search_slice(ms, q, flags, hits, cap, &count, &at, SIZE_MAX)) {
    }
    quorvane_search_end(&at);
    sort_hits(hits, count);
    return count;
}

/* ---- bringing archived messages back ------------------------------------- */

namespace {

// An archived message on its way back: the record's fixed part, its text apart.
struct restored {
    quorvane_sidx_entry e;  // its text pointer set when it goes back
    std::string text;
};

struct restore_walk {
    const uint8_t *author;
    uint64_t msg_id, from;  // from: the wanted message's position once found
    size_t seen;
    bool found, failed;
    std::vector<restored> *out;  // null while the wanted message is looked for
};

void restore_visit(void *user, const quorvane_ms_msgrec *r) {
    auto *w = static_cast<restore_walk *>(user);
    if (!w->out) {
        w->seen++;
        if (!w->found && r->msg_id == w->msg_id && memcmp(r->author, w->author, QV_MS_ID_LEN) == 0) {
            w->found = true;
            w->from = r->position;
        }
        return;
    }
    // one held live already is left to the store's own check of doubles
    if (w->failed || r->position < w->from) return;
    restored e{};
    memcpy(e.e.author, r->author, sizeof e.e.author);
    memcpy(e.e.author_device, r->author_device, sizeof e.e.author_device);
    e.e.msg_id = r->msg_id;
    e.e.time = r->time;
    e.e.position = r->position;
    e.e.type = r->type;
    e.e.edited = r->edited;
    try {
        e.text.assign(r->text, size_t(r->text_len));
        w->out->push_back(std::move(e));
    } catch (const std::bad_alloc &) {
        quorvane_cleanse(e.text.data(), e.text.size());
        w->failed = true;  // the walk goes on through a caller that frees what it holds
    }
}

}  // namespace

long quorvane_search_restore(quorvane_msgstore *ms, const uint8_t conv[16], const uint8_t author[16], uint64_t msg_id) {
    if (!ms || !conv || !author) return -1;
    restore_walk w{author, msg_id, 0, 0, false, false, nullptr};
    (void)quorvane_msgstore_archive_scan(ms, conv, restore_visit, &w);
    if (!w.found) return 0;
    std::vector<restored> back;
    try {
        back.reserve(w.seen);  // no texts left behind in memory a growth gave up
    } catch (const std::bad_alloc &) {
        return -1;
    }
    w.out = &back;
    (void)quorvane_msgstore_archive_scan(ms, conv, restore_visit, &w);
    if (w.failed) {
        for (restored &e : back) quorvane_cleanse(e.text.data(), e.text.size());
        return -1;
    }
    // newest first: each goes in at the front of the live list, with nothing to move
    std::stable_sort(back.begin(), back.end(), [](const restored &a, const restored &b) { return a.e.position > b.e.position; });
    auto *rec = static_cast<quorvane_ms_msgrec *>(malloc(sizeof(quorvane_ms_msgrec)));
    long added = rec ? 0 : -1;
    quorvane_msgstore_batch_begin(ms);
    for (size_t i = 0; rec && i < back.size(); i++) {
        restored &e = back[i];
        e.e.text = e.text.data();
        e.e.text_len = e.text.size();
        quorvane_msgstore_rec_of_entry(rec, conv, &e.e);
        const int r = quorvane_msgstore_add_history(ms, rec);
        if (r < 0) {
            added = -1;
            break;
        }
        added += r;
    }
    if (quorvane_msgstore_batch_end(ms) != 0) added = -1;
    if (rec) quorvane_cleanse(rec, sizeof *rec);
    free(rec);
    for (restored &e : back) quorvane_cleanse(e.text.data(), e.text.size());
    return added;
}

/* ---- deep search ---------------------------------------------------------- */

int quorvane_deep_begin(quorvane_deep *d, const char *q, int kinds, uint32_t page_limit, uint64_t deadline) {
    if (!d || !q || !*q) return -1;
    quorvane_deep_clear(d);
    memcpy(d->query, q, strnlen(q, QV_DEEP_QUERY_MAX));
    d->kinds = kinds & (QV_SEARCH_TEXTS | QV_SEARCH_FILES);
    d->page_limit = page_limit >= 1 && page_limit <= QV_DEEP_PAGE_LIMIT_MAX ? page_limit : QV_DEEP_PAGE_LIMIT_MAX;
    d->deadline = deadline;
    d->running = 1;
    return 0;
}

int quorvane_deep_add_conv(quorvane_deep *d, const uint8_t id[16], uint64_t cursor, uint64_t floor) {
    if (!d || !id) return -1;
    if (d->conv_count >= QV_DEEP_CONV_MAX) return 1;
    quorvane_deep_conv &c = d->convs[d->conv_count++];
    memset(&c, 0, sizeof c);
    memcpy(c.id, id, QV_MS_ID_LEN);
    c.cursor = cursor;
    c.floor = floor;
    // cursor 0 pages from the newest: there is always something to fetch
    c.done = floor != 0 && cursor != 0 && floor + 1 >= cursor;
    return 0;
}

int quorvane_deep_tick(quorvane_deep *d, uint64_t now) {
    if (!d || !d->running) return 0;
    if (past(d, now)) {
        stop(d, QV_DEEP_STOP_DEADLINE);
        return 0;
    }
    return 1;
}

int quorvane_deep_next(quorvane_deep *d, uint64_t now, uint8_t id_out[16], uint64_t *cursor_out) {
    if (!d || !d->running) return 0;
    if (past(d, now)) {
        stop(d, QV_DEEP_STOP_DEADLINE);
        return 0;
    }
    if (d->pages_requested >= d->page_limit) {
        stop(d, QV_DEEP_STOP_LIMIT);
        return 0;
    }
    while (d->current < d->conv_count && d->convs[d->current].done) d->current++;
    if (d->current >= d->conv_count) {
        stop(d, d->some_failed ? QV_DEEP_STOP_SOME_FAILED : QV_DEEP_STOP_DONE);
        return 0;
    }
    const quorvane_deep_conv &c = d->convs[d->current];
    if (id_out) memcpy(id_out, c.id, QV_MS_ID_LEN);
    if (cursor_out) *cursor_out = c.cursor;
    d->pages_requested++;
    return 1;
}

void quorvane_deep_page_done(quorvane_deep *d, uint64_t oldest, int got) {
    quorvane_deep_conv *c = d ? current(d) : nullptr;
    if (!c) return;
    c->pages++;
    c->failures = 0;
    if (got && oldest != 0 && (c->cursor == 0 || oldest < c->cursor)) {
        c->cursor = oldest;
        if ((c->floor != 0 && c->floor + 1 >= c->cursor) || c->pages >= QV_DEEP_CONV_PAGES_MAX) c->done = 1;
    } else {
        c->done = 1;  // no progress: nothing older will come
    }
}

int quorvane_deep_page_failed(quorvane_deep *d) {
    quorvane_deep_conv *c = d ? current(d) : nullptr;
    if (!c) return 0;
    if (++c->failures < QV_DEEP_FAILURES_MAX) return 0;
    c->done = 1;
    d->some_failed = 1;
    return 1;
}

void quorvane_deep_offer(quorvane_deep *d, const quorvane_ms_msgrec *rec) {
    if (!d || !d->running || !rec) return;
    d->scanned++;
    quorvane_search_hit h;
    if (quorvane_search_match(rec, d->query, d->kinds, &h)) {
        d->found++;
        size_t n = size_t(d->hit_count);
        keep(d->hits, QV_DEEP_HIT_MAX, &n, h);
        d->hit_count = n;
    }
    quorvane_cleanse(&h, sizeof h);
}

void quorvane_deep_cancel(quorvane_deep *d) {
    if (d && d->running) stop(d, QV_DEEP_STOP_CANCELLED);
}

void quorvane_deep_offline(quorvane_deep *d) {
    if (d && d->running) stop(d, QV_DEEP_STOP_OFFLINE);
}

// Sorted first, then cut: a copy of the first held hits would be arbitrary
// ones, not the newest.
size_t quorvane_deep_results(const quorvane_deep *d, quorvane_search_hit *out, size_t cap) {
    if (!d || !out || cap == 0) return 0;
    size_t n = d->hit_count < QV_DEEP_HIT_MAX ? size_t(d->hit_count) : QV_DEEP_HIT_MAX;
    quorvane_search_hit all[QV_DEEP_HIT_MAX];
    memcpy(all, d->hits, n * sizeof all[0]);
    sort_hits(all, n);
    size_t k = n < cap ? n : cap;
    memcpy(out, all, k * sizeof all[0]);
    quorvane_cleanse(all, sizeof all);
    return k;
}

const char *quorvane_deep_stop_text(const quorvane_deep *d) {
    if (!d) return "";
    if (d->running) return "Searching older messages\u2026";
    switch (d->stop_reason) {
    case QV_DEEP_STOP_DONE: return "Searched all history the server still holds.";
    case QV_DEEP_STOP_LIMIT: return "Stopped at this search's limit \u2014 older messages were not searched.";
    case QV_DEEP_STOP_DEADLINE: return "Stopped after the time limit \u2014 older messages were not searched.";
    case QV_DEEP_STOP_CANCELLED: return "Stopped.";
    case QV_DEEP_STOP_OFFLINE: return "Connection lost \u2014 older messages were not searched.";
    case QV_DEEP_STOP_SOME_FAILED: return "Some older messages could not be fetched \u2014 this is not all of them.";
    default: return "";
    }
}

void quorvane_deep_clear(quorvane_deep *d) {
    if (d) quorvane_cleanse(d, sizeof *d);
}
