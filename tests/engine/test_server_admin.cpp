// Server administration through the real server program over TLS on
// loopback, started with approvals required, and clients that send whatever
// they like: accounts that wait for an admin before they may sign in, are
// approved or turned away, the administration lists, server roles that reach
// a client at its next sign-in, and moderators' scopes checked on every mute
// and purge. Each check is tried by a hostile client.
#include "relay_support.h"

using namespace qvrelay;

namespace {

struct Entry {
    bytes id;
    std::string name;
    int role = -1, second = -1;
};
struct Answer {
    int status = -1;
    std::vector<Entry> entries;
};

// Frame 148 as a reader that knows only the tag tables takes it.
Answer answer_of(Dev &d) {
    Answer a;
    const bytes f = d.c.read_type(148);
    for (auto &r : records(f)) {
        if (r.tag == 34 && r.v.size() == 1) a.status = r.v[0];
        else if (r.tag == 14) a.entries.push_back({r.v, "", -1, -1});
        else if (a.entries.empty()) continue;
        else if (r.tag == 1) a.entries.back().name.assign(r.v.begin(), r.v.end());
        else if (r.tag == 15 && r.v.size() == 1) a.entries.back().role = r.v[0];
        else if (r.tag == 35 && r.v.size() == 1) a.entries.back().second = r.v[0];
    }
    return a;
}

Answer ask(Dev &d, uint8_t type, const bytes &payload = {}) {
    EXPECT_TRUE(d.c.send(type, payload));
    return answer_of(d);
}

std::vector<std::string> names(const Answer &a) {
    std::vector<std::string> out;
    for (const Entry &e : a.entries) out.push_back(e.name);
    return out;
}

bytes decide(const bytes &user, uint8_t v) { return cat({tlv(14, user), tlv(35, bytes{v})}); }
bytes role(const bytes &user, uint8_t r) { return cat({tlv(14, user), tlv(15, bytes{r})}); }
bytes scope(const bytes &user, uint8_t all, const std::vector<bytes> &convs = {}) {
    bytes p = cat({tlv(14, user), tlv(37, bytes{all})});
    for (const bytes &c : convs) p = cat({p, tlv(17, c)});
    return p;
}

// The sign-in's outcome: 132 signed in, 1000 + the refusal's reason.
int try_sign_in(ServerProc &srv, const Account &a) {
    Client c;
    return sign_in(c, srv, a, a.first);
}

// A server requiring approvals: amy, its first account, is its admin; ben,
// cy and dave register after her and wait.
struct Approvals {
    ServerProc srv;
    Account amy{"amy"}, ben{"ben"}, cy{"cy"}, dave{"dave"};
    std::unique_ptr<Dev> a1;
    Approvals() { srv.args = {"--require-approval"}; }
    bool up() {
        if (!srv.start() || reg(srv, amy, amy.first, amy.auth) != 0) return false;
        for (Account *a : {&ben, &cy, &dave})
            if (reg(srv, *a, a->first, a->auth) != 3) return false;
        a1 = std::make_unique<Dev>(srv, amy, amy.first);
        return a1->c.user_id.size() == 16;
    }
    // Stopped and started again on its port and data; amy's connection is gone.
    bool restart() {
        if (srv.stop() != 0) return false;
        a1.reset();
        return srv.start(true);
    }
    // The id of a waiting account, from amy's list.
    bytes waiting_id(const std::string &name) {
        const Answer waiting = ask(*a1, 20);
        for (const Entry &e : waiting.entries)
            if (e.name == name) return e.id;
        return {};
    }
    // Approves the named accounts and signs each in (synced, so pushes reach it).
    std::vector<std::unique_ptr<Dev>> approve(std::initializer_list<Account *> who) {
        std::vector<std::unique_ptr<Dev>> devs;
        for (Account *a : who) {
            EXPECT_EQ(ask(*a1, 21, decide(waiting_id(a->name), 1)).status, 0) << a->name;
            devs.push_back(std::make_unique<Dev>(srv, *a, a->first));
            devs.back()->sync();
        }
        return devs;
    }
};

// A connection the server has ended answers nothing: a request that would
// have been answered (a list, refused to a non-admin) reads as the close.
bool ended(Dev &d) {
    if (!d.c.send(34, {})) return true;
    bytes f;
    do f = d.c.read(); while (f.size() >= 8 && f[3] != 148);
    return f.size() < 8;
}

}  // namespace

