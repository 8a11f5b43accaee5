// The server's account care: the recovery-key escrow, backups, e-mail, resets
// by e-mail and account deletion. The input is cut into frames for a
// connection signed in as the first device of "fuzz" (the store put back for
// each input, blob files in a scratch directory, mail to a scratch file); an
// id record of sixteen 0xEE bytes stands for the last blob the server took on
// this connection, so backups can name a real one. Every answer and push must
// be whole (its password is 32 bytes 0x41, so deletion and e-mail get past
// the check); after a deletion nothing of the account may answer for it, and a
// backup listed must name a finished blob of the account whose file is there.
#include "fuzz_frames.h"
#include "fuzz_scratch.h"
#include "fuzz_server_fresh.h"
#include "server_backup.h"

#include <cstdint>
#include <cstring>
#include <sys/stat.h>

namespace {

qvs_keys g_keys;
const std::string g_dir = fuzz_scratch_file("acct");

bool blob_file_there(const std::string &blobs, const uint8_t id[16]) {
    static const char d[] = "0123456789abcdef";
    std::string name = blobs + "/";
    for (int i = 0; i < 16; i++) (name += d[id[i] >> 4]) += d[id[i] & 15];
    struct stat st{};
    return stat(name.c_str(), &st) == 0;
}

// "fuzz" signs in with an auth value of 32 bytes 0x41: the password checks can pass.
bool with_password(qvs_store *st) {
    uint8_t uid[16], salt[QVS_SALT_LEN] = {}, auth[32], hash[32], escrow[QVS_ESCROW_LEN] = {};
    std::memset(uid, 1, 16);
    std::memset(auth, 0x41, 32);
    return qvs_auth_hash(salt, auth, hash) == 0 && qvs_account_set_password(st, uid, salt, hash, escrow) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int64_t dev = 0, other = 0;
    qvs_store *st = fuzz_two_accounts_store(&g_keys, &dev, &other, with_password);
    if (!st) return 0;
    const std::string blobs = g_dir + "-blobs", mail = g_dir + "-mail";
    {
        qvs_ctx ctx{st, &g_keys, {}, {}};
        ctx.knobs.mail_file = mail.c_str();
        if (qvs_blobs_open(&ctx, blobs) != 0) __builtin_trap();
        ctx.blob_quota = 4u << 20;
        qvs_conn conn;
        fuzz_sign_in(&conn, dev);
        uint8_t last[16] = {};
        std::vector<uint8_t> f;
        fuzz_for_each_frame(data, size, [&](const uint8_t *frame, size_t len) {
            fuzz_frame_with_last_blob(frame, len, last, &f);
            if (conn.phase != QVS_SIGNED_IN) return false;
            const int r = qvs_handle_frame(&ctx, &conn, f.data(), f.size());
            const bool committed = qvs_store_commit(ctx.store) == 0;
            if (!committed) __builtin_trap();
            qvs_backup_after_commit(&ctx, committed);
            if (r != 0) return false;
            for (const auto &out : conn.replies) {
                fuzz_check_frame(out);
                const uint8_t *v = nullptr;
                if (out[3] == QV_FT_BLOB_ACCEPTED &&
                    quorvane_tlv_find_fixed(out.data() + QV_FRAME_HEADER_LEN, out.size() - QV_FRAME_HEADER_LEN, QVS_TAG_BLOB, 16, &v) == 0)
                    std::memcpy(last, v, 16);
            }
            for (const qvs_push &p : ctx.pushes) fuzz_check_frame(qvs_push_frame(p));
            conn.replies.clear();
            ctx.pushes.clear();
            ctx.revoked.clear();
            return true;
        });
        // what is listed is there
        qvs_account a{};
        std::vector<qvs_backup> kept;
        const int alive = qvs_account_by_id(st, conn.user_id, &a);
        if (alive < 0 || qvs_backup_list(st, conn.user_id, &kept) != 0) __builtin_trap();
        if (alive == 0 && !kept.empty()) __builtin_trap();  // deleted with its account
        for (const qvs_backup &k : kept) {
            qvs_blob b{};
            if (qvs_blob_get(st, k.blob_id, &b) != 1 || !b.finished || std::memcmp(b.owner, conn.user_id, 16) != 0 ||
                !blob_file_there(blobs, k.blob_id))
                __builtin_trap();
        }
    }
    qvs_ctx sweep{st, &g_keys, {}, {}};
    sweep.blob_dir = blobs;
    sweep.blob_keep_ms = 0;
    std::vector<std::array<uint8_t, 16>> gone;
    uint8_t uid[16];
    std::memset(uid, 1, 16);
    if (qvs_backup_delete_all(st, uid, &gone) != 0) __builtin_trap();
    for (const auto &id : gone) qvs_blob_remove_files(&sweep, id.data());
    while (qvs_blobs_sweep(&sweep, UINT64_MAX / 2) != 0) {}
    if (qvs_store_commit(st) != 0) __builtin_trap();
    return 0;
}
