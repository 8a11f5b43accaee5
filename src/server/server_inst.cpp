// Communities ("instances"): made by the first channel created in them, then
// joined through invites, managed by their admins (role 1) and moderators
// (role 2), who may kick and ban (which takes the member out of the
// instance's channels too); the channel directory of listed channels and the
// join requests of channels; retention and automatic roles. Every check the
// client makes is made again here from what the store knows: roles,
// membership and bans are never taken from the request. Pictures are in
// server_inst_avatar.cpp, deletion by retention in server_retention.cpp.
#include "n_digest.h"
#include "n_log.h"
#include "quorvane_bundle.h"
#include "quorvane_crypto.h"
#include "quorvane_bytes.h"
#include "quorvane_proto.h"
#include "server_frames.h"
#include "server_inst.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

enum : uint8_t {
    TAG_IDENTITY = 4, TAG_USER_ID = 14, TAG_ROLE = 15, TAG_CONV = 17, TAG_COUNT = 40, TAG_INSTANCE = 56, TAG_TAG = 61,
    TAG_CODE = 63, TAG_EXPIRY = 64, TAG_MAX_USES = 65, TAG_USES = 66, TAG_TOKEN = 67, TAG_STATUS = 68, TAG_PLACE = 69,
    TAG_KICK = 70, TAG_MEMBER = 72, TAG_BANNED = 73, TAG_LISTING = 99, TAG_RETENTION = 43, TAG_MASK = 44,
};
enum : uint8_t { ROLE_MEMBER = 0, ROLE_ADMIN = 1, ROLE_MOD = 2 };
enum : uint8_t { KICK = 0, BAN = 1, UNBAN = 2 };

constexpr size_t INSTANCES_MAX = QV_INSTDIR_ENTRIES_MAX;
constexpr size_t INST_MEMBERS_MAX = 256;   // as many as the client keeps
constexpr size_t INST_BANS_MAX = 64;
constexpr size_t INST_MEMBERS_LIMIT = 10000;  // members one instance takes
constexpr size_t DIRECTORY_MAX = 128;
constexpr size_t JOIN_REQUESTS_MAX = 64;
constexpr size_t CATEGORIES_MAX = QV_INSTDIR_CATEGORIES_MAX;
constexpr size_t CATEGORY_TEXT_MAX = QV_INSTDIR_CATEGORY_NAME_MAX;

using ids = std::vector<std::array<uint8_t, 16>>;

// A notice that a list changed is brought by no sync: a connection in the
// middle of one gets it too, or its list would stay as it was.
void push_epoch(qvs_ctx *ctx, const std::vector<std::vector<uint8_t>> &users, uint8_t type) {
    qvs_frame_builder f(type);
    qvs_push_to_users(ctx, users, -1, f.take(), true);
}

void push_epoch_to(qvs_ctx *ctx, const uint8_t user[16], uint8_t type) { push_epoch(ctx, {std::vector<uint8_t>(user, user + 16)}, type); }

bool manager(int role) { return role == ROLE_ADMIN || role == ROLE_MOD; }

// Whether `actor` (of role `actor_role`) may act on `target` (of role `target_role`):
// an admin on anyone but itself, a moderator on plain members only.
bool outranks(int actor_role, int target_role, const uint8_t *actor, const uint8_t *target) {
    if (std::memcmp(actor, target, 16) == 0) return false;
    if (actor_role == ROLE_ADMIN) return true;
    return actor_role == ROLE_MOD && (target_role == ROLE_MEMBER || target_role == QVS_INST_NOT_MEMBER);
}

// The channel's role of the user: 0-2, or -1 when not a member (or on failure).
int channel_role(qvs_ctx *ctx, const uint8_t conv[16], const uint8_t user[16], size_t *count = nullptr) {
    std::vector<qvs_conv_member> ms;
    if (qvs_conv_members(ctx->store, conv, &ms) != 0) return -1;
    if (count) *count = ms.size();
    for (const qvs_conv_member &m : ms)
        if (std::memcmp(m.user_id, user, 16) == 0) return m.role;
    return -1;
}

