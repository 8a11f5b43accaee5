// Network message records: three FIFO lists, their big-endian wire form and
// the makers and readers of the fixed message kinds.
#include "n_network_msg.h"

#include "n_log.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

// The wire form writes each int as 4 bytes and each double as 8 bytes, copied as raw bytes. These
// checks stop the build on a platform where the sizes differ, instead of letting it produce a
// different layout.
static_assert(sizeof(double) == 8, "numbers travel as 8-byte IEEE doubles");
static_assert(sizeof(int) == 4, "integers travel as signed 32-bit values");

/* ---- records ---- */

int create_msg(NETW_MSG **msg) {
    N_ASSERT(msg, return 0);
    // A non-null destination is refused and left as it is. Overwriting it would lose the record it
    // points to.
    if (*msg) {
        n_log(LOG_ERR, "create_msg destination is valid and should be NULL !");
        return 0;
    }
    // n_calloc zeroes the record, so any list not yet made is null. Each list is made only if the
    // one before it was made. Checking tabflt alone therefore catches a failure at any of the
    // three steps.
    NETW_MSG *m = n_calloc(m, 1, NETW_MSG);
    N_ASSERT(m, return 0);
    m->tabstr = new_generic_list(0);
    if (m->tabstr) m->tabint = new_generic_list(0);
    if (m->tabint) m->tabflt = new_generic_list(0);
    if (!m->tabflt) {
        n_log(LOG_ERR, "could not make the lists of message %p", (void *)m);
        if (m->tabstr) list_destroy(&m->tabstr);
        if (m->tabint) list_destroy(&m->tabint);
        free(m);
        *msg = nullptr;
        return 0;
    }
    *msg = m;
    // This is paired with g_netw_msg_deleted in delete_msg. The two counters grow together for
    // each record that is made and then deleted.
    g_netw_msg_created.fetch_add(1);
    return 1;
}

int delete_msg(NETW_MSG **msg) {
    N_ASSERT(msg, return 0);
    if (!*msg) {
        n_log(LOG_ERR, "(*msg) already NULL");
        return 0;
    }
    // Nulling the caller's pointer makes a second delete_msg on it log and return 0 instead of
    // freeing twice.
    NETW_MSG *m = *msg;
    if (m->tabint) list_destroy(&m->tabint);
    if (m->tabflt) list_destroy(&m->tabflt);
    if (m->tabstr) list_destroy(&m->tabstr);
    free(m);
    *msg = nullptr;
    g_netw_msg_deleted.fetch_add(1);
    return 1;
}

// Only the items are removed. The record and its three lists stay, so the same record can be
// filled again.
int empty_msg(NETW_MSG **msg) {
    N_ASSERT(msg && (*msg), return 0);
    list_empty((*msg)->tabint);
    list_empty((*msg)->tabflt);
    list_empty((*msg)->tabstr);
    return 1;
}

// One heap copy of a plain value, appended to `list` (freed with free()).
template <class T> static int push_value(LIST *list, T value) {
    T *item = n_calloc(item, 1, T);
    N_ASSERT(item, return 0);
    *item = value;
    // On refusal the list has not taken the copy, so it is freed here.
    if (!list_push(list, item, free)) {
        free(item);
        return 0;
    }
    return 1;
}

template <class T> static int shift_value(LIST *list, T *value) {
    // Items leave from the front, so values come out in the order they were added. Returns 0 on an
    // empty list and leaves *value untouched.
    T *item = static_cast<T *>(list_shift(list));
    if (!item) return 0;
    *value = *item;
    free(item);
    return 1;
}

int add_int_to_msg(NETW_MSG *msg, int value) {
    N_ASSERT(msg, return 0);
    return push_value(msg->tabint, value);
}

int add_nb_to_msg(NETW_MSG *msg, double value) {
    N_ASSERT(msg, return 0);
    return push_value(msg->tabflt, value);
}

int add_nstrptr_to_msg(NETW_MSG *msg, N_STR *str) {
    N_ASSERT(msg, return 0);
    N_ASSERT(str, return 0);
    N_ASSERT(str->data, return 0);
    // The N_STR is stored itself, not copied, and the record owns it from then on. If the push is
    // refused, the string stays with the caller, unlike the adopt_str paths.
    return list_push(msg->tabstr, str, free_nstr_ptr);
}

