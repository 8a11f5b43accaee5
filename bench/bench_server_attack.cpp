// What 100 honest clients get from the project's server while one hostile
// account attacks it (all its attacks at once, then each attack of the
// hostile members alone), beside what they get from the same server left alone:
// sign-ins per second (100 clients at once) and envelopes relayed per second
// (50 conversations of two, each client sending with up to 64
// unacknowledged). The attacker, one account at once: syncs over 2,000
// conversations of its own on four connections, 16 at a time, without pause; floods a
// device that never syncs with envelopes that never open; sends envelopes of
// 1 MiB to a group of 60 devices that never read; parks frames one byte short
// of 1 MiB on six connections; puts the honest users into conversations as
// fast as the server lets it; pings before signing in; and fills the
// server's connection table with plain TCP connections that never speak.
// The server's resident memory is sampled throughout.
// On a machine of eight cores or more the three sides run on cores of their
// own (the server two, the honest clients three, the attacker three); on
// fewer the server keeps one and both client sides share the others (the
// placement is printed, and QV_BENCH_SHARED_CORES=1 leaves it to the
// scheduler): the honest clients' handshakes and the attacker's threads
// otherwise compete for the same cores, and the ratio measures the machine
// more than the server. Each client side keeps one TLS context for the
// process, as a real client does.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "bench_wire.h"
#include "net_test_helpers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <thread>

namespace {

using namespace qv_wire;

constexpr int kHonest = 100;
constexpr int kPerClient = 300;             // envelopes each honest client sends in a relay round
constexpr int kWindow = 64;
constexpr int kOwnConvs = 2000;             // the attacker's conversations, walked by each of its syncs
constexpr int kSilent = 60;                 // devices that never read, in one group with the attacker
constexpr size_t kLargest = 1048558;        // the largest envelope the server takes
constexpr uint32_t kFrameMax = 1u << 20;    // the largest frame payload
constexpr int kTableSize = 4096;            // the server's connections in all
constexpr int kRekeyGroups = 64;            // the rekeying member's groups
constexpr int kStrangers = 63, kMaxMembers = 64;
constexpr uint64_t kUploadTotal = 16u << 20;
constexpr int kUploadChunks = 64;           // 4 MiB sent of each upload before it is dropped
constexpr int kSharedConns = 256;           // twice the waiting connections one address may hold
// The attacks measured one at a time, and their names in the output.
enum AttackKind : int { kRekeys, kDeviceAdds, kUploads, kDisk, kSharedAddress, kStrangersKind, kInvites, kAttackKinds };
const char *const kAttackNames[kAttackKinds] = {"rekeys", "device_adds", "stranded_uploads", "disk_fill", "shared_address", "strangers", "invites"};

using clock_type = std::chrono::steady_clock;
double since(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }

// The CPU seconds the process has used.
double cpu_secs(pid_t pid) {
    FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return -1;
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    const char *p = std::strrchr(buf, ')');
    unsigned long long ut = 0, st = 0;
    if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) != 2) return -1;
    return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The i-th of many loopback source addresses, none of them the honest clients' 127.0.0.1.
std::string loopback(int i) { return "127.0." + std::to_string(2 + i / 250) + "." + std::to_string(1 + i % 250); }

bytes sealed_key() { return bytes(80, 7); }

// The cores of each side; empty sets when the scheduler places everything.
struct Placement {
    cpu_set_t server, honest, attacker;
    bool on = false;
};
Placement g_place;

void place_sides() {
    cpu_set_t mine;
    CPU_ZERO(&g_place.server);
    CPU_ZERO(&g_place.honest);
    CPU_ZERO(&g_place.attacker);
    const char *shared = std::getenv("QV_BENCH_SHARED_CORES");
    if ((shared && std::strcmp(shared, "1") == 0) || sched_getaffinity(0, sizeof mine, &mine) != 0) return;
    std::vector<int> cpus;
    for (int i = 0; i < CPU_SETSIZE; i++)
        if (CPU_ISSET(i, &mine)) cpus.push_back(i);
    if (cpus.size() < 8) {
        // fewer cores: the server keeps one, both client sides share the rest
        const qv_bench::CoreSplit split = qv_bench::split_cores(1);
        g_place.server = split.server;
        g_place.honest = g_place.attacker = split.clients;
        g_place.on = split.on;
        std::fprintf(stderr, "placement: %zu cores: %s; the honest clients and the attacker share theirs\n", cpus.size(), split.text.c_str());
        return;
    }
    for (int i = 0; i < 8; i++) CPU_SET(cpus[i], i < 2 ? &g_place.server : i < 5 ? &g_place.honest : &g_place.attacker);
    g_place.on = true;
    std::fprintf(stderr, "placement: server on cores %d-%d, honest clients on %d-%d, attacker on %d-%d\n", cpus[0], cpus[1], cpus[2], cpus[4], cpus[5], cpus[7]);
}

