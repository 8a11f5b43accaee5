// WebSocket frames from a peer: the input is parsed as a run of frames in a
// buffer, and is also what a server answers on a socket pair: the handshake
// head (checked against the fixed key's accept value), then frames received
// one by one until the bytes end. Neither road may read or write out of
// bounds, and every received payload is whole and terminated.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_socket_feed.h"
#include "n_log.h"
#include "n_websocket.h"

static void parse_all(const uint8_t *data, size_t size) {
    size_t off = 0;
    while (off < size) {
        N_WS_FRAME f;
        size_t consumed = 0;
        int r = n_ws_frame_parse(data + off, size - off, &f, &consumed);
        if (r != 1) break;
        fuzz_check(consumed >= 2 && consumed <= size - off && f.payload_len <= N_WS_PARSE_MAX_PAYLOAD);
        fuzz_check(f.payload + f.payload_len == data + off + consumed);
        std::vector<unsigned char> plain(f.payload_len);
        n_ws_unmask(plain.data(), f.payload, f.payload_len, f.mask_key);
        // Building it again gives the same bytes (the RSV bits aside).
        std::vector<unsigned char> again(consumed);
        size_t built = n_ws_frame_build(f.fin, f.opcode, f.masked, plain.data(), plain.size(), f.mask_key, again.data(), again.size());
        if (f.rsv == 0 && built == consumed) fuzz_check(memcmp(again.data(), data + off, consumed) == 0);
        off += consumed;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        set_log_level(LOG_EMERG);
        return true;
    }();
    (void)quiet;
    parse_all(data, size);

    int sv[2];
    if (!fuzz_socket_with_input(data, size, sv)) return 0;
    N_WS_CONN *conn = static_cast<N_WS_CONN *>(calloc(1, sizeof(N_WS_CONN)));
    conn->host = strdup("fuzz");
    conn->path = strdup("/");
    if (netw_adopt_client_fd(&conn->netw, sv[0], "fuzz", "0") != 1) close(sv[0]);
    if (conn->netw && n_ws_handshake(conn, "fuzz", "dGhlIHNhbXBsZSBub25jZQ==") == 0) {
        fuzz_check(conn->connected == 1);
        for (int i = 0; i < 256; i++) {
            N_WS_MESSAGE m;
            if (n_ws_recv(conn, &m) != 0) {
                fuzz_check(m.payload == nullptr);
                break;
            }
            fuzz_check(m.payload && m.payload->written <= size && m.payload->data[m.payload->written] == '\0');
            fuzz_check(m.opcode >= 0 && m.opcode <= 15);
            free_nstr_nolog(&m.payload);
        }
    }
    n_ws_conn_free(&conn);
    close(sv[1]);
    return 0;
}
