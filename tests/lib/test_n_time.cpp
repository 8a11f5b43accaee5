// Timers and time formats: the known answers and limits as tables; the three
// formatters over 10^5 random times cross-checked with GNU date and with
// Python's datetime and email.utils; both parsers over valid and mutated texts
// cross-checked with Python's datetime; sleeps and readings measured against
// CLOCK_MONOTONIC; and a clock step under libfaketime that must not make a
// timer expire early or never.
#include "n_time.h"

#include "n_log.h"
#include "qv_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <sstream>
#include <string>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using qvtest::LogCapture;
using qvtest::TempDir;

namespace {

// The preloaded library for the clock-step test, which skips itself when this file cannot be read.
constexpr const char *kFaketimeLib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// A monotonic reference in microseconds, unaffected by wall-clock steps, against which the
// library's timers and sleeps are measured.
int64_t mono_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// Each wrapper returns the formatted text, or "-" when the formatter refuses, so the tables can
// name refusals as "-".
std::string http(int64_t t) {
    char buf[64];
    return n_time_http_date(t, buf, sizeof buf) ? buf : "-";
}
std::string rfc2822(int64_t t, int64_t off) {
    char buf[64];
    return n_time_rfc2822(t, off, buf, sizeof buf) ? buf : "-";
}
std::string rfc3339(int64_t t, int64_t off) {
    char buf[64];
    return n_time_rfc3339(t, off, buf, sizeof buf) ? buf : "-";
}
// The parse wrappers return epoch seconds as text, or "-" when the parser refuses.
std::string parsed_http(const std::string &s) {
    int64_t t = 0;
    return n_time_parse_http_date(s.data(), s.size(), &t) ? std::to_string(t) : "-";
}
std::string parsed_rfc3339(const std::string &s) {
    int64_t t = 0;
    return n_time_parse_rfc3339(s.data(), s.size(), &t) ? std::to_string(t) : "-";
}

// Answers from the cross-check script come back as words, so texts containing spaces arrive with
// '|' in their place. This puts the spaces back.
std::string spaced(std::string w) {
    for (char &c : w)
        if (c == '|') c = ' ';
    return w;
}

// ---------------------------------------------------------------------------
// The clock-step subject: started with QV_TIME_SUBJECT set (under
// libfaketime), it waits 1500 ms by the timer, polling as a connect time-out
// does, then prints how far the wall clock moved meanwhile.

constexpr int64_t kSubjectWaitMs = 1500;

// Runs during static initialisation of every process started from this binary. Without the
// variable it returns 0 and the tests run as usual. The clock-step test and the PAUSE test start
// this binary again with the variable set, and the process then does its one job and exits before
// any test runs.
int run_subject() {
    const char *op = getenv("QV_TIME_SUBJECT");
    if (!op) return 0;
    if (strcmp(op, "pause") == 0) {
        set_log_level(LOG_DEBUG);
        // PAUSE logs its outcome at debug level, so the level is raised first. The process exits
        // with PAUSE's own result, which the PAUSE test checks.
        const int r = PAUSE();
        fflush(stdout);
        _exit(r);
    }
    struct timeval w0, w1;
    gettimeofday(&w0, nullptr);
    N_TIME timer;
    if (!start_HiTimer(&timer)) _exit(3);
    // The ready file tells the parent that the timer has started, so the clock step it writes next
    // falls inside the timed wait.
    if (FILE *f = fopen(getenv("QV_TIME_READY"), "w")) fclose(f);
    int64_t waited = 0;
    // Each get_msec reading restarts the timer from that reading, so adding them up gives the
    // total time waited by the timer across the clock step.
    while (waited < kSubjectWaitMs) {
        u_sleep(5000);
        waited += get_msec(&timer);
    }
    gettimeofday(&w1, nullptr);
    // The wall clock's movement in whole seconds over the wait, which the parent compares with the
    // step it applied.
    printf("%lld\n", (long long)(w1.tv_sec - w0.tv_sec));
    fflush(stdout);
    // exit, not _exit: the preloaded library removes its shared memory and
    // semaphore (in /dev/shm, named by our pid) only from its destructor.
    exit(0);
}
// Forces run_subject to run before main. The value itself is never used.
[[maybe_unused]] const int subject_ran = run_subject();

}  // namespace

