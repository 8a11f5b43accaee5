// General URL toolkit: a permissive record parser, a builder, a canonical
// form, percent-encoding and decoding, and the resolution of a reference
// against a base (a simplified form of RFC 3986 section 5: fragments are
// dropped). Unlike n_url_safe, which guards what a message may fetch, this
// accepts any scheme and never fails on odd input, only for lack of memory;
// nothing is cut to a fixed size, so a result is never a silently different
// URL. Results: new records and strings that the caller frees (n_url_free,
// free_nstr), null on failure or a null argument.
#pragma once

#include "n_str.h"

#include <cstddef>

constexpr int N_URL_MAX_PARAMS = 64;  // query pairs kept; further pieces ignored

struct N_URL_PARAM {
    char *key;    // as written, not decoded
    char *value;  // empty when the piece has no "="
};

// The authority is what follows "://" up to "/", "?", "#" or the end. A
// scheme counts only when it is one: a letter, then letters, digits, "+", "-"
// or ".", right before "://"; so "/a?next=http://b/" is a path and a query.
// A fragment that comes before any "?" is not kept (one after it stays in the
// query): in the path, its "/" and ".." would pass for segments.
struct N_URL {
    char *scheme;    // "http" when there is none
    char *userinfo;  // before the authority's last "@", as written; null without "@"
    char *host;      // as written, may be empty; an IPv6 literal keeps its brackets
    int port;        // after ":" following the host; 0 when absent; not range-checked
    char *path;      // from "/" up to "?", "#" or the end; "/" when absent
    char *query;     // after the first "?", fragment included; null without "?"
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
// "." and ".." resolved (also spelt with %2e, as a server that decodes the
// path would read them), runs of "/" collapsed. 1 when the whole result was
// written; 0 when it did not fit in dst_size - 1 bytes (dst then holds the
// whole segments that fit, so a cut never leaves a partial segment such as a
// lone "." that a second pass would change), for a null dst, size 0 or lack
// of memory. The result is never longer than the path plus one byte.
[[nodiscard]] int _n_url_normalize_path(const char *path, char *dst, size_t dst_size);
