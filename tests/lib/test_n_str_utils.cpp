// String utilities: tables for trimming, conversions, cursors, splitting and
// joining, replacement, natural order, masking and templates; wildcard
// matching cross-checked with Python's fnmatch and UTF-8 validity with
// Python's strict decoder on generated inputs; directory listing over a real
// tree with link loops and links out of the tree.
#include "n_str.h"

#include "n_hash.h"
#include "n_list.h"
#include "n_log.h"
#include "qv_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using qvtest::LogCapture;
using qvtest::NstrPtr;
using qvtest::TempDir;

namespace {

using CharPtr = std::unique_ptr<char, decltype(&free)>;

// Maps a null result to the text "<null>", because a std::string cannot be built from a null
// pointer; a function that wrongly returns null then shows as a plain mismatch in the EXPECT_EQ
// output.
std::string str(const char *s) { return s ? s : "<null>"; }

// Copies a null-terminated array of C strings into a vector so whole split results compare in one
// EXPECT_EQ. A null array gives an empty vector, the same as an array holding only its terminator.
std::vector<std::string> entries(char **tab) {
    std::vector<std::string> v;
    if (tab)
        for (char **e = tab; *e; e++) v.emplace_back(*e);
    return v;
}

}  // namespace

// ---------------------------------------------------------------------------

TEST(NStrTrim, TrimmingTable) {
    // Each input is trimmed twice: in place and into a fresh copy, and both must give out. The
    // all-blank case holds all six characters that C's isspace accepts in the C locale, so each of
    // them must be stripped.
    const struct {
        const char *in, *out;
    } cases[] = {{"  a b \t\n", "a b"}, {"", ""}, {" \t\r\n\v\f", ""}, {"x", "x"}, {"x  ", "x"}, {"  x", "x"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        // trim_nocopy writes into its argument and returns a pointer inside it, so it needs a
        // writable copy of the literal, which stays alive in buf while the result is compared.
        std::string buf = c.in;
        EXPECT_EQ(str(trim_nocopy(buf.data())), c.out);
        // trim returns heap memory, which CharPtr hands to free at the end of each iteration.
        CharPtr t{trim(c.in), free};
        EXPECT_EQ(str(t.get()), c.out);
    }
    // Null arguments are refused by a check that logs its own expression and returns, rather than
    // aborting, so the capture must be active before these calls.
    LogCapture cap;
    EXPECT_EQ(trim_nocopy(nullptr), nullptr);
    EXPECT_EQ(trim(nullptr), nullptr);
    EXPECT_TRUE(cap.contains("if( !(s) ) assert"));
}

TEST(NStrTrim, NfgetsReadsLinesAndRefusesHugeSizes) {
    FILE *f = tmpfile();
    ASSERT_TRUE(f);
    // The second line has no newline, so the second read returns "two" without one and the third
    // read meets end of file and returns null.
    fputs("one\ntwo", f);
    rewind(f);
    char buf[16];
    EXPECT_EQ(str(nfgets(buf, sizeof buf, f)), "one\n");
    EXPECT_EQ(str(nfgets(buf, sizeof buf, f)), "two");
    EXPECT_EQ(nfgets(buf, sizeof buf, f), nullptr);
    LogCapture cap;
    // A size of INT_MAX is refused with a logged message before anything is read, so callers must
    // pass sizes below it.
    EXPECT_EQ(nfgets(buf, (size_t)INT_MAX, f), nullptr);
    EXPECT_TRUE(cap.contains("size of 2147483647 too big, >INT_MAX for buffer"));
    // A null buffer and a null stream are each refused, and each logs the text of its own check.
    EXPECT_EQ(nfgets(nullptr, 4, f), nullptr);
    EXPECT_EQ(nfgets(buf, 4, nullptr), nullptr);
    EXPECT_TRUE(cap.contains("if( !(buffer) ) assert"));
    EXPECT_TRUE(cap.contains("if( !(stream) ) assert"));
    fclose(f);
}

// ---------------------------------------------------------------------------

TEST(NStrConvert, IntTable) {
    // Each row converts the bytes from start up to, but not including, end. ok is the return
    // value, value the number expected on success, and log a fragment of the error message, or
    // null when nothing may be logged. For example, "ab123cd" from 2 to 5 reads "123".
    const struct {
        const char *s;
        size_t start, end;  // SIZE_MAX: the whole text
        int base, ok, value;
        const char *log;
    } cases[] = {
        {"42\n", 0, SIZE_MAX, 10, 1, 42, nullptr},
        {"42x", 0, SIZE_MAX, 10, 0, 0, "Impossible conversion for 42x"},
        {"2147483648", 0, SIZE_MAX, 10, 0, 0, "OVERFLOW reached when converting 2147483648 to int"},
        {"-2147483649", 0, SIZE_MAX, 10, 0, 0, "UNDERFLOW reached when converting -2147483649 to int"},
        {"99999999999999999999999", 0, SIZE_MAX, 10, 0, 0, "OVERFLOW reached"},
        {"2147483647", 0, SIZE_MAX, 10, 1, INT_MAX, nullptr},
        {"-2147483648", 0, SIZE_MAX, 10, 1, INT_MIN, nullptr},
        {"", 0, SIZE_MAX, 10, 1, 0, nullptr},
        {"ff", 0, SIZE_MAX, 16, 1, 255, nullptr},
        {"ab123cd", 2, 5, 10, 1, 123, nullptr},
        {"12", 1, 0, 10, 0, 0, nullptr},           // end before start: no message
        {"12", 0, 1000, 10, 1, 12, nullptr},       // a slice past the end reads the text only
        {"12", 5, 9, 10, 1, 0, nullptr},           // a slice wholly past the end is empty
        {"12", 0, SIZE_MAX, 99, 0, 0, "Impossible conversion for 12"},  // unsupported base
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.s) + " " + std::to_string(c.start));
        LogCapture cap;
        // -7 is a sentinel that no successful row produces, so the next check can tell whether the
        // output was written.
        int v = -7;
        // SIZE_MAX in a row stands for the whole text, turned here into its length. The "past the
        // end" rows pass their numbers through as they are.
        const size_t end = c.end == SIZE_MAX ? strlen(c.s) : c.end;
        EXPECT_EQ(str_to_int_ex(c.s, c.start, end, &v, c.base), c.ok);
        EXPECT_EQ(v, c.ok ? c.value : -7) << "output written only on success";
        // Rows with no expected message must log nothing that contains "ERR", so an error logged
        // on success, or on the silent end-before-start refusal, fails the row.
        EXPECT_EQ(cap.contains(c.log ? c.log : "ERR"), c.log != nullptr) << cap.text();

        // the nolog form tells the same reason through the N_STR only
        cap.clear();
        // On failure the nolog form hands the same reason back in a newly allocated N_STR. It is
        // released after the check, whether it was set or stayed null.
        N_STR *why = nullptr;
        v = -7;
        EXPECT_EQ(str_to_int_nolog(c.s, c.start, end, &v, c.base, &why), c.ok);
        // Not even the reason may reach the log in this form.
        EXPECT_EQ(cap.text(), "");
        if (c.log) {
            ASSERT_TRUE(why);
            EXPECT_NE(std::string(why->data).find(c.log), std::string::npos) << why->data;
        } else {
            // A row that fails without a message, such as end before start, also leaves the reason
            // unset.
            EXPECT_EQ(why, nullptr);
        }
        free_nstr_ptr_nolog(why);
    }
    // str_to_int converts the whole string. A null string gives 0 and leaves v untouched.
    int v = 0;
    EXPECT_EQ(str_to_int(nullptr, &v, 10), 0);
    EXPECT_EQ(str_to_int("-17", &v, 10), 1);
    EXPECT_EQ(v, -17);
}

