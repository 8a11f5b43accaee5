#include "qv_test_support.h"
#include "scrypt_memo.h"

#include "n_hash.h"
#include "n_list.h"
#include "n_log.h"
#include "n_str.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

namespace qvtest {

namespace {

// The protocol's scrypt takes a block of 32 MiB for every derivation, and
// the suites derive hundreds of them (each worker that starts derives two
// or three). Every allocator here maps a block that large afresh and unmaps
// it when it is freed (glibc's on every thread but the main one whatever
// mallopt says, the sanitizers' when it leaves their quarantine), so every
// derivation faulted its 32 MiB in again: on the virtual machines the
// suites run on, more than the derivation itself (222 against 92 ms each in
// the plain build, about 0.6 CPU s under AddressSanitizer). So OpenSSL's own
// allocations go through the hooks below, which keep two freed blocks of
// 16 MiB or more (OpenSSL wipes them before it frees them) for the next
// derivation of about the same size. Every other block goes to the
// allocator as before, and so does all of our own code's memory: only
// OpenSSL's blocks that large, inside a library the sanitizers do not
// instrument, are reused, and in these suites that is the KDF's scratch.
constexpr size_t kBigBlock = 16u << 20;
pthread_mutex_t g_big_lock = PTHREAD_MUTEX_INITIALIZER;
void *g_big_kept[2] = {};  // reachable from here, so never reported as leaked

void *big_malloc(size_t n, const char *, int) {
    if (n >= kBigBlock) {
        pthread_mutex_lock(&g_big_lock);
        for (void *&b : g_big_kept)
            if (const size_t have = b ? malloc_usable_size(b) : 0; have >= n && have - n < kBigBlock) {
                void *p = b;
                b = nullptr;
                pthread_mutex_unlock(&g_big_lock);
                return p;
            }
        pthread_mutex_unlock(&g_big_lock);
    }
    return malloc(n);
}

void *big_realloc(void *p, size_t n, const char *, int) { return realloc(p, n); }

void big_free(void *p, const char *, int) {
    if (p && malloc_usable_size(p) >= kBigBlock) {
        pthread_mutex_lock(&g_big_lock);
        for (void *&b : g_big_kept)
            if (!b) {
                b = p;
                p = nullptr;
                break;
            }
        pthread_mutex_unlock(&g_big_lock);
    }
    free(p);
}

// Before any static object of a suite can ask OpenSSL for memory; OpenSSL
// refuses the hooks once it has handed out a block, and then nothing changes.
__attribute__((constructor(101))) void keep_big_blocks() {
    (void)CRYPTO_set_mem_functions(big_malloc, big_realloc, big_free);
}

}  // namespace

// Named by the test support's link options: every test binary gets the
// hooks above, also one that calls nothing else of this file.
extern "C" const int qvtest_keep_big_blocks = 1;

std::atomic<int> g_scrypt_memo_off{0};
ScryptMemoOff::ScryptMemoOff() { g_scrypt_memo_off++; }
ScryptMemoOff::~ScryptMemoOff() { g_scrypt_memo_off--; }

namespace {

// An scrypt's inputs as one string, or "" when they are not all in PARAMS.
std::string scrypt_inputs(const OSSL_PARAM *params, size_t out_len) {
    std::string key;
    for (const char *name : {OSSL_KDF_PARAM_PASSWORD, OSSL_KDF_PARAM_SALT}) {
        const OSSL_PARAM *p = OSSL_PARAM_locate_const(params, name);
        if (!p || p->data_type != OSSL_PARAM_OCTET_STRING || (!p->data && p->data_size)) return "";
        key += std::to_string(p->data_size) + ":";
        if (p->data_size) key.append(static_cast<const char *>(p->data), p->data_size);
    }
    for (const char *name : {OSSL_KDF_PARAM_SCRYPT_N, OSSL_KDF_PARAM_SCRYPT_R, OSSL_KDF_PARAM_SCRYPT_P,
                             OSSL_KDF_PARAM_SCRYPT_MAXMEM}) {
        const OSSL_PARAM *p = OSSL_PARAM_locate_const(params, name);
        uint64_t v = 0;
        if (!p || OSSL_PARAM_get_uint64(p, &v) != 1) return "";
        key += ":" + std::to_string(v);
    }
    return key + ":" + std::to_string(out_len);
}

}  // namespace
}  // namespace qvtest

namespace qvtest {
namespace {

// The memo's key: the SHA-256 of the inputs, so that the file below never
// holds a password.
std::string memo_key(const std::string &inputs) {
    unsigned char d[32];
    unsigned int n = 0;
    if (EVP_Digest(inputs.data(), inputs.size(), d, &n, EVP_sha256(), nullptr) != 1 || n != sizeof d) return "";
    return std::string(reinterpret_cast<const char *>(d), sizeof d);
}

// Lowercase hex of an even length, as memo_file_add writes it; a line cut
// short or run onto another is not.
bool memo_hex(std::string_view h) { return h.size() % 2 == 0 && h.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

// What one run's test processes derived, shared through a file that test.sh
// names in QV_TEST_SCRYPT_MEMO: the same few people sign up and in, and the
// same copied key stores open, in hundreds of processes. One line per
// derivation, appended whole with one write: the key and the bytes in hex.
// A reader takes only whole lines it has not read yet; a line being written
// is taken by a later read.
struct MemoFile {
    std::string path;
    off_t read_upto = 0;
};
MemoFile &memo_file() {
    static MemoFile &f = *new MemoFile{[] {
        const char *p = getenv("QV_TEST_SCRYPT_MEMO");
        return std::string(p ? p : "");
    }()};
    return f;
}
// Never destroyed: a thread may still derive while the process exits.
std::mutex &memo_lock() {
    static std::mutex &m = *new std::mutex;
    return m;
}
std::map<std::string, std::string> &memo_made() {
    static std::map<std::string, std::string> &m = *new std::map<std::string, std::string>;
    return m;
}

void memo_file_read(std::map<std::string, std::string> &made) {
    MemoFile &f = memo_file();
    if (f.path.empty()) return;
    const int fd = open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = pread(fd, buf, sizeof buf, f.read_upto + static_cast<off_t>(text.size()))) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string_view line(text.data() + at, nl - at);
        const size_t sp = line.find(' ');
        if (sp == 64 && memo_hex(line.substr(0, sp)) && memo_hex(line.substr(sp + 1)) && line.size() > sp + 1)
            made.try_emplace(unhex_string(line.substr(0, sp)), unhex_string(line.substr(sp + 1)));
    }
    f.read_upto += static_cast<off_t>(at);
}

void memo_file_add(const std::string &key, const unsigned char *value, size_t n) {
    const MemoFile &f = memo_file();
    if (f.path.empty()) return;
    const std::string line = hex(key) + " " + hex(value, n) + "\n";
    const int fd = open(f.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    while (write(fd, line.data(), line.size()) < 0 && errno == EINTR) {
    }
    close(fd);
}

}  // namespace

std::atomic<unsigned> g_scrypt_made{0};
unsigned scrypt_memo_made() { return g_scrypt_made.load(); }

void scrypt_memo_file(const std::string &path) {
    std::lock_guard<std::mutex> hold(memo_lock());
    memo_file() = MemoFile{path};
    memo_made().clear();
}

}  // namespace qvtest

