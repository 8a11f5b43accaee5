// Channels and moderation: deleting a conversation for everyone, members'
// roles and mutes, and purging a member's messages, each checked against the
// asking member's role. Roles: 1 admin (everything), 2 moderator (mutes and
// purges of plain members), 0 member (purges of its own messages only; a
// server admin or a server moderator within its scope moderates as 2).
// What the asking device is told of a refusal is the server's view of the
// conversation, so that a client which changed its own copy first (deleting
// a channel, a rekey's new key) gets it set right.
#include "n_log.h"
#include "server_admin.h"
#include "server_frames.h"
#include "server_handlers.h"

#include <cstring>

namespace {

constexpr uint8_t ROLE_ADMIN = 1, ROLE_MODERATOR = 2, ROLE_MAX = 2;
constexpr uint8_t ACTION_MUTE = 0, ACTION_UNMUTE = 1;

const qvs_conv_member *member_in(const std::vector<qvs_conv_member> &members, const uint8_t user_id[16]) {
    for (const qvs_conv_member &m : members)
        if (std::memcmp(m.user_id, user_id, 16) == 0) return &m;
    return nullptr;
}

std::vector<std::vector<uint8_t>> users_of(const std::vector<qvs_conv_member> &members) {
    std::vector<std::vector<uint8_t>> out;
    for (const qvs_conv_member &m : members) out.emplace_back(m.user_id, m.user_id + 16);
    return out;
}

// The conversation's members and the asker's place among them; empty when the
// asker may not act in it, with why.
struct standing {
    std::vector<qvs_conv_member> members;
    const qvs_conv_member *me = nullptr;
};
const char *stand(qvs_ctx *ctx, const qvs_conn *c, const uint8_t conv_id[16], standing *s) {
    if (qvs_conv_members(ctx->store, conv_id, &s->members) != 0) return "a store failure";
    s->me = member_in(s->members, c->user_id);
    return s->me ? "" : "not a member";
}

// Whether the asker may act on `target` (a member or, for purges, someone
// gone): an admin on anyone, a moderator on plain members and those no longer
// there. A server admin, and a server moderator within its scope, moderate
// as the conversation's moderators do.
bool outranks(qvs_ctx *ctx, const qvs_conv_member &by, const uint8_t conv_id[16], const qvs_conv_member *target) {
    const uint8_t role = qvs_admin_moderation_role(ctx, by.user_id, conv_id, by.role);
    if (role == ROLE_ADMIN) return true;
    return role == ROLE_MODERATOR && (!target || target->role == 0);
}

}  // namespace

std::vector<uint8_t> qvs_removed_frame(const uint8_t conv_id[16]) {
    qvs_frame_builder f(QV_FT_CONV_REMOVED);
    f.put(QVS_TAG_CONV_ID, conv_id, 16);
    return f.take();
}

std::vector<uint8_t> qvs_not_member_frame(const uint8_t conv_id[16]) {
    static const uint8_t yes = 1;
    qvs_frame_builder f(QV_FT_CONV_INFO);
    f.put(QVS_TAG_CONV_ID, conv_id, 16);
    f.put(QVS_TAG_NOT_MEMBER, &yes, 1);
    return f.take();
}

void qvs_tell_outsider(qvs_ctx *ctx, qvs_conn *c, const uint8_t conv_id[16]) {
    // One taken out keeps its copy of what was said: only a conversation the
    // server has not got at all is named as removed.
    const int exists = qvs_conv_exists(ctx->store, conv_id);
    if (exists == 0) c->replies.push_back(qvs_removed_frame(conv_id));
    else if (exists == 1) c->replies.push_back(qvs_not_member_frame(conv_id));
}

int qvs_refuse_conv(qvs_ctx *ctx, qvs_conn *c, const uint8_t conv_id[16], const char *what, const char *why) {
    n_log(LOG_NOTICE, "server: %s of %s refused: %s", what, c->user.c_str(), why);
    if (!conv_id) return 0;
    const int member = qvs_conv_is_member(ctx->store, conv_id, c->user_id);
    if (member == 0) {
        qvs_tell_outsider(ctx, c, conv_id);
        return 0;
    }
    std::vector<qvs_device> devs;
    if (member < 0 || qvs_account_devices(ctx->store, c->user_id, &devs) != 0) return 0;
    for (const qvs_device &d : devs) {
        std::vector<uint8_t> frame;
        if (d.row == c->dev && qvs_conv_info(ctx, conv_id, c->user_id, d, &frame) == 0) {
            qvs_conv_info_changed(ctx, conv_id);
            c->replies.push_back(std::move(frame));
        }
    }
    return 0;
}

// Deleted for everyone by its admin: every device of every member is told,
// and nothing of it stays on the server.
static int qvs_on_delete_channel(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) {
    const uint8_t *conv = nullptr;
    if (!rec.fixed(QVS_TAG_CONV_ID, 16, &conv)) return -1;
    standing s;
    const char *bad = stand(ctx, c, conv, &s);
    if (!*bad && s.me->role != ROLE_ADMIN) bad = "a member who is not its admin";
    if (!*bad) {
        const int r = qvs_conv_delete(ctx->store, conv);
        if (r != 0) bad = r == 1 ? "no such conversation" : "a store failure";
    }
    if (*bad) return qvs_refuse_conv(ctx, c, conv, "a deletion", bad);
    qvs_push_to_users(ctx, users_of(s.members), 0, qvs_removed_frame(conv));
    n_log(LOG_INFO, "server: %s deleted a conversation of %zu members", c->user.c_str(), s.members.size());
    return 0;
}

