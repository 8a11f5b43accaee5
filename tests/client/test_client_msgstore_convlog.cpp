// Message store: the conversation list's changes appended to "convs.log"
// between its whole writes. A change costs what it changed, not the whole
// list; a crash at any point loses nothing a write reported done; a log cut
// short, damaged, or left beside a newer list never brings back an older
// state; and a closed store's list is "convs.dat" alone.
#include "msgstore_fixture.h"

#include <filesystem>
#include <sys/stat.h>

namespace {

constexpr size_t kMembers = 64;

// A conversation of 64 members, each with one device: a stranger's group.
void put_group(quorvane_msgstore *ms, const bytes &conv) {
    ASSERT_EQ(quorvane_msgstore_put_conv(ms, u8(conv), u8(filled(32, conv[0] ^ 0x5a))), 0);
    uint8_t users[kMembers][16], idk[kMembers][32], second[kMembers][32], roles[kMembers] = {};
    for (size_t i = 0; i < kMembers; i++) {
        memset(users[i], int(i + 1), 16);
        memcpy(users[i], conv.data(), 4);
        memset(idk[i], int(i + 2), 32);
        memset(second[i], int(i + 3), 32);
    }
    ASSERT_EQ(quorvane_msgstore_set_members(ms, u8(conv), users, idk, second, roles, kMembers), 0);
    const uint8_t dev1[1][32] = {{7}}, dev2[1][32] = {{8}};
    for (size_t i = 0; i < kMembers; i++) ASSERT_EQ(quorvane_msgstore_set_member_devices(ms, u8(conv), users[i], dev1, dev2, 1), 0);
}

bytes conv_id(size_t i) {
    bytes id = filled(16, 0x30);
    id[0] = char(i & 0xff);
    id[1] = char(i >> 8);
    return id;
}

std::string label_of(quorvane_msgstore *ms, const bytes &conv) {
    char t[80] = "";
    EXPECT_EQ(quorvane_msgstore_get_label(ms, u8(conv), t, sizeof t), 0);
    return t;
}

off_t size_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// What a kill leaves of a store directory (a closed store folds its log):
// the files as they are now, copied aside.
void copy_dir(const std::string &from, const std::string &to) {
    ASSERT_EQ(std::system(("rm -rf '" + to + "' && cp -a '" + from + "' '" + to + "'").c_str()), 0);
}

class ConvLog : public Msgstore {
  protected:
    // A list of `n` groups, written whole by a close.
    void make_groups(size_t n) {
        auto ms = open();
        quorvane_msgstore_batch_begin(ms.get());
        for (size_t i = 0; i < n; i++) ASSERT_NO_FATAL_FAILURE(put_group(ms.get(), conv_id(i)));
        ASSERT_EQ(quorvane_msgstore_batch_end(ms.get()), 0);
    }
};

}  // namespace

// 150 conversations of 64 members make a list of megabytes; one changed
// label then appends about one entry, and "convs.dat" stays as it was. The
// change is in what a crash leaves (the log), and a closed store leaves the
// list whole in "convs.dat", with no log beside it.
TEST_F(ConvLog, AChangeAppendsItsEntryNotTheWholeList) {
    constexpr size_t kGroups = 150;
    ASSERT_NO_FATAL_FAILURE(make_groups(kGroups));
    const off_t list = size_of(file("convs.dat"));
    ASSERT_GT(list, off_t(kGroups * kMembers * 100)) << "the list is not the size a burst of groups makes";
    EXPECT_EQ(size_of(file("convs.log")), -1) << "a closed store left a log";

    auto ms = open();
    ASSERT_EQ(quorvane_msgstore_conv_count(ms.get()), kGroups);
    const std::string before = qvtest::read_file(file("convs.dat"));
    quorvane_msgstore_batch_begin(ms.get());
    ASSERT_EQ(quorvane_msgstore_set_label(ms.get(), u8(conv_id(7)), "changed"), 0);
    quorvane_msgstore_note_cursor(ms.get(), u8(conv_id(7)), 42);
    ASSERT_EQ(quorvane_msgstore_batch_end(ms.get()), 0);
    EXPECT_EQ(qvtest::read_file(file("convs.dat")), before) << "the whole list was written for one change";
    const off_t appended = size_of(file("convs.log"));
    EXPECT_GT(appended, 0);
    EXPECT_LT(appended, 2 * list / off_t(kGroups)) << "more than the changed entry was appended";

    const std::string crashed = tmp.file("crashed");
    ASSERT_NO_FATAL_FAILURE(copy_dir(dir, crashed));
    {
        auto after = open_store(crashed);
        ASSERT_EQ(quorvane_msgstore_conv_count(after.get()), kGroups);
        EXPECT_EQ(label_of(after.get(), conv_id(7)), "changed");
        EXPECT_EQ(quorvane_msgstore_sync_cursor(after.get(), u8(conv_id(7))), 42u);
        EXPECT_EQ(quorvane_msgstore_member_count(after.get(), u8(conv_id(7))), kMembers);
    }
    ms.reset();
    EXPECT_EQ(size_of(file("convs.log")), -1) << "the close left the list in two files";
    EXPECT_NE(qvtest::read_file(file("convs.dat")), before);
    ms = open();
    EXPECT_EQ(label_of(ms.get(), conv_id(7)), "changed");
    EXPECT_EQ(quorvane_msgstore_sync_cursor(ms.get(), u8(conv_id(7))), 42u);
}