// The instance a channel belongs to; false when it is none.
bool instance_of(qvs_ctx *ctx, const uint8_t conv[16], uint8_t inst[16]) {
    uint8_t kind = 0;
    int has = 0;
    return qvs_conv_channel(ctx->store, conv, &kind, &has, inst) == 1 && has;
}

bool append_instance(qvs_ctx *ctx, const uint8_t inst[16], int role, quorvane_tlv_writer *w) {
    auto *e = new (std::nothrow) quorvane_instdir_entry{};
    if (!e) return false;
    std::unique_ptr<quorvane_instdir_entry> hold(e);
    std::string name;
    std::vector<std::pair<uint8_t, std::string>> cats;
    std::vector<qvs_inst_channel> chans;
    std::vector<qvs_inst_member> ms;
    if (qvs_inst_name(ctx->store, inst, &name) != 1 || qvs_inst_categories(ctx->store, inst, &cats) != 0 ||
        qvs_inst_channels(ctx->store, inst, &chans) != 0 || qvs_inst_members(ctx->store, inst, &ms) != 0)
        return false;
    const int pictured = qvs_inst_avatar_get(ctx->store, inst, e->avatar_digest, nullptr);
    if (pictured < 0) return false;
    e->has_avatar = pictured;
    std::memcpy(e->instance_id, inst, 16);
    snprintf(e->name, sizeof e->name, "%s", name.c_str());
    e->role = static_cast<uint8_t>(role);
    e->u32_40 = static_cast<uint32_t>(ms.size());
    for (const auto &[idx, text] : cats) {
        if (e->category_count >= QV_INSTDIR_CATEGORIES_MAX) break;
        e->category_index[e->category_count] = idx;
        snprintf(e->category_name[e->category_count], sizeof e->category_name[0], "%s", text.c_str());
        e->category_count++;
    }
    for (const qvs_inst_channel &ch : chans) {
        if (e->conversation_count >= QV_INSTDIR_CONVS_MAX) break;
        const size_t k = e->conversation_count++;
        std::memcpy(e->conversation_id[k], ch.conv_id, 16);
        e->conversation_category[k] = ch.category;
        e->conversation_position[k] = ch.position;
        e->conversation_flags[k] = ch.flags;
        e->conversation_u32[k] = ch.members;
    }
    return quorvane_instdir_append(w, e) == 0;
}

// A member kicked or banned leaves every channel of the instance with it: the
// server no longer hands it what is said there nor takes what it says, and
// each channel's other members get the member list without it. The key it
// holds stays the channel's until a member rekeys; nothing reaches it meanwhile.
bool leave_channels(qvs_ctx *ctx, const uint8_t inst[16], const uint8_t user[16]) {
    ids left;
    if (qvs_inst_channels_leave(ctx->store, inst, user, &left) != 0) return false;
    for (const auto &ch : left) {
        std::vector<qvs_conv_member> ms;
        if (qvs_conv_members(ctx->store, ch.data(), &ms) != 0) return false;
        qvs_push_conv_info(ctx, ch.data(), ms);
    }
    return true;
}

// Whether the user is in fewer instances than their list holds: one past it
// would be out of their sight, and each instance one manages may keep a picture.
bool room_for_one_more(qvs_ctx *ctx, const uint8_t user[16]) {
    ids mine;
    return qvs_inst_of_user(ctx->store, user, &mine) == 0 && mine.size() < INSTANCES_MAX;
}

// Whether the id is an account's: a ban of anything else would only take room.
bool known_account(qvs_ctx *ctx, const uint8_t user[16]) {
    qvs_account a{};
    const int found = qvs_account_by_id(ctx->store, user, &a);
    quorvane_cleanse(a.auth_hash, sizeof a.auth_hash);
    return found == 1;
}

const uint8_t *need16(const qvs_records &rec, uint8_t tag) {
    const uint8_t *p = nullptr;
    return rec.fixed(tag, 16, &p) ? p : nullptr;
}

}  // namespace

