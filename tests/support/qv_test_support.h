// Test helpers shared by every suite: scratch directories on the real
// filesystem, capture of the library's log lines, child processes that a
// test starts and stops by pid, the bytes of test vectors and of the
// cross-check scripts' lines, and this binary re-run under strace.
#pragma once

#include "n_str.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

struct N_STR;
struct LIST;
struct HASH_TABLE;

namespace qvtest {

// Foundation objects owned by a test, released through their own destructors.
struct NstrFree {
    void operator()(N_STR *s) const;
};
struct ListFree {
    void operator()(LIST *l) const;
};
struct TableFree {
    void operator()(HASH_TABLE *t) const;
};
using NstrPtr = std::unique_ptr<N_STR, NstrFree>;
using ListPtr = std::unique_ptr<LIST, ListFree>;
using TablePtr = std::unique_ptr<HASH_TABLE, TableFree>;

/* ---- allocation failures one by one ---- */

// One pass of for_each_alloc_failure: the allocation after k successful ones
// fails. run(BODY) arms that failure around BODY alone, so the pass's set-up
// and checks allocate freely, and disarms it whatever BODY does; each run()
// of a pass arms the same k. For code that allocates on the calling thread:
// whether the failure struck is read back with allocations of its own.
class AllocFault {
  public:
    explicit AllocFault(long k) : k_(k) {}
    long k() const { return k_; }
    void run(const std::function<void()> &body);
    bool injected() const { return injected_; }  // the failure struck in one of the runs
  private:
    long k_;
    bool injected_ = false;
};

// Every allocation of PASS made to fail in turn, as SQLite's fault tests do:
// PASS runs with k = 0, 1, ... until a pass completes without an injected
// failure, each traced with its k, and checks what it ended in (success, or
// a clean error that left what it holds as it was; a leak shows in the
// sanitizer builds). Stops at a fatal failure; no pass completing among
// the first MOST fails the case. Returns the completing k: the allocations
// one whole pass makes.
long for_each_alloc_failure(const std::function<void(AllocFault &)> &pass, long most = 10000);

// BODY with the allocation after SUCCESSES successful ones failing, once, and
// the failure disarmed after, whatever BODY does: one chosen failure, also
// where other threads allocate.
void with_alloc_failure(long successes, const std::function<void()> &body);

// A fresh directory under TMPDIR (or /tmp), removed with its content.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const std::string &name) const { return path + "/" + name; }
};

// Runs in DIR for the life of the object, then where it ran before. The
// working directory is the whole process's: only for a stretch in which no
// other thread of the case resolves a relative path.
struct InDir {
    std::string old;
    explicit InDir(const std::string &dir);
    ~InDir();
    InDir(const InDir &) = delete;
    InDir &operator=(const InDir &) = delete;
};

// A directory made once for the whole test stage and read by every case
// that asks for KEY: people registered on a server (sealing their key
// stores and escrows takes scrypt over fresh salts, a tenth of a CPU second
// each or more), copied by each case instead of registered again. The
// first process to ask makes it with MAKE, in a scratch directory it then
// renames into place; the others wait for the rename and take it as it
// is. Test.sh names the stage's folder in QV_TEST_SHARED_DIR; without it,
// a directory is made once a process. A MAKE that fails publishes nothing
// (the next process to ask makes it again): "" then. Callers copy out of
// the directory and never write into it. A relative QV_TEST_SHARED_DIR
// counts from where the process started; MAKE's directory and the one
// returned are absolute, whatever the working directory then.
std::string run_shared_dir(const std::string &key, const std::function<bool(const std::string &dir)> &make);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);
std::vector<uint8_t> file_bytes(const std::string &path);
void put_file(const std::string &path, const std::vector<uint8_t> &b);

// A message store's conversation list cannot be written while this lives:
// a directory stands where the whole list's temporary goes and where the
// log of its changes goes (a log already there waits aside and comes back).
struct ListBlocker {
    std::string dir;
    bool log_aside = false;
    explicit ListBlocker(std::string store_dir);
    ~ListBlocker();
    ListBlocker(const ListBlocker &) = delete;
    ListBlocker &operator=(const ListBlocker &) = delete;
};

// Sends the library's log lines (threshold DEBUG) to a scratch file for the
// life of the object, then back to standard error at the previous threshold.
struct LogCapture {
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    std::string text() const;                       // everything logged so far
    bool contains(const std::string &needle) const;
    void clear();
  private:
    FILE *f_ = nullptr;
    int prev_level_ = -1;
};

// Runs a shell command, returns its exit status (-1 when it did not exit) and
// fills `out` with its standard output when given.
int run_command(const std::string &cmd, std::string *out = nullptr);

// Runs the Python script `tests/scripts/<script>` with Debian's python3 and
// the given arguments; stdin gets `input`; returns the exit status (-1 when
// the interpreter died). One python3 per process runs them all in turn, each
// run as if started on its own (tests/support/python_host.py).
int run_python(const std::string &script, const std::vector<std::string> &args, const std::string &input,
               std::string *out);

