// The wire as the server benchmarks speak it: frames and TLV records built by
// hand, a blocking TLS client, and accounts that register and sign in with a
// fixed auth value and one escrow record sealed once (the server checks its
// form, not its contents), so that a hundred accounts cost no scrypt each.
#pragma once

#include "quorvane_crypto.h"
#include "quorvane_envelope.h"
#include "quorvane_escrow.h"
#include "quorvane_handshake.h"
#include "quorvane_x3dh.h"

#include <algorithm>
#include <arpa/inet.h>
#include <initializer_list>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace qv_wire {

using bytes = std::vector<uint8_t>;

// A head and a body with the body's length after the head's first `at` bytes.
inline bytes with_length(std::initializer_list<uint8_t> head, size_t at, const bytes &body) {
    bytes r(head.size() + body.size());
    std::copy(head.begin(), head.end(), r.begin());
    const uint32_t n = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; i++) r[at + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
    if (!body.empty()) std::memcpy(r.data() + head.size(), body.data(), body.size());
    return r;
}
inline bytes tlv(uint8_t tag, const bytes &v) { return with_length({tag, 0, 0, 0, 0}, 1, v); }
inline bytes frame(uint8_t type, const bytes &p) { return with_length({'H', 'R', 1, type, 0, 0, 0, 0}, 4, p); }
inline bytes operator+(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline bytes find(const bytes &f, uint8_t tag) {
    size_t at = 8;
    while (at + 5 <= f.size()) {
        uint32_t n = (uint32_t{f[at + 1]} << 24) | (uint32_t{f[at + 2]} << 16) | (uint32_t{f[at + 3]} << 8) | f[at + 4];
        if (at + 5 + n > f.size()) break;
        if (f[at] == tag) return bytes(f.begin() + static_cast<long>(at) + 5, f.begin() + static_cast<long>(at + 5 + n));
        at += 5 + n;
    }
    return {};
}

// One TLS context for the process, as a client keeps one for its whole life:
// making one per connection costs the client 0.25 to 0.5 ms of CPU, about
// what the server's side of the handshake does, which the server benchmarks
// would measure as the server's.
inline SSL_CTX *client_ctx() {
    static SSL_CTX *const ctx = SSL_CTX_new(TLS_client_method());
    return ctx;
}

struct Conn {
    SSL *ssl = nullptr;
    int fd = -1;
    bytes server_key, user_id;
    std::string why, io;  // the step that failed and what TLS and the system said of the last failed call, for a benchmark's report
    // False, with `why` told.
    bool fail(const std::string &step) {
        why = step + (io.empty() ? ": " + std::string(std::strerror(errno)) : ": " + io);
        return false;
    }
    // What a failed TLS call returned, said at once (before another call changes it).
    void note(int r) {
        const int e = errno;
        io = "TLS error " + std::to_string(SSL_get_error(ssl, r)) + ", " + std::strerror(e);
    }
    ~Conn() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) close(fd);
    }
    // From another loopback address when `from` is given: the server counts connections per address.
    // A small `rcvbuf` keeps what a client does not read waiting in the server.
    bool open(int port, const char *from = nullptr, int rcvbuf = 0) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        if (from) {
            sockaddr_in src{};
            src.sin_family = AF_INET;
            const int one = 1;
            setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
            if (inet_pton(AF_INET, from, &src.sin_addr) != 1 || bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0) return fail("bind");
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ssl = SSL_new(client_ctx());
        SSL_set_fd(ssl, fd);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return fail("connect");
        if (int r = SSL_connect(ssl); r != 1) {
            note(r);
            return fail("TLS handshake");
        }
        if (!send(frame(1, {}))) return fail("hello");
        const bytes f = read();
        server_key = find(f, 7);
        return server_key.size() == 32 || fail(f.empty() ? "hello's answer" : "hello's answer of another type");
    }
    bool send(const bytes &f) {
        const int r = SSL_write(ssl, f.data(), static_cast<int>(f.size()));
        if (r <= 0) note(r);
        return r == static_cast<int>(f.size());
    }
    bool read_n(uint8_t *p, size_t n) {
        for (size_t got = 0; got < n;) {
            int r = SSL_read(ssl, p + got, static_cast<int>(n - got));
            if (r <= 0) {
                note(r);
                return false;
            }
            got += static_cast<size_t>(r);
        }
        return true;
    }
    bytes read() {
        bytes f(8);
        if (!read_n(f.data(), 8)) return {};
        uint32_t n = (uint32_t{f[4]} << 24) | (uint32_t{f[5]} << 16) | (uint32_t{f[6]} << 8) | f[7];
        f.resize(8 + n);
        return read_n(f.data() + 8, n) ? f : bytes{};
    }
};

