// The certificates of test_ca.h. Extensions go through the same configuration
// parser the command-line tool uses, with the values Debian's openssl.cnf
// ([v3_ca]) and `openssl x509 -req` (its default key identifiers) give, so
// their bytes match what the commands wrote.
#include "test_ca.h"

#include <fcntl.h>
#include <memory>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

namespace qvtest {
namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The tool's random serial: positive and at most 20 bytes of DER.
constexpr int kSerialBits = 159;

// Writes a memory BIO's bytes to `path`, created with `mode` (a key must not
// be readable by others, as the tool's -keyout leaves it).
bool write_bio(BIO *b, const std::string &path, mode_t mode) {
    char *p = nullptr;
    const long n = BIO_get_mem_data(b, &p);
    if (n <= 0) return false;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    long done = 0;
    while (done < n) {
        const ssize_t w = write(fd, p + done, (size_t)(n - done));
        if (w <= 0) break;
        done += w;
    }
    return close(fd) == 0 && done == n;
}

bool write_key(EVP_PKEY *k, const std::string &path) {
    // secure memory: the key's PEM is wiped when the BIO goes
    Bio b{BIO_new(BIO_s_secmem()), BIO_free};
    return b && PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) == 1 && write_bio(b.get(), path, 0600);
}

bool write_cert(X509 *x, const std::string &path) {
    Bio b{BIO_new(BIO_s_mem()), BIO_free};
    return b && PEM_write_bio_X509(b.get(), x) == 1 && write_bio(b.get(), path, 0644);
}

// One extension from its configuration text, added in the order given:
// the order is part of the bytes the commands wrote.
bool add_ext(X509 *x, X509V3_CTX *ctx, int nid, const char *value) {
    X509_EXTENSION *e = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    const bool ok = e && X509_add_ext(x, e, -1) == 1;
    X509_EXTENSION_free(e);
    return ok;
}

// A v3 certificate for `cn` and `key`, its serial and validity set; the
// issuer's name is `issuer`'s subject, or its own when null.
Cert new_cert(const std::string &cn, EVP_PKEY *key, X509 *issuer, int days) {
    Cert x{X509_new(), X509_free};
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn{BN_new(), BN_free};
    if (!x || !bn || X509_set_version(x.get(), X509_VERSION_3) != 1 ||
        BN_rand(bn.get(), kSerialBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get())) || !X509_gmtime_adj(X509_getm_notBefore(x.get()), 0) ||
        !X509_time_adj_ex(X509_getm_notAfter(x.get()), days, 0, nullptr) || X509_set_pubkey(x.get(), key) != 1)
        return {nullptr, X509_free};
    X509_NAME *name = X509_get_subject_name(x.get());
    // the tool's string_mask utf8only, which is also the library's default
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0) != 1 ||
        X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name) != 1)
        return {nullptr, X509_free};
    return x;
}

Pkey new_p256() { return {EVP_EC_gen("P-256"), EVP_PKEY_free}; }

// The helpers' own errors leave this thread's queue with them: the tests
// read that queue to see what the code under test reported.
struct ErrMark {
    ErrMark() { ERR_set_mark(); }
    ~ErrMark() { ERR_pop_to_mark(); }
    ErrMark(const ErrMark &) = delete;
    ErrMark &operator=(const ErrMark &) = delete;
};

}  // namespace

bool make_test_ca(const std::string &cn, const std::string &cert, const std::string &key, int days) {
    const ErrMark mark;
    Pkey k = new_p256();
    if (!k) return false;
    Cert x = new_cert(cn, k.get(), nullptr, days);
    if (!x) return false;
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
    return add_ext(x.get(), &ctx, NID_subject_key_identifier, "hash") && add_ext(x.get(), &ctx, NID_authority_key_identifier, "keyid:always") &&
           add_ext(x.get(), &ctx, NID_basic_constraints, "critical,CA:true") && X509_sign(x.get(), k.get(), EVP_sha256()) > 0 &&
           write_key(k.get(), key) && write_cert(x.get(), cert);
}

bool issue_test_cert(const std::string &cn, const std::string &san, const std::string &ca_cert, const std::string &ca_key, int days,
                     const std::string &cert, const std::string &key) {
    const ErrMark mark;
    Bio cb{BIO_new_file(ca_cert.c_str(), "r"), BIO_free}, kb{BIO_new_file(ca_key.c_str(), "r"), BIO_free};
    if (!cb || !kb) return false;
    Cert ca{PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free};
    Pkey ca_k{PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr), EVP_PKEY_free};
    Pkey k = new_p256();
    if (!ca || !ca_k || !k) return false;
    Cert x = new_cert(cn, k.get(), ca.get(), days);
    if (!x) return false;
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, ca.get(), x.get(), nullptr, nullptr, 0);
    return add_ext(x.get(), &ctx, NID_subject_alt_name, san.c_str()) && add_ext(x.get(), &ctx, NID_basic_constraints, "CA:FALSE") &&
           add_ext(x.get(), &ctx, NID_subject_key_identifier, "hash") && add_ext(x.get(), &ctx, NID_authority_key_identifier, "keyid,issuer") &&
           X509_sign(x.get(), ca_k.get(), EVP_sha256()) > 0 && write_key(k.get(), key) && write_cert(x.get(), cert);
}

}  // namespace qvtest
