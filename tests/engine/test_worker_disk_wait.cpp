// The screens' readers and the disk: a command that changes the store (a
// send's new counter, a group's name, leaving a group) has its files written
// without the worker's locks, so a reader that comes while such a write is
// held up returns at once and already sees the change; and a message under a
// new counter never leaves before the counter is on disk (a writer killed
// inside that write has sent nothing that a later counter could repeat, and
// a send whose counter cannot be written is reported failed, unsent).
// Workers and the server program on loopback; the store's write hook holds
// or ends the writing thread inside the file write.
#include "worker_node_support.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace qvtest;
using namespace qvtest::node;

namespace {

// Holds the first write of one file that carries a change, once armed,
// until released. `carries` runs on the writing thread, the store's owner.
struct WriteHold {
    std::vector<std::string> paths;
    std::function<bool()> carries;
    std::mutex m;
    std::condition_variable cv;
    bool armed = false, held = false, released = false;

    static void hook(const char *p, void *user) {
        auto *h = static_cast<WriteHold *>(user);
        std::unique_lock<std::mutex> g(h->m);
        if (!h->armed || std::find(h->paths.begin(), h->paths.end(), p) == h->paths.end() || !h->carries()) return;
        h->armed = false;
        h->held = true;
        h->cv.notify_all();
        h->cv.wait(g, [&] { return h->released; });
    }
    void arm(std::vector<std::string> files, std::function<bool()> carrying) {
        std::lock_guard<std::mutex> g(m);
        paths = std::move(files);
        carries = std::move(carrying);
        armed = true;
        held = released = false;
    }
    bool is_held() {
        std::lock_guard<std::mutex> g(m);
        return held;
    }
    void release() {
        std::lock_guard<std::mutex> g(m);
        released = true;
        armed = false;
        cv.notify_all();
    }
};

// Runs `fn` on another thread while the hold keeps a writer inside its
// write, then lets the writer go; whether `fn` returned meanwhile.
template <class F> bool returns_while_held(WriteHold &hold, F &&fn) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        fn();
        done = true;
    });
    const bool returned = wait_until([&] { return done.load(); }, kWaitMs);
    hold.release();
    t.join();
    return returned;
}

struct HookScope {
    explicit HookScope(WriteHold *h) { quorvane_msgstore_test_write_hook(WriteHold::hook, h); }
    ~HookScope() { quorvane_msgstore_test_write_hook(nullptr, nullptr); }
    HookScope(const HookScope &) = delete;
    HookScope &operator=(const HookScope &) = delete;
};

// The conversation list is written whole, or its changes appended to the log.
std::vector<std::string> list_files(const Node &n) { return {n.cfg.msgstore + "/convs.dat", n.cfg.msgstore + "/convs.log"}; }

// The worker's store, for reads on its own thread (in a write hook).
quorvane_msgstore *store_of(quorvane_worker *w) {
    quorvane_msgstore *out = nullptr;
    quorvane_worker_test_with_store(w, [](quorvane_msgstore *ms, void *u) { *static_cast<quorvane_msgstore **>(u) = ms; }, &out);
    return out;
}

// The conversation as the store holds it in memory (null when it does not).
const quorvane_ms_conv *conv_in(const quorvane_msgstore *ms, const uint8_t conv[16]) {
    for (size_t i = 0; i < quorvane_msgstore_conv_count(ms); i++) {
        const quorvane_ms_conv *c = quorvane_msgstore_conv_at(ms, i);
        if (c && std::memcmp(c->id, conv, 16) == 0) return c;
    }
    return nullptr;
}
bool held_in(const quorvane_msgstore *ms, const uint8_t conv[16]) { return conv_in(ms, conv) != nullptr; }
uint64_t counter_in(const quorvane_msgstore *ms, const uint8_t conv[16]) {
    const quorvane_ms_conv *c = conv_in(ms, conv);
    return c ? c->send_counter : 0;
}

// The same, read on another thread under the worker's locks.
uint64_t counter_seen(Node &n, const bytes &conv) {
    struct {
        const uint8_t *conv;
        uint64_t counter;
    } seen{conv.data(), 0};
    quorvane_worker_test_with_store(
        n.w.get(),
        [](quorvane_msgstore *s, void *u) {
            auto *v = static_cast<decltype(seen) *>(u);
            v->counter = counter_in(s, v->conv);
        },
        &seen);
    return seen.counter;
}

}  // namespace

