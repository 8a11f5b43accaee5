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

// The thread sanitizer starts a thread of its own with the first thread the
// program makes, and keeps it; it reads no environment. So one more thread
// there still means none of the program's runs besides the caller.
#if defined(__SANITIZE_THREAD__)
#define QV_ENV_OWN_THREADS 2
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_ENV_OWN_THREADS 2
#endif
#endif
#ifndef QV_ENV_OWN_THREADS
#define QV_ENV_OWN_THREADS 1
#endif

// Sets NAME=VALUE while this process has no thread but the caller's: "",
// else why nothing changed.
inline std::string set_env_alone(const char *name, const char *value) {
    const int threads = process_threads();
    if (threads > QV_ENV_OWN_THREADS)
        return std::string(name) + " not set: " + std::to_string(threads) + " threads run, and one may read the environment";
    setenv(name, value, 1);
    tzset();
    return "";
}

}  // namespace qvtest
