// Network message records (NETW_MSG): typed FIFO containers of integers,
// doubles and strings with a big-endian wire form, the makers and readers of
// five fixed message kinds, and their exchange over connections (queueing on
// the threaded engine, pool broadcast, the digit-headed text frame, datagrams).
// Results: 1 success, 0 failure, unless a line says otherwise. Strings and
// records returned belong to the caller; records are released with
// delete_msg(), which nulls the handle.
#pragma once

#include "n_list.h"
#include "n_network.h"
#include "n_str.h"

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <sys/types.h>

// Largest allocated length of one string taken from the wire, and the largest
// text-frame payload a reader allocates.
constexpr size_t NETW_MSG_MAX_STRING_LENGTH = 0x40000000u;  // 1 GiB
constexpr size_t NETW_MSG_HEAD_SIZE = 12;                   // the three counts
constexpr size_t NETW_MSG_STR_HEAD_SIZE = 8;                // allocated and written length of one string

// Message kinds: the first integer of a record. Ident and ping types are
// ranges; what each value means is the application's.
constexpr int NETMSG_IDENT_MIN = 0;
constexpr int NETMSG_IDENT_MAX = 2;
constexpr int NETMSG_STRING = 3;
constexpr int NETMSG_POSITION = 4;
constexpr int NETMSG_PING_MIN = 5;
constexpr int NETMSG_PING_MAX = 6;
constexpr int NETMSG_QUIT = 9;

struct NETW_MSG {
    LIST *tabint;  // int *, freed with free()
    LIST *tabstr;  // N_STR *, freed with free_nstr_ptr()
    LIST *tabflt;  // double *, freed with free()
};

// Records. Values come back in the order they were added, each kind on its own.
// - add_nstrptr adopts the string; the other adds copy.
// - the get forms take the front item; a null list front gives 0. get_nstr and
//   get_str overwrite a non-null *value (logged, not freed): the caller's pointer.
[[nodiscard]] int create_msg(NETW_MSG **msg);                         // *msg must be null
int    delete_msg(NETW_MSG **msg);                                    // frees, nulls *msg
int    empty_msg(NETW_MSG **msg);                                     // items destroyed, record kept
int    add_int_to_msg(NETW_MSG *msg, int value);
int    add_nb_to_msg(NETW_MSG *msg, double value);
int    add_nstrptr_to_msg(NETW_MSG *msg, N_STR *str);                 // 1: the record owns str
int    add_nstrdup_to_msg(NETW_MSG *msg, N_STR *str);
int    add_strdup_to_msg(NETW_MSG *msg, const char *str);
int    add_bytes_to_msg(NETW_MSG *msg, const void *bytes, size_t len); // len 0 accepted
int    get_int_from_msg(NETW_MSG *msg, int *value);
int    get_nb_from_msg(NETW_MSG *msg, double *value);
int    get_nstr_from_msg(NETW_MSG *msg, N_STR **value);
int    get_str_from_msg(NETW_MSG *msg, char **value);                 // the string's buffer; free()
int    get_bytes_from_msg(NETW_MSG *msg, char **out_bytes, size_t *out_len);  // 0 (outputs null/0) for an empty string
[[nodiscard]] N_STR *make_str_from_msg(NETW_MSG *msg);                // wire form; the record is unchanged
[[nodiscard]] NETW_MSG *make_msg_from_str(N_STR *str);                // null for anything malformed
double double_swap(double value);                                     // the 8 bytes reversed
double htond(double value);
double ntohd(double value);

// Makers: one serialised message of a kind, or null. Strings are copied.
[[nodiscard]] N_STR *netmsg_make_ping(int type, int id_from, int id_to, int time);
[[nodiscard]] N_STR *netmsg_make_ident(int type, int ident, N_STR *name, N_STR *passwd);
[[nodiscard]] N_STR *netmsg_make_position_msg(int id, double a1, double a2, double a3, double a4, double a5, double a6,
                                              int time_stamp);
[[nodiscard]] N_STR *netmsg_make_string_msg(int id_from, int id_to, N_STR *name, N_STR *chan, N_STR *txt, int colour);
[[nodiscard]] N_STR *netmsg_make_quit_msg();

