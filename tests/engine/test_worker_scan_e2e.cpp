// The maintenance scans between workers through the server program on
// loopback, each worker with a data directory of its own: the account's own
// devices paired into a direct message by the self scan (the device with the
// lower key starts, so the higher one never does), and a relink that reaches
// a peer's new device after waits the engine's clock measures.
#include "session_support.h"
#include "worker_node_support.h"

using namespace qvtest;
using namespace qvtest::node;

namespace {

bytes device_key(Node &n) { return own_key(n, &quorvane_device_keys::device_x25519_pub); }

// Whether `n` holds a device session with `device` in the conversation.
bool holds_session(Node &n, const bytes &conv, const bytes &device) {
    struct Ctx {
        const bytes *conv, *device;
        bool held;
    } ctx{&conv, &device, false};
    quorvane_worker_test_with_store(
        n.w.get(),
        [](quorvane_msgstore *ms, void *u) {
            auto *c = static_cast<Ctx *>(u);
            c->held = ms && quorvane_msgstore_has_ratchet(ms, c->conv->data(), c->device->data()) == 1;
        },
        &ctx);
    return ctx.held;
}

bool shows(Node &n, const bytes &conv, const uint8_t author[16], const std::string &text) {
    return wait_until(
        [&] {
            const std::vector<std::string> got = n.texts_by(conv, author);
            return std::find(got.begin(), got.end(), text) != got.end();
        },
        kWaitMs);
}

template <class T> T under_mu(Node &n, T (*read)(const quorvane_worker *)) {
    pthread_mutex_lock(&n.w->mu);
    const T v = read(n.w.get());
    pthread_mutex_unlock(&n.w->mu);
    return v;
}

TEST(WorkerScanEndToEnd, OwnDevicesPairedByTheLowerKey) {
    ServerProc srv;
    TwoPeople two;
    ASSERT_TRUE(two.up(srv)) << two.why;
    Node &amy = *two.amy, &ben = *two.ben, ben2(srv, "ben");
    ben2.cfg.c.register_ = 0;
    ASSERT_TRUE(ben2.up());
    const bool first_lower = device_key(ben) < device_key(ben2);
    Node &lo = first_lower ? ben : ben2, &hi = first_lower ? ben2 : ben;
    const bytes lo_dev = device_key(lo), hi_dev = device_key(hi);

    // The lower key's device is away while the direct message starts: the
    // higher one sees both devices and the conversation, and must leave the
    // pair to the other.
    lo.w.reset();
    const bytes dm = amy.create({amy.member("ben", true)});
    ASSERT_TRUE(wait_until([&] { return hi.knows(dm); }, kWaitMs));
    ASSERT_EQ(quorvane_worker_send_text(amy.w.get(), dm.data(), "hello"), 0);
    ASSERT_TRUE(shows(hi, dm, amy.uid, "hello"));
    ASSERT_TRUE(wait_until([&] { return under_mu<size_t>(hi, [](const quorvane_worker *w) { return w->self.device_count; }) == 2; },
                           kWaitMs));
    // three of its scans (one each two seconds) go by with everything in place
    for (int scans = 0; scans < 3; scans++) {
        const uint64_t next = under_mu<uint64_t>(hi, [](const quorvane_worker *w) { return w->self.next_scan_ms; });
        ASSERT_TRUE(wait_until(
            [&] { return under_mu<uint64_t>(hi, [](const quorvane_worker *w) { return w->self.next_scan_ms; }) != next; }, kWaitMs));
    }
    EXPECT_FALSE(holds_session(hi, dm, lo_dev)) << "the device with the higher key started the pair";

    // Back, the lower one pairs; each device's sends then reach the other.
    ASSERT_TRUE(lo.up());
    EXPECT_TRUE(wait_until([&] { return holds_session(lo, dm, hi_dev) && holds_session(hi, dm, lo_dev); }, kWaitMs))
        << "the devices were never paired";
    ASSERT_EQ(quorvane_worker_send_text(lo.w.get(), dm.data(), "from the lower"), 0);
    EXPECT_TRUE(shows(hi, dm, ben.uid, "from the lower"));
    EXPECT_TRUE(shows(amy, dm, ben.uid, "from the lower"));
    ASSERT_EQ(quorvane_worker_send_text(hi.w.get(), dm.data(), "from the higher"), 0);
    EXPECT_TRUE(shows(lo, dm, ben.uid, "from the higher"));
    EXPECT_TRUE(shows(amy, dm, ben.uid, "from the higher"));
}

// ben's new device first publishes no prekeys (the server's write of them
// fails), so amy's relink finds it in ben's bundle without a way to start a
// session: she asks again after 5, 10, 20, 40, 60 and 60 seconds of the
// engine's clock, never sooner. Once the device's prekeys are there the next
// attempt starts the session, and amy's texts reach the new device.
TEST(WorkerScanEndToEnd, RelinkReachesANewDeviceAfterItsWaits) {
    ServerProc srv;
    srv.env["QVS_TEST_STORE_FAULTS"] = srv.dir.file("faults");
    std::optional<FakeClock> clock;  // set once the people are registered (if this process does it) on the real clock
    TwoPeople two;
    ASSERT_TRUE(two.start(srv)) << two.why;
    clock.emplace();
    Node &amy = *two.amy, &ben = *two.ben, ben2(srv, "ben");
    ASSERT_TRUE(two.sign_in()) << two.why;
    bytes dm;
    ASSERT_TRUE(two.direct(&dm)) << two.why;
    ASSERT_EQ(quorvane_worker_send_text(amy.w.get(), dm.data(), "one"), 0);
    ASSERT_TRUE(shows(ben, dm, amy.uid, "one"));

    ASSERT_NO_FATAL_FAILURE(arm_store_faults(srv, "prekeys_put 0 1000\n"));
    ben2.cfg.c.register_ = 0;
    ASSERT_TRUE(ben2.up());
    const bytes new_dev = device_key(ben2);
    const auto retries = [](const quorvane_worker *w) { return uint64_t{w->relink.retries}; };
    const auto allowed = [](const quorvane_worker *w) { return w->relink.next_allowed_ms; };
    const auto in_flight = [](const quorvane_worker *w) { return uint64_t(w->relink.in_flight); };
    const auto self_next = [](const quorvane_worker *w) { return w->self.next_scan_ms; };
    // amy learns of the device at her next sync
    ASSERT_EQ(quorvane_worker_sync(amy.w.get()), 0);
    const uint64_t waits[] = {5000, 10000, 20000, 40000, 60000, 60000};
    for (size_t k = 0; k < std::size(waits); k++) {
        // the clock moves a second at a time until the attempt was answered
        ASSERT_TRUE(wait_until(
            [&] {
                if (under_mu<uint64_t>(amy, retries) > k) return true;
                clock->advance(1000);
                return false;
            },
            kWaitMs))
            << "attempt " << k + 1 << " never came (a session held: " << holds_session(amy, dm, new_dev) << ")";
        const uint64_t next = under_mu<uint64_t>(amy, allowed), now = g_fake_now.load();
        EXPECT_GE(next, now - 1000 + waits[k]) << "after attempt " << k + 1;
        EXPECT_LE(next, now + waits[k]) << "after attempt " << k + 1;
        EXPECT_FALSE(holds_session(amy, dm, new_dev));
        // just short of the wait a pass of the loop makes no attempt: the
        // self scan, which runs after the relink's in the same pass, shows
        // the pass went by at that time
        g_fake_now = next - 1;
        ASSERT_TRUE(wait_until([&] { return under_mu<uint64_t>(amy, self_next) >= next - 1 + 2000; }, kWaitMs));
        EXPECT_EQ(under_mu<uint64_t>(amy, retries), k + 1) << "an attempt came before its wait";
        EXPECT_EQ(under_mu<uint64_t>(amy, in_flight), 0u) << "an attempt came before its wait";
        g_fake_now = next;
    }
    // the device publishes at its next start: the attempt after the wait links it
    ASSERT_NO_FATAL_FAILURE(arm_store_faults(srv, "prekeys_put 0 0\n"));
    ben2.w.reset();
    ASSERT_TRUE(ben2.up());
    ASSERT_TRUE(wait_until(
        [&] {
            if (holds_session(amy, dm, new_dev)) return true;
            clock->advance(1000);
            return false;
        },
        kWaitMs))
        << "the relink never reached the new device";
    EXPECT_EQ(under_mu<uint64_t>(amy, retries), 0u);
    ASSERT_EQ(quorvane_worker_send_text(amy.w.get(), dm.data(), "two"), 0);
    EXPECT_TRUE(shows(ben2, dm, amy.uid, "two"));
    EXPECT_TRUE(shows(ben, dm, amy.uid, "two"));
}

}  // namespace
