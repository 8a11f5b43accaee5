/*
 * Hands out engine time in milliseconds from the monotonic clock; a test build can route now_ms
 * through a replaceable function, while real_ms always reads the monotonic clock.
 */
#include "engine_clock.h"

#include <ctime>

namespace {

uint64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds times 1000 plus nanoseconds cut to whole milliseconds: 2 s and 999999999 ns give
    // 2999.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

#ifdef QV_ENGINE_TEST_HOOKS
quorvane_engine_clock_fn g_clock = nullptr;
#endif

}  // namespace

uint64_t quorvane_engine_now_ms() {
#ifdef QV_ENGINE_TEST_HOOKS
    // A null test clock falls through to the monotonic reading.
    if (g_clock) return g_clock();
#endif
    return monotonic_ms();
}

uint64_t quorvane_engine_real_ms() { return monotonic_ms(); }

#ifdef QV_ENGINE_TEST_HOOKS
void quorvane_engine_set_clock(quorvane_engine_clock_fn fn) { g_clock = fn; }
#endif