// Appends `str` and takes it, or frees it when the list refuses.
static int adopt_str(NETW_MSG *msg, N_STR *str) {
    if (!str) return 0;
    if (!list_push(msg->tabstr, str, free_nstr_ptr)) {
        free_nstr_nolog(&str);
        return 0;
    }
    return 1;
}

int add_nstrdup_to_msg(NETW_MSG *msg, N_STR *str) {
    N_ASSERT(msg, return 0);
    N_ASSERT(str, return 0);
    N_ASSERT(str->data, return 0);
    // The record owns the copy; the caller keeps its own string.
    return adopt_str(msg, nstrdup(str));
}

int add_strdup_to_msg(NETW_MSG *msg, const char *str) {
    N_ASSERT(msg, return 0);
    N_ASSERT(str, return 0);
    return adopt_str(msg, char_to_nstr(str));
}

int add_bytes_to_msg(NETW_MSG *msg, const void *bytes, size_t len) {
    N_ASSERT(msg, return 0);
    // A null pointer is accepted only with length 0. In that case an empty literal is handed to
    // char_to_nstr_ex so it always gets a readable source.
    N_ASSERT(bytes || len == 0, return 0);
    N_STR *s = nullptr;
    if (!char_to_nstr_ex(bytes ? static_cast<const char *>(bytes) : "", len, &s)) return 0;
    return adopt_str(msg, s);
}

int get_int_from_msg(NETW_MSG *msg, int *value) {
    N_ASSERT(msg, return 0);
    N_ASSERT(value, return 0);
    return shift_value(msg->tabint, value);
}

int get_nb_from_msg(NETW_MSG *msg, double *value) {
    N_ASSERT(msg, return 0);
    N_ASSERT(value, return 0);
    return shift_value(msg->tabflt, value);
}

int get_nstr_from_msg(NETW_MSG *msg, N_STR **value) {
    N_ASSERT(msg, return 0);
    N_ASSERT(value, return 0);
    N_STR *s = static_cast<N_STR *>(list_shift(msg->tabstr));
    if (!s) return 0;
    // A previous *value is only logged, never freed. The caller must release it first or keep
    // another pointer to it.
    if (*value) n_log(LOG_ERR, "Previous pointer value %p overriden by pointer %p", (void *)*value, (void *)s);
    *value = s;
    return 1;
}

int get_str_from_msg(NETW_MSG *msg, char **value) {
    N_ASSERT(msg, return 0);
    N_ASSERT(value, return 0);
    N_STR *s = static_cast<N_STR *>(list_shift(msg->tabstr));
    if (!s) return 0;
    if (*value) n_log(LOG_ERR, "Previous pointer value %p overriden by pointer %p", (void *)*value, (void *)s->data);
    *value = s->data;
    free(s);
    return 1;
}

int get_bytes_from_msg(NETW_MSG *msg, char **out_bytes, size_t *out_len) {
    N_ASSERT(msg, return 0);
    N_ASSERT(out_bytes, return 0);
    N_ASSERT(out_len, return 0);
    N_STR *s = static_cast<N_STR *>(list_shift(msg->tabstr));
    // A string field with no data or no written bytes is still taken off the list and freed. Such
    // an empty field looks the same to the caller as a missing one: a 0 return with a null pointer
    // and a length of 0.
    if (s && s->data && s->written) {
        *out_bytes = s->data;
        *out_len = s->written;
        free(s);
        return 1;
    }
    if (s) free_nstr_nolog(&s);
    *out_bytes = nullptr;
    *out_len = 0;
    return 0;
}

double double_swap(double value) {
    uint8_t b[8];
    memcpy(b, &value, 8);
    // Four swaps reverse all eight bytes: 0 with 7, 1 with 6, 2 with 5, 3 with 4. memcpy in and
    // out avoids reading the double through a byte pointer.
    for (int i = 0; i < 4; i++) {
        uint8_t t = b[i];
        b[i] = b[7 - i];
        b[7 - i] = t;
    }
    double out;
    memcpy(&out, b, 8);
    return out;
}

double htond(double value) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return double_swap(value);
#else
    return value;
#endif
}

// Reversing the bytes twice gives back the original, so the same function converts in both
// directions.
double ntohd(double value) { return htond(value); }

/* ---- wire form ---- */

static void put_u32(char *p, uint32_t v) {
    v = htonl(v);
    // memcpy lets p sit at any byte offset inside the buffer, with no alignment needed.
    memcpy(p, &v, 4);
}

