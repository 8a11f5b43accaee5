// Instance avatars: one PNG of at most 64 KiB per instance, set by its admins
// and shown to its members. The instance list announces the first 32 bytes of
// the picture's BLAKE2b-512 digest, by which a client knows whether the copy
// it has is current; the server takes a picture only with the digest that
// matches it, so that what it announces is always what it hands out.
#include "n_log.h"
#include "quorvane_bundle.h"
#include "quorvane_crypto.h"
#include "quorvane_proto.h"
#include "server_frames.h"
#include "server_inst.h"

#include <cstring>

namespace {

enum : uint8_t { TAG_IMAGE = 25, TAG_INSTANCE = 56, TAG_DIGEST = QV_INSTDIR_TAG_AVATAR };
constexpr int ROLE_ADMIN = 1;

constexpr uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
static_assert(QVS_INST_AVATAR_DIGEST == QV_INSTDIR_AVATAR_LEN);

bool digest_of(const uint8_t *img, size_t n, uint8_t out[QVS_INST_AVATAR_DIGEST]) {
    uint8_t full[64];
    if (quorvane_blake2b(img, n, full) != 0) return false;
    std::memcpy(out, full, QVS_INST_AVATAR_DIGEST);
    return true;
}

}  // namespace

// Frame 56: the picture to a member of the instance; to anyone else, and when
// there is none, the instance id alone.
static int qvs_on_instance_avatar(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) {
    const uint8_t *inst = nullptr;
    if (!rec.fixed(TAG_INSTANCE, 16, &inst)) return -1;
    qvs_frame_builder f(QV_FT_INSTANCE_AVATAR);
    f.put(TAG_INSTANCE, inst, 16);
    const int role = qvs_inst_role(ctx->store, inst, c->user_id);
    std::vector<uint8_t> img;
    uint8_t digest[QVS_INST_AVATAR_DIGEST];
    if (role >= 0 && role != QVS_INST_NOT_MEMBER && qvs_inst_avatar_get(ctx->store, inst, digest, &img) == 1 &&
        !img.empty())
        f.put(TAG_IMAGE, img.data(), img.size());
    c->replies.push_back(f.take());
    return 0;
}

// Frame 61, of this server's own (the client has no request that sets an
// instance's picture): 56 instance id, and 25 the PNG with 71 its digest, or
// neither to remove it. The instance's admins only; answered with 167: 0 set,
// 2 not an admin, 6 a picture that is no PNG or does not match its digest.
// Every member hears that the instance changed, and fetches the new picture.
static int qvs_on_instance_avatar_set(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) {
    const uint8_t *inst = nullptr, *img = nullptr, *digest = nullptr;
    size_t n = 0;
    if (!rec.fixed(TAG_INSTANCE, 16, &inst)) return -1;
    if (rec.has(TAG_IMAGE) && (!rec.bytes(TAG_IMAGE, 1, QVS_INST_AVATAR_MAX, &img, &n) || !rec.fixed(TAG_DIGEST, QVS_INST_AVATAR_DIGEST, &digest)))
        return -1;
    if (qvs_inst_role(ctx->store, inst, c->user_id) != ROLE_ADMIN) return qvs_inst_result(c, QVS_INST_NOT_ALLOWED, inst);
    uint8_t mine[QVS_INST_AVATAR_DIGEST];
    if (img && (n < sizeof PNG_SIGNATURE || std::memcmp(img, PNG_SIGNATURE, sizeof PNG_SIGNATURE) != 0 || !digest_of(img, n, mine) ||
                std::memcmp(mine, digest, sizeof mine) != 0)) {
        n_log(LOG_NOTICE, "server: %s sent an instance picture that is no PNG or not the one its digest names", c->user.c_str());
        return qvs_inst_result(c, QVS_INST_BAD_PICTURE, inst);
    }
    if (qvs_inst_avatar_set(ctx->store, inst, img, n, img ? mine : nullptr) != 0) return 0;
    qvs_inst_changed(ctx, inst);
    return qvs_inst_result(c, QVS_INST_OK, inst);
}

/* ---- the frames this file serves ---- */

// INSTANCE_AVATAR_SET is this server's own: the client sends none.
namespace {
constexpr qvs_frame_handler INSTANCE_AVATAR_FRAMES[] = {
    {QV_FT_INSTANCE_AVATAR_GET, QVS_SIGNED_IN, qvs_on_instance_avatar},
    {QV_FT_INSTANCE_AVATAR_SET, QVS_SIGNED_IN, qvs_on_instance_avatar_set},
};
}  // namespace

const std::span<const qvs_frame_handler> QVS_INSTANCE_AVATAR_FRAMES{INSTANCE_AVATAR_FRAMES};
