// Readers of stored message data (reactions, avatars) and the requests for
// server-kept history: backfill of one conversation and deep search across
// many. The deep search is fed by the pump, which holds only store_mu, so
// every public function here takes both locks (with_store).
#include "worker_internal.h"

#include "client_search.h"
#include "engine_clock.h"

#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace {

// The deep search's deadline is the wall clock at its start plus this minute;
// quorvane_worker_deep_state ticks a running search against it on each read.
constexpr uint64_t DEEP_DEADLINE_MS = 60000;

// The conversations the deep search has finished or already passed.
uint64_t deep_done_count(const quorvane_deep *d) {
    uint64_t n = 0;
    // Each listed conversation counts once, whether it is marked done or lies before the current
    // index, and the walk stops at QV_DEEP_CONV_MAX even when conv_count is larger. Example:
    // conv_count 5, current 3, only convs[4] done: indexes 0, 1, 2 and 4 count, giving 4.
    for (uint64_t i = 0; i < d->conv_count && i < QV_DEEP_CONV_MAX; i++) n += d->convs[i].done || i < d->current;
    return n;
}

}  // namespace

/* ---- reactions and avatars ---- */

size_t quorvane_worker_reactions(quorvane_worker *w, const uint8_t conv_id[16], const quorvane_ms_msgrec *msg,
                                 quorvane_ms_reaction_count *out, size_t cap) {
    if (!w || !conv_id || !msg || !out || cap == 0) return 0;
    size_t n = 0;
    with_store(w, [&](quorvane_msgstore *ms) {
        // The message is found by its author, author device and id, with our own user id passed
        // alongside; n stays 0 when no store is open.
        if (ms) n = quorvane_msgstore_reactions(ms, conv_id, msg->author, msg->author_device, msg->msg_id, w->status.user_id, out, cap);
    });
    return n;
}

int quorvane_worker_self_avatar(quorvane_worker *w, quorvane_file_meta *out) {
    if (!w || !out) return 0;
    int r = 0;
    // 1 only when a store is open and the store answers 1 for a self avatar; any other answer
    // gives 0.
    with_store(w, [&](quorvane_msgstore *ms) { r = ms && quorvane_msgstore_get_self_avatar(ms, out) == 1 ? 1 : 0; });
    return r;
}

int quorvane_worker_conv_peer_avatar(quorvane_worker *w, const uint8_t conv_id[16], quorvane_file_meta *out) {
    if (!w || !conv_id || !out) return -1;
    int r = -1;
    with_store(w, [&](quorvane_msgstore *ms) {
        if (!ms) return;
        const int kind = quorvane_msgstore_kind(ms, conv_id);
        // A negative kind gives -1, as does a missing store; kind 0 reads the peer's avatar; any
        // other kind returns 0 without filling out.
        r = kind < 0 ? -1 : kind == 0 ? quorvane_msgstore_get_peer_avatar(ms, conv_id, out) : 0;
    });
    return r;
}

int quorvane_worker_conv_group_avatar(quorvane_worker *w, const uint8_t conv_id[16], quorvane_file_meta *out) {
    if (!w || !conv_id || !out) return -1;
    int r = -1;
    with_store(w, [&](quorvane_msgstore *ms) {
        if (ms) r = quorvane_msgstore_get_group_avatar(ms, conv_id, out);
    });
    return r;
}

/* ---- backfill ---- */

int quorvane_worker_backfill(quorvane_worker *w, const uint8_t conv_id[16]) {
    if (!w || !conv_id) return -1;
    bool marked = false;
    uint64_t before = 0;
    with_store(w, [&](quorvane_msgstore *ms) {
        // Refused while a backfill runs or a deep-search page is out: marked stays false and the
        // call returns -1.
        if (!ms || w->backfill_running || w->deep_page_inflight) return;
        const uint64_t oldest = quorvane_msgstore_oldest_cursor(ms, conv_id);
        if (std::memcmp(w->backfill_conv, conv_id, 16) != 0) {
            w->histwin_bf = {};
            // the last conversation's beginning: only this one's answer says
            // where this history begins, and one that ends without an answer
            // (refused here, its link lost) must not leave the other's standing
            w->backfill_complete = 0;
        }
        // The cursor to ask before comes from the history window and the oldest cursor the store
        // holds; it becomes backfill_cursor and the command's value.
        before = quorvane_histwin_bf_before(&w->histwin_bf, oldest);
        // Set under the lock before the command is queued, so a second call in between is refused
        // rather than sending a duplicate request.
        w->backfill_running = 1;
        std::memcpy(w->backfill_conv, conv_id, 16);
        w->backfill_cursor = before;
        marked = true;
    });
    if (!marked) return -1;
    quorvane_wcmd *c = wcmd_new(QV_WCMD_BACKFILL, conv_id);
    if (c) c->value = before;
    // A failed wcmd_new is treated like a failed enqueue: both give -1 and clear the running flag
    // below.
    const int rc = c ? cmd_enqueue(w, c) : -1;
    if (rc != 0) {
        // nothing will answer it: the next call must not find one running
        pthread_mutex_lock(&w->mu);
        w->backfill_running = 0;
        pthread_mutex_unlock(&w->mu);
    }
    return rc;
}

int quorvane_worker_backfill_state(quorvane_worker *w, const uint8_t conv_id[16], int *running, int *complete, uint64_t *count) {
    if (!w || !conv_id) return -1;
    pthread_mutex_lock(&w->mu);
    // Running and complete are reported only for the conversation last asked for; complete also
    // needs no backfill running, while the revision count is given for any conversation.
    const bool same = std::memcmp(w->backfill_conv, conv_id, 16) == 0;
    if (running) *running = same && w->backfill_running;
    if (complete) *complete = same && !w->backfill_running && w->backfill_complete;
    if (count) *count = w->backfill_revision;
    pthread_mutex_unlock(&w->mu);
    return 0;
}

