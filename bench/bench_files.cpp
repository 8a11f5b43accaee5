// Atomic replacement of a file against the bare sequence a caller would write
// by hand (open, write, fsync, close, rename, fsync of the directory) on the
// same disk. Both make every write durable with the same two syncs, so the
// difference is what the scratch file's lock, the exact-mode fchmod and the
// cleanup bookkeeping cost on top of the syncs that dominate both.
#include "n_files.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using Scratch = qv_bench::ScratchDir;

// range(1): other files beside the target (a folder of 4,096 contacts'
// avatars), which each write's look for dead writers' scratch files reads.
void BM_FileWriteAtomic(benchmark::State &state) {
    Scratch s;
    for (int64_t i = 0; i < state.range(1); i++) std::fclose(std::fopen((s.dir + "/other" + std::to_string(i)).c_str(), "w"));
    std::string target = s.dir + "/target", data((size_t)state.range(0), 'q');
    for (auto _ : state) {
        if (!n_file_write_atomic(target.c_str(), data.data(), data.size(), 0600)) {
            state.SkipWithError("n_file_write_atomic failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

int bare_write(const std::string &target, const std::string &tmp, const std::string &data) {
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += (size_t)n;
    }
    int ok = done == data.size() && fsync(fd) == 0;
    if (close(fd) != 0) ok = 0;
    if (!ok || rename(tmp.c_str(), target.c_str()) != 0) return 0;
    const std::string dir = target.substr(0, target.rfind('/'));
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = dfd >= 0 && fsync(dfd) == 0;
    if (dfd >= 0) close(dfd);
    return ok;
}

void BM_BareWriteFsyncRename(benchmark::State &state) {
    Scratch s;
    for (int64_t i = 0; i < state.range(1); i++) std::fclose(std::fopen((s.dir + "/other" + std::to_string(i)).c_str(), "w"));
    std::string target = s.dir + "/target", tmp = target + ".tmp", data((size_t)state.range(0), 'q');
    for (auto _ : state) {
        if (!bare_write(target, tmp, data)) {
            state.SkipWithError("bare write failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_FileWriteAtomic)->Args({4096, 0})->Args({1 << 20, 0})->Args({4096, 4096})->UseRealTime();
BENCHMARK(BM_BareWriteFsyncRename)->Args({4096, 0})->Args({1 << 20, 0})->Args({4096, 4096})->UseRealTime();