// The calling thread onto its side's cores.
void pin(const cpu_set_t &set) {
    if (g_place.on) pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Every thread the server has now (those it makes later take the main thread's cores).
void pin_process(pid_t pid) {
    if (g_place.on) qv_bench::pin_threads(pid, g_place.server);
}

// A conversation of the given users created over `c`; its id.
bytes create(Conn &c, const std::vector<bytes> &uids) {
    bytes id(16), p;
    if (quorvane_random(id.data(), id.size()) != 0) abort();
    p = tlv(17, id);
    for (const bytes &u : uids) p = p + tlv(19, u) + tlv(18, sealed_key());
    return c.send(frame(24, p)) ? id : bytes{};
}

// Reads until a frame of `type`; false when the connection broke.
bool read_until(Conn &c, uint8_t type) {
    for (bytes f = c.read(); !f.empty(); f = c.read())
        if (f[3] == type) return true;
    return false;
}

// The next frame of `type`; empty when the connection broke.
bytes read_frame(Conn &c, uint8_t type) {
    for (bytes f = c.read(); !f.empty(); f = c.read())
        if (f[3] == type) return f;
    return {};
}

// A prekey request whose answer (135) comes after everything the frames sent before it caused.
bool settle(Conn &c) { return c.send(frame(6, tlv(14, c.user_id))) && read_until(c, 135); }

struct Honest {
    std::vector<std::unique_ptr<User>> users;
    std::vector<bytes> uids;
    std::vector<bytes> convs;  // convs[i / 2]: users i and i + 1 (i even)
    std::vector<std::unique_ptr<Conn>> conns;
    std::mutex failing;
    std::string failure;  // the first honest client's failure: who, when, at which step and why

    void failed_at(int i, clock_type::time_point t0, const std::string &why) {
        std::lock_guard<std::mutex> g(failing);
        if (failure.empty()) failure = "honest" + std::to_string(i) + " after " + std::to_string(since(t0)) + " s: " + why;
    }

    bool setup(int port) {
        for (int i = 0; i < kHonest; i++) {
            users.push_back(std::make_unique<User>("honest" + std::to_string(i)));
            if (!users.back()->enroll(port)) return false;
        }
        if (!sign_in_all(port, nullptr)) return false;
        for (int i = 0; i < kHonest; i++) uids.push_back(conns[i]->user_id);
        for (int i = 0; i < kHonest; i += 2) {
            convs.push_back(create(*conns[i], {uids[i], uids[i + 1]}));
            if (convs.back().empty()) return false;
        }
        conns.clear();
        return true;
    }

    // Every client signs in at once on a thread of its own; the seconds until the last got in.
    bool sign_in_all(int port, double *secs) {
        conns.clear();
        for (int i = 0; i < kHonest; i++) conns.push_back(std::make_unique<Conn>());
        std::atomic<int> failed{0};
        const auto t0 = clock_type::now();
        std::vector<std::thread> th;
        for (int i = 0; i < kHonest; i++)
            th.emplace_back([&, i] {
                pin(g_place.honest);
                if (users[i]->sign_in(*conns[i], port)) return;
                failed_at(i, t0, "signing in: " + conns[i]->why);
                failed++;
            });
        for (auto &t : th) t.join();
        if (secs) *secs = since(t0);
        return failed == 0;
    }

    // Each client, synced, sends kPerClient envelopes to its partner and reads
    // its acknowledgements and its partner's copies; envelopes per second until
    // every client has all of both.
    double relay(uint64_t round) {
        std::atomic<int> failed{0};
        const auto synced = clock_type::now();
        for (size_t i = 0; i < conns.size(); i++)
            if (!sync(*conns[i])) {
                failed_at(static_cast<int>(i), synced, "syncing before the relay: " + conns[i]->io);
                return -1;
            }
        const auto t0 = clock_type::now();
        std::vector<std::thread> th;
        for (int i = 0; i < kHonest; i++)
            th.emplace_back([&, i] {
                pin(g_place.honest);
                Conn &c = *conns[i];
                std::vector<bytes> frames;
                for (int k = 0; k < kPerClient; k++)
                    frames.push_back(frame(7, tlv(20, envelope(convs[i / 2], c.user_id, round * kPerClient + k + 1))));
                int sent = 0, acked = 0, live = 0;
                auto fail = [&](const char *step) {
                    failed_at(i, t0, std::string("relaying, ") + step + " (" + std::to_string(sent) + " sent, " + std::to_string(acked) + " acknowledged, " +
                                         std::to_string(live) + " copies): " + c.io);
                    failed++;
                };
                while (acked < kPerClient || live < kPerClient) {
                    while (sent < kPerClient && sent - acked < kWindow)
                        if (!c.send(frames[sent++])) return fail("sending");
                    const bytes f = c.read();
                    if (f.empty()) return fail("reading");
                    if (f[3] == 136) {
                        if (find(f, 21).size() != 8) return fail("an acknowledgement without its position");
                        acked++;
                    } else if (f[3] == 137 && find(f, 20).size() == 256) {
                        live++;
                    }
                }
            });
        for (auto &t : th) t.join();
        const double secs = since(t0);
        return failed ? -1 : kHonest * kPerClient / secs;
    }
};

// One hostile account and what it runs: setup() makes its accounts and
// conversations; start() begins every attack on threads of its own and
// returns once they are all under way; stop() ends them.
struct Attacker {
    int port;
    const Honest &honest;
    User mal{"mal"}, vic{"vic"};
    std::vector<std::unique_ptr<User>> quiet;
    bytes poison_conv, loud_group;
    std::vector<std::unique_ptr<Conn>> silent, partial, held;
    std::vector<int> raw;
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
    size_t partial_made = 0;
    std::atomic<uint64_t> syncs{0}, poison{0}, large{0}, adds_tried{0}, pings{0}, reconnects{0};
    // the attacks one at a time (start_one)
    std::vector<std::vector<bytes>> groups;    // rekeys: the attacker and two quiet users each, by conversation
    std::vector<bytes> group_ids;
    std::vector<std::unique_ptr<User>> strangers;
    std::vector<bytes> stranger_ids;
    bytes inst = bytes(16);                    // the attacker's community
    std::atomic<uint64_t> done{0};             // what the one attack under way did: rekeys, tries, uploads, ...

    Attacker(int p, const Honest &h) : port(p), honest(h) {}

    bool setup() {
        if (!mal.enroll(port) || !vic.enroll(port)) return false;
        Conn c;
        if (!mal.sign_in(c, port, loopback(0).c_str())) return false;
        Conn v;  // the poison's victim: signed in once for its id, never syncs
        if (!vic.sign_in(v, port)) return false;
        for (int i = 0; i < kOwnConvs; i++)
            if (create(c, {c.user_id}).empty()) return false;
        poison_conv = create(c, {c.user_id, v.user_id});
        std::vector<bytes> members{c.user_id};
        for (int i = 0; i < kSilent; i++) {
            quiet.push_back(std::make_unique<User>("quiet" + std::to_string(i)));
            silent.push_back(std::make_unique<Conn>());
            if (!quiet.back()->enroll(port) || !quiet.back()->sign_in(*silent.back(), port, loopback(1).c_str(), 16384)) return false;
            members.push_back(silent.back()->user_id);
        }
        loud_group = create(c, members);
        if (poison_conv.empty() || loud_group.empty() || !settle(c)) return false;
        for (auto &s : silent)
            if (!sync(*s)) return false;  // synced, so live copies are pushed to them; from now on nothing is read
        for (int i = 0; i < kRekeyGroups; i++) {
            groups.push_back({c.user_id, members[1 + i % kSilent], members[1 + (i + 1) % kSilent]});
            group_ids.push_back(create(c, groups.back()));
            if (group_ids.back().empty()) return false;
        }
        // the community whose invites are made and revoked (a channel's creation makes it)
        bytes chan(16);
        if (quorvane_random(chan.data(), chan.size()) != 0 || quorvane_random(inst.data(), inst.size()) != 0) return false;
        if (!c.send(frame(29, tlv(17, chan) + tlv(19, c.user_id) + tlv(18, sealed_key()) + tlv(39, bytes{3}) + tlv(56, inst)))) return false;
        for (int i = 0; i < kStrangers; i++) {
            strangers.push_back(std::make_unique<User>("stranger" + std::to_string(i)));
            Conn sc;
            if (!strangers.back()->enroll(port) || !strangers.back()->sign_in(sc, port, loopback(2).c_str())) return false;
            stranger_ids.push_back(sc.user_id);
        }
        if (!settle(c) || !c.send(frame(49, tlv(56, inst)))) return false;
        return find(read_frame(c, 167), 68) == bytes{0};  // the community is there, and the attacker its admin
    }

    // A connection of the attacker's account from its own addresses; retried
    // while the account is at its cap (a connection of it was just dropped).
    std::unique_ptr<Conn> connect(int which) {
        while (!stop) {
            auto c = std::make_unique<Conn>();
            if (mal.sign_in(*c, port, loopback(which % 8).c_str())) {
                timeval tv{30, 0};  // a connection the server stopped serving counts as ended
                setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                return c;
            }
            reconnects++;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return nullptr;
    }

    // Runs `step` on a connection of the account until stopped, connecting
    // again whenever the server ends it.
    void loop(int which, bool (*step)(Attacker &, Conn &, uint64_t &), std::atomic<uint64_t> *count) {
        threads.emplace_back([this, which, step, count] {
            pin(g_place.attacker);
            uint64_t n = 0;
            for (auto c = connect(which); c && !stop;) {
                if (step(*this, *c, n)) {
                    (*count)++;
                    continue;
                }
                c.reset();
                if (!stop) c = connect(which);
            }
        });
    }

    // A sync frame that comes while one is being sent starts it afresh: only
    // the last of a burst ends (139); a prekey request after it marks that
    // the whole burst was taken (135).
    static bool sync_burst(Attacker &, Conn &c, uint64_t &) {
        bytes burst;
        for (int i = 0; i < 16; i++) burst = burst + frame(8, {});
        if (!c.send(burst + frame(6, tlv(14, c.user_id)))) return false;
        bool ended = false, taken = false;
        for (bytes f = c.read(); !f.empty(); f = c.read()) {
            ended = ended || f[3] == 139;
            taken = taken || f[3] == 135;
            if (ended && taken) return true;
        }
        return false;
    }
    static bool poison_burst(Attacker &a, Conn &c, uint64_t &n) {
        bytes burst;
        for (int i = 0; i < kWindow; i++) burst = burst + frame(7, tlv(20, envelope(a.poison_conv, c.user_id, ++n)));
        if (!c.send(burst)) return false;
        for (int acks = 0; acks < kWindow; acks++)
            if (!read_until(c, 136)) return false;
        return true;
    }
    static bool large_one(Attacker &a, Conn &c, uint64_t &n) {
        return c.send(frame(7, tlv(20, envelope(a.loud_group, c.user_id, ++n, kLargest)))) && read_until(c, 136);
    }
    static bool add_burst(Attacker &a, Conn &c, uint64_t &n) {
        for (int i = 0; i < 16; i++, n++)
            if (create(c, {c.user_id, a.honest.uids[n % kHonest]}).empty()) return false;
        return settle(c);
    }

    // A key change for the same members of each group in turn, as fast as
    // the server answers: past its bound each is refused.
    static bool rekey_burst(Attacker &a, Conn &c, uint64_t &n) {
        for (int i = 0; i < 16; i++, n++) {
            const size_t g = n % a.groups.size();
            bytes p = tlv(17, a.group_ids[g]);
            for (const bytes &u : a.groups[g]) p = p + tlv(19, u) + tlv(18, sealed_key());
            if (!c.send(frame(17, p))) return false;
        }
        a.done += 16;
        return settle(c);
    }
    // The holder of a revoked device signs up a fresh device with the
    // account's identity key and auth value, from an address of its own.
    static bool device_add(Attacker &a) {
        uint8_t x_priv[32], x_pub[32], ed_priv[32], ed_pub[32], cert[64];
        if (quorvane_x25519_keypair(x_priv, x_pub) || quorvane_ed25519_keypair(ed_priv, ed_pub) ||
            quorvane_device_cert_sign(a.mal.id_priv, x_pub, ed_pub, cert))
            abort();
        Conn c;
        if (!c.open(a.port, loopback(3).c_str()) || !c.send(frame(2, a.mal.enroll_payload(x_pub, ed_pub, cert))) || c.read().empty())
            return false;
        a.done++;
        return true;
    }
    // An upload of 16 MiB begun, 4 MiB of it sent, and the connection dropped.
    static bool upload_dropped(Attacker &a, Conn &c, uint64_t &) {
        bytes total(8);
        for (int i = 0; i < 8; i++) total[i] = static_cast<uint8_t>(kUploadTotal >> (56 - 8 * i));
        if (!c.send(frame(9, tlv(24, total)))) return false;
        bytes f = c.read();
        while (!f.empty() && f[3] != 140 && f[3] != 141) f = c.read();
        if (f.empty() || f[3] != 140) return false;
        const bytes id = find(f, 23), chunk(65552, 0x55);
        for (int i = 0; i < kUploadChunks; i++)
            if (!c.send(frame(10, tlv(23, id) + tlv(25, chunk)))) return false;
        a.done++;
        return false;  // dropped: the next one on a new connection
    }
    // An invite made in the attacker's community, as fast as the server
    // answers; at the bound of live invites, the listed ones are revoked, and
    // the making goes on. Each request counts.
    static bool invite_churn(Attacker &a, Conn &c, uint64_t &) {
        if (!c.send(frame(49, tlv(56, a.inst)))) return false;
        const bytes made = read_frame(c, 167), status = find(made, 68);
        if (status.size() != 1) return false;
        a.done++;
        if (status[0] == 0) return true;
        if (!c.send(frame(50, tlv(56, a.inst)))) return false;
        const bytes list = read_frame(c, 166);
        if (list.empty()) return false;
        a.done++;
        for (size_t at = 8; at + 5 <= list.size();) {
            const uint32_t n = (uint32_t{list[at + 1]} << 24) | (uint32_t{list[at + 2]} << 16) | (uint32_t{list[at + 3]} << 8) | list[at + 4];
            if (at + 5 + n > list.size()) break;
            if (list[at] == 67) {
                if (!c.send(frame(51, tlv(56, a.inst) + tlv(67, bytes(list.begin() + static_cast<long>(at) + 5, list.begin() + static_cast<long>(at + 5 + n))))) ||
                    read_frame(c, 167).empty())
                    return false;
                a.done++;
            }
            at += 5 + n;
        }
        return true;
    }
    // Plain connections from the honest clients' own address (one NAT),
    // never speaking, kept at kSharedConns: each the server closes is opened again.
    static bool shared_address(Attacker &a) {
        std::vector<int> fds;
        while (!a.stop) {
            for (auto it = fds.begin(); it != fds.end();) {  // closed by the server: opened again below
                char b;
                if (recv(*it, &b, 1, MSG_DONTWAIT) == 0) {
                    close(*it);
                    it = fds.erase(it);
                } else {
                    ++it;
                }
            }
            while (static_cast<int>(fds.size()) < kSharedConns) {
                const int fd = qvnettest::connect_from(a.port, "127.0.0.1");
                if (fd < 0) break;
                fds.push_back(fd);
                a.done++;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (int fd : fds) close(fd);
        return true;
    }

    // Attack `kind` of AttackKind on threads of its own; true once under way.
    bool start_one(int kind) {
        std::signal(SIGPIPE, SIG_IGN);
        stop = false;
        done = 0;
        auto spin = [this](bool (*step)(Attacker &)) {
            threads.emplace_back([this, step] {
                pin(g_place.attacker);
                while (!stop)
                    if (!step(*this)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            });
        };
        switch (kind) {
        case kRekeys:
            for (int i = 0; i < 2; i++) loop(i, rekey_burst, &syncs);
            break;
        case kDeviceAdds:
            for (int i = 0; i < 2; i++) spin(device_add);
            break;
        case kUploads:
            for (int i = 0; i < 2; i++) loop(i, upload_dropped, &syncs);
            break;
        case kDisk:
            for (int i = 0; i < 2; i++) loop(i, large_one, &done);
            break;
        case kSharedAddress:
            threads.emplace_back([this] {
                pin(g_place.attacker);
                shared_address(*this);
            });
            break;
        case kStrangersKind:
            // each stranger puts the others and two honest users into
            // conversations of 64, as fast as the server takes them
            for (int s = 0; s < kStrangers; s++)
                threads.emplace_back([this, s] {
                    pin(g_place.attacker);
                    Conn c;
                    if (!strangers[s]->sign_in(c, port, loopback(2).c_str())) return;
                    for (uint64_t n = 0; !stop; n++) {
                        std::vector<bytes> m = stranger_ids;
                        m.resize(kMaxMembers - 2);
                        if (std::find(m.begin(), m.end(), stranger_ids[s]) == m.end()) m.back() = stranger_ids[s];
                        m.push_back(honest.uids[(s * 7 + n) % kHonest]);
                        m.push_back(honest.uids[(s * 7 + n + 1) % kHonest]);
                        if (create(c, m).empty() || !settle(c)) return;
                        done++;
                    }
                });
            break;
        case kInvites:
            for (int i = 0; i < 2; i++) loop(i, invite_churn, &syncs);
            break;
        default: return false;
        }
        for (auto t0 = clock_type::now(); since(t0) < 60;) {
            if (done) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    bool start() {
        std::signal(SIGPIPE, SIG_IGN);
        stop = false;
        for (int i = 0; i < 4; i++) loop(i, sync_burst, &syncs);
        for (int i = 0; i < 2; i++) loop(4 + i, poison_burst, &poison);
        loop(6, large_one, &large);
        loop(7, add_burst, &adds_tried);
        bytes head = frame(7, {});
        head[4] = static_cast<uint8_t>(kFrameMax >> 24);
        head[5] = static_cast<uint8_t>(kFrameMax >> 16);
        head[6] = static_cast<uint8_t>(kFrameMax >> 8);
        head[7] = static_cast<uint8_t>(kFrameMax);
        const bytes body(kFrameMax - 1, 0x41);
        for (int i = 0; i < 6; i++) {
            auto c = connect(i);
            if (!c) return false;
            if (c->send(head) && c->send(body)) partial.push_back(std::move(c));  // one the server ended past the account's bound is let go
            partial_made = partial.size();
        }
        threads.emplace_back([this] {
            pin(g_place.attacker);
            while (!stop) {
                Conn c;
                if (c.open(port, loopback(9).c_str()) && c.send(frame(23, {}))) c.read();  // dropped unanswered
                pings++;
            }
        });
        // Plain connections that never start TLS, 128 from each address, up to the table's size.
        for (int a = 10; static_cast<int>(raw.size()) + kHonest + 64 < kTableSize; a++)
            for (int k = 0; k < 128 && static_cast<int>(raw.size()) + kHonest + 64 < kTableSize; k++) {
                const int fd = qvnettest::connect_from(port, loopback(a));
                if (fd < 0) return false;
                raw.push_back(fd);
            }
        // Under way once every flood has gone round once.
        for (auto t0 = clock_type::now(); since(t0) < 60;) {
            if (syncs && poison && large && adds_tried) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    void end() {
        stop = true;
        for (int fd : raw) close(fd);
        raw.clear();
        partial.clear();
        for (auto &t : threads) t.join();
        threads.clear();
    }
    ~Attacker() { end(); }
};

// Samples the server's resident memory every 20 ms until destroyed.
struct RssWatch {
    pid_t pid;
    long peak = 0;
    std::atomic<bool> stop{false};
    std::thread th{[this] {
        while (!stop) {
            peak = std::max(peak, qvnettest::proc_kib(pid, "VmRSS"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }};
    explicit RssWatch(pid_t p) : pid(p) {}
    long done() {
        stop = true;
        th.join();
        return peak;
    }
};

struct Figures {
    double sign_ins = 0, relayed = 0, server_cpu = 0;  // the last: the share of one core the server used
};

// Three sign-in rounds and one relay round (the median of the sign-ins).
bool measure(Honest &h, int port, pid_t server, uint64_t round, Figures *f) {
    const double cpu0 = cpu_secs(server);
    const auto t0 = clock_type::now();
    std::vector<double> rates;
    for (int r = 0; r < 3; r++) {
        double secs = 0;
        if (!h.sign_in_all(port, &secs)) return false;
        rates.push_back(kHonest / secs);
    }
    std::sort(rates.begin(), rates.end());
    f->sign_ins = rates[1];
    f->relayed = h.relay(round);
    h.conns.clear();
    f->server_cpu = (cpu_secs(server) - cpu0) / since(t0);
    return f->relayed > 0;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;  // an even count's upper middle alone favoured the larger half
}

// The machine's load over the last minute, as the kernel counts it: the
// figures of a round taken while other work ran mean less, and the round
// says so.
double load1() {
    double l = -1;
    if (FILE *f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &l) != 1) l = -1;
        std::fclose(f);
    }
    return l;
}

// The rounds of a comparison: QV_BENCH_ROUNDS when set (one at least), else
// `fallback`. The machine is shared, and one round's ratio ranged from a
// tenth to eight times another's: a median needs five or more.
uint64_t rounds_wanted(uint64_t fallback) {
    const char *r = std::getenv("QV_BENCH_ROUNDS");
    const long n = r ? std::atol(r) : 0;
    return n > 0 ? static_cast<uint64_t>(n) : fallback;
}

// The server's table needs twice its size in descriptors here; the server
// inherits the limit. False when the hard limit is too low.
bool raise_fd_limit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_max < 2 * kTableSize + 1024) return false;
    lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, 2 * kTableSize + 1024);
    return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// Whether the server on `port` takes a TLS connection within ten seconds of starting.
bool answers(int port) {
    for (int i = 0; i < 100; i++) {
        Conn probe;
        if (probe.open(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The server with the honest clients and the attacker's accounts set up.
struct Arena {
    qv_bench::ScratchDir scratch;
    int port = qvnettest::free_port();
    qv_bench::ServerChild server{qv_bench::server_bin(), scratch.dir + "/srv", port};
    Honest honest;
    Attacker mal{port, honest};
    long rss_base = 0, rss_alone = 0, rss_attacked = 0;
    std::vector<double> in_alone, in_attacked, relay_alone, relay_attacked, in_ratio, relay_ratio;

    const char *up() {
        const bool on = answers(port);
        place_sides();
        pin_process(server.pid);
        if (!on || !honest.setup(port)) return "the server or an honest client did not start";
        if (!mal.setup()) return "the attacker's accounts did not start";
        rss_base = qvnettest::proc_kib(server.pid, "VmRSS");
        return nullptr;
    }

    // One round: the honest clients' figures alone and under `start` (ended
    // by mal.end()), in the order the round's number says: the store grows
    // with every measure (what was relayed, what the attack left), so
    // neither side is always measured on the larger one. Null, or why the
    // round failed.
    template <class Start> const char *round(uint64_t r, Start start, Figures *alone, Figures *attacked) {
        bool ok_alone = true, under_way = true, ok = true;
        auto quiet = [&](uint64_t n) {
            RssWatch w(server.pid);
            ok_alone = measure(honest, port, server.pid, n, alone);
            rss_alone = std::max(rss_alone, w.done());
        };
        auto attack = [&](uint64_t n) {
            RssWatch w(server.pid);
            under_way = start();
            ok = under_way && measure(honest, port, server.pid, n, attacked);
            mal.end();
            rss_attacked = std::max(rss_attacked, w.done());
        };
        if (r % 2 == 0) {
            quiet(2 * r);
            if (ok_alone) attack(2 * r + 1);
        } else {
            attack(2 * r);
            if (ok) quiet(2 * r + 1);
        }
        if (!ok_alone) return "an honest client failed on the server left alone";
        if (!under_way) return "the attack did not get under way";
        if (!ok) return "an honest client failed under attack";
        in_alone.push_back(alone->sign_ins);
        in_attacked.push_back(attacked->sign_ins);
        in_ratio.push_back(attacked->sign_ins / alone->sign_ins);
        relay_alone.push_back(alone->relayed);
        relay_attacked.push_back(attacked->relayed);
        relay_ratio.push_back(attacked->relayed / alone->relayed);
        return nullptr;
    }

    void report(benchmark::State &state) const {
        state.counters["signins_per_s"] = median(in_alone);
        state.counters["signins_per_s_attacked"] = median(in_attacked);
        state.counters["signins_ratio"] = median(in_ratio);
        // the spread: the ratios' least and greatest over the rounds
        state.counters["signins_ratio_min"] = *std::min_element(in_ratio.begin(), in_ratio.end());
        state.counters["signins_ratio_max"] = *std::max_element(in_ratio.begin(), in_ratio.end());
        state.counters["envelopes_ratio_min"] = *std::min_element(relay_ratio.begin(), relay_ratio.end());
        state.counters["envelopes_ratio_max"] = *std::max_element(relay_ratio.begin(), relay_ratio.end());
        state.counters["rounds"] = static_cast<double>(in_ratio.size());
        state.counters["envelopes_per_s"] = median(relay_alone);
        state.counters["envelopes_per_s_attacked"] = median(relay_attacked);
        state.counters["envelopes_ratio"] = median(relay_ratio);
        state.counters["rss_start_mib"] = rss_base / 1024.0;
        state.counters["rss_peak_mib"] = rss_alone / 1024.0;
        state.counters["rss_peak_attacked_mib"] = rss_attacked / 1024.0;
    }
};

// Rounds of the honest clients' figures alone and under `start`, on a
// server of their own, each round told by `say`; the medians as counters.
template <class Start, class Say> void compare(benchmark::State &state, uint64_t rounds, Start start, Say say) {
    if (!raise_fd_limit()) {
        state.SkipWithError("the descriptor limit is too low for the server's table");
        return;
    }
    Arena arena;
    if (const char *why = arena.up()) {
        state.SkipWithError(why);
        return;
    }
    rounds = rounds_wanted(rounds);
    for (auto _ : state) {
        for (uint64_t round = 0; round < rounds; round++) {
            Figures alone, attacked;
            const char *why = arena.round(round, [&] { return start(arena.mal); }, &alone, &attacked);
            say(arena.mal, round, alone, attacked);
            if (!arena.honest.failure.empty()) std::fprintf(stderr, "failed: %s\n", arena.honest.failure.c_str());
            if (why) {
                state.SkipWithError(why);
                return;
            }
        }
    }
    arena.report(state);
}

// The machine is shared: the server left alone and attacked are measured in
// turns, five times each by default (alone first, then attacked first, and
// so on), and the figures are the medians, with their spread.
void BM_HonestClientsUnderAttack(benchmark::State &state) {
    compare(state, 5, [](Attacker &mal) { return mal.start(); },
            [](Attacker &mal, uint64_t round, const Figures &alone, const Figures &attacked) {
                std::fprintf(stderr, "round %llu (load %.1f): %.0f / %.0f sign-ins/s, %.0f / %.0f envelopes/s, server CPU %.2f / %.2f, alone / attacked; attack: %llu sync bursts, "
                            "%llu poison bursts, %llu large envelopes, %llu adds tried, %llu pings, %llu reconnects, %zu partial frames\n",
                            static_cast<unsigned long long>(round), load1(), alone.sign_ins, attacked.sign_ins, alone.relayed, attacked.relayed, alone.server_cpu,
                            attacked.server_cpu, static_cast<unsigned long long>(mal.syncs.exchange(0)),
                            static_cast<unsigned long long>(mal.poison.exchange(0)), static_cast<unsigned long long>(mal.large.exchange(0)),
                            static_cast<unsigned long long>(mal.adds_tried.exchange(0)), static_cast<unsigned long long>(mal.pings.exchange(0)),
                            static_cast<unsigned long long>(mal.reconnects.exchange(0)), mal.partial_made);
            });
}
BENCHMARK(BM_HonestClientsUnderAttack)->Iterations(1)->Unit(benchmark::kSecond);

// The same figures while one attack runs at a time, each on a server of its
// own: a member rekeying its groups as fast as the server answers; the
// holder of a revoked device signing up fresh devices with the account's
// identity key and auth value; uploads of 16 MiB begun and dropped after 4;
// envelopes of 1 MiB to a group of devices that never read, until the
// account's quota; plain connections from the honest clients' own address,
// twice what one address may keep waiting; 63 strangers putting each
// other and the honest users into conversations of 64; and the admin of a
// community making invites as fast as the server answers, revoking every
// listed one at the bound of live invites. Five rounds each by default
// (alone first, then attacked first, and so on).
void BM_HonestClientsUnderEachAttack(benchmark::State &state) {
    const int kind = static_cast<int>(state.range(0));
    state.SetLabel(kAttackNames[kind]);
    compare(state, 5, [kind](Attacker &mal) { return mal.start_one(kind); },
            [kind](Attacker &mal, uint64_t round, const Figures &alone, const Figures &attacked) {
                std::fprintf(stderr, "%s round %llu (load %.1f): %.0f / %.0f sign-ins/s, %.0f / %.0f envelopes/s, server CPU %.2f / %.2f, alone / attacked; %llu done, "
                            "%llu reconnects\n",
                            kAttackNames[kind], static_cast<unsigned long long>(round), load1(), alone.sign_ins, attacked.sign_ins, alone.relayed,
                            attacked.relayed, alone.server_cpu, attacked.server_cpu, static_cast<unsigned long long>(mal.done.exchange(0)),
                            static_cast<unsigned long long>(mal.reconnects.exchange(0)));
            });
}
BENCHMARK(BM_HonestClientsUnderEachAttack)->DenseRange(0, kAttackKinds - 1)->Iterations(1)->Unit(benchmark::kSecond);

// What one sign-in costs the server when strangers have put its account into
// `range(0)` conversations of 64 (4 by each of 63 strangers at most, what a
// minute's add allowance lets each make), the strangers signed in the while:
// the device is told which of its peers are online. The server's CPU per
// sign-in, one sign-in at a time, is the figure: the clients' own handshakes
// and the machine's other work, which make the sign-ins per second of the
// benchmarks above swing by a factor of three, do not enter it.
void BM_SignInAmongStrangers(benchmark::State &state) {
    const int convs = static_cast<int>(state.range(0));
    qv_bench::ScratchDir scratch;
    const int port = qvnettest::free_port();
    qv_bench::ServerChild server(qv_bench::server_bin(), scratch.dir + "/srv", port);
    const bool up = answers(port);
    User target("target");
    auto first = std::make_unique<Conn>();
    if (!up || !target.enroll(port) || !target.sign_in(*first, port)) {
        state.SkipWithError("the server or the target did not start");
        return;
    }
    std::vector<std::unique_ptr<User>> strangers;
    std::vector<std::unique_ptr<Conn>> online;
    std::vector<bytes> ids;
    for (int i = 0; i < kStrangers; i++) {
        strangers.push_back(std::make_unique<User>("stranger" + std::to_string(i)));
        online.push_back(std::make_unique<Conn>());
        if (!strangers.back()->enroll(port) || !strangers.back()->sign_in(*online.back(), port, loopback(2).c_str())) {
            state.SkipWithError("a stranger did not start");
            return;
        }
        ids.push_back(online.back()->user_id);
    }
    std::vector<bytes> members = ids;
    members.push_back(first->user_id);
    for (int n = 0; n < convs; n++) {
        Conn &by = *online[static_cast<size_t>(n % kStrangers)];
        if (create(by, members).empty() || !settle(by)) {
            state.SkipWithError("a stranger's conversation was not made");
            return;
        }
    }
    if (!sync(*first)) state.SkipWithError("the target did not sync");
    first.reset();
    constexpr int kSignIns = 200;
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double cpu0 = cpu_secs(server.pid);
        const auto t0 = clock_type::now();
        for (int i = 0; i < kSignIns; i++) {
            Conn c;
            if (!target.sign_in(c, port) || !settle(c)) {
                state.SkipWithError("a sign-in failed");
                break;
            }
        }
        wall += since(t0);
        cpu += cpu_secs(server.pid) - cpu0;
    }
    const double n = static_cast<double>(kSignIns) * static_cast<double>(state.iterations());
    state.counters["server_cpu_us_per_sign_in"] = cpu / n * 1e6;
    state.counters["sign_in_us"] = wall / n * 1e6;
}
BENCHMARK(BM_SignInAmongStrangers)->Arg(0)->Arg(4 * kStrangers)->Iterations(3)->Unit(benchmark::kMillisecond);

// What one turn of the loop costs beside the connections it does not serve:
// two signed-in users relay envelopes one at a time (each an envelope, its
// acknowledgement and the partner's live copy: a turn or two of the loop)
// while the table holds `range(0)` more connections that never speak. The
// server's CPU per envelope against the table's size shows what the loop
// spends walking connections that have nothing to do.
void BM_TurnCost(benchmark::State &state) {
    const int idle = static_cast<int>(state.range(0));
    if (!raise_fd_limit()) {
        state.SkipWithError("the descriptor limit is too low for the server's table");
        return;
    }
    qv_bench::ScratchDir scratch;
    const int port = qvnettest::free_port();
    qv_bench::ServerChild server(qv_bench::server_bin(), scratch.dir + "/srv", port);
    const bool up = answers(port);
    User a("turn_a"), b("turn_b");
    Conn ca, cb;
    if (!up || !a.enroll(port) || !b.enroll(port) || !a.sign_in(ca, port) || !b.sign_in(cb, port)) {
        state.SkipWithError("the server or a client did not start");
        return;
    }
    const bytes conv = create(ca, {ca.user_id, cb.user_id});
    if (conv.empty() || !settle(ca) || !sync(ca) || !sync(cb)) {
        state.SkipWithError("the conversation was not made");
        return;
    }
    std::vector<int> raw;
    for (int k = 0; k < idle; k++) {
        const int fd = qvnettest::connect_from(port, loopback(10 + k / 128));
        if (fd < 0) {
            state.SkipWithError("an idle connection was refused");
            break;
        }
        raw.push_back(fd);
    }
    // Every idle connection accepted before the clock starts: a round trip after the last connect is served after its accept.
    if (!settle(ca)) state.SkipWithError("the server stopped answering");
    constexpr int kTrips = 2000;  // well within the 30 s a connection that never speaks is kept
    uint64_t counter = 0;
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double cpu0 = cpu_secs(server.pid);
        const auto t0 = clock_type::now();
        for (int i = 0; i < kTrips; i++) {
            if (!ca.send(frame(7, tlv(20, envelope(conv, ca.user_id, ++counter)))) || !read_until(ca, 136) || !read_until(cb, 137)) {
                state.SkipWithError("an envelope did not go round");
                break;
            }
        }
        wall += since(t0);
        cpu += cpu_secs(server.pid) - cpu0;
    }
    for (int fd : raw) close(fd);
    const double trips = static_cast<double>(kTrips) * static_cast<double>(state.iterations());
    state.counters["server_cpu_us_per_envelope"] = cpu / trips * 1e6;
    state.counters["round_trip_us"] = wall / trips * 1e6;
}
BENCHMARK(BM_TurnCost)->Arg(0)->Arg(3900)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