// Frame 167; written through a TLV writer into one buffer, appended once.
int qvs_inst_result(qvs_conn *c, uint8_t status, const uint8_t *inst, const uint8_t *second) {
    uint8_t body[3 * QV_TLV_HEAD_LEN + 1 + 32];
    quorvane_tlv_writer w;
    quorvane_tlv_writer_init(&w, body, sizeof body);
    (void)quorvane_tlv_put_u8(&w, TAG_STATUS, status);
    if (inst) (void)quorvane_tlv_put(&w, TAG_INSTANCE, inst, 16);
    if (second) (void)quorvane_tlv_put(&w, TAG_CODE, second, 16);
    size_t len = 0;
    if (quorvane_tlv_writer_finish(&w, &len) != 0) return 0;
    qvs_frame_builder f(QV_FT_INSTANCE_RESULT);
    f.b.resize(QV_FRAME_HEADER_LEN + len);
    std::memcpy(f.b.data() + QV_FRAME_HEADER_LEN, body, len);
    c->replies.push_back(f.take());
    quorvane_cleanse(body, sizeof body);  // it may carry an invite's code
    return 0;
}

void qvs_inst_changed(qvs_ctx *ctx, const uint8_t inst[16]) {
    std::vector<qvs_inst_member> ms;
    if (qvs_inst_members(ctx->store, inst, &ms) != 0) return;
    std::vector<std::vector<uint8_t>> users;
    for (const qvs_inst_member &m : ms) users.emplace_back(m.user_id, m.user_id + 16);
    push_epoch(ctx, users, QV_FT_INSTANCES_CHANGED);
}

// A channel named into an instance: a new instance is made with the creator
// as its admin; an existing one takes channels from its admins and moderators only.
const char *qvs_inst_channel_allowed(qvs_ctx *ctx, const uint8_t user[16], const uint8_t inst[16]) {
    std::string name;
    const int have = qvs_inst_name(ctx->store, inst, &name);
    if (have < 0) return "a store failure";
    if (have == 0) {
        if (!room_for_one_more(ctx, user)) return "a creator in as many communities as their list holds";
        char hex[9];
        snprintf(hex, sizeof hex, "%02x%02x%02x%02x", inst[0], inst[1], inst[2], inst[3]);
        if (qvs_inst_create(ctx->store, inst, user, std::string("Community ") + hex, qvs_wall_ms(ctx)) != 0) return "a store failure";
    } else if (!manager(qvs_inst_role(ctx->store, inst, user))) {
        return "a channel in a community the creator does not manage";
    }
    // the members' lists gain the channel (the push goes out after the turn commits it)
    qvs_inst_changed(ctx, inst);
    return "";
}

static int qvs_on_instance_list(qvs_ctx *ctx, qvs_conn *c, const qvs_records &) {
    ids mine;
    if (qvs_inst_of_user(ctx->store, c->user_id, &mine) != 0) return 0;
    quorvane_tlv_writer w;
    std::vector<uint8_t> buf(INSTANCES_MAX * 6144);
    quorvane_tlv_writer_init(&w, buf.data(), buf.size());
    for (size_t i = 0; i < mine.size() && i < INSTANCES_MAX; i++)
        if (!append_instance(ctx, mine[i].data(), qvs_inst_role(ctx->store, mine[i].data(), c->user_id), &w)) return 0;
    size_t len = 0;
    if (quorvane_tlv_writer_finish(&w, &len) != 0) return 0;
    qvs_frame_builder f(QV_FT_INSTANCES);
    f.b.insert(f.b.end(), buf.begin(), buf.begin() + static_cast<long>(len));
    c->replies.push_back(f.take());
    return 0;
}

