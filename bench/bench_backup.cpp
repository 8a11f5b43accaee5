// A history backup through the worker and the project's server on loopback
// (TLS), from a message store of about 50 MB, beside its floor measured in
// the same run: `openssl speed` of ChaCha20-Poly1305 over as many bytes as
// the sealed backup has, plus one write and fsync of a file that size on the
// same disk. While the backup runs, one thread calls the backup screen's
// getter and another quorvane_worker_get, each every 50 µs: their longest
// call is the longest the worker's mutex was held against a screen.
// Then a device of the account linked afresh, with the recovery key typed in,
// restores that backup into its empty store, probed the same way, beside the
// same floor (the restore opens the same bytes and writes them to its store).
// Figures are counters of one iteration each: a pass is seconds long.
#include <benchmark/benchmark.h>

#include "bench_backlog.h"
#include "quorvane_backup.h"
#include "worker_account.h"

#include <filesystem>
#include <fcntl.h>

namespace {

using namespace qv_backlog;

constexpr uint32_t kConvs = 25, kMsgs = 2000;
constexpr size_t kTextLen = 930;  // with a message's 70 bytes of export record: 50 MB in all

quorvane_worker_backup backup_of(quorvane_worker *w) {
    quorvane_worker_backup b{};
    (void)quorvane_worker_backup_get(w, &b);
    return b;
}

void backup_getter(quorvane_worker *w) { (void)backup_of(w); }

// Bytes in the files under dir.
double disk_mb(const std::string &dir) {
    std::error_code ec;
    uintmax_t n = 0;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file(ec)) n += e.file_size(ec);
    return static_cast<double>(n) / 1e6;
}

// One write of n bytes and its fsync into a new file in dir, in ms; -1 on failure.
double write_fsync_ms(const std::string &dir, size_t n) {
    const std::string path = dir + "/fsync-floor";
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; i++) data[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    const auto t0 = clk::now();
    size_t off = 0;
    while (off < n) {
        const ssize_t k = write(fd, data.data() + off, n - off);
        if (k <= 0) break;
        off += static_cast<size_t>(k);
    }
    const bool ok = off == n && fsync(fd) == 0;
    const double ms = ms_since(t0);
    close(fd);
    unlink(path.c_str());
    return ok ? ms : -1;
}

// Milliseconds from `start` until `done`, with both getters probed all the
// while (counters named after `tag`); -1 when it never got done.
template <class F> double probed(benchmark::State &state, quorvane_worker *w, const std::string &tag, int (*start)(quorvane_worker *), F done) {
    LockProbe getter(w, backup_getter);
    LockProbe status(w);
    const auto t0 = clk::now();
    (void)start(w);
    const bool ok = poll_until(done);
    const double ms = ms_since(t0);
    getter.finish(state, tag + "_get");
    status.finish(state, tag + "_status_get");
    return ok ? ms : -1;
}

void BM_BackupAndRestore(benchmark::State &state) {
    for (auto _ : state) {
        StoredAccount sa(state);
        if (!sa.ms) return;
        Account &a = sa.a;
        quorvane_msgstore_close(sa.ms);
        sa.ms = nullptr;
        WorkerPtr w = a.start(0);
        if (!w || !poll_until([&] {
                const quorvane_worker_backup b = backup_of(w.get());
                return b.key_opens_escrow && !b.busy;
            })) {
            state.SkipWithError("sign-in or escrow failed");
            return;
        }
        // Filled through the running worker: a store filled while its worker
        // was stopped came up without these conversations at the next start.
        struct Fill {
            const uint8_t *uid;
            bool ok;
            size_t exported;
        } fill{a.uid, false, 0};
        quorvane_worker_test_with_store(
            w.get(),
            [](quorvane_msgstore *ms, void *u) {
                auto *f = static_cast<Fill *>(u);
                f->ok = ms && fill_texts(ms, f->uid, kConvs, kMsgs, kTextLen);
                uint8_t *plain = f->ok ? quorvane_msgstore_export_history(ms, &f->exported) : nullptr;
                quorvane_msgstore_export_free(plain, f->exported);
            },
            &fill);
        if (!fill.ok) {
            state.SkipWithError("the store could not be filled");
            return;
        }
        const size_t exported = fill.exported;
        const double store_mb = disk_mb(a.store);
        const uint64_t sealed = quorvane_blob_sealed_len(exported + QV_BACKUP_INNER_HDR_LEN);
        char key[70] = {};
        if (quorvane_worker_recovery_key_text(w.get(), key) != 1) {
            state.SkipWithError("no recovery key");
            return;
        }
        quorvane_worker_backup b{};
        const double backup_ms = probed(state, w.get(), "backup", quorvane_worker_backup_now, [&] {
            b = backup_of(w.get());
            return b.last_result != 0 && !b.busy;
        });
        if (backup_ms < 0 || b.last_result != 1) {
            state.SkipWithError("the backup did not complete");
            return;
        }
        w.reset();  // the restore must come from the server, not from this device

        Account fresh{sa.scratch.dir, "amy-fresh", std::to_string(sa.port)};
        fresh.user = "amy";
        fresh.c.username = fresh.user.c_str();
        WorkerPtr f = fresh.start(0);
        if (!f || !poll_until([&] { return backup_of(f.get()).escrow_known == 1; }) ||
            quorvane_worker_set_recovery_key(f.get(), key) != 0 ||
            !poll_until([&] { return backup_of(f.get()).entered_result != 0; }) || backup_of(f.get()).entered_result != 1) {
            state.SkipWithError("the fresh device did not take the recovery key");
            return;
        }
        const double restore_ms = probed(state, f.get(), "restore", quorvane_worker_backup_restore, [&] {
            b = backup_of(f.get());
            return b.restore_finished == 1;
        });
        if (restore_ms < 0 || b.restored != 1 || b.failed != 0) {
            state.SkipWithError("the restore did not bring the backup back");
            return;
        }
        f.reset();

        const double aead = qv_bench::openssl_speed("chacha20-poly1305");
        const double fsync_ms = write_fsync_ms(sa.scratch.dir, static_cast<size_t>(sealed));
        if (aead <= 0 || fsync_ms < 0) {
            state.SkipWithError("the floor could not be measured");
            return;
        }
        const double aead_ms = 1e3 * static_cast<double>(sealed) / aead;
        state.counters["store_disk_MB"] = store_mb;
        state.counters["export_MB"] = static_cast<double>(exported) / 1e6;
        state.counters["sealed_MB"] = static_cast<double>(sealed) / 1e6;
        state.counters["backup_ms"] = backup_ms;
        state.counters["restore_ms"] = restore_ms;
        state.counters["openssl_aead_ms"] = aead_ms;
        state.counters["write_fsync_ms"] = fsync_ms;
        state.counters["floor_ms"] = aead_ms + fsync_ms;
        state.counters["backup_over_floor"] = backup_ms / (aead_ms + fsync_ms);
        state.counters["restore_over_floor"] = restore_ms / (aead_ms + fsync_ms);
    }
    state.SetLabel(std::to_string(kConvs) + " conversations of " + std::to_string(kMsgs) + " texts of " + std::to_string(kTextLen) +
                   " bytes");
}
BENCHMARK(BM_BackupAndRestore)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
