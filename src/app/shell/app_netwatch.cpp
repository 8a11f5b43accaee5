#include "app_netwatch.h"

#include "n_log.h"
#include "worker.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t NL_BUF = 32768;        // one read of a dump: several messages
constexpr int NL_READS_PER_STEP = 64;   // a flood of changes is read over several ticks
constexpr time_t NL_DUMP_WAIT_S = 1;    // the kernel answers at once; this only bounds a fault

// Sends one dump request and hands every answer message to `take`.
template <typename F> bool dump(int fd, uint16_t type, uint32_t seq, F take) {
    struct {
        nlmsghdr h;
        rtgenmsg g;
    } req{};
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof req.g);
    req.h.nlmsg_type = type;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = seq;
    req.g.rtgen_family = AF_UNSPEC;
    if (send(fd, &req, req.h.nlmsg_len, 0) != static_cast<ssize_t>(req.h.nlmsg_len)) return false;
    std::vector<char> buf(NL_BUF);
    for (;;) {
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // walked by hand: the header's macros compare signed with unsigned
        const size_t got = static_cast<size_t>(n);
        for (size_t at = 0; at + sizeof(nlmsghdr) <= got;) {
            const auto *h = reinterpret_cast<const nlmsghdr *>(buf.data() + at);
            if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > got - at) break;
            at += NLMSG_ALIGN(h->nlmsg_len);
            if (h->nlmsg_seq != seq) continue;
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) return false;
            take(h);
        }
    }
}

void tell(quorvane_netwatch *nw, quorvane_worker *w) {
    const int state = nw->online || nw->server_local;
    if (!w || (w == nw->told && state == nw->told_online)) return;
    quorvane_worker_set_online(w, state);
    nw->told = w;
    nw->told_online = state;
}

}  // namespace

int quorvane_netwatch_count(int *online) {
    if (!online) return -1;
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -1;
    const timeval wait{NL_DUMP_WAIT_S, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::vector<int> up;
    bool any = false;
    const bool ok =
        dump(fd, RTM_GETLINK, 1,
             [&](const nlmsghdr *h) {
                 if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
                 const auto *i = static_cast<const ifinfomsg *>(NLMSG_DATA(h));
                 // up by the administrator and with a carrier; loopback never reaches another machine
                 if ((i->ifi_flags & IFF_UP) && (i->ifi_flags & IFF_RUNNING) && !(i->ifi_flags & IFF_LOOPBACK))
                     up.push_back(i->ifi_index);
             }) &&
        dump(fd, RTM_GETADDR, 2, [&](const nlmsghdr *h) {
            if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
            const auto *a = static_cast<const ifaddrmsg *>(NLMSG_DATA(h));
            if (a->ifa_scope != RT_SCOPE_UNIVERSE) return;
            for (int index : up) any = any || index == static_cast<int>(a->ifa_index);
        });
    close(fd);
    if (!ok) return -1;
    *online = any;
    return 0;
}

namespace {

// Loopback by its text alone: a name of this machine, or a loopback address.
bool text_is_local(const std::string &h) {
    const std::string suffix = ".localhost";
    if (h == "localhost" || (h.size() > suffix.size() && h.compare(h.size() - suffix.size(), suffix.size(), suffix) == 0))
        return true;
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
        const uint32_t a = ntohl(v4.s_addr);
        return (a >> 24) == 127 || a == 0;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    return false;
}

std::string lowered(std::string s) {
    for (char &c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

// A name the hosts file gives a loopback address (a server on this machine
// under a name of its own): a local file, read without waiting on the network.
bool hosts_say_local(const std::string &h, const char *hosts_path) {
    FILE *f = hosts_path ? std::fopen(hosts_path, "re") : nullptr;
    if (!f) return false;
    bool local = false;
    char line[1024];
    while (!local && std::fgets(line, sizeof line, f)) {
        if (char *hash = std::strchr(line, '#')) *hash = 0;
        char *save = nullptr;
        const char *addr = strtok_r(line, " \t\r\n", &save);
        if (!addr || !text_is_local(addr)) continue;
        while (const char *name = strtok_r(nullptr, " \t\r\n", &save))
            local = local || lowered(name) == h;
    }
    std::fclose(f);
    return local;
}

}  // namespace

int quorvane_netwatch_host_is_local_in(const char *host, const char *hosts_path) {
    if (!host || !*host) return 0;
    std::string h(host);
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    h = lowered(h);
    return text_is_local(h) || hosts_say_local(h, hosts_path) ? 1 : 0;
}

int quorvane_netwatch_host_is_local(const char *host) { return quorvane_netwatch_host_is_local_in(host, "/etc/hosts"); }

void quorvane_netwatch_attach(quorvane_netwatch *nw, quorvane_worker *w, const char *host) {
    if (!nw) return;
    if (!nw->opened) {
        nw->online = 1;  // what the worker assumes when nothing can be learnt
        const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
        sockaddr_nl at{};
        at.nl_family = AF_NETLINK;
        at.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
        int online = 1;
        // subscribed before the first look, so no change falls between the two
        if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr *>(&at), sizeof at) == 0 &&
            quorvane_netwatch_count(&online) == 0) {
            nw->opened = 1;
            nw->fd = fd;
            nw->online = online;
        } else {
            n_log(LOG_WARNING, "netwatch: the network's state cannot be learnt: %s", strerror(errno));
            if (fd >= 0) close(fd);
        }
    }
    nw->server_local = quorvane_netwatch_host_is_local(host);
    nw->told = nullptr;
    tell(nw, w);
}

void quorvane_netwatch_step(quorvane_netwatch *nw, quorvane_worker *w) {
    if (!nw || !nw->opened) return;
    bool spoke = false;
    char buf[8192];
    for (int i = 0; i < NL_READS_PER_STEP; i++) {
        const ssize_t n = recv(nw->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            spoke = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // changes were lost to a full socket: the count below covers them
        if (n < 0 && errno == ENOBUFS) {
            spoke = true;
            continue;
        }
        break;
    }
    int online = nw->online;
    if (spoke && quorvane_netwatch_count(&online) == 0) nw->online = online;
    tell(nw, w);
}

void quorvane_netwatch_close(quorvane_netwatch *nw) {
    if (!nw) return;
    if (nw->opened) close(nw->fd);
    *nw = {};
}