// The server and two accounts on it (registered once a stage), each with
// its worker signed in.
class WorkerDiskWait : public ::testing::Test {
protected:
    // Before the workers: their threads may still be inside the hook when a
    // case ends, and are joined when the workers go.
    WriteHold hold;
    HookScope hook_{&hold};
    ServerProc srv;
    TwoPeople two;
    std::optional<Node> &amy_ = two.amy, &ben_ = two.ben;
    void SetUp() override { ASSERT_TRUE(two.up(srv)) << two.why; }
    // A case that ended early may have left the hold armed or holding: the
    // workers' joins would wait for it forever instead of the case failing.
    void TearDown() override { hold.release(); }
};

// Each command writes the conversation list; while that write is held inside
// the file write, the mutex-only getter and the store readers on another
// thread return, and the store already shows the change. Once let go, the
// change reaches the other member.
TEST_F(WorkerDiskWait, ReadersReturnWhileACommandsWriteIsHeld) {
    Node &amy = *amy_, &ben = *ben_;

    struct Case {
        const char *name;
        std::function<int(quorvane_worker *, const bytes &)> command;
        std::function<bool(const quorvane_msgstore *, const bytes &, uint64_t counter_before)> carries;  // the store in memory has it
        std::function<bool(Node &, const bytes &)> shows;        // what amy's readers show once the command applied
        std::function<bool(Node &, Node &, const bytes &)> seen;  // ben has it, after the write was let go (waited for)
    };
    const Case cases[] = {
        {"a text",
         [](quorvane_worker *w, const bytes &c) { return quorvane_worker_send_text(w, c.data(), "held up"); },
         [](const quorvane_msgstore *ms, const bytes &c, uint64_t before) { return counter_in(ms, c.data()) > before; },
         [](Node &a, const bytes &c) {
             const auto t = a.texts_by(c, a.uid);
             return std::find(t.begin(), t.end(), "held up") != t.end();
         },
         [](Node &a, Node &b, const bytes &c) {
             return wait_until([&] { return b.texts_by(c, a.uid) == std::vector<std::string>{"set up", "held up"}; }, kWaitMs);
         }},
        {"a group name",
         [](quorvane_worker *w, const bytes &c) { return quorvane_worker_set_group_name(w, c.data(), "held name"); },
         [](const quorvane_msgstore *ms, const bytes &c, uint64_t) {
             char name[QV_MS_LABEL_MAX + 1] = "";
             return quorvane_msgstore_get_group_name(ms, c.data(), name, sizeof name) >= 0 && std::string(name) == "held name";
         },
         [](Node &a, const bytes &c) { return a.group_name(c) == "held name"; },
         [](Node &, Node &b, const bytes &c) { return wait_until([&] { return b.group_name(c) == "held name"; }, kWaitMs); }},
        {"leaving the group",
         [](quorvane_worker *w, const bytes &c) { return quorvane_worker_group_leave(w, c.data()); },
         [](const quorvane_msgstore *ms, const bytes &c, uint64_t) { return !held_in(ms, c.data()); },
         [](Node &a, const bytes &c) { return !a.knows(c); },
         [](Node &, Node &, const bytes &) { return true; }},
    };

    const quorvane_msgstore *ms = store_of(amy.w.get());
    ASSERT_NE(ms, nullptr);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const bytes conv = amy.create({amy.member("ben", false)});  // a bundle's one-time prekey serves one conversation
        ASSERT_EQ(quorvane_worker_send_text(amy.w.get(), conv.data(), "set up"), 0);
        ASSERT_TRUE(wait_until([&] { return ben.knows(conv) && !ben.texts_by(conv, amy.uid).empty(); }, kWaitMs));

        size_t from = 0;
        amy.accepted(conv, &from);  // the set-up text's counter is on disk
        hold.arm(list_files(amy), [&k, ms, conv, c = counter_seen(amy, conv)] { return k.carries(ms, conv, c); });
        ASSERT_EQ(k.command(amy.w.get(), conv), 0);
        ASSERT_TRUE(wait_until([&] { return hold.is_held(); }, kWaitMs)) << "the list was never written";

        std::atomic<bool> done{false};
        bool got_status = false, shows = false;
        std::thread reader([&] {
            quorvane_worker_status s{};
            got_status = quorvane_worker_get(amy.w.get(), &s) == 0;
            // the command applied before its write: a reader must see it
            // without waiting for the write (it may come in the pass after)
            shows = wait_until([&] { return k.shows(amy, conv); }, kWaitMs);
            done = true;
        });
        const bool returned = wait_until([&] { return done.load(); }, kWaitMs);
        EXPECT_TRUE(hold.is_held());
        hold.release();
        reader.join();
        EXPECT_TRUE(returned) << "a reader waited for the held write";
        EXPECT_TRUE(got_status);
        EXPECT_TRUE(shows);
        EXPECT_TRUE(k.seen(amy, ben, conv));
    }
}

