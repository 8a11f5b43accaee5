// Local search against a brute-force oracle over 20,000 generated messages,
// 10,000 under the sanitizers (live and archived, texts and files,
// conversation names) and against `grep -F -i -c` over the same plaintext;
// the edge cases of matching, ranking and snippets; and the deep search
// state machine as a table of call sequences with their limits at n and n + 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <sstream>

#include "client_search.h"
#include "msgstore_test_util.h"
#include "qv_test_support.h"
#include "quorvane_msg.h"

using namespace mstest;

namespace {

// Builds a 16-byte conversation id of 0xc0 bytes with the last byte set to i, so ids differ for i
// from 0 to 255. The tests use 0 to 9, 1 to 3, 10 upward and 100 to 103.
bytes conv_id(int i) {
    bytes b = filled(16, 0xc0);
    b[15] = char(i);
    return b;
}

// Encodes a file message body from a name and a MIME type. snprintf cuts either string to its
// field in the meta struct. A failed encode is reported by EXPECT_GT but still returns an empty
// body, so the test goes on.
bytes file_body(const std::string &name, const std::string &mime) {
    quorvane_file_meta m{};
    snprintf(m.name, sizeof m.name, "%s", name.c_str());
    snprintf(m.mime, sizeof m.mime, "%s", mime.c_str());
    uint8_t out[1024];
    size_t n = quorvane_msg_file_encode(&m, out, sizeof out);
    EXPECT_GT(n, 0u);
    return bytes(reinterpret_cast<char *>(out), n);
}

// The matching rule written out plainly: ASCII letters fold, nothing else.
bool oracle_contains(const std::string &text, const std::string &q) {
    // Lowers only the bytes A to Z. Every byte from 0x80 up stays as it is, so "É" (C3 89) never
    // matches "é" (C3 A9).
    auto fold = [](std::string s) {
        for (char &c : s)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        return s;
    };
    // An empty query matches nothing, just as quorvane_search returns no hits for "".
    return !q.empty() && fold(text).find(fold(q)) != std::string::npos;
}

// The record of each generated message as written to the store. When file is set, name and mime
// hold its meta and text stays empty.
struct gen_msg {
    bytes conv;
    uint64_t id, time;
    bool file;
    std::string text, name, mime;
};

// group is empty for conversations without a group name. member_names holds one name per member,
// including the third member's empty one. last_time ends as the time of the conversation's newest
// message, which the oracle uses as the time of a conversation hit.
struct gen_conv {
    bytes id;
    std::string label, group;
    std::vector<std::string> member_names;
    uint64_t last_time = 0;
};

// The fields compared between the store's hits and the oracle's. Snippets are checked separately.
struct hit_key {
    int kind;
    bytes conv;
    uint64_t msg_id, time;
    bool operator==(const hit_key &o) const {
        return kind == o.kind && conv == o.conv && msg_id == o.msg_id && time == o.time;
    }
};

// Lets gtest print a hit_key in failure messages, with the conversation id in hex.
std::ostream &operator<<(std::ostream &o, const hit_key &h) {
    return o << "{" << h.kind << " " << qvtest::hex(h.conv) << " " << h.msg_id << " " << h.time << "}";
}

// The corpus is built once per suite and shared by every test of this fixture. Tests reopen the
// store from the same file.
class SearchCorpus : public ::testing::Test {
  protected:
    // 2,000 messages a conversation at full size, three quarters of them
    // archived. Every search decrypts and walks each archive again, which
    // the sanitizers make twenty times dearer; half as many still leave
    // most in the archives and every kind of hit in the live lists.
    static constexpr int kConvs = 10, kPerConv = qvtest::kSanitized ? 1000 : 2000;
    // The number of messages each conversation keeps live; the rest go to its archive. At full
    // size this is 500 live of 2,000.
    static constexpr uint64_t kCap = 500;
    // Created in SetUpTestSuite and deleted in TearDownTestSuite. It is static so that the store
    // file outlives each test.
    static inline qvtest::TempDir *tmp;
    static inline std::vector<gen_msg> msgs;
    static inline std::vector<gen_conv> convs;
    // Holds every text message on its own line. The vocabulary has no newline, so grep's line
    // count equals the number of matching messages.
    static inline std::string plain_path;

