// Message store batches: what a batch holds back and what it writes at its
// end, in which order; the same changes with and without a batch end in the
// same store; a failed end loses nothing; and a writer killed at random
// points inside and at the end of batches leaves files that are each whole
// and a list whose cursors never run ahead of the messages on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "msgstore_test_util.h"
#include "qv_test_support.h"

using namespace mstest;

namespace {

constexpr char kBatchCrashEnv[] = "QV_MSGSTORE_BATCH_CRASH_CHILD";
constexpr char kBehindEnv[] = "QV_MSGSTORE_BATCH_BEHIND";  // the child ends its batches with writes behind
constexpr uint64_t kCrashCap = 30, kCrashBatch = 17;
const bytes kConv = filled(16, 0xc1), kKey = filled(32, 7);

std::string hexs(const bytes &b) { return qvtest::hex(b); }
std::string msgs_name(const bytes &c) { return "m_" + hexs(c) + ".dat"; }
std::string arch_name(const bytes &c) { return "a_" + hexs(c) + ".dat"; }

bool exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// Every position held, live and archived, ascending.
std::vector<uint64_t> positions(quorvane_msgstore *ms, const bytes &conv) {
    std::vector<uint64_t> out = archived_field(ms, conv, &quorvane_ms_msgrec::position);
    for (uint64_t p : live_field(ms, conv, &quorvane_ms_msgrec::position)) out.push_back(p);
    std::sort(out.begin(), out.end());
    return out;
}

// The child: continues after the highest position held, one batch of
// messages at a time, the batch's last position noted as the cursor; prints
// each cursor once its batch has ended.
int batch_crash_child(const char *dir) {
    quorvane_msgstore *ms = quorvane_msgstore_open(dir, kSecret);
    if (!ms || quorvane_msgstore_put_conv(ms, u8(kConv), u8(kKey)) != 0) return 3;
    (void)quorvane_msgstore_set_msg_cap(ms, kCrashCap);
    std::vector<uint64_t> held = positions(ms, kConv);
    uint64_t next = held.empty() ? 1 : held.back() + 1;
    for (int b = 0; b < 100000; b++) {
        quorvane_msgstore_batch_begin(ms);
        for (uint64_t k = 0; k < kCrashBatch; k++, next++)
            if (add(ms, kConv, text_msg(next, next)) != 1) return 4;
        quorvane_msgstore_note_cursor(ms, u8(kConv), next - 1);
        if (getenv(kBehindEnv)) {
            // sealed under the lock a caller would hold, written after it
            if (quorvane_msgstore_batch_end_behind(ms) != 0 || quorvane_msgstore_write_behind(ms) != 0) return 5;
            quorvane_msgstore_settle(ms);
        } else if (quorvane_msgstore_batch_end(ms) != 0) {
            return 5;
        }
        char line[32];
        int len = snprintf(line, sizeof line, "%llu\n", static_cast<unsigned long long>(next - 1));
        if (write(1, line, size_t(len)) != len) return 6;
    }
    quorvane_msgstore_close(ms);
    return 0;
}

const int batch_crash_hook = [] {
    if (const char *d = getenv(kBatchCrashEnv)) _exit(batch_crash_child(d));
    return 0;
}();

// The fault subject: one batch trims and archives in one conversation and
// adds to another, notes both cursors and a read position, then changes a
// label outside any batch and ends as a crash would, without close. Run
// under strace, one of its writes fails.
const bytes kConv2 = filled(16, 0xc2);
constexpr char kFaultEnv[] = "QV_MSGSTORE_BATCH_FAULT_DIR";
constexpr uint64_t kFaultCap = 3;

[[noreturn]] void batch_fault_subject(const char *dir) {
    quorvane_msgstore *ms = quorvane_msgstore_open(dir, kSecret);
    if (!ms) _exit(2);
    (void)quorvane_msgstore_set_msg_cap(ms, kFaultCap);
    quorvane_msgstore_batch_begin(ms);
    for (uint64_t i = 2; i <= 7; i++) (void)add(ms, kConv, text_msg(i, i));
    for (uint64_t i = 2; i <= 3; i++) (void)add(ms, kConv2, text_msg(i, i));
    quorvane_msgstore_note_cursor(ms, u8(kConv), 7);
    quorvane_msgstore_note_cursor(ms, u8(kConv2), 3);
    (void)quorvane_msgstore_set_read(ms, u8(kConv), 7);
    (void)quorvane_msgstore_batch_end(ms);
    (void)quorvane_msgstore_set_label(ms, u8(kConv2), "after");
    _exit(0);
}

const int batch_fault_hook = [] {
    if (const char *d = getenv(kFaultEnv)) batch_fault_subject(d);
    return 0;
}();

class Batch : public ::testing::Test {
  protected:
    qvtest::TempDir tmp;
    std::string dir = tmp.file("msgstore");
    std::string file(const std::string &n) const { return dir + "/" + n; }
    // kConv (capped at `cap` live messages when not 0), with `block` in the
    // way of one of its files, inside a batch that added 1..n and noted n as
    // its cursor.
    store_ptr blocked_batch(const std::string &block, uint64_t n, uint64_t cap = 2) {
        auto ms = open_store(dir);
        EXPECT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(kConv), u8(kKey)), 0);
        if (cap) (void)quorvane_msgstore_set_msg_cap(ms.get(), cap);
        EXPECT_EQ(mkdir(block.c_str(), 0700), 0);
        quorvane_msgstore_batch_begin(ms.get());
        for (uint64_t i = 1; i <= n; i++) EXPECT_EQ(add(ms.get(), kConv, text_msg(i, i)), 1);
        quorvane_msgstore_note_cursor(ms.get(), u8(kConv), n);
        return ms;
    }
};

// One sequence of changes run with and without a batch around it: memory
// and the reopened store agree, and inside the batch no message, archive or
// list file changes.
TEST_F(Batch, SameResultAsUnbatchedAndNothingWrittenBeforeTheEnd) {
    auto run = [](quorvane_msgstore *ms) {
        (void)quorvane_msgstore_set_msg_cap(ms, 5);
        for (uint64_t i = 1; i <= 12; i++) EXPECT_EQ(add(ms, kConv, text_msg(i, i)), 1);
        EXPECT_EQ(add(ms, kConv, text_msg(12, 12)), 0) << "a duplicate inside the batch is still one";
        EXPECT_EQ(quorvane_msgstore_edit_msg(ms, u8(kConv), u8(kAlice), nullptr, 11, "edited", 6), 1);
        EXPECT_EQ(quorvane_msgstore_set_reaction(ms, u8(kConv), u8(kAlice), nullptr, 12, u8(kAlice), "+1", 1), 0);
        EXPECT_EQ(quorvane_msgstore_delete_msg(ms, u8(kConv), u8(kAlice), nullptr, 3), 0) << "archived: not live";
        EXPECT_EQ(quorvane_msgstore_set_read(ms, u8(kConv), 12), 0);
        quorvane_msgstore_note_cursor(ms, u8(kConv), 12);
    };
    struct Seen {
        std::vector<uint64_t> live_ids, arch_ids;
        uint64_t cursor, read;
        std::string edited;
        size_t reactions;
    };
    auto seen = [](quorvane_msgstore *ms) {
        Seen s{ids(live(ms, kConv)), ids(archived(ms, kConv)), quorvane_msgstore_sync_cursor(ms, u8(kConv)),
               quorvane_msgstore_get_read(ms, u8(kConv)), "", 0};
        auto l = live(ms, kConv);
        for (const auto &r : l)
            if (r.msg_id == 11) s.edited.assign(r.text, r.text_len);
        quorvane_ms_reaction_count rc[4];
        s.reactions = quorvane_msgstore_reactions(ms, u8(kConv), u8(kAlice), nullptr, 12, nullptr, rc, 4);
        return s;
    };
    Seen plain, batched;
    {
        const std::string d = tmp.file("plain");
        auto ms = open_store(d);
        ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(kConv), u8(kKey)), 0);
        run(ms.get());
        ASSERT_EQ(quorvane_msgstore_flush(ms.get()), 0);
        ms = open_store(d);
        plain = seen(ms.get());
    }
    {
        auto ms = open_store(dir);
        ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(kConv), u8(kKey)), 0);
        const std::string list_before = qvtest::read_file(file("convs.dat"));
        quorvane_msgstore_batch_begin(ms.get());
        quorvane_msgstore_batch_begin(ms.get());  // nested: only the outermost end writes
        run(ms.get());
        EXPECT_EQ(ids(archived(ms.get(), kConv)), (std::vector<uint64_t>{1, 2, 4, 5, 6, 7}))
            << "what waits for the archive is searchable already";
        EXPECT_EQ(quorvane_msgstore_batch_end(ms.get()), 0);
        EXPECT_FALSE(exists(file(msgs_name(kConv))));
        EXPECT_FALSE(exists(file(arch_name(kConv))));
        EXPECT_EQ(qvtest::read_file(file("convs.dat")), list_before);
        EXPECT_EQ(quorvane_msgstore_batch_end(ms.get()), 0);
        EXPECT_TRUE(exists(file(msgs_name(kConv))));
        EXPECT_TRUE(exists(file(arch_name(kConv))));
        ms = open_store(dir);
        batched = seen(ms.get());
    }
    EXPECT_EQ(batched.live_ids, (std::vector<uint64_t>{8, 9, 10, 11, 12}));
    EXPECT_EQ(batched.live_ids, plain.live_ids);
    EXPECT_EQ(batched.arch_ids, plain.arch_ids);
    EXPECT_EQ(batched.cursor, 12u);
    EXPECT_EQ(batched.cursor, plain.cursor);
    EXPECT_EQ(batched.read, plain.read);
    EXPECT_EQ(batched.edited, "edited");
    EXPECT_EQ(batched.reactions, plain.reactions);
    EXPECT_EQ(batched.reactions, 1u);
}

