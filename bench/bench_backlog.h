// The backlog that the worker benchmarks share: the project's server,
// senders on plain sessions and a receiving account ("ben") registered
// through its worker and stopped, so that 10,000 texts wait for it; a worker configuration per account, and a probe that times one call
// of the worker's public API again and again from its own thread. Also an
// account whose stopped worker left its store open to be filled with texts.
#pragma once

#include <benchmark/benchmark.h>

#include "bench_peer.h"
#include "bench_support.h"
#include "client_msgstore.h"
#include "client_seal.h"
#include "client_send.h"
#include "client_session.h"
#include "client_store.h"
#include "net_test_helpers.h"
#include "quorvane_crypto.h"
#include "quorvane_msg.h"
#include "worker_internal.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qv_backlog {

using clk = std::chrono::steady_clock;
inline constexpr size_t kBacklog = 10000;
inline constexpr auto kDeadline = std::chrono::seconds(120);
inline const std::string kText(120, 'b');
inline const char *const kPassword = "correct horse";

inline double ms_since(clk::time_point t0) { return std::chrono::duration<double, std::milli>(clk::now() - t0).count(); }

struct WorkerStop {
    void operator()(quorvane_worker *w) const { quorvane_worker_stop(w); }
};
using WorkerPtr = std::unique_ptr<quorvane_worker, WorkerStop>;

using qv_bench::pump_until;

template <class F> bool poll_until(F done, int sleep_us = 1000) {
    const auto end = clk::now() + kDeadline;
    while (!done()) {
        if (clk::now() > end) return false;
        usleep(static_cast<useconds_t>(sleep_us));
    }
    return true;
}

// A worker's configuration with its own key store, pin and message store.
struct Account {
    std::string dir, user, port, keystore, pin, store;
    quorvane_worker_config c{};
    uint8_t uid[16] = {};
    Account(const std::string &base, std::string name, const std::string &server_port)
        : dir(base + "/" + name), user(std::move(name)), port(server_port), keystore(dir + "/keys"), pin(dir + "/pin"),
          store(dir + "/store") {
        mkdir(dir.c_str(), 0700);
        c.server_host = "127.0.0.1";
        c.server_port = port.c_str();
        c.username = user.c_str();
        c.password = kPassword;
        c.keystore_path = keystore.c_str();
        c.pin_path = pin.c_str();
        c.msgstore_dir = store.c_str();
        c.backoff_initial_ms = 100;
        c.backoff_max_ms = 400;
    }
    static bool connected(quorvane_worker *w) {
        quorvane_worker_status s{};
        return quorvane_worker_get(w, &s) == 0 && s.code == QV_WS_CONNECTED;
    }
    WorkerPtr start(int reg) {
        c.register_ = reg;
        WorkerPtr w(quorvane_worker_start(&c));
        if (!w || !poll_until([&] { return connected(w.get()); })) return nullptr;
        quorvane_worker_status s{};
        (void)quorvane_worker_get(w.get(), &s);
        std::memcpy(uid, s.user_id, 16);
        return w;
    }
};

// Messages received in all, counted by the newest counter of each
// conversation: one sender numbers its texts from 1 and the store keeps only
// the newest 2,000 of a conversation live.
inline size_t stored_total(quorvane_worker *w) {
    size_t n = 0;
    quorvane_worker_test_with_store(
        w,
        [](quorvane_msgstore *ms, void *u) {
            auto *n = static_cast<size_t *>(u);
            quorvane_ms_msgrec rec{};
            for (size_t i = 0; ms && i < quorvane_msgstore_conv_count(ms); i++) {
                const uint8_t *id = quorvane_msgstore_conv_at(ms, i)->id;
                const size_t held = quorvane_msgstore_msg_count(ms, id);
                if (held && quorvane_msgstore_msg_at(ms, id, held - 1, &rec) == 0) *n += rec.msg_id;
            }
        },
        &n);
    return n;
}

// The worker's transfer has ended; *ok says how.
inline bool xfer_done(quorvane_worker *w, int *ok) {
    int busy = 0, done = 0;
    return quorvane_worker_xfer_status(w, &busy, &done, ok) == 0 && !busy && done;
}

