// The test certificates judged by the openssl tool, the independent reader:
// each kind test_ca.h makes reads back as the `openssl req` and
// `openssl x509 -req` commands it replaced wrote that kind (subject, issuer,
// key, extensions in their order, serial size, validity), its key file is the
// key of its certificate, and `openssl verify` judges its chain as it judged
// theirs.
#include "qv_test_support.h"
#include "test_ca.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>

using namespace qvtest;

namespace {

// The leaf's extensions as the commands printed them, before the key
// identifiers (random like the keys) are masked.
constexpr const char *kLeafExts = "            X509v3 Subject Alternative Name:\n                %SAN%\n"
                                  "            X509v3 Basic Constraints:\n                CA:FALSE\n"
                                  "            X509v3 Subject Key Identifier:\n                <key id>\n"
                                  "            X509v3 Authority Key Identifier:\n                <key id>\n";
constexpr const char *kCaExts = "            X509v3 Subject Key Identifier:\n                <key id>\n"
                                "            X509v3 Authority Key Identifier:\n                <key id>\n"
                                "            X509v3 Basic Constraints: critical\n                CA:TRUE\n";

struct Kind {
    const char *name;
    const char *cn;
    const char *san;     // null: self-signed
    const char *signer;  // "ca" or "other"; the trust anchor is always "ca" (self-signed: itself)
    int days;
    const char *san_text;  // how `openssl x509 -text` shows the SAN
    const char *verdict;   // the line `openssl verify` ends with
};

const Kind kKinds[] = {
    {"CA", "Quorvane Test CA", nullptr, nullptr, 2, nullptr, ": OK"},
    {"lone server", "localhost", nullptr, nullptr, 1, nullptr, ": OK"},
    {"leaf", "localhost", "DNS:localhost,IP:127.0.0.1", "ca", 2, "DNS:localhost, IP Address:127.0.0.1", ": OK"},
    {"leaf with one name", "a.test", "DNS:a.test", "ca", 2, "DNS:a.test", ": OK"},
    {"expired leaf", "localhost-expired", "DNS:localhost,IP:127.0.0.1", "ca", -1, "DNS:localhost, IP Address:127.0.0.1",
     "error 10 at 0 depth lookup: certificate has expired"},
    {"leaf of an untrusted CA", "localhost-stranger", "DNS:localhost,IP:127.0.0.1", "other", 2, "DNS:localhost, IP Address:127.0.0.1",
     "error 20 at 0 depth lookup: unable to get local issuer certificate"},
};

std::string expected_text(const Kind &k) {
    const std::string issuer = k.san ? (std::string(k.signer) == "ca" ? "Quorvane Test CA" : "Somebody Else CA") : k.cn;
    std::string exts = k.san ? kLeafExts : kCaExts;
    if (k.san) exts.replace(exts.find("%SAN%"), 5, k.san_text);
    return "Certificate:\n    Data:\n        Version: 3 (0x2)\n        Signature Algorithm: ecdsa-with-SHA256\n"
           "        Issuer: CN = UTF8STRING:" + issuer + "\n        Subject: CN = UTF8STRING:" + k.cn + "\n"
           "        Subject Public Key Info:\n            Public Key Algorithm: id-ecPublicKey\n                Public-Key: (256 bit)\n"
           "                pub:\n                ASN1 OID: prime256v1\n                NIST CURVE: P-256\n"
           "        X509v3 extensions:\n" + exts;
}

// Seconds since the epoch of a date as `openssl x509 -startdate` prints it.
time_t gmt_of(const std::string &s) {
    tm t{};
    if (!strptime(s.c_str(), "%b %d %H:%M:%S %Y GMT", &t)) return -1;
    return timegm(&t);
}

std::string field(const std::string &text, const std::string &name) {
    const size_t at = text.find(name + "=");
    if (at == std::string::npos) return "";
    const size_t from = at + name.size() + 1;
    return text.substr(from, text.find('\n', from) - from);
}

// What the tool printed, read line by line: the public key's bytes dropped,
// the key identifiers masked (and kept, in order), trailing blanks gone.
std::string normalised(const std::string &text, std::vector<std::string> *key_ids) {
    static const std::regex pub_bytes(R"(^ +([0-9a-f]{2}:)*[0-9a-f]{2}:?$)"), key_id(R"(^( +)((?:[0-9A-F]{2}:){19}[0-9A-F]{2})$)");
    std::istringstream in(text);
    std::string line, out;
    std::smatch m;
    while (std::getline(in, line)) {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (std::regex_match(line, pub_bytes)) continue;
        if (std::regex_match(line, m, key_id)) {
            key_ids->push_back(m[2]);
            line = m[1].str() + "<key id>";
        }
        out += line + "\n";
    }
    return out;
}

}  // namespace

