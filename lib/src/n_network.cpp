// Network connections: record lifecycle, error rings, code names, the
// non-blocking TLS client road and socket options. TLS contexts and server
// handshakes live in n_network_tls.cpp, blocking connects, accept, UDP and
// whole-buffer I/O in n_network_blocking.cpp. Every wait on a descriptor goes
// through poll(): select()'s fd_set holds only FD_SETSIZE (1024) descriptors
// and a larger one would be written past its end.
#include "n_network.h"

#include "n_log.h"
#include "n_network_internal.h"
#include "n_reactor.h"

#include <openssl/err.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <sched.h>
#include <mutex>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <endian.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Set last by netw_init_openssl, after the setup is complete, and read there without the mutex as
// a fast path. netw_unload_openssl clears it under the mutex, so the next init runs the whole
// setup again.
static std::atomic<int> OPENSSL_IS_INITIALIZED{0};
// Holds one mutex, allocated with OPENSSL_malloc when OpenSSL is set up and destroyed and freed on
// unload. It is null before setup, after unload, or when the allocation failed.
static pthread_mutex_t *netw_ssl_lockarray = nullptr;
// Two threads starting TLS at once both found it uninitialised and the later
// one dropped the other's lock array: setting up and tearing down take turns.
static std::mutex netw_ssl_init_mutex;
// Process-wide switch read by netw_apply_cloexec. netw_set_close_on_exec sets it and returns its
// previous value.
static std::atomic<int> netw_close_on_exec{0};

// Each thread has its own ring, so a thread reads back the causes of its own failed connects
// without a lock. Each text is cut by vsnprintf to NETW_ERR_LEN - 1 characters.
static thread_local char s_connect_errors[NETW_ERR_RING][NETW_ERR_LEN];
// The slot the next text is written to. The count rises up to NETW_ERR_RING and then stays there
// while the oldest texts are overwritten.
static thread_local int s_connect_err_next = 0;
static thread_local int s_connect_err_count = 0;

// ---------------------------------------------------------------- locks

void netw_bolt_lock(pthread_mutex_t *m, const char *name, const char *func, int line) {
    // A failed lock is only logged. Nothing is returned, so the caller goes on in the same way
    // either way.
    int e = pthread_mutex_lock(m);
    if (e) n_log(LOG_ERR, "Error %s while locking %s at %s:%s:%d", ErrText(e).s, name, __FILE__, func, line);
}

void netw_bolt_unlock(pthread_mutex_t *m, const char *name, const char *func, int line) {
    int e = pthread_mutex_unlock(m);
    if (e) n_log(LOG_ERR, "Error %s while unlocking %s at %s:%s:%d", ErrText(e).s, name, __FILE__, func, line);
}

// Reads any int member through a pointer to member while holding eventbolt, for example
// netw_locked_read(n, &NETWORK::state). This keeps the read in step with writers that take the
// same bolt.
int netw_locked_read(NETWORK *netw, int NETWORK::*field) {
    HOLD(netw, eventbolt);
    return netw->*field;
}

// ---------------------------------------------------------------- time

long long netw_now_ms() {
    // Uses the steady clock, so changes to the wall clock never move a deadline. Only differences
    // between two readings mean anything.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void netw_sleep_full_ms(int ms) {
    // The milliseconds are split into seconds and nanoseconds, for example 2500 becomes {2,
    // 500000000}. When a signal interrupts the sleep, nanosleep fills rem and the loop sleeps only
    // the rest, so the whole time passes. A negative ms makes nanosleep fail with EINVAL, which
    // ends the loop.
    timespec req{ms / 1000, (long)(ms % 1000) * 1000000L}, rem{};
    while (nanosleep(&req, &rem) == -1 && errno == EINTR) req = rem;
}

// Calls poll on one descriptor and retries on EINTR against a fixed deadline, so interruptions
// never lengthen the wait. A negative ms waits without a limit. It returns poll's result with
// *revents filled in, or 0 with *revents 0 when the time ran out across an interruption.
int netw_poll_one(int fd, short events, int ms, short *revents) {
    pollfd p{fd, events, 0};
    long long deadline = netw_now_ms() + ms;
    for (;;) {
        int r = poll(&p, 1, ms);
        if (r >= 0 || errno != EINTR) {
            *revents = p.revents;
            return r;
        }
        if (ms < 0) continue;
        long long left = deadline - netw_now_ms();
        if (left <= 0) {
            *revents = 0;
            return 0;
        }
        // The retry waits only the time that is left. For example, with ms at 1000 and an
        // interruption at 300 ms, the next poll waits about 700 ms.
        ms = (int)left;
    }
}

// Acts only when the process-wide switch is on. errno is restored afterwards, so a caller that
// looks at errno after the surrounding socket or connect call sees that call's value. A failure of
// fcntl is ignored.
void netw_apply_cloexec(int fd) {
    if (fd < 0 || !netw_close_on_exec.load(std::memory_order_relaxed)) return;
    int kept = errno;
    int fl = fcntl(fd, F_GETFD);
    if (fl != -1) fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
    errno = kept;
}

// ---------------------------------------------------------------- error rings

static void ring_write(char (*texts)[NETW_ERR_LEN], int *count, int *next, const char *format, va_list args) {
    // Overwrites the slot at *next. Once the ring is full, each new text replaces the oldest one
    // and the count stays at NETW_ERR_RING.
    vsnprintf(texts[*next], NETW_ERR_LEN, format, args);
    *next = (*next + 1) % NETW_ERR_RING;
    if (*count < NETW_ERR_RING) (*count)++;
}

static const char *ring_read(char (*texts)[NETW_ERR_LEN], int count, int next, int index) {
    if (index < 0 || index >= count) return nullptr;
    // Index 0 is the oldest text still held. With a ring of 4, a count of 4 and next at 1, the
    // oldest slot is 1, and index 3 maps to (3 + 1) % 4 = 0, the newest. An index outside [0,
    // count) gives null.
    int oldest = (next - count + NETW_ERR_RING) % NETW_ERR_RING;
    return texts[(index + oldest) % NETW_ERR_RING];
}

// Held for a few copies at most: a mutex would need its own life in
// netw_new and netw_close, and a failure may be recorded under any bolt.
struct ErrHold {
    // A spin flag on the record's err_lock. The exchange spins with sched_yield until it is free.
    // The acquire on taking it and the release on letting go order the ring's texts and counters
    // between threads.
    std::atomic<int> &lock;
    explicit ErrHold(NETWORK *netw) : lock(netw->err_lock) {
        while (lock.exchange(1, std::memory_order_acquire)) sched_yield();
    }
    ~ErrHold() { lock.store(0, std::memory_order_release); }
    ErrHold(const ErrHold &) = delete;
    ErrHold &operator=(const ErrHold &) = delete;
};

// Ignores a null record or format. The va_list is consumed while the hold is kept, so two threads
// never write the same slot.
void _netw_capture_error(NETWORK *netw, const char *format, ...) {
    if (!netw || !format) return;
    va_list args;
    va_start(args, format);
    {
        ErrHold hold(netw);
        ring_write(netw->errors, &netw->err_count, &netw->err_next, format, args);
    }
    va_end(args);
}

// Needs no hold, because the ring and its counters are thread_local.
void _netw_capture_connect_error(const char *format, ...) {
    if (!format) return;
    va_list args;
    va_start(args, format);
    ring_write(s_connect_errors, &s_connect_err_count, &s_connect_err_next, format, args);
    va_end(args);
}

