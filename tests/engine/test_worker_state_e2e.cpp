// Presence, read state, profiles, safety numbers, delivery status, a peer's
// text dropped while blocked and a channel's name between
// workers through the server program on loopback, each worker with a data
// directory of its own and read only through its public functions.
#include "quorvane_safety.h"
#include "worker_node_support.h"

#include <csignal>

using namespace qvtest;
using namespace qvtest::node;

namespace {

bytes identity_of(Node &n) { return own_key(n, &quorvane_device_keys::identity_pub); }

std::string safety_of(Node &n, const bytes &conv) {
    char buf[72] = "";
    return quorvane_worker_safety_number(n.w.get(), conv.data(), buf, sizeof buf) == 0 ? buf : "";
}

// The conversation's peer as `n` sees it: online byte, or -1 while unknown.
int peer_online(Node &n, const bytes &conv) {
    pthread_mutex_lock(&n.w->mu);
    const bool listed = n.w->presence_count > 0;
    pthread_mutex_unlock(&n.w->mu);
    return listed ? quorvane_worker_conv_peer_online(n.w.get(), conv.data()) : -1;
}

std::string peer_name(Node &n, const bytes &conv) {
    char name[QV_MS_NAME_MAX + 1] = "", about[QV_MS_ABOUT_MAX + 1] = "";
    return quorvane_worker_conv_peer_profile(n.w.get(), conv.data(), name, sizeof name, about, sizeof about) == 1 ? name : "";
}

std::string member_name(Node &n, const bytes &conv, const uint8_t user[16]) {
    char name[QV_MS_NAME_MAX + 1] = "";
    return quorvane_worker_conv_member_name(n.w.get(), conv.data(), user, name, sizeof name) == 1 ? name : "";
}

// Where `n`'s device has taken the conversation's envelopes up to.
uint64_t sync_cursor(Node &n, const bytes &conv) {
    pthread_mutex_lock(&n.w->mu);
    const uint64_t at = n.w->ms ? quorvane_msgstore_sync_cursor(n.w->ms, conv.data()) : 0;
    pthread_mutex_unlock(&n.w->mu);
    return at;
}

constexpr long kTextFrameMin = 120;  // a text's frame on the wire: its envelope's header alone is 64

// amy and ben up, in amy's direct conversation with ben or her group with
// ben and cy (*CONV), where ben has her text "first".
void first_text(Node &amy, Node &ben, bool direct, bytes *conv) {
    for (Node *n : {&amy, &ben}) ASSERT_TRUE(n->up()) << n->cfg.user;
    *conv = direct ? amy.create({amy.member("ben", true)}) : amy.create({amy.member("ben", false), amy.member("cy", false)});
    ASSERT_EQ(quorvane_worker_send_text(amy.w.get(), conv->data(), "first"), 0);
    expect_texts(ben, *conv, amy.uid, {"first"});
}

}  // namespace

// A text mentioning the peer reaches its notification ring with its preview
// and counts as unread with the mention until read; the safety number is the
// same on both sides and the protocol's for the two identities; hiding
// presence reaches the peer during the session, showing it again too.
TEST(WorkerStateEndToEnd, NotesUnreadSafetyAndPresence) {
    ServerProc srv;
    TwoPeople two;
    ASSERT_TRUE(two.up(srv)) << two.why;
    Node &amy = *two.amy, &ben = *two.ben;
    bytes conv;
    ASSERT_TRUE(two.direct(&conv)) << two.why;

    ASSERT_EQ(quorvane_worker_send_text(amy.w.get(), conv.data(), "lunch at noon, @ben?"), 0);
    EXPECT_TRUE(ben.noted(conv, amy.uid, "lunch at noon"));
    int mentioned = 0;
    EXPECT_TRUE(wait_until([&] { return quorvane_worker_unread(ben.w.get(), conv.data(), &mentioned) == 1 && mentioned == 1; }, kWaitMs));
    ASSERT_EQ(quorvane_worker_send_text(amy.w.get(), conv.data(), "or one"), 0);
    EXPECT_TRUE(wait_until([&] { return quorvane_worker_unread(ben.w.get(), conv.data(), &mentioned) == 2; }, kWaitMs));
    EXPECT_EQ(mentioned, 1);
    EXPECT_EQ(quorvane_worker_mark_read_upto(ben.w.get(), conv.data()), 1);
    EXPECT_EQ(quorvane_worker_unread(ben.w.get(), conv.data(), &mentioned), 0u);
    EXPECT_EQ(mentioned, 0);
    EXPECT_EQ(quorvane_worker_unread(amy.w.get(), conv.data(), nullptr), 0u);  // our own texts never count

    // safety numbers
    std::string on_amy, on_ben;
    ASSERT_TRUE(wait_until(
        [&] {
            on_amy = safety_of(amy, conv);
            on_ben = safety_of(ben, conv);
            return !on_amy.empty() && !on_ben.empty();
        },
        kWaitMs));
    EXPECT_EQ(on_amy, on_ben);
    char want[72];
    const bytes amy_id = identity_of(amy), ben_id = identity_of(ben);
    ASSERT_EQ(quorvane_safety_number(amy_id.data(), amy.uid, ben_id.data(), ben.uid, want), 0);
    EXPECT_EQ(on_amy, want);

    // presence: amy hides, shows, hides again; ben sees each while both stay signed in
    EXPECT_EQ(quorvane_worker_presence_public(amy.w.get()), 1);
    quorvane_worker_set_presence_public(amy.w.get(), 0);
    EXPECT_TRUE(wait_until([&] { return peer_online(ben, conv) == 0; }, kWaitMs)) << "hiding did not reach the peer";
    quorvane_worker_set_presence_public(amy.w.get(), 1);
    EXPECT_TRUE(wait_until([&] { return peer_online(ben, conv) == 1; }, kWaitMs)) << "showing did not reach the peer";
    quorvane_worker_set_presence_public(amy.w.get(), 0);
    EXPECT_TRUE(wait_until([&] { return peer_online(ben, conv) == 0; }, kWaitMs));
    EXPECT_EQ(quorvane_worker_conv_peer_last_seen(ben.w.get(), conv.data()), 0u) << "a hidden user's last-seen time went out";
    EXPECT_EQ(status_of(amy.w.get()).code, QV_WS_CONNECTED);
}

