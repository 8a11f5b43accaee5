// Groups, key requests, history between own devices, back-fill, presence,
// typing and read state end to end: client sessions with stores of their own
// through the server program over TLS on loopback; and what a member may do
// to messages it did not write, a server killed mid-turn and a rekey whose
// write failed leave in the stores once they are opened again.
#include "e2e_support.h"
#include "client_send.h"
#include "quorvane_frames.h"
#include "quorvane_x3dh.h"

#include <algorithm>
#include <set>
#include <signal.h>
#include <tuple>

using namespace qvtest;

namespace {


// amy, ben and cy, each on one device, in one group made by amy and known to all three.
struct Group {
    ServerProc &srv;
    Device amy, ben, cy;
    bytes conv = random_bytes(16), key = random_bytes(32);
    explicit Group(ServerProc &s) : srv(s), amy(s, "amy", 1), ben(s, "ben", 2), cy(s, "cy", 3) {}
    std::vector<quorvane_member> members() const { return {member_of({&amy}), member_of({&ben}), member_of({&cy})}; }
    void up() {
        bring_up({&amy, &ben, &cy});
        const auto m = members();
        ASSERT_EQ(quorvane_cs_create_conv(amy.cs.get(), conv.data(), key.data(), m.data(), m.size()), 0);
        for (Device *d : {&amy, &ben, &cy}) ASSERT_TRUE(d->sync()) << d->user;
    }
    // amy sends a text; it is acknowledged.
    void say(const std::string &text) {
        ASSERT_EQ(quorvane_cs_send_text(amy.cs.get(), conv.data(), text.c_str()), 0);
        ASSERT_EQ(amy.acks(1).at(0).ok, 1) << text;
    }
    // The texts a device holds for the group, after a round trip to the server.
    std::vector<std::string> texts(Device &d) {
        EXPECT_TRUE(d.sync());
        std::vector<std::string> out;
        for (const auto &m : d.messages(conv)) out.push_back(text_of(m));
        return out;
    }
    std::vector<bytes> keys(Device &d) {
        uint8_t k[8][32];
        std::vector<bytes> out;
        const size_t n = quorvane_msgstore_get_conv_keys(d.ms, conv.data(), k, 8);
        for (size_t i = 0; i < n; i++) out.emplace_back(k[i], k[i] + 32);
        return out;
    }
    // amy leaves cy's device out of a fresh key.
    void exclude_cy() {
        const auto m = members();
        ASSERT_EQ(quorvane_cs_group_rekey_exclude(amy.cs.get(), conv.data(), m.data(), m.size(), cy.dev_key()), 0);
        ASSERT_TRUE(amy.sync());
        ASSERT_EQ(keys(amy).size(), 2u);
        EXPECT_NE(hex(keys(amy)[0]), hex(key)) << "no new key";
        EXPECT_EQ(hex(keys(amy)[1]), hex(key)) << "the old key among the older ones";
    }
};

using Strings = std::vector<std::string>;

// What D's session was told of UID: 1 online, 0 away, -1 nothing.
int online_of(Device &d, const uint8_t uid[16]) {
    uint8_t ids[QV_PRESENCE_MAX][16], on[QV_PRESENCE_MAX];
    const size_t n = quorvane_cs_presence_copy(d.cs.get(), ids, on, QV_PRESENCE_MAX);
    for (size_t i = 0; i < n; i++)
        if (std::memcmp(ids[i], uid, 16) == 0) return static_cast<int>(on[i]);
    return -1;
}

}  // namespace

// A device left out of a rekey opens nothing sealed after it while the other
// members do; a grant with the older keys lets it read the new messages and
// keeps what it needs for the old ones.
TEST(GroupEndToEnd, RekeyExcludingADeviceThenGrant) {
    ServerProc srv;
    ASSERT_TRUE(srv.start());
    Group g(srv);
    ASSERT_NO_FATAL_FAILURE(g.up());
    ASSERT_NO_FATAL_FAILURE(g.say("before the rekey"));
    for (Device *d : {&g.ben, &g.cy}) EXPECT_EQ(g.texts(*d), Strings{"before the rekey"}) << d->user;

    ASSERT_NO_FATAL_FAILURE(g.exclude_cy());
    const bytes key2 = g.keys(g.amy)[0];
    ASSERT_TRUE(g.ben.sync());
    ASSERT_TRUE(g.cy.sync());
    EXPECT_EQ(hex(g.keys(g.ben)[0]), hex(key2));
    EXPECT_EQ(g.keys(g.cy), std::vector<bytes>{g.key}) << "cy's device opened the new key";

    ASSERT_NO_FATAL_FAILURE(g.say("after the rekey"));
    EXPECT_EQ(g.texts(g.ben), (Strings{"before the rekey", "after the rekey"}));
    ASSERT_TRUE(g.cy.reopen());
    EXPECT_EQ(g.texts(g.cy), Strings{"before the rekey"});
    EXPECT_EQ(g.cy.cs->deliver.failed, 1u) << "the envelope under the new key reached cy and did not open";

    // The grant: the current key for cy's device, the older ones in record 84.
    const auto m = g.members();
    ASSERT_EQ(quorvane_cs_group_reseal_grant(g.amy.cs.get(), g.conv.data(), m.data(), m.size(), g.cy.dev_key(),
                                             g.cy.keys.k.device_ed25519_pub),
              0);
    ASSERT_TRUE(g.amy.sync());
    ASSERT_TRUE(g.cy.reopen());
    ASSERT_TRUE(g.cy.sync());
    bool had_84 = false;
    for (const bytes &f : g.cy.seen) {
        const uint8_t *v = nullptr;
        size_t n = 0;
        if (f.size() > 8 && f[3] == 151 && quorvane_tlv_find(f.data() + 8, f.size() - 8, 84, &v, &n) == 0) had_84 = true;
    }
    EXPECT_TRUE(had_84) << "no older-keys record reached the granted device";
    const auto cy_keys = g.keys(g.cy);
    ASSERT_GE(cy_keys.size(), 2u);
    EXPECT_EQ(hex(cy_keys[0]), hex(key2));
    EXPECT_NE(std::find(cy_keys.begin() + 1, cy_keys.end(), g.key), cy_keys.end());
    ASSERT_TRUE(g.cy.reopen());
    EXPECT_EQ(g.texts(g.cy), (Strings{"before the rekey", "after the rekey"})) << "the held envelope opens after the grant";

    // Older messages too: the server's kept copies under either key, back-filled,
    // all open with the granted keys and none is stored twice.
    ASSERT_TRUE(g.cy.reopen());
    const uint64_t failed_before_backfill = g.cy.cs->deliver.failed;
    ASSERT_EQ(quorvane_cs_backfill(g.cy.cs.get(), g.conv.data(), UINT64_MAX >> 1, 10), 0);
    uint8_t conv[16];
    uint64_t count = 9, cursor = 0;
    uint8_t flag = 9;
    ASSERT_TRUE(g.cy.until([&] { return quorvane_cs_backfill_result(g.cy.cs.get(), conv, &count, &cursor, &flag) == 1; }));
    size_t kept = 0;
    for (const bytes &f : g.cy.seen) kept += f.size() > 8 && f[3] == 170;
    EXPECT_EQ(kept, 2u);
    EXPECT_EQ(g.cy.cs->deliver.failed, failed_before_backfill) << "a kept envelope did not open";
    EXPECT_EQ(count, 0u) << "both were held already";
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(g.texts(g.cy), (Strings{"before the rekey", "after the rekey"}));

    // cy's device, holding the key again, reads what comes next; so does ben.
    ASSERT_NO_FATAL_FAILURE(g.say("after the grant"));
    for (Device *d : {&g.ben, &g.cy}) {
        ASSERT_TRUE(d->reopen());
        EXPECT_EQ(g.texts(*d), (Strings{"before the rekey", "after the rekey", "after the grant"})) << d->user;
    }
}