// What a test binary derives with scrypt, kept for the rest of its process
// and shared with the run's other processes (above). A binary signs the
// same few names up and in again and again, and opens the key stores it
// sealed: most derivations repeat one made already (the auth value of a
// name and password, a store's key from its own salt), each a tenth of a
// CPU second or more and most of a suite's time. The value depends on
// nothing but the inputs, so the libraries get the bytes the real
// derivation gave; only one that succeeded is kept, and every other KDF
// (the TLS key schedule's among them) goes straight through. Defined here,
// the test binary's own definition is the one every caller reaches, the
// libraries' included.
extern "C" int EVP_KDF_derive(EVP_KDF_CTX *ctx, unsigned char *key, size_t keylen, const OSSL_PARAM params[]) {
    using derive_fn = int (*)(EVP_KDF_CTX *, unsigned char *, size_t, const OSSL_PARAM[]);
    static const derive_fn real = reinterpret_cast<derive_fn>(dlsym(RTLD_NEXT, "EVP_KDF_derive"));
    if (!real) abort();
    if (!ctx || !key || !params || qvtest::g_scrypt_memo_off.load() > 0 || !EVP_KDF_is_a(EVP_KDF_CTX_kdf(ctx), "SCRYPT"))
        return real(ctx, key, keylen, params);
    const std::string inputs = qvtest::scrypt_inputs(params, keylen);
    const std::string memo = inputs.empty() ? "" : qvtest::memo_key(inputs);
    if (memo.empty()) return real(ctx, key, keylen, params);
    std::map<std::string, std::string> &made = qvtest::memo_made();
    {
        std::lock_guard<std::mutex> hold(qvtest::memo_lock());
        auto it = made.find(memo);
        if (it == made.end()) {
            qvtest::memo_file_read(made);
            it = made.find(memo);
        }
        if (it != made.end() && it->second.size() == keylen) {
            memcpy(key, it->second.data(), keylen);
            return 1;
        }
    }
    qvtest::g_scrypt_made++;
    const int rc = real(ctx, key, keylen, params);
    if (rc == 1) {
        std::lock_guard<std::mutex> hold(qvtest::memo_lock());
        if (made.try_emplace(memo, reinterpret_cast<const char *>(key), keylen).second) qvtest::memo_file_add(memo, key, keylen);
    }
    return rc;
}

namespace qvtest {

void NstrFree::operator()(N_STR *s) const { free_nstr_nolog(&s); }
void ListFree::operator()(LIST *l) const { list_destroy(&l); }
void TableFree::operator()(HASH_TABLE *t) const { destroy_ht(&t); }

namespace {
// Turns the allocator's fault injection off when a run ends, whatever it did.
struct AllocFailGuard {
    AllocFailGuard() = default;
    ~AllocFailGuard() { n_alloc_fail_after(-1); }
    AllocFailGuard(const AllocFailGuard &) = delete;
    AllocFailGuard &operator=(const AllocFailGuard &) = delete;
};
}  // namespace

void with_alloc_failure(long successes, const std::function<void()> &body) {
    AllocFailGuard disarm;
    n_alloc_fail_after(successes);
    body();
}

// The countdown is spent (-1) once the failure struck; otherwise k less the
// allocations BODY made are left, so one of the next k + 1 allocations
// fails. They are made with the log off: the pass's own log stays as BODY
// left it.
void AllocFault::run(const std::function<void()> &body) {
    AllocFailGuard disarm;
    n_alloc_fail_after(k_);
    body();
    const int level = get_log_level();
    set_log_level(LOG_NULL);
    bool left = false;
    for (long i = 0; i <= k_ && !left; i++) {
        void *p = _n_calloc("probe", 1, 1, "char", __FILE__, __func__, __LINE__);
        left = p == nullptr;
        free(p);
    }
    set_log_level(level);
    injected_ = injected_ || !left;
}

long for_each_alloc_failure(const std::function<void(AllocFault &)> &pass, long most) {
    for (long k = 0; k < most; k++) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " failing");
        AllocFault fault(k);
        pass(fault);
        if (::testing::Test::HasFatalFailure() || !fault.injected()) return k;
    }
    ADD_FAILURE() << "no pass completed in " << most << ", the allocation failing in each";
    return -1;
}

TempDir::TempDir() {
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qvtest.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) abort();
    path = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// A directory that cannot be entered throws: the case fails there, not in
// whatever a relative path then finds.
InDir::InDir(const std::string &dir) : old(std::filesystem::current_path()) { std::filesystem::current_path(dir); }

