// Fetching one web page or image for a link preview, behind the outbound-
// request guard: every address a name resolves to, first and after each
// redirect, is judged before any connect. One blocking call with one overall
// deadline, for the link-preview thread; every socket wait polls with the
// milliseconds left. Result: one of the codes below; on QV_LINKFETCH_OK the
// caller owns *body (malloc'd, at least one byte allocated) and frees it.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t QV_LINKFETCH_URL_MAX    = 1040;   // a URL this long with its terminator is refused
constexpr int    QV_LINKFETCH_ANSWERS    = 4;      // the first answer and three redirects
constexpr int    QV_LINKFETCH_DEFAULT_S  = 10;     // the deadline when the caller gives none
constexpr size_t QV_LINKFETCH_IO_MAX     = 65536;  // one read or write at most
constexpr size_t QV_LINKFETCH_REQUEST_MAX = 1279;  // the request line and headers must fit

enum {
    QV_LINKFETCH_OK       = 0,
    QV_LINKFETCH_BAD_URL  = 1,  // too long, refused by the strict parser, or a redirect that does not resolve
    QV_LINKFETCH_GUARDED  = 2,  // no resolved address passed the guard
    QV_LINKFETCH_NETWORK  = 3,  // resolve, connect, TLS, send or read failed, the deadline passed, or the body was cut short
    QV_LINKFETCH_ANSWER   = 4,  // no head, a status other than 2xx/3xx, 3xx without a location, a fourth
                                // redirect, https redirected to http, or malformed chunk framing
    QV_LINKFETCH_TOO_LONG = 5,  // the body is longer than max_body
    QV_LINKFETCH_ARGS     = 6,  // no URL or out pointer, or out of memory
};

// timeout_s <= 0 means QV_LINKFETCH_DEFAULT_S. ctype (may be null) gets the
// media type, cut to ctype_size - 1 bytes.
[[nodiscard]] int quorvane_linkfetch(const char *url, size_t max_body, int timeout_s, uint8_t **body, size_t *body_len,
                                     char *ctype, size_t ctype_size);
