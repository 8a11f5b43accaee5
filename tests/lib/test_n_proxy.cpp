// Proxy settings, CONNECT tunnels and SOCKS5: the parser over a table of
// settings; both handshakes against scripted peers on loopback that cut,
// trickle, refuse or run ahead of their answers; and TLS sessions to
// `openssl s_server` tunnelled through real proxies started here (squid with
// Basic authentication on its plain and TLS ports, tinyproxy, dante with and
// without a user name), each on a free loopback port with its own files,
// stopped by pid.
#include "n_proxy.h"

#include "n_network.h"
#include "net_test_helpers.h"
#include "qv_test_support.h"
#include "test_ca.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using qvtest::ChildProcess;
using qvtest::kWaitMs;
using qvtest::LogCapture;
using qvtest::TempDir;
using qvnettest::Listener;

namespace {

struct CfgFree {
    void operator()(N_PROXY_CFG *c) const { n_proxy_cfg_free(&c); }
};
using CfgPtr = std::unique_ptr<N_PROXY_CFG, CfgFree>;

CfgPtr parse(const std::string &url) { return CfgPtr(n_proxy_cfg_parse(url.c_str())); }

// Exactly n bytes from fd, waiting at most kWaitMs in all; fewer when the peer closed.
std::string read_n(int fd, size_t n) {
    std::string got;
    const long long end = qvnettest::now_ms() + kWaitMs;
    char buf[4096];
    while (got.size() < n && qvnettest::now_ms() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) continue;
        ssize_t r = recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
        if (r <= 0) break;
        got.append(buf, (size_t)r);
    }
    return got;
}

bool write_all(int fd, const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t w = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (w <= 0) return false;
        off += (size_t)w;
    }
    return true;
}

// ---------------------------------------------------------------- scripted peers

// One step of a scripted proxy: read a head (through its blank line) or n
// bytes, answer with one write or one byte per write, or hang up.
struct Step {
    enum Kind { Head, Read, Send, Trickle, Close } kind;
    std::string data;
    size_t n = 0;
};
Step head() { return {Step::Head, "", 0}; }
Step read(size_t n) { return {Step::Read, "", n}; }
Step send(const std::string &s) { return {Step::Send, s, 0}; }
Step trickle(const std::string &s) { return {Step::Trickle, s, 0}; }
Step hang_up() { return {Step::Close, "", 0}; }

// A proxy on a loopback port of its own that plays a script to the one
// client it accepts, recording what it read. After the script it echoes
// what the client sends until the client closes (so a tunnel can be shown
// to carry data both ways); `got` is everything it read.
struct ScriptedProxy {
    Listener l;
    std::thread th;
    std::string got;
    explicit ScriptedProxy(std::vector<Step> steps) {
        th = std::thread([this, steps] { run(steps); });
    }
    ~ScriptedProxy() { join(); }
    void join() {
        if (th.joinable()) th.join();
    }
    std::string url(const std::string &scheme, const std::string &userinfo = "") const {
        return scheme + "://" + userinfo + "127.0.0.1:" + std::to_string(l.port);
    }

  private:
    void run(const std::vector<Step> &steps) {
        int fd = l.accept_one(kWaitMs);
        if (fd < 0) return;
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        bool open = true;
        for (const Step &s : steps) {
            if (!open) break;
            switch (s.kind) {
            case Step::Head:
                while (got.find("\r\n\r\n") == std::string::npos) {
                    std::string b = read_n(fd, 1);
                    if (b.empty()) {
                        open = false;
                        break;
                    }
                    got += b;
                }
                break;
            case Step::Read: {
                std::string b = read_n(fd, s.n);
                got += b;
                open = b.size() == s.n;
                break;
            }
            case Step::Send: open = write_all(fd, s.data); break;
            case Step::Trickle:
                for (char c : s.data) {
                    // Apart, so the client's reads meet the answer split up.
                    if (!(open = write_all(fd, std::string(1, c)))) break;
                    qvtest::sleep_ms(2);
                }
                break;
            case Step::Close:
                close(fd);
                return;
            }
        }
        char buf[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, kWaitMs) != 1) break;
            ssize_t r = recv(fd, buf, sizeof buf, 0);
            if (r <= 0) break;
            got.append(buf, (size_t)r);
            if (!write_all(fd, std::string(buf, (size_t)r))) break;
        }
        close(fd);
    }
};

// A CONNECT proxy's script: read the request head, then answer.
std::vector<Step> after_head(const std::vector<Step> &answer) {
    std::vector<Step> script{head()};
    script.insert(script.end(), answer.begin(), answer.end());
    return script;
}

// After a tunnel opened: its first bytes are `first`, and it carries a
// round trip through the peer's echo.
void expect_tunnel(int fd, const std::string &first) {
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_n(fd, first.size()), first);
    ASSERT_TRUE(write_all(fd, "ping"));
    EXPECT_EQ(read_n(fd, 4), "ping");
    close(fd);
}

}  // namespace

// ---------------------------------------------------------------- settings

