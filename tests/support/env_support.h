// The environment of a test binary. glibc's setenv may move the environment
// array and free the old one while a getenv on another thread walks it (a
// worker's time zone look-up, the X library opening a display), and
// unsetenv shifts its entries under such a reader. So a binary's variables
// are set before main, on its only thread, and a value changed later is
// changed only while no other thread runs.
#pragma once

#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <string>

namespace qvtest {

// A static object of the test file: NAME=VALUE from before main on (the
// time zone's look-up too, for TZ).
struct EnvAtStart {
    EnvAtStart(const char *name, const char *value) {
        setenv(name, value, 1);
        tzset();
    }
};

// Threads of this process (1: only the caller's).
inline int process_threads() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.') n++;
        closedir(d);
    }
    return n;
}

// Sets NAME=VALUE while this process has no thread but the caller's: "",
// else why nothing changed.
inline std::string set_env_alone(const char *name, const char *value) {
    const int threads = process_threads();
    if (threads != 1)
        return std::string(name) + " not set: " + std::to_string(threads) + " threads run, and one may read the environment";
    setenv(name, value, 1);
    tzset();
    return "";
}

}  // namespace qvtest
