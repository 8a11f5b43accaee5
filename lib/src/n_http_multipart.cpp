// multipart/form-data bodies (see n_http_multipart.h).
#include "n_http_multipart.h"

#include "n_log.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

const char *find_bytes(const char *hay, size_t hay_len, const char *needle, size_t n) {
    if (n == 0 || hay_len < n) return nullptr;
    const char *end = hay + hay_len - n + 1;
    for (const char *p = hay; p < end;) {
        p = static_cast<const char *>(memchr(p, needle[0], (size_t)(end - p)));
        if (!p) return nullptr;
        if (memcmp(p, needle, n) == 0) return p;
        p++;
    }
    return nullptr;
}

bool boundary_usable(const char *boundary) {
    return boundary && boundary[0] && strlen(boundary) + 2 < N_HTTP_MULTIPART_DELIM_MAX;
}

void part_destroy(void *p) {
    N_HTTP_MULTIPART_PART *part = static_cast<N_HTTP_MULTIPART_PART *>(p);
    mp_part_free(&part);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The builder's escapes and the bytes they stand for.
struct Escape {
    char c;
    char code[4];
};
constexpr Escape kEscapes[] = {{'"', "%22"}, {'\r', "%0D"}, {'\n', "%0A"}, {'%', "%25"}, {'\\', "%5C"}};

// The escape that the text at s begins with, or null.
const Escape *escape_at(const char *s) {
    for (const Escape &e : kEscapes)
        if (strncmp(s, e.code, 3) == 0) return &e;
    return nullptr;
}

// The escape the byte at s takes in a built body, or null to write it as it
// stands. In the quoted name and file name: '"', CR and LF, a backslash
// (which a reader of quoted strings takes as an escape of the next byte, so a
// name ending in one would swallow its closing quote and let the file name
// after it be read as something else), and a '%' that would otherwise read as
// the start of an escape, so that the parser's unescape gives back exactly
// the text (any other '%' goes out as browsers write it). On the Content-Type
// line only CR and LF, which would start a header of their own; a quote there
// is part of the type's parameters.
const char *escape_of(const char *s, bool quoted) {
    if (*s == '\r') return "%0D";
    if (*s == '\n') return "%0A";
    if (!quoted) return nullptr;
    if (*s == '"') return "%22";
    if (*s == '\\') return "%5C";
    if (*s == '%' && escape_at(s)) return "%25";
    return nullptr;
}

size_t escaped_len(const char *s, bool quoted) {
    size_t n = 0;
    for (; *s; s++) n += escape_of(s, quoted) ? 3 : 1;
    return n;
}

char *put_escaped(char *w, const char *s, bool quoted) {
    for (; *s; s++) {
        const char *e = escape_of(s, quoted);
        if (e) {
            memcpy(w, e, 3);
            w += 3;
        } else {
            *w++ = *s;
        }
    }
    return w;
}

// Undoes the builder's escapes in place; any other '%' stays.
void unescape(char *s) {
    if (!s) return;
    char *w = s;
    while (*s) {
        const Escape *e = *s == '%' ? escape_at(s) : nullptr;
        *w++ = e ? e->c : *s;
        s += e ? 3 : 1;
    }
    *w = '\0';
}

// Where the quoted text that starts after a quote at i ends: the index of
// its closing quote, or `end`. With `pairs` a backslash takes the byte after
// it as it stands, as in an HTTP header's quoted string.
size_t quote_end(const char *value, size_t i, size_t end, bool pairs) {
    while (i < end && value[i] != '"') i += pairs && value[i] == '\\' && i + 1 < end ? 2 : 1;
    return i;
}

// Finds the parameter `name` (whole, without regard to case, blanks around
// it and around "=" skipped) among the parameters of value, which are split
// at ';' outside double quotes. Its value runs from *v0 to *v1: for a quoted
// one, what lies between its quote and the next quote (not one after a
// backslash, with `pairs`) or the parameter's end; else up to the
// parameter's end or the first of `stops`.
bool find_param(const char *value, size_t value_len, const char *name, const char *stops, bool pairs, size_t *v0, size_t *v1) {
    size_t nlen = strlen(name);
    size_t pos = 0;
    while (pos < value_len) {
        size_t end = pos;
        while (end < value_len && value[end] != ';') end = value[end] == '"' ? quote_end(value, end + 1, value_len, pairs) + 1 : end + 1;
        if (end > value_len) end = value_len;
        size_t a = pos;
        while (a < end && is_blank(value[a])) a++;
        const char *eq = static_cast<const char *>(memchr(value + a, '=', end - a));
        if (eq) {
            size_t b = (size_t)(eq - value);
            size_t nend = b;
            while (nend > a && is_blank(value[nend - 1])) nend--;
            if (nend - a == nlen && strncasecmp(value + a, name, nlen) == 0) {
                size_t v = b + 1;
                while (v < end && is_blank(value[v])) v++;
                if (v < end && value[v] == '"') {
                    *v0 = v + 1;
                    *v1 = quote_end(value, v + 1, end, pairs);
                } else {
                    *v0 = v;
                    *v1 = v;
                    while (*v1 < end && !memchr(stops, value[*v1], strlen(stops))) (*v1)++;
                }
                return true;
            }
        }
        pos = end + 1;
    }
    return false;
}

// Whether "--" and the boundary start a line of the data: at its start (the
// blank line's CR LF comes before it) or after CR LF, where our parser reads a
// delimiter, or after a lone CR or LF, where lenient parsers that split lines
// there do. The rest of the data would then read as parts of the sender's choosing.
bool data_holds_delimiter(const N_STR *data, const char *boundary, size_t blen) {
    if (!data || !data->data || data->written < blen + 2) return false;
    const char *p = data->data, *end = data->data + data->written;
    while ((p = find_bytes(p, (size_t)(end - p), "--", 2)) != nullptr) {
        const bool line_start = p == data->data || p[-1] == '\r' || p[-1] == '\n';
        if (line_start && (size_t)(end - p) >= blen + 2 && memcmp(p + 2, boundary, blen) == 0) return true;
        p++;
    }
    return false;
}

char *put(char *w, const char *s, size_t n) {
    memcpy(w, s, n);
    return w + n;
}
char *put(char *w, const char *s) { return put(w, s, strlen(s)); }

}  // namespace

