// The worker's command queue and command application, on a worker record put
// together by hand (no thread): queue limits, the frame each kind sends through
// a session signed in to a scripted server, the result copies, the send ring
// running full under a burst of texts, wiping, the queueing functions' rules,
// and the syncs a held cursor brings.
#include "client_search.h"
#include "client_send.h"
#include "dm_support.h"
#include "session_support.h"
#include "signed_in_support.h"
#include "worker_internal.h"
#include "worker_record_support.h"

#include <cstring>
#include <functional>
#include <string>

using namespace qvtest;

namespace {

const bytes PEER = rep(0xB2, 16), USER = rep(0x22, 16), INST = rep(0x11, 16), CODE = rep(0x55, 16), TOKEN = rep(0x44, 32),
            G = rep(0x61, 16), G2 = rep(0x62, 16), G3 = rep(0x63, 16), NEWC = rep(0x64, 16), CH = rep(0x65, 16),
            CHD = rep(0x66, 16), NOCONV = rep(0x67, 16), DEVX = rep(0x71, 32), DEVED = rep(0x72, 32);
const bytes KEY = rep(0x3C, 32);

quorvane_wcmd *rec(int32_t kind, const bytes &conv = {}) {
    auto *c = static_cast<quorvane_wcmd *>(std::calloc(1, sizeof(quorvane_wcmd)));
    c->kind = kind;
    if (!conv.empty()) std::memcpy(c->conv, conv.data(), 16);
    return c;
}
quorvane_wcmd *with_text(quorvane_wcmd *c, const char *t, const char *t2 = nullptr) {
    c->text = strdup(t);
    if (t2) c->text2 = strdup(t2);
    return c;
}
quorvane_wcmd *with_id(quorvane_wcmd *c, const bytes &id) {
    std::memcpy(c->id, id.data(), 16);
    return c;
}
quorvane_wcmd *with_members(quorvane_wcmd *c, std::initializer_list<quorvane_member> m) {
    c->members = static_cast<quorvane_member *>(std::calloc(m.size(), sizeof(quorvane_member)));
    size_t i = 0;
    for (const quorvane_member &x : m) c->members[i++] = x;
    c->member_count = m.size();
    return c;
}

quorvane_member member_of(const bytes &user, const quorvane_device_keys &k) {
    quorvane_member m{};
    std::memcpy(m.user_id, user.data(), 16);
    std::memcpy(m.identity, k.identity_pub, 32);
    m.device_count = 1;
    std::memcpy(m.devices[0], k.device_x25519_pub, 32);
    std::memcpy(m.devices[0] + 32, k.device_ed25519_pub, 32);
    return m;
}

bool contains(const bytes &hay, const bytes &needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// The values of every TLV with this tag in a frame's body.
std::vector<bytes> tlvs(const bytes &f, uint8_t tag) {
    std::vector<bytes> out;
    for (size_t p = 8; p + 5 <= f.size();) {
        const size_t len = (size_t(f[p + 1]) << 24) | (size_t(f[p + 2]) << 16) | (size_t(f[p + 3]) << 8) | f[p + 4];
        if (p + 5 + len > f.size()) break;
        if (f[p] == tag) out.emplace_back(f.begin() + p + 5, f.begin() + p + 5 + len);
        p += 5 + len;
    }
    return out;
}

quorvane_ms_msgrec msg_by(const bytes &conv, const bytes &author, uint64_t id, const char *text) {
    quorvane_ms_msgrec m{};
    std::memcpy(m.conv_id, conv.data(), 16);
    std::memcpy(m.author, author.data(), 16);
    m.msg_id = id;
    m.time = 1;
    m.type = QV_MSG_TEXT;
    m.text_len = std::strlen(text);
    std::memcpy(m.text, text, m.text_len);
    return m;
}

// Applies and pumps until the queue is empty, the way the connected run does.
void drain(Wk &wk, Remote &r) {
    EXPECT_TRUE(wait_until(
        [&] {
            wk.apply(r.cs.get());
            quorvane_cs_pump(r.cs.get());
            return wk.queued() == 0;
        },
        kWaitMs));
}

bytes id_of(int i) {
    bytes b = rep(0xE0, 16);
    b[15] = static_cast<uint8_t>(i);
    return b;
}

size_t count_type(const std::vector<bytes> &frames, uint8_t type) {
    size_t n = 0;
    for (const bytes &f : frames) n += f.size() >= 8 && f[3] == type;
    return n;
}

}  // namespace

// The 257th record is refused and freed (the sanitizers see no leak), one pass
// makes room again, and nothing is accepted without a store.
TEST(WorkerQueue, LimitsAndStore) {
    Local l;
    Wk wk(l.ms, &l.keys.k);
    for (size_t i = 0; i < QV_WCMD_QUEUE_MAX; i++) ASSERT_EQ(cmd_enqueue(wk.w, with_text(rec(QV_WCMD_NONE_57), "held")), 0) << i;
    EXPECT_EQ(cmd_enqueue(wk.w, with_text(rec(QV_WCMD_NONE_57), "refused")), -1);
    EXPECT_EQ(quorvane_worker_sync(wk.w), -1);
    EXPECT_EQ(wk.queued(), QV_WCMD_QUEUE_MAX);
    wk.apply(l.cs.get());
    EXPECT_EQ(wk.queued(), 0u);
    EXPECT_EQ(wk.w->cmd_head, nullptr);
    EXPECT_EQ(wk.w->cmd_tail, nullptr);
    EXPECT_EQ(quorvane_worker_sync(wk.w), 0);
    EXPECT_EQ(wk.queued(), 1u);

    Wk none(nullptr, &l.keys.k);
    EXPECT_EQ(cmd_enqueue(none.w, with_text(rec(QV_WCMD_SEND_TEXT, G), "no store")), -1);
    EXPECT_EQ(quorvane_worker_send_text(none.w, G.data(), "no store"), -1);
    EXPECT_EQ(none.queued(), 0u);
    EXPECT_EQ(cmd_enqueue(nullptr, with_text(rec(QV_WCMD_SEND_TEXT, G), "no worker")), -1);
    EXPECT_EQ(quorvane_worker_sync(nullptr), -1);
}

// Coming back on-line wakes the worker from whatever nap it is in (the
// network wait's 500 ms one included); staying on-line or going off-line
// does not.
TEST(WorkerQueue, GoingOnlineWakesTheWorker) {
    Wk wk(nullptr, nullptr);
    struct Step {
        int online, offline, woken;
    } const steps[] = {{1, 0, 0}, {0, 1, 0}, {0, 1, 0}, {1, 0, 1}, {1, 0, 0}};
    for (size_t i = 0; i < std::size(steps); i++) {
        wk.w->wake = 0;
        quorvane_worker_set_online(wk.w, steps[i].online);
        EXPECT_EQ(quorvane_worker_offline(wk.w), steps[i].offline) << i;
        EXPECT_EQ(wk.w->wake, steps[i].woken) << i;
    }
}

// Every kind, queued at once and applied in order: the frame it sends (type
// and an identifying field), or its local effect; kinds past 61 are skipped.
TEST(WorkerApply, EveryKindInOrder) {
    Remote r;
    Keys peer;
    ASSERT_NO_FATAL_FAILURE(r.start());
    quorvane_msgstore *ms = r.ms;
    for (const bytes &c : {G, G2, G3, CHD}) ASSERT_EQ(quorvane_msgstore_put_conv(ms, c.data(), KEY.data()), 0);
    quorvane_ms_msgrec m = msg_by(G, PEER, 7, "hi");
    ASSERT_EQ(quorvane_msgstore_add_msg(ms, &m), 1);
    m = msg_by(G, OWN, 900, "mine");
    ASSERT_EQ(quorvane_msgstore_add_msg(ms, &m), 1);
    ASSERT_EQ(quorvane_msgstore_set_self_profile(ms, "me", ""), 0);
    Wk wk(ms, &r.keys.k);
    const quorvane_member pm = member_of(PEER, peer.k);
    quorvane_member own{};
    std::memcpy(own.user_id, OWN.data(), 16);

    struct Row {
        quorvane_wcmd *c;
        int type;                   // frame type, or -1 for none
        std::vector<bytes> needles; // each inside the frame
    };
    auto k = [](quorvane_wcmd *c, const bytes &key) { std::memcpy(c->key, key.data(), 32); return c; };
    auto ref = [](quorvane_wcmd *c, const bytes &v) { std::memcpy(c->ref, v.data(), v.size()); return c; };
    auto val = [](quorvane_wcmd *c, uint64_t v, uint32_t v32 = 0, uint8_t flag = 0) {
        c->value = v;
        c->value32 = v32;
        c->flag = flag;
        return c;
    };
    quorvane_wcmd *k0 = rec(QV_WCMD_REQUEST_PREKEYS);
    std::strcpy(k0->name, "bob");
    quorvane_wcmd *k38 = with_id(rec(QV_WCMD_ADMIN_SET_MOD_SCOPE), USER);
    k38->list = static_cast<uint8_t(*)[16]>(std::calloc(1, 16));
    k38->list_count = 1;
    const std::vector<Row> table = {
        {k0, 6, {tlv(1, bytes{'b', 'o', 'b'})}},
        {with_members(k(rec(QV_WCMD_CREATE_CONV, NEWC), KEY), {member_of(OWN, r.keys.k), pm}), 24, {NEWC}},
        {with_text(rec(QV_WCMD_SEND_TEXT, G), "hello"), 7, {G}},
        {rec(QV_WCMD_SYNC), 8, {}},
        {with_text(rec(QV_WCMD_SET_CONV_LABEL, G), "lab"), -1, {}},
        {k(with_id(rec(QV_WCMD_SET_PEER, G3), PEER), KEY), -1, {}},
        {rec(QV_WCMD_SEND_TYPING, G), 13, {tlv(17, G)}},
        {rec(QV_WCMD_MARK_READ, G), 14, {tlv(17, G), tlv(21, be64(7))}},
        {rec(QV_WCMD_SEND_PROFILE, G), 7, {G}},
        {with_text(rec(QV_WCMD_SET_GROUP_NAME, G), "grp"), 7, {G}},
        {with_members(k(rec(QV_WCMD_GROUP_REKEY, G2), rep(0x3D, 32)), {pm}), QV_FT_GROUP_KEY, {G2}},
        {with_text(rec(QV_WCMD_SEND_SYSTEM, G), "sys"), 7, {G}},
        {with_members(k(rec(QV_WCMD_GROUP_LEAVE, G3), rep(0x3E, 32)), {pm}), QV_FT_GROUP_KEY, {G3}},
        {rec(QV_WCMD_CHANNEL_LIST), 30, {}},
        {rec(QV_WCMD_CHANNEL_JOIN, G), 31, {tlv(17, G)}},
        {with_members(k(val(rec(QV_WCMD_CREATE_CHANNEL, CH), 0, 0), KEY), {pm}), 29, {CH}},
        {rec(QV_WCMD_ADMIN_LIST_PENDING), 20, {}},
        {val(with_id(rec(QV_WCMD_ADMIN_APPROVE), USER), 0, 0, 1), 21, {tlv(14, USER)}},
        {val(with_id(rec(QV_WCMD_ADMIN_SET_ROLE), USER), 0, 0, 2), 25, {tlv(14, USER)}},
        {rec(QV_WCMD_ADMIN_LIST_USERS), 34, {}},
        {val(with_id(rec(QV_WCMD_DELETE_MESSAGE, G), OWN), 900), 7, {G}},
        {val(with_id(with_text(rec(QV_WCMD_REACT, G), "ok"), PEER), 7, 0, 1), 7, {G}},
        {val(with_id(with_text(rec(QV_WCMD_SEND_REPLY, G), "re"), PEER), 7), 7, {G}},
        {val(with_text(rec(QV_WCMD_SEND_EDIT, G), "ed"), 900), 7, {G}},
        {val(with_id(rec(QV_WCMD_MOD_ACTION, G), USER), 0, 0, 1), 27, {tlv(17, G), tlv(19, USER)}},
        {rec(QV_WCMD_DELETE_CHANNEL, CHD), 35, {tlv(17, CHD)}},
        {val(with_id(rec(QV_WCMD_SET_CHANNEL_ROLE, G), USER), 0, 0, 1), 26, {tlv(17, G), tlv(19, USER)}},
        {val(with_id(rec(QV_WCMD_PURGE_MESSAGES, G), USER), 3), 36, {tlv(17, G), tlv(19, USER)}},
        {rec(QV_WCMD_CHANNEL_JOIN_LIST, G), 32, {tlv(17, G)}},
        {with_id(rec(QV_WCMD_CHANNEL_JOIN_DENY, G), USER), 33, {tlv(17, G), tlv(14, USER)}},
        {val(rec(QV_WCMD_RETENTION_GET, G), 0, 0, 1), 37, {tlv(17, G)}},
        {val(rec(QV_WCMD_RETENTION_SET, G), 0, 30, 1), 38, {tlv(17, G)}},
        {with_members(rec(QV_WCMD_GROUP_ADD, G2), {pm}), QV_FT_GROUP_KEY, {G2}},
        {rec(QV_WCMD_AUTO_ROLES_GET, G), 39, {tlv(17, G)}},
        {val(rec(QV_WCMD_AUTO_ROLES_SET, G), 0, 5), 40, {tlv(17, G)}},
        {ref(rec(QV_WCMD_REVOKE_DEVICE), cat({DEVX, DEVED})), 42, {bytes{52, 0, 0, 0, 16}}},  // the device id the keys give,
        {ref(with_members(rec(QV_WCMD_GROUP_REKEY_EXCLUDE, G2), {pm}), DEVX), QV_FT_GROUP_KEY, {G2}},
        {with_text(rec(QV_WCMD_REGISTER_PUSH), "tok"), 45, {tlv(54, bytes{'t', 'o', 'k'})}},
        {k38, 28, {USER}},
        {rec(QV_WCMD_INSTANCE_JOIN, CODE), 47, {tlv(63, CODE)}},
        {rec(QV_WCMD_INSTANCE_LEAVE, INST), 48, {tlv(56, INST)}},
        {val(rec(QV_WCMD_INVITE_CREATE, INST), 5, 6), 49, {tlv(56, INST)}},
        {rec(QV_WCMD_INVITE_LIST, INST), 50, {tlv(56, INST)}},
        {ref(rec(QV_WCMD_INVITE_REVOKE, INST), TOKEN), 51, {tlv(67, TOKEN)}},
        {with_text(rec(QV_WCMD_INSTANCE_META_SET, INST), "x"), 52, {tlv(56, INST)}},
        {ref(rec(QV_WCMD_CHANNEL_GROUP_SET, G), bytes{1, 2, 3}), 53, {tlv(69, bytes{1, 2, 3})}},
        {val(with_id(rec(QV_WCMD_INSTANCE_KICK, INST), USER), 0, 0, 1), 54, {tlv(56, INST), tlv(14, USER)}},
        {val(with_id(rec(QV_WCMD_INSTANCE_ROLE_SET, INST), USER), 0, 0, 2), 55, {tlv(56, INST), tlv(14, USER)}},
        {rec(QV_WCMD_INSTANCE_MEMBERS_GET, INST), 57, {tlv(56, INST)}},
        {rec(QV_WCMD_BACKFILL, G), 59, {tlv(17, G)}},
        {rec(QV_WCMD_DEEP_SEARCH), -1, {}},
        {with_text(rec(QV_WCMD_DELETE_ACCOUNT), "pw"), 60, {}},
        {with_text(rec(QV_WCMD_CHANGE_PASSWORD), "pw", "newpw"), 63, {}},
        {with_text(rec(QV_WCMD_CHANNEL_SET_LISTING, G), "lst"), 82, {tlv(17, G)}},
        {val(rec(QV_WCMD_MARK_READ_UPTO, G), 9), 83, {tlv(17, G), tlv(21, be64(9))}},
        {with_id(rec(QV_WCMD_REQUEST_PREKEYS_BY_ID_FOR_DM), USER), 6, {tlv(14, USER)}},
        {rec(QV_WCMD_DM_RESET, G), -1, {}},
        {rec(QV_WCMD_NONE_57, G), -1, {}},
        {rec(QV_WCMD_NONE_60, G), -1, {}},
        {val(with_text(rec(QV_WCMD_SEND_STICKER, G), "st"), 0, 1), 7, {G}},
        {with_text(rec(QV_WCMD_KINDS, G), "x"), -1, {}},
        {rec(-1, G), -1, {}},
    };
    std::vector<std::string> names;  // taken while the records are ours
    for (const Row &row : table) names.push_back(std::to_string(row.c->kind) + " " + wcmd_name(row.c->kind));
    for (size_t i = 0; i < table.size(); i++) ASSERT_EQ(cmd_enqueue(wk.w, table[i].c), 0) << names[i];
    drain(wk, r);

    std::vector<size_t> sending;
    for (size_t i = 0; i < table.size(); i++)
        if (table[i].type >= 0) sending.push_back(i);
    const auto got = r.wait_frames(sending.size());
    ASSERT_EQ(got.size(), sending.size());
    for (size_t i = 0; i < sending.size(); i++) {
        const Row &row = table[sending[i]];
        SCOPED_TRACE(names[sending[i]]);
        EXPECT_EQ(got[i][3], row.type);
        for (const bytes &n : row.needles) EXPECT_TRUE(contains(got[i], n)) << hex(n) << " in " << hex(got[i]);
    }
    char label[64] = {};
    EXPECT_GE(quorvane_msgstore_get_label(ms, G.data(), label, sizeof label), 0);
    EXPECT_STREQ(label, "lab");
    uint8_t peer_id[16], peer_key[32];
    EXPECT_EQ(quorvane_msgstore_get_peer(ms, G3.data(), peer_id, peer_key), -1);  // set, then the leave deleted it
    EXPECT_EQ(quorvane_msgstore_get_conv(ms, G3.data(), peer_key), 0);
    EXPECT_EQ(wk.w->for_dm, 1);     // request_prekeys_by_id_for_dm after request_prekeys
    EXPECT_EQ(wk.w->revoking, 1);
    EXPECT_EQ(bytes(wk.w->revoking_key, wk.w->revoking_key + 32), DEVX);
    ASSERT_NE(wk.w->pending_new_password, nullptr);
    EXPECT_STREQ(wk.w->pending_new_password, "newpw");
    EXPECT_EQ(wk.w->send_count, 0u);  // no send failed
}

// mark_read sends nothing while only our own messages are stored, then the
// highest counter of the others; instance_meta_set makes one tag per non-empty line.
TEST(WorkerApply, ReadReceiptAndTags) {
    Local l;
    Wk wk(l.ms, &l.keys.k);
    ASSERT_EQ(quorvane_msgstore_put_conv(l.ms, G.data(), KEY.data()), 0);
    for (uint64_t i = 1; i <= 3; i++) {
        quorvane_ms_msgrec m = msg_by(G, OWN, i, "mine");
        ASSERT_EQ(quorvane_msgstore_add_msg(l.ms, &m), 1);
    }
    ASSERT_EQ(cmd_enqueue(wk.w, rec(QV_WCMD_MARK_READ, G)), 0);
    wk.apply(l.cs.get());
    EXPECT_TRUE(ring_frames(l.cs.get()).empty());

    for (auto [author, id] : {std::pair{PEER, 4}, std::pair{USER, 2}, std::pair{OWN, 9}}) {
        quorvane_ms_msgrec m = msg_by(G, author, id, "x");
        ASSERT_EQ(quorvane_msgstore_add_msg(l.ms, &m), 1);
    }
    ASSERT_EQ(cmd_enqueue(wk.w, rec(QV_WCMD_MARK_READ, G)), 0);
    std::string many;
    for (int i = 0; i < 18; i++) many += (i == 1 ? std::string(60, 'y') : std::string("t").append(std::to_string(i))) + "\n";
    const struct {
        const char *text;
        std::vector<bytes> want;
    } tags[] = {
        {"a\n\nb", {bytes{0, 'a'}, bytes{1, 'b'}}},
        {"\n\n", {}},
        {nullptr, {}},
    };
    for (const auto &t : tags) {
        quorvane_wcmd *c = rec(QV_WCMD_INSTANCE_META_SET, INST);
        ASSERT_EQ(cmd_enqueue(wk.w, t.text ? with_text(c, t.text) : c), 0);
    }
    ASSERT_EQ(cmd_enqueue(wk.w, with_text(rec(QV_WCMD_INSTANCE_META_SET, INST), many.c_str())), 0);
    wk.apply(l.cs.get());

    const auto f = ring_frames(l.cs.get());
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[0][3], 14);
    EXPECT_EQ(tlvs(f[0], 21), std::vector<bytes>{be64(4)});
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(f[1 + i][3], 52);
        EXPECT_EQ(tlvs(f[1 + i], 61), tags[i].want) << i;
    }
    const auto cut = tlvs(f[4], 61);
    ASSERT_EQ(cut.size(), QV_CS_META_TAGS);
    EXPECT_EQ(cut[1].size(), 1 + 47u);
    EXPECT_EQ(cut[15], cat({u8(15), bytes{'t', '1', '5'}}));
}

