// Groups, channels and moderation end to end: workers with stores of their
// own and the real server program over TLS on loopback. A group renamed and
// given an avatar, a member added and taken out, a reply, an edit, a reaction
// and a deletion, a moderator who mutes and purges (the purge reaching the
// devices that already held the messages), a channel deleted for
// everyone (and a refused deletion put right), leaving; then back-fill of the
// history the server keeps and a deep search across forty pages of it, fed by
// a raw member device. Each change is read on the other workers through their
// public readers only: conversations, members, messages, names, kinds,
// avatars, reactions, send results, notifications, back-fill and search state.
#include "relay_support.h"
#include "worker_node_support.h"

#include "client_search.h"
#include "deliver_support.h"

#include <algorithm>
#include <functional>
#include <map>

using namespace qvtest::node;

namespace {

// A member's role and muted flag as a worker's readers give them.
struct Held {
    uint8_t role = 0;
    int muted = 0;
};
std::map<std::string, Held> members_held(Node &n, const bytes &conv) {
    std::map<std::string, Held> out;
    uint8_t user[16], role = 0;
    for (size_t i = 0; quorvane_worker_conv_member_at(n.w.get(), conv.data(), i, user, nullptr, nullptr, &role) == 0; i++)
        out[hex(user, 16)] = {role, quorvane_worker_conv_member_muted(n.w.get(), conv.data(), i)};
    return out;
}

// The ok flag of the next send result of `conv` (-1 when none comes).
int next_result(Node &n, const bytes &conv, size_t *from) {
    int ok = -1;
    wait_until(
        [&] {
            n.drain();
            for (; *from < n.results.size() && ok < 0; ++*from)
                if (n.results[*from].conv == hex(conv.data(), 16)) ok = n.results[*from].ok;
            return ok >= 0;
        },
        kWaitMs);
    return ok;
}

}  // namespace