// A device without the current key asks for it: the request reaches the other
// members' devices, not its own; it carries the identity the members know for
// the requester and a certificate of the device by that identity, and only
// then is the key granted.
TEST(GroupEndToEnd, KeyRequestCheckedThenGranted) {
    ServerProc srv;
    ASSERT_TRUE(srv.start());
    Group g(srv);
    ASSERT_NO_FATAL_FAILURE(g.up());
    ASSERT_NO_FATAL_FAILURE(g.exclude_cy());
    const bytes key2 = g.keys(g.amy)[0];
    ASSERT_TRUE(g.cy.sync());
    ASSERT_EQ(g.keys(g.cy).size(), 1u);

    const size_t cy_mark = g.cy.seen.size();
    ASSERT_EQ(quorvane_cs_send_key_request(g.cy.cs.get(), g.conv.data()), 0);
    ASSERT_TRUE(g.cy.sync());
    quorvane_key_request got[2]{};
    Device *const members[] = {&g.amy, &g.ben};
    for (size_t i = 0; i < 2; i++) {
        Device &d = *members[i];
        SCOPED_TRACE(d.user);
        ASSERT_TRUE(d.until([&] { return quorvane_cs_take_key_request(d.cs.get(), &got[i]) == 1; }));
        const quorvane_key_request &r = got[i];
        EXPECT_EQ(hex(r.conv_id, 16), hex(g.conv));
        EXPECT_EQ(hex(r.user_id, 16), hex(g.cy.uid, 16));
        EXPECT_EQ(hex(r.dev_x, 32), hex(g.cy.dev_key(), 32));
        // the identity check: the one this member's store holds for cy
        bool known = false;
        for (size_t k = 0; k < quorvane_msgstore_member_count(d.ms, g.conv.data()); k++) {
            uint8_t user[16], ident[32], second[32], role = 0;
            ASSERT_EQ(quorvane_msgstore_member_at(d.ms, g.conv.data(), k, user, ident, second, &role), 0);
            if (std::memcmp(user, r.user_id, 16) == 0) known = std::memcmp(ident, r.identity, 32) == 0;
        }
        EXPECT_TRUE(known) << "the request's identity is not the one known for cy";
        EXPECT_EQ(hex(r.identity, 32), hex(g.cy.keys.k.identity_pub, 32));
        // the certificate check, and a certificate that must fail it
        EXPECT_EQ(quorvane_device_cert_verify(r.identity, r.dev_x, r.dev_ed, r.cert), 0);
        uint8_t bent[64];
        std::memcpy(bent, r.cert, 64);
        bent[5] ^= 1;
        EXPECT_NE(quorvane_device_cert_verify(r.identity, r.dev_x, r.dev_ed, bent), 0);
        EXPECT_NE(quorvane_device_cert_verify(g.ben.keys.k.identity_pub, r.dev_x, r.dev_ed, r.cert), 0);
    }
    EXPECT_FALSE(g.cy.saw_since(cy_mark, QV_FT_KEY_REQUEST_RELAY)) << "the requester got its own request";

    const auto m = g.members();
    ASSERT_EQ(quorvane_cs_group_reseal_grant(g.amy.cs.get(), g.conv.data(), m.data(), m.size(), got[0].dev_x, got[0].dev_ed), 0);
    ASSERT_TRUE(g.amy.sync());
    ASSERT_TRUE(g.cy.reopen());
    ASSERT_TRUE(g.cy.sync());
    ASSERT_FALSE(g.keys(g.cy).empty());
    EXPECT_EQ(hex(g.keys(g.cy)[0]), hex(key2));
    // granted: asked again, the request is no longer handed out
    ASSERT_EQ(quorvane_cs_key_requests_get(g.ben.cs.get()), 0);
    ASSERT_TRUE(g.ben.sync());
    quorvane_key_request again{};
    EXPECT_EQ(quorvane_cs_take_key_request(g.ben.cs.get(), &again), 0);
}

