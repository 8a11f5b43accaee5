// Message store: opening and its limits, the sealed file layout and its
// atomic replacement (with a writer really killed mid-run), files that exist
// but cannot be read (kept aside, never overwritten), the own profile and
// interface state, ratchet, previous-ratchet, prekey, session-init and
// identity files, both directions against tests/scripts/msgstore_xcheck.py.
#include "msgstore_fixture.h"

namespace {


// Version i of the state the child writes: its index in front, a length and
// pattern of its own, so any mixture of two versions is told apart.
bytes crash_version(uint64_t i) {
    // The length runs from 200 to 1099 bytes. Index 1 gives 200 + 37 = 237, and index 25 gives 200
    // + 925 % 900 = 225, so different versions often differ in length as well as content.
    bytes b(200 + (i * 37) % 900, '\0');
    // The first eight bytes hold the index, high byte first, and version_index reads them back.
    for (int k = 0; k < 8; k++) b[k] = static_cast<char>(i >> (56 - 8 * k));
    // The rest is a pattern of the index and the position, truncated to a byte, so a file mixing
    // two versions fails the exact comparison with crash_version.
    for (size_t j = 8; j < b.size(); j++) b[j] = static_cast<char>(i * 131 + j);
    return b;
}

// Reads up to the first eight bytes as a big-endian number, the inverse of crash_version's header;
// a shorter buffer gives only the bytes present.
uint64_t version_index(const bytes &b) {
    uint64_t v = 0;
    for (int k = 0; k < 8 && size_t(k) < b.size(); k++) v = v << 8 | static_cast<uint8_t>(b[k]);
    return v;
}

// Runs in the re-executed test binary before GoogleTest starts: continues
// from the version on disk and writes new ones until it is killed.
int crash_child(const char *dir) {
    // Ids gives the same conversation and device as the test fixture, so the parent reads back the
    // file the child writes.
    Ids id;
    quorvane_msgstore *ms = quorvane_msgstore_open(dir, kSecret);
    // The distinct exit codes tell which step failed: 3 for the open, 4 for a write, 5 for a
    // progress line.
    if (!ms) return 3;
    uint8_t buf[2048];
    size_t n = quorvane_msgstore_get_ratchet(ms, u8(id.conv), u8(id.dev), buf, sizeof buf);
    // Each round resumes at the index on disk plus one, so indexes rise across rounds and the
    // parent can require that versions never go backwards. An empty store starts at 0.
    uint64_t next = n ? version_index(raw(buf, n)) + 1 : 0;
    for (uint64_t i = next; i < next + 100000; i++) {
        bytes v = crash_version(i);
        // Each version replaces the whole ratchet file.
        if (quorvane_msgstore_put_ratchet(ms, u8(id.conv), u8(id.dev), u8(v), v.size()) != 0) return 4;
        char line[32];
        // The index is announced only after put_ratchet has returned, so every progress line
        // stands for a finished write.
        int len = snprintf(line, sizeof line, "%llu\n", static_cast<unsigned long long>(i));
        // The line goes straight to file descriptor 1, bypassing stdio buffering, so a kill cannot
        // lose a line that was already announced.
        if (write(1, line, size_t(len)) != len) return 5;
    }
    // Reached only if the child is never killed, after 100000 writes.
    quorvane_msgstore_close(ms);
    return 0;
}

// A namespace-scope initializer runs when the binary starts, before GoogleTest. With kCrashEnv
// naming a directory, the process becomes the writer and leaves through _exit, which runs neither
// GoogleTest nor static destructors.
const int crash_child_hook = [] {
    if (const char *d = getenv(kCrashEnv)) _exit(crash_child(d));
    return 0;
}();


/* ---- open ----------------------------------------------------------------- */

TEST_F(Msgstore, OpenPathLimits) {
    // parents of short components, then a last component that brings the
    // whole path to exactly the length wanted
    std::string base = tmp.path;
    // Parent directories of 100-byte components are created until the path reaches at least 400
    // bytes, and each mkdir must succeed.
    while (base.size() < 400) {
        base += "/" + std::string(100, 'p');
        ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
    }
    // A path of exactly QV_MS_PATH_MAX bytes opens; one byte more is refused.
    struct Case {
        size_t len;
        bool opens;
    } cases[] = {{QV_MS_PATH_MAX, true}, {QV_MS_PATH_MAX + 1, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        // The last component takes the rest: the wanted length, minus the base, minus its
        // separating slash.
        std::string path = base + "/" + std::string(c.len - base.size() - 1, 'q');
        ASSERT_EQ(path.size(), c.len);
        // Opening creates the missing last directory, and the exists check shows that a refused
        // open leaves none behind.
        auto ms = open_store(path);
        EXPECT_EQ(ms != nullptr, c.opens);
        EXPECT_EQ(exists(path), c.opens);
        if (!ms) continue;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The store directory is created owner-only, with mode 0700.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // the longest file names of the store still fit behind the longest directory
        bytes state = filled(300, 0x5a);
        // The previous-ratchet and ratchet file names must still fit after the longest directory.
        EXPECT_EQ(quorvane_msgstore_put_ratchet_prev(ms.get(), u8(id.conv), u8(id.dev), 1, 7, u8(state), state.size()), 0);
        EXPECT_EQ(quorvane_msgstore_put_ratchet(ms.get(), u8(id.conv), u8(id.dev), u8(state), state.size()), 0);
        // 400 bytes hold the 300-byte state.
        uint8_t buf[400];
        EXPECT_EQ(quorvane_msgstore_get_ratchet(ms.get(), u8(id.conv), u8(id.dev), buf, sizeof buf), state.size());
    }
}

TEST_F(Msgstore, OpenRefusals) {
    // A null path or a null secret makes open fail.
    EXPECT_EQ(quorvane_msgstore_open(nullptr, kSecret), nullptr);
    EXPECT_EQ(quorvane_msgstore_open(dir.c_str(), nullptr), nullptr);
    // A missing parent directory makes open fail.
    EXPECT_EQ(quorvane_msgstore_open(tmp.file("no/such/parent").c_str(), kSecret), nullptr);
    qvtest::write_file(tmp.file("plain"), "x");
    // A path naming a regular file is refused.
    EXPECT_EQ(quorvane_msgstore_open(tmp.file("plain").c_str(), kSecret), nullptr);
    // Closing a null store does nothing.
    quorvane_msgstore_close(nullptr);
}

TEST_F(Msgstore, OpenEmptyDirectoryGivesDefaults) {
    // The directory exists but is empty, as for a brand-new store.
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    auto ms = open();
    ASSERT_TRUE(ms);
    EXPECT_EQ(ms->conv_count, 0u);
    EXPECT_EQ(ms->ident_count, 0u);
    // A fresh store's message cap is 2000.
    EXPECT_EQ(ms->msg_cap, 2000u);
    EXPECT_EQ(quorvane_msgstore_self_profile_ts(ms.get()), 0u);
    // Outputs preset to "x" and "y" show that reading the profile clears them.
    char name[80] = "x", about[140] = "y";
    EXPECT_EQ(quorvane_msgstore_get_self_profile(ms.get(), name, sizeof name, about, sizeof about), 0);
    EXPECT_STREQ(name, "");
    EXPECT_STREQ(about, "");
    quorvane_file_meta av{};
    // 0 means no avatar is set.
    EXPECT_EQ(quorvane_msgstore_get_self_avatar(ms.get(), &av), 0);
    // No interface state is stored yet, which gives -1 even with every output null.
    EXPECT_EQ(quorvane_msgstore_get_session(ms.get(), nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr), -1);
    EXPECT_TRUE(names_in(dir, "").size() == 2) << "open wrote files into an empty store";
}

TEST_F(Msgstore, StoreKeyMatchesScriptDerivation) {
    auto ms = open();
    ASSERT_TRUE(ms);
    // The independent script derives a key from each secret; each answer row is "OK" followed by
    // the key in hex.
    auto a = script({"key " + hex(raw(kSecret, 32)), "key " + hex(raw(kOtherSecret, 32))});
    EXPECT_EQ(a[0], (std::vector<std::string>{"OK", hex(raw(ms->key, 32))}));
    // A second store under kOtherSecret checks the derivation for a second secret.
    auto other = open_store(tmp.file("other"), kOtherSecret);
    ASSERT_TRUE(other);
    EXPECT_EQ(a[1], (std::vector<std::string>{"OK", hex(raw(other->key, 32))}));
}

TEST(MsgstoreWriteVersion, HookAcceptsOnlyOlderWritableVersions) {
    struct Case {
        // given is passed to the test hook, and set is the write version afterwards.
        int given, set;
    } cases[] = {{18, 22}, {19, 19}, {20, 20}, {21, 21}, {22, 22}, {23, 22}, {0, 22}, {-1, 22}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.given);
        // The hook returns 22 whatever it is given.
        EXPECT_EQ(quorvane_msgstore_test_write_version(c.given), 22);
        // 19 to 22 are taken as given; 18, 23, 0 and -1 leave 22 in place.
        EXPECT_EQ(quorvane_msgstore_write_version(), c.set);
    }
    // Resets the write version to 22 for the tests that follow.
    EXPECT_EQ(quorvane_msgstore_test_write_version(22), 22);
}

/* ---- sealed files and atomic replacement ---------------------------------- */

TEST_F(Msgstore, SealedLayoutModeAndFreshSalt) {
    auto ms = open();
    ASSERT_TRUE(ms);
    // a stale temporary of another mode: the replacement must not inherit it
    qvtest::write_file(file("profile.dat.tmp"), "stale");
    // The stale temporary gets mode 0666, to show that the replacement file is 0600 regardless of
    // what stood at that name.
    ASSERT_EQ(chmod(file("profile.dat.tmp").c_str(), 0666), 0);
    ASSERT_EQ(quorvane_msgstore_set_self_profile(ms.get(), "ab", nullptr), 0);
    bytes first = qvtest::read_file(file("profile.dat"));
    // The plaintext is 15 bytes: the version byte, a name length of 1, the two name bytes, a
    // length byte for the empty about, a two-byte avatar length and an eight-byte edit time.
    // Sealing adds 32 bytes, giving 47.
    EXPECT_EQ(first.size(), size_t(1 + 1 + 2 + 1 + 2 + 8) + 32);
    struct stat st;
    ASSERT_EQ(stat(file("profile.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The temporary is renamed over the file, so it no longer exists afterwards.
    EXPECT_FALSE(exists(file("profile.dat.tmp")));

    ASSERT_EQ(quorvane_msgstore_set_self_profile(ms.get(), "ab", nullptr), 0);
    bytes second = qvtest::read_file(file("profile.dat"));
    // Writing the same profile twice gives different leading bytes, so a fresh salt is drawn for
    // each write.
    EXPECT_NE(first.substr(0, 16), second.substr(0, 16));

    // an empty plaintext is a 32-byte file that opens to nothing
    uint8_t one = 0;
    // Zero bytes from a valid pointer: an empty prekey state is still written.
    ASSERT_EQ(quorvane_msgstore_put_prekeys(ms.get(), &one, 0), 0);
    // An empty plaintext seals to the 32 bytes of overhead alone.
    EXPECT_EQ(qvtest::read_file(file("prekeys.dat")).size(), 32u);
    auto a = script({"open " + file("prekeys.dat") + " " + hex(raw(kSecret, 32))});
    // The script opens the file and shows its empty plaintext as "-".
    EXPECT_EQ(a[0], (std::vector<std::string>{"OK", "-"}));
}

// Whatever stands at the temporary name never receives the new bytes: a
// hard link there to another file is unlinked, not truncated through (the
// other file keeps its bytes and its mode), and a symbolic link is refused.
TEST_F(Msgstore, LeftoverAtTheTempNameNeverReceivesOurBytes) {
    // HardLink and StaleFile must succeed by replacing what stands at the name; both symbolic
    // links must make the write fail.
    enum class Plant { HardLink, SymLink, DanglingLink, StaleFile };
    struct Case {
        const char *what;
        Plant plant;
        int result;
    } cases[] = {
        {"hard link to another file", Plant::HardLink, 0},
        {"symbolic link to another file", Plant::SymLink, -1},
        {"symbolic link to nothing", Plant::DanglingLink, -1},
        {"stale file of another mode", Plant::StaleFile, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own store directory, numbered by the row's index in the table.
        const std::string sub = tmp.file(std::string("plant") + std::to_string(&c - cases));
        // other is the file a link points to, absent is a name that must never come into being,
        // and tmpname is the temporary the profile write uses.
        const std::string other = sub + "-other", absent = sub + "-absent", tmpname = sub + "/profile.dat.tmp";
        {
            auto ms = open_store(sub);
            ASSERT_TRUE(ms);
            // Closing at the end of this scope leaves a profile "old" on disk.
            ASSERT_EQ(quorvane_msgstore_set_self_profile(ms.get(), "old", nullptr), 0);
        }
        const bytes old_file = qvtest::read_file(sub + "/profile.dat");
        const bytes theirs = "somebody else's bytes";
        qvtest::write_file(other, theirs);
        // The other file gets mode 0644, to check below that neither its bytes nor its mode
        // change.
        ASSERT_EQ(chmod(other.c_str(), 0644), 0);
        switch (c.plant) {
        case Plant::HardLink: ASSERT_EQ(link(other.c_str(), tmpname.c_str()), 0); break;
        case Plant::SymLink: ASSERT_EQ(symlink(other.c_str(), tmpname.c_str()), 0); break;
        // A dangling link, which, if followed, would create absent.
        case Plant::DanglingLink: ASSERT_EQ(symlink(absent.c_str(), tmpname.c_str()), 0); break;
        case Plant::StaleFile:
            qvtest::write_file(tmpname, "stale");
            ASSERT_EQ(chmod(tmpname.c_str(), 0666), 0);
            break;
        }
        // A new store on the same directory, which reads "old".
        auto ms = open_store(sub);
        ASSERT_TRUE(ms);
        EXPECT_EQ(quorvane_msgstore_set_self_profile(ms.get(), "new", nullptr), c.result);

        struct stat st;
        ASSERT_EQ(stat(other.c_str(), &st), 0);
        // In every case the other file keeps its bytes and mode, so nothing was written through a
        // link.
        EXPECT_EQ(qvtest::read_file(other), theirs);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        // The dangling link's target was never created.
        EXPECT_FALSE(exists(absent));
        ASSERT_EQ(stat((sub + "/profile.dat").c_str(), &st), 0);
        // The profile file stays owner-only in every case.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        if (c.result == 0) {
            EXPECT_FALSE(exists(tmpname));
            // On success the temporary is gone and the file holds the new write.
            EXPECT_NE(qvtest::read_file(sub + "/profile.dat"), old_file);
        } else {
            // On refusal the old file is left as it was.
            EXPECT_EQ(qvtest::read_file(sub + "/profile.dat"), old_file);
        }
        // A fresh open confirms the result on disk.
        ms = open_store(sub);
        char name[80];
        ASSERT_EQ(quorvane_msgstore_get_self_profile(ms.get(), name, sizeof name, nullptr, 0), 0);
        EXPECT_STREQ(name, c.result == 0 ? "new" : "old");
    }
}

TEST_F(Msgstore, FailedWriteKeepsOldFileAndLeftoverTempIsIgnored) {
    {
        auto ms = open();
        ASSERT_TRUE(ms);
        ASSERT_EQ(quorvane_msgstore_set_self_profile(ms.get(), "old", "about"), 0);
        bytes before = qvtest::read_file(file("profile.dat"));
        // a directory where the temporary goes makes every write fail, even for root
        ASSERT_EQ(mkdir(file("profile.dat.tmp").c_str(), 0700), 0);
        // The failed write returns -1.
        EXPECT_EQ(quorvane_msgstore_set_self_profile(ms.get(), "new", nullptr), -1);
        EXPECT_EQ(qvtest::read_file(file("profile.dat")), before);
        char name[80];
        EXPECT_EQ(quorvane_msgstore_get_self_profile(ms.get(), name, sizeof name, nullptr, 0), 0);
        EXPECT_STREQ(name, "new") << "the change stays in memory";
        ASSERT_EQ(rmdir(file("profile.dat.tmp").c_str()), 0);

        // the identity list drops an entry it could not write
        const bytes user = filled(16, 0x11), key = filled(32, 0x22);
        ASSERT_EQ(mkdir(file("idents.dat.tmp").c_str(), 0700), 0);
        // -2 reports the failed write; unlike the profile, the identity list does not keep the new
        // entry in memory.
        EXPECT_EQ(quorvane_msgstore_identity_tofu(ms.get(), u8(user), u8(key)), -2);
        EXPECT_EQ(ms->ident_count, 0u);
        ASSERT_EQ(rmdir(file("idents.dat.tmp").c_str()), 0);
        // Once the temporary's name is free again, the same identity counts as new (0), so the
        // failed attempt left nothing behind.
        EXPECT_EQ(quorvane_msgstore_identity_tofu(ms.get(), u8(user), u8(key)), 0);
    }
    // A temporary left by an interrupted write; open must ignore it and read profile.dat.
    qvtest::write_file(file("profile.dat.tmp"), "torn half of a write");
    auto ms = open();
    ASSERT_TRUE(ms);
    char name[80];
    EXPECT_EQ(quorvane_msgstore_get_self_profile(ms.get(), name, sizeof name, nullptr, 0), 0);
    EXPECT_STREQ(name, "old");
    // The leftover temporary does not mark the real file unreadable.
    EXPECT_EQ(quorvane_msgstore_unreadable(ms.get(), "profile.dat"), 0);
}

// A directory sync that fails after the rename leaves the file just written
// in place: the write is reported done, and the file is no longer taken for
// unreadable, so the next write does not set a good file aside.
TEST_F(Msgstore, FailedDirectorySyncAfterTheRenameClearsTheUnreadableMark) {
    {
        auto ms = open();
        ASSERT_TRUE(ms);
        ASSERT_EQ(quorvane_msgstore_set_self_profile(ms.get(), "one", nullptr), 0);
    }
    bytes damaged = qvtest::read_file(file("profile.dat"));
    // Flipping one bit in the middle makes the sealed file fail to open.
    damaged[damaged.size() / 2] ^= 0x10;
    qvtest::write_file(file("profile.dat"), damaged);
    auto ms = open();
    ASSERT_TRUE(ms);
    // Open found the file unreadable and marked it.
    ASSERT_EQ(quorvane_msgstore_unreadable(ms.get(), "profile.dat"), 1);
    // The three calls run while directory opens are refused, so each write's directory sync after
    // its rename fails.
    RefusedRun run = run_refusing_dir_opens([&] {
        long first = quorvane_msgstore_set_self_profile(ms.get(), "two", nullptr);
        long marked = quorvane_msgstore_unreadable(ms.get(), "profile.dat");
        long second = quorvane_msgstore_set_self_profile(ms.get(), "three", nullptr);
        return std::vector<long>{first, marked, second};
    });
    ASSERT_TRUE(run.ran);
    // Every write still reports 0, and the mark is gone after the first write.
    EXPECT_EQ(run.results, (std::vector<long>{0, 0, 0})) << "write, mark after it, second write";
    // At least two directory opens were attempted, so the sync really was tried.
    EXPECT_GE(run.dir_opens, 2);
    auto asides = names_in(dir, "profile.dat.unread-");
    // The first write set the damaged file aside; the second found no mark and replaced the
    // readable file in place.
    ASSERT_EQ(asides.size(), 1u) << "only the damaged file was set aside";
    EXPECT_EQ(qvtest::read_file(file(asides[0])), damaged);
    ms = open();
    char name[80];
    ASSERT_EQ(quorvane_msgstore_get_self_profile(ms.get(), name, sizeof name, nullptr, 0), 0);
    // The last write is on disk despite its failed sync.
    EXPECT_STREQ(name, "three");
    EXPECT_EQ(quorvane_msgstore_unreadable(ms.get(), "profile.dat"), 0);
}

// A writer killed at random points during hundreds of writes: every time the
// file opens and is exactly one of the versions written, never older than the
// last one seen.
TEST_F(Msgstore, KilledWriterLeavesOldOrNewFile) {
    char exe[4096];
    // readlink does not terminate its output, hence the size - 1 and the explicit terminator.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    { ASSERT_TRUE(open()); }
    // A fixed seed gives the same kill points on every run.
    std::mt19937 rng(12345);
    uint64_t last_seen = 0;
    bool have = false;
    int kills = 0;
    for (int round = 0; round < 25; round++) {
        SCOPED_TRACE(round);
        std::string progress = tmp.file("progress" + std::to_string(round));
        // The child is this same binary, started through env with kCrashEnv naming the store; its
        // standard output goes to the progress file.
        qvtest::ChildProcess child({"/usr/bin/env", std::string(kCrashEnv) + "=" + dir, exe}, progress);
        // a number of whole writes first, so that a loaded machine still
        // gives enough of them, then a random point inside the next ones
        const long want = std::uniform_int_distribution<long>(9, 24)(rng);
        ASSERT_TRUE(qvtest::wait_until([&] {
            std::string p = qvtest::read_file(progress);
            // Each newline marks one finished write.
            return std::count(p.begin(), p.end(), '\n') >= want;
        }, qvtest::kWaitMs));
        // Waits up to 3 ms more, so the kill lands at a random point in the writes that follow.
        usleep(useconds_t(std::uniform_int_distribution<int>(0, 3000)(rng)));
        ASSERT_TRUE(child.running()) << "the writer ended on its own";
        ASSERT_EQ(kill(child.pid, SIGKILL), 0);
        int status = child.stop();
        // The child must have died from SIGKILL, not exited with one of its error codes.
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
        kills++;

        auto ms = open();
        ASSERT_TRUE(ms);
        uint8_t buf[2048];
        // 2048 bytes hold the longest version, 1099 bytes.
        size_t got = quorvane_msgstore_get_ratchet(ms.get(), u8(id.conv), u8(id.dev), buf, sizeof buf);
        std::string written = qvtest::read_file(progress);
        if (got == 0) {
            // only possible when the very first write was cut
            EXPECT_FALSE(have);
            // So no write can have been announced either.
            EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 0);
            continue;
        }
        bytes state = raw(buf, got);
        uint64_t v = version_index(state);
        // The state must equal one whole version, byte for byte.
        EXPECT_EQ(state, crash_version(v)) << "torn file";
        if (have) {
            // The version read must never be older than the one seen in an earlier round.
            EXPECT_GE(v, last_seen);
        }
        last_seen = v;
        have = true;
        // A replaced file must not be marked unreadable.
        EXPECT_EQ(quorvane_msgstore_unreadable(ms.get(), ratchet_name(id.conv, id.dev).c_str()), 0);
        struct stat st;
        ASSERT_EQ(stat(file(ratchet_name(id.conv, id.dev)).c_str(), &st), 0);
        // Mode 0600 survives the atomic replacement.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(kills, 25);
    RecordProperty("versions_written", std::to_string(last_seen + 1));
    // Each round resumes after the last version, so the last index seen counts the versions
    // written across all rounds.
    EXPECT_GE(last_seen, 200u) << "too few writes happened to call this a crash test";
}

/* ---- files present but unusable ------------------------------------------ */

enum class Damage { FlipBit, Truncate, Cut31, OtherSecret, Newer };

TEST_F(Msgstore, UnusableFileIsKeptAsideBeforeItsRewrite) {
    // Each row gives the file, how it is damaged, and the plaintext sealed for Damage::Newer. read
    // must report the file as absent; it is null when the file is read at open. write stores
    // version k, and holds checks that version k reads back.
    struct Case {
        const char *what;
        std::string name;
        Damage damage;
        bytes newer_pt;                                                 // for Damage::Newer
        std::function<int(quorvane_msgstore *)> read;                   // null: read at open
        std::function<int(quorvane_msgstore *, int)> write;             // writes version k
        std::function<bool(quorvane_msgstore *, int)> holds;            // reads version k back
    };
    // Version k of the profile is the name "name" followed by k.
    auto set_profile = [](quorvane_msgstore *ms, int k) {
        return quorvane_msgstore_set_self_profile(ms, ("name" + std::to_string(k)).c_str(), nullptr);
    };
    auto has_profile = [](quorvane_msgstore *ms, int k) {
        char n[80];
        return quorvane_msgstore_get_self_profile(ms, n, sizeof n, nullptr, 0) == 0 && n == "name" + std::to_string(k);
    };
    // Version k of the identity list adds a user and a key filled with k; has_ident asks again and
    // expects 1, meaning a known pair.
    auto tofu = [](quorvane_msgstore *ms, int k) {
        return quorvane_msgstore_identity_tofu(ms, u8(filled(16, k)), u8(filled(32, k)));
    };
    auto has_ident = [](quorvane_msgstore *ms, int k) {
        return quorvane_msgstore_identity_tofu(ms, u8(filled(16, k)), u8(filled(32, k))) == 1;
    };
    // Version k of the interface state is flag 1, value k and a draft text.
    auto set_sess = [](quorvane_msgstore *ms, int k) {
        return quorvane_msgstore_set_session(ms, 1, nullptr, uint32_t(k), "draft", nullptr, 0);
    };
    auto get_sess = [](quorvane_msgstore *ms) {
        return quorvane_msgstore_get_session(ms, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr);
    };
    auto has_sess = [](quorvane_msgstore *ms, int k) {
        uint32_t v = 0;
        return quorvane_msgstore_get_session(ms, nullptr, nullptr, &v, nullptr, 0, nullptr, 0, nullptr) == 0 && v == uint32_t(k);
    };
    const Ids ids;
    // Version k of the ratchet is 100 bytes of k; has_r checks the length and the first byte.
    auto put_r = [ids](quorvane_msgstore *ms, int k) {
        bytes s = filled(100, k);
        return quorvane_msgstore_put_ratchet(ms, u8(ids.conv), u8(ids.dev), u8(s), s.size());
    };
    auto get_r = [ids](quorvane_msgstore *ms) {
        uint8_t b[200];
        return int(quorvane_msgstore_get_ratchet(ms, u8(ids.conv), u8(ids.dev), b, sizeof b));
    };
    auto has_r = [ids](quorvane_msgstore *ms, int k) {
        uint8_t b[200];
        return quorvane_msgstore_get_ratchet(ms, u8(ids.conv), u8(ids.dev), b, sizeof b) == 100 && b[0] == k;
    };
    // Version k of the prekeys is 60 bytes of k.
    auto put_pk = [](quorvane_msgstore *ms, int k) {
        bytes s = filled(60, k);
        return quorvane_msgstore_put_prekeys(ms, u8(s), s.size());
    };
    auto get_pk = [](quorvane_msgstore *ms) {
        uint8_t b[100];
        return int(quorvane_msgstore_get_prekeys(ms, b, sizeof b));
    };
    auto has_pk = [](quorvane_msgstore *ms, int k) {
        uint8_t b[100];
        return quorvane_msgstore_get_prekeys(ms, b, sizeof b) == 60 && b[0] == k;
    };
    // A label needs the conversation to exist, so the conversation is added first; version k is
    // the label "label" followed by k.
    auto set_label = [ids](quorvane_msgstore *ms, int k) {
        if (quorvane_msgstore_put_conv(ms, u8(ids.conv), u8(filled(32, 1))) != 0) return -1;
        return quorvane_msgstore_set_label(ms, u8(ids.conv), ("label" + std::to_string(k)).c_str());
    };
    auto has_label = [ids](quorvane_msgstore *ms, int k) {
        char l[80];
        return quorvane_msgstore_get_label(ms, u8(ids.conv), l, sizeof l) == 0 && l == "label" + std::to_string(k);
    };
    // Version k of the id ring notes an id filled with k; seen asks about id 1.
    auto note = [](quorvane_msgstore *ms, int k) { return quorvane_msgstore_rinit_note(ms, u8(filled(16, k))); };
    auto seen = [](quorvane_msgstore *ms) { return quorvane_msgstore_rinit_seen(ms, u8(filled(16, 1))); };
    auto has_note = [](quorvane_msgstore *ms, int k) { return quorvane_msgstore_rinit_seen(ms, u8(filled(16, k))) == 1; };

    // A profile plaintext with version byte 3, which the decoder refuses (see
    // ProfileFieldsEndAtTheFirstBadOne).
    bytes profile_v3 = unhex("03016100") + bytes(2, '\0') + bytes(8, '\0');
    // A version 2 identity list with one 48-byte entry, which is 16 bytes of user and 32 of key,
    // laid out as IdentityListLimit builds them.
    bytes idents_v2 = bytes(1, '\2') + unhex("00000001") + filled(48, 9);
    // A 24-byte interface state with version 2, refused like the other newer versions.
    bytes session_v2 = bytes(1, '\2') + filled(23, 0);
    bytes rinit_bad = unhex("0000000200") + filled(15, 1);  // announces 2 ids, holds less than one
    // Damage::Newer also serves for the malformed ring: the script seals the row's plaintext in
    // place of the file.
    const Case cases[] = {
        {"profile, flipped bit", "profile.dat", Damage::FlipBit, {}, nullptr, set_profile, has_profile},
        {"profile, truncated", "profile.dat", Damage::Truncate, {}, nullptr, set_profile, has_profile},
        {"profile, 31 bytes", "profile.dat", Damage::Cut31, {}, nullptr, set_profile, has_profile},
        {"profile, other secret", "profile.dat", Damage::OtherSecret, {}, nullptr, set_profile, has_profile},
        {"profile, newer version", "profile.dat", Damage::Newer, profile_v3, nullptr, set_profile, has_profile},
        {"identities, flipped bit", "idents.dat", Damage::FlipBit, {}, nullptr, tofu, has_ident},
        {"identities, newer version", "idents.dat", Damage::Newer, idents_v2, nullptr, tofu, has_ident},
        {"interface state, truncated", "session.dat", Damage::Truncate, {}, get_sess, set_sess, has_sess},
        {"interface state, newer version", "session.dat", Damage::Newer, session_v2, get_sess, set_sess, has_sess},
        {"ratchet, flipped bit", ratchet_name(ids.conv, ids.dev), Damage::FlipBit, {}, get_r, put_r, has_r},
        {"prekeys, truncated", "prekeys.dat", Damage::Truncate, {}, get_pk, put_pk, has_pk},
        {"id ring, malformed", "rinit.dat", Damage::Newer, rinit_bad, seen, note, has_note},
        {"conversation list, flipped bit", "convs.dat", Damage::FlipBit, {}, nullptr, set_label, has_label},
        {"conversation list, other secret", "convs.dat", Damage::OtherSecret, {}, nullptr, set_label, has_label},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets its own directory, named by its index in the table.
        std::string sub = tmp.file(std::string("case") + std::to_string(&c - cases));
        std::string path = sub + "/" + c.name;
        {
            // For OtherSecret the file is written under kOtherSecret and later read under kSecret,
            // so it fails to open without a byte changed.
            auto ms = open_store(sub, c.damage == Damage::OtherSecret ? kOtherSecret : kSecret);
            ASSERT_TRUE(ms);
            ASSERT_EQ(c.write(ms.get(), 1), 0);
        }
        bytes f = qvtest::read_file(path);
        switch (c.damage) {
        // Damage is one of: flip one bit mid-file, drop the last byte, keep 31 bytes (fewer than
        // the 32 of the smallest sealed file), or re-seal the row's plaintext.
        case Damage::FlipBit: f[f.size() / 2] ^= 0x10; break;
        case Damage::Truncate: f.pop_back(); break;
        case Damage::Cut31: f.resize(31); break;
        case Damage::OtherSecret: break;
        case Damage::Newer: script_seal(path, c.newer_pt); f = qvtest::read_file(path); break;
        }
        // The damaged bytes replace the file, and f is kept to compare with the aside.
        qvtest::write_file(path, f);

        auto ms = open_store(sub);
        ASSERT_TRUE(ms);
        if (c.read) {
            // A damaged file reads as absent: 0 from the readers that return a length or a flag,
            // and -1 from get_session.
            EXPECT_EQ(c.read(ms.get()), c.name == "session.dat" ? -1 : 0) << "reads as absent";
        }
        EXPECT_EQ(quorvane_msgstore_unreadable(ms.get(), c.name.c_str()), 1);
        EXPECT_EQ(qvtest::read_file(path), f) << "left untouched until the next write";
        EXPECT_TRUE(names_in(sub, c.name + ".unread-").empty());

        // The first write after the mark moves the bad file aside, under a name starting with the
        // file's name and ".unread-".
        ASSERT_EQ(c.write(ms.get(), 2), 0);
        auto asides = names_in(sub, c.name + ".unread-");
        ASSERT_EQ(asides.size(), 1u);
        EXPECT_EQ(qvtest::read_file(sub + "/" + asides[0]), f) << "the aside holds the original bytes";
        // Setting the file aside clears the mark.
        EXPECT_EQ(quorvane_msgstore_unreadable(ms.get(), c.name.c_str()), 0);
        EXPECT_TRUE(c.holds(ms.get(), 2));
        ASSERT_EQ(c.write(ms.get(), 3), 0);
        EXPECT_EQ(names_in(sub, c.name + ".unread-").size(), 1u) << "a readable file is replaced in place";
        ms.reset();
        ms = open_store(sub);
        // The last version survives a reopen.
        EXPECT_TRUE(c.holds(ms.get(), 3));
    }
}

// A file that exists but whose bytes could not be held for lack of memory
// reads as absent, like an unusable one, and like one it is kept aside before
// its next write: the conversation list then still has every key it held.
TEST_F(Msgstore, FileReadWithoutMemoryIsKeptAsideBeforeItsRewrite) {
    const Ids ids;
    const bytes state = filled(100, 7);
    // at_open says whether the read that fails happens inside open (the conversation list) or in
    // get_ratchet.
    struct Case {
        const char *what;
        std::string name;
        long fail_after;  // allocations through the hook that succeed first
        bool at_open;
    } cases[] = {
        {"conversation list, its file's bytes", "convs.dat", 0, true},
        {"conversation list, its plaintext", "convs.dat", 1, true},
        {"ratchet, its file's bytes", ratchet_name(ids.conv, ids.dev), 0, false},
        {"ratchet, its plaintext", ratchet_name(ids.conv, ids.dev), 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string sub = tmp.file(std::string("oom") + std::to_string(&c - cases)), path = sub + "/" + c.name;
        {
            auto ms = open_store(sub);
            ASSERT_TRUE(ms);
            // Both files are written, with a conversation added first.
            ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(ids.conv), u8(filled(32, 1))), 0);
            ASSERT_EQ(quorvane_msgstore_put_ratchet(ms.get(), u8(ids.conv), u8(ids.dev), u8(state), state.size()), 0);
        }
        const bytes before = qvtest::read_file(path);
        // A null store with its closer, assigned inside the lambda below.
        store_ptr ms(nullptr, quorvane_msgstore_close);
        uint8_t buf[200];
        // The allocation hook lets fail_after allocations succeed and fails the next: at 0 the
        // file's bytes cannot be held, at 1 its plaintext cannot.
        if (c.at_open) qvtest::with_alloc_failure(c.fail_after, [&] { ms = open_store(sub); });
        else ms = open_store(sub);
        ASSERT_TRUE(ms);
        if (!c.at_open) {
            qvtest::with_alloc_failure(c.fail_after, [&] {
                // A ratchet read that ran out of memory returns 0, as if the file were absent.
                EXPECT_EQ(quorvane_msgstore_get_ratchet(ms.get(), u8(ids.conv), u8(ids.dev), buf, sizeof buf), 0u);
            });
        }
        // A read that failed for lack of memory marks the file unreadable, just as damage does.
        EXPECT_EQ(quorvane_msgstore_unreadable(ms.get(), c.name.c_str()), 1);
        if (c.at_open) {
            EXPECT_EQ(quorvane_msgstore_conv_count(ms.get()), 0u) << "reads as absent";
            // Adding a conversation rewrites the list, which first sets the old file aside so the
            // keys it held are not lost.
            ASSERT_EQ(quorvane_msgstore_put_conv(ms.get(), u8(ids.conv2), u8(filled(32, 2))), 0);
        } else {
            ASSERT_EQ(quorvane_msgstore_put_ratchet(ms.get(), u8(ids.conv), u8(ids.dev), u8(filled(50, 8)), 50), 0);
        }
        auto asides = names_in(sub, c.name + ".unread-");
        EXPECT_EQ(asides.size(), 1u);
        if (asides.size() == 1) {
            EXPECT_EQ(qvtest::read_file(sub + "/" + asides[0]), before) << "the aside holds the original bytes";
        }
        EXPECT_EQ(quorvane_msgstore_unreadable(ms.get(), c.name.c_str()), 0);
    }
}

TEST_F(Msgstore, AbsentFileIsWrittenWithoutAside) {
    auto ms = open();
    ASSERT_TRUE(ms);
    // A missing file is not marked unreadable.
    EXPECT_EQ(quorvane_msgstore_unreadable(ms.get(), "profile.dat"), 0);
    ASSERT_EQ(quorvane_msgstore_set_self_profile(ms.get(), "n", nullptr), 0);
    // So its first write makes no aside.
    EXPECT_TRUE(names_in(dir, "profile.dat.unread-").empty());
}

TEST_F(Msgstore, DroppingAnUnreadableRatchetKeepsItsBytes) {
    {
        auto ms = open();
        ASSERT_TRUE(ms);
        bytes s = filled(90, 7);
        ASSERT_EQ(quorvane_msgstore_put_ratchet(ms.get(), u8(id.conv), u8(id.dev), u8(s), s.size()), 0);
    }
    std::string name = ratchet_name(id.conv, id.dev);
    bytes f = qvtest::read_file(file(name));
    // One flipped bit at offset 40 breaks the seal.
    f[40] ^= 1;
    qvtest::write_file(file(name), f);
    auto ms = open();
    uint8_t b[200];
    // The damaged state reads as absent.
    EXPECT_EQ(quorvane_msgstore_get_ratchet(ms.get(), u8(id.conv), u8(id.dev), b, sizeof b), 0u);
    // Dropping it still succeeds; the file goes, but its bytes are set aside first.
    EXPECT_EQ(quorvane_msgstore_drop_ratchet(ms.get(), u8(id.conv), u8(id.dev)), 0);
    EXPECT_FALSE(exists(file(name)));
    auto asides = names_in(dir, name + ".unread-");
    ASSERT_EQ(asides.size(), 1u);
    EXPECT_EQ(qvtest::read_file(file(asides[0])), f);
}

/* ---- cross-checks with the independent script ----------------------------- */

TEST_F(Msgstore, FilesWrittenByStoreOpenInScript) {
    const bytes avatar_name = "me.png";
    // The secret in hex, passed to every script command.
    const bytes s = hex(raw(kSecret, 32));
    bytes state = filled(277, 0x42), prev = filled(300, 0x43), pk = filled(500, 0x44);
    const bytes u1 = filled(16, 0x01), k1 = filled(32, 0x0a), u2 = filled(16, 0x02), k2 = filled(32, 0x0b);
    quorvane_file_meta av{};
    // Only the avatar's key, mime type and name are set.
    memset(av.blob.key, 0x77, sizeof av.blob.key);
    strcpy(av.mime, "image/png");
    strcpy(av.name, avatar_name.c_str());
    {
        auto ms = open();
        ASSERT_TRUE(ms);
        ASSERT_EQ(quorvane_msgstore_set_self_profile(ms.get(), "Ada", "about me"), 0);
        ASSERT_EQ(quorvane_msgstore_set_self_avatar(ms.get(), &av), 0);
        // An explicit edit time, read back below as the profile's last field.
        ASSERT_EQ(quorvane_msgstore_self_profile_edited(ms.get(), 1700000000123ull), 0);
        // Flag 1, the conversation, the value 0xdeadbeef and a draft text.
        ASSERT_EQ(quorvane_msgstore_set_session(ms.get(), 1, u8(id.conv), 0xdeadbeef, "unsent", nullptr, 0), 0);
        ASSERT_EQ(quorvane_msgstore_identity_tofu(ms.get(), u8(u1), u8(k1)), 0);
        ASSERT_EQ(quorvane_msgstore_identity_tofu(ms.get(), u8(u2), u8(k2)), 0);
        for (int i = 1; i <= 3; i++) ASSERT_EQ(quorvane_msgstore_rinit_note(ms.get(), u8(filled(16, i))), 0);
        ASSERT_EQ(quorvane_msgstore_put_prekeys(ms.get(), u8(pk), pk.size()), 0);
        ASSERT_EQ(quorvane_msgstore_put_ratchet(ms.get(), u8(id.conv), u8(id.dev), u8(state), state.size()), 0);
        ASSERT_EQ(quorvane_msgstore_put_ratchet_prev(ms.get(), u8(id.conv), u8(id.dev), 1, 99, u8(prev), prev.size()), 0);
    }
    // The script opens each sealed file with kSecret and answers "OK" with the plaintext in hex;
    // the last command opens profile.dat with the other secret.
    auto opened = script({"open " + file("profile.dat") + " " + s, "open " + file("session.dat") + " " + s,
                          "open " + file("idents.dat") + " " + s, "open " + file("rinit.dat") + " " + s,
                          "open " + file("prekeys.dat") + " " + s, "open " + file(ratchet_name(id.conv, id.dev)) + " " + s,
                          "open " + file(rprev_name(1, id.conv, id.dev)) + " " + s,
                          "open " + file("profile.dat") + " " + hex(raw(kOtherSecret, 32))});
    // Every row but the last holds "OK" and a plaintext.
    for (size_t i = 0; i + 1 < opened.size(); i++) ASSERT_EQ(opened[i].size(), 2u) << i;
    // The wrong secret fails with "FAIL" and "AUTH".
    EXPECT_EQ(opened.back(), (std::vector<std::string>{"FAIL", "AUTH"}));
    // The prekey and ratchet files hold the caller's bytes exactly as given.
    EXPECT_EQ(opened[4][1], hex(pk));
    EXPECT_EQ(opened[5][1], hex(state));

    // The profile holds the avatar in its message encoding, so the expected bytes come from the
    // encoder.
    uint8_t enc[QV_MS_AVATAR_MAX];
    size_t enc_len = quorvane_msg_avatar_encode(&av, enc, sizeof enc);
    ASSERT_GT(enc_len, 0u);
    // The script decodes each structured plaintext field by field.
    auto d = script({"decode profile " + opened[0][1], "decode session " + opened[1][1], "decode idents " + opened[2][1],
                     "decode rinit " + opened[3][1], "decode rprev " + opened[6][1]});
    // Name, about, avatar encoding and edit time, in that order.
    EXPECT_EQ(d[0], (std::vector<std::string>{"OK", hex("Ada"), hex("about me"), hex(raw(enc, enc_len)), "1700000000123"}));
    // 3735928559 is 0xdeadbeef in decimal.
    EXPECT_EQ(d[1], (std::vector<std::string>{"OK", "1", hex(id.conv), "3735928559", hex("unsent")}));
    // The count, then user:key pairs in the order they were noted.
    EXPECT_EQ(d[2], (std::vector<std::string>{"OK", "2", hex(u1) + ":" + hex(k1) + "," + hex(u2) + ":" + hex(k2)}));
    // Next slot 3, count 3, and the three ids in the order noted.
    EXPECT_EQ(d[3], (std::vector<std::string>{"OK", "3", "3",
                                              hex(filled(16, 1)) + "," + hex(filled(16, 2)) + "," + hex(filled(16, 3))}));
    // The previous ratchet's value 99 and its state.
    EXPECT_EQ(d[4], (std::vector<std::string>{"OK", "99", hex(prev)}));
}

TEST_F(Msgstore, FilesSealedByScriptOpenInStore) {
    // The script writes into the directory, so the directory must exist first.
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const bytes s = hex(raw(kSecret, 32));
    const bytes u1 = filled(16, 0x31), k1 = filled(32, 0x3a);
    const bytes state = filled(400, 0x61), prev = filled(280, 0x62), pk = filled(64, 0x63);
    // The script encodes five plaintexts. The profile has "-" for no avatar and edit time 42. The
    // interface state has flag 1, conv2, value 7 and a text. The identity list holds one identity.
    // The ring has next 2 and count 2 and holds ids 5 and 6. The previous ratchet has value 1234.
    auto enc = script({"encode profile " + hex("Bob") + " " + hex("hello") + " - 42",
                       "encode session 1 " + hex(id.conv2) + " 7 " + hex("typed"),
                       "encode idents 1 " + hex(u1) + ":" + hex(k1),
                       "encode rinit 2 2 " + hex(filled(16, 5)) + "," + hex(filled(16, 6)), "encode rprev 1234 " + hex(prev)});
    for (const auto &e : enc) ASSERT_EQ(e.size(), 2u);
    // Each plaintext is sealed under kSecret at the name the store reads.
    auto sealed = script({"seal " + file("profile.dat") + " " + s + " " + enc[0][1],
                          "seal " + file("session.dat") + " " + s + " " + enc[1][1],
                          "seal " + file("idents.dat") + " " + s + " " + enc[2][1],
                          "seal " + file("rinit.dat") + " " + s + " " + enc[3][1],
                          "seal " + file("prekeys.dat") + " " + s + " " + hex(pk),
                          "seal " + file(ratchet_name(id.conv, id.dev)) + " " + s + " " + hex(state),
                          "seal " + file(rprev_name(0, id.conv, id.dev)) + " " + s + " " + enc[4][1],
                          "seal " + file("convs.dat") + " " + s + " 1600000000"});
    for (const auto &e : sealed) ASSERT_EQ(e, std::vector<std::string>{"OK"});

    // Opening reads every file the script sealed.
    auto ms = open();
    ASSERT_TRUE(ms);
    char name[80], about[140], text[100];
    EXPECT_EQ(quorvane_msgstore_get_self_profile(ms.get(), name, sizeof name, about, sizeof about), 0);
    EXPECT_STREQ(name, "Bob");
    EXPECT_STREQ(about, "hello");
    EXPECT_EQ(quorvane_msgstore_self_profile_ts(ms.get()), 42u);
    int flag = 0;
    uint8_t conv[16];
    uint32_t value = 0;
    ASSERT_EQ(quorvane_msgstore_get_session(ms.get(), &flag, conv, &value, text, sizeof text, nullptr, 0, nullptr), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(raw(conv, 16), id.conv2);
    EXPECT_EQ(value, 7u);
    EXPECT_STREQ(text, "typed");
    // 1 means the sealed identity was loaded with its key.
    EXPECT_EQ(quorvane_msgstore_identity_tofu(ms.get(), u8(u1), u8(k1)), 1);
    // The second id in the script's ring is known.
    EXPECT_EQ(quorvane_msgstore_rinit_seen(ms.get(), u8(filled(16, 6))), 1);
    uint8_t buf[500];
    ASSERT_EQ(quorvane_msgstore_get_prekeys(ms.get(), buf, sizeof buf), pk.size());
    EXPECT_EQ(raw(buf, pk.size()), pk);
    ASSERT_EQ(quorvane_msgstore_get_ratchet(ms.get(), u8(id.conv), u8(id.dev), buf, sizeof buf), state.size());
    EXPECT_EQ(raw(buf, state.size()), state);
    uint64_t when = 0;
    ASSERT_EQ(quorvane_msgstore_get_ratchet_prev(ms.get(), u8(id.conv), u8(id.dev), 0, &when, buf, sizeof buf), prev.size());
    EXPECT_EQ(when, 1234u);
    EXPECT_EQ(raw(buf, prev.size()), prev);
    // The script-sealed conversation list opens without being marked.
    EXPECT_EQ(quorvane_msgstore_unreadable(ms.get(), "convs.dat"), 0);
    // the label binds slot, conversation and device: the same bytes under another name do not open
    ASSERT_EQ(rename(file(rprev_name(0, id.conv, id.dev)).c_str(), file(rprev_name(1, id.conv, id.dev)).c_str()), 0);
    // Slot 0's file under slot 1's name fails to open and reads as absent.
    EXPECT_EQ(quorvane_msgstore_get_ratchet_prev(ms.get(), u8(id.conv), u8(id.dev), 1, &when, buf, sizeof buf), 0u);
    ASSERT_EQ(rename(file(ratchet_name(id.conv, id.dev)).c_str(), file(ratchet_name(id.conv, id.dev2)).c_str()), 0);
    // Likewise a ratchet file renamed to another device's name.
    EXPECT_EQ(quorvane_msgstore_get_ratchet(ms.get(), u8(id.conv), u8(id.dev2), buf, sizeof buf), 0u);
}

/* ---- own profile and interface state -------------------------------------- */

TEST_F(Msgstore, SelfProfileCutsAndSurvivesReopen) {
    struct Case {
        // The lengths given and the lengths kept: the name keeps at most 64 bytes and the about at
        // most 128.
        size_t name_len, about_len, name_kept, about_kept;
    } cases[] = {{64, 128, 64, 128}, {65, 129, 64, 128}, {0, 0, 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name_len);
        std::string n(c.name_len, 'n'), a(c.about_len, 'a');
        {
            auto ms = open();
            // Each row writes and closes, so the check below reads from disk.
            ASSERT_EQ(quorvane_msgstore_set_self_profile(ms.get(), n.c_str(), a.c_str()), 0);
        }
        auto ms = open();
        char name[100], about[200];
        EXPECT_EQ(quorvane_msgstore_get_self_profile(ms.get(), name, sizeof name, about, sizeof about), 0);
        EXPECT_EQ(std::string(name), n.substr(0, c.name_kept));
        EXPECT_EQ(std::string(about), a.substr(0, c.about_kept));
    }
    auto ms = open();
    // A null name and a null about are accepted.
    ASSERT_EQ(quorvane_msgstore_set_self_profile(ms.get(), nullptr, nullptr), 0);
    ASSERT_EQ(quorvane_msgstore_set_self_profile(ms.get(), "abcdef", nullptr), 0);
    char small[4];
    // A 4-byte buffer takes three bytes and the terminator.
    EXPECT_EQ(quorvane_msgstore_get_self_profile(ms.get(), small, sizeof small, nullptr, 0), 0);
    EXPECT_STREQ(small, "abc");
    // A null store gives -1.
    EXPECT_EQ(quorvane_msgstore_get_self_profile(nullptr, small, sizeof small, nullptr, 0), -1);
}

TEST_F(Msgstore, SelfProfileEditTimeAndAdoption) {
    auto ms = open();
    ASSERT_EQ(quorvane_msgstore_set_self_profile(ms.get(), "Ann", "x"), 0);
    // Recording 100 and then 50 leaves 100.
    ASSERT_EQ(quorvane_msgstore_self_profile_edited(ms.get(), 100), 0);
    ASSERT_EQ(quorvane_msgstore_self_profile_edited(ms.get(), 50), 0);
    EXPECT_EQ(quorvane_msgstore_self_profile_ts(ms.get()), 100u) << "only raised";

    const std::string long_name(70, 'L'), long_kept(64, 'L');
    // Each row gives the texts and time offered, the expected return (1 when the texts change),
    // and the stored profile afterwards.
    struct Case {
        const char *what, *name, *about;
        uint64_t time;
        int result;
        const char *name_after, *about_after;
        uint64_t time_after;
    } cases[] = {
        {"equal time refused", "Zed", "y", 100, 0, "Ann", "x", 100},
        {"older time refused", "Zed", "y", 99, 0, "Ann", "x", 100},
        {"null name refused", nullptr, "y", 200, 0, "Ann", "x", 100},
        {"empty name refused", "", "y", 200, 0, "Ann", "x", 100},
        {"same texts: only the time", "Ann", "x", 150, 0, "Ann", "x", 150},
        {"new texts", "Zed", nullptr, 160, 1, "Zed", "", 160},
        {"same again, null about as empty", "Zed", nullptr, 170, 0, "Zed", "", 170},
        {"long name", long_name.c_str(), nullptr, 180, 1, long_kept.c_str(), "", 180},
    };
    // The rows apply in order to one store, each starting from what the row before left. Adoption
    // needs a non-empty name and a time later than the stored one. With the same texts it only
    // moves the time and returns 0. A null about counts as empty, and a name past 64 bytes is cut
    // to 64.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(quorvane_msgstore_adopt_self_profile(ms.get(), c.name, c.about, c.time), c.result);
        char name[100], about[200];
        ASSERT_EQ(quorvane_msgstore_get_self_profile(ms.get(), name, sizeof name, about, sizeof about), 0);
        EXPECT_STREQ(name, c.name_after);
        EXPECT_STREQ(about, c.about_after);
        EXPECT_EQ(quorvane_msgstore_self_profile_ts(ms.get()), c.time_after);
    }
    // The 70-byte name cut to 64 equals the stored name, so 0 comes back while the time moves to
    // 190.
    EXPECT_EQ(quorvane_msgstore_adopt_self_profile(ms.get(), long_name.c_str(), nullptr, 190), 0) << "cut name equals stored";
    ms.reset();
    ms = open();
    // The time set by that adoption is on disk.
    EXPECT_EQ(quorvane_msgstore_self_profile_ts(ms.get()), 190u);
}

TEST_F(Msgstore, SelfAvatarRoundTripAndClear) {
    quorvane_file_meta av{};
    memset(av.blob.storage_id, 0x12, sizeof av.blob.storage_id);
    memset(av.blob.key, 0x34, sizeof av.blob.key);
    av.blob.size = 12345;
    strcpy(av.mime, "image/webp");
    // Name and mime are filled to their maximum lengths, the mime overwriting "image/webp".
    memset(av.name, 'n', QV_MSG_FILE_NAME_MAX);  // the longest avatar the encoder makes
    memset(av.mime, 'm', QV_MSG_MIME_MAX);
    {
        auto ms = open();
        ASSERT_EQ(quorvane_msgstore_set_self_avatar(ms.get(), &av), 0);
    }
    auto ms = open();
    quorvane_file_meta out{};
    // 1 means an avatar is stored.
    ASSERT_EQ(quorvane_msgstore_get_self_avatar(ms.get(), &out), 1);
    EXPECT_EQ(memcmp(out.blob.key, av.blob.key, sizeof av.blob.key), 0);
    EXPECT_EQ(out.blob.size, 12345u);
    // The longest name survives the round trip.
    EXPECT_EQ(std::string(out.name), std::string(QV_MSG_FILE_NAME_MAX, 'n'));
    // A null avatar clears it.
    ASSERT_EQ(quorvane_msgstore_set_self_avatar(ms.get(), nullptr), 0);
    EXPECT_EQ(quorvane_msgstore_get_self_avatar(ms.get(), &out), 0);
    ms.reset();
    ms = open();
    // The cleared avatar stays cleared after a reopen.
    EXPECT_EQ(quorvane_msgstore_get_self_avatar(ms.get(), &out), 0);
}

// A version 2 profile plaintext: a length byte and a bytes of 'N', a length byte and b bytes of
// 'A', a two-byte avatar length (high byte first) and c bytes of 'V', and optionally an eight-byte
// edit time of 0x309, which is 777.
bytes profile_pt(size_t a, size_t b, size_t c, bool time) {
    bytes p = bytes(1, '\2') + bytes(1, char(a)) + filled(a, 'N') + bytes(1, char(b)) + filled(b, 'A');
    p += bytes(1, char(c >> 8)) + bytes(1, char(c & 0xff)) + filled(c, 'V');
    if (time) p += unhex("0000000000000309");
    return p;
}

// Each field that fails its test ends the reading and keeps what came before.
TEST(MsgstoreDecode, ProfileFieldsEndAtTheFirstBadOne) {
    struct Case {
        // Each row gives the plaintext, the decoder's return, and the name, about and avatar
        // lengths and time it kept.
        const char *what;
        bytes pt;
        int used;
        size_t name, about, avatar;
        uint64_t time;
    } cases[] = {
        {"whole", profile_pt(3, 4, 5, true), 1, 3, 4, 5, 777},
        {"limits", profile_pt(64, 128, 560, true), 1, 64, 128, 560, 777},
        {"name 65", profile_pt(65, 4, 5, true), 1, 0, 0, 0, 0},
        {"about 129", profile_pt(3, 129, 5, true), 1, 3, 0, 0, 0},
        {"avatar 561", profile_pt(3, 4, 561, true), 1, 3, 4, 0, 0},
        {"no time", profile_pt(3, 4, 5, false), 1, 3, 4, 5, 0},
        {"time cut", profile_pt(3, 4, 5, true).substr(0, 3 + 3 + 4 + 2 + 5 + 7), 1, 3, 4, 5, 0},
        {"name with nothing behind", bytes(1, '\2') + bytes(1, '\3') + "abc", 1, 0, 0, 0, 0},
        {"avatar length cut", profile_pt(3, 4, 0, false).substr(0, 1 + 1 + 3 + 1 + 4 + 1), 1, 3, 4, 0, 0},
        {"two bytes", unhex("0200"), 0, 0, 0, 0, 0},
        {"version 1", bytes(1, '\1') + profile_pt(3, 4, 5, true).substr(1), 0, 0, 0, 0, 0},
        {"version 3", bytes(1, '\3') + profile_pt(3, 4, 5, true).substr(1), 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        quorvane_ms_profile p;
        // Filled with 0xff, so a field the decoder never set would show a wrong length, not a
        // zero.
        memset(&p, 0xff, sizeof p);
        // The limits are 64, 128 and 560 bytes for name, about and avatar. A field over its limit
        // or cut short ends decoding: the earlier fields are kept, the rest come back empty, and
        // the return stays 1. In "time cut", 3+3+4+2+5+7 = 24 bytes is one short of the 25-byte
        // whole, leaving seven of the eight time bytes. Two bytes, version 1 and version 3 give 0
        // with nothing kept.
        EXPECT_EQ(quorvane_ms_profile_decode(u8(c.pt), c.pt.size(), &p), c.used);
        EXPECT_EQ(strlen(p.name), c.name);
        EXPECT_EQ(strlen(p.about), c.about);
        EXPECT_EQ(p.avatar_len, c.avatar);
        EXPECT_EQ(p.edit_time, c.time);
    }
}

TEST_F(Msgstore, SessionRoundTripAndCuts) {
    auto ms = open();
    struct Case {
        // The text length given and the length kept: at most 4096 bytes.
        size_t text_len, kept;
    } cases[] = {{0, 0}, {4096, 4096}, {4097, 4096}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text_len);
        std::string t(c.text_len, 't');
        // Flag 5 is given; it reads back as 1.
        ASSERT_EQ(quorvane_msgstore_set_session(ms.get(), 5, u8(id.conv), 0xffffffffu, t.c_str(), nullptr, 0), 0);
        int flag = 9;
        uint8_t conv[16];
        uint32_t value = 0;
        // 5000 bytes of 'x', so a missing terminator would show in strlen.
        std::vector<char> text(5000, 'x');
        ASSERT_EQ(quorvane_msgstore_get_session(ms.get(), &flag, conv, &value, text.data(), text.size(), nullptr, 0, nullptr), 0);
        EXPECT_EQ(flag, 1);
        EXPECT_EQ(raw(conv, 16), id.conv);
        EXPECT_EQ(value, 0xffffffffu);
        EXPECT_EQ(strlen(text.data()), c.kept);
    }
    // Flag 0, with no conversation and no text.
    ASSERT_EQ(quorvane_msgstore_set_session(ms.get(), 0, nullptr, 3, nullptr, nullptr, 0), 0);
    int flag = 9;
    uint8_t conv[16];
    memset(conv, 0xab, sizeof conv);
    char text[8] = "zzz";
    ASSERT_EQ(quorvane_msgstore_get_session(ms.get(), &flag, conv, nullptr, text, sizeof text, nullptr, 0, nullptr), 0);
    EXPECT_EQ(flag, 0);
    // A missing conversation reads back as sixteen zero bytes.
    EXPECT_EQ(raw(conv, 16), filled(16, 0));
    EXPECT_STREQ(text, "");
    ASSERT_EQ(quorvane_msgstore_set_session(ms.get(), 1, nullptr, 3, "0123456789", nullptr, 0), 0);
    ASSERT_EQ(quorvane_msgstore_get_session(ms.get(), nullptr, nullptr, nullptr, text, sizeof text, nullptr, 0, nullptr), 0);
    EXPECT_STREQ(text, "0123456") << "cut to the buffer size minus one";

    // With the file deleted, get_session fails with -1.
    ASSERT_EQ(unlink(file("session.dat").c_str()), 0);
    flag = 1;
    uint32_t value = 5;
    strcpy(text, "left");
    EXPECT_EQ(quorvane_msgstore_get_session(ms.get(), &flag, conv, &value, text, sizeof text, nullptr, 0, nullptr), -1);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(value, 0u);
    EXPECT_STREQ(text, "") << "outputs are cleared first";
}

// Every conversation's draft is kept with the interface state, read back
// after the store is closed and opened again; empty ones are not kept, the
// limit holds, and a file cut inside the drafts gives the whole ones before.
TEST_F(Msgstore, SessionKeepsEveryConversationsDraftAcrossReopen) {
    // Three more drafts than may be kept.
    const size_t many = QV_MS_SESSION_DRAFTS + 3;
    std::vector<quorvane_ms_draft> in(many);
    for (size_t i = 0; i < many; i++) {
        // Conversation ids are filled with 1, 2, 3 and so on, one per draft.
        memset(in[i].conv_id, int(i + 1), 16);
        // the third is empty; the fifth as long as a draft may be, and longer
        const std::string t = i == 2 ? "" : i == 4 ? std::string(QV_MS_SESSION_TEXT_MAX + 5, 'L') : "draft " + std::to_string(i);
        // snprintf keeps each text terminated within its field, even the overlong one.
        snprintf(in[i].text, sizeof in[i].text, "%s", t.c_str());
    }
    {
        auto ms = open();
        // Flag 1, the conversation, value 7, an open text, and all the drafts.
        ASSERT_EQ(quorvane_msgstore_set_session(ms.get(), 1, u8(id.conv), 7, "open one", in.data(), in.size()), 0);
    }
    auto ms = open();
    std::vector<quorvane_ms_draft> out(many);
    size_t n = 99;
    int flag = 0;
    char text[32];
    // n receives the count copied; starting it at 99 shows it is set.
    ASSERT_EQ(quorvane_msgstore_get_session(ms.get(), &flag, nullptr, nullptr, text, sizeof text, out.data(), out.size(), &n), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_STREQ(text, "open one");
    // many - 1 non-empty drafts remain, more than the limit, so exactly QV_MS_SESSION_DRAFTS come
    // back.
    ASSERT_EQ(n, QV_MS_SESSION_DRAFTS) << "the limit, the empty one skipped";
    // Drafts come back in the order given, with the empty third one skipped; i walks the input and
    // k the output.
    for (size_t i = 0, k = 0; k < n; i++) {
        if (i == 2) continue;
        SCOPED_TRACE(i);
        EXPECT_EQ(raw(out[k].conv_id, 16), raw(in[i].conv_id, 16));
        // The long draft comes back as QV_MS_SESSION_TEXT_MAX bytes.
        EXPECT_EQ(std::string(out[k].text), i == 4 ? std::string(QV_MS_SESSION_TEXT_MAX, 'L') : std::string(in[i].text));
        k++;
    }
    // fewer slots than drafts: the first ones, the count of those copied
    ASSERT_EQ(quorvane_msgstore_get_session(ms.get(), nullptr, nullptr, nullptr, nullptr, 0, out.data(), 2, &n), 0);
    // With room for two, two are copied and the count says so.
    EXPECT_EQ(n, 2u);
    EXPECT_STREQ(out[1].text, "draft 1");

    // the plaintext cut inside the third draft: the two before it, whole
    bytes pt(QV_MS_SESSION_HDR + 3 + 1, '\0');
    // A plaintext built by hand: the header with its version and a text length of 3, the text
    // "abc", then a draft count of 3.
    pt[0] = QV_MS_SESSION_VERSION;
    // Byte 23 holds the open text's length, 3.
    pt[23] = 3;
    memcpy(&pt[QV_MS_SESSION_HDR], "abc", 3);
    pt[QV_MS_SESSION_HDR + 3] = 3;
    for (const char *t : {"one", "two", "three"}) {
        // Each draft has a header of 0x11 bytes in place of the conversation id, with byte 16 zero
        // and byte 17 the text's length, followed by the text.
        bytes d(QV_MS_DRAFT_HDR, '\x11');
        d[16] = 0;
        d[17] = char(strlen(t));
        pt += d + t;
    }
    // The whole plaintext gives three drafts. One byte less cuts "three" and leaves two. Ending
    // two bytes into the first draft's text leaves none, as does ending before the draft count.
    struct Case {
        size_t len, drafts;
    } cuts[] = {{pt.size(), 3}, {pt.size() - 1, 2}, {QV_MS_SESSION_HDR + 3 + 1 + QV_MS_DRAFT_HDR + 2, 0}, {QV_MS_SESSION_HDR + 3, 0}};
    for (const auto &c : cuts) {
        SCOPED_TRACE(c.len);
        std::vector<quorvane_ms_draft> got(4);
        EXPECT_EQ(quorvane_ms_session_drafts_decode(u8(pt), c.len, got.data(), got.size()), c.drafts);
        if (c.drafts >= 2) {
            EXPECT_STREQ(got[1].text, "two");
        }
    }
    // a zero byte in a text (the fuzzer's find): no draft of ours, and none after it
    bytes zero = pt;
    // A zero byte at the first draft's first text byte stops decoding there.
    zero[QV_MS_SESSION_HDR + 3 + 1 + QV_MS_DRAFT_HDR] = '\0';
    std::vector<quorvane_ms_draft> got(4);
    EXPECT_EQ(quorvane_ms_session_drafts_decode(u8(zero), zero.size(), got.data(), got.size()), 0u);
}

// Files on their way out: kept across a reopen, replaced by key, dropped
// with their bytes, refused past the limit; bytes read back only whole.
TEST_F(Msgstore, OutboxKeepsFilesAndTheirBytesUntilDropped) {
    // Builds an outbox entry from key byte k: conversation 0xc0, an optional upload id of 0x1d
    // bytes, the failed flag, a sealed length of 1000 + k, and k metadata bytes, or
    // QV_MS_OUTGOING_META_MAX for k == 2.
    auto entry = [](uint8_t k, bool id, bool failed) {
        quorvane_ms_outgoing o{};
        memset(o.key, k, 16);
        memset(o.conv_id, 0xc0, 16);
        o.upload_id_known = id;
        if (id) memset(o.upload_id, 0x1d, 16);
        o.failed = failed;
        o.sealed_len = 1000 + k;
        o.meta_len = uint16_t(k == 2 ? QV_MS_OUTGOING_META_MAX : k);
        memset(o.meta, k, o.meta_len);
        return o;
    };
    {
        auto ms = open();
        auto put = [&](quorvane_ms_outgoing o) { return quorvane_msgstore_outbox_put(ms.get(), &o); };
        // Fills the outbox to its limit with keys 1 to QV_MS_OUTBOX_MAX.
        for (uint8_t k = 1; k <= QV_MS_OUTBOX_MAX; k++) ASSERT_EQ(put(entry(k, false, false)), 0) << int(k);
        // A new key past the limit is refused with -1.
        EXPECT_EQ(put(entry(99, false, false)), -1) << "full";
        // A put under an existing key succeeds even with the outbox full.
        ASSERT_EQ(put(entry(3, true, true)), 0) << "the same key replaces";
        char path[1024];
        // The path where the sealed bytes for key 3 are kept.
        ASSERT_EQ(quorvane_msgstore_outbox_bytes_path(ms.get(), entry(3, 0, 0).key, path, sizeof path), 0);
        const std::string bytes(1003, 'b');
        // 1003 bytes, the sealed length of entry 3.
        ASSERT_EQ(quorvane_ms_outbox_bytes_write(path, u8(bytes), bytes.size()), 0);
        uint8_t *back = quorvane_ms_outbox_bytes_read(path, bytes.size());
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(raw(back, bytes.size()), bytes);
        free(back);
        // Asking for one byte more than the file holds gives null.
        EXPECT_EQ(quorvane_ms_outbox_bytes_read(path, bytes.size() + 1), nullptr) << "only as long as recorded";
    }
    auto ms = open();
    std::vector<quorvane_ms_outgoing> got(QV_MS_OUTBOX_MAX);
    // The list survives a reopen, and the call returns the number of entries.
    ASSERT_EQ(quorvane_msgstore_outbox_list(ms.get(), got.data(), got.size()), long(QV_MS_OUTBOX_MAX));
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(i);
        // Entry 3 keeps its place, index 2, with the flags of the entry that replaced it.
        const quorvane_ms_outgoing want = entry(uint8_t(i + 1), i == 2, i == 2);
        EXPECT_EQ(memcmp(&got[i], &want, sizeof want), 0);
    }
    char path[1024];
    ASSERT_EQ(quorvane_msgstore_outbox_bytes_path(ms.get(), got[2].key, path, sizeof path), 0);
    ASSERT_EQ(quorvane_msgstore_outbox_drop(ms.get(), got[2].key), 0);
    EXPECT_FALSE(qvtest::exists(path)) << "its bytes went with it";
    EXPECT_EQ(quorvane_msgstore_outbox_drop(ms.get(), got[2].key), 0) << "none: nothing to do";
    // With a null buffer the list only counts.
    EXPECT_EQ(quorvane_msgstore_outbox_list(ms.get(), nullptr, 0), long(QV_MS_OUTBOX_MAX - 1));
    // Drops every key, including the one already gone.
    for (uint8_t k = 1; k <= QV_MS_OUTBOX_MAX; k++) ASSERT_EQ(quorvane_msgstore_outbox_drop(ms.get(), entry(k, 0, 0).key), 0);
    EXPECT_EQ(quorvane_msgstore_outbox_list(ms.get(), nullptr, 0), 0);
    EXPECT_FALSE(qvtest::exists(file("outbox.dat"))) << "an empty list is no file";

    // the decoder: whole entries only, the count and the length agreeing
    // version 1, one file: key, conversation, flags (resume id known), resume id, sealed length, a body of two bytes
    const bytes one = bytes("\1\1", 2) + bytes(16, 'k') + bytes(16, 'c') + bytes(1, '\1') + bytes(16, 'i') + bytes(8, '\0') +
                      bytes("\0\2", 2) + "ab";
    // One whole entry gives 1. One byte short or one extra gives -1. Version 1 with count 0 gives
    // 0. Version 2 is refused, and so is a count of 9 (octal 11) with no entries present.
    struct Case {
        bytes pt;
        long n;
    } cases[] = {{one, 1}, {one.substr(0, one.size() - 1), -1}, {one + "x", -1}, {bytes("\1\0", 2), 0}, {bytes("\2\0", 2), -1},
                 {bytes("\1\11", 2), -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pt.size());
        quorvane_ms_outgoing o[2];
        EXPECT_EQ(quorvane_ms_outbox_decode(u8(c.pt), c.pt.size(), o, 2), c.n);
        if (c.n == 1) {
            // The decoded entry's metadata length and flags match the bytes built above.
            EXPECT_EQ(o[0].meta_len, 2);
            EXPECT_EQ(o[0].failed, 0);
            EXPECT_EQ(o[0].upload_id_known, 1);
        }
    }
}

// A file dropped where the store's changes are queued (a sent file's entry
// goes in the pass that sent it): its bytes go only after the list without
// it is on disk. A process killed before the queue was written finds the
// entry and its bytes again, and the file can go; never an entry whose
// bytes are gone. Once the queue is written, both are gone.
TEST_F(Msgstore, OutboxBytesWaitForTheirEntrysQueuedDrop) {
    // One entry with key 7 and 5000 sealed bytes.
    quorvane_ms_outgoing o{};
    memset(o.key, 7, 16);
    memset(o.conv_id, 0xc0, 16);
    o.upload_id_known = 1;
    memset(o.upload_id, 0x1d, 16);
    o.sealed_len = 5000;
    o.meta_len = 3;
    const std::string bytes(5000, 'q');
    char path[1024];
    {
        auto ms = open();
        ASSERT_EQ(quorvane_msgstore_outbox_put(ms.get(), &o), 0);
        ASSERT_EQ(quorvane_msgstore_outbox_bytes_path(ms.get(), o.key, path, sizeof path), 0);
        // The bytes file exists before the child starts.
        ASSERT_EQ(quorvane_ms_outbox_bytes_write(path, u8(bytes), bytes.size()), 0);
    }
    // The child drops the entry inside a capture and is killed before the queue is written; the
    // parent then inspects the disk.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto ms = open();
        // Exit codes 2 and 3 mark failed steps; the parent accepts only death by SIGKILL.
        if (quorvane_msgstore_capture_begin(ms.get()) != 0) _exit(2);
        if (quorvane_msgstore_outbox_drop(ms.get(), o.key) != 0) _exit(3);
        raise(SIGKILL);  // before the queue is written
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    auto ms = open();
    ASSERT_EQ(quorvane_msgstore_outbox_list(ms.get(), nullptr, 0), 1) << "the drop never reached the disk";
    uint8_t *back = quorvane_ms_outbox_bytes_read(path, bytes.size());
    EXPECT_NE(back, nullptr) << "the entry's bytes went before it";
    free(back);

    // The same drop, carried through: begin the capture, drop, end the capture, write the queue,
    // then settle.
    ASSERT_EQ(quorvane_msgstore_capture_begin(ms.get()), 0);
    ASSERT_EQ(quorvane_msgstore_outbox_drop(ms.get(), o.key), 0);
    quorvane_msgstore_capture_end(ms.get());
    ASSERT_EQ(quorvane_msgstore_write_behind(ms.get()), 0);
    quorvane_msgstore_settle(ms.get());
    // Once the queue is written, both the entry and its bytes are gone.
    EXPECT_EQ(quorvane_msgstore_outbox_list(ms.get(), nullptr, 0), 0);
    EXPECT_FALSE(qvtest::exists(path));
}

TEST(MsgstoreDecode, SessionTakesOnlyTheBytesPresent) {
    // The script encodes two interface states, the second with a 4100-byte text.
    auto enc = script({"encode session 1 " + hex(filled(16, 4)) + " 9 " + hex("short") + " 300",
                       "encode session 1 " + hex(filled(16, 4)) + " 9 " + hex(filled(4100, 'w')) + " 65535"});
    struct Case {
        bytes pt;
        int rc;
        size_t text;
    } cases[] = {
        {unhex(enc[0][1]), 0, 5},
        {unhex(enc[1][1]), 0, 4096},
        {unhex(enc[0][1]).substr(0, 24), 0, 0},
        {unhex(enc[0][1]).substr(0, 23), -1, 0},
        {bytes(1, '\2') + unhex(enc[0][1]).substr(1), -1, 0},
    };
    // A 4100-byte text decodes to 4096 bytes. A 24-byte plaintext decodes with an empty text. 23
    // bytes and version 2 are refused.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pt.size());
        quorvane_ms_session s;
        EXPECT_EQ(quorvane_ms_session_decode(u8(c.pt), c.pt.size(), &s), c.rc);
        EXPECT_EQ(s.text_len, c.text);
        // s is not initialized beforehand, so even on refusal the decoder sets text_len to 0 and
        // leaves an empty, terminated text.
        EXPECT_EQ(strlen(s.text), c.text);
    }
}

/* ---- ratchet files --------------------------------------------------------- */

TEST_F(Msgstore, RatchetStateRoundTripAndCapacity) {
    // a real stored state of the double ratchet, not just any bytes
    uint8_t secret[32] = {7}, ad[64] = {8}, priv[32], pub[32];
    // A fresh key pair supplies the public key for the initiator state.
    ASSERT_EQ(quorvane_x25519_keypair(priv, pub), 0);
    std::vector<uint8_t> st(QV_RATCHET_SER_MAX);
    size_t st_len = 0;
    // The serialized state of a new initiator ratchet, at most QV_RATCHET_SER_MAX bytes.
    ASSERT_EQ(quorvane_ratchet_init_initiator_ser(secret, ad, pub, st.data(), st.size(), &st_len), 0);
    st.resize(st_len);
    {
        auto ms = open();
        EXPECT_EQ(quorvane_msgstore_has_ratchet(ms.get(), u8(id.conv), u8(id.dev)), 0);
        ASSERT_EQ(quorvane_msgstore_put_ratchet(ms.get(), u8(id.conv), u8(id.dev), st.data(), st.size()), 0);
        // A null conversation, a null state with a non-zero length, and a null store are each
        // refused with -1.
        EXPECT_EQ(quorvane_msgstore_put_ratchet(ms.get(), nullptr, u8(id.dev), st.data(), st.size()), -1);
        EXPECT_EQ(quorvane_msgstore_put_ratchet(ms.get(), u8(id.conv), u8(id.dev), nullptr, 3), -1);
        EXPECT_EQ(quorvane_msgstore_put_ratchet(nullptr, u8(id.conv), u8(id.dev), st.data(), st.size()), -1);
    }
    auto ms = open();
    EXPECT_EQ(quorvane_msgstore_has_ratchet(ms.get(), u8(id.conv), u8(id.dev)), 1);
    // No ratchet exists for another device of the same conversation.
    EXPECT_EQ(quorvane_msgstore_has_ratchet(ms.get(), u8(id.conv), u8(id.dev2)), 0);
    std::vector<uint8_t> buf(st.size() + 1);
    // A buffer one byte short gives 0 rather than part of the state.
    EXPECT_EQ(quorvane_msgstore_get_ratchet(ms.get(), u8(id.conv), u8(id.dev), buf.data(), st.size() - 1), 0u);
    ASSERT_EQ(quorvane_msgstore_get_ratchet(ms.get(), u8(id.conv), u8(id.dev), buf.data(), st.size()), st.size());
    EXPECT_TRUE(std::equal(st.begin(), st.end(), buf.begin()));
    quorvane_ratchet *r = nullptr;
    // The stored bytes still deserialize into a ratchet.
    ASSERT_EQ(quorvane_ratchet_deserialize(&r, buf.data(), st.size()), 0);
    quorvane_ratchet_free(&r);

    // A null device returns 1 and drops nothing, so the next call still finds the file.
    EXPECT_EQ(quorvane_msgstore_drop_ratchet(ms.get(), u8(id.conv), nullptr), 1);
    // 0 when a file was removed, -1 when there was none.
    EXPECT_EQ(quorvane_msgstore_drop_ratchet(ms.get(), u8(id.conv), u8(id.dev)), 0);
    EXPECT_EQ(quorvane_msgstore_drop_ratchet(ms.get(), u8(id.conv), u8(id.dev)), -1);
    EXPECT_EQ(quorvane_msgstore_has_ratchet(ms.get(), u8(id.conv), u8(id.dev)), 0);
    EXPECT_EQ(quorvane_msgstore_get_ratchet(ms.get(), u8(id.conv), u8(id.dev), buf.data(), buf.size()), 0u);
}

TEST_F(Msgstore, PreviousRatchetSlots) {
    auto ms = open();
    bytes a = filled(300, 0xa0), b = filled(1, 0xb0);
    // Only slots 0 and 1 exist; slot 2 is refused.
    EXPECT_EQ(quorvane_msgstore_put_ratchet_prev(ms.get(), u8(id.conv), u8(id.dev), 2, 1, u8(a), a.size()), -1);
    ASSERT_EQ(quorvane_msgstore_put_ratchet_prev(ms.get(), u8(id.conv), u8(id.dev), 0, 111, u8(a), a.size()), 0);
    ASSERT_EQ(quorvane_msgstore_put_ratchet_prev(ms.get(), u8(id.conv), u8(id.dev), 1, 222, u8(b), b.size()), 0);
    ms.reset();
    ms = open();
    uint8_t buf[400];
    uint64_t v = 0;
    // Reading slot 2 gives 0.
    EXPECT_EQ(quorvane_msgstore_get_ratchet_prev(ms.get(), u8(id.conv), u8(id.dev), 2, &v, buf, sizeof buf), 0u);
    ASSERT_EQ(quorvane_msgstore_get_ratchet_prev(ms.get(), u8(id.conv), u8(id.dev), 0, &v, buf, sizeof buf), a.size());
    EXPECT_EQ(v, 111u);
    EXPECT_EQ(raw(buf, a.size()), a);
    // A buffer one byte short gives 0.
    EXPECT_EQ(quorvane_msgstore_get_ratchet_prev(ms.get(), u8(id.conv), u8(id.dev), 0, &v, buf, a.size() - 1), 0u);
    // 9 bytes of plaintext (value and one state byte) is the shortest that counts
    ASSERT_EQ(quorvane_msgstore_get_ratchet_prev(ms.get(), u8(id.conv), u8(id.dev), 1, nullptr, buf, sizeof buf), 1u);
    EXPECT_EQ(buf[0], 0xb0);
    ASSERT_EQ(quorvane_msgstore_put_ratchet_prev(ms.get(), u8(id.conv), u8(id.dev), 1, 333, u8(b), 0), 0);
    v = 9;
    // A file holding only the value reads as empty and sets the value to 0.
    EXPECT_EQ(quorvane_msgstore_get_ratchet_prev(ms.get(), u8(id.conv), u8(id.dev), 1, &v, buf, sizeof buf), 0u)
        << "a file holding only the value";
    EXPECT_EQ(v, 0u);

    // Slot 2 and a null conversation are ignored.
    quorvane_msgstore_drop_ratchet_prev(ms.get(), u8(id.conv), u8(id.dev), 2);
    quorvane_msgstore_drop_ratchet_prev(ms.get(), nullptr, u8(id.dev), 0);
    EXPECT_TRUE(exists(file(rprev_name(0, id.conv, id.dev))));
    quorvane_msgstore_drop_ratchet_prev(ms.get(), u8(id.conv), u8(id.dev), 0);
    // Only slot 0's file goes; slot 1's stays.
    EXPECT_FALSE(exists(file(rprev_name(0, id.conv, id.dev))));
    EXPECT_TRUE(exists(file(rprev_name(1, id.conv, id.dev))));
}

TEST_F(Msgstore, RatchetDevicesListing) {
    auto ms = open();
    bytes s = filled(10, 1);
    // Two devices in conv, one in conv2.
    for (const bytes *d : {&id.dev, &id.dev2})
        ASSERT_EQ(quorvane_msgstore_put_ratchet(ms.get(), u8(id.conv), u8(*d), u8(s), s.size()), 0);
    ASSERT_EQ(quorvane_msgstore_put_ratchet(ms.get(), u8(id.conv2), u8(id.dev3), u8(s), s.size()), 0);
    // A previous-ratchet file of dev3 in conv, which does not make dev3 a device of conv.
    ASSERT_EQ(quorvane_msgstore_put_ratchet_prev(ms.get(), u8(id.conv), u8(id.dev3), 0, 1, u8(s), s.size()), 0);
    // near misses: an upper-case digit, a short name, a non-hex digit, a leftover temporary
    std::string upper = ratchet_name(id.conv, filled(32, 0xab));
    // Ratchet names are "r_", 32 hex digits of conversation, "_", the device's hex and ".dat".
    // From offset 2 + 32 + 1 = 35 up to four bytes from the end is the device part, here turned
    // upper case.
    std::transform(upper.begin() + 35, upper.end() - 4, upper.begin() + 35, ::toupper);
    qvtest::write_file(file(upper), "x");
    // A device of 31 bytes, 62 digits.
    qvtest::write_file(file("r_" + hex(id.conv) + "_" + hex(filled(31, 1)) + ".dat"), "x");
    // 64 digits, the last being 'g'.
    qvtest::write_file(file("r_" + hex(id.conv) + "_" + std::string(63, 'a') + "g.dat"), "x");
    qvtest::write_file(file(ratchet_name(id.conv, filled(32, 0xee)) + ".tmp"), "x");

    uint8_t out[4][32];
    // Only the two real devices of conv are counted, none of the near misses.
    ASSERT_EQ(quorvane_msgstore_ratchet_devices(ms.get(), u8(id.conv), out, 4), 2u);
    std::vector<bytes> got = {raw(out[0], 32), raw(out[1], 32)};
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<bytes>{id.dev, id.dev2}));
    memset(out, 0, sizeof out);
    // With capacity 1, only the first match is copied.
    EXPECT_EQ(quorvane_msgstore_ratchet_devices(ms.get(), u8(id.conv), out, 1), 2u) << "all matches counted";
    EXPECT_TRUE(raw(out[0], 32) == id.dev || raw(out[0], 32) == id.dev2);
    EXPECT_EQ(raw(out[1], 32), filled(32, 0)) << "nothing copied past the capacity";
    // A null buffer with capacity 0 only counts.
    EXPECT_EQ(quorvane_msgstore_ratchet_devices(ms.get(), u8(id.conv2), nullptr, 0), 1u);
    EXPECT_EQ(quorvane_msgstore_ratchet_devices(ms.get(), u8(filled(16, 0x77)), out, 4), 0u);
    // the whole store in one listing: the same sessions, sorted by conversation then device
    std::vector<std::pair<bytes, bytes>> want = {{id.conv, id.dev}, {id.conv, id.dev2}, {id.conv2, id.dev3}};
    std::sort(want.begin(), want.end());
    std::vector<std::pair<bytes, bytes>> all;
    // ratchet_files lists the store's ratchets, without the previous-ratchet file or the near
    // misses, sorted by conversation and then device.
    for (const quorvane_ms_ratchet_file &f : quorvane_msgstore_ratchet_files(ms.get())) all.emplace_back(raw(f.conv, 16), raw(f.device, 32));
    EXPECT_EQ(all, want);
    EXPECT_TRUE(quorvane_msgstore_ratchet_files(nullptr).empty());
}