// Keys and counters are never held back: inside a batch they write the
// marked message file first and the list after it. The one exception is a
// conversation made inside the batch: the server lists it again at every
// sync, so it waits for the batch's end with its keys, until a send counter
// of its own must be kept.
TEST_F(Batch, CounterAndKeysWriteThroughWithTheMessagesBeforeThem) {
    auto ms = open_store(dir);
    ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(kConv), u8(kKey)), 0);
    quorvane_msgstore_batch_begin(ms.get());
    ASSERT_EQ(add(ms.get(), kConv, text_msg(1, 1)), 1);
    quorvane_msgstore_note_cursor(ms.get(), u8(kConv), 1);
    EXPECT_FALSE(exists(file(msgs_name(kConv))));
    EXPECT_EQ(quorvane_msgstore_next_counter(ms.get(), u8(kConv)), 1u);
    EXPECT_TRUE(exists(file(msgs_name(kConv)))) << "the message went first";
    const bytes conv2 = filled(16, 0xc2), conv3 = filled(16, 0xc3), key2 = filled(32, 9), rekey = filled(32, 8);
    // a second reader sees what a crash now would leave
    auto on_disk = [&](size_t convs, const bytes &current, uint64_t counter3) {
        auto other = open_store(dir);
        EXPECT_EQ(quorvane_msgstore_conv_count(other.get()), convs);
        EXPECT_EQ(quorvane_msgstore_sync_cursor(other.get(), u8(kConv)), 1u);
        EXPECT_EQ(live(other.get(), kConv).size(), 1u);
        uint8_t k[32];
        ASSERT_EQ(quorvane_msgstore_get_conv(other.get(), u8(kConv), k), 1);
        EXPECT_EQ(bytes(reinterpret_cast<char *>(k), 32), current);
        if (convs == 3) {
            EXPECT_EQ(quorvane_msgstore_next_counter(other.get(), u8(conv3)), counter3 + 1);
        }
    };
    ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(conv2), u8(key2)), 0);
    on_disk(1, kKey, 0);
    // a held conversation's new key takes the whole list, the new one with it
    ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(kConv), u8(rekey)), 0);
    on_disk(2, rekey, 0);
    ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(conv3), u8(key2)), 0);
    on_disk(2, rekey, 0);
    // a send counter of its own is kept at once, and takes the conversation with it
    EXPECT_EQ(quorvane_msgstore_next_counter(ms.get(), u8(conv3)), 1u);
    on_disk(3, rekey, 1);
    EXPECT_EQ(quorvane_msgstore_batch_end(ms.get()), 0);
}

// Conversations made inside a batch, with keys, members, peers, older keys
// and the members' first-seen identities, are written once at its end, as
// memory holds them; made outside a batch, each writes the list at once.
TEST_F(Batch, NewConversationsWaitForTheEndAndComeBackWhole) {
    constexpr int kConvs = 300;
    auto conv_of = [](int i) {
        bytes c = filled(16, 0xa0);
        c[14] = char(i >> 8), c[15] = char(i);
        return c;
    };
    auto key_of = [](int i) {
        bytes k = filled(32, 0x11);
        k[0] = char(i >> 8), k[1] = char(i);
        return k;
    };
    const bytes stranger = filled(16, 0x5a), ident = filled(32, 0x5b), old_key = filled(32, 0x0d);
    auto ms = open_store(dir);
    ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(kConv), u8(kKey)), 0);
    const std::string list_before = qvtest::read_file(file("convs.dat"));
    quorvane_msgstore_batch_begin(ms.get());
    for (int i = 0; i < kConvs; i++) {
        const bytes c = conv_of(i);
        if (i % 3 == 2) {
            ASSERT_EQ(quorvane_msgstore_put_conv_locked(ms.get(), u8(c)), 0);
            continue;
        }
        ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(c), u8(key_of(i))), 0);
        ASSERT_EQ(quorvane_msgstore_add_old_keys(ms.get(), u8(c), reinterpret_cast<const uint8_t(*)[32]>(u8(old_key)), 1), 1);
        const uint8_t role = 1;
        ASSERT_EQ(quorvane_msgstore_set_members(ms.get(), u8(c), reinterpret_cast<const uint8_t(*)[16]>(u8(stranger)),
                                                reinterpret_cast<const uint8_t(*)[32]>(u8(ident)),
                                                reinterpret_cast<const uint8_t(*)[32]>(u8(ident)), &role, 1),
                  0);
        ASSERT_EQ(quorvane_msgstore_set_peer(ms.get(), u8(c), u8(stranger), u8(ident)), 0);
        ASSERT_EQ(quorvane_msgstore_identity_tofu(ms.get(), u8(c), u8(ident)), 0);
    }
    EXPECT_TRUE(qvtest::read_file(file("convs.dat")) == list_before) << "the list was written inside the batch";
    EXPECT_FALSE(exists(file("idents.dat"))) << "the identities were written inside the batch";
    ASSERT_EQ(quorvane_msgstore_batch_end(ms.get()), 0);
    ms = open_store(dir);
    ASSERT_EQ(quorvane_msgstore_conv_count(ms.get()), size_t(kConvs + 1));
    for (int i = 0; i < kConvs; i++) {
        SCOPED_TRACE(i);
        const bytes c = conv_of(i);
        uint8_t keys[8][32];
        if (i % 3 == 2) {
            EXPECT_EQ(quorvane_msgstore_conv_locked(ms.get(), u8(c)), 1);
            continue;
        }
        ASSERT_EQ(quorvane_msgstore_get_conv_keys(ms.get(), u8(c), keys, 8), 2u);
        EXPECT_EQ(bytes(reinterpret_cast<char *>(keys[0]), 32), key_of(i));
        EXPECT_EQ(bytes(reinterpret_cast<char *>(keys[1]), 32), old_key);
        EXPECT_EQ(quorvane_msgstore_member_count(ms.get(), u8(c)), 1u);
        EXPECT_EQ(quorvane_msgstore_get_peer(ms.get(), u8(c), nullptr, nullptr), 1);
    }
    for (int i = 0; i < kConvs; i++) {
        if (i % 3 == 2) continue;
        EXPECT_EQ(quorvane_msgstore_identity_tofu(ms.get(), u8(conv_of(i)), u8(ident)), 1) << i;
    }

    // outside a batch a new conversation is on disk when put returns
    ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(conv_of(kConvs)), u8(kKey)), 0);
    auto other = open_store(dir);
    EXPECT_EQ(quorvane_msgstore_conv_count(other.get()), size_t(kConvs + 2));
}

