// Message store: messages, reactions, trimming into the archive and retention,
// with the message files of every older version; histories learned again after
// the conversation list was lost, through failed calls, allocations and kills.
#include "msgstore_fixture.h"

namespace {

/* ---- messages ------------------------------------------------------------------ */

using mstest::make_rec;
using mstest::msg_in;

// Two distinct 16-byte authors used throughout; kAlice is the default author of text_msg below, so
// most cases name only an id and a position.
const bytes kAlice = filled(16, 0x61), kBob = filled(16, 0x71);

using mstest::add;

// Only adds the kAlice default to mstest::text_msg. A position of 0 makes an unplaced message,
// which the store puts at the end of the list; InsertInPositionOrderAndDuplicates traces that
// rule.
msg_in text_msg(uint64_t id, uint64_t position, const bytes &author = kAlice) { return mstest::text_msg(id, position, author); }

// Message ids in list order.
std::vector<uint64_t> ids_of(quorvane_msgstore *ms, const bytes &conv) {
    // Asks msg_at for index 0, 1, 2 and so on, and stops at the first index it refuses, so an
    // empty or unknown conversation gives an empty vector rather than an error.
    std::vector<uint64_t> out;
    auto r = std::make_unique<quorvane_ms_msgrec>();
    for (size_t i = 0; quorvane_msgstore_msg_at(ms, u8(conv), i, r.get()) == 0; i++) out.push_back(r->msg_id);
    return out;
}

// Copies every archived record, text included, through the scan's callback; used where a case
// checks fields other than the id.
std::vector<quorvane_ms_msgrec> scan(quorvane_msgstore *ms, const bytes &conv) {
    std::vector<quorvane_ms_msgrec> out;
    size_t n = quorvane_msgstore_archive_scan(ms, u8(conv), [](void *u, const quorvane_ms_msgrec *r) {
        static_cast<std::vector<quorvane_ms_msgrec> *>(u)->push_back(*r);
    }, &out);
    // The scan's return value must equal the number of records the callback actually received, so
    // a count that runs ahead of what was handed over fails the calling test.
    EXPECT_EQ(n, out.size());
    return out;
}

// Ids only: a full archive is 20,000 records, and a copy of each whole
// record would spend the case on copying text.
std::vector<uint64_t> archive_ids(quorvane_msgstore *ms, const bytes &conv) {
    return mstest::archived_field(ms, conv, &quorvane_ms_msgrec::msg_id);
}

// Every Messages case starts with the store open on the fixture's directory and conversation c put
// under a fixed key. The base fixture is constructed before these members, so its id and dir are
// ready when ms opens.
class Messages : public Msgstore {
  protected:
    const bytes c = id.conv;
    store_ptr ms = open_store(dir);
    void SetUp() override { ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(c), u8(filled(32, 7))), 0); }
    // The old store is released first, so it is closed before a new one opens the same directory
    // and reads back what was written; a check after this proves a state was stored, not merely
    // held in memory.
    void reopen() {
        ms.reset();
        ms = open_store(dir);
    }
};

// Message files of every version load with zeros for what they lack, and the
// first change writes the newest version.
TEST_F(Msgstore, MessageFileOfEveryVersionLoadsAndIsRewritten) {
    // Each version from 2 to 9 gets its own directory, the same conversation list and that
    // version's message file from the test data. The expected values switch on v as fields appear:
    // reactions from 3, edited from 4, the author's device from 5, the reaction's device from 6,
    // send status from 7, position from 8 and marks from 9. An older file must read zero for each
    // field it lacks.
    for (int v = 2; v <= 9; v++) {
        SCOPED_TRACE(v);
        std::string sub = tmp.file("mv" + std::to_string(v));
        ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
        copy_file(kData + "convs-22.dat", sub + "/convs.dat");
        copy_file(kData + "msgs-" + std::to_string(v) + ".dat", sub + "/" + msgs_name(kA));
        const bytes original = qvtest::read_file(sub + "/" + msgs_name(kA));
        // Runs three times on the same data: after the first open with 3 messages, after the add
        // with 4, and after reopening the rewritten file with 4. Indices 0 to 2 must read the same
        // each time, which holds because the added message sorts after them.
        auto check = [&](quorvane_msgstore *ms, size_t count) {
            ASSERT_EQ(quorvane_msgstore_msg_count(ms, u8(kA)), count);
            EXPECT_EQ(quorvane_msgstore_mark_count(ms, u8(kA)), v >= 9 ? 4u : 0u);
            EXPECT_EQ(quorvane_msgstore_unreadable(ms, msgs_name(kA).c_str()), 0);
            auto r = std::make_unique<quorvane_ms_msgrec>();
            ASSERT_EQ(quorvane_msgstore_msg_at(ms, u8(kA), 0, r.get()), 0);
            EXPECT_EQ(raw(r->conv_id, 16), kA);
            EXPECT_EQ(raw(r->author, 16), kAlice);
            EXPECT_EQ(r->msg_id, 1u);
            EXPECT_EQ(r->time, 1000u);
            EXPECT_EQ(r->type, 1);
            EXPECT_STREQ(r->text, "hello");
            EXPECT_EQ(r->edited, v >= 4 ? 1 : 0);
            // From version 5 the device is the 32-byte value dev used below; before that the field
            // reads as all zeros.
            EXPECT_EQ(raw(r->author_device, 32), v >= 5 ? filled(32, 0x62) : filled(32, 0));
            EXPECT_EQ(r->position, v >= 8 ? 100u : 0u);
            ASSERT_EQ(quorvane_msgstore_msg_at(ms, u8(kA), 1, r.get()), 0);
            EXPECT_EQ(r->text_len, 0u);
            EXPECT_EQ(r->send_status, v >= 7 ? 2 : 0);
            EXPECT_EQ(r->position, v >= 8 ? 200u : 0u);
            // The third message has type 4 and a 300-byte text, so a text longer than a few bytes
            // must load whole.
            ASSERT_EQ(quorvane_msgstore_msg_at(ms, u8(kA), 2, r.get()), 0);
            EXPECT_EQ(r->type, 4);
            EXPECT_EQ(r->text_len, 300u);
            EXPECT_EQ(std::string(r->text), std::string(300, 'f'));
            quorvane_ms_reaction_count rc[4];
            const bytes dev = filled(32, 0x62);
            // Reactions on message 1 as shown on device dev, with kBob as the viewer: from version
            // 3 there is one name, counted once and marked as the viewer's own.
            ASSERT_EQ(quorvane_msgstore_reactions(ms, u8(kA), u8(kAlice), u8(dev), 1, u8(kBob), rc, 4), v >= 3 ? 1u : 0u);
            if (v >= 3) {
                EXPECT_STREQ(rc[0].name, "thumbs_up");
                EXPECT_EQ(rc[0].count, 1u);
                EXPECT_EQ(rc[0].mine, 1u);
            }
            // a reaction recorded with the device counts only for that device
            EXPECT_EQ(quorvane_msgstore_reactions(ms, u8(kA), u8(kAlice), nullptr, 1, nullptr, rc, 4),
                      v >= 3 && v < 6 ? 1u : 0u);
            // Message 3 carries a reaction whose name is 32 characters;
            // ReactionsStoredOnceAndCounted shows that 33 is refused, so this is the longest name,
            // and it must load whole in every version from 3.
            EXPECT_EQ(quorvane_msgstore_reactions(ms, u8(kA), u8(kAlice), nullptr, 3, nullptr, rc, 4), v >= 3 ? 1u : 0u);
            if (v >= 3) {
                EXPECT_EQ(std::string(rc[0].name), std::string(32, 'x'));
            }
        };
        {
            // Opened, checked, closed and compared with the original bytes, then opened again, so
            // the add below is the first thing that writes the file.
            auto ms = open_store(sub);
            check(ms.get(), 3);
            ms.reset();
            EXPECT_EQ(qvtest::read_file(sub + "/" + msgs_name(kA)), original) << "opening rewrote it";
            ms = open_store(sub);
            // Message 4 comes from kBob at position 0, so it goes to the end of the list as index
            // 3; the three old records keep their places and the same check runs with a count of
            // 4.
            ASSERT_EQ(add(ms.get(), kA, text_msg(4, 0, kBob)), 1);
            EXPECT_EQ(quorvane_msgstore_conv_hidden(ms.get(), u8(kA)), 0) << "a new message shows the conversation";
            check(ms.get(), 4);
        }
        // No aside named after the message file was made: an older version is read, not treated as
        // unusable.
        EXPECT_TRUE(names_in(sub, msgs_name(kA) + ".unread-").empty());
        // The test script parses the rewritten file on its own, so the checks below see what is on
        // disk rather than what the store holds in memory.
        fields f = script_describe("msgs", sub + "/" + msgs_name(kA));
        EXPECT_EQ(f["version"], std::to_string(QV_MS_MSGS_VERSION));
        EXPECT_EQ(f["count"], "4");
        EXPECT_EQ(f["marks"], v >= 9 ? "4" : "0");
        EXPECT_EQ(f["floors"], "0");
        EXPECT_EQ(f["complete"], "1");
        // Both stored reactions, on messages 1 and 3, are carried into the new version.
        EXPECT_EQ(f["reactions"], v >= 3 ? "2" : "0");
        EXPECT_EQ(f["m0.edited"], v >= 4 ? "1" : "0");
        EXPECT_EQ(f["m1.status"], v >= 7 ? "2" : "0");
        EXPECT_EQ(f["m1.position"], v >= 8 ? "200" : "0");
        EXPECT_EQ(f["m3.author"], hex(kBob));
        EXPECT_EQ(f["m3.text"], hex("m4"));
        if (v >= 3) {
            // From version 6 reaction 0 keeps its recorded device; older reactions had none and
            // are written with an all-zero device, which is why the device-less query above counts
            // message 1's reaction only before version 6.
            EXPECT_EQ(f["r0.device"], v >= 6 ? hex(filled(32, 0x62)) : hex(filled(32, 0)));
        }
        auto ms = open_store(sub);
        check(ms.get(), 4);
        EXPECT_EQ(quorvane_msgstore_conv_hidden(ms.get(), u8(kA)), 0);
    }
}

// Each step adds one message and gives the expected result and the whole list after it. Steps
// depend on one another: an equal position goes after the held one (7 at 20 lands after 2 at 20),
// position 0 counts as lower than any and goes to the end, and a second add of a held message
// returns 0.
TEST_F(Messages, InsertInPositionOrderAndDuplicates) {
    struct Step {
        const char *what;
        msg_in m;
        int result;
        std::vector<uint64_t> order;
    } steps[] = {
        {"10", text_msg(1, 10), 1, {1}},
        {"30", text_msg(3, 30), 1, {1, 3}},
        {"20", text_msg(2, 20), 1, {1, 2, 3}},
        {"25 between 20 and 30", text_msg(4, 25), 1, {1, 2, 4, 3}},
        {"5 at the front", text_msg(5, 5), 1, {5, 1, 2, 4, 3}},
        {"equal position after the held one", text_msg(7, 20), 1, {5, 1, 2, 7, 4, 3}},
        {"duplicate", text_msg(4, 25), 0, {5, 1, 2, 7, 4, 3}},
        {"duplicate without position", text_msg(4, 0), 0, {5, 1, 2, 7, 4, 3}},
        {"0 at the end", text_msg(6, 0), 1, {5, 1, 2, 7, 4, 3, 6}},
        {"after a position-0 message, which counts as lower", text_msg(8, 40), 1, {5, 1, 2, 7, 4, 3, 6, 8}},
        {"unplaced message gets its position", text_msg(6, 22), 0, {5, 1, 2, 7, 6, 4, 3, 8}},
        {"a placed one keeps its position", text_msg(6, 1), 0, {5, 1, 2, 7, 6, 4, 3, 8}},
        {"same id from another author", text_msg(5, 6, kBob), 1, {5, 5, 1, 2, 7, 6, 4, 3, 8}},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        uint32_t rev = quorvane_msgstore_conv_revision(ms.get(), u8(c));
        EXPECT_EQ(add(ms.get(), c, s.m), s.result);
        EXPECT_EQ(ids_of(ms.get(), c), s.order);
        // The revision changes for every add that returned 1, and for the one step whose name
        // contains "gets": message 6, held unplaced, takes position 22 and moves between 7 (at 20)
        // and 4 (at 25), though the add returns 0. A duplicate of a message that already has a
        // position, or one given without a position, leaves the revision alone.
        EXPECT_EQ(quorvane_msgstore_conv_revision(ms.get(), u8(c)) != rev, s.result == 1 || strstr(s.what, "gets"));
    }
    // the same id and author from another device is another message
    msg_in other = text_msg(1, 11);
    // Same id and author as the first message, but a device other than the default makes it a
    // distinct message, so the add returns 1 and places it at position 11, after the copy at 10.
    other.device = filled(32, 0xdd);
    EXPECT_EQ(add(ms.get(), c, other), 1);
    EXPECT_EQ(quorvane_msgstore_oldest_cursor(ms.get(), u8(c)), 5u);
    reopen();
    // Both copies of 5 (kAlice at 5, kBob at 6), both copies of 1 (default device at 10, the other
    // at 11) and message 6 at the position it took later must all come back from disk.
    EXPECT_EQ(ids_of(ms.get(), c), (std::vector<uint64_t>{5, 5, 1, 1, 2, 7, 6, 4, 3, 8}));
    auto r = std::make_unique<quorvane_ms_msgrec>();
    // find_msg takes no device; kAlice has only one message 6, so it finds that one, with the
    // position 22 it was given later and its original text.
    ASSERT_EQ(quorvane_msgstore_find_msg(ms.get(), u8(c), u8(kAlice), 6, r.get()), 0);
    EXPECT_EQ(r->position, 22u);
    EXPECT_STREQ(r->text, "m6");
    // kBob has no message 6, so the lookup returns -1: the author is part of the key.
    EXPECT_EQ(quorvane_msgstore_find_msg(ms.get(), u8(c), u8(kBob), 6, r.get()), -1);
}