// Kinds 49, 51 and 52 report a request that could not be sent through their
// result copies; a sent password change makes text2 the pending password, and
// while one waits for its answer another is not sent: that answer would seal
// the key file under the later password, which the server never took.
TEST(WorkerApply, ResultCopies) {
    {
        Local l;
        l.cs->state = QV_CS_FAILED;  // the connection has room; every request is refused
        Wk wk(l.ms, &l.keys.k);
        ASSERT_EQ(quorvane_msgstore_put_conv(l.ms, G.data(), KEY.data()), 0);
        wk.w->backfill_running = 1;
        wk.w->backfill_revision = 4;
        wk.w->pending_new_password = strdup("older");
        for (quorvane_wcmd *c : {rec(QV_WCMD_BACKFILL, G), with_text(rec(QV_WCMD_DELETE_ACCOUNT), "pw"),
                                 with_text(rec(QV_WCMD_CHANGE_PASSWORD), "pw", "newpw")})
            ASSERT_EQ(cmd_enqueue(wk.w, c), 0);
        wk.apply(l.cs.get());
        EXPECT_EQ(wk.queued(), 0u);
        EXPECT_EQ(wk.w->backfill_running, 0);
        EXPECT_EQ(wk.w->backfill_revision, 5u);
        EXPECT_EQ(wk.w->account_delete.ready, 1);
        EXPECT_EQ(wk.w->account_delete.value, 4);
        EXPECT_EQ(wk.w->pwchange.ready, 1);
        EXPECT_EQ(wk.w->pwchange.value, 4);
        EXPECT_STREQ(wk.w->pending_new_password, "older");
    }
    Local l;
    Wk wk(l.ms, &l.keys.k);
    ASSERT_EQ(cmd_enqueue(wk.w, with_text(rec(QV_WCMD_CHANGE_PASSWORD), "pw", "newpw")), 0);
    ASSERT_EQ(cmd_enqueue(wk.w, with_text(rec(QV_WCMD_CHANGE_PASSWORD), "pw", "later")), 0);
    wk.apply(l.cs.get());
    EXPECT_EQ(wk.w->pwchange.ready, 1);
    EXPECT_EQ(wk.w->pwchange.value, 4);
    EXPECT_STREQ(wk.w->pending_new_password, "newpw");
    EXPECT_EQ(count_type(ring_frames(l.cs.get()), 63), 1u);
}

