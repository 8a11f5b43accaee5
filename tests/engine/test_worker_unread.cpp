// The unread counts and mention flags the screens poll are kept in the
// store between calls, and the readers write what they keep. Two screen
// threads poll every conversation while a third plays the worker's thread,
// changing the store as it does (under the mutex alone, or under the store
// lock alone): the kept answers must never be written by two threads at
// once (ThreadSanitizer runs this suite), and once the changes stop they
// equal a fresh count.
#include "session_support.h"
#include "worker_record_support.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace qvtest;

namespace {

const bytes PEER = rep(0xB2, 16), KEY = rep(0x3C, 32);

bytes conv_id(size_t i) { return rep(int(0x40 + i), 16); }

// The count and the flag from the messages themselves.
std::pair<size_t, bool> walked(quorvane_msgstore *ms, const bytes &conv) {
    const uint64_t mark = quorvane_msgstore_read_mark(ms, conv.data());
    size_t n = 0;
    bool named = false;
    quorvane_ms_msgrec m;
    for (size_t i = 0; quorvane_msgstore_msg_at(ms, conv.data(), i, &m) == 0; i++) {
        if (m.position <= mark || std::memcmp(m.author, OWN.data(), 16) == 0) continue;
        n++;
        named = named || std::string(m.text, m.text_len).find("@amy") != std::string::npos;
    }
    return {n, named};
}

}  // namespace

TEST(WorkerUnread, ScreensPollWhileTheWorkerChangesTheStore) {
    constexpr size_t kConvs = 6, kChanges = 300;
    Local l;
    Wk wk{l.ms, &l.keys.k};
    quorvane_worker *w = wk.w;
    ASSERT_EQ(quorvane_msgstore_set_self_profile(l.ms, "amy", ""), 0);
    for (size_t i = 0; i < kConvs; i++) ASSERT_EQ(quorvane_msgstore_put_conv(l.ms, conv_id(i).data(), KEY.data()), 0);

    std::atomic<bool> done{false};
    std::atomic<size_t> polls{0};
    auto screen = [&] {
        // at least a few rounds after the worker stopped, so both kinds of call meet its changes and its end
        for (size_t after = 0; after < 3;) {
            if (done) after++;
            for (size_t i = 0; i < kConvs; i++) {
                int mentioned = -1;
                (void)quorvane_worker_unread(w, conv_id(i).data(), i % 2 ? &mentioned : nullptr);
                polls++;
            }
        }
    };
    std::thread a(screen), b(screen);
    // the worker's thread: a change under one of its two locks, never both
    uint64_t position = 0;
    for (size_t k = 0; k < kChanges; k++) {
        const bytes conv = conv_id(k % kConvs);
        pthread_mutex_t *lock = k % 3 ? &w->mu : &w->store_mu;
        pthread_mutex_lock(lock);
        if (k % 7 == 6) {
            (void)quorvane_msgstore_set_read_mark(l.ms, conv.data(), position - 3);
        } else {
            const bool ours = k % 5 == 0;
            add_text(l.ms, conv, ours ? OWN : PEER, k + 1, ++position, k % 4 ? "hello" : "hello @amy");
        }
        pthread_mutex_unlock(lock);
    }
    done = true;
    a.join();
    b.join();
    EXPECT_GE(polls.load(), 2 * 3 * kConvs);
    for (size_t i = 0; i < kConvs; i++) {
        SCOPED_TRACE("conversation " + std::to_string(i));
        const auto [n, named] = walked(l.ms, conv_id(i));
        int mentioned = -1;
        EXPECT_EQ(quorvane_worker_unread(w, conv_id(i).data(), &mentioned), n);
        EXPECT_EQ(mentioned, n && named ? 1 : 0);
    }
}
