// Envelopes relayed per second through the project's server on loopback: N
// senders, each in a conversation with one recipient that is connected and
// synced, send 256-byte envelopes with up to 64 unacknowledged each; the clock
// runs until every acknowledgement and every live copy has arrived. Beside
// it, in the same run on the same filesystem:
// - SQLite (WAL, synchronous=FULL) storing the same envelopes in commits of
//   as many as the server's commits carried in the round (its commits are
//   asked for with SIGUSR1 before and after): per envelope a body row and
//   the recipient device's copy, keyed by position and indexed by device and
//   conversation, as the server must find them again;
// - the floor the store's durability sets: 4 KiB written and fdatasync'd in a
//   loop, as one commit per turn costs at least.
// Rounds alternate which side runs first (SQLite, on the core the server's
// loop has, takes the commit size of the round before when it goes first):
// run second, it always met the disk still writing back what the server had
// just synced. Each counter is the median of the rounds, the ratio taken
// within each round.
// And the server's CPU time per envelope, and its writes to files per envelope (what it handed to write(2)
// and pwrite(2), less what its sockets carried to the clients) beside what
// one envelope takes in its database. With two cores or more the server keeps
// one of its own and the clients run on the others; the label says where
// they ran.
#include <benchmark/benchmark.h>

#include "bench_sqlite.h"
#include "bench_support.h"
#include "bench_wire.h"
#include "net_test_helpers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qv_bench {
uint64_t tcp_bytes_received(int fd);  // bench_tcp_bytes.cpp
}

namespace {

using namespace qv_wire;

// fdatasync's per second of a 4 KiB write on the directory's filesystem.
double fdatasync_rate(const std::string &dir) {
    std::string path = dir + "/floor";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return -1;
    char block[4096] = {};
    int n = 0;
    auto t0 = std::chrono::steady_clock::now();
    double secs = 0;
    while (secs < 1.0) {
        if (pwrite(fd, block, sizeof block, 0) != static_cast<ssize_t>(sizeof block) || fdatasync(fd) != 0) break;
        n++;
        secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    close(fd);
    unlink(path.c_str());
    return n / secs;
}

// "wchar" of /proc/<pid>/io: bytes the process handed to write(2) and its kin.
uint64_t wchar_of(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    uint64_t v = 0;
    while (io >> key >> v)
        if (key == "wchar:") return v;
    return 0;
}

// CPU seconds process `pid` has used so far, its threads together (user and system).
double cpu_of(pid_t pid) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(st, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; i++)
        if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The server's commits so far: SIGUSR1 makes it log them; the `nth` such
// line of its log is awaited. -1 when it did not come.
int64_t commits_so_far(pid_t pid, const std::string &log, int nth) {
    kill(pid, SIGUSR1);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream in(log);
        std::string line;
        int seen = 0;
        for (size_t at; std::getline(in, line);)
            if ((at = line.find("server: ")) != std::string::npos && line.find(" commits so far") != std::string::npos &&
                ++seen == nth)
                return std::strtoll(line.c_str() + at + 8, nullptr, 10);
        usleep(10000);
    }
    return -1;
}

// Bytes of the server's database in use (its log's pages among them), read beside the running server.
int64_t bytes_in_use(const std::string &db_path) {
    sqlite3 *db = nullptr;
    int64_t used = -1;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *q = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT ((SELECT page_count FROM pragma_page_count) - (SELECT freelist_count FROM pragma_freelist_count))"
                                   " * (SELECT page_size FROM pragma_page_size)",
                               -1, &q, nullptr) == SQLITE_OK &&
            sqlite3_step(q) == SQLITE_ROW)
            used = sqlite3_column_int64(q, 0);
        sqlite3_finalize(q);
    }
    sqlite3_close(db);
    return used;
}

