// Downloads written to files on a real file system, as a hostile user would
// arrange the folder: the user's own files beside and at the destination's
// names, blobs that do not fit their descriptor, folders, links and FIFOs at
// the destination, a failed directory sync, a process killed at each step of
// the writing (then the next start's sweep), a sweep by a second worker on
// the same store while a download is written, journals not of ours, the
// folder swapped for a link while the file is written, two downloads racing
// for one name, the file-creation mask and names as long as the system
// allows. Each runs with the unnamed temporary file where the
// system has one and with the named fallback every file system has.
#include "frame_fields_support.h"
#include "qv_test_support.h"
#include "quorvane_blob.h"
#include "worker_record_support.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <set>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace qvtest;

namespace {

bytes text(const char *s) { return bytes(s, s + std::strlen(s)); }

std::set<std::string> entries(const std::string &dir) {
    const std::vector<std::string> v = names_in(dir);
    return {v.begin(), v.end()};
}

bool is_file(const std::string &path, const bytes &want) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && file_bytes(path) == want;
}

int deliver(const Sealed &s, const std::string &dest, const char *journal = nullptr) {
    return xfer_deliver(QV_XFER_DOWNLOAD_FILE, &s.meta, dest.c_str(), s.sealed.data(), s.sealed.size(), nullptr, nullptr, journal);
}

// Runs a body once with unnamed temporary files and once with named ones.
void both_ways(const std::function<void()> &body) {
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named temporary file" : "unnamed temporary file");
        qv_xfer_named_only = named;
        body();
    }
    qv_xfer_named_only = false;
}

const bytes kOld = text("old"), kMine = text("the user's own");

// The subject: started with QV_XFER_SUBJECT=<dest> (under strace), this
// binary delivers a download there (QV_XFER_NAMED=1: through a named
// temporary file; QV_XFER_REPLACE=0: only while the name is free; with the
// journal QV_XFER_JOURNAL) and exits before GoogleTest starts: 0 delivered,
// 1 not.
int run_subject() {
    const char *dest = getenv("QV_XFER_SUBJECT");
    if (!dest) return 0;
    const char *named = getenv("QV_XFER_NAMED"), *replace = getenv("QV_XFER_REPLACE"), *journal = getenv("QV_XFER_JOURNAL");
    qv_xfer_named_only = named && strcmp(named, "1") == 0;
    const Sealed s(pattern(5000, 4));
    _exit(xfer_deliver(QV_XFER_DOWNLOAD_FILE, &s.meta, dest, s.sealed.data(), s.sealed.size(), nullptr, nullptr, journal,
                       !replace || strcmp(replace, "0") != 0) == 0
              ? 0
              : 1);
}
[[maybe_unused]] const int subject_ran = run_subject();

}  // namespace

// Each way a download takes its name keeps the files module's rule, as
// strace sees it: the file synced, then named (renamed, linked, or renamed
// only while the name is free), then the folder synced; the journal that
// names a named temporary file is kept under the same rule before that file
// exists.
TEST(XferFileDeliver, EachWayTheFileIsSyncedNamedAndItsFolderSynced) {
    const std::string why = strace_unusable();
    if (!why.empty()) GTEST_SKIP() << why;
    const struct {
        const char *name;
        bool had_file, replace, delivered;
    } cases[] = {
        {"a new file", false, true, true},
        {"replacing a file", true, true, true},
        {"only while the name is free", false, false, true},
        {"only while the name is free, and it is held", true, false, false},
    };
    for (const char *named : {"0", "1"}) {
        SCOPED_TRACE(strcmp(named, "1") == 0 ? "named temporary file" : "unnamed temporary file");
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            TempDir dir, data;
            const std::string dest = dir.file("out.bin"), journal = data.file("blobs.download");
            if (c.had_file) put_file(dest, kOld);
            const Traced t = run_traced_syncs(dir, {},
                                              {"QV_XFER_SUBJECT=" + dest, std::string("QV_XFER_NAMED=") + named,
                                               std::string("QV_XFER_REPLACE=") + (c.replace ? "1" : "0"),
                                               "QV_XFER_JOURNAL=" + journal});
            EXPECT_EQ(t.status, c.delivered ? 0 : 1) << t.log;
            const PutSteps p = put_steps(t.log, dest);
            EXPECT_EQ(p.named, c.delivered) << t.log;
            if (c.delivered) {
                EXPECT_TRUE(p.synced_before) << p.steps;
                EXPECT_TRUE(p.dir_synced_after) << p.steps;
                EXPECT_TRUE(is_file(dest, pattern(5000, 4)));
            } else {
                EXPECT_TRUE(is_file(dest, kOld));
            }
            if (strcmp(named, "1") == 0) {
                const PutSteps j = put_steps(t.log, journal);
                EXPECT_TRUE(j.named && j.synced_before && j.dir_synced_after) << t.log;
            }
            EXPECT_FALSE(exists(journal));
            EXPECT_EQ(entries(dir.path), std::set<std::string>{"out.bin"});
        }
    }
}