// Index 0 is the oldest text. An index out of range, or a null record, gives null.
const char *n_netw_get_error(NETWORK *netw, int index) {
    if (!netw) return nullptr;
    ErrHold hold(netw);
    return ring_read(netw->errors, netw->err_count, netw->err_next, index);
}

const char *n_netw_get_connect_error(int index) {
    return ring_read(s_connect_errors, s_connect_err_count, s_connect_err_next, index);
}

// The result is at most NETW_ERR_RING, even when more errors were captured.
int n_netw_get_error_count(NETWORK *netw) {
    if (!netw) return 0;
    ErrHold hold(netw);
    return netw->err_count;
}
// Counts only the calling thread's connect failures.
int n_netw_get_connect_error_count() { return s_connect_err_count; }

// Resets the counters only. The old texts stay in memory, but ring_read refuses every index once
// count is 0.
void n_netw_clear_errors(NETWORK *netw) {
    if (!netw) return;
    ErrHold hold(netw);
    netw->err_count = 0;
    netw->err_next = 0;
}

void n_netw_clear_connect_errors() {
    s_connect_err_count = 0;
    s_connect_err_next = 0;
}

// ---------------------------------------------------------------- code names

// Table order is the lookup order: the first name that matches wins.
static constexpr struct {
    int value;
    const char *name;
} kCodeNames[] = {
    {NETW_CLIENT, "NETW_CLIENT"},
    {NETW_SERVER, "NETW_SERVER"},
    {NETW_RESTART_TIMER, "NETW_RESTART_TIMER"},
    {NETW_EMPTY_SENDBUF, "NETW_EMPTY_SENDBUF"},
    {NETW_EMPTY_RECVBUF, "NETW_EMPTY_RECVBUF"},
    {NETW_RUN, "NETW_RUN"},
    {NETW_EXIT_ASKED, "NETW_EXIT_ASKED"},
    {NETW_EXITED, "NETW_EXITED"},
    {NETW_ERROR, "NETW_ERROR"},
    {NETW_ENCRYPT_NONE, "NETW_ENCRYPT_NONE"},
    {NETW_ENCRYPT_OPENSSL, "NETW_ENCRYPT_OPENSSL"},
    {NETW_THR_ENGINE_STARTED, "NETW_THR_ENGINE_STARTED"},
    {NETW_THR_ENGINE_STOPPED, "NETW_THR_ENGINE_STOPPED"},
    {NETW_DESTROY_RECVBUF, "NETW_DESTROY_RECVBUF"},
    {NETW_DESTROY_SENDBUF, "NETW_DESTROY_SENDBUF"},
    {NETW_COMPRESSED_ZLIB, "NETW_COMPRESSED_ZLIB"},
    {NETW_COMPRESSED_LZ4, "NETW_COMPRESSED_LZ4"},
};
// Pins the table at 17 entries, so any change to its size fails to compile until the count is
// updated as well.
static_assert(sizeof kCodeNames / sizeof kCodeNames[0] == 17);

// These process-wide counters are only read in this file, by netw_bytes_stats_get and
// netw_msg_stats_get.
std::atomic<uint64_t> g_netw_bytes_sent{0};
std::atomic<uint64_t> g_netw_bytes_recv{0};
std::atomic<uint64_t> g_netw_msg_created{0};
std::atomic<uint64_t> g_netw_msg_deleted{0};

// A value is valid exactly when the table has a name for it.
bool __netw_code_type__isValid(uint32_t value) { return __netw_code_type__toString(value) != nullptr; }

int __netw_code_type__isStringValid(const char *text) {
    return __netw_code_type__fromString(text) != NETW_CODE_TYPE_INVALID ? 1 : 0;
}

// Searches the table in order and returns null for a value with no name.
const char *__netw_code_type__toString(uint32_t value) {
    for (const auto &c : kCodeNames)
        if ((uint32_t)c.value == value) return c.name;
    return nullptr;
}

uint32_t __netw_code_type__fromString(const char *text) { return __netw_code_type__fromStringEx(text, 0); }

// The skip is checked against each name's length, so a count past the end of
// a short name makes that name not match instead of reading beyond it.
uint32_t __netw_code_type__fromStringEx(const char *text, int skip) {
    // skip drops a prefix from every name before a case-sensitive comparison. For example, skip 5
    // with "CLIENT" matches "NETW_CLIENT", because "NETW_" is five characters. A null text, or a
    // skip below 0 or above NETW_CODE_NAME_SKIP_MAX, gives NETW_CODE_TYPE_INVALID.
    if (!text || skip < 0 || skip > NETW_CODE_NAME_SKIP_MAX) return NETW_CODE_TYPE_INVALID;
    for (const auto &c : kCodeNames) {
        size_t len = strlen(c.name);
        if ((size_t)skip <= len && strcmp(c.name + skip, text) == 0) return (uint32_t)c.value;
    }
    return NETW_CODE_TYPE_INVALID;
}

// Null output pointers are skipped. The two counters are loaded one after the other, so they are
// not one joint snapshot.
void netw_msg_stats_get(uint64_t *created, uint64_t *deleted) {
    if (created) *created = g_netw_msg_created.load();
    if (deleted) *deleted = g_netw_msg_deleted.load();
}

void netw_bytes_stats_get(uint64_t *sent, uint64_t *received) {
    if (sent) *sent = g_netw_bytes_sent.load();
    if (received) *received = g_netw_bytes_recv.load();
}

// ---------------------------------------------------------------- record

