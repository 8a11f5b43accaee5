// Whether the server's host is this machine, for the network watch: a server
// there is reached without any network, so the program must not wait for one
// with "No network" shown. A name the hosts file gives a loopback address (a
// server on this machine under a name of its own) counts as well as the
// loopback texts; any other name does not, and nothing is looked up.
#include "app_netwatch.h"
#include "qv_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

TEST(NetwatchHost, LoopbackByTextOrByTheHostsFile) {
    qvtest::TempDir dir;
    const std::string hosts = dir.file("hosts");
    std::ofstream(hosts) << "127.0.0.1\tlocalhost\n"
                            "127.0.1.1 devbox devbox.lan  # this machine\n"
                            "::1 ip6-loopback Chat6.Test\n"
                            "10.1.2.3 chat.example\n"
                            "# 127.0.0.1 commented.example\n"
                            "192.0.2.7 far.example # 127.0.0.1 trailing.example\n";
    const struct {
        const char *host;
        int local;
    } cases[] = {
        {"localhost", 1},      {"LOCALHOST", 1},        {"a.localhost", 1},         {"127.0.0.1", 1},
        {"127.9.9.9", 1},      {"[::1]", 1},            {"::ffff:127.0.0.1", 1},    {"devbox", 1},
        {"DevBox.lan", 1},     {"chat6.test", 1},       {"chat.example", 0},        {"commented.example", 0},
        {"trailing.example", 0}, {"far.example", 0},    {"devbox.lan.other", 0},    {"", 0},
        {"10.1.2.3", 0},       {"localhost.example", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(quorvane_netwatch_host_is_local_in(c.host, hosts.c_str()), c.local);
    }
    // without a hosts file only the texts count
    EXPECT_EQ(quorvane_netwatch_host_is_local_in("devbox", dir.file("none").c_str()), 0);
    EXPECT_EQ(quorvane_netwatch_host_is_local_in("127.0.0.1", dir.file("none").c_str()), 1);
    EXPECT_EQ(quorvane_netwatch_host_is_local_in(nullptr, hosts.c_str()), 0);
}
