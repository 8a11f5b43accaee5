// One-shot digests, MACs, AEAD ciphers and key derivations over OpenSSL 3 EVP.
#include "n_digest.h"

#include "n_hex.h"
#include "n_log.h"

#include <climits>
#include <cstring>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>

// Every length below is cast to int before it reaches the library, so this limit is what makes
// those casts exact; each function rejects larger sizes before casting.
static_assert(N_DIGEST_LEN_MAX == INT_MAX, "lengths above the limit do not fit the library's int");
// Callers size their output buffers with the N_DIGEST_*_LEN constants, so they must match what the
// library writes for each algorithm.
static_assert(N_DIGEST_SHA1_LEN == SHA_DIGEST_LENGTH && N_DIGEST_SHA256_LEN == SHA256_DIGEST_LENGTH &&
              N_DIGEST_SHA384_LEN == SHA384_DIGEST_LENGTH && N_DIGEST_SHA512_LEN == SHA512_DIGEST_LENGTH);
// One tag length serves both AEAD ciphers, so a single N_AEAD_TAG_LEN buffer fits either algorithm
// and either direction.
static_assert(N_AEAD_TAG_LEN == EVP_GCM_TLS_TAG_LEN && N_AEAD_TAG_LEN == EVP_CHACHAPOLY_TLS_TAG_LEN);

using cipher_ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using kdf_ptr        = std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)>;
using kdf_ctx_ptr    = std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)>;

// The library wants a readable pointer even for an empty input.
static const void *nonnull(const void *p)
{
    // A null pointer is replaced by a static empty literal; callers pass it only with a zero
    // length, so nothing past it is read.
    return p ? p : "";
}

// Hashes the input in one call, with no engine and no length report, so out must already hold the
// full digest size of md. It returns 0 on success and -1 on failure; name appears only in the log
// text.
static int n_digest_oneshot(const EVP_MD *md, const void *data, size_t len, uint8_t *out, const char *name)
{
    // A null data pointer is accepted only together with a zero length; that is the empty-input
    // case, which nonnull turns into a readable pointer.
    if (!out || (!data && len)) {
        n_log(LOG_ERR, "n_digest_%s: invalid arguments", name);
        return -1;
    }
    if (EVP_Digest(nonnull(data), len, out, nullptr, md, nullptr) != 1) {
        n_log(LOG_ERR, "n_digest_%s: EVP_Digest failed", name);
        // Clears the library's per-thread error queue so a stale entry cannot appear in a later,
        // unrelated error check.
        ERR_clear_error();
        return -1;
    }
    return 0;
}

int n_digest_md5(const void *data, size_t len, uint8_t *out)
{
    return n_digest_oneshot(EVP_md5(), data, len, out, "md5");
}

int n_digest_sha1(const void *data, size_t len, uint8_t *out)
{
    return n_digest_oneshot(EVP_sha1(), data, len, out, "sha1");
}

int n_digest_sha256(const void *data, size_t len, uint8_t *out)
{
    return n_digest_oneshot(EVP_sha256(), data, len, out, "sha256");
}

int n_digest_sha384(const void *data, size_t len, uint8_t *out)
{
    return n_digest_oneshot(EVP_sha384(), data, len, out, "sha384");
}

int n_digest_sha512(const void *data, size_t len, uint8_t *out)
{
    return n_digest_oneshot(EVP_sha512(), data, len, out, "sha512");
}

// Writes 64 bytes, the BLAKE2b-512 output size.
int n_digest_blake2b512(const void *data, size_t len, uint8_t *out)
{
    return n_digest_oneshot(EVP_blake2b512(), data, len, out, "blake2b512");
}

// Hashes into a stack buffer and hex-encodes the 32 bytes; a hashing failure returns null before
// any encoding happens.
N_STR *n_digest_sha256_hex(const void *data, size_t len)
{
    uint8_t md[N_DIGEST_SHA256_LEN];
    if (n_digest_sha256(data, len, md) != 0) return nullptr;
    return n_hex_encode(md, sizeof md);
}

