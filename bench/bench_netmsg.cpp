// Network message records: building and parsing 1M position messages through
// the record (lists of heap items, then the wire form) against packing the
// same 72 bytes per message flat into one buffer and reading them back, the
// floor any record format is measured against.
#include "n_network_msg.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kMessages = 1000000;
constexpr size_t kPositionBytes = 12 + 3 * 4 + 6 * 8;

// Gives each message distinct, exactly representable coordinates: for i = 7, k = 1 this is 7 ×
// 0.25 + 1 = 2.75, so the record and flat forms can be compared byte for byte.
double coord(size_t i, int k) { return (double)i * 0.25 + k; }

// Times only the building of 1M records. The size check and the freeing happen with timing paused,
// so only netmsg_make_position_msg is measured.
void BM_RecordBuild(benchmark::State &state) {
    std::vector<N_STR *> out(kMessages);
    for (auto _ : state) {
        for (size_t i = 0; i < kMessages; i++)
            out[i] = netmsg_make_position_msg((int)i, coord(i, 1), coord(i, 2), coord(i, 3), coord(i, 4), coord(i, 5), coord(i, 6),
                                              (int)i);
        // Every record must be freed here, because the next iteration overwrites each slot of out
        // with a new message.
        state.PauseTiming();
        for (N_STR *&s : out) {
            // A null result or a wire form other than 12 + 12 + 48 = 72 bytes aborts the run, so a
            // broken build cannot pass as fast.
            if (!s || s->written != kPositionBytes) std::abort();
            free_nstr_nolog(&s);
        }
        state.ResumeTiming();
    }
    // Reports one item and 72 bytes per message, so the record and flat benchmarks share units:
    // one iteration counts 1M items and 72,000,000 bytes.
    state.SetItemsProcessed((int64_t)(state.iterations() * kMessages));
    state.SetBytesProcessed((int64_t)(state.iterations() * kMessages * kPositionBytes));
}

// The records are built once before the loop, so only netw_get_position is timed. A failed parse
// aborts the run.
void BM_RecordParse(benchmark::State &state) {
    std::vector<N_STR *> in(kMessages);
    for (size_t i = 0; i < kMessages; i++)
        in[i] = netmsg_make_position_msg((int)i, coord(i, 1), coord(i, 2), coord(i, 3), coord(i, 4), coord(i, 5), coord(i, 6), (int)i);
    double sum = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < kMessages; i++) {
            int id, ts;
            double a[6];
            if (!netw_get_position(in[i], &id, a, a + 1, a + 2, a + 3, a + 4, a + 5, &ts)) std::abort();
            // Folding the last coordinate and the id into sum, then passing it to DoNotOptimize,
            // keeps the parse loop from being optimized away.
            sum += a[5] + id;
        }
    }
    benchmark::DoNotOptimize(sum);
    for (N_STR *&s : in) free_nstr_nolog(&s);
    state.SetItemsProcessed((int64_t)(state.iterations() * kMessages));
    state.SetBytesProcessed((int64_t)(state.iterations() * kMessages * kPositionBytes));
}

// Stores a big-endian word through memcpy, so no offset in the packed buffer needs to be aligned
// for uint32_t.
void put32(uint8_t *p, uint32_t v) {
    v = htonl(v);
    memcpy(p, &v, 4);
}
uint32_t get32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return ntohl(v);
}

// Writes one message at p in the record's 72-byte layout: six 32-bit words at offsets 0 to 20,
// then six big-endian doubles from offset 24. The word values must stay equal to what the record
// writes, which BM_FlatBuild checks.
void flat_pack(uint8_t *p, size_t i) {
    put32(p, 3);
    put32(p + 4, 6);
    put32(p + 8, 0);
    put32(p + 12, 4);
    put32(p + 16, (uint32_t)i);
    put32(p + 20, (uint32_t)i);
    for (int k = 0; k < 6; k++) {
        const double d = htond(coord(i, k + 1));
        memcpy(p + 24 + 8 * k, &d, 8);
    }
}

// The whole 72,000,000-byte buffer is allocated once, so each iteration only packs. ClobberMemory
// makes the stores count as observable.
void BM_FlatBuild(benchmark::State &state) {
    std::vector<uint8_t> buf(kMessages * kPositionBytes);
    for (auto _ : state) {
        for (size_t i = 0; i < kMessages; i++) flat_pack(buf.data() + i * kPositionBytes, i);
        benchmark::ClobberMemory();
    }
    // The same bytes as the record's form.
    N_STR *ref = netmsg_make_position_msg(7, coord(7, 1), coord(7, 2), coord(7, 3), coord(7, 4), coord(7, 5), coord(7, 6), 7);
    // Message 7 starts at 7 × 72 = 504 bytes into the buffer. Any difference from the record's
    // bytes aborts the run, so the flat layout cannot drift from the real format.
    if (!ref || memcmp(ref->data, buf.data() + 7 * kPositionBytes, kPositionBytes) != 0) std::abort();
    free_nstr_nolog(&ref);
    state.SetItemsProcessed((int64_t)(state.iterations() * kMessages));
    state.SetBytesProcessed((int64_t)(state.iterations() * kMessages * kPositionBytes));
}

void BM_FlatParse(benchmark::State &state) {
    std::vector<uint8_t> buf(kMessages * kPositionBytes);
    for (size_t i = 0; i < kMessages; i++) flat_pack(buf.data() + i * kPositionBytes, i);
    double sum = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < kMessages; i++) {
            const uint8_t *p = buf.data() + i * kPositionBytes;
            // Checks three of the header words, as a reader of the real format would, before it
            // trusts the rest of the message.
            if (get32(p) != 3 || get32(p + 4) != 6 || get32(p + 12) != 4) std::abort();
            double a[6];
            for (int k = 0; k < 6; k++) {
                double d;
                memcpy(&d, p + 24 + 8 * k, 8);
                a[k] = ntohd(d);
            }
            // The id is read back from offset 16 and added as an int, matching what BM_RecordParse
            // adds.
            sum += a[5] + (int)get32(p + 16);
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed((int64_t)(state.iterations() * kMessages));
    state.SetBytesProcessed((int64_t)(state.iterations() * kMessages * kPositionBytes));
}

}  // namespace

BENCHMARK(BM_RecordBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlatBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlatParse)->Unit(benchmark::kMillisecond);
