// HTTP helpers (see n_http.h).
#include "n_http.h"

#include "n_hash.h"
#include "n_http_request.h"
#include "n_log.h"
#include "n_time.h"
#include "n_url.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <zlib.h>

/* ---- status texts and classes ---- */

const char *netw_get_http_status_message(int status_code) {
    switch (status_code) {
    case 200: return "OK";
    case 204: return "No Content";
    case 304: return "Not Modified";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Unknown";
    }
}

int n_http_status_class(int code) {
    unsigned c = (unsigned)code;
    return (c >= 100 && c <= 599) ? (int)(c / 100) : 0;
}
int n_http_status_valid(int code) { return code >= 100 && code <= 999; }
int n_http_status_is_informational(int code) { return n_http_status_class(code) == 1; }
int n_http_status_is_success(int code) { return n_http_status_class(code) == 2; }
int n_http_status_is_redirect(int code) { return n_http_status_class(code) == 3; }
int n_http_status_is_client_error(int code) { return n_http_status_class(code) == 4; }
int n_http_status_is_server_error(int code) { return n_http_status_class(code) == 5; }

/* ---- content types, dates, responses ---- */

const char *netw_guess_http_content_type(const char *url) {
    if (!url) return nullptr;
    static constexpr struct {
        const char *ending, *type;
    } kTypes[] = {
        {".html", "text/html"},        {".htm", "text/html"},        {".txt", "text/plain"},
        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},      {".png", "image/png"},
        {".gif", "image/gif"},         {".css", "text/css"},         {".js", "application/javascript"},
        {".json", "application/json"}, {".xml", "application/xml"},  {".pdf", "application/pdf"},
        {".zip", "application/zip"},   {".mp4", "video/mp4"},        {".mp3", "audio/mpeg"},
        {".wav", "audio/wav"},         {".ogg", "audio/ogg"},
    };
    size_t n = strnlen(url, N_HTTP_CTYPE_NAME_MAX);
    const char *q = static_cast<const char *>(memchr(url, '?', n));
    if (q) n = (size_t)(q - url);
    const char *dot = nullptr;
    for (size_t i = n; i > 0; i--) {
        if (url[i - 1] == '.') {
            dot = url + i - 1;
            break;
        }
    }
    if (!dot) return "unknown";
    size_t elen = n - (size_t)(dot - url);
    for (const auto &t : kTypes)
        if (strlen(t.ending) == elen && memcmp(dot, t.ending, elen) == 0) return t.type;
    return "unknown";
}

// The library's own HTTP date writer: its day and month names are fixed,
// where strftime's follow the process locale (which a GUI toolkit may set).
// The failure texts are the ones this function has always logged.
int netw_get_http_date(char *buffer, size_t buffer_size) {
    N_ASSERT(buffer, return 0);
    if (buffer_size < N_TIME_HTTP_DATE_SIZE) {
        n_log(LOG_ERR, "strftime failed: buffer too small");
        return 0;
    }
    if (!n_time_http_date((int64_t)time(nullptr), buffer, buffer_size)) {
        n_log(LOG_ERR, "gmtime_r returned NULL");
        return 0;
    }
    return 1;
}

bool n_http_field_value_ok(const char *value) {
    if (!value) return false;
    for (const char *p = value; *p; p++)
        if (!n_http_field_value_char((unsigned char)*p)) return false;
    return true;
}

bool n_http_field_lines_ok(const char *lines) {
    if (!lines) return false;
    for (const char *p = lines; *p;) {
        const char *name = p;
        while (n_http_token_char((unsigned char)*p)) p++;
        if (p == name || *p != ':') return false;
        for (p++; *p != '\r'; p++)
            if (!n_http_field_value_char((unsigned char)*p)) return false;  // also the end of the text
        if (p[1] != '\n') return false;
        p += 2;
    }
    return true;
}

