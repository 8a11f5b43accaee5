// Hex encoding: known answers, the refusals and their log lines, and both
// directions cross-checked with Python's bytes.hex / bytes.fromhex.
#include "n_hex.h"

#include "n_log.h"
#include "qv_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using qvtest::LogCapture;
using qvtest::NstrPtr;
using qvtest::TempDir;

namespace {

using BufPtr = std::unique_ptr<unsigned char, decltype(&free)>;

// Decodes through n_hex_decode and checks the contract on both paths. The output length starts at
// 99 so that a failure which leaves it untouched is caught. A success must leave a zero byte at
// buf[n]. The bytes come back through the length-taking string constructor, so zeros inside the
// output survive. *ok tells a refusal apart from an empty success, since both return an empty
// string.
std::string decoded(const char *hex, bool *ok) {
    size_t n = 99;
    // The buffer is released with free when buf leaves scope, on every return path, including the
    // early return after a refusal.
    BufPtr buf{n_hex_decode(hex, &n), free};
    *ok = buf != nullptr;
    if (!buf) {
        EXPECT_EQ(n, 0u) << "the output length is 0 after a failure";
        return {};
    }
    // Reading buf[n] relies on the decoder allocating one byte past the decoded ones; "ff" gives n
    // = 1 and the zero at index 1.
    EXPECT_EQ(buf.get()[n], 0) << "a zero byte follows the decoded bytes";
    return std::string(reinterpret_cast<char *>(buf.get()), n);
}

// Reads four bytes at pos as a little-endian unsigned 32-bit value and moves pos past them. For
// example, bytes 05 00 00 00 give 5. The caller must have four bytes left at pos.
uint32_t get_u32(const std::string &s, size_t &pos) {
    uint32_t v = 0;
    // The cast through unsigned char stops bytes of 0x80 and up from sign-extending before the
    // shift and setting high bits.
    for (int i = 0; i < 4; i++) v |= (uint32_t)(unsigned char)s[pos + i] << (8 * i);
    pos += 4;
    return v;
}

}  // namespace

// Each case goes through both the allocating encoder and the caller-buffer encoder, which must
// agree. Digits come out in lowercase, two per input byte, so "abc" gives six characters.
TEST(NHex, EncodeKnownAnswers) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"abc", "616263"},
        {std::string("\x00\xff", 2), "00ff"},
        {"", ""},
        {std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8), "0123456789abcdef"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        NstrPtr s{n_hex_encode(c.in.data(), c.in.size())};
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->data);
        EXPECT_EQ(std::string(s->data, s->written), c.out);
        // The allocated string is terminated, and written stays below length so that the
        // terminator has room.
        EXPECT_EQ(s->data[s->written], '\0');
        EXPECT_LT(s->written, s->length);

        // The buffer is exactly two characters per byte plus one, and is prefilled with 'x'. If
        // the terminator were missing, the string read on the next lines would pick up the 'x'
        // bytes.
        std::vector<char> buf(c.out.size() + 1, 'x');
        // The return value counts the hex characters written, without the terminator: four bytes
        // give 8.
        EXPECT_EQ(n_hex_encode_to(buf.data(), buf.size(), c.in.data(), c.in.size()), c.out.size());
        EXPECT_EQ(std::string(buf.data()), c.out);
    }
    // A null pointer with length 0 is accepted and gives an empty string; only null with a nonzero
    // length is refused (see the refusals test).
    NstrPtr empty{n_hex_encode(nullptr, 0)};
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->written, 0u);
}

