// The worker's functions for channels, instances, invites, retention,
// automatic roles and administration, on a worker record without its thread
// and a session without a live connection: the exact request each one makes
// (golden bodies written by hand from the tag tables), the refusals and
// limits, the readers' copies, and the run's instance avatars.
#include "avatar_support.h"
#include "n_digest.h"
#include "worker_record_support.h"

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

using namespace qvtest;

namespace {

// Each id is one byte value repeated, so the golden bodies below can spell it with R; for example
// CH, sixteen bytes of 0x65, appears there as R("65", 16).
const bytes INST = rep(0x11, 16), USER = rep(0x22, 16), CH = rep(0x65, 16), G = rep(0x61, 16), CODE = rep(0x55, 16),
            TOKEN = rep(0x44, 32), PEER = rep(0xB2, 16), P2 = rep(0xB3, 16), P3 = rep(0xB4, 16), KEY = rep(0x3C, 32);

// Repeats one hex pair n times. R("11", 16) gives the 32 hex characters of INST, which is used
// both in the request bodies and in the avatar file name.
std::string R(const char *byte_hex, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) s += byte_hex;
    return s;
}

// One expected request: the worker call to make, the type byte its frame must carry, and its exact
// body as lowercase hex.
struct Golden {
    const char *name;
    std::function<int(quorvane_worker *)> call;
    // Compared against byte 3 of the frame the call adds to the ring.
    uint8_t type;
    std::string body;  // hex: tag, 4-byte length, value, for each record
};

// Channel, user and instance ids spelled out once.
const std::string ch = "1100000010" + R("65", 16), inst = "3800000010" + R("11", 16), user = "0e00000010" + R("22", 16),
                  conv = "1100000010" + R("61", 16);

}  // namespace

