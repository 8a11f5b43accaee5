// Server-Sent-Events client: the request, the answer head, and the byte
// feeder that turns the body into events.
#include "n_sse.h"

#include "n_http.h"
#include "n_log.h"
#include "n_websocket_http.h"

#include <openssl/ssl.h>

#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

/* ---- events ---- */

void n_sse_event_clean(N_SSE_EVENT *event) {
    // Leaves the event empty with retry zero so it can be filled again; a null event is ignored,
    // and n_sse_parser_clean and end_line both rely on this to reset the pending event.
    if (!event) return;
    free_nstr_nolog(&event->event);
    free_nstr_nolog(&event->data);
    free_nstr_nolog(&event->id);
    event->retry = 0;
}

// Replaces *s with n bytes; an empty value is an empty text, not none.
static bool set_text(N_STR **s, const char *src, size_t n) {
    free_nstr_nolog(s);
    // The value gets one byte more than its length. Any old value is freed first, so a failed
    // allocation leaves the field absent rather than keeping the earlier text.
    if (!(*s = new_nstr(n + 1))) return false;
    if (n) memcpy((*s)->data, src, n);
    (*s)->written = n;
    return true;
}

// Appends with geometric growth: an event of many data lines costs a few
// reallocations, not one per line.
static bool append(N_STR **s, const char *src, size_t n) {
    // The first allocation is at least 64 bytes: n=10 gives 64, n=100 gives 101. Even a
    // zero-length append creates the text, so a lone "data:" line still makes an event with empty
    // data.
    if (!*s && !(*s = new_nstr(n < 63 ? 64 : n + 1))) return false;
    N_STR *d = *s;
    if (d->written + n + 1 > d->length) {
        size_t want = d->length * 2;
        // Doubling, but never less than what is needed: length 64, written 60, n=10 needs 71, so
        // want becomes 128.
        if (want < d->written + n + 1) want = d->written + n + 1;
        if (!resize_nstr(d, want)) return false;
    }
    if (n) memcpy(d->data + d->written, src, n);
    d->written += n;
    // The terminator always fits, because the growth check above reserves the extra byte.
    d->data[d->written] = '\0';
    return true;
}

/* ---- the feeder ---- */

enum : int { CH_SIZE, CH_EXT, CH_SIZE_LF, CH_DATA, CH_DATA_CR, CH_DATA_LF, CH_TRAILER, CH_DONE };

// With chunked framing the Content-Length is ignored. A body_left of -1 means the length is
// unknown and the body runs until the connection closes.
void n_sse_parser_init(N_SSE_PARSER *p, int chunked, int64_t content_length) {
    if (!p) return;
    memset(p, 0, sizeof *p);
    p->chunked = chunked ? 1 : 0;
    p->chunk_state = CH_SIZE;
    p->body_left = chunked ? -1 : content_length;
    p->data_max = N_SSE_DATA_MAX;
}

// Frees only the pending event and line state; the framing state is not touched.
void n_sse_parser_clean(N_SSE_PARSER *p) {
    if (!p) return;
    n_sse_event_clean(&p->ev);
    p->data_over = 0;
    p->line_len = 0;
    p->line_cut = 0;
}

static void take_field(N_SSE_PARSER *p, std::string_view name, std::string_view value) {
    N_SSE_EVENT &ev = p->ev;
    if (name == "data") {
        if (p->data_over) return;
        // The size counts the data already held, the newline that will join it, and the new value:
        // held "ab" plus line "cde" needs 2+1+3=6.
        const size_t need = (ev.data ? ev.data->written + 1 : 0) + value.size();
        if (need > p->data_max) {
            // While data_over is set, later data lines of the same event are skipped by the check
            // above.
            p->data_over = 1;  // the event is dropped when it ends
            return;
        }
        // The first data line goes in bare; each later line is joined with a single newline.
        if ((ev.data && !append(&ev.data, "\n", 1)) || !append(&ev.data, value.data(), value.size())) {
            n_log(LOG_ERR, "n_sse_connect: no memory for event data");
            p->data_over = 1;
        }
    } else if (name == "event") {
        // event and id replace any earlier value in the same event.
        if (!set_text(&ev.event, value.data(), value.size())) n_log(LOG_ERR, "n_sse_connect: no memory for an event name");
    } else if (name == "id") {
        if (!set_text(&ev.id, value.data(), value.size())) n_log(LOG_ERR, "n_sse_connect: no memory for an event id");
    } else if (name == "retry") {
        long long v = 0;
        size_t i = 0;
        // Only the leading digits count: "3000ms" gives 3000. Accumulation stops once v reaches
        // 10^17, so v*10+9 stays within long long. A value with no leading digit leaves retry
        // unchanged.
        for (; i < value.size() && value[i] >= '0' && value[i] <= '9' && v < 100000000000000000LL; i++) v = v * 10 + (value[i] - '0');
        if (i > 0) ev.retry = v;
    }
}

