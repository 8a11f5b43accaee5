// Threaded send and receive engine: one receive thread and one send thread per
// connection, exchanging engine frames, with the application's message queues
// in between. The frame builder is shared with the event reactor.
#include "n_lz4.h"
#include "n_network_internal.h"
#include "n_reactor.h"
#include "n_time.h"
#include "n_zlib.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <memory>
#include <new>
#include <sched.h>
#include <semaphore.h>
#include <unistd.h>

constexpr int NETW_STOP_EXTRA_POSTS = 10;  // wake-ups sent after a stop, 1 ms apart, for a thread that missed one
constexpr unsigned char NETW_QUIT_WORD[4] = {0, 0, 0, 0x80};
static_assert(NETW_EXIT_ASKED == 0x80, "the quit word is NETW_EXIT_ASKED in big-endian");

static void put_be32(char *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<char>(v >> (24 - 8 * i));
}
static uint32_t get_be32(const char *p) { return n_zip_header_get(p); }

static const char *ip_of(NETWORK *netw) { return txt(netw->link.ip); }

// Most output one stream byte can give: deflate's ceiling is 1032 to 1, and an
// LZ4 block's long match spends one byte per 255 bytes of length.
constexpr uint64_t NETW_ZLIB_MAX_RATIO = 1032;
constexpr uint64_t NETW_LZ4_MAX_RATIO = 255;
constexpr uint64_t NETW_RATIO_SLACK = 64;

bool netw_declared_size_ok(const NETWORK *netw, const N_STR *packed, bool lz4) {
    if (!packed || !packed->data || packed->written < N_ZIP_HEADER_LEN) return false;
    uint64_t declared = n_zip_header_get(packed->data);
    uint64_t stream = packed->written - N_ZIP_HEADER_LEN;
    uint64_t most = stream * (lz4 ? NETW_LZ4_MAX_RATIO : NETW_ZLIB_MAX_RATIO) + NETW_RATIO_SLACK;
    return declared <= netw->recv_msg_limit && declared <= most;
}

// ---------------------------------------------------------------- frames

// What goes after the head of `msg`'s frame: the message itself, or its
// compressed form in *packed (the caller frees it) with its flag added to *state.
static const N_STR *frame_body(int compression, uint32_t *state, N_STR *msg, N_STR **packed) {
    *packed = nullptr;
    if (compression != 0 && msg->written >= NETW_COMPRESS_MIN) {
        N_STR *p = compression == 2 ? zip4_nstr(msg) : zip_nstr(msg);
        // Kept only when it saves at least a tenth: a random payload grows.
        if (p && p->written != 0 && msg->written * NETW_COMPRESS_KEEP_PCT >= p->written * 100) {
            *state |= compression == 2 ? (uint32_t)NETW_COMPRESSED_LZ4 : (uint32_t)NETW_COMPRESSED_ZLIB;
            *packed = p;
            return p;
        }
        free_nstr_nolog(&p);
    }
    return msg;
}

static void put_head(char *head, uint32_t state, size_t n) {
    put_be32(head, state);
    put_be32(head + 4, (uint32_t)n);
}

int netw_build_frame(int compression, uint32_t state, N_STR *msg, char **frame, size_t *frame_len) {
    N_ASSERT(msg && msg->data && frame && frame_len, return 0);
    N_STR *packed = nullptr;
    const N_STR *body = frame_body(compression, &state, msg, &packed);
    size_t n = body->written;
    // not zeroed: the head and the payload fill all of it
    char *buf = n_malloc(frame, n + 8, char);
    if (buf) {
        put_head(buf, state, n);
        if (n) memcpy(buf + 8, body->data, n);
        *frame = buf;
        *frame_len = n + 8;
    } else {
        *frame_len = n + 8;  // what could not be had, for the caller's message
    }
    free_nstr_nolog(&packed);
    return buf ? 1 : 0;
}

// ---------------------------------------------------------------- kept buffers

static pthread_mutex_t *spare_bolt(NETWORK *netw, int way) { return way == NETW_SPARE_SENT ? &netw->sendbolt : &netw->recvbolt; }

char *netw_spare_take(NETWORK *netw, int way, size_t n, size_t *room) {
    if (n < NETW_SPARE_ROOM_MIN) return nullptr;
    pthread_mutex_lock(spare_bolt(netw, way));
    char *found = nullptr;
    int &count = netw->spare_count[way];
    // the newest first: its bytes are the likeliest to be still in the cache
    for (int i = count - 1; i >= 0 && !found; i--)
        if (netw->spare_room[way][i] >= n) {
            found = netw->spare[way][i];
            *room = netw->spare_room[way][i];
            netw->spare_bytes[way] -= *room;
            netw->spare[way][i] = netw->spare[way][count - 1];
            netw->spare_room[way][i] = netw->spare_room[way][count - 1];
            count--;
        }
    pthread_mutex_unlock(spare_bolt(netw, way));
    return found;
}

bool netw_spare_keep(NETWORK *netw, int way, char *data, size_t room) {
    if (!data || room < NETW_SPARE_ROOM_MIN || room > NETW_SPARE_ROOM_MAX) return false;
    pthread_mutex_lock(spare_bolt(netw, way));
    int &count = netw->spare_count[way];
    const bool kept = count < NETW_SPARES && netw->spare_bytes[way] + room <= NETW_SPARE_BYTES;
    if (kept) {
        netw->spare[way][count] = data;
        netw->spare_room[way][count] = room;
        netw->spare_bytes[way] += room;
        count++;
    }
    pthread_mutex_unlock(spare_bolt(netw, way));
    return kept;
}

