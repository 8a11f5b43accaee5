// Proxies: a TCP path to a target host through an HTTP proxy (CONNECT over
// plain TCP, or over a TLS session to the proxy) or a SOCKS5 proxy, and the
// one-text proxy setting "scheme://[user[:password]@]host[:port]".
// Connects are blocking and give the socket descriptor, ready for the
// caller's traffic to the target (the caller closes it), or -1 with the
// socket closed. Settings belong to the caller; n_proxy_cfg_free wipes the
// credentials before it frees them, and every text made from them (the
// Basic-auth line, the SOCKS5 authentication message) is wiped after use.
#pragma once

#include <cstddef>
#include <openssl/ssl.h>

struct N_PROXY_CFG {
    char *scheme;    // "http", "https" or "socks5"
    char *host;      // a bracketed IPv6 literal without its brackets
    int port;        // 1-65535
    char *user;      // null when the setting had no user-info
    char *password;  // null when the user-info had no ":"
};

constexpr int    N_PROXY_HTTP_PORT = 3128;        // default of "http" and "https"
constexpr int    N_PROXY_SOCKS5_PORT = 1080;      // default of "socks5"
constexpr size_t N_PROXY_SCHEME_MAX = 16;         // longer schemes are refused unlogged
constexpr size_t N_PROXY_REQUEST_MAX = 2048;      // the whole CONNECT request
constexpr size_t N_PROXY_AUTH_TEXT_MAX = 511;     // "user:password" is cut here before base64
constexpr size_t N_PROXY_HEAD_MAX = 4096;         // a CONNECT answer head with no end by then is refused
constexpr size_t N_PROXY_SOCKS5_FIELD_MAX = 255;  // user, password and target host: one length byte each

// The setting. Parsing never logs the user-info of a refused text. A text
// with a second "@" after the user-info is refused: the host cannot hold
// one, so it is a password's, whose tail must not pass for the host.
[[nodiscard]] N_PROXY_CFG *n_proxy_cfg_parse(const char *url);  // null when refused
void n_proxy_cfg_free(N_PROXY_CFG **cfg);                        // wipes user and password, nulls *cfg

// Connects. Each takes the proxy's host and port from the setting, ignores
// its scheme, and needs a setting, a non-empty target host and a port of
// 1-65535 (else -1).
// - The CONNECT forms read the proxy's answer head exactly: bytes the proxy
//   sends after it stay in the socket (or the TLS session) as the tunnel's
//   first bytes. Any 2xx status opens the tunnel.
// - The TLS form checks the proxy's certificate against the default trust
//   store (SSL_CERT_FILE and SSL_CERT_DIR are honoured) and the setting's
//   host, and hands its session over in *tunnel: everything to and from the
//   target goes through that session (SSL_read, SSL_write, or a BIO_f_ssl
//   under a TLS session to the target). The caller ends it with SSL_shutdown
//   and SSL_free, then closes the socket. *tunnel is null on failure.
[[nodiscard]] int n_proxy_connect_tunnel(const N_PROXY_CFG *cfg, const char *host, int port);
[[nodiscard]] int n_proxy_connect_tunnel_ssl(const N_PROXY_CFG *cfg, const char *host, int port, SSL **tunnel);
[[nodiscard]] int n_proxy_connect_socks5(const N_PROXY_CFG *cfg, const char *host, int port);

// The exchanges alone, on a blocking socket already connected to the proxy
// (and for CONNECT optionally a TLS session on it): 1 when the tunnel is
// open, 0 when refused or failed; the socket is the caller's either way.
[[nodiscard]] int n_proxy_connect_exchange(int fd, SSL *ssl, const N_PROXY_CFG *cfg, const char *host, int port);
[[nodiscard]] int n_proxy_socks5_exchange(int fd, const N_PROXY_CFG *cfg, const char *host, int port);

// Test seam: when set, called with each buffer that held credentials right
// after it was wiped and before it is freed or leaves scope ("user",
// "password", "auth text", "auth base64", "auth header", "request",
// "socks5 auth").
extern void (*n_proxy_wiped_probe)(const char *what, const void *p, size_t n);
