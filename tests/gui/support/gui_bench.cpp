// The toolkit's test bench: see gui_bench.h.
#include "gui_bench.h"
#include "golden_png.h"
#include "n_gui_display.h"
#include "n_gui_gif.h"
#include "n_gui_input.h"

#include "qv_test_support.h"

#include <allegro5/allegro_image.h>
#include <allegro5/allegro_primitives.h>
#include <allegro5/allegro_ttf.h>
#include <png.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xproto.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <clocale>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <utility>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <pthread.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace qvgui {

static XServer *the_server = nullptr;  // the binary's X server, when it has one
static void close_looker();           // the bench's own connection to it, below
static bool wm_announced(const std::string &display);
static bool wm_shows_windows(const std::string &display);

/* ---- Allegro without a display ---- */

AllegroScope::AllegroScope() {
    // Allegro opens $DISPLAY as it starts: a test without its own X server
    // must not reach whatever display the caller's session has
    if (!the_server || !the_server->ready()) unsetenv("DISPLAY");
    // no atexit hook: the scope shuts Allegro down itself, before the leak check
    bool system = al_install_system(ALLEGRO_VERSION_INT, nullptr);
    // Allegro starts without a display connection, as on a machine with no
    // screen, when it cannot reach the server at that moment: on a loaded
    // machine the private server now and then refuses the connection made
    // right after the last test's went. Start it again until it has one.
    if (system && the_server && the_server->ready() && al_get_num_video_adapters() == 0) {
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             system && al_get_num_video_adapters() == 0 && std::chrono::steady_clock::now() < until;) {
            al_uninstall_system();
            qvtest::sleep_ms(100);
            system = al_install_system(ALLEGRO_VERSION_INT, nullptr);
        }
        fprintf(stderr, "Allegro reached the X server again: %d adapters\n", system ? al_get_num_video_adapters() : -1);
    }
    ok = system && al_init_font_addon() && al_init_ttf_addon() && al_init_primitives_addon() && n_gui_init_image_addon();
}

AllegroScope::~AllegroScope() {
    if (!al_is_system_installed()) return;
    al_shutdown_image_addon();
    al_shutdown_primitives_addon();
    al_shutdown_ttf_addon();
    al_shutdown_font_addon();
    al_uninstall_system();
}

void FontFree::operator()(ALLEGRO_FONT *f) const {
    if (f) al_destroy_font(f);
}
void BitmapFree::operator()(ALLEGRO_BITMAP *b) const {
    if (b) al_destroy_bitmap(b);
}
void CtxFree::operator()(N_GUI_CTX *c) const {
    if (c) n_gui_destroy_ctx(&c);
}

FontPtr dejavu(const char *file, int px) {
    const std::string path = std::string(DEJAVU_DIR) + file;
    return FontPtr(al_load_ttf_font(path.c_str(), px, 0));
}

FontPtr builtin_font() { return FontPtr(al_create_builtin_font()); }

BitmapPtr memory_bitmap(int w, int h) {
    const int flags = al_get_new_bitmap_flags();
    al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
    ALLEGRO_BITMAP *b = al_create_bitmap(w, h);
    al_set_new_bitmap_flags(flags);
    return BitmapPtr(b);
}

Rgba rgba(ALLEGRO_COLOR c) {
    auto ch = [](float v) { return static_cast<int>(v * 255.0f + 0.5f); };
    return Rgba{ch(c.r), ch(c.g), ch(c.b), ch(c.a)};
}

Rgba straight(ALLEGRO_COLOR c) {
    if (!(c.a > 0)) return Rgba{0, 0, 0, 0};
    return rgba(ALLEGRO_COLOR{c.r / c.a, c.g / c.a, c.b / c.a, c.a});
}

std::ostream &operator<<(std::ostream &os, const Rgba &c) {
    return os << "(" << c.r << "," << c.g << "," << c.b << "," << c.a << ")";
}

static double luminance(ALLEGRO_COLOR c) {
    auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
}

double contrast(ALLEGRO_COLOR a, ALLEGRO_COLOR b) {
    double la = luminance(a), lb = luminance(b);
    if (la < lb) std::swap(la, lb);
    return (la + 0.05) / (lb + 0.05);
}

ALLEGRO_COLOR over(ALLEGRO_COLOR top, ALLEGRO_COLOR under) {
    const float a = top.a;
    return ALLEGRO_COLOR{top.r * a + under.r * (1 - a), top.g * a + under.g * (1 - a), top.b * a + under.b * (1 - a), 1};
}

ALLEGRO_COLOR drawn(ALLEGRO_COLOR top, ALLEGRO_COLOR under) {
    const float k = 1 - top.a;
    return ALLEGRO_COLOR{std::min(top.r + under.r * k, 1.0f), std::min(top.g + under.g * k, 1.0f),
                         std::min(top.b + under.b * k, 1.0f), 1};
}

void GuiTest::SetUp() {
    ASSERT_TRUE(al.ok);
    font = builtin_font();
    ASSERT_TRUE(font);
    ctx.reset(n_gui_new_ctx(font.get()));
    ASSERT_TRUE(ctx);
}

void GuiForm::SetUp() {
    GuiTest::SetUp();
    if (HasFatalFailure()) return;
    win = n_gui_add_window(ctx.get(), "form", 0, 0, form_w, form_h);
    ASSERT_GE(win, 1);
}

/* ---- what Allegro allocates ---- */

static size_t largest_request = 0;

static void record(size_t n) {
    if (n > largest_request) largest_request = n;
}
static void *count_malloc(size_t n, int, const char *, const char *) { return record(n), malloc(n); }
static void count_free(void *p, int, const char *, const char *) { free(p); }
static void *count_realloc(void *p, size_t n, int, const char *, const char *) { return record(n), realloc(p, n); }
static void *count_calloc(size_t k, size_t n, int, const char *, const char *) {
    return n && k > SIZE_MAX / n ? nullptr : (record(k * n), calloc(k, n));
}

AllegroAllocations::AllegroAllocations() {
    static ALLEGRO_MEMORY_INTERFACE counting{count_malloc, count_free, count_realloc, count_calloc};
    largest_request = 0;
    al_set_memory_interface(&counting);
}
AllegroAllocations::~AllegroAllocations() { al_set_memory_interface(nullptr); }
size_t AllegroAllocations::largest() const { return largest_request; }