NETWORK *netw_new(size_t send_list_limit, size_t recv_list_limit) {
    errno = 0;
    NETWORK *netw = n_calloc(netw, 1, NETWORK);
    if (!netw) return nullptr;

    // -1 marks each option as never set. netw_setsockopt records each value it applies, and
    // netw_close tests link.sock against -1 before touching a socket.
    netw->backlog = -1;
    netw->mode = -1;
    netw->threaded_engine_status = NETW_THR_ENGINE_STOPPED;
    netw->so_reuseaddr = netw->so_keepalive = netw->tcpnodelay = -1;
    netw->so_sndbuf = netw->so_rcvbuf = netw->so_sndtimeo = netw->so_rcvtimeo = netw->so_linger = -1;
    netw->state = NETW_EXITED;
    netw->compression = 1;
    netw->link.sock = -1;

    // The locks and the semaphore are set up in a chain. Each failure destroys exactly what was
    // initialised before it, and then frees the record. The record cannot go to netw_close yet,
    // because netw_close destroys all five bolts.
    int e = pthread_mutex_init(&netw->sendbolt, nullptr);
    if (e) {
        n_log(LOG_ERR, "Error initializing netw -> sendbolt");
        free(netw);
        return nullptr;
    }
    e = pthread_mutex_init(&netw->recvbolt, nullptr);
    if (e) {
        n_log(LOG_ERR, "Error initializing netw -> recvbolt");
        pthread_mutex_destroy(&netw->sendbolt);
        free(netw);
        return nullptr;
    }
    // If eventbolt fails, e is already nonzero. Every later step is then skipped, and the final
    // check destroys only recvbolt and sendbolt.
    e = pthread_mutex_init(&netw->eventbolt, nullptr);
    // Each later failure undoes its own predecessors and sets e to -1. This keeps the steps after
    // it from running.
    if (e == 0 && sem_init(&netw->send_blocker, 0, 0) != 0) {
        pthread_mutex_destroy(&netw->eventbolt);
        e = -1;
    }
    if (e == 0 && pthread_mutex_init(&netw->ssl_bolt, nullptr) != 0) {
        sem_destroy(&netw->send_blocker);
        pthread_mutex_destroy(&netw->eventbolt);
        e = -1;
    }
    if (e == 0 && pthread_mutex_init(&netw->writebolt, nullptr) != 0) {
        pthread_mutex_destroy(&netw->ssl_bolt);
        sem_destroy(&netw->send_blocker);
        pthread_mutex_destroy(&netw->eventbolt);
        e = -1;
    }
    if (e) {
        n_log(LOG_ERR, "Error initializing netw -> its locks and semaphore");
        pthread_mutex_destroy(&netw->recvbolt);
        pthread_mutex_destroy(&netw->sendbolt);
        free(netw);
        return nullptr;
    }

    // From here netw_close can take the record apart whatever is missing.
    netw->recv_buf = new_generic_list(recv_list_limit);
    if (!netw->recv_buf) {
        n_log(LOG_ERR, "Error when creating receive list with %zu item limit", recv_list_limit);
        netw_close(&netw);
        return nullptr;
    }
    netw->send_buf = new_generic_list(send_list_limit);
    if (!netw->send_buf) {
        n_log(LOG_ERR, "Error when creating send list with %zu item limit", send_list_limit);
        netw_close(&netw);
        return nullptr;
    }
    // The limit SIZE_MAX leaves the list of pools the record belongs to without a bound.
    netw->pools = new_generic_list(SIZE_MAX);
    if (!netw->pools) {
        n_log(LOG_ERR, "Error when creating pools list");
        netw_close(&netw);
        return nullptr;
    }

    netw->crypto_algo = NETW_ENCRYPT_NONE;
    netw->nb_running_threads = 0;
    netw->wait_for_threads_timeout = -1;
    netw->deplete_timeout = -1;
    netw->wait_close_timeout = -1;
    netw->tls_handshake_timeout = 0;
    // The same cap that netw_setsockopt enforces for NETW_OPT_RECV_MSG_LIMIT.
    netw->recv_msg_limit = NETW_MSG_MAX_FRAME_SIZE;
    // Matches the default mode of a new socket. netw_set_blocking compares this record with the
    // descriptor's flags.
    netw->link.is_blocking = 1;
    // The plain TCP routines. netw_switch_to_tls replaces all four with the TLS ones.
    netw->send_data_fn = send_data;
    netw->recv_data_fn = recv_data;
    netw->send_once_fn = send_data_once;
    netw->recv_once_fn = recv_data_once;
    return netw;
}

// Emptying is done before destroying, and each list is handled under its own bolt. Within mode,
// state and engine status, the last flag in loop order wins. For example, NETW_RUN | NETW_ERROR
// leaves the state NETW_ERROR, because NETW_ERROR comes later in the loop.
int netw_set(NETWORK *netw, unsigned int flags) {
    N_ASSERT(netw, return 0);
    if (flags & NETW_EMPTY_SENDBUF) {
        HOLD(netw, sendbolt);
        if (netw->send_buf) list_empty(netw->send_buf);
    }
    if (flags & NETW_EMPTY_RECVBUF) {
        HOLD(netw, recvbolt);
        if (netw->recv_buf) list_empty(netw->recv_buf);
    }
    if (flags & NETW_DESTROY_SENDBUF) {
        HOLD(netw, sendbolt);
        if (netw->send_buf) list_destroy(&netw->send_buf);
    }
    if (flags & NETW_DESTROY_RECVBUF) {
        HOLD(netw, recvbolt);
        if (netw->recv_buf) list_destroy(&netw->recv_buf);
    }
    {
        HOLD(netw, eventbolt);
        for (int m : {NETW_CLIENT, NETW_SERVER})
            if (flags & (unsigned)m) netw->mode = m;
        for (int s : {NETW_RUN, NETW_EXITED, NETW_ERROR, NETW_EXIT_ASKED})
            if (flags & (unsigned)s) netw->state = s;
        for (int t : {NETW_THR_ENGINE_STARTED, NETW_THR_ENGINE_STOPPED})
            if (flags & (unsigned)t) netw->threaded_engine_status = t;
    }
    // Posts send_blocker once, so a thread waiting on it can wake and see the exit or error state.
    if (flags & (NETW_EXIT_ASKED | NETW_EXITED | NETW_ERROR)) sem_post(&netw->send_blocker);
    if (flags & (NETW_EXITED | NETW_ERROR)) netw_recv_wake(netw);
    return 1;
}

// Both values are read under one hold, so they form a consistent pair. Null outputs are skipped.
int netw_get_state(NETWORK *netw, int *state, int *thr_engine_status) {
    if (!netw) {
        n_log(LOG_ERR, "Can't get status of a NULL network");
        return 0;
    }
    HOLD(netw, eventbolt);
    if (state) *state = netw->state;
    if (thr_engine_status) *thr_engine_status = netw->threaded_engine_status;
    return 1;
}

// The queue is read once more when the time is up: what drained during the
// last step must not be reported as left behind.
int deplete_send_buffer(int fd, int timeout_ms) {
    // Returns the bytes SIOCOUTQ still reports as queued, 0 at once for a timeout of 0 or less, or
    // -1 when the ioctl fails. With a step of 100 and a timeout of 250, it checks at 0, 100 and
    // 200, sleeps the last 50, and reports the final reading. The elapsed count adds up step
    // sizes, not measured time.
    if (timeout_ms <= 0) return 0;
    for (long long elapsed = 0;; elapsed += NETW_WAIT_STEP_MS) {
        int queued = 0;
        if (ioctl(fd, SIOCOUTQ, &queued) == -1) {
            n_log(LOG_ERR, "ioctl SIOCOUTQ returned -1: %s for socket %d", ErrText(errno).s, fd);
            return -1;
        }
        if (queued == 0 || elapsed >= timeout_ms) return queued;
        netw_sleep_full_ms((int)std::min<long long>(timeout_ms - elapsed, NETW_WAIT_STEP_MS));
    }
}

// The session is always freed and its pointer cleared, whatever the shutdown returned. A missing
// session is expected on a listening socket and logged as an error otherwise.
static void ssl_close_session(NETWORK *netw, int threads) {
    int sock = netw->link.sock;
    if (!netw->ssl) {
        if (netw->mode == NETW_SERVER)
            n_log(LOG_DEBUG, "listening socket %d has no SSL handle (expected)", sock);
        else
            n_log(LOG_ERR, "SSL handle of socket %d was already NULL", sock);
        return;
    }
    if (threads > 0) n_log(LOG_WARNING, "netw %d: forcing bidirectional SSL_shutdown with %d threads still running", sock, threads);
    int r = SSL_shutdown(netw->ssl);
    // A first SSL_shutdown that returns 0 has sent close_notify without having the peer's reply
    // yet. The second call tries to read that reply, and on a non-blocking socket it may end in
    // WANT_READ.
    if (r == 0) r = SSL_shutdown(netw->ssl);
    if (r < 0) {
        int code = SSL_get_error(netw->ssl, r);
        if (threads > 0) {
            n_log(LOG_ERR, "netw %d: SSL_shutdown() failed with %d threads still running: %d", sock, threads, code);
        } else if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
            n_log(LOG_DEBUG, "SSL_shutdown() would block on non-blocking socket %d: %d", sock, code);
            ERR_clear_error();
        } else if (code == SSL_ERROR_SSL || code == SSL_ERROR_SYSCALL) {
            n_log(LOG_DEBUG, "SSL_shutdown() peer already closed: %d", code);
        } else {
            n_log(LOG_ERR, "SSL_shutdown() failed: %d", code);
        }
    }
    // Empties this thread's OpenSSL error queue, so leftover entries do not show up in the next
    // TLS call's SSL_get_error.
    ERR_clear_error();
    SSL_free(netw->ssl);
    netw->ssl = nullptr;
}

