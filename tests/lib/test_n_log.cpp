// Levelled logging: threshold and modes, the exact line form with and without
// colours, log files, the system logger against a real receiver, the
// thread-safe log file, vasprintf/asprintf and the library-wide failure forms.
#include "n_log.h"
#include "qv_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <pty.h>
#include <regex>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Read by run_scenario, which copies every entry of this process's environment into the child's
// before adding the two scenario variables.
extern char **environ;

// fdopen and pthread_mutex_destroy are replaced in this program. Both forward
// to the next definition (the C library's, or the sanitizer's wrapper of it)
// unless a test has armed a failure or a count; the module, linked in
// statically, calls these.
namespace {
// The fdopen replacement exchanges this back to 0 when it fires, so a test that armed it can check
// afterwards that it reads 0, which proves fdopen was really called.
std::atomic<int> g_fdopen_fail_errno{0};  // non-zero: the next fdopen fails once, with this errno
std::atomic<int> g_fdopen_failed_fd{-1};  // the descriptor the failed call was given
// A test stores 0 to start counting and exchanges -1 back in straight after the call under test,
// so destroys done by later cleanup are not counted.
std::atomic<int> g_mutex_destroys{-1};    // counts calls while not -1
}  // namespace

// The exchange reads the armed errno and disarms it in one step, so each arming makes exactly one
// call fail. The descriptor that call received is recorded so the test can check it was closed
// afterwards. If the lookup of the next fdopen found nothing, every call fails with ENOSYS.
extern "C" FILE *fdopen(int fd, const char *mode) noexcept {
    using fn = FILE *(*)(int, const char *);
    // A function-local static: the lookup runs once, on the first call, and later calls reuse the
    // pointer.
    static const fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "fdopen"));
    if (int e = g_fdopen_fail_errno.exchange(0); e != 0 || !real) {
        g_fdopen_failed_fd = fd;
        errno = e ? e : ENOSYS;
        return nullptr;
    }
    return real(fd, mode);
}

// Counts without racing other threads: on a failed compare_exchange_weak, n is reloaded with the
// current value and the loop tries again. If a test has meanwhile put -1 back, the loop ends and
// nothing is counted. The real destroy always runs, counted or not.
extern "C" int pthread_mutex_destroy(pthread_mutex_t *m) noexcept {
    using fn = int (*)(pthread_mutex_t *);
    static const fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "pthread_mutex_destroy"));
    int n = g_mutex_destroys.load();
    while (n >= 0 && !g_mutex_destroys.compare_exchange_weak(n, n + 1)) {
    }
    // Gives the error number ENOSYS rather than destroying anything when the next definition could
    // not be found.
    return real ? real(m) : ENOSYS;
}

namespace {

using qvtest::LogCapture;
using qvtest::TempDir;
using qvtest::read_file;
using qvtest::write_file;

// Escapes every regex metacharacter so that literal text matches only itself inside a std::regex.
// For example "( p *)calloc( 5" becomes "\( p \*\)calloc\( 5". Characters not in the set are
// copied unchanged.
std::string re_quote(const std::string &s) {
    static const std::string special = R"(\^$.|?*+()[]{}/)";
    std::string r;
    for (char c : s) {
        if (special.find(c) != std::string::npos) r += '\\';
        r += c;
    }
    return r;
}

// Splits on '\n' and drops the newline. "a\nb\n" gives {"a","b"}, "a\n\nb\n" gives {"a","","b"},
// and an empty text gives no lines, so a capture with nothing in it has size 0.
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    if (start < text.size()) lines.push_back(text.substr(start));  // an unterminated tail is a fault too
    return lines;
}

// How a line written from this process may start and end: when the suite
// runs on a terminal, the first threshold it sets turns colours on for good.
const std::string kAnyColour = "(?:\x1b\\[3[0-7]m)?";
// Both groups are non-capturing, so adding them to a pattern leaves the numbering of that
// pattern's own capture groups unchanged; LibraryPreconditionsNameTheirCondition relies on this
// for m[1] and m[2].
const std::string kAnyReset = "(?:\x1b\\[0m)?";

// ---------------------------------------------------------------------------
// Scenarios that need the module's start-up state run in a fresh copy of this
// program, chosen by the environment before main() runs. fork() alone would
// inherit the threshold and the colour flag that earlier tests set, and the
// colour flag can never be cleared. A scenario writes what it produced into
// the directory it is given; the test in the parent checks it.

const char *const kScenarioEnv = "QV_LOG_SCENARIO";
// Holds the scratch directory; scenario_syslog replaces it with "." after changing into that
// directory.
const char *const kDirEnv = "QV_LOG_DIR";
// The parent's syslog test turns this exit status into a skip. Any other non-zero status counts as
// a failure.
constexpr int kScenarioSkip = 77;

// Read afresh on each call, so once scenario_syslog has set the variable to "." every path built
// from it is relative to the working directory.
std::string scenario_dir() { return getenv(kDirEnv); }

// Facts that only the scenario can observe go to "report", one per line.
void report(const std::string &line) {
    // Appends by reading the whole report back and writing it out again with the new line at the
    // end. The parent then reads one fact per line in call order.
    std::string path = scenario_dir() + "/report";
    write_file(path, read_file(path) + line + "\n");
}

// The threshold sequence both sides agree on. The mode values must leave the
// threshold alone; levels are logged in every phase.
constexpr int kNoSet = INT_MIN;
// Each phase applies up to two set_log_level calls and then expects a threshold. The second call
// exists only so the syslog phase can switch back to standard error, where the parent reads what
// was logged.
struct ThresholdPhase {
    const char *what;
    int set_first, set_second;  // values given to set_log_level before logging
    int threshold;              // what get_log_level() must say afterwards
};
// The thresholds the parent expects here show LOG_INFO as 6, LOG_CRIT as 2, LOG_EMERG as 0 and
// LOG_NULL as -1. The three mode entries expect the threshold of the phase before them.
constexpr ThresholdPhase kPhases[] = {
    {"nothing set yet", kNoSet, kNoSet, -1},
    {"threshold 6", LOG_INFO, kNoSet, 6},
    {"file mode keeps threshold 6", LOG_FILE, kNoSet, 6},
    {"threshold 2", LOG_CRIT, kNoSet, 2},
    {"stderr mode keeps threshold 2", LOG_STDERR, kNoSet, 2},
    {"syslog mode keeps threshold 2", LOG_SYSJRNL, LOG_STDERR, 2},
    {"threshold 0", LOG_EMERG, kNoSet, 0},
    {"threshold -1 again", LOG_NULL, kNoSet, -1},
};
// Covers one level below 0 and one above the named levels. The parent never expects level -1 to be
// printed, even in phases whose threshold is -1.
constexpr int kLowestLogged = -1, kHighestLogged = 8;

int scenario_threshold() {
    int phase = 0;
    for (const auto &p : kPhases) {
        if (p.set_first != kNoSet) set_log_level(p.set_first);
        if (p.set_second != kNoSet) set_log_level(p.set_second);
        report(std::to_string(get_log_level()));
        for (int level = kLowestLogged; level <= kHighestLogged; level++)
            _n_log(level, "src/demo.cpp", "demo_func", 1, "phase %d level %d", phase, level);
        phase++;
    }
    return 0;
}