TEST(NStrConvert, LongAndLongLongTables) {
    // Unlike the int form, which refuses "42x", both of these accept a number followed by other
    // characters ("12abc" gives 12) and log a description of every result, valid or not. The two
    // converters word their messages differently, so each row lists both.
    const struct {
        const char *s;
        int base, ok;
        long long value;
        const char *long_log, *llong_log;
    } cases[] = {
        {"12abc", 10, 1, 12, " number : 12    valid  (but additional characters remain",
         " number : '12' valid (remaining characters: '12abc')"},
        {"12", 10, 1, 12, " number : 12    valid  (and represents all characters read)",
         "number : '12' valid (and represents all characters read)"},
        {"abc", 10, 0, 0, " number : 0  invalid  (no digits found, 0 returned)",
         "number: 'abc' invalid (no digits found, 0 returned)"},
        {"99999999999999999999999", 10, 0, 0, " number : 9223372036854775807  invalid  (overflow occurred)",
         "number: '99999999999999999999999' invalid (overflow occurred)"},
        {"-99999999999999999999999", 10, 0, 0, " number : -9223372036854775808  invalid  (underflow occurred)",
         "number: '-99999999999999999999999' invalid (underflow occurred)"},
        {"-9223372036854775808", 10, 1, LLONG_MIN, "valid", "valid"},
        {"12", 99, 0, 0, "invalid", "invalid"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.s);
        LogCapture cap;
        long l = -7;
        EXPECT_EQ(str_to_long(c.s, &l, c.base), c.ok);
        // The long expectations assume a 64-bit long: the overflow row logs 9223372036854775807,
        // the value strtol clamps to on overflow.
        EXPECT_EQ(l, c.ok ? (long)c.value : -7);
        EXPECT_TRUE(cap.contains(c.long_log)) << cap.text();
        cap.clear();
        long long ll = -7;
        EXPECT_EQ(str_to_long_long(c.s, &ll, c.base), c.ok);
        EXPECT_EQ(ll, c.ok ? c.value : -7);
        EXPECT_TRUE(cap.contains(c.llong_log)) << cap.text();
    }
    long l = 0;
    long long ll = 0;
    // The slice from 1 to 4 of "x123y" is "123". A start after the end is refused without
    // converting anything.
    EXPECT_EQ(str_to_long_ex("x123y", 1, 4, &l, 10), 1);
    EXPECT_EQ(l, 123);
    EXPECT_EQ(str_to_long_long_ex("x123y", 1, 4, &ll, 10), 1);
    EXPECT_EQ(ll, 123);
    EXPECT_EQ(str_to_long_ex("x123y", 4, 1, &l, 10), 0);
}

// ---------------------------------------------------------------------------

