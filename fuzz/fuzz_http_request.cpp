// Raw request texts: the strict head parser (with options from the first
// byte) and the quick extractors of the HTTP helpers. An accepted head keeps
// every recorded field inside the buffer and inside its limits; the
// extractors never read past the text, claim a body larger than its bytes or
// take a field from the body.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_fixed.h"
#include "n_http.h"
#include "n_http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const N_HTTP_REQUEST_OPTIONS o = {(data[0] & 7) ? (data[0] & 7) : 1, (size_t)(data[0] >> 3) * 1000, (data[0] >> 7) & 1};
    const char *buf = reinterpret_cast<const char *>(data + 1);
    size_t len = size - 1;
    N_HTTP_REQUEST r;
    int rc = n_http_request_parse_ex(buf, len, &o, &r);
    fuzz_check(rc >= 0 && rc <= 2);
    if (rc == 0) {
        fuzz_check(r.head_length <= len && r.head_length <= N_HTTP_HEAD_MAX);
        fuzz_check(memcmp(buf + r.head_length - 4, "\r\n\r\n", 4) == 0);
        fuzz_check(r.target[0] == '/' && strlen(r.target) <= N_HTTP_TARGET_MAX);
        fuzz_check(r.header_count <= N_HTTP_HEADERS_MAX && r.content_length <= o.max_body);
        fuzz_check(r.method >= 0 && r.method <= 2 && (o.methods & (1 << r.method)));
        for (size_t i = 0; i < r.header_count; i++) {
            const N_HTTP_HEADER_FIELD &f = r.headers[i];
            fuzz_check(f.name_length > 0 && f.name_offset + f.name_length < r.head_length);
            fuzz_check(f.value_offset + f.value_length <= r.head_length);
            size_t vl = 0;
            std::string name(buf + f.name_offset, f.name_length);
            fuzz_check(n_http_request_header(&r, buf, name.c_str(), &vl) != nullptr);
            fuzz_check(n_http_request_header_count(&r, buf, name.c_str()) >= 1);
        }
    }

    // The helpers take zero-terminated texts.
    std::string text(buf, strnlen(buf, len));
    NETW_HTTP_INFO info = netw_extract_http_info(text.c_str());
    fuzz_check(strlen(info.content_type) <= N_HTTP_CTYPE_MAX);
    if (info.body) fuzz_check(strlen(info.body) <= info.content_length && strlen(info.body) <= len);
    // The fields come from the head alone: what follows the blank line changes nothing.
    size_t blank = text.find("\r\n\r\n");
    if (blank != std::string::npos) {
        NETW_HTTP_INFO head = netw_extract_http_info(text.substr(0, blank + 4).c_str());
        fuzz_check(strcmp(head.content_type, info.content_type) == 0 && head.content_length == info.content_length);
        fuzz_check(!head.body || !head.body[0]);
        netw_info_destroy(&head);
    }
    netw_info_destroy(&info);
    fuzz_check(!info.body && !info.type);
    char url[64];
    if (!text.empty()) {
        int got = netw_get_url_from_http_request(text.c_str(), url, sizeof url);
        fuzz_check(strlen(url) < sizeof url && (got == 1 || strcmp(url, "/") == 0));
    }
    free(netw_extract_http_request_type(text.c_str()));
    return 0;
}