// A delivered text still reads as delivered after 200 later sends pushed its
// result out of the 128-entry ring.
TEST(WorkerStateEndToEnd, DeliveredAfterTwoHundredLaterSends) {
    ServerProc srv;
    TwoPeople two;
    ASSERT_TRUE(two.up(srv)) << two.why;
    Node &amy = *two.amy, &ben = *two.ben;
    const bytes conv = amy.create({amy.member("ben", true)});
    size_t from = 0;
    ASSERT_EQ(quorvane_worker_send_text(amy.w.get(), conv.data(), "the first"), 0);
    const uint64_t first = amy.accepted(conv, &from);
    EXPECT_EQ(quorvane_worker_send_status(amy.w.get(), conv.data(), first), 1);
    constexpr int LATER = 200;
    for (int i = 0; i < LATER; i++) ASSERT_EQ(quorvane_worker_send_text(amy.w.get(), conv.data(), ("later " + std::to_string(i)).c_str()), 0);
    // every later send delivered, read through the readers alone (the ring is not drained)
    ASSERT_TRUE(wait_until(
        [&] {
            size_t done = 0;
            for (const quorvane_ms_msgrec &m : amy.messages(conv))
                if (std::memcmp(m.author, amy.uid, 16) == 0 && quorvane_worker_send_status(amy.w.get(), conv.data(), m.msg_id) == 1) done++;
            return done == LATER + 1;
        },
        4 * kWaitMs));
    pthread_mutex_lock(&amy.w->mu);
    bool ringed = false;
    for (size_t i = 0; i < amy.w->send_count; i++) {
        const qv_wsend_result &r = amy.w->send_ring[(amy.w->send_head + i) % QV_WSEND_RING];
        ringed = ringed || (r.counter == first && std::memcmp(r.conv_id, conv.data(), 16) == 0);
    }
    const size_t count = amy.w->send_count;
    pthread_mutex_unlock(&amy.w->mu);
    EXPECT_EQ(count, QV_WSEND_RING);
    EXPECT_FALSE(ringed) << "the first send's result should have left the ring";
    EXPECT_EQ(quorvane_worker_send_status(amy.w.get(), conv.data(), first), 1);
    expect_texts(ben, conv, amy.uid, [&] {
        std::vector<std::string> want{"the first"};
        for (int i = 0; i < LATER; i++) want.push_back("later " + std::to_string(i));
        return want;
    }());
}

