// Mock HTTP server (see n_mock_server.h).
#include "n_mock_server.h"

#include "n_http.h"
#include "n_log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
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

// The parts of a request line [d, d + n): method before the first space,
// target to the next space (or the end), split at "?". False without a space.
struct LineParts {
    const char *method, *path, *query;
    size_t method_len, path_len, query_len;  // query_len 0 and query null without "?"
};
bool split_line(const char *d, size_t n, LineParts *p) {
    const char *sp = static_cast<const char *>(memchr(d, ' ', n));
    if (!sp) return false;
    const char *t = sp + 1;
    const char *tend = static_cast<const char *>(memchr(t, ' ', (size_t)(d + n - t)));
    if (!tend) tend = d + n;
    const char *q = static_cast<const char *>(memchr(t, '?', (size_t)(tend - t)));
    *p = {d, t, q ? q + 1 : nullptr, (size_t)(sp - d), (size_t)((q ? q : tend) - t), q ? (size_t)(tend - q - 1) : 0};
    return true;
}

bool field_is(const char *line, size_t n, const char *name, size_t name_len) {
    return n > name_len && line[name_len] == ':' && strncasecmp(line, name, name_len) == 0;
}

// A header line [line, line + n) as a Content-Length field: 0 another field;
// 1 with its value in *v (SIZE_MAX when past any size); -1 a value that is
// not plain digits between optional blanks.
int length_field(const char *line, size_t n, size_t *v) {
    static constexpr char kName[] = "Content-Length";
    if (!field_is(line, n, kName, sizeof kName - 1)) return 0;
    const char *p = line + sizeof kName, *end = line + n;
    while (p < end && (*p == ' ' || *p == '\t')) p++;
    const char *d0 = p;
    size_t value = 0;
    for (; p < end && *p >= '0' && *p <= '9'; p++) {
        unsigned digit = (unsigned)(*p - '0');
        value = value > (SIZE_MAX - digit) / 10 ? SIZE_MAX : value * 10 + digit;
    }
    while (p < end && (*p == ' ' || *p == '\t')) p++;
    if (p == d0 || p != end) return -1;
    *v = value;
    return 1;
}

// Content-Length among the header lines, or -1 when absent or not plain digits.
long long content_length(const LIST *headers) {
    for (LIST_NODE *n = headers ? headers->start : nullptr; n; n = n->next) {
        const char *h = static_cast<const char *>(n->ptr);
        size_t v = 0;
        int r = length_field(h, strlen(h), &v);
        if (r != 0) return r > 0 && v <= (size_t)LLONG_MAX ? (long long)v : -1;
    }
    return -1;
}

long long now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Where a request's head ends (after the blank line), or 0 while it has not
// come; the search starts at `from` (a line end before it was seen already).
size_t head_end(const char *d, size_t len, size_t from) {
    for (size_t i = from; i < len; i++) {
        if (d[i] != '\n') continue;
        if (i + 1 < len && d[i + 1] == '\n') return i + 2;
        if (i + 2 < len && d[i + 1] == '\r' && d[i + 2] == '\n') return i + 3;
    }
    return 0;
}

// Waits for fd to be ready for `events` (POLLIN or POLLOUT) until `deadline`
// (monotonic ms), in poll steps, or for a stop. The stop's wake descriptor
// sits beside fd, so a stop ends the wait at once; the step only bounds the
// wait where the descriptor could not be made (it is then -1, which poll
// passes over). Readiness already there is reported also past the deadline.
// 1 ready, 0 deadline passed, -1 error or hang-up without data, -2 stop.
int wait_ready(N_MOCK_SERVER *s, int fd, short events, long long deadline) {
    for (;;) {
        if (s->stop.load()) return -2;
        long long left = deadline - now_ms();
        pollfd p[2] = {{fd, events, 0}, {s->wake_fd, POLLIN, 0}};
        int r = poll(p, 2, left <= 0 ? 0 : (int)(left < N_MOCK_SERVER_POLL_MS ? left : N_MOCK_SERVER_POLL_MS));
        if (s->stop.load()) return -2;
        if (r < 0 && errno != EINTR) return -1;
        if (r > 0 && (p[0].revents & events)) return 1;
        if (r > 0 && p[0].revents) return -1;
        if (left <= 0) return 0;
    }
}

int wait_readable(N_MOCK_SERVER *s, int fd, long long deadline) { return wait_ready(s, fd, POLLIN, deadline); }