// A session state stepped by a received message, a prekey set and the ring of
// answered preambles are keys too: written inside a batch, they take the
// message held back with them, so a crash never leaves the stepped session on
// disk without the message it opened.
TEST_F(Batch, SessionStatesWriteTheMessagesBeforeThem) {
    const bytes dev = filled(32, 0xd7), state = filled(40, 3);
    struct Case {
        const char *what;
        int (*write)(quorvane_msgstore *, const bytes &dev, const bytes &state);
    };
    const Case cases[] = {
        {"session state", [](quorvane_msgstore *ms, const bytes &d, const bytes &st) {
             return quorvane_msgstore_put_ratchet(ms, u8(kConv), u8(d), u8(st), st.size());
         }},
        {"previous session", [](quorvane_msgstore *ms, const bytes &d, const bytes &st) {
             return quorvane_msgstore_put_ratchet_prev(ms, u8(kConv), u8(d), 0, 1, u8(st), st.size());
         }},
        {"prekey set", [](quorvane_msgstore *ms, const bytes &, const bytes &st) {
             return quorvane_msgstore_put_prekeys(ms, u8(st), st.size());
         }},
        {"answered preamble", [](quorvane_msgstore *ms, const bytes &, const bytes &st) {
             return quorvane_msgstore_rinit_note(ms, u8(st));
         }},
    };
    uint64_t pos = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto ms = open_store(dir);
        ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(kConv), u8(kKey)), 0);
        quorvane_msgstore_batch_begin(ms.get());
        ASSERT_EQ(add(ms.get(), kConv, text_msg(pos, pos)), 1);
        ASSERT_EQ(c.write(ms.get(), dev, state), 0);
        {
            auto other = open_store(dir);  // what a crash now would leave
            const auto held = live(other.get(), kConv);
            ASSERT_FALSE(held.empty());
            EXPECT_EQ(held.back().position, pos) << "the message went first";
        }
        EXPECT_EQ(quorvane_msgstore_batch_end(ms.get()), 0);
        pos++;
    }
}

// An end whose archive cannot be written trims nothing: the messages stay
// live and are written so, the list (with the cursor) is not written by that
// end, and the next flush writes it behind them.
TEST_F(Batch, FailedEndLosesNothingAndKeepsTheCursorBehind) {
    const std::string block = file(arch_name(kConv)) + ".tmp";
    {
        auto ms = blocked_batch(block, 4);
        EXPECT_EQ(quorvane_msgstore_batch_end(ms.get()), -1);
        EXPECT_EQ(ids(live(ms.get(), kConv)), (std::vector<uint64_t>{1, 2, 3, 4}));
        {
            auto other = open_store(dir);
            (void)quorvane_msgstore_set_msg_cap(other.get(), 0);
            EXPECT_EQ(ids(live(other.get(), kConv)), (std::vector<uint64_t>{1, 2, 3, 4})) << "all four on disk";
            EXPECT_EQ(quorvane_msgstore_sync_cursor(other.get(), u8(kConv)), 0u) << "the list was held back";
        }
        // the messages are on disk live now, so the list may follow
        EXPECT_EQ(quorvane_msgstore_flush(ms.get()), 0);
        ASSERT_EQ(rmdir(block.c_str()), 0);
    }
    auto ms = open_store(dir);
    EXPECT_EQ(quorvane_msgstore_sync_cursor(ms.get(), u8(kConv)), 4u);
    EXPECT_EQ(positions(ms.get(), kConv), (std::vector<uint64_t>{1, 2, 3, 4}));
}

// An end whose message file could not be written keeps it marked; a list
// written later outside any batch (a new conversation arrives) must not
// carry the cursor and read position past the messages on disk, and once the
// file can be written it goes first.
TEST_F(Batch, ListWrittenAfterAFailedEndStaysBehindTheMessages) {
    const std::string block = file(msgs_name(kConv)) + ".tmp";
    const bytes conv2 = filled(16, 0xc2), conv3 = filled(16, 0xc3);
    auto ms = blocked_batch(block, 3, 0);
    ASSERT_EQ(quorvane_msgstore_set_read(ms.get(), u8(kConv), 3), 0);
    EXPECT_EQ(quorvane_msgstore_batch_end(ms.get()), -1);
    (void)quorvane_msgstore_put_conv(ms.get(), u8(conv2), u8(filled(32, 9)));  // fails or not: the list is the point
    {
        auto other = open_store(dir);
        EXPECT_EQ(live(other.get(), kConv).size(), 0u);
        EXPECT_EQ(quorvane_msgstore_sync_cursor(other.get(), u8(kConv)), 0u) << "the cursor ran ahead of the messages";
        EXPECT_EQ(quorvane_msgstore_get_read(other.get(), u8(kConv)), 0u) << "the read position ran ahead";
    }
    ASSERT_EQ(rmdir(block.c_str()), 0);
    ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(conv3), u8(filled(32, 10))), 0);
    auto other = open_store(dir);
    EXPECT_EQ(ids(live(other.get(), kConv)), (std::vector<uint64_t>{1, 2, 3})) << "the marked file went first";
    EXPECT_EQ(quorvane_msgstore_sync_cursor(other.get(), u8(kConv)), 3u);
    EXPECT_EQ(quorvane_msgstore_conv_count(other.get()), 3u);
}

// One write of a batch's end, or of the list right after it, fails (its
// write, sync or rename, by strace), and the process then dies: whatever
// failed, every file reads, nothing held is lost, and no cursor or read
// position is beyond the messages on disk.
TEST_F(Batch, FailedWriteAtTheEndNeverLeavesACursorAhead) {
    const std::string why = qvtest::strace_unusable();
    if (!why.empty()) GTEST_SKIP() << why;
    int injected = 0;
    for (const char *call : {"write", "fsync", "rename"})
        for (int when = 1; when <= 5; when++) {
            const std::string inject = std::string(call) + ":error=EIO:when=" + std::to_string(when);
            SCOPED_TRACE(inject);
            const std::string sub = tmp.file("fault-" + std::string(call) + std::to_string(when));
            {
                auto ms = open_store(sub);
                ASSERT_TRUE(ms);
                for (const bytes &c : {kConv, kConv2}) {
                    ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(c), u8(kKey)), 0);
                    ASSERT_EQ(add(ms.get(), c, text_msg(1, 1)), 1);
                }
            }
            std::vector<std::string> paths;
            for (const std::string &n : {arch_name(kConv), msgs_name(kConv), msgs_name(kConv2), std::string("convs.dat")})
                paths.push_back(sub + "/" + n + ".tmp");
            paths.push_back(sub + "/convs.log");
            qvtest::Traced t = qvtest::run_self_traced(tmp, {std::string(kFaultEnv) + "=" + sub}, paths, {inject});
            ASSERT_EQ(t.status, 0) << t.log;
            if (t.log.find("(INJECTED)") != std::string::npos) injected++;
            auto ms = open_store(sub);
            ASSERT_TRUE(ms);
            for (const std::string &n : {std::string("convs.dat"), std::string("convs.log"), msgs_name(kConv), arch_name(kConv), msgs_name(kConv2)})
                EXPECT_EQ(quorvane_msgstore_unreadable(ms.get(), n.c_str()), 0) << n << " torn";
            for (const bytes &c : {kConv, kConv2}) {
                std::vector<uint64_t> pos = positions(ms.get(), c);
                pos.erase(std::unique(pos.begin(), pos.end()), pos.end());
                ASSERT_FALSE(pos.empty());
                for (size_t i = 0; i < pos.size(); i++) EXPECT_EQ(pos[i], i + 1) << "a gap in what is held";
                EXPECT_LE(quorvane_msgstore_sync_cursor(ms.get(), u8(c)), pos.back()) << "cursor ahead\n" << t.log;
                EXPECT_LE(quorvane_msgstore_get_read(ms.get(), u8(c)), pos.back()) << "read position ahead";
            }
        }
    EXPECT_GE(injected, 10) << "too few faults landed to call this a fault test";
}