static int qvs_on_instance_join(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) {
    const uint8_t *code = need16(rec, TAG_CODE);
    if (!code) return -1;
    uint8_t token[32];
    qvs_invite inv{};
    if (n_digest_sha256(code, 16, token) != 0) return 0;
    const int found = qvs_invite_find(ctx->store, token, &inv);
    if (found < 0) return 0;
    if (found == 0 || inv.revoked) return qvs_inst_result(c, QVS_INST_UNKNOWN);
    const int banned = qvs_inst_banned(ctx->store, inv.inst, c->user_id);
    if (banned != 0) return banned < 0 ? 0 : qvs_inst_result(c, QVS_INST_NOT_ALLOWED);
    if (inv.expiry_ms && qvs_wall_ms(ctx) >= inv.expiry_ms) return qvs_inst_result(c, QVS_INST_EXPIRED);
    const int role = qvs_inst_role(ctx->store, inv.inst, c->user_id);
    if (role < 0) return 0;
    if (role != QVS_INST_NOT_MEMBER) return qvs_inst_result(c, QVS_INST_OK, inv.inst);  // already in: the invite is not spent
    if (inv.max_uses && inv.uses >= inv.max_uses) return qvs_inst_result(c, QVS_INST_USED_UP);
    std::vector<qvs_inst_member> ms;
    if (qvs_inst_members(ctx->store, inv.inst, &ms) != 0) return 0;
    if (ms.size() >= INST_MEMBERS_LIMIT || !room_for_one_more(ctx, c->user_id)) return qvs_inst_result(c, QVS_INST_NO_ROOM);
    if (qvs_invite_use(ctx->store, token) != 0 || qvs_inst_member_set(ctx->store, inv.inst, c->user_id, ROLE_MEMBER) != 0) return 0;
    push_epoch_to(ctx, c->user_id, QV_FT_INSTANCES_CHANGED);
    return qvs_inst_result(c, QVS_INST_OK, inv.inst);
}

static int qvs_on_instance_leave(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) {
    const uint8_t *inst = need16(rec, TAG_INSTANCE);
    if (!inst) return -1;
    std::vector<uint8_t> heir;
    const int r = qvs_inst_member_drop(ctx->store, inst, c->user_id, &heir);
    if (r < 0) return 0;
    if (r == 1) return qvs_inst_result(c, QVS_INST_UNKNOWN);
    // its channels take requests from members only: one who leaves waits for none of them
    if (qvs_inst_requests_drop(ctx->store, inst, c->user_id) != 0) return 0;
    push_epoch_to(ctx, c->user_id, QV_FT_INSTANCES_CHANGED);
    if (!heir.empty()) push_epoch_to(ctx, heir.data(), QV_FT_INSTANCES_CHANGED);  // its list shows the role
    return qvs_inst_result(c, QVS_INST_OK, inst);
}

static int qvs_on_invite_create(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) {
    const uint8_t *inst = need16(rec, TAG_INSTANCE);
    const uint8_t *expiry = nullptr, *uses = nullptr;
    if (!inst || !rec.fixed_or_absent(TAG_EXPIRY, 8, &expiry) || !rec.fixed_or_absent(TAG_MAX_USES, 4, &uses)) return -1;
    if (!manager(qvs_inst_role(ctx->store, inst, c->user_id))) return qvs_inst_result(c, QVS_INST_NOT_ALLOWED, inst);
    std::vector<qvs_invite> live;
    if (qvs_invite_list(ctx->store, inst, qvs_wall_ms(ctx), &live) != 0) return 0;
    if (live.size() >= QVS_INVITES_LIVE_MAX) return qvs_inst_result(c, QVS_INST_NO_ROOM, inst);
    uint8_t code[16];
    qvs_invite inv{};
    if (quorvane_random(code, sizeof code) != 0 || n_digest_sha256(code, sizeof code, inv.token) != 0) return 0;
    std::memcpy(inv.inst, inst, 16);
    std::memcpy(inv.creator, c->user_id, 16);
    inv.expiry_ms = expiry ? qv_bytes::get_be64(expiry) : 0;
    inv.max_uses = uses ? qv_bytes::get_be32(uses) : 0;
    if (qvs_invite_put(ctx->store, inv) != 0) return 0;
    qvs_inst_result(c, QVS_INST_OK, inst, code);
    quorvane_cleanse(code, sizeof code);
    return 0;
}

static int qvs_on_invite_list(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) {
    const uint8_t *inst = need16(rec, TAG_INSTANCE);
    if (!inst) return -1;
    std::vector<qvs_invite> list;
    qvs_frame_builder f(QV_FT_INVITES);
    // Only those who may make invites see them; anyone else gets an empty list.
    if (manager(qvs_inst_role(ctx->store, inst, c->user_id)) && qvs_invite_list(ctx->store, inst, qvs_wall_ms(ctx), &list) == 0)
        for (size_t i = 0; i < list.size() && i < QVS_INVITES_LIVE_MAX; i++) {
            f.put(TAG_TOKEN, list[i].token, 32);
            f.put_u64(TAG_EXPIRY, list[i].expiry_ms);
            f.put_u32(TAG_MAX_USES, list[i].max_uses);
            f.put_u32(TAG_USES, list[i].uses);
            f.put(TAG_USER_ID, list[i].creator, 16);
        }
    c->replies.push_back(f.take());
    return 0;
}