// A read mark set on one device reaches the account's other device; a new
// profile reaches the members of every conversation, and in a group it names
// the member, never the group.
TEST(WorkerStateEndToEnd, ReadMarksBetweenOwnDevicesAndProfiles) {
    ServerProc srv;
    Registered &people = registered({"amy", "ben", "cy"});
    ASSERT_TRUE(people.start(srv));
    Node amy(srv, "amy", people), ben(srv, "ben", people), cy(srv, "cy", people);
    for (Node *n : {&amy, &ben, &cy}) ASSERT_TRUE(n->up()) << n->cfg.user;
    // ben's second device: the same account signing in from a data directory of its own
    Node ben2(srv, "ben");
    ben2.cfg.c.register_ = 0;
    ASSERT_TRUE(ben2.up());
    EXPECT_EQ(hex(ben2.uid, 16), hex(ben.uid, 16));

    const bytes dm = amy.create({amy.member("ben", true)});
    const bytes group = amy.create({amy.member("ben", false), amy.member("cy", false)});
    for (Node *n : {&ben, &ben2}) ASSERT_TRUE(wait_until([&] { return n->knows(dm) && n->knows(group); }, kWaitMs)) << n->cfg.user;
    ASSERT_TRUE(wait_until([&] { return cy.knows(group); }, kWaitMs));
    ASSERT_EQ(quorvane_worker_send_text(amy.w.get(), dm.data(), "one"), 0);
    ASSERT_EQ(quorvane_worker_send_text(amy.w.get(), dm.data(), "two"), 0);
    for (Node *n : {&ben, &ben2})
        EXPECT_TRUE(wait_until([&] { return quorvane_worker_unread(n->w.get(), dm.data(), nullptr) == 2; }, kWaitMs)) << "device " << n->dir.path;

    const uint32_t epoch = quorvane_worker_read_marks_epoch(ben2.w.get());
    ASSERT_EQ(quorvane_worker_mark_read_upto(ben.w.get(), dm.data()), 1);
    EXPECT_TRUE(wait_until([&] { return quorvane_worker_unread(ben2.w.get(), dm.data(), nullptr) == 0; }, kWaitMs))
        << "the other device did not learn the read mark";
    EXPECT_TRUE(wait_until([&] { return quorvane_worker_read_marks_epoch(ben2.w.get()) != epoch; }, kWaitMs));

    // amy renames herself: the direct conversation's peer and both groups' member names follow
    ASSERT_EQ(quorvane_worker_set_self_profile(amy.w.get(), "Amy Archer", "climbs"), 0);
    for (Node *n : {&ben, &ben2}) {
        EXPECT_TRUE(wait_until([&] { return peer_name(*n, dm) == "Amy Archer"; }, kWaitMs)) << n->dir.path;
        EXPECT_TRUE(wait_until([&] { return member_name(*n, group, amy.uid) == "Amy Archer"; }, kWaitMs)) << n->dir.path;
    }
    EXPECT_TRUE(wait_until([&] { return member_name(cy, group, amy.uid) == "Amy Archer"; }, kWaitMs));
    char shown[64];
    // the group has no name of its own: it is not shown under the member who spoke
    for (Node *n : {&ben, &cy}) {
        EXPECT_EQ(peer_name(*n, group), "") << n->cfg.user;
        const int r = quorvane_worker_conv_display(n->w.get(), group.data(), shown, sizeof shown);
        EXPECT_TRUE(r == -1 || std::string(shown) != "Amy Archer") << n->cfg.user;
    }
    ASSERT_EQ(quorvane_worker_conv_display(ben.w.get(), dm.data(), shown, sizeof shown), 0);
    EXPECT_STREQ(shown, "Amy Archer");
}

// A text ben sends while amy has him blocked is dropped on her side: after
// she unblocks him, opens the conversation (its back-fill included) and reads
// it, her receipt never covers that text, and ben's bubble of it never reads
// as read.
TEST(WorkerStateEndToEnd, AReceiptNeverCoversATextDroppedWhileBlocked) {
    ServerProc srv;
    TwoPeople two;
    ASSERT_TRUE(two.up(srv)) << two.why;
    Node &amy = *two.amy, &ben = *two.ben;
    bytes dm;
    ASSERT_TRUE(two.direct(&dm)) << two.why;
    size_t from = 0;
    ASSERT_EQ(quorvane_worker_send_text(ben.w.get(), dm.data(), "before"), 0);
    const uint64_t before = ben.accepted(dm, &from);
    expect_texts(amy, dm, ben.uid, {"before"});

    ASSERT_EQ(quorvane_worker_set_blocked(amy.w.get(), dm.data(), 1), 0);
    const uint64_t cursor = sync_cursor(amy, dm);
    ASSERT_EQ(quorvane_worker_send_text(ben.w.get(), dm.data(), "while blocked"), 0);
    const uint64_t dropped = ben.accepted(dm, &from);
    ASSERT_TRUE(wait_until([&] { return sync_cursor(amy, dm) > cursor; }, kWaitMs)) << "amy's device never passed the dropped text";
    ASSERT_EQ(quorvane_worker_set_blocked(amy.w.get(), dm.data(), 0), 0);

    int running = 0, complete = 0;
    ASSERT_EQ(quorvane_worker_backfill(amy.w.get(), dm.data()), 0);
    ASSERT_TRUE(wait_until([&] { return quorvane_worker_backfill_state(amy.w.get(), dm.data(), &running, &complete, nullptr) == 0 && !running; }, kWaitMs));
    ASSERT_EQ(quorvane_worker_mark_read(amy.w.get(), dm.data()), 0);
    ASSERT_TRUE(wait_until([&] { return quorvane_worker_conv_read_cursor(ben.w.get(), dm.data()) >= before; }, kWaitMs))
        << "amy's receipt never came";
    EXPECT_EQ(amy.texts_by(dm, ben.uid), std::vector<std::string>{"before"});
    EXPECT_LT(quorvane_worker_conv_read_cursor(ben.w.get(), dm.data()), dropped) << "the dropped text reads as read";
}

