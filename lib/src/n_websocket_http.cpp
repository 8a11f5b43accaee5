// Connection set-up and answer heads shared by the WebSocket and SSE clients.
#include "n_websocket_http.h"

#include "n_log.h"

#include <openssl/err.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

static char lower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

static bool equals_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

static std::string_view trim(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

NETWORK *_wsh_connect(const char *who, const char *host, const char *port, int use_ssl) {
    NETWORK *netw = nullptr;
    if (use_ssl) {
        if (!netw_ssl_connect_client_to(&netw, host, port, 0, 0)) {
            n_log(LOG_ERR, "%s: TCP+SSL context setup failed for %s:%s", who, host, port);
            return nullptr;
        }
        // The host name is the expected peer name: the certificate is checked
        // against the trusted roots and that name, never taken on trust.
        if (!netw_ssl_do_handshake(netw, host)) {
            n_log(LOG_ERR, "%s: SSL handshake failed for %s:%s", who, host, port);
            _netw_capture_error(netw, "%s: SSL handshake failed for %s:%s", who, host, port);
            netw_close(&netw);
            return nullptr;
        }
        return netw;
    }
    if (!netw_connect(&netw, host, port, 0)) {
        n_log(LOG_ERR, "%s: TCP connect failed for %s:%s", who, host, port);
        return nullptr;
    }
    return netw;
}

N_STR *_wsh_host_field(const char *host, const char *port, int use_ssl) {
    const bool v6 = strchr(host, ':') != nullptr && host[0] != '[';
    const char *open = v6 ? "[" : "", *close = v6 ? "]" : "";
    N_STR *out = nullptr;
    // A server behind a non-default port must see it: virtual hosts and
    // origin checks compare the whole authority.
    if (strcmp(port, use_ssl ? "443" : "80") == 0)
        nstrprintf_ex(&out, "%s%s%s", open, host, close);
    else
        nstrprintf_ex(&out, "%s%s%s:%s", open, host, close, port);
    return out;
}

bool _wsh_request_text_ok(const char *s) {
    if (!s || !*s) return false;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++)
        if (*p <= 0x20 || *p == 0x7F) return false;
    return true;
}

int _wsh_write_all(NETWORK *netw, const char *buf, size_t len) {
    // The whole-buffer writers take 32-bit lengths and loop over partial
    // writes (TLS records of 16 KiB, a full socket buffer) themselves.
    size_t done = 0;
    while (done < len) {
        size_t step = len - done;
        if (step > 0x40000000u) step = 0x40000000u;
        if (netw->send_data_fn(netw, const_cast<char *>(buf) + done, (uint32_t)step) != (ssize_t)step) return -1;
        done += step;
    }
    return 0;
}

ssize_t _wsh_get_some(int fd, SSL *ssl, void *buf, size_t n, bool peek) {
    const int want = (int)std::min<size_t>(n, INT32_MAX);
    for (;;) {
        short wait_for = POLLIN;
        if (ssl) {
            ERR_clear_error();
            const int r = peek ? SSL_peek(ssl, buf, want) : SSL_read(ssl, buf, want);
            if (r > 0) return r;
            const int e = SSL_get_error(ssl, r);
            ERR_clear_error();
            if (e == SSL_ERROR_ZERO_RETURN) return 0;
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return -1;
            if (e == SSL_ERROR_WANT_WRITE) wait_for = POLLOUT;
        } else {
            const ssize_t r = recv(fd, buf, (size_t)want, peek ? MSG_PEEK : 0);
            if (r >= 0) return r;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        }
        // A blocking socket says "would block" only when the receive time-out
        // its owner set ran out: that bound holds. A non-blocking one is
        // waited for as a blocking read would be.
        const int flags = fcntl(fd, F_GETFL, 0);
        if (flags == -1 || !(flags & O_NONBLOCK)) return -1;
        pollfd p{fd, wait_for, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR) return -1;
    }
}

bool _wsh_get_exact(int fd, SSL *ssl, void *buf, size_t n) {
    char *b = static_cast<char *>(buf);
    while (n > 0) {
        const ssize_t r = _wsh_get_some(fd, ssl, b, n, false);
        if (r <= 0) return false;
        b += r;
        n -= (size_t)r;
    }
    return true;
}

