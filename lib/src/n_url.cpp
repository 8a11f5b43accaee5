// URL toolkit (see n_url.h).
#include "n_url.h"

#include "n_log.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int hexval(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int default_port(const char *scheme) { return strcmp(scheme, "https") == 0 ? 443 : 80; }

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

}  // namespace

void n_url_free(N_URL **url) {
    if (!url || !*url) return;
    N_URL *u = *url;
    free(u->scheme);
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
    const char *sep = strstr(url, "://");
    u->scheme = sep ? strndup(url, (size_t)(sep - url)) : strdup("http");
    if (sep) rest = sep + 3;
    if (*rest == '/' || *rest == '\0') {
        u->host = strdup("");
    } else {
        size_t hn = strcspn(rest, ":?/");
        u->host = strndup(rest, hn);
        rest += hn;
        if (*rest == ':') {
            u->port = read_port(rest + 1);
            rest += strcspn(rest, "/?");
        }
    }
    if (*rest == '/') {
        size_t pn = strcspn(rest, "?");
        u->path = strndup(rest, pn);
        rest += pn;
    } else {
        u->path = strdup("/");
    }
    if (*rest == '?') u->query = strdup(rest + 1);
    bool ok = u->scheme && u->host && u->path && (*rest != '?' || u->query);
    if (ok && u->query) ok = fill_params(u);
    if (!ok) {
        n_log(LOG_ERR, "could not allocate N_URL");
        n_url_free(&u);
    }
    return u;
}

N_STR *n_url_build(const N_URL *url) {
    if (!url) return nullptr;
    const char *scheme = url->scheme ? url->scheme : "http";
    N_STR *out = nullptr;
    if (!nstrprintf_ex(&out, "%s://%s", scheme, url->host ? url->host : "localhost")) return nullptr;
    bool ok = true;
    if (url->port > 0 && url->port != default_port(scheme)) ok = nstrprintf_cat_ex(&out, ":%d", url->port) != nullptr;
    if (ok) ok = nstrprintf_cat_ex(&out, "%s", url->path ? url->path : "/") != nullptr;
    if (ok && url->query && url->query[0]) ok = nstrprintf_cat_ex(&out, "?%s", url->query) != nullptr;
    if (!ok) free_nstr(&out);
    return out;
}

void _n_url_normalize_path(const char *path, char *dst, size_t dst_size) {
    if (!dst || dst_size == 0) return;
    if (!path || !*path) path = "/";
    // Kept segments as (start, length) in `path`.
    struct Seg {
        const char *p;
        size_t n;
    };
    static_assert(N_URL_PATH_SEGMENTS_MAX == 256);
    Seg segs[N_URL_PATH_SEGMENTS_MAX];
    size_t kept = 0;
    const char *p = path;
    while (*p) {
        while (*p == '/') p++;
        if (!*p) break;
        size_t n = strcspn(p, "/");
        if (n == 1 && p[0] == '.') {
        } else if (n == 2 && p[0] == '.' && p[1] == '.') {
            if (kept) kept--;
        } else if (kept < N_URL_PATH_SEGMENTS_MAX) {
            segs[kept++] = {p, n};
        }
        p += n;
    }
    size_t cap = dst_size - 1, w = 0;
    if (cap >= 1) dst[w++] = '/';
    size_t written_segs = 0;
    for (size_t i = 0; i < kept; i++) {
        size_t need = segs[i].n + (i ? 1 : 0);
        if (w + need > cap) break;
        if (i) dst[w++] = '/';
        memcpy(dst + w, segs[i].p, segs[i].n);
        w += segs[i].n;
        written_segs++;
    }
    size_t plen = strlen(path);
    if (written_segs && path[plen - 1] == '/' && w < cap) dst[w++] = '/';
    dst[w] = '\0';
}

