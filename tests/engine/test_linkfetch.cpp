// The link fetcher against nginx and against scripted peers, in network and
// mount namespaces of the test's own (see linkfetch_support.h): pages over
// HTTP and HTTPS, the redirect rules, the guard in front of every connect,
// the body limit, chunked bodies, bodies cut short, stalled peers, the Host
// header, and certificates for another name.
#include "engine_clock.h"
#include "linkfetch.h"
#include "linkfetch_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct result {
    int code = -1;
    std::string body, ctype;
};

result fetch(const std::string &url, size_t max_body, int timeout_s = 30) {
    result r;
    uint8_t *body = nullptr;
    size_t len = 0;
    char ctype[128];
    r.code = quorvane_linkfetch(url.c_str(), max_body, timeout_s, &body, &len, ctype, sizeof ctype);
    if (r.code == QV_LINKFETCH_OK) {
        r.body.assign(reinterpret_cast<char *>(body), len);
        r.ctype = ctype;
        std::free(body);
    } else if (body || len) {
        r.code = 100;  // a failure handed out a body
    }
    return r;
}

// One report line per case: "name code length ctype body-prefix".
std::string line(const std::string &name, const result &r) {
    return name + " " + std::to_string(r.code) + " " + std::to_string(r.body.size()) + " " + (r.ctype.empty() ? "-" : r.ctype) + " " +
           r.body.substr(0, 40) + "\n";
}

std::map<std::string, std::string> parse_report(const std::string &report) {
    std::map<std::string, std::string> m;
    std::istringstream in(report);
    std::string l;
    while (std::getline(in, l)) {
        const size_t sp = l.find(' ');
        if (sp != std::string::npos) m[l.substr(0, sp)] = l.substr(sp + 1);
    }
    return m;
}

struct web_case {
    const char *name, *url;
    size_t max_body;
    const char *want;  // "code length ctype body-prefix"
};

const web_case kWebCases[] = {
    {"http", "http://pub.test/page.html", 1000, "0 26 text/html <title>public page</title>"},
    {"https", "https://pub.test/page.html", 1000, "0 26 text/html <title>public page</title>"},
    {"https-by-address", "https://203.0.114.10/page.html", 1000, "0 26 text/html <title>public page</title>"},
    {"port-in-host", "http://pub.test:8080/page.html", 1000, "0 26 text/html <title>public page</title>"},
    {"ipv6-literal", "http://[2a01:4f8::10]:8080/page.html", 1000, "0 26 text/html <title>public page</title>"},
    {"three-redirects", "http://pub.test/hop1", 1000, "0 26 text/html <title>public page</title>"},
    {"three-redirects-tls", "https://pub.test/hop1", 1000, "0 26 text/html <title>public page</title>"},
    {"fourth-redirect", "http://pub.test/hop0", 1000, "4 0 - "},
    {"to-private", "http://pub.test/to-private", 1000, "2 0 - "},
    {"to-name-private", "http://pub.test/to-name-private", 1000, "2 0 - "},
    {"to-mapped", "http://pub.test/to-mapped", 1000, "2 0 - "},
    {"to-6to4", "http://pub.test/to-6to4", 1000, "2 0 - "},
    {"to-loopback", "http://pub.test/to-loopback", 1000, "2 0 - "},
    {"private-direct", "http://priv.test/secret.html", 1000, "2 0 - "},
    {"private-address", "http://10.20.30.40/secret.html", 1000, "2 0 - "},
    {"tls-to-clear", "https://pub.test/to-clear", 1000, "4 0 - "},
    {"wrong-host-cert", "https://wrong.test/page.html", 1000, "3 0 - "},
    {"not-found", "http://pub.test/none.html", 1000, "4 0 - "},
    {"limit-n", "http://pub.test/plain.html", 1000, "0 1000 text/html 0123456789pppppppppppppppppppppppppppppp"},
    {"limit-n+1", "http://pub.test/plain.html", 999, "5 0 - "},
    {"chunked-n", "http://pub.test/chunked.html", 1000, "0 1000 text/html 0123456789qqqqqqqqqqqqqqqqqqqqqqqqqqqqqq"},
    {"chunked-n+1", "http://pub.test/chunked.html", 999, "5 0 - "},
    {"chunked-tls", "https://pub.test/chunked.html", 1000, "0 1000 text/html 0123456789qqqqqqqqqqqqqqqqqqqqqqqqqqqqqq"},
};

}  // namespace

