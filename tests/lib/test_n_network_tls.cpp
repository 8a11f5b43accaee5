// TLS contexts, certificates and handshakes against other implementations on
// loopback: our listener and server handshakes driven by `openssl s_client`
// and `gnutls-cli`, our blocking client against `openssl s_server` and
// `gnutls-serv`, and chains from a test CA made in the process, given to
// every verifier through SSL_CERT_FILE. Peers are started and stopped by pid.
#include "n_network.h"

#include "n_log.h"
#include "net_test_helpers.h"
#include "qv_test_support.h"
#include "test_ca.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using qvtest::ChildProcess;
using qvtest::LogCapture;
using qvtest::TempDir;
using namespace qvnettest;

namespace {

// The test PKI, made once per process.
struct Pki {
    TempDir dir;
    std::string ca, ca_key, leaf, leaf_key, expired, stranger, stranger_key, a_cert, a_key, b_cert, b_key, chain;
    bool ok = false;

    Pki() {
        ca = dir.file("ca.pem"), ca_key = dir.file("ca.key");
        leaf = dir.file("leaf.pem"), leaf_key = dir.file("leaf.key"), expired = dir.file("expired.pem");
        stranger = dir.file("stranger.pem"), stranger_key = dir.file("stranger.key");
        a_cert = dir.file("a.pem"), a_key = dir.file("a.key"), b_cert = dir.file("b.pem"), b_key = dir.file("b.key");
        chain = dir.file("chain.pem");
        std::string other_ca = dir.file("other_ca.pem"), other_ca_key = dir.file("other_ca.key");
        const std::string san = "DNS:localhost,IP:127.0.0.1";
        ok = qvtest::make_test_ca("Quorvane Test CA", ca, ca_key) && qvtest::make_test_ca("Somebody Else CA", other_ca, other_ca_key) &&
             qvtest::issue_test_cert("localhost", san, ca, ca_key, 2, leaf, leaf_key) &&
             qvtest::issue_test_cert("localhost-expired", san, ca, ca_key, -1, expired, dir.file("expired.key")) &&
             qvtest::issue_test_cert("localhost-stranger", san, other_ca, other_ca_key, 2, stranger, stranger_key) &&
             qvtest::issue_test_cert("a.test", "DNS:a.test", ca, ca_key, 2, a_cert, a_key) && qvtest::issue_test_cert("b.test", "DNS:b.test", ca, ca_key, 2, b_cert, b_key);
        if (ok) qvtest::write_file(chain, qvtest::read_file(leaf) + qvtest::read_file(ca));
    }
};

Pki *pki = nullptr;

const auto *const tls_env = ::testing::AddGlobalTestEnvironment(new qvtest::TrustedPkiEnv<Pki>(&pki));

struct TlsTest : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(qvtest::have_program("openssl")) << "openssl not installed (Debian package openssl)";
        ASSERT_NE(pki, nullptr);
        ASSERT_TRUE(pki->ok) << "could not make the test PKI";
    }
    void TearDown() override { ERR_clear_error(); }
};

std::string key_of(const std::string &cert) {
    if (cert == pki->leaf) return pki->leaf_key;
    if (cert == pki->expired) return pki->dir.file("expired.key");
    if (cert == pki->stranger) return pki->stranger_key;
    if (cert == pki->a_cert) return pki->a_key;
    return pki->b_key;
}

// A listener of ours on an ephemeral loopback port, with one connection
// served by `body` in a thread. The body gets the listener and must return
// within its own bounded waits.
struct OurServer {
    NETWORK *listener = nullptr;
    std::string port;
    std::thread th;
    explicit OurServer(const std::function<void(NETWORK *)> &setup = {}) {
        if (netw_make_listening(&listener, "127.0.0.1", "0", 16, 1) != 1) return;
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(listener->link.sock, reinterpret_cast<sockaddr *>(&a), &len);
        port = std::to_string(ntohs(a.sin_port));
        if (setup) setup(listener);
    }
    void serve(const std::function<void(NETWORK *)> &body) {
        th = std::thread([this, body] { body(listener); });
    }
    ~OurServer() {
        if (th.joinable()) th.join();
        if (listener) netw_close(&listener);
    }
};

// Plain accept with a bound wait, so a client that never comes cannot hang the thread.
NETWORK *accept_plain(NETWORK *listener) {
    int err = 0;
    return netw_accept_from_ex(listener, SIZE_MAX, SIZE_MAX, qvtest::kWaitMs, &err);
}