int _wsh_read_head_on(int fd, SSL *ssl, char *buf, size_t max, size_t *len) {
    // What is queued is looked at, and only the head is taken: the bytes
    // after it are the stream's (a tunnel's, a WebSocket's first frame).
    size_t got = 0;
    int rc = -1;
    while (got < max) {
        const ssize_t k = _wsh_get_some(fd, ssl, buf + got, max - got, true);
        if (k <= 0) {
            rc = 0;
            break;
        }
        size_t take = (size_t)k;
        bool done = false;
        for (size_t i = got; i < got + (size_t)k; i++) {
            if (buf[i] != '\n') continue;
            if ((i >= 1 && buf[i - 1] == '\n') || (i >= 2 && buf[i - 1] == '\r' && buf[i - 2] == '\n')) {
                take = i + 1 - got;
                done = true;
                break;
            }
        }
        if (!_wsh_get_exact(fd, ssl, buf + got, take)) {
            rc = 0;
            break;
        }
        got += take;
        if (done) {
            rc = 1;
            break;
        }
    }
    buf[got] = '\0';
    *len = got;
    return rc;
}

int _wsh_read_head(NETWORK *netw, size_t max, N_STR **head) {
    *head = new_nstr(max + 1);
    if (!*head) return 0;
    return _wsh_read_head_on(netw->link.sock, netw->ssl, (*head)->data, max, &(*head)->written);
}

int _wsh_exchange(NETWORK *netw, N_STR **req, size_t req_max, size_t head_max, const WSH_EXCHANGE_TEXTS *texts, N_STR **head) {
    *head = nullptr;
    const bool fits = *req && (*req)->written < req_max;
    const int sent = fits ? _wsh_write_all(netw, (*req)->data, (*req)->written) : -1;
    free_nstr_nolog(req);
    if (!fits || sent != 0) {
        _wsh_fail(netw, "%s", fits ? texts->send_failed : texts->too_large);
        return 0;
    }
    const int got = _wsh_read_head(netw, head_max, head);
    if (got == 1) return 1;
    if (got == 0) _wsh_fail(netw, "%s", texts->read_failed);
    else _wsh_fail(netw, "%s head has no end within %zu bytes", texts->head, head_max);
    free_nstr_nolog(head);
    return 0;
}

// Calls visit(value) for each field line called `name` (any case), in order,
// blanks around the value removed, until visit returns true: true then.
template <class Visit> static bool each_field(const char *head, size_t head_len, const char *name, Visit visit) {
    std::string_view all(head, head_len);
    size_t pos = all.find('\n');  // past the status line
    while (pos != std::string_view::npos) {
        pos++;
        const size_t end = all.find('\n', pos);
        if (end == std::string_view::npos) break;
        std::string_view line = all.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;  // the empty line that ends the head
        size_t colon = line.find(':');
        if (colon != std::string_view::npos && equals_ci(line.substr(0, colon), name) && visit(trim(line.substr(colon + 1)))) return true;
        pos = end;
    }
    return false;
}

const char *_wsh_field(const char *head, size_t head_len, const char *name, size_t *len) {
    std::string_view found;
    if (!each_field(head, head_len, name, [&found](std::string_view v) {
            found = v;
            return true;
        })) {
        *len = 0;
        return nullptr;
    }
    *len = found.size();
    return found.data();
}

bool _wsh_field_has_value(const char *head, size_t head_len, const char *name) {
    return each_field(head, head_len, name, [](std::string_view v) { return !v.empty(); });
}

bool _wsh_list_has(const char *value, size_t len, const char *token) {
    std::string_view v(value, len);
    while (!v.empty()) {
        size_t comma = v.find(',');
        if (equals_ci(trim(v.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
    }
    return false;
}

int _wsh_status(const char *head, size_t head_len) {
    std::string_view h(head, head_len);
    if (h.size() < 12) return -1;
    auto digit = [&](size_t i) { return h[i] >= '0' && h[i] <= '9'; };
    // Only HTTP/1.x answers in text; a server of a later version answers
    // an HTTP/1.1 request in 1.1.
    if (h.substr(0, 7) != "HTTP/1." || !digit(7) || h[8] != ' ') return -1;
    if (!digit(9) || !digit(10) || !digit(11)) return -1;
    if (h.size() > 12 && h[12] != ' ' && h[12] != '\r' && h[12] != '\n') return -1;
    return (h[9] - '0') * 100 + (h[10] - '0') * 10 + (h[11] - '0');
}

void _wsh_fail(NETWORK *netw, const char *format, ...) {
    char text[NETW_ERR_LEN];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    n_log(LOG_ERR, "%s", text);
    if (netw) _netw_capture_error(netw, "%s", text);
}
