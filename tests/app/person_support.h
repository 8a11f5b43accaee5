// One person of the program's suites, whatever the suite runs of them: a
// record of the program in this process, the built program as a child
// process of its own (stopped by pid), or one after the other on the same
// folder.
#pragma once

#include "app.h"
#include "app_support.h"
#include "qv_test_support.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char **environ;

namespace qvapp {

const char *program_path();  // the built `quorvane`, from a generated file

// The program as a child of its own: started with posix_spawn (in the
// working directory CWD when one is given), its standard error in LOG, its
// exit status waited for with a generous limit, killed by pid if it never
// ends. BINARY, when given, is started instead of the built program.
struct Program {
    pid_t pid = -1;
    int status = -1;
    // UNSET: variables of this process's environment the program goes without
    // (changing this process's own would race the threads that read it);
    // EXTRA: "NAME=value" entries it gets besides.
    Program(const std::vector<std::string> &args, const std::string &log, const std::string &cwd = "",
            const std::vector<std::string> &unset = {}, const char *binary = nullptr,
            const std::vector<std::string> &extra = {}) {
        std::vector<std::string> all{binary ? binary : program_path()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The program's leaks are checked in the suites that run it in their
        // own process: in a child, Mesa's software renderer is unloaded with
        // the display, and what it keeps until exit is then reported from an
        // unknown module that no suppression names.
        std::vector<std::string> env_s;
        const auto dropped = [&](const char *e) {
            const std::string name(e, std::strcspn(e, "="));
            return name == "LSAN_OPTIONS" || std::find(unset.begin(), unset.end(), name) != unset.end();
        };
        for (char **e = environ; *e; e++)
            if (!dropped(*e)) env_s.push_back(*e);
        env_s.push_back("LSAN_OPTIONS=detect_leaks=0");
        env_s.insert(env_s.end(), extra.begin(), extra.end());
        std::vector<char *> envp;
        for (auto &e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
        if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;
    // true once the program ended; its exit status is then in `status`
    bool wait_exit(int ms) {
        return pid > 0 && qvtest::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, ms) && (pid = -1, true);
    }
    ~Program() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
};

// A person: a folder of their own (their data under "data", what their
// program draws and says beside it), and in it
// - a record of the program in this process (a(), made when first asked
//   for and shut down with the person), signed in by the suite;
// - or the built program started as a child (`program`, its window `win`),
//   whose frames write their marks to marks() and whose log is log().
// `id` is the account's user id once a suite has learnt it.
struct Person {
    explicit Person(const char *who = "") : name(who) {}
    std::string name;
    qvtest::TempDir dir;
    std::unique_ptr<quorvane_app> app;
    std::unique_ptr<Program> program;
    unsigned long win = 0;
    uint8_t id[16] = {};
    quorvane_app *a() {
        if (!app) app = std::make_unique<quorvane_app>();
        return app.get();
    }
    std::string data() const { return dir.file("data"); }
    std::string marks() const { return dir.file("marks"); }
    std::string log() const { return qvtest::read_file(dir.file("err.log")); }
    // The emoji packs as an installation holds them, under "DATA/" of the
    // folder the program starts in.
    void install_packs() const { qvapp::install_packs(dir.path); }
    Person(const Person &) = delete;
    Person &operator=(const Person &) = delete;
    ~Person() {
        if (app) app_shutdown(app.get());
    }
};

}  // namespace qvapp