/* ---- time ---- */

static double fake_now = 0;
static double read_fake() { return fake_now; }

FakeClock::FakeClock(double start) {
    fake_now = start;
    n_gui_set_time_source(read_fake);
}
FakeClock::~FakeClock() { n_gui_set_time_source(nullptr); }
void FakeClock::set(double t) { fake_now = t; }
void FakeClock::advance(double dt) { fake_now += dt; }

/* ---- a private X server ---- */

/* ---- a hung binary ends itself, and its servers with it ---- */

namespace {

// The servers' pids for the paths that end the binary outside TearDown: read
// from a signal handler, so plain atomics.
std::atomic<pid_t> xvfb_pid{-1}, wm_pid{-1};

// Only calls that are safe in a signal handler.
void kill_and_reap(std::atomic<pid_t> &slot) {
    const pid_t pid = slot.exchange(-1);
    if (pid <= 0) return;
    kill(-pid, SIGKILL);  // its process group, as ChildProcess::stop does
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// The window manager first: the program's X connection stays up until the
// server goes.
void reap_servers() {
    kill_and_reap(wm_pid);
    kill_and_reap(xvfb_pid);
}

// The bench's folder (the server's cookie and logs) and the files a killed
// X server leaves in /tmp (its lock and its socket), for the same paths:
// fixed arrays, written before the watchdog starts and emptied by TearDown.
char bench_dir[64], x_lock[64], x_socket[64];

// The files the bench, xauth and the servers write there, by name: with only
// calls that are safe in a signal handler, a folder cannot be listed. Called
// once the server is gone.
void remove_bench_dir() {
    for (const char *x : {x_lock, x_socket})
        if (x[0]) unlink(x);
    if (!bench_dir[0]) return;
    for (const char *name : {"Xauthority", "Xauthority-c", "Xauthority-l", "Xauthority-n", "xvfb.log", "openbox.log"}) {
        char path[sizeof bench_dir + 16];
        const size_t dir = strlen(bench_dir), len = strlen(name);
        memcpy(path, bench_dir, dir);
        path[dir] = '/';
        memcpy(path + dir + 1, name, len + 1);
        unlink(path);
    }
    rmdir(bench_dir);
}

void reap_servers_and_files() {
    reap_servers();
    remove_bench_dir();
}

void reap_and_reraise(int sig) {
    const int saved = errno;
    reap_servers();
    remove_bench_dir();
    signal(sig, SIG_DFL);
    raise(sig);
    errno = saved;
}

// What the watchdog knows of the run. Never destroyed: its thread may still
// wait on it while static objects go at exit.
struct Watch {
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
    int case_limit_s = X_CASE_LIMIT_S;
    std::string current;  // the case running, "" between cases
    // The case the deadline was last taken for. A fixed array: the watchdog
    // must never allocate, since cases fork while it wakes for them, and a
    // child that inherits the allocator's lock half taken hangs in its first
    // allocation (seen under ASan, whose allocator has no fork handler).
    char armed[256] = {};
    std::chrono::steady_clock::time_point case_start, binary_start = std::chrono::steady_clock::now();
    std::thread thread;
};
Watch &watch() {
    static Watch *w = new Watch;
    return *w;
}

// QV_X_CASE_LIMIT_S lowers the case limit, to see the watchdog act. Read on
// the main thread before the watchdog's thread starts: glibc's setenv can
// free the array a getenv on another thread is walking. Read by the watchdog
// as the first case began (the chat suites then set TZ as each case started),
// it likely ended a chat suite in CI.
int case_limit_from_environment() {
    const char *v = getenv("QV_X_CASE_LIMIT_S");
    const int n = v ? atoi(v) : 0;
    return n > 0 && n < X_CASE_LIMIT_S ? n : X_CASE_LIMIT_S;
}

std::chrono::steady_clock::time_point deadline_of(const Watch &w) {
    const auto binary = w.binary_start + std::chrono::seconds(X_BINARY_LIMIT_S);
    return w.current.empty() ? binary : std::min(binary, w.case_start + std::chrono::seconds(w.case_limit_s));
}

// A hang is found by where its threads wait, so before the binary ends the
// debugger, where the machine has one, prints every thread's stack (to
// standard output, which the runners read with standard error). Nothing here
// allocates (a hung thread may hold the allocator's lock) or reads the
// environment (a case may be changing it). The debugger stops every thread
// of ours while attached, this one too, so its limit is timeout's, a process
// it does not stop: asked to end, the debugger detaches; killed, it may leave
// us stopped, so the shell that ran it lets us go on in any case. The
// binary's limit, this and the reaping stay under the 600 s CTest gives a
// GUI binary.
constexpr int X_STACKS_LIMIT_S = 40, X_STACKS_KILL_S = 5;
static_assert(X_BINARY_LIMIT_S + X_STACKS_LIMIT_S + X_STACKS_KILL_S + 5 < 600);
void print_stacks() {
    static const char *const sh = "/bin/sh";
    if (access("/usr/bin/gdb", X_OK) != 0 || access("/usr/bin/timeout", X_OK) != 0) return;
    char script[512];
    const int pid = static_cast<int>(getpid());
    snprintf(script, sizeof script,
             "/usr/bin/timeout -s TERM -k %d %d /usr/bin/gdb -nx -batch -iex 'set debuginfod enabled off' -p %d "
             "-ex 'thread apply all bt 40'; kill -CONT %d",
             X_STACKS_KILL_S, X_STACKS_LIMIT_S, pid, pid);
    const char *const argv[] = {sh, "-c", script, nullptr};
    const char *const envp[] = {"PATH=/usr/bin:/bin", "LC_ALL=C", nullptr};
    (void)prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);  // a child may trace its parent where Yama says otherwise
    pid_t child = -1;
    if (posix_spawn(&child, sh, nullptr, nullptr, const_cast<char *const *>(argv), const_cast<char *const *>(envp)) != 0)
        return;
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void watchdog() {
    pthread_setname_np(pthread_self(), X_WATCHDOG_THREAD);
    Watch &w = watch();
    std::unique_lock<std::mutex> lock(w.m);
    while (!w.stop) {
        if (std::chrono::steady_clock::now() < deadline_of(w)) {
            snprintf(w.armed, sizeof w.armed, "%s", w.current.c_str());
            w.cv.wait_until(lock, deadline_of(w));
            continue;  // woken early, or a new case moved the deadline
        }
        const auto ran = [](std::chrono::steady_clock::time_point since) {
            return static_cast<long>(
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since).count());
        };
        fprintf(stderr,
                "\ngui bench: %s%s has run for %ld s (the binary for %ld s; limits %d s a case, %d s a binary); "
                "stopping the window manager (pid %d) and the X server (pid %d), removing %s and ending with status 3\n",
                w.current.empty() ? "the binary, between cases," : "case ", w.current.c_str(),
                w.current.empty() ? ran(w.binary_start) : ran(w.case_start), ran(w.binary_start), w.case_limit_s,
                X_BINARY_LIMIT_S, static_cast<int>(wm_pid.load()), static_cast<int>(xvfb_pid.load()), bench_dir);
        fflush(stderr);
        print_stacks();
        reap_servers_and_files();
        _exit(3);
    }
}

struct CaseClock : ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &info) override {
        Watch &w = watch();
        std::lock_guard<std::mutex> lock(w.m);
        w.current = std::string(info.test_suite_name()) + "." + info.name();
        w.case_start = std::chrono::steady_clock::now();
        w.cv.notify_all();
    }
    void OnTestEnd(const ::testing::TestInfo &) override {
        Watch &w = watch();
        std::lock_guard<std::mutex> lock(w.m);
        w.current.clear();
        w.cv.notify_all();
    }
};

}  // namespace