// The text limit is inclusive: exactly QV_MS_TEXT_MAX bytes is accepted, and one byte more is
// refused with -1 and stores nothing.
TEST_F(Messages, TextLimitAndRefusals) {
    msg_in m = text_msg(1, 1);
    m.text = std::string(QV_MS_TEXT_MAX, 'x');
    EXPECT_EQ(add(ms.get(), c, m), 1);
    m.id = 2;
    m.text += "y";
    EXPECT_EQ(add(ms.get(), c, m), -1);
    // An add to a conversation that was never put fails with -1 rather than creating it.
    EXPECT_EQ(add(ms.get(), id.conv2, text_msg(3, 1)), -1) << "not held";
    EXPECT_EQ(quorvane_msgstore_add_msg(ms.get(), nullptr), -1);
    EXPECT_EQ(quorvane_msgstore_add_msg(nullptr, make_rec(c, text_msg(4, 1)).get()), -1);
    reopen();
    auto r = std::make_unique<quorvane_ms_msgrec>();
    ASSERT_EQ(quorvane_msgstore_msg_at(ms.get(), u8(c), 0, r.get()), 0);
    EXPECT_EQ(r->text_len, QV_MS_TEXT_MAX);
    // strlen equal to text_len means a terminating zero sits right after the last of the
    // QV_MS_TEXT_MAX bytes, so the record's text buffer holds at least QV_MS_TEXT_MAX + 1 bytes.
    EXPECT_EQ(strlen(r->text), QV_MS_TEXT_MAX);
    EXPECT_EQ(quorvane_msgstore_msg_at(ms.get(), u8(c), 1, r.get()), -1);
    EXPECT_EQ(quorvane_msgstore_msg_count(ms.get(), u8(id.conv2)), 0u);
}

// A message file that cannot be written takes the new message back out, and
// with it the raise of the history allowance it brought.
TEST_F(Messages, FailedWriteTakesTheNewMessageOut) {
    ASSERT_EQ(add(ms.get(), c, text_msg(1, 1)), 1);
    // A directory standing at the message file's temporary name makes the write of that file fail.
    ASSERT_EQ(mkdir(file(msgs_name(c) + ".tmp").c_str(), 0700), 0);
    EXPECT_EQ(add(ms.get(), c, text_msg(2, 2)), -1);
    // The failed add returned -1 and the list in memory is as before: the message was taken back
    // out, not left live without being on disk.
    EXPECT_EQ(ids_of(ms.get(), c), std::vector<uint64_t>{1});
    EXPECT_EQ(quorvane_msgstore_set_send_status(ms.get(), u8(c), u8(kAlice), 1, 2), 0) << "status 0: not an own message";
    ASSERT_EQ(rmdir(file(msgs_name(c) + ".tmp").c_str()), 0);
    // With the blocker gone the same id is accepted with 1, so the failed add left nothing behind
    // that would make message 2 look held.
    EXPECT_EQ(add(ms.get(), c, text_msg(2, 2)), 1);

    // Each case starts from a set allowance and adds one message that fails and then succeeds; the
    // allowance is raised by a history add, and by any add once it is above 0.
    struct Case {
        const char *what;
        bool history;
        uint64_t allowance;  // before the add
    } cases[] = {
        {"history message", true, 0},
        {"live message above an allowance", false, 3},
        {"history message above an allowance", true, 3},
    };
    std::vector<uint64_t> held{1, 2};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        const uint64_t next = held.back() + 1;
        // The allowance is written straight into the state of the store's first conversation, so
        // each starting value is reached without adding the messages that would raise it.
        ms->convs[0].history_allowance = k.allowance;
        ASSERT_EQ(mkdir(file(msgs_name(c) + ".tmp").c_str(), 0700), 0);
        EXPECT_EQ(add(ms.get(), c, text_msg(next, next), k.history), -1);
        EXPECT_EQ(ids_of(ms.get(), c), held);
        // The failed add must also undo its raise of the allowance, so the allowance still reads
        // the value set before.
        EXPECT_EQ(ms->convs[0].history_allowance, k.allowance);
        ASSERT_EQ(rmdir(file(msgs_name(c) + ".tmp").c_str()), 0);
        EXPECT_EQ(add(ms.get(), c, text_msg(next, next), k.history), 1);
        // The successful add raises the allowance by exactly one in all three cases: a history add
        // from 0, and a live or history add from 3.
        EXPECT_EQ(ms->convs[0].history_allowance, k.allowance + 1);
        held.push_back(next);
        // The message file on disk counts every held message, including the one that failed first
        // and was then added again.
        EXPECT_EQ(script_describe("msgs", file(msgs_name(c)))["count"], std::to_string(held.size()));
    }
}

TEST_F(Messages, CapTrimsIntoTheArchiveAndDropsReactions) {
    // set_msg_cap returns 1 when the new cap trimmed something and 0 when nothing was over it;
    // here the conversation is still empty.
    EXPECT_EQ(quorvane_msgstore_set_msg_cap(ms.get(), 3), 0u);
    for (uint64_t i = 1; i <= 3; i++) ASSERT_EQ(add(ms.get(), c, text_msg(i, 10 * i)), 1);
    ASSERT_EQ(quorvane_msgstore_set_reaction(ms.get(), u8(c), u8(kAlice), nullptr, 1, u8(kBob), "up", 1), 0);
    ASSERT_EQ(quorvane_msgstore_set_reaction(ms.get(), u8(c), u8(kAlice), nullptr, 2, u8(kBob), "up", 1), 0);
    EXPECT_TRUE(scan(ms.get(), c).empty());
    EXPECT_FALSE(exists(file(arch_name(c))));
    // The fourth message goes over the cap of 3, so the lowest position, message 1, moves into the
    // archive and the archive file appears.
    ASSERT_EQ(add(ms.get(), c, text_msg(4, 40)), 1);
    EXPECT_EQ(ids_of(ms.get(), c), (std::vector<uint64_t>{2, 3, 4}));
    quorvane_ms_reaction_count rc[2];
    // Message 1 left the live list and its reaction went with it, giving 0 names; message 2 is
    // still live and shows its 1.
    EXPECT_EQ(quorvane_msgstore_reactions(ms.get(), u8(c), u8(kAlice), nullptr, 1, nullptr, rc, 2), 0u);
    EXPECT_EQ(quorvane_msgstore_reactions(ms.get(), u8(c), u8(kAlice), nullptr, 2, nullptr, rc, 2), 1u);
    auto a = scan(ms.get(), c);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].msg_id, 1u);
    EXPECT_EQ(a[0].position, 10u);
    // The archive entry keeps the message's position and its time as added; text_msg gives id 1
    // the time 1001.
    EXPECT_EQ(a[0].time, 1001u);
    EXPECT_STREQ(a[0].text, "m1");
    EXPECT_EQ(raw(a[0].conv_id, 16), c);
    // system messages and deletion marks cut away are not archived
    msg_in sys = text_msg(5, 1);
    sys.type = QV_MSG_SYSTEM;
    // A system message at position 1 sorts in front of 2, 3 and 4, and the cap of 3 cuts it at
    // once, without an archive entry.
    ASSERT_EQ(add(ms.get(), c, sys), 1);
    EXPECT_EQ(ids_of(ms.get(), c), (std::vector<uint64_t>{2, 3, 4})) << "the oldest position went at once";
    // Message 2 becomes a deletion mark in place. The next add trims that mark, and it too goes
    // without an archive entry, so the archive still holds only 1.
    ASSERT_EQ(quorvane_msgstore_delete_msg(ms.get(), u8(c), u8(kAlice), nullptr, 2), 1);
    ASSERT_EQ(add(ms.get(), c, text_msg(6, 60)), 1);
    EXPECT_EQ(archive_ids(ms.get(), c), std::vector<uint64_t>{1});
    // the script reads the archive as a search-index record under its label
    fields f = script_describe("archive", file(arch_name(c)));
    EXPECT_EQ(f["conv"], hex(c));
    EXPECT_EQ(f["count"], "1");
    EXPECT_EQ(f["e0.id"], "1");
    EXPECT_EQ(f["e0.position"], "10");
    EXPECT_EQ(f["e0.author"], hex(kAlice));
    EXPECT_EQ(f["e0.text"], hex("m1"));
    EXPECT_EQ(f["rest"], "0");
    reopen();
    // Opening again does not keep the cap of 3, so the three remaining messages stay and no trim
    // happens.
    EXPECT_EQ(ids_of(ms.get(), c), (std::vector<uint64_t>{3, 4, 6})) << "the cap is 2000 again after open";
    // Clearing removes the archive file; a scan with no callback then reports 0 entries, and a
    // null conversation is refused with -1.
    EXPECT_EQ(quorvane_msgstore_archive_clear(ms.get(), u8(c)), 0);
    EXPECT_FALSE(exists(file(arch_name(c))));
    EXPECT_EQ(quorvane_msgstore_archive_scan(ms.get(), u8(c), nullptr, nullptr), 0u);
    EXPECT_EQ(quorvane_msgstore_archive_clear(ms.get(), nullptr), -1);
}

