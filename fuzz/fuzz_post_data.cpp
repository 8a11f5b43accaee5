// Form data: every piece with "=" (and a key) ends up in the table under its key as
// written, with the decoded value of the last piece of that key.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "fuzz_fixed.h"
#include "n_hash.h"
#include "n_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *raw = reinterpret_cast<const char *>(data);
    const std::string text(raw, strnlen(raw, size));
    HASH_TABLE *t = netw_parse_post_data(text.c_str());
    fuzz_check(t != nullptr);
    std::map<std::string, std::string> want;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t amp = text.find('&', pos);
        if (amp == std::string::npos) amp = text.size();
        std::string piece = text.substr(pos, amp - pos);
        size_t eq = piece.find('=');
        if (eq != std::string::npos && eq > 0) {
            char *v = netw_urldecode(piece.substr(eq + 1).c_str());
            want[piece.substr(0, eq)] = v;
            free(v);
        }
        pos = amp + 1;
    }
    for (const auto &kv : want) {
        char *got = nullptr;
        fuzz_check(ht_get_string(t, kv.first.c_str(), &got) == 1 && got && kv.second == got);
    }
    destroy_ht(&t);
    return 0;
}
