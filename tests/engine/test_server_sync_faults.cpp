// Syncs that go wrong or are abused, through the real server program over TLS
// on loopback: a sync the store fails must not leave its client waiting for
// an end that never comes, and syncs opened and never read, flooded, or
// failed in the middle of their stream delay or lose nobody else's messages.
// Store faults come from the test build of the server, armed by a file the
// store reads at its next faultable operation, so each strikes the sync the
// test means.
#include "fairness_support.h"

#include "client_send.h"
#include "e2e_support.h"
#include "server_loop.h"
#include "worker_internal.h"
#include "worker_support.h"

#include <atomic>
#include <dirent.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

using namespace qvfair;

namespace {

// Whether the server has taken what was armed.
bool taken(ServerProc &srv) { return access(srv.env.at("QVS_TEST_STORE_FAULTS").c_str(), F_OK) != 0; }

ServerProc &with_faults(ServerProc &srv) {
    srv.env["QVS_TEST_STORE_FAULTS"] = srv.dir.file("faults");
    return srv;
}

// Whether the server has closed the connection (or reset it): its end has
// come, not merely nothing for a while. The socket's own end is waited for
// (its reads wait kWaitMs at most): the TLS close may be read before it.
bool closed_by_server(const Client &c) {
    char x;
    const ssize_t r = recv(c.fd, &x, 1, MSG_PEEK);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Every frame until the connection ends (or nothing came for kWaitMs).
std::vector<bytes> until_closed(Client &c) {
    std::vector<bytes> got = c.aside;
    c.aside.clear();
    for (bytes f = c.read(); f.size() >= 8; f = c.read()) got.push_back(f);
    return got;
}

std::string loopback(int i) { return "127.0." + std::to_string(2 + i / 250) + "." + std::to_string(1 + i % 250); }

// A victim and a friend in two conversations, put in the store before the
// server starts; the friend has sent three envelopes into each.
struct Pair {
    ServerProc srv;
    User vic{"vic"}, fred{"fred"};
    bytes conv_a, conv_b;
    std::vector<bytes> sent;  // the friend's envelopes, in order
    std::unique_ptr<Dev> f;

    void start() {
        with_faults(srv);
        {
            Seeder seed(srv);
            seed.account(vic);
            seed.account(fred);
            conv_a = seed.conv({&vic, &fred});
            conv_b = seed.conv({&vic, &fred});
        }
        ASSERT_TRUE(srv.start());
        f = std::make_unique<Dev>(srv, fred.acct, fred.acct.first);
        f->sync();
        uint64_t counter = 0;
        for (const bytes *conv : {&conv_a, &conv_b})
            for (int i = 0; i < 3; i++) {
                sent.push_back(envelope(*conv, f->c.user_id, ++counter));
                ASSERT_NE(send_env(*f, sent.back()), 0u);
            }
    }
};

}  // namespace

// The store fails a sync at its start, or in the middle of its stream. The
// connection ends once what was answered before the failure is out (an
// envelope's acknowledgement among it), without an end frame: the client
// asks for no other sync while one is out, so an end never sent would leave
// it without one for as long as the connection lasted, and an end sent would
// tell it that it has all that waits. Connected again, the device syncs
// whole, and a friend's next envelope reaches it live.
TEST(ServerSyncFaults, AFailedSyncEndsTheConnectionAndTheNextSyncIsWhole) {
    struct Case {
        const char *fault;
        size_t copies_before_end;  // of the friend's envelopes the failed stream still sent
    };
    const Case cases[] = {
        {"user_convs 0 1\n", 0},       // the conversations of the user
        {"env_handed_upto 0 1\n", 0},  // what the device was handed before
        {"env_fetch 1 1\n", 3},        // the second read of waiting copies: the first conversation's came
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.fault);
        Pair p;
        ASSERT_NO_FATAL_FAILURE(p.start());
        {
            Dev v(p.srv, p.vic.acct, p.vic.acct.first);
            ASSERT_NO_FATAL_FAILURE(arm_store_faults(p.srv, k.fault));
            const bytes own = envelope(p.conv_a, v.c.user_id, 1);
            const bytes both = cat({frame_of(7, tlv(20, own)), frame_of(8, {})});
            ASSERT_EQ(SSL_write(v.c.ssl, both.data(), static_cast<int>(both.size())), static_cast<int>(both.size()));
            const std::vector<bytes> got = until_closed(v.c);
            EXPECT_TRUE(closed_by_server(v.c)) << "the connection of a failed sync stayed open";
            EXPECT_TRUE(taken(p.srv)) << "the fault was never reached";
            EXPECT_TRUE(of_type(got, 139).empty()) << "a failed sync was ended as if whole";
            const std::vector<bytes> acks = of_type(got, 136);
            ASSERT_EQ(acks.size(), 1u) << "the acknowledgement answered before the failure did not come";
            EXPECT_EQ(find(acks[0], 21).size(), 8u);
            EXPECT_EQ(envelopes_of(got).size(), k.copies_before_end);
        }
        Dev again(p.srv, p.vic.acct, p.vic.acct.first);
        const std::vector<bytes> whole = again.sync();
        EXPECT_EQ(of_type(whole, 151).size(), 2u);
        std::vector<std::string> want, have;
        for (const bytes &e : p.sent) want.push_back(hex(e));
        for (const bytes &e : envelopes_of(whole)) have.push_back(hex(e));
        EXPECT_EQ(have, want) << "the sync after the failure was not whole";
        const bytes next = envelope(p.conv_b, p.f->c.user_id, 99);
        ASSERT_NE(send_env(*p.f, next), 0u);
        EXPECT_EQ(hex(find(again.c.read_type(137), 20)), hex(next)) << "the friend's next envelope did not come live";
    }
}