// Each level 0..8 is logged from line 100 + level.
constexpr int kFormBaseLine = 100;

// Writes nine level lines, then one with null file and function names and one with a null format,
// all into "log". After standard output has been redirected it writes a single line into "log2". A
// non-zero exit tells the parent that a setup step failed.
int scenario_form() {
    const std::string dir = scenario_dir();
    if (!set_log_file((dir + "/log").c_str())) return 1;
    set_log_level(8);
    for (int level = 0; level <= 8; level++)
        _n_log(level, "src/demo.cpp", "demo_func", kFormBaseLine + level, "level %d says %s", level, "hi");
    // The parent expects both null names to be printed as "NULL".
    _n_log(LOG_ERR, nullptr, nullptr, 7, "%s", "null names");
    // A null format, called through a pointer: the compiler's format check
    // would refuse what this line is here to try.
    void (*const log_unchecked)(int, const char *, const char *, int, const char *, ...) = _n_log;
    log_unchecked(LOG_ERR, "src/demo.cpp", "demo_func", 9, nullptr);

    // standard output stops being a terminal: a new threshold must not turn
    // colours off again, and a new log file gets them too
    int devnull = open("/dev/null", O_WRONLY);
    // dup2 replaces descriptor 1 in place. The module's later calls therefore see standard output
    // as /dev/null, whatever the parent had attached to it.
    if (devnull < 0 || dup2(devnull, STDOUT_FILENO) < 0) return 1;
    close(devnull);
    set_log_level(LOG_DEBUG);
    if (!set_log_file((dir + "/log2").c_str())) return 1;
    // The parent expects this to be the only line in log2, coloured yellow only in the
    // pseudo-terminal run.
    _n_log(LOG_WARNING, "src/demo.cpp", "demo_func", 10, "after");
    return 0;
}

