// Communities through the real server program over TLS on loopback, with
// clients that send whatever they like: an instance made by its first
// channel, invites with their tokens, use counts, expiry and revocation,
// roles and bans checked by the server (a member cannot raise itself, a
// moderator cannot touch an admin, the banned cannot come back, and a ban
// or kick takes a member out of the instance's channels), pictures taken
// only with their digest, the channel directory and channel join requests
// seen only by their managers, and deletion by retention.
#include "avatar_support.h"
#include "n_digest.h"
#include "quorvane_bundle.h"
#include "relay_support.h"
#include "server_inst.h"

#include <map>
#include <set>

using namespace qvrelay;

namespace {

constexpr uint64_t kClock = 1700000000000;  // the server's wall clock: expiry is exact

struct Result {
    int status = -1;
    bytes inst, code;
};

Result take_result(Dev &d) {
    bytes f = d.c.read_type(167);
    Result r;
    if (f.size() < 8) return r;
    const bytes s = find(f, 68);
    r.status = s.size() == 1 ? s[0] : -1;
    r.inst = find(f, 56);
    r.code = find(f, 63);
    return r;
}

int ask(Dev &d, uint8_t type, const bytes &payload) {
    EXPECT_TRUE(d.c.send(type, payload));
    return take_result(d).status;
}

// The instance list as the client's reader takes it.
std::vector<quorvane_instdir_entry> instances(Dev &d) {
    EXPECT_TRUE(d.c.send(46, {}));
    bytes f = d.c.read_type(164);
    std::vector<quorvane_instdir_entry> out;
    if (f.size() < 8) return out;
    size_t cursor = 0;
    auto e = std::make_unique<quorvane_instdir_entry>();
    while (quorvane_instdir_next(f.data() + 8, f.size() - 8, &cursor, e.get()) == 0) out.push_back(*e);
    return out;
}

std::vector<bytes> all_of(const bytes &frame, uint8_t tag) {
    std::vector<bytes> out;
    for (auto &r : records(frame))
        if (r.tag == tag) out.push_back(r.v);
    return out;
}

struct Community : People {
    bytes inst = random_bytes(16);
    Community() : People({{"QVS_TEST_CLOCK_MS", std::to_string(kClock)}}) {}
    bool up() {
        if (!signed_in()) return false;
        const bytes payload = cat({conv_payload(conv, key, {member_of(amy, amy_id, {&amy.first, &amy2})}), tlv(39, bytes{3}), tlv(56, inst)});
        if (!a1->c.send(29, payload)) return false;
        return a1->c.read_type(151).size() > 8;
    }
    // Up, with ben and cy members by an invite of amy's, which it gives back (empty when any step failed).
    bytes up_with_members() {
        if (!up()) return {};
        const bytes code = invite(*a1);
        return join(*b1, code) == 0 && join(*c1, code) == 0 ? code : bytes{};
    }
    bytes invite(Dev &d, uint64_t expiry = 0, uint32_t uses = 0) {
        bytes p = tlv(56, inst);
        if (expiry) p = cat({p, tlv(64, be64(expiry))});
        if (uses) p = cat({p, tlv(65, bytes{uint8_t(uses >> 24), uint8_t(uses >> 16), uint8_t(uses >> 8), uint8_t(uses)})});
        EXPECT_TRUE(d.c.send(49, p));
        Result r = take_result(d);
        return r.status == 0 ? r.code : bytes{};
    }
    int join(Dev &d, const bytes &code) { return ask(d, 47, tlv(63, code)); }
    int kick(Dev &d, const bytes &user, uint8_t how) { return ask(d, 54, cat({tlv(56, inst), tlv(14, user), tlv(70, bytes{how})})); }
    int role(Dev &d, const bytes &user, uint8_t r) { return ask(d, 55, cat({tlv(56, inst), tlv(14, user), tlv(15, bytes{r})})); }
    bytes members(Dev &d) {
        EXPECT_TRUE(d.c.send(57, tlv(56, inst)));
        return d.c.read_type(169);
    }
    bytes invites(Dev &d) {
        EXPECT_TRUE(d.c.send(50, tlv(56, inst)));
        return d.c.read_type(166);
    }
};

std::string token_of(const bytes &code) {
    uint8_t t[32];
    EXPECT_EQ(n_digest_sha256(code.data(), code.size(), t), 0);
    return hex(b(t, 32));
}

}  // namespace

// The first channel makes the instance with its maker as admin; invites
// carry a code the server keeps only as a hash, count their uses, run out,
// expire and can be revoked; only managers make, see and revoke them.
TEST(ServerInstances, InvitesJoinAndRefuse) {
    Community g;
    ASSERT_TRUE(g.up());
    auto mine = instances(*g.a1);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(b(mine[0].instance_id, 16), g.inst);
    EXPECT_EQ(mine[0].role, 1);
    ASSERT_EQ(mine[0].conversation_count, 1u);
    EXPECT_EQ(b(mine[0].conversation_id[0], 16), g.conv);
    EXPECT_TRUE(instances(*g.b1).empty());

    // ben is nobody there: no invites made, none shown
    EXPECT_EQ(ask(*g.b1, 49, tlv(56, g.inst)), 2);
    EXPECT_TRUE(all_of(g.invites(*g.b1), 67).empty());
    // nor can he put a channel into someone else's instance
    const bytes other = random_bytes(16);
    ASSERT_TRUE(g.b1->c.send(29, cat({conv_payload(other, g.key, {member_of(g.ben, g.ben_id, {&g.ben.first})}), tlv(39, bytes{3}),
                                       tlv(56, g.inst)})));
    EXPECT_EQ(hex(find(g.b1->c.read_type(154), 17)), hex(other)) << "a refused channel is named as removed";
    EXPECT_EQ(instances(*g.a1)[0].conversation_count, 1u);

    const bytes once = g.invite(*g.a1, 0, 1);
    ASSERT_EQ(once.size(), 16u);
    EXPECT_EQ(g.join(*g.b1, once), 0);
    EXPECT_EQ(g.b1->c.read_type(165).size(), 8u) << "the joiner hears that its instances changed";
    EXPECT_EQ(instances(*g.b1).size(), 1u);
    EXPECT_EQ(g.join(*g.c1, once), 4) << "one use only";
    EXPECT_EQ(g.join(*g.c1, random_bytes(16)), 1);
    EXPECT_EQ(g.join(*g.c1, g.invite(*g.a1, kClock - 1)), 3);
    const bytes later = g.invite(*g.a1, kClock + 60000);
    EXPECT_EQ(g.join(*g.c1, later), 0);

    // the used-up and the expired one are gone: the live ones, newest first
    const bytes spare = g.invite(*g.a1);
    const bytes list = g.invites(*g.a1);
    const auto tokens = all_of(list, 67);
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(hex(tokens[0]), token_of(spare)) << "listed by the hash of the code, never the code";
    EXPECT_EQ(hex(tokens[1]), token_of(later));
    EXPECT_EQ(hex(all_of(list, 64)[1]), hex(be64(kClock + 60000)));
    EXPECT_EQ(hex(all_of(list, 66)[1]), "00000001");
    EXPECT_EQ(hex(all_of(list, 65)[1]), "00000000");
    // a member may not revoke; the admin may, and the code is then unknown
    const bytes tok = unhex(token_of(spare));
    EXPECT_EQ(ask(*g.b1, 51, cat({tlv(56, g.inst), tlv(67, tok)})), 2);
    EXPECT_EQ(ask(*g.a1, 51, cat({tlv(56, g.inst), tlv(67, tok)})), 0);
    EXPECT_EQ(ask(*g.a1, 51, cat({tlv(56, g.inst), tlv(67, tok)})), 1);
    EXPECT_EQ(g.join(*g.d1, spare), 1) << "a revoked invite";
}

