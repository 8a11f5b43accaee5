// Blocking connections: TCP connects with a per-address time-out, an abort
// hook and an optional TLS layer; listening and accepting (blocking, polled or
// timed, with a time-limited TLS handshake); UDP sockets; adoption of a
// descriptor connected elsewhere; and the whole-buffer send and receive
// functions that the connection's slots default to. Every wait is a poll().
#include "n_network.h"

#include "n_log.h"
#include "n_network_internal.h"
#include "n_time.h"

#include <openssl/err.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

// The abort hook and its context are process-wide, so one hook serves every timed connect in the
// program; only wait_connect asks it, so a connect with no time-out never consults it.
static NETW_CONNECT_ABORT_FN _netw_connect_abort_cb = nullptr;
static void *_netw_connect_abort_ctx = nullptr;

constexpr int NETW_ABORT_POLL_MS = 100;  // how often a timed connect asks the abort hook

// Passing a null cb turns the hook off; wait_connect then polls each remaining budget in one call
// instead of in NETW_ABORT_POLL_MS slices.
void netw_set_connect_abort_cb(NETW_CONNECT_ABORT_FN cb, void *user) {
    _netw_connect_abort_cb = cb;
    _netw_connect_abort_ctx = user;
}

// Every socket this file opens comes through here so that netw_apply_cloexec sees it; the result
// of socket(), -1 included, is returned unchanged for the caller to test.
int _netw_socket(int family, int type, int protocol) {
    int fd = socket(family, type, protocol);
    netw_apply_cloexec(fd);
    return fd;
}

// Accepted descriptors get the same close-on-exec treatment as sockets made by _netw_socket;
// accept()'s result and errno reach the caller untouched by this wrapper's own code.
int _netw_accept(int listen_fd, struct sockaddr *addr, socklen_t *addrlen) {
    int fd = accept(listen_fd, addr, addrlen);
    netw_apply_cloexec(fd);
    return fd;
}

// Maps the library's version code: 1 to IPv4, 2 to IPv6, any other value (0 included) to
// AF_UNSPEC, so getaddrinfo may return addresses of both families.
static int family_of(int ip_version) { return ip_version == 1 ? AF_INET : ip_version == 2 ? AF_INET6 : AF_UNSPEC; }

// The hints live in the record because new_resolved hands &link.hints to getaddrinfo.
static void set_hints(NETWORK *netw, int ip_version, int type, int protocol, int flags) {
    netw->link.hints.ai_family = family_of(ip_version);
    netw->link.hints.ai_socktype = type;
    netw->link.hints.ai_protocol = protocol;
    netw->link.hints.ai_flags = flags;
}

// The numeric address of `sa` into link.ip (allocated here when missing).
static int write_ip(NETWORK *netw, const sockaddr *sa) {
    if (!netw->link.ip) {
        netw->link.ip = n_calloc(netw->link.ip, NETW_IP_LEN, char);
        if (!netw->link.ip) {
            n_log(LOG_ERR, "Error allocating 64 bytes for ip");
            return 0;
        }
    }
    void *part = get_in_addr(const_cast<sockaddr *>(sa));
    // Results are three-way: 0 when the buffer cannot be allocated, -1 when inet_ntop fails, 1 on
    // success; bind_first treats only 0 as fatal, netw_accept_from_ex demands 1, and
    // netw_connect_ex_to ignores the result.
    if (!inet_ntop(sa->sa_family, part, netw->link.ip, NETW_IP_LEN)) {
        n_log(LOG_ERR, "inet_ntop: %p , %s", part, ErrText(errno).s);
        return -1;
    }
    return 1;
}

// Each successful open path in this file ends here, OR-ing the role (NETW_CLIENT or NETW_SERVER)
// with NETW_RUN and NETW_THR_ENGINE_STOPPED into the record through netw_set.
static void mark_running(NETWORK *netw, int mode) { netw_set(netw, (unsigned)mode | NETW_RUN | NETW_THR_ENGINE_STOPPED); }

// ---------------------------------------------------------------- TCP connect

// A new record in the caller's empty pointer, with lookup hints for `type`
// and `protocol` and the host resolved into link.addr_list; null (and the
// pointer null again) on failure. `filled` is the refusal of a filled pointer;
// `tell_thread` also puts a resolver failure in the thread's connect ring.
static NETWORK *new_resolved(NETWORK **netw, const char *host, const char *port, size_t send_limit, size_t recv_limit, int ip_version,
                             int type, int protocol, int flags, const char *filled, bool tell_thread) {
    N_ASSERT(netw, return nullptr);
    // A filled pointer is refused before netw_new runs, so the caller's existing record is neither
    // replaced nor touched.
    if (*netw) {
        n_log(LOG_ERR, "%s", filled);
        return nullptr;
    }
    *netw = netw_new(send_limit, recv_limit);
    N_ASSERT(netw && (*netw), return nullptr);
    NETWORK *n = *netw;
    set_hints(n, ip_version, type, protocol, flags);
    int gai = getaddrinfo(host, port, &n->link.hints, &n->link.addr_list);
    if (gai != 0) {
        // Reset on failure so the record never holds whatever getaddrinfo left in the pointer.
        n->link.addr_list = nullptr;
        NETW_RECORD_ERR(n, "Error when resolving %s:%s getaddrinfo: %s", txt(host), txt(port), gai_strerror(gai));
        if (tell_thread) _netw_capture_connect_error("DNS resolution failed for %s:%s: %s", txt(host), txt(port), gai_strerror(gai));
        // The caller's pointer goes to netw_close rather than the local copy, so that pointer is
        // handled by the close as well.
        netw_close(netw);
        return nullptr;
    }
    return n;
}

// Shared by the TCP and UDP connect paths as the log text for a caller who passes a filled
// pointer.
constexpr const char *kFilledConnect = "Unable to allocate (*netw), already existing. You must use empty NETWORK *structs.";


