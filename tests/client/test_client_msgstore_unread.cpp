// The unread count and the unread walk the conversation list asks for on
// every frame are answered from what an earlier call found, so every change
// that can move them must make the store look again. Random sequences of
// changes (adds from us and from others, of kinds that count and kinds that
// do not, positions learnt later, edits, deletes, caps, expiry, forgetting,
// imports, read-mark moves, batches, and the store closed and opened again)
// are checked after every step against a walk of the live list written
// here, for our own id, another signed-in id and no id, and with the walk's
// key changing under it. The count is made when the store opens, before any
// reader asks, by author for the first few authors; with more authors than
// that past the mark an own id is answered by a walk again.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string_view>

#include "client_instbar.h"
#include "n_log.h"
#include "msgstore_test_util.h"
#include "qv_test_support.h"

using namespace mstest;

namespace {

const bytes kConvs[] = {filled(16, 0xc1), filled(16, 0xc2)};
const bytes kKey = filled(32, 9);
const bytes kMe = filled(16, 0x6d), kPeer = filled(16, 0x70), kOther = filled(16, 0x71);
// more authors than the count made at open keeps apart
const bytes kThird = filled(16, 0x72), kFourth = filled(16, 0x73), kFifth = filled(16, 0x74);
constexpr uint64_t kNow = 1'800'000'000'000ull, kDay = 86'400'000ull;
// counting kinds (text, file, reply) and kinds that never count (system,
// deleted, an unknown one)
constexpr uint8_t kTypes[] = {QV_MSG_TEXT, QV_MSG_FILE, QV_MSG_REPLY, QV_MSG_SYSTEM, QV_MSG_DELETE, QV_MSG_PROFILE};

struct counted {
    size_t n = 0;
    uint64_t highest = 0;
};

// The live list read one record at a time into the same block: the
// references below ask it several times a step, and a copy of every record
// (over 4 KiB each) was most of this case's time under the sanitizers.
struct LiveAt {
    quorvane_msgstore *ms;
    const bytes &conv;
    std::unique_ptr<quorvane_ms_msgrec> r = std::make_unique<quorvane_ms_msgrec>();
    size_t size() const { return quorvane_msgstore_msg_count(ms, u8(conv)); }
    bool empty() const { return size() == 0; }
    const quorvane_ms_msgrec &operator[](size_t i) {
        EXPECT_EQ(quorvane_msgstore_msg_at(ms, u8(conv), i, r.get()), 0) << "record " << i << " of " << size();
        return *r;
    }
};

// The count as the rule states it, from the live list and the read mark.
counted reference_count(quorvane_msgstore *ms, const bytes &conv, const bytes *own) {
    counted c;
    const uint64_t mark = quorvane_msgstore_read_mark(ms, u8(conv));
    LiveAt msgs{ms, conv};
    for (size_t i = 0, n = msgs.size(); i < n; i++) {
        const quorvane_ms_msgrec &m = msgs[i];
        c.highest = std::max(c.highest, m.position);
        if (m.position > mark && !(own && memcmp(m.author, own->data(), 16) == 0) && quorvane_unread_type_counts(m.type)) c.n++;
    }
    return c;
}

// The walk's test: a text that holds "@" and the key.
bool names_key(const void *key, uint8_t type, const char *text, size_t len) {
    std::string needle = "@";
    needle += static_cast<const char *>(key);
    return type != QV_MSG_DELETE && std::string_view(text, len).find(needle) != std::string_view::npos;
}

// The walk as the rule states it: newest first, ending at the first message
// with a position at or below the mark, skipping own's.
bool reference_walk(quorvane_msgstore *ms, const bytes &conv, const bytes &own, const std::string &key) {
    const uint64_t mark = quorvane_msgstore_read_mark(ms, u8(conv));
    LiveAt msgs{ms, conv};
    for (size_t i = msgs.size(); i-- > 0;) {
        const quorvane_ms_msgrec &m = msgs[i];
        if (m.position != 0 && m.position <= mark) break;
        if (memcmp(m.author, own.data(), 16) != 0 && names_key(key.c_str(), m.type, m.text, size_t(m.text_len))) return true;
    }
    return false;
}

void expect_kept_right(quorvane_msgstore *ms, const bytes &signed_in, const std::string &key, std::mt19937_64 &rng,
                       const std::string &where) {
    for (const bytes &conv : kConvs) {
        // asked in a random order, so that a kept answer for one id meets a question for another
        const bytes *owns[] = {&signed_in, nullptr, &kPeer};
        std::shuffle(std::begin(owns), std::end(owns), rng);
        for (const bytes *own : owns) {
            const counted want = reference_count(ms, conv, own);
            uint64_t highest = 99;
            EXPECT_EQ(quorvane_msgstore_unread(ms, u8(conv), own ? u8(*own) : nullptr, &highest), want.n)
                << where << ", own " << (own ? std::to_string(uint8_t((*own)[0])) : "none");
            EXPECT_EQ(highest, want.highest) << where;
        }
        EXPECT_EQ(quorvane_msgstore_unread_any(ms, u8(conv), u8(signed_in), key.c_str(), names_key, key.c_str()) == 1,
                  reference_walk(ms, conv, signed_in, key))
            << where << ", key " << key;
    }
}

// Right after opening, before any reader asked: each conversation's kept
// count stands for its read mark and equals the reference for no own id.
void expect_counted_at_open(quorvane_msgstore *ms, const std::string &where) {
    for (const bytes &conv : kConvs) {
        const quorvane_ms_conv *c = nullptr;
        for (size_t i = 0; i < quorvane_msgstore_conv_count(ms) && !c; i++)
            if (memcmp(quorvane_msgstore_conv_at(ms, i)->id, conv.data(), 16) == 0) c = quorvane_msgstore_conv_at(ms, i);
        if (!c) continue;  // not made yet in the first round
        const counted want = reference_count(ms, conv, nullptr);
        const quorvane_ms_unread_memo &u = c->unread_memo;
        EXPECT_TRUE(u.counted && u.mark == quorvane_msgstore_read_mark(ms, u8(conv))) << where;
        EXPECT_EQ(u.all, want.n) << where;
        EXPECT_EQ(u.highest, want.highest) << where;
    }
}

// An export of a few messages of the first conversation made in another store.
std::vector<uint8_t> foreign_export(const std::string &dir, std::mt19937_64 &rng, uint64_t first_id) {
    store_ptr other = open_store(dir);
    EXPECT_TRUE(other);
    if (!other) return {};
    EXPECT_EQ(quorvane_msgstore_put_conv(other.get(), u8(kConvs[0]), u8(kKey)), 0);
    for (uint64_t i = 0; i < 1 + rng() % 4; i++) {
        const bytes &author = rng() % 2 ? kPeer : kMe;
        EXPECT_EQ(add(other.get(), kConvs[0], {author, first_id + i, kNow, 0, QV_MSG_TEXT, "imported @me"}), 1);
    }
    size_t len = 0;
    uint8_t *buf = quorvane_msgstore_export_history(other.get(), &len);
    EXPECT_NE(buf, nullptr);
    std::vector<uint8_t> out(buf, buf + (buf ? len : 0));
    quorvane_msgstore_export_free(buf, len);
    return out;
}

TEST(UnreadKept, RandomChangesKeepCountAndWalkEqualToAFreshWalk) {
    qvtest::TempDir tmp;
    const std::string dir = tmp.file("msgstore");
    std::mt19937_64 rng(20261212);
    auto pick = [&](uint64_t n) { return uint64_t(rng() % n); };
    const bytes *authors[] = {&kMe, &kPeer, &kOther, &kMe, &kPeer, &kOther, &kThird, &kFourth, &kFifth};
    uint64_t rising = 1000, next_import = 1'000'000;
    std::vector<std::pair<uint64_t, bytes>> unplaced;  // sent before their position was known
    int imports = 0;
    // every kind of change comes round many times in a round: the first
    // rounds already catch a change that leaves a kept answer standing
    const int rounds = qvtest::kSanitized ? 2 : 4;
    for (int round = 0; round < rounds; round++) {
        store_ptr ms = open_store(dir);
        ASSERT_TRUE(ms);
        expect_counted_at_open(ms.get(), "opened in round " + std::to_string(round));
        for (const bytes &conv : kConvs) ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(conv), u8(kKey)), 0);
        if (round == 0) {
            ASSERT_EQ(quorvane_msgstore_set_retention(ms.get(), u8(kConvs[1]), 30), 0);
        }
        bytes signed_in = kMe;
        std::string key = "me";
        expect_kept_right(ms.get(), signed_in, key, rng, "reopened in round " + std::to_string(round));
        bool batch = false;
        for (int step = 0; step < 300; step++) {
            const std::string where = "round " + std::to_string(round) + " step " + std::to_string(step);
            if (pick(30) == 0) {
                if (batch) ASSERT_EQ(quorvane_msgstore_batch_end(ms.get()), 0) << where;
                else quorvane_msgstore_batch_begin(ms.get());
                batch = !batch;
            }
            const bytes &conv = kConvs[pick(2)];
            bytes author = *authors[pick(std::size(authors))];
            uint64_t id = 1 + pick(200);
            const uint64_t op = pick(100);
            if (op >= 56 && op < 72 && pick(4)) {
                // most deletes and edits meet a message that is held
                LiveAt held{ms.get(), conv};
                if (!held.empty()) {
                    // often among the newest, where the unread ones are
                    const size_t at = pick(2) ? held.size() - 1 - pick(std::min<size_t>(held.size(), 8)) : pick(held.size());
                    const quorvane_ms_msgrec &m = held[at];
                    author.assign(reinterpret_cast<const char *>(m.author), 16);
                    id = m.msg_id;
                }
            }
            if (op < 50) {
                const uint64_t position = pick(6) == 0 ? 0 : pick(4) == 0 ? 1 + pick(rising) : rising += 1 + pick(3);
                const uint8_t type = kTypes[pick(std::size(kTypes))];
                const uint64_t time = pick(6) == 0 ? 0 : kNow - pick(40) * kDay;
                const std::string text = pick(5) == 0 ? "hello @me" : pick(5) == 0 ? "and @you" : "t" + std::to_string(step);
                ASSERT_GE(add(ms.get(), conv, {author, id, time, position, type, text}, pick(4) == 0), 0) << where;
                if (position == 0) unplaced.emplace_back(id, author);
            } else if (op < 56 && !unplaced.empty()) {
                // the server's copy of a message held without a position
                const auto [uid, uauthor] = unplaced[pick(unplaced.size())];
                ASSERT_GE(add(ms.get(), conv, {uauthor, uid, kNow, rising += 1, QV_MSG_TEXT, "placed"}), 0) << where;
            } else if (op < 64) {
                ASSERT_GE(quorvane_msgstore_delete_msg(ms.get(), u8(conv), u8(author), nullptr, id), 0) << where;
            } else if (op < 72) {
                const std::string text = pick(2) ? "now @me" : "no mention";
                ASSERT_GE(quorvane_msgstore_edit_msg(ms.get(), u8(conv), u8(author), nullptr, id, text.data(), text.size()), 0)
                    << where;
            } else if (op < 84) {
                const uint64_t mark = quorvane_msgstore_read_mark(ms.get(), u8(conv));
                // mostly a few messages on, so that many stay unread for the other changes to meet
                const uint64_t to = pick(4) == 0 ? mark + pick(rising - mark + 2) : mark + 1 + pick(6);
                ASSERT_GE(quorvane_msgstore_set_read_mark(ms.get(), u8(conv), to), 0) << where;
            } else if (op < 90) {
                // a cap small enough at times to take unread messages too
                (void)quorvane_msgstore_set_msg_cap(ms.get(), pick(4) == 0 ? 0 : pick(2) ? 1 + pick(6) : 10 + pick(60));
            } else if (op < 92) {
                ASSERT_GE(quorvane_msgstore_enforce_retention(ms.get(), kNow), 0) << where;
            } else if (op < 93 && !batch) {
                // forgotten, then shown again by the next message
                ASSERT_EQ(quorvane_msgstore_forget_conv(ms.get(), u8(conv)), 0) << where;
            } else if (op < 95 && !batch) {
                const std::vector<uint8_t> data = foreign_export(tmp.file("other" + std::to_string(imports++)), rng, next_import);
                next_import += 10;
                ASSERT_EQ(quorvane_msgstore_import_history(ms.get(), data.data(), data.size()), 0) << where;
            } else if (op < 97) {
                signed_in = signed_in == kMe ? kOther : kMe;  // another account signed in on this store
            } else {
                key = key == "me" ? "you" : "me";
            }
            expect_kept_right(ms.get(), signed_in, key, rng, where);
            if (HasFailure()) return;
        }
        if (batch) {
            ASSERT_EQ(quorvane_msgstore_batch_end(ms.get()), 0);
        }
    }
}