// The connection's send ring nearly full when 200 texts are queued: a pass
// applies only what fits and keeps the rest, in order, until the ring drains;
// every text reaches the server and is stored in order. A send refused for
// another reason comes back as a failed send result and does not stop the rest.
TEST(WorkerApply, FullSendRingKeepsTexts) {
    uint64_t position = 0;
    Remote r(true, [&position](const bytes &f) {
        return f.size() >= 8 && f[3] == 7 ? frame_of(136, tlv(21, be64(++position))) : bytes{};
    });
    ASSERT_NO_FATAL_FAILURE(r.start());
    ASSERT_EQ(quorvane_msgstore_put_conv(r.ms, G.data(), KEY.data()), 0);
    Wk wk(r.ms, &r.keys.k);
    const size_t filler = QV_CNET_RING - 4;
    for (size_t i = 0; i < filler; i++) ASSERT_EQ(quorvane_cs_set_presence_public(r.cs.get(), 1), 0);
    ASSERT_EQ(quorvane_cs_send_room(r.cs.get()), 4u);

    constexpr int N = 200;
    ASSERT_EQ(quorvane_worker_send_text(wk.w, NOCONV.data(), "nowhere"), 0);  // no key held: refused at once
    for (int i = 0; i < N; i++) ASSERT_EQ(quorvane_worker_send_text(wk.w, G.data(), std::string("t").append(std::to_string(1000 + i)).c_str()), 0);
    wk.apply(r.cs.get());
    EXPECT_EQ(wk.queued(), size_t(N - 4));  // the failed one and four texts went; the rest waits
    EXPECT_EQ(quorvane_cs_send_room(r.cs.get()), 0u);
    pthread_mutex_lock(&wk.w->mu);
    ASSERT_EQ(wk.w->send_count, 1u);
    EXPECT_EQ(bytes(wk.w->send_ring[wk.w->send_head].conv_id, wk.w->send_ring[wk.w->send_head].conv_id + 16), NOCONV);
    EXPECT_EQ(wk.w->send_ring[wk.w->send_head].ok, 0);
    EXPECT_EQ(wk.w->cmd_failed_sends, 1u);
    pthread_mutex_unlock(&wk.w->mu);
    uint8_t conv[16];
    uint64_t counter = 9;
    int ok = 1;
    EXPECT_EQ(quorvane_worker_poll_send_result(wk.w, conv, &counter, &ok), 1);
    EXPECT_EQ(bytes(conv, conv + 16), NOCONV);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(quorvane_worker_poll_send_result(wk.w, conv, &counter, &ok), 0);

    drain(wk, r);
    const auto got = r.wait_frames(filler + N);
    EXPECT_EQ(count_type(got, 7), size_t(N));
    EXPECT_EQ(wk.w->send_count, 0u);
    ASSERT_EQ(quorvane_msgstore_msg_count(r.ms, G.data()), size_t(N));
    quorvane_ms_msgrec m{};
    uint64_t last = 0;
    for (int i = 0; i < N; i++) {
        ASSERT_EQ(quorvane_msgstore_msg_at(r.ms, G.data(), i, &m), 0);
        EXPECT_EQ(std::string(m.text, m.text_len), std::string("t").append(std::to_string(1000 + i)));
        EXPECT_GT(m.msg_id, last);
        last = m.msg_id;
    }
}

