// The session against scripted TLS peers: the exact bytes of every request
// body it sends (written here by hand from the tag tables), the answers the
// real server never gives, the pins, the keep-alive and plain OpenSSL peers.
#include "quorvane_escrow.h"
#include "quorvane_keyfile.h"
#include "net_test_helpers.h"
#include "session_support.h"

#include <memory>
#include <mutex>
#include <sys/stat.h>

using namespace qvtest;

namespace {

using bytes = std::vector<uint8_t>;

// Copies `n` bytes from a raw array into a vector, so fixed arrays such as keys and escrow records
// can be placed in `tlv` fields.
bytes b(const uint8_t *p, size_t n) { return bytes(p, p + n); }
bytes u8(uint8_t v) { return bytes{v}; }
// A frame starts with an 8-byte header: four bytes with the type at index 3, then a 4-byte
// big-endian body length. Anything shorter than the header has no type and gives -1.
int type_of(const bytes &frame) { return frame.size() >= 8 ? frame[3] : -1; }

// Reads one frame into the recorder; the script's answer follows.
bool expect(PeerConn &pc, Recorder &rec) {
    // Returns false once the client closes or sends nothing readable, which ends the script.
    bytes f;
    if (!pc.read_frame(&f)) return false;
    rec.add(f);
    return true;
}

// A fixed key, so the expected signature and the pin comparison can be built from known bytes.
const bytes SERVER_KEY = unhex("5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e01");
// Every script sends this after the client's first frame: type 129 with the key under tag 7.
bytes server_hello(const bytes &key = SERVER_KEY) { return frame_of(129, tlv(7, key)); }

// Each test gets a fresh directory, so no pin file carries over from another test.
struct Fixture {
    TempDir tmp;
    std::string pin() const { return tmp.file("pin"); }
};

}  // namespace

TEST(ClientSession, NewRefusesIncompleteConfigurations) {
    Keys keys;
    // The pin file does not exist, yet this configuration is accepted: `new` needs only the path.
    quorvane_cs_config ok = base_config("1", "/nonexistent/pin", "u", "p", &keys.k);
    CsPtr cs(quorvane_cs_new(&ok));
    EXPECT_NE(cs, nullptr);
    // Each entry changes exactly one field of `ok`, and every change must make `new` return null.
    struct { const char *name; void (*change)(quorvane_cs_config &); } bad[] = {
        {"no host", [](quorvane_cs_config &c) { c.host = nullptr; }},
        {"no port", [](quorvane_cs_config &c) { c.port = nullptr; }},
        {"no user", [](quorvane_cs_config &c) { c.user = nullptr; }},
        {"no password", [](quorvane_cs_config &c) { c.password = nullptr; }},
        {"no pin path", [](quorvane_cs_config &c) { c.pin_path = nullptr; }},
        {"no keys to sign in", [](quorvane_cs_config &c) { c.keys = nullptr; }},
        {"recover without key", [](quorvane_cs_config &c) { c.recover = 1; }},
    };
    for (auto &t : bad) {
        quorvane_cs_config c = ok;
        t.change(c);
        EXPECT_EQ(quorvane_cs_new(&c), nullptr) << t.name;
    }
    // A null session reports the failed state rather than crashing.
    EXPECT_EQ(quorvane_cs_get_state(nullptr), QV_CS_FAILED);
}