// Two accounts registered through their workers on a server of their own,
// and the second's member record (from its prekey bundle, asked by the
// first) as the first puts it into a conversation.
struct TwoWorkers {
    qv_bench::ScratchDir scratch;
    int port = qvnettest::free_port();
    qv_bench::ServerChild server{qv_bench::kServerBin, scratch.dir + "/srv", port};
    Account a, b;
    WorkerPtr wa, wb;
    quorvane_member b_member{};
    TwoWorkers(const char *first, const char *second)
        : a{scratch.dir, first, std::to_string(port)}, b{scratch.dir, second, std::to_string(port)} {}
    [[nodiscard]] bool up() {
        for (int i = 0; i < 50 && !wa; i++) wa = a.start(1);  // the server may still be starting
        if (wa) wb = b.start(1);
        quorvane_prekey_reply r{};
        if (!wa || !wb || quorvane_worker_request_prekeys(wa.get(), b.user.c_str()) != 0 ||
            !poll_until([&] { return quorvane_worker_take_prekeys(wa.get(), &r) == 1 && std::memcmp(r.user_id, b.uid, 16) == 0; }))
            return false;
        quorvane_cs_peer_from_prekeys(&b_member, &r);
        return true;
    }
};

// Calls quorvane_worker_get (or another call) every 50 µs from its own thread:
// each call's duration is the wait for the worker's mutex plus a copy of 200
// bytes.
struct LockProbe {
    quorvane_worker *w;
    std::atomic<bool> stop{false};
    std::vector<double> us;
    std::thread t;
    explicit LockProbe(quorvane_worker *worker)
        : LockProbe(worker, [](quorvane_worker *x) {
              quorvane_worker_status s{};
              (void)quorvane_worker_get(x, &s);
          }) {}
    // the same for any public call: its duration is mostly its wait for the locks it takes
    LockProbe(quorvane_worker *worker, std::function<void(quorvane_worker *)> call) : w(worker) {
        us.reserve(1 << 22);
        t = std::thread([this, call = std::move(call)] {
            while (!stop.load(std::memory_order_relaxed)) {
                const auto t0 = clk::now();
                call(w);
                us.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
                // a pause between calls: with none, this thread takes the mutex
                // back before the worker's thread gets it (no fairness)
                usleep(50);
            }
        });
    }
    void finish(benchmark::State &state, const std::string &tag) {
        stop = true;
        t.join();
        if (us.empty()) return;
        std::sort(us.begin(), us.end());
        state.counters[tag + "_lock_max_ms"] = us.back() / 1e3;
        state.counters[tag + "_lock_p99_ms"] = us[us.size() * 99 / 100] / 1e3;
        state.counters[tag + "_lock_calls"] = static_cast<double>(us.size());
    }
};

// The server, senders on plain sessions ("amy", then "amy2", ... as the
// conversations need them) and a receiving account ("ben") registered
// through its worker, then stopped: its messages wait.
struct Backlog {
    // the server lets one user put another into this many conversations a
    // day: more conversations with ben take more senders
    static constexpr size_t kConvsPerSender = 32;
    qv_bench::ScratchDir scratch;
    int port = qvnettest::free_port();
    qv_bench::ServerChild server{qv_bench::kServerBin, scratch.dir + "/srv", port};
    std::string port_s = std::to_string(port);
    std::vector<std::unique_ptr<qv_bench::PlainAccount>> senders;  // after the server: they go first
    Account ben{scratch.dir, "ben", port_s};
    bool ok = false;

