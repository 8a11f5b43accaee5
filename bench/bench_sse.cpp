// SSE client: a 50 MB event stream served by nginx on loopback, read by our
// client (buffered, with its stop check) beside `curl -N -s` on the same URL.
#include "bench_support.h"
#include "n_sse.h"
#include "net_test_helpers.h"

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <sys/stat.h>

namespace {

constexpr size_t kEventData = 1000;
// Each event is "data: " (6 bytes), 1000 bytes of data and "\n\n" (2), so 1008 bytes; 50,000,000 /
// 1008 truncates to 49,603 events, a file of 49,999,824 bytes.
constexpr size_t kEvents = 50u * 1000 * 1000 / (kEventData + 8);  // "data: " + data + "\n\n"

// True once something accepts a TCP connection on this loopback port; the socket is closed either
// way, so polling it leaves nothing open.
bool answers(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// nginx serving the stream file as text/event-stream, stopped by pid.
struct Nginx {
    qv_bench::ScratchDir dir;
    pid_t pid = -1;
    int port = 0;
    // Writes the stream file once, then makes up to five attempts, each on a newly chosen free
    // port, since a port can be taken between choosing it and nginx binding it. If every attempt
    // fails, pid stays -1, which both benchmarks check.
    Nginx() {
        const std::string www = dir.dir + "/www", tmp = dir.dir + "/tmp";
        mkdir(www.c_str(), 0755);
        mkdir(tmp.c_str(), 0755);
        {
            std::ofstream f(www + "/stream.txt", std::ios::binary);
            const std::string event = "data: " + std::string(kEventData, 'e') + "\n\n";
            for (size_t i = 0; i < kEvents; i++) f << event;
        }
        for (int attempt = 0; attempt < 5 && pid < 0; attempt++) {
            port = qvnettest::free_port();
            // "daemon off" and "master_process off" keep nginx as the spawned process itself, so
            // the pid it returns is the one to signal. The temp paths keep its files inside the
            // scratch directory.
            std::ofstream(dir.dir + "/nginx.conf")
                << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir.dir << "/nginx.pid;\nerror_log " << dir.dir
                << "/error.log;\nevents { worker_connections 16; }\nhttp {\n  access_log off;\n  sendfile on;\n  client_body_temp_path " << tmp
                << "/body;\n  proxy_temp_path " << tmp << "/proxy;\n  fastcgi_temp_path " << tmp << "/fcgi;\n  uwsgi_temp_path " << tmp
                << "/uwsgi;\n  scgi_temp_path " << tmp << "/scgi;\n  types { text/event-stream txt; }\n  server {\n    listen 127.0.0.1:" << port
                << ";\n    root " << www << ";\n  }\n}\n";
            pid = qv_bench::spawn({"/usr/sbin/nginx", "-p", dir.dir, "-c", dir.dir + "/nginx.conf", "-e", dir.dir + "/error.log"}, nullptr);
            bool up = false;
            for (int i = 0; i < 6000 && !up; i++) {
                up = answers(port);
                if (!up) usleep(10000);
                // Reaping a child that has already exited, such as one that could not bind, ends
                // this attempt instead of polling for the full 60 s (6000 × 10 ms).
                int st;
                if (!up && waitpid(pid, &st, WNOHANG) == pid) break;
            }
            // Stop and reap the failed instance and reset pid so that the outer loop tries another
            // port.
            if (!up) {
                kill(pid, SIGTERM);
                qv_bench::wait_status(pid);
                pid = -1;
            }
        }
    }
    ~Nginx() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            qv_bench::wait_status(pid);
        }
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/stream.txt"; }
};

struct Count {
    size_t events = 0, bytes = 0;
};

// Callback given to n_sse_connect with a Count as `user`; each event adds its data length,
// expected to be 1000.
void count(N_SSE_EVENT *e, N_SSE_CONN *, void *user) {
    auto *c = static_cast<Count *>(user);
    c->events++;
    c->bytes += e->data->written;
}

void BM_SseOurs(benchmark::State &state) {
    // Each benchmark has its own static instance, built on its first call and kept for all its
    // iterations.
    static Nginx srv;
    if (srv.pid < 0) {
        state.SkipWithError("nginx did not start");
        return;
    }
    const std::string port = std::to_string(srv.port);
    for (auto _ : state) {
        Count c;
        N_SSE_CONN *conn = n_sse_connect("127.0.0.1", port.c_str(), "/stream.txt", 0, nullptr, count, &c);
        // The counts are checked right after the call returns, so the whole stream must have been
        // delivered by then: 49,603 events and 49,603,000 data bytes.
        if (!conn || c.events != kEvents || c.bytes != kEvents * kEventData) {
            state.SkipWithError("the stream was not read whole");
            n_sse_conn_free(&conn);
            break;
        }
        n_sse_conn_free(&conn);
    }
    // Counted with the framing, 1008 bytes per event, to match what curl receives.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)(kEvents * (kEventData + 8)));
}

void BM_SseCurl(benchmark::State &state) {
    static Nginx srv;
    if (srv.pid < 0) {
        state.SkipWithError("nginx did not start");
        return;
    }
    for (auto _ : state) {
        // curl runs in another process, so its wall time is measured here and reported through
        // UseManualTime. That time includes its start-up; "--noproxy *" keeps proxy settings from
        // the environment off the loopback request.
        const auto start = std::chrono::steady_clock::now();
        if (qv_bench::run({"curl", "--noproxy", "*", "-N", "-s", "-o", "/dev/null", srv.url()}, nullptr) != 0) {
            state.SkipWithError("curl failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)(kEvents * (kEventData + 8)));
}

}  // namespace

BENCHMARK(BM_SseOurs)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SseCurl)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();
