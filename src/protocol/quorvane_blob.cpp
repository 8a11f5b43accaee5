#include "quorvane_blob.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>

#include <openssl/crypto.h>

#include "n_digest.h"
#include "quorvane_bytes.h"

using namespace qv_bytes;

static_assert(QV_BLOB_KEY_LEN == N_AEAD_KEY_LEN && QV_TAG_LEN == N_AEAD_TAG_LEN);
static_assert(QV_BLOB_DIGEST_LEN == QV_BLAKE2B_LEN);
static_assert(QV_BLOB_CHUNK_LEN <= QV_CRYPTO_LEN_MAX);

namespace {

// The running BLAKE2b of a stream's plaintext; a stream that stops early still
// frees (and so clears) the library's state.
struct plain_digest {
    quorvane_blake2b_ctx *h = nullptr;
    int rc = quorvane_blake2b_init(&h);
    plain_digest() = default;
    plain_digest(const plain_digest &) = delete;
    plain_digest &operator=(const plain_digest &) = delete;
    ~plain_digest()
    {
        uint8_t unused[QV_BLOB_DIGEST_LEN];
        if (h)
            (void)quorvane_blake2b_final(&h, unused);
    }
    bool update(const uint8_t *p, size_t n) { return rc == 0 && quorvane_blake2b_update(h, p, n) == 0; }
    bool final(uint8_t out[QV_BLOB_DIGEST_LEN]) { return rc == 0 && quorvane_blake2b_final(&h, out) == 0; }
};

// The plaintext's digest, taken on a thread of its own while the chunks are
// sealed or opened: BLAKE2b costs about four times the cipher, so a stream of
// several chunks then takes about the digest's time instead of the sum of
// both. The thread reads only bytes the caller has handed over with
// `advance`. Without `threaded` (a single chunk is not worth a thread), or
// where no thread can be had, the caller hashes each span itself.
class digest_follower {
public:
    digest_follower(const uint8_t *plain, size_t len, bool threaded = true) : plain_(plain), len_(len)
    {
        // no thread (system_error) or no memory for one (bad_alloc)
        try {
            if (threaded)
                thread_ = std::thread([this] { follow(); });
        } catch (const std::exception &) {
        }
    }
    digest_follower(const digest_follower &) = delete;
    digest_follower &operator=(const digest_follower &) = delete;
    ~digest_follower() { stop(); }

    // The first `upto` bytes are final and may be hashed.
    bool advance(size_t upto)
    {
        const size_t from = given_;
        given_ = upto;
        if (!thread_.joinable())
            return digest_.update(plain_ + from, upto - from);
        ready_.store(upto, std::memory_order_release);
        ready_.notify_one();
        return true;
    }

    // The digest of the whole, once every byte has been handed over.
    bool final(uint8_t out[QV_BLOB_DIGEST_LEN])
    {
        if (given_ != len_) {
            stop();
            return false;
        }
        if (thread_.joinable()) {
            thread_.join();
            if (failed_.load(std::memory_order_relaxed))
                return false;
        }
        return digest_.final(out);
    }

    // Ends the thread without waiting for the rest: the stream failed, and
    // the caller wipes the plaintext only once nothing reads it any more.
    void stop()
    {
        if (!thread_.joinable())
            return;
        ready_.store(STOP, std::memory_order_release);
        ready_.notify_one();
        thread_.join();
    }

private:
    static constexpr size_t STOP = SIZE_MAX;

    void follow()
    {
        size_t at = 0;
        while (at < len_) {
            const size_t ready = ready_.load(std::memory_order_acquire);
            if (ready == STOP)
                return;
            if (ready > at) {
                if (!digest_.update(plain_ + at, ready - at)) {
                    failed_.store(true, std::memory_order_relaxed);
                    return;
                }
                at = ready;
                continue;
            }
            ready_.wait(at, std::memory_order_acquire);
        }
    }

    const uint8_t *plain_;
    const size_t len_;
    plain_digest digest_;
    size_t given_ = 0;  // the caller's side: bytes handed over
    std::atomic<size_t> ready_{0};
    std::atomic<bool> failed_{false};
    std::thread thread_;  // last: it starts once everything it reads is in place
};

int blob_chunk_key(const uint8_t key[32], const uint8_t salt[16], uint32_t index, uint8_t out[32])
{
    uint8_t info[20];
    static_assert(sizeof info == BLOB_INFO_PREFIX.size() + 4);
    std::memcpy(info, BLOB_INFO_PREFIX.data(), BLOB_INFO_PREFIX.size());
    put_be32(info + BLOB_INFO_PREFIX.size(), index);
    return quorvane_hkdf_sha256_32(key, QV_BLOB_KEY_LEN, salt, QV_BLOB_SALT_LEN, info, sizeof info, out);
}

// Binding the index and the last flag is what makes a reordered, cut or
// extended stream fail: a chunk authenticates only in its own place.
void chunk_ad(const uint8_t blob_id[16], uint32_t index, int last, uint8_t ad[QV_BLOB_AD_LEN])
{
    std::memcpy(ad, blob_id, QV_BLOB_ID_LEN);
    put_be32(ad + QV_BLOB_ID_LEN, index);
    ad[QV_BLOB_ID_LEN + 4] = last ? 1 : 0;
}

uint64_t chunks_of(uint64_t len)
{
    return len == 0 ? 1 : len / QV_BLOB_CHUNK_LEN + (len % QV_BLOB_CHUNK_LEN != 0);
}

bool chunk_args_ok(const uint8_t *key, const uint8_t *salt, const uint8_t *blob_id, const uint8_t *tag,
                   const uint8_t *in, const uint8_t *out, size_t len)
{
    return key && salt && blob_id && tag && (in || !len) && (out || !len) && len <= QV_BLOB_CHUNK_LEN;
}

}  // namespace