TEST(WorkerGroupsEndToEnd, MembersMessagesModerationAndChannels) {
    ServerProc srv;
    Registered &people = registered({"amy", "ben", "cy", "dave"});
    ASSERT_TRUE(people.start(srv));
    Node amy(srv, "amy", people), ben(srv, "ben", people), cy(srv, "cy", people), dave(srv, "dave", people);
    for (Node *n : {&amy, &ben, &cy, &dave}) ASSERT_TRUE(n->up()) << n->cfg.user;
    const bytes conv = amy.create({amy.member("ben", false), amy.member("cy", false)});
    for (Node *n : {&amy, &ben, &cy}) ASSERT_TRUE(wait_until([&] { return n->knows(conv); }, kWaitMs)) << n->cfg.user;
    size_t amy_from = 0, ben_from = 0, cy_from = 0, dave_from = 0;
    for (Node *n : {&amy, &ben, &cy}) {
        SCOPED_TRACE(n->cfg.user);
        EXPECT_TRUE(wait_until([&] { return quorvane_worker_conv_member_count(n->w.get(), conv.data()) == 3; }, kWaitMs));
        EXPECT_EQ(quorvane_worker_conv_kind(n->w.get(), conv.data()), 1);
    }

    // dave added: he reads the conversation and writes to it; taken out, his envelopes are refused.
    const quorvane_member dm = amy.member("dave", false);
    ASSERT_EQ(quorvane_worker_group_add(amy.w.get(), conv.data(), &dm), 0);
    ASSERT_TRUE(wait_until([&] { return dave.knows(conv); }, kWaitMs));
    ASSERT_EQ(quorvane_worker_send_text(dave.w.get(), conv.data(), "dave here"), 0);
    EXPECT_EQ(next_result(dave, conv, &dave_from), 1);
    for (Node *n : {&amy, &ben, &cy}) EXPECT_TRUE(n->noted(conv, dave.uid, "dave here")) << n->cfg.user;
    ASSERT_EQ(quorvane_worker_group_remove(amy.w.get(), conv.data(), dave.uid), 0);
    for (Node *n : {&amy, &ben, &cy})
        EXPECT_TRUE(wait_until([&] { return members_held(*n, conv).size() == 3; }, kWaitMs)) << n->cfg.user << " still lists dave";
    EXPECT_TRUE(wait_until([&] { return quorvane_worker_conv_left(dave.w.get(), conv.data()) == 1; }, kWaitMs)) << "dave was never told";
    ASSERT_EQ(quorvane_worker_send_text(dave.w.get(), conv.data(), "still here?"), 0);
    EXPECT_EQ(next_result(dave, conv, &dave_from), 0) << "a member taken out still writes";
    EXPECT_EQ(dave.texts_by(conv, dave.uid), (std::vector<std::string>{"dave here", "still here?"})) << "his copy went";

    // A message replied to, edited, reacted to and deleted.
    ASSERT_EQ(quorvane_worker_send_text(amy.w.get(), conv.data(), "hello group"), 0);
    const uint64_t hello = amy.accepted(conv, &amy_from);
    ASSERT_EQ(quorvane_worker_send_text(amy.w.get(), conv.data(), "a mistake"), 0);
    const uint64_t mistake = amy.accepted(conv, &amy_from);
    expect_texts(ben, conv, amy.uid, {"hello group", "a mistake"});
    ASSERT_EQ(quorvane_worker_send_reply(ben.w.get(), conv.data(), amy.uid, hello, "hello amy"), 0);
    ben.accepted(conv, &ben_from);
    ASSERT_EQ(quorvane_worker_send_edit(amy.w.get(), conv.data(), nullptr, hello, "hello, group"), 0);
    amy.accepted(conv, &amy_from);
    ASSERT_EQ(quorvane_worker_react(cy.w.get(), conv.data(), amy.uid, nullptr, hello, "wave", 1), 0);
    cy.accepted(conv, &cy_from);
    ASSERT_EQ(quorvane_worker_delete_message(amy.w.get(), conv.data(), amy.uid, nullptr, mistake), 0);
    amy.accepted(conv, &amy_from);
    for (Node *n : {&amy, &ben, &cy}) {
        SCOPED_TRACE(n->cfg.user);
        quorvane_ms_msgrec e{};
        quorvane_ms_reaction_count r[4] = {};
        size_t kinds = 0;
        std::vector<std::string> texts;
        wait_until(
            [&] {
                kinds = n->find(conv, amy.uid, hello, &e) ? quorvane_worker_reactions(n->w.get(), conv.data(), &e, r, 4) : 0;
                texts = n->texts_by(conv, amy.uid);
                return e.edited && kinds == 1 && r[0].count == 1 && texts == std::vector<std::string>{"hello, group"};
            },
            kWaitMs);
        EXPECT_EQ(e.edited, 1);
        EXPECT_EQ(kinds, 1u);
        EXPECT_STREQ(r[0].name, "wave");
        EXPECT_EQ(r[0].count, 1u);
        EXPECT_EQ(texts, std::vector<std::string>{"hello, group"}) << "an edit or a deletion did not arrive";
        expect_texts(*n, conv, ben.uid, {"hello amy"});
    }

    // Renamed, and given an avatar: both reach the others, and the avatar's bytes come from the server.
    // (Here, after the member changes: a rekey announces the name and avatar again, with send results of its own.)
    ASSERT_EQ(quorvane_worker_set_group_name(amy.w.get(), conv.data(), "Tuesday walkers"), 0);
    amy.accepted(conv, &amy_from);  // each goes as a message of the group: the server took it
    for (Node *n : {&amy, &ben, &cy})
        EXPECT_TRUE(wait_until([&] { return n->group_name(conv) == "Tuesday walkers"; }, kWaitMs)) << n->cfg.user;
    bytes image(3000);
    for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<uint8_t>(i * 7 + 3);
    ASSERT_EQ(quorvane_worker_set_group_avatar(amy.w.get(), conv.data(), image.data(), image.size(), "image/png"), 0);
    ASSERT_EQ(amy.transfer_finished(), 1);
    amy.accepted(conv, &amy_from);
    for (Node *n : {&ben, &cy}) {
        SCOPED_TRACE(n->cfg.user);
        quorvane_file_meta av{};
        ASSERT_TRUE(wait_until([&] { return quorvane_worker_conv_group_avatar(n->w.get(), conv.data(), &av) == 1; }, kWaitMs));
        EXPECT_STREQ(av.mime, "image/png");
        ASSERT_EQ(quorvane_worker_download_mem(n->w.get(), &av), 0);
        ASSERT_EQ(n->transfer_finished(), 1);
        uint8_t *got = nullptr;
        size_t len = 0;
        ASSERT_EQ(quorvane_worker_take_download(n->w.get(), &got, &len), 1);
        EXPECT_EQ(bytes(got, got + len), image);
        std::free(got);
    }

    // ben made moderator; he mutes cy, whose sends are refused until he unmutes her.
    ASSERT_EQ(quorvane_worker_set_channel_role(amy.w.get(), conv.data(), ben.uid, 2), 0);
    for (Node *n : {&amy, &ben, &cy})
        EXPECT_TRUE(wait_until([&] { return members_held(*n, conv)[hex(ben.uid, 16)].role == 2; }, kWaitMs)) << n->cfg.user;
    ASSERT_EQ(quorvane_worker_mod_action(ben.w.get(), conv.data(), cy.uid, 0), 0);
    for (Node *n : {&amy, &ben, &cy})
        EXPECT_TRUE(wait_until([&] { return members_held(*n, conv)[hex(cy.uid, 16)].muted == 1; }, kWaitMs)) << n->cfg.user;
    ASSERT_EQ(quorvane_worker_send_text(cy.w.get(), conv.data(), "muted words"), 0);
    EXPECT_EQ(next_result(cy, conv, &cy_from), 0) << "a muted member's message was taken";
    ASSERT_EQ(quorvane_worker_mod_action(ben.w.get(), conv.data(), cy.uid, 1), 0);
    ASSERT_TRUE(wait_until([&] { return members_held(cy, conv)[hex(cy.uid, 16)].muted == 0; }, kWaitMs));

    // cy writes once while all hold it, then twice while amy is away; ben
    // purges cy's messages: amy never gets the two, and every device that
    // already held any of them (ben's, cy's own, amy's once back) drops it.
    // Its deletions outnumber what the send ring takes at once (64).
    std::vector<std::string> spam;
    for (int i = 0; i < 100; i++) {
        spam.push_back("spam bulk " + std::to_string(i));
        ASSERT_EQ(quorvane_worker_send_text(cy.w.get(), conv.data(), spam.back().c_str()), 0);
    }
    spam.push_back("spam zero");
    ASSERT_EQ(quorvane_worker_send_text(cy.w.get(), conv.data(), "spam zero"), 0);
    for (size_t i = 0; i < spam.size(); i++) ASSERT_EQ(next_result(cy, conv, &cy_from), 1) << spam[i];
    expect_texts(amy, conv, cy.uid, spam);
    amy.w.reset();
    ASSERT_EQ(quorvane_worker_send_text(cy.w.get(), conv.data(), "spam one"), 0);
    EXPECT_EQ(next_result(cy, conv, &cy_from), 1);
    ASSERT_EQ(quorvane_worker_send_text(cy.w.get(), conv.data(), "spam two"), 0);
    EXPECT_EQ(next_result(cy, conv, &cy_from), 1);
    spam.push_back("spam one");
    spam.push_back("spam two");
    expect_texts(ben, conv, cy.uid, spam);
    ASSERT_EQ(quorvane_worker_purge_messages(ben.w.get(), conv.data(), cy.uid, 0), 0);
    ASSERT_EQ(quorvane_worker_send_text(ben.w.get(), conv.data(), "after the purge"), 0);
    ben.accepted(conv, &ben_from);
    auto spam_held = [&](Node &n) {
        size_t held = 0;
        for (const std::string &t : n.texts_by(conv, cy.uid)) held += t.rfind("spam ", 0) == 0 ? 1 : 0;
        return held;
    };
    for (Node *n : {&ben, &cy})
        EXPECT_TRUE(wait_until([&] { return spam_held(*n) == 0; }, kWaitMs)) << n->cfg.user << " still holds a purged message";
    ASSERT_TRUE(amy.up());
    amy.results.clear();
    amy_from = 0;
    EXPECT_TRUE(amy.noted(conv, ben.uid, "after the purge"));
    EXPECT_TRUE(wait_until([&] { return spam_held(amy) == 0; }, kWaitMs)) << "amy still holds the purged message she had";
    EXPECT_TRUE(amy.texts_by(conv, cy.uid).empty()) << "a purged message reached the member who was away";

    // A channel: that it is one reaches ben, whatever byte it was made with
    // (the program's is whether it is listed: a private one of two members
    // must not read as a direct chat); his own deletion is refused and the
    // server's answer puts it back; amy's deletes it for everyone.
    const bytes chan = random_bytes(16), key = random_bytes(32);
    const quorvane_member bm = amy.member("ben", false);
    ASSERT_EQ(quorvane_worker_create_channel(amy.w.get(), chan.data(), key.data(), 0, &bm, 1, nullptr), 0);
    ASSERT_TRUE(wait_until([&] { return ben.knows(chan) && quorvane_worker_conv_kind(ben.w.get(), chan.data()) == 2; }, kWaitMs))
        << "ben holds kind " << quorvane_worker_conv_kind(ben.w.get(), chan.data());
    ASSERT_EQ(quorvane_worker_delete_channel(ben.w.get(), chan.data()), 0);
    // The channel is still listed until ben's worker takes the command: the
    // server answers ben's requests in order, so once the answer to one queued
    // after the deletion is in, the refusal before it was handled.
    (void)ben.member("amy", false);
    EXPECT_TRUE(wait_until([&] { return ben.knows(chan) && members_held(ben, chan).size() == 2; }, kWaitMs))
        << "a refused deletion left the channel gone from ben's store";
    ASSERT_EQ(quorvane_worker_send_text(amy.w.get(), chan.data(), "still open"), 0);
    amy.accepted(chan, &amy_from);
    EXPECT_TRUE(ben.noted(chan, amy.uid, "still open"));
    ASSERT_EQ(quorvane_worker_delete_channel(amy.w.get(), chan.data()), 0);
    EXPECT_TRUE(wait_until([&] { return !ben.knows(chan); }, kWaitMs)) << "the deletion did not reach ben";

    // cy leaves: the others hold two members.
    ASSERT_EQ(quorvane_worker_group_leave(cy.w.get(), conv.data()), 0);
    for (Node *n : {&amy, &ben})
        EXPECT_TRUE(wait_until([&] { return members_held(*n, conv).size() == 2; }, kWaitMs)) << n->cfg.user;
    EXPECT_TRUE(wait_until([&] { return !cy.knows(conv); }, kWaitMs));
}

