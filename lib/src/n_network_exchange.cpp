// Exchange of message records over connections: senders that queue one kind
// on the threaded engine, the pool broadcast, the digit-headed text frame on a
// bare socket and single datagrams.
#include "n_hash.h"
#include "n_network_internal.h"
#include "n_network_msg.h"

#include <cinttypes>
#include <climits>
#include <cstdlib>

/* ---- senders ---- */

// Queues a made message; one the queue refuses is freed, since nobody else
// holds it.
static int queue_made(NETWORK *netw, N_STR *made) {
    if (!made) return 0;
    if (netw_add_msg(netw, made)) return 1;
    free_nstr_nolog(&made);
    return 0;
}

int netw_send_ping(NETWORK *netw, int type, int id_from, int id_to, int time) {
    N_ASSERT(netw, return 0);
    return queue_made(netw, netmsg_make_ping(type, id_from, id_to, time));
}

int netw_send_ident(NETWORK *netw, int type, int ident, N_STR *name, N_STR *passwd) {
    N_ASSERT(netw, return 0);
    return queue_made(netw, netmsg_make_ident(type, ident, name, passwd));
}

int netw_send_position(NETWORK *netw, int id, double a1, double a2, double a3, double a4, double a5, double a6,
                       int time_stamp) {
    N_ASSERT(netw, return 0);
    return queue_made(netw, netmsg_make_position_msg(id, a1, a2, a3, a4, a5, a6, time_stamp));
}

int netw_send_string_to(NETWORK *netw, int id_to, N_STR *name, N_STR *chan, N_STR *txt, int colour) {
    N_ASSERT(netw, return 0);
    return queue_made(netw, netmsg_make_string_msg(netw->user_id, id_to, name, chan, txt, colour));
}

int netw_send_string_to_all(NETWORK *netw, N_STR *name, N_STR *chan, N_STR *txt, int colour) {
    return netw_send_string_to(netw, -1, name, chan, txt, colour);
}

int netw_send_quit(NETWORK *netw) {
    N_ASSERT(netw, return 0);
    return queue_made(netw, netmsg_make_quit_msg());
}

int netw_set_user_id(NETWORK *netw, int id) {
    N_ASSERT(netw, return 0);
    netw->user_id = id;
    return 1;
}

/* ---- pools ---- */

static void rw_unlock(NETWORK_POOL *pool, const char *func, int line) {
    int e = pthread_rwlock_unlock(&pool->rwlock);
    if (e) n_log(LOG_ERR, "Error %s while unlocking %s at %s:%s:%d", ErrText(e).s, "pool->rwlock", __FILE__, func, line);
}

// false (logged) when the read lock could not be taken: the table must then
// not be read, since a writer may be changing it.
static bool rw_rdlock(NETWORK_POOL *pool, const char *func, int line) {
    int e = pthread_rwlock_rdlock(&pool->rwlock);
    if (e) n_log(LOG_ERR, "Error %s while read locking %s at %s:%s:%d", ErrText(e).s, "pool->rwlock", __FILE__, func, line);
    return e == 0;
}

int netw_pool_broadcast(NETWORK_POOL *pool, NETWORK *from, N_STR *net_msg) {
    N_ASSERT(pool, return 0);
    N_ASSERT(net_msg, return 0);
    if (!rw_rdlock(pool, __func__, __LINE__)) return 0;
    HASH_TABLE *table = pool->pool;
    int result = 1;
    if (!table) {
        n_log(LOG_ERR, "Error in ht_foreach, %s is NULL", "pool->pool");
        result = 0;
    } else if (table->mode != HASH_CLASSIC) {
        n_log(LOG_ERR, "Error in ht_foreach( %s , %s ) unsupportted mode %d", "pool->pool", "netw_pool_broadcast", table->mode);
        result = 0;
    } else {
        for (size_t i = 0; i < table->size; i++) {
            for (LIST_NODE *n = table->hash_table[i] ? table->hash_table[i]->start : nullptr; n; n = n->next) {
                NETWORK *member = static_cast<NETWORK *>(static_cast<HASH_NODE *>(n->ptr)->data.pointer);
                if (!member || (from && member->link.sock == from->link.sock)) continue;
                N_STR *copy = nstrdup(net_msg);
                if (copy && !netw_add_msg(member, copy)) free_nstr_nolog(&copy);  // refused: nobody else holds the copy
            }
        }
    }
    rw_unlock(pool, __func__, __LINE__);
    return result;
}