void netw_spares_free(NETWORK *netw) {
    for (int way : {NETW_SPARE_SENT, NETW_SPARE_TAKEN}) {
        for (int i = 0; i < netw->spare_count[way]; i++) free(netw->spare[way][i]);
        netw->spare_count[way] = 0;
        netw->spare_bytes[way] = 0;
    }
}

// A message done with: its buffer kept for a later one of the way, else freed with it.
static void keep_or_free(NETWORK *netw, int way, N_STR *msg) {
    if (msg && msg->length > 1 && netw_spare_keep(netw, way, msg->data, msg->length - 1)) {
        msg->data = nullptr;
        free(msg);
        return;
    }
    free_nstr_ptr_nolog(msg);
}

void netw_recycle_msg(NETWORK *netw, N_STR *msg) {
    if (!netw) return free_nstr_ptr_nolog(msg);
    keep_or_free(netw, NETW_SPARE_TAKEN, msg);
}

// ---------------------------------------------------------------- gathered frames

int netw_out_fill(NETWORK *netw, NETW_OUT *out, uint32_t state, int most) {
    N_STR **msg = out->msg;
    int taken = 0;
    {
        HOLD(netw, sendbolt);
        size_t bytes = 0;
        while (taken < most && bytes < NETW_SEND_GATHER_BYTES) {
            N_STR *m = static_cast<N_STR *>(list_shift(netw->send_buf));
            if (!m) break;
            msg[taken++] = m;
            bytes += m->written;
        }
    }
    int count = 0;
    for (int i = 0; i < taken; i++) {
        N_STR *m = msg[i];
        if (m->length == 0 || !m->data) {
            free_nstr_ptr_nolog(m);
        } else if (m->written > NETW_FRAME_SEND_MAX) {
            NETW_RECORD_ERR(netw, "discarded packet of size %zu which is greater than %u", m->written, UINT32_MAX);
            free_nstr_ptr_nolog(m);
        } else {
            uint32_t st = state;
            const N_STR *body = frame_body(netw->compression, &st, m, &out->packed[count]);
            put_head(out->head[count], st, body->written);
            msg[count++] = m;
        }
    }
    out->count = count;
    out->off = 0;
    return count;
}

int netw_out_iov(NETW_OUT *out, iovec *iov, size_t *left) {
    int n = 0;
    size_t skip = out->off, bytes = 0;
    for (int i = 0; i < out->count; i++) {
        const N_STR *body = out->packed[i] ? out->packed[i] : out->msg[i];
        iovec parts[2] = {{out->head[i], 8}, {body->data, body->written}};
        for (iovec &part : parts) {
            if (skip >= part.iov_len) {
                skip -= part.iov_len;
                continue;
            }
            iov[n].iov_base = static_cast<char *>(part.iov_base) + skip;
            iov[n].iov_len = part.iov_len - skip;
            bytes += iov[n].iov_len;
            skip = 0;
            n++;
        }
    }
    *left = bytes;
    return n;
}

void netw_out_release(NETWORK *netw, NETW_OUT *out, bool keep) {
    for (int i = 0; i < out->count; i++) {
        free_nstr_nolog(&out->packed[i]);
        if (keep)
            keep_or_free(netw, NETW_SPARE_SENT, out->msg[i]);
        else
            free_nstr_ptr_nolog(out->msg[i]);
        out->msg[i] = nullptr;
    }
    out->count = 0;
    out->off = 0;
}

// ---------------------------------------------------------------- threads

static void *end_thread(NETWORK *netw, bool sending, int code) {
    int sock = netw->link.sock;
    if (code == 0) {
        if (sending)
            n_log(LOG_DEBUG, "Socket %d: Sending thread exiting correctly", sock);
        else
            n_log(LOG_DEBUG, "Socket %d (%s): Receive thread exiting correctly", sock, ip_of(netw));
        netw_set(netw, NETW_EXIT_ASKED);
    } else {
        if (sending)
            NETW_RECORD_ERR(netw, "Socket %d (%s): Sending thread exiting with error %d !", sock, ip_of(netw), code);
        else
            NETW_RECORD_ERR(netw, "Socket %d (%s): Receive thread exiting with code %d !", sock, ip_of(netw), code);
        netw_set(netw, NETW_ERROR);
    }
    HOLD(netw, eventbolt);
    netw->nb_running_threads--;
    return nullptr;
}

// Plain TCP gathers frames (TLS seals each frame into records anyway, a
// datagram must hold its whole frame), unless a pause after each message was asked.
static bool gathers(const NETWORK *netw) { return netw->send_data_fn == send_data && netw->send_queue_consecutive_wait <= 0; }

// Returns at once while messages are queued; else marks the thread idle and
// waits for a post: a message queued while it is idle, or a change of state.
// A post for every message cost the queuing thread a futex call for nearly
// every message of the stream benchmark.
// While it waits idle, a queuing thread may write its frame itself
// (write_now); once awake it is not idle, whatever woke it, so nothing is
// written past messages it took.
static void wait_for_work(NETWORK *netw) {
    {
        HOLD(netw, sendbolt);
        netw->send_idle = netw->send_buf->item_count == 0 && !netw->send_rest_due ? 1 : 0;
        if (!netw->send_idle) return;
    }
    while (sem_wait(&netw->send_blocker) != 0 && errno == EINTR) {
    }
    HOLD(netw, sendbolt);
    netw->send_idle = 0;
}

