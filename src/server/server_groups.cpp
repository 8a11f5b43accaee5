// Key requests: a member device that lacks a conversation's key asks for it;
// the request goes to every other device of the members and is kept until a
// group key names that device, so members who come later can still answer.
#include "n_log.h"
#include "quorvane_x3dh.h"
#include "server_frames.h"
#include "server_handlers.h"

#include <algorithm>
#include <cstring>

namespace {

bool device_of(qvs_ctx *ctx, const uint8_t user_id[16], int64_t row, qvs_device *out) {
    std::vector<qvs_device> devs;
    if (qvs_account_devices(ctx->store, user_id, &devs) != 0) return false;
    for (const qvs_device &d : devs)
        if (d.row == row) {
            *out = d;
            return true;
        }
    return false;
}

// Frame 176 from what the server knows of the device, never from what it claimed.
bool request_frame(qvs_ctx *ctx, const qvs_key_request &kr, std::vector<uint8_t> *out) {
    qvs_account a{};
    qvs_device d{};
    int found = qvs_account_by_id(ctx->store, kr.user_id, &a);
    quorvane_cleanse(a.auth_hash, sizeof a.auth_hash);
    if (found != 1 || !device_of(ctx, kr.user_id, kr.dev, &d)) return false;
    qvs_frame_builder f(QV_FT_KEY_REQUEST_RELAY);
    f.put(QVS_TAG_CONV_ID, kr.conv_id, 16);
    f.put(QVS_TAG_USER_ID, kr.user_id, 16);
    f.put(QVS_TAG_IDENTITY, a.identity_pub, 32);
    f.put(QVS_TAG_DEV_X25519, d.x25519_pub, 32);
    f.put(QVS_TAG_DEV_ED25519, d.ed25519_pub, 32);
    f.put(QVS_TAG_CERT, d.cert, 64);
    *out = f.take();
    return true;
}

std::string pair_key(const uint8_t a[16], const uint8_t b[16]) {
    std::string k(reinterpret_cast<const char *>(a), 16);
    k.append(reinterpret_cast<const char *>(b), 16);
    return k;
}

constexpr uint64_t MINUTE_MS = 60000;
constexpr size_t PRUNE_AT = 4096;  // entries before those of past minutes are dropped

template <typename Map, typename Since>
void prune(Map *m, uint64_t now, Since since) {
    if (m->size() < PRUNE_AT) return;
    for (auto it = m->begin(); it != m->end();) it = now - std::min(now, since(it->second)) >= MINUTE_MS ? m->erase(it) : std::next(it);
}

}  // namespace

bool qvs_minute_take(std::unordered_map<std::string, qvs_ctx::minute_count> *m, const uint8_t conv[16], const uint8_t user[16],
                     uint64_t now, uint64_t limit) {
    prune(m, now, [](const qvs_ctx::minute_count &c) { return c.since_ms; });
    qvs_ctx::minute_count &c = (*m)[pair_key(conv, user)];
    if (c.n == 0 || now - std::min(now, c.since_ms) >= MINUTE_MS) c = {now, 0};
    if (c.n >= limit) return false;
    c.n++;
    return true;
}

bool qvs_key_ask_answered(qvs_ctx *ctx, const uint8_t conv[16], const uint8_t device[16], const uint8_t by[16], uint64_t now) {
    auto it = ctx->asks_open.find(pair_key(conv, device));
    if (it == ctx->asks_open.end() || now - std::min(now, it->second.asked_ms) >= MINUTE_MS) return false;
    for (const auto &u : it->second.answered_by)
        if (std::memcmp(u.data(), by, 16) == 0) return false;
    std::array<uint8_t, 16> who;
    std::memcpy(who.data(), by, 16);
    it->second.answered_by.push_back(who);
    return true;
}

static int qvs_on_key_request(qvs_ctx *ctx, qvs_conn *c, const qvs_records &rec) {
    const uint8_t *conv = nullptr;
    if (!rec.fixed(QVS_TAG_CONV_ID, 16, &conv)) return -1;
    qvs_key_request kr{};
    std::memcpy(kr.conv_id, conv, 16);
    std::memcpy(kr.user_id, c->user_id, 16);
    kr.dev = c->dev;
    qvs_device me{};
    std::vector<qvs_conv_member> members;
    std::vector<uint8_t> frame;
    const char *bad = "";
    const uint64_t now = qvs_wall_ms(ctx);
    if (qvs_conv_is_member(ctx->store, conv, c->user_id) != 1) bad = "not a member";
    else if (!qvs_minute_take(&ctx->key_asks, conv, c->user_id, now, QVS_KEY_ASKS_PER_MINUTE)) bad = "more requests than a minute allows";
    else if (!device_of(ctx, c->user_id, c->dev, &me) || quorvane_device_id(me.x25519_pub, me.ed25519_pub, kr.device_id) != 0 ||
             qvs_conv_members(ctx->store, conv, &members) != 0 || qvs_key_request_put(ctx->store, &kr) != 0 ||
             !request_frame(ctx, kr, &frame))
        bad = "a store failure";
    if (*bad) {
        n_log(LOG_NOTICE, "server: a key request of %s dropped: %s", c->user.c_str(), bad);
        return 0;
    }
    prune(&ctx->asks_open, now, [](const qvs_ctx::key_ask &a) { return a.asked_ms; });
    ctx->asks_open[pair_key(conv, kr.device_id)] = {now, {}};
    std::vector<std::vector<uint8_t>> users;
    for (const qvs_conv_member &m : members) users.emplace_back(m.user_id, m.user_id + 16);
    qvs_push_to_users(ctx, users, c->dev, frame);
    return 0;
}

// The requests still waiting in the user's conversations, from other users.
static int qvs_on_key_requests_again(qvs_ctx *ctx, qvs_conn *c, const qvs_records &) {
    std::vector<qvs_key_request> waiting;
    if (qvs_key_requests_for(ctx->store, c->user_id, &waiting) != 0) return 0;
    for (const qvs_key_request &kr : waiting) {
        std::vector<uint8_t> frame;
        if (request_frame(ctx, kr, &frame)) c->replies.push_back(std::move(frame));
    }
    return 0;
}

/* ---- the frames this file serves ---- */

// A key request goes to the conversation's other members as
// KEY_REQUEST_RELAY; KEY_REQUESTS_GET has the requests still waiting in the
// user's conversations sent again.
namespace {
constexpr qvs_frame_handler KEY_REQUEST_FRAMES[] = {
    {QV_FT_KEY_REQUEST,      QVS_SIGNED_IN, qvs_on_key_request},
    {QV_FT_KEY_REQUESTS_GET, QVS_SIGNED_IN, qvs_on_key_requests_again},
};
}  // namespace

const std::span<const qvs_frame_handler> QVS_KEY_REQUEST_FRAMES{KEY_REQUEST_FRAMES};
