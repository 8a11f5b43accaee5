// A private X server for the benchmarks that draw on a display: started
// here, stopped by pid, so that a benchmark never draws on the caller's
// screen. DISPLAY names it once it accepts connections; `up` says whether
// it did.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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

}  // namespace qv_bench