// Each function sends exactly the request the tag tables describe.
TEST(WorkerInstGolden, RequestBodies) {
    Local l;
    Wk wk(l.ms, &l.keys.k);
    // scope is a pointer to rows of 16 bytes. The scope lambdas capture it by reference, so it has
    // to point at two before the table is built.
    const uint8_t(*scope)[16] = nullptr;
    uint8_t two[2][16];
    // The row order fixes the body order: the "scope, two channels" body is ch and then conv, that
    // is CH and then G.
    std::memcpy(two[0], CH.data(), 16);
    std::memcpy(two[1], G.data(), 16);
    scope = two;
    // Worked examples from the rows: "General" is tag 0x63, length 7, then its seven ASCII bytes.
    // "a\n\nb" skips the empty line and gives two 0x3d records holding an index and a letter, 00
    // 61 and 01 62. 1700000000000 is the 8-byte big-endian 0000018bcfe56800, and 5 is 00000005.
    // Retention 86400 is 00015180 and 3600 is 00000e10. A limit of 0, a null listing or an empty
    // listing leaves its record out entirely.
    const Golden rows[] = {
        {"channel list", [](quorvane_worker *w) { return quorvane_worker_channel_list(w); }, 0x1E, ""},
        {"listing", [](quorvane_worker *w) { return quorvane_worker_channel_set_listing(w, CH.data(), "General"); }, 0x52,
         ch + "6300000007" "47656e6572616c"},
        {"unlisting", [](quorvane_worker *w) { return quorvane_worker_channel_set_listing(w, CH.data(), nullptr); }, 0x52, ch},
        {"unlisting, empty", [](quorvane_worker *w) { return quorvane_worker_channel_set_listing(w, CH.data(), ""); }, 0x52, ch},
        {"join request", [](quorvane_worker *w) { return quorvane_worker_channel_join(w, CH.data()); }, 0x1F, ch},
        {"join list", [](quorvane_worker *w) { return quorvane_worker_channel_join_list(w, CH.data()); }, 0x20, ch},
        {"join deny", [](quorvane_worker *w) { return quorvane_worker_channel_join_deny(w, CH.data(), USER.data()); }, 0x21, ch + user},
        {"tags a, b", [](quorvane_worker *w) { return quorvane_worker_instance_meta_set(w, INST.data(), "a\n\nb"); }, 0x34,
         inst + "3d000000020061" "3d000000020162"},
        {"no tags", [](quorvane_worker *w) { return quorvane_worker_instance_meta_set(w, INST.data(), nullptr); }, 0x34, inst},
        {"category", [](quorvane_worker *w) { return quorvane_worker_channel_group_set(w, CH.data(), 2, 7, 1); }, 0x35,
         ch + "4500000003020701"},
        {"ban", [](quorvane_worker *w) { return quorvane_worker_instance_kick(w, INST.data(), USER.data(), 1); }, 0x36,
         inst + user + "460000000101"},
        {"instance role", [](quorvane_worker *w) { return quorvane_worker_instance_role_set(w, INST.data(), USER.data(), 2); }, 0x37,
         inst + user + "0f0000000102"},
        {"join instance", [](quorvane_worker *w) { return quorvane_worker_instance_join(w, CODE.data()); }, 0x2F, "3f00000010" + R("55", 16)},
        {"leave instance", [](quorvane_worker *w) { return quorvane_worker_instance_leave(w, INST.data()); }, 0x30, inst},
        {"invite, both limits", [](quorvane_worker *w) { return quorvane_worker_invite_create(w, INST.data(), 1700000000000ull, 5); }, 0x31,
         inst + "40000000080000018bcfe56800" "410000000400000005"},
        {"invite, no limits", [](quorvane_worker *w) { return quorvane_worker_invite_create(w, INST.data(), 0, 0); }, 0x31, inst},
        {"invite list", [](quorvane_worker *w) { return quorvane_worker_invite_list(w, INST.data()); }, 0x32, inst},
        {"invite revoke", [](quorvane_worker *w) { return quorvane_worker_invite_revoke(w, INST.data(), TOKEN.data()); }, 0x33,
         inst + "4300000020" + R("44", 32)},
        {"members", [](quorvane_worker *w) { return quorvane_worker_instance_members_get(w, INST.data()); }, 0x39, inst},
        {"retention, server", [](quorvane_worker *w) { return quorvane_worker_retention_get(w, nullptr); }, 0x25, ""},
        {"retention, conversation", [](quorvane_worker *w) { return quorvane_worker_retention_get(w, G.data()); }, 0x25, conv},
        {"set retention, server", [](quorvane_worker *w) { return quorvane_worker_retention_set(w, nullptr, 86400); }, 0x26,
         "2b0000000400015180"},
        {"set retention, conversation", [](quorvane_worker *w) { return quorvane_worker_retention_set(w, G.data(), 3600); }, 0x26,
         conv + "2b0000000400000e10"},
        {"auto roles", [](quorvane_worker *w) { return quorvane_worker_auto_roles_get(w, CH.data()); }, 0x27, ch},
        {"set auto roles", [](quorvane_worker *w) { return quorvane_worker_auto_roles_set(w, CH.data(), 6); }, 0x28,
         ch + "2c0000000400000006"},
        {"pending accounts", [](quorvane_worker *w) { return quorvane_worker_admin_list_pending(w); }, 0x14, ""},
        {"users", [](quorvane_worker *w) { return quorvane_worker_admin_list_users(w); }, 0x22, ""},
        {"approve", [](quorvane_worker *w) { return quorvane_worker_admin_approve(w, USER.data(), 1); }, 0x15, user + "230000000101"},
        {"server role", [](quorvane_worker *w) { return quorvane_worker_admin_set_role(w, USER.data(), 2); }, 0x19, user + "0f0000000102"},
        {"scope, two channels", [&](quorvane_worker *w) { return quorvane_worker_admin_set_mod_scope(w, USER.data(), 0, scope, 2); }, 0x1C,
         user + "250000000100" + ch + conv},
        {"scope, all", [&](quorvane_worker *w) { return quorvane_worker_admin_set_mod_scope(w, USER.data(), 7, scope, 2); }, 0x1C,
         user + "250000000101"},
    };
    // Each row must return 0 and add exactly one frame. The body is compared from offset 8 to the
    // end of the frame, after an 8-byte head whose byte 3 is the type.
    for (const Golden &g : rows) {
        SCOPED_TRACE(g.name);
        // The count is taken before each call, so a row that sent two frames or none fails even
        // though earlier rows left frames in the ring.
        const size_t before = ring_frames(l.cs.get()).size();
        ASSERT_EQ(g.call(wk.w), 0);
        wk.apply(l.cs.get());
        const auto f = ring_frames(l.cs.get());
        ASSERT_EQ(f.size(), before + 1);
        const bytes &last = f.back();
        // Guards the offset-8 slice below from reading past a short frame.
        ASSERT_GE(last.size(), 8u);
        EXPECT_EQ(last[3], g.type);
        EXPECT_EQ(hex(last.data() + 8, last.size() - 8), g.body);
    }
}