TEST_F(Msgstore, DropRatchetDeviceAcrossConversations) {
    auto ms = open();
    bytes s = filled(10, 1);
    // For each of two conversations and two devices, a ratchet and both previous-ratchet slots:
    // twelve files.
    for (const bytes *c : {&id.conv, &id.conv2}) {
        for (const bytes *d : {&id.dev, &id.dev2}) {
            ASSERT_EQ(quorvane_msgstore_put_ratchet(ms.get(), u8(*c), u8(*d), u8(s), s.size()), 0);
            for (unsigned slot = 0; slot < 2; slot++)
                ASSERT_EQ(quorvane_msgstore_put_ratchet_prev(ms.get(), u8(*c), u8(*d), slot, 1, u8(s), s.size()), 0);
        }
    }
    // a file of another kind that ends like the device's files is not a ratchet file
    qvtest::write_file(file("x_" + hex(id.dev) + ".dat"), "keep");
    // Six files go: for id.dev, a ratchet and two previous slots in each of the two conversations.
    EXPECT_EQ(quorvane_msgstore_drop_ratchet_device(ms.get(), u8(id.dev)), 6);
    for (const bytes *c : {&id.conv, &id.conv2}) {
        EXPECT_FALSE(exists(file(ratchet_name(*c, id.dev))));
        EXPECT_FALSE(exists(file(rprev_name(0, *c, id.dev))));
        EXPECT_FALSE(exists(file(rprev_name(1, *c, id.dev))));
        EXPECT_TRUE(exists(file(ratchet_name(*c, id.dev2))));
        EXPECT_TRUE(exists(file(rprev_name(0, *c, id.dev2))));
        EXPECT_TRUE(exists(file(rprev_name(1, *c, id.dev2))));
    }
    EXPECT_TRUE(exists(file("x_" + hex(id.dev) + ".dat")));
    // A second drop finds nothing, and a null device drops nothing.
    EXPECT_EQ(quorvane_msgstore_drop_ratchet_device(ms.get(), u8(id.dev)), 0);
    EXPECT_EQ(quorvane_msgstore_drop_ratchet_device(ms.get(), nullptr), 0);
}

