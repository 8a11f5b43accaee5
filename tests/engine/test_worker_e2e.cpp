// Workers end to end through the server program on loopback: each worker with
// a data directory of its own, driven only through the public functions, its
// store read through the test hook. Direct conversations, groups, commands
// queued while off-line, the queue's limit, and a restart on the same data.
#include "worker_node_support.h"

using namespace qvtest;
using namespace qvtest::node;

// Texts, a reply, an edit, a reaction and a deletion in a direct conversation
// whose peer came from a prekey bundle asked through the worker; each side's
// store, notification ring and send-result ring show them. Stopped and started
// on the same data, a worker signs in with its key store, keeps its history
// and goes on sending.
TEST(WorkerEndToEnd, DirectConversation) {
    ServerProc srv;
    TwoPeople two;
    ASSERT_TRUE(two.up(srv)) << two.why;
    Node &amy = *two.amy, &ben = *two.ben;

    bytes conv;
    ASSERT_TRUE(two.direct(&conv)) << two.why;
    size_t amy_from = 0, ben_from = 0;
    ASSERT_EQ(quorvane_worker_send_text(amy.w.get(), conv.data(), "hello ben"), 0);
    const uint64_t hello = amy.accepted(conv, &amy_from);
    ASSERT_EQ(quorvane_worker_send_text(amy.w.get(), conv.data(), "this one goes"), 0);
    const uint64_t goes = amy.accepted(conv, &amy_from);
    expect_texts(ben, conv, amy.uid, {"hello ben", "this one goes"});
    EXPECT_TRUE(ben.noted(conv, amy.uid, "hello ben"));

    ASSERT_EQ(quorvane_worker_send_reply(ben.w.get(), conv.data(), amy.uid, hello, "hi amy"), 0);
    const uint64_t reply = ben.accepted(conv, &ben_from);
    expect_texts(amy, conv, ben.uid, {"hi amy"});
    EXPECT_TRUE(amy.noted(conv, ben.uid, "hi amy"));
    quorvane_ms_msgrec rec{};
    ASSERT_TRUE(amy.find(conv, ben.uid, reply, &rec));
    uint8_t quoted[16];
    uint64_t quoted_counter = 0;
    const char *t = nullptr;
    size_t tl = 0;
    ASSERT_EQ(rec.type, kTypeReply);
    ASSERT_EQ(quorvane_msg_reply_decode(reinterpret_cast<const uint8_t *>(rec.text), rec.text_len, quoted, &quoted_counter, &t, &tl), 0);
    EXPECT_EQ(hex(quoted, 16), hex(amy.uid, 16));
    EXPECT_EQ(quoted_counter, hello);
    EXPECT_EQ(std::string(t, tl), "hi amy");

    ASSERT_EQ(quorvane_worker_send_edit(amy.w.get(), conv.data(), nullptr, hello, "hello ben, edited"), 0);
    amy.accepted(conv, &amy_from);
    ASSERT_EQ(quorvane_worker_react(ben.w.get(), conv.data(), amy.uid, nullptr, hello, "thumbsup", 1), 0);
    ben.accepted(conv, &ben_from);
    ASSERT_EQ(quorvane_worker_delete_message(amy.w.get(), conv.data(), amy.uid, nullptr, goes), 0);
    amy.accepted(conv, &amy_from);

    for (Node *n : {&amy, &ben}) {
        SCOPED_TRACE(n->cfg.user);
        EXPECT_TRUE(wait_until(
            [&] {
                quorvane_ms_msgrec e{}, d{};
                return n->find(conv, amy.uid, hello, &e) && e.edited && n->find(conv, amy.uid, goes, &d) &&
                       d.type == QV_MSG_DELETE && n->reactions(conv, amy.uid, hello, "thumbsup") == 1;
            },
            kWaitMs));
        quorvane_ms_msgrec e{};
        ASSERT_TRUE(n->find(conv, amy.uid, hello, &e));
        EXPECT_EQ(std::string(e.text, e.text_len), "hello ben, edited");
        EXPECT_EQ(n->texts_by(conv, amy.uid), std::vector<std::string>{"hello ben, edited"});
        EXPECT_EQ(n->texts_by(conv, ben.uid), std::vector<std::string>{"hi amy"});
    }
    for (const SendResult &r : amy.results) EXPECT_EQ(r.ok, 1);
    for (const SendResult &r : ben.results) EXPECT_EQ(r.ok, 1);

    const std::string uid_before = hex(amy.uid, 16);
    const size_t held = amy.messages(conv).size();
    amy.w.reset();
    ASSERT_TRUE(amy.up());
    EXPECT_EQ(hex(amy.uid, 16), uid_before);
    EXPECT_EQ(amy.messages(conv).size(), held);
    EXPECT_EQ(amy.texts_by(conv, ben.uid), std::vector<std::string>{"hi amy"});
    amy.results.clear();
    amy_from = 0;
    ASSERT_EQ(quorvane_worker_send_text(amy.w.get(), conv.data(), "back again"), 0);
    amy.accepted(conv, &amy_from);
    expect_texts(ben, conv, amy.uid, {"hello ben, edited", "back again"});
}