static uint32_t get_u32(const char *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return ntohl(v);
}

N_STR *make_str_from_msg(NETW_MSG *msg) {
    N_ASSERT(msg, return nullptr);
    // The header holds three counts, hence the +3. Each int takes 4 bytes and each double takes 8,
    // written here as 2*4. Example: 4 ints and 1 double give (4+2+3)*4 = 36 bytes before any
    // string.
    size_t size = (msg->tabint->item_count + 2 * msg->tabflt->item_count + 3) * 4;
    for (LIST_NODE *n = msg->tabstr->start; n; n = n->next)
        size += NETW_MSG_STR_HEAD_SIZE + static_cast<N_STR *>(n->ptr)->written;
    N_STR *out = new_nstr(size);
    N_ASSERT(out && out->data, {
        if (out) free_nstr_nolog(&out);
        return nullptr;
    });
    out->length = size + 1;  // the terminator's byte is there: written stays below length
    out->written = size;
    // Every count must fit in the 32-bit field of the header. The buffer already made is freed on
    // refusal.
    const char *too_many = nullptr;
    if (msg->tabint->item_count >= UINT32_MAX) too_many = "too much items (>=UINT32_MAX) in int list of message %p";
    else if (msg->tabflt->item_count >= UINT32_MAX) too_many = "too much items (>=UINT32_MAX) in float list of message %p";
    else if (msg->tabstr->item_count >= UINT32_MAX) too_many = "too much items (>=UINT32_MAX) in string list of message %p";
    if (too_many) {
        n_log(LOG_ERR, too_many, (void *)msg);
        free_nstr_nolog(&out);
        return nullptr;
    }
    char *p = out->data;
    // The layout is the int count, double count and string count, then all ints, then all doubles,
    // then each string as its length, its written size and its bytes. How the kinds were
    // interleaved when added is not kept; only the order within each kind is.
    put_u32(p, (uint32_t)msg->tabint->item_count);
    put_u32(p + 4, (uint32_t)msg->tabflt->item_count);
    put_u32(p + 8, (uint32_t)msg->tabstr->item_count);
    p += NETW_MSG_HEAD_SIZE;
    // A negative int keeps its bit pattern through the unsigned cast. The reader casts it back to
    // int, so -1 goes out as the four bytes of 0xFFFFFFFF and comes back as -1.
    for (LIST_NODE *n = msg->tabint->start; n; n = n->next, p += 4) put_u32(p, (uint32_t) * static_cast<int *>(n->ptr));
    for (LIST_NODE *n = msg->tabflt->start; n; n = n->next, p += 8) {
        double d = htond(*static_cast<double *>(n->ptr));
        memcpy(p, &d, 8);
    }
    for (LIST_NODE *n = msg->tabstr->start; n; n = n->next) {
        const N_STR *s = static_cast<N_STR *>(n->ptr);
        if (s->length >= UINT32_MAX || s->written >= UINT32_MAX) {
            n_log(LOG_ERR, "string too long (>=UINT32_MAX) in string list of message %p", (void *)msg);
            free_nstr_nolog(&out);
            return nullptr;
        }
        // The sender's allocated length goes on the wire. The reader uses it only for checks and
        // sizes its copy by the written count.
        put_u32(p, (uint32_t)s->length);
        put_u32(p + 4, (uint32_t)s->written);
        p += NETW_MSG_STR_HEAD_SIZE;
        if (s->written) memcpy(p, s->data, s->written);
        p += s->written;
    }
    return out;
}