// A waiting account is told so at every sign-in until an admin decides;
// approved, it signs in; turned away, it is refused as revoked for good; the
// decisions and the waiting list survive a restart.
TEST(ServerAdmin, AccountsWaitForApproval) {
    Approvals g;
    ASSERT_TRUE(g.up());
    EXPECT_EQ(reg(g.srv, g.ben, Device(g.ben.first), g.ben.auth), 3) << "a second device of a waiting account";
    EXPECT_EQ(try_sign_in(g.srv, g.ben), 1000) << "waiting";

    Answer waiting = ask(*g.a1, 20);
    EXPECT_EQ(waiting.status, 0);
    ASSERT_EQ(names(waiting), (std::vector<std::string>{"ben", "cy", "dave"})) << "oldest first";
    for (const Entry &e : waiting.entries) {
        EXPECT_EQ(e.id.size(), 16u);
        EXPECT_EQ(e.role, 0);
        EXPECT_EQ(e.second, 0);
    }

    EXPECT_EQ(ask(*g.a1, 21, decide(g.waiting_id("ben"), 1)).status, 0);
    EXPECT_EQ(try_sign_in(g.srv, g.ben), 132);
    EXPECT_EQ(ask(*g.a1, 21, decide(g.waiting_id("cy"), 2)).status, 0);
    EXPECT_EQ(try_sign_in(g.srv, g.cy), 1003) << "turned away";
    EXPECT_EQ(names(ask(*g.a1, 20)), (std::vector<std::string>{"dave"}));

    // Restarted, the server keeps what was decided and what waits.
    ASSERT_EQ(g.srv.stop(), 0);
    g.a1.reset();
    ASSERT_TRUE(g.srv.start(true));
    g.a1 = std::make_unique<Dev>(g.srv, g.amy, g.amy.first);
    EXPECT_EQ(try_sign_in(g.srv, g.ben), 132);
    EXPECT_EQ(try_sign_in(g.srv, g.cy), 1003);
    EXPECT_EQ(try_sign_in(g.srv, g.dave), 1000);
    const bytes dave = g.waiting_id("dave");
    ASSERT_EQ(dave.size(), 16u);

    // The user list holds the approved accounts, oldest first, with their roles.
    Answer users = ask(*g.a1, 34);
    EXPECT_EQ(users.status, 0);
    ASSERT_EQ(names(users), (std::vector<std::string>{"amy", "ben"}));
    EXPECT_EQ(hex(users.entries[0].id), hex(g.a1->c.user_id));
    EXPECT_EQ(users.entries[0].role, 1);
    EXPECT_EQ(users.entries[1].role, 0);

    // A decision names a waiting account: not one unknown, approved, or turned away.
    EXPECT_EQ(ask(*g.a1, 21, decide(random_bytes(16), 1)).status, 2) << "no such account";
    EXPECT_EQ(ask(*g.a1, 21, decide(dave, 1)).status, 0);
    EXPECT_EQ(try_sign_in(g.srv, g.dave), 132);
    EXPECT_EQ(ask(*g.a1, 21, decide(dave, 1)).status, 4) << "approved twice";
    EXPECT_EQ(ask(*g.a1, 21, decide(dave, 2)).status, 4) << "an approved account turned away";
    EXPECT_TRUE(ask(*g.a1, 20).entries.empty()) << "a turned-away account is no longer listed as waiting";
    EXPECT_EQ(names(ask(*g.a1, 34)), (std::vector<std::string>{"amy", "ben", "dave"})) << "nor as a user";
}