namespace {

struct Wiped {
    int calls = 0;
    bool all_zero = true;
    size_t text_len = 0, text2_len = 0;
};
Wiped g_wiped;

void probe(const quorvane_wcmd *c, const char *text, size_t tl, const char *text2, size_t t2l) {
    g_wiped.calls++;
    g_wiped.text_len += tl;
    g_wiped.text2_len += t2l;
    g_wiped.all_zero = g_wiped.all_zero && zero(c->key, 32) && (!text || zero(text, tl)) && (!text2 || zero(text2, t2l));
}

struct ProbeOn {
    ProbeOn() {
        g_wiped = {};
        qv_wcmd_wiped_probe = probe;
    }
    ~ProbeOn() { qv_wcmd_wiped_probe = nullptr; }
};

quorvane_wcmd *secret_rec() {
    quorvane_wcmd *c = with_text(rec(QV_WCMD_CHANGE_PASSWORD), "current-password", "next-password");
    std::memset(c->key, 0xAB, 32);
    c->members = static_cast<quorvane_member *>(std::calloc(2, sizeof(quorvane_member)));
    c->member_count = 2;
    c->list = static_cast<uint8_t(*)[16]>(std::calloc(3, 16));
    c->list_count = 3;
    return c;
}

}  // namespace

// Texts, second texts and keys are wiped before their memory goes back: on a
// plain free, on a refused enqueue, on a stop's flush; a password change that
// went out hands text2 over instead.
TEST(WorkerQueue, SecretsWiped) {
    ProbeOn on;
    wcmd_free(secret_rec());
    EXPECT_EQ(g_wiped.calls, 1);
    EXPECT_EQ(g_wiped.text_len, 16u);
    EXPECT_EQ(g_wiped.text2_len, 13u);
    EXPECT_TRUE(g_wiped.all_zero);

    Local l;
    {
        Wk wk(l.ms, &l.keys.k);
        g_wiped = {};
        for (int i = 0; i < 3; i++) ASSERT_EQ(cmd_enqueue(wk.w, secret_rec()), 0);
        wk.w->cmd_count = QV_WCMD_QUEUE_MAX;  // full: the next one is refused
        EXPECT_EQ(cmd_enqueue(wk.w, secret_rec()), -1);
        EXPECT_EQ(g_wiped.calls, 1);
        cmd_queue_flush(wk.w);
        EXPECT_EQ(g_wiped.calls, 4);
        EXPECT_EQ(g_wiped.text2_len, 4 * 13u);
        EXPECT_TRUE(g_wiped.all_zero);
        EXPECT_EQ(wk.w->cmd_count, 0u);
        EXPECT_EQ(wk.w->cmd_head, nullptr);

        g_wiped = {};
        ASSERT_EQ(cmd_enqueue(wk.w, secret_rec()), 0);
        wk.apply(l.cs.get());
        EXPECT_EQ(g_wiped.calls, 1);
        EXPECT_EQ(g_wiped.text_len, 16u);
        EXPECT_EQ(g_wiped.text2_len, 0u);  // moved, not freed
        EXPECT_TRUE(g_wiped.all_zero);
        EXPECT_STREQ(wk.w->pending_new_password, "next-password");
    }
}