// A new own device asks for the history; the old one seals its export to the
// new device's key and sends it in chunks of at most 256 KiB, which arrive in
// order, whole, and are merged into the new device's store.
TEST(GroupEndToEnd, HistoryToANewOwnDevice) {
    constexpr size_t kTarget = QV_HISTORY_MAX;
    ServerProc srv;
    ASSERT_TRUE(srv.start());
    Device amy(srv, "amy", 1), amy2(srv, "amy", 1);
    bring_up({&amy});
    // conversations of 1,000 messages, below the store's cap on either side
    constexpr uint64_t kPerConv = 1000;
    std::vector<bytes> convs, keys;
    const auto add_conv = [&] {
        // The conversations are amy's store's alone: the server would have
        // them forgotten at a sync, so amy stays signed in throughout. Its
        // connection is kept alive meanwhile: the server ends one it has read
        // nothing from for two minutes, and making 64 MiB of messages can take
        // that long on a loaded machine.
        amy.pump();
        convs.push_back(random_bytes(16));
        keys.push_back(random_bytes(32));
        return quorvane_msgstore_put_conv(amy.ms, convs.back().data(), keys.back().data()) == 0;
    };
    ASSERT_TRUE(add_conv());
    // texts of the longest kind until the sealed export fills the target
    size_t base = 0;
    {
        uint8_t *x = quorvane_msgstore_export_history(amy.ms, &base);
        ASSERT_NE(x, nullptr);
        quorvane_msgstore_export_free(x, base);
    }
    const size_t room = kTarget - QV_SEAL_OVERHEAD - base;
    auto rec = std::make_unique<quorvane_ms_msgrec>();
    std::memcpy(rec->author, amy.uid, 16);
    rec->type = QV_MSG_TEXT;
    quorvane_msgstore_batch_begin(amy.ms);
    uint64_t n = 0;
    std::string first, last;
    for (size_t used = 0; used + QV_MS_EXPORT_MSG < room; n++) {
        if (n > 0 && n % kPerConv == 0) {
            used += base - QV_MS_EXPORT_HDR;  // another conversation's own entry, as the first one's
            if (used + QV_MS_EXPORT_MSG >= room) break;
            ASSERT_TRUE(add_conv());
        }
        std::memcpy(rec->conv_id, convs.back().data(), 16);
        const size_t len = std::min(QV_MS_TEXT_MAX, room - used - QV_MS_EXPORT_MSG);
        std::string t = "message " + std::to_string(n) + " ";
        t.resize(len, static_cast<char>('a' + n % 26));
        std::memcpy(rec->text, t.data(), len);
        rec->text_len = len;
        rec->msg_id = n + 1;
        rec->time = 1700000000000 + n;
        rec->position = n + 1;
        ASSERT_EQ(quorvane_msgstore_add_msg(amy.ms, rec.get()), 1);
        used += QV_MS_EXPORT_MSG + len;
        if (n == 0) first = t;
        last = t;
    }
    ASSERT_EQ(quorvane_msgstore_batch_end(amy.ms), 0);
    {
        size_t len = 0;
        uint8_t *x = quorvane_msgstore_export_history(amy.ms, &len);
        ASSERT_NE(x, nullptr);
        quorvane_msgstore_export_free(x, len);
        ASSERT_EQ(len + QV_SEAL_OVERHEAD, kTarget) << "the history is not of the size aimed at";
    }

    ASSERT_TRUE(amy2.enroll());
    ASSERT_TRUE(amy2.online());
    ASSERT_EQ(quorvane_cs_request_history(amy2.cs.get()), 0);
    wait_until(
        [&] {
            amy.pump();
            amy2.pump();
            return quorvane_cs_history_synced(amy2.cs.get()) == 1 || !amy.connected() || !amy2.connected();
        },
        10 * kWaitMs);
    ASSERT_EQ(quorvane_cs_history_synced(amy2.cs.get()), 1)
        << "connected: amy " << amy.connected() << ", amy2 " << amy2.connected() << "; received "
        << amy2.cs->account.history_in_got << " of " << amy2.cs->account.history_in_total;
    uint8_t peer[32];
    ASSERT_EQ(quorvane_cs_take_history_peer(amy.cs.get(), peer), 1);
    EXPECT_EQ(hex(peer, 32), hex(amy2.dev_key(), 32)) << "the history went to another device";

    // the chunks: in order, none above 256 KiB, together the whole sealed history
    uint64_t expect_offset = 0, chunks = 0;
    for (const bytes &f : amy2.seen) {
        if (f.size() <= 8 || f[3] != QV_FT_HISTORY_DATA) continue;
        const uint8_t *v = nullptr;
        size_t vl = 0;
        uint64_t total = 0, offset = 0;
        ASSERT_EQ(quorvane_tlv_find(f.data() + 8, f.size() - 8, 24, &v, &vl), 0);
        ASSERT_EQ(quorvane_tlv_get_u64(v, vl, &total), 0);
        ASSERT_EQ(quorvane_tlv_find(f.data() + 8, f.size() - 8, 26, &v, &vl), 0);
        ASSERT_EQ(quorvane_tlv_get_u64(v, vl, &offset), 0);
        ASSERT_EQ(quorvane_tlv_find(f.data() + 8, f.size() - 8, 25, &v, &vl), 0);
        EXPECT_EQ(total, kTarget);
        EXPECT_EQ(offset, expect_offset);
        EXPECT_LE(vl, QV_HISTORY_CHUNK);
        EXPECT_TRUE(vl == QV_HISTORY_CHUNK || offset + vl == kTarget) << "a short chunk before the last";
        expect_offset = offset + vl;
        chunks++;
    }
    EXPECT_EQ(expect_offset, kTarget);
    EXPECT_EQ(chunks, (kTarget + QV_HISTORY_CHUNK - 1) / QV_HISTORY_CHUNK);
    EXPECT_EQ(amy2.cs->account.history_in, nullptr) << "the received buffer was kept";

    // merged, and kept across a reopen of the new device's store
    ASSERT_TRUE(amy2.reopen());
    uint64_t merged = 0;
    for (size_t i = 0; i < convs.size(); i++) {
        uint8_t k[32];
        ASSERT_EQ(quorvane_msgstore_get_conv(amy2.ms, convs[i].data(), k), 1) << i;
        EXPECT_EQ(hex(k, 32), hex(keys[i])) << i;
        merged += quorvane_msgstore_msg_count(amy2.ms, convs[i].data());
    }
    EXPECT_EQ(merged, n);
    EXPECT_EQ(text_of(amy2.messages(convs.front()).front()), first);
    EXPECT_EQ(text_of(amy2.messages(convs.back()).back()), last);
}