// A batch left open is ended by close.
TEST_F(Batch, CloseEndsAnOpenBatch) {
    {
        auto ms = open_store(dir);
        ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(kConv), u8(kKey)), 0);
        quorvane_msgstore_batch_begin(ms.get());
        ASSERT_EQ(add(ms.get(), kConv, text_msg(1, 1)), 1);
        quorvane_msgstore_note_cursor(ms.get(), u8(kConv), 1);
    }
    auto ms = open_store(dir);
    EXPECT_EQ(positions(ms.get(), kConv), std::vector<uint64_t>{1});
    EXPECT_EQ(quorvane_msgstore_sync_cursor(ms.get(), u8(kConv)), 1u);
}

class KilledWriter : public Batch, public ::testing::WithParamInterface<bool> {};

// Killed at random points inside and at the end of batches, ended in place
// or with their files written behind.
TEST_P(KilledWriter, LeavesWholeFilesAndCursorsBehindTheirMessages) {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    std::mt19937 rng(4242);
    uint64_t ended_before = 0;  // the highest cursor a child reported as written
    int kills = 0;
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        std::string progress = tmp.file("progress" + std::to_string(round));
        // the child's variables in its own environment, never this process's
        std::vector<std::string> argv{"/usr/bin/env", std::string(kBatchCrashEnv) + "=" + dir};
        if (GetParam()) argv.push_back(std::string(kBehindEnv) + "=1");
        argv.push_back(exe);
        qvtest::ChildProcess child(argv, progress);
        const long want = std::uniform_int_distribution<long>(2, 8)(rng);
        ASSERT_TRUE(qvtest::wait_until([&] {
            std::string p = qvtest::read_file(progress);
            return std::count(p.begin(), p.end(), '\n') >= want;
        }, qvtest::kWaitMs));
        usleep(useconds_t(std::uniform_int_distribution<int>(0, 20000)(rng)));
        ASSERT_TRUE(child.running()) << "the writer ended on its own";
        ASSERT_EQ(kill(child.pid, SIGKILL), 0);
        int status = child.stop();
        ASSERT_TRUE(WIFSIGNALED(status));
        kills++;
        std::string p = qvtest::read_file(progress);
        if (!p.empty()) {
            std::string last = p.substr(0, p.size() - 1);
            last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
            ended_before = std::max<uint64_t>(ended_before, std::stoull(last));
        }

        auto ms = open_store(dir);
        ASSERT_TRUE(ms);
        for (const std::string &name : {std::string("convs.dat"), msgs_name(kConv), arch_name(kConv)})
            EXPECT_EQ(quorvane_msgstore_unreadable(ms.get(), name.c_str()), 0) << name << " torn";
        // a kill between an archive write and the message file's leaves the
        // trimmed messages live as well as archived: twins across the two,
        // never a gap and never a twin inside the archive
        std::vector<uint64_t> arch = archived_field(ms.get(), kConv, &quorvane_ms_msgrec::msg_id);
        EXPECT_EQ(std::set<uint64_t>(arch.begin(), arch.end()).size(), arch.size());
        std::vector<uint64_t> pos = positions(ms.get(), kConv);
        pos.erase(std::unique(pos.begin(), pos.end()), pos.end());
        ASSERT_FALSE(pos.empty());
        for (size_t i = 0; i < pos.size(); i++) ASSERT_EQ(pos[i], i + 1) << "a gap in what is held";
        const uint64_t cursor = quorvane_msgstore_sync_cursor(ms.get(), u8(kConv));
        EXPECT_LE(cursor, pos.back()) << "the cursor ran ahead of the messages";
        EXPECT_GE(cursor, ended_before) << "an ended batch was lost";
        EXPECT_GE(pos.back(), ended_before);
        EXPECT_LE(live(ms.get(), kConv).size(), kCrashCap);
    }
    EXPECT_EQ(kills, 20);
    EXPECT_GE(ended_before, 40 * kCrashBatch) << "too few batches ended to call this a crash test";
}
INSTANTIATE_TEST_SUITE_P(Ends, KilledWriter, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return std::string(i.param ? "Behind" : "InPlace"); });

// Writes behind: nothing of a batch is on disk when its end returns, all of
// it once write_behind did, in the order an in-place end writes.
TEST_F(Batch, BehindWritesNothingUntilAskedThenAll) {
    auto ms = open_store(dir);
    ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(kConv), u8(kKey)), 0);
    ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(kConv2), u8(kKey)), 0);
    quorvane_msgstore_batch_begin(ms.get());
    for (uint64_t i = 1; i <= 5; i++) ASSERT_EQ(add(ms.get(), kConv, text_msg(i, i)), 1);
    ASSERT_EQ(add(ms.get(), kConv2, text_msg(1, 1)), 1);
    quorvane_msgstore_note_cursor(ms.get(), u8(kConv), 5);
    ASSERT_EQ(quorvane_msgstore_batch_end_behind(ms.get()), 0);
    EXPECT_EQ(ids(live(ms.get(), kConv)), (std::vector<uint64_t>{1, 2, 3, 4, 5})) << "memory has it all at once";
    {
        auto other = open_store(dir);
        EXPECT_EQ(live(other.get(), kConv).size(), 0u);
        EXPECT_EQ(quorvane_msgstore_sync_cursor(other.get(), u8(kConv)), 0u);
    }
    ASSERT_EQ(quorvane_msgstore_write_behind(ms.get()), 0);
    quorvane_msgstore_settle(ms.get());
    auto other = open_store(dir);
    EXPECT_EQ(ids(live(other.get(), kConv)), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(ids(live(other.get(), kConv2)), (std::vector<uint64_t>{1}));
    EXPECT_EQ(quorvane_msgstore_sync_cursor(other.get(), u8(kConv)), 5u);
}

// A queued file that cannot be written stops those after it (the list never
// overtakes the messages) and is due again after settle; nothing is lost.
TEST_F(Batch, BehindFailedWriteIsDueAgainAndKeepsTheOrder) {
    const std::string block = file(msgs_name(kConv)) + ".tmp";
    auto ms = blocked_batch(block, 3, 0);
    ASSERT_EQ(quorvane_msgstore_batch_end_behind(ms.get()), 0);
    EXPECT_EQ(quorvane_msgstore_write_behind(ms.get()), -1);
    quorvane_msgstore_settle(ms.get());
    {
        auto other = open_store(dir);
        EXPECT_EQ(live(other.get(), kConv).size(), 0u);
        EXPECT_EQ(quorvane_msgstore_sync_cursor(other.get(), u8(kConv)), 0u) << "the list overtook its messages";
    }
    ASSERT_EQ(rmdir(block.c_str()), 0);
    quorvane_msgstore_batch_begin(ms.get());
    ASSERT_EQ(quorvane_msgstore_batch_end_behind(ms.get()), 0);
    ASSERT_EQ(quorvane_msgstore_write_behind(ms.get()), 0);
    quorvane_msgstore_settle(ms.get());
    auto other = open_store(dir);
    EXPECT_EQ(ids(live(other.get(), kConv)), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(quorvane_msgstore_sync_cursor(other.get(), u8(kConv)), 3u);
}

// Trimmed messages stay pending until their archive is on disk: a failed
// archive write keeps them for the next end instead of losing them.
TEST_F(Batch, BehindArchiveKeepsItsEntriesUntilWritten) {
    const std::string block = file(arch_name(kConv)) + ".tmp";
    auto ms = blocked_batch(block, 6);
    ASSERT_EQ(quorvane_msgstore_batch_end_behind(ms.get()), 0);
    EXPECT_EQ(quorvane_msgstore_write_behind(ms.get()), -1);
    quorvane_msgstore_settle(ms.get());
    EXPECT_EQ(positions(ms.get(), kConv), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6})) << "pending entries still held";
    ASSERT_EQ(rmdir(block.c_str()), 0);
    quorvane_msgstore_batch_begin(ms.get());
    ASSERT_EQ(quorvane_msgstore_batch_end_behind(ms.get()), 0);
    ASSERT_EQ(quorvane_msgstore_write_behind(ms.get()), 0);
    quorvane_msgstore_settle(ms.get());
    ms.reset();
    auto other = open_store(dir);
    EXPECT_EQ(positions(other.get(), kConv), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(quorvane_msgstore_sync_cursor(other.get(), u8(kConv)), 6u);
}