// The archive read in steps of any size hands on what the scan hands on, in
// its order: stored entries, entries a batch trimmed and has yet to store,
// and both, with a cut queued for the stored ones. A reader keeps the archive
// as it was when it was opened, though the file is replaced before it reads.
TEST_F(Messages, ArchiveReadInStepsGivesWhatTheScanGives) {
    EXPECT_EQ(quorvane_msgstore_set_msg_cap(ms.get(), 3), 0u);
    // Opens a reader, optionally loads it first, then walks at most max entries per call until a
    // walk returns 0. The reader's count of handed entries must equal everything collected, and
    // each walk may hand no more than max. Closing must set the caller's pointer to null.
    auto stepped = [&](size_t max, bool load) {
        std::vector<uint64_t> got;
        quorvane_ms_arch_reader *r = quorvane_msgstore_archive_open(ms.get(), u8(c));
        if (load) (void)quorvane_msgstore_archive_load(r);
        for (int more = 1; more;) {
            size_t walked = 0;
            more = quorvane_msgstore_archive_walk(ms.get(), r, [](void *u, const uint8_t *, const quorvane_sidx_entry *e) {
                static_cast<std::vector<uint64_t> *>(u)->push_back(e->msg_id);
            }, &got, max, &walked);
            EXPECT_LE(walked, max);
        }
        EXPECT_EQ(quorvane_msgstore_archive_handed(r), got.size());
        quorvane_msgstore_archive_close(&r);
        EXPECT_EQ(r, nullptr);
        return got;
    };
    // Every step size (1, 2, 5 and no limit), with and without an explicit load, must give exactly
    // the scan's ids in the scan's order; the list is returned for the caller's own checks.
    auto same_as_scan = [&](const char *state) {
        SCOPED_TRACE(state);
        const std::vector<uint64_t> want = archive_ids(ms.get(), c);
        for (size_t max : {size_t{1}, size_t{2}, size_t{5}, SIZE_MAX})
            for (bool load : {false, true}) EXPECT_EQ(stepped(max, load), want) << max << (load ? " loaded first" : "");
        return want;
    };
    // With nothing trimmed yet there is no archive, and opening a reader returns null instead of
    // an empty reader.
    EXPECT_EQ(quorvane_msgstore_archive_open(ms.get(), u8(c)), nullptr) << "no archive";
    for (uint64_t i = 1; i <= 10; i++) ASSERT_EQ(add(ms.get(), c, text_msg(i, 10 * i)), 1);
    // Ten adds at a cap of 3 leave 7 trimmed, all stored in the archive file.
    EXPECT_EQ(same_as_scan("stored").size(), 7u);
    quorvane_msgstore_batch_begin(ms.get());
    // Inside the batch the five newly trimmed messages are not written yet, but the scan and every
    // reader must already show them after the stored seven: 12 in all.
    for (uint64_t i = 11; i <= 15; i++) ASSERT_EQ(add(ms.get(), c, text_msg(i, 10 * i)), 1);
    EXPECT_EQ(same_as_scan("stored and pending").size(), 12u);
    ASSERT_EQ(quorvane_msgstore_batch_end(ms.get()), 0);
    quorvane_msgstore_batch_begin(ms.get());
    // Message 4 lives only in the archive, so the delete returns 0 while queuing its cut from the
    // stored archive inside the batch.
    ASSERT_EQ(quorvane_msgstore_delete_msg(ms.get(), u8(c), u8(kAlice), nullptr, 4), 0) << "archived: only cut from it";
    // Message 16 pushes one more trimmed message into the pending part, so stored entries, a
    // queued cut and pending entries are all in play at once.
    ASSERT_EQ(add(ms.get(), c, text_msg(16, 160)), 1);
    const std::vector<uint64_t> before = same_as_scan("a cut queued, and pending");
    // Readers and the scan apply the queued cut before the batch writes anything: message 4
    // appears nowhere in the list.
    EXPECT_EQ(std::count(before.begin(), before.end(), uint64_t{4}), 0);
    ASSERT_EQ(quorvane_msgstore_batch_end(ms.get()), 0);
    const std::vector<uint64_t> held = same_as_scan("written");
    // This reader is opened on the archive as written, before the three adds below trim three more
    // messages and replace the file.
    quorvane_ms_arch_reader *r = quorvane_msgstore_archive_open(ms.get(), u8(c));
    for (uint64_t i = 17; i <= 19; i++) ASSERT_EQ(add(ms.get(), c, text_msg(i, 10 * i)), 1);
    ASSERT_EQ(archive_ids(ms.get(), c).size(), held.size() + 3) << "the file was replaced";
    // Loaded only after the file was replaced, the reader must still hand exactly the entries held
    // when it was opened, without the three new ones.
    ASSERT_EQ(quorvane_msgstore_archive_load(r), 0);
    std::vector<uint64_t> got;
    while (quorvane_msgstore_archive_walk(ms.get(), r, [](void *u, const uint8_t *, const quorvane_sidx_entry *e) {
        static_cast<std::vector<uint64_t> *>(u)->push_back(e->msg_id);
    }, &got, 4, nullptr)) {
    }
    EXPECT_EQ(got, held);
    quorvane_msgstore_archive_close(&r);
}

// Messages beyond the cap leave only into the archive. While it cannot be
// written (a directory stands at its temporary name) nothing is trimmed: the
// messages stay live, in memory and on disk, and the first trim after the
// archive is writable again moves them there.
TEST_F(Msgstore, UnwritableArchiveTrimsNothing) {
    const bytes c = id.conv;
    // With two messages held, lowering the cap to 2 trims nothing, and the add of message 3 must
    // then trim message 1. The cap is set on every call because the reopen between the blocked and
    // unblocked attempts puts it back to the default.
    auto cap2_then_add = [](quorvane_msgstore *ms, const bytes &conv) {
        (void)quorvane_msgstore_set_msg_cap(ms, 2);
        return long(add(ms, conv, text_msg(3, 3)));
    };
    // With three messages held, a cap of 2 must trim message 1; it too is set again on each call
    // for the same reason.
    auto lower_cap = [](quorvane_msgstore *ms, const bytes &) { return long(quorvane_msgstore_set_msg_cap(ms, 2)); };
    // Each case trims message 1 in a different way, first with the archive blocked, then
    // unblocked. While blocked the new-message case refuses the add with -1, and the lower cap
    // reports nothing trimmed with 0.
    struct Case {
        const char *what;
        size_t held;                                             // messages 1..held before the trim
        std::function<long(quorvane_msgstore *, const bytes &)> trim;  // null: opening trims
        long blocked, unblocked;                                 // its result without and with the archive
        size_t live_blocked, live_after;                         // live messages then
    } cases[] = {
        {"a new message", 2, cap2_then_add, -1, 1, 2, 2},
        {"a lower cap", 3, lower_cap, 0, 1, 3, 2},
        {"opening", QV_MS_MSG_CAP_DEFAULT + 1, nullptr, 0, 0, QV_MS_MSG_CAP_DEFAULT + 1, QV_MS_MSG_CAP_DEFAULT},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        const std::string sub = tmp.file(std::string("trim") + std::to_string(&k - cases));
        const std::string msgs = sub + "/" + msgs_name(c), block = sub + "/" + arch_name(c) + ".tmp";
        {
            auto ms = open_store(sub);
            ASSERT_TRUE(ms);
            ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(c), u8(filled(32, 7))), 0);
            // Cases that trim through the store add their messages with it; the opening case
            // writes its file with the script below instead.
            for (uint64_t i = 1; k.trim && i <= k.held; i++) ASSERT_EQ(add(ms.get(), c, text_msg(i, i)), 1);
        }
        // The script seals a message file holding k.held messages, one over the default cap,
        // straight to disk, so the next open must trim message 1.
        if (!k.trim) script_run("sealmsgs " + msgs + " " + kSecretHex + " 8 " + std::to_string(k.held) + " 8 5000");
        auto first_live = [&](quorvane_msgstore *ms) {
            auto r = std::make_unique<quorvane_ms_msgrec>();
            return quorvane_msgstore_msg_at(ms, u8(c), 0, r.get()) == 0 ? r->msg_id : 0;
        };
        // For the opening case opening again is the trim, and its result is 0 whenever the store
        // opens.
        auto trim = [&](store_ptr &ms) {
            if (k.trim) return k.trim(ms.get(), c);
            ms = open_store(sub);
            return ms ? 0L : -1L;
        };

        // A directory at the archive's temporary name makes every archive write fail until it is
        // removed.
        ASSERT_EQ(mkdir(block.c_str(), 0700), 0);
        auto ms = open_store(sub);
        ASSERT_TRUE(ms);
        EXPECT_EQ(trim(ms), k.blocked);
        EXPECT_EQ(quorvane_msgstore_msg_count(ms.get(), u8(c)), k.live_blocked);
        // Message 1 is still first: nothing left the list, because it had nowhere to go.
        EXPECT_EQ(first_live(ms.get()), 1u);
        // Reopened to show that the blocked trim wrote nothing that drops message 1 from the
        // message file either.
        ms = open_store(sub);
        EXPECT_EQ(quorvane_msgstore_msg_count(ms.get(), u8(c)), k.live_blocked) << "none lost on disk";
        EXPECT_EQ(first_live(ms.get()), 1u);
        EXPECT_EQ(script_describe("msgs", msgs)["count"], std::to_string(k.live_blocked));
        EXPECT_FALSE(exists(sub + "/" + arch_name(c)));

        ASSERT_EQ(rmdir(block.c_str()), 0);
        // The same trim now succeeds; for the opening case it is an open with the blocker gone.
        EXPECT_EQ(trim(ms), k.unblocked);
        EXPECT_EQ(quorvane_msgstore_msg_count(ms.get(), u8(c)), k.live_after);
        ms = open_store(sub);
        EXPECT_EQ(quorvane_msgstore_msg_count(ms.get(), u8(c)), k.live_after);
        // Message 1 now exists only in the archive, and after reopening the list starts at 2.
        EXPECT_EQ(first_live(ms.get()), 2u);
        EXPECT_EQ(archive_ids(ms.get(), c), std::vector<uint64_t>{1}) << "the trimmed message reached the archive";
        EXPECT_EQ(script_describe("msgs", msgs)["count"], std::to_string(k.live_after));
    }
}

// Removing the archive, or emptying it, syncs the directory as a write does,
// so that a power cut cannot bring the removed entries back.
TEST_F(Msgstore, ArchiveRemovalsSyncTheDirectory) {
    const bytes c = id.conv;
    const uint64_t day = 86400000, later = 1000000000000ull;
    // Each case removes the only archive entry in a different way. Only the deletion writes the
    // message file as well, to keep a mark for message 1 in case it returns.
    struct Case {
        const char *what;
        std::function<long(quorvane_msgstore *)> remove;
        long result;
        bool marked;  // the message file is written too: it keeps the delete for the message's return
    } cases[] = {
        {"cleared", [&](quorvane_msgstore *ms) { return long(quorvane_msgstore_archive_clear(ms, u8(c))); }, 0, false},
        {"emptied by retention",
         [&](quorvane_msgstore *ms) { return long(quorvane_msgstore_enforce_retention(ms, 1001 + 2 * day)); }, 0, false},
        {"emptied by a deletion",
         [&](quorvane_msgstore *ms) { return long(quorvane_msgstore_delete_msg(ms, u8(c), u8(kAlice), nullptr, 1)); }, 0,
         true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        const std::string sub = tmp.file(std::string("arm") + std::to_string(&k - cases));
        auto ms = open_store(sub);
        ASSERT_TRUE(ms);
        ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(c), u8(filled(32, 7))), 0);
        // A retention of one day and a cap of 1, so the first message is trimmed into the archive
        // and can expire there; later is far past its time 1000 plus one day.
        ASSERT_EQ(quorvane_msgstore_set_retention(ms.get(), u8(c), 1), 0);
        (void)quorvane_msgstore_set_msg_cap(ms.get(), 1);
        msg_in old = text_msg(1, 1), recent = text_msg(2, 2);
        old.time = 1000;
        recent.time = later;  // not expired, so the message file is not written
        // Adding the recent message pushes the old one, time 1000, into the archive.
        ASSERT_EQ(add(ms.get(), c, old), 1);
        ASSERT_EQ(add(ms.get(), c, recent), 1);
        ASSERT_EQ(archive_ids(ms.get(), c), std::vector<uint64_t>{1});
        const bytes msgs = qvtest::read_file(sub + "/" + msgs_name(c));

        // The removal runs under the fixture helper that counts the opens of the store directory;
        // a directory sync opens the directory, so the count gives the syncs attempted.
        RefusedRun run = run_refusing_dir_opens([&] { return std::vector<long>{k.remove(ms.get())}; });
        ASSERT_TRUE(run.ran);
        EXPECT_EQ(run.results, std::vector<long>{k.result});
        // One sync after removing the archive file, and for the deletion a second one after
        // writing the message file.
        EXPECT_EQ(run.dir_opens, k.marked ? 2 : 1) << "the directory was synced after the removal (and the write)";
        EXPECT_FALSE(exists(sub + "/" + arch_name(c)));
        // The message file changes only in the deletion case, where it now holds the mark.
        EXPECT_EQ(qvtest::read_file(sub + "/" + msgs_name(c)) != msgs, k.marked);
        ms = open_store(sub);
        // After reopening the deletion's mark is still there; the other two removals left none,
        // and no archive entry came back.
        EXPECT_EQ(quorvane_msgstore_mark_count(ms.get(), u8(c)), k.marked ? 1u : 0u);
        EXPECT_EQ(ids_of(ms.get(), c), std::vector<uint64_t>{2});
        EXPECT_TRUE(scan(ms.get(), c).empty());
    }
}