// Whatever invites a community made before (expired, used up, live), its
// admin sees every live one, a moderator's new one first, and revoking what
// is listed keeps a stranger out; live invites are bounded at creation with
// "No room left.", and the list holds exactly as many as the bound lets live.
TEST(ServerInstances, TheListedInvitesAreTheLiveOnesAndBounded) {
    Community g;
    const bytes members = g.up_with_members();
    ASSERT_EQ(members.size(), 16u);
    ASSERT_EQ(g.role(*g.a1, g.ben_id, 2), 0);
    ASSERT_EQ(ask(*g.a1, 51, cat({tlv(56, g.inst), tlv(67, unhex(token_of(members)))})), 0) << "the members' invite, revoked";
    // a stranger's leaving and joining again uses the single-use ones up
    auto leave = [&] { return ask(*g.d1, 48, tlv(56, g.inst)); };
    for (int i = 0; i < 8; i++) {
        const bytes once = g.invite(*g.a1, 0, 1);
        ASSERT_EQ(g.join(*g.d1, once), 0) << i;
        ASSERT_EQ(leave(), 0) << i;
    }
    for (int i = 0; i < 20; i++) ASSERT_EQ(g.invite(*g.a1, kClock - 1 - i).size(), 16u) << i;
    for (int i = 0; i < 10; i++) ASSERT_EQ(g.invite(*g.a1).size(), 16u) << i;

    const bytes mods = g.invite(*g.b1);
    ASSERT_EQ(mods.size(), 16u);
    auto tokens = all_of(g.invites(*g.a1), 67);
    ASSERT_EQ(tokens.size(), 11u) << "the live ones: ten of amy's and ben's";
    EXPECT_EQ(hex(tokens[0]), token_of(mods)) << "the newest first";
    EXPECT_EQ(all_of(g.invites(*g.b1), 67), tokens) << "the moderator sees the same";
    for (const bytes &t : tokens) EXPECT_EQ(ask(*g.a1, 51, cat({tlv(56, g.inst), tlv(67, t)})), 0);
    EXPECT_TRUE(all_of(g.invites(*g.a1), 67).empty());
    EXPECT_EQ(g.join(*g.d1, mods), 1) << "a stranger came in on an invite revoked from the list";

    // the bound: as many live as the list shows, the next refused until one goes
    std::vector<bytes> live;
    for (size_t i = 0; i < QVS_INVITES_LIVE_MAX; i++) live.push_back(g.invite(i % 2 ? *g.a1 : *g.b1, i % 3 ? 0 : kClock + 60000));
    for (const bytes &code : live) ASSERT_EQ(code.size(), 16u);
    EXPECT_EQ(ask(*g.b1, 49, tlv(56, g.inst)), QVS_INST_NO_ROOM);
    tokens = all_of(g.invites(*g.a1), 67);
    ASSERT_EQ(tokens.size(), QVS_INVITES_LIVE_MAX);
    for (size_t i = 0; i < live.size(); i++) EXPECT_EQ(hex(tokens[live.size() - 1 - i]), token_of(live[i])) << i;
    EXPECT_EQ(g.join(*g.d1, live.back()), 0) << "a listed invite works";
    ASSERT_EQ(ask(*g.a1, 51, cat({tlv(56, g.inst), tlv(67, tokens[5])})), 0);
    const bytes again = g.invite(*g.b1);
    ASSERT_EQ(again.size(), 16u) << "a place freed by a revocation";
    tokens = all_of(g.invites(*g.a1), 67);
    ASSERT_EQ(tokens.size(), QVS_INVITES_LIVE_MAX);
    EXPECT_EQ(hex(tokens[0]), token_of(again));
}

// Roles and bans: a member cannot raise itself or act on others; a moderator
// acts on members but never on an admin; a ban removes and keeps out until
// lifted; the member list and its bans are for members and managers.
TEST(ServerInstances, RolesAndBans) {
    Community g;
    const bytes code = g.up_with_members();
    ASSERT_EQ(code.size(), 16u);

    EXPECT_EQ(g.role(*g.b1, g.ben_id, 1), 2) << "raising oneself";
    EXPECT_EQ(g.role(*g.b1, g.cy_id, 2), 2) << "a member giving roles";
    EXPECT_EQ(g.kick(*g.b1, g.cy_id, 0), 2) << "a member kicking";
    EXPECT_EQ(g.role(*g.a1, g.amy_id, 0), 2) << "an admin changing its own role";
    EXPECT_EQ(g.role(*g.a1, g.ben_id, 2), 0);
    EXPECT_EQ(g.kick(*g.b1, g.amy_id, 1), 2) << "a moderator banning an admin";
    EXPECT_EQ(g.role(*g.b1, g.cy_id, 1), 2) << "a moderator giving roles";
    EXPECT_EQ(ask(*g.b1, 52, cat({tlv(56, g.inst), tlv(61, bytes{0, 'x'})})), 2) << "categories are an admin's";

    EXPECT_EQ(g.kick(*g.b1, g.cy_id, 1), 0) << "the moderator bans a member";
    EXPECT_EQ(g.c1->c.read_type(165).size(), 8u);
    EXPECT_TRUE(instances(*g.c1).empty());
    EXPECT_EQ(g.join(*g.c1, code), 2) << "the banned cannot come back";
    EXPECT_EQ(g.join(*g.c1, g.invite(*g.a1)), 2);
    ASSERT_TRUE(g.c1->c.send(31, tlv(17, g.conv)));  // nor ask to join its channels
    ASSERT_TRUE(g.a1->c.send(32, tlv(17, g.conv)));
    EXPECT_TRUE(all_of(g.a1->c.read_type(153), 14).empty());

    bytes m = g.members(*g.a1);
    std::map<std::string, int> roles;
    for (const bytes &e : all_of(m, 72))
        if (e.size() == 17) roles[hex(bytes(e.begin(), e.begin() + 16))] = e[16];
    EXPECT_EQ(roles, (std::map<std::string, int>{{hex(g.amy_id), 1}, {hex(g.ben_id), 2}}));
    ASSERT_EQ(all_of(m, 73).size(), 1u);
    EXPECT_EQ(hex(all_of(m, 73)[0]), hex(g.cy_id));
    EXPECT_TRUE(all_of(g.members(*g.d1), 72).empty()) << "outsiders see no members";

    EXPECT_EQ(g.kick(*g.a1, g.cy_id, 2), 0) << "unbanned";
    EXPECT_EQ(g.join(*g.c1, code), 0);
    EXPECT_EQ(g.kick(*g.a1, g.ben_id, 0), 0) << "the admin kicks the moderator";
    EXPECT_TRUE(instances(*g.b1).empty());
    EXPECT_EQ(g.join(*g.b1, code), 0) << "a kick is no ban";
    EXPECT_EQ(instances(*g.b1)[0].role, 0) << "and the role is not kept";
}