InDir::~InDir() {
    std::error_code ec;
    std::filesystem::current_path(old, ec);
}

namespace {
// Where the process started, read before main: a stage folder named
// relative to it is the one the stage's other processes, started there too,
// name so; resolved against the working directory of the moment, it would
// be another for a case that asks from a folder it entered, and for a maker
// that works inside its own directory (registering does).
const std::string g_started_in = [] {
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::current_path(ec);
    return ec ? std::string() : p.string();
}();
}  // namespace

std::string run_shared_dir(const std::string &key, const std::function<bool(const std::string &dir)> &make) {
    static std::mutex &lock = *new std::mutex;
    static std::map<std::string, std::string> &known = *new std::map<std::string, std::string>;
    std::lock_guard<std::mutex> hold(lock);
    if (auto it = known.find(key); it != known.end()) return it->second;
    std::string base;
    if (const char *d = getenv("QV_TEST_SHARED_DIR"); d && *d) {
        base = d;
    } else {
        static TempDir own;  // this process's alone
        base = own.path;
    }
    if (std::filesystem::path(base).is_relative()) {
        if (g_started_in.empty()) return "";
        base = (std::filesystem::path(g_started_in) / base).string();
    }
    const std::string sum = memo_key(key);
    if (sum.empty()) return "";
    const std::string done = base + "/" + hex(sum.substr(0, 16));
    // The lock is the kernel's, on an open file: a maker that dies lets the
    // next one in, and its half-made scratch directory is never renamed.
    struct Lock {
        int fd;
        ~Lock() {
            if (fd >= 0) close(fd);  // and with it the lock
        }
    } held{open((done + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
    if (held.fd < 0) return "";
    while (flock(held.fd, LOCK_EX) != 0)
        if (errno != EINTR) return "";
    std::error_code ec;
    bool ok = std::filesystem::is_directory(done, ec);
    if (!ok) {
        const std::string scratch = done + ".making." + std::to_string(getpid());
        std::filesystem::remove_all(scratch, ec);
        try {
            ok = std::filesystem::create_directory(scratch, ec) && make(scratch) && rename(scratch.c_str(), done.c_str()) == 0;
        } catch (...) {  // a failed assertion's exception, in a suite that throws on failure
            ok = false;
        }
        if (!ok) std::filesystem::remove_all(scratch, ec);
    }
    if (!ok) return "";
    known[key] = done;
    return done;
}

ListBlocker::ListBlocker(std::string store_dir) : dir(std::move(store_dir)) {
    EXPECT_EQ(mkdir((dir + "/convs.dat.tmp").c_str(), 0700), 0);
    log_aside = rename((dir + "/convs.log").c_str(), (dir + "/convs.log.held").c_str()) == 0;
    EXPECT_EQ(mkdir((dir + "/convs.log").c_str(), 0700), 0);
}

ListBlocker::~ListBlocker() {
    rmdir((dir + "/convs.dat.tmp").c_str());
    rmdir((dir + "/convs.log").c_str());
    if (log_aside) {
        EXPECT_EQ(rename((dir + "/convs.log.held").c_str(), (dir + "/convs.log").c_str()), 0);
    }
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    // A regular file is read in one call into a string of its size: the
    // stream copy grows its buffer step by step and copies it once more at
    // the end, which for the 64 MiB files of the largest backups and blobs
    // cost seconds under the sanitizers. A file that changed size meanwhile
    // (a child's progress) is read again the stream's way.
    struct stat st;
    if (in && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        std::string s(static_cast<size_t>(st.st_size), '\0');
        if (in.read(s.data(), st.st_size) && in.peek() == std::ifstream::traits_type::eof()) return s;
        in.clear();
        in.seekg(0);
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), (std::streamsize)content.size());
}

std::vector<uint8_t> file_bytes(const std::string &path) {
    const std::string s = read_file(path);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(s.data());  // one block copy, not a loop over bytes
    return std::vector<uint8_t>(p, p + s.size());
}

void put_file(const std::string &path, const std::vector<uint8_t> &b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);  // from the vector, without a copy in a string
    out.write(reinterpret_cast<const char *>(b.data()), (std::streamsize)b.size());
}

LogCapture::LogCapture() {
    f_ = tmpfile();
    prev_level_ = get_log_level();
    set_log_file_fd(f_);
    set_log_level(LOG_DEBUG);
}

LogCapture::~LogCapture() {
    set_log_file_fd(stderr);
    set_log_level(prev_level_);
    fclose(f_);
}

std::string LogCapture::text() const {
    fflush(f_);
    std::string s;
    long end = ftell(f_);
    s.resize((size_t)end);
    if (end > 0) {
        fseek(f_, 0, SEEK_SET);
        size_t got = fread(s.data(), 1, (size_t)end, f_);
        s.resize(got);
        fseek(f_, 0, SEEK_END);
    }
    return s;
}

bool LogCapture::contains(const std::string &needle) const { return text().find(needle) != std::string::npos; }

void LogCapture::clear() {
    fflush(f_);
    if (ftruncate(fileno(f_), 0) == 0) fseek(f_, 0, SEEK_SET);
}

int run_command(const std::string &cmd, std::string *out) {
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) s.append(buf, n);
    int st = pclose(p);
    if (out) *out = s;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

static std::string shell_quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

namespace {

// One python3 per test process runs the cross-check scripts one after
// another (tests/support/python_host.py): the interpreter's start and the
// scripts' imports cost more than most checks, and a binary runs the same
// scripts dozens of times. Each run still sees this process's working
// directory and environment, its own argv, stdin and a fresh namespace, and
// answers with its exit status and output, as a python3 of its own would.
class PythonHost {
  public:
    int run(const std::string &path, const std::vector<std::string> &args, const std::string &input,
            std::string *out) {
        std::lock_guard<std::mutex> lock(mu_);
        if (owner_ != getpid()) forget();  // a forked child's copy talks to its parent's host
        if (fd_ < 0 && !start()) return -1;
        std::string req;
        char cwd[PATH_MAX];
        field(&req, getcwd(cwd, sizeof cwd) ? cwd : "/");
        size_t env_count = 0;
        for (char **e = environ; *e; e++) env_count++;
        field(&req, std::to_string(env_count));
        for (char **e = environ; *e; e++) field(&req, *e);
        field(&req, path);
        field(&req, std::to_string(args.size()));
        for (const auto &a : args) field(&req, a);
        field(&req, input);
        std::string status, output;
        if (!send_all(req) || !read_field(&status) || !read_field(&output)) {
            stop();  // died with the script (an interpreter crash): the next run starts a new one
            return -1;
        }
        if (out) *out = output;
        return atoi(status.c_str());
    }

    ~PythonHost() {
        if (owner_ == getpid()) stop();
    }

  private:
    static void field(std::string *req, const std::string &data) {
        req->append(std::to_string(data.size())).append("\n").append(data);
    }

    bool send_all(const std::string &data) {
        for (size_t done = 0; done < data.size();) {
            ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += (size_t)n;
        }
        return true;
    }

    // Reads into buf_ until it holds `want` bytes.
    bool fill(size_t want) {
        char chunk[65536];
        while (buf_.size() < want) {
            ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buf_.append(chunk, (size_t)n);
        }
        return true;
    }

    bool read_field(std::string *data) {
        size_t nl;
        while ((nl = buf_.find('\n')) == std::string::npos)
            if (!fill(buf_.size() + 1)) return false;
        size_t len = 0;
        if (std::from_chars(buf_.data(), buf_.data() + nl, len).ec != std::errc()) return false;
        if (!fill(nl + 1 + len)) return false;
        data->assign(buf_, nl + 1, len);
        buf_.erase(0, nl + 1 + len);
        return true;
    }

    bool start() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
        const std::string host = std::string(source_dir()) + "/tests/support/python_host.py";
        const char *argv[] = {QV_PYTHON, host.c_str(), nullptr};
        pid_ = fork();
        if (pid_ == 0) {
            // Only this child's channel on descriptor 3 besides the standard
            // ones: a descriptor of the test's left open here for the life of
            // the process would keep a pipe or socket from ever closing.
            int devnull = open("/dev/null", O_RDONLY);
            if (devnull < 0 || dup2(devnull, 0) < 0 || dup2(2, 1) < 0) _exit(127);
            if (sv[1] == 3 ? fcntl(3, F_SETFD, 0) != 0 : dup2(sv[1], 3) < 0) _exit(127);
            close_range(4, ~0u, 0);
            execv(argv[0], const_cast<char *const *>(argv));
            _exit(127);
        }
        close(sv[1]);
        if (pid_ < 0) {
            close(sv[0]);
            return false;
        }
        fd_ = sv[0];
        owner_ = getpid();
        return true;
    }

    // Killed rather than left to see end of file: a forked child of the test
    // that still holds the channel would keep it waiting.
    void stop() {
        if (fd_ >= 0) close(fd_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        forget();
    }

    void forget() {
        if (owner_ != getpid() && fd_ >= 0) close(fd_);
        fd_ = -1;
        pid_ = -1;
        owner_ = getpid();
        buf_.clear();
    }

    std::mutex mu_;
    pid_t owner_ = -1, pid_ = -1;
    int fd_ = -1;
    std::string buf_;
};

PythonHost python_host;

}  // namespace

int run_python(const std::string &script, const std::vector<std::string> &args, const std::string &input,
               std::string *out) {
    return python_host.run(std::string(source_dir()) + "/tests/scripts/" + script, args, input, out);
}

ChildProcess::ChildProcess(const std::vector<std::string> &argv, const std::string &stdout_path) {
    // A child of the main thread goes with this process even when the test
    // dies without its destructors (a sanitizer's abort, a crash, SIGKILL):
    // the kernel kills it when its parent ends, and that setting survives
    // exec. The parent it watches is the thread that forked, so a child forked
    // from another thread, which may end before the child should, is left
    // without it.
    //
    // vfork, not fork: a sanitized test process maps gigabytes, and a fork
    // copies its page tables only for exec to drop them, then leaves this
    // process to fault and flush the TLB on each page it writes next. The
    // child borrows this process's memory until exec, so it makes system
    // calls only, on what is built here beforehand.
    const pid_t parent = getpid();
    const bool from_main_thread = gettid() == parent;
    std::vector<char *> v;
    for (const auto &a : argv) v.push_back(const_cast<char *>(a.c_str()));
    v.push_back(nullptr);
    const char *const out = stdout_path.c_str();
    pid = vfork();
    if (pid == 0) {
        if (from_main_thread) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);  // the parent ended before the line above
        }
        setpgid(0, 0);
        const int fd = open(out, O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        const int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        execvp(v[0], v.data());
        _exit(127);
    }
    if (pid > 0) setpgid(pid, pid);  // also here: stop() may come before the child ran
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() {
    if (pid <= 0) return false;
    int st;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
        pid = -1;
        return false;
    }
    return r == 0;
}