// After history backfill the conversation may hold the cap plus the
// allowance; a new cap resets the allowance and trims at once.
TEST_F(Messages, HistoryAllowance) {
    EXPECT_EQ(quorvane_msgstore_set_msg_cap(ms.get(), 3), 0u);
    for (uint64_t i = 1; i <= 3; i++) ASSERT_EQ(add(ms.get(), c, text_msg(10 + i, 10 + i)), 1);
    // A history message raises the allowance to 1, so cap plus allowance is 4 and nothing is
    // trimmed.
    ASSERT_EQ(add(ms.get(), c, text_msg(1, 1), true), 1);
    EXPECT_EQ(quorvane_msgstore_msg_count(ms.get(), u8(c)), 4u);
    // A live message with the allowance above 0 raises it to 2; a cap of 3 plus 2 holds all 5.
    ASSERT_EQ(add(ms.get(), c, text_msg(20, 20)), 1);
    EXPECT_EQ(quorvane_msgstore_msg_count(ms.get(), u8(c)), 5u) << "once above 0, every addition raises the allowance";
    EXPECT_EQ(ms->convs[0].history_allowance, 2u);
    uint32_t rev = quorvane_msgstore_conv_revision(ms.get(), u8(c));
    // Setting the cap again resets the allowance to 0 and trims at once to 3: messages 1 and 11,
    // the lowest positions, go to the archive and the revision moves.
    EXPECT_EQ(quorvane_msgstore_set_msg_cap(ms.get(), 3), 1u);
    EXPECT_EQ(ids_of(ms.get(), c), (std::vector<uint64_t>{12, 13, 20}));
    EXPECT_EQ(ms->convs[0].history_allowance, 0u);
    EXPECT_GT(quorvane_msgstore_conv_revision(ms.get(), u8(c)), rev);
    EXPECT_EQ(archive_ids(ms.get(), c), (std::vector<uint64_t>{1, 11}));
    EXPECT_EQ(quorvane_msgstore_set_msg_cap(ms.get(), 3), 0u) << "nothing left to trim";
    // the allowance stops at 20000
    ms->convs[0].history_allowance = QV_MS_HISTORY_ALLOWANCE_MAX - 1;
    ASSERT_EQ(add(ms.get(), c, text_msg(30, 30), true), 1);
    EXPECT_EQ(ms->convs[0].history_allowance, QV_MS_HISTORY_ALLOWANCE_MAX);
    ASSERT_EQ(add(ms.get(), c, text_msg(31, 31), true), 1);
    EXPECT_EQ(ms->convs[0].history_allowance, QV_MS_HISTORY_ALLOWANCE_MAX);
    // cap 0 trims nothing; a cap at the top of the range does not wrap with the allowance
    EXPECT_EQ(quorvane_msgstore_set_msg_cap(ms.get(), 0), 0u);
    ms->convs[0].history_allowance = 5;
    // The cap field is set straight to its largest value. Cap plus an allowance of 5 would wrap to
    // 4 in 64 bits and trim two of the six messages after the next add; all six must stay.
    ms->msg_cap = UINT64_MAX;
    ASSERT_EQ(add(ms.get(), c, text_msg(32, 32)), 1);
    EXPECT_EQ(quorvane_msgstore_msg_count(ms.get(), u8(c)), 6u);
}

// The archive holds at most 20000 entries; when trimming brings more, the
// oldest go, so recent history stays searchable.
TEST_F(Messages, FullArchiveKeepsTheNewest) {
    ms.reset();
    script_run("sealmsgs " + file(msgs_name(c)) + " " + kSecretHex + " 8 21999 8 5000");
    reopen();
    // The open trims to the default cap of 2000, which moves 19999 messages, ids 1 to 19999, into
    // the archive.
    ASSERT_EQ(quorvane_msgstore_msg_count(ms.get(), u8(c)), 2000u) << "trimmed to the cap at open";
    auto a = archive_ids(ms.get(), c);
    ASSERT_EQ(a.size(), 19999u);
    EXPECT_EQ(a.front(), 1u);
    EXPECT_EQ(a.back(), 19999u);
    EXPECT_EQ(script_describe("msgs", file(msgs_name(c)))["count"], "2000") << "written back at open";
    // The next add pushes message 20000 into the archive, filling it at exactly 20000 entries.
    ASSERT_EQ(add(ms.get(), c, text_msg(30000, 30000)), 1);
    a = archive_ids(ms.get(), c);
    ASSERT_EQ(a.size(), 20000u);
    EXPECT_EQ(a.front(), 1u);
    EXPECT_EQ(a.back(), 20000u);
    // One more add trims message 20001; the full archive drops its oldest entry, id 1, to take it.
    ASSERT_EQ(add(ms.get(), c, text_msg(30001, 30001)), 1);
    a = archive_ids(ms.get(), c);
    ASSERT_EQ(a.size(), 20000u);
    EXPECT_EQ(a.front(), 2u) << "the oldest entry made room";
    EXPECT_EQ(a.back(), 20001u) << "the newly trimmed message is searchable";
}

// The archive record has a size limit too; the oldest entries go until it fits.
TEST_F(Messages, ArchiveSizeLimitDropsTheOldest) {
    ms.reset();
    // 6100 messages with 4096-byte texts: opening trims 4100 of them, far more than one archive
    // record can carry.
    script_run("sealmsgs " + file(msgs_name(c)) + " " + kSecretHex + " 8 6100 4096 0");
    reopen();
    ASSERT_EQ(quorvane_msgstore_msg_count(ms.get(), u8(c)), 2000u);
    auto a = archive_ids(ms.get(), c);
    // Each entry takes its fixed entry length plus its 4096-byte text; this many fit in one record
    // after its header.
    const size_t fit = (QV_SIDX_RECORD_MAX - QV_SIDX_HEADER_LEN) / (QV_SIDX_ENTRY_LEN + 4096);
    ASSERT_EQ(a.size(), fit);
    // The newest entries are kept: the archive ends at 4100, the last one trimmed, and starts fit
    // - 1 ids before it.
    EXPECT_EQ(a.front(), 4100 - fit + 1);
    EXPECT_EQ(a.back(), 4100u);
}

TEST_F(Messages, DeleteAndEdit) {
    const bytes d1 = filled(32, 0xd1), d2 = filled(32, 0xd2);
    msg_in m1 = text_msg(1, 10), m1b = text_msg(1, 11), file_msg = text_msg(3, 30);
    m1.device = d1;
    m1b.device = d2;
    file_msg.type = QV_MSG_FILE;
    for (const auto &m : {m1, m1b, text_msg(2, 20), file_msg}) ASSERT_EQ(add(ms.get(), c, m), 1);
    // Steps run in order on the same messages, and each result depends on the steps before it; the
    // second delete of d1's copy, for instance, finds it already a deletion mark.
    struct Step {
        const char *what;
        bool edit;
        const bytes *device;
        uint64_t msg_id;
        const char *text;
        size_t len;
        int result;
    } steps[] = {
        {"edit another device's copy", true, &d2, 1, "second", 6, 1},
        {"edit a file message", true, nullptr, 3, "x", 1, 0},
        {"edit to an empty text", true, nullptr, 2, nullptr, 0, 1},
        {"edit what is not there", true, nullptr, 9, "x", 1, 0},
        {"edit over the limit", true, nullptr, 2, "x", QV_MS_TEXT_MAX + 1, -1},
        {"edit without text", true, nullptr, 2, nullptr, 1, -1},
        {"delete one device's copy", false, &d1, 1, nullptr, 0, 1},
        {"delete it again", false, &d1, 1, nullptr, 0, 0},
        {"delete any device: the first copy is a mark already", false, nullptr, 1, nullptr, 0, 0},
        {"delete what is not there", false, nullptr, 9, nullptr, 0, 0},
        {"edit a deletion mark", true, &d1, 1, "x", 1, 0},
    };
    // Edits: a device picks one copy; a file message or an id not held gives 0; a text over the
    // limit, or a null text with a non-zero length, is refused with -1. A delete returns 1 when it
    // turns a held message into a mark and 0 otherwise; without a device it takes the first copy
    // found, d1's, already a mark, so d2's copy is left alone.
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        const uint8_t *dev = s.device ? u8(*s.device) : nullptr;
        int r = s.edit ? quorvane_msgstore_edit_msg(ms.get(), u8(c), u8(kAlice), dev, s.msg_id, s.text, s.len)
                       : quorvane_msgstore_delete_msg(ms.get(), u8(c), u8(kAlice), dev, s.msg_id);
        EXPECT_EQ(r, s.result);
    }
    reopen();
    auto r = std::make_unique<quorvane_ms_msgrec>();
    struct Want {
        size_t index;
        uint8_t type, edited;
        const char *text;
    } wants[] = {{0, 8, 0, ""}, {1, 1, 1, "second"}, {2, 1, 1, ""}, {3, 4, 0, "m3"}};
    // After reopening, d1's copy of 1 is type 8 with no text, d2's copy is edited to "second",
    // message 2 is edited to an empty text, and the file message is untouched; text_len must
    // match, so an empty edit stores length 0.
    for (const auto &w : wants) {
        SCOPED_TRACE(w.index);
        ASSERT_EQ(quorvane_msgstore_msg_at(ms.get(), u8(c), w.index, r.get()), 0);
        EXPECT_EQ(r->type, w.type);
        EXPECT_EQ(r->edited, w.edited);
        EXPECT_STREQ(r->text, w.text);
        EXPECT_EQ(r->text_len, strlen(w.text));
    }
    EXPECT_EQ(quorvane_msgstore_delete_msg(ms.get(), u8(id.conv2), u8(kAlice), nullptr, 1), -1);
    EXPECT_EQ(quorvane_msgstore_edit_msg(ms.get(), u8(id.conv2), u8(kAlice), nullptr, 1, "x", 1), -1);
}

// An own reply is edited as a text is: its words change and its quote
// stays, whether the edit finds it held or arrives before it; a reply whose
// new body would not fit a record keeps its words.
TEST_F(Messages, AReplyEditedKeepsItsQuote) {
    const bytes target = filled(16, 0x74);
    // Builds a reply with id and position both equal to id; its text is the encoded body, holding
    // the quote of target at counter 77 and the words, within QV_MS_TEXT_MAX bytes.
    auto reply = [&](uint64_t id, const std::string &words) {
        uint8_t body[QV_MS_TEXT_MAX];
        const size_t n = quorvane_msg_reply_encode(u8(target), 77, words.data(), words.size(), body, sizeof body);
        msg_in m = text_msg(id, id);
        m.type = QV_MSG_REPLY;
        m.text.assign(reinterpret_cast<const char *>(body), n);
        return m;
    };
    ASSERT_EQ(add(ms.get(), c, reply(1, "first words")), 1);
    // An edit of a held reply replaces only the words inside the body and returns 1.
    EXPECT_EQ(quorvane_msgstore_edit_msg(ms.get(), u8(c), u8(kAlice), nullptr, 1, "better words", 12), 1);
    // an edit ahead of its reply waits for it
    EXPECT_EQ(quorvane_msgstore_edit_msg(ms.get(), u8(c), u8(kAlice), nullptr, 2, "words from later", 16), 0);
    ASSERT_EQ(add(ms.get(), c, reply(2, "early words")), 1);
    // These words alone are 10 bytes under the limit; with the 16-byte quoted id and the counter
    // also encoded, the new body would pass the limit.
    const std::string too_long(QV_MS_TEXT_MAX - 10, 'w');
    ASSERT_EQ(add(ms.get(), c, reply(3, "kept words")), 1);
    // The edit that cannot fit returns 0 and leaves the reply as it was, not marked edited.
    EXPECT_EQ(quorvane_msgstore_edit_msg(ms.get(), u8(c), u8(kAlice), nullptr, 3, too_long.data(), too_long.size()), 0);
    reopen();
    const struct {
        uint64_t id;
        const char *words;
        uint8_t edited;
    } wants[] = {{1, "better words", 1}, {2, "words from later", 1}, {3, "kept words", 0}};
    auto r = std::make_unique<quorvane_ms_msgrec>();
    for (const auto &w : wants) {
        SCOPED_TRACE(w.id);
        ASSERT_EQ(quorvane_msgstore_find_msg(ms.get(), u8(c), u8(kAlice), w.id, r.get()), 0);
        EXPECT_EQ(r->type, QV_MSG_REPLY);
        EXPECT_EQ(r->edited, w.edited);
        uint8_t quoted[16];
        uint64_t counter = 0;
        const char *text = nullptr;
        size_t len = 0;
        // Every reply must still decode after the edits and the reopen, with the same quoted id
        // and counter and the words the table expects.
        ASSERT_EQ(quorvane_msg_reply_decode(reinterpret_cast<const uint8_t *>(r->text), r->text_len, quoted, &counter, &text, &len), 0);
        EXPECT_EQ(raw(quoted, 16), target);
        EXPECT_EQ(counter, 77u);
        EXPECT_EQ(std::string(text, len), w.words);
    }
}