// A blob that does not open, or does not fit its descriptor, fails with -1
// and leaves every file in the folder as it was, "<dest>.tmp" and names
// like the worker's own included.
TEST(XferFileDeliver, ABadBlobTouchesNothingOfTheUsers) {
    const bytes plain = pattern(3 * QV_BLOB_CHUNK_LEN + 17, 5);
    const struct Case {
        const char *name;
        std::function<void(Sealed &)> spoil;
    } cases[] = {
        {"wrong digest", [](Sealed &s) { s.meta.blob.hash[3] ^= 1; }},
        {"chunk count one short", [](Sealed &s) { s.meta.blob.chunk_count--; }},
        {"chunk count one over", [](Sealed &s) { s.meta.blob.chunk_count++; }},
        {"size one over", [](Sealed &s) { s.meta.blob.size++; }},
        {"sealed bytes one short", [](Sealed &s) { s.sealed.pop_back(); }},
        {"sealed bytes one over", [](Sealed &s) { s.sealed.push_back(0); }},
        {"first chunk spoiled", [](Sealed &s) { s.sealed[5] ^= 1; }},
        {"last chunk spoiled", [](Sealed &s) { s.sealed[s.sealed.size() - 3] ^= 1; }},
    };
    both_ways([&] {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            Sealed s(plain);
            c.spoil(s);
            TempDir dir;
            const std::string dest = dir.file("photo.jpg");
            put_file(dest, kOld);
            const std::set<std::string> mine = {"photo.jpg", "photo.jpg.tmp", ".tmp", ".dl-0123456789abcdef0123456789abcdef.tmp"};
            for (const std::string &n : mine) {
                if (n != "photo.jpg") put_file(dir.file(n), kMine);
            }
            EXPECT_EQ(deliver(s, dest), -1);
            EXPECT_EQ(entries(dir.path), mine);
            EXPECT_TRUE(is_file(dest, kOld));
            for (const std::string &n : mine) {
                if (n != "photo.jpg") {
                    EXPECT_TRUE(is_file(dir.file(n), kMine)) << n;
                }
            }
        }
    });
}

