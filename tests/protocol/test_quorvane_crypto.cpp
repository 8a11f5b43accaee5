// Crypto primitives and sealing: known answers, argument contracts, refusal of
// every single-bit change, wiping of refused output, and a cross-check against
// a second implementation (tests/scripts/crypto_xcheck.py) in both directions.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "n_digest.h"
#include "qv_test_support.h"
#include "quorvane_crypto.h"

namespace {

using bytes = std::vector<uint8_t>;

using qvtest::all_zero;
using qvtest::hex_word;
using qvtest::random_bytes;
using qvtest::unhex;

// Runs the second implementation over request lines; returns its answer lines.
std::vector<std::vector<std::string>> xcheck(const std::vector<std::string> &requests) {
    // The answers come back in request order and each is split into words: the first word is "OK"
    // or "FAIL", followed by the values. The tests below index the answers by the position of
    // their request.
    return qvtest::xcheck_words("crypto_xcheck.py", requests);
}

// Flips each bit of `sealed` in turn; `open` must refuse every copy with -2,
// leave its `out_len` output bytes all zero (they are pre-filled with a
// pattern), print nothing and leave the OpenSSL error queue empty.
void expect_every_bit_refused(const bytes &sealed, size_t out_len,
                              const std::function<int(const bytes &, uint8_t *)> &open) {
    // Both the library's log and stderr are captured for the whole loop, so one stray message from
    // any of the flipped copies fails the test.
    qvtest::LogCapture log;
    testing::internal::CaptureStderr();
    // One byte past out_len is allocated so that a zero out_len still gives open a valid pointer.
    // The extra byte is pre-filled but never checked.
    bytes out(out_len + 1);
    for (size_t bit = 0; bit < sealed.size() * 8; bit++) {
        bytes t = sealed;
        // Bit b flips byte b / 8 under the mask 1 << (b % 8). For example, bit 13 XORs byte 1 with
        // 0x20. A 64-byte signature is tried as 512 copies.
        t[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        // The pattern is refilled for each copy, so the all-zero check proves that this open wiped
        // the bytes, not an earlier one.
        memset(out.data(), 0xA5, out.size());
        int rc = open(t, out.data());
        if (rc != -2 || !all_zero(out.data(), out_len) || ERR_peek_error() != 0) {
            ADD_FAILURE() << "bit " << bit << ": rc " << rc << ", output " << hex_word(out.data(), out_len);
            // The loop stops at the first bad copy, which is enough to fail the test without
            // thousands of repeated reports.
            break;
        }
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(log.text(), "");
}

/* ---- Primitives --------------------------------------------------------- */

TEST(QuorvaneCrypto, InitFetchesOnceAndStreamsStillWorkAfterDeinit) {
    ASSERT_EQ(quorvane_crypto_init(), 0);
    // A second init still returns 0, and deinit may run twice in a row without harm.
    ASSERT_EQ(quorvane_crypto_init(), 0);
    quorvane_crypto_deinit();
    quorvane_crypto_deinit();
    // the stream fetches the method itself when init has not run
    quorvane_blake2b_ctx *h = nullptr;
    uint8_t out[64];
    ASSERT_EQ(quorvane_blake2b_init(&h), 0);
    EXPECT_EQ(quorvane_blake2b_final(&h, out), 0);
    // A successful final also frees the stream and clears the caller's handle.
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(quorvane_crypto_init(), 0);
}

TEST(QuorvaneCrypto, RandomArguments) {
    EXPECT_EQ(quorvane_random(nullptr, 0), 0);
    EXPECT_EQ(quorvane_random(nullptr, 1), -3);
    uint8_t b[32];
    // One byte over the length bound is refused with -3 before anything is written.
    EXPECT_EQ(quorvane_random(b, QV_CRYPTO_LEN_MAX + size_t{1}), -3);
    bytes a = random_bytes(32), c = random_bytes(32);
    EXPECT_NE(a, c);
}

TEST(QuorvaneCrypto, ConstantTimeEqualAndCleanse) {
    bytes a = random_bytes(40), b = a;
    EXPECT_EQ(quorvane_ct_eq(a.data(), b.data(), a.size()), 1);
    for (size_t i = 0; i < a.size(); i++) {
        b = a;
        b[i] ^= 0x80;
        EXPECT_EQ(quorvane_ct_eq(a.data(), b.data(), a.size()), 0) << i;
    }
    // At this point b differs from a in its last byte, but a zero length compares nothing and
    // counts as equal.
    EXPECT_EQ(quorvane_ct_eq(a.data(), b.data(), 0), 1);
    // A null pointer is refused with 0 even at length zero, so null never matches anything.
    EXPECT_EQ(quorvane_ct_eq(nullptr, b.data(), 0), 0);
    EXPECT_EQ(quorvane_ct_eq(a.data(), nullptr, 4), 0);

    quorvane_cleanse(a.data(), a.size());
    EXPECT_TRUE(all_zero(a.data(), a.size()));
    quorvane_cleanse(nullptr, 10);  // ignored
}

TEST(QuorvaneCrypto, MemLockIsBestEffort) {
    // A null pointer or a zero length is not locked and reports 0, which callers treat as "not
    // locked".
    EXPECT_EQ(quorvane_mem_lock(nullptr, 32), 0);
    uint8_t key[32];
    EXPECT_EQ(quorvane_mem_lock(key, 0), 0);
    long page = sysconf(_SC_PAGESIZE);
    void *map = mmap(nullptr, static_cast<size_t>(page) * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    // The second page is unmapped, so a two-page range starting at map runs into a hole.
    ASSERT_EQ(munmap(static_cast<uint8_t *>(map) + page, static_cast<size_t>(page)), 0);
    // A range running into unmapped memory cannot be locked: 0, nothing else
    // happens. The sanitizers turn mlock into a no-op that always succeeds.
    if (!qvtest::kSanitized) {
        EXPECT_EQ(quorvane_mem_lock(map, static_cast<size_t>(page) * 2), 0);
    }
    // One page is within every default lock limit; callers test for non-zero.
    int locked = quorvane_mem_lock(map, static_cast<size_t>(page));
    // A return of 1 means the page is locked; it is unlocked again before the mapping is released.
    EXPECT_EQ(locked, 1);
    quorvane_mem_unlock(map, static_cast<size_t>(page));
    quorvane_mem_unlock(nullptr, 0);
    munmap(map, static_cast<size_t>(page));
}

TEST(QuorvaneCrypto, Ed25519SignVerifyAndSeedToPublic) {
    uint8_t priv[32], pub[32], pub2[32], sig[64];
    ASSERT_EQ(quorvane_ed25519_keypair(priv, pub), 0);
    ASSERT_EQ(quorvane_ed25519_pub_from_seed(priv, pub2), 0);
    EXPECT_EQ(memcmp(pub, pub2, 32), 0);
    EXPECT_EQ(quorvane_ed25519_pub_from_seed(nullptr, pub2), -3);
    EXPECT_EQ(quorvane_ed25519_pub_from_seed(priv, nullptr), -3);

    // A null message with length zero is signed and verified like any other message.
    ASSERT_EQ(quorvane_ed25519_sign(priv, nullptr, 0, sig), 0);  // empty message
    EXPECT_EQ(quorvane_ed25519_verify(pub, nullptr, 0, sig), 0);
    bytes msg = random_bytes(100);
    ASSERT_EQ(quorvane_ed25519_sign(priv, msg.data(), msg.size(), sig), 0);
    EXPECT_EQ(quorvane_ed25519_verify(pub, msg.data(), msg.size(), sig), 0);

    bytes s(sig, sig + 64);
    expect_every_bit_refused(s, 0, [&](const bytes &t, uint8_t *) {
        return quorvane_ed25519_verify(pub, msg.data(), msg.size(), t.data());
    });
    // every failure is -2, also a key that is not a curve point and a missing key
    uint8_t bad[32];
    memset(bad, 0xFF, sizeof bad);
    // A key of all 0xFF bytes takes the same -2 as a bad signature, not a separate library error
    // code.
    EXPECT_EQ(quorvane_ed25519_verify(bad, msg.data(), msg.size(), sig), -2);
    {
        qvtest::LogCapture log;
        EXPECT_EQ(quorvane_ed25519_verify(nullptr, msg.data(), msg.size(), sig), -2);
    }
    // Neither refusal leaves anything in OpenSSL's error queue, so later code that inspects the
    // queue sees no stale errors.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(QuorvaneCrypto, Blake2bKnownAnswerAndStreaming) {
    // BLAKE2b-512("abc"), RFC 7693 appendix A
    const std::string abc =
        "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc95"
        "18d38aa8dbf1925ab92386edd4009923";
    uint8_t out[64], out2[64];
    ASSERT_EQ(quorvane_blake2b(reinterpret_cast<const uint8_t *>("abc"), 3, out), 0);
    EXPECT_EQ(hex_word(out, 64), abc);

    bytes data = random_bytes(1000);
    ASSERT_EQ(quorvane_blake2b(data.data(), data.size(), out), 0);
    quorvane_blake2b_ctx *h = nullptr;
    ASSERT_EQ(quorvane_blake2b_init(&h), 0);
    EXPECT_EQ(quorvane_blake2b_update(h, nullptr, 0), 0);
    // Chunk sizes grow as 1, 3, 7, 15 and so on, starting at offsets 0, 1, 4, 11, 26. At offset
    // 502 the step of 511 is clipped by min to the 498 bytes that remain, and then the loop ends.
    for (size_t off = 0, step = 1; off < data.size(); off += step, step = step * 2 + 1)
        ASSERT_EQ(quorvane_blake2b_update(h, data.data() + off, std::min(step, data.size() - off)), 0);
    ASSERT_EQ(quorvane_blake2b_final(&h, out2), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(memcmp(out, out2, 64), 0);

    // a failed final still frees the stream (ASan reports a leak otherwise)
    ASSERT_EQ(quorvane_blake2b_init(&h), 0);
    // A null output is refused with -3, but the handle is still cleared.
    EXPECT_EQ(quorvane_blake2b_final(&h, nullptr), -3);
    EXPECT_EQ(h, nullptr);
    // Once the handle is null, a further final is an argument error rather than a double free.
    EXPECT_EQ(quorvane_blake2b_final(&h, out), -3);
    EXPECT_EQ(quorvane_blake2b_final(nullptr, out), -3);
    EXPECT_EQ(quorvane_blake2b_init(nullptr), -3);
    EXPECT_EQ(quorvane_blake2b_update(nullptr, data.data(), 1), -3);
}

TEST(QuorvaneCrypto, HmacSha256) {
    // RFC 4231 test case 2
    const std::string key = "Jefe", data = "what do ya want for nothing?";
    uint8_t out[32];
    ASSERT_EQ(quorvane_hmac_sha256(reinterpret_cast<const uint8_t *>(key.data()), key.size(),
                                   reinterpret_cast<const uint8_t *>(data.data()), data.size(), out),
              0);
    EXPECT_EQ(hex_word(out, 32), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    uint8_t k = 0;
    // An empty key is accepted as long as its pointer is real. The next line shows that a null key
    // pointer is refused even when its length is zero.
    EXPECT_EQ(quorvane_hmac_sha256(&k, 0, nullptr, 0, out), 0);  // empty key, empty data
    EXPECT_EQ(quorvane_hmac_sha256(nullptr, 0, nullptr, 0, out), -3);
    // A null data pointer with a non-zero length is refused.
    EXPECT_EQ(quorvane_hmac_sha256(&k, 1, nullptr, 1, out), -3);
    EXPECT_EQ(quorvane_hmac_sha256(&k, 1, &k, 1, nullptr), -3);
}

TEST(QuorvaneCrypto, Scrypt) {
    // RFC 7914 section 12, second vector
    const std::string pw = "password", salt = "NaCl";
    // The fields are N, r and p, in that order, which makes 128 * r * N = 1 MiB of working memory
    // here.
    quorvane_scrypt_params p{1024, 8, 16};
    uint8_t out[64];
    ASSERT_EQ(quorvane_scrypt(reinterpret_cast<const uint8_t *>(pw.data()), pw.size(),
                              reinterpret_cast<const uint8_t *>(salt.data()), salt.size(), &p, out, sizeof out),
              0);
    EXPECT_EQ(hex_word(out, 64),
              "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac7"
              "27afb94a83ee6d8360cbdfa2cc0640");
    EXPECT_EQ(quorvane_scrypt(out, 1, out, 1, nullptr, out, 32), -3);
    // 128 * r * N = 4 GiB: over the 2 GiB bound, refused before any work
    quorvane_scrypt_params huge{1u << 22, 8, 1};
    qvtest::LogCapture log;
    testing::internal::CaptureStderr();
    EXPECT_EQ(quorvane_scrypt(out, 1, out, 1, &huge, out, 32), -1);
    // Whatever the refusal printed is discarded. The error queue is cleared as well, so later
    // tests that inspect it start empty.
    testing::internal::GetCapturedStderr();
    ERR_clear_error();
}

TEST(QuorvaneCrypto, SslPerrorPrintsEveryQueuedErrorAndEmptiesTheQueue) {
    uint8_t k[5] = {};
    // X25519 keys are 32 bytes long, so a 5-byte key fails and queues an OpenSSL error for the
    // next call to print.
    ASSERT_EQ(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k, sizeof k), nullptr);  // wrong length
    ASSERT_NE(ERR_peek_error(), 0u);
    testing::internal::CaptureStderr();
    quorvane_ssl_perror("unit");
    std::string err = testing::internal::GetCapturedStderr();
    // Because rfind is started at position 0, it only matches when the prefix begins the very
    // first line of output.
    EXPECT_EQ(err.rfind("quorvane_crypto: unit: error:", 0), 0u) << err;
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(ERR_peek_error(), 0u);
    testing::internal::CaptureStderr();
    quorvane_ssl_perror("unit");
    // With the queue already emptied, a second call prints nothing at all.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

/* ---- Anonymous boxes ---------------------------------------------------- */

struct keypair {
    uint8_t priv[32], pub[32];
    // A failed key generation is reported through EXPECT but still yields an object, so the test
    // that builds it carries on and fails where it uses the key.
    keypair() { EXPECT_EQ(quorvane_x25519_keypair(priv, pub), 0); }
};

bytes box_seal(const keypair &to, const bytes &pt) {
    bytes box(pt.size() + QV_SEAL_OVERHEAD);
    size_t n = 0;
    // The box is sized to exactly the text plus the overhead, and the seal must fill every byte of
    // it.
    EXPECT_EQ(quorvane_seal(to.pub, pt.data(), pt.size(), box.data(), box.size(), &n), 0);
    EXPECT_EQ(n, box.size());
    return box;
}

TEST(QuorvaneSeal, RoundTripsAtEveryLength) {
    keypair k;
    for (size_t len : {0, 1, 15, 16, 64, 1000}) {
        SCOPED_TRACE(len);
        bytes pt = random_bytes(len), box = box_seal(k, pt);
        // The 0xEE byte past len catches any write beyond the stated capacity, and n starts at 99
        // so that a length left unset would show.
        bytes out(len + 1, 0xEE);
        size_t n = 99;
        ASSERT_EQ(quorvane_open(k.priv, box.data(), box.size(), out.data(), len, &n), 0);
        EXPECT_EQ(n, len);
        EXPECT_TRUE(std::equal(pt.begin(), pt.end(), out.begin()));
        EXPECT_EQ(out[len], 0xEE);
    }
    // two seals of the same bytes differ (fresh ephemeral key)
    bytes pt = random_bytes(8);
    EXPECT_NE(box_seal(k, pt), box_seal(k, pt));
}

TEST(QuorvaneSeal, SizeAndArgumentChecks) {
    keypair k;
    bytes pt = random_bytes(10), out(100);
    size_t n = 7;
    // 10 bytes of text plus the 48-byte overhead need 58 bytes, so a capacity of 57 is one byte
    // short.
    EXPECT_EQ(quorvane_seal(k.pub, pt.data(), 10, out.data(), 57, &n), -3);  // one short
    // SIZE_MAX - 10 plus the overhead wraps around to a small number, which must not pass as a
    // fitting length.
    EXPECT_EQ(quorvane_seal(k.pub, pt.data(), SIZE_MAX - 10, out.data(), 100, &n), -3);  // wraps
    EXPECT_EQ(quorvane_seal(nullptr, pt.data(), 10, out.data(), 100, &n), -3);
    EXPECT_EQ(quorvane_seal(k.pub, nullptr, 10, out.data(), 100, &n), -3);
    EXPECT_EQ(quorvane_seal(k.pub, pt.data(), 10, nullptr, 100, &n), -3);
    EXPECT_EQ(quorvane_seal(k.pub, pt.data(), 10, out.data(), 100, nullptr), -3);
    // None of the refused calls wrote the length out.
    EXPECT_EQ(n, 7u);
    ASSERT_EQ(quorvane_seal(k.pub, nullptr, 0, out.data(), 48, &n), 0);  // empty: exactly 48 bytes
    EXPECT_EQ(n, 48u);
    size_t m = 7;
    // A box of exactly the overhead opens to nothing, and a null output with zero capacity is
    // accepted.
    EXPECT_EQ(quorvane_open(k.priv, out.data(), 48, nullptr, 0, &m), 0);
    EXPECT_EQ(m, 0u);
    m = 7;
    // A box shorter than the overhead cannot hold the ephemeral key and the tag, so it is refused
    // as an argument error.
    EXPECT_EQ(quorvane_open(k.priv, out.data(), 47, out.data() + 50, 50, &m), -3);
    EXPECT_EQ(quorvane_open(nullptr, out.data(), 48, out.data() + 50, 50, &m), -3);
    EXPECT_EQ(quorvane_open(k.priv, nullptr, 48, out.data() + 50, 50, &m), -3);
    EXPECT_EQ(quorvane_open(k.priv, out.data(), 48, out.data() + 50, 50, nullptr), -3);

    bytes box = box_seal(k, pt), pt2(10);
    // A capacity one short of the text is refused before decryption, and m stays untouched through
    // every refusal.
    EXPECT_EQ(quorvane_open(k.priv, box.data(), box.size(), pt2.data(), 9, &m), -3);
    EXPECT_EQ(quorvane_open(k.priv, box.data(), box.size(), nullptr, 10, &m), -3);
    EXPECT_EQ(m, 7u);
}

TEST(QuorvaneSeal, EveryBitAndAnotherKeyAreRefusedAndWiped) {
    keypair k, other;
    bytes pt = random_bytes(12), box = box_seal(k, pt);
    auto open_with = [&](const uint8_t *priv) {
        return [priv](const bytes &t, uint8_t *out) {
            size_t n = 0;
            // The output length is derived from the box: the flipped copy keeps its size, so it is
            // always the 12 bytes of the text.
            return quorvane_open(priv, t.data(), t.size(), out, t.size() - QV_SEAL_OVERHEAD, &n);
        };
    };
    expect_every_bit_refused(box, pt.size(), open_with(k.priv));
    bytes out(pt.size(), 0xA5);
    // A box opened with an unrelated private key fails authentication and wipes its output, just
    // like a flipped bit.
    EXPECT_EQ(open_with(other.priv)(box, out.data()), -2);
    EXPECT_TRUE(all_zero(out.data(), out.size()));
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(QuorvaneSeal, LowOrderEphemeralKeyIsALibraryRefusalNotPlaintext) {
    keypair k;
    bytes box = box_seal(k, random_bytes(4));
    // The ephemeral public key sits at the front of the box, and its first 32 bytes are zeroed
    // here.
    memset(box.data(), 0, 32);  // the all-zero point gives an all-zero secret, which X25519 refuses
    bytes out(4, 0xA5);
    size_t n = 9;
    qvtest::LogCapture log;
    // The key agreement fails inside the library and returns -1. Because nothing is decrypted, the
    // output keeps its pattern and is not wiped, and n is not set.
    EXPECT_EQ(quorvane_open(k.priv, box.data(), box.size(), out.data(), out.size(), &n), -1);
    EXPECT_EQ(n, 9u);
    EXPECT_EQ(out, bytes(4, 0xA5));  // nothing was decrypted
    EXPECT_EQ(ERR_peek_error(), 0u);
}

/* ---- Message seal ------------------------------------------------------- */

struct msg_case {
    // The members are built in declaration order, so key, salt and ad are random and pt is filled
    // in the constructor's list before ct gets its size.
    bytes key = random_bytes(32), salt = random_bytes(16), ad = random_bytes(20), pt;
    uint64_t counter;
    bytes ct, tag = bytes(16);
    msg_case(size_t len, uint64_t c) : pt(random_bytes(len)), counter(c), ct(len) {
        // Each case is sealed once when it is built. open takes every input explicitly so that a
        // test can change a single one of them.
        EXPECT_EQ(quorvane_msg_seal(key.data(), counter, salt.data(), ad.data(), ad.size(), pt.data(), pt.size(),
                                    ct.data(), tag.data()),
                  0);
    }
    int open(uint64_t c, const bytes &s, const bytes &a, const bytes &ctx, const bytes &t, uint8_t *out) const {
        return quorvane_msg_open(key.data(), c, s.data(), a.data(), a.size(), ctx.data(), ctx.size(), t.data(), out);
    }
};

TEST(QuorvaneMsgSeal, RoundTripAndBindingToCounterSaltAndAssociatedData) {
    msg_case m(33, 1);
    bytes out(33);
    ASSERT_EQ(m.open(1, m.salt, m.ad, m.ct, m.tag, out.data()), 0);
    EXPECT_EQ(out, m.pt);

    bytes other_salt = m.salt, other_ad = m.ad;
    other_salt[15] ^= 1;
    other_ad[0] ^= 1;
    struct {
        const char *name;
        uint64_t counter;
        const bytes *salt, *ad;
    } rows[] = {{"counter 2", 2, &m.salt, &m.ad},
                {"counter 1 << 56", (uint64_t{1} << 56) | 1, &m.salt, &m.ad},
                {"other salt", 1, &other_salt, &m.ad},
                {"other associated data", 1, &m.salt, &other_ad}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        memset(out.data(), 0xA5, out.size());
        // Every mismatch refuses with -2 and zeroes the output that was pre-filled with 0xA5.
        EXPECT_EQ(m.open(r.counter, *r.salt, *r.ad, m.ct, m.tag, out.data()), -2);
        EXPECT_TRUE(all_zero(out.data(), out.size()));
    }
    bytes other_key = random_bytes(32);
    EXPECT_EQ(quorvane_msg_open(other_key.data(), 1, m.salt.data(), m.ad.data(), m.ad.size(), m.ct.data(), m.ct.size(),
                                m.tag.data(), out.data()),
              -2);
}

// An object of static duration that seals while the program ends (a store
// closed at exit writes its list) runs after the main thread's own objects
// are gone: its seal still works and opens. The child's exit status says.
TEST(QuorvaneMsgSeal, ASealAtExitAfterTheThreadsOwnObjectsWent) {
    // The check runs in a forked child, so the test runner's own exit and static objects are not
    // involved.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct sealer {
            ~sealer() {
                const uint8_t key[32] = {3}, salt[16] = {4}, pt[5] = {'a', 't', 'e', 'n', 'd'};
                uint8_t ct[5], tag[16], back[5];
                const bool ok = quorvane_msg_seal(key, 9, salt, nullptr, 0, pt, 5, ct, tag) == 0 &&
                                quorvane_msg_open(key, 9, salt, nullptr, 0, ct, 5, tag, back) == 0 && !std::memcmp(back, pt, 5);
                // _exit reports the result without running any further teardown. The code 3 means
                // the seal or open failed during exit, and 4 means the first seal failed.
                _exit(ok ? 0 : 3);
            }
        };
        // a seal first, as a store's owner seals while it is made: the
        // library and the thread's template are set up before the owner
        const uint8_t key[32] = {1}, salt[16] = {2}, pt[1] = {7};
        uint8_t ct[1], tag[16];
        if (quorvane_msg_seal(key, 1, salt, nullptr, 0, pt, 1, ct, tag) != 0) _exit(4);
        // This static is only built when its line is reached, after the first seal. That puts its
        // destructor in the exit sequence, after the main thread's own objects are destroyed.
        static sealer at_exit;
        exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A crash during exit would show up here as a signal instead of an exit status.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(QuorvaneMsgSeal, EveryBitOfCiphertextAndTagIsRefused) {
    msg_case m(24, 77);
    bytes sealed = m.ct;
    // The tag is appended to the ciphertext so that the helper flips every bit of both. The lambda
    // splits them again at byte 24.
    sealed.insert(sealed.end(), m.tag.begin(), m.tag.end());
    expect_every_bit_refused(sealed, m.pt.size(), [&](const bytes &t, uint8_t *out) {
        bytes ct(t.begin(), t.begin() + 24), tag(t.begin() + 24, t.end());
        return m.open(77, m.salt, m.ad, ct, tag, out);
    });
}

TEST(QuorvaneMsgSeal, EmptyTextAndArgumentChecks) {
    bytes key = random_bytes(32), salt = random_bytes(16);
    uint8_t tag[16];
    // With empty associated data and empty text, every pointer except the key, the salt and the
    // tag may be null, and a tag is still produced.
    ASSERT_EQ(quorvane_msg_seal(key.data(), 5, salt.data(), nullptr, 0, nullptr, 0, nullptr, tag), 0);
    EXPECT_EQ(quorvane_msg_open(key.data(), 5, salt.data(), nullptr, 0, nullptr, 0, tag, nullptr), 0);
    tag[0] ^= 1;
    // Even with no text, the tag alone authenticates the counter and the salt, so one flipped bit
    // is refused.
    EXPECT_EQ(quorvane_msg_open(key.data(), 5, salt.data(), nullptr, 0, nullptr, 0, tag, nullptr), -2);

    uint8_t b[8] = {}, o[8];
    const size_t huge = QV_CRYPTO_LEN_MAX + size_t{1};
    EXPECT_EQ(quorvane_msg_seal(nullptr, 1, salt.data(), b, 8, b, 8, o, tag), -3);
    EXPECT_EQ(quorvane_msg_seal(key.data(), 1, nullptr, b, 8, b, 8, o, tag), -3);
    // A null pointer paired with a non-zero length is refused for each buffer in turn.
    EXPECT_EQ(quorvane_msg_seal(key.data(), 1, salt.data(), nullptr, 8, b, 8, o, tag), -3);
    EXPECT_EQ(quorvane_msg_seal(key.data(), 1, salt.data(), b, 8, nullptr, 8, o, tag), -3);
    EXPECT_EQ(quorvane_msg_seal(key.data(), 1, salt.data(), b, 8, b, 8, nullptr, tag), -3);
    EXPECT_EQ(quorvane_msg_seal(key.data(), 1, salt.data(), b, 8, b, 8, o, nullptr), -3);
    // Lengths over QV_CRYPTO_LEN_MAX are refused for both the associated data and the text.
    EXPECT_EQ(quorvane_msg_seal(key.data(), 1, salt.data(), b, huge, b, 8, o, tag), -3);
    EXPECT_EQ(quorvane_msg_seal(key.data(), 1, salt.data(), b, 8, b, huge, o, tag), -3);
    EXPECT_EQ(quorvane_msg_open(key.data(), 1, salt.data(), b, 8, b, 8, nullptr, o), -3);
    EXPECT_EQ(quorvane_msg_open(key.data(), 1, salt.data(), b, 8, b, 8, tag, nullptr), -3);
    // open applies the same bound to the ciphertext length.
    EXPECT_EQ(quorvane_msg_open(key.data(), 1, salt.data(), b, 8, b, huge, tag, o), -3);
}

/* ---- REST tokens and the search-index key ------------------------------- */

TEST(QuorvaneRestToken, IssueVerifyExpiryAndFields) {
    bytes secret = random_bytes(32), id = random_bytes(16), extra = random_bytes(16);
    uint8_t tok[QV_REST_TOKEN_LEN], tok2[QV_REST_TOKEN_LEN];
    ASSERT_EQ(quorvane_rest_token_issue(secret.data(), id.data(), 0x1AB, extra.data(), 1000, tok), 0);
    uint8_t id_out[16], kind = 0, extra_out[16];
    ASSERT_EQ(quorvane_rest_token_verify(secret.data(), tok, sizeof tok, 999, id_out, &kind, extra_out), 0);
    EXPECT_EQ(bytes(id_out, id_out + 16), id);
    // The kind is passed as 0x1AB, but only its low byte 0xAB comes back.
    EXPECT_EQ(kind, 0xAB);  // the low byte only
    EXPECT_EQ(bytes(extra_out, extra_out + 16), extra);
    // kind and extra are optional outputs, and a current time of 0 is before any expiry.
    EXPECT_EQ(quorvane_rest_token_verify(secret.data(), tok, sizeof tok, 0, id_out, nullptr, nullptr), 0);

    memset(id_out, 0xA5, 16);
    // The expiry is exclusive: at time 1000 the token issued with expiry 1000 is already refused.
    EXPECT_EQ(quorvane_rest_token_verify(secret.data(), tok, sizeof tok, 1000, id_out, &kind, extra_out), -2);
    EXPECT_EQ(quorvane_rest_token_verify(secret.data(), tok, sizeof tok, UINT64_MAX, id_out, &kind, extra_out), -2);
    EXPECT_EQ(bytes(id_out, id_out + 16), bytes(16, 0xA5));  // nothing handed out

    // When extra is null, the token carries 16 zero bytes in its place.
    ASSERT_EQ(quorvane_rest_token_issue(secret.data(), id.data(), 3, nullptr, 1000, tok2), 0);
    ASSERT_EQ(quorvane_rest_token_verify(secret.data(), tok2, sizeof tok2, 5, id_out, &kind, extra_out), 0);
    EXPECT_EQ(bytes(extra_out, extra_out + 16), bytes(16, 0));
    EXPECT_NE(memcmp(tok, tok2, 16), 0);  // fresh salt per token

    bytes other = random_bytes(32);
    EXPECT_EQ(quorvane_rest_token_verify(other.data(), tok, sizeof tok, 5, id_out, &kind, extra_out), -2);
}

TEST(QuorvaneRestToken, LengthAndArgumentChecksComeBeforeDecryption) {
    bytes secret = random_bytes(32), id = random_bytes(16);
    bytes tok(QV_REST_TOKEN_LEN + 1);
    ASSERT_EQ(quorvane_rest_token_issue(secret.data(), id.data(), 1, nullptr, 10, tok.data()), 0);
    uint8_t id_out[16];
    // Lengths one short of and one over the issued token's length are refused with -3, before any
    // decryption.
    EXPECT_EQ(quorvane_rest_token_verify(secret.data(), tok.data(), 72, 0, id_out, nullptr, nullptr), -3);
    EXPECT_EQ(quorvane_rest_token_verify(secret.data(), tok.data(), 74, 0, id_out, nullptr, nullptr), -3);
    EXPECT_EQ(quorvane_rest_token_verify(nullptr, tok.data(), 73, 0, id_out, nullptr, nullptr), -3);
    EXPECT_EQ(quorvane_rest_token_verify(secret.data(), nullptr, 73, 0, id_out, nullptr, nullptr), -3);
    // Only id_out is required among the outputs; null kind and extra are accepted elsewhere in
    // this test.
    EXPECT_EQ(quorvane_rest_token_verify(secret.data(), tok.data(), 73, 0, nullptr, nullptr, nullptr), -3);
    EXPECT_EQ(quorvane_rest_token_issue(nullptr, id.data(), 1, nullptr, 10, tok.data()), -3);
    EXPECT_EQ(quorvane_rest_token_issue(secret.data(), nullptr, 1, nullptr, 10, tok.data()), -3);
    EXPECT_EQ(quorvane_rest_token_issue(secret.data(), id.data(), 1, nullptr, 10, nullptr), -3);
}

TEST(QuorvaneRestToken, EveryBitIsRefused) {
    bytes secret = random_bytes(32), id = random_bytes(16), tok(QV_REST_TOKEN_LEN);
    // An expiry of UINT64_MAX checked at time 0 means the expiry can never be the reason for a
    // refusal here.
    ASSERT_EQ(quorvane_rest_token_issue(secret.data(), id.data(), 9, nullptr, UINT64_MAX, tok.data()), 0);
    // verify decrypts into its own buffer and hands nothing out on refusal
    expect_every_bit_refused(tok, 0, [&](const bytes &t, uint8_t *) {
        uint8_t id_out[16], kind = 0xA5, extra_out[16];
        memset(id_out, 0xA5, 16);
        memset(extra_out, 0xA5, 16);
        int rc = quorvane_rest_token_verify(secret.data(), t.data(), t.size(), 0, id_out, &kind, extra_out);
        bool untouched = kind == 0xA5 && bytes(id_out, id_out + 16) == bytes(16, 0xA5) &&
                         bytes(extra_out, extra_out + 16) == bytes(16, 0xA5);
        // Any output touched on refusal is turned into 99, which the helper reports as a failure
        // because it is not -2.
        return untouched ? rc : 99;
    });
}

TEST(QuorvaneSidx, MatchesTheLibraryHkdfAndNeedsEveryArgument) {
    bytes key = random_bytes(32), salt = random_bytes(16);
    uint8_t a[32], b[32];
    // The derivation uses a fixed info string, and only the key and the salt vary.
    ASSERT_EQ(quorvane_sidx_key(key.data(), salt.data(), a), 0);
    // OpenSSL's own HKDF as a second opinion on our HMAC-built derivation
    ASSERT_EQ(n_kdf_hkdf_sha256(key.data(), 32, salt.data(), 16, SIDX_INFO.data(), SIDX_INFO.size(), b, 32), 0);
    EXPECT_EQ(memcmp(a, b, 32), 0);
    salt[0] ^= 1;
    ASSERT_EQ(quorvane_sidx_key(key.data(), salt.data(), b), 0);
    EXPECT_NE(memcmp(a, b, 32), 0);
    // Missing arguments here return -1, not the -3 used elsewhere in this library.
    EXPECT_EQ(quorvane_sidx_key(nullptr, salt.data(), b), -1);
    EXPECT_EQ(quorvane_sidx_key(key.data(), nullptr, b), -1);
    EXPECT_EQ(quorvane_sidx_key(key.data(), salt.data(), nullptr), -1);
}

// RFC 5869's cases A.1 to A.3 (of which this is the first 32 bytes), then
// OpenSSL's own HKDF as a second opinion at the lengths the callers use.
TEST(QuorvaneHkdf32, KnownAnswersAndTheLibraryHkdf) {
    auto counting = [](uint8_t from, size_t n) {
        bytes b(n);
        // The value is truncated to uint8_t, so counting(0xb0, 80) runs from 0xb0 up to exactly
        // 0xff.
        for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(from + i);
        return b;
    };
    struct V {
        const char *name;
        bytes ikm, salt, info;
        const char *okm;
    };
    const V vectors[] = {
        {"A.1", bytes(22, 0x0b), counting(0x00, 13), counting(0xf0, 10),
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"},
        {"A.2", counting(0x00, 80), counting(0x60, 80), counting(0xb0, 80),
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"},
        {"A.3 (no salt, no info)", bytes(22, 0x0b), {}, {},
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"},
    };
    for (const auto &v : vectors) {
        SCOPED_TRACE(v.name);
        uint8_t out[32];
        ASSERT_EQ(quorvane_hkdf_sha256_32(v.ikm.data(), v.ikm.size(), v.salt.data(), v.salt.size(), v.info.data(),
                                          v.info.size(), out),
                  0);
        // Only 32 bytes are compared because that is the only output length this function
        // produces.
        EXPECT_EQ(qvtest::hex(out, sizeof out), v.okm);
    }
    for (size_t ikm_len : {1, 32, 64, 160})
        for (size_t salt_len : {0, 16, 32, 64}) {
            SCOPED_TRACE(std::to_string(ikm_len) + " bytes of key material, salt of " + std::to_string(salt_len));
            // The info length is ikm_len % 40, which gives 1, 32, 24 and 0 for the four key
            // lengths. Together with the salt lengths, this covers both empty and long inputs.
            const bytes ikm = random_bytes(ikm_len), salt = random_bytes(salt_len), info = random_bytes(ikm_len % 40);
            uint8_t ours[32], library[32];
            ASSERT_EQ(quorvane_hkdf_sha256_32(ikm.data(), ikm.size(), salt.data(), salt.size(), info.data(),
                                              info.size(), ours),
                      0);
            ASSERT_EQ(n_kdf_hkdf_sha256(ikm.data(), ikm.size(), salt.data(), salt.size(), info.data(), info.size(),
                                        library, sizeof library),
                      0);
            EXPECT_EQ(qvtest::hex(ours, 32), qvtest::hex(library, 32));
        }
    const bytes k = random_bytes(32);
    uint8_t out[32];
    // Each null pointer is refused with -1, even where the length paired with it is non-zero.
    EXPECT_EQ(quorvane_hkdf_sha256_32(nullptr, 32, k.data(), 16, k.data(), 4, out), -1);
    EXPECT_EQ(quorvane_hkdf_sha256_32(k.data(), 32, nullptr, 16, k.data(), 4, out), -1);
    EXPECT_EQ(quorvane_hkdf_sha256_32(k.data(), 32, k.data(), 16, nullptr, 4, out), -1);
    EXPECT_EQ(quorvane_hkdf_sha256_32(k.data(), 32, k.data(), 16, k.data(), 4, nullptr), -1);
}

// A store closed by an object's destructor at exit derives its keys after
// the thread's own objects are gone, the HMAC template among them: the
// derivation then used the freed template and the process crashed on its
// way out (a benchmark's store, closed by a static, did). It now derives on
// a context of its own, with the same result.
TEST(QuorvaneHkdf32, DerivesInADestructorRunAtExit) {
    qvtest::TempDir dir;
    const std::string result = dir.file("okm");
    // The lambda only returns text when the first derivation fails; otherwise std::exit ends the
    // child first. The test expects an empty report.
    const std::string report = qvtest::report_from_child([&]() -> std::string {
        uint8_t warm[32];
        const uint8_t ikm[22] = {0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
                                 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b};
        // This first derivation sets up the per-thread state, so the one in the destructor runs
        // after that state has been torn down.
        if (quorvane_hkdf_sha256_32(ikm, sizeof ikm, nullptr, 0, nullptr, 0, warm) != 0) return "no first derivation";
        struct AtExit {
            std::string path;
            ~AtExit() {
                // RFC 5869 A.3: no salt, no info
                const uint8_t key[22] = {0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
                                         0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b};
                uint8_t out[32];
                const int rc = quorvane_hkdf_sha256_32(key, sizeof key, nullptr, 0, nullptr, 0, out);
                if (FILE *f = std::fopen(path.c_str(), "w")) {
                    // The child writes either the hex result or "failed" to a file, which the
                    // parent reads back once the child has ended.
                    std::fputs(rc == 0 ? qvtest::hex(out, sizeof out).c_str() : "failed", f);
                    std::fclose(f);
                }
            }
        };
        static AtExit at_exit{result};
        std::exit(0);  // the thread's objects go first, then the static above
    });
    EXPECT_EQ(report, "");
    // The hex result is the same value the known-answer test above expects for its "A.3 (no salt,
    // no info)" case.
    EXPECT_EQ(qvtest::read_file(result), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
}

/* ---- Cross-check against the second implementation ---------------------- */

TEST(QuorvaneCryptoXcheck, BoxesOpenBothWays) {
    keypair mine;
    const size_t lens[] = {0, 1, 31, 300};
    std::vector<std::string> req;
    std::vector<bytes> ours;
    bytes peer_priv = random_bytes(32);
    // Request 0 asks for the peer's public key, so each seal answer sits one place after its text
    // in ours.
    req.push_back("x25519_pub " + hex_word(peer_priv));
    for (size_t len : lens) {
        bytes pt = random_bytes(len);
        ours.push_back(pt);
        req.push_back("seal " + hex_word(mine.pub, 32) + " " + hex_word(pt));  // they seal to us
    }
    auto ans = xcheck(req);
    ASSERT_EQ(ans[0].size(), 2u);
    // The peer's public key is the second word of the first answer.
    bytes peer_pub = unhex(ans[0][1]);
    ASSERT_EQ(peer_pub.size(), 32u);
    for (size_t i = 0; i < ours.size(); i++) {
        SCOPED_TRACE(lens[i]);
        ASSERT_EQ(ans[i + 1].size(), 2u);
        bytes box = unhex(ans[i + 1][1]), out(lens[i]);
        // Every box the peer makes is exactly 48 bytes longer than its text, the same overhead as
        // our own boxes.
        EXPECT_EQ(box.size(), lens[i] + 48);
        size_t n = 0;
        ASSERT_EQ(quorvane_open(mine.priv, box.data(), box.size(), out.data(), out.size(), &n), 0);
        EXPECT_EQ(out, ours[i]);
    }

    // we seal to them; a box with one bit changed must fail there too
    req.clear();
    for (const auto &pt : ours) {
        bytes box(pt.size() + 48);
        size_t n = 0;
        ASSERT_EQ(quorvane_seal(peer_pub.data(), pt.data(), pt.size(), box.data(), box.size(), &n), 0);
        req.push_back("open " + hex_word(peer_priv) + " " + hex_word(box));
        // Comparing addresses picks out the last text, the 300-byte one. Its box goes in twice:
        // once intact and once with byte 40 flipped.
        if (&pt == &ours.back()) {
            box[40] ^= 4;
            req.push_back("open " + hex_word(peer_priv) + " " + hex_word(box));
        }
    }
    // The answers line up with ours one to one, and the extra tampered request makes the last
    // answer.
    ans = xcheck(req);
    for (size_t i = 0; i < ours.size(); i++) {
        ASSERT_EQ(ans[i].size(), 2u) << i;
        EXPECT_EQ(ans[i][0], "OK");
        EXPECT_EQ(unhex(ans[i][1]), ours[i]);
    }
    // The peer's refusal word AUTH marks a failed tag, as opposed to a malformed request.
    EXPECT_EQ(ans.back(), (std::vector<std::string>{"FAIL", "AUTH"}));
}

TEST(QuorvaneCryptoXcheck, MessageSealsAreIdenticalBytes) {
    struct row {
        size_t len;
        uint64_t counter;
    } rows[] = {{0, 0}, {1, 1}, {100, 0x0102030405060708ull}, {1024, UINT64_MAX}};
    std::vector<std::string> req;
    std::vector<msg_case> cases;
    for (const auto &r : rows) cases.emplace_back(r.len, r.counter);
    for (const auto &m : cases) {
        // Each case adds two requests, a seal and then an open, so its answers sit at 2i and 2i +
        // 1.
        req.push_back("msg_seal " + hex_word(m.key) + " " + std::to_string(m.counter) + " " + hex_word(m.salt) + " " +
                      hex_word(m.ad) + " " + hex_word(m.pt));
        req.push_back("msg_open " + hex_word(m.key) + " " + std::to_string(m.counter) + " " + hex_word(m.salt) + " " +
                      hex_word(m.ad) + " " + hex_word(m.ct) + " " + hex_word(m.tag));
    }
    auto ans = xcheck(req);
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(rows[i].len);
        const auto &m = cases[i];
        // A seal answer has three words: the status, the ciphertext and the tag.
        ASSERT_EQ(ans[2 * i].size(), 3u);
        EXPECT_EQ(ans[2 * i][1], hex_word(m.ct));  // deterministic: same key, counter, salt
        EXPECT_EQ(ans[2 * i][2], hex_word(m.tag));
        ASSERT_EQ(ans[2 * i + 1].size(), 2u);
        EXPECT_EQ(ans[2 * i + 1][1], hex_word(m.pt));
    }
}

TEST(QuorvaneCryptoXcheck, RestTokensVerifyBothWays) {
    bytes secret = random_bytes(32), id = random_bytes(16), extra = random_bytes(16);
    const uint64_t expiry = 0x0000018F00001234ull;
    uint8_t tok[QV_REST_TOKEN_LEN];
    ASSERT_EQ(quorvane_rest_token_issue(secret.data(), id.data(), 0x42, extra.data(), expiry, tok), 0);
    // The peer verifies our token one second before its expiry and at its expiry, then issues two
    // tokens of its own.
    std::vector<std::string> req = {
        "token_verify " + hex_word(secret) + " " + hex_word(tok, sizeof tok) + " " + std::to_string(expiry - 1),
        "token_verify " + hex_word(secret) + " " + hex_word(tok, sizeof tok) + " " + std::to_string(expiry),
        "token_issue " + hex_word(secret) + " " + hex_word(id) + " 7 " + hex_word(extra) + " " + std::to_string(expiry),
        "token_issue " + hex_word(secret) + " " + hex_word(id) + " 300 - " + std::to_string(expiry),
    };
    auto ans = xcheck(req);
    // The kind 0x42 comes back in decimal, as 66.
    EXPECT_EQ(ans[0], (std::vector<std::string>{"OK", hex_word(id), "66", hex_word(extra)}));
    EXPECT_EQ(ans[1], (std::vector<std::string>{"FAIL", "EXPIRED"}));
    struct {
        int kind;
        bytes extra;
    } want[] = {{7, extra}, {300 & 0xFF, bytes(16, 0)}};
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(ans[2 + i].size(), 2u);
        bytes t = unhex(ans[2 + i][1]);
        ASSERT_EQ(t.size(), QV_REST_TOKEN_LEN);
        uint8_t id_out[16], kind = 0, extra_out[16];
        ASSERT_EQ(quorvane_rest_token_verify(secret.data(), t.data(), t.size(), expiry - 1, id_out, &kind, extra_out), 0);
        EXPECT_EQ(bytes(id_out, id_out + 16), id);
        EXPECT_EQ(kind, want[i].kind);
        EXPECT_EQ(bytes(extra_out, extra_out + 16), want[i].extra);
        // Tokens from the peer follow the same rule: they are valid one second before their expiry
        // and refused at it.
        EXPECT_EQ(quorvane_rest_token_verify(secret.data(), t.data(), t.size(), expiry, id_out, &kind, extra_out), -2);
    }
}

TEST(QuorvaneCryptoXcheck, SearchIndexKeyAndEd25519) {
    bytes key = random_bytes(32), salt = random_bytes(16), seed = random_bytes(32), msg = random_bytes(50);
    uint8_t sidx[32], pub[32], sig[64];
    ASSERT_EQ(quorvane_sidx_key(key.data(), salt.data(), sidx), 0);
    ASSERT_EQ(quorvane_ed25519_pub_from_seed(seed.data(), pub), 0);
    ASSERT_EQ(quorvane_ed25519_sign(seed.data(), msg.data(), msg.size(), sig), 0);
    // The four answers come back in request order: the index key, the public key, the signature
    // and the verification.
    auto ans = xcheck({"sidx " + hex_word(key) + " " + hex_word(salt), "ed_pub " + hex_word(seed), "ed_sign " + hex_word(seed) + " " + hex_word(msg),
                       "ed_verify " + hex_word(pub, 32) + " " + hex_word(msg) + " " + hex_word(sig, 64)});
    EXPECT_EQ(ans[0], (std::vector<std::string>{"OK", hex_word(sidx, 32)}));
    EXPECT_EQ(ans[1], (std::vector<std::string>{"OK", hex_word(pub, 32)}));
    EXPECT_EQ(ans[2], (std::vector<std::string>{"OK", hex_word(sig, 64)}));  // Ed25519 is deterministic
    // The peer's verification of our signature answers with the single word "OK" and no values.
    EXPECT_EQ(ans[3], (std::vector<std::string>{"OK"}));
}

}  // namespace