// A worker started again publishes fresh prekeys, whose private parts it
// writes first. While that write is held, a getter on another thread returns
// and the worker is not yet reported connected: whoever acts on "connected"
// (a peer asking for this account's bundle) must find the published keys
// already sent. Once let go, the worker connects.
TEST_F(WorkerDiskWait, ConnectedOnlyOnceWhatTheStartWroteIsOnDisk) {
    Node &amy = *amy_;
    amy.w.reset();
    hold.arm({amy.cfg.msgstore + "/prekeys.dat"}, [] { return true; });
    amy.w = amy.cfg.start();
    ASSERT_TRUE(amy.w);
    const bool was_held = wait_until([&] { return hold.is_held(); }, kWaitMs);
    quorvane_worker_status seen{};
    const bool returned = returns_while_held(hold, [&] { seen = status_of(amy.w.get()); });
    ASSERT_TRUE(was_held) << "the published prekeys were never written";
    EXPECT_TRUE(returned) << "a getter waited for the held write";
    EXPECT_NE(seen.code, QV_WS_CONNECTED) << "reported connected before the published prekeys were written and sent";
    EXPECT_TRUE(wait_code(amy.w.get(), QV_WS_CONNECTED, kWaitMs));
}

namespace {

// An own message in the conversation carries the "sent" mark in memory.
bool sent_mark_in(const quorvane_msgstore *ms, const bytes &conv, const uint8_t own[16]) {
    quorvane_ms_msgrec rec{};
    for (size_t i = 0; quorvane_msgstore_msg_at(ms, conv.data(), i, &rec) == 0; i++)
        if (std::memcmp(rec.author, own, 16) == 0 && rec.send_status == 2) return true;
    return false;
}

// The same, read under the worker's locks from another thread.
bool sent_mark_seen(Node &n, const bytes &conv) {
    struct Seen {
        const bytes *conv;
        const uint8_t *own;
        bool marked;
    } seen{&conv, n.uid, false};
    quorvane_worker_test_with_store(
        n.w.get(),
        [](quorvane_msgstore *s, void *u) {
            auto *v = static_cast<Seen *>(u);
            v->marked = s && sent_mark_in(s, *v->conv, v->own);
        },
        &seen);
    return seen.marked;
}

// Lets the batch of received messages go at the case's end, however it ends.
struct BatchLetGo {
    ~BatchLetGo() { qv_worker_batch_held_open = false; }
};

}  // namespace

// A send's result reaches the screens only once the mark it reports is on
// disk: while the message file that carries "sent" is held inside its write,
// the result ring gives nothing; let go, it gives the result. Shown before,
// a worker killed then would come back with the message not marked sent.
// A batch of received messages that is open when the result comes (a stream
// that goes on, or an answer read between two pumps) notes the mark in
// memory and writes it only at its end: the result waits for that end too.
TEST_F(WorkerDiskWait, SendResultOnlyOnceItsMarkIsOnDisk) {
    Node &amy = *amy_;
    const quorvane_msgstore *ms = store_of(amy.w.get());
    ASSERT_NE(ms, nullptr);
    BatchLetGo let_go;
    for (const bool batch_open : {false, true}) {
        SCOPED_TRACE(batch_open ? "a batch of received messages open" : "no batch open");
        const bytes conv = amy.create({amy.member("ben", false)});
        hold.arm({amy.cfg.msgstore + "/m_" + hex(conv.data(), 16) + ".dat"}, [&] { return sent_mark_in(ms, conv, amy.uid); });
        qv_worker_batch_held_open = batch_open;
        ASSERT_EQ(quorvane_worker_send_text(amy.w.get(), conv.data(), "marked"), 0);
        if (batch_open) {
            ASSERT_TRUE(wait_until([&] { return sent_mark_seen(amy, conv); }, kWaitMs)) << "the server never took the send";
            EXPECT_FALSE(hold.is_held()) << "the batch wrote while held open";
            EXPECT_EQ(quorvane_worker_poll_send_result(amy.w.get(), nullptr, nullptr, nullptr), 0)
                << "the result came while its mark waited in the open batch";
            qv_worker_batch_held_open = false;
        }
        const bool was_held = wait_until([&] { return hold.is_held(); }, kWaitMs);
        int polled = -1;
        const bool returned =
            returns_while_held(hold, [&] { polled = quorvane_worker_poll_send_result(amy.w.get(), nullptr, nullptr, nullptr); });
        ASSERT_TRUE(was_held) << "the sent mark was never written";
        EXPECT_TRUE(returned) << "the poll waited for the held write";
        EXPECT_EQ(polled, 0) << "the result came before its mark was on disk";
        size_t from = 0;
        amy.accepted(conv, &from);
    }
}