// Under writebolt: the end of a frame a queuing thread began, written before
// anything else; 0 when there was none, else what the write gave.
static ssize_t finish_rest(NETWORK *netw) {
    if (netw->send_rest.count == 0) return 0;
    iovec iov[2 * NETW_SEND_GATHER];
    size_t left = 0;
    int n = netw_out_iov(&netw->send_rest, iov, &left);
    ssize_t r = left ? netw_plain_iov(netw, iov, n, left, true) : 0;
    netw_out_release(netw, &netw->send_rest, r >= 0);
    HOLD(netw, sendbolt);
    netw->send_rest_due = 0;
    return r;
}

// One frame through the connection's whole-buffer send.
static ssize_t send_framed(NETWORK *netw, uint32_t state, N_STR *msg) {
    char *frame = nullptr;
    size_t frame_len = 0;
    if (!netw_build_frame(netw->compression, state, msg, &frame, &frame_len)) {
        NETW_RECORD_ERR(netw, "could not allocate %zu byte send frame, packet dropped", frame_len);
        return 0;
    }
    ssize_t r = netw->send_data_fn(netw, frame, (uint32_t)frame_len);
    free(frame);
    return r;
}

void *netw_send_func(void *net) {
    NETWORK *netw = static_cast<NETWORK *>(net);
    int sock = netw->link.sock;
    int code = 0;
    for (;;) {
        wait_for_work(netw);
        int state = netw_locked_read(netw, &NETWORK::state);
        if (state == NETW_ERROR) {
            code = 666;
            break;
        }
        if (state == NETW_EXITED) break;
        if (state == NETW_EXIT_ASKED) {
            n_log(LOG_DEBUG, "%d Sending Quit !", sock);
            char quit[4];
            memcpy(quit, NETW_QUIT_WORD, 4);
            ssize_t r;
            {
                HOLD(netw, writebolt);
                r = finish_rest(netw);
                if (r >= 0) r = netw->send_data_fn(netw, quit, 4);
            }
            n_log(LOG_DEBUG, "%d Quit sent!", sock);
            if (r < 0 && r != -2) {
                NETW_RECORD_ERR(netw, "Error when sending state QUIT on socket %d (%s), network: %s", sock, ip_of(netw), "socket error");
                code = 4;
            }
            break;
        }
        ssize_t r = 0;
        if (gathers(netw)) {
            NETW_OUT out;
            int count = netw_out_fill(netw, &out, (uint32_t)state, NETW_SEND_GATHER);
            {
                HOLD(netw, writebolt);
                r = finish_rest(netw);
                if (r >= 0 && count) {
                    iovec iov[2 * NETW_SEND_GATHER];
                    size_t left = 0;
                    int n = netw_out_iov(&out, iov, &left);
                    n_log(LOG_DEBUG, "Sending %d message(s), %zu bytes", out.count, left);
                    r = netw_plain_iov(netw, iov, n, left, true);
                }
            }
            netw_out_release(netw, &out, true);
        } else {
            N_STR *msg = nullptr;
            {
                HOLD(netw, sendbolt);
                msg = static_cast<N_STR *>(list_shift(netw->send_buf));
            }
            if (!msg) continue;
            if (msg->length == 0 || !msg->data) {
                free_nstr_ptr_nolog(msg);
                continue;
            }
            if (msg->written > NETW_FRAME_SEND_MAX) {
                NETW_RECORD_ERR(netw, "discarded packet of size %zu which is greater than %u", msg->written, UINT32_MAX);
                free_nstr_ptr_nolog(msg);
                continue;
            }
            n_log(LOG_DEBUG, "Sending ptr size %zu written %zu...", msg->length, msg->written);
            {
                // a frame begun while this connection still gathered goes first
                HOLD(netw, writebolt);
                r = finish_rest(netw);
                if (r >= 0) r = send_framed(netw, (uint32_t)state, msg);
            }
            if (netw->send_queue_consecutive_wait >= 0) u_sleep(netw->send_queue_consecutive_wait);
            keep_or_free(netw, NETW_SPARE_SENT, msg);
        }
        if (r == -2) break;
        if (r < 0) {
            NETW_RECORD_ERR(netw, "Error when sending state %u on socket %d (%s), network: %s", (unsigned)state, sock, ip_of(netw),
                            "socket error");
            code = 1;
            break;
        }
    }
    // No frame is written for this thread from here on; one begun is dropped.
    {
        HOLD(netw, sendbolt);
        netw->send_idle = 0;
    }
    {
        HOLD(netw, writebolt);
        netw_out_release(netw, &netw->send_rest, false);
    }
    {
        HOLD(netw, sendbolt);
        netw->send_rest_due = 0;
    }
    return end_thread(netw, true, code);
}

constexpr ssize_t NETW_PAYLOAD_NO_MEMORY = -3;
constexpr ssize_t NETW_HEAD_LENGTH_FAILED = -4;