// The status for a complete head [d, d + he) that the handler must not see,
// or 0; *want is the body length it claims (0 without a Content-Length).
int refuse_head(const N_MOCK_SERVER_OPTIONS &o, const char *d, size_t he, size_t *want) {
    *want = 0;
    // The handler reads the fields as C texts, which a zero byte would cut.
    if (memchr(d, '\0', he)) return 400;
    size_t end = 0, term = 0;
    if (!next_line(d, he, 0, &end, &term)) return 0;
    if (end > N_MOCK_LINE_MAX) return 414;
    LineParts lp;
    if (split_line(d, end, &lp)) {
        if (lp.method_len >= sizeof N_MOCK_REQUEST::method) return 400;
        if (lp.path_len >= sizeof N_MOCK_REQUEST::path || lp.query_len >= sizeof N_MOCK_REQUEST::query) return 414;
    }
    bool have_length = false;
    for (size_t pos = end + term; next_line(d, he, pos, &end, &term) && end > pos; pos = end + term) {
        static constexpr char kTransfer[] = "Transfer-Encoding";
        if (field_is(d + pos, end - pos, kTransfer, sizeof kTransfer - 1)) return 501;
        size_t v = 0;
        int r = length_field(d + pos, end - pos, &v);
        if (r < 0 || (r > 0 && have_length && v != *want)) return 400;
        if (r > 0) {
            *want = v;
            have_length = true;
        }
    }
    return have_length && *want > o.max_body ? 413 : 0;
}

// Sends without blocking: while the client takes nothing more, waits for
// room until a stop or the deadline, so a client that reads nothing cannot
// hold the server (a blocking send would wait for it for ever, stop or not).
// False when not everything went.
bool send_all(N_MOCK_SERVER *s, int fd, const char *p, size_t n, long long deadline) {
    while (n) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (now_ms() >= deadline || wait_ready(s, fd, POLLOUT, deadline) != 1) return false;
            continue;
        }
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// The answer has read_deadline_ms from its start to be taken whole.
void send_response(N_MOCK_SERVER *s, int fd, int status, const char *content_type, const char *body, size_t body_len) {
    const long long deadline = now_ms() + s->options.read_deadline_ms;
    char head[N_MOCK_HEAD_OUT_MAX];
    int hn = snprintf(head, sizeof head, "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n",
                      status, netw_get_http_status_message(status), content_type, body_len);
    bool sent = hn > 0 && send_all(s, fd, head, (size_t)hn < sizeof head ? (size_t)hn : sizeof head - 1, deadline);
    if (sent && body_len) sent = send_all(s, fd, body, body_len, deadline);
    if (!sent && !s->stop.load()) n_log(LOG_NOTICE, "mock server: the client did not take the answer, closed");
}

