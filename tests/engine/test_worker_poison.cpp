// A worker that stays connected while a member floods a group with envelopes
// that never open, through the server program on loopback: with nothing to
// make it reconnect, it syncs again while the cursor is held, so the flood
// is set aside (noted as "could not be opened") and a friend's text after it
// arrives, without a restart.
#include "client_deliver.h"
#include "client_send.h"
#include "e2e_support.h"
#include "worker_internal.h"
#include "worker_registered_support.h"
#include "worker_support.h"

#include <algorithm>

using namespace qvtest;

namespace {

// A connected worker (the victim) in a group with a member who floods it and
// a friend, both sessions of their own on the server program.
struct WorkerPoison : ::testing::Test {
    ServerProc srv;
    std::unique_ptr<Device> mal, fred;
    TempDir dir;
    std::unique_ptr<Cfg> cfg;
    WorkerPtr vic;
    bytes conv = random_bytes(16);

    void SetUp() override {
        // the victim as registered once a stage, signing in
        Registered &people = registered({"amy"});
        ASSERT_TRUE(people.start(srv));
        mal = std::make_unique<Device>(srv, "mallory", 1);
        fred = std::make_unique<Device>(srv, "fred", 2);
        bring_up({mal.get(), fred.get()});
        cfg = std::make_unique<Cfg>(dir, srv.port, "amy", dir.file("pin"));
        ASSERT_TRUE(people.copy_to(*cfg));
        cfg->c.hold_sync_ms = 200;  // a minute in the product: here the test need not wait for it
        vic = cfg->start();
        ASSERT_TRUE(vic && wait_code(vic.get(), QV_WS_CONNECTED, kWaitMs));

        quorvane_prekey_reply reply = mal->prekeys_of(cfg->user);
        ASSERT_EQ(reply.complete, 1u);
        quorvane_member members[3];
        members[0] = member_of({mal.get()});
        members[1] = member_of({fred.get()});
        quorvane_cs_peer_from_prekeys(&members[2], &reply);
        ASSERT_EQ(quorvane_cs_create_conv(mal->cs.get(), conv.data(), random_bytes(32).data(), members, 3), 0);
        ASSERT_TRUE(mal->sync());
        ASSERT_TRUE(fred->sync());
        ASSERT_TRUE(wait_until(
            [&] {
                bool known = false;
                with_store(vic.get(), [&](quorvane_msgstore *ms) { known = ms && quorvane_msgstore_get_blocked(ms, conv.data()) == 0; });
                return known;
            },
            kWaitMs));
    }

    // How many of `notes` are a text `text` of `sender`.
    static size_t texts_of(const std::vector<quorvane_notification> &notes, const std::string &text, const uint8_t *sender) {
        return std::count_if(notes.begin(), notes.end(),
                             [&](const auto &n) { return n.preview == text && std::memcmp(n.sender, sender, 16) == 0; });
    }
    // Takes the worker's new notes into `notes`, then reads the store with `read`.
    // A message shows in the store a moment before its note reaches the
    // worker's ring (the pump writes the store, the pass after it takes the
    // notes): a wait for both looks for the note itself.
    template <class F> void take(std::vector<quorvane_notification> &notes, F read) {
        quorvane_notification n{};
        while (quorvane_worker_poll_notification(vic.get(), &n) == 1) notes.push_back(n);
        with_store(vic.get(), read);
    }
};

}  // namespace

TEST_F(WorkerPoison, StayingConnectedTheFloodIsSetAside) {
    Device &mal = *this->mal, &fred = *this->fred;
    constexpr size_t kFlood = 20;
    ASSERT_TRUE(send_unopenable(mal, conv, kFlood));
    ASSERT_EQ(quorvane_cs_send_text(fred.cs.get(), conv.data(), "a friend's text after the flood"), 0);
    ASSERT_EQ(fred.acks(1).at(0).ok, 1);

    std::vector<quorvane_notification> notes;
    uint32_t unopened = 0;
    uint64_t cursor = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            take(notes, [&](quorvane_msgstore *ms) {
                unopened = quorvane_msgstore_unopened_count(ms, conv.data());
                cursor = quorvane_msgstore_sync_cursor(ms, conv.data());
            });
            // the note reaches the worker's ring in the pass after the store took the envelopes
            return unopened == kFlood && cursor > 0 && texts_of(notes, "a friend's text after the flood", fred.uid) > 0 &&
                   std::any_of(notes.begin(), notes.end(), [](const auto &x) { return x.type == QV_NOTE_UNOPENED; });
        },
        kWaitMs))
        << unopened << " of " << kFlood << " set aside, cursor " << cursor;
    size_t unopened_notes = 0;
    for (const auto &n : notes) unopened_notes += n.type == QV_NOTE_UNOPENED && std::string(n.preview) == QV_NOTE_UNOPENED_TEXT;
    const size_t texts = texts_of(notes, "a friend's text after the flood", fred.uid);
    // noted once while a note waits: a flood set aside over several passes
    // may be noted again after this test took the first, never per envelope
    EXPECT_GE(unopened_notes, 1u);
    EXPECT_LT(unopened_notes, kFlood / 2);
    EXPECT_EQ(texts, 1u) << "the friend's text was not noted once";
}

