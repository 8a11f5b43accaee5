#include "server_loop.h"

#include "server_backup.h"
#include "server_packs.h"

#include "n_log.h"
#include "n_network.h"
#include "quorvane_crypto.h"
#include "quorvane_handshake.h"
#include "quorvane_proto.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <memory>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <unordered_map>

namespace {

uint64_t now_ms() { return qvs_mono_ms(); }

// A frame on its way out: a reply of this connection (wiped once sent: some
// carry escrow records), a push that several connections share, or both: a
// live envelope is its own 26-byte head and the sender's one copy of the
// envelope, however many devices it goes to.
struct out_frame {
    std::vector<uint8_t> own;
    qvs_frame_ptr shared;
    size_t sent = 0;
    size_t size() const { return own.size() + (shared ? shared->size() : 0); }
    const uint8_t *at(size_t off, size_t *n) const {  // the contiguous bytes from `off`
        if (off < own.size()) return *n = own.size() - off, own.data() + off;
        return *n = shared->size() - (off - own.size()), shared->data() + (off - own.size());
    }
};

struct connection {
    NETWORK *netw = nullptr;
    int fd = -1;
    bool tls_up = false;
    bool spoke = false;       // its first bytes came: its handshake is under way
    bool over = false;        // let in silent past its address's cap of connections not signed in: makes room once it speaks
    bool want_write = false;  // the TLS handshake or a send waits for room
    quorvane_framebuf fb{};
    qvs_conn st;
    std::deque<out_frame> outq;
    size_t queued = 0;
    size_t queued_own = 0;     // of them, bytes of its own (not shared with other connections)
    size_t held_counted = 0;   // what it adds to the server's `held_bytes`
    uint64_t accepted_ms = 0, last_ms = 0;
    bool dead = false;
    bool present = false;  // counted for presence: signed in and announced
    bool held = false;     // not read while the device it sends history to has much waiting
    bool peer_closed = false;  // nothing can be sent any more; what it sent before is still read
    std::vector<uint8_t> unread;  // frames received past the share of a turn
    uint32_t events = 0;
    std::string addr;       // the peer's address, as counted
    bool counted_in = false;  // counted as signed in (not as waiting to) for its address
    bool addr_counted = false;  // in its address's counts: from its accept to its end
    std::list<connection *>::iterator fresh_at{};  // its place among its address's not signed in, while it is one
    uint64_t turn_work = 0;   // spent of its share of this turn (before sign-in: what earlier turns overran included)
    uint64_t turn_done = 0;   // work done for it this turn
    uint64_t cut_off = 0;     // the turn since which it has waited for its account's share; 0 when it does not
    // Where the loop finds it without walking the table: the turn it was last
    // read in, the lists it is on, and its place in the list of connections
    // by age (not signed in) or by last read (signed in).
    uint64_t read_turn = 0, settled_turn = 0;
    bool listed_unread = false, listed_held = false, listed_syncing = false, listed_put_off = false;
    uint64_t served_turn = 0;  // the turn its readiness was last served in
    enum { nowhere, waiting, idle } aged = nowhere;
    std::list<connection *>::iterator age_at{};
    connection() { quorvane_framebuf_init(&fb); }
    ~connection() {
        for (auto &o : outq) quorvane_cleanse(o.own.data(), o.own.size());
        quorvane_cleanse(unread.data(), unread.size());
        if (fb.frame) quorvane_cleanse(fb.frame, fb.capacity);
        quorvane_framebuf_free(&fb);
        if (netw) netw_close(&netw);
    }
};

using account_key = std::array<uint8_t, 16>;
struct account_key_hash {
    size_t operator()(const account_key &k) const {
        size_t h;
        std::memcpy(&h, k.data(), sizeof h);  // random user ids
        return h;
    }
};

// A signed-in account's connections, and the work they took past the
// account's share in earlier turns (owed from the next; a connection that
// ends leaves what it took this turn owed too).
// Work is shared out per turn, but what the store writes costs the loop
// again at the commit, which waits for the log's sync, and an account that
// sends envelopes of 1 MiB without pause would have every turn wait for one.
// So each account also has an allowance of bytes written, refilled over time
// (QVS_WRITTEN_PER_S, up to QVS_WRITTEN_BURST): once spent, its frames wait
// unread until it has refilled, and the turns in between serve the others.
// Nothing is refused: a frame that finds some allowance is taken whole, and
// what it overdraws is refilled before the next.
struct account {
    std::vector<connection *> conns;
    uint64_t owed = 0;
    uint64_t settled = 0;  // the turn whose shares were last settled for it
    int64_t write_left = static_cast<int64_t>(QVS_WRITTEN_BURST);  // below zero: overdrawn
    uint64_t write_ms = 0;                                          // when it was last refilled
#ifdef QV_SERVER_TEST_KNOBS
    // For the work log: the turn of its latest frame or sync step since it
    // signed in, what it did in that turn, and what it had done before that one.
    uint64_t charged_turn = 0, charged = 0, before_last = 0;
#endif
};

struct server {
    const qvs_server_options &opts;
    qvs_ctx ctx{};
    SSL_CTX *tls = nullptr;
    NETWORK *listener = nullptr;
    int ep = -1, sig = -1;
    std::unordered_map<int, std::unique_ptr<connection>> conns;
    uint64_t listen_paused_ms = 0;  // nonzero: out of descriptors, the listener is not watched
    // Connections from one address, and of them not signed in, also in the
    // order of acceptance (`fresh`): the oldest of those makes room when the
    // address is at a cap.
    struct address {
        size_t all = 0, waiting = 0;
        std::list<connection *> fresh;
    };
    std::unordered_map<std::string, address> addrs;
    std::unordered_map<account_key, account, account_key_hash> accounts;  // signed in and announced
    uint64_t turn = 0;
    uint64_t now = 0;  // the turn's start, in ms
    size_t held_bytes = 0;  // what all connections hold of their own (owns()), kept within QVS_SERVER_HELD_MAX
    uint64_t share = QVS_TURN_WORK_MAX;  // each account's share of this turn
    size_t signing_served = 0;           // connections still signing in that this turn served first (the bound is set by them)
    size_t signing_between = 0;          // and between the connections it served after them
    uint64_t work_all = 0;               // all work charged so far, for a turn's part of it
    uint64_t signing_ms = 0;             // when a turn that served connections still signing in last ended
    uint64_t looked_ms = 0;              // when this turn last looked for sign-in steps between the connections it serves
    size_t freed_fds = 0;                // descriptors of this turn's ended connections already closed (reset_now)
    // What each turn has to look at, kept as it happens, so that a turn costs
    // what its connections did and not a walk over all 4,096 of them (and a
    // copy of each signed-in one for every turn that pushes something).
    std::vector<connection *> touched;     // read this turn: answers may wait for the commit
    std::vector<connection *> charged;     // given work this turn
    std::vector<account_key> settling;     // accounts whose shares the next turn settles besides the charged ones'
    std::vector<connection *> signing_in;  // signed in this turn, not yet counted as present
    std::vector<connection *> unread;      // frames left over from an earlier turn
    std::vector<connection *> held;        // not read while their history's target has much waiting
    std::vector<connection *> syncing;     // a sync in progress
    std::vector<connection *> dying;       // ended, to be closed at the turn's end
    std::vector<connection *> put_off;     // signed in, ready, not served by a turn that served sign-ins: first next turn
    std::unordered_map<int64_t, std::vector<connection *>> by_dev;  // signed in and present, by device
    std::list<connection *> waiting, idle;  // not signed in, oldest first; signed in, least recently read first
    std::vector<uint8_t> gathered;          // small frames queued for one connection, put together for one record (flush)
    explicit server(const qvs_server_options &o) : opts(o) {}
};

// Takes a connection out of its address's counts. Done when it ends, not
// when it is forgotten at the turn's end: one ended to make room for a new
// connection from its address must give its place at once.
void leave_address(server &s, connection &c) {
    if (!c.addr_counted) return;
    c.addr_counted = false;
    auto a = s.addrs.find(c.addr);
    if (a == s.addrs.end()) return;
    a->second.all--;
    if (!c.counted_in) {
        a->second.waiting--;
        a->second.fresh.erase(c.fresh_at);
    }
    if (a->second.all == 0) s.addrs.erase(a);
}

// A connection that has signed in leaves its address's count of those
// waiting to at once, not at the turn's end: its answer went out at once
// (answer_now), and within one long turn its client may close it and sign
// in again, or its neighbours sign in after it, each a newcomer that would
// find the cap reached by connections no longer waiting and end one whose
// handshake is under way.
void count_in(server &s, connection &c) {
    if (c.counted_in || !c.addr_counted) return;
    c.counted_in = true;
    server::address &a = s.addrs[c.addr];
    a.waiting--;
    a.fresh.erase(c.fresh_at);
}

// Ends a connection at the turn's end; what it was owed stays stored.
void end(server &s, connection &c) {
    if (c.dead) return;
    c.dead = true;
    s.held_bytes -= c.held_counted;
    c.held_counted = 0;
    leave_address(s, c);
    s.dying.push_back(&c);
}

void age_out(server &s, connection &c) {
    if (c.aged == connection::waiting) s.waiting.erase(c.age_at);
    else if (c.aged == connection::idle) s.idle.erase(c.age_at);
    c.aged = connection::nowhere;
}

void age_in(server &s, connection &c, bool signed_in) {
    age_out(s, c);
    std::list<connection *> &to = signed_in ? s.idle : s.waiting;
    c.age_at = to.insert(to.end(), &c);
    c.aged = signed_in ? connection::idle : connection::waiting;
}

account_key key_of(const uint8_t user_id[16]) {
    account_key k;
    std::memcpy(k.data(), user_id, 16);
    return k;
}

// What a connection holds in memory for its account: the part of a partial
// frame past QVS_RECV_FREE, frames read but not yet taken, and its send queue.
size_t holds(const connection &c) {
    return (c.fb.capacity > QVS_RECV_FREE ? c.fb.capacity : 0) + c.unread.size() + c.queued;
}

// What of that is its alone: a frame it shares with other connections (a
// live envelope, a member list) is in memory once however many queue it,
// and an honest envelope to a large group must not count hundreds of times
// against the server's bound.
size_t owns(const connection &c) {
    return (c.fb.capacity > QVS_RECV_FREE ? c.fb.capacity : 0) + c.unread.size() + c.queued_own;
}

// Brings the server's `held_bytes` up to date with what `c` holds now.
void recount(server &s, connection &c) {
    const size_t now = c.dead ? 0 : owns(c);
    s.held_bytes = s.held_bytes - c.held_counted + now;
    c.held_counted = now;
}

// Keeps all connections together within QVS_SERVER_HELD_MAX, the accounts'
// bounds being worth as many accounts as there are: while they hold more,
// the connection holding the most of its own ends, whatever its account.
// Only a server over its bound walks the table.
void shed_server(server &s, size_t limit) {
    while (s.held_bytes > limit) {
        connection *big = nullptr;
        for (auto &[fd, o] : s.conns)
            if (!o->dead && (!big || o->held_counted > big->held_counted)) big = o.get();
        if (!big || big->held_counted == 0) break;
        n_log(LOG_NOTICE, "server: dropping a connection of %s: connections hold %zu bytes", big->addr.c_str(), s.held_bytes);
        end(s, *big);
    }
}

// Keeps the connection's account within QVS_ACCOUNT_HELD_MAX: while it holds
// more, its connection holding the most ends (what was stored for it waits
// for its next sync), so a stale connection full of unread pushes gives way
// to a fresh one rather than the other way round. Then the server within its
// own bound. True when `c` ended.
bool shed(server &s, connection &c) {
    recount(s, c);
    size_t limit = QVS_SERVER_HELD_MAX;
#ifdef QV_SERVER_TEST_KNOBS
    if (s.opts.knobs.held_max) limit = s.opts.knobs.held_max;
#endif
    if (s.held_bytes > limit) shed_server(s, limit);
    if (!c.present) return c.dead;
    auto it = s.accounts.find(key_of(c.st.user_id));
    if (it == s.accounts.end()) return c.dead;
    size_t total = 0;
    for (const connection *o : it->second.conns) total += o->dead ? 0 : holds(*o);
    while (total > QVS_ACCOUNT_HELD_MAX) {
        connection *big = nullptr;
        for (connection *o : it->second.conns)
            if (!o->dead && (!big || holds(*o) > holds(*big))) big = o;
        if (!big) break;
        n_log(LOG_NOTICE, "server: dropping a connection of %s: the account holds %zu bytes", c.st.user.c_str(), total);
        total -= holds(*big);
        end(s, *big);
    }
    return c.dead;
}

void watch(server &s, connection &c) {
    // The peer's close is told apart from its frames: a closed connection is
    // never put off (serve_events), so it gives its address's place back.
    uint32_t ev = (c.held ? 0u : uint32_t{EPOLLIN | EPOLLRDHUP}) | ((c.want_write || !c.outq.empty()) ? uint32_t{EPOLLOUT} : 0u);
    if (ev == c.events) return;
    epoll_event e{};
    e.events = ev;
    e.data.fd = c.fd;
    if (epoll_ctl(s.ep, EPOLL_CTL_MOD, c.fd, &e) == 0) c.events = ev;
}

// Why a connection's TLS failed, from the TLS layer (which tells nothing of
// a server's sessions by itself): what the peer did is expected from the
// internet and no error of the server's, so it is told at INFO, only so
// often; a failure of this end's own is an error. Both are capped: which of
// the TLS library's failures a stranger's bytes can reach is not for the
// server to know, and an error line per connection is the very flood.
void tell_tls_failure(server &s, const connection &c, qvs_log_kind peer_kind) {
    const int n = n_netw_get_error_count(c.netw);
    const char *why = n > 0 ? n_netw_get_error(c.netw, n - 1) : "no reason given";
    const qvs_log_kind kind = c.netw->fault_here ? QVS_LOG_TLS_FAULT : peer_kind;
    qvs_log_capped(&s.ctx.log_caps, kind, now_ms(), "server: a connection of %s ended: %s", c.addr.c_str(), why);
}

void reset_now(server &s, connection &c) {
    linger l{1, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(c.fd);
    c.netw->link.sock = -1;
    s.freed_fds++;
    end(s, c);
}

// Its answers can no longer reach it: they are dropped, not kept for the bound.
void drop_output(server &s, connection &c) {
    for (auto &o : c.outq) quorvane_cleanse(o.own.data(), o.own.size());
    c.outq.clear();
    c.queued = c.queued_own = 0;
    c.want_write = false;
    recount(s, c);
}

// The bytes a send starts with: the front frame's rest when it fills a record
// alone, else the queue's first QVS_RECORD_BYTES (or all of it) put together
// in s.gathered. Each frame sent alone cost a record and a write(2): a turn
// relaying a thousand envelopes to one device made two thousand of each.
// A send that must wait is made again from the same queue, which only grows
// at its end, so it starts with the same bytes and is no shorter, as TLS
// requires of a write taken up again.
const uint8_t *next_send(server &s, const connection &c, size_t *len) {
    const out_frame &front = c.outq.front();
    const uint8_t *from = front.at(front.sent, len);
#ifdef QV_SERVER_TEST_KNOBS
    if (s.opts.knobs.split) return *len = 1, from;
#endif
    if (*len >= QVS_RECORD_BYTES) return from;
    s.gathered.clear();
    for (const out_frame &o : c.outq) {
        for (size_t at = &o == &front ? o.sent : 0, n = 0; at < o.size() && s.gathered.size() < QVS_RECORD_BYTES; at += n) {
            const uint8_t *p = o.at(at, &n);
            n = std::min(n, QVS_RECORD_BYTES - s.gathered.size());
            s.gathered.insert(s.gathered.end(), p, p + n);
        }
        if (s.gathered.size() == QVS_RECORD_BYTES) break;
    }
    *len = s.gathered.size();
    return s.gathered.data();
}

void flush(server &s, connection &c) {
    if (c.peer_closed) return drop_output(s, c);
    const bool sending = !c.outq.empty();
    while (!c.outq.empty() && !c.dead) {
        size_t chunk = 0;
        const uint8_t *from = next_send(s, c, &chunk);
        ssize_t n = send_ssl_data_once(c.netw, const_cast<char *>(reinterpret_cast<const char *>(from)), static_cast<uint32_t>(chunk));
        if (from == s.gathered.data()) quorvane_cleanse(s.gathered.data(), s.gathered.size());  // frames' own bytes are wiped once out
        if (n == -10 || n == -11) {
            c.want_write = true;
            break;
        }
        if (n == -2) {
            // A client that closed with our answers unread was reset by its
            // kernel; the requests it sent just before are still in the
            // socket and count: the connection ends once they are read.
            c.peer_closed = true;
            c.st.sync = qvs_sync_stream{};  // nobody takes the rest of it
            c.st.synced = false;
            return drop_output(s, c);
        }
        if (n <= 0) {
            if (n == -1) tell_tls_failure(s, c, QVS_LOG_TLS_BROKEN);
            end(s, c);
            return;
        }
        for (size_t left = static_cast<size_t>(n); left > 0 && !c.outq.empty();) {
            out_frame &o = c.outq.front();
            const size_t took = std::min(left, o.size() - o.sent);
            o.sent += took;
            left -= took;
            if (o.sent == o.size()) {
                c.queued -= o.size();
                c.queued_own -= o.own.size();
                quorvane_cleanse(o.own.data(), o.own.size());
                c.outq.pop_front();
            }
        }
        c.want_write = false;
    }
    recount(s, c);
    if (c.outq.empty()) {
        if (c.st.stop_once_sent && sending && c.st.replies.empty()) {
            // the test's knob: the upload's answer is out (no reply of its turn
            // waits still), and what the client sends next waits in the kernel
            // until the test continues us
            c.st.stop_once_sent = false;
            raise(SIGSTOP);
        }
        if (c.st.reset_after_send) return reset_now(s, c);
        if (c.st.phase == QVS_DONE) end(s, c);  // the final answer is out
    }
    if (c.dead) return;
    // A sync that waited for room goes on once its queue is short again.
    if (c.st.sync.active && !c.listed_syncing && c.queued < QVS_SYNC_LOW_WATER) {
        c.listed_syncing = true;
        s.syncing.push_back(&c);
    }
    watch(s, c);
}

// Moves the replies of the committed turn (and pushes for it) to the send
// queue. A client that lets its queue pass the bound is dropped: what was
// pushed to it stays stored for its next sync.
void release_replies(server &s, connection &c, std::vector<out_frame> *pushes = nullptr) {
    for (auto &f : c.st.replies) {
        c.queued += f.size();
        c.queued_own += f.size();
        c.outq.push_back(out_frame{std::move(f), nullptr, 0});
    }
    c.st.replies.clear();
    if (pushes)
        for (auto &p : *pushes) {
            c.queued += p.size();
            c.queued_own += p.own.size();
            c.outq.push_back(std::move(p));
        }
    if (c.queued > QVS_SEND_QUEUE_MAX) {
        n_log(LOG_NOTICE, "server: dropping %s: it does not read its replies", c.addr.c_str());
        end(s, c);
        return;
    }
    if (shed(s, c)) return;
    flush(s, c);
}

// What one connection may cost in one turn. Frames alone do not bound it: a
// 30-byte typing notice in a group of 64 members is 64 look-ups and up to 320
// pushes, and a sync frame of a user in 4,000 conversations reads 4,000 rows.
// So each connection has a share of work (the store's, plus what it builds)
// and of pushes, besides its frames; past any, the frames left over wait in
// the connection for the next turn. A single frame may overrun the share: its
// own cost is bounded by its handler, and what it overran is owed from the
// next turns.
// One account's connections together have one connection's share of work,
// so an account that holds its cap of connections does not get that many
// shares of the loop, nor a frame for each of them a turn. Within the
// account the share goes round: a connection cut off from it waits ahead of
// any that was not, so none of an honest account's devices waits long for
// another's long sync, and a lone connection always goes on.
account *account_of(server &s, const connection &c) {
    if (!c.present) return nullptr;
    auto it = s.accounts.find(key_of(c.st.user_id));
    return it == s.accounts.end() ? nullptr : &it->second;
}

// The account's work of this turn, what it owes from earlier ones included.
uint64_t account_used(const account &a) {
    uint64_t all = a.owed;
    for (const connection *o : a.conns) all += o->turn_work;
    return all;
}

// Whether a connection has work it could take this turn.
bool wants_work(const connection &c) {
    return !c.dead && !c.held && (!c.unread.empty() || (c.st.sync.active && c.queued < QVS_SYNC_LOW_WATER));
}

bool work_spent(server &s, const connection &c) {
    const account *a = account_of(s, c);
    if (!a) return c.turn_work >= QVS_TURN_WORK_MAX;
    if (account_used(*a) >= s.share) return true;
    for (const connection *o : a->conns)
        if (o != &c && o->cut_off && (!c.cut_off || o->cut_off < c.cut_off) && wants_work(*o)) return true;
    return false;
}

// Notes that `c` waits for its account's share (from the first turn it did).
void cut_off(const server &s, connection &c) {
    if (!c.cut_off) c.cut_off = s.turn;
}

struct turn_share {
    size_t frames = 0, pushes_at = 0;
    size_t waiting = 0;  // answers of the turn not yet sent, with the queue
    bool spent(server &s, const connection &c) const {
        return frames >= QVS_TURN_FRAMES_MAX || s.ctx.pushes.size() - pushes_at >= QVS_TURN_PUSHES_MAX || work_spent(s, c);
    }
};

// The store's counts before something is done for a connection, to charge it with what that cost.
struct store_mark {
    uint64_t work, written;
};
store_mark mark(const server &s) { return {qvs_store_work(s.ctx.store), qvs_store_written(s.ctx.store)}; }

// The account's allowance of bytes written, refilled for the time since it was last.
int64_t write_left(const server &s, account &a, uint64_t now) {
    constexpr int64_t burst = static_cast<int64_t>(QVS_WRITTEN_BURST);
    uint64_t per_s = QVS_WRITTEN_PER_S;
#ifdef QV_SERVER_TEST_KNOBS
    if (s.opts.knobs.written_per_s) per_s = s.opts.knobs.written_per_s;
#else
    (void)s;
#endif
    const uint64_t refill = std::min<uint64_t>((now - a.write_ms) * per_s / 1000, 2 * QVS_WRITTEN_BURST);
    a.write_ms = now;
    return a.write_left = std::min(burst, a.write_left + static_cast<int64_t>(refill));
}

// Whether the connection's account has spent what it may have written for now.
bool writes_spent(server &s, const connection &c) {
    account *a = account_of(s, c);
    return a && write_left(s, *a, s.now) <= 0;
}

// What is left of the connection's share of this turn: its account's.
uint64_t share_left(server &s, const connection &c) {
    const account *a = account_of(s, c);
    const uint64_t cap = a ? s.share : QVS_TURN_WORK_MAX;
    const uint64_t used = a ? account_used(*a) : c.turn_work;
    return used >= cap ? 0 : cap - used;
}

// The work of what was just done for the connection: the store's since `at`,
// one for the frame or step itself, and the bytes it took in or built; and
// what the store wrote for it, from its account's allowance.
void charge(server &s, connection &c, const store_mark &at, size_t bytes) {
    const store_mark now = mark(s);
    const uint64_t w = 1 + (now.work - at.work) + bytes / QVS_WORK_BYTES;
    if (!c.turn_done) s.charged.push_back(&c);
    s.work_all += w;
    c.turn_work += w;
    c.turn_done += w;
    c.cut_off = 0;
#ifdef QV_SERVER_TEST_KNOBS
    if (account *a = account_of(s, c)) {
        if (a->charged_turn != s.turn) a->charged_turn = s.turn, a->charged = 0;
        a->before_last = a->charged;
        a->charged += w;
    }
#endif
    if (account *a = account_of(s, c); a && now.written != at.written) {
        write_left(s, *a, s.now);
        a->write_left -= static_cast<int64_t>(std::min<uint64_t>(now.written - at.written, QVS_WRITTEN_BURST));
    }
}

// A new turn's shares: what an account (or a connection not signed in)
// spent past its share is owed, so a frame that overran one turn takes from
// the next ones and an account's work stays within its share turn after turn.
// Only accounts that had work, owe some or lost a connection have anything
// to settle; the others' shares are whole already.
void new_shares(server &s) {
    s.turn++;
    s.now = now_ms();
    std::vector<account_key> keys;
    keys.swap(s.settling);
    for (connection *c : s.charged)
        if (c->present) keys.push_back(key_of(c->st.user_id));
    for (const account_key &k : keys) {
        auto it = s.accounts.find(k);
        if (it == s.accounts.end() || it->second.settled == s.turn) continue;
        account &a = it->second;
        a.settled = s.turn;
        const uint64_t used = account_used(a);
        a.owed = used > QVS_TURN_WORK_MAX ? used - QVS_TURN_WORK_MAX : 0;
        for (connection *c : a.conns) c->turn_work = 0;
        // One that ended its connections keeps what it overdrew: signing in again does not refill it.
        if (a.owed || (a.conns.empty() && write_left(s, a, s.now) < static_cast<int64_t>(QVS_WRITTEN_BURST))) s.settling.push_back(k);
        else if (a.conns.empty()) s.accounts.erase(it);
    }
    std::vector<connection *> charged;
    charged.swap(s.charged);
    for (connection *c : charged) {
        if (c->settled_turn == s.turn) continue;  // listed twice: charged again after it was kept for its debt
        c->settled_turn = s.turn;
        if (!c->present) {
            c->turn_work = c->turn_work > QVS_TURN_WORK_MAX ? c->turn_work - QVS_TURN_WORK_MAX : 0;
            if (c->turn_work) s.charged.push_back(c);  // still owes: settled again next turn
        }
        c->turn_done = 0;
    }
}

// Bytes waiting to go to a device's connections.
size_t queued_for(const server &s, int64_t dev) {
    size_t n = 0;
    auto it = s.by_dev.find(dev);
    if (it != s.by_dev.end())
        for (const connection *c : it->second)
            if (!c->dead && c->st.phase == QVS_SIGNED_IN) n += c->queued;
    return n;
}

// Whether the connection is not to be read for now: while the device it
// sends history to has much waiting, or while its account's allowance of
// writes refills.
bool hold_reading(server &s, const connection &c) {
    return (c.st.history_to && queued_for(s, c.st.history_to) > QVS_HISTORY_HOLD) || writes_spent(s, c);
}

// Stops reading the connection until release_held finds it may go on; what it
// sent meanwhile waits in its socket, where the kernel bounds it.
void hold(server &s, connection &c) {
    c.held = true;
    if (!c.listed_held) {
        c.listed_held = true;
        s.held.push_back(&c);
    }
    watch(s, c);
}

// Answers that promise nothing stored (the server's hello, a sign-in
// challenge, the sign-in's outcome) go out as soon as they are made, not
// after the turn's commit: that would make a sign-in wait for whatever
// others wrote in the turn. Only while nothing this turn changed what they
// read (accounts, devices, passwords), and behind any answer still waiting
// for the commit.
bool answer_now(const server &s, uint8_t type, size_t waiting_before) {
    return waiting_before == 0 && (type == QV_FT_HELLO || type == QV_FT_LOGIN || type == QV_FT_LOGIN_PROOF) &&
           !qvs_store_accounts_changed(s.ctx.store);
}

// Whether the connection's share is spent, for its account's allowance of
// writes or for the turn: then it is held or cut off, and listed to go on
// with what it has unread in a later turn.
bool share_spent(server &s, connection &c, turn_share &t) {
    const bool writes = writes_spent(s, c);
    if (!writes && !t.spent(s, c)) return false;
    if (writes) hold(s, c);
    else cut_off(s, c);
    if (!c.listed_unread) {
        c.listed_unread = true;
        s.unread.push_back(&c);
    }
    return true;
}

// Hands the frames in `in` to the handlers until the share is spent; what is
// left is kept for the next turn. False when the connection ends.
bool take_frames(server &s, connection &c, turn_share &t, const uint8_t *in, size_t left) {
    while (left && !c.dead) {
        if (share_spent(s, c, t)) {
            c.unread.insert(c.unread.end(), in, in + left);
            shed(s, c);
            return !c.dead;
        }
        const uint8_t *frame = nullptr;
        size_t flen = 0;
        int r = quorvane_framebuf_consume(&c.fb, &in, &left, &frame, &flen);
        // Checked once the header is in, before the body can fill the block.
        if (c.fb.in_body && c.fb.payload_len > QVS_PRESIGNIN_FRAME_MAX && c.st.phase != QVS_SIGNED_IN) {
            end(s, c);
            break;
        }
        if (r == -2) {
            if (c.fb.in_body && c.fb.payload_len > QVS_RECV_FREE) shed(s, c);
            break;
        }
        t.frames++;
        const size_t had = c.st.replies.size();
        const store_mark at = mark(s);
        const bool was_in = c.st.phase == QVS_SIGNED_IN;
        if (r != 0 || qvs_handle_frame(&s.ctx, &c.st, frame, flen) != 0) end(s, c);
        if (!was_in && c.st.phase == QVS_SIGNED_IN && !c.dead) {
            s.signing_in.push_back(&c);
            count_in(s, c);
        }
        if (c.st.sync.active && !c.listed_syncing) {
            c.listed_syncing = true;
            s.syncing.push_back(&c);
        }
        // Answers wait in memory until the turn commits: a burst of small requests
        // with large answers (back-fill pages of about 1 MiB) must end the client
        // once they pass what it may have waiting, not after all were built.
        size_t built = 0;
        for (size_t i = had; i < c.st.replies.size(); i++) built += c.st.replies[i].size();
        t.waiting += built;
        charge(s, c, at, built + flen);
        if (t.waiting > QVS_SEND_QUEUE_MAX) {
            n_log(LOG_NOTICE, "server: dropping %s: it asked for more than it may have waiting", c.addr.c_str());
            end(s, c);
        } else if (r == 0 && !c.dead && c.st.replies.size() > had && answer_now(s, frame[3], had)) {
            release_replies(s, c);
        }
        // A large frame's block goes once handled: an idle connection keeps a few KiB, not 1 MiB.
        if (c.fb.capacity > QVS_RECV_FREE) {
            quorvane_cleanse(c.fb.frame, c.fb.capacity);
            quorvane_framebuf_free(&c.fb);
        }
    }
    recount(s, c);
    return !c.dead;
}

// TLS reads its records from the socket as many at a time as its buffer
// holds (read-ahead): one system call for a burst of small frames, where it
// took two per record (its header, then its body). What it read beyond the
// turn's share is moved to the bytes the connection has unread, which later
// turns take as they take any other left over: epoll reports only what the
// socket still holds, and would never report these.
void keep_read_ahead(server &s, connection &c, uint8_t *buf, size_t room) {
    if (c.dead || c.st.phase == QVS_DONE || !c.netw || !c.netw->ssl) return;
    while (SSL_has_pending(c.netw->ssl)) {
        const ssize_t n = recv_ssl_data_once(c.netw, reinterpret_cast<char *>(buf), static_cast<uint32_t>(room));
        if (n == -10 || n == -11) break;  // part of a record: the socket brings the rest
        if (n <= 0) {
            if (n == -1) tell_tls_failure(s, c, QVS_LOG_TLS_BROKEN);
            end(s, c);
            return;
        }
        c.unread.insert(c.unread.end(), buf, buf + n);
        quorvane_cleanse(buf, static_cast<size_t>(n));
    }
    if (!c.unread.empty() && !c.listed_unread) {
        c.listed_unread = true;
        s.unread.push_back(&c);
    }
}

void read_frames(server &s, connection &c) {
    if (c.read_turn != s.turn) {
        c.read_turn = s.turn;
        s.touched.push_back(&c);
    }
    turn_share t;
    t.pushes_at = s.ctx.pushes.size();
    t.waiting = c.queued;
    for (const auto &f : c.st.replies) t.waiting += f.size();
    if (!c.unread.empty()) {
        // Its share already spent (it waits in the next turns for its
        // account's share or allowance): nothing is taken, and the frames it
        // holds are not copied and wiped once a turn for that.
        if (share_spent(s, c, t)) return;
        std::vector<uint8_t> held;
        held.swap(c.unread);
        const bool alive = take_frames(s, c, t, held.data(), held.size());
        quorvane_cleanse(held.data(), held.size());
        if (!alive || !c.unread.empty()) return;
    }
    uint8_t buf[16384];
    // A bounded share per turn, so one busy client cannot hold the loop; the
    // rest stays in the socket and epoll reports it again. Small frames that
    // share a turn share its commit.
    size_t taken = 0;
    for (int reads = 0; reads < 64 && taken < QVS_TURN_READ_MAX && c.unread.empty(); reads++) {
        if (c.st.phase == QVS_DONE) return;  // nothing more is read once the answer is final
        ssize_t n = recv_ssl_data_once(c.netw, reinterpret_cast<char *>(buf), sizeof buf);
        if (n == -10 || n == -11) break;
        if (n <= 0) {
            if (n == -1) tell_tls_failure(s, c, QVS_LOG_TLS_BROKEN);
            end(s, c);
            break;
        }
        c.last_ms = now_ms();
        if (c.aged == connection::idle) s.idle.splice(s.idle.end(), s.idle, c.age_at);  // the least recently read stay in front
        taken += static_cast<size_t>(n);
        const bool alive = take_frames(s, c, t, buf, static_cast<size_t>(n));
        quorvane_cleanse(buf, static_cast<size_t>(n));  // what this read put there; the rest was wiped after the read before
        if (!alive) return;
    }
    keep_read_ahead(s, c, buf, sizeof buf);
}

void serve_sign_ins_between(server &s);

// Connections with frames left over from an earlier turn take their next
// share without waiting for the socket; true while one still has some.
bool resume_unread(server &s) {
    bool any = false;
    std::vector<connection *> had;
    had.swap(s.unread);
    for (connection *c : had) c->listed_unread = false;
    for (connection *c : had) {
        if (!c->dead && !c->held && !c->unread.empty() && c->read_turn != s.turn) {
            read_frames(s, *c);
            serve_sign_ins_between(s);
        }
        any = any || (!c->dead && !c->held && !c->unread.empty());
        if (!c->dead && !c->unread.empty() && !c->listed_unread) {
            c->listed_unread = true;
            s.unread.push_back(c);
        }
    }
    return any;
}

bool silent(const connection &c);
void spoke_over(server &s, connection &c);

void on_event(server &s, connection &c) {
    if (c.over && !silent(c)) {
        spoke_over(s, c);
        if (c.dead) return;
    }
    c.spoke = true;
    if (!c.tls_up) {
        int r = netw_ssl_server_handshake_once(c.netw, s.tls);
        if (r == -10 || r == -11) {
            c.want_write = r == -11;
            watch(s, c);
            return;
        }
        if (r != 1) {
            tell_tls_failure(s, c, QVS_LOG_HANDSHAKE);
            end(s, c);
            return;
        }
        c.tls_up = true;
        c.want_write = false;
    }
    if (!c.outq.empty()) flush(s, c);
    if (c.dead) return;
    if (c.peer_closed) {
        // what it sent is bounded by the socket: no hold waits for it
        read_frames(s, c);
        if (!c.dead && c.unread.empty()) end(s, c);
        return;
    }
    if (hold_reading(s, c)) return hold(s, c);
    read_frames(s, c);
}

// Held senders read again once their target has taken most of what waits
// (TLS may hold records already read from the socket: they are read at once,
// not on the next readiness).
void release_held(server &s) {
    std::vector<connection *> had;
    had.swap(s.held);
    for (connection *c : had) {
        if (c->dead || !c->held) {
            c->listed_held = false;
            continue;
        }
        if (hold_reading(s, *c)) {
            s.held.push_back(c);
            continue;
        }
        c->listed_held = false;
        c->held = false;
        watch(s, *c);
        read_frames(s, *c);
        serve_sign_ins_between(s);
    }
}

// A user is online from its first signed-in connection to the end of its last.
bool user_present(const server &s, const uint8_t user_id[16], const connection *except) {
    auto it = s.accounts.find(key_of(user_id));
    if (it != s.accounts.end())
        for (const connection *c : it->second.conns)
            if (c != except && !c->dead) return true;
    return false;
}

void note_sign_ins(server &s) {
    std::vector<connection *> now;
    now.swap(s.signing_in);
    for (connection *c : now) {
        if (c->dead || c->present || c->st.phase != QVS_SIGNED_IN) continue;
        bool first = !user_present(s, c->st.user_id, c);
        c->present = true;
        s.accounts[key_of(c->st.user_id)].conns.push_back(c);
        s.by_dev[c->st.dev].push_back(c);
        age_in(s, *c, true);
        if (first) qvs_presence_changed(&s.ctx, c->st.user_id, true);
        qvs_presence_to_device(&s.ctx, c->st.user_id, c->st.dev);
    }
}

// Connections of revoked devices end; the revoking one sends its answer first.
void close_revoked(server &s) {
    for (int64_t dev : s.ctx.revoked)
        if (auto it = s.by_dev.find(dev); it != s.by_dev.end())
            for (connection *c : it->second)
                if (c->st.phase == QVS_SIGNED_IN) end(s, *c);
    s.ctx.revoked.clear();
}

// Out of descriptors, a pending connection keeps the listener readable and
// every epoll_wait would return at once: the loop would spin and log without
// end. The listener rests until a connection closes or a second has passed.
void watch_listener(server &s, bool on) {
    epoll_event e{};
    e.events = on ? uint32_t{EPOLLIN} : 0u;
    e.data.fd = s.listener->link.sock;
    if (epoll_ctl(s.ep, EPOLL_CTL_MOD, e.data.fd, &e) == 0) s.listen_paused_ms = on ? 0 : now_ms();
}

// Of connections in the order of acceptance, the one that makes room for a
// new one, `spoke` when the new one's first bytes are already waiting: the
// oldest that has not signed in and has sent nothing, else the oldest that
// has not signed in (signed in by a frame of this turn, it is not yet
// counted so); null when all have signed in. A silent connection costs its
// holder nothing, and one opened again at once is always the newest: ended
// by age alone, such connections would push out the handshakes of people
// signing in, each of which costs its sender a handshake too. So a newcomer
// that has sent nothing never ends one that has spoken.
// A connection accepted in this turn has not been read yet: the bytes
// waiting in its socket say whether it spoke.
bool silent(const connection &c) {
    if (c.spoke) return false;
    char b;
    return recv(c.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;  // nothing yet, or closed
}

uint64_t silent_grace(const server &s) {
#ifdef QV_SERVER_TEST_KNOBS
    if (s.opts.knobs.silent_grace_ms) return s.opts.knobs.silent_grace_ms;
#else
    (void)s;
#endif
    return QVS_SILENT_GRACE_MS;
}

// A client sends its first bytes as soon as it is connected, but one on a
// loaded machine or a slow link may not have yet when the next connection
// from its address comes, and silent connections opened again as fast as
// they are ended would push it out before it could (accepted in one batch
// with them, or a turn before). So for a silent newcomer (`by_grace`) only a
// silent connection older than QVS_SILENT_GRACE_MS makes room; within it
// a silent one gives way only to one that has spoken.
connection *makes_room(const server &s, const std::list<connection *> &by_age, bool spoke, bool by_grace, const connection *except = nullptr) {
    const uint64_t now = now_ms(), grace = silent_grace(s);
    connection *speaking = nullptr;
    for (connection *c : by_age) {
        if (c == except || c->dead || c->st.phase == QVS_SIGNED_IN) continue;
        if (silent(*c)) {
            if (spoke || !by_grace || now - c->accepted_ms >= grace) return c;
            return nullptr;  // the silent ones after it are younger still, and one that spoke gives way to no silent one
        }
        if (!speaking) speaking = c;
    }
    return spoke ? speaking : nullptr;
}

// Whether a new connection from `addr` may stay (`spoke`: its first bytes
// are already waiting). At a cap of its address, one of the address's
// connections that have not signed in makes room (and when all have signed
// in, a newcomer that spoke goes): many people share one address behind a
// NAT, and connections that only wait must not keep the others out. A
// silent newcomer that finds none to end is let in past the caps (`over`),
// by at most QVS_SILENT_OVER_PER_ADDRESS past the cap of all, and makes room
// once it speaks: its first bytes are most often on their way when it is
// accepted, and a refusal would lose it just the same as making room by age
// would lose a connection whose first bytes are late. Past that, it is
// closed: no connection already in is pushed out by one that said nothing.
// The table, when full, makes room by age among the silent ones (it holds
// every address's connections, and one address cannot keep it full of
// fresh ones), never ending one that spoke for one that did not.
bool admit(server &s, const std::string &addr, bool spoke, bool *over) {
    *over = false;
    if (auto it = s.addrs.find(addr); it != s.addrs.end()) {
        server::address &a = it->second;
        if (a.all >= QVS_CONNS_PER_ADDRESS || a.waiting >= QVS_PRESIGNIN_PER_ADDRESS) {
            if (connection *old = makes_room(s, a.fresh, spoke, true)) end(s, *old);  // `a` stays: the cap left more than this one in it
            else if (!spoke && a.all < QVS_CONNS_PER_ADDRESS + QVS_SILENT_OVER_PER_ADDRESS) *over = true;
            else return false;
        }
    }
    if (s.conns.size() < static_cast<size_t>(QVS_MAX_CONNECTIONS)) return true;
    if (s.conns.size() - s.dying.size() < static_cast<size_t>(QVS_MAX_CONNECTIONS)) return true;
    connection *old = makes_room(s, s.waiting, spoke, false);
    if (!old) return false;
    end(s, *old);
    return true;
}

// A connection let in past its address's caps has spoken: now it makes room
// as a newcomer that spoke would have, and past the cap of all, when all
// the others have signed in, it goes as such a newcomer would have.
void spoke_over(server &s, connection &c) {
    c.over = false;
    auto it = s.addrs.find(c.addr);
    if (it == s.addrs.end()) return;
    const bool past_all = it->second.all > QVS_CONNS_PER_ADDRESS;
    if (!past_all && it->second.waiting <= QVS_PRESIGNIN_PER_ADDRESS) return;
    if (connection *old = makes_room(s, it->second.fresh, true, true, &c)) end(s, *old);
    else if (past_all) end(s, c);
}

void forget(server &s, connection &c);

void accept_all(server &s) {
    for (;;) {
        int err = 0;
        NETWORK *n = netw_accept_from_ex(s.listener, SIZE_MAX, SIZE_MAX, -1, &err);
        if (!n) {
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) watch_listener(s, false);
            return;
        }
        const std::string addr = n->link.ip ? n->link.ip : "";
        char first;
        const bool spoke = recv(n->link.sock, &first, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
        bool over = false;
        // Handshake frames are small and answered at once: Nagle would hold each for an ACK.
        if (!admit(s, addr, spoke, &over) || !netw_set_blocking(n, 0) || !netw_setsockopt(n, TCP_NODELAY, 1)) {
            netw_close(&n);
            continue;
        }
#ifdef QV_SERVER_TEST_KNOBS
        if (s.opts.knobs.send_buffer) setsockopt(n->link.sock, SOL_SOCKET, SO_SNDBUF, &s.opts.knobs.send_buffer, sizeof(int));
#endif
        auto c = std::make_unique<connection>();
        c->netw = n;
        c->fd = n->link.sock;
        c->addr = c->st.peer = addr;
        c->accepted_ms = c->last_ms = now_ms();
        c->over = over;
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = c->fd;
        if (epoll_ctl(s.ep, EPOLL_CTL_ADD, c->fd, &e) != 0) continue;
        c->events = EPOLLIN;
        server::address &a = s.addrs[addr];
        a.all++;
        a.waiting++;
        c->fresh_at = a.fresh.insert(a.fresh.end(), c.get());
        c->addr_counted = true;
        // A connection reset this turn gave its descriptor back already: it goes
        // now, before the new one takes its place in the table.
        if (auto old = s.conns.find(c->fd); old != s.conns.end()) {
            std::erase(s.dying, old->second.get());
            forget(s, *old->second);
        }
        age_in(s, *c, false);
        // Its TLS handshake starts when the client's first bytes come (epoll reports
        // them, also those already waiting): a connection that sends nothing costs
        // no handshake buffers.
        s.conns[c->fd] = std::move(c);
    }
}

// The lists are in the order of acceptance and of the last read: only their
// fronts can have waited too long.
void expire(server &s, uint64_t now) {
    uint64_t handshake_limit = QVS_HANDSHAKE_LIMIT_MS;
#ifdef QV_SERVER_TEST_KNOBS
    if (s.opts.knobs.handshake_limit_ms) handshake_limit = s.opts.knobs.handshake_limit_ms;
    if (s.opts.knobs.silent) return;  // silence is what the test wants to see
#endif
    for (connection *c : s.waiting) {
        if (now - c->accepted_ms <= handshake_limit) break;
        end(s, *c);
    }
    for (connection *c : s.idle) {
        if (now - c->last_ms <= QVS_IDLE_LIMIT_MS) break;
        end(s, *c);
    }
}

// Ends a connection's place in the counts of its address and account.
void uncount(server &s, connection &c) {
    leave_address(s, c);
    account *acct = account_of(s, c);
    if (!acct) return;
    std::erase(acct->conns, &c);
    acct->owed += c.turn_work;  // settled with the others' at the turn's end; the entry goes once nothing is owed
    s.settling.push_back(key_of(c.st.user_id));
}

// Takes an ended connection out of every count, list and index, and out of
// the table; its user is announced offline if it was the last one.
void forget(server &s, connection &c) {
    auto gone = [&c](const connection *o) { return o == &c; };
    if (c.listed_unread) std::erase_if(s.unread, gone);
    if (c.listed_held) std::erase_if(s.held, gone);
    if (c.listed_syncing) std::erase_if(s.syncing, gone);
    if (c.listed_put_off) std::erase_if(s.put_off, gone);
    if (c.turn_done || c.turn_work) std::erase_if(s.charged, gone);
    std::erase_if(s.signing_in, gone);
    if (c.read_turn == s.turn) std::erase_if(s.touched, gone);
    const bool was_present = c.present;
    uint8_t user[16];
    std::memcpy(user, c.st.user_id, 16);
    if (c.present) {
        auto d = s.by_dev.find(c.st.dev);
        if (d != s.by_dev.end()) {
            std::erase(d->second, &c);
            if (d->second.empty()) s.by_dev.erase(d);
        }
    }
    uncount(s, c);
    age_out(s, c);
    if (c.fd >= 0 && c.netw && c.netw->link.sock >= 0) epoll_ctl(s.ep, EPOLL_CTL_DEL, c.fd, nullptr);
    s.conns.erase(c.fd);
    if (!was_present) return;
    // Offline once its last connection went: others ended in the same turn are still listed until they go too.
    auto a = s.accounts.find(key_of(user));
    if (a == s.accounts.end() || a->second.conns.empty()) qvs_presence_changed(&s.ctx, user, false);
}

void reap(server &s) {
    s.touched.clear();
    s.freed_fds = 0;
    const bool closed = !s.dying.empty();
    std::vector<connection *> dying;
    dying.swap(s.dying);
    for (connection *c : dying) forget(s, *c);
    if (s.listen_paused_ms && (closed || now_ms() - s.listen_paused_ms >= 1000)) watch_listener(s, true);
}

// The committed turn's pushes, to every signed-in connection of each device
// that has synced on it. A frame 137 is made once per copy, shared by that
// device's connections.
void deliver_pushes(server &s) {
    if (s.ctx.pushes.empty()) return;
    std::unordered_map<connection *, std::vector<out_frame>> out;
    std::unordered_map<int64_t, uint64_t> handed;
    for (const qvs_push &p : s.ctx.pushes) {
        auto it = s.by_dev.find(p.dev);
        if (it == s.by_dev.end()) continue;
        auto takes = [&p](const connection *c) { return !c->dead && c->st.phase == QVS_SIGNED_IN && (p.unsynced_too || c->st.synced); };
        if (!p.info_conv.empty())
            for (connection *c : it->second) {
                std::vector<std::vector<uint8_t>> &late = c->st.sync.late;
                if (!c->dead && c->st.sync.active && !takes(c) && std::find(late.begin(), late.end(), p.info_conv) == late.end())
                    late.push_back(p.info_conv);
            }
        if (std::none_of(it->second.begin(), it->second.end(), takes)) continue;
        if (p.pos) handed[p.dev] = std::max(handed[p.dev], p.pos);
        // A live envelope shares the sender's copy, a conversation's information
        // its member list; only their heads are made per device.
        std::vector<uint8_t> head = qvs_push_head(p);
        qvs_frame_ptr f = qvs_push_shared(p);
        for (connection *c : it->second)
            if (takes(c)) out[c].push_back(out_frame{head, f, 0});
    }
    s.ctx.pushes.clear();
    for (auto &[dev, pos] : handed) note_handed(&s.ctx, dev, pos);
    for (auto &[c, frames] : out) release_replies(s, *c, &frames);
}

// Each sync in progress goes on while its connection's queue is short and
// its share of the turn lasts; true when one still has more, so the loop
// turns again without waiting.
// The list starts at another place each turn, so that no connection is always
// the last one served.
bool stream_syncs(server &s) {
    bool more = false;
    std::vector<connection *> had;
    had.swap(s.syncing);
    const size_t n = had.size(), first = n ? s.turn % n : 0;
    for (size_t k = 0; k < n; k++) {
        connection *c = had[(first + k) % n];
        if (!c->dead && c->st.sync.active) {
            while (!c->dead && c->st.sync.active && c->queued < QVS_SYNC_LOW_WATER && !work_spent(s, *c)) {
                const store_mark at = mark(s);
                size_t built = 0;
                // Within what the account has left: four connections of one account
                // syncing at once must not each take a whole share of the turn.
                if (qvs_sync_step(&s.ctx, &c->st, std::min(share_left(s, *c), QVS_SYNC_STEP_WORK)) < 0) qvs_sync_failed(&c->st);
                for (const auto &f : c->st.replies) built += f.size();
                charge(s, *c, at, built);
                if (!c->dead) release_replies(s, *c);
            }
            // A queue still long waits for room (EPOLLOUT), not for another turn.
            if (!c->dead && c->st.sync.active && c->queued < QVS_SYNC_LOW_WATER) {
                cut_off(s, *c);
                more = true;
            }
        }
        // One whose queue is long leaves the list until sending makes it short (flush).
        c->listed_syncing = !c->dead && c->st.sync.active && c->queued < QVS_SYNC_LOW_WATER;
        if (c->listed_syncing) s.syncing.push_back(c);
    }
    return more;
}

// SIGTERM and SIGINT stop the loop. SIGUSR1 logs the store's commits so far:
// with the envelopes an operator (or a benchmark) sent, how many a commit
// carries.
bool stop_signalled(server &s) {
    bool stop = false;
    signalfd_siginfo si;
    while (read(s.sig, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        if (si.ssi_signo == SIGUSR1)
            n_log(LOG_NOTICE, "server: %llu commits so far", static_cast<unsigned long long>(qvs_store_commits(s.ctx.store)));
        else
            stop = true;
    }
    return stop;
}

// The turn's events: connections still signing in first (their TLS
// handshakes and sign-in frames are small, and answered at once), then the
// signed-in ones. A sign-in takes three or four turns, and bulk work in each
// of them would make every sign-in wait for it several times over. So a turn
// that served any of the first, or came soon after one, gives each account
// only part of a share, and all signed-in connections together a bound of
// work and of connections read:
// many accounts each sending something costly without pause (63 strangers
// making conversations of 64) would otherwise each take their part of every
// sign-in's turns. The connections past the bound are served first in the
// next turn, so each still goes on, a turn or a few later; no account's work
// is lost, only spread over more, shorter turns.
// A connection its peer closed is served at once: what it sent is read and it
// ends, and its address and account get their places back.
void serve_signed_in(server &s, connection &c, bool bounded, bool closed, uint64_t work_from, size_t *served) {
    if (c.served_turn == s.turn) return;
    if (bounded && !closed && (*served >= QVS_TURN_CONNS_SIGNING_IN || s.work_all - work_from >= QVS_TURN_WORK_ALL_SIGNING_IN)) {
        if (!c.listed_put_off) {
            c.listed_put_off = true;
            s.put_off.push_back(&c);
        }
        return;
    }
    c.served_turn = s.turn;
    *served += !closed;
    on_event(s, c);
    serve_sign_ins_between(s);
}

// A turn can still be long: sixty accounts that each take their share of it
// (each making a conversation of 64) took most of a second on a busy
// machine, and a sign-in whose every step waits for such a turn takes that
// long four times over. So between the connections a turn serves, every
// QVS_SIGNING_IN_LOOK_MS, the sign-in steps ready by then are taken: a
// handshake record or a sign-in frame is small, and its answer goes out at
// once. Signed-in connections found ready are left to the next turn (epoll
// reports them again), unless their peers closed them: those end now and
// give their address's place back, as a client that signed in may close
// and sign in again within the turn. New connections are accepted too,
// unless a connection reset this turn gave its descriptor back: accepting
// then forgets it, and the lists being walked may still hold it. Only
// before the turn's commit: an answer made after it would wait for a later
// one.
void serve_sign_ins_between(server &s) {
    const uint64_t t = now_ms();
    if (t - s.looked_ms < QVS_SIGNING_IN_LOOK_MS) return;
    s.looked_ms = t;
    epoll_event evs[QVS_SIGNING_IN_LOOK_EVENTS];
    const int n = epoll_wait(s.ep, evs, QVS_SIGNING_IN_LOOK_EVENTS, 0);
    for (int i = 0; i < n; i++) {
        const int fd = evs[i].data.fd;
        if (fd == s.listener->link.sock) {
            if (!s.freed_fds) accept_all(s);
            continue;
        }
        auto it = s.conns.find(fd);
        if (it == s.conns.end() || it->second->dead) continue;
        connection &c = *it->second;
        if (c.st.phase == QVS_SIGNED_IN) {
            // one its peer closed gives its address's place back now, as it would in the turn
            if (!(evs[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) || c.served_turn == s.turn) continue;
            c.served_turn = s.turn;
        } else {
            s.signing_between++;
        }
        on_event(s, c);
    }
}

void serve_events(server &s, const epoll_event *evs, int n, bool *stop) {
    s.share = QVS_TURN_WORK_MAX;
    s.signing_served = s.signing_between = 0;
    s.looked_ms = s.now;
    std::vector<char> served(static_cast<size_t>(std::max(n, 0)), 0);
    for (int i = 0; i < n; i++) {
        const int fd = evs[i].data.fd;
        if (fd == s.sig) {
            *stop = stop_signalled(s) || *stop;
        } else if (fd == s.listener->link.sock) {
            accept_all(s);
        } else if (auto it = s.conns.find(fd); it != s.conns.end() && !it->second->dead) {
            connection &c = *it->second;
            if (c.st.phase == QVS_SIGNED_IN) continue;
            s.signing_served++;
            c.served_turn = s.turn;
            on_event(s, c);
        }
        served[i] = 1;
    }
    const bool bounded = s.signing_served || (s.signing_ms && s.now - s.signing_ms < QVS_SIGNING_IN_NEAR_MS);
    if (bounded) s.share = QVS_TURN_WORK_SIGNING_IN;
    const uint64_t work_from = s.work_all;
    size_t signed_served = 0;
    // taken only now: accepting may forget a connection (its descriptor taken again), which leaves the list
    std::vector<connection *> first;
    first.swap(s.put_off);
    for (connection *c : first) c->listed_put_off = false;
    for (connection *c : first)
        if (!c->dead) serve_signed_in(s, *c, bounded, false, work_from, &signed_served);
    for (int i = 0; i < n; i++) {
        if (served[i]) continue;
        if (auto it = s.conns.find(evs[i].data.fd); it != s.conns.end() && !it->second->dead)
            serve_signed_in(s, *it->second, bounded, (evs[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0, work_from, &signed_served);
    }
#ifdef QV_SERVER_TEST_KNOBS
    // A turn as long as the test wants, as others' work makes one on a loaded
    // machine: the sign-in steps and new connections are taken in between.
    if (s.opts.knobs.turn_hold_ms && n > 0)
        for (const uint64_t t0 = now_ms(); !*stop && now_ms() - t0 < s.opts.knobs.turn_hold_ms;) {
            serve_sign_ins_between(s);
            *stop = stop_signalled(s);
            usleep(1000);
        }
#endif
}

#ifdef QV_SERVER_TEST_KNOBS
// The work each signed-in account was given in the turn, one line per
// account that had any: "<turn> <user name> <work> <its work before its last
// frame or sync step>", and when the turn served connections still signing
// in, "<turn> / <how many>" (no name has a '/'). Tests read it to see how the
// loop shares its turns out: a frame or step starts only while the account
// has some of its share left, so the work before the last one is below it
// (the work counts what a connection did while it signed in; the fourth
// field only what the account did as such).
void log_work(server &s, FILE *to, uint64_t turn) {
    if (s.signing_served) std::fprintf(to, "%llu / %zu\n", static_cast<unsigned long long>(turn), s.signing_served);
    for (const auto &[key, acct] : s.accounts) {
        uint64_t done = 0;
        for (const connection *c : acct.conns) done += c->turn_done;
        if (done && !acct.conns.empty())
            std::fprintf(to, "%llu %s %llu %llu\n", static_cast<unsigned long long>(turn), acct.conns.front()->st.user.c_str(),
                         static_cast<unsigned long long>(done),
                         static_cast<unsigned long long>(acct.charged_turn == s.turn ? acct.before_last : 0));
    }
}
#endif

bool start(server &s, qvs_keys &keys) {
    if (qvs_keys_load_or_create(s.opts.data_dir, &keys) != 0) return false;
    std::string db = s.opts.data_dir + "/quorvane.db";
    s.ctx.store = qvs_store_open(db.c_str());
    if (!s.ctx.store) return false;
#ifdef QV_SERVER_TEST_KNOBS
    qvs_store_fault_file(s.ctx.store, s.opts.knobs.store_faults);
#endif
    s.ctx.keys = &keys;
    s.ctx.knobs = s.opts.knobs;
#ifdef QV_SERVER_TEST_KNOBS
    if (s.opts.knobs.log_interval_ms) s.ctx.log_caps.interval_ms = s.opts.knobs.log_interval_ms;
#endif
    s.ctx.registrations_per_address = s.opts.registrations_per_address;
    s.ctx.require_approval = s.opts.require_approval;
    s.ctx.mail_cmd = s.opts.mail_cmd, s.ctx.mail_from = s.opts.mail_from;
    s.ctx.blob_quota = s.opts.blob_quota;
    s.ctx.stored_quota = s.opts.stored_quota, s.ctx.disk_free_min = s.opts.disk_free_min, s.ctx.data_dir = s.opts.data_dir;
    s.ctx.blob_keep_ms = s.opts.blob_keep_days ? s.opts.blob_keep_days * 86400000 : UINT64_MAX;
    if (qvs_blobs_open(&s.ctx, s.opts.data_dir + "/blobs") != 0) return false;
    qvs_packs_open(&s.ctx, s.opts.data_dir + "/packs", &keys);
    if (qvs_retention_open(&s.ctx) != 0) return false;
    s.ctx.online = [&s](const uint8_t user_id[16]) { return user_present(s, user_id, nullptr); };
    s.ctx.may_sign_in = [&s](const uint8_t user_id[16]) {
        size_t n = 0;  // signed in to the account, this turn's sign-ins included
        auto counts = [user_id](const connection *c) {
            return !c->dead && c->st.phase == QVS_SIGNED_IN && std::memcmp(c->st.user_id, user_id, 16) == 0;
        };
        if (auto a = s.accounts.find(key_of(user_id)); a != s.accounts.end()) n += std::count_if(a->second.conns.begin(), a->second.conns.end(), counts);
        n += std::count_if(s.signing_in.begin(), s.signing_in.end(), counts);
        return n < QVS_CONNS_PER_ACCOUNT;
    };
    // Every connection needs a descriptor: as many as the table holds, and a few for the store and the loop.
    rlimit fds{};
    if (getrlimit(RLIMIT_NOFILE, &fds) == 0 && fds.rlim_cur < static_cast<rlim_t>(QVS_MAX_CONNECTIONS + 64)) {
        fds.rlim_cur = std::min(fds.rlim_max, static_cast<rlim_t>(QVS_MAX_CONNECTIONS + 64));
        if (setrlimit(RLIMIT_NOFILE, &fds) != 0) n_log(LOG_WARNING, "server: descriptors stay at %llu", static_cast<unsigned long long>(fds.rlim_cur));
    }
    netw_init_openssl();
    s.tls = netw_ssl_server_ctx_new(keys.key_path.c_str(), keys.cert_path.c_str());
    if (!s.tls || SSL_CTX_set_min_proto_version(s.tls, TLS1_3_VERSION) != 1) return false;
    SSL_CTX_set_mode(s.tls, SSL_MODE_RELEASE_BUFFERS);  // an idle connection keeps no 34 KiB of record buffers
    SSL_CTX_set_read_ahead(s.tls, 1);                   // see keep_read_ahead
    if (!netw_make_listening(&s.listener, s.opts.host.c_str(), s.opts.port.c_str(), QVS_LISTEN_BACKLOG, 0) || !netw_set_blocking(s.listener, 0)) {
        n_log(LOG_ERR, "server: cannot listen on %s:%s", s.opts.host.c_str(), s.opts.port.c_str());
        return false;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    s.sig = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    s.ep = epoll_create1(EPOLL_CLOEXEC);
    if (s.sig < 0 || s.ep < 0) return false;
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = s.listener->link.sock;
    if (epoll_ctl(s.ep, EPOLL_CTL_ADD, e.data.fd, &e) != 0) return false;
    e.data.fd = s.sig;
    return epoll_ctl(s.ep, EPOLL_CTL_ADD, s.sig, &e) == 0;
}

}  // namespace

int qvs_server_run(const qvs_server_options &opts) {
    server s(opts);
    qvs_keys keys{};
    int rc = 1;
    if (start(s, keys)) {
        rc = 0;
        n_log(LOG_NOTICE, "server: listening on %s:%s, data in %s", opts.host.c_str(), opts.port.c_str(), opts.data_dir.c_str());
        bool stop = false, more = false, held = false, unread = false;
        std::vector<epoll_event> evs(QVS_TURN_EVENTS);
#ifdef QV_SERVER_TEST_KNOBS
        FILE *work_log = opts.knobs.work_log ? std::fopen(opts.knobs.work_log, "w") : nullptr;
        uint64_t turn = 0;
#endif
        while (!stop) {
            new_shares(s);
            int n = epoll_wait(s.ep, evs.data(), QVS_TURN_EVENTS, more || unread || !s.ctx.pushes.empty() || !s.put_off.empty() ? 0 : held ? 5 : 1000);
            if (n < 0 && errno != EINTR) {
                n_log(LOG_ERR, "server: epoll_wait: %s", std::strerror(errno));
                rc = 1;
                break;
            }
            serve_events(s, evs.data(), n, &stop);
            release_held(s);
            unread = resume_unread(s);
            // held again while read (an allowance spent anew) counts too: the
            // next wait is then short, not the idle second
            held = !s.held.empty();
            note_sign_ins(s);
            qvs_retention_step(&s.ctx);
            // Replies that promise something stored go out only once it is.
            if (qvs_store_commit(s.ctx.store) != 0) {
                n_log(LOG_ERR, "server: a commit failed; the turn's answers are withdrawn");
                for (connection *c : s.touched)
                    if (!c->st.replies.empty()) end(s, *c);
                s.ctx.pushes.clear();
                s.ctx.revoked.clear();
                qvs_backup_after_commit(&s.ctx, false);
            }
            qvs_backup_after_commit(&s.ctx, true);
            close_revoked(s);
            deliver_pushes(s);
            // A connection to be ended ends once its queue is out, also one with nothing left to send.
            for (connection *c : s.touched)
                if (!c->dead && (!c->st.replies.empty() || c->st.end_when_sent)) release_replies(s, *c);
            more = stream_syncs(s);
            // The clients' next steps come a round trip after this turn's answers, not after its start.
            if (s.signing_served || s.signing_between) s.signing_ms = now_ms();
#ifdef QV_SERVER_TEST_KNOBS
            if (work_log) log_work(s, work_log, turn++);
#endif
            expire(s, now_ms());
            reap(s);
            qvs_log_caps_tick(&s.ctx.log_caps, qvs_mono_ms(), false);
        }
        qvs_log_caps_tick(&s.ctx.log_caps, qvs_mono_ms(), true);
        n_log(LOG_NOTICE, "server: stopping after %llu commits", static_cast<unsigned long long>(qvs_store_commits(s.ctx.store)));
#ifdef QV_SERVER_TEST_KNOBS
        if (work_log) std::fclose(work_log);
#endif
    }
    s.conns.clear();
    if (s.listener) netw_close(&s.listener);
    if (s.tls) SSL_CTX_free(s.tls);
    if (s.ep >= 0) close(s.ep);
    if (s.sig >= 0) close(s.sig);
    qvs_store_close(s.ctx.store);
    qvs_keys_wipe(&keys);
    return rc;
}