namespace {

// A member device outside any worker: it makes conversations and writes
// envelopes under their key, many at a time, without waiting for each answer.
struct Writer : qvrelay::RawMember {
    Writer() : RawMember("rae") {}
    // A conversation of its own under `key`; the answer read.
    bool make(const bytes &conv, const bytes &key) {
        return dev->c.send(24, qvrelay::conv_payload(conv, key, {self()})) && qvrelay::find(dev->c.read_type(151), 17) == conv;
    }
    // Texts 1..n (counter i, time base + i), 200 frames in flight at most; every one acknowledged with a position.
    bool write(const bytes &conv, const bytes &key, uint64_t n, const std::function<std::string(uint64_t)> &text) {
        for (uint64_t at = 1; at <= n;) {
            const uint64_t upto = std::min(n, at + 199);
            for (uint64_t i = at; i <= upto; i++) {
                const bytes env = qvdeliver::conv_env(key.data(), conv.data(), uid.data(), i, qvdeliver::text(text(i)), 1000000 + i);
                if (!dev->c.send(7, qvrelay::tlv(20, env))) return false;
            }
            for (uint64_t i = at; i <= upto; i++)
                if (qvrelay::find(dev->c.read_type(136), 21).size() != 8) return false;
            at = upto + 1;
        }
        return true;
    }
    // The current key sealed again to itself and `newcomer`.
    bool add(const bytes &conv, const bytes &key, const quorvane_member &newcomer) {
        return dev->c.send(17, qvrelay::conv_payload(conv, key, {self(), newcomer})) &&
               qvrelay::find(dev->c.read_type(151), 17) == conv;
    }
};

// Texts of the messages `author` wrote in the conversation, in store order.
size_t count_by(Node &n, const bytes &conv, const bytes &author) { return n.texts_by(conv, author.data()).size(); }

}  // namespace

