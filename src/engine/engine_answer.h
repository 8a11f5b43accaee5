// An answer of the server kept until its reader takes it: the session keeps
// each answer it gets in a slot of its own, and the worker copies for the
// screens those they read (worker_internal.h). A request clears its answer
// before it goes, so that a reader polling for it never takes the one before
// for its own. Plain data: the session's and the worker's records are
// zero-filled blocks, and a zeroed slot holds no answer.
#pragma once

#include "quorvane_crypto.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

template <class T> struct qv_answer {
    static_assert(std::is_trivially_copyable_v<T>);
    int ready;
    T value;
    uint32_t revision;  // raised with every answer, so a reader can tell a new one from the one it drew
    void give(const T &v) {
        fill([&](T &slot) { slot = v; });
    }
    template <class F> void fill(F &&f) {  // in place, for answers too large for the stack
        f(value);
        ready = 1;
        revision++;
    }
    void clear() {  // no answer, and nothing left of the one before (some carry secrets)
        ready = 0;
        quorvane_cleanse(&value, sizeof value);
    }
    int read(T *out) const {  // 1 and the answer when there is one
        if (ready && out) *out = value;
        return ready ? 1 : 0;
    }
    int take(T *out) {  // read once: the copy stays, no longer ready
        const int r = read(out);
        ready = 0;
        return r;
    }
    int take_wiped(T *out) {  // read once, for a secret: nothing of it stays
        const int r = read(out);
        clear();
        return r;
    }
};

// A list answer: the first `count` entries hold.
template <class E, size_t N> struct qv_list {
    size_t count;
    E items[N];
    static constexpr size_t capacity = N;
};

// A 32-byte key or seed an answer carries.
struct qv_key32 {
    uint8_t b[32];
};
