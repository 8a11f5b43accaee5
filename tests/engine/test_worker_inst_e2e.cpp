// Instances end to end: three workers with stores of their own and the real
// server program over TLS on loopback, each change read through the public
// readers only. amy makes an instance with a default channel and lists it;
// ben joins through an invite, his worker asks to join the default channel
// by itself, amy's join-list scan finds the request and amy approves it; ben
// then sees the directory; a role and a ban take effect on the server: a ban
// keeps cy out, and once she is in the channel takes her out of it again;
// the instance's picture is kept by the workers under its digest.
#include "avatar_support.h"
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

// Whether `who` comes to be among the channel's join requests as `n` lists them.
bool asks_to_join(Node &n, const bytes &ch, const uint8_t who[16]) {
    return wait_until(
        [&] {
            if (quorvane_worker_channel_join_list(n.w.get(), ch.data()) != 0 ||
                !wait_until([&] { return quorvane_worker_channel_join_reqs_ready(n.w.get()) == 1; }, kWaitMs))
                return false;
            quorvane_member reqs[8];
            const size_t k = quorvane_worker_channel_join_reqs_copy(n.w.get(), reqs, 8);
            for (size_t i = 0; i < k; i++)
                if (std::memcmp(reqs[i].user_id, who, 16) == 0) return true;
            return false;
        },
        kWaitMs);
}

bool has_text(Node &n, const bytes &conv, const uint8_t author[16], const std::string &text) {
    const auto t = n.texts_by(conv, author);
    return std::find(t.begin(), t.end(), text) != t.end();
}

}  // namespace

TEST(WorkerInstancesEndToEnd, InviteAutoJoinApprovalDirectoryRolesAndBans) {
    ServerProc srv;
    Registered &people = registered({"amy", "ben", "cy"});
    ASSERT_TRUE(people.start(srv));
    Node amy(srv, "amy", people), ben(srv, "ben", people), cy(srv, "cy", people);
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

    // cy, unbanned, comes in by amy's invite; her worker asks for the default channel and amy approves
    ASSERT_EQ(quorvane_worker_instance_kick(amy.w.get(), inst.data(), cy.uid, 2), 0);
    EXPECT_EQ(wait_result(amy).status, 0);
    ASSERT_EQ(quorvane_worker_instance_join(cy.w.get(), made.second.data()), 0);
    EXPECT_EQ(wait_result(cy).status, 0);
    ASSERT_TRUE(asks_to_join(amy, ch, cy.uid)) << "cy's worker never asked for the default channel";
    const quorvane_member cm = amy.member("cy", false);
    ASSERT_EQ(quorvane_worker_channel_approve(amy.w.get(), ch.data(), &cm), 0);
    ASSERT_TRUE(wait_until([&] { return cy.knows(ch); }, kWaitMs)) << "cy never got the channel";
    ASSERT_EQ(quorvane_worker_send_text(amy.w.get(), ch.data(), "before the ban"), 0);
    EXPECT_TRUE(wait_until([&] { return has_text(cy, ch, amy.uid, "before the ban"); }, kWaitMs));

    // ben bans cy: the server takes her out of the channel, amy's member list loses her,
    // and what amy says next reaches ben and not cy
    ASSERT_EQ(quorvane_worker_instance_kick(ben.w.get(), inst.data(), cy.uid, 1), 0);
    EXPECT_EQ(wait_result(ben).status, 0);
    EXPECT_TRUE(wait_until([&] { return quorvane_worker_conv_member_count(amy.w.get(), ch.data()) == 2; }, kWaitMs))
        << "amy's list of the channel still holds cy";
    ASSERT_EQ(quorvane_worker_send_text(amy.w.get(), ch.data(), "after the ban"), 0);
    ASSERT_TRUE(wait_until([&] { return has_text(ben, ch, amy.uid, "after the ban"); }, kWaitMs));
    // an answer to cy's own request comes after anything the server sent her before it
    ASSERT_EQ(quorvane_worker_instance_members_get(cy.w.get(), inst.data()), 0);
    ASSERT_TRUE(wait_until([&] { return quorvane_worker_instance_members_ready(cy.w.get()) == 1; }, kWaitMs));
    EXPECT_FALSE(has_text(cy, ch, amy.uid, "after the ban"));

    // dee, whom amy makes an admin, sets the instance's picture; amy's and ben's workers keep it
    // under the digest the list announces, which Python's hashlib computes from the file they wrote
    qvrelay::Account dee_acct("dee");
    ASSERT_EQ(qvrelay::reg(srv, dee_acct, dee_acct.first, dee_acct.auth), 0);
    qvrelay::Dev dee(srv, dee_acct, dee_acct.first);
    ASSERT_TRUE(dee.c.send(47, qvrelay::tlv(63, made.second)));
    ASSERT_EQ(qvrelay::find(dee.c.read_type(167), 68), bytes{0});
    ASSERT_EQ(quorvane_worker_instance_role_set(amy.w.get(), inst.data(), dee.c.user_id.data(), 1), 0);
    EXPECT_EQ(wait_result(amy).status, 0);
    const bytes pic = test_picture(5000, 0xA7), digest = unhex(py_digest_of(pic));
    bytes wrong = digest;
    wrong[0] ^= 0x80;
    auto set_picture = [&](const bytes &dg) {
        EXPECT_TRUE(dee.c.send(61, cat({qvrelay::tlv(56, inst), qvrelay::tlv(25, pic), qvrelay::tlv(71, dg)})));
        const bytes s = qvrelay::find(dee.c.read_type(167), 68);
        return s.size() == 1 ? s[0] : -1;
    };
    EXPECT_EQ(set_picture(wrong), 6) << "a picture whose digest does not match is not taken";
    ASSERT_EQ(set_picture(digest), 0);
    for (Node *n : {&amy, &ben}) {
        SCOPED_TRACE(n->cfg.user);
        ASSERT_TRUE(wait_until([&] { return quorvane_worker_avatar_epoch(n->w.get()) > 0; }, kWaitMs)) << "no picture stored";
        char path[700];
        ASSERT_EQ(quorvane_worker_avatar_path(n->w.get(), inst.data(), path, sizeof path), 0);
        EXPECT_EQ(file_bytes(path), pic);
        EXPECT_EQ(py_digest_of_file(path), hex(digest));
        auto e = std::make_unique<quorvane_instdir_entry>();
        for (size_t i = 0; quorvane_worker_instance_at(n->w.get(), i, e.get()) == 0; i++) {
            if (std::memcmp(e->instance_id, inst.data(), 16) == 0) {
                EXPECT_EQ(hex(b(e->avatar_digest, 32)), hex(digest));
            }
        }
    }
    EXPECT_EQ(quorvane_worker_avatar_epoch(cy.w.get()), 0u) << "the banned are shown no picture";
}

