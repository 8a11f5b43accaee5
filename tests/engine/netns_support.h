// A network of the test's own: two namespaces joined by a veth pair, the
// real server in one at 10.77.0.1:7420 and the calling thread (with every
// worker thread and child it starts from then on) in the other at 10.77.0.2.
// Nothing of it is seen outside; it goes when the test's process ends.
// - cut(): the server's side drops every packet it sends, acknowledgements
//   included, so the client's packets leave and nothing comes back, as on a
//   link that stopped carrying packets; mend() undoes it.
// - down() / up(): the client's interface, as when a machine loses its network.
// Needs root (unshare, ip, tc, nsenter): `skip` says the machine gives no
// namespace; `why` says what else failed.
#pragma once

#include "engine_support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace qvtest {

struct SplitNet {
    static constexpr const char *kServerHost = "10.77.0.1";
    static constexpr const char *kPort = "7420";  // free: the namespace is new
    std::string why, skip;
    ServerProc server;
    SplitNet() {
        // the server's namespace, then the client's: each unshare moves this thread only
        if (unshare(CLONE_NEWNET) != 0) {
            skip = std::string("no network namespace of our own: ") + std::strerror(errno);
            return;
        }
        if (!run("ip link set lo up")) return;
        server.port = kPort;
        server.args = {"--listen", std::string("0.0.0.0:") + kPort};
        if (!server.start(true)) {
            why = "the server did not start";
            return;
        }
        if (unshare(CLONE_NEWNET) != 0) {
            why = std::string("no second network namespace: ") + std::strerror(errno);
            return;
        }
        const std::string pid = std::to_string(server.proc->pid);
        if (!run("ip link set lo up") || !run("ip link add vb type veth peer name va netns " + pid) ||
            !in_server("ip addr add " + std::string(kServerHost) + "/24 dev va && ip link set va up") ||
            !run("ip addr add 10.77.0.2/24 dev vb && ip link set vb up"))
            return;
        if (!wait_until([&] { return reaches(); }, kWaitMs)) why = "the server is not reached over the pair";
    }
    bool cut() { return in_server("tc qdisc add dev va root tbf rate 8bit burst 1 latency 1ms"); }
    bool mend() { return in_server("tc qdisc del dev va root"); }
    bool down() { return run("ip link set vb down"); }
    bool up() { return run("ip link set vb up"); }

  private:
    bool run(const std::string &cmd) {
        if (std::system((cmd + " 2>&1").c_str()) == 0) return true;
        why = "failed: " + cmd;
        return false;
    }
    bool in_server(const std::string &cmd) {
        return run("nsenter -t " + std::to_string(server.proc->pid) + " -n sh -c '" + cmd + "'");
    }
    bool reaches() {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<uint16_t>(std::atoi(kPort)));
        inet_pton(AF_INET, kServerHost, &at.sin_addr);
        const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0;
        if (fd >= 0) close(fd);
        return ok;
    }
};

}  // namespace qvtest
