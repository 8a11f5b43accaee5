// WebSocket client and frames.
#include "n_websocket.h"

#include "n_base64.h"
#include "n_digest.h"
#include "n_log.h"
#include "n_websocket_http.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

// How long closing waits for the server's answer to our close frame: a
// server that never answers must not hold the caller for ever.
constexpr int N_WS_CLOSE_WAIT_MS = 5000;
// Bytes masked and written at a time when sending: a 16 MiB message is never
// copied whole.
constexpr size_t N_WS_SEND_SLICE = 65536;
static_assert(N_WS_SEND_SLICE % 8 == 0, "slices keep the mask's phase");
// First buffer of a received payload; it doubles as the bytes come.
constexpr size_t N_WS_RECV_STEP = 1u << 20;

/* ---- frames in buffers ---- */

void n_ws_unmask(unsigned char *out, const unsigned char *in, size_t len, const unsigned char key[4]) {
    if (!out || !in || !key) return;
    uint32_t k32;
    memcpy(&k32, key, 4);
    const uint64_t k64 = ((uint64_t)k32 << 32) | k32;  // the key twice, in memory order
    size_t i = 0;
    // Whole words through memcpy: no alignment is assumed, and the compiler
    // turns the copies into plain loads and stores.
    for (; i + 32 <= len; i += 32) {
        uint64_t w[4];
        memcpy(w, in + i, 32);
        w[0] ^= k64, w[1] ^= k64, w[2] ^= k64, w[3] ^= k64;
        memcpy(out + i, w, 32);
    }
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        memcpy(&w, in + i, 8);
        w ^= k64;
        memcpy(out + i, &w, 8);
    }
    for (; i < len; i++) out[i] = in[i] ^ key[i & 3];
}

size_t n_ws_frame_head_len(size_t payload_len, int masked) {
    size_t n = 2;
    if (payload_len > 65535) n += 8;
    else if (payload_len > 125) n += 2;
    return n + (masked ? 4 : 0);
}

// The header for a payload of len bytes into out (n_ws_frame_head_len bytes).
static size_t put_head(unsigned char *out, int fin, int opcode, int masked, size_t len, const unsigned char *key) {
    size_t n = 0;
    out[n++] = (unsigned char)((fin ? 0x80 : 0) | (opcode & 0x0F));
    const unsigned char mbit = masked ? 0x80 : 0;
    if (len < 126) {
        out[n++] = (unsigned char)(mbit | len);
    } else if (len <= 65535) {
        out[n++] = (unsigned char)(mbit | 126);
        out[n++] = (unsigned char)(len >> 8);
        out[n++] = (unsigned char)len;
    } else {
        out[n++] = (unsigned char)(mbit | 127);
        for (int s = 56; s >= 0; s -= 8) out[n++] = (unsigned char)((uint64_t)len >> s);
    }
    if (masked) {
        memcpy(out + n, key, 4);
        n += 4;
    }
    return n;
}

size_t n_ws_frame_build(int fin, int opcode, int masked, const unsigned char *payload, size_t len, const unsigned char mask_key[4],
                        unsigned char *out, size_t out_size) {
    if (!out || out_size < 2 || (masked && !mask_key)) return 0;
    const size_t head = n_ws_frame_head_len(len, masked);
    if (head > out_size || len > out_size - head) return 0;
    put_head(out, fin, opcode, masked, len, mask_key);
    unsigned char *body = out + head;
    if (payload) {
        if (masked) n_ws_unmask(body, payload, len, mask_key);
        else if (len) memcpy(body, payload, len);
    } else if (masked) {
        for (size_t i = 0; i < len; i++) body[i] = mask_key[i & 3];  // zero bytes, masked
    } else if (len) {
        memset(body, 0, len);  // never whatever the caller's buffer held before
    }
    return head + len;
}

