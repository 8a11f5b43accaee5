// The scrypt memo of a test process (qv_test_support.cpp).
#pragma once

#include <atomic>
#include <string>

namespace qvtest {

// A test process keeps what it derived with scrypt, with what the run's
// other processes derived when QV_TEST_SCRYPT_MEMO names a file, and hands
// the same bytes back for the same inputs (a derivation costs a tenth of a
// CPU second or more). While one of these lives, every derivation is made
// for real: for a case that means to stop work in the middle of one.
extern std::atomic<int> g_scrypt_memo_off;
struct ScryptMemoOff {
    ScryptMemoOff();
    ~ScryptMemoOff();
    ScryptMemoOff(const ScryptMemoOff &) = delete;
    ScryptMemoOff &operator=(const ScryptMemoOff &) = delete;
};
// Points this process at another shared file ("" none), read from its start
// at the next miss, and forgets what it held: a forked child then knows only
// what the file gives it.
void scrypt_memo_file(const std::string &path);
// Derivations this process made for real while the memo was on.
unsigned scrypt_memo_made();

}  // namespace qvtest
