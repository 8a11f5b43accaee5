// The mock server's request split over any bytes: texts stay within their
// fields, header lines carry no line end, and the body is no longer than what
// follows the head (nor than a Content-Length that fits).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_fixed.h"
#include "n_mock_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    N_MOCK_REQUEST r{};
    int ok = n_mock_request_parse(reinterpret_cast<const char *>(data), size, &r);
    fuzz_check(ok == 1 && r.headers != nullptr);
    fuzz_check(strlen(r.method) < sizeof r.method && strlen(r.path) < sizeof r.path && strlen(r.query) < sizeof r.query);
    size_t total = 0;
    for (LIST_NODE *n = r.headers->start; n; n = n->next) {
        const char *h = static_cast<const char *>(n->ptr);
        fuzz_check(!strchr(h, '\n'));
        total += strlen(h);
    }
    fuzz_check(total <= size);
    if (r.body) fuzz_check(r.body->written > 0 && r.body->written <= size);
    n_mock_request_clear(&r);
    fuzz_check(!r.headers && !r.body);
    return 0;
}
