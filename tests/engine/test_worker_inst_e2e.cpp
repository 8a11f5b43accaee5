// Instances end to end: three workers with stores of their own and the real
// server program over TLS on loopback, each change read through the public
// readers only. amy makes an instance with a default channel and lists it;
// ben joins through an invite, his worker asks to join the default channel
// by itself, amy's join-list scan finds the request and amy approves it; ben
// then sees the directory; a role and a ban take effect on the server.
#include "relay_support.h"
#include "worker_node_support.h"

#include "quorvane_bundle.h"

using namespace qvtest::node;
using qvrelay::b;

namespace {

struct InstResult {
    uint8_t status = 255;
    bytes inst, second;
};

InstResult wait_result(Node &n) {
    InstResult r;
    uint8_t id[16], id2[16];
    int has = 0, has2 = 0;
    EXPECT_TRUE(wait_until([&] { return quorvane_worker_take_instance_result(n.w.get(), &r.status, id, &has, id2, &has2) == 1; },
                           kWaitMs))
        << n.cfg.user << ": no instance result";
    if (has) r.inst = bytes(id, id + 16);
    if (has2) r.second = bytes(id2, id2 + 16);
    return r;
}

// This worker's role in the instance, once its list shows it (-1 when it never does).
int role_in(Node &n, const bytes &inst, int want) {
    int role = -1;
    wait_until(
        [&] {
            role = -1;
            auto e = std::make_unique<quorvane_instdir_entry>();
            for (size_t i = 0; quorvane_worker_instance_at(n.w.get(), i, e.get()) == 0; i++)
                if (std::memcmp(e->instance_id, inst.data(), 16) == 0) role = e->role;
            return role == want;
        },
        kWaitMs);
    return role;
}

}  // namespace

