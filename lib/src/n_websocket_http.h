// What the WebSocket and Server-Sent-Events clients and the proxy connects
// share: opening the connection (plain, or TLS with the peer's certificate
// checked against the host name), the Host field value, writing a whole
// buffer, reading an HTTP answer head so that nothing after it is taken,
// its status code and its fields. Internal to those three.
#pragma once

#include "n_network.h"
#include "n_str.h"

#include <cstddef>

// Connects to host:port; `who` prefixes the error texts ("n_ws_connect").
// Null on failure, logged at ERR.
[[nodiscard]] NETWORK *_wsh_connect(const char *who, const char *host, const char *port, int use_ssl);

// "host" for the scheme's default port (80, or 443 with TLS), else
// "host:port"; an IPv6 literal goes in brackets. Null on failure.
[[nodiscard]] N_STR *_wsh_host_field(const char *host, const char *port, int use_ssl);

// True when s is not empty and has no space, control byte or DEL: a path or
// host that can neither end the request line nor start a header line of its own.
bool _wsh_request_text_ok(const char *s);

// Every byte of buf through the connection's whole-buffer writer, however
// many TLS records or partial writes it takes: 0 done, -1 failed.
[[nodiscard]] int _wsh_write_all(NETWORK *netw, const char *buf, size_t len);

// What an exchange says when it fails, each text logged as it stands but
// the last, which is followed by " head has no end within N bytes".
struct WSH_EXCHANGE_TEXTS {
    const char *too_large, *send_failed, *read_failed, *head;
};

// Sends *req (consumed and nulled; null counts as too large) unless it has
// req_max bytes or more, then reads the answer head as _wsh_read_head does:
// 1 with *head set, 0 failed (logged, *head null).
[[nodiscard]] int _wsh_exchange(NETWORK *netw, N_STR **req, size_t req_max, size_t head_max, const WSH_EXCHANGE_TEXTS *texts, N_STR **head);

// Reads an answer head through the empty line that ends it (a lone LF ends
// a line as CR LF does) into *head (created), and not one byte further.
// 1 done, 0 read error or peer gone, -1 no end within max bytes.
[[nodiscard]] int _wsh_read_head(NETWORK *netw, size_t max, N_STR **head);

// The same on a bare socket or a TLS session on it (ssl null: the socket):
// buf holds max bytes and a terminator, *len gets what was read, complete or
// not. What follows the head stays queued, in the socket or the session.
[[nodiscard]] int _wsh_read_head_on(int fd, SSL *ssl, char *buf, size_t max, size_t *len);

// Up to n bytes from the socket or session (peek: they stay queued), waiting
// as a blocking read does also on a non-blocking socket; a receive time-out
// set on a blocking socket ends the wait: >0 bytes, 0 peer closed, -1
// error or time-out.
ssize_t _wsh_get_some(int fd, SSL *ssl, void *buf, size_t n, bool peek);
// Exactly n bytes, however the peer cuts them: false when it closed or failed first.
bool _wsh_get_exact(int fd, SSL *ssl, void *buf, size_t n);

// The value of the first field called `name` (any case) among the field
// lines of head (the status line is skipped; lines end with CR LF or LF),
// blanks around it removed; null when absent. Not terminated: *len tells its length.
const char *_wsh_field(const char *head, size_t head_len, const char *name, size_t *len);

// True when some field line called `name` (any case) has a value that is
// more than blanks.
bool _wsh_field_has_value(const char *head, size_t head_len, const char *name);

// True when the comma-separated list `value` holds `token` (any case).
bool _wsh_list_has(const char *value, size_t len, const char *token);

// The status code of a head whose first line is "HTTP/1.d SP ddd" followed
// by a space, the line end or the end of the head; -1 for anything else.
// Looks only at that line.
int _wsh_status(const char *head, size_t head_len);

// Logs at ERR and records in the connection's error ring (when there is one).
void _wsh_fail(NETWORK *netw, const char *format, ...) __attribute__((format(printf, 2, 3)));