char *mp_strndup(const char *src, size_t len) {
    if (!src) return nullptr;
    char *s = static_cast<char *>(malloc(len + 1));
    if (!s) {
        n_log(LOG_ERR, "could not allocate %zu bytes", len + 1);
        return nullptr;
    }
    memcpy(s, src, len);
    s[len] = '\0';
    return s;
}

int n_http_multipart_boundary(const char *content_type, char *buf, size_t buf_size) {
    if (!content_type || !buf || buf_size == 0) return -1;
    buf[0] = '\0';
    size_t v0, v1;
    if (!find_param(content_type, strlen(content_type), "boundary", " \r\n", true, &v0, &v1) || v1 == v0) return -1;
    // A quoted value's backslash pairs stand for their second byte.
    const bool quoted = content_type[v0 - 1] == '"';
    size_t n = 0;
    for (size_t i = v0; i < v1; i++, n++) {
        // A cut boundary would still match the body's delimiters as a prefix
        // and split it in the wrong places: a value too long fails whole.
        if (n == buf_size - 1) {
            buf[0] = '\0';
            return -1;
        }
        if (quoted && content_type[i] == '\\' && i + 1 < v1) i++;
        buf[n] = content_type[i];
    }
    buf[n] = '\0';
    return n ? 0 : -1;
}