// One whole line. True when the caller asked to stop during the event's callback.
static bool end_line(N_SSE_PARSER *p, N_SSE_CONN *conn) {
    // The view points into p->line, which nothing below overwrites, so resetting the counters
    // first is harmless.
    std::string_view line(p->line, p->line_len);
    p->line_len = 0;
    p->line_cut = 0;
    if (line.empty()) {
        if (p->data_over) {
            n_log(LOG_ERR, "n_sse_connect: event data over %zu bytes dropped", p->data_max);
            // An oversized event is discarded whole, including its name and id, not sent
            // truncated.
            n_sse_event_clean(&p->ev);
            p->data_over = 0;
            return false;
        }
        // Without data nothing is sent, and the name, id and retry carry over.
        if (!p->ev.data) return false;
        // The event is cleared after the callback returns, so on_event must copy anything it wants
        // to keep.
        if (conn && conn->on_event) conn->on_event(&p->ev, conn, conn->user_data);
        n_sse_event_clean(&p->ev);
        // Reading the stop flag right after the callback lets on_event end the stream before any
        // further bytes are parsed.
        return conn && conn->stop.load();
    }
    if (line[0] == ':') {
        n_log(LOG_DEBUG, "n_sse_connect: comment: %.*s", (int)line.size(), line.data());
        return false;
    }
    // A line with no colon is a field name with an empty value: "data" alone adds an empty data
    // line.
    size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon), value;
    if (colon != std::string_view::npos) {
        value = line.substr(colon + 1);
        // Only one leading space is removed: "data:  x" yields " x".
        if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    }
    take_field(p, name, value);
    return false;
}

