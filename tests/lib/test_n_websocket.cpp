// WebSocket client and frames: RFC 6455's accept value and frame examples,
// the masking against a byte-wise reference, echo through Debian's
// python3-websockets server over plain TCP and TLS (the server's certificate
// from a test CA, verification on), and a standard-library Python peer for
// handshake answers and frames no real server sends.
#include "n_websocket.h"

#include "n_log.h"
#include "net_test_helpers.h"
#include "qv_test_support.h"
#include "test_n_websocket_peers.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using qvtest::LogCapture;
using qvtest::TempDir;
using qvwstest::Peer;
using qvwstest::pki;

namespace {

// Registers the shared PKI environment once, at static initialisation, so that gtest builds the
// test certificates before any test runs; the WebSocketServer fixture and the TLS tests read the
// result through `pki`.
const auto *const pki_env = ::testing::AddGlobalTestEnvironment(new qvwstest::PkiEnv);

// Copies exactly n bytes into a std::string, so zero bytes inside a payload survive the comparison
// instead of ending it.
std::string bytes_of(const unsigned char *p, size_t n) { return std::string(reinterpret_cast<const char *>(p), n); }

// ---------------------------------------------------------------- frames

TEST(WebSocketFrames, AcceptValueOfTheRfcExample) {
    // One extra byte holds the terminating NUL that EXPECT_STREQ relies on.
    char out[N_WS_ACCEPT_TEXT_LEN + 1];
    ASSERT_EQ(n_ws_accept_value("dGhlIHNhbXBsZSBub25jZQ==", out), 0);
    EXPECT_STREQ(out, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// RFC 6455 section 5.7, each built from its fields and parsed back.
TEST(WebSocketFrames, RfcExamplesBuildAndParse) {
    // b256 takes the 16-bit length form and b64k the 64-bit form, because 256 is above 125 and
    // 65536 is above 65535.
    const std::string hello = "Hello";
    const std::string b256 = std::string(256, '\x5a'), b64k = std::string(65536, '\xa5');
    struct Case {
        const char *name;
        int fin, opcode, masked;
        std::string payload;
        // For example, "827e0100" is 0x82 (FIN set, opcode 2), then 0x7e (unmasked, a 16-bit
        // length follows), then 0x0100, which is 256.
        std::string head_hex;  // the frame's bytes before the payload as it goes on the wire
        std::string wire_payload_hex;  // "" when the payload goes as it is
    } cases[] = {
        {"unmasked text", 1, 1, 0, hello, "8105", ""},
        {"masked text", 1, 1, 1, hello, "818537fa213d", "7f9f4d5158"},
        {"first fragment", 0, 1, 0, "Hel", "0103", ""},
        {"last fragment", 1, 0, 0, "lo", "8002", ""},
        {"unmasked ping", 1, 9, 0, hello, "8905", ""},
        {"masked pong", 1, 10, 1, hello, "8a8537fa213d", "7f9f4d5158"},
        {"256 bytes binary", 1, 2, 0, b256, "827e0100", ""},
        {"64 KiB binary", 1, 2, 0, b64k, "827f0000000000010000", ""},
    };
    // The key from the RFC's masked examples; for instance, 'H' (0x48) XOR 0x37 gives 0x7f, the
    // first masked byte.
    const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The expected frame is the decoded head followed by either the payload as it is or, for
        // masked rows, the masked bytes given in hex.
        std::string wire = qvtest::unhex_string(c.head_hex) + (c.wire_payload_hex.empty() ? c.payload : qvtest::unhex_string(c.wire_payload_hex));
        // The buffer is 16 bytes larger than the frame and prefilled with 0xEE, so a lack of room
        // cannot be the reason for a wrong result; only the returned n decides how much is
        // compared.
        std::vector<unsigned char> out(wire.size() + 16, 0xEE);
        size_t n = n_ws_frame_build(c.fin, c.opcode, c.masked, reinterpret_cast<const unsigned char *>(c.payload.data()), c.payload.size(),
                                    c.masked ? key : nullptr, out.data(), out.size());
        ASSERT_EQ(n, wire.size());
        EXPECT_EQ(qvtest::hex(out.data(), n), qvtest::hex(wire));
        // The head length must agree with what build wrote; for the masked text it is 6 bytes (2
        // fixed, 4 key), and for the 64 KiB row it is 10 (2 fixed, 8 length).
        EXPECT_EQ(n_ws_frame_head_len(c.payload.size(), c.masked), c.head_hex.size() / 2);

        N_WS_FRAME f;
        size_t consumed = 0;
        const auto *w = reinterpret_cast<const unsigned char *>(wire.data());
        // A return of 1 means a whole frame was found, and consumed must then cover head and
        // payload together.
        ASSERT_EQ(n_ws_frame_parse(w, wire.size(), &f, &consumed), 1);
        EXPECT_EQ(consumed, wire.size());
        EXPECT_EQ(f.fin, c.fin);
        EXPECT_EQ(f.rsv, 0);
        EXPECT_EQ(f.opcode, c.opcode);
        EXPECT_EQ(f.masked, c.masked);
        EXPECT_EQ(f.payload_len, c.payload.size());
        // The vector has one spare byte so that data() points at real storage even when the
        // payload is empty.
        std::vector<unsigned char> plain(f.payload_len + 1);
        if (f.masked) {
            EXPECT_EQ(qvtest::hex(f.mask_key, 4), "37fa213d");
            n_ws_unmask(plain.data(), f.payload, f.payload_len, f.mask_key);
        } else {
            // Parsing an unmasked frame leaves mask_key zeroed, not holding stale bytes from an
            // earlier frame.
            EXPECT_TRUE(qvtest::all_zero(f.mask_key, 4));
            memcpy(plain.data(), f.payload, f.payload_len);
        }
        // Whether it was unmasked or copied, the recovered payload must equal the original text
        // byte for byte.
        EXPECT_EQ(bytes_of(plain.data(), f.payload_len), c.payload);
        // Every shorter prefix asks for more.
        for (size_t cut : {size_t(0), size_t(1), wire.size() / 2, wire.size() - 1})
            EXPECT_EQ(n_ws_frame_parse(w, cut, &f, &consumed), 0) << cut;
    }
}

// build returns the number of bytes written, or 0 when it refuses: the output is too small, no
// buffer is given, or a masked frame has no key.
TEST(WebSocketFrames, BuildLimitsAndNullPayloads) {
    unsigned char out[32];
    const unsigned char hi[] = {'h', 'i'}, key[4] = {1, 2, 3, 4};
    EXPECT_EQ(n_ws_frame_build(1, 1, 0, hi, 2, nullptr, out, 4), 4u);
    EXPECT_EQ(qvtest::hex(out, 4), "81026869");
    EXPECT_EQ(n_ws_frame_build(1, 1, 0, hi, 2, nullptr, out, 3), 0u);
    EXPECT_EQ(n_ws_frame_build(1, 1, 0, hi, 2, nullptr, nullptr, 32), 0u);
    // Even an empty payload needs the two-byte head, so a 1-byte buffer is too small.
    EXPECT_EQ(n_ws_frame_build(1, 1, 0, nullptr, 0, nullptr, out, 1), 0u);
    EXPECT_EQ(n_ws_frame_build(1, 1, 1, hi, 2, nullptr, out, 32), 0u) << "a masked frame needs a key";
    // A masked head of 6 bytes plus a 2-byte payload needs 8.
    EXPECT_EQ(n_ws_frame_build(1, 1, 1, hi, 2, key, out, 7), 0u) << "the key fits, the payload does not";

    // A null payload is zero bytes: unmasked, the area is zeroed whatever it held...
    memset(out, 0xAA, sizeof out);
    // Five zero bytes follow the head 0x82 0x05, so the earlier 0xAA fill is overwritten.
    ASSERT_EQ(n_ws_frame_build(1, 2, 0, nullptr, 5, nullptr, out, sizeof out), 7u);
    EXPECT_EQ(qvtest::hex(out, 7), "82050000000000");
    // ...and masked, the key bytes themselves.
    ASSERT_EQ(n_ws_frame_build(1, 2, 1, nullptr, 6, key, out, sizeof out), 12u);
    // Here 0x86 is the mask bit plus length 6, and the masked zeros equal the key repeated:
    // 01020304 then 0102.
    EXPECT_EQ(qvtest::hex(out, 12), "828601020304010203040102");
    // The opcode keeps its low four bits; RSV stays 0.
    ASSERT_EQ(n_ws_frame_build(0, 0x1A, 0, hi, 2, nullptr, out, sizeof out), 4u);
    // FIN 0 leaves the top bit clear, and 0x1A & 0x0F gives 0x0A.
    EXPECT_EQ(out[0], 0x0A);
}

// parse returns -1 for a refusal or bad arguments, 0 when it needs more bytes, and 1 for a whole
// frame; its cap here is 16 MiB, lower than the 64 MiB that n_ws_recv reports for N_WS_MAX_PAYLOAD
// further down.
TEST(WebSocketFrames, ParseRefusesLengthsPastItsCap) {
    N_WS_FRAME f;
    size_t consumed = 0;
    const std::string over = qvtest::unhex_string("827f0000000001000001");  // 16 MiB + 1
    EXPECT_EQ(n_ws_frame_parse(reinterpret_cast<const unsigned char *>(over.data()), over.size(), &f, &consumed), -1);
    // The top bit of the 64-bit length is set, so the value is 2^63.
    const std::string huge = qvtest::unhex_string("827f8000000000000000");  // a length no 64-bit size holds as a payload
    EXPECT_EQ(n_ws_frame_parse(reinterpret_cast<const unsigned char *>(huge.data()), huge.size(), &f, &consumed), -1);
    // A length exactly at the cap is allowed, and with no payload bytes present the parser asks
    // for more rather than refusing.
    const std::string at_cap = qvtest::unhex_string("827f0000000001000000");  // exactly 16 MiB: wants its bytes
    EXPECT_EQ(n_ws_frame_parse(reinterpret_cast<const unsigned char *>(at_cap.data()), at_cap.size(), &f, &consumed), 0);
    // The head announces 2 payload bytes but only 1 follows, so the result is 0.
    const unsigned char two[] = {0x81, 0x02, 0x68};
    EXPECT_EQ(n_ws_frame_parse(two, 3, &f, &consumed), 0);
    // A null buffer, frame or consumed pointer each make parse refuse with -1.
    EXPECT_EQ(n_ws_frame_parse(nullptr, 3, &f, &consumed), -1);
    EXPECT_EQ(n_ws_frame_parse(two, 3, nullptr, &consumed), -1);
    EXPECT_EQ(n_ws_frame_parse(two, 3, &f, nullptr), -1);
}

// The word-wise masking against the definition, at every length around the
// word sizes and from unaligned addresses, in place and into another buffer.
TEST(WebSocketFrames, UnmaskMatchesTheDefinition) {
    // 200 random bytes cover the largest offset plus length, 7 + 79.
    const std::vector<uint8_t> src = qvtest::random_bytes(200);
    const unsigned char key[4] = {0x9c, 0x01, 0xfe, 0x42};
    // Offsets 0 to 7 start the source at every alignment within an 8-byte word, and lengths 0 to
    // 79 cross several word boundaries with every tail length.
    for (size_t off = 0; off < 8; off++) {
        for (size_t len = 0; len < 80; len++) {
            // got has 8 spare bytes so the destination can start off % 3 bytes in; inplace starts
            // as a copy of the source slice.
            std::vector<unsigned char> want(len), got(len + 8), inplace(src.begin() + off, src.begin() + off + len);
            for (size_t i = 0; i < len; i++) want[i] = src[off + i] ^ key[i % 4];
            // The destination offset, off % 3, differs from the source offset, so source and
            // destination are misaligned in different ways.
            n_ws_unmask(got.data() + off % 3, src.data() + off, len, key);
            EXPECT_EQ(qvtest::hex(got.data() + off % 3, len), qvtest::hex(want.data(), len)) << off << " " << len;
            // Source and destination are the same buffer here, which checks that in-place
            // unmasking gives the same result.
            n_ws_unmask(inplace.data(), inplace.data(), len, key);
            EXPECT_EQ(qvtest::hex(inplace.data(), len), qvtest::hex(want.data(), len)) << off << " " << len;
        }
    }
    // A null source or a null key makes n_ws_unmask do nothing, so keep still holds its first
    // bytes.
    unsigned char keep[4] = {1, 2, 3, 4};
    n_ws_unmask(keep, nullptr, 4, key);
    n_ws_unmask(keep, keep, 4, nullptr);
    EXPECT_EQ(qvtest::hex(keep, 4), "01020304");
}

// ---------------------------------------------------------------- over a socket pair

// A connection record on one end of a socket pair, as if the handshake had
// been done; the test holds the other end.
struct PairConn {
    // The test's own end of the socket pair; it stays -1 if socketpair fails, and the destructor
    // then skips it.
    int other = -1;
    N_WS_CONN *conn = nullptr;
    // connected says whether the record acts as if the handshake already succeeded; it decides
    // whether closing sends a close frame.
    explicit PairConn(int connected) {
        int sv[2];
        // If socketpair fails, conn stays null, and each test checks that before using it.
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
        other = sv[1];
        // calloc zeroes every field not set below, including netw until the adopt call fills it.
        conn = static_cast<N_WS_CONN *>(calloc(1, sizeof(N_WS_CONN)));
        conn->host = strdup("pair");
        conn->path = strdup("/");
        conn->connected = connected;
        // When the adopt fails, the descriptor is closed here because nothing else took it over.
        if (netw_adopt_client_fd(&conn->netw, sv[0], "pair", "0") != 1) close(sv[0]);
    }
    ~PairConn() {
        if (other >= 0) close(other);  // first: closing then finds the end at once
        n_ws_conn_free(&conn);
    }
};

// The client masks every frame, so a head is 2 bytes plus a 4-byte key, plus 2 length bytes from
// 126 to 65535, or 8 length bytes from 65536 up; this gives 6, 8 and 14.
TEST(WebSocketPair, SentFramesHaveTheHeaderSizeOfTheirLength) {
    struct Case {
        size_t len;
        size_t head;
    } cases[] = {{0, 6}, {125, 6}, {126, 8}, {65535, 8}, {65536, 14}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        PairConn p(1);
        ASSERT_NE(p.conn, nullptr);
        const std::vector<uint8_t> data = qvtest::random_bytes(c.len);
        ASSERT_EQ(n_ws_send(p.conn, reinterpret_cast<const char *>(data.data()), c.len, N_WS_OP_BINARY), 0);
        // Shutting the write side gives the test's end an end of stream after the frame, so
        // read_until_closed returns just the frame.
        shutdown(p.conn->netw->link.sock, SHUT_WR);
        std::string wire = qvtest::read_until_closed(p.other, qvtest::kWaitMs);
        ASSERT_EQ(wire.size(), c.head + c.len);
        N_WS_FRAME f;
        size_t consumed = 0;
        // The client's frame must read back through the library's own parser as a single masked,
        // final binary frame.
        ASSERT_EQ(n_ws_frame_parse(reinterpret_cast<const unsigned char *>(wire.data()), wire.size(), &f, &consumed), 1);
        EXPECT_EQ(consumed, wire.size());
        EXPECT_EQ(f.fin, 1);
        EXPECT_EQ(f.opcode, N_WS_OP_BINARY);
        EXPECT_EQ(f.masked, 1);
        // The spare byte keeps plain.data() valid for the zero-length row.
        std::vector<unsigned char> plain(c.len + 1);
        n_ws_unmask(plain.data(), f.payload, f.payload_len, f.mask_key);
        EXPECT_EQ(qvtest::hex(plain.data(), c.len), qvtest::hex(data));
    }
    // A fresh pair for the argument check, made after the loop's pairs are gone.
    PairConn p(1);
    // A null data pointer with a non-zero length is refused with -1.
    EXPECT_EQ(n_ws_send(p.conn, nullptr, 3, N_WS_OP_TEXT), -1) << "data may be null only for an empty message";
}

TEST(WebSocketPair, ClosingSendsACloseFrameOnlyAfterAHandshake) {
    {
        // connected = 0 means no handshake happened, so freeing must send nothing and only close
        // the socket.
        PairConn never(0);
        ASSERT_NE(never.conn, nullptr);
        n_ws_conn_free(&never.conn);
        // An empty read means the end closed without a single byte going out.
        EXPECT_EQ(qvtest::read_until_closed(never.other, qvtest::kWaitMs), "");
    }
    PairConn done(1);
    ASSERT_NE(done.conn, nullptr);
    // The server's reply, an empty close frame (0x88 0x00), is written first, so n_ws_close finds
    // its answer at once.
    ASSERT_EQ(write(done.other, "\x88\x00", 2), 2);  // the server's answer, already waiting
    // After closing, connected is cleared and the connection handle is released and set to null.
    n_ws_close(done.conn);
    EXPECT_EQ(done.conn->connected, 0);
    EXPECT_EQ(done.conn->netw, nullptr);
    // The 6 bytes are the client's empty close frame: 0x88, then 0x80 (masked, length 0), then the
    // 4 key bytes.
    std::string wire = qvtest::read_until_closed(done.other, qvtest::kWaitMs);
    ASSERT_EQ(wire.size(), 6u);
    EXPECT_EQ(qvtest::hex(wire.substr(0, 2)), "8880");
}

// Closing waits a bounded time for the server's answer, however the server
// misbehaves once it has started answering: a frame head announcing bytes
// that never come, a trickle of a long frame, or a frame cut inside its head.
TEST(WebSocketPair, ClosingNeverWaitsForEverOnAStalledAnswer) {
    // Each answer stops partway: 0x1000 announces 4096 bytes and none come; 0x05 announces 5 bytes
    // and only 2 come; the 64-bit length stops after its fourth byte; and the last row sends 1000
    // bytes of a much longer frame.
    struct Case {
        const char *name;
        std::string answer;  // waiting on the socket before closing starts
    } cases[] = {
        {"a frame head, then nothing", qvtest::unhex_string("827e1000")},
        {"a close frame cut inside its payload", qvtest::unhex_string("8805") + "\x03\xe8"},
        {"half of a 64-bit length", qvtest::unhex_string("827f0000")},
        {"a large frame started", qvtest::unhex_string("827f0000000003ffffff") + std::string(1000, 'x')},
    };
    // All at once: each close may spend its whole wait.
    constexpr size_t n = sizeof cases / sizeof cases[0];
    // All pairs are created and their answers written before any closer thread starts, so each
    // close finds its partial answer already waiting.
    std::vector<std::unique_ptr<PairConn>> pairs;
    std::vector<std::thread> closers;
    std::atomic<int> done{0};
    for (const auto &c : cases) {
        pairs.push_back(std::make_unique<PairConn>(1));
        ASSERT_NE(pairs.back()->conn, nullptr);
        ASSERT_EQ(write(pairs.back()->other, c.answer.data(), c.answer.size()), (ssize_t)c.answer.size());
    }
    for (auto &p : pairs)
        closers.emplace_back([&done, conn = p->conn] {
            n_ws_close(conn);
            done++;
        });
    // The closers run at the same time, so the four waits overlap, and the whole group must finish
    // within one kWaitMs.
    const bool returned = qvtest::wait_until([&] { return done.load() == (int)n; }, qvtest::kWaitMs);
    // If the wait ran out, shutting the test's ends gives every stuck closer an end of stream; the
    // joins after it can then return before the vectors are destroyed.
    if (!returned)
        for (auto &p : pairs) shutdown(p->other, SHUT_RDWR);  // frees the closers so the test can end
    for (auto &t : closers) t.join();
    EXPECT_TRUE(returned) << "n_ws_close still waiting for the rest of a frame";
    // Each stall must still leave the record cleared, with the client's own close frame sent
    // before the stall was met.
    for (size_t i = 0; i < n; i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(pairs[i]->conn->connected, 0);
        EXPECT_EQ(pairs[i]->conn->netw, nullptr);
        // Our close frame went out first.
        std::string wire = qvtest::read_until_closed(pairs[i]->other, qvtest::kWaitMs);
        ASSERT_EQ(wire.size(), 6u);
        EXPECT_EQ(qvtest::hex(wire.substr(0, 2)), "8880");
    }
}

// Reading blocks as long as the server keeps its answer head or a frame
// unfinished; the bound is the caller's, as a receive time-out on the connection.
TEST(WebSocketPair, ReceiveTimeOutBoundsAServerThatStalls) {
    {
        // Not connected, so n_ws_handshake runs against the status line and one header written by
        // the test; the blank line that ends the head never arrives.
        PairConn p(0);
        ASSERT_NE(p.conn, nullptr);
        // 50 is passed as SO_RCVTIMEO, and that time-out is the only thing that ends the blocked
        // read; netw_setsockopt returns 1 on success.
        ASSERT_EQ(netw_setsockopt(p.conn->netw, SO_RCVTIMEO, 50), 1);
        const std::string part = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n";
        ASSERT_EQ(write(p.other, part.data(), part.size()), (ssize_t)part.size());
        LogCapture log;
        // The handshake fails with -1 and leaves connected at 0.
        EXPECT_EQ(n_ws_handshake(p.conn, "pair", "dGhlIHNhbXBsZSBub25jZQ=="), -1);
        EXPECT_EQ(p.conn->connected, 0);
        EXPECT_TRUE(log.contains("n_ws_connect: failed reading handshake response")) << log.text();
    }
    // Now the stall is inside a frame: 0x03e8 announces 1000 payload bytes and only 10 follow.
    PairConn p(1);
    ASSERT_NE(p.conn, nullptr);
    ASSERT_EQ(netw_setsockopt(p.conn->netw, SO_RCVTIMEO, 50), 1);
    const std::string started = qvtest::unhex_string("827e03e8") + std::string(10, 'z');
    ASSERT_EQ(write(p.other, started.data(), started.size()), (ssize_t)started.size());
    LogCapture log;
    N_WS_MESSAGE m;
    // On failure, recv leaves m.payload null, so the caller has nothing to free.
    EXPECT_EQ(n_ws_recv(p.conn, &m), -1);
    EXPECT_EQ(m.payload, nullptr);
    EXPECT_TRUE(log.contains("n_ws_recv: failed reading payload of 1000 bytes")) << log.text();
}

// n_ws_recv checks the announced length against N_WS_MAX_PAYLOAD before reading the payload, so a
// head alone is enough to refuse.
TEST(WebSocketPair, ReceiveRefusesAHugeLengthBeforeReadingThePayload) {
    PairConn p(1);
    ASSERT_NE(p.conn, nullptr);
    LogCapture log;
    // 64 MiB + 1 announced and nothing after it: a reader that tried to take
    // the payload would wait here for ever; the peer end stays open.
    const std::string head = qvtest::unhex_string("827f0000000004000001");
    ASSERT_EQ(write(p.other, head.data(), head.size()), (ssize_t)head.size());
    N_WS_MESSAGE m;
    // It returns at once with -1 even though the other end stays open and silent; this shows that
    // no payload read was attempted.
    EXPECT_EQ(n_ws_recv(p.conn, &m), -1);
    EXPECT_EQ(m.payload, nullptr);
    EXPECT_TRUE(log.contains("payload length 67108865 exceeds N_WS_MAX_PAYLOAD (67108864)")) << log.text();
}

// ---------------------------------------------------------------- a real server

struct WsServer {
    // Holds the port file and the log file that the Python peer writes; it lives as long as the
    // server object.
    TempDir dir;
    std::unique_ptr<Peer> peer;
    // Without TLS, cert and key are ignored and the peer serves plain TCP.
    explicit WsServer(bool tls, const std::string &cert = "", const std::string &key = "") {
        // The "serve" mode of the peer script writes its listening port into the port file.
        std::vector<std::string> argv{"/usr/bin/python3", qvwstest::script("websocket_peer.py"), "serve", dir.file("port")};
        // With TLS, the certificate and key paths are added to the arguments.
        if (tls) argv.insert(argv.end(), {cert, key});
        // Peer starts the process and reads its port, and the tests treat an empty port as a
        // failed start.
        peer = std::make_unique<Peer>(argv, dir.file("port"), dir.file("log"));
    }
    // The log text is added to failure messages so a server-side error shows up.
    std::string log() const { return qvtest::read_file(dir.file("log")); }
};

// The parameter chooses TLS (true) or plain TCP (false) for each test.
struct WebSocketServer : ::testing::TestWithParam<bool> {
    void SetUp() override {
        ASSERT_NE(pki, nullptr);
        ASSERT_TRUE(pki->ok) << "could not make the test PKI";
        // Clears OpenSSL's thread error queue, so errors left by an earlier test do not appear in
        // this one.
        ERR_clear_error();
    }
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT only works in functions that return void;
// the caller checks m.payload next.
N_WS_MESSAGE recv_ok(N_WS_CONN *c) {
    N_WS_MESSAGE m;
    EXPECT_EQ(n_ws_recv(c, &m), 0);
    return m;
}

// Each size is sent to the /echo path and must come back unchanged, with the same opcode, as one
// final, unmasked frame.
TEST_P(WebSocketServer, EchoOfEverySize) {
    const bool tls = GetParam();
    // The server uses the leaf certificate from the test CA; verification is on, so that CA must
    // be trusted by the client.
    WsServer srv(tls, pki->leaf, pki->leaf_key);
    ASSERT_FALSE(srv.peer->port.empty()) << srv.log();
    // The last argument turns TLS on or off for this connection.
    N_WS_CONN *c = n_ws_connect("127.0.0.1", srv.peer->port.c_str(), "/echo", tls);
    ASSERT_NE(c, nullptr) << srv.log();
    EXPECT_EQ(c->connected, 1);
    struct Case {
        size_t len;
        int opcode;
    } cases[] = {{0, N_WS_OP_TEXT}, {125, N_WS_OP_TEXT}, {126, N_WS_OP_BINARY}, {65536, N_WS_OP_BINARY}, {16u << 20, N_WS_OP_BINARY}};
    // The sizes cross every length-form boundary and end at 16u << 20, which is 16 MiB.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.len);
        std::string data;
        // Text rows are filled with 'q', so their payload is plain ASCII; binary rows use random
        // bytes.
        if (k.opcode == N_WS_OP_TEXT) data.assign(k.len, 'q');
        else {
            auto b = qvtest::random_bytes(k.len);
            data.assign(b.begin(), b.end());
        }
        // send returns 0 on success.
        ASSERT_EQ(n_ws_send(c, data.data(), data.size(), k.opcode), 0);
        N_WS_MESSAGE m = recv_ok(c);
        ASSERT_NE(m.payload, nullptr);
        EXPECT_EQ(m.opcode, k.opcode);
        EXPECT_EQ(m.fin, 1);
        // Frames from the server come unmasked, so the message reports masked 0.
        EXPECT_EQ(m.masked, 0);
        // written is the payload length; m.payload is an N_STR, and it is released with free_nstr
        // below.
        ASSERT_EQ(m.payload->written, data.size());
        // differ stops at the first mismatch, so a failure reports one index instead of printing
        // up to 16 MiB of bytes.
        size_t differ = 0;
        while (differ < data.size() && m.payload->data[differ] == data[differ]) differ++;
        EXPECT_EQ(differ, data.size()) << "first differing byte";
        // The received payload carries a NUL just past its written bytes.
        EXPECT_EQ(m.payload->data[data.size()], '\0');
        free_nstr(&m.payload);
    }
    // Freeing an open connection closes it; the pointer is set to null afterwards.
    n_ws_conn_free(&c);
    EXPECT_EQ(c, nullptr);
}

// What the server starts with on each path reaches the caller frame by frame.
TEST_P(WebSocketServer, FragmentsPingAndCloseFromTheServer) {
    const bool tls = GetParam();
    WsServer srv(tls, pki->leaf, pki->leaf_key);
    ASSERT_FALSE(srv.peer->port.empty()) << srv.log();
    {
        // On /fragments the server sends one text message split across several frames.
        N_WS_CONN *c = n_ws_connect("127.0.0.1", srv.peer->port.c_str(), "/fragments", tls);
        ASSERT_NE(c, nullptr);
        std::string whole;
        // Only the first frame keeps the message's opcode; every later one must be a continuation.
        int first_opcode = -1, frames = 0;
        // Each n_ws_recv returns one frame, not the joined message, so the test joins the pieces
        // itself until it sees fin.
        for (;;) {
            N_WS_MESSAGE m = recv_ok(c);
            ASSERT_NE(m.payload, nullptr);
            if (first_opcode < 0) first_opcode = m.opcode;
            else EXPECT_EQ(m.opcode, N_WS_OP_CONTINUATION);
            whole.append(m.payload->data, m.payload->written);
            frames++;
            // fin is copied before free_nstr, and the loop's exit then depends only on that copy.
            int fin = m.fin;
            free_nstr(&m.payload);
            if (fin) break;
            // The limit of 10 frames ends the loop if fin never arrives.
            ASSERT_LT(frames, 10);
        }
        EXPECT_EQ(first_opcode, N_WS_OP_TEXT);
        // The message must have arrived in at least three frames, not as a single whole.
        EXPECT_GE(frames, 3);
        EXPECT_EQ(whole, "frag-one-frag-two-frag-three");
        n_ws_conn_free(&c);
    }
    {
        // On /ping the server sends a ping first, and the library returns it to the caller instead
        // of answering it.
        N_WS_CONN *c = n_ws_connect("127.0.0.1", srv.peer->port.c_str(), "/ping", tls);
        ASSERT_NE(c, nullptr);
        N_WS_MESSAGE m = recv_ok(c);
        ASSERT_NE(m.payload, nullptr);
        EXPECT_EQ(m.opcode, N_WS_OP_PING);
        EXPECT_EQ(std::string(m.payload->data, m.payload->written), "are you there");
        free_nstr(&m.payload);
        // The caller answers, and the echo still works after it.
        ASSERT_EQ(n_ws_send(c, "are you there", 13, N_WS_OP_PONG), 0);
        // An echo after the pong shows the connection still works.
        ASSERT_EQ(n_ws_send(c, "still here", 10, N_WS_OP_TEXT), 0);
        m = recv_ok(c);
        ASSERT_NE(m.payload, nullptr);
        EXPECT_EQ(std::string(m.payload->data, m.payload->written), "still here");
        free_nstr(&m.payload);
        n_ws_conn_free(&c);
    }
    {
        // On /close the server starts closing, and the close frame comes to the caller as a
        // message.
        N_WS_CONN *c = n_ws_connect("127.0.0.1", srv.peer->port.c_str(), "/close", tls);
        ASSERT_NE(c, nullptr);
        N_WS_MESSAGE m = recv_ok(c);
        ASSERT_NE(m.payload, nullptr);
        EXPECT_EQ(m.opcode, N_WS_OP_CLOSE);
        // The close payload is compared as hex: the two status bytes 03e8, then "bye".
        EXPECT_EQ(qvtest::hex(std::string(m.payload->data, m.payload->written)), "03e8" + qvtest::hex(std::string("bye")));
        free_nstr(&m.payload);
        n_ws_conn_free(&c);
    }
}

// Gives the two instances readable names, Plain and Tls, in place of 0 and 1.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, WebSocketServer, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Tls" : "Plain"; });

// Verification is on: a server whose certificate comes from a CA nobody
// trusts is refused before any byte of the upgrade goes out.
TEST(WebSocketTls, UntrustedServerIsRefused) {
    // This test has no fixture, so it checks the PKI here itself.
    ASSERT_NE(pki, nullptr);
    ASSERT_TRUE(pki->ok);
    // The "stranger" certificate comes from a CA the client does not trust.
    WsServer srv(true, pki->stranger, pki->stranger_key);
    ASSERT_FALSE(srv.peer->port.empty()) << srv.log();
    LogCapture log;
    // The connect fails during the TLS handshake, before the upgrade request is written, so it
    // returns null.
    EXPECT_EQ(n_ws_connect("127.0.0.1", srv.peer->port.c_str(), "/echo", 1), nullptr);
    EXPECT_TRUE(log.contains("n_ws_connect: SSL handshake failed for 127.0.0.1:" + srv.peer->port)) << log.text();
    // Clears the errors OpenSSL queued for the failed verification, so later tests do not see
    // them.
    ERR_clear_error();
}

// ---------------------------------------------------------------- a misbehaving peer

// The raw peer answers one upgrade with `answer` ("{accept}" replaced by the
// right value) and records the request.
struct RawPeer {
    // Holds the answer, request, port and log files for the raw peer.
    TempDir dir;
    std::unique_ptr<Peer> peer;
    // address is where the peer listens; it is a parameter so the IPv6 test can listen on ::1.
    explicit RawPeer(const std::string &answer, const std::string &address = "127.0.0.1") {
        // The answer is written to a file before the peer starts, and the peer reads it from
        // there.
        qvtest::write_file(dir.file("answer"), answer);
        // "raw" mode serves one answer and writes the request it received into the request file.
        peer = std::make_unique<Peer>(std::vector<std::string>{"/usr/bin/python3", qvwstest::script("websocket_peer.py"), "raw",
                                                               dir.file("port"), dir.file("answer"), dir.file("request"), address},
                                      dir.file("port"), dir.file("log"));
    }
    // One peer for a table of answers, the n-th for the n-th connection: the
    // rows share nothing but the process, which a start per row made most of
    // the tables' time.
    explicit RawPeer(const std::vector<std::string> &answers) {
        // "raw-each" mode takes the request file first, then one answer file per connection in
        // order; the tests must therefore connect once per row, in row order.
        std::vector<std::string> argv{"/usr/bin/python3", qvwstest::script("websocket_peer.py"), "raw-each", dir.file("port"),
                                      dir.file("request")};
        // Each answer goes to its own file, answer0, answer1 and so on, in the order the
        // connections will arrive.
        for (size_t i = 0; i < answers.size(); i++) {
            argv.push_back(dir.file("answer" + std::to_string(i)));
            qvtest::write_file(argv.back(), answers[i]);
        }
        peer = std::make_unique<Peer>(argv, dir.file("port"), dir.file("log"));
    }
    // Returns the file the peer wrote the received request to.
    std::string request() const { return qvtest::read_file(dir.file("request")); }
};

// A minimal good answer; the peer replaces "{accept}" with the accept value computed from the
// request's key.
const std::string kGood = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n";

TEST(WebSocketHandshake, RequestCarriesHostPortAndAFreshKey) {
    RawPeer raw(kGood);
    ASSERT_FALSE(raw.peer->port.empty());
    // The path has a query string, and it must reach the request line unchanged.
    N_WS_CONN *c = n_ws_connect("127.0.0.1", raw.peer->port.c_str(), "/chat?room=1", 0);
    ASSERT_NE(c, nullptr);
    const std::string req = raw.request();
    const std::string key_line = "Sec-WebSocket-Key: ";
    // The key is random, so it is located in the request and cut out, and the rest of the request
    // is then compared exactly.
    size_t k = req.find(key_line);
    ASSERT_NE(k, std::string::npos) << req;
    const std::string key = req.substr(k + key_line.size(), N_WS_KEY_TEXT_LEN);
    // The Host header carries host and port, and the header lines appear in this fixed order,
    // ending with a blank line.
    EXPECT_EQ(req, "GET /chat?room=1 HTTP/1.1\r\nHost: 127.0.0.1:" + raw.peer->port +
                       "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n\r\n");
    // Base64 of 16 bytes is 6 groups of 4 characters, 24 in all, and the last group holds only one
    // byte, so it ends in "==".
    EXPECT_EQ(key.size(), 24u);
    EXPECT_EQ(key.substr(22), "==");  // 16 bytes
    n_ws_conn_free(&c);

    // An IPv6 literal goes in brackets, or its colons would run into the port's.
    RawPeer v6(kGood, "::1");
    // The log is shown if the peer could not listen on ::1.
    ASSERT_FALSE(v6.peer->port.empty()) << qvtest::read_file(v6.dir.file("log"));
    c = n_ws_connect("::1", v6.peer->port.c_str(), "/", 0);
    ASSERT_NE(c, nullptr);
    // The Host header must read [::1]:port, with the address in brackets.
    EXPECT_NE(v6.request().find("\r\nHost: [::1]:" + v6.peer->port + "\r\n"), std::string::npos) << v6.request();
    n_ws_conn_free(&c);
}

// A path or host that would end the request line or add header lines is
// refused before anything is sent: by n_ws_connect before it connects (to a
// port that refuses, which it would report), by n_ws_handshake before the
// request goes out (to a peer that has its refusal waiting).
TEST(WebSocketHandshake, TextsThatWouldSplitTheRequestAreRefused) {
    // Each case is checked twice: n_ws_connect must refuse it first, and n_ws_handshake must then
    // refuse it on a pair that is already connected.
    struct Case {
        const char *host, *path;
    } cases[] = {
        {"127.0.0.1", "/a HTTP/1.1\r\nX-Injected: 1\r\nX-Rest:"},
        {"127.0.0.1", "/a b"},
        {"127.0.0.1", "/a\n"},
        {"127.0.0.1", "/a\x7f"},
        {"127.0.0.1", "/a\tb"},
        {"127.0.0.1", ""},
        {"127.0.0.1\r\nX-Injected: 1", "/"},
    };
    // A port nothing listens on: if n_ws_connect had tried it, the log would say "TCP connect
    // failed", so the absence of that text shows the check came first.
    qvnettest::ClosedPort closed;
    const std::string port = std::to_string(closed.port);
    // The cases include CR/LF injection, a space, a bare LF, DEL, a tab, an empty path, and a host
    // with CRLF in it.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        SCOPED_TRACE(c.host);
        LogCapture log;
        EXPECT_EQ(n_ws_connect(c.host, port.c_str(), c.path, 0), nullptr);
        EXPECT_TRUE(log.contains("n_ws_connect: path or host has spaces or control characters")) << log.text();
        // This must be absent, which proves the refusal happened before any connection was tried.
        EXPECT_FALSE(log.contains("TCP connect failed")) << "no connection was tried";

        PairConn p(0);
        ASSERT_NE(p.conn, nullptr);
        // n_ws_handshake takes the path from the record, so the pair's "/" is replaced by the
        // case's path, and the host is passed directly.
        free(p.conn->path);
        p.conn->path = strdup(c.path);
        // A refusal is waiting on the socket, so that if the request went out anyway the handshake
        // would still end instead of blocking.
        const std::string refusal = "HTTP/1.1 400 Bad Request\r\n\r\n";
        ASSERT_EQ(write(p.other, refusal.data(), refusal.size()), (ssize_t)refusal.size());
        EXPECT_EQ(n_ws_handshake(p.conn, c.host, "dGhlIHNhbXBsZSBub25jZQ=="), -1);
        EXPECT_EQ(p.conn->connected, 0);
        // Shutting the write side gives the test's end an end of stream, and the empty read below
        // then shows that no request bytes were sent.
        shutdown(p.conn->netw->link.sock, SHUT_WR);
        EXPECT_EQ(qvtest::read_until_closed(p.other, qvtest::kWaitMs), "");
    }
}

// Each row's answer must make n_ws_connect return null and log its own reason, with the
// "n_ws_connect: " prefix.
TEST(WebSocketHandshake, AnswersThatAreRefused) {
    struct Case {
        const char *name;
        std::string answer;
        const char *log;  // what the refusal says
    } cases[] = {
        {"101 outside the status line", "HTTP/1.1 200 OK\r\nX-Code: 101\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n",
         "server did not return 101"},
        {"1010 is no 101", "HTTP/1.1 1010 Odd\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n",
         "server did not return 101"},
        {"no HTTP/1.x status line", "HTTP/2 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n",
         "server did not return 101"},
        {"wrong accept value", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
         "Sec-WebSocket-Accept mismatch: got [dGhlIHNhbXBsZSBub25jZQ==]"},
        {"accept value of the wrong key text", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {accept}x\r\n\r\n",
         "Sec-WebSocket-Accept mismatch"},
        {"accept value folded onto a continuation line",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept:\r\n {accept}\r\n\r\n",
         "Sec-WebSocket-Accept mismatch: got []"},
        {"a wrong accept value before the right one",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
         "Sec-WebSocket-Accept: {accept}\r\n\r\n",
         "Sec-WebSocket-Accept mismatch: got [s3pPLMBiTxaQ9kYGzzhZRbK+xOo=]"},
        {"no accept", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
         "no Sec-WebSocket-Accept header in response"},
        {"accept only in a value", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nX-Note: Sec-WebSocket-Accept: {accept}\r\n\r\n",
         "no Sec-WebSocket-Accept header in response"},
        {"no Upgrade", "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n", "no Upgrade: websocket"},
        {"another protocol", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n",
         "no Upgrade: websocket"},
        {"no Connection", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: {accept}\r\n\r\n", "no Connection: upgrade"},
        {"Connection without upgrade", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: keep-alive\r\nSec-WebSocket-Accept: {accept}\r\n\r\n",
         "no Connection: upgrade"},
        // Nothing was offered: frames of an extension (compressed, RSV1 set)
        // or of a subprotocol would reach the caller as plain messages.
        {"an extension not asked for",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n"
         "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
         "server chose an extension or subprotocol that was not offered"},
        {"an extension in a repeated field",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Extensions:\r\n"
         "Sec-WebSocket-Accept: {accept}\r\nSec-WebSocket-Extensions: x-webkit-deflate-frame\r\n\r\n",
         "server chose an extension or subprotocol that was not offered"},
        {"a subprotocol not asked for",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nsec-websocket-protocol: chat\r\n"
         "Sec-WebSocket-Accept: {accept}\r\n\r\n",
         "server chose an extension or subprotocol that was not offered"},
        {"a head with no end", "@hold\nHTTP/1.1 101 Switching Protocols\r\nX-Pad: " + std::string(5000, 'p'),
         "handshake response head has no end within 4095 bytes"},
        {"closed inside the head", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n", "failed reading handshake response"},
    };
    // One raw-each peer serves every row; its answers are in the same order as the connects below.
    std::vector<std::string> answers;
    for (const auto &c : cases) answers.push_back(c.answer);
    // Starting the peer once for the whole table saves one process start per row.
    RawPeer raw(answers);
    ASSERT_FALSE(raw.peer->port.empty());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // Rows whose head never ends, or breaks off early, must still return; they end with the
        // logged limit of 4095 bytes or with the failed read.
        EXPECT_EQ(n_ws_connect("127.0.0.1", raw.peer->port.c_str(), "/", 0), nullptr);
        EXPECT_TRUE(log.contains(std::string("n_ws_connect: ") + c.log)) << log.text();
    }
}

// Each answer must be accepted: header names and tokens in any case, the token upgrade inside a
// list, blank spaces around values, bare LF line ends, empty extension and protocol fields, and an
// HTTP/1.0 status line.
TEST(WebSocketHandshake, AnswersThatAreTaken) {
    struct Case {
        const char *name;
        std::string answer;
    } cases[] = {
        {"as servers write it", kGood},
        {"names and tokens in other cases, lists and blanks",
         "HTTP/1.1 101 Web Socket Protocol Handshake\r\nupgrade:  WebSocket \r\nCONNECTION: keep-alive, Upgrade\r\nsec-websocket-accept:{accept}\r\n\r\n"},
        {"a byte at a time", "@trickle\n" + kGood},
        {"bare LF line ends", "HTTP/1.1 101 Switching Protocols\nUpgrade: websocket\nConnection: Upgrade\nSec-WebSocket-Accept: {accept}\n\n"},
        {"empty extension and subprotocol fields",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Extensions: \r\n"
         "Sec-WebSocket-Protocol:\r\nSec-WebSocket-Accept: {accept}\r\n\r\n"},
        {"HTTP/1.0 status line and a reason-less 101", "HTTP/1.0 101\r\nUpgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n"},
    };
    // Rows are served in order by one raw-each peer, as in the refusal table.
    std::vector<std::string> answers;
    for (const auto &c : cases) answers.push_back(c.answer);
    RawPeer raw(answers);
    ASSERT_FALSE(raw.peer->port.empty());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        N_WS_CONN *conn = n_ws_connect("127.0.0.1", raw.peer->port.c_str(), "/", 0);
        // EXPECT rather than ASSERT, so the later rows still connect and receive their answers
        // even after a failure.
        EXPECT_NE(conn, nullptr);
        n_ws_conn_free(&conn);
    }
}

// Frames no well-behaved server sends, right after a good answer.
TEST(WebSocketHandshake, FramesFromAMisbehavingServer) {
    // 1000 bytes, which matches the 0x03e8 length in the 16-bit rows.
    const std::string big = std::string(1000, 'z');
    // recv_result is what n_ws_recv must return; payload and masked are checked on success, and
    // log on failure.
    struct Case {
        const char *name;
        std::string frames;        // after the answer head, in the same write
        int recv_result;
        std::string payload;       // when received
        int masked;
        const char *log;           // when refused
    } cases[] = {
        {"masked text", qvtest::unhex_string("818537fa213d7f9f4d5158"), 0, "Hello", 1, ""},
        {"unfinished fragment", qvtest::unhex_string("0103") + "Hel", 0, "Hel", 0, ""},
        {"16-bit length", qvtest::unhex_string("827e03e8") + big, 0, big, 0, ""},
        {"stopped mid-frame", qvtest::unhex_string("827e03e8") + big.substr(0, 10), -1, "", 0, "failed reading payload of 1000 bytes"},
        {"stopped inside the length", qvtest::unhex_string("827f0000"), -1, "", 0, "failed reading extended length"},
        {"stopped inside the key", qvtest::unhex_string("818537fa"), -1, "", 0, "failed reading mask key"},
        {"oversized", "@hold\n" + qvtest::unhex_string("827f0000000004000001"), -1, "", 0, "exceeds N_WS_MAX_PAYLOAD"},
        {"a 64-bit length of 2^63", "@hold\n" + qvtest::unhex_string("827f8000000000000000"), -1, "", 0, "payload length 9223372036854775808 exceeds"},
    };
    // Builds the peer's answer, kGood followed by the frames, so that any leading '@' line stays
    // at the very front.
    auto answer_of = [](const Case &c, bool trickle) {
        std::string answer = kGood + c.frames;
        // rfind(..., 0) == 0 is a prefix test: a "@hold" line is moved in front of kGood and
        // removed from before the frames.
        if (c.frames.rfind("@hold\n", 0) == 0) answer = "@hold\n" + kGood + c.frames.substr(6);
        // A trickle line is added only when the answer has no '@' line yet, so held rows are never
        // also trickled.
        return trickle && answer[0] != '@' ? "@trickle\n" + answer : answer;
    };
    // Answers are listed case by case, one write then trickle, the same order as the nested loops
    // below, because the peer answers connections in order.
    std::vector<std::string> answers;
    for (const auto &c : cases)
        for (bool trickle : {false, true}) answers.push_back(answer_of(c, trickle));
    RawPeer raw(answers);
    ASSERT_FALSE(raw.peer->port.empty());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool trickle : {false, true}) {
            SCOPED_TRACE(trickle ? "a byte at a time" : "in one write");
            // The handshake succeeds, and then each frame case is read with one n_ws_recv.
            N_WS_CONN *conn = n_ws_connect("127.0.0.1", raw.peer->port.c_str(), "/", 0);
            ASSERT_NE(conn, nullptr);
            LogCapture log;
            N_WS_MESSAGE m;
            // A masked frame from the server is still taken, and it is reported with masked 1,
            // while an unfinished fragment comes back as it is.
            EXPECT_EQ(n_ws_recv(conn, &m), c.recv_result);
            if (c.recv_result == 0) {
                ASSERT_NE(m.payload, nullptr);
                EXPECT_EQ(std::string(m.payload->data, m.payload->written), c.payload);
                // The payload comes back unmasked; only the masked flag shows the server masked
                // it.
                EXPECT_EQ(m.masked, c.masked);
                free_nstr(&m.payload);
            } else {
                // A failed read leaves the payload null and logs which part of the frame, the
                // length, the key or the payload, could not be read, or that the length was over
                // the cap.
                EXPECT_EQ(m.payload, nullptr);
                EXPECT_TRUE(log.contains(c.log)) << log.text();
            }
            n_ws_conn_free(&conn);
        }
    }
}

}  // namespace