TEST(NStrCursor, SkipTable) {
    // it is the cursor index and step the distance moved each turn, negative for backward. skipw
    // moves while the character equals ch, and skipu moves until it does. A blank ch also matches
    // a tab in both, as the first and "to a space" rows show. Trace for "step 2 passes the end":
    // on "xxx" from 0 the cursor visits 0 and 2, both 'x', then reaches 4, past the terminator, so
    // the call returns 0 and leaves it at 4.
    const struct {
        const char *name, *s;
        char ch;
        size_t it;
        int step;
        bool until;  // skipu instead of skipw
        int ok;
        size_t after;
    } cases[] = {
        {"skipw over blanks", "  \tab", ' ', 0, 1, false, 1, 3},
        {"skipw trailing blanks stop at the terminator", "ab   ", ' ', 2, 1, false, 1, 5},
        {"skipw on a non-matching char does not move", "ab", 'x', 0, 1, false, 1, 0},
        {"skipw step 2 passes the end", "xxx", 'x', 0, 2, false, 0, 4},
        {"skipw past the end", "ab", 'a', 3, 1, false, 0, 3},
        {"skipu to the char", "abc,d", ',', 0, 1, true, 1, 3},
        {"skipu for a missing char ends past the end", "abc", ',', 0, 1, true, 0, 4},
        {"skipu already on it", ",", ',', 0, 1, true, 1, 0},
        {"skipu to a space", "ab\tc", ' ', 0, 1, true, 1, 2},
        {"skipw backward", "a   b", ' ', 3, -1, false, 1, 0},
        {"skipw backward to 0 and still on ch", "   b", ' ', 2, -1, false, 0, 0},
        {"skipw backward step overshoots, first char stops", "a  b", ' ', 2, -5, false, 1, 0},
        {"skipw backward step overshoots, first char moves", "   b", ' ', 2, -5, false, 0, 0},
        {"skipu backward", "a,bcd", ',', 4, -1, true, 1, 1},
        {"skipu backward at 0", "abc", ',', 0, -1, true, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        size_t it = c.it;
        // Both functions share one signature, so the row picks which one to call through a
        // function pointer.
        EXPECT_EQ((c.until ? skipu : skipw)(c.s, c.ch, &it, c.step), c.ok);
        EXPECT_EQ(it, c.after);
    }
}

// A zero step would never move the cursor, so it is refused up front. Both calls return 0 and
// leave the cursor where it was.
TEST(NStrCursor, ZeroStepIsRefusedInsteadOfSpinning) {
    LogCapture cap;
    size_t it = 0;
    EXPECT_EQ(skipw("   ", ' ', &it, 0), 0);
    EXPECT_EQ(skipu("abc", ',', &it, 0), 0);
    EXPECT_EQ(it, 0u);
    EXPECT_TRUE(cap.contains("if( !(step != 0) ) assert"));
    EXPECT_EQ(skipw(nullptr, ' ', &it, 1), 0);
    EXPECT_TRUE(cap.contains("if( !(string) ) assert"));
}

// strcpy_u copies from from[it] into to until it meets stop or fills size bytes including the
// terminator, and advances it past what it read. Trace for "too small": size 4 allows "abc" plus
// the terminator, the call returns 0, logs that 4 octets do not fit, and leaves it at 4.
TEST(NStrCursor, StrcpyUTable) {
    const struct {
        const char *name, *from;
        size_t size, it;
        char stop;
        int ok;
        const char *to;
        size_t after;
        const char *log;
    } cases[] = {
        {"stops on the delimiter", "key=value", 16, 0, '=', 1, "key", 3, nullptr},
        {"again at once copies nothing", "key=value", 16, 3, '=', 1, "", 3, nullptr},
        {"no delimiter", "keyvalue", 16, 0, '=', 0, "keyvalue", 8,
         "strcpy_u: delim value not found, written 8 octet to dest (16 max)"},
        {"too small", "abcdef=", 4, 0, '=', 0, "abc", 4, "strcpy_u: not enough space to write 4 octet to dest (4 max)"},
        {"size 1 holds the terminator only", "ab=", 1, 0, '=', 0, "", 1, "not enough space"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture cap;
        // Four spare 'Z' bytes follow the size the call is given, so a write past size shows up in
        // the check on to[c.size].
        std::vector<char> to(c.size + 4, 'Z');
        size_t it = c.it;
        EXPECT_EQ(strcpy_u(c.from, to.data(), c.size, c.stop, &it), c.ok);
        EXPECT_EQ(std::string(to.data()), c.to);
        EXPECT_EQ(it, c.after);
        if (c.log) {
            EXPECT_TRUE(cap.contains(c.log)) << cap.text();
        }
        EXPECT_EQ(to[c.size], 'Z') << "nothing written past size";
    }
    LogCapture cap;
    char to[4];
    size_t it = 10;
    // A cursor of 10 lies past the end of "ab" and is refused, as is a destination size of 0.
    EXPECT_EQ(strcpy_u("ab", to, sizeof to, '=', &it), 0) << "a cursor past the text is refused";
    EXPECT_EQ(strcpy_u("ab", to, 0, '=', &it), 0);
}

TEST(NStrCase, UpperAndLower) {
    char buf[16];
    // Only ASCII letters change case. The byte above 0x7F at the end is copied unchanged in both
    // directions.
    ASSERT_EQ(strup("aBc1-\xe9", buf), 1);
    EXPECT_EQ(std::string(buf), "ABC1-\xe9");
    ASSERT_EQ(strlo("aBc1-\xc9", buf), 1);
    EXPECT_EQ(std::string(buf), "abc1-\xc9");
    LogCapture cap;
    EXPECT_EQ(strup(nullptr, buf), 0);
    EXPECT_EQ(strlo("a", nullptr), 0);
    EXPECT_TRUE(cap.contains("if( !(string) ) assert"));
    EXPECT_TRUE(cap.contains("if( !(dest) ) assert"));
}

// ---------------------------------------------------------------------------

TEST(NStrSplit, SplitJoinTable) {
    // keep 1 keeps empty fields, including a trailing one; keep 0 drops them. The delimiter may be
    // several characters long and is matched from left to right. In "a::b:::c" the first "::" of
    // ":::" is taken, which leaves ":c" as a field. An empty input gives no fields with keep 0 and
    // one empty field with keep 1.
    const struct {
        const char *s, *delim;
        int keep;
        std::vector<std::string> parts;
        const char *joined_comma;  // join with "," of the parts
    } cases[] = {
        {"a,,b,", ",", 0, {"a", "b"}, "a,b"},
        {"a,,b,", ",", 1, {"a", "", "b", ""}, "a,,b,"},
        {"", ",", 0, {}, ""},
        {"", ",", 1, {""}, ""},
        {"a::b:::c", "::", 0, {"a", "b", ":c"}, "a,b,:c"},
        {"::", "::", 1, {"", ""}, ","},
        {"abc", ",", 0, {"abc"}, "abc"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.s) + " keep " + std::to_string(c.keep));
        char **tab = split(c.s, c.delim, c.keep);
        ASSERT_TRUE(tab);
        EXPECT_EQ(entries(tab), c.parts);
        // split_count reports -1, not 0, for a result that has no entries.
        EXPECT_EQ(split_count(tab), c.parts.empty() ? -1 : (int)c.parts.size());
        CharPtr j{join(tab, ","), free};
        EXPECT_EQ(str(j.get()), c.joined_comma);
        // A null delimiter joins the parts with nothing between them.
        CharPtr bare{join(tab, nullptr), free};
        std::string cat;
        for (const auto &p : c.parts) cat += p;
        EXPECT_EQ(str(bare.get()), cat);
        // free_split_result sets the caller's pointer to null and returns 1. A second call then
        // finds null and returns 0.
        EXPECT_EQ(free_split_result(&tab), 1);
        EXPECT_EQ(tab, nullptr);
        EXPECT_EQ(free_split_result(&tab), 0);
    }
    LogCapture cap;
    EXPECT_EQ(split(nullptr, ",", 0), nullptr);
    EXPECT_EQ(split("a", nullptr, 0), nullptr);
    // An empty delimiter could never move the scan forward, so it is refused. The "*delim"
    // expression checked below is the message this refusal logs.
    EXPECT_EQ(split("a", "", 0), nullptr) << "an empty delimiter is refused";
    EXPECT_EQ(split_count(nullptr), -1);
    EXPECT_EQ(join(nullptr, ","), nullptr);
    // Each refused argument must have logged the exact expression of its own check.
    for (const char *expr : {"str", "delim", "*delim", "split_result"})
        EXPECT_TRUE(cap.contains(std::string("if( !(") + expr + ") ) assert")) << expr;
}

TEST(NStrSplit, AllocationFailuresLeaveNothingBehind) {
    // Every allocation of the entries fails once in turn: the result is then
    // null (and, under the sanitizer, nothing leaks), or the whole answer.
    qvtest::for_each_alloc_failure([&](qvtest::AllocFault &f) {
        LogCapture cap;
        char **tab = nullptr;
        // f.run makes one allocation fail in turn while split runs.
        f.run([&] { tab = split("a,b,c,d", ",", 0); });
        if (tab) EXPECT_EQ(entries(tab), (std::vector<std::string>{"a", "b", "c", "d"}));
        else EXPECT_TRUE(cap.contains("tab[sizeTab - 1]")) << cap.text();
        // Called on both paths: it frees a full result, and it returns 0 when tab is null.
        free_split_result(&tab);
    });
    char *parts[] = {(char *)"x", (char *)"y", nullptr};
    // The first allocation inside join fails, and join must then return null.
    qvtest::with_alloc_failure(0, [&] { EXPECT_EQ(join(parts, "-"), nullptr); });
}

// ---------------------------------------------------------------------------

TEST(NStrWildmat, Table) {
    // plain and folded are the expected returns of wildmat and of wildmatcase, its case-folding
    // form. 1 is a match. -2 appears where the text ran out while the pattern still wanted
    // characters, including after a star has tried every split, as with "abd" against "a*c". 0
    // covers other mismatches. A reversed range such as [c-a] matches nothing. A class that is
    // never closed is matched as a literal "[". A "]" right after "[" or "[^" is a member of the
    // class, and "-" at either end of a class is literal.
    const struct {
        const char *text, *pat;
        int plain, folded;
    } cases[] = {
        {"abc", "a*c", 1, 1},       {"abc", "a?c", 1, 1},       {"abc", "[a-c]bc", 1, 1},
        {"abc", "[^x]bc", 1, 1},    {"ab", "abc", -2, -2},      {"abc", "ab", 0, 0},
        {"ABC", "a*", 0, 1},        {"abc", "A[B-C]C", 0, 1},   {"", "", 1, 1},
        {"", "*", 1, 1},            {"", "a", -2, -2},          {"a", "", 0, 0},
        {"abc", "*", 1, 1},         {"abc", "***c", 1, 1},      {"abd", "a*c", -2, -2},
        {"a]", "a[]]", 1, 1},       {"a-", "a[-x]", 1, 1},      {"a-", "a[x-]", 1, 1},
        {"b", "[^]a]", 1, 1},       {"]", "[^]a]", 0, 0},       {"*", "\\*", 1, 1},
        {"x", "\\*", 0, 0},         {"a\\", "a\\", 1, 1},       {"b", "[c-a]", 0, 0},
        {"c", "[xc-a]", 0, 0},      {"[", "[", 1, 1},           {"[ab", "[ab", 1, 1},
        {"a", "[a", 0, 0},          {"[^", "[^", 1, 1},         {"x", "[]", 0, 0},
        {"[]", "[]", 1, 1},         {"-", "[a-c-e]", 1, 1},     {"d", "[a-c-e]", 0, 0},
        {"abcabd", "*ab?", 1, 1},   {"aXbXc", "a*b*c", 1, 1},  {"aXbX", "a*b*c", -2, -2},
        {"]", "[\x19-d]", 1, 0},    // folded, the range ends at 'D', below ']'
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " ~ " + c.pat);
        EXPECT_EQ(wildmat(c.text, c.pat), c.plain);
        EXPECT_EQ(wildmatcase(c.text, c.pat), c.folded);
    }
    LogCapture cap;
    // A null text or pattern is refused with 0.
    EXPECT_EQ(wildmat(nullptr, "*"), 0);
    EXPECT_EQ(wildmatcase("a", nullptr), 0);
}