// ---------------------------------------------------------------------------
// Formats and parsers: known answers and limits.

TEST(NTimeFormat, KnownAnswersAndLimits) {
    struct Case {
        int64_t t, off;
        const char *http, *rfc2822, *rfc3339;
    };
    // The HTTP form is always GMT and ignores the offset. The other two apply the offset and
    // refuse unless it is a whole number of minutes and smaller than a day, and unless both the
    // UTC and the local date fall in years 1 to 9999. For example, the start of year 1 at -60 s
    // has a local date in year 0, and so is refused.
    const Case cases[] = {
        {0, 0, "Thu, 01 Jan 1970 00:00:00 GMT", "Thu, 01 Jan 1970 00:00:00 +0000", "1970-01-01T00:00:00+00:00"},
        {0, 3600, "Thu, 01 Jan 1970 00:00:00 GMT", "Thu, 01 Jan 1970 01:00:00 +0100", "1970-01-01T01:00:00+01:00"},
        {0, -5400, "Thu, 01 Jan 1970 00:00:00 GMT", "Wed, 31 Dec 1969 22:30:00 -0130", "1969-12-31T22:30:00-01:30"},
        {-1, 0, "Wed, 31 Dec 1969 23:59:59 GMT", "Wed, 31 Dec 1969 23:59:59 +0000", "1969-12-31T23:59:59+00:00"},
        {951782400, 0, "Tue, 29 Feb 2000 00:00:00 GMT", "Tue, 29 Feb 2000 00:00:00 +0000", "2000-02-29T00:00:00+00:00"},
        {-62135596800, 0, "Mon, 01 Jan 0001 00:00:00 GMT", "Mon, 01 Jan 0001 00:00:00 +0000", "0001-01-01T00:00:00+00:00"},
        {-62135596801, 0, "-", "-", "-"},
        {-62135596800, -60, "Mon, 01 Jan 0001 00:00:00 GMT", "-", "-"},  // the local date is in year 0
        {253402300799, 0, "Fri, 31 Dec 9999 23:59:59 GMT", "Fri, 31 Dec 9999 23:59:59 +0000", "9999-12-31T23:59:59+00:00"},
        {253402300800, 0, "-", "-", "-"},
        {253402300799, 86340, "Fri, 31 Dec 9999 23:59:59 GMT", "-", "-"},
        {0, 86399 / 60 * 60, "Thu, 01 Jan 1970 00:00:00 GMT", "Thu, 01 Jan 1970 23:59:00 +2359", "1970-01-01T23:59:00+23:59"},
        {0, 30, "Thu, 01 Jan 1970 00:00:00 GMT", "-", "-"},
        {0, 86400, "Thu, 01 Jan 1970 00:00:00 GMT", "-", "-"},
        {0, -86400, "Thu, 01 Jan 1970 00:00:00 GMT", "-", "-"},
        {INT64_MAX, 0, "-", "-", "-"},
        {INT64_MIN, -86340, "-", "-", "-"},  // t + offset would wrap
        {INT64_MAX, 86340, "-", "-", "-"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.t) + " " + std::to_string(c.off));
        EXPECT_EQ(http(c.t), c.http);
        EXPECT_EQ(rfc2822(c.t, c.off), c.rfc2822);
        EXPECT_EQ(rfc3339(c.t, c.off), c.rfc3339);
    }
}

