// The developer's map against the program: docs/ARCHITECTURE.md's table of
// the screens names each screen number with its QV_SCR_* name as
// screens.h has them, one row per row of the screen table; its sections on
// the screens and on adding one describe every function and flag a row has
// and no function it lacks, and give the table's numbers; and every source file the documents name by
// path is one the clone has.
#include "doc_support.h"
#include "screens.h"
#include "qv_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

// The screens' names by number as the enum in screens.h spells them: the
// compiler keeps no names, so the header is read as text.
std::map<int, std::string> enum_names() {
    const std::string src = qvdoc::text("src/app/screens/screens.h");
    std::map<int, std::string> out;
    static const std::regex value("\\b(QV_SCR_[A-Z0-9_]+)\\s*=\\s*([0-9]+)");
    for (std::sregex_iterator m(src.begin(), src.end(), value), end; m != end; ++m) {
        const int n = std::stoi((*m)[2]);
        EXPECT_FALSE(out.count(n)) << "two names for screen " << n << " in screens.h";
        out[n] = (*m)[1];
    }
    return out;
}

TEST(DocScreens, ArchitectureTableNamesEveryScreenOfTheTable) {
    const std::map<int, std::string> names = enum_names();
    // the enum read whole: a name per number of the program's table
    ASSERT_EQ(names.size(), screen_rows().size()) << "screens.h was not read whole";
    ASSERT_EQ(names.size(), static_cast<size_t>(QV_SCREEN_COUNT));
    EXPECT_EQ(names.rbegin()->first, QV_SCREEN_COUNT - 1);

    const qvdoc::table *screens = nullptr;
    const std::vector<qvdoc::table> tables = qvdoc::tables(qvdoc::text("docs/ARCHITECTURE.md"));
    for (const qvdoc::table &t : tables)
        if (t.head.size() >= 2 && t.head[0] == "number" && t.head[1] == "screen") screens = &t;
    ASSERT_NE(screens, nullptr) << "docs/ARCHITECTURE.md has no table headed \"number | screen\"";
    std::vector<std::pair<int, std::string>> doc;
    for (const std::vector<std::string> &row : screens->rows) {
        static const std::regex number("[0-9]+"), name("`(QV_SCR_[A-Z0-9_]+)`");
        std::smatch m;
        ASSERT_TRUE(row.size() >= 2 && std::regex_match(row[0], number)) << "a row without its number: " << row[0];
        ASSERT_TRUE(std::regex_search(row[1], m, name)) << "screen " << row[0] << " has no QV_SCR_* name";
        doc.emplace_back(std::stoi(row[0]), m[1]);
    }
    std::vector<std::pair<int, std::string>> program(names.begin(), names.end());
    EXPECT_EQ(doc, program) << "docs/ARCHITECTURE.md's screens, in order, are not the program's";
}