int netw_build_http_response(N_STR **http_response, int status_code, const char *server_name, const char *content_type,
                             const char *additional_headers, N_STR *body) {
    N_ASSERT(http_response && server_name && content_type && additional_headers, return 0);
    // Everything given is pasted into the head: a line break there would end
    // a field early and let the text write fields or a body of its own.
    const char *refused = !n_http_status_valid(status_code)         ? "the status is not three digits"
                          : !n_http_field_value_ok(server_name)     ? "the server name holds a control byte"
                          : !n_http_field_value_ok(content_type)    ? "the content type holds a control byte"
                          : !n_http_field_lines_ok(additional_headers) ? "the additional headers are not whole \"name: value\" CR LF lines"
                                                                      : nullptr;
    if (refused) {
        n_log(LOG_ERR, "netw_build_http_response: %s", refused);
        return 0;
    }
    char date[N_HTTP_DATE_BUF];
    if (!netw_get_http_date(date, sizeof date)) return 0;
    const char *status = netw_get_http_status_message(status_code);
    bool has_body = body && body->data && body->written > 0;
    N_STR *out = nullptr;
    if (has_body) {
        if (!nstrprintf_ex(&out,
                           "HTTP/1.1 %d %s\r\nDate: %s\r\nServer: %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n%s"
                           "Connection: %s\r\n\r\n",
                           status_code, status, date, server_name, content_type, body->written, additional_headers,
                           "close") ||
            !nstrcat_bytes_ex(&out, body->data, body->written)) {
            if (out) free_nstr(&out);
            return 0;
        }
    } else if (!nstrprintf_ex(&out, "HTTP/1.1 %d %s\r\nDate: %s\r\nServer: %s\r\nContent-Length: 0\r\n%sConnection: %s\r\n\r\n",
                              status_code, status, date, server_name, additional_headers, "close")) {
        return 0;
    }
    // Built aside and swapped in, so a failure leaves the caller's string as it was.
    if (*http_response) free_nstr(http_response);
    *http_response = out;
    return 1;
}

/* ---- percent-encoding ---- */

size_t netw_calculate_urlencoded_size(const char *str, size_t len) {
    if (!str || len == 0) return 0;
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)str[i];
        n += (isalnum(c) && c < 0x80) || c == '-' || c == '.' || c == '_' || c == '~' ? 1 : 3;
    }
    return n;
}

// Hands over the buffer of a string the caller will free with free().
static char *adopt_data(N_STR *s) {
    if (!s) return nullptr;
    char *d = s->data;
    s->data = nullptr;
    free_nstr(&s);
    return d;
}

char *netw_urlencode(const char *str, size_t len) {
    if (!str) return nullptr;
    return adopt_data(n_str_url_encode_ex(str, len));
}

char *netw_urldecode(const char *str) { return adopt_data(n_url_decode(str)); }

/* ---- raw request texts ---- */

char *netw_extract_http_request_type(const char *request) {
    if (!request) return nullptr;
    const char *sp = strchr(request, ' ');
    if (!sp) return nullptr;
    return strndup(request, (size_t)(sp - request));
}

// A Content-Length value: blanks, then digits only up to the line end or
// blanks. Anything else (a sign, a letter, a number past SIZE_MAX) is
// refused rather than read as far as it goes.
static bool read_length(const char *p, size_t *value, const char **why) {
    while (*p == ' ' || *p == '\t') p++;
    size_t v = 0;
    const char *d0 = p;
    for (; *p >= '0' && *p <= '9'; p++) {
        unsigned digit = (unsigned)(*p - '0');
        if (v > (SIZE_MAX - digit) / 10) {
            *why = "out of range";
            return false;
        }
        v = v * 10 + digit;
    }
    while (*p == ' ' || *p == '\t') p++;
    if (p == d0 || (*p != '\0' && *p != '\r' && *p != '\n')) {
        *why = "not a decimal number";
        return false;
    }
    *value = v;
    return true;
}

// The value of the field `name` (without regard to ASCII case) among the
// field lines of the head [request, request + head_len): what follows its
// colon, or null. Only whole field lines count: the request line, other
// fields' names and values and the body never match.
static const char *find_field(const char *request, size_t head_len, const char *name) {
    const size_t nlen = strlen(name);
    const char *end = request + head_len;
    const char *p = static_cast<const char *>(memmem(request, head_len, "\r\n", 2));
    while (p) {
        p += 2;  // the start of a field line
        if ((size_t)(end - p) > nlen && strncasecmp(p, name, nlen) == 0 && p[nlen] == ':') return p + nlen + 1;
        p = static_cast<const char *>(memmem(p, (size_t)(end - p), "\r\n", 2));
    }
    return nullptr;
}