// Refusals queue nothing; the limits hold at n and n + 1.
TEST(WorkerInstRules, RefusalsAndLimits) {
    Local l;
    Wk wk(l.ms, &l.keys.k);
    // All 33 rows start zeroed and are shared by the limit rows, so 32 and 33 differ only in the
    // count passed.
    uint8_t ids[33][16] = {};
    struct Row {
        const char *name;
        std::function<int(quorvane_worker *)> call;
        // want is the return code; only a 0 may add one queued command.
        int want;
    } const rows[] = {
        {"32 scope ids", [&](quorvane_worker *w) { return quorvane_worker_admin_set_mod_scope(w, USER.data(), 0, ids, 32); }, 0},
        {"33 scope ids", [&](quorvane_worker *w) { return quorvane_worker_admin_set_mod_scope(w, USER.data(), 0, ids, 33); }, -1},
        {"33 scope ids, all", [&](quorvane_worker *w) { return quorvane_worker_admin_set_mod_scope(w, USER.data(), 1, ids, 33); }, -1},
        {"scope ids missing", [](quorvane_worker *w) { return quorvane_worker_admin_set_mod_scope(w, USER.data(), 0, nullptr, 1); }, -1},
        {"scope, no ids", [](quorvane_worker *w) { return quorvane_worker_admin_set_mod_scope(w, USER.data(), 1, nullptr, 0); }, 0},
        {"listing of spaces", [](quorvane_worker *w) { return quorvane_worker_channel_set_listing(w, CH.data(), "   "); }, -1},
        {"listing with control", [](quorvane_worker *w) { return quorvane_worker_channel_set_listing(w, CH.data(), "a\x01"); }, -1},
        {"listing of 63", [](quorvane_worker *w) { return quorvane_worker_channel_set_listing(w, CH.data(), std::string(63, 'n').c_str()); }, 0},
        {"listing of 64", [](quorvane_worker *w) { return quorvane_worker_channel_set_listing(w, CH.data(), std::string(64, 'n').c_str()); }, -1},
        {"listing, bad UTF-8", [](quorvane_worker *w) { return quorvane_worker_channel_set_listing(w, CH.data(), "caf\xc3"); }, -1},
        {"no channel", [](quorvane_worker *w) { return quorvane_worker_channel_join(w, nullptr); }, -1},
        {"no user to deny", [](quorvane_worker *w) { return quorvane_worker_channel_join_deny(w, CH.data(), nullptr); }, -1},
        {"no invite code", [](quorvane_worker *w) { return quorvane_worker_instance_join(w, nullptr); }, -1},
        {"no token", [](quorvane_worker *w) { return quorvane_worker_invite_revoke(w, INST.data(), nullptr); }, -1},
        {"no user to kick", [](quorvane_worker *w) { return quorvane_worker_instance_kick(w, INST.data(), nullptr, 0); }, -1},
        {"no user to approve", [](quorvane_worker *w) { return quorvane_worker_admin_approve(w, nullptr, 1); }, -1},
        {"no conversation for roles", [](quorvane_worker *w) { return quorvane_worker_auto_roles_get(w, nullptr); }, -1},
        {"no worker", [](quorvane_worker *) { return quorvane_worker_channel_list(nullptr); }, -1},
    };
    // The queue must grow by exactly one on success and stay unchanged on refusal. For example,
    // "33 scope ids, all" is refused by the count even though flag 1 would send no ids, and a null
    // ids pointer with count 0 is accepted.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const size_t before = wk.queued();
        EXPECT_EQ(r.call(wk.w), r.want);
        EXPECT_EQ(wk.queued(), before + (r.want == 0 ? 1 : 0));
    }
    // Scope flags are kept as 0 or 1 and the ids copied.
    wk.apply(l.cs.get());
    // The first id is changed to 9 only for the duration of the call and reset right after. The
    // queued command still holds 9, so the ids were copied when the call was made. Flag 5 is
    // stored as 1.
    ids[0][0] = 9;
    ASSERT_EQ(quorvane_worker_admin_set_mod_scope(wk.w, USER.data(), 5, ids, 1), 0);
    ids[0][0] = 0;
    EXPECT_EQ(wk.tail()->flag, 1);
    ASSERT_EQ(wk.tail()->list_count, 1u);
    EXPECT_EQ(wk.tail()->list[0][0], 9);

    // Without a store nothing is queued.
    Wk none(nullptr, &l.keys.k);
    // A worker made with a null store refuses both a per-instance request and an admin list.
    EXPECT_EQ(quorvane_worker_instance_leave(none.w, INST.data()), -1);
    EXPECT_EQ(quorvane_worker_admin_list_users(none.w), -1);
}