    // A fixed seed of 99 makes the corpus the same on every run. The vocabulary mixes letter case,
    // UTF-8 é and É in both cases, a one-letter word and a word with a tab.
    static void SetUpTestSuite() {
        tmp = new qvtest::TempDir;
        std::mt19937 rng(99);
        const std::vector<std::string> vocab = {"alpha", "Beta", "GAMMA", "d\xc3\xa9lta", "D\xc3\x89LTA", "zeta",
                                                "caf\xc3\xa9", "x", "Report", "meeting", "TODO", "tab\there"};
        // Picks from the first n words. Group names use pick(6), so they only draw from alpha to
        // zeta.
        auto pick = [&](size_t n) { return vocab[rng() % n]; };
        auto ms = open_store(tmp->file("ms"));
        (void)quorvane_msgstore_set_msg_cap(ms.get(), kCap);
        std::string plain;
        uint64_t time = 1000000;
        for (int c = 0; c < kConvs; c++) {
            // Conversations 0, 3, 6 and 9 get a group name; the others keep an empty one, which
            // the oracle can never match.
            gen_conv g{conv_id(c), "Chat " + pick(vocab.size()), c % 3 ? "" : "Team " + pick(6), {}};
            ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(g.id), u8(filled(32, c + 1))), 0);
            ASSERT_EQ(quorvane_msgstore_set_label(ms.get(), u8(g.id), g.label.c_str()), 0);
            if (!g.group.empty()) {
                ASSERT_EQ(quorvane_msgstore_set_group_name(ms.get(), u8(g.id), g.group.c_str()), 0);
            }
            // Three members per conversation, with user ids 0x50+u and the conversation number in
            // the second byte. Their keys and roles are left zero.
            uint8_t users[3][16] = {}, keys[3][32] = {}, roles[3] = {};
            for (int u = 0; u < 3; u++) users[u][0] = uint8_t(0x50 + u), users[u][1] = uint8_t(c);
            ASSERT_EQ(quorvane_msgstore_set_members(ms.get(), u8(g.id), users, keys, keys, roles, 3), 0);
            for (int u = 0; u < 3; u++) {
                // Member 2 gets an empty name, so a conversation matches only through its label,
                // group or two named members.
                std::string name = u == 2 ? "" : pick(vocab.size()) + " " + std::to_string(u);
                g.member_names.push_back(name);
                ASSERT_EQ(quorvane_msgstore_set_member_name(ms.get(), u8(g.id), users[u], name.c_str()), 0);
            }
            for (int i = 0; i < kPerConv; i++) {
                // Batches hold 200 messages and close at i % 200 == 199. Both 1000 and 2000 are
                // multiples of 200, so every batch is closed.
                if (i % 200 == 0) quorvane_msgstore_batch_begin(ms.get());
                // Times step by 7 across all conversations from 1,000,007, so no two messages
                // share a time. Message ids restart at 1 in each conversation. About one in ten
                // messages is a file.
                gen_msg m{g.id, uint64_t(i + 1), time += 7, rng() % 10 == 0, "", "", ""};
                msg_in in{kAlice, m.id, m.time, uint64_t(i + 1), QV_MSG_TEXT, ""};
                if (m.file) {
                    // A quarter of the files have an empty name, and their MIME type then stands
                    // in for the snippet.
                    m.name = rng() % 4 ? pick(vocab.size()) + ".pdf" : "";
                    m.mime = rng() % 2 ? "application/pdf" : "image/png";
                    in.type = QV_MSG_FILE;
                    in.text = file_body(m.name, m.mime);
                } else {
                    // Each text has 1 to 6 words joined by spaces. A word may itself contain a
                    // tab, which the snippet check below must see replaced.
                    int words = 1 + int(rng() % 6);
                    for (int w = 0; w < words; w++) m.text += (w ? " " : "") + pick(vocab.size());
                    in.text = m.text;
                    // Only texts are written to the plain file, so grep's count is compared only
                    // at flags 1.
                    plain += m.text + "\n";
                }
                ASSERT_EQ(add(ms.get(), g.id, in), 1);
                if (i % 200 == 199) {
                    ASSERT_EQ(quorvane_msgstore_batch_end(ms.get()), 0);
                }
                msgs.push_back(m);
                g.last_time = m.time;
            }
            convs.push_back(g);
        }
        plain_path = tmp->file("plain.txt");
        qvtest::write_file(plain_path, plain);
    }
    static void TearDownTestSuite() {
        delete tmp;
        msgs.clear();
        convs.clear();
    }

    // Gathers conversation hits first, then message hits in generation order, and sorts them by
    // the store's ranking.
    std::vector<hit_key> oracle(const std::string &q, int flags) {
        std::vector<hit_key> out;
        for (const auto &g : convs) {
            if (!(flags & QV_SEARCH_CONVS)) continue;
            // A conversation matches on its label, its group name or any member's name.
            bool hit = oracle_contains(g.label, q) || oracle_contains(g.group, q);
            for (const auto &n : g.member_names) hit = hit || oracle_contains(n, q);
            // A conversation hit carries msg_id 0 and the time of its newest message.
            if (hit) out.push_back({QV_SEARCH_KIND_CONV, g.id, 0, g.last_time});
        }
        for (const auto &m : msgs) {
            if (!m.file && (flags & QV_SEARCH_TEXTS) && oracle_contains(m.text, q))
                out.push_back({QV_SEARCH_KIND_TEXT, m.conv, m.id, m.time});
            // A file matches on its name or its MIME type, never on its empty text.
            if (m.file && (flags & QV_SEARCH_FILES) && (oracle_contains(m.name, q) || oracle_contains(m.mime, q)))
                out.push_back({QV_SEARCH_KIND_FILE, m.conv, m.id, m.time});
        }
        // newest first; a conversation's hit was offered before its last message of the same time
        std::stable_sort(out.begin(), out.end(), [](const hit_key &a, const hit_key &b) {
            // With all message times distinct, the only possible tie is a conversation hit and its
            // own newest message. The conversation hit goes first.
            if (a.time != b.time) return a.time > b.time;
            return a.kind == QV_SEARCH_KIND_CONV && b.kind != QV_SEARCH_KIND_CONV;
        });
        return out;
    }
};

