// Strangers put a user into 150 conversations of 64 members each, through
// the server program over TLS on loopback: 63 raw accounts, each adding at
// most three (one may add 256 members a minute), with the user's key sealed
// to its device as a client seals it. The user's worker takes every one
// with its 64 members, once; a friend's text sent right after the last was
// accepted reaches the user's store; and all of it is there again after the
// worker starts anew. How soon the friend's text arrives is
// bench_stranger_flood's figure.
#include "relay_support.h"
#include "worker_node_support.h"

#include "server_handlers.h"

#include <map>
#include <set>

using namespace qvtest::node;

namespace {

constexpr size_t kConvs = 150, kStrangers = QVS_CONV_MEMBERS_MAX - 1;

// The member count of every conversation the worker holds, by id.
std::map<std::string, size_t> members_held(Node &n) {
    std::map<std::string, size_t> out;
    quorvane_worker_test_with_store(
        n.w.get(),
        [](quorvane_msgstore *ms, void *u) {
            auto *o = static_cast<std::map<std::string, size_t> *>(u);
            for (size_t i = 0; ms && i < quorvane_msgstore_conv_count(ms); i++) {
                const uint8_t *id = quorvane_msgstore_conv_at(ms, i)->id;
                (*o)[hex(id, 16)] += quorvane_msgstore_member_count(ms, id);
            }
        },
        &out);
    return out;
}

}  // namespace

TEST(StrangerFlood, AFriendsTextArrivesAfter150ConversationsOf64Members) {
    ServerProc srv;
    Registered &people = registered({"vic", "fri"});
    ASSERT_TRUE(people.start(srv));
    Node vic(srv, "vic", people), fri(srv, "fri", people);
    ASSERT_TRUE(vic.up());
    ASSERT_TRUE(fri.up());
    const bytes dm = fri.create({fri.member("vic", false)});
    ASSERT_EQ(quorvane_worker_send_text(fri.w.get(), dm.data(), "before"), 0);
    expect_texts(vic, dm, fri.uid, {"before"});

    // the strangers, registered raw (a fixed auth value: no scrypt each), and vic
    std::vector<std::unique_ptr<qvrelay::Account>> strangers;
    std::vector<quorvane_member> members;
    for (size_t i = 0; i < kStrangers; i++) {
        strangers.push_back(std::make_unique<qvrelay::Account>("stranger" + std::to_string(i), bytes(32, uint8_t(0x20 + i))));
        qvrelay::Account &a = *strangers.back();
        ASSERT_EQ(qvrelay::reg(srv, a, a.first, a.auth), 0) << a.name;
        qvrelay::Dev d(srv, a, a.first);
        ASSERT_EQ(d.c.user_id.size(), 16u);
        members.push_back(qvrelay::member_of(a, d.c.user_id, {&a.first}));
    }
    members.push_back(fri.member("vic", false));
    ASSERT_EQ(members.size(), QVS_CONV_MEMBERS_MAX);

    // each stranger signs in, makes its conversations, waits for the server to take them and leaves
    std::vector<bytes> convs;
    for (size_t s = 0; s < kStrangers && convs.size() < kConvs; s++) {
        qvrelay::Account &a = *strangers[s];
        qvrelay::Dev d(srv, a, a.first);
        d.sync();  // the answers (151) go to devices that have synced
        std::set<std::string> asked;
        for (size_t j = s; j < kConvs; j += kStrangers) {
            convs.push_back(random_bytes(16));
            asked.insert(hex(convs.back()));
            ASSERT_TRUE(d.c.send(24, qvrelay::conv_payload(convs.back(), random_bytes(32), members)));
        }
        while (!asked.empty()) {
            const bytes f = d.c.read_type(151);
            ASSERT_FALSE(f.empty()) << a.name << ": the server did not take its conversations";
            asked.erase(hex(qvrelay::find(f, QVS_TAG_CONV_ID)));
        }
    }
    ASSERT_EQ(convs.size(), kConvs);

    ASSERT_EQ(quorvane_worker_send_text(fri.w.get(), dm.data(), "after the strangers"), 0);
    std::vector<std::string> got;
    EXPECT_TRUE(wait_until(
        [&] {
            got = vic.texts_by(dm, fri.uid);
            return got.size() >= 2;
        },
        4 * kWaitMs))
        << "the friend's text never arrived";
    EXPECT_EQ(got, (std::vector<std::string>{"before", "after the strangers"}));

    for (const bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "started anew" : "running");
        std::map<std::string, size_t> held;
        wait_until(
            [&] {
                held = members_held(vic);
                return held.size() >= kConvs + 1;
            },
            4 * kWaitMs);
        EXPECT_EQ(held.size(), kConvs + 1) << "conversations missing, or one held twice";
        for (const bytes &c : convs) EXPECT_EQ(held[hex(c)], QVS_CONV_MEMBERS_MAX) << hex(c);
        EXPECT_EQ(vic.texts_by(dm, fri.uid), (std::vector<std::string>{"before", "after the strangers"}));
        if (!restarted) {
            vic.w.reset();
            ASSERT_TRUE(vic.up());
        }
    }
}