// Back-fill pages through the server's kept copies of a conversation, newest
// first, each page below the last; it ends at the oldest kept, and a
// conversation forgotten at a position is not fetched below it again.
TEST(GroupEndToEnd, BackfillPagesDownToTheFloor) {
    ServerProc srv;
    ASSERT_TRUE(srv.start());
    Group g(srv);
    ASSERT_NO_FATAL_FAILURE(g.up());
    Strings said;
    for (int i = 0; i < 4; i++) {
        said.push_back("kept " + std::to_string(i));
        ASSERT_NO_FATAL_FAILURE(g.say(said.back()));
    }
    // ben adds a device; amy rekeys and then grants that device the current key
    // and the older ones, so it can open the past under both
    Device ben2(srv, "ben", 2);
    ASSERT_TRUE(ben2.enroll());
    ASSERT_TRUE(ben2.online());
    ASSERT_TRUE(ben2.sync());
    const bytes key2 = random_bytes(32);
    std::vector<quorvane_member> m = {member_of({&g.amy}), member_of({&g.ben, &ben2}), member_of({&g.cy})};
    ASSERT_EQ(quorvane_cs_group_rekey(g.amy.cs.get(), g.conv.data(), key2.data(), m.data(), m.size()), 0);
    ASSERT_TRUE(g.amy.sync());
    for (int i = 4; i < 7; i++) {
        said.push_back("kept " + std::to_string(i));
        ASSERT_NO_FATAL_FAILURE(g.say(said.back()));
    }
    ASSERT_EQ(quorvane_cs_group_reseal_grant(g.amy.cs.get(), g.conv.data(), m.data(), m.size(), ben2.dev_key(),
                                             ben2.keys.k.device_ed25519_pub),
              0);
    ASSERT_TRUE(g.amy.sync());
    ASSERT_TRUE(ben2.reopen());
    ASSERT_TRUE(ben2.sync());
    EXPECT_EQ(g.keys(ben2), (std::vector<bytes>{key2, g.key}));
    ASSERT_EQ(quorvane_msgstore_msg_count(ben2.ms, g.conv.data()), 3u) << "the messages after the rekey came to the new device";

    // pages of three, newest first: the first brings what the device holds (nothing new)
    uint64_t before = UINT64_MAX >> 1, pages = 0, last_cursor = 0, added = 0;
    uint8_t flag = 1;
    while (flag && pages < 10) {
        const size_t mark = ben2.seen.size();
        ASSERT_EQ(quorvane_cs_backfill(ben2.cs.get(), g.conv.data(), before, 3), 0);
        uint8_t conv[16];
        uint64_t count = 0, cursor = 0;
        ASSERT_TRUE(ben2.until([&] { return quorvane_cs_backfill_result(ben2.cs.get(), conv, &count, &cursor, &flag) == 1; }));
        EXPECT_EQ(hex(conv, 16), hex(g.conv));
        size_t in_page = 0;
        for (size_t i = mark; i < ben2.seen.size(); i++) in_page += ben2.seen[i].size() > 8 && ben2.seen[i][3] == 170;
        EXPECT_EQ(in_page, flag ? 3u : 1u) << "page " << pages;
        EXPECT_EQ(count, pages == 0 ? 0u : in_page) << "page " << pages;
        added += count;
        EXPECT_LT(cursor, before);
        before = last_cursor = cursor;
        pages++;
    }
    EXPECT_EQ(pages, 3u);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(added, 4u) << "the four sealed under the older key";
    Strings got;
    for (const auto &m : ben2.messages(g.conv)) got.push_back(text_of(m));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, said) << "every kept message, once";
    EXPECT_EQ(ben2.cs->deliver.failed, 0u);

    // Below the oldest: an empty page that says so.
    ASSERT_EQ(quorvane_cs_backfill(ben2.cs.get(), g.conv.data(), last_cursor, 3), 0);
    uint8_t conv[16];
    uint64_t count = 9, cursor = 0;
    ASSERT_TRUE(ben2.until([&] { return quorvane_cs_backfill_result(ben2.cs.get(), conv, &count, &cursor, &flag) == 1; }));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(flag, 0);

    // Forgotten at ben's sync cursor: no back-fill at or below that floor is asked for.
    ASSERT_TRUE(g.ben.sync());
    ASSERT_EQ(quorvane_msgstore_forget_conv(g.ben.ms, g.conv.data()), 0);
    const uint64_t floor = quorvane_msgstore_history_floor(g.ben.ms, g.conv.data());
    ASSERT_GT(floor, 0u);
    const size_t mark = g.ben.seen.size();
    EXPECT_EQ(quorvane_cs_backfill(g.ben.cs.get(), g.conv.data(), floor + 1, 3), -1);
    EXPECT_EQ(quorvane_cs_backfill_inflight(g.ben.cs.get()), 0);
    ASSERT_TRUE(g.ben.sync());
    EXPECT_FALSE(g.ben.saw_since(mark, 171)) << "a back-fill below the floor went out";
    EXPECT_EQ(quorvane_msgstore_msg_count(g.ben.ms, g.conv.data()), 0u);
}

// A member's deletion of the group is refused: its copy goes at once and the
// server's answer puts the conversation back. A message pushed to it between
// the two finds no conversation there; the server still holds the device's
// copy, and it comes again once the answer is in: kept and noted, and what
// comes after it does not move the cursor past it.
TEST(GroupEndToEnd, MessageBetweenARefusedDeletionAndItsAnswerIsKept) {
    ServerProc srv;
    ASSERT_TRUE(srv.start());
    Group g(srv);
    ASSERT_NO_FATAL_FAILURE(g.up());
    Device &ben = g.ben;
    uint8_t key[32];
    auto held = [&] { return quorvane_msgstore_get_conv(ben.ms, g.conv.data(), key) == 1; };
    auto texts = [&] {
        Strings out;
        for (const auto &m : ben.messages(g.conv)) out.push_back(text_of(m));
        return out;
    };

    // amy is acknowledged only once her message waits on ben's connection, so
    // ben, not reading meanwhile, meets it after his own copy went and before
    // the refusal of the deletion he sends next.
    ASSERT_NO_FATAL_FAILURE(g.say("still open"));
    const size_t mark = ben.seen.size();
    ASSERT_EQ(quorvane_cs_delete_channel(ben.cs.get(), g.conv.data()), 0);
    ASSERT_FALSE(held());
    ASSERT_TRUE(ben.until(held)) << "the refusal did not put the conversation back";
    size_t env_at = 0, info_at = 0;
    for (size_t i = ben.seen.size(); i-- > mark;) {
        if (ben.seen[i][3] == QV_FT_LIVE_ENVELOPE) env_at = i;
        if (ben.seen[i][3] == 151) info_at = i;
    }
    ASSERT_TRUE(env_at && info_at && env_at < info_at) << "the message did not come between the deletion and its refusal";

    EXPECT_TRUE(ben.until([&] { return texts() == Strings{"still open"}; })) << "the message was dropped";
    quorvane_notification n{};
    bool noted = false;
    while (quorvane_cs_poll_notification(ben.cs.get(), &n) == 1)
        noted = noted || (std::memcmp(n.conv_id, g.conv.data(), 16) == 0 && std::string(n.preview) == "still open");
    EXPECT_TRUE(noted);
    // the next one moves the cursor; the sync after it names that cursor
    ASSERT_NO_FATAL_FAILURE(g.say("and after"));
    ASSERT_TRUE(ben.until([&] { const Strings t = texts(); return !t.empty() && t.back() == "and after"; }));
    EXPECT_EQ(g.texts(ben), (Strings{"still open", "and after"}));
    EXPECT_EQ(ben.cs->deliver.failed, 0u);
}

// Users already signed in who come to share a conversation are told of
// each other's presence when it is made, and a device that signs in is told
// of the peers already here: not only at their next change. One whose
// presence is not public is told of to nobody.
TEST(GroupEndToEnd, PresenceIsToldWhenAConversationIsMadeAndAtSignIn) {
    ServerProc srv;
    ASSERT_TRUE(srv.start());
    Group g(srv);
    ASSERT_NO_FATAL_FAILURE(bring_up({&g.amy, &g.ben, &g.cy}));
    for (Device *d : {&g.amy, &g.ben}) {
        ASSERT_EQ(quorvane_cs_set_presence_public(d->cs.get(), 1), 0);
        ASSERT_TRUE(d->sync()) << d->user;
    }
    ASSERT_EQ(quorvane_cs_set_presence_public(g.cy.cs.get(), 0), 0);
    ASSERT_TRUE(g.cy.sync());
    const auto m = g.members();
    ASSERT_EQ(quorvane_cs_create_conv(g.amy.cs.get(), g.conv.data(), g.key.data(), m.data(), m.size()), 0);
    for (Device *d : {&g.amy, &g.ben, &g.cy}) ASSERT_TRUE(d->sync()) << d->user;
    auto told = [&](Device &who, std::initializer_list<Device *> online) {
        for (Device *p : online) EXPECT_TRUE(who.until([&] { return online_of(who, p->uid) == 1; })) << who.user << " of " << p->user;
        // cy's own presence was never said: after a round trip it is still unknown
        EXPECT_TRUE(who.sync());
        EXPECT_EQ(online_of(who, g.cy.uid), -1) << who.user;
    };
    told(g.amy, {&g.ben});
    told(g.ben, {&g.amy});
    told(g.cy, {&g.amy, &g.ben});

    // cy signs out and in again: a session of its own, told at once who is here
    g.cy.offline();
    ASSERT_TRUE(g.cy.online());
    told(g.cy, {&g.amy, &g.ben});
}