// Sign-in: frames 1, 3 and 4 byte for byte, the signature over nonce, server
// key and user name, and the ping only after more than 29,999 ms.
TEST(ClientSession, SignInBytesAndKeepAlive) {
    Fixture fx;
    FakeClock clock;
    Keys keys;
    Recorder rec;
    const bytes nonce = random_bytes(32), uid = random_bytes(16);
    // The script answers frame 1 with the hello, frame 3 with a nonce (type 131, tag 11), and
    // frame 4 with a welcome (type 132, user id under tag 14, role under tag 15). It then keeps
    // reading, so pings are recorded until the client closes.
    TlsPeer peer([&](PeerConn &pc) {
        if (!expect(pc, rec) || !pc.write_record(server_hello())) return;
        if (!expect(pc, rec) || !pc.write_record(frame_of(131, tlv(11, nonce)))) return;
        if (!expect(pc, rec) || !pc.write_record(frame_of(132, cat({tlv(14, uid), tlv(15, u8(2))})))) return;
        while (expect(pc, rec)) {}
    });
    quorvane_cs_config c = base_config(peer.port, fx.pin(), "alice", "pw", &keys.k);
    CsPtr cs(quorvane_cs_new(&c));
    ASSERT_EQ(drive(cs.get()), QV_CS_SIGNED_IN);
    EXPECT_EQ(hex(quorvane_cs_user_id(cs.get()), 16), hex(uid));
    EXPECT_EQ(quorvane_cs_role(cs.get()), 2);
    uint8_t key[32];
    EXPECT_EQ(quorvane_cs_server_key(cs.get(), key), 1);
    EXPECT_EQ(hex(key, 32), hex(SERVER_KEY));

    uint8_t auth[32];
    ASSERT_EQ(quorvane_pw_auth("pw", "alice", auth), 0);
    // The signed message is 32 nonce bytes, 32 key bytes and the 5-byte name: 69 bytes.
    bytes msg = cat({nonce, SERVER_KEY, {'a', 'l', 'i', 'c', 'e'}});
    ASSERT_EQ(msg.size(), 69u);
    uint8_t sig[64];
    // Because Ed25519 is deterministic, signing the same message here reproduces the client's
    // signature exactly.
    ASSERT_EQ(quorvane_ed25519_sign(keys.k.device_ed25519_priv, msg.data(), msg.size(), sig), 0);  // Ed25519 is deterministic
    // The peer records frames on its own thread, so the test pumps until the third frame has
    // arrived.
    ASSERT_TRUE(wait_until([&] { quorvane_cs_pump(cs.get()); return rec.all().size() >= 3; }, kWaitMs));
    auto got = rec.all();
    EXPECT_EQ(hex(got[0]), "4852010100000000");
    // A body TLV is a 1-byte tag, a 4-byte length, then the value. Here 0x0a = 10 = 1 + 4 + 5 for
    // "alice".
    EXPECT_EQ(hex(got[1]), "48520103" "0000000a" "01" "00000005" "616c696365");
    // Body length 0x6a = 106 is the auth TLV (5 + 32 = 37) plus the signature TLV under tag 0x0c
    // (5 + 64 = 69).
    EXPECT_EQ(hex(got[2]), "48520104" "0000006a" "02" "00000020" + hex(auth, 32) + "0c" "00000040" + hex(sig, 64));

    // After this advance no ping may go out. The 100 pumps with 2 ms sleeps give the session ample
    // chance to send one wrongly.
    clock.advance(QV_CS_PING_IDLE_MS);
    for (int i = 0; i < 100; i++) {
        quorvane_cs_pump(cs.get());
        sleep_ms(2);
    }
    EXPECT_FALSE(rec.has_type(23));
    clock.advance(1);
    ASSERT_TRUE(wait_until([&] { quorvane_cs_pump(cs.get()); return rec.has_type(23); }, kWaitMs));
    // A ping is type 0x17 = 23 with an empty body.
    EXPECT_EQ(hex(rec.all().back()), "4852011700000000");
    cs.reset();
    peer.join();
}

// Nothing sent yet, or a send stamped in the future (the clock stepped back),
// never pings; otherwise a ping is due once more than 29999 ms passed.
TEST(ClientSession, PingIsDueAfterThirtySecondsWithoutSending) {
    struct Case {
        uint64_t last, now;
        int due;
    };
    // A last send of 0 means nothing was sent yet, and a last send of 50000 with now 40000 means
    // the clock stepped back. Gaps of 0 and 29999 are not due, 30000 is due, and the largest
    // possible gap is due too.
    const Case cases[] = {
        {0, 100000, 0}, {50000, 40000, 0}, {1000, 1000, 0}, {1000, 30999, 0}, {1000, 31000, 1}, {1, UINT64_MAX, 1},
    };
    for (const Case &c : cases) EXPECT_EQ(quorvane_cs_should_ping(c.last, c.now), c.due) << c.last << " " << c.now;
}

