// The clipboard's pure steps without an X server: the chunk size a server's
// request limit allows, the bytes Xlib hands back for a property, the shape a
// reply must have for what was asked, and an incoming incremental transfer put
// together chunk by chunk, with its limits.
#include "n_clipboard.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(Clipboard, ChunkFollowsTheServersRequestLimit) {
    struct Case {
        long extended, plain;
        size_t chunk;
    } cases[] = {
        {4194303, 65535, 262144},  // a server with big requests: the ceiling
        {0, 65535, 261116},        // none, the plain limit: 4 * 65535 - 1024
        {-1, 65535, 261116},
        {0, 4096, 15360},          // the smallest limit the protocol allows
        {0, 1024, 3072},           // never larger than one request can carry
        {0, 512, 1024},
        {0, 0, 15360},             // an unknown limit: the protocol's smallest
    };
    for (const Case &c : cases) {
        const size_t chunk = n_clipboard_chunk_for(c.extended, c.plain);
        EXPECT_EQ(chunk, c.chunk) << c.extended << " / " << c.plain;
        const long units = c.extended > 0 ? c.extended : c.plain > 0 ? c.plain : 4096;
        EXPECT_LE(chunk + 24, static_cast<size_t>(units) * 4) << "a chunk and its request header fit in one request";
    }
}

TEST(Clipboard, PropertyBytesPerFormatWithinTheCap) {
    struct Case {
        int format;
        unsigned long items;
        int ok;
        size_t bytes;
    } cases[] = {
        {8, 0, 1, 0},
        {8, 5, 1, 5},
        {16, 3, 1, 6},
        {32, 3, 1, 3 * sizeof(long)},  // Xlib hands format-32 items back as longs
        {8, N_CLIPBOARD_MAX_DATA, 1, N_CLIPBOARD_MAX_DATA},
        {8, N_CLIPBOARD_MAX_DATA + 1, 0, 0},
        {32, N_CLIPBOARD_MAX_DATA / sizeof(long) + 1, 0, 0},
        {32, ULONG_MAX, 0, 0},  // no wrap-around into a small count
        {0, 1, 0, 0},
        {24, 1, 0, 0},
    };
    for (const Case &c : cases) {
        size_t bytes = 12345;
        EXPECT_EQ(n_clipboard_prop_bytes(c.format, c.items, &bytes), c.ok) << c.format << " x " << c.items;
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes) << c.format << " x " << c.items;
        }
    }
    EXPECT_EQ(n_clipboard_prop_bytes(8, 1, nullptr), 0);
}

TEST(Clipboard, ReplyPropertiesMustHaveTheShapeAsked) {
    constexpr int TEXT = N_CLIPBOARD_ASK_TEXT, TARGETS = N_CLIPBOARD_ASK_TARGETS, DATA = N_CLIPBOARD_ASK_DATA;
    constexpr int VALUE = N_CLIPBOARD_PROP_VALUE, INCR = N_CLIPBOARD_PROP_INCR, REFUSED = N_CLIPBOARD_PROP_REFUSED;
    struct Case {
        const char *what;
        int ask, incr, format;
        unsigned long nitems, after;
        long first;  // the first format-32 item (a size record's size)
        int result;
        size_t bytes;
    } cases[] = {
        {"a text of bytes", TEXT, 0, 8, 5, 0, 0, VALUE, 5},
        {"an empty text", TEXT, 0, 8, 0, 0, 0, VALUE, 0},
        {"a text of 16-bit items", TEXT, 0, 16, 3, 0, 0, REFUSED, 0},
        {"a text of 32-bit items", TEXT, 0, 32, 3, 0, 0, REFUSED, 0},
        {"a target list of atoms", TARGETS, 0, 32, 3, 0, 0, VALUE, 3 * sizeof(long)},
        {"a target list of bytes", TARGETS, 0, 8, 16, 0, 0, REFUSED, 0},
        {"typed data of any format", DATA, 0, 16, 3, 0, 0, VALUE, 3 * sizeof(short)},
        {"a property read in part", DATA, 0, 8, 5, 4, 0, REFUSED, 0},
        {"data past the cap", DATA, 0, 8, N_CLIPBOARD_MAX_DATA + 1, 0, 0, REFUSED, 0},
        {"an unknown question", 7, 0, 8, 5, 0, 0, REFUSED, 0},
        {"a size record", TEXT, 1, 32, 1, 0, 5000000, INCR, 0},
        {"a size record at the cap", DATA, 1, 32, 1, 0, static_cast<long>(N_CLIPBOARD_MAX_DATA), INCR, 0},
        {"a size record with no size", TEXT, 1, 32, 0, 0, 0, INCR, 0},  // as some owners in wide use send it
        {"a size record past the cap", TEXT, 1, 32, 1, 0, static_cast<long>(N_CLIPBOARD_MAX_DATA) + 1, REFUSED, 0},
        {"a negative size", TEXT, 1, 32, 1, 0, -1, REFUSED, 0},
        {"a size record of bytes", TEXT, 1, 8, 4, 0, 0, REFUSED, 0},
        {"a size record of 16-bit items", TEXT, 1, 16, 2, 0, 0, REFUSED, 0},
        {"a size record of two items", TEXT, 1, 32, 2, 0, 100, REFUSED, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> items(64, 0xab);
        memcpy(items.data(), &c.first, sizeof c.first);
        size_t bytes = 12345;
        EXPECT_EQ(n_clipboard_prop_check(c.ask, c.incr, c.format, items.data(), c.nitems, c.after, &bytes), c.result);
        if (c.result != REFUSED) {
            EXPECT_EQ(bytes, c.bytes);
        }
    }
    size_t bytes = 0;
    const unsigned char one = 'x';
    EXPECT_EQ(n_clipboard_prop_check(TEXT, 0, 8, nullptr, 1, 0, &bytes), REFUSED) << "items missing";
    EXPECT_EQ(n_clipboard_prop_check(TEXT, 0, 8, &one, 1, 0, nullptr), REFUSED);
}

std::vector<unsigned char> pattern(size_t n, unsigned seed) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<unsigned char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
    return v;
}