// The roles of an instance's members, by user id in hex, as a member lists them.
std::map<std::string, int> roles_of(Community &g, Dev &d) {
    std::map<std::string, int> roles;
    for (const bytes &e : all_of(g.members(d), 72))
        if (e.size() == 17) roles[hex(bytes(e.begin(), e.begin() + 16))] = e[16];
    return roles;
}

// The last admin who leaves an instance that keeps members hands the role
// on, as a deleted account's does: to its longest-standing moderator, else
// to its longest-standing member, who is told its list changed. An admin
// who leaves another admin behind hands on nothing. The instance was left
// with nobody to manage it: no invites, roles, categories or picture ever
// again.
TEST(ServerInstances, TheLastAdminLeavingHandsTheRoleOn) {
    const struct {
        const char *name;
        bool moderator, second_admin;
    } cases[] = {
        {"members only: the longest-standing one", false, false},
        {"a moderator who joined after a member", true, false},
        {"another admin stays", false, true},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        Community g;
        ASSERT_EQ(g.up_with_members().size(), 16u);  // ben joined before cy
        if (t.moderator || t.second_admin) {
            ASSERT_EQ(g.role(*g.a1, g.cy_id, t.moderator ? 2 : 1), 0);
        }
        for (Dev *d : {g.b1.get(), g.c1.get()}) {
            (void)instances(*d);  // a round trip: what was pushed before it is set aside, and dropped
            d->c.aside.clear();
        }
        ASSERT_EQ(ask(*g.a1, 48, tlv(56, g.inst)), 0) << "amy leaves";
        const std::string heir = hex(t.second_admin || !t.moderator ? g.ben_id : g.cy_id);
        std::map<std::string, int> want{{hex(g.ben_id), 0}, {hex(g.cy_id), t.second_admin ? 1 : t.moderator ? 2 : 0}};
        if (!t.second_admin) want[heir] = 1;
        EXPECT_EQ(roles_of(g, *g.b1), want);
        if (!t.second_admin) {
            Dev &told = heir == hex(g.ben_id) ? *g.b1 : *g.c1;
            EXPECT_EQ(told.c.read_type(165).size(), 8u) << "the heir is told its list changed";
            EXPECT_EQ(instances(told)[0].role, 1) << "the heir's list";
            EXPECT_EQ(hex(g.invite(told)).size(), 32u) << "the heir makes an invite";
        }
    }
}

// Categories, placing and listing are the managers'; the directory shows
// listed channels with their member counts; join requests reach only the
// channel's managers, and a denial takes one out.
TEST(ServerInstances, DirectoryAndJoinRequests) {
    Community g;
    ASSERT_TRUE(g.up());
    ASSERT_EQ(g.join(*g.c1, g.invite(*g.a1)), 0);
    EXPECT_EQ(ask(*g.a1, 52, cat({tlv(56, g.inst), tlv(61, bytes{0, 'N', 'e', 'w', 's'}), tlv(61, bytes{1, 'C', 'h', 'a', 't'})})), 0);
    EXPECT_EQ(ask(*g.c1, 53, cat({tlv(17, g.conv), tlv(69, bytes{1, 0, 1})})), 2);
    EXPECT_EQ(ask(*g.a1, 53, cat({tlv(17, g.conv), tlv(69, bytes{1, 0, 1})})), 0);
    auto seen = instances(*g.c1);
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0].category_count, 2u);
    EXPECT_STREQ(seen[0].category_name[1], "Chat");
    EXPECT_EQ(seen[0].conversation_category[0], 1);
    EXPECT_EQ(seen[0].conversation_flags[0], 1) << "a default channel";

    ASSERT_TRUE(g.c1->c.send(82, cat({tlv(17, g.conv), tlv(99, bytes{'M', 'i', 'n', 'e'})})));  // not its manager: ignored
    ASSERT_TRUE(g.a1->c.send(82, cat({tlv(17, g.conv), tlv(99, bytes{'G', 'e', 'n', 'e', 'r', 'a', 'l'})})));
    ASSERT_TRUE(g.d1->c.send(30, {}));
    bytes dir = g.d1->c.read_type(152);
    ASSERT_EQ(all_of(dir, 17).size(), 1u);
    EXPECT_EQ(hex(all_of(dir, 17)[0]), hex(g.conv));
    EXPECT_EQ(hex(all_of(dir, 40)[0]), "00000001");
    const bytes listed = all_of(dir, 99)[0];
    EXPECT_EQ(std::string(listed.begin(), listed.end()), "General");

    ASSERT_TRUE(g.d1->c.send(31, tlv(17, g.conv)));  // dave is not in the instance: ignored
    ASSERT_TRUE(g.c1->c.send(31, tlv(17, g.conv)));
    EXPECT_EQ(g.a1->c.read_type(163).size(), 8u) << "the channel's admin hears of a request";
    ASSERT_TRUE(g.c1->c.send(32, tlv(17, g.conv)));  // not a manager: an empty list
    EXPECT_TRUE(all_of(g.c1->c.read_type(153), 14).empty());
    ASSERT_TRUE(g.a1->c.send(32, tlv(17, g.conv)));
    bytes reqs = g.a1->c.read_type(153);
    ASSERT_EQ(all_of(reqs, 14).size(), 1u);
    EXPECT_EQ(hex(all_of(reqs, 14)[0]), hex(g.cy_id));
    EXPECT_EQ(hex(all_of(reqs, 4)[0]), hex(b(g.cy.first.id_pub, 32)));
    ASSERT_TRUE(g.c1->c.send(33, cat({tlv(17, g.conv), tlv(14, g.cy_id)})));  // cy cannot deny for the admin
    ASSERT_TRUE(g.a1->c.send(32, tlv(17, g.conv)));
    EXPECT_EQ(all_of(g.a1->c.read_type(153), 14).size(), 1u);
    ASSERT_TRUE(g.a1->c.send(33, cat({tlv(17, g.conv), tlv(14, g.cy_id)})));
    ASSERT_TRUE(g.a1->c.send(32, tlv(17, g.conv)));
    EXPECT_TRUE(all_of(g.a1->c.read_type(153), 14).empty());
}

// Retention and automatic roles: the server-wide retention is its owner's
// (the first account) to set, a channel's values its admin's; anyone else's
// change is answered with the value that stays; outsiders are not answered.
TEST(ServerInstances, RetentionAndAutoRolesAreTheAdmins) {
    Community g;
    ASSERT_TRUE(g.up());
    auto value_of = [](Dev &d, uint8_t type, uint8_t tag) {
        bytes f = d.c.read_type(type);
        return hex(find(f, 17)) + "/" + hex(find(f, tag));
    };
    ASSERT_TRUE(g.b1->c.send(38, tlv(43, bytes{0, 0, 0, 9})));
    EXPECT_EQ(value_of(*g.b1, 155, 43), "/00000000") << "only the server's owner sets its retention";
    ASSERT_TRUE(g.a1->c.send(38, tlv(43, bytes{0, 1, 0x51, 0x80})));
    EXPECT_EQ(value_of(*g.a1, 155, 43), "/00015180");
    ASSERT_TRUE(g.b1->c.send(37, {}));
    EXPECT_EQ(value_of(*g.b1, 155, 43), "/00015180");

    const std::string conv = hex(g.conv);
    ASSERT_TRUE(g.d1->c.send(40, cat({tlv(17, g.conv), tlv(44, bytes{0, 0, 0, 6})})));  // not in the channel: ignored
    ASSERT_TRUE(g.a1->c.send(39, tlv(17, g.conv)));
    EXPECT_EQ(value_of(*g.a1, 156, 44), conv + "/00000000");
    ASSERT_TRUE(g.a1->c.send(40, cat({tlv(17, g.conv), tlv(44, bytes{0, 0, 0, 6})})));
    EXPECT_EQ(value_of(*g.a1, 156, 44), conv + "/00000006");
    ASSERT_TRUE(g.a1->c.send(38, cat({tlv(17, g.conv), tlv(43, bytes{0, 0, 0x0e, 0x10})})));
    EXPECT_EQ(value_of(*g.a1, 155, 43), conv + "/00000e10");
    ASSERT_TRUE(g.a1->c.send(37, {}));
    EXPECT_EQ(value_of(*g.a1, 155, 43), "/00015180") << "the server-wide value is apart";
}