// Answers one request line block with a short page, then closes with close_notify.
void answer_one_request(NETWORK *c) {
    std::string req;
    char buf[2048];
    long long end = now_ms() + qvtest::kWaitMs;
    while (req.find("\r\n\r\n") == std::string::npos && now_ms() < end) {
        ssize_t r = recv_ssl_data_once(c, buf, sizeof buf);
        if (r > 0) {
            req.append(buf, (size_t)r);
        } else if (r == -10 || r == -11) {
            pollfd p{c->link.sock, (short)(r == -10 ? POLLIN : POLLOUT), 0};
            poll(&p, 1, 50);
        } else {
            return;
        }
    }
    std::string page = "HTTP/1.0 200 ok\r\nContent-Type: text/plain\r\n\r\nserved by quorvane\r\n";
    netw_set_blocking(c, 1);
    EXPECT_EQ(send_ssl_data(c, page.data(), (uint32_t)page.size()), (ssize_t)page.size());
}

std::string s_client(const std::string &port, const std::string &args, const std::string &input = "GET / HTTP/1.0\\r\\n\\r\\n") {
    std::string out;
    qvtest::run_command("printf '" + input + "' | timeout " + std::to_string(qvtest::kWaitMs / 1000) + " openssl s_client -connect 127.0.0.1:" + port + " -ign_eof " + args + " 2>&1", &out);
    return out;
}

// A peer program listening on a loopback port of its own: started again on
// another port when one picked as free was taken before it could bind, and
// handed over only once it listens, however long a loaded machine makes that.
struct Peer {
    std::unique_ptr<ChildProcess> child;
    std::string port;
};
Peer listening_peer(const std::function<std::vector<std::string>(const std::string &)> &argv_for) {
    Peer p;
    int port = qvtest::start_listening([&](int pt) { return argv_for(std::to_string(pt)); }, "/dev/null", &p.child);
    EXPECT_NE(port, 0) << "the peer never listened";
    p.port = std::to_string(port);
    return p;
}

