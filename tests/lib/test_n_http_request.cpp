// Request heads: the edge cases, the lookups, a differential against
// Debian's libhttp-parser (whatever we accept it parses to the same method,
// target and fields) and heads that curl sends.
#include "n_http_request.h"

#include "http_capture.h"
#include "qv_test_support.h"

#include <gtest/gtest.h>
#include <http_parser.h>

#include <random>
#include <string>
#include <vector>


namespace {

// Options are given in the order allowed-method mask, body limit, Host flag. Here GET and POST are
// allowed with the default body limit and the last field is 1. The cases below show that this
// refuses an HTTP/1.1 head without Host, accepts an HTTP/1.0 one, and refuses two Host fields on
// either version.
const N_HTTP_REQUEST_OPTIONS kHostRequired = {N_HTTP_ALLOW_GET | N_HTTP_ALLOW_POST, N_HTTP_DEFAULT_MAX_BODY, 1};

// A null options pointer selects the plain entry point. The cases show its defaults allow GET and
// POST, require no Host and take a Content-Length up to 1048576. These tests expect 0 for an
// accepted head, 1 for a head that has not reached its blank line yet, and 2 for a refusal.
int parse(const std::string &s, N_HTTP_REQUEST *r, const N_HTTP_REQUEST_OPTIONS *o = nullptr) {
    return o ? n_http_request_parse_ex(s.data(), s.size(), o, r) : n_http_request_parse(s.data(), s.size(), r);
}

// Builds a GET head with n fields named X-0 to X-(n-1), each with value "v". For example,
// with_fields(2) gives "GET / HTTP/1.1\r\nX-0: v\r\nX-1: v\r\n\r\n". The cases use it on both
// sides of the 64-field limit.
std::string with_fields(int n) {
    std::string s = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < n; i++) s += "X-" + std::to_string(i) + ": v\r\n";
    return s + "\r\n";
}

