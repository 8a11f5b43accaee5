// Mock HTTP server (see n_mock_server.h).
#include "n_mock_server.h"

#include "n_http.h"
#include "n_log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <new>
#include <strings.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

// Copies [p, p + n) into a fixed field, cut to its size.
template <size_t N>
void set_field(char (&dst)[N], const char *p, size_t n) {
    if (n > N - 1) n = N - 1;
    memcpy(dst, p, n);
    dst[n] = '\0';
}

// The next line end at or after pos: the index of the LF (or of CR in CR LF)
// and the length of the terminator; false when no line end follows.
bool next_line(const char *d, size_t len, size_t pos, size_t *end, size_t *term) {
    const char *lf = static_cast<const char *>(memchr(d + pos, '\n', len - pos));
    if (!lf) return false;
    size_t i = (size_t)(lf - d);
    if (i > pos && d[i - 1] == '\r') {
        *end = i - 1;
        *term = 2;
    } else {
        *end = i;
        *term = 1;
    }
    return true;
}

// Content-Length among the header lines, or -1 when absent or not plain digits.
long long content_length(const LIST *headers) {
    for (LIST_NODE *n = headers ? headers->start : nullptr; n; n = n->next) {
        const char *h = static_cast<const char *>(n->ptr);
        if (strncasecmp(h, "Content-Length:", 15) != 0) continue;
        const char *p = h + 15;
        while (*p == ' ' || *p == '\t') p++;
        long long v = 0;
        const char *d0 = p;
        for (; *p >= '0' && *p <= '9'; p++) {
            v = v * 10 + (*p - '0');
            if (v > (long long)N_MOCK_REQUEST_MAX) v = (long long)N_MOCK_REQUEST_MAX + 1;
        }
        while (*p == ' ' || *p == '\t') p++;
        return (p == d0 || *p) ? -1 : v;
    }
    return -1;
}

long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Where a request's head ends (after the blank line), or 0 while it has not come.
size_t head_end(const char *d, size_t len) {
    for (size_t i = 0; i < len; i++) {
        if (d[i] != '\n') continue;
        if (i + 1 < len && d[i + 1] == '\n') return i + 2;
        if (i + 2 < len && d[i + 1] == '\r' && d[i + 2] == '\n') return i + 3;
    }
    return 0;
}

// Waits up to one poll step for fd to be readable or for a stop. The stop's
// wake descriptor sits beside fd, so a stop ends the wait at once; the step
// only bounds the wait where the descriptor could not be made (it is then
// -1, which poll passes over). 1 readable, 0 nothing yet, -1 error or
// hang-up without data, -2 stop.
int wait_readable(N_MOCK_SERVER *s, int fd) {
    if (s->stop.load()) return -2;
    pollfd p[2] = {{fd, POLLIN, 0}, {s->wake_fd, POLLIN, 0}};
    int r = poll(p, 2, N_MOCK_SERVER_POLL_MS);
    if (s->stop.load()) return -2;
    if (r < 0) return errno == EINTR ? 0 : -1;
    if (p[0].revents & POLLIN) return 1;
    return p[0].revents ? -1 : 0;
}

// Reads one request: until its head and the body its Content-Length claims
// have come, the cap is reached or the peer stops sending. -1 when a stop
// ended the read.
long read_request(N_MOCK_SERVER *s, int fd, char *buf, size_t cap) {
    size_t got = 0, he = 0;
    long long want = -1;  // the body's Content-Length, read once the head is complete
    long long idle_since = now_ms();
    while (got < cap) {
        int r = wait_readable(s, fd);
        if (r == -2) return -1;
        if (r < 0) break;
        if (r == 0) {
            if (now_ms() - idle_since >= N_MOCK_SERVER_IDLE_MS) break;
            continue;
        }
        ssize_t n = recv(fd, buf + got, cap - got, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        got += (size_t)n;
        idle_since = now_ms();
        if (!he) {
            he = head_end(buf, got);
            if (!he) continue;
            // The head is complete: how much body is to come?
            N_MOCK_REQUEST probe{};
            buf[got] = '\0';
            bool parsed = n_mock_request_parse(buf, he, &probe);
            want = parsed ? content_length(probe.headers) : -1;
            n_mock_request_clear(&probe);
            if (!parsed) break;
        }
        if (want <= 0 || got - he >= (size_t)want) break;
    }
    return (long)got;
}

void send_all(int fd, const char *p, size_t n) {
    while (n) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= (size_t)w;
    }
}

void serve(N_MOCK_SERVER *s, NETWORK *client) {
    char buf[N_MOCK_REQUEST_MAX + 1];
    long got = read_request(s, client->link.sock, buf, N_MOCK_REQUEST_MAX);
    if (got <= 0) return;
    buf[got] = '\0';
    N_MOCK_REQUEST req{};
    N_MOCK_RESPONSE resp{};
    resp.status = 404;
    strcpy(resp.content_type, "text/plain");
    if (n_mock_request_parse(buf, (size_t)got, &req)) s->on_request(&req, &resp, s->user_data);
    else resp.status = 500;
    size_t body_len = (resp.body && resp.body->data) ? resp.body->written : 0;
    char head[N_MOCK_HEAD_OUT_MAX];
    resp.content_type[sizeof resp.content_type - 1] = '\0';
    int hn = snprintf(head, sizeof head, "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n",
                      resp.status, netw_get_http_status_message(resp.status), resp.content_type, body_len);
    if (hn > 0) send_all(client->link.sock, head, (size_t)hn < sizeof head ? (size_t)hn : sizeof head - 1);
    if (body_len) send_all(client->link.sock, resp.body->data, body_len);
    if (resp.body) free_nstr(&resp.body);
    n_mock_request_clear(&req);
}