// amy's text leaves while the server is stopped, and her worker's process
// is killed before any answer could come: her store keeps the text
// "sending". The server then delivers it; ben reads it, and his receipt finds
// no device of hers. Her next run sends it again under its counter: the
// server takes it, ben keeps one copy and says again that he read it. Over a
// device session and over a group's key alike.
TEST(WorkerStateEndToEnd, ATextAKilledRunLeftSendingGoesAgainAndIsReadOnce) {
    for (const bool direct : {true, false}) {
        SCOPED_TRACE(direct ? "a direct conversation" : "a group");
        ServerProc srv;
        Registered &people = registered({"amy", "ben", "cy"});
        ASSERT_TRUE(people.start(srv));
        Node amy(srv, "amy", people), ben(srv, "ben", people);
        bytes conv;
        ASSERT_NO_FATAL_FAILURE(first_text(amy, ben, direct, &conv));
        // no other worker runs in this process while the child is made
        amy.w.reset();
        ben.w.reset();

        const std::string up = amy.dir.file("up"), go = amy.dir.file("go");
        bool paused = false;
        long before = -1;
        ASSERT_TRUE(kill_child_when(
            [&] {
                WorkerPtr w = amy.cfg.start();
                if (!w || !wait_code(w.get(), QV_WS_CONNECTED, kWaitMs)) return;
                write_file(up, "1");
                if (!wait_until([&] { return !read_file(go).empty(); }, kWaitMs)) return;
                (void)quorvane_worker_send_text(w.get(), conv.data(), "in doubt");
                for (;;) pause();  // killed with its worker running
            },
            [&] {
                if (!paused) {
                    if (read_file(up).empty()) return false;
                    paused = kill(srv.proc->pid, SIGSTOP) == 0;
                    before = received_unread(srv.port);
                    write_file(go, "1");
                    return false;
                }
                return before >= 0 && received_unread(srv.port) >= before + kTextFrameMin;
            }));
        ASSERT_EQ(kill(srv.proc->pid, SIGCONT), 0);

        ASSERT_TRUE(ben.up());
        expect_texts(ben, conv, amy.uid, {"first", "in doubt"});
        ASSERT_EQ(quorvane_worker_mark_read_upto(ben.w.get(), conv.data()), 1);
        ASSERT_EQ(quorvane_worker_mark_read(ben.w.get(), conv.data()), 0);
        ben.w.reset();  // his receipt went to no device of amy's, or never left
        ASSERT_TRUE(ben.up());

        ASSERT_TRUE(amy.up());
        quorvane_ms_msgrec mine{};
        for (const quorvane_ms_msgrec &m : amy.messages(conv))
            if (std::memcmp(m.author, amy.uid, 16) == 0 && shown(m) == "in doubt") mine = m;
        ASSERT_NE(mine.msg_id, 0u) << "amy's copy of the text is gone";
        EXPECT_TRUE(wait_until([&] { return quorvane_worker_send_status(amy.w.get(), conv.data(), mine.msg_id) == 1; }, kWaitMs))
            << "never settled as taken";
        EXPECT_TRUE(wait_until([&] { return quorvane_worker_conv_read_cursor(amy.w.get(), conv.data()) >= mine.msg_id; }, kWaitMs))
            << "ben's read never came again";
        EXPECT_EQ(ben.texts_by(conv, amy.uid), (std::vector<std::string>{"first", "in doubt"}));
    }
}