// The client itself: a worker whose first sync the store fails is cut off,
// connects again on its own, syncs, and a friend's text reaches it, which on
// a connection whose sync never ended would never come (nothing is pushed
// live to a device that has not synced, and the worker asks for no second
// sync while the first is out).
TEST(ServerSyncFaults, TheWorkerComesBackFromAFailedSync) {
    ServerProc srv;
    with_faults(srv);
    ASSERT_TRUE(srv.start());
    qvtest::Device fred(srv, "fred", 2);
    bring_up({&fred});
    ASSERT_NO_FATAL_FAILURE(arm_store_faults(srv, "user_convs 0 1\n"));
    TempDir dir;
    Cfg cfg(dir, srv.port, "victim", dir.file("pin"));
    cfg.c.register_ = 1;
    WorkerPtr vic = cfg.start();
    ASSERT_TRUE(vic);
    // Nobody else syncs meanwhile: the worker's first sync is the one that fails.
    ASSERT_TRUE(wait_until([&] { return taken(srv); }, kWaitMs)) << "the worker never synced";
    ASSERT_TRUE(wait_code(vic.get(), QV_WS_CONNECTED, kWaitMs));

    const bytes conv = random_bytes(16);
    quorvane_prekey_reply reply = fred.prekeys_of("victim");
    ASSERT_EQ(reply.complete, 1u);
    quorvane_member members[2];
    members[0] = member_of({&fred});
    quorvane_cs_peer_from_prekeys(&members[1], &reply);
    ASSERT_EQ(quorvane_cs_create_conv(fred.cs.get(), conv.data(), random_bytes(32).data(), members, 2), 0);
    ASSERT_TRUE(fred.sync());
    ASSERT_EQ(quorvane_cs_send_text(fred.cs.get(), conv.data(), "after the failed sync"), 0);
    ASSERT_EQ(fred.acks(1).at(0).ok, 1);
    bool arrived = false;
    EXPECT_TRUE(wait_until(
        [&] {
            quorvane_notification n{};
            while (quorvane_worker_poll_notification(vic.get(), &n) == 1)
                arrived = arrived || (std::string(n.preview) == "after the failed sync" && std::memcmp(n.sender, fred.uid, 16) == 0);
            return arrived;
        },
        kWaitMs))
        << "the friend's text never reached the worker";
}

