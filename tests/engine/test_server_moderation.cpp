// Channels and moderation through the real server program over TLS on
// loopback: a channel's kind reaching every member, roles, mutes, purges of a
// member's messages (by the time the server took them), deletion for
// everyone, and what the asking device is told when a request is refused.
#include "relay_support.h"

#include <map>
#include <memory>

using namespace qvrelay;

namespace {

constexpr uint64_t kClock = 1700000000000;  // the server's wall clock stands here: purge times are exact
constexpr uint8_t kChannelKind = 3;

// amy makes the channel (its admin), ben and cy are members, dave is not;
// amy has a second device that can be taken off-line.
struct Channel : People {
    bytes instance = random_bytes(16);
    Channel() : People({{"QVS_TEST_CLOCK_MS", std::to_string(kClock)}}) {}

    bool up() { return signed_in() && a1->c.send(29, channel_payload(conv)); }
    bytes channel_payload(const bytes &id) {
        return cat({conv_payload(id, key, members()), tlv(39, bytes{kChannelKind}), tlv(56, instance)});
    }
    std::vector<quorvane_member> members() {
        return {member_of(amy, amy_id, {&amy.first, &amy2}), member_of(ben, ben_id, {&ben.first}), member_of(cy, cy_id, {&cy.first})};
    }
    std::vector<Dev *> in() { return {a1.get(), a2.get(), b1.get(), c1.get()}; }
};

// A member record of frame 151 as the client reads it: role and muted flag by user id.
struct Seen {
    int role = -1;
    int muted = 0;
};
std::map<std::string, Seen> members_of(const bytes &info) {
    std::map<std::string, Seen> out;
    std::string at;
    for (auto &r : records(info)) {
        if (r.tag == 19) at = hex(r.v), out[at].role = 0;
        else if (r.tag == 28 && !at.empty() && r.v.size() == 1) out[at].role = r.v[0];
        else if (r.tag == 77 && !at.empty() && r.v.size() == 1) out[at].muted = r.v[0];
    }
    return out;
}

// The envelopes one back-fill page hands out below `before`, newest first.
std::vector<bytes> history_of(Dev &d, const bytes &conv, uint64_t before = UINT64_MAX >> 1) {
    std::vector<bytes> envs;
    d.c.aside.clear();
    EXPECT_TRUE(d.c.send(59, cat({tlv(17, conv), tlv(21, be64(before))})));
    for (;;) {
        bytes f = d.c.read();
        if (f.size() < 8) {
            ADD_FAILURE() << "no back-fill end";
            return envs;
        }
        if (f[3] == 171) return envs;
        if (f[3] == 170) envs.push_back(find(f, 20));
        else d.c.aside.push_back(f);
    }
}

size_t from_sender(const std::vector<bytes> &envs, const bytes &sender) {
    size_t n = 0;
    for (auto &e : envs) n += e.size() >= 32 && bytes(e.begin() + 16, e.begin() + 32) == sender ? 1 : 0;
    return n;
}

}  // namespace

