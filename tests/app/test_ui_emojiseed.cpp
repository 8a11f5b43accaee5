// Emoji pack seeding on a real filesystem: the fixture packs installed under
// "DATA/" of a working directory (or beside a copy of this binary) are seeded
// into cache directories and opened by the real custom-emoji cache; the
// limits of the whole-file read at 8 MiB and one byte more; a page name that
// would leave the pages directory writes nothing; seeding again, forced or
// not, rewrites nothing when nothing changed; a seeding process stopped and
// killed between two pages, or after "pack" and before its pages took their
// names, leaves a cache that loads whole, old or new. Then the emoji style
// deciding which set wins a name both have.
#include "test_ui_emoji_support.h"
#include "ui_emoji.h"
#include "ui_emojiseed.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace qvgui;
using namespace qvemoji;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// The subject: started with QV_SEED_SUBJECT=<pack name>, this binary seeds
// that pack into QV_SEED_CACHE (forced when QV_SEED_FORCE is set) from its
// working directory and exits before GoogleTest starts: 10 + the result.

int run_subject() {
    const char *name = getenv("QV_SEED_SUBJECT"), *cache = getenv("QV_SEED_CACHE");
    if (!name) return 0;
    if (!cache || !al_install_system(ALLEGRO_VERSION_INT, nullptr)) _exit(100);
    _exit(10 + emoji_seed_from(name, cache, getenv("QV_SEED_FORCE") ? 1 : 0));
}
[[maybe_unused]] const int subject_ran = run_subject();

int renames_seen = 0;

}  // namespace

// A seeding subject stops itself (SIGSTOP) at the rename QV_SEED_STOP names:
// "second-page" when the second changed page is about to take its staged
// name, "settle" when the first staged page is about to take its own name
// ("pack" is current by then), "rename-N" at its Nth rename of any file.
// Everything else renames as usual.
extern "C" int rename(const char *from, const char *to) noexcept {
    if (const char *stop = getenv("QV_SEED_STOP")) {
        const std::string f = from, t = to;
        const bool staging = t.find('~') != std::string::npos, settling = f.find('~') != std::string::npos &&
                                                                          t.find('~') == std::string::npos;
        if (staging && ++renames_seen == 2 && strcmp(stop, "second-page") == 0) raise(SIGSTOP);
        if (settling && strcmp(stop, "settle") == 0) raise(SIGSTOP);
        static int any_seen = 0;
        if (strncmp(stop, "rename-", 7) == 0 && ++any_seen == atoi(stop + 7)) raise(SIGSTOP);
    }
    return renameat(AT_FDCWD, from, AT_FDCWD, to);
}