int ChildProcess::stop() {
    if (pid <= 0) return 0;
    int st = 0;
    // The child's whole process group, so that a shell's pipeline ends with
    // it; what ignores SIGTERM still goes once the child is gone.
    kill(-pid, SIGTERM);
    kill(pid, SIGTERM);
    if (!wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, kWaitMs)) {
        kill(-pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    kill(-pid, SIGKILL);
    pid = -1;
    return st;
}

namespace {

std::string errno_text(const char *what) { return std::string(what) + ": " + strerror(errno); }

// The propagation fields of the newest mount at "/" in this namespace ("" when none).
std::string root_mount_fields() {
    std::ifstream in("/proc/self/mountinfo");
    std::string line, fields;
    while (std::getline(in, line)) {
        // ID PARENT MAJ:MIN ROOT MOUNT_POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER
        std::istringstream ls(line);
        std::string id, parent, dev, root, point, opts, f, optional;
        if (!(ls >> id >> parent >> dev >> root >> point >> opts) || point != "/") continue;
        while (ls >> f && f != "-") optional += f + " ";
        fields = optional.empty() ? "private" : optional;
    }
    return fields;
}

}  // namespace

std::string make_mounts_private() {
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return "";
    if (errno != EINVAL) return errno_text("making / private");
    // The root is not a mount point. A mount made on the one that holds it
    // would reach the machine if that one is shared, and so would a bind of
    // the root onto itself: a bind without the mounts below shows which it
    // is, and is taken away again (which reaches the same places). "/" names
    // the old root, "/.." steps onto what is mounted there.
    if (mount("/", "/", nullptr, MS_BIND, nullptr) != 0) return errno_text("binding / onto itself");
    const std::string fields = root_mount_fields();
    if (umount2("/..", MNT_DETACH) != 0) return errno_text("unmounting the bind of /");
    if (fields.empty() || fields.find("shared:") != std::string::npos)
        return "the mount that holds / passes mounts on to the machine (" + fields + ")";
    if (mount("/", "/", nullptr, MS_BIND | MS_REC, nullptr) != 0) return errno_text("binding / onto itself");
    if (mount(nullptr, "/..", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno_text("making the bind private");
    if (chdir("/..") != 0 || chroot(".") != 0 || chdir("/") != 0) return errno_text("moving onto the bind");
    return "";
}

std::string report_from_child(const std::function<std::string()> &body) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        // A child that hangs must not outlive its test: it holds the pipes
        // the runner reads the test's output through.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(pipefd[0]);
        std::string report = body();
        ssize_t w = write(pipefd[1], report.data(), report.size());
        (void)w;
        _exit(0);
    }
    close(pipefd[1]);
    std::string out;
    char buf[4096];
    ssize_t r;
    while ((r = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)r);
    close(pipefd[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    // the child's own path ends in _exit(0): any other status is a death,
    // also a sanitizer's report, which exits with 1 instead of raising
    if (!WIFEXITED(st)) out += "\nchild died";
    else if (WEXITSTATUS(st) != 0) out += "\nchild died with status " + std::to_string(WEXITSTATUS(st));
    return out;
}

int free_loopback_port(Proto proto) {
    int fd = socket(AF_INET, proto == Proto::udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), len) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

bool child_listens(pid_t pid, int port, Proto proto) {
    // The child's sockets first: until it holds one, the machine's whole TCP
    // table (thousands of lines while other suites run) is not read at all,
    // and this is asked every 10 ms while a server starts.
    std::vector<unsigned long> held;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto &name : names_in(fds)) {
        char target[64];
        const ssize_t n = readlink((fds + "/" + name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        unsigned long inode = 0;
        if (sscanf(target, "socket:[%lu]", &inode) == 1) held.push_back(inode);
    }
    if (held.empty()) return false;
    // A bound UDP socket that has no peer yet is in the state TCP calls closed.
    const bool udp = proto == Proto::udp;
    const std::string_view bound = udp ? "07" : "0A";
    // The child's own network namespace's tables: it may have another than ours.
    const std::string net = "/proc/" + std::to_string(pid) + "/net/";
    for (const char *table : udp ? std::array<const char *, 2>{"udp", "udp6"} : std::array<const char *, 2>{"tcp", "tcp6"}) {
        const std::string text = read_file(net + table);
        size_t at = text.find('\n');  // after the heading
        while (at != std::string::npos && at + 1 < text.size()) {
            const size_t next = text.find('\n', at + 1);
            const std::string_view line(text.data() + at + 1, (next == std::string::npos ? text.size() : next) - at - 1);
            at = next;
            // The words of the line, without a copy: 1 the local address,
            // 3 the state, 9 the socket's inode.
            std::string_view w[10];
            size_t k = 0, i = 0;
            while (k < 10) {
                while (i < line.size() && line[i] == ' ') i++;
                if (i >= line.size()) break;
                const size_t j = std::min(line.find(' ', i), line.size());
                w[k++] = line.substr(i, j - i);
                i = j;
            }
            if (k < 10 || w[3] != bound) continue;
            const size_t colon = w[1].rfind(':');
            int local = -1;
            unsigned long inode = 0;
            if (colon == std::string_view::npos ||
                std::from_chars(w[1].data() + colon + 1, w[1].data() + w[1].size(), local, 16).ec != std::errc() ||
                local != port || std::from_chars(w[9].data(), w[9].data() + w[9].size(), inode).ec != std::errc())
                continue;
            if (std::find(held.begin(), held.end(), inode) != held.end()) return true;
        }
    }
    return false;
}

int start_listening(const std::function<std::vector<std::string>(int)> &argv_for, const std::string &stdout_path,
                    std::unique_ptr<ChildProcess> *child, Proto proto) {
    for (int tries = 0; tries < 10; tries++) {
        const int port = free_loopback_port(proto);
        if (port == 0) continue;
        *child = std::make_unique<ChildProcess>(argv_for(port), stdout_path);
        const pid_t pid = (*child)->pid;
        if (!wait_until([&] { return child_listens(pid, port, proto) || !(*child)->running(); }, kWaitMs)) return 0;
        if ((*child)->running()) return port;
        child->reset();
    }
    return 0;
}

int start_udp_echo(std::unique_ptr<ChildProcess> *child) {
    return start_listening(
        [](int port) {
            return std::vector<std::string>{"socat", "-T", std::to_string(kWaitMs / 1000),
                                            "UDP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1", "PIPE"};
        },
        "/dev/null", child, Proto::udp);
}

int start_nginx(const TempDir &dir, const std::string &http_extra, const std::string &server_extra,
                std::unique_ptr<ChildProcess> *child) {
    mkdir(dir.file("www").c_str(), 0755);
    mkdir(dir.file("tmp").c_str(), 0755);
    const std::string tmp = dir.file("tmp");
    return start_listening(
        [&](int port) {
            write_file(dir.file("nginx.conf"),
                       "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir.file("nginx.pid") +
                           ";\nerror_log " + dir.file("error.log") + ";\nevents { worker_connections 16; }\nhttp {\n"
                           "  access_log off;\n  client_body_temp_path " + tmp + "/body;\n  proxy_temp_path " + tmp +
                           "/proxy;\n  fastcgi_temp_path " + tmp + "/fcgi;\n  uwsgi_temp_path " + tmp +
                           "/uwsgi;\n  scgi_temp_path " + tmp + "/scgi;\n" + http_extra + "  server {\n    listen 127.0.0.1:" +
                           std::to_string(port) + ";\n    root " + dir.file("www") + ";\n" + server_extra + "  }\n}\n");
            return std::vector<std::string>{"/usr/sbin/nginx", "-p", dir.path, "-c", dir.file("nginx.conf"), "-e",
                                            dir.file("error.log")};
        },
        dir.file("out.log"), child);
}

std::string read_until_closed(int fd, int ms) {
    std::string got;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, ms) == 1) {
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        got.append(buf, (size_t)r);
    }
    return got;
}

bool have_program(const std::string &prog) {
    return run_command("command -v " + shell_quote(prog) + " >/dev/null 2>&1") == 0;
}

void sleep_ms(int ms) { usleep((useconds_t)ms * 1000); }

std::string hex(const void *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    const uint8_t *b = static_cast<const uint8_t *>(p);
    // Written through a pointer: the sanitizer trees build the tests
    // unoptimised, where two appends a byte made hex of a MiB-sized body a
    // large part of some suites' CPU.
    std::string s(2 * n, '\0');
    char *o = s.data();
    for (size_t i = 0; i < n; i++) {
        *o++ = d[b[i] >> 4];
        *o++ = d[b[i] & 15];
    }
    return s;
}

std::string hex_word(const void *p, size_t n) { return n ? hex(p, n) : "-"; }
std::string hex(std::string_view bytes) { return hex(bytes.data(), bytes.size()); }
std::string hex_word(std::string_view bytes) { return hex_word(bytes.data(), bytes.size()); }
std::string hex(const std::vector<uint8_t> &b) { return hex(b.data(), b.size()); }
std::string hex_word(const std::vector<uint8_t> &b) { return hex_word(b.data(), b.size()); }

std::vector<uint8_t> unhex(std::string_view h) {
    std::vector<uint8_t> b;
    if (h == "-") return b;
    auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(nib(h[i]) << 4 | nib(h[i + 1])));
    return b;
}

std::string unhex_string(std::string_view h) {
    const std::vector<uint8_t> b = unhex(h);
    return std::string(b.begin(), b.end());
}

bool all_zero(const void *p, size_t n) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return std::all_of(b, b + n, [](uint8_t c) { return c == 0; });
}

