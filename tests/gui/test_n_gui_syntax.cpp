// The syntax view and the hex view without a window: every mode's tokens
// for the cases that decide a colour, real texts from outside (a JavaScript
// library as Debian ships it, the heads nginx answers to curl, diff -u
// output, JSON written by Python) cut into tokens that cover every line and
// agree with what those programs say the text is, colours on the pixels of
// a memory bitmap, the content width against the font's own measure of every
// line, the pointer's offsets on character boundaries, the work a first frame
// does on a long text and any frame on a line of a megabyte, and the hex rows
// as text.
#include "gui_bench.h"
#include "n_gui.h"
#include "n_gui_display.h"
#include "n_gui_hexview.h"
#include "n_gui_kinds.h"
#include "n_gui_syntax.h"
#include "n_gui_text.h"
#include "qv_test_support.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace qvgui;

namespace {

const char ROLE_LETTER[] = "TSPKHAR";  // text, string, punctuation, key, hunk, added, removed

struct Token {
    std::string text;
    int role;
};

int collect(void *user, size_t start, size_t len, int role) {
    auto *out = static_cast<std::pair<const char *, std::vector<Token>> *>(user);
    out->second.push_back({std::string(out->first + start, len), role});
    return 1;
}

std::vector<Token> tokens(int mode, const std::string &line, int index = 1, int header_end = INT_MAX) {
    std::pair<const char *, std::vector<Token>> out{line.data(), {}};
    n_gui_syntax_tokens(mode, line.data(), line.size(), index, header_end, collect, &out);
    return out.second;
}

// Tokens as a line of "R'text'" words, the form the tables below are written in.
std::string shown(const std::vector<Token> &ts) {
    std::string s;
    for (const Token &t : ts) {
        if (!s.empty()) s += ' ';
        s += (t.role >= 0 && t.role < 7 ? ROLE_LETTER[t.role] : '?');
        s += "'" + t.text + "'";
    }
    return s;
}

/* ---- tokens by mode ---- */

struct TokenCase {
    const char *name;
    int mode;
    const char *line;
    const char *want;
};

const TokenCase kTokenCases[] = {
    {"plain keeps a line whole", N_GUI_SYNTAX_PLAIN, "a \"b\": [1]", "T'a \"b\": [1]'"},
    {"an unknown mode draws plain", 42, "{\"a\": 1}", "T'{\"a\": 1}'"},
    {"a negative mode draws plain", -1, "x = /re/", "T'x = /re/'"},

    {"json: a number at the line's start, then the comma", N_GUI_SYNTAX_JSON, "-1.5e3,", "K'-1.5e3' P','"},
    {"json: after spaces the minus joins them", N_GUI_SYNTAX_JSON, "  -1.5e3,", "T'  -' K'1.5e3' P','"},
    {"json: an escaped quote stays in its string", N_GUI_SYNTAX_JSON, "\"a\\\"b\": [true, null]",
     "S'\"a\\\"b\"' P':' T' ' P'[' T'true' P',' T' null' P']'"},
    {"json: a string left open runs to the line's end", N_GUI_SYNTAX_JSON, "{\"open: 1", "P'{' S'\"open: 1'"},
    {"json: exponents with signs", N_GUI_SYNTAX_JSON, "[1E+10,2e-3]", "P'[' K'1E+10' P',' K'2e-3' P']'"},
    {"json: a backslash at the end", N_GUI_SYNTAX_JSON, "\"a\\", "S'\"a\\'"},

    {"xml: a comment closes at -->", N_GUI_SYNTAX_XML, "<!-- a > b --> x", "P'<!-- a > b -->' T' x'"},
    {"xml: a comment left open runs to the line's end", N_GUI_SYNTAX_XML, "a <!-- open", "T'a ' P'<!-- open'"},
    {"xml: tag, name, attributes, both quotes", N_GUI_SYNTAX_XML, "<a href=\"x\" t='y'>hi</a>",
     "P'<' K'a' T' href=' S'\"x\"' T' t=' S''y'' P'>' T'hi' P'</' K'a' P'>'"},
    {"xml: declarations and names with colons", N_GUI_SYNTAX_XML, "<?xml v=\"1\"?><!DOCTYPE html><svg:g_1-x/>",
     "P'<?' K'xml' T' v=' S'\"1\"' T'?' P'>' P'<!' K'DOCTYPE' T' html' P'>' P'<' K'svg:g_1-x' T'/' P'>'"},
    {"xml: a tag left open ends with its line", N_GUI_SYNTAX_XML, "<a b=\"c", "P'<' K'a' T' b=' S'\"c'"},
    {"xml: a lone angle bracket", N_GUI_SYNTAX_XML, "a < b", "T'a ' P'<' T' b'"},

    {"yaml: the colon inside a value is the value's", N_GUI_SYNTAX_YAML, "port: a:b", "K'port' P':' T' a:b'"},
    {"yaml: list markers, key, value, comment", N_GUI_SYNTAX_YAML, "  - - name: x # c",
     "T'  ' P'-' T' ' P'-' T' ' K'name' P':' T' x ' P'# c'"},
    {"yaml: a comment line", N_GUI_SYNTAX_YAML, "  # all of it", "T'  ' P'# all of it'"},
    {"yaml: a marker that ends the line", N_GUI_SYNTAX_YAML, "-", "P'-'"},
    {"yaml: a quoted key holds its colon", N_GUI_SYNTAX_YAML, "\"a: b\": 'c'", "K'\"a: b\"' P':' T' ' S''c''"},
    {"yaml: a key that ends the line", N_GUI_SYNTAX_YAML, "key:", "K'key' P':'"},
    {"yaml: a colon without a space is no key", N_GUI_SYNTAX_YAML, "http://h", "T'http://h'"},
    {"yaml: a hash before the colon stops the key", N_GUI_SYNTAX_YAML, "a#b: c", "T'a' P'#b: c'"},
    {"yaml: a value's string left open", N_GUI_SYNTAX_YAML, "k: \"v # not a comment", "K'k' P':' T' ' S'\"v # not a comment'"},

    {"js: both slashes of a / b / c divide", N_GUI_SYNTAX_JS, "a / b / c", "T'a' T' ' T'/' T' ' T'b' T' ' T'/' T' ' T'c'"},
    {"js: a regular expression with its flags is one token", N_GUI_SYNTAX_JS, "x = /ab+c/gi;",
     "T'x' T' ' T'=' T' ' S'/ab+c/gi' P';'"},
    {"js: after return a slash opens a regular expression", N_GUI_SYNTAX_JS, "return /re/.test(s)",
     "K'return' T' ' S'/re/' T'.' T'test' P'(' T's' P')'"},
    {"js: a slash at the line's start", N_GUI_SYNTAX_JS, "/start/", "S'/start/'"},
    {"js: a slash inside a class does not close", N_GUI_SYNTAX_JS, "[/[/]x/]", "P'[' S'/[/]x/' P']'"},
    {"js: an escaped slash does not close", N_GUI_SYNTAX_JS, "(/a\\/b/)", "P'(' S'/a\\/b/' P')'"},
    {"js: a regular expression left open", N_GUI_SYNTAX_JS, "f(/abc", "T'f' P'(' S'/abc'"},
    {"js: after a closing parenthesis, division", N_GUI_SYNTAX_JS, "(a) / 2", "P'(' T'a' P')' T' ' T'/' T' ' K'2'"},
    {"js: after a brace, a regular expression", N_GUI_SYNTAX_JS, "} /x/", "P'}' T' ' S'/x/'"},
    {"js: comments", N_GUI_SYNTAX_JS, "a /* b */ c // d", "T'a' T' ' P'/* b */' T' ' T'c' T' ' P'// d'"},
    {"js: a block comment left open", N_GUI_SYNTAX_JS, "x /* open", "T'x' T' ' P'/* open'"},
    {"js: after a comment, division", N_GUI_SYNTAX_JS, "a /**/ / b", "T'a' T' ' P'/**/' T' ' T'/' T' ' T'b'"},
    {"js: three quotes with escapes", N_GUI_SYNTAX_JS, "'it\\'s'+`t`+\"q\"",
     "S''it\\'s'' T'+' S'`t`' T'+' S'\"q\"'"},
    {"js: keywords, words and numbers", N_GUI_SYNTAX_JS, "typeof $x_1 0x1F 1.5",
     "K'typeof' T' ' T'$x_1' T' ' K'0x1F' T' ' K'1.5'"},
    {"js: a keyword's prefix is a word", N_GUI_SYNTAX_JS, "format inx", "T'format' T' ' T'inx'"},
    {"js: tabs keep what came before", N_GUI_SYNTAX_JS, "=\t/r/", "T'=' T'\t' S'/r/'"},
    {"js: a character outside words is drawn whole", N_GUI_SYNTAX_JS, "caf\xc3\xa9 \xe2\x82\xac",
     "T'caf' T'\xc3\xa9' T' ' T'\xe2\x82\xac'"},

    {"diff: a hunk header", N_GUI_SYNTAX_DIFF, "@@ -1,2 +1,2 @@ f()", "H'@@ -1,2 +1,2 @@ f()'"},
    {"diff: added", N_GUI_SYNTAX_DIFF, "+new", "A'+new'"},
    {"diff: removed", N_GUI_SYNTAX_DIFF, "-old", "R'-old'"},
    {"diff: file names take the same colours", N_GUI_SYNTAX_DIFF, "--- a/f", "R'--- a/f'"},
    {"diff: context", N_GUI_SYNTAX_DIFF, " same", "T' same'"},
    {"diff: one at sign is no hunk", N_GUI_SYNTAX_DIFF, "@ x", "T'@ x'"},
};

TEST(SyntaxTokens, EveryModeColoursItsCases) {
    for (const TokenCase &c : kTokenCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shown(tokens(c.mode, c.line)), c.want);
    }
}