int n_ws_frame_parse(const unsigned char *buf, size_t len, N_WS_FRAME *frame, size_t *consumed) {
    if (!buf || !frame || !consumed) return -1;
    if (len < 2) return 0;
    size_t head = 2;
    uint64_t plen = buf[1] & 0x7F;
    if (plen == 126) {
        if (len < 4) return 0;
        plen = ((uint64_t)buf[2] << 8) | buf[3];
        head = 4;
    } else if (plen == 127) {
        if (len < 10) return 0;
        plen = 0;
        for (int i = 2; i < 10; i++) plen = (plen << 8) | buf[i];
        if (plen > N_WS_PARSE_MAX_PAYLOAD) return -1;
        head = 10;
    }
    const int masked = (buf[1] & 0x80) != 0;
    if (masked) head += 4;
    if (len < head || len - head < plen) return 0;
    memset(frame, 0, sizeof *frame);
    frame->fin = (buf[0] & 0x80) != 0;
    frame->rsv = (buf[0] >> 4) & 0x07;
    frame->opcode = buf[0] & 0x0F;
    frame->masked = masked;
    if (masked) memcpy(frame->mask_key, buf + head - 4, 4);
    frame->payload_len = (size_t)plen;
    frame->payload = buf + head;
    *consumed = head + (size_t)plen;
    return 1;
}

/* ---- handshake ---- */

// Base64 of n raw bytes into out, which holds exactly out_len characters
// and a terminator: 0, or -1 when the text would have another length.
static int base64_text(const unsigned char *raw, size_t n, char *out, size_t out_len) {
    N_STR *in = nullptr;
    if (!char_to_nstr_ex(reinterpret_cast<const char *>(raw), n, &in)) return -1;
    N_STR *b64 = n_base64_encode(in);
    free_nstr_nolog(&in);
    int rc = -1;
    if (b64 && b64->written == out_len) {
        memcpy(out, b64->data, out_len + 1);
        rc = 0;
    }
    free_nstr_nolog(&b64);
    return rc;
}

int n_ws_accept_value(const char *key, char out[N_WS_ACCEPT_TEXT_LEN + 1]) {
    if (!key || !out) return -1;
    out[0] = '\0';
    N_STR *text = nullptr;
    if (!nstrprintf_ex(&text, "%s%s", key, N_WS_GUID)) return -1;
    uint8_t sha[N_DIGEST_SHA1_LEN];
    int rc = n_digest_sha1(text->data, text->written, sha);
    free_nstr_nolog(&text);
    return rc == 0 ? base64_text(sha, sizeof sha, out, N_WS_ACCEPT_TEXT_LEN) : -1;
}

// A path or host from a caller that took it from elsewhere (a link, a
// server's answer) must not add lines of its own to the request.
static bool request_texts_ok(NETWORK *netw, const char *host, const char *path) {
    if (_wsh_request_text_ok(host) && _wsh_request_text_ok(path)) return true;
    _wsh_fail(netw, "n_ws_connect: path or host has spaces or control characters");
    return false;
}

int n_ws_handshake(N_WS_CONN *conn, const char *host_field, const char *key) {
    N_ASSERT(conn && conn->netw && conn->path && host_field && key, return -1);
    NETWORK *netw = conn->netw;
    if (!request_texts_ok(netw, host_field, conn->path)) return -1;
    char expected[N_WS_ACCEPT_TEXT_LEN + 1];
    if (n_ws_accept_value(key, expected) != 0) {
        _wsh_fail(netw, "n_ws_connect: could not compute the accept value");
        return -1;
    }
    N_STR *req = nullptr;
    nstrprintf_ex(&req,
                  "GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n",
                  conn->path, host_field, key);
    static const WSH_EXCHANGE_TEXTS texts = {"n_ws_connect: upgrade request too large", "n_ws_connect: failed to send upgrade request",
                                             "n_ws_connect: failed reading handshake response", "n_ws_connect: handshake response"};
    N_STR *head = nullptr;
    const int got = _wsh_exchange(netw, &req, N_WS_REQUEST_MAX, N_WS_HEAD_MAX, &texts, &head);
    if (!got) return -1;
    int rc = -1;
    size_t n = 0;
    const char *v;
    if (_wsh_status(head->data, head->written) != 101) {
        _wsh_fail(netw, "n_ws_connect: server did not return 101: %.128s", head->data);
    } else if (!(v = _wsh_field(head->data, head->written, "Upgrade", &n)) || !_wsh_list_has(v, n, "websocket")) {
        _wsh_fail(netw, "n_ws_connect: no Upgrade: websocket in response");
    } else if (!(v = _wsh_field(head->data, head->written, "Connection", &n)) || !_wsh_list_has(v, n, "upgrade")) {
        _wsh_fail(netw, "n_ws_connect: no Connection: upgrade in response");
    } else if (!(v = _wsh_field(head->data, head->written, "Sec-WebSocket-Accept", &n))) {
        _wsh_fail(netw, "n_ws_connect: no Sec-WebSocket-Accept header in response");
    } else if (n != N_WS_ACCEPT_TEXT_LEN || memcmp(v, expected, n) != 0) {
        // The answer does not come from a server that read our key (a proxy
        // or a cache replaying an old answer): RFC 6455 says fail.
        _wsh_fail(netw, "n_ws_connect: Sec-WebSocket-Accept mismatch: got [%.*s] expected [%s]", (int)(n > 127 ? 127 : n), v,
                  expected);
    } else if (_wsh_field_has_value(head->data, head->written, "Sec-WebSocket-Extensions") ||
               _wsh_field_has_value(head->data, head->written, "Sec-WebSocket-Protocol")) {
        // We offer neither: frames shaped by an extension (compressed ones
        // carry RSV1) or meant for a subprotocol would reach the caller as
        // plain messages. RFC 6455 section 4.1 says fail.
        _wsh_fail(netw, "n_ws_connect: server chose an extension or subprotocol that was not offered");
    } else {
        conn->connected = 1;
        rc = 0;
    }
    free_nstr_nolog(&head);
    return rc;
}

// 16 random bytes as base64: a fresh key for every handshake.
static int new_key(char out[N_WS_KEY_TEXT_LEN + 1]) {
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) return -1;
    return base64_text(raw, sizeof raw, out, N_WS_KEY_TEXT_LEN);
}

static void free_record(N_WS_CONN *conn) {
    if (conn->netw) netw_close(&conn->netw);
    free(conn->host);
    free(conn->path);
    free(conn);
}

N_WS_CONN *n_ws_connect(const char *host, const char *port, const char *path, int use_ssl) {
    N_ASSERT(host && port && path, return nullptr);
    if (!request_texts_ok(nullptr, host, path)) return nullptr;
    N_WS_CONN *conn = static_cast<N_WS_CONN *>(calloc(1, sizeof(N_WS_CONN)));
    if (!conn || !(conn->host = strdup(host)) || !(conn->path = strdup(path))) {
        n_log(LOG_ERR, "n_ws_connect: strdup failed");
        if (conn) free_record(conn);
        return nullptr;
    }
    conn->netw = _wsh_connect("n_ws_connect", host, port, use_ssl);
    if (!conn->netw) {
        free_record(conn);
        return nullptr;
    }
    char key[N_WS_KEY_TEXT_LEN + 1];
    if (new_key(key) != 0) {
        _wsh_fail(conn->netw, "n_ws_connect: RAND_bytes failed");
        free_record(conn);
        return nullptr;
    }
    N_STR *host_field = _wsh_host_field(host, port, use_ssl);
    int rc = host_field ? n_ws_handshake(conn, host_field->data, key) : -1;
    free_nstr_nolog(&host_field);
    if (rc != 0) {
        free_record(conn);
        return nullptr;
    }
    n_log(LOG_INFO, "n_ws_connect: WebSocket handshake completed with %s:%s%s", host, port, path);
    return conn;
}

/* ---- messages ---- */