namespace {

struct KillAt {
    std::vector<std::string> paths;
    std::string mark;
    const quorvane_msgstore *ms = nullptr;
    uint8_t conv[16] = {};
    uint64_t before = 0;
};

}  // namespace

// A worker killed while the list with a send's new counter is being written
// (after its bytes, before the sync) has sent nothing under that counter:
// started again on the same data, it sends under the counter the disk held,
// and the other member gets that message, not taken for a copy of one it
// never saw.
TEST_F(WorkerDiskWait, KilledInsideTheCounterWriteSentNothing) {
    Node &amy = *amy_, &ben = *ben_;
    const bytes conv = amy.create({amy.member("ben", false)});
    ASSERT_EQ(quorvane_worker_send_text(amy.w.get(), conv.data(), "first"), 0);
    expect_texts(ben, conv, amy.uid, {"first"});
    // no thread of ours may run when the child is forked
    amy.w.reset();
    ben.w.reset();

    KillAt at;
    at.paths = list_files(amy);
    at.mark = amy.dir.file("held");
    std::memcpy(at.conv, conv.data(), 16);
    const pid_t pid = fork();
    if (pid == 0) {
        WorkerPtr w = amy.cfg.start();
        if (!w || !wait_code(w.get(), QV_WS_CONNECTED, kWaitMs)) _exit(3);
        quorvane_worker_test_with_store(
            w.get(),
            [](quorvane_msgstore *ms, void *u) {
                auto *k = static_cast<KillAt *>(u);
                k->ms = ms;
                k->before = counter_in(ms, k->conv);
            },
            &at);
        // the worker's own thread writes: the store is its to read there
        quorvane_msgstore_test_write_hook(
            [](const char *p, void *u) {
                auto *k = static_cast<KillAt *>(u);
                if (std::find(k->paths.begin(), k->paths.end(), p) == k->paths.end() || counter_in(k->ms, k->conv) <= k->before)
                    return;
                write_file(k->mark, "1");
                for (;;) pause();
            },
            &at);
        if (quorvane_worker_send_text(w.get(), at.conv, "lost") != 0) _exit(4);
        for (;;) pause();
    }
    ASSERT_GT(pid, 0);
    const bool held = wait_until([&] { return !read_file(at.mark).empty(); }, kWaitMs);
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(held) << "the send's counter was never written";
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);

    ASSERT_TRUE(ben.up());
    ASSERT_TRUE(amy.up());
    ASSERT_EQ(quorvane_worker_send_text(amy.w.get(), conv.data(), "after"), 0);
    size_t from = 0;
    amy.accepted(conv, &from);
    expect_texts(ben, conv, amy.uid, {"first", "after"});
}

