// The server's relay through the real program over TLS on loopback: devices
// added by registration, prekey publication and replies, conversations,
// envelopes fanned out to every other device with growing positions, sync
// with its deletions, a client that does not read, and a SIGKILL restart.
// Bodies come from the client's own builders where they exist.
#include "relay_support.h"

#include <fstream>

using namespace qvrelay;


// Asks the server for its commits so far (SIGUSR1) and waits for the `nth`
// answer in its log; the count, or 0 when none came.
uint64_t commits_logged(ServerProc &srv, int nth) {
    kill(srv.proc->pid, SIGUSR1);
    uint64_t count = 0;
    qvtest::wait_until(
        [&] {
            std::ifstream log(srv.dir.file("server.log"));
            std::string line;
            int seen = 0;
            for (size_t at; std::getline(log, line);)
                if ((at = line.find("server: ")) != std::string::npos && line.find(" commits so far") != std::string::npos &&
                    ++seen == nth)
                    count = std::strtoull(line.c_str() + at + 8, nullptr, 10);
            return seen >= nth;
        },
        qvtest::kWaitMs);
    return count;
}

// A device joins an account by registering its name again with the same
// identity and auth value; nothing else adds one, and five is the most.
TEST(ServerRelay, DevicesJoinByRegistration) {
    ServerProc srv;
    ASSERT_TRUE(srv.start());
    Account amy("amy");
    ASSERT_EQ(reg(srv, amy, amy.first, amy.auth), 0);
    Device second(amy.first), wrong_auth(amy.first), stranger, bad_cert(amy.first);
    bad_cert.cert[3] ^= 1;
    std::vector<Device> more;
    for (int i = 0; i < 4; i++) more.emplace_back(amy.first);
    struct { const char *name; const Device *d; bytes auth; int status; int sign_in; } cases[] = {
        {"same identity and auth", &second, amy.auth, 0, 132},
        {"again: already there", &second, amy.auth, 0, 132},
        {"wrong auth value", &wrong_auth, random_bytes(32), 1, 1001},  // taken; an unknown device at sign-in
        {"another identity", &stranger, amy.auth, 1, 1001},
        {"certificate not by the identity", &bad_cert, amy.auth, 7, 1001},
        {"third", &more[0], amy.auth, 0, 132},
        {"fourth", &more[1], amy.auth, 0, 132},
        {"fifth", &more[2], amy.auth, 0, 132},
        {"sixth: over the bound", &more[3], amy.auth, 4, 1001},
    };
    for (auto &t : cases) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(reg(srv, amy, *t.d, t.auth), t.status);
        Client c;
        EXPECT_EQ(sign_in(c, srv, amy, *t.d), t.sign_in);
    }
    Client c;
    EXPECT_EQ(sign_in(c, srv, amy, amy.first), 132);  // the first device is untouched
}