TEST(NTimeFormat, BufferIsCheckedBeforeAnythingIsWritten) {
    struct Case {
        const char *name;
        size_t min;
        int (*call)(char *, size_t);
    };
    const Case cases[] = {
        {"http", N_TIME_HTTP_DATE_SIZE, [](char *b, size_t n) { return n_time_http_date(0, b, n); }},
        {"rfc2822", N_TIME_RFC2822_SIZE, [](char *b, size_t n) { return n_time_rfc2822(0, 3600, b, n); }},
        {"rfc3339", N_TIME_RFC3339_SIZE, [](char *b, size_t n) { return n_time_rfc3339(0, 3600, b, n); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> buf(c.min, 'x');
        // One byte short must return 0 and leave every byte of the buffer as it was.
        EXPECT_EQ(c.call(buf.data(), c.min - 1), 0);
        EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(c.min, 'x')) << "nothing written";
        EXPECT_EQ(c.call(nullptr, 100), 0);
        ASSERT_EQ(c.call(buf.data(), c.min), 1);
        // At exactly the minimum size, the text fills every byte but the last, which holds the
        // terminator.
        EXPECT_EQ(strlen(buf.data()), c.min - 1) << "the minimum is the text and its terminator";
    }
}

TEST(NTimeParse, KnownTexts) {
    struct Case {
        const char *text;
        const char *http, *rfc3339;  // epoch seconds, "-" for refused
    };
    // The HTTP parser accepts only the exact fixed layout: English names with their exact case,
    // the weekday that belongs to the date, a two-digit day, GMT, and no trailing byte. The RFC
    // 3339 parser reads a missing zone as UTC, accepts 'T', 't' or a space as the separator and
    // 'z' as well as 'Z', and refuses fractions, offsets without a colon, and offset hours of 24
    // or more. A local time minus its offset gives UTC, so "+23:59" at midnight is -86340.
    const Case cases[] = {
        {"Thu, 01 Jan 1970 00:00:00 GMT", "0", "-"},
        {"Fri, 01 Jan 1970 00:00:00 GMT", "-", "-"},  // wrong weekday
        {"thu, 01 Jan 1970 00:00:00 GMT", "-", "-"},
        {"Thu, 01 jan 1970 00:00:00 GMT", "-", "-"},
        {"Thu, 01 Jan 1970 00:00:00 GMT ", "-", "-"},  // 30 bytes
        {"Thu, 01 Jan 1970 00:00:00 UTC", "-", "-"},
        {"Thu, 01 Jan 1970 00:00:60 GMT", "-", "-"},
        {"Thu, 1 Jan 1970 00:00:00 GMT ", "-", "-"},
        {"Thu, 01 Jan 19x0 00:00:00 GMT", "-", "-"},
        {"Fri, 31 Dec 9999 23:59:59 GMT", "253402300799", "-"},
        {"Sun, 31 Dec 0000 23:59:59 GMT", "-", "-"},
        {"Thu, 29 Feb 2024 12:00:00 GMT", "1709208000", "-"},
        {"Thu, 29 Feb 2023 12:00:00 GMT", "-", "-"},
        {"1970-01-01T01:00:00+01:00", "-", "0"},
        {"1970-01-01T00:00:00", "-", "0"},
        {"1970-01-01 00:00:00", "-", "0"},
        {"1970-01-01t00:00:00z", "-", "0"},
        {"1970-01-01T00:00:00Z", "-", "0"},
        {"1969-12-31T22:30:00-01:30", "-", "0"},
        {"1970-01-01T00:00:00.5Z", "-", "-"},
        {"1970-01-01T00:00:00+0100", "-", "-"},
        {"1970-01-01T00:00:00+24:00", "-", "-"},
        {"1970-01-01T00:00:00+23:60", "-", "-"},
        {"1970-01-01T00:00:00+23:59", "-", "-86340"},
        {"1970-01-01T00:00:00Q", "-", "-"},
        {"2023-02-29T00:00:00Z", "-", "-"},
        {"2024-02-29T00:00:00Z", "-", "1709164800"},
        {"1900-02-29T00:00:00Z", "-", "-"},
        {"2000-02-29T00:00:00Z", "-", "951782400"},
        {"0000-01-01T00:00:00Z", "-", "-"},
        {"1970-01-01T00:00:60Z", "-", "-"},
        {"1970-01-01T24:00:00Z", "-", "-"},
        {"1970-13-01T00:00:00Z", "-", "-"},
        {"1970-01-00T00:00:00Z", "-", "-"},
        {"1970-01-01T00:00:0", "-", "-"},
        {"-970-01-01T00:00:00Z", "-", "-"},
        {"", "-", "-"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parsed_http(c.text), c.http);
        EXPECT_EQ(parsed_rfc3339(c.text), c.rfc3339);
    }
    int64_t out = 42;
    EXPECT_EQ(n_time_parse_http_date(nullptr, 29, &out), 0);
    EXPECT_EQ(n_time_parse_http_date("Thu, 01 Jan 1970 00:00:00 GMT", 29, nullptr), 0);
    EXPECT_EQ(n_time_parse_rfc3339(nullptr, 20, &out), 0);
    EXPECT_EQ(n_time_parse_rfc3339("1970-01-01T00:00:00Z", 20, nullptr), 0);
    // At length 21, the byte after 'Z' makes the length fit no form, and the text is refused.
    EXPECT_EQ(n_time_parse_rfc3339("1970-01-01T00:00:00Zx", 21, &out), 0) << "the length alone picks the zone form";
    EXPECT_EQ(out, 42) << "nothing stored on a refusal";
    // With length 19, only date and time are read, as a text with no zone, so the parser never
    // sees the 'Z'.
    EXPECT_EQ(n_time_parse_rfc3339("1970-01-01T00:00:01Zx", 19, &out), 1) << "bytes past the length are not read";
    EXPECT_EQ(out, 1);
}

// ---------------------------------------------------------------------------
// Differential checks: 10^5 random times, negative times and both year limits.

namespace {

std::vector<int64_t> random_times(size_t n) {
    // A fixed seed makes every run compare the same times. The edge values come first, and then
    // draws alternate between a range reaching 200000 seconds past both year limits and a range
    // around the epoch.
    std::mt19937_64 rng(20260101);
    std::uniform_int_distribution<int64_t> any(N_TIME_MIN_EPOCH - 200000, N_TIME_MAX_EPOCH + 200000);
    std::uniform_int_distribution<int64_t> near(-4000000000LL, 4000000000LL);
    std::vector<int64_t> v = {0, -1, 1, N_TIME_MIN_EPOCH, N_TIME_MIN_EPOCH - 1, N_TIME_MAX_EPOCH,
                              N_TIME_MAX_EPOCH + 1, 951782399, 951782400, 4107542400LL, -2203891200LL};
    while (v.size() < n) v.push_back(v.size() % 2 ? any(rng) : near(rng));
    return v;
}

// How many times each cross-check compares. The edge values come first at
// every size; the random ones only add confidence, and the Release stage
// compares all 100,000. Under the sanitizers each comparison costs tens of
// times more, while the formatters' code paths (and so what the sanitizers
// can check) are all met within the first few thousand.
constexpr size_t kXcheckTimes = qvtest::kSanitized ? 20000 : 100000;
constexpr size_t kParseTimes = qvtest::kSanitized ? 6000 : 30000;

// Whole minutes up to 23:59 either way, the range of offsets the formatters accept.
int64_t random_offset(std::mt19937_64 &rng) {
    return std::uniform_int_distribution<int64_t>(-1439, 1439)(rng) * 60;
}

}  // namespace

TEST(NTimeXcheck, FormattersAgreeWithGnuDate) {
    if (!qvtest::have_program("date")) GTEST_SKIP() << "GNU date is not installed";
    TempDir dir;
    const std::vector<int64_t> times = random_times(kXcheckTimes);
    std::string in;
    // Each time becomes an "@seconds" line, which date -f reads one per line.
    for (int64_t t : times) in.append("@").append(std::to_string(t)).append("\n");
    qvtest::write_file(dir.file("times"), in);
    std::string out;
    ASSERT_EQ(qvtest::run_command("LC_ALL=C TZ=UTC date -u -f " + dir.file("times") +
                                      " '+%Y|%a, %d %b %04Y %H:%M:%S GMT|%a, %d %b %04Y %H:%M:%S %z|%FT%T%:z'",
                                  &out),
              0);
    std::istringstream lines(out);
    size_t i = 0, in_range = 0;
    for (std::string line; std::getline(lines, line) && i < times.size(); i++) {
        SCOPED_TRACE(times[i]);
        std::vector<std::string> f;
        // Splits a line of date output at each '|' into year, HTTP, RFC 2822 and RFC 3339 fields.
        for (size_t p = 0, q; (q = line.find('|', p)) != std::string::npos || p <= line.size(); p = q + 1) {
            f.push_back(line.substr(p, q == std::string::npos ? std::string::npos : q - p));
            if (q == std::string::npos) break;
        }
        ASSERT_EQ(f.size(), 4u) << line;
        const long long year = std::stoll(f[0]);
        // A year outside 1 to 9999 must be refused by all three formatters, whatever date printed
        // for it.
        if (year < 1 || year > 9999) {
            EXPECT_EQ(http(times[i]), "-");
            EXPECT_EQ(rfc2822(times[i], 0), "-");
            EXPECT_EQ(rfc3339(times[i], 0), "-");
            continue;
        }
        in_range++;
        EXPECT_EQ(http(times[i]), f[1]);
        EXPECT_EQ(rfc2822(times[i], 0), f[2]);
        EXPECT_EQ(rfc3339(times[i], 0), f[3]);
    }
    // Every time must have had a line of date output.
    EXPECT_EQ(i, times.size()) << "one line of date per time";
    // Most of the random times lie inside the accepted years, so most comparisons check text
    // rather than refusals.
    EXPECT_GT(in_range, times.size() * 9 / 10);
}

TEST(NTimeXcheck, FormattersAgreeWithPythonAtRandomOffsets) {
    const std::vector<int64_t> times = random_times(kXcheckTimes);
    std::mt19937_64 rng(7);
    std::vector<int64_t> offs;
    std::vector<std::string> req;
    for (int64_t t : times) {
        offs.push_back(random_offset(rng));
        req.push_back("fmt " + std::to_string(t) + " " + std::to_string(offs.back()));
    }
    const auto ans = qvtest::xcheck_ok("time_xcheck.py", req);
    size_t both = 0;
    for (size_t i = 0; i < times.size(); i++) {
        SCOPED_TRACE(req[i]);
        ASSERT_EQ(ans[i].size(), 3u);
        EXPECT_EQ(http(times[i]), spaced(ans[i][0]));
        EXPECT_EQ(rfc2822(times[i], offs[i]), spaced(ans[i][1]));
        EXPECT_EQ(rfc3339(times[i], offs[i]), ans[i][2]);
        // Counts the times whose local date stayed in range at their offset, that is, those where
        // the RFC 2822 answer was not a refusal.
        both += ans[i][1] != "-";
    }
    EXPECT_GT(both, times.size() * 9 / 10);
}

TEST(NTimeXcheck, ParsersAgreeWithPythonOnValidAndMutatedTexts) {
    // Start from texts Python wrote, then damage some: a byte replaced, a case
    // flipped, a byte dropped or added, so that every check of the syntax and
    // of the calendar is met from both sides.
    const std::vector<int64_t> times = random_times(kParseTimes);
    std::mt19937_64 rng(99);
    std::vector<std::string> fmt_req;
    for (int64_t t : times) fmt_req.push_back("fmt " + std::to_string(t) + " " + std::to_string(random_offset(rng)));
    const auto formatted = qvtest::xcheck_ok("time_xcheck.py", fmt_req);
    // Digits are repeated several times, so most replacements keep the text looking like a date,
    // and the checks of the calendar are met as well as those of the syntax.
    const std::string alphabet = "0123456789012345678901234567890123456789 :-+TtZzGMTJanFebDecThuFriSunx,.";
    auto mutate = [&](std::string s) {
        // One mutation in six leaves the text as it is, so valid texts stay common. The others
        // replace a byte, flip its 0x20 bit (which changes the case of letters), delete a byte or
        // insert one.
        const unsigned kind = (unsigned)(rng() % 6);
        if (s.empty() || kind == 0) return s;
        const size_t at = rng() % s.size();
        if (kind == 1 || kind == 2) s[at] = alphabet[rng() % alphabet.size()];
        if (kind == 3) s[at] = (char)(s[at] ^ 0x20);
        if (kind == 4) s.erase(at, 1);
        if (kind == 5) s.insert(at, 1, alphabet[rng() % alphabet.size()]);
        return s;
    };
    std::vector<std::string> texts, req;
    std::vector<bool> is_http;
    for (const auto &f : formatted) {
        // Times that Python refused to format give no text to parse.
        if (f.size() != 3 || f[0] == "-") continue;
        std::string h = mutate(spaced(f[0]));
        std::string r = mutate(f[2]);
        // One text in four is cut down to date and time, with or without a trailing "Z", to reach
        // the forms with no zone or no offset.
        if (rng() % 4 == 0 && r.size() >= 25) r = r.substr(0, 19) + (rng() % 2 ? "Z" : "");
        // One in eight gets its date-time separator replaced by a space, 't' or 'T'.
        if (rng() % 8 == 0 && r.size() > 10) r[10] = " tT"[rng() % 3];
        texts.push_back(h), is_http.push_back(true), req.push_back("http " + qvtest::hex_word(h));
        texts.push_back(r), is_http.push_back(false), req.push_back("rfc3339 " + qvtest::hex_word(r));
    }
    const auto ans = qvtest::xcheck_ok("time_xcheck.py", req);
    size_t accepted = 0, refused = 0;
    for (size_t i = 0; i < texts.size(); i++) {
        SCOPED_TRACE(texts[i]);
        ASSERT_EQ(ans[i].size(), 1u);
        const std::string ours = is_http[i] ? parsed_http(texts[i]) : parsed_rfc3339(texts[i]);
        EXPECT_EQ(ours, ans[i][0]);
        (ours == "-" ? refused : accepted)++;
    }
    // Both outcomes must be common, so the comparison covers acceptance as well as refusal.
    EXPECT_GT(accepted, texts.size() / 4);
    EXPECT_GT(refused, texts.size() / 10);
}

// ---------------------------------------------------------------------------
// Timers and sleeps against CLOCK_MONOTONIC. Bounds are generous below and
// loose above: only a broken clock or unit can miss them, not a busy machine.

TEST(NTimeTimer, NullTimerIsRefused) {
    LogCapture cap;
    // Each call with a null timer returns 0 and logs the same check.
    EXPECT_EQ(start_HiTimer(nullptr), 0);
    EXPECT_EQ(get_usec(nullptr), 0);
    EXPECT_EQ(get_msec(nullptr), 0);
    EXPECT_EQ(get_sec(nullptr), 0);
    EXPECT_TRUE(cap.contains("if( !(timer) ) assert"));
}

TEST(NTimeTimer, ReadingsTruncateAndRestartAtTheReading) {
    struct Case {
        const char *name;
        int64_t (*read)(N_TIME *);
        int64_t unit_us;
        int64_t back_us;  // how far before now the previous reading is placed
    };
    const Case cases[] = {
        {"msec 1.9 ms", get_msec, 1000, 1900},
        {"msec 2.5 s", get_msec, 1000, 2500000},
        {"sec 1.9 s", get_sec, 1000000, 1900000},
        {"usec 0.75 s", get_usec, 1, 750000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        N_TIME t;
        ASSERT_EQ(start_HiTimer(&t), 1);
        // A fresh timer starts with a delta of 0.
        EXPECT_EQ(t.delta, 0);
        // Put the previous reading c.back_us before now, with a microsecond
        // part above now's half the time so that the borrow path is taken.
        const int64_t prev = mono_us() - c.back_us;
        t.start_time.tv_sec = prev / 1000000;
        t.start_time.tv_usec = prev % 1000000;
        const int64_t v = c.read(&t);
        const int64_t cur = (int64_t)t.current_time.tv_sec * 1000000 + t.current_time.tv_usec;
        EXPECT_GE(cur - prev, c.back_us);
        // The upper bound allows five seconds, so only a wrong unit fails here, not a slow
        // machine.
        EXPECT_LT(cur - prev, c.back_us + 5000000);
        // For example, "msec 1.9 ms" reads 1 when the elapsed time is under 2000 µs.
        EXPECT_EQ(v, (cur - prev) / c.unit_us) << "whole units, the rest dropped";
        EXPECT_EQ(t.delta, v);
        EXPECT_EQ(t.start_time.tv_sec, t.current_time.tv_sec) << "the next reading counts from this one";
        EXPECT_EQ(t.start_time.tv_usec, t.current_time.tv_usec);
    }
}

TEST(NTimeTimer, SleepsAndReadingsMatchTheMonotonicClock) {
    N_TIME t;
    ASSERT_EQ(start_HiTimer(&t), 1);
    const int64_t before = mono_us();
    // Sleeps 60000 µs, that is 60 ms.
    u_sleep(60000);
    const int64_t measured = get_usec(&t);
    const int64_t outer = mono_us() - before;
    EXPECT_GE(outer, 60000) << "u_sleep slept at least its time";
    EXPECT_GE(measured, 60000);
    // The timer started a moment before "before" was taken, so its reading may exceed the outer
    // measure slightly. One millisecond is allowed for that.
    EXPECT_LE(measured, outer + 1000) << "the reading lies within what the monotonic clock saw";
    EXPECT_LT(outer, 10000000);

    const int64_t b2 = mono_us();
    // Zero and negative times, down to INT32_MIN, must each return promptly.
    u_sleep(-1);
    u_sleep(0);
    u_sleep(INT32_MIN);
    // Returns, rather than sleeping a negative time read as a huge one; not a speed check.
    EXPECT_LT(mono_us() - b2, qvtest::kWaitMs * 1000LL) << "a negative time returns";
    // get_usec restarted the timer at its reading, and only the short sleeps above have passed
    // since, so whole seconds read 0.
    EXPECT_EQ(get_sec(&t), 0);
}

namespace {
// Does nothing. It only makes SIGALRM interrupt the sleep instead of ending the process.
void on_alarm(int) {}
}  // namespace

TEST(NTimeTimer, SleepIsNotCutShortBySignals) {
    struct sigaction sa {}, old{};
    sa.sa_handler = on_alarm;  // no SA_RESTART: nanosleep returns EINTR
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    struct itimerval it {}, off{};
    // Fires every 20 ms, so a 200 ms sleep is interrupted several times and must keep sleeping for
    // what remains each time.
    it.it_value.tv_usec = 20000;
    it.it_interval.tv_usec = 20000;
    ASSERT_EQ(setitimer(ITIMER_REAL, &it, nullptr), 0);
    const int64_t before = mono_us();
    u_sleep(200000);
    const int64_t slept = mono_us() - before;
    // The interval timer and the previous handler are restored before the check, so a failure does
    // not leave the alarm running.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_GE(slept, 200000);
}

namespace {

// What libfaketime leaves in /dev/shm for process `pid`, removed; the names
// that were there.
std::vector<std::string> take_faketime_leftovers(pid_t pid) {
    // Lists and removes the shared-memory and semaphore files that libfaketime names after the
    // process id.
    std::vector<std::string> left;
    for (const char *name : {"faketime_shm_", "sem.faketime_sem_"}) {
        const std::string path = std::string("/dev/shm/").append(name).append(std::to_string(pid));
        if (qvtest::exists(path)) {
            left.push_back(path);
            unlink(path.c_str());
        }
    }
    return left;
}

}  // namespace

TEST(NTimeTimer, ClockStepMakesNoTimeOutEarlyOrEndless) {
    if (access(kFaketimeLib, R_OK) != 0) GTEST_SKIP() << "libfaketime is not installed";
    // Preloaded ahead of a sanitizer runtime, libfaketime's start-up races the
    // runtime's own first clock reads and now and then never finishes; the
    // timer's logic is the same in the plain build, which runs this.
    if (qvtest::kSanitized) GTEST_SKIP() << "libfaketime cannot be preloaded reliably ahead of a sanitizer runtime";
    for (const char *step : {"+1d", "-1d"}) {
        SCOPED_TRACE(step);
        TempDir dir;
        const std::string ts = dir.file("faketime"), ready = dir.file("ready"), out = dir.file("out");
        // The timestamp file starts with no offset, so the wall clock is real until the subject
        // reports that its timer has started.
        qvtest::write_file(ts, "+0\n");
        const int64_t t0 = mono_us();
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child sets its environment and then executes this binary again, so the preload
            // takes effect and run_subject runs during static initialisation.
            setenv("QV_TIME_SUBJECT", "step", 1);
            setenv("QV_TIME_READY", ready.c_str(), 1);
            setenv("LD_PRELOAD", kFaketimeLib, 1);
            setenv("FAKETIME_TIMESTAMP_FILE", ts.c_str(), 1);
            setenv("FAKETIME_NO_CACHE", "1", 1);
            // A clock step moves the wall clock only, as settimeofday does.
            setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // The subject's stdout goes to a file, from which the parent later reads the
            // wall-clock movement.
            if (fd >= 0) dup2(fd, 1);
            const std::string self = qvtest::self_exe();
            execl(self.c_str(), self.c_str(), (char *)nullptr);
            // Reached only if execl fails. 127 is not the 0 the parent requires.
            _exit(127);
        }
        EXPECT_TRUE(qvtest::wait_until([&] { return qvtest::exists(ready); }, qvtest::kWaitMs));
        // The clock step is applied only after the ready file appears, that is, while the timer is
        // running.
        qvtest::write_file(ts, std::string(step) + "\n");
        int status = 0;
        // A subject that has not ended within the wait limit is killed, so the test never hangs.
        bool ended = qvtest::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, qvtest::kWaitMs);
        const int64_t elapsed_ms = (mono_us() - t0) / 1000;
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        // The subject cleaned up after itself: nothing of it stays in /dev/shm.
        EXPECT_EQ(take_faketime_leftovers(pid), std::vector<std::string>{});
        ASSERT_TRUE(ended) << "the time-out never expired after the clock went " << step;
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // Elapsed time is measured on the monotonic clock from before the fork, so a subject that
        // finished early would show less than its 1500 ms wait.
        EXPECT_GE(elapsed_ms, kSubjectWaitMs) << "the time-out expired early";
        const long long wall = std::stoll(qvtest::read_file(out));
        // The wall clock must have moved by the step, one day either way, within 60 seconds.
        const long long expect = step[0] == '+' ? 86400 : -86400;
        EXPECT_NEAR(wall, expect, 60) << "the wall clock did step under the subject";
    }
}

TEST(NTimePause, PromptsReadsOneCharacterAndLogsTheOutcome) {
    const std::string self = qvtest::self_exe();
    struct Case {
        const char *input, *log;
    } cases[] = {
        {"printf 'x\\n'", "Enter key was pressed !"},
        {"true", "No matching characters"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        std::string out;
        // The subject is this binary started in "pause" mode with its stdin piped from the shell
        // command. Log output is merged into stdout so one capture holds both the prompt and the
        // log.
        const int rc = qvtest::run_command(std::string(c.input) + " | QV_TIME_SUBJECT=pause '" + self + "' 2>&1", &out);
        EXPECT_EQ(rc, 1) << "the result of writing the newline";
        // The first 26 characters of the output must be the prompt.
        EXPECT_EQ(out.substr(0, 26), "Press enter to continue...");
        EXPECT_NE(out.find(c.log), std::string::npos) << out;
        EXPECT_EQ(out.back(), '\n');
    }
}
