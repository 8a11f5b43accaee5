// The worker's readers of presence, read state, profiles, safety numbers,
// delivery and settings, and the mutators that go with them, on a worker
// record without its thread: each reader's answer from a store set up for it
// and its failure value without a store, for a null worker and for a missing
// pointer; each mutator's queued command; the rules of the edge cases (the
// typing window, the profile sent once per connection, the read mark, the
// mention walk, the fallback of the delivery status to the stored one); the
// paced search and the store stamp, also across a store put in place.
#include "engine_clock.h"
#include "session_support.h"
#include "quorvane_msg.h"
#include "quorvane_safety.h"
#include "worker_record_support.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace qvtest;

namespace {

const bytes G = rep(0x61, 16), DM = rep(0x62, 16), SPARE = rep(0x63, 16), PEER = rep(0xB2, 16), P2 = rep(0xB3, 16),
            PEER_KEY = rep(0x4A, 32), PEER_DEV = rep(0x4B, 32), KEY = rep(0x3C, 32);

bytes b16(const uint8_t *p) { return bytes(p, p + 16); }

// A reply's stored body: its type, the quoted author and counter, its text.
std::string reply_body(const bytes &author, uint64_t counter, const std::string &text) {
    uint8_t buf[512];
    const size_t n = quorvane_msg_reply_encode(author.data(), counter, text.c_str(), text.size(), buf, sizeof buf);
    EXPECT_GT(n, 0u);
    return std::string(reinterpret_cast<const char *>(buf), n);
}

void two_members(quorvane_msgstore *ms, const bytes &conv, const bytes &a, const bytes &b) {
    ASSERT_EQ(quorvane_msgstore_put_conv(ms, conv.data(), KEY.data()), 0);
    uint8_t users[2][16], ids[2][32], seconds[2][32];
    std::memcpy(users[0], a.data(), 16);
    std::memcpy(users[1], b.data(), 16);
    std::memset(ids, 0x20, sizeof ids);
    std::memset(seconds, 0x21, sizeof seconds);
    const uint8_t roles[2] = {1, 0};
    ASSERT_EQ(quorvane_msgstore_set_members(ms, conv.data(), users, ids, seconds, roles, 2), 0);
}

// The store every reader below is asked about: a direct conversation with a
// named peer who is online, typing and wrote a message that mentions us; one
// own message delivered long ago; a device session with the peer.
struct Fixture {
    FakeClock clock;
    Local l;
    Wk wk{l.ms, &l.keys.k};
    Wk none{nullptr, &l.keys.k};
    Fixture() {
        quorvane_msgstore *ms = l.ms;
        two_members(ms, DM, OWN, PEER);
        EXPECT_EQ(quorvane_msgstore_set_peer(ms, DM.data(), PEER.data(), PEER_KEY.data()), 0);
        EXPECT_EQ(quorvane_msgstore_set_peer_profile(ms, DM.data(), "Ben", "rides bikes"), 0);
        EXPECT_EQ(quorvane_msgstore_set_self_profile(ms, "amy", "reads"), 0);
        add_text(ms, DM, PEER, 1, 5, "hi @amy, lunch?");
        add_text(ms, DM, OWN, 7, 6, "sure", QV_MSG_TEXT, 2);
        const uint8_t state[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_EQ(quorvane_msgstore_put_ratchet(ms, DM.data(), PEER_DEV.data(), state, sizeof state), 0);
        EXPECT_EQ(quorvane_msgstore_set_read(ms, DM.data(), 3), 0);
        quorvane_worker *w = wk.w;
        w->presence_count = 1;
        std::memcpy(w->presence_ids[0], PEER.data(), 16);
        w->presence_online[0] = 1;
        w->presence_seen[0] = 1234;
        std::memcpy(w->typing_conv, DM.data(), 16);
        w->typing_counter = g_fake_now;
    }
};

}  // namespace

// Each reader: its answer from the store, and its failure value without a
// store, for a null worker and for a missing conversation or buffer.
TEST(WorkerQuery, ReadersAndTheirFailureValues) {
    Fixture f;
    char buf[128], buf2[160];
    int flag = 0;
    uint32_t number = 0;
    uint8_t value[16];
    quorvane_search_hit hits[4];
    ASSERT_EQ(quorvane_msgstore_set_session(f.l.ms, 1, DM.data(), 42, "chat", nullptr, 0), 0);
    struct Row {
        const char *name;
        std::function<int64_t(quorvane_worker *, const uint8_t *conv)> call;
        int64_t answer, fail;
        bool takes_pointer;  // a null conversation or buffer gives the failure value
    };
    const Row rows[] = {
        {"peer typing", [&](quorvane_worker *w, const uint8_t *c) { return quorvane_worker_peer_typing(w, c); }, 1, 0, true},
        {"peer online", [&](quorvane_worker *w, const uint8_t *c) { return quorvane_worker_conv_peer_online(w, c); }, 1, 0, true},
        {"peer last seen", [&](quorvane_worker *w, const uint8_t *c) { return int64_t(quorvane_worker_conv_peer_last_seen(w, c)); }, 1234, 0, true},
        {"read cursor", [&](quorvane_worker *w, const uint8_t *c) { return int64_t(quorvane_worker_conv_read_cursor(w, c)); }, 3, 0, true},
        {"unread", [&](quorvane_worker *w, const uint8_t *c) { return int64_t(quorvane_worker_unread(w, c, &flag)); }, 1, 0, true},
        {"load session",
         [&](quorvane_worker *w, const uint8_t *c) { return c ? quorvane_worker_load_session(w, &flag, value, &number, buf, sizeof buf, nullptr, 0, nullptr)
                                                               : quorvane_worker_load_session(w, &flag, value, &number, nullptr, 0, nullptr, 0, nullptr); },
         0, -1, true},
        {"save session",
         [&](quorvane_worker *w, const uint8_t *c) { return quorvane_worker_save_session(w, 1, c, 42, "chat", nullptr, 0); }, 0, -1, true},
        {"self profile",
         [&](quorvane_worker *w, const uint8_t *c) { return quorvane_worker_self_profile(w, c ? buf : nullptr, sizeof buf, buf2, sizeof buf2); },
         0, -1, true},
        {"peer profile",
         [&](quorvane_worker *w, const uint8_t *c) { return quorvane_worker_conv_peer_profile(w, c, buf, sizeof buf, buf2, sizeof buf2); },
         1, -1, true},
        {"display", [&](quorvane_worker *w, const uint8_t *c) { return quorvane_worker_conv_display(w, c, buf, sizeof buf); }, 0, -1, true},
        {"search", [&](quorvane_worker *w, const uint8_t *c) { return int64_t(quorvane_worker_search(w, c ? "lunch" : nullptr, QV_SEARCH_TEXTS, hits, 4)); },
         1, 0, true},
        {"send status", [&](quorvane_worker *w, const uint8_t *c) { return quorvane_worker_send_status(w, c, 7); }, 1, -1, true},
        {"safety number", [&](quorvane_worker *w, const uint8_t *c) { return quorvane_worker_safety_number(w, c, buf, sizeof buf); }, 0, -1, true},
        {"group safety number",
         [&](quorvane_worker *w, const uint8_t *c) { return quorvane_worker_group_safety_number(w, c, buf, sizeof buf); }, 0, -1, true},
        {"set verified", [&](quorvane_worker *w, const uint8_t *c) { return quorvane_worker_set_verified(w, c, 1); }, 0, -1, true},
        {"verified", [&](quorvane_worker *w, const uint8_t *c) { return quorvane_worker_get_verified(w, c); }, 1, 0, true},
        {"identity changed", [&](quorvane_worker *w, const uint8_t *c) { return quorvane_worker_identity_changed(w, c); }, 0, 0, true},
        {"forward secret", [&](quorvane_worker *w, const uint8_t *c) { return quorvane_worker_dm_forward_secret(w, c); }, 1, 0, true},
        {"set muted", [&](quorvane_worker *w, const uint8_t *c) { return quorvane_worker_set_muted(w, c, 1); }, 0, -1, true},
        {"muted", [&](quorvane_worker *w, const uint8_t *c) { return quorvane_worker_get_muted(w, c); }, 1, -1, true},
        {"should notify", [&](quorvane_worker *w, const uint8_t *c) { return quorvane_worker_conv_should_notify(w, c); }, 0, 1, true},
        {"set blocked", [&](quorvane_worker *w, const uint8_t *c) { return quorvane_worker_set_blocked(w, c, 1); }, 0, -1, true},
        {"blocked", [&](quorvane_worker *w, const uint8_t *c) { return quorvane_worker_get_blocked(w, c); }, 1, -1, true},
        {"set mode", [&](quorvane_worker *w, const uint8_t *c) { return quorvane_worker_set_conv_mode(w, c, 1, 2); }, 0, -1, true},
        {"mode", [&](quorvane_worker *w, const uint8_t *c) { return quorvane_worker_conv_mode(w, c, 1); }, 2, -1, true},
        {"effective", [&](quorvane_worker *w, const uint8_t *c) { return quorvane_worker_conv_effective(w, c, 1); }, 0, -1, true},
        {"forget", [&](quorvane_worker *w, const uint8_t *c) { return quorvane_worker_forget_conv(w, c ? SPARE.data() : nullptr); }, 0, -1, true},
        {"set type default", [&](quorvane_worker *w, const uint8_t *) { return quorvane_worker_set_type_default(w, 0, 2, 1); }, 0, -1, false},
        {"type default", [&](quorvane_worker *w, const uint8_t *) { return quorvane_worker_type_default(w, 0, 2); }, 1, -1, false},
        {"set car flags", [&](quorvane_worker *w, const uint8_t *) { return quorvane_worker_set_car_flags(w, 5); }, 0, -1, false},
        {"car flags", [&](quorvane_worker *w, const uint8_t *) { return quorvane_worker_car_flags(w); }, 5, 0, false},
        {"set receipts", [&](quorvane_worker *w, const uint8_t *) { return quorvane_worker_set_send_receipts(w, 0); }, 0, -1, false},
        {"receipts", [&](quorvane_worker *w, const uint8_t *) { return quorvane_worker_send_receipts(w); }, 0, 1, false},
    };
    // the conversation the group safety number and forget are asked about
    two_members(f.l.ms, SPARE, OWN, P2);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.call(f.none.w, DM.data()), r.fail);
        EXPECT_EQ(r.call(nullptr, DM.data()), r.fail);
        if (r.takes_pointer) {
            EXPECT_EQ(r.call(f.wk.w, nullptr), r.fail);
        }
        const uint8_t *conv = std::string(r.name) == "group safety number" ? SPARE.data() : DM.data();
        EXPECT_EQ(r.call(f.wk.w, conv), r.answer);
    }
    // what a few of them copied out
    char name[QV_MS_NAME_MAX + 1], about[QV_MS_ABOUT_MAX + 1];
    ASSERT_EQ(quorvane_worker_conv_peer_profile(f.wk.w, DM.data(), name, sizeof name, about, sizeof about), 1);
    EXPECT_STREQ(name, "Ben");
    EXPECT_STREQ(about, "rides bikes");
    ASSERT_EQ(quorvane_worker_self_profile(f.wk.w, name, sizeof name, about, sizeof about), 0);
    EXPECT_STREQ(name, "amy");
    ASSERT_EQ(quorvane_worker_load_session(f.wk.w, &flag, value, &number, buf, sizeof buf, nullptr, 0, nullptr), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(b16(value), DM);
    EXPECT_EQ(number, 42u);
    EXPECT_STREQ(buf, "chat");
    EXPECT_EQ(quorvane_worker_search(f.wk.w, "lunch", 0, hits, 0), 0u);
    EXPECT_EQ(quorvane_worker_conv_hidden(f.wk.w, SPARE.data()), 1);  // forgotten through the worker

    // worker flags, not the store: their values for a null worker
    EXPECT_EQ(quorvane_worker_presence_public(nullptr), 1);
    EXPECT_EQ(quorvane_worker_get_notif_hide(nullptr), 1);
    EXPECT_EQ(quorvane_worker_notification_pending(nullptr), 0);
    EXPECT_EQ(quorvane_worker_read_marks_epoch(nullptr), 0u);
    EXPECT_EQ(quorvane_worker_self_profile_epoch(nullptr), 0u);
    EXPECT_EQ(quorvane_worker_last_sync_age(nullptr), -1);
    EXPECT_EQ(quorvane_worker_dm_can_reach_peer(nullptr, DM.data()), 1);
    EXPECT_EQ(quorvane_worker_dm_can_reach_peer(f.wk.w, nullptr), 1);
    quorvane_worker_set_presence_public(nullptr, 0);
    quorvane_worker_set_notif_hide(nullptr, 0);
    quorvane_worker_dm_relink_now(nullptr);

    quorvane_worker *w = f.wk.w;
    quorvane_worker_set_notif_hide(w, 7);
    EXPECT_EQ(quorvane_worker_get_notif_hide(w), 1);  // kept as 0 or 1
    quorvane_worker_set_notif_hide(w, 0);
    EXPECT_EQ(quorvane_worker_get_notif_hide(w), 0);
    EXPECT_EQ(quorvane_worker_last_sync_age(w), -1);  // before the first sync
    w->last_sync = static_cast<uint64_t>(std::time(nullptr)) + 100;
    EXPECT_EQ(quorvane_worker_last_sync_age(w), 0);  // a time ahead reads as now
    w->last_sync = static_cast<uint64_t>(std::time(nullptr)) - 30;
    EXPECT_GE(quorvane_worker_last_sync_age(w), 30);
    EXPECT_LT(quorvane_worker_last_sync_age(w), 3600);
    w->read_marks_epoch = 9;
    w->self_profile_epoch = 4;
    EXPECT_EQ(quorvane_worker_read_marks_epoch(w), 9u);
    EXPECT_EQ(quorvane_worker_self_profile_epoch(w), 4u);
    EXPECT_EQ(quorvane_worker_notification_pending(w), 0);
    w->note_count = 1;
    EXPECT_EQ(quorvane_worker_notification_pending(w), 1);
    EXPECT_EQ(quorvane_worker_poll_notification(w, nullptr), 1);
    EXPECT_EQ(quorvane_worker_notification_pending(w), 0);
}

