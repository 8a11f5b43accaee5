// Link fetching: HTTP/1.1 GET over a plain socket or TLS, behind the guard.
// The socket stays non-blocking for its whole life and every read and write
// first polls with the milliseconds left to the deadline: a peer that stalls
// costs at most the deadline, even with less than a second left. The body is
// taken only when it provably arrived whole (Content-Length reached, the last
// chunk seen, or a clean close), so a cut-short page is a failure, never a
// shorter success.
#include "linkfetch.h"

#include "engine_clock.h"
#include "n_network.h"
#include "n_ssrf.h"
#include "n_url_safe.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr size_t BODY_START     = 16384;  // first body buffer, doubled as the body grows
constexpr size_t CHUNK_LINE_MAX = 1024;   // a chunk-size or trailer line longer than this is malformed
constexpr size_t QV_LINKFETCH_BODY_CEIL = SIZE_MAX / 4;  // keeps the buffer's doubling clear of overflow

using ctx_ptr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using ssl_ptr = std::unique_ptr<SSL, decltype(&SSL_free)>;

int ms_left(uint64_t deadline) {
    const uint64_t now = quorvane_engine_now_ms();
    if (now >= deadline) return 0;
    const uint64_t left = deadline - now;
    return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

// 1 ready, 0 the deadline passed, -1 error.
int wait_fd(int fd, short events, uint64_t deadline) {
    for (;;) {
        const int left = ms_left(deadline);
        if (left == 0) return 0;
        pollfd p{fd, events, 0};
        const int r = poll(&p, 1, left);
        if (r > 0) return 1;
        if (r == 0) continue;  // woke early on a coarse clock: the loop re-checks the deadline
        if (errno != EINTR) return -1;
    }
}

struct link {
    int fd = -1;
    SSL *ssl = nullptr;
};

// Waits for what a TLS call asked for; false on deadline, error or a fatal TLS error.
bool tls_wait(const link &l, int rc, uint64_t deadline) {
    const int e = SSL_get_error(l.ssl, rc);
    if (e == SSL_ERROR_WANT_READ) return wait_fd(l.fd, POLLIN, deadline) == 1;
    if (e == SSL_ERROR_WANT_WRITE) return wait_fd(l.fd, POLLOUT, deadline) == 1;
    return false;
}

// Bytes read (> 0), 0 at a clean end of the stream, -1 on error or deadline.
// A TLS stream that ends without the peer's close_notify is an error: the
// end of a body that runs to the close would otherwise be forgeable.
ssize_t link_read(const link &l, uint8_t *buf, size_t n, uint64_t deadline) {
    if (n > QV_LINKFETCH_IO_MAX) n = QV_LINKFETCH_IO_MAX;
    for (;;) {
        if (l.ssl) {
            const int r = SSL_read(l.ssl, buf, static_cast<int>(n));
            if (r > 0) return r;
            if (SSL_get_error(l.ssl, r) == SSL_ERROR_ZERO_RETURN) return 0;
            if (!tls_wait(l, r, deadline)) return -1;
            continue;
        }
        if (wait_fd(l.fd, POLLIN, deadline) != 1) return -1;
        const ssize_t r = recv(l.fd, buf, n, 0);
        if (r >= 0) return r;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
}

bool link_write_all(const link &l, const char *p, size_t n, uint64_t deadline) {
    while (n) {
        const size_t k = n > QV_LINKFETCH_IO_MAX ? QV_LINKFETCH_IO_MAX : n;
        ssize_t w;
        if (l.ssl) {
            const int r = SSL_write(l.ssl, p, static_cast<int>(k));
            if (r <= 0) {
                if (!tls_wait(l, r, deadline)) return false;
                continue;
            }
            w = r;
        } else {
            if (wait_fd(l.fd, POLLOUT, deadline) != 1) return false;
            w = send(l.fd, p, k, MSG_NOSIGNAL);
            if (w < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                return false;
            }
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool addr_allowed(const addrinfo *a) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in))
        return n_ssrf_ipv4_allowed(reinterpret_cast<const uint8_t *>(&reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr));
    if (a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6))
        return n_ssrf_ipv6_allowed(reinterpret_cast<const uint8_t *>(&reinterpret_cast<const sockaddr_in6 *>(a->ai_addr)->sin6_addr));
    return false;
}

// The first allowed address that connects within the deadline, or a code.
int connect_guarded(const N_URL_SAFE &u, uint64_t deadline, int *out_fd) {
    addrinfo hints{}, *list = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    char port[8];
    snprintf(port, sizeof port, "%u", static_cast<unsigned>(u.port));
    if (getaddrinfo(u.host, port, &hints, &list) != 0 || !list) return QV_LINKFETCH_NETWORK;
    bool any_allowed = false;
    int fd = -1;
    for (const addrinfo *a = list; a && fd < 0; a = a->ai_next) {
        if (!addr_allowed(a)) continue;
        any_allowed = true;
        if (ms_left(deadline) == 0) break;
        fd = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        int err = connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
        if (err == EINPROGRESS) {
            socklen_t len = sizeof err;
            err = wait_fd(fd, POLLOUT, deadline) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 ? err : ETIMEDOUT;
        }
        if (err != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(list);
    if (fd < 0) return any_allowed ? QV_LINKFETCH_NETWORK : QV_LINKFETCH_GUARDED;
    *out_fd = fd;
    return QV_LINKFETCH_OK;
}

bool is_ip_literal(const char *host) {
    uint8_t b[16];
    return inet_pton(AF_INET, host, b) == 1 || inet_pton(AF_INET6, host, b) == 1;
}

// Full verification against the default trust store; the host is the SNI
// name and the name the certificate must carry (an address literal is
// matched against the certificate's addresses and sent without SNI).
bool tls_start(link &l, SSL_CTX *ctx, const char *host, uint64_t deadline) {
    l.ssl = SSL_new(ctx);
    if (!l.ssl || SSL_set_fd(l.ssl, l.fd) != 1) return false;
    X509_VERIFY_PARAM *vp = SSL_get0_param(l.ssl);
    if (is_ip_literal(host)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(vp, host) != 1) return false;
    } else {
        X509_VERIFY_PARAM_set_hostflags(vp, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (X509_VERIFY_PARAM_set1_host(vp, host, 0) != 1 || SSL_set_tlsext_host_name(l.ssl, host) != 1) return false;
    }
    for (;;) {
        const int r = SSL_connect(l.ssl);
        if (r == 1) break;
        if (!tls_wait(l, r, deadline)) return false;
    }
    return SSL_get_verify_result(l.ssl) == X509_V_OK && SSL_get0_peer_certificate(l.ssl) != nullptr;
}

// The request, with a "Host:" value that brackets an IPv6 literal and names
// the port unless it is the scheme's own. Its length, or 0 when it does not fit.
size_t build_request(const N_URL_SAFE &u, char *out, size_t size) {
    const bool v6 = std::strchr(u.host, ':') != nullptr;
    char port[8] = "";
    if (u.port != (u.is_https ? 443 : 80)) snprintf(port, sizeof port, ":%u", static_cast<unsigned>(u.port));
    const int n = snprintf(out, size,
                           "GET %s HTTP/1.1\r\nHost: %s%s%s%s\r\nUser-Agent: Quorvane/1.0 (+link-preview)\r\n"
                           "Accept: text/html,image/*\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n",
                           u.path, v6 ? "[" : "", u.host, v6 ? "]" : "", port);
    return n > 0 && static_cast<size_t>(n) < size ? static_cast<size_t>(n) : 0;
}

// Growable body that never holds more than limit bytes.
struct body_buf {
    uint8_t *p = nullptr;
    size_t len = 0, cap = 0, limit = 0;
    ~body_buf() { std::free(p); }
    // false: out of memory (*too_long stays false) or past the limit (true)
    bool put(const uint8_t *s, size_t n, bool *too_long) {
        if (n > limit - len) {
            *too_long = true;
            return false;
        }
        if (len + n > cap || !p) {
            size_t c = cap ? cap : (limit + 1 < BODY_START ? limit + 1 : BODY_START);
            while (c < len + n) c = c > limit / 2 ? limit + 1 : c * 2;
            if (c == 0) c = 1;
            uint8_t *q = static_cast<uint8_t *>(std::realloc(p, c));
            if (!q) return false;
            p = q;
            cap = c;
        }
        if (n) std::memcpy(p + len, s, n);
        len += n;
        return true;
    }
};

// Chunked transfer coding, fed in pieces: sizes in hex (extensions after
// ';' ignored), the data, its CRLF, and after the zero chunk the trailer
// lines up to an empty one.
struct dechunk {
    enum { SIZE, DATA, DATA_END, TRAILER, DONE, BAD } st = SIZE;
    uint64_t left = 0;
    std::string line;

    // Consumes what it can; data goes to out. -1 malformed, -2 too long, -3 no memory.
    int feed(const uint8_t *s, size_t n, body_buf &out) {
        size_t i = 0;
        while (i < n && st != DONE) {
            if (st == DATA) {
                const size_t k = left < n - i ? static_cast<size_t>(left) : n - i;
                bool too_long = false;
                if (!out.put(s + i, k, &too_long)) return too_long ? -2 : -3;
                i += k;
                left -= k;
                if (!left) st = DATA_END;
                continue;
            }
            const char c = static_cast<char>(s[i++]);
            if (c != '\n') {
                if (line.size() >= CHUNK_LINE_MAX) return -1;
                line += c;
                continue;
            }
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (st == DATA_END) {
                if (!line.empty()) return -1;
                st = SIZE;
            } else if (st == SIZE) {
                if (!parse_size()) return -1;
                st = left ? DATA : TRAILER;
            } else if (st == TRAILER && line.empty()) {
                st = DONE;
            }
            line.clear();
        }
        return 0;
    }

    bool parse_size() {
        size_t i = 0;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
        const size_t start = i;
        left = 0;
        for (; i < line.size(); i++) {
            const char c = line[i];
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) break;
            if (left >> 60) return false;  // a size this large is never honest
            left = left << 4 | static_cast<uint64_t>(d);
        }
        if (i == start) return false;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
        return i == line.size() || line[i] == ';';
    }
};

struct answer {
    N_URL_SAFE_HEAD head;
    body_buf body;
};

// Reads the head, and for a 2xx the whole body. A code; on OK for a 2xx the body is complete.
int read_answer(const link &l, size_t max_body, uint64_t deadline, answer &a) {
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[QV_LINKFETCH_IO_MAX]);
    std::string head;
    if (!buf) return QV_LINKFETCH_ARGS;
    size_t body_at = 0;
    for (;;) {
        const ssize_t r = link_read(l, buf.get(), N_URL_SAFE_HEAD_MAX - head.size(), deadline);
        if (r < 0) return QV_LINKFETCH_NETWORK;
        if (r == 0) return QV_LINKFETCH_ANSWER;  // closed before the head ended
        const size_t from = head.size() >= 3 ? head.size() - 3 : 0;
        head.append(reinterpret_cast<const char *>(buf.get()), static_cast<size_t>(r));
        const size_t end = head.find("\r\n\r\n", from);
        if (end != std::string::npos) {
            body_at = end + 4;
            break;
        }
        if (head.size() >= N_URL_SAFE_HEAD_MAX) return QV_LINKFETCH_ANSWER;
    }
    if (!n_url_safe_head_parse(head.data(), body_at, &a.head)) return QV_LINKFETCH_ANSWER;
    if (a.head.status / 100 != 2) return QV_LINKFETCH_OK;  // the caller judges 3xx and the rest; no body needed

    a.body.limit = max_body;
    bool too_long = false;
    const int64_t cl = a.head.content_length;
    dechunk dc;
    // One step: the bytes of this piece that belong to the body. The result
    // tells whether the body is complete after it.
    auto take = [&](const uint8_t *p, size_t n, bool *complete) -> int {
        *complete = false;
        if (a.head.chunked) {
            const int r = dc.feed(p, n, a.body);
            if (r == -1) return QV_LINKFETCH_ANSWER;
            if (r == -2) return QV_LINKFETCH_TOO_LONG;
            if (r == -3) return QV_LINKFETCH_ARGS;
            *complete = dc.st == dechunk::DONE;
            return QV_LINKFETCH_OK;
        }
        size_t k = n;
        if (cl >= 0 && static_cast<uint64_t>(cl) - a.body.len < k) k = static_cast<size_t>(static_cast<uint64_t>(cl) - a.body.len);
        if (!a.body.put(p, k, &too_long)) return too_long ? QV_LINKFETCH_TOO_LONG : QV_LINKFETCH_ARGS;
        *complete = cl >= 0 && a.body.len == static_cast<uint64_t>(cl);
        return QV_LINKFETCH_OK;
    };
    if (!a.head.chunked && cl >= 0 && static_cast<uint64_t>(cl) > max_body) return QV_LINKFETCH_TOO_LONG;
    bool complete = false;
    int rc = take(reinterpret_cast<const uint8_t *>(head.data()) + body_at, head.size() - body_at, &complete);
    while (rc == QV_LINKFETCH_OK && !complete) {
        const ssize_t r = link_read(l, buf.get(), QV_LINKFETCH_IO_MAX, deadline);
        if (r < 0) return QV_LINKFETCH_NETWORK;
        if (r == 0) {
            // Only a body without length or chunks ends at the close; any other is cut short.
            if (a.head.chunked || cl >= 0) return QV_LINKFETCH_NETWORK;
            break;
        }
        rc = take(buf.get(), static_cast<size_t>(r), &complete);
    }
    if (rc != QV_LINKFETCH_OK) return rc;
    if (!a.body.p) {  // an empty body still hands the caller a buffer to free
        a.body.p = static_cast<uint8_t *>(std::malloc(1));
        if (!a.body.p) return QV_LINKFETCH_ARGS;
        a.body.cap = 1;
    }
    return QV_LINKFETCH_OK;
}

// One request and its answer; *next is set to the resolved location on a redirect.
int fetch_once(SSL_CTX *ctx, const N_URL_SAFE &u, const char *url, size_t max_body, uint64_t deadline, answer &a, std::string *next) {
    link l;
    int rc = connect_guarded(u, deadline, &l.fd);
    if (rc != QV_LINKFETCH_OK) return rc;
    char req[QV_LINKFETCH_REQUEST_MAX + 1];
    const size_t req_len = build_request(u, req, sizeof req);
    if (u.is_https && !tls_start(l, ctx, u.host, deadline))
        rc = QV_LINKFETCH_NETWORK;
    else if (!req_len || !link_write_all(l, req, req_len, deadline))
        rc = QV_LINKFETCH_NETWORK;
    else
        rc = read_answer(l, max_body, deadline, a);
    if (rc == QV_LINKFETCH_OK && a.head.status / 100 == 3) {
        if (!a.head.location[0]) {
            rc = QV_LINKFETCH_ANSWER;
        } else {
            char out[QV_LINKFETCH_URL_MAX];
            if (!n_url_safe_resolve(url, std::strlen(url), a.head.location, std::strlen(a.head.location), out, sizeof out))
                rc = QV_LINKFETCH_BAD_URL;
            else
                *next = out;
        }
    } else if (rc == QV_LINKFETCH_OK && a.head.status / 100 != 2) {
        rc = QV_LINKFETCH_ANSWER;
    }
    if (l.ssl) SSL_free(l.ssl);
    close(l.fd);
    return rc;
}

}  // namespace