// Every request is refused to anyone but a server admin, and to an admin on
// its own account; values out of range, unknown accounts and accounts in
// the wrong state are refused with their own statuses, and nothing changes.
// Malformed requests end the connection.
TEST(ServerAdmin, HostileRequestsAreRefused) {
    Approvals g;
    ASSERT_TRUE(g.up());
    const bytes cy = g.waiting_id("cy");
    auto devs = g.approve({&g.ben, &g.dave});
    Dev &ben = *devs[0], &dave = *devs[1];
    const bytes amy_id = g.a1->c.user_id, ben_id = ben.c.user_id, dave_id = dave.c.user_id, conv = random_bytes(16);
    ASSERT_TRUE(ben.c.send(24, conv_payload(conv, random_bytes(32), {member_of(g.ben, ben_id, {&g.ben.first})})));
    ASSERT_GT(ben.c.read_type(151).size(), 8u);
    std::vector<bytes> too_many;
    for (int i = 0; i < 33; i++) too_many.push_back(conv);

    struct {
        const char *name;
        Dev *from;
        uint8_t type;
        bytes body;
        int status;
    } cases[] = {
        {"the waiting list asked by a user", &ben, 20, {}, 1},
        {"the user list asked by a user", &ben, 34, {}, 1},
        {"a user approving a waiting account", &ben, 21, decide(cy, 1), 1},
        {"a user raising itself", &ben, 25, role(ben_id, 1), 1},
        {"a user making another a moderator", &ben, 25, role(dave_id, 2), 1},
        {"a user lowering the admin", &ben, 25, role(amy_id, 0), 1},
        {"a user setting its own scope", &ben, 28, scope(ben_id, 1), 1},
        {"an admin changing its own role", g.a1.get(), 25, role(amy_id, 0), 1},
        {"an admin deciding on itself", g.a1.get(), 21, decide(amy_id, 1), 1},
        {"an admin setting its own scope", g.a1.get(), 28, scope(amy_id, 1), 1},
        {"a decision there is not", g.a1.get(), 21, decide(cy, 3), 3},
        {"no decision", g.a1.get(), 21, decide(cy, 0), 3},
        {"a role there is not", g.a1.get(), 25, role(ben_id, 3), 3},
        {"a scope flag there is not", g.a1.get(), 28, scope(ben_id, 2), 3},
        {"a scope of everything naming channels", g.a1.get(), 28, scope(ben_id, 1, {conv}), 3},
        {"a scope of 33 channels", g.a1.get(), 28, scope(ben_id, 0, too_many), 3},
        {"a decision on no account", g.a1.get(), 21, decide(random_bytes(16), 1), 2},
        {"a role for no account", g.a1.get(), 25, role(random_bytes(16), 2), 2},
        {"a scope for no account", g.a1.get(), 28, scope(random_bytes(16), 1), 2},
        {"a role for a waiting account", g.a1.get(), 25, role(cy, 1), 4},
        {"a scope for a user who is no moderator", g.a1.get(), 28, scope(ben_id, 1), 4},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = ask(*c.from, c.type, c.body);
        EXPECT_EQ(a.status, c.status);
        EXPECT_TRUE(a.entries.empty()) << "a refusal lists nothing";
    }
    // A scope naming a conversation the server does not have, for a moderator.
    ASSERT_EQ(ask(*g.a1, 25, role(dave_id, 2)).status, 0);
    EXPECT_EQ(ask(*g.a1, 28, scope(dave_id, 0, {conv, random_bytes(16)})).status, 2);
    EXPECT_EQ(ask(*g.a1, 28, scope(dave_id, 0, {conv})).status, 0) << "the same scope without the unknown id";

    // Nothing a refusal touched changed.
    EXPECT_EQ(try_sign_in(g.srv, g.cy), 1000);
    const Answer users = ask(*g.a1, 34);
    ASSERT_EQ(names(users), (std::vector<std::string>{"amy", "ben", "dave"}));
    EXPECT_EQ(users.entries[0].role, 1);
    EXPECT_EQ(users.entries[1].role, 0);
    EXPECT_EQ(users.entries[1].second, 0);
    EXPECT_EQ(users.entries[2].role, 2);
    EXPECT_EQ(users.entries[2].second, 0) << "a scope of channels, not of everything";

    struct {
        const char *name;
        uint8_t type;
        bytes body;
    } malformed[] = {
        {"a decision without its account", 21, tlv(35, bytes{1})},
        {"a decision of two bytes", 21, cat({tlv(14, cy), tlv(35, bytes{1, 1})})},
        {"a role with a short account id", 25, cat({tlv(14, bytes(15)), tlv(15, bytes{0})})},
        {"a role without its byte", 25, tlv(14, ben_id)},
        {"a scope without its flag", 28, tlv(14, ben_id)},
        {"a scope with a short channel id", 28, cat({tlv(14, dave_id), tlv(37, bytes{0}), tlv(17, bytes(15))})},
    };
    for (auto &m : malformed) {
        SCOPED_TRACE(m.name);
        Dev d(g.srv, g.amy, g.amy.first);
        ASSERT_TRUE(d.c.send(m.type, m.body));
        EXPECT_TRUE(ended(d)) << "still connected";
    }
}

// A role change ends the account's connections, and its next sign-in carries
// the new role; an admin may make another admin, who may then lower the
// first, whose powers end at once. The only admin may not delete its account.
TEST(ServerAdmin, RolesReachTheClientAtItsNextSignIn) {
    Approvals g;
    ASSERT_TRUE(g.up());
    auto devs = g.approve({&g.ben, &g.dave});
    const bytes ben_id = devs[0]->c.user_id, dave_id = devs[1]->c.user_id, amy_id = g.a1->c.user_id;
    auto delete_own = [](Dev &d, const Account &a) {
        EXPECT_TRUE(d.c.send(60, tlv(2, a.auth)));
        const bytes s = find(d.c.read_type(172), 78);
        return s.size() == 1 ? s[0] : -1;
    };
    EXPECT_EQ(delete_own(*g.a1, g.amy), 2) << "the only admin";
    Client c;
    ASSERT_EQ(sign_in(c, g.srv, g.dave, g.dave.first), 132);
    EXPECT_EQ(hex(c.role), "00");

    EXPECT_EQ(ask(*g.a1, 25, role(dave_id, 2)).status, 0);
    EXPECT_TRUE(ended(*devs[1])) << "the old role's connection stays";
    Dev dave(g.srv, g.dave, g.dave.first);
    EXPECT_EQ(hex(dave.c.role), "02");
    EXPECT_EQ(ask(dave, 20).status, 1) << "a moderator is no admin";
    EXPECT_EQ(ask(*g.a1, 25, role(dave_id, 2)).status, 0) << "the role it has";
    EXPECT_FALSE(ended(dave)) << "no change, no new sign-in";

    EXPECT_EQ(ask(*g.a1, 25, role(ben_id, 1)).status, 0);
    EXPECT_TRUE(ended(*devs[0]));
    Dev ben(g.srv, g.ben, g.ben.first);
    EXPECT_EQ(hex(ben.c.role), "01");
    EXPECT_EQ(ask(ben, 20).status, 0);
    EXPECT_EQ(ask(ben, 25, role(amy_id, 0)).status, 0);
    EXPECT_TRUE(ended(*g.a1));
    Dev amy(g.srv, g.amy, g.amy.first);
    EXPECT_EQ(hex(amy.c.role), "00");
    EXPECT_EQ(ask(amy, 34).status, 1) << "a lowered admin keeps no power";
    EXPECT_EQ(ask(amy, 25, role(amy_id, 1)).status, 1);
    EXPECT_EQ(delete_own(ben, g.ben), 2) << "ben is now the only admin";
    EXPECT_EQ(delete_own(amy, g.amy), 0);
    EXPECT_EQ(try_sign_in(g.srv, g.amy), 1004) << "deleted";
}