bool is_socket(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The receiver runs in a private mount namespace where scratch directories
// cover /dev (so its socket /dev/log is created there) and /run (its pid
// file); the machine's own /dev and /run are never touched.
int scenario_syslog() {
    // Creating a mount namespace usually needs privilege. Failing here is reported as a skip
    // rather than a failure.
    if (unshare(CLONE_NEWNS) != 0) {
        report(std::string("unshare(CLONE_NEWNS) failed: ") + strerror(errno));
        return kScenarioSkip;
    }
    // A non-empty string from make_mounts_private explains why it failed. Once it succeeds, the
    // bind mounts below stay inside this namespace.
    if (std::string why = qvtest::make_mounts_private(); !why.empty()) {
        report(why);
        return kScenarioSkip;
    }
    // The scratch directory may lie under /dev (TMPDIR on /dev/shm), which the
    // bind below covers: from here on it is reached through the working
    // directory, by this process and the receiver it starts.
    if (chdir(scenario_dir().c_str()) != 0 || setenv(kDirEnv, ".", 1) != 0) return 1;
    const std::string dir = scenario_dir(), dev = dir + "/dev", run = dir + "/run";
    if (mkdir(dev.c_str(), 0755) || mkdir(run.c_str(), 0755)) return 1;
    // Creates an empty file for the real /dev/null to be bound onto. This has to happen before the
    // next mount hides the real /dev, or the scratch /dev would have no null device.
    write_file(dev + "/null", "");
    // MS_REC on the /dev bind carries the nested null bind along with it. /run gets a plain bind,
    // since the receiver only needs an empty place for its pid file.
    if (mount("/dev/null", (dev + "/null").c_str(), nullptr, MS_BIND, nullptr) ||
        mount(dev.c_str(), "/dev", nullptr, MS_BIND | MS_REC, nullptr) ||
        mount(run.c_str(), "/run", nullptr, MS_BIND, nullptr)) {
        report(std::string("bind mounts failed: ") + strerror(errno));
        return kScenarioSkip;
    }

    const std::string messages = dir + "/messages";
    // Starts busybox syslogd in the foreground (-n), writing the messages it receives to the
    // "messages" file (-O). The ChildProcess handle is stopped explicitly before the scenario
    // returns.
    qvtest::ChildProcess syslogd({"busybox", "syslogd", "-n", "-O", messages}, dir + "/syslogd.out");
    // Logging before the socket exists would have no receiver, so the scenario waits for /dev/log
    // to appear or gives up after the shared timeout.
    if (!qvtest::wait_until([] { return is_socket("/dev/log"); }, qvtest::kWaitMs)) {
        report("busybox syslogd did not create /dev/log");
        return 1;
    }

    // A log file is set first so the parent can check that syslog mode writes nothing to it.
    if (!set_log_file((dir + "/stream").c_str())) return 1;
    if (!open_sysjrnl("qvtest")) return 1;
    set_log_level(LOG_INFO);
    // The threshold is set before the mode because the mode value leaves the threshold at 6. That
    // is why the LOG_DEBUG line that follows is dropped.
    set_log_level(LOG_SYSJRNL);
    _n_log(LOG_ERR, "src/demo.cpp", "demo_func", 31, "syslog says %s", "hello");
    _n_log(LOG_DEBUG, "src/demo.cpp", "demo_func", 32, "above the threshold");
    // Makes the next allocation fail, which is the buffer for "lost 1". The parent expects two
    // syslog lines from this call: the calloc failure reported from inside vasprintf, and a
    // warning carrying "<log: vasprintf failed>".
    n_alloc_fail_after(0);  // the message's own buffer
    _n_log(LOG_WARNING, "src/demo.cpp", "demo_func", 33, "lost %d", 1);
    _n_log(LOG_INFO, "src/demo.cpp", "demo_func", 34, "last line");
    // datagrams arrive in order: once the last line is in, so is every other
    bool seen = qvtest::wait_until([&] { return read_file(messages).find("last line") != std::string::npos; }, qvtest::kWaitMs);
    // The receiver is stopped once the last line is seen or the wait times out. The journal is
    // closed afterwards.
    syslogd.stop();
    close_sysjrnl();
    // The scenario still exits 0, but the parent requires the report to be empty, so this line
    // alone makes the test fail.
    if (!seen) report("the receiver never wrote the last line");
    return 0;
}

struct Scenario {
    const char *name;
    int (*run)();
};
// Looked up by the value of QV_LOG_SCENARIO. The name given to run_scenario must match one of
// these entries exactly.
constexpr Scenario kScenarios[] = {
    {"threshold", scenario_threshold},
    {"form", scenario_form},
    {"syslog", scenario_syslog},
};

// A namespace-scope initializer, so it runs before main. In a copy started by run_scenario it runs
// the chosen scenario and leaves with _exit, so the test framework never starts and no static
// destructors run. An unknown name exits with 126. Without the variable it yields 0 and the normal
// test run goes on.
[[maybe_unused]] const int scenario_dispatch = [] {
    const char *name = getenv(kScenarioEnv);
    if (!name) return 0;
    for (const auto &s : kScenarios)
        if (!strcmp(s.name, name)) _exit(s.run());
    _exit(126);
}();

enum class Stdout { DevNull, Pipe, Pty };

// The pid is kept because the syslog test expects it in the LOG_PID stamp. Both fields are -1 when
// the pipe or the fork failed.
struct ScenarioRun {
    pid_t pid;
    int status;  // as waitpid gives it
};

// Runs one scenario in a fresh copy of this program with standard output as
// asked and standard error in <dir>/stderr.
ScenarioRun run_scenario(const char *name, const TempDir &dir, Stdout out) {
    // The strings in env_text own the text and envp only points into them. Both are built before
    // forking, so the child execs with pointers into its own copy of that memory.
    std::vector<std::string> env_text;
    for (char **e = environ; *e; e++) env_text.emplace_back(*e);
    env_text.push_back(std::string(kScenarioEnv) + "=" + name);
    env_text.push_back(std::string(kDirEnv) + "=" + dir.path);
    std::vector<char *> envp;
    for (auto &e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string err_path = dir.file("stderr");
    // A writable array, because execve takes pointers to non-const char.
    char arg0[] = "test_n_log";
    char *argv[] = {arg0, nullptr};

    int pipe_fds[2] = {-1, -1};
    int master = -1;
    pid_t pid;
    if (out == Stdout::Pty) {
        // forkpty attaches the child's standard descriptors to the terminal's slave side. The
        // child then moves standard error and standard input elsewhere, so only standard output
        // stays on the terminal.
        pid = forkpty(&master, nullptr, nullptr, nullptr);
    } else {
        // A pipe is made only in Pipe mode. In DevNull mode pipe_fds stays -1, and no reading is
        // done later.
        if (out == Stdout::Pipe && pipe(pipe_fds) != 0) return {-1, -1};
        pid = fork();
    }
    if (pid < 0) return {-1, -1};
    if (pid == 0) {
        // O_CLOEXEC keeps these three originals out of the exec'd program. The copies dup2 makes
        // on 0, 1 and 2 do not inherit the flag and survive the exec.
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
        // Exit status 125 tells the parent the child could not set up its descriptors. The
        // scenario never ran.
        if (err < 0 || null_in < 0 || null_out < 0) _exit(125);
        dup2(err, STDERR_FILENO);
        dup2(null_in, STDIN_FILENO);
        if (out == Stdout::DevNull) dup2(null_out, STDOUT_FILENO);
        if (out == Stdout::Pipe) {
            dup2(pipe_fds[1], STDOUT_FILENO);
            close(pipe_fds[0]);
            close(pipe_fds[1]);
        }
        // Runs this same test binary again, with the scenario variables that make the dispatcher
        // take over before main.
        execve("/proc/self/exe", argv, envp.data());
        // Reached only if execve failed, which the parent sees as exit status 127.
        _exit(127);
    }
    // drain whatever the child puts on its standard output so it never blocks
    int reader = out == Stdout::Pty ? master : pipe_fds[0];
    // The parent must drop its copy of the write end. Otherwise read would never see end-of-file
    // and the loop below would block forever.
    if (out == Stdout::Pipe) close(pipe_fds[1]);
    if (reader >= 0) {
        char buf[512];
        // Discards everything until read returns 0 or -1, which happens once every writer has gone
        // from the pipe or the terminal. Without draining, a child that fills the pipe would block
        // and waitpid would never return.
        while (read(reader, buf, sizeof buf) > 0) {
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // closing a pty master hangs up its session: only once the child is gone
    if (reader >= 0) close(reader);
    return {pid, status};
}

bool exited_ok(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string describe(int status) {
    if (WIFEXITED(status)) return "scenario exited with " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "scenario killed by signal " + std::to_string(WTERMSIG(status));
    return "scenario wait status " + std::to_string(status);
}

// ---------------------------------------------------------------------------

TEST(LogThreshold, NothingBeforeTheLevelAndModesKeepTheThreshold) {
    TempDir dir;
    // Standard output is /dev/null, so the lines on standard error carry no colour codes and the
    // plain pattern below fits them.
    int status = run_scenario("threshold", dir, Stdout::DevNull).status;
    ASSERT_TRUE(exited_ok(status)) << describe(status);

    std::vector<std::string> levels = split_lines(read_file(dir.file("report")));
    ASSERT_EQ(levels.size(), std::size(kPhases));
    std::vector<std::string> expected;
    for (size_t i = 0; i < std::size(kPhases); i++) {
        SCOPED_TRACE(kPhases[i].what);
        EXPECT_EQ(levels[i], std::to_string(kPhases[i].threshold));
        // For example, phase 1 has threshold 6 and expects levels 0 to 6, seven lines. Phase 0 and
        // phase 7 have threshold -1 and expect none at all.
        for (int level = kLowestLogged; level <= kHighestLogged; level++)
            if (level != -1 && level <= kPhases[i].threshold)
                expected.push_back("phase " + std::to_string(i) + " level " + std::to_string(level));
    }

    std::vector<std::string> got;
    // Group 1 keeps only the message, so the comparison below checks which lines came out and in
    // what order. Any stray or malformed line fails the ASSERT instead.
    const std::regex line_re("^[A-Z]+:[0-9]+:src/demo\\.cpp->demo_func:1 (phase [0-9]+ level -?[0-9]+)$");
    for (const auto &line : split_lines(read_file(dir.file("stderr")))) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
        got.push_back(m[1]);
    }
    EXPECT_EQ(got, expected);
}

struct LevelRow {
    int level;
    const char *name;  // null: any upper-case name (the table has no row above 7)
    const char *colour;
};
// Level 8 has no name in the module's table, so its row matches any upper-case name. Its colour is
// still checked.
const LevelRow kLevelRows[] = {
    {0, "EMERG", "\x1b[31m"}, {1, "ALERT", "\x1b[35m"},   {2, "CRITICAL", "\x1b[31m"},
    {3, "ERR", "\x1b[31m"},   {4, "WARNING", "\x1b[33m"}, {5, "NOTICE", "\x1b[32m"},
    {6, "INFO", "\x1b[36m"},  {7, "DEBUG", "\x1b[34m"},   {8, nullptr, "\x1b[37m"},
};

struct StdoutRow {
    const char *what;
    Stdout out;
    bool colours;
};
// Colours are expected only when standard output is a pseudo-terminal.
const StdoutRow kStdoutRows[] = {
    {"stdout a pseudo-terminal", Stdout::Pty, true},
    {"stdout a pipe", Stdout::Pipe, false},
    {"stdout /dev/null", Stdout::DevNull, false},
};

// The whole line, colour to newline: "%s%s:%jd:%s->%s:%d " message "%s\n".
std::string line_pattern(bool colours, const char *colour, const std::string &name, const std::string &file,
                         const std::string &func, int line, const std::string &message) {
    // The level name goes in unquoted so a caller may pass a regex such as "[A-Z]+". Group 1
    // captures the epoch seconds. For example (false, "ERR", "NULL", "NULL", 7, "null names")
    // gives "^ERR:([0-9]+):NULL->NULL:7 null names$".
    std::string p = "^";
    if (colours) p += re_quote(colour);
    p += name + ":([0-9]+):" + re_quote(file) + "->" + re_quote(func) + ":" + std::to_string(line) + " " +
         re_quote(message);
    if (colours) p += re_quote("\x1b[0m");
    return p + "$";
}

TEST(LogLineForm, ExactLinesWithAndWithoutATerminal) {
    for (const auto &row : kStdoutRows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        // The scenario's timestamps must lie between these two readings of the clock, taken around
        // the child's whole run.
        const intmax_t before = time(nullptr);
        int status = run_scenario("form", dir, row.out).status;
        const intmax_t after = time(nullptr);
        ASSERT_TRUE(exited_ok(status)) << describe(status);

        const std::string log = read_file(dir.file("log"));
        const std::string log2 = read_file(dir.file("log2"));
        if (!row.colours) {
            EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
            EXPECT_EQ(log2.find('\x1b'), std::string::npos) << log2;
        }
        ASSERT_FALSE(log.empty());
        ASSERT_EQ(log.back(), '\n');
        std::vector<std::string> lines = split_lines(log);
        // Nine level lines plus the null-names line and the null-format line make 11.
        ASSERT_EQ(lines.size(), std::size(kLevelRows) + 2) << log;

        for (size_t i = 0; i < std::size(kLevelRows); i++) {
            const LevelRow &lv = kLevelRows[i];
            SCOPED_TRACE("level " + std::to_string(lv.level));
            std::regex re(line_pattern(row.colours, lv.colour, lv.name ? lv.name : "[A-Z]+", "src/demo.cpp",
                                       "demo_func", kFormBaseLine + lv.level,
                                       "level " + std::to_string(lv.level) + " says hi"));
            std::smatch m;
            ASSERT_TRUE(std::regex_match(lines[i], m, re)) << lines[i];
            intmax_t epoch = std::stoll(m[1]);
            EXPECT_GE(epoch, before);
            EXPECT_LE(epoch, after);
        }
        const char *red = "\x1b[31m";
        EXPECT_TRUE(std::regex_match(lines[9], std::regex(line_pattern(row.colours, red, "ERR", "NULL", "NULL", 7,
                                                                      "null names"))))
            << lines[9];
        EXPECT_TRUE(
            std::regex_match(lines[10], std::regex(line_pattern(row.colours, red, "ERR", "src/demo.cpp", "demo_func", 9, ""))))
            << lines[10];

        // colours, once on, outlive the terminal and reach a new log file
        std::vector<std::string> lines2 = split_lines(log2);
        ASSERT_EQ(lines2.size(), 1u) << log2;
        EXPECT_TRUE(std::regex_match(lines2[0], std::regex(line_pattern(row.colours, "\x1b[33m", "WARNING",
                                                                        "src/demo.cpp", "demo_func", 10, "after"))))
            << lines2[0];
        // Every line went to the log files, so nothing may have reached standard error.
        EXPECT_EQ(read_file(dir.file("stderr")), "");
    }
}

TEST(LogSyslog, LinesReachARealReceiverAndNotTheStream) {
    if (!qvtest::have_program("busybox")) GTEST_SKIP() << "busybox (Debian package busybox) is not installed";
    TempDir dir;
    const ScenarioRun r = run_scenario("syslog", dir, Stdout::DevNull);
    const std::string why = read_file(dir.file("report"));
    // Status 77 means the scenario could not get a private mount namespace. The report file gives
    // the reason.
    if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == kScenarioSkip)
        GTEST_SKIP() << "no private mount namespace for the receiver: " << why;
    ASSERT_TRUE(exited_ok(r.status)) << describe(r.status) << ": " << why;
    EXPECT_EQ(why, "");
    const std::string messages = read_file(dir.file("messages"));
    // LOG_PID stamps the scenario's pid, which execve kept from the fork
    const std::string ident = "qvtest\\[" + std::to_string(r.pid) + "\\]: ";
    struct Expected {
        const char *facility_priority;
        std::string body;  // a regex
    };
    // The second row is the failed allocation inside vasprintf. "lost 1" is 6 characters, and 6 +
    // 9 = 15, which is the count in the calloc text.
    const Expected expected[] = {
        {"local7.err", re_quote("src/demo.cpp->demo_func:31 syslog says hello")},
        {"local7.err", re_quote("src/n_log.cpp->vasprintf:") + "[0-9]+ " +
                           re_quote("( str *)calloc( 15 , sizeof( char ) ) " + std::string(strerror(ENOMEM)) +
                                    " at line ") +
                           "[0-9]+ of src/n_log\\.cpp"},
        {"local7.warn", re_quote("src/demo.cpp->demo_func:33 <log: vasprintf failed>")},
        {"local7.info", re_quote("src/demo.cpp->demo_func:34 last line")},
    };
    std::vector<std::string> lines;
    for (const auto &line : split_lines(messages))  // minus the receiver's own start and exit lines
        if (line.find(" syslog.info syslogd ") == std::string::npos) lines.push_back(line);
    ASSERT_EQ(lines.size(), std::size(expected)) << messages;
    for (size_t i = 0; i < std::size(expected); i++) {
        SCOPED_TRACE(expected[i].body);
        // regex_search anchored only at the end. Whatever the receiver puts before the facility
        // and priority is not checked; the rest must follow them exactly.
        std::regex re(std::string(" ").append(re_quote(expected[i].facility_priority)).append(" ").append(ident).append(expected[i].body).append("$"));
        EXPECT_TRUE(std::regex_search(lines[i], re)) << lines[i];
    }
    EXPECT_EQ(messages.find("above the threshold"), std::string::npos);
    EXPECT_EQ(read_file(dir.file("stream")), "") << "mode 100 wrote to the log file";
    EXPECT_EQ(read_file(dir.file("stderr")), "");
}

// ---------------------------------------------------------------------------
// Everything below runs in the test process itself. These tests change the
// module's globals, so each puts back standard error and the threshold it
// found.

class LogState : public ::testing::Test {
  protected:
    // Undoes what a test may have changed: the armed allocation failure, the output stream, the
    // mode and the threshold. The mode is set before the saved threshold because a mode value
    // leaves the threshold alone.
    void TearDown() override {
        n_alloc_fail_after(-1);
        set_log_file_fd(stderr);
        set_log_level(LOG_STDERR);
        set_log_level(saved_level_);
    }
    // Captured when the fixture is constructed, before the test body changes anything.
    int saved_level_ = get_log_level();
};

// Points file descriptor 2 at a scratch file for the object's life.
struct StderrToFile {
    explicit StderrToFile(std::string p) : path(std::move(p)) {
        // Flushes before the switch so text already buffered goes to the old target and not into
        // the scratch file.
        fflush(stderr);
        saved = dup(STDERR_FILENO);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Only descriptor 2 changes. The stderr FILE object stays the same, so a module writing to
        // stderr follows the redirection.
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~StderrToFile() {
        // Flushes before the switch back so everything logged during the object's life is in the
        // file.
        fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
    }
    std::string text() const { return read_file(path); }
    std::string path;
    int saved = -1;
};

// The mode bits a file was created with, under an umask that hides nothing.
struct NoUmask {
    // umask(0) runs in the member initializer and returns the old mask, which the destructor puts
    // back. A file then gets exactly the mode bits it was created with.
    mode_t saved = umask(0);
    ~NoUmask() { umask(saved); }
};

mode_t mode_of(const std::string &path) {
    struct stat st;
    // A file that cannot be stat'ed gives (mode_t)-1, which never equals 0600, so the check fails.
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : (mode_t)-1;
}

// F_GETFD fails with EBADF on a closed descriptor. That is how the tests tell a closed log
// descriptor from an open one.
bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Descriptors open in this process (plus the directory's own, the same each time).
int open_fd_count() {
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    int n = 0;
    while (readdir(d)) n++;
    closedir(d);
    return n;
}

// A regex for the prefix of one captured line; `line` is a regex itself.
std::string captured_head(const char *level, const std::string &file, const std::string &func,
                          const std::string &line) {
    // Level and line go in unquoted; only the file, function and separators are quoted. The
    // optional colour at the front matches both colour states of the test process.
    return kAnyColour + level + ":[0-9]+:" + re_quote(file + "->" + func + ":") + line + " ";
}

// A regex for a capture that holds exactly one line; `message` is a regex.
std::string captured_line(const char *level, const std::string &file, const std::string &func, const std::string &line,
                          const std::string &message) {
    // Anchored at both ends with the newline inside, so a second line or a missing newline makes
    // the match fail.
    return std::string("^").append(captured_head(level, file, func, line)).append(message).append(kAnyReset).append("\n$");
}

using LogFile = LogState;

TEST_F(LogFile, CreatesWith0600AppendsAndTakesTheMacroSite) {
    TempDir dir;
    NoUmask no_umask;
    const std::string fresh = dir.file("fresh.log"), existing = dir.file("existing.log");
    write_file(existing, "earlier\n");

    ASSERT_EQ(set_log_file(fresh.c_str()), 1);
    EXPECT_NE(get_log_file(), nullptr);
    set_log_level(LOG_INFO);
    // n_log takes its line from the call site, which is the next line. The file and function must
    // be this source file and "TestBody", the method the test macro generates.
    const int line = __LINE__ + 1;
    n_log(LOG_INFO, "first %d", 1);
    // With the umask cleared, 0600 is exactly the mode the module asked for.
    EXPECT_EQ(mode_of(fresh), 0600u);
    EXPECT_TRUE(std::regex_match(read_file(fresh), std::regex(captured_line("INFO", "tests/lib/test_n_log.cpp", "TestBody",
                                                                            std::to_string(line), "first 1"))))
        << read_file(fresh);

    ASSERT_EQ(set_log_file(existing.c_str()), 1);
    n_log(LOG_INFO, "second");
    const std::string after = read_file(existing);
    // rfind with position 0 asks whether the text starts with "earlier\n": the existing file was
    // appended to, not truncated.
    EXPECT_EQ(after.rfind("earlier\n", 0), 0u) << after;
    EXPECT_NE(after.find(" second"), std::string::npos) << after;
    EXPECT_EQ(read_file(fresh).find("second"), std::string::npos);
}

TEST_F(LogFile, UncreatablePathFallsBackToStderrAndClosesTheOwnedFile) {
    TempDir dir;
    const std::string good = dir.file("good.log"), bad = dir.file("missing/dir/bad.log");
    ASSERT_EQ(set_log_file(good.c_str()), 1);
    set_log_level(LOG_INFO);
    // The descriptor of the file the module opened itself, checked below to be closed when the
    // next set_log_file fails.
    const int owned_fd = fileno(get_log_file());

    StderrToFile err(dir.file("stderr"));
    EXPECT_EQ(set_log_file(bad.c_str()), 0);
    // After the failure the module holds no log file and lines go to standard error, as the next
    // two checks show.
    EXPECT_EQ(get_log_file(), nullptr);
    EXPECT_FALSE(fd_open(owned_fd)) << "the replaced owned log file was left open";
    n_log(LOG_INFO, "after the failure");

    EXPECT_NE(err.text().find("couldn't create " + bad + " with 0600 permission"), std::string::npos) << err.text();
    EXPECT_NE(err.text().find(" after the failure"), std::string::npos) << err.text();
    EXPECT_EQ(read_file(good).find("after the failure"), std::string::npos);
}

TEST_F(LogFile, BorrowedStreamIsNeverClosedOwnedOneIs) {
    TempDir dir;
    FILE *mine = fopen(dir.file("mine.log").c_str(), "w+");
    ASSERT_NE(mine, nullptr);
    set_log_level(LOG_INFO);

    ASSERT_EQ(set_log_file_fd(mine), 1);
    // Handing over the same stream twice must not close it. The check on fileno(mine) below
    // confirms it stays open.
    ASSERT_EQ(set_log_file_fd(mine), 1);  // the same stream again
    EXPECT_EQ(get_log_file(), mine);
    n_log(LOG_INFO, "into mine");
    EXPECT_TRUE(fd_open(fileno(mine)));
    EXPECT_NE(read_file(dir.file("mine.log")).find(" into mine"), std::string::npos);

    // Replacing a borrowed stream must leave it open and writable for its owner.
    ASSERT_EQ(set_log_file(dir.file("owned.log").c_str()), 1);  // replaces the borrowed one
    EXPECT_TRUE(fd_open(fileno(mine)));
    EXPECT_GT(fprintf(mine, "still mine\n"), 0);
    EXPECT_EQ(fflush(mine), 0);

    const int owned_fd = fileno(get_log_file());
    // Replacing the module's own file must close it.
    ASSERT_EQ(set_log_file_fd(mine), 1);  // replaces the owned one
    EXPECT_FALSE(fd_open(owned_fd));
    EXPECT_TRUE(fd_open(fileno(mine)));

    // the module's own stream handed back to it stays open, now the caller's
    ASSERT_EQ(set_log_file(dir.file("owned2.log").c_str()), 1);
    FILE *current = get_log_file();
    const int current_fd = fileno(current);
    // The module's own stream is handed back as a borrowed one. From here on the test owns it and
    // closes it with fclose.
    ASSERT_EQ(set_log_file_fd(current), 1);
    EXPECT_TRUE(fd_open(current_fd));
    n_log(LOG_INFO, "still logging");
    EXPECT_NE(read_file(dir.file("owned2.log")).find(" still logging"), std::string::npos);

    set_log_file_fd(stderr);
    EXPECT_TRUE(fd_open(current_fd)) << "a borrowed stream was closed when replaced";
    fclose(current);
    fclose(mine);
}

// fdopen failing (injected) once the file is open: the descriptor is closed,
// logging stays on standard error and the new file stays empty. The line goes
// to standard error because the call has already let go of the previous stream.
TEST_F(LogFile, FdopenFailureClosesTheDescriptorAndStaysOnStderr) {
    TempDir dir;
    const std::string path = dir.file("log");
    set_log_level(LOG_INFO);
    StderrToFile err(dir.file("stderr"));
    const int fds_before = open_fd_count();
    // Cleared first so the value read later can only come from this call.
    g_fdopen_failed_fd = -1;
    g_fdopen_fail_errno = EMFILE;
    EXPECT_EQ(set_log_file(path.c_str()), 0);
    // Reading 0 means the replacement consumed the armed errno. A value still set would mean
    // fdopen was never reached.
    EXPECT_EQ(g_fdopen_fail_errno.exchange(0), 0) << "fdopen was never called";
    const int fd = g_fdopen_failed_fd.load();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(fd_open(fd)) << "the descriptor was left open";
    // An unchanged count shows that no descriptor leaked from the failed call.
    EXPECT_EQ(open_fd_count(), fds_before);
    EXPECT_EQ(get_log_file(), nullptr);
    EXPECT_EQ(access(path.c_str(), F_OK), 0) << "the file is created before fdopen";
    EXPECT_EQ(read_file(path), "");
    EXPECT_TRUE(std::regex_match(
        err.text(), std::regex(captured_line("ERR", "src/n_log.cpp", "set_log_file", "[0-9]+",
                                             re_quote("fdopen returned an invalid file descriptor pointer for " + path +
                                                      ":" + std::to_string(fd))))))
        << err.text();
    n_log(LOG_INFO, "after the failure");
    EXPECT_NE(err.text().find(" after the failure"), std::string::npos) << err.text();
    EXPECT_EQ(read_file(path), "");
}

// ---------------------------------------------------------------------------
// The library-wide failure forms.

using LogForms = LogState;

// N_ASSERT sits two lines below this constant, inside needs_text_and_count, and the test expects
// that line in the logged text.
constexpr int kAssertLine = __LINE__ + 2;
int needs_text_and_count(const char *text, int n) {
    N_ASSERT(text && n > 0, return 0);
    return 1;
}

TEST_F(LogForms, AssertLogsTheExpressionTextAndRunsItsAction) {
    struct Row {
        const char *text;
        int n;
        int result;
    };
    // A null text and a zero count each fail the check and run "return 0". Only the third row
    // passes and logs nothing.
    const Row rows[] = {{nullptr, 1, 0}, {"x", 0, 0}, {"x", 1, 1}};
    const std::string where = "tests/lib/test_n_log.cpp";
    const std::string L = std::to_string(kAssertLine);
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.n) + (r.text ? " with text" : " without text"));
        LogCapture cap;
        EXPECT_EQ(needs_text_and_count(r.text, r.n), r.result);
        if (r.result) {
            EXPECT_EQ(cap.text(), "");
        } else {
            // The logged text wraps the expression in "if( !( ... ) )" and names the line and the
            // file of the assertion.
            EXPECT_TRUE(std::regex_match(
                cap.text(), std::regex(captured_line("DEBUG", where, "needs_text_and_count", L,
                                                     re_quote("if( !(text && n > 0) ) assert at line " + L + " of " +
                                                              where)))))
                << cap.text();
        }
    }
}

TEST_F(LogForms, LibraryPreconditionsNameTheirCondition) {
    struct Row {
        const char *func;
        int (*call)();
        const char *condition;
    };
    const Row rows[] = {
        {"set_log_file", [] { return set_log_file(nullptr); }, "file"},
        {"set_log_file_fd", [] { return set_log_file_fd(nullptr); }, "fd"},
        {"open_sysjrnl", [] { return open_sysjrnl(nullptr); }, "identity"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.func);
        LogCapture cap;
        EXPECT_EQ(r.call(), 0);
        std::smatch m;
        const std::string text = cap.text();
        ASSERT_TRUE(std::regex_match(
            text, m,
            std::regex(captured_line("DEBUG", "src/n_log.cpp", r.func, "([0-9]+)",
                                     re_quote(std::string("if( !(") + r.condition + ") ) assert at line ") +
                                         "([0-9]+)" + re_quote(" of src/n_log.cpp")))))
            << text;
        // The line in the log prefix and the line written into the message text must be the same
        // number.
        EXPECT_EQ(m[1], m[2]) << "the logged line and the line in the text differ";
    }
}

TEST_F(LogForms, FreeOfNullNamesTheExpression) {
    LogCapture cap;
    const int line = __LINE__ + 1;
    // The expression is passed as a string and appears in the message as written. The line is this
    // call's line.
    n_log_free_null("*log");
    const std::string L = std::to_string(line);
    EXPECT_TRUE(std::regex_match(cap.text(), std::regex(captured_line("DEBUG", "tests/lib/test_n_log.cpp", "TestBody", L,
                                                                      re_quote("Free( *log ) already done or NULL at "
                                                                               "line " +
                                                                               L + " of tests/lib/test_n_log.cpp")))))
        << cap.text();
}

TEST_F(LogForms, InjectedAllocationFailuresUseTheFixedForms) {
    const std::string where = "tests/lib/test_n_log.cpp";
    const std::string enomem = strerror(ENOMEM);
    LogCapture cap;

    n_alloc_fail_after(0);
    const int calloc_line = __LINE__ + 1;
    // The first argument appears in the message only as text, "( p *)calloc( 5 , sizeof( char )
    // )".
    char *p = n_calloc(p, 5, char);
    EXPECT_EQ(p, nullptr);
    std::string L = std::to_string(calloc_line);
    EXPECT_TRUE(std::regex_match(cap.text(),
                                 std::regex(captured_line("ERR", where, "TestBody", L,
                                                          re_quote("( p *)calloc( 5 , sizeof( char ) ) " + enomem +
                                                                   " at line " + L + " of " + where)))))
        << cap.text();

    // the failure is one-shot, and what the library hands out is zero-filled
    cap.clear();
    // n_alloc_fail_after(0) failed only one call, so this one succeeds and logs nothing.
    uint64_t *words = n_calloc(words, 16, uint64_t);
    ASSERT_NE(words, nullptr);
    for (int i = 0; i < 16; i++) EXPECT_EQ(words[i], 0u);
    free(words);
    EXPECT_EQ(cap.text(), "");

    char *buf = n_calloc(buf, 4, char);
    ASSERT_NE(buf, nullptr);
    memcpy(buf, "abc", 4);
    n_alloc_fail_after(0);
    const int realloc_line = __LINE__ + 1;
    // The message records the macro's arguments as written: "char * sizeof( 100 )".
    char *grown = n_realloc(buf, buf, 100);
    EXPECT_EQ(grown, nullptr);
    L = std::to_string(realloc_line);
    EXPECT_TRUE(std::regex_match(cap.text(),
                                 std::regex(captured_line("ERR", where, "TestBody", L,
                                                          re_quote("( buf *)realloc( char * sizeof( 100 ) ) " + enomem +
                                                                   " at line " + L + " of " + where)))))
        << cap.text();
    EXPECT_STREQ(buf, "abc") << "a failed reallocation must leave the block alone";

    // a request for no bytes must not free the block behind the caller's back
    cap.clear();
    // A request for zero bytes returns a usable block, which is grown again below.
    grown = n_realloc(buf, buf, 0);
    ASSERT_NE(grown, nullptr);
    buf = n_realloc(grown, grown, 64);
    ASSERT_NE(buf, nullptr);
    free(buf);
    EXPECT_EQ(cap.text(), "");
}

TEST_F(LogForms, FailAfterCountsSuccessesFirst) {
    // The next two allocations succeed, the third fails and the fourth succeeds again, so the
    // failure happens exactly once.
    n_alloc_fail_after(2);
    std::vector<char *> got;
    for (int i = 0; i < 4; i++) got.push_back(n_calloc(got[i], 8, char));
    EXPECT_NE(got[0], nullptr);
    EXPECT_NE(got[1], nullptr);
    EXPECT_EQ(got[2], nullptr);
    EXPECT_NE(got[3], nullptr);
    for (char *p : got) free(p);
}

// ---------------------------------------------------------------------------
// vasprintf, asprintf and the size pass.

__attribute__((format(printf, 2, 3))) int via_vasprintf(char **out, const char *format, ...) {
    // Forwards its arguments as a va_list so vasprintf itself is exercised, not only asprintf.
    va_list args;
    va_start(args, format);
    int n = vasprintf(out, format, args);
    va_end(args);
    return n;
}

// Two size passes over one va_list: the second sees the same arguments only
// if the first worked on a copy.
__attribute__((format(printf, 2, 3))) int size_twice(int *second, const char *format, ...) {
    va_list args;
    va_start(args, format);
    // Returns the formatted length without the terminator, and -1 when formatting fails.
    int first = _vscprintf_so(format, args);
    *second = _vscprintf_so(format, args);
    va_end(args);
    return first;
}

// Long enough to test outputs well beyond a short fixed buffer.
const std::string kLongText(5000, 'q');
// An accented letter has no encoding in the C locale, so formatting it fails.
const wchar_t kUnencodable[] = L"\u00e9";

using LogPrintf = LogState;

TEST_F(LogPrintf, AllocatesLengthPlusNineZeroFilled) {
    struct Row {
        const char *what;
        int (*format)(char **out);
        std::string expected;
    };
    const Row rows[] = {
        {"empty", [](char **o) { return asprintf(o, "%s", ""); }, ""},
        {"plain", [](char **o) { return asprintf(o, "plain text"); }, "plain text"},
        {"numbers and text", [](char **o) { return asprintf(o, "%d-%s-%05.1f", -42, "x", 3.14159); }, "-42-x-003.1"},
        {"through vasprintf", [](char **o) { return via_vasprintf(o, "%u|%c|%lld", 7u, 'z', -1LL); }, "7|z|-1"},
        {"long", [](char **o) { return asprintf(o, "<%s>", kLongText.c_str()); }, "<" + kLongText + ">"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        char *out = nullptr;
        const int n = r.format(&out);
        // The returned count is the text's length without the terminator.
        ASSERT_EQ(n, (int)r.expected.size());
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(out), r.expected);
        // The text plus nine zero bytes must fit in the block. For "plain text", 10 + 9 = 19 bytes
        // at least.
        EXPECT_GE(malloc_usable_size(out), r.expected.size() + 9);
        // Checks every byte from the terminator on: all nine must be zero.
        for (size_t i = r.expected.size(); i < r.expected.size() + 9; i++) EXPECT_EQ(out[i], '\0') << "byte " << i;
        free(out);
    }
}

TEST_F(LogPrintf, FailuresLeaveTheOutputAlone) {
    char sentinel = 's';
    // The pointer aims at a local, so any store into *out on failure would show as a changed
    // pointer.
    char *out = &sentinel;
    {
        LogCapture cap;
        // A formatting error returns -1 without allocating, so nothing is logged.
        EXPECT_EQ(asprintf(&out, "%ls", kUnencodable), -1);
        EXPECT_EQ(out, &sentinel);
        EXPECT_EQ(cap.text(), "") << "a formatting error is not an allocation failure";
    }
    {
        LogCapture cap;
        n_alloc_fail_after(0);
        // "x1" is 2 characters, so the failed calloc asked for 2 + 9 = 11, as the expected text
        // says.
        EXPECT_EQ(asprintf(&out, "x%d", 1), -1);
        EXPECT_EQ(out, &sentinel);
        EXPECT_TRUE(std::regex_match(
            cap.text(), std::regex(captured_line("ERR", "src/n_log.cpp", "vasprintf", "([0-9]+)",
                                                 re_quote("( str *)calloc( 11 , sizeof( char ) ) " +
                                                          std::string(strerror(ENOMEM)) + " at line ") +
                                                     "[0-9]+" + re_quote(" of src/n_log.cpp")))))
            << cap.text();
    }
}

TEST_F(LogPrintf, SizePassWorksOnACopy) {
    int second = 0;
    // "key=12345" is 9 characters. The second pass must give 9 as well, which it can only do if
    // the first worked on a copy of the arguments.
    EXPECT_EQ(size_twice(&second, "%s=%d", "key", 12345), 9);
    EXPECT_EQ(second, 9);
    EXPECT_EQ(size_twice(&second, "%s", ""), 0);
    // The size pass reports -1 when the text cannot be formatted.
    EXPECT_EQ(size_twice(&second, "%ls", kUnencodable), -1);
}

// ---------------------------------------------------------------------------
// The thread-safe log file.

using SafeLog = LogState;

TEST_F(SafeLog, AcceptedModesCreateOrKeep) {
    struct Row {
        const char *mode;
        bool truncates;
        int access;  // O_ACCMODE bits of the stream's descriptor
    };
    const Row rows[] = {
        {"a", false, O_WRONLY}, {"a+", false, O_RDWR}, {"w", true, O_WRONLY}, {"w+", true, O_RDWR}};
    NoUmask no_umask;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.mode);
        TempDir dir;
        const std::string existing = dir.file("existing"), fresh = dir.file("fresh");
        write_file(existing, "old\n");

        TS_LOG *log = nullptr;
        ASSERT_EQ(open_safe_logging(&log, existing.c_str(), r.mode), 1);
        ASSERT_NE(log, nullptr);
        // The descriptor's access mode shows how the file was opened: write-only for "a" and "w",
        // read-write for the "+" modes.
        EXPECT_EQ(fcntl(fileno(log->file), F_GETFL) & O_ACCMODE, r.access);
        EXPECT_EQ(write_safe_log(log, "new %d\n", 1), 1);
        EXPECT_EQ(close_safe_logging(log), 1);
        // "w" and "w+" truncate the old line; "a" and "a+" keep it.
        EXPECT_EQ(read_file(existing), r.truncates ? "new 1\n" : "old\nnew 1\n");

        log = nullptr;
        ASSERT_EQ(open_safe_logging(&log, fresh.c_str(), r.mode), 1);
        EXPECT_EQ(close_safe_logging(log), 1);
        // Each accepted mode creates a missing file with mode 0600.
        EXPECT_EQ(mode_of(fresh), 0600u);
    }
}

