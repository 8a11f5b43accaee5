// The connected run's maintenance on a worker record without its thread and a
// session signed in without a server (what it sends stays in its send ring):
// the relink and its waits on the engine's clock, the group names announced
// once, our own devices kept from the account's bundle, and each received
// prekey bundle routed to whoever asked for it.
#include "session_support.h"
#include "worker_record_support.h"
#include "quorvane_frames.h"

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace qvtest;

namespace {

const bytes DM = rep(0x62, 16), G = rep(0x61, 16), PEER = rep(0xB2, 16), P2 = rep(0xB3, 16), KEY = rep(0x3C, 32),
            PEER_OLD_DEV = rep(0x4C, 32), PEER_NEW_DEV = rep(0x4D, 32);

// Frames the session queued, by type.
size_t queued_of(quorvane_cs *cs, uint8_t type) {
    size_t n = 0;
    const quorvane_cnet *c = cs->cnet;
    for (uint64_t i = 0; i < c->send_count; i++) {
        const quorvane_cnet_out &e = c->send_ring[(c->send_head + i) % QV_CNET_RING];
        if (e.len > 3 && e.buf[3] == type) n++;
    }
    return n;
}
size_t queued_all(quorvane_cs *cs) { return cs->cnet->send_count; }

void members(quorvane_msgstore *ms, const bytes &conv, const std::vector<bytes> &users, const std::vector<uint8_t> &roles) {
    ASSERT_EQ(quorvane_msgstore_put_conv(ms, conv.data(), KEY.data()), 0);
    const size_t n = users.size();
    std::vector<uint8_t> u(16 * n), ids(32 * n, 0x20), sec(32 * n, 0x21);
    for (size_t i = 0; i < n; i++) std::memcpy(&u[16 * i], users[i].data(), 16);
    ASSERT_EQ(quorvane_msgstore_set_members(ms, conv.data(), reinterpret_cast<const uint8_t(*)[16]>(u.data()),
                                            reinterpret_cast<const uint8_t(*)[32]>(ids.data()),
                                            reinterpret_cast<const uint8_t(*)[32]>(sec.data()), roles.data(), n),
              0);
}

void set_devices(quorvane_msgstore *ms, const bytes &conv, const bytes &user, const std::vector<bytes> &devs) {
    uint8_t first[5][32] = {}, second[5][32] = {};
    for (size_t i = 0; i < devs.size(); i++) std::memcpy(first[i], devs[i].data(), 32);
    ASSERT_EQ(quorvane_msgstore_set_member_devices(ms, conv.data(), user.data(), first, second, devs.size()), 0);
}

void put_ratchet(quorvane_msgstore *ms, const bytes &conv, const bytes &dev) {
    const uint8_t state[4] = {1, 2, 3, 4};
    ASSERT_EQ(quorvane_msgstore_put_ratchet(ms, conv.data(), dev.data(), state, sizeof state), 0);
}

// A bundle of `user` listing these devices, without prekeys: no session can start from it.
quorvane_prekey_reply bundle_of(const bytes &user, const std::vector<bytes> &devs) {
    quorvane_prekey_reply r{};
    r.complete = 1;
    std::memcpy(r.user_id, user.data(), 16);
    std::memset(r.identity, 0x20, 32);
    r.device_count = devs.size();
    for (size_t i = 0; i < devs.size(); i++) std::memcpy(r.devices[i].dev_x, devs[i].data(), 32);
    if (!devs.empty()) r.first = r.devices[0];
    return r;
}

struct Scan {
    FakeClock clock;
    Local l;
    Wk wk{l.ms, &l.keys.k};
    quorvane_worker *w = wk.w;
    quorvane_cs *cs = l.cs.get();
    void maintain() {
        pthread_mutex_lock(&w->mu);
        worker_maintain(w, cs, quorvane_engine_now_ms());
        pthread_mutex_unlock(&w->mu);
    }
    void route(const quorvane_prekey_reply &r) {
        pthread_mutex_lock(&w->mu);
        worker_route_prekeys(w, cs, r);
        pthread_mutex_unlock(&w->mu);
    }
    void answered() { cs->authed.prekeys_in_flight = 0; }  // the server's answer came and was taken
};

// A direct message whose peer has a device we have no session with.
void unpaired_peer(Scan &s) {
    members(s.l.ms, DM, {OWN, PEER}, {1, 0});
    set_devices(s.l.ms, DM, PEER, {PEER_OLD_DEV, PEER_NEW_DEV});
    put_ratchet(s.l.ms, DM, PEER_OLD_DEV);
}

}  // namespace

