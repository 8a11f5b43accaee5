// Hostile cases against group keys and key requests through the real server
// program over TLS on loopback: what a member taken out of a conversation can
// still get others to do for it.
#include "fairness_support.h"
#include "relay_support.h"
#include "server_loop.h"

using namespace qvrelay;

// cy asks for the key, then a rekey takes cy out of the group. The request
// must not be handed out again afterwards, live or after a restart: a member
// answering it would seal the conversation's key (the new one included) to a
// device of a user who is no longer in it.
TEST(ReviewGroups, KeyRequestOfARemovedMemberIsNotHandedOut) {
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

namespace {

long server_peak_kib(pid_t pid) {
    FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    std::fclose(f);
    return kib;
}

}  // namespace

// One account alone in a conversation keeps two envelopes of 1 MiB in its
// history, then asks for them 400 times in one burst of frames: each answer
// is a page of about 2 MB, so the answers must stop once they pass what a
// client may have waiting, not after 800 MB were built. The server takes only
// a share of the burst a turn and sends each turn's answers before the next,
// so a client that reads along is served in full (and bounded all the same);
// this one reads nothing until the server has dropped it, as one that does
// not read, and then finds the connection ended before every answer came.
TEST(ReviewGroups, BackfillBurstCostsTheServerNoMoreThanTheQueueBound) {
    ServerProc srv;
    ASSERT_TRUE(srv.start());
    Account amy{"amy"};
    ASSERT_EQ(reg(srv, amy, amy.first, amy.auth), 0);
    auto a1 = std::make_unique<Dev>(srv, amy, amy.first);
    a1->sync();
    const bytes conv = random_bytes(16), amy_id = a1->c.user_id;
    ASSERT_TRUE(a1->c.send(24, conv_payload(conv, random_bytes(32), {member_of(amy, amy_id, {&amy.first})})));
    ASSERT_EQ(hex(find(a1->c.read_type(151), 17)), hex(conv));
    for (uint64_t i = 1; i <= 2; i++) ASSERT_NE(send_env(*a1, envelope(conv, amy_id, i, 1000000)), 0u);

    const long before = server_peak_kib(srv.proc->pid);
    ASSERT_GT(before, 0);
    bytes burst;
    for (int i = 0; i < 400; i++) {
        const bytes f = frame_of(59, cat({tlv(17, conv), tlv(21, be64(UINT64_MAX >> 1))}));
        burst.insert(burst.end(), f.begin(), f.end());
    }
    ASSERT_EQ(SSL_write(a1->c.ssl, burst.data(), static_cast<int>(burst.size())), static_cast<int>(burst.size()));
    ASSERT_TRUE(wait_until([&] { return read_file(srv.dir.file("server.log")).find("asked for more than it may have waiting") != std::string::npos; },
                           kWaitMs))
        << "the server never dropped a client that reads none of its answers";
    // what was on its way when the server closed the connection: two frames
    // of envelopes and an end of page for each answer
    int frames = 0;
    while (frames < 1200 && !a1->c.read().empty()) frames++;
    EXPECT_LT(frames, 1200) << "every answer came: the connection was not ended";
    const long after = server_peak_kib(srv.proc->pid);
    // Under AddressSanitizer freed blocks wait in its quarantine (up to 256 MiB),
    // so the peak says nothing of what the server holds; the burst must still
    // end and leave the server serving.
    if (!qvtest::kAddressSanitizer) {
        EXPECT_LT(after - before, 32 * 1024) << "the server's peak memory grew by " << (after - before) / 1024 << " MiB";
    }

    // and the server goes on serving
    Dev again(srv, amy, amy.first);
    EXPECT_EQ(hex(again.c.user_id), hex(amy_id));
}

// A member of a group of 32 sends 12,000 typing notices in one burst: each
// is 29 bytes on the wire and 31 look-ups and pushes in the server, so the
// 128 KiB the server reads from a connection in one turn made 130,000 pushes
// at once (seconds of the one loop, tens of MiB). A turn now takes only a
// share of them; the rest wait in the connection for the next turns.
// The 32 accounts are put in the store before the server starts, with random
// auth values: registering and signing in each over the network would be
// four scrypt runs per member, and the burst is what this case is about.
TEST(ReviewGroups, NoticeBurstIsTakenInSharesOfATurn) {
    ServerProc srv;
    std::vector<std::unique_ptr<qvfair::User>> users;
    std::vector<quorvane_member> members;
    {
        qvfair::Seeder seed(srv);
        for (int i = 0; i < 32; i++) {
            users.push_back(std::make_unique<qvfair::User>(std::string("m").append(std::to_string(i))));
            qvfair::User &u = *users.back();
            seed.account(u);
            members.push_back(member_of(u.acct, u.uid, {&u.acct.first}));
        }
    }
    ASSERT_TRUE(srv.start());
    Dev a1(srv, users[0]->acct, users[0]->acct.first), b1(srv, users[1]->acct, users[1]->acct.first);
    ASSERT_EQ(hex(a1.c.user_id), hex(users[0]->uid));
    a1.sync();
    b1.sync();
    const bytes conv = random_bytes(16);
    ASSERT_TRUE(a1.c.send(24, conv_payload(conv, random_bytes(32), members)));
    ASSERT_EQ(hex(find(b1.c.read_type(151), 17)), hex(conv));

    const long before = server_peak_kib(srv.proc->pid);
    bytes burst;
    // Every push costs the address sanitizer's server several allocations, and
    // there no peak is measured: half the burst still fills more than one
    // turn's read, frames and pushes, which is the path this case is about.
    constexpr int kNotices = qvtest::kAddressSanitizer ? 6000 : 12000;
    for (int i = 0; i < kNotices; i++) {
        const bytes f = frame_of(13, tlv(17, conv));
        burst.insert(burst.end(), f.begin(), f.end());
    }
    ASSERT_GT(burst.size(), QVS_TURN_READ_MAX);
    static_assert(kNotices > QVS_TURN_FRAMES_MAX && kNotices * 31 > QVS_TURN_PUSHES_MAX);
    ASSERT_EQ(SSL_write(a1.c.ssl, burst.data(), static_cast<int>(burst.size())), static_cast<int>(burst.size()));
    int got = 0;
    while (got < kNotices) {
        const bytes f = b1.c.read();
        ASSERT_FALSE(f.empty()) << "ben was dropped after " << got << " notices";
        got += f[3] == 13;
    }
    const long after = server_peak_kib(srv.proc->pid);
    // the address sanitizer's quarantine keeps what was freed: the peak says nothing there
    if (!qvtest::kAddressSanitizer) {
        EXPECT_LT(after - before, 8 * 1024) << "the server's peak memory grew by " << (after - before) / 1024 << " MiB";
    }
}