namespace {

// The muted flag of `user` in a frame 151.
int muted_in(const bytes &info, const bytes &user) {
    bool at = false;
    for (auto &r : records(info)) {
        if (r.tag == 19) at = r.v == user;
        else if (r.tag == 77 && at && r.v.size() == 1) return r.v[0];
    }
    return 0;
}

// Mutes (0) or unmutes (1) and gives the flag the asking device then holds:
// the pushed information when the server took it, the server's unchanged
// view when it refused.
int mute(Dev &d, const bytes &conv, const bytes &user, uint8_t action) {
    before_marker(d);
    EXPECT_TRUE(d.c.send(27, cat({tlv(17, conv), tlv(19, user), tlv(36, bytes{action})})));
    return muted_in(d.c.read_type(151), user);
}

// Whether a purge of all the user's messages was taken (a refusal is answered with the information).
bool purged(Dev &d, const bytes &conv, const bytes &user) {
    before_marker(d);
    EXPECT_TRUE(d.c.send(36, cat({tlv(17, conv), tlv(19, user), tlv(42, be64(0))})));
    return of_type(before_marker(d), 151).empty();
}

}  // namespace

// A server moderator moderates only the conversations of its scope (or all
// of them), and never their admins; a server admin moderates wherever it is
// a member; a scope ends with the moderator role.
TEST(ServerAdmin, ScopesBoundWhereAServerModeratorModerates) {
    Approvals g;
    ASSERT_TRUE(g.up());
    g.a1->sync();
    auto devs = g.approve({&g.ben, &g.cy, &g.dave});
    Dev &ben = *devs[0];
    const bytes amy_id = g.a1->c.user_id, ben_id = ben.c.user_id, cy_id = devs[1]->c.user_id, dave_id = devs[2]->c.user_id;
    const bytes x = random_bytes(16), y = random_bytes(16);
    const auto m_ben = member_of(g.ben, ben_id, {&g.ben.first}), m_cy = member_of(g.cy, cy_id, {&g.cy.first}),
               m_dave = member_of(g.dave, dave_id, {&g.dave.first}), m_amy = member_of(g.amy, amy_id, {&g.amy.first});
    ASSERT_TRUE(ben.c.send(24, conv_payload(x, random_bytes(32), {m_ben, m_cy, m_dave})));
    ASSERT_TRUE(ben.c.send(24, conv_payload(y, random_bytes(32), {m_ben, m_cy, m_dave, m_amy})));
    ASSERT_GT(ben.c.read_type(151).size(), 8u);
    ASSERT_GT(ben.c.read_type(151).size(), 8u);

    ASSERT_EQ(ask(*g.a1, 25, role(dave_id, 2)).status, 0);
    auto dave = std::make_unique<Dev>(g.srv, g.dave, g.dave.first);
    dave->sync();
    EXPECT_EQ(mute(*dave, x, cy_id, 0), 0) << "a moderator with no scope yet";
    ASSERT_EQ(ask(*g.a1, 28, scope(dave_id, 0, {x})).status, 0);
    EXPECT_EQ(mute(*dave, y, cy_id, 0), 0) << "outside the scope";
    EXPECT_FALSE(purged(*dave, y, cy_id)) << "outside the scope";
    EXPECT_EQ(mute(*dave, x, cy_id, 0), 1) << "inside it";
    EXPECT_EQ(mute(*dave, x, ben_id, 0), 0) << "the conversation's admin";
    EXPECT_EQ(mute(*g.a1, y, cy_id, 0), 1) << "a server admin, a plain member there";

    ASSERT_EQ(ask(*g.a1, 28, scope(dave_id, 1)).status, 0);
    EXPECT_EQ(ask(*g.a1, 34).entries.back().second, 1) << "the user list shows a scope of everything";
    EXPECT_EQ(mute(*dave, y, cy_id, 1), 0) << "everywhere";
    EXPECT_TRUE(purged(*dave, y, cy_id));

    ASSERT_EQ(ask(*g.a1, 28, scope(dave_id, 0)).status, 0);
    EXPECT_EQ(mute(*dave, x, cy_id, 1), 1) << "a scope of nothing";

    // Lowered and made moderator again, it starts with no scope.
    ASSERT_EQ(ask(*g.a1, 28, scope(dave_id, 1)).status, 0);
    ASSERT_EQ(ask(*g.a1, 25, role(dave_id, 0)).status, 0);
    ASSERT_EQ(ask(*g.a1, 25, role(dave_id, 2)).status, 0);
    dave = std::make_unique<Dev>(g.srv, g.dave, g.dave.first);
    dave->sync();
    EXPECT_EQ(mute(*dave, x, cy_id, 1), 1) << "the scope outlived the role";
}