// The peer's new device is asked for at once; a pairing that does not take
// waits 5, 10, 20, 40 and then 60 seconds before the next try; the two
// allowed reconnects are spent by the first two requests only.
TEST(WorkerScan, RelinkWaitsLongerAfterEachFailure) {
    Scan s;
    unpaired_peer(s);
    s.w->relink_reconnects = 2;
    s.maintain();
    ASSERT_EQ(queued_of(s.cs, QV_FT_PREKEY_REQUEST), 1u);
    ASSERT_EQ(s.w->relink.in_flight, 1);
    EXPECT_EQ(bytes(s.w->relink.peer, s.w->relink.peer + 16), PEER);
    EXPECT_EQ(bytes(s.w->relink.device, s.w->relink.device + 32), PEER_NEW_DEV);
    EXPECT_EQ(s.w->relink.restart, 1);
    EXPECT_EQ(s.w->relink_reconnects, 1);
    s.maintain();  // in flight: nothing more
    EXPECT_EQ(queued_of(s.cs, QV_FT_PREKEY_REQUEST), 1u);

    const uint64_t waits[] = {5000, 10000, 20000, 40000, 60000, 60000};
    size_t requests = 1;
    for (uint64_t wait : waits) {
        SCOPED_TRACE(wait);
        s.w->relink.restart = 0;  // the run would have ended and come back
        s.answered();
        s.route(bundle_of(PEER, {PEER_NEW_DEV}));
        EXPECT_EQ(s.w->relink.in_flight, 0);
        EXPECT_EQ(s.w->pub_prekeys.ready, 0) << "the relink's bundle went to the screens";
        s.clock.advance(wait - 1);
        s.maintain();
        EXPECT_EQ(queued_of(s.cs, QV_FT_PREKEY_REQUEST), requests) << "asked again too early";
        s.clock.advance(1);
        s.maintain();
        EXPECT_EQ(queued_of(s.cs, QV_FT_PREKEY_REQUEST), ++requests);
        ASSERT_EQ(s.w->relink.in_flight, 1);
    }
    EXPECT_EQ(s.w->relink.restart, requests == 2 ? 1 : 0);
    EXPECT_EQ(s.w->relink_reconnects, 0);

    // the pairing took: the count starts over and the scan finds nothing to do
    put_ratchet(s.l.ms, DM, PEER_NEW_DEV);
    s.answered();
    s.route(bundle_of(PEER, {PEER_NEW_DEV}));
    EXPECT_EQ(s.w->relink.retries, 0u);
    s.clock.advance(60000);
    const size_t before = queued_of(s.cs, QV_FT_PREKEY_REQUEST);
    s.maintain();
    EXPECT_EQ(queued_of(s.cs, QV_FT_PREKEY_REQUEST), before);
    EXPECT_EQ(s.w->relink.in_flight, 0);
}

// No relink without a session to begin with, with three members, or while
// prekeys are being asked for; asking now clears the wait.
TEST(WorkerScan, RelinkOnlyWhereItApplies) {
    Scan s;
    members(s.l.ms, DM, {OWN, PEER}, {1, 0});
    set_devices(s.l.ms, DM, PEER, {PEER_NEW_DEV});  // no session, none seen
    members(s.l.ms, G, {OWN, PEER, P2}, {1, 0, 0});
    set_devices(s.l.ms, G, PEER, {PEER_OLD_DEV, PEER_NEW_DEV});
    put_ratchet(s.l.ms, G, PEER_OLD_DEV);
    s.maintain();
    EXPECT_EQ(queued_of(s.cs, QV_FT_PREKEY_REQUEST), 0u);

    put_ratchet(s.l.ms, DM, PEER_OLD_DEV);  // now a direct message with a device left out
    s.cs->authed.prekeys_in_flight = 1;
    s.clock.advance(2000);
    s.maintain();
    EXPECT_EQ(queued_of(s.cs, QV_FT_PREKEY_REQUEST), 0u) << "asked while another prekey request was out";
    s.answered();
    s.maintain();
    EXPECT_EQ(queued_of(s.cs, QV_FT_PREKEY_REQUEST), 1u);
    // a failed pairing waits 5 s; asking now does not
    s.answered();
    s.route(bundle_of(PEER, {PEER_NEW_DEV}));
    s.maintain();
    EXPECT_EQ(queued_of(s.cs, QV_FT_PREKEY_REQUEST), 1u);
    quorvane_worker_dm_relink_now(s.w);
    s.maintain();
    EXPECT_EQ(queued_of(s.cs, QV_FT_PREKEY_REQUEST), 2u);
}

