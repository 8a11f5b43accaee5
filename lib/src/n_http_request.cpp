// Strict HTTP request-head parser (see n_http_request.h).
#include "n_http_request.h"

#include <cstring>
#include <strings.h>

// Token bytes for header names are letters, digits and the listed punctuation. The c != 0 test is
// needed because strchr finds the string's own terminator, so a zero byte would otherwise pass.
bool n_http_token_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Field values may hold visible ASCII, space, tab and any byte from 0x80 up. Other control bytes
// and DEL fail, so a lone CR or LF inside a value refuses the whole request.
bool n_http_field_value_char(unsigned char c) { return (c >= 0x20 || c == '\t') && c != 0x7F; }

namespace {

// The length test comes first, so the match is on the whole name ("host" does not match "hostx"),
// and strncasecmp never reads past n bytes of p, which need not be NUL-terminated.
bool name_is(const char *p, size_t n, const char *name) {
    return strlen(name) == n && strncasecmp(p, name, n) == 0;
}

// The first CR LF CR LF within the first `limit` bytes: the position after it, or 0.
size_t find_head_end(const char *buf, size_t limit) {
    // memchr jumps straight to the next CR, and i is moved onto it, so the loop's i++ resumes the
    // search just past that CR. For "GET / HTTP/1.0\r\n\r\n" the first CR is at 14, and 14 + 4
    // gives 18.
    for (size_t i = 0; i + 4 <= limit; i++) {
        const char *hit = static_cast<const char *>(memchr(buf + i, '\r', limit - i));
        if (!hit) return 0;
        i = (size_t)(hit - buf);
        if (i + 4 <= limit && hit[1] == '\n' && hit[2] == '\r' && hit[3] == '\n') return i + 4;
    }
    return 0;
}

// Each method's text carries its trailing space, so "GETX /" matches no entry. allow_bit is tested
// against options->methods, and method is what goes into the request.
struct Method {
    const char *text;
    size_t len;
    int allow_bit;
    int method;
};
constexpr Method kMethods[] = {
    {"GET ", 4, N_HTTP_ALLOW_GET, N_HTTP_GET},
    {"POST ", 5, N_HTTP_ALLOW_POST, N_HTTP_POST},
    {"HEAD ", 5, N_HTTP_ALLOW_HEAD, N_HTTP_HEAD},
};

// The request line [0, end): method, target and version. 0 or 2.
int parse_request_line(const char *buf, size_t end, const N_HTTP_REQUEST_OPTIONS *o, N_HTTP_REQUEST *r) {
    if (end <= 3) return N_HTTP_PARSE_REFUSED;
    size_t pos = 0;
    bool found = false;
    for (const Method &m : kMethods) {
        // end > m.len demands at least one byte after the method's space for the target.
        if (end > m.len && memcmp(buf, m.text, m.len) == 0) {
            // A method that is recognised but not allowed refuses at once instead of falling
            // through to "not found".
            if (!(o->methods & m.allow_bit)) return N_HTTP_PARSE_REFUSED;
            r->method = m.method;
            pos = m.len;
            found = true;
            break;
        }
    }
    if (!found) return N_HTTP_PARSE_REFUSED;
    size_t t0 = pos;
    while (pos < end && buf[pos] != ' ') {
        unsigned char c = (unsigned char)buf[pos];
        // Target bytes must be visible ASCII, and '#' is refused, so a request never carries a
        // fragment.
        if (c < 0x21 || c > 0x7E || c == '#') return N_HTTP_PARSE_REFUSED;
        pos++;
    }
    size_t tlen = pos - t0;
    // pos >= end means no space followed the target, so the version would be missing.
    if (tlen == 0 || buf[t0] != '/' || tlen > N_HTTP_TARGET_MAX || pos >= end) return N_HTTP_PARSE_REFUSED;
    pos++;
    // Exactly the 8 bytes "HTTP/1.x" must remain, so any trailing byte after the version refuses
    // the line.
    if (end - pos != 8 || memcmp(buf + pos, "HTTP/1.", 7) != 0) return N_HTTP_PARSE_REFUSED;
    char minor = buf[pos + 7];
    if (minor != '0' && minor != '1') return N_HTTP_PARSE_REFUSED;
    r->version = minor - '0';
    // The target is copied only after every check of the line has passed.
    memcpy(r->target, buf + t0, tlen);
    r->target[tlen] = '\0';
    return N_HTTP_PARSE_DONE;
}

}  // namespace