// Waits for a connect in progress on `fd` for `timeout_ms`, asking the abort
// hook every NETW_ABORT_POLL_MS. 1 connected, 0 failed (errno says why).
static int wait_connect(int fd, int timeout_ms) {
    N_TIME timer;
    start_HiTimer(&timer);
    int64_t budget_us = (int64_t)timeout_ms * 1000;
    for (;;) {
        if (_netw_connect_abort_cb && _netw_connect_abort_cb(_netw_connect_abort_ctx)) {
            errno = ECANCELED;
            return 0;
        }
        // Rounds the remaining budget up to whole milliseconds so a remainder below 1 ms still
        // polls for 1 ms instead of 0: 1500 us gives 2 ms, 1 us gives 1 ms.
        int64_t slice_ms = (budget_us + 999) / 1000;
        // Only with a hook set is the slice capped, so the hook is asked again at least every 100
        // ms; a 350 ms budget then polls at most 100 ms per call.
        if (_netw_connect_abort_cb && slice_ms > NETW_ABORT_POLL_MS) slice_ms = NETW_ABORT_POLL_MS;
        // For a non-blocking connect, writability means the attempt has finished, successfully or
        // not; SO_ERROR below tells which.
        pollfd p{fd, POLLOUT, 0};
        int r = poll(&p, 1, (int)slice_ms);
        if (r > 0) {
            int err = 0;
            socklen_t len = sizeof err;
            // If getsockopt itself fails, its own errno becomes the result, so the connect is
            // reported as failed.
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == -1) err = errno;
            // POLLNVAL with no pending error means the descriptor is not open; EBADF is reported
            // so the caller's log has a reason.
            if (err == 0 && (p.revents & POLLNVAL)) err = EBADF;
            errno = err;
            return err == 0 ? 1 : 0;
        }
        // EINTR just loops back to ask the hook and recheck the budget; a poll that timed out (r
        // == 0) also falls through to the budget update.
        if (r < 0 && errno != EINTR) return 0;
        budget_us -= get_usec(&timer);
        // ETIMEDOUT is set so netw_connect_ex_to's per-address log shows why this address was
        // dropped.
        if (budget_us <= 0) {
            errno = ETIMEDOUT;
            return 0;
        }
    }
}

// One address: 1 connected, 0 failed (errno set).
static int connect_one(NETWORK *netw, const addrinfo *a, int timeout_ms) {
    int fd = netw->link.sock;
    // A positive time-out needs the socket non-blocking so connect() returns EINPROGRESS at once;
    // if the switch fails, the plain blocking connect below runs with no limit.
    if (timeout_ms >= 1 && netw_set_blocking(netw, 0)) {
        int r = connect(fd, a->ai_addr, a->ai_addrlen);
        // An immediate 0 counts as connected; any error other than EINPROGRESS fails at once
        // without waiting.
        int ok = r == 0 ? 1 : (errno == EINPROGRESS ? wait_connect(fd, timeout_ms) : 0);
        // Restoring blocking mode may overwrite errno, so the connect's reason is saved and put
        // back for the caller's log.
        int kept = errno;
        netw_set_blocking(netw, 1);
        errno = kept;
        return ok;
    }
    int r;
    // A blocking connect is retried only on EINTR; its duration is whatever the kernel allows.
    do {
        r = connect(fd, a->ai_addr, a->ai_addrlen);
    } while (r == -1 && errno == EINTR);
    return r == 0;
}

// Walks the resolved addresses in order and keeps the first that connects; TLS setup or handshake
// failure closes the record without trying further addresses; timeout_ms under 1 means an
// unlimited blocking connect per address.
int netw_connect_ex_to(NETWORK **netw, const char *host, const char *port, size_t send_list_limit, size_t recv_list_limit,
                       int ip_version, const char *ssl_key_file, const char *ssl_cert_file, int timeout_ms) {
    // AI_PASSIVE only affects a null host, for which getaddrinfo then yields wildcard addresses.
    NETWORK *n = new_resolved(netw, host, port, send_list_limit, recv_list_limit, ip_version, SOCK_STREAM, IPPROTO_TCP, AI_PASSIVE,
                              kFilledConnect, true);
    if (!n) return 0;
    // link.ip is allocated before the walk, so write_ip finds a buffer and fills it in place.
    n->link.ip = n_calloc((*netw)->link.ip, NETW_IP_LEN, char);
    if (!n->link.ip) {
        netw_close(netw);
        return 0;
    }
    for (const addrinfo *a = n->link.addr_list; a; a = a->ai_next) {
        // Each address gets a fresh socket because the socket's family and type must match that
        // address.
        int fd = _netw_socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0) {
            n_log(LOG_ERR, "Error while trying to make a socket: %s", ErrText(errno).s);
            continue;
        }
        // is_blocking is recorded as 1 to match a fresh socket's mode before connect_one switches
        // it.
        n->link.sock = fd;
        n->link.is_blocking = 1;
        if (!connect_one(n, a, timeout_ms)) {
            n_log(LOG_INFO, "connecting to %s:%s : %s", txt(host), txt(port), ErrText(errno).s);
            // The failed descriptor is closed and link.sock reset to -1 before the next address,
            // so the record never keeps a closed descriptor.
            close(fd);
            n->link.sock = -1;
            continue;
        }
        write_ip(n, a->ai_addr);
        // A null port leaves link.port null, which the assert below turns into closing the already
        // connected record and returning 0.
        n->link.port = port ? strdup(port) : nullptr;
        N_ASSERT((*netw)->link.port, {
            netw_close(netw);
            return 0;
        });
        // TLS runs only when both files are given; if either is missing the connection stays
        // plain.
        if (!ssl_key_file || !ssl_cert_file) {
            n_log(LOG_DEBUG, "Connected to %s:%s", txt(n->link.ip), txt(n->link.port));
            mark_running(n, NETW_CLIENT);
            return 1;
        }
        // The crypto context is built only after TCP succeeds; failure here closes the record
        // instead of trying another address.
        if (!netw_set_crypto(n, ssl_key_file, ssl_cert_file)) {
            n_log(LOG_ERR, "couldn't initialize SSL !");
            _netw_capture_connect_error("SSL initialization failed");
            netw_close(netw);
            return 0;
        }
        // The handshake runs on the socket restored to blocking by connect_one, so timeout_ms
        // bounds only the TCP part, not SSL_connect.
        n->ssl = SSL_new(n->ctx);
        // Clears the thread's OpenSSL error queue so netw_ssl_print_errors reports only errors
        // from this handshake.
        ERR_clear_error();
        // A null SSL_new or a failed SSL_set_fd takes the same handshake-error path as a failed
        // SSL_connect.
        if (n->ssl && SSL_set_fd(n->ssl, fd) == 1 && SSL_connect(n->ssl) == 1) {
            n_log(LOG_DEBUG, "SSL-Connected to %s:%s", txt(n->link.ip), txt(n->link.port));
            mark_running(n, NETW_CLIENT);
            return 1;
        }
        n_log(LOG_ERR, "SSL Handshake error !");
        _netw_capture_connect_error("SSL handshake failed for %s:%s", txt(host), txt(port));
        netw_ssl_print_errors(fd);
        netw_close(netw);
        return 0;
    }
    // Reached when every address failed to get a socket or connect, or when the list was empty.
    NETW_RECORD_ERR(n, "Couldn't connect to %s:%s : no address succeeded", txt(host), txt(port));
    _netw_capture_connect_error("TCP connect failed for %s:%s: no address succeeded", txt(host), txt(port));
    netw_close(netw);
    return 0;
}