// Reads every field of `str` into the empty record `msg`; false on the first
// malformed one (logged).
static bool read_fields(NETW_MSG *msg, const char *p, size_t size) {
    // The caller guarantees at least NETW_MSG_HEAD_SIZE bytes, so the three counts can be read
    // before any check.
    const uint32_t nb_int = get_u32(p), nb_flt = get_u32(p + 4), nb_str = get_u32(p + 8);
    p += NETW_MSG_HEAD_SIZE;
    size_t remaining = size - NETW_MSG_HEAD_SIZE;
    // Every count is checked against what is left before anything is allocated for it.
    if (remaining / 4 < nb_int) {
        n_log(LOG_ERR, "message claims %u ints but only %zu bytes remain", nb_int, remaining);
        return false;
    }
    remaining -= 4 * (size_t)nb_int;
    if (remaining / 8 < nb_flt) {
        n_log(LOG_ERR, "message claims %u floats but only %zu bytes remain", nb_flt, remaining);
        return false;
    }
    for (uint32_t i = 0; i < nb_int; i++, p += 4) {
        if (!add_int_to_msg(msg, (int)get_u32(p))) {
            n_log(LOG_ERR, "failed to add int %u/%u to message", i, nb_int);
            return false;
        }
    }
    for (uint32_t i = 0; i < nb_flt; i++, p += 8) {
        double d;
        memcpy(&d, p, 8);
        if (!add_nb_to_msg(msg, ntohd(d))) {
            n_log(LOG_ERR, "failed to add float %u/%u to message", i, nb_flt);
            return false;
        }
    }
    // The doubles' bytes are subtracted only when strings follow, since nothing else needs the
    // figure.
    if (nb_str == 0) return true;
    remaining -= 8 * (size_t)nb_flt;
    // Every string needs at least its header. Bounding the count this way stops a forged count
    // from driving millions of loop turns over a short buffer.
    if (remaining / NETW_MSG_STR_HEAD_SIZE < nb_str) {
        n_log(LOG_ERR, "message claims %u strings but only %zu bytes remain (need at least %zu for headers)", nb_str, remaining,
              NETW_MSG_STR_HEAD_SIZE * (size_t)nb_str);
        return false;
    }
    for (uint32_t i = 0; i < nb_str; i++) {
        if (remaining < NETW_MSG_STR_HEAD_SIZE) {
            n_log(LOG_ERR, "string %u/%u: not enough data for string headers (%zu remaining)", i, nb_str, remaining);
            return false;
        }
        const size_t length = get_u32(p), written = get_u32(p + 4);
        // Length must leave room beyond the written bytes. Length 6 with 5 written passes; length
        // 5 with 5 written, or length 0, is refused.
        if (length == 0 || written >= length) {
            n_log(LOG_ERR, "string %u/%u: written (%zu) >= length (%zu), violates N_STR invariant", i, nb_str, written, length);
            return false;
        }
        p += NETW_MSG_STR_HEAD_SIZE;
        remaining -= NETW_MSG_STR_HEAD_SIZE;
        if (written > remaining) {
            n_log(LOG_ERR, "string %u/%u: written size %zu exceeds remaining %zu bytes", i, nb_str, written, remaining);
            return false;
        }
        // Only written bytes are copied, but a claimed length above the limit still rejects the
        // message.
        if (length > NETW_MSG_MAX_STRING_LENGTH) {
            n_log(LOG_ERR, "string %u/%u: length %zu exceeds NETW_MSG_MAX_STRING_LENGTH (%zu)", i, nb_str, length,
                  NETW_MSG_MAX_STRING_LENGTH);
            return false;
        }
        // The copy is sized by what came, not by the sender's allocated length.
        if (!add_bytes_to_msg(msg, p, written)) return false;
        p += written;
        remaining -= written;
    }
    return true;
}

NETW_MSG *make_msg_from_str(N_STR *str) {
    N_ASSERT(str, return nullptr);
    N_ASSERT(str->data, return nullptr);
    // Only written bytes count as message content, not the buffer's allocated length.
    if (str->written < NETW_MSG_HEAD_SIZE) {
        n_log(LOG_ERR, "message too short: %zu bytes, need at least %zu", str->written, NETW_MSG_HEAD_SIZE);
        return nullptr;
    }
    NETW_MSG *msg = nullptr;
    if (!create_msg(&msg)) return nullptr;
    // A record that fails part-way is deleted, so callers never get a partly filled message.
    if (!read_fields(msg, str->data, str->written)) {
        delete_msg(&msg);
        return nullptr;
    }
    return msg;
}

/* ---- makers ---- */

// Serialises a filled record and deletes it; null when filling failed.
static N_STR *finish(NETW_MSG **msg, bool filled) {
    // The record is deleted on both paths. The serialised buffer holds its own copy of every
    // field.
    N_STR *out = filled ? make_str_from_msg(*msg) : nullptr;
    delete_msg(msg);
    return out;
}

N_STR *netmsg_make_ping(int type, int id_from, int id_to, int time) {
    NETW_MSG *msg = nullptr;
    if (!create_msg(&msg)) return nullptr;
    // The adds short-circuit, so the first failure stops the rest. The order type, id_from, id_to,
    // time is the order netw_get_ping reads back.
    bool ok = add_int_to_msg(msg, type) && add_int_to_msg(msg, id_from) && add_int_to_msg(msg, id_to) &&
              add_int_to_msg(msg, time);
    return finish(&msg, ok);
}