// Computes a MAC and also checks that the library reported exactly expected bytes, so out must
// hold expected bytes. A failure or a short length wipes out and returns -1.
static int n_hmac_oneshot(const EVP_MD *md, unsigned expected, const void *key, size_t key_len, const void *data,
                          size_t data_len, uint8_t *out, const char *name)
{
    if (!out || (!key && key_len) || (!data && data_len)) {
        n_log(LOG_ERR, "n_hmac_%s: invalid arguments", name);
        return -1;
    }
    // Only the key length needs this bound, because HMAC() takes the key length as int but the
    // data length as size_t.
    if (key_len > N_DIGEST_LEN_MAX) {
        n_log(LOG_ERR, "n_hmac_%s: key length %zu too large", name, key_len);
        return -1;
    }
    unsigned out_len = 0;
    // HMAC() returns null on failure, which the ! test catches; out_len is then checked against
    // the size this digest must produce.
    if (!HMAC(md, nonnull(key), static_cast<int>(key_len), static_cast<const unsigned char *>(nonnull(data)), data_len,
              out, &out_len) ||
        out_len != expected) {
        n_log(LOG_ERR, "n_hmac_%s: HMAC failed (out_len %u)", name, out_len);
        // The wipe covers expected bytes, not out_len, so even a partly written MAC is cleared to
        // the full buffer size.
        OPENSSL_cleanse(out, expected);
        ERR_clear_error();
        return -1;
    }
    return 0;
}

int n_hmac_sha1(const void *key, size_t key_len, const void *data, size_t data_len, uint8_t *out)
{
    return n_hmac_oneshot(EVP_sha1(), N_DIGEST_SHA1_LEN, key, key_len, data, data_len, out, "sha1");
}

int n_hmac_sha256(const void *key, size_t key_len, const void *data, size_t data_len, uint8_t *out)
{
    return n_hmac_oneshot(EVP_sha256(), N_DIGEST_SHA256_LEN, key, key_len, data, data_len, out, "sha256");
}

int n_hmac_sha384(const void *key, size_t key_len, const void *data, size_t data_len, uint8_t *out)
{
    return n_hmac_oneshot(EVP_sha384(), N_DIGEST_SHA384_LEN, key, key_len, data, data_len, out, "sha384");
}

int n_hmac_sha512(const void *key, size_t key_len, const void *data, size_t data_len, uint8_t *out)
{
    return n_hmac_oneshot(EVP_sha512(), N_DIGEST_SHA512_LEN, key, key_len, data, data_len, out, "sha512");
}

// Derives out_len bytes with PBKDF2 over the given HMAC digest. Zero iterations and a zero-length
// output are refused before any work is done.
static int n_pbkdf2_oneshot(const EVP_MD *md, const void *pass, size_t pass_len, const void *salt, size_t salt_len,
                            int32_t iterations, uint8_t *out, size_t out_len, const char *name)
{
    if (!out || out_len == 0 || iterations == 0 || (!pass && pass_len) || (!salt && salt_len)) {
        n_log(LOG_ERR, "n_pbkdf2_%s: invalid arguments", name);
        return -1;
    }
    // Negative iteration counts are refused here, after zero was caught above; for example, -1
    // passes the first check and stops at this one.
    if (pass_len > N_DIGEST_LEN_MAX || salt_len > N_DIGEST_LEN_MAX || out_len > N_DIGEST_LEN_MAX || iterations < 0) {
        n_log(LOG_ERR, "n_pbkdf2_%s: argument too large", name);
        return -1;
    }
    if (PKCS5_PBKDF2_HMAC(static_cast<const char *>(nonnull(pass)), static_cast<int>(pass_len),
                          static_cast<const unsigned char *>(nonnull(salt)), static_cast<int>(salt_len), iterations, md,
                          static_cast<int>(out_len), out) != 1) {
        n_log(LOG_ERR, "n_pbkdf2_%s: PKCS5_PBKDF2_HMAC failed", name);
        // A failed derivation must not leave partial key material in the caller's buffer.
        OPENSSL_cleanse(out, out_len);
        ERR_clear_error();
        return -1;
    }
    return 0;
}

int n_pbkdf2_hmac_sha1(const void *pass, size_t pass_len, const void *salt, size_t salt_len, int32_t iterations,
                       uint8_t *out, size_t out_len)
{
    return n_pbkdf2_oneshot(EVP_sha1(), pass, pass_len, salt, salt_len, iterations, out, out_len, "sha1");
}

int n_pbkdf2_hmac_sha256(const void *pass, size_t pass_len, const void *salt, size_t salt_len, int32_t iterations,
                         uint8_t *out, size_t out_len)
{
    return n_pbkdf2_oneshot(EVP_sha256(), pass, pass_len, salt, salt_len, iterations, out, out_len, "sha256");
}