    Backlog() { ok = add_sender() && ben.start(1) != nullptr; }
    bool add_sender() {
        const std::string name = senders.empty() ? "amy" : "amy" + std::to_string(senders.size() + 1);
        senders.push_back(std::make_unique<qv_bench::PlainAccount>(port_s, scratch.dir + "/" + name + "-pin", name));
        return senders.back()->up(scratch.dir + "/" + name + "-store", nullptr);
    }
    static quorvane_member own(const qv_bench::PlainAccount &a) {
        quorvane_member m{};
        std::memcpy(m.user_id, quorvane_cs_user_id(a.cs.get()), 16);
        std::memcpy(m.identity, a.keys.identity_pub, 32);
        m.device_count = 1;
        std::memcpy(m.devices[0], a.keys.device_x25519_pub, 32);
        std::memcpy(m.devices[0] + 32, a.keys.device_ed25519_pub, 32);
        return m;
    }
    static bool peer(qv_bench::PlainAccount &a, quorvane_member *out) {
        quorvane_prekey_reply r{};
        if (quorvane_cs_request_prekeys(a.cs.get(), "ben") != 0 ||
            !pump_until(a.cs.get(), [&] { return quorvane_cs_take_prekeys(a.cs.get(), &r) == 1; }) || !r.complete)
            return false;
        quorvane_cs_peer_from_prekeys(out, &r);
        return true;
    }
    // The copies from one sender that may wait for one device (the server's
    // bound on a sender's share): a larger backlog needs more senders.
    static constexpr size_t kCopiesPerSender = 10000;
    // `convs` conversations with ben, `texts` texts spread over them, every
    // one acknowledged; conversation i is sender i % senders' (as few
    // senders as the server's bounds allow: on conversations one may make a
    // day, and on the copies one may keep waiting for ben's device). A text
    // the server refuses ends the fill with the reason in *why.
    bool fill(size_t convs, size_t texts, std::vector<std::array<uint8_t, 32>> *conv_keys, std::string *why) {
        const size_t n_send = std::max((convs + kConvsPerSender - 1) / kConvsPerSender,
                                       (texts + kCopiesPerSender - 1) / kCopiesPerSender);
        if (n_send > convs) {
            *why = std::to_string(texts) + " texts need more senders than there are conversations";
            return false;
        }
        *why = "a sender could not be set up";
        while (senders.size() < n_send)
            if (!add_sender()) return false;
        std::vector<std::array<uint8_t, 16>> ids(convs);
        conv_keys->resize(convs);
        for (size_t s = 0; s < n_send; s++) {
            qv_bench::PlainAccount &a = *senders[s];
            quorvane_member members[2] = {own(a), {}};
            if (!peer(a, &members[1])) return false;
            for (size_t i = s; i < convs; i += n_send) {
                if (quorvane_random(ids[i].data(), 16) != 0 || quorvane_random((*conv_keys)[i].data(), 32) != 0 ||
                    quorvane_cs_create_conv(a.cs.get(), ids[i].data(), (*conv_keys)[i].data(), members, 2) != 0)
                    return false;
                quorvane_cs_pump(a.cs.get());
            }
        }
        size_t acked = 0, refused = 0;
        uint8_t cid[16];
        uint64_t counter = 0;
        int good = 0;
        auto drain = [&](quorvane_cs *cs) {
            while (quorvane_cs_poll_send_result(cs, cid, &counter, &good) == 1) (good ? acked : refused)++;
        };
        // sealed and sent without the own copy: a sender keeping ten thousand
        // copies of its own would measure its store, not the receiver
        std::vector<uint8_t> body(kText.size() + 16);
        body.resize(quorvane_msg_text_encode(kText.data(), kText.size(), body.data(), body.size()));
        *why = "a text could not be sent in time";
        for (size_t i = 0; i < texts && !refused; i++) {
            const size_t conv = i % convs;
            quorvane_cs *cs = senders[conv % n_send]->cs.get();
            uint64_t ctr = 0, at = 0;
            uint8_t dev[32];
            if (!pump_until(cs, [&] {
                    drain(cs);
                    return refused || (quorvane_cs_pending_room(cs) > 0 && quorvane_cs_send_room(cs) > 0);
                }) ||
                (!refused && cs_seal_send(cs, ids[conv].data(), body.data(), body.size(), &ctr, &at, dev) != 0))
                return false;
        }
        // the deadline grows with the backlog: it bounds a stall, not the rate
        const auto end = clk::now() + kDeadline * ((texts + kBacklog - 1) / kBacklog);
        while (acked + refused < texts && !refused) {
            if (clk::now() > end) {
                *why = std::to_string(acked) + " of " + std::to_string(texts) + " texts acknowledged in time";
                return false;
            }
            for (size_t s = 0; s < n_send; s++) {
                quorvane_cs_pump(senders[s]->cs.get());
                drain(senders[s]->cs.get());
            }
        }
        if (refused) *why = "the server refused " + std::to_string(refused) + " text(s) after " + std::to_string(acked);
        return !refused;
    }
    // The backlog of `texts` texts filled over `convs` conversations, then
    // ben's worker started on it as the app's next launch does (the account
    // exists: it signs in); *t0 is the start. Null, with the benchmark
    // marked and the reason given, on failure.
    WorkerPtr fill_and_start(benchmark::State &state, size_t convs, clk::time_point *t0, size_t texts = kBacklog) {
        std::vector<std::array<uint8_t, 32>> keys;
        std::string why = "the server or ben could not be set up";
        if (!ok || !fill(convs, texts, &keys, &why)) {
            state.SkipWithError(("setup failed: " + why).c_str());
            return nullptr;
        }
        ben.c.register_ = 0;
        *t0 = clk::now();
        WorkerPtr w(quorvane_worker_start(&ben.c));
        if (!w) state.SkipWithError("start failed");
        return w;
    }
};