TEST_F(SafeLog, RefusalsSayWhyAndLeaveThePointer) {
    TempDir dir;
    const std::string path = dir.file("log"), unopenable = dir.file("missing/log");
    TS_LOG *open_log = nullptr;
    ASSERT_EQ(open_safe_logging(&open_log, dir.file("open").c_str(), "a"), 1);
    // A zeroed record with no open file stands for a record that was allocated but never opened.
    TS_LOG *without_file = static_cast<TS_LOG *>(calloc(1, sizeof(TS_LOG)));
    ASSERT_NE(without_file, nullptr);

    enum Start { NoPointer, Empty, WithoutFile, AlreadyOpen };
    struct Row {
        const char *what;
        Start start;
        const char *pathname, *mode;
        int result;
        std::string message;
    };
    const Row rows[] = {
        {"mode r", Empty, path.c_str(), "r", 0, "Unsupported open mode 'r' for pathname '" + path + "'"},
        {"mode ab", Empty, path.c_str(), "ab", 0, "Unsupported open mode 'ab' for pathname '" + path + "'"},
        {"empty mode", Empty, path.c_str(), "", 0, "Unsupported open mode '' for pathname '" + path + "'"},
        {"no pointer", NoPointer, path.c_str(), "a", 0, "Invalid log pointer (NULL)"},
        {"no pathname", Empty, nullptr, "a", 0, "Invalid pathname or mode (pathname=NULL, opt=a)"},
        {"no mode", Empty, path.c_str(), nullptr, 0, "Invalid pathname or mode (pathname=" + path + ", opt=NULL)"},
        {"record without file", WithoutFile, path.c_str(), "a", 0, "Log struct already allocated without file"},
        {"already open", AlreadyOpen, path.c_str(), "a", -1000, "Log file '" + path + "' already open"},
        {"already open, no pathname", AlreadyOpen, nullptr, "a", -1000, "Log file 'NULL' already open"},
        {"unopenable path", Empty, unopenable.c_str(), "a", 0,
         "Failed to open '" + unopenable + "' with 0600 permissions"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        LogCapture cap;
        // Picks the starting value of *log for the row: the zeroed record, the open record, or
        // null.
        TS_LOG *log = r.start == WithoutFile ? without_file : r.start == AlreadyOpen ? open_log : nullptr;
        TS_LOG *const before = log;
        // In the NoPointer row the pointer itself is null, so there is no *log to check.
        EXPECT_EQ(open_safe_logging(r.start == NoPointer ? nullptr : &log, r.pathname, r.mode), r.result);
        // A refused call leaves *log as it was, whatever it held before.
        EXPECT_EQ(log, before);
        EXPECT_TRUE(std::regex_match(cap.text(), std::regex(captured_line("ERR", "src/n_log.cpp", "open_safe_logging",
                                                                          "[0-9]+", re_quote(r.message)))))
            << cap.text();
        // No refused call, not even one refused for its mode, may have created the file at the
        // path.
        EXPECT_NE(access(path.c_str(), F_OK), 0) << "a refused call created the file";
    }
    EXPECT_EQ(close_safe_logging(open_log), 1);
    free(without_file);
    // Both functions return 0 when given a null record.
    EXPECT_EQ(write_safe_log(nullptr, "x"), 0);
    EXPECT_EQ(close_safe_logging(nullptr), 0);
}

TEST_F(SafeLog, AllocationFailureLogsBothLines) {
    TempDir dir;
    LogCapture cap;
    TS_LOG *log = nullptr;
    n_alloc_fail_after(0);
    EXPECT_EQ(open_safe_logging(&log, dir.file("log").c_str(), "a"), 0);
    EXPECT_EQ(log, nullptr);
    // Both lines share this prefix, and each must end with the optional reset and a newline.
    const std::string prefix = captured_head("ERR", "src/n_log.cpp", "open_safe_logging", "[0-9]+");
    EXPECT_TRUE(std::regex_match(cap.text(),
                                 std::regex("^" + prefix +
                                            re_quote("( (*log) *)calloc( 1 , sizeof( TS_LOG ) ) " +
                                                     std::string(strerror(ENOMEM)) + " at line ") +
                                            "[0-9]+" + re_quote(" of src/n_log.cpp") + kAnyReset + "\n" + prefix +
                                            re_quote("Failed to allocate TS_LOG structure") + kAnyReset + "\n$")))
        << cap.text();
    EXPECT_NE(access(dir.file("log").c_str(), F_OK), 0);
}

// fdopen failing (injected) once the file is open, in every accepted mode: the
// descriptor is closed, the record's mutex destroyed and the record freed
// (ASan builds report it otherwise), *log stays null and the file empty.
TEST_F(SafeLog, FdopenFailureClosesTheDescriptorAndDropsTheRecord) {
    for (const char *mode : {"a", "a+", "w", "w+"}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        const std::string path = dir.file("log");
        LogCapture cap;
        TS_LOG *log = nullptr;
        const int fds_before = open_fd_count();
        g_fdopen_failed_fd = -1;
        // Counting starts just before the call. Only destroys made inside open_safe_logging are
        // counted.
        g_mutex_destroys = 0;
        g_fdopen_fail_errno = EINVAL;
        EXPECT_EQ(open_safe_logging(&log, path.c_str(), mode), 0);
        // Counting stops at once, before LogCapture or TempDir cleanup can destroy mutexes of
        // their own.
        const int destroys = g_mutex_destroys.exchange(-1);
        EXPECT_EQ(g_fdopen_fail_errno.exchange(0), 0) << "fdopen was never called";
        const int fd = g_fdopen_failed_fd.load();
        ASSERT_GE(fd, 0);
        EXPECT_FALSE(fd_open(fd)) << "the descriptor was left open";
        EXPECT_EQ(open_fd_count(), fds_before);
        EXPECT_EQ(log, nullptr);
        EXPECT_EQ(destroys, 1) << "the record's mutex was not destroyed";
        EXPECT_EQ(access(path.c_str(), F_OK), 0) << "the file is created before fdopen";
        EXPECT_EQ(read_file(path), "");
        EXPECT_TRUE(std::regex_match(cap.text(), std::regex(captured_line("ERR", "src/n_log.cpp", "open_safe_logging",
                                                                          "[0-9]+",
                                                                          re_quote("fdopen failed for '" + path +
                                                                                   "' (fd=" + std::to_string(fd) +
                                                                                   ", mode='" + mode + "')")))))
            << cap.text();
    }
}

TEST_F(SafeLog, LongTextIsCutTo2047Bytes) {
    TempDir dir;
    std::string text;
    // 3000 characters cycling through a to z, so a wrong offset in the cut would show as a changed
    // byte.
    for (int i = 0; i < 3000; i++) text += (char)('a' + i % 26);
    TS_LOG *log = nullptr;
    ASSERT_EQ(open_safe_logging(&log, dir.file("log").c_str(), "w"), 1);
    EXPECT_EQ(write_safe_log(log, "%s", text.c_str()), 1);
    EXPECT_EQ(close_safe_logging(log), 1);
    // Only the first 2047 of the 3000 bytes reach the file.
    EXPECT_EQ(read_file(dir.file("log")), text.substr(0, 2047));
}

TEST_F(SafeLog, ConcurrentWritersProduceWholeRecords) {
    constexpr int kThreads = 8, kRecords = 300;
    TempDir dir;
    TS_LOG *log = nullptr;
    ASSERT_EQ(open_safe_logging(&log, dir.file("log").c_str(), "a"), 1);
    // records of varied lengths up to the buffer's limit, so some span
    // several of the stream's own writes
    auto record = [](int t, int i) {
        // Lengths cycle through 1 to 2000 letters. For example t=1, i=2 gives (131 + 1954) % 2000
        // + 1 = 86 'B's after "1:2:". The longest record, 2000 letters plus at most "7:299:" and a
        // newline, stays under the 2047-byte limit.
        return std::to_string(t).append(":").append(std::to_string(i)).append(":")
            .append((size_t)(1 + (t * 131 + i * 977) % 2000), (char)('A' + t))
            .append("\n");
    };
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRecords; i++)
                if (write_safe_log(log, "%s", record(t, i).c_str()) != 1) failures++;
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(close_safe_logging(log), 1);
    EXPECT_EQ(failures.load(), 0);

    std::multiset<std::string> expected, got;
    for (int t = 0; t < kThreads; t++)
        for (int i = 0; i < kRecords; i++) expected.insert(record(t, i));
    // The newline is put back so each line equals a record as built. The "t:i:" prefix makes every
    // record unique, so the multisets compare counts and contents but ignore order.
    for (const auto &line : split_lines(read_file(dir.file("log")))) got.insert(line + "\n");
    EXPECT_TRUE(got == expected) << "records were lost, cut or interleaved";
}

}  // namespace