struct User {
    std::string name;
    bytes auth = bytes(32, 0x61);
    uint8_t id_priv[32], id_pub[32], x_priv[32], x_pub[32], ed_priv[32], ed_pub[32], cert[64];
    explicit User(std::string n) : name(std::move(n)) {
        if (quorvane_ed25519_keypair(id_priv, id_pub) || quorvane_x25519_keypair(x_priv, x_pub) || quorvane_ed25519_keypair(ed_priv, ed_pub) ||
            quorvane_device_cert_sign(id_priv, x_pub, ed_pub, cert))
            abort();
    }
    // The sign-up of this account with the given device (its X25519 and
    // Ed25519 keys and certificate).
    bytes enroll_payload(const uint8_t dev_x[32], const uint8_t dev_ed[32], const uint8_t dev_cert[64]) const {
        static const bytes escrow = [] {
            uint8_t seed[32] = {1}, r[QV_ESCROW_LEN];
            if (quorvane_escrow_seal_pw("pw", "anyone", seed, r) != 0) abort();
            return bytes(r, r + sizeof r);
        }();
        bytes n(name.begin(), name.end());
        return tlv(1, n) + tlv(2, auth) + tlv(3, bytes(id_pub, id_pub + 32)) + tlv(4, bytes(dev_x, dev_x + 32)) +
               tlv(5, bytes(dev_ed, dev_ed + 32)) + tlv(6, bytes(dev_cert, dev_cert + 64)) + tlv(80, escrow);
    }
    bool enroll(int port) {
        Conn c;
        return c.open(port) && c.send(frame(2, enroll_payload(x_pub, ed_pub, cert))) && find(c.read(), 10) == bytes{0};
    }
    bool sign_in(Conn &c, int port, const char *from = nullptr, int rcvbuf = 0) {
        bytes n(name.begin(), name.end());
        if (!c.open(port, from, rcvbuf)) return false;
        if (!c.send(frame(3, tlv(1, n)))) return c.fail("sign-in");
        const bytes f = c.read();
        bytes nonce = find(f, 11);
        if (nonce.size() != 32) return c.fail(f.empty() ? "nonce" : "a frame " + std::to_string(f[3]) + " for the nonce");
        uint8_t msg[128], sig[64];
        size_t mlen = quorvane_login_message(nonce.data(), c.server_key.data(), name.c_str(), msg, sizeof msg);
        if (!mlen || quorvane_ed25519_sign(ed_priv, msg, mlen, sig) != 0) return c.fail("signing");
        if (!c.send(frame(4, tlv(2, auth) + tlv(12, bytes(sig, sig + 64))))) return c.fail("proof");
        const bytes g = c.read();
        c.user_id = find(g, 14);
        if (c.user_id.size() == 16) return true;
        const bytes st = find(g, 10);
        return c.fail(g.empty() ? "proof's answer" : "a frame " + std::to_string(g[3]) + " of status " + (st.empty() ? "none" : std::to_string(st[0])) + " for the proof's answer");
    }
};

// Sync until its end frame; false when the connection broke.
inline bool sync(Conn &c) {
    if (!c.send(frame(8, {}))) return false;
    for (bytes f = c.read(); !f.empty(); f = c.read())
        if (f[3] == 139) return true;
    return false;
}

// An envelope of `size` bytes (header and tag among them) under a zero key.
inline bytes envelope(const bytes &conv, const bytes &sender, uint64_t counter, size_t size = 256) {
    quorvane_env_header h{};
    std::memcpy(h.conversation_id, conv.data(), 16);
    std::memcpy(h.sender_id, sender.data(), 16);
    h.counter = counter;
    std::memset(h.salt, 1, 16);
    uint8_t key[32] = {};
    const bytes body(size - QV_ENV_OVERHEAD);
    bytes out(size);
    size_t n = 0;
    if (quorvane_env_seal(key, &h, body.data(), body.size(), out.data(), out.size(), &n) != 0 || n != size) abort();
    return out;
}

}  // namespace qv_wire