// Any other write waits for the queue and goes after it: a setting changed
// before write_behind ran finds the batch's files already on disk.
TEST_F(Batch, BehindQueueGoesBeforeAnyOtherWrite) {
    auto ms = open_store(dir);
    ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(kConv), u8(kKey)), 0);
    quorvane_msgstore_batch_begin(ms.get());
    for (uint64_t i = 1; i <= 3; i++) ASSERT_EQ(add(ms.get(), kConv, text_msg(i, i)), 1);
    quorvane_msgstore_note_cursor(ms.get(), u8(kConv), 3);
    ASSERT_EQ(quorvane_msgstore_batch_end_behind(ms.get()), 0);
    ASSERT_EQ(quorvane_msgstore_set_self_profile(ms.get(), "me", "about"), 0);
    auto other = open_store(dir);
    EXPECT_EQ(ids(live(other.get(), kConv)), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(quorvane_msgstore_sync_cursor(other.get(), u8(kConv)), 3u);
    EXPECT_EQ(quorvane_msgstore_write_behind(ms.get()), 0) << "nothing left to write";
}

// kConv capped at two live messages: 1..6 ended and written behind (1..4
// archived), then 7..10 in a batch whose end is captured and not yet written
// (5..8 are trimmed and wait in the queue's copy of the archive).
store_ptr archive_queued(const std::string &dir) {
    auto ms = open_store(dir);
    EXPECT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(kConv), u8(kKey)), 0);
    (void)quorvane_msgstore_set_msg_cap(ms.get(), 2);
    for (uint64_t first : {1, 7}) {
        quorvane_msgstore_batch_begin(ms.get());
        for (uint64_t i = first; i < first + (first == 1 ? 6 : 4); i++) EXPECT_EQ(add(ms.get(), kConv, text_msg(i, i)), 1);
        quorvane_msgstore_note_cursor(ms.get(), u8(kConv), first == 1 ? 6 : 10);
        EXPECT_EQ(quorvane_msgstore_batch_end_behind(ms.get()), 0);
        if (first == 1) {
            EXPECT_EQ(quorvane_msgstore_write_behind(ms.get()), 0);
            quorvane_msgstore_settle(ms.get());
        }
    }
    return ms;
}