void free_line(void *p) { free(p); }

}  // namespace

void n_mock_request_clear(N_MOCK_REQUEST *request) {
    if (!request) return;
    if (request->headers) list_destroy(&request->headers);
    if (request->body) free_nstr(&request->body);
    request->method[0] = request->path[0] = request->query[0] = '\0';
}

int n_mock_request_parse(const char *data, size_t len, N_MOCK_REQUEST *request) {
    N_ASSERT(request, return 0);
    n_mock_request_clear(request);
    request->headers = new_generic_list(0);
    if (!request->headers) return 0;
    if (!data) return 1;
    size_t end, term;
    if (!next_line(data, len, 0, &end, &term)) return 1;
    size_t line_len = end < N_MOCK_LINE_MAX ? end : N_MOCK_LINE_MAX;
    const char *sp = static_cast<const char *>(memchr(data, ' ', line_len));
    if (sp) {
        set_field(request->method, data, (size_t)(sp - data));
        const char *t = sp + 1;
        const char *tend = static_cast<const char *>(memchr(t, ' ', (size_t)(data + line_len - t)));
        if (!tend) tend = data + line_len;
        const char *q = static_cast<const char *>(memchr(t, '?', (size_t)(tend - t)));
        set_field(request->path, t, (size_t)((q ? q : tend) - t));
        if (q) set_field(request->query, q + 1, (size_t)(tend - q - 1));
    }
    size_t pos = end + term;
    while (pos < len && next_line(data, len, pos, &end, &term)) {
        if (end == pos) {
            pos += term;
            // By Content-Length when it is given and fits, so bodies with zero bytes come whole.
            size_t rest = len - pos;
            long long want = content_length(request->headers);
            if (want >= 0 && (size_t)want < rest) rest = (size_t)want;
            if (rest > 0 && char_to_nstr_ex(data + pos, rest, &request->body) != 1) return 0;
            return 1;
        }
        char *line = strndup(data + pos, end - pos);
        if (!line) return 0;
        if (!list_push(request->headers, line, free_line)) {
            free(line);
            return 0;
        }
        pos = end + term;
    }
    return 1;
}

N_MOCK_SERVER *n_mock_server_start(int port, N_MOCK_HANDLER handler, void *user_data) {
    N_ASSERT(handler, return nullptr);
    N_MOCK_SERVER *s = new (std::nothrow) N_MOCK_SERVER{};
    if (!s) {
        n_log(LOG_ERR, "could not allocate N_MOCK_SERVER");
        return nullptr;
    }
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    if (!netw_make_listening(&s->listener, nullptr, service, N_MOCK_SERVER_BACKLOG, 0)) {
        n_log(LOG_ERR, "n_mock_server_start: failed to listen on port %d", port);
        delete s;
        return nullptr;
    }
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    s->port = port;
    if (getsockname(s->listener->link.sock, reinterpret_cast<sockaddr *>(&ss), &sl) == 0)
        s->port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                                 : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    s->on_request = handler;
    s->user_data = user_data;
    // Without it a stop is still seen, one poll step late.
    s->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->wake_fd < 0) n_log(LOG_ERR, "n_mock_server_start: no wake descriptor, a stop waits for the next poll step");
    n_log(LOG_INFO, "mock server listening on port %d", s->port);
    return s;
}

int n_mock_server_run(N_MOCK_SERVER *server) {
    N_ASSERT(server && server->listener, return 0);
    int lsock = server->listener->link.sock;
    while (!server->stop.load()) {
        if (wait_readable(server, lsock) != 1) continue;
        int err = 0;
        NETWORK *client = netw_accept_from_ex(server->listener, 0, 0, N_MOCK_SERVER_ACCEPT_MS, &err);
        if (!client) continue;
        serve(server, client);
        netw_close(&client);
    }
    n_log(LOG_INFO, "mock server stopped");
    return 1;
}

void n_mock_server_stop(N_MOCK_SERVER *server) {
    if (!server) return;
    server->stop.store(1);
    // The counter only ever rises and nothing reads it, so the wake stays
    // pending for every later wait as well; a full counter (EAGAIN) is
    // pending already.
    if (server->wake_fd >= 0) {
        uint64_t one = 1;
        ssize_t w;
        do w = write(server->wake_fd, &one, sizeof one);
        while (w < 0 && errno == EINTR);
    }
}

void n_mock_server_free(N_MOCK_SERVER **server) {
    if (!server || !*server) return;
    if ((*server)->listener) netw_close(&(*server)->listener);
    if ((*server)->wake_fd >= 0) close((*server)->wake_fd);
    delete *server;
    *server = nullptr;
}