/* ---- a hit where it stands ---- */

int quorvane_worker_msg_index(quorvane_worker *w, const uint8_t conv_id[16], const uint8_t author[16], uint64_t msg_id,
                              uint64_t *index) {
    if (!w || !conv_id || !author) return -1;
    long at = -1;
    with_store(w, [&](quorvane_msgstore *ms) {
        if (ms) at = quorvane_msgstore_msg_index(ms, conv_id, author, msg_id);
    });
    // A negative index (not found, or no store) leaves index untouched and returns -1.
    if (at < 0) return -1;
    if (index) *index = static_cast<uint64_t>(at);
    return 0;
}

long quorvane_worker_restore_msg(quorvane_worker *w, const uint8_t conv_id[16], const uint8_t author[16], uint64_t msg_id) {
    if (!w || !conv_id || !author) return -1;
    long n = -1;
    with_store(w, [&](quorvane_msgstore *ms) {
        if (ms) n = quorvane_search_restore(ms, conv_id, author, msg_id);
    });
    return n;
}

/* ---- deep search ---- */

int quorvane_worker_deep_search(quorvane_worker *w, const char *query, uint8_t kinds) {
    if (!w || !query || !*query) return -1;
    bool begun = false;
    with_store(w, [&](quorvane_msgstore *ms) {
        if (!ms) return;
        // The deep state is allocated on the first search and kept on the worker for later ones.
        if (!w->deep) w->deep = static_cast<quorvane_deep *>(std::calloc(1, sizeof(quorvane_deep)));
        // A search already running is not replaced, and allocation failure also ends here with -1.
        if (!w->deep || w->deep->running) return;
        if (quorvane_deep_begin(w->deep, query, kinds, 0, cs_wall_ms() + DEEP_DEADLINE_MS) != 0) return;
        w->deep_cancel = 0;
        w->deep_filled = 0;
        w->deep_generation++;  // a page still out for an older search is not offered to this one
        // The revision moves on each start, cancel and expired tick, so a reader comparing it sees
        // that the state changed.
        w->search_revision++;
        begun = true;
    });
    if (!begun) return -1;
    quorvane_wcmd *c = wcmd_new(QV_WCMD_DEEP_SEARCH, nullptr);
    const int rc = c ? cmd_enqueue(w, c) : -1;
    if (rc != 0) {
        // without its conversations it would run to its deadline and block the next
        with_store(w, [&](quorvane_msgstore *) {
            quorvane_deep_cancel(w->deep);
            w->search_revision++;
        });
    }
    return rc;
}

void quorvane_worker_deep_cancel(quorvane_worker *w) {
    if (!w) return;
    with_store(w, [&](quorvane_msgstore *) {
        w->deep_cancel = 1;
        // deep_cancel is set even when nothing runs; the revision moves only when a running search
        // was cancelled.
        if (w->deep && w->deep->running) {
            quorvane_deep_cancel(w->deep);
            w->search_revision++;
        }
    });
}

int quorvane_worker_deep_state(quorvane_worker *w, int *running, uint64_t *pages, uint64_t *scanned, uint64_t *found, uint64_t *done,
                               uint64_t *total, uint64_t *revision, int *stop_reason) {
    int rc = 0;
    quorvane_deep *d = nullptr;
    uint64_t vals[6] = {};
    int run = 0, reason = 0;
    if (w) {
        with_store(w, [&](quorvane_msgstore *) {
            d = w->deep;
            if (!d) return;
            // Each read ticks a running search against the wall clock; when the tick returns false
            // the revision moves so the screens notice the change.
            if (d->running && !quorvane_deep_tick(d, cs_wall_ms())) w->search_revision++;
            run = d->running;
            vals[0] = d->pages_requested;
            vals[1] = d->scanned;
            vals[2] = d->found;
            vals[3] = deep_done_count(d);
            vals[4] = d->conv_count;
            vals[5] = w->search_revision;
            reason = d->stop_reason;
            // rc is 1 only when a deep state exists; otherwise every output below is written as
            // zero.
            rc = 1;
        });
    }
    if (running) *running = run;
    // Same order as vals, so each output takes its matching value; null pointers are skipped.
    uint64_t *outs[] = {pages, scanned, found, done, total, revision};
    for (size_t i = 0; i < 6; i++)
        if (outs[i]) *outs[i] = vals[i];
    if (stop_reason) *stop_reason = reason;
    return rc;
}

size_t quorvane_worker_deep_results(quorvane_worker *w, quorvane_search_hit *out, size_t n) {
    if (!w || !out || n == 0) return 0;
    size_t got = 0;
    with_store(w, [&](quorvane_msgstore *) {
        if (w->deep) got = quorvane_deep_results(w->deep, out, n);
    });
    return got;
}

char *quorvane_worker_deep_status_text(quorvane_worker *w, char *buf, size_t size) {
    // With size 0 the buffer is returned untouched; otherwise it always ends up a terminated
    // string, empty when there is no search or no stop text.
    if (!buf || size == 0) return buf;
    buf[0] = 0;
    if (!w) return buf;
    with_store(w, [&](quorvane_msgstore *) {
        const char *t = w->deep ? quorvane_deep_stop_text(w->deep) : nullptr;
        // The %s format bounds the copy to size, cutting a longer text short.
        if (t) std::snprintf(buf, size, "%s", t);
    });
    return buf;
}
