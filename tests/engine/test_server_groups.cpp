// Group keys, key requests, presence, typing and read state, revocation,
// history between own devices and back-fill through the real server program
// over TLS on loopback. Bodies come from the client's own builders where they
// exist (build_conv_payload, quorvane_env_seal, quorvane_seal); the frames the
// client reads are checked record by record.
#include "relay_support.h"

#include "server_store.h"

#include <sqlite3.h>
#include <thread>

using namespace qvrelay;

namespace {

// Opens a sealed box with a device's X25519 key; empty when it does not open.
bytes open_with(const Device &d, const bytes &sealed) {
    bytes out(sealed.size());
    size_t n = 0;
    if (sealed.empty() || quorvane_open(d.x_priv, sealed.data(), sealed.size(), out.data(), out.size(), &n) != 0) return {};
    out.resize(n);
    return out;
}

bytes sealed_to(const Device &d, const bytes &plain) {
    bytes out(plain.size() + 48);
    size_t n = 0;
    EXPECT_EQ(quorvane_seal(d.x_pub, plain.data(), plain.size(), out.data(), out.size(), &n), 0);
    out.resize(n);
    return out;
}

// A member whose member-wide key is sealed to its identity key, which no device holds.
quorvane_member member_sealed_to_identity(const Account &a, const bytes &uid, const std::vector<const Device *> &devs) {
    quorvane_member m = member_of(a, uid, devs);
    std::memcpy(m.identity, a.first.id_pub, 32);
    return m;
}

// Three users in one group: amy with two devices, ben and cy with one.
struct Group : People {
    bool up() {
        if (!signed_in() || !a1->c.send(24, conv_payload(conv, key, members(true)))) return false;
        for (Dev *d : {a1.get(), a2.get(), b1.get(), c1.get()})
            if (find(d->c.read_type(151), 17) != conv) return false;
        return true;
    }
    std::vector<quorvane_member> members(bool with_cy_device) {
        return {member_sealed_to_identity(amy, amy_id, {&amy.first, &amy2}), member_sealed_to_identity(ben, ben_id, {&ben.first}),
                member_sealed_to_identity(cy, cy_id, with_cy_device ? std::vector<const Device *>{&cy.first} : std::vector<const Device *>{})};
    }
};

}  // namespace

// A rekey that leaves out cy's device: that device's information carries a
// key it cannot open, every other device's opens to the new key; a reseal
// with older keys for cy's device (record 84) reaches it and opens to the old
// key. Only a member may send a group key, and a rekey without a member takes
// it out of the conversation.
TEST(ServerGroups, RekeyExcludeAndResealGrant) {
    Group g;
    ASSERT_TRUE(g.up());
    bytes key2 = random_bytes(32);
    ASSERT_TRUE(g.a1->c.send(17, conv_payload(g.conv, key2, g.members(false))));
    struct { const char *name; Dev *d; const Device *keys; bool opens; } views[] = {
        {"amy's first device", g.a1.get(), &g.amy.first, true},
        {"amy's second device", g.a2.get(), &g.amy2, true},
        {"ben", g.b1.get(), &g.ben.first, true},
        {"cy, left out", g.c1.get(), &g.cy.first, false},
    };
    for (auto &v : views) {
        SCOPED_TRACE(v.name);
        bytes f = v.d->c.read_type(151);
        ASSERT_EQ(hex(find(f, 17)), hex(g.conv));
        bytes got = open_with(*v.keys, find(f, 18));
        if (v.opens) {
            EXPECT_EQ(hex(got), hex(key2));
        } else {
            EXPECT_TRUE(got.empty()) << "cy's device opened the new key";
        }
        EXPECT_FALSE(has(f, 84));
    }
    EXPECT_TRUE(of_type(before_marker(*g.d1), 151).empty()) << "dave is no member";

    // The grant: the current key for everyone and the older one sealed to cy's device.
    bytes grant = cat({g.cy.first.dev_id(), sealed_to(g.cy.first, g.key)});
    ASSERT_TRUE(g.a1->c.send(17, cat({conv_payload(g.conv, key2, g.members(true)), tlv(84, grant)})));
    bytes f = g.c1->c.read_type(151);
    EXPECT_EQ(hex(open_with(g.cy.first, find(f, 18))), hex(key2));
    bytes rec = find(f, 84);
    ASSERT_EQ(rec.size(), grant.size());
    EXPECT_EQ(hex(rec.data(), 16), hex(g.cy.first.dev_id()));
    EXPECT_EQ(hex(open_with(g.cy.first, bytes(rec.begin() + 16, rec.end()))), hex(g.key));
    bytes other = g.b1->c.read_type(151);
    EXPECT_FALSE(has(other, 84)) << "a record for cy's device went to ben";
    // And it is kept: cy's next sync carries it again.
    auto synced = of_type(g.c1->sync(), 151);
    ASSERT_EQ(synced.size(), 1u);
    EXPECT_EQ(hex(find(synced[0], 84)), hex(grant));
    EXPECT_EQ(of_type(before_marker(*g.a1), 151).size(), 1u) << "the granting member's own information";

    // Refused group keys change nothing: dave is no member; malformed records.
    bytes bad_grant = cat({conv_payload(g.conv, key2, g.members(true)), tlv(84, random_bytes(16))}), unknown = random_bytes(16);
    struct { const char *name; Dev *d; bytes payload; } refused[] = {
        {"from a non-member", g.d1.get(), conv_payload(g.conv, random_bytes(32), {member_of(g.dave, g.dave_id, {&g.dave.first})})},
        {"an older-keys record of 16 bytes", g.a1.get(), bad_grant},
        {"an older-keys record for dave's device", g.a1.get(),
         cat({conv_payload(g.conv, key2, g.members(true)), tlv(84, cat({g.dave.first.dev_id(), sealed_to(g.dave.first, g.key)}))})},
        {"an unknown conversation", g.a1.get(), conv_payload(unknown, key2, g.members(true))},
    };
    for (auto &r : refused) ASSERT_TRUE(r.d->c.send(17, r.payload)) << r.name;
    // A refusal tells the asking member device the key the server holds (its own new one is no one's),
    // and of a conversation the server has not got, that there is none; the non-member that it is not in it.
    auto told = before_marker(*g.a1);
    auto infos = of_type(told, 151);
    ASSERT_EQ(infos.size(), 2u);
    for (auto &f : infos) EXPECT_EQ(hex(open_with(g.amy.first, find(f, 18))), hex(key2));
    ASSERT_EQ(of_type(told, 154).size(), 1u);
    EXPECT_EQ(hex(find(of_type(told, 154)[0], 17)), hex(unknown));
    EXPECT_TRUE(outsider_told(before_marker(*g.d1), g.conv));
    EXPECT_EQ(send_env(*g.d1, envelope(g.conv, g.dave_id, 1)), 0u) << "dave became a member";

    // cy taken out by amy, who made the group: its envelopes are refused, the others' accepted.
    std::vector<quorvane_member> two = g.members(true);
    two.pop_back();
    ASSERT_TRUE(g.a1->c.send(17, conv_payload(g.conv, random_bytes(32), two)));
    EXPECT_EQ(find(g.b1->c.read_type(151), 17), g.conv);
    EXPECT_TRUE(outsider_told(before_marker(*g.c1), g.conv)) << "cy still told about the conversation, or never that she is out";
    EXPECT_EQ(send_env(*g.c1, envelope(g.conv, g.cy_id, 2)), 0u);
    EXPECT_TRUE(outsider_told(before_marker(*g.c1), g.conv)) << "cy's refused envelope was not answered with why";
    // and so at every sync while her device still names the conversation
    EXPECT_TRUE(outsider_told(g.c1->sync({{g.conv, 0}}), g.conv));
    EXPECT_NE(send_env(*g.b1, envelope(g.conv, g.ben_id, 3)), 0u);
}