size_t netw_pool_nbclients(NETWORK_POOL *pool) {
    N_ASSERT(pool, return 0);
    if (!rw_rdlock(pool, __func__, __LINE__)) return 0;
    size_t n = pool->pool ? pool->pool->key_count : 0;
    rw_unlock(pool, __func__, __LINE__);
    return n;
}

int netw_get_queue_status(NETWORK *netw, size_t *nb_to_send, size_t *nb_to_read) {
    N_ASSERT(netw, return 0);
    N_ASSERT(nb_to_send, return 0);
    N_ASSERT(nb_to_read, return 0);
    {
        HOLD(netw, sendbolt);
        *nb_to_send = netw->send_buf ? netw->send_buf->item_count : 0;
    }
    HOLD(netw, recvbolt);
    *nb_to_read = netw->recv_buf ? netw->recv_buf->item_count : 0;
    return 1;
}

/* ---- text frame ---- */

// Moves all `n` bytes in one direction; the last call's result when it moved
// nothing (0 peer closed, -1 error).
static ssize_t io_all(int s, char *p, size_t n, bool sending) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = sending ? send(s, p + done, n - done, MSG_NOSIGNAL) : recv(s, p + done, n - done, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return r;
        done += (size_t)r;
    }
    return (ssize_t)done;
}

int send_php(int s, int code, char *buf, int n) {
    // Three characters hold -99..999 whole: a longer code would be cut to
    // another one, and a negative size would put a '-' among the size digits.
    if (code < NETW_PHP_CODE_MIN || code > NETW_PHP_CODE_MAX) {
        n_log(LOG_ERR, "Socket %d: code %d does not fit in %zu characters", s, code, NETW_PHP_CODE_DIGITS);
        return -1;
    }
    if (n < 0) {
        n_log(LOG_ERR, "Socket %d: negative message size %d", s, n);
        return -1;
    }
    N_ASSERT(buf || n == 0, return -1);
    char head[NETW_PHP_SIZE_DIGITS + NETW_PHP_CODE_DIGITS + 1];
    snprintf(head, sizeof head, "%0*d%0*d", (int)NETW_PHP_SIZE_DIGITS, n, (int)NETW_PHP_CODE_DIGITS, code);
    ssize_t r = io_all(s, head, NETW_PHP_SIZE_DIGITS, true);
    if (r <= 0) {
        n_log(LOG_ERR, "Socket %d sending Error %zd when sending head size, neterrno: %s", s, r, ErrText(errno).s);
        return -1;
    }
    r = io_all(s, head + NETW_PHP_SIZE_DIGITS, NETW_PHP_CODE_DIGITS, true);
    if (r <= 0) {
        n_log(LOG_ERR, "Socket %d sending Error %zd when sending head code, neterrno: %s", s, r, ErrText(errno).s);
        return -1;
    }
    if (n <= 0) return 0;
    r = io_all(s, buf, (size_t)n, true);
    if (r <= 0) {
        n_log(LOG_ERR, "Socket %d sending Error %zd when sending message of size %d, neterrno: %s", s, r, n, ErrText(errno).s);
        return -1;
    }
    return (int)r;
}

// The three code characters as send_php writes them: three digits, or a
// minus and two digits for -99..-1. A blank, a plus, "-00" or a minus
// elsewhere is refused, not read as far as it goes.
static bool php_code_of(const char *t, int *code) {
    auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
    if (!digit(t[1]) || !digit(t[2])) return false;
    const int low = (t[1] - '0') * 10 + (t[2] - '0');
    if (digit(t[0])) *code = (t[0] - '0') * 100 + low;
    else if (t[0] == '-' && low != 0) *code = -low;
    else return false;
    return true;
}

static bool recv_part(int s, char *p, size_t n, const char *what) {
    ssize_t r = io_all(s, p, n, false);
    if (r > 0 || n == 0) return true;
    n_log(LOG_ERR, "Socket %d receive %zd when reading %s, neterrno: %s", s, r, what, ErrText(errno).s);
    return false;
}

