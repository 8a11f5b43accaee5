// Network message records: FIFO lists and ownership, the wire form against
// Python's struct module in both directions (tests/scripts/netmsg_xcheck.py),
// refusals of malformed wire forms, the makers and readers of the message
// kinds, and allocation failures one by one.
#include "n_network_msg.h"

#include "n_log.h"
#include "qv_test_support.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using qvtest::LogCapture;

namespace {

// Gives the written bytes only, not the allocated length, so embedded NULs count. A null N_STR
// becomes the marker "<null>" so that EXPECT_EQ prints a readable mismatch instead of
// dereferencing null.
std::string bytes_of(const N_STR *s) { return s ? std::string(s->data, s->written) : std::string("<null>"); }

// Copies raw bytes, including NULs, into a new N_STR. It returns nullptr when char_to_nstr_ex
// fails, and make_msg_from_str then receives null.
N_STR *wire(const std::string &bytes) {
    N_STR *s = nullptr;
    if (!char_to_nstr_ex(bytes.data(), bytes.size(), &s)) return nullptr;
    return s;
}

// Frees its N_STR when the scope ends, so a failing ASSERT leaves no leak. Code that hands `s` to
// another owner must not also leave it here.
struct NstrHolder {
    N_STR *s;
    explicit NstrHolder(N_STR *p) : s(p) {}
    ~NstrHolder() { free_nstr_nolog(&s); }
};

// Deletes the record only when one is set: delete_msg on a null handle returns 0 and logs "already
// NULL", and the guard keeps that line out of captured logs.
struct MsgHolder {
    NETW_MSG *m = nullptr;
    ~MsgHolder() {
        if (m) delete_msg(&m);
    }
};

// A record's values, as the cross-check script writes them.
struct Fields {
    // Each vector keeps the order in which its values are added and read back.
    std::vector<int> ints;
    std::vector<double> dbls;
    std::vector<std::pair<size_t, std::string>> strs;  // allocated length, content
};

// Joins with commas, e.g. {"1","2"} gives "1,2". An empty list becomes "-" so each of the three
// lists stays one space-free word in a script request.
std::string join_words(const std::vector<std::string> &w) {
    if (w.empty()) return "-";
    std::string out;
    for (const auto &x : w) out += (out.empty() ? "" : ",") + x;
    return out;
}

// %a prints the exact bits, so comparing these strings tells 0.0 from -0.0, which == treats as
// equal.
std::string hexfloat(double d) {
    char buf[64];
    snprintf(buf, sizeof buf, "%a", d);
    return buf;
}

// A list of hexadecimal floats as this side prints them: Python's float.hex
// pads the fraction where C's %a does not.
std::string canonical_doubles(const std::string &word) {
    // "-" is the empty list and passes through unchanged.
    if (word == "-") return word;
    std::vector<std::string> out;
    size_t at = 0;
    // `<=` lets the text after the last comma be parsed. For "a,b" the first pass ends at 1 and
    // sets at=2; the second finds no comma, ends at 3, sets at=4, and the loop stops.
    while (at <= word.size()) {
        size_t end = word.find(',', at);
        if (end == std::string::npos) end = word.size();
        // strtod reads hex floats, so reprinting through %a turns Python's padded form into this
        // side's form.
        out.push_back(hexfloat(strtod(word.substr(at, end - at).c_str(), nullptr)));
        at = end + 1;
    }
    return join_words(out);
}

// An unpack answer has three words: ints, doubles, strings. Only the doubles need reprinting, and
// an answer of any other size is left as it is, so the EXPECT that follows shows the mismatch.
std::vector<std::string> canonical(std::vector<std::string> words) {
    if (words.size() == 3) words[1] = canonical_doubles(words[1]);
    return words;
}

// Strings become "alloc:hex", so the allocated length is compared as well as the content; {4,
// "abc"} gives "4:" followed by the hex of "abc".
std::vector<std::string> words_of(const Fields &f) {
    std::vector<std::string> i, d, s;
    for (int v : f.ints) i.push_back(std::to_string(v));
    for (double v : f.dbls) d.push_back(hexfloat(v));
    for (const auto &[alloc, content] : f.strs) s.push_back(std::to_string(alloc) + ":" + qvtest::hex_word(content));
    return {join_words(i), join_words(d), join_words(s)};
}

// Everything a rebuilt record holds, taken out of it.
Fields drain(NETW_MSG *m) {
    Fields f;
    int i;
    double d;
    N_STR *s = nullptr;
    while (get_int_from_msg(m, &i)) f.ints.push_back(i);
    while (get_nb_from_msg(m, &d)) f.dbls.push_back(d);
    while (get_nstr_from_msg(m, &s)) {
        // Records the rebuilt string's allocated length beside its content. The string now belongs
        // to this function, so it is freed at once.
        f.strs.emplace_back(s->length, bytes_of(s));
        free_nstr_nolog(&s);
    }
    return f;
}

// A record filled with `f`; each string has exactly its allocated length.
NETW_MSG *record_of(const Fields &f) {
    NETW_MSG *m = nullptr;
    // If creation fails the caller gets nullptr, and the tests ASSERT on that.
    if (!create_msg(&m)) return nullptr;
    // An add failure is recorded as a test failure, but the partly filled record is still
    // returned.
    for (int v : f.ints) EXPECT_EQ(add_int_to_msg(m, v), 1);
    for (double v : f.dbls) EXPECT_EQ(add_nb_to_msg(m, v), 1);
    for (const auto &[alloc, content] : f.strs) {
        // Each case keeps content shorter than `alloc` (e.g. 256 bytes in 257), so written stays
        // below length; the wire reader refuses written >= length.
        N_STR *s = new_nstr(alloc);
        memcpy(s->data, content.data(), content.size());
        s->written = content.size();
        // The record adopts `s`, so it is not freed here.
        EXPECT_EQ(add_nstrptr_to_msg(m, s), 1);
    }
    return m;
}

const double kNan = std::numeric_limits<double>::quiet_NaN();

// The cases cover INT_MIN and INT_MAX, signed zero, the smallest subnormal, both infinities, an
// empty string in a one-byte buffer, every byte value, and a lone NUL byte.
std::vector<Fields> cross_cases() {
    std::string all_bytes;
    for (int c = 0; c < 256; c++) all_bytes += (char)c;
    return {
        {},
        {{-1}, {1.0}, {}},
        {{0, 1, -1, 2147483647, -2147483647 - 1, 4, 0x01020304}, {}, {}},
        {{}, {0.0, -0.0, 1.5, -2.25e300, 5e-324, INFINITY, -INFINITY, 3.141592653589793}, {}},
        {{}, {}, {{1, ""}, {4, "abc"}, {100, "short in a big buffer"}}},
        {{3, 7, -1, 0xff}, {}, {{6, "alice"}, {6, "#main"}, {257, all_bytes}}},
        {{4, 9, 12345}, {1, 2, 3, 4, 5, 6}, {{2, std::string(1, '\0')}}},
    };
}

}  // namespace

