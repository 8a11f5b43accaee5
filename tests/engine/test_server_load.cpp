// One hostile account against the real server program over TLS on loopback:
// it holds every connection it may, floods frames that cost the server work,
// parks large partial frames and sends large envelopes to devices that never
// read. The server's table, loop and memory must stay usable: a bystander
// signs in and reaches a friend, and the server's resident memory stays under
// the figures the README gives.
#include "fairness_support.h"

#include "server_loop.h"

#include <atomic>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/ioctl.h>
#include <linux/sockios.h>
#include <arpa/inet.h>
#include <deque>
#include <unordered_set>
#include <thread>

using namespace qvfair;

namespace {

using qvtest::kSanitized;

// The i-th of many loopback source addresses (127.0.x.y, never 127.0.0.1).
std::string loopback(int i) { return "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250); }

// A plain TCP connection from `from` that never starts TLS; -1 when refused.
int raw_connect(const std::string &port, const std::string &from) { return qvnettest::connect_from(std::stoi(port), from); }

// The inodes of the sockets process `pid` holds open.
std::unordered_set<unsigned long> socket_inodes(pid_t pid) {
    std::unordered_set<unsigned long> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    char path[320], target[64];  // the directory and any name readdir gives
    while (const dirent *e = readdir(d)) {
        std::snprintf(path, sizeof path, "%s%s", dir.c_str(), e->d_name);
        const ssize_t n = readlink(path, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1) out.insert(inode);
    }
    closedir(d);
    return out;
}

// How many of the connections to `port` from the addresses in `from` (as
// /proc/net/tcp writes them: the address as it lies in memory) the server
// has accepted and still holds. A connection still in the kernel's accept
// queue is established too, but has no descriptor in the server; and
// counting only these sockets leaves out whatever else the server opens and
// closes meanwhile (its store's files, connections it is ending). Parsed
// without a string per line: with 4,096 connections the table has twice as
// many lines, and it is read again and again while the server fills. The
// table is not read at one instant: a socket whose entry moves while it is
// read can be listed twice, so sockets are counted by their inodes.
int held_from(pid_t pid, const std::string &port, const std::unordered_set<uint32_t> &from) {
    const std::unordered_set<unsigned long> mine = socket_inodes(pid);
    const std::string table = read_file("/proc/net/tcp");
    const unsigned want = static_cast<unsigned>(std::stoi(port));
    std::unordered_set<unsigned long> held;
    for (size_t at = table.find('\n'); at != std::string::npos && at + 1 < table.size(); at = table.find('\n', at + 1)) {
        unsigned local_port = 0, remote = 0;
        unsigned long inode = 0;
        if (std::sscanf(table.c_str() + at + 1, " %*u: %*8x:%4x %8x:%*4x %*x %*x:%*x %*x:%*x %*x %*u %*u %lu", &local_port, &remote, &inode) ==
                3 &&
            local_port == want && from.count(remote) && mine.count(inode))
            held.insert(inode);
    }
    return static_cast<int>(held.size());
}

// Bytes waiting in the receive queues of the server's sockets on `port`
// (what the server has not read yet), from /proc/net/tcp.
uint64_t unread_by_server(const std::string &port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    uint64_t total = 0;
    char want[8];
    std::snprintf(want, sizeof want, "%04X", std::stoi(port));
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string sl, local, remote, state, queues;
        w >> sl >> local >> remote >> state >> queues;
        if (local.size() > 5 && local.substr(local.size() - 4) == want && state == "01")
            total += std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return total;
}

// Threads that work on a case's connections. However the case ends (an
// ASSERT returns early), they are told to stop, their connections are shut
// down so that no read or write waits on, and they are joined before the
// connections and the server go: a joinable thread left to its destructor
// would end the whole process, and the server with no one to stop it.
struct Workers {
    std::vector<std::thread> threads;
    std::function<void()> stop;  // makes every thread return soon
    explicit Workers(std::function<void()> how_to_stop) : stop(std::move(how_to_stop)) {}
    ~Workers() {
        bool running = false;
        for (auto &t : threads) running = running || t.joinable();
        if (!running) return;
        stop();
        join();
    }
    void join() {
        for (auto &t : threads)
            if (t.joinable()) t.join();
    }
    Workers(const Workers &) = delete;
    Workers &operator=(const Workers &) = delete;
};

// Bytes this socket has not yet handed to the peer's kernel.
int unsent(int fd) {
    int n = 0;
    return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

}  // namespace

// One account holds its cap of signed-in connections, and plain TCP
// connections fill the rest of the server's 4,096; then each of the
// account's connections sends a burst of sync frames that each cost the
// server a walk over 2,000 conversations. A bystander still connects (the
// oldest connection that has not signed in makes room), signs in while the
// flood is still being taken in shares of a turn, and its message reaches a
// friend; a connection that pings before signing in is dropped; the
// account's connections past its cap are refused (status 2).
TEST(ServerLoad, ABystanderSignsInWhileOneAccountHoldsItsConnectionsAndFloods) {
    const int conns = QVS_MAX_CONNECTIONS;
    if (!raise_fd_limit(static_cast<rlim_t>(2 * conns + 512))) GTEST_SKIP() << "the descriptor limit is below " << 2 * conns + 512;
    // The table must still be full of connections that never sign in when the
    // bystander comes, however long a loaded machine takes to fill it: they
    // are not ended for lasting past the time a sign-in may take.
    ServerProc srv(Knobs{{"QVS_TEST_HANDSHAKE_MS", "3600000"}});
    User mal("mal"), bob("bob"), fay("fay");
    bytes ours;
    {
        Seeder seed(srv);
        for (User *u : {&mal, &bob, &fay}) seed.account(*u);
        for (int i = 0; i < (kSanitized ? 500 : 2000); i++) seed.conv({&mal});
        ours = seed.conv({&bob, &fay});
    }
    ASSERT_TRUE(srv.start());
    Dev f(srv, fay.acct, fay.acct.first);
    f.sync();

    std::vector<std::unique_ptr<Client>> held;
    int refused_for_cap = 0;
    for (size_t i = 0; i < QVS_CONNS_PER_ACCOUNT + 4; i++) {
        auto c = std::make_unique<Client>();
        const int r = sign_in(*c, srv, mal.acct, mal.acct.first, loopback(i % 4).c_str());
        if (r == 132) held.push_back(std::move(c));
        else refused_for_cap += r == 1002;
    }
    EXPECT_EQ(held.size(), QVS_CONNS_PER_ACCOUNT);
    EXPECT_EQ(refused_for_cap, 4) << "sign-ins past the account's cap are refused as rate limited";

    // Plain TCP connections, from many addresses, up to the server's table.
    std::vector<int> raw;
    std::unordered_set<uint32_t> raw_from;
    auto taken = [&] { return held_from(srv.proc->pid, srv.port, raw_from); };
    // The signed-in connections ping, as a client does, while the table
    // fills: on a loaded machine filling it outlasts the server's idle limit,
    // which would end them before their part of the case.
    auto keep_alive = [&] {
        for (auto &c : held) EXPECT_TRUE(c->send(23, {}));
        EXPECT_TRUE(f.c.send(23, {}));
    };
    for (int a = 0; static_cast<int>(raw.size() + held.size()) + 1 < conns; a++)
        for (size_t k = 0; k < QVS_PRESIGNIN_PER_ADDRESS && static_cast<int>(raw.size() + held.size()) + 1 < conns; k++) {
            in_addr from{};
            ASSERT_EQ(inet_pton(AF_INET, loopback(100 + a).c_str(), &from), 1);
            raw_from.insert(from.s_addr);
            const int fd = raw_connect(srv.port, loopback(100 + a));
            ASSERT_GE(fd, 0) << "connection " << raw.size();
            raw.push_back(fd);
            // A full accept queue drops the handshake's last step, and a
            // connection that sends nothing may then never reach the server:
            // on a loaded machine the test waits for the server to catch up,
            // every quarter of the server's listen backlog.
            static_assert(QVS_LISTEN_BACKLOG >= 4 * 256);
            if (raw.size() % 256 == 0) {
                keep_alive();
                ASSERT_TRUE(wait_until([&] { return taken() == static_cast<int>(raw.size()); }, 60000))
                    << "the server took " << taken() << " of " << raw.size();
            }
        }
    ASSERT_TRUE(wait_until([&] { return taken() == static_cast<int>(raw.size()); }, 60000))
        << "the server took " << taken() << " of " << raw.size();
    keep_alive();

    // Hello, then a ping before signing in: dropped without an answer.
    Client pinger;
    ASSERT_TRUE(pinger.connect_to(srv.port));
    ASSERT_TRUE(pinger.send(23, {}));
    EXPECT_TRUE(pinger.read().empty()) << "a ping before signing in was answered";

    // Each held connection: a burst of syncs, then a prekey request whose
    // answer (135) marks the end of the burst. Everything the flood has left
    // once the bystander is in is only waited for: under the sanitizers 40
    // syncs a connection still outlast its sign-in some twenty times over.
    const int syncs = kSanitized ? 40 : 100;
    bytes burst;
    for (int i = 0; i < syncs; i++) burst = cat({burst, frame_of(8, {})});
    burst = cat({burst, frame_of(6, tlv(14, random_bytes(16)))});
    std::atomic<int> answered{0};
    Workers readers([&held] {
        for (auto &c : held) shutdown(c->fd, SHUT_RDWR);
    });
    for (auto &c : held) {
        ASSERT_EQ(SSL_write(c->ssl, burst.data(), static_cast<int>(burst.size())), static_cast<int>(burst.size()));
        readers.threads.emplace_back([&answered, cl = c.get()] {
            timeval tv{60, 0};
            setsockopt(cl->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            for (bytes fr = cl->read(); fr.size() >= 8; fr = cl->read())
                if (fr[3] == 135) {
                    answered++;
                    return;
                }
        });
    }

    const auto t0 = std::chrono::steady_clock::now();
    Client b;
    ASSERT_EQ(sign_in(b, srv, bob.acct, bob.acct.first), 132) << "the bystander did not get in";
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const int done_then = answered.load();
    RecordProperty("bystander_sign_in_ms", static_cast<int>(secs * 1000));
    std::printf("the bystander signed in in %.0f ms, with %d of %zu flooding connections answered\n", secs * 1000, done_then, held.size());
    EXPECT_LT(done_then, static_cast<int>(held.size())) << "the flood was taken whole before the bystander's turn";
    const bytes text = envelope(ours, b.user_id, 1);
    EXPECT_TRUE(b.send(7, tlv(20, text)));
    EXPECT_NE(find(b.read_type(136), 21).size(), 0u);
    EXPECT_EQ(hex(find(f.c.read_type(137), 20)), hex(text)) << "the bystander's message did not reach its friend";

    for (int fd : raw) close(fd);
    readers.join();
    EXPECT_EQ(answered.load(), static_cast<int>(held.size())) << "a flooding connection was not served to the end";
}

// Behind one shared address (one NAT) an attacker holds the address's whole
// allowance of connections that have not signed in, with plain TCP
// connections that never speak. A neighbour behind the same address still
// signs in (the oldest connection that never signed in makes room) and its
// message reaches a friend whose connection, signed in from that address
// before the flood, kept its place.
TEST(ServerLoad, ANeighbourSignsInBehindAnAddressFullOfSilentConnections) {
    if (!raise_fd_limit(static_cast<rlim_t>(2 * QVS_CONNS_PER_ADDRESS + 512))) GTEST_SKIP() << "the descriptor limit is too low";
    ServerProc srv(Knobs{{"QVS_TEST_HANDSHAKE_MS", "3600000"}});  // the silent ones must not time out on a loaded machine
    User bob("bob"), fay("fay");
    bytes ours;
    {
        Seeder seed(srv);
        for (User *u : {&bob, &fay}) seed.account(*u);
        ours = seed.conv({&bob, &fay});
    }
    ASSERT_TRUE(srv.start());
    const std::string nat = loopback(7);
    Dev f(srv, fay.acct, fay.acct.first, nat.c_str());
    f.sync();
    in_addr from{};
    ASSERT_EQ(inet_pton(AF_INET, nat.c_str(), &from), 1);
    std::vector<int> raw;
    for (size_t k = 0; k < QVS_PRESIGNIN_PER_ADDRESS; k++) {
        const int fd = raw_connect(srv.port, nat);
        ASSERT_GE(fd, 0) << "connection " << k;
        raw.push_back(fd);
    }
    // Fay's signed-in connection is among those held from the address too.
    auto taken = [&] { return held_from(srv.proc->pid, srv.port, {from.s_addr}); };
    ASSERT_TRUE(wait_until([&] { return taken() == static_cast<int>(raw.size()) + 1; }, 60000))
        << "the server took " << taken() << " of " << raw.size() + 1;

    Client b;
    ASSERT_EQ(sign_in(b, srv, bob.acct, bob.acct.first, nat.c_str()), 132) << "the neighbour did not get in";
    const bytes text = envelope(ours, b.user_id, 1);
    EXPECT_TRUE(b.send(7, tlv(20, text)));
    EXPECT_NE(find(b.read_type(136), 21).size(), 0u);
    EXPECT_EQ(hex(find(f.c.read_type(137), 20)), hex(text)) << "the neighbour's message did not reach its friend";
    // Its place was made by the oldest silent one only.
    EXPECT_TRUE(wait_until([&] { return taken() == static_cast<int>(raw.size()) + 1; }, 60000))
        << "the server holds " << taken() << " connections from the address";
    for (int fd : raw) close(fd);
}

// The same address while its silent connections are opened again as fast
// as the server ends them: a connection whose handshake is under way keeps
// its place before any that has sent nothing, so neighbours signing in at
// once all get in (within a few tries: one ended before its first bytes
// came cannot be told from the silent ones). Ending the oldest waiting one
// whatever it did let the silent ones, each opened again at once and so
// always the newest, push out the neighbours in their handshakes.
TEST(ServerLoad, NeighboursSignInWhileSilentConnectionsAreOpenedAgainAndAgain) {
    if (!raise_fd_limit(static_cast<rlim_t>(4 * QVS_CONNS_PER_ADDRESS + 512))) GTEST_SKIP() << "the descriptor limit is too low";
    constexpr int kNeighbours = 24, kTries = 3;
    ServerProc srv(Knobs{{"QVS_TEST_HANDSHAKE_MS", "3600000"}});
    std::vector<std::unique_ptr<User>> people;
    {
        Seeder seed(srv);
        for (int i = 0; i < kNeighbours; i++) {
            people.push_back(std::make_unique<User>("n" + std::to_string(i)));
            seed.account(*people.back());
        }
    }
    ASSERT_TRUE(srv.start());
    const std::string nat = loopback(8);
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    std::thread silent([&] {
        std::vector<int> fds;
        while (!stop) {
            std::erase_if(fds, [](int fd) {
                char b;
                if (recv(fd, &b, 1, MSG_DONTWAIT) != 0) return false;
                close(fd);  // ended by the server: opened again below
                return true;
            });
            while (fds.size() < 2 * QVS_PRESIGNIN_PER_ADDRESS) {
                const int fd = raw_connect(srv.port, nat);
                if (fd < 0) break;
                fds.push_back(fd);
                opened++;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (int fd : fds) close(fd);
    });
    ASSERT_TRUE(wait_until([&] { return opened >= static_cast<int>(2 * QVS_PRESIGNIN_PER_ADDRESS); }, 60000));
    std::atomic<int> in{0};
    std::vector<std::thread> th;
    for (auto &u : people)
        th.emplace_back([&, who = u.get()] {
            // a connection ended before its first bytes came looks like the
            // silent ones: a client tries again, as after any lost connection
            for (int attempt = 0; attempt < kTries; attempt++) {
                Client c;
                if (sign_in(c, srv, who->acct, who->acct.first, nat.c_str()) == 132) {
                    in++;
                    break;
                }
            }
        });
    for (auto &t : th) t.join();
    stop = true;
    silent.join();
    EXPECT_EQ(in.load(), kNeighbours) << "neighbours kept out; the silent ones were opened " << opened.load() << " times";
}

// Whether the peer ended the connection (what it sent aside).
bool ended_by_peer(int fd) {
    char b;
    const ssize_t r = recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// A neighbour's connection whose first bytes are late (its machine is busy)
// while silent connections come after it: up to the address's cap of all
// connections (twice its allowance of those not signed in), and then past it
// until the address refuses them. None of them pushes it out before it could
// speak, so its sign-in, begun only once the server has taken or refused
// every one of them, gets through and its message reaches a friend. A
// neighbour that connects then and speaks at once still gets in, in place
// of a silent one, and the address never holds more than its cap of
// connections and the silent ones let in past it. Ended by age alone, the
// late connection was the oldest silent one once the allowance was reached,
// and went; at the cap of all, room was still made by age.
TEST(ServerLoad, ALateFirstHelloIsNotPushedOutBySilentConnectionsThatCameAfterIt) {
    if (!raise_fd_limit(static_cast<rlim_t>(4 * QVS_CONNS_PER_ADDRESS + 4 * QVS_SILENT_OVER_PER_ADDRESS + 512)))
        GTEST_SKIP() << "the descriptor limit is too low";
    constexpr int kHeld = static_cast<int>(QVS_CONNS_PER_ADDRESS + QVS_SILENT_OVER_PER_ADDRESS);  // what the address may hold
    const struct {
        const char *what;
        size_t after;  // silent connections opened after the late one
    } cases[] = {
        {"below the cap of all connections", QVS_CONNS_PER_ADDRESS - 2},
        {"past the cap of all connections", QVS_CONNS_PER_ADDRESS + QVS_SILENT_OVER_PER_ADDRESS + 16},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        // The late connection's grace outlasts the case however slow the machine runs it.
        ServerProc srv(Knobs{{"QVS_TEST_HANDSHAKE_MS", "3600000"}, {"QVS_TEST_SILENT_GRACE_MS", "3600000"}});
        User ann("ann"), bob("bob"), fay("fay");
        bytes ours;
        {
            Seeder seed(srv);
            for (User *u : {&ann, &bob, &fay}) seed.account(*u);
            ours = seed.conv({&ann, &fay});
        }
        ASSERT_TRUE(srv.start());
        Dev f(srv, fay.acct, fay.acct.first);
        f.sync();
        const std::string nat = loopback(9);
        in_addr from{};
        ASSERT_EQ(inet_pton(AF_INET, nat.c_str(), &from), 1);
        auto taken = [&] { return held_from(srv.proc->pid, srv.port, {from.s_addr}); };

        Client late;
        ASSERT_TRUE(late.open_tcp(srv.port, nat.c_str()));
        ASSERT_TRUE(wait_until([&] { return taken() == 1; }, 60000)) << "the late connection was not taken";
        std::vector<int> raw;
        for (size_t n = 0; n < k.after; n++) {
            const int fd = raw_connect(srv.port, nat);
            ASSERT_GE(fd, 0) << "connection " << n;
            raw.push_back(fd);
        }
        // Every connection the case opened is held by the server or was ended by it.
        auto settled = [&] {
            int ended = ended_by_peer(late.fd) ? 1 : 0;
            for (int fd : raw) ended += ended_by_peer(fd) ? 1 : 0;
            return taken() + ended == static_cast<int>(raw.size()) + 1;
        };
        ASSERT_TRUE(wait_until(settled, 60000)) << "the server took " << taken() << " of " << raw.size() + 1;
        ASSERT_FALSE(ended_by_peer(late.fd)) << "the late connection was ended before its first bytes";
        EXPECT_EQ(taken(), std::min(kHeld, static_cast<int>(raw.size()) + 1)) << "silent connections pushed out others or were let in past the bound";

        ASSERT_TRUE(late.start_tls());
        ASSERT_EQ(sign_in_on(late, ann.acct, ann.acct.first), 132);
        const bytes text = envelope(ours, late.user_id, 1);
        EXPECT_TRUE(late.send(7, tlv(20, text)));
        EXPECT_NE(find(late.read_type(136), 21).size(), 0u);
        EXPECT_EQ(hex(find(f.c.read_type(137), 20)), hex(text)) << "the late neighbour's message did not reach its friend";

        // The server is stopped while the neighbour connects, so that its hello
        // is there when the server takes the connection: it spoke at once.
        const uint64_t unread_before = unread_by_server(srv.port);
        ASSERT_EQ(kill(srv.proc->pid, SIGSTOP), 0);
        std::atomic<int> bob_in{0};
        std::thread neighbour([&] {
            Client b;
            bob_in = sign_in(b, srv, bob.acct, bob.acct.first, nat.c_str());
        });
        uint64_t unread_seen = 0;
        const bool hello_waits = wait_until([&] { return (unread_seen = unread_by_server(srv.port)) > unread_before; }, 60000);
        kill(srv.proc->pid, SIGCONT);
        neighbour.join();
        ASSERT_TRUE(hello_waits) << "the neighbour's hello never reached the server's socket: unread " << unread_before << " before, "
                                 << unread_seen << " at the end; the neighbour's sign-in gave " << bob_in.load();
        EXPECT_EQ(bob_in.load(), 132) << "a neighbour that spoke at once was kept out";
        EXPECT_LE(taken(), kHeld);
        for (int fd : raw) close(fd);
    }
}

namespace {

// Memory of the server before and after an attack, in KiB.
struct Rss {
    pid_t pid;
    long base = proc_kib(pid, "VmRSS");
    long grown() const { return proc_kib(pid, "VmRSS") - base; }
};

}  // namespace

namespace {

// Signs in `tries` connections, in turn to each of `accounts`, from a new
// loopback address every 200, and has each send a frame that announces 1 MiB
// and stops one byte short; returns those the server had not ended once it
// took in all that was sent, and counts those welcomed.
std::vector<std::unique_ptr<Client>> hold_partial_frames(ServerProc &srv, const std::vector<User *> &accounts, int tries, size_t *welcomed) {
    std::vector<std::unique_ptr<Client>> held;
    bytes head = frame_of(7, {});
    put_be32(head.data() + 4, QV_FRAME_MAX_PAYLOAD);
    const bytes body(QV_FRAME_MAX_PAYLOAD - 1, 0x41);
    std::signal(SIGPIPE, SIG_IGN);  // the server ends connections past its bounds mid-write
    *welcomed = 0;
    for (int i = 0; i < tries; i++) {
        auto c = std::make_unique<Client>();
        const User &u = *accounts[static_cast<size_t>(i) % accounts.size()];
        if (sign_in(*c, srv, u.acct, u.acct.first, loopback(i / 200).c_str()) != 132) continue;
        ++*welcomed;
        if (SSL_write(c->ssl, head.data(), static_cast<int>(head.size())) == static_cast<int>(head.size()) &&
            SSL_write(c->ssl, body.data(), static_cast<int>(body.size())) == static_cast<int>(body.size()))
            held.push_back(std::move(c));
    }
    auto ended = [](const Client &c) {  // the server closed or reset it
        tcp_info ti{};
        socklen_t len = sizeof ti;
        return getsockopt(c.fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 || ti.tcpi_state != TCP_ESTABLISHED;
    };
    EXPECT_TRUE(wait_until([&] {
        for (auto &c : held)
            if (!ended(*c) && unsent(c->fd) != 0) return false;
        return unread_by_server(srv.port) == 0;
    }, 60000)) << "the server did not take in what was sent";
    std::erase_if(held, [&](const std::unique_ptr<Client> &c) { return ended(*c); });
    return held;
}

// A bystander signs in after an attack and its message reaches a friend.
void bystander_reaches_friend(ServerProc &srv, User &bob, User &fay, const bytes &ours) {
    Dev b(srv, bob.acct, bob.acct.first), f(srv, fay.acct, fay.acct.first);
    f.sync();
    const bytes text = envelope(ours, b.c.user_id, 1);
    ASSERT_NE(send_env(b, text), 0u);
    EXPECT_EQ(hex(find(f.c.read_type(137), 20)), hex(text));
}

}  // namespace

// One account opens 1,000 connections and has each hold a frame that
// announces 1 MiB and stops one byte short: only its cap of connections signs
// in, and what their partial frames hold counts against the account, whose
// bound ends the connections past it; the server's memory grows by a bounded
// amount, and a bystander then still reaches its friend.
TEST(ServerLoad, PartialFramesOfOneAccountAreBounded) {
    const int tries = kSanitized ? 200 : 1000;  // the sanitizer's handshakes are ten times slower: the cap is reached either way
    if (!raise_fd_limit(static_cast<rlim_t>(2 * tries + 512))) GTEST_SKIP() << "the descriptor limit is too low";
    ServerProc srv;
    User mal("mal"), bob("bob"), fay("fay");
    bytes ours;
    {
        Seeder seed(srv);
        for (User *u : {&mal, &bob, &fay}) seed.account(*u);
        ours = seed.conv({&bob, &fay});
    }
    ASSERT_TRUE(srv.start());
    Rss rss{srv.proc->pid};
    size_t welcomed = 0;
    const auto held = hold_partial_frames(srv, {&mal}, tries, &welcomed);
    EXPECT_GE(welcomed, QVS_CONNS_PER_ACCOUNT);  // more, as connections past the account's bound end and make room
    // Each partial frame holds its whole block (the header with it) against the account.
    const size_t fit = std::min<size_t>(QVS_CONNS_PER_ACCOUNT, QVS_ACCOUNT_HELD_MAX / (QV_FRAME_MAX_PAYLOAD + QV_FRAME_HEADER_LEN));
    EXPECT_EQ(held.size(), fit) << "connections that keep their partial frame";
    if (fit < QVS_CONNS_PER_ACCOUNT) {
        EXPECT_NE(read_file(srv.dir.file("server.log")).find("the account holds"), std::string::npos);
    }
    const long grown = rss.grown(), peak = proc_kib(srv.proc->pid, "VmHWM") - rss.base;
    std::printf("%zu connections hold partial frames; the server grew by %ld KiB (peak %ld KiB above the start)\n", held.size(), grown, peak);
    RecordProperty("grown_kib", static_cast<int>(grown));
    if (!kSanitized) {  // the sanitizer's shadow and quarantine say nothing of the server's own memory
        EXPECT_LT(peak, kGrowthMaxKib);
    }
    bystander_reaches_friend(srv, bob, fay, ours);
}

// Several accounts, each within its own bound, together pass the server's:
// each of six accounts has its cap of connections hold a frame one byte
// short of 1 MiB (96 MiB in all, under six accounts' bounds of 16 MiB). The
// server, its bound lowered to 24 MiB so that six accounts reach it, ends the
// connections past it, and its memory grows by about that bound, not by
// 96 MiB; a bystander still reaches its friend.
TEST(ServerLoad, PartialFramesOfManyAccountsAreBoundedServerWide) {
    constexpr size_t kHeldMax = 24u << 20;
    const size_t accounts = 6;
    const int tries = static_cast<int>(accounts * QVS_CONNS_PER_ACCOUNT);
    if (!raise_fd_limit(static_cast<rlim_t>(2 * tries + 512))) GTEST_SKIP() << "the descriptor limit is too low";
    ServerProc srv(Knobs{{"QVS_TEST_HELD_MAX", std::to_string(kHeldMax)}});
    std::vector<std::unique_ptr<User>> mals;
    std::vector<User *> hostile;
    User bob("bob"), fay("fay");
    bytes ours;
    {
        Seeder seed(srv);
        for (size_t i = 0; i < accounts; i++) {
            mals.push_back(std::make_unique<User>("mal" + std::to_string(i)));
            hostile.push_back(mals.back().get());
            seed.account(*hostile.back());
        }
        for (User *u : {&bob, &fay}) seed.account(*u);
        ours = seed.conv({&bob, &fay});
    }
    ASSERT_TRUE(srv.start());
    Rss rss{srv.proc->pid};
    size_t welcomed = 0;
    const auto held = hold_partial_frames(srv, hostile, tries, &welcomed);
    EXPECT_EQ(welcomed, static_cast<size_t>(tries));
    const size_t block = QV_FRAME_MAX_PAYLOAD + QV_FRAME_HEADER_LEN;
    EXPECT_LE(held.size(), kHeldMax / block) << "connections that keep their partial frame";
    EXPECT_NE(read_file(srv.dir.file("server.log")).find("connections hold"), std::string::npos);
    const long grown = rss.grown(), peak = proc_kib(srv.proc->pid, "VmHWM") - rss.base;
    std::printf("%zu of %d connections of %zu accounts hold partial frames; the server grew by %ld KiB (peak %ld KiB above the start)\n",
                held.size(), tries, accounts, grown, peak);
    RecordProperty("grown_kib", static_cast<int>(grown));
    if (!kSanitized) {
        EXPECT_LT(peak, static_cast<long>(kHeldMax / 1024) + kGrowthMaxKib / 2);
    }
    bystander_reaches_friend(srv, bob, fay, ours);
}

// One account sends six envelopes of 1 MiB to a group whose 315 other
// devices are connected and synced but never read: the server keeps one copy
// of each envelope for all the connections it goes to, so its memory grows
// by about the six envelopes, not by 315 copies of each; one of those devices,
// connected again, gets all six.
TEST(ServerLoad, LargeEnvelopesToSilentDevicesAreHeldOnce) {
    const size_t others = kSanitized ? 15 : 63;  // five devices each: 315 in the main build
    if (!raise_fd_limit(static_cast<rlim_t>(4 * others * QVS_MAX_DEVICES + 512))) GTEST_SKIP() << "the descriptor limit is too low";
    ServerProc srv;
    User mal("mal");
    std::vector<std::unique_ptr<User>> users;
    const bytes group = seed_group(srv, mal, others, &users);
    ASSERT_TRUE(srv.start());
    std::vector<std::unique_ptr<Dev>> silent;
    for (size_t i = 0; i < others; i++)
        for (size_t k = 0; k < QVS_MAX_DEVICES; k++) {
            // a small receive buffer: what the server cannot send waits in the server, where it is measured
            silent.push_back(std::make_unique<Dev>(srv, users[i]->acct, users[i]->dev(k), loopback(static_cast<int>(silent.size() / 200)).c_str(),
                                                   16384));
            silent.back()->sync();
        }
    Dev m(srv, mal.acct, mal.acct.first);
    m.sync();
    Rss rss{srv.proc->pid};
    std::vector<bytes> sent;
    for (uint64_t i = 1; i <= 6; i++) {
        sent.push_back(envelope(group, m.c.user_id, i, QVS_ENV_MAX));
        ASSERT_NE(send_env(m, sent.back()), 0u) << i;
    }
    const long grown = rss.grown(), peak = proc_kib(srv.proc->pid, "VmHWM") - rss.base;
    std::printf("six envelopes of 1 MiB to %zu silent devices: the server grew by %ld KiB (peak %ld KiB above the start)\n", silent.size(),
                grown, peak);
    RecordProperty("grown_kib", static_cast<int>(grown));
    if (!kSanitized) {
        EXPECT_LT(peak, kGrowthMaxKib);
    }
    // The first user's first device, on a connection that reads, gets all six from its sync.
    Dev again(srv, users[0]->acct, users[0]->dev(0));
    const std::vector<bytes> got = envelopes_of(again.sync());
    ASSERT_EQ(got.size(), 6u);
    for (size_t i = 0; i < 6; i++) EXPECT_EQ(got[i] == sent[i], true) << i;
}

namespace {

// What a test server started with QVS_TEST_WORK_LOG wrote: each turn's work
// (the store's rows and statements, bytes taken in and built) by account,
// and what the account as such had done before its last frame or sync step
// of the turn (the lines of turns that served sign-ins, "<turn> / <how
// many>", have no fourth field).
struct turn_work {
    uint64_t work = 0, before_last = 0;
};
std::map<uint64_t, std::map<std::string, turn_work>> work_by_turn(const std::string &path) {
    std::map<uint64_t, std::map<std::string, turn_work>> turns;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        uint64_t turn = 0, work = 0, before_last = 0;
        std::string user;
        if (!(f >> turn >> user >> work)) continue;
        f >> before_last;
        turn_work &t = turns[turn][user];
        t.work += work;
        t.before_last = before_last;
    }
    return turns;
}

// A server that logs each turn's work, with `hog` in `convs` conversations
// of its own and `bee` in none, put in its store before its first start.
void seed_work_logged(ServerProc &srv, User &hog, User &bee, int convs = 1000) {
    srv.env["QVS_TEST_WORK_LOG"] = srv.dir.file("work.log");
    Seeder seed(srv);
    seed.account(hog);
    seed.account(bee);
    for (int i = 0; i < convs; i++) seed.conv({&hog});
}

}  // namespace

// One account, in many conversations, holds its cap of connections, and each
// of them sends sync frames with 4,000 cursors without pause: every one makes
// the server read its conversations again and walk them anew. Meanwhile
// another account sends one small request after another. Counted in the work
// the server itself counts, the flooding account's connections together get
// no more than its one share of any turn, past which only the frame that
// overran it may go (and is owed from the next turns, so that over any run of
// turns the account stays within a share a turn); every one of its
// connections is still served (none starves behind the others), and it is
// still flooding while the other is served. A loop that gave each connection
// a frame a turn, however much its account had had, would give the account
// one frame per connection, sixteen frames, each turn; one that took frames
// first come, without shares, would walk the whole sync within the other's
// turns.
TEST(ServerLoad, OneAccountsHeavyRequestsTakeABoundedShareOfTheTurns) {
    ServerProc srv;
    User hog("hog"), bee("bee");
    // Once the other account is done, the case waits for each connection's
    // last syncs to walk the account's conversations at a share a turn:
    // under the sanitizers a quarter of them, whose sync frames still each
    // overrun a share (the most in a turn is about 900 of 800 there, 980 at
    // full size), so the debt carried to the next turns is still checked.
    seed_work_logged(srv, hog, bee, kSanitized ? 250 : 1000);
    // Made before anyone signs in, and in one pass: signed-in connections
    // that stay silent past the server's idle limit are ended, and copying
    // the growing table once per cursor took minutes under ThreadSanitizer
    // on a loaded machine.
    bytes table;
    table.reserve(4000 * 24);
    for (int i = 0; i < 4000; i++) {
        const bytes cursor = cat({random_bytes(16), be64(1)});
        table.insert(table.end(), cursor.begin(), cursor.end());
    }
    ASSERT_TRUE(srv.start());
    std::vector<std::unique_ptr<Dev>> hogs;
    for (size_t i = 0; i < QVS_CONNS_PER_ACCOUNT; i++) hogs.push_back(std::make_unique<Dev>(srv, hog.acct, hog.acct.first));

    bytes burst;
    for (int i = 0; i < 2; i++) burst = cat({burst, frame_of(8, tlv(41, table))});
    burst = cat({burst, frame_of(6, tlv(14, hogs[0]->c.user_id))});  // its answer (135) marks the burst as taken

    // The flood runs from before the other's first request to after its last,
    // on every connection of the account.
    std::atomic<bool> bee_done{false};
    std::vector<int> bursts(hogs.size(), 0);
    std::vector<char> flood_ok(hogs.size(), 1);
    std::atomic<size_t> flooding{0};
    Workers floods([&] {
        bee_done = true;
        for (auto &h : hogs) shutdown(h->c.fd, SHUT_RDWR);
    });
    for (size_t k = 0; k < hogs.size(); k++)
        floods.threads.emplace_back([&, k] {
            Client &c = hogs[k]->c;
            bool ended = false;  // a sync ended (139) since the last burst went out
            auto next = [&](uint8_t type) {
                for (bytes f = c.read(); f.size() >= 8; f = c.read()) {
                    ended = ended || f[3] == 139;
                    if (f[3] == type) return true;
                }
                return false;
            };
            while (!bee_done || bursts[k] == 0) {
                ended = false;
                if (SSL_write(c.ssl, burst.data(), static_cast<int>(burst.size())) != static_cast<int>(burst.size()) || !next(135)) {
                    flood_ok[k] = 0;
                    break;
                }
                if (++bursts[k] == 1) flooding++;
            }
            if (flood_ok[k]) flood_ok[k] = ended || next(139);  // the last sync ends
            if (!bursts[k]) flooding++;  // failed before its first: the wait below need not wait for it
        });
    ASSERT_TRUE(wait_until([&] { return flooding == hogs.size(); }, 60000));
    // Signed in only now: on a loaded machine the flood's first bursts may
    // take longer than the server lets a signed-in connection stay silent.
    Dev b(srv, bee.acct, bee.acct.first);
    int answered = 0;
    for (int i = 0; i < 20; i++) answered += b.c.send(6, tlv(14, b.c.user_id)) && b.c.read_type(135).size() >= 8;
    bee_done = true;
    floods.join();
    EXPECT_EQ(answered, 20) << "the other account's requests were not all answered";
    for (size_t k = 0; k < hogs.size(); k++)
        EXPECT_TRUE(flood_ok[k] && bursts[k] > 0) << "connection " << k << " of the flooding account was not served to the end";
    ASSERT_EQ(srv.stop(), 0);

    // One frame of this flood costs a small part of a share (a sync frame's
    // own work, before its steps, which stop at the share): a quarter is far
    // above it and far below what a frame for every connection would add.
    constexpr uint64_t kOverrun = QVS_TURN_WORK_MAX / 4;
    constexpr size_t kRun = 8;  // turns in a row whose sum is checked
    const auto turns = work_by_turn(srv.dir.file("work.log"));
    uint64_t hog_total = 0, bee_turns = 0, shared_turns = 0, worst = 0, worst_run = 0;
    std::deque<std::pair<uint64_t, uint64_t>> run;  // the last turns, (turn, the flood's work), with none missing
    for (const auto &[turn, by] : turns) {
        const uint64_t h_work = by.count("hog") ? by.at("hog").work : 0;
        hog_total += h_work;
        worst = std::max(worst, h_work);
        EXPECT_LE(h_work, QVS_TURN_WORK_MAX + kOverrun) << "turn " << turn << ": the flooding account's work in one turn";
        if (!run.empty() && run.back().first + 1 != turn) run.clear();  // turns with no work at all are not logged
        run.emplace_back(turn, h_work);
        if (run.size() > kRun) run.pop_front();
        if (run.size() == kRun) {
            uint64_t sum = 0;
            for (const auto &r : run) sum += r.second;
            worst_run = std::max(worst_run, sum);
            EXPECT_LE(sum, kRun * QVS_TURN_WORK_MAX + kOverrun) << "turns " << run.front().first << " to " << turn
                                                                  << ": the flooding account was not held to its share over them";
        }
        if (!by.count("bee")) continue;
        bee_turns++;
        shared_turns += h_work > 0;
    }
    int all_bursts = 0;
    for (int n : bursts) all_bursts += n;
    std::printf("flooding account (%zu connections): %llu work in %d bursts; the most of it in a turn: %llu, in %zu turns in a row: %llu "
                "(share %llu a turn)\n",
                hogs.size(), static_cast<unsigned long long>(hog_total), all_bursts, static_cast<unsigned long long>(worst), kRun,
                static_cast<unsigned long long>(worst_run), static_cast<unsigned long long>(QVS_TURN_WORK_MAX));
    EXPECT_GE(bee_turns, 1u) << "the log shows no turn that served the other account";
    EXPECT_GE(shared_turns, 1u) << "the other account was never served while the flood went on: nothing was shared";
    EXPECT_GT(hog_total, 10 * QVS_TURN_WORK_MAX) << "the flood was too small to need many turns";
}

// A connection that has not signed in within the handshake's limit is
// closed, whether it never spoke or stopped after the server's hello; a
// signed-in one that was silent longer than that is kept (its limit is the
// idle one) and still reaches its friend. The test build shortens the
// handshake's limit to five seconds: the case's own client must finish its
// TLS handshake and hello within it, which took more than a second under
// AddressSanitizer on a loaded machine.
TEST(ServerLoad, ConnectionsThatDoNotSignInAreClosedAtTheirLimit) {
    ServerProc srv(Knobs{{"QVS_TEST_HANDSHAKE_MS", "5000"}});
    User bob("bob"), fay("fay");
    bytes ours;
    {
        Seeder seed(srv);
        for (User *u : {&bob, &fay}) seed.account(*u);
        ours = seed.conv({&bob, &fay});
    }
    ASSERT_TRUE(srv.start());
    Dev b(srv, bob.acct, bob.acct.first), f(srv, fay.acct, fay.acct.first);
    b.sync();
    f.sync();
    const int raw = raw_connect(srv.port, loopback(0));
    ASSERT_GE(raw, 0);
    timeval tv{kWaitMs / 1000, 0};
    setsockopt(raw, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Client greeted;
    ASSERT_TRUE(greeted.connect_to(srv.port));
    char x;
    EXPECT_EQ(recv(raw, &x, 1, 0), 0) << "a connection that never spoke was not closed";
    EXPECT_TRUE(greeted.read().empty());
    EXPECT_EQ(recv(greeted.fd, &x, 1, MSG_PEEK), 0) << "a connection that stopped after the hello was not closed";
    close(raw);
    const bytes text = envelope(ours, b.c.user_id, 1);
    EXPECT_NE(send_env(b, text), 0u) << "a signed-in connection was closed at the handshake's limit";
    EXPECT_EQ(hex(find(f.c.read_type(137), 20)), hex(text));
}

// One account sends envelopes of 512 KiB without waiting for their
// acknowledgements: far more than its allowance of writes lets the store take
// at once. Its frames wait unread instead of being refused or dropped: every
// one is acknowledged, in the order sent, and its friend's device, synced
// afterwards, gets every one whole and in order. The flood cannot go faster
// than the allowance refills, and while it waits another account signs in
// and its message reaches a friend.
TEST(ServerLoad, AFloodOfWritesWaitsForItsAllowanceAndLosesNothing) {
    ServerProc srv;
    User mal("mal"), sam("sam"), bob("bob"), fay("fay");
    bytes theirs, ours;
    {
        Seeder seed(srv);
        for (User *u : {&mal, &sam, &bob, &fay}) seed.account(*u);
        theirs = seed.conv({&mal, &sam});
        ours = seed.conv({&bob, &fay});
    }
    ASSERT_TRUE(srv.start());
    Dev m(srv, mal.acct, mal.acct.first), f(srv, fay.acct, fay.acct.first);
    f.sync();
    constexpr size_t kEach = 512u << 10, kCount = 24;
    std::vector<bytes> sent;
    bytes flood;
    for (uint64_t i = 1; i <= kCount; i++) {
        sent.push_back(envelope(theirs, m.c.user_id, i, kEach));
        // appended in place: copying the growing 12 MiB whole per envelope was most of the case's CPU under the sanitizers
        const bytes f = frame_of(7, tlv(20, sent.back()));
        flood.insert(flood.end(), f.begin(), f.end());
    }
    // However long the server leaves the frames in the socket, a write that
    // cannot go on for the wait's limit fails instead of hanging the test.
    timeval tv{kWaitMs / 1000, 0};
    setsockopt(m.c.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    std::atomic<bool> writing{false};
    bool written = false;
    std::vector<uint64_t> acks;
    clock::time_point last_ack{};
    Workers flooder([&m] { shutdown(m.c.fd, SHUT_RDWR); });
    flooder.threads.emplace_back([&] {
        writing = true;
        written = SSL_write(m.c.ssl, flood.data(), static_cast<int>(flood.size())) == static_cast<int>(flood.size());
        for (size_t i = 0; written && i < kCount; i++) {
            const bytes p = find(m.c.read_type(136), 21);
            if (p.size() != 8) break;
            acks.push_back(get64(p.data()));
        }
        last_ack = clock::now();
    });
    ASSERT_TRUE(wait_until([&] { return writing.load(); }, 60000));
    Client b;
    ASSERT_EQ(sign_in(b, srv, bob.acct, bob.acct.first), 132) << "the bystander did not get in";
    const auto signed_in = clock::now();
    const bytes text = envelope(ours, b.user_id, 1);
    EXPECT_TRUE(b.send(7, tlv(20, text)));
    EXPECT_NE(find(b.read_type(136), 21).size(), 0u);
    EXPECT_EQ(hex(find(f.c.read_type(137), 20)), hex(text)) << "the bystander's message did not reach its friend";
    flooder.join();

    ASSERT_TRUE(written) << "the flood was not taken";
    ASSERT_EQ(acks.size(), kCount) << "a flooded envelope was not acknowledged";
    for (size_t i = 1; i < acks.size(); i++) EXPECT_GT(acks[i], acks[i - 1]) << "acknowledged out of order at " << i;
    const double secs = std::chrono::duration<double>(last_ack - t0).count();
    const double bystander = std::chrono::duration<double>(signed_in - t0).count();
    // Every frame but the last was written before the last was taken, and the
    // allowance gave at most its burst and its rate for the time in between.
    const double least = static_cast<double>((kCount - 1) * kEach - QVS_WRITTEN_BURST) / static_cast<double>(QVS_WRITTEN_PER_S);
    std::printf("%zu envelopes of %zu KiB acknowledged in %.1f s (the allowance lets them in no sooner than %.1f s); the bystander signed in after %.2f s\n",
                kCount, kEach >> 10, secs, least, bystander);
    RecordProperty("flood_ms", static_cast<int>(secs * 1000));
    EXPECT_GE(secs, least) << "the flood's writes went faster than the account's allowance";
    EXPECT_LT(bystander, secs) << "the bystander got in only once the flood was over";

    Dev s(srv, sam.acct, sam.acct.first);
    const std::vector<bytes> got = envelopes_of(s.sync());
    ASSERT_EQ(got.size(), kCount) << "the friend's device did not get every flooded envelope";
    for (size_t i = 0; i < kCount; i++) EXPECT_EQ(got[i] == sent[i], true) << "envelope " << i;
}

// The same kind of flood in small records, each frame its own: TLS reads
// records ahead, many at a time, and a record cut at the end of what it read
// makes it read the socket again. What it read beyond the frames taken waits
// in the server's memory, not in the socket, so taking all a flooder keeps
// sending while it waits for its allowance would move the socket's backlog
// into the server. The connection holds one read's worth at most: with the
// server's bound at 1 MiB every frame is still taken and acknowledged, not
// cut off for what it sent.
TEST(ServerLoad, ASmallRecordFloodStaysInTheSocketWhileItWaits) {
    ServerProc srv(Knobs{{"QVS_TEST_HELD_MAX", std::to_string(1u << 20)}});
    User mal("mal"), sam("sam");
    bytes theirs;
    {
        Seeder seed(srv);
        for (User *u : {&mal, &sam}) seed.account(*u);
        theirs = seed.conv({&mal, &sam});
    }
    ASSERT_TRUE(srv.start());
    Dev m(srv, mal.acct, mal.acct.first);
    // past the allowance's burst by as much again, each frame a record of its own
    constexpr size_t kEach = 1000;
    const size_t count = 2 * QVS_WRITTEN_BURST / kEach;
    std::vector<bytes> frames;
    for (uint64_t i = 1; i <= count; i++) frames.push_back(frame_of(7, tlv(20, envelope(theirs, m.c.user_id, i, kEach))));
    timeval tv{kWaitMs / 1000, 0};
    setsockopt(m.c.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    size_t written = 0, acked = 0;
    Workers flooder([&m] { shutdown(m.c.fd, SHUT_RDWR); });
    flooder.threads.emplace_back([&] {
        for (const bytes &f : frames) {
            if (SSL_write(m.c.ssl, f.data(), static_cast<int>(f.size())) != static_cast<int>(f.size())) return;
            written++;
        }
        for (; acked < count; acked++)
            if (find(m.c.read_type(136), 21).size() != 8) break;
    });
    flooder.join();
    EXPECT_EQ(written, count) << "the flood was not taken";
    EXPECT_EQ(acked, count) << "the flooder was cut off for frames it sent while it waited";
}

// One account in 1,000 conversations syncs without pause on four
// connections while another signs in again and again. Every turn that serves
// a connection still signing in (its TLS handshake or a sign-in frame) gives
// the syncing account only part of a share, so its bulk work is not waited
// for three or four times by each sign-in; every sign-in succeeds, and the
// account is still served in those turns, only less. A loop that gave the
// account its whole share in every turn would show it past the part in the
// sign-ins' turns.
TEST(ServerLoad, SignInsTurnsGiveAnAccountsBulkWorkOnlyPartOfAShare) {
    ServerProc srv;
    User hog("hog"), bee("bee");
    seed_work_logged(srv, hog, bee);
    ASSERT_TRUE(srv.start());
    std::vector<std::unique_ptr<Dev>> hogs;
    for (int i = 0; i < 4; i++) hogs.push_back(std::make_unique<Dev>(srv, hog.acct, hog.acct.first));
    // Four syncs a burst, each walking every conversation; a prekey request's
    // answer (135) after them marks the burst as taken.
    bytes burst;
    for (int i = 0; i < 4; i++) burst = cat({burst, frame_of(8, {})});
    burst = cat({burst, frame_of(6, tlv(14, hogs[0]->c.user_id))});
    std::atomic<bool> done{false};
    std::atomic<size_t> flooding{0};
    std::vector<char> flood_ok(hogs.size(), 1);
    Workers floods([&] {
        done = true;
        for (auto &h : hogs) shutdown(h->c.fd, SHUT_RDWR);
    });
    for (size_t k = 0; k < hogs.size(); k++)
        floods.threads.emplace_back([&, k] {
            Client &c = hogs[k]->c;
            for (int n = 0; !done; n++) {
                bool ended = false, taken = false;
                if (SSL_write(c.ssl, burst.data(), static_cast<int>(burst.size())) != static_cast<int>(burst.size())) flood_ok[k] = 0;
                while (flood_ok[k] && !(ended && taken)) {
                    const bytes f = c.read();
                    flood_ok[k] = f.size() >= 8;
                    ended = ended || (flood_ok[k] && f[3] == 139);
                    taken = taken || (flood_ok[k] && f[3] == 135);
                }
                if (n == 0) flooding++;  // failed before its first too: the wait below need not wait for it
                if (!flood_ok[k]) return;
            }
        });
    ASSERT_TRUE(wait_until([&] { return flooding == hogs.size(); }, 60000));
    constexpr int kSignIns = 20;
    int signed_in = 0;
    for (int i = 0; i < kSignIns; i++) {
        Client c;
        signed_in += sign_in(c, srv, bee.acct, bee.acct.first) == 132;
    }
    done = true;
    floods.join();
    EXPECT_EQ(signed_in, kSignIns) << "the other account's sign-ins did not all succeed";
    for (size_t k = 0; k < hogs.size(); k++) EXPECT_TRUE(flood_ok[k]) << "connection " << k << " of the syncing account was not served";
    ASSERT_EQ(srv.stop(), 0);

    // A frame or sync step starts only while some of the part is left, so
    // what the account did before its last one stays below the part. The
    // last one's own cost is owed from the next turns: a sync's start reads
    // all 1,000 of the account's conversations in one frame, more than a
    // quarter share, and only timing decides whether it falls in a turn
    // that served a sign-in.
    size_t signing_turns = 0, shared = 0;
    for (const auto &[turn, by] : work_by_turn(srv.dir.file("work.log"))) {
        if (!by.count("/")) continue;
        signing_turns++;
        if (!by.count("hog")) continue;
        shared++;
        const turn_work &h = by.at("hog");
        EXPECT_LT(h.before_last, QVS_TURN_WORK_SIGNING_IN)
            << "turn " << turn << ": the syncing account's work before its last frame or step, in a turn that served a sign-in (of "
            << h.work << " in all)";
    }
    EXPECT_GE(signing_turns, static_cast<size_t>(kSignIns)) << "the log shows too few turns that served a sign-in";
    EXPECT_GE(shared, 1u) << "the syncing account was never served in a sign-in's turn: nothing was shared";
}

// Many accounts, one connection each, send small requests without pause
// (as 63 strangers making conversations do), while another account signs in
// again and again. A turn that serves a connection still signing in reads only
// a bounded number of the signed-in connections; those past it go first in
// the next turn. So every sign-in succeeds, no flooding account waits for
// good (each is still answered while the sign-ins go on), and no sign-in
// turn shows more of them at work than the bound. A loop that read every
// ready connection in every turn would show all of them in the sign-ins'
// turns, each adding its frames to every step of a sign-in.
TEST(ServerLoad, SignInsTurnsReadOnlyABoundedNumberOfBusyAccounts) {
    constexpr size_t kFlooders = 3 * QVS_TURN_CONNS_SIGNING_IN;
    ServerProc srv;
    srv.env["QVS_TEST_WORK_LOG"] = srv.dir.file("work.log");
    User bee("bee");
    std::vector<std::unique_ptr<User>> users;
    {
        Seeder seed(srv);
        seed.account(bee);
        for (size_t i = 0; i < kFlooders; i++) {
            users.push_back(std::make_unique<User>("flood" + std::to_string(i)));
            seed.account(*users.back());
        }
    }
    ASSERT_TRUE(srv.start());
    std::vector<std::unique_ptr<Dev>> floods;
    for (auto &u : users) floods.push_back(std::make_unique<Dev>(srv, u->acct, u->acct.first));

    std::atomic<bool> done{false};
    std::vector<std::atomic<int>> bursts(kFlooders);
    std::vector<std::atomic<bool>> flood_ok(kFlooders);  // read by the waits below while the floods run
    for (auto &ok : flood_ok) ok = true;
    Workers workers([&] {
        done = true;
        for (auto &f : floods) shutdown(f->c.fd, SHUT_RDWR);
    });
    for (size_t k = 0; k < kFlooders; k++)
        workers.threads.emplace_back([&, k] {
            Client &c = floods[k]->c;
            bytes burst;  // four prekey requests a burst, each answered (135)
            for (int i = 0; i < 4; i++) burst = cat({burst, frame_of(6, tlv(14, c.user_id))});
            while (!done) {
                if (SSL_write(c.ssl, burst.data(), static_cast<int>(burst.size())) != static_cast<int>(burst.size())) flood_ok[k] = 0;
                for (int i = 0; i < 4 && flood_ok[k]; i++) flood_ok[k] = c.read_type(135).size() >= 8;
                if (!flood_ok[k]) return;
                bursts[k]++;
            }
        });
    ASSERT_TRUE(wait_until([&] {
        for (size_t k = 0; k < kFlooders; k++)
            if (bursts[k] == 0 && flood_ok[k]) return false;
        return true;
    }, 60000));
    // Signs in until every flooding account has been answered again since
    // the first sign-in began (at least 20 times): none waits for good.
    std::vector<int> before(kFlooders);
    for (size_t k = 0; k < kFlooders; k++) before[k] = bursts[k];
    int tries = 0, signed_in = 0;
    const bool all_went_on = wait_until([&] {
        Client c;
        tries++;
        signed_in += sign_in(c, srv, bee.acct, bee.acct.first) == 132;
        if (tries < 20) return false;
        for (size_t k = 0; k < kFlooders; k++)
            if (bursts[k] == before[k] && flood_ok[k]) return false;
        return true;
    }, 120000);
    done = true;
    workers.join();
    EXPECT_TRUE(all_went_on) << "a flooding account was not answered while the sign-ins went on";
    EXPECT_EQ(signed_in, tries) << "a sign-in did not succeed";
    for (size_t k = 0; k < kFlooders; k++) EXPECT_TRUE(flood_ok[k]) << "flooding account " << k << " was not served to the end";
    ASSERT_EQ(srv.stop(), 0);

    size_t signing_turns = 0, shared = 0, most = 0;
    for (const auto &[turn, by] : work_by_turn(srv.dir.file("work.log"))) {
        if (!by.count("/")) continue;
        signing_turns++;
        size_t busy = 0;
        for (const auto &[user, w] : by)
            busy += user != "/" && user != "bee" && w.work > 0;
        shared += busy > 0;
        most = std::max(most, busy);
        EXPECT_LE(busy, QVS_TURN_CONNS_SIGNING_IN) << "turn " << turn << ": flooding accounts at work in a turn that served a sign-in";
    }
    std::printf("%d sign-ins; %zu turns served a sign-in, %zu of them flooding accounts too, at most %zu in one (bound %zu)\n", tries,
                signing_turns, shared, most, QVS_TURN_CONNS_SIGNING_IN);
    EXPECT_GE(signing_turns, 20u) << "the log shows too few turns that served a sign-in";
    EXPECT_GE(shared, 1u) << "the flooding accounts were never served in a sign-in's turn: nothing was shared";
}

namespace {

// A turn held long, as others' work makes one on a loaded machine (sixty
// strangers each making a conversation of 64): the sign-ins within it are
// answered between the connections it serves. Their connections count as
// signed in for their address at once, so neighbours signing in one after
// another within the turn are never taken for connections still waiting
// and one whose handshake is under way is not ended for them; and those the
// neighbours close and open again give their places back within the turn.
// Counted at the turn's end, the address's 128 waiting places were full of
// connections that had signed in: a new one was closed, or ended the
// oldest handshake under way (an honest client's under the strangers'
// attack at a load of 60-90).
TEST(ServerLoad, SignInsWithinOneLongTurnFreeTheirAddresssPlacesAtOnce) {
    if (!raise_fd_limit(static_cast<rlim_t>(4 * QVS_CONNS_PER_ADDRESS + 512))) GTEST_SKIP() << "the descriptor limit is too low";
    constexpr int kPeople = static_cast<int>(QVS_PRESIGNIN_PER_ADDRESS) + 8;  // more than the address's waiting places, half its cap of all
    ServerProc srv(Knobs{{"QVS_TEST_HANDSHAKE_MS", "3600000"}, {"QVS_TEST_TURN_HOLD_MS", "3600000"}});
    std::vector<std::unique_ptr<User>> people;
    {
        Seeder seed(srv);
        for (int i = 0; i < kPeople; i++) {
            people.push_back(std::make_unique<User>("p" + std::to_string(i)));
            seed.account(*people.back());
        }
    }
    ASSERT_TRUE(srv.start());
    const std::string nat = loopback(10);
    // A neighbour whose handshake is under way, not signed in yet.
    Client mid;
    ASSERT_TRUE(mid.open_tcp(srv.port, nat.c_str()));
    ASSERT_TRUE(mid.start_tls());
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "signed in one after another" : "closed and signed in again");
        std::vector<std::unique_ptr<Client>> in;
        for (int i = 0; i < kPeople; i++) {
            in.push_back(std::make_unique<Client>());
            ASSERT_EQ(sign_in(*in.back(), srv, people[i]->acct, people[i]->acct.first, nat.c_str()), 132) << "neighbour " << i;
        }
        ASSERT_FALSE(ended_by_peer(mid.fd)) << "the handshake under way was ended";
    }
    ASSERT_EQ(sign_in_on(mid, people[0]->acct, people[0]->acct.first), 132);
}

}  // namespace
