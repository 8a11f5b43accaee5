// A member who changes a group's key as fast as the server takes it: the
// server program over TLS on loopback, two workers (the sender and a reader
// that was away meanwhile) and the flooding member as a raw device. The
// server takes the member's changes up to its bound and refuses the rest;
// the reader, back, finds texts under keys it never saw, asks for them
// again, and opens every one.
#include "relay_support.h"
#include "worker_node_support.h"

#include "quorvane_crypto.h"
#include "server_handlers.h"

using namespace qvtest::node;

namespace {

// Fixed: the bound's minute holds however slow the machine runs.
const Knobs kClock{{"QVS_TEST_CLOCK_MS", "1700000000000"}};

struct Flooder : qvrelay::RawMember {
    Flooder() : RawMember("rae") {}
    // Frame `type` (24 create, 17 group key) for the members under `key`;
    // the key the server's answer holds for this device.
    bytes send_key(uint8_t type, const bytes &conv, const bytes &key, const std::vector<quorvane_member> &members) {
        if (!dev->c.send(type, qvrelay::conv_payload(conv, key, members))) return {};
        const bytes info = dev->c.read_type(151);
        const bytes sealed = qvrelay::find(info, QVS_TAG_SEALED_KEY);
        bytes held(32);
        size_t n = 0;
        if (qvrelay::find(info, QVS_TAG_CONV_ID) != conv ||
            quorvane_open(acct.first.x_priv, sealed.data(), sealed.size(), held.data(), held.size(), &n) != 0 || n != 32)
            return {};
        return held;
    }
};

}  // namespace

TEST(WorkerRekeyFlood, AMemberAtTheServersBoundLosesNoOtherMembersText) {
    ServerProc srv(kClock);
    Registered &people = registered({"amy", "cy"}, kClock);
    ASSERT_TRUE(people.start(srv));
    Node amy(srv, "amy", people), cy(srv, "cy", people);
    ASSERT_TRUE(amy.up());
    ASSERT_TRUE(cy.up());
    Flooder rae;
    ASSERT_TRUE(rae.up(srv));
    const std::vector<quorvane_member> members = {rae.self(), cy.member("amy", false), amy.member("cy", false)};
    const bytes conv = random_bytes(16), first = random_bytes(32);
    ASSERT_EQ(hex(rae.send_key(24, conv, first, members)), hex(first));
    for (Node *n : {&amy, &cy}) ASSERT_TRUE(wait_until([&] { return n->knows(conv); }, kWaitMs)) << n->cfg.user;

    // cy away; rae changes the key before each of amy's texts, and amy seals
    // each under the newest key she holds.
    cy.w.reset();
    constexpr int kTexts = 24;
    size_t amy_from = 0;
    int taken = 0;
    std::vector<std::string> said;
    for (int i = 0; i < kTexts; i++) {
        const bytes next = random_bytes(32);
        const bytes held = rae.send_key(17, conv, next, members);
        ASSERT_EQ(held.size(), 32u) << i;
        taken += held == next;
        said.push_back("text " + std::to_string(i));
        ASSERT_EQ(quorvane_worker_send_text(amy.w.get(), conv.data(), said.back().c_str()), 0);
        amy.accepted(conv, &amy_from);
    }
    EXPECT_EQ(taken, static_cast<int>(QVS_REKEYS_PER_MINUTE)) << "the server took more key changes than its bound";

    // cy back: the sync brings only the newest key; what amy sealed under the
    // ones between opens once cy asked again and amy answered.
    ASSERT_TRUE(cy.up());
    std::vector<std::string> got;
    wait_until(
        [&] {
            got = cy.texts_by(conv, amy.uid);
            return got.size() >= said.size();
        },
        2 * kWaitMs);
    EXPECT_EQ(got, said) << "texts of amy's never opened at cy";
}
