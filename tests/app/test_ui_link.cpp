// Clicked links: which texts are in-app conversation links, which go to the
// desktop's opener, and that the opener is started as [xdg-open, url] by a
// real double-forked start (a recording script first on PATH), never for
// anything but a strict web URL.
#include "qv_test_support.h"
#include "ui_link.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Records each start as one vector, the program followed by its arguments, and starts nothing, so
// a case can compare the whole command line.
struct Spawned {
    static std::vector<std::vector<std::string>> &calls() {
        // One log shared by every case, kept in a function-local static; each case clears it
        // before it runs.
        static std::vector<std::vector<std::string>> c;
        return c;
    }
    static int record(const char *program, const char *const *args) {
        std::vector<std::string> argv{program};
        // Walks args up to its null terminator, after the program name, so a web case logs exactly
        // {"xdg-open", url}.
        for (const char *const *a = args; *a; a++) argv.push_back(*a);
        calls().push_back(argv);
        return 1;
    }
};

struct Case {
    const char *name, *url;
    int kind;
};
// Each text is paired with the kind quorvane_link_kind must return; only QV_LINK_WEB rows may
// reach the opener, and every other row must leave the log empty.
const Case kCases[] = {
    {"https", "https://example.org/a?b=c", QV_LINK_WEB},
    {"http with a port", "http://127.0.0.1:8080/x", QV_LINK_WEB},
    {"file", "file:///etc/passwd", QV_LINK_NONE},
    {"javascript", "javascript:alert(1)", QV_LINK_NONE},
    {"an option", "--help", QV_LINK_NONE},
    {"an option after a scheme-like start", "-https://example.org/", QV_LINK_NONE},
    {"a line feed inside", "https://example.org/a\nb", QV_LINK_NONE},
    {"a tab inside", "https://example.org/\tx", QV_LINK_NONE},
    {"a blank inside", "https://exa mple.org/", QV_LINK_NONE},
    {"DEL", "https://example.org/\x7f", QV_LINK_NONE},
    {"a byte past ASCII", "https://ex\xc3\xa4mple.org/", QV_LINK_NONE},
    {"an upper-case scheme", "HTTPS://example.org/", QV_LINK_NONE},
    {"no host", "https:///x", QV_LINK_NONE},
    {"a user and password", "https://user:pw@example.org/", QV_LINK_NONE},
    {"empty", "", QV_LINK_NONE},
    {"a conversation", "quorvane-conv:0123456789abcdef0123456789abcdef", QV_LINK_CONV},
    {"a conversation in upper case", "quorvane-conv:0123456789ABCDEF0123456789ABCDEF", QV_LINK_NONE},
    {"a conversation id one short", "quorvane-conv:0123456789abcdef0123456789abcde", QV_LINK_NONE},
    {"a conversation id one long", "quorvane-conv:0123456789abcdef0123456789abcdef0", QV_LINK_NONE},
};

TEST(Link, OnlyStrictWebLinksReachTheOpener) {
    // Sends every start to the recorder; the hook is set back to nullptr at the end so the next
    // test starts the opener for real.
    quorvane_link_set_spawn(Spawned::record);
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        Spawned::calls().clear();
        // Zeroed first, so for a conversation case the checked bytes can only come from reading
        // the hex id.
        uint8_t id[16] = {};
        EXPECT_EQ(quorvane_link_kind(c.url, id), c.kind);
        const int opened = quorvane_link_open_web(c.url);
        if (c.kind == QV_LINK_WEB) {
            EXPECT_EQ(opened, 1);
            ASSERT_EQ(Spawned::calls().size(), 1u);
            EXPECT_EQ(Spawned::calls()[0], (std::vector<std::string>{"xdg-open", c.url}));
        } else {
            EXPECT_EQ(opened, 0);
            EXPECT_TRUE(Spawned::calls().empty());
        }
        if (c.kind == QV_LINK_CONV) {
            // "0123…cdef" read as hex gives 0x01 as its first byte and 0xef as its sixteenth.
            EXPECT_EQ(id[0], 0x01) << "the id is read from its hex";
            EXPECT_EQ(id[15], 0xef);
        }
    }
    quorvane_link_set_spawn(nullptr);
}

// The real start: a script first on PATH writes its arguments, one a line.
TEST(Link, TheOpenerIsStartedWithTheUrlAlone) {
    qvtest::TempDir dir;
    const std::string script = dir.file("xdg-open"), out = dir.file("argv");
    {
        std::ofstream f(script);
        // The arguments go to a .part file that is then renamed, so the polled file only appears
        // once it is complete.
        f << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > " << out << ".part && mv " << out << ".part "
          << out << "\n";
    }
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    // The temp directory goes before the existing PATH, so this script is the xdg-open that is
    // found.
    const std::string path = dir.path + ":" + (getenv("PATH") ? getenv("PATH") : "");
    setenv("PATH", path.c_str(), 1);
    ASSERT_EQ(quorvane_link_open_web("javascript:alert(1)"), 0);
    ASSERT_EQ(quorvane_link_open_web("https://example.org/p?q=1"), 1);
    struct stat st {};
    // The opener runs in a detached process, so the test polls for its output instead of waiting
    // on it.
    ASSERT_TRUE(qvtest::wait_until([&] { return stat(out.c_str(), &st) == 0; }, qvtest::kWaitMs));
    std::ifstream in(out);
    std::stringstream got;
    got << in.rdbuf();
    // $0 is the path the shell ran, so the script's own path is the first line, and the URL
    // follows on a line of its own.
    EXPECT_EQ(got.str(), script + "\nhttps://example.org/p?q=1\n") << "only the second call ran the opener";
}

}  // namespace