// cy is taken out while her worker is down: her next sync tells her, and
// her device keeps the group as it knew it, what was said and the others in
// its list, without her. Added again, she is listed again and writes there.
TEST(WorkerGroupsEndToEnd, AMemberTakenOutWhileAwayIsToldAtHerNextSync) {
    ServerProc srv;
    Registered &people = registered({"amy", "ben", "cy"});
    ASSERT_TRUE(people.start(srv));
    Node amy(srv, "amy", people), ben(srv, "ben", people), cy(srv, "cy", people);
    for (Node *n : {&amy, &ben, &cy}) ASSERT_TRUE(n->up()) << n->cfg.user;
    const bytes conv = amy.create({amy.member("ben", false), amy.member("cy", false)});
    for (Node *n : {&ben, &cy})
        ASSERT_TRUE(wait_until([&] { return quorvane_worker_conv_member_count(n->w.get(), conv.data()) == 3; }, kWaitMs)) << n->cfg.user;
    ASSERT_EQ(quorvane_worker_send_text(amy.w.get(), conv.data(), "before"), 0);
    expect_texts(cy, conv, amy.uid, {"before"});
    EXPECT_EQ(quorvane_worker_conv_left(cy.w.get(), conv.data()), 0);

    cy.w.reset();
    ASSERT_EQ(quorvane_worker_group_remove(amy.w.get(), conv.data(), cy.uid), 0);
    ASSERT_TRUE(wait_until([&] { return quorvane_worker_conv_member_count(ben.w.get(), conv.data()) == 2; }, kWaitMs));
    ASSERT_TRUE(cy.up());
    EXPECT_TRUE(wait_until([&] { return quorvane_worker_conv_left(cy.w.get(), conv.data()) == 1; }, kWaitMs)) << "cy was never told";
    EXPECT_EQ(quorvane_worker_conv_member_count(cy.w.get(), conv.data()), 2u);
    EXPECT_EQ(quorvane_worker_conv_self_role(cy.w.get(), conv.data()), -1);
    EXPECT_EQ(cy.texts_by(conv, amy.uid), std::vector<std::string>{"before"});

    const quorvane_member again = amy.member("cy", false);
    ASSERT_EQ(quorvane_worker_group_add(amy.w.get(), conv.data(), &again), 0);
    EXPECT_TRUE(wait_until([&] { return quorvane_worker_conv_left(cy.w.get(), conv.data()) == 0; }, kWaitMs)) << "cy never listed again";
    EXPECT_EQ(quorvane_worker_conv_member_count(cy.w.get(), conv.data()), 3u);
    size_t from = 0;
    ASSERT_EQ(quorvane_worker_send_text(cy.w.get(), conv.data(), "back"), 0);
    EXPECT_EQ(next_result(cy, conv, &from), 1);
    expect_texts(ben, conv, cy.uid, {"back"});
}