TEST(NStrWildmat, ManyStarsNeitherRecurseNorBacktrackWithoutEnd) {
    // A pattern of 20000 stars and letters against a text that almost
    // matches: with recursion per star this overflows the stack, with
    // unbounded backtracking it never ends.
    std::string pat, text(40000, 'a');
    // 10000 pairs of "*a" then "b" make 20001 pattern characters. The first text has 40000 'a' and
    // no 'b', so every star can try many positions before the match fails with -2.
    for (int i = 0; i < 10000; i++) pat += "*a";
    pat += "b";
    EXPECT_EQ(wildmat(text.c_str(), pat.c_str()), -2);
    // Adding the missing 'b' must turn the same pattern into a match.
    EXPECT_EQ(wildmat((text + "b").c_str(), pat.c_str()), 1);
}

TEST(NStrWildmat, AgreesWithPythonFnmatch) {
    // The syntax both share: * ? [set] [a-z]; no negation (fnmatch spells it
    // "!") and no backslash escapes (fnmatch has none). Unclosed classes are
    // included: both read them as a plain "[".
    std::mt19937_64 rng(1003);
    // Both alphabets include '[', ']' and '-', so class edges and unclosed classes come up often.
    // The pattern alphabet adds the two wildcards.
    const std::string text_chars = "abcAB-][x";
    const std::string pat_chars = "abcAB-][x*?";
    std::vector<std::string> texts, pats, req;
    for (int i = 0; i < 20000; i++) {
        std::string t, p;
        // Texts and patterns are 0 to 7 characters long.
        for (size_t n = rng() % 8; n; n--) t += text_chars[rng() % text_chars.size()];
        for (size_t n = rng() % 8; n; n--) p += pat_chars[rng() % pat_chars.size()];
        // seed some patterns from the text so that matches are common
        if (i % 3 == 0 && !t.empty()) {
            p = t;
            // Up to two positions of the copied text become '*', '?' or '['.
            for (size_t n = rng() % 3; n; n--) p[rng() % p.size()] = "*?["[rng() % 3];
        }
        texts.push_back(t), pats.push_back(p);
        // Odd requests ask for the case-folding check and are paired with wildmatcase below. Both
        // words go through hex_word so that any character survives the request line.
        req.push_back(std::string(i % 2 ? "fnmi " : "fnm ") + qvtest::hex_word(t) + " " + qvtest::hex_word(p));
    }
    const auto ans = qvtest::xcheck_ok("str_xcheck.py", req);
    size_t matches = 0;
    for (size_t i = 0; i < texts.size(); i++) {
        SCOPED_TRACE("'" + texts[i] + "' ~ '" + pats[i] + "'");
        ASSERT_EQ(ans[i].size(), 1u);
        const int ours = (i % 2 ? wildmatcase : wildmat)(texts[i].c_str(), pats[i].c_str());
        // The script answers only match or no match, so 0 and -2 must both line up with its "0".
        EXPECT_EQ(ours == 1 ? "1" : "0", ans[i][0]);
        EXPECT_TRUE(ours == 1 || ours == 0 || ours == -2);
        matches += ours == 1;
    }
    // More than a tenth of the pairs must match, so the comparison is not made up almost entirely
    // of rejections.
    EXPECT_GT(matches, texts.size() / 10);
}