// Body bytes (after any transfer decoding) through the line splitter.
static int take_text(N_SSE_PARSER *p, const char *b, size_t n, N_SSE_CONN *conn) {
    size_t i = 0;
    while (i < n) {
        const size_t s = i;
        while (i < n && b[i] != '\n' && b[i] != '\r') i++;
        if (i > s) {
            // Text after a CR means a later LF is a line end of its own, not the second half of a
            // pair.
            p->after_cr = 0;
            size_t keep = i - s;
            // Bytes past N_SSE_LINE_MAX are dropped, but the line still ends at its terminator and
            // is handled as the shortened line.
            if (keep > N_SSE_LINE_MAX - p->line_len) {
                keep = N_SSE_LINE_MAX - p->line_len;
                p->line_cut = 1;
            }
            memcpy(p->line + p->line_len, b + s, keep);
            p->line_len += keep;
        }
        // A line without its terminator stays in p->line and continues on the next call.
        if (i == n) break;
        const char c = b[i++];
        // after_cr survives across calls, so a CR at the end of one buffer and an LF at the start
        // of the next still count as one line end.
        if (c == '\n' && p->after_cr) {  // the LF of a CR LF pair
            p->after_cr = 0;
            continue;
        }
        p->after_cr = c == '\r';
        if (end_line(p, conn)) return N_SSE_FEED_STOPPED;
    }
    return N_SSE_FEED_MORE;
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The end of a chunk-size line: data follows, or the trailer after the last chunk.
static int size_line_done(N_SSE_PARSER *p) {
    // A size line with no hex digit is rejected. A size of zero starts the trailer; any other size
    // is followed by that many data bytes.
    if (p->chunk_digits == 0) return N_SSE_FEED_BAD;
    p->chunk_line = 0;
    p->chunk_state = p->chunk_left ? CH_DATA : CH_TRAILER;
    return N_SSE_FEED_MORE;
}

int n_sse_parser_feed(N_SSE_PARSER *p, const char *buf, size_t len, N_SSE_CONN *conn) {
    N_ASSERT(p, return N_SSE_FEED_BAD);
    N_ASSERT(buf || len == 0, return N_SSE_FEED_BAD);
    if (!p->chunked) {
        // Known-length body: take at most body_left bytes. For Content-Length 10 and 16 bytes
        // read, 10 are parsed, body_left reaches 0 and the call returns END; the other 6 are
        // ignored. With body_left -1 every byte is taken and the body never ends here.
        if (p->body_left == 0) return N_SSE_FEED_END;
        size_t take = len;
        if (p->body_left > 0 && (uint64_t)p->body_left < take) take = (size_t)p->body_left;
        int r = take_text(p, buf, take, conn);
        if (p->body_left > 0) p->body_left -= (int64_t)take;
        if (r != N_SSE_FEED_MORE) return r;
        return p->body_left == 0 ? N_SSE_FEED_END : N_SSE_FEED_MORE;
    }
    size_t i = 0;
    while (i < len) {
        // Chunk data goes straight to the line splitter, up to chunk_left bytes, so an event line
        // may span chunks and reads.
        if (p->chunk_state == CH_DATA) {
            size_t take = len - i;
            if (p->chunk_left < take) take = (size_t)p->chunk_left;
            int r = take_text(p, buf + i, take, conn);
            if (r != N_SSE_FEED_MORE) return r;
            i += take;
            p->chunk_left -= take;
            if (p->chunk_left == 0) p->chunk_state = CH_DATA_CR;
            continue;
        }
        const char c = buf[i++];
        int r = N_SSE_FEED_MORE;
        switch (p->chunk_state) {
        case CH_SIZE: {
            // chunk_line bounds the length of the size line, extensions included.
            if (++p->chunk_line > N_SSE_CHUNK_LINE_MAX) return N_SSE_FEED_BAD;
            int h = hex_value(c);
            if (h >= 0) {
                // A further shift would lose high bits, so sizes with more than 16 significant hex
                // digits are rejected. "1a" builds 0x1a = 26.
                if (p->chunk_left > (UINT64_MAX >> 4)) return N_SSE_FEED_BAD;
                p->chunk_left = (p->chunk_left << 4) | (uint64_t)h;
                p->chunk_digits++;
            } else if (c == ';' || c == ' ' || c == '\t') {
                // Chunk extensions, and anything after whitespace, are skipped up to the end of
                // the line.
                p->chunk_state = CH_EXT;
            } else if (c == '\r') {
                p->chunk_state = CH_SIZE_LF;
            } else if (c == '\n') {
                r = size_line_done(p);
            } else {
                return N_SSE_FEED_BAD;
            }
            break;
        }
        case CH_EXT:
            if (c == '\r') p->chunk_state = CH_SIZE_LF;
            else if (c == '\n') r = size_line_done(p);
            else if (++p->chunk_line > N_SSE_CHUNK_LINE_MAX) return N_SSE_FEED_BAD;
            break;
        case CH_SIZE_LF:
            if (c != '\n') return N_SSE_FEED_BAD;
            r = size_line_done(p);
            break;
        case CH_DATA_CR:
            // The data must be followed by CR LF or a bare LF. The digit and line counts are reset
            // here for the next size line.
            if (c == '\r') p->chunk_state = CH_DATA_LF;
            else if (c == '\n') p->chunk_state = CH_SIZE;
            else return N_SSE_FEED_BAD;
            p->chunk_digits = 0;
            p->chunk_line = 0;
            break;
        case CH_DATA_LF:
            if (c != '\n') return N_SSE_FEED_BAD;
            p->chunk_state = CH_SIZE;
            break;
        case CH_TRAILER:
            // Trailer fields are read past; an empty line ends the body.
            if (c == '\n') {
                // chunk_line counts the non-CR bytes of the current trailer line, so "\r\n" is the
                // empty line that ends the body.
                if (p->chunk_line == 0) {
                    p->chunk_state = CH_DONE;
                    return N_SSE_FEED_END;
                }
                p->chunk_line = 0;
            } else if (c != '\r' && ++p->chunk_line > N_SSE_CHUNK_LINE_MAX) {
                return N_SSE_FEED_BAD;
            }
            break;
        default:
            // Once the body is done, further bytes only report END again.
            return N_SSE_FEED_END;
        }
        if (r != N_SSE_FEED_MORE) return r;
    }
    return p->chunk_state == CH_DONE ? N_SSE_FEED_END : N_SSE_FEED_MORE;
}

/* ---- the client ---- */

void n_sse_stop(N_SSE_CONN *conn) {
    // The flag is atomic; read_loop checks it between waits, and end_line checks it after each
    // event callback.
    if (conn) conn->stop.store(1);
}

void n_sse_conn_free(N_SSE_CONN **conn) {
    if (!conn || !*conn) return;
    // Closes the connection before freeing, and clears the caller's pointer so a second call does
    // nothing.
    if ((*conn)->netw) netw_close(&(*conn)->netw);
    delete *conn;
    *conn = nullptr;
}

// Content-Length as plain decimal, -1 when absent or not a number.
static int64_t content_length(const char *v, size_t n) {
    // At most 18 digits, so x stays below 10^18 and cannot overflow. "1234" gives 1234, while
    // "12a" or an empty value gives -1, meaning read until close.
    if (!v || n == 0 || n > 18) return -1;
    int64_t x = 0;
    for (size_t i = 0; i < n; i++) {
        if (v[i] < '0' || v[i] > '9') return -1;
        x = x * 10 + (v[i] - '0');
    }
    return x;
}

// Sends the request and reads the answer head: 0 with the body's framing
// set in the parser, -1 failed (logged).
static int open_stream(N_SSE_CONN *conn, const char *host, const char *port, const char *path, int use_ssl, const char *user_agent,
                       N_SSE_PARSER *parser) {
    NETWORK *netw = conn->netw;
    N_STR *host_field = _wsh_host_field(host, port, use_ssl), *req = nullptr;
    const bool agent = user_agent && user_agent[0];
    // If the host field cannot be built, req stays null and no request text is formatted.
    if (host_field)
        nstrprintf_ex(&req,
                      "GET %s HTTP/1.1\r\nHost: %s\r\nAccept: text/event-stream\r\nCache-Control: no-cache\r\nConnection: keep-alive\r\n"
                      "%s%s%s\r\n",
                      path, host_field->data, agent ? "User-Agent: " : "", agent ? user_agent : "", agent ? "\r\n" : "");
    free_nstr_nolog(&host_field);
    static const WSH_EXCHANGE_TEXTS texts = {"n_sse_connect: request too large", "n_sse_connect: failed to send HTTP request",
                                             "n_sse_connect: failed reading HTTP response", "n_sse_connect: HTTP response"};
    N_STR *head = nullptr;
    // The request and the answer head are capped by N_SSE_REQUEST_MAX and N_SSE_HEAD_MAX; texts
    // supplies the messages used on each failure.
    const int got = _wsh_exchange(netw, &req, N_SSE_REQUEST_MAX, N_SSE_HEAD_MAX, &texts, &head);
    if (!got) return -1;
    int rc = -1;
    if (_wsh_status(head->data, head->written) != 200) {
        _wsh_fail(netw, "n_sse_connect: server did not return 200: %.128s", head->data);
    } else {
        size_t n = 0;
        const char *te = _wsh_field(head->data, head->written, "Transfer-Encoding", &n);
        // Chunked framing is chosen when Transfer-Encoding lists chunked and wins over
        // Content-Length; with neither header the body runs until close.
        const bool chunked = te && _wsh_list_has(te, n, "chunked");
        const char *cl = _wsh_field(head->data, head->written, "Content-Length", &n);
        n_sse_parser_init(parser, chunked, chunked || !cl ? -1 : content_length(cl, n));
        rc = 0;
    }
    free_nstr_nolog(&head);
    return rc;
}

// Reads the body until stop, its end or a failure; never blocks longer than
// one wait slice without looking at the stop flag.
static void read_loop(N_SSE_CONN *conn, N_SSE_PARSER *parser) {
    NETWORK *netw = conn->netw;
    // An empty body of known length is over before any byte: no read would
    // ever tell, as long as the server keeps the connection open.
    if (n_sse_parser_feed(parser, nullptr, 0, conn) == N_SSE_FEED_END) {
        n_log(LOG_DEBUG, "n_sse_connect: end of the event stream");
        return;
    }
    std::unique_ptr<char[]> buf(new (std::nothrow) char[N_SSE_READ_CHUNK]);
    if (!buf) {
        n_log(LOG_ERR, "n_sse_connect: no memory for the read buffer");
        return;
    }
    // Non-blocking while the loop runs: a TLS read after poll() must not
    // wait inside OpenSSL for the rest of a record, deaf to the stop flag.
    netw_set_blocking(netw, 0);
    for (;;) {
        if (conn->stop.load()) {
            n_log(LOG_DEBUG, "n_sse_connect: stop requested");
            break;
        }
        // Bytes already decrypted inside the SSL object do not show on the socket, so polling
        // first could wait for data that is already there.
        if (!(netw->ssl && SSL_pending(netw->ssl) > 0)) {
            pollfd p{netw->link.sock, POLLIN, 0};
            int r = poll(&p, 1, N_SSE_WAIT_SLICE_MS);
            // On a timeout or an interrupted wait, the loop goes back and checks the stop flag.
            if (r == 0 || (r < 0 && errno == EINTR)) continue;
            if (r < 0) {
                _wsh_fail(netw, "n_sse_connect: poll failed: %s", strerror(errno));
                break;
            }
        }
        ssize_t got = netw->recv_once_fn(netw, buf.get(), (uint32_t)N_SSE_READ_CHUNK);
        // These two results are retried after the stop check; any other result of zero or less
        // ends the loop.
        if (got == -10 || got == -11) continue;
        if (got <= 0) {
            n_log(LOG_DEBUG, "n_sse_connect: connection closed or read error");
            break;
        }
        int f = n_sse_parser_feed(parser, buf.get(), (size_t)got, conn);
        if (f == N_SSE_FEED_STOPPED) {
            n_log(LOG_DEBUG, "n_sse_connect: stop requested");
            break;
        }
        if (f == N_SSE_FEED_END) {
            n_log(LOG_DEBUG, "n_sse_connect: end of the event stream");
            break;
        }
        if (f == N_SSE_FEED_BAD) {
            _wsh_fail(netw, "n_sse_connect: malformed chunked body");
            break;
        }
    }
    // Blocking mode is restored before the connection is handed back to the caller.
    netw_set_blocking(netw, 1);
}

N_SSE_CONN *n_sse_connect(const char *host, const char *port, const char *path, int use_ssl, const char *user_agent,
                          N_SSE_CALLBACK on_event, void *user_data) {
    N_ASSERT(host && port && path && on_event, return nullptr);
    // Texts a caller took from elsewhere (a link, a setting) must not add
    // lines of their own to the request.
    if (!_wsh_request_text_ok(host) || !_wsh_request_text_ok(path) || (user_agent && !n_http_field_value_ok(user_agent))) {
        n_log(LOG_ERR, "n_sse_connect: path, host or user agent has control characters or spaces");
        return nullptr;
    }
    // The parser is freed by its unique_ptr on every path; only conn has to be deleted by hand.
    N_SSE_CONN *conn = new (std::nothrow) N_SSE_CONN{};
    auto parser = std::unique_ptr<N_SSE_PARSER>(new (std::nothrow) N_SSE_PARSER);
    if (!conn || !parser) {
        n_log(LOG_ERR, "n_sse_connect: no memory for the connection");
        delete conn;
        return nullptr;
    }
    conn->on_event = on_event;
    conn->user_data = user_data;
    conn->netw = _wsh_connect("n_sse_connect", host, port, use_ssl);
    if (!conn->netw || open_stream(conn, host, port, path, use_ssl, user_agent, parser.get()) != 0) {
        // Closes the connection if it was opened, then frees conn.
        n_sse_conn_free(&conn);
        return nullptr;
    }
    n_log(LOG_INFO, "n_sse_connect: SSE connected to %s:%s%s", host, port, path);
    // The calling thread stays here until a stop, the end of the body or a failure, so
    // n_sse_connect returns only after the stream is over. The caller releases the returned conn
    // with n_sse_conn_free.
    read_loop(conn, parser.get());
    n_sse_parser_clean(parser.get());
    return conn;
}