std::vector<uint64_t> sorted(std::vector<uint64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// A writer killed after a batch's end copied its archive entries and before
// (or after) they were merged and written: reopened, the store holds every
// message once in the archive, with no gap, and a cursor no further than
// what is on disk.
TEST_F(Batch, BehindArchiveSurvivesAKillBetweenCaptureAndWrite) {
    struct Case {
        const char *name;
        bool write, settle;
        std::vector<uint64_t> archive;  // on disk after the kill
    };
    const Case cases[] = {
        {"killed after the capture", false, false, {1, 2, 3, 4}},
        {"killed after the write, before settle", true, false, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"killed after settle", true, true, {1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string d = tmp.file(std::string("kill-") + std::to_string(&c - cases));
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            auto ms = archive_queued(d);
            if (c.write && quorvane_msgstore_write_behind(ms.get()) != 0) _exit(3);
            if (c.settle) quorvane_msgstore_settle(ms.get());
            _exit(::testing::Test::HasFailure() ? 4 : 0);  // no close: as a kill leaves it
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
        auto ms = open_store(d);
        EXPECT_EQ(ids(archived(ms.get(), kConv)), c.archive);
        std::vector<uint64_t> pos = positions(ms.get(), kConv);
        pos.erase(std::unique(pos.begin(), pos.end()), pos.end());
        ASSERT_FALSE(pos.empty());
        for (size_t i = 0; i < pos.size(); i++) ASSERT_EQ(pos[i], i + 1) << "a gap in what is held";
        EXPECT_LE(quorvane_msgstore_sync_cursor(ms.get(), u8(kConv)), pos.back());
    }
}

// What the store does between a batch's end and the write of its files
// reads the archive that the queue is about to replace: it finds the queue
// written first, so no queued entry is lost, no deleted one comes back and
// none is listed twice.
TEST_F(Batch, BehindArchiveQueuedBeforeAnyOtherArchiveChange) {
    struct Case {
        const char *name;
        std::function<void(quorvane_msgstore *)> between;
        std::vector<uint64_t> held;  // archived and live, after write, settle and a reopen
    };
    auto del = [](uint64_t id) {
        return [id](quorvane_msgstore *ms) {
            EXPECT_GE(quorvane_msgstore_delete_msg(ms, u8(kConv), u8(kAlice), nullptr, id), 0);
        };
    };
    const std::vector<uint64_t> all = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const Case cases[] = {
        {"delete of an archived message", del(1), {2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"delete of a queued one", del(6), {1, 2, 3, 4, 5, 7, 8, 9, 10}},
        {"expiry of the first three", [](quorvane_msgstore *ms) {
             ASSERT_EQ(quorvane_msgstore_set_retention(ms, u8(kConv), 1), 0);
             (void)quorvane_msgstore_enforce_retention(ms, 1004 + QV_MS_DAY_MS);
         }, {4, 5, 6, 7, 8, 9, 10}},
        {"a scan of the archive", [&](quorvane_msgstore *ms) {
             EXPECT_EQ(sorted(ids(archived(ms, kConv))), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
         }, all},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string d = tmp.file(std::string("between-") + std::to_string(&c - cases));
        {
            auto ms = archive_queued(d);
            c.between(ms.get());
            EXPECT_EQ(quorvane_msgstore_write_behind(ms.get()), 0);
            // written and not settled: what is on disk is not pending as well
            const std::vector<uint64_t> arch = sorted(ids(archived(ms.get(), kConv)));
            EXPECT_EQ(std::set<uint64_t>(arch.begin(), arch.end()).size(), arch.size()) << "listed twice";
            quorvane_msgstore_settle(ms.get());
            EXPECT_EQ(sorted(ids(archived(ms.get(), kConv))), arch);
        }
        auto ms = open_store(d);
        std::vector<uint64_t> held = ids(archived(ms.get(), kConv));
        for (const auto &r : live(ms.get(), kConv))
            if (r.type != QV_MSG_DELETE) held.push_back(r.msg_id);
        EXPECT_EQ(sorted(held), c.held);
    }
}

// An archive on disk that does not open, met by a write behind the lock:
// written, the damaged file is kept aside and no longer counts as unusable;
// not written, the store learns at settle that it is unusable, and the
// trimmed messages stay held.
TEST_F(Batch, BehindArchiveFoundUnusableIsKeptAside) {
    const std::string damaged(80, 'x');
    for (const bool blocked : {false, true}) {
        SCOPED_TRACE(blocked ? "its write fails" : "written");
        const std::string d = tmp.file(blocked ? "unusable-blocked" : "unusable");
        auto ms = open_store(d);
        ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(kConv), u8(kKey)), 0);
        (void)quorvane_msgstore_set_msg_cap(ms.get(), 2);
        const std::string arch = d + "/" + arch_name(kConv);
        qvtest::write_file(arch, damaged);
        if (blocked) {
            ASSERT_EQ(mkdir((arch + ".tmp").c_str(), 0700), 0);
        }
        quorvane_msgstore_batch_begin(ms.get());
        for (uint64_t i = 1; i <= 5; i++) ASSERT_EQ(add(ms.get(), kConv, text_msg(i, i)), 1);
        ASSERT_EQ(quorvane_msgstore_batch_end_behind(ms.get()), 0);
        EXPECT_EQ(quorvane_msgstore_write_behind(ms.get()), blocked ? -1 : 0);
        quorvane_msgstore_settle(ms.get());
        std::vector<std::string> asides;
        for (const std::string &n : qvtest::names_in(d))
            if (n.rfind(arch_name(kConv) + ".unread-", 0) == 0) asides.push_back(n);
        EXPECT_EQ(quorvane_msgstore_unreadable(ms.get(), arch_name(kConv).c_str()), blocked ? 1 : 0);
        if (blocked) {
            EXPECT_TRUE(asides.empty());
            EXPECT_EQ(qvtest::read_file(arch), damaged) << "replaced although its write failed";
            EXPECT_EQ(positions(ms.get(), kConv), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
            continue;
        }
        ASSERT_EQ(asides.size(), 1u);
        EXPECT_EQ(qvtest::read_file(d + "/" + asides[0]), damaged);
        ms.reset();
        auto other = open_store(d);
        EXPECT_EQ(ids(archived(other.get(), kConv)), (std::vector<uint64_t>{1, 2, 3}));
    }
}

}  // namespace

namespace {

// The session states and prekeys a store gives back, as its readers see them.
struct KeyView {
    std::string a, c, prev_a, prekeys;  // "" missing
    uint64_t prev_value = 0;
    bool has_a = false, has_b = false, has_c = false;
    std::set<bytes> devices;
    bool operator==(const KeyView &) const = default;
};

void PrintTo(const KeyView &v, std::ostream *os) {
    *os << "{a " << v.a.size() << " B, c " << v.c.size() << " B, set aside " << v.prev_a.size() << " B at " << v.prev_value
        << ", prekeys " << v.prekeys.size() << " B, has a/b/c " << v.has_a << v.has_b << v.has_c << ", devices";
    for (const bytes &d : v.devices) *os << " " << qvtest::hex(d).substr(0, 4);
    *os << "}";
}

const bytes kDevA = filled(32, 0xa1), kDevB = filled(32, 0xb2), kDevC = filled(32, 0xc3);

KeyView key_view(quorvane_msgstore *ms) {
    KeyView v;
    std::string buf(4096, '\0');
    auto *b = reinterpret_cast<uint8_t *>(buf.data());
    v.a.assign(buf.data(), quorvane_msgstore_get_ratchet(ms, u8(kConv), u8(kDevA), b, buf.size()));
    v.c.assign(buf.data(), quorvane_msgstore_get_ratchet(ms, u8(kConv), u8(kDevC), b, buf.size()));
    v.prev_a.assign(buf.data(), quorvane_msgstore_get_ratchet_prev(ms, u8(kConv), u8(kDevA), 0, &v.prev_value, b, buf.size()));
    v.prekeys.assign(buf.data(), quorvane_msgstore_get_prekeys(ms, b, buf.size()));
    v.has_a = quorvane_msgstore_has_ratchet(ms, u8(kConv), u8(kDevA)) == 1;
    v.has_b = quorvane_msgstore_has_ratchet(ms, u8(kConv), u8(kDevB)) == 1;
    v.has_c = quorvane_msgstore_has_ratchet(ms, u8(kConv), u8(kDevC)) == 1;
    uint8_t devs[8][32];
    const size_t n = quorvane_msgstore_ratchet_devices(ms, u8(kConv), devs, 8);
    for (size_t i = 0; i < n && i < 8; i++) v.devices.insert(bytes(reinterpret_cast<const char *>(devs[i]), 32));
    if (n > 8) v.devices.insert("more than eight");
    // the whole store's listing tells the same of this conversation
    std::set<bytes> listed;
    for (const quorvane_ms_ratchet_file &f : quorvane_msgstore_ratchet_files(ms))
        if (bytes(reinterpret_cast<const char *>(f.conv), 16) == kConv) listed.insert(bytes(reinterpret_cast<const char *>(f.device), 32));
    if (n <= 8 && listed != v.devices) v.devices.insert("the store's listing differs");
    return v;
}

// Holds the first write of one file, once armed, until released.
struct FileHold {
    std::string path;
    std::mutex m;
    std::condition_variable cv;
    bool held = false, released = false;
    static void hook(const char *p, void *user) {
        auto *h = static_cast<FileHold *>(user);
        std::unique_lock<std::mutex> g(h->m);
        if (h->held || h->path != p) return;
        h->held = true;
        h->cv.notify_all();
        h->cv.wait(g, [&] { return h->released; });
    }
    bool wait_held() {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(60), [&] { return held; });
    }
    void release() {
        std::lock_guard<std::mutex> g(m);
        released = true;
        cv.notify_all();
    }
};

}  // namespace

// Session states and prekeys changed while capturing (a state replaced, one
// removed, one new, an older state set aside, a prekey set) are what every
// read-back finds at once: the states, whether one exists, the devices the
// directory lists. They come from the queue's copy and write nothing, so a
// read-back under the caller's lock never waits for the disk: another store
// opened on the directory still finds the old files until write_behind, and
// the new ones after it. A read-back that comes while the queue is being
// written finds the change too.
TEST_F(Batch, BehindReadBacksFindTheQueueAndWriteNothing) {
    const bytes old_state = filled(40, 1), new_state = filled(48, 2), set_aside = filled(44, 3), prekeys = filled(64, 4);
    KeyView before, after;
    before.a = old_state;
    before.has_a = before.has_b = true;
    before.devices = {kDevA, kDevB};
    after.a = after.c = new_state;
    after.prev_a = set_aside;
    after.prev_value = 9;
    after.prekeys = prekeys;
    after.has_a = after.has_c = true;
    after.devices = {kDevA, kDevC};

    for (const bool in_flight : {false, true}) {
        SCOPED_TRACE(in_flight ? "read while the queue is being written" : "read while queued");
        qvtest::TempDir t;
        const std::string d = t.file("msgstore");
        auto ms = open_store(d);
        ASSERT_EQ(quorvane_msgstore_put_ratchet(ms.get(), u8(kConv), u8(kDevA), u8(old_state), old_state.size()), 0);
        ASSERT_EQ(quorvane_msgstore_put_ratchet(ms.get(), u8(kConv), u8(kDevB), u8(old_state), old_state.size()), 0);
        ASSERT_EQ(key_view(ms.get()), before);

        ASSERT_EQ(quorvane_msgstore_capture_begin(ms.get()), 0);
        ASSERT_EQ(quorvane_msgstore_put_ratchet(ms.get(), u8(kConv), u8(kDevA), u8(new_state), new_state.size()), 0);
        ASSERT_EQ(quorvane_msgstore_drop_ratchet(ms.get(), u8(kConv), u8(kDevB)), 0);
        ASSERT_EQ(quorvane_msgstore_put_ratchet(ms.get(), u8(kConv), u8(kDevC), u8(new_state), new_state.size()), 0);
        ASSERT_EQ(quorvane_msgstore_put_ratchet_prev(ms.get(), u8(kConv), u8(kDevA), 0, 9, u8(set_aside), set_aside.size()), 0);
        ASSERT_EQ(quorvane_msgstore_put_prekeys(ms.get(), u8(prekeys), prekeys.size()), 0);
        EXPECT_EQ(key_view(ms.get()), after) << "under the lock";
        quorvane_msgstore_capture_end(ms.get());
        EXPECT_EQ(key_view(open_store(d).get()), before) << "a read-back wrote the queue";

        if (!in_flight) {
            EXPECT_EQ(key_view(ms.get()), after);
            ASSERT_EQ(quorvane_msgstore_write_behind(ms.get()), 0);
        } else {
            // the first queued file is held inside its write on another
            // thread; the read-back comes from a third one
            FileHold hold;
            hold.path = d + "/r_" + hexs(kConv) + "_" + hexs(kDevA) + ".dat";
            quorvane_msgstore_test_write_hook(FileHold::hook, &hold);
            int written = -2;
            std::thread writer([&] { written = quorvane_msgstore_write_behind(ms.get()); });
            const bool held = hold.wait_held();
            KeyView seen;
            std::thread reader([&] { seen = key_view(ms.get()); });
            hold.release();
            reader.join();
            writer.join();
            quorvane_msgstore_test_write_hook(nullptr, nullptr);
            ASSERT_TRUE(held) << "the queue's first file was never written";
            EXPECT_EQ(seen, after);
            ASSERT_EQ(written, 0);
        }
        quorvane_msgstore_settle(ms.get());
        EXPECT_EQ(key_view(ms.get()), after);
        EXPECT_EQ(key_view(open_store(d).get()), after) << "on disk";
    }
}

namespace {

// Every file of the directory with a digest of its bytes: what a step
// wrote, if anything (a write seals with a fresh salt, so any rewrite shows).
std::map<std::string, size_t> files_of(const std::string &d) {
    std::map<std::string, size_t> out;
    for (const std::string &n : qvtest::names_in(d)) out[n] = std::hash<std::string>{}(qvtest::read_file(d + "/" + n));
    return out;
}

std::string ratchet_name(const bytes &conv, const bytes &dev) { return "r_" + hexs(conv) + "_" + hexs(dev) + ".dat"; }

// How a write is made to fail on a real filesystem, and undone. The process
// runs as root in CI, so a mode cannot refuse it.
struct WriteFault {
    const char *name;
    std::function<bool(const std::string &dir)> make, undo;
};

rlimit g_fsize{};

const WriteFault kWriteFaults[] = {
    // the disk takes no more bytes: every write fails with EFBIG, as a full
    // disk fails with ENOSPC, after the temporary file was created
    {"no byte may be written",
     [](const std::string &) {
         signal(SIGXFSZ, SIG_IGN);
         if (getrlimit(RLIMIT_FSIZE, &g_fsize) != 0) return false;
         rlimit none = g_fsize;
         none.rlim_cur = 0;
         return setrlimit(RLIMIT_FSIZE, &none) == 0;
     },
     [](const std::string &) { return setrlimit(RLIMIT_FSIZE, &g_fsize) == 0; }},
    // the session file's temporary name is taken by a directory
    {"the session file's temporary name is a directory",
     [](const std::string &d) { return mkdir((d + "/" + ratchet_name(kConv, kDevA) + ".tmp").c_str(), 0700) == 0; },
     [](const std::string &d) { return rmdir((d + "/" + ratchet_name(kConv, kDevA) + ".tmp").c_str()) == 0; }},
};

enum KeyStep : int {
    KEYS_OK = 0, KEYS_SETUP, KEYS_FAULT, KEYS_FIRST_TRY, KEYS_SECOND_TRY, KEYS_READ_BACK, KEYS_OVERTAKEN,
    KEYS_IN_PLACE, KEYS_UNDO, KEYS_RETRY, KEYS_STILL_QUEUED,
};
const char *const kKeyStepText[] = {
    "", "set-up", "the fault could not be made", "the first write did not fail", "the second try did not fail (the failed file left the queue)",
    "a read-back did not find the queued states", "a file after the failed one reached the disk ahead of it",
    "a write in place overtook the stuck queue", "the fault could not be undone", "the retry did not land", "files stayed queued after the retry",
};

// The child: a session state replaced and a prekey set queued behind the
// lock, their writes failing; retried; ends without close, as a crash would.
int key_fault_child(const std::string &d, const WriteFault &fault, const KeyView &before, const KeyView &after) {
    auto ms = open_store(d);
    const bytes old_state = filled(40, 1), new_state = filled(48, 2), newer = filled(52, 5), prekeys = filled(64, 4);
    if (!ms || quorvane_msgstore_put_ratchet(ms.get(), u8(kConv), u8(kDevA), u8(old_state), old_state.size()) != 0 ||
        key_view(ms.get()) != before || quorvane_msgstore_capture_begin(ms.get()) != 0 ||
        quorvane_msgstore_put_ratchet(ms.get(), u8(kConv), u8(kDevA), u8(new_state), new_state.size()) != 0 ||
        quorvane_msgstore_put_prekeys(ms.get(), u8(prekeys), prekeys.size()) != 0)
        return KEYS_SETUP;
    quorvane_msgstore_capture_end(ms.get());
    if (!fault.make(d)) return KEYS_FAULT;
    if (quorvane_msgstore_write_behind(ms.get()) != -1) return KEYS_FIRST_TRY;
    quorvane_msgstore_settle(ms.get());
    if (quorvane_msgstore_write_behind(ms.get()) != -1) return KEYS_SECOND_TRY;
    quorvane_msgstore_settle(ms.get());
    if (key_view(ms.get()) != after) return KEYS_READ_BACK;
    if (key_view(open_store(d).get()) != before) return KEYS_OVERTAKEN;
    if (quorvane_msgstore_put_ratchet(ms.get(), u8(kConv), u8(kDevA), u8(newer), newer.size()) != -1) return KEYS_IN_PLACE;
    if (!fault.undo(d)) return KEYS_UNDO;
    if (quorvane_msgstore_write_behind(ms.get()) != 0) return KEYS_RETRY;
    quorvane_msgstore_settle(ms.get());
    if (quorvane_msgstore_behind_queued(ms.get()) != 0) return KEYS_STILL_QUEUED;
    _exit(KEYS_OK);
}

}  // namespace

// Key files queued behind the lock whose write fails (no byte may be
// written, or the name is taken) hold keys that exist nowhere else: the
// failed file stays queued, and every file after it waits behind it, try
// after try, while read-backs find the queued states; a write in place is
// refused rather than overtake it. Once the disk takes writes again the next
// try lands, and a store opened after the process died finds the new states.
TEST_F(Batch, BehindKeyFilesThatCannotBeWrittenStayQueuedUntilTheyLand) {
    KeyView before, after;
    before.a = filled(40, 1);
    before.has_a = true;
    before.devices = {kDevA};
    after = before;
    after.a = filled(48, 2);
    after.prekeys = filled(64, 4);
    for (const WriteFault &fault : kWriteFaults) {
        SCOPED_TRACE(fault.name);
        const std::string d = tmp.file(std::string("keys-") + std::to_string(&fault - kWriteFaults));
        const pid_t pid = fork();  // the file-size limit is the whole process's
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(key_fault_child(d, fault, before, after));
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        const int step = WEXITSTATUS(status);
        ASSERT_EQ(step, KEYS_OK) << (step > KEYS_OK && step <= KEYS_STILL_QUEUED ? kKeyStepText[step] : "unknown exit");
        EXPECT_EQ(key_view(open_store(d).get()), after) << "reopened after the retry";
    }
}

// The archive scan and a revoked device's session removal, while capturing,
// read what the queue will leave (its archive entries, its session states
// and removals) and write nothing: the directory is as it was until
// write_behind, and after it holds what they saw.
TEST_F(Batch, BehindArchiveScanAndDeviceRemovalFindTheQueueAndWriteNothing) {
    // the archive: 1..4 stored, 5..8 queued to merge
    {
        const std::string d = tmp.file("scan");
        auto ms = archive_queued(d);
        const auto on_disk = files_of(d);
        const std::vector<uint64_t> all = {1, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_EQ(ids(archived(ms.get(), kConv)), all);
        EXPECT_EQ(files_of(d), on_disk) << "the scan wrote the queue";
        ASSERT_EQ(quorvane_msgstore_write_behind(ms.get()), 0);
        EXPECT_EQ(ids(archived(ms.get(), kConv)), all) << "written, not settled: none comes twice";
        quorvane_msgstore_settle(ms.get());
        EXPECT_EQ(ids(archived(ms.get(), kConv)), all);
        EXPECT_EQ(ids(archived(open_store(d).get(), kConv)), all);
    }
    // device A's sessions: one stored with a state set aside, one queued
    // new in another conversation; device B's stays
    {
        const std::string d = tmp.file("revoked");
        const bytes state = filled(40, 1);
        auto ms = open_store(d);
        ASSERT_EQ(quorvane_msgstore_put_ratchet(ms.get(), u8(kConv), u8(kDevA), u8(state), state.size()), 0);
        ASSERT_EQ(quorvane_msgstore_put_ratchet(ms.get(), u8(kConv), u8(kDevB), u8(state), state.size()), 0);
        ASSERT_EQ(quorvane_msgstore_put_ratchet_prev(ms.get(), u8(kConv), u8(kDevA), 0, 9, u8(state), state.size()), 0);
        ASSERT_EQ(quorvane_msgstore_capture_begin(ms.get()), 0);
        ASSERT_EQ(quorvane_msgstore_put_ratchet(ms.get(), u8(kConv2), u8(kDevA), u8(state), state.size()), 0);
        const auto on_disk = files_of(d);
        EXPECT_EQ(quorvane_msgstore_drop_ratchet_device(ms.get(), u8(kDevA)), 3);
        EXPECT_EQ(files_of(d), on_disk) << "the removal wrote the queue";
        EXPECT_EQ(quorvane_msgstore_has_ratchet(ms.get(), u8(kConv), u8(kDevA)), 0);
        EXPECT_EQ(quorvane_msgstore_has_ratchet(ms.get(), u8(kConv2), u8(kDevA)), 0);
        EXPECT_EQ(quorvane_msgstore_has_ratchet(ms.get(), u8(kConv), u8(kDevB)), 1);
        EXPECT_EQ(quorvane_msgstore_drop_ratchet_device(ms.get(), u8(kDevA)), 0) << "removals queued already count as done";
        quorvane_msgstore_capture_end(ms.get());
        ASSERT_EQ(quorvane_msgstore_write_behind(ms.get()), 0);
        quorvane_msgstore_settle(ms.get());
        EXPECT_EQ(qvtest::names_in(d), std::vector<std::string>{ratchet_name(kConv, kDevB)});
    }
}

namespace {

// An edit of the archive made under a caller's lock, and how that lock ends.
struct ArchiveEdit {
    const char *name;
    bool batch;  // made inside an open batch (the pump's) rather than while a pass captures
    std::function<void(quorvane_msgstore *)> edit;
    std::vector<uint64_t> archive, live;  // what it leaves
};

// kConv capped at two live messages, 1..6 written in place (1..4 in the
// archive), a retention of one day, and a change queued behind the lock and
// not yet written, as a pass leaves one before its next command.
store_ptr archive_with_queue(const std::string &d) {
    auto ms = open_store(d);
    EXPECT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(kConv), u8(kKey)), 0);
    (void)quorvane_msgstore_set_msg_cap(ms.get(), 2);
    for (uint64_t i = 1; i <= 6; i++) EXPECT_EQ(add(ms.get(), kConv, text_msg(i, i)), 1);
    EXPECT_EQ(quorvane_msgstore_set_retention(ms.get(), u8(kConv), 1), 0);
    EXPECT_EQ(quorvane_msgstore_capture_begin(ms.get()), 0);
    EXPECT_EQ(quorvane_msgstore_set_self_profile(ms.get(), "me", "about"), 0);
    quorvane_msgstore_capture_end(ms.get());
    return ms;
}

// The edit made under the lock, as the worker makes it: inside a capture,
// or inside a batch whose end is captured.
void edit_under_lock(quorvane_msgstore *ms, const ArchiveEdit &e) {
    if (e.batch) quorvane_msgstore_batch_begin(ms);
    else EXPECT_EQ(quorvane_msgstore_capture_begin(ms), 0);
    e.edit(ms);
    if (e.batch) EXPECT_EQ(quorvane_msgstore_batch_end_behind(ms), 0);
    else quorvane_msgstore_capture_end(ms);
}

void count_write(const char *, void *user) { ++*static_cast<std::atomic<int> *>(user); }

}  // namespace

// Deleting an archived message, expiring archived ones and a send that pushes
// one into the archive, under the caller's lock: the lock is never held for
// the archive's read, merge or write, nor for the queue before it, so the
// directory is untouched until write_behind; readers meanwhile see the edit
// (the scan applies the queued cut); after the write, and in a store opened
// afresh, it is on disk. A writer killed before write_behind leaves the store
// as it was before the edit, whole.
TEST_F(Batch, BehindArchiveEditsLeaveTheDiskToTheWriteBehind) {
    auto del = [](uint64_t id) {
        return [id](quorvane_msgstore *ms) {
            EXPECT_EQ(quorvane_msgstore_delete_msg(ms, u8(kConv), u8(kAlice), nullptr, id), 0) << "an archived one";
        };
    };
    const ArchiveEdit cases[] = {
        {"a deletion while a pass captures", false, del(2), {1, 3, 4}, {5, 6}},
        {"a deletion inside the pump's batch", true, del(2), {1, 3, 4}, {5, 6}},
        {"expiry while a pass captures", false,
         [](quorvane_msgstore *ms) { (void)quorvane_msgstore_enforce_retention(ms, 1004 + QV_MS_DAY_MS); }, {4}, {5, 6}},
        {"expiry inside the pump's batch", true,
         [](quorvane_msgstore *ms) { (void)quorvane_msgstore_enforce_retention(ms, 1004 + QV_MS_DAY_MS); }, {4}, {5, 6}},
        {"a send at the cap while a pass captures", false,
         [](quorvane_msgstore *ms) { EXPECT_EQ(add(ms, kConv, text_msg(7, 7)), 1); }, {1, 2, 3, 4, 5}, {6, 7}},
    };
    for (const ArchiveEdit &e : cases) {
        SCOPED_TRACE(e.name);
        const std::string d = tmp.file(std::string("edit-") + std::to_string(&e - cases));
        const std::string killed = d + "-killed";
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            auto ms = archive_with_queue(killed);
            edit_under_lock(ms.get(), e);
            _exit(::testing::Test::HasFailure() ? 3 : 0);  // no write, no close: as a kill leaves it
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        {
            auto before = open_store(killed);
            EXPECT_EQ(sorted(ids(archived(before.get(), kConv))), (std::vector<uint64_t>{1, 2, 3, 4})) << "killed before the write";
            EXPECT_EQ(ids(live(before.get(), kConv)), (std::vector<uint64_t>{5, 6})) << "killed before the write";
        }

        auto ms = archive_with_queue(d);
        const auto on_disk = files_of(d);
        std::atomic<int> writes{0};
        quorvane_msgstore_test_write_hook(count_write, &writes);
        edit_under_lock(ms.get(), e);
        quorvane_msgstore_test_write_hook(nullptr, nullptr);
        EXPECT_EQ(writes.load(), 0) << "a file was written under the lock";
        EXPECT_EQ(files_of(d), on_disk) << "the directory changed under the lock";
        EXPECT_EQ(sorted(ids(archived(ms.get(), kConv))), e.archive) << "read while queued";
        EXPECT_EQ(ids(live(ms.get(), kConv)), e.live);
        EXPECT_EQ(files_of(d), on_disk) << "the reads wrote the queue";

        ASSERT_EQ(quorvane_msgstore_write_behind(ms.get()), 0);
        EXPECT_EQ(sorted(ids(archived(ms.get(), kConv))), e.archive) << "written, not settled";
        quorvane_msgstore_settle(ms.get());
        EXPECT_EQ(sorted(ids(archived(ms.get(), kConv))), e.archive) << "settled";
        EXPECT_EQ(quorvane_msgstore_behind_queued(ms.get()), 0u);
        ms.reset();
        auto other = open_store(d);
        EXPECT_EQ(sorted(ids(archived(other.get(), kConv))), e.archive) << "reopened";
        EXPECT_EQ(ids(live(other.get(), kConv)), e.live) << "reopened";
    }
}
