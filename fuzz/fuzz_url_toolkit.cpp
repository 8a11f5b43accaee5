// The URL toolkit over any two texts (split at the first zero byte): parse,
// build, canonicalise and resolve. Canonicalising twice changes nothing; a
// record holds at most 64 pairs and a path that starts with "/"; normalising
// a path twice changes nothing either, also when it is cut to a small buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_fixed.h"
#include "n_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *raw = reinterpret_cast<const char *>(data);
    const char *zero = static_cast<const char *>(memchr(raw, 0, size));
    std::string a(raw, zero ? (size_t)(zero - raw) : size);
    std::string b = zero ? std::string(zero + 1, strnlen(zero + 1, size - (size_t)(zero - raw) - 1)) : "";

    N_URL *u = n_url_parse(a.c_str());
    fuzz_check(u && u->scheme && u->host && u->path && u->path[0] == '/');
    fuzz_check(u->nb_params >= 0 && u->nb_params <= N_URL_MAX_PARAMS);
    N_STR *built = n_url_build(u);
    fuzz_check(built != nullptr);
    N_STR *c1 = n_url_canonicalize(u);
    fuzz_check(c1 != nullptr);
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
    char path[64];
    _n_url_normalize_path(b.c_str(), path, sizeof path);
    char again[64];
    _n_url_normalize_path(path, again, sizeof again);
    fuzz_check(path[0] == '/' && strcmp(path, again) == 0);
    return 0;
}
