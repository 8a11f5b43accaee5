// Gives an account N group conversations, each named, the way the program
// makes them: through the worker's own calls, signed in to the server, so
// the server knows them too and a later sign-in keeps them (a conversation
// only the store held would be removed at the first sync, and the program
// measured while it removes thousands is not idle). For scripts/bench_app.sh,
// the program's memory and idle CPU with a large store.
// Usage: bench_app_seed DATA_DIR HOST PORT USER PASSWORD N
// Prints the number of conversations the account's store holds afterwards.
#include "client_datadir.h"
#include "quorvane_crypto.h"
#include "worker.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr auto LIMIT = std::chrono::minutes(10);

template <class F> bool wait_for(F pred) {
    const auto end = std::chrono::steady_clock::now() + LIMIT;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Queues one command, waiting while the worker's queue is full.
template <class F> bool queue(F call) { return wait_for([&] { return call() == 0; }); }

}  // namespace

int main(int argc, char **argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s DATA_DIR HOST PORT USER PASSWORD N\n", argv[0]);
        return 2;
    }
    const char *data = argv[1], *host = argv[2], *port = argv[3], *user = argv[4], *pass = argv[5];
    const size_t n = std::strtoul(argv[6], nullptr, 10);
    char account[1024], pin[1024];
    if (quorvane_datadir_account_dir(data, host, port, user, account, sizeof account) != 0 ||
        quorvane_datadir_pin_path(data, host, port, pin, sizeof pin) != 0)
        return 1;
    const std::string keys = std::string(account) + "/device.keys", store = std::string(account) + "/msgstore";
    quorvane_worker_config cfg{};
    cfg.server_host = host;
    cfg.server_port = port;
    cfg.username = user;
    cfg.password = pass;
    cfg.keystore_path = keys.c_str();
    cfg.pin_path = pin;
    cfg.msgstore_dir = store.c_str();
    cfg.max_attempts = 3;
    quorvane_worker *w = quorvane_worker_start(&cfg);
    if (!w) return 1;
    quorvane_worker_status st{};
    int rc = wait_for([&] {
                 quorvane_worker_get(w, &st);
                 return st.code == QV_WS_CONNECTED || st.code == QV_WS_FAILED || st.code == QV_WS_UNREACHABLE;
             }) && st.code == QV_WS_CONNECTED
                 ? 0
                 : 1;
    const size_t start = quorvane_worker_conv_count(w);
    for (size_t i = 0; i < n && rc == 0; i++) {
        uint8_t id[16], key[32];
        char name[64];
        std::snprintf(name, sizeof name, "Group %05zu", i);
        if (quorvane_random(id, sizeof id) != 0 || quorvane_random(key, sizeof key) != 0 ||
            !queue([&] { return quorvane_worker_create_conv(w, id, key, nullptr, 0); }) ||
            !queue([&] { return quorvane_worker_set_group_name(w, id, name); }))
            rc = 1;
        quorvane_cleanse(key, sizeof key);
    }
    if (rc == 0 && !wait_for([&] { return quorvane_worker_conv_count(w) >= start + n; })) rc = 1;
    std::printf("%zu\n", quorvane_worker_conv_count(w));
    quorvane_worker_stop(w);
    return rc;
}
