// A connection that goes silent without breaking: a server process that
// froze (its kernel still acknowledges every byte, so no write fails) and a
// link that stops carrying packets (nothing is acknowledged, and the kernel
// retries for many minutes). Either way the worker gives the connection up
// within its bounds, shows "Reconnecting…", and signs in again once the
// server is back; a send left unanswered is not reported failed (it may
// have arrived) but goes again then, and is taken. The real server, on
// loopback or in network namespaces of the test's own.
#include "netns_support.h"
#include "quorvane_crypto.h"
#include "worker_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>

using namespace qvtest;

namespace {

using clock_type = std::chrono::steady_clock;

long long ms_since(clock_type::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t).count();
}

// A registered account, signed in, with a conversation of its own on the server.
struct Account {
    TempDir dir;
    Cfg cfg;
    WorkerPtr w;
    uint8_t conv[16] = {};
    Account(const std::string &host, const std::string &port, const std::string &pin, int answer_ms, int link_ms)
        : cfg(dir, port, "lin", pin) {
        cfg.host = host;
        cfg.c.register_ = 1;
        cfg.c.answer_timeout_ms = answer_ms;
        cfg.c.link_timeout_ms = link_ms;
    }
    void start() {
        w = cfg.start();
        ASSERT_TRUE(w);
        ASSERT_TRUE(wait_code(w.get(), QV_WS_CONNECTED, kWaitMs)) << status_of(w.get()).text;
        uint8_t key[32];
        ASSERT_EQ(quorvane_random(conv, 16), 0);
        ASSERT_EQ(quorvane_random(key, 32), 0);
        ASSERT_EQ(quorvane_worker_create_conv(w.get(), conv, key, nullptr, 0), 0);
        ASSERT_TRUE(send_through("the conversation is on the server"));
    }
    // The send's result: 1 acknowledged, 0 reported failed, -1 none came.
    int result_of_send(const char *text) {
        if (quorvane_worker_send_text(w.get(), conv, text) != 0) return -1;
        uint8_t got[16];
        uint64_t counter = 0;
        int ok = -1;
        if (!wait_until([&] { return quorvane_worker_poll_send_result(w.get(), got, &counter, &ok) == 1; }, kWaitMs)) return -1;
        return ok;
    }
    // Sent and acknowledged; a send that a slow machine let time out is sent again once connected.
    bool send_through(const char *text) {
        for (int i = 0; i < 5; i++) {
            if (!wait_code(w.get(), QV_WS_CONNECTED, kWaitMs)) return false;
            if (result_of_send(text) == 1) return true;
        }
        return false;
    }
};

}  // namespace

// The server process is stopped (SIGSTOP): its kernel takes the frames and
// never answers. While nothing is owed the link looks idle and stays; a send
// owes an acknowledgement, and the bound of silence after it ends the
// connection: "Reconnecting…", not before the bound. Resumed, the server
// takes the send that went again.
TEST(WorkerLink, AFrozenServerIsGivenUpOnceAnAnswerIsOwed) {
    ServerProc srv;
    ASSERT_TRUE(srv.start());
    constexpr int kAnswerMs = 4000;
    Account a("127.0.0.1", srv.port, srv.pin_path(), kAnswerMs, 0);
    a.start();
    if (HasFatalFailure()) return;

    const pid_t pid = srv.proc->pid;
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    const auto sent = clock_type::now();
    std::vector<std::string> seen;
    ASSERT_EQ(quorvane_worker_send_text(a.w.get(), a.conv, "into the frozen server"), 0);
    const bool noticed = wait_code(a.w.get(), QV_WS_RETRYING, kWaitMs, &seen);
    const long long took = ms_since(sent);
    uint8_t got[16];
    uint64_t counter = 0;
    int ok = -1;
    const int told_while_stopped = quorvane_worker_poll_send_result(a.w.get(), got, &counter, &ok);
    EXPECT_EQ(kill(pid, SIGCONT), 0);
    ASSERT_TRUE(noticed) << status_of(a.w.get()).text;
    EXPECT_GE(took, kAnswerMs) << "given up by the bound, not sooner";
    EXPECT_NE(std::find(seen.begin(), seen.end(), "Reconnecting…"), seen.end());
    EXPECT_EQ(told_while_stopped, 0) << "a result came for a send nobody answered";
    ASSERT_TRUE(wait_until([&] { return quorvane_worker_poll_send_result(a.w.get(), got, &counter, &ok) == 1; }, kWaitMs));
    EXPECT_EQ(std::memcmp(got, a.conv, 16), 0);
    EXPECT_EQ(ok, 1) << "the unanswered send is reported failed";

    // resumed, it is signed in again and takes sends
    EXPECT_TRUE(a.send_through("after the thaw"));
}

// The link stops carrying packets: the server's side drops all it sends, so
// nothing the client sends is acknowledged. The answer bound is set beyond
// the test: the kernel's own bounds break the connection, once on an idle
// link (its probes go unanswered) and once with a send under way (its data
// stays unacknowledged), and each time the worker shows it and comes back
// when the link does.
TEST(WorkerLink, ALinkThatCarriesNothingIsGivenUp) {
    SplitNet net;
    if (!net.skip.empty()) {
        GTEST_SKIP() << net.skip;
    }
    ASSERT_EQ(net.why, "");
    Account a(SplitNet::kServerHost, SplitNet::kPort, net.server.pin_path(), 3600 * 1000, 3000);
    a.start();
    if (HasFatalFailure()) return;

    for (const bool sending : {false, true}) {
        SCOPED_TRACE(sending ? "a send under way" : "an idle link");
        ASSERT_TRUE(net.cut());
        std::vector<std::string> seen;
        if (sending) {
            ASSERT_EQ(quorvane_worker_send_text(a.w.get(), a.conv, "over a dead link"), 0);
        }
        const bool noticed = wait_code(a.w.get(), QV_WS_RETRYING, kWaitMs, &seen);
        ASSERT_TRUE(net.mend());
        ASSERT_TRUE(noticed) << status_of(a.w.get()).text;
        EXPECT_NE(std::find(seen.begin(), seen.end(), "Reconnecting…"), seen.end());
        if (sending) {
            uint8_t got[16];
            uint64_t counter = 0;
            int ok = -1;
            ASSERT_TRUE(wait_until([&] { return quorvane_worker_poll_send_result(a.w.get(), got, &counter, &ok) == 1; }, kWaitMs));
            EXPECT_EQ(ok, 1) << "the send the link lost is reported failed, not sent again";
        }
        EXPECT_TRUE(a.send_through("the link is back"));
    }
}