// After our FIN, read and drop whatever the peer still sends until its FIN,
// for wait_close_timeout seconds. The bound is time, not reads: a peer still
// sending its backlog would otherwise use up the wait in a few reads, and
// the close would then reset the connection with that backlog unread.
static void wait_peer_close(NETWORK *netw) {
    // The deadline counts wait_close_timeout in seconds. Each poll waits at most one
    // NETW_WAIT_STEP_MS step, and the time left is recomputed from the steady clock on every
    // round.
    int sock = netw->link.sock;
    const long long deadline = netw_now_ms() + (long long)netw->wait_close_timeout * 1000;
    char sink[4096];
    for (long long left = deadline - netw_now_ms(); left > 0; left = deadline - netw_now_ms()) {
        short revents = 0;
        int r = netw_poll_one(sock, POLLIN, (int)std::min<long long>(left, NETW_WAIT_STEP_MS), &revents);
        if (r == 0) continue;
        if (r < 0) {
            n_log(LOG_ERR, "poll() error on socket %d during close: %s", sock, ErrText(errno).s);
            return;
        }
        // Each read drops up to 4096 bytes. A result of 0 is the peer's FIN, which ends the wait.
        ssize_t got = recv(sock, sink, sizeof sink, MSG_NOSIGNAL);
        if (got == 0) return;
        if (got < 0) {
            int e = errno;
            if (e == ENOTCONN || e == EINTR || e == ECONNRESET)
                n_log(LOG_DEBUG, "wait close: connection gracefully closed on socket %d (%s:%s)", sock,
                      txt(netw->link.ip), txt(netw->link.port));
            else
                n_log(LOG_ERR, "read returned error %d when closing socket %d (%s:%s): %s", e, sock, txt(netw->link.ip),
                      txt(netw->link.port), ErrText(e).s);
            return;
        }
    }
}

// The order matters. First the reactor and the worker threads let go, then queued bytes drain
// while the socket is whole, then the record leaves its pools and the engine stops. TLS
// close_notify goes out before our FIN, and the bolts are destroyed last, after everything that
// takes them.
int netw_close(NETWORK **netw) {
    N_ASSERT(netw && (*netw), return 0);
    NETWORK *n = *netw;

    // The reactor's loop lets go of the connection before anyone else touches it.
    if (n->reactor_ever.load()) n_reactor_close_netw_sync(n);

    if (n->wait_for_threads_timeout > 0 && netw_locked_read(n, &NETWORK::threaded_engine_status) == NETW_THR_ENGINE_STARTED) {
        // The seconds become a number of sleep steps. For example, 3 s with a step of 100 ms gives
        // 3 * (1000 / 100) = 30 passes. The count is read before each sleep, so even a zero count
        // costs one step.
        long long passes = (long long)n->wait_for_threads_timeout * (1000 / NETW_WAIT_STEP_MS), pass = 0;
        int count = 0;
        for (; pass < passes; pass++) {
            count = netw_locked_read(n, &NETWORK::nb_running_threads);
            netw_sleep_full_ms(NETW_WAIT_STEP_MS);
            if (count == 0) break;
        }
        // Logs only when every pass was used and the last reading still showed running threads.
        if (pass == passes && count > 0) {
            int state = netw_locked_read(n, &NETWORK::state);
            n_log(LOG_ERR, "netw %d: %d threads are still running after %d seconds, netw is in state %s (%u)", n->link.sock,
                  count, n->wait_for_threads_timeout, txt(__netw_code_type__toString((uint32_t)state)), (unsigned)state);
        }
    }

    if (n->link.sock != -1) {
        // deplete_timeout starts at -1, which makes deplete_send_buffer return 0 at once, so there
        // is no wait unless a caller set one.
        int left = deplete_send_buffer(n->link.sock, n->deplete_timeout);
        if (left > 0)
            n_log(LOG_ERR, "socket %d (%s:%s) %d octets still in send buffer before closing after a wait of %d msecs",
                  n->link.sock, txt(n->link.ip), txt(n->link.port), left, n->deplete_timeout);
    }

    if (n->pools) {
        // netw_pool_remove unlinks the node it finds, so take the head each time.
        while (n->pools->start) {
            NETWORK_POOL *pool = static_cast<NETWORK_POOL *>(n->pools->start->ptr);
            if (!netw_pool_remove(pool, n)) {
                // Not in that pool's table: drop the stale entry all the same.
                void *gone = remove_list_node(n->pools, n->pools->start);
                (void)gone;
            }
        }
        list_destroy(&n->pools);
    }

    // The engine is stopped only when it is marked started, read under eventbolt.
    if (netw_locked_read(n, &NETWORK::threaded_engine_status) == NETW_THR_ENGINE_STARTED) netw_stop_thr_engine(n);

    // Read after the engine stops. ssl_close_session only logs this count, and it forces the
    // shutdown either way.
    int threads = netw_locked_read(n, &NETWORK::nb_running_threads);

    if (n->link.sock != -1) {
        // The TLS session is closed before the FIN, so its close_notify can still go out on the
        // open write side.
        if (n->crypto_algo == NETW_ENCRYPT_OPENSSL) ssl_close_session(n, threads);
        // SHUT_WR sends our FIN but leaves the read side open for wait_peer_close.
        shutdown(n->link.sock, SHUT_WR);
        if (n->wait_close_timeout > 0) wait_peer_close(n);
        close(n->link.sock);
        n_log(LOG_DEBUG, "socket %d closed", n->link.sock);
        n->link.sock = -1;
    }
    if (n->ssl) {  // a session whose socket is already gone
        SSL_free(n->ssl);
        n->ssl = nullptr;
    }
    // Any session has already been freed above, so the context can go. The free calls accept null
    // for fields that were never filled.
    if (n->ctx) SSL_CTX_free(n->ctx);
    free(n->key);
    free(n->certificate);
    free(n->link.ip);
    free(n->link.port);
    if (n->link.addr_list) freeaddrinfo(n->link.addr_list);

    // Destroying the lists takes sendbolt and recvbolt, so it has to happen before the loop below
    // destroys those bolts.
    netw_set(n, NETW_DESTROY_RECVBUF | NETW_DESTROY_SENDBUF);
    netw_out_release(n, &n->send_rest, false);
    netw_spares_free(n);

    // The two arrays run in parallel, five names for the five bolts.
    const char *names[] = {"netw->recvbolt", "netw->sendbolt", "netw->eventbolt", "netw->ssl_bolt", "netw->writebolt"};
    pthread_mutex_t *bolts[] = {&n->recvbolt, &n->sendbolt, &n->eventbolt, &n->ssl_bolt, &n->writebolt};
    for (int i = 0; i < 5; i++) {
        int e = pthread_mutex_destroy(bolts[i]);
        if (e) n_log(LOG_ERR, "Error %s while destroying %s at %s:%s:%d", ErrText(e).s, names[i], __FILE__, __func__, __LINE__);
    }
    sem_destroy(&n->send_blocker);
    free(n);
    *netw = nullptr;
    return 1;
}