// The readers copy what the run keeps and nothing while a fresh answer is awaited.
TEST(WorkerInstRules, Readers) {
    Local l;
    Wk wk(l.ms, &l.keys.k);
    quorvane_worker *w = wk.w;

    // the directory: a request empties the copy until the new one comes
    w->dir.ready = 1;
    w->dir.value.count = 2;
    std::memcpy(w->dir.value.items[1].channel_id, CH.data(), 16);
    quorvane_channel_dir_entry dir[4];
    EXPECT_EQ(quorvane_worker_channel_dir_copy(w, dir, 4), 2u);
    EXPECT_EQ(quorvane_worker_channel_dir_copy(w, dir, 1), 1u);
    EXPECT_EQ(quorvane_worker_channel_is_listed(w, CH.data()), 1);
    EXPECT_EQ(quorvane_worker_channel_is_listed(w, G.data()), 0);
    // Asking for a new list clears the ready flag. The copy and is_listed then report nothing,
    // even though the old entries are still in the value.
    ASSERT_EQ(quorvane_worker_channel_list(w), 0);
    EXPECT_EQ(quorvane_worker_channel_dir_ready(w), 0);
    EXPECT_EQ(quorvane_worker_channel_dir_copy(w, dir, 4), 0u);
    EXPECT_EQ(quorvane_worker_channel_is_listed(w, CH.data()), 0);

    // the instance result is taken once
    w->inst_result.ready = 1;
    w->inst_result.value.result = 3;
    w->inst_result.value.has_id = 1;
    std::memcpy(w->inst_result.value.id, INST.data(), 16);
    uint8_t res = 0, id[16] = {}, id2[16] = {};
    int has = 0, has2 = 1;
    EXPECT_EQ(quorvane_worker_take_instance_result(w, &res, id, &has, id2, &has2), 1);
    EXPECT_EQ(res, 3);
    EXPECT_EQ(has, 1);
    EXPECT_EQ(has2, 0);
    EXPECT_EQ(b(id, 16), INST);
    EXPECT_EQ(quorvane_worker_take_instance_result(w, &res, id, &has, id2, &has2), 0);
    EXPECT_TRUE(zero(w->inst_result.value.id, 16));
    // a new instance request clears an answer not yet taken; the invite list leaves it
    w->inst_result.ready = 1;
    ASSERT_EQ(quorvane_worker_invite_list(w, INST.data()), 0);
    EXPECT_EQ(w->inst_result.ready, 1);
    ASSERT_EQ(quorvane_worker_instance_leave(w, INST.data()), 0);
    EXPECT_EQ(w->inst_result.ready, 0);

    // the join-request view: rejoin marks only while ready
    ASSERT_EQ(quorvane_worker_channel_join_list(w, CH.data()), 0);
    EXPECT_EQ(w->joinview_open, 1);
    EXPECT_EQ(b(w->joinview_conv, 16), CH);
    std::memcpy(w->joinview.value.peers[0].user_id, PEER.data(), 16);
    std::memcpy(w->joinview.value.peers[1].user_id, P2.data(), 16);
    w->joinview.value.rejoin[1] = 1;
    w->joinview.value.count = 2;
    // While the view is not ready, is_rejoin reports 0 even for a flagged peer. Once it is ready,
    // only P2 reports 1.
    EXPECT_EQ(quorvane_worker_channel_join_is_rejoin(w, P2.data()), 0);
    w->joinview.ready = 1;
    EXPECT_EQ(quorvane_worker_channel_join_is_rejoin(w, P2.data()), 1);
    EXPECT_EQ(quorvane_worker_channel_join_is_rejoin(w, PEER.data()), 0);
    quorvane_member peers[2];
    EXPECT_EQ(quorvane_worker_channel_join_reqs_copy(w, peers, 2), 2u);

    // retention and automatic roles stay ready once read
    ASSERT_EQ(quorvane_worker_retention_get(w, G.data()), 0);
    EXPECT_EQ(wk.tail()->flag, 1);
    EXPECT_EQ(quorvane_worker_retention_read(w, &has, id, nullptr), 0);
    // With has_id 0, the reader writes has 0 and the value 77 and does not touch id. The 0xEE fill
    // shows this. Reading does not clear the ready flag.
    w->retention.ready = 1;
    w->retention.value.has_id = 0;
    w->retention.value.value = 77;
    uint32_t v = 0;
    std::memset(id, 0xEE, 16);
    EXPECT_EQ(quorvane_worker_retention_read(w, &has, id, &v), 1);
    EXPECT_EQ(has, 0);
    EXPECT_EQ(v, 77u);
    EXPECT_EQ(id[0], 0xEE);  // no id: left alone
    EXPECT_EQ(quorvane_worker_retention_ready(w), 1);

    // members: the kind clears the copy when it is applied
    w->members.ready = 1;
    w->members.value.count = 3;
    w->members.value.second_count = 2;
    uint8_t mids[4][16], roles[4], second[4][16];
    size_t nsecond = 0;
    EXPECT_EQ(quorvane_worker_instance_members_copy(w, mids, roles, 4, second, &nsecond, 1), 3u);
    EXPECT_EQ(nsecond, 1u);
    // The request records which instance the members belong to. Readiness stays as it was until
    // the queued command is applied, and after that the copy returns 0 and sets nsecond to 0.
    ASSERT_EQ(quorvane_worker_instance_members_get(w, INST.data()), 0);
    EXPECT_EQ(b(w->members_inst, 16), INST);
    wk.apply(l.cs.get());
    EXPECT_EQ(quorvane_worker_instance_members_ready(w), 0);
    EXPECT_EQ(quorvane_worker_instance_members_copy(w, mids, roles, 4, second, &nsecond, 4), 0u);
    EXPECT_EQ(nsecond, 0u);

    // the instance list
    quorvane_instdir_entry e;
    // A new worker has no instance list, so position 0 is out of range and gives -1.
    EXPECT_EQ(quorvane_worker_instance_count(w), 0u);
    EXPECT_EQ(quorvane_worker_instance_at(w, 0, &e), -1);
}