Peer s_server(const std::string &cert, std::vector<std::string> extra = {"-www"}) {
    return listening_peer([&](const std::string &port) {
        std::vector<std::string> argv{"openssl", "s_server", "-accept", "127.0.0.1:" + port, "-cert", cert, "-key", key_of(cert), "-naccept", "1"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    });
}

// A blocking client of ours connected to a listening server.
NETWORK *connect_client(const std::string &port) {
    NETWORK *n = nullptr;
    return netw_ssl_connect_client_to(&n, "127.0.0.1", port.c_str(), 1, qvtest::kWaitMs) == 1 ? n : nullptr;
}

// ---------------------------------------------------------------- server side

// A shared server context: TLS 1.1 is refused, TLS 1.2 and 1.3 served, and no
// session ticket is issued (the same client against s_server, which issues
// tickets, shows that the check can see one).
TEST_F(TlsTest, SharedServerContextRefusesOldProtocolsAndIssuesNoTickets) {
    SSL_CTX *ctx = netw_ssl_server_ctx_new(pki->leaf_key.c_str(), pki->chain.c_str());
    ASSERT_NE(ctx, nullptr);
    struct Case {
        const char *name, *args, *expect;
        int handshake;
    } cases[] = {
        {"TLS 1.1", "-tls1_1 -cipher DEFAULT@SECLEVEL=0", "alert protocol version", 0},
        {"TLS 1.2", "-tls1_2", "New, TLSv1.2", 1},
        {"TLS 1.3", "-tls1_3", "New, TLSv1.3", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> result{-99};
        OurServer srv;
        ASSERT_FALSE(srv.port.empty());
        srv.serve([&](NETWORK *l) {
            NETWORK *conn = accept_plain(l);
            if (!conn) return;
            int r;
            long long end = now_ms() + qvtest::kWaitMs;
            while ((r = netw_ssl_server_handshake_once(conn, ctx)) == -10 || r == -11) {
                pollfd p{conn->link.sock, (short)(r == -10 ? POLLIN : POLLOUT), 0};
                poll(&p, 1, 50);
                if (now_ms() > end) break;
            }
            result = r;
            if (r == 1) answer_one_request(conn);
            netw_close(&conn);
        });
        std::string sess = pki->dir.file("sess.pem");
        unlink(sess.c_str());
        std::string out = s_client(srv.port, std::string(c.args) + " -sess_out '" + sess + "'");
        srv.th.join();
        EXPECT_EQ(result.load(), c.handshake) << out;
        EXPECT_NE(out.find(c.expect), std::string::npos) << out;
        if (c.handshake == 1) {
            EXPECT_NE(out.find("served by quorvane"), std::string::npos) << out;
            EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;  // the chain file's CA part was sent
            EXPECT_EQ(qvtest::read_file(sess).find("TLS session ticket:"), std::string::npos);
            std::string text;
            qvtest::run_command("openssl sess_id -in '" + sess + "' -noout -text 2>&1", &text);
            EXPECT_EQ(text.find("TLS session ticket:"), std::string::npos) << text;
        }
    }
    SSL_CTX_free(ctx);

    // The control: a server that issues tickets puts one in the same file.
    auto peer = s_server(pki->leaf);
    ASSERT_FALSE(peer.port.empty());
    const std::string &port = peer.port;
    std::string sess = pki->dir.file("control.pem"), text;
    std::string out;
    ASSERT_TRUE(qvtest::wait_until([&] { out = s_client(port, "-tls1_3 -sess_out '" + sess + "'"); return out.find("HTTP/1.0 200") != std::string::npos; }, qvtest::kWaitMs)) << out;
    qvtest::run_command("openssl sess_id -in '" + sess + "' -noout -text 2>&1", &text);
    EXPECT_NE(text.find("TLS session ticket:"), std::string::npos) << text;
}

// Our listener with its own context limited to TLS 1.3: TLS 1.2 clients are
// refused; a time-limited accept serves a client that speaks and gives up on
// one that does not.
TEST_F(TlsTest, Tls13ListenerAndTimedAcceptHandshake) {
    LogCapture log;
    OurServer srv([](NETWORK *l) {
        ASSERT_EQ(netw_set_crypto(l, pki->leaf_key.c_str(), pki->chain.c_str()), 1);
        ASSERT_EQ(netw_ssl_set_versions(l, TLS1_3_VERSION, TLS1_3_VERSION), 1);
        ASSERT_EQ(netw_setsockopt(l, NETW_OPT_TLS_HANDSHAKE_TIMEOUT, 2000), 1);
    });
    ASSERT_FALSE(srv.port.empty());
    ASSERT_EQ(srv.listener->crypto_algo, NETW_ENCRYPT_OPENSSL);

    struct Case {
        const char *name, *args, *expect;
        bool served;
    } cases[] = {
        {"TLS 1.2 refused", "-tls1_2", "alert protocol version", false},
        {"TLS 1.3 served", "-tls1_3", "served by quorvane", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> served{false};
        std::atomic<int> err{0};
        srv.serve([&](NETWORK *l) {
            int e = 0;
            NETWORK *conn = netw_accept_from_ex(l, SIZE_MAX, SIZE_MAX, qvtest::kWaitMs, &e);
            err = e;
            if (!conn) return;
            served = true;
            EXPECT_EQ(conn->link.is_blocking, 1u);
            EXPECT_EQ(conn->ctx, nullptr);  // the listener keeps its context
            answer_one_request(conn);
            netw_close(&conn);
        });
        std::string out = s_client(srv.port, c.args);
        srv.th.join();
        EXPECT_EQ(served.load(), c.served) << out;
        EXPECT_NE(out.find(c.expect), std::string::npos) << out;
        if (!c.served) {
            EXPECT_EQ(err.load(), EPROTO);
        }
    }

    // A client that connects and never speaks: it holds the connection until
    // the accept has given up, so only the handshake time-out can end the wait.
    SCOPED_TRACE("silent client");
    int e = 0;
    long long t0 = 0, elapsed = 0;
    std::atomic<bool> gave_up{false};
    std::thread silent([&] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)std::stoi(srv.port));
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        qvtest::wait_until([&] { return gave_up.load(); }, qvtest::kWaitMs);
        close(fd);
    });
    log.clear();
    t0 = now_ms();
    NETWORK *conn = netw_accept_from_ex(srv.listener, SIZE_MAX, SIZE_MAX, qvtest::kWaitMs, &e);
    elapsed = now_ms() - t0;
    gave_up = true;
    silent.join();
    EXPECT_EQ(conn, nullptr);
    EXPECT_EQ(e, ETIMEDOUT);
    EXPECT_GE(elapsed, 1900);
    EXPECT_LT(elapsed, qvtest::kWaitMs);
    EXPECT_TRUE(log.contains("TLS handshake timeout (2000 ms) from 127.0.0.1:")) << log.text();
}

// The accept with a per-name pick keeps the listener's handshake time-out: a
// client that connects and never speaks cannot hold the accepting thread. The
// silent client gives up after a minute at the latest, which also ends a
// wait that the time-out failed to bound.
TEST_F(TlsTest, SniAcceptKeepsTheListenerHandshakeTimeOut) {
    LogCapture log;
    NETWORK *l = nullptr;
    ASSERT_EQ(netw_make_listening(&l, "127.0.0.1", "0", 4, 1), 1);
    ASSERT_EQ(netw_setsockopt(l, NETW_OPT_TLS_HANDSHAKE_TIMEOUT, 1500), 1);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(l->link.sock, reinterpret_cast<sockaddr *>(&a), &len), 0);
    std::atomic<bool> accepted{false};
    std::thread silent([&] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        qvtest::wait_until([&] { return accepted.load(); }, qvtest::kWaitMs);
        close(fd);
    });
    auto pick = [](const char *, N_STR **cert, N_STR **key, void *) -> int {
        *cert = char_to_nstr(qvtest::read_file(pki->leaf).c_str());
        *key = char_to_nstr(qvtest::read_file(pki->leaf_key).c_str());
        return 0;
    };
    long long t0 = now_ms();
    NETWORK *conn = netw_accept_ssl_with_sni_cb(l, pick, nullptr);
    long long elapsed = now_ms() - t0;
    accepted = true;
    silent.join();
    EXPECT_EQ(conn, nullptr);
    EXPECT_GE(elapsed, 1400);
    EXPECT_LT(elapsed, qvtest::kWaitMs);
    if (conn) netw_close(&conn);
    netw_close(&l);
}