/* ---- session-initiation ring, prekeys, identities -------------------------- */

bytes ring_id(int i) {
    // 16 bytes of 0x5e with i in the first two bytes, high byte first, so ids 0 to 299 are
    // distinct.
    bytes b = filled(16, 0x5e);
    b[0] = char(i >> 8);
    b[1] = char(i);
    return b;
}

TEST_F(Msgstore, RinitRingKeepsTheLast256) {
    {
        auto ms = open();
        // Three hundred ids go into a ring that holds 256.
        for (int i = 0; i < 300; i++) ASSERT_EQ(quorvane_msgstore_rinit_note(ms.get(), u8(ring_id(i))), 0);
    }
    auto ms = open();
    for (int i = 0; i < 300; i++) {
        SCOPED_TRACE(i);
        // The first 300 - 256 = 44 ids were pushed out; ids 44 to 299 remain.
        EXPECT_EQ(quorvane_msgstore_rinit_seen(ms.get(), u8(ring_id(i))), i >= 44 ? 1 : 0);
    }
    auto a = script({"open " + file("rinit.dat") + " " + hex(raw(kSecret, 32))});
    ASSERT_EQ(a[0].size(), 2u);
    auto d = script({"decode rinit " + a[0][1]});
    ASSERT_EQ(d[0].size(), 4u);
    // The next slot is 300 mod 256 = 44, and the ring is full at 256.
    EXPECT_EQ(d[0][1], "44");
    EXPECT_EQ(d[0][2], "256");
    // A null store is refused, and a null id is never seen.
    EXPECT_EQ(quorvane_msgstore_rinit_note(nullptr, u8(ring_id(1))), -1);
    EXPECT_EQ(quorvane_msgstore_rinit_seen(ms.get(), nullptr), 0);
}