// A send whose conversation list cannot be written (a directory takes the
// name of its temporary, or of its log) is reported failed and never reaches the other
// member; once the list can be written again, the next send goes under a
// counter of its own and arrives. The name is taken inside the write that
// carries the send's counter: taken before, another write of the list (a
// cursor, a label) could meet it first, end the run before the send was
// applied, and leave the send queued until the disk heals, as when offline.
TEST_F(WorkerDiskWait, SendWhoseCounterCannotBeWrittenNeverLeaves) {
    Node &amy = *amy_, &ben = *ben_;
    const quorvane_msgstore *ms = store_of(amy.w.get());
    ASSERT_NE(ms, nullptr);
    const bytes conv = amy.create({amy.member("ben", false)});
    ASSERT_EQ(quorvane_worker_send_text(amy.w.get(), conv.data(), "set up"), 0);
    size_t from = 0;
    amy.accepted(conv, &from);
    const uint64_t before = counter_seen(amy, conv);
    hold.arm(list_files(amy), [ms, conv, before] { return counter_in(ms, conv.data()) > before; });
    ASSERT_EQ(quorvane_worker_send_text(amy.w.get(), conv.data(), "never"), 0);
    ASSERT_TRUE(wait_until([&] { return hold.is_held(); }, kWaitMs)) << "the send's counter was never written";
    // a whole list's held write gives up its temporary's name, which its
    // rename and every later write of the list then find taken; a change
    // held before it is appended finds a directory where the log was
    unlink((amy.cfg.msgstore + "/convs.dat.tmp").c_str());
    std::optional<ListBlocker> blocked;
    blocked.emplace(amy.cfg.msgstore);
    hold.release();
    bool failed = false;
    EXPECT_TRUE(wait_until(
        [&] {
            amy.drain();
            for (; from < amy.results.size(); from++)
                if (amy.results[from].conv == hex(conv.data(), 16)) failed = amy.results[from].ok == 0;
            return failed;
        },
        kWaitMs));
    blocked.reset();
    ASSERT_TRUE(wait_code(amy.w.get(), QV_WS_CONNECTED, kWaitMs));
    ASSERT_EQ(quorvane_worker_send_text(amy.w.get(), conv.data(), "later"), 0);
    amy.accepted(conv, &from);
    expect_texts(ben, conv, amy.uid, {"set up", "later"});
}

namespace {

// What one worker's statuses said while its store could not be written.
struct BlockedLog {
    static inline std::atomic<const quorvane_worker *> ignore{nullptr};  // the other worker
    static inline std::atomic<bool> blocked{false}, told{false}, connected_blocked{false};
    static void listen(const quorvane_worker *w, int32_t code, const char *text) {
        if (w == ignore.load() || !blocked.load()) return;
        if (code == QV_WS_RETRYING && std::strstr(text, QV_W_STORE_UNWRITTEN_TEXT)) told = true;
        if (code == QV_WS_CONNECTED) connected_blocked = true;
    }
};

}  // namespace

// A start whose published prekeys cannot be written (their temporary name is
// taken by a directory) keeps them queued: the worker tells why and is never
// connected while the name is taken, however often it tries. Once the name
// is free the queued file lands and the worker connects; started again from
// what is on disk, it opens a new member's first message.
TEST_F(WorkerDiskWait, KeysThatCannotBeWrittenStayQueuedAndLandBeforeConnected) {
    Node &amy = *amy_, &ben = *ben_;
    amy.w.reset();
    const std::string prekeys = amy.cfg.msgstore + "/prekeys.dat", blocker = prekeys + ".tmp";
    const std::string before = read_file(prekeys);
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
    BlockedLog::ignore = ben.w.get();
    BlockedLog::blocked = true;
    StatusWatch::get().set_listener(BlockedLog::listen);
    struct Unlisten {
        ~Unlisten() { StatusWatch::get().set_listener(nullptr); }
    } unlisten;
    amy.w = amy.cfg.start();
    ASSERT_TRUE(amy.w);
    EXPECT_TRUE(wait_until([&] { return BlockedLog::told.load(); }, kWaitMs)) << "last status: " << status_of(amy.w.get()).text;
    // a second try, told again, while the name is still taken
    BlockedLog::told = false;
    EXPECT_TRUE(wait_until([&] { return BlockedLog::told.load(); }, kWaitMs));
    EXPECT_EQ(read_file(prekeys), before);
    BlockedLog::blocked = false;
    ASSERT_EQ(rmdir(blocker.c_str()), 0);
    ASSERT_TRUE(wait_code(amy.w.get(), QV_WS_CONNECTED, kWaitMs));
    EXPECT_FALSE(BlockedLog::connected_blocked) << "connected while its prekeys were not on disk";
    EXPECT_NE(read_file(prekeys), before) << "the queued prekeys never landed";

    amy.w.reset();
    ASSERT_TRUE(amy.up());
    const bytes conv = ben.create({ben.member("amy", false)});
    ASSERT_EQ(quorvane_worker_send_text(ben.w.get(), conv.data(), "after the retry"), 0);
    expect_texts(amy, conv, ben.uid, {"after the retry"});
}
