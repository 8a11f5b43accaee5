// Blob stream seal and open in bytes per second, beside what the two library
// primitives they are made of reach alone at the stream's 64 KiB chunk size
// (`openssl speed -evp chacha20-poly1305` and `-evp blake2b512`). Each byte
// goes through both, so the bound is 1 / (1/cipher + 1/digest); the ratio to
// it shows what a key derivation per chunk and the stream's own work cost.
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "quorvane_blob.h"

namespace {

struct blob_fixture {
    uint8_t key[32], salt[16], id[16], digest[64];
    uint32_t count = 0;
    std::vector<uint8_t> pt, sealed, back;
    size_t sealed_len = 0, back_len = 0;
    explicit blob_fixture(size_t n) : pt(n), sealed(quorvane_blob_sealed_len(n)), back(n) {
        if (quorvane_random(key, sizeof key) != 0 || quorvane_random(salt, sizeof salt) != 0 ||
            quorvane_random(id, sizeof id) != 0 || quorvane_random(pt.data(), pt.size()) != 0)
            std::abort();
    }
    ~blob_fixture() { quorvane_cleanse(key, sizeof key); }
    int seal() {
        return quorvane_blob_stream_seal(key, salt, id, pt.data(), pt.size(), sealed.data(), sealed.size(),
                                         &sealed_len, &count, digest);
    }
    int open() {
        return quorvane_blob_stream_open(key, salt, id, sealed.data(), sealed_len, count, digest, back.data(),
                                         back.size(), &back_len);
    }
};

void BM_BlobSeal(benchmark::State &state) {
    blob_fixture f(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        if (f.seal() != 0) state.SkipWithError("seal failed");
        benchmark::DoNotOptimize(f.sealed.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_BlobOpen(benchmark::State &state) {
    blob_fixture f(static_cast<size_t>(state.range(0)));
    if (f.seal() != 0) state.SkipWithError("seal failed");
    for (auto _ : state) {
        if (f.open() != 0) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(f.back.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_BlobSeal)->Arg(65536)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlobOpen)->Arg(65536)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

// Plaintext bytes per second of seal (open when `open`), timed for about a second.
double stream_rate(bool open) {
    blob_fixture f(16u << 20);
    if (f.seal() != 0) return 0;
    size_t bytes = 0;
    auto start = std::chrono::steady_clock::now();
    double secs = 0;
    do {
        if ((open ? f.open() : f.seal()) != 0) return 0;
        bytes += f.pt.size();
        secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (secs < 1.0);
    return static_cast<double>(bytes) / secs;
}

// Rounds alternate which side runs first, and each ratio is taken within its
// round: the core's clock drifts by as much as the distance to the goal
// between runs a few seconds apart, so a bound from one moment and a stream
// rate from another compare the moments more than the code.
void BM_BlobVsOpensslSpeed(benchmark::State &state) {
    constexpr int kRounds = 5;
    std::vector<double> bounds, seals, opens, ciphers, digests;
    for (auto _ : state)
        for (int round = 0; round < kRounds; round++) {
            double cipher = 0, digest = 0, seal = 0, open = 0;
            auto library = [&] {
                cipher = qv_bench::openssl_speed("chacha20-poly1305");
                digest = qv_bench::openssl_speed("blake2b512");
            };
            auto stream = [&] {
                seal = stream_rate(false);
                open = stream_rate(true);
            };
            if (round % 2) stream(), library();
            else library(), stream();
            if (cipher <= 0 || digest <= 0) {
                state.SkipWithError("cannot run or read openssl speed");
                return;
            }
            if (seal <= 0 || open <= 0) {
                state.SkipWithError("stream failed");
                return;
            }
            const double bound = 1.0 / (1.0 / cipher + 1.0 / digest);
            // on the error stream: the standard output is the report's, which
            // --benchmark_format=json makes a document that must parse
            std::fprintf(stderr, "round %d: bound %.0f MB/s, seal %.3f, open %.3f of it\n", round, bound / 1e6, seal / bound,
                         open / bound);
            ciphers.push_back(cipher);
            digests.push_back(digest);
            bounds.push_back(bound);
            seals.push_back(seal / bound);
            opens.push_back(open / bound);
        }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    auto [seal_min, seal_max] = std::minmax_element(seals.begin(), seals.end());
    auto [open_min, open_max] = std::minmax_element(opens.begin(), opens.end());
    state.counters["evp_chacha20poly1305_64KiB_MBps"] = median(ciphers) / 1e6;
    state.counters["evp_blake2b512_64KiB_MBps"] = median(digests) / 1e6;
    state.counters["bound_MBps"] = median(bounds) / 1e6;
    state.counters["seal_vs_bound_min"] = *seal_min;
    state.counters["seal_vs_bound_max"] = *seal_max;
    state.counters["open_vs_bound_min"] = *open_min;
    state.counters["open_vs_bound_max"] = *open_max;
    state.counters["seal_vs_bound"] = median(seals);
    state.counters["open_vs_bound"] = median(opens);
}

BENCHMARK(BM_BlobVsOpensslSpeed)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