// A user put into a group that exists is told which members are here, and
// they are told of it: before, it shared nothing with them and nobody said.
// One whose presence is not public is still told of to nobody.
TEST(GroupEndToEnd, PresenceIsToldWhenAMemberIsAdded) {
    ServerProc srv;
    ASSERT_TRUE(srv.start());
    Group g(srv);
    ASSERT_NO_FATAL_FAILURE(g.up());
    Device dee(srv, "dee", 4);
    ASSERT_NO_FATAL_FAILURE(bring_up({&dee}));
    for (Device *d : {&g.amy, &g.ben, &dee}) {
        ASSERT_EQ(quorvane_cs_set_presence_public(d->cs.get(), 1), 0);
        ASSERT_TRUE(d->sync()) << d->user;
    }
    ASSERT_EQ(quorvane_cs_set_presence_public(g.cy.cs.get(), 0), 0);
    ASSERT_TRUE(g.cy.sync());
    // sharing nothing yet, dee has heard of none of them
    ASSERT_TRUE(dee.sync());
    for (Device *p : {&g.amy, &g.ben, &g.cy}) EXPECT_EQ(online_of(dee, p->uid), -1) << p->user;

    auto m = g.members();
    m.push_back(member_of({&dee}));
    const bytes key2 = random_bytes(32);
    ASSERT_EQ(quorvane_cs_group_rekey(g.amy.cs.get(), g.conv.data(), key2.data(), m.data(), m.size()), 0);
    ASSERT_TRUE(g.amy.sync());
    for (Device *p : {&g.amy, &g.ben}) EXPECT_TRUE(dee.until([&] { return online_of(dee, p->uid) == 1; })) << "dee of " << p->user;
    for (Device *d : {&g.amy, &g.ben, &g.cy}) EXPECT_TRUE(d->until([&] { return online_of(*d, dee.uid) == 1; })) << d->user << " of dee";
    // cy's own presence was never said: after a round trip it is still unknown
    ASSERT_TRUE(dee.sync());
    EXPECT_EQ(online_of(dee, g.cy.uid), -1);
}

// Presence of a user whose presence is public reaches those who share a
// conversation with it; typing and read receipts reach the other members live;
// a read mark reaches the user's own other device and nobody else.
TEST(GroupEndToEnd, PresenceTypingAndReadState) {
    ServerProc srv;
    ASSERT_TRUE(srv.start());
    Group g(srv);
    ASSERT_NO_FATAL_FAILURE(g.up());
    Device amy2(srv, "amy", 1);
    ASSERT_TRUE(amy2.enroll());
    ASSERT_TRUE(amy2.online());
    ASSERT_TRUE(amy2.sync());

    // public presence: ben and cy hear of amy going away (last device) and coming back
    ASSERT_EQ(quorvane_cs_set_presence_public(g.amy.cs.get(), 1), 0);
    ASSERT_TRUE(g.amy.sync());
    amy2.offline();
    g.amy.offline();
    for (Device *d : {&g.ben, &g.cy}) {
        SCOPED_TRACE(d->user);
        ASSERT_TRUE(d->until([&] { return online_of(*d, g.amy.uid) == 0; }));
        EXPECT_GT(quorvane_cs_last_seen(d->cs.get(), g.amy.uid), 0u);
    }
    ASSERT_TRUE(g.amy.online());
    ASSERT_TRUE(amy2.online());
    for (Device *d : {&g.ben, &g.cy}) ASSERT_TRUE(d->until([&] { return online_of(*d, g.amy.uid) == 1; })) << d->user;
    ASSERT_TRUE(g.amy.sync());
    ASSERT_TRUE(amy2.sync());

    // positions past 57 handed out (three copies a text): receipts and marks name only those
    for (int i = 0; i < 20; i++) ASSERT_NO_FATAL_FAILURE(g.say("text " + std::to_string(i)));
    ASSERT_TRUE(amy2.sync());

    // typing and a read receipt
    const size_t amy2_mark = amy2.seen.size();
    ASSERT_EQ(quorvane_cs_send_typing(g.amy.cs.get(), g.conv.data()), 0);
    ASSERT_EQ(quorvane_cs_send_read_receipt(g.amy.cs.get(), g.conv.data(), 42), 0);
    ASSERT_TRUE(g.amy.sync());
    for (Device *d : {&g.ben, &g.cy}) {
        SCOPED_TRACE(d->user);
        uint8_t conv[16];
        uint64_t t = 0;
        ASSERT_TRUE(d->until([&] { return quorvane_cs_get_typing(d->cs.get(), conv, &t) == 1; }));
        EXPECT_EQ(hex(conv, 16), hex(g.conv));
        EXPECT_GT(t, 0u);
        ASSERT_TRUE(d->until([&] { return quorvane_msgstore_get_read(d->ms, g.conv.data()) == 42; }));
    }

    // a read mark: to amy's other device, into its store; ben hears nothing of it
    const uint32_t epoch = quorvane_cs_read_marks_epoch(amy2.cs.get());
    const size_t ben_mark = g.ben.seen.size();
    ASSERT_EQ(quorvane_cs_send_read_mark(g.amy.cs.get(), g.conv.data(), 57), 0);
    ASSERT_TRUE(g.amy.sync());
    ASSERT_TRUE(amy2.until([&] { return quorvane_msgstore_read_mark(amy2.ms, g.conv.data()) == 57; }));
    EXPECT_EQ(quorvane_cs_read_marks_epoch(amy2.cs.get()), epoch + 1);
    EXPECT_TRUE(amy2.saw_since(amy2_mark, QV_FT_READ_MARK_RELAY));
    EXPECT_FALSE(amy2.saw_since(amy2_mark, QV_FT_TYPING) || amy2.saw_since(amy2_mark, QV_FT_READ_RECEIPT)) << "amy's own typing came back";
    ASSERT_TRUE(g.ben.sync());
    EXPECT_FALSE(g.ben.saw_since(ben_mark, QV_FT_READ_MARK_RELAY));
    EXPECT_EQ(quorvane_msgstore_read_mark(g.ben.ms, g.conv.data()), 0u);
    // the mark is kept by the server: a store of amy's opened anew learns it from the sync
    ASSERT_TRUE(amy2.reopen());
    ASSERT_TRUE(amy2.sync());
    EXPECT_EQ(quorvane_msgstore_read_mark(amy2.ms, g.conv.data()), 57u);
}