// A tag that does not authenticate is an ordinary refusal: it must not be
// logged, and it must not be told apart from the outside by what is logged.
static const char *const kTagMismatch = "tag mismatch";

// The two ciphers, fetched from the library once for the process: the
// EVP_chacha20_poly1305() and EVP_aes_256_gcm() objects are fetched again at
// every initialisation, which cost about what a 4 KiB chunk's encryption does
// (a blob stream makes one per 64 KiB chunk). Should a fetch fail, the
// library's own object serves as before.
static const EVP_CIPHER *fetched_chacha() {
    // The function-local static is set on the first call only, and that setup is thread-safe. A
    // failed fetch stores null, so later calls keep using the fallback and never try the fetch
    // again.
    static EVP_CIPHER *const c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return c ? c : EVP_chacha20_poly1305();
}

static const EVP_CIPHER *fetched_aes_gcm() {
    // Same once-only fetch and fallback as above, for AES-256-GCM; a failed fetch is not retried
    // either.
    static EVP_CIPHER *const c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return c ? c : EVP_aes_256_gcm();
}

// Runs one AEAD operation in the given direction. Returns null on success,
// kTagMismatch when the tag did not authenticate, or the log suffix naming the
// step that the library refused.
static const char *aead_run(const EVP_CIPHER *cipher, int enc, const uint8_t *key, const uint8_t *nonce,
                            size_t nonce_len, const void *aad, size_t aad_len, const void *in, size_t in_len,
                            uint8_t *out, uint8_t *tag_out, const uint8_t *tag_in)
{
    // The unique_ptr frees the context on every return below, including each early error return.
    cipher_ctx_ptr ctx{EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free};
    if (!ctx) return "EVP_CIPHER_CTX_new failed";
    // Initialisation runs in three steps: choose the cipher and direction, set the nonce length,
    // then pass the key and nonce. The nonce length must be set before the nonce itself is given.
    // The key must hold 32 bytes for both AES-256 and ChaCha20.
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, enc) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce_len), nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key, nonce, enc) != 1)
        return "init failed";

    int n = 0;
    // A null output pointer makes the library take the AAD as authenticated-only data. An empty
    // AAD skips the call entirely.
    if (aad_len && EVP_CipherUpdate(ctx.get(), nullptr, &n, static_cast<const unsigned char *>(aad),
                                    static_cast<int>(aad_len)) != 1)
        return "AAD failed";
    n = 0;
    // Both ciphers produce exactly one output byte per input byte, so any other count is treated
    // as a failure rather than trusted.
    if (in_len && (EVP_CipherUpdate(ctx.get(), out, &n, static_cast<const unsigned char *>(in),
                                    static_cast<int>(in_len)) != 1 ||
                   static_cast<size_t>(n) != in_len))
        return enc ? "encrypt failed" : "decrypt failed";

    int tail = 0;
    if (enc) {
        // Finalising writes just past the data and must add no bytes. Only after that does the
        // library hand out the 16-byte tag, written to tag_out.
        if (EVP_CipherFinal_ex(ctx.get(), out + in_len, &tail) != 1 || tail != 0 ||
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(N_AEAD_TAG_LEN), tag_out) != 1)
            return "finalize failed";
        return nullptr;
    }
    // The tag control takes a non-const pointer, so the caller's const tag is copied into a local
    // and wiped once the library has taken it.
    uint8_t tag[N_AEAD_TAG_LEN];
    memcpy(tag, tag_in, sizeof tag);
    const int set = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(sizeof tag), tag);
    OPENSSL_cleanse(tag, sizeof tag);
    if (set != 1) return "set tag failed";
    // The tag is verified during this final call when decrypting, so any refusal here is reported
    // as a tag mismatch rather than as a library error.
    if (EVP_CipherFinal_ex(ctx.get(), out + in_len, &tail) != 1 || tail != 0) return kTagMismatch;
    return nullptr;
}