// The queueing functions' own rules.
TEST(WorkerApi, MutatorRules) {
    Local l;
    Wk wk(l.ms, &l.keys.k);
    ASSERT_EQ(quorvane_msgstore_put_conv(l.ms, G.data(), KEY.data()), 0);
    const std::string max(QV_SEND_TEXT_MAX, 'a'), over(QV_SEND_TEXT_MAX + 1, 'a');
    const struct {
        const char *name;
        std::function<int()> call;
        int want;
    } table[] = {
        {"text empty", [&] { return quorvane_worker_send_text(wk.w, G.data(), ""); }, -1},
        {"text null", [&] { return quorvane_worker_send_text(wk.w, G.data(), nullptr); }, -1},
        {"text over", [&] { return quorvane_worker_send_text(wk.w, G.data(), over.c_str()); }, -1},
        {"text max", [&] { return quorvane_worker_send_text(wk.w, G.data(), max.c_str()); }, 0},
        {"system over", [&] { return quorvane_worker_send_system(wk.w, G.data(), over.c_str()); }, -1},
        {"system", [&] { return quorvane_worker_send_system(wk.w, G.data(), "s"); }, 0},
        {"reply empty", [&] { return quorvane_worker_send_reply(wk.w, G.data(), PEER.data(), 1, ""); }, -1},
        {"reply no author", [&] { return quorvane_worker_send_reply(wk.w, G.data(), nullptr, 1, "r"); }, -1},
        {"edit empty", [&] { return quorvane_worker_send_edit(wk.w, G.data(), nullptr, 1, ""); }, -1},
        {"react empty", [&] { return quorvane_worker_react(wk.w, G.data(), PEER.data(), nullptr, 1, "", 1); }, -1},
        {"delete no author", [&] { return quorvane_worker_delete_message(wk.w, G.data(), nullptr, nullptr, 1); }, -1},
        {"prekeys empty", [&] { return quorvane_worker_request_prekeys(wk.w, ""); }, -1},
        {"prekeys 33", [&] { return quorvane_worker_request_prekeys(wk.w, std::string(33, 'u').c_str()); }, -1},
        {"prekeys 32", [&] { return quorvane_worker_request_prekeys_for_dm(wk.w, std::string(32, 'u').c_str()); }, 0},
        {"null worker", [&] { return quorvane_worker_send_text(nullptr, G.data(), "x"); }, -1},
    };
    for (const auto &t : table) {
        SCOPED_TRACE(t.name);
        const size_t before = wk.queued();
        EXPECT_EQ(t.call(), t.want);
        EXPECT_EQ(wk.queued(), before + (t.want == 0));
        if (t.want == 0 && std::string(t.name) == "prekeys 32") {
            EXPECT_EQ(wk.tail()->flag, 1);
            EXPECT_EQ(std::string(wk.tail()->name), std::string(32, 'u'));
        }
    }

    // what the records carry
    const uint8_t dev[32] = {9, 9, 9};
    ASSERT_EQ(quorvane_worker_react(wk.w, G.data(), PEER.data(), dev, 5, "ok", 7), 0);
    EXPECT_EQ(wk.tail()->flag, 1);
    EXPECT_EQ(wk.tail()->kind, QV_WCMD_REACT);
    EXPECT_EQ(wk.tail()->value, 5u);
    EXPECT_EQ(bytes(wk.tail()->ref, wk.tail()->ref + 32), bytes(dev, dev + 32));
    EXPECT_STREQ(wk.tail()->text, "ok");
    ASSERT_EQ(quorvane_worker_send_edit(wk.w, G.data(), nullptr, 6, "e"), 0);
    EXPECT_TRUE(zero(wk.tail()->ref, 64));

    // a peer's verified identity replaced: texts are refused until the user looks
    Keys a, b;
    ASSERT_EQ(quorvane_msgstore_set_peer(l.ms, G.data(), PEER.data(), a.k.identity_pub), 0);
    ASSERT_EQ(quorvane_msgstore_set_verified(l.ms, G.data(), 1), 0);
    ASSERT_EQ(quorvane_msgstore_set_peer(l.ms, G.data(), PEER.data(), b.k.identity_pub), 0);
    ASSERT_EQ(quorvane_msgstore_identity_changed(l.ms, G.data()), 1);
    const size_t before = wk.queued();
    EXPECT_EQ(quorvane_worker_send_text(wk.w, G.data(), "hello"), -1);
    EXPECT_EQ(wk.queued(), before);
}

// Our own member goes first, only while connected: user id, identity key and
// this device's key pair; the caller's members follow unchanged.
TEST(WorkerApi, CreateConvOwnMemberFirst) {
    Local l;
    Wk wk(l.ms, &l.keys.k);
    Keys peer;
    const quorvane_member pm = member_of(PEER, peer.k);
    wk.w->status.code = QV_WS_RETRYING;
    EXPECT_EQ(quorvane_worker_create_conv(wk.w, NEWC.data(), KEY.data(), &pm, 1), -1);
    EXPECT_EQ(wk.queued(), 0u);
    wk.w->status.code = QV_WS_CONNECTED;
    EXPECT_EQ(quorvane_worker_create_conv(wk.w, NEWC.data(), nullptr, &pm, 1), -1);
    EXPECT_EQ(quorvane_worker_create_conv(wk.w, NEWC.data(), KEY.data(), nullptr, 1), -1);
    ASSERT_EQ(quorvane_worker_create_conv(wk.w, NEWC.data(), KEY.data(), &pm, 1), 0);
    const quorvane_wcmd *c = wk.tail();
    EXPECT_EQ(c->kind, QV_WCMD_CREATE_CONV);
    EXPECT_EQ(bytes(c->key, c->key + 32), KEY);
    ASSERT_EQ(c->member_count, 2u);
    const quorvane_member &own = c->members[0];
    EXPECT_EQ(bytes(own.user_id, own.user_id + 16), OWN);
    EXPECT_EQ(bytes(own.identity, own.identity + 32), bytes(l.keys.k.identity_pub, l.keys.k.identity_pub + 32));
    ASSERT_EQ(own.device_count, 1u);
    EXPECT_EQ(bytes(own.devices[0], own.devices[0] + 32), bytes(l.keys.k.device_x25519_pub, l.keys.k.device_x25519_pub + 32));
    EXPECT_EQ(bytes(own.devices[0] + 32, own.devices[0] + 64), bytes(l.keys.k.device_ed25519_pub, l.keys.k.device_ed25519_pub + 32));
    EXPECT_EQ(std::memcmp(&c->members[1], &pm, sizeof pm), 0);
    ASSERT_EQ(quorvane_worker_create_conv(wk.w, NEWC.data(), KEY.data(), nullptr, 0), 0);
    EXPECT_EQ(wk.tail()->member_count, 1u);
}

// Kind 1 starts the device sessions of a two-member conversation from the
// public slot only when the bundle is the other member's.
TEST(WorkerApply, CreateConvStartsSessionsFromSlot) {
    Keys peer;
    TempDir peer_dir;
    quorvane_msgstore *peer_ms = quorvane_msgstore_open(peer_dir.path.c_str(), kStoreSecret);
    ASSERT_NE(peer_ms, nullptr);
    const quorvane_peer_device pd = qvdm::publish_set(peer_ms, peer.k);
    quorvane_msgstore_close(peer_ms);
    const quorvane_member pm = member_of(PEER, peer.k);

    struct Case {
        bool theirs, taken;  // the peer's bundle; the screens took it before creating
    };
    for (const Case v : {Case{false, false}, Case{true, false}, Case{true, true}}) {
        const bool theirs = v.theirs;
        SCOPED_TRACE(std::string(theirs ? "the peer's bundle" : "someone else's bundle") + (v.taken ? ", taken" : ""));
        Local l;
        Wk wk(l.ms, &l.keys.k);
        quorvane_prekey_reply &b = wk.w->pub_prekeys.value;
        b.complete = 1;
        std::memcpy(b.user_id, (theirs ? PEER : USER).data(), 16);
        std::memcpy(b.identity, peer.k.identity_pub, 32);
        b.device_count = 1;
        quorvane_prekey_device &d = b.devices[0];
        std::memcpy(d.dev_x, pd.bundle.dev_x, 32);
        std::memcpy(d.dev_ed, pd.bundle.dev_ed, 32);
        d.has_spk = 1;
        d.spk_id = pd.bundle.spk_id;
        std::memcpy(d.spk, pd.bundle.spk, 32);
        std::memcpy(d.sig, pd.bundle.sig, 64);
        d.has_otk = pd.bundle.has_otk;
        d.otk_id = pd.bundle.otk_id;
        std::memcpy(d.otk, pd.bundle.otk, 32);
        wk.w->pub_prekeys.ready = 1;
        if (v.taken) {
            quorvane_prekey_reply out{};
            ASSERT_EQ(quorvane_worker_take_prekeys(wk.w, &out), 1);
            EXPECT_EQ(quorvane_worker_take_prekeys(wk.w, &out), 0);  // handed out once
        }
        ASSERT_EQ(quorvane_worker_create_conv(wk.w, NEWC.data(), KEY.data(), &pm, 1), 0);
        wk.apply(l.cs.get());
        EXPECT_EQ(count_type(ring_frames(l.cs.get()), 24), 1u);
        EXPECT_EQ(quorvane_msgstore_ratchet_devices(l.ms, NEWC.data(), nullptr, 0), theirs ? 1u : 0u);
    }
}

