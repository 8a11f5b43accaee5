// The scrypt memo shared by one run's test processes: what one process
// derived reaches another through the file byte for byte, in place of a
// derivation of its own, and a line still being written is taken once whole.
#include "qv_test_support.h"
#include "scrypt_memo.h"

#include "n_digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace qvtest;

namespace {

// A cheap scrypt (a test of the memo, not of the cost).
std::vector<uint8_t> derive(const std::string &pw) {
    std::vector<uint8_t> out(32);
    EXPECT_EQ(n_kdf_scrypt(pw.data(), pw.size(), "salt", 4, 1024, 8, 1, 1u << 26, out.data(), out.size()), 0);
    return out;
}

size_t lines_of(const std::string &path) {
    const std::string text = read_file(path);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

void append(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Another process of the run derives PW with FILE as its memo.
void derive_elsewhere(const std::string &file, const std::string &pw) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        scrypt_memo_file(file);
        std::vector<uint8_t> out(32);
        _exit(n_kdf_scrypt(pw.data(), pw.size(), "salt", 4, 1024, 8, 1, 1u << 26, out.data(), out.size()) == 0 ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

}  // namespace

TEST(ScryptMemo, OneProcessDerivesForTheOthers) {
    TempDir dir;
    const std::string file = dir.file("memo"), other = dir.file("other");
    const std::string whole = "whole " + hex(random_bytes(8)), split = "split " + hex(random_bytes(8));
    std::vector<uint8_t> real_whole, real_split;
    {
        ScryptMemoOff off;
        real_whole = derive(whole);
        real_split = derive(split);
    }
    struct Restore {
        ~Restore() {
            const char *run = getenv("QV_TEST_SCRYPT_MEMO");
            scrypt_memo_file(run ? run : "");
        }
    } restore;

    derive_elsewhere(file, whole);
    ASSERT_EQ(lines_of(file), 1u);
    derive_elsewhere(other, split);
    const std::string line = read_file(other);
    ASSERT_EQ(lines_of(other), 1u);
    // half of the second line is written when this process next reads
    append(file, line.substr(0, line.size() / 2));
    scrypt_memo_file(file);
    const unsigned made = scrypt_memo_made();
    EXPECT_EQ(hex(derive(whole)), hex(real_whole));
    append(file, line.substr(line.size() / 2));
    EXPECT_EQ(hex(derive(split)), hex(real_split));
    EXPECT_EQ(scrypt_memo_made(), made) << "a value the file held was derived again";
    EXPECT_EQ(lines_of(file), 2u);

    // what this process derives itself goes to the file for the others
    const std::string own = "own " + hex(random_bytes(8));
    const std::vector<uint8_t> real_own = derive(own);
    EXPECT_EQ(scrypt_memo_made(), made + 1);
    EXPECT_EQ(lines_of(file), 3u);
    derive_elsewhere(file, own);
    EXPECT_EQ(lines_of(file), 3u) << "another process derived again what this one had written";
}