// ALPN: the server's order decides; no common protocol is no ALPN at all.
// SNI: the pick function serves a certificate per name; a refusal, or a pick
// that returns no key, aborts the handshake.
TEST_F(TlsTest, AlpnFollowsServerOrderAndSniPicksPerName) {
    struct Picked {
        std::string name;  // what the pick function was asked for ("(none)" for no SNI)
        int calls = 0;
    };
    auto pick = [](const char *name, N_STR **cert, N_STR **key, void *user) -> int {
        auto *p = static_cast<Picked *>(user);
        p->calls++;
        p->name = name ? name : "(none)";
        std::string n = name ? name : "";
        std::string c, k;
        if (n == "a.test") c = pki->a_cert, k = pki->a_key;
        else if (n == "b.test" || n == "nokey.test") c = pki->b_cert, k = pki->b_key;
        else if (n.empty() || n == "localhost") c = pki->leaf, k = pki->leaf_key;
        else return -1;  // a name we do not serve
        *cert = file_to_nstr(c.c_str());
        if (n != "nokey.test") *key = file_to_nstr(k.c_str());
        return 0;
    };
    const char *server_alpn[] = {"h2", "http/1.1"};
    struct Case {
        const char *name, *client_args;
        std::vector<std::string> expect;
        const char *alpn;  // what our server saw negotiated, "" none
        const char *picked;
        bool ok;
    } cases[] = {
        {"client prefers http/1.1", "-servername a.test -alpn http/1.1,h2", {"ALPN protocol: h2", "CN = a.test", "served by quorvane"}, "h2", "a.test", true},
        {"only one in common", "-servername b.test -alpn spdy/1,http/1.1", {"ALPN protocol: http/1.1", "CN = b.test"}, "http/1.1", "b.test", true},
        {"nothing in common", "-servername a.test -alpn spdy/1", {"No ALPN negotiated", "served by quorvane"}, "", "a.test", true},
        {"no SNI", "-noservername", {"CN = localhost", "served by quorvane"}, "", "(none)", true},
        {"refused name", "-servername evil.test", {"tlsv1 unrecognized name"}, "", "evil.test", false},
        {"pick without key", "-servername nokey.test", {"alert"}, "", "nokey.test", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Picked picked;
        std::atomic<int> result{-99};
        std::string alpn_seen, sni_seen;
        OurServer srv;
        ASSERT_FALSE(srv.port.empty());
        srv.serve([&](NETWORK *l) {
            NETWORK *conn = accept_plain(l);
            if (!conn) return;
            result = netw_ssl_server_handshake_ex(conn, pick, &picked, server_alpn, 2);
            if (result == 1) {
                char alpn[64];
                if (netw_ssl_get_alpn(conn, alpn, sizeof alpn)) alpn_seen = alpn;
                const char *sni = netw_ssl_get_sni(conn);
                sni_seen = sni ? sni : "";
                answer_one_request(conn);
            }
            netw_close(&conn);
        });
        std::string out = s_client(srv.port, c.client_args);
        srv.th.join();
        EXPECT_EQ(result.load(), c.ok ? 1 : 0) << out;
        for (const auto &e : c.expect) EXPECT_NE(out.find(e), std::string::npos) << e << "\n" << out;
        EXPECT_EQ(alpn_seen, c.alpn);
        EXPECT_EQ(picked.name, c.picked);
        EXPECT_EQ(picked.calls, 1);
        if (c.ok && std::string(c.picked) != "(none)") {
            EXPECT_EQ(sni_seen, c.picked);
        }
    }
}

// A second implementation as the client of our listener: gnutls-cli verifies
// our chain against the test CA, asks for a name and offers ALPN.
TEST_F(TlsTest, GnutlsClientAgainstOurServer) {
    ASSERT_TRUE(qvtest::have_program("gnutls-cli")) << "gnutls-cli not installed (Debian package gnutls-bin)";
    const char *server_alpn[] = {"h2", "http/1.1"};
    auto pick = [](const char *name, N_STR **cert, N_STR **key, void *) -> int {
        if (!name || std::string(name) != "a.test") return -1;
        *cert = file_to_nstr(pki->a_cert.c_str());
        *key = file_to_nstr(pki->a_key.c_str());
        return 0;
    };
    struct Case {
        const char *name, *args, *expect;
        bool ok, alpn;  // alpn: the server offers ALPN (else the accept-with-SNI road)
    } cases[] = {
        {"verified, ALPN", "--sni-hostname=a.test --verify-hostname=a.test --alpn=http/1.1 --alpn=h2", "- Application protocol: h2", true, true},
        {"verified, accept with SNI", "--sni-hostname=a.test --verify-hostname=a.test", "served by quorvane", true, false},
        {"refused name", "--sni-hostname=c.test --verify-hostname=c.test", "The server name sent was not recognized", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> result{-99};
        OurServer srv;
        srv.serve([&](NETWORK *l) {
            NETWORK *conn = nullptr;
            if (c.alpn) {
                conn = accept_plain(l);
                if (!conn) return;
                result = netw_ssl_server_handshake_ex(conn, pick, nullptr, server_alpn, 2);
            } else {
                // Blocking accept: the client below always connects.
                conn = netw_accept_ssl_with_sni_cb(l, pick, nullptr);
                result = conn ? 1 : 0;
                if (!conn) return;
            }
            if (result == 1) answer_one_request(conn);
            netw_close(&conn);
        });
        std::string out;
        qvtest::run_command("printf 'GET / HTTP/1.0\\r\\n\\r\\n' | timeout " + std::to_string(qvtest::kWaitMs / 1000) + " gnutls-cli --x509cafile='" + pki->ca + "' -p " + srv.port + " " + c.args +
                                " 127.0.0.1 2>&1",
                            &out);
        srv.th.join();
        EXPECT_EQ(result.load(), c.ok ? 1 : 0) << out;
        EXPECT_NE(out.find(c.expect), std::string::npos) << out;
        if (c.ok) {
            EXPECT_NE(out.find("Status: The certificate is trusted."), std::string::npos) << out;
            EXPECT_NE(out.find("served by quorvane"), std::string::npos) << out;
        }
    }
}

// ---------------------------------------------------------------- client side

// The blocking client handshake with a host name verifies the chain and the
// name unless the caller switched verification off; the after-the-fact check
// reports why a chain is not good, in the library's own words.
TEST_F(TlsTest, ClientVerifiesChainAndHostAgainstTestCa) {
    struct Case {
        const char *name;
        std::string cert;
        const char *host;
        bool verified;
        const char *why;  // netw_ssl_get_verify_result's text
    } cases[] = {
        {"good chain", pki->leaf, "localhost", true, ""},
        {"good chain, IP name", pki->leaf, "127.0.0.1", true, ""},
        {"expired", pki->expired, "localhost", false, "certificate has expired"},
        {"unknown CA", pki->stranger, "localhost", false, "unable to get local issuer certificate"},
        {"wrong host", pki->leaf, "otherhost", false, "hostname mismatch for otherhost"},
    };
    for (const auto &c : cases) {
        for (int explicit_off : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + (explicit_off ? ", verification switched off" : ", verification as default"));
            LogCapture log;
            auto peer = s_server(c.cert, {"-tls1_3", "-www"});
            const std::string &port = peer.port;
            NETWORK *n = connect_client(port);
            ASSERT_NE(n, nullptr);
            if (explicit_off) {
                ASSERT_EQ(netw_ssl_set_verify(n, 0), 1);
            }
            int r = netw_ssl_do_handshake(n, c.host);
            // The CA store is read for a handshake that checks the chain,
            // never for one that does not (parsing a system's bundle costs
            // more than the handshake).
            EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(n->ctx))) > 0, !explicit_off);
            char why[256] = "untouched";
            if (explicit_off || c.verified) {
                // Off on purpose, as the client's server link does: the handshake goes through.
                ASSERT_EQ(r, 1) << log.text();
                EXPECT_EQ(netw_ssl_get_verify_result(n, c.host, why, sizeof why), c.verified ? 1 : 0);
                EXPECT_STREQ(why, c.why);
            } else {
                EXPECT_EQ(r, 0);
                ASSERT_GE(n_netw_get_error_count(n), 1);
                EXPECT_EQ(std::string(n_netw_get_error(n, n_netw_get_error_count(n) - 1)),
                          "SSL handshake failed for 127.0.0.1:" + port + ": certificate verify failed");
                EXPECT_TRUE(log.contains("SSL handshake failed"));
            }
            netw_close(&n);
        }
    }
}

