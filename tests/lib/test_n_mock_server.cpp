// The mock HTTP server: its request split, then the server on loopback
// answering curl, Python's http.client and raw sockets, binary bodies kept
// whole, requests past the limits refused (never cut), handler answers that
// would break the head, a stalled client dropped at its read deadline, a
// client that reads nothing dropped at its deadline or a stop, and a stop
// with an idle client connected.
#include "n_mock_server.h"

#include "net_test_helpers.h"
#include "qv_test_support.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <fcntl.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using qvtest::TempDir;

namespace {

std::vector<std::string> header_lines(const N_MOCK_REQUEST &r) {
    std::vector<std::string> v;
    for (LIST_NODE *n = r.headers ? r.headers->start : nullptr; n; n = n->next) v.push_back(static_cast<const char *>(n->ptr));
    return v;
}

// A literal's bytes, zero bytes included.
template <size_t N>
std::string lit(const char (&s)[N]) {
    return std::string(s, N - 1);
}

TEST(MockRequest, Split) {
    struct Case {
        const char *name;
        std::string in, method, path, query;
        std::vector<std::string> headers;
        const char *body;  // null: none
        size_t body_len;
    } cases[] = {
        {"GET with query", "GET /p?a=1&b HTTP/1.1\r\nHost: h\r\nX: y\r\n\r\n", "GET", "/p", "a=1&b", {"Host: h", "X: y"}, nullptr, 0},
        {"LF only", "POST /u HTTP/1.0\nA: 1\n\nbody", "POST", "/u", "", {"A: 1"}, "body", 4},
        {"no line end", "GET / HTTP/1.1", "", "", "", {}, nullptr, 0},
        {"no space", "GARBAGE\r\nA: 1\r\n\r\n", "", "", "", {"A: 1"}, nullptr, 0},
        {"target without version", "GET /x\r\n\r\n", "GET", "/x", "", {}, nullptr, 0},
        {"last line without end", "GET / HTTP/1.1\r\nA: 1\r\nB: 2", "GET", "/", "", {"A: 1"}, nullptr, 0},
        {"binary body by length", lit("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\na\0b\0cextra"), "POST", "/", "",
         {"Content-Length: 5"}, "a\0b\0c", 5},
        {"length past what came", lit("POST / HTTP/1.1\r\ncontent-length:  9 \r\n\r\na\0b"), "POST", "/", "",
         {"content-length:  9 "}, "a\0b", 3},
        {"no length: all that follows", lit("POST / HTTP/1.1\r\n\r\nx\0y"), "POST", "/", "", {}, "x\0y", 3},
        {"long method", "ABCDEFGHIJKLMNOPQRST / HTTP/1.1\r\n\r\n", "ABCDEFGHIJKLMNO", "/", "", {}, nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        N_MOCK_REQUEST r{};
        ASSERT_EQ(n_mock_request_parse(c.in.data(), c.in.size(), &r), 1);
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.query, c.query);
        EXPECT_EQ(header_lines(r), c.headers);
        if (c.body) {
            ASSERT_NE(r.body, nullptr);
            EXPECT_EQ(std::string(r.body->data, r.body->written), std::string(c.body, c.body_len));
        } else {
            EXPECT_EQ(r.body, nullptr);
        }
        n_mock_request_clear(&r);
        EXPECT_EQ(r.headers, nullptr);
        EXPECT_EQ(r.body, nullptr);
    }
    // Long paths and queries are cut to their fields.
    std::string big = "GET /" + std::string(3000, 'p') + "?" + std::string(3000, 'q') + " HTTP/1.1\r\n\r\n";
    N_MOCK_REQUEST r{};
    ASSERT_EQ(n_mock_request_parse(big.data(), big.size(), &r), 1);
    EXPECT_EQ(strlen(r.path), 2047u);
    n_mock_request_clear(&r);
}

/* ---- the server on loopback ---- */

// What the handler saw, and what it answers.
struct Seen {
    std::mutex m;
    std::string method, path, query, body;
    std::vector<std::string> headers;
    bool had_body = false;
    int requests = 0;
    int status = 404;
    std::string answer, type;
};

void record(N_MOCK_REQUEST *req, N_MOCK_RESPONSE *resp, void *user) {
    Seen *s = static_cast<Seen *>(user);
    std::lock_guard<std::mutex> g(s->m);
    s->requests++;
    s->method = req->method;
    s->path = req->path;
    s->query = req->query;
    s->headers = header_lines(*req);
    s->had_body = req->body != nullptr;
    s->body = req->body ? std::string(req->body->data, req->body->written) : "";
    resp->status = s->status;
    if (!s->type.empty()) snprintf(resp->content_type, sizeof resp->content_type, "%s", s->type.c_str());
    if (!s->answer.empty()) {
        resp->body = nullptr;
        if (char_to_nstr_ex(s->answer.data(), s->answer.size(), &resp->body) != 1) resp->body = nullptr;
    }
}

void nothing(N_MOCK_REQUEST *, N_MOCK_RESPONSE *, void *) {}

// A server on a port of its own, served on a thread, stopped and freed at the end.
// The loop starts at once unless asked to wait for run().
struct Server {
    N_MOCK_SERVER *s = nullptr;
    std::thread t;
    long long stop_ms = -1;
    Server(N_MOCK_HANDLER h, void *user, const N_MOCK_SERVER_OPTIONS *options = nullptr, bool run_now = true) {
        s = n_mock_server_start_ex(0, h, user, options);
        if (run_now) run();
    }
    void run() {
        if (s && !t.joinable()) t = std::thread([this] { n_mock_server_run(s); });
    }
    // Time from the stop request to the loop's return.
    long long stop() {
        if (!t.joinable()) return stop_ms;
        long long t0 = qvnettest::now_ms();
        n_mock_server_stop(s);
        t.join();
        stop_ms = qvnettest::now_ms() - t0;
        return stop_ms;
    }
    ~Server() {
        stop();
        n_mock_server_free(&s);
    }
    std::string port() const { return std::to_string(s->port); }
};

std::string python_client(const std::string &port, const char *method, const char *target, const std::string &body) {
    TempDir dir;
    std::string bodyfile = "-";
    if (!body.empty()) {
        bodyfile = dir.file("body");
        qvtest::write_file(bodyfile, body);
    }
    std::string out;
    EXPECT_EQ(qvtest::run_python("http_xcheck.py", {"client", port, method, target, bodyfile}, "", &out), 0) << out;
    return out;
}

TEST(MockServer, DoNothingHandlerAnswers404ToPythonAndCurl) {
    Server srv(nothing, nullptr);
    ASSERT_NE(srv.s, nullptr);
    EXPECT_EQ(python_client(srv.port(), "GET", "/x", ""),
              "404 Not Found\nContent-Type: text/plain\nContent-Length: 0\nConnection: close\n\n\n");
    std::string out;
    ASSERT_EQ(qvtest::run_command("curl --noproxy '*' -s -i --max-time 60 http://127.0.0.1:" + srv.port() + "/y", &out), 0);
    EXPECT_EQ(out, "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(MockServer, HandlerSeesTheRequestAndAnswers) {
    Seen seen;
    seen.status = 200;
    seen.type = "application/json";
    seen.answer = std::string("{\"ok\":1}\0tail", 13);
    Server srv(record, &seen);
    ASSERT_NE(srv.s, nullptr);
    std::string out;
    ASSERT_EQ(qvtest::run_command("curl --noproxy '*' -s -i --max-time 60 -H 'X-Test: 7' 'http://127.0.0.1:" + srv.port() + "/api/v1?k=v&w'", &out), 0);
    EXPECT_EQ(out, std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 13\r\nConnection: close\r\n\r\n") +
                       seen.answer);
    {
        std::lock_guard<std::mutex> g(seen.m);
        EXPECT_EQ(seen.method, "GET");
        EXPECT_EQ(seen.path, "/api/v1");
        EXPECT_EQ(seen.query, "k=v&w");
        EXPECT_NE(std::find(seen.headers.begin(), seen.headers.end(), "X-Test: 7"), seen.headers.end());
        EXPECT_FALSE(seen.had_body);
    }
    {
        std::lock_guard<std::mutex> g(seen.m);
        seen.status = 201;
        seen.answer.clear();
        seen.type.clear();
    }
    EXPECT_EQ(python_client(srv.port(), "GET", "/plain", ""),
              "201 Unknown\nContent-Type: text/plain\nContent-Length: 0\nConnection: close\n\n\n");
    std::lock_guard<std::mutex> g(seen.m);
    EXPECT_EQ(seen.path, "/plain");
    EXPECT_EQ(seen.query, "");
    EXPECT_EQ(seen.requests, 2);
}

// A body with zero bytes arrives whole, as its Content-Length says.
TEST(MockServer, BinaryBodiesComeWhole) {
    Seen seen;
    seen.status = 204;
    Server srv(record, &seen);
    ASSERT_NE(srv.s, nullptr);
    std::string body("\x00\x01\x02 binary \x00\xff\x00 end", 17);
    std::string out = python_client(srv.port(), "POST", "/upload", body);
    EXPECT_EQ(out.substr(0, out.find('\n')), "204 No Content");
    std::lock_guard<std::mutex> g(seen.m);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body, body);
}

int connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 60000) == 1) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, (size_t)n);
    }
    return out;
}

