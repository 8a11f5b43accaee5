// Per-line tokenizers of the syntax view, one per mode. Every rule starts at
// the current position and consumes at least one byte, so each line is cut
// into tokens that cover it exactly; a token ends only at an ASCII byte or
// the line's end, so no character is split between two colours.
#include "n_gui_syntax.h"

#include "n_gui_text.h"

#include <cstring>

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool in_set(const char *set, char c) { return c != '\0' && strchr(set, c) != nullptr; }

// Hands tokens to the caller until it asks to stop.
struct Emit {
    N_GUI_TOKEN_CB cb;
    void *user;
    bool stopped = false;
    bool operator()(size_t start, size_t end, int role) {
        if (!stopped && end > start && !cb(user, start, end - start, role)) stopped = true;
        return !stopped;
    }
};

// From an opening quote at I to the same quote (included), or to the line's
// end; a backslash takes the next byte with it when ESCAPES.
size_t quoted_end(const char *s, size_t n, size_t i, bool escapes) {
    const char q = s[i];
    size_t j = i + 1;
    while (j < n && s[j] != q) j += escapes && s[j] == '\\' ? 2 : 1;
    return j < n ? j + 1 : n;
}

// One token of an attribute or a value at I: a string in either quote (to
// the same quote or the line's end), else text up to a byte of STOPS.
size_t value_token(const char *s, size_t n, size_t i, const char *stops, int *role) {
    if (s[i] == '"' || s[i] == '\'') {
        *role = N_GUI_TOKEN_STRING;
        return quoted_end(s, n, i, false);
    }
    *role = N_GUI_TOKEN_TEXT;
    size_t j = i + 1;
    while (j < n && !in_set(stops, s[j])) j++;
    return j;
}

/* ---- headers ---- */

void tok_headers(const char *s, size_t n, int index, int header_end, Emit &emit) {
    if (index == 0) {
        emit(0, n, N_GUI_TOKEN_STRING);
        return;
    }
    const char *colon = index < header_end ? static_cast<const char *>(memchr(s, ':', n)) : nullptr;
    const size_t c = colon ? static_cast<size_t>(colon - s) : 0;
    if (c > 0 && emit(0, c, N_GUI_TOKEN_KEY)) emit(c, n, N_GUI_TOKEN_TEXT);
    else if (c == 0) emit(0, n, N_GUI_TOKEN_TEXT);
}

/* ---- JSON ---- */

bool json_stop(char c) { return c == '"' || c == ',' || c == ':' || digit(c) || in_set("[]{}", c); }

void tok_json(const char *s, size_t n, Emit &emit) {
    for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        int role = N_GUI_TOKEN_TEXT;
        if (s[i] == '"') {
            j = quoted_end(s, n, i, true);
            role = N_GUI_TOKEN_STRING;
        } else if (in_set(",:[]{}", s[i])) {
            role = N_GUI_TOKEN_PUNCT;
        } else if (digit(s[i]) || (s[i] == '-' && i + 1 < n && digit(s[i + 1]))) {
            while (j < n && (digit(s[j]) || in_set("+-.Ee", s[j]))) j++;
            role = N_GUI_TOKEN_KEY;
        } else {
            // a minus sign after other text joins that text: only a run's first byte starts a number
            while (j < n && !json_stop(s[j])) j++;
        }
        if (!emit(i, j, role)) return;
        i = j;
    }
}

/* ---- XML and HTML ---- */

bool tag_name_char(char c) { return letter(c) || digit(c) || c == '-' || c == ':' || c == '_'; }

size_t find(const char *s, size_t n, size_t from, const char *what) {
    const size_t w = strlen(what);
    for (size_t i = from; i + w <= n; i++)
        if (memcmp(s + i, what, w) == 0) return i;
    return n;
}

