// How long a screen's reader waits for the worker while a device that was
// off-line takes a 10,000-text backlog (one conversation) through the
// project's server on loopback: a reader that touches the message store
// (both of the worker's locks) and quorvane_worker_get (the mutex alone),
// each called every 50 µs from its own thread. Side by side in one run: the
// batches' files written behind the lock, as the worker does, and written in
// place with the store's lock held across every write and fsync, as it did.
// A second case measures the getter while the same backlog arrives and the
// worker downloads a 100 MiB file the sender uploaded before it started
// (sealed bytes in, opened and written to a file on its way out). Beside it,
// in the same run, a control: a mutex that a thread of its own holds for
// 50 µs every 2 ms, probed as the getter is. Nothing holds it longer, so its
// longest wait is what a contended mutex's wake-up costs on this machine at
// this load, which the getter's longest wait includes.
// A third case measures both while the worker sends 1,000 texts into a
// conversation of its own: each send writes the conversation list (its new
// counter) and the message file, written behind the mutex as the worker
// does, or in place with the mutex held, as it did. With the store's cap at
// 200 messages each send past it also pushes the oldest into the archive.
// Figures are counters of one iteration each: a pass is seconds long.
#include <benchmark/benchmark.h>

#include "bench_backlog.h"

namespace {

using namespace qv_backlog;

void store_reader(quorvane_worker *w) {
    static const uint8_t conv[16] = {};
    quorvane_file_meta meta;
    (void)quorvane_worker_conv_group_avatar(w, conv, &meta);
}

void BM_ReaderWait(benchmark::State &state) {
    const size_t convs = static_cast<size_t>(state.range(0));
    const bool in_place = state.range(1) != 0;
    for (auto _ : state) {
        Backlog b;
        qv_worker_write_in_place = in_place;
        clk::time_point t0;
        WorkerPtr w = b.fill_and_start(state, convs, &t0);
        if (!w) return;
        LockProbe reader(w.get(), store_reader);
        LockProbe getter(w.get());
        const bool all = poll_until([&] { return stored_total(w.get()) >= kBacklog; }, 2000);
        const double took = ms_since(t0);
        reader.finish(state, "store_reader");
        getter.finish(state, "get");
        qv_worker_write_in_place = false;
        if (!all) {
            state.SkipWithError("not every message was stored");
            return;
        }
        state.counters["start_to_last_stored_ms"] = took;
    }
    state.SetLabel(std::string(in_place ? "written in place" : "written behind") + ", " + std::to_string(kBacklog) + " texts over " +
                   std::to_string(convs) + " conversation(s)");
}
BENCHMARK(BM_ReaderWait)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

constexpr size_t kSends = 1000;

void BM_ReaderWaitWhileSending(benchmark::State &state) {
    const bool in_place = state.range(0) != 0;
    const uint64_t cap = static_cast<uint64_t>(state.range(1));
    for (auto _ : state) {
        Backlog b;
        if (!b.ok) {
            state.SkipWithError("set-up failed");
            return;
        }
        qv_worker_write_in_place = in_place;
        WorkerPtr w = b.ben.start(0);
        uint8_t conv[16], key[32];
        if (!w || quorvane_random(conv, 16) != 0 || quorvane_random(key, 32) != 0 ||
            quorvane_worker_create_conv(w.get(), conv, key, nullptr, 0) != 0) {
            qv_worker_write_in_place = false;
            state.SkipWithError("no worker or conversation");
            return;
        }
        if (cap)
            quorvane_worker_test_with_store(
                w.get(), [](quorvane_msgstore *ms, void *c) { (void)quorvane_msgstore_set_msg_cap(ms, *static_cast<uint64_t *>(c)); },
                const_cast<uint64_t *>(&cap));
        LockProbe reader(w.get(), store_reader);
        LockProbe getter(w.get());
        const auto t0 = clk::now();
        size_t queued = 0, done = 0, good = 0;
        const bool all = poll_until([&] {
            int ok = 0;
            while (quorvane_worker_poll_send_result(w.get(), nullptr, nullptr, &ok) == 1) {
                done++;
                good += ok ? 1 : 0;
            }
            while (queued < kSends && quorvane_worker_send_text(w.get(), conv, kText.c_str()) == 0) queued++;  // refused at 256 waiting
            return done >= kSends;
        });
        const double took = ms_since(t0);
        reader.finish(state, "store_reader");
        getter.finish(state, "get");
        qv_worker_write_in_place = false;
        if (!all || good != kSends) {
            state.SkipWithError("not every send was taken");
            return;
        }
        state.counters["sends_per_s"] = 1e3 * static_cast<double>(kSends) / took;
    }
    state.SetLabel(std::string(in_place ? "written in place" : "written behind") + ", " + std::to_string(kSends) + " texts sent" +
                   (cap ? ", capped at " + std::to_string(cap) : ""));
}
BENCHMARK(BM_ReaderWaitWhileSending)->Args({0, 0})->Args({1, 0})->Args({0, 200})->Iterations(1)->Unit(benchmark::kMillisecond);

// The sender seals and uploads a file of `size` bytes on its plain session; its descriptor.
bool upload_file(Backlog &b, size_t size, quorvane_file_meta *meta) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; i++) data[i] = static_cast<uint8_t>(i * 131 + (i >> 16));
    uint8_t *sealed = nullptr;
    size_t sealed_len = 0;
    if (worker_seal_blob(data.data(), data.size(), &sealed, &sealed_len, &meta->blob) != 0) return false;
    quorvane_cs *cs = b.senders.front()->cs.get();
    int finished = 0, success = 0;
    const bool ok = quorvane_cs_blob_upload(cs, sealed, sealed_len, nullptr) == 0 &&
                    pump_until(cs, [&] { return quorvane_cs_blob_poll(cs, &finished, &success, meta->blob.storage_id, nullptr) == 1 && finished; }) &&
                    success;
    quorvane_cs_blob_reset(cs);
    std::free(sealed);
    std::strcpy(meta->name, "big.bin");
    return ok;
}

