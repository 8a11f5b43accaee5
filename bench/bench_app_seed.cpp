// Fills an account's message store with N group conversations, each named,
// through the store's own functions, as the worker would have stored them
// (scripts/bench_app.sh, for the program's memory with a large store). The
// store's key comes from the account's key file, opened with its password.
// Usage: bench_app_seed ACCOUNT_DIR PASSWORD N   (N = 0: only count them)
// Prints the number of conversations the store holds afterwards.
#include "client_msgstore.h"
#include "client_store.h"
#include "quorvane_crypto.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s ACCOUNT_DIR PASSWORD N\n", argv[0]);
        return 2;
    }
    const std::string account = argv[1];
    const unsigned long n = std::strtoul(argv[3], nullptr, 10);
    quorvane_device_keys keys{};
    if (quorvane_client_store_open((account + "/device.keys").c_str(), argv[2], &keys) != 0) {
        std::fprintf(stderr, "cannot open %s/device.keys\n", account.c_str());
        return 1;
    }
    quorvane_msgstore *ms = quorvane_msgstore_open((account + "/msgstore").c_str(), keys.identity_priv);
    quorvane_device_keys_cleanse(&keys);
    if (!ms) {
        std::fprintf(stderr, "cannot open the store\n");
        return 1;
    }
    int rc = 0;
    quorvane_msgstore_batch_begin(ms);
    for (unsigned long i = 0; i < n && rc == 0; i++) {
        uint8_t id[16], key[32];
        char name[64];
        std::snprintf(name, sizeof name, "Group %05lu", i);
        if (quorvane_random(id, sizeof id) != 0 || quorvane_random(key, sizeof key) != 0 ||
            quorvane_msgstore_put_conv(ms, id, key) != 0 || quorvane_msgstore_set_kind(ms, id, 1) != 0 ||
            quorvane_msgstore_set_group_name(ms, id, name) != 0)
            rc = 1;
        quorvane_cleanse(key, sizeof key);
    }
    if (quorvane_msgstore_batch_end(ms) != 0) rc = 1;
    std::printf("%zu\n", quorvane_msgstore_conv_count(ms));
    quorvane_msgstore_close(ms);
    return rc;
}