// A key request goes to every other device of the members with the keys the
// server holds for the requester, whose certificate verifies under its
// identity; it is asked for again with 65 until a group key names the device.
TEST(ServerGroups, KeyRequestsRelayedUntilGranted) {
    Group g;
    ASSERT_TRUE(g.up());
    ASSERT_TRUE(g.c1->c.send(64, tlv(17, g.conv)));
    for (Dev *d : {g.a1.get(), g.a2.get(), g.b1.get()}) {
        bytes f = d->c.read_type(176);
        ASSERT_GT(f.size(), 8u);
        EXPECT_EQ(hex(find(f, 17)), hex(g.conv));
        EXPECT_EQ(hex(find(f, 14)), hex(g.cy_id));
        bytes id = find(f, 3), x = find(f, 4), ed = find(f, 5), cert = find(f, 6);
        EXPECT_EQ(hex(id), hex(b(g.cy.first.id_pub, 32))) << "identity check";
        EXPECT_EQ(hex(x), hex(b(g.cy.first.x_pub, 32)));
        ASSERT_EQ(cert.size(), 64u);
        EXPECT_EQ(quorvane_device_cert_verify(id.data(), x.data(), ed.data(), cert.data()), 0) << "certificate check";
    }
    EXPECT_TRUE(of_type(before_marker(*g.c1), 176).empty()) << "the requester got its own request";
    // A non-member asks: nobody hears of it; malformed: the connection ends.
    ASSERT_TRUE(g.d1->c.send(64, tlv(17, g.conv)));
    EXPECT_TRUE(of_type(before_marker(*g.d1), 176).empty());
    EXPECT_TRUE(of_type(before_marker(*g.b1), 176).empty());
    // Asked again: still waiting.
    ASSERT_TRUE(g.b1->c.send(65, {}));
    EXPECT_EQ(of_type(before_marker(*g.b1), 176).size(), 1u);
    ASSERT_TRUE(g.d1->c.send(65, {}));
    EXPECT_TRUE(of_type(before_marker(*g.d1), 176).empty()) << "dave sees requests of a conversation he is not in";
    // Kept across a SIGKILL; granted, no longer handed out.
    kill(g.srv.proc->pid, SIGKILL);
    g.srv.stop();
    for (Dev *d : g.all()) d->c.close_now();
    ASSERT_TRUE(g.srv.start(true));
    Dev a(g.srv, g.amy, g.amy.first), ben(g.srv, g.ben, g.ben.first);
    a.sync();
    ben.sync();
    ASSERT_TRUE(ben.c.send(65, {}));
    EXPECT_EQ(of_type(before_marker(ben), 176).size(), 1u) << "the request was lost in the restart";
    ASSERT_TRUE(a.c.send(17, conv_payload(g.conv, random_bytes(32), g.members(true))));
    a.c.read_type(151);
    ASSERT_TRUE(ben.c.send(65, {}));
    EXPECT_TRUE(of_type(before_marker(ben), 176).empty());
}

