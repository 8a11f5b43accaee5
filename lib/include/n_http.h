// Stateless HTTP/1.1 helpers for programs that speak HTTP over the library's
// connections: status texts and classes, a content type from a file name, the
// HTTP date, a response head with its body, percent-encoding and decoding,
// quick extraction of method, target, content type, length and body from a
// raw request text, form-data into a hash table, and inflation of gzip,
// deflate and zlib bodies with an output cap. Results: 1 success / 0 failure
// for the netw_ functions, 0 / -1 for n_http_decompress_body and
// n_http_inflate; new texts and strings belong to the caller (free, free_nstr);
// static texts are never freed.
#pragma once

#include "n_str.h"

#include <cstddef>

struct HASH_TABLE;

constexpr size_t N_HTTP_CTYPE_MAX = 255;            // NETW_HTTP_INFO::content_type, terminator excluded
constexpr size_t N_HTTP_CTYPE_NAME_MAX = 1023;      // bytes of a name netw_guess_http_content_type looks at
constexpr size_t N_HTTP_DATE_BUF = 128;
constexpr size_t N_HTTP_INFLATE_MAX = 64u << 20;    // default output cap: a small bomb must not take gigabytes
constexpr size_t N_HTTP_INFLATE_MIN_BUF = 4096;
constexpr size_t N_HTTP_CODINGS_MAX = 4;            // codings of one Content-Encoding list undone, identity aside
constexpr size_t N_HTTP_POST_TABLE_SIZE = 32;

struct NETW_HTTP_INFO {
    char content_type[N_HTTP_CTYPE_MAX + 1];  // "text/plain" when the request has none
    size_t content_length;                    // as claimed; 0 absent; SIZE_MAX when not a number or out of range
    char *body;                               // copy of the body bytes present (at most content_length), or null
    char *type;                               // the method, or null
};

// Status texts and classes. Classes take the code as unsigned: negative codes are in none.
const char *netw_get_http_status_message(int status_code);   // 200 "OK", 204, 304, 404, 500; else "Unknown"
int    n_http_status_class(int code);                         // code / 100 for 100..599, else 0
int    n_http_status_valid(int code);                         // 1 for the three digits a status line holds (100..999)
int    n_http_status_is_informational(int code);
int    n_http_status_is_success(int code);
int    n_http_status_is_redirect(int code);
int    n_http_status_is_client_error(int code);
int    n_http_status_is_server_error(int code);

const char *netw_guess_http_content_type(const char *url);   // by the last dot before "?"; "unknown"; null for null
int    netw_get_http_date(char *buffer, size_t buffer_size);  // now, UTC, "%a, %d %b %Y %H:%M:%S GMT"
// Complete response in *http_response (created when null, content replaced
// otherwise); body may be null. Every text argument is required. The texts
// go into the head as given, so they must keep it whole: server_name and
// content_type are field values (n_http_field_value_ok), additional_headers
// zero or more whole field lines (n_http_field_lines_ok), the status three
// digits; otherwise 0 with an error logged, *http_response unchanged.
int    netw_build_http_response(N_STR **http_response, int status_code, const char *server_name, const char *content_type,
                                const char *additional_headers, N_STR *body);

// Texts for a head: a field value has no control byte but tab and no DEL (so
// no CR or LF); field lines are "name: value" CR LF, repeated, with a token
// name right before the colon (an empty text is no lines). False for null.
bool   n_http_field_value_ok(const char *value);
bool   n_http_field_lines_ok(const char *lines);

// Percent-encoding: the unreserved bytes of RFC 3986 stand, the rest as %XX.
size_t netw_calculate_urlencoded_size(const char *str, size_t len);  // terminator not counted; 0 for null or 0
[[nodiscard]] char *netw_urlencode(const char *str, size_t len);
[[nodiscard]] char *netw_urldecode(const char *str);                 // "+" a space; a bad "%" stays

// Raw request texts. netw_extract_http_info reads Content-Type and
// Content-Length only from the field lines of the head (names in any case),
// never from the request line or the body after the blank line.
[[nodiscard]] char *netw_extract_http_request_type(const char *request);  // before the first space; null without one
NETW_HTTP_INFO netw_extract_http_info(const char *request);
int    netw_info_destroy(NETW_HTTP_INFO *info);              // frees body and type and nulls them; 1
int    netw_get_url_from_http_request(const char *request, char *url, size_t size);  // url "/" first; 0 with fewer than two spaces
[[nodiscard]] HASH_TABLE *netw_parse_post_data(const char *post_data);  // key as written, value decoded; pieces without "=" or key skipped

// Body decoding. *out is set to null first and written only on success; the
// output is capped (N_HTTP_INFLATE_MAX, or max_out in the _ex forms): a
// stream that inflates past the cap fails. The encoding is a comma list of
// codings in the order applied, each a whole item named in any case: "gzip"
// (or "x-gzip") and "deflate" (raw, else zlib) are undone, the last first,
// "identity" and empty items skipped; a list naming any other coding leaves
// the body as it came (a copy); more than N_HTTP_CODINGS_MAX codings fail.
// A gzip stream may hold several members, all inflated (also when the bits
// ask for auto-detection, which never takes a zlib stream for a member);
// bytes after the end of the stream that are no member fail.
int    n_http_decompress_body(N_STR *body, const char *content_encoding, N_STR **out);  // a null encoding counts as none
int    n_http_decompress_body_ex(N_STR *body, const char *content_encoding, N_STR **out, size_t max_out);
int    n_http_inflate(const char *data, size_t len, int window_bits, N_STR **out);     // 31 gzip, -15 raw, 15 zlib
int    n_http_inflate_ex(const char *data, size_t len, int window_bits, N_STR **out, size_t max_out);