// Deleting a message also takes it out of the archive: with a device only
// that device's copy, without one every copy.
TEST_F(Messages, DeleteReachesTheArchive) {
    EXPECT_EQ(quorvane_msgstore_set_msg_cap(ms.get(), 1), 0u);
    const bytes d1 = filled(32, 0xd1), d2 = filled(32, 0xd2);
    msg_in a = text_msg(1, 1), b = text_msg(1, 2), other = text_msg(2, 3);
    a.device = d1;
    b.device = d2;
    // A cap of 1 leaves only message 4 live; the archive holds both device copies of 1, then 2 and
    // 3.
    for (const auto &m : {a, b, other, text_msg(3, 4), text_msg(4, 5)}) ASSERT_EQ(add(ms.get(), c, m), 1);
    ASSERT_EQ(archive_ids(ms.get(), c), (std::vector<uint64_t>{1, 1, 2, 3}));
    // Message 1 is not live on any device, so the delete returns 0, yet it cuts d2's copy from the
    // archive and keeps d1's.
    EXPECT_EQ(quorvane_msgstore_delete_msg(ms.get(), u8(c), u8(kAlice), u8(d2), 1), 0) << "not live";
    auto left = scan(ms.get(), c);
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(raw(left[0].author_device, 32), d1);
    // Without a device the delete cuts every copy of message 1 from the archive.
    EXPECT_EQ(quorvane_msgstore_delete_msg(ms.get(), u8(c), u8(kAlice), nullptr, 1), 0);
    EXPECT_EQ(archive_ids(ms.get(), c), (std::vector<uint64_t>{2, 3}));
    // an edit leaves the archive as it is
    EXPECT_EQ(quorvane_msgstore_edit_msg(ms.get(), u8(c), u8(kAlice), nullptr, 4, "new", 3), 1);
    EXPECT_EQ(archive_ids(ms.get(), c), (std::vector<uint64_t>{2, 3}));
    // Cutting the last two entries removes the archive file itself.
    EXPECT_EQ(quorvane_msgstore_delete_msg(ms.get(), u8(c), u8(kAlice), nullptr, 2), 0);
    EXPECT_EQ(quorvane_msgstore_delete_msg(ms.get(), u8(c), u8(kAlice), nullptr, 3), 0);
    EXPECT_FALSE(exists(file(arch_name(c)))) << "an archive with nothing left is removed";
}

TEST_F(Messages, SendStatus) {
    // kBob's message 1 with status 1 is an own message; kAlice's message 1 has status 0.
    msg_in own = text_msg(1, 0, kBob);
    own.status = 1;
    ASSERT_EQ(add(ms.get(), c, text_msg(1, 1)), 1);
    ASSERT_EQ(add(ms.get(), c, own), 1);
    struct Step {
        const bytes *author;
        uint64_t id;
        int status, result;
    } steps[] = {
        {&kBob, 1, 0, -1}, {&kBob, 1, 4, -1}, {&kAlice, 1, 2, 0}, {&kBob, 2, 2, 0},
        {&kBob, 1, 2, 1},  {&kBob, 1, 2, 0},  {&kBob, 1, 3, 1},
    };
    // In order: status 0 and status 4 are refused with -1; kAlice's message, with status 0, and a
    // message not held both give 0; kBob's message moves to 2 (1), repeating 2 changes nothing
    // (0), then 3 (1). Only 3 must come back after the reopen.
    for (const auto &s : steps) {
        SCOPED_TRACE(std::to_string(s.id) + "/" + std::to_string(s.status));
        uint32_t rev = quorvane_msgstore_conv_revision(ms.get(), u8(c));
        EXPECT_EQ(quorvane_msgstore_set_send_status(ms.get(), u8(c), u8(*s.author), s.id, s.status), s.result);
        // The revision goes up by exactly one when the status changed, and not at all otherwise.
        EXPECT_EQ(quorvane_msgstore_conv_revision(ms.get(), u8(c)) - rev, s.result == 1 ? 1u : 0u);
    }
    reopen();
    auto r = std::make_unique<quorvane_ms_msgrec>();
    ASSERT_EQ(quorvane_msgstore_find_msg(ms.get(), u8(c), u8(kBob), 1, r.get()), 0);
    EXPECT_EQ(r->send_status, 3);
    ASSERT_EQ(quorvane_msgstore_find_msg(ms.get(), u8(c), u8(kAlice), 1, r.get()), 0);
    EXPECT_EQ(r->send_status, 0);
}

TEST_F(Messages, ReactionsStoredOnceAndCounted) {
    const bytes carol = filled(16, 0x81), d = filled(32, 0xd1), d2 = filled(32, 0xd2);
    ASSERT_EQ(add(ms.get(), c, text_msg(1, 1)), 1);
    // An empty name, a 33-character name, a null user and a conversation not held are each refused
    // with -1 before anything is stored.
    EXPECT_EQ(quorvane_msgstore_set_reaction(ms.get(), u8(c), u8(kAlice), nullptr, 1, u8(kBob), "", 1), -1);
    EXPECT_EQ(quorvane_msgstore_set_reaction(ms.get(), u8(c), u8(kAlice), nullptr, 1, u8(kBob),
                                             std::string(33, 'n').c_str(), 1), -1);
    EXPECT_EQ(quorvane_msgstore_set_reaction(ms.get(), u8(c), u8(kAlice), nullptr, 1, nullptr, "up", 1), -1);
    EXPECT_EQ(quorvane_msgstore_set_reaction(ms.get(), u8(id.conv2), u8(kAlice), nullptr, 1, u8(kBob), "up", 1), -1);
    struct Step {
        const bytes *user, *device;
        const char *name;
        int add, result;
        bool revision;
    } steps[] = {
        {&kBob, nullptr, "up", 1, 0, true},
        {&kBob, nullptr, "up", 1, 0, false},   // stored once
        {&carol, nullptr, "up", 1, 0, true},
        {&carol, &d, "heart", 1, 0, true},
        {&kBob, &d2, "heart", 1, 0, true},
        {&kBob, nullptr, "laugh", 1, 0, true},
        {&kBob, nullptr, "sad", 0, 0, false},  // removing what is not there
        {&carol, nullptr, "up", 0, 0, true},
    };
    // Every valid call returns 0, and the revision shows whether anything changed: a second
    // identical reaction is stored once and leaves it alone, and removing a name that was never
    // set changes nothing.
    for (const auto &s : steps) {
        SCOPED_TRACE(s.name);
        uint32_t rev = quorvane_msgstore_conv_revision(ms.get(), u8(c));
        EXPECT_EQ(quorvane_msgstore_set_reaction(ms.get(), u8(c), u8(kAlice), s.device ? u8(*s.device) : nullptr, 1,
                                                 u8(*s.user), s.name, s.add), s.result);
        EXPECT_EQ(quorvane_msgstore_conv_revision(ms.get(), u8(c)) != rev, s.revision);
    }
    // Four records remain: kBob's up and laugh, carol's heart on d, and kBob's heart on d2;
    // carol's up was removed.
    EXPECT_EQ(ms->convs[0].reaction_count, 4u);
    // the slot the last record was moved out of keeps no copy of it
    ASSERT_GT(ms->convs[0].reaction_alloc, 4u);
    // reaction_alloc above 4 makes index 4 a slot inside the allocation, so reading it stays in
    // bounds; after the removal every byte of it must be zero.
    EXPECT_EQ(raw(reinterpret_cast<const uint8_t *>(&ms->convs[0].reactions[4]), sizeof(quorvane_ms_reaction)),
              filled(sizeof(quorvane_ms_reaction), 0));
    reopen();
    quorvane_ms_reaction_count rc[3];
    // no device: only device-less reactions; with d: those and d's
    ASSERT_EQ(quorvane_msgstore_reactions(ms.get(), u8(c), u8(kAlice), nullptr, 1, u8(kBob), rc, 3), 2u);
    EXPECT_STREQ(rc[0].name, "up");
    EXPECT_EQ(rc[0].count, 1u);
    EXPECT_EQ(rc[0].mine, 1u);
    EXPECT_STREQ(rc[1].name, "laugh");
    // With d the device-less names and d's own come back: up, laugh and heart, where heart counts
    // carol's reaction on d only, not kBob's on d2. Carol's up was removed, so up is not hers.
    ASSERT_EQ(quorvane_msgstore_reactions(ms.get(), u8(c), u8(kAlice), u8(d), 1, u8(carol), rc, 3), 3u);
    EXPECT_STREQ(rc[2].name, "heart");
    EXPECT_EQ(rc[2].count, 1u);
    EXPECT_EQ(rc[2].mine, 1u);
    EXPECT_EQ(rc[0].mine, 0u);
    // a full summary skips new names and keeps counting known ones
    ASSERT_EQ(quorvane_msgstore_set_reaction(ms.get(), u8(c), u8(kAlice), nullptr, 1, u8(carol), "up", 1), 0);
    // After carol's up returns, room for one name: the summary holds up with its full count of 2,
    // and laugh and the d2 heart are skipped rather than replacing it.
    ASSERT_EQ(quorvane_msgstore_reactions(ms.get(), u8(c), u8(kAlice), u8(d2), 1, nullptr, rc, 1), 1u);
    EXPECT_STREQ(rc[0].name, "up");
    EXPECT_EQ(rc[0].count, 2u);
    EXPECT_EQ(quorvane_msgstore_reactions(ms.get(), u8(c), u8(kAlice), nullptr, 2, nullptr, rc, 3), 0u);
    // Message 2 has no reactions, and a null author finds nothing; both give 0.
    EXPECT_EQ(quorvane_msgstore_reactions(ms.get(), u8(c), nullptr, nullptr, 1, nullptr, rc, 3), 0u);
}