// A role changed while a device of the account is between the challenge and
// its proof reaches that very sign-in: the welcome carries the role the
// store holds when the proof is taken, not the one read with the challenge.
TEST(ServerAdmin, ARoleChangedDuringASignInReachesIt) {
    Approvals g;
    ASSERT_TRUE(g.up());
    auto devs = g.approve({&g.dave});
    const bytes dave_id = devs[0]->c.user_id;
    devs.clear();
    for (const uint8_t r : {uint8_t{2}, uint8_t{1}, uint8_t{0}}) {
        SCOPED_TRACE(int(r));
        Client c;
        ASSERT_TRUE(c.connect_to(g.srv.port));
        ASSERT_TRUE(c.send(3, tlv_text(1, g.dave.name)));
        const bytes nonce = find(c.read(), 11);
        ASSERT_EQ(nonce.size(), 32u);
        ASSERT_EQ(ask(*g.a1, 25, role(dave_id, r)).status, 0);
        uint8_t msg[128], sig[64];
        const size_t mlen = quorvane_login_message(nonce.data(), c.server_key.data(), g.dave.name.c_str(), msg, sizeof msg);
        ASSERT_GT(mlen, 0u);
        ASSERT_EQ(quorvane_ed25519_sign(g.dave.first.ed_priv, msg, mlen, sig), 0);
        ASSERT_TRUE(c.send(4, cat({tlv(2, g.dave.auth), tlv(12, b(sig, 64))})));
        const bytes w = c.read();
        ASSERT_GE(w.size(), 8u);
        ASSERT_EQ(w[3], 132);
        EXPECT_EQ(hex(find(w, 15)), hex(bytes{r}));
    }
}

// Two admins lowering each other at the same moment: the server handles one
// first, and the other is then no admin, so one admin is always left; the
// store says the same after a restart.
TEST(ServerAdmin, TwoAdminsLoweringEachOtherLeaveOne) {
    Approvals g;
    ASSERT_TRUE(g.up());
    auto devs = g.approve({&g.ben});
    const bytes ben_id = devs[0]->c.user_id, amy_id = g.a1->c.user_id;
    devs.clear();
    ASSERT_EQ(ask(*g.a1, 25, role(ben_id, 1)).status, 0);
    Dev ben(g.srv, g.ben, g.ben.first);
    ASSERT_EQ(hex(ben.c.role), "01");
    ASSERT_TRUE(g.a1->c.send(25, role(ben_id, 0)));
    ASSERT_TRUE(ben.c.send(25, role(amy_id, 0)));
    const int a = answer_of(*g.a1).status, b = answer_of(ben).status;
    EXPECT_EQ((a == 0) + (b == 0), 1) << a << " " << b;
    ASSERT_EQ(g.srv.stop(), 0);
    g.a1.reset();
    ASSERT_TRUE(g.srv.start(true));
    int admins = 0;
    for (Account *who : {&g.amy, &g.ben}) {
        Dev d(g.srv, *who, who->first);
        admins += hex(d.c.role) == "01";
        if (hex(d.c.role) == "01") {
            const Answer users = ask(d, 34);
            int listed = 0;
            for (const Entry &e : users.entries) listed += e.role == 1;
            EXPECT_EQ(listed, 1);
        }
    }
    EXPECT_EQ(admins, 1);
}