N_STR *netmsg_make_ident(int type, int ident, N_STR *name, N_STR *passwd) {
    NETW_MSG *msg = nullptr;
    if (!create_msg(&msg)) return nullptr;
    bool ok = add_int_to_msg(msg, type) && add_int_to_msg(msg, ident) && add_nstrdup_to_msg(msg, name) &&
              add_nstrdup_to_msg(msg, passwd);
    return finish(&msg, ok);
}

N_STR *netmsg_make_position_msg(int id, double a1, double a2, double a3, double a4, double a5, double a6, int time_stamp) {
    NETW_MSG *msg = nullptr;
    if (!create_msg(&msg)) return nullptr;
    // The time stamp goes in as the third int even though it is the last parameter.
    // netw_get_position reads it in that same place, before the six doubles.
    bool ok = add_int_to_msg(msg, NETMSG_POSITION) && add_int_to_msg(msg, id) && add_int_to_msg(msg, time_stamp);
    for (double a : {a1, a2, a3, a4, a5, a6}) ok = ok && add_nb_to_msg(msg, a);
    return finish(&msg, ok);
}

N_STR *netmsg_make_string_msg(int id_from, int id_to, N_STR *name, N_STR *chan, N_STR *txt, int colour) {
    NETW_MSG *msg = nullptr;
    if (!create_msg(&msg)) return nullptr;
    // Ints go in the order type, id_from, id_to, colour, and strings in the order name, chan, txt.
    // netw_get_string reads them in those orders.
    bool ok = add_int_to_msg(msg, NETMSG_STRING) && add_int_to_msg(msg, id_from) && add_int_to_msg(msg, id_to) &&
              add_int_to_msg(msg, colour) && add_nstrdup_to_msg(msg, name) && add_nstrdup_to_msg(msg, chan) &&
              add_nstrdup_to_msg(msg, txt);
    return finish(&msg, ok);
}

N_STR *netmsg_make_quit_msg() {
    NETW_MSG *msg = nullptr;
    if (!create_msg(&msg)) return nullptr;
    return finish(&msg, add_int_to_msg(msg, NETMSG_QUIT));
}

/* ---- readers ---- */

int netw_msg_get_type(N_STR *msg) {
    N_ASSERT(msg, return -1);
    // Reading the type needs the header plus the first int, so anything shorter gets -1.
    if (!msg->data || msg->written < NETW_MSG_HEAD_SIZE + 4) return -1;
    const uint32_t nb_int = get_u32(msg->data);
    // With no ints, the 4 bytes after the header belong to a double or a string, not to a type.
    // The rest of the message is never checked here.
    if (nb_int == 0) {
        n_log(LOG_ERR, "netw_msg_get_type: message has no int fields (nb_int=%u), cannot read type", nb_int);
        return -1;
    }
    return (int)get_u32(msg->data + NETW_MSG_HEAD_SIZE);
}

// The record of a received message, deleted with the reader.
struct Received {
    NETW_MSG *msg;
    // Parsing happens in the constructor. msg is null when the input is malformed, and each reader
    // checks for that before use.
    explicit Received(N_STR *s) : msg(make_msg_from_str(s)) {}
    ~Received() {
        if (msg) delete_msg(&msg);
    }
    // Copying is forbidden so two readers can never delete the same record.
    Received(const Received &) = delete;
    Received &operator=(const Received &) = delete;
};

// Takes the front strings into `outs` in order; on failure frees and nulls
// the ones already handed out.
static bool take_strings(NETW_MSG *msg, std::initializer_list<N_STR **> outs) {
    for (N_STR **o : outs) {
        if (get_nstr_from_msg(msg, o)) continue;
        // Only the outputs before the one that failed are freed. The walk stops on reaching it,
        // and the later outputs were never written.
        for (N_STR **h : outs) {
            if (h == o) break;
            free_nstr_nolog(h);
        }
        return false;
    }
    return true;
}

