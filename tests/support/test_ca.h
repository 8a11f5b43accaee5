// Certificates for tests, made in this process with libcrypto as Debian's
// `openssl req -x509` and `openssl x509 -req -CAcreateserial -extfile` make
// them: P-256 keys as unencrypted PKCS#8 PEM (mode 0600), a self-signed CA,
// and leaves it signs. Each returns true when it wrote its files; on false
// the files may be missing or partial. A process per certificate was most
// of the suites' openssl time; openssl stays the peer and the checker.
#pragma once

#include "qv_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace qvtest {

// - Subjects are one commonName; serials are 159 random bits; validity starts now.
// - `days` < 0 gives a certificate that expired that many days ago.
[[nodiscard]] bool make_test_ca(const std::string &cn, const std::string &cert, const std::string &key, int days = 2);  // also a lone server's certificate
[[nodiscard]] bool issue_test_cert(const std::string &cn, const std::string &san, const std::string &ca_cert, const std::string &ca_key, int days,
                                   const std::string &cert, const std::string &key);  // san as in an extfile: "DNS:a.test,IP:127.0.0.1"

// Makes the test program's PKI (a `P` with a `ca` file and a `dir`) once,
// before the first test, into *slot, and has every verifier of this process,
// ours and OpenSSL's command-line tools alike, trust exactly its CA.
template <class P> class TrustedPkiEnv : public ::testing::Environment {
  public:
    explicit TrustedPkiEnv(P **slot) : slot_(slot) {}
    void SetUp() override {
        *slot_ = new P;
        setenv("SSL_CERT_FILE", (*slot_)->ca.c_str(), 1);
        setenv("SSL_CERT_DIR", (*slot_)->dir.path.c_str(), 1);
    }
    void TearDown() override {
        delete *slot_;
        *slot_ = nullptr;
    }

  private:
    P **slot_;
};

}  // namespace qvtest