bool all_zero(const std::vector<uint8_t> &b) { return all_zero(b.data(), b.size()); }

std::vector<uint8_t> random_bytes(size_t n) {
    std::vector<uint8_t> b(n);
    if (n) {
        EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(n)), 1);
    }
    return b;
}

void put_be32(uint8_t *p, uint32_t v) {
    for (int i = 3; i >= 0; i--, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

std::vector<uint8_t> be32(uint32_t v) {
    std::vector<uint8_t> r(4);
    put_be32(r.data(), v);
    return r;
}

std::vector<uint8_t> be64(uint64_t v) {
    std::vector<uint8_t> r(8);
    for (int i = 0; i < 8; i++) r[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
    return r;
}

uint64_t get64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = v << 8 | p[i];
    return v;
}

::testing::AssertionResult holds_no_plaintext(const std::vector<uint8_t> &out) {
    for (size_t i = 0; i < out.size(); i++)
        if (out[i] != 0 && out[i] != 0xAA) return ::testing::AssertionFailure() << "plaintext byte at " << i;
    return ::testing::AssertionSuccess();
}

namespace {

// The words of each line of `out`, exactly one list per request.
std::vector<std::vector<std::string>> answer_words(const std::string &out, size_t requests) {
    std::vector<std::vector<std::string>> answers;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        answers.emplace_back();
        for (std::string w; words >> w;) answers.back().push_back(w);
    }
    EXPECT_EQ(answers.size(), requests) << out;
    answers.resize(requests);
    return answers;
}

std::string request_lines(const std::vector<std::string> &requests) {
    std::string in;
    for (const auto &r : requests) in += r + "\n";
    return in;
}

}  // namespace

std::vector<std::vector<std::string>> xcheck_words(const std::string &script,
                                                   const std::vector<std::string> &requests) {
    std::string out;
    EXPECT_EQ(run_python(script, {}, request_lines(requests), &out), 0) << out;
    return answer_words(out, requests.size());
}

std::vector<std::vector<std::string>> command_words(const std::string &cmd, const std::vector<std::string> &requests) {
    TempDir dir;
    write_file(dir.file("stdin"), request_lines(requests));
    std::string out;
    EXPECT_EQ(run_command(cmd + " < " + shell_quote(dir.file("stdin")), &out), 0) << cmd << "\n" << out;
    return answer_words(out, requests.size());
}

std::vector<std::vector<std::string>> xcheck_ok(const std::string &script, const std::vector<std::string> &requests) {
    std::vector<std::vector<std::string>> answers = xcheck_words(script, requests);
    for (size_t i = 0; i < answers.size(); i++) {
        auto &a = answers[i];
        EXPECT_TRUE(!a.empty() && a[0] == "OK") << requests[i];
        if (!a.empty() && a[0] == "OK") a.erase(a.begin());
        else a.clear();
    }
    return answers;
}

void EmptyErrorQueue::TearDown() {
    EXPECT_EQ(ERR_peek_error(), 0ul);
    ERR_clear_error();  // one leak must not be blamed on the next test too
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

mode_t mode_of(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : static_cast<mode_t>(-1);
}

std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> v;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) v.emplace_back(e->d_name);
        closedir(d);
    }
    std::sort(v.begin(), v.end());
    return v;
}

