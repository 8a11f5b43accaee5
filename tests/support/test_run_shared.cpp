// A directory made once for a whole test stage: of the stage's processes
// asking at once, one makes it and every one reads the same; one that fails
// or dies while making it leaves nothing another would take for made.
#include "qv_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace qvtest;

namespace {

// The stage's folder is DIR while one lives (the binary runs no other thread).
struct SharedDirScope {
    std::string was;
    bool had;
    explicit SharedDirScope(const std::string &dir) {
        const char *w = getenv("QV_TEST_SHARED_DIR");
        had = w != nullptr;
        was = w ? w : "";
        setenv("QV_TEST_SHARED_DIR", dir.c_str(), 1);
    }
    ~SharedDirScope() {
        if (had)
            setenv("QV_TEST_SHARED_DIR", was.c_str(), 1);
        else
            unsetenv("QV_TEST_SHARED_DIR");
    }
};

void append(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

size_t lines_of(const std::string &path) {
    const std::string text = exists(path) ? read_file(path) : "";
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A make that notes each time it runs in LOG and writes "made" into the directory.
auto noting(const std::string &log) {
    return [log](const std::string &dir) {
        append(log, std::to_string(getpid()) + "\n");
        write_file(dir + "/content", "made");
        return true;
    };
}

}  // namespace

TEST(RunSharedDir, ProcessesAskingAtOnceShareOneMaking) {
    TempDir stage, notes;
    SharedDirScope scope(stage.path);
    const std::string key = "people " + hex(random_bytes(8)), log = notes.file("makes"), asked = notes.file("asked");
    constexpr int kProcesses = 6;
    // The making goes on until every process has asked: without the lock,
    // each would make it.
    const auto make = [&](const std::string &dir) {
        const bool all = wait_until([&] { return lines_of(asked) == size_t{kProcesses}; }, 60000);
        return noting(log)(dir) && all;
    };
    std::vector<pid_t> kids;
    for (int i = 0; i < kProcesses; i++) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            append(asked, "\n");
            const std::string dir = run_shared_dir(key, make);
            // what each got, for the parent to compare
            append(notes.file("got"), dir + "\n");
            _exit(!dir.empty() && read_file(dir + "/content") == "made" ? 0 : 1);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "a process found no made directory";
    }
    EXPECT_EQ(lines_of(log), 1u) << "made more than once";
    const std::string got = read_file(notes.file("got"));
    const std::string first = got.substr(0, got.find('\n'));
    EXPECT_EQ(lines_of(notes.file("got")), size_t{kProcesses});
    for (size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1)
        EXPECT_EQ(got.substr(at, nl - at), first);
    // this process asks last and makes nothing either
    EXPECT_EQ(run_shared_dir(key, noting(log)), first);
    EXPECT_EQ(lines_of(log), 1u);
}

TEST(RunSharedDir, AFailedOrDeadMakerPublishesNothing) {
    TempDir stage, notes;
    SharedDirScope scope(stage.path);
    const std::string log = notes.file("makes");
    struct Case {
        const char *what;
        bool dies;  // the maker's process ends inside the make; otherwise the make fails
    };
    for (const Case c : {Case{"fails", false}, Case{"dies", true}}) {
        SCOPED_TRACE(c.what);
        const std::string key = std::string(c.what) + " " + hex(random_bytes(8));
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const std::string dir = run_shared_dir(key, [&](const std::string &d) {
                write_file(d + "/content", "half");
                if (c.dies) _exit(3);
                return false;
            });
            _exit(dir.empty() ? 0 : 1);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), c.dies ? 3 : 0) << "a failed make was published";
        const size_t before = lines_of(log);
        const std::string dir = run_shared_dir(key, noting(log));
        ASSERT_FALSE(dir.empty());
        EXPECT_EQ(read_file(dir + "/content"), "made") << "the half-made directory was taken";
        EXPECT_EQ(lines_of(log), before + 1);
    }
    // a make that throws (a failed assertion's exception) lets go of the
    // lock: the next ask, in the same process, makes it
    const std::string key = "throws " + hex(random_bytes(8));
    EXPECT_EQ(run_shared_dir(key, [](const std::string &) -> bool { throw std::runtime_error("a failed step"); }), "");
    const std::string dir = run_shared_dir(key, noting(log));
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(read_file(dir + "/content"), "made");
}

TEST(RunSharedDir, WithoutAStageFolderOncePerProcess) {
    TempDir notes;
    const char *w = getenv("QV_TEST_SHARED_DIR");
    const std::string was = w ? w : "";
    unsetenv("QV_TEST_SHARED_DIR");
    const std::string key = "own " + hex(random_bytes(8)), log = notes.file("makes");
    const std::string a = run_shared_dir(key, noting(log)), b = run_shared_dir(key, noting(log));
    if (w) setenv("QV_TEST_SHARED_DIR", was.c_str(), 1);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a, b);
    EXPECT_EQ(lines_of(log), 1u);
    EXPECT_EQ(read_file(a + "/content"), "made");
}

// The stage's folder named relative to where the processes start: a case
// that asks from a folder it entered, and a maker that works inside its own
// directory (registering does, so that nothing of the asker's folder
// reaches what it makes), both reach that folder, and a case that copies
// out from elsewhere finds what was made.
TEST(RunSharedDir, ARelativeStageFolderCountsFromWhereTheProcessStarted) {
    namespace fs = std::filesystem;
    TempDir top, asker, elsewhere;
    ASSERT_TRUE(fs::create_directory(top.file("stage")));
    const std::string named = fs::relative(top.file("stage")).string();
    ASSERT_TRUE(fs::path(named).is_relative()) << named;
    SharedDirScope scope(named);
    const std::string key = "relative " + hex(random_bytes(8));
    std::string dir;
    {
        const InDir in(asker.path);
        dir = run_shared_dir(key, [](const std::string &d) {
            const InDir at(d);
            write_file(d + "/content", "made");
            return true;
        });
    }
    ASSERT_FALSE(dir.empty());
    EXPECT_TRUE(fs::path(dir).is_absolute()) << dir;
    std::error_code ec;
    EXPECT_TRUE(fs::equivalent(fs::path(dir).parent_path(), top.file("stage"), ec)) << dir;
    EXPECT_TRUE(fs::is_empty(asker.path)) << "made in the asker's folder";
    const InDir from(elsewhere.path);
    EXPECT_EQ(read_file(dir + "/content"), "made") << "the maker wrote somewhere else than " << dir;
}