// For a conversation the store does not hold: nothing. Keys past what is
// kept that share their kept length must not answer for each other.
TEST(UnreadKept, UnknownConversationAndKeysTooLongToKeep) {
    qvtest::TempDir tmp;
    store_ptr ms = open_store(tmp.file("msgstore"));
    ASSERT_TRUE(ms);
    uint64_t highest = 7;
    EXPECT_EQ(quorvane_msgstore_unread(ms.get(), u8(kConvs[0]), u8(kMe), &highest), 0u);
    EXPECT_EQ(highest, 0u);
    EXPECT_EQ(quorvane_msgstore_unread_any(ms.get(), u8(kConvs[0]), u8(kMe), "me", names_key, "me"), 0);
    ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(kConvs[0]), u8(kKey)), 0);
    const std::string named = std::string(QV_MS_NAME_MAX, 'k') + "a", other = std::string(QV_MS_NAME_MAX, 'k') + "b";
    ASSERT_EQ(add(ms.get(), kConvs[0], {kPeer, 1, kNow, 5, QV_MSG_TEXT, "to @" + named + " only"}), 1);
    for (int again = 0; again < 2; again++) {
        EXPECT_EQ(quorvane_msgstore_unread_any(ms.get(), u8(kConvs[0]), u8(kMe), named.c_str(), names_key, named.c_str()), 1);
        EXPECT_EQ(quorvane_msgstore_unread_any(ms.get(), u8(kConvs[0]), u8(kMe), other.c_str(), names_key, other.c_str()), 0);
    }
}