N_STR *n_url_canonicalize(const N_URL *url) {
    if (!url) return nullptr;
    char scheme[N_URL_SCHEME_CANON_MAX + 1], host[N_URL_HOST_CANON_MAX + 1];
    const char *s = url->scheme ? url->scheme : "http";
    const char *h = url->host ? url->host : "";
    size_t i = 0;
    for (; s[i] && i < N_URL_SCHEME_CANON_MAX; i++) scheme[i] = (char)tolower((unsigned char)s[i]);
    scheme[i] = '\0';
    for (i = 0; h[i] && i < N_URL_HOST_CANON_MAX; i++) host[i] = (char)tolower((unsigned char)h[i]);
    host[i] = '\0';
    char path[N_URL_CANON_PATH_BUF];
    _n_url_normalize_path(url->path, path, sizeof path);
    N_STR *out = nullptr;
    if (!nstrprintf_ex(&out, "%s://%s", scheme, host)) return nullptr;
    bool ok = true;
    if (url->port > 0 && url->port != default_port(scheme)) ok = nstrprintf_cat_ex(&out, ":%d", url->port) != nullptr;
    if (ok) ok = nstrprintf_cat_ex(&out, "%s", path) != nullptr;
    if (ok && url->query && url->query[0]) ok = nstrprintf_cat_ex(&out, "?%s", url->query) != nullptr;
    if (!ok) free_nstr(&out);
    return out;
}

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
    // Absolute: a scheme of a letter, then letters, digits, "+", "-", "." up to ":".
    if (isalpha((unsigned char)reference[0])) {
        size_t i = 1;
        while (i < rlen && (isalnum((unsigned char)reference[i]) || strchr("+-.", reference[i]))) i++;
        if (i < rlen && reference[i] == ':') {
            N_STR *out = nullptr;
            if (char_to_nstr_ex(reference, rlen, &out) != 1) return nullptr;
            return out;
        }
    }
    N_URL *b = n_url_parse(base);
    if (!b) return nullptr;
    const char *qmark = static_cast<const char *>(memchr(reference, '?', rlen));
    size_t plen = qmark ? (size_t)(qmark - reference) : rlen;
    const char *query = qmark ? qmark + 1 : nullptr;
    size_t qlen = qmark ? rlen - plen - 1 : 0;

    char authority[N_URL_AUTHORITY_MAX + 1];
    if (b->port > 0) snprintf(authority, sizeof authority, "%s:%d", b->host ? b->host : "", b->port);
    else snprintf(authority, sizeof authority, "%s", b->host ? b->host : "");

    N_STR *merged = nullptr;
    bool ok = true;
    const char *bpath = (b->path && b->path[0]) ? b->path : "/";
    if (plen == 0) {
        ok = nstrprintf_ex(&merged, "%s", bpath) != nullptr;
        if (!qmark && b->query) {
            query = b->query;
            qlen = strlen(b->query);
        }
    } else if (plen >= 2 && reference[0] == '/' && reference[1] == '/') {
        const char *a = reference + 2;
        const char *slash = static_cast<const char *>(memchr(a, '/', plen - 2));
        size_t alen = slash ? (size_t)(slash - a) : plen - 2;
        snprintf(authority, sizeof authority, "%.*s", (int)(alen < N_URL_AUTHORITY_MAX ? alen : N_URL_AUTHORITY_MAX), a);
        if (slash) ok = nstrprintf_ex(&merged, "%.*s", (int)(plen - 2 - alen), slash) != nullptr;
        else ok = nstrprintf_ex(&merged, "/") != nullptr;
    } else if (reference[0] == '/') {
        ok = nstrprintf_ex(&merged, "%.*s", (int)plen, reference) != nullptr;
    } else {
        const char *last = strrchr(bpath, '/');
        size_t keep = last ? (size_t)(last - bpath) + 1 : 0;
        ok = nstrprintf_ex(&merged, "%.*s%.*s", (int)keep, bpath, (int)plen, reference) != nullptr;
    }
    N_STR *out = nullptr;
    if (ok) {
        char path[N_URL_RESOLVE_PATH_BUF];
        _n_url_normalize_path(merged->data, path, sizeof path);
        const char *scheme = b->scheme ? b->scheme : "http";
        ok = nstrprintf_ex(&out, "%s://%s%s", scheme, authority, path) != nullptr;
        if (ok && query && qlen) ok = nstrprintf_cat_ex(&out, "?%.*s", (int)qlen, query) != nullptr;
        if (!ok) free_nstr(&out);
    }
    if (merged) free_nstr(&merged);
    n_url_free(&b);
    return out;
}