// Retention against a clock the test sets: expired messages, their reactions
// and their archive entries go; messages without a time never expire.
TEST_F(Messages, RetentionWithAGivenClock) {
    const uint64_t now = 1700000000000ull, hour = 3600000;
    // A cap of 2 while adding four messages leaves 1 and 2 in the archive and 3 and 4 live;
    // raising it to 3 lets message 5 join without another trim.
    ASSERT_EQ(quorvane_msgstore_set_msg_cap(ms.get(), 2), 0u);
    msg_in old_arch = text_msg(1, 1), undated_arch = text_msg(2, 2), old = text_msg(3, 3), undated = text_msg(4, 4),
             recent = text_msg(5, 5);
    // Ages against now: 30 hours for archived message 1, 25 for live 3 and 23 for live 5; messages
    // 2 and 4 carry time 0.
    old_arch.time = now - 30 * hour;
    undated_arch.time = 0;
    old.time = now - 25 * hour;
    undated.time = 0;
    recent.time = now - 23 * hour;
    for (const auto &m : {old_arch, undated_arch, old, undated}) ASSERT_EQ(add(ms.get(), c, m), 1);
    ASSERT_EQ(quorvane_msgstore_set_msg_cap(ms.get(), 3), 0u);
    ASSERT_EQ(add(ms.get(), c, recent), 1);
    ASSERT_EQ(archive_ids(ms.get(), c), (std::vector<uint64_t>{1, 2}));
    ASSERT_EQ(ids_of(ms.get(), c), (std::vector<uint64_t>{3, 4, 5}));
    ASSERT_EQ(quorvane_msgstore_set_reaction(ms.get(), u8(c), u8(kAlice), nullptr, 3, u8(kBob), "up", 1), 0);
    ASSERT_EQ(quorvane_msgstore_set_reaction(ms.get(), u8(c), u8(kAlice), nullptr, 5, u8(kBob), "up", 1), 0);
    // a second conversation without retention keeps everything
    ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(id.conv2), u8(filled(32, 3))), 0);
    // The same 25-hour-old message, in a second conversation that never gets a retention period.
    ASSERT_EQ(add(ms.get(), id.conv2, old), 1);

    EXPECT_EQ(quorvane_msgstore_enforce_retention(ms.get(), now), 0u) << "no retention set";
    ASSERT_EQ(quorvane_msgstore_set_retention(ms.get(), u8(c), 1), 0);
    EXPECT_EQ(quorvane_msgstore_set_retention(ms.get(), u8(c), 1), 0);
    // A clock of exactly one day against a one-day period gives a cutoff of 0, below which no time
    // falls, so nothing expires.
    EXPECT_EQ(quorvane_msgstore_enforce_retention(ms.get(), 86400000), 0u) << "a period not below the clock";
    EXPECT_EQ(ids_of(ms.get(), c).size(), 3u);
    uint32_t rev = quorvane_msgstore_conv_revision(ms.get(), u8(c));
    // At now the cutoff is 24 hours back: live message 3 (25 hours) expires and 1 is returned.
    // Archived message 1 (30 hours) goes too but is not counted, and the revision moves once for
    // the pass.
    EXPECT_EQ(quorvane_msgstore_enforce_retention(ms.get(), now), 1u);
    EXPECT_EQ(ids_of(ms.get(), c), (std::vector<uint64_t>{4, 5}));
    EXPECT_EQ(archive_ids(ms.get(), c), std::vector<uint64_t>{2}) << "undated archive entries stay";
    EXPECT_EQ(quorvane_msgstore_conv_revision(ms.get(), u8(c)), rev + 1);
    quorvane_ms_reaction_count rc[2];
    EXPECT_EQ(quorvane_msgstore_reactions(ms.get(), u8(c), u8(kAlice), nullptr, 3, nullptr, rc, 2), 0u);
    EXPECT_EQ(quorvane_msgstore_reactions(ms.get(), u8(c), u8(kAlice), nullptr, 5, nullptr, rc, 2), 1u);
    // The second conversation keeps its old message: retention applies per conversation.
    EXPECT_EQ(quorvane_msgstore_msg_count(ms.get(), u8(id.conv2)), 1u);
    EXPECT_EQ(quorvane_msgstore_enforce_retention(ms.get(), now), 0u);
    // an hour later the 23-hour message is still inside the day; two hours later it is not
    EXPECT_EQ(quorvane_msgstore_enforce_retention(ms.get(), now + hour - 1), 0u);
    EXPECT_EQ(quorvane_msgstore_enforce_retention(ms.get(), now + hour + 1), 1u);
    reopen();
    EXPECT_EQ(ids_of(ms.get(), c), std::vector<uint64_t>{4});
}

TEST_F(Messages, ForgetHidesAndANewMessageBringsItBack) {
    ASSERT_EQ(quorvane_msgstore_set_msg_cap(ms.get(), 1), 0u);
    ASSERT_EQ(add(ms.get(), c, text_msg(1, 1)), 1);
    ASSERT_EQ(add(ms.get(), c, text_msg(2, 2)), 1);
    // The cursor noted here is what the history floor reports once the conversation is forgotten.
    quorvane_msgstore_note_cursor(ms.get(), u8(c), 2);
    uint32_t rev = quorvane_msgstore_conv_revision(ms.get(), u8(c));
    // Forgetting empties the live list and removes the message file, and moves the revision once,
    // while the archive and the key stay.
    ASSERT_EQ(quorvane_msgstore_forget_conv(ms.get(), u8(c)), 0);
    EXPECT_EQ(quorvane_msgstore_conv_revision(ms.get(), u8(c)), rev + 1);
    EXPECT_EQ(quorvane_msgstore_msg_count(ms.get(), u8(c)), 0u);
    EXPECT_FALSE(exists(file(msgs_name(c))));
    EXPECT_TRUE(exists(file(arch_name(c)))) << "the archive stays";
    EXPECT_EQ(quorvane_msgstore_history_floor(ms.get(), u8(c)), 2u);
    reopen();
    EXPECT_EQ(quorvane_msgstore_conv_hidden(ms.get(), u8(c)), 1);
    uint8_t key[32];
    EXPECT_EQ(quorvane_msgstore_get_conv(ms.get(), u8(c), key), 1) << "the key stays";
    // A new message shows the conversation again, and that state survives the reopen below.
    ASSERT_EQ(add(ms.get(), c, text_msg(3, 3)), 1);
    EXPECT_EQ(quorvane_msgstore_conv_hidden(ms.get(), u8(c)), 0);
    reopen();
    EXPECT_EQ(quorvane_msgstore_conv_hidden(ms.get(), u8(c)), 0) << "written at once";
    EXPECT_EQ(ids_of(ms.get(), c), std::vector<uint64_t>{3});
}

TEST_F(Messages, UnreadCount) {
    // Besides plain text messages there is a system message at 30, a message of type 10 at 40, and
    // one at position 0 with no place.
    msg_in sys = text_msg(3, 30), reply = text_msg(4, 40), unplaced = text_msg(6, 0);
    sys.type = QV_MSG_SYSTEM;
    reply.type = 10;
    for (const auto &m : {text_msg(1, 10), text_msg(2, 20, kBob), sys, reply, text_msg(5, 50), unplaced})
        ASSERT_EQ(add(ms.get(), c, m), 1);
    uint64_t high = 9;
    // An unknown conversation gives 0 and also sets the high mark to 0.
    EXPECT_EQ(quorvane_msgstore_unread(ms.get(), u8(id.conv2), nullptr, &high), 0u);
    EXPECT_EQ(high, 0u);
    // Four of the six messages count, and the high mark is the highest position, 50.
    EXPECT_EQ(quorvane_msgstore_unread(ms.get(), u8(c), nullptr, &high), 4u);
    EXPECT_EQ(high, 50u);
    // With kBob as self, kBob's own message at 20 drops out, leaving 3.
    EXPECT_EQ(quorvane_msgstore_unread(ms.get(), u8(c), u8(kBob), nullptr), 3u);
    // With the read mark at 20, two counted messages beyond it remain for kBob; at 50 none remain.
    ASSERT_EQ(quorvane_msgstore_set_read_mark(ms.get(), u8(c), 20), 1);
    EXPECT_EQ(quorvane_msgstore_unread(ms.get(), u8(c), u8(kBob), &high), 2u);
    ASSERT_EQ(quorvane_msgstore_set_read_mark(ms.get(), u8(c), 50), 1);
    EXPECT_EQ(quorvane_msgstore_unread(ms.get(), u8(c), nullptr, nullptr), 0u);
}

// Message texts at the limit and one byte over it, in files the script builds.
TEST_F(Messages, MessageFileTextLimitOnReading) {
    // Each case writes three messages with texts of the given length: at the limit all three load;
    // one byte over, nothing loads and the file is marked unreadable.
    struct Case {
        size_t text;
        size_t loaded;
        int unreadable;
    } cases[] = {{QV_MS_TEXT_MAX, 3, 0}, {QV_MS_TEXT_MAX + 1, 0, 1}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text);
        ms.reset();
        script_run("sealmsgs " + file(msgs_name(c)) + " " + kSecretHex + " 8 3 " + std::to_string(k.text) + " 0");
        reopen();
        EXPECT_EQ(quorvane_msgstore_msg_count(ms.get(), u8(c)), k.loaded);
        EXPECT_EQ(quorvane_msgstore_unreadable(ms.get(), msgs_name(c).c_str()), k.unreadable);
    }
}

// Message and archive files that do not open, or stop at a bad entry, are
// kept aside before the store writes them again; what was read stays.
TEST_F(Messages, UnusableMessageAndArchiveFilesAreKeptAside) {
    // With a cap of 2, messages 1 and 2 go to the archive and 3 and 4 stay live, so both files
    // exist before any damage.
    ASSERT_EQ(quorvane_msgstore_set_msg_cap(ms.get(), 2), 0u);
    for (uint64_t i = 1; i <= 4; i++) ASSERT_EQ(add(ms.get(), c, text_msg(i, i)), 1);
    ms.reset();
    const std::string mpath = file(msgs_name(c)), apath = file(arch_name(c));
    struct Case {
        const char *what;
        std::string path;
        std::function<bytes(const bytes &)> damage;
        std::vector<uint64_t> live, archived;  // what the store holds after open
    };
    // Flips one bit in the middle of a sealed file, so the file no longer opens.
    auto flip = [](const bytes &f) {
        bytes g = f;
        g[g.size() / 2] ^= 0x04;
        return g;
    };
    // the message file with its last entry cut: re-sealed by the script
    auto cut_last = [&](const bytes &) {
        auto o = script({"open " + mpath + " " + kSecretHex});
        bytes pt = unhex(o[0].at(1));
        auto s = script({"seal " + mpath + " " + kSecretHex + " " + hex(pt.substr(0, pt.size() - 20))});
        EXPECT_EQ(s[0], std::vector<std::string>{"OK"});
        return qvtest::read_file(mpath);
    };
    // What survives each damage: a message file that does not open gives no live messages and the
    // archive as before; the cut file keeps message 3; a damaged archive gives nothing archived
    // while both live messages stay.
    const Case cases[] = {
        {"message file, flipped bit", mpath, flip, {}, {1, 2}},
        {"message file, last entry cut", mpath, cut_last, {3}, {1, 2}},
        {"archive, flipped bit", apath, flip, {3, 4}, {}},
    };
    const bytes mfile = qvtest::read_file(mpath), afile = qvtest::read_file(apath);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        qvtest::write_file(mpath, mfile);
        qvtest::write_file(apath, afile);
        // Each case starts from the intact files and with no asides left over from the case
        // before.
        for (const auto &n : names_in(dir, msgs_name(c) + ".unread-")) unlink(file(n).c_str());
        for (const auto &n : names_in(dir, arch_name(c) + ".unread-")) unlink(file(n).c_str());
        bytes damaged = k.damage(qvtest::read_file(k.path));
        qvtest::write_file(k.path, damaged);
        std::string name = k.path.substr(dir.size() + 1);
        reopen();
        EXPECT_EQ(ids_of(ms.get(), c), k.live);
        EXPECT_EQ(archive_ids(ms.get(), c), k.archived);
        EXPECT_EQ(quorvane_msgstore_unreadable(ms.get(), name.c_str()), 1);
        // The damaged file stays on disk exactly as damaged until the store writes that file.
        EXPECT_EQ(qvtest::read_file(k.path), damaged) << "untouched until written";
        // a trim writes both files
        ASSERT_EQ(quorvane_msgstore_set_msg_cap(ms.get(), 1), k.live.size() > 1 ? 1u : 0u);
        ASSERT_EQ(add(ms.get(), c, text_msg(9, 9)), 1);
        // Before the damaged file was overwritten, one aside took its exact bytes, and the file is
        // no longer reported unreadable.
        auto asides = names_in(dir, name + ".unread-");
        ASSERT_EQ(asides.size(), 1u);
        EXPECT_EQ(qvtest::read_file(file(asides[0])), damaged);
        EXPECT_EQ(quorvane_msgstore_unreadable(ms.get(), name.c_str()), 0);
        ms.reset();
    }
}

/* ---- a history whose list entry was lost ----------------------------------- */

// A version-8 message file's plaintext holding messages 1..n at positions 1..n.
bytes msgs_plaintext(uint64_t n) {
    // Version byte 8, a 4-byte count, then for each message: author, 8-byte id, 8-byte time
    // 1000+i, type, one zero byte, a 4-byte length and the text, a zero 32-byte device, one zero
    // byte and the 8-byte position i; a 4-byte zero closes it. All integers are big-endian.
    bytes pt(1, char(8));  // the layout below is version 8's
    auto be = [&](uint64_t v, int w) {
        for (int k = w - 1; k >= 0; k--) pt += char(v >> (8 * k));
    };
    be(n, 4);
    for (uint64_t i = 1; i <= n; i++) {
        const std::string text = std::string("m").append(std::to_string(i));
        pt += kAlice;
        be(i, 8);
        be(1000 + i, 8);
        pt += char(QV_MSG_TEXT);
        pt += '\0';
        be(text.size(), 4);
        pt += text;
        pt += filled(32, 0);
        pt += '\0';
        be(i, 8);
    }
    be(0, 4);
    return pt;
}