namespace {

std::set<std::string> members_in(const bytes &info) {
    std::set<std::string> s;
    for (const bytes &v : all_of(info, 19)) s.insert(hex(v));
    return s;
}

// The envelopes a member's back-fill of the conversation gives, from the newest.
size_t kept(Dev &d, const bytes &conv) {
    EXPECT_TRUE(d.c.send(59, cat({tlv(17, conv), tlv(21, be64(0))})));
    size_t n = 0;
    for (;;) {
        const bytes f = d.c.read();
        if (f.size() < 8) {
            ADD_FAILURE() << "no back-fill answer";
            return n;
        }
        if (f[3] == 171) return n;
        n += f[3] == 170 ? 1 : 0;
    }
}

}  // namespace

// An instance's picture is set by its admins only with the digest that
// matches it, and only as a PNG; members fetch it, anyone else gets the id
// alone; the instance list announces the digest Python's hashlib computes.
TEST(ServerInstances, AvatarsAreTakenOnlyWithTheirDigest) {
    Community g;
    ASSERT_TRUE(g.up());
    ASSERT_EQ(g.join(*g.b1, g.invite(*g.a1)), 0);
    ASSERT_EQ(g.b1->c.read_type(165).size(), 8u);
    const bytes img = test_picture(3000, 0x5A), digest = unhex(py_digest_of(img));
    bytes wrong = digest, not_png = img;
    wrong[31] ^= 1;
    not_png[1] = 'p';
    auto set = [&](Dev &d, const bytes &pic, const bytes &dg) { return ask(d, 61, cat({tlv(56, g.inst), tlv(25, pic), tlv(71, dg)})); };
    struct Row {
        const char *name;
        Dev *who;
        bytes pic, dg;
        int want;
    };
    const Row refused[] = {
        {"a member", g.b1.get(), img, digest, 2},
        {"an outsider", g.d1.get(), img, digest, 2},
        {"the digest of another picture", g.a1.get(), img, wrong, 6},
        {"no PNG", g.a1.get(), not_png, unhex(py_digest_of(not_png)), 6},
    };
    for (const Row &r : refused) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(set(*r.who, r.pic, r.dg), r.want);
    }
    EXPECT_EQ(instances(*g.b1)[0].has_avatar, 0) << "nothing refused was kept";

    EXPECT_EQ(set(*g.a1, img, digest), 0);
    EXPECT_EQ(g.b1->c.read_type(165).size(), 8u) << "members hear that the instance changed";
    auto seen = instances(*g.b1);
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0].has_avatar, 1);
    EXPECT_EQ(hex(b(seen[0].avatar_digest, 32)), hex(digest));
    auto fetch = [&](Dev &d) {
        EXPECT_TRUE(d.c.send(56, tlv(56, g.inst)));
        return d.c.read_type(168);
    };
    bytes got = fetch(*g.b1);
    EXPECT_EQ(hex(find(got, 56)), hex(g.inst));
    EXPECT_EQ(find(got, 25), img);
    got = fetch(*g.d1);
    EXPECT_EQ(hex(find(got, 56)), hex(g.inst));
    EXPECT_FALSE(has(got, 25)) << "not for outsiders";

    // removed: the list announces none and a fetch gives the id alone
    EXPECT_EQ(ask(*g.a1, 61, tlv(56, g.inst)), 0);
    EXPECT_EQ(instances(*g.b1)[0].has_avatar, 0);
    EXPECT_FALSE(has(fetch(*g.b1), 25));

    // a picture past 64 KiB, or one without its digest, ends the connection
    for (const bytes &p : {cat({tlv(56, g.inst), tlv(25, test_picture(65537, 1)), tlv(71, digest)}), cat({tlv(56, g.inst), tlv(25, img)})}) {
        Dev d(g.srv, g.amy, g.amy.first);
        ASSERT_TRUE(d.c.send(61, p));
        d.c.send(46, {});  // answered only while the connection stays
        EXPECT_TRUE(d.c.read().empty());
    }
}

// A ban or a kick takes the member out of every channel of the instance: the
// others' member lists lose it, nothing said there reaches it any more, what
// it sends there is refused, and no manager puts it back while the ban holds.
TEST(ServerInstances, BansAndKicksTakeMembersOutOfChannels) {
    Community g;
    const bytes code = g.up_with_members();
    ASSERT_EQ(code.size(), 16u);
    const quorvane_member amy = member_of(g.amy, g.amy_id, {&g.amy.first, &g.amy2}), ben = member_of(g.ben, g.ben_id, {&g.ben.first}),
                          cy = member_of(g.cy, g.cy_id, {&g.cy.first});
    const bytes ch = random_bytes(16);
    ASSERT_TRUE(g.a1->c.send(29, cat({conv_payload(ch, g.key, {amy, ben, cy}), tlv(39, bytes{3}), tlv(56, g.inst)})));
    for (Dev *d : {g.b1.get(), g.c1.get()}) ASSERT_EQ(hex(find(d->c.read_type(151), 17)), hex(ch));

    EXPECT_EQ(g.kick(*g.a1, g.cy_id, 1), 0);
    EXPECT_EQ(members_in(g.b1->c.read_type(151)), (std::set<std::string>{hex(g.amy_id), hex(g.ben_id)}));
    const bytes env = envelope(ch, g.amy_id, 1);
    EXPECT_GT(send_env(*g.a1, env), 0u);
    EXPECT_EQ(find(g.b1->c.read_type(137), 20), env);
    EXPECT_EQ(send_env(*g.c1, envelope(ch, g.cy_id, 1)), 0u) << "cy's envelope there is refused";
    EXPECT_TRUE(of_type(before_marker(*g.c1), 137).empty()) << "nothing of the channel reaches cy";
    EXPECT_EQ(kept(*g.c1, ch), 0u) << "nor does its history";

    // a new key that names cy again is refused while the ban holds; taken once it is lifted
    ASSERT_TRUE(g.a1->c.send(17, conv_payload(ch, random_bytes(32), {amy, ben, cy})));
    EXPECT_TRUE(of_type(before_marker(*g.b1), 151).empty()) << "the channel did not change";
    EXPECT_EQ(g.kick(*g.a1, g.cy_id, 2), 0);
    ASSERT_EQ(g.join(*g.c1, code), 0);
    ASSERT_TRUE(g.a1->c.send(17, conv_payload(ch, random_bytes(32), {amy, ben, cy})));
    EXPECT_EQ(members_in(g.c1->c.read_type(151)), (std::set<std::string>{hex(g.amy_id), hex(g.ben_id), hex(g.cy_id)}));

    // a kick takes a member out too; a channel it was the only manager of gets its first member as admin
    EXPECT_EQ(g.role(*g.a1, g.ben_id, 2), 0);
    const bytes bens = random_bytes(16);
    ASSERT_TRUE(g.b1->c.send(29, cat({conv_payload(bens, g.key, {ben, cy}), tlv(39, bytes{3}), tlv(56, g.inst)})));
    ASSERT_EQ(hex(find(g.c1->c.read_type(151), 17)), hex(bens));
    EXPECT_EQ(g.kick(*g.a1, g.ben_id, 0), 0);
    std::map<std::string, bytes> infos;  // of each channel, the last that came
    for (int i = 0; i < 2; i++) {
        const bytes f = g.c1->c.read_type(151);
        infos[hex(find(f, 17))] = f;
    }
    EXPECT_EQ(members_in(infos[hex(ch)]), (std::set<std::string>{hex(g.amy_id), hex(g.cy_id)}));
    EXPECT_EQ(members_in(infos[hex(bens)]), (std::set<std::string>{hex(g.cy_id)}));
    EXPECT_EQ(hex(find(infos[hex(bens)], 28)), "01") << "cy leads the channel ben made";
    EXPECT_EQ(send_env(*g.b1, envelope(ch, g.ben_id, 2)), 0u);
}