int n_http_request_parse_ex(const char *buf, size_t len, const N_HTTP_REQUEST_OPTIONS *options, N_HTTP_REQUEST *request) {
    if (!buf || !options || !request) return N_HTTP_PARSE_REFUSED;
    // The request is zeroed up front, so even a refusal or a MORE result leaves no stale fields
    // and header_count starts at 0.
    memset(request, 0, sizeof *request);
    if (options->methods == 0 || options->max_body > N_HTTP_BODY_LIMIT) return N_HTTP_PARSE_REFUSED;
    if (len <= 3) return N_HTTP_PARSE_MORE;
    size_t limit = len < N_HTTP_HEAD_MAX ? len : N_HTTP_HEAD_MAX;
    size_t head_end = find_head_end(buf, limit);
    // With no blank line found, a buffer shorter than N_HTTP_HEAD_MAX may still complete and gets
    // MORE. One that already holds the maximum is too long a head and is refused.
    if (head_end == 0) return len < N_HTTP_HEAD_MAX ? N_HTTP_PARSE_MORE : N_HTTP_PARSE_REFUSED;
    // head_length is where the body would begin in buf.
    request->head_length = head_end;

    // The blank line guarantees a CR LF here.
    const char *line_end = static_cast<const char *>(memchr(buf, '\r', head_end));
    size_t rl_end = (size_t)(line_end - buf);
    if (buf[rl_end + 1] != '\n') return N_HTTP_PARSE_REFUSED;
    if (parse_request_line(buf, rl_end, options, request) != N_HTTP_PARSE_DONE) return N_HTTP_PARSE_REFUSED;

    size_t hosts = 0;
    bool have_length = false;
    size_t pos = rl_end + 2;
    // head_end - 2 is the blank line's CR LF. Each pass consumes one header line ending in CR LF,
    // so the loop stops when it reaches the blank line.
    while (pos < head_end - 2) {
        // Every line up to the blank one ends in CR LF; a CR alone is a control byte.
        const char *cr = static_cast<const char *>(memchr(buf + pos, '\r', head_end - pos));
        size_t end = (size_t)(cr - buf);
        if (buf[end + 1] != '\n') return N_HTTP_PARSE_REFUSED;
        // The cap is checked before a field is stored, so headers never overruns.
        if (request->header_count == N_HTTP_HEADERS_MAX) return N_HTTP_PARSE_REFUSED;
        size_t colon = pos;
        while (colon < end && buf[colon] != ':') {
            if (!n_http_token_char((unsigned char)buf[colon])) return N_HTTP_PARSE_REFUSED;
            colon++;
        }
        if (colon == end || colon == pos) return N_HTTP_PARSE_REFUSED;
        size_t v0 = colon + 1, v1 = end;
        while (v0 < v1 && (buf[v0] == ' ' || buf[v0] == '\t')) v0++;
        while (v1 > v0 && (buf[v1 - 1] == ' ' || buf[v1 - 1] == '\t')) v1--;
        for (size_t i = v0; i < v1; i++)
            if (!n_http_field_value_char((unsigned char)buf[i])) return N_HTTP_PARSE_REFUSED;
        N_HTTP_HEADER_FIELD &f = request->headers[request->header_count++];
        // Fields hold offsets into buf, not copies. buf must therefore stay unchanged for
        // n_http_request_header and n_http_request_header_count.
        f = {pos, colon - pos, v0, v1 - v0};
        const char *name = buf + pos;
        size_t nlen = colon - pos, vlen = v1 - v0;
        if (name_is(name, nlen, "host")) {
            hosts++;
        } else if (name_is(name, nlen, "transfer-encoding")) {
            // Transfer-Encoding is refused outright, so a body's length comes only from
            // Content-Length.
            return N_HTTP_PARSE_REFUSED;
        } else if (name_is(name, nlen, "content-length")) {
            if (have_length || vlen == 0) return N_HTTP_PARSE_REFUSED;
            size_t value = 0;
            for (size_t i = v0; i < v1; i++) {
                unsigned char c = (unsigned char)buf[i];
                if (c < '0' || c > '9') return N_HTTP_PARSE_REFUSED;
                // checked at every digit: the bound (at most 1 GiB) keeps the sum far from overflow
                value = value * 10 + (size_t)(c - '0');
                // With max_body 1000, "1001" passes three digits and then refuses at the fourth,
                // when value reaches 1001.
                if (value > options->max_body) return N_HTTP_PARSE_REFUSED;
            }
            request->content_length = value;
            have_length = true;
        } else if (name_is(name, nlen, "authorization")) {
            // A second non-empty Authorization header is refused, as is a value longer than
            // N_HTTP_AUTH_MAX.
            if (request->authorization[0] != '\0' || vlen > N_HTTP_AUTH_MAX) return N_HTTP_PARSE_REFUSED;
            memcpy(request->authorization, buf + v0, vlen);
            request->authorization[vlen] = '\0';
        }
        pos = end + 2;
    }

    if (!options->require_host) return N_HTTP_PARSE_DONE;
    if (hosts > 1) return N_HTTP_PARSE_REFUSED;
    if (hosts == 1) return N_HTTP_PARSE_DONE;
    // When a Host header is required and none came, HTTP/1.1 is refused and HTTP/1.0 is accepted.
    return request->version == 1 ? N_HTTP_PARSE_REFUSED : N_HTTP_PARSE_DONE;
}