// A child process started with execvp in a process group of its own; stopped
// by pid (SIGTERM to its group, SIGKILL if it is still there after kWaitMs)
// when the object goes away. One started from the main thread is also killed
// by the kernel when this process ends in any way.
struct ChildProcess {
    pid_t pid = -1;
    explicit ChildProcess(const std::vector<std::string> &argv, const std::string &stdout_path = "/dev/null");
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    bool running();
    int stop();  // returns the wait status
};

// Runs `body` in a forked child (for namespaces and other changes that must
// not reach this process) and returns the text it reported; a child that did
// not exit, or exited with a status other than 0 (a sanitizer's report),
// adds "child died".
std::string report_from_child(const std::function<std::string()> &body);

// In a child that has its own mount namespace (unshare(CLONE_NEWNS)): makes
// every mount it sees private, so that nothing it mounts reaches the
// machine's namespace. Also where the root is not a mount point (a plain
// chroot): there the root is bound onto itself and becomes the child's root,
// unless the mount that holds it would pass new mounts on to the machine.
// Returns "" when done, else why not (the caller skips).
std::string make_mounts_private();

// Which kind of port a peer serves on.
enum class Proto { tcp, udp };

// A loopback port of that kind nobody holds right now (0 when none was found).
int free_loopback_port(Proto proto = Proto::tcp);

// True when process `pid` itself holds a socket listening on TCP `port`, or
// bound to UDP `port` (IPv4 or IPv6): seen in /proc without connecting or
// sending, so a peer that serves a single connection or datagram still has it.
bool child_listens(pid_t pid, int port, Proto proto = Proto::tcp);

// A child that listens on the port it is given: `argv_for(port)` is started
// on one free port after another until a try listens there, since a port
// found free can be taken by another process (a connection's own port on a
// busy machine) before the child binds it, and the child then ends. The
// port, or 0 when no try listened within kWaitMs.
int start_listening(const std::function<std::vector<std::string>(int)> &argv_for, const std::string &stdout_path,
                    std::unique_ptr<ChildProcess> *child, Proto proto = Proto::tcp);

// socat sending each datagram back to whoever sent it, on a loopback UDP
// port it is seen bound to (start_listening): the port, or 0. It ends once
// no datagram came for kWaitMs, not while a starved machine holds the test.
int start_udp_echo(std::unique_ptr<ChildProcess> *child);

// nginx (Debian's nginx-light, /usr/sbin/nginx) serving DIR/www on a loopback
// port (start_listening), without its master process, with its pid, logs and
// temporary files in DIR. HTTP_EXTRA goes into the http block (types,
// charset), SERVER_EXTRA into the server block (locations). The port, or 0
// when it did not listen: DIR/error.log says why.
int start_nginx(const TempDir &dir, const std::string &http_extra, const std::string &server_extra,
                std::unique_ptr<ChildProcess> *child);

// Every byte from `fd` until the peer closes, an error, or `ms` of silence.
std::string read_until_closed(int fd, int ms);

// True when `prog` is found on PATH.
bool have_program(const std::string &prog);

void sleep_ms(int ms);

// How long a test waits for what is bound to happen (a peer's bytes, a
// child's exit, a state): long enough that a machine busy with other builds
// and suites never fails a test that passes on an idle one. Only a fault
// spends it. Checks that something does NOT happen keep their short windows.
constexpr int kWaitMs = 60000;

// Polls `pred` every 10 ms until it holds or `ms` of the monotonic clock
// pass (however long `pred` itself takes).
template <class F> bool wait_until(F pred, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        sleep_ms(10);
    }
    return pred();
}

// Bytes as lower-case hex. hex_word() is a value on a cross-check script's
// line, where "-" stands for no bytes so that every line keeps all its words.
std::string hex(const void *p, size_t n);
std::string hex_word(const void *p, size_t n);
std::string hex(std::string_view bytes);
std::string hex_word(std::string_view bytes);
std::string hex(const std::vector<uint8_t> &b);
std::string hex_word(const std::vector<uint8_t> &b);
template <size_t N> std::string hex(const std::array<uint8_t, N> &a) { return hex(a.data(), N); }
template <size_t N> std::string hex_word(const std::array<uint8_t, N> &a) { return hex_word(a.data(), N); }

std::vector<uint8_t> unhex(std::string_view h);  // either case; "-" is no bytes
std::string unhex_string(std::string_view h);    // the same bytes in a string

// Exactly N bytes; a text of another length is a test failure.
template <size_t N> std::array<uint8_t, N> unhex_array(std::string_view h) {
    std::array<uint8_t, N> a{};
    EXPECT_EQ(h.size(), 2 * N) << h;
    const std::vector<uint8_t> b = unhex(h);
    for (size_t i = 0; i < N && i < b.size(); i++) a[i] = b[i];
    return a;
}