// The walk's answer is held only where a walk was asked for, and a walk
// whose answer cannot be kept for lack of memory still answers right, then
// walks again.
TEST(UnreadKept, WalkKeptOnlyOnceAskedAndRightWithoutMemory) {
    qvtest::TempDir tmp;
    store_ptr ms = open_store(tmp.file("msgstore"));
    ASSERT_TRUE(ms);
    for (const bytes &conv : kConvs) ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(conv), u8(kKey)), 0);
    ASSERT_EQ(add(ms.get(), kConvs[0], {kPeer, 1, kNow, 5, QV_MSG_TEXT, "hello @me"}), 1);
    auto memo = [&](const bytes &conv) -> const quorvane_ms_unread_memo & {
        for (size_t i = 0;; i++)
            if (memcmp(quorvane_msgstore_conv_at(ms.get(), i)->id, conv.data(), 16) == 0)
                return quorvane_msgstore_conv_at(ms.get(), i)->unread_memo;
    };
    for (const bytes &conv : kConvs) EXPECT_EQ(quorvane_msgstore_unread(ms.get(), u8(conv), u8(kMe), nullptr), conv == kConvs[0] ? 1u : 0u);
    for (const bytes &conv : kConvs) EXPECT_EQ(memo(conv).walk, nullptr) << "counting holds no walk";
    qvtest::with_alloc_failure(0, [&] {  // the next allocation fails, and only it
        EXPECT_EQ(quorvane_msgstore_unread_any(ms.get(), u8(kConvs[0]), u8(kMe), "me", names_key, "me"), 1);
    });
    EXPECT_EQ(memo(kConvs[0]).walk, nullptr);
    EXPECT_EQ(memo(kConvs[0]).walked, 0);
    EXPECT_EQ(quorvane_msgstore_unread_any(ms.get(), u8(kConvs[0]), u8(kMe), "me", names_key, "me"), 1);
    EXPECT_NE(memo(kConvs[0]).walk, nullptr);
    EXPECT_EQ(memo(kConvs[0]).walked, 1);
    EXPECT_EQ(memo(kConvs[1]).walk, nullptr) << "a conversation not walked";
    ASSERT_EQ(quorvane_msgstore_set_read_mark(ms.get(), u8(kConvs[0]), 5), 1);
    EXPECT_EQ(quorvane_msgstore_unread_any(ms.get(), u8(kConvs[0]), u8(kMe), "me", names_key, "me"), 0) << "read since";
}

}  // namespace