// Our own changes to an instance reach our list though a sync was under
// way when the server made them: the server's push of a changed list
// reaches only connections that finished their sync, and the program syncs
// every few seconds. Each request here follows a sync at once: channels
// made in new instances, then category names and a channel's category.
TEST(WorkerInstancesEndToEnd, OwnChangesAreListedThoughASyncWasUnderWay) {
    ServerProc srv;
    Registered &people = registered({"amy"});
    ASSERT_TRUE(people.start(srv));
    Node amy(srv, "amy", people);
    ASSERT_TRUE(amy.up());
    quorvane_worker *w = amy.w.get();
    bytes inst, ch;
    for (size_t made = 1; made <= 3; made++) {
        SCOPED_TRACE(made);
        inst = random_bytes(16), ch = random_bytes(16);
        const bytes key = random_bytes(32);
        ASSERT_EQ(quorvane_worker_sync(w), 0);
        ASSERT_EQ(quorvane_worker_create_channel(w, ch.data(), key.data(), 3, nullptr, 0, inst.data()), 0);
        ASSERT_TRUE(wait_until([&] { return quorvane_worker_instance_count(w) == made; }, kWaitMs)) << "the new instance never reached the list";
        EXPECT_EQ(role_in(amy, inst, 1), 1);
    }
    // the last instance as the list holds it, when PRED holds of it
    auto listed = [&](auto pred) {
        return wait_until(
            [&] {
                auto e = std::make_unique<quorvane_instdir_entry>();
                for (size_t i = 0; quorvane_worker_instance_at(w, i, e.get()) == 0; i++)
                    if (std::memcmp(e->instance_id, inst.data(), 16) == 0) return pred(*e);
                return false;
            },
            kWaitMs);
    };
    ASSERT_EQ(quorvane_worker_sync(w), 0);
    ASSERT_EQ(quorvane_worker_instance_meta_set(w, inst.data(), "Projects\nSocial"), 0);
    EXPECT_EQ(wait_result(amy).status, 0);
    EXPECT_TRUE(listed([](const quorvane_instdir_entry &e) {
        return e.category_count == 2 && !std::strcmp(e.category_name[0], "Projects") && !std::strcmp(e.category_name[1], "Social");
    })) << "the category names never reached the list";
    ASSERT_EQ(quorvane_worker_sync(w), 0);
    ASSERT_EQ(quorvane_worker_channel_group_set(w, ch.data(), 1, 0, 0), 0);
    EXPECT_EQ(wait_result(amy).status, 0);
    EXPECT_TRUE(listed([&](const quorvane_instdir_entry &e) { return e.conversation_count == 1 && e.conversation_category[0] == 1; }))
        << "the channel's category never reached the list";
}