// An id the ring could not be checked for counts as seen, so that a replay
// is refused rather than let through; a ring that could not be read is not
// rewritten with the new id alone.
TEST_F(Msgstore, RinitUncheckedForLackOfMemory) {
    auto ms = open();
    ASSERT_TRUE(ms);
    const bytes kept = ring_id(1), fresh = ring_id(2);
    // kept is on disk before the failures begin.
    ASSERT_EQ(quorvane_msgstore_rinit_note(ms.get(), u8(kept)), 0);
    const bytes before = qvtest::read_file(file("rinit.dat"));
    // note chooses noting over checking, and result is what the call must return under the
    // failure.
    struct Case {
        const char *what;
        bool note;
        long fail_after;  // allocations through the hook that succeed first
        int result;
    } cases[] = {
        {"check, its ring", false, 0, 1},
        {"check, the file's bytes", false, 1, 1},
        {"check, the plaintext", false, 2, 1},
        {"note, its ring", true, 0, -1},
        {"note, the file's bytes", true, 1, -1},
        {"note, the plaintext", true, 2, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Allocations fail after fail_after successes: 0 fails the ring itself, 1 the file's
        // bytes, 2 the plaintext.
        qvtest::with_alloc_failure(c.fail_after, [&] {
            EXPECT_EQ(c.note ? quorvane_msgstore_rinit_note(ms.get(), u8(fresh)) : quorvane_msgstore_rinit_seen(ms.get(), u8(fresh)),
                      c.result);
        });
        // In no case is rinit.dat rewritten.
        EXPECT_EQ(qvtest::read_file(file("rinit.dat")), before);
        // With memory back, fresh is still unknown, so a failed note recorded nothing.
        EXPECT_EQ(quorvane_msgstore_rinit_seen(ms.get(), u8(fresh)), 0);
        // The ring still holds kept.
        EXPECT_EQ(quorvane_msgstore_rinit_seen(ms.get(), u8(kept)), 1);
    }
}

// A ring plaintext: next and count as two bytes each, high byte first, then ids 16 bytes each.
bytes ring_pt(unsigned next, unsigned count, size_t ids) {
    bytes p = bytes(1, char(next >> 8)) + bytes(1, char(next)) + bytes(1, char(count >> 8)) + bytes(1, char(count));
    return p + filled(16 * ids, 0x21);
}

TEST(MsgstoreDecode, RinitValidity) {
    struct Case {
        const char *what;
        bytes pt;
        int rc;
        unsigned count;
    } cases[] = {
        {"empty ring", ring_pt(0, 0, 0), 0, 0},
        {"full ring", ring_pt(255, 256, 256), 0, 256},
        {"count 257", ring_pt(0, 257, 257), -1, 0},
        {"next 256", ring_pt(256, 1, 1), -1, 0},
        {"one id missing", ring_pt(0, 2, 1), -1, 0},
        {"one id too many", ring_pt(0, 1, 2), -1, 0},
        {"three bytes", ring_pt(0, 0, 0).substr(0, 3), -1, 0},
        {"4101 bytes", ring_pt(0, 256, 256) + "x", -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // make_unique value-initializes the ring, so its count starts at 0.
        auto ring = std::make_unique<quorvane_ms_rinit>();
        // The count must be at most 256 and next at most 255, with exactly count ids present.
        // Three bytes are too few, and 4 + 256 * 16 = 4100 bytes plus one more is refused.
        EXPECT_EQ(quorvane_ms_rinit_decode(u8(c.pt), c.pt.size(), ring.get()), c.rc);
        // A refused ring reports a count of 0.
        EXPECT_EQ(ring->count, c.count);
    }
}

TEST_F(Msgstore, PrekeysRoundTripAndCapacity) {
    bytes pk = filled(777, 0x9c);
    {
        auto ms = open();
        // A null state with a length is refused.
        EXPECT_EQ(quorvane_msgstore_put_prekeys(ms.get(), nullptr, 5), -1);
        ASSERT_EQ(quorvane_msgstore_put_prekeys(ms.get(), u8(pk), pk.size()), 0);
    }
    auto ms = open();
    std::vector<uint8_t> buf(pk.size());
    // A buffer one byte short gives 0.
    EXPECT_EQ(quorvane_msgstore_get_prekeys(ms.get(), buf.data(), pk.size() - 1), 0u);
    ASSERT_EQ(quorvane_msgstore_get_prekeys(ms.get(), buf.data(), pk.size()), pk.size());
    EXPECT_EQ(raw(buf.data(), buf.size()), pk);
}

TEST_F(Msgstore, IdentityFirstSeenIsKept) {
    const bytes u = filled(16, 0x41), k = filled(32, 0x42), other = filled(32, 0x43);
    {
        auto ms = open();
        // A first sighting gives 0 and the same key again 1; another key for the same user gives
        // -1, and a null user or key -2.
        EXPECT_EQ(quorvane_msgstore_identity_tofu(ms.get(), u8(u), u8(k)), 0);
        EXPECT_EQ(quorvane_msgstore_identity_tofu(ms.get(), u8(u), u8(k)), 1);
        EXPECT_EQ(quorvane_msgstore_identity_tofu(ms.get(), u8(u), u8(other)), -1);
        EXPECT_EQ(quorvane_msgstore_identity_tofu(ms.get(), nullptr, u8(k)), -2);
        EXPECT_EQ(quorvane_msgstore_identity_tofu(ms.get(), u8(u), nullptr), -2);
    }
    auto ms = open();
    // The one pair survives a reopen, and a different key is still refused.
    EXPECT_EQ(ms->ident_count, 1u);
    EXPECT_EQ(quorvane_msgstore_identity_tofu(ms.get(), u8(u), u8(other)), -1);
    EXPECT_EQ(quorvane_msgstore_identity_tofu(ms.get(), u8(u), u8(k)), 1);
}

// Users of 0x70 bytes with i in the first two bytes, high byte first, so all 2049 used are
// distinct.
bytes ident_user(size_t i) {
    bytes b = filled(16, 0x70);
    b[0] = char(i >> 8);
    b[1] = char(i);
    return b;
}

// The list limit at 2047, 2048 and 2049 entries, from files the script seals.
TEST_F(Msgstore, IdentityListLimit) {
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // An identity plaintext: version 1, a four-byte count (high byte first), then present entries,
    // each a user and a 32-byte key.
    auto file_of = [](size_t announced, size_t present) {
        bytes pt = bytes(1, '\1') + bytes(1, char(announced >> 24)) + bytes(1, char(announced >> 16)) +
                   bytes(1, char(announced >> 8)) + bytes(1, char(announced));
        for (size_t i = 0; i < present; i++) pt += ident_user(i) + filled(32, 0x99);
        return pt;
    };
    // The count announced, the entries present, the entries loaded, and tofu's answer for a user
    // not in the list.
    struct Case {
        size_t announced, present, loaded;
        int next_new;  // tofu of a user not in the list
    } cases[] = {{2047, 2047, 2047, 0}, {2048, 2048, 2048, -2}, {2049, 2049, 2048, -2}, {2049, 2048, 2048, -2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.announced);
        // Each row replaces idents.dat with a list sealed by the script.
        script_seal(file("idents.dat"), file_of(c.announced, c.present));
        auto ms = open();
        // At most 2048 entries load, whether 2049 are announced and present or 2049 announced and
        // 2048 present, and neither file is marked unreadable.
        EXPECT_EQ(ms->ident_count, c.loaded);
        EXPECT_EQ(quorvane_msgstore_unreadable(ms.get(), "idents.dat"), 0);
        // The last loaded entry is known with its key.
        EXPECT_EQ(quorvane_msgstore_identity_tofu(ms.get(), u8(ident_user(c.loaded - 1)), u8(filled(32, 0x99))), 1);
        // A new user is added (0) only below 2048 entries; at the limit the answer is -2.
        EXPECT_EQ(quorvane_msgstore_identity_tofu(ms.get(), u8(filled(16, 0xfe)), u8(filled(32, 1))), c.next_new);
        ms.reset();
        ms = open();
        // After a reopen the count is the loaded count, plus one if the new user was added, never
        // over 2048.
        EXPECT_EQ(ms->ident_count, std::min<size_t>(c.loaded + (c.next_new == 0), 2048));
    }
}

TEST(MsgstoreDecode, IdentityListValidity) {
    // Version 1, count 1, and one 48-byte entry.
    bytes one = bytes(1, '\1') + unhex("00000001") + filled(48, 3);
    struct Case {
        const char *what;
        bytes pt;
        long rc;
    } cases[] = {
        {"one entry", one, 1},
        {"one entry and spare bytes", one + "zz", 1},
        {"count 0", bytes(1, '\1') + unhex("00000000") + filled(48, 3), -1},
        {"entry cut", one.substr(0, one.size() - 1), -1},
        {"four bytes", one.substr(0, 4), -1},
        {"version 2", bytes(1, '\2') + one.substr(1), -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        quorvane_ms_ident out[2];
        // Returns the number decoded, ignoring spare bytes after the entries; a zero count, a cut
        // entry, four bytes or version 2 are refused.
        EXPECT_EQ(quorvane_ms_idents_decode(u8(c.pt), c.pt.size(), out, 2), c.rc);
    }
}

// Account names learned by look-ups: one per account, the latest kept,
// across a reopen and in the file as sealed (its plaintext read back by the
// independent script); refused when empty, too long or with a control
// character; past 2048 accounts the one learned first goes.
TEST_F(Msgstore, UsernamesAreKeptPerAccount) {
    const bytes bob = filled(16, 0xb0), carol = filled(16, 0xc0);
    {
        auto ms = open();
        ASSERT_TRUE(ms);
        char got[40];
        EXPECT_EQ(quorvane_msgstore_username(ms.get(), u8(bob), got, sizeof got), 0) << "an old store has none";
        ASSERT_EQ(quorvane_msgstore_set_username(ms.get(), u8(bob), "bobby"), 0);
        ASSERT_EQ(quorvane_msgstore_set_username(ms.get(), u8(carol), "carol"), 0);
        // Setting bob again replaces his name.
        ASSERT_EQ(quorvane_msgstore_set_username(ms.get(), u8(bob), "bob"), 0);
        const struct {
            const char *what;
            std::string name;
        } refused[] = {{"empty", ""}, {"33 bytes", std::string(33, 'a')}, {"a line break", "bob\ncarol"}, {"a tab", "bob\tx"}};
        // Empty names, names over 32 bytes, and names with a line break or tab are refused with
        // -1.
        for (const auto &r : refused) {
            SCOPED_TRACE(r.what);
            EXPECT_EQ(quorvane_msgstore_set_username(ms.get(), u8(carol), r.name.c_str()), -1);
        }
        EXPECT_EQ(quorvane_msgstore_set_username(ms.get(), u8(carol), std::string(32, 'c').c_str()), 0) << "32 bytes";
        EXPECT_EQ(quorvane_msgstore_set_username(ms.get(), nullptr, "x"), -1);
    }
    auto a = script({"open " + file("usernames.dat") + " " + hex(raw(kSecret, 32))});
    ASSERT_EQ(a[0].size(), 2u);
    // The plaintext is version 1 and count 2, then for each account its id, a length byte and the
    // name. Bob keeps first place after the rename, and 0x20 is the length 32.
    EXPECT_EQ(a[0][1], hex(bytes(1, '\1') + unhex("00000002") + bob + "\x03" + "bob" + carol + "\x20" + std::string(32, 'c')));
    auto ms = open();
    char got[40];
    EXPECT_EQ(quorvane_msgstore_username(ms.get(), u8(bob), got, sizeof got), 1);
    EXPECT_STREQ(got, "bob");
    // A buffer of 8 takes seven bytes and the terminator.
    EXPECT_EQ(quorvane_msgstore_username(ms.get(), u8(carol), got, 8), 1) << "cut to the buffer";
    EXPECT_STREQ(got, "ccccccc");
    // QV_MS_USERNAMES_MAX new accounts, each id being twelve 0x55 bytes followed by i's four bytes
    // in memory order.
    for (uint32_t i = 0; i < QV_MS_USERNAMES_MAX; i++) {
        bytes id = filled(12, 0x55) + bytes(reinterpret_cast<const char *>(&i), 4);
        ASSERT_EQ(quorvane_msgstore_set_username(ms.get(), u8(id), ("u" + std::to_string(i)).c_str()), 0);
    }
    // With 2 + 2048 accounts learned, the two learned first are gone.
    EXPECT_EQ(quorvane_msgstore_username(ms.get(), u8(bob), got, sizeof got), 0) << "learned first, gone first";
    EXPECT_EQ(quorvane_msgstore_username(ms.get(), u8(carol), got, sizeof got), 0);
    ms.reset();
    ms = open();
    // The full list survives a reopen.
    EXPECT_EQ(ms->username_count, QV_MS_USERNAMES_MAX);
    uint32_t last = QV_MS_USERNAMES_MAX - 1;
    EXPECT_EQ(quorvane_msgstore_username(ms.get(), u8(filled(12, 0x55) + bytes(reinterpret_cast<const char *>(&last), 4)), got, sizeof got), 1);
    // The last one learned is there.
    EXPECT_STREQ(got, "u2047");
}

TEST(MsgstoreDecode, UsernameListValidity) {
    // An entry is a 16-byte id, a length byte and the name.
    const bytes bob = filled(16, 0xb0) + "\x03" "bob", carol = filled(16, 0xc0) + "\x05" "carol";
    // Version 1 and a four-byte count, high byte first.
    auto list = [](uint32_t count, const bytes &entries) {
        return bytes(1, '\1') + bytes(1, char(count >> 24)) + bytes(1, char(count >> 16)) + bytes(1, char(count >> 8)) +
               bytes(1, char(count)) + entries;
    };
    struct Case {
        const char *what;
        bytes pt;
        long rc;
    } cases[] = {
        {"two entries", list(2, bob + carol), 2},
        {"none", list(0, ""), 0},
        {"the second cut", list(2, bob + carol.substr(0, carol.size() - 1)), 1},
        {"announced three, two there", list(3, bob + carol), 2},
        {"an empty name ends it", list(2, bob + filled(16, 1) + bytes(1, '\0')), 1},
        {"a name past 32 bytes ends it", list(1, filled(16, 1) + "\x21" + std::string(33, 'a')), 0},
        {"four bytes", list(0, "").substr(0, 4), -1},
        {"version 2", bytes(1, '\2') + list(2, bob + carol).substr(1), -1},
    };
    // A cut or missing entry, an empty name or a name over 32 bytes ends decoding and keeps the
    // entries before it, unlike the identity list. Only a short header or version 2 is refused
    // with -1.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        quorvane_ms_username out[3];
        EXPECT_EQ(quorvane_ms_usernames_decode(u8(c.pt), c.pt.size(), out, 3), c.rc);
        if (c.rc >= 1) {
            EXPECT_STREQ(out[0].name, "bob");
        }
    }
}

/* ---- aside directories ----------------------------------------------------- */

TEST_F(Msgstore, DiscardAsidesRemovesBothCopies) {
    // Both aside directories next to the store, one ending in ".pre-recreate" and one in
    // ".pre-reset", each holding five files and an empty subdirectory.
    for (const char *suffix : {".pre-recreate", ".pre-reset"}) {
        std::string d = dir + suffix;
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        for (int i = 0; i < 5; i++) qvtest::write_file(d + "/f" + std::to_string(i), "x");
        ASSERT_EQ(mkdir((d + "/emptydir").c_str(), 0700), 0);
    }
    // Both are removed and counted.
    EXPECT_EQ(quorvane_msgstore_discard_asides(dir.c_str()), 2);
    EXPECT_FALSE(exists(dir + ".pre-recreate"));
    EXPECT_FALSE(exists(dir + ".pre-reset"));
    // With nothing left, the count is 0.
    EXPECT_EQ(quorvane_msgstore_discard_asides(dir.c_str()), 0);

    // a directory that cannot be emptied stays and is not counted
    std::string d = dir + ".pre-reset";
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    // A subdirectory holding a file is not emptied, so its parent stays and is not counted.
    ASSERT_EQ(mkdir((d + "/full").c_str(), 0700), 0);
    qvtest::write_file(d + "/full/f", "x");
    EXPECT_EQ(quorvane_msgstore_discard_asides(dir.c_str()), 0);
    EXPECT_TRUE(exists(d + "/full/f"));

    EXPECT_EQ(quorvane_msgstore_discard_asides(nullptr), 0);
    // A null path and a 512-byte one both give 0.
    EXPECT_EQ(quorvane_msgstore_discard_asides(std::string(512, 'a').c_str()), 0);
}

}  // namespace