// A good blob replaces whatever stands at the destination's name without
// writing through it or unlinking anything else: a link to a file is
// replaced and its target kept, a hard link's other name keeps the old
// bytes, a FIFO is replaced without being opened, a dangling link is
// replaced; a folder, a link to one, a name ending in '/', "." or ".." is
// refused when armed and never written. The user's "<dest>.tmp" of any kind
// stays, and the mode is 0600 whatever the creation mask.
TEST(XferFileDeliver, WhatStandsAtTheNamesIsReplacedOrRefusedNeverWrittenThrough) {
    const bytes plain = pattern(QV_BLOB_CHUNK_LEN + 1, 9);
    const Sealed s(plain);
    struct Case {
        const char *name;
        std::function<void(const TempDir &)> arrange;  // makes "dest" and what lies around it
        std::function<void(const TempDir &)> check;    // what must still be there besides "dest"
        bool written;
    };
    const Case cases[] = {
        {"nothing there", [](const TempDir &) {}, [](const TempDir &) {}, true},
        {"a file and a .tmp file of the user's",
         [](const TempDir &d) {
             put_file(d.file("dest"), kOld);
             put_file(d.file("dest.tmp"), kMine);
         },
         [](const TempDir &d) { EXPECT_TRUE(is_file(d.file("dest.tmp"), kMine)); }, true},
        {"a link to a file",
         [](const TempDir &d) {
             put_file(d.file("target"), kMine);
             ASSERT_EQ(symlink(d.file("target").c_str(), d.file("dest").c_str()), 0);
         },
         [](const TempDir &d) { EXPECT_TRUE(is_file(d.file("target"), kMine)); }, true},
        {"a dangling link", [](const TempDir &d) { ASSERT_EQ(symlink(d.file("nowhere").c_str(), d.file("dest").c_str()), 0); },
         [](const TempDir &d) { EXPECT_FALSE(exists(d.file("nowhere"))); }, true},
        {"a hard link",
         [](const TempDir &d) {
             put_file(d.file("other"), kMine);
             ASSERT_EQ(link(d.file("other").c_str(), d.file("dest").c_str()), 0);
         },
         [](const TempDir &d) { EXPECT_TRUE(is_file(d.file("other"), kMine)); }, true},
        {"a FIFO", [](const TempDir &d) { ASSERT_EQ(mkfifo(d.file("dest").c_str(), 0600), 0); }, [](const TempDir &) {}, true},
        {"a .tmp that is a folder, a link and a FIFO",
         [](const TempDir &d) {
             put_file(d.file("dest"), kOld);
             ASSERT_EQ(mkdir(d.file("dest.tmp").c_str(), 0700), 0);
             put_file(d.file("dest.tmp/inside"), kMine);
             ASSERT_EQ(symlink(d.file("dest").c_str(), d.file(".tmp").c_str()), 0);
             ASSERT_EQ(mkfifo(d.file("dest.part").c_str(), 0600), 0);
         },
         [](const TempDir &d) {
             EXPECT_TRUE(is_file(d.file("dest.tmp/inside"), kMine));
             char buf[512] = {};
             EXPECT_GT(readlink(d.file(".tmp").c_str(), buf, sizeof buf - 1), 0);
         },
         true},
        {"a folder",
         [](const TempDir &d) {
             ASSERT_EQ(mkdir(d.file("dest").c_str(), 0700), 0);
             put_file(d.file("dest/.tmp"), kMine);
         },
         [](const TempDir &d) { EXPECT_TRUE(is_file(d.file("dest/.tmp"), kMine)); }, false},
        {"a link to a folder",
         [](const TempDir &d) {
             ASSERT_EQ(mkdir(d.file("sub").c_str(), 0700), 0);
             ASSERT_EQ(symlink(d.file("sub").c_str(), d.file("dest").c_str()), 0);
         },
         [](const TempDir &d) { EXPECT_TRUE(entries(d.file("sub")).empty()); }, false},
    };
    both_ways([&] {
        for (const mode_t mask : {mode_t(0), mode_t(0777)}) {
            for (const Case &c : cases) {
                SCOPED_TRACE(std::string(c.name) + (mask ? ", mask 0777" : ", mask 0"));
                TempDir dir;
                c.arrange(dir);
                const std::string dest = dir.file("dest");
                const std::set<std::string> before = entries(dir.path);
                const mode_t was = umask(mask);
                const int r = deliver(s, dest);
                umask(was);
                std::set<std::string> after = entries(dir.path);
                after.insert("dest");
                std::set<std::string> want = before;
                want.insert("dest");
                EXPECT_EQ(after, want);  // nothing left beside it
                c.check(dir);
                if (c.written) {
                    EXPECT_EQ(r, 0);
                    EXPECT_TRUE(is_file(dest, plain));
                    struct stat st{};
                    ASSERT_EQ(lstat(dest.c_str(), &st), 0);
                    EXPECT_EQ(st.st_mode & 07777, 0600u);
                } else {
                    EXPECT_EQ(r, -2);  // it opened; there was no file to write
                    EXPECT_FALSE(xfer_dest_usable(dest.c_str()));
                }
            }
        }
    });

    // names that say no file: refused when armed, and never a ".tmp" beside
    TempDir dir;
    put_file(dir.file(".tmp"), kMine);
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    put_file(dir.file("sub/.tmp"), kMine);
    for (const std::string &dest : {dir.path + "/", dir.file("sub/"), dir.file("sub/."), dir.file("sub/.."), dir.file("sub//")}) {
        SCOPED_TRACE(dest);
        EXPECT_FALSE(xfer_dest_usable(dest.c_str()));
        EXPECT_EQ(deliver(s, dest), -2);
        EXPECT_EQ(entries(dir.path), (std::set<std::string>{".tmp", "sub"}));
        EXPECT_EQ(entries(dir.file("sub")), std::set<std::string>{".tmp"});
        EXPECT_TRUE(is_file(dir.file(".tmp"), kMine));
    }
    // a blob that does not fit is refused before the destination is looked at
    Sealed wrong(plain);
    wrong.meta.blob.chunk_count = 1;
    EXPECT_EQ(deliver(wrong, dir.path + "/"), -1);
}