// Everything a real web server answers: the guard refuses every private
// form before a connect (nginx never logs the private page), redirects stop
// at the fourth answer and never leave TLS, the body limit holds at n and
// n+1 also for a chunked body, whose framing is removed.
TEST(LinkFetch, AgainstNginxInPrivateNetwork) {
    if (!qvtest::exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx (Debian package nginx-light) is not installed";
    qvtest::TempDir dir;
    if (std::string why = qvtest::linkfetch_prepare(dir, 1000); !why.empty()) GTEST_SKIP() << why;
    const std::string report = qvtest::report_from_child([&] {
        if (std::string why = qvtest::linkfetch_enter(dir); !why.empty()) return why;
        auto nginx = qvtest::linkfetch_nginx(dir);
        auto up = [] { return fetch("http://pub.test/page.html", 1000).code == 0; };
        if (!qvtest::wait_until(up, qvtest::kWaitMs)) return "SKIP nginx did not answer: " + qvtest::read_file(dir.file("error.log"));
        std::string out;
        for (const web_case &c : kWebCases) out += line(c.name, fetch(c.url, c.max_body));
        // The chunked page really travels chunked.
        std::string head;
        qvtest::run_command("curl --noproxy '*' -s -D - -o /dev/null http://pub.test/chunked.html", &head);
        out += std::string("chunked-head ") + (head.find("Transfer-Encoding: chunked") != std::string::npos ? "chunked" : head) + "\n";
        nginx->stop();
        return out;
    });
    if (report.rfind("SKIP", 0) == 0) GTEST_SKIP() << report;
    const auto got = parse_report(report);
    for (const web_case &c : kWebCases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(got.count(c.name)) << report;
        EXPECT_EQ(got.at(c.name), c.want);
    }
    EXPECT_EQ(got.count("chunked-head") ? got.at("chunked-head") : "", "chunked") << report;
    const std::string log = qvtest::read_file(dir.file("access.log"));
    // The private side and the clear-text target of the TLS redirect were never asked.
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    EXPECT_EQ(log.find("after-tls"), std::string::npos) << log;
    EXPECT_EQ(log.find(qvtest::kLfPriv), std::string::npos) << log;
    // Host carries a port other than the scheme's and brackets an IPv6 literal.
    EXPECT_NE(log.find("203.0.114.10 8080 pub.test:8080 /page.html\n"), std::string::npos) << log;
    EXPECT_NE(log.find("2a01:4f8::10 8080 [2a01:4f8::10]:8080 /page.html\n"), std::string::npos) << log;
    EXPECT_NE(log.find("203.0.114.10 80 pub.test /page.html\n"), std::string::npos) << log;
    EXPECT_NE(log.find("203.0.114.10 443 pub.test /page.html\n"), std::string::npos) << log;
}

namespace {

// Scripted answers by request path; "stall" paths keep the connection open
// without another byte until the peer ends.
struct raw_peer {
    int fd = -1, silent_fd = -1;
    std::thread t;
    std::atomic<bool> stop{false};
    std::vector<int> held;
    std::map<std::string, std::string> answers;

    bool start() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        silent_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(80);
        inet_pton(AF_INET, qvtest::kLfRaw, &a.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 8) != 0) return false;
        // Port 81 accepts connections in the kernel and never answers anything.
        a.sin_port = htons(81);
        if (bind(silent_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(silent_fd, 8) != 0) return false;
        t = std::thread([this] { serve(); });
        return true;
    }
    void serve() {
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            const int c = accept(fd, nullptr, nullptr);
            if (c < 0) continue;
            std::string req;
            char buf[2048];
            while (req.find("\r\n\r\n") == std::string::npos) {
                const ssize_t r = recv(c, buf, sizeof buf, 0);
                if (r <= 0) break;
                req.append(buf, static_cast<size_t>(r));
            }
            const size_t sp = req.find(' '), sp2 = req.find(' ', sp + 1);
            const std::string path = sp2 == std::string::npos ? "" : req.substr(sp + 1, sp2 - sp - 1);
            const std::string &ans = answers[path];
            (void)!send(c, ans.data(), ans.size(), MSG_NOSIGNAL);
            if (path.find("stall") != std::string::npos) {
                held.push_back(c);
                continue;
            }
            shutdown(c, SHUT_WR);
            while (recv(c, buf, sizeof buf, 0) > 0) {
            }
            close(c);
        }
    }
    ~raw_peer() {
        stop = true;
        if (t.joinable()) t.join();
        for (int c : held) close(c);
        if (fd >= 0) close(fd);
        if (silent_fd >= 0) close(silent_fd);
    }
};

struct raw_case {
    const char *name, *answer, *want;
    int timeout_s;
};