// Runs each query under texts (1), files (2), conversations (4) and all three (7). It compares the
// exact hit list, the snippet rules and, for texts, grep's line count.
TEST_F(SearchCorpus, EqualsTheOracleAndGrepCounts) {
    auto ms = open_store(tmp->file("ms"));
    ASSERT_TRUE(ms);
    (void)quorvane_msgstore_set_msg_cap(ms.get(), kCap);
    size_t archived_total = 0;
    // Counts the archived records of every conversation. At full size that is 10 × 1500 = 15,000.
    for (const auto &g : convs) archived_total += archived_field(ms.get(), g.id, &quorvane_ms_msgrec::msg_id).size();
    // The bound is 10 × (2000 − 500) × 2 / 3 = 10,000 at full size and 10 × 500 × 2 / 3 = 3,333
    // under the sanitizers.
    ASSERT_GT(archived_total, size_t(kConvs) * (kPerConv - kCap) * 2 / 3) << "the corpus must reach the archives";
    // There is room for every message and every conversation, so no result is cut and the whole
    // list can be compared.
    std::vector<quorvane_search_hit> hits(msgs.size() + convs.size());
    // The queries cover case variants, a short string inside many words ("ta"), é alone (which
    // misses É), a match across a space, a MIME-only part, group names, no match at all ("zz"), a
    // tab and a digit found only in member names.
    for (const std::string q : {"alpha", "ALPHA", "ta", "\xc3\xa9", "D\xc3\x89L", "d\xc3\xa9l", "caf\xc3\xa9", "a b",
                                "pdf", "IMAGE/", "team", "zz", "t\th", "1"}) {
        for (int flags : {1, 2, 4, 7}) {
            SCOPED_TRACE(q + " flags " + std::to_string(flags));
            size_t n = quorvane_search(ms.get(), q.c_str(), flags, hits.data(), hits.size());
            std::vector<hit_key> got;
            for (size_t i = 0; i < n; i++)
                got.push_back({hits[i].kind, bytes(reinterpret_cast<char *>(hits[i].conv_id), 16), hits[i].msg_id,
                               hits[i].time});
            EXPECT_EQ(got, oracle(q, flags));
            for (size_t i = 0; i < n; i++) {
                const char *s = hits[i].snippet;
                size_t len = strlen(s);
                ASSERT_LE(len, QV_SEARCH_SNIPPET_MAX);
                // Every snippet byte must be at least 0x20, so tabs and other control bytes must
                // have been replaced.
                for (size_t k = 0; k < len; k++) ASSERT_GE(static_cast<unsigned char>(s[k]), 0x20) << "control byte";
            }
            // Flags 1 is texts only, as MatchingRankingAndKinds shows.
            if (flags == 1) {
                std::string out;
                // LC_ALL=C makes grep -i fold only ASCII letters, like the oracle. -F takes the
                // query as a fixed string, and no query contains a single quote.
                int rc = qvtest::run_command("LC_ALL=C grep -F -i -c -- '" + q + "' " + plain_path, &out);
                // grep exits with 1 and prints 0 when no line matches, as with "zz" or "1" over
                // the texts.
                ASSERT_TRUE(rc == 0 || rc == 1) << rc;  // 1: no line matched
                // Each text message is one line, so the matching line count must equal the number
                // of text hits.
                EXPECT_EQ(std::stoul(out), n) << "grep -F -i -c";
            }
        }
    }
}

// Files for the edge cases: a store with a few messages of given times.
class Search : public ::testing::Test {
  protected:
    // Declared before ms so that the directory exists when the member initializer opens the store
    // in it.
    qvtest::TempDir tmp;
    store_ptr ms = open_store(tmp.file("ms"));
    const bytes c = conv_id(1);
    // Registers conversation c, which every helper below writes into.
    void SetUp() override { ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(c), u8(filled(32, 1))), 0); }
    // The message id is also passed as the fourth field of msg_in.
    void text(uint64_t id, uint64_t time, const std::string &t) {
        ASSERT_EQ(add(ms.get(), c, {kAlice, id, time, id, QV_MSG_TEXT, t}), 1);
    }
    void file(uint64_t id, uint64_t time, const std::string &name, const std::string &mime) {
        ASSERT_EQ(add(ms.get(), c, {kAlice, id, time, id, QV_MSG_FILE, file_body(name, mime)}), 1);
    }
    // The search is told cap, while the buffer holds one slot more. Only the hit times are kept,
    // in the order returned.
    std::vector<uint64_t> times(const char *q, int flags, size_t cap) {
        std::vector<quorvane_search_hit> h(cap + 1);
        size_t n = quorvane_search(ms.get(), q, flags, h.data(), cap);
        std::vector<uint64_t> out;
        for (size_t i = 0; i < n; i++) out.push_back(h[i].time);
        return out;
    }
};

TEST_F(Search, MatchingRankingAndKinds) {
    text(1, 10, "hello world");
    text(2, 30, "say HELLO");
    text(3, 20, "hello again");
    // "Été" in UTF-8, with a capital É that plain ASCII folding cannot lower.
    text(4, 40, "\xc3\x89t\xc3\xa9");
    // A file with an empty name, so it can match only through its MIME type "text/hello".
    file(5, 50, "", "text/hello");
    EXPECT_EQ(times("HELLO", 1, 10), (std::vector<uint64_t>{30, 20, 10})) << "upper-case query, lower-case body";
    // Of three matching texts, a capacity of 2 keeps times 30 and 20 and drops 10.
    EXPECT_EQ(times("hello", 1, 2), (std::vector<uint64_t>{30, 20})) << "capacity 2 keeps the newest";
    EXPECT_EQ(times("\xc3\xa9t\xc3\xa9", 1, 10), std::vector<uint64_t>{}) << "non-ASCII folds nothing";
    // The exact bytes still match.
    EXPECT_EQ(times("\xc3\x89t\xc3\xa9", 1, 10), std::vector<uint64_t>{40});
    EXPECT_EQ(times("hello", 2, 10), std::vector<uint64_t>{50}) << "files only";
    // Texts and files together: the file at time 50 is newest, so it ranks first.
    EXPECT_EQ(times("hello", 3, 10), (std::vector<uint64_t>{50, 30, 20, 10}));
    EXPECT_EQ(times("hello", 4, 10), std::vector<uint64_t>{}) << "flags 4 never looks at messages";
    EXPECT_EQ(times("", 7, 10), std::vector<uint64_t>{});
    quorvane_search_hit h[2];
    // The MIME type matches case-insensitively.
    ASSERT_EQ(quorvane_search(ms.get(), "HELLO", 2, h, 2), 1u);
    EXPECT_STREQ(h[0].snippet, "text/hello") << "an empty name gives the MIME type";
    EXPECT_EQ(h[0].kind, QV_SEARCH_KIND_FILE);
    // A null store, or a capacity of 0, gives no hits.
    EXPECT_EQ(quorvane_search(nullptr, "a", 7, h, 2), 0u);
    EXPECT_EQ(quorvane_search(ms.get(), "a", 7, h, 0), 0u);

    // a conversation without messages matching by label: kind 2, time 0, last
    const bytes quiet = conv_id(2);
    // The new conversation has a label but no messages. Conversation c has neither a label nor
    // member names, so it gives no conversation hit.
    ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(quiet), u8(filled(32, 2))), 0);
    ASSERT_EQ(quorvane_msgstore_set_label(ms.get(), u8(quiet), "hello club"), 0);
    quorvane_search_hit all[8];
    // Flags 5 is texts and conversations: three texts plus the label hit. With time 0, the label
    // hit sorts after all of them.
    size_t n = quorvane_search(ms.get(), "hello", 5, all, 8);
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(all[3].kind, QV_SEARCH_KIND_CONV);
    EXPECT_EQ(all[3].time, 0u);
    EXPECT_STREQ(all[3].snippet, "hello club");
    EXPECT_EQ(all[3].msg_id, 0u);
}

