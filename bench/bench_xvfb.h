// A private X server for the benchmarks that draw on a display: started
// here, stopped by pid, so that a benchmark never draws on the caller's
// screen. DISPLAY names it once it accepts connections; `up` says whether
// it did. Also the drawing thread's CPU time, which a frame's figures give
// beside the clock's: the load of a shared machine does not inflate it.
#pragma once

#include <allegro5/allegro.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <time.h>

namespace qv_bench {

struct Xvfb {
    pid_t pid = -1;
    bool up = false;
    Xvfb(int width, int height) {
        int fds[2];
        if (pipe(fds) != 0) return;
        const std::string fd = std::to_string(fds[1]);
        char screen[32];
        snprintf(screen, sizeof screen, "%dx%dx24", width, height);
        const char *argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp",
                              "-auth", "/dev/null", nullptr};
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            const int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0) dup2(devnull, 2);
            execvp(argv[0], const_cast<char *const *>(argv));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        char buf[32];
        ssize_t n;
        // the server writes its display number once it accepts
        // connections; end of file first means it did not start
        while (pid > 0 && number.find('\n') == std::string::npos && (n = read(fds[0], buf, sizeof buf)) > 0)
            number.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        if (number.find('\n') == std::string::npos) return;
        char display[24];
        snprintf(display, sizeof display, ":%d", atoi(number.c_str()));
        setenv("DISPLAY", display, 1);
        up = true;
    }
    Xvfb(const Xvfb &) = delete;
    Xvfb &operator=(const Xvfb &) = delete;
    ~Xvfb() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
};

// The server of a benchmark that draws with Allegro, started on first use
// (before Allegro's system, which connects to the server DISPLAY names then)
// and stopped at exit after Allegro: Xlib ends the process when the server
// goes first. Without it DISPLAY is unset, never the caller's screen.
inline Xvfb &allegro_xvfb(int width, int height) {
    struct Holder {
        Xvfb x;
        Holder(int w, int h) : x(w, h) {
            if (!x.up) unsetenv("DISPLAY");
        }
        ~Holder() {
            if (al_is_system_installed()) al_uninstall_system();
        }
    };
    static Holder h(width, height);
    return h.x;
}

inline double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace qv_bench