// Both blocking roads end to end: the client with its TLS files sends a
// request with the whole-buffer call and reads the page to the server's
// close_notify; a second server implementation verifies the same way.
TEST_F(TlsTest, BlockingClientsAgainstTwoServers) {
    {
        SCOPED_TRACE("openssl s_server, netw_ssl_connect");
        LogCapture log;
        auto peer = s_server(pki->leaf, {"-tls1_3", "-www"});
        NETWORK *n = nullptr;
        ASSERT_EQ(netw_ssl_connect(&n, "127.0.0.1", peer.port.c_str(), 1, pki->leaf_key.c_str(), pki->leaf.c_str()), 1) << log.text();
        EXPECT_EQ(SSL_version(n->ssl), TLS1_3_VERSION);
        EXPECT_EQ(n->send_data_fn, &send_ssl_data);
        EXPECT_EQ(n->mode, NETW_CLIENT);
        char req[] = "GET / HTTP/1.0\r\n\r\n";
        EXPECT_EQ(n->send_data_fn(n, req, sizeof req - 1), (ssize_t)(sizeof req - 1));
        std::string page;
        char c;
        ssize_t r;
        while ((r = recv_ssl_data(n, &c, 1)) == 1) page += c;
        EXPECT_EQ(r, -2);  // close_notify
        EXPECT_EQ(page.rfind("HTTP/1.0 200 ok", 0), 0u) << page.substr(0, 80);
        EXPECT_TRUE(log.contains("TLS session closed by peer (close_notify)"));
        EXPECT_EQ(n_netw_get_error_count(n), 0);
        netw_close(&n);
        EXPECT_EQ(count_lines(log.text(), "ERR"), 0) << log.text();
    }
    {
        SCOPED_TRACE("gnutls-serv, verified by name");
        ASSERT_TRUE(qvtest::have_program("gnutls-serv")) << "gnutls-serv not installed (Debian package gnutls-bin)";
        auto peer = listening_peer([&](const std::string &port) {
            return std::vector<std::string>{"gnutls-serv", "--echo", "-q", "-p", port, "--x509certfile", pki->chain, "--x509keyfile", pki->leaf_key};
        });
        NETWORK *n = connect_client(peer.port);
        ASSERT_NE(n, nullptr);
        ASSERT_EQ(netw_ssl_do_handshake(n, "localhost"), 1);
        char why[128];
        EXPECT_EQ(netw_ssl_get_verify_result(n, "localhost", why, sizeof why), 1) << why;
        char line[] = "ping over gnutls\n";
        char back[sizeof line - 1];
        EXPECT_EQ(send_ssl_data(n, line, sizeof line - 1), (ssize_t)(sizeof line - 1));
        EXPECT_EQ(recv_ssl_data(n, back, sizeof back), (ssize_t)sizeof back);
        EXPECT_EQ(std::string(back, sizeof back), std::string(line, sizeof line - 1));
        netw_close(&n);
    }
}

