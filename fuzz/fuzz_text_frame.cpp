// Digit-headed text frames read off a socket pair until the input is used up
// or refused. The first byte picks the reader's limit. A frame that is read
// is written again with send_php and must read back the same, and its head
// must be the bytes send_php writes for it.
#include "fuzz_socket_feed.h"
#include "n_network_msg.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static const size_t kLimits[] = {0, 1, 10, 4096, SIZE_MAX};
    const size_t limit = kLimits[data[0] % (sizeof kLimits / sizeof kLimits[0])];
    int sv[2];
    if (!fuzz_socket_with_input(data + 1, size - 1, sv)) return 0;
    char *buf = nullptr;
    int code = 0;
    ssize_t r;
    size_t pos = 1;  // where the next frame starts in data
    while ((r = recv_php_ex(sv[0], &code, &buf, limit)) >= 0) {
        fuzz_check(buf != nullptr && buf[r] == '\0');
        fuzz_check(limit == 0 || (size_t)r <= limit);
        fuzz_check(code >= NETW_PHP_CODE_MIN && code <= NETW_PHP_CODE_MAX);
        // A frame is read only as send_php writes it: no blank, sign or other
        // spelling of the same numbers.
        char head[14];
        snprintf(head, sizeof head, "%010d%03d", (int)r, code);
        fuzz_check(pos + 13 + (size_t)r <= size && memcmp(data + pos, head, 13) == 0);
        pos += 13 + (size_t)r;
        int echo[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, echo) != 0) break;
        fuzz_check(send_php(echo[1], code, buf, (int)r) == (int)r);
        shutdown(echo[1], SHUT_WR);
        char *back = nullptr;
        int back_code = 0;
        fuzz_check(recv_php_ex(echo[0], &back_code, &back, limit) == r);
        fuzz_check(back_code == code && memcmp(back, buf, (size_t)r) == 0);
        free(back);
        close(echo[0]);
        close(echo[1]);
    }
    free(buf);
    close(sv[0]);
    close(sv[1]);
    return 0;
}