TEST(ProxyCfg, ParsesSettings) {
    struct Case {
        const char *url, *scheme, *host;
        int port;
        const char *user, *password;  // null: absent
    } cases[] = {
        {"http://proxy.example", "http", "proxy.example", 3128, nullptr, nullptr},
        {"https://proxy.example", "https", "proxy.example", 3128, nullptr, nullptr},
        {"socks5://proxy.example", "socks5", "proxy.example", 1080, nullptr, nullptr},
        {"socks5://alice:open sesame@[2001:db8::1]:9050", "socks5", "2001:db8::1", 9050, "alice", "open sesame"},
        {"https://bob@proxy.example:0", "https", "proxy.example", 3128, "bob", nullptr},
        {"http://h:65535", "http", "h", 65535, nullptr, nullptr},
        {"http://h:65536", "http", "h", 3128, nullptr, nullptr},
        {"http://h:99999999999999999999", "http", "h", 3128, nullptr, nullptr},
        {"http://h:", "http", "h", 3128, nullptr, nullptr},
        {"http://h:x80", "http", "h", 3128, nullptr, nullptr},
        {"http://h:8080/", "http", "h", 8080, nullptr, nullptr},
        {"socks5://[::1]", "socks5", "::1", 1080, nullptr, nullptr},
        {"socks5://[::1]x:99", "socks5", "::1", 1080, nullptr, nullptr},
        {"http://a:b:c@h:1", "http", "h", 1, "a", "b:c"},  // split at the first colon
        {"http://@h", "http", "h", 3128, "", nullptr},
        {"http://u:@h", "http", "h", 3128, "u", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        CfgPtr cfg = parse(c.url);
        ASSERT_TRUE(cfg);
        EXPECT_STREQ(cfg->scheme, c.scheme);
        EXPECT_STREQ(cfg->host, c.host);
        EXPECT_EQ(cfg->port, c.port);
        if (c.user) EXPECT_STREQ(cfg->user, c.user); else EXPECT_EQ(cfg->user, nullptr);
        if (c.password) EXPECT_STREQ(cfg->password, c.password); else EXPECT_EQ(cfg->password, nullptr);
    }
}

TEST(ProxyCfg, RefusesMalformedSettingsAndKeepsPasswordsOutOfTheLog) {
    struct Case {
        const char *url, *log;  // log: a line that must be there, or null for none of ours
    } cases[] = {
        {"HTTP://h", "n_proxy_cfg_parse: unsupported scheme 'HTTP'"},
        {"ftp://h", "n_proxy_cfg_parse: unsupported scheme 'ftp'"},
        {"socks4://h", "n_proxy_cfg_parse: unsupported scheme 'socks4'"},
        {"h:3128", "n_proxy_cfg_parse: no scheme in 'h:3128'"},
        {"alice:hunter2@h:3128", "n_proxy_cfg_parse: no scheme in 'h:3128'"},
        {"http://", nullptr},
        {"://h", nullptr},
        {"abcdefghijklmnopq://h", nullptr},  // a 17-character scheme
        {"http://[::1", nullptr},
        {"http://[]:80", nullptr},
        {"http://:8080", nullptr},
        {"http://u:p@", nullptr},
        {"http://u:p@:1", nullptr},
        {"", "n_proxy_cfg_parse: no scheme in ''"},
        // A password with an "@" (not percent-encoded) would leave its tail
        // in the host, which every connect failure and success logs.
        {"http://alice:hun@ter2@h:3128", nullptr},
        {"socks5://bob:p@ss@[::1]:1080", nullptr},
        {"http://h@", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        LogCapture log;
        EXPECT_FALSE(parse(c.url));
        if (c.log) EXPECT_TRUE(log.contains(c.log)) << log.text();
        else EXPECT_EQ(log.text().find("n_proxy_cfg_parse"), std::string::npos) << log.text();
        EXPECT_EQ(log.text().find("hunter2"), std::string::npos) << log.text();
    }
    EXPECT_EQ(n_proxy_cfg_parse(nullptr), nullptr);
    N_PROXY_CFG *none = nullptr;
    n_proxy_cfg_free(&none);
    n_proxy_cfg_free(nullptr);
    N_PROXY_CFG *one = n_proxy_cfg_parse("http://h");
    ASSERT_NE(one, nullptr);
    n_proxy_cfg_free(&one);
    EXPECT_EQ(one, nullptr);
}

// ---------------------------------------------------------------- CONNECT

namespace {

const char *const kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

}  // namespace

// The request as it goes out, byte for byte, for each kind of setting and
// target; every one gets a tunnel.
TEST(ProxyConnect, SendsTheRequestExactly) {
    struct Case {
        const char *name, *userinfo, *host;
        int port;
        const char *request;
    } cases[] = {
        {"no user", "", "target", 443, "CONNECT target:443 HTTP/1.1\r\nHost: target:443\r\n\r\n"},
        {"user and password", "alice:open:sesame@", "target", 443,
         "CONNECT target:443 HTTP/1.1\r\nHost: target:443\r\nProxy-Authorization: Basic YWxpY2U6b3BlbjpzZXNhbWU=\r\n\r\n"},
        {"non-ASCII user and password with colons", "j\xc3\xbcrgen:p\xc3\xa4:\xc3\x9f@", "target", 443,
         "CONNECT target:443 HTTP/1.1\r\nHost: target:443\r\nProxy-Authorization: Basic asO8cmdlbjpww6Q6w58=\r\n\r\n"},
        {"user only", "bob@", "h.example", 8443, "CONNECT h.example:8443 HTTP/1.1\r\nHost: h.example:8443\r\nProxy-Authorization: Basic Ym9iOg==\r\n\r\n"},
        {"empty user sends no credentials", "@", "target", 1, "CONNECT target:1 HTTP/1.1\r\nHost: target:1\r\n\r\n"},
        {"IPv6 target in brackets", "", "2001:db8::7", 443, "CONNECT [2001:db8::7]:443 HTTP/1.1\r\nHost: [2001:db8::7]:443\r\n\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedProxy peer({head(), send(kEstablished)});
        CfgPtr cfg = parse(peer.url("http", c.userinfo));
        ASSERT_TRUE(cfg);
        LogCapture log;
        expect_tunnel(n_proxy_connect_tunnel(cfg.get(), c.host, c.port), "");
        peer.join();
        EXPECT_EQ(peer.got, std::string(c.request) + "ping");
        EXPECT_TRUE(log.contains(std::string("n_proxy_connect_tunnel: tunnel established to ") + c.host + ":" + std::to_string(c.port) +
                                 " via 127.0.0.1:" + std::to_string(peer.l.port)))
            << log.text();
    }
}

// However the answer head arrives, the tunnel starts right after its blank
// line: bytes sent with it are the tunnel's first, and nothing of a split
// head is left in front of them.
TEST(ProxyConnect, ReadsTheAnswerHeadExactly) {
    struct Case {
        const char *name;
        std::vector<Step> answer;
        const char *first;
    } cases[] = {
        {"one byte at a time", {trickle(std::string(kEstablished) + "EARLY")}, "EARLY"},
        {"early data in the same write", {send(std::string(kEstablished) + "EARLY BYTES")}, "EARLY BYTES"},
        {"head split before its blank line", {send("HTTP/1.1 200 Connection established\r\n"), send("\r\nAFTER")}, "AFTER"},
        {"head split inside CR LF", {send("HTTP/1.1 200 OK\r\nVia: 1.1 p\r\n\r"), send("\nAFTER")}, "AFTER"},
        {"head with headers", {send("HTTP/1.0 200 Connection established\r\nProxy-agent: x/1\r\nVia: 1.1 y\r\n\r\n\r\n\r\nDATA")}, "\r\n\r\nDATA"},
        {"bare LF line ends", {send("HTTP/1.1 200 OK\nVia: 1.1 p\n\nLF")}, "LF"},
        {"status line without a reason", {send("HTTP/1.1 200\r\n\r\nX")}, "X"},
        {"any 2xx", {send("HTTP/1.1 204 No Content\r\n\r\n")}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedProxy peer(after_head(c.answer));
        CfgPtr cfg = parse(peer.url("http"));
        expect_tunnel(n_proxy_connect_tunnel(cfg.get(), "target", 443), c.first);
    }
}

TEST(ProxyConnect, RefusedAnswersCloseTheSocket) {
    const std::string long_head = "HTTP/1.1 200 OK\r\n" + std::string(N_PROXY_HEAD_MAX, 'h');
    struct Case {
        const char *name;
        std::vector<Step> answer;
        const char *log;
    } cases[] = {
        {"407", {send("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 5\r\n\r\nnope!")},
         "n_proxy_connect_tunnel: proxy rejected CONNECT: HTTP/1.1 407 Proxy Authentication Required"},
        {"407 one byte at a time", {trickle("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n")},
         "n_proxy_connect_tunnel: proxy rejected CONNECT: HTTP/1.1 407 Proxy Authentication Required"},
        {"200 only in a header", {send("HTTP/1.1 403 Forbidden\r\nX-Why: 200 \r\n\r\n")},
         "n_proxy_connect_tunnel: proxy rejected CONNECT: HTTP/1.1 403 Forbidden"},
        {"200 in the reason", {send("HTTP/1.1 502 Bad Gateway 200 \r\n\r\n")},
         "n_proxy_connect_tunnel: proxy rejected CONNECT: HTTP/1.1 502 Bad Gateway 200 "},
        {"not HTTP", {send("SSH-2.0-OpenSSH_9.2 200 \r\n\r\n")}, "n_proxy_connect_tunnel: proxy rejected CONNECT: SSH-2.0-OpenSSH_9.2 200 "},
        {"closes without an answer", {hang_up()}, "n_proxy_connect_tunnel: no response from proxy"},
        {"closes inside the head", {send("HTTP/1.1 200 Connection established\r\n"), hang_up()},
         "n_proxy_connect_tunnel: answer head from proxy 127.0.0.1"},
        {"head without an end", {send(long_head)}, "n_proxy_connect_tunnel: answer head from proxy 127.0.0.1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedProxy peer(after_head(c.answer));
        CfgPtr cfg = parse(peer.url("http"));
        LogCapture log;
        const int fd = n_proxy_connect_tunnel(cfg.get(), "target", 443);
        EXPECT_EQ(fd, -1);
        if (fd >= 0) close(fd);
        peer.join();  // returns only once our side closed the socket
        EXPECT_TRUE(log.contains(c.log)) << log.text();
    }
}

TEST(ProxyConnect, RefusesBadArgumentsBeforeConnecting) {
    Listener l;
    CfgPtr cfg = parse("http://127.0.0.1:" + std::to_string(l.port));
    ASSERT_TRUE(cfg);
    SSL *tunnel = reinterpret_cast<SSL *>(1);
    struct Case {
        const char *name;
        const N_PROXY_CFG *cfg;
        const char *host;
        int port;
    } cases[] = {
        {"no setting", nullptr, "target", 443}, {"no host", cfg.get(), nullptr, 443}, {"empty host", cfg.get(), "", 443},
        {"port 0", cfg.get(), "target", 0},     {"port 65536", cfg.get(), "target", 65536},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(n_proxy_connect_tunnel(c.cfg, c.host, c.port), -1);
        EXPECT_EQ(n_proxy_connect_socks5(c.cfg, c.host, c.port), -1);
        EXPECT_EQ(n_proxy_connect_tunnel_ssl(c.cfg, c.host, c.port, &tunnel), -1);
        EXPECT_EQ(tunnel, nullptr);
        tunnel = reinterpret_cast<SSL *>(1);
    }
    EXPECT_EQ(n_proxy_connect_tunnel_ssl(cfg.get(), "target", 443, nullptr), -1);
    EXPECT_EQ(l.accept_one(0), -1) << "nothing reached the proxy";

    // A target that would end the request line or add a header goes nowhere.
    for (const char *host : {"target\r\nX-Injected: 1", "tar get", "target\n", "target\x7f"}) {
        SCOPED_TRACE(host);
        LogCapture log;
        EXPECT_EQ(n_proxy_connect_tunnel(cfg.get(), host, 443), -1);
        EXPECT_EQ(n_proxy_connect_tunnel_ssl(cfg.get(), host, 443, &tunnel), -1);
        EXPECT_TRUE(log.contains("n_proxy_connect_tunnel: target host has spaces or control characters")) << log.text();
        EXPECT_TRUE(log.contains("n_proxy_connect_tunnel_ssl: target host has spaces or control characters")) << log.text();
    }
    EXPECT_EQ(l.accept_one(0), -1) << "nothing reached the proxy";

    // No proxy at all.
    qvnettest::ClosedPort closed;
    CfgPtr gone = parse("socks5://127.0.0.1:" + std::to_string(closed.port));
    LogCapture log;
    EXPECT_EQ(n_proxy_connect_socks5(gone.get(), "target", 443), -1);
    EXPECT_TRUE(log.contains("n_proxy: TCP connect to 127.0.0.1:" + std::to_string(closed.port) + " failed")) << log.text();
}

// ---------------------------------------------------------------- SOCKS5

namespace {

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s += (char)v;
    return s;
}

// The connect request for "target" port 443.
const std::string kTargetRequest = bytes({5, 1, 0, 3, 6}) + "target" + bytes({1, 0xBB});

}  // namespace

TEST(ProxySocks5, HandshakesExactlyAndKeepsEarlyData) {
    const std::string v4_reply = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90});
    const std::string v6_reply = bytes({5, 0, 0, 4}) + std::string(15, '\0') + bytes({1, 0x1F, 0x90});
    const std::string name_reply = bytes({5, 0, 0, 3, 9}) + "localhost" + bytes({0x1F, 0x90});
    const std::string auth = bytes({1, 5}) + "alice" + bytes({6}) + "sesame";
    // The longest bound name a reply can carry, and a user and password
    // whose lengths count bytes, not characters.
    const std::string long_name_reply = bytes({5, 0, 0, 3, 255}) + std::string(255, 'n') + bytes({0x1F, 0x90});
    const std::string utf8_auth = bytes({1, 7}) + "j\xc3\xbcrgen" + bytes({6}) + "p\xc3\xa4:\xc3\x9f";
    struct Case {
        const char *name, *userinfo;
        std::vector<Step> script;
        std::string sent;  // everything the proxy read before the tunnel
        const char *first;
    } cases[] = {
        {"no user, IPv4 bound address", "", {read(3), send(bytes({5, 0})), read(kTargetRequest.size()), send(v4_reply + "EARLY")},
         bytes({5, 1, 0}) + kTargetRequest, "EARLY"},
        {"no user, one byte at a time", "", {read(3), trickle(bytes({5, 0})), read(kTargetRequest.size()), trickle(v6_reply + "E")},
         bytes({5, 1, 0}) + kTargetRequest, "E"},
        {"user and password, domain bound address", "alice:sesame@",
         {read(4), send(bytes({5, 2})), read(auth.size()), send(bytes({1, 0})), read(kTargetRequest.size()), send(name_reply + "TUNNEL")},
         bytes({5, 2, 0, 2}) + auth + kTargetRequest, "TUNNEL"},
        {"domain bound address of 255 bytes", "", {read(3), send(bytes({5, 0})), read(kTargetRequest.size()), send(long_name_reply + "AFTER")},
         bytes({5, 1, 0}) + kTargetRequest, "AFTER"},
        {"non-ASCII user and password with a colon", "j\xc3\xbcrgen:p\xc3\xa4:\xc3\x9f@",
         {read(4), send(bytes({5, 2})), read(utf8_auth.size()), send(bytes({1, 0})), read(kTargetRequest.size()), send(v4_reply)},
         bytes({5, 2, 0, 2}) + utf8_auth + kTargetRequest, ""},
        {"user and password, proxy needs none", "alice:sesame@", {read(4), send(bytes({5, 0})), read(kTargetRequest.size()), send(v4_reply)},
         bytes({5, 2, 0, 2}) + kTargetRequest, ""},
        {"user without password, one byte at a time", "alice@",
         {read(4), trickle(bytes({5, 2})), read(8), trickle(bytes({1, 0})), read(kTargetRequest.size()), trickle(name_reply)},
         bytes({5, 2, 0, 2}) + bytes({1, 5}) + "alice" + bytes({0}) + kTargetRequest, ""},
        {"reply and data split up", "", {read(3), send(bytes({5, 0})), read(kTargetRequest.size()), send(v4_reply.substr(0, 5)), send(v4_reply.substr(5) + "X")},
         bytes({5, 1, 0}) + kTargetRequest, "X"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedProxy peer(c.script);
        CfgPtr cfg = parse(peer.url("socks5", c.userinfo));
        LogCapture log;
        expect_tunnel(n_proxy_connect_socks5(cfg.get(), "target", 443), c.first);
        peer.join();
        EXPECT_EQ(qvtest::hex(peer.got), qvtest::hex(c.sent + "ping"));
        EXPECT_TRUE(log.contains("n_proxy_connect_socks5: tunnel established to target:443 via 127.0.0.1:" + std::to_string(peer.l.port)))
            << log.text();
    }
}

TEST(ProxySocks5, FailuresCloseTheSocketAndSayWhy) {
    const std::string long_user(256, 'u');
    const std::string long_host(256, 'h');
    struct Case {
        const char *name, *userinfo;
        const std::string *host;  // null: "target"
        std::vector<Step> script;
        std::string sent;  // everything the proxy read
        const char *log;
    } cases[] = {
        {"closes after the greeting", "", nullptr, {read(3), hang_up()}, bytes({5, 1, 0}), "n_proxy_connect_socks5: handshake failed"},
        {"closes after choosing a method", "", nullptr, {read(3), send(bytes({5, 0})), hang_up()}, bytes({5, 1, 0}),
         "n_proxy_connect_socks5: handshake failed"},
        {"half an answer", "", nullptr, {read(3), send(bytes({5})), hang_up()}, bytes({5, 1, 0}), "n_proxy_connect_socks5: handshake failed"},
        {"not version 5", "", nullptr, {read(3), send(bytes({4, 0}))}, bytes({5, 1, 0}), "n_proxy_connect_socks5: handshake failed"},
        {"method 2 not offered", "", nullptr, {read(3), send(bytes({5, 2}))}, bytes({5, 1, 0}), "n_proxy_connect_socks5: no acceptable method"},
        {"no acceptable method", "alice:x@", nullptr, {read(4), send(bytes({5, 0xFF}))}, bytes({5, 2, 0, 2}),
         "n_proxy_connect_socks5: no acceptable method"},
        {"auth rejected", "alice:x@", nullptr, {read(4), send(bytes({5, 2})), read(9), send(bytes({1, 1}))},
         bytes({5, 2, 0, 2, 1, 5}) + "alice" + bytes({1}) + "x", "n_proxy_connect_socks5: auth rejected"},
        {"user of 256 bytes: no authentication sent", nullptr, nullptr, {read(4), send(bytes({5, 2}))}, bytes({5, 2, 0, 2}),
         "n_proxy_connect_socks5: handshake failed"},
        {"target of 256 bytes: no request sent", "", &long_host, {read(3), send(bytes({5, 0}))}, bytes({5, 1, 0}),
         "n_proxy_connect_socks5: handshake failed"},
        {"connection refused by the proxy", "", nullptr, {read(3), send(bytes({5, 0})), read(kTargetRequest.size()), send(bytes({5, 5, 0, 1}))},
         bytes({5, 1, 0}) + kTargetRequest, "n_proxy_connect_socks5: connect failed, reply=05"},
        {"reply of another version", "", nullptr, {read(3), send(bytes({5, 0})), read(kTargetRequest.size()), send(bytes({4, 0, 0, 1}))},
         bytes({5, 1, 0}) + kTargetRequest, "n_proxy_connect_socks5: connect failed, reply=00"},
        {"unknown address type", "", nullptr, {read(3), send(bytes({5, 0})), read(kTargetRequest.size()), send(bytes({5, 0, 0, 7, 1, 2, 3, 4, 5, 6}))},
         bytes({5, 1, 0}) + kTargetRequest, "n_proxy_connect_socks5: handshake failed"},
        {"bound address cut short", "", nullptr,
         {read(3), send(bytes({5, 0})), read(kTargetRequest.size()), send(bytes({5, 0, 0, 3, 9}) + "local"), hang_up()},
         bytes({5, 1, 0}) + kTargetRequest, "n_proxy_connect_socks5: handshake failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedProxy peer(c.script);
        CfgPtr cfg = parse(peer.url("socks5", c.userinfo ? c.userinfo : long_user + ":pw@"));
        ASSERT_TRUE(cfg);
        LogCapture log;
        const int fd = n_proxy_connect_socks5(cfg.get(), c.host ? c.host->c_str() : "target", 443);
        EXPECT_EQ(fd, -1);
        if (fd >= 0) close(fd);
        peer.join();  // returns only once our side closed the socket
        EXPECT_EQ(qvtest::hex(peer.got), qvtest::hex(c.sent));
        EXPECT_TRUE(log.contains(c.log)) << log.text();
    }
}

// ---------------------------------------------------------------- wiping

namespace {

std::map<std::string, int> g_wiped;  // what -> times seen wiped
std::vector<std::string> g_not_wiped;

void record_wipe(const char *what, const void *p, size_t n) {
    g_wiped[what]++;
    if (!qvtest::all_zero(p, n)) g_not_wiped.push_back(what);
}

struct ProbeScope {
    ProbeScope() {
        g_wiped.clear();
        g_not_wiped.clear();
        n_proxy_wiped_probe = record_wipe;
    }
    ~ProbeScope() { n_proxy_wiped_probe = nullptr; }
};

}  // namespace

// Every buffer that held a user name or password is all zeros before it is
// freed or goes out of scope: the setting's texts, the Basic-auth text, its
// base64, the header and the request, and the SOCKS5 authentication message.
TEST(ProxyWipe, CredentialsAreWipedAfterUse) {
    ProbeScope probe;
    {
        ScriptedProxy peer({head(), send(kEstablished)});
        CfgPtr cfg = parse(peer.url("http", "alice:sesame@"));
        expect_tunnel(n_proxy_connect_tunnel(cfg.get(), "target", 443), "");
    }
    for (const char *w : {"auth text", "auth base64", "auth header", "request", "user", "password"}) EXPECT_EQ(g_wiped[w], 1) << w;
    {
        ScriptedProxy peer({read(4), send(bytes({5, 2})), read(14), send(bytes({1, 0})), read(kTargetRequest.size()),
                            send(bytes({5, 0, 0, 1, 1, 2, 3, 4, 0, 80}))});
        CfgPtr cfg = parse(peer.url("socks5", "alice:sesame@"));
        expect_tunnel(n_proxy_connect_socks5(cfg.get(), "target", 443), "");
    }
    EXPECT_EQ(g_wiped["socks5 auth"], 1);
    {
        CfgPtr refused = parse("http://alice:sesame@[::1");  // a setting refused after its user-info was copied
        EXPECT_FALSE(refused);
    }
    EXPECT_EQ(g_wiped["user"], 3);
    EXPECT_EQ(g_wiped["password"], 3);
    EXPECT_TRUE(g_not_wiped.empty()) << g_not_wiped.front();
}

// The same when the exchange fails at each point after the credentials were
// used: refused, cut off, or a request too long to send.
TEST(ProxyWipe, CredentialsAreWipedOnEveryFailure) {
    const std::string long_target(2000, 't');
    struct Case {
        const char *name, *scheme;
        const std::string *target;  // null: "target"
        std::vector<Step> script;
        std::vector<const char *> wiped;  // each at least once
    } cases[] = {
        {"CONNECT answered 407", "http", nullptr, {head(), send("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n")},
         {"auth text", "auth base64", "auth header", "request"}},
        {"CONNECT cut off inside the answer", "http", nullptr, {head(), send("HTTP/1.1 200 OK\r\n"), hang_up()},
         {"auth text", "auth base64", "auth header", "request"}},
        {"CONNECT request too long", "http", &long_target, {hang_up()}, {"auth text", "auth base64", "auth header", "request"}},
        {"SOCKS5 authentication refused", "socks5", nullptr, {read(4), send(bytes({5, 2})), read(14), send(bytes({1, 1}))}, {"socks5 auth"}},
        {"SOCKS5 proxy gone before the answer", "socks5", nullptr, {read(4), send(bytes({5, 2})), read(14), hang_up()}, {"socks5 auth"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ProbeScope probe;
        LogCapture log;
        {
            ScriptedProxy peer(c.script);
            CfgPtr cfg = parse(peer.url(c.scheme, "alice:sesame@"));
            ASSERT_TRUE(cfg);
            const char *target = c.target ? c.target->c_str() : "target";
            const int fd = strcmp(c.scheme, "http") == 0 ? n_proxy_connect_tunnel(cfg.get(), target, 443)
                                                         : n_proxy_connect_socks5(cfg.get(), target, 443);
            EXPECT_EQ(fd, -1);
            if (fd >= 0) close(fd);
        }
        for (const char *w : c.wiped) EXPECT_GE(g_wiped[w], 1) << w;
        EXPECT_EQ(g_wiped["user"], 1);
        EXPECT_EQ(g_wiped["password"], 1);
        EXPECT_TRUE(g_not_wiped.empty()) << g_not_wiped.front();
        EXPECT_FALSE(log.text().empty()) << "the failure is logged";
        EXPECT_EQ(log.text().find("sesame"), std::string::npos) << log.text();
        EXPECT_EQ(log.text().find("YWxpY2U6c2VzYW1l"), std::string::npos) << "nor its base64";
    }
}

// The connects set no time-out of their own: a proxy that accepts and then
// says nothing is ended by a receive time-out the caller put on its socket.
TEST(ProxyStall, ReceiveTimeOutOnTheSocketEndsAStalledProxy) {
    CfgPtr cfg = parse("socks5://alice:sesame@127.0.0.1:1");
    ASSERT_TRUE(cfg);
    struct Case {
        const char *name, *log;
        bool socks5;
        std::string said;  // by the proxy before it stalls
    } cases[] = {
        {"CONNECT, nothing said", "n_proxy_connect_tunnel: no response from proxy", false, ""},
        {"CONNECT, half a head", "n_proxy_connect_tunnel: answer head from proxy", false, "HTTP/1.1 200 OK\r\n"},
        {"SOCKS5, nothing said", "n_proxy_connect_socks5: handshake failed", true, ""},
        {"SOCKS5, inside the reply", "n_proxy_connect_socks5: handshake failed", true, bytes({5, 0, 5, 0, 0, 3, 9}) + "loc"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        const timeval tv{0, 50000};
        ASSERT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
        ASSERT_TRUE(c.said.empty() || write_all(sv[1], c.said));
        ProbeScope probe;
        LogCapture log;
        EXPECT_EQ(c.socks5 ? n_proxy_socks5_exchange(sv[0], cfg.get(), "target", 443) : n_proxy_connect_exchange(sv[0], nullptr, cfg.get(), "target", 443),
                  0);
        EXPECT_TRUE(log.contains(c.log)) << log.text();
        EXPECT_TRUE(g_not_wiped.empty());
        close(sv[0]);
        close(sv[1]);
    }
}

// ---------------------------------------------------------------- real proxies

namespace {

// A proxy in a mount namespace of its own: this binary started with
// QV_PEER_ARGV set (the proxy's command line, one argument a line) takes the
// namespace, binds each "SOURCE=TARGET" line of QV_PEER_BINDS, mounts an
// empty tmpfs on QV_PEER_TMPFS when given, and becomes the proxy, before
// any test starts. The mounts are made private by the test support, which
// also copes with a root that is no mount point (a plain chroot), where the
// unshare tool's private propagation fails. What went wrong goes to its
// output, which the test shows.
std::vector<std::string> lines_of(const char *text) {
    std::vector<std::string> out;
    std::string line;
    for (const char *p = text; *p; p++) {
        if (*p != '\n') {
            line += *p;
            continue;
        }
        out.push_back(line);
        line.clear();
    }
    if (!line.empty()) out.push_back(line);
    return out;
}

const int own_mounts_hook = [] {
    const char *argv_text = getenv("QV_PEER_ARGV"), *binds = getenv("QV_PEER_BINDS"), *tmpfs = getenv("QV_PEER_TMPFS");
    if (!argv_text) return 0;
    std::string why = unshare(CLONE_NEWNS) == 0 ? qvtest::make_mounts_private() : std::string("unshare: ") + strerror(errno);
    for (const std::string &b : lines_of(binds ? binds : "")) {
        const size_t eq = b.find('=');
        if (why.empty() && (eq == std::string::npos || mount(b.substr(0, eq).c_str(), b.substr(eq + 1).c_str(), nullptr, MS_BIND, nullptr) != 0))
            why = "binding " + b + ": " + strerror(errno);
    }
    if (why.empty() && tmpfs && mount("tmpfs", tmpfs, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=64m") != 0)
        why = std::string("a tmpfs on ") + tmpfs + ": " + strerror(errno);
    const std::vector<std::string> args = lines_of(argv_text);
    if (why.empty() && !args.empty()) {
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        why = args[0] + ": " + strerror(errno);
    }
    fprintf(stderr, "%s\n", why.empty() ? "no command" : why.c_str());
    _exit(1);
}();

// The command line that starts ARGV through the hook above.
std::vector<std::string> in_own_mounts(const std::vector<std::string> &argv, const std::string &binds, const std::string &tmpfs) {
    std::string text;
    for (const std::string &a : argv) text += a + "\n";
    std::vector<std::string> cmd{"env", "QV_PEER_ARGV=" + text, "QV_PEER_BINDS=" + binds};
    if (!tmpfs.empty()) cmd.push_back("QV_PEER_TMPFS=" + tmpfs);
    cmd.push_back(qvtest::self_exe());
    return cmd;
}

// The test PKI and the target, made once per test program: a CA, a
// certificate for localhost and 127.0.0.1 from it, one from a CA nobody
// trusts, and one for another name. Every verifier in this process trusts
// exactly the test CA.
struct Pki {
    TempDir dir;
    std::string ca, leaf, leaf_key, stranger, stranger_key, other, other_key;
    bool ok = false;
    Pki() {
        ca = dir.file("ca.pem"), leaf = dir.file("leaf.pem"), leaf_key = dir.file("leaf.key");
        stranger = dir.file("stranger.pem"), stranger_key = dir.file("stranger.key");
        other = dir.file("other.pem"), other_key = dir.file("other.key");
        const std::string ca_key = dir.file("ca.key"), sca = dir.file("sca.pem"), sca_key = dir.file("sca.key");
        ok = qvtest::make_test_ca("Quorvane Test CA", ca, ca_key) && qvtest::make_test_ca("Somebody Else CA", sca, sca_key) &&
             qvtest::issue_test_cert("localhost", "DNS:localhost,IP:127.0.0.1", ca, ca_key, 2, leaf, leaf_key) &&
             qvtest::issue_test_cert("stranger", "DNS:localhost,IP:127.0.0.1", sca, sca_key, 2, stranger, stranger_key) &&
             qvtest::issue_test_cert("a.test", "DNS:a.test", ca, ca_key, 2, other, other_key);
        // The proxies drop root for an account of their own, which must read these.
        chmod(dir.path.c_str(), 0755);
        for (const std::string &f : qvtest::names_in(dir.path)) chmod(dir.file(f).c_str(), 0644);
    }
};

Pki *pki = nullptr;

const auto *const proxy_env = ::testing::AddGlobalTestEnvironment(new qvtest::TrustedPkiEnv<Pki>(&pki));

// A directory the proxies' own accounts can write their logs into.
struct OpenDir {
    TempDir dir;
    OpenDir() { chmod(dir.path.c_str(), 0777); }
    std::string file(const std::string &n) const { return dir.file(n); }
};

std::string tail_of(const std::string &path) {
    std::string t = qvtest::read_file(path);
    return t.size() > 3000 ? t.substr(t.size() - 3000) : t;
}

struct RealProxyTest : ::testing::Test {
    OpenDir run;
    std::unique_ptr<ChildProcess> target;
    int target_port = 0;

    void SetUp() override {
        ASSERT_TRUE(qvtest::have_program("openssl")) << "openssl not installed (Debian package openssl)";
        ASSERT_NE(pki, nullptr);
        ASSERT_TRUE(pki->ok) << "could not make the test PKI";
        target_port = qvtest::start_listening(
            [&](int port) {
                return std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", pki->leaf, "-key",
                                                pki->leaf_key, "-www"};
            },
            run.file("target.out"), &target);
        ASSERT_NE(target_port, 0) << "openssl s_server did not start";
    }
    void TearDown() override { ERR_clear_error(); }

    // A proxy started on a free port: `config(port)` writes its files and
    // gives its command line, with its own log in LOG (in `run`). A proxy
    // that does not start says why there, not on its output: both are shown.
    int start(const char *program, const char *log, const std::function<std::vector<std::string>(int)> &config,
              std::unique_ptr<ChildProcess> *child) {
        if (!qvtest::have_program(program)) {
            ADD_FAILURE() << program << " is not installed (scripts/deps.sh installs it)";
            return 0;
        }
        const std::string out = run.file(std::string(program) + ".out");
        int port = qvtest::start_listening(config, out, child);
        EXPECT_NE(port, 0) << program << " did not start; its output: " << tail_of(out) << "\nthe end of its " << log << ": "
                           << tail_of(run.file(log));
        return port;
    }
};

// GET / over a TLS session to the target, run over `fd` or, when `outer`
// is given, inside that TLS session to the proxy; the certificate of the
// target is checked against the test CA. The page, or "" on failure.
std::string https_get(int fd, SSL *outer) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), pki->ca.c_str(), nullptr) != 1) return "";
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    if (!ssl) return "";
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), "127.0.0.1");
    BIO *bio;
    if (outer) {
        bio = BIO_new(BIO_f_ssl());
        if (bio) BIO_set_ssl(bio, outer, BIO_NOCLOSE);
    } else {
        bio = BIO_new_socket(fd, BIO_NOCLOSE);
    }
    if (!bio) return "";
    SSL_set_bio(ssl.get(), bio, bio);
    if (SSL_connect(ssl.get()) != 1) {
        ADD_FAILURE() << "TLS handshake with the target through the tunnel failed";
        return "";
    }
    const char req[] = "GET / HTTP/1.0\r\n\r\n";
    if (SSL_write(ssl.get(), req, sizeof req - 1) != (int)sizeof req - 1) return "";
    std::string page;
    char buf[4096];
    for (int r; (r = SSL_read(ssl.get(), buf, sizeof buf)) > 0;) page.append(buf, (size_t)r);
    return page;
}

// What s_server's page says about the session it served.
void expect_page(const std::string &page) {
    EXPECT_EQ(page.rfind("HTTP/1.0 200 ok", 0), 0u) << page.substr(0, 200);
    EXPECT_NE(page.find("s_server -accept 127.0.0.1:"), std::string::npos) << page.substr(0, 400);
}

// A tunnel `fd` (or -1, with `why` saying what the proxy logged) carries a
// TLS session to the target; closes it.
void expect_page_through(int fd, const std::string &why) {
    ASSERT_GE(fd, 0) << why;
    expect_page(https_get(fd, nullptr));
    close(fd);
}

struct Squid {
    std::unique_ptr<ChildProcess> child;
    int port = 0, tls_port = 0;
};

// squid with Basic authentication required (alice, password "open:sesame")
// on a plain port and on a TLS port with the test CA's certificate.
void start_squid(RealProxyTest &t, Squid *s) {
    const std::string users = t.run.file("users");
    std::string hash;
    ASSERT_EQ(qvtest::run_command("openssl passwd -apr1 'open:sesame'", &hash), 0);
    qvtest::write_file(users, "alice:" + hash);
    chmod(users.c_str(), 0644);
    for (int tries = 0; tries < 5 && !s->tls_port; tries++) {
        const int tls_port = qvtest::free_loopback_port();
        s->port = t.start(
            "squid", "cache.log",
            [&](int port) {
                const std::string conf = t.run.file("squid.conf");
                qvtest::write_file(conf, "http_port 127.0.0.1:" + std::to_string(port) + "\n" + "https_port 127.0.0.1:" + std::to_string(tls_port) +
                                             " tls-cert=" + pki->leaf + " tls-key=" + pki->leaf_key + "\n" +
                                             "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + users + "\n" +
                                             "auth_param basic realm quorvane-test\n"
                                             "acl authed proxy_auth REQUIRED\n"
                                             "http_access allow authed\n"
                                             "http_access deny all\n"
                                             "pid_filename none\n"
                                             "cache_log " + t.run.file("cache.log") + "\n" +
                                             "access_log " + t.run.file("access.log") + "\n" +
                                             "cache deny all\n"
                                             "cache_mem 8 MB\n"
                                             "shutdown_lifetime 0 seconds\n"
                                             "visible_hostname quorvane-test\n"
                                             "coredump_dir " + t.run.dir.path + "\n" +
                                             "pinger_enable off\n");
                // squid makes a POSIX shared memory segment under a fixed
                // name once it runs as its own account: the machine's
                // /dev/shm may be closed to that account (a plain root
                // without a tmpfs there: "shm_open(/squid-cf__metadata.shm):
                // Permission denied") or hold another test's squid's.
                return in_own_mounts({"squid", "-N", "-f", conf}, "", "/dev/shm");
            },
            &s->child);
        if (!s->port) return;
        const pid_t pid = s->child->pid;
        // Both ports are picked free apart and may come out the same: squid's
        // plain socket then answers on the TLS port, whose own listen failed.
        if (s->port != tls_port &&
            qvtest::wait_until([&] { return qvtest::child_listens(pid, tls_port) || !s->child->running(); }, kWaitMs) &&
            s->child->running())
            s->tls_port = tls_port;
        else
            s->child.reset();  // its TLS port was taken: again on others
    }
    ASSERT_NE(s->tls_port, 0) << tail_of(t.run.file("cache.log"));
}

}  // namespace

TEST_F(RealProxyTest, SquidConnectWithBasicAuthentication) {
    Squid squid;
    start_squid(*this, &squid);
    ASSERT_NE(squid.port, 0);
    const std::string at = "127.0.0.1:" + std::to_string(squid.port);
    for (const char *userinfo : {"", "alice:wrong@", "mallory:open:sesame@"}) {
        SCOPED_TRACE(userinfo);
        CfgPtr cfg = parse(std::string("http://") + userinfo + at);
        LogCapture log;
        EXPECT_EQ(n_proxy_connect_tunnel(cfg.get(), "127.0.0.1", target_port), -1);
        EXPECT_TRUE(log.contains("n_proxy_connect_tunnel: proxy rejected CONNECT: HTTP/1.1 407 Proxy Authentication Required")) << log.text();
    }
    CfgPtr cfg = parse("http://alice:open:sesame@" + at);
    expect_page_through(n_proxy_connect_tunnel(cfg.get(), "127.0.0.1", target_port), tail_of(run.file("cache.log")));
}

// CONNECT inside a TLS session to squid's TLS port: the proxy's certificate
// is checked (by name and by address), and the tunnel carries a TLS session
// to the target inside the one to the proxy.
TEST_F(RealProxyTest, SquidTlsPortCarriesTheTunnel) {
    Squid squid;
    start_squid(*this, &squid);
    ASSERT_NE(squid.tls_port, 0);
    for (const char *proxy_host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(proxy_host);
        CfgPtr cfg = parse("https://alice:open:sesame@" + std::string(proxy_host) + ":" + std::to_string(squid.tls_port));
        SSL *tunnel = nullptr;
        LogCapture log;
        int fd = n_proxy_connect_tunnel_ssl(cfg.get(), "127.0.0.1", target_port, &tunnel);
        ASSERT_GE(fd, 0) << log.text() << tail_of(run.file("cache.log"));
        ASSERT_NE(tunnel, nullptr);
        EXPECT_TRUE(log.contains("n_proxy_connect_tunnel_ssl: tunnel established to 127.0.0.1:" + std::to_string(target_port) + " via https://" +
                                 proxy_host + ":" + std::to_string(squid.tls_port)))
            << log.text();
        expect_page(https_get(fd, tunnel));
        SSL_shutdown(tunnel);
        SSL_free(tunnel);
        close(fd);
    }
    CfgPtr nobody = parse("https://localhost:" + std::to_string(squid.tls_port));
    SSL *tunnel = nullptr;
    LogCapture log;
    EXPECT_EQ(n_proxy_connect_tunnel_ssl(nobody.get(), "127.0.0.1", target_port, &tunnel), -1);
    EXPECT_EQ(tunnel, nullptr);
    EXPECT_TRUE(log.contains("n_proxy_connect_tunnel_ssl: proxy rejected CONNECT: HTTP/1.1 407 Proxy Authentication Required")) << log.text();
}

namespace {

// A proxy reached over TLS, played in a thread with OpenSSL's server side:
// it reads the request head inside the session and answers 200 with bytes
// right behind the head, then waits for the client to go.
struct TlsScriptedProxy {
    Listener l;
    std::thread th;
    std::string got;
    bool handshake_done = false;
    TlsScriptedProxy(const std::string &cert, const std::string &key) {
        th = std::thread([this, cert, key] { run(cert, key); });
    }
    ~TlsScriptedProxy() {
        if (th.joinable()) th.join();
    }

  private:
    void run(const std::string &cert, const std::string &key) {
        int fd = l.accept_one(kWaitMs);
        if (fd < 0) return;
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
        if (ctx && SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) == 1 &&
            SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) == 1)
            ssl.reset(SSL_new(ctx.get()));
        if (ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1) {
            handshake_done = true;
            char c;
            while (got.find("\r\n\r\n") == std::string::npos && SSL_read(ssl.get(), &c, 1) == 1) got += c;
            const std::string answer = "HTTP/1.1 200 Connection established\r\n\r\nEARLY";
            SSL_write(ssl.get(), answer.data(), (int)answer.size());
            char buf[256];
            for (int r; (r = SSL_read(ssl.get(), buf, sizeof buf)) > 0;) got.append(buf, (size_t)r);
        }
        ERR_clear_error();
        close(fd);
    }
};

}  // namespace