/* ---- hostile members, a killed server, a rekey that was not written ---- */

namespace {

// amy, ben and cy in one group made by amy, each on one device, on a server
// the trio starts: from a copy of their accounts, enrolled once a stage.
struct Trio {
    ServerProc &srv;
    Device amy, ben, cy;
    bytes conv = random_bytes(16), key = random_bytes(32);
    explicit Trio(ServerProc &s) : srv(s), amy(s, "amy", 1), ben(s, "ben", 2), cy(s, "cy", 3) {}
    void up() {
        std::string why;
        ASSERT_TRUE(enrolled_once(srv, {&amy, &ben, &cy}, &why)) << why;
        ASSERT_NO_FATAL_FAILURE(bring_online({&amy, &ben, &cy}));
        const std::vector<quorvane_member> m = {member_of({&amy}), member_of({&ben}), member_of({&cy})};
        ASSERT_EQ(quorvane_cs_create_conv(amy.cs.get(), conv.data(), key.data(), m.data(), m.size()), 0);
        for (Device *d : {&amy, &ben, &cy}) ASSERT_TRUE(d->sync()) << d->user;
    }
    // A body sealed under the conversation key by `d` as its own session does, acknowledged.
    uint64_t post(Device &d, const bytes &body, const bytes *in = nullptr) {
        uint64_t counter = 0, t = 0;
        uint8_t dev[32];
        EXPECT_EQ(cs_seal_send(d.cs.get(), (in ? *in : conv).data(), body.data(), body.size(), &counter, &t, dev), 0);
        EXPECT_EQ(d.acks(1).at(0).ok, 1);
        return counter;
    }
    // A text sent as the session's user does, kept in the sender's store too.
    uint64_t say(Device &d, const std::string &text, const bytes *in = nullptr) {
        EXPECT_EQ(quorvane_cs_send_text(d.cs.get(), (in ? *in : conv).data(), text.c_str()), 0);
        const SendResult r = d.acks(1).at(0);
        EXPECT_EQ(r.ok, 1);
        return r.counter;
    }
};

bytes delete_body(const uint8_t author[16], uint64_t counter) {
    bytes b(QV_MSG_DELETE_LEN);
    b.resize(quorvane_msg_delete_encode(author, counter, b.data(), b.size()));
    return b;
}
bytes edit_body(const uint8_t author[16], uint64_t counter, const std::string &text) {
    bytes b(64 + text.size());
    b.resize(quorvane_msg_edit_encode(author, counter, text.data(), text.size(), b.data(), b.size()));
    return b;
}
bytes reaction_body(const uint8_t author[16], uint64_t counter, const char *name) {
    bytes b(64);
    b.resize(quorvane_msg_reaction_encode(author, counter, 1, name, b.data(), b.size()));
    return b;
}

}  // namespace

// ben, a member without rights in the group, deletes and edits amy's message
// and reacts to it: the delete and the edit change nothing in any store, the
// reaction is kept as ben's. ben's own edit and delete of his own message do
// act. The server refuses an envelope naming amy as its sender from ben.
TEST(GroupEndToEnd, MemberActsOnlyOnItsOwnMessages) {
    ServerProc srv;
    Trio t(srv);
    ASSERT_NO_FATAL_FAILURE(t.up());
    const uint64_t amys = t.say(t.amy, "amy's words");
    const uint64_t bens = t.say(t.ben, "ben's words");
    ASSERT_TRUE(t.cy.sync());
    ASSERT_TRUE(t.amy.sync());

    ASSERT_EQ(quorvane_cs_send_delete(t.ben.cs.get(), t.conv.data(), t.amy.uid, nullptr, amys), -1)
        << "ben's session offers to delete amy's message";
    t.post(t.ben, delete_body(t.amy.uid, amys));
    t.post(t.ben, edit_body(t.amy.uid, amys, "ben put words in amy's mouth"));
    t.post(t.ben, reaction_body(t.amy.uid, amys, "heart"));
    t.post(t.ben, edit_body(t.ben.uid, bens, "ben's words, edited"));

    for (Device *d : {&t.amy, &t.cy}) {
        SCOPED_TRACE(d->user);
        ASSERT_TRUE(d->reopen());
        ASSERT_TRUE(d->sync());
        quorvane_ms_msgrec m{};
        ASSERT_EQ(quorvane_msgstore_find_msg(d->ms, t.conv.data(), t.amy.uid, amys, &m), 0);
        EXPECT_EQ(m.type, QV_MSG_TEXT) << "another member deleted amy's message";
        EXPECT_EQ(text_of(m), "amy's words") << "another member edited amy's message";
        ASSERT_EQ(quorvane_msgstore_find_msg(d->ms, t.conv.data(), t.ben.uid, bens, &m), 0);
        EXPECT_EQ(text_of(m), "ben's words, edited") << "ben's edit of his own message";
        quorvane_ms_reaction_count rc[4]{};
        ASSERT_EQ(quorvane_msgstore_reactions(d->ms, t.conv.data(), t.amy.uid, nullptr, amys, t.ben.uid, rc, 4), 1u);
        EXPECT_EQ(std::string(rc[0].name), "heart");
        EXPECT_EQ(rc[0].count, 1u);
        EXPECT_EQ(rc[0].mine, 1) << "the reaction is not ben's";
    }

    // ben's delete of his own message acts; amy's of ben's does not, amy
    // holding no role in the group (her server role counts on her own devices only).
    t.post(t.ben, delete_body(t.ben.uid, bens));
    ASSERT_TRUE(t.cy.reopen());
    ASSERT_TRUE(t.cy.sync());
    quorvane_ms_msgrec m{};
    ASSERT_EQ(quorvane_msgstore_find_msg(t.cy.ms, t.conv.data(), t.ben.uid, bens, &m), 0);
    EXPECT_EQ(m.type, QV_MSG_DELETE);
}

namespace {

// The messages of a store, each once by author, device and id: false when one is held twice.
bool each_once(const Device &d, const bytes &conv, std::string *twice) {
    std::set<std::tuple<std::string, std::string, uint64_t>> seen;
    for (const quorvane_ms_msgrec &m : d.messages(conv))
        if (!seen.insert({hex(m.author, 16), hex(m.author_device, 32), m.msg_id}).second) {
            *twice = d.user + ": " + text_of(m);
            return false;
        }
    return true;
}

bool holds(const Device &d, const bytes &conv, const uint8_t author[16], uint64_t id) {
    quorvane_ms_msgrec m{};
    return quorvane_msgstore_find_msg(d.ms, conv.data(), author, id, &m) == 0 && m.type == QV_MSG_TEXT;
}

}  // namespace