// Presence and typing come from the connected run's copies: the peer's entry,
// and a notice shown for 6 seconds on the engine's clock.
TEST(WorkerQuery, PresenceAndTyping) {
    Fixture f;
    quorvane_worker *w = f.wk.w;
    const uint64_t at = g_fake_now.load();
    // shown for 6 s from the notice, and how long is left, for the view's wake-up
    EXPECT_EQ(quorvane_worker_peer_typing_left_ms(w, DM.data()), 6000u);
    g_fake_now = at + 5999;
    EXPECT_EQ(quorvane_worker_peer_typing(w, DM.data()), 1);
    EXPECT_EQ(quorvane_worker_peer_typing_left_ms(w, DM.data()), 1u);
    g_fake_now = at + 6000;
    EXPECT_EQ(quorvane_worker_peer_typing(w, DM.data()), 0);
    EXPECT_EQ(quorvane_worker_peer_typing_left_ms(w, DM.data()), 0u);
    g_fake_now = at;
    EXPECT_EQ(quorvane_worker_peer_typing(w, SPARE.data()), 0);  // another conversation's notice
    EXPECT_EQ(quorvane_worker_peer_typing_left_ms(w, SPARE.data()), 0u);
    EXPECT_EQ(quorvane_worker_peer_typing_left_ms(nullptr, DM.data()), 0u);
    EXPECT_EQ(quorvane_worker_peer_typing_left_ms(w, nullptr), 0u);
    w->presence_online[0] = 0;
    w->presence_seen[0] = 99;
    EXPECT_EQ(quorvane_worker_conv_peer_online(w, DM.data()), 0);
    EXPECT_EQ(quorvane_worker_conv_peer_last_seen(w, DM.data()), 99u);
    two_members(f.l.ms, SPARE, OWN, P2);  // no peer set: no lookup
    EXPECT_EQ(quorvane_worker_conv_peer_last_seen(w, SPARE.data()), 0u);
    w->presence_count = 0;
    EXPECT_EQ(quorvane_worker_conv_peer_last_seen(w, DM.data()), 0u);  // no entry

    // the flag: stored as 0 or 1, and marked for the next pass to send
    EXPECT_EQ(quorvane_worker_presence_public(w), 0);  // the record starts zeroed
    quorvane_worker_set_presence_public(w, 5);
    EXPECT_EQ(quorvane_worker_presence_public(w), 1);
    EXPECT_EQ(w->presence_dirty, 1);
    quorvane_worker_set_presence_public(w, 0);
    EXPECT_EQ(quorvane_worker_presence_public(w), 0);
}

