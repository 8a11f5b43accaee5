// One input of a server handler fuzz target: a fresh store in the scratch
// directory (accounts "fuzz" and "peer" sharing conversation 03..03, as
// fuzz_two_accounts_store makes it) with what the target adds to it, and the
// input's frames handed in order to a connection signed in as fuzz's first
// device, each in a turn of its own. `check` sees each push's frame, `after`
// the store after each turn.
#pragma once

#include "fuzz_frames.h"
#include "fuzz_server_turn.h"

struct fuzz_fresh {
    qvs_store *st;
    int64_t dev, own_other;  // fuzz's first device and its second
};

template <class Prepare, class Check, class After>
void fuzz_server_fresh_input(const char *name, const uint8_t *data, size_t size, Prepare prepare, Check check, After after) {
    static qvs_keys keys;  // made once: every input's store shares the server's keys
    fuzz_fresh f{};
    f.st = fuzz_two_accounts_store(name, &keys, &f.dev, &f.own_other);
    if (!f.st) return;
    if (!prepare(f.st) || qvs_store_commit(f.st) != 0) {
        qvs_store_close(f.st);
        return;
    }
    qvs_ctx ctx{f.st, &keys, {}, {}};
    qvs_conn conn;
    fuzz_sign_in(&conn, f.dev);
    fuzz_for_each_frame(data, size, [&](const uint8_t *frame, size_t len) {
        const bool ok = fuzz_server_turn(&ctx, &conn, frame, len, [&](const qvs_push &p, const std::vector<uint8_t> &out) { check(f, p, out); });
        after(f);
        return ok;
    });
    qvs_store_close(f.st);
}