// Presence goes to the users who share a conversation while it is public:
// online at the first sign-in, offline with a last-seen time when the last
// connection ends; typing and read receipts go live to the other members,
// read marks to the user's other devices and into its conversation
// information, forward only and kept across a SIGKILL.
TEST(ServerGroups, PresenceTypingAndReadState) {
    Group g;
    ASSERT_TRUE(g.up());
    // Not public yet: ben sees nothing of amy's second device leaving and coming.
    g.a2.reset();
    g.a2 = std::make_unique<Dev>(g.srv, g.amy, g.amy2);
    EXPECT_TRUE(of_type(before_marker(*g.b1), 15).empty());
    ASSERT_TRUE(g.a1->c.send(58, tlv(22, bytes{1})));
    before_marker(*g.a1);
    for (Dev *d : {g.b1.get(), g.c1.get()}) {
        bytes f = d->c.read_type(15);
        EXPECT_EQ(hex(find(f, 14)), hex(g.amy_id));
        EXPECT_EQ(hex(find(f, 22)), "01");
    }
    EXPECT_TRUE(of_type(before_marker(*g.d1), 15).empty()) << "dave shares no conversation with amy";
    // Sent again unchanged, the switch still says where amy stands: a peer
    // who came after her sign-in was never told.
    ASSERT_TRUE(g.a1->c.send(58, tlv(22, bytes{1})));
    before_marker(*g.a1);
    for (Dev *d : {g.b1.get(), g.c1.get()}) EXPECT_EQ(hex(find(d->c.read_type(15), 22)), "01");
    g.a2->sync();
    g.a2.reset();  // one of two devices leaves: still online
    EXPECT_TRUE(of_type(before_marker(*g.b1), 15).empty());
    g.a1.reset();
    bytes off = g.b1->c.read_type(15);
    EXPECT_EQ(hex(find(off, 22)), "00");
    EXPECT_EQ(find(off, 16).size(), 8u) << "last seen";
    g.a1 = std::make_unique<Dev>(g.srv, g.amy, g.amy.first);
    EXPECT_EQ(hex(find(g.b1->c.read_type(15), 22)), "01");
    g.a2 = std::make_unique<Dev>(g.srv, g.amy, g.amy2);
    g.a1->sync();
    g.a2->sync();
    EXPECT_TRUE(of_type(before_marker(*g.b1), 15).empty()) << "a second device is no news";

    // Positions up to 80 handed out: receipts and marks name none past the last.
    for (uint64_t i = 1; i <= 80; i++) ASSERT_NE(send_env(*g.b1, envelope(g.conv, g.ben_id, i)), 0u);
    for (Dev *d : g.all()) before_marker(*d);

    // Typing and receipts: to ben and cy, not to amy's own other device, not to dave.
    ASSERT_TRUE(g.a1->c.send(14, cat({tlv(17, g.conv), tlv(21, be64(uint64_t{1} << 40))})));  // past every position: dropped
    ASSERT_TRUE(g.a1->c.send(13, tlv(17, g.conv)));
    ASSERT_TRUE(g.a1->c.send(14, cat({tlv(17, g.conv), tlv(21, be64(77))})));
    for (Dev *d : {g.b1.get(), g.c1.get()}) {
        EXPECT_EQ(hex(find(d->c.read_type(13), 17)), hex(g.conv));
        bytes r = d->c.read_type(14);
        EXPECT_EQ(hex(find(r, 17)), hex(g.conv));
        EXPECT_EQ(hex(find(r, 21)), hex(be64(77)));
    }
    auto seen = before_marker(*g.a2);
    EXPECT_TRUE(of_type(seen, 13).empty() && of_type(seen, 14).empty());
    ASSERT_TRUE(g.d1->c.send(13, tlv(17, g.conv)));
    before_marker(*g.d1);
    EXPECT_TRUE(of_type(before_marker(*g.b1), 13).empty()) << "a non-member's typing relayed";

    // Read marks: to amy's other device only, forward only; the message read
    // up to (author and counter, which that device holds at a position of its
    // own) goes with the mark.
    const bytes read_msg = cat({g.ben_id, be64(33)});
    struct { uint64_t pos; bool with_msg; bool relayed; } marks[] = {
        {50, false, true}, {40, false, false}, {50, false, false}, {0, false, false}, {uint64_t{1} << 40, false, false},
        {55, true, true}, {60, false, true}};
    for (auto &m : marks) {
        SCOPED_TRACE(m.pos);
        bytes body = cat({tlv(17, g.conv), tlv(21, be64(m.pos))});
        if (m.with_msg) body = cat({body, tlv(101, read_msg)});
        ASSERT_TRUE(g.a1->c.send(83, body));
        EXPECT_TRUE(of_type(before_marker(*g.a1), 188).empty()) << "the sender got its own mark";
        auto got = of_type(before_marker(*g.a2), 188);
        ASSERT_EQ(got.size(), m.relayed ? 1u : 0u);
        if (m.relayed) {
            EXPECT_EQ(hex(find(got[0], 21)), hex(be64(m.pos)));
            EXPECT_EQ(hex(find(got[0], 101)), m.with_msg ? hex(read_msg) : "");
        }
    }
    EXPECT_TRUE(of_type(before_marker(*g.b1), 188).empty());
    // a message reference of the wrong length is not relayed, nor is its mark kept
    ASSERT_TRUE(g.a1->c.send(83, cat({tlv(17, g.conv), tlv(21, be64(70)), tlv(101, bytes(read_msg.begin(), read_msg.end() - 1))})));
    EXPECT_TRUE(of_type(before_marker(*g.a2), 188).empty());
    kill(g.srv.proc->pid, SIGKILL);
    g.srv.stop();
    for (Dev *d : g.all()) d->c.close_now();
    ASSERT_TRUE(g.srv.start(true));
    struct { const char *name; const Account *a; const Device *d; const char *mark; } views[] = {
        {"amy", &g.amy, &g.amy2, "000000000000003c"},
        {"ben", &g.ben, &g.ben.first, ""},
    };
    for (auto &v : views) {
        SCOPED_TRACE(v.name);
        Dev d(g.srv, *v.a, *v.d);
        auto infos = of_type(d.sync(), 151);
        ASSERT_EQ(infos.size(), 1u);
        EXPECT_EQ(hex(find(infos[0], 100)), v.mark);
    }
}