TEST(ClientSession, RegistrationBytes) {
    Fixture fx;
    Keys keys;
    Recorder rec;
    TlsPeer peer([&](PeerConn &pc) {
        if (!expect(pc, rec) || !pc.write_record(server_hello())) return;
        if (!expect(pc, rec)) return;
        // The registration answer is type 130 with status 0 under tag 10.
        pc.write_record(frame_of(130, tlv(10, u8(0))));
    });
    const uint8_t extra[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    quorvane_cs_config c = base_config(peer.port, fx.pin(), "bob", "hunter2", &keys.k);
    c.do_register = 1;
    c.register_extra = extra;
    Outcome o = run(c);
    EXPECT_EQ(o.state, QV_CS_REGISTERED) << o.detail;
    peer.join();
    auto got = rec.all();
    ASSERT_EQ(got.size(), 2u);
    const bytes &f = got[1];
    uint8_t auth[32];
    ASSERT_EQ(quorvane_pw_auth("hunter2", "bob", auth), 0);
    // The escrow record is fresh each time: take it from its place and open it.
    const size_t escrow_at = 8 + 8 + 4 * 37 + 69 + 5;
    ASSERT_GE(f.size(), escrow_at + 82);
    bytes escrow(f.begin() + escrow_at, f.begin() + escrow_at + 82);
    // The body length 0x147 = 327 is 8 + 148 + 69 + 87 (escrow TLV) + 15 (the 10 extra bytes under
    // tag 0x5b).
    std::string want = "48520102" "00000147"
                       "01" "00000003" "626f62"
                       "02" "00000020" + hex(auth, 32) +
                       "03" "00000020" + hex(keys.k.identity_pub, 32) +
                       "04" "00000020" + hex(keys.k.device_x25519_pub, 32) +
                       "05" "00000020" + hex(keys.k.device_ed25519_pub, 32) +
                       "06" "00000040" + hex(keys.k.device_cert, 64) +
                       "50" "00000052" + hex(escrow) +
                       "5b" "0000000a" "0102030405060708090a";
    EXPECT_EQ(hex(f), want);
    uint8_t seed[32];
    // Opening the record with the same password and name must yield the identity private key,
    // showing that the escrow holds that key.
    ASSERT_EQ(quorvane_escrow_open_pw("hunter2", "bob", keys.k.identity_pub, escrow.data(), 82, seed), 0);
    EXPECT_EQ(hex(seed, 32), hex(keys.k.identity_priv, 32));
}

TEST(ClientSession, EscrowFetchBytes) {
    Fixture fx;
    Keys owner;
    Recorder rec;
    uint8_t record[82];
    // The record is sealed with the password and name the client will use, so the client's fetch
    // can open it.
    ASSERT_EQ(quorvane_escrow_seal_pw("pw", "carol", owner.k.identity_priv, record), 0);
    TlsPeer peer([&](PeerConn &pc) {
        if (!expect(pc, rec) || !pc.write_record(server_hello())) return;
        if (!expect(pc, rec)) return;
        // The escrow answer is type 174: status 0 under tag 82, the identity public key under tag
        // 3 and the record under tag 80.
        pc.write_record(frame_of(174, cat({tlv(82, u8(0)), tlv(3, b(owner.k.identity_pub, 32)), tlv(80, b(record, 82))})));
    });
    uint8_t seed[32];
    // The keys are null because an escrow fetch signs nothing with device keys.
    ASSERT_NO_FATAL_FAILURE(fetch_escrow_seed(base_config(peer.port, fx.pin(), "carol", "pw", nullptr), seed));
    EXPECT_EQ(hex(seed, 32), hex(owner.k.identity_priv, 32));
    peer.join();
    uint8_t auth[32];
    ASSERT_EQ(quorvane_pw_auth("pw", "carol", auth), 0);
    // The request is type 0x3e. Its body, 0x2f = 47, is the name TLV (10) plus the auth TLV (37).
    EXPECT_EQ(hex(rec.all()[1]), "4852013e" "0000002f" "01" "00000005" "6361726f6c" "02" "00000020" + hex(auth, 32));
}

TEST(ClientSession, RecoveryBytes) {
    Fixture fx;
    Keys owner;
    Recorder rec;
    const bytes rk = random_bytes(32), nonce = random_bytes(32);
    uint8_t record[82];
    // This record is sealed under the recovery key, not a password, so only `rk` opens it.
    ASSERT_EQ(quorvane_escrow_seal_rk(rk.data(), "dan", owner.k.identity_priv, record), 0);
    TlsPeer peer([&](PeerConn &pc) {
        if (!expect(pc, rec) || !pc.write_record(server_hello())) return;
        if (!expect(pc, rec)) return;
        // The recovery challenge is type 182: status under tag 90, the identity public key, the
        // old record and a nonce under tag 11.
        pc.write_record(frame_of(182, cat({tlv(90, u8(0)), tlv(3, b(owner.k.identity_pub, 32)), tlv(80, b(record, 82)), tlv(11, nonce)})));
        if (!expect(pc, rec)) return;
        // Type 183 with status 0 completes recovery.
        pc.write_record(frame_of(183, tlv(90, u8(0))));
    });
    quorvane_cs_config c = base_config(peer.port, fx.pin(), "dan", "new pw", nullptr);
    c.recover = 1;
    c.recovery_key = rk.data();
    EXPECT_EQ(run(c).state, QV_CS_RECOVERED);
    peer.join();
    auto got = rec.all();
    ASSERT_EQ(got.size(), 3u);
    // The first recovery request is type 0x48 and carries only the name: 5 + 3 = 8 bytes.
    EXPECT_EQ(hex(got[1]), "48520148" "00000008" "01" "00000003" "64616e");
    const bytes &f = got[2];
    // The frame is the header, then the new auth under tag 0x51 (37), the new record (87) and the
    // signature (69). That makes the body 0xc1 = 193.
    ASSERT_EQ(f.size(), 8u + 37 + 87 + 69);
    // The fresh record lies after its own 5-byte TLV header, at bytes 50 to 131 of the frame.
    bytes new_rec(f.begin() + 8 + 37 + 5, f.begin() + 8 + 37 + 87);
    uint8_t auth[32], sig[64];
    ASSERT_EQ(quorvane_pw_auth("new pw", "dan", auth), 0);
    // The signature is recomputed over the same inputs the client signed, so its exact bytes can
    // be compared.
    ASSERT_EQ(quorvane_recover_sign(owner.k.identity_priv, nonce.data(), SERVER_KEY.data(), "dan", auth, new_rec.data(), sig), 0);
    EXPECT_EQ(hex(f), "48520149" "000000c1" "51" "00000020" + hex(auth, 32) + "50" "00000052" + hex(new_rec) +
                          "06" "00000040" + hex(sig, 64));
    uint8_t seed[32];
    // The new record opens with the new password, showing that the same identity key was
    // re-escrowed.
    ASSERT_EQ(quorvane_escrow_open_pw("new pw", "dan", owner.k.identity_pub, new_rec.data(), 82, seed), 0);
    EXPECT_EQ(hex(seed, 32), hex(owner.k.identity_priv, 32));
}

// Frames 74, 75 and 76 and the three answer shapes, optional fields included.
TEST(ClientSession, PreAuthenticationBytesAndAnswers) {
    const bytes v10 = unhex("0102030405060708a1b2");
    // Kind 1 sends type 0x4a with the address under tag 0x5d and gets a name back. Kind 2 sends
    // 0x4b with the user and gets a status, ten extra bytes and a 64-bit value. Kind 3 sends 0x4c
    // with user and code, so its body is 9 + 11 = 20.
    struct Case {
        int kind;
        const char *user;
        const char *code;
        std::string want;  // the request frame
        bytes answer;
        uint8_t status;
        const char *text;
        int has_extra;
        uint64_t value;
    } cases[] = {
        {1, "e@x.io", nullptr, "4852014a" "0000000b" "5d" "00000006" "6540782e696f",
         frame_of(184, tlv_text(1, "erin")), 0, "erin", 0, 0},
        {2, "erin", nullptr, "4852014b" "00000009" "01" "00000004" "6572696e",
         frame_of(185, cat({tlv(94, u8(4)), tlv(91, v10), tlv(97, be64(0x0102030405060708ull))})), 4, "", 1, 0x0102030405060708ull},
        {3, "erin", "XY12Z9", "4852014c" "00000014" "01" "00000004" "6572696e" "5f" "00000006" "585931325a39",
         frame_of(186, tlv(94, u8(0))), 0, "", 0, 0},
    };
    for (auto &t : cases) {
        Fixture fx;
        Recorder rec;
        TlsPeer peer([&](PeerConn &pc) {
            if (!expect(pc, rec) || !pc.write_record(server_hello())) return;
            if (expect(pc, rec)) pc.write_record(t.answer);
        });
        quorvane_cs_preauth_info info{};
        ASSERT_TRUE(preauth_answer(base_config(peer.port, fx.pin(), t.user, "", nullptr), t.kind, t.code, &info)) << t.kind;
        EXPECT_EQ(info.status, t.status);
        EXPECT_STREQ(info.text, t.text);
        EXPECT_EQ(info.has_extra, t.has_extra);
        if (t.has_extra) {
            // The ten bytes under tag 91 are split into `extra8` (the first eight) and `extra2`
            // (the last two).
            EXPECT_EQ(hex(info.extra8, 8) + hex(info.extra2, 2), hex(v10));
        }
        EXPECT_EQ(info.value, t.value);
        peer.join();
        auto got = rec.all();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(hex(got[1]), t.want) << t.kind;
    }
    // Lengths outside their ranges are never sent.
    for (auto [kind, user, code] : {std::tuple{2, "a-name-that-is-longer-than-32-bytes", ""}, std::tuple{3, "erin", "12345"}}) {
        Fixture fx;
        // This peer sends the hello, and any later read must fail: the client closes without
        // sending the request. The cases use a user name longer than 32 bytes, and a 5-character
        // code where the accepted code has 6.
        TlsPeer peer([&](PeerConn &pc) {
            bytes f;
            if (pc.read_frame(&f)) pc.write_record(server_hello());
            EXPECT_FALSE(pc.read_frame(&f));
        });
        quorvane_cs_config c = base_config(peer.port, fx.pin(), user, "", nullptr);
        c.preauth_kind = kind;
        c.code = code;
        EXPECT_EQ(run(c).state, QV_CS_FAILED) << kind;
    }
}

// A server key other than the pinned one: state 8, and nothing but hello left.
TEST(ClientSession, ChangedServerKeySendsNothingMore) {
    Fixture fx;
    // A random 32-byte pin cannot match `SERVER_KEY`, so the hello shows a changed key.
    put_file(fx.pin(), random_bytes(32));
    Keys keys;
    Recorder rec;
    TlsPeer peer([&](PeerConn &pc) {
        if (!expect(pc, rec) || !pc.write_record(server_hello())) return;
        while (expect(pc, rec)) {}
    });
    quorvane_cs_config c = base_config(peer.port, fx.pin(), "alice", "pw", &keys.k);
    CsPtr cs(quorvane_cs_new(&c));
    EXPECT_EQ(drive(cs.get()), QV_CS_KEY_CHANGED);
    // Extra pumps give the session the chance to send anything further; only frame 1 may be
    // recorded.
    for (int i = 0; i < 20; i++) quorvane_cs_pump(cs.get());
    cs.reset();
    peer.join();
    auto got = rec.all();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(type_of(got[0]), 1);
}

// Malformed or unexpected answers in each waiting state end in 9.
TEST(ClientSession, UnexpectedAnswersFail) {
    Keys keys;
    const bytes rk = random_bytes(32);
    // `mode` selects the flow. 0 answers frame 1 with the bad answer in place of a hello, 2
    // registers, 3 signs in, 10 fetches escrow, 13 recovers and 16 asks pre-authentication kind 2.
    // Each answer is the wrong shape for the state it reaches.
    struct { const char *name; int mode; bytes answer; } cases[] = {
        {"hello key too short", 0, frame_of(129, tlv(7, random_bytes(31)))},
        {"sign-in answered by a registration status", 3, frame_of(130, tlv(10, u8(0)))},
        {"welcome without role", 3, frame_of(132, tlv(14, random_bytes(16)))},
        {"registration answer without status", 2, frame_of(130, {})},
        {"escrow without record", 10, frame_of(174, tlv(82, u8(0)))},
        {"recovery challenge without nonce", 13, frame_of(182, tlv(90, u8(0)))},
        {"pre-authentication text too long", 16, frame_of(184, tlv(1, bytes(33, 'a')))},
    };
    for (auto &t : cases) {
        Fixture fx;
        TlsPeer peer([&](PeerConn &pc) {
            bytes f;
            if (!pc.read_frame(&f)) return;
            if (t.mode == 0) {
                pc.write_record(t.answer);
                return;
            }
            pc.write_record(server_hello());
            if (pc.read_frame(&f)) pc.write_record(t.answer);
            // This last read keeps the connection open until the client closes, so the failure
            // comes from the answer and not from the peer hanging up.
            pc.read_frame(&f);
        });
        quorvane_cs_config c = base_config(peer.port, fx.pin(), "zed", "pw", &keys.k);
        c.do_register = t.mode == 2;
        c.escrow_fetch = t.mode == 10;
        c.recover = t.mode == 13;
        c.recovery_key = rk.data();
        c.preauth_kind = t.mode == 16 ? 2 : 0;
        EXPECT_EQ(run(c).state, QV_CS_FAILED) << t.name;
    }
}

// Against plain OpenSSL servers: TLS 1.3 carries the hello, TLS 1.2 is refused.
TEST(ClientSession, OpensslServers) {
    if (!have_program("openssl")) GTEST_SKIP() << "openssl is not installed";
    TempDir tmp;
    ASSERT_EQ(quorvane_selfsigned_cert(tmp.file("c.pem").c_str(), tmp.file("k.pem").c_str(), "s"), 0);
    Keys keys;
    // s_server ends a connection when its standard input ends: a FIFO it
    // opens for reading and writing itself never does. The shell becomes
    // s_server, so that the server's pid is the one seen listening.
    const std::string never_ends = tmp.file("stdin");
    // Opening the FIFO for both reading and writing (`0<>`) means the server's standard input
    // never reaches end of file.
    ASSERT_EQ(mkfifo(never_ends.c_str(), 0600), 0);
    for (const char *version : {"-tls1_3", "-tls1_2"}) {
        std::unique_ptr<ChildProcess> s;
        const int listening = start_listening(
            [&](int p) {
                return std::vector<std::string>{"sh", "-c",
                                                "exec openssl s_server -accept 127.0.0.1:" + std::to_string(p) + " -cert " + tmp.file("c.pem") +
                                                    " -key " + tmp.file("k.pem") + " " + version + " -quiet -naccept 1 0<>" + never_ends};
            },
            tmp.file(std::string("out") + version), &s);
        ASSERT_NE(listening, 0);
        const std::string port = std::to_string(listening);
        quorvane_cs_config c = base_config(port, tmp.file(std::string("pin") + version), "u", "p", &keys.k);
        CsPtr cs(quorvane_cs_new(&c));
        if (std::string(version) == "-tls1_3") {
            ASSERT_TRUE(wait_until([&] {
                quorvane_cs_pump(cs.get());
                // The loop waits until the hello has been sent and `send_count` is back at zero;
                // s_server never answers it with a hello.
                return cs->hello_sent && cs->cnet->send_count == 0;
            }, kWaitMs));
            // Without an answering hello, the session stays in the connecting state.
            EXPECT_EQ(quorvane_cs_get_state(cs.get()), QV_CS_CONNECTING) << (quorvane_cs_fail_detail(cs.get()) ? quorvane_cs_fail_detail(cs.get()) : "");
            cs.reset();  // s_server writes what it got out when the connection ends
            EXPECT_TRUE(wait_until([&] {
                // s_server echoes what it received. The hello is the 8-byte type-1 frame with an
                // empty body, as in the sign-in test.
                return read_file(tmp.file("out-tls1_3")).find(std::string("HR\x01\x01\0\0\0\0", 8)) != std::string::npos;
            }, kWaitMs));
        } else {
            // A server limited to TLS 1.2 fails the handshake, and the detail text is checked word
            // for word.
            EXPECT_EQ(drive(cs.get()), QV_CS_FAILED);
            EXPECT_STREQ(quorvane_cs_fail_detail(cs.get()), "the secure handshake failed (is this a Quorvane server?)");
        }
    }
}

TEST(ClientSession, UnreachableServer) {
    Fixture fx;
    Keys keys;
    const qvnettest::ClosedPort closed;  // nobody listens there, nor can start to meanwhile
    std::string port = std::to_string(closed.port);
    quorvane_cs_config c = base_config(port, fx.pin(), "u", "p", &keys.k);
    Outcome o = run(c);
    EXPECT_EQ(o.state, QV_CS_FAILED);
    // A refused connection ends in the failed state with this exact message.
    EXPECT_EQ(o.detail, "the server refused the connection or could not be reached");
}
