// Proxy settings, HTTP CONNECT tunnels (plain and over TLS to the proxy) and
// SOCKS5 (RFC 1928 with the user name and password method of RFC 1929).
#include "n_proxy.h"

#include "n_base64.h"
#include "n_log.h"
#include "n_network.h"
#include "n_str.h"
#include "n_websocket_http.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

// Called after every wipe with the buffer that was just cleared, so a test can check that the
// bytes are gone; nullptr means no call.
void (*n_proxy_wiped_probe)(const char *what, const void *p, size_t n) = nullptr;

namespace {

// OPENSSL_cleanse zeroes the bytes in a way the compiler may not drop as a dead store. The probe
// runs afterwards, so it only ever sees cleared memory.
void wipe(const char *what, void *p, size_t n) {
    OPENSSL_cleanse(p, n);
    if (n_proxy_wiped_probe) n_proxy_wiped_probe(what, p, n);
}

// ---------------------------------------------------------------- the setting

char *copy_text(const char *p, size_t n) {
    // One extra byte holds the terminator, so the copy is a C string even when p[n] is not the end
    // of the source.
    char *s = static_cast<char *>(malloc(n + 1));
    if (!s) {
        n_log(LOG_ERR, "n_proxy_cfg_parse: out of memory");
        return nullptr;
    }
    memcpy(s, p, n);
    s[n] = '\0';
    return s;
}

void wipe_text(const char *what, char **s) {
    if (!*s) return;
    // The +1 clears the terminator as well, so no byte of the old text is left in freed memory.
    wipe(what, *s, strlen(*s) + 1);
    free(*s);
    *s = nullptr;
}

// A decimal port of 1-65535 at p[0..n), or 0 when there is none (no digit
// first, or a value out of range).
int read_port(const char *p, size_t n) {
    // The range is checked after each digit, so the value cannot grow large. For example, "65536"
    // returns 0 at its fifth digit, "8080/x" returns 8080 because the loop stops at '/', and "0"
    // returns 0, which counts as no port.
    long v = 0;
    size_t i = 0;
    for (; i < n && p[i] >= '0' && p[i] <= '9'; i++) {
        v = v * 10 + (p[i] - '0');
        if (v > 65535) return 0;
    }
    return i == 0 ? 0 : (int)v;
}

}  // namespace

// Only user and password are wiped. A half-built setting from n_proxy_cfg_parse is fine here
// because calloc left its missing fields null.
void n_proxy_cfg_free(N_PROXY_CFG **cfg) {
    if (!cfg || !*cfg) return;
    N_PROXY_CFG *c = *cfg;
    wipe_text("user", &c->user);
    wipe_text("password", &c->password);
    free(c->scheme);
    free(c->host);
    free(c);
    *cfg = nullptr;
}

