// The screens' read path beside the frame budget: a store of 4,096
// conversations of 200 messages each behind a worker record (no thread, no
// server: the readers' cost alone), and the calls one conversation-list frame
// and one chat frame make through the public readers: the count, 30 visible
// rows (display name, unread count with the mention flag, preview, presence),
// the unread total over every conversation, and 40 messages of one chat with
// their reactions and delivery status. Beside the frames a thread plays the
// worker's loop: it takes the mutex as a pass does (about 50 µs of work),
// then naps 2 ms, the loop's shortest sleep; its longest wait for the mutex
// and the share of its loop spent waiting are the polling's cost to it.
// The readers keep each conversation's unread answers until its messages or
// read mark change, and the store counts each conversation's unread
// messages as it reads them from disk: the store is built, closed and opened
// again as the worker opens it, and the first list frame after the opening
// is reported on its own, beside the time the opening took.
#include <benchmark/benchmark.h>

#include "client_msgstore.h"
#include "worker_internal.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clk = std::chrono::steady_clock;
constexpr size_t kConvs = 4096, kMsgs = 200, kRows = 30, kChatRows = 40;
const uint8_t kSecret[32] = {7};

double us_between(clk::time_point a, clk::time_point b) { return std::chrono::duration<double, std::micro>(b - a).count(); }

void id_of(size_t i, uint8_t out[16], uint8_t tag) {
    std::memset(out, tag, 16);
    std::memcpy(out, &i, sizeof i);
}

// The store, built once: its files in a directory removed at exit.
struct Store {
    std::string dir;
    quorvane_msgstore *ms = nullptr;
    uint8_t own[16], peer[16];
    double open_ms = 0;
    Store() {
        char tmpl[] = "/tmp/qvbench-read.XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "";
        ms = dir.empty() ? nullptr : quorvane_msgstore_open(dir.c_str(), kSecret);
        if (!ms) return;
        quorvane_msgstore_set_msg_cap(ms, kMsgs);
        id_of(0, own, 0xA1);
        id_of(0, peer, 0xB2);
        const uint8_t key[32] = {3};
        quorvane_msgstore_batch_begin(ms);
        quorvane_ms_msgrec m{};
        for (size_t c = 0; c < kConvs; c++) {
            uint8_t conv[16];
            id_of(c, conv, 0x61);
            (void)quorvane_msgstore_put_conv(ms, conv, key);
            (void)quorvane_msgstore_set_peer(ms, conv, peer, key);
            (void)quorvane_msgstore_set_peer_profile(ms, conv, ("friend " + std::to_string(c)).c_str(), "");
            for (size_t i = 0; i < kMsgs; i++) {
                std::memcpy(m.conv_id, conv, 16);
                std::memcpy(m.author, i % 3 ? peer : own, 16);
                m.msg_id = i + 1;
                m.time = 1700000000000ull + i;
                m.position = c * kMsgs + i + 1;
                m.type = QV_MSG_TEXT;
                m.send_status = i % 3 ? 0 : 2;
                const std::string text = "message " + std::to_string(i) + (i % 50 == 0 ? " for @me" : " about nothing much");
                m.text_len = text.size();
                std::memcpy(m.text, text.data(), text.size());
                (void)quorvane_msgstore_add_msg(ms, &m);
            }
            (void)quorvane_msgstore_set_read_mark(ms, conv, c * kMsgs + kMsgs / 2);
        }
        (void)quorvane_msgstore_batch_end(ms);
        (void)quorvane_msgstore_set_self_profile(ms, "me", "");
        quorvane_msgstore_close(ms);
        const clk::time_point a = clk::now();
        ms = quorvane_msgstore_open(dir.c_str(), kSecret);
        open_ms = us_between(a, clk::now()) / 1000;
        if (ms) quorvane_msgstore_set_msg_cap(ms, kMsgs);
    }
    ~Store() {
        quorvane_msgstore_close(ms);
        if (!dir.empty()) (void)std::system(("rm -rf '" + dir + "'").c_str());
    }
};

Store &store() {
    static Store s;
    return s;
}

// A worker record as a signed-in worker holds it, without its thread.
struct Record {
    quorvane_worker *w = static_cast<quorvane_worker *>(std::calloc(1, sizeof(quorvane_worker)));
    explicit Record(Store &s) {
        pthread_mutex_init(&w->mu, nullptr);
        pthread_mutex_init(&w->store_mu, nullptr);
        w->ms = s.ms;
        w->status.code = QV_WS_CONNECTED;
        std::memcpy(w->status.user_id, s.own, 16);
        w->presence_count = 1;
        std::memcpy(w->presence_ids[0], s.peer, 16);
        w->presence_online[0] = 1;
    }
    ~Record() {
        pthread_mutex_destroy(&w->store_mu);
        pthread_mutex_destroy(&w->mu);
        std::free(w);
    }
};