// Over plain TCP the receive thread reads ahead: a frame's head comes in the
// same read as the end of the payload before it, and small frames come many
// to a read. Reading the head alone and then the payload cost two recvmsg
// calls for every frame. The bytes past a frame wait here for the next one;
// a payload larger than what waited is read straight into its own buffer,
// with only a little read ahead behind it: what is read ahead is copied once
// more, so a stream of large frames should not have much of each read ahead.
constexpr size_t NETW_RECV_AHEAD = 64 * 1024;
constexpr size_t NETW_RECV_AHEAD_BEHIND_LARGE = 4 * 1024;  // behind a rest of NETW_RECV_AHEAD_LARGE or more
constexpr size_t NETW_RECV_AHEAD_LARGE = 16 * 1024;
struct RecvAhead {
    char data[NETW_RECV_AHEAD];
    size_t start = 0, end = 0;
    size_t held() const { return end - start; }
    // Up to `n` waiting bytes into `to`; how many.
    size_t take(char *to, size_t n) {
        n = std::min(n, held());
        memcpy(to, data + start, n);
        start += n;
        if (start == end) start = end = 0;
        return n;
    }
};

// A frame's state and length words (8), or the quit word alone (4); -2 the
// peer is gone; -1 the state word, NETW_HEAD_LENGTH_FAILED the length word
// could not be read. A quit word is seen even when nothing follows it.
static ssize_t recv_head(NETWORK *netw, RecvAhead *ahead, char *head) {
    ssize_t got;
    if (ahead) {
        while (ahead->held() < 8 && !(ahead->held() >= 4 && memcmp(ahead->data + ahead->start, NETW_QUIT_WORD, 4) == 0)) {
            if (ahead->start > 0) {
                memmove(ahead->data, ahead->data + ahead->start, ahead->held());
                ahead->end = ahead->held();
                ahead->start = 0;
            }
            iovec v{ahead->data + ahead->end, sizeof ahead->data - ahead->end};
            ssize_t r = netw_plain_iov(netw, &v, 1, 1, false);
            if (r < 0) return ahead->held() < 4 || r == -2 ? r : NETW_HEAD_LENGTH_FAILED;
            ahead->end += (size_t)r;
        }
        got = (ssize_t)ahead->take(head, memcmp(ahead->data + ahead->start, NETW_QUIT_WORD, 4) == 0 ? 4 : 8);
        return got;
    }
    got = netw->recv_data_fn(netw, head, 4);
    if (got < 0) return got;
    if (memcmp(head, NETW_QUIT_WORD, 4) == 0) return 4;
    ssize_t r = netw->recv_data_fn(netw, head + 4, 4);
    if (r < 0) return r == -2 ? r : NETW_HEAD_LENGTH_FAILED;
    return 8;
}

bool netw_payload_room(char **data, size_t *held, size_t got, uint32_t n) {
    if (!*data) {
        // Not zeroed: the payload is read into it up to where it has come
        // (the readers take nothing past that), and its end is terminated.
        size_t first = std::min<size_t>(n, NETW_RECV_FIRST_SLICE);
        *data = n_malloc(payload, first + 1, char);
        if (!*data) return false;
        *held = first;
        return true;
    }
    if (got < *held || *held >= n) return true;
    size_t want = std::min<size_t>(n, 2 * *held);
    char *grown = static_cast<char *>(_n_realloc(*data, "payload", want + 1, "char", __FILE__, __func__, __LINE__));
    if (!grown) return false;
    *data = grown;
    *held = want;
    return true;
}

// Takes a frame's `n` payload bytes into `msg` (zero-terminated), its buffer
// growing with what arrives: first what was read ahead, then the rest straight
// from the socket, with what follows it read ahead. Returns `n`, what the
// receive function gave on failure (-2: the peer is gone), or NETW_PAYLOAD_NO_MEMORY.
static ssize_t recv_payload(NETWORK *netw, RecvAhead *ahead, N_STR *msg, uint32_t n) {
    size_t held = 0, room = 0;
    // a buffer given back already holds its memory: the whole payload goes into it
    if ((msg->data = netw_spare_take(netw, NETW_SPARE_TAKEN, n, &room))) held = n;
    if (!netw_payload_room(&msg->data, &held, 0, n)) return NETW_PAYLOAD_NO_MEMORY;
    size_t got = ahead ? ahead->take(msg->data, std::min<size_t>(n, held)) : 0;
    // An empty message has no payload to read; the TLS whole-buffer receive
    // would refuse a length of 0 and take the connection down.
    while (got < n) {
        if (!netw_payload_room(&msg->data, &held, got, n)) return NETW_PAYLOAD_NO_MEMORY;
        ssize_t r;
        if (ahead && held == n) {
            // the payload's last slice, and the read-ahead (empty: all of it was taken)
            const size_t behind = n - got >= NETW_RECV_AHEAD_LARGE ? NETW_RECV_AHEAD_BEHIND_LARGE : sizeof ahead->data;
            iovec v[2] = {{msg->data + got, n - got}, {ahead->data, behind}};
            r = netw_plain_iov(netw, v, 2, n - got, false);
            if (r >= 0) ahead->end = (size_t)r - (n - got);
        } else {
            r = netw->recv_data_fn(netw, msg->data + got, (uint32_t)(held - got));
        }
        if (r < 0) return r;
        got = held;
    }
    msg->data[n] = '\0';
    msg->length = std::max(held, room) + 1;
    msg->written = n;
    return n;
}