// Changes keep coming: the log is folded into a new "convs.dat" whenever it
// would outgrow the list, so it never holds more than the list and the
// slack, and every state on the way reads back as it was.
TEST_F(ConvLog, TheLogIsFoldedBeforeItOutgrowsTheList) {
    constexpr size_t kGroups = 8;
    ASSERT_NO_FATAL_FAILURE(make_groups(kGroups));
    auto ms = open();
    const off_t list = size_of(file("convs.dat"));
    int folds = 0;
    std::string prev = qvtest::read_file(file("convs.dat"));
    for (int step = 0; step < 60; step++) {
        SCOPED_TRACE(step);
        quorvane_msgstore_batch_begin(ms.get());
        for (size_t k = 0; k < 3; k++)
            ASSERT_EQ(quorvane_msgstore_set_label(ms.get(), u8(conv_id((size_t(step) + k) % kGroups)), ("s" + std::to_string(step)).c_str()), 0);
        ASSERT_EQ(quorvane_msgstore_batch_end(ms.get()), 0);
        const off_t log = std::max<off_t>(size_of(file("convs.log")), 0);
        EXPECT_LE(log, list + off_t(QV_MS_LOG_SLACK)) << "the log outgrew the list";
        const std::string now = qvtest::read_file(file("convs.dat"));
        if (now != prev) {
            folds++;
            prev = now;
        }
        if (step % 7 == 6) {
            const std::string crashed = tmp.file("crashed");
            ASSERT_NO_FATAL_FAILURE(copy_dir(dir, crashed));
            auto after = open_store(crashed);
            for (size_t k = 0; k < 3; k++)
                EXPECT_EQ(label_of(after.get(), conv_id((size_t(step) + k) % kGroups)), "s" + std::to_string(step));
        }
    }
    EXPECT_GE(folds, 2) << "the log was never folded into the list";
}