XServer::XServer(bool with_window_manager) : want_wm_(with_window_manager) { the_server = this; }

XServer *XServer::instance() { return the_server; }

std::string x_watchdog_armed_for() {
    Watch &w = watch();
    std::lock_guard<std::mutex> lock(w.m);
    return w.armed;
}

XServer *use_x_server(bool with_window_manager) {
    (void)watch();  // the binary's clock starts with the process, not with the server's start
    auto *s = new XServer(with_window_manager);
    ::testing::AddGlobalTestEnvironment(s);                                   // GoogleTest owns it
    ::testing::UnitTest::GetInstance()->listeners().Append(new CaseClock);  // and this
    return s;
}

void XServer::SetUp() {
    char tmpl[] = "/tmp/qv-xvfb-XXXXXX";
    if (!mkdtemp(tmpl)) {
        why_ = "mkdtemp failed";
        return;
    }
    dir_ = tmpl;
    static_assert(sizeof tmpl <= sizeof bench_dir);
    snprintf(bench_dir, sizeof bench_dir, "%s", tmpl);
    const std::string auth = dir_ + "/Xauthority", log = dir_ + "/xvfb.log";
    const std::string cookie = qvtest::hex(qvtest::random_bytes(16));
    // The server reads every cookie of its file whatever display the entry
    // names; the client's entry for the real display number follows below.
    if (qvtest::run_command("xauth -q -f " + auth + " add :0 . " + cookie + " 2>&1") != 0) {
        why_ = "xauth could not write " + auth;
        return;
    }
    int fds[2];
    if (pipe2(fds, 0) != 0) {
        why_ = "pipe failed";
        return;
    }
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    // the child inherits the pipe's write end: it was made without close-on-exec.
    // -noreset: an X server resets when its last client leaves and refuses
    // connections while it does; a test's Allegro closes its connection at
    // the end of every case and the next case opens one at once, and the
    // window manager's first connection may follow the first client's
    // leaving. Back-to-back connections of a lone client were refused about
    // one in ten times here without it, never with it.
    // -r: no key repeats. xdotool presses and releases each key it types, but
    // on a loaded machine it (or the server) may stand still between the two
    // for longer than the repeat delay, and the key was then typed twice: a
    // password typed into two fields once came out a character longer in one.
    xvfb_ = std::make_unique<qvtest::ChildProcess>(
        std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24", "-nolisten",
                                 "tcp", "-noreset", "-r", "-auth", auth},
        log);
    close(fds[1]);
    xvfb_pid = xvfb_->pid;
    static const bool hooked = [] {
        atexit(reap_servers_and_files);
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) signal(sig, reap_and_reraise);
        return true;
    }();
    (void)hooked;
    std::string number;
    // the server writes its display number once it accepts clients
    for (int waited = 0; waited < 60000 && number.find('\n') == std::string::npos;) {
        pollfd p{fds[0], POLLIN, 0};
        int r = poll(&p, 1, 100);
        waited += 100;
        if (r <= 0) continue;
        char buf[32];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        why_ = "Xvfb did not report a display within 60 s; its log: " + qvtest::read_file(log);
        xvfb_pid = -1;  // reaped by the reset below
        xvfb_.reset();
        return;
    }
    display_ = ":" + number.substr(0, number.find('\n'));
    snprintf(x_lock, sizeof x_lock, "/tmp/.X%s-lock", display_.c_str() + 1);
    snprintf(x_socket, sizeof x_socket, "/tmp/.X11-unix/X%s", display_.c_str() + 1);
    if (qvtest::run_command("xauth -q -f " + auth + " add " + display_ + " . " + cookie + " 2>&1") != 0) {
        why_ = "xauth could not add " + display_;
        return;
    }
    setenv("DISPLAY", display_.c_str(), 1);
    setenv("XAUTHORITY", auth.c_str(), 1);
    // The leak checker walks every thread's TLS at exit, and with exactly two
    // software-renderer threads (a two-core machine) it read through a stale
    // TLS slot of theirs and crashed in each run, after every case passed.
    // Drawing on the calling thread gives the same pixels; only the checker
    // and the thread hand-overs differ.
    if (qvtest::kAddressSanitizer) setenv("LP_NUM_THREADS", "0", 0);
    // Only now, with the binary's variables set: setenv may move the
    // environment under a thread that reads it. Every wait above has its bound.
    watch().case_limit_s = case_limit_from_environment();
    watch().thread = std::thread(watchdog);
    if (want_wm_) {
        wm_ = std::make_unique<qvtest::ChildProcess>(std::vector<std::string>{"openbox", "--sm-disable"},
                                                     dir_ + "/openbox.log");
        wm_pid = wm_->pid;
        bool up = qvtest::wait_until([&] { return wm_announced(display_); }, 60000);
        if (!up) {
            why_ = "openbox did not come up within 60 s";
            return;
        }
        if (!wm_shows_windows(display_)) {
            why_ = "openbox did not show a new window within 60 s";
            return;
        }
    }
    // Mesa unloads its software renderer when the last display closes; what
    // it leaves behind would then be reported from an unknown module, out of
    // reach of the narrow suppressions in lsan.supp. Kept loaded, its frames
    // keep their name.
    dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE);
    ready_ = true;
}

