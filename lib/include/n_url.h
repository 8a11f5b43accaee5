// General URL toolkit: a permissive record parser, a builder, a canonical
// form, percent-encoding and decoding, and the resolution of a reference
// against a base (a simplified form of RFC 3986 section 5: fragments are
// dropped, no user-info, no bracketed IPv6). Unlike n_url_safe, which guards
// what a message may fetch, this accepts any scheme and never fails on odd
// input, only for lack of memory. Results: new records and strings that the
// caller frees (n_url_free, free_nstr), null on failure or a null argument.
#pragma once

#include "n_str.h"

#include <cstddef>

constexpr int    N_URL_MAX_PARAMS = 64;        // query pairs kept; further pieces ignored
constexpr size_t N_URL_PATH_SEGMENTS_MAX = 256;
constexpr size_t N_URL_SCHEME_CANON_MAX = 15;
constexpr size_t N_URL_HOST_CANON_MAX = 255;
constexpr size_t N_URL_CANON_PATH_BUF = 2048;
constexpr size_t N_URL_RESOLVE_PATH_BUF = 4096;
constexpr size_t N_URL_AUTHORITY_MAX = 299;

struct N_URL_PARAM {
    char *key;    // as written, not decoded
    char *value;  // empty when the piece has no "="
};

struct N_URL {
    char *scheme;   // before the first "://"; "http" when there is none
    char *host;     // as written, may be empty
    int port;       // 0 when absent; not range-checked
    char *path;     // "/" when absent
    char *query;    // after the first "?", fragment included; null without "?"
    N_URL_PARAM params[N_URL_MAX_PARAMS];
    int nb_params;
};

[[nodiscard]] N_URL *n_url_parse(const char *url);
[[nodiscard]] N_STR *n_url_build(const N_URL *url);             // default ports (443 https, 80 other) left out
[[nodiscard]] N_STR *n_url_canonicalize(const N_URL *url);      // lower-case scheme and host, normalised path
[[nodiscard]] N_STR *n_url_canonicalize_string(const char *url);
[[nodiscard]] N_STR *n_url_encode(const char *str);             // all but A-Z a-z 0-9 - . _ ~ as %XX
[[nodiscard]] N_STR *n_url_decode(const char *str);             // %XX (either case) and "+" as a space; a bad "%" stays
[[nodiscard]] N_STR *n_url_resolve(const char *base, const char *reference);  // a null reference counts as empty
void   n_url_free(N_URL **url);                                 // nulls *url
// "." and ".." resolved, runs of "/" collapsed, at most 256 segments. Only
// whole segments are written: a cut never leaves a partial segment (such as
// a lone ".") that a second pass would change.
void   _n_url_normalize_path(const char *path, char *dst, size_t dst_size);