const char *mp_header_value(const char *head, size_t head_len, const char *name, size_t *value_len) {
    if (value_len) *value_len = 0;
    if (!head || !name || !value_len) return nullptr;
    size_t nlen = strlen(name);
    size_t pos = 0;
    while (pos < head_len) {
        const char *lf = static_cast<const char *>(memchr(head + pos, '\n', head_len - pos));
        size_t end = lf ? (size_t)(lf - head) : head_len;
        size_t llen = end - pos;
        if (llen > nlen + 1 && strncasecmp(head + pos, name, nlen) == 0 && head[pos + nlen] == ':') {
            size_t v0 = pos + nlen + 1, v1 = end;
            while (v0 < v1 && is_blank(head[v0])) v0++;
            while (v1 > v0 && (is_blank(head[v1 - 1]) || head[v1 - 1] == '\r' || head[v1 - 1] == '\n')) v1--;
            *value_len = v1 - v0;
            return head + v0;
        }
        pos = end + 1;
    }
    return nullptr;
}

char *mp_disp_param(const char *value, size_t value_len, const char *param) {
    if (!value || !param) return nullptr;
    size_t plen = strlen(param);
    if (plen == 0 || plen + 1 > N_HTTP_MULTIPART_PARAM_MAX) return nullptr;
    size_t v0, v1;
    // Browsers leave a backslash in a name or file name as it is (a
    // Windows path may end in one), so here it escapes nothing.
    if (!find_param(value, value_len, param, " ", false, &v0, &v1)) return nullptr;
    return mp_strndup(value + v0, v1 - v0);
}

void mp_part_free(N_HTTP_MULTIPART_PART **part) {
    if (!part || !*part) return;
    N_HTTP_MULTIPART_PART *p = *part;
    free(p->name);
    free(p->filename);
    free(p->content_type);
    free(p->extra);
    if (p->data) free_nstr(&p->data);
    free(p);
    *part = nullptr;
}

void n_http_multipart_free(LIST **parts) {
    if (!parts || !*parts) return;
    list_destroy(parts);
}

LIST *n_http_parse_multipart(N_STR *body, const char *boundary) {
    return n_http_parse_multipart_ex(body, boundary, N_HTTP_MULTIPART_PARTS_MAX);
}

LIST *n_http_parse_multipart_ex(N_STR *body, const char *boundary, size_t max_parts) {
    if (!body || !body->data || !boundary_usable(boundary)) return nullptr;
    LIST *parts = new_generic_list(0);
    if (!parts) return nullptr;
    char d2[N_HTTP_MULTIPART_DELIM_MAX + 2];
    size_t blen = strlen(boundary);
    memcpy(d2, "\r\n--", 4);
    memcpy(d2 + 4, boundary, blen);
    const char *d = d2 + 2;
    size_t dlen = blen + 2, d2len = blen + 4;
    const char *data = body->data;
    size_t len = body->written;

    const char *first = find_bytes(data, len, d, dlen);
    if (!first) return parts;
    size_t pos = (size_t)(first - data) + dlen;
    for (;;) {
        if (len - pos >= 2 && data[pos] == '-' && data[pos + 1] == '-') break;
        if (len - pos >= 2 && data[pos] == '\r' && data[pos + 1] == '\n') pos += 2;
        else if (len - pos >= 1 && data[pos] == '\n') pos += 1;
        if (len - pos < d2len) break;
        const char *next = find_bytes(data + pos, len - pos, d2, d2len);
        if (!next) break;
        if (parts->item_count >= max_parts) {
            n_log(LOG_ERR, "multipart body refused: more than %zu parts", max_parts);
            n_http_multipart_free(&parts);
            return nullptr;
        }
        size_t plen = (size_t)(next - data) - pos;
        const char *part = data + pos;

        N_HTTP_MULTIPART_PART *mp = static_cast<N_HTTP_MULTIPART_PART *>(calloc(1, sizeof *mp));
        bool ok = mp != nullptr;
        if (ok && plen >= 4) {
            const char *blank = find_bytes(part, plen, "\r\n\r\n", 4);
            if (blank) {
                size_t hlen = (size_t)(blank - part);
                size_t vlen = 0;
                const char *disp = mp_header_value(part, hlen, "Content-Disposition", &vlen);
                if (disp) {
                    mp->name = mp_disp_param(disp, vlen, "name");
                    mp->filename = mp_disp_param(disp, vlen, "filename");
                    unescape(mp->name);
                    unescape(mp->filename);
                }
                const char *ct = mp_header_value(part, hlen, "Content-Type", &vlen);
                if (ct) ok = (mp->content_type = mp_strndup(ct, vlen)) != nullptr;
                size_t doff = hlen + 4;
                if (ok && plen > doff) ok = char_to_nstr_ex(part + doff, plen - doff, &mp->data) == 1;
            }
        }
        if (ok && !mp->name) ok = (mp->name = mp_strndup("", 0)) != nullptr;
        if (ok && !mp->filename) ok = (mp->filename = mp_strndup("", 0)) != nullptr;
        if (ok && !mp->content_type) ok = (mp->content_type = mp_strndup("", 0)) != nullptr;
        if (ok && !mp->data) ok = (mp->data = new_nstr(1)) != nullptr;
        if (ok) ok = list_push(parts, mp, part_destroy) == 1;
        if (!ok) {
            n_log(LOG_ERR, "could not allocate N_HTTP_MULTIPART_PART");
            mp_part_free(&mp);
            break;
        }
        pos = (size_t)(next - data) + d2len;
    }
    return parts;
}

