// HTTP beside what a user would otherwise run: request-head parsing against
// Debian's libhttp-parser on the same 100,000 heads (curl- and browser-style,
// MB/s of head bytes); body inflation against zlib's uncompress into a buffer
// already of the right size and against `gzip -dc` on the same file (MB/s of
// inflated bytes); and the mock server's stop with an idle client connected
// (milliseconds from the stop request to the loop's return).
#include "n_http.h"
#include "n_http_request.h"
#include "n_mock_server.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>
#include <http_parser.h>
#include <netinet/tcp.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Heads per timed pass; the parse benchmarks report bytes over all of them.
constexpr int kHeads = 100000;

// Built once on first call and then shared by both parse benchmarks, so neither pays for building
// the heads inside its timing; the fixed seed gives the same targets and cookies on every run.
const std::vector<std::string> &heads() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> v;
        std::mt19937 rng(4503);
        for (int i = 0; i < kHeads; i++) {
            std::string path = "/api/v" + std::to_string(rng() % 3) + "/items/" + std::to_string(rng()) + "?page=" +
                               std::to_string(rng() % 100);
            // Even indices get the short curl-style head and odd ones the long browser-style head,
            // so each pass is half of each.
            if (i % 2 == 0) {
                v.push_back("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n");
            } else {
                v.push_back("GET " + path +
                            " HTTP/1.1\r\nHost: www.example.org\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:109.0) "
                            "Gecko/20100101 Firefox/115.0\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,"
                            "image/avif,image/webp,*/*;q=0.8\r\nAccept-Language: en-US,en;q=0.5\r\nAccept-Encoding: gzip, "
                            "deflate, br\r\nConnection: keep-alive\r\nCookie: session=" +
                            std::to_string(rng()) + "; theme=dark\r\nUpgrade-Insecure-Requests: 1\r\nSec-Fetch-Dest: "
                            "document\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Site: none\r\nSec-Fetch-User: ?1\r\n\r\n");
            }
        }
        return v;
    }();
    return all;
}

// Sums the bytes of all heads for SetBytesProcessed; it runs after the timing loop, so its cost is
// not measured.
size_t head_bytes() {
    size_t n = 0;
    for (const auto &h : heads()) n += h.size();
    return n;
}

void BM_HeadParse_Ours(benchmark::State &state) {
    const auto &hs = heads();
    const N_HTTP_REQUEST_OPTIONS o = {7, N_HTTP_BODY_LIMIT, 1};
    // One request struct reused for every head; DoNotOptimize on its header count below keeps the
    // parse from being dropped.
    N_HTTP_REQUEST r;
    for (auto _ : state) {
        for (const auto &h : hs) {
            if (n_http_request_parse_ex(h.data(), h.size(), &o, &r) != 0) state.SkipWithError("a head was refused");
            benchmark::DoNotOptimize(r.header_count);
        }
    }
    // Bytes per pass times passes gives the MB/s figure, comparable with the peer's because both
    // read the same heads.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)head_bytes());
}
BENCHMARK(BM_HeadParse_Ours)->UseRealTime()->Unit(benchmark::kMillisecond);

// The peer's work is what a server needs from it: method, target and every
// field's name and value handed to callbacks.
int cb_data(http_parser *p, const char *, size_t n) {
    *static_cast<size_t *>(p->data) += n;
    return 0;
}
// Returning 1 from the headers-complete callback tells http_parser there is no body to read, so
// its work ends at the head as ours does.
int cb_done(http_parser *) { return 1; }

void BM_HeadParse_HttpParser(benchmark::State &state) {
    const auto &hs = heads();
    http_parser_settings s;
    http_parser_settings_init(&s);
    s.on_url = cb_data;
    s.on_header_field = cb_data;
    s.on_header_value = cb_data;
    s.on_headers_complete = cb_done;
    size_t seen = 0;
    for (auto _ : state) {
        for (const auto &h : hs) {
            // http_parser keeps state between execute calls, so each head gets a freshly
            // initialised parser.
            http_parser p;
            http_parser_init(&p, HTTP_REQUEST);
            p.data = &seen;
            http_parser_execute(&p, &s, h.data(), h.size());
            if (HTTP_PARSER_ERRNO(&p) != HPE_OK) state.SkipWithError("the peer refused a head");
        }
        benchmark::DoNotOptimize(seen);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)head_bytes());
}
BENCHMARK(BM_HeadParse_HttpParser)->UseRealTime()->Unit(benchmark::kMillisecond);

/* ---- inflation ---- */

// The repository's sources, about 16 MB of text.
const std::string &plain() {
    // Built once; later calls return the same 16 MiB text.
    static const std::string all = [] {
        std::string s;
        for (const char *dir : {"lib", "src", "tests"})
            for (const auto &e : std::filesystem::recursive_directory_iterator(std::string(qv_bench::kSourceDir) + "/" + dir)) {
                const auto ext = e.path().extension();
                if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
                std::ifstream f(e.path(), std::ios::binary);
                std::ostringstream o;
                o << f.rdbuf();
                s += o.str();
            }
        // The sources are repeated until the text reaches 16 << 20 = 16,777,216 bytes, then cut to
        // exactly that size, so every inflate benchmark works on the same length.
        std::string out;
        while (out.size() < (16u << 20)) out += s;
        out.resize(16u << 20);
        return out;
    }();
    return all;
}