// ---------------------------------------------------------------- connect

int netw_set_blocking(NETWORK *netw, unsigned long blocking) {
    // Only when the record disagrees but the descriptor already has the wanted mode is the record
    // corrected without fcntl. When the record already agrees, F_SETFL still runs. A failing
    // F_GETFL leaves set at -1, so the error text carries F_GETFL's errno.
    N_ASSERT(netw, return 0);
    int sock = netw->link.sock;
    int flags = fcntl(sock, F_GETFL, 0);
    int set = -1;
    if (flags != -1) {
        if (blocking) {
            if (netw->link.is_blocking != 1 && !(flags & O_NONBLOCK)) {
                n_log(LOG_DEBUG, "socket %d was already in blocking mode", sock);
                netw->link.is_blocking = 1;
                return 1;
            }
            set = fcntl(sock, F_SETFL, flags & ~O_NONBLOCK);
        } else {
            if (netw->link.is_blocking != 0 && (flags & O_NONBLOCK)) {
                n_log(LOG_DEBUG, "socket %d was already in non-blocking mode", sock);
                netw->link.is_blocking = 0;
                return 1;
            }
            set = fcntl(sock, F_SETFL, flags | O_NONBLOCK);
        }
    }
    if (set == -1) {
        NETW_RECORD_ERR(netw, "couldn't set blocking mode %lu on %d: %s", blocking, sock, ErrText(errno).s);
        return 0;
    }
    netw->link.is_blocking = blocking ? 1 : 0;
    return 1;
}

// Starts a connect on link.addr_next or a later address; 1 when one is under way.
static int start_nonblock_connect(NETWORK *netw) {
    // Walks the list from addr_next and leaves addr_next on the address whose connect is under
    // way. netw_connect_check then names that address and continues from it. An address whose
    // socket cannot be made is skipped. A connect that finishes at once counts the same as one in
    // progress.
    for (; netw->link.addr_next; netw->link.addr_next = netw->link.addr_next->ai_next) {
        const addrinfo *a = netw->link.addr_next;
        int fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0) continue;
        netw_apply_cloexec(fd);
        // Stored before netw_set_blocking, which works on link.sock.
        netw->link.sock = fd;
        if (netw_set_blocking(netw, 0) && (connect(fd, a->ai_addr, a->ai_addrlen) == 0 || errno == EINPROGRESS)) return 1;
        close(fd);
        netw->link.sock = -1;
    }
    return 0;
}

// *netw must be null. On success it holds a new record with a connect started, for
// netw_connect_check to poll. On any failure the record is closed and *netw is null again.
// ip_version 1 asks for IPv4, 2 for IPv6, and anything else for either.
int netw_connect_nonblock(NETWORK **netw, const char *host, const char *port, int ip_version) {
    N_ASSERT(netw, return 0);
    if (*netw) {
        n_log(LOG_ERR, "netw_connect_nonblock: pass an empty NETWORK* (got a non-NULL one)");
        return 0;
    }
    *netw = netw_new(SIZE_MAX, SIZE_MAX);
    N_ASSERT(*netw, return 0);

    NETW_LINK &link = (*netw)->link;
    link.hints.ai_family = ip_version == 1 ? AF_INET : ip_version == 2 ? AF_INET6 : AF_UNSPEC;
    link.hints.ai_socktype = SOCK_STREAM;
    link.hints.ai_protocol = IPPROTO_TCP;
    link.hints.ai_flags = 0;

    // The buffer that netw_connect_check fills with the connected address's text.
    link.ip = n_calloc((*netw)->link.ip, NETW_IP_LEN, char);
    if (!link.ip) {
        netw_close(netw);
        return 0;
    }
    int gai = getaddrinfo(host, port, &link.hints, &link.addr_list);
    if (gai != 0) {
        // The record and its ring go away here; the thread's ring keeps the cause.
        _netw_capture_connect_error("netw_connect_nonblock resolve %s:%s: %s", txt(host), txt(port), gai_strerror(gai));
        n_log(LOG_ERR, "netw_connect_nonblock resolve %s:%s: %s", txt(host), txt(port), gai_strerror(gai));
        // After a failed getaddrinfo the result pointer is not a list to free, so it is cleared
        // before netw_close checks it.
        link.addr_list = nullptr;
        netw_close(netw);
        return 0;
    }
    link.addr_next = link.addr_list;
    // A null port skips strdup and fails the check below, so a port is required.
    link.port = port ? strdup(port) : nullptr;
    N_ASSERT((*netw)->link.port, {
        netw_close(netw);
        return 0;
    });
    if (start_nonblock_connect(*netw)) return 1;
    _netw_capture_connect_error("netw_connect_nonblock: could not initiate connect to %s:%s", txt(host), txt(port));
    n_log(LOG_ERR, "netw_connect_nonblock: could not initiate connect to %s:%s", txt(host), txt(port));
    netw_close(netw);
    return 0;
}

// Returns 1 when connected, -11 while the connect is still in progress or a later address was
// started, and 0 when it failed with no address left or there is no socket. A poll with zero
// timeout never blocks. Writability marks the end of the connect, and SO_ERROR tells its outcome.
int netw_connect_check(NETWORK *netw) {
    N_ASSERT(netw, return 0);
    if (netw->link.sock == -1) return 0;

    short revents = 0;
    pollfd p{netw->link.sock, POLLOUT, 0};
    int r = poll(&p, 1, 0);
    revents = p.revents;
    if (r == 0) return -11;
    // An interrupted poll counts as "not yet" rather than as a failure.
    if (r < 0) return errno == EINTR ? -11 : 0;

    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(netw->link.sock, SOL_SOCKET, SO_ERROR, &err, &len) == -1) err = errno;
    // An invalid descriptor counts as a failure even when SO_ERROR reads 0.
    if (err == 0 && (revents & POLLNVAL)) err = EBADF;
    if (err == 0) {
        // The address start_nonblock_connect left under way, the one that has just connected.
        const addrinfo *a = netw->link.addr_next;
        if (!inet_ntop(a->ai_family, get_in_addr(a->ai_addr), netw->link.ip, NETW_IP_LEN))
            n_log(LOG_ERR, "netw_connect_check: inet_ntop failed on socket %d", netw->link.sock);
        HOLD(netw, eventbolt);
        netw->mode = NETW_CLIENT;
        netw->state = NETW_RUN;
        netw->threaded_engine_status = NETW_THR_ENGINE_STOPPED;
        return 1;
    }
    n_log(LOG_INFO, "netw_connect_check: connect failed on an address: %s", ErrText(err).s);
    close(netw->link.sock);
    netw->link.sock = -1;
    // A failed address is closed and the next one started. For example, with a host that resolves
    // to an IPv6 and an IPv4 address, a refusal on IPv6 starts IPv4 and returns -11, so the caller
    // keeps polling.
    netw->link.addr_next = netw->link.addr_next ? netw->link.addr_next->ai_next : nullptr;
    return start_nonblock_connect(netw) ? -11 : 0;
}

// ---------------------------------------------------------------- TLS