// Which peers a signing-in device is told are online follows the
// conversations as they stand when it signs in: the server keeps each
// account's peers between sign-ins, and every change of members between
// dave's reconnects must reach what it kept (amy has made her presence
// public and stays signed in throughout).
TEST(ServerGroups, PresenceAtSignInFollowsMembershipChanges) {
    Group g;
    ASSERT_TRUE(g.up());
    ASSERT_TRUE(g.a1->c.send(58, tlv(22, bytes{1})));
    before_marker(*g.a1);
    const bytes talk = random_bytes(16), key = random_bytes(32);
    auto with = [&](bool amy_in) {
        std::vector<quorvane_member> ms = {member_sealed_to_identity(g.ben, g.ben_id, {&g.ben.first}),
                                           member_sealed_to_identity(g.dave, g.dave_id, {&g.dave.first})};
        if (amy_in) ms.push_back(member_sealed_to_identity(g.amy, g.amy_id, {&g.amy.first, &g.amy2}));
        return ms;
    };
    struct Step {
        const char *name;
        uint8_t type;  // the frame ben sends first (0: none)
        bool amy_in;
        bool told;  // dave, signing in again, is told amy is online
    } steps[] = {
        {"no conversation with amy", 0, false, false},
        {"ben makes one with dave and amy", 24, true, true},
        {"again, nothing changed", 0, true, true},
        {"ben leaves amy out of it", 17, false, false},
        {"ben takes her in again", 17, true, true},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.name);
        if (st.type) {
            ASSERT_TRUE(g.b1->c.send(st.type, conv_payload(talk, key, with(st.amy_in))));
            before_marker(*g.b1);
        }
        g.d1.reset();
        g.d1 = std::make_unique<Dev>(g.srv, g.dave, g.dave.first);
        // The peers online go out with the commit of the turn that signed the
        // device in; a marker sent at once may be answered within that turn,
        // before them. One sent after that answer is read in a later turn.
        std::vector<bytes> got = before_marker(*g.d1), later = before_marker(*g.d1);
        got.insert(got.end(), later.begin(), later.end());
        bool told = false;
        for (const bytes &f : of_type(got, 15)) told = told || (find(f, 14) == g.amy_id && find(f, 22) == bytes{1});
        EXPECT_EQ(told, st.told);
    }
}