// Both ciphers and both directions. The library writes plaintext before it
// has checked the tag, so a failed decryption wipes the whole output: the
// caller never holds unauthenticated bytes.
static int aead_oneshot(const EVP_CIPHER *cipher, const char *name, int enc, const uint8_t *key, const uint8_t *nonce,
                        size_t nonce_len, const void *aad, size_t aad_len, const void *in, size_t in_len, uint8_t *out,
                        uint8_t *tag_out, const uint8_t *tag_in)
{
    // Encryption writes to tag_out and decryption reads tag_in, so the null check must look at
    // whichever one this direction uses.
    const uint8_t *tag = enc ? tag_out : tag_in;
    // Nonce, AAD and input lengths are bounded here because aead_run casts each of them to int. A
    // zero-length nonce is refused, while empty AAD and empty input are allowed.
    if (!key || !nonce || !out || !tag || nonce_len == 0 || (!aad && aad_len) || (!in && in_len) ||
        nonce_len > N_DIGEST_LEN_MAX || aad_len > N_DIGEST_LEN_MAX || in_len > N_DIGEST_LEN_MAX) {
        _n_log(LOG_ERR, __FILE__, name, __LINE__, "%s: invalid arguments", name);
        return -1;
    }
    const char *why = aead_run(cipher, enc, key, nonce, nonce_len, aad, aad_len, in, in_len, out, tag_out, tag_in);
    if (!why) return 0;
    // The test compares pointer identity with kTagMismatch, not string contents, so only that
    // exact constant skips the log.
    if (why != kTagMismatch) _n_log(LOG_ERR, __FILE__, name, __LINE__, "%s: %s", name, why);
    // Only decryption wipes its output; a failed encryption leaves out as the library left it.
    if (!enc) OPENSSL_cleanse(out, in_len);
    ERR_clear_error();
    return -1;
}

// Passes direction 1 and hands the caller's tag buffer over as the output tag; plain_len bytes of
// ciphertext go to cipher.
int n_aead_aes256gcm_encrypt(const uint8_t *key, const uint8_t *nonce, size_t nonce_len, const void *aad,
                             size_t aad_len, const void *plain, size_t plain_len, uint8_t *cipher, uint8_t *tag)
{
    return aead_oneshot(fetched_aes_gcm(), "n_aead_aes256gcm_encrypt", 1, key, nonce, nonce_len, aad, aad_len, plain,
                        plain_len, cipher, tag, nullptr);
}

// Passes direction 0, with the caller's tag as the one to verify; on any failure, plain is wiped
// over cipher_len bytes.
int n_aead_aes256gcm_decrypt(const uint8_t *key, const uint8_t *nonce, size_t nonce_len, const void *aad,
                             size_t aad_len, const void *cipher, size_t cipher_len, const uint8_t *tag, uint8_t *plain)
{
    return aead_oneshot(fetched_aes_gcm(), "n_aead_aes256gcm_decrypt", 0, key, nonce, nonce_len, aad, aad_len, cipher,
                        cipher_len, plain, nullptr, tag);
}

// Same encryption path as AES-GCM, using the ChaCha20-Poly1305 cipher object.
int n_aead_chacha20poly1305_encrypt(const uint8_t *key, const uint8_t *nonce, size_t nonce_len, const void *aad,
                                    size_t aad_len, const void *plain, size_t plain_len, uint8_t *cipher, uint8_t *tag)
{
    return aead_oneshot(fetched_chacha(), "n_aead_chacha20poly1305_encrypt", 1, key, nonce, nonce_len, aad,
                        aad_len, plain, plain_len, cipher, tag, nullptr);
}

// Same decryption path as AES-GCM, including the wipe of plain when the tag fails.
int n_aead_chacha20poly1305_decrypt(const uint8_t *key, const uint8_t *nonce, size_t nonce_len, const void *aad,
                                    size_t aad_len, const void *cipher, size_t cipher_len, const uint8_t *tag,
                                    uint8_t *plain)
{
    return aead_oneshot(fetched_chacha(), "n_aead_chacha20poly1305_decrypt", 0, key, nonce, nonce_len, aad,
                        aad_len, cipher, cipher_len, plain, nullptr, tag);
}

// The parameter arrays point into the caller's buffers; OSSL_PARAM wants
// non-const pointers but the library only reads them during derivation.
static OSSL_PARAM octets(const char *key, const void *p, size_t n)
{
    // A null pointer with a zero length becomes the empty literal, so the parameter always has a
    // non-null data pointer.
    return OSSL_PARAM_construct_octet_string(key, const_cast<void *>(nonnull(p)), n);
}

