// Pieces shared by the network module's source files (n_network*.cpp) and
// nobody else: texts for log lines, the record's lock guard, waits on one
// descriptor, and the one place that applies close-on-exec.
#pragma once

#include "n_log.h"
#include "n_network.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sys/uio.h>

// The ring and the log get the same text.
#define NETW_RECORD_ERR(NETW, ...)                \
    do {                                          \
        _netw_capture_error((NETW), __VA_ARGS__); \
        n_log(LOG_ERR, __VA_ARGS__);              \
    } while (0)

inline const char *txt(const char *s) { return s ? s : "NULL"; }

// A TLS step that failed (a handshake step, a single-pass read or write):
// the ring always gets the text. The log gets it at ERR on a client's
// session, where each failure is one its user meets, and at DEBUG on a
// server's: a server meets broken handshakes and records from strangers at
// whatever rate they choose, and only its caller, which sees them all, can
// bound how often it says so. `fault_here` tells that caller whose fault it
// was (netw_tls_fault_here).
#define NETW_RECORD_TLS_ERR(NETW, SSL_, CODE, ERRNO, ...)                      \
    do {                                                                        \
        (NETW)->fault_here = netw_tls_fault_here((CODE), (ERRNO));              \
        _netw_capture_error((NETW), __VA_ARGS__);                               \
        n_log(SSL_is_server(SSL_) ? LOG_DEBUG : LOG_ERR, __VA_ARGS__);          \
    } while (0)

// strerror's text in a caller-owned buffer, so two threads never share one.
struct ErrText {
    char buf[256];
    const char *s;
    explicit ErrText(int e) { s = strerror_r(e, buf, sizeof buf); }
};

void netw_bolt_lock(pthread_mutex_t *m, const char *name, const char *func, int line);
void netw_bolt_unlock(pthread_mutex_t *m, const char *name, const char *func, int line);

// Scoped hold of one of the record's mutexes; never nested with another.
struct BoltGuard {
    pthread_mutex_t *m;
    const char *name, *func;
    int line;
    BoltGuard(pthread_mutex_t *m_, const char *name_, const char *func_, int line_)
        : m(m_), name(name_), func(func_), line(line_) {
        netw_bolt_lock(m, name, func, line);
    }
    ~BoltGuard() { netw_bolt_unlock(m, name, func, line); }
    BoltGuard(const BoltGuard &) = delete;
    BoltGuard &operator=(const BoltGuard &) = delete;
};
#define HOLD(NETW, BOLT) BoltGuard hold_##BOLT(&(NETW)->BOLT, "netw->" #BOLT, __func__, __LINE__)

int       netw_locked_read(NETWORK *netw, int NETWORK::*field);  // one field under eventbolt
long long netw_now_ms();                      // monotonic
// Whether a compressed payload (size header + stream) declares a size this
// connection takes: at most its own message limit and at most what the codec
// can make of a stream that long, so a short frame cannot make the receiver
// allocate a large buffer. Checked before decompressing.
bool      netw_declared_size_ok(const NETWORK *netw, const N_STR *packed, bool lz4);
// Room in a payload's receive buffer `*data` (`*held` bytes and one for the
// terminator) for what comes next of an `n`-byte payload of which `got`
// bytes came. The buffer grows with what has come rather than being sized by
// the length word: a peer that declares 1 GiB and sends a few bytes makes
// this side hold a few bytes, not a gigabyte, until the connection ends. The
// first call (*data null) makes NETW_RECV_FIRST_SLICE bytes at most; a full
// buffer doubles, never past `n`, so the copies of a real large payload stay
// below its own size. false: no memory, *data unchanged (the caller frees).
constexpr size_t NETW_RECV_FIRST_SLICE = 64 * 1024;
// Kept buffers (NETWORK::spare): [0] of messages sent, [1] of messages given back.
constexpr int NETW_SPARE_SENT = 0, NETW_SPARE_TAKEN = 1;
// A kept buffer of the way with room for `n` bytes and a terminator, taken out
// of the connection's keeping (*room: what it holds); null when none has.
char *netw_spare_take(NETWORK *netw, int way, size_t n, size_t *room);
// Keeps `data` (`room` bytes and a terminator) for a later message of the way;
// false when the connection keeps enough or it is not worth keeping (the caller frees).
bool  netw_spare_keep(NETWORK *netw, int way, char *data, size_t room);
void  netw_spares_free(NETWORK *netw);  // once no thread uses the connection
// Queues a received message (the queue owns it when 1 is returned) and wakes
// a thread waiting for one in netw_wait_msg.
int   netw_recv_push(NETWORK *netw, N_STR *msg);
// Wakes every thread in netw_wait_msg to read the state again: the
// connection ended (a waiter slept to its refresh, a minute if so given).
// Takes no lock: callable under any of the connection's.
void  netw_recv_wake(NETWORK *netw);
// Moves the buffers past `n` bytes that went: those used up are dropped from
// the front (*iov and *count change), the next one starts later.
void  netw_iov_consume(iovec **iov, int *count, size_t n);
[[nodiscard]] bool netw_payload_room(char **data, size_t *held, size_t got, uint32_t n);
// Plain TCP over several buffers (advanced in place as bytes move): at least
// `least` bytes and at most all of them, with the whole-buffer pair's retries
// and results (bytes moved, -2 peer gone, -1 failure in the ring). A receive
// of everything waits in the kernel for all of it.
ssize_t   netw_plain_iov(NETWORK *netw, iovec *iov, int count, size_t least, bool sending);
// The same, one call: bytes moved, -10 / -11 would block reading / writing,
// -2 peer gone, -1 failure (in the ring).
ssize_t   netw_plain_iov_once(NETWORK *netw, iovec *iov, int count, bool sending);
// Gathered frames (NETW_OUT): up to `most` queued messages with their heads
// for `state` (empty or oversized ones dropped on the way); their iovecs from
// out->off on into `iov` (2 * NETW_SEND_GATHER), with the bytes they hold in
// *left; and their release, the buffers kept for netw_add_msg_copy or freed.
int       netw_out_fill(NETWORK *netw, NETW_OUT *out, uint32_t state, int most);
int       netw_out_iov(NETW_OUT *out, iovec *iov, size_t *left);
void      netw_out_release(NETWORK *netw, NETW_OUT *out, bool keep);
void      netw_sleep_full_ms(int ms);         // resumes after signals
// poll() on one descriptor for up to `ms` (negative: no limit); EINTR resumes
// with what is left, so a timer signal cannot cut a wait short.
int       netw_poll_one(int fd, short events, int ms, short *revents);
// FD_CLOEXEC on `fd` when the process-wide switch is on; errno is kept.
void      netw_apply_cloexec(int fd);
void      netw_switch_to_tls(NETWORK *netw);  // crypto_algo and the four slots
// The session of a single-pass handshake, on `ctx`, in either role: attached to
// the socket, the socket made non-blocking, then the first step (1, 0, -10, -11).
int       netw_ssl_session_first_step(NETWORK *netw, SSL_CTX *ctx, bool client, const char *server_name);
// Loads the system's CA store into the client context `ssl` came from, once,
// if that session checks its peer's chain.
void      netw_ssl_default_paths_if_verifying(NETWORK *netw, SSL *ssl);
// The server side of a handshake on a fresh session under `limit_ms`: 1 done
// (socket blocking again); 0 with *err EPROTO (failed) or ETIMEDOUT.
int       netw_timed_accept_handshake(NETWORK *netw, int limit_ms, int *err);
