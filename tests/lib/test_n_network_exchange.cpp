// Message exchange over connections: the senders and the pool broadcast over
// real engine connections on loopback, the text frame byte by byte on a
// socket pair and against a Python peer (tests/scripts/text_frame_peer.py),
// and datagrams against socat.
#include "n_network_msg.h"

#include "n_hash.h"
#include "n_log.h"
#include "netw_pair.h"
#include "qv_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using qvtest::ChildProcess;
using qvtest::LogCapture;
using qvtest::TempDir;
using namespace qvnettest;

namespace {

// The same wait as qvtest::kWaitMs, converted from milliseconds to microseconds (kWaitMs * 1000),
// passed as the last argument of every netw_wait_msg call below.
constexpr size_t kWaitUs = (size_t)qvtest::kWaitMs * 1000;

// Owns one N_STR and releases it with free_nstr_nolog on scope exit, so a failing ASSERT that
// leaves the test early still frees it; readers fill `s` through out-parameters.
struct NstrHolder {
    N_STR *s;
    explicit NstrHolder(N_STR *p = nullptr) : s(p) {}
    ~NstrHolder() { free_nstr_nolog(&s); }
};

// A socket pair; `in` already holds `bytes` and its writer is half-closed.
struct FramePipe {
    // -1 marks an end that is not open: the destructor skips it, and a test that closes an end
    // itself sets it back to -1 (see the closed reader in WrittenBytes).
    int sv[2] = {-1, -1};
    // With close_writer false the writing end stays open, so a test can write frames onto sv[1]
    // and inspect them with pending(); with it true the reader sees the bytes and then end of
    // stream, which the "cut short" refusals rely on.
    explicit FramePipe(const std::string &bytes = "", bool close_writer = true) {
        // If socketpair fails both ends stay -1 and the later send and recv calls on them fail, so
        // the test fails rather than hangs.
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
        if (!bytes.empty()) { EXPECT_EQ(send(sv[1], bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size()); }
        if (close_writer) shutdown(sv[1], SHUT_WR);
    }
    ~FramePipe() {
        for (int fd : sv)
            if (fd >= 0) close(fd);
    }
    // What is waiting on the reading end, without blocking.
    std::string pending() const {
        std::string out;
        char buf[4096];
        ssize_t r;
        while ((r = recv(sv[0], buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, (size_t)r);
        return out;
    }
};

// Several of our clients connected to our listener, with the engine running
// on both ends of each; the server ends are members of one pool.
struct EngineStar {
    // clients[i] and servers[i] are the two ends of one connection, because each connect is
    // followed by its accept in the same iteration.
    std::vector<NETWORK *> clients, servers;
    NETWORK_POOL *pool = nullptr;
    explicit EngineStar(size_t n) {
        NETWORK *l = nullptr;
        // Port "0" lets the system choose a free port; local_port reads back the one it chose so
        // the clients can connect to it.
        if (netw_make_listening(&l, "127.0.0.1", "0", 8, 1) != 1) return;
        const std::string port = local_port(l->link.sock);
        for (size_t i = 0; i < n; i++) {
            NETWORK *c = nullptr;
            if (netw_connect(&c, "127.0.0.1", port.c_str(), 1) != 1) break;
            int err = 0;
            // A refused accept leaves err set and s null, which ends the loop.
            NETWORK *s = netw_accept_from_ex(l, SIZE_MAX, SIZE_MAX, qvtest::kWaitMs, &err);
            // The client is kept before the accept is checked, so it is still closed by the
            // destructor when accept fails; the sizes then differ and ok() reports it.
            clients.push_back(c);
            if (!s) break;
            servers.push_back(s);
        }
        // Only the listener is closed; the accepted connections stay open.
        netw_close(&l);
        // The server ends join the pool before any engine starts, so broadcasts cannot run ahead
        // of membership.
        pool = netw_new_pool(16);
        for (NETWORK *s : servers) EXPECT_EQ(netw_pool_add(pool, s), 1);
        for (NETWORK *c : clients) EXPECT_EQ(netw_start_thr_engine(c), 1);
        for (NETWORK *s : servers) EXPECT_EQ(netw_start_thr_engine(s), 1);
    }
    bool ok(size_t n) const { return pool && clients.size() == n && servers.size() == n; }
    ~EngineStar() {
        // The pool is destroyed before its members are closed, so it never holds a record that is
        // already gone.
        if (pool) netw_destroy_pool(&pool);
        for (NETWORK *&c : clients) netw_close(&c);
        for (NETWORK *&s : servers) netw_close(&s);
    }
};

}  // namespace

// ---------------------------------------------------------------- senders

// Each sender queues its kind on our engine; the other engine receives it and
// the kind's reader takes it apart.
TEST(NetwExchange, SendersReachThePeerEngine) {
    EngineStar star(1);
    ASSERT_TRUE(star.ok(1));
    // Messages go from the client end to the server end of the single connection.
    NETWORK *from = star.clients[0], *to = star.servers[0];
    // 17 is not passed to any sender below; it reappears as the sender id inside the string
    // messages.
    EXPECT_EQ(netw_set_user_id(from, 17), 1);
    EXPECT_EQ(netw_set_user_id(nullptr, 1), 0);
    NstrHolder name(char_to_nstr("bob")), chan(char_to_nstr("#c")), txt(char_to_nstr("hi")), pass(char_to_nstr("pw"));

    // Each case sends one message and checks the next one read on `to`; this works because frames
    // on one connection arrive in the order they were queued.
    struct Case {
        const char *name;
        std::function<int()> send;
        std::function<void(N_STR *)> check;
    } cases[] = {
        {"ping", [&] { return netw_send_ping(from, 6, 1, 2, 3); },
         [](N_STR *m) {
             int t, f, i, tm;
             ASSERT_EQ(netw_get_ping(m, &t, &f, &i, &tm), 1);
             EXPECT_EQ(std::vector<int>({t, f, i, tm}), std::vector<int>({6, 1, 2, 3}));
         }},
        {"ident", [&] { return netw_send_ident(from, 2, 55, name.s, pass.s); },
         [](N_STR *m) {
             int t, id;
             NstrHolder n, p;
             ASSERT_EQ(netw_get_ident(m, &t, &id, &n.s, &p.s), 1);
             EXPECT_EQ(t, 2);
             EXPECT_EQ(id, 55);
             EXPECT_STREQ(n.s->data, "bob");
             EXPECT_STREQ(p.s->data, "pw");
         }},
        {"position", [&] { return netw_send_position(from, 9, 1, 2, 3, 4, 5, 6.5, 1000); },
         [](N_STR *m) {
             int id, ts;
             double a[6];
             ASSERT_EQ(netw_get_position(m, &id, a, a + 1, a + 2, a + 3, a + 4, a + 5, &ts), 1);
             EXPECT_EQ(id, 9);
             EXPECT_EQ(ts, 1000);
             EXPECT_EQ(a[5], 6.5);
         }},
        {"string to one", [&] { return netw_send_string_to(from, 23, name.s, chan.s, txt.s, 5); },
         [](N_STR *m) {
             // The raw message is also opened generically to read its leading integers directly.
             NETW_MSG *r = make_msg_from_str(m);
             ASSERT_NE(r, nullptr);
             int v[4];
             for (int &x : v) ASSERT_EQ(get_int_from_msg(r, &x), 1);
             // The four leading ints are 3, then 17 from netw_set_user_id rather than any send
             // argument, then the 23 and 5 passed to netw_send_string_to.
             EXPECT_EQ(std::vector<int>(v, v + 4), std::vector<int>({3, 17, 23, 5}));  // id_from is the user id
             delete_msg(&r);
         }},
        {"string to all", [&] { return netw_send_string_to_all(from, name.s, chan.s, txt.s, 7); },
         [](N_STR *m) {
             NETW_MSG *r = make_msg_from_str(m);
             ASSERT_NE(r, nullptr);
             int v[4];
             for (int &x : v) ASSERT_EQ(get_int_from_msg(r, &x), 1);
             // With no target given, the target slot holds -1; the other slots match the
             // single-target case.
             EXPECT_EQ(std::vector<int>(v, v + 4), std::vector<int>({3, 17, -1, 7}));
             delete_msg(&r);
             int from_id, colour;
             NstrHolder n, c, t;
             // The same message also decodes through netw_get_string, whose text is the "hi" that
             // was sent.
             ASSERT_EQ(netw_get_string(m, &from_id, &n.s, &c.s, &t.s, &colour), 1);
             EXPECT_STREQ(t.s->data, "hi");
         }},
        {"quit", [&] { return netw_send_quit(from); }, [](N_STR *m) { EXPECT_EQ(netw_get_quit(m), 1); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.send(), 1);
        // Waits at most kWaitUs for the message; a null result means nothing arrived in time.
        NstrHolder got(netw_wait_msg(to, 1000, kWaitUs));
        ASSERT_NE(got.s, nullptr);
        c.check(got.s);
    }
    // A maker that fails queues nothing.
    EXPECT_EQ(netw_send_ident(from, 0, 1, nullptr, pass.s), 0);
    // A null network is refused before anything is built.
    EXPECT_EQ(netw_send_ping(nullptr, 5, 0, 0, 0), 0);
}

// Queue counts before and after the engines run show that sending is done by the engine thread,
// not by netw_send_*.
TEST(NetwExchange, QueueStatusCountsBothQueues) {
    NetwPair p;
    ASSERT_TRUE(p.ok());
    // 99 is a sentinel, so the zero checks prove the call really wrote both outputs.
    size_t to_send = 99, to_read = 99;
    ASSERT_EQ(netw_get_queue_status(p.client, &to_send, &to_read), 1);
    EXPECT_EQ(to_send, 0u);
    EXPECT_EQ(to_read, 0u);
    // Nothing sends yet: the queue holds them.
    for (int i = 0; i < 3; i++) ASSERT_EQ(netw_send_ping(p.client, 5, i, 0, 0), 1);
    ASSERT_EQ(netw_get_queue_status(p.client, &to_send, &to_read), 1);
    EXPECT_EQ(to_send, 3u);
    ASSERT_EQ(netw_start_thr_engine(p.server), 1);
    ASSERT_EQ(netw_start_thr_engine(p.client), 1);
    // Polls the server's read queue until all three pings have arrived; only then must the
    // client's send queue be empty.
    EXPECT_TRUE(qvtest::wait_until([&] { return netw_get_queue_status(p.server, &to_send, &to_read) && to_read == 3; }, qvtest::kWaitMs));
    ASSERT_EQ(netw_get_queue_status(p.client, &to_send, &to_read), 1);
    EXPECT_EQ(to_send, 0u);
    // A null network is refused with 0.
    EXPECT_EQ(netw_get_queue_status(nullptr, &to_send, &to_read), 0);
}

// ---------------------------------------------------------------- pool broadcast

TEST(NetwExchange, BroadcastReachesEveryMemberButTheSender) {
    EngineStar star(3);
    ASSERT_TRUE(star.ok(3));
    EXPECT_EQ(netw_pool_nbclients(star.pool), 3u);
    EXPECT_EQ(netw_pool_nbclients(nullptr), 0u);
    // The last ping argument comes back as netw_get_ping's fourth output, so 111 and 222 tell the
    // two broadcasts apart on arrival.
    NstrHolder first(netmsg_make_ping(5, 1, -1, 111));
    NstrHolder second(netmsg_make_ping(5, 0, -1, 222));
    // servers[0] is named as the sender, so it is skipped and clients[0] never receives 111.
    ASSERT_EQ(netw_pool_broadcast(star.pool, star.servers[0], first.s), 1);
    EXPECT_NE(first.s->data, nullptr);  // still the caller's
    // From nobody: every member, the first sender too.
    ASSERT_EQ(netw_pool_broadcast(star.pool, nullptr, second.s), 1);
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE("client " + std::to_string(i));
        std::vector<int> times;
        // Frames on one connection arrive in order: the sender's client's
        // first message is the second broadcast, so the first never came.
        for (size_t k = 0; k < (i == 0 ? 1u : 2u); k++) {
            NstrHolder got(netw_wait_msg(star.clients[i], 1000, kWaitUs));
            ASSERT_NE(got.s, nullptr);
            int t, f, to, tm;
            ASSERT_EQ(netw_get_ping(got.s, &t, &f, &to, &tm), 1);
            times.push_back(tm);
        }
        EXPECT_EQ(times, i == 0 ? std::vector<int>({222}) : std::vector<int>({111, 222}));
    }
    // A null pool and a null message are each refused with 0.
    EXPECT_EQ(netw_pool_broadcast(nullptr, nullptr, first.s), 0);
    EXPECT_EQ(netw_pool_broadcast(star.pool, nullptr, nullptr), 0);
}

// Members with a send queue limit and no engine: what they hold can be counted.
struct QueuePool {
    // Created in the member initializer, so the pool exists even if the constructor body returns
    // early, and the destructor always has a pool to destroy.
    NETWORK_POOL *pool = netw_new_pool(8);
    std::vector<NETWORK *> members;
    explicit QueuePool(size_t n) {
        for (size_t i = 0; i < n; i++) {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
            // The peer end is closed at once; nothing is ever written because no engine runs on
            // these members.
            close(sv[1]);
            NETWORK *m = netw_new(1, 1);
            if (!m) {
                close(sv[0]);
                return;
            }
            // The socket is handed to the record, so it is closed here only when netw_new fails.
            m->link.sock = sv[0];  // the record closes it
            members.push_back(m);
            EXPECT_EQ(netw_pool_add(pool, m), 1);
        }
    }
    ~QueuePool() {
        netw_destroy_pool(&pool);
        for (NETWORK *&m : members) netw_close(&m);
    }
    // Returns only the send-queue count; the read count is discarded.
    size_t queued(size_t i) const {
        size_t s = 0, r = 0;
        EXPECT_EQ(netw_get_queue_status(members[i], &s, &r), 1);
        return s;
    }
};

// A pool that cannot be read sends nothing and says so; a copy a full queue
// refuses is freed (the sanitizer build reports it otherwise).
TEST(NetwExchange, BroadcastFailuresAreReported) {
    NstrHolder msg(netmsg_make_quit_msg());
    {
        QueuePool qp(3);
        ASSERT_EQ(qp.members.size(), 3u);
        NstrHolder filler(netmsg_make_quit_msg());
        // A copy is queued because netw_add_msg takes what it is given, while filler keeps its own
        // string; with one queued message, member 1's queue is full.
        ASSERT_EQ(netw_add_msg(qp.members[1], nstrdup(filler.s)), 1);  // its queue is full now
        // The broadcast still reports 1 although member 1 refused its copy; member 1 stays at 1
        // queued message while the others go from 0 to 1.
        EXPECT_EQ(netw_pool_broadcast(qp.pool, nullptr, msg.s), 1);
        EXPECT_EQ(qp.queued(0), 1u);
        EXPECT_EQ(qp.queued(1), 1u);
        EXPECT_EQ(qp.queued(2), 1u);
    }
    QueuePool qp(2);
    ASSERT_EQ(qp.members.size(), 2u);
    {
        SCOPED_TRACE("the lock cannot be taken");
        LogCapture log;
        // The write lock is held by the test thread itself, so the broadcast's read lock on the
        // same thread fails instead of waiting.
        ASSERT_EQ(pthread_rwlock_wrlock(&qp.pool->rwlock), 0);  // this thread's read lock then fails
        EXPECT_EQ(netw_pool_broadcast(qp.pool, nullptr, msg.s), 0);
        // The member count also comes back as 0 while the lock cannot be taken.
        EXPECT_EQ(netw_pool_nbclients(qp.pool), 0u);
        ASSERT_EQ(pthread_rwlock_unlock(&qp.pool->rwlock), 0);
        EXPECT_TRUE(log.contains("while read locking pool->rwlock")) << log.text();
    }
    {
        SCOPED_TRACE("no table");
        LogCapture log;
        // The table pointer is saved and restored so the destructor frees the real table.
        HASH_TABLE *held = qp.pool->pool;
        qp.pool->pool = nullptr;
        EXPECT_EQ(netw_pool_broadcast(qp.pool, nullptr, msg.s), 0);
        qp.pool->pool = held;
        EXPECT_TRUE(log.contains("Error in ht_foreach, pool->pool is NULL")) << log.text();
    }
    {
        SCOPED_TRACE("a table of another mode");
        LogCapture log;
        // The mode is switched only for this call and restored at once, so the destructor sees a
        // classic table again; the log names the mode by its number.
        qp.pool->pool->mode = HASH_TRIE;
        EXPECT_EQ(netw_pool_broadcast(qp.pool, nullptr, msg.s), 0);
        qp.pool->pool->mode = HASH_CLASSIC;
        EXPECT_TRUE(log.contains("unsupportted mode 256")) << log.text();
    }
    // None of the three refused broadcasts queued anything.
    EXPECT_EQ(qp.queued(0), 0u);
    EXPECT_EQ(qp.queued(1), 0u);
}

// ---------------------------------------------------------------- text frame

TEST(NetwTextFrame, WrittenBytes) {
    // abc is a writable copy because send_php takes a non-const char pointer.
    char abc[] = "abc";
    struct Case {
        const char *name;
        int code;
        char *buf;
        int n;
        int result;
        const char *bytes;
    } cases[] = {
        {"code 200 and 'abc'", 200, abc, 3, 3, "0000000003200abc"},
        {"negative code", -5, abc, 0, 0, "0000000000-05"},
        {"smallest code", -99, abc, 1, 1, "0000000001-99a"},
        {"largest code", 999, abc, 2, 2, "0000000002999ab"},
        {"code 0, empty payload, no buffer", 0, nullptr, 0, 0, "0000000000000"},
        {"code of four digits", 1234, abc, 3, -1, ""},
        {"code below -99", -100, abc, 3, -1, ""},
        {"negative length", 200, abc, -1, -1, ""},
        {"no buffer for a payload", 200, nullptr, 3, -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The writer stays open so pending() returns only what send_php wrote and does not wait
        // for end of stream.
        FramePipe p("", false);
        EXPECT_EQ(send_php(p.sv[1], c.code, c.buf, c.n), c.result);
        EXPECT_EQ(p.pending(), c.bytes);
    }
    LogCapture log;
    FramePipe gone;
    // With the reading end closed, the first write of the head fails, and the log names that step.
    close(gone.sv[0]);
    gone.sv[0] = -1;
    EXPECT_EQ(send_php(gone.sv[1], 1, abc, 3), -1);
    EXPECT_TRUE(log.contains("sending Error -1 when sending head size, neterrno: ")) << log.text();
}

TEST(NetwTextFrame, ReadFramesAndRefusals) {
    struct Case {
        const char *name;
        std::string bytes;
        // 0 means no limit of its own; every case still has a 1 GiB cap (1073741824), even with
        // SIZE_MAX.
        size_t max_size;
        ssize_t result;
        int code;
        std::string payload;
        const char *log;      // expected in the log on a refusal
        // Proves the reader stopped before that part: a size over the limit is refused without
        // reading the code.
        const char *not_log;  // must not be: a part that must not have been read
    } cases[] = {
        {"code and payload", "0000000003200abc", 0, 3, 200, "abc", nullptr, nullptr},
        {"binary payload", std::string("0000000004007\0\n\xff" "a", 17), 0, 4, 7, std::string("\0\n\xff" "a", 4), nullptr, nullptr},
        {"negative code", "0000000000-05", 0, 0, -5, "", nullptr, nullptr},
        {"size 0 under a limit", "0000000000001", 10, 0, 1, "", nullptr, nullptr},
        {"size at the limit", "0000000010001abcdefghij", 10, 10, 1, "abcdefghij", nullptr, nullptr},
        {"size not a number", "00000000x5200", 0, -1, 0, "", "Size received is not a number on socket", nullptr},
        {"blank in the size", " 000000003200abc", 0, -1, 0, "", "Size received is not a number on socket", nullptr},
        {"code not a number", "00000000052x0", 0, -1, 0, "", "Code received is not a valid code on socket", nullptr},
        {"11 bytes over a limit of 10", "0000000011", 10, -1, 0, "", "Size received ( 11 ) is over the limit of 10 on socket",
         "head code"},
        {"2e9 bytes without a limit", "2000000000200", 0, -1, 0, "", "Size received ( 2000000000 ) is over the limit of 1073741824",
         "head code"},
        {"1 GiB + 1 under a larger limit", "1073741825200", SIZE_MAX, -1, 0, "",
         "Size received ( 1073741825 ) is over the limit of 1073741824", "head code"},
        {"exactly 1 GiB passes the size check", "10737418242x0", 0, -1, 0, "", "Code received is not a valid code", "over the limit"},
        {"head cut short", "000000000", 0, -1, 0, "", "receive 0 when reading head size", nullptr},
        {"code cut short", "000000000120", 0, -1, 0, "", "receive 0 when reading head code", nullptr},
        {"payload cut short", "0000000005200ab", 0, -1, 0, "", "receive 0 when reading message", nullptr},
        {"size 0, code 0, payload missing", "0000000001000", 0, -1, 0, "", "receive 0 when reading message", nullptr},
        // The code is three digits, or a minus and two digits, as send_php writes it.
        {"smallest code", "0000000000-99", 0, 0, -99, "", nullptr, nullptr},
        {"blank before the code", "0000000003 12abc", 0, -1, 0, "", "Code received is not a valid code on socket", "message"},
        {"plus sign in the code", "0000000003+12abc", 0, -1, 0, "", "Code received is not a valid code on socket", "message"},
        {"tabs before the code", "0000000003\t\t1abc", 0, -1, 0, "", "Code received is not a valid code on socket", "message"},
        {"blank and minus in the code", "0000000003 -1abc", 0, -1, 0, "", "Code received is not a valid code on socket", "message"},
        {"minus zero", "0000000003-00abc", 0, -1, 0, "", "Code received is not a valid code on socket", "message"},
        {"minus not first", "00000000031-2abc", 0, -1, 0, "", "Code received is not a valid code on socket", "message"},
        {"two minus signs", "0000000003--1abc", 0, -1, 0, "", "Code received is not a valid code on socket", "message"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        FramePipe p(c.bytes);
        int code = 12345;
        // A previous buffer is replaced (and freed) on success; on a failure
        // both outputs are left as they were.
        char *const before = static_cast<char *>(malloc(16));
        ASSERT_NE(before, nullptr);
        strcpy(before, "previous");
        char *buf = before;
        // On success the result is the payload length and buf points to a new buffer one byte
        // longer, ending in a NUL.
        const ssize_t r = recv_php_ex(p.sv[0], &code, &buf, c.max_size);
        EXPECT_EQ(r, c.result) << log.text();
        if (c.result >= 0) {
            EXPECT_EQ(code, c.code);
            ASSERT_NE(buf, nullptr);
            EXPECT_EQ(std::string(buf, (size_t)r), c.payload);
            EXPECT_EQ(buf[r], '\0');
        } else {
            EXPECT_TRUE(log.contains(c.log)) << log.text();
            EXPECT_EQ(code, 12345);
            // On a refusal buf still points to before, so the free below releases either the new
            // buffer or the old one and nothing leaks.
            EXPECT_EQ(buf, before);
            if (buf == before) { EXPECT_STREQ(buf, "previous"); }
        }
        if (c.not_log) { EXPECT_FALSE(log.contains(c.not_log)) << log.text(); }
        free(buf);
    }
    // The unlimited form is the same reader with only the 1 GiB cap.
    LogCapture log;
    FramePipe p("9999999999200");
    int code = 0;
    char *buf = nullptr;
    // The over-cap head is refused before anything is allocated, so buf stays null.
    EXPECT_EQ(recv_php(p.sv[0], &code, &buf), -1);
    EXPECT_EQ(buf, nullptr);
    EXPECT_TRUE(log.contains("Size received ( 9999999999 ) is over the limit of 1073741824"));
    // A null code pointer or a null buffer pointer is refused with -1.
    EXPECT_EQ(recv_php(p.sv[0], nullptr, &buf), -1);
    EXPECT_EQ(recv_php(p.sv[0], &code, nullptr), -1);
}

// A head announcing 1 GiB followed by a few bytes costs a few bytes: under an
// address-space limit far below 1 GiB the reader fails on the missing
// payload, not on its allocation. The sanitizers reserve terabytes of
// address space for their shadow memory, so no such limit can be set under them.
TEST(NetwTextFrame, AnnouncedSizeIsNotAllocatedBeforeItArrives) {
    // LeakSanitizer, AddressSanitizer and ThreadSanitizer need far more address space than the
    // limit allows.
    if (qvtest::kSanitized) GTEST_SKIP() << "an address-space limit cannot be set under a sanitizer";
    // The limit is set in a child process so it cannot affect the test runner.
    const std::string report = qvtest::report_from_child([] {
        long vm_kib = proc_kib(getpid(), "VmSize");
        if (vm_kib <= 0) return std::string("no VmSize");
        rlimit lim{};
        // The limit is the current size in bytes plus 256 MiB (256 << 20 = 268435456 bytes), well
        // below the 1073741824 a full-size allocation would need.
        lim.rlim_cur = lim.rlim_max = (rlim_t)vm_kib * 1024 + (rlim_t{256} << 20);
        if (setrlimit(RLIMIT_AS, &lim) != 0) return std::string("setrlimit failed");
        LogCapture log;
        // The head announces exactly 1 GiB, which passes the size cap, with code 200; only 100
        // bytes follow before end of stream.
        FramePipe p("1073741824200" + std::string(100, 'x'));
        int code = 0;
        char *buf = nullptr;
        const ssize_t r = recv_php_ex(p.sv[0], &code, &buf, 0);
        // The report names every outcome seen, so a mismatch shows whether the allocation failed
        // or a buffer was left behind.
        return "result " + std::to_string(r) + (log.contains("Could not allocate") ? " allocation failed" : "") +
               (log.contains("receive 0 when reading message") ? " payload missing" : "") + (buf ? " buffer left" : "");
    });
    EXPECT_EQ(report, "result -1 payload missing");
}

// The frame as Python reads and writes it from its description: our frames
// are answered with the payload reversed under the code plus one.
TEST(NetwTextFrame, AgainstAPythonPeer) {
    TempDir dir;
    const std::string port_file = dir.file("port"), out = dir.file("out");
    ChildProcess peer({QV_PYTHON, std::string(qvtest::source_dir()) + "/tests/scripts/text_frame_peer.py", port_file}, out);
    // The peer writes its port to the file once it listens; the test waits for that file before
    // connecting.
    ASSERT_TRUE(qvtest::wait_until([&] { return qvtest::exists(port_file); }, qvtest::kWaitMs));
    const int port = std::stoi(qvtest::read_file(port_file));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);

    std::string big(100000, '\0');
    // Within each block of 256 bytes, i * 7 takes every byte value once, so the payload holds
    // every byte value, zeros included, and spans many socket reads.
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i * 7 + i / 256);
    struct Case {
        int code;
        std::string payload;
        int reply_code;
        std::string line;  // what Python printed for it
    } cases[] = {
        {200, "abc", 201, "200 616263"},
        {-5, "", -4, "-5 -"},
        {998, std::string("\0\r\n", 3), 999, "998 000d0a"},
        {0, big, 1, "0 " + qvtest::hex(big)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        std::string payload = c.payload;
        // A writable copy is sent because send_php takes a non-const char pointer.
        ASSERT_EQ(send_php(fd, c.code, payload.data(), (int)payload.size()), (int)payload.size());
        int code = 0;
        char *buf = nullptr;
        const ssize_t r = recv_php(fd, &code, &buf);
        ASSERT_EQ(r, (ssize_t)payload.size());
        EXPECT_EQ(code, c.reply_code);
        EXPECT_EQ(std::string(buf, (size_t)r), std::string(payload.rbegin(), payload.rend()));
        free(buf);
    }
    close(fd);
    // Closing our end lets the peer finish; its output file is read only after it has exited, so
    // it is complete.
    ASSERT_TRUE(qvtest::wait_until([&] { return !peer.running(); }, qvtest::kWaitMs));
    std::string expected;
    for (const auto &c : cases) expected += c.line + "\n";
    EXPECT_EQ(qvtest::read_file(out), expected);
}

// ---------------------------------------------------------------- datagrams

TEST(NetwUdp, SendtoAndRecvfromAgainstSocat) {
    ASSERT_TRUE(qvtest::have_program("socat")) << "socat not installed (Debian package socat)";
    LogCapture log;
    std::unique_ptr<ChildProcess> echo;
    // Returns the echo's UDP port, or 0 if it could not be started.
    const int echo_port = qvtest::start_udp_echo(&echo);
    ASSERT_NE(echo_port, 0);
    const std::string port = std::to_string(echo_port);
    NETWORK *u = nullptr;
    // Port "0" gives the local socket a free port chosen by the system.
    ASSERT_EQ(netw_bind_udp(&u, "127.0.0.1", "0", 1), 1);
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons((uint16_t)std::stoi(port));
    dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char ping[] = "datagram ping";
    char back[64] = {};
    sockaddr_storage src{};
    // src_len is reset to the size of src before each recvfrom, since the call overwrites it with
    // the sender address length.
    socklen_t src_len = 0;
    // The length leaves out the trailing NUL, so 13 bytes are sent.
    ASSERT_EQ(netw_udp_sendto(u, ping, sizeof ping - 1, reinterpret_cast<sockaddr *>(&dest), sizeof dest), (ssize_t)(sizeof ping - 1));
    pollfd p{u->link.sock, POLLIN, 0};
    // poll bounds the wait for the echo, so a missing reply fails the test instead of blocking in
    // recvfrom.
    ASSERT_EQ(poll(&p, 1, qvtest::kWaitMs), 1);
    src_len = sizeof src;
    const ssize_t got = netw_udp_recvfrom(u, back, sizeof back, reinterpret_cast<sockaddr *>(&src), &src_len);
    ASSERT_GT(got, 0);
    EXPECT_EQ(std::string(back, (size_t)got), "datagram ping");
    ASSERT_EQ(src.ss_family, AF_INET);
    const auto *from = reinterpret_cast<const sockaddr_in *>(&src);
    // The reply must come from the echo's own port on loopback.
    EXPECT_EQ(ntohs(from->sin_port), std::stoi(port));
    EXPECT_EQ(ntohl(from->sin_addr.s_addr), INADDR_LOOPBACK);

    // A datagram longer than the buffer is cut to it.
    char longer[] = "0123456789abcdef";
    ASSERT_EQ(netw_udp_sendto(u, longer, 16, reinterpret_cast<sockaddr *>(&dest), sizeof dest), 16);
    char four[4];
    src_len = sizeof src;
    // Only 4 of the 16 echoed bytes fit in the buffer.
    ASSERT_EQ(netw_udp_recvfrom(u, four, 4, reinterpret_cast<sockaddr *>(&src), &src_len), 4);
    EXPECT_EQ(std::string(four, 4), "0123");

    // Length 0 is refused before any system call; so are missing arguments.
    const int errors = n_netw_get_error_count(u);
    EXPECT_EQ(netw_udp_sendto(u, ping, 0, reinterpret_cast<sockaddr *>(&dest), sizeof dest), -1);
    EXPECT_EQ(netw_udp_recvfrom(u, back, 0, nullptr, nullptr), -1);
    EXPECT_TRUE(log.contains("Sendto of 0 is unsupported."));
    EXPECT_TRUE(log.contains("Recvfrom of 0 is unsupported."));
    EXPECT_EQ(n_netw_get_error_count(u), std::min(errors + 2, NETW_ERR_RING));
    EXPECT_EQ(netw_udp_sendto(u, ping, 4, nullptr, 0), -1);
    EXPECT_EQ(netw_udp_sendto(nullptr, ping, 4, reinterpret_cast<sockaddr *>(&dest), sizeof dest), -1);
    // A failing system call is recorded.
    sockaddr_in6 wrong{};
    wrong.sin6_family = AF_INET6;
    EXPECT_EQ(netw_udp_sendto(u, ping, 4, reinterpret_cast<sockaddr *>(&wrong), sizeof wrong), -1);
    EXPECT_TRUE(log.contains("sendto Error: -1 , "));
    // netw_close closes the socket and sets u to null.
    netw_close(&u);
}