// ---------------------------------------------------------------------------

TEST(NStrReplace, Table) {
    // Matches are replaced from left to right without overlapping, and replacement text is never
    // searched again. So "aaa" with "aa" gives "ba", and "aaaa" with "a" to "aa" doubles to eight.
    // An empty or null search text, or a null replacement, gives an unchanged copy. An empty
    // replacement deletes each match.
    const struct {
        const char *s, *find, *repl, *out;
    } cases[] = {
        {"aaa", "aa", "b", "ba"},   {"abcabc", "bc", "XYZ", "aXYZaXYZ"}, {"abc", "", "x", "abc"},
        {"abc", nullptr, "x", "abc"}, {"abc", "b", nullptr, "abc"},      {"abc", "b", "", "ac"},
        {"", "a", "b", ""},         {"xyz", "q", "r", "xyz"},            {"aaaa", "a", "aa", "aaaaaaaa"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.s);
        CharPtr r{str_replace(c.s, c.find, c.repl), free};
        EXPECT_EQ(str(r.get()), c.out);
    }
    // A null source gives null, not an empty copy.
    EXPECT_EQ(str_replace(nullptr, "a", "b"), nullptr);
}

// Runs of digits are compared by their value. When the values are equal, the run with fewer
// leading zeros comes first: "a1" before "a01", and "0" before "00". Letters are compared folded
// to lower case, which is why "a_" comes before "aB" ('_' lies below 'b'). Only a full tie falls
// back to case, with upper case first. For "a001b2" against "a1b02", the first difference in
// zeros, in the first run, decides, so the result is 1. Null sorts before any string. Results are
// exactly -1, 0 or 1.
TEST(NStrNatural, OrderTable) {
    const struct {
        const char *a, *b;
        int want;
    } cases[] = {
        {"file2", "file10", -1}, {"file10", "file2", 1}, {"a1", "a01", -1},  {"a01", "a1", 1},
        {"ABC", "abc", -1},      {"abc", "ABC", 1},      {"File", "file", -1}, {nullptr, "a", -1},
        {"a", nullptr, 1},       {nullptr, nullptr, 0},  {"", "a", -1},      {"", "", 0},
        {"abc", "abc", 0},       {"x9", "x10", -1},      {"x", "x1", -1},    {"a001b2", "a1b02", 1},
        {"a1b02", "a001b2", -1}, {"a_", "aB", -1},       {"007", "7", 1},    {"0", "00", -1},
        {"z", "a10", 1},         {"1a", "1A", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(str(c.a) + " vs " + str(c.b));
        EXPECT_EQ(str_natcasecmp(c.a, c.b), c.want);
    }
    // The same comparison used as a sort order. Equal names differing only in case or in leading
    // zeros sit next to each other: "IMG2", then "img2", then "img02".
    std::vector<std::string> names = {"img12.png", "img10.png", "IMG2.png", "img2.png", "img1.png", "img02.png"};
    std::sort(names.begin(), names.end(),
              [](const std::string &x, const std::string &y) { return str_natcasecmp(x.c_str(), y.c_str()) < 0; });
    EXPECT_EQ(names, (std::vector<std::string>{"img1.png", "IMG2.png", "img2.png", "img02.png", "img10.png", "img12.png"}));
    // Only the first two bytes of each side are compared, so "ab" equals "ab".
    EXPECT_EQ(str_natncasecmp("abc", 2, "abd", 2), 0) << "only the given lengths count";
}

TEST(NStrSanitize, Table) {
    // len limits how many bytes of s are scanned and mlen how many mask bytes are used. With
    // "a/b/c" and len 2, only "a/" is scanned, so the second slash stays. A zero length on either
    // side changes nothing.
    const struct {
        const char *s, *mask;
        size_t len, mlen;  // SIZE_MAX: strlen
        const char *out;
    } cases[] = {
        {"a/b\\c:d", "/\\:", SIZE_MAX, SIZE_MAX, "a_b_c_d"},
        {"a/b/c", "/", 2, SIZE_MAX, "a_b/c"},
        {"a/b", "/", 0, SIZE_MAX, "a/b"},
        {"a/b", "/", SIZE_MAX, 0, "a/b"},
        {"a/b:c", "x\0/:", SIZE_MAX, 4, "a/b:c"},  // the mask stops at its terminator
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.s);
        std::string buf = c.s;
        // Every row, including the zero-length ones, returns 1.
        EXPECT_EQ(str_sanitize_ex(buf.data(), c.len == SIZE_MAX ? buf.size() : c.len, c.mask,
                                  c.mlen == SIZE_MAX ? strlen(c.mask) : c.mlen, '_'),
                  1);
        EXPECT_EQ(buf, c.out);
    }
    std::string buf = "a b";
    EXPECT_EQ(str_sanitize(buf.data(), " ", '-'), 1);
    EXPECT_EQ(buf, "a-b");
    LogCapture cap;
    // A null string or a null mask is refused with 0, and the string is left alone.
    EXPECT_EQ(str_sanitize(nullptr, " ", '-'), 0);
    EXPECT_EQ(str_sanitize(buf.data(), nullptr, '-'), 0);
    EXPECT_TRUE(cap.contains("if( !(mask) ) assert"));
}