// What is set aside and then gone for good is noted apart from what is kept
// to be tried again: one member floods past its share of kept envelopes
// (its oldest go to make room) and sends envelopes too long for any key to
// open (never kept). The worker's notification reader shows both kinds,
// "could not be opened", each once while it waits; a note of the lost kind
// names the sender only when it is that sender's own envelope that could not
// be kept. A friend's text after it all is noted once.
TEST_F(WorkerPoison, WhatIsSetAsideAndGoneIsNotedApart) {
    Device &mal = *this->mal, &fred = *this->fred;
    constexpr size_t kPast = 4, kLong = 2;
    const size_t flood = QV_MS_UNOPENED_SENDER_KEPT + kPast;
    ASSERT_TRUE(send_unopenable(mal, conv, flood));
    ASSERT_TRUE(send_unopenable(mal, conv, kLong, QV_MS_UNOPENED_ENV_MAX, 100 + flood));
    ASSERT_EQ(quorvane_cs_send_text(fred.cs.get(), conv.data(), "a friend's text after it all"), 0);
    const SendResult friends = fred.acks(1).at(0);
    ASSERT_EQ(friends.ok, 1);

    // Done once the cursor passed the friend's text, which came after it all, and it was noted.
    std::vector<quorvane_notification> notes;
    uint32_t unopened = 0, dropped = 0;
    uint64_t cursor = 0, text_at = 0;
    auto noted = [&](uint8_t type) { return std::count_if(notes.begin(), notes.end(), [&](const auto &n) { return n.type == type; }); };
    ASSERT_TRUE(wait_until(
        [&] {
            take(notes, [&](quorvane_msgstore *ms) {
                unopened = quorvane_msgstore_unopened_count(ms, conv.data());
                dropped = quorvane_msgstore_unopened_dropped(ms, conv.data());
                cursor = quorvane_msgstore_sync_cursor(ms, conv.data());
                quorvane_ms_msgrec r{};
                if (quorvane_msgstore_find_msg(ms, conv.data(), fred.uid, friends.counter, &r) == 0) text_at = r.position;
            });
            return text_at && cursor >= text_at && noted(QV_NOTE_UNOPENED) > 0 && noted(QV_NOTE_UNOPENED_LOST) > 0 &&
                   texts_of(notes, "a friend's text after it all", fred.uid) > 0;
        },
        kWaitMs))
        << unopened << " of " << flood + kLong << " set aside, " << dropped << " went to make room, cursor " << cursor;
    EXPECT_EQ(unopened, flood + kLong) << "each counted once, however many syncs brought it";
    EXPECT_EQ(dropped, kPast) << "the flood's oldest past its share went to make room";
    const size_t texts = texts_of(notes, "a friend's text after it all", fred.uid);
    const uint8_t nobody[16] = {};
    for (const auto &n : notes) {
        if (n.type != QV_NOTE_UNOPENED && n.type != QV_NOTE_UNOPENED_LOST) continue;
        EXPECT_EQ(std::string(n.preview), QV_NOTE_UNOPENED_TEXT);
        EXPECT_EQ(std::memcmp(n.conv_id, conv.data(), 16), 0);
        if (n.type == QV_NOTE_UNOPENED_LOST)
            EXPECT_TRUE(std::memcmp(n.sender, mal.uid, 16) == 0 || std::memcmp(n.sender, nobody, 16) == 0);
        else
            EXPECT_EQ(std::memcmp(n.sender, mal.uid, 16), 0);
    }
    // each kind noted once while its note waits, never per envelope
    EXPECT_LT(noted(QV_NOTE_UNOPENED), static_cast<long>(flood / 2));
    EXPECT_LE(noted(QV_NOTE_UNOPENED_LOST), static_cast<long>(kPast + kLong));
    EXPECT_EQ(texts, 1u) << "the friend's text was not noted once";
}