// Derives out_len bytes with HKDF-SHA256. It returns 0 on success; on failure it returns -1, and
// out is wiped whenever derivation itself fails.
int n_kdf_hkdf_sha256(const void *key, size_t key_len, const void *salt, size_t salt_len, const void *info,
                      size_t info_len, uint8_t *out, size_t out_len)
{
    if (!out || out_len == 0 || (!key && key_len) || (!salt && salt_len) || (!info && info_len)) {
        n_log(LOG_ERR, "n_kdf_hkdf_sha256: invalid arguments");
        return -1;
    }
    // The HKDF algorithm is fetched on every call and freed on return, unlike the two AEAD
    // ciphers, which are fetched once.
    kdf_ptr kdf{EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free};
    if (!kdf) {
        n_log(LOG_ERR, "n_kdf_hkdf_sha256: EVP_KDF_fetch(HKDF) failed");
        ERR_clear_error();
        return -1;
    }
    kdf_ctx_ptr kctx{EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free};
    // Context creation failure returns without a log line.
    if (!kctx) {
        ERR_clear_error();
        return -1;
    }
    // No mode: the library's default is extract then expand, which an
    // absent salt turns into HKDF's zero-filled salt.
    OSSL_PARAM params[5];
    // i counts the filled slots. The five entries cover digest, key, optional salt, optional info
    // and the end marker, so the array cannot overflow.
    size_t i = 0;
    // A buffer size of 0 lets the library take the length of "SHA256" from its terminator.
    params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>("SHA256"), 0);
    params[i++] = octets(OSSL_KDF_PARAM_KEY, key, key_len);
    // An empty salt or info is left out entirely rather than passed as a zero-length parameter.
    if (salt_len) params[i++] = octets(OSSL_KDF_PARAM_SALT, salt, salt_len);
    if (info_len) params[i++] = octets(OSSL_KDF_PARAM_INFO, info, info_len);
    params[i] = OSSL_PARAM_construct_end();
    if (EVP_KDF_derive(kctx.get(), out, out_len, params) != 1) {
        n_log(LOG_ERR, "n_kdf_hkdf_sha256: EVP_KDF_derive failed");
        OPENSSL_cleanse(out, out_len);
        ERR_clear_error();
        return -1;
    }
    return 0;
}

// Derives out_len bytes with scrypt. N, r, p and maxmem are forwarded unchecked, so the library
// decides which values are acceptable.
int n_kdf_scrypt(const void *pass, size_t pass_len, const void *salt, size_t salt_len, uint64_t N, uint32_t r,
                 uint32_t p, uint64_t maxmem, uint8_t *out, size_t out_len)
{
    if (!out || out_len == 0 || (!pass && pass_len) || (!salt && salt_len)) {
        n_log(LOG_ERR, "n_kdf_scrypt: invalid arguments");
        return -1;
    }
    // Fetched per call, like HKDF.
    kdf_ptr kdf{EVP_KDF_fetch(nullptr, "SCRYPT", nullptr), EVP_KDF_free};
    if (!kdf) {
        n_log(LOG_ERR, "n_kdf_scrypt: EVP_KDF_fetch(SCRYPT) failed");
        ERR_clear_error();
        return -1;
    }
    kdf_ctx_ptr kctx{EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free};
    if (!kctx) {
        ERR_clear_error();
        return -1;
    }
    // Cost limits are the callers' (they bound N, r and p); the memory bound
    // is what keeps a hostile parameter set from exhausting the process.
    OSSL_PARAM params[] = {
        octets(OSSL_KDF_PARAM_PASSWORD, pass, pass_len),
        octets(OSSL_KDF_PARAM_SALT, salt, salt_len),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &N),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
        OSSL_PARAM_construct_end(),
    };
    // The parameters point at the local copies of N, r, p and maxmem, which stay alive until this
    // call returns. Any refusal by the library, including of those cost values, takes the same
    // wipe-and-fail path.
    if (EVP_KDF_derive(kctx.get(), out, out_len, params) != 1) {
        n_log(LOG_ERR, "n_kdf_scrypt: EVP_KDF_derive failed");
        OPENSSL_cleanse(out, out_len);
        ERR_clear_error();
        return -1;
    }
    return 0;
}

// Returns 1 when the two buffers hold equal bytes and 0 otherwise. Its running time depends on
// len, not on where the first difference lies.
int n_digest_consttime_equal(const void *a, const void *b, size_t len)
{
    // A null pointer gives 0 even when len is 0, so a missing buffer never counts as equal.
    if (!a || !b) return 0;
    return CRYPTO_memcmp(a, b, len) == 0 ? 1 : 0;
}