// amy made the trio's group and a direct conversation with ben, and the
// server lists her with role 1 in both. In the group that lets her delete
// ben's message for everyone. In the direct conversation it gives her no
// right over his words: her session will not send such a delete, and one she
// seals by hand anyway (a client of her own making) leaves ben's message in
// ben's store, while her delete of her own message there acts. A group name
// she gives the direct conversation later changes none of that.
TEST(GroupEndToEnd, TheCreatorModeratesAGroupButNotADirectConversation) {
    ServerProc srv;
    Trio t(srv);
    ASSERT_NO_FATAL_FAILURE(t.up());
    const bytes dm = random_bytes(16), dm_key = random_bytes(32);
    const std::vector<quorvane_member> two = {member_of({&t.amy}), member_of({&t.ben})};
    ASSERT_EQ(quorvane_cs_create_conv(t.amy.cs.get(), dm.data(), dm_key.data(), two.data(), two.size()), 0);
    for (Device *d : {&t.amy, &t.ben}) ASSERT_TRUE(d->sync()) << d->user;
    ASSERT_EQ(quorvane_msgstore_kind(t.ben.ms, dm.data()), 0);
    ASSERT_EQ(quorvane_msgstore_kind(t.ben.ms, t.conv.data()), 1);
    for (const bytes *c : {&dm, static_cast<const bytes *>(&t.conv)}) {
        uint8_t user[16], role = 0;
        bool amy_admin = false;
        for (size_t i = 0; quorvane_msgstore_member_at(t.ben.ms, c->data(), i, user, nullptr, nullptr, &role) == 0; i++)
            amy_admin = amy_admin || (std::memcmp(user, t.amy.uid, 16) == 0 && role == 1);
        ASSERT_TRUE(amy_admin) << "ben's store does not list amy, the creator, with role 1";
    }

    struct Case {
        const char *what;
        const bytes *conv;
        bool direct;
        bool rename;  // amy names the conversation first, as a group is named
    };
    for (const Case &c : {Case{"the direct conversation", &dm, true, false}, Case{"the group", &t.conv, false, false},
                          Case{"the direct conversation that amy named", &dm, true, true}}) {
        SCOPED_TRACE(c.what);
        if (c.rename) {
            // a name makes it look like a group at both ends, where role 1 moderates
            ASSERT_EQ(quorvane_cs_send_group_name(t.amy.cs.get(), dm.data(), "amy's now"), 0);
            ASSERT_EQ(t.amy.acks(1).at(0).ok, 1);
            ASSERT_TRUE(t.ben.until([&] {
                char name[QV_MS_LABEL_MAX + 1];
                return quorvane_msgstore_get_group_name(t.ben.ms, dm.data(), name, sizeof name) == 1;
            }));
            for (Device *d : {&t.amy, &t.ben}) ASSERT_EQ(quorvane_msgstore_kind(d->ms, dm.data()), 1) << d->user;
        }
        const uint64_t bens = t.say(t.ben, "ben's words", c.conv);
        ASSERT_TRUE(t.amy.sync());
        if (c.direct) {
            t.post(t.amy, delete_body(t.ben.uid, bens), c.conv);
        } else {
            ASSERT_EQ(quorvane_cs_send_delete(t.amy.cs.get(), c.conv->data(), t.ben.uid, nullptr, bens), 0);
            ASSERT_EQ(t.amy.acks(1).at(0).ok, 1);
        }
        const uint64_t marker = t.say(t.amy, "after the delete", c.conv);
        ASSERT_TRUE(t.ben.until([&] { return holds(t.ben, *c.conv, t.amy.uid, marker); }));
        quorvane_ms_msgrec m{};
        ASSERT_EQ(quorvane_msgstore_find_msg(t.ben.ms, c.conv->data(), t.ben.uid, bens, &m), 0);
        EXPECT_EQ(m.type, c.direct ? QV_MSG_TEXT : QV_MSG_DELETE);
        // what ben's store keeps is what it reads back when opened again
        ASSERT_TRUE(t.ben.reopen());
        ASSERT_TRUE(t.ben.sync());
        ASSERT_EQ(quorvane_msgstore_find_msg(t.ben.ms, c.conv->data(), t.ben.uid, bens, &m), 0);
        EXPECT_EQ(m.type, c.direct ? QV_MSG_TEXT : QV_MSG_DELETE);
        if (c.direct) {
            EXPECT_EQ(quorvane_cs_send_delete(t.amy.cs.get(), c.conv->data(), t.ben.uid, nullptr, bens), -1)
                << "amy's session sends a delete of ben's message";
        }
    }
    // a direct conversation amy names before anyone wrote in it: ben saw it
    // first as two members without a name, and it stays direct for him
    const bytes fresh = random_bytes(16), fresh_key = random_bytes(32);
    ASSERT_EQ(quorvane_cs_create_conv(t.amy.cs.get(), fresh.data(), fresh_key.data(), two.data(), two.size()), 0);
    for (Device *d : {&t.amy, &t.ben}) ASSERT_TRUE(d->sync()) << d->user;
    ASSERT_EQ(quorvane_msgstore_kind(t.ben.ms, fresh.data()), 0);
    ASSERT_EQ(quorvane_cs_send_group_name(t.amy.cs.get(), fresh.data(), "named at once"), 0);
    ASSERT_EQ(t.amy.acks(1).at(0).ok, 1);
    ASSERT_TRUE(t.ben.until([&] { return quorvane_msgstore_kind(t.ben.ms, fresh.data()) == 1; }));
    const uint64_t bens_fresh = t.say(t.ben, "ben in the named one", &fresh);
    ASSERT_TRUE(t.amy.sync());
    t.post(t.amy, delete_body(t.ben.uid, bens_fresh), &fresh);
    const uint64_t fresh_marker = t.say(t.amy, "after it", &fresh);
    ASSERT_TRUE(t.ben.until([&] { return holds(t.ben, fresh, t.amy.uid, fresh_marker); }));
    quorvane_ms_msgrec kept{};
    ASSERT_EQ(quorvane_msgstore_find_msg(t.ben.ms, fresh.data(), t.ben.uid, bens_fresh, &kept), 0);
    EXPECT_EQ(kept.type, QV_MSG_TEXT) << "named before the first message";

    // amy's own message in the direct conversation is hers to delete
    const uint64_t amys = t.say(t.amy, "amy's slip", &dm);
    ASSERT_EQ(quorvane_cs_send_delete(t.amy.cs.get(), dm.data(), t.amy.uid, nullptr, amys), 0);
    ASSERT_EQ(t.amy.acks(1).at(0).ok, 1);
    ASSERT_TRUE(t.ben.until([&] {
        quorvane_ms_msgrec m{};
        return quorvane_msgstore_find_msg(t.ben.ms, dm.data(), t.amy.uid, amys, &m) == 0 && m.type == QV_MSG_DELETE;
    }));
}