NETW_HTTP_INFO netw_extract_http_info(const char *request) {
    NETW_HTTP_INFO info;
    memset(&info, 0, sizeof info);
    if (!request) return info;
    info.type = netw_extract_http_request_type(request);

    // The head runs through the CR LF of its last field line; without a blank
    // line the whole text is head.
    const char *blank = strstr(request, "\r\n\r\n");
    const size_t head_len = blank ? (size_t)(blank - request) + 2 : strlen(request);

    const char *ct = find_field(request, head_len, "Content-Type");
    if (ct) {
        // Optional blanks after the colon: a value written without one keeps its first byte.
        const char *v = ct;
        while (*v == ' ' || *v == '\t') v++;
        const char *eol = strstr(v, "\r\n");
        if (eol) {
            size_t n = (size_t)(eol - v);
            if (n > N_HTTP_CTYPE_MAX) n = N_HTTP_CTYPE_MAX;
            memcpy(info.content_type, v, n);
            info.content_type[n] = '\0';
        }
    } else {
        strcpy(info.content_type, "text/plain");
    }

    const char *cl = find_field(request, head_len, "Content-Length");
    if (cl) {
        const char *why = "";
        if (!read_length(cl, &info.content_length, &why)) {
            n_log(LOG_ERR, "could not get content_length for request %p, returned %s", (const void *)request, why);
            info.content_length = SIZE_MAX;
            return info;
        }
    }
    if (blank && info.content_length != 0 && info.content_length != SIZE_MAX) {
        // Sized by what is present, never by the claim: a short request
        // claiming gigabytes costs no more than its own bytes.
        const char *b = blank + 4;
        size_t present = strnlen(b, info.content_length);
        info.body = static_cast<char *>(calloc(present + 1, 1));
        if (info.body) memcpy(info.body, b, present);
        else n_log(LOG_ERR, "could not allocate body of %zu bytes", present + 1);
    }
    return info;
}

int netw_info_destroy(NETW_HTTP_INFO *info) {
    if (!info) return 1;
    free(info->body);
    free(info->type);
    info->body = nullptr;
    info->type = nullptr;
    return 1;
}

int netw_get_url_from_http_request(const char *request, char *url, size_t size) {
    N_ASSERT(request && request[0] && url && size >= 2, return 0);
    strcpy(url, "/");
    const char *a = strchr(request, ' ');
    if (!a) return 0;
    const char *b = strchr(a + 1, ' ');
    if (!b) return 0;
    size_t n = (size_t)(b - a - 1);
    if (n > size - 1) n = size - 1;
    memcpy(url, a + 1, n);
    url[n] = '\0';
    return 1;
}

HASH_TABLE *netw_parse_post_data(const char *post_data) {
    if (!post_data) return nullptr;
    HASH_TABLE *table = new_ht(N_HTTP_POST_TABLE_SIZE);
    if (!table) return nullptr;
    const char *p = post_data;
    while (*p) {
        size_t n = strcspn(p, "&");
        const char *eq = static_cast<const char *>(memchr(p, '=', n));
        // The table refuses an empty key: such a piece is skipped like one
        // without "=", rather than losing the whole form.
        if (eq && eq > p) {
            size_t klen = (size_t)(eq - p);
            char *key = strndup(p, klen);
            char *raw = strndup(eq + 1, n - klen - 1);
            char *value = key && raw ? netw_urldecode(raw) : nullptr;
            bool ok = value && ht_put_string(table, key, value);
            free(key);
            free(raw);
            free(value);
            if (!ok) {
                destroy_ht(&table);
                return nullptr;
            }
        }
        p += n;
        if (*p == '&') p++;
    }
    return table;
}

/* ---- body decoding ---- */

