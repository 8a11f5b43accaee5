// Server-Sent-Events client: the byte feeder over every way of cutting its
// input (lines, fields, events, caps, chunked coding), and the client against
// Python's http.server sending chunked streams, directly, over TLS with the
// certificate checked, and through nginx as a proxy.
#include "n_sse.h"

#include "n_log.h"
#include "net_test_helpers.h"
#include "qv_test_support.h"
#include "test_n_websocket_peers.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using qvtest::LogCapture;
using qvtest::TempDir;
using qvwstest::Peer;
using qvwstest::pki;

namespace {

const auto *const pki_env = ::testing::AddGlobalTestEnvironment(new qvwstest::PkiEnv);

// One delivered event as text: "event|data|id|retry", "-" for a null text.
std::string show(const N_SSE_EVENT *e) {
    // Renders a null text as "-" so that an absent field differs from an empty one, as in the
    // expected "-|ünïcödé ✓||0", where the id was sent but empty.
    auto t = [](const N_STR *s) { return s ? std::string(s->data, s->written) : std::string("-"); };
    return t(e->event) + "|" + t(e->data) + "|" + t(e->id) + "|" + std::to_string(e->retry);
}

// Gathers every delivered event, in order, as the text from show, for the assertions to compare.
struct Seen {
    std::vector<std::string> events;
    int stop_after = 0;  // n_sse_stop from the callback after this many events (0: never)
};

void collect(N_SSE_EVENT *e, N_SSE_CONN *conn, void *user) {
    auto *seen = static_cast<Seen *>(user);
    seen->events.push_back(show(e));
    // Asks for a stop as soon as the count reaches stop_after; with stop_after 1 the first event
    // is the last one seen, and the feeder then returns N_SSE_FEED_STOPPED.
    if (seen->stop_after && (int)seen->events.size() >= seen->stop_after) n_sse_stop(conn);
}

// Feeds `body` in pieces of `step` bytes (0: whole); the events and the last result.
struct Fed {
    std::vector<std::string> events;
    int result = N_SSE_FEED_MORE;
};
// Builds a fresh parser for each call, so no state leaks between cases; content_length -1 means no
// known length, and a data_max of 0 keeps the parser's own default cap.
Fed feed(const std::string &body, size_t step, int chunked = 0, int64_t content_length = -1, size_t data_max = 0, int stop_after = 0) {
    N_SSE_PARSER p;
    n_sse_parser_init(&p, chunked, content_length);
    if (data_max) p.data_max = data_max;
    Seen seen;
    seen.stop_after = stop_after;
    // Zero-initialised, with only the callback and its user pointer set: the feeder needs nothing
    // else of a connection to deliver events or honour a stop.
    N_SSE_CONN conn{};
    conn.on_event = collect;
    conn.user_data = &seen;
    Fed out;
    // The i == 0 term makes an empty body still produce one feed of zero bytes, so a
    // Content-Length of 0 can report its end.
    for (size_t i = 0; i < body.size() || i == 0;) {
        // The last piece is whatever is left; a 20-byte body with step 7 goes in as 7, 7 and 6
        // bytes.
        size_t n = step ? std::min(step, body.size() - i) : body.size();
        out.result = n_sse_parser_feed(&p, body.data() + i, n, &conn);
        i += n;
        // Stops at the first result other than MORE, so no bytes are fed after an end, a stop or
        // an error; an empty body must break here because i never advances past 0.
        if (out.result != N_SSE_FEED_MORE || body.empty()) break;
    }
    n_sse_parser_clean(&p);
    out.events = seen.events;
    return out;
}

// Wraps the body in HTTP chunked coding: a hex size line, the piece, CRLF, then the zero chunk and
// an empty trailer. A 9-byte body in pieces of 3 becomes "3\r\ndat\r\n" three times, then
// "0\r\n\r\n".
std::string chunked(const std::string &body, size_t size) {
    std::string out;
    char line[32];
    for (size_t i = 0; i < body.size(); i += size) {
        std::string piece = body.substr(i, size);
        snprintf(line, sizeof line, "%zx\r\n", piece.size());
        out += line + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// ---------------------------------------------------------------- the feeder

TEST(SseFeeder, LinesFieldsAndEvents) {
    // The 10000-byte lines below are cut to 8191 bytes including the field name, so "data: " (6
    // bytes) leaves 8185 bytes of value, "id: " (4) leaves 8187 and "event: " (7) leaves 8184.
    const std::string long_value(9994, 'x');
    struct Case {
        const char *name;
        std::string body;
        std::vector<std::string> events;
    } cases[] = {
        {"two data lines", "data: a\ndata: b\n\n", {"-|a\nb|-|0"}},
        {"CR LF lines, no space after the colon", "data:x\r\n\r\n", {"-|x|-|0"}},
        {"CR-only lines", "data: a\rdata: b\r\r", {"-|a\nb|-|0"}},
        {"mixed line ends", "data: a\r\n\rdata: b\n\r\ndata: c\r\r\n", {"-|a|-|0", "-|b|-|0", "-|c|-|0"}},
        {"a name without data carries over", "event: up\n\ndata: 1\n\n", {"up|1|-|0"}},
        {"comments deliver nothing", ": ping\n\n:\n\n", {}},
        {"retry as a number", "retry: 3000\ndata: z\n\n", {"-|z|-|3000"}},
        {"retry that is no number is ignored", "retry: soon\ndata: z\n\n", {"-|z|-|0"}},
        {"fields are cleared after an event", "event: e\nid: 1\nretry: 5\ndata: a\n\ndata: b\n\n", {"e|a|1|5", "-|b|-|0"}},
        {"the last name and id win", "event: a\nevent: b\nid: 1\nid: 2\ndata: d\n\n", {"b|d|2|0"}},
        {"a field without colon has an empty value", "data\ndata\n\n", {"-|\n|-|0"}},
        {"only one leading space goes", "data:   three\n\n", {"-|  three|-|0"}},
        {"unknown fields are ignored", "foo: bar\ndata: d\n\n", {"-|d|-|0"}},
        {"a line of 10000 bytes keeps 8191", "data: " + long_value + "\n\n", {"-|" + long_value.substr(0, 8185) + "|-|0"}},
        {"gigantic id and event name are cut at the line cap",
         "id: " + long_value + "\nevent: " + long_value + "\ndata: d\n\n", {long_value.substr(0, 8184) + "|d|" + long_value.substr(0, 8187) + "|0"}},
        {"a retry of 10000 digits stops short of overflowing", "retry: " + std::string(10000, '9') + "\ndata: r\n\n",
         {"-|r|-|" + std::string(18, '9')}},
        {"an event without its blank line is not delivered", "data: a\n", {}},
        {"a lone CR then LF is one line end", "data: a\r", {}},
    };
    // Each case is checked whole and in pieces of 1, 2 and 7 bytes, so every split point is met,
    // including one between a CR and the LF after it.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t step : {size_t(0), size_t(1), size_t(2), size_t(7)}) {
            SCOPED_TRACE(step);
            Fed f = feed(c.body, step);
            EXPECT_EQ(f.events, c.events);
            // Without framing, the body has no end the feeder can see, so it still wants more
            // after the last byte.
            EXPECT_EQ(f.result, N_SSE_FEED_MORE);
            // The same bytes in chunked coding, in chunks of three.
            Fed g = feed(chunked(c.body, 3), step, 1);
            EXPECT_EQ(g.events, c.events);
            EXPECT_EQ(g.result, N_SSE_FEED_END);
        }
    }
}

TEST(SseFeeder, DataCapDropsTheWholeEventOnly) {
    LogCapture log;
    // With a cap of 10, the joined data "12345\n67890" is 11 bytes and is dropped as a whole,
    // while the next event is delivered. The log names n_sse_connect even though only the feeder
    // runs here.
    Fed f = feed("data: 12345\ndata: 67890\n\ndata: ok\n\n", 0, 0, -1, 10);
    EXPECT_EQ(f.events, std::vector<std::string>{"-|ok|-|0"});
    EXPECT_TRUE(log.contains("n_sse_connect: event data over 10 bytes dropped")) << log.text();
    // At the cap exactly it is delivered.
    f = feed("data: 12345\ndata: 6789\n\n", 1, 0, -1, 10);
    EXPECT_EQ(f.events, std::vector<std::string>{"-|12345\n6789|-|0"});
}

TEST(SseFeeder, StopFromTheCallbackLeavesTheRestUnread) {
    for (size_t step : {size_t(0), size_t(1)}) {
        // The second event sits in the same buffer yet is never delivered, whether the stop comes
        // within one feed or between single-byte feeds.
        Fed f = feed("data: 1\n\ndata: 2\n\n", step, 0, -1, 0, 1);
        EXPECT_EQ(f.events, std::vector<std::string>{"-|1|-|0"});
        EXPECT_EQ(f.result, N_SSE_FEED_STOPPED);
    }
}

// Each case is fed whole and byte by byte and checks both the events and the final result,
// including events delivered before a framing error ends the body.
TEST(SseFeeder, BodyFraming) {
    struct Case {
        const char *name;
        std::string body;
        int chunked;
        int64_t content_length;
        int result;
        std::vector<std::string> events;
    } cases[] = {
        {"Content-Length ends the body", "data: a\n\ndata: b\n\n", 0, 9, N_SSE_FEED_END, {"-|a|-|0"}},
        {"Content-Length 0", "data: a\n\n", 0, 0, N_SSE_FEED_END, {}},
        {"extensions and upper-case digits", "9;name=\"v\"\r\ndata: a\n\n\r\nA \r\ndata: bcd\n\r\n1\r\n\n\r\n0\r\n\r\n", 1, -1, N_SSE_FEED_END,
         {"-|a|-|0", "-|bcd|-|0"}},
        {"LF-only chunk lines", "9\ndata: a\n\n\n0\n\n", 1, -1, N_SSE_FEED_END, {"-|a|-|0"}},
        {"trailer fields", "9\r\ndata: a\n\n\r\n0\r\nX-T: 1\r\n\r\n", 1, -1, N_SSE_FEED_END, {"-|a|-|0"}},
        {"bytes after the last chunk are not read", "0\r\n\r\ndata: a\n\n", 1, -1, N_SSE_FEED_END, {}},
        {"not a size", "zz\r\n", 1, -1, N_SSE_FEED_BAD, {}},
        {"an empty size line", "\r\n", 1, -1, N_SSE_FEED_BAD, {}},
        {"no line end after the data", "9\r\ndata: a\n\nX", 1, -1, N_SSE_FEED_BAD, {"-|a|-|0"}},
        {"CR then not LF after the data", "9\r\ndata: a\n\n\rX", 1, -1, N_SSE_FEED_BAD, {"-|a|-|0"}},
        {"a size past 64 bits", "10000000000000000\r\n", 1, -1, N_SSE_FEED_BAD, {}},
        {"an endless size line", "1;" + std::string(2000, 'e'), 1, -1, N_SSE_FEED_BAD, {}},
        {"an endless trailer line", "0\r\nX: " + std::string(2000, 't'), 1, -1, N_SSE_FEED_BAD, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t step : {size_t(0), size_t(1)}) {
            // A Content-Length of 9 covers exactly "data: a\n\n", so b is never read. In the
            // extensions case, ";name=..." after the size is skipped, the size "A " with a
            // trailing space is 10, which fits "data: bcd\n", and a one-byte chunk holding "\n"
            // ends that event. The 17-digit size is 2^64, one past 64 bits, and the 2000-byte size
            // and trailer lines are refused as bad instead of being waited on.
            Fed f = feed(c.body, step, c.chunked, c.content_length);
            EXPECT_EQ(f.result, c.result) << step;
            EXPECT_EQ(f.events, c.events) << step;
        }
    }
}

// ---------------------------------------------------------------- real servers

const std::vector<std::string> kStreamEvents = {
    "-|first|-|3000",
    "update|line one\nline two\n|7|0",
    "named-only|no space after colon\n two spaces|-|0",
    "-|ünïcödé ✓||0",
};

// Runs the Python SSE peer script, which writes its listening port to a file for Peer to read;
// when TLS is asked for, the certificate and key paths are passed as extra arguments.
struct SseServer {
    TempDir dir;
    std::unique_ptr<Peer> peer;
    explicit SseServer(bool tls = false, const std::string &cert = "", const std::string &key = "") {
        std::vector<std::string> argv{"/usr/bin/python3", qvwstest::script("sse_peer.py"), dir.file("port")};
        if (tls) argv.insert(argv.end(), {cert, key});
        peer = std::make_unique<Peer>(argv, dir.file("port"), dir.file("log"));
    }
    std::string log() const { return qvtest::read_file(dir.file("log")); }
};

// nginx in front of `upstream_port`, passing the stream on unbuffered.
struct NginxProxy {
    TempDir dir;
    std::unique_ptr<qvtest::ChildProcess> server;
    int port = 0;
    // Nginx is run in the foreground with a single process, and its pid, logs and temporary paths
    // all sit in the temp dir, so it needs no system directories. Version 1.1 toward the upstream
    // lets the chunked stream through, and with buffering off each event is forwarded as it
    // arrives.
    explicit NginxProxy(const std::string &upstream_port) {
        const std::string tmp = dir.file("tmp");
        mkdir(tmp.c_str(), 0755);
        auto config_for = [&](int p) {
            qvtest::write_file(dir.file("nginx.conf"),
                               "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir.file("nginx.pid") + ";\nerror_log " +
                                   dir.file("error.log") + ";\nevents { worker_connections 16; }\nhttp {\n  access_log off;\n"
                                   "  client_body_temp_path " + tmp + "/body;\n  proxy_temp_path " + tmp + "/proxy;\n  fastcgi_temp_path " + tmp +
                                   "/fcgi;\n  uwsgi_temp_path " + tmp + "/uwsgi;\n  scgi_temp_path " + tmp + "/scgi;\n  server {\n    listen 127.0.0.1:" +
                                   std::to_string(p) + ";\n    location / {\n      proxy_pass http://127.0.0.1:" + upstream_port +
                                   ";\n      proxy_http_version 1.1;\n      proxy_buffering off;\n    }\n  }\n}\n");
            // -p sets the prefix, -c the config and -e the error log, so startup errors also land
            // where log() reads them.
            return std::vector<std::string>{"/usr/sbin/nginx", "-p", dir.path, "-c", dir.file("nginx.conf"), "-e", dir.file("error.log")};
        };
        // start_listening gets the config builder and a log for the child's output; the tests
        // treat a port of 0 as no proxy and print the error log.
        port = qvtest::start_listening(config_for, dir.file("out.log"), &server);
    }
    std::string log() const { return qvtest::read_file(dir.file("error.log")); }
};

// n_sse_connect returns only once the stream's loop has ended, so the events are complete by then.
// The connection is freed unless the caller asks to keep it through keep, and whatever was
// collected is returned even if connecting failed.
std::vector<std::string> run(const std::string &port, const std::string &path, int tls = 0, N_SSE_CONN **keep = nullptr) {
    Seen seen;
    N_SSE_CONN *c = n_sse_connect("127.0.0.1", port.c_str(), path.c_str(), tls, "quorvane-test/1", collect, &seen);
    EXPECT_NE(c, nullptr) << path;
    if (keep) *keep = c;
    else n_sse_conn_free(&c);
    return seen.events;
}

TEST(SseServers, ExactEventsDirectAndThroughNginx) {
    ASSERT_TRUE(qvtest::exists("/usr/sbin/nginx")) << "nginx (Debian package nginx-light) is not installed";
    SseServer srv;
    ASSERT_FALSE(srv.peer->port.empty()) << srv.log();
    NginxProxy proxy(srv.peer->port);
    ASSERT_NE(proxy.port, 0) << proxy.log();
    // The peer is asked for LF, CR or CRLF line ends, and both the direct and the proxied stream
    // must give the same four events each time.
    for (const char *eol : {"", "?eol=cr", "?eol=crlf"}) {
        SCOPED_TRACE(eol);
        EXPECT_EQ(run(srv.peer->port, std::string("/events") + eol), kStreamEvents);
        EXPECT_EQ(run(std::to_string(proxy.port), std::string("/events") + eol), kStreamEvents) << proxy.log();
    }
}

TEST(SseServers, RequestCarriesHostPortAgentAndAccept) {
    SseServer srv;
    ASSERT_FALSE(srv.peer->port.empty()) << srv.log();
    // /whoami answers with one event describing the request it got, which shows the Host line
    // carries the port.
    EXPECT_EQ(run(srv.peer->port, "/whoami"),
              std::vector<std::string>{"-|host=127.0.0.1:" + srv.peer->port + "|agent=quorvane-test/1|accept=text/event-stream|-|0"});
    Seen seen;
    // An empty user agent makes the peer report agent=None, so no User-Agent value reached it.
    N_SSE_CONN *c = n_sse_connect("127.0.0.1", srv.peer->port.c_str(), "/whoami", 0, "", collect, &seen);
    ASSERT_NE(c, nullptr);
    n_sse_conn_free(&c);
    EXPECT_EQ(seen.events, std::vector<std::string>{"-|host=127.0.0.1:" + srv.peer->port + "|agent=None|accept=text/event-stream|-|0"});
}

TEST(SseServers, OverTlsWithTheCertificateChecked) {
    ASSERT_NE(pki, nullptr);
    ASSERT_TRUE(pki->ok);
    // The leaf certificate from the test PKI is accepted, while the stranger's certificate must
    // fail the handshake, so that connect returns null.
    SseServer good(true, pki->leaf, pki->leaf_key);
    ASSERT_FALSE(good.peer->port.empty()) << good.log();
    EXPECT_EQ(run(good.peer->port, "/events", 1), kStreamEvents);
    SseServer stranger(true, pki->stranger, pki->stranger_key);
    ASSERT_FALSE(stranger.peer->port.empty()) << stranger.log();
    LogCapture log;
    Seen seen;
    EXPECT_EQ(n_sse_connect("127.0.0.1", stranger.peer->port.c_str(), "/events", 1, nullptr, collect, &seen), nullptr);
    EXPECT_TRUE(log.contains("n_sse_connect: SSL handshake failed")) << log.text();
    // Empties the OpenSSL error queue left by the failed handshake, so later tests do not find
    // stale errors in it.
    ERR_clear_error();
}

// A path, host or user agent that would end the request line or add header
// lines is refused before connecting (to a port that refuses, which it would
// report).
TEST(SseServers, TextsThatWouldSplitTheRequestAreRefused) {
    struct Case {
        const char *host, *path, *agent;
    } cases[] = {
        {"127.0.0.1", "/events HTTP/1.1\r\nX-Injected: 1\r\nX-Rest:", nullptr},
        {"127.0.0.1", "/a b", nullptr},
        {"127.0.0.1", "/a\x7f", nullptr},
        {"127.0.0.1", "", nullptr},
        {"127.0.0.1\r\nX-Injected: 1", "/events", nullptr},
        {"127.0.0.1", "/events", "agent/1\r\nX-Injected: 1"},
        {"127.0.0.1", "/events", "agent/1\n"},
    };
    // The closed port would log "TCP connect failed" if a connection were tried, so the absence of
    // that line proves each refusal comes first; the cases cover CRLF injection, a space, DEL
    // (0x7f), an empty path, and bad host and agent texts.
    qvnettest::ClosedPort closed;
    const std::string port = std::to_string(closed.port);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        SCOPED_TRACE(c.host);
        SCOPED_TRACE(c.agent ? c.agent : "-");
        LogCapture log;
        Seen seen;
        EXPECT_EQ(n_sse_connect(c.host, port.c_str(), c.path, 0, c.agent, collect, &seen), nullptr);
        EXPECT_TRUE(log.contains("n_sse_connect: path, host or user agent has control characters or spaces")) << log.text();
        EXPECT_FALSE(log.contains("TCP connect failed")) << "no connection was tried";
    }
    // A user agent may hold spaces, as they usually do.
    SseServer srv;
    ASSERT_FALSE(srv.peer->port.empty()) << srv.log();
    Seen seen;
    // Spaces are refused in the path and host but allowed in the user agent, which reaches the
    // server unchanged.
    N_SSE_CONN *c = n_sse_connect("127.0.0.1", srv.peer->port.c_str(), "/whoami", 0, "Mozilla/5.0 (X11; Linux) quorvane", collect, &seen);
    ASSERT_NE(c, nullptr);
    n_sse_conn_free(&c);
    EXPECT_EQ(seen.events, std::vector<std::string>{"-|host=127.0.0.1:" + srv.peer->port +
                                                        "|agent=Mozilla/5.0 (X11; Linux) quorvane|accept=text/event-stream|-|0"});
}