// Unread counts and the mention flag: the walk from the newest back to the
// read mark, our own messages skipped, a reply's quote never a mention.
TEST(WorkerQuery, UnreadAndMentions) {
    Fixture f;
    quorvane_worker *w = f.wk.w;
    quorvane_msgstore *ms = f.l.ms;
    int mentioned = -1;
    EXPECT_EQ(quorvane_worker_unread(w, DM.data(), &mentioned), 1u);
    EXPECT_EQ(mentioned, 1);
    EXPECT_EQ(quorvane_worker_unread(w, DM.data(), nullptr), 1u);

    struct Case {
        const char *name;
        std::function<void(const bytes &conv)> fill;
        size_t unread;
        int mentioned;
    };
    const std::string empty_reply = reply_body(PEER, 1, "");
    ASSERT_EQ(empty_reply.size(), 25u);
    const Case cases[] = {
        {"no mention", [&](const bytes &c) { add_text(ms, c, PEER, 1, 5, "hello there"); }, 1, 0},
        {"a mention in a reply",
         [&](const bytes &c) { add_text(ms, c, PEER, 1, 5, reply_body(OWN, 3, "yes @Amy"), QV_MSG_REPLY); }, 1, 1},
        {"a reply of exactly 25 bytes", [&](const bytes &c) { add_text(ms, c, PEER, 1, 5, empty_reply, QV_MSG_REPLY); }, 1, 0},
        {"our own mention of ourselves",
         [&](const bytes &c) {
             add_text(ms, c, OWN, 1, 5, "@amy note to self");
             add_text(ms, c, PEER, 2, 6, "ok");
         },
         1, 0},
        {"a mention at or below the mark stops nothing past it",
         [&](const bytes &c) {
             add_text(ms, c, PEER, 1, 2, "@amy old news");
             add_text(ms, c, PEER, 2, 6, "new");
             ASSERT_EQ(quorvane_msgstore_set_read_mark(ms, c.data(), 2), 1);
         },
         1, 0},
        {"a message without a position does not stop the walk",
         [&](const bytes &c) {
             add_text(ms, c, PEER, 1, 7, "@amy look");
             add_text(ms, c, PEER, 2, 0, "pending");
             ASSERT_EQ(quorvane_msgstore_set_read_mark(ms, c.data(), 3), 1);
         },
         1, 1},
        {"read: no count, no flag",
         [&](const bytes &c) {
             add_text(ms, c, PEER, 1, 4, "@amy hi");
             ASSERT_EQ(quorvane_msgstore_set_read_mark(ms, c.data(), 4), 1);
         },
         0, 0},
    };
    uint8_t seed = 0x70;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const bytes conv = rep(seed++, 16);
        two_members(ms, conv, OWN, PEER);
        c.fill(conv);
        mentioned = -1;
        EXPECT_EQ(quorvane_worker_unread(w, conv.data(), &mentioned), c.unread);
        EXPECT_EQ(mentioned, c.mentioned);
    }

    // without a profile name the account's name is the one mentioned; with
    // one of two words, both are (a mention completed is "@" and the username)
    w->username = strdup("amy");
    const struct {
        const char *profile, *text;
        int mentioned;
    } names[] = {
        {"", "@amy hi", 1},
        {"Amy Bell", "@amy hi", 1},
        {"Amy Bell", "@Amy Bell hi", 1},
        {"Amy Bell", "@amyb hi", 0},
    };
    for (const auto &n : names) {
        SCOPED_TRACE(std::string(n.profile) + " / " + n.text);
        ASSERT_EQ(quorvane_msgstore_set_self_profile(ms, n.profile, ""), 0);
        const bytes conv = rep(seed++, 16);
        two_members(ms, conv, OWN, PEER);
        add_text(ms, conv, PEER, 1, 5, n.text);
        mentioned = -1;
        EXPECT_EQ(quorvane_worker_unread(w, conv.data(), &mentioned), 1u);
        EXPECT_EQ(mentioned, n.mentioned);
    }
    std::free(w->username);
    w->username = nullptr;
}