// Sends `req` (then ends its sending side when asked) while reading what
// comes back, until the server closes or 60 s pass: a refusal may come
// before the whole request is sent. The sending stops when the server takes
// no more.
std::string talk(int port, const std::string &req, bool shut) {
    int fd = connect_loopback(port);
    if (fd < 0) return "<no connection>";
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    size_t sent = 0;
    bool sending = true;
    std::string out;
    long long t0 = qvnettest::now_ms();
    while (qvnettest::now_ms() - t0 < 60000) {
        if (sending && sent == req.size()) {
            if (shut) shutdown(fd, SHUT_WR);
            sending = false;
        }
        pollfd p{fd, (short)(POLLIN | (sending ? POLLOUT : 0)), 0};
        if (poll(&p, 1, 1000) < 0) break;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[65536];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                out.append(buf, (size_t)n);
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
        }
        if (sending && (p.revents & POLLOUT)) {
            ssize_t w = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
            if (w > 0) sent += (size_t)w;
            else if (errno != EAGAIN && errno != EINTR) sending = false;
        }
    }
    close(fd);
    return out;
}

std::string status_line(const std::string &answer) { return answer.substr(0, answer.find("\r\n")); }

// A head of exactly `n` bytes: the request line, one padding field, the blank line.
std::string head_of(size_t n, const std::string &extra = "") {
    std::string h = "POST /h HTTP/1.1\r\n" + extra + "X-Pad: ";
    return h + std::string(n - h.size() - 4, 'p') + "\r\n\r\n";
}