N_STR *n_http_build_multipart(LIST *parts, const char *boundary) {
    if (!parts || !boundary_usable(boundary)) return nullptr;
    // a CR or LF in the boundary could not stand in a Content-Type line, and
    // would let the end of a part's data and the delimiter after it read as
    // a delimiter of their own
    if (strpbrk(boundary, "\r\n")) {
        n_log(LOG_ERR, "multipart body refused: its boundary holds CR or LF");
        return nullptr;
    }
    static constexpr char kDisp[] = "\r\nContent-Disposition: form-data; name=\"";
    static constexpr char kFile[] = "\"; filename=\"";
    static constexpr char kType[] = "Content-Type: ";
    size_t blen = strlen(boundary);
    // First pass: the exact size.
    size_t total = 2 + blen + 4;
    for (LIST_NODE *n = parts->start; n; n = n->next) {
        const N_HTTP_MULTIPART_PART *p = static_cast<const N_HTTP_MULTIPART_PART *>(n->ptr);
        if (!p) continue;
        if (data_holds_delimiter(p->data, boundary, blen)) {
            n_log(LOG_ERR, "multipart body refused: a part's data holds its boundary");
            return nullptr;
        }
        total += 2 + blen + strlen(kDisp) + (p->name ? escaped_len(p->name, true) : 0) + 1;
        if (p->filename && p->filename[0]) total += strlen(kFile) + escaped_len(p->filename, true);
        if (p->extra && p->extra[0]) total += strlen(p->extra);
        total += 2;
        if (p->content_type && p->content_type[0]) total += strlen(kType) + escaped_len(p->content_type, false) + 2;
        total += 2;
        if (p->data && p->data->data) total += p->data->written;
        total += 2;
    }
    N_STR *out = new_nstr(total);
    if (!out) return nullptr;
    // Second pass: the text, into exactly that room.
    char *w = out->data;
    for (LIST_NODE *n = parts->start; n; n = n->next) {
        const N_HTTP_MULTIPART_PART *p = static_cast<const N_HTTP_MULTIPART_PART *>(n->ptr);
        if (!p) continue;
        w = put(w, "--");
        w = put(w, boundary, blen);
        w = put(w, kDisp);
        if (p->name) w = put_escaped(w, p->name, true);
        if (p->filename && p->filename[0]) {
            w = put(w, kFile);
            w = put_escaped(w, p->filename, true);
        }
        w = put(w, "\"");
        if (p->extra && p->extra[0]) w = put(w, p->extra);
        w = put(w, "\r\n");
        if (p->content_type && p->content_type[0]) {
            w = put(w, kType);
            w = put_escaped(w, p->content_type, false);
            w = put(w, "\r\n");
        }
        w = put(w, "\r\n");
        if (p->data && p->data->data) w = put(w, p->data->data, p->data->written);
        w = put(w, "\r\n");
    }
    w = put(w, "--");
    w = put(w, boundary, blen);
    w = put(w, "--\r\n");
    out->written = (size_t)(w - out->data);
    *w = '\0';
    return out;
}