// A key for our own member goes to the account's devices as the server
// lists them: each kind that seals one (a new conversation or channel, a
// rekey, an added member) waits, with what is behind it, until the sign-in's
// list came, then seals the key to each listed device. One whose first
// member is not our own goes at once.
TEST(WorkerApply, AKeyForOurOwnMemberWaitsForTheAccountsDevices) {
    Keys peer;
    const struct {
        qv_wcmd_kind kind;
        const bytes &conv;
        uint8_t frame;
        bool own_first;
    } cases[] = {
        {QV_WCMD_CREATE_CONV, NEWC, QV_FT_CREATE_CONV, true},
        {QV_WCMD_CREATE_CHANNEL, CH, QV_FT_CREATE_CHANNEL, true},
        {QV_WCMD_GROUP_REKEY, G, QV_FT_GROUP_KEY, true},
        {QV_WCMD_GROUP_ADD, G, QV_FT_GROUP_KEY, true},
        {QV_WCMD_CREATE_CONV, NEWC, QV_FT_CREATE_CONV, false},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(std::string(wcmd_name(t.kind)) + (t.own_first ? "" : ", the peer first"));
        Local l;
        ASSERT_EQ(quorvane_msgstore_put_conv(l.ms, G.data(), KEY.data()), 0);
        Wk wk(l.ms, &l.keys.k);
        wk.w->own_bundle_known = 0;
        Keys other;
        auto sealed_keys = [&] {
            size_t n = 0;
            for (const bytes &f : ring_frames(l.cs.get()))
                if (f.size() >= 8 && f[3] == t.frame) n += tlvs(f, 51).size();
            return n;
        };
        const quorvane_member own = member_of(OWN, l.keys.k), pm = member_of(PEER, peer.k);
        quorvane_wcmd *c = t.own_first ? with_members(rec(t.kind, t.conv), {own, pm}) : with_members(rec(t.kind, t.conv), {pm, own});
        std::memcpy(c->key, KEY.data(), 32);
        ASSERT_EQ(cmd_enqueue(wk.w, c), 0);
        ASSERT_EQ(quorvane_worker_sync(wk.w), 0);
        wk.apply(l.cs.get());
        if (!t.own_first) {
            EXPECT_EQ(sealed_keys(), 2u) << "the key went at once, to the devices its members list";
            EXPECT_EQ(wk.w->cmd_count, 0u);
            continue;
        }
        EXPECT_TRUE(ring_frames(l.cs.get()).empty()) << "the key went before the account's devices were known";
        quorvane_prekey_reply &b = wk.w->own_bundle;
        std::memcpy(b.user_id, OWN.data(), 16);
        b.device_count = 2;
        for (size_t i = 0; i < 2; i++) {
            const quorvane_device_keys &k = i ? other.k : l.keys.k;
            std::memcpy(b.devices[i].dev_x, k.device_x25519_pub, 32);
            std::memcpy(b.devices[i].dev_ed, k.device_ed25519_pub, 32);
        }
        wk.w->own_bundle_known = 1;
        wk.apply(l.cs.get());
        EXPECT_EQ(sealed_keys(), 3u) << "the key sealed to both of the account's devices and the peer's";
        EXPECT_EQ(wk.w->cmd_count, 0u) << "the sync behind it went too";
    }
}

// A list that never comes holds the queue once per connection: past the
// wait, the creation goes sealed to this device alone, and so does the next
// one at once instead of waiting the whole time again. While the wait runs,
// the worker is not kept busy by it.
TEST(WorkerApply, TheDeviceListWaitIsSpentOncePerConnection) {
    Local l;
    Wk wk(l.ms, &l.keys.k);
    wk.w->own_bundle_known = 0;
    ASSERT_EQ(quorvane_worker_create_conv(wk.w, NEWC.data(), KEY.data(), nullptr, 0), 0);
    wk.apply(l.cs.get());
    ASSERT_EQ(wk.w->cmd_count, 1u);
    EXPECT_TRUE(worker_cmd_waits_own_list(wk.w));
    const uint64_t now = worker_now_ms();
    ASSERT_GT(now, 60000u);
    wk.w->own_wait_since_ms = now - 30001;  // the wait began 30 s ago
    EXPECT_FALSE(worker_cmd_waits_own_list(wk.w));
    wk.apply(l.cs.get());
    EXPECT_EQ(wk.w->cmd_count, 0u);
    EXPECT_EQ(count_type(ring_frames(l.cs.get()), 24), 1u) << "the first creation went";
    bytes second = NEWC;
    second[15] ^= 1;
    ASSERT_EQ(quorvane_worker_create_conv(wk.w, second.data(), KEY.data(), nullptr, 0), 0);
    wk.apply(l.cs.get());
    EXPECT_EQ(wk.w->cmd_count, 0u) << "the second did not wait again on the same connection";
    EXPECT_EQ(count_type(ring_frames(l.cs.get()), 24), 2u);
}

// A confirmation or removal sent again after a connection ended without its
// answer finds "nothing to do" when the first went through: the e-mail
// information that follows tells the screen which it was. One sent once is
// answered as the server said.
TEST(WorkerApply, AResentEmailRequestIsAnsweredByWhatTheServerHolds) {
    struct {
        const char *what;
        qv_email_kind kind;
        int resent;
        const char *address, *pending;
        int answer;
    } cases[] = {
        {"a confirmation that went through", QV_EMAIL_REQ_VERIFY, 1, "amy@example.org", "", 0},
        {"a confirmation that did not", QV_EMAIL_REQ_VERIFY, 1, "", "amy@example.org", 9},
        {"a removal that went through", QV_EMAIL_REQ_REMOVE, 1, "", "", 0},
        {"a removal that did not", QV_EMAIL_REQ_REMOVE, 1, "amy@example.org", "", 9},
        {"a confirmation sent once", QV_EMAIL_REQ_VERIFY, 0, "amy@example.org", "", 9},
    };
    for (const auto &v : cases) {
        SCOPED_TRACE(v.what);
        Local l;
        Wk wk(l.ms, &l.keys.k);
        quorvane_worker *w = wk.w;
        w->email_out = {v.kind, strdup("123456"), nullptr, 1, worker_now_ms(), v.resent};
        l.cs->account.email_ack.give(9);
        uint8_t code = 255;
        pthread_mutex_lock(&w->mu);
        worker_step_email(w, l.cs.get(), true);
        pthread_mutex_unlock(&w->mu);
        EXPECT_EQ(w->email_out.kind, QV_EMAIL_REQ_NONE) << "answered";
        if (!v.resent) {
            ASSERT_EQ(quorvane_worker_take_email_ack(w, &code), 1);
            EXPECT_EQ(code, v.answer);
            continue;
        }
        EXPECT_EQ(quorvane_worker_take_email_ack(w, &code), 0) << "held for the information";
        l.cs->account.email_info.fill([&](quorvane_email_info &i) {
            std::snprintf(i.address, sizeof i.address, "%s", v.address);
            std::snprintf(i.pending, sizeof i.pending, "%s", v.pending);
        });
        pthread_mutex_lock(&w->mu);
        worker_step_email(w, l.cs.get(), true);
        pthread_mutex_unlock(&w->mu);
        ASSERT_EQ(quorvane_worker_take_email_ack(w, &code), 1);
        EXPECT_EQ(code, v.answer);
    }
}