void XServer::TearDown() {
    {
        Watch &w = watch();
        std::lock_guard<std::mutex> lock(w.m);
        w.stop = true;
        w.cv.notify_all();
    }
    if (watch().thread.joinable()) watch().thread.join();
    close_looker();
    wm_pid = xvfb_pid = -1;  // stopped here, not by the paths that end the binary
    wm_.reset();              // each stops its child by pid
    xvfb_.reset();
    if (!dir_.empty()) qvtest::run_command("rm -rf '" + dir_ + "'");
    bench_dir[0] = x_lock[0] = x_socket[0] = 0;
}

// COMMAND's words when it is only words and single-quoted parts, as most
// xdotool steps are; false when it needs a shell (redirections, pipes,
// variables, other quoting).
static bool plain_words(const std::string &command, std::vector<std::string> *words) {
    std::string word;
    bool in_word = false;
    for (size_t i = 0; i < command.size(); i++) {
        const char ch = command[i];
        if (ch == '\'') {
            const size_t end = command.find('\'', i + 1);
            if (end == std::string::npos) return false;
            word.append(command, i + 1, end - i - 1);
            in_word = true;
            i = end;
        } else if (ch == ' ') {
            if (in_word) words->push_back(word);
            word.clear();
            in_word = false;
        } else if (strchr("\"\\$`|&;<>()*?[]{}~#=!\t\n", ch)) {
            return false;
        } else {
            word += ch;
            in_word = true;
        }
    }
    if (in_word) words->push_back(word);
    return !words->empty();
}

constexpr int kXRunLimitS = 120;

// A hung client and what it started (a shell's command) end together, the
// children named before their parent goes.
static void kill_tree(pid_t pid) {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child; children >> child;) kill_tree(child);
    kill(pid, SIGKILL);
}

// A step's X client is started directly when its command is plain words: a
// shell for each (as popen starts) cost as much CPU as the client itself.
int x_run(const std::string &command, std::string *out) {
    std::vector<std::string> words;
    // one that needs a shell (a redirection, a pipe) runs in one, under the
    // same limit: the shell execs its last command, which the kill then ends
    if (!plain_words(command, &words)) words = {"/bin/sh", "-c", command};
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    std::string got;
    char buf[4096];
    // A client that never ends (an xdotool --sync waiting for a change that
    // never comes) fails its step instead of holding the case until the
    // watchdog ends the whole binary.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kXRunLimitS);
    bool hung = false;
    // The client's end is watched beside its output: one whose output goes
    // to a file (a shell's redirection) closes the pipe at once. Where the
    // kernel has no process descriptors only the pipe is watched.
    const int pidfd = spawned == 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
    bool piped = true, ended = pidfd < 0;
    while (piped || !ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        pollfd p[2] = {{piped ? fds[0] : -1, POLLIN, 0}, {ended ? -1 : pidfd, POLLIN, 0}};
        const int ready = left > 0 ? poll(p, 2, static_cast<int>(std::min<long long>(left, 1000))) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0 && left > 0) continue;
        if (ready <= 0) {
            hung = ready == 0;
            break;
        }
        if (p[1].revents) ended = true;
        if (!p[0].revents) continue;
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR) piped = false;
    }
    if (pidfd >= 0) close(pidfd);
    close(fds[0]);
    if (out) *out = got;
    if (spawned != 0) return 127;  // as the shell says of a command it cannot find
    if (hung) {
        fprintf(stderr, "gui bench: '%s' did not end within %d s; killed\n", command.c_str(), kXRunLimitS);
        kill_tree(pid);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(st) && !hung ? WEXITSTATUS(st) : -1;
}

/* ---- looking at the server from this process ---- */

// Tests poll for a window's name, place and pixels between nearly every
// step: a connection of the bench's own answers those in a round trip or
// two, where an xwininfo or import process (and its shell) for each poll
// cost more CPU than the program under test. It is opened at the first look
// and closed before the server stops; xcb returns a request's error with its
// reply, so a window that goes while it is looked at is an answer, not a
// call into Xlib's process-wide error handler, which Allegro's connection
// shares.
namespace {

std::mutex look_lock;
xcb_connection_t *look_conn = nullptr;
xcb_window_t look_root = 0;

// A connection to DISPLAY and its screen's root window; null when the
// server cannot be reached.
xcb_connection_t *connect_with_root(const std::string &display, xcb_window_t *root) {
    int screen = 0;
    xcb_connection_t *c = xcb_connect(display.c_str(), &screen);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return nullptr;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (; it.rem && screen > 0; screen--) xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(c);
        return nullptr;
    }
    *root = it.data->root;
    return c;
}

xcb_connection_t *looker() {  // with look_lock held; null when the server cannot be reached
    if (look_conn && xcb_connection_has_error(look_conn)) {
        xcb_disconnect(look_conn);
        look_conn = nullptr;
    }
    if (look_conn || !the_server || !the_server->ready()) return look_conn;
    return look_conn = connect_with_root(the_server->display(), &look_root);
}

}  // namespace

static void close_looker() {
    std::lock_guard<std::mutex> lock(look_lock);
    if (look_conn) xcb_disconnect(look_conn);
    look_conn = nullptr;
}