// A TLS proxy whose certificate the trust store does not vouch for, or that
// names another host, never gets the request and its credentials; one that
// sends bytes with its answer has them read as the tunnel's first, through
// the session that is handed over.
TEST_F(RealProxyTest, TlsProxyCertificateIsVerifiedAndEarlyDataKept) {
    struct Case {
        const char *name;
        const std::string &cert, &key;
        const char *proxy_host;
        bool ok;
    } cases[] = {
        {"trusted, by address", pki->leaf, pki->leaf_key, "127.0.0.1", true},
        {"trusted, by name", pki->leaf, pki->leaf_key, "localhost", true},
        {"unknown CA", pki->stranger, pki->stranger_key, "127.0.0.1", false},
        {"another name", pki->other, pki->other_key, "localhost", false},
        {"another address", pki->other, pki->other_key, "127.0.0.1", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string got;
        bool handshake_done;
        LogCapture log;
        {
            TlsScriptedProxy proxy(c.cert, c.key);
            CfgPtr cfg = parse("https://alice:sesame@" + std::string(c.proxy_host) + ":" + std::to_string(proxy.l.port));
            SSL *tunnel = nullptr;
            int fd = n_proxy_connect_tunnel_ssl(cfg.get(), "target", 443, &tunnel);
            if (c.ok) {
                EXPECT_GE(fd, 0) << log.text();
                EXPECT_NE(tunnel, nullptr);
                if (fd >= 0 && tunnel) {
                    char buf[5];
                    int n = 0;
                    for (int r; n < 5 && (r = SSL_read(tunnel, buf + n, 5 - n)) > 0;) n += r;
                    EXPECT_EQ(std::string(buf, (size_t)n), "EARLY");
                    EXPECT_EQ(SSL_write(tunnel, "ping", 4), 4);
                    SSL_shutdown(tunnel);
                }
            } else {
                EXPECT_EQ(fd, -1);
                EXPECT_EQ(tunnel, nullptr);
                EXPECT_TRUE(log.contains("n_proxy_connect_tunnel_ssl: TLS handshake to proxy " + std::string(c.proxy_host) + ":" +
                                         std::to_string(proxy.l.port) + " failed"))
                    << log.text();
            }
            SSL_free(tunnel);  // lets the proxy's thread end whatever happened
            if (fd >= 0) close(fd);
            proxy.th.join();
            got = proxy.got;
            handshake_done = proxy.handshake_done;
        }
        EXPECT_EQ(handshake_done, c.ok);
        if (c.ok)
            EXPECT_EQ(got, "CONNECT target:443 HTTP/1.1\r\nHost: target:443\r\nProxy-Authorization: Basic YWxpY2U6c2VzYW1l\r\n\r\nping");
        else
            EXPECT_EQ(got, "");
    }
}

TEST_F(RealProxyTest, Tinyproxy) {
    std::unique_ptr<ChildProcess> child;
    const int port = start(
        "tinyproxy", "tinyproxy.log",
        [&](int p) {
            const std::string conf = run.file("tinyproxy.conf");
            qvtest::write_file(conf, "Port " + std::to_string(p) + "\nListen 127.0.0.1\nTimeout 600\nLogFile \"" + run.file("tinyproxy.log") +
                                         "\"\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.1\n");
            return std::vector<std::string>{"tinyproxy", "-d", "-c", conf};
        },
        &child);
    ASSERT_NE(port, 0);
    CfgPtr cfg = parse("http://127.0.0.1:" + std::to_string(port));
    expect_page_through(n_proxy_connect_tunnel(cfg.get(), "127.0.0.1", target_port), tail_of(run.file("tinyproxy.log")));
}

namespace {

// dante on a free port; with `users`, the user name and password method
// against a passwd and shadow of the test's own, bound over the system's in
// a mount namespace of dante's alone (dante checks passwords against the
// system's account database).
int start_dante(RealProxyTest &t, bool users, std::unique_ptr<ChildProcess> *child) {
    const std::string passwd = t.run.file("passwd"), shadow = t.run.file("shadow");
    if (users) {
        std::string hash;
        if (qvtest::run_command("openssl passwd -6 'open sesame'", &hash) != 0) return 0;
        while (!hash.empty() && hash.back() == '\n') hash.pop_back();
        qvtest::write_file(passwd, qvtest::read_file("/etc/passwd") + "qvproxy:x:64999:64999::/nonexistent:/usr/sbin/nologin\n");
        qvtest::write_file(shadow, qvtest::read_file("/etc/shadow") + "qvproxy:" + hash + ":19000:0:99999:7:::\n");
    }
    return t.start(
        "danted", "danted.log",
        [&](int p) {
            const std::string conf = t.run.file("danted.conf");
            qvtest::write_file(conf, "logoutput: " + t.run.file("danted.log") + "\ninternal: 127.0.0.1 port = " + std::to_string(p) +
                                         "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: " + (users ? "username" : "none") +
                                         "\nuser.privileged: root\nuser.unprivileged: nobody\n"
                                         "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                         "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n");
            if (!users) return std::vector<std::string>{"danted", "-f", conf, "-N", "1"};
            return in_own_mounts({"danted", "-f", conf, "-N", "1"}, passwd + "=/etc/passwd\n" + shadow + "=/etc/shadow", "");
        },
        child);
}

}  // namespace

TEST_F(RealProxyTest, DanteWithoutUser) {
    std::unique_ptr<ChildProcess> child;
    const int port = start_dante(*this, false, &child);
    ASSERT_NE(port, 0);
    CfgPtr cfg = parse("socks5://127.0.0.1:" + std::to_string(port));
    expect_page_through(n_proxy_connect_socks5(cfg.get(), "127.0.0.1", target_port), tail_of(run.file("danted.log")));
}

TEST_F(RealProxyTest, DanteWithUserName) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for dante's private account files (CI runs as root)";
    std::unique_ptr<ChildProcess> child;
    const int port = start_dante(*this, true, &child);
    ASSERT_NE(port, 0);
    const std::string at = "127.0.0.1:" + std::to_string(port);
    struct Case {
        const char *userinfo, *log;
    } refused[] = {
        {"qvproxy:wrong@", "n_proxy_connect_socks5: auth rejected"},
        {"", "n_proxy_connect_socks5: no acceptable method"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.userinfo);
        CfgPtr cfg = parse("socks5://" + std::string(c.userinfo) + at);
        LogCapture log;
        EXPECT_EQ(n_proxy_connect_socks5(cfg.get(), "127.0.0.1", target_port), -1);
        EXPECT_TRUE(log.contains(c.log)) << log.text() << tail_of(run.file("danted.log"));
    }
    CfgPtr cfg = parse("socks5://qvproxy:open sesame@" + at);
    expect_page_through(n_proxy_connect_socks5(cfg.get(), "127.0.0.1", target_port), tail_of(run.file("danted.log")));
}