// Revocation: only the account's own devices; the revoked one's connection
// closes, it can no longer sign in (nor come back by registering again), also
// after a SIGKILL.
TEST(ServerGroups, RevokedDeviceIsShutOut) {
    Group g;
    ASSERT_TRUE(g.up());
    struct { const char *name; bytes id; uint8_t status; } cases[] = {
        {"ben's device", g.ben.first.dev_id(), 1},
        {"no device", random_bytes(16), 1},
        {"amy's second device", g.amy2.dev_id(), 0},
        {"again", g.amy2.dev_id(), 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(g.a1->c.send(42, tlv(52, c.id)));
        bytes f = g.a1->c.read_type(159);
        EXPECT_EQ(hex(find(f, 52)), hex(c.id));
        EXPECT_EQ(hex(find(f, 53)), hex(bytes{c.status}));
    }
    bytes f;
    do f = g.a2->c.read(); while (f.size() >= 8);
    EXPECT_TRUE(g.a2->c.read().empty()) << "the revoked device is still connected";
    Client c;
    EXPECT_EQ(sign_in(c, g.srv, g.amy, g.amy2), 1005);
    EXPECT_EQ(reg(g.srv, g.amy, g.amy2, g.amy.auth), 5);
    Client again;
    EXPECT_EQ(sign_in(again, g.srv, g.amy, g.amy2), 1005) << "registering again brought it back";
    // The revoked device gets no copies: amy's conversation lists one device of hers.
    EXPECT_NE(send_env(*g.b1, envelope(g.conv, g.ben_id, 1)), 0u);
    kill(g.srv.proc->pid, SIGKILL);
    g.srv.stop();
    ASSERT_TRUE(g.srv.start(true));
    Client after;
    EXPECT_EQ(sign_in(after, g.srv, g.amy, g.amy2), 1005);
    Dev a(g.srv, g.amy, g.amy.first);
    auto infos = of_type(a.sync(), 151);
    ASSERT_EQ(infos.size(), 1u);
    size_t devices = 0;
    for (auto &r : records(infos[0])) devices += r.tag == 55 ? 1 : 0;
    EXPECT_EQ(devices, 3u) << "amy's first, ben's, cy's";
}

// A new own device asks for the history; the others learn its keys from the
// server; a 64 MiB sealed history sent in 256 KiB chunks arrives whole, in
// order, also to a device that has not synced; chunks for a device of another
// account are dropped.
TEST(ServerGroups, HistoryTransferBetweenOwnDevices) {
    Group g;
    ASSERT_TRUE(g.up());
    Device amy3(g.amy.first);
    ASSERT_EQ(reg(g.srv, g.amy, amy3, g.amy.auth), 0);
    Dev a3(g.srv, g.amy, amy3);  // not synced yet: chunks are no copies a cursor orders, they come all the same
    ASSERT_TRUE(a3.c.send(43, {}));
    for (Dev *d : {g.a1.get(), g.a2.get()}) {
        bytes f = d->c.read_type(160);
        EXPECT_EQ(hex(find(f, 52)), hex(amy3.dev_id()));
        EXPECT_EQ(hex(find(f, 4)), hex(b(amy3.x_pub, 32)));
        bytes cert = find(f, 6), x = find(f, 4), ed = find(f, 5);
        ASSERT_EQ(cert.size(), 64u);
        EXPECT_EQ(quorvane_device_cert_verify(g.amy.first.id_pub, x.data(), ed.data(), cert.data()), 0);
    }
    EXPECT_TRUE(of_type(before_marker(*g.b1), 160).empty());

    // The whole 64 MiB, which is what a transfer may hold at most. Each chunk
    // is built in one buffer kept for all of them and read where it lies: a
    // copy per record and per step of building, each a fresh block of pages
    // from the sanitizer's allocator, made up most of the case's time there.
    const size_t total = 64u << 20, chunk = 256u << 10;
    const bytes history = random_bytes(total);
    bytes frame;
    frame.reserve(8 + 3 * 5 + 16 + 8 + 8 + 5 + chunk);
    auto send_chunk = [&](Dev &from, const bytes &target, size_t off) {
        const bytes head = frame_of(44, cat({tlv(52, target), tlv(24, be64(total)), tlv(26, be64(off)), tlv(25, {})}));
        frame.assign(head.begin(), head.end());
        frame.insert(frame.end(), history.begin() + static_cast<long>(off), history.begin() + static_cast<long>(off + chunk));
        put_be32(frame.data() + 4, static_cast<uint32_t>(frame.size() - 8));
        put_be32(frame.data() + frame.size() - chunk - 4, static_cast<uint32_t>(chunk));
        return SSL_write(from.c.ssl, frame.data(), static_cast<int>(frame.size())) == static_cast<int>(frame.size());
    };
    ASSERT_TRUE(send_chunk(*g.a1, g.ben.first.dev_id(), 0));
    EXPECT_TRUE(of_type(before_marker(*g.b1), 161).empty()) << "a chunk crossed accounts";

    bytes got(total);
    size_t have = 0;
    bool in_order = true;
    std::thread reader([&] {
        while (have < total) {
            const bytes f = a3.c.read_type(161);
            if (f.size() < 8) break;
            const uint8_t *tot = nullptr, *off = nullptr, *data = nullptr;
            size_t tot_n = 0, off_n = 0, data_n = 0;
            quorvane_tlv_reader rd;
            quorvane_tlv_reader_init(&rd, f.data() + 8, f.size() - 8);
            uint8_t tag;
            const uint8_t *v;
            size_t n;
            while (quorvane_tlv_next(&rd, &tag, &v, &n) == 0) {
                if (tag == 24 && !tot) tot = v, tot_n = n;
                else if (tag == 26 && !off) off = v, off_n = n;
                else if (tag == 25 && !data) data = v, data_n = n;
            }
            if (tot_n != 8 || get64(tot) != total || off_n != 8 || get64(off) != have || data_n == 0 || data_n + have > total) {
                in_order = false;
                break;
            }
            std::memcpy(got.data() + have, data, data_n);
            have += data_n;
        }
    });
    bool sent = true;
    for (size_t off = 0; off < total && sent; off += chunk) sent = send_chunk(*g.a1, amy3.dev_id(), off);
    reader.join();
    EXPECT_TRUE(sent);
    EXPECT_TRUE(in_order);
    ASSERT_EQ(have, total);
    EXPECT_TRUE(got == history) << "the history arrived changed";
}

// Back-fill hands out the kept envelopes of a conversation below a position,
// newest first, in pages that end with 171: its cursor is the next page's
// `before`, its flag 1 while older ones are kept. Device-session envelopes
// (no salt) are not kept; a non-member gets an empty page.
TEST(ServerGroups, BackfillPagesToTheOldestKept) {
    Group g;
    ASSERT_TRUE(g.up());
    std::vector<std::pair<uint64_t, bytes>> sent;
    for (uint64_t i = 1; i <= 7; i++) {
        bytes e = envelope(g.conv, g.amy_id, i);
        sent.push_back({send_env(*g.a1, e), e});
    }
    bytes dm = envelope(g.conv, g.amy_id, 8);
    std::fill(dm.begin() + 48, dm.begin() + 64, 0);  // a zero salt: the device-session path
    ASSERT_NE(send_env(*g.a1, dm), 0u);
    std::vector<bytes> pages;
    uint64_t before = UINT64_MAX >> 1;
    for (int page = 0; page < 10; page++) {
        ASSERT_TRUE(g.b1->c.send(59, cat({tlv(17, g.conv), tlv(21, be64(before)), tlv(74, bytes{0, 0, 0, 3})})));
        size_t in_page = 0;
        bytes end;
        for (;;) {
            bytes f = g.b1->c.read();
            ASSERT_GE(f.size(), 8u);
            if (f[3] == 171) { end = f; break; }
            if (f[3] != 170) continue;  // live copies meanwhile
            uint64_t pos = get64(find(f, 21).data());
            EXPECT_LT(pos, before);
            pages.push_back(find(f, 20));
            in_page++;
        }
        EXPECT_LE(in_page, 3u);
        before = get64(find(end, 21).data());
        if (find(end, 75) == bytes{0}) break;
        EXPECT_EQ(in_page, 3u);
    }
    ASSERT_EQ(pages.size(), sent.size());
    for (size_t i = 0; i < pages.size(); i++) EXPECT_EQ(hex(pages[i]), hex(sent[sent.size() - 1 - i].second)) << i;
    EXPECT_EQ(before, sent.front().first) << "the last page ends at the oldest kept";

    ASSERT_TRUE(g.d1->c.send(59, cat({tlv(17, g.conv), tlv(21, be64(UINT64_MAX >> 1))})));
    bytes f = g.d1->c.read();
    ASSERT_EQ(f.size() >= 8 ? f[3] : 0, 171) << "a non-member got history";
    EXPECT_EQ(hex(find(f, 75)), "00");
}

// The retention bound: past it the oldest go, and a page below the oldest
// kept is empty and says so.
TEST(ServerGroups, HistoryKeepsTheNewest) {
    TempDir dir;
    qvs_store *st = qvs_store_open(dir.file("s.db").c_str());
    ASSERT_NE(st, nullptr);
    bytes conv = random_bytes(16), other = random_bytes(16);
    for (uint64_t pos = 1; pos <= 6; pos++) ASSERT_EQ(qvs_history_put(st, conv.data(), pos, be64(pos).data(), 8, 4), 0);
    ASSERT_EQ(qvs_history_put(st, other.data(), 9, be64(9).data(), 8, 4), 0);
    ASSERT_EQ(qvs_store_commit(st), 0);
    struct { uint64_t before; size_t limit; std::vector<uint64_t> want; int more; } cases[] = {
        {100, 10, {6, 5, 4, 3}, 0},
        {100, 2, {6, 5}, 1},
        {5, 10, {4, 3}, 0},
        {3, 10, {}, 0},
    };
    for (auto &c : cases) {
        std::vector<qvs_envelope> page;
        int more = -1;
        ASSERT_EQ(qvs_history_page(st, conv.data(), c.before, c.limit, 1u << 20, &page, &more), 0);
        std::vector<uint64_t> got;
        for (auto &e : page) got.push_back(e.pos);
        EXPECT_EQ(got, c.want) << c.before << "/" << c.limit;
        EXPECT_EQ(more, c.more) << c.before << "/" << c.limit;
    }
    qvs_store_close(st);
}

// The trim runs only when a conversation may hold more than the bound; whatever
// the store held when opened, other paths deleted since, or a failed put left,
// each conversation ends with exactly its newest `keep` (or all it has when fewer).
TEST(ServerGroups, HistoryBoundHoldsWhateverTheStoreHeld) {
    TempDir dir;
    const std::string path = dir.file("s.db");
    const bytes conv = random_bytes(16), other = random_bytes(16);
    qvs_store *st = qvs_store_open(path.c_str());
    ASSERT_NE(st, nullptr);
    uint64_t next = 0;
    std::map<bytes, std::vector<uint64_t>> put_in;  // each conversation's positions, oldest first
    auto put = [&](const bytes &c, uint64_t keep) {
        next++;
        put_in[c].push_back(next);
        return qvs_history_put(st, c.data(), next, be64(next).data(), 8, keep, next * 1000);
    };
    // The newest `n` put into c, newest first, against what a page holds.
    auto expect_newest = [&](const bytes &c, size_t n, const char *when) {
        std::vector<qvs_envelope> page;
        int more = -1;
        ASSERT_EQ(qvs_history_page(st, c.data(), UINT64_MAX >> 1, 1000, 1u << 20, &page, &more), 0) << when;
        std::vector<uint64_t> got, want;
        for (auto &e : page) got.push_back(e.pos);
        const auto &all = put_in[c];
        for (size_t i = 0; i < n && i < all.size(); i++) want.push_back(all[all.size() - 1 - i]);
        EXPECT_EQ(got, want) << when;
        EXPECT_EQ(more, 0) << when;
    };

    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(put(conv, 3), 0);
        if (i < 2) {
            ASSERT_EQ(put(other, 3), 0);
        }
    }
    ASSERT_EQ(qvs_store_commit(st), 0);
    expect_newest(conv, 3, "ten puts");
    expect_newest(other, 2, "two puts, below the bound");

    // A larger bound lets rows gather; the first put under the smaller one, in this process
    // and in a store opened afresh on the file (which has counted nothing), trims them.
    for (int i = 0; i < 6; i++) ASSERT_EQ(put(conv, 20), 0);
    expect_newest(conv, 9, "a larger bound");
    ASSERT_EQ(put(conv, 3), 0);
    expect_newest(conv, 3, "back under the smaller bound");
    for (int i = 0; i < 6; i++) ASSERT_EQ(put(conv, 20), 0);
    qvs_store_close(st);
    st = qvs_store_open(path.c_str());
    ASSERT_NE(st, nullptr);
    expect_newest(conv, 9, "reopened");
    ASSERT_EQ(put(conv, 3), 0);
    expect_newest(conv, 3, "the first put after reopening");

    // Retention takes all but the newest; the puts after it fill back up to the bound, no further.
    uint64_t dropped = 0;
    ASSERT_EQ(qvs_retention_drop(st, conv.data(), put_in[conv].back() * 1000, &dropped), 0);
    EXPECT_EQ(dropped, 2u);
    put_in[conv].erase(put_in[conv].begin(), put_in[conv].end() - 1);
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(put(conv, 3), 0);
        expect_newest(conv, 3, "after retention");
    }
    ASSERT_EQ(qvs_store_commit(st), 0);

    // A put that fails half-way, once where it inserts and once where it trims (a
    // trigger refuses), takes its turn back with it and leaves the bound's count to be made anew.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 60000);
    for (const char *refused : {"INSERT", "DELETE"}) {
        const bool at_insert = std::string(refused) == "INSERT";
        const uint64_t at = at_insert ? next + 1 : put_in[conv][put_in[conv].size() - 3];
        const std::string refuse = std::string("CREATE TRIGGER refuse BEFORE ") + refused + " ON conv_history WHEN " +
                                   (at_insert ? "NEW" : "OLD") + ".pos = " + std::to_string(at) +
                                   " BEGIN SELECT RAISE(ABORT, 'refused'); END;";
        SCOPED_TRACE(refuse);
        ASSERT_EQ(sqlite3_exec(db, refuse.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        EXPECT_NE(put(conv, 3), 0);
        put_in[conv].pop_back();
        EXPECT_EQ(qvs_store_commit(st), -1) << "a turn with a put that failed half-way is taken back";
        expect_newest(conv, 3, "a failed put");
        ASSERT_EQ(qvs_store_commit(st), 0);  // the page's read would pin a snapshot older than the change
        ASSERT_EQ(sqlite3_exec(db, "DROP TRIGGER refuse", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        for (int i = 0; i < 2; i++) {
            ASSERT_EQ(put(conv, 3), 0);
            expect_newest(conv, 3, "after a failed put");
        }
        ASSERT_EQ(qvs_store_commit(st), 0);
    }
    sqlite3_close(db);
    expect_newest(other, 2, "the other conversation, untouched");
    qvs_store_close(st);
}

// SQLite takes a whole turn back by itself on some errors, also in a write that is no
// history put (here a trigger's RAISE(ROLLBACK) in a read mark): what the turn's deletes
// took stands again, so a count made after them is no bound any more. What follows in
// the turn goes with it (nothing of a turn taken back is kept, not even one statement
// at a time), and the puts of the next turn must still leave only the newest `keep`.
TEST(ServerGroups, HistoryBoundSurvivesATurnTakenBack) {
    TempDir dir;
    const std::string path = dir.file("s.db");
    const bytes conv = random_bytes(16), user = random_bytes(16);
    constexpr uint64_t keep = 3;
    qvs_store *st = qvs_store_open(path.c_str());
    ASSERT_NE(st, nullptr);
    auto put = [&](uint64_t pos) { return qvs_history_put(st, conv.data(), pos, be64(pos).data(), 8, keep, pos * 1000); };
    for (uint64_t pos = 1; pos <= keep; pos++) ASSERT_EQ(put(pos), 0);
    ASSERT_EQ(qvs_store_commit(st), 0);
    qvs_store_close(st);  // a process that has counted nothing yet
    st = qvs_store_open(path.c_str());
    ASSERT_NE(st, nullptr);

    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 60000);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TRIGGER take_back BEFORE INSERT ON read_marks BEGIN SELECT RAISE(ROLLBACK, 'taken back'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);

    uint64_t dropped = 0;
    ASSERT_EQ(qvs_retention_drop(st, conv.data(), (keep + 1) * 1000, &dropped), 0);
    ASSERT_EQ(dropped, keep);
    ASSERT_EQ(put(keep + 1), 0);  // counted after the drop: none
    EXPECT_NE(qvs_read_mark_set(st, user.data(), conv.data(), keep + 1), 0);
    for (uint64_t pos = keep + 2; pos <= keep + 3; pos++) ASSERT_EQ(put(pos), 0);
    EXPECT_NE(qvs_store_commit(st), 0) << "a turn taken back is reported";

    auto newest = [&] {
        std::vector<qvs_envelope> page;
        int more = -1;
        EXPECT_EQ(qvs_history_page(st, conv.data(), UINT64_MAX >> 1, 1000, 1u << 20, &page, &more), 0);
        EXPECT_EQ(more, 0);
        std::vector<uint64_t> got;
        for (auto &e : page) got.push_back(e.pos);
        EXPECT_EQ(qvs_store_commit(st), 0);  // the read's snapshot goes with its turn
        return got;
    };
    EXPECT_EQ(newest(), (std::vector<uint64_t>{keep, keep - 1, keep - 2})) << "the whole turn went, the puts after the mark too";
    for (uint64_t pos = keep + 4; pos <= keep + 5; pos++) ASSERT_EQ(put(pos), 0);
    ASSERT_EQ(qvs_store_commit(st), 0);
    EXPECT_EQ(newest(), (std::vector<uint64_t>{keep + 5, keep + 4, keep}));
    qvs_store_close(st);
}

// A sync names up to 4,096 conversations: the cursor of the last one counts.
TEST(ServerGroups, SyncTakesFourThousandCursors) {
    Group g;
    ASSERT_TRUE(g.up());
    bytes first = envelope(g.conv, g.amy_id, 1), second = envelope(g.conv, g.amy_id, 2);
    uint64_t p1 = send_env(*g.a1, first);
    ASSERT_NE(p1, 0u);
    ASSERT_NE(send_env(*g.a1, second), 0u);
    std::vector<std::pair<bytes, uint64_t>> cursors;
    for (int i = 0; i < 4095; i++) cursors.push_back({random_bytes(16), 1});
    cursors.push_back({g.conv, p1});
    auto got = envelopes_of(g.b1->sync(cursors));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(hex(got[0]), hex(second));
}

/* ---- key requests of a member taken out ---- */

// cy asks for the key, then a rekey takes cy out of the group. The request
// must not be handed out again afterwards, live or after a restart: a member
// answering it would seal the conversation's key (the new one included) to a
// device of a user who is no longer in it.
TEST(ServerGroups, KeyRequestOfARemovedMemberIsNotHandedOut) {
    ServerProc srv;
    ASSERT_TRUE(srv.start());
    Account amy{"amy"}, ben{"ben"}, cy{"cy"};
    for (Account *a : {&amy, &ben, &cy}) ASSERT_EQ(reg(srv, *a, a->first, a->auth), 0) << a->name;
    auto a1 = std::make_unique<Dev>(srv, amy, amy.first);
    auto b1 = std::make_unique<Dev>(srv, ben, ben.first);
    auto c1 = std::make_unique<Dev>(srv, cy, cy.first);
    for (Dev *d : {a1.get(), b1.get(), c1.get()}) d->sync();
    const bytes conv = random_bytes(16), amy_id = a1->c.user_id, ben_id = b1->c.user_id, cy_id = c1->c.user_id;
    const quorvane_member am = member_of(amy, amy_id, {&amy.first}), bm = member_of(ben, ben_id, {&ben.first});
    // cy is a member without a device key, so it asks for the key.
    ASSERT_TRUE(a1->c.send(24, conv_payload(conv, random_bytes(32), {am, bm, member_of(cy, cy_id, {})})));
    for (Dev *d : {a1.get(), b1.get(), c1.get()}) ASSERT_EQ(hex(find(d->c.read_type(151), 17)), hex(conv));
    ASSERT_TRUE(c1->c.send(64, tlv(17, conv)));
    ASSERT_EQ(hex(find(b1->c.read_type(176), 14)), hex(cy_id));
    ASSERT_EQ(of_type(before_marker(*a1), 176).size(), 1u);

    // amy rekeys with ben alone beside her: cy is out.
    ASSERT_TRUE(a1->c.send(17, conv_payload(conv, random_bytes(32), {am, bm})));
    ASSERT_EQ(hex(find(b1->c.read_type(151), 17)), hex(conv));
    EXPECT_EQ(send_env(*c1, envelope(conv, cy_id, 1)), 0u) << "cy is still a member";

    auto asked_again = [&](Dev &d) {
        EXPECT_TRUE(d.c.send(65, {}));
        return of_type(before_marker(d), 176);
    };
    EXPECT_TRUE(asked_again(*b1).empty()) << "ben is still asked to grant the key to cy";
    EXPECT_TRUE(asked_again(*a1).empty()) << "amy is still asked to grant the key to cy";

    // The same after a SIGKILL and a restart on the same store.
    kill(srv.proc->pid, SIGKILL);
    srv.stop();
    for (Dev *d : {a1.get(), b1.get(), c1.get()}) d->c.close_now();
    ASSERT_TRUE(srv.start(true));
    Dev ben2(srv, ben, ben.first);
    ben2.sync();
    EXPECT_TRUE(asked_again(ben2).empty()) << "the removed member's request came back after the restart";
}