// window is zlib's windowBits: 15 writes a zlib wrapper, 31 (16 + 15) a gzip wrapper.
std::string deflated(int window) {
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, window, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives room for the whole output, so the single Z_FINISH call below completes in
    // one step.
    std::string out(deflateBound(&zs, plain().size()), '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain().data()));
    zs.avail_in = (uInt)plain().size();
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = (uInt)out.size();
    deflate(&zs, Z_FINISH);
    // Trims the buffer to the bytes actually produced.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// range(0): window bits, 15 zlib or 31 gzip.
void BM_Inflate_Ours(benchmark::State &state) {
    // The same range(0) chooses the wrapper for deflate here and for n_http_inflate below.
    const std::string packed = deflated((int)state.range(0));
    for (auto _ : state) {
        N_STR *out = nullptr;
        // n_http_inflate allocates the output each pass; a result not of the original length
        // counts as a failure.
        if (n_http_inflate(packed.data(), packed.size(), (int)state.range(0), &out) != 0 || out->written != plain().size())
            state.SkipWithError("inflation failed");
        if (out) free_nstr(&out);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)plain().size());
}
BENCHMARK(BM_Inflate_Ours)->Arg(15)->Arg(31)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Inflate_ZlibUncompress(benchmark::State &state) {
    const std::string packed = deflated(15);
    // The output buffer is allocated once at full size outside the loop, so this figure excludes
    // any growth or allocation.
    std::string out(plain().size(), '\0');
    for (auto _ : state) {
        // uncompress overwrites n with the bytes written, so it is reset to the capacity each
        // pass.
        uLongf n = out.size();
        if (uncompress(reinterpret_cast<Bytef *>(out.data()), &n, reinterpret_cast<const Bytef *>(packed.data()), packed.size()) !=
                Z_OK ||
            n != plain().size())
            state.SkipWithError("uncompress failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)plain().size());
}
BENCHMARK(BM_Inflate_ZlibUncompress)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Inflate_GzipDc(benchmark::State &state) {
    qv_bench::ScratchDir dir;
    const std::string packed = deflated(31), file = dir.dir + "/body.gz";
    // The compressed file is written once, before timing starts.
    std::ofstream(file, std::ios::binary) << packed;
    // Each pass starts a shell and gzip, so the figure includes process start-up; output goes to
    // /dev/null.
    const std::string cmd = "gzip -dc " + file + " > /dev/null";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("gzip -dc failed");
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)plain().size());
}
// Wall time: the work is done in the child.
BENCHMARK(BM_Inflate_GzipDc)->UseRealTime()->Unit(benchmark::kMillisecond);

/* ---- the mock server's stop ---- */

void nothing(N_MOCK_REQUEST *, N_MOCK_RESPONSE *, void *) {}

// On a listening TCP socket Linux reports the accept queue length in tcpi_unacked; zero means the
// server has accepted the client.
int accept_queue(int fd) {
    tcp_info ti{};
    socklen_t len = sizeof ti;
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 ? (int)ti.tcpi_unacked : -1;
}

// Measures only the time from the stop call to the server thread's return, with a connected client
// that never sends anything.
void BM_MockServerStopIdleClient(benchmark::State &state) {
    double worst = 0, total = 0;
    int round = 0;
    for (auto _ : state) {
        N_MOCK_SERVER *s = n_mock_server_start(0, nothing, nullptr);
        if (!s) {
            state.SkipWithError("no server");
            break;
        }
        // The server loop runs on its own thread so this thread can connect, then stop it.
        std::thread t([s] { n_mock_server_run(s); });
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)s->port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) state.SkipWithError("no connection");
        while (accept_queue(s->listener->link.sock) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A stop at a varying point of the server's wait, as a test would make it.
        std::this_thread::sleep_for(std::chrono::milliseconds(round++ * 7 % 20));
        // The clock starts after connecting and the varying sleep, so only the stop itself is
        // timed; the delays run 0, 7, 14, 1, 8, 15, 2 ms and so on, from round * 7 % 20.
        auto t0 = std::chrono::steady_clock::now();
        n_mock_server_stop(s);
        // Joining waits for n_mock_server_run to return, which is the end point being measured.
        t.join();
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        worst = took > worst ? took : worst;
        total += took;
        // With UseManualTime this measured span replaces the whole iteration's wall time.
        state.SetIterationTime(took);
        close(fd);
        // The client socket is closed only after the stop, so the server faces an open idle
        // connection for the whole measurement.
        n_mock_server_free(&s);
    }
    state.counters["worst_ms"] = worst * 1000;
    // round counts completed iterations, so the mean is the total over them; a run skipped before
    // any iteration reports 0.
    state.counters["mean_ms"] = round ? total * 1000 / round : 0;
}
// A fixed 300 iterations cover the cycle of 20 sleep delays several times over.
BENCHMARK(BM_MockServerStopIdleClient)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace
