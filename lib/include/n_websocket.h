// WebSocket client (RFC 6455) over one library connection, plain or TLS, and
// single frames parsed and built in caller buffers with no connection.
// The client is blocking: it makes the opening handshake, sends each message
// as one masked frame, receives one frame at a time (control frames too:
// nothing is answered for the caller) and closes with a close frame.
// Results: n_ws_connect a connection or null; 0 / -1 for sending, receiving
// and the handshake; n_ws_frame_parse 1 whole / 0 more / -1 refused;
// n_ws_frame_build the frame's size or 0. A received payload belongs to the
// caller (free_nstr); a connection is released with n_ws_conn_free.
#pragma once

#include "n_network.h"
#include "n_str.h"

#include <cstddef>
#include <cstdint>

constexpr size_t N_WS_MAX_PAYLOAD = 0x4000000;        // 64 MiB: the largest frame n_ws_recv allocates for
constexpr size_t N_WS_PARSE_MAX_PAYLOAD = 0x1000000;  // 16 MiB: the largest frame n_ws_frame_parse accepts
constexpr size_t N_WS_HEAD_MAX = 4095;                // an answer head must end within this many bytes
constexpr size_t N_WS_REQUEST_MAX = 2048;             // the upgrade request is smaller
constexpr size_t N_WS_KEY_TEXT_LEN = 24;              // base64 of the 16 random key bytes
constexpr size_t N_WS_ACCEPT_TEXT_LEN = 28;           // base64 of a SHA-1
constexpr size_t N_WS_FRAME_HEAD_MAX = 14;            // 2 + 8 length bytes + 4 key bytes
// The key of RFC 6455 section 1.3 that every server hashes with the client's.
inline constexpr char N_WS_GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

constexpr int N_WS_OP_CONTINUATION = 0;
constexpr int N_WS_OP_TEXT = 1;
constexpr int N_WS_OP_BINARY = 2;
constexpr int N_WS_OP_CLOSE = 8;
constexpr int N_WS_OP_PING = 9;
constexpr int N_WS_OP_PONG = 10;

struct N_WS_CONN {
    NETWORK *netw;   // null after closing
    int connected;   // 1 after a completed handshake, 0 after closing
    char *host;      // copies of what was connected to
    char *path;
};

struct N_WS_MESSAGE {
    int opcode;      // low four bits of the first header byte
    N_STR *payload;  // unmasked, zero-terminated (written = length); the caller's
    int masked;      // 1 when the frame carried a mask
    int fin;         // 1 on the last frame of a message: continuation frames end at the first fin
};

struct N_WS_FRAME {
    int fin;                     // bit 7 of the first byte
    int rsv;                     // bits 6-4 of the first byte
    int opcode;                  // bits 3-0 of the first byte
    int masked;                  // bit 7 of the second byte
    unsigned char mask_key[4];   // zero when unmasked
    size_t payload_len;
    const unsigned char *payload;  // into the parsed buffer, still masked
};

// Client. Host, port and path are required; use_ssl verifies the server's
// certificate against the trusted roots and the host name.
[[nodiscard]] N_WS_CONN *n_ws_connect(const char *host, const char *port, const char *path, int use_ssl);
[[nodiscard]] int n_ws_send(N_WS_CONN *conn, const char *data, size_t len, int opcode);  // one FIN frame; data null only for len 0
[[nodiscard]] int n_ws_recv(N_WS_CONN *conn, N_WS_MESSAGE *msg_out);                     // zeroes *msg_out first
void n_ws_close(N_WS_CONN *conn);  // close frame, one answer frame read and dropped (all of it within 5 s), connection closed
void n_ws_conn_free(N_WS_CONN **conn);                                                   // closes if needed; nulls *conn

// The handshake on a connection already open (conn->netw, conn->path):
// sends the upgrade request with the given Host value and key text and checks
// the answer: status line 101, Upgrade websocket, Connection upgrade and the
// accept value. Bytes after the answer head stay unread. Marks conn connected.
[[nodiscard]] int n_ws_handshake(N_WS_CONN *conn, const char *host_field, const char *key);
// The Sec-WebSocket-Accept value for a key text: out gets 28 characters and a terminator.
[[nodiscard]] int n_ws_accept_value(const char *key, char out[N_WS_ACCEPT_TEXT_LEN + 1]);  // 0 / -1

// Frames in buffers.
[[nodiscard]] int n_ws_frame_parse(const unsigned char *buf, size_t len, N_WS_FRAME *frame, size_t *consumed);
void   n_ws_unmask(unsigned char *out, const unsigned char *in, size_t len, const unsigned char key[4]);  // out may be in
[[nodiscard]] size_t n_ws_frame_build(int fin, int opcode, int masked, const unsigned char *payload, size_t len,
                                      const unsigned char mask_key[4], unsigned char *out, size_t out_size);
size_t n_ws_frame_head_len(size_t payload_len, int masked);  // header bytes before the payload