// The avatar path fits or is refused; there is none without a directory.
TEST(WorkerInstRules, AvatarPath) {
    Local l;
    Wk wk(l.ms, &l.keys.k);
    char buf[128];
    // With no avatar directory set there is no path at all, whatever room the buffer has.
    EXPECT_EQ(quorvane_worker_avatar_path(wk.w, INST.data(), buf, sizeof buf), -1);  // no directory
    wk.w->instavatar_dir = strdup("/d/instavatars");
    EXPECT_EQ(quorvane_worker_avatar_path(wk.w, INST.data(), buf, sizeof buf), 0);
    // The path is the directory, a slash, the 32 lowercase hex characters of the id, and ".png".
    EXPECT_STREQ(buf, ("/d/instavatars/" + R("11", 16) + ".png").c_str());
    EXPECT_EQ(quorvane_worker_avatar_path(wk.w, INST.data(), buf, 10), -1);
    // 15 characters of directory and slash, 32 of hex, 4 of ".png" and 1 for the terminator give
    // 52. 52 fits, and 51 is refused rather than cut short.
    const size_t exact = std::strlen("/d/instavatars/") + 32 + 4 + 1;
    EXPECT_EQ(quorvane_worker_avatar_path(wk.w, INST.data(), buf, exact), 0);
    EXPECT_EQ(quorvane_worker_avatar_path(wk.w, INST.data(), buf, exact - 1), -1);
    // The test allocated the directory with strdup, so it frees it and leaves the field null.
    std::free(wk.w->instavatar_dir);
    wk.w->instavatar_dir = nullptr;
}