void tok_xml(const char *s, size_t n, Emit &emit) {
    for (size_t i = 0; i < n;) {
        if (n - i >= 4 && memcmp(s + i, "<!--", 4) == 0) {
            const size_t e = find(s, n, i + 4, "-->");
            const size_t j = e < n ? e + 3 : n;
            if (!emit(i, j, N_GUI_TOKEN_PUNCT)) return;
            i = j;
        } else if (s[i] == '<') {
            size_t j = i + 1;
            while (j < n && in_set("/!?", s[j])) j++;
            if (!emit(i, j, N_GUI_TOKEN_PUNCT)) return;
            size_t k = j;
            while (k < n && tag_name_char(s[k])) k++;
            if (!emit(j, k, N_GUI_TOKEN_KEY)) return;
            // inside the tag up to its '>' (a tag left open ends with its line)
            for (i = k; i < n;) {
                if (s[i] == '>') {
                    if (!emit(i, i + 1, N_GUI_TOKEN_PUNCT)) return;
                    i++;
                    break;
                }
                int role;
                const size_t e = value_token(s, n, i, "\"'>", &role);
                if (!emit(i, e, role)) return;
                i = e;
            }
        } else {
            const char *lt = static_cast<const char *>(memchr(s + i, '<', n - i));
            const size_t j = lt ? static_cast<size_t>(lt - s) : n;
            if (!emit(i, j, N_GUI_TOKEN_TEXT)) return;
            i = j;
        }
    }
}

/* ---- YAML ---- */

// The colon that ends a key: the first ':' followed by a space or the line's
// end, outside quotes and before any '#'; N when there is none.
size_t yaml_key_colon(const char *s, size_t n, size_t i) {
    while (i < n) {
        if (s[i] == '"' || s[i] == '\'') {
            i = quoted_end(s, n, i, false);
            continue;
        }
        if (s[i] == '#') return n;
        if (s[i] == ':' && (i + 1 == n || s[i + 1] == ' ')) return i;
        i++;
    }
    return n;
}

void tok_yaml(const char *s, size_t n, Emit &emit) {
    size_t i = 0;
    while (i < n && (s[i] == ' ' || s[i] == '\t')) i++;
    if (!emit(0, i, N_GUI_TOKEN_TEXT)) return;
    while (i < n && s[i] == '-' && (i + 1 == n || s[i + 1] == ' ')) {
        if (!emit(i, i + 1, N_GUI_TOKEN_PUNCT) || !emit(i + 1, i + 2 < n ? i + 2 : n, N_GUI_TOKEN_TEXT)) return;
        i = i + 2 < n ? i + 2 : n;
    }
    if (i < n && s[i] == '#') {
        emit(i, n, N_GUI_TOKEN_PUNCT);
        return;
    }
    const size_t colon = yaml_key_colon(s, n, i);
    if (colon < n) {
        if (!emit(i, colon, N_GUI_TOKEN_KEY) || !emit(colon, colon + 1, N_GUI_TOKEN_PUNCT)) return;
        i = colon + 1;
    }
    while (i < n) {
        if (s[i] == '#') {
            emit(i, n, N_GUI_TOKEN_PUNCT);
            return;
        }
        int role;
        const size_t j = value_token(s, n, i, "\"'#", &role);
        if (!emit(i, j, role)) return;
        i = j;
    }
}

/* ---- JavaScript ---- */

constexpr const char *JS_KEYWORDS[] = {
    "async", "await", "break", "case", "catch", "class", "const", "continue", "debugger", "default", "delete",
    "do", "else", "export", "extends", "false", "finally", "for", "function", "if", "import", "in",
    "instanceof", "let", "new", "null", "of", "return", "static", "super", "switch", "this", "throw",
    "true", "try", "typeof", "undefined", "var", "void", "while", "with", "yield"};
static_assert(sizeof JS_KEYWORDS / sizeof *JS_KEYWORDS == 42);
// After one of these words a '/' starts a regular expression, not a division.
constexpr const char *JS_REGEX_PREFIX[] = {"await", "case", "delete", "do", "else", "in", "instanceof",
                                           "new", "of", "return", "throw", "typeof", "void", "yield"};
static_assert(sizeof JS_REGEX_PREFIX / sizeof *JS_REGEX_PREFIX == 14);
constexpr const char *JS_REGEX_AFTER = "(,=:[!&|?;{}<>+-*%~^";

template <size_t N> bool listed(const char *const (&words)[N], const char *w, size_t n) {
    for (const char *k : words)
        if (strlen(k) == n && memcmp(k, w, n) == 0) return true;
    return false;
}

bool word_start(char c) { return letter(c) || c == '$' || c == '_'; }

// From a '/' at I that opens a regular expression: to its closing '/' and
// the flags after it, or to the line's end.
size_t regex_end(const char *s, size_t n, size_t i) {
    bool in_class = false;
    size_t j = i + 1;
    while (j < n) {
        const char c = s[j];
        if (c == '\\') {
            j += 2;
            continue;
        }
        if (c == '/' && !in_class) break;
        if (c == '[') in_class = true;
        else if (c == ']') in_class = false;
        j++;
    }
    if (j >= n) return n;
    for (j++; j < n && letter(s[j]);) j++;
    return j;
}

