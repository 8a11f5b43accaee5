// Gives an account N group conversations, each named, the way the program
// makes them: through the worker's own calls, signed in to the server, so
// the server knows them too and a later sign-in keeps them (a conversation
// only the store held would be removed at the first sync, and the program
// measured while it removes thousands is not idle). For scripts/bench_app.sh,
// the program's memory and idle CPU with a large store.
// With M, the account's direct chat (the program's own --chat run makes it)
// is then given M texts of its own, sent as the program sends them, so that
// the chat the benchmark opens holds a real history; the run waits until the
// server took the last of them.
// Usage: bench_app_seed DATA_DIR HOST PORT USER PASSWORD N [M]
// The account's recovery key is marked saved, as its user would do once:
// until then every sign-in shows the key before the list and its chat.
// Prints the number of conversations the account's store holds afterwards
// and, with M, the number of messages the direct chat holds.
#include "client_datadir.h"
#include "client_msgstore.h"
#include "quorvane_crypto.h"
#include "worker.h"
#include "worker_account.h"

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

// The texts differ in length and shape as a chat's do: a line, a few lines,
// markdown, a link, an emoji of the pack now and then.
std::string chat_text(size_t i) {
    static const char *const lines[] = {
        "ok", "see you at lunch, thanks!", "Did you read the **draft** I sent this morning?",
        "The build is green again :thumbsup:", "`make check` passes here, trying the other machine now",
        "Here is the page: https://example.org/notes/weekly", "I'll be ten minutes late :smile:",
        "Three things for tomorrow:\n- the review\n- the release notes\n- lunch",
        "That was a long meeting. Next time we keep it to the agenda and leave the rest for the thread, "
        "so that everyone can get back to work before the afternoon is gone.",
        "_sure_", "Thanks :heart:", "Which room?"};
    std::string text = lines[i % (sizeof lines / sizeof lines[0])];
    text += " (" + std::to_string(i + 1) + ")";
    return text;
}

// The account's one direct chat, or false.
bool find_direct(quorvane_worker *w, uint8_t out[16]) {
    const size_t n = quorvane_worker_conv_count(w);
    for (size_t i = 0; i < n; i++)
        if (quorvane_worker_conv_at(w, i, out) == 0 && quorvane_worker_conv_kind(w, out) == 0) return true;
    return false;
}

// M texts into the direct chat, then the wait until the last one is the
// server's; the chat's message count, or -1.
long seed_chat(quorvane_worker *w, size_t m) {
    uint8_t conv[16];
    if (!find_direct(w, conv)) {
        std::fprintf(stderr, "no direct chat to fill: the program's --chat run makes it\n");
        return -1;
    }
    const size_t start = quorvane_worker_msg_count(w, conv);
    if (m == 0) return static_cast<long>(start);
    for (size_t i = 0; i < m; i++) {
        const std::string text = chat_text(i);
        if (!queue([&] { return quorvane_worker_send_text(w, conv, text.c_str()); })) return -1;
    }
    const bool sent = wait_for([&] {
        const size_t n = quorvane_worker_msg_count(w, conv);
        quorvane_ms_msgrec last{};
        return n >= start + m && quorvane_worker_msg_at(w, conv, n - 1, &last) == 0 && last.send_status == 2;
    });
    return sent ? static_cast<long>(quorvane_worker_msg_count(w, conv)) : -1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 7 && argc != 8) {
        std::fprintf(stderr, "usage: %s DATA_DIR HOST PORT USER PASSWORD N [M]\n", argv[0]);
        return 2;
    }
    const char *data = argv[1], *host = argv[2], *port = argv[3], *user = argv[4], *pass = argv[5];
    const size_t n = std::strtoul(argv[6], nullptr, 10), m = argc == 8 ? std::strtoul(argv[7], nullptr, 10) : 0;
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
    // the key comes with the device's keys; an account whose key was saved
    // before says so at once
    quorvane_worker_backup bk{};
    if (rc == 0 && (!wait_for([&] { return quorvane_worker_backup_get(w, &bk) == 0 && bk.has_recovery_key; }) ||
                    (bk.key_unsaved && quorvane_worker_recovery_key_saved(w) != 0)))
        rc = 1;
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
    if (rc == 0 && argc == 8) {
        const long held = seed_chat(w, m);
        if (held < 0) rc = 1;
        else std::printf("%ld\n", held);
    }
    quorvane_worker_stop(w);
    return rc;
}