TEST(SyntaxTokens, HeadersByLine) {
    struct Case {
        const char *name;
        const char *line;
        int index, header_end;
        const char *want;
    } cases[] = {
        {"the start line", "HTTP/1.1 200 OK", 0, 5, "S'HTTP/1.1 200 OK'"},
        {"the start line even with a colon", "GET http://h/ HTTP/1.1", 0, 5, "S'GET http://h/ HTTP/1.1'"},
        {"a header", "Content-Type: text/html; a=b:c", 1, 5, "K'Content-Type' T': text/html; a=b:c'"},
        {"a colon first is no name", ":authority: h", 2, 5, "T':authority: h'"},
        {"no colon", "continued", 3, 5, "T'continued'"},
        {"the body after the empty line", "Key: value", 6, 5, "T'Key: value'"},
        {"without an empty line every later line is a header", "X-Late: 1", 400, INT_MAX, "K'X-Late' T': 1'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shown(tokens(N_GUI_SYNTAX_HEADERS, c.line, c.index, c.header_end)), c.want);
    }
}

TEST(SyntaxTokens, StopsWhenTheCallerSaysSo) {
    struct Count {
        int calls = 0, stop_at;
    };
    auto cb = [](void *user, size_t, size_t, int) -> int {
        auto *c = static_cast<Count *>(user);
        return ++c->calls < c->stop_at;
    };
    const std::string line = "if (a) { b = /c/; } // d";
    for (int mode = N_GUI_SYNTAX_PLAIN; mode <= N_GUI_SYNTAX_DIFF; mode++)
        for (int stop_at : {1, 2, 5}) {
            Count all{0, INT_MAX}, some{0, stop_at};
            n_gui_syntax_tokens(mode, line.data(), line.size(), 1, INT_MAX, cb, &all);
            n_gui_syntax_tokens(mode, line.data(), line.size(), 1, INT_MAX, cb, &some);
            EXPECT_EQ(some.calls, std::min(all.calls, stop_at)) << "mode " << mode << ", stop at " << stop_at;
        }
}

/* ---- real texts ---- */

// Cuts TEXT into lines as the view does (a CR before the newline is not the
// line's) and checks each line's tokens: in order, none empty, covering it,
// with known roles, starting and ending on character boundaries.
std::vector<std::vector<Token>> tokenize_text(int mode, const std::string &text) {
    std::vector<std::vector<Token>> lines;
    int header_end = INT_MAX;
    size_t at = 0;
    for (int index = 0;; index++) {
        const size_t nl = text.find('\n', at);
        size_t n = (nl == std::string::npos ? text.size() : nl) - at;
        if (n > 0 && text[at + n - 1] == '\r') n--;
        if (n == 0 && header_end == INT_MAX) header_end = index;
        const std::string line = text.substr(at, n);
        std::vector<Token> ts = tokens(mode, line, index, header_end);
        std::string joined;
        for (const Token &t : ts) {
            EXPECT_FALSE(t.text.empty()) << "line " << index;
            EXPECT_TRUE(t.role >= N_GUI_TOKEN_TEXT && t.role <= N_GUI_TOKEN_REMOVED) << "line " << index;
            const size_t off = joined.size();
            EXPECT_EQ(n_gui_utf8_floor(line.data(), line.size(), off), off) << "line " << index << ": a token starts inside a character";
            joined += t.text;
        }
        EXPECT_EQ(joined, line) << "line " << index << ": the tokens do not cover it";
        lines.push_back(std::move(ts));
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return lines;
}

// TEXT in a view of MODE, drawn with everything selected at its top, its
// middle and past its end, unscrolled and scrolled right: the frames finish
// and the view keeps its first line where its last still fills the view.
void draw_through(int mode, const std::string &text) {
    AllegroScope al;
    ASSERT_TRUE(al.ok);
    FontPtr font = builtin_font();
    BitmapPtr target = memory_bitmap(320, 240);
    ASSERT_TRUE(font && target);
    CtxPtr ctx(n_gui_new_ctx(font.get()));
    ASSERT_TRUE(ctx);
    const int win = n_gui_add_window(ctx.get(), "real", 0, 0, 320, 240);
    const int v = n_gui_add_syntaxview(ctx.get(), win, mode, 4, 4, 300, 180);
    n_gui_syntaxview_set_text(ctx.get(), v, text.c_str());
    n_gui_syntaxview_select_all(ctx.get(), v);
    auto *yd = static_cast<N_GUI_SYNTAXVIEW_DATA *>(n_gui_get_widget(ctx.get(), v)->data);
    const int lines = n_gui_syntaxview_get_line_count(ctx.get(), v);
    al_set_target_bitmap(target.get());
    for (int first : {0, lines / 2, lines + 5})
        for (float h_scroll : {0.0f, 400.0f}) {
            yd->scroll_offset = first;
            n_gui_syntaxview_set_h_scroll(ctx.get(), v, h_scroll);
            n_gui_draw(ctx.get());
            float cw, vw;
            int hbar, rows;
            _syntaxview_hmetrics(n_gui_get_widget(ctx.get(), v), yd, font.get(), &ctx->style, &cw, &vw, &hbar, &rows);
            EXPECT_EQ(yd->scroll_offset, std::clamp(first, 0, std::max(0, lines - rows)));
        }
    al_set_target_bitmap(nullptr);
}

std::string command_output(const std::string &cmd) {
    std::string out;
    EXPECT_EQ(qvtest::run_command(cmd, &out), 0) << cmd;
    return out;
}

TEST(SyntaxRealTexts, DebiansJQueryLibrary) {
    const std::string path = "/usr/share/javascript/jquery/jquery.js";
    ASSERT_TRUE(qvtest::exists(path)) << "Debian's libjs-jquery (scripts/deps.sh) installs it";
    const std::string js = qvtest::read_file(path);
    ASSERT_GT(js.size(), 100000u);
    draw_through(N_GUI_SYNTAX_JS, js);
    std::map<std::string, int> keywords;
    size_t strings = 0, regexes = 0, comments = 0;
    for (const auto &line : tokenize_text(N_GUI_SYNTAX_JS, js))
        for (const Token &t : line) {
            const char c = t.text[0];
            switch (t.role) {
            case N_GUI_TOKEN_KEY:
                if (c >= '0' && c <= '9') break;  // a number
                keywords[t.text]++;
                break;
            case N_GUI_TOKEN_STRING:
                ASSERT_TRUE(c == '"' || c == '\'' || c == '`' || c == '/') << t.text;
                (c == '/' ? regexes : strings)++;
                break;
            case N_GUI_TOKEN_PUNCT:
                if (t.text.size() > 1) {
                    ASSERT_TRUE(t.text.rfind("//", 0) == 0 || t.text.rfind("/*", 0) == 0) << t.text;
                    comments++;
                } else {
                    ASSERT_NE(strchr("(),:;[]{}", c), nullptr) << t.text;
                }
                break;
            case N_GUI_TOKEN_TEXT: break;
            default: ADD_FAILURE() << "role " << t.role << " in JavaScript: " << t.text;
            }
        }
    // what the library is made of, counted by grep over the same file
    const int functions = std::stoi(command_output("grep -o '\\bfunction\\b' " + path + " | wc -l"));
    EXPECT_GT(functions, 100);
    EXPECT_GE(keywords["function"], functions * 9 / 10) << "most 'function' words sit outside strings and comments";
    EXPECT_GT(keywords["return"], 100);
    for (const auto &[word, n] : keywords) {
        static const std::set<std::string> known = {
            "async", "await", "break", "case", "catch", "class", "const", "continue", "debugger", "default", "delete",
            "do", "else", "export", "extends", "false", "finally", "for", "function", "if", "import", "in",
            "instanceof", "let", "new", "null", "of", "return", "static", "super", "switch", "this", "throw",
            "true", "try", "typeof", "undefined", "var", "void", "while", "with", "yield"};
        EXPECT_TRUE(known.count(word)) << word << " coloured as a keyword";
    }
    EXPECT_GT(strings, 1000u);
    EXPECT_GT(regexes, 20u) << "the library's regular expressions";
    EXPECT_GT(comments, 500u);
}

TEST(SyntaxRealTexts, HttpHeadsFromNginxThroughCurl) {
    const std::string nginx = "/usr/sbin/nginx";
    ASSERT_TRUE(qvtest::exists(nginx)) << "nginx-light (scripts/deps.sh) installs it";
    ASSERT_TRUE(qvtest::have_program("curl"));
    qvtest::TempDir dir;
    std::unique_ptr<qvtest::ChildProcess> server;
    const int port = qvtest::start_nginx(dir, "  types { text/html html; }\n  charset utf-8;\n",
                                         "    location = /moved { return 301 /index.html; }\n"
                                         "    location = /tagged { add_header X-Note \"a: b\"; return 204; }\n",
                                         &server);
    qvtest::write_file(dir.file("www/index.html"), "<html><body>\xc3\xa9t\xc3\xa9</body></html>\n");
    ASSERT_NE(port, 0) << qvtest::read_file(dir.file("error.log"));
    const std::string base = "curl --noproxy '*' -sI --max-time 60 http://127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(qvtest::wait_until([&] { return qvtest::run_command(base + "/ >/dev/null") == 0; }, qvtest::kWaitMs));
    for (const char *path : {"/", "/moved", "/tagged", "/missing"}) {
        SCOPED_TRACE(path);
        const std::string head = command_output(base + path);
        ASSERT_NE(head.find("\r\n\r\n"), std::string::npos) << head;
        const auto lines = tokenize_text(N_GUI_SYNTAX_HEADERS, head);
        draw_through(N_GUI_SYNTAX_HEADERS, head);
        ASSERT_GE(lines.size(), 3u);
        ASSERT_EQ(lines[0].size(), 1u);
        EXPECT_EQ(lines[0][0].role, N_GUI_TOKEN_STRING);
        EXPECT_EQ(lines[0][0].text.rfind("HTTP/1.1 ", 0), 0u);
        // every header line: its name up to the first colon, as a key; nothing after the blank line
        size_t i = 1;
        for (; i < lines.size() && !lines[i].empty(); i++) {
            ASSERT_EQ(lines[i].size(), 2u) << shown(lines[i]);
            EXPECT_EQ(lines[i][0].role, N_GUI_TOKEN_KEY);
            EXPECT_EQ(lines[i][0].text.find(':'), std::string::npos);
            EXPECT_EQ(lines[i][1].text.rfind(": ", 0), 0u) << shown(lines[i]);
        }
        std::set<std::string> names;
        for (size_t k = 1; k < i; k++) names.insert(lines[k][0].text);
        EXPECT_TRUE(names.count("Server") && names.count("Date")) << head;
        if (std::string(path) == "/moved") {
            EXPECT_TRUE(names.count("Location")) << head;
        }
        if (std::string(path) == "/tagged") {
            EXPECT_TRUE(names.count("X-Note")) << head;
        }
        EXPECT_EQ(i, lines.size() - 2) << "one blank line, then the end";
    }
    server->stop();
}

TEST(SyntaxRealTexts, DiffOutput) {
    qvtest::TempDir dir;
    std::string a, b;
    for (int i = 0; i < 300; i++) {
        const std::string line = "line " + std::to_string(i) + (i % 7 ? "" : " \xc3\xa9t\xc3\xa9 +-@") + "\n";
        if (i % 23 != 5) a += line;                         // added in b
        if (i % 31 != 9) b += i % 17 == 3 ? "-" + line : line;  // removed from a, or changed to start with '-'
    }
    qvtest::write_file(dir.file("a.txt"), a);
    qvtest::write_file(dir.file("b.txt"), b);
    std::string out;
    ASSERT_EQ(qvtest::run_command("diff -u " + dir.file("a.txt") + " " + dir.file("b.txt"), &out), 1) << "the files differ";
    draw_through(N_GUI_SYNTAX_DIFF, out);
    std::map<int, int> by_role;
    for (const auto &line : tokenize_text(N_GUI_SYNTAX_DIFF, out)) {
        if (line.empty()) continue;
        ASSERT_EQ(line.size(), 1u);
        by_role[line[0].role]++;
    }
    // the same counts by a grep of diff's own output: "+++" and "---" are the file lines
    auto count = [&](const char *re) {
        return std::stoi(command_output("diff -u " + dir.file("a.txt") + " " + dir.file("b.txt") + " | grep -c '" + re + "'; true"));
    };
    EXPECT_EQ(by_role[N_GUI_TOKEN_ADDED], count("^+"));
    EXPECT_EQ(by_role[N_GUI_TOKEN_REMOVED], count("^-"));
    EXPECT_EQ(by_role[N_GUI_TOKEN_HUNK], count("^@@"));
    EXPECT_EQ(by_role[N_GUI_TOKEN_TEXT], count("^ "));
    EXPECT_GT(by_role[N_GUI_TOKEN_HUNK], 5);
}

TEST(SyntaxRealTexts, JsonFromPython) {
    // Python writes the JSON (unicode left as it is, numbers of every form),
    // then its json.tool lays it out; each of our tokens is checked against
    // what the JSON grammar says that text is.
    qvtest::TempDir dir;
    const std::string script =
        "import json, random\n"
        "random.seed(7)\n"
        "def item(i):\n"
        "    return {'id': i, 'name': 'caf\\u00e9 \\u20ac ' + str(i), 'score': random.uniform(-1e6, 1e6),\n"
        "            'tiny': -1.5e-300 * i, 'ok': i % 2 == 0, 'none': None, 'q': 'say \"hi\" \\\\ ',\n"
        "            'tags': ['a:b', '[x]', '{y}', ','], 'nested': {'deep': [[], {}, [1, [2, [3]]]]}}\n"
        "print(json.dumps([item(i) for i in range(200)], ensure_ascii=False))\n";
    qvtest::write_file(dir.file("make.py"), script);
    ASSERT_EQ(qvtest::run_command(std::string(QV_PYTHON) + " " + dir.file("make.py") + " > " + dir.file("raw.json")), 0);
    const std::string text = command_output(std::string(QV_PYTHON) + " -m json.tool --no-ensure-ascii " + dir.file("raw.json"));
    ASSERT_GT(text.size(), 50000u);
    draw_through(N_GUI_SYNTAX_JSON, text);
    size_t numbers = 0, keys = 0;
    for (const auto &line : tokenize_text(N_GUI_SYNTAX_JSON, text)) {
        for (size_t k = 0; k < line.size(); k++) {
            const Token &t = line[k];
            switch (t.role) {
            case N_GUI_TOKEN_STRING:
                ASSERT_GE(t.text.size(), 2u);
                EXPECT_EQ(t.text.front(), '"');
                EXPECT_EQ(t.text.back(), '"');
                if (k + 1 < line.size() && line[k + 1].text == ":") keys++;
                break;
            case N_GUI_TOKEN_KEY: {
                char *end = nullptr;
                strtod(t.text.c_str(), &end);
                EXPECT_EQ(*end, '\0') << "not a whole number: " << t.text;
                numbers++;
                break;
            }
            case N_GUI_TOKEN_PUNCT: EXPECT_TRUE(t.text.size() == 1 && strchr(",:[]{}", t.text[0])) << t.text; break;
            case N_GUI_TOKEN_TEXT: {
                // what is left: layout, the literals, and the minus of a number after a blank
                std::string word;
                for (char c : t.text)
                    if (c != ' ') word += c;
                EXPECT_TRUE(word.empty() || word == "true" || word == "false" || word == "null" ||
                            (word == "-" && k + 1 < line.size() && line[k + 1].role == N_GUI_TOKEN_KEY))
                    << t.text;
                break;
            }
            default: ADD_FAILURE() << "role " << t.role;
            }
        }
    }
    EXPECT_EQ(keys, 200u * 10);
    EXPECT_GE(numbers, 200u * 3 + 3 * 200);  // id, score, tiny, and 1, 2, 3 in each item
}

/* ---- drawing ---- */

constexpr int W = 400, H = 200;

// Every colour role its own colour, so a pixel names the role it came from.
N_GUI_THEME probe_theme() {
    return n_gui_make_theme(al_map_rgb(0, 0, 0), al_map_rgb(1, 1, 1), al_map_rgb(2, 2, 2), al_map_rgb(3, 3, 3),
                            al_map_rgb(250, 0, 0) /* punctuation */, al_map_rgb(0, 250, 0) /* keys */,
                            al_map_rgb(250, 250, 250) /* text */, al_map_rgb(4, 4, 4),
                            al_map_rgb(0, 0, 250) /* strings */, 1, 0, 0);
}

struct SyntaxDraw : GuiForm {
    SyntaxDraw() : GuiForm(W, H) {}
    BitmapPtr target;
    void SetUp() override {
        GuiForm::SetUp();
        if (HasFatalFailure()) return;
        target = memory_bitmap(W, H);
        ASSERT_TRUE(target);
    }
    void TearDown() override { al_set_target_bitmap(nullptr); }
    void draw() {
        al_set_target_bitmap(target.get());
        al_clear_to_color(al_map_rgb(0, 0, 0));
        n_gui_draw(c());
    }
    // The colours found in one 8-pixel glyph cell of the built-in font.
    std::set<std::tuple<int, int, int>> cell(float x, float y) {
        std::set<std::tuple<int, int, int>> seen;
        for (int dy = 0; dy < 8; dy++)
            for (int dx = 0; dx < 8; dx++) {
                const Rgba p = rgba(al_get_pixel(target.get(), static_cast<int>(x) + dx, static_cast<int>(y) + dy));
                if (p.r + p.g + p.b > 30) seen.insert({p.r, p.g, p.b});
            }
        return seen;
    }
};

TEST_F(SyntaxDraw, EachTokenInItsRolesColourAtItsPen) {
    // the built-in font's glyphs are 8 pixels wide: character i starts at text x + 8 i
    const int id = n_gui_add_syntaxview(c(), win, N_GUI_SYNTAX_JSON, 10, 10, 300, 100);
    get(id)->theme = probe_theme();
    n_gui_syntaxview_set_text(c(), id, "x\n{\"k\": 12}");
    draw();
    float X, Y, bw, bh;
    ASSERT_TRUE(n_gui_widget_screen_rect(c(), id, &X, &Y, &bw, &bh));
    const float p = c()->style.textarea_padding, pitch = 8 + 2;
    const float x0 = X + p, y1 = Y + p + pitch;  // the second line
    using C = std::tuple<int, int, int>;
    const std::set<C> red{{250, 0, 0}}, green{{0, 250, 0}}, blue{{0, 0, 250}}, white{{250, 250, 250}};
    EXPECT_EQ(cell(x0 + 0 * 8, y1), red) << "{";
    EXPECT_EQ(cell(x0 + 1 * 8, y1), blue) << "\"";
    EXPECT_EQ(cell(x0 + 2 * 8, y1), blue) << "k";
    EXPECT_EQ(cell(x0 + 4 * 8, y1), red) << ":";
    EXPECT_EQ(cell(x0 + 6 * 8, y1), green) << "1";
    EXPECT_EQ(cell(x0 + 7 * 8, y1), green) << "2";
    EXPECT_EQ(cell(x0 + 8 * 8, y1), red) << "}";
    EXPECT_EQ(cell(x0, Y + p), white) << "x, plain text";

    // the diff's fixed colours, whatever the theme
    n_gui_syntaxview_set_mode(c(), id, N_GUI_SYNTAX_DIFF);
    n_gui_syntaxview_set_text(c(), id, "@@ h\n+a\n-r\n c");
    draw();
    EXPECT_EQ(cell(x0, Y + p), (std::set<C>{{96, 148, 200}}));
    EXPECT_EQ(cell(x0, Y + p + pitch), (std::set<C>{{64, 160, 72}}));
    EXPECT_EQ(cell(x0, Y + p + 2 * pitch), (std::set<C>{{200, 72, 72}}));
    EXPECT_EQ(cell(x0 + 8, Y + p + 3 * pitch), white);
}

TEST_F(SyntaxDraw, SelectionCoversItsPartOfEachLine) {
    const int id = n_gui_add_syntaxview(c(), win, N_GUI_SYNTAX_PLAIN, 10, 10, 300, 100);
    N_GUI_THEME t = probe_theme();
    t.selection_color = al_map_rgb(200, 0, 200);
    get(id)->theme = t;
    n_gui_syntaxview_set_text(c(), id, "abcdef\nghij\r\nklm");
    n_gui_syntaxview_set_selection(c(), id, 9, 2);  // "cdef\ngh", backwards
    draw();
    float X, Y, bw, bh;
    ASSERT_TRUE(n_gui_widget_screen_rect(c(), id, &X, &Y, &bw, &bh));
    const float p = c()->style.textarea_padding, pitch = 10;
    auto marked = [&](int line) {
        std::string row;
        for (int ch = 0; ch < 8; ch++) {
            // the row's last pixel lies below every glyph of the built-in font
            const Rgba q = rgba(al_get_pixel(target.get(), static_cast<int>(X + p) + 8 * ch, static_cast<int>(Y + p + pitch * line + 9)));
            row += q == Rgba{200, 0, 200, 255} ? '#' : '.';
        }
        return row;
    };
    EXPECT_EQ(marked(0), "..####..");
    EXPECT_EQ(marked(1), "##......");
    EXPECT_EQ(marked(2), "........");
}

TEST_F(SyntaxDraw, AFrameOfAMegabyteLineMeasuresOnlyWhatItShows) {
    const int id = n_gui_add_syntaxview(c(), win, N_GUI_SYNTAX_JS, 10, 10, 300, 100);
    std::string text = "short\n";
    for (int i = 0; text.size() < (1u << 20); i++) text += "\"\xc3\xa9t\xc3\xa9 " + std::to_string(i) + "\" + ";
    n_gui_syntaxview_set_text(c(), id, text.c_str());
    draw();  // the first frame measures every line once for the content width
    const uint64_t before = _ngui_meas_direct;
    draw();
    EXPECT_LT(_ngui_meas_direct - before, 64u) << "a frame measured the whole line";
    EXPECT_GT(n_gui_syntaxview_content_width(c(), id), 1e6f);
}

// What the font library itself says the widest line is: each line without
// its trailing CR, measured in the pieces it is drawn in.
float widest_by_the_font(ALLEGRO_FONT *font, const std::string &text) {
    float widest = 0;
    for (size_t at = 0; at <= text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        size_t n = end - at;
        if (n > 0 && text[at + n - 1] == '\r') n--;
        float w = 0;
        for (size_t done = 0; done < n;) {
            const size_t k = _syntax_piece(text.data() + at + done, n - done);
            w += _text_w_nocache(font, text.data() + at + done, k);
            done += k;
        }
        widest = std::max(widest, w);
        at = end + 1;
    }
    return widest;
}

TEST_F(SyntaxDraw, ContentWidthIsTheWidestLineInPixels) {
    n_gui_text_cache_clear();  // no width left over from a freed font at the same address
    FontPtr sans = dejavu("DejaVuSans.ttf", 15), mono = dejavu("DejaVuSansMono.ttf", 13);
    ASSERT_TRUE(sans && mono);
    // Kerning pulls AV together: by the glyphs' advances alone the first line
    // is the wider one, by what is drawn the second.
    const std::string kerned = "AVAVAVAVAV", straight = "ABABABABAi";
    long kerned_adv = 0, straight_adv = 0;
    for (size_t i = 0; i < kerned.size(); i++) {
        kerned_adv += al_get_glyph_advance(sans.get(), kerned[i], ALLEGRO_NO_KERNING);
        straight_adv += al_get_glyph_advance(sans.get(), straight[i], ALLEGRO_NO_KERNING);
    }
    ASSERT_GT(kerned_adv, straight_adv);
    ASSERT_LT(_text_w_nocache(sans.get(), kerned.data(), kerned.size()),
              _text_w_nocache(sans.get(), straight.data(), straight.size()));
    std::string av_long;
    while (av_long.size() < 1200) av_long += "AV";
    const struct {
        const char *name;
        std::string text;
    } cases[] = {
        {"widest in pixels, not in bytes", "iiiiiii\nWWWW\niiiiii"},
        {"kerning decides", kerned + "\n" + straight},
        {"a trailing CR is not measured", "mm\r\nmmm\r\n"},
        {"the text ends with a newline", "abc\n"},
        {"lines of several pieces: no kerning across a cut", "WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW\n" + av_long},
        {"a piece cut before a character", std::string(510, 'i') + "\xc3\xa9" + av_long + "\n" + std::string(700, 'j')},
        {"malformed bytes, drawn as replacement characters", "\xff\xfe\xff\xfe\xff\n\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
        {"accents, emoji, CJK, tabs and controls",
         "caf\xc3\xa9\t\xf0\x9f\x98\x80 \xe4\xb8\xad\xe6\x96\x87\x01\nTo To To To To To\n\t\t\t"},
    };
    for (ALLEGRO_FONT *f : {sans.get(), mono.get(), font.get()}) {
        for (const auto &k : cases) {
            SCOPED_TRACE(std::string(k.name) + ", font of " + std::to_string(al_get_font_line_height(f)) + " px lines");
            const int id = n_gui_add_syntaxview(c(), win, N_GUI_SYNTAX_JS, 10, 10, 300, 100);
            get(id)->font = f;
            n_gui_syntaxview_set_text(c(), id, k.text.c_str());
            EXPECT_EQ(n_gui_syntaxview_content_width(c(), id), widest_by_the_font(f, k.text) + 2 * c()->style.textarea_padding);
            get(id)->font = nullptr;
        }
    }

    // The bar appears when the pixel-widest line does not fit, whatever its bytes.
    const float p = c()->style.textarea_padding;
    const float wide = _text_w_nocache(sans.get(), "WWWW", 4), narrow = _text_w_nocache(sans.get(), "iiiiiii", 7);
    ASSERT_GT(wide, narrow + 4);
    const int id = n_gui_add_syntaxview(c(), win, N_GUI_SYNTAX_PLAIN, 10, 10, narrow + 2 * p + 2, 200);
    get(id)->font = sans.get();
    for (const auto &[text, bar] : std::vector<std::pair<const char *, int>>{{"iiiiiii\niiiiii", 0}, {"iiiiiii\nWWWW", 1}}) {
        SCOPED_TRACE(text);
        n_gui_syntaxview_set_text(c(), id, text);
        float cw = 0, vw = 0;
        int hbar = -1, rows = 0;
        _syntaxview_hmetrics(get(id), data<N_GUI_SYNTAXVIEW_DATA>(id), sans.get(), &c()->style, &cw, &vw, &hbar, &rows);
        EXPECT_EQ(hbar, bar);
        EXPECT_EQ(cw, (bar ? wide : narrow) + 2 * p);
    }
    get(id)->font = nullptr;
}

TEST_F(SyntaxDraw, TheFirstFrameOfALongTextMeasuresFewLines) {
    FontPtr sans = dejavu("DejaVuSans.ttf", 15);
    ASSERT_TRUE(sans);
    const int id = n_gui_add_syntaxview(c(), win, N_GUI_SYNTAX_JSON, 10, 10, 300, 100);
    get(id)->font = sans.get();
    // every line its own text, so that the measure cache cannot stand in for a measurement
    std::string text = "[\n";
    for (int i = 0; i < 20000; i++) text += "    {\"id\": " + std::to_string(i) + ", \"name\": \"caf\xc3\xa9 " + std::to_string(i * 7) + "\"},\n";
    // the widest line kerned (AV, To, Wa), so that widths taken without kerning would not agree with it
    text += "    {\"id\": 20000, \"name\": \"AVATAR: To Wave, the last and widest line\"}\n]";
    n_gui_syntaxview_set_text(c(), id, text.c_str());
    const uint64_t before = _ngui_meas_direct;
    draw();
    EXPECT_LT(_ngui_meas_direct - before, 1000u) << "the first frame measured line after line";
    EXPECT_EQ(n_gui_syntaxview_content_width(c(), id), widest_by_the_font(sans.get(), text) + 2 * c()->style.textarea_padding);
    get(id)->font = nullptr;
}

/* ---- the pointer ---- */

TEST_F(SyntaxDraw, PointerOffsetsFallOnCharacterBoundaries) {
    FontPtr sans = dejavu("DejaVuSans.ttf", 15);
    ASSERT_TRUE(sans);
    // accents, a three-byte euro, four-byte emoji, CJK, malformed bytes, and a
    // line longer than one 511-byte piece, whose piece ends fall mid-character
    std::string long_line;
    while (long_line.size() < 1500) long_line += "\xe6\x96\x87\xe5\xad\x97 \xf0\x9f\x98\x80 ";
    const std::string text = "caf\xc3\xa9 \xe2\x82\xac 12\r\n\xf0\x9f\x91\x8d\xf0\x9f\x91\x8d ok\n" + long_line +
                             "\n\xc3\x28 \xe2\x82 \xff\x80 end\n\ttab";
    N_GUI_SYNTAXVIEW_DATA yd{};
    yd.text = const_cast<char *>(text.c_str());
    yd.length = text.size();
    const float p = 4, X = 20, Y = 30, pitch = static_cast<float>(al_get_font_line_height(sans.get())) + 2;
    std::vector<size_t> starts{0};
    for (size_t i = 0; i < text.size(); i++)
        if (text[i] == '\n') starts.push_back(i + 1);
    for (float h_scroll : {0.0f, 37.5f, 5000.0f}) {
        yd.h_scroll = h_scroll;
        for (size_t line = 0; line < starts.size(); line++) {
            SCOPED_TRACE("line " + std::to_string(line) + ", scrolled " + std::to_string(h_scroll));
            const size_t ls = starts[line];
            size_t le = line + 1 < starts.size() ? starts[line + 1] - 1 : text.size();
            if (le > ls && text[le - 1] == '\r') le--;
            const float y = Y + p + pitch * static_cast<float>(line) + pitch / 2;
            int last = -1;
            for (float x = X - 10; x < X + 400; x += 1.75f) {
                const int at = _syntaxview_offset_from_mouse(&yd, sans.get(), x, y, X, Y, p);
                ASSERT_GE(at, static_cast<int>(ls));
                ASSERT_LE(at, static_cast<int>(le));
                ASSERT_EQ(n_gui_utf8_floor(text.data(), text.size(), static_cast<size_t>(at)), static_cast<size_t>(at))
                    << "x " << x << " lands inside a character at " << at;
                ASSERT_GE(at, last) << "offsets go back as the pointer moves right";
                last = at;
                // the nearest boundary: the pointer is no further from it than half the character beside it
                const float pen = X + p - h_scroll;
                const float ax = pen + _syntax_prefix_w_lim(sans.get(), text.data() + ls, static_cast<size_t>(at) - ls, INFINITY);
                if (static_cast<size_t>(at) < le && x > pen) {
                    const size_t next = static_cast<size_t>(at) + n_gui_utf8_char(text.data() + at, le - static_cast<size_t>(at));
                    const float nx = pen + _syntax_prefix_w_lim(sans.get(), text.data() + ls, next - ls, INFINITY);
                    ASSERT_LE(x - ax, (nx - ax) / 2 + 0.01f) << "x " << x << ": nearer the next boundary";
                }
                if (static_cast<size_t>(at) > ls && static_cast<size_t>(at) < le) {
                    const size_t prev = n_gui_utf8_prev(text.data(), text.size(), static_cast<size_t>(at));
                    const float bx = pen + _syntax_prefix_w_lim(sans.get(), text.data() + ls, prev - ls, INFINITY);
                    ASSERT_LE(ax - x, (ax - bx) / 2 + 0.01f) << "x " << x << ": nearer the previous boundary";
                }
            }
            EXPECT_EQ(_syntaxview_offset_from_mouse(&yd, sans.get(), X + p - h_scroll - 1, y, X, Y, p), static_cast<int>(ls))
                << "left of the text";
            EXPECT_EQ(_syntaxview_offset_from_mouse(&yd, sans.get(), X + 1e7f, y, X, Y, p), static_cast<int>(le)) << "past the line's end";
        }
    }
    yd.h_scroll = 0;
    EXPECT_EQ(_syntaxview_offset_from_mouse(&yd, sans.get(), X + 10, Y + 1e6f, X, Y, p), static_cast<int>(text.size()));
    EXPECT_EQ(_syntaxview_offset_from_mouse(&yd, sans.get(), X + 10, Y - 1e6f, X, Y, p),
              _syntaxview_offset_from_mouse(&yd, sans.get(), X + 10, Y + p + 1, X, Y, p))
        << "above the view: its first line";
    EXPECT_EQ(_syntaxview_offset_from_mouse(&yd, sans.get(), NAN, NAN, X, Y, p), 0);
    yd.scroll_offset = 2;  // the first line shown is the long one
    EXPECT_EQ(_syntaxview_offset_from_mouse(&yd, sans.get(), X - 1, Y + p + 1, X, Y, p), static_cast<int>(starts[2]));
    N_GUI_SYNTAXVIEW_DATA empty{};
    EXPECT_EQ(_syntaxview_offset_from_mouse(&empty, sans.get(), X + 5, Y + 5, X, Y, p), 0);
    EXPECT_EQ(_syntaxview_offset_from_mouse(&yd, nullptr, X + 5, Y + 5, X, Y, p), 0);
}

TEST(SyntaxPieces, NeverSplitACharacter) {
    struct Case {
        const char *name;
        std::string text;
        size_t want;
    } cases[] = {
        {"shorter than a piece", std::string(100, 'a'), 100},
        {"exactly a piece", std::string(511, 'a'), 511},
        {"ASCII past a piece", std::string(600, 'a'), 511},
        {"a two-byte character across the cut", std::string(510, 'a') + "\xc3\xa9" + "zz", 510},
        {"a four-byte character across the cut", std::string(509, 'a') + "\xf0\x9f\x98\x80" + "zz", 509},
        {"a character that ends at the cut", std::string(509, 'a') + "\xc3\xa9" + "zz", 511},
        {"continuation bytes only", std::string(600, '\x80'), 511},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(_syntax_piece(c.text.data(), c.text.size()), c.want);
    }
}

/* ---- hex rows ---- */

TEST(HexRows, OffsetBytesAndCharacters) {
    std::vector<unsigned char> bytes;
    for (int i = 0; i < 17; i++) bytes.push_back(static_cast<unsigned char>('A' + i));
    bytes[3] = 0x7F;
    bytes[4] = 0x1F;
    bytes[5] = 0x20;
    bytes[6] = 0x7E;
    bytes[7] = 0xFF;
    bytes[8] = 0x00;
    struct Case {
        const char *name;
        int per_row;
        size_t offset;
        std::string want;
    } cases[] = {
        {"a full row: 0x7F, 0x1F, 0xFF and 0 as dots, space and tilde as themselves", 16, 0,
         "00000000  41 42 43 7F 1F 20 7E FF 00 4A 4B 4C 4D 4E 4F 50  |ABC.. ~..JKLMNOP|"},
        {"the 17th byte alone, fifteen cells of three spaces", 16, 16,
         "00000010  51 " + std::string(15 * 3, ' ') + " |Q|"},
        {"bytes per row below 1 are 16", 0, 16, "00000010  51 " + std::string(15 * 3, ' ') + " |Q|"},
        {"four per row", 4, 12, "0000000C  4D 4E 4F 50  |MNOP|"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char out[N_GUI_HEX_LINE_MAX];
        const size_t n = _hexview_row_text(bytes.data(), bytes.size(), c.per_row, c.offset, out);
        EXPECT_EQ(std::string(out), c.want);
        EXPECT_EQ(n, c.want.size());
    }
    // a row wider than the line: cut, still closed by its bar and terminated
    std::vector<unsigned char> many(300, 'x');
    char out[N_GUI_HEX_LINE_MAX];
    const size_t n = _hexview_row_text(many.data(), many.size(), 200, 0, out);
    EXPECT_LT(n, N_GUI_HEX_LINE_MAX);
    EXPECT_EQ(strlen(out), n);
    EXPECT_EQ(out[n - 1], '|');
    const std::string s(out);
    const size_t bar = s.find(" |");
    ASSERT_NE(bar, std::string::npos);
    EXPECT_EQ((bar - 10) / 3, n - bar - 3) << "as many characters as hex cells";
}

TEST_F(SyntaxDraw, HexCursorUnderTheHalfByteTypingReplaces) {
    const int id = n_gui_add_hexview(c(), win, 10, 10, 380, 60);
    N_GUI_THEME t = probe_theme();
    t.text_normal = al_map_rgb(250, 250, 0);
    get(id)->theme = t;
    std::vector<unsigned char> bytes(32, 0x41);
    n_gui_hexview_set_data(c(), id, bytes.data(), bytes.size());
    float X, Y, bw, bh;
    ASSERT_TRUE(n_gui_widget_screen_rect(c(), id, &X, &Y, &bw, &bh));
    const float p = c()->style.textarea_padding, lh = 8, pitch = lh + 2;
    // the cursor's line: the row's top + line height, the width of one "0" (8 pixels)
    auto underline = [&](int row) {
        std::string marks;
        const int y = static_cast<int>(Y + p + pitch * static_cast<float>(row) + lh);
        for (int x = static_cast<int>(X + p); x < static_cast<int>(X + p) + 8 * 20; x += 4) {
            const Rgba q = rgba(al_get_pixel(target.get(), x + 2, y));
            marks += q.r > 200 && q.g > 200 && q.b < 50 ? '#' : '.';
        }
        return marks;
    };
    const std::string none(40, '.');
    draw();
    EXPECT_EQ(underline(0), none) << "a view that cannot be edited shows no cursor";
    n_gui_hexview_set_editable(c(), id, 1);
    n_gui_hexview_set_cursor(c(), id, 17);  // row 1, column 1: x = 10 + 3 = 13 characters in
    draw();
    EXPECT_EQ(underline(0), none);
    EXPECT_EQ(underline(1), std::string(26, '.') + "##" + std::string(12, '.'));
    data<N_GUI_HEXVIEW_DATA>(id)->low_nibble = 1;
    draw();
    EXPECT_EQ(underline(1), std::string(28, '.') + "##" + std::string(10, '.')) << "one '0' further on the low half";
    n_gui_hexview_set_cursor(c(), id, 32);  // the end of two full rows: where the next byte goes
    draw();
    EXPECT_EQ(underline(2), std::string(20, '.') + "##" + std::string(18, '.'));
}

}  // namespace

/* ---- texts handed back to a view, and a font changed under it ---- */

namespace {

// A caller that re-sets a view's text (to reset its scroll, say) passes the
// pointer the getter gave it: the setter must not free it before copying.
TEST_F(SyntaxDraw, SyntaxViewTakesBackItsOwnText) {
    const int v = n_gui_add_syntaxview(c(), win, N_GUI_SYNTAX_JSON, 0, 0, 300, 100);
    ASSERT_GE(v, 0);
    n_gui_syntaxview_set_text(c(), v, "{\n  \"theme\": \"dark\"\n}");
    n_gui_syntaxview_set_text(c(), v, n_gui_syntaxview_get_text(c(), v));
    const char *now = n_gui_syntaxview_get_text(c(), v);
    ASSERT_NE(now, nullptr);
    EXPECT_STREQ(now, "{\n  \"theme\": \"dark\"\n}");
}

// The hex view hands out its own buffer; writing it back must keep the bytes.
TEST_F(SyntaxDraw, HexViewTakesBackItsOwnBytes) {
    const int h = n_gui_add_hexview(c(), win, 0, 0, 500, 100);
    ASSERT_GE(h, 0);
    const unsigned char bytes[] = {0x51, 0x56, 0x01, 0x00, 0x7F, 0xFF};
    n_gui_hexview_set_data(c(), h, bytes, sizeof bytes);
    unsigned char *own = nullptr;
    const size_t n = n_gui_hexview_get_data(c(), h, &own);
    ASSERT_EQ(n, sizeof bytes);
    n_gui_hexview_set_data(c(), h, own, n);
    unsigned char *now = nullptr;
    ASSERT_EQ(n_gui_hexview_get_data(c(), h, &now), sizeof bytes);
    EXPECT_EQ(memcmp(now, bytes, sizeof bytes), 0);
}

// A syntax view keeps its widest line's width with the font it measured it
// in. When that font is freed and a larger one lands at the same address,
// the kept width must not survive the change of font: the view would scroll
// by the old font's width and cut its longest line. The program tells the
// toolkit of the change either way it may happen: the default font set
// anew, or the view's own font replaced and the measure cache cleared as
// the text module asks after a font is freed.
//
// Whether the allocator hands a freed font's block to the next font is its
// own affair, so the case makes "another font at the same address" itself:
// a font without Cyrillic glyphs measures a Cyrillic line in its fallback,
// and swapping that fallback from 12 to 24 pixels leaves the font pointer
// as it was while every width it gives doubles.
TEST_F(SyntaxDraw, SyntaxViewWidthFollowsAFontLoadedAtTheOldOnesAddress) {
    FontPtr small = dejavu("DejaVuSansMono.ttf", 12), large = dejavu("DejaVuSansMono.ttf", 24);
    ASSERT_TRUE(small);
    ASSERT_TRUE(large);
    FontPtr shell = builtin_font();  // ASCII only: the Cyrillic comes from its fallback
    ASSERT_TRUE(shell);
    // pangram: "eat some more of these soft French rolls"
    const char *line = "\xD1\x81\xD1\x8A\xD0\xB5\xD1\x88\xD1\x8C \xD0\xB6\xD0\xB5 \xD0\xB5\xD1\x89\xD1\x91 "
                       "\xD1\x8D\xD1\x82\xD0\xB8\xD1\x85 \xD0\xBC\xD1\x8F\xD0\xB3\xD0\xBA\xD0\xB8\xD1\x85 "
                       "\xD1\x84\xD1\x80\xD0\xB0\xD0\xBD\xD1\x86\xD1\x83\xD0\xB7\xD1\x81\xD0\xBA\xD0\xB8\xD1\x85 "
                       "\xD0\xB1\xD1\x83\xD0\xBB\xD0\xBE\xD0\xBA";
    struct Way {
        const char *name;
        std::function<void(N_GUI_CTX *, N_GUI_WIDGET *, ALLEGRO_FONT *)> use;
    } ways[] = {
        {"default font", [](N_GUI_CTX *x, N_GUI_WIDGET *, ALLEGRO_FONT *f) { ASSERT_EQ(n_gui_set_default_font(x, f), 1); }},
        {"own font and a cache clear",
         [](N_GUI_CTX *, N_GUI_WIDGET *w, ALLEGRO_FONT *f) {
             w->font = f;
             n_gui_text_cache_clear();
         }},
    };
    for (const Way &way : ways) {
        SCOPED_TRACE(way.name);
        const int sv = n_gui_add_syntaxview(c(), win, 0, 10, 10, 200, 100);
        ASSERT_GE(sv, 0);
        n_gui_syntaxview_set_text(c(), sv, line);
        al_set_fallback_font(shell.get(), small.get());
        way.use(c(), get(sv), shell.get());
        const float narrow = n_gui_syntaxview_content_width(c(), sv);
        // the line is wider than the view, so the kept width decides the scrolling
        ASSERT_GT(narrow, 200);
        al_set_fallback_font(shell.get(), large.get());
        way.use(c(), get(sv), shell.get());
        EXPECT_GT(n_gui_syntaxview_content_width(c(), sv), narrow * 1.5f);
        // the bench's font back before `shell` goes
        get(sv)->font = nullptr;
        ASSERT_EQ(n_gui_set_default_font(c(), font.get()), 1);
        al_set_fallback_font(shell.get(), nullptr);
    }
}

}  // namespace