void *netw_recv_func(void *net) {
    NETWORK *netw = static_cast<NETWORK *>(net);
    int sock = netw->link.sock;
    int code = 0;
    std::unique_ptr<RecvAhead> ahead;
    if (netw->recv_data_fn == recv_data) ahead.reset(new (std::nothrow) RecvAhead);
    for (;;) {
        int state = netw_locked_read(netw, &NETWORK::state);
        if (state == NETW_EXIT_ASKED || state == NETW_EXITED) break;
        if (state == NETW_ERROR) {
            code = 666;
            break;
        }
        char head[8];
        n_log(LOG_DEBUG, "socket %d : waiting to receive a frame's head", sock);
        ssize_t r = recv_head(netw, ahead.get(), head);
        if (r == -2) break;
        if (r < 0) {
            NETW_RECORD_ERR(netw, "Error when receiving a frame's head from socket %d (%s), net_status: %s", sock, ip_of(netw),
                            "socket error");
            code = r == NETW_HEAD_LENGTH_FAILED ? 2 : 1;
            break;
        }
        if (r == 4) {
            n_log(LOG_DEBUG, "socket %d : receiving order to QUIT !", sock);
            break;
        }
        uint32_t state_word = get_be32(head);
        uint32_t n = get_be32(head + 4);
        N_STR *msg = n_calloc(recvdmsg, 1, N_STR);
        if (!msg) {
            NETW_RECORD_ERR(netw, "Error allocating received message struct from socket %d (%s), net_status: %s", sock, ip_of(netw),
                            "socket error");
            code = 3;
            break;
        }
        if (n > NETW_MSG_MAX_FRAME_SIZE || n > netw->recv_msg_limit) {
            free(msg);
            NETW_RECORD_ERR(netw, "Rejected oversized frame from socket %d (%s): length exceeds NETW_MSG_MAX_FRAME_SIZE (%lu bytes)", sock,
                            ip_of(netw), (unsigned long)std::min(NETW_MSG_MAX_FRAME_SIZE, netw->recv_msg_limit));
            code = 8;
            break;
        }
        n_log(LOG_DEBUG, "socket %d : %u octets to receive...", sock, n);
        r = recv_payload(netw, ahead.get(), msg, n);
        if (r == NETW_PAYLOAD_NO_MEMORY) {
            free_nstr_ptr_nolog(msg);
            NETW_RECORD_ERR(netw, "Error allocating received messages data array from socket %d (%s), net_status: %s", sock, ip_of(netw),
                            "socket error");
            code = 4;
            break;
        }
        if (r < 0) {
            free_nstr_ptr_nolog(msg);
            if (r == -2) break;
            NETW_RECORD_ERR(netw, "Error when receiving data from socket %d (%s), net_status: %s", sock, ip_of(netw), "socket error");
            code = 5;
            break;
        }
        if (state_word & (NETW_COMPRESSED_LZ4 | NETW_COMPRESSED_ZLIB)) {
            bool lz4 = state_word & NETW_COMPRESSED_LZ4;
            N_STR *plain = netw_declared_size_ok(netw, msg, lz4) ? (lz4 ? unzip4_nstr(msg) : unzip_nstr(msg)) : nullptr;
            free_nstr_ptr_nolog(msg);
            msg = plain;
            if (!msg) {
                n_log(LOG_ERR, "socket %d : failed to decompress payload (%u bytes, codec=%s); dropping", sock, n, lz4 ? "lz4" : "zlib");
                code = 7;
                break;
            }
        }
        int pushed = netw_recv_push(netw, msg);
        n_log(LOG_DEBUG, "socket %d : %u octets received !", sock, n);
        if (!pushed) {
            free_nstr_ptr_nolog(msg);
            NETW_RECORD_ERR(netw, "Error adding receved message from socket %d (%s), net_status: %s", sock, ip_of(netw), "socket error");
            code = 6;
            break;
        }
    }
    return end_thread(netw, false, code);
}

// ---------------------------------------------------------------- start and stop

int netw_start_thr_engine(NETWORK *netw) {
    N_ASSERT(netw, return 0);
    HOLD(netw, eventbolt);
    if (netw->threaded_engine_status == NETW_THR_ENGINE_STARTED) {
        NETW_RECORD_ERR(netw, "THR Engine already started for network %p (%s)", (void *)netw, ip_of(netw));
        return 0;
    }
    if (netw->reactor_attached.load()) {
        NETW_RECORD_ERR(netw, "THR Engine refused for network %p (%s): it is served by a reactor", (void *)netw, ip_of(netw));
        return 0;
    }
    // The threads block in their own calls; over TLS they share the session,
    // so its calls must return at once and the waits happen outside its lock.
    if (netw->link.sock >= 0) {
        if (!netw_set_blocking(netw, netw->crypto_algo == NETW_ENCRYPT_OPENSSL ? 0 : 1)) {
            NETW_RECORD_ERR(netw, "THR Engine: cannot set the blocking mode of socket %d", netw->link.sock);
            return 0;
        }
    }
    if (pthread_create(&netw->recv_thr, nullptr, netw_recv_func, netw) != 0) {
        NETW_RECORD_ERR(netw, "Unable to create recv_thread for network %p (%s)", (void *)netw, ip_of(netw));
        return 0;
    }
    netw->nb_running_threads++;
    if (pthread_create(&netw->send_thr, nullptr, netw_send_func, netw) != 0) {
        NETW_RECORD_ERR(netw, "Unable to create send_thread for network %p (%s)", (void *)netw, ip_of(netw));
        // The receive thread ends through its state and the socket: a blocked
        // read returns once the socket is shut down. It counts itself out under
        // eventbolt, so the join happens with the lock released.
        netw->state = NETW_EXIT_ASKED;
        if (netw->link.sock >= 0) shutdown(netw->link.sock, SHUT_RDWR);
        netw_bolt_unlock(&netw->eventbolt, "netw->eventbolt", __func__, __LINE__);
        pthread_join(netw->recv_thr, nullptr);
        netw_bolt_lock(&netw->eventbolt, "netw->eventbolt", __func__, __LINE__);
        return 0;
    }
    netw->nb_running_threads++;
    netw->engine_threads = 1;
    netw->threaded_engine_status = NETW_THR_ENGINE_STARTED;
    return 1;
}