// A time-out of 0 selects the blocking connect in connect_one.
int netw_connect_ex(NETWORK **netw, const char *host, const char *port, size_t send_list_limit, size_t recv_list_limit,
                    int ip_version, const char *ssl_key_file, const char *ssl_cert_file) {
    return netw_connect_ex_to(netw, host, port, send_list_limit, recv_list_limit, ip_version, ssl_key_file, ssl_cert_file, 0);
}

int netw_connect(NETWORK **netw, const char *host, const char *port, int ip_version) {
    n_log(LOG_INFO, "Trying to connect to %s : %s", txt(host), txt(port));
    return netw_connect_ex_to(netw, host, port, SIZE_MAX, SIZE_MAX, ip_version, nullptr, nullptr, 0);
}

int netw_connect_to(NETWORK **netw, const char *host, const char *port, int ip_version, int timeout_ms) {
    n_log(LOG_INFO, "Trying to connect to %s : %s (connect timeout %d ms)", txt(host), txt(port), timeout_ms);
    return netw_connect_ex_to(netw, host, port, SIZE_MAX, SIZE_MAX, ip_version, nullptr, nullptr, timeout_ms);
}

int netw_ssl_connect(NETWORK **netw, const char *host, const char *port, int ip_version, const char *ssl_key_file,
                     const char *ssl_cert_file) {
    n_log(LOG_INFO, "Trying to connect to %s : %s", txt(host), txt(port));
    return netw_connect_ex_to(netw, host, port, SIZE_MAX, SIZE_MAX, ip_version, ssl_key_file, ssl_cert_file, 0);
}

// TLS is started here by netw_ssl_start_client after a plain connect, with no key or certificate
// files; the connect time-out covers only the TCP part.
int netw_ssl_connect_client_to(NETWORK **netw, const char *host, const char *port, int ip_version, int timeout_ms) {
    if (!netw_connect_ex_to(netw, host, port, SIZE_MAX, SIZE_MAX, ip_version, nullptr, nullptr, timeout_ms)) return 0;
    if (!netw_ssl_start_client(*netw)) {
        netw_close(netw);
        return 0;
    }
    return 1;
}

int netw_ssl_connect_client(NETWORK **netw, const char *host, const char *port, int ip_version) {
    return netw_ssl_connect_client_to(netw, host, port, ip_version, 0);
}

// Returns a bare connected descriptor, not a record: a blocking connect to each resolved address
// with no time-out and no abort hook; -1 on failure.
int _proxy_tcp_connect(const char *host, int port) {
    char service[16];
    // The numeric port becomes the service string for getaddrinfo, e.g. 1080 gives "1080"; 16
    // bytes hold any int with its sign.
    snprintf(service, sizeof service, "%d", port);
    addrinfo hints{}, *list = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    int gai = getaddrinfo(host, service, &hints, &list);
    // A success with an empty list is treated as a failure too; any list is freed before
    // returning.
    if (gai != 0 || !list) {
        n_log(LOG_ERR, "n_proxy: DNS lookup failed for %s:%d: %s", txt(host), port, gai ? gai_strerror(gai) : "no result");
        if (list) freeaddrinfo(list);
        return -1;
    }
    for (const addrinfo *a = list; a; a = a->ai_next) {
        int fd = _netw_socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0) continue;
        int r;
        do {
            r = connect(fd, a->ai_addr, a->ai_addrlen);
        } while (r == -1 && errno == EINTR);
        if (r == 0) {
            freeaddrinfo(list);
            return fd;
        }
        close(fd);
    }
    freeaddrinfo(list);
    n_log(LOG_ERR, "n_proxy: TCP connect to %s:%d failed", txt(host), port);
    return -1;
}

// ---------------------------------------------------------------- listening and UDP

// Texts of one binding kind, so TCP listening and UDP binding share one walk.
struct BindTexts {
    // printf formats: socket_fail takes the errno text, bind_fail takes the port and then the
    // errno text, none takes the port.
    const char *socket_fail, *bind_fail, *none;
};