int netw_init_openssl() {
    // The first check avoids the mutex once setup is done. The second, under the mutex, keeps two
    // racing callers from both running the setup. The flag is stored only after the setup, so a
    // thread that reads 1 finds it complete.
    if (OPENSSL_IS_INITIALIZED.load() == 1) return 1;
    std::lock_guard<std::mutex> lock(netw_ssl_init_mutex);
    if (OPENSSL_IS_INITIALIZED.load() == 1) return 1;
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    netw_ssl_lockarray = static_cast<pthread_mutex_t *>(OPENSSL_malloc(sizeof(pthread_mutex_t)));
    if (netw_ssl_lockarray) pthread_mutex_init(netw_ssl_lockarray, nullptr);
    // A write to a vanished peer inside OpenSSL must not kill the process.
    signal(SIGPIPE, SIG_IGN);
    OPENSSL_IS_INITIALIZED.store(1);
    return 1;
}

// Only the lock array and the flag are undone here, and a later netw_init_openssl runs the setup
// again.
int netw_unload_openssl() {
    std::lock_guard<std::mutex> lock(netw_ssl_init_mutex);
    if (OPENSSL_IS_INITIALIZED.load() == 1) {
        if (netw_ssl_lockarray) {
            pthread_mutex_destroy(netw_ssl_lockarray);
            OPENSSL_free(netw_ssl_lockarray);
            netw_ssl_lockarray = nullptr;
        }
        OPENSSL_IS_INITIALIZED.store(0);
    }
    return 1;
}

// Pops every entry from this thread's OpenSSL error queue and logs it. A peer that closed without
// close_notify is logged at debug, everything else at error.
void netw_ssl_print_errors(int socket) {
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        const char *reason = ERR_reason_error_string(code);
        n_log(ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING ? LOG_DEBUG : LOG_ERR, "socket %d: %s", socket,
              txt(reason));
    }
}

