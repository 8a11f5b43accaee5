// The project's documents as the tests that hold them to the program read
// them: a document's text by its path in the clone, and its Markdown tables
// cell by cell.
#pragma once

#include "qv_test_support.h"

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace qvdoc {

// The text of the document at PATH, relative to the clone's top ("" when
// there is none).
inline std::string text(const std::string &path) {
    return qvtest::read_file((std::filesystem::path(qvtest::source_dir()) / path).string());
}

inline std::string trim(const std::string &s) {
    const size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The cells of a table's line, trimmed; none for a line outside a table.
inline std::vector<std::string> cells(const std::string &line) {
    std::vector<std::string> out;
    const std::string t = trim(line);
    if (t.size() < 2 || t.front() != '|' || t.back() != '|') return out;
    std::stringstream s(t.substr(1, t.size() - 2));
    std::string c;
    while (std::getline(s, c, '|')) out.push_back(trim(c));
    return out;
}

struct table {
    std::vector<std::string> head;
    std::vector<std::vector<std::string>> rows;
};

// Every table of TEXT, in order: its header's cells and each row's (the
// line under the header is neither).
inline std::vector<table> tables(const std::string &text) {
    std::istringstream in(text);
    std::vector<table> out;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> c = cells(line);
        if (c.empty()) {
            inside = false;
        } else if (!inside) {
            out.push_back({c, {}});
            std::getline(in, line);
            inside = true;
        } else {
            out.back().rows.push_back(c);
        }
    }
    return out;
}

}  // namespace qvdoc