// The read mark moves to the newest position (or the sync cursor when that is
// further) and is queued for our other devices once; nothing to read, nothing queued.
TEST(WorkerQuery, MarkReadUpto) {
    Fixture f;
    quorvane_worker *w = f.wk.w;
    two_members(f.l.ms, SPARE, OWN, P2);
    EXPECT_EQ(quorvane_worker_mark_read_upto(w, SPARE.data()), 0);
    EXPECT_EQ(f.wk.queued(), 0u);
    ASSERT_EQ(quorvane_worker_mark_read_upto(w, DM.data()), 1);
    ASSERT_EQ(f.wk.queued(), 1u);
    EXPECT_EQ(f.wk.tail()->kind, QV_WCMD_MARK_READ_UPTO);
    EXPECT_EQ(b16(f.wk.tail()->conv), DM);
    EXPECT_EQ(f.wk.tail()->value, 6u);
    EXPECT_EQ(quorvane_msgstore_read_mark(f.l.ms, DM.data()), 6u);
    EXPECT_EQ(quorvane_worker_unread(w, DM.data(), nullptr), 0u);
    EXPECT_EQ(quorvane_worker_mark_read_upto(w, DM.data()), 0);
    EXPECT_EQ(f.wk.queued(), 1u);

    // the receipt asked for now names what was read now, however late it goes
    ASSERT_EQ(quorvane_worker_mark_read(w, DM.data()), 0);
    EXPECT_EQ(f.wk.tail()->kind, QV_WCMD_MARK_READ);
    EXPECT_EQ(f.wk.tail()->value, 6u);
    cmd_queue_flush(w);

    quorvane_msgstore_note_cursor(f.l.ms, DM.data(), 40);
    add_text(f.l.ms, DM, PEER, 2, 9, "later");
    EXPECT_EQ(worker_receipt_counter(f.l.ms, DM.data(), OWN.data(), 6), 1u) << "a message that came after the read";
    EXPECT_EQ(worker_receipt_counter(f.l.ms, DM.data(), OWN.data(), 0), 2u);
    EXPECT_EQ(worker_receipt_counter(f.l.ms, DM.data(), PEER.data(), 0), 7u) << "only others' messages";
    ASSERT_EQ(quorvane_worker_mark_read_upto(w, DM.data()), 1);
    EXPECT_EQ(f.wk.tail()->value, 40u);  // the cursor is further than any stored message

    // a full queue: the mark moved here, the call says it could not tell the others
    add_text(f.l.ms, DM, PEER, 3, 50, "more");
    while (f.wk.queued() < QV_WCMD_QUEUE_MAX) ASSERT_EQ(quorvane_worker_sync(w), 0);
    EXPECT_EQ(quorvane_worker_mark_read_upto(w, DM.data()), -1);
    EXPECT_EQ(quorvane_worker_mark_read_upto(f.none.w, DM.data()), -1);
    EXPECT_EQ(quorvane_worker_mark_read_upto(nullptr, DM.data()), -1);
    EXPECT_EQ(quorvane_worker_mark_read_upto(w, nullptr), -1);
}