// Waits until both engine threads counted themselves out, or the monotonic
// `deadline_ms` passed.
static bool threads_ended_by(NETWORK *netw, long long deadline_ms) {
    for (;;) {
        if (netw_locked_read(netw, &NETWORK::nb_running_threads) <= 0) return true;
        if (netw_now_ms() >= deadline_ms) return false;
        u_sleep(1000);
    }
}

int netw_stop_thr_engine(NETWORK *netw) {
    N_ASSERT(netw, return 0);
    int sock = netw->link.sock;
    n_log(LOG_DEBUG, "Network %d stop threads event", sock);
    if (netw_locked_read(netw, &NETWORK::threaded_engine_status) != NETW_THR_ENGINE_STARTED) {
        NETW_RECORD_ERR(netw, "Thread engine status already stopped for network %p", (void *)netw);
        return 0;
    }
    {
        HOLD(netw, eventbolt);
        netw->state = NETW_EXIT_ASKED;
    }
    sem_post(&netw->send_blocker);
    n_log(LOG_DEBUG, "Network %d waits for send threads to stop", sock);
    for (int i = 0; i < NETW_STOP_EXTRA_POSTS; i++) {
        sem_post(&netw->send_blocker);
        u_sleep(1000);
    }
    // A peer that neither answers the quit word nor closes (nor reads) would
    // hold a thread for ever: past the bound the socket is shut down, which
    // ends both threads' waits, and only then are they joined.
    int bound_ms = netw->wait_close_timeout > 0 ? netw->wait_close_timeout * 1000 : NETW_STOP_PEER_WAIT_MS;
    if (!threads_ended_by(netw, netw_now_ms() + bound_ms)) {
        NETW_RECORD_ERR(netw, "Socket %d (%s): no quit from the peer after %d ms, shutting the socket down", sock, ip_of(netw), bound_ms);
        if (sock >= 0) shutdown(sock, SHUT_RDWR);
    }
    // The status alone does not prove the threads exist (netw_set can mark the
    // engine started): only threads this engine made are joined.
    int made;
    {
        HOLD(netw, eventbolt);
        made = netw->engine_threads;
        netw->engine_threads = 0;
    }
    if (made) {
        pthread_join(netw->send_thr, nullptr);
        n_log(LOG_DEBUG, "Network %d waits for recv threads to stop", sock);
        pthread_join(netw->recv_thr, nullptr);
    }
    {
        HOLD(netw, eventbolt);
        netw->state = NETW_EXITED;
        netw->threaded_engine_status = NETW_THR_ENGINE_STOPPED;
    }
    netw_recv_wake(netw);
    sem_post(&netw->send_blocker);
    n_log(LOG_DEBUG, "Network %d threads Stopped !", sock);
    return 1;
}

// ---------------------------------------------------------------- queues

// Appends under sendbolt, then wakes whoever sends: the reactor for a
// connection in reactor mode, else the send thread if it waits idle.
static int enqueue(NETWORK *netw, N_STR *msg) {
    int pushed;
    bool wake;
    {
        HOLD(netw, sendbolt);
        pushed = list_push(netw->send_buf, msg, free_nstr_ptr);
        wake = pushed && netw->send_idle;
        if (wake) netw->send_idle = 0;
    }
    if (!pushed) return 0;
    if (netw->reactor_attached.load() && netw->reactor.load())
        n_reactor_queued(netw);
    else if (wake)
        sem_post(&netw->send_blocker);
    return 1;
}

// `n` bytes of `data` as a message of their own, in a spare buffer when the
// connection keeps one; null without memory.
static N_STR *copy_msg(NETWORK *netw, const char *data, size_t n) {
    size_t room = 0;
    char *buf = netw_spare_take(netw, NETW_SPARE_SENT, n, &room);
    if (!buf) buf = n_malloc(buf, (room = n) + 1, char);  // not zeroed: the copy fills it
    N_STR *msg = buf ? n_calloc(msg, 1, N_STR) : nullptr;
    if (!msg) {
        free(buf);
        return nullptr;
    }
    memcpy(buf, data, n);
    buf[n] = '\0';
    msg->data = buf;
    msg->length = room + 1;
    msg->written = n;
    return msg;
}