static int qvs_on_invite_revoke(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) {
    const uint8_t *inst = need16(rec, TAG_INSTANCE), *token = nullptr;
    if (!inst || !rec.fixed(TAG_TOKEN, 32, &token)) return -1;
    if (!manager(qvs_inst_role(ctx->store, inst, c->user_id))) return qvs_inst_result(c, QVS_INST_NOT_ALLOWED, inst);
    const int r = qvs_invite_revoke(ctx->store, inst, token);
    return r < 0 ? 0 : qvs_inst_result(c, r == 0 ? QVS_INST_OK : QVS_INST_UNKNOWN, inst);
}

static int qvs_on_instance_meta(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) {
    const uint8_t *inst = need16(rec, TAG_INSTANCE);
    if (!inst) return -1;
    if (qvs_inst_role(ctx->store, inst, c->user_id) != ROLE_ADMIN) return qvs_inst_result(c, QVS_INST_NOT_ALLOWED, inst);
    std::vector<std::pair<uint8_t, std::string>> cats;
    quorvane_tlv_reader r;
    quorvane_tlv_reader_init(&r, rec.p, rec.len);
    uint8_t tag = 0;
    const uint8_t *v = nullptr;
    size_t n = 0;
    while (quorvane_tlv_next(&r, &tag, &v, &n) == 0) {
        if (tag != TAG_TAG) continue;
        if (n < 2 || n > 1 + CATEGORY_TEXT_MAX || v[0] >= CATEGORIES_MAX || cats.size() >= CATEGORIES_MAX) return -1;
        cats.emplace_back(v[0], std::string(reinterpret_cast<const char *>(v + 1), n - 1));
        if (!quorvane_listing_name_valid(cats.back().second.c_str(), cats.back().second.size())) return -1;
    }
    if (qvs_inst_set_categories(ctx->store, inst, cats) != 0) return 0;
    qvs_inst_changed(ctx, inst);
    return qvs_inst_result(c, QVS_INST_OK, inst);
}

static int qvs_on_channel_place(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) {
    const uint8_t *conv = need16(rec, TAG_CONV), *place = nullptr;
    if (!conv || !rec.fixed(TAG_PLACE, 3, &place)) return -1;
    uint8_t inst[16];
    if (!instance_of(ctx, conv, inst)) return qvs_inst_result(c, QVS_INST_UNKNOWN);
    if (!manager(qvs_inst_role(ctx->store, inst, c->user_id))) return qvs_inst_result(c, QVS_INST_NOT_ALLOWED, inst);
    if (qvs_inst_channel_place(ctx->store, conv, place[0], place[1], place[2]) != 0) return 0;
    qvs_inst_changed(ctx, inst);
    return qvs_inst_result(c, QVS_INST_OK, inst);
}

