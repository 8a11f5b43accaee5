// A minimal HTTP/1.1 server for testing clients: it listens on a TCP port,
// serves one connection at a time, reads one request, hands it to the
// caller's handler, answers with "Connection: close" and closes. The loop
// runs on the caller's thread until another thread calls n_mock_server_stop;
// the stop wakes every wait of the loop at once, also with an idle client
// connected (where the wake could not be set up, within one
// N_MOCK_SERVER_POLL_MS step).
// The handler sees a request whole or not at all: one that does not fit is
// answered by the loop itself (Content-Length 0) and never cut:
//   431 a head (through its blank line) longer than max_head bytes;
//   413 a Content-Length over max_body;
//   400 a Content-Length that is not plain digits, two that differ, a body
//       the peer stopped sending before its end, a method longer than
//       N_MOCK_REQUEST::method holds, or a zero byte in the head;
//   414 a request line longer than N_MOCK_LINE_MAX, or a path or query
//       longer than its field;
//   501 a Transfer-Encoding (chunked bodies are not read);
//   408 a request not complete at the read deadline, counted from the
//       accept: a client sending slowly cannot hold the server past it;
//   500 a handler answer that would break the head (a status that is not
//       three digits, a content type with a control byte).
// An answer the client has not taken read_deadline_ms after it began, or at
// a stop, is given up and the connection closed: a client that reads
// nothing cannot hold the server either.
// A request without a blank line is handed over once the peer stops sending,
// after the same checks (a Content-Length above 0 is then a body cut short).
// Results: the server record (null on failure); n_mock_server_run returns 1,
// or 0 for a null server.
#pragma once

#include "n_list.h"
#include "n_network.h"
#include "n_str.h"

#include <atomic>
#include <cstddef>

constexpr int    N_MOCK_SERVER_BACKLOG = 5;
constexpr int    N_MOCK_SERVER_POLL_MS = 200;      // one wait step: the stop and the deadline are checked between steps
constexpr int    N_MOCK_SERVER_ACCEPT_MS = 1000;
constexpr size_t N_MOCK_HEAD_MAX = 8191;           // default max_head
constexpr size_t N_MOCK_BODY_MAX = 1u << 20;       // default max_body
constexpr int    N_MOCK_READ_DEADLINE_MS = 30000;  // default read_deadline_ms: far above what an honest client needs
constexpr size_t N_MOCK_LINE_MAX = 4095;           // request line bytes looked at
constexpr size_t N_MOCK_HEAD_OUT_MAX = 1024;       // the response head's buffer

// Limits of one request; a field of 0 takes its default.
struct N_MOCK_SERVER_OPTIONS {
    size_t max_head;       // bytes of a head through its blank line
    size_t max_body;       // bytes a Content-Length may claim
    int read_deadline_ms;  // from the accept to the whole request
};

struct N_MOCK_REQUEST {
    char method[16];
    char path[2048];
    char query[2048];     // empty when the target has no "?"
    LIST *headers;        // char * lines as they came, without their line end
    N_STR *body;          // after the blank line, when not empty; by Content-Length when given
};

struct N_MOCK_RESPONSE {
    int status;              // 404 unless the handler changes it
    char content_type[128];  // "text/plain" unless the handler changes it
    N_STR *body;             // freed by the loop after sending
};

using N_MOCK_HANDLER = void (*)(N_MOCK_REQUEST *request, N_MOCK_RESPONSE *response, void *user_data);

struct N_MOCK_SERVER {
    NETWORK *listener;
    std::atomic<int> stop;   // set by n_mock_server_stop from any thread
    N_MOCK_HANDLER on_request;
    void *user_data;
    int port;                // the port bound (the one the system chose when 0 was asked)
    int wake_fd = -1;        // an eventfd n_mock_server_stop writes to, polled beside every wait
    N_MOCK_SERVER_OPTIONS options;  // as given to the start, defaults filled in
};

// The handler is required; null options take every default.
[[nodiscard]] N_MOCK_SERVER *n_mock_server_start(int port, N_MOCK_HANDLER handler, void *user_data);
[[nodiscard]] N_MOCK_SERVER *n_mock_server_start_ex(int port, N_MOCK_HANDLER handler, void *user_data,
                                                    const N_MOCK_SERVER_OPTIONS *options);
int    n_mock_server_run(N_MOCK_SERVER *server);
void   n_mock_server_stop(N_MOCK_SERVER *server);
void   n_mock_server_free(N_MOCK_SERVER **server);   // closes the listener; nulls *server

// The loop's request split, for callers that hold the bytes themselves. The
// request is cleared first; a request with no line end stays empty. 1, or 0
// when memory ran out (what was filled stays, for n_mock_request_clear).
int    n_mock_request_parse(const char *data, size_t len, N_MOCK_REQUEST *request);
void   n_mock_request_clear(N_MOCK_REQUEST *request);  // frees headers and body, empties the texts