TEST(Clipboard, IncomingChunksAreJoinedInOrderAndEndWithAnEmptyOne) {
    // chunk sizes crossing the buffer's growth steps
    const std::vector<size_t> sizes = {1, 65535, 65536, 1, 262144, 3000, 700000};
    N_CLIPBOARD_INCR_IN in{};
    std::vector<unsigned char> want;
    unsigned seed = 1;
    for (size_t n : sizes) {
        const auto chunk = pattern(n, seed++);
        want.insert(want.end(), chunk.begin(), chunk.end());
        ASSERT_EQ(n_clipboard_incr_take(&in, 8, chunk.data(), chunk.size()), N_CLIPBOARD_INCR_MORE);
    }
    ASSERT_EQ(n_clipboard_incr_take(&in, 8, nullptr, 0), N_CLIPBOARD_INCR_DONE);
    ASSERT_EQ(in.size, want.size());
    EXPECT_EQ(memcmp(in.data, want.data(), want.size()), 0);
    EXPECT_EQ(in.data[in.size], 0) << "a zero byte follows the data";
    n_clipboard_incr_free(&in);
    EXPECT_EQ(in.data, nullptr);
    EXPECT_EQ(in.size, 0u);
}

TEST(Clipboard, IncomingTransferFailuresDropWhatArrived) {
    const auto some = pattern(100, 3);
    struct Case {
        const char *what;
        int format;
        size_t n;
    } cases[] = {
        {"a chunk of format 16", 16, 100},
        {"a chunk of format 32", 32, 100},
        {"a chunk past the cap", 8, N_CLIPBOARD_MAX_DATA},  // 100 bytes already arrived
    };
    for (const Case &c : cases) {
        N_CLIPBOARD_INCR_IN in{};
        ASSERT_EQ(n_clipboard_incr_take(&in, 8, some.data(), some.size()), N_CLIPBOARD_INCR_MORE) << c.what;
        // the bytes are never read when the chunk is refused
        EXPECT_EQ(n_clipboard_incr_take(&in, c.format, some.data(), c.n), N_CLIPBOARD_INCR_FAILED) << c.what;
        EXPECT_EQ(in.data, nullptr) << c.what;
        EXPECT_EQ(in.size, 0u) << c.what;
    }
    N_CLIPBOARD_INCR_IN empty{};
    EXPECT_EQ(n_clipboard_incr_take(&empty, 8, nullptr, 0), N_CLIPBOARD_INCR_FAILED) << "nothing arrived";
    EXPECT_EQ(n_clipboard_incr_take(nullptr, 8, some.data(), 1), N_CLIPBOARD_INCR_FAILED);
}

TEST(Clipboard, IncomingTransferUpToExactlyTheCap) {
    // Under sanitizers 64 MiB of copies is slow but still well within the
    // test's time; the cap is only reachable at full size.
    const auto block = pattern(4 * 1024 * 1024, 9);
    N_CLIPBOARD_INCR_IN in{};
    for (size_t got = 0; got < N_CLIPBOARD_MAX_DATA; got += block.size())
        ASSERT_EQ(n_clipboard_incr_take(&in, 8, block.data(), block.size()), N_CLIPBOARD_INCR_MORE);
    EXPECT_EQ(in.size, N_CLIPBOARD_MAX_DATA);
    EXPECT_EQ(n_clipboard_incr_take(&in, 8, block.data(), 1), N_CLIPBOARD_INCR_FAILED) << "one byte more";
    EXPECT_EQ(in.data, nullptr);
}

}  // namespace