// The text of the section of docs/ARCHITECTURE.md headed HEADING, to the
// next heading of its level.
std::string architecture_section(const std::string &heading) {
    const std::string doc = qvdoc::text("docs/ARCHITECTURE.md");
    const size_t at = doc.find("\n## " + heading + "\n");
    if (at == std::string::npos) return "";
    const size_t end = doc.find("\n## ", at + 1);
    return doc.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Every match of group 1 of RE in TEXT.
std::set<std::string> matches(const std::string &text, const std::regex &re) {
    std::set<std::string> out;
    for (std::sregex_iterator m(text.begin(), text.end(), re), end; m != end; ++m) out.insert((*m)[1]);
    return out;
}

// What a newcomer reads before adding a screen is what the table has: each
// function a row may name is described in "The screens", every flag the
// documents name is one screens.h has and each of its flags is described,
// and the numbers the sections give (the rows' range, the next screen's
// number) are the program's.
TEST(DocScreens, TheRowsFunctionsFlagsAndNumbersAreThoseOfTheTable) {
    const std::string header = qvdoc::text("src/app/screens/screens.h");
    const size_t row_at = header.find("struct quorvane_screen_row {");
    ASSERT_NE(row_at, std::string::npos);
    const std::string row = header.substr(row_at, header.find("\n};", row_at) - row_at);
    const std::set<std::string> hooks = matches(row, std::regex("\\(\\*([a-z_]+)\\)\\("));
    ASSERT_GE(hooks.size(), 20u) << "the row's functions were not read";
    const std::set<std::string> flags = matches(header, std::regex("\\b(QV_SF_[A-Z_]+)\\s*="));
    ASSERT_GE(flags.size(), 5u);

    const std::string screens = architecture_section("The screens"), adding = architecture_section("Adding a screen");
    ASSERT_FALSE(screens.empty());
    ASSERT_FALSE(adding.empty());
    const std::set<std::string> named = matches(screens, std::regex("`([a-z_]+)`"));
    for (const std::string &h : hooks) EXPECT_TRUE(named.count(h)) << "\"The screens\" does not describe the row's `" << h << "`";
    // and its list of the row's functions names none the row lacks (a type
    // of screens.h it mentions aside)
    const size_t list_at = screens.find("has none:\n"), list_end = screens.find("\nThe shell keeps only");
    ASSERT_TRUE(list_at != std::string::npos && list_end != std::string::npos && list_at < list_end)
        << "\"The screens\" lost its list of the row's functions";
    for (const std::string &w : matches(screens.substr(list_at, list_end - list_at), std::regex("`([a-z_]+)`")))
        EXPECT_TRUE(hooks.count(w) || header.find("struct " + w + " {") != std::string::npos)
            << "\"The screens\" describes `" << w << "`, which the row does not have";
    for (const std::string &f : matches(qvdoc::text("docs/ARCHITECTURE.md"), std::regex("\\b(QV_SF_[A-Z_]+)")))
        EXPECT_TRUE(flags.count(f)) << "docs/ARCHITECTURE.md names " << f << ", which screens.h does not have";
    for (const std::string &f : flags)
        EXPECT_NE((screens + adding).find(f), std::string::npos) << "neither section describes " << f;

    std::smatch m;
    ASSERT_TRUE(std::regex_search(screens, m, std::regex("row per number 0 to ([0-9]+)"))) << "\"The screens\" gives no range";
    EXPECT_EQ(std::stoi(m[1]), QV_SCREEN_COUNT - 1);
    ASSERT_TRUE(std::regex_search(adding, m, std::regex("takes the next number \\(([0-9]+)\\)"))) << "\"Adding a screen\" gives no number";
    EXPECT_EQ(std::stoi(m[1]), QV_SCREEN_COUNT);
}

// The clone's files by their path from its top, build trees and hidden
// folders left out.
std::vector<std::string> clone_files() {
    namespace fs = std::filesystem;
    const fs::path top = qvtest::source_dir();
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        if (it->is_directory() && (name.starts_with(".") || (it.depth() == 0 && name.starts_with("build")))) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) out.push_back(fs::relative(it->path(), top).string());
    }
    return out;
}

// A path as the documents write it, as a pattern of the paths it names:
// its last components, where "*" and an upper-case NAME stand for any name.
std::regex path_pattern(const std::string &written) {
    std::string re = "(^|/)";
    for (size_t i = 0; i < written.size(); i++) {
        if (written.compare(i, 4, "NAME") == 0) {
            re += "[A-Za-z0-9_]+";
            i += 3;
        } else if (written[i] == '*') {
            re += "[A-Za-z0-9_]*";
        } else {
            if (written[i] == '.') re += '\\';
            re += written[i];
        }
    }
    return std::regex(re + "$");
}

TEST(DocScreens, EverySourceFileTheDocumentsNameIsThere) {
    const std::vector<std::string> files = clone_files();
    ASSERT_GT(files.size(), 100u);
    static const std::regex named("`([A-Za-z0-9_./*-]+\\.(cpp|h|sh|py|cmake))`");
    int checked = 0;
    for (const char *doc : {"README.md", "docs/ARCHITECTURE.md", "docs/TESTING.md", "docs/SERVER.md", "docs/DEVIATIONS.md"}) {
        const std::string text = qvdoc::text(doc);
        ASSERT_FALSE(text.empty()) << doc;
        std::set<std::string> seen;
        for (std::sregex_iterator m(text.begin(), text.end(), named), end; m != end; ++m) {
            const std::string written = (*m)[1];
            if (!seen.insert(written).second) continue;
            const std::regex pattern = path_pattern(written);
            bool found = false;
            for (const std::string &f : files) found = found || std::regex_search(f, pattern);
            EXPECT_TRUE(found) << doc << " names " << written << ", which is no file of the clone";
            checked++;
        }
    }
    EXPECT_GT(checked, 50) << "the documents' file names were not found";
}

}  // namespace