namespace {

xcb_atom_t atom(xcb_connection_t *c, const char *name) {
    xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    free(r);
    return a;
}

// The requests for a window's two names, sent before their answers are read.
struct NameAsk {
    xcb_get_property_cookie_t net, wm;
};
NameAsk ask_names(xcb_connection_t *c, xcb_atom_t utf8_name, xcb_window_t w) {
    return NameAsk{xcb_get_property(c, 0, w, utf8_name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
                   xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024)};
}
bool named(xcb_connection_t *c, NameAsk ask, const std::string &name) {
    bool hit = false;
    for (xcb_get_property_cookie_t cookie : {ask.net, ask.wm}) {
        xcb_get_property_reply_t *r = xcb_get_property_reply(c, cookie, nullptr);
        if (r && r->format == 8 && static_cast<size_t>(xcb_get_property_value_length(r)) == name.size() &&
            memcmp(xcb_get_property_value(r), name.data(), name.size()) == 0)
            hit = true;
        free(r);
    }
    return hit;
}

// The first window called NAME in the order xwininfo -name takes: the
// window, then each child's tree in stacking order; with ALL, every such
// window in that order (and 0). Every child's names are asked for at once,
// so a level costs one round trip.
xcb_window_t find_named(xcb_connection_t *c, xcb_atom_t utf8_name, xcb_window_t w, NameAsk ask, const std::string &name,
                        std::vector<xcb_window_t> *all = nullptr) {
    if (named(c, ask, name)) {
        if (!all) return w;
        all->push_back(w);
    }
    xcb_query_tree_reply_t *tree = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
    if (!tree) return 0;
    const xcb_window_t *kids = xcb_query_tree_children(tree);
    const int n = xcb_query_tree_children_length(tree);
    std::vector<NameAsk> asks;
    asks.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) asks.push_back(ask_names(c, utf8_name, kids[i]));
    xcb_window_t found = 0;
    int i = 0;
    for (; i < n && !found; i++) found = find_named(c, utf8_name, kids[i], asks[static_cast<size_t>(i)], name, all);
    for (; i < n; i++) {  // answers not needed any more are still read, so none is left queued
        xcb_discard_reply(c, asks[static_cast<size_t>(i)].net.sequence);
        xcb_discard_reply(c, asks[static_cast<size_t>(i)].wm.sequence);
    }
    free(tree);
    return found;
}

xcb_window_t window_named(xcb_connection_t *c, const std::string &name, std::vector<xcb_window_t> *all = nullptr) {
    const xcb_atom_t utf8_name = atom(c, "_NET_WM_NAME");
    return find_named(c, utf8_name, look_root, ask_names(c, utf8_name, look_root), name, all);
}

// Where W is on the screen and how large; false when it is gone.
struct Geometry {
    int x, y, rel_x, rel_y, w, h, depth, border;
    uint8_t map_state;
};
bool geometry_of(xcb_connection_t *c, xcb_window_t w, Geometry *g) {
    const xcb_get_geometry_cookie_t gc = xcb_get_geometry(c, w);
    const xcb_get_window_attributes_cookie_t ac = xcb_get_window_attributes(c, w);
    const xcb_translate_coordinates_cookie_t tc = xcb_translate_coordinates(c, w, look_root, 0, 0);
    xcb_get_geometry_reply_t *geo = xcb_get_geometry_reply(c, gc, nullptr);
    xcb_get_window_attributes_reply_t *attr = xcb_get_window_attributes_reply(c, ac, nullptr);
    xcb_translate_coordinates_reply_t *at = xcb_translate_coordinates_reply(c, tc, nullptr);
    const bool ok = geo && attr && at;
    if (ok)
        *g = Geometry{at->dst_x, at->dst_y, geo->x, geo->y, geo->width, geo->height, geo->depth, geo->border_width,
                      attr->map_state};
    free(geo);
    free(attr);
    free(at);
    return ok;
}

}  // namespace

// Openbox names itself before its event loop runs, and a window mapped in
// between was seen never to be shown: its map request was lost, the window
// stayed unmapped and unmanaged, and Allegro, which waits for the map without
// a limit, held the first case of three suites until the watchdog (at the
// start of a stage on two cores, three suites starting at once). A window of
// the bench's own, asked to be mapped again each second until it is, shows
// that openbox manages new windows before any case makes one.
static bool wm_shows_windows(const std::string &display) {
    xcb_window_t root = 0;
    xcb_connection_t *c = connect_with_root(display, &root);
    if (!c) return false;
    const xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    // Shown by openbox: viewable inside a frame of its own, not mapped by
    // the server alone as it would be with no window manager left.
    bool shown = false;
    for (int asked = 0; !shown && asked < 60 && !xcb_connection_has_error(c); asked++) {
        // unmapped first: a map the server made alone is no request for openbox
        if (asked > 0) xcb_unmap_window(c, w);
        xcb_map_window(c, w);
        xcb_flush(c);
        for (int i = 0; i < 10 && !shown && !xcb_connection_has_error(c); i++) {
            qvtest::sleep_ms(100);
            xcb_get_window_attributes_reply_t *a =
                xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
            xcb_query_tree_reply_t *t = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
            shown = a && a->map_state == XCB_MAP_STATE_VIEWABLE && t && t->parent != root;
            free(a);
            free(t);
        }
    }
    xcb_destroy_window(c, w);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // the destroy done before we go
    xcb_disconnect(c);
    return shown;
}