TEST(TestCa, EachKindReadsAndVerifiesAsTheCommandsMadeIt) {
    ASSERT_TRUE(have_program("openssl")) << "openssl not installed (Debian package openssl)";
    TempDir dir;
    const std::string ca = dir.file("ca.pem"), other = dir.file("other.pem");
    ASSERT_TRUE(make_test_ca("Quorvane Test CA", ca, ca + ".key"));
    ASSERT_TRUE(make_test_ca("Somebody Else CA", other, other + ".key"));
    std::set<std::string> serials;
    int row = 0;
    for (const Kind &k : kKinds) {
        SCOPED_TRACE(k.name);
        const std::string cert = dir.file("kind" + std::to_string(row) + ".pem"), key = dir.file("kind" + std::to_string(row++) + ".key");
        const time_t before = time(nullptr);
        if (k.san) {
            const std::string signer = std::string(k.signer) == "ca" ? ca : other;
            ASSERT_TRUE(issue_test_cert(k.cn, k.san, signer, signer + ".key", k.days, cert, key));
        } else {
            ASSERT_TRUE(make_test_ca(k.cn, cert, key, k.days));
        }
        const time_t after = time(nullptr);

        std::string shown, key_pub, verdict;
        ASSERT_EQ(run_command("openssl x509 -in '" + cert + "' -noout -serial -startdate -enddate -pubkey -text "
                              "-certopt no_sigdump,no_serial,no_validity -nameopt oneline,show_type 2>&1", &shown), 0) << shown;
        ASSERT_EQ(run_command("openssl pkey -in '" + key + "' -pubout 2>&1", &key_pub), 0) << key_pub;
        run_command("openssl verify -CAfile '" + (k.san ? ca : cert) + "' '" + cert + "' 2>&1", &verdict);

        const size_t text_at = shown.find("Certificate:\n");
        ASSERT_NE(text_at, std::string::npos) << shown;
        std::vector<std::string> key_ids;
        EXPECT_EQ(normalised(shown.substr(text_at), &key_ids), expected_text(k));
        // a self-signed certificate names its own key as its authority's
        if (!k.san) {
            ASSERT_EQ(key_ids.size(), 2u);
            EXPECT_EQ(key_ids[0], key_ids[1]);
        }

        // the tool's serial: 159 random bits, so positive within 20 bytes, and never repeated
        const std::string serial = field(shown, "serial");
        EXPECT_TRUE(!serial.empty() && serial.size() <= 40 && (serial.size() < 40 || serial[0] < '8')) << serial;
        EXPECT_TRUE(serials.insert(serial).second) << serial;

        const time_t not_before = gmt_of(field(shown, "notBefore")), not_after = gmt_of(field(shown, "notAfter"));
        EXPECT_GE(not_before, before);
        EXPECT_LE(not_before, after);
        EXPECT_EQ(not_after - not_before, (time_t)k.days * 86400);

        // the key file holds the certificate's key, as PKCS#8 readable by its owner alone
        const size_t pem_at = shown.find("-----BEGIN PUBLIC KEY-----"), pem_end = shown.find("-----END PUBLIC KEY-----\n");
        ASSERT_TRUE(pem_at != std::string::npos && pem_end != std::string::npos) << shown;
        EXPECT_EQ(shown.substr(pem_at, pem_end + 25 - pem_at), key_pub);
        EXPECT_EQ(read_file(key).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
        struct stat st {};
        ASSERT_EQ(stat(key.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        EXPECT_NE(verdict.find(k.verdict), std::string::npos) << verdict;
    }
}

// A CA or key that cannot be read, or a file that cannot be written, is a
// false answer and no certificate, never a crash.
TEST(TestCa, UnreadableInputsFail) {
    TempDir dir;
    const std::string ca = dir.file("ca.pem"), leaf = dir.file("leaf.pem");
    ASSERT_TRUE(make_test_ca("Quorvane Test CA", ca, ca + ".key"));
    write_file(dir.file("junk.pem"), "not a certificate\n");
    EXPECT_FALSE(issue_test_cert("x", "DNS:x", dir.file("missing.pem"), ca + ".key", 2, leaf, dir.file("leaf.key")));
    EXPECT_FALSE(issue_test_cert("x", "DNS:x", dir.file("junk.pem"), ca + ".key", 2, leaf, dir.file("leaf.key")));
    EXPECT_FALSE(issue_test_cert("x", "DNS:x", ca, dir.file("junk.pem"), 2, leaf, dir.file("leaf.key")));
    EXPECT_FALSE(issue_test_cert("x", "not a name", ca, ca + ".key", 2, leaf, dir.file("leaf.key")));
    EXPECT_FALSE(make_test_ca("x", dir.file("no/such/dir/ca.pem"), dir.file("k.pem")));
    EXPECT_TRUE(read_file(leaf).empty());
}