// Group names and pictures are announced once per store, by members of role
// 1 or 2, after the first sync; the marker file keeps a later start from
// announcing again; a store still settling is tried again.
TEST(WorkerScan, GroupNamesHealedOnce) {
    Scan s;
    TempDir dir;
    s.w->msgstore_dir = strdup(dir.path.c_str());
    const std::string marker = dir.file("names-reannounced.v1");
    members(s.l.ms, G, {OWN, PEER}, {1, 0});
    ASSERT_EQ(quorvane_msgstore_set_group_name(s.l.ms, G.data(), "walkers"), 0);
    const bytes PLAIN = rep(0x66, 16);
    members(s.l.ms, PLAIN, {OWN, PEER}, {0, 1});  // we are a plain member here
    ASSERT_EQ(quorvane_msgstore_set_group_name(s.l.ms, PLAIN.data(), "not ours to announce"), 0);
    const bytes SETTLING = rep(0x67, 16);
    ASSERT_EQ(quorvane_msgstore_put_conv(s.l.ms, SETTLING.data(), KEY.data()), 0);
    ASSERT_EQ(quorvane_msgstore_set_group_name(s.l.ms, SETTLING.data(), "no members yet"), 0);

    s.maintain();  // before the first sync
    EXPECT_EQ(s.w->heal_tries, 0);
    s.w->last_sync = 1;
    s.maintain();
    EXPECT_EQ(s.w->heal_done, 0);  // a named conversation without members: not settled
    EXPECT_EQ(queued_all(s.cs), 0u);
    struct stat st;
    EXPECT_NE(stat(marker.c_str(), &st), 0);

    ASSERT_EQ(quorvane_msgstore_delete_conv(s.l.ms, SETTLING.data()), 0);
    s.maintain();
    EXPECT_EQ(s.w->heal_done, 1);
    EXPECT_EQ(queued_all(s.cs), 1u) << "one group name, ours alone";
    std::ifstream in(marker);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "1\n");
    s.maintain();
    EXPECT_EQ(queued_all(s.cs), 1u);

    // a new worker on the same store finds the marker
    Scan again;
    again.w->msgstore_dir = strdup(dir.path.c_str());
    members(again.l.ms, G, {OWN, PEER}, {1, 0});
    ASSERT_EQ(quorvane_msgstore_set_group_name(again.l.ms, G.data(), "walkers"), 0);
    again.w->last_sync = 1;
    again.maintain();
    EXPECT_EQ(again.w->heal_done, 1);
    EXPECT_EQ(queued_all(again.cs), 0u);
    std::free(s.w->msgstore_dir);
    s.w->msgstore_dir = nullptr;
    std::free(again.w->msgstore_dir);
    again.w->msgstore_dir = nullptr;

    // at most 20 tries while the store never settles
    Scan never;
    TempDir dir2;
    never.w->msgstore_dir = strdup(dir2.path.c_str());
    ASSERT_EQ(quorvane_msgstore_put_conv(never.l.ms, SETTLING.data(), KEY.data()), 0);
    ASSERT_EQ(quorvane_msgstore_set_group_name(never.l.ms, SETTLING.data(), "no members yet"), 0);
    never.w->last_sync = 1;
    for (int i = 0; i < 30; i++) never.maintain();
    EXPECT_EQ(never.w->heal_tries, 20);
    EXPECT_EQ(never.w->heal_done, 0);
    std::free(never.w->msgstore_dir);
    never.w->msgstore_dir = nullptr;
}