// A name as long as the file system allows takes its download: the
// temporary name does not grow with it. A folder path as long as a
// destination may be works too.
TEST(XferFileDeliver, LongestNamesTakeTheirDownload) {
    const bytes plain = pattern(1000, 2);
    const Sealed s(plain);
    both_ways([&] {
        TempDir dir;
        const std::string longest = dir.file(std::string(NAME_MAX, 'n'));
        put_file(longest, kOld);
        EXPECT_EQ(deliver(s, longest), 0);
        EXPECT_TRUE(is_file(longest, plain));
        EXPECT_EQ(entries(dir.path).size(), 1u);

        std::string deep = dir.path;
        while (deep.size() + 1 + 100 + 2 < QV_XFER_DEST_MAX) {
            deep += "/" + std::string(100, 'd');
            ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
        }
        const std::string dest = deep + "/" + std::string(QV_XFER_DEST_MAX - 1 - deep.size() - 1, 'f');
        ASSERT_EQ(dest.size(), QV_XFER_DEST_MAX - 1);
        EXPECT_EQ(deliver(s, dest), 0);
        EXPECT_TRUE(is_file(dest, plain));
        EXPECT_EQ(entries(deep).size(), 1u);
    });
}

// A directory sync that fails after the rename does not make a delivered
// file a failed download: the file is in place, and the failure is logged.
TEST(XferFileDeliver, AFailedDirectorySyncAfterTheRenameIsLoggedNotFailed) {
    const bytes plain = pattern(5000, 4);
    const Sealed s(plain);
    both_ways([&] {
        for (const bool replacing : {false, true}) {
            SCOPED_TRACE(replacing ? "replacing a file" : "a new file");
            TempDir dir;
            const std::string dest = dir.file("out.bin");
            if (replacing) put_file(dest, kOld);
            LogCapture log;
            qv_xfer_file_probe = [](int step) { return step == QV_XFER_STEP_DIR_SYNCED ? 1 : 0; };
            const int r = deliver(s, dest);
            qv_xfer_file_probe = nullptr;
            EXPECT_EQ(r, 0);
            EXPECT_TRUE(is_file(dest, plain));
            EXPECT_EQ(entries(dir.path), std::set<std::string>{"out.bin"});
            EXPECT_TRUE(log.contains("directory could not be synced")) << log.text();
        }
    });
}

namespace {

int g_kill_at = 0;

// A child delivers with the probe killing it at one step; the parent waits
// for the kill.
void deliver_killed_at(int step, const Sealed &s, const std::string &dest, const std::string &journal) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        g_kill_at = step;
        qv_xfer_file_probe = [](int at) {
            if (at == g_kill_at) raise(SIGKILL);
            return 0;
        };
        (void)deliver(s, dest, journal.c_str());
        _exit(3);  // the step never came
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
}

}  // namespace