// A crash while a record is appended leaves it cut short (its length and
// part of its bytes, or its length alone): the records before it stand,
// the cut one was never reported written, and the next change goes where
// it began. A whole record that does not authenticate (a flipped bit) ends
// the log too: it is kept aside, and the next write is the list whole.
TEST_F(ConvLog, ACutOrDamagedRecordEndsTheLogAndNothingBeforeItIsLost) {
    ASSERT_NO_FATAL_FAILURE(make_groups(3));
    {
        auto ms = open();
        ASSERT_EQ(quorvane_msgstore_set_label(ms.get(), u8(conv_id(0)), "first"), 0);
        const std::string done = tmp.file("done");
        ASSERT_NO_FATAL_FAILURE(copy_dir(dir, done));
        ASSERT_EQ(quorvane_msgstore_set_label(ms.get(), u8(conv_id(1)), "second"), 0);
        ASSERT_NO_FATAL_FAILURE(copy_dir(dir, tmp.file("both")));
        ms.reset();
    }
    const std::string whole = qvtest::read_file(tmp.file("both/convs.log"));
    const size_t first = qvtest::read_file(tmp.file("done/convs.log")).size();
    ASSERT_GT(whole.size(), first);
    struct Case {
        const char *name;
        size_t keep;     // bytes of the log kept
        int flip;        // a byte flipped in the second record, -1 none
        bool set_aside;  // the log is damage, not a crash's cut
    };
    const Case cases[] = {
        {"its length cut", first + 2, -1, false},
        {"its length alone", first + 4, -1, false},
        {"half its bytes", first + (whole.size() - first) / 2, -1, false},
        {"all but one byte", whole.size() - 1, -1, false},
        {"a flipped bit", whole.size(), int(first + 40), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sub = tmp.file(std::string("case-") + std::to_string(&c - cases));
        ASSERT_NO_FATAL_FAILURE(copy_dir(tmp.file("both"), sub));
        std::string log = whole.substr(0, c.keep);
        if (c.flip >= 0) log[size_t(c.flip)] ^= 0x10;
        qvtest::write_file(sub + "/convs.log", log);
        {
            auto ms = open_store(sub);
            EXPECT_EQ(label_of(ms.get(), conv_id(0)), "first") << "a record before the cut was lost";
            EXPECT_EQ(label_of(ms.get(), conv_id(1)), "") << "the cut record was applied";
            EXPECT_EQ(quorvane_msgstore_unreadable(ms.get(), "convs.log"), c.set_aside ? 1 : 0);
            ASSERT_EQ(quorvane_msgstore_set_label(ms.get(), u8(conv_id(2)), "third"), 0);
            ASSERT_NO_FATAL_FAILURE(copy_dir(sub, sub + "-crashed"));
        }
        for (const std::string &d : {sub + "-crashed", sub}) {
            auto ms = open_store(d);
            EXPECT_EQ(label_of(ms.get(), conv_id(0)), "first") << d;
            EXPECT_EQ(label_of(ms.get(), conv_id(2)), "third") << d << ": the change after the cut was lost";
            EXPECT_EQ(quorvane_msgstore_unreadable(ms.get(), "convs.log"), 0) << d;
        }
        std::vector<std::string> aside;
        for (const auto &e : std::filesystem::directory_iterator(sub))
            if (e.path().filename().string().rfind("convs.log.unread-", 0) == 0) aside.push_back(e.path());
        EXPECT_EQ(aside.size(), c.set_aside ? 1u : 0u) << "the damaged log is kept aside, a cut one is not";
    }
}

// A crash between the new list's rename and the old log's removal leaves a
// log whose records followed the list before: they must not apply over the
// newer list, where they would bring back what it replaced.
TEST_F(ConvLog, ALogLeftBesideANewerListNeverApplies) {
    ASSERT_NO_FATAL_FAILURE(make_groups(2));
    {
        auto ms = open();
        ASSERT_EQ(quorvane_msgstore_set_label(ms.get(), u8(conv_id(0)), "older"), 0);
        ASSERT_NO_FATAL_FAILURE(copy_dir(dir, tmp.file("with-log")));
        ASSERT_EQ(quorvane_msgstore_set_label(ms.get(), u8(conv_id(0)), "newer"), 0);
    }  // folded at close
    ASSERT_EQ(size_of(file("convs.log")), -1);
    ASSERT_EQ(std::system(("cp '" + tmp.file("with-log/convs.log") + "' '" + file("convs.log") + "'").c_str()), 0);
    auto ms = open();
    EXPECT_EQ(label_of(ms.get(), conv_id(0)), "newer") << "an older log applied over a newer list";
    ASSERT_EQ(quorvane_msgstore_set_label(ms.get(), u8(conv_id(1)), "after"), 0);
    ms.reset();
    ms = open();
    EXPECT_EQ(label_of(ms.get(), conv_id(0)), "newer");
    EXPECT_EQ(label_of(ms.get(), conv_id(1)), "after");
}

// A writer killed at random moments, over and over, while each batch
// changes groups and the log is appended and folded: after every kill the
// store holds each change whose batch end returned, and no conversation
// twice.
TEST_F(ConvLog, KillsAtRandomMomentsLoseNoReportedChange) {
    constexpr size_t kGroups = 12;
    ASSERT_NO_FATAL_FAILURE(make_groups(kGroups));
    std::mt19937 rng(0x71);
    std::vector<int> done(kGroups, -1);  // the last step reported written, per group
    int next = 0;
    for (int kill_no = 0; kill_no < 12; kill_no++) {
        SCOPED_TRACE(kill_no);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            auto ms = open_store(dir);
            if (!ms) _exit(3);
            for (int step = next;; step++) {
                quorvane_msgstore_batch_begin(ms.get());
                for (size_t k = 0; k < 2; k++)
                    if (quorvane_msgstore_set_label(ms.get(), u8(conv_id((size_t(step) * 5 + k) % kGroups)),
                                                    std::to_string(step).c_str()) != 0)
                        _exit(4);
                if (quorvane_msgstore_batch_end(ms.get()) != 0) _exit(5);
                if (write(fds[1], &step, sizeof step) != sizeof step) _exit(6);
            }
        }
        ASSERT_GT(pid, 0);
        close(fds[1]);
        // a few reported steps, then a kill at a moment of its own
        int step = -1, got = 0;
        const int want = 3 + int(rng() % 20);
        while (got < want && read(fds[0], &step, sizeof step) == sizeof step) got++;
        usleep(useconds_t(rng() % 3000));
        kill(pid, SIGKILL);
        while (read(fds[0], &step, sizeof step) == sizeof step) got++;  // reported before it died
        close(fds[0]);
        int st = 0;
        waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFSIGNALED(st)) << "the writer ended by itself: " << WEXITSTATUS(st);
        ASSERT_GE(step, 0) << "nothing was reported written";
        for (int s = next; s <= step; s++)
            for (size_t k = 0; k < 2; k++) done[(size_t(s) * 5 + k) % kGroups] = s;
        auto ms = open_store(dir);
        ASSERT_EQ(quorvane_msgstore_conv_count(ms.get()), kGroups);
        for (size_t g = 0; g < kGroups; g++) {
            const std::string l = label_of(ms.get(), conv_id(g));
            const int held = l.empty() ? -1 : std::stoi(l);
            EXPECT_GE(held, done[g]) << "group " << g << " lost a reported change";
            EXPECT_LE(held, step + 1) << "group " << g << " holds a change never made";
            if (held > done[g]) done[g] = held;  // the step in flight landed
        }
        EXPECT_EQ(quorvane_msgstore_member_count(ms.get(), u8(conv_id(0))), kMembers);
        next = step + 2;
        ms.reset();  // the reader's close writes nothing it did not change
    }
}
