// A friend's text right after strangers put us into 150 conversations of 64
// members each, through the project's server on loopback: 63 accounts on
// plain connections (one may add 256 members a minute, so each makes at
// most three), every conversation listing the 63 and us, our key sealed to
// our device as a client seals it, all of them at once. Our worker takes
// them as they come; once the server has taken the last one, a friend's
// worker sends us a text.
// Figures: that text from its send to our worker's notification, beside
// the same text with no strangers (the goal is 2 s); how long the strangers
// took; and how long from their first conversation until our store held
// all 150. Beside the same run with the whole list written at every
// batch's end.
#include <benchmark/benchmark.h>

#include "bench_backlog.h"
#include "bench_wire.h"
#include "client_seal.h"

#include <atomic>
#include <set>
#include <thread>

namespace {

using namespace qv_backlog;

constexpr size_t kConvs = 150, kStrangers = 63;

// From the send until `to` notifies of the text; -1 when it never came.
double text_ms(quorvane_worker *from, quorvane_worker *to, const uint8_t conv[16], const std::string &text) {
    quorvane_notification n{};
    while (quorvane_worker_poll_notification(to, &n) == 1) {
    }
    const auto t0 = clk::now();
    if (quorvane_worker_send_text(from, conv, text.c_str()) != 0) return -1;
    bool got = false;
    const bool in_time = poll_until(
        [&] {
            while (!got && quorvane_worker_poll_notification(to, &n) == 1) got = std::strstr(n.preview, text.c_str()) != nullptr;
            return got;
        },
        200);
    return in_time ? ms_since(t0) : -1;
}

size_t convs_held(quorvane_worker *w) {
    size_t n = 0;
    quorvane_worker_test_with_store(
        w, [](quorvane_msgstore *ms, void *u) { *static_cast<size_t *>(u) = ms ? quorvane_msgstore_conv_count(ms) : 0; }, &n);
    return n;
}

// Argument 1: every list write is the whole list, as before its changes
// were appended (the store's test hook writes an older version whole).
void BM_FriendAfterStrangers(benchmark::State &state) {
    struct Version {
        explicit Version(bool whole) { (void)quorvane_msgstore_test_write_version(whole ? QV_MS_CONVS_VERSION - 1 : 0); }
        ~Version() { (void)quorvane_msgstore_test_write_version(0); }
    } version(state.range(0) == 1);
    for (auto _ : state) {
        TwoWorkers two("fri", "vic");
        if (!two.up()) {
            state.SkipWithError("setup failed");
            return;
        }
        quorvane_worker *f = two.wa.get(), *v = two.wb.get();
        const quorvane_member &vic_member = two.b_member;
        const int port = two.port;
        uint8_t dm[16], key[32];
        if (quorvane_random(dm, 16) != 0 || quorvane_random(key, 32) != 0 || quorvane_worker_create_conv(f, dm, key, &vic_member, 1) != 0 ||
            text_ms(f, v, dm, "first") < 0) {
            state.SkipWithError("the friend's conversation was not made");
            return;
        }
        const double alone = text_ms(f, v, dm, "alone");

        std::vector<std::unique_ptr<qv_wire::User>> strangers;
        std::vector<quorvane_member> members;
        for (size_t i = 0; i < kStrangers; i++) {
            strangers.push_back(std::make_unique<qv_wire::User>("stranger" + std::to_string(i)));
            qv_wire::User &u = *strangers.back();
            qv_wire::Conn c;
            if (!u.enroll(port) || !u.sign_in(c, port)) {
                state.SkipWithError("a stranger could not sign up");
                return;
            }
            quorvane_member m{};
            std::memcpy(m.user_id, c.user_id.data(), 16);
            std::memcpy(m.identity, u.x_pub, 32);
            m.device_count = 1;
            std::memcpy(m.devices[0], u.x_pub, 32);
            std::memcpy(m.devices[0] + 32, u.ed_pub, 32);
            members.push_back(m);
        }
        members.push_back(vic_member);

        // every stranger signed in and synced first (the answers, 151, go to
        // devices that have synced), then all of them at once
        std::vector<std::unique_ptr<qv_wire::Conn>> conns;
        for (size_t s = 0; s < kStrangers; s++) {
            conns.push_back(std::make_unique<qv_wire::Conn>());
            if (!strangers[s]->sign_in(*conns.back(), port) || !qv_wire::sync(*conns.back())) {
                state.SkipWithError("a stranger could not sign in");
                return;
            }
        }
        std::atomic<size_t> made{0};
        const auto flood0 = clk::now();
        std::vector<std::thread> threads;
        for (size_t s = 0; s < kStrangers; s++)
            threads.emplace_back([&, s] {
                qv_wire::Conn &c = *conns[s];
                qv_wire::bytes payload(QV_CONV_PAYLOAD_MAX);
                std::set<qv_wire::bytes> asked;
                for (size_t j = s; j < kConvs; j += kStrangers) {
                    qv_wire::bytes conv(16), k(32);
                    size_t n = 0;
                    if (quorvane_random(conv.data(), 16) != 0 || quorvane_random(k.data(), 32) != 0 ||
                        build_conv_payload(conv.data(), k.data(), members.data(), members.size(), -1, payload.data(), &n) != 0 ||
                        !c.send(qv_wire::frame(24, qv_wire::bytes(payload.begin(), payload.begin() + long(n)))))
                        return;
                    asked.insert(conv);
                }
                while (!asked.empty()) {
                    const qv_wire::bytes fr = c.read();
                    if (fr.empty()) return;
                    if (fr[3] == 151 && asked.erase(qv_wire::find(fr, 17))) made++;
                }
            });
        for (auto &t : threads) t.join();
        const double flood_s = ms_since(flood0) / 1e3;
        if (made != kConvs) {
            state.SkipWithError("the server did not take every conversation");
            return;
        }
        const double after = text_ms(f, v, dm, "after the strangers");
        const bool all = poll_until([&] { return convs_held(v) >= kConvs + 1; }, 1000);
        state.counters["text_alone_ms"] = alone;
        state.counters["text_after_strangers_ms"] = after;
        state.counters["goal_ms"] = 2000;
        state.counters["strangers_s"] = flood_s;
        state.counters["all_held_s"] = ms_since(flood0) / 1e3;
        if (alone < 0 || after < 0) state.SkipWithError("a text did not arrive");
        else if (!all) state.SkipWithError("not every conversation was held");
    }
}
BENCHMARK(BM_FriendAfterStrangers)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