// ---------------------------------------------------------------- set-up calls

// A certificate and key from PEM texts: each refusal says which of them is at
// fault (a key that parsed but belongs to another certificate is not a key
// that failed to parse) and leaves no context behind.
TEST_F(TlsTest, PemPairRefusalsNameTheirCause) {
    const std::string leaf = qvtest::read_file(pki->leaf), leaf_key = qvtest::read_file(pki->leaf_key),
                      a_key = qvtest::read_file(pki->a_key);
    const std::string garbage_key = "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n";
    const char *texts[] = {"Failed to parse certificate PEM", "Failed to parse private key PEM", "Private key does not match the certificate"};
    struct Case {
        const char *name;
        const std::string &key, &cert;
        const char *text;  // null: accepted
    } cases[] = {
        {"the certificate's own key", leaf_key, leaf, nullptr},
        {"a key that is no key", garbage_key, leaf, texts[1]},
        {"the key of another certificate", a_key, leaf, texts[2]},
        {"a certificate that is no certificate", leaf_key, garbage_key, texts[0]},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        NETWORK *n = netw_new(SIZE_MAX, SIZE_MAX);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(netw_set_crypto_pem(n, c.key.c_str(), c.cert.c_str()), c.text ? 0 : 1);
        for (const char *t : texts) EXPECT_EQ(log.contains(t), c.text == t) << t << "\n" << log.text();
        EXPECT_EQ(n->ctx != nullptr, c.text == nullptr);
        EXPECT_EQ(n->crypto_algo == NETW_ENCRYPT_OPENSSL, c.text == nullptr);
        EXPECT_EQ(ERR_peek_error(), 0u);
        netw_close(&n);
    }
}