TEST(SseServers, AnswersOtherThan200Fail) {
    SseServer srv;
    ASSERT_FALSE(srv.peer->port.empty()) << srv.log();
    for (const char *path : {"/status503", "/nothing-here"}) {
        SCOPED_TRACE(path);
        LogCapture log;
        Seen seen;
        // Connect returns null without delivering any event, and the log carries the status line
        // the server sent.
        EXPECT_EQ(n_sse_connect("127.0.0.1", srv.peer->port.c_str(), path, 0, nullptr, collect, &seen), nullptr);
        EXPECT_TRUE(seen.events.empty());
        EXPECT_TRUE(log.contains("n_sse_connect: server did not return 200: HTTP/1.1 ")) << log.text();
    }
}

TEST(SseServers, EndlessLineAndHugeEventStayWithinTheirCaps) {
    SseServer srv;
    ASSERT_FALSE(srv.peer->port.empty()) << srv.log();
    // The endless line is cut at the same 8191-byte line cap as in the feeder (8185 x after "data:
    // "), and the event after it still arrives.
    EXPECT_EQ(run(srv.peer->port, "/long-line"), (std::vector<std::string>{"-|" + std::string(8185, 'x') + "|-|0", "-|after|-|0"}));
    LogCapture log;
    // In the connected client, the data cap is 1048576 bytes, as the log line shows; the oversized
    // event is dropped and the small one after it is kept.
    EXPECT_EQ(run(srv.peer->port, "/big-event"), std::vector<std::string>{"-|small|-|0"});
    EXPECT_TRUE(log.contains("event data over 1048576 bytes dropped")) << log.text();
}