// Kick, ban or unban (tag 70), or a new role (tag 15): only over someone ranked below.
static int qvs_on_instance_user_op(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec, bool role_op) {
    const uint8_t *inst = need16(rec, TAG_INSTANCE), *user = need16(rec, TAG_USER_ID), *value = nullptr;
    if (!inst || !user || !rec.fixed(role_op ? TAG_ROLE : TAG_KICK, 1, &value) || *value > 2) return -1;
    const int mine = qvs_inst_role(ctx->store, inst, c->user_id), theirs = qvs_inst_role(ctx->store, inst, user);
    if (mine < 0 || theirs < 0) return 0;
    if (role_op) {
        // roles are an admin's to give, and never to oneself
        if (mine != ROLE_ADMIN || std::memcmp(user, c->user_id, 16) == 0) return qvs_inst_result(c, QVS_INST_NOT_ALLOWED, inst);
        if (theirs == QVS_INST_NOT_MEMBER) return qvs_inst_result(c, QVS_INST_UNKNOWN, inst);
        if (qvs_inst_member_set(ctx->store, inst, user, *value) != 0) return 0;
    } else {
        if (!outranks(mine, theirs, c->user_id, user)) return qvs_inst_result(c, QVS_INST_NOT_ALLOWED, inst);
        if (*value == UNBAN) {
            if (qvs_inst_ban(ctx->store, inst, user, false) != 0) return 0;
        } else {
            if (theirs == QVS_INST_NOT_MEMBER && (*value == KICK || !known_account(ctx, user))) return qvs_inst_result(c, QVS_INST_UNKNOWN, inst);
            if ((theirs != QVS_INST_NOT_MEMBER && qvs_inst_member_drop(ctx->store, inst, user) < 0) ||
                (*value == BAN && qvs_inst_ban(ctx->store, inst, user, true) != 0) || !leave_channels(ctx, inst, user))
                return 0;
        }
    }
    push_epoch_to(ctx, user, QV_FT_INSTANCES_CHANGED);
    return qvs_inst_result(c, QVS_INST_OK, inst);
}

static int qvs_on_instance_kick(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) { return qvs_on_instance_user_op(ctx, c, rec, false); }
static int qvs_on_instance_role(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) { return qvs_on_instance_user_op(ctx, c, rec, true); }

static int qvs_on_instance_members(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) {
    const uint8_t *inst = need16(rec, TAG_INSTANCE);
    if (!inst) return -1;
    const int mine = qvs_inst_role(ctx->store, inst, c->user_id);
    qvs_frame_builder f(QV_FT_INSTANCE_MEMBERS);
    f.put(TAG_INSTANCE, inst, 16);
    std::vector<qvs_inst_member> ms;
    ids bans;
    // members see the members; the bans are for those who manage
    if (mine >= 0 && mine != QVS_INST_NOT_MEMBER && qvs_inst_members(ctx->store, inst, &ms) == 0) {
        for (size_t i = 0; i < ms.size() && i < INST_MEMBERS_MAX; i++) {
            uint8_t e[17];
            std::memcpy(e, ms[i].user_id, 16);
            e[16] = ms[i].role;
            f.put(TAG_MEMBER, e, sizeof e);
        }
        if (manager(mine) && qvs_inst_bans(ctx->store, inst, &bans) == 0)
            for (size_t i = 0; i < bans.size() && i < INST_BANS_MAX; i++) f.put(TAG_BANNED, bans[i].data(), 16);
    }
    c->replies.push_back(f.take());
    return 0;
}

/* ---- the channel directory and join requests ---- */

static int qvs_on_channel_dir(qvs_ctx *ctx, qvs_conn *c, const qvs_records &) {
    std::vector<qvs_listing> list;
    qvs_frame_builder f(QV_FT_CHANNEL_DIR);
    if (qvs_listings(ctx->store, DIRECTORY_MAX, &list) == 0)
        for (const qvs_listing &l : list) {
            f.put(TAG_CONV, l.conv_id, 16);
            f.put_u32(TAG_COUNT, l.members);
            f.put(TAG_LISTING, l.name.data(), l.name.size());
        }
    c->replies.push_back(f.take());
    return 0;
}

static int qvs_on_channel_listing(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) {
    const uint8_t *conv = need16(rec, TAG_CONV), *name = nullptr;
    size_t n = 0;
    if (!conv) return -1;
    if (rec.has(TAG_LISTING) && (!rec.bytes(TAG_LISTING, 1, QV_LISTING_NAME_MAX, &name, &n) ||
                                 !quorvane_listing_name_valid(reinterpret_cast<const char *>(name), n)))
        return -1;
    if (channel_role(ctx, conv, c->user_id) != ROLE_ADMIN) {
        n_log(LOG_NOTICE, "server: %s may not list that channel", c->user.c_str());
        return 0;
    }
    (void)qvs_listing_set(ctx->store, conv, name ? std::string(reinterpret_cast<const char *>(name), n) : std::string());
    return 0;
}