// Resolves and binds the first address that takes it. 1 bound, 0 failed and closed.
static int bind_first(NETWORK **netw, const char *addr, const char *port, int ip_version, int type, int protocol,
                      const BindTexts &t) {
    // The port is required, while addr may be null.
    N_ASSERT(port, return 0);
    // A null addr sets AI_PASSIVE so getaddrinfo returns wildcard addresses and the socket binds
    // on every interface; a given addr resolves with no flags.
    NETWORK *n = new_resolved(netw, addr, port, SIZE_MAX, SIZE_MAX, ip_version, type, protocol, addr ? 0 : AI_PASSIVE,
                              "Cannot use an allocated network. Please pass a NULL network to modify", false);
    if (!n) return 0;
    n->link.port = strdup(port);
    N_ASSERT((*netw)->link.port, {
        netw_close(netw);
        return 0;
    });
    for (const addrinfo *a = n->link.addr_list; a; a = a->ai_next) {
        int fd = _netw_socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0) {
            n_log(LOG_ERR, t.socket_fail, ErrText(errno).s);
            continue;
        }
        n->link.sock = fd;
        // Set before bind() so a port still holding old TCP connections in TIME_WAIT can be bound
        // again.
        netw_setsockopt(n, SO_REUSEADDR, 1);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
            NETW_RECORD_ERR(n, t.bind_fail, port, ErrText(errno).s);
            close(fd);
            n->link.sock = -1;
            continue;
        }
        // Only an allocation failure (0) is fatal; an inet_ntop failure (-1) still returns the
        // socket as bound.
        if (write_ip(n, a->ai_addr) == 0) {
            netw_close(netw);
            return 0;
        }
        return 1;
    }
    NETW_RECORD_ERR(n, t.none, port);
    netw_close(netw);
    return 0;
}

int netw_make_listening(NETWORK **netw, const char *addr, const char *port, int nbpending, int ip_version) {
    static constexpr BindTexts texts{"Error while trying to make a socket: %s", "Error from bind() on port %s neterrno: %s",
                                     "Couldn't get a socket for listening on port %s"};
    if (!bind_first(netw, addr, port, ip_version, SOCK_STREAM, IPPROTO_TCP, texts)) return 0;
    NETWORK *n = *netw;
    // The backlog is recorded before listen(), and the same value is passed to it.
    n->backlog = nbpending;
    if (listen(n->link.sock, nbpending) != 0) {
        NETW_RECORD_ERR(n, "listen() failed on port %s: %s", port, ErrText(errno).s);
        netw_close(netw);
        return 0;
    }
    mark_running(n, NETW_SERVER);
    return 1;
}

int netw_bind_udp(NETWORK **netw, const char *addr, const char *port, int ip_version) {
    static constexpr BindTexts texts{"Error while trying to make a UDP socket: %s", "Error from bind() on UDP port %s neterrno: %s",
                                     "Couldn't get a socket for UDP binding on port %s"};
    if (!bind_first(netw, addr, port, ip_version, SOCK_DGRAM, IPPROTO_UDP, texts)) return 0;
    NETWORK *n = *netw;
    // Datagram slots replace the whole-buffer defaults, so each send or receive moves one datagram
    // in one call.
    n->send_data_fn = send_udp_data;
    n->recv_data_fn = recv_udp_data;
    mark_running(n, NETW_SERVER);
    n_log(LOG_DEBUG, "UDP socket bound to %s:%s", txt(n->link.ip), port);
    return 1;
}

// connect() on a UDP socket exchanges no packets; it only fixes the default peer so send() and
// recv() need no address, so failure here is local, such as no route.
int netw_connect_udp(NETWORK **netw, const char *host, const char *port, int ip_version) {
    NETWORK *n = new_resolved(netw, host, port, SIZE_MAX, SIZE_MAX, ip_version, SOCK_DGRAM, IPPROTO_UDP, AI_PASSIVE, kFilledConnect, false);
    if (!n) return 0;
    // Unlike TCP, link.sock is set only after connect succeeds, so a rejected descriptor never
    // sits in the record; write_ip allocates link.ip here since nothing did so earlier.
    for (const addrinfo *a = n->link.addr_list; a; a = a->ai_next) {
        int fd = _netw_socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0) {
            n_log(LOG_ERR, "Error while trying to make a UDP socket: %s", ErrText(errno).s);
            continue;
        }
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            n_log(LOG_INFO, "UDP connecting to %s:%s : %s", txt(host), txt(port), ErrText(errno).s);
            close(fd);
            continue;
        }
        n->link.sock = fd;
        // The || short-circuits: strdup runs only if write_ip did not fail on allocation, and a
        // null port is treated as a failure.
        if (write_ip(n, a->ai_addr) == 0 || !(n->link.port = port ? strdup(port) : nullptr)) {
            netw_close(netw);
            return 0;
        }
        n->send_data_fn = send_udp_data;
        n->recv_data_fn = recv_udp_data;
        mark_running(n, NETW_CLIENT);
        n_log(LOG_DEBUG, "UDP-Connected to %s:%s", txt(n->link.ip), txt(n->link.port));
        return 1;
    }
    NETW_RECORD_ERR(n, "Couldn't connect UDP to %s:%s : no address succeeded", txt(host), txt(port));
    netw_close(netw);
    return 0;
}

int netw_adopt_client_fd(NETWORK **netw, int fd, const char *ip, const char *port) {
    N_ASSERT(netw, return 0);
    if (*netw) {
        n_log(LOG_ERR, "netw_adopt_client_fd: target NETWORK must be empty");
        return 0;
    }
    if (fd == -1) {
        n_log(LOG_ERR, "netw_adopt_client_fd: invalid socket");
        return 0;
    }
    *netw = netw_new(SIZE_MAX, SIZE_MAX);
    if (!*netw) return 0;
    NETWORK *n = *netw;
    n->link.sock = fd;
    // Null ip or port become empty strings, so after success both fields are non-null and
    // printable; the descriptor is adopted as given, with no change to its blocking mode.
    n->link.ip = strdup(ip ? ip : "");
    n->link.port = strdup(port ? port : "");
    if (!n->link.ip || !n->link.port) {
        netw_close(netw);
        return 0;
    }
    mark_running(n, NETW_CLIENT);
    n_log(LOG_DEBUG, "netw_adopt_client_fd: adopted socket %d for %s:%s", fd, n->link.ip, n->link.port);
    return 1;
}