N_PROXY_CFG *n_proxy_cfg_parse(const char *url) {
    N_ASSERT(url, return nullptr);
    const char *sep = strstr(url, "://");
    if (!sep) {
        // A text without a scheme may still carry a password: only what
        // follows the user-info goes into the log.
        const char *at = strrchr(url, '@');
        n_log(LOG_ERR, "n_proxy_cfg_parse: no scheme in '%s'", at ? at + 1 : url);
        return nullptr;
    }
    const size_t scheme_len = (size_t)(sep - url);
    // The bounds keep the scheme inside the stack buffer; "://h" has length 0 and is refused.
    if (scheme_len < 1 || scheme_len > N_PROXY_SCHEME_MAX) return nullptr;
    char scheme[N_PROXY_SCHEME_MAX + 1];
    memcpy(scheme, url, scheme_len);
    scheme[scheme_len] = '\0';
    // The comparison is case-sensitive, so "HTTP" is refused.
    if (strcmp(scheme, "http") != 0 && strcmp(scheme, "https") != 0 && strcmp(scheme, "socks5") != 0) {
        n_log(LOG_ERR, "n_proxy_cfg_parse: unsupported scheme '%s'", scheme);
        return nullptr;
    }
    const char *rest = sep + 3;
    if (!*rest) return nullptr;

    // calloc starts every pointer at null, which lets fail() free a setting that is only partly
    // filled.
    N_PROXY_CFG *c = static_cast<N_PROXY_CFG *>(calloc(1, sizeof(N_PROXY_CFG)));
    if (!c) {
        n_log(LOG_ERR, "n_proxy_cfg_parse: out of memory");
        return nullptr;
    }
    auto fail = [&c]() -> N_PROXY_CFG * {
        n_proxy_cfg_free(&c);
        return nullptr;
    };
    if (const char *at = strchr(rest, '@')) {
        // The colon is searched for only before the '@', so a host:port colon is never taken as
        // the password separator. The first colon splits, so "u:p:q@h" gives user u and password
        // "p:q".
        const char *colon = static_cast<const char *>(memchr(rest, ':', (size_t)(at - rest)));
        if (colon) {
            c->user = copy_text(rest, (size_t)(colon - rest));
            c->password = copy_text(colon + 1, (size_t)(at - colon - 1));
            if (!c->user || !c->password) return fail();
        } else if (!(c->user = copy_text(rest, (size_t)(at - rest)))) {
            return fail();
        }
        rest = at + 1;
        // A second "@" means a password holding one, not percent-encoded:
        // split at the first, its tail would become the host, which the
        // connects write into the log.
        if (strchr(rest, '@')) return fail();
    }
    const char *port_text = nullptr;
    // This branch handles a bracketed literal; "[]" is refused. Anything after ']' other than ':'
    // is ignored, so "[::1]x" gets the default port.
    if (*rest == '[') {
        const char *close = strchr(rest, ']');
        if (!close || close == rest + 1) return fail();
        c->host = copy_text(rest + 1, (size_t)(close - rest - 1));
        if (close[1] == ':') port_text = close + 2;
    } else {
        // The first colon ends the host. "h:" leaves an empty port text, which read_port turns
        // into 0 and so into the default port.
        const char *colon = strchr(rest, ':');
        const size_t n = colon ? (size_t)(colon - rest) : strlen(rest);
        if (n == 0) return fail();
        c->host = copy_text(rest, n);
        if (colon) port_text = colon + 1;
    }
    c->scheme = copy_text(scheme, scheme_len);
    if (!c->host || !c->scheme) return fail();
    const int port = port_text ? read_port(port_text, strlen(port_text)) : 0;
    c->port = port ? port : strcmp(scheme, "socks5") == 0 ? N_PROXY_SOCKS5_PORT : N_PROXY_HTTP_PORT;
    return c;
}

// ---------------------------------------------------------------- blocking I/O