// A server moderator whose scope covers a conversation moderates it only
// as a member: one it is not in refuses it.
TEST(ServerAdmin, AScopeGivesNoPowerOutsideMembership) {
    Approvals g;
    ASSERT_TRUE(g.up());
    auto devs = g.approve({&g.ben, &g.cy, &g.dave});
    Dev &ben = *devs[0];
    const bytes ben_id = ben.c.user_id, cy_id = devs[1]->c.user_id, dave_id = devs[2]->c.user_id;
    const bytes x = random_bytes(16);
    ASSERT_TRUE(ben.c.send(24, conv_payload(x, random_bytes(32), {member_of(g.ben, ben_id, {&g.ben.first}),
                                                                  member_of(g.cy, cy_id, {&g.cy.first})})));
    ASSERT_GT(ben.c.read_type(151).size(), 8u);
    ASSERT_EQ(ask(*g.a1, 25, role(dave_id, 2)).status, 0);
    std::vector<bytes> same(32, x);
    EXPECT_EQ(ask(*g.a1, 28, scope(dave_id, 0, same)).status, 0) << "one channel named 32 times";
    Dev dave(g.srv, g.dave, g.dave.first);
    dave.sync();
    before_marker(dave);
    ASSERT_TRUE(dave.c.send(27, cat({tlv(17, x), tlv(19, cy_id), tlv(36, bytes{0})})));
    ASSERT_TRUE(dave.c.send(36, cat({tlv(17, x), tlv(19, cy_id), tlv(42, be64(0))})));
    before_marker(dave);
    before_marker(ben);
    // A refused mute of someone not there answers with the server's view.
    EXPECT_EQ(mute(ben, x, random_bytes(16), 0), 0);
    ASSERT_TRUE(ben.c.send(27, cat({tlv(17, x), tlv(19, random_bytes(16)), tlv(36, bytes{0})})));
    EXPECT_EQ(muted_in(ben.c.read_type(151), cy_id), 0) << "cy was muted by someone not in the conversation";
}

// An account waiting for an admin, or turned away, is nobody to the other
// users until approved: a prekey request by its name or id learns nothing
// of it, and it cannot be made a member of a conversation (whose messages
// would pile up for a device that may never sign in). Once approved it can.
TEST(ServerAdmin, AnAccountNotApprovedCannotBeReachedByOthers) {
    Approvals g;
    ASSERT_TRUE(g.up());
    const bytes cy_id = g.waiting_id("cy"), dave_id = g.waiting_id("dave");
    ASSERT_EQ(ask(*g.a1, 21, decide(dave_id, 2)).status, 0);
    auto devs = g.approve({&g.ben});
    Dev &ben = *devs[0];
    const bytes ben_id = ben.c.user_id;
    auto identity_told = [&](const bytes &request) {
        EXPECT_TRUE(ben.c.send(6, request));
        return find(ben.c.read_type(135), 3).size() == 32;
    };
    // The creation is answered with the conversation's information when
    // taken, and with its removal when refused.
    auto made_with = [&](Account &a, const bytes &id) {
        const bytes conv = random_bytes(16);
        EXPECT_TRUE(ben.c.send(24, conv_payload(conv, random_bytes(32), {member_of(g.ben, ben_id, {&g.ben.first}),
                                                                         member_of(a, id, {&a.first})})));
        for (;;) {
            const bytes f = ben.c.read();
            if (f.size() < 8 || f[3] == 154) return false;
            if (f[3] == 151) return true;
        }
    };
    for (auto [who, id] : {std::pair{&g.cy, cy_id}, std::pair{&g.dave, dave_id}}) {
        SCOPED_TRACE(who->name);
        EXPECT_FALSE(identity_told(tlv_text(1, who->name)));
        EXPECT_FALSE(identity_told(tlv(14, id)));
        EXPECT_FALSE(made_with(*who, id));
    }
    ASSERT_EQ(ask(*g.a1, 21, decide(cy_id, 1)).status, 0);
    EXPECT_TRUE(identity_told(tlv_text(1, g.cy.name)));
    EXPECT_TRUE(identity_told(tlv(14, cy_id)));
    EXPECT_TRUE(made_with(g.cy, cy_id));
}

// A list holds at most 64 accounts, the oldest first: the 65th waits its
// turn in the waiting list and in the user list; both say the same after a
// restart, and every account is decided exactly once.
TEST(ServerAdmin, ListsHoldTheOldest64) {
    auto name_of = [](int i) {
        char n[16];
        std::snprintf(n, sizeof n, "u%d", 100 + i);
        return std::string(n);
    };
    ServerProc srv;
    srv.args = {"--require-approval", "--registrations-per-address", "0"};
    ASSERT_TRUE(srv.start());
    Account amy{"amy"};
    ASSERT_EQ(reg(srv, amy, amy.first, amy.auth), 0);
    std::vector<std::unique_ptr<Account>> many;
    for (int i = 0; i < 65; i++) {
        // the server sees only auth values: a random one spares a scrypt per account
        many.push_back(std::make_unique<Account>(name_of(i), random_bytes(32)));
        ASSERT_EQ(reg(srv, *many.back(), many.back()->first, many.back()->auth), 3) << i;
    }
    auto expect_names = [&](const Answer &a, int from, int count) {
        EXPECT_EQ(a.status, 0);
        ASSERT_EQ(a.entries.size(), size_t(count));
        for (int i = 0; i < count; i++) EXPECT_EQ(a.entries[i].name, name_of(from + i));
    };
    for (bool restart : {false, true}) {
        SCOPED_TRACE(restart);
        if (restart) {
            ASSERT_EQ(srv.stop(), 0);
            ASSERT_TRUE(srv.start(true));
        }
        Dev admin(srv, amy, amy.first);
        expect_names(ask(admin, 20), 0, 64);
    }
    Dev admin(srv, amy, amy.first);
    for (int round = 0; round < 2; round++) {
        const Answer waiting = ask(admin, 20);
        for (const Entry &e : waiting.entries) ASSERT_EQ(ask(admin, 21, decide(e.id, 1)).status, 0) << e.name;
    }
    EXPECT_TRUE(ask(admin, 20).entries.empty());
    Answer users = ask(admin, 34);
    ASSERT_EQ(users.entries.size(), 64u);
    EXPECT_EQ(users.entries[0].name, "amy");
    EXPECT_EQ(users.entries[63].name, "u162");
    ASSERT_EQ(srv.stop(), 0);
    ASSERT_TRUE(srv.start(true));
    EXPECT_EQ(try_sign_in(srv, *many.back()), 132) << "the 65th, approved once it was listed";
}