// ---------------------------------------------------------------- accept

// The accepted TLS handshake under the listener's time limit: 1 done; 0 with
// *err set to EPROTO (failed) or ETIMEDOUT.
int netw_timed_accept_handshake(NETWORK *netw, int limit_ms, int *err) {
    // The session is put on the server side before any step, since the record came from accept.
    SSL_set_accept_state(netw->ssl);
    // Non-blocking so each handshake step returns instead of waiting past the limit inside
    // OpenSSL.
    if (!netw_set_blocking(netw, 0)) {
        *err = EPROTO;
        return 0;
    }
    N_TIME timer;
    start_HiTimer(&timer);
    int64_t budget_us = (int64_t)limit_ms * 1000;
    for (;;) {
        int r = _netw_ssl_handshake_step(netw);
        if (r == 1) {
            // Success restores blocking mode; if that fails the handshake is reported as EPROTO.
            if (netw_set_blocking(netw, 1)) return 1;
            *err = EPROTO;
            return 0;
        }
        if (r == 0) {
            *err = EPROTO;
            return 0;
        }
        // The budget is never reset, so limit_ms bounds the whole handshake, not each step.
        budget_us -= get_usec(&timer);
        if (budget_us <= 0) {
            _netw_capture_error(netw, "TLS handshake timeout (%d ms) from %s:%s", limit_ms, txt(netw->link.ip), txt(netw->link.port));
            n_log(LOG_ERR, "socket %d: TLS handshake timeout (%d ms) from %s:%s", netw->link.sock, limit_ms, txt(netw->link.ip),
                  txt(netw->link.port));
            *err = ETIMEDOUT;
            return 0;
        }
        short revents = 0;
        // A step result of -10 waits for POLLIN, any other pending result for POLLOUT, for at most
        // the remaining budget rounded up to ms; a poll that times out loops to one more step and
        // then to the budget check.
        if (netw_poll_one(netw->link.sock, r == -10 ? POLLIN : POLLOUT, (int)((budget_us + 999) / 1000), &revents) < 0) {
            *err = EPROTO;
            return 0;
        }
    }
}

// wait_ms picks the mode: -1 tries once without blocking, any other value under 1 blocks, and 1 or
// more polls up to that many ms first; every failure closes the new record through fail.
NETWORK *netw_accept_from_ex(NETWORK *from, size_t send_list_limit, size_t recv_list_limit, int wait_ms, int *netw_err) {
    N_ASSERT(from, return nullptr);
    NETWORK *netw = netw_new(send_list_limit, recv_list_limit);
    if (!netw) return nullptr;
    auto fail = [&]() -> NETWORK * {
        netw_close(&netw);
        return nullptr;
    };
    auto set_err = [&](int e) {
        if (netw_err) *netw_err = e;
    };
    // The peer address is written straight into the new record's raddr, with len sized to that
    // field.
    socklen_t len = sizeof netw->link.raddr;
    sockaddr *peer = reinterpret_cast<sockaddr *>(&netw->link.raddr);
    int fd = -1;
    int lsock = from->link.sock;
    if (wait_ms == -1) {
        // The listener is switched to non-blocking and left so; a later blocking-mode call
        // switches it back below.
        if (from->link.is_blocking) netw_set_blocking(from, 0);
        fd = _netw_accept(lsock, peer, &len);
        set_err(errno);
        if (fd < 0) {
            // EINTR, EAGAIN and EWOULDBLOCK just mean no client was ready and are not logged; the
            // caller gets null and may retry.
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
                n_log(LOG_ERR, "accept returned an invalid socket (%d), neterrno: %s", fd, ErrText(errno).s);
            return fail();
        }
    } else if (wait_ms < 1) {
        if (!from->link.is_blocking) {
            netw_set_blocking(from, 1);
            n_log(LOG_DEBUG, "(default) blocking accept call on socket %d", lsock);
        }
        fd = _netw_accept(lsock, peer, &len);
        if (fd < 0) {
            set_err(errno);
            n_log(LOG_DEBUG, "error accepting on socket %d, %s", lsock, ErrText(errno).s);
            return fail();
        }
    } else {
        short revents = 0;
        int r = netw_poll_one(lsock, POLLIN, wait_ms, &revents);
        if (r < 0) {
            set_err(errno);
            n_log(LOG_DEBUG, "error on poll with timeout %ds (%d.%ds), neterrno: %s", wait_ms, wait_ms / 1000, (wait_ms % 1000) * 1000,
                  ErrText(errno).s);
            return fail();
        }
        if (r == 0) {
            n_log(LOG_DEBUG, "No connection waiting on %d", lsock);
            return fail();
        }
        // Readiness without POLLIN (an error bit) is recorded on the listener, since the new
        // record is discarded.
        if (!(revents & POLLIN)) {
            NETW_RECORD_ERR(from, "poll returned no POLLIN on %d", lsock);
            return fail();
        }
        fd = _netw_accept(lsock, peer, &len);
        if (fd < 0) {
            set_err(errno);
            n_log(LOG_DEBUG, "error accepting on %d, %s", lsock, ErrText(errno).s);
            return fail();
        }
    }

    netw->link.sock = fd;
    netw->link.is_blocking = 1;
    // Set explicitly because the listener may have been non-blocking when the socket was accepted.
    netw_set_blocking(netw, 1);
    unsigned port = 0;
    // Only IPv4 and IPv6 give a port; it is converted from network order and stored as text, e.g.
    // 51234 as "51234"; other families store "0".
    if (peer->sa_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in *>(peer)->sin_port);
    if (peer->sa_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6 *>(peer)->sin6_port);
    char port_text[16];
    snprintf(port_text, sizeof port_text, "%u", port);
    netw->link.port = strdup(port_text);
    N_ASSERT(netw->link.port, return fail());
    // Unlike bind_first, any write_ip result but 1 fails the accept.
    if (write_ip(netw, peer) != 1) return fail();

    netw_setsockopt(netw, SO_REUSEADDR, 1);
    // Keepalive lets the kernel eventually detect a peer that vanished without closing.
    netw_setsockopt(netw, SO_KEEPALIVE, 1);
    mark_running(netw, NETW_SERVER);
    n_log(LOG_DEBUG, "Connection accepted from %s:%s socket %d", netw->link.ip, netw->link.port, fd);
    // A listener whose crypto_algo is not OpenSSL hands back the plain connection.
    if (from->crypto_algo != NETW_ENCRYPT_OPENSSL) return netw;

    // The session comes from the listener's context; the new record never
    // owns that context, so closing it leaves the listener intact.
    netw->ssl = from->ctx ? SSL_new(from->ctx) : nullptr;
    if (!netw->ssl || SSL_set_fd(netw->ssl, fd) != 1) {
        NETW_RECORD_ERR(netw, "SSL error on %d", fd);
        set_err(EPROTO);
        netw_ssl_print_errors(fd);
        return fail();
    }
    netw_switch_to_tls(netw);
    // A listener time-out under 1 means a blocking SSL_accept with no limit; otherwise
    // netw_timed_accept_handshake bounds it.
    if (from->tls_handshake_timeout < 1) {
        ERR_clear_error();
        if (SSL_accept(netw->ssl) != 1) {
            set_err(errno);
            NETW_RECORD_ERR(netw, "SSL error on %d", fd);
            netw_ssl_print_errors(fd);
            return fail();
        }
    } else {
        int err = 0;
        if (!netw_timed_accept_handshake(netw, from->tls_handshake_timeout, &err)) {
            set_err(err);
            return fail();
        }
    }
    n_log(LOG_DEBUG, " socket %d: SSL connection established", fd);
    return netw;
}