// ---------------------------------------------------------------------------

TEST(NStrTemplate, Table) {
    // The table holds one value of each kind the expansion must handle: a plain string, an empty
    // string, a null string, an int, a string that itself looks like a placeholder, and keys of
    // 256 and 255 characters.
    HASH_TABLE *t = new_ht(16);
    ASSERT_TRUE(t);
    ASSERT_EQ(ht_put_string(t, "name", "Bob"), 1);
    ASSERT_EQ(ht_put_string(t, "empty", ""), 1);
    ASSERT_EQ(ht_put_string(t, "nul", nullptr), 1);
    ASSERT_EQ(ht_put_int(t, "count", 3), 1);
    ASSERT_EQ(ht_put_string(t, "loop", "{{name}}"), 1);
    const std::string k256(256, 'k'), k255(255, 'k');
    ASSERT_EQ(ht_put_string(t, k256.c_str(), "long"), 1);
    ASSERT_EQ(ht_put_string(t, k255.c_str(), "fits"), 1);
    const struct {
        std::string tmpl;
        bool table;
        std::string out;
    } cases[] = {
        {"Hi {{name}}!", true, "Hi Bob!"},
        {"Hi {{name}}!", false, "Hi {{name}}!"},
        {"{{}}", true, "{{}}"},
        {"{{missing}} {{count}} {{nul}}", true, "{{missing}} {{count}} {{nul}}"},
        {"[{{empty}}]", true, "[]"},
        {"{{loop}}", true, "{{name}}"},  // values are not expanded again
        {"{{name", true, "{{name"},
        {"{{{name}}}", true, "{{{name}}}"},  // the key is "{name"
        {"{{" + k256 + "}}", true, "{{" + k256 + "}}"},
        {"{{" + k255 + "}}", true, "fits"},
        {"", true, ""},
        {"a}}b{{name}}{{name}}", true, "a}}bBobBob"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tmpl.substr(0, 40));
        // NstrPtr owns the returned N_STR. Every template here must give a result, even when
        // nothing is replaced.
        NstrPtr r{n_str_template_expand(c.tmpl.c_str(), c.table ? t : nullptr)};
        ASSERT_TRUE(r && r->data);
        // The comparison uses the written length, not the terminator, so any extra bytes would
        // show.
        EXPECT_EQ(std::string(r->data, r->written), c.out);
    }
    // A null template gives null, even with a table.
    EXPECT_EQ(n_str_template_expand(nullptr, t), nullptr);
    destroy_ht(&t);
}

