// The README's option tables against the programs: every option the client
// or the server takes has a row, and every row names one it takes. The
// client ignores what it does not know, so its set is its parser's own
// table, each name of which must change what the parser fills in; the
// server refuses what it does not know, so each row is run through it. The
// words of "--goto" are the screen table's.
#include "app_options.h"
#include "app_support.h"
#include "doc_support.h"
#include "screens.h"
#include "qv_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qvtest {
extern const char *const kServerProductBin;
}

namespace {

// One row's option as written ("--winsize WxH"): its name and what follows,
// and the row's second cell, what it does.
struct Row {
    std::string name, value, what;
};

// The rows of the README table whose first header cell is `head`; each
// backticked text of a row's first cell is one spelling of its option.
std::vector<Row> readme_rows(const std::string &head) {
    std::vector<Row> rows;
    bool found = false;
    for (const qvdoc::table &t : qvdoc::tables(qvdoc::text("README.md"))) {
        if (t.head[0] != head) continue;
        found = true;
        for (const std::vector<std::string> &c : t.rows) {
            static const std::regex code("`([^`]*)`");
            for (std::sregex_iterator m(c[0].begin(), c[0].end(), code), end; m != end; ++m) {
                std::string opt = (*m)[1];
                size_t sp = opt.find(' ');
                rows.push_back({opt.substr(0, sp), sp == std::string::npos ? "" : qvdoc::trim(opt.substr(sp + 1)),
                                c.size() > 1 ? c[1] : ""});
            }
        }
    }
    EXPECT_TRUE(found) << "README.md has no table headed \"" << head << "\"";
    return rows;
}

std::set<std::string> names(const std::vector<Row> &rows) {
    std::set<std::string> s;
    for (const Row &r : rows) s.insert(r.name);
    return s;
}

std::string missing(const std::set<std::string> &from, const std::set<std::string> &in) {
    std::string out;
    for (const std::string &n : from)
        if (!in.count(n)) out += " " + n;
    return out;
}

// The client's option table as its parser holds it: the one source file
// whose table the parser walks, wherever in src/app it lives.
std::set<std::string> client_table() {
    std::set<std::string> out;
    for (const auto &e : std::filesystem::recursive_directory_iterator(std::filesystem::path(qvtest::source_dir()) / "src/app")) {
        if (e.path().filename() != "app_options.cpp") continue;
        std::string src = qvtest::read_file(e.path().string());
        static const std::regex entry("OPT\\(\"(-[^\"]+)\"");
        for (std::sregex_iterator m(src.begin(), src.end(), entry), end; m != end; ++m) out.insert((*m)[1]);
    }
    return out;
}

// Whether two records hold the same options: field by field, as the record
// has padding that a copy need not keep.
bool same(const quorvane_options &a, const quorvane_options &b) {
    return a.host == b.host && a.user == b.user && a.pass == b.pass && !std::strcmp(a.data, b.data) &&
           a.register_ == b.register_ && a.autoconnect == b.autoconnect && a.selftest_md == b.selftest_md &&
           a.theme == b.theme && a.win_w == b.win_w && a.win_h == b.win_h && a.goto_word == b.goto_word &&
           a.screenshot == b.screenshot && a.shot_frames == b.shot_frames && a.chat == b.chat && a.say == b.say &&
           a.sticker == b.sticker && a.attach == b.attach && a.status == b.status && a.makegroup == b.makegroup &&
           a.search == b.search && a.verify == b.verify && a.groupinfo == b.groupinfo && a.invite == b.invite &&
           a.inst == b.inst && a.pick == b.pick && a.list_scroll == b.list_scroll;
}

// Whether the parser takes NAME: some value (or none, for a switch) changes
// what it fills in from the defaults.
bool client_takes(const std::string &name) {
    const quorvane_options base = qvapp::parse_options({});
    for (const char *v : {"3", "300x300", "x"})
        if (!same(qvapp::parse_options({name, v}), base)) return true;
    return false;
}

TEST(ReadmeOptions, ClientTableMatchesTheParsersTable) {
    std::set<std::string> program = client_table();
    // A table written another way would leave names out unseen: the count
    // the parser is built with says how many there are.
    ASSERT_EQ(program.size(), static_cast<size_t>(QV_OPT_COUNT)) << "app_options.cpp's table was not read whole";
    for (const std::string &n : program) EXPECT_TRUE(client_takes(n)) << n << " changes nothing the parser fills in";
    std::set<std::string> readme = names(readme_rows("option"));
    EXPECT_EQ(missing(program, readme), "") << ": options quorvane takes that README.md's option table lacks";
    EXPECT_EQ(missing(readme, program), "") << ": options in README.md's option table that quorvane does not know";
    for (const std::string &n : readme) EXPECT_TRUE(client_takes(n)) << n << " in README.md is not taken by quorvane";
}

// The "--goto" row names each word a screen is opened by, and no other,
// each among the words that act where it acts: those before "at start"
// before sign-in, those after "in an open chat" in one, the others on the
// list after sign-in.
TEST(ReadmeOptions, GotoRowNamesTheScreensWords) {
    enum Where { AT_START, AFTER_SIGN_IN, IN_CHAT };
    std::map<std::string, Where> program;
    for (const quorvane_screen_row &r : screen_rows()) {
        const Where where = (r.flags & QV_SF_PRE_SIGNIN) ? AT_START : (r.flags & QV_SF_IN_CHAT) ? IN_CHAT : AFTER_SIGN_IN;
        std::istringstream words(r.words ? r.words : "");
        for (std::string w; words >> w;) program[w] = where;
    }
    ASSERT_FALSE(program.empty());
    std::map<std::string, Where> readme;
    for (const Row &r : readme_rows("option")) {
        if (r.name != "--goto") continue;
        const size_t start = r.what.find(" at start"), chat = r.what.find("in an open chat");
        ASSERT_TRUE(start != std::string::npos && chat != std::string::npos && start < chat)
            << "README.md's --goto row no longer says which words act at start and which in an open chat";
        static const std::regex code("`([^`]*)`");
        for (std::sregex_iterator m(r.what.begin(), r.what.end(), code), end; m != end; ++m) {
            const size_t at = static_cast<size_t>(m->position(0));
            readme[(*m)[1]] = at < start ? AT_START : at > chat ? IN_CHAT : AFTER_SIGN_IN;
        }
    }
    const auto keys = [](const std::map<std::string, Where> &m) {
        std::set<std::string> out;
        for (const auto &[k, v] : m) out.insert(k);
        return out;
    };
    EXPECT_EQ(missing(keys(program), keys(readme)), "") << ": --goto words of the screen table that README.md's row lacks";
    EXPECT_EQ(missing(keys(readme), keys(program)), "") << ": --goto words in README.md that no screen is opened by";
    for (const auto &[word, where] : program) {
        if (readme.count(word)) {
            EXPECT_EQ(readme[word], where) << "README.md puts `" << word << "` among words that act elsewhere";
        }
    }
}

// The server's exit status for NAME with a value like the README's, then
// "--help": 0 when it took NAME and printed its usage, 2 when it refused.
int server_status(const Row &r) {
    std::string cmd = std::string(qvtest::kServerProductBin) + " " + r.name;
    if (!r.value.empty()) {
        std::string v = r.value.find(':') != std::string::npos ? "127.0.0.1:7420"
                        : r.value == "N"                          ? "1"
                                                                  : "/nonexistent";
        cmd += " " + v;
    }
    return qvtest::run_command(cmd + " --help >/dev/null 2>&1");
}

TEST(ReadmeOptions, ServerTableMatchesWhatTheServerTakes) {
    std::string usage;
    ASSERT_EQ(qvtest::run_command(std::string(qvtest::kServerProductBin) + " --help", &usage), 0);
    // the probe can fail: an option nobody made is refused
    EXPECT_EQ(server_status({"--no-such-option", "", ""}), 2);
    std::set<std::string> program;
    static const std::regex opt("(^|[ \\[])(--[a-z][a-z-]*)");
    for (std::sregex_iterator m(usage.begin(), usage.end(), opt), end; m != end; ++m) program.insert((*m)[2]);
    ASSERT_GE(program.size(), 1u) << usage;
    std::vector<Row> rows = readme_rows("server option");
    std::set<std::string> readme = names(rows);
    EXPECT_EQ(missing(program, readme), "") << ": options the server's usage names that README.md's server table lacks";
    for (const Row &r : rows)
        EXPECT_EQ(server_status(r), 0) << r.name << " " << r.value << " in README.md is refused by quorvane-server";
}

}  // namespace