// What wmctrl -m looks for before it names the window manager: the root's
// _NET_SUPPORTING_WM_CHECK naming a window that is there. Asked on a
// connection of its own (the looker serves only a ready server): a wmctrl
// and its shell at each poll of the wait cost more than the wait.
static bool wm_announced(const std::string &display) {
    xcb_window_t root = 0;
    xcb_connection_t *c = connect_with_root(display, &root);
    if (!c) return false;
    bool up = false;
    const xcb_atom_t check = atom(c, "_NET_SUPPORTING_WM_CHECK");
    xcb_get_property_reply_t *r =
        xcb_get_property_reply(c, xcb_get_property(c, 0, root, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
    if (r && r->format == 32 && xcb_get_property_value_length(r) == 4) {
        const xcb_window_t w = *static_cast<const xcb_window_t *>(xcb_get_property_value(r));
        xcb_get_geometry_reply_t *g = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
        up = g != nullptr;
        free(g);
    }
    free(r);
    xcb_disconnect(c);
    return up;
}

unsigned long x_window_by_name(const std::string &name) {
    std::lock_guard<std::mutex> lock(look_lock);
    xcb_connection_t *c = looker();
    return c ? window_named(c, name) : 0;
}

std::vector<unsigned long> x_windows_named(const std::string &name) {
    std::lock_guard<std::mutex> lock(look_lock);
    xcb_connection_t *c = looker();
    std::vector<xcb_window_t> all;
    if (c) window_named(c, name, &all);
    std::vector<unsigned long> shown;
    for (xcb_window_t w : all) {
        Geometry g;
        if (geometry_of(c, w, &g) && g.map_state == XCB_MAP_STATE_VIEWABLE) shown.push_back(w);
    }
    return shown;
}

bool x_parent_of(unsigned long window, unsigned long *parent, unsigned long *root) {
    std::lock_guard<std::mutex> lock(look_lock);
    xcb_connection_t *c = looker();
    xcb_query_tree_reply_t *tree =
        c ? xcb_query_tree_reply(c, xcb_query_tree(c, static_cast<xcb_window_t>(window)), nullptr) : nullptr;
    if (!tree) return false;
    *parent = tree->parent;
    *root = tree->root;
    free(tree);
    return true;
}

bool x_map_keysym(uint32_t keysym) {
    std::lock_guard<std::mutex> lock(look_lock);
    xcb_connection_t *c = looker();
    if (!c) return false;
    const xcb_setup_t *setup = xcb_get_setup(c);
    const xcb_keycode_t first = setup->min_keycode;
    const uint8_t count = static_cast<uint8_t>(setup->max_keycode - first + 1);
    xcb_get_keyboard_mapping_reply_t *map =
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, first, count), nullptr);
    if (!map) return false;
    const int per = map->keysyms_per_keycode;
    const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(map);
    int spare = -1;
    bool have = false;
    for (int k = 0; k < count && !have; k++) {
        bool empty = true;
        for (int i = 0; i < per; i++) {
            have = have || syms[k * per + i] == keysym;
            empty = empty && syms[k * per + i] == 0;
        }
        if (empty && spare < 0) spare = k;
    }
    free(map);
    if (have) return true;
    if (spare < 0 || per < 2) return false;
    // the keysym on both levels, so that no shift state hides it
    std::vector<xcb_keysym_t> row(static_cast<size_t>(per), 0);
    row[0] = row[1] = keysym;
    xcb_generic_error_t *err = xcb_request_check(
        c, xcb_change_keyboard_mapping_checked(c, 1, static_cast<xcb_keycode_t>(first + spare), static_cast<uint8_t>(per),
                                               row.data()));
    const bool ok = err == nullptr;
    free(err);
    return ok;
}

// XTEST's FakeInput, sent as raw bytes: the server takes it as the pointer
// or keyboard input xdotool gives, and this machine has the extension's
// server side but not xcb's binding for it.
static xcb_extension_t xtest_extension = {"XTEST", 0};
constexpr uint8_t XTEST_FAKE_INPUT = 2;
struct FakeInputRequest {
    uint8_t major, minor;  // filled in by xcb
    uint16_t length;       // likewise
    uint8_t type, detail;  // detail 0: an absolute motion
    uint8_t pad0[2];
    uint32_t time, root;
    uint8_t pad1[8];
    int16_t root_x, root_y;
    uint8_t pad2[7];
    uint8_t device;
};
static_assert(sizeof(FakeInputRequest) == 36, "FakeInput is nine words on the wire");

bool x_pointer_to(unsigned long window, int x, int y) {
    std::lock_guard<std::mutex> lock(look_lock);
    xcb_connection_t *c = looker();
    if (!c) return false;
    const xcb_query_extension_reply_t *ext = xcb_get_extension_data(c, &xtest_extension);
    xcb_translate_coordinates_reply_t *at = xcb_translate_coordinates_reply(
        c,
        xcb_translate_coordinates(c, static_cast<xcb_window_t>(window), look_root, static_cast<int16_t>(x),
                                  static_cast<int16_t>(y)),
        nullptr);
    if (!ext || !ext->present || !at) {
        free(at);
        return false;
    }
    FakeInputRequest req{};
    req.type = XCB_MOTION_NOTIFY;
    req.root = look_root;
    req.root_x = at->dst_x;
    req.root_y = at->dst_y;
    free(at);
    // xcb writes its own header parts in the two slots before the request's
    struct iovec parts[4] = {};
    parts[2].iov_base = &req;
    parts[2].iov_len = sizeof req;
    xcb_protocol_request_t how = {2, &xtest_extension, XTEST_FAKE_INPUT, 1};
    const xcb_void_cookie_t sent = {xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &how)};
    xcb_generic_error_t *err = xcb_request_check(c, sent);  // a round trip: the server has the motion
    const bool ok = err == nullptr;
    free(err);
    return ok;
}

// In xwininfo's words, since tests read its fields and print it on failure.
// With look_lock held: W's report, NAME the name it was found by.
static std::string info_of(xcb_connection_t *c, xcb_window_t w, const std::string &name) {
    Geometry g;
    if (!w || !geometry_of(c, w, &g)) return "";
    const char *state = g.map_state == XCB_MAP_STATE_VIEWABLE     ? "IsViewable"
                        : g.map_state == XCB_MAP_STATE_UNVIEWABLE ? "IsUnviewable"
                                                                  : "IsUnMapped";
    char out[512];
    snprintf(out, sizeof out,
             "\nxwininfo: Window id: 0x%x \"%s\"\n\n  Absolute upper-left X:  %d\n  Absolute upper-left Y:  %d\n"
             "  Relative upper-left X:  %d\n  Relative upper-left Y:  %d\n  Width: %d\n  Height: %d\n  Depth: %d\n"
             "  Border width: %d\n  Map State: %s\n",
             w, name.c_str(), g.x, g.y, g.rel_x, g.rel_y, g.w, g.h, g.depth, g.border, state);
    return out;
}

std::string x_window_info(const std::string &name) {
    std::lock_guard<std::mutex> lock(look_lock);
    xcb_connection_t *c = looker();
    return info_of(c, c ? window_named(c, name) : 0, name);
}

