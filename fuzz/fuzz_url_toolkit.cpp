// The URL toolkit over any two texts (split at the first zero byte): parse,
// build, canonicalise and resolve. A parsed scheme is a scheme, the host and
// user-info hold nothing that ends an authority and the host no "@";
// canonicalising twice changes nothing and the canonical path is the whole
// normalised path; a record holds at most 64 pairs and a path that starts
// with "/"; normalising a path twice changes nothing either, also when it is
// cut to a small buffer, and a cut says so and keeps a prefix of whole
// segments.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_fixed.h"
#include "n_url.h"

namespace {

bool is_scheme(const char *s) {
    if (!isalpha((unsigned char)s[0])) return false;
    for (; *s; s++)
        if (!isalnum((unsigned char)*s) && !strchr("+-.", *s)) return false;
    return true;
}

std::string normalized(const char *path, size_t room, int *whole = nullptr) {
    std::string out(room, '\0');
    int w = _n_url_normalize_path(path, out.data(), out.size());
    out.resize(strlen(out.c_str()));
    fuzz_check(w == 1 || room < strlen(path) + 2);
    if (whole) *whole = w;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *raw = reinterpret_cast<const char *>(data);
    const char *zero = static_cast<const char *>(memchr(raw, 0, size));
    std::string a(raw, zero ? (size_t)(zero - raw) : size);
    std::string b = zero ? std::string(zero + 1, strnlen(zero + 1, size - (size_t)(zero - raw) - 1)) : "";

    N_URL *u = n_url_parse(a.c_str());
    fuzz_check(u && u->scheme && u->host && u->path && u->path[0] == '/');
    fuzz_check(is_scheme(u->scheme));
    fuzz_check(!strpbrk(u->host, "@/?#") && (!u->userinfo || !strpbrk(u->userinfo, "/?#")));
    fuzz_check(u->nb_params >= 0 && u->nb_params <= N_URL_MAX_PARAMS);
    N_STR *built = n_url_build(u);
    fuzz_check(built != nullptr);
    N_STR *c1 = n_url_canonicalize(u);
    fuzz_check(c1 != nullptr);
    std::string path = normalized(u->path, strlen(u->path) + 2);
    fuzz_check(strstr(c1->data, path.c_str()) != nullptr);
    N_STR *c2 = n_url_canonicalize_string(c1->data);
    fuzz_check(c2 && strcmp(c1->data, c2->data) == 0);
    free_nstr(&c1);
    free_nstr(&c2);
    free_nstr(&built);
    n_url_free(&u);
    fuzz_check(u == nullptr);

    N_STR *res = n_url_resolve(a.c_str(), b.c_str());
    fuzz_check(res != nullptr);
    free_nstr(&res);
    std::string full = normalized(b.c_str(), b.size() + 2);
    int whole = 0;
    std::string cut = normalized(b.c_str(), 64, &whole);
    fuzz_check(cut[0] == '/' && normalized(cut.c_str(), 64) == cut && (whole == 1) == (cut == full));
    fuzz_check(full.compare(0, cut.size(), cut) == 0 && (cut.size() == full.size() || full[cut.size()] == '/' || cut == "/"));
    return 0;
}