// Any earlier context is replaced by a fresh client context, and the I/O routines are switched to
// TLS. No session exists yet: netw_ssl_handshake_once creates it on its first call. It returns 0,
// with the library's errors logged, when no context could be made.
int netw_ssl_start_client(NETWORK *netw) {
    N_ASSERT(netw, return 0);
    netw_init_openssl();
    // A context from an earlier start is owned here too; a session made from
    // it holds its own reference.
    if (netw->ctx) {
        SSL_CTX_free(netw->ctx);
        netw->ctx = nullptr;
    }
    netw->method = TLS_client_method();
    netw->ctx = SSL_CTX_new(netw->method);
    if (!netw->ctx) {
        netw_ssl_print_errors(netw->link.sock);
        return 0;
    }
    // Partial writes let SSL_write_ex report part of a buffer as sent. A moving write buffer lets
    // a retry after WANT_WRITE pass the same bytes from another address.
    SSL_CTX_set_mode(netw->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The system's CA store waits for a handshake that checks the chain:
    // parsing the whole bundle costs more than the handshake itself, and a
    // client that pins its peer's key never reads it.
    netw->ssl_default_paths_due = 1;
    netw_switch_to_tls(netw);
    return 1;
}

// Loads the default CA paths at most once after a client start. This happens only for a session
// made from netw->ctx that verifies its peer. The flag is cleared before the load, so a failed
// load is not retried and its queued errors are dropped.
void netw_ssl_default_paths_if_verifying(NETWORK *netw, SSL *ssl) {
    if (!netw->ssl_default_paths_due || SSL_get_SSL_CTX(ssl) != netw->ctx) return;
    if (!(SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER)) return;
    netw->ssl_default_paths_due = 0;
    // The session reads its context's store when it verifies, so filling
    // the store now still serves it.
    if (SSL_CTX_set_default_verify_paths(netw->ctx) != 1) ERR_clear_error();
}

void netw_switch_to_tls(NETWORK *netw) {
    // Also marks the record as TLS, which makes netw_close run ssl_close_session.
    netw->crypto_algo = NETW_ENCRYPT_OPENSSL;
    netw->send_data_fn = send_ssl_data;
    netw->recv_data_fn = recv_ssl_data;
    netw->send_once_fn = send_ssl_data_once;
    netw->recv_once_fn = recv_ssl_data_once;
}

static int has_ctx(NETWORK *netw) {
    N_ASSERT(netw, return 0);
    N_ASSERT(netw->ctx, {
        n_log(LOG_ERR, "SSL context not initialized, call netw_set_crypto first");
        return 0;
    });
    return 1;
}

int netw_ssl_set_verify(NETWORK *netw, int verify) {
    if (!has_ctx(netw)) return 0;
    // Applies to sessions made from the context after this call, since SSL_new takes its verify
    // mode from the context. ssl_verify_explicit records that the mode was set through this call.
    SSL_CTX_set_verify(netw->ctx, verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    netw->ssl_verify_explicit = 1;
    return 1;
}

int netw_ssl_set_versions(NETWORK *netw, int min_version, int max_version) {
    if (!has_ctx(netw)) return 0;
    // A bound of 0 is left as it is. When the maximum fails, the minimum set just before it stays
    // applied.
    if (min_version && SSL_CTX_set_min_proto_version(netw->ctx, min_version) != 1) {
        n_log(LOG_ERR, "SSL_CTX_set_min_proto_version(%d) failed", min_version);
        return 0;
    }
    if (max_version && SSL_CTX_set_max_proto_version(netw->ctx, max_version) != 1) {
        n_log(LOG_ERR, "SSL_CTX_set_max_proto_version(%d) failed", max_version);
        return 0;
    }
    return 1;
}

// Runs one SSL_do_handshake step. It returns 1 when the handshake is done, -10 to wait for
// readability, -11 to wait for writability, or 0 after a failure, with the text in the record's
// ring and fault_here set. errno is cleared first, so a 0 after SSL_ERROR_SYSCALL means end of
// file.
int _netw_ssl_handshake_step(NETWORK *netw) {
    N_ASSERT(netw, return 0);
    SSL *ssl = netw->ssl;
    N_ASSERT(ssl, return 0);
    ERR_clear_error();
    errno = 0;
    int r = SSL_do_handshake(ssl);
    if (r == 1) return 1;
    // Saved at once, before the following calls can overwrite it.
    int kept = errno;
    int code = SSL_get_error(ssl, r);
    if (code == SSL_ERROR_WANT_READ) return -10;
    if (code == SSL_ERROR_WANT_WRITE) return -11;

    unsigned long first = ERR_peek_error();
    const char *reason = first ? ERR_reason_error_string(first) : nullptr;
    netw->fault_here = netw_tls_fault_here(code, kept);
    const ErrText sys(kept);
    // The library's own reason is used first, then a text for the code. For example, a peer that
    // drops the TCP connection mid-handshake gives SSL_ERROR_SYSCALL with errno 0, and so "closed
    // by the peer".
    const char *why = reason                             ? reason
                      : code == SSL_ERROR_ZERO_RETURN ? "peer closed"
                      : code == SSL_ERROR_SYSCALL     ? (kept ? sys.s : "closed by the peer")
                                                      : "no reason";
    _netw_capture_error(netw, "TLS handshake failed for %s:%s: %s", txt(netw->link.ip), txt(netw->link.port), why);
    // A server's caller bounds how often it tells of them (NETW_RECORD_TLS_ERR).
    n_log(SSL_is_server(ssl) ? LOG_DEBUG : LOG_ERR, "socket %d: non-blocking TLS handshake failed (SSL_get_error %d, %s, errno %d)",
          netw->link.sock, code, why, kept);
    ERR_clear_error();
    return 0;
}

// Returns 1 when the failure lies with this end and 0 when it lies with the peer or the network.
// For example, SSL_ERROR_SYSCALL with ECONNRESET gives 0, while an errno not listed gives 1. The
// error queue is only peeked, so its entries stay for the caller.
int netw_tls_fault_here(int ssl_error, int err_no) {
    switch (ssl_error) {
    case SSL_ERROR_ZERO_RETURN: return 0;
    case SSL_ERROR_SYSCALL:
        switch (err_no) {
        case 0:  // an end of file
        case ECONNRESET:
        case ECONNABORTED:
        case EPIPE:
        case ENOTCONN:
        case ETIMEDOUT:
        case EHOSTUNREACH:
        case ENETUNREACH: return 0;
        default: return 1;
        }
    case SSL_ERROR_SSL: break;
    default: return 1;  // a wait this end's own callbacks asked for
    }
    // The library's own reasons name what the peer sent or lacks; the common
    // fatal ones (memory, an internal error, a call made wrongly) are this
    // end's.
    for (unsigned long e : {ERR_peek_error(), ERR_peek_last_error()})
        if (e && (ERR_GET_REASON(e) & ERR_RFLAG_FATAL)) return 1;
    return 0;
}

// The first call creates the session and runs its first step. Later calls continue the same
// handshake, with the same return codes as _netw_ssl_handshake_step.
int netw_ssl_handshake_once(NETWORK *netw, const char *server_name) {
    N_ASSERT(netw, return 0);
    N_ASSERT(netw->ctx, {
        n_log(LOG_ERR, "netw_ssl_handshake_once: no SSL context");
        return 0;
    });
    if (netw->ssl) return _netw_ssl_handshake_step(netw);
    return netw_ssl_session_first_step(netw, netw->ctx, true, server_name);
}

// A session whose descriptor could not be set stays in netw->ssl and is freed by netw_close. The
// default CA paths are checked after the connect state, because they read the session's verify
// mode. The socket is made non-blocking before the first step, so the step returns -10 or -11
// instead of blocking.
int netw_ssl_session_first_step(NETWORK *netw, SSL_CTX *ctx, bool client, const char *server_name) {
    netw->fault_here = 1;  // until the peer has had a part in it
    netw->ssl = SSL_new(ctx);
    if (!netw->ssl) {
        _netw_capture_error(netw, "SSL_new failed");
        netw_ssl_print_errors(netw->link.sock);
        return 0;
    }
    if (SSL_set_fd(netw->ssl, netw->link.sock) != 1) {
        _netw_capture_error(netw, "SSL_set_fd failed");
        netw_ssl_print_errors(netw->link.sock);
        return 0;
    }
    if (client) {
        SSL_set_connect_state(netw->ssl);
        if (server_name) SSL_set_tlsext_host_name(netw->ssl, server_name);
        netw_ssl_default_paths_if_verifying(netw, netw->ssl);
    } else {
        SSL_set_accept_state(netw->ssl);
    }
    netw_switch_to_tls(netw);
    if (!netw_set_blocking(netw, 0)) return 0;
    return _netw_ssl_handshake_step(netw);
}

// One direction of single-pass TLS I/O. A stale errno must not turn the EOF
// that SSL_ERROR_SYSCALL reports with errno 0 into a would-block, so errno is
// cleared before the call.
static ssize_t ssl_once(NETWORK *netw, char *buf, uint32_t n, bool sending) {
    // Returns the bytes moved, -10 or -11 when the library needs the socket readable or writable
    // (a send may need to read first), -2 when the peer has gone, or -1 after recording the error.
    SSL *ssl = netw->ssl;
    int sock = netw->link.sock;
    ERR_clear_error();
    errno = 0;
    size_t moved = 0;
    int r = sending ? SSL_write_ex(ssl, buf, n, &moved) : SSL_read_ex(ssl, buf, n, &moved);
    if (r == 1) return (ssize_t)moved;
    int kept = errno;
    int code = SSL_get_error(ssl, r);
    switch (code) {
    case SSL_ERROR_WANT_READ: return -10;
    case SSL_ERROR_WANT_WRITE: return -11;
    case SSL_ERROR_ZERO_RETURN:
        n_log(LOG_DEBUG, "socket %d TLS session closed by peer", sock);
        return -2;
    case SSL_ERROR_SYSCALL:
        // A broken pipe counts as the peer closing only when sending. Reads have no such case.
        if (kept == 0 || kept == ECONNRESET || kept == ENOTCONN || (sending && kept == EPIPE)) {
            n_log(LOG_DEBUG, sending ? "socket %d SSL_write syscall: connection closed by peer"
                                     : "socket %d SSL_read syscall: connection closed by peer",
                  sock);
            return -2;
        }
        // Interruptions and would-block are turned into the wait for this call's own direction.
        if (kept == EINTR || kept == EAGAIN) return sending ? -11 : -10;
        if (sending)
            NETW_RECORD_TLS_ERR(netw, ssl, code, kept, "socket %d SSL_write_once syscall error: %s", sock, ErrText(kept).s);
        else
            NETW_RECORD_TLS_ERR(netw, ssl, code, kept, "socket %d SSL_read_once syscall error: %s", sock, ErrText(kept).s);
        return -1;
    default: break;
    }
    unsigned long first = ERR_peek_error();
    // A peer that closes without close_notify while reading counts as an ordinary close, not an
    // error.
    if (!sending && code == SSL_ERROR_SSL && ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        n_log(LOG_DEBUG, "socket %d : peer closed connection (TLS unexpected EOF)", sock);
        return -2;
    }
    const char *reason = first ? ERR_reason_error_string(first) : nullptr;
    if (sending)
        NETW_RECORD_TLS_ERR(netw, ssl, code, kept, "socket %d SSL_write_once error: %s", sock, txt(reason));
    else
        NETW_RECORD_TLS_ERR(netw, ssl, code, kept, "socket %d SSL_read_once error: %s", sock, txt(reason));
    ERR_clear_error();
    return -1;
}

ssize_t send_ssl_data_once(NETWORK *netw, char *buf, uint32_t n) {
    N_ASSERT(netw, return -1);
    N_ASSERT(buf, return -1);
    SSL *ssl = netw->ssl;
    N_ASSERT(ssl, return -1);
    // A zero-length call is refused with a text in the record's ring, before the library is
    // reached.
    if (n == 0) {
        NETW_RECORD_ERR(netw, "Send of 0 is unsupported.");
        return -1;
    }
    return ssl_once(netw, buf, n, true);
}

ssize_t recv_ssl_data_once(NETWORK *netw, char *buf, uint32_t n) {
    N_ASSERT(netw, return -1);
    N_ASSERT(buf, return -1);
    SSL *ssl = netw->ssl;
    N_ASSERT(ssl, return -1);
    if (n == 0) {
        NETW_RECORD_ERR(netw, "Recv of 0 is unsupported.");
        return -1;
    }
    return ssl_once(netw, buf, n, false);
}

// ---------------------------------------------------------------- plain TCP

ssize_t netw_plain_iov_once(NETWORK *netw, iovec *iov, int count, bool sending) {
    int sock = netw->link.sock;
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = (size_t)count;
    ssize_t r;
    do {
        r = sending ? sendmsg(sock, &mh, MSG_NOSIGNAL) : recvmsg(sock, &mh, MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    if (r > 0) return r;
    int e = r == 0 ? 0 : errno;
    if (r == 0 || e == ECONNRESET || e == ENOTCONN || (sending && e == EPIPE)) {
        n_log(LOG_DEBUG, "socket %d disconnected !", sock);
        return -2;
    }
    if (e == EAGAIN || e == EWOULDBLOCK) return sending ? -11 : -10;
    NETW_RECORD_ERR(netw, sending ? "Socket %d send_once error: %s" : "Socket %d recv_once error: %s", sock, ErrText(e).s);
    return -1;
}

static ssize_t plain_once(NETWORK *netw, char *buf, uint32_t n, bool sending) {
    N_ASSERT(netw, return -1);
    N_ASSERT(buf, return -1);
    if (n == 0) {
        NETW_RECORD_ERR(netw, sending ? "Send of 0 is unsupported." : "Recv of 0 is unsupported.");
        return -1;
    }
    // A single buffer becomes one vector. Its uint32_t length bounds one call to 4 GiB - 1.
    iovec one{buf, n};
    return netw_plain_iov_once(netw, &one, 1, sending);
}

ssize_t send_data_once(NETWORK *netw, char *buf, uint32_t n) { return plain_once(netw, buf, n, true); }

ssize_t recv_data_once(NETWORK *netw, char *buf, uint32_t n) { return plain_once(netw, buf, n, false); }

// ---------------------------------------------------------------- options

static int set_sock_opt(NETWORK *netw, int level, int name, const void *value, socklen_t len, const char *label) {
    if (setsockopt(netw->link.sock, level, name, value, len) == 0) return 1;
    // errno is captured before recording the error, which makes further calls.
    ErrText e(errno);
    NETW_RECORD_ERR(netw, "Error from setsockopt(%s) on socket %d. neterrno: %s", label, netw->link.sock, e.s);
    return 0;
}

// For TCP_NODELAY, SO_SNDBUF, SO_RCVBUF and the two time-outs, a negative value skips the system
// call but is still recorded. This returns the record to "unset". TCP_QUICKACK and
// TCP_USER_TIMEOUT are never recorded, and the NETW_OPT_ codes are only stored on the record.
int netw_setsockopt(NETWORK *netw, int optname, int value) {
    N_ASSERT(netw, return 0);
    int sock = netw->link.sock;
    switch (optname) {
    case TCP_NODELAY:
        if (value >= 0 && !set_sock_opt(netw, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value, "TCP_NODELAY")) return 0;
        netw->tcpnodelay = value;
        return 1;
    case SO_REUSEADDR:
        if (!set_sock_opt(netw, SOL_SOCKET, SO_REUSEADDR, &value, sizeof value, "SO_REUSEADDR")) return 0;
        netw->so_reuseaddr = value;
        return 1;
    case SO_SNDBUF:
        if (value >= 0 && !set_sock_opt(netw, SOL_SOCKET, SO_SNDBUF, &value, sizeof value, "SO_SNDBUF")) return 0;
        netw->so_sndbuf = value;
        return 1;
    case SO_RCVBUF:
        if (value >= 0 && !set_sock_opt(netw, SOL_SOCKET, SO_RCVBUF, &value, sizeof value, "SO_RCVBUF")) return 0;
        netw->so_rcvbuf = value;
        return 1;
    case SO_KEEPALIVE:
        if (!set_sock_opt(netw, SOL_SOCKET, SO_KEEPALIVE, &value, sizeof value, "SO_KEEPALIVE")) return 0;
        netw->so_keepalive = value;
        return 1;
    case TCP_QUICKACK:
        if (setsockopt(sock, IPPROTO_TCP, TCP_QUICKACK, &value, sizeof value) != 0) {
            ErrText e(errno);
            NETW_RECORD_ERR(netw, "Error setting setsockopt(TCP_QUICKACK) to %d on sock %d. neterrno: %s", value, sock, e.s);
            return 0;
        }
        return 1;
    case SO_LINGER: {
        linger l{};
        // A negative value turns lingering off. A value of 0 or more turns it on with that many
        // seconds.
        l.l_onoff = value < 0 ? 0 : 1;
        l.l_linger = value < 0 ? 0 : value;
        if (!set_sock_opt(netw, SOL_SOCKET, SO_LINGER, &l, sizeof l, "SO_LINGER")) return 0;
        netw->so_linger = value;
        return 1;
    }
    case TCP_USER_TIMEOUT:
        if (value < 0) return 1;
        return set_sock_opt(netw, IPPROTO_TCP, TCP_USER_TIMEOUT, &value, sizeof value, "TCP_USER_TIMEOUT");
    case SO_RCVTIMEO:
    case SO_SNDTIMEO: {
        bool rcv = optname == SO_RCVTIMEO;
        if (value >= 0) {
            // Milliseconds become a timeval. For example, 1500 becomes {1, 500000}.
            timeval tv{value / 1000, (suseconds_t)(value % 1000) * 1000};
            if (!set_sock_opt(netw, SOL_SOCKET, optname, &tv, sizeof tv, rcv ? "SO_RCVTIMEO" : "SO_SNDTIMEO")) return 0;
        }
        (rcv ? netw->so_rcvtimeo : netw->so_sndtimeo) = value;
        return 1;
    }
    case NETW_OPT_DEPLETE_TIMEOUT: netw->deplete_timeout = value; return 1;
    case NETW_OPT_WAIT_THREADS_TIMEOUT: netw->wait_for_threads_timeout = value; return 1;
    case NETW_OPT_SEND_QUEUE_WAIT: netw->send_queue_consecutive_wait = value; return 1;
    case NETW_OPT_WAIT_CLOSE_TIMEOUT: netw->wait_close_timeout = value; return 1;
    case NETW_OPT_TLS_HANDSHAKE_TIMEOUT: netw->tls_handshake_timeout = value < 0 ? 0 : value; return 1;
    case NETW_OPT_RECV_MSG_LIMIT:
        // A value of 0 or less restores the largest frame size. Larger values are cut to it, for
        // example NETW_MSG_MAX_FRAME_SIZE + 1 becomes NETW_MSG_MAX_FRAME_SIZE.
        netw->recv_msg_limit = value <= 0 ? NETW_MSG_MAX_FRAME_SIZE : std::min<uint32_t>((uint32_t)value, NETW_MSG_MAX_FRAME_SIZE);
        return 1;
    default:
        NETW_RECORD_ERR(netw, "%d is not a supported setsockopt", optname);
        return 0;
    }
}

// Returns the previous setting. Only descriptors passed to netw_apply_cloexec afterwards are
// affected.
int netw_set_close_on_exec(int flag) { return netw_close_on_exec.exchange(flag ? 1 : 0); }
int netw_get_close_on_exec() { return netw_close_on_exec.load(std::memory_order_relaxed); }

int netw_set_compression_mode(NETWORK *netw, int mode) {
    N_ASSERT(netw, return 0);
    // A negative mode names no codec either; storing it would leave the engine guessing.
    if (mode < 0 || mode > 2) {
        n_log(LOG_ERR, "netw_set_compression_mode: unknown mode %d", mode);
        return 0;
    }
    netw->compression = mode;
    return 1;
}

// Converts 64 bits between host order and big-endian network order in either direction.
uint64_t htonst(uint64_t value) { return htobe64(value); }
uint64_t ntohst(uint64_t value) { return be64toh(value); }

void *get_in_addr(struct sockaddr *sa) {
    // Any family other than AF_INET is read as IPv6.
    if (sa->sa_family == AF_INET) return &reinterpret_cast<sockaddr_in *>(sa)->sin_addr;
    return &reinterpret_cast<sockaddr_in6 *>(sa)->sin6_addr;
}

// Does nothing and always returns 1.
int netw_init_wsa() { return 1; }
