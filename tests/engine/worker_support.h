// Workers in tests: a configuration whose strings outlive the worker, a
// handle that stops it, and a status read.
#pragma once

#include "qv_test_support.h"
#include "worker.h"
#include "worker_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <csignal>
#include <functional>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qvtest {

// Every status change of every worker in this process, as the worker makes
// it: the engine's test probe (built only into the engine tests link) wakes
// whoever waits for a status, so a wait ends at the change instead of
// polling the worker, and a wait can collect each text a worker set, however
// briefly it showed and however late the waiting thread runs on a busy
// machine. The probe runs under the worker's mutex; the watch's own mutex is
// only ever taken inside it, never around a call into a worker.
class StatusWatch {
  public:
    using Listener = void (*)(const quorvane_worker *w, int32_t code, const char *text);

    // Never destroyed: a worker a test left running may still set a status
    // while the process exits.
    static StatusWatch &get() {
        static StatusWatch *watch = new StatusWatch;
        return *watch;
    }

    // Also gets every change, for a test that keeps its own log. Set while no
    // worker runs; nullptr ends it.
    void set_listener(Listener fn) { listener_.store(fn); }

    uint64_t generation() {
        std::lock_guard<std::mutex> lock(mu_);
        return generation_;
    }

    // Returns when a change came after `seen` or at `until`, whichever is
    // first. Without the probe (an engine without test hooks) it is a poll
    // of at most 20 ms.
    void wait_past(uint64_t seen, std::chrono::steady_clock::time_point until) {
        std::unique_lock<std::mutex> lock(mu_);
        if (!installed_) until = std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
        cv_.wait_until(lock, until, [&] { return generation_ != seen; });
    }

    // While tapped, the texts `w` sets are appended to `texts` (a text equal
    // to the last one there is not repeated).
    void tap(const quorvane_worker *w, std::vector<std::string> *texts) {
        std::lock_guard<std::mutex> lock(mu_);
        taps_.emplace_back(w, texts);
    }
    void untap(const quorvane_worker *w, std::vector<std::string> *texts) {
        std::lock_guard<std::mutex> lock(mu_);
        taps_.erase(std::remove(taps_.begin(), taps_.end(), std::make_pair(w, texts)), taps_.end());
    }

  private:
    StatusWatch() {
#ifdef QV_ENGINE_TEST_HOOKS
        qv_worker_status_probe = probe;
        installed_ = true;
#endif
    }

    static void probe(const quorvane_worker *w, int32_t code, const char *text) {
        StatusWatch &self = get();
        if (Listener fn = self.listener_.load()) fn(w, code, text);
        {
            std::lock_guard<std::mutex> lock(self.mu_);
            self.generation_++;
            for (auto &[worker, texts] : self.taps_)
                if (worker == w && (texts->empty() || texts->back() != text)) texts->push_back(text);
        }
        self.cv_.notify_all();
    }

    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t generation_ = 0;
    bool installed_ = false;
    std::vector<std::pair<const quorvane_worker *, std::vector<std::string> *>> taps_;
    std::atomic<Listener> listener_{nullptr};
};

// The probe is set before main, while no worker thread can read it.
inline StatusWatch &g_status_watch = StatusWatch::get();

struct WorkerStop {
    void operator()(quorvane_worker *w) const { quorvane_worker_stop(w); }
};
using WorkerPtr = std::unique_ptr<quorvane_worker, WorkerStop>;

// A worker configuration whose strings live as long as it does; the key store
// and the message store sit in `dir` (with `tag` in their names).
struct Cfg {
    std::string host = "127.0.0.1", port, user, password = "correct horse", keystore, pin, msgstore;
    quorvane_worker_config c{};
    Cfg(const TempDir &dir, std::string server_port, std::string name, const std::string &pin_path, const std::string &tag = "")
        : port(std::move(server_port)), user(std::move(name)), keystore(dir.file("keys" + tag)), pin(pin_path),
          msgstore(dir.file("store" + tag)) {
        c.backoff_initial_ms = 200;
        c.backoff_max_ms = 800;
        c.approval_poll_ms = 100;
    }
    const quorvane_worker_config *get() {
        c.server_host = host.c_str();
        c.server_port = port.c_str();
        c.username = user.c_str();
        c.password = password.c_str();
        c.keystore_path = keystore.c_str();
        c.pin_path = pin.c_str();
        c.msgstore_dir = msgstore.empty() ? nullptr : msgstore.c_str();
        return &c;
    }
    WorkerPtr start() { return WorkerPtr(quorvane_worker_start(get())); }
};

inline quorvane_worker_status status_of(quorvane_worker *w) {
    quorvane_worker_status s{};
    EXPECT_EQ(quorvane_worker_get(w, &s), 0);
    return s;
}

// Waits until `code` shows (or a final code does), waking at each status
// change. `seen` gets the text shown when the wait began, then every text the
// worker set during it.
inline bool wait_code(quorvane_worker *w, int32_t code, int ms, std::vector<std::string> *seen = nullptr) {
    StatusWatch &watch = StatusWatch::get();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::vector<std::string> later;
    if (seen) watch.tap(w, &later);
    bool first = true, found = false;
    quorvane_worker_status s{};
    for (;;) {
        const uint64_t generation = watch.generation();  // before the read: a change after it ends the wait
        s = status_of(w);
        if (seen && first && (seen->empty() || seen->back() != s.text)) seen->push_back(s.text);
        first = false;
        if (s.code == code) {
            found = true;
            break;
        }
        if (code != QV_WS_FAILED && code != QV_WS_UNREACHABLE && (s.code == QV_WS_FAILED || s.code == QV_WS_UNREACHABLE)) {
            ADD_FAILURE() << "ended with " << s.code << ": " << s.text;
            break;
        }
        if (std::chrono::steady_clock::now() >= end) {
            ADD_FAILURE() << "waited for " << code << ", still " << s.code << ": " << s.text;
            break;
        }
        watch.wait_past(generation, end);
    }
    if (seen) {
        watch.untap(w, &later);
        for (auto &t : later)
            if (seen->back() != t) seen->push_back(std::move(t));
    }
    return found;
}

// Runs `body` with its own worker in a forked child and kills the child with
// SIGKILL once `ready` holds (checked from here); false when it never did.
inline bool kill_child_when(const std::function<void()> &body, const std::function<bool()> &ready) {
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        for (;;) pause();
    }
    if (pid < 0) return false;
    const bool got = wait_until(ready, kWaitMs);
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    return got && WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
}

}  // namespace qvtest