TEST_F(TlsTest, ContextSettersRefuseWhatTheyCannotUse) {
    LogCapture log;
    NETWORK *n = netw_new(SIZE_MAX, SIZE_MAX);
    ASSERT_NE(n, nullptr);

    // Names only; then two empty names build a context that cannot load them.
    EXPECT_EQ(netw_set_crypto(n, "key.pem", nullptr), 1);
    EXPECT_STREQ(n->key, "key.pem");
    EXPECT_EQ(n->ctx, nullptr);
    EXPECT_EQ(netw_set_crypto(n, "", ""), 0);
    EXPECT_EQ(n->ctx, nullptr);
    EXPECT_STREQ(n->key, "key.pem");

    // Setters before a context.
    const char *one[] = {"h2"};
    EXPECT_EQ(netw_ssl_set_alpn(n, one, 1), 0);
    EXPECT_TRUE(log.contains("SSL context not initialized, call netw_ssl_start_client first"));
    EXPECT_EQ(netw_ssl_set_ca(n, pki->ca.c_str(), nullptr), 0);
    EXPECT_EQ(netw_ssl_set_client_cert(n, pki->leaf.c_str(), nullptr), 0);
    EXPECT_TRUE(log.contains("SSL context not initialized"));

    ASSERT_EQ(netw_ssl_start_client(n), 1);
    // ALPN list limits: names of 1..255 bytes, 512 bytes of wire list.
    std::string p255(255, 'p'), p256(256, 'p');
    struct Case {
        std::vector<std::string> protos;
        int ok;
    } cases[] = {
        {{p255}, 1}, {{p256}, 0}, {{p255, p255}, 1}, {{p255, p255, "x"}, 0}, {{"h2", ""}, 0}, {{}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.protos.size());
        std::vector<const char *> v;
        for (const auto &p : c.protos) v.push_back(p.c_str());
        log.clear();
        const char *dummy = nullptr;
        EXPECT_EQ(netw_ssl_set_alpn(n, v.empty() ? &dummy : v.data(), (int)v.size()), c.ok);
        if (!c.ok) {
            EXPECT_TRUE(log.contains("invalid ALPN protocol list"));
        }
    }
    const char *with_null[] = {"h2", nullptr};
    EXPECT_EQ(netw_ssl_set_alpn(n, with_null, 2), 0);

    EXPECT_EQ(netw_ssl_set_ca(n, nullptr, nullptr), 0);
    EXPECT_TRUE(log.contains("At least one of ca_file or ca_path must be specified"));
    std::string missing = pki->dir.file("missing.pem");
    n_netw_clear_errors(n);
    EXPECT_EQ(netw_ssl_set_ca(n, missing.c_str(), nullptr), 0);
    EXPECT_EQ(std::string(n_netw_get_error(n, 0)), "Failed to load CA from file=" + missing + " path=NULL");
    EXPECT_EQ(netw_ssl_set_ca(n, pki->ca.c_str(), nullptr), 1);

    EXPECT_EQ(netw_ssl_set_ciphers(n, "NO-SUCH-CIPHER", nullptr), 0);
    EXPECT_TRUE(log.contains("SSL_CTX_set_cipher_list(NO-SUCH-CIPHER) failed: no cipher matched"));
    EXPECT_EQ(netw_ssl_set_ciphers(n, "", "TLS_NO_SUCH_SUITE"), 0);
    EXPECT_TRUE(log.contains("SSL_CTX_set_ciphersuites(TLS_NO_SUCH_SUITE) failed"));
    EXPECT_EQ(netw_ssl_set_ciphers(n, nullptr, "TLS_CHACHA20_POLY1305_SHA256"), 1);

    n_netw_clear_errors(n);
    // OpenSSL refuses a key that is not the loaded certificate's as it loads it.
    EXPECT_EQ(netw_ssl_set_client_cert(n, pki->leaf.c_str(), pki->a_key.c_str()), 0);
    EXPECT_EQ(std::string(n_netw_get_error(n, 0)), "Failed to load client private key from " + pki->a_key);
    EXPECT_EQ(netw_ssl_set_client_cert(n, pki->leaf.c_str(), missing.c_str()), 0);
    EXPECT_EQ(std::string(n_netw_get_error(n, 1)), "Failed to load client private key from " + missing);
    EXPECT_EQ(netw_ssl_set_client_cert(n, pki->leaf.c_str(), pki->leaf_key.c_str()), 1);

    char out[32] = "x";
    EXPECT_EQ(netw_ssl_get_alpn(n, out, sizeof out), 0);  // no session
    EXPECT_STREQ(out, "");
    EXPECT_EQ(netw_ssl_get_sni(n), nullptr);
    EXPECT_EQ(netw_ssl_get_verify_result(n, "localhost", out, sizeof out), 0);
    netw_close(&n);

    // PEM texts: a CA text without a certificate.
    std::string leaf = qvtest::read_file(pki->leaf), leaf_key = qvtest::read_file(pki->leaf_key);
    n = netw_new(SIZE_MAX, SIZE_MAX);
    log.clear();
    EXPECT_EQ(netw_set_crypto_chain_pem(n, leaf_key.c_str(), leaf.c_str(), "nothing here"), 0);
    EXPECT_TRUE(log.contains("No CA certificates were loaded from PEM string"));
    std::string chain = leaf + qvtest::read_file(pki->ca);
    EXPECT_EQ(netw_set_crypto_chain_pem(n, leaf_key.c_str(), chain.c_str(), qvtest::read_file(pki->ca).c_str()), 1);
    EXPECT_EQ(n->crypto_algo, NETW_ENCRYPT_OPENSSL);
    STACK_OF(X509) *extra = nullptr;
    SSL_CTX_get_extra_chain_certs(n->ctx, &extra);
    EXPECT_EQ(extra ? sk_X509_num(extra) : 0, 1);  // the CA after the leaf
    EXPECT_EQ(netw_set_crypto_chain(n, pki->leaf_key.c_str(), pki->chain.c_str(), missing.c_str()), 0);
    EXPECT_TRUE(log.contains("Failed to load CA file " + missing));
    EXPECT_EQ(netw_set_crypto_chain(n, pki->leaf_key.c_str(), pki->chain.c_str(), pki->ca.c_str()), 1);
    netw_close(&n);

    EXPECT_EQ(netw_ssl_server_ctx_new(pki->a_key.c_str(), pki->leaf.c_str()), nullptr);
    EXPECT_TRUE(log.contains("netw_ssl_server_ctx_new: cannot load " + pki->leaf + " / " + pki->a_key + ", or they do not match"));
    EXPECT_EQ(ERR_peek_error(), 0u);

    // The error text collector empties the queue into one text.
    ERR_raise_data(ERR_LIB_SSL, SSL_R_BAD_PACKET, "first");
    ERR_raise_data(ERR_LIB_SSL, SSL_R_UNEXPECTED_EOF_WHILE_READING, "second");
    char *all = netw_get_openssl_error_string();
    ASSERT_NE(all, nullptr);
    EXPECT_NE(std::string(all).find("bad packet"), std::string::npos) << all;
    EXPECT_NE(std::string(all).find("\n"), std::string::npos) << all;
    free(all);
    EXPECT_EQ(netw_get_openssl_error_string(), nullptr);
}

}  // namespace

