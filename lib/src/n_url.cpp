// URL toolkit (see n_url.h).
#include "n_url.h"

#include "n_log.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

int hexval(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the scheme that s starts with when a ":" follows it within n
// bytes (a letter, then letters, digits, "+", "-" or "."); 0 otherwise.
size_t scheme_len(const char *s, size_t n) {
    if (n == 0 || !isalpha((unsigned char)s[0])) return 0;
    size_t i = 1;
    while (i < n && (isalnum((unsigned char)s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) i++;
    return i < n && s[i] == ':' ? i : 0;
}

// Reads the port text as a signed decimal (leading garbage gives 0), clamped
// to int instead of wrapping.
int read_port(const char *p) {
    char *end = nullptr;
    long v = strtol(p, &end, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return (int)v;
}

bool fill_params(N_URL *u) {
    const char *q = u->query;
    while (*q && u->nb_params < N_URL_MAX_PARAMS) {
        size_t n = strcspn(q, "&");
        if (n > 0) {
            const char *eq = static_cast<const char *>(memchr(q, '=', n));
            N_URL_PARAM &p = u->params[u->nb_params];
            p.key = strndup(q, eq ? (size_t)(eq - q) : n);
            p.value = eq ? strndup(eq + 1, n - (size_t)(eq - q) - 1) : strdup("");
            if (!p.key || !p.value) return false;
            u->nb_params++;
        }
        q += n;
        if (*q == '&') q++;
    }
    return true;
}

bool cat(N_STR **out, const char *s, size_t n) { return n == 0 || nstrcat_ex(out, s, n, 1) != nullptr; }
bool cat(N_STR **out, const char *s) { return cat(out, s, strlen(s)); }

void lower(char *s, size_t n) {
    for (size_t i = 0; i < n; i++) s[i] = (char)tolower((unsigned char)s[i]);
}

// How many dots a path segment stands for: "." or ".." also spelt with
// "%2e" in either case, as a server that decodes the path reads them; 0 for
// any other segment.
int dot_segment(const char *p, size_t n) {
    int dots = 0;
    for (size_t i = 0; i < n; dots++) {
        if (p[i] == '.') i++;
        else if (n - i >= 3 && p[i] == '%' && p[i + 1] == '2' && (p[i + 2] | 0x20) == 'e') i += 3;
        else return 0;
    }
    return dots <= 2 ? dots : 0;
}

// Writes the normalised path into out, which has room for strlen(path) + 2
// bytes; returns its length.
size_t normalize_into(const char *path, char *out) {
    if (!path || !*path) path = "/";
    size_t w = 0;  // out[0, w) holds "/" and a kept segment for each one kept
    const char *p = path;
    while (*p) {
        while (*p == '/') p++;
        if (!*p) break;
        size_t n = strcspn(p, "/");
        int dots = dot_segment(p, n);
        if (dots == 2) {
            while (w > 0 && out[--w] != '/') {
            }
        } else if (dots == 0) {
            out[w++] = '/';
            memcpy(out + w, p, n);
            w += n;
        }
        p += n;
    }
    if (w == 0) out[w++] = '/';
    else if (path[strlen(path) - 1] == '/') out[w++] = '/';
    out[w] = '\0';
    return w;
}

// A heap copy of the normalised path, null when memory runs out.
char *normalized_path(const char *path) {
    char *out = static_cast<char *>(malloc((path ? strlen(path) : 0) + 2));
    if (!out) {
        n_log(LOG_ERR, "could not allocate a path of %zu bytes", (path ? strlen(path) : 0) + 2);
        return nullptr;
    }
    normalize_into(path, out);
    return out;
}

// scheme "://" [userinfo "@"] host [":" port] path ["?" query], the port
// left out when it is the scheme's default. canonical: scheme and host
// lower-cased and the path normalised (a null host is then empty, not
// "localhost").
N_STR *write_url(const N_URL *url, bool canonical) {
    N_STR *out = nullptr;
    char *path = nullptr;
    const char *scheme = url->scheme ? url->scheme : "http";
    const char *host = url->host ? url->host : canonical ? "" : "localhost";
    bool ok = cat(&out, scheme) && cat(&out, "://");
    if (ok && canonical) lower(out->data, strlen(scheme));
    if (ok && url->userinfo) ok = cat(&out, url->userinfo) && cat(&out, "@");
    size_t host_at = ok ? out->written : 0;
    ok = ok && cat(&out, host);
    if (ok && canonical) lower(out->data + host_at, strlen(host));
    // The default port follows the scheme as it is written out.
    int dport = (canonical ? strcasecmp(scheme, "https") : strcmp(scheme, "https")) == 0 ? 443 : 80;
    if (ok && url->port > 0 && url->port != dport) ok = nstrprintf_cat_ex(&out, ":%d", url->port) != nullptr;
    if (ok && canonical) ok = (path = normalized_path(url->path)) != nullptr;
    if (ok) ok = cat(&out, path ? path : url->path ? url->path : "/");
    if (ok && url->query && url->query[0]) ok = cat(&out, "?") && cat(&out, url->query);
    free(path);
    if (!ok && out) free_nstr(&out);
    return out;
}

}  // namespace

void n_url_free(N_URL **url) {
    if (!url || !*url) return;
    N_URL *u = *url;
    free(u->scheme);
    free(u->userinfo);
    free(u->host);
    free(u->path);
    free(u->query);
    for (auto &p : u->params) {
        free(p.key);
        free(p.value);
    }
    free(u);
    *url = nullptr;
}

N_URL *n_url_parse(const char *url) {
    if (!url) return nullptr;
    N_URL *u = n_calloc(u, 1, N_URL);
    if (!u) return nullptr;
    const char *rest = url;
    size_t slen = scheme_len(url, strlen(url));
    if (slen && strncmp(url + slen, "://", 3) == 0) {
        u->scheme = strndup(url, slen);
        rest = url + slen + 3;
    } else {
        u->scheme = strdup("http");
    }
    bool ok = u->scheme != nullptr;
    // Authority: [userinfo "@"] host [":" port]. The userinfo ends at the
    // last "@" and a bracketed host at its "]", so neither a "@" nor a ":"
    // inside them can pass for the host.
    const char *aend = rest + strcspn(rest, "/?#");
    const char *host = rest;
    for (const char *p = rest; p < aend; p++)
        if (*p == '@') host = p + 1;
    if (host > rest && ok) ok = (u->userinfo = strndup(rest, (size_t)(host - rest - 1))) != nullptr;
    const char *hend;
    if (*host == '[') {
        const char *close = static_cast<const char *>(memchr(host, ']', (size_t)(aend - host)));
        hend = close ? close + 1 : aend;
    } else {
        hend = static_cast<const char *>(memchr(host, ':', (size_t)(aend - host)));
        if (!hend) hend = aend;
    }
    u->host = strndup(host, (size_t)(hend - host));
    if (hend < aend && *hend == ':') u->port = read_port(hend + 1);
    rest = aend;
    if (*rest == '/') {
        size_t pn = strcspn(rest, "?#");
        u->path = strndup(rest, pn);
        rest += pn;
    } else {
        u->path = strdup("/");
    }
    if (*rest == '?') u->query = strdup(rest + 1);
    ok = ok && u->host && u->path && (*rest != '?' || u->query);
    if (ok && u->query) ok = fill_params(u);
    if (!ok) {
        n_log(LOG_ERR, "could not allocate N_URL");
        n_url_free(&u);
    }
    return u;
}

N_STR *n_url_build(const N_URL *url) { return url ? write_url(url, false) : nullptr; }

int _n_url_normalize_path(const char *path, char *dst, size_t dst_size) {
    if (!dst || dst_size == 0) return 0;
    size_t need = (path ? strlen(path) : 0) + 2;
    if (dst_size >= need) {
        normalize_into(path, dst);
        return 1;
    }
    char *full = normalized_path(path);
    if (!full) {
        dst[0] = '\0';
        return 0;
    }
    size_t len = strlen(full), cap = dst_size - 1;
    int whole = len <= cap;
    if (!whole) {
        // Whole segments only: cut before the last "/" that fits, keeping the root.
        len = cap;
        while (len > 0 && full[len] != '/') len--;
        if (len == 0 && cap >= 1) len = 1;
    }
    memcpy(dst, full, len);
    dst[len] = '\0';
    free(full);
    return whole;
}

N_STR *n_url_canonicalize(const N_URL *url) { return url ? write_url(url, true) : nullptr; }

N_STR *n_url_canonicalize_string(const char *url) {
    N_URL *u = n_url_parse(url);
    if (!u) return nullptr;
    N_STR *out = n_url_canonicalize(u);
    n_url_free(&u);
    return out;
}

N_STR *n_url_encode(const char *str) { return n_str_url_encode(str); }

N_STR *n_url_decode(const char *str) {
    if (!str) return nullptr;
    size_t len = strlen(str);
    N_STR *out = new_nstr(len + 1);
    if (!out) return nullptr;
    char *w = out->data;
    for (size_t i = 0; i < len; i++) {
        int hi, lo;
        if (str[i] == '%' && len - i > 2 && (hi = hexval((unsigned char)str[i + 1])) >= 0 && (lo = hexval((unsigned char)str[i + 2])) >= 0) {
            *w++ = (char)(hi << 4 | lo);
            i += 2;
        } else {
            *w++ = str[i] == '+' ? ' ' : str[i];
        }
    }
    out->written = (size_t)(w - out->data);
    *w = '\0';
    return out;
}

N_STR *n_url_resolve(const char *base, const char *reference) {
    if (!base) return nullptr;
    if (!reference) reference = "";
    size_t rlen = strcspn(reference, "#");
    if (scheme_len(reference, rlen)) {
        N_STR *out = nullptr;
        if (char_to_nstr_ex(reference, rlen, &out) != 1) return nullptr;
        return out;
    }
    N_URL *b = n_url_parse(base);
    if (!b) return nullptr;
    const char *qmark = static_cast<const char *>(memchr(reference, '?', rlen));
    size_t plen = qmark ? (size_t)(qmark - reference) : rlen;
    const char *query = qmark ? qmark + 1 : nullptr;
    size_t qlen = qmark ? rlen - plen - 1 : 0;
    const char *bpath = (b->path && b->path[0]) ? b->path : "/";

    // scheme "://" authority, then the merged path (normalised) and the query.
    N_STR *out = nullptr, *merged = nullptr;
    char *path = nullptr;
    bool ok = cat(&out, b->scheme ? b->scheme : "http") && cat(&out, "://");
    if (plen >= 2 && reference[0] == '/' && reference[1] == '/') {
        const char *a = reference + 2;
        const char *slash = static_cast<const char *>(memchr(a, '/', plen - 2));
        size_t alen = slash ? (size_t)(slash - a) : plen - 2;
        ok = ok && cat(&out, a, alen);
        ok = ok && (slash ? cat(&merged, slash, plen - 2 - alen) : cat(&merged, "/"));
    } else {
        if (ok && b->userinfo) ok = cat(&out, b->userinfo) && cat(&out, "@");
        ok = ok && cat(&out, b->host ? b->host : "");
        if (ok && b->port > 0) ok = nstrprintf_cat_ex(&out, ":%d", b->port) != nullptr;
        if (plen == 0) {
            ok = ok && cat(&merged, bpath);
            if (!qmark && b->query) {
                query = b->query;
                qlen = strlen(b->query);
            }
        } else if (reference[0] == '/') {
            ok = ok && cat(&merged, reference, plen);
        } else {
            const char *last = strrchr(bpath, '/');
            ok = ok && cat(&merged, bpath, last ? (size_t)(last - bpath) + 1 : 0) && cat(&merged, reference, plen);
        }
    }
    ok = ok && (path = normalized_path(merged ? merged->data : "/")) != nullptr;
    ok = ok && cat(&out, path);
    if (ok && query && qlen) ok = cat(&out, "?") && cat(&out, query, qlen);
    free(path);
    if (merged) free_nstr(&merged);
    if (!ok && out) free_nstr(&out);
    n_url_free(&b);
    return out;
}
