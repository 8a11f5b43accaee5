// The text engine's self-test ("--selftest-md") in this process, with the
// program's DejaVu fonts and the emoji pack the build installs: over the real
// engine it passes with every case run; over an engine with one call broken
// (selftest_md_faults.h) it fails with exactly the cases that fault breaks,
// each said once, and counts them; between them the faults trip every case,
// so no case is one that cannot fail. Without a pack it skips the emoji case,
// says so, and still passes.
#include "app_alone_support.h"
#include "gui_bench.h"
#include "qv_test_support.h"
#include "selftest_md_faults.h"

#include "client_emojicache.h"
#include "ui_chat_selftest.h"
#include "ui_emojiseed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kPack = std::string(QV_PACK_DIR) + "/emoji-pack";
constexpr char kFailPrefix[] = "selftest-md FAIL: ";
constexpr char kNoPack[] = "selftest-md: no emoji pack (run from the source tree), emoji case SKIPPED\n";

struct Outcome {
    int failures = -1;
    std::string err;
    std::vector<std::string> fails;  // the messages of the failing cases, in the order said
    std::string summary;             // the last line
};

// The working directory moved for a scope (DATA/ is looked for there).
struct InDir {
    fs::path old = fs::current_path();
    explicit InDir(const fs::path &p) { fs::current_path(p); }
    ~InDir() { fs::current_path(old); }
};

struct SelfTest : qvapp::AppAlone {
    void SetUp() override {
        ASSERT_TRUE(al.ok);
        ALLEGRO_FONT *font = load_font_file("DejaVuSans.ttf", quorvane_font_px(1));
        ASSERT_NE(font, nullptr) << "DejaVu fonts (fonts-dejavu-core) are missing";
        ASSERT_NO_FATAL_FAILURE(start(font));
        app->scale = 1;
        load_md_fonts(app.get());
    }

    void open_pack() {
        app->emoji_cache = quorvane_emoji_cache_open(kPack.c_str());
        ASSERT_NE(app->emoji_cache, nullptr) << kPack;
        ASSERT_NE(quorvane_emoji_cache_pack(app->emoji_cache), nullptr) << "the build's emoji pack did not load";
    }

    Outcome run(const md_selftest_engine &engine) {
        Outcome r;
        testing::internal::CaptureStderr();
        r.failures = ui_chat_selftest_md_with(app.get(), &engine);
        r.err = testing::internal::GetCapturedStderr();
        std::istringstream lines(r.err);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(kFailPrefix, 0) == 0) r.fails.push_back(line.substr(sizeof kFailPrefix - 1));
            r.summary = line;
        }
        return r;
    }
};

std::string summary_for(size_t n) {
    if (n == 0) return "selftest-md: PASS (0 failures)";
    return "selftest-md: FAIL (" + std::to_string(n) + (n == 1 ? " failure)" : " failures)");
}

TEST_F(SelfTest, OverTheRealEngineEveryCaseRunsAndPasses) {
    open_pack();
    const Outcome r = run(md_selftest_real_engine);
    EXPECT_EQ(r.failures, 0) << r.err;
    EXPECT_TRUE(r.fails.empty()) << r.err;
    EXPECT_EQ(r.summary, summary_for(0)) << r.err;
    EXPECT_EQ(r.err.find("SKIPPED"), std::string::npos) << "a case did not run:\n" << r.err;
}

// Each fault fails exactly its own cases, once each, in the order the cases
// run, and the count and the last line say how many; every case is among
// what some fault trips.
TEST_F(SelfTest, EachBrokenCallFailsItsCasesAndEveryCaseCanFail) {
    open_pack();
    std::set<std::string> tripped;
    for (const qvselftest::Fault &f : qvselftest::faults()) {
        SCOPED_TRACE(std::string(f.name) + ": " + f.what);
        const Outcome r = run(qvselftest::broken_engine(f));
        std::vector<std::string> want;  // the expected messages, in the cases' order
        for (const std::string &m : qvselftest::case_messages())
            if (std::find(f.fails.begin(), f.fails.end(), m) != f.fails.end()) want.push_back(m);
        ASSERT_EQ(want.size(), f.fails.size()) << "the fault's table names a message no case has";
        EXPECT_EQ(r.fails, want) << r.err;
        EXPECT_EQ(r.failures, static_cast<int>(r.fails.size())) << r.err;
        EXPECT_EQ(r.summary, summary_for(r.fails.size())) << r.err;
        tripped.insert(r.fails.begin(), r.fails.end());
    }
    for (const std::string &m : qvselftest::case_messages()) EXPECT_EQ(tripped.count(m), 1u) << "no fault fails \"" << m << "\"";
}

// Two faults at once: both sets of cases fail, and the run went on past the
// first failure to the last case.
TEST_F(SelfTest, TwoFaultsFailBothSetsAndTheRunNeverStopsEarly) {
    open_pack();
    md_selftest_engine e = md_selftest_real_engine;
    qvselftest::fault_named("line_unlimited")->apply(e);
    qvselftest::fault_named("click_selects_character")->apply(e);
    const Outcome r = run(e);
    const std::vector<std::string> want{"line: clipped within its limit", "composer: a plain click selects nothing"};
    EXPECT_EQ(r.fails, want) << r.err;
    EXPECT_EQ(r.failures, 2);
    EXPECT_EQ(r.summary, summary_for(2));
}

// Where no pack can be found (no cache open, none under DATA/ here, none
// beside this binary) the emoji case is skipped with its line and the run
// passes; with the pack under DATA/ in the working directory, it runs.
TEST_F(SelfTest, TheEmojiCaseUsesTheInstalledPackOrSaysItSkipped) {
    char found[1300];
    {
        InDir here(dir.path);
        ASSERT_EQ(emoji_installed_dir("emoji-pack", found, sizeof found), 0) << "a pack is reachable: " << found;
        const Outcome r = run(md_selftest_real_engine);
        EXPECT_EQ(r.failures, 0) << r.err;
        EXPECT_NE(r.err.find(kNoPack), std::string::npos) << r.err;
        EXPECT_EQ(r.summary, summary_for(0)) << r.err;
        // a fault only the emoji case sees goes unseen, and says why
        const Outcome broken = run(qvselftest::broken_engine(*qvselftest::fault_named("copy_without_emoji")));
        EXPECT_EQ(broken.failures, 0) << broken.err;
        EXPECT_NE(broken.err.find(kNoPack), std::string::npos) << broken.err;
    }
    fs::create_directories(dir.path + "/DATA");
    fs::create_directory_symlink(kPack, dir.path + "/DATA/emoji-pack");
    InDir here(dir.path);
    ASSERT_EQ(emoji_installed_dir("emoji-pack", found, sizeof found), 1);
    EXPECT_STREQ(found, "DATA/emoji-pack");
    const Outcome r = run(md_selftest_real_engine);
    EXPECT_EQ(r.failures, 0) << r.err;
    EXPECT_EQ(r.err.find("SKIPPED"), std::string::npos) << r.err;
    const Outcome broken = run(qvselftest::broken_engine(*qvselftest::fault_named("copy_without_emoji")));
    EXPECT_EQ(broken.fails, std::vector<std::string>{"an emoji copies as :code:"}) << broken.err;
}

}  // namespace
