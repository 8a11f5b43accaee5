// Blob streams when the C++ heap refuses memory: a stream of several chunks
// wants a second thread for its digest, and when none can be had the call
// must still answer with a result (hashing on the caller's thread), never
// throw out of an API whose callers only look at the number it returns.
// Its own binary: it replaces the global operator new.
#include "quorvane_blob.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "qv_test_support.h"

namespace {

// While above zero, counts allocations down; the one that brings it to zero
// is refused and every later one is served again.
std::atomic<int> g_refuse_at{0};

// Refuses the n-th allocation made while it lives; refused() says whether
// the call made that many.
struct RefuseNth {
    explicit RefuseNth(int n) { g_refuse_at = n; }
    ~RefuseNth() { g_refuse_at = 0; }
    bool refused() const { return g_refuse_at.load() < 0; }
};

}  // namespace

// Every plain form is replaced, the nothrow and array ones too: under
// AddressSanitizer a form left out stays the runtime's, and its memory
// would then come back through our delete as a mismatch.
static void *take(std::size_t n) noexcept
{
    int left = g_refuse_at.load();
    while (left > 0 && !g_refuse_at.compare_exchange_weak(left, left == 1 ? -1 : left - 1)) {
    }
    return left == 1 ? nullptr : std::malloc(n ? n : 1);
}
void *operator new(std::size_t n)
{
    if (void *p = take(n))
        return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t n) { return operator new(n); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept { return take(n); }
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept { return take(n); }
// Out of line: the compiler would take a free inside operator delete for a
// mismatch with the new it cannot see is ours.
[[gnu::noinline]] static void release(void *p) { std::free(p); }
void operator delete(void *p) noexcept { release(p); }
void operator delete(void *p, std::size_t) noexcept { release(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { release(p); }
void operator delete[](void *p) noexcept { release(p); }
void operator delete[](void *p, std::size_t) noexcept { release(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { release(p); }

namespace {

using Bytes = std::vector<uint8_t>;
using qvtest::holds_no_plaintext;
using qvtest::random_bytes;

// Every allocation of a seal and of an open refused in turn: each call
// still returns, with the right stream and digest when it says 0 and no
// plaintext left in the output when it fails.
TEST(QuorvaneBlobNoMemory, EachRefusedAllocationGivesAResultNotAThrow)
{
    const Bytes key = random_bytes(QV_BLOB_KEY_LEN), salt = random_bytes(QV_BLOB_SALT_LEN), id = random_bytes(QV_BLOB_ID_LEN);
    for (size_t len : {QV_BLOB_CHUNK_LEN + 1, 2 * QV_BLOB_CHUNK_LEN, 3 * QV_BLOB_CHUNK_LEN + 7}) {
        SCOPED_TRACE(len);
        const Bytes pt = random_bytes(len);
        Bytes want_stream(quorvane_blob_sealed_len(len)), want_digest(QV_BLOB_DIGEST_LEN);
        size_t n = 0;
        uint32_t count = 0;
        ASSERT_EQ(quorvane_blob_stream_seal(key.data(), salt.data(), id.data(), pt.data(), len, want_stream.data(),
                                            want_stream.size(), &n, &count, want_digest.data()), 0);

        bool refused = true;
        for (int nth = 1; refused; nth++) {
            ASSERT_LT(nth, 100) << "the seal never ran out of allocations to refuse";
            SCOPED_TRACE(nth);
            Bytes stream(want_stream.size()), digest(QV_BLOB_DIGEST_LEN);
            int rc = 0;
            {
                RefuseNth refuse(nth);
                rc = quorvane_blob_stream_seal(key.data(), salt.data(), id.data(), pt.data(), len, stream.data(),
                                               stream.size(), &n, &count, digest.data());
                refused = refuse.refused();
            }
            if (rc == 0) {
                EXPECT_EQ(stream, want_stream);
                EXPECT_EQ(digest, want_digest);
            }
        }

        Bytes tampered = want_stream;
        tampered[QV_BLOB_SEALED_CHUNK + 3] ^= 1;  // in the second chunk, after the first opened
        const struct {
            const char *name;
            const Bytes *stream;
            bool intact;
        } kOpens[] = {{"intact", &want_stream, true}, {"second chunk flipped", &tampered, false}};
        for (const auto &o : kOpens) {
            SCOPED_TRACE(o.name);
            refused = true;
            for (int nth = 1; refused; nth++) {
                ASSERT_LT(nth, 100) << "the open never ran out of allocations to refuse";
                SCOPED_TRACE(nth);
                Bytes out(len, 0xAA);
                size_t m = 0;
                int rc = 0;
                {
                    RefuseNth refuse(nth);
                    rc = quorvane_blob_stream_open(key.data(), salt.data(), id.data(), o.stream->data(), o.stream->size(),
                                                   count, want_digest.data(), out.data(), out.size(), &m);
                    refused = refuse.refused();
                }
                if (rc == 0) {
                    EXPECT_TRUE(o.intact) << "a flipped stream opened";
                    EXPECT_EQ(out, pt);
                } else {
                    EXPECT_TRUE(holds_no_plaintext(out));
                }
            }
        }
    }
}

}  // namespace