// That it is a channel (kind 2, whatever byte it was made with: 3 here)
// goes to every member device with its information; an
// admin names a moderator (every device learns the role and that roles
// changed); the moderator mutes a member, whose envelopes are then refused
// until it is unmuted; a purge from a time on takes the member's messages
// out of the history and out of what a device off-line has still to get;
// the admin deletes the channel for everyone, and a device that was away
// hears of it at its next sync.
TEST(ServerModeration, ChannelRolesMutesPurgesAndDeletion) {
    Channel g;
    ASSERT_TRUE(g.up());
    for (Dev *d : g.in()) {
        bytes f = d->c.read_type(151);
        EXPECT_EQ(hex(find(f, 17)), hex(g.conv));
        EXPECT_EQ(hex(find(f, 38)), "02") << "the channel's kind";
        EXPECT_EQ(members_of(f)[hex(g.amy_id)].role, 1) << "its maker is its admin";
    }
    EXPECT_TRUE(of_type(before_marker(*g.d1), 151).empty());
    auto synced = of_type(g.b1->sync(), 151);
    ASSERT_EQ(synced.size(), 1u);
    EXPECT_EQ(hex(find(synced[0], 38)), "02") << "kept: a sync carries it too";

    ASSERT_TRUE(g.a1->c.send(26, cat({tlv(17, g.conv), tlv(19, g.ben_id), tlv(28, bytes{2})})));
    for (Dev *d : g.in()) {
        EXPECT_EQ(members_of(d->c.read_type(151))[hex(g.ben_id)].role, 2);
        EXPECT_EQ(d->c.read_type(157).size(), 8u);
    }

    // ben mutes cy: cy's envelopes are refused; unmuted, taken again.
    ASSERT_TRUE(g.b1->c.send(27, cat({tlv(17, g.conv), tlv(19, g.cy_id), tlv(36, bytes{0})})));
    for (Dev *d : g.in()) EXPECT_EQ(members_of(d->c.read_type(151))[hex(g.cy_id)].muted, 1);
    EXPECT_EQ(send_env(*g.c1, envelope(g.conv, g.cy_id, 1)), 0u) << "a muted member's envelope was taken";
    ASSERT_TRUE(g.b1->c.send(27, cat({tlv(17, g.conv), tlv(19, g.cy_id), tlv(36, bytes{1})})));
    for (Dev *d : g.in()) EXPECT_EQ(members_of(d->c.read_type(151))[hex(g.cy_id)].muted, 0);

    // amy's second device goes off-line; cy and ben write; purges by time:
    // after the server's clock nothing goes, from before it all of cy's.
    g.a2.reset();
    for (uint64_t i = 2; i <= 4; i++) ASSERT_NE(send_env(*g.c1, envelope(g.conv, g.cy_id, i)), 0u);
    ASSERT_NE(send_env(*g.b1, envelope(g.conv, g.ben_id, 5)), 0u);
    struct {
        const char *name;
        uint64_t since;
        size_t cy_left;
    } purges[] = {
        {"messages after the clock's time", kClock, 3},
        {"messages after a moment before it", kClock - 1, 0},
    };
    for (auto &p : purges) {
        SCOPED_TRACE(p.name);
        ASSERT_TRUE(g.b1->c.send(36, cat({tlv(17, g.conv), tlv(19, g.cy_id), tlv(42, be64(p.since))})));
        before_marker(*g.b1);  // handled and committed: what another connection reads next follows it
        auto envs = history_of(*g.a1, g.conv);
        EXPECT_EQ(from_sender(envs, g.cy_id), p.cy_left);
        EXPECT_EQ(from_sender(envs, g.ben_id), 1u) << "another member's message went with them";
        EXPECT_EQ(history_of(*g.a1, g.conv, 0), envs) << "0 is not from the newest";
    }
    g.a2 = std::make_unique<Dev>(g.srv, g.amy, g.amy2);
    auto waiting = envelopes_of(g.a2->sync({{g.conv, 0}}));
    EXPECT_EQ(from_sender(waiting, g.cy_id), 0u) << "the device that was away still gets the purged messages";
    EXPECT_EQ(from_sender(waiting, g.ben_id), 1u);
    // Anyone purges its own.
    ASSERT_TRUE(g.b1->c.send(36, cat({tlv(17, g.conv), tlv(19, g.ben_id), tlv(42, be64(0))})));
    before_marker(*g.b1);
    EXPECT_EQ(from_sender(history_of(*g.a1, g.conv), g.ben_id), 0u);

    // Deleted for everyone by amy; cy's device away hears of it when it syncs.
    g.c1.reset();
    ASSERT_TRUE(g.a1->c.send(35, tlv(17, g.conv)));
    for (Dev *d : {g.a2.get(), g.b1.get()}) EXPECT_EQ(hex(find(d->c.read_type(154), 17)), hex(g.conv));
    EXPECT_TRUE(history_of(*g.a1, g.conv).empty()) << "its history was kept";
    EXPECT_EQ(send_env(*g.b1, envelope(g.conv, g.ben_id, 6)), 0u) << "an envelope to a deleted channel was taken";
    g.c1 = std::make_unique<Dev>(g.srv, g.cy, g.cy.first);
    auto back = g.c1->sync({{g.conv, 3}});
    ASSERT_EQ(of_type(back, 154).size(), 1u);
    EXPECT_EQ(hex(find(of_type(back, 154)[0], 17)), hex(g.conv));
    EXPECT_TRUE(of_type(back, 151).empty());
    // Its id is free again: a new channel under it starts empty (in an
    // instance of ben's own: amy's takes channels only from its managers).
    g.instance = random_bytes(16);
    ASSERT_TRUE(g.b1->c.send(29, g.channel_payload(g.conv)));
    bytes again = g.b1->c.read_type(151);
    EXPECT_EQ(members_of(again)[hex(g.ben_id)].role, 1) << "the new maker is its admin";
    EXPECT_EQ(members_of(again)[hex(g.cy_id)].muted, 0);
}

