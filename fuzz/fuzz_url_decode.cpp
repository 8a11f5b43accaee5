// Percent-decoding of any text, against a plain reading of the rule ("%" and
// two hex digits of either case is that byte, "+" a space, anything else as
// it stands), and encoding then decoding gives the bytes back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_fixed.h"
#include "n_http.h"
#include "n_url.h"

namespace {
int hexval(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *raw = reinterpret_cast<const char *>(data);
    const std::string text(raw, strnlen(raw, size));
    std::string want;
    for (size_t i = 0; i < text.size(); i++) {
        int hi, lo;
        if (text[i] == '%' && text.size() - i > 2 && (hi = hexval((unsigned char)text[i + 1])) >= 0 && (lo = hexval((unsigned char)text[i + 2])) >= 0) {
            want += (char)(hi * 16 + lo);
            i += 2;
        } else {
            want += text[i] == '+' ? ' ' : text[i];
        }
    }
    N_STR *d = n_url_decode(text.c_str());
    fuzz_check(d && std::string(d->data, d->written) == want);
    free_nstr(&d);
    char *c = netw_urldecode(text.c_str());
    fuzz_check(c && strlen(c) == strnlen(want.c_str(), want.size()) && memcmp(c, want.data(), strlen(c)) == 0);
    free(c);

    // Any bytes, zero bytes included, survive encoding and decoding.
    char *e = netw_urlencode(raw, size);
    fuzz_check(e && strlen(e) == netw_calculate_urlencoded_size(raw, size));
    N_STR *back = n_url_decode(e);
    fuzz_check(back && back->written == size && (size == 0 || memcmp(back->data, raw, size) == 0));
    free_nstr(&back);
    free(e);
    return 0;
}