// Deletion by retention: what the server took longer ago than a conversation's
// retention (its own, else the server-wide one; 0 keeps all) goes at the next
// start and at once when the setting changes, waiting copies and history alike.
TEST(ServerInstances, RetentionDeletesWhatIsOlder) {
    Community g;
    ASSERT_TRUE(g.up());
    const quorvane_member amy = member_of(g.amy, g.amy_id, {&g.amy.first, &g.amy2}), ben = member_of(g.ben, g.ben_id, {&g.ben.first});
    std::vector<bytes> convs, envs;
    for (int i = 0; i < 3; i++) {
        convs.push_back(random_bytes(16));
        ASSERT_TRUE(g.a1->c.send(24, conv_payload(convs[i], g.key, {amy, ben})));
        ASSERT_EQ(hex(find(g.b1->c.read_type(151), 17)), hex(convs[i]));
        envs.push_back(envelope(convs[i], g.amy_id, 1));
        ASSERT_GT(send_env(*g.a1, envs[i]), 0u);
    }
    auto set = [&](const bytes *conv, uint32_t days) {
        ASSERT_TRUE(g.a1->c.send(38, cat({conv ? tlv(17, *conv) : bytes{}, tlv(43, be32(days))})));
        EXPECT_EQ(hex(find(g.a1->c.read_type(155), 43)), hex(be32(days)));
    };
    set(&convs[0], 1);
    set(&convs[1], 30);
    set(nullptr, 3);  // convs[2] has none of its own
    auto restart_at = [&](uint64_t days) {
        g.srv.stop();
        g.srv.env["QVS_TEST_CLOCK_MS"] = std::to_string(kClock + days * 86400000);
        ASSERT_TRUE(g.srv.start());
        g.a1 = std::make_unique<Dev>(g.srv, g.amy, g.amy.first);
        g.b1 = std::make_unique<Dev>(g.srv, g.ben, g.ben.first);
    };
    // what ben's back-fill gives and what a sync from scratch hands his device
    auto left = [&] {
        std::vector<size_t> n;
        for (const bytes &c : convs) n.push_back(kept(*g.b1, c));
        return n;
    };
    auto waiting = [&] {
        std::vector<size_t> n;
        const auto got = envelopes_of(g.b1->sync());
        for (const bytes &e : envs) n.push_back(static_cast<size_t>(std::count(got.begin(), got.end(), e)));
        return n;
    };
    EXPECT_EQ(left(), (std::vector<size_t>{1, 1, 1}));
    restart_at(2);
    EXPECT_EQ(left(), (std::vector<size_t>{0, 1, 1})) << "one day's retention, two days on";
    EXPECT_EQ(waiting(), (std::vector<size_t>{0, 1, 1}));
    restart_at(4);
    EXPECT_EQ(left(), (std::vector<size_t>{0, 1, 0})) << "the server's three days hold where a conversation has none";
    EXPECT_EQ(waiting(), (std::vector<size_t>{0, 1, 0}));
    set(&convs[1], 0);
    EXPECT_EQ(left(), (std::vector<size_t>{0, 0, 0})) << "its own value gone, the server's applies at once";
    EXPECT_EQ(waiting(), (std::vector<size_t>{0, 0, 0}));
}

namespace {

// Rows the store keeps that point at nothing, counted in the server's own
// database once it has stopped: "table=N" for each kind there is any of.
std::string orphans(ServerProc &srv) {
    TempDir d;
    const std::string script = d.file("orphans.py");
    const std::string sql =
        "import sqlite3, sys\n"
        "db = sqlite3.connect(sys.argv[1])\n"
        "checks = {\n"
        " 'inst_members': 'SELECT count(*) FROM inst_members WHERE user_id NOT IN (SELECT user_id FROM accounts)',\n"
        " 'inst_bans': 'SELECT count(*) FROM inst_bans WHERE user_id NOT IN (SELECT user_id FROM accounts)',\n"
        " 'join_requests': 'SELECT count(*) FROM join_requests WHERE conv_id NOT IN (SELECT conv_id FROM convs)"
        " OR user_id NOT IN (SELECT user_id FROM accounts)',\n"
        " 'channel_listings': 'SELECT count(*) FROM channel_listings WHERE conv_id NOT IN (SELECT conv_id FROM convs)',\n"
        " 'inst_channels': 'SELECT count(*) FROM inst_channels WHERE conv_id NOT IN (SELECT conv_id FROM convs)',\n"
        " 'conv_settings': 'SELECT count(*) FROM conv_settings WHERE conv_id != zeroblob(16) AND conv_id NOT IN (SELECT conv_id FROM convs)',\n"
        " 'inst_avatars': 'SELECT count(*) FROM inst_avatars WHERE inst NOT IN (SELECT id FROM instances)',\n"
        " 'banned_in_channels': 'SELECT count(*) FROM conv_members m JOIN convs c ON c.conv_id = m.conv_id"
        " JOIN inst_bans b ON b.inst = c.instance_id AND b.user_id = m.user_id',\n"
        " 'banned_members': 'SELECT count(*) FROM inst_members m JOIN inst_bans b ON b.inst = m.inst AND b.user_id = m.user_id',\n"
 " 'requests_of_outsiders': 'SELECT count(*) FROM join_requests r JOIN convs c ON c.conv_id = r.conv_id"
        " WHERE c.instance_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM inst_members m WHERE m.inst = c.instance_id AND m.user_id = r.user_id)',\n"
        " 'kept_for_nobody': 'SELECT (SELECT count(*) FROM inst_avatars WHERE inst NOT IN (SELECT inst FROM inst_members))"
        " + (SELECT count(*) FROM inst_categories WHERE inst NOT IN (SELECT inst FROM inst_members))"
        " + (SELECT count(*) FROM inst_invites WHERE inst NOT IN (SELECT inst FROM inst_members))',\n"
        " 'instances_of_nothing': 'SELECT count(*) FROM instances WHERE id NOT IN (SELECT inst FROM inst_members)"
        " AND id NOT IN (SELECT instance_id FROM convs WHERE instance_id IS NOT NULL)',\n"
        " 'bans_of_no_instance': 'SELECT count(*) FROM inst_bans WHERE inst NOT IN (SELECT id FROM instances)',\n"
        "}\n"
        "for name, q in checks.items():\n"
        "    n = db.execute(q).fetchone()[0]\n"
        "    if n: print('%s=%d' % (name, n), end=' ')\n";
    put_file(script, bytes(sql.begin(), sql.end()));
    std::string out;
    EXPECT_EQ(run_command(std::string(QV_PYTHON) + " '" + script + "' '" + srv.data + "/quorvane.db'", &out), 0) << out;
    return out;
}

// Stops the server, looks for rows that point at nothing, and starts it again.
std::string orphans_after_restart(People &g) {
    EXPECT_EQ(g.srv.stop(), 0);
    const std::string found = orphans(g.srv);
    EXPECT_TRUE(g.srv.start());
    return found;
}

int delete_account(Dev &d, const Account &a) {
    EXPECT_TRUE(d.c.send(60, tlv(2, a.auth)));
    const bytes s = find(d.c.read_type(172), 78);
    return s.size() == 1 ? s[0] : -1;
}

}  // namespace