bool all_zero(const void *p, size_t n);
bool all_zero(const std::vector<uint8_t> &b);
std::vector<uint8_t> random_bytes(size_t n);  // from OpenSSL's generator, not the code under test
// Big-endian integers for frames and records crafted by hand: the tests'
// own, not the code's helpers, so that a fault in those cannot agree with itself.
void put_be32(uint8_t *p, uint32_t v);
std::vector<uint8_t> be32(uint32_t v);
std::vector<uint8_t> be64(uint64_t v);
uint64_t get64(const uint8_t *p);

// After a refused open every output byte is either wiped (0) or still the
// caller's fill (0xAA): no plaintext is left.
::testing::AssertionResult holds_no_plaintext(const std::vector<uint8_t> &out);

// Runs `tests/scripts/<script>` over one request a line; the words of each
// answer line, exactly one list per request (a missing answer is a failure).
std::vector<std::vector<std::string>> xcheck_words(const std::string &script, const std::vector<std::string> &requests);
// The same for any checker program: `cmd` (a shell command) reads the requests on stdin.
std::vector<std::vector<std::string>> command_words(const std::string &cmd, const std::vector<std::string> &requests);

// The same for scripts that answer through crypto_xcheck.serve: the words
// after the leading "OK" (a line without it is a failure and gives none).
std::vector<std::vector<std::string>> xcheck_ok(const std::string &script, const std::vector<std::string> &requests);

// Each test ends with an empty OpenSSL error queue: a wrapper that refuses must
// not leave errors for the next, unrelated, library caller.
class EmptyErrorQueue : public ::testing::Test {
  protected:
    void TearDown() override;
};

// Files, seen with lstat: a dangling link exists.
bool exists(const std::string &path);
mode_t mode_of(const std::string &path);                    // permission bits, (mode_t)-1 when absent
std::vector<std::string> names_in(const std::string &dir);  // sorted, without "." and ".."

struct UmaskScope {
    mode_t old;
    explicit UmaskScope(mode_t m);
    ~UmaskScope();
    UmaskScope(const UmaskScope &) = delete;
    UmaskScope &operator=(const UmaskScope &) = delete;
};

// This test binary re-run as a subject: a suite reads its own environment
// variables before GoogleTest starts, does one operation and exits.
std::string self_exe();
std::string strace_unusable();  // why strace cannot be used here, or "" when it can

struct Traced {
    int status = -1;
    std::string log;
};

// Runs this binary under strace with `env` set ("NAME=value" each), tracing
// only system calls on `paths`, with each of `injects`
// ("SYSCALLS:error=E[:when=N]") applied; the trace is read from, then removed
// from, `work`.
Traced run_self_traced(const TempDir &work, const std::vector<std::string> &env, const std::vector<std::string> &paths,
                       const std::vector<std::string> &injects);

// A writer's steps as strace saw them: every sync, naming and open of the
// program `argv` (this binary when empty) and its threads, with each
// descriptor's path (-y), under `env`, with `injects` applied.
Traced run_traced_syncs(const TempDir &work, const std::vector<std::string> &argv, const std::vector<std::string> &env,
                        const std::vector<std::string> &injects = {});

// How the file at `target` got its name in such a trace: the last rename
// or link that named it, the sync of the very file before it (by its
// scratch name, or its descriptor for an unnamed file), and a sync of its
// directory after it, before the same thread named anything else.
struct PutSteps {
    bool named = false;
    bool synced_before = false;
    bool dir_synced_after = false;
    std::string steps;  // the thread's lines that were looked at, for a failure's message
};
PutSteps put_steps(const std::string &log, const std::string &target);

// Signatures and digests made by tools outside our code: an Ed25519 key from
// `openssl genpkey`, signatures from `openssl pkeyutl -sign -rawin`, BLAKE2b-512
// digests from coreutils `b2sum`. A failing tool fails the test.
struct OpensslEd25519 {
    std::string key_pem;                 // the private key file
    std::array<uint8_t, 32> pub{};       // raw public key, from the key's DER form
    explicit OpensslEd25519(const TempDir &dir, const std::string &name = "signer");
    std::array<uint8_t, 64> sign(const std::string &message) const;  // through a scratch file beside the key
};
std::string b2sum_hex(const std::string &path);  // 128 lower-case hex digits, or "" on failure

// The top of the source tree, for fixtures and cross-check scripts. It lives
// in one object file so that every other test object compiles to the same
// bytes in any clone, and a compiler cache filled in one serves another.
const char *source_dir();

// Which sanitizer this build has (GCC and clang announce them differently).
// Exhaustive and volume cases run at full size in the plain build and at a
// size that fits the sanitizers' slowdown under them.
#if defined(__has_feature)
#define QV_HAS_FEATURE(x) __has_feature(x)
#else
#define QV_HAS_FEATURE(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || QV_HAS_FEATURE(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__) || QV_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#undef QV_HAS_FEATURE
inline constexpr bool kSanitized = kAddressSanitizer || kThreadSanitizer;

// Real PNG images from the Debian icon theme that scripts/deps.sh installs
// (adwaita-icon-theme): `count` distinct files, the same ones on every run.
std::vector<std::string> icon_theme_pngs(size_t count);

}  // namespace qvtest