// ---------------------------------------------------------------------------

TEST(NStrUtf8, Table) {
    const struct {
        std::string bytes;
        int valid;
    } cases[] = {
        {"", 1},
        {std::string("a\0b", 3), 1},
        {"\xc0\x80", 0},          // overlong
        {"\xe0\x9f\xbf", 0},      // overlong 3-byte
        {"\xf0\x8f\xbf\xbf", 0},  // overlong 4-byte
        {"\xed\xa0\x80", 0},      // surrogate
        {"\xf4\x90\x80\x80", 0},  // past U+10FFFF
        {"\xf0\x9f\x98\x80", 1},
        {"\xf4\x8f\xbf\xbf", 1},
        {"\xed\x9f\xbf", 1},
        {"\xc2\x80", 1},
        {"\x80", 0},
        {"\xf5\x80\x80\x80", 0},
        {"\xff", 0},
        {"\xe2\x82", 0},          // cut short
        {"\xe2\x28\xa1", 0},      // bad continuation
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(qvtest::hex(c.bytes));
        // The explicit length lets an embedded NUL count as a valid character, not as the end.
        EXPECT_EQ(n_str_utf8_valid(c.bytes.data(), c.bytes.size()), c.valid);
    }
    // With length 3, the last byte of a four-byte character is cut off, and the sequence becomes
    // invalid.
    EXPECT_EQ(n_str_utf8_valid("\xf0\x9f\x98\x80", 3), 0) << "a lead byte cut off by len";
    // A null pointer with length 0 is an empty, valid text. With any length above 0 it is refused.
    EXPECT_EQ(n_str_utf8_valid(nullptr, 0), 1);
    EXPECT_EQ(n_str_utf8_valid(nullptr, 1), 0);
}

TEST(NStrUtf8, AgreesWithPythonStrictDecoder) {
    // Random bytes are nearly always invalid; most inputs are therefore built
    // from valid characters with one edit near the boundaries that matter.
    std::mt19937_64 rng(3629);
    // Encoded characters of every length, plus NUL, used as building blocks for texts that are
    // valid until edited.
    const std::vector<std::string> valid = {"a",        "\xc2\x80",         "\xdf\xbf",         "\xe0\xa0\x80",
                                            "\xed\x9f\xbf", "\xee\x80\x80",     "\xef\xbf\xbf",     "\xf0\x90\x80\x80",
                                            "\xf4\x8f\xbf\xbf", std::string(1, '\0')};
    const std::string edge = "\x7f\x80\xbf\xc0\xc1\xc2\xdf\xe0\xed\xef\xf0\xf4\xf5\xff\x9f\xa0\x8f\x90";
    std::vector<std::string> inputs, req;
    for (int i = 0; i < 20000; i++) {
        std::string s;
        // One input in five is 0 to 11 random bytes.
        if (i % 5 == 0) {
            for (size_t n = rng() % 12; n; n--) s += (char)(rng() & 0xFF);
        } else {
            for (size_t n = rng() % 6; n; n--) s += valid[rng() % valid.size()];
            // Three in four of the built texts get one byte replaced from edge, and one in eight
            // then lose their last byte, which may cut a character short.
            if (!s.empty() && rng() % 4) s[rng() % s.size()] = edge[rng() % edge.size()];
            if (!s.empty() && rng() % 8 == 0) s.pop_back();
        }
        inputs.push_back(s);
        req.push_back("utf8 " + qvtest::hex_word(s));
    }
    const auto ans = qvtest::xcheck_ok("str_xcheck.py", req);
    size_t ok = 0;
    for (size_t i = 0; i < inputs.size(); i++) {
        SCOPED_TRACE(qvtest::hex(inputs[i]));
        ASSERT_EQ(ans[i].size(), 1u);
        const int ours = n_str_utf8_valid(inputs[i].data(), inputs[i].size());
        EXPECT_EQ(std::to_string(ours), ans[i][0]);
        ok += ours;
    }
    // Both answers must be common: between a fifth and four fifths of the inputs must be valid, so
    // neither side of the comparison is almost empty.
    EXPECT_GT(ok, inputs.size() / 5);
    EXPECT_LT(ok, inputs.size() * 4 / 5);
}