// A group of three under one conversation key: every text reaches both other
// members, once.
TEST(WorkerEndToEnd, GroupOfThree) {
    ServerProc srv;
    Registered &people = registered({"amy", "ben", "cy"});
    ASSERT_TRUE(people.start(srv));
    Node amy(srv, "amy", people), ben(srv, "ben", people), cy(srv, "cy", people);
    for (Node *n : {&amy, &ben, &cy}) ASSERT_TRUE(n->up()) << n->cfg.user;
    const bytes conv = amy.create({amy.member("ben", false), amy.member("cy", false)});

    for (Node *n : {&amy, &ben, &cy}) {
        // ben and cy learn of the conversation from its key frame; wait for it before sending
        ASSERT_TRUE(wait_until([&] { return n->knows(conv); }, kWaitMs)) << n->cfg.user;
    }
    for (Node *n : {&amy, &ben, &cy}) {
        size_t from = 0;
        ASSERT_EQ(quorvane_worker_send_text(n->w.get(), conv.data(), ("from " + n->cfg.user).c_str()), 0);
        n->accepted(conv, &from);
    }
    for (Node *reader : {&amy, &ben, &cy}) {
        for (Node *author : {&amy, &ben, &cy}) {
            SCOPED_TRACE(reader->cfg.user + " reads " + author->cfg.user);
            expect_texts(*reader, conv, author->uid, {"from " + author->cfg.user});
            if (reader != author) {
                EXPECT_TRUE(reader->noted(conv, author->uid, "from " + author->cfg.user));
            }
        }
    }
}

// Commands queued while the sender is off-line stay queued and go out in order
// once it is back; the queue refuses the 257th and takes commands again after
// a pass.
TEST(WorkerEndToEnd, OfflineQueueKeepsOrderAndItsLimit) {
    ServerProc srv;
    TwoPeople two;
    ASSERT_TRUE(two.up(srv)) << two.why;
    Node &amy = *two.amy, &ben = *two.ben;
    const bytes conv = amy.create({amy.member("ben", false)});
    size_t from = 0;
    ASSERT_EQ(quorvane_worker_send_text(amy.w.get(), conv.data(), "before"), 0);
    const uint64_t before = amy.accepted(conv, &from);
    expect_texts(ben, conv, amy.uid, {"before"});

    ASSERT_NE(srv.stop(), -1);
    ASSERT_TRUE(wait_until([&] { return status_of(amy.w.get()).code != QV_WS_CONNECTED; }, kWaitMs));
    quorvane_worker_set_online(amy.w.get(), 0);

    std::vector<std::string> want{"before, edited"};
    for (size_t i = 0; i < QV_WCMD_QUEUE_MAX - 1; i++) {
        if (i == 100) {
            ASSERT_EQ(quorvane_worker_send_edit(amy.w.get(), conv.data(), nullptr, before, "before, edited"), 0);
            continue;
        }
        want.push_back("queued " + std::to_string(i));
        ASSERT_EQ(quorvane_worker_send_text(amy.w.get(), conv.data(), want.back().c_str()), 0) << i;
    }
    ASSERT_EQ(quorvane_worker_sync(amy.w.get()), 0);  // the 256th
    EXPECT_EQ(quorvane_worker_send_text(amy.w.get(), conv.data(), "one too many"), -1);
    amy.drain();
    EXPECT_EQ(amy.results.size(), 1u) << "a queued command was applied or failed while off-line";

    ASSERT_TRUE(srv.start(true));
    quorvane_worker_set_online(amy.w.get(), 1);
    ASSERT_TRUE(wait_code(amy.w.get(), QV_WS_CONNECTED, kWaitMs));
    // a pass took commands off the queue: it takes new ones again
    ASSERT_TRUE(wait_until([&] { return quorvane_worker_send_text(amy.w.get(), conv.data(), "after") == 0; }, kWaitMs));
    want.push_back("after");

    std::vector<std::string> got;
    wait_until(
        [&] {
            got = ben.texts_by(conv, amy.uid);
            return got.size() >= want.size();
        },
        kWaitMs);
    EXPECT_EQ(got, want);
    amy.drain();  // the ring keeps the newest 128 when nobody reads it: the count is not checked
    EXPECT_TRUE(std::all_of(amy.results.begin(), amy.results.end(), [](const SendResult &r) { return r.ok == 1; }));
}

// The screens get the bundle they asked for, not the account's own that the
// sign-in asked for, and a direct conversation made from a bundle they took
// starts a device session with the peer's device.
TEST(WorkerEndToEnd, PrekeySlotAndDirectSessions) {
    ServerProc srv;
    TwoPeople two;
    ASSERT_TRUE(two.up(srv)) << two.why;
    Node &amy = *two.amy, &ben = *two.ben;
    ASSERT_EQ(quorvane_worker_request_prekeys_for_dm(amy.w.get(), "ben"), 0);
    std::vector<std::string> takers;
    quorvane_prekey_reply r{};
    ASSERT_TRUE(wait_until(
        [&] {
            if (quorvane_worker_take_prekeys(amy.w.get(), &r) != 1) return false;
            takers.push_back(hex(r.user_id, 16));
            return std::memcmp(r.user_id, ben.uid, 16) == 0;
        },
        kWaitMs));
    EXPECT_EQ(takers, std::vector<std::string>{hex(ben.uid, 16)}) << "a bundle we did not ask for came first";

    quorvane_member m{};
    quorvane_cs_peer_from_prekeys(&m, &r);
    const bytes conv = amy.create({m});
    ASSERT_TRUE(wait_until([&] { return amy.knows(conv); }, kWaitMs));
    std::pair<const bytes *, size_t> k{&conv, 0};
    quorvane_worker_test_with_store(
        amy.w.get(),
        [](quorvane_msgstore *ms, void *u) {
            auto *k = static_cast<std::pair<const bytes *, size_t> *>(u);
            k->second = ms ? quorvane_msgstore_ratchet_devices(ms, k->first->data(), nullptr, 0) : 0;
        },
        &k);
    EXPECT_EQ(k.second, 1u) << "no device session with ben's device";
}