int n_ws_send(N_WS_CONN *conn, const char *data, size_t len, int opcode) {
    N_ASSERT(conn && conn->netw, return -1);
    N_ASSERT(data || len == 0, return -1);
    unsigned char key[4];
    if (RAND_bytes(key, sizeof key) != 1) {
        _wsh_fail(conn->netw, "n_ws_send: RAND_bytes failed for mask key");
        return -1;
    }
    const size_t head = n_ws_frame_head_len(len, 1);
    const size_t cap = head + (len < N_WS_SEND_SLICE ? len : N_WS_SEND_SLICE);
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[cap]);
    if (!buf) {
        n_log(LOG_ERR, "n_ws_send: no memory for a frame of %zu bytes", len);
        return -1;
    }
    // The header goes out with the first slice; each slice is masked from
    // where the last ended, which keeps the key's phase (slices are whole words).
    size_t fill = put_head(buf.get(), 1, opcode, 1, len, key), done = 0;
    do {
        size_t step = len - done;
        if (step > N_WS_SEND_SLICE) step = N_WS_SEND_SLICE;
        n_ws_unmask(buf.get() + fill, reinterpret_cast<const unsigned char *>(data) + done, step, key);
        if (_wsh_write_all(conn->netw, reinterpret_cast<const char *>(buf.get()), fill + step) != 0) {
            _wsh_fail(conn->netw, "n_ws_send: write failed (wrote %zu of %zu)", done, len);
            return -1;
        }
        done += step;
        fill = 0;
    } while (done < len);
    return 0;
}

static int read_exact(NETWORK *netw, void *buf, size_t n) {
    return n == 0 || netw->recv_data_fn(netw, static_cast<char *>(buf), (uint32_t)n) == (ssize_t)n ? 0 : -1;
}

// What a frame's head says.
struct FrameHead {
    int fin, opcode, masked;
    uint64_t len;
    unsigned char key[4];
};

// Where reading a frame's head stopped.
enum HeadStep : int { HEAD_OK, HEAD_FIRST_BYTES, HEAD_LENGTH };

// Reads one frame's head up to its length through read(buf, n) (true when
// all n bytes came); the mask key, when there is one, is the caller's to
// read, after it has judged the length.
template <class Read> static HeadStep read_frame_head(Read read, FrameHead *f) {
    unsigned char h[8];
    if (!read(h, 2)) return HEAD_FIRST_BYTES;
    f->fin = (h[0] & 0x80) != 0, f->opcode = h[0] & 0x0F, f->masked = (h[1] & 0x80) != 0;
    f->len = h[1] & 0x7F;
    if (f->len >= 126) {
        const size_t ext = f->len == 126 ? 2 : 8;
        if (!read(h, ext)) return HEAD_LENGTH;
        f->len = 0;
        for (size_t i = 0; i < ext; i++) f->len = (f->len << 8) | h[i];
    }
    memset(f->key, 0, sizeof f->key);
    return HEAD_OK;
}