ssize_t recv_php_ex(int s, int *code, char **buf, size_t max_size) {
    N_ASSERT(code, return -1);
    N_ASSERT(buf, return -1);
    char head[NETW_PHP_SIZE_DIGITS + 1] = {};
    if (!recv_part(s, head, NETW_PHP_SIZE_DIGITS, "head size")) return -1;
    for (size_t i = 0; i < NETW_PHP_SIZE_DIGITS; i++) {
        if (head[i] < '0' || head[i] > '9') {
            n_log(LOG_ERR, "Size received is not a number on socket %d", s);
            return -1;
        }
    }
    const long long size = strtoll(head, nullptr, 10);  // ten digits: at most 9999999999, no overflow
    // The cap holds whatever the caller asked for: ten digits could make us
    // allocate nearly 10 GB for a peer that sends nothing after its head.
    const size_t limit = max_size == 0 || max_size > NETW_MSG_MAX_STRING_LENGTH ? NETW_MSG_MAX_STRING_LENGTH : max_size;
    if ((unsigned long long)size > limit) {
        n_log(LOG_ERR, "Size received ( %lld ) is over the limit of %zu on socket %d", size, limit, s);
        return -1;
    }
    char code_text[NETW_PHP_CODE_DIGITS + 1] = {};
    if (!recv_part(s, code_text, NETW_PHP_CODE_DIGITS, "head code")) return -1;
    int c = 0;
    if (!php_code_of(code_text, &c)) {
        n_log(LOG_ERR, "Code received is not a valid code on socket %d", s);
        return -1;
    }
    // The buffer grows with what arrives: a head that announces a gigabyte
    // and is followed by a few bytes costs a few bytes.
    char *data = nullptr;
    size_t held = 0;
    if (!netw_payload_room(&data, &held, 0, (uint32_t)size)) {
        n_log(LOG_ERR, "Could not allocate PHP receive buf");
        return -1;
    }
    for (size_t got = 0; got < (size_t)size; got = held) {
        if (!netw_payload_room(&data, &held, got, (uint32_t)size)) {
            n_log(LOG_ERR, "Could not allocate PHP receive buf");
            free(data);
            return -1;
        }
        if (!recv_part(s, data + got, held - got, "message")) {
            free(data);
            return -1;
        }
    }
    data[size] = '\0';
    // Only a whole frame changes the outputs: a failure leaves the caller's
    // code and buffer as they were.
    *code = c;
    free(*buf);
    *buf = data;
    return (ssize_t)size;
}

ssize_t recv_php(int s, int *code, char **buf) { return recv_php_ex(s, code, buf, 0); }

/* ---- datagrams ---- */

// One datagram either way: the two calls differ only in direction.
static ssize_t udp_io(NETWORK *netw, char *buf, uint32_t n, struct sockaddr *addr, socklen_t *addrlen, bool sending) {
    if (n == 0) {
        NETW_RECORD_ERR(netw, sending ? "Sendto of 0 is unsupported." : "Recvfrom of 0 is unsupported.");
        return -1;
    }
    const ssize_t r = sending ? sendto(netw->link.sock, buf, n, MSG_NOSIGNAL, addr, *addrlen)
                              : recvfrom(netw->link.sock, buf, n, MSG_NOSIGNAL, addr, addrlen);
    if (r < 0) {
        const int e = errno;
        NETW_RECORD_ERR(netw, sending ? "UDP socket %d sendto Error: %zd , %s" : "UDP socket %d recvfrom returned %zd, error: %s",
                        netw->link.sock, r, ErrText(e).s);
        return -1;
    }
    return r;
}

ssize_t netw_udp_sendto(NETWORK *netw, char *buf, uint32_t n, struct sockaddr *dest_addr, socklen_t addrlen) {
    N_ASSERT(netw, return -1);
    N_ASSERT(buf, return -1);
    N_ASSERT(dest_addr, return -1);
    return udp_io(netw, buf, n, dest_addr, &addrlen, true);
}

ssize_t netw_udp_recvfrom(NETWORK *netw, char *buf, uint32_t n, struct sockaddr *src_addr, socklen_t *addrlen) {
    N_ASSERT(netw, return -1);
    N_ASSERT(buf, return -1);
    return udp_io(netw, buf, n, src_addr, addrlen, false);
}