// ---------------------------------------------------------------- records

TEST(NetwMsgRecord, ListsAreFifoPerKindAndOwnershipIsAsDocumented) {
    LogCapture log;
    uint64_t made0, gone0;
    // Only the differences from these counters are checked later, so records made by other tests
    // do not matter.
    netw_msg_stats_get(&made0, &gone0);
    MsgHolder h;
    ASSERT_EQ(create_msg(&h.m), 1);
    NETW_MSG *again = h.m;
    // Creating into a non-null handle is refused, and the handle is left pointing at the first
    // record.
    EXPECT_EQ(create_msg(&again), 0);  // a filled destination
    EXPECT_TRUE(log.contains("create_msg destination is valid and should be NULL !"));
    EXPECT_EQ(again, h.m);

    for (int v : {5, -7, 9}) ASSERT_EQ(add_int_to_msg(h.m, v), 1);
    for (double v : {2.5, -1.0}) ASSERT_EQ(add_nb_to_msg(h.m, v), 1);
    ASSERT_EQ(add_strdup_to_msg(h.m, "first"), 1);
    N_STR *adopted = char_to_nstr("second");
    ASSERT_EQ(add_nstrptr_to_msg(h.m, adopted), 1);  // the record owns it now
    N_STR *kept = char_to_nstr("third");
    ASSERT_EQ(add_nstrdup_to_msg(h.m, kept), 1);
    free_nstr_nolog(&kept);  // the record holds its own copy
    // Byte blocks, including one with a NUL and one of zero length, go into the same string list
    // as the strings.
    ASSERT_EQ(add_bytes_to_msg(h.m, "a\0b", 3), 1);
    ASSERT_EQ(add_bytes_to_msg(h.m, "", 0), 1);

    // Refusals change nothing.
    N_STR no_data{nullptr, 0, 0};
    EXPECT_EQ(add_nstrptr_to_msg(h.m, &no_data), 0);
    EXPECT_EQ(add_nstrdup_to_msg(h.m, &no_data), 0);
    EXPECT_EQ(add_nstrptr_to_msg(h.m, nullptr), 0);
    EXPECT_EQ(add_strdup_to_msg(h.m, nullptr), 0);
    EXPECT_EQ(add_int_to_msg(nullptr, 1), 0);
    // Five strings were taken (strdup, adopted, copied, and two byte blocks); none of the refusals
    // added one.
    EXPECT_EQ(h.m->tabstr->item_count, 5u);

    int i = 0;
    double d = 0;
    // Each kind comes back in the order it was added; a drained list returns 0.
    for (int want : {5, -7, 9}) {
        ASSERT_EQ(get_int_from_msg(h.m, &i), 1);
        EXPECT_EQ(i, want);
    }
    EXPECT_EQ(get_int_from_msg(h.m, &i), 0);
    for (double want : {2.5, -1.0}) {
        ASSERT_EQ(get_nb_from_msg(h.m, &d), 1);
        EXPECT_EQ(d, want);
    }
    EXPECT_EQ(get_nb_from_msg(h.m, &d), 0);

    char *text = nullptr;
    ASSERT_EQ(get_str_from_msg(h.m, &text), 1);
    EXPECT_STREQ(text, "first");
    free(text);
    N_STR *s = nullptr;
    ASSERT_EQ(get_nstr_from_msg(h.m, &s), 1);
    // The adopted N_STR comes back as the same object.
    EXPECT_EQ(s, adopted);
    // A filled output is overwritten and logged, not freed: it is the caller's.
    N_STR *previous = s;
    log.clear();
    ASSERT_EQ(get_nstr_from_msg(h.m, &s), 1);
    EXPECT_TRUE(log.contains("Previous pointer value"));
    EXPECT_TRUE(log.contains("overriden by pointer"));
    EXPECT_EQ(bytes_of(s), "third");
    free_nstr_nolog(&previous);
    free_nstr_nolog(&s);
    char *bytes = nullptr;
    size_t len = 0;
    ASSERT_EQ(get_bytes_from_msg(h.m, &bytes, &len), 1);
    EXPECT_EQ(std::string(bytes, len), std::string("a\0b", 3));
    free(bytes);
    // An empty string is taken and freed; the outputs say nothing came.
    char stale = 0;
    bytes = &stale;
    len = 99;
    EXPECT_EQ(get_bytes_from_msg(h.m, &bytes, &len), 0);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(h.m->tabstr->item_count, 0u);
    // A null output pointer is refused.
    EXPECT_EQ(get_bytes_from_msg(h.m, nullptr, &len), 0);

    // Emptying keeps the record; deleting nulls the handle and counts.
    ASSERT_EQ(add_int_to_msg(h.m, 1), 1);
    ASSERT_EQ(add_strdup_to_msg(h.m, "x"), 1);
    // Emptying clears all three lists but keeps the record allocated, unlike delete_msg.
    ASSERT_EQ(empty_msg(&h.m), 1);
    EXPECT_EQ(h.m->tabint->item_count + h.m->tabstr->item_count + h.m->tabflt->item_count, 0u);
    ASSERT_EQ(delete_msg(&h.m), 1);
    EXPECT_EQ(h.m, nullptr);
    EXPECT_EQ(delete_msg(&h.m), 0);
    EXPECT_TRUE(log.contains("(*msg) already NULL"));
    uint64_t made1, gone1;
    netw_msg_stats_get(&made1, &gone1);
    // Exactly one record was made in this test, since the second create was refused, and one was
    // deleted.
    EXPECT_EQ(made1 - made0, 1u);
    EXPECT_EQ(gone1 - gone0, 1u);
}