// The yardstick: the envelopes stored by SQLite in commits of `per_commit`,
// each a body row and the recipient device's copy. Envelopes per second.
double sqlite_grouped_rate(const std::string &dir, const std::vector<std::vector<bytes>> &envs, double per_commit) {
    const std::string path = dir + "/yardstick.db";
    sqlite3 *db = qv_bench::sqlite_open(path, true);
    qv_bench::sql(db, "CREATE TABLE bodies (id INTEGER PRIMARY KEY, body BLOB NOT NULL);"
                      "CREATE TABLE copies (pos INTEGER PRIMARY KEY, dev INTEGER NOT NULL, conv_id BLOB NOT NULL,"
                      " body_id INTEGER NOT NULL, sender BLOB NOT NULL, at_ms INTEGER NOT NULL);"
                      "CREATE INDEX copies_conv ON copies(dev, conv_id, pos);");
    sqlite3_stmt *body = nullptr, *copy = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO bodies (body) VALUES (?1)", -1, &body, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "INSERT INTO copies VALUES (?1, 1, ?2, ?3, ?4, ?5)", -1, &copy, nullptr) != SQLITE_OK)
        abort();
    // interleaved as the senders' envelopes arrive together
    std::vector<const bytes *> order;
    for (size_t k = 0; !envs.empty() && k < envs[0].size(); k++)
        for (const auto &one : envs) order.push_back(&one[k]);
    const auto t0 = std::chrono::steady_clock::now();
    double owed = 0;
    int64_t pos = 0;
    for (size_t i = 0; i < order.size();) {
        owed += per_commit;
        const size_t n = std::min(order.size() - i, std::max<size_t>(1, static_cast<size_t>(owed)));
        owed -= static_cast<double>(n);
        qv_bench::sql(db, "BEGIN");
        for (size_t e = i; e < i + n; e++) {
            const bytes &env = *order[e];
            quorvane_env_header h{};
            if (quorvane_env_header_decode(env.data(), env.size(), &h) != 0) abort();
            sqlite3_bind_blob(body, 1, env.data(), static_cast<int>(env.size()), SQLITE_STATIC);
            if (sqlite3_step(body) != SQLITE_DONE) abort();
            sqlite3_reset(body);
            sqlite3_bind_int64(copy, 1, ++pos);
            sqlite3_bind_blob(copy, 2, h.conversation_id, 16, SQLITE_TRANSIENT);
            sqlite3_bind_int64(copy, 3, sqlite3_last_insert_rowid(db));
            sqlite3_bind_blob(copy, 4, h.sender_id, 16, SQLITE_TRANSIENT);
            sqlite3_bind_int64(copy, 5, static_cast<int64_t>(h.time) + pos);
            if (sqlite3_step(copy) != SQLITE_DONE) abort();
            sqlite3_reset(copy);
        }
        qv_bench::sql(db, "COMMIT");
        i += n;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sqlite3_finalize(body);
    sqlite3_finalize(copy);
    sqlite3_close(db);
    unlink(path.c_str());
    unlink((path + "-wal").c_str());
    unlink((path + "-shm").c_str());
    return static_cast<double>(order.size()) / secs;
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The calling thread (and the threads it makes from here on) onto `set`; the old set back from the destructor.
struct PinThread {
    cpu_set_t was;
    bool on;
    PinThread(bool want, const cpu_set_t &set) : on(want && pthread_getaffinity_np(pthread_self(), sizeof was, &was) == 0) {
        if (on) pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    }
    ~PinThread() {
        if (on) pthread_setaffinity_np(pthread_self(), sizeof was, &was);
    }
};

void BM_RelayNToOne(benchmark::State &state) {
    const int senders = static_cast<int>(state.range(0));
    // The recipient takes its copies live and leaves them waiting: the server
    // keeps at most QVS_ENV_PER_DEVICE_MAX (100,000) for one device, so the
    // rounds of 32 senders are two of 1,500 envelopes each.
    const int per_sender = senders >= 32 ? 1500 : 2000;
    constexpr int kWindow = 64;
    const qv_bench::CoreSplit cores = qv_bench::split_cores(1);
    qv_bench::ScratchDir scratch;
    int port = qvnettest::free_port();
    const std::string log = scratch.dir + "/server.log", data = scratch.dir + "/srv";
    qv_bench::ServerChild server(qv_bench::server_bin(), data, port, log);
    User rcpt("rcpt");
    bool up = false;
    for (int i = 0; i < 100 && !up; i++) {
        up = rcpt.enroll(port);
        if (!up) usleep(100000);
    }
    if (up && cores.on) qv_bench::pin_threads(server.pid, cores.server);
    PinThread clients(cores.on, cores.clients);
    std::vector<std::unique_ptr<User>> users;
    std::vector<std::unique_ptr<Conn>> conns;
    std::vector<bytes> convs;
    Conn r;
    bool ok = up && rcpt.sign_in(r, port);
    for (int i = 0; ok && i < senders; i++) {
        users.push_back(std::make_unique<User>(std::string("sender").append(std::to_string(i))));
        conns.push_back(std::make_unique<Conn>());
        bytes conv(16);
        ok = users[i]->enroll(port) && users[i]->sign_in(*conns[i], port) && quorvane_random(conv.data(), 16) == 0;
        bytes sealed(80, 7);
        ok = ok && conns[i]->send(frame(24, tlv(17, conv) + tlv(19, conns[i]->user_id) + tlv(18, sealed) + tlv(19, r.user_id) + tlv(18, sealed)));
        convs.push_back(conv);
    }
    ok = ok && sync(r);
    if (!ok) {
        state.SkipWithError("the server or a client did not start");
        return;
    }
    std::vector<std::vector<bytes>> envs(senders), frames(senders);
    for (int i = 0; i < senders; i++)
        for (int k = 0; k < per_sender; k++) {
            envs[i].push_back(envelope(convs[i], conns[i]->user_id, k + 1));
            frames[i].push_back(frame(7, tlv(20, envs[i].back())));
        }
    auto socket_bytes = [&] {
        uint64_t n = qv_bench::tcp_bytes_received(r.fd);
        for (auto &c : conns) n += qv_bench::tcp_bytes_received(c->fd);
        return n;
    };

    double rate = 0, file_bytes = 0, stored_bytes = 0, per_commit = 0, cpu_us = 0;
    std::vector<double> rates, yardsticks, ratios, per_commits, cpus, files, stored;
    auto yardstick_now = [&] {
        PinThread alone(cores.on, cores.server);  // on one core, as the server's loop was
        return sqlite_grouped_rate(scratch.dir, envs, per_commit);
    };
    int round = 0;
    std::atomic<int> failed{0};
    for (auto _ : state) {
        const bool sqlite_first = round % 2 == 1;  // the first round has no commit size yet
        const double yard_before = sqlite_first ? yardstick_now() : 0;
        const int64_t commits0 = commits_so_far(server.pid, log, 2 * round + 1), used0 = bytes_in_use(data + "/quorvane.db");
        const uint64_t wchar0 = wchar_of(server.pid), sock0 = socket_bytes();
        const double cpu0 = cpu_of(server.pid);
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> th;
        for (int i = 0; i < senders; i++)
            th.emplace_back([&, i] {
                Conn &c = *conns[i];
                int sent = 0, acked = 0;
                while (acked < per_sender) {
                    while (sent < per_sender && sent - acked < kWindow)
                        if (!c.send(frames[i][sent++])) return (void)failed++;
                    bytes f = c.read();
                    if (f.empty()) return (void)failed++;
                    if (f[3] == 136) {
                        if (find(f, 21).size() != 8) failed++;
                        acked++;
                    }
                }
            });
        int live = 0;
        while (live < senders * per_sender) {
            bytes f = r.read();
            if (f.empty()) break;
            if (f[3] == 137) live++;
        }
        for (auto &t : th) t.join();
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double n = senders * per_sender;
        const uint64_t wchar1 = wchar_of(server.pid), sock1 = socket_bytes();
        const double cpu1 = cpu_of(server.pid);
        const int64_t commits1 = commits_so_far(server.pid, log, 2 * round + 2), used1 = bytes_in_use(data + "/quorvane.db");
        round++;
        if (failed || live != senders * per_sender) {
            const std::string why = "an envelope was refused or lost in round " + std::to_string(round) + " (" +
                                    std::to_string(live) + " of " + std::to_string(senders * per_sender) + " came live)";
            state.SkipWithError(why.c_str());
            std::fprintf(stderr, "%s; the server's log's end:\n", why.c_str());
            (void)std::system(("tail -n 5 '" + log + "' >&2").c_str());
            return;
        }
        if (commits0 < 0 || commits1 <= commits0 || used0 < 0 || used1 < 0) {
            state.SkipWithError("the server's commits or its database could not be read");
            return;
        }
        rate = n / secs;
        cpu_us = (cpu1 - cpu0) * 1e6 / n;
        per_commit = n / static_cast<double>(commits1 - commits0);
        file_bytes = static_cast<double>((wchar1 - wchar0) - std::min(wchar1 - wchar0, sock1 - sock0)) / n;
        stored_bytes = static_cast<double>(used1 - used0) / n;
        // The next round's envelopes must be new to the recipient's store: same bytes, new positions, fine for the server.
        const double yardstick = sqlite_first ? yard_before : yardstick_now();
        rates.push_back(rate);
        yardsticks.push_back(yardstick);
        ratios.push_back(rate / yardstick);
        per_commits.push_back(per_commit);
        cpus.push_back(cpu_us);
        files.push_back(file_bytes);
        stored.push_back(stored_bytes);
    }
    server.stop();
    const double med_rate = median_of(rates), med_files = median_of(files), med_stored = median_of(stored);
    state.counters["rounds"] = static_cast<double>(rates.size());
    state.counters["envelopes_per_s"] = med_rate;
    state.counters["per_commit"] = median_of(per_commits);
    state.counters["server_cpu_us_per_env"] = median_of(cpus);  // its loop's and checkpoint thread's, whatever else the machine runs
    state.counters["sqlite_grouped_per_s"] = median_of(yardsticks);
    state.counters["vs_sqlite_grouped"] = median_of(ratios);
    state.counters["vs_sqlite_grouped_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["vs_sqlite_grouped_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["file_bytes_per_env"] = med_files;
    state.counters["stored_bytes_per_env"] = med_stored;
    state.counters["written_over_stored"] = med_files / med_stored;
    state.counters["fdatasync_per_s"] = fdatasync_rate(scratch.dir);
    state.counters["per_fdatasync"] = med_rate / state.counters["fdatasync_per_s"];
    state.SetLabel(cores.text + "; medians of the rounds, SQLite first in every other one");
}
BENCHMARK(BM_RelayNToOne)->Arg(1)->Arg(8)->Iterations(4)->Unit(benchmark::kMillisecond);
// two rounds, one each way: every round's copies wait for the one recipient
BENCHMARK(BM_RelayNToOne)->Arg(32)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