// The control's holder: 50 µs in the mutex, then a 2 ms nap, as the
// worker's loop at its busiest.
struct ControlLock {
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<bool> stop{false};
    std::thread t{[this] {
        while (!stop.load(std::memory_order_relaxed)) {
            pthread_mutex_lock(&mu);
            const auto t0 = clk::now();
            while (clk::now() - t0 < std::chrono::microseconds(50)) {
            }
            pthread_mutex_unlock(&mu);
            usleep(2000);
        }
    }};
    void finish() {
        stop = true;
        t.join();
    }
};

void BM_ReaderWaitWithDownload(benchmark::State &state) {
    constexpr size_t kFile = 100u << 20;
    for (auto _ : state) {
        Backlog b;
        quorvane_file_meta meta{};
        if (!b.ok || !upload_file(b, kFile, &meta)) {
            state.SkipWithError("the file could not be uploaded");
            return;
        }
        clk::time_point t0;
        WorkerPtr w = b.fill_and_start(state, 1, &t0);
        if (!w) return;
        LockProbe getter(w.get());
        ControlLock control;
        LockProbe controlled(w.get(), [&control](quorvane_worker *) {
            pthread_mutex_lock(&control.mu);
            pthread_mutex_unlock(&control.mu);
        });
        const std::string dest = b.scratch.dir + "/big.out";
        int ok = 0;
        // the store opens on the worker's thread: arming waits for it
        const bool armed = poll_until([&] { return quorvane_worker_download_file(w.get(), &meta, dest.c_str()) == 0; });
        const bool all = armed && poll_until([&] { return stored_total(w.get()) >= kBacklog && xfer_done(w.get(), &ok); }, 200);
        const double took = ms_since(t0);
        getter.finish(state, "get");
        controlled.finish(state, "control");
        control.finish();
        if (!all || !ok) {
            state.SkipWithError("the backlog or the download did not complete");
            return;
        }
        state.counters["start_to_both_done_ms"] = took;
    }
    state.SetLabel(std::to_string(kBacklog) + " texts and a 100 MiB download");
}
BENCHMARK(BM_ReaderWaitWithDownload)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
