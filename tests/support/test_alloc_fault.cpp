// The allocation-failure helpers every fault loop stands on: a pass is over
// exactly when it made every allocation it asked for, a failure the code
// swallowed still counts as injected, the read-back leaves the pass's log
// alone, and the allocator is disarmed after each run whatever it did.
#include "qv_test_support.h"

#include "n_log.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

using namespace qvtest;

namespace {

// N allocations through the library's allocator; how many of them failed.
int allocate(int n) {
    int failed = 0;
    for (int i = 0; i < n; i++) {
        char *p = n_calloc(p, 8, char);
        failed += p == nullptr;
        free(p);
    }
    return failed;
}

TEST(AllocFault, PassesEndWithTheFirstThatMakesEveryAllocation) {
    for (int n : {0, 1, 5, 40}) {
        SCOPED_TRACE(n);
        std::vector<std::pair<long, bool>> seen;  // each pass's k, and whether its failure struck
        const long whole = for_each_alloc_failure([&](AllocFault &f) {
            int failed = -1;
            f.run([&] { failed = allocate(n); });
            seen.push_back({f.k(), f.injected()});
            // the code went on past its failure: injected all the same
            EXPECT_EQ(failed, f.k() < n ? 1 : 0);
        });
        EXPECT_EQ(whole, n);
        ASSERT_EQ(seen.size(), static_cast<size_t>(n + 1));
        for (long k = 0; k <= n; k++) EXPECT_EQ(seen[k], std::make_pair(k, k < n)) << k;
    }
}

TEST(AllocFault, EveryRunOfAPassArmsTheSameFailure) {
    std::vector<std::vector<int>> failed;
    for_each_alloc_failure([&](AllocFault &f) {
        std::vector<int> runs;
        for (int i = 0; i < 3; i++) f.run([&] { runs.push_back(allocate(2)); });
        failed.push_back(runs);
    });
    EXPECT_EQ(failed, (std::vector<std::vector<int>>{{1, 1, 1}, {1, 1, 1}, {0, 0, 0}}));
}

TEST(AllocFault, TheReadBackLeavesThePassesLogAsItWas) {
    LogCapture log;
    for_each_alloc_failure([&](AllocFault &f) {
        log.clear();
        f.run([&] { allocate(3); });
        if (f.injected()) {
            EXPECT_TRUE(log.contains("calloc")) << log.text();
        } else {
            EXPECT_EQ(log.text(), "") << "the pass's own allocations all succeeded";
        }
    });
    EXPECT_EQ(get_log_level(), LOG_DEBUG) << "the capture's threshold is back";
}

TEST(AllocFault, ARunDisarmsWhateverItsBodyDid) {
    AllocFault f(5);
    f.run([] {});
    EXPECT_FALSE(f.injected());
    EXPECT_EQ(allocate(10), 0) << "a failure left armed after the run";
    with_alloc_failure(0, [] { EXPECT_EQ(allocate(2), 1); });
    with_alloc_failure(3, [] {});
    EXPECT_EQ(allocate(10), 0) << "a failure left armed after with_alloc_failure";
}

TEST(AllocFault, APassThatNeverCompletesFailsTheCase) {
    EXPECT_NONFATAL_FAILURE(for_each_alloc_failure([](AllocFault &f) { f.run([&] { allocate(100); }); }, 4),
                            "no pass completed in 4");
}

}  // namespace
