// Server administration end to end: workers with stores of their own and
// the real server program, started with approvals required, over TLS on
// loopback, each answer read through the public readers only. ben, cy and
// dan register after amy, the server's first account, and wait; amy lists
// them, approves two and turns dan away; she makes ben a moderator, whose
// worker signs in again with the new role, and gives him one channel's
// scope: his mute there takes, his mute in the other channel does not.
#include "worker_node_support.h"

#include <algorithm>
#include <set>

using namespace qvtest::node;

namespace {

struct AdminAnswer {
    int status = -1;
    std::vector<quorvane_admin_entry> entries;
};

// The answer to the administration request just queued.
AdminAnswer admin_answer(Node &n) {
    AdminAnswer a;
    EXPECT_TRUE(wait_until([&] { return quorvane_worker_admin_ready(n.w.get()) == 1; }, kWaitMs)) << n.cfg.user << ": no answer";
    a.status = quorvane_worker_admin_status(n.w.get());
    a.entries.resize(QV_CS_ADMIN_ENTRIES);
    a.entries.resize(quorvane_worker_admin_pending_copy(n.w.get(), a.entries.data(), a.entries.size()));
    return a;
}

std::set<std::string> names(const AdminAnswer &a) {
    std::set<std::string> out;
    for (const auto &e : a.entries) out.insert(e.name);
    return out;
}

const quorvane_admin_entry *entry_of(const AdminAnswer &a, const std::string &name) {
    for (const auto &e : a.entries)
        if (name == e.name) return &e;
    return nullptr;
}

// Starts a worker that registers and waits for approval, telling its user so
// (between its polls the worker shows that it connects again).
bool waits(Node &n) {
    n.w = n.cfg.start();
    std::vector<std::string> seen;
    if (!n.w || !wait_code(n.w.get(), QV_WS_AWAITING_APPROVAL, kWaitMs, &seen)) return false;
    EXPECT_NE(std::find(seen.begin(), seen.end(), "Your account is awaiting approval."), seen.end()) << n.cfg.user;
    return true;
}

// Once approved, the waiting worker signs in by itself.
bool approved(Node &n) {
    if (!wait_code(n.w.get(), QV_WS_CONNECTED, kWaitMs)) return false;
    std::memcpy(n.uid, status_of(n.w.get()).user_id, 16);
    n.cfg.c.register_ = 0;
    return true;
}

// The muted flag of `user` in the worker's member list of `conv` (-1 when not a member).
int muted(Node &n, const bytes &conv, const uint8_t user[16]) {
    uint8_t id[16];
    for (size_t i = 0; quorvane_worker_conv_member_at(n.w.get(), conv.data(), i, id, nullptr, nullptr, nullptr) == 0; i++)
        if (std::memcmp(id, user, 16) == 0) return quorvane_worker_conv_member_muted(n.w.get(), conv.data(), i);
    return -1;
}

}  // namespace