// A server and an account registered through its worker, which stopped
// again; the account's message store is open for the benchmark to fill before
// the worker starts anew. `ms` is null, and the benchmark skipped, when the
// set-up failed.
struct StoredAccount {
    qv_bench::ScratchDir scratch;
    int port = qvnettest::free_port();
    qv_bench::ServerChild server{qv_bench::kServerBin, scratch.dir + "/srv", port};
    Account a{scratch.dir, "amy", std::to_string(port)};
    quorvane_msgstore *ms = nullptr;
    explicit StoredAccount(benchmark::State &state) {
        bool registered = false;
        for (int i = 0; i < 50 && !registered; i++) registered = a.start(1) != nullptr;
        quorvane_device_keys k{};
        if (!registered || quorvane_client_store_open(a.keystore.c_str(), kPassword, &k) != 0) {
            state.SkipWithError("setup failed");
            return;
        }
        ms = quorvane_msgstore_open(a.store.c_str(), k.identity_priv);
        quorvane_device_keys_cleanse(&k);
        if (!ms) state.SkipWithError("store failed");
    }
};

// `convs` conversations of `msgs` texts of `text_len` bytes by `author`,
// written into an open store; false when any was refused. The conversations
// are made outside the batch that writes the texts: one made inside a batch
// stays out of "convs.dat" until a sync lists it, and a store closed before
// that has none of them.
inline bool fill_texts(quorvane_msgstore *ms, const uint8_t author[16], uint32_t convs, uint64_t msgs, size_t text_len) {
    quorvane_msgstore_set_msg_cap(ms, msgs);
    auto rec = std::make_unique<quorvane_ms_msgrec>();
    const std::string text(text_len, 'h');
    rec->type = QV_MSG_TEXT;
    rec->text_len = text.size();
    std::memcpy(rec->text, text.data(), text.size());
    std::memcpy(rec->author, author, 16);
    auto conv_id = [](uint32_t c, uint8_t id[16]) {
        std::memset(id, 0, 16);
        std::memcpy(id, &c, 4);
        id[15] = 0xE0;
    };
    bool ok = true;
    for (uint32_t c = 0; c < convs && ok; c++) {
        uint8_t id[16], key[32] = {};
        conv_id(c, id);
        key[0] = static_cast<uint8_t>(c + 1);
        ok = quorvane_msgstore_put_conv(ms, id, key) == 0;
    }
    quorvane_msgstore_batch_begin(ms);
    for (uint32_t c = 0; c < convs && ok; c++) {
        conv_id(c, rec->conv_id);
        for (uint64_t i = 1; ok && i <= msgs; i++) {
            rec->msg_id = i;
            rec->time = 1700000000000ull + i;
            ok = quorvane_msgstore_add_msg(ms, rec.get()) >= 0;
        }
    }
    return quorvane_msgstore_batch_end(ms) == 0 && ok;
}

}  // namespace qv_backlog