// A channel deleted by its admin takes its listing, placing, settings and the
// requests to join it along: the directory no longer names it, and a channel
// made later under the same id starts with none of them.
TEST(ServerInstancesHostile, DeletedChannelLeavesNothingBehind) {
    Community g;
    ASSERT_TRUE(g.up());
    ASSERT_EQ(g.join(*g.c1, g.invite(*g.a1)), 0);
    ASSERT_TRUE(g.a1->c.send(82, cat({tlv(17, g.conv), tlv(99, bytes{'G', 'o', 'n', 'e'})})));
    EXPECT_EQ(ask(*g.a1, 53, cat({tlv(17, g.conv), tlv(69, bytes{1, 0, 1})})), 0);
    ASSERT_TRUE(g.a1->c.send(38, cat({tlv(17, g.conv), tlv(43, be32(7))})));
    ASSERT_EQ(hex(find(g.a1->c.read_type(155), 43)), "00000007");
    ASSERT_TRUE(g.c1->c.send(31, tlv(17, g.conv)));
    ASSERT_EQ(g.a1->c.read_type(163).size(), 8u);

    ASSERT_TRUE(g.a1->c.send(35, tlv(17, g.conv)));
    ASSERT_EQ(hex(find(g.a1->c.read_type(154), 17)), hex(g.conv));
    ASSERT_TRUE(g.d1->c.send(30, {}));
    EXPECT_TRUE(all_of(g.d1->c.read_type(152), 17).empty()) << "a deleted channel stays out of the directory";
    EXPECT_EQ(instances(*g.a1)[0].conversation_count, 0u);
    EXPECT_EQ(orphans_after_restart(g), "");

    // the same id made again is a channel of its own
    g.a1 = std::make_unique<Dev>(g.srv, g.amy, g.amy.first);
    g.a1->sync();
    ASSERT_TRUE(g.a1->c.send(29, cat({conv_payload(g.conv, g.key, {member_of(g.amy, g.amy_id, {&g.amy.first, &g.amy2})}), tlv(39, bytes{3}),
                                       tlv(56, g.inst)})));
    ASSERT_GT(g.a1->c.read_type(151).size(), 8u);
    ASSERT_TRUE(g.a1->c.send(37, tlv(17, g.conv)));
    EXPECT_EQ(hex(find(g.a1->c.read_type(155), 43)), "00000000") << "no retention carried over";
    ASSERT_TRUE(g.a1->c.send(32, tlv(17, g.conv)));
    EXPECT_TRUE(all_of(g.a1->c.read_type(153), 14).empty()) << "no request carried over";
    ASSERT_EQ(instances(*g.a1)[0].conversation_count, 1u);
    EXPECT_EQ(instances(*g.a1)[0].conversation_flags[0], 0) << "no placing carried over";
}

// An account deleted leaves every instance: it is no member, no ban and no
// request any more, in the lists and in the store across a restart; an
// instance it was the only admin of gets its longest-standing member as one.
TEST(ServerInstancesHostile, DeletedAccountLeavesItsInstances) {
    Community g;
    ASSERT_EQ(g.up_with_members().size(), 16u);
    EXPECT_EQ(g.role(*g.a1, g.ben_id, 2), 0);
    EXPECT_EQ(g.kick(*g.a1, g.dave_id, 1), 0) << "a ban of one who is no member";
    ASSERT_TRUE(g.c1->c.send(31, tlv(17, g.conv)));
    ASSERT_EQ(g.a1->c.read_type(163).size(), 8u);
    // cy's own instance, which amy joins
    const bytes other = random_bytes(16);
    ASSERT_TRUE(g.c1->c.send(29, cat({conv_payload(random_bytes(16), g.key, {member_of(g.cy, g.cy_id, {&g.cy.first})}), tlv(39, bytes{3}),
                                       tlv(56, other)})));
    ASSERT_GT(g.c1->c.read_type(151).size(), 8u);
    ASSERT_TRUE(g.c1->c.send(49, tlv(56, other)));
    ASSERT_EQ(g.join(*g.a1, take_result(*g.c1).code), 0);
    for (auto [d, a] : {std::pair<Dev *, Account *>{g.b1.get(), &g.ben}, {g.c1.get(), &g.cy}, {g.d1.get(), &g.dave}})
        ASSERT_EQ(delete_account(*d, *a), 0) << a->name;

    const bytes m = g.members(*g.a1);
    ASSERT_EQ(all_of(m, 72).size(), 1u) << "only amy is left";
    EXPECT_TRUE(all_of(m, 73).empty()) << "no ban of an account there is not";
    const auto mine = instances(*g.a1);
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0].u32_40, 1u);
    EXPECT_EQ(hex(b(mine[1].instance_id, 16)), hex(other));
    EXPECT_EQ(mine[1].role, 1) << "the instance its admin left is amy's to manage";
    EXPECT_EQ(orphans_after_restart(g), "");
}