// The search a slice at a time, ended anywhere (inside a conversation's
// live messages, at its end, before its archive, inside it), finds what the
// whole search finds, in the same order, with room for all hits and with
// little; and no slice tests more than its budget of messages, archived ones
// included: with room for all, no slice adds more hits than that (and the
// names of the conversations it begins).
TEST_F(SearchCorpus, SlicedEqualsWhole) {
    auto ms = open_store(tmp->file("ms"));
    ASSERT_TRUE(ms);
    (void)quorvane_msgstore_set_msg_cap(ms.get(), kCap);
    // Room for every message hit plus one conversation hit per conversation.
    const size_t all = msgs.size() + convs.size();
    for (const std::string q : {"alpha", "ta", "D\xc3\x89L", "pdf", "team", "1"}) {
        // Each query runs with room for everything and with room for only the 5 newest.
        for (size_t cap : {all, size_t{5}}) {
            std::vector<quorvane_search_hit> whole(cap), part(cap);
            const size_t n = quorvane_search(ms.get(), q.c_str(), 7, whole.data(), cap);
            // The budgets run from one message per slice up to a conversation's whole live list.
            for (size_t budget : {size_t{1}, size_t{7}, size_t{333}, size_t{kCap}}) {
                SCOPED_TRACE(q + " cap " + std::to_string(cap) + " budget " + std::to_string(budget));
                size_t count = 0, slices = 0, most = 0, before = 0;
                // A zeroed position starts the walk at the beginning.
                quorvane_search_at at{};
                // Slices run until one returns 0, and that last slice is counted too.
                for (int more = 1; more; slices++) {
                    more = quorvane_search_slice(ms.get(), q.c_str(), 7, part.data(), cap, &count, &at, budget);
                    // Records the most hits any single slice added.
                    most = std::max(most, count - before);
                    before = count;
                    // On odd slices the test loads the archive itself; on even ones the slice must
                    // do it. Both paths must give the same hits.
                    if (slices % 2) (void)quorvane_search_load(&at);  // else the next slice reads the archive itself
                }
                EXPECT_EQ(at.arch, nullptr) << "an archive still open after the last slice";
                quorvane_search_end(&at);
                if (cap == all) {
                    // A slice adds at most its budget of message hits, plus one name hit for each
                    // conversation it begins: at most kConvs of them.
                    EXPECT_LE(most, budget + kConvs);
                }
                // Slices add hits in walk order. Sorting puts them in the whole search's order
                // before the comparison.
                quorvane_search_sort(part.data(), count);
                ASSERT_EQ(count, n);
                // With a budget below kCap, even one conversation's live list takes more than one
                // slice, so the count must exceed the number of conversations.
                if (budget < kCap) {
                    EXPECT_GT(slices, size_t{kConvs}) << "slices did not end inside conversations";
                }
                for (size_t i = 0; i < n; i++) {
                    EXPECT_EQ(part[i].kind, whole[i].kind) << i;
                    EXPECT_EQ(part[i].msg_id, whole[i].msg_id) << i;
                    EXPECT_EQ(part[i].time, whole[i].time) << i;
                    EXPECT_EQ(std::memcmp(part[i].conv_id, whole[i].conv_id, 16), 0) << i;
                    EXPECT_STREQ(part[i].snippet, whole[i].snippet) << i;
                }
            }
        }
    }
}

