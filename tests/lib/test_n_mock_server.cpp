// The mock HTTP server: its request split, then the server on loopback
// answering curl, Python's http.client and raw sockets, binary bodies kept
// whole, the 8191-byte cut, and a stop with an idle client connected.
#include "n_mock_server.h"

#include "net_test_helpers.h"
#include "qv_test_support.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>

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
struct Server {
    N_MOCK_SERVER *s = nullptr;
    std::thread t;
    long long stop_ms = -1;
    Server(N_MOCK_HANDLER h, void *user) {
        s = n_mock_server_start(0, h, user);
        if (s) t = std::thread([this] { n_mock_server_run(s); });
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
    ASSERT_EQ(qvtest::run_command("curl -s -i --max-time 60 http://127.0.0.1:" + srv.port() + "/y", &out), 0);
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
    ASSERT_EQ(qvtest::run_command("curl -s -i --max-time 60 -H 'X-Test: 7' 'http://127.0.0.1:" + srv.port() + "/api/v1?k=v&w'", &out), 0);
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

TEST(MockServer, RequestsAreCutAt8191Bytes) {
    Seen seen;
    seen.status = 200;
    Server srv(record, &seen);
    ASSERT_NE(srv.s, nullptr);
    const std::string head = "POST /big HTTP/1.1\r\nContent-Length: 9000\r\n\r\n";
    std::string req = head + std::string(9000, 'b');
    int fd = connect_loopback(srv.s->port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), (ssize_t)req.size());
    std::string answer = read_all(fd);
    close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    std::lock_guard<std::mutex> g(seen.m);
    EXPECT_EQ(seen.body.size(), N_MOCK_REQUEST_MAX - head.size());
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
