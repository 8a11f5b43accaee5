// A check that two byte strings are equal which spells them out in hex only
// when they differ: the server's tests compare envelope bodies of up to a
// MiB, and hex-encoding both sides of every check was most of such a case's
// CPU under the sanitizers.
#pragma once

#include "qv_test_support.h"

#include <cstdint>
#include <vector>
#include <gtest/gtest.h>

namespace qvtest {

inline ::testing::AssertionResult same_bytes(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want) {
    if (got == want) return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) at++;
    return ::testing::AssertionFailure() << "the bytes differ from offset " << at << " (" << got.size() << " bytes against "
                                         << want.size() << ")\n  got:  " << hex(got) << "\n  want: " << hex(want);
}

}  // namespace qvtest