// A request with the password that waited five minutes for a connection is
// not sent: the screen is told it could not be done.
TEST(WorkerApply, AnEmailRequestTooOldIsNotSent) {
    Local l;
    Wk wk(l.ms, &l.keys.k);
    quorvane_worker *w = wk.w;
    const uint64_t now = worker_now_ms();
    ASSERT_GT(now, 300001u);
    w->email_req = {QV_EMAIL_REQ_SET, strdup("amy@example.org"), strdup("correct horse"), 1, now - 300001, 0};
    pthread_mutex_lock(&w->mu);
    worker_step_email(w, l.cs.get(), true);
    pthread_mutex_unlock(&w->mu);
    EXPECT_EQ(w->email_req.kind, QV_EMAIL_REQ_NONE);
    EXPECT_EQ(w->email_out.kind, QV_EMAIL_REQ_NONE) << "nothing sent";
    uint8_t code = 0;
    ASSERT_EQ(quorvane_worker_take_email_ack(w, &code), 1);
    EXPECT_EQ(code, 10);
}

// Kind 50 lists, newest first, the keyed group conversations whose history is
// not exhausted; equal ones keep store order, and only 64 are kept.
TEST(WorkerApply, DeepSearchFill) {
    Local l;
    Wk wk(l.ms, &l.keys.k);
    auto id = [](int i) { bytes b = rep(0xD0, 16); b[14] = uint8_t(i >> 8); b[15] = uint8_t(i); return b; };
    // 70 candidates: three with equal newest counters ahead of 67 distinct ones in a
    // mixed order; and two that do not qualify: no key, and a device session
    for (int i = 0; i < 70; i++) {
        const bytes c = id(i);
        ASSERT_EQ(quorvane_msgstore_put_conv(l.ms, c.data(), KEY.data()), 0);
        const uint64_t newest = i < 3 ? 100 : uint64_t((i * 37) % 67 + 1);
        quorvane_ms_msgrec m = msg_by(c, PEER, newest, "x");
        ASSERT_EQ(quorvane_msgstore_add_msg(l.ms, &m), 1);
    }
    const bytes locked = id(200), dm = id(201);
    ASSERT_EQ(quorvane_msgstore_put_conv_locked(l.ms, locked.data()), 0);
    ASSERT_EQ(quorvane_msgstore_put_conv(l.ms, dm.data(), KEY.data()), 0);
    const uint8_t state[8] = {1};
    ASSERT_EQ(quorvane_msgstore_put_ratchet(l.ms, dm.data(), DEVX.data(), state, sizeof state), 0);
    quorvane_ms_msgrec m = msg_by(dm, PEER, 1000, "x");
    ASSERT_EQ(quorvane_msgstore_add_msg(l.ms, &m), 1);

    wk.w->deep = static_cast<quorvane_deep *>(std::calloc(1, sizeof(quorvane_deep)));
    ASSERT_EQ(quorvane_deep_begin(wk.w->deep, "x", QV_SEARCH_TEXTS, 0, 0), 0);
    ASSERT_EQ(cmd_enqueue(wk.w, rec(QV_WCMD_DEEP_SEARCH)), 0);
    wk.apply(l.cs.get());
    EXPECT_EQ(wk.w->search_revision, 1u);
    const quorvane_deep *d = wk.w->deep;
    ASSERT_EQ(d->conv_count, QV_DEEP_CONV_MAX);
    for (int i = 0; i < 3; i++) EXPECT_EQ(bytes(d->convs[i].id, d->convs[i].id + 16), id(i)) << i;
    uint64_t prev = 100;
    for (size_t i = 3; i < QV_DEEP_CONV_MAX; i++) {
        quorvane_ms_msgrec last{};
        const size_t n = quorvane_msgstore_msg_count(l.ms, d->convs[i].id);
        ASSERT_EQ(quorvane_msgstore_msg_at(l.ms, d->convs[i].id, n - 1, &last), 0);
        EXPECT_LE(last.msg_id, prev) << i;
        prev = last.msg_id;
    }
    EXPECT_GT(prev, 3u);  // the oldest few fell out
    for (size_t i = 0; i < d->conv_count; i++) EXPECT_NE(bytes(d->convs[i].id, d->convs[i].id + 16), dm);

    // a search that already holds conversations is not filled again
    ASSERT_EQ(cmd_enqueue(wk.w, rec(QV_WCMD_DEEP_SEARCH)), 0);
    wk.apply(l.cs.get());
    EXPECT_EQ(wk.w->deep->conv_count, QV_DEEP_CONV_MAX);
    EXPECT_EQ(wk.w->search_revision, 2u);
}

// Through the worker: two look-ups asked one after the other, the first
// answered late. Its reply in the public slot is never handed to the second
// asker (by name or by id); it waits for its own, and the next reply takes
// its place. A user nobody holds is answered by name too.
TEST(WorkerApi, APrekeyReplyGoesOnlyToItsOwnAsker) {
    Local l;
    Wk wk(l.ms, &l.keys.k);
    // what the run does with each reply the session took
    auto route = [&](const bytes &frame) {
        l.feed(135, frame);
        quorvane_prekey_reply r{};
        ASSERT_EQ(quorvane_cs_take_prekeys(l.cs.get(), &r), 1);
        pthread_mutex_lock(&wk.w->mu);
        worker_route_prekeys(wk.w, l.cs.get(), r);
        pthread_mutex_unlock(&wk.w->mu);
    };
    ASSERT_EQ(quorvane_worker_request_prekeys(wk.w, "erin"), 0);
    ASSERT_EQ(quorvane_worker_request_prekeys(wk.w, "frank"), 0);
    ASSERT_EQ(quorvane_worker_request_prekeys_by_id_for_dm(wk.w, USER.data()), 0);
    ASSERT_EQ(quorvane_worker_request_prekeys(wk.w, "ghost"), 0);
    wk.w->last_sync = 5;  // a bundle for a direct chat is not held back for the first sync
    wk.apply(l.cs.get());
    route(cat({tlv(14, PEER), tlv(3, rep(1, 32)), tlv(4, rep(2, 32)), tlv(5, rep(3, 32))}));  // erin's, late

    quorvane_prekey_reply out{};
    EXPECT_EQ(quorvane_worker_take_prekeys_for(wk.w, "frank", nullptr, &out), 0);
    EXPECT_EQ(quorvane_worker_take_prekeys_for(wk.w, nullptr, PEER.data(), &out), 0);  // erin's id, but asked by name
    EXPECT_EQ(quorvane_worker_take_prekeys_for(wk.w, "erin", PEER.data(), &out), 0);     // one of the two, not both
    EXPECT_EQ(quorvane_worker_take_prekeys_for(wk.w, nullptr, nullptr, &out), 0);
    route(cat({tlv(14, USER), tlv(3, rep(4, 32)), tlv(4, rep(5, 32)), tlv(5, rep(6, 32))}));  // frank's: erin's is gone
    EXPECT_EQ(quorvane_worker_take_prekeys_for(wk.w, "erin", nullptr, &out), 0);
    ASSERT_EQ(quorvane_worker_take_prekeys_for(wk.w, "frank", nullptr, &out), 1);
    EXPECT_EQ(bytes(out.user_id, out.user_id + 16), USER);
    EXPECT_EQ(quorvane_worker_take_prekeys_for(wk.w, "frank", nullptr, &out), 0);  // once

    route(tlv(14, USER));  // asked by id; the user is gone
    EXPECT_EQ(quorvane_worker_take_prekeys_for(wk.w, "frank", nullptr, &out), 0);
    ASSERT_EQ(quorvane_worker_take_prekeys_for(wk.w, nullptr, USER.data(), &out), 1);
    EXPECT_EQ(out.complete, 0u);
    route(bytes{});  // no such user: only the name tells whose answer it is
    ASSERT_EQ(quorvane_worker_take_prekeys(wk.w, &out), 1);  // the plain take hands out any, with its asker
    EXPECT_EQ(out.asked_by, QV_PREKEY_ASKED_NAME);
    EXPECT_STREQ(out.asked_user, "ghost");
}

