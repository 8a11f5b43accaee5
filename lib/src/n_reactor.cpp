// Event reactor: one epoll loop serving many connections in the engine's frame
// format. Sockets are edge-triggered and non-blocking: every readable event
// reads until the socket would block, every drain writes until it would
// block, and write interest is held only while a frame is stuck.
#include "n_reactor.h"

#include "n_lz4.h"
#include "n_network_internal.h"
#include "n_time.h"
#include "n_zlib.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

constexpr unsigned char QUIT_WORD[4] = {0, 0, 0, 0x80};
constexpr uint32_t EV_BASE = EPOLLIN | EPOLLRDHUP | EPOLLET;

enum ReadResult { READ_OPEN, READ_CLOSED };

static uint32_t be32(const unsigned char *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

static void close_fd(int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// ---------------------------------------------------------------- life

static void unlink_from(LIST *list, pthread_mutex_t *lock, NETWORK *netw);

n_reactor *n_reactor_new() {
    n_reactor *r = n_calloc(r, 1, n_reactor);
    N_ASSERT(r, return nullptr);
    r->epoll_fd = r->stop_efd = r->wake_efd = -1;
    r->asleep = 1;
    bool ok = false;
    bool reg_lock = false, dirty_lock = false;
    do {
        r->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
        if (r->epoll_fd < 0) {
            n_log(LOG_ERR, "n_reactor_new: epoll_create1 failed: %s", ErrText(errno).s);
            break;
        }
        r->stop_efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (r->stop_efd < 0) {
            n_log(LOG_ERR, "n_reactor_new: eventfd(stop) failed: %s", ErrText(errno).s);
            break;
        }
        r->wake_efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (r->wake_efd < 0) {
            n_log(LOG_ERR, "n_reactor_new: eventfd(wake) failed: %s", ErrText(errno).s);
            break;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = N_REACTOR_DATA_STOP;
        bool added = epoll_ctl(r->epoll_fd, EPOLL_CTL_ADD, r->stop_efd, &ev) == 0;
        ev.data.u64 = N_REACTOR_DATA_WAKE;
        added = added && epoll_ctl(r->epoll_fd, EPOLL_CTL_ADD, r->wake_efd, &ev) == 0;
        if (!added) {
            n_log(LOG_ERR, "n_reactor: epoll_ctl ADD eventfd failed: %s", ErrText(errno).s);
            break;
        }
        r->registered = new_generic_list(0);
        if (!r->registered || pthread_mutex_init(&r->registered_lock, nullptr) != 0) {
            n_log(LOG_ERR, "n_reactor_new: cannot allocate registered list");
            break;
        }
        reg_lock = true;
        r->dirty_pending = new_generic_list(0);
        if (!r->dirty_pending || pthread_mutex_init(&r->dirty_lock, nullptr) != 0) {
            n_log(LOG_ERR, "n_reactor_new: cannot allocate dirty_pending list");
            break;
        }
        dirty_lock = true;
        if (pthread_mutex_init(&r->run_lock, nullptr) != 0) {
            n_log(LOG_ERR, "n_reactor_new: cannot create the run lock");
            break;
        }
        ok = true;
    } while (false);
    if (!ok) {
        close_fd(&r->wake_efd);
        close_fd(&r->stop_efd);
        close_fd(&r->epoll_fd);
        if (r->registered) list_destroy(&r->registered);
        if (r->dirty_pending) list_destroy(&r->dirty_pending);
        if (reg_lock) pthread_mutex_destroy(&r->registered_lock);
        if (dirty_lock) pthread_mutex_destroy(&r->dirty_lock);
        free(r);
        return nullptr;
    }
    n_log(LOG_INFO, "n_reactor_new: created (epoll_fd=%d stop_efd=%d wake_efd=%d)", r->epoll_fd, r->stop_efd, r->wake_efd);
    return r;
}

void n_reactor_destroy(n_reactor **reactor) {
    if (!reactor || !*reactor) return;
    n_reactor *r = *reactor;
    // No connection may keep pointing at the freed reactor: each one still
    // registered is let go (the head is taken again after every removal).
    for (;;) {
        pthread_mutex_lock(&r->registered_lock);
        LIST_NODE *head = r->registered ? r->registered->start : nullptr;
        NETWORK *netw = head ? static_cast<NETWORK *>(head->ptr) : nullptr;
        pthread_mutex_unlock(&r->registered_lock);
        if (!netw) break;
        n_reactor_unregister(r, netw);
        unlink_from(r->registered, &r->registered_lock, netw);  // no-op unless it was listed yet not attached
    }
    close_fd(&r->wake_efd);
    close_fd(&r->stop_efd);
    close_fd(&r->epoll_fd);
    list_destroy(&r->registered);
    pthread_mutex_destroy(&r->registered_lock);
    list_destroy(&r->dirty_pending);
    pthread_mutex_destroy(&r->dirty_lock);
    pthread_mutex_destroy(&r->run_lock);
    free(r);
    *reactor = nullptr;
}

void n_reactor_stop(n_reactor *reactor) {
    if (!reactor || reactor->stop_efd < 0) return;
    uint64_t one = 1;
    ssize_t w = write(reactor->stop_efd, &one, sizeof one);
    (void)w;  // a full counter already asks the same
}

void n_reactor_get_stats(n_reactor *reactor, n_reactor_stats *out) {
    if (!out) return;
    *out = n_reactor_stats{};
    if (!reactor) return;
    out->events = reactor->events.load();
    out->send_blocked = reactor->send_blocked.load();
    out->partial_reads = reactor->partial_reads.load();
    out->registrations = reactor->registrations.load();
    out->unregistrations = reactor->unregistrations.load();
    out->wake_sum = reactor->wake_sum.load();
    out->wake_events = reactor->wake_events.load();
    out->dirty_seen = reactor->dirty_seen.load();
    out->dirty_drained = reactor->dirty_drained.load();
    out->caller_writes = reactor->caller_writes.load();
}

// ---------------------------------------------------------------- membership

static void reset_io(NETWORK *netw) {
    free(netw->reactor_read_payload);
    netw->reactor_read_payload = nullptr;
    pthread_mutex_lock(&netw->writebolt);
    netw->reactor_writable = 0;
    free(netw->reactor_send_frame);
    netw->reactor_send_frame = nullptr;
    netw_out_release(netw, &netw->reactor_out, false);
    netw->reactor_send_len = 0;
    netw->reactor_send_off = 0;
    pthread_mutex_unlock(&netw->writebolt);
    netw->reactor_read_phase = 0;
    netw->reactor_hdr_len = 0;
    netw->reactor_state_word = 0;
    netw->reactor_read_len = 0;
    netw->reactor_read_held = 0;
    netw->reactor_read_got = 0;
    netw->reactor_wants_out = 0;
    netw->reactor_write_wants_read = 0;
    netw->reactor_read_wants_write = 0;
}

static void unlink_from(LIST *list, pthread_mutex_t *lock, NETWORK *netw) {
    pthread_mutex_lock(lock);
    if (LIST_NODE *node = list_search(list, netw)) (void)remove_list_node(list, node);
    pthread_mutex_unlock(lock);
}

// Detached under dirty_lock: a notification racing with us either sees the
// connection attached and is taken back out here, or sees it gone. Released
// last: the owner may free the record from then on.
static void detach(n_reactor *reactor, NETWORK *netw) {
    pthread_mutex_lock(&reactor->dirty_lock);
    if (LIST_NODE *node = list_search(reactor->dirty_pending, netw)) (void)remove_list_node(reactor->dirty_pending, node);
    netw->reactor_dirty = 0;
    netw->reactor_attached = 0;
    pthread_mutex_unlock(&reactor->dirty_lock);
    netw->reactor = nullptr;
    netw->reactor_released = 1;
}

int n_reactor_register(n_reactor *reactor, NETWORK *netw) {
    if (!reactor || !netw) return 0;
    int sock = netw->link.sock;
    if (netw->reactor_attached.load()) {
        n_log(LOG_WARNING, "n_reactor_register: socket %d already in reactor mode", sock);
        return 0;
    }
    if (netw_locked_read(netw, &NETWORK::threaded_engine_status) == NETW_THR_ENGINE_STARTED) {
        n_log(LOG_ERR, "n_reactor_register: socket %d has thread engine started; reactor and thread mode are mutually exclusive", sock);
        return 0;
    }
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0 || (!(flags & O_NONBLOCK) && fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0)) {
        n_log(LOG_ERR, "n_reactor_register: O_NONBLOCK on socket %d failed: %s", sock, ErrText(errno).s);
        return 0;
    }
    netw->link.is_blocking = 0;
    if (!netw->send_once_fn) netw->send_once_fn = send_data_once;
    if (!netw->recv_once_fn) netw->recv_once_fn = recv_data_once;
    reset_io(netw);
    netw->reactor_released = 0;
    // Attached and listed before the socket is watched: a message queued in
    // answer to the first one read (a handler's reply, on the loop thread)
    // must reach the loop, not the send thread an engine would have.
    netw->reactor = reactor;
    netw->reactor_attached = 1;
    pthread_mutex_lock(&reactor->registered_lock);
    int pushed = list_push(reactor->registered, netw, nullptr);
    pthread_mutex_unlock(&reactor->registered_lock);
    epoll_event ev{};
    ev.events = EV_BASE;
    ev.data.ptr = netw;
    if (!pushed || epoll_ctl(reactor->epoll_fd, EPOLL_CTL_ADD, sock, &ev) != 0) {
        // Never half-registered: the sweep could not find it, or the loop never sees it.
        if (pushed) {
            n_log(LOG_ERR, "n_reactor_register: epoll_ctl ADD socket %d failed: %s", sock, ErrText(errno).s);
            unlink_from(reactor->registered, &reactor->registered_lock, netw);
        } else {
            n_log(LOG_ERR, "n_reactor_register: socket %d cannot be listed", sock);
        }
        detach(reactor, netw);
        return 0;
    }
    pthread_mutex_lock(&netw->writebolt);
    netw->reactor_writable = 1;
    pthread_mutex_unlock(&netw->writebolt);
    netw->reactor_ever = 1;
    reactor->registrations++;
    n_log(LOG_DEBUG, "n_reactor: registered socket %d", sock);
    return 1;
}

void n_reactor_unregister(n_reactor *reactor, NETWORK *netw) {
    if (!reactor || !netw || !netw->reactor_attached.load()) return;
    int sock = netw->link.sock;
    if (epoll_ctl(reactor->epoll_fd, EPOLL_CTL_DEL, sock, nullptr) != 0 && errno != EBADF && errno != ENOENT)
        n_log(LOG_WARNING, "n_reactor_unregister: epoll_ctl DEL socket %d failed: %s", sock, ErrText(errno).s);
    reset_io(netw);
    unlink_from(reactor->registered, &reactor->registered_lock, netw);
    reactor->unregistrations++;
    n_log(LOG_DEBUG, "n_reactor: unregistered socket %d", sock);
    detach(reactor, netw);
}

// The connection the loop thread is reading, and whether a handler queued a
// message on it meanwhile: that one is written once the reads end, without
// the notification's list, lock and extra turn of the loop.
static thread_local NETWORK *tl_reading = nullptr;
static thread_local bool tl_answered = false;

void n_reactor_notify_send(NETWORK *netw) {
    if (!netw) return;
    if (netw == tl_reading) {
        tl_answered = true;
        return;
    }
    n_reactor *r = netw->reactor.load();
    if (!r || r->wake_efd < 0) return;
    int expected = 0;
    if (netw->reactor_dirty.compare_exchange_strong(expected, 1)) {
        pthread_mutex_lock(&r->dirty_lock);
        if (!netw->reactor_attached.load() || !list_push(r->dirty_pending, netw, nullptr)) netw->reactor_dirty = 0;
        pthread_mutex_unlock(&r->dirty_lock);
    }
    // Paired with the loop's fence between marking itself asleep and looking
    // at the list: either it sees this connection listed, or this sees it asleep.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!r->asleep.load(std::memory_order_relaxed)) return;
    uint64_t one = 1;
    ssize_t w = write(r->wake_efd, &one, sizeof one);
    (void)w;
}

void n_reactor_set_handler(n_reactor *reactor, N_REACTOR_ON_MSG fn, void *user) {
    if (!reactor) return;
    reactor->on_msg = fn;
    reactor->on_msg_user = user;
}

// ---------------------------------------------------------------- reading

// `room`: what the payload's buffer holds besides a terminator, when more than len.
static void dispatch(n_reactor *r, NETWORK *netw, char *payload, uint32_t len, size_t room, uint32_t state_word) {
    N_STR *msg = n_calloc(msg, 1, N_STR);
    if (!msg) {
        free(payload);
        return;
    }
    msg->data = payload;
    msg->written = len;
    msg->length = std::max<size_t>(len, room) + 1;
    msg->data[len] = 0;
    if (state_word & (NETW_COMPRESSED_LZ4 | NETW_COMPRESSED_ZLIB)) {
        bool lz4 = state_word & NETW_COMPRESSED_LZ4;
        N_STR *plain = netw_declared_size_ok(netw, msg, lz4) ? (lz4 ? unzip4_nstr(msg) : unzip_nstr(msg)) : nullptr;
        free_nstr_ptr_nolog(msg);
        if (!plain) {
            n_log(LOG_ERR, "n_reactor: failed to decompress payload (%u bytes, codec=%s); dropping", len, lz4 ? "lz4" : "zlib");
            return;
        }
        msg = plain;
    }
    if (r->on_msg && r->on_msg(netw, msg, r->on_msg_user)) return;
    if (!netw_recv_push(netw, msg)) {
        n_log(LOG_ERR, "n_reactor: recv_buf list_push failed; dropping frame");
        free_nstr_ptr_nolog(msg);
    }
}

// Room in the reader's buffer for the payload's next bytes. With no memory
// the part that came is dropped: the connection is to end.
static bool payload_room(NETWORK *netw) {
    if (netw_payload_room(&netw->reactor_read_payload, &netw->reactor_read_held, netw->reactor_read_got, netw->reactor_read_len))
        return true;
    n_log(LOG_ERR, "n_reactor: alloc(%u-byte payload) failed", netw->reactor_read_len);
    free(netw->reactor_read_payload);
    netw->reactor_read_payload = nullptr;
    return false;
}

int n_reactor_feed(n_reactor *r, NETWORK *netw, const unsigned char *p, size_t n) {
    for (;;) {
        if (netw->reactor_read_phase < 2) {
            if (n == 0) return 1;
            size_t take = std::min<size_t>(4 - (size_t)netw->reactor_hdr_len, n);
            memcpy(netw->reactor_hdr + netw->reactor_hdr_len, p, take);
            netw->reactor_hdr_len += (int)take;
            p += take;
            n -= take;
            if (netw->reactor_hdr_len < 4) {
                r->partial_reads++;
                return 1;
            }
            netw->reactor_hdr_len = 0;
            uint32_t word = be32(netw->reactor_hdr);
            if (netw->reactor_read_phase == 0) {
                if (memcmp(netw->reactor_hdr, QUIT_WORD, 4) == 0) return 0;
                netw->reactor_state_word = word;
                netw->reactor_read_phase = 1;
                continue;
            }
            if (word > NETW_MSG_MAX_FRAME_SIZE || word > netw->recv_msg_limit) {
                n_log(LOG_ERR, "n_reactor: rejected oversized frame (%u bytes) exceeding NETW_MSG_MAX_FRAME_SIZE (%lu)", word,
                      (unsigned long)NETW_MSG_MAX_FRAME_SIZE);
                return -1;
            }
            netw->reactor_read_len = word;
            netw->reactor_read_got = 0;
            // a buffer given back already holds its memory: the whole payload goes into it
            netw->reactor_read_room = 0;
            if ((netw->reactor_read_payload = netw_spare_take(netw, NETW_SPARE_TAKEN, word, &netw->reactor_read_room)))
                netw->reactor_read_held = word;
            if (!payload_room(netw)) return -1;
            netw->reactor_read_phase = 2;
        }
        while (netw->reactor_read_got < netw->reactor_read_len) {
            if (n == 0) {
                if (netw->reactor_read_got > 0) r->partial_reads++;
                return 1;
            }
            if (!payload_room(netw)) return -1;
            size_t take = std::min<size_t>(netw->reactor_read_held - netw->reactor_read_got, n);
            memcpy(netw->reactor_read_payload + netw->reactor_read_got, p, take);
            netw->reactor_read_got += take;
            p += take;
            n -= take;
        }
        char *payload = netw->reactor_read_payload;
        netw->reactor_read_payload = nullptr;
        netw->reactor_read_phase = 0;
        dispatch(r, netw, payload, netw->reactor_read_len, netw->reactor_read_room, netw->reactor_state_word);
    }
}

// Reads until the socket would block. What is left of a payload of a chunk or
// more is read straight into the payload's own buffer (through the chunk, a
// 64 KiB message took sixteen reads and a copy of each); over plain TCP a
// chunk rides behind it in the same read and takes the next frame's head.
// Waiting for a head, a read takes up to N_REACTOR_READ_AHEAD: a 16 KiB frame
// comes in one read, where a 4 KiB chunk made it two.
// A plain socket that gave less than asked is empty: bytes arriving later
// raise a new edge, so the read that would only say EAGAIN is not made.
// `to_end`: the peer's FIN may have come with the data (its edge is the one
// being handled), so the socket is read until it says so.
static ReadResult handle_readable(n_reactor *r, NETWORK *netw, bool to_end) {
    netw->reactor_read_wants_write = 0;
    const bool plain = netw->recv_once_fn == recv_data_once;
    unsigned char *chunk = r->read_ahead;
    for (;;) {
        const bool direct = netw->reactor_read_phase == 2 && netw->reactor_read_len - netw->reactor_read_got >= (size_t)N_REACTOR_READ_CHUNK;
        if (direct && !payload_room(netw)) return READ_CLOSED;
        iovec iov[2];
        int parts = 0;
        size_t to_payload = 0;
        if (direct) {
            to_payload = std::min<size_t>(netw->reactor_read_held - netw->reactor_read_got, UINT32_MAX);
            iov[parts++] = {netw->reactor_read_payload + netw->reactor_read_got, to_payload};
        }
        const bool with_chunk = !direct || plain;
        const size_t chunk_len = direct ? (size_t)N_REACTOR_READ_CHUNK : sizeof r->read_ahead;
        if (with_chunk) iov[parts++] = {chunk, chunk_len};
        const size_t room = to_payload + (with_chunk ? chunk_len : 0);
        ssize_t got = plain ? netw_plain_iov_once(netw, iov, parts, false)
                            : netw->recv_once_fn(netw, static_cast<char *>(iov[0].iov_base), (uint32_t)iov[0].iov_len);
        if (got == -10) return READ_OPEN;
        if (got == -11) {
            netw->reactor_read_wants_write = 1;
            return READ_OPEN;
        }
        if (got <= 0) return READ_CLOSED;
        const size_t into_payload = std::min<size_t>((size_t)got, to_payload);
        if (into_payload) {
            netw->reactor_read_got += into_payload;
            // a payload now whole goes on its way
            if (netw->reactor_read_got == netw->reactor_read_len && n_reactor_feed(r, netw, nullptr, 0) < 0) return READ_CLOSED;
        }
        // A quit ends the stream: whatever follows it is not read.
        if ((size_t)got > into_payload && n_reactor_feed(r, netw, chunk, (size_t)got - into_payload) <= 0) return READ_CLOSED;
        if (plain && !to_end && (size_t)got < room) return READ_OPEN;
    }
}

// ---------------------------------------------------------------- writing

// Over plain TCP: the queued frames, gathered, straight from the messages.
// 1 everything sent, 0 would block, -1 failure.
static int drain_gathered(n_reactor *r, NETWORK *netw) {
    NETW_OUT *out = &netw->reactor_out;
    for (;;) {
        if (out->count == 0 && netw_out_fill(netw, out, NETW_RUN, NETW_SEND_GATHER) == 0) return 1;
        iovec iov[2 * NETW_SEND_GATHER];
        size_t left = 0;
        int n = netw_out_iov(out, iov, &left);
        ssize_t w = netw_plain_iov_once(netw, iov, n, true);
        if (w == -11) {
            r->send_blocked++;
            return 0;
        }
        if (w < 0) return -1;
        out->off += (size_t)w;
        if ((size_t)w == left) netw_out_release(netw, out, false);
    }
}

// Over TLS: one frame at a time, each sealed into its records.
static int drain_framed(n_reactor *r, NETWORK *netw) {
    for (;;) {
        while (netw->reactor_send_frame) {
            if (netw->reactor_send_off >= netw->reactor_send_len) {
                free(netw->reactor_send_frame);
                netw->reactor_send_frame = nullptr;
                break;
            }
            netw->reactor_write_wants_read = 0;
            size_t left = std::min<size_t>(netw->reactor_send_len - netw->reactor_send_off, UINT32_MAX);
            ssize_t w = netw->send_once_fn(netw, netw->reactor_send_frame + netw->reactor_send_off, (uint32_t)left);
            if (w > 0) {
                netw->reactor_send_off += (size_t)w;
                continue;
            }
            if (w == -11) {
                r->send_blocked++;
                return 0;
            }
            if (w == -10) {
                netw->reactor_write_wants_read = 1;
                r->send_blocked++;
                return 0;
            }
            return -1;
        }
        N_STR *msg;
        {
            HOLD(netw, sendbolt);
            msg = static_cast<N_STR *>(list_shift(netw->send_buf));
        }
        if (!msg) return 1;
        if (!msg->data || msg->written > UINT32_MAX) {
            n_log(LOG_ERR, "n_reactor: payload too large (%zu > UINT32_MAX); dropping", msg->written);
            free_nstr_ptr_nolog(msg);
            continue;  // the messages behind it still go out now
        }
        char *frame = nullptr;
        size_t len = 0;
        int built = netw_build_frame(netw->compression, NETW_RUN, msg, &frame, &len);
        free_nstr_ptr_nolog(msg);
        if (!built) return -1;
        netw->reactor_send_frame = frame;
        netw->reactor_send_len = len;
        netw->reactor_send_off = 0;
    }
}

static int drain_writes(n_reactor *r, NETWORK *netw) {
    pthread_mutex_lock(&netw->writebolt);
    int d = netw->send_once_fn == send_data_once ? drain_gathered(r, netw) : drain_framed(r, netw);
    pthread_mutex_unlock(&netw->writebolt);
    return d;
}

// A sleeping loop is woken through its descriptor and scheduled before it
// writes: an eventfd write and read, another epoll_wait and a thread's
// wake-up more than the write itself, which made an owner thread's echo
// about twice the bare epoll echo's round trip. The queuing thread writes instead, non-blocking as the loop does, and
// the loop keeps what only it can do: a full socket's write interest, an
// error's release, and TLS (whose session its reads use meanwhile).
void n_reactor_queued(NETWORK *netw) {
    if (!netw) return;
    n_reactor *r = netw->reactor.load();
    // A socket the loop waits to drain (its write interest held) takes nothing now.
    if (r && netw != tl_reading && r->running.load() && r->asleep.load() && !netw->reactor_wants_out.load() &&
        pthread_mutex_trylock(&netw->writebolt) == 0) {
        // Held by nobody else: no other writer is inside a frame, and the
        // messages go out in their queue's order.
        const bool mine = netw->reactor_writable && netw->send_once_fn == send_data_once;
        const int d = mine ? drain_gathered(r, netw) : 0;
        pthread_mutex_unlock(&netw->writebolt);
        if (d == 1) {
            r->caller_writes++;
            return;
        }
    }
    n_reactor_notify_send(netw);
}

static bool has_output(NETWORK *netw) {
    pthread_mutex_lock(&netw->writebolt);
    const bool writing = netw->reactor_send_frame || netw->reactor_out.count > 0;
    pthread_mutex_unlock(&netw->writebolt);
    if (writing) return true;
    HOLD(netw, sendbolt);
    return netw->send_buf && netw->send_buf->item_count > 0;
}

static void set_out(n_reactor *r, NETWORK *netw, bool out) {
    epoll_event ev{};
    ev.events = EV_BASE | (out ? (uint32_t)EPOLLOUT : 0u);
    ev.data.ptr = netw;
    if (epoll_ctl(r->epoll_fd, EPOLL_CTL_MOD, netw->link.sock, &ev) == 0) netw->reactor_wants_out = out ? 1 : 0;
}

// Lets a connection go with the state that says why.
static void let_go(n_reactor *r, NETWORK *netw, int state) {
    netw_set(netw, (unsigned)state);
    n_reactor_unregister(r, netw);
}

// Flushes what it can once, half-closes and lets go: the end of a
// connection asked to exit, and of one whose peer ended the stream (its FIN,
// its quit word, or a frame we refuse), so that an engine peer waiting for
// our end of the stream can finish its stop.
static void flush_and_release(n_reactor *r, NETWORK *netw) {
    if (has_output(netw)) (void)drain_writes(r, netw);
    shutdown(netw->link.sock, SHUT_WR);
    n_reactor_unregister(r, netw);
}

static void let_go_closed(n_reactor *r, NETWORK *netw) {
    netw_set(netw, NETW_EXIT_ASKED);
    flush_and_release(r, netw);
}

// Drains and fixes the write interest to match; false when the connection went.
static bool drain_and_track(n_reactor *r, NETWORK *netw) {
    int d = drain_writes(r, netw);
    if (d < 0) {
        let_go(r, netw, NETW_ERROR);
        return false;
    }
    bool want = d == 0 || netw->reactor_read_wants_write.load();
    if (want != (netw->reactor_wants_out.load() != 0)) set_out(r, netw, want);
    return true;
}

// ---------------------------------------------------------------- loop

// One read takes the whole count (the descriptors are not semaphores); what
// is written after it keeps the descriptor readable for the next wait.
static void drain_eventfd(int fd, uint64_t *sum) {
    uint64_t v = 0;
    if (read(fd, &v, sizeof v) == (ssize_t)sizeof v && sum) *sum += v;
}

// Drains the connections notified since the last look.
static void drain_dirty(n_reactor *r) {
    LIST *fresh = new_generic_list(0);
    pthread_mutex_lock(&r->dirty_lock);
    LIST *work = r->dirty_pending;
    if (fresh) r->dirty_pending = fresh;
    if (!fresh) {
        // No fresh list: work in place, with the lock released around each
        // connection's handling so that unregistering can take it.
        while (LIST_NODE *node = r->dirty_pending->start) {
            NETWORK *netw = static_cast<NETWORK *>(remove_list_node(r->dirty_pending, node));
            netw->reactor_dirty = 0;
            pthread_mutex_unlock(&r->dirty_lock);
            r->dirty_seen++;
            if (netw->reactor_attached.load() && has_output(netw)) {
                r->dirty_drained++;
                drain_and_track(r, netw);
            }
            pthread_mutex_lock(&r->dirty_lock);
        }
        pthread_mutex_unlock(&r->dirty_lock);
        return;
    }
    // Cleared while still under the lock: a notification after this point
    // puts the connection on the fresh list again.
    for (LIST_NODE *node = work->start; node; node = node->next) static_cast<NETWORK *>(node->ptr)->reactor_dirty = 0;
    pthread_mutex_unlock(&r->dirty_lock);
    for (LIST_NODE *node = work->start; node; node = node->next) {
        NETWORK *netw = static_cast<NETWORK *>(node->ptr);
        r->dirty_seen++;
        if (!netw->reactor_attached.load() || !has_output(netw)) continue;
        r->dirty_drained++;
        drain_and_track(r, netw);
    }
    list_destroy(&work);
}

static void handle_wake(n_reactor *r) {
    uint64_t sum = 0;
    drain_eventfd(r->wake_efd, &sum);
    r->wake_sum += sum;
    r->wake_events++;
    drain_dirty(r);
}

// Marks the loop asleep and tells whether a connection was notified
// meanwhile; then the loop must not sleep, and stays marked awake.
static bool sleep_unless_dirty(n_reactor *r) {
    r->asleep.store(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    pthread_mutex_lock(&r->dirty_lock);
    const bool dirty = r->dirty_pending->item_count > 0;
    pthread_mutex_unlock(&r->dirty_lock);
    if (dirty) r->asleep.store(0, std::memory_order_relaxed);
    return dirty;
}

// handle_readable, telling in *answered whether a handler queued a message on netw.
static ReadResult read_and_answer(n_reactor *r, NETWORK *netw, bool to_end, bool *answered) {
    tl_reading = netw;
    tl_answered = false;
    ReadResult res = handle_readable(r, netw, to_end);
    tl_reading = nullptr;
    *answered = tl_answered;
    return res;
}

static void handle_conn(n_reactor *r, NETWORK *netw, uint32_t ev) {
    if (ev & EPOLLERR) {
        let_go(r, netw, NETW_ERROR);
        return;
    }
    // A hang-up is read to its end first: the peer's last frames (and its
    // quit word) arrive together with its FIN. Closing flushes what a
    // handler answered.
    bool answered = false;
    if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) {
        if (read_and_answer(r, netw, ev & (EPOLLRDHUP | EPOLLHUP), &answered) == READ_CLOSED) {
            let_go_closed(r, netw);
            return;
        }
        if ((answered || netw->reactor_write_wants_read.load()) && !drain_and_track(r, netw)) return;
        if (netw->reactor_read_wants_write.load() && !netw->reactor_wants_out.load()) set_out(r, netw, true);
    }
    if (ev & EPOLLOUT) {
        if (netw->reactor_read_wants_write.load() && read_and_answer(r, netw, true, &answered) == READ_CLOSED) {
            let_go_closed(r, netw);
            return;
        }
        drain_and_track(r, netw);
    }
}

static void sweep(n_reactor *r) {
    NETWORK *leaving[N_REACTOR_SWEEP_MAX];
    int count = 0;
    pthread_mutex_lock(&r->registered_lock);
    for (LIST_NODE *node = r->registered->start; node && count < N_REACTOR_SWEEP_MAX; node = node->next) {
        NETWORK *netw = static_cast<NETWORK *>(node->ptr);
        if (netw->reactor_attached.load() && netw_locked_read(netw, &NETWORK::state) == NETW_EXIT_ASKED) leaving[count++] = netw;
    }
    pthread_mutex_unlock(&r->registered_lock);
    for (int i = 0; i < count; i++) flush_and_release(r, leaving[i]);
}

void n_reactor_run(n_reactor *reactor) {
    if (!reactor) return;
    pthread_mutex_lock(&reactor->run_lock);
    reactor->running = 1;
    epoll_event events[N_REACTOR_MAX_EVENTS];
    while (!reactor->stopping.load()) {
        // What an owner queued while the loop was busy goes out without a
        // trip through the wake descriptor.
        const bool dirty = sleep_unless_dirty(reactor);
        int n = epoll_wait(reactor->epoll_fd, events, N_REACTOR_MAX_EVENTS, dirty ? 0 : N_REACTOR_WAIT_MS);
        reactor->asleep.store(0, std::memory_order_relaxed);
        if (dirty) drain_dirty(reactor);
        if (n < 0) {
            if (errno == EINTR) continue;
            n_log(LOG_ERR, "n_reactor_run: epoll_wait failed: %s", ErrText(errno).s);
            break;
        }
        for (int i = 0; i < n; i++) {
            reactor->events++;
            if (events[i].data.u64 == N_REACTOR_DATA_STOP) {
                drain_eventfd(reactor->stop_efd, nullptr);
                reactor->stopping = 1;
            } else if (events[i].data.u64 == N_REACTOR_DATA_WAKE) {
                handle_wake(reactor);
            } else {
                handle_conn(reactor, static_cast<NETWORK *>(events[i].data.ptr), events[i].events);
            }
        }
        sweep(reactor);
    }
    reactor->running = 0;
    reactor->asleep = 1;  // no loop looks at the list until one runs again
    n_log(LOG_INFO, "n_reactor_run: exiting (events=%lld)", (long long)reactor->events.load());
    pthread_mutex_unlock(&reactor->run_lock);
}

void *n_reactor_run_thread_entry(void *reactor) {
    n_reactor_run(static_cast<n_reactor *>(reactor));
    return nullptr;
}

// ---------------------------------------------------------------- close and accept

void n_reactor_close_netw_sync(NETWORK *netw) {
    if (!netw) return;
    if (netw->reactor_attached.load()) {
        netw_set(netw, NETW_EXIT_ASKED);
        n_reactor_notify_send(netw);
    }
    while (!netw->reactor_released.load()) {
        n_reactor *r = netw->reactor.load();
        // No loop runs (stopped, or never started): let it go here. Holding
        // the run lock keeps a loop from starting meanwhile.
        if (r && pthread_mutex_trylock(&r->run_lock) == 0) {
            if (!netw->reactor_released.load()) flush_and_release(r, netw);
            pthread_mutex_unlock(&r->run_lock);
            break;
        }
        u_sleep(1000);
    }
}

NETWORK *netw_accept_into_reactor(NETWORK *from, size_t send_list_limit, size_t recv_list_limit, int wait_ms, n_reactor *reactor,
                                  int *netw_err) {
    if (!reactor) {
        n_log(LOG_ERR, "netw_accept_into_reactor: NULL reactor");
        if (netw_err) *netw_err = EINVAL;
        return nullptr;
    }
    NETWORK *netw = netw_accept_from_ex(from, send_list_limit, recv_list_limit, wait_ms, netw_err);
    if (!netw) return nullptr;
    if (!n_reactor_register(reactor, netw)) {
        n_log(LOG_ERR, "netw_accept_into_reactor: register failed for socket %d", netw->link.sock);
        netw_close(&netw);
        if (netw_err) *netw_err = EIO;
        return nullptr;
    }
    return netw;
}