// amy's text leaves while the server is stopped, and her worker gives the
// silent connection up by its answer bound while the text waits unanswered
// at the server's end. Nobody knows yet whether it arrives, so it stays
// "sending", not "failed": the server does deliver it once it goes on. The
// next run sends it again under its counter; ben keeps one copy and her
// store settles to taken. Over a device session and over a group's key.
TEST(WorkerStateEndToEnd, ATextAnEndedConnectionLeftUnansweredGoesAgainAndArrivesOnce) {
    for (const bool direct : {true, false}) {
        SCOPED_TRACE(direct ? "a direct conversation" : "a group");
        ServerProc srv;
        Registered &people = registered({"amy", "ben", "cy"});
        ASSERT_TRUE(people.start(srv));
        Node amy(srv, "amy", people), ben(srv, "ben", people);
        amy.cfg.c.answer_timeout_ms = 3000;
        bytes conv;
        ASSERT_NO_FATAL_FAILURE(first_text(amy, ben, direct, &conv));
        ben.w.reset();  // what reaches the server's end while it is stopped is amy's alone

        ASSERT_EQ(kill(srv.proc->pid, SIGSTOP), 0);
        const long before = received_unread(srv.port);
        ASSERT_EQ(quorvane_worker_send_text(amy.w.get(), conv.data(), "in doubt"), 0);
        const bool reached = wait_until([&] { return before >= 0 && received_unread(srv.port) >= before + kTextFrameMin; }, kWaitMs);
        const bool given_up = wait_code(amy.w.get(), QV_WS_RETRYING, kWaitMs);
        quorvane_ms_msgrec mine{};
        for (const quorvane_ms_msgrec &m : amy.messages(conv))
            if (std::memcmp(m.author, amy.uid, 16) == 0 && shown(m) == "in doubt") mine = m;
        const int while_stopped = mine.msg_id ? quorvane_worker_send_status(amy.w.get(), conv.data(), mine.msg_id) : -9;
        ASSERT_EQ(kill(srv.proc->pid, SIGCONT), 0);
        ASSERT_TRUE(reached) << "the text never reached the server's end";
        ASSERT_TRUE(given_up) << status_of(amy.w.get()).text;
        ASSERT_NE(mine.msg_id, 0u) << "amy's copy of the text is gone";
        EXPECT_EQ(while_stopped, -1) << "an unanswered text reads as settled (0 failed, 1 taken)";

        EXPECT_TRUE(wait_until([&] { return quorvane_worker_send_status(amy.w.get(), conv.data(), mine.msg_id) == 1; }, kWaitMs))
            << "never settled as taken";
        amy.drain();
        for (const SendResult &r : amy.results) EXPECT_EQ(r.ok, 1) << "a failure reported for message " << r.counter;
        // the envelopes reach ben in the server's order: one sent after the
        // settled text comes after both of its copies
        ASSERT_EQ(quorvane_worker_send_text(amy.w.get(), conv.data(), "after"), 0);
        ASSERT_TRUE(ben.up());
        expect_texts(ben, conv, amy.uid, {"first", "in doubt", "after"});
    }
}

// A channel ben makes and names on his second device, which stops right
// after: his first device shows it under its name.
TEST(WorkerStateEndToEnd, AChannelNamedOnAnotherDeviceJustBeforeItStopsKeepsItsName) {
    ServerProc srv;
    Registered &people = registered({"ben"});
    ASSERT_TRUE(people.start(srv));
    Node ben(srv, "ben", people);
    ASSERT_TRUE(ben.up());
    Node ben2(srv, "ben");
    ben2.cfg.c.register_ = 0;
    ASSERT_TRUE(ben2.up());
    const bytes channel = random_bytes(16), key = random_bytes(32);
    ASSERT_EQ(quorvane_worker_create_channel(ben2.w.get(), channel.data(), key.data(), 1, nullptr, 0, nullptr), 0);
    ASSERT_EQ(quorvane_worker_set_group_name(ben2.w.get(), channel.data(), "Harbour"), 0);
    ASSERT_TRUE(wait_until([&] { return ben2.group_name(channel) == "Harbour"; }, kWaitMs));
    ben2.w.reset();  // stopped
    EXPECT_TRUE(wait_until([&] { return ben.group_name(channel) == "Harbour"; }, kWaitMs))
        << "ben's first device: \"" << ben.group_name(channel) << "\", knows it: " << ben.knows(channel) << " key " << [&] {
               uint8_t k[32];
               pthread_mutex_lock(&ben.w->mu);
               const int r = quorvane_msgstore_get_conv(ben.w->ms, channel.data(), k);
               const size_t un = quorvane_msgstore_unopened_kept(ben.w->ms, channel.data());
               pthread_mutex_unlock(&ben.w->mu);
               return std::to_string(r) + " same " + std::to_string(r == 1 && std::memcmp(k, key.data(), 32) == 0) + " unopened " + std::to_string(un);
           }();
}