int netw_get_ping(N_STR *msg, int *type, int *id_from, int *id_to, int *time) {
    N_ASSERT(msg && type && id_from && id_to && time, return 0);
    Received r(msg);
    if (!r.msg) return 0;
    int t, f, to, tm;
    // Every output stays untouched unless all four fields are read. This way a partial parse never
    // leaks into the caller's variables.
    if (!get_int_from_msg(r.msg, &t)) {
        n_log(LOG_ERR, "failed to extract type from ping message");
        return 0;
    }
    // A type outside the ping range returns 0 without a log, so other message kinds can be tried
    // quietly.
    if (t < NETMSG_PING_MIN || t > NETMSG_PING_MAX) return 0;
    if (!get_int_from_msg(r.msg, &f) || !get_int_from_msg(r.msg, &to) || !get_int_from_msg(r.msg, &tm)) {
        n_log(LOG_ERR, "failed to extract fields from ping message");
        return 0;
    }
    *type = t;
    *id_from = f;
    *id_to = to;
    *time = tm;
    return 1;
}

int netw_get_ident(N_STR *msg, int *type, int *ident, N_STR **name, N_STR **passwd) {
    N_ASSERT(msg && type && ident && name && passwd, return 0);
    Received r(msg);
    if (!r.msg) return 0;
    int t, id;
    if (!get_int_from_msg(r.msg, &t) || !get_int_from_msg(r.msg, &id)) {
        n_log(LOG_ERR, "failed to extract type/ident from ident message");
        return 0;
    }
    if (t < NETMSG_IDENT_MIN || t > NETMSG_IDENT_MAX) {
        n_log(LOG_ERR, "unknow (*type) %d", t);
        return 0;
    }
    // The strings are taken in message order. If passwd is missing, the name already handed out is
    // freed again.
    if (!take_strings(r.msg, {name, passwd})) {
        n_log(LOG_ERR, "failed to extract name/passwd from ident message");
        return 0;
    }
    *type = t;
    *ident = id;
    return 1;
}

int netw_get_position(N_STR *msg, int *id, double *a1, double *a2, double *a3, double *a4, double *a5, double *a6,
                      int *time_stamp) {
    N_ASSERT(msg && id && a1 && a2 && a3 && a4 && a5 && a6 && time_stamp, return 0);
    Received r(msg);
    if (!r.msg) return 0;
    int t, i, ts;
    double a[6];
    if (!get_int_from_msg(r.msg, &t)) {
        n_log(LOG_ERR, "failed to extract type from position message");
        return 0;
    }
    // A message of another kind is turned away silently, as in netw_get_ping.
    if (t != NETMSG_POSITION) return 0;
    // The adds short-circuit, so reading stops at the first missing field and the outputs stay
    // unset.
    bool ok = get_int_from_msg(r.msg, &i) && get_int_from_msg(r.msg, &ts);
    for (double &v : a) ok = ok && get_nb_from_msg(r.msg, &v);
    if (!ok) {
        n_log(LOG_ERR, "failed to extract fields from position message");
        return 0;
    }
    *id = i;
    *time_stamp = ts;
    *a1 = a[0];
    *a2 = a[1];
    *a3 = a[2];
    *a4 = a[3];
    *a5 = a[4];
    *a6 = a[5];
    return 1;
}

int netw_get_string(N_STR *msg, int *id_from, N_STR **name, N_STR **chan, N_STR **txt, int *colour) {
    N_ASSERT(msg && id_from && name && chan && txt && colour, return 0);
    Received r(msg);
    if (!r.msg) return 0;
    int t, f, to, c;
    if (!get_int_from_msg(r.msg, &t)) {
        n_log(LOG_ERR, "failed to extract type from string message");
        return 0;
    }
    if (t != NETMSG_STRING) return 0;
    // id_to is read only to move past it and is not returned.
    if (!get_int_from_msg(r.msg, &f) || !get_int_from_msg(r.msg, &to) || !get_int_from_msg(r.msg, &c)) {
        n_log(LOG_ERR, "failed to extract int fields from string message");
        return 0;
    }
    if (!take_strings(r.msg, {name, chan, txt})) {
        n_log(LOG_ERR, "failed to extract string fields from string message");
        return 0;
    }
    *id_from = f;
    *colour = c;
    return 1;
}

int netw_get_quit(N_STR *msg) {
    N_ASSERT(msg, return 0);
    Received r(msg);
    int t;
    // The record exists only when the bytes parse. The type is compared only after the read
    // succeeds.
    return r.msg && get_int_from_msg(r.msg, &t) && t == NETMSG_QUIT ? 1 : 0;
}