namespace {

// Two honest users relaying envelopes one way while an attack runs; every
// envelope must arrive once, whole and in order, with its acknowledgement.
void honest_relay(Dev &from, Dev &to, const bytes &conv, int n, uint64_t first_counter) {
    std::vector<bytes> sent;
    for (int i = 0; i < n; i++) {
        sent.push_back(envelope(conv, from.c.user_id, first_counter + static_cast<uint64_t>(i)));
        ASSERT_TRUE(from.c.send(7, tlv(20, sent.back())));
    }
    for (int i = 0; i < n; i++) ASSERT_EQ(find(from.c.read_type(136), 21).size(), 8u) << "acknowledgement " << i;
    for (int i = 0; i < n; i++) {
        const bytes f = to.c.read_type(137);
        ASSERT_EQ(hex(find(f, 20)), hex(sent[static_cast<size_t>(i)])) << "envelope " << i << " lost, changed or out of order";
    }
}

// The attacker's connections, one a thread, each run until told to stop.
// However the case ends, the connections are shut down (no read waits on)
// and the threads joined before the server goes.
struct Attack {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> rounds{0};  // rounds of the attack the server took
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<Client>> conns;  // each thread's current connection
    std::mutex mu;
    explicit Attack(size_t n) : conns(n) {}
    // A fresh connection for thread i; its last one closes.
    Client *fresh(size_t i) {
        std::lock_guard<std::mutex> l(mu);
        conns[i] = std::make_unique<Client>();
        return conns[i].get();
    }
    ~Attack() {
        stop = true;
        {
            std::lock_guard<std::mutex> l(mu);
            for (auto &c : conns)
                if (c && c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
        }
        for (auto &t : threads) t.join();
    }
};

}  // namespace

// One account abuses syncs while two others relay envelopes: it opens syncs
// of 2,000 conversations on all its connections and never reads them; or it
// floods syncs, each restarting the last, and reads what comes; or its syncs
// fail in the store in the middle of their stream, again and again. Every
// honest envelope arrives once and in order while the attack is still
// running, and the attacker was served (its syncs were taken) all along.
TEST(ServerSyncFaults, SyncAbuseDelaysOrLosesNobodyElsesMessages) {
    enum How { silent, flood, failing };
    struct Case {
        How how;
        const char *name;
    };
    const Case cases[] = {{silent, "syncs never read"}, {flood, "a flood of syncs"}, {failing, "syncs failing mid-stream"}};
    // Each sync walks the attacker's conversations: fewer under the sanitizers, whose server runs several times slower.
    const int convs = kSanitized ? 500 : 2000;
    // The attack runs for as long as the honest envelopes take, each its own
    // commit: under the sanitizers fewer of them, still dozens of frames each
    // way interleaved with many of the attack's turns.
    const int relayed = kSanitized ? 60 : 200;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ServerProc srv;
        with_faults(srv);
        User mal("mal"), ann("ann"), bob("bob");
        bytes ours, mal_bob;
        {
            Seeder seed(srv);
            for (User *u : {&mal, &ann, &bob}) seed.account(*u);
            for (int i = 0; i < convs; i++) seed.conv({&mal});
            ours = seed.conv({&ann, &bob});
            mal_bob = seed.conv({&mal, &bob});
        }
        ASSERT_TRUE(srv.start());
        Dev a(srv, ann.acct, ann.acct.first), b(srv, bob.acct, bob.acct.first);
        a.sync();
        b.sync();
        {
            // Copies waiting for the attacker, so that its streams have envelopes to read.
            Dev m(srv, mal.acct, mal.acct.first);
            m.sync();
            for (uint64_t i = 1; i <= 8; i++) ASSERT_NE(send_env(b, envelope(mal_bob, b.c.user_id, 1000 + i)), 0u);
        }
        if (k.how == failing) {
            ASSERT_NO_FATAL_FAILURE(arm_store_faults(srv, "env_fetch 1 1000000\n"));  // every stream's reads but the first fail
        }

        const size_t conns = k.how == silent ? QVS_CONNS_PER_ACCOUNT : 4;
        Attack at(conns);
        for (size_t i = 0; i < conns; i++) {
            at.threads.emplace_back([&, i] {
                while (!at.stop) {
                    Client *c = at.fresh(i);
                    // A small receive buffer: what the attacker does not read waits in the server.
                    if (sign_in(*c, srv, mal.acct, mal.acct.first, loopback(static_cast<int>(i % 4)).c_str(), 4096) != 132) continue;
                    if (k.how == silent) {
                        if (c->send(8, {})) at.rounds++;
                        return;  // the connection stays open, never read
                    }
                    bytes burst;
                    for (int s = 0; s < (k.how == flood ? 50 : 1); s++) burst = cat({burst, frame_of(8, {})});
                    while (!at.stop && SSL_write(c->ssl, burst.data(), static_cast<int>(burst.size())) == static_cast<int>(burst.size())) {
                        bytes f;
                        for (f = c->read(); f.size() >= 8 && f[3] != 139; f = c->read()) {}
                        if (f.size() < 8) break;  // ended by the server (the failing case): sign in again
                        at.rounds++;
                    }
                    if (k.how == failing && !at.stop) at.rounds++;
                }
            });
        }
        // Under way before the honest users go on.
        ASSERT_TRUE(wait_until([&] { return at.rounds >= conns; }, kWaitMs)) << "the attack did not get under way";
        // For the silent case the reads below block on nothing but the honest users' frames.
        const uint64_t before = at.rounds;
        ASSERT_NO_FATAL_FAILURE(honest_relay(a, b, ours, relayed, 1));
        ASSERT_NO_FATAL_FAILURE(honest_relay(b, a, ours, relayed, 1));
        if (k.how != silent) {
            // Still served after the honest traffic: the attack went on throughout.
            EXPECT_TRUE(wait_until([&] { return at.rounds > before + conns; }, kWaitMs)) << "the attacker was starved";
        }
        if (k.how == failing) {
            ASSERT_NO_FATAL_FAILURE(arm_store_faults(srv, "env_fetch 0 0\n"));
        }
        // A device that signs in meanwhile still gets a whole sync of its own.
        Dev late(srv, bob.acct, bob.acct.first);
        std::vector<bytes> mine = late.sync({{ours, 0}});
        EXPECT_GE(of_type(mine, 151).size(), 2u);
    }
}