// SIGKILL of the server while a burst of texts, a rekey with a grant, a key
// request, a back-fill and a history for a new own device are in flight.
// After the restart every text acknowledged to amy reaches every other device,
// and no store holds a message twice, after a second back-fill and a second
// history import included.
TEST(GroupEndToEnd, SigkillMidTurnLosesNothingAcknowledgedAndStoresNothingTwice) {
    ServerProc srv;
    Trio t(srv);
    ASSERT_NO_FATAL_FAILURE(t.up());
    Device amy2(srv, "amy", 1);
    ASSERT_TRUE(amy2.enroll());
    ASSERT_TRUE(amy2.online());
    ASSERT_TRUE(amy2.sync());
    std::set<uint64_t> acked;
    for (int i = 0; i < 5; i++) acked.insert(t.say(t.amy, "before " + std::to_string(i)));

    // in flight
    ASSERT_EQ(quorvane_cs_request_history(amy2.cs.get()), 0);
    ASSERT_EQ(quorvane_cs_backfill(t.ben.cs.get(), t.conv.data(), UINT64_MAX >> 1, 3), 0);
    ASSERT_EQ(quorvane_cs_send_key_request(t.cy.cs.get(), t.conv.data()), 0);
    ASSERT_EQ(quorvane_cs_send_read_mark(t.ben.cs.get(), t.conv.data(), 1), 0);
    for (int i = 0; i < 10; i++) ASSERT_EQ(quorvane_cs_send_text(t.amy.cs.get(), t.conv.data(), ("burst " + std::to_string(i)).c_str()), 0);
    const std::vector<quorvane_member> m = {member_of({&t.amy, &amy2}), member_of({&t.ben}), member_of({&t.cy})};
    const bytes key2 = random_bytes(32);
    ASSERT_EQ(quorvane_cs_group_rekey(t.amy.cs.get(), t.conv.data(), key2.data(), m.data(), m.size()), 0);
    ASSERT_EQ(quorvane_cs_group_reseal_grant(t.amy.cs.get(), t.conv.data(), m.data(), m.size(), t.cy.dev_key(),
                                             t.cy.keys.k.device_ed25519_pub),
              0);
    for (int i = 10; i < 20; i++) ASSERT_EQ(quorvane_cs_send_text(t.amy.cs.get(), t.conv.data(), ("burst " + std::to_string(i)).c_str()), 0);
    // a few turns, so the kill lands with some of it answered and some not
    size_t answered = 0;
    for (int turn = 0; turn < 200 && answered < 8; turn++) {
        for (Device *d : {&t.amy, &amy2, &t.ben, &t.cy}) d->pump();
        SendResult r{bytes(16), 0, -1};
        while (quorvane_cs_poll_send_result(t.amy.cs.get(), r.conv.data(), &r.counter, &r.ok) == 1) {
            answered++;
            if (r.ok == 1) acked.insert(r.counter);
        }
    }
    kill(srv.proc->pid, SIGKILL);
    srv.stop();
    for (Device *d : {&t.amy, &amy2, &t.ben, &t.cy}) d->offline();
    SCOPED_TRACE(std::to_string(answered) + " of 20 answered before the kill");

    ASSERT_TRUE(srv.start(true));
    for (Device *d : {&t.amy, &amy2, &t.ben, &t.cy}) {
        ASSERT_TRUE(d->online()) << d->user;
        ASSERT_TRUE(d->sync()) << d->user;
    }
    for (int pass = 0; pass < 2; pass++) {
        ASSERT_EQ(quorvane_cs_request_history(amy2.cs.get()), 0);
        ASSERT_TRUE(amy2.until([&] {
            t.amy.pump();
            return quorvane_cs_history_synced(amy2.cs.get()) == 1;
        })) << "no history after the restart";
        for (Device *d : {&t.ben, &t.cy}) {
            ASSERT_EQ(quorvane_cs_backfill(d->cs.get(), t.conv.data(), UINT64_MAX >> 1, 0), 0);
            uint8_t conv[16];
            uint64_t count = 0, cursor = 0;
            uint8_t flag = 0;
            ASSERT_TRUE(d->until([&] { return quorvane_cs_backfill_result(d->cs.get(), conv, &count, &cursor, &flag) == 1; }));
        }
    }
    for (Device *d : {&amy2, &t.ben, &t.cy}) {
        ASSERT_TRUE(d->reopen()) << d->user;
        ASSERT_TRUE(d->sync()) << d->user;
        std::string twice;
        EXPECT_TRUE(each_once(*d, t.conv, &twice)) << "held twice: " << twice;
        for (uint64_t id : acked) EXPECT_TRUE(holds(*d, t.conv, t.amy.uid, id)) << d->user << " lost acknowledged text " << id;
    }
    std::string twice;
    EXPECT_TRUE(each_once(t.amy, t.conv, &twice)) << "held twice: " << twice;
}

// amy's conversation list cannot be written while she rekeys cy's device out
// and while the new member list arrives, and her program ends before any
// later write: reopened, her store holds the old key as current.
// The first sync must bring the new key back before anything is sealed: a
// text she sends then opens for ben and not for cy's device.
TEST(GroupEndToEnd, UnwrittenRekeyIsNotUndoneByAReopen) {
    ServerProc srv;
    Trio t(srv);
    ASSERT_NO_FATAL_FAILURE(t.up());
    const std::vector<quorvane_member> m = {member_of({&t.amy}), member_of({&t.ben}), member_of({&t.cy})};
    bytes key2;
    {
        ListBlocker b(t.amy.dir.path);
        const int rc = quorvane_cs_group_rekey_exclude(t.amy.cs.get(), t.conv.data(), m.data(), m.size(), t.cy.dev_key());
        EXPECT_EQ(rc, 0) << "the key went out: the rekey happened";
        uint8_t k[32];
        ASSERT_EQ(quorvane_msgstore_get_conv(t.amy.ms, t.conv.data(), k), 1);
        key2.assign(k, k + 32);
        EXPECT_NE(hex(key2), hex(t.key));
        ASSERT_TRUE(t.amy.sync());  // the new member list, not written
        t.amy.offline();
    }
    ASSERT_TRUE(t.amy.online());
    uint8_t k[32];
    ASSERT_EQ(quorvane_msgstore_get_conv(t.amy.ms, t.conv.data(), k), 1);
    ASSERT_EQ(hex(bytes(k, k + 32)), hex(t.key)) << "the blocked write went through: nothing is tested";
    ASSERT_TRUE(t.amy.sync());
    ASSERT_EQ(quorvane_msgstore_get_conv(t.amy.ms, t.conv.data(), k), 1);
    EXPECT_EQ(hex(bytes(k, k + 32)), hex(key2)) << "the key cy's device holds is current again";
    const uint64_t after = t.say(t.amy, "after the rekey");
    for (Device *d : {&t.ben, &t.cy}) ASSERT_TRUE(d->reopen() && d->sync()) << d->user;
    EXPECT_TRUE(holds(t.ben, t.conv, t.amy.uid, after));
    EXPECT_FALSE(holds(t.cy, t.conv, t.amy.uid, after)) << "cy's device, rekeyed out, opened a later text";
}
