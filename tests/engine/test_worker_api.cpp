// The worker's public functions for conversations, messages, backfill and
// search on a worker record without its thread: the command each mutator
// queues (kind and fields) and each refusal (no store, a full queue, null
// pointers, every limit at n and n + 1), the member lists built from the
// store, and the one-at-a-time rules of backfill and deep search.
#include "client_send.h"
#include "worker_record_support.h"

#include <functional>
#include <string>
#include <vector>

using namespace qvtest;

namespace {

// Fixed ids and keys, each filled with one repeated byte; the fill bytes differ, so a field copied
// from the wrong source shows up as a mismatch in the byte comparisons below.
const bytes G = rep(0x61, 16), PEER = rep(0xB2, 16), P2 = rep(0xB3, 16), P3 = rep(0xB4, 16), INST = rep(0x11, 16),
            DEV = rep(0x71, 32), KEY = rep(0x3C, 32);

// Builds a member from a user id and a seed byte: identity is 32 bytes of seed, and its single
// device is 64 bytes of seed + 1. For example, member(PEER, 0x40) has identity 0x40 bytes and
// device 0x41 bytes, which is what the remove row and the member reader check later.
quorvane_member member(const bytes &user, uint8_t seed) {
    // Zero-initialised, so unused device slots and fields are zero and the whole-struct memcmp
    // checks further down compare like with like.
    quorvane_member m{};
    std::memcpy(m.user_id, user.data(), 16);
    std::memset(m.identity, seed, 32);
    m.device_count = 1;
    // A device entry is 64 bytes; store_members treats its first 32 and its last 32 bytes as two
    // separate keys.
    std::memset(m.devices[0], seed + 1, 64);
    return m;
}

// Stores a conversation with these members (their identity and one device each).
void store_members(quorvane_msgstore *ms, const bytes &conv, const std::vector<quorvane_member> &members,
                   std::vector<uint8_t> roles = {}) {
    // Creates the conversation under KEY; the member rows and their devices are then set on it.
    ASSERT_EQ(quorvane_msgstore_put_conv(ms, conv.data(), KEY.data()), 0);
    const size_t n = members.size();
    // Roles default to 0: an empty vector gives every member role 0, and a shorter one pads with
    // 0s.
    roles.resize(n, 0);
    // Flat buffers of 16- and 32-byte records, one per member, laid out back to back so that
    // record i starts at 16 * i or 32 * i.
    std::vector<uint8_t> users(16 * n), ids(32 * n), seconds(32 * n);
    for (size_t i = 0; i < n; i++) {
        std::memcpy(&users[16 * i], members[i].user_id, 16);
        std::memcpy(&ids[32 * i], members[i].identity, 32);
        // The second key stored per member is the upper half of its device, bytes 32 to 63.
        std::memcpy(&seconds[32 * i], members[i].devices[0] + 32, 32);
    }
    // The flat buffers are passed as arrays of rows, which the contiguous layout allows; the
    // store's membership order is the order of `members`, and later checks of member order depend
    // on it.
    ASSERT_EQ(quorvane_msgstore_set_members(ms, conv.data(), reinterpret_cast<const uint8_t(*)[16]>(users.data()),
                                            reinterpret_cast<const uint8_t(*)[32]>(ids.data()),
                                            reinterpret_cast<const uint8_t(*)[32]>(seconds.data()), roles.data(), n),
              0);
    // Each member's one device is then stored as its two 32-byte halves, with a count of 1.
    for (const quorvane_member &m : members) {
        const auto *first = reinterpret_cast<const uint8_t(*)[32]>(m.devices[0]);
        const auto *second = reinterpret_cast<const uint8_t(*)[32]>(m.devices[0] + 32);
        ASSERT_EQ(quorvane_msgstore_set_member_devices(ms, conv.data(), m.user_id, first, second, 1), 0);
    }
}

// Copies 16 bytes into a `bytes` value so that EXPECT_EQ can compare ids and print them when they
// differ.
bytes b16(const uint8_t *p) { return bytes(p, p + 16); }

// One row of the mutator table: a name for the trace, the call that should queue a command, the
// kind expected at the queue's tail, and an optional check of that command's fields.
struct Row {
    const char *name;
    std::function<int(quorvane_worker *)> call;
    int32_t kind;                                    // -1: refused
    std::function<void(const quorvane_wcmd &)> check;
};

}  // namespace