// Each case names a head, its options (null for the defaults) and the expected return. The pairs
// around a limit pin each bound exactly: 64/65 fields, 256/257 authorization bytes, 2048/2049
// target bytes, 1048576/1048577 body bytes, and 10000/20000 unfinished bytes.
TEST(HttpRequest, EdgeCases) {
    // Only HEAD is allowed here, so the same options also show that GET is refused once it is left
    // out of the mask.
    const N_HTTP_REQUEST_OPTIONS head_allowed = {N_HTTP_ALLOW_HEAD, N_HTTP_DEFAULT_MAX_BODY, 0};
    struct Case {
        const char *name;
        std::string head;
        const N_HTTP_REQUEST_OPTIONS *opts;
        int want;
    } cases[] = {
        {"host", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", nullptr, 0},
        {"no host, default", "GET / HTTP/1.1\r\n\r\n", nullptr, 0},
        {"no host, required", "GET / HTTP/1.1\r\n\r\n", &kHostRequired, 2},
        {"no host, required, 1.0", "GET / HTTP/1.0\r\n\r\n", &kHostRequired, 0},
        {"two hosts, required", "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", &kHostRequired, 2},
        {"two hosts, required, 1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", &kHostRequired, 2},
        {"lower-case method", "get / HTTP/1.1\r\n\r\n", nullptr, 2},
        {"absolute form", "GET http://h/ HTTP/1.1\r\n\r\n", nullptr, 2},
        {"fragment", "GET /a#b HTTP/1.1\r\n\r\n", nullptr, 2},
        {"query", "GET /a?b=c HTTP/1.1\r\n\r\n", nullptr, 0},
        {"empty target", "GET  HTTP/1.1\r\n\r\n", nullptr, 2},
        {"control byte in target", "GET /a\x01 HTTP/1.1\r\n\r\n", nullptr, 2},
        {"high byte in target", "GET /\xc3\xa9 HTTP/1.1\r\n\r\n", nullptr, 2},
        {"HTTP/1.2", "GET / HTTP/1.2\r\n\r\n", nullptr, 2},
        {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", nullptr, 2},
        {"blank after version", "GET / HTTP/1.1 \r\n\r\n", nullptr, 2},
        {"no version", "GET /\r\n\r\n", nullptr, 2},
        {"POST default", "POST /f HTTP/1.1\r\nContent-Length: 3\r\n\r\n", nullptr, 0},
        {"HEAD default", "HEAD / HTTP/1.1\r\n\r\n", nullptr, 2},
        {"HEAD allowed", "HEAD / HTTP/1.1\r\n\r\n", &head_allowed, 0},
        {"GET not allowed", "GET / HTTP/1.1\r\n\r\n", &head_allowed, 2},
        {"PUT", "PUT / HTTP/1.1\r\n\r\n", nullptr, 2},
        {"length twice", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n", nullptr, 2},
        {"length empty", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", nullptr, 2},
        {"length 1a", "POST / HTTP/1.1\r\nContent-Length: 1a\r\n\r\n", nullptr, 2},
        {"length +5", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", nullptr, 2},
        {"length -2", "POST / HTTP/1.1\r\nContent-Length: -2\r\n\r\n", nullptr, 2},
        {"length at max", "POST / HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n", nullptr, 0},
        {"length past max", "POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", nullptr, 2},
        {"length of 30 digits", "POST / HTTP/1.1\r\nContent-Length: 999999999999999999999999999999\r\n\r\n", nullptr, 2},
        {"transfer-encoding", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", nullptr, 2},
        {"transfer-encoding identity", "POST / HTTP/1.1\r\ntransfer-encoding: identity\r\n\r\n", nullptr, 2},
        {"blank before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", nullptr, 2},
        {"no colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n", nullptr, 2},
        {"empty name", "GET / HTTP/1.1\r\n: a\r\n\r\n", nullptr, 2},
        {"folded line", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", nullptr, 2},
        {"control byte in value", "GET / HTTP/1.1\r\nX: a\x01\r\n\r\n", nullptr, 2},
        {"DEL in value", "GET / HTTP/1.1\r\nX: a\x7f\r\n\r\n", nullptr, 2},
        {"bare CR in value", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", nullptr, 2},
        {"bare LF in value", "GET / HTTP/1.1\r\nX: a\nb\r\n\r\n", nullptr, 2},
        {"high bytes in value", "GET / HTTP/1.1\r\nX: \x80\xff\r\n\r\n", nullptr, 0},
        {"64 fields", with_fields(64), nullptr, 0},
        {"65 fields", with_fields(65), nullptr, 2},
        {"authorization twice", "GET / HTTP/1.1\r\nAuthorization: a\r\nAuthorization: b\r\n\r\n", nullptr, 2},
        {"empty authorization then one", "GET / HTTP/1.1\r\nAuthorization:\r\nAuthorization: b\r\n\r\n", nullptr, 0},
        {"authorization of 256", "GET / HTTP/1.1\r\nAuthorization: " + std::string(256, 'a') + "\r\n\r\n", nullptr, 0},
        {"authorization of 257", "GET / HTTP/1.1\r\nAuthorization: " + std::string(257, 'a') + "\r\n\r\n", nullptr, 2},
        {"target of 2048", "GET /" + std::string(2047, 'a') + " HTTP/1.1\r\n\r\n", nullptr, 0},
        {"target of 2049", "GET /" + std::string(2048, 'a') + " HTTP/1.1\r\n\r\n", nullptr, 2},
        {"three bytes", "GET", nullptr, 1},
        {"unfinished", "GET / HTTP/1.1\r\nHost: a\r\n", nullptr, 1},
        {"10000 bytes without blank line", "GET /" + std::string(9995, 'a'), nullptr, 1},
        {"20000 bytes without blank line", "GET /" + std::string(19995, 'a'), nullptr, 2},
        {"request line of 3 bytes", "GE\r\n\r\n", nullptr, 2},
    };
    for (const auto &c : cases) {
        // The trace attaches the case name to any failure, since a table-driven loop otherwise
        // reports only the shared line.
        SCOPED_TRACE(c.name);
        N_HTTP_REQUEST r;
        EXPECT_EQ(parse(c.head, &r, c.opts), c.want);
    }
}

TEST(HttpRequest, RecordOfAcceptedHeads) {
    N_HTTP_REQUEST r;
    std::string h = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_EQ(parse(h, &r), 0);
    EXPECT_EQ(r.method, N_HTTP_GET);
    EXPECT_STREQ(r.target, "/");
    EXPECT_EQ(r.version, 1);
    EXPECT_EQ(r.header_count, 1u);
    // head_length counts the head through its final blank line: 16 bytes of request line, 9 of
    // "Host: a\r\n" and 2 of the closing CRLF make 27.
    EXPECT_EQ(r.head_length, 27u);

    // Trailing bytes (a body) stay outside the head; blanks around a value go.
    std::string p = "POST /up?x=1 HTTP/1.0\r\nX-A:\tv \t\r\nContent-Length: 0010\r\nAuthorization: Basic Zm9v\r\n\r\nbody";
    // The X-A value "\tv \t" is stored as "v". Content-Length "0010" reads as 10 despite its
    // leading zeros. HTTP/1.0 is recorded as version 0, against 1 for HTTP/1.1.
    ASSERT_EQ(parse(p, &r), 0);
    EXPECT_EQ(r.method, N_HTTP_POST);
    EXPECT_STREQ(r.target, "/up?x=1");
    EXPECT_EQ(r.version, 0);
    EXPECT_EQ(r.content_length, 10u);
    EXPECT_STREQ(r.authorization, "Basic Zm9v");
    // The four bytes of "body" after the blank line are not part of the head, so head_length is
    // the size minus 4.
    EXPECT_EQ(r.head_length, p.size() - 4);
    // vl starts at a value the lookup must overwrite. The lookup is given the original buffer
    // because the record keeps field positions into it, and "x-a" matches X-A whatever the case.
    size_t vl = 99;
    const char *v = n_http_request_header(&r, p.data(), "x-a", &vl);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v, vl), "v");

    // A body limit of 5 does not stop a head without Content-Length; 20 is the exact length of the
    // HEAD request string.
    const N_HTTP_REQUEST_OPTIONS head_allowed = {N_HTTP_ALLOW_HEAD, 5, 0};
    ASSERT_EQ(n_http_request_parse_ex("HEAD /h HTTP/1.1\r\n\r\n", 20, &head_allowed, &r), 0);
    EXPECT_EQ(r.method, N_HTTP_HEAD);
}

TEST(HttpRequest, RefusedOptionsAndNullArguments) {
    N_HTTP_REQUEST r;
    std::string h = "GET / HTTP/1.1\r\n\r\n";
    // Options with no allowed method, or with a body limit one above N_HTTP_BODY_LIMIT, are
    // refused. Mask 1 admits this GET, and a limit equal to N_HTTP_BODY_LIMIT is accepted.
    const N_HTTP_REQUEST_OPTIONS none = {0, 10, 0}, too_big = {1, N_HTTP_BODY_LIMIT + 1, 0}, at_limit = {1, N_HTTP_BODY_LIMIT, 0};
    EXPECT_EQ(n_http_request_parse_ex(h.data(), h.size(), &none, &r), 2);
    EXPECT_EQ(n_http_request_parse_ex(h.data(), h.size(), &too_big, &r), 2);
    EXPECT_EQ(n_http_request_parse_ex(h.data(), h.size(), &at_limit, &r), 0);
    // A null input, null options or null record each give 2.
    EXPECT_EQ(n_http_request_parse_ex(nullptr, 5, &at_limit, &r), 2);
    EXPECT_EQ(n_http_request_parse_ex(h.data(), h.size(), nullptr, &r), 2);
    EXPECT_EQ(n_http_request_parse_ex(h.data(), h.size(), &at_limit, nullptr), 2);
    // Every call starts from a zeroed record: nothing of an earlier parse stays.
    ASSERT_EQ(parse("GET /x HTTP/1.1\r\nA: b\r\n\r\n", &r), 0);
    // PUT is refused, and the record that the previous successful parse filled must now read back
    // as zeroed.
    EXPECT_EQ(parse("PUT /x HTTP/1.1\r\nA: b\r\n\r\n", &r), 2);
    EXPECT_EQ(r.header_count, 0u);
    EXPECT_STREQ(r.target, "");
}

// Lookups match names whatever their case and return the first of duplicates. The count matches
// whole names only, so "x-du" finds nothing.
TEST(HttpRequest, Lookups) {
    std::string h = "GET / HTTP/1.1\r\nContent-Type: text/html\r\nX-Dup: 1\r\nx-dup: 2\r\n\r\n";
    N_HTTP_REQUEST r;
    ASSERT_EQ(parse(h, &r), 0);
    // 77 is a sentinel: each lookup that finds nothing must reset the length to 0.
    size_t len = 77;
    const char *v = n_http_request_header(&r, h.data(), "content-type", &len);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v, len), "text/html");
    v = n_http_request_header(&r, h.data(), "X-DUP", &len);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v, len), "1");
    EXPECT_EQ(n_http_request_header_count(&r, h.data(), "x-dup"), 2u);
    EXPECT_EQ(n_http_request_header_count(&r, h.data(), "x-du"), 0u);
    len = 77;
    EXPECT_EQ(n_http_request_header(&r, h.data(), "absent", &len), nullptr);
    EXPECT_EQ(len, 0u);
    len = 77;
    EXPECT_EQ(n_http_request_header(&r, h.data(), nullptr, &len), nullptr);
    EXPECT_EQ(len, 0u);
    // Without a length pointer the lookup returns null even for a field that is present.
    EXPECT_EQ(n_http_request_header(&r, h.data(), "x-dup", nullptr), nullptr);
    // A null record counts zero.
    EXPECT_EQ(n_http_request_header_count(nullptr, h.data(), "x-dup"), 0u);
}

/* ---- the differential against libhttp-parser ---- */

struct Peer {
    // Peer gathers what http_parser reports for one head: the URL, the method name and the fields
    // in arrival order.
    std::string url, method;
    std::vector<std::pair<std::string, std::string>> fields;
    // last_was_value tells on_field whether a name callback starts a new pair or continues the
    // current name. The library may split one name or value over several callbacks.
    bool last_was_value = false;
    bool complete = false;
};

// Target pieces are appended, since the URL may arrive in more than one callback.
int on_url(http_parser *p, const char *at, size_t n) {
    static_cast<Peer *>(p->data)->url.append(at, n);
    return 0;
}
int on_field(http_parser *p, const char *at, size_t n) {
    Peer *peer = static_cast<Peer *>(p->data);
    // A new pair starts on the first name, or on a name that follows a value; otherwise the bytes
    // extend the name being read.
    if (peer->fields.empty() || peer->last_was_value) peer->fields.emplace_back();
    peer->fields.back().first.append(at, n);
    peer->last_was_value = false;
    return 0;
}
int on_value(http_parser *p, const char *at, size_t n) {
    Peer *peer = static_cast<Peer *>(p->data);
    // Makes sure back() has a pair to extend even if a value arrives before any name.
    if (peer->fields.empty()) peer->fields.emplace_back();
    peer->fields.back().second.append(at, n);
    peer->last_was_value = true;
    return 0;
}
int on_complete(http_parser *p) {
    Peer *peer = static_cast<Peer *>(p->data);
    peer->complete = true;
    // The method is read here, once the parser has finished the head.
    peer->method = http_method_str(static_cast<http_method>(p->method));
    return 1;  // no body: the head is what is compared
}

// The peer's reading of a head; false when it refuses it.
bool peer_parse(const std::string &head, Peer *peer) {
    http_parser_settings s;
    http_parser_settings_init(&s);
    s.on_url = on_url;
    s.on_header_field = on_field;
    s.on_header_value = on_value;
    s.on_headers_complete = on_complete;
    http_parser p;
    http_parser_init(&p, HTTP_REQUEST);
    p.data = peer;
    // The return of http_parser_execute is not used. Success needs both the completion flag and a
    // clean error number, so a head that stops short of its blank line counts as refused.
    http_parser_execute(&p, &s, head.data(), head.size());
    return peer->complete && HTTP_PARSER_ERRNO(&p) == HPE_OK;
}

// Drops trailing spaces and tabs only, so "  a  b  " becomes "  a  b".
std::string trim_blanks(std::string v) {
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    return v;
}

// For every head we accept, the peer parses the same method, target and
// fields. Returns how many heads we accepted.
int compare_with_peer(const std::vector<std::string> &heads) {
    int accepted = 0;
    // Mask 7 with the largest body limit and no Host rule, so most heads reach the comparison.
    // kNames is indexed by r.method.
    const N_HTTP_REQUEST_OPTIONS all = {7, N_HTTP_BODY_LIMIT, 0};
    static const char *const kNames[] = {"GET", "POST", "HEAD"};
    for (const auto &h : heads) {
        N_HTTP_REQUEST r;
        // Heads we refuse are skipped: the differential checks only that our acceptance implies
        // the peer's agreement.
        if (n_http_request_parse_ex(h.data(), h.size(), &all, &r) != 0) continue;
        accepted++;
        SCOPED_TRACE(h);
        Peer peer;
        // Only the head bytes go to the peer, so nothing after the blank line can change its
        // reading.
        std::string head(h, 0, r.head_length);
        if (!peer_parse(head, &peer)) {
            ADD_FAILURE() << "the peer refuses a head we accept";
            continue;
        }
        EXPECT_EQ(peer.method, kNames[r.method]);
        EXPECT_EQ(peer.url, r.target);
        EXPECT_EQ(peer.fields.size(), r.header_count);
        // If the counts differ, comparing field by field would index past the peer's vector, so
        // the count failure alone is reported.
        if (peer.fields.size() != r.header_count) continue;
        for (size_t i = 0; i < r.header_count; i++) {
            const N_HTTP_HEADER_FIELD &f = r.headers[i];
            // Our names and values are the substrings of h at the offsets and lengths the record
            // holds.
            EXPECT_EQ(peer.fields[i].first, h.substr(f.name_offset, f.name_length));
            // The peer drops leading blanks of a value but keeps trailing ones.
            EXPECT_EQ(trim_blanks(peer.fields[i].second), h.substr(f.value_offset, f.value_length));
        }
    }
    return accepted;
}

TEST(HttpRequest, AgreesWithHttpParserOnGeneratedHeads) {
    // Sound pieces first: pick() leans toward the front of each list, so most
    // heads are acceptable and the faulty pieces still come often.
    static const std::vector<std::string> kLines = {"GET", "POST", "HEAD", "get", "PUT", "OPTIONS"};
    static const std::vector<std::string> kTargets = {"/", "/a?b=c&d", "/%20x", "/~!$&'()*+,;=:@", "/a#b", "http://h/", "/\xc3\xa9", "*"};
    static const std::vector<std::string> kVersions = {"HTTP/1.1", "HTTP/1.0", "HTTP/1.2", "HTTP/2.0", "http/1.1"};
    static const std::vector<std::string> kFields = {
        "Host: a", "Host:a", "X-A:\t v \t", "Content-Length: 5", "Content-Length: 0010", "X: \x80\xff",
        "Authorization: Basic Zm9v", "X-E:", "Accept: */*", "User-Agent: curl/7.88.1", "Cookie: a=b; c=d",
        "!#$%&'*+-.^_`|~: v", "X:  a  b  ", "X:\"quoted\"", "Connection: keep-alive", "Transfer-Encoding: chunked",
        "X: \x01", "X y: z", " folded", "Content-Length: 1a",
    };
    // A fixed seed makes the 4000 heads identical on every run, so a failure can be reproduced.
    std::mt19937 rng(4501);
    // pick returns the smaller of two uniform indices, so index k of n comes up with probability
    // (2(n-k)-1)/n². Among the six request words, "GET" gets 11/36 and "OPTIONS" 1/36.
    auto pick = [&](const std::vector<std::string> &v) -> const std::string & {
        size_t a = rng() % v.size(), b = rng() % v.size();
        return v[a < b ? a : b];
    };
    std::vector<std::string> heads;
    for (int i = 0; i < 4000; i++) {
        std::string h = pick(kLines) + " " + pick(kTargets) + " " + pick(kVersions) + "\r\n";
        // Each head gets 0 to 5 fields.
        int n = (int)(rng() % 6);
        for (int j = 0; j < n; j++) h += pick(kFields) + "\r\n";
        h += "\r\n";
        // One byte in four heads changed, to reach what the lists do not.
        if (rng() % 4 == 0) h[rng() % h.size()] = (char)(rng() % 256);
        heads.push_back(h);
    }
    int accepted = compare_with_peer(heads);
    // The comparison means something only if a fair share got through.
    EXPECT_GT(accepted, 400);
}

TEST(HttpRequest, AgreesWithHttpParserOnHeadsFromCurl) {
    // The temporary directory holds the file that the -F form uploads.
    qvtest::TempDir dir;
    qvtest::write_file(dir.file("f.txt"), "file\n");
    std::vector<std::string> heads;
    // Each argument set yields the head that curl sends for /path/x?q=1: a plain GET, a form POST,
    // a HEAD, custom fields with a user agent, a multipart upload, and basic authentication with
    // compression.
    for (const std::string &args : {std::string(), std::string("-d 'a=1&b=2'"), std::string("-I"),
                                    std::string("-H 'X-Custom:   spaced value  ' -H 'Authorization: Bearer abc' -A 'Mozilla/5.0 (X11; Linux x86_64)'"),
                                    "-F f=@" + dir.file("f.txt") + " -F n=v", std::string("-u user:pass --compressed")})
        heads.push_back(qvhttptest::curl_capture(args, "/path/x?q=1"));
    for (const auto &h : heads) {
        SCOPED_TRACE(h);
        N_HTTP_REQUEST r;
        // Host is required here, so every captured head must carry one.
        const N_HTTP_REQUEST_OPTIONS all = {7, N_HTTP_BODY_LIMIT, 1};
        EXPECT_EQ(n_http_request_parse_ex(h.data(), h.size(), &all, &r), 0);
        EXPECT_STREQ(r.target, "/path/x?q=1");
    }
    // Every captured head must also agree with the peer, not just be accepted.
    EXPECT_EQ(compare_with_peer(heads), (int)heads.size());
}

}  // namespace