TEST(WorkerInstancesEndToEnd, InviteAutoJoinApprovalDirectoryRolesAndBans) {
    ServerProc srv;
    ASSERT_TRUE(srv.start());
    Node amy(srv, "amy"), ben(srv, "ben"), cy(srv, "cy");
    for (Node *n : {&amy, &ben, &cy}) ASSERT_TRUE(n->up()) << n->cfg.user;
    const bytes inst = random_bytes(16), ch = random_bytes(16), key = random_bytes(32);

    // amy's first channel makes the instance; she marks it default and lists it
    ASSERT_EQ(quorvane_worker_create_channel(amy.w.get(), ch.data(), key.data(), 3, nullptr, 0, inst.data()), 0);
    ASSERT_TRUE(wait_until([&] { return amy.knows(ch); }, kWaitMs));
    EXPECT_EQ(role_in(amy, inst, 1), 1);
    ASSERT_EQ(quorvane_worker_channel_group_set(amy.w.get(), ch.data(), 255, 0, 1), 0);
    EXPECT_EQ(wait_result(amy).status, 0);
    ASSERT_EQ(quorvane_worker_channel_set_listing(amy.w.get(), ch.data(), "General"), 0);
    ASSERT_EQ(quorvane_worker_invite_create(amy.w.get(), inst.data(), 0, 0), 0);
    const InstResult made = wait_result(amy);
    ASSERT_EQ(made.status, 0);
    ASSERT_EQ(made.second.size(), 16u) << "the invite's code";
    ASSERT_EQ(quorvane_worker_invite_list(amy.w.get(), inst.data()), 0);
    ASSERT_TRUE(wait_until([&] { return quorvane_worker_invites_ready(amy.w.get()) == 1; }, kWaitMs));
    quorvane_invite invites[4];
    EXPECT_EQ(quorvane_worker_invites_copy(amy.w.get(), invites, 4), 1u);

    // ben joins by the code; his worker asks for the default channel by itself
    ASSERT_EQ(quorvane_worker_instance_join(ben.w.get(), made.second.data()), 0);
    const InstResult joined = wait_result(ben);
    EXPECT_EQ(joined.status, 0);
    EXPECT_EQ(joined.inst, inst);
    EXPECT_EQ(role_in(ben, inst, 0), 0);

    // amy's join-list scan finds the request; her screen lists it and she approves
    ASSERT_TRUE(wait_until([&] { return quorvane_worker_join_pending(amy.w.get(), ch.data()) > 0; }, kWaitMs))
        << "the scan never counted ben's request";
    ASSERT_EQ(quorvane_worker_channel_join_list(amy.w.get(), ch.data()), 0);
    ASSERT_TRUE(wait_until([&] { return quorvane_worker_channel_join_reqs_ready(amy.w.get()) == 1; }, kWaitMs));
    quorvane_member reqs[4];
    ASSERT_EQ(quorvane_worker_channel_join_reqs_copy(amy.w.get(), reqs, 4), 1u);
    EXPECT_EQ(b(reqs[0].user_id, 16), b(ben.uid, 16));
    const quorvane_member bm = amy.member("ben", false);
    ASSERT_EQ(quorvane_worker_channel_approve(amy.w.get(), ch.data(), &bm), 0);
    ASSERT_TRUE(wait_until([&] { return ben.knows(ch); }, kWaitMs)) << "ben never got the channel";
    EXPECT_TRUE(wait_until(
        [&] {
            const auto t = ben.texts_by(ch, amy.uid);
            return std::find(t.begin(), t.end(), "A member joined.") != t.end();
        },
        kWaitMs));

    // ben sees the directory with the channel and its two members
    ASSERT_EQ(quorvane_worker_channel_list(ben.w.get()), 0);
    ASSERT_TRUE(wait_until([&] { return quorvane_worker_channel_dir_ready(ben.w.get()) == 1; }, kWaitMs));
    quorvane_channel_dir_entry dir[4];
    ASSERT_EQ(quorvane_worker_channel_dir_copy(ben.w.get(), dir, 4), 1u);
    EXPECT_EQ(b(dir[0].channel_id, 16), ch);
    EXPECT_STREQ(dir[0].name, "General");
    EXPECT_EQ(dir[0].count, 2u);
    EXPECT_EQ(quorvane_worker_channel_is_listed(ben.w.get(), ch.data()), 1);

    // a role given by amy reaches ben's list; ben as moderator may invite
    ASSERT_EQ(quorvane_worker_instance_role_set(amy.w.get(), inst.data(), ben.uid, 2), 0);
    EXPECT_EQ(wait_result(amy).status, 0);
    EXPECT_EQ(role_in(ben, inst, 2), 2);
    ASSERT_EQ(quorvane_worker_invite_create(ben.w.get(), inst.data(), 0, 1), 0);
    const InstResult ben_invite = wait_result(ben);
    ASSERT_EQ(ben_invite.status, 0);
    // cy is banned first: the invite does not let her in; the member list shows the ban
    ASSERT_EQ(quorvane_worker_instance_kick(ben.w.get(), inst.data(), cy.uid, 1), 0);
    EXPECT_EQ(wait_result(ben).status, 0);
    ASSERT_EQ(quorvane_worker_instance_join(cy.w.get(), ben_invite.second.data()), 0);
    EXPECT_EQ(wait_result(cy).status, 2);
    EXPECT_EQ(quorvane_worker_instance_count(cy.w.get()), 0u);
    ASSERT_EQ(quorvane_worker_instance_members_get(amy.w.get(), inst.data()), 0);
    ASSERT_TRUE(wait_until([&] { return quorvane_worker_instance_members_ready(amy.w.get()) == 1; }, kWaitMs));
    uint8_t ids[8][16], roles[8], banned[4][16];
    size_t nbanned = 0;
    EXPECT_EQ(quorvane_worker_instance_members_copy(amy.w.get(), ids, roles, 8, banned, &nbanned, 4), 2u);
    ASSERT_EQ(nbanned, 1u);
    EXPECT_EQ(b(banned[0], 16), b(cy.uid, 16));
    // a member cannot raise itself: ben's own try is refused by the server
    ASSERT_EQ(quorvane_worker_instance_role_set(ben.w.get(), inst.data(), ben.uid, 1), 0);
    EXPECT_EQ(wait_result(ben).status, 2);
}
