// The tests' child processes: a server or X server a test started must not
// outlive the test process, however that process ends.
#include "qv_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

using namespace qvtest;

namespace {

// The one-letter state of process `pid` ('?' when there is none).
char process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');  // the name in parentheses may hold anything
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

bool runs_program(pid_t pid, const std::string &name) {
    const std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    return cmdline.compare(0, name.size() + 1, name + '\0') == 0;
}

}  // namespace

// A test process killed outright (as a sanitizer's abort or a crash would end
// it, no destructor runs) takes the program its ChildProcess had started with
// it: nothing is left listening or holding a display.
TEST(ChildProcess, DiesWithTheProcessThatStartedIt) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t test = fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
        close(fds[0]);
        auto *child = new ChildProcess({"sleep", "600"});  // never stopped: its owner dies
        const pid_t pid = child->pid;
        // Only once the program runs: the kill must outlast its exec.
        if (wait_until([&] { return runs_program(pid, "sleep"); }, kWaitMs) &&
            write(fds[1], &pid, sizeof pid) == static_cast<ssize_t>(sizeof pid))
            raise(SIGKILL);
        _exit(1);
    }
    close(fds[1]);
    pid_t orphan = -1;
    const ssize_t got = read(fds[0], &orphan, sizeof orphan);
    close(fds[0]);
    int st = 0;
    ASSERT_EQ(waitpid(test, &st, 0), test);
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "the test process did not start its child";
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof orphan));
    // Gone, or dead and waiting for whoever adopted it to reap it.
    const bool ended = wait_until([&] {
        const char s = process_state(orphan);
        return s == '?' || s == 'Z' || s == 'X';
    }, kWaitMs);
    EXPECT_TRUE(ended) << "pid " << orphan << " outlived the process that started it";
    if (!ended && runs_program(orphan, "sleep")) kill(orphan, SIGKILL);
}

// The kill on the parent's end is set in the exec'd program when the main
// thread starts it, and not when another thread does: the kernel would fire it
// when that thread ends, while the program is still in use. A child of each
// reports the setting it runs with.
TEST(ChildProcess, ParentDeathSignalOnlyFromTheMainThread) {
    const std::string report = "import ctypes\n"
                               "sig = ctypes.c_int(-1)\n"
                               "ctypes.CDLL(None, use_errno=True).prctl(2, ctypes.byref(sig))\n"  // PR_GET_PDEATHSIG
                               "print(sig.value)\n";
    for (const bool main_thread : {true, false}) {
        SCOPED_TRACE(main_thread ? "main thread" : "another thread");
        TempDir dir;
        const std::string out = dir.file("out");
        std::unique_ptr<ChildProcess> child;
        auto start = [&] { child = std::make_unique<ChildProcess>(std::vector<std::string>{QV_PYTHON, "-c", report}, out); };
        if (main_thread) {
            start();
        } else {
            std::thread t(start);
            t.join();
        }
        ASSERT_GT(child->pid, 0);
        ASSERT_TRUE(wait_until([&] { return !child->running(); }, kWaitMs));
        EXPECT_EQ(read_file(out), main_thread ? std::to_string(SIGKILL) + "\n" : "0\n");
    }
}

// The scripts share one python3 per test process, yet each run must see what
// a python3 of its own would: the arguments, stdin, working directory and
// environment of the moment, a fresh namespace, and its own exit status, with
// a failed run leaving the next one unharmed and a forked child served apart.
TEST(RunPython, EachRunAsIfStartedAlone) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string args_seen, stdin_seen;
    };
    const Case cases[] = {
        {"plain", {"a b", "c"}, "x\ny\n", 0, "a b,c", "x|y|"},
        {"no input", {}, "", 0, "", ""},
        {"exit status", {"exit", "3"}, "z", 3, "exit,3", "z"},
        {"uncaught exception", {"raise"}, "", 1, "raise", ""},
        {"after a failure", {"d"}, "w\n", 0, "d", "w|"},
    };
    TempDir dir;
    const std::string here = std::filesystem::current_path();
    // the runner is this process's own, and a forked child's is the child's
    const std::string parent = "parent=" + std::to_string(getpid()) + "\n";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(run_python("run_probe.py", c.args, c.input, &out), c.status);
        EXPECT_EQ(out, "args=" + c.args_seen + "\ncwd=" + here + "\nenv=-\nstdin=" + c.stdin_seen + "\nseen=False\n" + parent);
    }

    ASSERT_EQ(setenv("QV_PROBE", "v1", 1), 0);
    std::string out;
    {
        const InDir in(dir.path);
        EXPECT_EQ(run_python("run_probe.py", {}, "", &out), 0);
    }
    ASSERT_EQ(unsetenv("QV_PROBE"), 0);
    EXPECT_EQ(out, "args=\ncwd=" + std::string(std::filesystem::canonical(dir.path)) + "\nenv=v1\nstdin=\nseen=False\n" + parent);

    const std::string child = report_from_child([] {
        std::string got;
        const int status = run_python("run_probe.py", {"child"}, "", &got);
        const std::string own = "parent=" + std::to_string(getpid()) + "\n";
        if (const size_t at = got.find(own); at != std::string::npos) got.replace(at, own.size(), "parent=the child\n");
        return std::to_string(status) + " " + got;
    });
    EXPECT_EQ(child, "0 args=child\ncwd=" + here + "\nenv=-\nstdin=\nseen=False\nparent=the child\n");
    EXPECT_EQ(run_python("run_probe.py", {"parent"}, "", &out), 0);
    EXPECT_EQ(out, "args=parent\ncwd=" + here + "\nenv=-\nstdin=\nseen=False\n" + parent);
}