TEST(WorkerAdminEndToEnd, ApprovalsUsersRolesAndScopes) {
    ServerProc srv;
    srv.args = {"--require-approval"};
    ASSERT_TRUE(srv.start());
    Node amy(srv, "amy"), ben(srv, "ben"), cy(srv, "cy"), dan(srv, "dan");
    ASSERT_TRUE(amy.up());
    EXPECT_EQ(status_of(amy.w.get()).role, 1) << "the first account is the server's admin";
    for (Node *n : {&ben, &cy, &dan}) ASSERT_TRUE(waits(*n)) << n->cfg.user;

    ASSERT_EQ(quorvane_worker_admin_list_pending(amy.w.get()), 0);
    const AdminAnswer waiting = admin_answer(amy);
    EXPECT_EQ(waiting.status, 0);
    ASSERT_EQ(names(waiting), (std::set<std::string>{"ben", "cy", "dan"}));
    const quorvane_admin_entry ben_e = *entry_of(waiting, "ben"), cy_e = *entry_of(waiting, "cy"), dan_e = *entry_of(waiting, "dan");
    for (const quorvane_admin_entry *e : {&ben_e, &cy_e}) {
        ASSERT_EQ(quorvane_worker_admin_approve(amy.w.get(), e->user_id, 1), 0);
        EXPECT_EQ(admin_answer(amy).status, 0) << e->name;
    }
    ASSERT_EQ(quorvane_worker_admin_approve(amy.w.get(), dan_e.user_id, 2), 0);
    EXPECT_EQ(admin_answer(amy).status, 0);
    for (Node *n : {&ben, &cy}) ASSERT_TRUE(approved(*n)) << n->cfg.user;
    EXPECT_EQ(std::memcmp(ben.uid, ben_e.user_id, 16), 0);
    ASSERT_TRUE(wait_code(dan.w.get(), QV_WS_FAILED, kWaitMs));
    EXPECT_STREQ(status_of(dan.w.get()).text, "This account has been revoked.");

    ASSERT_EQ(quorvane_worker_admin_list_pending(amy.w.get()), 0);
    EXPECT_TRUE(admin_answer(amy).entries.empty());
    ASSERT_EQ(quorvane_worker_admin_list_users(amy.w.get()), 0);
    const AdminAnswer users = admin_answer(amy);
    ASSERT_EQ(names(users), (std::set<std::string>{"amy", "ben", "cy"}));
    EXPECT_EQ(entry_of(users, "amy")->role, 1);
    EXPECT_EQ(entry_of(users, "ben")->role, 0);

    // Not an admin: ben's worker is refused the list and raising himself.
    ASSERT_EQ(quorvane_worker_admin_list_pending(ben.w.get()), 0);
    const AdminAnswer refused = admin_answer(ben);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.entries.empty());
    ASSERT_EQ(quorvane_worker_admin_set_role(ben.w.get(), ben.uid, 1), 0);
    EXPECT_EQ(admin_answer(ben).status, 1);

    // Made a moderator, ben's worker signs in again and holds the role.
    ASSERT_EQ(quorvane_worker_admin_set_role(amy.w.get(), ben.uid, 2), 0);
    EXPECT_EQ(admin_answer(amy).status, 0);
    EXPECT_TRUE(wait_until([&] { return status_of(ben.w.get()).role == 2; }, kWaitMs)) << "the role never reached ben";

    // Two channels of amy's with ben and cy; ben's scope is the first only.
    const quorvane_member members[] = {amy.member("ben", false), amy.member("cy", false)};
    const bytes x = random_bytes(16), y = random_bytes(16);
    for (const bytes *ch : {&x, &y}) {
        ASSERT_EQ(quorvane_worker_create_channel(amy.w.get(), ch->data(), random_bytes(32).data(), 3, members, 2, nullptr), 0);
        for (Node *n : {&ben, &cy}) ASSERT_TRUE(wait_until([&] { return n->knows(*ch); }, kWaitMs)) << n->cfg.user;
    }
    uint8_t scope[1][16];
    std::memcpy(scope[0], x.data(), 16);
    ASSERT_EQ(quorvane_worker_admin_set_mod_scope(amy.w.get(), ben.uid, 0, scope, 1), 0);
    EXPECT_EQ(admin_answer(amy).status, 0);

    // ben mutes cy outside his scope, then inside it: by the time the second
    // reaches amy, the first was answered, and refused.
    ASSERT_EQ(quorvane_worker_mod_action(ben.w.get(), y.data(), cy.uid, 0), 0);
    ASSERT_EQ(quorvane_worker_mod_action(ben.w.get(), x.data(), cy.uid, 0), 0);
    EXPECT_TRUE(wait_until([&] { return muted(amy, x, cy.uid) == 1; }, kWaitMs)) << "the mute in scope never took";
    EXPECT_EQ(muted(amy, y, cy.uid), 0) << "a mute outside the scope took";
    size_t from = 0;
    ASSERT_EQ(quorvane_worker_send_text(cy.w.get(), y.data(), "still heard"), 0);
    EXPECT_NE(cy.accepted(y, &from), 0u);
}
