// Peers and a test PKI shared by the WebSocket and SSE suites: Python
// programs started by pid on a loopback port they choose and write to a file,
// nginx started the same way, and a CA with a certificate for 127.0.0.1 and
// localhost (plus one from a CA nobody trusts).
#pragma once

#include "qv_test_support.h"
#include "test_ca.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qvwstest {

inline std::string script(const std::string &name) { return std::string(qvtest::source_dir()) + "/tests/scripts/" + name; }

// A child that writes its port to `portfile` once it listens.
struct Peer {
    std::unique_ptr<qvtest::ChildProcess> child;
    std::string port;
    Peer(const std::vector<std::string> &argv, const std::string &portfile, const std::string &log) {
        child = std::make_unique<qvtest::ChildProcess>(argv, log);
        std::string text;
        if (qvtest::wait_until([&] { return (text = qvtest::read_file(portfile)).find('\n') != std::string::npos || !child->running(); },
                               qvtest::kWaitMs) &&
            text.find('\n') != std::string::npos)
            port = text.substr(0, text.find('\n'));
    }
};

struct Pki {
    qvtest::TempDir dir;
    std::string ca, leaf, leaf_key, stranger, stranger_key;
    bool ok = false;
    Pki() {
        ca = dir.file("ca.pem"), leaf = dir.file("leaf.pem"), leaf_key = dir.file("leaf.key");
        stranger = dir.file("stranger.pem"), stranger_key = dir.file("stranger.key");
        const std::string other = dir.file("other.pem");
        ok = make_ca(ca) && make_ca(other) && issue(ca, leaf, leaf_key) && issue(other, stranger, stranger_key);
    }
    static bool make_ca(const std::string &cert) { return qvtest::make_test_ca("Test CA", cert, cert + ".key"); }
    static bool issue(const std::string &ca_cert, const std::string &cert, const std::string &key) {
        return qvtest::issue_test_cert("localhost", "DNS:localhost,IP:127.0.0.1", ca_cert, ca_cert + ".key", 2, cert, key);
    }
};

// Every verifier of the process trusts exactly the test CA.
inline Pki *pki = nullptr;
class PkiEnv : public ::testing::Environment {
  public:
    void SetUp() override {
        pki = new Pki;
        setenv("SSL_CERT_FILE", pki->ca.c_str(), 1);
        setenv("SSL_CERT_DIR", pki->dir.path.c_str(), 1);
    }
    void TearDown() override {
        delete pki;
        pki = nullptr;
    }
};

}  // namespace qvwstest