// Published prekeys: verified against the device's own key, replaced whole,
// one one-time prekey handed out per reply and never again, across a SIGKILL.
TEST(ServerRelay, PrekeysPublishedAndHandedOutOnce) {
    ServerProc srv;
    ASSERT_TRUE(srv.start());
    Account amy("amy"), ben("ben");
    Device amy2(amy.first);
    ASSERT_EQ(reg(srv, amy, amy.first, amy.auth), 0);
    ASSERT_EQ(reg(srv, amy, amy2, amy.auth), 0);
    ASSERT_EQ(reg(srv, ben, ben.first, ben.auth), 0);
    Prekeys p1(amy.first, 100);
    Prekeys forged(amy2, 500);
    // Signed by the other device of the account: not this device's key.
    ASSERT_EQ(quorvane_prekey_sign(amy.first.ed_priv, forged.set.spk_pub, forged.set.spk_sig), 0);
    {
        Dev a1(srv, amy, amy.first), a2(srv, amy, amy2);
        ASSERT_TRUE(a1.c.send(41, p1.body()));
        ASSERT_TRUE(a2.c.send(41, forged.body()));
        a1.sync();  // a round trip: both publications were handled
        a2.sync();
    }
    Dev bd(srv, ben, ben.first);
    struct { const char *name; bytes req; } asks[] = {
        {"by name", tlv_text(1, "amy")},
        {"by id", tlv(14, bytes())},
    };
    bytes amy_id;
    {
        bytes f = ask_prekeys(bd, asks[0].req);
        amy_id = find(f, 14);
        ASSERT_EQ(amy_id.size(), 16u);
        EXPECT_EQ(hex(find(f, 3)), hex(amy.first.id_pub, 32));
        auto devs = reply_devices(f);
        ASSERT_EQ(devs.size(), 2u);
        EXPECT_EQ(hex(devs[0].x), hex(amy.first.x_pub, 32));
        EXPECT_EQ(hex(devs[1].ed), hex(amy2.ed_pub, 32));
        ASSERT_EQ(devs[0].spk.size(), 32u);
        EXPECT_EQ(quorvane_prekey_verify(amy.first.ed_pub, devs[0].spk.data(), devs[0].sig.data()), 0);
        EXPECT_EQ(devs[0].spk_id, 100u);
        EXPECT_TRUE(devs[0].has_otk);
        EXPECT_EQ(devs[0].otk_id, 101u);
        EXPECT_EQ(hex(devs[0].otk), hex(p1.set.otk[0].pub, 32));
        EXPECT_TRUE(devs[1].spk.empty()) << "a prekey its device did not sign was kept";
    }
    asks[1].req = tlv(14, amy_id);
    std::set<uint32_t> handed{101};
    for (int round = 0; round < 7; round++) {
        auto &a = asks[round % 2];
        SCOPED_TRACE(a.name);
        auto devs = reply_devices(ask_prekeys(bd, a.req));
        ASSERT_EQ(devs.size(), 2u);
        ASSERT_TRUE(devs[0].has_otk);
        EXPECT_TRUE(handed.insert(devs[0].otk_id).second) << "one-time prekey " << devs[0].otk_id << " handed out twice";
    }
    // Handed out durably: after a SIGKILL the next ones follow on.
    kill(srv.proc->pid, SIGKILL);
    srv.stop();
    ASSERT_TRUE(srv.start());
    Dev again(srv, ben, ben.first);
    for (int round = 0; round < 8; round++) {
        auto devs = reply_devices(ask_prekeys(again, asks[1].req));
        ASSERT_EQ(devs.size(), 2u);
        ASSERT_TRUE(devs[0].has_otk) << round;
        EXPECT_TRUE(handed.insert(devs[0].otk_id).second) << "one-time prekey " << devs[0].otk_id << " handed out twice";
    }
    EXPECT_EQ(handed.size(), 16u);
    auto spent = reply_devices(ask_prekeys(again, asks[1].req));
    ASSERT_EQ(spent.size(), 2u);
    EXPECT_FALSE(spent[0].has_otk);
    EXPECT_EQ(spent[0].spk_id, 100u);  // the signed prekey stays
    // A new set replaces the old one whole.
    Prekeys p2(amy.first, 200);
    {
        Dev a1(srv, amy, amy.first);
        ASSERT_TRUE(a1.c.send(41, p2.body()));
        a1.sync();
    }
    auto fresh = reply_devices(ask_prekeys(again, asks[1].req));
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_EQ(fresh[0].spk_id, 200u);
    EXPECT_EQ(fresh[0].otk_id, 201u);
    // Unknown users: a reply all the same, with no more than the id asked by.
    bytes nobody = random_bytes(16);
    struct { const char *name; bytes req; bytes want_id; } unknown[] = {
        {"unknown name", tlv_text(1, "nobody"), {}},
        {"unknown id", tlv(14, nobody), nobody},
        {"neither", bytes{}, {}},
    };
    for (auto &u : unknown) {
        bytes f = ask_prekeys(again, u.req);
        EXPECT_EQ(hex(find(f, 14)), hex(u.want_id)) << u.name;
        EXPECT_FALSE(has(f, 3)) << u.name;
        EXPECT_TRUE(reply_devices(f).empty()) << u.name;
    }
}