NETWORK *netw_accept_from(NETWORK *from) { return netw_accept_from_ex(from, SIZE_MAX, SIZE_MAX, 0, nullptr); }

// Any wait_ms is passed through; -1 makes one non-blocking attempt, 1 or more polls first.
NETWORK *netw_accept_nonblock_from(NETWORK *from, int wait_ms) { return netw_accept_from_ex(from, SIZE_MAX, SIZE_MAX, wait_ms, nullptr); }

NETWORK *netw_accept_ssl_with_sni_cb(NETWORK *from, NETW_SNI_PICK pick, void *user) {
    // Uses the blocking default (wait 0), so this waits for a client before the SNI handshake
    // begins.
    NETWORK *netw = netw_accept_from(from);
    if (!netw) return nullptr;
    netw->tls_handshake_timeout = from->tls_handshake_timeout;  // a silent client must not hold the accepting thread
    if (!netw_ssl_server_handshake_ex(netw, pick, user, nullptr, 0)) {
        netw_close(&netw);
        return nullptr;
    }
    return netw;
}

// ---------------------------------------------------------------- whole-buffer I/O

static int zero_length(NETWORK *netw, bool sending) {
    // Returns -1 after recording; recv_data alone answers a zero length with 0 and records
    // nothing.
    NETW_RECORD_ERR(netw, sending ? "Send of 0 is unsupported." : "Recv of 0 is unsupported.");
    return -1;
}

// Drops the first `n` bytes of the iovecs at *iov (count *count), which hold more.
void netw_iov_consume(iovec **iov, int *count, size_t n) {
    // Example: iovecs of 4 and 6 bytes and n = 7 drop the first (n becomes 3) and advance the
    // second by 3, leaving 3 bytes; an n equal to an iovec's length drops that iovec whole.
    while (*count > 0 && n >= (*iov)->iov_len) {
        n -= (*iov)->iov_len;
        (*iov)++;
        (*count)--;
    }
    // When every iovec has been consumed, nothing is left to adjust.
    if (*count > 0) {
        (*iov)->iov_base = static_cast<char *>((*iov)->iov_base) + n;
        (*iov)->iov_len -= n;
    }
}

// Moves at least `least` bytes, advancing the caller's iovec array in place; returns the total
// moved (which may exceed least), -2 when the peer closed or reset, -1 on other errors.
ssize_t netw_plain_iov(NETWORK *netw, iovec *iov, int count, size_t least, bool sending) {
    int sock = netw->link.sock;
    size_t total = 0;
    for (int i = 0; i < count; i++) total += iov[i].iov_len;
    // A receive that wants all of it waits for all of it in the kernel: one
    // call per payload, not one per segment train that woke the reader.
    const int flags = MSG_NOSIGNAL | (!sending && least >= total ? MSG_WAITALL : 0);
    size_t done = 0;
    int tries = 0;
    while (done < least) {
        msghdr mh{};
        mh.msg_iov = iov;
        mh.msg_iovlen = (size_t)count;
        ssize_t r = sending ? sendmsg(sock, &mh, flags) : recvmsg(sock, &mh, flags);
        if (r > 0) {
            done += (size_t)r;
            // Progress resets the counter, so NETW_RETRY_STORM counts only consecutive tries with
            // no bytes moved.
            tries = 0;
            netw_iov_consume(&iov, &count, (size_t)r);
            continue;
        }
        // A receive of 0 is an orderly shutdown by the peer; both directions report it as -2.
        if (r == 0) {
            n_log(LOG_DEBUG, sending ? "socket %d : send returned 0" : "socket %d : peer closed connection", sock);
            return -2;
        }
        int e = errno;
        if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK) {
            // Each retry calls again at once without waiting, up to NETW_RETRY_STORM consecutive
            // tries.
            if (++tries < NETW_RETRY_STORM) continue;
            NETW_RECORD_ERR(netw, sending ? "Socket %d : retry storm on send (%d retries)" : "Socket %d : retry storm on recv (%d retries)",
                            sock, NETW_RETRY_STORM);
            return -1;
        }
        // EPIPE counts as a disconnect only when sending; MSG_NOSIGNAL makes a send to a closed
        // peer return EPIPE instead of raising SIGPIPE.
        if (e == ECONNRESET || e == ENOTCONN || (sending && e == EPIPE)) {
            n_log(LOG_DEBUG, "socket %d disconnected !", sock);
            return -2;
        }
        NETW_RECORD_ERR(netw, sending ? "Socket %d send error: %zd, %s" : "Socket %d recv error: %zd, %s", sock, r, ErrText(e).s);
        return -1;
    }
    return (ssize_t)done;
}

