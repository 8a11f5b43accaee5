// Server-Sent-Events client ("text/event-stream") over one library
// connection, plain or TLS. n_sse_connect connects, sends the GET request,
// checks the answer and runs the reading loop itself, calling the callback
// once per complete event on the calling thread, until n_sse_stop (from the
// callback or another thread), the end of the stream or a read error; then it
// returns the connection, which the caller frees with n_sse_conn_free. Null
// when connecting or the answer failed. Event texts belong to the loop and
// are valid during the callback only.
// The byte feeder (n_sse_parser_*) is the loop's whole parsing: chunked
// transfer decoding, lines ended by CR, LF or CR LF, fields and events.
#pragma once

#include "n_network.h"
#include "n_str.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr size_t N_SSE_REQUEST_MAX = 4096;     // the GET request is smaller
constexpr size_t N_SSE_HEAD_MAX = 8191;        // the answer head must end within this many bytes
constexpr size_t N_SSE_LINE_MAX = 8191;        // bytes of one line kept; the rest of it is dropped
constexpr size_t N_SSE_DATA_MAX = 1u << 20;    // data of one event: a larger event is dropped whole
constexpr size_t N_SSE_READ_CHUNK = 65536;     // bytes taken from the connection per read
constexpr int    N_SSE_WAIT_SLICE_MS = 500;    // longest wait between two looks at the stop flag
constexpr size_t N_SSE_CHUNK_LINE_MAX = 1024;  // a chunk-size line (with extensions) of a chunked body

struct N_SSE_EVENT {
    N_STR *event;    // the last "event" value, or null
    N_STR *data;     // the "data" values joined with LF, or null
    N_STR *id;       // the last "id" value, or null
    long long retry; // the last "retry" value
};

struct N_SSE_CONN;
using N_SSE_CALLBACK = void (*)(N_SSE_EVENT *event, N_SSE_CONN *conn, void *user_data);

struct N_SSE_CONN {
    NETWORK *netw;
    std::atomic<int> stop;    // set by n_sse_stop, looked at between reads and after each event
    N_SSE_CALLBACK on_event;
    void *user_data;
};

// Feeder state: the transfer decoding, the line being read and the event being built.
struct N_SSE_PARSER {
    int chunked;              // 1: the body is in chunked transfer coding
    int chunk_state;          // internal
    uint64_t chunk_left;      // data bytes left in the current chunk
    size_t chunk_line;        // bytes of the current size or trailer line
    int chunk_digits;         // hex digits of the current size line
    int64_t body_left;        // Content-Length bytes still to come, -1 for none (read to the end)
    char line[N_SSE_LINE_MAX + 1];
    size_t line_len;
    int line_cut;             // 1 once the current line went past N_SSE_LINE_MAX
    int after_cr;             // the last line ended with CR: an LF right after it ends nothing
    int data_over;            // the event's data went past N_SSE_DATA_MAX
    size_t data_max;          // N_SSE_DATA_MAX unless set otherwise
    N_SSE_EVENT ev;
};

// Results of n_sse_parser_feed.
constexpr int N_SSE_FEED_MORE = 0;      // all bytes taken, more welcome
constexpr int N_SSE_FEED_STOPPED = 1;   // the stop flag was set during a callback: the rest was not looked at
constexpr int N_SSE_FEED_END = 2;       // the body ended (last chunk, or Content-Length reached)
constexpr int N_SSE_FEED_BAD = -1;      // a chunked body that breaks the transfer coding

[[nodiscard]] N_SSE_CONN *n_sse_connect(const char *host, const char *port, const char *path, int use_ssl, const char *user_agent,
                                        N_SSE_CALLBACK on_event, void *user_data);
void n_sse_stop(N_SSE_CONN *conn);
void n_sse_conn_free(N_SSE_CONN **conn);
void n_sse_event_clean(N_SSE_EVENT *event);  // frees the texts, retry 0

void n_sse_parser_init(N_SSE_PARSER *p, int chunked, int64_t content_length);  // content_length -1: none
void n_sse_parser_clean(N_SSE_PARSER *p);                                       // drops a pending event
// Takes len bytes of body; conn (with its callback) receives the events.
[[nodiscard]] int n_sse_parser_feed(N_SSE_PARSER *p, const char *buf, size_t len, N_SSE_CONN *conn);