namespace {

// Deflate never packs more than about 1032 bytes into one, so no stream of
// len bytes inflates past len times this: a bound on any size guess.
constexpr size_t kDeflateMostRatio = 1032;
// Without a size in the stream: text inflates to about this many times its
// packed size. A larger first guess was measured slower: a buffer past the
// allocator's reuse range comes as fresh pages, and faulting them in costs
// more than the one growth copy it saves.
constexpr size_t kInflateFirstRatio = 4;

// Whether a gzip member's two magic bytes stand at data[at].
bool gzip_magic_at(const char *data, size_t len, size_t at) {
    return at <= len && len - at >= 2 && (unsigned char)data[at] == 0x1f && (unsigned char)data[at + 1] == 0x8b;
}

// The first buffer size for inflating [data, data + len). A gzip stream ends
// with its size modulo 2^32 (ISIZE), which holds the whole output at once
// when it is true; it comes from outside, so it is only a guess, bounded by
// what deflate can reach and by the limit, and a wrong one costs a growth or
// a shrink, never a wrong result (zlib checks the size itself).
size_t inflate_first_guess(const char *data, size_t len, int window_bits, size_t limit) {
    const auto *u = reinterpret_cast<const unsigned char *>(data);
    size_t guess = len > SIZE_MAX / kInflateFirstRatio ? SIZE_MAX : len * kInflateFirstRatio;
    // 16 + w is gzip only, 32 + w either; an 18-byte minimum holds a header and trailer.
    if (window_bits > 15 && len >= 18 && gzip_magic_at(data, len, 0)) {
        size_t isize = (size_t)u[len - 4] | (size_t)u[len - 3] << 8 | (size_t)u[len - 2] << 16 | (size_t)u[len - 1] << 24;
        guess = isize + 1;  // one spare byte: the stream ends with room left
    }
    size_t most = len > SIZE_MAX / kDeflateMostRatio ? SIZE_MAX : len * kDeflateMostRatio;
    if (guess > most) guess = most;
    if (guess < N_HTTP_INFLATE_MIN_BUF) guess = N_HTTP_INFLATE_MIN_BUF;
    return guess < limit ? guess : limit;
}

}  // namespace

int n_http_inflate_ex(const char *data, size_t len, int window_bits, N_STR **out, size_t max_out) {
    if (out) *out = nullptr;
    if (!data || !out) return -1;
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    if (inflateInit2(&zs, window_bits) != Z_OK) return -1;
    // One byte past the cap lets "exactly max_out" be told from "more".
    size_t limit = max_out < SIZE_MAX - 1 ? max_out + 1 : SIZE_MAX - 1;
    // Not zero-filled: inflate writes every byte that is kept.
    size_t cap = inflate_first_guess(data, len, window_bits, limit);
    char *buf = static_cast<char *>(malloc(cap + 1));
    size_t have = 0, fed = 0, member = 0;  // member: where the stream being inflated began
    int rc = buf ? Z_OK : Z_MEM_ERROR;
    while (rc == Z_OK) {
        if (cap - have <= 1 && cap < limit) {
            size_t ncap = cap > limit / 2 ? limit : cap * 2;
            char *nb = static_cast<char *>(realloc(buf, ncap + 1));
            if (!nb) {
                rc = Z_MEM_ERROR;
                break;
            }
            buf = nb;
            cap = ncap;
        }
        if (have == cap) {
            rc = Z_BUF_ERROR;  // past the cap
            break;
        }
        if (zs.avail_in == 0 && fed < len) {
            size_t chunk = len - fed < UINT_MAX ? len - fed : UINT_MAX;
            zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data + fed));
            zs.avail_in = (uInt)chunk;
            fed += chunk;
        }
        size_t room = cap - have < UINT_MAX ? cap - have : UINT_MAX;
        zs.next_out = reinterpret_cast<Bytef *>(buf + have);
        zs.avail_out = (uInt)room;
        uInt in_before = zs.avail_in;
        rc = inflate(&zs, Z_NO_FLUSH);
        have += room - zs.avail_out;
        if (rc == Z_STREAM_END) {
            if (zs.avail_in == 0 && fed == len) break;
            // A gzip body may be several members one after another (RFC 1952),
            // each inflated in turn; anything else after the end of a stream,
            // or after a zlib or raw one at all, is an error, never ignored.
            // Auto-detection (32 + bits) would otherwise take a zlib stream
            // for a member, so both the stream that ended and what follows
            // must open as gzip does.
            const size_t next = fed - zs.avail_in;
            if (window_bits <= 15 || !gzip_magic_at(data, len, member) || !gzip_magic_at(data, len, next) ||
                inflateReset(&zs) != Z_OK) {
                rc = Z_DATA_ERROR;
                break;
            }
            member = next;
            rc = Z_OK;
            continue;
        }
        // No input left and no progress: the stream is truncated.
        if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && fed == len && in_before == 0 && zs.avail_out == room)) {
            rc = Z_BUF_ERROR;
            break;
        }
    }
    inflateEnd(&zs);
    if (rc != Z_STREAM_END || have > max_out) {
        free(buf);
        return -1;
    }
    N_STR *s = n_calloc(s, 1, N_STR);
    if (!s) {
        free(buf);
        return -1;
    }
    // A guess far above the result (a trailer that lied) gives the rest back;
    // up to twice the result is what doubling leaves anyway, and shrinking
    // that was measured to cost more than it saves (the allocator then hands
    // out fresh pages). A refused shrink keeps the larger buffer.
    if (cap - have > have + N_HTTP_INFLATE_MIN_BUF) {
        if (char *nb = static_cast<char *>(realloc(buf, have + 1))) {
            buf = nb;
            cap = have;
        }
    }
    buf[have] = '\0';
    s->data = buf;
    s->length = cap + 1;
    s->written = have;
    *out = s;
    return 0;
}