// ---------------------------------------------------------------------------

namespace {

// Owns a fresh list and destroys it when the scope ends, also when an ASSERT returns early.
struct ListGuard {
    LIST *list = new_generic_list(0);
    ~ListGuard() { list_destroy(&list); }
};

// In mode 1 the entries are N_STR, otherwise char*. Paths under root are made relative, and any
// other path is marked "OUTSIDE:", so a link followed out of the tree would show up. The result is
// sorted so the check does not depend on the order of the scan.
std::vector<std::string> listed(LIST *l, const std::string &root, int mode) {
    std::vector<std::string> v;
    for (LIST_NODE *n = l->start; n; n = n->next) {
        std::string p = mode == 1 ? static_cast<N_STR *>(n->ptr)->data : static_cast<char *>(n->ptr);
        v.push_back(p.substr(0, root.size()) == root ? p.substr(root.size() + 1) : "OUTSIDE:" + p);
    }
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

TEST(NStrScanDir, LinksAreNeverFollowedIntoDirectories) {
    TempDir dir, outside;
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("sub/deep").c_str(), 0700), 0);
    qvtest::write_file(dir.file("a.txt"), "a");
    qvtest::write_file(dir.file("b.log"), "b");
    qvtest::write_file(dir.file("sub/c.TXT"), "c");
    qvtest::write_file(dir.file("sub/deep/d.txt"), "d");
    qvtest::write_file(outside.file("secret.txt"), "s");
    // A loop back to the top, a loop onto itself, a way out of the tree, a
    // link to a file (listed as the file) and a dangling link (skipped).
    ASSERT_EQ(symlink("..", dir.file("sub/deep/up").c_str()), 0);
    // An absolute link from sub back to the top, a second way into a loop besides the relative one
    // in deep.
    ASSERT_EQ(symlink(dir.path.c_str(), dir.file("sub/root").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("self").c_str(), dir.file("self").c_str()), 0);
    ASSERT_EQ(symlink(outside.path.c_str(), dir.file("out").c_str()), 0);
    ASSERT_EQ(symlink("a.txt", dir.file("alias.txt").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent/x.txt", dir.file("dangling.txt").c_str()), 0);

    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        ListGuard all;
        // The third argument asks for recursion. "sub/c.TXT" is expected under "*.txt", so the
        // pattern is matched without regard to case. The link to a file is listed, while the
        // dangling link, the self link and the links to directories are neither listed nor
        // entered, which also keeps secret.txt out.
        ASSERT_EQ(scan_dir_ex(dir.path.c_str(), "*.txt", all.list, 1, mode), 1);
        EXPECT_EQ(listed(all.list, dir.path, mode),
                  (std::vector<std::string>{"a.txt", "alias.txt", "sub/c.TXT", "sub/deep/d.txt"}));
        ListGuard flat;
        // Without recursion, only the top level's own files are listed.
        ASSERT_EQ(scan_dir_ex(dir.path.c_str(), "*.txt", flat.list, 0, mode), 1);
        EXPECT_EQ(listed(flat.list, dir.path, mode), (std::vector<std::string>{"a.txt", "alias.txt"}));
    }
    ListGuard star;
    // scan_dir matches every file, and its entries are read as char* paths, the same as in mode 0.
    ASSERT_EQ(scan_dir(dir.path.c_str(), star.list, 1), 1);
    EXPECT_EQ(listed(star.list, dir.path, 0),
              (std::vector<std::string>{"a.txt", "alias.txt", "b.log", "sub/c.TXT", "sub/deep/d.txt"}));
    // The pattern is matched against the whole path.
    ListGuard sub;
    // Only paths that contain "/sub/" match, which works because the pattern is tried against the
    // full path beginning at root.
    ASSERT_EQ(scan_dir_ex(dir.path.c_str(), "*/sub/*", sub.list, 1, 0), 1);
    EXPECT_EQ(listed(sub.list, dir.path, 0), (std::vector<std::string>{"sub/c.TXT", "sub/deep/d.txt"}));
    ListGuard none;
    // An unknown mode still returns 1, but nothing is listed.
    EXPECT_EQ(scan_dir_ex(dir.path.c_str(), "*", none.list, 1, 7), 1);
    EXPECT_EQ(none.list->item_count, 0u) << "other modes list nothing";

    LogCapture cap;
    ListGuard missing;
    // A directory that cannot be opened gives 0 and logs its path.
    EXPECT_EQ(scan_dir(dir.file("missing").c_str(), missing.list, 1), 0);
    EXPECT_TRUE(cap.contains("cannot open directory: " + dir.file("missing")));
    // A null list is refused with 0.
    EXPECT_EQ(scan_dir(dir.path.c_str(), nullptr, 1), 0);
}