// Every mutator queues its kind with what the call gave; each refuses without
// a store, for a null worker or pointer, and with 256 commands waiting.
TEST(WorkerQuery, MutatorsQueueTheirCommands) {
    Fixture f;
    quorvane_worker *w = f.wk.w;
    const uint8_t *dm = DM.data();
    struct Row {
        const char *name;
        std::function<int(quorvane_worker *, const uint8_t *conv)> call;
        int ok;
        int32_t kind;
        std::function<void(const quorvane_wcmd &)> check;
    };
    const Row rows[] = {
        {"typing", [](quorvane_worker *x, const uint8_t *c) { return quorvane_worker_send_typing(x, c); }, 0, QV_WCMD_SEND_TYPING, nullptr},
        {"mark read", [](quorvane_worker *x, const uint8_t *c) { return quorvane_worker_mark_read(x, c); }, 0, QV_WCMD_MARK_READ, nullptr},
        {"profile", [](quorvane_worker *x, const uint8_t *c) { return quorvane_worker_send_profile(x, c); }, 0, QV_WCMD_SEND_PROFILE, nullptr},
        {"label", [](quorvane_worker *x, const uint8_t *c) { return quorvane_worker_set_conv_label(x, c, "Ben from work"); }, 0, QV_WCMD_SET_CONV_LABEL,
         [](const quorvane_wcmd &c) { EXPECT_STREQ(c.text, "Ben from work"); }},
        {"label if unnamed", [](quorvane_worker *x, const uint8_t *c) { return quorvane_worker_label_if_unnamed(x, c, "ben"); }, 1, QV_WCMD_SET_CONV_LABEL,
         [](const quorvane_wcmd &c) { EXPECT_STREQ(c.text, "ben"); }},
        {"peer", [](quorvane_worker *x, const uint8_t *c) { return quorvane_worker_set_peer(x, c, PEER.data(), PEER_KEY.data()); }, 0, QV_WCMD_SET_PEER,
         [](const quorvane_wcmd &c) {
             EXPECT_EQ(b16(c.id), PEER);
             EXPECT_EQ(bytes(c.key, c.key + 32), PEER_KEY);
         }},
    };
    w->presence_public = 1;  // a typing notice goes only while presence is shown (below)
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.call(f.none.w, dm), -1);
        EXPECT_EQ(r.call(nullptr, dm), -1);
        EXPECT_EQ(r.call(w, nullptr), -1);
        ASSERT_EQ(r.call(w, dm), r.ok);
        ASSERT_EQ(f.wk.queued(), 1u);
        EXPECT_EQ(f.wk.tail()->kind, r.kind);
        EXPECT_EQ(b16(f.wk.tail()->conv), DM);
        if (r.check) r.check(*f.wk.tail());
        cmd_queue_flush(w);
        w->answered_count = 0;
    }
    // hidden presence: a typing notice would tell the peer the user is there
    quorvane_worker_set_presence_public(w, 0);
    EXPECT_EQ(quorvane_worker_send_typing(w, dm), -1);
    EXPECT_EQ(f.wk.queued(), 0u);
    EXPECT_EQ(quorvane_worker_set_conv_label(w, dm, nullptr), -1);
    EXPECT_EQ(quorvane_worker_label_if_unnamed(w, dm, ""), -1);
    EXPECT_EQ(quorvane_worker_set_peer(w, dm, PEER.data(), nullptr), -1);
    EXPECT_EQ(quorvane_worker_set_peer(w, dm, nullptr, PEER_KEY.data()), -1);
    EXPECT_EQ(quorvane_worker_set_self_profile(nullptr, "a", "b"), -1);
    EXPECT_EQ(quorvane_worker_set_self_profile(f.none.w, "a", "b"), -1);
    EXPECT_EQ(f.wk.queued(), 0u);
    while (f.wk.queued() < QV_WCMD_QUEUE_MAX) ASSERT_EQ(quorvane_worker_sync(w), 0);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.call(w, dm), -1);
    }
    // a profile that could not be queued is not counted as sent
    cmd_queue_flush(w);
    ASSERT_EQ(quorvane_worker_send_profile(w, dm), 0);
    EXPECT_EQ(f.wk.queued(), 1u);
}