// One conversation-list frame: the visible rows, then the unread total
// (its start in *total_from).
size_t list_frame(quorvane_worker *w, size_t first, clk::time_point *total_from) {
    size_t sink = 0;
    const size_t n = quorvane_worker_conv_count(w);
    char name[64];
    quorvane_ms_msgrec last;
    uint8_t conv[16];
    for (size_t r = 0; r < kRows && first + r < n; r++) {
        if (quorvane_worker_conv_at(w, first + r, conv) != 0) continue;
        int mentioned = 0;
        sink += quorvane_worker_conv_display(w, conv, name, sizeof name) == 0 ? name[0] : 0;
        sink += quorvane_worker_unread(w, conv, &mentioned) + static_cast<size_t>(mentioned);
        const size_t count = quorvane_worker_msg_count(w, conv);
        if (count && quorvane_worker_msg_at(w, conv, count - 1, &last) == 0) sink += last.text_len;
        sink += static_cast<size_t>(quorvane_worker_conv_peer_online(w, conv));
    }
    *total_from = clk::now();
    for (size_t i = 0; i < n; i++)
        if (quorvane_worker_conv_at(w, i, conv) == 0) sink += quorvane_worker_unread(w, conv, nullptr);
    return sink;
}

// One chat frame: the newest 40 messages with their reactions and status.
size_t chat_frame(quorvane_worker *w, const uint8_t conv[16]) {
    size_t sink = quorvane_worker_conv_revision(w, conv) + static_cast<size_t>(quorvane_worker_peer_typing(w, conv));
    const size_t count = quorvane_worker_msg_count(w, conv);
    quorvane_ms_msgrec m;
    quorvane_ms_reaction_count reactions[8];
    for (size_t i = count > kChatRows ? count - kChatRows : 0; i < count; i++) {
        if (quorvane_worker_msg_at(w, conv, i, &m) != 0) continue;
        sink += quorvane_worker_reactions(w, conv, &m, reactions, 8);
        if (std::memcmp(m.author, w->status.user_id, 16) == 0) sink += static_cast<size_t>(quorvane_worker_send_status(w, conv, m.msg_id) + 1);
    }
    return sink;
}

// The worker's loop as far as the mutex goes.
struct LoopProbe {
    quorvane_worker *w;
    std::atomic<bool> stop{false};
    double waited_us = 0, longest_us = 0, loop_us = 0;
    std::thread t;
    explicit LoopProbe(quorvane_worker *worker) : w(worker), t([this] { run(); }) {}
    void run() {
        const clk::time_point start = clk::now();
        while (!stop.load(std::memory_order_relaxed)) {
            const clk::time_point a = clk::now();
            pthread_mutex_lock(&w->mu);
            const clk::time_point b = clk::now();
            while (us_between(b, clk::now()) < 50) {
            }
            pthread_mutex_unlock(&w->mu);
            const double wait = us_between(a, b);
            waited_us += wait;
            longest_us = std::max(longest_us, wait);
            usleep(2000);
        }
        loop_us = us_between(start, clk::now());
    }
    void finish() {
        stop = true;
        t.join();
    }
};

void BM_ReadPathFrames(benchmark::State &state) {
    Store &s = store();
    if (!s.ms) {
        state.SkipWithError("the store could not be built");
        return;
    }
    Record rec(s);
    LoopProbe worker(rec.w);
    uint8_t chat[16];
    id_of(kConvs / 2, chat, 0x61);
    size_t frames = 0, sink = 0;
    double longest_frame_us = 0, list_us = 0, total_us = 0, chat_us = 0, first_list_us = 0;
    for (auto _ : state) {
        const clk::time_point a = clk::now();
        clk::time_point t;
        sink += list_frame(rec.w, (frames * 7) % (kConvs - kRows), &t);
        const clk::time_point b = clk::now();
        sink += chat_frame(rec.w, chat);
        const clk::time_point c = clk::now();
        if (frames == 0) first_list_us = us_between(a, b);
        list_us += us_between(a, b);
        total_us += us_between(t, b);
        chat_us += us_between(b, c);
        longest_frame_us = std::max(longest_frame_us, us_between(a, c));
        frames++;
        // a frame at 60 Hz leaves the rest of its 16.7 ms to the worker
        const double left = 16667 - us_between(a, c);
        if (left > 0) usleep(static_cast<useconds_t>(left));
    }
    worker.finish();
    benchmark::DoNotOptimize(sink);
    state.counters["list_frame_ms"] = list_us / 1000 / static_cast<double>(frames);
    state.counters["first_list_frame_ms"] = first_list_us / 1000;
    state.counters["store_open_ms"] = s.open_ms;
    state.counters["of_it_unread_total_ms"] = total_us / 1000 / static_cast<double>(frames);
    state.counters["chat_frame_ms"] = chat_us / 1000 / static_cast<double>(frames);
    state.counters["longest_frame_ms"] = longest_frame_us / 1000;
    state.counters["worker_longest_wait_ms"] = worker.longest_us / 1000;
    state.counters["worker_wait_share_pct"] = worker.loop_us > 0 ? 100 * worker.waited_us / worker.loop_us : 0;
    state.SetLabel(std::to_string(kConvs) + " conversations x " + std::to_string(kMsgs) + " messages, 60 frames a second");
}
BENCHMARK(BM_ReadPathFrames)->Iterations(120)->Unit(benchmark::kMillisecond);

}  // namespace