std::string x_window_info(unsigned long window) {
    std::lock_guard<std::mutex> lock(look_lock);
    xcb_connection_t *c = looker();
    return info_of(c, c ? static_cast<xcb_window_t>(window) : 0, "");
}

int x_info_field(const std::string &info, const std::string &key) {
    const size_t at = info.find(key);
    return at == std::string::npos ? -1 : atoi(info.c_str() + at + key.size());
}

bool x_viewable(const std::string &name) { return x_window_info(name).find("IsViewable") != std::string::npos; }

/* ---- screenshots ---- */

// The calling directory's paths, from the file its build generates (see
// qv_gui_bench_library).
const char *bench_shots_dir();
const char *bench_golden_dir();

std::string shots_dir() {
    const std::string d = bench_shots_dir();
    mkdir(d.c_str(), 0755);
    return d;
}

std::string golden_dir() { return bench_golden_dir(); }

ALLEGRO_EVENT_QUEUE *x_input_open() {
    ALLEGRO_EVENT_QUEUE *queue = al_install_mouse() && al_install_keyboard() ? al_create_event_queue() : nullptr;
    if (!queue) {  // nothing half made stays for the next case
        fprintf(stderr, "x_input_open: mouse %d, keyboard %d, no queue\n", al_is_mouse_installed(), al_is_keyboard_installed());
        x_input_close(&queue);
        return nullptr;
    }
    al_register_event_source(queue, al_get_mouse_event_source());
    al_register_event_source(queue, al_get_keyboard_event_source());
    return queue;
}

void x_input_close(ALLEGRO_EVENT_QUEUE **queue) {
    if (*queue) al_destroy_event_queue(*queue);
    *queue = nullptr;
    al_uninstall_keyboard();
    al_uninstall_mouse();
}

void XDisplayTest::SetUp() {
    ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    QV_NEED_X();
    ASSERT_TRUE(al.ok);
    queue = x_input_open();
    ASSERT_NE(queue, nullptr);
    al_set_new_display_flags(ALLEGRO_WINDOWED);
    al_set_new_window_title(title_);
    display = al_create_display(w_, h_);
    al_set_new_window_title("");
    ASSERT_NE(display, nullptr);
    al_register_event_source(queue, al_get_display_event_source(display));
    font = dejavu("DejaVuSans.ttf", 15);
    ASSERT_TRUE(font);
    ctx.reset(n_gui_new_ctx(font.get()));
    ASSERT_TRUE(ctx);
    n_gui_set_display(ctx.get(), display);
    n_gui_set_display_size(ctx.get(), static_cast<float>(w_), static_cast<float>(h_));
    n_gui_set_event_queue(ctx.get(), queue);
    const std::string title = title_;
    ASSERT_TRUE(x_wait([&] { return x_viewable(title); }, 60000)) << x_window_info(title);
    const unsigned long id = x_window_by_name(title);
    ASSERT_NE(id, 0u);
    wid = std::to_string(id);
    ASSERT_EQ(x_run("xdotool windowactivate --sync " + wid), 0);
}

void XDisplayTest::TearDown() {
    ctx.reset();
    font.reset();
    if (display) al_destroy_display(display);
    x_input_close(&queue);
}

void XDisplayTest::draw() {
    al_set_target_backbuffer(display);
    al_clear_to_color(al_map_rgb(18, 20, 26));
    n_gui_draw(ctx.get());
    al_flip_display();
    frames++;
}

void XDisplayTest::step() {
    ALLEGRO_EVENT ev;
    if (al_wait_for_event_timed(queue, &ev, 0.05f)) {
        n_gui_process_event(ctx.get(), &ev);
        if (ev.type == ALLEGRO_EVENT_DISPLAY_RESIZE) al_acknowledge_resize(display);
    }
    if (al_is_event_queue_empty(queue) && n_gui_needs_redraw(ctx.get())) {
        draw();
        n_gui_draw_detached(ctx.get());
    }
}

bool XDisplayTest::pointer_to(int x, int y) {
    // the server makes no motion when the pointer is already there, and the
    // toolkit would wait for it in vain
    if (ctx->mouse_x == x && ctx->mouse_y == y) return true;
    if (!x_pointer_to(std::stoul(wid), x, y)) return false;
    return pump_until([&] { return ctx->mouse_x == x && ctx->mouse_y == y; });
}

// The pixels of WINDOW's part on the screen as 8-bit RGB rows, read by the
// bench's connection as import would read them: the server's 24-bit
// TrueColor of 32-bit pixels (the only kind the bench starts), in either
// byte order. Without a picture, the reason is in `why`.
bool XPicture::grab(unsigned long window) {
    w = h = 0;
    std::lock_guard<std::mutex> lock(look_lock);
    xcb_connection_t *c = looker();
    Geometry g;
    if (!c || !geometry_of(c, static_cast<xcb_window_t>(window), &g) || g.map_state != XCB_MAP_STATE_VIEWABLE) {
        why = "the window is not shown";
        return false;
    }
    const xcb_setup_t *setup = xcb_get_setup(c);
    const xcb_screen_t *screen = xcb_setup_roots_iterator(setup).data;
    // only the part on the screen can be read, as import crops it
    const int x0 = std::max(0, -g.x), y0 = std::max(0, -g.y);
    const int x1 = std::min(g.w, screen->width_in_pixels - g.x), y1 = std::min(g.h, screen->height_in_pixels - g.y);
    if (x1 <= x0 || y1 <= y0) {
        why = "the window is off the screen";
        return false;
    }
    xcb_get_image_reply_t *img = xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, static_cast<xcb_window_t>(window), static_cast<int16_t>(x0),
                      static_cast<int16_t>(y0), static_cast<uint16_t>(x1 - x0), static_cast<uint16_t>(y1 - y0), ~0u),
        nullptr);
    const size_t n = static_cast<size_t>(x1 - x0) * static_cast<size_t>(y1 - y0);
    if (!img || img->depth != 24 || static_cast<size_t>(xcb_get_image_data_length(img)) != n * 4) {
        why = img ? "not a 24-bit picture of 32-bit pixels" : "the server refused the picture";
        free(img);
        return false;
    }
    const uint8_t *px = xcb_get_image_data(img);
    const bool lsb = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    const int ro = lsb ? 2 : 1, go = lsb ? 1 : 2, bo = lsb ? 0 : 3;  // where each channel sits in a pixel
    rgb.resize(n * 3);
    uint8_t *out = rgb.data();
    for (size_t i = 0; i < n; i++, px += 4, out += 3) {
        out[0] = px[ro];
        out[1] = px[go];
        out[2] = px[bo];
    }
    free(img);
    w = x1 - x0;
    h = y1 - y0;
    why.clear();
    return true;
}