void tok_js(const char *s, size_t n, Emit &emit) {
    char prev = '\0';         // last byte of the last token other than blanks; none at the line's start
    bool prev_prefix = false;  // that token was a regex-prefix word
    for (size_t i = 0; i < n;) {
        const char c = s[i], d = i + 1 < n ? s[i + 1] : '\0';
        size_t j = i + 1;
        int role = N_GUI_TOKEN_TEXT;
        bool prefix = false;
        if (c == '/' && d == '/') {
            j = n;
            role = N_GUI_TOKEN_PUNCT;
        } else if (c == '/' && d == '*') {
            const size_t e = find(s, n, i + 2, "*/");
            j = e < n ? e + 2 : n;
            role = N_GUI_TOKEN_PUNCT;
        } else if (c == '"' || c == '\'' || c == '`') {
            j = quoted_end(s, n, i, true);
            role = N_GUI_TOKEN_STRING;
        } else if (word_start(c)) {
            while (j < n && (word_start(s[j]) || digit(s[j]))) j++;
            if (listed(JS_KEYWORDS, s + i, j - i)) role = N_GUI_TOKEN_KEY;
            prefix = listed(JS_REGEX_PREFIX, s + i, j - i);
        } else if (digit(c)) {
            while (j < n && (letter(s[j]) || digit(s[j]) || s[j] == '.')) j++;
            role = N_GUI_TOKEN_KEY;
        } else if (in_set("(),:;[]{}", c)) {
            role = N_GUI_TOKEN_PUNCT;
        } else if (c == ' ' || c == '\t') {
            while (j < n && (s[j] == ' ' || s[j] == '\t')) j++;
            if (!emit(i, j, role)) return;
            i = j;
            continue;  // blanks leave what came before them in charge of the next '/'
        } else if (c == '/' && (prev == '\0' || prev_prefix || in_set(JS_REGEX_AFTER, prev))) {
            j = regex_end(s, n, i);
            role = N_GUI_TOKEN_STRING;
        } else {
            // a division, an operator, or any other character, whole
            j = i + n_gui_utf8_char(s + i, n - i);
        }
        if (j > n) j = n;
        if (!emit(i, j, role)) return;
        prev = s[j - 1];
        prev_prefix = prefix;
        i = j;
    }
}

/* ---- unified diff ---- */

int diff_role(const char *s, size_t n) {
    if (n >= 2 && s[0] == '@' && s[1] == '@') return N_GUI_TOKEN_HUNK;
    if (n >= 1 && s[0] == '+') return N_GUI_TOKEN_ADDED;
    if (n >= 1 && s[0] == '-') return N_GUI_TOKEN_REMOVED;
    return N_GUI_TOKEN_TEXT;
}

}  // namespace

void n_gui_syntax_tokens(int mode, const char *line, size_t len, int line_index, int header_end, N_GUI_TOKEN_CB cb,
                         void *user) {
    if (!line || !cb || len == 0) return;
    Emit emit{cb, user};
    switch (mode) {
    case N_GUI_SYNTAX_HEADERS: tok_headers(line, len, line_index, header_end, emit); break;
    case N_GUI_SYNTAX_JSON: tok_json(line, len, emit); break;
    case N_GUI_SYNTAX_XML: tok_xml(line, len, emit); break;
    case N_GUI_SYNTAX_YAML: tok_yaml(line, len, emit); break;
    case N_GUI_SYNTAX_JS: tok_js(line, len, emit); break;
    case N_GUI_SYNTAX_DIFF: emit(0, len, diff_role(line, len)); break;
    default: emit(0, len, N_GUI_TOKEN_TEXT); break;
    }
}

ALLEGRO_COLOR n_gui_syntax_colour(const N_GUI_THEME *theme, int role) {
    switch (role) {
    case N_GUI_TOKEN_STRING: return theme->text_active;
    case N_GUI_TOKEN_PUNCT: return theme->border_hover;
    case N_GUI_TOKEN_KEY: return theme->border_active;
    case N_GUI_TOKEN_HUNK: return al_map_rgb(96, 148, 200);
    case N_GUI_TOKEN_ADDED: return al_map_rgb(64, 160, 72);
    case N_GUI_TOKEN_REMOVED: return al_map_rgb(200, 72, 72);
    default: return theme->text_normal;
    }
}
