// One turn of the server's event loop for the handler fuzz targets: the frame
// handled, the turn committed, a sync run to its end, and every frame made
// checked to be whole; `check` sees each push's frame with its device.
#pragma once

#include "quorvane_crypto.h"
#include "fuzz_scratch.h"
#include "quorvane_proto.h"
#include "server_handlers.h"
#include "server_keys.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

inline void fuzz_check_frame(const std::vector<uint8_t> &f) {
    quorvane_frame_header h{};
    if (quorvane_frame_parse_header(f.data(), f.size(), &h) != 0 || h.length + QV_FRAME_HEADER_LEN != f.size()) __builtin_trap();
}

template <class F> bool fuzz_server_turn(qvs_ctx *ctx, qvs_conn *conn, const uint8_t *frame, size_t len, F check) {
    int r = qvs_handle_frame(ctx, conn, frame, len);
    if (qvs_store_commit(ctx->store) != 0) __builtin_trap();
    if (r != 0) return false;
    for (int steps = 0; conn->sync.active; steps++)
        if (steps > 10000 || qvs_sync_step(ctx, conn) < 0) __builtin_trap();  // a sync always ends
    for (const auto &f : conn->replies) fuzz_check_frame(f);
    for (const qvs_push &p : ctx->pushes) {
        std::vector<uint8_t> f = qvs_push_frame(p);
        fuzz_check_frame(f);
        check(p, f);
    }
    conn->replies.clear();
    ctx->pushes.clear();
    ctx->revoked.clear();
    return true;
}

// Conversation 03..03 of users 01..01 and 02..02, committed; the devices of
// user 01..01 in *devs.
inline bool fuzz_shared_conv(qvs_store *st, std::vector<qvs_device> *devs) {
    std::vector<qvs_conv_member> members(2);
    std::memset(members[0].user_id, 1, 16);
    std::memset(members[1].user_id, 2, 16);
    uint8_t conv[16], uid[16];
    std::memset(conv, 3, 16);
    std::memset(uid, 1, 16);
    return qvs_conv_create(st, conv, members, {}) == 0 && qvs_account_devices(st, uid, devs) == 0 && !devs->empty() &&
           qvs_store_commit(st) == 0;
}

// The frame in *out with every blob-id record of sixteen 0xEE bytes naming
// `last` instead: the id the server gave the last upload it took.
inline void fuzz_frame_with_last_blob(const uint8_t *frame, size_t len, const uint8_t last[16], std::vector<uint8_t> *out) {
    out->assign(frame, frame + len);
    static const uint8_t mark[21] = {23, 0, 0, 0, 16, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
                                     0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    for (size_t i = QV_FRAME_HEADER_LEN; i + sizeof mark <= out->size(); i++)
        if (std::memcmp(out->data() + i, mark, sizeof mark) == 0) std::memcpy(out->data() + i + 5, last, 16);
}

// The connection signed in as device `dev` of "fuzz" (user 01..01).
inline void fuzz_sign_in(qvs_conn *conn, int64_t dev) {
    conn->phase = QVS_SIGNED_IN;
    conn->user = "fuzz";
    std::memset(conn->user_id, 1, 16);
    conn->dev = dev;
}

// The server's keys in `dir` and its store there with accounts "fuzz" (user
// id 01..01, device Ed25519 seed 42..42, so seeds can carry a valid prekey
// signature) and "peer" (02..02), and conversation 03..03 of both; *dev is
// the device of "fuzz".
inline bool fuzz_two_accounts(const std::string &dir, qvs_keys *keys, qvs_store **store, int64_t *dev) {
    if (qvs_keys_load_or_create(dir, keys) != 0) return false;
    *store = qvs_store_open((dir + "/quorvane.db").c_str());
    if (!*store) return false;
    for (uint8_t who = 1; who <= 2; who++) {
        qvs_account a{};
        qvs_device d{};
        uint8_t priv[32], seed[32];
        a.name = who == 1 ? "fuzz" : "peer";
        std::memset(a.user_id, who, 16);
        std::memset(seed, 0x42 + who - 1, 32);
        if (quorvane_ed25519_keypair(priv, a.identity_pub) != 0 || quorvane_x25519_keypair(priv, d.x25519_pub) != 0 ||
            quorvane_ed25519_pub_from_seed(seed, d.ed25519_pub) != 0 || qvs_account_create(*store, &a, &d) != 0)
            return false;
    }
    std::vector<qvs_device> devs;
    if (!fuzz_shared_conv(*store, &devs)) return false;
    *dev = devs[0].row;
    return true;
}

// A fresh store (database `name` in the scratch directory) with account "fuzz"
// (user 01..01, two devices) and "peer" (02..02, one) sharing conversation
// 03..03. Devices have fixed keys (the store does not check them), so seeds
// can name them by device id: fuzz 11../12.. and 21../22.., peer 31../32...
// *dev is fuzz's first device, *own_other its second.
//
// The first call makes that store and closes it, which folds its log in; each
// call then copies the closed file to `name` and opens the copy. Every input
// still gets files of its own and the store's whole open (the log, the
// checkpoint thread), but not the schema's eleven migrations and the
// accounts' synced commits, which were most of an input's time.
inline qvs_store *fuzz_two_accounts_store(const char *name, qvs_keys *keys, int64_t *dev, int64_t *own_other) {
    static const std::string dir = fuzz_scratch_file("srv");
    static const bool have_keys = qvs_keys_load_or_create(dir, keys) == 0;
    if (!have_keys) return nullptr;
    static int64_t first = 0, second = 0;
    static const std::string base = [&] {
        const std::string path = dir + "/" + name + ".base";
        qvs_store *st = qvs_store_open(path.c_str());
        if (!st) return std::string();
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
            int r = i == 1 ? qvs_device_add(st, a.user_id, &d) : qvs_account_create(st, &a, &d);
            if (r != 0) {
                qvs_store_close(st);
                return std::string();
            }
        }
        std::vector<qvs_device> devs;
        const bool ok = fuzz_shared_conv(st, &devs) && devs.size() == 2;
        if (ok) {
            first = devs[0].row;
            second = devs[1].row;
        }
        qvs_store_close(st);
        return ok ? path : std::string();
    }();
    if (base.empty()) return nullptr;
    const std::string db = dir + "/" + name + ".db";
    for (const char *ext : {"", "-wal", "-shm"}) unlink((db + ext).c_str());
    std::error_code ec;
    if (!std::filesystem::copy_file(base, db, ec)) return nullptr;
    qvs_store *st = qvs_store_open(db.c_str());
    if (!st) return nullptr;
    *dev = first;
    *own_other = second;
    return st;
}