// Every mutator queues one command of its kind carrying what the call gave.
TEST(WorkerApiTable, EachMutatorQueuesItsCommand) {
    // Local supplies the store (l.ms) and the own keys (l.keys.k); Wk builds a worker record over
    // both and exposes its queue through queued() and tail().
    Local l;
    Wk wk(l.ms, &l.keys.k);
    const quorvane_member pm = member(PEER, 0x40);
    // Stored order is OWN, PEER, P2; the remove, add and leave rows below expect exactly this
    // order in the member lists built from the store.
    store_members(l.ms, G, {member(OWN, 0x20), pm, member(P2, 0x50)});
    const uint8_t *g = G.data();
    // The own member must come first, with the identity from the worker's keys rather than the
    // 0x20 identity stored for OWN, so the command's own entry is built from the keys.
    auto own_first = [&](const quorvane_wcmd &c) {
        ASSERT_GE(c.member_count, 1u);
        EXPECT_EQ(b16(c.members[0].user_id), OWN);
        EXPECT_EQ(bytes(c.members[0].identity, c.members[0].identity + 32), b(l.keys.k.identity_pub, 32));
    };
    // All rows queue onto the same worker in order; each row inspects only the command it just
    // added at the tail.
    const Row rows[] = {
        {"create conversation", [&](quorvane_worker *w) { return quorvane_worker_create_conv(w, g, KEY.data(), &pm, 1); }, QV_WCMD_CREATE_CONV,
         [&](const quorvane_wcmd &c) {
             own_first(c);
             // The own member plus the one member given.
             ASSERT_EQ(c.member_count, 2u);
             // The given member is carried unchanged, every byte of the struct.
             EXPECT_EQ(std::memcmp(&c.members[1], &pm, sizeof pm), 0);
             EXPECT_EQ(bytes(c.key, c.key + 32), KEY);
         }},
        {"create channel", [&](quorvane_worker *w) { return quorvane_worker_create_channel(w, g, KEY.data(), 3, &pm, 1, INST.data()); }, QV_WCMD_CREATE_CHANNEL,
         [&](const quorvane_wcmd &c) {
             own_first(c);
             EXPECT_EQ(c.member_count, 2u);
             EXPECT_EQ(std::memcmp(&c.members[1], &pm, sizeof pm), 0);
             EXPECT_EQ(bytes(c.key, c.key + 32), KEY);
             // The channel kind passed as 3 is carried in `small`.
             EXPECT_EQ(c.small, 3);
             // An instance id was given, so has_opt_id is set and opt_id holds it; the next row
             // passes null and expects 0.
             EXPECT_EQ(c.has_opt_id, 1);
             EXPECT_EQ(b16(c.opt_id), INST);
         }},
        {"create channel, no instance", [&](quorvane_worker *w) { return quorvane_worker_create_channel(w, g, KEY.data(), 1, nullptr, 0, nullptr); },
         QV_WCMD_CREATE_CHANNEL, [&](const quorvane_wcmd &c) {
             // Null members with a count of 0 are accepted; the list then holds only the own
             // member.
             EXPECT_EQ(c.member_count, 1u);
             EXPECT_EQ(c.has_opt_id, 0);
         }},
        {"rekey", [&](quorvane_worker *w) { return quorvane_worker_group_rekey(w, g, &pm, 1); }, QV_WCMD_GROUP_REKEY,
         [&](const quorvane_wcmd &c) {
             own_first(c);
             EXPECT_EQ(c.member_count, 2u);
             EXPECT_FALSE(zero(c.key, 32));  // a fresh key, not the stored one
             // The rekey row's key must differ from the stored KEY, as well as being non-zero.
             EXPECT_NE(bytes(c.key, c.key + 32), KEY);
         }},
        {"remove", [&](quorvane_worker *w) { return quorvane_worker_group_remove(w, g, P2.data()); }, QV_WCMD_GROUP_REKEY,
         [&](const quorvane_wcmd &c) {
             own_first(c);
             ASSERT_EQ(c.member_count, 2u);  // we, and the peer who stays
             EXPECT_EQ(b16(c.members[1].user_id), PEER);
             EXPECT_EQ(c.members[1].device_count, 1u);
             // The staying peer's device comes from the store: the 0x41 bytes stored for PEER by
             // store_members.
             EXPECT_EQ(bytes(c.members[1].devices[0], c.members[1].devices[0] + 64), rep(0x41, 64));
         }},
        {"add", [&](quorvane_worker *w) {
             // nm goes out of scope when the call returns, yet the check reads P3 from the command
             // afterwards, so the command holds its own copy of the member.
             const quorvane_member nm = member(P3, 0x60);
             return quorvane_worker_group_add(w, g, &nm);
         }, QV_WCMD_GROUP_ADD,
         [&](const quorvane_wcmd &c) {
             own_first(c);
             ASSERT_EQ(c.member_count, 4u);  // we, the two stored, the new one last
             EXPECT_EQ(b16(c.members[1].user_id), PEER);
             EXPECT_EQ(b16(c.members[2].user_id), P2);
             EXPECT_EQ(b16(c.members[3].user_id), P3);
         }},
        {"rekey excluding a device", [&](quorvane_worker *w) { return quorvane_worker_group_rekey_exclude(w, g, &pm, 1, DEV.data()); }, QV_WCMD_GROUP_REKEY_EXCLUDE,
         [&](const quorvane_wcmd &c) {
             ASSERT_EQ(c.member_count, 1u);  // no own member added
             EXPECT_EQ(std::memcmp(&c.members[0], &pm, sizeof pm), 0);
             // The excluded device's 32 bytes are carried in `ref`.
             EXPECT_EQ(bytes(c.ref, c.ref + 32), DEV);
         }},
        {"leave", [&](quorvane_worker *w) { return quorvane_worker_group_leave(w, g); }, QV_WCMD_GROUP_LEAVE,
         [&](const quorvane_wcmd &c) {
             ASSERT_EQ(c.member_count, 2u);  // those who stay, without us
             EXPECT_EQ(b16(c.members[0].user_id), PEER);
             EXPECT_EQ(b16(c.members[1].user_id), P2);
             // Those who stay are given a fresh key: it must not be all zero.
             EXPECT_FALSE(zero(c.key, 32));
         }},
        {"dm reset", [&](quorvane_worker *w) { return quorvane_worker_dm_reset(w, g); }, QV_WCMD_DM_RESET,
         [&](const quorvane_wcmd &c) { EXPECT_EQ(b16(c.conv), G); }},
        {"rename", [&](quorvane_worker *w) { return quorvane_worker_set_group_name(w, g, "Tuesday walkers"); }, QV_WCMD_SET_GROUP_NAME,
         [&](const quorvane_wcmd &c) { EXPECT_STREQ(c.text, "Tuesday walkers"); }},
        {"name cleared", [&](quorvane_worker *w) { return quorvane_worker_set_group_name(w, g, ""); }, QV_WCMD_SET_GROUP_NAME,
         [&](const quorvane_wcmd &c) {
             ASSERT_NE(c.text, nullptr);  // an empty name is sent, and clears it for everyone
             EXPECT_STREQ(c.text, "");
         }},
        {"text", [&](quorvane_worker *w) { return quorvane_worker_send_text(w, g, "hello"); }, QV_WCMD_SEND_TEXT,
         [&](const quorvane_wcmd &c) { EXPECT_STREQ(c.text, "hello"); }},
        {"system", [&](quorvane_worker *w) { return quorvane_worker_send_system(w, g, "joined"); }, QV_WCMD_SEND_SYSTEM,
         [&](const quorvane_wcmd &c) { EXPECT_STREQ(c.text, "joined"); }},
        {"sticker", [&](quorvane_worker *w) { return quorvane_worker_send_sticker(w, g, "cat_1", 7); }, QV_WCMD_SEND_STICKER,
         [&](const quorvane_wcmd &c) {
             EXPECT_STREQ(c.text, "cat_1");
             // The sticker number is carried in value32.
             EXPECT_EQ(c.value32, 7u);
         }},
        {"reply", [&](quorvane_worker *w) { return quorvane_worker_send_reply(w, g, PEER.data(), 9, "re"); }, QV_WCMD_SEND_REPLY,
         [&](const quorvane_wcmd &c) {
             // For a reply, `id` is the author of the quoted message and `value` is its message
             // id.
             EXPECT_EQ(b16(c.id), PEER);
             EXPECT_EQ(c.value, 9u);
             EXPECT_STREQ(c.text, "re");
         }},
        {"edit", [&](quorvane_worker *w) { return quorvane_worker_send_edit(w, g, DEV.data(), 10, "fixed"); }, QV_WCMD_SEND_EDIT,
         [&](const quorvane_wcmd &c) {
             EXPECT_EQ(bytes(c.ref, c.ref + 32), DEV);
             // An edit fills only the first 32 bytes of `ref`; the remaining 32 stay zero.
             EXPECT_TRUE(zero(c.ref + 32, 32));
             EXPECT_EQ(c.value, 10u);
             EXPECT_STREQ(c.text, "fixed");
         }},
        {"delete", [&](quorvane_worker *w) { return quorvane_worker_delete_message(w, g, OWN.data(), nullptr, 11); }, QV_WCMD_DELETE_MESSAGE,
         [&](const quorvane_wcmd &c) {
             EXPECT_EQ(b16(c.id), OWN);
             // A null second reference leaves all 64 bytes of `ref` zero.
             EXPECT_TRUE(zero(c.ref, 64));
             EXPECT_EQ(c.value, 11u);
         }},
        {"react", [&](quorvane_worker *w) { return quorvane_worker_react(w, g, PEER.data(), DEV.data(), 12, "thumbs_up", 5); }, QV_WCMD_REACT,
         [&](const quorvane_wcmd &c) {
             EXPECT_EQ(b16(c.id), PEER);
             EXPECT_EQ(bytes(c.ref, c.ref + 32), DEV);
             EXPECT_EQ(c.value, 12u);
             EXPECT_STREQ(c.text, "thumbs_up");
             EXPECT_EQ(c.flag, 1);  // kept as 0 or 1
         }},
        {"unreact", [&](quorvane_worker *w) { return quorvane_worker_react(w, g, PEER.data(), nullptr, 12, "x", 0); }, QV_WCMD_REACT,
         [&](const quorvane_wcmd &c) { EXPECT_EQ(c.flag, 0); }},
        {"moderate", [&](quorvane_worker *w) { return quorvane_worker_mod_action(w, g, PEER.data(), 4); }, QV_WCMD_MOD_ACTION,
         [&](const quorvane_wcmd &c) {
             EXPECT_EQ(b16(c.id), PEER);
             // The action number is carried in `flag` unchanged; the unreact row above shows react
             // keeps its flag as 0 or 1.
             EXPECT_EQ(c.flag, 4);
         }},
        {"channel role", [&](quorvane_worker *w) { return quorvane_worker_set_channel_role(w, g, PEER.data(), 2); }, QV_WCMD_SET_CHANNEL_ROLE,
         [&](const quorvane_wcmd &c) {
             EXPECT_EQ(b16(c.id), PEER);
             EXPECT_EQ(c.flag, 2);
         }},
        {"purge", [&](quorvane_worker *w) { return quorvane_worker_purge_messages(w, g, PEER.data(), 0x1122334455ull); }, QV_WCMD_PURGE_MESSAGES,
         [&](const quorvane_wcmd &c) {
             EXPECT_EQ(b16(c.id), PEER);
             // The whole 64-bit value is kept, including the bits above 32.
             EXPECT_EQ(c.value, 0x1122334455ull);
         }},
        {"delete channel", [&](quorvane_worker *w) { return quorvane_worker_delete_channel(w, g); }, QV_WCMD_DELETE_CHANNEL,
         [&](const quorvane_wcmd &c) { EXPECT_EQ(b16(c.conv), G); }},
        {"sync", [&](quorvane_worker *w) { return quorvane_worker_sync(w); }, QV_WCMD_SYNC, nullptr},
        {"backfill", [&](quorvane_worker *w) { return quorvane_worker_backfill(w, g); }, QV_WCMD_BACKFILL,
         [&](const quorvane_wcmd &c) {
             EXPECT_EQ(b16(c.conv), G);
             // A backfill starts from the store's oldest cursor for the conversation, read at the
             // moment the command is queued.
             EXPECT_EQ(c.value, quorvane_msgstore_oldest_cursor(l.ms, g));
         }},
        {"deep search", [&](quorvane_worker *w) { return quorvane_worker_deep_search(w, "needle", 1); }, QV_WCMD_DEEP_SEARCH, nullptr},
    };
    // A row fails if its call returns non-zero, if it queues anything other than exactly one
    // command, or if the tail's kind or fields differ from the row.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Counting before and after catches a call that queues nothing or queues more than one
        // command.
        const size_t before = wk.queued();
        ASSERT_EQ(r.call(wk.w), 0);
        ASSERT_EQ(wk.queued(), before + 1);
        // The newest command is the one this row's call queued.
        const quorvane_wcmd &c = *wk.tail();
        EXPECT_EQ(c.kind, r.kind);
        // Sync and deep search concern no conversation, so their `conv` field is not compared.
        if (r.kind != QV_WCMD_SYNC && r.kind != QV_WCMD_DEEP_SEARCH) {
            EXPECT_EQ(b16(c.conv), G);
        }
        // Sync and deep search have no check of their own, and their null check is skipped.
        if (r.check) r.check(c);
    }
}