// A process killed at each step of writing a download leaves, once the next
// start has swept, the destination old or whole and nothing else: no
// plaintext under any name. The sweep removes only the name it recorded.
TEST(XferFileDeliver, AKillAtEachStepLeavesNoPlaintextAfterTheSweep) {
    const bytes plain = pattern(2 * QV_BLOB_CHUNK_LEN + 5, 6);
    const Sealed s(plain);
    const struct {
        int step;
        const char *name;
        bool replaced;
    } steps[] = {
        {QV_XFER_STEP_CREATED, "created", false},   {QV_XFER_STEP_WRITING, "writing", false},
        {QV_XFER_STEP_SYNCED, "synced", false},     {QV_XFER_STEP_NAMED, "named", false},
        {QV_XFER_STEP_REPLACED, "replaced", true},  {QV_XFER_STEP_DIR_SYNCED, "directory synced", true},
    };
    both_ways([&] {
        for (const bool had_file : {true, false}) {
            for (const auto &st : steps) {
                // a new file under an unnamed temporary one is never named but by its link
                if (!had_file && !qv_xfer_named_only && st.step == QV_XFER_STEP_NAMED) continue;
                SCOPED_TRACE(std::string(st.name) + (had_file ? ", replacing a file" : ", a new file"));
                TempDir dir, data;
                const std::string dest = dir.file("out.bin"), journal = data.file("blobs.download");
                if (had_file) put_file(dest, kOld);
                put_file(dir.file("out.bin.tmp"), kMine);
                deliver_killed_at(st.step, s, dest, journal);
                xfer_sweep_journal(journal.c_str());
                EXPECT_FALSE(exists(journal));
                std::set<std::string> want = {"out.bin.tmp"};
                if (had_file || st.replaced) want.insert("out.bin");
                EXPECT_EQ(entries(dir.path), want);
                EXPECT_TRUE(is_file(dir.file("out.bin.tmp"), kMine));
                if (st.replaced) {
                    EXPECT_TRUE(is_file(dest, plain));
                } else if (had_file) {
                    EXPECT_TRUE(is_file(dest, kOld));
                }
            }
        }
    });

    // a relative destination is recorded by its folder's full path: the
    // sweep finds the file from another working directory
    {
        TempDir dir, data;
        const std::string journal = data.file("j");
        {
            const qvtest::InDir in(dir.path);
            qv_xfer_named_only = true;
            deliver_killed_at(QV_XFER_STEP_NAMED, s, "rel.bin", journal);
            qv_xfer_named_only = false;
        }
        EXPECT_EQ(entries(dir.path).size(), 1u);  // the temporary file, named
        xfer_sweep_journal(journal.c_str());
        EXPECT_TRUE(entries(dir.path).empty());
        EXPECT_FALSE(exists(journal));
    }

    // The sweep leaves alone what it did not make: a second link to the
    // file, a link, a folder at the recorded name (the record then goes);
    // a journal that is no record of ours (another name, a relative path)
    // is left as it is, file and all.
    TempDir dir, data;
    const std::string journal = data.file("j");
    const std::string ours = dir.file(".dl-00112233445566778899aabbccddeeff.tmp");
    const struct Foreign {
        const char *name;
        std::function<std::string()> make;
        bool record;
    } foreign[] = {
        {"a name not of ours", [&] { put_file(dir.file("keep.tmp"), kMine); return dir.file("keep.tmp"); }, false},
        {"a relative path", [&] { put_file(ours, kMine); return std::string(".dl-00112233445566778899aabbccddeeff.tmp"); }, false},
        {"a second link", [&] { put_file(dir.file("x"), kMine); EXPECT_EQ(link(dir.file("x").c_str(), ours.c_str()), 0); return ours; }, true},
        {"a link", [&] { EXPECT_EQ(symlink(dir.file("x").c_str(), ours.c_str()), 0); return ours; }, true},
        {"a folder", [&] { EXPECT_EQ(mkdir(ours.c_str(), 0700), 0); return ours; }, true},
    };
    for (const Foreign &f : foreign) {
        SCOPED_TRACE(f.name);
        const std::string path = f.make();
        write_file(journal, path);
        const std::set<std::string> before = entries(dir.path);
        xfer_sweep_journal(journal.c_str());
        EXPECT_EQ(entries(dir.path), before);
        EXPECT_EQ(exists(journal), !f.record);
        std::filesystem::remove_all(ours);
        unlink(journal.c_str());
    }
    xfer_sweep_journal(journal.c_str());  // none: nothing happens
    EXPECT_FALSE(exists(journal));

    // a download to the journal's own name is refused (the next record
    // would overwrite it, and its clearing remove it)
    both_ways([&] {
        put_file(journal, kMine);
        EXPECT_EQ(deliver(s, journal, journal.c_str()), -2);
        EXPECT_TRUE(is_file(journal, kMine));
        put_file(dir.file("out.bin"), kOld);
        EXPECT_EQ(deliver(s, dir.file("out.bin"), journal.c_str()), 0);
        EXPECT_TRUE(is_file(dir.file("out.bin"), plain));
        unlink(journal.c_str());
    });
}

// Two downloads racing for one name both succeed, and the name holds one of
// them whole; nothing is left beside it.
TEST(XferFileDeliver, TwoDownloadsToOneNameLeaveOneWhole) {
    const bytes a = pattern(3 * QV_BLOB_CHUNK_LEN, 1), b = pattern(3 * QV_BLOB_CHUNK_LEN + 1, 2);
    const Sealed sa(a), sb(b);
    both_ways([&] {
        for (const bool had_file : {false, true}) {
            SCOPED_TRACE(had_file ? "replacing a file" : "a new file");
            for (int round = 0; round < 20; round++) {
                TempDir dir, data;
                const std::string dest = dir.file("same.bin");
                if (had_file) put_file(dest, kOld);
                int ra = -9, rb = -9;
                std::thread t([&] { ra = deliver(sa, dest, data.file("ja").c_str()); });
                rb = deliver(sb, dest, data.file("jb").c_str());
                t.join();
                EXPECT_EQ(ra, 0);
                EXPECT_EQ(rb, 0);
                EXPECT_TRUE(is_file(dest, a) || is_file(dest, b));
                EXPECT_EQ(entries(dir.path), std::set<std::string>{"same.bin"});
                EXPECT_TRUE(entries(data.path).empty());
            }
        }
    });
}