// Each bundle to whoever asked: our own for the sign-in or the self scan is
// kept and arms the scan; our own asked by a screen waits in its own slot and
// never takes the place of a look-up's answer; a relinked peer's goes to the
// relink; any other (or an empty answer) to the public slot.
TEST(WorkerScan, BundlesGoToWhoAsked) {
    Scan s;
    const bytes OWN_DEV = bytes(s.l.keys.k.device_x25519_pub, s.l.keys.k.device_x25519_pub + 32), OTHER_DEV = rep(0x5A, 32);
    s.w->own_bundle_requested = 1;
    s.route(bundle_of(OWN, {OWN_DEV, OTHER_DEV}));
    EXPECT_EQ(s.w->own_bundle_requested, 0);
    EXPECT_EQ(s.w->own_bundle_known, 1);
    EXPECT_EQ(s.w->self.armed, 1);
    ASSERT_EQ(s.w->self.device_count, 2u);
    EXPECT_EQ(s.w->self.needs_pairing[0], 0);  // this device
    EXPECT_EQ(s.w->self.needs_pairing[1], 1);
    EXPECT_EQ(s.w->pub_prekeys.ready, 0);
    EXPECT_EQ(s.w->own_slot.ready, 0);

    // a start-chat look-up and the devices screen both waiting
    s.w->for_dm = 1;
    s.route(bundle_of(PEER, {PEER_NEW_DEV}));
    s.route(bundle_of(OWN, {OWN_DEV}));  // the devices screen's answer comes after
    quorvane_prekey_reply got{};
    ASSERT_EQ(quorvane_worker_take_own_prekeys(s.w, &got), 1);
    EXPECT_EQ(bytes(got.user_id, got.user_id + 16), OWN);
    EXPECT_EQ(quorvane_worker_take_own_prekeys(s.w, &got), 0);
    s.w->last_sync = 1;  // a bundle for a direct message waits for the first sync
    ASSERT_EQ(quorvane_worker_take_prekeys(s.w, &got), 1);
    EXPECT_EQ(bytes(got.user_id, got.user_id + 16), PEER) << "the look-up's answer was taken by another";
    EXPECT_EQ(s.w->self.device_count, 1u);  // the newest list of our devices is kept either way

    // an empty answer still reaches the screens that asked
    quorvane_prekey_reply none{};
    s.route(none);
    EXPECT_EQ(s.w->pub_prekeys.ready, 1);
    EXPECT_EQ(quorvane_worker_take_own_prekeys(nullptr, &got), 0);
    EXPECT_EQ(quorvane_worker_take_own_prekeys(s.w, nullptr), 0);
}

// Our own other device recorded in a direct message but missing from the
// account's list: the list is asked for again, then not before a minute, and
// that device not again before an hour.
TEST(WorkerScan, OwnDevicesAskedForWhenOneIsMissing) {
    Scan s;
    const bytes OWN_DEV = bytes(s.l.keys.k.device_x25519_pub, s.l.keys.k.device_x25519_pub + 32), OTHER_DEV = rep(0x5A, 32);
    s.w->username = strdup("me");
    members(s.l.ms, DM, {OWN, PEER}, {1, 0});
    set_devices(s.l.ms, DM, OWN, {OWN_DEV, OTHER_DEV});
    s.maintain();  // not armed before our own bundle came
    EXPECT_EQ(queued_of(s.cs, QV_FT_PREKEY_REQUEST), 0u);
    s.route(bundle_of(OWN, {OWN_DEV}));  // a screen asked: the list lacks the other device
    ASSERT_EQ(s.w->self.armed, 1);
    quorvane_prekey_reply shown{};
    ASSERT_EQ(quorvane_worker_take_own_prekeys(s.w, &shown), 1);
    s.maintain();
    EXPECT_EQ(queued_of(s.cs, QV_FT_PREKEY_REQUEST), 1u);
    EXPECT_EQ(s.w->own_bundle_requested, 1);
    // the answer still lacks it: not asked again within the minute, nor for that device within the hour
    s.answered();
    s.route(bundle_of(OWN, {OWN_DEV}));
    EXPECT_EQ(s.w->own_slot.ready, 0) << "the scan's own answer went to the screens";
    s.clock.advance(60000);
    s.maintain();
    EXPECT_EQ(queued_of(s.cs, QV_FT_PREKEY_REQUEST), 1u);
    s.clock.advance(3600000);
    s.maintain();
    EXPECT_EQ(queued_of(s.cs, QV_FT_PREKEY_REQUEST), 2u);
    std::free(s.w->username);
    s.w->username = nullptr;
}