int quorvane_linkfetch(const char *url, size_t max_body, int timeout_s, uint8_t **body, size_t *body_len, char *ctype,
                       size_t ctype_size) {
    if (body) *body = nullptr;
    if (body_len) *body_len = 0;
    if (ctype && ctype_size) ctype[0] = '\0';
    if (!url || !body || !body_len) return QV_LINKFETCH_ARGS;
    if (std::strlen(url) >= QV_LINKFETCH_URL_MAX) return QV_LINKFETCH_BAD_URL;
    if (netw_init_wsa() != 1) return QV_LINKFETCH_NETWORK;
    if (max_body > QV_LINKFETCH_BODY_CEIL) max_body = QV_LINKFETCH_BODY_CEIL;
    const uint64_t deadline = quorvane_engine_now_ms() + 1000u * static_cast<uint64_t>(timeout_s > 0 ? timeout_s : QV_LINKFETCH_DEFAULT_S);

    ctx_ptr ctx{SSL_CTX_new(TLS_client_method()), SSL_CTX_free};
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 || SSL_CTX_set_default_verify_paths(ctx.get()) != 1)
        return QV_LINKFETCH_ARGS;
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

    std::string cur = url;
    bool was_https = false;
    for (int n = 0; n < QV_LINKFETCH_ANSWERS; n++) {
        N_URL_SAFE u;
        if (!n_url_safe_parse(cur.data(), cur.size(), &u)) return QV_LINKFETCH_BAD_URL;
        // a redirect must not take the address out of TLS: it would travel in clear
        if (was_https && !u.is_https) return QV_LINKFETCH_ANSWER;
        was_https = u.is_https;
        if (ms_left(deadline) == 0) return QV_LINKFETCH_NETWORK;
        answer a;
        std::string next;
        const int rc = fetch_once(ctx.get(), u, cur.c_str(), max_body, deadline, a, &next);
        ERR_clear_error();
        if (rc != QV_LINKFETCH_OK) return rc;
        if (next.empty()) {
            *body = a.body.p;
            *body_len = a.body.len;
            a.body.p = nullptr;
            if (ctype && ctype_size) snprintf(ctype, ctype_size, "%s", a.head.content_type);
            return QV_LINKFETCH_OK;
        }
        cur = next;
    }
    return QV_LINKFETCH_ANSWER;
}
