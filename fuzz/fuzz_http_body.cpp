// Body decoding with a small output cap: the result never passes the cap,
// and what decodes equals zlib's own inflation of the same bytes into a
// buffer large enough for anything under the cap, coding by coding, the last
// listed first; gzip members one after another are all inflated, and any
// other bytes after a stream fail.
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
int reference(const std::string &in, int bits, std::string *out) {
    z_stream zs{};
    if (inflateInit2(&zs, bits) != Z_OK) return -1;
    static std::vector<unsigned char> buf(kCap + 1);
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    zs.avail_in = (uInt)in.size();
    zs.next_out = buf.data();
    zs.avail_out = (uInt)buf.size();
    int rc = inflate(&zs, Z_FINISH);
    while (rc == Z_STREAM_END && zs.avail_in > 0 && bits > 15 && inflateReset(&zs) == Z_OK) rc = inflate(&zs, Z_FINISH);
    size_t have = buf.size() - zs.avail_out;
    bool rest = zs.avail_in > 0;
    inflateEnd(&zs);
    if (rc != Z_STREAM_END || rest || have > kCap) return -1;
    out->assign(reinterpret_cast<char *>(buf.data()), have);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // Each encoding with the codings to undo, in order ('g' gzip, 'd'
    // deflate); null: a coding not known, the body comes back as it is.
    static const struct {
        const char *enc, *undo;
    } kEnc[] = {{"gzip", "g"},      {"deflate", "d"}, {"GZIP", "g"},           {"x-gzip", "g"},
                {"x-notgzip", nullptr}, {"", ""},   {"Deflate, gzip", "gd"}, {nullptr, ""}};
    const auto &e = kEnc[data[0] & 7];
    const std::string in(reinterpret_cast<const char *>(data + 1), size - 1);
    N_STR body{const_cast<char *>(in.data()), size, size - 1};
    N_STR *out = reinterpret_cast<N_STR *>(1);
    int rc = n_http_decompress_body_ex(&body, e.enc, &out, kCap);
    fuzz_check(rc == 0 || rc == -1);
    fuzz_check(rc == 0 ? out != nullptr : out == nullptr);
    std::string want = in;
    int wrc = 0;
    for (const char *u = in.empty() || !e.undo ? "" : e.undo; *u && wrc == 0; u++) {
        std::string next;
        wrc = reference(want, *u == 'g' ? 31 : -15, &next);
        if (wrc != 0 && *u == 'd') wrc = reference(want, 15, &next);
        want.swap(next);
    }
    fuzz_check(rc == wrc);
    if (rc == 0) {
        fuzz_check(out->written <= kCap || in.empty() || !e.undo || !*e.undo);
        fuzz_check(std::string(out->data, out->written) == want);
        fuzz_check(out->data[out->written] == '\0');
        free_nstr(&out);
    }
    return 0;
}
