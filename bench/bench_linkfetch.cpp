// A 500 KB page read for a link preview from an nginx this benchmark starts,
// over HTTP and HTTPS, in network and mount namespaces of this process's own
// (root only; otherwise the benchmark says why and ends), beside the curl
// client (`-o /dev/null`) reading the same page there. nginx-light and curl
// are installed from Debian by scripts/deps.sh. curl's first figure includes
// starting the program, which a preview made with it would also pay; its
// second is curl's own transfer time. Real time: curl's work is in another
// process.
#include "linkfetch.h"
#include "linkfetch_support.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr size_t kPage = 500 * 1000;

void fetch_ours(benchmark::State &state, const char *url) {
    for (auto _ : state) {
        uint8_t *body = nullptr;
        size_t len = 0;
        const int rc = quorvane_linkfetch(url, kPage, 30, &body, &len, nullptr, 0);
        if (rc != QV_LINKFETCH_OK || len != kPage) state.SkipWithError("fetch failed");
        std::free(body);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPage));
}

// The yardstick a user would otherwise run: Debian's curl, reading the same
// page from the nginx this benchmark starts. pub.test is that nginx's name
// inside the network namespace linkfetch_enter makes, so nothing is fetched
// from outside the machine.
void fetch_curl(benchmark::State &state, const char *url) {
    const std::string cmd = std::string("curl --noproxy '*' -sf --max-time 30 --cacert \"$SSL_CERT_FILE\" -o /dev/null ") + url;
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPage));
}

// curl's own measure of the transfer (connect to last byte), without
// starting the program: the time a resident fetcher like ours competes with.
void fetch_curl_transfer(benchmark::State &state, const char *url) {
    const std::string cmd = std::string("curl --noproxy '*' -sf --max-time 30 --cacert \"$SSL_CERT_FILE\" -o /dev/null -w '%{time_total}' ") + url;
    for (auto _ : state) {
        FILE *p = popen(cmd.c_str(), "r");
        double secs = -1;
        if (!p || std::fscanf(p, "%lf", &secs) != 1) secs = -1;
        if (p && pclose(p) != 0) secs = -1;
        if (secs < 0) state.SkipWithError("curl failed");
        state.SetIterationTime(secs < 0 ? 0 : secs);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPage));
}

BENCHMARK_CAPTURE(fetch_ours, http, "http://pub.test/big.html")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(fetch_curl, http, "http://pub.test/big.html")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(fetch_ours, https, "https://pub.test/big.html")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(fetch_curl, https, "https://pub.test/big.html")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(fetch_curl_transfer, http, "http://pub.test/big.html")->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_CAPTURE(fetch_curl_transfer, https, "https://pub.test/big.html")->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

int main(int argc, char **argv) {
    qvtest::TempDir dir;
    std::string why = qvtest::linkfetch_prepare(dir, kPage);
    if (why.empty()) why = qvtest::linkfetch_enter(dir);
    if (!why.empty()) {
        std::fprintf(stderr, "bench_linkfetch: %s\n", why.c_str());
        return 0;
    }
    auto nginx = qvtest::linkfetch_nginx(dir);
    const bool up = qvtest::wait_until([] { return std::system("curl --noproxy '*' -sf -o /dev/null http://pub.test/page.html") == 0; }, qvtest::kWaitMs);
    if (!up) {
        std::fprintf(stderr, "bench_linkfetch: nginx did not answer\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