static int qvs_on_join_request(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) {
    const uint8_t *conv = need16(rec, TAG_CONV);
    if (!conv) return -1;
    uint8_t inst[16];
    std::vector<qvs_conv_member> ms;
    if (qvs_conv_members(ctx->store, conv, &ms) != 0 || ms.empty()) return 0;  // no such channel
    for (const qvs_conv_member &m : ms)
        if (std::memcmp(m.user_id, c->user_id, 16) == 0) return 0;  // already in
    // a channel of an instance takes requests from its members only, and never from the banned
    if (instance_of(ctx, conv, inst)) {
        const int role = qvs_inst_role(ctx->store, inst, c->user_id);
        if (role < 0 || role == QVS_INST_NOT_MEMBER || qvs_inst_banned(ctx->store, inst, c->user_id) != 0) return 0;
    }
    if (qvs_join_request_put(ctx->store, conv, c->user_id, qvs_wall_ms(ctx)) != 0) return 0;
    std::vector<std::vector<uint8_t>> managers;
    for (const qvs_conv_member &m : ms)
        if (manager(m.role)) managers.emplace_back(m.user_id, m.user_id + 16);
    push_epoch(ctx, managers, QV_FT_JOINS_CHANGED);
    return 0;
}

static int qvs_on_join_list(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) {
    const uint8_t *conv = need16(rec, TAG_CONV);
    if (!conv) return -1;
    qvs_frame_builder f(QV_FT_JOIN_REQUESTS);
    f.put(TAG_CONV, conv, 16);
    ids who;
    if (manager(channel_role(ctx, conv, c->user_id)) && qvs_join_requests(ctx->store, conv, JOIN_REQUESTS_MAX, &who) == 0)
        for (const auto &u : who) {
            qvs_account a{};
            const int found = qvs_account_by_id(ctx->store, u.data(), &a);
            quorvane_cleanse(a.auth_hash, sizeof a.auth_hash);
            if (found != 1) continue;
            f.put(TAG_USER_ID, u.data(), 16);
            f.put(TAG_IDENTITY, a.identity_pub, 32);
        }
    c->replies.push_back(f.take());
    return 0;
}

static int qvs_on_join_deny(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) {
    const uint8_t *conv = need16(rec, TAG_CONV), *user = need16(rec, TAG_USER_ID);
    if (!conv || !user) return -1;
    if (!manager(channel_role(ctx, conv, c->user_id))) return 0;
    (void)qvs_join_request_drop(ctx->store, conv, user);
    return 0;
}

// Nobody banned from an instance is put into one of its channels, whoever adds it.
const char *qvs_inst_adds_allowed(qvs_ctx *ctx, const uint8_t conv[16], const uint8_t *inst, const std::vector<std::vector<uint8_t>> &users) {
    uint8_t of[16];
    if (!inst && !instance_of(ctx, conv, of)) return "";
    for (const auto &u : users) {
        const int banned = qvs_inst_banned(ctx->store, inst ? inst : of, u.data());
        if (banned != 0) return banned < 0 ? "a store failure" : "a user banned from its instance";
    }
    return "";
}

// A member added to a channel no longer waits to join it.
void qvs_inst_members_added(qvs_ctx *ctx, const uint8_t conv[16], const std::vector<qvs_conv_member> &members) {
    for (const qvs_conv_member &m : members) (void)qvs_join_request_drop(ctx->store, conv, m.user_id);
}

/* ---- retention and automatic roles ---- */