// The conversation list cannot be used at open (a newer version after a
// downgrade, or a flipped bit), so the conversation is unknown; when it is
// learned again, its message file on disk is read as open reads it, and the
// next message extends that history. A message file that cannot be used is
// kept aside before it is rewritten.
TEST_F(Msgstore, HistoryComesBackWhenTheConversationIsLearnedAgain) {
    const bytes c = id.conv, key = filled(32, 7);
    enum class List { Newer, FlipBit };
    struct Case {
        const char *what;
        List list;
        bool locked;        // learned as a placeholder without key
        bool damage_msgs;   // the message file has a flipped bit too
        uint64_t on_disk;   // messages in the file (written by the script past 3)
        std::vector<uint64_t> live, archived;  // after the new message and a reopen
    };
    // With 2003 on disk and the default cap of 2000, learning trims 1 to 3 and the new message
    // 9999 trims 4, so the live list is 5 to 2003 and then 9999.
    std::vector<uint64_t> last2000;
    for (uint64_t i = 5; i <= 2003; i++) last2000.push_back(i);
    last2000.push_back(9999);
    const Case cases[] = {
        {"newer list, put", List::Newer, false, false, 3, {1, 2, 3, 9999}, {}},
        {"flipped list, put", List::FlipBit, false, false, 3, {1, 2, 3, 9999}, {}},
        {"newer list, placeholder", List::Newer, true, false, 3, {1, 2, 3, 9999}, {}},
        {"flipped list, unusable message file", List::FlipBit, false, true, 3, {9999}, {}},
        {"newer list, placeholder, unusable message file", List::Newer, true, true, 3, {9999}, {}},
        {"newer list, history over the cap is trimmed", List::Newer, false, false, 2003, last2000, {1, 2, 3, 4}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        const std::string sub = tmp.file(std::string("lost") + std::to_string(&k - cases));
        const std::string mpath = sub + "/" + msgs_name(c), lpath = sub + "/convs.dat";
        {
            auto ms = open_store(sub);
            ASSERT_TRUE(ms);
            ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(c), u8(key)), 0);
            for (uint64_t i = 1; i <= 3; i++) ASSERT_EQ(add(ms.get(), c, text_msg(i, i)), 1);
        }
        if (k.on_disk > 3) script_seal(mpath, msgs_plaintext(k.on_disk));
        if (k.list == List::Newer) {
            // A list claiming the version after the current one, with a count of 1 and filler
            // bytes; the store cannot use it.
            script_seal(lpath, bytes(1, char(QV_MS_CONVS_VERSION + 1)) + unhex("00000001") + filled(200, 1));
        } else {
            bytes f = qvtest::read_file(lpath);
            // The flipped-bit case damages the list's sealed bytes instead.
            f[f.size() / 2] ^= 0x10;
            qvtest::write_file(lpath, f);
        }
        bytes mfile = qvtest::read_file(mpath);
        if (k.damage_msgs) {
            mfile[mfile.size() / 2] ^= 0x10;
            qvtest::write_file(mpath, mfile);
        }
        {
            auto ms = open_store(sub);
            ASSERT_TRUE(ms);
            // Neither kind of list yields the conversation, and the list is reported unreadable.
            ASSERT_EQ(quorvane_msgstore_conv_count(ms.get()), 0u);
            EXPECT_EQ(quorvane_msgstore_unreadable(ms.get(), "convs.dat"), 1);
            // Learning the conversation, with its key or as a placeholder without one, reads its
            // message file as opening would.
            ASSERT_EQ(k.locked ? quorvane_msgstore_put_conv_locked(ms.get(), u8(c))
                               : quorvane_msgstore_put_conv(ms.get(), u8(c), u8(key)),
                      0);
            // A usable file loads up to the cap; an unusable one loads nothing and is reported
            // unreadable.
            EXPECT_EQ(quorvane_msgstore_msg_count(ms.get(), u8(c)),
                      k.damage_msgs ? 0u : std::min<uint64_t>(k.on_disk, QV_MS_MSG_CAP_DEFAULT));
            EXPECT_EQ(quorvane_msgstore_unreadable(ms.get(), msgs_name(c).c_str()), k.damage_msgs ? 1 : 0);
            ASSERT_EQ(add(ms.get(), c, text_msg(9999, 9999)), 1);
        }
        auto ms = open_store(sub);
        ASSERT_TRUE(ms);
        EXPECT_EQ(quorvane_msgstore_conv_locked(ms.get(), u8(c)), k.locked ? 1 : 0);
        EXPECT_EQ(ids_of(ms.get(), c), k.live);
        EXPECT_EQ(archive_ids(ms.get(), c), k.archived);
        auto asides = names_in(sub, msgs_name(c) + ".unread-");
        // Only an unusable message file is set aside, once, before the add rewrote it; the
        // unusable list is set aside once in every case.
        ASSERT_EQ(asides.size(), k.damage_msgs ? 1u : 0u);
        if (k.damage_msgs) {
            EXPECT_EQ(qvtest::read_file(sub + "/" + asides[0]), mfile) << "the aside holds the unusable history";
        }
        EXPECT_EQ(names_in(sub, "convs.dat.unread-").size(), 1u) << "the unusable list is kept too";
    }
}

/* ---- a directory sync that fails after the rename ---------------------------- */

// The subject: started with QV_MSGSTORE_SUBJECT set (under strace), this
// binary does one store operation on the store in QV_MSGSTORE_SUBJECT_DIR and
// exits before GoogleTest starts: 0 when the operation reported success, 1
// when it reported failure, 2 when the store did not open.
const bytes kSubjectState = filled(120, 0x5a);

// Returns 2 if the store does not open, 0 if the named operation reported success and 1 otherwise.
// The parent test already took counter 1 and added message 1, so add expects message 2 and counter
// expects 2. An op with no match leaves ok false and returns 1.
int store_subject(const char *op, const char *dir) {
    const Ids ids;
    quorvane_msgstore *ms = quorvane_msgstore_open(dir, kSecret);
    if (!ms) return 2;
    bool ok = false;
    if (strcmp(op, "add") == 0) ok = add(ms, ids.conv, text_msg(2, 2)) == 1;
    else if (strcmp(op, "counter") == 0) ok = quorvane_msgstore_next_counter(ms, u8(ids.conv)) == 2;
    else if (strcmp(op, "profile") == 0) ok = quorvane_msgstore_set_self_profile(ms, "after", nullptr) == 0;
    else if (strcmp(op, "ratchet") == 0)
        ok = quorvane_msgstore_put_ratchet(ms, u8(ids.conv), u8(ids.dev), u8(kSubjectState), kSubjectState.size()) == 0;
    else if (strcmp(op, "label") == 0) ok = quorvane_msgstore_set_label(ms, u8(ids.conv), "after") == 0;
    else if (strcmp(op, "learn") == 0)
        ok = quorvane_msgstore_put_conv(ms, u8(ids.conv), u8(filled(32, 7))) == 0 && add(ms, ids.conv, text_msg(9999, 9999)) == 1;
    else if (strcmp(op, "delete") == 0) ok = quorvane_msgstore_delete_conv(ms, u8(ids.conv)) == 0;
    else if (strcmp(op, "forget") == 0) ok = quorvane_msgstore_forget_conv(ms, u8(ids.conv)) == 0;
    // The store is closed inside the subject, so its whole lifetime runs under the trace.
    quorvane_msgstore_close(ms);
    return ok ? 0 : 1;
}

// The value is never used: the initialiser exists for its effect during static initialisation,
// before main, where it can end the process.
const int store_subject_hook = [] {
    const char *op = getenv("QV_MSGSTORE_SUBJECT"), *dir = getenv("QV_MSGSTORE_SUBJECT_DIR");
    // _exit ends the process at once with the subject's result, without running exit handlers or
    // static destructors.
    if (op && dir) _exit(store_subject(op, dir));
    return 0;
}();

// Every sync of the store directory fails; the file syncs do not. Each write
// renames its file into place, so each must report success, and a reopen
// must find exactly what was reported: a message, a counter, a profile, a
// ratchet state that a caller was told were lost would come back, or be
// used twice, at the next start.
TEST_F(Msgstore, FailedDirectorySyncReportsWhatAReopenFinds) {
    const std::string why = qvtest::strace_unusable();
    if (!why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char *op;
        std::function<void(quorvane_msgstore *)> holds;  // checks what the subject wrote
    } cases[] = {
        {"add", [&](quorvane_msgstore *ms) { EXPECT_EQ(ids_of(ms, id.conv), (std::vector<uint64_t>{1, 2})); }},
        {"counter", [&](quorvane_msgstore *ms) { EXPECT_EQ(quorvane_msgstore_next_counter(ms, u8(id.conv)), 3u); }},
        {"profile",
         [&](quorvane_msgstore *ms) {
             char name[80];
             ASSERT_EQ(quorvane_msgstore_get_self_profile(ms, name, sizeof name, nullptr, 0), 0);
             EXPECT_STREQ(name, "after");
         }},
        {"ratchet",
         [&](quorvane_msgstore *ms) {
             uint8_t b[200];
             ASSERT_EQ(quorvane_msgstore_get_ratchet(ms, u8(id.conv), u8(id.dev), b, sizeof b), kSubjectState.size());
             EXPECT_EQ(raw(b, kSubjectState.size()), kSubjectState);
         }},
        {"label",
         [&](quorvane_msgstore *ms) {
             char l[80];
             ASSERT_EQ(quorvane_msgstore_get_label(ms, u8(id.conv), l, sizeof l), 0);
             EXPECT_STREQ(l, "after");
         }},
    };
    // Each case prepares its own directory with a message, counter 1, the profile "before" and a
    // 90-byte ratchet state, then lets the subject change one of them.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.op);
        const std::string sub = tmp.file(std::string("dirsync-") + c.op);
        {
            auto ms = open_store(sub);
            ASSERT_TRUE(ms);
            ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(id.conv), u8(filled(32, 7))), 0);
            ASSERT_EQ(add(ms.get(), id.conv, text_msg(1, 1)), 1);
            ASSERT_EQ(quorvane_msgstore_next_counter(ms.get(), u8(id.conv)), 1u);
            ASSERT_EQ(quorvane_msgstore_set_self_profile(ms.get(), "before", nullptr), 0);
            ASSERT_EQ(quorvane_msgstore_put_ratchet(ms.get(), u8(id.conv), u8(id.dev), u8(filled(90, 1)), 90), 0);
        }
        // only calls on the directory itself are traced, so only its syncs fail
        qvtest::Traced t = qvtest::run_self_traced(
            tmp, {std::string("QV_MSGSTORE_SUBJECT=") + c.op, "QV_MSGSTORE_SUBJECT_DIR=" + sub}, {sub},
            {"fsync:error=EIO"});
        // The log shows that the subject synced the directory and that the sync failed by
        // injection.
        EXPECT_NE(t.log.find("fsync("), std::string::npos) << t.log;
        EXPECT_NE(t.log.find("(INJECTED)"), std::string::npos) << t.log;
        // Status 0: the operation reported success despite the failed directory sync, and no
        // temporary file is left behind.
        EXPECT_EQ(t.status, 0) << "the rename happened, so the write is done\n" << t.log;
        for (const auto &n : names_in(sub, "")) EXPECT_EQ(n.find(".tmp"), std::string::npos) << n;
        auto ms = open_store(sub);
        ASSERT_TRUE(ms);
        // A fresh open in this process must find the subject's change.
        c.holds(ms.get());
    }
}