// Conversations: refused unless the creator is a member, every member has an
// account, the id is new and no member has more device keys than devices;
// each device gets the key sealed to it and the member list.
TEST(ServerRelay, Conversations) {
    ServerProc srv;
    ASSERT_TRUE(srv.start());
    Account amy("amy"), ben("ben"), cy("cy");
    Device amy2(amy.first);
    for (Account *a : {&amy, &ben, &cy}) ASSERT_EQ(reg(srv, *a, a->first, a->auth), 0);
    ASSERT_EQ(reg(srv, amy, amy2, amy.auth), 0);
    Dev a1(srv, amy, amy.first), b1(srv, ben, ben.first), c1(srv, cy, cy.first);
    const bytes amy_id = a1.c.user_id, ben_id = b1.c.user_id, cy_id = c1.c.user_id;
    EXPECT_TRUE(a1.sync().empty());
    bytes key = random_bytes(32), good = random_bytes(16);
    quorvane_member am = member_of(amy, amy_id, {&amy.first, &amy2}), bm = member_of(ben, ben_id, {}),
                    cm = member_of(cy, cy_id, {&cy.first});
    quorvane_member ghost = member_of(cy, random_bytes(16), {});
    quorvane_member six = am;
    std::vector<Device> five(5, Device(amy.first));
    for (size_t i = 0; i < 5; i++) {
        std::memcpy(six.devices[i], five[i].x_pub, 32);
        std::memcpy(six.devices[i] + 32, five[i].ed_pub, 32);
    }
    six.device_count = 5;  // with one entry repeated below, six device keys for amy
    bytes six_keys = conv_payload(random_bytes(16), key, {six});
    bytes no_id = conv_payload(random_bytes(16), key, {am});
    no_id.erase(no_id.begin(), no_id.begin() + 5 + 16);
    bytes extra_devkey;
    for (auto &r : records(frame_of(0, six_keys)))
        if (r.tag == 51) extra_devkey = tlv(51, r.v);
    struct { const char *name; bytes payload; } refused[] = {
        {"creator not a member", conv_payload(random_bytes(16), key, {bm, cm})},
        {"a member without an account", conv_payload(random_bytes(16), key, {am, ghost})},
        {"six device keys for one member", cat({six_keys, extra_devkey})},
        {"a member named twice", conv_payload(random_bytes(16), key, {am, bm, bm})},
        {"no conversation id", no_id},
    };
    for (auto &r : refused) ASSERT_TRUE(a1.c.send(24, r.payload)) << r.name;
    ASSERT_TRUE(a1.c.send(24, conv_payload(good, key, {am, bm})));
    // An existing id, with cy in it: refused, the first members stay; cy is
    // told only that she is not in it, with no key and nobody named.
    ASSERT_TRUE(c1.c.send(24, conv_payload(good, random_bytes(32), {cm, am})));
    const auto told = c1.sync();
    ASSERT_EQ(told.size(), 1u) << "cy is in no conversation";
    EXPECT_EQ(told[0][3], 151);
    EXPECT_EQ(hex(find(told[0], 17)), hex(good));
    EXPECT_EQ(find(told[0], 102), bytes{1});
    EXPECT_FALSE(has(told[0], 18) || has(told[0], 19));

    // The creator had synced: the information came live, and only for the good one.
    bytes live;
    do live = a1.c.read();  // refused ones the server has not got are named back as removed (154)
    while (live.size() > 8 && live[3] == 154);
    ASSERT_EQ(live.size() > 8 ? live[3] : 0, 151);
    EXPECT_EQ(hex(find(live, 17)), hex(good));
    auto infos = a1.sync();
    ASSERT_EQ(infos.size(), 1u);

    struct { const char *name; Dev *d; const Device *keys; std::vector<std::pair<bytes, const Device *>> members; } views[] = {
        {"amy's first device", &a1, &amy.first, {{amy_id, &amy.first}, {ben_id, &ben.first}}},
        {"ben, no device keys sealed: the member's key", &b1, &ben.first, {{amy_id, &amy.first}, {ben_id, &ben.first}}},
    };
    Dev a2(srv, amy, amy2);
    for (auto &v : views) {
        SCOPED_TRACE(v.name);
        auto got = v.d->sync();
        ASSERT_EQ(got.size(), 1u);
        const bytes &f = got[0];
        ASSERT_EQ(f[3], 151);
        EXPECT_EQ(hex(find(f, 17)), hex(good));
        bytes sealed = find(f, 18), opened(64);
        size_t n = 0;
        ASSERT_EQ(sealed.size(), 80u);
        ASSERT_EQ(quorvane_open(v.keys->x_priv, sealed.data(), sealed.size(), opened.data(), opened.size(), &n), 0);
        EXPECT_EQ(hex(opened.data(), n), hex(key));
        // Members in order, each with its identity and every registered device, certificates that verify.
        std::vector<bytes> ids;
        bytes identity;
        size_t devices = 0;
        for (auto &r : records(f)) {
            if (r.tag == 19) ids.push_back(r.v);
            if (r.tag == 3) identity = r.v;
            if (r.tag == 55) {
                ASSERT_EQ(r.v.size(), 128u);
                EXPECT_EQ(quorvane_device_cert_verify(identity.data(), r.v.data(), r.v.data() + 32, r.v.data() + 64), 0);
                devices++;
            }
        }
        ASSERT_EQ(ids.size(), 2u);
        EXPECT_EQ(hex(ids[0]), hex(amy_id));
        EXPECT_EQ(hex(ids[1]), hex(ben_id));
        EXPECT_EQ(devices, 3u);  // amy's two, ben's one
    }
    // amy's second device has a key sealed to it alone: it opens with that device's key.
    auto got = a2.sync();
    ASSERT_EQ(got.size(), 1u);
    bytes sealed = find(got[0], 18), opened(64);
    size_t n = 0;
    ASSERT_EQ(quorvane_open(amy2.x_priv, sealed.data(), sealed.size(), opened.data(), opened.size(), &n), 0);
    EXPECT_EQ(hex(opened.data(), n), hex(key));
}