// A store that changes between slices, searched on without beginning
// again: a message the walk passed live and that a newer one then pushed
// into the archive is one hit, not two; messages added, and a conversation
// that joined the list before the one being walked, make none held all
// along go missing or come twice; nor does a burst that pushes the walk's
// next live message into the archive with those before it (the live ones
// after it moved down past the place where the walk stopped).
TEST_F(Search, SlicesOverAChangingStoreFindEachMessageOnce) {
    // Only 40 messages stay live, so of the 100 below, ids 1 to 60 are archived and 61 to 100 are
    // live.
    const uint64_t kLive = 40;
    (void)quorvane_msgstore_set_msg_cap(ms.get(), kLive);
    // "wren" messages with times 10 to 1000. Every change below adds only messages without "wren",
    // so the wanted ids stay 1 to 100.
    for (uint64_t id = 1; id <= 100; id++) text(id, id * 10, "wren " + std::to_string(id));  // 60 archived, 40 live
    struct Change {
        const char *name;
        std::function<void(uint64_t round)> apply;
    };
    // The three changes run one after another on the same store, so each later one starts from the
    // store the earlier ones left.
    const Change changes[] = {
        {"one burst, after the first slice, pushes the walk's next message and those before it into the archive",
         [&](uint64_t round) {
             // Ten newer messages, added only after the first slice. They push ten more of the
             // walk's messages into the archive at once.
             for (uint64_t k = 0; round == 1 && k < 10; k++) text(3000 + k, 300000 + k, "burst");
         }},
        {"newer messages push walked ones into the archive",
         [&](uint64_t round) {
             // Three messages each round, with ids and times that never repeat across rounds.
             for (uint64_t k = 0; k < 3; k++) text(1000 + round * 3 + k, 100000 + round * 3 + k, "other " + std::to_string(k));
         }},
        {"a conversation joins the list and another message arrives",
         [&](uint64_t round) {
             // Each round adds a new conversation (10 + round) and one message in it that does not
             // match.
             const bytes extra = conv_id(int(10 + round));
             ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(extra), u8(filled(32, 9))), 0);
             ASSERT_EQ(add(ms.get(), extra, {kAlice, 1, 5, 1, QV_MSG_TEXT, "nothing here"}), 1);
             text(2000 + round, 200000 + round, "more");
         }},
    };
    for (const Change &ch : changes) {
        SCOPED_TRACE(ch.name);
        std::vector<quorvane_search_hit> h(300);
        size_t count = 0;
        uint64_t round = 0;
        quorvane_search_at at{};
        // A budget of 7 over 100 messages takes more than ten slices. The store is changed after
        // every slice except the last.
        while (quorvane_search_slice(ms.get(), "wren", QV_SEARCH_TEXTS, h.data(), h.size(), &count, &at, 7)) {
            (void)quorvane_search_load(&at);
            ch.apply(++round);
        }
        quorvane_search_end(&at);
        // The changes must really have come between slices.
        ASSERT_GT(round, 10u);
        std::vector<uint64_t> ids;
        for (size_t i = 0; i < count; i++) ids.push_back(h[i].msg_id);
        std::sort(ids.begin(), ids.end());
        std::vector<uint64_t> want(100);
        for (uint64_t id = 1; id <= 100; id++) want[id - 1] = id;
        // Each "wren" id appears exactly once: none is lost and none is doubled.
        EXPECT_EQ(ids, want);
    }
}

// A conversation deleted between slices where the walk stands (the one
// just done, or the one it is in): the conversations after it move down a
// place, and the walk goes on at the first of them, found again by its id,
// not one further on.
TEST_F(Search, SlicesGoOnPastAConversationDeletedWhereTheWalkStands) {
    // Four conversations of three "wren" messages each. Message k*10+i has time k*10+i, so times
    // 11 to 43 name each message.
    constexpr int kConvs = 4, kEach = 3;
    // Budget 3 ends the first slice at the end of the first conversation; budget 1 ends it inside
    // that conversation.
    for (const size_t budget : {size_t{kEach}, size_t{1}}) {
        SCOPED_TRACE("budget " + std::to_string(budget));
        qvtest::TempDir dir;
        store_ptr st = open_store(dir.file("ms"));
        ASSERT_TRUE(st);
        for (int k = 0; k < kConvs; k++) {
            ASSERT_EQ(quorvane_msgstore_put_conv(st.get(), u8(conv_id(100 + k)), u8(filled(32, 1))), 0);
            for (int i = 1; i <= kEach; i++)
                ASSERT_EQ(add(st.get(), conv_id(100 + k), {kAlice, uint64_t(k * 10 + i), uint64_t(k * 10 + i), uint64_t(i), QV_MSG_TEXT, "wren"}), 1);
        }
        std::vector<quorvane_search_hit> h(64);
        size_t count = 0;
        quorvane_search_at at{};
        // The first slice must report that more remains, so the walk stops inside or just after
        // conversation 100.
        ASSERT_EQ(quorvane_search_slice(st.get(), "wren", QV_SEARCH_TEXTS, h.data(), h.size(), &count, &at, budget), 1);
        // the first conversation was walked (or begun): it goes, with its hits
        ASSERT_EQ(quorvane_msgstore_delete_conv(st.get(), u8(conv_id(100))), 0);
        // Drains the walk after the deletion.
        while (quorvane_search_slice(st.get(), "wren", QV_SEARCH_TEXTS, h.data(), h.size(), &count, &at, budget)) {
        }
        quorvane_search_end(&at);
        const bytes gone = conv_id(100);
        std::vector<uint64_t> ids;
        // Hits already found in the deleted conversation may remain, so they are left out. Only
        // the other three conversations are checked.
        for (size_t i = 0; i < count; i++)
            if (memcmp(h[i].conv_id, gone.data(), 16) != 0) ids.push_back(h[i].time);
        std::sort(ids.begin(), ids.end());
        std::vector<uint64_t> want;
        for (int k = 1; k < kConvs; k++)
            for (int i = 1; i <= kEach; i++) want.push_back(uint64_t(k * 10 + i));
        // Times 11 to 13, 21 to 23 and 31 to 33, each once: the walk skipped no conversation and
        // repeated none.
        EXPECT_EQ(ids, want);
    }
}

// Many more hits than room, in two conversations whose times interleave:
// the newest fill it, however late in the walk they come.
TEST_F(Search, FullHitsKeepTheNewestAcrossConversations) {
    const bytes other = conv_id(3);
    ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(other), u8(filled(32, 3))), 0);
    // Conversation c gets even times 2 to 600 and the other gets odd times 3 to 601. The capital
    // "Kestrel" also checks case folding.
    for (uint64_t id = 1; id <= 300; id++) {
        text(id, id * 2, "kestrel " + std::to_string(id));
        ASSERT_EQ(add(ms.get(), other, {kAlice, id, id * 2 + 1, id, QV_MSG_TEXT, "Kestrel " + std::to_string(id)}), 1);
    }
    // There are 600 hits in all. Each capacity is smaller, so some hits must be dropped.
    for (size_t cap : {1, 64, 599}) {
        std::vector<uint64_t> want;
        // The wanted times count down from 601. With a capacity of 599 that is 601 to 3, dropping
        // only time 2.
        for (uint64_t t = 601; want.size() < cap; t--) want.push_back(t);
        EXPECT_EQ(times("kestrel", 1, cap), want) << cap;
    }
}