// The public prekey slot: a bundle asked for a direct message waits for the
// first sync or 10 s (not our own); it is handed out once.
TEST(WorkerApi, TakePrekeysAndRings) {
    FakeClock clock;
    Local l;
    Wk wk(l.ms, &l.keys.k);
    quorvane_prekey_reply out{};
    EXPECT_EQ(quorvane_worker_take_prekeys(wk.w, &out), 0);
    auto fill = [&](const bytes &user, int for_dm) {
        std::memcpy(wk.w->pub_prekeys.value.user_id, user.data(), 16);
        wk.w->pub_prekeys.value.device_count = 1;
        wk.w->pub_prekeys.ready = 1;
        wk.w->pub_prekeys_for_dm = for_dm;
        wk.w->pub_prekeys_ms = quorvane_engine_now_ms();
    };
    fill(PEER, 1);
    clock.advance(QV_DM_HOLD_LIMIT_MS - 1);
    EXPECT_EQ(quorvane_worker_take_prekeys(wk.w, &out), 0);
    clock.advance(1);
    EXPECT_EQ(quorvane_worker_take_prekeys(wk.w, &out), 1);
    EXPECT_EQ(bytes(out.user_id, out.user_id + 16), PEER);
    EXPECT_EQ(quorvane_worker_take_prekeys(wk.w, &out), 0);
    fill(OWN, 1);
    EXPECT_EQ(quorvane_worker_take_prekeys(wk.w, &out), 1);
    fill(PEER, 0);
    EXPECT_EQ(quorvane_worker_take_prekeys(wk.w, &out), 1);
    fill(PEER, 1);
    wk.w->last_sync = 5;
    EXPECT_EQ(quorvane_worker_take_prekeys(wk.w, &out), 1);

    // the notification ring wraps at 64
    wk.w->note_head = QV_WNOTE_RING - 1;
    wk.w->note_count = 2;
    wk.w->note_ring[QV_WNOTE_RING - 1].type = 1;
    wk.w->note_ring[0].type = 2;
    quorvane_notification n{};
    EXPECT_EQ(quorvane_worker_poll_notification(wk.w, &n), 1);
    EXPECT_EQ(n.type, 1);
    EXPECT_EQ(quorvane_worker_poll_notification(wk.w, nullptr), 1);
    EXPECT_EQ(quorvane_worker_poll_notification(wk.w, &n), 0);
    EXPECT_EQ(wk.w->note_head, 1u);

    int user = 0;
    quorvane_worker_set_notify_hook(wk.w, [](void *u) { ++*static_cast<int *>(u); }, &user);
    ASSERT_NE(wk.w->hook, nullptr);
    wk.w->hook(wk.w->hook_user);
    EXPECT_EQ(user, 1);
    quorvane_worker_set_notify_hook(wk.w, nullptr, nullptr);
    EXPECT_EQ(wk.w->hook, nullptr);

    // the send-result ring keeps the newest 128 when apply adds failures
    l.cs->state = QV_CS_FAILED;
    for (int i = 0; i < int(QV_WSEND_RING) + 2; i++) ASSERT_EQ(cmd_enqueue(wk.w, with_text(rec(QV_WCMD_SEND_TEXT, id_of(i)), "x")), 0);
    wk.apply(l.cs.get());
    EXPECT_EQ(wk.w->send_count, QV_WSEND_RING);
    uint8_t conv[16];
    int ok = 1;
    ASSERT_EQ(quorvane_worker_poll_send_result(wk.w, conv, nullptr, &ok), 1);
    EXPECT_EQ(conv[15], 2);
}

// The store callback runs with the mutex held, on the open store or null.
TEST(WorkerApi, WithStore) {
    Local l;
    Wk wk(l.ms, &l.keys.k);
    struct Seen {
        quorvane_worker *w;
        quorvane_msgstore *ms = nullptr;
        int busy = 0;
    } seen{wk.w};
    quorvane_worker_test_with_store(
        wk.w,
        [](quorvane_msgstore *ms, void *u) {
            auto *s = static_cast<Seen *>(u);
            s->ms = ms;
            s->busy = pthread_mutex_trylock(&s->w->mu);
            if (s->busy == 0) pthread_mutex_unlock(&s->w->mu);
        },
        &seen);
    EXPECT_EQ(seen.ms, l.ms);
    EXPECT_NE(seen.busy, 0);
}

// A held cursor brings a sync each interval, but none while one is out: the
// server drops a running stream for a newer request, so on a machine slower
// than the interval no stream would reach its end. The end lets the next go.
TEST(WorkerHoldSync, NoneGoesWhileOneIsOut) {
    Remote r;
    const bytes conv = rep(0x3C, 16);
    ASSERT_EQ(quorvane_msgstore_put_conv(r.ms, conv.data(), KEY.data()), 0);
    ASSERT_EQ(quorvane_msgstore_hold_at(r.ms, conv.data(), 10), 0);
    r.start();
    Wk wk(r.ms, &r.keys.k);
    wk.w->hold_sync_ms = 1000;
    uint64_t now = 1000;  // the run's clock, handed to the step
    auto step = [&] {
        pthread_mutex_lock(&wk.w->mu);
        step_hold_sync(wk.w, r.cs.get(), now);
        pthread_mutex_unlock(&wk.w->mu);
        now += 1000;
    };
    // the kinds of the first n frames the peer got, a ping left out (one may
    // go if the machine is slow enough between two steps)
    auto kinds = [&](size_t n) {
        std::vector<int> k;
        EXPECT_TRUE(wait_until(
            [&] {
                quorvane_cs_pump(r.cs.get());
                k.clear();
                for (const bytes &f : r.rec.all())
                    if (f[3] != QV_FT_PING && k.size() < n) k.push_back(f[3]);
                return k.size() == n;
            },
            kWaitMs));
        return k;
    };
    step();  // the interval is up: a sync goes
    step();  // up again, with that one out
    ASSERT_EQ(quorvane_cs_request_prekeys(r.cs.get(), "bob"), 0);  // behind whatever the steps sent
    EXPECT_EQ(kinds(2), (std::vector<int>{8, 6})) << "a sync went while one was out";
    // the stream brought the held envelope again, and ended
    ASSERT_EQ(quorvane_msgstore_hold_at(r.ms, conv.data(), 10), 0);
    const bytes end = frame_of(150, {});
    handle_authed_frame(r.cs.get(), end.data(), end.size());
    step();
    EXPECT_EQ(kinds(3), (std::vector<int>{8, 6, 8})) << "the end did not let the next one go";
}