// A body of known length ends the stream at its last byte, also when the
// server keeps the connection open afterwards, and also when it is empty.
TEST(SseServers, BodyOfKnownLengthEndsTheStream) {
    struct Case {
        const char *path;
        std::vector<std::string> events;
    } cases[] = {{"/sized", {"-|one|-|0"}}, {"/empty", {}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        SseServer srv;
        ASSERT_FALSE(srv.peer->port.empty()) << srv.log();
        Seen seen;
        // Atomics because the reader thread writes these while the main thread polls done and
        // later reads conn.
        std::atomic<N_SSE_CONN *> conn{nullptr};
        std::atomic<bool> done{false};
        std::thread reader([&] {
            conn = n_sse_connect("127.0.0.1", srv.peer->port.c_str(), c.path, 0, nullptr, collect, &seen);
            done = true;
        });
        // Waits up to kWaitMs for connect to return; it returns only if the parser saw the end of
        // the body, since the server may keep the socket open.
        const bool ended = qvtest::wait_until([&] { return done.load(); }, qvtest::kWaitMs);
        EXPECT_TRUE(ended) << "the loop still waits after the body";
        // A loop that never ended is freed by taking the server away (its
        // connection is reachable only through the callback, which an empty
        // body never calls).
        if (!ended) kill(srv.peer->child->pid, SIGKILL);
        reader.join();
        EXPECT_EQ(seen.events, c.events);
        N_SSE_CONN *k = conn.load();
        EXPECT_NE(k, nullptr);
        n_sse_conn_free(&k);
    }
}

// The /idle stream sends one event and then holds the connection, so a stop is the only way the
// loop ends.
TEST(SseServers, StopFromTheCallbackOrAnotherThread) {
    SseServer srv;
    ASSERT_FALSE(srv.peer->port.empty()) << srv.log();
    {
        // The server then says nothing and keeps the connection: only the
        // stop request can end the loop.
        Seen seen;
        seen.stop_after = 1;
        N_SSE_CONN *c = n_sse_connect("127.0.0.1", srv.peer->port.c_str(), "/idle", 0, nullptr, collect, &seen);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(seen.events, std::vector<std::string>{"-|first|-|0"});
        // After a stop from the callback, the connection still holds its network handle, and
        // n_sse_conn_free both releases it and nulls the caller's pointer.
        EXPECT_NE(c->netw, nullptr);
        n_sse_conn_free(&c);
        EXPECT_EQ(c, nullptr);
    }
    struct Shared {
        Seen seen;
        std::atomic<N_SSE_CONN *> conn{nullptr};
        std::atomic<int> events{0};
    } shared;
    // Stores the connection passed to the callback, so the main thread gets a handle it can stop,
    // and counts events in an atomic that the wait below polls.
    auto note = [](N_SSE_EVENT *e, N_SSE_CONN *conn, void *user) {
        auto *s = static_cast<Shared *>(user);
        s->seen.events.push_back(show(e));
        s->conn = conn;
        s->events++;
    };
    std::atomic<N_SSE_CONN *> done{nullptr};
    std::thread reader([&] { done = n_sse_connect("127.0.0.1", srv.peer->port.c_str(), "/idle", 0, nullptr, note, &shared); });
    ASSERT_TRUE(qvtest::wait_until([&] { return shared.events.load() == 1; }, qvtest::kWaitMs));
    // A stop from another thread ends the idle loop; connect then returns the connection, which is
    // freed here.
    n_sse_stop(shared.conn.load());
    reader.join();
    N_SSE_CONN *c = done.load();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(shared.seen.events, std::vector<std::string>{"-|first|-|0"});
    n_sse_conn_free(&c);
}

}  // namespace