namespace {

// Bytes the server's socket of the connection from local port `client_port`
// holds unsent or unacknowledged, from the kernel's table; -1 when the
// connection is not there.
long server_send_queue(const std::string &server_port, int client_port) {
    FILE *f = std::fopen("/proc/net/tcp", "r");
    if (!f) return -1;
    char line[512];
    long found = -1;
    const unsigned sp = static_cast<unsigned>(std::stoi(server_port)), cp = static_cast<unsigned>(client_port);
    while (std::fgets(line, sizeof line, f)) {
        unsigned lport = 0, rport = 0, st = 0;
        unsigned long tx = 0, rx = 0;
        if (std::sscanf(line, " %*d: %*8x:%x %*8x:%x %x %lx:%lx", &lport, &rport, &st, &tx, &rx) == 5 && lport == sp && rport == cp)
            found = static_cast<long>(tx);
    }
    std::fclose(f);
    return found;
}

int local_port_of(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) != 0) return -1;
    return ntohs(a.sin_port);
}

// Sockets the process holds open.
int sockets_of(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent *e = readdir(d)) {
        char target[64] = {};
        if (readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, "socket:", 7) == 0) n++;
    }
    closedir(d);
    return n;
}

}  // namespace

// A client that closes with its sync unread is reset by its kernel; the
// request it sent just before (a conversation made right before a sign-out)
// is in the server's socket behind the reset. The server meets the reset on
// the write of its waiting answers, and still reads and handles that
// request: the friend gets the conversation. The connection then ends (its
// sync is not streamed on), and the server goes on serving sign-ins.
// The server is stopped while the request and the reset go in, so that both
// wait for it together, as when a loaded server comes to them late.
TEST(ServerSyncFaults, ARequestSentJustBeforeAResetIsHandled) {
    ServerProc srv;
    User vic("vic"), fred("fred");
    std::vector<std::unique_ptr<User>> others;
    {
        // A sync of some megabytes, more than the kernel holds for a reader
        // that takes nothing: the rest waits in the server's send queue.
        Seeder seed(srv);
        seed.account(vic);
        seed.account(fred);
        std::vector<const User *> members{&vic};
        for (int i = 0; i < 63; i++) {
            char name[32];
            std::snprintf(name, sizeof name, "o%d", i);
            others.push_back(std::make_unique<User>(name, QVS_MAX_DEVICES));
            seed.account(*others.back());
            members.push_back(others.back().get());
        }
        for (int i = 0; i < 100; i++) seed.conv(members);
    }
    ASSERT_TRUE(srv.start());
    Dev f(srv, fred.acct, fred.acct.first);
    f.sync();
    const int before = sockets_of(srv.proc->pid);
    ASSERT_GT(before, 0);

    Dev v(srv, vic.acct, vic.acct.first, nullptr, 4096);
    ASSERT_TRUE(v.c.send(8, {}));
    // The kernel's buffers fill: the server's socket holds bytes it cannot
    // hand over and no longer takes more.
    const int port = local_port_of(v.c.fd);
    long last = -1;
    int same = 0;  // samples in a row, 10 ms apart, with nothing taken
    ASSERT_TRUE(wait_until([&] {
        const long now = server_send_queue(srv.port, port);
        same = now > 0 && now == last ? same + 1 : 0;
        last = now;
        return same >= 20;
    }, kWaitMs)) << "the sync did not fill the connection";

    ASSERT_EQ(kill(srv.proc->pid, SIGSTOP), 0);
    const bytes conv = random_bytes(16);
    const bool sent = v.c.send(24, conv_payload(conv, random_bytes(32), {member_of(vic.acct, vic.uid, vic.all()),
                                                                          member_of(fred.acct, fred.uid, fred.all())}));
    int unsent = -1;
    const bool handed = wait_until([&] { return ioctl(v.c.fd, SIOCOUTQ, &unsent) == 0 && unsent == 0; }, kWaitMs);
    linger l{1, 0};
    setsockopt(v.c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    v.c.close_now();
    ASSERT_EQ(kill(srv.proc->pid, SIGCONT), 0);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(handed) << "the kernel did not hand the request over";

    EXPECT_EQ(hex(find(f.c.read_type(151), 17)), hex(conv)) << "the request sent before the reset was lost";
    EXPECT_TRUE(wait_until([&] { return sockets_of(srv.proc->pid) == before; }, kWaitMs)) << "the reset connection stayed";
    Dev again(srv, fred.acct, fred.acct.first);
    const std::vector<bytes> got = again.sync();
    ASSERT_EQ(of_type(got, 151).size(), 1u);
    EXPECT_EQ(hex(find(of_type(got, 151)[0], 17)), hex(conv));
}
