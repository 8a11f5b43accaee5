// Link previews: finding the first URL in 4 KiB chat texts, beside the
// std::regex search a C++ developer would otherwise write; and extracting a
// preview from every page of Debian's HTML documentation, beside the Python
// extractor the tests compare with (html.parser), timed inside Python on the
// same pages so that starting the interpreter is not counted.
#include "n_url_safe.h"
#include "quorvane_html.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Every generated chat text is padded or cut to exactly this many bytes, so the bytes per second
// of all three kinds are comparable.
constexpr size_t kChat = 4096;

// Kind 0: words with a link at the end; 1: words only; 2: hostile, a refused
// candidate after another.
std::string chat_text(int kind) {
    // The fixed seed makes chat_text return the same text for a kind on every call, so BM_UrlFind
    // and BM_RegexFind search identical inputs.
    std::mt19937 rng(42);
    // The last entry is a multi-byte non-ASCII word, so the texts are not plain ASCII.
    const char *words[] = {"hello", "the", "meeting", "is", "at", "noon,", "see", "you", "there!", "ok", "\xC3\xA9t\xC3\xA9"};
    std::string t;
    if (kind == 2) {
        while (t.size() < kChat) t += "http://u@h/ https:// ";
    } else {
        while (t.size() < kChat - 64) t += std::string(words[rng() % std::size(words)]) + " ";
        // Words stop once the text reaches 4032 bytes, so it is at most 4031 + 8 = 4039 bytes.
        // Adding the 41-byte link gives at most 4080, and the resize below leaves the link whole.
        t += kind == 0 ? "(https://example.org/path/to/page?id=42)." : "and that is all for today";
    }
    // For kind 2 the 21-byte chunks overshoot 4096 by up to 20 bytes and are cut back. The other
    // kinds are padded with spaces.
    t.resize(kChat, ' ');
    return t;
}

// range(0) selects the text kind (0, 1 or 2). out gives the found URL up to 1024 bytes plus a
// terminator.
void BM_UrlFind(benchmark::State &state) {
    const std::string t = chat_text((int)state.range(0));
    char out[1025];
    for (auto _ : state) {
        int r = n_url_safe_find(t.data(), t.size(), out, sizeof out);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)t.size());
}

void BM_RegexFind(benchmark::State &state) {
    const std::string t = chat_text((int)state.range(0));
    // The regex is compiled once, outside the timed loop, so only regex_search is measured. It
    // matches http or https, case-insensitively, followed by a run of characters other than
    // whitespace, quotes, angle brackets, backslash and backtick.
    const std::regex re(R"(https?://[^\s"<>\\`]+)", std::regex::icase | std::regex::optimize);
    for (auto _ : state) {
        std::smatch m;
        bool found = std::regex_search(t, m, re);
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)t.size());
}

std::vector<std::string> page_paths() {
    std::vector<std::string> paths;
    // Sorting gives a fixed page order. The Python side runs the same find so that both extractors
    // read the same files.
    FILE *p = popen("find /usr/share/doc -type f \\( -name '*.html' -o -name '*.htm' \\) | sort", "r");
    if (!p) return paths;
    char line[4096];
    while (fgets(line, sizeof line, p)) {
        std::string s(line);
        while (!s.empty() && s.back() == '\n') s.pop_back();
        if (!s.empty()) paths.push_back(s);
    }
    pclose(p);
    return paths;
}

const std::vector<std::string> &pages() {
    // As a function-local static, the corpus is read from disk only on the first call. It is then
    // shared by every benchmark and by corpus_bytes.
    static const std::vector<std::string> v = [] {
        std::vector<std::string> out;
        for (const auto &path : page_paths()) {
            std::ifstream f(path, std::ios::binary);
            std::ostringstream s;
            s << f.rdbuf();
            out.push_back(s.str());
        }
        return out;
    }();
    return v;
}

// Sums the page sizes again on every call. It is only used after the timed loops.
int64_t corpus_bytes() {
    int64_t n = 0;
    for (const auto &p : pages()) n += (int64_t)p.size();
    return n;
}

void BM_ExtractDebianDocs(benchmark::State &state) {
    // Machines without the documentation installed report an error for this benchmark instead of
    // timing an empty loop.
    if (pages().empty()) {
        state.SkipWithError("no HTML pages under /usr/share/doc");
        return;
    }
    // One output struct is reused for every page. Each result is only passed to DoNotOptimize.
    quorvane_link_preview out;
    for (auto _ : state) {
        for (const auto &p : pages()) {
            int r = quorvane_html_extract_preview(p.data(), p.size(), &out);
            benchmark::DoNotOptimize(r);
        }
    }
    state.SetBytesProcessed(state.iterations() * corpus_bytes());
    state.counters["pages"] = (double)pages().size();
}

// One pass of the Python extractor over the same pages, timed by Python.
void BM_ExtractDebianDocsPython(benchmark::State &state) {
    // The script reads every page before the first perf_counter call, so only the extraction loop
    // is timed. It prints the elapsed seconds as a float for the fscanf below.
    const std::string cmd = std::string("/usr/bin/python3 -c '") +
                            "import sys, time, subprocess\n"
                            "sys.path.insert(0, \"" + qv_bench::kSourceDir + "/tests/scripts\")\n"
                            "import html_preview_ref as r\n"
                            "paths = subprocess.run([\"sh\", \"-c\", \"find /usr/share/doc -type f \\\\( -name \\\"*.html\\\" -o -name \\\"*.htm\\\" \\\\) | sort\"], capture_output=True, text=True).stdout.split()\n"
                            "pages = [open(p, \"rb\").read() for p in paths]\n"
                            "t = time.perf_counter()\n"
                            "for p in pages:\n"
                            "    e = r.Extractor(p); e.feed(e.page); e.close()\n"
                            "print(time.perf_counter() - t)\n'";
    for (auto _ : state) {
        FILE *p = popen(cmd.c_str(), "r");
        double seconds = -1;
        if (p) {
            // A missing process, unreadable output or a non-positive time skips the benchmark with
            // an error rather than recording a bogus time.
            if (fscanf(p, "%lf", &seconds) != 1) seconds = -1;
            pclose(p);
        }
        if (seconds <= 0) {
            state.SkipWithError("the Python extractor did not run");
            return;
        }
        // With UseManualTime, this Python-measured time replaces the wall-clock time, which would
        // include interpreter start-up and file reading.
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(state.iterations() * corpus_bytes());
}

}  // namespace

BENCHMARK(BM_UrlFind)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_RegexFind)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_ExtractDebianDocs)->Unit(benchmark::kMillisecond);
// Three iterations are fixed because each one starts a new interpreter and reads the whole corpus
// again.
BENCHMARK(BM_ExtractDebianDocsPython)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