namespace {

struct Stat {
    ino_t ino;
    timespec mtime;
};
Stat stat_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return {st.st_ino, st.st_mtim};
}
bool same(const Stat &a, const Stat &b) {
    return a.ino == b.ino && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

// Sets a file's times an hour back, so that a rewrite within the same clock
// tick still shows in its mtime.
void age(const std::string &path) {
    struct timespec t[2];
    clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= 3600;
    t[1] = t[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
}

void install(const std::string &at, const std::string &fixture_pack) {
    fs::create_directories(at);
    fs::copy(fixture(fixture_pack), at, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

struct Seed : ::testing::Test {
    AllegroScope al;
    qvtest::TempDir tmp;
    std::string cache = tmp.file("acct/emoji-cache");
    void SetUp() override {
        ASSERT_TRUE(al.ok);
        fs::create_directories(tmp.file("acct"));
        install(tmp.file("DATA/emoji-pack"), "emoji-pack");
        install(tmp.file("DATA/emoji-noto"), "emoji-noto");
    }
    int seed(const char *name, const std::string &into, int force) {
        qvtest::InDir in(tmp.path);
        return emoji_seed_from(name, into.c_str(), force);
    }
    // The cache's pack loads whole into a renderer: its version, 0 when none,
    // -1 when a page does not verify.
    long loads(const std::string &dir) {
        CachePtr c{quorvane_emoji_cache_open(dir.c_str())};
        EmojiPtr r{ui_emoji_new()};
        if (!c || !r || ui_emoji_load(r.get(), c.get()) != 0) return -1;
        return ui_emoji_version(r.get());
    }
    // One page's picture of the installed pack replaced (its hash with it),
    // and the version raised unless VERSION is 0.
    void install_changed(const std::string &page, const std::string &picture, uint32_t version) {
        const std::string root = tmp.file("DATA/emoji-pack");
        std::string text = qvtest::read_file(root + "/pack");
        const std::string old_hash = qvtest::b2sum_hex(root + "/pages/" + page);
        fs::copy_file(picture, root + "/pages/" + page, fs::copy_options::overwrite_existing);
        const std::string new_hash = qvtest::b2sum_hex(root + "/pages/" + page);
        text.replace(text.find(old_hash), old_hash.size(), new_hash);
        if (version) text.replace(text.find("version 3"), 9, "version " + std::to_string(version));
        qvtest::write_file(root + "/pack", text);
    }
    // Seeds the installed "emoji-pack" into INTO in a process of its own
    // that stops itself at STOP (see the rename above) and is then killed:
    // "killed", or how the seeder ended when it never stopped ("exit N").
    std::string seed_killed_at(const std::string &stop, const std::string &into, bool force) {
        const pid_t pid = fork();
        if (pid < 0) return "fork failed";
        if (pid == 0) {
            if (chdir(tmp.path.c_str()) != 0) _exit(126);
            setenv("QV_SEED_SUBJECT", "emoji-pack", 1);
            setenv("QV_SEED_CACHE", into.c_str(), 1);
            if (force) setenv("QV_SEED_FORCE", "1", 1);
            setenv("QV_SEED_STOP", stop.c_str(), 1);
            const std::string exe = qvtest::self_exe();
            execl(exe.c_str(), exe.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        int st = 0;
        if (waitpid(pid, &st, WUNTRACED) != pid) return "waitpid failed";
        if (WIFEXITED(st)) return "exit " + std::to_string(WEXITSTATUS(st));
        if (!WIFSTOPPED(st)) return "status " + std::to_string(st);
        kill(pid, SIGKILL);
        if (waitpid(pid, &st, 0) != pid) return "waitpid failed";
        return WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL ? "killed" : "status " + std::to_string(st);
    }
    // The cache back at the pack of version 3 with its pages under their own names.
    void restore_old_pack(const std::string &old_pack) {
        qvtest::write_file(cache + "/pack", old_pack);
        for (const char *page : {"faces.png", "things.png"})
            fs::copy_file(fixture("emoji-pack") + "/pages/" + page, cache + "/pages/" + page,
                          fs::copy_options::overwrite_existing);
        for (const auto &n : qvtest::names_in(cache + "/pages"))
            if (n.find('~') != std::string::npos) fs::remove(cache + "/pages/" + n);
    }
};

TEST_F(Seed, ReadWholeFileLimits) {
    const struct {
        const char *name;
        long size;  // -1: no file
        bool read;
    } cases[] = {
        {"missing", -1, false},          {"empty", 0, false},
        {"one byte", 1, true},           {"the first buffer exactly", 65536, true},
        {"one past the first buffer", 65537, true},
        {"8 MiB", 8388608, true},        {"8 MiB and one byte", 8388609, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tmp.file(std::string("f") + std::to_string(c.size));
        if (c.size >= 0) {
            // sparse, with a marker in the last byte
            const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            if (c.size > 0) {
                ASSERT_EQ(ftruncate(fd, c.size - 1), 0);
                ASSERT_EQ(pwrite(fd, "Z", 1, c.size - 1), 1);
            }
            close(fd);
        }
        size_t len = 12345;
        uint8_t *got = emoji_read_al(path.c_str(), &len);
        EXPECT_EQ(got != nullptr, c.read);
        EXPECT_EQ(len, c.read ? size_t(c.size) : 0u);
        if (got) {
            EXPECT_EQ(got[len - 1], 'Z');
        }
        free(got);
    }
    EXPECT_EQ(emoji_read_al(nullptr, nullptr), nullptr);
}

TEST_F(Seed, SeededPackOpensInTheCache) {
    ASSERT_EQ(seed("emoji-pack", cache, 0), 1);
    EXPECT_EQ(qvtest::read_file(cache + "/pack"), qvtest::read_file(tmp.file("DATA/emoji-pack/pack")));
    EXPECT_EQ(loads(cache), 3);
    EXPECT_EQ(qvtest::names_in(cache + "/pages"), (std::vector<std::string>{"faces.png", "things.png"}))
        << "no scratch or staged file left";
    for (const char *f : {"pack", "pages/faces.png", "pages/things.png"}) EXPECT_EQ(qvtest::mode_of(cache + "/" + f), 0600u) << f;
    EXPECT_EQ(qvtest::mode_of(cache), 0700u);
    EXPECT_EQ(qvtest::mode_of(cache + "/pages"), 0700u);

    // sign-in: our set unforced, the second set forced into the "-noto" twin
    const std::string other = tmp.file("acct/other-cache");
    {
        qvtest::InDir in(tmp.path);
        emoji_seed_at_signin(other.c_str());
    }
    EXPECT_EQ(loads(other), 3);
    EXPECT_EQ(loads(other + "-noto"), 5);
}

// The files module's rule, as strace sees the seeding: each staged page is
// synced before it takes its staged name, the pages' folder is synced once
// before "pack" names them, and "pack" is synced, named and its folder synced.
TEST_F(Seed, EachFileIsSyncedBeforeItsNameAndThePackAfterToo) {
    const std::string why = qvtest::strace_unusable();
    if (!why.empty()) GTEST_SKIP() << why;
    qvtest::Traced t;
    {
        qvtest::InDir in(tmp.path);
        t = qvtest::run_traced_syncs(tmp, {}, {"QV_SEED_SUBJECT=emoji-pack", "QV_SEED_CACHE=" + cache});
    }
    ASSERT_EQ(t.status, 11) << t.log;
    // the staged names are the last quoted path of each rename into one
    std::vector<std::string> staged;
    std::istringstream in(t.log);
    for (std::string line; std::getline(in, line);) {
        const size_t to = line.rfind(", \"" + cache + "/pages/");
        if (line.find("rename") == std::string::npos || to == std::string::npos) continue;
        const std::string dest = line.substr(to + 3, line.find('"', to + 3) - to - 3);
        if (dest.find('~') != std::string::npos) staged.push_back(dest);
    }
    ASSERT_EQ(staged.size(), 2u) << t.log;
    for (const std::string &page : staged) {
        SCOPED_TRACE(page);
        const qvtest::PutSteps p = qvtest::put_steps(t.log, page);
        EXPECT_TRUE(p.named && p.synced_before) << p.steps;
        // one sync of the pages' folder after the last of them, before "pack" names them
        EXPECT_EQ(p.dir_synced_after, &page == &staged.back()) << p.steps;
    }
    const qvtest::PutSteps p = qvtest::put_steps(t.log, cache + "/pack");
    EXPECT_TRUE(p.named && p.synced_before && p.dir_synced_after) << p.steps;
    EXPECT_EQ(loads(cache), 3);
}

// At sign-in a pack seeded before follows the installed one (a build that
// lays the pages out anew reaches accounts seeded by the one before); a
// pack the server published, the one with a signature, stays.
TEST_F(Seed, SignInFollowsTheInstalledPackUnlessTheServerGaveOne) {
    auto sign_in = [&] {
        qvtest::InDir in(tmp.path);
        emoji_seed_at_signin(cache.c_str());
    };
    auto install_version = [&](const char *from, const char *to) {
        const std::string path = tmp.file("DATA/emoji-pack/pack");
        std::string text = qvtest::read_file(path);
        text.replace(text.find(from), std::strlen(from), to);
        qvtest::write_file(path, text);
    };
    sign_in();
    EXPECT_EQ(loads(cache), 3);
    install_version("version 3", "version 4");
    sign_in();
    EXPECT_EQ(loads(cache), 4) << "our own seed follows the installed pack";
    qvtest::write_file(cache + "/pack.sig", std::string(64, 's'));
    install_version("version 4", "version 5");
    sign_in();
    EXPECT_EQ(loads(cache), 4) << "a signed pack is the server's";
}

// Nothing is written when there is nothing to write or the pack is refused.
TEST_F(Seed, RefusalsWriteNothing) {
    // cache paths of exact lengths, in directories of at most 200 bytes a name
    auto path_of = [&](const std::string &tag, size_t total) {
        std::string p = tmp.file(tag);
        while (total - p.size() > 201) {
            p += "/" + std::string(200, 'd');
            fs::create_directories(p);
        }
        return p + "/" + std::string(total - p.size() - 1, 'c');
    };
    const std::string pack_over = path_of("a", 1300 - 5), pack_max = path_of("b", 1299 - 5);
    const std::string page_over = path_of("p", 900 - 17), page_max = path_of("q", 899 - 17);  // "/pages/things.png"
    install(tmp.file("DATA/nopages"), "emoji-pack");
    qvtest::write_file(tmp.file("DATA/nopages/pack"), "quorvane-emoji-pack-v1\nversion 7\ncell 32\n");
    install(tmp.file("DATA/slash"), "emoji-pack");
    {
        std::string text = qvtest::read_file(tmp.file("DATA/slash/pack"));
        text.insert(text.find("page things.png"), "page ../evil.png 00 4 2\n");
        qvtest::write_file(tmp.file("DATA/slash/pack"), text);
    }
    install(tmp.file("DATA/backslash"), "emoji-pack");
    {
        std::string text = qvtest::read_file(tmp.file("DATA/backslash/pack"));
        text.insert(text.find("page things.png"), "page a\\b.png 00 4 2\n");
        qvtest::write_file(tmp.file("DATA/backslash/pack"), text);
    }
    for (const char *dots : {"dotdot", "dot"}) {
        install(tmp.file(std::string("DATA/") + dots), "emoji-pack");
        std::string text = qvtest::read_file(tmp.file(std::string("DATA/") + dots + "/pack"));
        text.insert(text.find("page things.png"), std::string("page ") + (dots[3] ? ".." : ".") + " 00 4 2\n");
        qvtest::write_file(tmp.file(std::string("DATA/") + dots + "/pack"), text);
    }
    // page names of 127 and 128 bytes, their installed files there
    for (size_t len : {127, 128}) {
        const std::string pack = "long" + std::to_string(len), page(len, 'p');
        install(tmp.file("DATA/" + pack), "emoji-pack");
        std::string text = qvtest::read_file(tmp.file("DATA/" + pack + "/pack"));
        text.insert(text.find("page things.png"), "page " + page + " 00 4 2\n");
        qvtest::write_file(tmp.file("DATA/" + pack + "/pack"), text);
        fs::copy_file(tmp.file("DATA/" + pack + "/pages/things.png"), tmp.file("DATA/" + pack + "/pages/" + page));
    }
    install(tmp.file("DATA/short"), "emoji-pack");
    fs::remove(tmp.file("DATA/short/pages/things.png"));

    const struct {
        const char *name;
        const char *pack;
        std::string cache;
    } cases[] = {
        {"no such installed pack", "emoji-nothing", tmp.file("c1")},
        {"a page name with a slash", "slash", tmp.file("c2")},
        {"a page name with a backslash", "backslash", tmp.file("c3")},
        {"an installed page missing", "short", tmp.file("c4")},
        {"a page name of 128 bytes", "long128", tmp.file("c7")},
        {"a page named \"..\", the pages directory's parent", "dotdot", tmp.file("c5")},
        {"a page named \".\", the pages directory itself", "dot", tmp.file("c6")},
        {"an empty cache path", "emoji-pack", ""},
        {"a cache path whose pack would pass 1299 bytes", "nopages", pack_over},
        {"a page path past 899 bytes", "emoji-pack", page_over},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(seed(c.pack, c.cache, 1), 0);
        if (!c.cache.empty()) {
            EXPECT_FALSE(qvtest::exists(c.cache + "/pack"));
        }
    }
    EXPECT_FALSE(qvtest::exists(tmp.file("c2/pages/../evil.png")));
    EXPECT_FALSE(qvtest::exists(pack_over)) << "not even created";
    EXPECT_EQ(seed("nopages", pack_max, 0), 1) << "a pack path of 1299 bytes";
    EXPECT_EQ(qvtest::read_file(pack_max + "/pack"), qvtest::read_file(tmp.file("DATA/nopages/pack")));
    EXPECT_EQ(seed("long127", tmp.file("c8"), 0), 1) << "a page name of 127 bytes";
    EXPECT_TRUE(qvtest::exists(tmp.file("c8/pages/" + std::string(127, 'p'))));
    EXPECT_EQ(seed("emoji-pack", page_max, 0), 1) << "page paths of 899 bytes";
    // (the custom-emoji cache itself opens no directory this long: the copy is compared)
    for (const char *page : {"faces.png", "things.png"})
        EXPECT_EQ(qvtest::read_file(page_max + "/pages/" + page),
                  qvtest::read_file(fixture("emoji-pack") + "/pages/" + page));
}

TEST_F(Seed, SeedingAgainRewritesNothingUnlessThePackChanged) {
    ASSERT_EQ(seed("emoji-pack", cache, 0), 1);
    const std::vector<std::string> files = {cache + "/pack", cache + "/pages/faces.png", cache + "/pages/things.png"};
    for (const auto &f : files) age(f);
    std::vector<Stat> before;
    for (const auto &f : files) before.push_back(stat_of(f));

    const struct {
        const char *name;
        int force;
    } cases[] = {{"unforced, a pack is there", 0}, {"forced, the installed pack is the same", 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(seed("emoji-pack", cache, c.force), 0);
        for (size_t i = 0; i < files.size(); i++) EXPECT_TRUE(same(stat_of(files[i]), before[i])) << files[i];
    }

    // a changed installed pack replaces the cached one; the page that did not change stays as it was
    install_changed("faces.png", fixture("emoji-noto") + "/pages/noto.png", 4);
    EXPECT_EQ(seed("emoji-pack", cache, 0), 0) << "unforced, the old pack stays";
    EXPECT_EQ(loads(cache), 3);
    EXPECT_EQ(seed("emoji-pack", cache, 1), 1);
    EXPECT_EQ(loads(cache), 4);
    EXPECT_TRUE(same(stat_of(files[2]), before[2])) << "things.png did not change";
    EXPECT_FALSE(same(stat_of(files[1]), before[1]));
    EXPECT_EQ(qvtest::names_in(cache + "/pages"), (std::vector<std::string>{"faces.png", "things.png"}));
}

// The installed packs beside a copy of this binary, when the working directory has none.
TEST_F(Seed, FindsThePacksBesideTheProgram) {
    const struct {
        const char *name;
        const char *beside;  // relative to the program's directory
    } cases[] = {{"../share/quorvane", "share/quorvane"}, {"../DATA", "DATA"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir root;
        fs::create_directories(root.file("bin"));
        fs::create_directories(root.file("work"));
        fs::copy_file(qvtest::self_exe(), root.file("bin/seeder"));
        install(root.file(std::string(c.beside) + "/emoji-pack"), "emoji-pack");
        const std::string into = root.file("cache");
        const std::string cmd = "cd " + root.file("work") + " && QV_SEED_SUBJECT=emoji-pack QV_SEED_CACHE=" + into +
                                " " + root.file("bin/seeder");
        EXPECT_EQ(WEXITSTATUS(system(cmd.c_str())), 11);
        EXPECT_EQ(loads(into), 3);
    }
}

// A seeding process killed at the worst moments: what it leaves loads whole.
TEST_F(Seed, KilledSeedLeavesAWholePack) {
    ASSERT_EQ(seed("emoji-pack", cache, 0), 1);
    const std::string old_pack = qvtest::read_file(cache + "/pack");
    // version 4 changes both pages, so each stop falls between them
    install_changed("faces.png", fixture("emoji-noto") + "/pages/noto.png", 4);
    install_changed("things.png", fixture("emoji-pack") + "/pages/faces.png", 0);
    const struct {
        const char *stop;
        long version_after_kill;
    } cases[] = {{"second-page", 3}, {"settle", 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stop);
        ASSERT_EQ(loads(cache), 3) << "each case starts from the old pack";
        ASSERT_EQ(seed_killed_at(c.stop, cache, true), "killed");

        EXPECT_EQ(loads(cache), c.version_after_kill);
        if (c.version_after_kill == 3) {
            EXPECT_EQ(qvtest::read_file(cache + "/pack"), old_pack);
        }

        // the next seeding finishes the job
        EXPECT_EQ(seed("emoji-pack", cache, 1), c.version_after_kill == 4 ? 0 : 1);
        EXPECT_EQ(loads(cache), 4);
        restore_old_pack(old_pack);
    }
}

// Killed at every rename it makes (each page, "pack", each page taking its
// own name; a write cut short leaves only a scratch file, as a stop before
// its rename does): the cache holds the old set or the new one, whole, never
// neither, and the next seeding finishes the job.
TEST_F(Seed, KilledAtEveryStepLeavesAWholePack) {
    install_changed("faces.png", fixture("emoji-noto") + "/pages/noto.png", 4);
    install_changed("things.png", fixture("emoji-pack") + "/pages/faces.png", 0);
    const struct {
        const char *name;
        bool over_old;  // a forced seed over the pack of version 3, else a first seed into an empty cache
        long before, after;
    } cases[] = {{"first seed", false, 0, 4}, {"forced seed over an older pack", true, 3, 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string old_pack;
        if (c.over_old) {
            fs::copy_file(fixture("emoji-pack") + "/pack", tmp.file("old-pack"));
            old_pack = qvtest::read_file(tmp.file("old-pack"));
        }
        int stops = 0;
        for (int n = 1; n < 100; n++) {
            SCOPED_TRACE("stopped at rename " + std::to_string(n));
            fs::remove_all(cache);
            if (c.over_old) {
                fs::create_directories(cache + "/pages");
                restore_old_pack(old_pack);
            }
            ASSERT_EQ(loads(cache), c.before);
            const std::string end = seed_killed_at("rename-" + std::to_string(n), cache, c.over_old);
            if (end == "exit 11") break;  // no Nth rename: the seeding finished
            ASSERT_EQ(end, "killed");
            stops++;
            const long v = loads(cache);
            EXPECT_TRUE(v == c.before || v == c.after) << "loads " << v;
            seed("emoji-pack", cache, 1);
            EXPECT_EQ(loads(cache), c.after) << "the next seeding finishes";
        }
        EXPECT_GE(stops, 5) << "two pages staged, \"pack\", two pages settled";
    }
}

// The installed pack reached through symbolic links (a packaged data
// directory often is one) seeds as a plain one; a cached page that is a
// link, or a cached "pack" that is one, is replaced, since the cache reads
// no link.
TEST_F(Seed, SymbolicLinks) {
    install(tmp.file("real/emoji-pack"), "emoji-pack");
    fs::remove_all(tmp.file("DATA/emoji-pack"));
    fs::create_directory_symlink(tmp.file("real/emoji-pack"), tmp.file("DATA/emoji-pack"));
    EXPECT_EQ(seed("emoji-pack", cache, 0), 1) << "the pack directory a link";
    EXPECT_EQ(loads(cache), 3);

    install(tmp.file("real2/emoji-pack"), "emoji-pack");
    fs::remove(tmp.file("DATA/emoji-pack"));
    fs::create_directories(tmp.file("DATA/emoji-pack/pages"));
    fs::create_symlink(tmp.file("real2/emoji-pack/pack"), tmp.file("DATA/emoji-pack/pack"));
    for (const char *page : {"faces.png", "things.png"})
        fs::create_symlink(tmp.file(std::string("real2/emoji-pack/pages/") + page),
                           tmp.file(std::string("DATA/emoji-pack/pages/") + page));
    const std::string other = tmp.file("acct/linked-pages");
    EXPECT_EQ(seed("emoji-pack", other, 0), 1) << "the pages links";
    EXPECT_EQ(loads(other), 3);
    EXPECT_FALSE(fs::is_symlink(other + "/pages/faces.png"));

    // a page of the cache replaced by a link to the very bytes a forced seed brings
    fs::remove_all(tmp.file("DATA/emoji-pack"));
    install(tmp.file("DATA/emoji-pack"), "emoji-pack");
    install_changed("faces.png", fixture("emoji-noto") + "/pages/noto.png", 4);
    fs::copy_file(tmp.file("DATA/emoji-pack/pages/faces.png"), tmp.file("outside.png"));
    fs::remove(cache + "/pages/faces.png");
    fs::create_symlink(tmp.file("outside.png"), cache + "/pages/faces.png");
    EXPECT_EQ(seed("emoji-pack", cache, 1), 1);
    EXPECT_EQ(loads(cache), 4) << "the cache reads its pages from no link";

    // and "pack" a link to the very text installed, forced and not
    for (int force : {1, 0}) {
        SCOPED_TRACE(force);
        fs::copy_file(cache + "/pack", tmp.file("outside-pack"), fs::copy_options::overwrite_existing);
        fs::remove(cache + "/pack");
        fs::create_symlink(tmp.file("outside-pack"), cache + "/pack");
        ASSERT_EQ(loads(cache), 0) << "the cache reads no linked pack";
        EXPECT_EQ(seed("emoji-pack", cache, force), 1);
        EXPECT_EQ(loads(cache), 4);
    }
}

// A disk that fills up, for real: a small tmpfs in a child's own mount
// namespace. A seed that does not fit writes no "pack" and leaves no scratch
// file; what it staged takes no room from the next seed, which succeeds once
// the disk has room for the pack.
TEST_F(Seed, FullDisk) {
    const std::string mnt = tmp.file("disk"), into = mnt + "/cache";
    fs::create_directories(mnt);
    const std::string report = qvtest::report_from_child([&]() -> std::string {
        if (unshare(CLONE_NEWNS) != 0) return std::string("SKIP unshare(CLONE_NEWNS): ") + strerror(errno);
        if (std::string why = qvtest::make_mounts_private(); !why.empty()) return "SKIP " + why;
        if (mount("qvtest", mnt.c_str(), "tmpfs", 0, "size=16k,mode=0700") != 0)
            return std::string("SKIP mounting a tmpfs: ") + strerror(errno);
        std::string r;
        auto check = [&](bool ok, const std::string &what) {
            if (!ok) r += what + "\n";
        };
        for (int attempt = 0; attempt < 2; attempt++) {
            check(seed("emoji-pack", into, 0) == 0, "seeded on a full disk");
            check(!qvtest::exists(into + "/pack"), "a pack on a full disk");
            for (const auto &n : qvtest::names_in(into + "/pages"))
                check(n.find(".tmp") == std::string::npos, "scratch file left: " + n);
        }
        // room for the pack and its pages, not for them twice
        if (mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT, "size=20k,mode=0700") != 0)
            return r + "remount: " + strerror(errno);
        check(seed("emoji-pack", into, 0) == 1, "no seed once the pack fits");
        check(loads(into) == 3, "the seeded pack does not load");
        umount2(mnt.c_str(), MNT_DETACH);
        return r;
    });
    if (report.rfind("SKIP ", 0) == 0) GTEST_SKIP() << report.substr(5);
    EXPECT_EQ(report, "");
}

/* ---- emoji layers ---- */

// Two sets that both name "grin", "heart", "dog" and "party": the emoji
// style decides whose picture a shortcode shows.
TEST_F(Seed, EmojiStyleChoosesWhichSetWinsASharedName) {
    {
        qvtest::InDir in(tmp.path);
        emoji_seed_at_signin(cache.c_str());
    }
    CachePtr own{quorvane_emoji_cache_open(cache.c_str())}, noto{quorvane_emoji_cache_open((cache + "-noto").c_str())};
    EmojiPtr own_r{ui_emoji_new()}, noto_r{ui_emoji_new()};
    ASSERT_TRUE(own && noto && own_r && noto_r);
    ASSERT_EQ(ui_emoji_load(own_r.get(), own.get()), 0);
    ASSERT_EQ(ui_emoji_load(noto_r.get(), noto.get()), 0);
    BitmapPtr target = memory_bitmap(32, 32);
    BitmapPtr faces = fixture_page("emoji-pack", "faces.png"), things = fixture_page("emoji-pack", "things.png"),
              noto_page = fixture_page("emoji-noto", "noto.png");
    ASSERT_TRUE(target && faces && things && noto_page);

    // which page's cell the drawn picture is, by comparing every pixel
    auto drawn_from = [&](const char *code) -> std::string {
        al_set_target_bitmap(target.get());
        al_clear_to_color(al_map_rgba(0, 0, 0, 0));
        if (!ui_emoji_draw_code(own_r.get(), own.get(), code, 0, 0, 32)) return "nothing";
        const struct {
            const char *name;
            ALLEGRO_BITMAP *page;
        } pages[] = {{"own", faces.get()}, {"own", things.get()}, {"noto", noto_page.get()}};
        for (const auto &pg : pages)
            for (int cell = 0; cell < 8; cell++) {
                bool all = true;
                for (int y = 0; y < 32 && all; y++)
                    for (int x = 0; x < 32 && all; x++)
                        all = rgba(al_get_pixel(target.get(), x, y)) ==
                              rgba(al_get_pixel(pg.page, (cell % 4) * 32 + x, (cell / 4) * 32 + y));
                if (all) return pg.name;
            }
        return "unknown";
    };
    const struct {
        const char *name;
        bool with_noto;
        int32_t style;
        const char *grin, *heart, *sunny, *rocket;
    } cases[] = {
        {"own style: our picture first", true, 0, "own", "own", "noto", "own"},
        {"the second style: its picture first", true, 1, "noto", "noto", "noto", "own"},
        {"back to our style", true, 0, "own", "own", "noto", "own"},
        {"without the second cache only our set", false, 1, "own", "own", "nothing", "own"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        emoji_link_styles(own.get(), own_r.get(), c.with_noto ? noto.get() : nullptr, noto_r.get(), c.style);
        EXPECT_EQ(drawn_from("grin"), c.grin);
        EXPECT_EQ(drawn_from("heart"), c.heart);
        EXPECT_EQ(drawn_from("sunny"), c.sunny);
        EXPECT_EQ(drawn_from("rocket"), c.rocket);
    }
    emoji_link_styles(nullptr, own_r.get(), noto.get(), noto_r.get(), 1);  // no cache: nothing to layer
}

}  // namespace