// Pictures at their bounds and out of place: exactly 64 KiB is taken and
// given back whole; a digest of another length ends the connection; an
// instance nobody made, or one the sender does not manage, takes none; a
// member of one instance does not read another's.
TEST(ServerInstancesHostile, PicturesAtTheirBounds) {
    Community g;
    ASSERT_TRUE(g.up());
    const bytes theirs = random_bytes(16);
    ASSERT_TRUE(g.b1->c.send(29, cat({conv_payload(random_bytes(16), g.key, {member_of(g.ben, g.ben_id, {&g.ben.first})}), tlv(39, bytes{3}),
                                       tlv(56, theirs)})));
    ASSERT_GT(g.b1->c.read_type(151).size(), 8u);
    auto set = [&](Dev &d, const bytes &inst, const bytes &pic, const bytes &dg) { return ask(d, 61, cat({tlv(56, inst), tlv(25, pic), tlv(71, dg)})); };
    const bytes full = test_picture(65536, 0xA5), full_digest = unhex(py_digest_of(full));
    const bytes small = test_picture(100, 7), small_digest = unhex(py_digest_of(small));
    EXPECT_EQ(set(*g.a1, random_bytes(16), small, small_digest), 2) << "an instance nobody made";
    EXPECT_EQ(set(*g.a1, theirs, small, small_digest), 2) << "another's instance";
    EXPECT_EQ(set(*g.b1, theirs, small, small_digest), 0);
    EXPECT_EQ(set(*g.a1, g.inst, full, full_digest), 0) << "exactly 64 KiB";
    auto fetch = [&](Dev &d, const bytes &inst) {
        EXPECT_TRUE(d.c.send(56, tlv(56, inst)));
        return find(d.c.read_type(168), 25);
    };
    EXPECT_EQ(fetch(*g.a1, g.inst), full);
    EXPECT_TRUE(fetch(*g.a1, theirs).empty()) << "amy is not in ben's instance";
    EXPECT_EQ(fetch(*g.b1, theirs), small);

    for (size_t n : {31u, 33u, 64u}) {
        SCOPED_TRACE(n);
        Dev d(g.srv, g.amy, g.amy.first);
        ASSERT_TRUE(d.c.send(61, cat({tlv(56, g.inst), tlv(25, small), tlv(71, bytes(n, 0x11))})));
        d.c.send(46, {});
        EXPECT_TRUE(d.c.read().empty()) << "a digest of the wrong length";
    }
    EXPECT_EQ(orphans_after_restart(g), "");
    Dev again(g.srv, g.amy, g.amy.first);
    EXPECT_EQ(fetch(again, g.inst), full) << "kept across a restart";
}

// One member of two instances banned from one stays in the other and its
// channels; retention of the largest value keeps everything, and a
// conversation deleted between passes is passed over.
TEST(ServerInstancesHostile, BanInOneInstanceAndRetentionAtItsBounds) {
    Community g;
    ASSERT_EQ(g.up_with_members().size(), 16u);
    const quorvane_member amy = member_of(g.amy, g.amy_id, {&g.amy.first, &g.amy2}), ben = member_of(g.ben, g.ben_id, {&g.ben.first}),
                          cy = member_of(g.cy, g.cy_id, {&g.cy.first});
    const bytes ch = random_bytes(16), other = random_bytes(16), och = random_bytes(16);
    ASSERT_TRUE(g.a1->c.send(29, cat({conv_payload(ch, g.key, {amy, ben}), tlv(39, bytes{3}), tlv(56, g.inst)})));
    ASSERT_EQ(hex(find(g.b1->c.read_type(151), 17)), hex(ch));
    ASSERT_TRUE(g.c1->c.send(29, cat({conv_payload(och, g.key, {cy, ben}), tlv(39, bytes{3}), tlv(56, other)})));
    ASSERT_EQ(hex(find(g.b1->c.read_type(151), 17)), hex(och));
    ASSERT_TRUE(g.c1->c.send(49, tlv(56, other)));
    const bytes code = take_result(*g.c1).code;
    ASSERT_EQ(g.join(*g.b1, code), 0);

    EXPECT_EQ(g.kick(*g.a1, g.ben_id, 1), 0);
    auto mine = instances(*g.b1);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(hex(b(mine[0].instance_id, 16)), hex(other));
    const bytes env = envelope(och, g.cy_id, 1);
    EXPECT_GT(send_env(*g.c1, env), 0u);
    EXPECT_EQ(find(g.b1->c.read_type(137), 20), env) << "still in the other instance's channel";
    EXPECT_GT(send_env(*g.b1, envelope(och, g.ben_id, 1)), 0u);

    // the largest retention there is, and one on a conversation deleted before the pass
    ASSERT_TRUE(g.c1->c.send(38, cat({tlv(17, och), tlv(43, be32(0xFFFFFFFF))})));
    EXPECT_EQ(hex(find(g.c1->c.read_type(155), 43)), "ffffffff");
    ASSERT_TRUE(g.a1->c.send(38, cat({tlv(17, ch), tlv(43, be32(1))})));
    EXPECT_EQ(hex(find(g.a1->c.read_type(155), 43)), "00000001");
    ASSERT_TRUE(g.a1->c.send(35, tlv(17, ch)));
    ASSERT_EQ(hex(find(g.a1->c.read_type(154), 17)), hex(ch));
    g.srv.stop();
    g.srv.env["QVS_TEST_CLOCK_MS"] = std::to_string(kClock + uint64_t{400} * 365 * 86400000);
    ASSERT_TRUE(g.srv.start());
    g.b1 = std::make_unique<Dev>(g.srv, g.ben, g.ben.first);
    EXPECT_EQ(kept(*g.b1, och), 2u) << "four hundred years are within the largest retention";
    EXPECT_EQ(orphans_after_restart(g), "");
}

// The server-wide retention is kept under the all-zero id: a conversation of
// that id, made by anyone, would make its maker the server's owner there.
TEST(ServerInstancesHostile, NoConversationTakesTheServerWideId) {
    Community g;
    ASSERT_TRUE(g.up());
    const bytes zero(16, 0);
    ASSERT_TRUE(g.b1->c.send(24, conv_payload(zero, g.key, {member_of(g.ben, g.ben_id, {&g.ben.first})})));
    EXPECT_TRUE(of_type(before_marker(*g.b1), 151).empty()) << "no conversation of the server's id";
    ASSERT_TRUE(g.b1->c.send(38, cat({tlv(17, zero), tlv(43, be32(1))})));
    ASSERT_TRUE(g.a1->c.send(37, {}));
    EXPECT_EQ(hex(find(g.a1->c.read_type(155), 43)), "00000000") << "ben set the server-wide retention";
}