// Envelopes: one copy for every device of every member but the sender's,
// acknowledged in order with growing positions; refusals acknowledged without
// one; live to synced connections, on sync to the others, deleted once a
// cursor passed them; and every acknowledged one still there after SIGKILL.
TEST(ServerRelay, EnvelopesFanOutSyncAndSurviveKill) {
    ServerProc srv;
    ASSERT_TRUE(srv.start());
    Account amy("amy"), ben("ben"), cy("cy");
    Device amy2(amy.first), amy3(amy.first);
    for (Account *a : {&amy, &ben, &cy}) ASSERT_EQ(reg(srv, *a, a->first, a->auth), 0);
    ASSERT_EQ(reg(srv, amy, amy2, amy.auth), 0);
    ASSERT_EQ(reg(srv, amy, amy3, amy.auth), 0);
    auto b1 = std::make_unique<Dev>(srv, ben, ben.first);
    Dev a1(srv, amy, amy.first), c1(srv, cy, cy.first);
    const bytes amy_id = a1.c.user_id, ben_id = b1->c.user_id;
    bytes conv = random_bytes(16), key = random_bytes(32);
    ASSERT_TRUE(a1.c.send(24, conv_payload(conv, key, {member_of(amy, amy_id, {}), member_of(ben, ben_id, {})})));
    EXPECT_EQ(a1.sync().size(), 1u);  // its 151
    auto a2 = std::make_unique<Dev>(srv, amy, amy2);
    EXPECT_EQ(a2->sync().size(), 1u);  // synced: gets envelopes live from here on

    // A device-session envelope made by the client's builder goes through byte for byte.
    quorvane_env_header h{};
    std::memcpy(h.conversation_id, conv.data(), 16);
    std::memcpy(h.sender_id, ben_id.data(), 16);
    h.counter = 7;
    bytes msg = random_bytes(90), dev_env(QV_DEV_ENV_FIXED + QV_DM_PREAMBLE_LEN + msg.size());
    bytes preamble = random_bytes(QV_DM_PREAMBLE_LEN);
    size_t dlen = 0;
    ASSERT_EQ(cs_dev_envelope(&h, 1, ben.first.x_pub, preamble.data(), msg.data(), msg.size(), dev_env.data(), dev_env.size(), &dlen), 0);
    dev_env.resize(dlen);

    struct { const char *name; Dev *from; bytes env; bool stored; } sends[] = {
        {"ben's first", b1.get(), envelope(conv, ben_id, 1), true},
        {"ben's device-session envelope", b1.get(), dev_env, true},
        {"ben names amy as sender", b1.get(), envelope(conv, amy_id, 2), false},
        {"cy is not a member", &c1, envelope(conv, c1.c.user_id, 1), false},
        {"shorter than an envelope", b1.get(), bytes(79, 1), false},
        {"an unknown conversation", b1.get(), envelope(random_bytes(16), ben_id, 1), false},
        {"amy's own", &a1, envelope(conv, amy_id, 1), true},
        {"ben's third", b1.get(), envelope(conv, ben_id, 3), true},
    };
    std::vector<bytes> to_amy, to_ben;  // what amy's other devices and ben's device get
    uint64_t last = 0;
    for (auto &s : sends) {
        SCOPED_TRACE(s.name);
        uint64_t pos = send_env(*s.from, s.env);
        EXPECT_EQ(pos != 0, s.stored);
        if (!pos) continue;
        EXPECT_GT(pos, last);
        last = pos;
        to_amy.push_back(s.env);
        if (s.from == &a1) to_ben.push_back(s.env);
        // amy's synced second device has it at once, with its own position.
        bytes live = a2->c.read();
        ASSERT_EQ(live.size() > 8 ? live[3] : 0, 137);
        EXPECT_EQ(hex(find(live, 20)), hex(s.env));
        EXPECT_LE(get64(find(live, 21).data()), pos);
    }
    // Several acknowledgements in a row keep the order the frames came in.
    std::vector<bytes> burst;
    for (int i = 0; i < 5; i++) burst.push_back(envelope(conv, ben_id, 10 + i, 100 + 40 * i));
    burst.insert(burst.begin() + 2, envelope(conv, amy_id, 99));  // refused in the middle
    for (auto &e : burst) ASSERT_TRUE(b1->c.send(7, tlv(20, e)));
    for (size_t i = 0; i < burst.size(); i++) {
        bytes a = b1->c.read_type(136);
        ASSERT_EQ(a.size() >= 8 ? a[3] : 0, 136);
        bytes p = find(a, 21);
        EXPECT_EQ(p.empty(), i == 2) << i;
        if (p.empty()) continue;
        EXPECT_GT(get64(p.data()), last) << i;
        last = get64(p.data());
        to_amy.push_back(burst[i]);
    }
    // amy's first device has its copies of all ben sent, none of its own.
    std::vector<bytes> from_ben;
    for (auto &e : to_amy)
        if (std::find(to_ben.begin(), to_ben.end(), e) == to_ben.end()) from_ben.push_back(e);
    auto a1_got = envelopes_of(a1.sync());
    ASSERT_EQ(a1_got.size(), from_ben.size());
    for (size_t i = 0; i < a1_got.size(); i++) EXPECT_EQ(hex(a1_got[i]), hex(from_ben[i])) << i;
    // The sender's own device gets no copy; ben has amy's only.
    auto ben_sync = b1->sync();
    ASSERT_FALSE(ben_sync.empty());
    EXPECT_EQ(ben_sync[0][3], 151);
    auto ben_got = envelopes_of(ben_sync);
    ASSERT_EQ(ben_got.size(), to_ben.size());
    for (size_t i = 0; i < ben_got.size(); i++) EXPECT_EQ(hex(ben_got[i]), hex(to_ben[i]));

    // amy's third device connects late: 151, then everything stored for it, in order.
    auto a3 = std::make_unique<Dev>(srv, amy, amy3);
    auto first_pass = a3->sync();
    ASSERT_FALSE(first_pass.empty());
    EXPECT_EQ(first_pass[0][3], 151);
    auto a3_got = envelopes_of(first_pass);
    ASSERT_EQ(a3_got.size(), to_amy.size());
    std::vector<uint64_t> a3_pos;
    for (size_t i = 0; i < a3_got.size(); i++) {
        EXPECT_EQ(hex(a3_got[i]), hex(to_amy[i])) << i;
        a3_pos.push_back(get64(find(first_pass[i + 1], 21).data()));
        if (i) {
            EXPECT_GT(a3_pos[i], a3_pos[i - 1]);
        }
    }
    // A cursor deletes what it passed: a later sync from zero does not bring those back.
    auto cut = a3->sync({{conv, a3_pos[2]}});
    EXPECT_EQ(envelopes_of(cut).size(), to_amy.size() - 3);
    auto from_zero = envelopes_of(a3->sync());
    ASSERT_EQ(from_zero.size(), to_amy.size() - 3);
    EXPECT_EQ(hex(from_zero[0]), hex(to_amy[3]));

    // SIGKILL right after the acknowledgements: every acknowledged copy is there, once.
    // SIGUSR1 on the way logs the commits so far and stops nothing: each of
    // these, acknowledged before the next is sent, had a commit of its own.
    const uint64_t commits_before = commits_logged(srv, 1);
    std::vector<bytes> after_kill;
    for (int i = 0; i < 20; i++) {
        bytes e = envelope(conv, ben_id, 100 + i);
        ASSERT_NE(send_env(*b1, e), 0u);
        after_kill.push_back(e);
    }
    EXPECT_GE(commits_logged(srv, 2), commits_before + 20);
    kill(srv.proc->pid, SIGKILL);
    srv.stop();
    a2.reset();
    a3.reset();
    b1.reset();
    ASSERT_TRUE(srv.start());
    Dev a3b(srv, amy, amy3);
    auto kept = envelopes_of(a3b.sync({{conv, a3_pos[2]}}));
    std::vector<bytes> want(to_amy.begin() + 3, to_amy.end());
    want.insert(want.end(), after_kill.begin(), after_kill.end());
    ASSERT_EQ(kept.size(), want.size());
    for (size_t i = 0; i < kept.size(); i++) EXPECT_EQ(hex(kept[i]), hex(want[i])) << i;
    Dev a2b(srv, amy, amy2);
    auto live_dev = a2b.sync();  // never synced with a cursor: everything, once
    std::set<std::string> seen;  // as hex: GCC 12 at -O3 warns falsely on a set of byte vectors
    for (auto &e : envelopes_of(live_dev)) EXPECT_TRUE(seen.insert(hex(e)).second) << "delivered twice";
    EXPECT_EQ(seen.size(), to_amy.size() + after_kill.size());
}