// Over plain TCP, a message queued while the engine's send thread waits idle
// with nothing before it is written by the queuing thread, without waiting:
// handing each message to the send thread cost a wake-up and a switch of
// thread for nearly every message, and a copy (netw_add_msg_copy) that the
// write from the caller's own bytes does not need. What the socket does not
// take at once is left to the send thread in send_rest, copied when the bytes
// were borrowed. The message is `msg` (owned), or `data` and `n` (borrowed).
// false: nothing was written, queue it.
static bool write_now(NETWORK *netw, N_STR *msg, const char *data, size_t n) {
    if (!gathers(netw) || netw->reactor_attached.load() || netw_locked_read(netw, &NETWORK::state) != NETW_RUN) return false;
    if (msg && (msg->length == 0 || !msg->data || msg->written > NETW_FRAME_SEND_MAX)) return false;
    if (!msg && n > NETW_FRAME_SEND_MAX) return false;
    if (pthread_mutex_trylock(&netw->writebolt) != 0) return false;
    bool free_to;
    {
        HOLD(netw, sendbolt);
        free_to = netw->send_idle && netw->send_buf->item_count == 0 && !netw->send_rest_due;
    }
    if (!free_to) {
        pthread_mutex_unlock(&netw->writebolt);
        return false;
    }
    N_STR view{};
    if (!msg) {
        view.data = const_cast<char *>(data);
        view.length = n + 1;
        view.written = n;
    }
    N_STR *m = msg ? msg : &view;
    uint32_t state = NETW_RUN;
    N_STR *packed = nullptr;
    const N_STR *body = frame_body(netw->compression, &state, m, &packed);
    char head[8];
    put_head(head, state, body->written);
    iovec parts[2] = {{head, 8}, {body->data, body->written}};
    iovec *iov = parts;
    int count = 2;
    const size_t total = 8 + body->written;
    size_t done = 0;
    while (done < total) {
        msghdr mh{};
        mh.msg_iov = iov;
        mh.msg_iovlen = (size_t)count;
        ssize_t w = sendmsg(netw->link.sock, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;  // full, or failed: the send thread meets the failure in its own write
        done += (size_t)w;
        netw_iov_consume(&iov, &count, (size_t)w);
    }
    if (done == total) {
        free_nstr_nolog(&packed);
        if (msg) keep_or_free(netw, NETW_SPARE_SENT, msg);
        pthread_mutex_unlock(&netw->writebolt);
        return true;
    }
    NETW_OUT &rest = netw->send_rest;
    memcpy(rest.head[0], head, 8);
    rest.packed[0] = packed;
    rest.msg[0] = msg;
    rest.off = done;
    if (!msg && !packed) {
        // what of the borrowed bytes is still to go, copied
        const size_t skip = done > 8 ? done - 8 : 0;
        if (N_STR *copy = copy_msg(netw, data + skip, n - skip)) {
            rest.msg[0] = copy;
            rest.off = done - skip;
        } else {
            // part of the frame is on the wire and the rest cannot be kept: the stream is broken
            NETW_RECORD_ERR(netw, "could not allocate %zu bytes for the rest of a frame, connection dropped", n - skip);
            netw_set(netw, NETW_ERROR);
        }
    }
    rest.count = rest.msg[0] || rest.packed[0] ? 1 : 0;
    bool wake;
    {
        HOLD(netw, sendbolt);
        netw->send_rest_due = rest.count;
        wake = netw->send_idle != 0;
        netw->send_idle = 0;
    }
    pthread_mutex_unlock(&netw->writebolt);
    if (wake) sem_post(&netw->send_blocker);
    return true;
}

int netw_add_msg(NETWORK *netw, N_STR *msg) {
    N_ASSERT(netw, return 0);
    N_ASSERT(msg, return 0);
    N_ASSERT(msg->data, return 0);
    if (msg->length == 0) {
        NETW_RECORD_ERR(netw, "Empty messages are not supported. msg(%p)->length=%zu", (void *)msg, msg->length);
        return 0;
    }
    size_t written = msg->written;  // the queue may hand msg to another thread at once
    if (!write_now(netw, msg, nullptr, 0) && !enqueue(netw, msg)) return 0;
    g_netw_bytes_sent.fetch_add(written);
    return 1;
}

int netw_add_msg_ex(NETWORK *netw, char *str, uint32_t length) {
    N_ASSERT(netw, return 0);
    N_ASSERT(str, return 0);
    if (length == 0) return 0;
    N_STR *nstr = n_calloc(nstr, 1, N_STR);
    N_ASSERT(nstr, return 0);
    nstr->data = str;
    nstr->length = length;
    nstr->written = length;
    if (!enqueue(netw, nstr)) {
        free(nstr);  // the buffer stays the caller's
        return 0;
    }
    return 1;
}

int netw_add_msg_copy(NETWORK *netw, const char *data, size_t n) {
    N_ASSERT(netw, return 0);
    N_ASSERT(data || n == 0, return 0);
    if (n == 0) return 0;
    if (write_now(netw, nullptr, data, n)) {
        g_netw_bytes_sent.fetch_add(n);
        return 1;
    }
    N_STR *msg = copy_msg(netw, data, n);
    if (!msg) return 0;
    // not netw_add_msg: the write at once was just tried
    if (enqueue(netw, msg)) {
        g_netw_bytes_sent.fetch_add(n);
        return 1;
    }
    free_nstr_ptr_nolog(msg);
    return 0;
}

// A waiter reads the count under recvbolt before it sleeps on it: a message
// queued after that changes it, and the futex either sees the change or is
// woken. With a condition variable strace counted three futex calls per
// message waited for; this takes two, the wait and the wake.
static long futex_call(std::atomic<uint32_t> *word, int op, uint32_t val, const timespec *rel) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word is 32 bits");
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op, val, rel, nullptr, 0);
}