uint32_t quorvane_blob_chunk_count(uint64_t len)
{
    const uint64_t n = chunks_of(len);
    return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

uint64_t quorvane_blob_sealed_len(uint64_t len)
{
    const uint64_t tags = QV_TAG_LEN * chunks_of(len);  // at most 2^52: no overflow
    return len > UINT64_MAX - tags ? UINT64_MAX : len + tags;
}

int quorvane_blob_chunk_seal(const uint8_t key[32], const uint8_t salt[16], const uint8_t blob_id[16], uint32_t index,
                             int last, const uint8_t *pt, size_t len, uint8_t *ct, uint8_t tag[16])
{
    if (!chunk_args_ok(key, salt, blob_id, tag, pt, ct, len))
        return -3;
    secret_buf<QV_BLOB_KEY_LEN> ck;
    if (blob_chunk_key(key, salt, index, ck.b) != 0)
        return -1;
    uint8_t ad[QV_BLOB_AD_LEN];
    chunk_ad(blob_id, index, last, ad);
    uint8_t none;  // the AEAD wrapper wants somewhere to write even an empty chunk
    const int rc = n_aead_chacha20poly1305_encrypt(ck.b, ZERO_NONCE, sizeof ZERO_NONCE, ad, sizeof ad, pt, len,
                                                   ct ? ct : &none, tag);
    ck.wipe();
    return rc == 0 ? 0 : -1;
}

int quorvane_blob_chunk_open(const uint8_t key[32], const uint8_t salt[16], const uint8_t blob_id[16], uint32_t index,
                             int last, const uint8_t *ct, size_t len, const uint8_t tag[16], uint8_t *pt)
{
    if (!chunk_args_ok(key, salt, blob_id, tag, ct, pt, len))
        return -3;
    secret_buf<QV_BLOB_KEY_LEN> ck;
    if (blob_chunk_key(key, salt, index, ck.b) != 0)
        return -1;
    uint8_t ad[QV_BLOB_AD_LEN];
    chunk_ad(blob_id, index, last, ad);
    uint8_t none;
    const int rc = n_aead_chacha20poly1305_decrypt(ck.b, ZERO_NONCE, sizeof ZERO_NONCE, ad, sizeof ad, ct, len, tag,
                                                   pt ? pt : &none);
    ck.wipe();
    if (rc != 0) {
        if (len)
            OPENSSL_cleanse(pt, len);
        return -2;
    }
    return 0;
}

int quorvane_blob_stream_seal(const uint8_t key[32], const uint8_t salt[16], const uint8_t blob_id[16],
                              const uint8_t *pt, size_t len, uint8_t *out, size_t cap, size_t *out_len,
                              uint32_t *chunk_count_out, uint8_t digest_out[64])
{
    if (!key || !salt || !blob_id || (!pt && len) || !out || !out_len || !chunk_count_out || !digest_out ||
        len > QV_BLOB_MAX)
        return -3;
    const uint32_t count = quorvane_blob_chunk_count(len);
    const size_t sealed_len = len + QV_TAG_LEN * count;
    if (cap < sealed_len)
        return -3;

    // The caller's plaintext does not change under us: all of it is handed
    // over at once (hashed here for one chunk, beside the sealing for more).
    digest_follower digest(pt, len, count > 1);
    if (!digest.advance(len))
        return -3;
    for (uint32_t i = 0; i < count; i++) {
        const size_t off = size_t{i} * QV_BLOB_CHUNK_LEN;
        const size_t n = std::min(QV_BLOB_CHUNK_LEN, len - off);
        const uint8_t *p = n ? pt + off : nullptr;
        uint8_t *c = out + size_t{i} * QV_BLOB_SEALED_CHUNK;
        if (quorvane_blob_chunk_seal(key, salt, blob_id, i, i + 1 == count, p, n, c, c + n) != 0)
            return -3;
    }
    uint8_t d[QV_BLOB_DIGEST_LEN];
    if (!digest.final(d))
        return -3;
    std::memcpy(digest_out, d, sizeof d);
    *out_len = sealed_len;
    *chunk_count_out = count;
    return 0;
}

namespace {

// The opening both forms share: `place(done, n)` gives where chunk bytes go,
// `take(p, n)` is told of each opened chunk (false stops with -4), `wipe(n)`
// clears what was placed (the first n bytes) when the stream fails. `whole`
// is where the plaintext lies in one piece when it does (null when chunks
// pass through one scratch chunk): several chunks are then hashed beside the
// opening, each once it is in place.
template <class Place, class Take, class Wipe>
int open_chunks(const uint8_t key[32], const uint8_t salt[16], const uint8_t blob_id[16], const uint8_t *sealed, size_t len,
                uint32_t chunk_count, const uint8_t digest[64], size_t *out_len, const uint8_t *whole, Place place, Take take,
                Wipe wipe)
{
    // The count comes from the message, the length from the server: they must
    // agree before anything is decrypted.
    const size_t q = len / QV_BLOB_SEALED_CHUNK, r = len % QV_BLOB_SEALED_CHUNK;
    if (r != 0 && r < QV_TAG_LEN)
        return -3;
    if (chunk_count != (r ? q + 1 : q))
        return -2;
    const size_t plain_len = len - QV_TAG_LEN * chunk_count;

    std::optional<digest_follower> follower;
    std::optional<plain_digest> running;
    if (whole && chunk_count > 1)
        follower.emplace(whole, plain_len);
    else
        running.emplace();
    // nothing may read the plaintext while it is wiped
    auto fail = [&](size_t placed, int rc) {
        if (follower)
            follower->stop();
        wipe(placed);
        return rc;
    };
    size_t done = 0;  // plaintext bytes placed so far, all wiped on any failure
    for (uint32_t i = 0; i < chunk_count; i++) {
        const bool last = i + 1 == chunk_count;
        const size_t n = last ? plain_len - done : QV_BLOB_CHUNK_LEN;
        const uint8_t *c = sealed + size_t{i} * QV_BLOB_SEALED_CHUNK;
        uint8_t *p = n ? place(done, n) : nullptr;
        if (quorvane_blob_chunk_open(key, salt, blob_id, i, last, c, n, c + n, p) != 0 ||
            !(follower ? follower->advance(done + n) : running->update(p, n)))
            return fail(done + n, -2);
        if (!take(p, n))
            return fail(done + n, -4);
        done += n;
    }
    uint8_t d[QV_BLOB_DIGEST_LEN];
    if (!(follower ? follower->final(d) : running->final(d)) || !quorvane_ct_eq(d, digest, sizeof d))
        return fail(plain_len, -2);
    *out_len = plain_len;
    return 0;
}

bool stream_args_ok(const uint8_t *key, const uint8_t *salt, const uint8_t *blob_id, const uint8_t *sealed,
                    const uint8_t *digest, size_t len)
{
    return key && salt && blob_id && sealed && digest && len >= QV_TAG_LEN && len <= QV_BLOB_SEALED_MAX;
}

}  // namespace

int quorvane_blob_stream_open(const uint8_t key[32], const uint8_t salt[16], const uint8_t blob_id[16],
                              const uint8_t *sealed, size_t len, uint32_t chunk_count, const uint8_t digest[64],
                              uint8_t *out, size_t cap, size_t *out_len)
{
    if (!stream_args_ok(key, salt, blob_id, sealed, digest, len) || !out || !out_len)
        return -3;
    // the whole must fit before anything is opened: checked against the
    // length the count gives, once the count agrees with the length
    const size_t q = len / QV_BLOB_SEALED_CHUNK, r = len % QV_BLOB_SEALED_CHUNK;
    if ((r == 0 || r >= QV_TAG_LEN) && chunk_count == (r ? q + 1 : q) && cap < len - QV_TAG_LEN * size_t{chunk_count})
        return -3;
    return open_chunks(
        key, salt, blob_id, sealed, len, chunk_count, digest, out_len, out, [&](size_t at, size_t) { return out + at; },
        [](const uint8_t *, size_t) { return true; }, [&](size_t n) { OPENSSL_cleanse(out, n); });
}

int quorvane_blob_stream_open_to(const uint8_t key[32], const uint8_t salt[16], const uint8_t blob_id[16],
                                 const uint8_t *sealed, size_t len, uint32_t chunk_count, const uint8_t digest[64],
                                 uint8_t *scratch, quorvane_blob_sink sink, void *arg, size_t *out_len)
{
    if (!stream_args_ok(key, salt, blob_id, sealed, digest, len) || !scratch || !sink || !out_len)
        return -3;
    const int rc = open_chunks(
        key, salt, blob_id, sealed, len, chunk_count, digest, out_len, nullptr, [&](size_t, size_t) { return scratch; },
        [&](const uint8_t *p, size_t n) { return sink(arg, p, n) == 0; }, [](size_t) {});
    OPENSSL_cleanse(scratch, QV_BLOB_CHUNK_LEN);
    return rc;
}