// Retention (tags 17 optional, 43: days) and automatic roles (17, 44): anyone in a
// conversation reads its value, its admin sets it; the server-wide retention
// (no id) is read by anyone and set by the server's owner (account role 1).
// Every request is answered with the value the store then holds.
static int qvs_on_conv_setting(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec, int what, bool set) {
    const bool retention = what == QVS_SETTING_RETENTION;
    const uint8_t *conv = nullptr, *value = nullptr;
    if (!rec.fixed_or_absent(TAG_CONV, 16, &conv) || (!retention && !conv)) return -1;
    if (set && !rec.fixed(retention ? TAG_RETENTION : TAG_MASK, 4, &value)) return -1;
    static const uint8_t server_wide[16] = {};
    const uint8_t *id = conv ? conv : server_wide;
    // the server-wide id named as a conversation's is no conversation's, even in a store that has one of it
    const int role = conv && std::memcmp(conv, server_wide, 16) != 0 ? channel_role(ctx, conv, c->user_id) : -1;
    if (conv && role < 0) return 0;  // not a member: nothing to read or change
    if (set) {
        const bool may = conv ? role == ROLE_ADMIN : c->acct.role == 1;
        if (!may) n_log(LOG_NOTICE, "server: %s may not change that setting", c->user.c_str());
        else if (qvs_setting_set(ctx->store, id, what, qv_bytes::get_be32(value)) != 0) return 0;
        else if (retention) qvs_retention_changed(ctx, conv);
    }
    uint32_t now = 0;
    if (qvs_setting_get(ctx->store, id, what, &now) != 0) return 0;
    qvs_frame_builder f(retention ? QV_FT_RETENTION : QV_FT_AUTO_ROLES);
    if (conv) f.put(TAG_CONV, conv, 16);
    f.put_u32(retention ? TAG_RETENTION : TAG_MASK, now);
    c->replies.push_back(f.take());
    return 0;
}

/* ---- the frames this file serves ---- */

// Communities, their invites and members, the channel directory, join
// requests, retention and automatic roles.
namespace {
constexpr qvs_frame_handler INSTANCE_FRAMES[] = {
    {QV_FT_INSTANCE_LIST,        QVS_SIGNED_IN, qvs_on_instance_list},
    {QV_FT_INSTANCE_JOIN,        QVS_SIGNED_IN, qvs_on_instance_join},
    {QV_FT_INSTANCE_LEAVE,       QVS_SIGNED_IN, qvs_on_instance_leave},
    {QV_FT_INVITE_CREATE,        QVS_SIGNED_IN, qvs_on_invite_create},
    {QV_FT_INVITE_LIST,          QVS_SIGNED_IN, qvs_on_invite_list},
    {QV_FT_INVITE_REVOKE,        QVS_SIGNED_IN, qvs_on_invite_revoke},
    {QV_FT_INSTANCE_META,        QVS_SIGNED_IN, qvs_on_instance_meta},
    {QV_FT_CHANNEL_GROUP,        QVS_SIGNED_IN, qvs_on_channel_place},
    {QV_FT_INSTANCE_KICK,        QVS_SIGNED_IN, qvs_on_instance_kick},
    {QV_FT_INSTANCE_ROLE,        QVS_SIGNED_IN, qvs_on_instance_role},
    {QV_FT_INSTANCE_MEMBERS_GET, QVS_SIGNED_IN, qvs_on_instance_members},
    {QV_FT_CHANNEL_LIST,         QVS_SIGNED_IN, qvs_on_channel_dir},
    {QV_FT_CHANNEL_LISTING,      QVS_SIGNED_IN, qvs_on_channel_listing},
    {QV_FT_JOIN_REQUEST,         QVS_SIGNED_IN, qvs_on_join_request},
    {QV_FT_JOIN_LIST,            QVS_SIGNED_IN, qvs_on_join_list},
    {QV_FT_JOIN_DENY,            QVS_SIGNED_IN, qvs_on_join_deny},
    {QV_FT_RETENTION_GET,        QVS_SIGNED_IN, [](qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) { return qvs_on_conv_setting(ctx, c, rec, QVS_SETTING_RETENTION, false); }},
    {QV_FT_RETENTION_SET,        QVS_SIGNED_IN, [](qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) { return qvs_on_conv_setting(ctx, c, rec, QVS_SETTING_RETENTION, true); }},
    {QV_FT_AUTO_ROLES_GET,       QVS_SIGNED_IN, [](qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) { return qvs_on_conv_setting(ctx, c, rec, QVS_SETTING_AUTO_ROLES, false); }},
    {QV_FT_AUTO_ROLES_SET,       QVS_SIGNED_IN, [](qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) { return qvs_on_conv_setting(ctx, c, rec, QVS_SETTING_AUTO_ROLES, true); }},
};
}  // namespace

const std::span<const qvs_frame_handler> QVS_INSTANCE_FRAMES{INSTANCE_FRAMES};