namespace {

// A channel with these members and roles in the store.
void store_channel(quorvane_msgstore *ms, const bytes &conv, const std::vector<bytes> &users, const std::vector<uint8_t> &roles) {
    // The conversation is stored under KEY first, then given its members. Each member gets a
    // filler 32-byte id (0x31 bytes) and a filler second value (0x32 bytes), along with its role.
    ASSERT_EQ(quorvane_msgstore_put_conv(ms, conv.data(), KEY.data()), 0);
    const size_t n = users.size();
    std::vector<uint8_t> u(16 * n), ids(32 * n, 0x31), seconds(32 * n, 0x32);
    for (size_t i = 0; i < n; i++) std::memcpy(&u[16 * i], users[i].data(), 16);
    // The flat buffers are reinterpreted as rows of 16 and 32 bytes, which matches how they were
    // filled: member i starts at 16 * i in u and at 32 * i in the others.
    ASSERT_EQ(quorvane_msgstore_set_members(ms, conv.data(), reinterpret_cast<const uint8_t(*)[16]>(u.data()),
                                            reinterpret_cast<const uint8_t(*)[32]>(ids.data()),
                                            reinterpret_cast<const uint8_t(*)[32]>(seconds.data()), roles.data(), n),
              0);
}

// A user record as the reconcile functions take it: the 16-byte id followed by one role byte, 17
// bytes in all. The records are laid end to end by cat.
bytes rec17(const bytes &id, uint8_t role) {
    bytes r = id;
    r.push_back(role);
    return r;
}

}  // namespace