static ssize_t plain_all(NETWORK *netw, char *buf, uint32_t n, bool sending) {
    // With least equal to n the whole buffer must move; for a receive this also selects
    // MSG_WAITALL, since least >= total.
    iovec one{buf, n};
    return netw_plain_iov(netw, &one, 1, n, sending);
}

ssize_t send_data(NETWORK *netw, char *buf, uint32_t n) {
    N_ASSERT(netw, return -1);
    N_ASSERT(buf, return -1);
    if (n == 0) return zero_length(netw, true);
    return plain_all(netw, buf, n, true);
}

ssize_t recv_data(NETWORK *netw, char *buf, uint32_t n) {
    N_ASSERT(netw, return -1);
    N_ASSERT(buf, return -1);
    // Zero-length receive returns 0 without recording an error, unlike send_data and the TLS and
    // UDP functions.
    if (n == 0) return 0;
    return plain_all(netw, buf, n, false);
}

// How long one TLS transfer may stall while OpenSSL wants the socket: the
// connection's time-out for that direction when set; a send without one gets
// NETW_SSL_SEND_WAIT_MS, so a peer that stops reading cannot hang the caller;
// a receive without one waits as long as a blocking read would (-1).
static int ssl_stall_limit(NETWORK *netw, bool sending) {
    // A positive time-out is taken as milliseconds (ssl_all multiplies it by 1000 for its
    // microsecond budget).
    int t = sending ? netw->so_sndtimeo : netw->so_rcvtimeo;
    if (t > 0) return t;
    return sending ? NETW_SSL_SEND_WAIT_MS : -1;
}

// The whole-buffer pair may serve a sending and a receiving thread on one
// session, each OpenSSL call under ssl_bolt. On a blocking socket the kernel
// would make a call wait inside that lock (a receiver waiting for the echo of
// what the sender cannot send, for ever): while any transfer is under way the
// socket is non-blocking, so every call returns and the waits are poll()s
// outside the lock. The last transfer to end makes a blocking socket blocking
// again, so the caller sees the mode it set.
struct NonBlockingSpan {
    NETWORK *netw;
    // True only when this span counted itself in ssl_io_users; the destructor undoes nothing
    // otherwise.
    bool entered = false;
    explicit NonBlockingSpan(NETWORK *n) : netw(n) {
        HOLD(netw, ssl_bolt);
        int sock = netw->link.sock;
        // Only the first concurrent user reads and changes the mode; later users just increment
        // the count.
        if (netw->ssl_io_users == 0) {
            int flags = fcntl(sock, F_GETFL, 0);
            // On an fcntl failure entered stays false and the count is unchanged, so ssl_all
            // reports the error.
            if (flags == -1) return;
            // ssl_io_restore is 1 only when this span cleared blocking mode; a socket that was
            // already non-blocking is left as it is at the end.
            netw->ssl_io_restore = (flags & O_NONBLOCK) ? 0 : 1;
            if (netw->ssl_io_restore && fcntl(sock, F_SETFL, flags | O_NONBLOCK) == -1) return;
        }
        netw->ssl_io_users++;
        entered = true;
    }
    ~NonBlockingSpan() {
        if (!entered) return;
        // errno is saved because fcntl may change it while the callers of ssl_all read the
        // transfer's errno after return.
        int kept = errno;
        HOLD(netw, ssl_bolt);
        // Only the last user to leave restores blocking mode, and only if the first user switched
        // it.
        if (--netw->ssl_io_users == 0 && netw->ssl_io_restore) {
            int flags = fcntl(netw->link.sock, F_GETFL, 0);
            if (flags != -1) fcntl(netw->link.sock, F_SETFL, flags & ~O_NONBLOCK);
            netw->ssl_io_restore = 0;
        }
        errno = kept;
    }
    NonBlockingSpan(const NonBlockingSpan &) = delete;
    NonBlockingSpan &operator=(const NonBlockingSpan &) = delete;
};

// Longest single poll() of a TLS transfer. The other thread's call on the same
// session may take in what this one waits for (a handshake message during a
// renegotiation), which no poll() would report: each slice ends in a fresh try.
constexpr int NETW_SSL_WAIT_SLICE_MS = 1000;