// Each refusal: what the asking device is told (the server's information of
// the conversation when it is a member, that there is none when the server
// has none, only that it is not in it when it is no member of one that
// exists), and that no one else hears of it. Malformed requests end the
// connection.
TEST(ServerModeration, RefusalsAnswerTheAskingDeviceOnly) {
    Channel g;
    ASSERT_TRUE(g.up());
    for (Dev *d : g.in()) d->c.read_type(151);
    ASSERT_TRUE(g.a1->c.send(26, cat({tlv(17, g.conv), tlv(19, g.ben_id), tlv(28, bytes{2})})));
    for (Dev *d : g.in()) d->c.read_type(157);
    for (Dev *d : g.all()) before_marker(*d);

    const bytes unknown = random_bytes(16);
    auto role = [](const bytes &conv, const bytes &user, uint8_t r) { return cat({tlv(17, conv), tlv(19, user), tlv(28, bytes{r})}); };
    auto act = [](const bytes &conv, const bytes &user, uint8_t a) { return cat({tlv(17, conv), tlv(19, user), tlv(36, bytes{a})}); };
    auto purge = [](const bytes &conv, const bytes &user) { return cat({tlv(17, conv), tlv(19, user), tlv(42, be64(0))}); };
    enum Told { kInfo, kRemoved, kOut };
    struct {
        const char *name;
        Dev *from;
        uint8_t type;
        bytes body;
        Told told;
    } cases[] = {
        {"a role set by a plain member", g.c1.get(), 26, role(g.conv, g.cy_id, 1), kInfo},
        {"a role set by a moderator", g.b1.get(), 26, role(g.conv, g.cy_id, 2), kInfo},
        {"a role there is not", g.a1.get(), 26, role(g.conv, g.cy_id, 3), kInfo},
        {"a role for a non-member", g.a1.get(), 26, role(g.conv, g.dave_id, 2), kInfo},
        {"the last admin stepping down", g.a1.get(), 26, role(g.conv, g.amy_id, 0), kInfo},
        {"a role set by a non-member", g.d1.get(), 26, role(g.conv, g.dave_id, 1), kOut},
        {"a role in no conversation", g.a1.get(), 26, role(unknown, g.ben_id, 2), kRemoved},
        {"a mute by a plain member", g.c1.get(), 27, act(g.conv, g.ben_id, 0), kInfo},
        {"a moderator muting the admin", g.b1.get(), 27, act(g.conv, g.amy_id, 0), kInfo},
        {"an action there is not", g.a1.get(), 27, act(g.conv, g.cy_id, 2), kInfo},
        {"a mute of a non-member", g.a1.get(), 27, act(g.conv, g.dave_id, 0), kInfo},
        {"a mute by a non-member", g.d1.get(), 27, act(g.conv, g.cy_id, 0), kOut},
        {"a purge of another by a plain member", g.c1.get(), 36, purge(g.conv, g.ben_id), kInfo},
        {"a moderator purging the admin", g.b1.get(), 36, purge(g.conv, g.amy_id), kInfo},
        {"a purge by a non-member", g.d1.get(), 36, purge(g.conv, g.cy_id), kOut},
        {"a deletion by a moderator", g.b1.get(), 35, tlv(17, g.conv), kInfo},
        {"a deletion by a non-member", g.d1.get(), 35, tlv(17, g.conv), kOut},
        {"a deletion of no conversation", g.a1.get(), 35, tlv(17, unknown), kRemoved},
        {"a channel without its kind", g.a1.get(), 29, conv_payload(unknown, g.key, g.members()), kRemoved},
        {"a channel under an id that exists", g.b1.get(), 29, g.channel_payload(g.conv), kInfo},
        {"a channel under an id that exists, by a non-member", g.d1.get(), 29,
         cat({conv_payload(g.conv, g.key, {member_of(g.dave, g.dave_id, {&g.dave.first})}), tlv(39, bytes{1})}), kOut},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.from->c.send(c.type, c.body));
        auto told = before_marker(*c.from);
        auto infos = of_type(told, 151), removed = of_type(told, 154);
        if (c.told == kOut) {
            EXPECT_TRUE(outsider_told(told, g.conv));
            infos.clear();  // it says nothing of the members
        }
        EXPECT_EQ(infos.size(), c.told == kInfo ? 1u : 0u);
        EXPECT_EQ(removed.size(), c.told == kRemoved ? 1u : 0u);
        EXPECT_TRUE(of_type(told, 157).empty());
        if (!infos.empty()) {
            EXPECT_EQ(hex(find(infos[0], 17)), hex(g.conv));
            auto m = members_of(infos[0]);
            EXPECT_EQ(m[hex(g.amy_id)].role, 1);
            EXPECT_EQ(m[hex(g.ben_id)].role, 2);
            EXPECT_EQ(m[hex(g.cy_id)].role, 0);
            EXPECT_EQ(m[hex(g.cy_id)].muted, 0);
        }
        if (!removed.empty()) {
            EXPECT_EQ(hex(find(removed[0], 17)), hex(unknown));
        }
        for (Dev *d : g.all()) {
            if (d == c.from) continue;
            EXPECT_TRUE(before_marker(*d).empty()) << "another device heard of a refusal";
        }
    }
    // Nothing changed: cy still writes, the channel is still there with its members.
    EXPECT_NE(send_env(*g.c1, envelope(g.conv, g.cy_id, 1)), 0u);
    EXPECT_EQ(from_sender(history_of(*g.a1, g.conv), g.cy_id), 1u);

    struct {
        const char *name;
        uint8_t type;
        bytes body;
    } malformed[] = {
        {"a role without its byte", 26, cat({tlv(17, g.conv), tlv(19, g.cy_id)})},
        {"an action of two bytes", 27, cat({tlv(17, g.conv), tlv(19, g.cy_id), tlv(36, bytes{0, 0})})},
        {"a purge without its time", 36, cat({tlv(17, g.conv), tlv(19, g.cy_id)})},
        {"a deletion with a short id", 35, tlv(17, bytes(15))},
    };
    for (auto &m : malformed) {
        SCOPED_TRACE(m.name);
        Dev d(g.srv, g.amy, g.amy.first);
        d.sync();
        ASSERT_TRUE(d.c.send(m.type, m.body));
        bytes f;
        do f = d.c.read(); while (f.size() >= 8);
        EXPECT_TRUE(d.c.read().empty()) << "still connected";
    }
}