namespace {

std::string g_taken;  // the name another writer takes while the download is written

}  // namespace

// A download that may not replace (the program's own, to a name it found
// free) keeps a file that took the name while it was written, the
// program's twin on the same folder or the user's own save: it fails, the
// other file stays whole and nothing is left beside it. At a name still
// free it is written as any other.
TEST(XferFileDeliver, ADownloadThatMayNotReplaceKeepsAFileThatTookItsNameMeanwhile) {
    const bytes plain = pattern(2 * QV_BLOB_CHUNK_LEN + 3, 6);
    const Sealed s(plain);
    auto keep = [&](const std::string &dest, const char *journal) {
        return xfer_deliver(QV_XFER_DOWNLOAD_FILE, &s.meta, dest.c_str(), s.sealed.data(), s.sealed.size(), nullptr, nullptr, journal,
                            false);
    };
    both_ways([&] {
        for (const int step : {QV_XFER_STEP_CREATED, QV_XFER_STEP_SYNCED}) {
            SCOPED_TRACE(step == QV_XFER_STEP_CREATED ? "taken as the writing starts" : "taken once the file is synced");
            TempDir dir, data;
            g_taken = dir.file("photo.jpg");
            static int at;
            at = step;
            qv_xfer_file_probe = [](int now) {
                if (now == at) put_file(g_taken, kMine);
                return 0;
            };
            const int r = keep(g_taken, data.file("journal").c_str());
            qv_xfer_file_probe = nullptr;
            EXPECT_EQ(r, -2);
            EXPECT_TRUE(is_file(g_taken, kMine));
            EXPECT_EQ(entries(dir.path), std::set<std::string>{"photo.jpg"});
            EXPECT_TRUE(entries(data.path).empty());
        }
        TempDir dir;
        EXPECT_EQ(keep(dir.file("free.jpg"), nullptr), 0);
        EXPECT_TRUE(is_file(dir.file("free.jpg"), plain));
        EXPECT_EQ(entries(dir.path), std::set<std::string>{"free.jpg"});
    });
}

// Folders that run out of room, for real: small tmpfs mounts in a child's own
// mount namespace. A download that does not fit fails with the old file kept
// and nothing beside it, and one that fits goes in whole. Where the journal
// cannot be written no named temporary file is made (the download fails)
// but a new name taken by a link needs none.
TEST(XferFileDeliver, AFullFileSystemLeavesTheOldFileAndNothingElse) {
    const Sealed big(pattern(1u << 20, 3)), small(pattern(8000, 4));
    TempDir root;
    const std::string disk = root.file("disk"), jdisk = root.file("jdisk");
    ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(jdisk.c_str(), 0700), 0);
    const std::string report = report_from_child([&]() -> std::string {
        if (unshare(CLONE_NEWNS) != 0) return std::string("SKIP unshare(CLONE_NEWNS): ") + strerror(errno);
        if (std::string why = make_mounts_private(); !why.empty()) return "SKIP " + why;
        if (mount("qvtest", disk.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0 ||
            mount("qvtest", jdisk.c_str(), "tmpfs", 0, "size=4k,mode=0700") != 0)
            return std::string("SKIP mounting a tmpfs: ") + strerror(errno);
        std::string r;
        auto check = [&](bool ok, const std::string &what) {
            if (!ok) r += what + "\n";
        };
        const std::string dest = disk + "/out.bin", fresh = disk + "/new.bin", journal = jdisk + "/j";
        const std::string room = root.file("journal");
        for (const bool named : {false, true}) {
            const std::string way = named ? " (named)" : " (unnamed)";
            qv_xfer_named_only = named;
            put_file(dest, kOld);
            check(deliver(big, dest, room.c_str()) == -2, "a megabyte fitted into 256 KiB" + way);
            check(is_file(dest, kOld), "the old file after a full disk" + way);
            check(entries(disk) == std::set<std::string>{"out.bin"}, "names after a full disk" + way);
            check(!exists(room), "the journal after a full disk" + way);
            check(deliver(small, dest, room.c_str()) == 0 && is_file(dest, pattern(8000, 4)), "a file that fits" + way);
            check(entries(disk) == std::set<std::string>{"out.bin"}, "names after a file that fits" + way);
            put_file(dest, kOld);
        }
        // the journal's disk full: one page taken by a file of its own
        put_file(jdisk + "/fill", pattern(4096, 5));
        for (const bool named : {false, true}) {
            const std::string way = named ? " (named)" : " (unnamed)";
            qv_xfer_named_only = named;
            check(deliver(small, dest, journal.c_str()) == -2, "a replacement without a journal" + way);
            check(is_file(dest, kOld), "the old file without a journal" + way);
            check(deliver(small, fresh, journal.c_str()) == (named ? -2 : 0), "a new name without a journal" + way);
            check(entries(disk) == (named ? std::set<std::string>{"out.bin"} : std::set<std::string>{"new.bin", "out.bin"}),
                  "names without a journal" + way);
            check(entries(jdisk) == std::set<std::string>{"fill"}, "the journal's disk" + way);
            unlink(fresh.c_str());
        }
        qv_xfer_named_only = false;
        umount2(disk.c_str(), MNT_DETACH);
        umount2(jdisk.c_str(), MNT_DETACH);
        return r;
    });
    if (report.rfind("SKIP ", 0) == 0) GTEST_SKIP() << report.substr(5);
    EXPECT_EQ(report, "");
}