int n_ws_recv(N_WS_CONN *conn, N_WS_MESSAGE *msg_out) {
    N_ASSERT(msg_out, return -1);
    memset(msg_out, 0, sizeof *msg_out);
    N_ASSERT(conn && conn->netw, return -1);
    NETWORK *netw = conn->netw;
    FrameHead f;
    const HeadStep at = read_frame_head([netw](unsigned char *b, size_t n) { return read_exact(netw, b, n) == 0; }, &f);
    if (at == HEAD_FIRST_BYTES) {
        _wsh_fail(netw, "n_ws_recv: failed reading frame header");
        return -1;
    }
    if (at == HEAD_LENGTH) {
        _wsh_fail(netw, "n_ws_recv: failed reading extended length");
        return -1;
    }
    const uint64_t plen = f.len;
    if (plen > N_WS_MAX_PAYLOAD) {
        _wsh_fail(netw, "n_ws_recv: payload length %llu exceeds N_WS_MAX_PAYLOAD (%zu)", (unsigned long long)plen, N_WS_MAX_PAYLOAD);
        return -1;
    }
    if (f.masked && read_exact(netw, f.key, 4) != 0) {
        _wsh_fail(netw, "n_ws_recv: failed reading mask key");
        return -1;
    }
    const int fin = f.fin, opcode = f.opcode, masked = f.masked;
    const unsigned char *key = f.key;
    // The buffer grows with what arrives: a length the peer announces but
    // never sends costs at most the first step, not 64 MiB.
    size_t room = plen < N_WS_RECV_STEP ? (size_t)plen : N_WS_RECV_STEP;
    N_STR *payload = new_nstr(room + 1);
    if (!payload) {
        n_log(LOG_ERR, "n_ws_recv: no memory for a payload of %llu bytes", (unsigned long long)plen);
        return -1;
    }
    for (size_t got = 0; got < plen;) {
        if (got == room) {
            room = plen - room < room ? (size_t)plen : room * 2;
            if (!resize_nstr(payload, room + 1)) {
                n_log(LOG_ERR, "n_ws_recv: no memory for a payload of %llu bytes", (unsigned long long)plen);
                free_nstr_nolog(&payload);
                return -1;
            }
        }
        const size_t step = room - got;
        if (read_exact(netw, payload->data + got, step) != 0) {
            _wsh_fail(netw, "n_ws_recv: failed reading payload of %llu bytes", (unsigned long long)plen);
            free_nstr_nolog(&payload);
            return -1;
        }
        got += step;
    }
    if (masked) n_ws_unmask(reinterpret_cast<unsigned char *>(payload->data), reinterpret_cast<unsigned char *>(payload->data),
                            (size_t)plen, key);
    payload->written = (size_t)plen;
    payload->data[plen] = '\0';
    msg_out->opcode = opcode;
    msg_out->payload = payload;
    msg_out->masked = masked;
    msg_out->fin = fin;
    return 0;
}

/* ---- closing ---- */

using Clock = std::chrono::steady_clock;

// Exactly n bytes of the server's answer into buf before the deadline, on a
// non-blocking connection: false when the time is up, the peer is gone or
// reading failed.
static bool read_by(NETWORK *netw, unsigned char *buf, size_t n, Clock::time_point deadline) {
    while (n > 0) {
        const ssize_t got = netw->recv_once_fn(netw, reinterpret_cast<char *>(buf), (uint32_t)n);
        if (got > 0) {
            buf += got;
            n -= (size_t)got;
            continue;
        }
        if (got != -10 && got != -11) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{netw->link.sock, (short)(got == -11 ? POLLOUT : POLLIN), 0};
        if (poll(&p, 1, (int)left) < 0 && errno != EINTR) return false;
    }
    return true;
}

// Reads the server's answer to our close frame and drops it. The whole
// frame, head to last byte, must come within the close wait: a server that
// starts a frame and stops, or trickles a long one, must not hold the caller
// for ever (the connection is closed right after, so its mode is not restored).
static void discard_answer(NETWORK *netw) {
    if (!netw_set_blocking(netw, 0)) return;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(N_WS_CLOSE_WAIT_MS);
    auto read = [netw, deadline](unsigned char *b, size_t n) { return read_by(netw, b, n, deadline); };
    FrameHead f;
    if (read_frame_head(read, &f) != HEAD_OK || (f.masked && !read(f.key, 4))) return;
    unsigned char sink[4096];
    for (uint64_t left = f.len; left > 0;) {
        const size_t step = left < sizeof sink ? (size_t)left : sizeof sink;
        if (!read(sink, step)) return;
        left -= step;
    }
}

void n_ws_close(N_WS_CONN *conn) {
    if (!conn) return;
    if (conn->connected && conn->netw) {
        if (n_ws_send(conn, nullptr, 0, N_WS_OP_CLOSE) == 0) discard_answer(conn->netw);
        conn->connected = 0;
    }
    if (conn->netw) netw_close(&conn->netw);
}

void n_ws_conn_free(N_WS_CONN **conn) {
    if (!conn || !*conn) return;
    n_ws_close(*conn);
    free_record(*conn);
    *conn = nullptr;
}