// Our profile goes once per conversation and connection; a new one empties
// that list and goes to every conversation; a labelled conversation keeps its label.
TEST(WorkerQuery, ProfileOnceAndLabels) {
    Fixture f;
    quorvane_worker *w = f.wk.w;
    two_members(f.l.ms, SPARE, OWN, P2);
    ASSERT_EQ(quorvane_worker_send_profile(w, DM.data()), 0);
    ASSERT_EQ(quorvane_worker_send_profile(w, DM.data()), 0);
    EXPECT_EQ(f.wk.queued(), 1u);
    cmd_queue_flush(w);

    const uint64_t before = quorvane_msgstore_self_profile_ts(f.l.ms);
    ASSERT_EQ(quorvane_worker_set_self_profile(w, "Amy B", nullptr), 0);
    char name[QV_MS_NAME_MAX + 1], about[QV_MS_ABOUT_MAX + 1];
    ASSERT_EQ(quorvane_worker_self_profile(w, name, sizeof name, about, sizeof about), 0);
    EXPECT_STREQ(name, "Amy B");
    EXPECT_STREQ(about, "");
    EXPECT_GT(quorvane_msgstore_self_profile_ts(f.l.ms), before);
    ASSERT_EQ(f.wk.queued(), 2u);  // both conversations, DM again though it had the old one
    std::vector<bytes> sent;
    for (quorvane_wcmd *c = w->cmd_head; c; c = c->next) {
        EXPECT_EQ(c->kind, QV_WCMD_SEND_PROFILE);
        sent.push_back(b16(c->conv));
    }
    EXPECT_EQ(sent, (std::vector<bytes>{DM, SPARE}));

    // labels
    char buf[64];
    ASSERT_EQ(quorvane_msgstore_set_label(f.l.ms, SPARE.data(), "carol"), 0);
    cmd_queue_flush(w);
    EXPECT_EQ(quorvane_worker_label_if_unnamed(w, SPARE.data(), "someone"), 0);
    EXPECT_EQ(f.wk.queued(), 0u);
    EXPECT_EQ(quorvane_worker_conv_label(w, SPARE.data(), buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "carol");
}

// The name a conversation is shown under: its group name, else its peer's,
// else its label; cut to the buffer; none of them gives -1 and an empty text.
TEST(WorkerQuery, Display) {
    Fixture f;
    quorvane_worker *w = f.wk.w;
    quorvane_msgstore *ms = f.l.ms;
    char buf[64];
    ASSERT_EQ(quorvane_worker_conv_display(w, DM.data(), buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "Ben");
    ASSERT_EQ(quorvane_msgstore_set_group_name(ms, DM.data(), "Lunch club"), 0);
    ASSERT_EQ(quorvane_worker_conv_display(w, DM.data(), buf, 6), 0);
    EXPECT_STREQ(buf, "Lunch");

    two_members(ms, SPARE, OWN, P2);
    strcpy(buf, "stale");
    EXPECT_EQ(quorvane_worker_conv_display(w, SPARE.data(), buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "");
    ASSERT_EQ(quorvane_msgstore_set_label(ms, SPARE.data(), "carol"), 0);
    ASSERT_EQ(quorvane_worker_conv_display(w, SPARE.data(), buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "carol");  // a direct conversation without a peer name shows its label
    EXPECT_EQ(quorvane_worker_conv_display(w, SPARE.data(), nullptr, 10), -1);
    EXPECT_EQ(quorvane_worker_conv_display(w, SPARE.data(), buf, 0), -1);
}

// Safety numbers: the own identity and the peer's, the same text the protocol
// computes; refused with a 71-byte buffer, while reconnecting, or without a peer.
TEST(WorkerQuery, SafetyNumbers) {
    Fixture f;
    quorvane_worker *w = f.wk.w;
    char got[72], want[72], other[72];
    ASSERT_EQ(quorvane_worker_safety_number(w, DM.data(), got, sizeof got), 0);
    ASSERT_EQ(quorvane_safety_number(f.l.keys.k.identity_pub, OWN.data(), PEER_KEY.data(), PEER.data(), want), 0);
    EXPECT_STREQ(got, want);
    ASSERT_EQ(quorvane_safety_number(PEER_KEY.data(), PEER.data(), f.l.keys.k.identity_pub, OWN.data(), other), 0);
    EXPECT_STREQ(got, other);  // the peer computes the same text
    EXPECT_EQ(quorvane_worker_safety_number(w, DM.data(), got, 71), -1);
    two_members(f.l.ms, SPARE, OWN, P2);
    EXPECT_EQ(quorvane_worker_safety_number(w, SPARE.data(), got, sizeof got), -1);  // no peer set
    w->status.code = QV_WS_RETRYING;
    EXPECT_EQ(quorvane_worker_safety_number(w, DM.data(), got, sizeof got), -1);
    w->status.code = QV_WS_CONNECTED;
    w->keys_loaded = 0;
    EXPECT_EQ(quorvane_worker_safety_number(w, DM.data(), got, sizeof got), -1);

    EXPECT_EQ(quorvane_worker_group_safety_number(w, SPARE.data(), got, 71), -1);
    ASSERT_EQ(quorvane_worker_group_safety_number(w, SPARE.data(), got, sizeof got), 0);
    ASSERT_EQ(quorvane_msgstore_group_safety_number(f.l.ms, SPARE.data(), want, sizeof want), 0);
    EXPECT_STREQ(got, want);
}

// Reachability of a direct message: a device session with the peer, else the
// conversation keys held; sessions with our own devices alone do not count.
TEST(WorkerQuery, ForwardSecrecyAndReach) {
    Fixture f;
    quorvane_worker *w = f.wk.w;
    quorvane_msgstore *ms = f.l.ms;
    EXPECT_EQ(quorvane_worker_dm_forward_secret(w, DM.data()), 1);
    EXPECT_EQ(quorvane_worker_dm_can_reach_peer(w, DM.data()), 1);

    two_members(ms, SPARE, OWN, P2);
    EXPECT_EQ(quorvane_worker_dm_forward_secret(w, SPARE.data()), 0);
    EXPECT_EQ(quorvane_worker_dm_can_reach_peer(w, SPARE.data()), 1);  // one key held
    // a session with our own other device only
    const uint8_t own_x[1][32] = {{0x55}}, own_ed[1][32] = {{0x56}};
    ASSERT_EQ(quorvane_msgstore_set_member_devices(ms, SPARE.data(), OWN.data(), own_x, own_ed, 1), 0);
    const uint8_t state[4] = {9, 9, 9, 9};
    ASSERT_EQ(quorvane_msgstore_put_ratchet(ms, SPARE.data(), own_x[0], state, sizeof state), 0);
    EXPECT_EQ(quorvane_worker_dm_forward_secret(w, SPARE.data()), 0);
    const uint8_t older[2][32] = {{1}, {2}};
    ASSERT_EQ(quorvane_msgstore_add_old_keys(ms, SPARE.data(), older, 2), 2);
    EXPECT_EQ(quorvane_worker_dm_can_reach_peer(w, SPARE.data()), 3);
    // a locked conversation: no key, no session: unreachable
    const bytes LOCKED = rep(0x64, 16);
    ASSERT_EQ(quorvane_msgstore_put_conv_locked(ms, LOCKED.data()), 0);
    uint8_t users[2][16], ids[2][32], seconds[2][32];
    std::memcpy(users[0], OWN.data(), 16);
    std::memcpy(users[1], P2.data(), 16);
    std::memset(ids, 1, sizeof ids);
    std::memset(seconds, 2, sizeof seconds);
    const uint8_t roles[2] = {0, 0};
    ASSERT_EQ(quorvane_msgstore_set_members(ms, LOCKED.data(), users, ids, seconds, roles, 2), 0);
    EXPECT_EQ(quorvane_worker_dm_can_reach_peer(w, LOCKED.data()), 0);

    // relink now clears the next scan, and the pacing unless one is in flight
    w->relink.next_scan_ms = 50;
    w->relink.next_allowed_ms = 60;
    w->relink.retries = 3;
    quorvane_worker_dm_relink_now(w);
    EXPECT_EQ(w->relink.next_scan_ms, 0u);
    EXPECT_EQ(w->relink.next_allowed_ms, 0u);
    EXPECT_EQ(w->relink.retries, 0u);
    w->relink.in_flight = 1;
    w->relink.next_scan_ms = 50;
    w->relink.next_allowed_ms = 60;
    w->relink.retries = 3;
    quorvane_worker_dm_relink_now(w);
    EXPECT_EQ(w->relink.next_scan_ms, 0u);
    EXPECT_EQ(w->relink.next_allowed_ms, 60u);
    EXPECT_EQ(w->relink.retries, 3u);
}

// A send's outcome: the ring's newest entry for it, else the status stored
// with the message once 128 later results pushed it out of the ring.
TEST(WorkerQuery, SendStatusFallsBackToTheStore) {
    Fixture f;
    quorvane_worker *w = f.wk.w;
    add_text(f.l.ms, DM, OWN, 8, 10, "lost", QV_MSG_TEXT, 3);
    add_text(f.l.ms, DM, OWN, 9, 0, "going", QV_MSG_TEXT, 1);
    // the ring full of later sends of another conversation
    for (size_t i = 0; i < QV_WSEND_RING; i++) {
        qv_wsend_result &r = w->send_ring[i];
        std::memcpy(r.conv_id, SPARE.data(), 16);
        r.counter = 100 + i;
        r.ok = 1;
    }
    w->send_head = 0;
    w->send_count = w->send_shown = QV_WSEND_RING;
    EXPECT_EQ(quorvane_worker_send_status(w, DM.data(), 7), 1);   // delivered, from the store
    EXPECT_EQ(quorvane_worker_send_status(w, DM.data(), 8), 0);   // failed, from the store
    EXPECT_EQ(quorvane_worker_send_status(w, DM.data(), 9), -1);  // still going
    EXPECT_EQ(quorvane_worker_send_status(w, DM.data(), 77), -1); // never sent
    EXPECT_EQ(quorvane_worker_send_status(w, SPARE.data(), 150), 1);
    // the ring's newest entry for a send wins over an older one
    w->send_ring[0].counter = 9;
    std::memcpy(w->send_ring[0].conv_id, DM.data(), 16);
    w->send_ring[0].ok = 0;
    w->send_ring[5].counter = 9;
    std::memcpy(w->send_ring[5].conv_id, DM.data(), 16);
    w->send_ring[5].ok = 1;
    EXPECT_EQ(quorvane_worker_send_status(w, DM.data(), 9), 1);
    // a result whose pass has not written its files yet is "not yet", from
    // the ring and from the mark the store holds in memory alike
    w->send_shown = 5;
    EXPECT_EQ(quorvane_worker_send_status(w, DM.data(), 9), -1);
    EXPECT_EQ(quorvane_worker_send_status(w, SPARE.data(), 150), -1);
    EXPECT_EQ(quorvane_worker_send_status(w, SPARE.data(), 104), 1);
}

// The search from a thread of the screens' while the network thread and the
// window want the same locks: no hold of them tests more than a slice's
// messages, archived ones included, in a conversation holding more than
// four slices (two live, two and a little archived), whether the store stays
// still or changes between every two slices for the whole search (which
// begins again a few times and then goes on where it stopped). With room
// for every hit, the hits gathered so far grow between two holds by at most
// what one hold tested; each message is found once.
TEST(WorkerQuery, PacedSearchHoldsTheLocksASliceAtATime) {
    constexpr uint64_t kLive = 2 * QV_W_SEARCH_SLICE, kAll = 4 * QV_W_SEARCH_SLICE + 100;
    struct Run {
        quorvane_worker *w;
        std::vector<quorvane_search_hit> *hits;
        bool change;
        size_t seen = 0, most = 0, holds = 1;
        uint64_t next_id = 100;
        size_t gathered() const {
            return size_t(std::count_if(hits->begin(), hits->end(), [](const quorvane_search_hit &h) { return h.time != 0; }));
        }
        void step() {
            const size_t now = gathered();
            if (now > seen) most = std::max(most, now - seen);
            seen = std::max(seen, now);
        }
    };
    for (const bool change : {false, true}) {
        SCOPED_TRACE(change ? "a store that changes between every two slices" : "a store that stays still");
        Fixture f;
        (void)quorvane_msgstore_set_msg_cap(f.l.ms, kLive);
        ASSERT_EQ(quorvane_msgstore_put_conv(f.l.ms, G.data(), KEY.data()), 0);
        for (uint64_t id = 1; id <= kAll; id++) {
            if (id % 1000 == 1) quorvane_msgstore_batch_begin(f.l.ms);
            add_text(f.l.ms, G, PEER, id, id, "heron " + std::to_string(id));
            if (id % 1000 == 0 || id == kAll) {
                ASSERT_EQ(quorvane_msgstore_batch_end(f.l.ms), 0);
            }
        }
        ASSERT_EQ(quorvane_msgstore_archive_scan(f.l.ms, G.data(), nullptr, nullptr), size_t(kAll - kLive));
        std::vector<quorvane_search_hit> hits(kAll + 1);
        Run run{f.wk.w, &hits, change};
        auto go_on = [](void *user) {
            auto *r = static_cast<Run *>(user);
            r->step();
            r->holds++;
            if (r->change)
                quorvane_worker_test_with_store(r->w, [](quorvane_msgstore *ms, void *u) {
                    add_text(ms, DM, PEER, static_cast<Run *>(u)->next_id++, 9, "unrelated");
                }, r);
            return 1;
        };
        const long n = quorvane_worker_search_paced(f.wk.w, "heron", QV_SEARCH_TEXTS, hits.data(), hits.size(), go_on, &run);
        run.step();
        EXPECT_LE(run.most, QV_W_SEARCH_SLICE);
        EXPECT_GE(run.holds * QV_W_SEARCH_SLICE, kAll);
        ASSERT_EQ(n, long(kAll));
        std::vector<uint64_t> ids;
        for (long i = 0; i < n; i++) ids.push_back(hits[size_t(i)].msg_id);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
        EXPECT_EQ(ids.front(), 1u);
        EXPECT_EQ(ids.back(), kAll);
    }
}

/* ---- a store put in place of another ---- */

// The device starting over under the account's keys closes its store and
// opens a fresh one in its place while a screen's search is between two
// slices. The allocator may give the fresh store the old one's address;
// moving the fresh store's state into the old one's memory gives that case
// every time. The old store changes between every two slices until the
// search stops beginning again and goes on where it stopped (it holds more
// hits than one slice gives: the search went on past one), and then the
// fresh one comes: the search begins again on it, and finds what it holds
// alone.
TEST(WorkerQuery, PacedSearchBeginsAgainOnAStorePutInPlace) {
    constexpr uint64_t kOld = 3 * QV_W_SEARCH_SLICE, kFresh = 10, kFreshFirst = 1u << 20;
    struct Run {
        quorvane_worker *w;
        quorvane_msgstore *old_ms, *fresh;
        bool same_address;
        const std::vector<quorvane_search_hit> *hits;
        bool put = false;
        uint64_t next_id = 1000;  // past the fixture's messages
    };
    for (const bool same_address : {true, false}) {
        SCOPED_TRACE(same_address ? "at the old store's address" : "at another address");
        Fixture f;
        (void)quorvane_msgstore_set_msg_cap(f.l.ms, 0);
        ASSERT_EQ(quorvane_msgstore_put_conv(f.l.ms, G.data(), KEY.data()), 0);
        quorvane_msgstore_batch_begin(f.l.ms);
        for (uint64_t id = 1; id <= kOld; id++) add_text(f.l.ms, G, PEER, id, id, "heron " + std::to_string(id));
        ASSERT_EQ(quorvane_msgstore_batch_end(f.l.ms), 0);
        TempDir other;
        quorvane_msgstore *fresh = quorvane_msgstore_open(other.path.c_str(), kStoreSecret);
        ASSERT_NE(fresh, nullptr);
        ASSERT_EQ(quorvane_msgstore_put_conv(fresh, G.data(), KEY.data()), 0);
        for (uint64_t id = kFreshFirst; id < kFreshFirst + kFresh; id++) add_text(fresh, G, P2, id, id, "heron " + std::to_string(id));

        std::vector<quorvane_search_hit> hits(kOld + kFresh);
        Run run{f.wk.w, f.l.ms, fresh, same_address, &hits};
        auto go_on = [](void *user) {
            auto *r = static_cast<Run *>(user);
            if (r->put) return 1;
            if ((*r->hits)[QV_W_SEARCH_SLICE].time == 0) {
                quorvane_worker_test_with_store(r->w, [](quorvane_msgstore *ms, void *u) {
                    add_text(ms, DM, PEER, static_cast<Run *>(u)->next_id++, 9, "unrelated");
                }, r);
                return 1;
            }
            r->put = true;
            worker_put_store(r->w, nullptr);  // as the device starting over takes the old store away
            if (r->same_address) {
                std::swap(*r->old_ms, *r->fresh);
                worker_put_store(r->w, r->old_ms);
            } else {
                worker_put_store(r->w, r->fresh);
            }
            return 1;
        };
        const long n = quorvane_worker_search_paced(f.wk.w, "heron", QV_SEARCH_TEXTS, hits.data(), hits.size(), go_on, &run);
        EXPECT_TRUE(run.put) << "the search ended before the fresh store came";
        EXPECT_EQ(n, long(kFresh));
        const auto old_hits = std::count_if(hits.begin(), hits.begin() + std::max(n, 0L),
                                            [&](const quorvane_search_hit &h) { return h.msg_id < kFreshFirst; });
        EXPECT_EQ(old_hits, 0) << "hits of the old store";
        // both structures are whole stores, whichever holds which: the fixture closes its own
        worker_put_store(f.wk.w, nullptr);
        quorvane_msgstore_close(fresh);
    }
}

// The stamp a screen keeps beside what it copied tells a store put in place
// from the one before it, also where the old store's changes and the runs
// would add up to the same sum as the new one's: the old one's change count
// reached the new one's start, a run came between, the run count wrapped as
// the new store came. Within one store it moves with each change and each
// run, and not with a read; without a store it is 0.
TEST(WorkerQuery, StoreStampTellsAStorePutInPlace) {
    struct Row {
        const char *name;
        uint32_t runs_old, runs_new;
    };
    const Row rows[] = {
        {"the same run", 7, 7},
        {"a run between", 7, 8},
        {"the run count wrapping", 0xFFFFFFFFu, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Fixture f;
        quorvane_worker *w = f.wk.w;
        TempDir other;
        quorvane_msgstore *fresh = quorvane_msgstore_open(other.path.c_str(), kStoreSecret);
        ASSERT_NE(fresh, nullptr);
        // the old store made as many changes as bring its sum to the new one's
        f.l.ms->change_stamp = quorvane_msgstore_change_stamp(fresh) + uint64_t{r.runs_new} - uint64_t{r.runs_old};
        w->runs_epoch = r.runs_old;
        const uint64_t old_stamp = quorvane_worker_store_stamp(w);
        EXPECT_NE(old_stamp, 0u);
        worker_put_store(w, nullptr);
        EXPECT_EQ(quorvane_worker_store_stamp(w), 0u);
        worker_put_store(w, fresh);
        w->runs_epoch = r.runs_new;
        const uint64_t new_stamp = quorvane_worker_store_stamp(w);
        EXPECT_NE(new_stamp, 0u);
        EXPECT_NE(new_stamp, old_stamp);
        worker_put_store(w, nullptr);
        quorvane_msgstore_close(fresh);
    }

    Fixture f;
    quorvane_worker *w = f.wk.w;
    const uint64_t first = quorvane_worker_store_stamp(w);
    uint8_t ids[4][16];
    uint64_t listed = 0;
    EXPECT_EQ(quorvane_worker_conv_list(w, ids, 4, &listed), 1u);
    EXPECT_EQ(listed, first);
    EXPECT_EQ(quorvane_worker_store_stamp(w), first) << "a read moved it";
    add_text(f.l.ms, DM, PEER, 40, 40, "later");
    const uint64_t changed = quorvane_worker_store_stamp(w);
    EXPECT_NE(changed, first);
    w->runs_epoch++;
    EXPECT_NE(quorvane_worker_store_stamp(w), changed);
    EXPECT_NE(quorvane_worker_store_stamp(w), first);
}