UmaskScope::UmaskScope(mode_t m) : old(umask(m)) {}
UmaskScope::~UmaskScope() { umask(old); }

std::string self_exe() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string strace_unusable() {
    if (!have_program("strace")) return "strace is not installed";
    if (run_command("strace -qq -o /dev/null true 2>/dev/null") != 0) return "ptrace is not permitted here";
    return "";
}

Traced run_self_traced(const TempDir &work, const std::vector<std::string> &env, const std::vector<std::string> &paths,
                       const std::vector<std::string> &injects) {
    const std::string log = work.file("strace.log");
    std::string cmd = "env";
    for (const auto &e : env) cmd.append(" ").append(shell_quote(e));
    cmd += " ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e signal=none -o " + shell_quote(log);
    for (const auto &p : paths) cmd += " -P " + shell_quote(p);
    for (const auto &i : injects) cmd += " -e inject=" + i;
    cmd += " " + shell_quote(self_exe()) + " >/dev/null 2>&1";
    Traced t;
    t.status = run_command(cmd);
    t.log = read_file(log);
    unlink(log.c_str());
    return t;
}

Traced run_traced_syncs(const TempDir &work, const std::vector<std::string> &argv, const std::vector<std::string> &env,
                        const std::vector<std::string> &injects) {
    const std::string log = work.file("syncs.strace");
    std::string cmd = "env";
    for (const auto &e : env) cmd.append(" ").append(shell_quote(e));
    cmd += " ASAN_OPTIONS=detect_leaks=0 strace -f -qq -y -e signal=none"
           " -e trace=open,openat,fsync,fdatasync,rename,renameat,renameat2,link,linkat -o " +
           shell_quote(log);
    for (const auto &i : injects) cmd += " -e inject=" + i;
    if (argv.empty()) cmd += " " + shell_quote(self_exe());
    for (const auto &a : argv) cmd += " " + shell_quote(a);
    cmd += " >/dev/null 2>&1";
    Traced t;
    t.status = run_command(cmd);
    t.log = read_file(log);
    unlink(log.c_str());
    return t;
}