// An admin sets a member's role; a conversation keeps at least one admin.
static int qvs_on_set_channel_role(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) {
    const uint8_t *conv = nullptr, *user = nullptr, *role = nullptr;
    if (!rec.fixed(QVS_TAG_CONV_ID, 16, &conv) || !rec.fixed(QVS_TAG_MEMBER, 16, &user) || !rec.fixed(QVS_TAG_ROLE, 1, &role))
        return -1;
    standing s;
    const char *bad = stand(ctx, c, conv, &s);
    const qvs_conv_member *target = *bad ? nullptr : member_in(s.members, user);
    if (!*bad && s.me->role != ROLE_ADMIN) bad = "a member who is not its admin";
    else if (!*bad && *role > ROLE_MAX) bad = "a role there is not";
    else if (!*bad && !target) bad = "a user who is not a member";
    if (!*bad && target->role == ROLE_ADMIN && *role != ROLE_ADMIN) {
        size_t admins = 0;
        for (const qvs_conv_member &m : s.members) admins += m.role == ROLE_ADMIN ? 1 : 0;
        if (admins == 1) bad = "its last admin stepping down";
    }
    if (!*bad && qvs_conv_set_role(ctx->store, conv, user, *role) != 0) bad = "a store failure";
    if (*bad) return qvs_refuse_conv(ctx, c, conv, "a role change", bad);
    if (qvs_conv_members(ctx->store, conv, &s.members) == 0) qvs_push_conv_info(ctx, conv, s.members);
    qvs_push_to_users(ctx, users_of(s.members), 0, qvs_frame_builder(QV_FT_ROLES_CHANGED).take());
    return 0;
}

// Mute or unmute: a muted member's envelopes in the conversation are refused
// until it is unmuted; every member device learns the flag.
static int qvs_on_mod_action(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) {
    const uint8_t *conv = nullptr, *user = nullptr, *action = nullptr;
    if (!rec.fixed(QVS_TAG_CONV_ID, 16, &conv) || !rec.fixed(QVS_TAG_MEMBER, 16, &user) || !rec.fixed(QVS_TAG_ACTION, 1, &action))
        return -1;
    standing s;
    const char *bad = stand(ctx, c, conv, &s);
    const qvs_conv_member *target = *bad ? nullptr : member_in(s.members, user);
    if (!*bad && *action != ACTION_MUTE && *action != ACTION_UNMUTE) bad = "an action there is not";
    else if (!*bad && !target) bad = "a user who is not a member";
    else if (!*bad && !outranks(ctx, *s.me, conv, target)) bad = "a member without the role over that member";
    if (!*bad && qvs_conv_set_muted(ctx->store, conv, user, *action == ACTION_MUTE) != 0) bad = "a store failure";
    if (*bad) return qvs_refuse_conv(ctx, c, conv, "a moderation action", bad);
    if (qvs_conv_members(ctx->store, conv, &s.members) == 0) qvs_push_conv_info(ctx, conv, s.members);
    return 0;
}

// A member's messages the server took after a time (0: all) are no longer
// kept: devices that have not synced them never get them, and back-fill and
// deep search no longer find them. Anyone may purge its own; the role is
// needed for another's, also for one no longer a member.
static int qvs_on_purge(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) {
    const uint8_t *conv = nullptr, *user = nullptr, *since = nullptr;
    if (!rec.fixed(QVS_TAG_CONV_ID, 16, &conv) || !rec.fixed(QVS_TAG_MEMBER, 16, &user) || !rec.fixed(QVS_TAG_SINCE, 8, &since))
        return -1;
    standing s;
    const char *bad = stand(ctx, c, conv, &s);
    if (!*bad && std::memcmp(user, c->user_id, 16) != 0 && !outranks(ctx, *s.me, conv, member_in(s.members, user)))
        bad = "a member without the role over that user";
    uint64_t gone = 0;
    if (!*bad && qvs_conv_purge(ctx->store, conv, user, qv_bytes::get_be64(since), &gone) != 0) bad = "a store failure";
    if (*bad) return qvs_refuse_conv(ctx, c, conv, "a purge", bad);
    n_log(LOG_INFO, "server: %s purged %llu messages of a member", c->user.c_str(), static_cast<unsigned long long>(gone));
    return 0;
}

/* ---- the frames this file serves ---- */

// Each change reaches every member device (CONV_INFO, ROLES_CHANGED, or
// CONV_REMOVED for a deleted channel); a purge answers nothing. A refused
// request is answered to the asking device alone with what the server
// holds: CONV_INFO when it is a member (its own view set right),
// CONV_REMOVED when the server has no such conversation, nothing to one
// taken out of it (qvs_refuse_conv).
namespace {
constexpr qvs_frame_handler MODERATION_FRAMES[] = {
    {QV_FT_DELETE_CHANNEL,   QVS_SIGNED_IN, qvs_on_delete_channel},
    {QV_FT_SET_CHANNEL_ROLE, QVS_SIGNED_IN, qvs_on_set_channel_role},
    {QV_FT_MOD_ACTION,       QVS_SIGNED_IN, qvs_on_mod_action},
    {QV_FT_PURGE,            QVS_SIGNED_IN, qvs_on_purge},
};
}  // namespace

const std::span<const qvs_frame_handler> QVS_MODERATION_FRAMES{MODERATION_FRAMES};