// History the server keeps, read by a member who came after it was written:
// back-fill pages stop where the kept history starts (the last one says so,
// and nothing is fetched twice); a deep search walks forty pages newest first
// and gives the newest hits across all of them, and a second one is stopped
// by cancelling it while its results stay readable.
TEST(WorkerGroupsEndToEnd, BackfillToTheFloorAndDeepSearchAcrossFortyPages) {
    ServerProc srv;
    TwoPeople two;
    ASSERT_TRUE(two.up(srv)) << two.why;
    Node &amy = *two.amy, &ben = *two.ben;
    Writer rae;
    ASSERT_TRUE(rae.up(srv));
    const quorvane_member bm = amy.member("ben", false);

    // 450 messages: two full pages and a short one.
    const bytes small = random_bytes(16), small_key = random_bytes(32);
    ASSERT_TRUE(rae.make(small, small_key));
    ASSERT_TRUE(rae.write(small, small_key, 450, [](uint64_t i) { return "line " + std::to_string(i); }));
    ASSERT_TRUE(rae.add(small, small_key, bm));
    ASSERT_TRUE(wait_until([&] { return ben.knows(small); }, kWaitMs));
    EXPECT_EQ(count_by(ben, small, rae.uid), 0u) << "history came without a back-fill";
    uint64_t done = 0;
    int running = 0, complete = 0;
    std::vector<size_t> held_after;
    for (int round = 0; round < 10 && !complete; round++) {
        ASSERT_EQ(quorvane_worker_backfill(ben.w.get(), small.data()), 0) << round;
        ASSERT_TRUE(wait_until(
            [&] {
                uint64_t count = 0;
                return quorvane_worker_backfill_state(ben.w.get(), small.data(), &running, &complete, &count) == 0 && count > done &&
                       !running && (done = count, true);
            },
            kWaitMs));
        held_after.push_back(count_by(ben, small, rae.uid));
    }
    EXPECT_EQ(complete, 1) << "the back-fill never reached the start of the kept history";
    ASSERT_GE(held_after.size(), 3u);
    EXPECT_EQ(held_after[0], 200u);
    EXPECT_EQ(held_after[1], 400u);
    EXPECT_EQ(held_after.back(), 450u);
    const auto texts = ben.texts_by(small, rae.uid.data());
    ASSERT_EQ(texts.size(), 450u);
    EXPECT_EQ(texts.front(), "line 1");
    EXPECT_EQ(texts.back(), "line 450");
    // Past the floor: nothing more is fetched.
    if (quorvane_worker_backfill(ben.w.get(), small.data()) == 0) {
        ASSERT_TRUE(wait_until(
            [&] {
                uint64_t count = 0;
                return quorvane_worker_backfill_state(ben.w.get(), small.data(), &running, &complete, &count) == 0 && count > done &&
                       !running;
            },
            kWaitMs));
    }
    EXPECT_EQ(count_by(ben, small, rae.uid), 450u);

    // 8,000 messages, one hit every 125: the oldest hit is on the fortieth page.
    const bytes big = random_bytes(16), big_key = random_bytes(32);
    ASSERT_TRUE(rae.make(big, big_key));
    ASSERT_TRUE(rae.write(big, big_key, 8000, [](uint64_t i) {
        return i % 125 == 0 ? "needle " + std::to_string(i) : "hay " + std::to_string(i);
    }));
    ASSERT_TRUE(rae.add(big, big_key, bm));
    ASSERT_TRUE(wait_until([&] { return ben.knows(big); }, kWaitMs));
    ASSERT_EQ(quorvane_worker_deep_search(ben.w.get(), "needle", 1), 0);
    uint64_t pages = 0, scanned = 0, found = 0;
    int reason = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            return quorvane_worker_deep_state(ben.w.get(), &running, &pages, &scanned, &found, nullptr, nullptr, nullptr, &reason) == 1 &&
                   !running;
        },
        kWaitMs));
    EXPECT_EQ(pages, 40u);
    EXPECT_EQ(scanned, 8000u);
    EXPECT_EQ(found, 64u);
    EXPECT_EQ(reason, QV_DEEP_STOP_DONE);
    quorvane_search_hit hits[QV_DEEP_HIT_MAX];
    ASSERT_EQ(quorvane_worker_deep_results(ben.w.get(), hits, QV_DEEP_HIT_MAX), 64u);
    for (size_t i = 0; i < 64; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(hits[i].msg_id, 8000 - 125 * i) << "not newest first";
        EXPECT_EQ(hex(hits[i].conv_id, 16), hex(big.data(), 16));
        EXPECT_NE(std::string(hits[i].snippet).find("needle"), std::string::npos);
    }
    EXPECT_EQ(count_by(ben, big, rae.uid), 0u) << "the search stored what it read";

    // A second search cancelled at once: stopped, and what it found stays readable.
    ASSERT_EQ(quorvane_worker_deep_search(ben.w.get(), "hay", 1), 0);
    quorvane_worker_deep_cancel(ben.w.get());
    ASSERT_EQ(quorvane_worker_deep_state(ben.w.get(), &running, &pages, &scanned, &found, nullptr, nullptr, nullptr, &reason), 1);
    EXPECT_EQ(running, 0);
    EXPECT_EQ(reason, QV_DEEP_STOP_CANCELLED);
    // Found counts every match; the hits kept stop at their cap, which a
    // cancel that came late enough has already reached.
    EXPECT_EQ(quorvane_worker_deep_results(ben.w.get(), hits, QV_DEEP_HIT_MAX), std::min<size_t>(found, QV_DEEP_HIT_MAX));
    char text[256];
    EXPECT_STRNE(quorvane_worker_deep_status_text(ben.w.get(), text, sizeof text), "");
    EXPECT_EQ(quorvane_worker_deep_search(ben.w.get(), "needle", 1), 0) << "a cancelled search still holds the next back";
}