namespace {

// One finished system call of a trace: "PID name(args) = result".
struct traced_call {
    std::string pid, name, line;
    std::vector<std::string> args;
    long result = -1;
};

// The arguments at the top level of "a, "b, c", d<e, f>": quotes and the
// path strace puts after a descriptor keep their commas.
std::vector<std::string> split_args(const std::string &s) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    int angle = 0, paren = 0;
    for (size_t i = 0; i < s.size(); i++) {
        const char c = s[i];
        if (quoted) {
            cur += c;
            if (c == '\\' && i + 1 < s.size()) cur += s[++i];
            else if (c == '"') quoted = false;
            continue;
        }
        if (c == '"') quoted = true;
        if (c == '<') angle++;
        if (c == '>' && angle) angle--;
        if (c == '(' || c == '[' || c == '{') paren++;
        if ((c == ')' || c == ']' || c == '}') && paren) paren--;
        if (c == ',' && !angle && !paren) {
            out.push_back(cur);
            cur.clear();
            if (i + 1 < s.size() && s[i + 1] == ' ') i++;
            continue;
        }
        cur += c;
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

std::string unquote(const std::string &a) {
    if (a.size() < 2 || a.front() != '"') return "";
    std::string out;
    for (size_t i = 1; i + 1 < a.size(); i++) {
        if (a[i] == '\\' && i + 2 < a.size()) i++;
        out += a[i];
    }
    return out;
}

// "3</tmp/x/t.tmp>": the descriptor's path; "AT_FDCWD" or a bare number: "".
std::string fd_path(const std::string &a) {
    const size_t lt = a.find('<');
    return lt == std::string::npos || a.back() != '>' ? "" : a.substr(lt + 1, a.size() - lt - 2);
}
int fd_number(const std::string &a) { return std::atoi(a.c_str()); }

// A path argument of a *at call, made absolute through its descriptor.
std::string at_path(const std::string &dirfd, const std::string &name) {
    const std::string n = unquote(name);
    if (n.empty() || n[0] == '/') return n;
    const std::string d = fd_path(dirfd);
    return d.empty() ? n : d + "/" + n;
}

// The same path with its folder's links resolved, as strace shows a
// descriptor's path.
std::string canonical(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return path;
    char real[PATH_MAX];
    const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    if (!realpath(dir.c_str(), real)) return path;
    return std::string(real) + (std::string(real) == "/" ? "" : "/") + path.substr(slash + 1);
}

std::vector<traced_call> parse_trace(const std::string &log) {
    std::vector<traced_call> calls;
    std::map<std::string, std::string> pending;  // pid -> the first half of an interrupted call
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const size_t sp = line.find(' ');
        if (sp == std::string::npos) continue;
        const std::string pid = line.substr(0, sp);
        std::string rest = line.substr(line.find_first_not_of(' ', sp));
        if (const size_t u = rest.find(" <unfinished ...>"); u != std::string::npos) {
            pending[pid] = rest.substr(0, u);
            continue;
        }
        if (rest.rfind("<... ", 0) == 0) {
            const size_t r = rest.find(" resumed>");
            if (r == std::string::npos || !pending.count(pid)) continue;
            rest = pending[pid] + rest.substr(r + 9);
            pending.erase(pid);
        }
        // strace pads short calls before their " = result"
        const size_t open = rest.find('('), eq = rest.rfind(" = ");
        const size_t close = eq == std::string::npos ? eq : rest.find_last_not_of(' ', eq);
        if (open == std::string::npos || close == std::string::npos || close <= open || rest[close] != ')') continue;
        traced_call c;
        c.pid = pid;
        c.name = rest.substr(0, open);
        c.line = line;
        c.args = split_args(rest.substr(open + 1, close - open - 1));
        c.result = std::atol(rest.c_str() + eq + 3);
        calls.push_back(std::move(c));
    }
    return calls;
}

bool is_naming(const traced_call &c) {
    return c.name == "rename" || c.name == "renameat" || c.name == "renameat2" || c.name == "link" || c.name == "linkat";
}

// A naming call's source and destination, made absolute.
std::pair<std::string, std::string> naming_ends(const traced_call &c) {
    if ((c.name == "rename" || c.name == "link") && c.args.size() >= 2) return {unquote(c.args[0]), unquote(c.args[1])};
    if (c.args.size() >= 4) return {at_path(c.args[0], c.args[1]), at_path(c.args[2], c.args[3])};
    return {"", ""};
}

}  // namespace