ALLEGRO_BITMAP *XPicture::bitmap() {
    if (w <= 0 || h <= 0) return nullptr;
    if (!bmp_ || al_get_bitmap_width(bmp_.get()) != w || al_get_bitmap_height(bmp_.get()) != h) {
        const int flags = al_get_new_bitmap_flags(), format = al_get_new_bitmap_format();
        al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
        al_set_new_bitmap_format(ALLEGRO_PIXEL_FORMAT_ABGR_8888_LE);  // R, G, B, A bytes: rows copy as they are
        bmp_.reset(al_create_bitmap(w, h));
        al_set_new_bitmap_format(format);
        al_set_new_bitmap_flags(flags);
    }
    ALLEGRO_LOCKED_REGION *r =
        bmp_ ? al_lock_bitmap(bmp_.get(), ALLEGRO_PIXEL_FORMAT_ABGR_8888_LE, ALLEGRO_LOCK_WRITEONLY) : nullptr;
    if (!r) return nullptr;
    const uint8_t *from = rgb.data();
    for (int y = 0; y < h; y++) {
        uint8_t *row = static_cast<uint8_t *>(r->data) + static_cast<ptrdiff_t>(y) * r->pitch;
        for (int x = 0; x < w; x++, row += 4, from += 3) {
            row[0] = from[0];
            row[1] = from[1];
            row[2] = from[2];
            row[3] = 255;
        }
    }
    al_unlock_bitmap(bmp_.get());
    return bmp_.get();
}

// An RGB PNG, as import writes a window; fast compression, since golden
// checks read a shot back at once and a failed wait's shot is only looked at.
static bool write_rgb_png(const std::string &path, const std::vector<uint8_t> &rgb, int w, int h) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool ok = false;
    if (info && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, f);
        png_set_compression_level(png, 1);
        png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, PNG_COLOR_TYPE_RGB,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int y = 0; y < h; y++) png_write_row(png, rgb.data() + static_cast<size_t>(y) * static_cast<size_t>(w) * 3);
        png_write_end(png, nullptr);
        ok = true;
    }
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return fclose(f) == 0 && ok;
}

bool XPicture::save(const std::string &name) const {
    const std::string path = shots_dir() + "/" + name;
    unlink(path.c_str());  // no picture leaves no older one behind under its name
    return w > 0 && h > 0 && write_rgb_png(path, rgb, w, h);
}

bool x_screenshot(unsigned long window, const std::string &name) {
    XPicture p;
    if (!p.grab(window)) fprintf(stderr, "x_screenshot: window 0x%lx for %s: %s\n", window, name.c_str(), p.why.c_str());
    return p.save(name);
}

bool save_png(ALLEGRO_BITMAP *bmp, const std::string &name) {
    const std::string path = shots_dir() + "/" + name;
    return bmp && al_save_bitmap(path.c_str(), bmp);
}

::testing::AssertionResult matches_golden(const std::string &name, long max_pixels) {
    const std::string shot = shots_dir() + "/" + name, golden = golden_dir() + "/" + name;
    const char *update = getenv("QV_UPDATE_GOLDEN");
    if (update && strcmp(update, "1") == 0) {
        if (qvtest::run_command("cp '" + shot + "' '" + golden + "'") != 0)
            return ::testing::AssertionFailure() << "could not copy " << shot << " to " << golden;
        return ::testing::AssertionSuccess();
    }
    if (access(golden.c_str(), R_OK) != 0)
        return ::testing::AssertionFailure() << "no golden image " << golden << "; the new one is " << shot;
    return matches_golden_file(golden, shot, shots_dir() + "/" + name.substr(0, name.rfind('.')) + ".diff.png", max_pixels);
}

::testing::AssertionResult matches_golden_file(const std::string &golden, const std::string &shot, const std::string &diff,
                                               long max_pixels) {
    PngImage want, got;
    std::string why;
    if (!png_load(golden, &want, &why) || !png_load(shot, &got, &why))
        return ::testing::AssertionFailure() << "cannot compare " << shot << " with " << golden << ": " << why;
    PixelBox box;
    const long differing = png_pixels_apart(want, got, GOLDEN_FUZZ, &box);
    // A window of another size is another layout, however few of its
    // pixels differ (the count runs over the larger image, each one's edge
    // repeated, and a line more or less could pass it).
    const bool same_size = want.w == got.w && want.h == got.h;
    if (same_size && differing >= 0 && differing <= max_pixels) {
        unlink(diff.c_str());  // a failed run's picture would mislead whoever looks next
        return ::testing::AssertionSuccess();
    }
    // only a failure pays for ImageMagick: the picture a person looks at
    char fuzz[32];
    snprintf(fuzz, sizeof fuzz, "%g%%", GOLDEN_FUZZ * 100);
    qvtest::run_command(std::string("compare -fuzz ") + fuzz + " '" + golden + "' '" + shot + "' '" + diff + "' >/dev/null 2>&1");
    // where they are: a run whose pictures are gone (a CI machine's) still
    // tells which part of the window changed
    std::string sizes;
    if (!same_size)
        sizes = " (the golden image is " + std::to_string(want.w) + "x" + std::to_string(want.h) + ", the new one " +
                std::to_string(got.w) + "x" + std::to_string(got.h) + ")";
    return ::testing::AssertionFailure() << differing << " pixels differ from " << golden << sizes << " (at most " << max_pixels
                                         << " may) within " << box.text() << " (width x height + left + top); new image " << shot
                                         << ", difference " << diff;
}

}  // namespace qvgui