// After a refusal sent while the client may still be sending: a close with
// unread bytes would reset the connection and could take the answer with it,
// so the sending side is ended and what comes is read and dropped until the
// client closes, `left` more bytes came, or the deadline.
void drain(N_MOCK_SERVER *s, int fd, long long deadline, size_t left) {
    shutdown(fd, SHUT_WR);
    char scratch[16384];
    // The clock is looked at on every round: readiness is reported even past
    // the deadline, and a client that keeps bytes waiting must not hold the
    // server beyond it.
    while (left > 0 && now_ms() < deadline && wait_readable(s, fd, deadline) == 1) {
        ssize_t n = recv(fd, scratch, left < sizeof scratch ? left : sizeof scratch, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        left -= (size_t)n;
    }
}

// What read_request has seen of one request.
struct Incoming {
    char *buf = nullptr;  // heap, zero-terminated
    size_t got = 0;       // bytes in buf
    size_t he = 0;        // where the head ends; 0 while it has not
    size_t want = 0;      // the body length the head claims
    bool ended = false;   // the client stopped sending
};

// Reads one request until its head and the body it claims have come. 0 to
// hand it to the handler, a status to answer instead, or -1 to close at
// once (stop, error, nothing sent).
int read_request(N_MOCK_SERVER *s, int fd, long long deadline, Incoming *in) {
    const N_MOCK_SERVER_OPTIONS &o = s->options;
    size_t cap = o.max_head + 1, scanned = 0;
    in->buf = static_cast<char *>(malloc(cap + 1));
    if (!in->buf) return -1;
    for (;;) {
        // Before the head has ended, one byte past its limit tells "too long".
        const size_t goal = in->he ? in->he + in->want : o.max_head + 1;
        if (in->he && in->got >= goal) return 0;
        const int w = wait_readable(s, fd, deadline);
        if (w == -2) return -1;
        if (w == 0) return 408;
        ssize_t n = 0;
        if (w == 1) {
            if (in->got == cap) {  // only while a body comes: the buffer grows with it, up to its length
                size_t ncap = cap > goal / 2 ? goal : cap * 2;
                char *nb = static_cast<char *>(realloc(in->buf, ncap + 1));
                if (!nb) return -1;
                in->buf = nb;
                cap = ncap;
            }
            n = recv(fd, in->buf + in->got, (goal < cap ? goal : cap) - in->got, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        }
        if (n <= 0) {
            // The client stopped sending: a head without its blank line is
            // handed over as it is, once it passes the checks of a whole one
            // (a body it claims never came); a body short of its length is not.
            if (w < 0 || n < 0 || in->got == 0) return -1;
            in->ended = true;
            if (in->he) return 400;
            size_t claimed = 0;
            if (int refused = refuse_head(o, in->buf, in->got, &claimed)) return refused;
            return claimed > 0 ? 400 : 0;
        }
        in->got += (size_t)n;
        in->buf[in->got] = '\0';
        if (in->he) continue;
        in->he = head_end(in->buf, in->got, scanned);
        scanned = in->got > 2 ? in->got - 2 : 0;
        if (!in->he) {
            if (in->got > o.max_head) return 431;
            continue;
        }
        if (in->he > o.max_head) return 431;
        if (int refused = refuse_head(o, in->buf, in->he, &in->want)) return refused;
    }
}

void serve(N_MOCK_SERVER *s, NETWORK *client) {
    const int fd = client->link.sock;
    const long long deadline = now_ms() + s->options.read_deadline_ms;
    Incoming in;
    const int refused = read_request(s, fd, deadline, &in);
    char *buf = in.buf;
    if (refused != 0) {
        free(buf);
        if (refused < 0) return;
        n_log(LOG_NOTICE, "mock server: request refused with %d", refused);
        send_response(s, fd, refused, "text/plain", nullptr, 0);
        // Refused while the client may still be sending (408: it had its time).
        if (refused != 408 && !in.ended) {
            size_t body_got = in.got - in.he;  // a 413 knows how much more is coming
            size_t left = refused != 413 || in.want == SIZE_MAX ? SIZE_MAX : in.want > body_got ? in.want - body_got : 0;
            drain(s, fd, deadline, left);
        }
        return;
    }
    const size_t got = in.got;
    N_MOCK_REQUEST req{};
    N_MOCK_RESPONSE resp{};
    resp.status = 404;
    strcpy(resp.content_type, "text/plain");
    if (n_mock_request_parse(buf, got, &req)) s->on_request(&req, &resp, s->user_data);
    else resp.status = 500;
    free(buf);
    resp.content_type[sizeof resp.content_type - 1] = '\0';
    size_t body_len = (resp.body && resp.body->data) ? resp.body->written : 0;
    if (!n_http_status_valid(resp.status) || !n_http_field_value_ok(resp.content_type)) {
        // Pasted into the head, either would break it.
        n_log(LOG_ERR, "mock server: the handler's status %d or content type would break the head, answered 500", resp.status);
        send_response(s, fd, 500, "text/plain", nullptr, 0);
    } else {
        send_response(s, fd, resp.status, resp.content_type, body_len ? resp.body->data : nullptr, body_len);
    }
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
    LineParts lp;
    if (split_line(data, end < N_MOCK_LINE_MAX ? end : N_MOCK_LINE_MAX, &lp)) {
        set_field(request->method, lp.method, lp.method_len);
        set_field(request->path, lp.path, lp.path_len);
        if (lp.query) set_field(request->query, lp.query, lp.query_len);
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

N_MOCK_SERVER *n_mock_server_start_ex(int port, N_MOCK_HANDLER handler, void *user_data, const N_MOCK_SERVER_OPTIONS *options) {
    N_ASSERT(handler, return nullptr);
    N_MOCK_SERVER *s = new (std::nothrow) N_MOCK_SERVER{};
    if (!s) {
        n_log(LOG_ERR, "could not allocate N_MOCK_SERVER");
        return nullptr;
    }
    s->options = options ? *options : N_MOCK_SERVER_OPTIONS{};
    if (s->options.max_head == 0) s->options.max_head = N_MOCK_HEAD_MAX;
    if (s->options.max_body == 0) s->options.max_body = N_MOCK_BODY_MAX;
    if (s->options.read_deadline_ms <= 0) s->options.read_deadline_ms = N_MOCK_READ_DEADLINE_MS;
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

N_MOCK_SERVER *n_mock_server_start(int port, N_MOCK_HANDLER handler, void *user_data) {
    return n_mock_server_start_ex(port, handler, user_data, nullptr);
}

int n_mock_server_run(N_MOCK_SERVER *server) {
    N_ASSERT(server && server->listener, return 0);
    int lsock = server->listener->link.sock;
    while (!server->stop.load()) {
        if (wait_readable(server, lsock, now_ms() + N_MOCK_SERVER_POLL_MS) != 1) continue;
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