PutSteps put_steps(const std::string &log, const std::string &target) {
    PutSteps p;
    const std::vector<traced_call> calls = parse_trace(log);
    const std::string want = canonical(target), dir = want.substr(0, want.rfind('/'));
    long at = -1;
    std::string from;
    for (size_t i = 0; i < calls.size(); i++) {
        if (!is_naming(calls[i]) || calls[i].result != 0) continue;
        const auto [src, dst] = naming_ends(calls[i]);
        if (canonical(dst) != want) continue;
        at = long(i);
        from = src;
    }
    if (at < 0) {
        p.steps = "nothing named " + target;
        return p;
    }
    p.named = true;
    const traced_call &naming = calls[size_t(at)];
    // An unnamed file is linked through its descriptor's /proc name, to the
    // target or to a scratch name first; its syncs are known by that descriptor.
    const auto proc_fd = [](const std::string &path) {
        return path.rfind("/proc/self/fd/", 0) == 0 ? std::atoi(path.c_str() + 14) : -1;
    };
    int unnamed_fd = proc_fd(from);
    const std::string scratch = unnamed_fd < 0 ? canonical(from) : "";
    for (long i = 0; i < at && unnamed_fd < 0; i++) {
        const traced_call &c = calls[size_t(i)];
        if (c.pid != naming.pid || !is_naming(c) || c.result != 0) continue;
        const auto [src, dst] = naming_ends(c);
        if (canonical(dst) == scratch) unnamed_fd = proc_fd(src);
    }
    for (long i = 0; i < at; i++) {
        const traced_call &c = calls[size_t(i)];
        if (c.pid != naming.pid) continue;
        if ((c.name == "open" || c.name == "openat") && unnamed_fd >= 0 && c.result == unnamed_fd) p.synced_before = false;
        if ((c.name != "fsync" && c.name != "fdatasync") || c.result != 0 || c.args.empty()) continue;
        if ((unnamed_fd >= 0 && fd_number(c.args[0]) == unnamed_fd) || (!scratch.empty() && fd_path(c.args[0]) == scratch)) {
            p.synced_before = true;
            p.steps += c.line + "\n";
        }
    }
    p.steps += naming.line + "\n";
    for (size_t i = size_t(at) + 1; i < calls.size(); i++) {
        const traced_call &c = calls[i];
        if (c.pid != naming.pid) continue;
        if (is_naming(c)) {
            p.steps += c.line + "  (the next naming)\n";
            break;
        }
        if ((c.name == "fsync" || c.name == "fdatasync") && c.result == 0 && !c.args.empty() && fd_path(c.args[0]) == dir) {
            p.dir_synced_after = true;
            p.steps += c.line + "\n";
            break;
        }
    }
    return p;
}

OpensslEd25519::OpensslEd25519(const TempDir &dir, const std::string &name) : key_pem(dir.file(name + ".pem")) {
    const std::string der = dir.file(name + ".pub.der");
    EXPECT_EQ(run_command("openssl genpkey -algorithm ed25519 -out " + shell_quote(key_pem) + " 2>&1"), 0);
    EXPECT_EQ(run_command("openssl pkey -in " + shell_quote(key_pem) + " -pubout -outform DER -out " + shell_quote(der) +
                          " 2>&1"),
              0);
    // the SubjectPublicKeyInfo of an Ed25519 key ends in the 32 raw key bytes
    const std::vector<uint8_t> b = file_bytes(der);
    EXPECT_EQ(b.size(), 44u);
    if (b.size() >= 32) std::copy(b.end() - 32, b.end(), pub.begin());
}

std::array<uint8_t, 64> OpensslEd25519::sign(const std::string &message) const {
    const std::string msg = key_pem + ".msg", sig = key_pem + ".sig";
    write_file(msg, message);
    std::array<uint8_t, 64> out{};
    EXPECT_EQ(run_command("openssl pkeyutl -sign -rawin -inkey " + shell_quote(key_pem) + " -in " + shell_quote(msg) +
                          " -out " + shell_quote(sig) + " 2>&1"),
              0);
    const std::vector<uint8_t> b = file_bytes(sig);
    EXPECT_EQ(b.size(), 64u);
    if (b.size() == 64) std::copy(b.begin(), b.end(), out.begin());
    unlink(msg.c_str());
    unlink(sig.c_str());
    return out;
}

std::string b2sum_hex(const std::string &path) {
    std::string out;
    if (run_command("b2sum " + shell_quote(path), &out) != 0 || out.size() < 128) return "";
    return out.substr(0, 128);
}

std::vector<std::string> icon_theme_pngs(size_t count) {
    std::vector<std::string> all;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator("/usr/share/icons/Adwaita", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file() && it->path().extension() == ".png") all.push_back(it->path().string());
    }
    std::sort(all.begin(), all.end());
    std::vector<std::string> picked;
    if (all.size() < count || count == 0) return picked;
    // spread over the sorted list, so the pages differ in size and kind
    for (size_t i = 0; i < count; i++) picked.push_back(all[i * (all.size() / count)]);
    return picked;
}

}  // namespace qvtest
