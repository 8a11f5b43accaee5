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