const raw_case kRawCases[] = {
    // a length promised and not delivered is a failure, not a shorter page
    {"cl-short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", "3 0 - ", 30},
    {"cl-extra", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", "0 5 - hello", 30},
    {"close-delimited", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nhello", "0 5 text/plain hello", 30},
    {"empty", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", "0 0 - ", 30},
    {"chunk-ext", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nX-T: a\r\n\r\n", "0 11 - hello world",
     30},
    {"chunk-short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "3 0 - ", 30},
    {"chunk-bad", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", "4 0 - ", 30},
    {"chunk-no-crlf", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n", "4 0 - ", 30},
    {"no-head", "garbage\r\n\r\n", "4 0 - ", 30},
    {"redirect-no-location", "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", "4 0 - ", 30},
    {"stall-body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", "3 0 - ", 1},
    {"stall-head", "HTTP/1.1 200 OK\r\n", "3 0 - ", 1},
};

}  // namespace

// Bodies that end early, run on or carry broken framing, and peers that
// stall with less than a second left: each ends in its failure code by the
// deadline, and no partial body is handed out.
TEST(LinkFetch, ScriptedPeersInPrivateNetwork) {
    qvtest::TempDir dir;
    if (std::string why = qvtest::linkfetch_prepare(dir, 10); !why.empty()) GTEST_SKIP() << why;
    const std::string report = qvtest::report_from_child([&] {
        if (std::string why = qvtest::linkfetch_enter(dir); !why.empty()) return why;
        raw_peer peer;
        for (const raw_case &c : kRawCases) peer.answers[std::string("/") + c.name] = c.answer;
        if (!peer.start()) return std::string("SKIP the scripted peer could not listen");
        std::string out;
        for (const raw_case &c : kRawCases) {
            const auto t0 = std::chrono::steady_clock::now();
            const result r = fetch(std::string("http://raw.test/") + c.name, 1000, c.timeout_s);
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
            out += line(c.name, r);
            if (c.timeout_s == 1) out += std::string(c.name) + "-waited " + (ms >= 900 ? "enough" : std::to_string(ms)) + "\n";
        }
        // A peer that accepts and never says a word.
        const auto t0 = std::chrono::steady_clock::now();
        out += line("silent", fetch("http://raw.test:81/", 1000, 1));
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        out += std::string("silent-waited ") + (ms >= 900 ? "enough" : std::to_string(ms)) + "\n";
        return out;
    });
    if (report.rfind("SKIP", 0) == 0) GTEST_SKIP() << report;
    const auto got = parse_report(report);
    for (const raw_case &c : kRawCases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(got.count(c.name)) << report;
        EXPECT_EQ(got.at(c.name), c.want);
    }
    EXPECT_EQ(got.count("silent") ? got.at("silent") : "", "3 0 - ") << report;
    for (const char *k : {"silent-waited", "stall-body-waited", "stall-head-waited"})
        EXPECT_EQ(got.count(k) ? got.at(k) : "", "enough") << k << "\n" << report;
}

// What needs no network: arguments, URL limits, and a deadline already
// spent before the first connect.
TEST(LinkFetch, RefusesBadArgumentsAndUrls) {
    uint8_t *body = reinterpret_cast<uint8_t *>(1);
    size_t len = 7;
    char ctype[8] = "x";
    EXPECT_EQ(quorvane_linkfetch(nullptr, 10, 30, &body, &len, ctype, sizeof ctype), QV_LINKFETCH_ARGS);
    EXPECT_EQ(body, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(ctype[0], '\0');
    EXPECT_EQ(quorvane_linkfetch("http://a.test/", 10, 30, nullptr, &len, nullptr, 0), QV_LINKFETCH_ARGS);
    EXPECT_EQ(quorvane_linkfetch("http://a.test/", 10, 30, &body, nullptr, nullptr, 0), QV_LINKFETCH_ARGS);
    const std::string longest = "http://a.test/" + std::string(QV_LINKFETCH_URL_MAX - 1 - 14, 'x');
    EXPECT_EQ(quorvane_linkfetch((longest + "y").c_str(), 10, 30, &body, &len, nullptr, 0), QV_LINKFETCH_BAD_URL);
    for (const char *bad : {"ftp://a.test/", "http://user@a.test/", "not a url", ""})
        EXPECT_EQ(quorvane_linkfetch(bad, 10, 30, &body, &len, nullptr, 0), QV_LINKFETCH_BAD_URL) << bad;
    // Loopback is refused before any connect, also on this machine's own network.
    EXPECT_EQ(quorvane_linkfetch("http://127.0.0.1:9/", 10, 30, &body, &len, nullptr, 0), QV_LINKFETCH_GUARDED);
    EXPECT_EQ(quorvane_linkfetch("http://[::1]:9/", 10, 30, &body, &len, nullptr, 0), QV_LINKFETCH_GUARDED);
    EXPECT_EQ(body, nullptr);
}