// A message far back in the archive brought back live for the chat to show
// it: with every archived message after it and none before, each message
// still one hit, and asking again brings only what is still missing.
TEST_F(Search, RestoreBringsAnArchivedMessageBackWithWhatFollowsIt) {
    (void)quorvane_msgstore_set_msg_cap(ms.get(), 5);
    for (uint64_t id = 1; id <= 12; id++) text(id, id * 10, "note " + std::to_string(id));
    // Reads the live list by index from 0 until msg_at fails, oldest first.
    auto live = [&] {
        std::vector<uint64_t> ids;
        quorvane_ms_msgrec r{};
        for (size_t i = 0; quorvane_msgstore_msg_at(ms.get(), u8(c), i, &r) == 0; i++) ids.push_back(r.msg_id);
        return ids;
    };
    ASSERT_EQ(live(), (std::vector<uint64_t>{8, 9, 10, 11, 12}));
    // The cases run in order on the same store, so each sees what the one before brought back.
    struct Case {
        const char *why;
        uint64_t id;
        long want;
        std::vector<uint64_t> live;
    } cases[] = {
        {"held live: nothing to bring", 10, 0, {8, 9, 10, 11, 12}},
        {"held nowhere", 99, 0, {8, 9, 10, 11, 12}},
        {"from the archive, with what follows it", 4, 4, {4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"older still: only what is missing", 2, 2, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.why);
        EXPECT_EQ(quorvane_search_restore(ms.get(), u8(c), u8(kAlice), k.id), k.want);
        EXPECT_EQ(live(), k.live);
        // A message just brought back sits at index 0. Message 10, already live, is at index 2
        // after 8 and 9. A message held nowhere gives −1.
        EXPECT_EQ(quorvane_msgstore_msg_index(ms.get(), u8(c), u8(kAlice), k.id), k.want > 0 ? 0 : k.id == 10 ? 2 : -1);
        // All 12 notes are found once each, though those brought back may also remain in the
        // archive.
        EXPECT_EQ(times("note", 1, 20).size(), 12u) << "a message both live and archived shows once";
    }
    // The same message id from another author is a different message and brings nothing back.
    EXPECT_EQ(quorvane_search_restore(ms.get(), u8(c), u8(filled(16, 0x5a)), 3), 0) << "another author's message of that id";
}

TEST_F(Search, SnippetsNeverSplitACharacter) {
    // a 200-byte name with a three-byte character at bytes 119 to 121
    std::string name = std::string(119, 'n') + "\xe2\x82\xac" + std::string(78, 'n');
    ASSERT_EQ(name.size(), 200u);
    file(1, 10, name, "application/pdf");
    quorvane_search_hit h;
    ASSERT_EQ(quorvane_search(ms.get(), "nnn", 2, &h, 1), 1u);
    // A cut at 120 bytes would split the euro sign, so the snippet stops before it at 119.
    EXPECT_EQ(strlen(h.snippet), 119u);
    struct Case {
        std::string src;
        size_t want;
    } cases[] = {
        {std::string(120, 'a'), 120},
        {std::string(121, 'a'), 120},
        {std::string(118, 'a') + "\xc3\xa9" + "b", 120},         // a whole character ends at 120
        {std::string(119, 'a') + "\xc3\xa9", 119},               // it would end at 121
        {std::string(117, 'a') + "\xf0\x9f\x98\x80" + "b", 117},  // four bytes across the cut
        {"a\nb\x01", 4},
    };
    for (const auto &k : cases) {
        // One byte beyond QV_SEARCH_SNIPPET_MAX for the terminating zero.
        char out[QV_SEARCH_SNIPPET_MAX + 1];
        EXPECT_EQ(quorvane_search_snippet(out, k.src.data(), k.src.size()), k.want) << k.src;
        EXPECT_EQ(strlen(out), k.want);
    }
    char out[QV_SEARCH_SNIPPET_MAX + 1];
    (void)quorvane_search_snippet(out, "a\nb\x01", 4);
    EXPECT_STREQ(out, "a b ");
}

/* ---- deep search ---------------------------------------------------------- */

// One call per word group, separated by ';':
//   begin LIMIT DEADLINE [QUERYLEN]  add ID CURSOR FLOOR =RC   next NOW =RC [ID CURSOR]
//   done OLDEST GOT   fail =RC   tick NOW =RC   offer TIME   cancel   offline
//   reason R   limit L   pages P   querylen N   results CAP TIME...
struct DeepCase {
    // A name for the trace, and the steps written in the mini-language above.
    const char *what, *steps;
};
// Page limits of 0 or over 200 become 200, and queries are cut at 120. In the paging row,
// conversation 1 starts at cursor 0 with floor 10; after pages ending at 300 and then 11 (one
// above its floor), it is done. Conversation 2 then starts at 500, its empty page ends it, and 3
// pages were asked in all.
const DeepCase kDeep[] = {
    {"limit 0 gives 200", "begin 0 0; limit 200"},
    {"limit 500 gives 200", "begin 500 0; limit 200"},
    {"limit 200 kept", "begin 200 0; limit 200"},
    {"limit 201 gives 200", "begin 201 0; limit 200"},
    {"limit 7 kept", "begin 7 0; limit 7"},
    {"query cut at 120", "begin 0 0 130; querylen 120"},
    {"query of 120 kept", "begin 0 0 120; querylen 120"},
    {"floor just below the cursor: done at once", "begin 0 0; add 1 100 99 =0; next 5 =0; reason 1"},
    {"floor two below: paged", "begin 0 0; add 1 100 98 =0; next 5 =1 1 100"},
    {"floor unknown: paged", "begin 0 0; add 1 100 0 =0; next 5 =1 1 100"},
    {"from the newest with a known floor: paged", "begin 0 0; add 1 0 50 =0; next 5 =1 1 0"},
    {"paging moves the cursor and stops at the floor",
     "begin 0 0; add 1 0 10 =0; add 2 500 0 =0; next 5 =1 1 0; done 300 1; next 5 =1 1 300; done 11 1;"
     " next 5 =1 2 500; done 0 0; next 5 =0; reason 1; pages 3"},
    {"no progress finishes", "begin 0 0; add 1 100 0 =0; next 5 =1 1 100; done 150 1; next 5 =0; reason 1"},
    {"empty page finishes", "begin 0 0; add 1 100 0 =0; next 5 =1 1 100; done 0 0; next 5 =0; reason 1"},
    {"three failures give up: reason 6",
     "begin 0 0; add 1 100 0 =0; next 5 =1; fail =0; next 5 =1; fail =0; next 5 =1; fail =1; next 5 =0; reason 6"},
    {"a success between resets the count",
     "begin 0 0; add 1 100 0 =0; next 5 =1; fail =0; next 5 =1; fail =0; next 5 =1; done 90 1; next 5 =1; fail =0;"
     " next 5 =1; fail =0; next 5 =1 1 90"},
    {"40 pages finish a conversation", "begin 0 0; add 1 1000 0 =0; page40; next 5 =0; reason 1; pages 40"},
    {"page limit reached: reason 2",
     "begin 2 0; add 1 1000 0 =0; next 5 =1; done 900 1; next 5 =1; done 800 1; next 5 =0; reason 2"},
    {"deadline 0 never stops", "begin 0 0; add 1 100 0 =0; tick 99999999999 =1; next 99999999999 =1"},
    {"deadline equal to now stops at the next call", "begin 0 1000; add 1 100 0 =0; next 1000 =0; reason 3"},
    {"tick past the deadline stops", "begin 0 1000; tick 999 =1; tick 1000 =0; reason 3"},
    {"64 conversations held, the 65th refused", "begin 0 0; add64; add 65 100 0 =1"},
    {"cancel, and nothing after it changes the reason",
     "begin 0 0; add 1 100 0 =0; next 5 =1; cancel; offline; done 50 1; fail =0; next 5 =0; reason 4"},
    {"offline", "begin 0 0; offline; cancel; reason 5"},
    {"results: the newest of 64 held, sorted", "begin 0 0; offer64; results 10 64 63 62 61 60 59 58 57 56 55"},
    {"a 65th hit replaces the oldest", "begin 0 0; offer64; offer 100; results 2 100 64"},
    {"an older 65th hit is dropped", "begin 0 0; offer64; offer 0; results 65 64 63 62 61 60 59 58 57 56 55 54 53 52 51"
     " 50 49 48 47 46 45 44 43 42 41 40 39 38 37 36 35 34 33 32 31 30 29 28 27 26 25 24 23 22 21 20 19 18 17 16 15 14"
     " 13 12 11 10 9 8 7 6 5 4 3 2 1"},
};

void run_deep(const DeepCase &k) {
    SCOPED_TRACE(k.what);
    // The state goes on the heap and is filled with 0xa5 bytes below.
    auto d = std::make_unique<quorvane_deep>();
    memset(d.get(), 0xa5, sizeof *d);  // begin must clear whatever was there
    std::istringstream steps(k.steps);
    // Offers a text record whose time and message id are both the given time, with the text "find
    // me", which contains the query "find".
    auto offer = [&](uint64_t time) {
        auto r = std::make_unique<quorvane_ms_msgrec>();
        memset(r.get(), 0, sizeof *r);
        r->type = QV_MSG_TEXT;
        r->time = time;
        r->msg_id = time;
        strcpy(r->text, "find me");
        r->text_len = 7;
        quorvane_deep_offer(d.get(), r.get());
    };
    // Steps are split on ';'. The first word names the call and the rest are its arguments.
    for (std::string step; std::getline(steps, step, ';');) {
        std::istringstream w(step);
        std::string op;
        w >> op;
        SCOPED_TRACE(step);
        // Reads an "=N" token and returns N.
        auto want_rc = [&]() {
            std::string s;
            w >> s;
            return std::stoi(s.substr(1));
        };
        // Only the first byte of a conversation id carries its number; the rest stay zero on every
        // step.
        uint8_t id[16] = {};
        if (op == "begin") {
            uint32_t limit;
            uint64_t deadline;
            size_t qlen = 4;
            w >> limit >> deadline;
            // Without a third number, the failed read would leave qlen 0, so it is set back to 4.
            if (!(w >> qlen)) qlen = 4;
            // A length of 4 gives "find", which matches offered records; other lengths give a run
            // of 'q'.
            std::string q = qlen == 4 ? "find" : std::string(qlen, 'q');
            ASSERT_EQ(quorvane_deep_begin(d.get(), q.c_str(), 3, limit, deadline), 0);
        } else if (op == "add") {
            int i;
            uint64_t cursor, floor;
            w >> i >> cursor >> floor;
            id[0] = uint8_t(i);
            EXPECT_EQ(quorvane_deep_add_conv(d.get(), id, cursor, floor), want_rc());
        } else if (op == "add64") {
            for (int i = 1; i <= 64; i++) {
                id[0] = uint8_t(i);
                ASSERT_EQ(quorvane_deep_add_conv(d.get(), id, 100, 0), 0);
            }
        } else if (op == "next") {
            // The cursor is preset to 12345 so a call that never wrote it would stand out. The id
            // and cursor are checked only when the step lists them.
            uint64_t now, cursor = 12345;
            w >> now;
            int rc = want_rc();
            EXPECT_EQ(quorvane_deep_next(d.get(), now, id, &cursor), rc);
            int want_id;
            uint64_t want_cursor;
            if (w >> want_id >> want_cursor) {
                EXPECT_EQ(id[0], want_id);
                EXPECT_EQ(cursor, want_cursor);
            }
        } else if (op == "done") {
            uint64_t oldest;
            int got;
            w >> oldest >> got;
            quorvane_deep_page_done(d.get(), oldest, got);
        } else if (op == "page40") {
            for (uint64_t p = 0; p < 40; p++) {
                // Each of the 40 pages ends one below the last (999, 998, ...) with one message,
                // so only the page count can end the conversation.
                ASSERT_EQ(quorvane_deep_next(d.get(), 5, id, nullptr), 1) << p;
                quorvane_deep_page_done(d.get(), 999 - p, 1);
            }
        } else if (op == "fail") {
            EXPECT_EQ(quorvane_deep_page_failed(d.get()), want_rc());
        } else if (op == "tick") {
            uint64_t now;
            w >> now;
            EXPECT_EQ(quorvane_deep_tick(d.get(), now), want_rc());
        } else if (op == "offer") {
            uint64_t t;
            w >> t;
            offer(t);
        } else if (op == "offer64") {
            for (uint64_t t = 1; t <= 64; t++) offer(t);  // held in the order offered, oldest first
        } else if (op == "cancel") {
            quorvane_deep_cancel(d.get());
        } else if (op == "offline") {
            quorvane_deep_offline(d.get());
        } else if (op == "reason") {
            int r;
            w >> r;
            // Every stop reason also means the search is no longer running.
            EXPECT_EQ(d->stop_reason, r);
            EXPECT_EQ(d->running, 0);
        } else if (op == "limit") {
            uint32_t l;
            w >> l;
            EXPECT_EQ(d->page_limit, l);
        } else if (op == "pages") {
            uint32_t p;
            w >> p;
            EXPECT_EQ(d->pages_requested, p);
        } else if (op == "querylen") {
            size_t n;
            w >> n;
            // The stored query's length shows whether it was cut.
            EXPECT_EQ(strlen(d->query), n);
        } else if (op == "results") {
            size_t cap;
            w >> cap;
            std::vector<uint64_t> want;
            for (uint64_t t; w >> t;) want.push_back(t);
            std::vector<quorvane_search_hit> out(cap);
            size_t n = quorvane_deep_results(d.get(), out.data(), cap);
            std::vector<uint64_t> got;
            for (size_t i = 0; i < n; i++) got.push_back(out[i].time);
            EXPECT_EQ(got, want);
        } else {
            // A misspelled step fails the case instead of being skipped.
            FAIL() << "unknown step " << op;
        }
    }
}

TEST(DeepSearch, Sequences) {
    // Each case gets its own fresh state from run_deep.
    for (const auto &k : kDeep) run_deep(k);
}

TEST(DeepSearch, StopTextsMatchAndWipe) {
    auto d = std::make_unique<quorvane_deep>();
    // A null state gives an empty text.
    EXPECT_STREQ(quorvane_deep_stop_text(nullptr), "");
    // An empty query and a null state are both refused with −1.
    ASSERT_EQ(quorvane_deep_begin(d.get(), "", 3, 0, 0), -1);
    ASSERT_EQ(quorvane_deep_begin(nullptr, "x", 3, 0, 0), -1);
    ASSERT_EQ(quorvane_deep_begin(d.get(), "find", 7, 0, 0), 0);
    // Kinds of 7 are stored as 3.
    EXPECT_EQ(d->kinds, 3);
    // While the search runs, the text is the ongoing one, whatever the stop reason.
    EXPECT_STREQ(quorvane_deep_stop_text(d.get()), "Searching older messages\xe2\x80\xa6");
    const std::pair<uint8_t, const char *> texts[] = {
        {1, "Searched all history the server still holds."},
        {2, "Stopped at this search's limit \xe2\x80\x94 older messages were not searched."},
        {3, "Stopped after the time limit \xe2\x80\x94 older messages were not searched."},
        {4, "Stopped."},
        {5, "Connection lost \xe2\x80\x94 older messages were not searched."},
        {6, "Some older messages could not be fetched \xe2\x80\x94 this is not all of them."},
        {0, ""},
        {7, ""},
    };
    // Reasons 1 to 6 each have their own text, and 0 and 7 give an empty one.
    for (const auto &[reason, text] : texts) {
        d->running = 0;
        d->stop_reason = reason;
        EXPECT_STREQ(quorvane_deep_stop_text(d.get()), text);
    }
    // a state with hits is all zero after clear
    ASSERT_EQ(quorvane_deep_begin(d.get(), "find", 3, 0, 0), 0);
    auto r = std::make_unique<quorvane_ms_msgrec>();
    memset(r.get(), 0, sizeof *r);
    r->type = QV_MSG_TEXT;
    // The hit's snippet holds message text, which clear must wipe.
    strcpy(r->text, "secret find");
    r->text_len = 11;
    quorvane_deep_offer(d.get(), r.get());
    ASSERT_EQ(d->hit_count, 1u);
    EXPECT_STREQ(d->hits[0].snippet, "secret find");
    quorvane_deep_clear(d.get());
    const auto *p = reinterpret_cast<const uint8_t *>(d.get());
    // Every byte of the state, hits and snippets included, must be zero after clear.
    EXPECT_TRUE(std::all_of(p, p + sizeof *d, [](uint8_t b) { return b == 0; }));
}

}  // namespace
