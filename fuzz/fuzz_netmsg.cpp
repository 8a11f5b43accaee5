// Message records rebuilt from received bytes, and the readers of every kind
// on the same bytes. A record that is accepted must serialise, and that form
// must rebuild to a record that serialises to the very same bytes.
#include "n_log.h"
#include "n_network_msg.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

N_STR *copy_of(const uint8_t *data, size_t size) {
    N_STR *s = nullptr;
    if (!char_to_nstr_ex(reinterpret_cast<const char *>(data), size, &s)) return nullptr;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!data) data = reinterpret_cast<const uint8_t *>("");
    N_STR *in = copy_of(data, size);
    if (!in) return 0;
    NETW_MSG *msg = make_msg_from_str(in);
    if (msg) {
        N_STR *once = make_str_from_msg(msg);
        check(once && once->written <= in->written && once->data[once->written] == '\0');
        NETW_MSG *again = make_msg_from_str(once);
        check(again != nullptr);
        N_STR *twice = make_str_from_msg(again);
        check(twice && twice->written == once->written && memcmp(twice->data, once->data, once->written) == 0);
        free_nstr_nolog(&twice);
        delete_msg(&again);
        free_nstr_nolog(&once);
        delete_msg(&msg);
    }
    // Every reader on the same bytes: a refusal leaves no string behind.
    int a, b, c, d;
    double f[6];
    N_STR *s1 = nullptr, *s2 = nullptr, *s3 = nullptr;
    (void)netw_msg_get_type(in);
    (void)netw_get_ping(in, &a, &b, &c, &d);
    if (netw_get_ident(in, &a, &b, &s1, &s2)) {
        free_nstr_nolog(&s1);
        free_nstr_nolog(&s2);
    }
    check(!s1 && !s2);
    (void)netw_get_position(in, &a, f, f + 1, f + 2, f + 3, f + 4, f + 5, &b);
    if (netw_get_string(in, &a, &s1, &s2, &s3, &b)) {
        free_nstr_nolog(&s1);
        free_nstr_nolog(&s2);
        free_nstr_nolog(&s3);
    }
    check(!s1 && !s2 && !s3);
    (void)netw_get_quit(in);
    free_nstr_nolog(&in);
    return 0;
}