// A synced device that never reads is dropped once its queue passes the bound;
// the sender is never held up, and what was pushed stays stored for the next
// sync, which is sent as the device reads it.
TEST(ServerRelay, ClientThatDoesNotReadIsDroppedNotLost) {
    ServerProc srv;
    ASSERT_TRUE(srv.start());
    Account amy("amy"), ben("ben");
    for (Account *a : {&amy, &ben}) ASSERT_EQ(reg(srv, *a, a->first, a->auth), 0);
    Dev a1(srv, amy, amy.first);
    auto sleeper = std::make_unique<Dev>(srv, ben, ben.first);
    bytes conv = random_bytes(16);
    ASSERT_TRUE(a1.c.send(24, conv_payload(conv, random_bytes(32), {member_of(amy, a1.c.user_id, {}), member_of(ben, sleeper->c.user_id, {})})));
    a1.sync();
    sleeper->sync();  // synced, then reads nothing more
    int rcv = 4096;
    setsockopt(sleeper->c.fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    std::vector<bytes> sent;
    for (int i = 0; i < 24; i++) {
        bytes e = envelope(conv, a1.c.user_id, i + 1, 512 * 1024);
        ASSERT_NE(send_env(a1, e), 0u) << i;
        sent.push_back(e);
    }
    sleeper.reset();
    // The device comes back and syncs its 12 MiB without reading at first, so the
    // sync waits on its queue; an envelope stored meanwhile comes once: at the
    // sync's end when the sync had not finished, else live after it.
    Dev b(srv, ben, ben.first);
    ASSERT_TRUE(b.c.send(8, {}));
    bytes late = envelope(conv, a1.c.user_id, 1000);
    ASSERT_NE(send_env(a1, late), 0u);
    std::vector<bytes> got;
    bool ended = false;
    while (!ended) {
        bytes f = b.c.read();
        ASSERT_GE(f.size(), 8u) << "the sync did not end";
        ended = f[3] == 139;
        if (f[3] == 137) got.push_back(find(f, 20));
    }
    if (std::find(got.begin(), got.end(), late) == got.end()) {
        bytes f = b.c.read();
        ASSERT_EQ(f.size() > 8 ? f[3] : 0, 137);
        got.push_back(find(f, 20));
    }
    // As strings, as above, but of the raw bytes: spelling 12 MiB out in hex twice was most of the suite's CPU under the sanitizers.
    auto raw = [](const bytes &e) { return std::string(e.begin(), e.end()); };
    std::set<std::string> seen;
    for (const auto &e : got) seen.insert(raw(e));
    EXPECT_EQ(seen.size(), got.size()) << "delivered twice";
    sent.push_back(late);
    for (size_t i = 0; i < sent.size(); i++) EXPECT_TRUE(seen.count(raw(sent[i]))) << "envelope " << i << " was lost";
    // Synced again: the next one comes live.
    bytes next = envelope(conv, a1.c.user_id, 1001);
    ASSERT_NE(send_env(a1, next), 0u);
    bytes f = b.c.read();
    ASSERT_EQ(f.size() > 8 ? f[3] : 0, 137);
    EXPECT_EQ(hex(find(f, 20)), hex(next));
    std::string log = read_file(srv.dir.file("server.log"));
    EXPECT_NE(log.find("does not read its replies"), std::string::npos);
}

// Small frames to a device that reads nothing for a while go out put together
// in records, and a record that had to wait is sent again from its queue as it
// then stands: 300 envelopes of 1,000 bytes, sent without waiting for their
// acknowledgements, reach it each once, whole and in order, once it reads.
TEST(ServerRelay, SmallFramesToADeviceThatWaitsArriveWholeAndInOrder) {
    ServerProc srv(Knobs{{"QVS_TEST_SNDBUF", "4096"}});
    ASSERT_TRUE(srv.start());
    Account amy("amy"), ben("ben");
    for (Account *a : {&amy, &ben}) ASSERT_EQ(reg(srv, *a, a->first, a->auth), 0);
    Dev a1(srv, amy, amy.first), b1(srv, ben, ben.first);
    bytes conv = random_bytes(16);
    ASSERT_TRUE(a1.c.send(24, conv_payload(conv, random_bytes(32), {member_of(amy, a1.c.user_id, {}), member_of(ben, b1.c.user_id, {})})));
    a1.sync();
    b1.sync();
    int rcv = 64 << 10;  // with the server's 4 KiB, far less than the envelopes: its sends must wait
    setsockopt(b1.c.fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    constexpr int kCount = 300;
    std::vector<bytes> sent;
    for (int i = 0; i < kCount; i++) {
        sent.push_back(envelope(conv, a1.c.user_id, static_cast<uint64_t>(i) + 1, 1000));
        ASSERT_TRUE(a1.c.send(7, tlv(20, sent.back()))) << i;
    }
    for (int i = 0; i < kCount; i++) ASSERT_EQ(find(a1.c.read_type(136), 21).size(), 8u) << "acknowledgement " << i;
    uint64_t last = 0;
    for (int i = 0; i < kCount; i++) {
        bytes f = b1.c.read_type(137);
        ASSERT_GE(f.size(), 8u) << "envelope " << i << " did not come";
        bytes p = find(f, 21);
        ASSERT_EQ(p.size(), 8u);
        EXPECT_GT(get64(p.data()), last) << i;
        last = get64(p.data());
        ASSERT_TRUE(find(f, 20) == sent[static_cast<size_t>(i)]) << "envelope " << i << " came otherwise";
    }
}

// amy and ben in a conversation, and ben's device with its sync under way:
// the sync waits on 4 MiB of amy's the device does not read yet.
struct SyncUnderWay : ::testing::Test {
    ServerProc srv;
    Account amy{"amy"}, ben{"ben"};
    std::unique_ptr<Dev> a1, b;
    bytes conv = random_bytes(16);
    void SetUp() override {
        ASSERT_TRUE(srv.start());
        for (Account *a : {&amy, &ben}) ASSERT_EQ(reg(srv, *a, a->first, a->auth), 0);
        a1 = std::make_unique<Dev>(srv, amy, amy.first);
        {
            Dev b0(srv, ben, ben.first);
            ASSERT_TRUE(a1->c.send(24, conv_payload(conv, random_bytes(32), {member_of(amy, a1->c.user_id, {}), member_of(ben, b0.c.user_id, {})})));
            a1->sync();
        }
        for (int i = 0; i < 8; i++) ASSERT_NE(send_env(*a1, envelope(conv, a1->c.user_id, i + 1, 512 * 1024)), 0u) << i;
        b = std::make_unique<Dev>(srv, ben, ben.first, nullptr, 16384);
        ASSERT_TRUE(b->c.send(8, {}));
        // under way: its first envelope came, and it builds at most 1 MiB ahead of what was read
        for (bytes f = b->c.read(); f.size() < 8 || f[3] != 137; f = b->c.read()) ASSERT_GE(f.size(), 8u) << "the sync brought nothing";
    }
};

// Typing notices and read receipts are kept nowhere: one for a device whose
// sync is still under way must reach it all the same (a receipt dropped
// there was lost for good, and its sender's read mark never moves again to
// send another).
TEST_F(SyncUnderWay, NoticesReachTheDevice) {
    ASSERT_TRUE(a1->c.send(13, tlv(17, conv)));
    ASSERT_TRUE(a1->c.send(14, cat({tlv(17, conv), tlv(21, be64(2))})));
    before_marker(*a1);
    bool ended = false, typing = false, receipt = false;
    while (!(ended && typing && receipt)) {
        bytes f = b->c.read();
        ASSERT_GE(f.size(), 8u) << "ended " << ended << ", typing " << typing << ", receipt " << receipt;
        ended = ended || f[3] == 139;
        typing = typing || (f[3] == 13 && find(f, 17) == conv);
        receipt = receipt || (f[3] == 14 && find(f, 21) == be64(2));
    }
}

// A conversation's information pushed while a device's sync is under way
// passes that device by (its stream orders what it sends); the stream then
// sends it before its end. A conversation the device makes itself mid-sync
// once stayed without members there until some later sync, and an approval
// in a channel just made found none to rekey to. One another member makes
// with it reaches it too, before the end or live after it (that member's
// turn may come once the stream is out).
TEST_F(SyncUnderWay, AConversationMadeMeanwhileReachesTheDevice) {
    const bytes ben_id = b->c.user_id, own = random_bytes(16), theirs = random_bytes(16);
    ASSERT_TRUE(b->c.send(24, conv_payload(own, random_bytes(32), {member_of(ben, ben_id, {})})));
    ASSERT_TRUE(a1->c.send(24, conv_payload(theirs, random_bytes(32), {member_of(amy, a1->c.user_id, {}), member_of(ben, ben_id, {})})));
    bool own_before_end = false, ended = false, got_theirs = false;
    while (!ended || !got_theirs) {
        bytes f = b->c.read();
        ASSERT_GE(f.size(), 8u) << "ended " << ended << ", own " << own_before_end << ", theirs " << got_theirs;
        own_before_end = own_before_end || (!ended && f[3] == 151 && find(f, 17) == own);
        got_theirs = got_theirs || (f[3] == 151 && find(f, 17) == theirs);
        ended = ended || f[3] == 139;
    }
    EXPECT_TRUE(own_before_end) << "the conversation this device made while it synced";
}

// One another member makes and writes in while the stream still runs (the
// server's send buffer small, so the stream waits on the socket) comes
// once: the stream's tail brings its information with its first envelope,
// and the pushed information the stream had noted as missed is that very
// one; it went twice, the whole member list sent again for nothing.
struct SyncHeldUnderWay : SyncUnderWay {
    void SetUp() override {
        srv.env["QVS_TEST_SNDBUF"] = "16384";
        SyncUnderWay::SetUp();
    }
};

TEST_F(SyncHeldUnderWay, AConversationMadeAndWrittenMeanwhileComesOnce) {
    const bytes theirs = random_bytes(16);
    ASSERT_TRUE(a1->c.send(24, conv_payload(theirs, random_bytes(32), {member_of(amy, a1->c.user_id, {}), member_of(ben, b->c.user_id, {})})));
    ASSERT_NE(send_env(*a1, envelope(theirs, a1->c.user_id, 1)), 0u);
    int infos = 0;
    bool envelope_before_end = false;
    for (bool ended = false; !ended;) {
        bytes f = b->c.read();
        ASSERT_GE(f.size(), 8u) << "the sync never ended";
        if (f[3] == 151 && find(f, 17) == theirs) infos++;
        envelope_before_end = envelope_before_end || (f[3] == 137 && f.size() < 4096);
        ended = f[3] == 139;
    }
    ASSERT_TRUE(envelope_before_end) << "the stream ended before the conversation was made: this case did not happen";
    EXPECT_EQ(infos, 1) << "the information of the conversation made while the device synced";
}

// The relay tests' own sign-in against a peer that ends the connection part
// way, as a server does, or as a test does when it shuts an attacker's
// socket down from another thread: it reports the failure. A failed read
// hands back an empty frame, and its records were once read from below the
// header (the crash of a hostile-load test's attacker thread).
TEST(ServerRelay, SignInThatLosesItsConnectionReportsFailure) {
    enum End { after_name, after_challenge, refused_without_status };
    struct Case {
        End end;
        const char *name;
        int result;
    };
    const Case cases[] = {
        {after_name, "ended before the challenge", -2},
        {after_challenge, "ended before the welcome", -5},
        {refused_without_status, "a refusal that gives no status", -6},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        TlsPeer peer([&](PeerConn &pc) {
            bytes f;
            if (!pc.read_frame(&f) || f[3] != 1 || !pc.write_record(frame_of(129, tlv(7, random_bytes(32))))) return;
            if (!pc.read_frame(&f) || f[3] != 3) return;
            if (k.end != after_name) {
                if (!pc.write_record(frame_of(131, tlv(11, random_bytes(32))))) return;
                // The proof read back: the client has taken the challenge before the end comes.
                if (!pc.read_frame(&f) || f[3] != 4) return;
                if (k.end == refused_without_status) {
                    pc.write_record(frame_of(133, {}));
                    pc.read_frame(&f);  // until the client closes
                    return;
                }
            }
            pc.reset();
        });
        ServerProc srv;
        srv.port = peer.port;
        Account who("who", random_bytes(32));
        {
            Client c;
            EXPECT_EQ(sign_in(c, srv, who, who.first), k.result);
        }
        peer.join();
    }
}

/* ---- sync cursors a device could not have ---- */

namespace {

// Two accounts in one conversation, each signed in with one device.
struct ServerRelayCursor : ::testing::Test {
    qvrelay::ServerProc srv;
    qvrelay::Account amy{"amy"}, ben{"ben"};
    qvrelay::bytes amy_id, ben_id, conv = qvrelay::random_bytes(16);
    std::unique_ptr<qvrelay::Dev> a, b;
    void SetUp() override {
        ASSERT_TRUE(srv.start());
        ASSERT_EQ(qvrelay::reg(srv, amy, amy.first, amy.auth), 0);
        ASSERT_EQ(qvrelay::reg(srv, ben, ben.first, ben.auth), 0);
        a = std::make_unique<qvrelay::Dev>(srv, amy, amy.first);
        b = std::make_unique<qvrelay::Dev>(srv, ben, ben.first);
        amy_id = a->c.user_id;
        ben_id = b->c.user_id;
        const qvrelay::bytes key = qvrelay::random_bytes(32);
        ASSERT_TRUE(a->c.send(24, qvrelay::conv_payload(conv, key, {qvrelay::member_of(amy, amy_id, {}),
                                                                  qvrelay::member_of(ben, ben_id, {})})));
        EXPECT_EQ(a->sync().size(), 1u);
    }
    void ben_again() { b = std::make_unique<qvrelay::Dev>(srv, ben, ben.first); }
};

// A cursor says what the device has; one past every position the server ever
// handed that device cannot be true (a store restored from elsewhere, a server
// whose positions started again, a broken client) and must not delete, or
// hide, what the device never got.
TEST_F(ServerRelayCursor, CursorBeyondWhatWasHandedOutDeletesNothingUnseen) {
    struct Case {
        const char *name;
        uint64_t cursor;
    };
    const Case cases[] = {{"far in the future", uint64_t(1) << 62}, {"the largest", UINT64_MAX}, {"just past the last", 0}};
    uint64_t counter = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        b.reset();
        const qvrelay::bytes env = qvrelay::envelope(conv, amy_id, counter++);
        const uint64_t pos = qvrelay::send_env(*a, env);
        ASSERT_NE(pos, 0u);
        const uint64_t cursor = c.cursor ? c.cursor : pos;  // "just past": claims the one it never got
        ben_again();
        auto got = qvrelay::envelopes_of(b->sync({{conv, cursor}}));
        EXPECT_EQ(got, std::vector<qvrelay::bytes>{env}) << "never handed out";
        // stored while ben is away, at a position below the claim
        b.reset();
        const qvrelay::bytes unseen = qvrelay::envelope(conv, amy_id, counter++);
        const uint64_t unseen_pos = qvrelay::send_env(*a, unseen);
        ASSERT_GT(unseen_pos, pos);
        ben_again();
        got = qvrelay::envelopes_of(b->sync({{conv, cursor}}));
        EXPECT_EQ(got, std::vector<qvrelay::bytes>{unseen}) << "stored after the claim and never handed out";
        // once handed out, a claim covering them lets them go
        got = qvrelay::envelopes_of(b->sync({{conv, std::max(cursor, unseen_pos)}}));
        EXPECT_TRUE(got.empty());
        got = qvrelay::envelopes_of(b->sync());
        EXPECT_TRUE(got.empty()) << "handed out and passed by the cursor: deleted";
    }
}

}  // namespace
