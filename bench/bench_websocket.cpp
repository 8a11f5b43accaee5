// WebSocket client: unmasking 64 MiB beside memcpy of the same buffer, and an
// echo of 10,000 messages of 16 KiB through Debian's python3-websockets
// server, ours beside Python's own client on the same server.
#include "bench_support.h"
#include "n_websocket.h"

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

constexpr size_t kBig = 64u << 20;
constexpr int kEchoCount = 10000;
constexpr size_t kEchoSize = 16384;

// The echo server from the tests' scripts, stopped by pid.
struct EchoServer {
    qv_bench::ScratchDir dir;
    pid_t pid = -1;
    std::string port;
    EchoServer() {
        const std::string portfile = dir.dir + "/port";
        // Starts the Python peer in "serve" mode, which writes the port it listens on into
        // `portfile`.
        pid = qv_bench::spawn({"/usr/bin/python3", std::string(qv_bench::kSourceDir) + "/tests/scripts/websocket_peer.py", "serve", portfile},
                              nullptr);
        // Polls the port file up to 6,000 times with 10 ms sleeps, about a minute in all; if
        // nothing is ever written, `port` stays empty and both echo cases skip.
        for (int i = 0; i < 6000 && port.empty(); i++) {
            std::ifstream f(portfile);
            std::string line;
            if (std::getline(f, line) && !line.empty()) port = line;
            else usleep(10000);
        }
    }
    ~EchoServer() {
        // Only a spawned server (pid above zero) is sent SIGTERM and waited for.
        if (pid > 0) {
            kill(pid, SIGTERM);
            qv_bench::wait_status(pid);
        }
    }
};

void BM_UnmaskBesideMemcpy(benchmark::State &state) {
    std::vector<unsigned char> src(kBig), dst(kBig);
    // Each byte is `i * 131` cut to eight bits, so the buffer is not uniform and both paths move
    // real data.
    for (size_t i = 0; i < kBig; i++) src[i] = (unsigned char)(i * 131u);
    const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
    // Argument 0 times memcpy and argument 1 times unmasking over the same 64 MiB.
    const bool masking = state.range(0) == 1;
    for (auto _ : state) {
        if (masking) n_ws_unmask(dst.data(), src.data(), kBig, key);
        else memcpy(dst.data(), src.data(), kBig);
        // Stops the compiler from dropping the writes to `dst` as unused.
        benchmark::ClobberMemory();
    }
    // Checks two bytes after timing, using the key index `i % 4`: byte 5 takes key[1], and byte
    // kBig−1 (67,108,863, which leaves 3 after dividing by 4) takes key[3].
    if (masking && (dst[5] != (src[5] ^ key[1]) || dst[kBig - 1] != (src[kBig - 1] ^ key[3]))) state.SkipWithError("unmasked wrong");
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBig);
    state.SetLabel(masking ? "n_ws_unmask" : "memcpy");
}

void BM_EchoOurs(benchmark::State &state) {
    EchoServer srv;
    if (srv.port.empty()) {
        state.SkipWithError("the echo server did not start");
        return;
    }
    N_WS_CONN *c = n_ws_connect("127.0.0.1", srv.port.c_str(), "/echo", 0);
    if (!c) {
        state.SkipWithError("connect failed");
        return;
    }
    std::string msg(kEchoSize, '\0');
    // Payload bytes are `i * 7` cut to eight bits, so the byte-for-byte compare of the echo would
    // notice reordering or truncation.
    for (size_t i = 0; i < kEchoSize; i++) msg[i] = (char)(i * 7u);
    for (auto _ : state) {
        for (int i = 0; i < kEchoCount; i++) {
            N_WS_MESSAGE m;
            // Each message is sent and its echo read before the next one, so every message costs a
            // full round trip.
            if (n_ws_send(c, msg.data(), msg.size(), N_WS_OP_BINARY) != 0 || n_ws_recv(c, &m) != 0 || !m.payload ||
                m.payload->written != kEchoSize || memcmp(m.payload->data, msg.data(), kEchoSize) != 0) {
                if (m.payload) free_nstr_nolog(&m.payload);
                state.SkipWithError("echo failed");
                break;
            }
            free_nstr_nolog(&m.payload);
        }
    }
    n_ws_conn_free(&c);
    // Counted twice because each payload crosses the socket out and back.
    state.SetBytesProcessed((int64_t)state.iterations() * kEchoCount * (int64_t)kEchoSize * 2);
    state.counters["msgs_per_s"] = benchmark::Counter((double)state.iterations() * kEchoCount, benchmark::Counter::kIsRate);
}

// Python's client times its own loop; its figure is this benchmark's time.
void BM_EchoPythonClient(benchmark::State &state) {
    EchoServer srv;
    if (srv.port.empty()) {
        state.SkipWithError("the echo server did not start");
        return;
    }
    for (auto _ : state) {
        std::string out;
        // Runs the Python client once per iteration against the same server, with the same count
        // and size; its output must parse as seconds.
        const int rc = qv_bench::run({"/usr/bin/python3", std::string(qv_bench::kSourceDir) + "/tests/scripts/websocket_peer.py", "client",
                                      "ws://127.0.0.1:" + srv.port + "/echo", std::to_string(kEchoCount), std::to_string(kEchoSize)},
                                     &out);
        double secs = 0;
        // A nonzero exit, unparsable output or a time of zero or less ends the case.
        if (rc != 0 || !(std::istringstream(out) >> secs) || secs <= 0) {
            state.SkipWithError(("the Python client failed: " + out).c_str());
            break;
        }
        // Under UseManualTime, the client's own timing replaces the wall time, leaving out the
        // cost of starting Python.
        state.SetIterationTime(secs);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * kEchoCount * (int64_t)kEchoSize * 2);
    state.counters["msgs_per_s"] = benchmark::Counter((double)state.iterations() * kEchoCount, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_UnmaskBesideMemcpy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// Three iterations of 10,000 round trips each, timed as wall time because most of it is spent
// waiting on the server.
BENCHMARK(BM_EchoOurs)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EchoPythonClient)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();
