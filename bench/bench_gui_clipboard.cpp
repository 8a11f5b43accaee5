// 64 MiB of text pasted by another program, `xclip -o -selection clipboard`,
// from two owners: this clipboard service (incrementally, in its chunks) and
// `xclip -i` serving the same bytes, which is what a user would otherwise
// have. Each iteration is one whole paste, timed from xclip's start to the
// last byte it wrote into a pipe read here; the byte count is checked.
//
// The benchmark starts its own Xvfb and stops it by pid at the end; DISPLAY
// points at it for everything the benchmark runs.
#include "n_clipboard.h"

#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

namespace {

constexpr size_t kBytes = 64u * 1024u * 1024u;

// ARGV with standard input from IN_FD and output to OUT_FD (when >= 0);
// its messages go nowhere.
pid_t spawn(const char *const argv[], int in_fd, int out_fd) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (in_fd >= 0) dup2(in_fd, 0);
        if (out_fd >= 0) dup2(out_fd, 1);
        const int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, 2);
        execvp(argv[0], const_cast<char *const *>(argv));
        _exit(127);
    }
    return pid;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// The private X server, with one connection kept open so that it does not
// reset between clients.
struct Server {
    pid_t xvfb = -1;
    Display *keep = nullptr;
    std::string text_file;
    Server() {
        int fds[2];
        if (pipe(fds) != 0) return;
        const std::string fd = std::to_string(fds[1]);
        const char *argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp",
                              nullptr};
        const int devnull = open("/dev/null", O_WRONLY);
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            dup2(devnull, 2);
            execvp(argv[0], const_cast<char *const *>(argv));
            _exit(127);
        }
        close(devnull);
        close(fds[1]);
        xvfb = pid;
        std::string number;
        char buf[32];
        ssize_t n;
        while (number.find('\n') == std::string::npos && (n = read(fds[0], buf, sizeof buf)) > 0)
            number.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        if (number.find('\n') == std::string::npos) return;
        char display[40];
        snprintf(display, sizeof display, ":%d", atoi(number.c_str()));
        setenv("DISPLAY", display, 1);
        keep = XOpenDisplay(nullptr);

        // Letters and line breaks, as a long text would be.
        char path[] = "/tmp/qv-bench-clip-XXXXXX";
        const int f = mkstemp(path);
        if (f < 0) return;
        std::string text(kBytes, 'a');
        std::mt19937 rng(7);
        for (size_t i = 0; i < kBytes; i++) text[i] = i % 80 == 79 ? '\n' : static_cast<char>('a' + rng() % 26);
        const bool ok = write(f, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(f);
        if (ok) text_file = path;
    }
    ~Server() {
        n_clipboard_destroy();
        if (keep) XCloseDisplay(keep);
        stop(xvfb);
        if (!text_file.empty()) unlink(text_file.c_str());
    }
    bool ready() const { return keep && !text_file.empty(); }
    std::string text() const {
        std::string t(kBytes, 0);
        FILE *f = fopen(text_file.c_str(), "rb");
        const bool ok = f && fread(t.data(), 1, kBytes, f) == kBytes;
        if (f) fclose(f);
        return ok ? t : "";
    }
    Window owner() { return XGetSelectionOwner(keep, XInternAtom(keep, "CLIPBOARD", False)); }
};

Server &server() {
    static Server s;
    return s;
}

// One paste by `xclip -o`: the bytes it wrote, 0 when it failed.
size_t paste() {
    int p[2];
    if (pipe(p) != 0) return 0;
    const char *argv[] = {"xclip", "-o", "-selection", "clipboard", nullptr};
    const pid_t pid = spawn(argv, -1, p[1]);
    close(p[1]);
    static char buf[1 << 20];
    size_t total = 0;
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) total += static_cast<size_t>(n);
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? total : 0;
}

void run_pastes(benchmark::State &state) {
    for (auto _ : state) {
        if (paste() != kBytes) return state.SkipWithError("xclip -o did not read the whole text");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
}

void BM_PasteServedHere(benchmark::State &state) {
    Server &s = server();
    if (!s.ready()) return state.SkipWithError("no X server");
    const std::string text = s.text();
    if (text.empty() || n_clipboard_set(N_CLIPBOARD_CLIPBOARD, text.c_str()) != 0)
        return state.SkipWithError("the service did not take the text");
    run_pastes(state);
    if (n_clipboard_set(N_CLIPBOARD_CLIPBOARD, nullptr) != 0) state.SkipWithError("could not give the selection up");
}

void BM_PasteServedByXclip(benchmark::State &state) {
    Server &s = server();
    if (!s.ready()) return state.SkipWithError("no X server");
    const Window before = s.owner();
    const int in = open(s.text_file.c_str(), O_RDONLY);
    const char *argv[] = {"xclip", "-quiet", "-i", "-selection", "clipboard", nullptr};
    const int devnull = open("/dev/null", O_WRONLY);
    const pid_t xclip = spawn(argv, in, devnull);
    close(in);
    close(devnull);
    // it owns the selection once it read the whole file
    const auto t0 = std::chrono::steady_clock::now();
    while (s.owner() == before || s.owner() == None) {
        if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(120)) {
            stop(xclip);
            return state.SkipWithError("xclip -i never took the selection");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run_pastes(state);
    stop(xclip);
}

// CPU time is the whole process's: for the first, the serving thread's work.
BENCHMARK(BM_PasteServedHere)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(10);
BENCHMARK(BM_PasteServedByXclip)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(10);

}  // namespace