int n_http_inflate(const char *data, size_t len, int window_bits, N_STR **out) {
    return n_http_inflate_ex(data, len, window_bits, out, N_HTTP_INFLATE_MAX);
}

namespace {

enum class Coding { identity, gzip, deflate, unknown };

// One item of a Content-Encoding list, blanks around it removed; names in any case.
Coding coding_of(const char *p, size_t n) {
    while (n && (*p == ' ' || *p == '\t')) p++, n--;
    while (n && (p[n - 1] == ' ' || p[n - 1] == '\t')) n--;
    auto is = [&](const char *name) { return strlen(name) == n && strncasecmp(p, name, n) == 0; };
    if (n == 0 || is("identity")) return Coding::identity;
    if (is("gzip") || is("x-gzip")) return Coding::gzip;
    if (is("deflate")) return Coding::deflate;
    return Coding::unknown;
}

// Undoes one coding of `in` into a new *out.
int undo_coding(Coding c, const char *in, size_t n, N_STR **out, size_t max_out) {
    if (c == Coding::gzip) return n_http_inflate_ex(in, n, 31, out, max_out);
    // Servers send both raw deflate and zlib streams under this name.
    if (n_http_inflate_ex(in, n, -15, out, max_out) == 0) return 0;
    return n_http_inflate_ex(in, n, 15, out, max_out);
}

}  // namespace

int n_http_decompress_body_ex(N_STR *body, const char *content_encoding, N_STR **out, size_t max_out) {
    if (out) *out = nullptr;
    if (!body || !out) return -1;
    // The codings in the order they were applied; the last is undone first.
    Coding codings[N_HTTP_CODINGS_MAX];
    size_t count = 0;
    bool known = true;
    for (const char *p = content_encoding ? content_encoding : ""; known;) {
        size_t n = strcspn(p, ",");
        Coding c = coding_of(p, n);
        if (c == Coding::unknown) known = false;
        else if (c != Coding::identity) {
            if (count == N_HTTP_CODINGS_MAX) {
                n_log(LOG_ERR, "n_http_decompress_body: more than %zu content codings", N_HTTP_CODINGS_MAX);
                return -1;
            }
            codings[count++] = c;
        }
        if (!p[n]) break;
        p += n + 1;
    }
    const bool empty = !body->data || body->written == 0;
    if (!known || empty || count == 0) {
        // A coding not known here: the body is passed on as it came, for the
        // caller to see under the encoding it names.
        N_STR *copy = nullptr;
        if (char_to_nstr_ex(body->data ? body->data : "", body->data ? body->written : 0, &copy) != 1) return -1;
        *out = copy;
        return 0;
    }
    N_STR *cur = nullptr;
    for (size_t i = count; i-- > 0;) {
        N_STR *next = nullptr;
        const char *in = cur ? cur->data : body->data;
        size_t n = cur ? cur->written : body->written;
        int rc = undo_coding(codings[i], in, n, &next, max_out);
        if (cur) free_nstr(&cur);
        if (rc != 0) return -1;
        cur = next;
    }
    *out = cur;
    return 0;
}

int n_http_decompress_body(N_STR *body, const char *content_encoding, N_STR **out) {
    return n_http_decompress_body_ex(body, content_encoding, out, N_HTTP_INFLATE_MAX);
}
