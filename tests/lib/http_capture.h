// One request as the `curl` client sends it, caught by a Python peer that
// listens on a free port of this machine, records the raw bytes (head and
// the body its Content-Length claims) and answers 204; the peer is stopped
// by pid. Shared by the HTTP suites.
#pragma once

#include "qv_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace qvhttptest {

// Sends one request with the curl program (a Debian package that
// scripts/deps.sh installs) to the capture peer this function starts on
// 127.0.0.1, so nothing leaves the machine; returns what the peer received
// ("" when the peer or curl failed, with a test failure recorded).
inline std::string curl_capture(const std::string &curl_args, const std::string &path) {
    qvtest::TempDir dir;
    const std::string out = dir.file("cap"), portfile = dir.file("port");
    qvtest::ChildProcess peer({"/usr/bin/python3", std::string(qvtest::source_dir()) + "/tests/scripts/http_xcheck.py", "capture", out},
                              portfile);
    std::string port;
    for (int w = 0; w < 6000 && port.find('\n') == std::string::npos; w++) {
        port = qvtest::read_file(portfile);
        if (port.find('\n') == std::string::npos) usleep(10000);
    }
    if (port.find('\n') == std::string::npos) {
        ADD_FAILURE() << "the capture peer did not start";
        return "";
    }
    const std::string cmd = "curl --noproxy '*' -s --max-time 60 -o /dev/null " + curl_args + " 'http://127.0.0.1:" + port.substr(0, port.find('\n')) + path + "'";
    int rc = qvtest::run_command(cmd);
    EXPECT_EQ(rc, 0) << cmd;
    peer.stop();
    return rc == 0 ? qvtest::read_file(out) : "";
}

}  // namespace qvhttptest
