// The clipboard service in a process of its own whose default display (its
// DISPLAY from the start) is an X server the test stops. The suite's own
// process never changes its DISPLAY: its watchdog thread runs, and glibc's
// setenv may move the environment under a thread that reads it.
//
//   clip_server_gone OTHER_DISPLAY DONE_FILE
//
// Prints, a line each: "set N" (n_clipboard_set of "on the second server"),
// once the service finds its server gone "gone set N get none|TEXT", then,
// with DISPLAY set to OTHER_DISPLAY (only with no thread but this one),
// "back N" (n_clipboard_set of "back"). It serves that until DONE_FILE exists
// (at most 60 s), stops the service and exits 0; 1 when a step never came.
#include "env_support.h"
#include "n_clipboard.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

template <class F> bool within_a_minute(F done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("set %d\n", n_clipboard_set(N_CLIPBOARD_CLIPBOARD, "on the second server"));
    // the serving thread meets the lost connection; a use then finds no server
    if (!within_a_minute([] { return n_clipboard_available() == 0; })) return 1;
    const int set = n_clipboard_set(N_CLIPBOARD_CLIPBOARD, "x");
    char *got = n_clipboard_get(N_CLIPBOARD_CLIPBOARD);
    printf("gone set %d get %s\n", set, got ? got : "none");
    free(got);
    // the dead service's thread was joined when the start failed: this one is alone
    const std::string not_set = qvtest::set_env_alone("DISPLAY", argv[1]);
    if (!not_set.empty()) {
        printf("%s\n", not_set.c_str());
        return 1;
    }
    printf("back %d\n", n_clipboard_set(N_CLIPBOARD_CLIPBOARD, "back"));
    const bool told = within_a_minute([&] { return access(argv[2], F_OK) == 0; });
    n_clipboard_destroy();
    return told ? 0 : 1;
}
