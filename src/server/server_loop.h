// The server's one event loop: a non-blocking TLS 1.3 listener, every
// connection's TLS handshake, frame reassembly, handling and bounded send
// queue, driven by epoll on one thread. SIGTERM or SIGINT ends it after the
// turn's transaction is committed and the connections are closed.
#pragma once

#include "server_handlers.h"

#include <string>
#include <vector>

constexpr size_t   QVS_SEND_QUEUE_MAX = 4u << 20;   // a client that reads nothing costs at most this
constexpr size_t   QVS_RECORD_BYTES = 16u << 10;     // a TLS record's most: small frames go out together up to it
constexpr uint64_t QVS_HANDSHAKE_LIMIT_MS = 30000;  // from accept to signed in (or a final answer)
constexpr uint64_t QVS_IDLE_LIMIT_MS = 120000;      // signed in: clients ping every 30 s
constexpr int      QVS_LISTEN_BACKLOG = 1024;        // a burst of connections waits in the kernel, not refused by it
constexpr int      QVS_MAX_CONNECTIONS = 4096;       // when full, the oldest not signed in makes room for a new one
constexpr size_t   QVS_CONNS_PER_ADDRESS = 256;      // from one peer address,
constexpr size_t   QVS_PRESIGNIN_PER_ADDRESS = 128;  // of them not signed in yet
constexpr uint64_t QVS_SILENT_GRACE_MS = 2000;      // a new connection's time to send its first bytes before a silent newcomer may push it out
constexpr size_t   QVS_SILENT_OVER_PER_ADDRESS = 256; // past the cap of all, newcomers that have sent nothing and found none to push
                                                     // out: each makes room once it speaks, or goes at the cap of all if none can
constexpr size_t   QVS_CONNS_PER_ACCOUNT = 16;       // signed in to one account; past it a sign-in is refused as rate limited
constexpr size_t   QVS_ACCOUNT_HELD_MAX = 16u << 20; // what one account's connections may hold: partial frames, unread, queued
constexpr size_t   QVS_SERVER_HELD_MAX = 256u << 20; // and all connections together, counting a frame shared by many once
constexpr uint32_t QVS_PRESIGNIN_FRAME_MAX = 4096;  // every handshake request is far smaller; larger is dropped unread
constexpr size_t   QVS_TURN_READ_MAX = 128u << 10;  // bytes read from one connection per loop turn
constexpr size_t   QVS_TURN_FRAMES_MAX = 1024;      // frames handled for one connection per loop turn
constexpr size_t   QVS_TURN_PUSHES_MAX = 8192;      // and the pushes they may make; the rest waits a turn
constexpr uint64_t QVS_TURN_WORK_MAX = 800;         // and the work of its frames and sync steps (qvs_store_work, plus one
                                                    // per frame and per QVS_WORK_BYTES taken in or built): about 2 ms;
                                                    // what one frame spends past it is owed from the next turns
constexpr uint64_t QVS_TURN_WORK_SIGNING_IN = QVS_TURN_WORK_MAX / 4;  // an account's share of a turn that also served
                                                    // connections still signing in (handshakes, sign-in frames)
constexpr uint64_t QVS_TURN_WORK_ALL_SIGNING_IN = QVS_TURN_WORK_MAX;  // and all signed-in connections' together; past it
constexpr size_t   QVS_TURN_CONNS_SIGNING_IN = 16;  // or past this many of them read, the others wait for the next turn,
                                                    // where they go first
constexpr uint64_t QVS_SIGNING_IN_NEAR_MS = 100;    // and so is a turn this soon after the end of one that served them:
                                                    // their next steps come a round trip later, after the turn in between
constexpr uint64_t QVS_SIGNING_IN_LOOK_MS = 5;      // within a turn, sign-in steps ready by then are taken this often
constexpr int      QVS_SIGNING_IN_LOOK_EVENTS = 64; // (readiness taken from the kernel each time)
constexpr int      QVS_TURN_EVENTS = 512;           // readiness taken from the kernel per turn
constexpr size_t   QVS_RECV_FREE = 4096;            // a partial frame up to this costs its account nothing
constexpr uint64_t QVS_WRITTEN_PER_S = 1u << 20;    // bytes one account's frames may have the store write a second, over time
constexpr uint64_t QVS_WRITTEN_BURST = 2u << 20;    // and at once (two of the largest envelopes); past it its frames wait

struct qvs_server_options {
    std::string data_dir;
    std::string host = "127.0.0.1";
    std::string port = "7420";
    uint64_t registrations_per_address = QVS_REGISTRATIONS_PER_ADDRESS;  // a day; 0: no bound
    uint64_t blob_quota = QVS_BLOB_QUOTA;        // bytes of blobs one account may hold; 0: no bound
    uint64_t stored_quota = QVS_STORED_QUOTA;    // bytes of envelopes one account may keep stored; 0: no bound
    uint64_t disk_free_min = QVS_DISK_FREE_MIN;  // free room below which writes are refused; 0: no floor
    uint64_t blob_keep_days = QVS_BLOB_KEEP_DAYS;  // a blob unused this long is deleted; 0: never
    bool require_approval = false;               // every new account but the first waits for an admin's approval
    std::vector<std::string> mail_cmd;           // a sendmail-compatible command and its arguments; empty: no mail
    std::string mail_from;                       // the From of mail sent; empty: the command's own
    qvs_knobs knobs{};
};

[[nodiscard]] int qvs_server_run(const qvs_server_options &opts);  // 0 after a clean stop, 1 when it could not start