// A message or archive file that cannot be removed (the unlink fails) when
// its conversation is deleted or forgotten: a reported success must hold at
// the next start, so the history the user removed never comes back, neither
// at open (forgotten) nor when the conversation is learned again (deleted). A
// failure leaves the conversation with its history, as memory had it.
TEST_F(Msgstore, RemovedHistoryStaysGoneWhenItsFileCannotBeRemoved) {
    const std::string why = qvtest::strace_unusable();
    if (!why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char *op;
        bool archive;  // the archive file is the one that stays
    } cases[] = {{"delete", false}, {"delete", true}, {"forget", false}};
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.op) + (k.archive ? ", archive" : ", messages"));
        const std::string sub = tmp.file(std::string("unlink-") + k.op + (k.archive ? "-a" : "-m"));
        const std::string stays = sub + "/" + (k.archive ? "a_" + hex(id.conv) + ".dat" : msgs_name(id.conv));
        {
            auto ms = open_store(sub);
            ASSERT_TRUE(ms);
            ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(id.conv), u8(filled(32, 7))), 0);
            for (uint64_t i = 1; i <= 3; i++) ASSERT_EQ(add(ms.get(), id.conv, text_msg(i, i)), 1);
            // Three messages at a cap of 2 put message 1 in the archive and keep 2 and 3 live, so
            // both files exist before the subject runs.
            ASSERT_EQ(quorvane_msgstore_set_msg_cap(ms.get(), 2), 1u);
        }
        // Only the file named by stays is traced, so only unlinks of that one file fail.
        qvtest::Traced t = qvtest::run_self_traced(
            tmp, {std::string("QV_MSGSTORE_SUBJECT=") + k.op, "QV_MSGSTORE_SUBJECT_DIR=" + sub}, {stays},
            {"unlink,unlinkat:error=EIO"});
        EXPECT_NE(t.log.find("(INJECTED)"), std::string::npos) << t.log;
        // The subject may report either outcome; the checks below follow what it reported.
        ASSERT_TRUE(t.status == 0 || t.status == 1) << t.log;
        auto ms = open_store(sub);
        ASSERT_TRUE(ms);
        // A reported failure must leave messages 2 and 3 live after reopening.
        if (t.status == 1) {
            EXPECT_EQ(ids_of(ms.get(), id.conv), (std::vector<uint64_t>{2, 3})) << "a failure keeps the messages";
            continue;
        }
        // A reported delete leaves no conversation, and learning it again must bring back no
        // archive entry; in either operation no live message returns.
        if (strcmp(k.op, "delete") == 0) {
            EXPECT_EQ(quorvane_msgstore_conv_count(ms.get()), 0u);
            ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(id.conv), u8(filled(32, 7))), 0);
            EXPECT_EQ(archive_ids(ms.get(), id.conv), std::vector<uint64_t>{}) << "the deleted archive came back";
        }
        EXPECT_EQ(quorvane_msgstore_msg_count(ms.get(), u8(id.conv)), 0u) << "the removed history came back";
    }
}

}  // namespace

namespace {

// The conversation list is lost and the conversation learned again while each
// allocation through the hook in turn fails: its history is either held, or
// kept aside byte for byte before the next message rewrites its file.
TEST_F(Msgstore, HistoryLearnedAgainWithoutMemoryIsHeldOrKeptAside) {
    const bytes c = id.conv, key = filled(32, 7);
    // The body runs once for each allocation the hook can make fail, each time in a fresh
    // directory named after that allocation's index.
    qvtest::for_each_alloc_failure([&](qvtest::AllocFault &f) {
        const std::string sub = tmp.file("oomlearn" + std::to_string(f.k())), mpath = sub + "/" + msgs_name(c);
        {
            auto ms = open_store(sub);
            ASSERT_TRUE(ms);
            ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(c), u8(key)), 0);
            for (uint64_t i = 1; i <= 3; i++) ASSERT_EQ(add(ms.get(), c, text_msg(i, i)), 1);
        }
        script_seal(sub + "/convs.dat", bytes(1, char(QV_MS_CONVS_VERSION + 1)) + unhex("00000001") + filled(200, 1));
        const bytes mfile = qvtest::read_file(mpath);
        {
            auto ms = open_store(sub);
            ASSERT_TRUE(ms);
            int rc = -1;
            // Only the learning runs with the failing allocation; if it failed, the conversation
            // is learned again without a fault so the message can be added.
            f.run([&] { rc = quorvane_msgstore_put_conv(ms.get(), u8(c), u8(key)); });
            if (rc != 0) {
                ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(c), u8(key)), 0);
            }
            ASSERT_EQ(add(ms.get(), c, text_msg(9999, 9999)), 1);
        }
        auto ms = open_store(sub);
        ASSERT_TRUE(ms);
        const auto live = ids_of(ms.get(), c);
        const auto asides = names_in(sub, msgs_name(c) + ".unread-");
        // Either the old history was read and kept with the new message after it, or it was not
        // and its file was set aside byte for byte before the rewrite; no third result is
        // accepted.
        if (live == std::vector<uint64_t>{1, 2, 3, 9999}) {
            EXPECT_TRUE(asides.empty());
        } else {
            EXPECT_EQ(live, std::vector<uint64_t>{9999});
            ASSERT_EQ(asides.size(), 1u);
            EXPECT_EQ(qvtest::read_file(sub + "/" + asides[0]), mfile);
        }
    });
}

// Splits at every sep and keeps empty fields: "a||b" gives three pieces, and a string with no sep
// gives one piece, itself.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    for (size_t at = 0;;) {
        const size_t end = s.find(sep, at);
        // For the last piece end is npos, and substr then takes everything from at to the end.
        out.push_back(s.substr(at, end - at));
        if (end == std::string::npos) return out;
        at = end + 1;
    }
}

// The conversation list is lost, and the conversation is learned again and
// given a message while one system call on its message file fails: whatever
// is reported, the old history is held or kept aside byte for byte, and a
// message reported added is there at the next start.
TEST_F(Msgstore, HistoryLearnedAgainSurvivesEachFailedCall) {
    const std::string why = qvtest::strace_unusable();
    if (!why.empty()) GTEST_SKIP() << why;
    const bytes c = id.conv, key = filled(32, 7);
    // one run each; "|" joins faults injected in the same run
    const char *injects[] = {"openat:error=EIO",
                             "openat:error=EIO:when=2",
                             "read:error=EIO",
                             "fstat,newfstatat,statx:error=EIO",
                             "write:error=ENOSPC",
                             "fsync:error=EIO",
                             "close:error=EIO",
                             "rename:error=EIO",
                             "rename:error=EIO|unlink:error=EIO",
                             "link:error=EIO",
                             "link:error=EPERM",
                             "link:error=EPERM|renameat2:error=EIO"};
    int run = 0;
    // Every injection runs twice: on an intact message file and on one with a flipped bit.
    for (bool damaged : {false, true}) {
        for (const char *inj : injects) {
            SCOPED_TRACE(std::string(inj) + (damaged ? ", unusable message file" : ""));
            const std::string sub = tmp.file("learnfail" + std::to_string(run++)), mpath = sub + "/" + msgs_name(c);
            {
                auto ms = open_store(sub);
                ASSERT_TRUE(ms);
                ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(c), u8(key)), 0);
                for (uint64_t i = 1; i <= 3; i++) ASSERT_EQ(add(ms.get(), c, text_msg(i, i)), 1);
            }
            script_seal(sub + "/convs.dat", bytes(1, char(QV_MS_CONVS_VERSION + 1)) + unhex("00000001") + filled(200, 1));
            bytes mfile = qvtest::read_file(mpath);
            if (damaged) {
                mfile[mfile.size() / 2] ^= 0x10;
                qvtest::write_file(mpath, mfile);
            }
            // Only calls on the message file and its temporary name are traced, so each fault hits
            // the subject's work on that file alone.
            qvtest::Traced t = qvtest::run_self_traced(
                tmp, {"QV_MSGSTORE_SUBJECT=learn", "QV_MSGSTORE_SUBJECT_DIR=" + sub}, {mpath, mpath + ".tmp"},
                split(inj, '|'));
            // a link is only made to keep an unusable file aside
            if (damaged || !strstr(inj, "link")) {
                EXPECT_NE(t.log.find("(INJECTED)"), std::string::npos) << t.log;
            }
            ASSERT_TRUE(t.status == 0 || t.status == 1) << t.log;
            auto ms = open_store(sub);
            ASSERT_TRUE(ms);
            // If the subject stopped before the conversation list was written, the checker learns
            // the conversation again itself before looking.
            if (quorvane_msgstore_conv_count(ms.get()) == 0) {
                ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(c), u8(key)), 0);
            }
            const auto live = ids_of(ms.get(), c);
            // Kept means the current file, or any aside made of it, equals the original bytes.
            bool kept = qvtest::read_file(mpath) == mfile;
            for (const auto &a : names_in(sub, msgs_name(c) + ".unread-")) kept = kept || qvtest::read_file(sub + "/" + a) == mfile;
            if (!damaged) {
                // An intact history counts as held when the live list still starts with 1, 2 and
                // 3.
                const bool held = live.size() >= 3 && live[0] == 1 && live[1] == 2 && live[2] == 3;
                EXPECT_TRUE(held || kept) << "the old history is lost\n" << t.log;
            } else {
                EXPECT_TRUE(kept) << "the unusable history is lost\n" << t.log;
            }
            // Status 0 means the add was reported, so 9999 must be the last live message.
            if (t.status == 0) {
                EXPECT_FALSE(live.empty() || live.back() != 9999) << "a message reported added is gone\n" << t.log;
            }
        }
    }
}

// The same, with a history over the cap (the learning trims it into the
// archive), and the subject killed before one of its renames or syncs, or its
// archive writes failing: after the next start every old message is held
// once, live or in the archive.
TEST_F(Msgstore, HistoryLearnedAgainSurvivesAKill) {
    const std::string why = qvtest::strace_unusable();
    if (!why.empty()) GTEST_SKIP() << why;
    const bytes c = id.conv, key = filled(32, 7);
    // Three over the default cap, so learning trims messages 1 to 3 into the archive.
    const uint64_t on_disk = QV_MS_MSG_CAP_DEFAULT + 3;
    struct Case {
        std::string inject;
        bool archive_only;  // only calls on the archive are traced
    };
    std::vector<Case> cases;
    // A kill at the first to the fourth rename, or fsync, among the message, archive and list
    // files and their temporary names.
    for (const char *call : {"rename", "fsync"})
        for (int when = 1; when <= 4; when++)
            cases.push_back({std::string(call) + ":signal=SIGKILL:when=" + std::to_string(when), false});
    // the archive cannot take the trimmed messages: nothing is trimmed
    cases.push_back({"rename:error=EIO", true});
    cases.push_back({"write:error=ENOSPC", true});
    int run = 0;
    {
        for (const auto &k : cases) {
            SCOPED_TRACE(k.inject);
            const std::string sub = tmp.file("learnkill" + std::to_string(run++));
            const std::string mpath = sub + "/" + msgs_name(c), apath = sub + "/a_" + hex(c) + ".dat",
                              lpath = sub + "/convs.dat";
            {
                auto ms = open_store(sub);
                ASSERT_TRUE(ms);
                ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(c), u8(key)), 0);
            }
            script_seal(mpath, msgs_plaintext(on_disk));
            script_seal(lpath, bytes(1, char(QV_MS_CONVS_VERSION + 1)) + unhex("00000001") + filled(200, 1));
            qvtest::Traced t = qvtest::run_self_traced(
                tmp, {"QV_MSGSTORE_SUBJECT=learn", "QV_MSGSTORE_SUBJECT_DIR=" + sub},
                k.archive_only ? std::vector<std::string>{apath, apath + ".tmp"}
                               : std::vector<std::string>{mpath, mpath + ".tmp", apath, apath + ".tmp", lpath, lpath + ".tmp"},
                {k.inject});
            // Archive-only failures end with a reported result; every other run must end with the
            // status the helper gives for a process killed by SIGKILL.
            if (k.archive_only) {
                EXPECT_NE(t.log.find("(INJECTED)"), std::string::npos) << t.log;
            } else {
                EXPECT_EQ(t.status, 128 + SIGKILL) << "the subject was killed\n" << t.log;
            }
            auto ms = open_store(sub);
            ASSERT_TRUE(ms);
            if (quorvane_msgstore_conv_count(ms.get()) == 0) {
                ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(c), u8(key)), 0);
            }
            // Every old id from 1 to on_disk must appear exactly once across the archive and the
            // live list, with the new message 9999 left out: none lost, none both archived and
            // live.
            std::vector<uint64_t> all = archive_ids(ms.get(), c), live = ids_of(ms.get(), c);
            all.insert(all.end(), live.begin(), live.end());
            std::sort(all.begin(), all.end());
            all.erase(std::remove(all.begin(), all.end(), 9999u), all.end());
            std::vector<uint64_t> want;
            for (uint64_t i = 1; i <= on_disk; i++) want.push_back(i);
            EXPECT_EQ(all, want) << "status " << t.status << "\n" << t.log.substr(0, 4000);
        }
    }
}

}  // namespace