// Whose fault a failed TLS call was, from its SSL_get_error code, its errno
// and the errors it queued: a server tells the peer's doings (no TLS, a
// protocol it lacks, a close or reset) apart from its own faults, the only
// ones that are its errors. The queue is read, not emptied.
TEST(TlsFault, ThePeersDoingsAreToldFromThisEndsFaults) {
    struct Case {
        const char *name;
        int code, err_no;
        int lib, reason;  // an error queued before the call is judged; 0: none
        int here;
    } cases[] = {
        {"a clean close", SSL_ERROR_ZERO_RETURN, 0, 0, 0, 0},
        {"an end of file mid-handshake", SSL_ERROR_SYSCALL, 0, 0, 0, 0},
        {"a reset", SSL_ERROR_SYSCALL, ECONNRESET, 0, 0, 0},
        {"a broken pipe", SSL_ERROR_SYSCALL, EPIPE, 0, 0, 0},
        {"a peer gone from the network", SSL_ERROR_SYSCALL, ETIMEDOUT, 0, 0, 0},
        {"a descriptor this end lost", SSL_ERROR_SYSCALL, EBADF, 0, 0, 1},
        {"memory this end lacked", SSL_ERROR_SYSCALL, ENOMEM, 0, 0, 1},
        {"bytes that are no TLS", SSL_ERROR_SSL, 0, ERR_LIB_SSL, SSL_R_WRONG_VERSION_NUMBER, 0},
        {"a protocol the peer lacks", SSL_ERROR_SSL, 0, ERR_LIB_SSL, SSL_R_UNSUPPORTED_PROTOCOL, 0},
        {"a record that does not decrypt", SSL_ERROR_SSL, 0, ERR_LIB_SSL, SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC, 0},
        {"the library's internal error", SSL_ERROR_SSL, 0, ERR_LIB_SSL, ERR_R_INTERNAL_ERROR, 1},
        {"an allocation that failed", SSL_ERROR_SSL, 0, ERR_LIB_SSL, ERR_R_MALLOC_FAILURE, 1},
        {"a lookup this end's callback asked for", SSL_ERROR_WANT_X509_LOOKUP, 0, 0, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ERR_clear_error();
        if (c.lib) ERR_raise(c.lib, c.reason);
        EXPECT_EQ(netw_tls_fault_here(c.code, c.err_no), c.here);
        EXPECT_EQ(ERR_peek_error() != 0, c.lib != 0) << "the queue was emptied";
    }
    ERR_clear_error();
}