TEST(NetwMsgRecord, DoubleByteOrder) {
    for (double v : {1.0, -2.5e-300, 123456.789}) {
        uint8_t in[8], swapped[8], net[8];
        memcpy(in, &v, 8);
        // double_swap reverses the eight bytes; htond gives big-endian order on any host, and
        // ntohd undoes it.
        const double s = double_swap(v), n = htond(v);
        memcpy(swapped, &s, 8);
        memcpy(net, &n, 8);
        for (int i = 0; i < 8; i++) EXPECT_EQ(swapped[i], in[7 - i]);
        EXPECT_EQ(double_swap(s), v);
        EXPECT_EQ(ntohd(n), v);
        // Network order whatever the host: the sign and exponent byte first.
        const uint64_t bits = std::bit_cast<uint64_t>(v);
        // bit_cast yields the value's bits, so byte i of the network form must be bits 63-8i down
        // to 56-8i.
        for (int i = 0; i < 8; i++) EXPECT_EQ(net[i], (uint8_t)(bits >> (56 - 8 * i)));
    }
}

// ---------------------------------------------------------------- wire form

TEST(NetwMsgWire, KnownBytes) {
    struct Case {
        const char *name;
        Fields f;
        const char *hex;
    } cases[] = {
        {"empty record: twelve zero bytes", {}, "000000000000000000000000"},
        {"-1 and 1.0", {{-1}, {1.0}, {}}, "000000010000000100000000ffffffff3ff0000000000000"},
        {"empty string keeps its allocated length", {{}, {}, {{1, ""}}}, "0000000000000000000000010000000100000000"},
        {"string content follows its two lengths", {{}, {}, {{6, "abc"}}}, "000000000000000000000001000000060000000361" "6263"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MsgHolder h;
        h.m = record_of(c.f);
        ASSERT_NE(h.m, nullptr);
        // Serialising returns a new N_STR owned by the holder.
        NstrHolder out(make_str_from_msg(h.m));
        ASSERT_NE(out.s, nullptr);
        EXPECT_EQ(qvtest::hex(bytes_of(out.s)), c.hex);
        // The wire form is NUL-terminated past its written bytes and has spare room, which keeps
        // written < length.
        EXPECT_EQ(out.s->data[out.s->written], '\0');
        EXPECT_GT(out.s->length, out.s->written);
        // The record is left as it was: a second form is the same.
        NstrHolder again(make_str_from_msg(h.m));
        EXPECT_EQ(bytes_of(again.s), bytes_of(out.s));
        MsgHolder back;
        back.m = make_msg_from_str(out.s);
        ASSERT_NE(back.m, nullptr);
        Fields got = drain(back.m);
        EXPECT_EQ(got.ints, c.f.ints);
        EXPECT_EQ(got.dbls, c.f.dbls);
        ASSERT_EQ(got.strs.size(), c.f.strs.size());
        for (size_t k = 0; k < got.strs.size(); k++) {
            EXPECT_EQ(got.strs[k].second, c.f.strs[k].second);
            // A rebuilt string is sized to its content plus one, not to the sent allocated length:
            // {6, "abc"} comes back with length 4.
            EXPECT_EQ(got.strs[k].first, c.f.strs[k].second.size() + 1);  // sized by what came
        }
    }
}

// Ours packed, Python's struct reads it; Python's struct packs, ours reads it
// and packs the same bytes again.
TEST(NetwMsgWire, RoundTripsThroughPythonStructBothWays) {
    const std::vector<Fields> cases = cross_cases();
    std::vector<std::string> reqs;
    std::vector<std::string> ours;
    // Two requests are queued per case, an unpack of our bytes and a pack of the case's words, so
    // answer 2k belongs to the unpack of case k and answer 2k+1 to its pack.
    for (const auto &f : cases) {
        MsgHolder h;
        h.m = record_of(f);
        ASSERT_NE(h.m, nullptr);
        NstrHolder out(make_str_from_msg(h.m));
        ASSERT_NE(out.s, nullptr);
        ours.push_back(bytes_of(out.s));
        reqs.push_back("unpack " + qvtest::hex_word(ours.back()));
        const auto w = words_of(f);
        reqs.push_back("pack " + w[0] + " " + w[1] + " " + w[2]);
    }
    const auto answers = qvtest::xcheck_ok("netmsg_xcheck.py", reqs);
    ASSERT_EQ(answers.size(), reqs.size());
    for (size_t k = 0; k < cases.size(); k++) {
        SCOPED_TRACE("case " + std::to_string(k));
        // Python read the same ints, doubles, and allocated lengths with content that this side
        // put in.
        EXPECT_EQ(canonical(answers[2 * k]), words_of(cases[k]));
        ASSERT_EQ(answers[2 * k + 1].size(), 1u);
        // Python's pack must equal our bytes exactly, and this side must then read those bytes
        // back into the same values.
        const std::string theirs = qvtest::unhex_string(answers[2 * k + 1][0]);
        EXPECT_EQ(qvtest::hex(theirs), qvtest::hex(ours[k]));
        NstrHolder in(wire(theirs));
        MsgHolder back;
        back.m = make_msg_from_str(in.s);
        ASSERT_NE(back.m, nullptr);
        Fields got = drain(back.m);
        EXPECT_EQ(got.ints, cases[k].ints);
        ASSERT_EQ(got.dbls.size(), cases[k].dbls.size());
        // Compared through hexfloat so that -0.0 and 0.0 stay distinct.
        for (size_t j = 0; j < got.dbls.size(); j++) EXPECT_EQ(hexfloat(got.dbls[j]), hexfloat(cases[k].dbls[j]));
        ASSERT_EQ(got.strs.size(), cases[k].strs.size());
        // Only content is compared, since allocated lengths change on rebuild.
        for (size_t j = 0; j < got.strs.size(); j++) EXPECT_EQ(got.strs[j].second, cases[k].strs[j].second);
    }
    // A NaN keeps its bits through Python too.
    const auto nan = qvtest::xcheck_ok("netmsg_xcheck.py", {"pack - " + hexfloat(kNan) + " -"});
    ASSERT_EQ(nan.size(), 1u);
    ASSERT_EQ(nan[0].size(), 1u);
    NstrHolder in(wire(qvtest::unhex_string(nan[0][0])));
    MsgHolder back;
    back.m = make_msg_from_str(in.s);
    ASSERT_NE(back.m, nullptr);
    double d = 0;
    ASSERT_EQ(get_nb_from_msg(back.m, &d), 1);
    EXPECT_TRUE(std::isnan(d));
}

// Writes v as four big-endian bytes.
std::string be32(uint32_t v) {
    std::string s(4, '\0');
    qvtest::put_be32(reinterpret_cast<uint8_t *>(s.data()), v);
    return s;
}
// Builds the 12-byte header: counts of ints, doubles and strings, in the order the refusal
// messages name them.
std::string head(uint32_t ni, uint32_t nf, uint32_t ns) { return be32(ni) + be32(nf) + be32(ns); }

TEST(NetwMsgWire, MalformedFormsAreRefusedWithTheirReason) {
    // Worked sizes: two string headers need 16 bytes but only 9 follow; a first string of 8 header
    // bytes plus "abc" leaves 5, too few for the next header. 1073741824 is accepted, so the limit
    // is inclusive, and trailing bytes after the last field are accepted.
    struct Case {
        const char *name;
        std::string bytes;
        const char *log;  // null: accepted
    } cases[] = {
        {"11 bytes", std::string(11, '\0'), "message too short: 11 bytes, need at least 12"},
        {"more ints than bytes", head(2, 0, 0) + be32(1), "message claims 2 ints but only 4 bytes remain"},
        {"ints claim everything", head(0xFFFFFFFFu, 0, 0), "message claims 4294967295 ints but only 0 bytes remain"},
        {"more doubles than bytes", head(1, 1, 0) + be32(1) + std::string(7, '\0'), "message claims 1 floats but only 7 bytes remain"},
        {"more string heads than bytes", head(0, 0, 2) + be32(4) + be32(1) + "a",
         "message claims 2 strings but only 9 bytes remain (need at least 16 for headers)"},
        {"written equals allocated", head(0, 0, 1) + be32(3) + be32(3) + "abc",
         "string 0/1: written (3) >= length (3), violates N_STR invariant"},
        {"allocated length 0", head(0, 0, 1) + be32(0) + be32(0), "string 0/1: written (0) >= length (0), violates N_STR invariant"},
        {"content cut short", head(0, 0, 1) + be32(9) + be32(5) + "abc", "string 0/1: written size 5 exceeds remaining 3 bytes"},
        {"allocated 1073741825", head(0, 0, 1) + be32(0x40000001u) + be32(1) + "x",
         "string 0/1: length 1073741825 exceeds NETW_MSG_MAX_STRING_LENGTH (1073741824)"},
        {"second string header missing", head(0, 0, 2) + be32(4) + be32(3) + "abc" + std::string(5, '\0'),
         "string 1/2: not enough data for string headers (5 remaining)"},
        {"allocated 1073741824 with its bytes", head(0, 0, 1) + be32(0x40000000u) + be32(3) + "abc", nullptr},
        {"extra bytes after the numbers", head(1, 1, 0) + be32(7) + std::string(8, '\0') + "trailing", nullptr},
        {"extra bytes after the last string", head(0, 0, 1) + be32(2) + be32(1) + "z" + "trailing", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        NstrHolder in(wire(c.bytes));
        MsgHolder h;
        h.m = make_msg_from_str(in.s);
        // A refusal returns null and logs its reason; an accepted form must yield a record.
        if (c.log) {
            EXPECT_EQ(h.m, nullptr);
            EXPECT_TRUE(log.contains(c.log)) << log.text();
        } else {
            EXPECT_NE(h.m, nullptr) << log.text();
        }
    }
}

TEST(NetwMsgWire, StringTooLongForTheFormIsRefused) {
    LogCapture log;
    MsgHolder h;
    ASSERT_EQ(create_msg(&h.m), 1);
    N_STR *s = char_to_nstr("abc");
    const size_t real = s->length;
    // Only this length is made too large for the 32-bit field.
    s->length = UINT32_MAX;  // only the length field is read for this
    ASSERT_EQ(add_nstrptr_to_msg(h.m, s), 1);
    // One oversized string fails the whole serialisation, and it returns null.
    EXPECT_EQ(make_str_from_msg(h.m), nullptr);
    EXPECT_TRUE(log.contains("string too long (>=UINT32_MAX) in string list of message"));
    // Restored before the record that owns `s` is deleted at the end of the scope.
    s->length = real;
}

// ---------------------------------------------------------------- kinds

TEST(NetwMsgKinds, MakersAndReadersAgree) {
    LogCapture log;
    NstrHolder name(char_to_nstr("alice")), chan(char_to_nstr("#general")), txt(nullptr);
    // Eleven bytes with an embedded NUL, to check that string messages carry binary text.
    ASSERT_EQ(char_to_nstr_ex("hello\0there", 11, &txt.s), 1);
    NstrHolder pass(char_to_nstr("s3cret"));

    // The ping reader accepts both types 5 and 6, and a ping is never read as a quit.
    for (int type : {5, 6}) {
        NstrHolder m(netmsg_make_ping(type, 11, -12, 13));
        ASSERT_NE(m.s, nullptr);
        EXPECT_EQ(netw_msg_get_type(m.s), type);
        int t = 0, f = 0, to = 0, tm = 0;
        ASSERT_EQ(netw_get_ping(m.s, &t, &f, &to, &tm), 1);
        EXPECT_EQ(std::vector<int>({t, f, to, tm}), std::vector<int>({type, 11, -12, 13}));
        EXPECT_EQ(netw_get_quit(m.s), 0);
    }
    // Identification round-trips for types 0, 1 and 2; the reader hands out new strings that are
    // freed here.
    for (int type : {0, 1, 2}) {
        NstrHolder m(netmsg_make_ident(type, 77, name.s, pass.s));
        ASSERT_NE(m.s, nullptr);
        int t = -1, id = 0;
        N_STR *n = nullptr, *p = nullptr;
        ASSERT_EQ(netw_get_ident(m.s, &t, &id, &n, &p), 1);
        EXPECT_EQ(t, type);
        EXPECT_EQ(id, 77);
        EXPECT_EQ(bytes_of(n), "alice");
        EXPECT_EQ(bytes_of(p), "s3cret");
        free_nstr_nolog(&n);
        free_nstr_nolog(&p);
    }
    {
        NstrHolder m(netmsg_make_position_msg(42, 1.5, -2.5, 1e10, 0.0, -0.0, 6.25, 99));
        ASSERT_NE(m.s, nullptr);
        EXPECT_EQ(netw_msg_get_type(m.s), 4);
        // Its form: integers 4, id, time stamp; then the six numbers in argument order.
        const auto words = qvtest::xcheck_ok("netmsg_xcheck.py", {"unpack " + qvtest::hex_word(bytes_of(m.s))});
        ASSERT_EQ(words.size(), 1u);
        EXPECT_EQ(canonical(words[0]), (std::vector<std::string>{"4,42,99",
                                                      join_words({hexfloat(1.5), hexfloat(-2.5), hexfloat(1e10), hexfloat(0.0),
                                                                  hexfloat(-0.0), hexfloat(6.25)}),
                                                      "-"}));
        int id = 0, ts = 0;
        double a[6] = {};
        ASSERT_EQ(netw_get_position(m.s, &id, &a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &ts), 1);
        EXPECT_EQ(id, 42);
        EXPECT_EQ(ts, 99);
        EXPECT_EQ(std::vector<double>(a, a + 6), std::vector<double>({1.5, -2.5, 1e10, 0.0, -0.0, 6.25}));
    }
    {
        NstrHolder m(netmsg_make_string_msg(3, 8, name.s, chan.s, txt.s, 0xabcdef));
        ASSERT_NE(m.s, nullptr);
        MsgHolder raw;
        raw.m = make_msg_from_str(m.s);
        ASSERT_NE(raw.m, nullptr);
        // The first int is the message kind 3, followed by the two integer arguments and the
        // colour.
        EXPECT_EQ(drain(raw.m).ints, std::vector<int>({3, 3, 8, 0xabcdef}));
        int from = 0, colour = 0;
        N_STR *n = nullptr, *c = nullptr, *t = nullptr;
        ASSERT_EQ(netw_get_string(m.s, &from, &n, &c, &t, &colour), 1);
        EXPECT_EQ(from, 3);
        EXPECT_EQ(colour, 0xabcdef);
        EXPECT_EQ(bytes_of(n), "alice");
        EXPECT_EQ(bytes_of(c), "#general");
        EXPECT_EQ(bytes_of(t), std::string("hello\0there", 11));
        free_nstr_nolog(&n);
        free_nstr_nolog(&c);
        free_nstr_nolog(&t);
    }
    {
        NstrHolder m(netmsg_make_quit_msg());
        ASSERT_NE(m.s, nullptr);
        EXPECT_EQ(qvtest::hex(bytes_of(m.s)), "00000001000000000000000000000009");
        EXPECT_EQ(netw_get_quit(m.s), 1);
    }
    // A missing string fails the maker.
    EXPECT_EQ(netmsg_make_ident(0, 1, name.s, nullptr), nullptr);
    EXPECT_EQ(netmsg_make_string_msg(1, 2, name.s, nullptr, txt.s, 0), nullptr);
}

TEST(NetwMsgKinds, ReadersRefuseOtherKindsAndBrokenMessages) {
    NstrHolder ping7(netmsg_make_ping(7, 1, 2, 3));
    NstrHolder ping5(netmsg_make_ping(5, 1, 2, 3));
    // Type 3 with no strings, which the string reader must refuse.
    NstrHolder ident3(netmsg_make_ping(3, 1, 2, 3));  // type 3 with no strings: a string message cut short
    NstrHolder no_ints(wire(head(0, 0, 0) + std::string(4, '\0')));
    NstrHolder short15(wire(std::string(15, '\0')));
    NstrHolder short11(wire(std::string(11, '\0')));
    // The header claims five doubles, but a position needs six.
    NstrHolder pos_short(wire(head(3, 5, 0) + be32(4) + be32(1) + be32(2) + std::string(40, '\0')));
    // Only two ints (type 6 and one field), while a ping needs four.
    NstrHolder ping_short(wire(head(2, 0, 0) + be32(6) + be32(1)));
    NstrHolder name(char_to_nstr("n"));
    NstrHolder ident_one_str(nullptr);
    {
        MsgHolder h;
        ASSERT_EQ(create_msg(&h.m), 1);
        ASSERT_EQ(add_int_to_msg(h.m, 1), 1);
        ASSERT_EQ(add_int_to_msg(h.m, 2), 1);
        ASSERT_EQ(add_strdup_to_msg(h.m, "only a name"), 1);
        ident_one_str.s = make_str_from_msg(h.m);
    }
    NstrHolder ident_type9(netmsg_make_ident(0, 1, name.s, name.s));
    // Bytes 12..15 hold the first int, the type, right after the 12-byte header, so this makes the
    // ident look like type 9.
    memcpy(ident_type9.s->data + 12, be32(9).data(), 4);

    // These outputs are shared by every case's lambda; s1..s3 must still be null after each failed
    // read.
    int i1, i2, i3, i4;
    double d[6];
    N_STR *s1 = nullptr, *s2 = nullptr, *s3 = nullptr;
    struct Case {
        const char *name;
        std::function<int()> call;
        const char *log;  // null: refused without an ERR line
    } cases[] = {
        {"ping of type 7", [&] { return netw_get_ping(ping7.s, &i1, &i2, &i3, &i4); }, nullptr},
        {"position from a ping", [&] { return netw_get_position(ping5.s, &i1, d, d + 1, d + 2, d + 3, d + 4, d + 5, &i2); }, nullptr},
        {"string from a ping", [&] { return netw_get_string(ping5.s, &i1, &s1, &s2, &s3, &i2); }, nullptr},
        {"quit from a ping", [&] { return netw_get_quit(ping5.s); }, nullptr},
        {"ident of type 5", [&] { return netw_get_ident(ping5.s, &i1, &i2, &s1, &s2); }, "unknow (*type) 5"},
        {"ident of type 9", [&] { return netw_get_ident(ident_type9.s, &i1, &i2, &s1, &s2); }, "unknow (*type) 9"},
        {"ping without integers", [&] { return netw_get_ping(no_ints.s, &i1, &i2, &i3, &i4); }, "failed to extract type from ping message"},
        {"ping cut short", [&] { return netw_get_ping(ping_short.s, &i1, &i2, &i3, &i4); }, "failed to extract fields from ping message"},
        {"position with five numbers", [&] { return netw_get_position(pos_short.s, &i1, d, d + 1, d + 2, d + 3, d + 4, d + 5, &i2); },
         "failed to extract fields from position message"},
        {"string message without strings", [&] { return netw_get_string(ident3.s, &i1, &s1, &s2, &s3, &i2); },
         "failed to extract string fields from string message"},
        {"ident with one string", [&] { return netw_get_ident(ident_one_str.s, &i1, &i2, &s1, &s2); },
         "failed to extract name/passwd from ident message"},
        {"string without integers", [&] { return netw_get_string(no_ints.s, &i1, &s1, &s2, &s3, &i2); },
         "failed to extract type from string message"},
        {"unreadable message", [&] { return netw_get_ping(short11.s, &i1, &i2, &i3, &i4); }, "message too short"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // Every case is refused. A message of another kind is refused quietly, with no ERR line; a
        // broken one logs its reason.
        EXPECT_EQ(c.call(), 0);
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << log.text();
        } else {
            EXPECT_EQ(log.text().find("ERR"), std::string::npos) << log.text();
        }
        // Strings a failed reader took are freed and nulled again.
        EXPECT_EQ(s1, nullptr);
        EXPECT_EQ(s2, nullptr);
        EXPECT_EQ(s3, nullptr);
    }

    LogCapture log;
    // A 15-byte message reads as type -1 with no ERR line, while one with a header but no ints
    // logs why.
    EXPECT_EQ(netw_msg_get_type(short15.s), -1);
    EXPECT_EQ(log.text().find("ERR"), std::string::npos);
    EXPECT_EQ(netw_msg_get_type(no_ints.s), -1);
    EXPECT_TRUE(log.contains("netw_msg_get_type: message has no int fields (nb_int=0), cannot read type"));
}

// Every allocation of a rebuild and of a maker fails in turn: each run ends
// in a whole result or a clean null (the sanitizer build sees any leak).
TEST(NetwMsgKinds, AllocationFailuresOneByOne) {
    NstrHolder name(char_to_nstr("name")), chan(char_to_nstr("chan")), txt(char_to_nstr("text"));
    NstrHolder good(netmsg_make_string_msg(1, 2, name.s, chan.s, txt.s, 3));
    ASSERT_NE(good.s, nullptr);
    bool finished = false;
    // Runs the body up to 200 times. `finished` is overwritten each run, so it ends true only if
    // the last run succeeded at all three steps.
    qvtest::for_each_alloc_failure(
        [&](qvtest::AllocFault &f) {
            NstrHolder made(nullptr);
            f.run([&] { made.s = netmsg_make_string_msg(1, 2, name.s, chan.s, txt.s, 3); });
            MsgHolder rebuilt;
            f.run([&] { rebuilt.m = make_msg_from_str(good.s); });
            int from = 0, colour = 0;
            N_STR *n = nullptr, *c = nullptr, *t = nullptr;
            int read = 0;
            f.run([&] { read = netw_get_string(good.s, &from, &n, &c, &t, &colour); });
            // Any message that was made must equal the one made without failures, never a partial
            // one.
            if (made.s) { EXPECT_EQ(bytes_of(made.s), bytes_of(good.s)); }
            if (read) {
                EXPECT_EQ(bytes_of(t), "text");
            } else {
                EXPECT_EQ(n, nullptr);
                EXPECT_EQ(c, nullptr);
                EXPECT_EQ(t, nullptr);
            }
            free_nstr_nolog(&n);
            free_nstr_nolog(&c);
            free_nstr_nolog(&t);
            finished = made.s && rebuilt.m && read;
        },
        200);
    EXPECT_TRUE(finished);
}
