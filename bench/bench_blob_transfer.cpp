// A 100 MiB file through the worker and the project's server on loopback:
// sealed and uploaded by one account's worker (from the call to the end of
// the transfer), then downloaded, opened and written to a file by another's
// (its blob cache emptied first, so every byte comes from the server). Side
// by side in the same run:
// - the sealing floor: the same bytes through `openssl speed -evp
//   chacha20-poly1305` and `-evp blake2b512` at the stream's 64 KiB chunks
//   (each byte goes through both, once to seal and once to open);
// - the transfer floor: `curl` fetching the same file from nginx over TLS on
//   loopback (our own instance on a free port with a temporary configuration
//   and certificate, stopped by its pid).
// Figures are counters of one iteration: a pass takes seconds.
#include <benchmark/benchmark.h>

#include "bench_backlog.h"
#include "client_authed.h"
#include "client_blobcache.h"

#include <fstream>

namespace {

using namespace qv_backlog;

constexpr size_t kFileBytes = 100u << 20;

// Two accounts on their workers and one conversation of both.
struct Pair {
    qv_bench::ScratchDir scratch;
    int port = qvnettest::free_port();
    qv_bench::ServerChild server{qv_bench::kServerBin, scratch.dir + "/srv", port};
    std::string port_s = std::to_string(port);
    Account amy{scratch.dir, "amy", port_s}, ben{scratch.dir, "ben", port_s};
    WorkerPtr wa, wb;
    uint8_t conv[16] = {};
    bool ok = false;

    Pair() {
        wa = amy.start(1);
        wb = ben.start(1);
        if (!wa || !wb || quorvane_worker_request_prekeys(wa.get(), "ben") != 0) return;
        quorvane_prekey_reply r{};
        if (!poll_until([&] { return quorvane_worker_take_prekeys(wa.get(), &r) == 1 && std::memcmp(r.user_id, amy.uid, 16) != 0; }))
            return;
        quorvane_member m{};
        quorvane_cs_peer_from_prekeys(&m, &r);
        uint8_t key[32];
        if (quorvane_random(conv, 16) != 0 || quorvane_random(key, 32) != 0 || quorvane_worker_create_conv(wa.get(), conv, key, &m, 1) != 0)
            return;
        ok = true;
    }
    // The file called `name` once it reached ben's store.
    bool received(const char *name, quorvane_file_meta *out) {
        struct Ctx {
            const uint8_t *conv;
            const char *name;
            quorvane_file_meta *out;
            bool found;
        } ctx{conv, name, out, false};
        return poll_until([&] {
            quorvane_worker_test_with_store(
                wb.get(),
                [](quorvane_msgstore *ms, void *u) {
                    auto *c = static_cast<Ctx *>(u);
                    quorvane_ms_msgrec m{};
                    for (size_t i = 0; ms && i < quorvane_msgstore_msg_count(ms, c->conv); i++)
                        if (quorvane_msgstore_msg_at(ms, c->conv, i, &m) == 0 && m.type == QV_MSG_FILE &&
                            quorvane_msg_file_decode(reinterpret_cast<const uint8_t *>(m.text), m.text_len, c->out) == 0 &&
                            std::strcmp(c->out->name, c->name) == 0)
                            c->found = true;
                },
                &ctx);
            return ctx.found;
        });
    }
};

// Our own nginx serving `dir` over TLS 1.3 on a free loopback port.
struct Nginx {
    std::string dir;
    int port = qvnettest::free_port();
    pid_t pid = -1;
    explicit Nginx(const std::string &prefix) : dir(prefix) {
        const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
        std::string out;
        if (qv_bench::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "1",
                           "-subj", "/CN=localhost", "-keyout", key, "-out", cert},
                          &out) != 0)
            return;
        std::ofstream conf(dir + "/nginx.conf");
        conf << (geteuid() == 0 ? "user root;\n" : "") << "worker_processes 1;\nmaster_process off;\nerror_log " << dir
             << "/error.log;\npid " << dir << "/nginx.pid;\nevents { worker_connections 16; }\nhttp {\n access_log off;\n"
             << " client_body_temp_path " << dir << "/t1;\n proxy_temp_path " << dir << "/t2;\n fastcgi_temp_path " << dir
             << "/t3;\n uwsgi_temp_path " << dir << "/t4;\n scgi_temp_path " << dir << "/t5;\n sendfile on;\n"
             << " server {\n  listen 127.0.0.1:" << port << " ssl;\n  ssl_protocols TLSv1.3;\n  ssl_certificate " << cert
             << ";\n  ssl_certificate_key " << key << ";\n  root " << dir << "/www;\n }\n}\n";
        conf.close();
        pid = qv_bench::spawn({"nginx", "-p", dir, "-c", dir + "/nginx.conf", "-g", "daemon off;"}, nullptr);
    }
    ~Nginx() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            qv_bench::wait_status(pid);
        }
    }
    // Seconds `curl` took to read `name` from this nginx into `to` (best of three), or 0.
    double fetch(const std::string &name, const std::string &to) {
        const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/" + name;
        double best = 0;
        std::string out;
        // nginx listens a moment after it starts
        if (!poll_until([&] { return qv_bench::run({"curl", "--noproxy", "*", "-sk", "-o", "/dev/null", "-r", "0-0", url}, &out) == 0; }, 10000)) return 0;
        for (int i = 0; i < 3; i++) {
            if (qv_bench::run({"curl", "--noproxy", "*", "-sk", "--tlsv1.3", "-o", to, "-w", "%{time_total}", url}, &out) != 0) return 0;
            const double s = std::strtod(out.c_str(), nullptr);
            if (s > 0 && (best == 0 || s < best)) best = s;
        }
        return best;
    }
};