int netw_recv_push(NETWORK *netw, N_STR *msg) {
    int pushed;
    bool wake;
    {
        HOLD(netw, recvbolt);
        pushed = list_push(netw->recv_buf, msg, free_nstr_ptr);
        if (pushed) netw->recv_arrivals.fetch_add(1);
        wake = pushed && netw->recv_waiters > 0;
    }
    if (wake) futex_call(&netw->recv_arrivals, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
    return pushed;
}

void netw_recv_wake(NETWORK *netw) {
    netw->recv_arrivals.fetch_add(1);
    futex_call(&netw->recv_arrivals, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

N_STR *netw_get_msg(NETWORK *netw) {
    N_ASSERT(netw, return nullptr);
    N_STR *msg;
    {
        HOLD(netw, recvbolt);
        msg = static_cast<N_STR *>(list_shift(netw->recv_buf));
    }
    if (msg) g_netw_bytes_recv.fetch_add(msg->written);
    return msg;
}

// Whether a message arrived (the count moved from `seen`) within
// NETW_WAIT_SPIN_US. Each look yields the processor: a spin that kept it
// starved the very threads that carry the message when they share it (a
// reactor echo on two cores took three times as long).
static bool spin_for_arrival(NETWORK *netw, uint32_t seen) {
    timespec t0{}, t{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (;;) {
        if (netw->recv_arrivals.load(std::memory_order_relaxed) != seen) return true;
        sched_yield();
        clock_gettime(CLOCK_MONOTONIC, &t);
        if ((t.tv_sec - t0.tv_sec) * 1000000 + (t.tv_nsec - t0.tv_nsec) / 1000 >= NETW_WAIT_SPIN_US) return false;
    }
}

N_STR *netw_wait_msg(NETWORK *netw, uint32_t refresh_us, size_t timeout_us) {
    N_ASSERT(netw, return nullptr);
    if (refresh_us == 0) refresh_us = NETW_WAIT_MIN_REFRESH_US;
    uint32_t secs = 0, usecs = refresh_us;
    if (refresh_us > 999999) {
        secs = refresh_us / 1000000;
        usecs = refresh_us % 1000000;
    }
    int sock = netw->link.sock;
    n_log(LOG_DEBUG, "wait from socket %d, refresh: %u usec (%u secs, %u usecs), timeout %zu usec", sock, refresh_us, secs, usecs,
          timeout_us);
    int state = NETW_RUN;
    // Elapsed time is read from the monotonic clock: sleeps overshoot, and a
    // short refresh must not stretch or shrink the time-out.
    timespec t0{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    auto elapsed_us = [&t0]() -> uint64_t {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return (uint64_t)(t.tv_sec - t0.tv_sec) * 1000000u + (uint64_t)((t.tv_nsec - t0.tv_nsec) / 1000);
    };
    // Woken by the message that arrives; the refresh bounds each wait so that
    // a connection that ended is seen.
    for (;;) {
        uint64_t nap = refresh_us;
        if (timeout_us > 0) {
            uint64_t spent = elapsed_us();
            if (spent >= timeout_us) {
                if (N_STR *msg = netw_get_msg(netw)) return msg;
                NETW_RECORD_ERR(netw, "netw %d, status: %s (%u), timeouted after waiting %zu msecs", sock,
                                txt(__netw_code_type__toString((uint32_t)state)), (unsigned)state, timeout_us);
                return nullptr;
            }
            nap = std::min<uint64_t>(nap, timeout_us - spent);
        }
        N_STR *msg;
        uint32_t seen;
        {
            HOLD(netw, recvbolt);
            msg = static_cast<N_STR *>(list_shift(netw->recv_buf));
            seen = netw->recv_arrivals.load();
        }
        // A reply that comes within a round trip is caught awake: a thread
        // put to sleep took a wake-up from an idle processor per message,
        // which doubled a 64-byte echo's round trip on a quiet machine.
        if (!msg && spin_for_arrival(netw, seen)) continue;
        if (!msg) {
            HOLD(netw, recvbolt);
            msg = static_cast<N_STR *>(list_shift(netw->recv_buf));
            seen = netw->recv_arrivals.load();
            if (!msg) netw->recv_waiters++;
        }
        if (!msg) {
            // an end told after `seen` was read moves the word (netw_recv_wake)
            // and the futex does not sleep; one told before is read here
            const int now = netw_locked_read(netw, &NETWORK::state);
            const timespec rel{(time_t)(nap / 1000000u), (long)(nap % 1000000u) * 1000};
            if (now != NETW_EXITED && now != NETW_ERROR) (void)futex_call(&netw->recv_arrivals, FUTEX_WAIT_PRIVATE, seen, &rel);
            HOLD(netw, recvbolt);
            netw->recv_waiters--;
            msg = static_cast<N_STR *>(list_shift(netw->recv_buf));
        }
        if (msg) {
            g_netw_bytes_recv.fetch_add(msg->written);
            return msg;
        }
        state = netw_locked_read(netw, &NETWORK::state);
        if (state == NETW_EXITED || state == NETW_ERROR) {
            NETW_RECORD_ERR(netw, "got no answer and netw %d is no more running, state: %s (%u)", sock,
                            txt(__netw_code_type__toString((uint32_t)state)), (unsigned)state);
            return nullptr;
        }
    }
}