// What the handler would be handed is either whole or refused with a status
// of its own; nothing is cut. Default limits, and small ones set by options.
TEST(MockServer, RequestsPastTheLimitsAreRefusedNotCut) {
    Seen seen;
    seen.status = 200;
    Server def(record, &seen);
    N_MOCK_SERVER_OPTIONS small_limits{100, 10, N_MOCK_READ_DEADLINE_MS};
    Server small(record, &seen, &small_limits);
    ASSERT_NE(def.s, nullptr);
    ASSERT_NE(small.s, nullptr);
    const std::string line100k = "GET / HTTP/1.1\r\nX: " + std::string(100000, 'a') + "\r\n\r\n";
    auto body_of = [](size_t n) { return "POST /b HTTP/1.1\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, 'b'); };
    struct {
        const char *name;
        bool small;
        std::string req;
        bool shut;
        const char *status;
        size_t body;  // the body the handler saw, when it was called
    } cases[] = {
        {"head of the largest size", false, head_of(N_MOCK_HEAD_MAX), false, "HTTP/1.1 200 OK", 0},
        {"head one byte longer", false, head_of(N_MOCK_HEAD_MAX + 1), false, "HTTP/1.1 431 Unknown", 0},
        {"a 100 KB header line", false, line100k, false, "HTTP/1.1 431 Unknown", 0},
        {"100 KB without a line end", false, "GET /" + std::string(100000, 'a'), true, "HTTP/1.1 431 Unknown", 0},
        {"a body of 20000 bytes", false, body_of(20000), false, "HTTP/1.1 200 OK", 20000},
        {"a body of the largest size", false, body_of(N_MOCK_BODY_MAX), false, "HTTP/1.1 200 OK", N_MOCK_BODY_MAX},
        {"a body one byte larger", false, body_of(N_MOCK_BODY_MAX + 1), false, "HTTP/1.1 413 Unknown", 0},
        {"a length past any size", false, "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\nabc", false,
         "HTTP/1.1 413 Unknown", 0},
        {"a body cut short by the end of sending", false, "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", true,
         "HTTP/1.1 400 Unknown", 0},
        {"a negative length", false, "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\nabc", false, "HTTP/1.1 400 Unknown", 0},
        {"a length that is not a number", false, "POST / HTTP/1.1\r\nContent-Length: 1a\r\n\r\nabc", false, "HTTP/1.1 400 Unknown", 0},
        {"two lengths that differ", false, "POST / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 2\r\n\r\nab", false,
         "HTTP/1.1 400 Unknown", 0},
        {"the same length twice", false, "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab", false,
         "HTTP/1.1 200 OK", 2},
        {"a chunked body", false, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false,
         "HTTP/1.1 501 Unknown", 0},
        {"a path longer than its field", false, "GET /" + std::string(2047, 'p') + " HTTP/1.1\r\n\r\n", false, "HTTP/1.1 414 Unknown", 0},
        {"a path that fills its field", false, "GET /" + std::string(2046, 'p') + " HTTP/1.1\r\n\r\n", false, "HTTP/1.1 200 OK", 0},
        {"a query longer than its field", false, "GET /?" + std::string(2048, 'q') + " HTTP/1.1\r\n\r\n", false, "HTTP/1.1 414 Unknown",
         0},
        {"a method longer than its field", false, "ABCDEFGHIJKLMNOP / HTTP/1.1\r\n\r\n", false, "HTTP/1.1 400 Unknown", 0},
        {"a head without its blank line, then the end", false, "GET /x HTTP/1.1\r\nA: b\r\n", true, "HTTP/1.1 200 OK", 0},
        // A head the client ends without its blank line meets the same
        // checks as a whole one: its fields would be cut just the same.
        {"no blank line: a path longer than its field", false, "GET /" + std::string(3000, 'p') + " HTTP/1.1\r\n", true,
         "HTTP/1.1 414 Unknown", 0},
        {"no blank line: a method longer than its field", false, "ABCDEFGHIJKLMNOPQRS / HTTP/1.1\r\nA: b\r\n", true,
         "HTTP/1.1 400 Unknown", 0},
        {"no blank line: a chunked body", false, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", true, "HTTP/1.1 501 Unknown",
         0},
        {"no blank line: a length that is not a number", false, "POST / HTTP/1.1\r\nContent-Length: zz\r\n", true,
         "HTTP/1.1 400 Unknown", 0},
        {"no blank line: a length claimed, no body", false, "POST / HTTP/1.1\r\nContent-Length: 3\r\n", true, "HTTP/1.1 400 Unknown",
         0},
        {"no blank line: a length of zero", false, "POST / HTTP/1.1\r\nContent-Length: 0\r\n", true, "HTTP/1.1 200 OK", 0},
        // The handler reads the fields as C texts: a zero byte would hand it
        // "/a" for "/a\0/../secret", or a header line cut short.
        {"a zero byte in the target", false, lit("GET /a\0/../b HTTP/1.1\r\n\r\n"), false, "HTTP/1.1 400 Unknown", 0},
        {"a zero byte in a header line", false, lit("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n"), false, "HTTP/1.1 400 Unknown", 0},
        {"no blank line: a zero byte in the target", false, lit("GET /a\0b HTTP/1.1\r\n"), true, "HTTP/1.1 400 Unknown", 0},
        {"a zero byte in the body", false, lit("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\na\0b"), false, "HTTP/1.1 200 OK", 3},
        {"small: head at the limit", true, head_of(100), false, "HTTP/1.1 200 OK", 0},
        {"small: head past the limit", true, head_of(101), false, "HTTP/1.1 431 Unknown", 0},
        {"small: body at the limit", true, body_of(10), false, "HTTP/1.1 200 OK", 10},
        {"small: body past the limit", true, body_of(11), false, "HTTP/1.1 413 Unknown", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int before;
        {
            std::lock_guard<std::mutex> g(seen.m);
            before = seen.requests;
        }
        const std::string answer = talk((c.small ? small : def).s->port, c.req, c.shut);
        EXPECT_EQ(status_line(answer), c.status) << answer.substr(0, 200);
        EXPECT_NE(answer.find("\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"), std::string::npos) << answer.substr(0, 200);
        std::lock_guard<std::mutex> g(seen.m);
        const bool served = strcmp(c.status, "HTTP/1.1 200 OK") == 0;
        EXPECT_EQ(seen.requests, before + (served ? 1 : 0));
        if (served) { EXPECT_EQ(seen.body.size(), c.body); }
    }
}

// The refusals reach a real client whole: the server reads on while the
// client still sends, so its close does not reset the answer away.
TEST(MockServer, RefusalsReachCurl) {
    Seen seen;
    seen.status = 200;
    Server srv(record, &seen);
    ASSERT_NE(srv.s, nullptr);
    TempDir dir;
    qvtest::write_file(dir.file("big"), std::string(N_MOCK_BODY_MAX + 1, 'b'));
    qvtest::write_file(dir.file("fits"), std::string(N_MOCK_BODY_MAX, 'b'));
    const std::string url = " 'http://127.0.0.1:" + srv.port() + "/c'";
    struct {
        const char *name;
        std::string args;
        const char *code;
    } cases[] = {
        {"a body over the limit", "--data-binary @" + dir.file("big"), "413"},
        {"a body at the limit", "--data-binary @" + dir.file("fits"), "200"},
        {"a header line over the limit", "-H 'X-Big: " + std::string(N_MOCK_HEAD_MAX, 'h') + "'", "431"},
        {"a chunked upload", "-H 'Transfer-Encoding: chunked' --data-binary @" + dir.file("fits"), "501"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(qvtest::run_command("curl --noproxy '*' -s -o /dev/null -w '%{http_code}' --max-time 60 " + c.args + url, &out), 0);
        EXPECT_EQ(out, c.code);
    }
    std::lock_guard<std::mutex> g(seen.m);
    EXPECT_EQ(seen.requests, 1);
    EXPECT_EQ(seen.body.size(), N_MOCK_BODY_MAX);
}

// The handler's answer is pasted into the head: a content type with a line
// break, or a status that is not three digits, is answered with 500 instead.
TEST(MockServer, HandlerAnswersThatWouldBreakTheHeadGive500) {
    struct {
        const char *name;
        int status;
        const char *type;
        const char *want;
    } cases[] = {
        {"CR LF in the type", 200, "text/plain\r\nSet-Cookie: a=1", "HTTP/1.1 500 Internal Server Error"},
        {"LF in the type", 200, "text/plain\nX: 1", "HTTP/1.1 500 Internal Server Error"},
        {"a control byte in the type", 200, "text/\x01plain", "HTTP/1.1 500 Internal Server Error"},
        {"status of four digits", 2000, "text/plain", "HTTP/1.1 500 Internal Server Error"},
        {"negative status", -1, "text/plain", "HTTP/1.1 500 Internal Server Error"},
        {"a plain answer", 299, "application/x; a=\"b c\"", "HTTP/1.1 299 Unknown"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        seen.status = c.status;
        seen.type = c.type;
        seen.answer = "body";
        Server srv(record, &seen);
        ASSERT_NE(srv.s, nullptr);
        const std::string answer = talk(srv.s->port, "GET / HTTP/1.1\r\n\r\n", false);
        EXPECT_EQ(status_line(answer), c.want);
        const bool ok = strncmp(c.want, "HTTP/1.1 500", 12) != 0;
        const std::string rest = answer.substr(answer.find("\r\n") + 2);
        EXPECT_EQ(rest, ok ? "Content-Type: " + std::string(c.type) + "\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody"
                           : std::string("Content-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
    }
}

// One connection is served at a time, so a client that sends its head a
// byte now and then must not hold the server: at its read deadline (a short
// one here) it is dropped and the next client is served. Both clients have
// sent what they will before the loop starts, so the second one's request
// is already waiting when it is taken.
TEST(MockServer, AStalledClientIsDroppedAtItsDeadline) {
    Seen seen;
    seen.status = 200;
    N_MOCK_SERVER_OPTIONS o{N_MOCK_HEAD_MAX, N_MOCK_BODY_MAX, 500};
    Server srv(record, &seen, &o, false);
    ASSERT_NE(srv.s, nullptr);
    int slow = connect_loopback(srv.s->port);
    ASSERT_GE(slow, 0);
    ASSERT_EQ(send(slow, "GET /slow HTTP/1.1\r\n", 20, MSG_NOSIGNAL), 20);
    int next = connect_loopback(srv.s->port);
    ASSERT_GE(next, 0);
    const std::string req = "GET /next HTTP/1.1\r\n\r\n";
    ASSERT_EQ(send(next, req.data(), req.size(), MSG_NOSIGNAL), (ssize_t)req.size());
    // The slow client keeps trickling, so no idle limit would ever see it
    // idle; the trickle ends when the server drops it or the test ends.
    int stop_fd = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(stop_fd, 0);
    std::thread trickle([slow, stop_fd] {
        pollfd p{stop_fd, POLLIN, 0};
        while (poll(&p, 1, 50) == 0)
            if (send(slow, "X", 1, MSG_NOSIGNAL) != 1) break;
    });
    srv.run();
    const std::string answer = read_all(next);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    // The slow client was closed, with a 408 when that could still be read
    // (bytes it sent after the last read may reset the connection instead).
    std::string dropped;
    bool closed = false;
    pollfd p{slow, POLLIN, 0};
    while (!closed && poll(&p, 1, 60000) == 1) {
        char buf[4096];
        ssize_t n = recv(slow, buf, sizeof buf, 0);
        if (n > 0) dropped.append(buf, (size_t)n);
        else closed = n == 0 || errno == ECONNRESET;
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(dropped.empty() || status_line(dropped) == "HTTP/1.1 408 Unknown") << dropped;
    uint64_t one = 1;
    EXPECT_EQ(write(stop_fd, &one, sizeof one), (ssize_t)sizeof one);
    trickle.join();
    close(stop_fd);
    close(slow);
    close(next);
    std::lock_guard<std::mutex> g(seen.m);
    EXPECT_EQ(seen.requests, 1);
    EXPECT_EQ(seen.path, "/next");
}

// The number of connections waiting in a listener's accept queue (Linux
// reports it for a listening socket in tcpi_unacked).
int accept_queue(int listen_fd) {
    tcp_info ti{};
    socklen_t len = sizeof ti;
    if (getsockopt(listen_fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return -1;
    return (int)ti.tcpi_unacked;
}

TEST(MockServer, StopsWithAnIdleClientConnected) {
    Seen seen;
    Server srv(record, &seen);
    ASSERT_NE(srv.s, nullptr);
    int fd = connect_loopback(srv.s->port);
    ASSERT_GE(fd, 0);
    // Wait until the server has taken the connection off the queue: it is
    // then waiting for the idle client's request.
    long long t0 = qvnettest::now_ms();
    while (accept_queue(srv.s->listener->link.sock) != 0 && qvnettest::now_ms() - t0 < 60000) usleep(1000);
    ASSERT_EQ(accept_queue(srv.s->listener->link.sock), 0);
    long long took = srv.stop();
    // Generous: the stop wakes the wait at once; the figure is reported here
    // and measured in bench_http.
    EXPECT_LT(took, 60000);
    std::printf("stop with an idle client connected took %lld ms\n", took);
    // The idle client was dropped without an answer.
    EXPECT_EQ(read_all(fd), "");
    close(fd);
    std::lock_guard<std::mutex> g(seen.m);
    EXPECT_EQ(seen.requests, 0);
}

// Answers "/big" with more than loopback socket buffers take in, so that a
// client not reading it leaves the server waiting to send; anything else
// with "small".
std::atomic<int> big_answers{0};
void big_or_small(N_MOCK_REQUEST *req, N_MOCK_RESPONSE *resp, void *) {
    static constexpr size_t kBig = 32u << 20;
    resp->status = 200;
    const bool big = strcmp(req->path, "/big") == 0;
    resp->body = new_nstr(big ? kBig : 8);
    if (!resp->body) return;
    if (big) {
        memset(resp->body->data, 'x', kBig);
        resp->body->written = kBig;
        big_answers++;
    } else {
        resp->body->written = (size_t)snprintf(resp->body->data, 8, "small");
    }
}

// A loop on a thread of its own that says when it has returned, so a loop
// stuck in a send is seen without joining it.
struct Loop {
    N_MOCK_SERVER *s;
    std::atomic<bool> ended{false};
    std::thread t;
    explicit Loop(N_MOCK_SERVER *server) : s(server), t([this] {
        n_mock_server_run(s);
        ended = true;
    }) {}
    bool wait_ended() {
        long long t0 = qvnettest::now_ms();
        while (!ended && qvnettest::now_ms() - t0 < 60000) usleep(1000);
        return ended;
    }
};

// A client that asks for a large answer and reads none of it cannot hold
// the server: the send gives up at the deadline (the next client is then
// served) and at a stop.
TEST(MockServer, AClientThatReadsNothingCannotHoldTheServer) {
    {
        N_MOCK_SERVER_OPTIONS o{0, 0, 500};
        N_MOCK_SERVER *srv = n_mock_server_start_ex(0, big_or_small, nullptr, &o);
        ASSERT_NE(srv, nullptr);
        Loop loop(srv);
        int stuck = connect_loopback(srv->port);
        ASSERT_GE(stuck, 0);
        const std::string big = "GET /big HTTP/1.1\r\n\r\n", small = "GET /small HTTP/1.1\r\n\r\n";
        ASSERT_EQ(send(stuck, big.data(), big.size(), MSG_NOSIGNAL), (ssize_t)big.size());
        int next = connect_loopback(srv->port);
        ASSERT_GE(next, 0);
        ASSERT_EQ(send(next, small.data(), small.size(), MSG_NOSIGNAL), (ssize_t)small.size());
        const std::string answer = read_all(next);
        EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
        EXPECT_EQ(answer.substr(answer.size() < 5 ? 0 : answer.size() - 5), "small");
        close(stuck);  // frees a loop that is still stuck, so the test ends
        close(next);
        n_mock_server_stop(srv);
        EXPECT_TRUE(loop.wait_ended());
        loop.t.join();
        n_mock_server_free(&srv);
    }
    {
        // No deadline within the test's time: only the stop can end the send.
        N_MOCK_SERVER_OPTIONS o{0, 0, INT_MAX};
        N_MOCK_SERVER *srv = n_mock_server_start_ex(0, big_or_small, nullptr, &o);
        ASSERT_NE(srv, nullptr);
        Loop loop(srv);
        const int before = big_answers;
        int stuck = connect_loopback(srv->port);
        ASSERT_GE(stuck, 0);
        const std::string big = "GET /big HTTP/1.1\r\n\r\n";
        ASSERT_EQ(send(stuck, big.data(), big.size(), MSG_NOSIGNAL), (ssize_t)big.size());
        long long t0 = qvnettest::now_ms();
        while (big_answers == before && qvnettest::now_ms() - t0 < 60000) usleep(1000);
        ASSERT_GT(big_answers, before);
        n_mock_server_stop(srv);
        EXPECT_TRUE(loop.wait_ended());
        close(stuck);
        loop.t.join();
        n_mock_server_free(&srv);
    }
}

TEST(MockServer, StartFailures) {
    EXPECT_EQ(n_mock_server_start(0, nullptr, nullptr), nullptr);
    Server first(nothing, nullptr);
    ASSERT_NE(first.s, nullptr);
    qvtest::LogCapture log;
    N_MOCK_SERVER *second = n_mock_server_start(first.s->port, nothing, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_TRUE(log.contains("n_mock_server_start: failed to listen on port " + first.port()));
    N_MOCK_SERVER *none = nullptr;
    n_mock_server_free(&none);
    n_mock_server_free(nullptr);
    n_mock_server_stop(nullptr);
    EXPECT_EQ(n_mock_server_run(nullptr), 0);
}

}  // namespace