TEST(NHex, EncodeRefusals) {
    LogCapture log;
    // Nine bytes: eight hex digits for four input bytes, plus the terminator.
    char buf[9];
    memset(buf, 'x', sizeof buf);
    const unsigned char four[4] = {0xde, 0xad, 0xbe, 0xef};
    // A size of 8 is one short of 2 * 4 + 1. The refusal returns 0, logs both sizes and writes
    // nothing, not even a terminator.
    EXPECT_EQ(n_hex_encode_to(buf, 8, four, 4), 0u);
    EXPECT_TRUE(log.contains("n_hex_encode_to: buffer 8 too small for 4 bytes"));
    EXPECT_EQ(buf[0], 'x') << "nothing written";
    EXPECT_EQ(n_hex_encode_to(buf, 9, four, 4), 8u);
    EXPECT_STREQ(buf, "deadbeef");

    struct Case {
        const char *name;
        std::function<bool()> refused;
        const char *message;
    };
    // With a 64-bit size_t this is 2^63, the expected messages spell it out. It is the smallest
    // length whose doubled size wraps to 0; one byte less, doubled plus the terminator, is exactly
    // SIZE_MAX.
    const size_t too_large = (SIZE_MAX - 1) / 2 + 1;
    // Each lambda reports whether its call was refused, and message is the log line that refusal
    // must leave. A null output buffer is caught by a pointer check, whose line quotes the failed
    // test.
    const Case cases[] = {
        {"encode null data", [] { return n_hex_encode(nullptr, 3) == nullptr; }, "n_hex_encode: NULL data with len 3"},
        {"encode too large", [&] { return n_hex_encode(four, too_large) == nullptr; },
         "n_hex_encode: input length 9223372036854775808 too large"},
        {"encode_to null buffer", [&] { return n_hex_encode_to(nullptr, 9, four, 4) == 0; }, "if( !(out) ) assert"},
        {"encode_to null data", [&] { return n_hex_encode_to(buf, 9, nullptr, 4) == 0; },
         "n_hex_encode_to: NULL data with len 4"},
        {"encode_to too large", [&] { return n_hex_encode_to(buf, SIZE_MAX, four, too_large) == 0; },
         "n_hex_encode_to: input length 9223372036854775808 too large"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing before each case makes contains() match only this case's line, not one left
        // from an earlier case.
        log.clear();
        EXPECT_TRUE(c.refused());
        EXPECT_TRUE(log.contains(c.message)) << log.text();
    }
    // Zero bytes encode to nothing: the count is 0, as for a failure, but the
    // terminator is written.
    buf[0] = 'x';
    // A one-byte buffer is enough for no input: 2 * 0 characters plus the terminator.
    EXPECT_EQ(n_hex_encode_to(buf, 1, four, 0), 0u);
    EXPECT_EQ(buf[0], '\0');
}

// Whitespace is skipped anywhere, digits may be in either case, and the digit count must be even.
// A bad character is reported with its value and its offset in the input.
TEST(NHex, Decode) {
    struct Case {
        const char *name;
        const char *in;
        bool ok;
        std::string out;
        const char *message;  // logged on failure
    };
    // Whitespace does not count toward the parity: "0 a" has two digits and decodes to one byte,
    // while "abc" has three and is refused. Offsets count whitespace too. A byte above 0x7f is
    // refused and printed as an unsigned value.
    const Case cases[] = {
        {"whitespace between bytes", "DE ad\nBE ef", true, "\xDE\xAD\xBE\xEF", nullptr},
        {"whitespace inside a byte", "0 a", true, "\x0a", nullptr},
        {"every space character", " \t\n\v\f\r0\t1 \r", true, "\x01", nullptr},
        {"empty", "", true, "", nullptr},
        {"only whitespace", " \n ", true, "", nullptr},
        {"odd count", "abc", false, "", "n_hex_decode: odd hex digit count 3"},
        {"bad character", "0g", false, "", "n_hex_decode: invalid hex character 0x67 at offset 1"},
        {"high byte", "00\xe9", false, "", "n_hex_decode: invalid hex character 0xe9 at offset 2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per case, so a message can only come from this case.
        LogCapture log;
        bool ok = false;
        std::string got = decoded(c.in, &ok);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(got, c.out);
        if (c.message) {
            EXPECT_TRUE(log.contains(c.message)) << log.text();
        }
    }
    LogCapture log;
    // 5 is a marker that the refused call must reset to 0.
    size_t n = 5;
    EXPECT_EQ(n_hex_decode(nullptr, &n), nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(log.contains("if( !(hex) ) assert"));
    // A null length pointer is allowed; the bytes are still returned and only their count is not
    // reported.
    BufPtr no_len{n_hex_decode("ff", nullptr), free};
    ASSERT_TRUE(no_len);
    EXPECT_EQ(no_len.get()[0], 0xff);
}

// The caller-buffer decoder returns 1 or 0. It reads exactly 2 * nbytes characters, writes each
// byte as soon as it is decoded, and does not log a bad character.
TEST(NHex, DecodeTo) {
    LogCapture log;
    unsigned char out[4] = {1, 2, 3, 4};
    // The 'z' comes first, so no byte is decoded and out keeps 1, 2.
    EXPECT_EQ(n_hex_decode_to(out, sizeof out, "zz00", 2), 0);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 2);
    EXPECT_EQ(log.text(), "") << "a bad character is not logged";

    // Bytes before the bad character are already written.
    EXPECT_EQ(n_hex_decode_to(out, sizeof out, "A0fz", 2), 0);
    // "A0" decodes to 0xa0 before the 'z' in the second pair fails, so out[0] is changed while
    // out[1] keeps its 2.
    EXPECT_EQ(out[0], 0xa0);
    EXPECT_EQ(out[1], 2);
    // A text shorter than promised stops at its terminator.
    EXPECT_EQ(n_hex_decode_to(out, sizeof out, "ab", 4), 0);

    // Digits in either case decode the same: "DEAD" and "beef" are mixed here.
    EXPECT_EQ(n_hex_decode_to(out, sizeof out, "DEADbeef", 4), 1);
    EXPECT_EQ(memcmp(out, "\xde\xad\xbe\xef", 4), 0);
    // 0x55 marks the third byte, so the next line shows that decoding two bytes leaves it alone.
    out[2] = 0x55;
    EXPECT_EQ(n_hex_decode_to(out, sizeof out, "0102 ignored", 2), 1) << "only 2 * nbytes characters are read";
    EXPECT_EQ(out[2], 0x55);
    // Zero bytes from an empty text succeed.
    EXPECT_EQ(n_hex_decode_to(out, sizeof out, "", 0), 1);

    // A buffer of 3 for 4 bytes is refused before any character is read, and unlike a bad
    // character this refusal is logged.
    EXPECT_EQ(n_hex_decode_to(out, 3, "0011223344", 4), 0);
    EXPECT_TRUE(log.contains("n_hex_decode_to: buffer 3 too small for 4 bytes"));
    // Null output or input pointers are caught by pointer checks, whose lines quote the failed
    // test.
    EXPECT_EQ(n_hex_decode_to(nullptr, 4, "00", 1), 0);
    EXPECT_TRUE(log.contains("if( !(out) ) assert"));
    EXPECT_EQ(n_hex_decode_to(out, 4, nullptr, 1), 0);
    EXPECT_TRUE(log.contains("if( !(hex) ) assert"));
}

// Our encoder against bytes.hex() on random data.
TEST(NHex, EncodeAgreesWithPython) {
    TempDir dir;
    // A fixed seed makes every run encode the same 300 records.
    std::mt19937 rng(99);
    std::string file, expected;
    // Each record is a 4-byte little-endian length followed by 0 to 79 random bytes, the same
    // layout get_u32 reads. expected gets one hex line per record, in order.
    for (int i = 0; i < 300; i++) {
        std::string data(rng() % 80, '\0');
        for (char &c : data) c = (char)(rng() & 0xff);
        uint32_t n = (uint32_t)data.size();
        // The length goes out least significant byte first: 5 becomes 05 00 00 00.
        for (int k = 0; k < 4; k++) file += (char)((n >> (8 * k)) & 0xff);
        file += data;
        NstrPtr s{n_hex_encode(data.data(), data.size())};
        ASSERT_TRUE(s);
        expected += std::string(s->data, s->written) + "\n";
    }
    qvtest::write_file(dir.file("in"), file);
    std::string out;
    // The script must exit 0, and its whole output must equal expected, so every line must match
    // in order and in case.
    ASSERT_EQ(qvtest::run_python("hex_cross_check.py", {"encode", dir.file("in")}, "", &out), 0);
    EXPECT_EQ(out, expected);
}

// Python makes hex texts (mixed case, whitespace between bytes, some broken):
// we must accept exactly what bytes.fromhex accepts and decode to its bytes.
TEST(NHex, DecodeAgreesWithPython) {
    TempDir dir;
    std::string out;
    // Writes the case file; 500 is the record count checked at the end.
    ASSERT_EQ(qvtest::run_python("hex_cross_check.py", {"gen", "4242", "500", dir.file("cases")}, "", &out), 0);
    std::string cases = qvtest::read_file(dir.file("cases"));
    LogCapture log;  // the broken texts log their refusal
    size_t pos = 0;
    int count = 0, accepted = 0;
    // A record is a 4-byte text length, the text, one flag byte that is nonzero when Python
    // accepted the text, a 4-byte byte count, and the bytes Python decoded.
    while (pos < cases.size()) {
        uint32_t tn = get_u32(cases, pos);
        std::string text = cases.substr(pos, tn);
        pos += tn;
        bool py_ok = cases[pos++] != 0;
        uint32_t bn = get_u32(cases, pos);
        std::string bytes = cases.substr(pos, bn);
        pos += bn;
        SCOPED_TRACE(text);
        bool ok = false;
        std::string got = decoded(text.c_str(), &ok);
        EXPECT_EQ(ok, py_ok);
        // The bytes are compared only for accepted texts; refused ones return an empty string from
        // decoded().
        if (py_ok) {
            EXPECT_EQ(got, bytes);
        }
        count++;
        accepted += py_ok;
    }
    // Every record was read, and the accepted count lies strictly between 250 and 500, so the file
    // held both accepted and refused texts.
    EXPECT_EQ(count, 500);
    EXPECT_GT(accepted, 250);
    EXPECT_LT(accepted, 500) << "some texts must be broken";
}

TEST(NHex, AllocationFailures) {
    LogCapture log;
    // With allocation failing, the encoder returns null and logs the failed pointer check on its
    // output.
    qvtest::with_alloc_failure(0, [&] { EXPECT_EQ(n_hex_encode("ab", 2), nullptr); });
    EXPECT_TRUE(log.contains("if( !(out) ) assert"));

    log.clear();
    size_t n = 7;
    // 7 is a marker that the failed decode must reset to 0.
    qvtest::with_alloc_failure(0, [&] { EXPECT_EQ(n_hex_decode("abcd", &n), nullptr); });
    EXPECT_EQ(n, 0u);
    // 3 is the decode buffer for "abcd": two decoded bytes plus the terminator.
    EXPECT_TRUE(log.contains("( buf *)calloc( 3 , sizeof( unsigned char ) ) Cannot allocate memory at line "))
        << log.text();
    EXPECT_TRUE(log.contains("if( !(buf) ) assert"));

    // The string's second allocation (its buffer) fails too, without a leak.
    log.clear();
    qvtest::with_alloc_failure(1, [&] { EXPECT_EQ(n_hex_encode("ab", 2), nullptr); });
    EXPECT_TRUE(log.contains("( str->data *)calloc( 6 , sizeof( char ) )"));
}