// What one account can make the server keep is bounded: it is in at most as
// many instances as its list holds (so at most that many pictures of its
// own), made or joined; a ban names an account there is; and one waiting to
// join a channel cannot let itself in, and waits no more once kicked or gone.
TEST(ServerInstancesHostile, WhatOneAccountCanMakeIsBounded) {
    Community g;
    ASSERT_TRUE(g.up());
    EXPECT_EQ(g.kick(*g.a1, random_bytes(16), 1), 1) << "a ban of an id that is no account";
    EXPECT_TRUE(all_of(g.members(*g.a1), 73).empty());

    const quorvane_member ben = member_of(g.ben, g.ben_id, {&g.ben.first});
    auto make = [&](const bytes &inst) {
        const bytes ch = random_bytes(16);
        EXPECT_TRUE(g.b1->c.send(29, cat({conv_payload(ch, g.key, {ben}), tlv(39, bytes{3}), tlv(56, inst)})));
        for (;;) {
            const bytes f = g.b1->c.read();
            if (f.size() < 8 || f[3] == 154) return false;
            if (f[3] == 151 && find(f, 17) == ch) return true;
        }
    };
    // a channel refused makes no instance either: here, under an id amy's channel has
    ASSERT_TRUE(g.b1->c.send(29, cat({conv_payload(g.conv, g.key, {ben}), tlv(39, bytes{3}), tlv(56, random_bytes(16))})));
    before_marker(*g.b1);
    EXPECT_TRUE(instances(*g.b1).empty());
    for (size_t i = 0; i < QV_INSTDIR_ENTRIES_MAX; i++) ASSERT_TRUE(make(random_bytes(16))) << i;
    EXPECT_FALSE(make(random_bytes(16))) << "one instance more than the list holds";
    EXPECT_EQ(g.join(*g.b1, g.invite(*g.a1)), 5) << "nor joined";
    EXPECT_EQ(instances(*g.b1).size(), QV_INSTDIR_ENTRIES_MAX);
    ASSERT_TRUE(g.b1->c.send(48, tlv(56, b(instances(*g.b1)[0].instance_id, 16))));
    ASSERT_EQ(take_result(*g.b1).status, 0);
    EXPECT_EQ(g.join(*g.b1, g.invite(*g.a1)), 0) << "one left, one joined";

    // cy waits to join amy's channel and sends the channel's key naming herself
    ASSERT_EQ(g.join(*g.c1, g.invite(*g.a1)), 0);
    ASSERT_TRUE(g.c1->c.send(31, tlv(17, g.conv)));
    ASSERT_EQ(g.a1->c.read_type(163).size(), 8u);
    const quorvane_member amy = member_of(g.amy, g.amy_id, {&g.amy.first, &g.amy2}), cy = member_of(g.cy, g.cy_id, {&g.cy.first});
    ASSERT_TRUE(g.c1->c.send(17, conv_payload(g.conv, random_bytes(32), {amy, cy})));
    EXPECT_TRUE(of_type(before_marker(*g.a1), 151).empty()) << "the channel did not change";
    ASSERT_TRUE(g.a1->c.send(32, tlv(17, g.conv)));
    EXPECT_EQ(all_of(g.a1->c.read_type(153), 14).size(), 1u) << "cy still waits";
    EXPECT_EQ(g.kick(*g.a1, g.cy_id, 0), 0);
    ASSERT_TRUE(g.a1->c.send(32, tlv(17, g.conv)));
    EXPECT_TRUE(all_of(g.a1->c.read_type(153), 14).empty()) << "a kick ends the wait";
    ASSERT_EQ(g.join(*g.c1, g.invite(*g.a1)), 0);
    ASSERT_TRUE(g.c1->c.send(31, tlv(17, g.conv)));
    ASSERT_EQ(g.a1->c.read_type(163).size(), 8u);
    ASSERT_TRUE(g.c1->c.send(48, tlv(56, g.inst)));
    ASSERT_EQ(take_result(*g.c1).status, 0);
    ASSERT_TRUE(g.a1->c.send(32, tlv(17, g.conv)));
    EXPECT_TRUE(all_of(g.a1->c.read_type(153), 14).empty()) << "so does leaving the instance";
    EXPECT_EQ(orphans_after_restart(g), "");
}

// An instance its last member leaves, or whose last member's account goes,
// is nobody's to see or manage: its picture, categories and invites go, and
// with no channel naming it, the instance too. Kept, they let one account
// have the server keep a 64 KiB picture for every instance it ever made,
// however few it is in at once. A channel that still names the instance
// keeps its row and bans, so that another naming its id takes nothing over,
// and the instance goes with the last such channel.
TEST(ServerInstancesHostile, AnInstanceNobodyIsInKeepsNothingOfIt) {
    const struct {
        const char *name;
        bool channel_stays, account_goes;
    } cases[] = {
        {"left once its channel was deleted", false, false},
        {"left while its channel stays", true, false},
        {"its only member's account deleted", false, true},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        Community g;
        ASSERT_TRUE(g.up());
        const bytes inst = random_bytes(16), ch = random_bytes(16);
        ASSERT_TRUE(g.b1->c.send(29, cat({conv_payload(ch, g.key, {member_of(g.ben, g.ben_id, {&g.ben.first})}), tlv(39, bytes{3}), tlv(56, inst)})));
        ASSERT_EQ(hex(find(g.b1->c.read_type(151), 17)), hex(ch));
        const bytes pic = test_picture(65536, 0x5A);
        ASSERT_EQ(ask(*g.b1, 61, cat({tlv(56, inst), tlv(25, pic), tlv(71, unhex(py_digest_of(pic)))})), 0);
        ASSERT_EQ(ask(*g.b1, 52, cat({tlv(56, inst), tlv(61, bytes{0, 'A'})})), 0);
        ASSERT_EQ(ask(*g.b1, 49, tlv(56, inst)), 0);
        if (t.account_goes) {
            ASSERT_EQ(delete_account(*g.b1, g.ben), 0);
        } else {
            if (!t.channel_stays) {
                ASSERT_TRUE(g.b1->c.send(35, tlv(17, ch)));
                ASSERT_EQ(hex(find(g.b1->c.read_type(154), 17)), hex(ch));
            }
            ASSERT_EQ(ask(*g.b1, 48, tlv(56, inst)), 0);
        }
        EXPECT_EQ(orphans_after_restart(g), "");

        // cy names the id in a channel of her own
        Dev cy(g.srv, g.cy, g.cy.first);
        cy.sync();
        const bytes hers = random_bytes(16);
        ASSERT_TRUE(cy.c.send(29, cat({conv_payload(hers, g.key, {member_of(g.cy, g.cy_id, {&g.cy.first})}), tlv(39, bytes{3}), tlv(56, inst)})));
        bytes f;
        do f = cy.c.read();  // a new instance's notice (165) may come first
        while (f.size() >= 8 && f[3] != 151 && f[3] != 154);
        ASSERT_GE(f.size(), 8u);
        if (t.channel_stays) {
            EXPECT_EQ(f[3], 154) << "a channel in an instance nobody manages";
            EXPECT_TRUE(instances(cy).empty());
            // its last channel deleted, nothing names it any more
            Dev ben(g.srv, g.ben, g.ben.first);
            ben.sync();
            ASSERT_TRUE(ben.c.send(35, tlv(17, ch)));
            ASSERT_EQ(hex(find(ben.c.read_type(154), 17)), hex(ch));
            EXPECT_EQ(orphans_after_restart(g), "");
        } else {
            EXPECT_EQ(f[3], 151) << "a fresh instance under the id";
            const auto mine = instances(cy);
            EXPECT_EQ(mine.size(), 1u);
            for (const auto &e : mine) {
                EXPECT_EQ(e.role, 1);
                EXPECT_EQ(e.has_avatar, 0) << "the picture of the instance before";
                EXPECT_EQ(e.category_count, 0u) << "the categories of the instance before";
            }
        }
    }
}

// The notice that a member's instances changed reaches a connection whose
// sync is under way: no sync brings it, and a client syncs every few
// seconds. amy asks for a sync and at once makes a channel in a new instance.
TEST(ServerInstances, ChangeNoticesReachAConnectionInTheMiddleOfASync) {
    Community g;
    ASSERT_TRUE(g.signed_in());
    const bytes inst = random_bytes(16), ch = random_bytes(16);
    ASSERT_TRUE(g.a1->c.send(8, {}));
    ASSERT_TRUE(g.a1->c.send(29, cat({conv_payload(ch, g.key, {member_of(g.amy, g.amy_id, {&g.amy.first, &g.amy2})}), tlv(39, bytes{3}),
                                      tlv(56, inst)})));
    EXPECT_EQ(g.a1->c.read_type(165).size(), 8u) << "amy never heard that her instances changed";
}