// The plan comes from the stored members and the server users: a member
// nobody wants is taken out, one the mask wants is reported to add, and a
// channel the store has no members of (or that has not 1-64) has no plan.
TEST(WorkerInstRules, AutoRoles) {
    Local l;
    Wk wk(l.ms, &l.keys.k);
    // Stored members are OWN with role 1, plus PEER and P2 with role 0. The server users are P2
    // and P3 with role 2 and USER with role 0.
    store_channel(l.ms, CH, {OWN, PEER, P2}, {1, 0, 0});
    const bytes users = cat({rec17(P2, 2), rec17(P3, 2), rec17(USER, 0)});
    // count starts at 99 so the checks show that every path writes it, including the refusals.
    size_t count = 99;
    uint8_t adds[4][16];
    EXPECT_EQ(quorvane_worker_autoroles_reconcile_step(wk.w, CH.data(), 0, users.data(), 3, &count), 0);  // mask 0: nothing
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(quorvane_worker_autoroles_pending_adds(wk.w, CH.data(), 0, users.data(), 3, adds, 4), 0);
    // Mask bit 2 selects role 2. P2 is already a member, so only P3 is an add. Reporting adds
    // queues nothing.
    EXPECT_EQ(quorvane_worker_autoroles_pending_adds(wk.w, CH.data(), 1u << 2, users.data(), 3, adds, 4), 1);
    EXPECT_EQ(b(adds[0], 16), P3);
    EXPECT_EQ(wk.queued(), 0u);
    // The step counts P3 to add and PEER to remove, which makes 2. OWN is not among the server
    // users yet is not counted. The step queues one rekey whose member list leaves PEER out.
    EXPECT_EQ(quorvane_worker_autoroles_reconcile_step(wk.w, CH.data(), 1u << 2, users.data(), 3, &count), 1);
    EXPECT_EQ(count, 2u);  // P3 to add, PEER to take out
    ASSERT_EQ(wk.queued(), 1u);
    const quorvane_wcmd *c = wk.tail();
    EXPECT_EQ(c->kind, QV_WCMD_GROUP_REKEY);  // without PEER
    for (size_t i = 0; i < c->member_count; i++) EXPECT_NE(b(c->members[i].user_id, 16), PEER);

    // 64 members still plan; none, or a channel not stored, give -1
    std::vector<bytes> many{OWN};
    std::vector<uint8_t> roles{1};
    // OWN plus 63 ids of 0xC0 bytes ending in 1 to 63 gives 64 stored members.
    for (int i = 1; i < 64; i++) {
        bytes id = rep(0xC0, 16);
        id[15] = static_cast<uint8_t>(i);
        many.push_back(id);
        roles.push_back(0);
    }
    store_channel(l.ms, G, many, roles);
    // Neither P2 nor P3 is among the 64, so both are adds.
    EXPECT_EQ(quorvane_worker_autoroles_pending_adds(wk.w, G.data(), 1u << 2, users.data(), 3, adds, 4), 2);
    const bytes empty_ch = rep(0x77, 16);
    ASSERT_EQ(quorvane_msgstore_put_conv(l.ms, empty_ch.data(), KEY.data()), 0);
    // A stored conversation with no members gives -1, and so does one never stored. The latter
    // also sets count to 0.
    EXPECT_EQ(quorvane_worker_autoroles_pending_adds(wk.w, empty_ch.data(), 1u << 2, users.data(), 3, adds, 4), -1);
    EXPECT_EQ(quorvane_worker_autoroles_reconcile_step(wk.w, P3.data(), 1u << 2, users.data(), 3, &count), -1);
    EXPECT_EQ(count, 0u);
}

// An approval whose member cannot be added sends no "A member joined." text;
// one that can queues the reseal, then the text.
TEST(WorkerInstRules, ApproveAnnouncesOnlyAnAdd) {
    Local l;
    Wk wk(l.ms, &l.keys.k);
    quorvane_member m{};
    std::memcpy(m.user_id, P3.data(), 16);
    // With no stored members the approval fails and queues nothing, not even the announcement.
    EXPECT_EQ(quorvane_worker_channel_approve(wk.w, CH.data(), &m), -1);  // no stored members
    EXPECT_EQ(wk.queued(), 0u);
    store_channel(l.ms, CH, {OWN, PEER}, {1, 0});
    ASSERT_EQ(quorvane_worker_channel_approve(wk.w, CH.data(), &m), 0);
    // The add is queued at the head and the system text at the tail, so the reseal goes out before
    // "A member joined."
    ASSERT_EQ(wk.queued(), 2u);
    EXPECT_EQ(wk.w->cmd_head->kind, QV_WCMD_GROUP_ADD);
    EXPECT_EQ(wk.tail()->kind, QV_WCMD_SEND_SYSTEM);
    EXPECT_STREQ(wk.tail()->text, "A member joined.");
}

