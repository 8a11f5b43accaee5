// Strict parser of an HTTP/1.0 or HTTP/1.1 request head as a server receives
// it: three methods, origin-form targets, no Transfer-Encoding, at most 64
// header fields in a head of at most 16384 bytes. It allocates nothing: the
// target and an Authorization value are copied into the record, every other
// field is recorded as offsets into the caller's buffer, which the lookups
// need again. Results of parsing: 0 complete and acceptable, 1 read more and
// call again with the longer buffer, 2 refused (answer 400 or close).
#pragma once

#include <cstddef>

constexpr int    N_HTTP_GET = 0;                  // N_HTTP_REQUEST::method
constexpr int    N_HTTP_POST = 1;
constexpr int    N_HTTP_HEAD = 2;
constexpr int    N_HTTP_ALLOW_GET = 1;            // bits of N_HTTP_REQUEST_OPTIONS::methods
constexpr int    N_HTTP_ALLOW_POST = 2;
constexpr int    N_HTTP_ALLOW_HEAD = 4;
constexpr int    N_HTTP_PARSE_DONE = 0;
constexpr int    N_HTTP_PARSE_MORE = 1;
constexpr int    N_HTTP_PARSE_REFUSED = 2;
constexpr size_t N_HTTP_HEAD_MAX = 16384;         // the blank line must come within this many bytes
constexpr size_t N_HTTP_TARGET_MAX = 2048;
constexpr size_t N_HTTP_AUTH_MAX = 256;
constexpr size_t N_HTTP_HEADERS_MAX = 64;
constexpr size_t N_HTTP_BODY_LIMIT = 0x40000000;  // 1 GiB: the largest max_body a caller may set
constexpr size_t N_HTTP_DEFAULT_MAX_BODY = 1048576;

struct N_HTTP_REQUEST_OPTIONS {
    int methods;        // N_HTTP_ALLOW_* bits; 0 is refused
    size_t max_body;    // largest Content-Length accepted, at most N_HTTP_BODY_LIMIT
    int require_host;   // 1: HTTP/1.1 needs exactly one Host, HTTP/1.0 at most one
};

struct N_HTTP_HEADER_FIELD {
    size_t name_offset, name_length;    // offsets from the start of the parsed buffer
    size_t value_offset, value_length;  // the value without surrounding blanks
};

struct N_HTTP_REQUEST {
    int method;                                   // N_HTTP_GET, N_HTTP_POST or N_HTTP_HEAD
    char target[N_HTTP_TARGET_MAX + 1];
    size_t content_length;                        // 0 when absent
    size_t head_length;                           // through the blank line that ends the head
    char authorization[N_HTTP_AUTH_MAX + 1];      // empty when absent
    int version;                                  // minor version: 0 or 1
    size_t header_count;
    N_HTTP_HEADER_FIELD headers[N_HTTP_HEADERS_MAX];  // in order of arrival
};

// Byte classes of a head, shared by everything that reads or writes one: a
// field name is token bytes; a field value holds no control byte but tab and
// no DEL (bytes of 0x80 and above are accepted).
bool n_http_token_char(unsigned char c);
bool n_http_field_value_char(unsigned char c);

// The record is zeroed first on every call; a null argument refuses (2).
[[nodiscard]] int n_http_request_parse_ex(const char *buf, size_t len, const N_HTTP_REQUEST_OPTIONS *options, N_HTTP_REQUEST *request);
[[nodiscard]] int n_http_request_parse(const char *buf, size_t len, N_HTTP_REQUEST *request);  // GET and POST, 1 MiB body, Host optional
// Lookups by name without regard to ASCII case, in `buf` as parsed. The value
// is not zero-terminated; *value_len is reset first and set when found.
const char *n_http_request_header(const N_HTTP_REQUEST *request, const char *buf, const char *name, size_t *value_len);
size_t      n_http_request_header_count(const N_HTTP_REQUEST *request, const char *buf, const char *name);  // 0 on a null argument