namespace {

// What a second worker on the same store sees when it starts while a
// download is being written: its sweep runs at the probe's step.
std::string g_sweep_journal;
int g_sweep_at = 0;
std::set<std::string> g_seen;
std::string g_seen_dir;

int sweep_at_step(int at) {
    if (at == g_sweep_at) {
        xfer_sweep_journal(g_sweep_journal.c_str());
        g_seen = entries(g_seen_dir);
    }
    return 0;
}

}  // namespace

// A second worker started on the same store (the program opened twice)
// sweeps the journal while the first is still writing the file it names:
// the sweep leaves a temporary file a live download holds, and the record
// with it, so that the download still takes its name whole.
TEST(XferFileDeliver, TheSweepLeavesTheFileOfADownloadStillBeingWritten) {
    const bytes plain = pattern(2 * QV_BLOB_CHUNK_LEN + 9, 8);
    const Sealed s(plain);
    // an unnamed temporary file has a name to sweep only once linked to one
    const int steps[] = {QV_XFER_STEP_CREATED, QV_XFER_STEP_WRITING, QV_XFER_STEP_SYNCED, QV_XFER_STEP_NAMED};
    both_ways([&] {
        for (const int step : steps) {
            if (step != QV_XFER_STEP_NAMED && !qv_xfer_named_only) continue;
            SCOPED_TRACE("step " + std::to_string(step));
            TempDir dir, data;
            const std::string dest = dir.file("out.bin");
            put_file(dest, kOld);  // the unnamed file is named only to replace one
            g_sweep_journal = data.file("blobs.download");
            g_sweep_at = step;
            g_seen_dir = dir.path;
            g_seen.clear();
            qv_xfer_file_probe = sweep_at_step;
            const int r = deliver(s, dest, g_sweep_journal.c_str());
            qv_xfer_file_probe = nullptr;
            EXPECT_EQ(g_seen.size(), 2u) << "the temporary file went at the sweep";
            EXPECT_EQ(r, 0);
            EXPECT_TRUE(is_file(dest, plain));
            EXPECT_EQ(entries(dir.path), std::set<std::string>{"out.bin"});
            EXPECT_TRUE(entries(data.path).empty());
        }
    });
}