// Announced avatars are fetched one at a time and stored only when the
// BLAKE2b digest matches; a file that already matches is not asked for.
TEST(WorkerInstRun, AvatarsStoredOnlyWhenTheDigestMatches) {
    Local l;
    Wk wk(l.ms, &l.keys.k);
    quorvane_worker *w = wk.w;
    // The avatar directory is created for the test under the local directory, with mode 0700.
    w->instavatar_dir = strdup(l.dir.file("instavatars").c_str());
    ASSERT_EQ(mkdir(w->instavatar_dir, 0700), 0);
    const bytes good = {'g', 'o', 'o', 'd'}, other = {'b', 'a', 'd'};
    uint8_t full[64];
    // The announced digest is the first 32 bytes of the 64-byte BLAKE2b-512 of "good". Both
    // instances announce it, with ids beginning 1 and 2.
    ASSERT_EQ(n_digest_blake2b512(good.data(), good.size(), full), 0);
    w->instances = static_cast<quorvane_instdir_entry *>(std::calloc(QV_CS_INSTANCES, sizeof(quorvane_instdir_entry)));
    w->instance_count = 2;
    for (int i = 0; i < 2; i++) {
        w->instances[i].instance_id[0] = static_cast<uint8_t>(i + 1);
        w->instances[i].has_avatar = 1;
        std::memcpy(w->instances[i].avatar_digest, full, 32);
    }
    // inst_on_list and inst_step are called with mu held. Because no file exists yet, both
    // instances are queued.
    pthread_mutex_lock(&w->mu);
    inst_on_list(w);
    pthread_mutex_unlock(&w->mu);
    EXPECT_EQ(w->inst_av_count, 2u);
    // One scheduling pass under the mutex, at time 1000.
    auto pass = [&] {
        pthread_mutex_lock(&w->mu);
        inst_step(w, l.cs.get(), 1000);
        pthread_mutex_unlock(&w->mu);
    };
    // Feeds an answer of type 168: the instance id as tag 56 and the image as tag 25.
    auto answer = [&](uint8_t first, const bytes &img) {
        bytes iid(16, 0);
        iid[0] = first;
        l.feed(168, cat({tlv(56, iid), tlv(25, img)}));
    };
    // Only one request is in flight after the first pass, and its frame type is 0x38.
    pass();
    EXPECT_EQ(w->inst_av_inflight, 1);
    const auto f = ring_frames(l.cs.get());
    ASSERT_EQ(f.size(), 1u);  // one request at a time
    EXPECT_EQ(f[0][3], 0x38);
    // The image whose digest differs is dropped: no file is written and the epoch stays 0. The
    // entry still leaves the queue, and the next pass asks for instance 2.
    answer(1, other);  // the wrong image: not stored
    pass();
    char p1[256], p2[256];
    ASSERT_EQ(quorvane_worker_avatar_path(w, w->instances[0].instance_id, p1, sizeof p1), 0);
    ASSERT_EQ(quorvane_worker_avatar_path(w, w->instances[1].instance_id, p2, sizeof p2), 0);
    EXPECT_FALSE(exists(p1));
    EXPECT_EQ(quorvane_worker_avatar_epoch(w), 0u);
    EXPECT_EQ(w->inst_av_count, 1u);  // it left the queue; the next was asked for
    EXPECT_EQ(ring_frames(l.cs.get()).size(), 2u);
    // The matching image is written under instance 2's path, the epoch rises to 1, and the queue
    // is empty.
    answer(2, good);
    pass();
    EXPECT_EQ(file_bytes(p2), good);
    EXPECT_EQ(quorvane_worker_avatar_epoch(w), 1u);
    EXPECT_EQ(w->inst_av_count, 0u);
    // Python's hashlib agrees on the digest the file was kept under.
    EXPECT_EQ(py_digest_of_file(p2), hex(full, 32));
    // The next list asks only for the avatar still missing.
    pthread_mutex_lock(&w->mu);
    inst_on_list(w);
    pthread_mutex_unlock(&w->mu);
    ASSERT_EQ(w->inst_av_count, 1u);
    EXPECT_EQ(w->inst_av[0].id[0], 1);
    // The test allocated both fields with calloc and strdup, so it frees them and leaves them
    // null.
    std::free(w->instances);
    std::free(w->instavatar_dir);
    w->instances = nullptr;
    w->instavatar_dir = nullptr;
}
