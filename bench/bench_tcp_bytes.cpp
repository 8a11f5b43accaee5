// Bytes a TCP socket has received, from the kernel's own count: the socket
// side of what a server handed to write(2). Alone in its file: the kernel's
// tcp_info that has the count clashes with the C library's.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace qv_bench {

uint64_t tcp_bytes_received(int fd) {
    tcp_info info{};
    socklen_t n = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &n) != 0 || n < offsetof(tcp_info, tcpi_bytes_received) + sizeof(uint64_t))
        return 0;
    return info.tcpi_bytes_received;
}

}  // namespace qv_bench