// Each mutator refused: no store, a full queue, a null worker or pointer, and
// each limit one past what it takes (the limit itself passes).
TEST(WorkerApiTable, Refusals) {
    Local l;
    Wk wk(l.ms, &l.keys.k);
    // A worker record with no store: every mutator must refuse on it.
    Wk none(nullptr, &l.keys.k);
    store_members(l.ms, G, {member(OWN, 0x20), member(PEER, 0x40)});
    const uint8_t *g = G.data();
    const quorvane_member pm = member(PEER, 0x40);
    // One more copy of pm than the member limit, so each call can take any count up to limit + 1
    // from the same buffer.
    std::vector<quorvane_member> many(QV_MS_MEMBER_MAX + 1, pm);
    // Strings exactly at each length limit and one character over it.
    const std::string text_max(QV_SEND_TEXT_MAX, 't'), text_over(QV_SEND_TEXT_MAX + 1, 't');
    const std::string sticker_max(QV_MSG_NAME_MAX, 's'), sticker_over(QV_MSG_NAME_MAX + 1, 's');

    // calls that pass on a worker with a store and room
    const std::vector<std::pair<const char *, std::function<int(quorvane_worker *)>>> passing = {
        {"create conversation 63", [&](quorvane_worker *w) { return quorvane_worker_create_conv(w, g, KEY.data(), many.data(), QV_MS_MEMBER_MAX - 1); }},
        {"create channel", [&](quorvane_worker *w) { return quorvane_worker_create_channel(w, g, KEY.data(), 255, &pm, 1, nullptr); }},
        {"create channel 63", [&](quorvane_worker *w) { return quorvane_worker_create_channel(w, g, KEY.data(), 1, many.data(), QV_MS_MEMBER_MAX - 1, nullptr); }},
        {"rekey 63", [&](quorvane_worker *w) { return quorvane_worker_group_rekey(w, g, many.data(), QV_MS_MEMBER_MAX - 1); }},
        {"remove", [&](quorvane_worker *w) { return quorvane_worker_group_remove(w, g, P3.data()); }},
        {"add", [&](quorvane_worker *w) { return quorvane_worker_group_add(w, g, &pm); }},
        {"exclude 64", [&](quorvane_worker *w) { return quorvane_worker_group_rekey_exclude(w, g, many.data(), QV_MS_MEMBER_MAX, DEV.data()); }},
        {"leave", [&](quorvane_worker *w) { return quorvane_worker_group_leave(w, g); }},
        {"dm reset", [&](quorvane_worker *w) { return quorvane_worker_dm_reset(w, g); }},
        {"text 4096", [&](quorvane_worker *w) { return quorvane_worker_send_text(w, g, text_max.c_str()); }},
        {"system 4096", [&](quorvane_worker *w) { return quorvane_worker_send_system(w, g, text_max.c_str()); }},
        {"sticker 32", [&](quorvane_worker *w) { return quorvane_worker_send_sticker(w, g, sticker_max.c_str(), 0); }},
        {"reply", [&](quorvane_worker *w) { return quorvane_worker_send_reply(w, g, PEER.data(), 1, "r"); }},
        {"edit", [&](quorvane_worker *w) { return quorvane_worker_send_edit(w, g, nullptr, 1, "e"); }},
        {"delete", [&](quorvane_worker *w) { return quorvane_worker_delete_message(w, g, OWN.data(), nullptr, 1); }},
        {"react", [&](quorvane_worker *w) { return quorvane_worker_react(w, g, PEER.data(), nullptr, 1, "a", 1); }},
        {"moderate", [&](quorvane_worker *w) { return quorvane_worker_mod_action(w, g, PEER.data(), 1); }},
        {"role", [&](quorvane_worker *w) { return quorvane_worker_set_channel_role(w, g, PEER.data(), 1); }},
        {"purge", [&](quorvane_worker *w) { return quorvane_worker_purge_messages(w, g, PEER.data(), 1); }},
        {"delete channel", [&](quorvane_worker *w) { return quorvane_worker_delete_channel(w, g); }},
        {"sync", [&](quorvane_worker *w) { return quorvane_worker_sync(w); }},
        {"rename", [&](quorvane_worker *w) { return quorvane_worker_set_group_name(w, g, "n"); }},
        {"backfill", [&](quorvane_worker *w) { return quorvane_worker_backfill(w, g); }},
        {"deep search", [&](quorvane_worker *w) { return quorvane_worker_deep_search(w, "needle", 1); }},
    };
    // the one backfill and the one search may begin again: only the full queue refuses them below
    auto let_begin_again = [&] {
        // The running mark is cleared on the field directly and the search is cancelled; without
        // this, the full-queue pass below would refuse backfill and deep search for already
        // running, not for the full queue.
        wk.w->backfill_running = 0;
        quorvane_worker_deep_cancel(wk.w);
    };
    // no store, no worker: each refused and nothing queued
    for (const auto &[name, call] : passing) {
        SCOPED_TRACE(name);
        // No store: refused with -1.
        EXPECT_EQ(call(none.w), -1);
        // No worker at all: also -1, never a crash.
        EXPECT_EQ(call(nullptr), -1);
    }
    // The refusals on `none` left its queue empty.
    EXPECT_EQ(none.queued(), 0u);
    // with room each passes; with 256 waiting each is refused
    for (const auto &[name, call] : passing) {
        SCOPED_TRACE(name);
        // Each call queues one command; the backfill and deep search calls also leave their
        // running marks set, which let_begin_again then clears.
        EXPECT_EQ(call(wk.w), 0);
    }
    // Only the full queue may refuse the backfill and the search in the pass after the queue is
    // filled.
    let_begin_again();
    while (wk.queued() < QV_WCMD_QUEUE_MAX) ASSERT_EQ(quorvane_worker_sync(wk.w), 0);
    for (const auto &[name, call] : passing) {
        SCOPED_TRACE(name);
        // A full queue refuses every mutator, whatever its kind.
        EXPECT_EQ(call(wk.w), -1);
    }
    // The refused calls added nothing past the queue's maximum.
    EXPECT_EQ(wk.queued(), QV_WCMD_QUEUE_MAX);
    // a refused backfill or search is not left running to block the next
    int running = -1;
    // The refused backfill gave back its running mark, so the next backfill is not blocked.
    ASSERT_EQ(quorvane_worker_backfill_state(wk.w, g, &running, nullptr, nullptr), 0);
    EXPECT_EQ(running, 0);
    // deep_state answers 1 here, after a search was started and cancelled, whereas it answers 0 on
    // a fresh worker in DeepSearchRules; in both cases running must be 0.
    ASSERT_EQ(quorvane_worker_deep_state(wk.w, &running, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(running, 0);
    // The queue is emptied, so the refusals that follow can be checked against an empty queue.
    cmd_queue_flush(wk.w);

    // null pointers and limits one past
    const std::vector<std::pair<const char *, std::function<int(quorvane_worker *)>>> refused = {
        {"create conversation 64", [&](quorvane_worker *w) { return quorvane_worker_create_conv(w, g, KEY.data(), many.data(), QV_MS_MEMBER_MAX); }},
        {"create conversation no conv", [&](quorvane_worker *w) { return quorvane_worker_create_conv(w, nullptr, KEY.data(), &pm, 1); }},
        {"channel 64", [&](quorvane_worker *w) { return quorvane_worker_create_channel(w, g, KEY.data(), 1, many.data(), QV_MS_MEMBER_MAX, nullptr); }},
        {"channel kind 256", [&](quorvane_worker *w) { return quorvane_worker_create_channel(w, g, KEY.data(), 256, &pm, 1, nullptr); }},
        {"channel no key", [&](quorvane_worker *w) { return quorvane_worker_create_channel(w, g, nullptr, 1, &pm, 1, nullptr); }},
        {"channel no members", [&](quorvane_worker *w) { return quorvane_worker_create_channel(w, g, KEY.data(), 1, nullptr, 1, nullptr); }},
        {"rekey 64", [&](quorvane_worker *w) { return quorvane_worker_group_rekey(w, g, many.data(), QV_MS_MEMBER_MAX); }},
        {"rekey no conv", [&](quorvane_worker *w) { return quorvane_worker_group_rekey(w, nullptr, &pm, 1); }},
        {"remove no user", [&](quorvane_worker *w) { return quorvane_worker_group_remove(w, g, nullptr); }},
        {"remove the only peer", [&](quorvane_worker *w) { return quorvane_worker_group_remove(w, g, PEER.data()); }},
        {"add no member", [&](quorvane_worker *w) { return quorvane_worker_group_add(w, g, nullptr); }},
        {"add to a conversation without members", [&](quorvane_worker *w) { return quorvane_worker_group_add(w, P3.data(), &pm); }},
        {"exclude 65", [&](quorvane_worker *w) { return quorvane_worker_group_rekey_exclude(w, g, many.data(), QV_MS_MEMBER_MAX + 1, DEV.data()); }},
        {"exclude 0", [&](quorvane_worker *w) { return quorvane_worker_group_rekey_exclude(w, g, many.data(), 0, DEV.data()); }},
        {"exclude no device", [&](quorvane_worker *w) { return quorvane_worker_group_rekey_exclude(w, g, &pm, 1, nullptr); }},
        {"leave no conv", [&](quorvane_worker *w) { return quorvane_worker_group_leave(w, nullptr); }},
        {"dm reset no conv", [&](quorvane_worker *w) { return quorvane_worker_dm_reset(w, nullptr); }},
        {"rename no name", [&](quorvane_worker *w) { return quorvane_worker_set_group_name(w, g, nullptr); }},
        {"rename no conv", [&](quorvane_worker *w) { return quorvane_worker_set_group_name(w, nullptr, "n"); }},
        {"text 4097", [&](quorvane_worker *w) { return quorvane_worker_send_text(w, g, text_over.c_str()); }},
        {"text empty", [&](quorvane_worker *w) { return quorvane_worker_send_text(w, g, ""); }},
        {"system 4097", [&](quorvane_worker *w) { return quorvane_worker_send_system(w, g, text_over.c_str()); }},
        {"sticker 33", [&](quorvane_worker *w) { return quorvane_worker_send_sticker(w, g, sticker_over.c_str(), 0); }},
        {"sticker empty", [&](quorvane_worker *w) { return quorvane_worker_send_sticker(w, g, "", 0); }},
        {"sticker null", [&](quorvane_worker *w) { return quorvane_worker_send_sticker(w, g, nullptr, 0); }},
        {"reply null text", [&](quorvane_worker *w) { return quorvane_worker_send_reply(w, g, PEER.data(), 1, nullptr); }},
        {"edit no conv", [&](quorvane_worker *w) { return quorvane_worker_send_edit(w, nullptr, nullptr, 1, "e"); }},
        {"delete no conv", [&](quorvane_worker *w) { return quorvane_worker_delete_message(w, nullptr, PEER.data(), nullptr, 1); }},
        {"react no name", [&](quorvane_worker *w) { return quorvane_worker_react(w, g, PEER.data(), nullptr, 1, nullptr, 1); }},
        {"moderate no user", [&](quorvane_worker *w) { return quorvane_worker_mod_action(w, g, nullptr, 1); }},
        {"role no user", [&](quorvane_worker *w) { return quorvane_worker_set_channel_role(w, g, nullptr, 1); }},
        {"purge no user", [&](quorvane_worker *w) { return quorvane_worker_purge_messages(w, g, nullptr, 1); }},
        {"delete channel no conv", [&](quorvane_worker *w) { return quorvane_worker_delete_channel(w, nullptr); }},
        {"backfill no conv", [&](quorvane_worker *w) { return quorvane_worker_backfill(w, nullptr); }},
        {"search empty", [&](quorvane_worker *w) { return quorvane_worker_deep_search(w, "", 1); }},
        {"search null", [&](quorvane_worker *w) { return quorvane_worker_deep_search(w, nullptr, 1); }},
    };
    // Notable refusals: removing PEER would leave no peer in a two-member store, P3 has no stored
    // conversation, kind 256 fails where 255 passed, and an empty text or an empty sticker name
    // fails as well as a null one.
    for (const auto &[name, call] : refused) {
        SCOPED_TRACE(name);
        // Every call is refused with -1, not with another error code.
        EXPECT_EQ(call(wk.w), -1);
    }
    // Not one of the refused calls queued anything.
    EXPECT_EQ(wk.queued(), 0u);

    // creating, rekeying and adding need the own member: not while reconnecting
    wk.w->status.code = QV_WS_RETRYING;
    // With the status set to retrying, these four calls must return -1 before queueing.
    EXPECT_EQ(quorvane_worker_create_conv(wk.w, g, KEY.data(), &pm, 1), -1);
    EXPECT_EQ(quorvane_worker_create_channel(wk.w, g, KEY.data(), 1, &pm, 1, nullptr), -1);
    EXPECT_EQ(quorvane_worker_group_rekey(wk.w, g, &pm, 1), -1);
    EXPECT_EQ(quorvane_worker_group_add(wk.w, g, &pm), -1);
    // Only the calls that put the own member first are tried here; the others take their own path.
    EXPECT_EQ(wk.queued(), 0u);
}

// Leaving the last place: no one stays, so the command carries no key and
// no list; a conversation whose other member goes leaves nobody to rekey.
TEST(WorkerApiTable, LeaveAlone) {
    Local l;
    Wk wk(l.ms, &l.keys.k);
    // The own member is the only one stored: leaving removes the last place.
    store_members(l.ms, G, {member(OWN, 0x20)});
    ASSERT_EQ(quorvane_worker_group_leave(wk.w, G.data()), 0);
    EXPECT_EQ(wk.tail()->kind, QV_WCMD_GROUP_LEAVE);
    // No one stays, so no member list is allocated (the pointer is null) and the key stays all
    // zero.
    EXPECT_EQ(wk.tail()->member_count, 0u);
    EXPECT_EQ(wk.tail()->members, nullptr);
    EXPECT_TRUE(zero(wk.tail()->key, 32));
}

// A backfill runs one at a time, and not while a search page is out; its
// state reads per conversation; a command that cannot be queued takes the
// running mark back.
TEST(WorkerApiTable, BackfillOneAtATime) {
    Local l;
    Wk wk(l.ms, &l.keys.k);
    ASSERT_EQ(quorvane_msgstore_put_conv(l.ms, G.data(), KEY.data()), 0);
    int running = -1, complete = -1;
    uint64_t count = 99;
    // The first backfill takes the single running mark.
    ASSERT_EQ(quorvane_worker_backfill(wk.w, G.data()), 0);
    // A second backfill of the same conversation is refused while the first runs.
    EXPECT_EQ(quorvane_worker_backfill(wk.w, G.data()), -1);
    // A backfill of any other conversation is refused too: one runs at a time across all
    // conversations.
    EXPECT_EQ(quorvane_worker_backfill(wk.w, PEER.data()), -1);
    // The state belongs to the running conversation: running, not complete, nothing fetched yet.
    ASSERT_EQ(quorvane_worker_backfill_state(wk.w, G.data(), &running, &complete, &count), 0);
    EXPECT_EQ(running, 1);
    EXPECT_EQ(complete, 0);
    EXPECT_EQ(count, 0u);
    // PEER has no stored conversation, yet the state reader still answers 0 for it.
    ASSERT_EQ(quorvane_worker_backfill_state(wk.w, PEER.data(), &running, &complete, &count), 0);
    EXPECT_EQ(running, 0);  // the running one is another conversation's
    // The state reader returns -1 for a null worker.
    EXPECT_EQ(quorvane_worker_backfill_state(nullptr, G.data(), &running, &complete, &count), -1);

    // The running mark is cleared by hand so that the in-flight search page is the only reason
    // left to refuse.
    wk.w->backfill_running = 0;
    wk.w->deep_page_inflight = 1;
    // A backfill is refused while a search page is out.
    EXPECT_EQ(quorvane_worker_backfill(wk.w, G.data()), -1);
    wk.w->deep_page_inflight = 0;

    while (wk.queued() < QV_WCMD_QUEUE_MAX) ASSERT_EQ(quorvane_worker_sync(wk.w), 0);
    // A backfill refused by a full queue leaves nothing running behind it.
    EXPECT_EQ(quorvane_worker_backfill(wk.w, G.data()), -1);
    ASSERT_EQ(quorvane_worker_backfill_state(wk.w, G.data(), &running, nullptr, nullptr), 0);
    // The running mark taken at the start was handed back when the command could not be queued.
    EXPECT_EQ(running, 0);
}

// A backfill that ends without an answer (here its command refused by a
// full queue; a link lost before the answer ends one the same way) says
// nothing of where the history begins. A finished one of another
// conversation left its "complete" behind, and the chat read that as the
// beginning of this one's history: it showed "Beginning of conversation",
// never asked for the older messages, and gave up a message it was opened
// at that only the server held as gone.
TEST(WorkerApiTable, ABackfillEndedWithoutAnAnswerIsNotComplete) {
    Local l;
    Wk wk(l.ms, &l.keys.k);
    ASSERT_EQ(quorvane_msgstore_put_conv(l.ms, G.data(), KEY.data()), 0);
    // as the answer to the last one, for PEER, left it: its history's beginning reached
    std::memcpy(wk.w->backfill_conv, PEER.data(), 16);
    // The "complete" mark is set for PEER, as a finished answer for PEER would leave it.
    wk.w->backfill_complete = 1;
    int running = -1, complete = -1;
    // PEER reads as complete, confirming the setup before the refused backfill.
    ASSERT_EQ(quorvane_worker_backfill_state(wk.w, PEER.data(), &running, &complete, nullptr), 0);
    ASSERT_EQ(complete, 1);
    while (wk.queued() < QV_WCMD_QUEUE_MAX) ASSERT_EQ(quorvane_worker_sync(wk.w), 0);
    // The full queue refuses the backfill of G.
    ASSERT_EQ(quorvane_worker_backfill(wk.w, G.data()), -1);
    ASSERT_EQ(quorvane_worker_backfill_state(wk.w, G.data(), &running, &complete, nullptr), 0);
    EXPECT_EQ(running, 0);
    // G must read as not complete: a refused backfill must not leave G named in backfill_conv
    // beside another conversation's complete mark.
    EXPECT_EQ(complete, 0) << "another conversation's end of history";
}

// A search runs one at a time; a cancelled one stops at once and keeps what
// it found readable; its state and status text read without a session.
TEST(WorkerApiTable, DeepSearchRules) {
    Local l;
    Wk wk(l.ms, &l.keys.k);
    int running = -1;
    uint64_t total = 9, revision = 0;
    // Before any search, deep_state returns 0 and writes running and total; total was 9 before the
    // call, so its 0 here was written.
    EXPECT_EQ(quorvane_worker_deep_state(wk.w, &running, nullptr, nullptr, nullptr, nullptr, &total, &revision, nullptr), 0);
    EXPECT_EQ(running, 0);
    EXPECT_EQ(total, 0u);
    char text[64] = "x";
    // With no search yet, the status text is empty.
    EXPECT_STREQ(quorvane_worker_deep_status_text(wk.w, text, sizeof text), "");

    // The first search is accepted.
    ASSERT_EQ(quorvane_worker_deep_search(wk.w, "needle", 1), 0);
    EXPECT_EQ(quorvane_worker_deep_search(wk.w, "other", 1), -1);
    // A second search is refused while one runs; the state now returns 1 and shows it running.
    ASSERT_EQ(quorvane_worker_deep_state(wk.w, &running, nullptr, nullptr, nullptr, nullptr, &total, &revision, nullptr), 1);
    EXPECT_EQ(running, 1);
    // Kept so the cancel below can be shown to raise the revision.
    const uint64_t rev_running = revision;
    // a pass before its command was applied (it waits behind others for send
    // room) leaves it running: it has no conversations chosen yet, and would
    // otherwise end at once as done, having found nothing
    pthread_mutex_lock(&wk.w->mu);
    // The search's command has not been applied yet; this pass must leave it running instead of
    // ending it as done with no results.
    step_deep_search(wk.w, nullptr);
    pthread_mutex_unlock(&wk.w->mu);
    ASSERT_EQ(quorvane_worker_deep_state(wk.w, &running, nullptr, nullptr, nullptr, nullptr, &total, &revision, nullptr), 1);
    EXPECT_EQ(running, 1);

    // A matching text message in G by PEER, offered straight to the search's results as the search
    // itself would.
    quorvane_ms_msgrec hit{};
    std::memcpy(hit.conv_id, G.data(), 16);
    std::memcpy(hit.author, PEER.data(), 16);
    hit.msg_id = 5;
    hit.time = 1000;
    hit.type = QV_MSG_TEXT;
    const char body[] = "a needle in it";
    // The length excludes the array's terminating NUL.
    hit.text_len = sizeof body - 1;
    std::memcpy(hit.text, body, hit.text_len);
    quorvane_deep_offer(wk.w->deep, &hit);

    // Cancelling stops the search at once, without any further pass.
    quorvane_worker_deep_cancel(wk.w);
    int reason = 0;
    ASSERT_EQ(quorvane_worker_deep_state(wk.w, &running, nullptr, nullptr, nullptr, nullptr, nullptr, &revision, &reason), 1);
    EXPECT_EQ(running, 0);
    // The revision rises when the search stops, so a screen comparing revisions notices the end.
    EXPECT_GT(revision, rev_running);
    quorvane_search_hit hits[4];
    // The one hit offered before the cancel can still be read.
    ASSERT_EQ(quorvane_worker_deep_results(wk.w, hits, 4), 1u);
    EXPECT_EQ(hits[0].msg_id, 5u);
    // After the cancel, the status text has something to show.
    EXPECT_STRNE(quorvane_worker_deep_status_text(wk.w, text, sizeof text), "");
    // and a new one may start
    EXPECT_EQ(quorvane_worker_deep_search(wk.w, "again", 1), 0);
    // nothing for a null worker
    EXPECT_EQ(quorvane_worker_deep_results(nullptr, hits, 4), 0u);
    // A null worker gives 0 from deep_state and 0 results, the same as a worker with no search.
    EXPECT_EQ(quorvane_worker_deep_state(nullptr, &running, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

// Readers of stored reactions and avatars, and their answers without a store.
TEST(WorkerApiTable, Readers) {
    Local l;
    Wk wk(l.ms, &l.keys.k);
    Wk none(nullptr, &l.keys.k);
    ASSERT_EQ(quorvane_msgstore_put_conv(l.ms, G.data(), KEY.data()), 0);
    // One text message (PEER, 3) in G, for the reactions to attach to.
    quorvane_ms_msgrec m{};
    std::memcpy(m.conv_id, G.data(), 16);
    std::memcpy(m.author, PEER.data(), 16);
    m.msg_id = 3;
    m.time = 1;
    m.type = QV_MSG_TEXT;
    m.text_len = 1;
    m.text[0] = 'x';
    // add_msg returns 1 when it stores a new message.
    ASSERT_EQ(quorvane_msgstore_add_msg(l.ms, &m), 1);
    // Two users react with the same name to message (PEER, 3): OWN, then P2.
    ASSERT_EQ(quorvane_msgstore_set_reaction(l.ms, G.data(), PEER.data(), nullptr, 3, OWN.data(), "ok", 1), 0);
    ASSERT_EQ(quorvane_msgstore_set_reaction(l.ms, G.data(), PEER.data(), nullptr, 3, P2.data(), "ok", 1), 0);
    quorvane_ms_reaction_count rc[4];
    // One entry for the name "ok", counted twice; `mine` is 1 because OWN is among those who
    // reacted.
    ASSERT_EQ(quorvane_worker_reactions(wk.w, G.data(), &m, rc, 4), 1u);
    EXPECT_STREQ(rc[0].name, "ok");
    EXPECT_EQ(rc[0].count, 2u);
    EXPECT_EQ(rc[0].mine, 1u);
    // No room: nothing is written and 0 is returned.
    EXPECT_EQ(quorvane_worker_reactions(wk.w, G.data(), &m, rc, 0), 0u);
    EXPECT_EQ(quorvane_worker_reactions(none.w, G.data(), &m, rc, 4), 0u);

    quorvane_file_meta av{};
    // No self avatar stored yet: returns 0.
    EXPECT_EQ(quorvane_worker_self_avatar(wk.w, &av), 0);
    av.blob.size = 10;
    std::strcpy(av.mime, "image/png");
    ASSERT_EQ(quorvane_msgstore_set_self_avatar(l.ms, &av), 0);
    quorvane_file_meta got{};
    // Once stored, returns 1 and copies the stored metadata.
    EXPECT_EQ(quorvane_worker_self_avatar(wk.w, &got), 1);
    EXPECT_EQ(got.blob.size, 10u);
    EXPECT_EQ(quorvane_worker_self_avatar(none.w, &got), 0);
    EXPECT_EQ(quorvane_worker_conv_group_avatar(wk.w, G.data(), &got), 0);
    ASSERT_EQ(quorvane_msgstore_set_group_avatar(l.ms, G.data(), &av), 0);
    EXPECT_EQ(quorvane_worker_conv_group_avatar(wk.w, G.data(), &got), 1);
    // Without a store, the conversation avatar readers return -1, while the self avatar reader
    // returned 0.
    EXPECT_EQ(quorvane_worker_conv_group_avatar(none.w, G.data(), &got), -1);
    EXPECT_EQ(quorvane_worker_conv_peer_avatar(none.w, G.data(), &got), -1);
    // A null output pointer is refused with -1.
    EXPECT_EQ(quorvane_worker_conv_peer_avatar(wk.w, G.data(), nullptr), -1);
}

// Deleting another's message for everyone. The server records the creator of
// any conversation, a direct one too, with role 1: in a group that is a right
// over the others' messages, in a direct conversation it is none, for the
// server's administrator neither, and a group name given to it later changes
// nothing. The worker refuses such a delete when asked, saying why, and
// queues nothing; its own messages it deletes anywhere.
TEST(WorkerApiTable, ADirectConversationGivesNoRightOverThePeersMessages) {
    Local l;
    Wk wk(l.ms, &l.keys.k);
    const bytes DIRECT = rep(0x65, 16);
    // OWN is stored with role 1 in both: the group of three, and the direct conversation of two.
    store_members(l.ms, G, {member(OWN, 0x20), member(PEER, 0x40), member(P2, 0x50)}, {1, 0, 0});
    store_members(l.ms, DIRECT, {member(OWN, 0x20), member(PEER, 0x40)}, {1, 0});
    // Three members make G a group (kind 1); the two-member conversation reads as kind 0.
    ASSERT_EQ(quorvane_msgstore_kind(l.ms, G.data()), 1);
    ASSERT_EQ(quorvane_msgstore_kind(l.ms, DIRECT.data()), 0);
    // a name makes a direct conversation look like a group: one named after
    // the peer wrote in it, and one the user started as a direct chat here
    // (the peer set through the worker) and that was named before any message
    const bytes NAMED = rep(0x66, 16), STARTED = rep(0x67, 16);
    // NAMED receives a message from the peer before any name is given to it.
    store_members(l.ms, NAMED, {member(OWN, 0x20), member(PEER, 0x40)}, {1, 0});
    quorvane_ms_msgrec first{};
    std::memcpy(first.conv_id, NAMED.data(), 16);
    std::memcpy(first.author, PEER.data(), 16);
    first.msg_id = 4;
    first.type = QV_MSG_TEXT;
    ASSERT_EQ(quorvane_msgstore_add_msg(l.ms, &first), 1);
    // STARTED has its peer set through the worker, which queues a command; apply runs the queued
    // command against l.cs before the members are stored.
    ASSERT_EQ(quorvane_msgstore_put_conv(l.ms, STARTED.data(), KEY.data()), 0);
    ASSERT_EQ(quorvane_worker_set_peer(wk.w, STARTED.data(), PEER.data(), KEY.data()), 0);
    wk.apply(l.cs.get());
    store_members(l.ms, STARTED, {member(OWN, 0x20), member(PEER, 0x40)}, {1, 0});
    for (const bytes *c : {&NAMED, &STARTED}) {
        // Setting a name makes the store report both conversations as kind 1, like a group.
        ASSERT_EQ(quorvane_msgstore_set_group_name(l.ms, c->data(), "now a group?"), 0);
        ASSERT_EQ(quorvane_msgstore_kind(l.ms, c->data()), 1);
    }
    // One case: the conversation, the author of the message, the account role set on the worker,
    // and whether a delete is allowed.
    const struct {
        const char *what;
        const bytes &conv, &author;
        uint8_t server_role;
        int may;  // 1 offered and queued, 0 refused
    } cases[] = {
        {"the group's creator, another's message", G, PEER, 0, 1},
        {"the direct conversation's creator, the peer's message", DIRECT, PEER, 0, 0},
        {"the server's administrator, the peer's message", DIRECT, PEER, 1, 0},
        {"the server's administrator in the group", G, P2, 1, 1},
        {"an own message in the direct conversation", DIRECT, OWN, 0, 1},
        {"the peer's message where a name came after it", NAMED, PEER, 0, 0},
        {"the server's administrator where a name came after it", NAMED, PEER, 1, 0},
        {"the peer's message in a direct chat started here, then named", STARTED, PEER, 0, 0},
    };
    // For every case, can_delete and delete_message must agree: both allow it, or both refuse it.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The account role is set on the worker's status directly, as a signed-in account would
        // have it.
        wk.w->status.role = c.server_role;
        quorvane_ms_msgrec m{};
        std::memcpy(m.conv_id, c.conv.data(), 16);
        std::memcpy(m.author, c.author.data(), 16);
        m.msg_id = 5;
        // can_delete decides from the message's conversation and author.
        EXPECT_EQ(quorvane_worker_can_delete(wk.w, c.conv.data(), &m), c.may);
        const size_t before = wk.queued();
        // A refusal returns QV_WORKER_NOT_YOURS, not -1, so the caller can say why.
        EXPECT_EQ(quorvane_worker_delete_message(wk.w, c.conv.data(), c.author.data(), nullptr, 5), c.may ? 0 : QV_WORKER_NOT_YOURS);
        // Only an allowed delete queues a command.
        EXPECT_EQ(wk.queued(), before + (c.may ? 1 : 0));
    }
}

// The drafts the window hands over while the user types are written by the
// worker's thread, not by the caller; a save made at once afterwards (a
// sign-out, the window closed) is never written over by the older one still
// waiting; one left waiting when the worker ends is written then.
TEST(WorkerApiTable, DraftsKeptSoonAreWrittenByTheWorkerAndNeverOverANewerSave) {
    Local l;
    Wk wk(l.ms, &l.keys.k);
    // Reads the draft text stored in the session, or "(none)" when get_session fails.
    auto held = [&] {
        int flag = 0;
        uint8_t conv[16];
        uint32_t number = 0;
        // One byte more than the longest session text, for the terminating NUL.
        char text[QV_MS_SESSION_TEXT_MAX + 1] = "";
        return quorvane_msgstore_get_session(l.ms, &flag, conv, &number, text, sizeof text, nullptr, 0, nullptr) == 0 ? std::string(text)
                                                                                                                     : std::string("(none)");
    };
    // save_session writes to the store at once, on the caller's thread.
    ASSERT_EQ(quorvane_worker_save_session(wk.w, 1, G.data(), 0, "before", nullptr, 0), 0);
    // save_session_soon only hands the text to the worker; the store still holds "before".
    ASSERT_EQ(quorvane_worker_save_session_soon(wk.w, 1, G.data(), 0, "typing", nullptr, 0), 0);
    EXPECT_EQ(held(), "before") << "written on the caller's thread";
    // A session step of the worker writes the waiting draft.
    worker_session_step(wk.w);
    EXPECT_EQ(held(), "typing");
    // An older draft is left waiting, then a newer one is saved directly.
    ASSERT_EQ(quorvane_worker_save_session_soon(wk.w, 1, G.data(), 0, "older", nullptr, 0), 0);
    ASSERT_EQ(quorvane_worker_save_session(wk.w, 1, G.data(), 0, "newer", nullptr, 0), 0);
    // The step must not write the older draft over the newer save.
    worker_session_step(wk.w);
    EXPECT_EQ(held(), "newer");
    // Two drafts handed over in a row: the second replaces the first while both wait.
    ASSERT_EQ(quorvane_worker_save_session_soon(wk.w, 1, G.data(), 0, "first", nullptr, 0), 0);
    ASSERT_EQ(quorvane_worker_save_session_soon(wk.w, 1, G.data(), 0, "second", nullptr, 0), 0);
    // The flush at the worker's end writes the waiting draft.
    worker_session_flush(wk.w);
    EXPECT_EQ(held(), "second") << "the newest waiting one, at the worker's end";
    // A null worker is refused with -1.
    EXPECT_EQ(quorvane_worker_save_session_soon(nullptr, 1, G.data(), 0, "x", nullptr, 0), -1);
}

// The screens' questions about conversations, members and messages, read
// from the store as it stands; and the failure value of each without a store
// or with a missing pointer.
TEST(WorkerApiTable, ConversationMemberAndMessageReaders) {
    Local l;
    Wk wk(l.ms, &l.keys.k);
    Wk none(nullptr, &l.keys.k);
    // Roles: OWN 1, PEER 2, P2 0.
    store_members(l.ms, G, {member(OWN, 0x20), member(PEER, 0x40), member(P2, 0x50)}, {1, 2, 0});
    ASSERT_EQ(quorvane_msgstore_set_group_name(l.ms, G.data(), "walkers"), 0);
    ASSERT_EQ(quorvane_msgstore_set_label(l.ms, G.data(), "tuesdays"), 0);
    ASSERT_EQ(quorvane_msgstore_set_member_name(l.ms, G.data(), PEER.data(), "Pat"), 0);
    // The same sixteen bytes as P2, the member at index 2, which the muted reader checks below.
    const uint8_t muted_users[1][16] = {{0xB3, 0xB3, 0xB3, 0xB3, 0xB3, 0xB3, 0xB3, 0xB3, 0xB3, 0xB3, 0xB3, 0xB3, 0xB3, 0xB3, 0xB3, 0xB3}};
    const uint8_t muted_flag = 1;
    ASSERT_EQ(quorvane_msgstore_set_member_muted(l.ms, G.data(), muted_users, &muted_flag, 1), 0);
    // A direct conversation whose peer is set in the store but with no members stored, so
    // self_role reads -1 for it later.
    const bytes DM = rep(0x62, 16);
    ASSERT_EQ(quorvane_msgstore_put_conv(l.ms, DM.data(), KEY.data()), 0);
    ASSERT_EQ(quorvane_msgstore_set_peer(l.ms, DM.data(), PEER.data(), KEY.data()), 0);
    const bytes LOCKED = rep(0x63, 16), HIDDEN = rep(0x64, 16);
    // LOCKED is stored without a key and reads back as locked.
    ASSERT_EQ(quorvane_msgstore_put_conv_locked(l.ms, LOCKED.data()), 0);
    ASSERT_EQ(quorvane_msgstore_put_conv(l.ms, HIDDEN.data(), KEY.data()), 0);
    // HIDDEN is forgotten, yet still counted and listed last, where it reads as hidden.
    ASSERT_EQ(quorvane_msgstore_forget_conv(l.ms, HIDDEN.data()), 0);
    // Messages 7 (PEER, "hi") and 8 (OWN, "yo") go in G, with times equal to their ids; message 9
    // (PEER) goes in DM.
    for (uint64_t id : {7u, 8u, 9u}) {
        quorvane_ms_msgrec m{};
        std::memcpy(m.conv_id, (id == 9 ? DM : G).data(), 16);
        std::memcpy(m.author, (id == 8 ? OWN : PEER).data(), 16);
        m.msg_id = id;
        m.time = id;
        m.type = QV_MSG_TEXT;
        m.text_len = 2;
        std::memcpy(m.text, id == 8 ? "yo" : "hi", 2);
        ASSERT_EQ(quorvane_msgstore_add_msg(l.ms, &m), 1);
    }

    quorvane_worker *w = wk.w;
    const uint8_t *g = G.data();
    // The four conversations stored: G, DM, LOCKED and HIDDEN, listed in the order they were
    // added.
    EXPECT_EQ(quorvane_worker_conv_count(w), 4u);
    uint8_t id[16];
    ASSERT_EQ(quorvane_worker_conv_at(w, 0, id), 0);
    EXPECT_EQ(b16(id), G);
    ASSERT_EQ(quorvane_worker_conv_at(w, 3, id), 0);
    EXPECT_EQ(b16(id), HIDDEN);
    // An index past the end is refused with -1.
    EXPECT_EQ(quorvane_worker_conv_at(w, 4, id), -1);
    char buf[80];
    EXPECT_EQ(quorvane_worker_conv_group_name(w, g, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "walkers");
    // A 4-byte buffer holds "wal" and the NUL; the cut name still returns 1.
    EXPECT_EQ(quorvane_worker_conv_group_name(w, g, buf, 4), 1);
    EXPECT_STREQ(buf, "wal");  // cut to the buffer
    // A conversation without a name returns 0, and an unknown one -1.
    EXPECT_EQ(quorvane_worker_conv_group_name(w, DM.data(), buf, sizeof buf), 0);
    EXPECT_EQ(quorvane_worker_conv_group_name(w, P3.data(), buf, sizeof buf), -1);
    // The label reader returns 0 when it finds a label, while the group name reader returns 1.
    EXPECT_EQ(quorvane_worker_conv_label(w, g, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "tuesdays");
    // Finds the direct conversation with PEER, returns 1 and writes its id.
    ASSERT_EQ(quorvane_worker_find_dm(w, PEER.data(), id), 1);
    EXPECT_EQ(b16(id), DM);
    EXPECT_EQ(quorvane_worker_find_dm(w, P2.data(), id), 0);
    EXPECT_EQ(quorvane_worker_conv_kind(w, g), 1);
    EXPECT_EQ(quorvane_worker_conv_kind(w, P3.data()), -1);
    // The worker reports the store's revision for G, which is non-zero.
    EXPECT_EQ(quorvane_worker_conv_revision(w, g), quorvane_msgstore_conv_revision(l.ms, g));
    EXPECT_NE(quorvane_worker_conv_revision(w, g), 0u);
    EXPECT_EQ(quorvane_worker_conv_locked(w, g), 0);
    // Only the conversation stored without a key reads as locked.
    EXPECT_EQ(quorvane_worker_conv_locked(w, LOCKED.data()), 1);
    EXPECT_EQ(quorvane_worker_conv_hidden(w, g), 0);
    EXPECT_EQ(quorvane_worker_conv_hidden(w, HIDDEN.data()), 1);
    // An unknown conversation reads -1, not 0 (not hidden).
    EXPECT_EQ(quorvane_worker_conv_hidden(w, P3.data()), -1);

    ASSERT_EQ(quorvane_worker_conv_member_count(w, g), 3u);
    uint8_t user[16], ik[32], sk[32], role = 9;
    // Member 1 is PEER: identity 0x40 bytes, second key 0x41 bytes (the upper half of its device),
    // role 2.
    ASSERT_EQ(quorvane_worker_conv_member_at(w, g, 1, user, ik, sk, &role), 0);
    EXPECT_EQ(b16(user), PEER);
    EXPECT_EQ(bytes(ik, ik + 32), rep(0x40, 32));
    EXPECT_EQ(bytes(sk, sk + 32), rep(0x41, 32));
    EXPECT_EQ(role, 2);
    // Every output may be null; the call still succeeds.
    EXPECT_EQ(quorvane_worker_conv_member_at(w, g, 0, nullptr, nullptr, nullptr, nullptr), 0);
    // There are only three members, so index 3 is refused.
    EXPECT_EQ(quorvane_worker_conv_member_at(w, g, 3, user, ik, sk, &role), -1);
    // The flag reads by member index: P2 at index 2 is muted and PEER at index 1 is not.
    EXPECT_EQ(quorvane_worker_conv_member_muted(w, g, 2), 1);
    EXPECT_EQ(quorvane_worker_conv_member_muted(w, g, 1), 0);
    // Returns 1 with the stored name, 0 for a member with no name, and -1 for a user who is not a
    // member.
    EXPECT_EQ(quorvane_worker_conv_member_name(w, g, PEER.data(), buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "Pat");
    EXPECT_EQ(quorvane_worker_conv_member_name(w, g, P2.data(), buf, sizeof buf), 0);
    EXPECT_EQ(quorvane_worker_conv_member_name(w, g, P3.data(), buf, sizeof buf), -1);
    // OWN's role 1 in G makes self_admin 1.
    EXPECT_EQ(quorvane_worker_conv_self_role(w, g), 1);
    EXPECT_EQ(quorvane_worker_conv_self_admin(w, g), 1);
    EXPECT_EQ(quorvane_worker_conv_self_role(w, DM.data()), -1);  // no members stored: we are not one
    EXPECT_EQ(quorvane_worker_conv_self_admin(w, DM.data()), 0);

    // Only G's two messages are counted; message 9 is in DM.
    ASSERT_EQ(quorvane_worker_msg_count(w, g), 2u);
    quorvane_ms_msgrec m{};
    // Index 1 is message 8, the later of the two.
    ASSERT_EQ(quorvane_worker_msg_at(w, g, 1, &m), 0);
    EXPECT_EQ(m.msg_id, 8u);
    EXPECT_EQ(std::string(m.text, m.text_len), "yo");
    EXPECT_EQ(quorvane_worker_msg_at(w, g, 2, &m), -1);
    ASSERT_EQ(quorvane_worker_msg_by(w, g, PEER.data(), 7, &m), 0);
    EXPECT_EQ(std::string(m.text, m.text_len), "hi");
    // Message 8 is OWN's, so looking it up under PEER finds nothing.
    EXPECT_EQ(quorvane_worker_msg_by(w, g, PEER.data(), 8, &m), -1);
    // our own message is ours to delete; another's as the group's administrator
    // (our role 1 in g) or the account's, not otherwise
    quorvane_ms_msgrec theirs{}, ours{}, in_dm{};
    ASSERT_EQ(quorvane_worker_msg_by(w, g, PEER.data(), 7, &theirs), 0);
    ASSERT_EQ(quorvane_worker_msg_by(w, g, OWN.data(), 8, &ours), 0);
    ASSERT_EQ(quorvane_worker_msg_by(w, DM.data(), PEER.data(), 9, &in_dm), 0);
    EXPECT_EQ(quorvane_worker_can_delete(w, g, &ours), 1);
    EXPECT_EQ(quorvane_worker_can_delete(w, g, &theirs), 1);
    // DM here has no stored members, unlike DIRECT in the test above; with account role 0, PEER's
    // message there cannot be deleted, and with account role 1 it can.
    EXPECT_EQ(quorvane_worker_can_delete(w, DM.data(), &in_dm), 0);
    wk.w->status.role = 1;
    EXPECT_EQ(quorvane_worker_can_delete(w, DM.data(), &in_dm), 1);
    wk.w->status.role = 0;

    // without a store, a worker or a required pointer: -1, or 0 for counts and flags
    const struct {
        const char *name;
        // A long holds both the size_t counts and the int answers, so one table can cover every
        // reader.
        std::function<long(quorvane_worker *)> call;
        // The value each reader gives when it cannot answer.
        long fail;
    } fails[] = {
        {"conv count", [&](quorvane_worker *x) { return long(quorvane_worker_conv_count(x)); }, 0},
        {"conv at", [&](quorvane_worker *x) { return long(quorvane_worker_conv_at(x, 0, id)); }, -1},
        {"group name", [&](quorvane_worker *x) { return long(quorvane_worker_conv_group_name(x, g, buf, sizeof buf)); }, -1},
        {"label", [&](quorvane_worker *x) { return long(quorvane_worker_conv_label(x, g, buf, sizeof buf)); }, -1},
        {"find dm", [&](quorvane_worker *x) { return long(quorvane_worker_find_dm(x, PEER.data(), id)); }, -1},
        {"kind", [&](quorvane_worker *x) { return long(quorvane_worker_conv_kind(x, g)); }, -1},
        {"revision", [&](quorvane_worker *x) { return long(quorvane_worker_conv_revision(x, g)); }, 0},
        {"locked", [&](quorvane_worker *x) { return long(quorvane_worker_conv_locked(x, LOCKED.data())); }, 0},
        {"hidden", [&](quorvane_worker *x) { return long(quorvane_worker_conv_hidden(x, HIDDEN.data())); }, 0},
        {"member count", [&](quorvane_worker *x) { return long(quorvane_worker_conv_member_count(x, g)); }, 0},
        {"member at", [&](quorvane_worker *x) { return long(quorvane_worker_conv_member_at(x, g, 0, user, ik, sk, &role)); }, -1},
        {"member muted", [&](quorvane_worker *x) { return long(quorvane_worker_conv_member_muted(x, g, 2)); }, 0},
        {"member name", [&](quorvane_worker *x) { return long(quorvane_worker_conv_member_name(x, g, PEER.data(), buf, sizeof buf)); }, -1},
        {"self role", [&](quorvane_worker *x) { return long(quorvane_worker_conv_self_role(x, g)); }, -1},
        {"self admin", [&](quorvane_worker *x) { return long(quorvane_worker_conv_self_admin(x, g)); }, 0},
        {"msg count", [&](quorvane_worker *x) { return long(quorvane_worker_msg_count(x, g)); }, 0},
        {"msg at", [&](quorvane_worker *x) { return long(quorvane_worker_msg_at(x, g, 0, &m)); }, -1},
        {"msg by", [&](quorvane_worker *x) { return long(quorvane_worker_msg_by(x, g, PEER.data(), 7, &m)); }, -1},
        {"can delete", [&](quorvane_worker *x) { return long(quorvane_worker_can_delete(x, g, &ours)); }, 0},
    };
    // Each reader is called three times: on the worker with a store, on one with no store, and on
    // a null worker.
    for (const auto &f : fails) {
        SCOPED_TRACE(f.name);
        // Every case first yields a real answer with the store, so a reader that always returned
        // the failure value would be caught.
        EXPECT_NE(f.call(wk.w), f.fail);  // each has an answer with the store
        // No store gives the failure value.
        EXPECT_EQ(f.call(none.w), f.fail);
        EXPECT_EQ(f.call(nullptr), f.fail);
    }
    // Each call runs once, when the array is built, with one required pointer null or no room.
    const struct {
        const char *name;
        long got, fail;
    } nulls[] = {
        {"conv at", quorvane_worker_conv_at(w, 0, nullptr), -1},
        {"group name, no buffer", quorvane_worker_conv_group_name(w, g, nullptr, 8), -1},
        {"group name, no room", quorvane_worker_conv_group_name(w, g, buf, 0), -1},
        {"group name, no conv", quorvane_worker_conv_group_name(w, nullptr, buf, sizeof buf), -1},
        {"label, no buffer", quorvane_worker_conv_label(w, g, nullptr, 8), -1},
        {"find dm, no peer", quorvane_worker_find_dm(w, nullptr, id), -1},
        {"kind, no conv", quorvane_worker_conv_kind(w, nullptr), -1},
        {"member count, no conv", long(quorvane_worker_conv_member_count(w, nullptr)), 0},
        {"member name, no user", quorvane_worker_conv_member_name(w, g, nullptr, buf, sizeof buf), -1},
        {"msg count, no conv", long(quorvane_worker_msg_count(w, nullptr)), 0},
        {"msg at, no record", quorvane_worker_msg_at(w, g, 0, nullptr), -1},
        {"msg by, no author", quorvane_worker_msg_by(w, g, nullptr, 7, &m), -1},
        {"can delete, no message", quorvane_worker_can_delete(w, g, nullptr), 0},
    };
    // Every such call returns its failure value: -1, or 0 for counts and flags.
    for (const auto &n : nulls) EXPECT_EQ(n.got, n.fail) << n.name;
}