// Readers of a received serialised message. Integer and double outputs are
// written only on success; string outputs are handed over as they are taken
// and freed and nulled again when the reader fails after them.
int    netw_msg_get_type(N_STR *msg);                                 // first integer, -1 when there is none
int    netw_get_ping(N_STR *msg, int *type, int *id_from, int *id_to, int *time);
int    netw_get_ident(N_STR *msg, int *type, int *ident, N_STR **name, N_STR **passwd);
int    netw_get_position(N_STR *msg, int *id, double *a1, double *a2, double *a3, double *a4, double *a5, double *a6,
                         int *time_stamp);
int    netw_get_string(N_STR *msg, int *id_from, N_STR **name, N_STR **chan, N_STR **txt, int *colour);  // id_to is skipped
int    netw_get_quit(N_STR *msg);

// ---- exchange over connections ----
// Senders build one kind and queue it on the connection's threaded engine;
// the result is netw_add_msg's. A message the queue refuses is freed here.
int    netw_send_ping(NETWORK *netw, int type, int id_from, int id_to, int time);
int    netw_send_ident(NETWORK *netw, int type, int ident, N_STR *name, N_STR *passwd);
int    netw_send_position(NETWORK *netw, int id, double a1, double a2, double a3, double a4, double a5, double a6,
                          int time_stamp);
int    netw_send_string_to(NETWORK *netw, int id_to, N_STR *name, N_STR *chan, N_STR *txt, int colour);  // id_from: the user id
int    netw_send_string_to_all(NETWORK *netw, N_STR *name, N_STR *chan, N_STR *txt, int colour);          // id_to -1
int    netw_send_quit(NETWORK *netw);
int    netw_set_user_id(NETWORK *netw, int id);

// Pools. The broadcast queues a copy of net_msg (which stays the caller's) on
// every member whose socket is not from's (every member when from is null),
// under the pool's read lock; a copy a member refuses is freed. 0 when the pool
// could not be locked or its table could not be walked: then nothing was sent.
int    netw_pool_broadcast(NETWORK_POOL *pool, NETWORK *from, N_STR *net_msg);
size_t netw_pool_nbclients(NETWORK_POOL *pool);                     // 0 also when the pool cannot be read
int    netw_get_queue_status(NETWORK *netw, size_t *nb_to_send, size_t *nb_to_read);

// Text frame on a bare socket: ten size digits, three code digits, payload.
// - send_php refuses a code outside NETW_PHP_CODE_MIN..MAX (three characters
//   could not hold it) and a negative length; it returns the payload bytes
//   written, or -1.
// - recv_php_ex refuses a size over max_size, and always one over
//   NETW_MSG_MAX_STRING_LENGTH (max_size 0: that cap alone), before anything is
//   allocated; the payload's buffer then grows with what arrives. The code
//   must be written as send_php writes it (three digits, or a minus and two
//   digits). On success *code is set, *buf holds size + 1 bytes (a previous
//   *buf is freed) and the size is returned; -1 on any failure, with *code
//   and *buf left as they were, and the stream position is then unknown.
constexpr size_t NETW_PHP_SIZE_DIGITS = 10;
constexpr size_t NETW_PHP_CODE_DIGITS = 3;
constexpr int    NETW_PHP_CODE_MIN = -99;
constexpr int    NETW_PHP_CODE_MAX = 999;
int     send_php(int s, int code, char *buf, int n);
ssize_t recv_php_ex(int s, int *code, char **buf, size_t max_size);
ssize_t recv_php(int s, int *code, char **buf);

// One datagram from or to the connection's UDP socket: bytes moved, or -1
// (length 0 refused without a system call; errors in the connection's ring).
ssize_t netw_udp_sendto(NETWORK *netw, char *buf, uint32_t n, struct sockaddr *dest_addr, socklen_t addrlen);
ssize_t netw_udp_recvfrom(NETWORK *netw, char *buf, uint32_t n, struct sockaddr *src_addr, socklen_t *addrlen);