namespace {

// The proxy's side of the exchange: a bare socket or a TLS session on it.
struct Link {
    int fd;
    // nullptr means a bare socket; put_all and get_exact pick their path by this field.
    SSL *ssl;
};

// Loops until all n bytes are out. SSL_write is capped at INT32_MAX bytes per call. MSG_NOSIGNAL
// makes a closed peer return an error instead of raising SIGPIPE. A return of 0 also counts as
// failure, so the loop cannot spin.
bool put_all(const Link &l, const void *p, size_t n) {
    const char *b = static_cast<const char *>(p);
    while (n > 0) {
        ssize_t w;
        if (l.ssl) {
            ERR_clear_error();
            int r = SSL_write(l.ssl, b, (int)std::min<size_t>(n, INT32_MAX));
            w = r > 0 ? r : -1;
        } else {
            w = send(l.fd, b, n, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
        }
        if (w <= 0) return false;
        b += w;
        n -= (size_t)w;
    }
    return true;
}

// Exactly n bytes from the proxy, however it cuts them.
bool get_exact(const Link &l, void *p, size_t n) { return _wsh_get_exact(l.fd, l.ssl, p, n); }

bool target_ok(const N_PROXY_CFG *cfg, const char *host, int port) {
    // N_ASSERT runs its second argument when the condition fails, so a missing setting or host, an
    // empty host, or a port outside 1-65535 all give false.
    N_ASSERT(cfg && cfg->host && host && host[0] && port >= 1 && port <= 65535, return false);
    return true;
}

// "Proxy-Authorization: Basic ...\r\n" for the setting's user, or "" when
// it has none; every copy of the credentials is wiped before returning.
bool auth_line(const N_PROXY_CFG *cfg, char *out, size_t cap) {
    // Emptied first so that the path with no user leaves a header text that adds nothing to the
    // request.
    out[0] = '\0';
    if (!cfg->user || !cfg->user[0]) return true;
    char plain[N_PROXY_AUTH_TEXT_MAX + 1];
    int n = snprintf(plain, sizeof plain, "%s:%s", cfg->user, cfg->password ? cfg->password : "");
    // n is the length before truncation; used is clamped to what the buffer holds, and a negative
    // n gives 0.
    size_t used = n < 0 ? 0 : std::min<size_t>((size_t)n, N_PROXY_AUTH_TEXT_MAX);
    N_STR in{plain, sizeof plain, used};
    N_STR *b64 = n_base64_encode(&in);
    // The whole buffer is cleared, whether or not encoding worked.
    wipe("auth text", plain, sizeof plain);
    if (!b64) return false;
    int w = snprintf(out, cap, "Proxy-Authorization: Basic %s\r\n", b64->data);
    wipe("auth base64", b64->data, b64->length);
    free_nstr_nolog(&b64);
    // A header that does not fit leaves a truncated credential in out, so out is cleared before
    // returning false.
    if (w < 0 || (size_t)w >= cap) {
        wipe("auth header", out, cap);
        return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- CONNECT

namespace {

// A target the request line and the Host header can carry: no spaces or
// control bytes that would end the line or add headers.
bool connect_target_ok(const N_PROXY_CFG *cfg, const char *host, int port, const char *who) {
    if (!target_ok(cfg, host, port)) return false;
    if (_wsh_request_text_ok(host)) return true;
    n_log(LOG_ERR, "%s: target host has spaces or control characters", who);
    return false;
}

}  // namespace

int n_proxy_connect_exchange(int fd, SSL *ssl, const N_PROXY_CFG *cfg, const char *host, int port) {
    const char *who = ssl ? "n_proxy_connect_tunnel_ssl" : "n_proxy_connect_tunnel";
    if (!connect_target_ok(cfg, host, port, who)) return 0;
    // An IPv6 literal goes in brackets, or its colons would read as the port's.
    const bool bracket = strchr(host, ':') && host[0] != '[';
    const char *lb = bracket ? "[" : "", *rb = bracket ? "]" : "";
    char auth[N_PROXY_REQUEST_MAX];
    char req[N_PROXY_REQUEST_MAX];
    int n = -1;
    // If auth_line fails, n stays -1 and the request takes the "does not fit" path below.
    if (auth_line(cfg, auth, sizeof auth))
        n = snprintf(req, sizeof req, "CONNECT %s%s%s:%d HTTP/1.1\r\nHost: %s%s%s:%d\r\n%s\r\n", lb, host, rb, port, lb, host, rb, port,
                     auth);
    // Cleared whether or not it was used; req holds its own copy of the header.
    wipe("auth header", auth, sizeof auth);
    if (n < 0 || (size_t)n >= sizeof req) {
        wipe("request", req, sizeof req);
        n_log(LOG_ERR, "%s: CONNECT request for %s:%d does not fit %zu bytes", who, host, port, N_PROXY_REQUEST_MAX);
        return 0;
    }
    const Link link{fd, ssl};
    bool sent = put_all(link, req, (size_t)n);
    // Cleared right after sending because the request carries the Proxy-Authorization header.
    wipe("request", req, sizeof req);
    if (!sent) {
        n_log(LOG_ERR, "%s: send CONNECT failed", who);
        return 0;
    }
    // The head exactly: what the proxy sends after it (early data from the
    // target, the rest of a split head's last line) stays for the tunnel.
    char head[N_PROXY_HEAD_MAX + 1];
    size_t len = 0;
    // len counts what was read even when the head is incomplete, so a refusal can still be logged.
    const bool complete = _wsh_read_head_on(fd, ssl, head, N_PROXY_HEAD_MAX, &len) == 1;
    if (len == 0) {
        n_log(LOG_ERR, "%s: no response from proxy", who);
        return 0;
    }
    // The status is checked before completeness, so a refusing proxy is reported with its first
    // line, cut at CR or LF, even when its head was cut short.
    const int code = _wsh_status(head, len);
    if (code < 200 || code > 299) {
        n_log(LOG_ERR, "%s: proxy rejected CONNECT: %.*s", who, (int)strcspn(head, "\r\n"), head);
        return 0;
    }
    if (!complete) {
        n_log(LOG_ERR, "%s: answer head from proxy %s:%d ended early or passed %zu bytes", who, cfg->host, cfg->port, N_PROXY_HEAD_MAX);
        return 0;
    }
    if (ssl)
        n_log(LOG_DEBUG, "n_proxy_connect_tunnel_ssl: tunnel established to %s:%d via https://%s:%d", host, port, cfg->host, cfg->port);
    else
        n_log(LOG_DEBUG, "n_proxy_connect_tunnel: tunnel established to %s:%d via %s:%d", host, port, cfg->host, cfg->port);
    return 1;
}

// The target is checked before any TCP connection is opened. On success the caller owns the
// returned socket; on failure it is closed and -1 is returned.
int n_proxy_connect_tunnel(const N_PROXY_CFG *cfg, const char *host, int port) {
    if (!connect_target_ok(cfg, host, port, "n_proxy_connect_tunnel")) return -1;
    int fd = _proxy_tcp_connect(cfg->host, cfg->port);
    if (fd < 0) return -1;
    if (n_proxy_connect_exchange(fd, nullptr, cfg, host, port)) return fd;
    close(fd);
    return -1;
}

// *tunnel receives the TLS session only on success and is null otherwise. The unique_ptr frees the
// context on every return, while the session keeps its own reference.
int n_proxy_connect_tunnel_ssl(const N_PROXY_CFG *cfg, const char *host, int port, SSL **tunnel) {
    N_ASSERT(tunnel, return -1);
    *tunnel = nullptr;
    if (!connect_target_ok(cfg, host, port, "n_proxy_connect_tunnel_ssl")) return -1;
    netw_init_openssl();
    int fd = _proxy_tcp_connect(cfg->host, cfg->port);
    if (fd < 0) return -1;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx) {
        n_log(LOG_ERR, "n_proxy_connect_tunnel_ssl: SSL_CTX_new failed");
        ERR_clear_error();
        close(fd);
        return -1;
    }
    // Credentials go to the proxy inside this session: it has to be the
    // proxy the setting names, with a certificate the trust store vouches for.
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) ERR_clear_error();
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL *ssl = SSL_new(ctx.get());  // holds its own reference to the context
    // All three failures share one cleanup path. SSL_free accepts nullptr, so a failed SSL_new is
    // handled too.
    if (!ssl || SSL_set_fd(ssl, fd) != 1 || !netw_ssl_expect_peer(ssl, cfg->host, "n_proxy_connect_tunnel_ssl")) {
        n_log(LOG_ERR, "n_proxy_connect_tunnel_ssl: SSL_new failed");
        ERR_clear_error();
        SSL_free(ssl);
        close(fd);
        return -1;
    }
    ERR_clear_error();
    if (SSL_connect(ssl) != 1) {
        // The result is read before SSL_free, and it is logged only when it is not X509_V_OK,
        // which separates a refused certificate from other handshake failures.
        long v = SSL_get_verify_result(ssl);
        n_log(LOG_ERR, "n_proxy_connect_tunnel_ssl: TLS handshake to proxy %s:%d failed", cfg->host, cfg->port);
        if (v != X509_V_OK) n_log(LOG_ERR, "n_proxy_connect_tunnel_ssl: proxy certificate refused: %s", X509_verify_cert_error_string(v));
        ERR_clear_error();
        SSL_free(ssl);
        close(fd);
        return -1;
    }
    n_log(LOG_DEBUG, "n_proxy_connect_tunnel_ssl: TLS established to proxy %s:%d", cfg->host, cfg->port);
    if (!n_proxy_connect_exchange(fd, ssl, cfg, host, port)) {
        SSL_free(ssl);
        close(fd);
        return -1;
    }
    *tunnel = ssl;
    return fd;
}

// ---------------------------------------------------------------- SOCKS5

int n_proxy_socks5_exchange(int fd, const N_PROXY_CFG *cfg, const char *host, int port) {
    if (!target_ok(cfg, host, port)) return 0;
    const Link link{fd, nullptr};
    auto failed = [] {
        n_log(LOG_ERR, "n_proxy_connect_socks5: handshake failed");
        return 0;
    };
    const bool with_user = cfg->user && cfg->user[0];
    // Offers method 0 (no authentication), plus method 2 (user name and password) only when a user
    // is set: {5,1,0} is 3 bytes and {5,2,0,2} is 4.
    const uint8_t greeting[4] = {5, (uint8_t)(with_user ? 2 : 1), 0, 2};
    uint8_t answer[2];
    if (!put_all(link, greeting, with_user ? 4 : 3) || !get_exact(link, answer, 2) || answer[0] != 5) return failed();
    // Method 2 is accepted only if it was offered. Any other nonzero choice, including 0xFF, is
    // refused below.
    if (answer[1] == 2 && with_user) {
        const size_t ulen = strlen(cfg->user), plen = cfg->password ? strlen(cfg->password) : 0;
        if (ulen > N_PROXY_SOCKS5_FIELD_MAX || plen > N_PROXY_SOCKS5_FIELD_MAX) return failed();
        // The layout is 1, ulen, user, plen, password: user "ab" with password "c" gives 01 02 'a'
        // 'b' 01 'c', which is 3+2+1 = 6 bytes. Each length is sent as a single byte.
        uint8_t msg[3 + 2 * N_PROXY_SOCKS5_FIELD_MAX];
        msg[0] = 1;
        msg[1] = (uint8_t)ulen;
        memcpy(msg + 2, cfg->user, ulen);
        msg[2 + ulen] = (uint8_t)plen;
        if (plen) memcpy(msg + 3 + ulen, cfg->password, plen);
        const bool sent = put_all(link, msg, 3 + ulen + plen);
        wipe("socks5 auth", msg, sizeof msg);
        if (!sent || !get_exact(link, answer, 2)) return failed();
        // Only the status byte is checked; 0 means the proxy accepted the credentials.
        if (answer[1] != 0) {
            n_log(LOG_ERR, "n_proxy_connect_socks5: auth rejected");
            return 0;
        }
    } else if (answer[1] != 0) {
        n_log(LOG_ERR, "n_proxy_connect_socks5: no acceptable method");
        return 0;
    }
    const size_t hlen = strlen(host);
    if (hlen > N_PROXY_SOCKS5_FIELD_MAX) return failed();
    // VER 5, CMD 1 (CONNECT), RSV 0, ATYP 3 (domain name): the host is always sent as a name, so
    // the proxy resolves it. The port follows in big-endian order, so 443 gives 0x01 0xBB.
    uint8_t req[7 + N_PROXY_SOCKS5_FIELD_MAX] = {5, 1, 0, 3, (uint8_t)hlen};
    memcpy(req + 5, host, hlen);
    req[5 + hlen] = (uint8_t)(port >> 8);
    req[6 + hlen] = (uint8_t)port;
    uint8_t reply[4];
    if (!put_all(link, req, 7 + hlen) || !get_exact(link, reply, 4)) return failed();
    // A nonzero reply[1] is the proxy's refusal code, which is logged in hex.
    if (reply[0] != 5 || reply[1] != 0) {
        n_log(LOG_ERR, "n_proxy_connect_socks5: connect failed, reply=%02x", reply[1]);
        return 0;
    }
    // The bound address is read to its exact end, so the tunnel's first
    // byte is the target's.
    size_t rest;
    uint8_t bound[255 + 2];
    // ATYP 1 is 4 address bytes, 4 is 16 bytes, and 3 is a length byte followed by that many
    // bytes. Two port bytes always follow. bound holds the longest name (255) plus the port, and
    // its first byte is reused after the length is read.
    switch (reply[3]) {
    case 1: rest = 4; break;
    case 4: rest = 16; break;
    case 3:
        if (!get_exact(link, bound, 1)) return failed();
        rest = bound[0];
        break;
    default: return failed();
    }
    if (!get_exact(link, bound, rest + 2)) return failed();
    n_log(LOG_DEBUG, "n_proxy_connect_socks5: tunnel established to %s:%d via %s:%d", host, port, cfg->host, cfg->port);
    return 1;
}

// Has the same shape as n_proxy_connect_tunnel: the target is checked before connecting, and the
// socket is closed if the handshake fails.
int n_proxy_connect_socks5(const N_PROXY_CFG *cfg, const char *host, int port) {
    if (!target_ok(cfg, host, port)) return -1;
    int fd = _proxy_tcp_connect(cfg->host, cfg->port);
    if (fd < 0) return -1;
    if (n_proxy_socks5_exchange(fd, cfg, host, port)) return fd;
    close(fd);
    return -1;
}
