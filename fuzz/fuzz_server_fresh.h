// The server handler fuzz targets whose inputs change the store for good
// (test builds only: the store is put back with qvs_store_restore). One input:
// the process's store put back to accounts "fuzz" and "peer" sharing
// conversation 03..03 with what `prepare` added to it, and the input's frames
// handed in order to a connection signed in as fuzz's first device, each in a
// turn of its own. `check` sees each push's frame, `after` the store after
// each turn.
#pragma once

#include "fuzz_frames.h"
#include "fuzz_server_turn.h"

// The process's one store, in memory, with account "fuzz" (user 01..01, two
// devices) and "peer" (02..02, one) sharing conversation 03..03, and what
// `prepare` adds to it. Devices have fixed keys (the store does not check
// them), so seeds can name them by device id: fuzz 11../12.. and 21../22..,
// peer 31../32... *dev is fuzz's first device, *own_other its second.
//
// The first call makes it and keeps its image; every call puts the store back
// to that image, so each input starts from the same state. Opening a store per
// input (its log, its checkpoint thread and connection, the unmapping when it
// closed) cost far more than the handlers under test.
template <class Prepare> qvs_store *fuzz_two_accounts_store(qvs_keys *keys, int64_t *dev, int64_t *own_other, Prepare prepare) {
    static const bool have_keys = qvs_keys_load_or_create(fuzz_scratch_file("srv"), keys) == 0;
    static qvs_store *st = have_keys ? qvs_store_open(":memory:") : nullptr;
    static int64_t first = 0, second = 0;
    static const std::vector<uint8_t> image = [&] {
        const std::vector<uint8_t> none;
        if (!st) return none;
        const uint8_t devkeys[3][2] = {{0x11, 0x12}, {0x21, 0x22}, {0x31, 0x32}};
        for (int i = 0; i < 3; i++) {
            qvs_account a{};
            qvs_device d{};
            const uint8_t who = i < 2 ? 1 : 2;
            a.name = who == 1 ? "fuzz" : "peer";
            std::memset(a.user_id, who, 16);
            std::memset(a.identity_pub, 0x40 + who, 32);
            std::memset(d.x25519_pub, devkeys[i][0], 32);
            std::memset(d.ed25519_pub, devkeys[i][1], 32);
            if ((i == 1 ? qvs_device_add(st, a.user_id, &d) : qvs_account_create(st, &a, &d)) != 0) return none;
        }
        std::vector<qvs_device> devs;
        if (!fuzz_shared_conv(st, &devs) || devs.size() != 2 || !prepare(st) || qvs_store_commit(st) != 0) return none;
        first = devs[0].row;
        second = devs[1].row;
        return qvs_store_image(st);
    }();
    if (image.empty() || qvs_store_restore(st, image) != 0) return nullptr;
    *dev = first;
    *own_other = second;
    return st;
}

struct fuzz_fresh {
    qvs_store *st;
    int64_t dev, own_other;  // fuzz's first device and its second
};

template <class Prepare, class Check, class After>
void fuzz_server_fresh_input(const uint8_t *data, size_t size, Prepare prepare, Check check, After after) {
    static qvs_keys keys;  // made once: every input's store shares the server's keys
    fuzz_fresh f{};
    f.st = fuzz_two_accounts_store(&keys, &f.dev, &f.own_other, prepare);
    if (!f.st) return;
    qvs_ctx ctx{f.st, &keys, {}, {}};
    qvs_conn conn;
    fuzz_sign_in(&conn, f.dev);
    fuzz_for_each_frame(data, size, [&](const uint8_t *frame, size_t len) {
        const bool ok = fuzz_server_turn(&ctx, &conn, frame, len, [&](const qvs_push &p, const std::vector<uint8_t> &out) { check(f, p, out); });
        after(f);
        return ok;
    });
}