// A journal the worker did not write is no record of its: one owned by
// another account, or a link to a file that reads like a record, is left
// alone with the file it names.
TEST(XferFileDeliver, AJournalNotOfOursRemovesNothing) {
    TempDir dir, data;
    const std::string ours = dir.file(".dl-00112233445566778899aabbccddeeff.tmp");
    const std::string journal = data.file("msgstore-blobs.download"), elsewhere = data.file("record");
    const struct {
        const char *name;
        std::function<bool()> plant;  // false: the case cannot be arranged here
    } cases[] = {
        {"owned by another account",
         [&] {
             put_file(journal, text(ours.c_str()));
             return geteuid() == 0 && chown(journal.c_str(), 4242, 4242) == 0;
         }},
        {"a link to a record",
         [&] {
             put_file(elsewhere, text(ours.c_str()));
             return symlink(elsewhere.c_str(), journal.c_str()) == 0;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        put_file(ours, kMine);
        if (!c.plant()) {
            std::printf("not checked here (needs root): %s\n", c.name);
        } else {
            xfer_sweep_journal(journal.c_str());
            EXPECT_TRUE(is_file(ours, kMine));
            EXPECT_TRUE(exists(journal));
        }
        unlink(journal.c_str());
        unlink(elsewhere.c_str());
        unlink(ours.c_str());
    }
}

namespace {

std::string g_swap_dir, g_swap_moved, g_swap_other;

}  // namespace

// The destination's folder renamed and a link to another folder put in its
// place while the download is written: the file goes whole into the folder
// that was opened, under its new name, and nothing is written through the
// link.
TEST(XferFileDeliver, AFolderSwappedForALinkMidwayIsNotWrittenThrough) {
    const bytes plain = pattern(2 * QV_BLOB_CHUNK_LEN + 3, 2);
    const Sealed s(plain);
    both_ways([&] {
        for (const bool replacing : {false, true}) {
            SCOPED_TRACE(replacing ? "replacing a file" : "a new file");
            TempDir root, data;
            g_swap_dir = root.file("sub");
            g_swap_moved = root.file("moved");
            g_swap_other = root.file("other");
            ASSERT_EQ(mkdir(g_swap_dir.c_str(), 0700), 0);
            ASSERT_EQ(mkdir(g_swap_other.c_str(), 0700), 0);
            if (replacing) {
                put_file(g_swap_dir + "/out.bin", kOld);
                put_file(g_swap_other + "/out.bin", kMine);
            }
            qv_xfer_file_probe = [](int at) {
                if (at == QV_XFER_STEP_WRITING) {
                    EXPECT_EQ(rename(g_swap_dir.c_str(), g_swap_moved.c_str()), 0);
                    EXPECT_EQ(symlink(g_swap_other.c_str(), g_swap_dir.c_str()), 0);
                }
                return 0;
            };
            const int r = deliver(s, g_swap_dir + "/out.bin", data.file("j").c_str());
            qv_xfer_file_probe = nullptr;
            EXPECT_EQ(r, 0);
            EXPECT_TRUE(is_file(g_swap_moved + "/out.bin", plain));
            EXPECT_EQ(entries(g_swap_moved), std::set<std::string>{"out.bin"});
            EXPECT_EQ(entries(g_swap_other), replacing ? std::set<std::string>{"out.bin"} : std::set<std::string>{});
            if (replacing) {
                EXPECT_TRUE(is_file(g_swap_other + "/out.bin", kMine));
            }
            EXPECT_TRUE(entries(data.path).empty());
        }
    });
}

// Two workers of two stores download into one folder; one is killed with its
// temporary file named and restarts while the other is still writing: its
// sweep removes its own file only, and the other's download goes in whole.
TEST(XferFileDeliver, TwoStoresInOneFolderSweepOnlyTheirOwn) {
    const bytes a = pattern(2 * QV_BLOB_CHUNK_LEN + 1, 11), b = pattern(2 * QV_BLOB_CHUNK_LEN + 2, 12);
    const Sealed sa(a), sb(b);
    both_ways([&] {
        TempDir dir, store_a, store_b;
        const std::string ja = store_a.file("msgstore-blobs.download"), jb = store_b.file("msgstore-blobs.download");
        put_file(dir.file("a.bin"), kOld);
        put_file(dir.file("b.bin"), kOld);
        const bool named = qv_xfer_named_only;
        qv_xfer_named_only = true;  // the killed one leaves a name to sweep
        deliver_killed_at(QV_XFER_STEP_SYNCED, sa, dir.file("a.bin"), ja);
        qv_xfer_named_only = named;
        ASSERT_EQ(entries(dir.path).size(), 3u);
        g_sweep_journal = ja;
        g_sweep_at = QV_XFER_STEP_WRITING;
        g_seen_dir = dir.path;
        g_seen.clear();
        qv_xfer_file_probe = sweep_at_step;
        const int r = deliver(sb, dir.file("b.bin"), jb.c_str());
        qv_xfer_file_probe = nullptr;
        // the killed one's file went; the live one's (when named) stayed
        EXPECT_EQ(g_seen.size(), named ? 3u : 2u);
        EXPECT_EQ(r, 0);
        EXPECT_TRUE(is_file(dir.file("a.bin"), kOld));
        EXPECT_TRUE(is_file(dir.file("b.bin"), b));
        EXPECT_EQ(entries(dir.path), (std::set<std::string>{"a.bin", "b.bin"}));
        EXPECT_FALSE(exists(ja));
        EXPECT_FALSE(exists(jb));
    });
}
