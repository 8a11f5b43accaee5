// Body decoding with a small output cap: the result never passes the cap,
// and what decodes equals zlib's own inflation of the same bytes into a
// buffer large enough for anything under the cap.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>

#include "fuzz_fixed.h"
#include "n_http.h"

namespace {

constexpr size_t kCap = 1 << 16;

// zlib on its own: -1 on failure or past the cap.
int reference(const uint8_t *in, size_t n, int bits, std::string *out) {
    z_stream zs{};
    if (inflateInit2(&zs, bits) != Z_OK) return -1;
    static std::vector<unsigned char> buf(kCap + 1);
    zs.next_in = const_cast<Bytef *>(in);
    zs.avail_in = (uInt)n;
    zs.next_out = buf.data();
    zs.avail_out = (uInt)buf.size();
    int rc = inflate(&zs, Z_FINISH);
    size_t have = buf.size() - zs.avail_out;
    inflateEnd(&zs);
    if (rc != Z_STREAM_END || have > kCap) return -1;
    out->assign(reinterpret_cast<char *>(buf.data()), have);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static const char *const kEnc[] = {"gzip", "deflate", "GZIP", "x-gzip", "br", "", "Deflate, gzip", nullptr};
    const char *enc = kEnc[data[0] & 7];
    N_STR body{const_cast<char *>(reinterpret_cast<const char *>(data + 1)), size, size - 1};
    N_STR *out = reinterpret_cast<N_STR *>(1);
    int rc = n_http_decompress_body_ex(&body, enc, &out, kCap);
    fuzz_check(rc == 0 || rc == -1);
    fuzz_check(rc == 0 ? out != nullptr : out == nullptr);
    std::string want;
    bool gz = enc && (strstr(enc, "gzip") || strstr(enc, "GZIP"));
    bool df = enc && !gz && (strstr(enc, "deflate") || strstr(enc, "Deflate"));
    int wrc;
    if (size - 1 == 0 || (!gz && !df)) {
        wrc = 0;
        want.assign(reinterpret_cast<const char *>(data + 1), size - 1);
    } else if (gz) {
        wrc = reference(data + 1, size - 1, 31, &want);
    } else {
        wrc = reference(data + 1, size - 1, -15, &want);
        if (wrc != 0) wrc = reference(data + 1, size - 1, 15, &want);
    }
    fuzz_check(rc == wrc);
    if (rc == 0) {
        fuzz_check(out->written <= kCap || (!gz && !df));
        fuzz_check(std::string(out->data, out->written) == want);
        fuzz_check(out->data[out->written] == '\0');
        free_nstr(&out);
    }
    return 0;
}