void BM_FileTransfer(benchmark::State &state) {
    std::vector<uint8_t> data(kFileBytes);
    if (quorvane_random(data.data(), data.size()) != 0) {
        state.SkipWithError("no random bytes");
        return;
    }
    double up_ms = 0, down_ms = 0;
    for (auto _ : state) {
        Pair p;
        if (!p.ok) {
            state.SkipWithError("setup failed");
            return;
        }
        int ok = 0;
        clk::time_point t0 = clk::now();
        if (quorvane_worker_send_file(p.wa.get(), p.conv, data.data(), data.size(), "application/octet-stream", "big.bin") != 0 ||
            !poll_until([&] { return xfer_done(p.wa.get(), &ok); }, 200) || !ok) {
            state.SkipWithError("upload failed");
            return;
        }
        up_ms = ms_since(t0);
        quorvane_file_meta meta{};
        if (!p.received("big.bin", &meta)) {
            state.SkipWithError("the file never arrived");
            return;
        }
        (void)quorvane_blobcache_clear((p.ben.store + "-blobs").c_str());
        const std::string dest = p.scratch.dir + "/big.out";
        t0 = clk::now();
        if (quorvane_worker_download_file(p.wb.get(), &meta, dest.c_str()) != 0 || !poll_until([&] { return xfer_done(p.wb.get(), &ok); }, 200) ||
            !ok) {
            state.SkipWithError("download failed");
            return;
        }
        down_ms = ms_since(t0);
        std::ifstream in(dest, std::ios::binary);
        const std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), {});
        if (got != data) {
            state.SkipWithError("the downloaded file differs");
            return;
        }
    }
    const double cipher = qv_bench::openssl_speed("chacha20-poly1305"), digest = qv_bench::openssl_speed("blake2b512");
    if (cipher <= 0 || digest <= 0) {
        state.SkipWithError("cannot run or read openssl speed");
        return;
    }
    double curl_s = 0;
    {
        qv_bench::ScratchDir web;
        chmod(web.dir.c_str(), 0755);
        mkdir((web.dir + "/www").c_str(), 0755);
        std::ofstream(web.dir + "/www/big.bin", std::ios::binary).write(reinterpret_cast<const char *>(data.data()),
                                                                         static_cast<std::streamsize>(data.size()));
        Nginx nginx(web.dir);
        curl_s = nginx.pid > 0 ? nginx.fetch("big.bin", web.dir + "/big.out") : 0;
    }
    if (curl_s <= 0) {
        state.SkipWithError("the transfer from the benchmark's own nginx failed");
        return;
    }
    const double bytes = static_cast<double>(kFileBytes);
    state.counters["worker_upload_ms"] = up_ms;
    state.counters["worker_download_ms"] = down_ms;
    state.counters["seal_floor_ms"] = (bytes / cipher + bytes / digest) * 1e3;
    state.counters["curl_nginx_tls_ms"] = curl_s * 1e3;
    state.counters["upload_MiB_per_s"] = 100.0 / (up_ms / 1e3);
    state.counters["download_MiB_per_s"] = 100.0 / (down_ms / 1e3);
    state.SetLabel("100 MiB, worker and server on this machine; openssl speed and the benchmark's own nginx in the same run");
}
BENCHMARK(BM_FileTransfer)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
