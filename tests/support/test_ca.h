// Certificates for tests, made with the openssl command-line tool (Debian's
// openssl package): a self-signed CA and leaf certificates it signs, P-256
// keys, no passphrase. True when the tool made the files.
#pragma once

#include "qv_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace qvtest {

inline bool make_test_ca(const std::string &cn, const std::string &cert, const std::string &key) {
    return run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" + cn + "' -keyout '" + key +
                       "' -out '" + cert + "' 2>/dev/null") == 0;
}

// A key and a certificate for `cn` with the subjectAltName `san`, signed by
// the CA at `ca_cert` (days < 0: already expired). Scratch files go beside `cert`.
inline bool issue_test_cert(const std::string &cn, const std::string &san, const std::string &ca_cert, const std::string &ca_key, int days,
                            const std::string &cert, const std::string &key) {
    const std::string ext = cert + ".ext", csr = cert + ".csr";
    write_file(ext, "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\n");
    return run_command("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" + cn + "' -keyout '" + key + "' -out '" +
                       csr + "' 2>/dev/null") == 0 &&
           run_command("openssl x509 -req -in '" + csr + "' -CA '" + ca_cert + "' -CAkey '" + ca_key + "' -CAcreateserial -days " + std::to_string(days) +
                       " -extfile '" + ext + "' -out '" + cert + "' 2>/dev/null") == 0;
}

// Makes the test program's PKI (a `P` with a `ca` file and a `dir`) once,
// before the first test, into *slot, and has every verifier of this process,
// ours and OpenSSL's command-line tools alike, trust exactly its CA. Without
// the openssl tool *slot stays null (the tests say so).
template <class P> class TrustedPkiEnv : public ::testing::Environment {
  public:
    explicit TrustedPkiEnv(P **slot) : slot_(slot) {}
    void SetUp() override {
        if (!have_program("openssl")) return;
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
