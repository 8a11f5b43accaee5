// The scrypt memo of a test process (qv_test_support.cpp).
#pragma once

#include <atomic>

namespace qvtest {

// A test process keeps what it derived with scrypt and hands the same bytes
// back for the same inputs (a derivation costs a tenth of a CPU second or
// more). While one of these lives, every derivation is made for real: for a
// case that means to stop work in the middle of one.
extern std::atomic<int> g_scrypt_memo_off;
struct ScryptMemoOff {
    ScryptMemoOff();
    ~ScryptMemoOff();
    ScryptMemoOff(const ScryptMemoOff &) = delete;
    ScryptMemoOff &operator=(const ScryptMemoOff &) = delete;
};

}  // namespace qvtest