// The count made at open answers any own id from its tally while the authors
// past the mark fit in it (an id that wrote none of them too); with one more
// author it walks again for an own id, and both give the reference count.
TEST(UnreadKept, CountMadeAtOpenAnswersEveryOwnId) {
    struct Case {
        std::vector<const bytes *> authors;
        bool over;
    };
    const Case cases[] = {{{&kMe, &kPeer}, false},
                          {{&kMe, &kPeer, &kOther, &kThird}, false},
                          {{&kMe, &kPeer, &kOther, &kThird, &kFourth}, true}};
    for (const Case &k : cases) {
        qvtest::TempDir tmp;
        const std::string dir = tmp.file("msgstore");
        {
            store_ptr ms = open_store(dir);
            ASSERT_TRUE(ms);
            ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(kConvs[0]), u8(kKey)), 0);
            uint64_t id = 1;
            for (int rep = 0; rep < 3; rep++)
                for (const bytes *a : k.authors) {
                    ASSERT_EQ(add(ms.get(), kConvs[0], {*a, id, kNow, id, QV_MSG_TEXT, "hi"}), 1);
                    id++;
                }
            ASSERT_EQ(quorvane_msgstore_set_read_mark(ms.get(), u8(kConvs[0]), 2), 1);
        }
        store_ptr ms = open_store(dir);
        ASSERT_TRUE(ms);
        const quorvane_ms_unread_memo &u = quorvane_msgstore_conv_at(ms.get(), 0)->unread_memo;
        ASSERT_TRUE(u.counted);
        EXPECT_EQ(u.authors_over != 0, k.over) << k.authors.size() << " authors";
        for (const bytes *own : {&kMe, &kFifth, &kPeer, &kMe})
            EXPECT_EQ(quorvane_msgstore_unread(ms.get(), u8(kConvs[0]), u8(*own), nullptr), reference_count(ms.get(), kConvs[0], own).n)
                << k.authors.size() << " authors, own " << int((*own)[0]);
    }
}