int n_http_request_parse(const char *buf, size_t len, N_HTTP_REQUEST *request) {
    // The defaults allow GET and POST, use N_HTTP_DEFAULT_MAX_BODY, and set the third field to 0,
    // so no Host is demanded.
    const N_HTTP_REQUEST_OPTIONS defaults = {N_HTTP_ALLOW_GET | N_HTTP_ALLOW_POST, N_HTTP_DEFAULT_MAX_BODY, 0};
    return n_http_request_parse_ex(buf, len, &defaults, request);
}

// This returns the first field whose name matches, without regard to case. The value points into
// buf, is not NUL-terminated, and its length goes to *value_len.
const char *n_http_request_header(const N_HTTP_REQUEST *request, const char *buf, const char *name, size_t *value_len) {
    if (value_len) *value_len = 0;
    if (!request || !buf || !name || !value_len) return nullptr;
    // header_count is clamped to the array's size before indexing.
    size_t count = request->header_count < N_HTTP_HEADERS_MAX ? request->header_count : N_HTTP_HEADERS_MAX;
    for (size_t i = 0; i < count; i++) {
        const N_HTTP_HEADER_FIELD &f = request->headers[i];
        if (name_is(buf + f.name_offset, f.name_length, name)) {
            *value_len = f.value_length;
            return buf + f.value_offset;
        }
    }
    return nullptr;
}

// This counts every field with the name, which lets a caller spot repeated headers.
size_t n_http_request_header_count(const N_HTTP_REQUEST *request, const char *buf, const char *name) {
    if (!request || !buf || !name) return 0;
    size_t count = request->header_count < N_HTTP_HEADERS_MAX ? request->header_count : N_HTTP_HEADERS_MAX;
    size_t n = 0;
    for (size_t i = 0; i < count; i++) {
        const N_HTTP_HEADER_FIELD &f = request->headers[i];
        if (name_is(buf + f.name_offset, f.name_length, name)) n++;
    }
    return n;
}
