// Multipart bodies, two ways chosen by the first byte. Even: the bytes after
// a boundary line are parsed as a body (every part's fields are
// zero-terminated texts, the data lies within the body), and again with a
// limit of parts taken from the first byte, which refuses the body exactly
// when it holds more parts. Odd: parts are made from the bytes, built and
// parsed again, and parse(build(x)) = x: names and file names exactly, types
// with their line ends escaped and their outer blanks trimmed; or the build is
// refused, exactly when the boundary holds a line end or the data would read
// as a delimiter.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_fixed.h"
#include "n_http_multipart.h"

namespace {

struct Reader {
    const uint8_t *p;
    size_t n;
    std::string take(size_t max) {
        if (!n) return "";
        size_t len = p[0] % (max + 1);
        p++, n--;
        if (len > n) len = n;
        std::string s(reinterpret_cast<const char *>(p), len);
        p += len, n -= len;
        return s;
    }
};

std::string line_ends_escaped(const std::string &s) {
    std::string o;
    for (char c : s) {
        if (c == '\r') o += "%0D";
        else if (c == '\n') o += "%0A";
        else o += c;
    }
    return o;
}

std::string trimmed(const std::string &s) {
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// A text the builder can carry: no zero byte (it is a C string) and no
// bytes the parser reads as the end of a header line's value.
std::string clean(std::string s) {
    std::string o;
    for (char c : s)
        if (c != '\0') o += c;
    return o;
}

void check_parts(LIST *l, size_t body_len) {
    for (LIST_NODE *n = l->start; n; n = n->next) {
        auto *p = static_cast<N_HTTP_MULTIPART_PART *>(n->ptr);
        fuzz_check(p && p->name && p->filename && p->content_type && p->data && p->data->data);
        fuzz_check(p->data->written <= body_len && p->data->data[p->data->written] == '\0');
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    Reader r{data + 1, size - 1};
    std::string boundary = clean(r.take(80));
    if (boundary.empty()) boundary = "B";
    if (!(data[0] & 1)) {
        N_STR body{const_cast<char *>(reinterpret_cast<const char *>(r.p)), r.n + 1, r.n};
        LIST *l = n_http_parse_multipart(&body, boundary.c_str());
        fuzz_check(l != nullptr);
        check_parts(l, r.n);
        size_t max_parts = data[0] >> 5;
        LIST *capped = n_http_parse_multipart_ex(&body, boundary.c_str(), max_parts);
        fuzz_check(l->item_count > max_parts ? capped == nullptr : capped && capped->item_count == l->item_count);
        n_http_multipart_free(&capped);
        n_http_multipart_free(&l);
        fuzz_check(l == nullptr);
        char b[300];
        std::string ct(reinterpret_cast<const char *>(r.p), r.n);
        ct = clean(ct);
        if (n_http_multipart_boundary(ct.c_str(), b, sizeof b) == 0) fuzz_check(b[0] && strlen(b) < sizeof b);
        return 0;
    }

    struct Want {
        std::string name, filename, type, data;
    };
    std::vector<Want> want;
    LIST *parts = new_generic_list(0);
    fuzz_check(parts != nullptr);
    // The builder refuses a boundary with a line end, and data in which "--"
    // and the boundary start a line (at its start, after CR or LF), where a
    // parser, ours or a lenient one, would read a delimiter.
    bool refused = boundary.find_first_of("\r\n") != std::string::npos;
    const std::string dashes = "--" + boundary;
    while (r.n && want.size() < 8) {
        Want w{clean(r.take(20)), clean(r.take(20)), clean(r.take(20)), r.take(200)};
        for (size_t at = w.data.find(dashes); at != std::string::npos && !refused; at = w.data.find(dashes, at + 1))
            refused = at == 0 || w.data[at - 1] == '\r' || w.data[at - 1] == '\n';
        auto *p = static_cast<N_HTTP_MULTIPART_PART *>(calloc(1, sizeof(N_HTTP_MULTIPART_PART)));
        p->name = strdup(w.name.c_str());
        p->filename = strdup(w.filename.c_str());
        p->content_type = strdup(w.type.c_str());
        p->data = nullptr;
        if (char_to_nstr_ex(w.data.data(), w.data.size(), &p->data) != 1) p->data = new_nstr(1);
        list_push(parts, p, [](void *v) {
            auto *q = static_cast<N_HTTP_MULTIPART_PART *>(v);
            mp_part_free(&q);
        });
        want.push_back(w);
    }
    N_STR *built = n_http_build_multipart(parts, boundary.c_str());
    fuzz_check((built == nullptr) == refused);
    if (refused) {
        list_destroy(&parts);
        return 0;
    }
    LIST *back = n_http_parse_multipart(built, boundary.c_str());
    fuzz_check(back && back->item_count == want.size());
    size_t i = 0;
    for (LIST_NODE *n = back->start; n; n = n->next, i++) {
        auto *p = static_cast<N_HTTP_MULTIPART_PART *>(n->ptr);
        fuzz_check(want[i].name == p->name);
        fuzz_check(want[i].filename == p->filename);
        fuzz_check(trimmed(line_ends_escaped(want[i].type)) == p->content_type);
        fuzz_check(std::string(p->data->data, p->data->written) == want[i].data);
    }
    n_http_multipart_free(&back);
    free_nstr(&built);
    list_destroy(&parts);
    return 0;
}