// One direction of TLS whole-buffer I/O.
static ssize_t ssl_all(NETWORK *netw, char *buf, uint32_t n, bool sending) {
    N_ASSERT(netw, return -1);
    N_ASSERT(buf, return -1);
    SSL *ssl = netw->ssl;
    N_ASSERT(ssl, return -1);
    // A zero length is recorded as an error in both directions, unlike recv_data.
    if (n == 0) return zero_length(netw, sending);
    int sock = netw->link.sock;
    // -1 means a receive may stall without limit; the limit >= 0 checks below skip the budget
    // then.
    int limit = ssl_stall_limit(netw, sending);
    // Constructed before any OpenSSL call and destroyed on every return, so each exit path
    // restores the mode.
    NonBlockingSpan span(netw);
    if (!span.entered) {
        NETW_RECORD_ERR(netw, "socket %d cannot be made non-blocking for TLS: %s", sock, ErrText(errno).s);
        return -1;
    }
    // The stall counts from the last progress (or the start).
    N_TIME stall;
    start_HiTimer(&stall);
    int64_t stall_left_us = (int64_t)limit * 1000;
    uint32_t done = 0;
    while (done < n) {
        ERR_clear_error();
        // errno is zeroed so kept can tell an EOF (0) from a real socket error under
        // SSL_ERROR_SYSCALL.
        errno = 0;
        size_t moved = 0;
        int r, kept, code;
        {
            // Only the calls are serialised, never the waits below.
            HOLD(netw, ssl_bolt);
            // Each call asks for the whole remainder; a partial move just advances done.
            r = sending ? SSL_write_ex(ssl, buf + done, n - done, &moved) : SSL_read_ex(ssl, buf + done, n - done, &moved);
            kept = errno;
            code = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
        }
        // Progress restarts the stall budget: with a 5000 ms limit, a transfer that moves bytes
        // every 4 s never times out.
        if (r == 1 && moved > 0) {
            done += (uint32_t)moved;
            stall_left_us = (int64_t)limit * 1000;
            start_HiTimer(&stall);
            continue;
        }
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
            stall_left_us -= get_usec(&stall);
            if (limit >= 0 && stall_left_us <= 0) {
                NETW_RECORD_ERR(netw, sending ? "socket %d SSL_write timed out after %d ms: the peer does not read"
                                              : "socket %d SSL_read timed out after %d ms: the peer sends nothing",
                                sock, limit);
                ERR_clear_error();
                return -1;
            }
            short revents = 0;
            int wait_ms = NETW_SSL_WAIT_SLICE_MS;
            // Waits in slices of 1000 ms, shortened to the rounded-up remainder: 300000 us left
            // gives 300 ms.
            if (limit >= 0 && stall_left_us < (int64_t)wait_ms * 1000) wait_ms = (int)((stall_left_us + 999) / 1000);
            // A poll that times out loops back to a fresh SSL call, which either progresses or
            // rechecks the stall budget.
            if (netw_poll_one(sock, code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, wait_ms, &revents) < 0) {
                NETW_RECORD_ERR(netw, "socket %d poll error while waiting for TLS: %s", sock, ErrText(errno).s);
                return -1;
            }
            continue;
        }
        // The peer's close_notify ends the session cleanly and is reported as -2.
        if (code == SSL_ERROR_ZERO_RETURN) {
            n_log(LOG_DEBUG, sending ? "socket %d disconnected during SSL_write !" : "socket %d : TLS session closed by peer (close_notify)",
                  sock);
            ERR_clear_error();
            return -2;
        }
        if (code == SSL_ERROR_SYSCALL) {
            // An errno of 0 under SSL_ERROR_SYSCALL is an EOF without close_notify, treated as a
            // disconnect like a reset.
            if (kept == 0 || kept == ECONNRESET || kept == ENOTCONN || (sending && kept == EPIPE)) {
                n_log(LOG_DEBUG, sending ? "socket %d disconnected during SSL_write !" : "socket %d : peer closed connection (TLS, no close_notify)",
                      sock);
                ERR_clear_error();
                return -2;
            }
            ERR_clear_error();
            NETW_RECORD_ERR(netw, sending ? "socket %d SSL_write syscall error: %s" : "socket %d SSL_read syscall error: %s", sock,
                            ErrText(kept).s);
            return -1;
        }
        // The first queued error is read before the queue is cleared, so its reason can still be
        // logged.
        unsigned long first = ERR_peek_error();
        const char *reason = first ? ERR_reason_error_string(first) : nullptr;
        ERR_clear_error();
        if (code == SSL_ERROR_SSL) {
            // A peer that closes without close_notify may surface as a protocol error with this
            // reason; on a receive it is treated as a disconnect (-2).
            if (!sending && ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                n_log(LOG_DEBUG, "socket %d : peer closed connection (TLS unexpected EOF)", sock);
                return -2;
            }
            if (sending)
                NETW_RECORD_ERR(netw, "socket %d SSL_write returned %zu, error: %s", sock, moved, txt(reason));
            else
                NETW_RECORD_ERR(netw, "socket %d SSL_read protocol error: %s", sock, txt(reason));
            return -1;
        }
        // Any other code, such as a want for an X509 lookup, is recorded and returns -1.
        NETW_RECORD_ERR(netw, sending ? "socket %d SSL_write returned %zu, errno: %s" : "socket %d SSL_read returned %zu, errno: %s", sock,
                        moved, ErrText(kept).s);
        return -1;
    }
    // The loop exits only when done reaches n, so success always returns the full length.
    return (ssize_t)n;
}

ssize_t send_ssl_data(NETWORK *netw, char *buf, uint32_t n) { return ssl_all(netw, buf, n, true); }
ssize_t recv_ssl_data(NETWORK *netw, char *buf, uint32_t n) { return ssl_all(netw, buf, n, false); }

ssize_t send_udp_data(NETWORK *netw, char *buf, uint32_t n) {
    N_ASSERT(netw, return -1);
    N_ASSERT(buf, return -1);
    if (n == 0) return zero_length(netw, true);
    // One call sends one datagram; a non-negative result is returned as is, without looping for
    // the rest.
    ssize_t r = send(netw->link.sock, buf, n, MSG_NOSIGNAL);
    if (r >= 0) return r;
    int e = errno;
    if (e == ECONNRESET || e == ENOTCONN) {
        n_log(LOG_DEBUG, "UDP socket %d disconnected !", netw->link.sock);
        return -2;
    }
    NETW_RECORD_ERR(netw, "UDP Socket %d send Error: %zd , %s", netw->link.sock, r, ErrText(e).s);
    return -1;
}

ssize_t recv_udp_data(NETWORK *netw, char *buf, uint32_t n) {
    N_ASSERT(netw, return -1);
    N_ASSERT(buf, return -1);
    if (n == 0) return zero_length(netw, false);
    // One call reads one datagram; bytes beyond n in a larger datagram are discarded by the
    // kernel.
    ssize_t r = recv(netw->link.sock, buf, n, MSG_NOSIGNAL);
    // A zero-length datagram returns 0, not -2: UDP has no peer-closed signal.
    if (r == 0) {
        n_log(LOG_DEBUG, "UDP socket %d: zero-length recv", netw->link.sock);
        return 0;
    }
    if (r > 0) return r;
    NETW_RECORD_ERR(netw, "UDP socket %d recv returned %zd, error: %s", netw->link.sock, r, ErrText(errno).s);
    return -1;
}