// Huge and malformed administration requests are refused or end the
// connection, never the server: afterwards it serves, and restarted, its
// store holds the roles and the waiting account as they were.
TEST(ServerAdmin, HugeAndMalformedRequestsLeaveTheStoreWhole) {
    Approvals g;
    ASSERT_TRUE(g.up());
    const bytes cy = g.waiting_id("cy");
    auto devs = g.approve({&g.ben, &g.dave});
    Dev &ben = *devs[0];
    const bytes ben_id = ben.c.user_id, dave_id = devs[1]->c.user_id, conv = random_bytes(16);
    ASSERT_TRUE(ben.c.send(24, conv_payload(conv, random_bytes(32), {member_of(g.ben, ben_id, {&g.ben.first})})));
    ASSERT_GT(ben.c.read_type(151).size(), 8u);
    ASSERT_EQ(ask(*g.a1, 25, role(dave_id, 2)).status, 0);
    ASSERT_EQ(ask(*g.a1, 28, scope(dave_id, 0, {conv})).status, 0);
    devs.clear();

    // One channel named n times, built in one pass.
    auto named = [&](size_t n) {
        bytes p = cat({tlv(14, dave_id), tlv(37, bytes{0})});
        const bytes one = tlv(17, conv);
        p.reserve(p.size() + n * one.size());
        for (size_t i = 0; i < n; i++) p.insert(p.end(), one.begin(), one.end());
        return p;
    };
    bytes cut = cat({tlv(14, dave_id), tlv(37, bytes{0})});
    cut.insert(cut.end(), {17, 0, 0, 0, 16, 1, 2, 3});  // a record that says 16 bytes and has 3
    struct {
        const char *name;
        uint8_t type;
        bytes body;
        int status;  // -1: the connection ends
    } cases[] = {
        {"a scope naming one channel 49000 times", 28, named(49000), 3},
        {"a scope over a MiB", 28, named(50000), -1},
        {"a scope with an empty channel id", 28, cat({tlv(14, dave_id), tlv(37, bytes{0}), tlv(17, bytes{})}), -1},
        {"a scope whose last record is cut short", 28, cut, -1},
        {"a role of a huge account id", 25, cat({tlv(14, bytes(60000, 7)), tlv(15, bytes{1})}), -1},
        {"a decision of an empty decision", 21, cat({tlv(14, cy), tlv(35, bytes{})}), -1},
        {"a list with records it does not read", 20, tlv(99, bytes(1000, 1)), 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Dev d(g.srv, g.amy, g.amy.first);
        if (c.status < 0) {
            d.c.send(c.type, c.body);  // the server may close before it has read the whole frame
            EXPECT_TRUE(ended(d));
        } else {
            EXPECT_EQ(ask(d, c.type, c.body).status, c.status);
        }
    }
    {
        Client c;  // not signed in: no administration at all
        ASSERT_TRUE(c.connect_to(g.srv.port));
        c.send(25, role(dave_id, 1));
        EXPECT_LT(c.read().size(), 8u);
    }
    for (bool restart : {false, true}) {
        SCOPED_TRACE(restart);
        if (restart) {
            ASSERT_TRUE(g.restart());
        }
        Dev amy(g.srv, g.amy, g.amy.first);
        const Answer users = ask(amy, 34);
        ASSERT_EQ(names(users), (std::vector<std::string>{"amy", "ben", "dave"}));
        EXPECT_EQ(users.entries[2].role, 2);
        EXPECT_EQ(names(ask(amy, 20)), (std::vector<std::string>{"cy"}));
        EXPECT_EQ(try_sign_in(g.srv, g.cy), 1000);
    }
}

// A scope names conversations that exist: one deleted for everyone leaves
// the scope, so a conversation made later under the same id is not in it.
// A scope of every conversation covers those made after it was set.
TEST(ServerAdmin, AScopeEndsWithItsConversation) {
    Approvals g;
    ASSERT_TRUE(g.up());
    auto devs = g.approve({&g.ben, &g.cy, &g.dave});
    Dev &ben = *devs[0];
    const bytes ben_id = ben.c.user_id, cy_id = devs[1]->c.user_id, dave_id = devs[2]->c.user_id;
    const auto members = std::vector{member_of(g.ben, ben_id, {&g.ben.first}), member_of(g.cy, cy_id, {&g.cy.first}),
                                     member_of(g.dave, dave_id, {&g.dave.first})};
    const bytes x = random_bytes(16);
    ASSERT_TRUE(ben.c.send(24, conv_payload(x, random_bytes(32), members)));
    ASSERT_GT(ben.c.read_type(151).size(), 8u);
    ASSERT_EQ(ask(*g.a1, 25, role(dave_id, 2)).status, 0);
    ASSERT_EQ(ask(*g.a1, 28, scope(dave_id, 0, {x})).status, 0);
    Dev dave(g.srv, g.dave, g.dave.first);
    dave.sync();
    EXPECT_EQ(mute(dave, x, cy_id, 0), 1) << "in the scope";

    ASSERT_TRUE(ben.c.send(35, tlv(17, x)));
    ASSERT_GT(ben.c.read_type(154).size(), 8u);
    ASSERT_TRUE(ben.c.send(24, conv_payload(x, random_bytes(32), members)));
    ASSERT_GT(ben.c.read_type(151).size(), 8u);
    ASSERT_GT(dave.c.read_type(154).size(), 8u);
    EXPECT_EQ(mute(dave, x, cy_id, 0), 0) << "a new conversation under a deleted one's id";

    for (bool restart : {false, true}) {
        SCOPED_TRACE(restart);
        if (restart) {
            ASSERT_TRUE(g.restart());
        }
        Dev d(g.srv, g.dave, g.dave.first);
        d.sync();
        EXPECT_EQ(mute(d, x, cy_id, 0), 0);
    }
    Dev amy(g.srv, g.amy, g.amy.first);
    ASSERT_EQ(ask(amy, 28, scope(dave_id, 1)).status, 0);
    Dev ben2(g.srv, g.ben, g.ben.first);
    ben2.sync();
    const bytes z = random_bytes(16);
    ASSERT_TRUE(ben2.c.send(24, conv_payload(z, random_bytes(32), members)));
    ASSERT_GT(ben2.c.read_type(151).size(), 8u);
    Dev d(g.srv, g.dave, g.dave.first);
    d.sync();
    EXPECT_EQ(mute(d, z, cy_id, 0), 1) << "a conversation made after a scope of all";
}

// A turned-away account takes no more devices: registering one is refused
// as rejected, and the device cannot sign in (refused as a device the
// account does not have, not told the account was turned away).
TEST(ServerAdmin, ATurnedAwayAccountTakesNoDevice) {
    Approvals g;
    ASSERT_TRUE(g.up());
    ASSERT_EQ(ask(*g.a1, 21, decide(g.waiting_id("dave"), 2)).status, 0);
    const Device second(g.dave.first);
    EXPECT_EQ(reg(g.srv, g.dave, second, g.dave.auth), 9);
    Client c;
    EXPECT_EQ(sign_in(c, g.srv, g.dave, second), 1001) << "the device was added";
    ASSERT_TRUE(g.restart());
    Client again;
    EXPECT_EQ(sign_in(again, g.srv, g.dave, second), 1001);
    EXPECT_EQ(try_sign_in(g.srv, g.dave), 1003);
}

// The two admins deleting their accounts at the same moment: one goes, the
// other is then the only admin and stays; so after a restart.
TEST(ServerAdmin, TwoAdminsDeletingAtOnceLeaveOne) {
    Approvals g;
    ASSERT_TRUE(g.up());
    auto devs = g.approve({&g.ben, &g.cy});
    const bytes ben_id = devs[0]->c.user_id;
    devs.clear();
    ASSERT_EQ(ask(*g.a1, 25, role(ben_id, 1)).status, 0);
    Dev ben(g.srv, g.ben, g.ben.first);
    ASSERT_TRUE(g.a1->c.send(60, tlv(2, g.amy.auth)));
    ASSERT_TRUE(ben.c.send(60, tlv(2, g.ben.auth)));
    const bytes a = find(g.a1->c.read_type(172), 78), b = find(ben.c.read_type(172), 78);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ((a[0] == 0) + (b[0] == 0), 1) << int(a[0]) << " " << int(b[0]);
    EXPECT_EQ((a[0] == 2) + (b[0] == 2), 1);
    ASSERT_TRUE(g.restart());
    Account &left = a[0] == 0 ? g.ben : g.amy;
    Dev d(g.srv, left, left.first);
    EXPECT_EQ(hex(d.c.role), "01");
    const Answer users = ask(d, 34);
    ASSERT_EQ(names(users), (std::vector<std::string>{left.name, "cy"}));
    EXPECT_EQ(try_sign_in(g.srv, a[0] == 0 ? g.amy : g.ben), 1004);
}
