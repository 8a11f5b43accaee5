// HTTP helpers: the tables, the response and date formats (the date against
// Python's email.utils), percent-encoding, request texts (with the sizes a
// request claims but does not carry), form data, and bodies made by gzip and
// by Python's zlib, with the output cap.
#include "n_hash.h"
#include "n_http.h"

#include "qv_test_support.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <climits>
#include <malloc.h>
#include <cstring>
#include <string>

using qvtest::TempDir;

namespace {

// Frees s with free_nstr when the guard leaves scope, so an ASSERT that returns early does not
// leak. The guard owns whatever s points at when it is destroyed.
struct NstrGuard {
    N_STR *s = nullptr;
    ~NstrGuard() {
        if (s) free_nstr(&s);
    }
};

// Known codes get their reason text and other codes get "Unknown", even 201 inside a known class.
// The class is the hundreds digit for 100 to 599 and 0 for anything else, negatives and INT_MIN
// included. Each predicate must agree with the class.
TEST(HttpHelpers, StatusTextsAndClasses) {
    struct {
        int code;
        const char *text;
        int cls;
    } cases[] = {{200, "OK", 2},          {204, "No Content", 2},        {304, "Not Modified", 3},
                 {404, "Not Found", 4},   {500, "Internal Server Error", 5}, {201, "Unknown", 2},
                 {100, "Unknown", 1},     {599, "Unknown", 5},           {99, "Unknown", 0},
                 {600, "Unknown", 0},     {-200, "Unknown", 0},          {INT_MIN, "Unknown", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(netw_get_http_status_message(c.code), c.text);
        EXPECT_EQ(n_http_status_class(c.code), c.cls);
        EXPECT_EQ(n_http_status_is_informational(c.code), c.cls == 1);
        EXPECT_EQ(n_http_status_is_success(c.code), c.cls == 2);
        EXPECT_EQ(n_http_status_is_redirect(c.code), c.cls == 3);
        EXPECT_EQ(n_http_status_is_client_error(c.code), c.cls == 4);
        EXPECT_EQ(n_http_status_is_server_error(c.code), c.cls == 5);
    }
}

// The type comes from the last extension, in lowercase only, so ".HTML" is unknown. Text after '?'
// is ignored, so "/img.png?x=1.gif" is a PNG. A dot in a directory ("/a.b/c"), an extension
// outside the table (".gz") and an empty extension all give "unknown".
TEST(HttpHelpers, ContentTypeByName) {
    struct {
        const char *name, *type;
    } cases[] = {
        {"/a.html", "text/html"},        {"b.htm", "text/html"},           {"c.txt", "text/plain"},
        {"d.jpg", "image/jpeg"},         {"e.jpeg", "image/jpeg"},         {"f.png", "image/png"},
        {"g.gif", "image/gif"},          {"h.css", "text/css"},            {"i.js", "application/javascript"},
        {"j.json", "application/json"},  {"k.xml", "application/xml"},     {"l.pdf", "application/pdf"},
        {"m.zip", "application/zip"},    {"n.mp4", "video/mp4"},           {"o.mp3", "audio/mpeg"},
        {"p.wav", "audio/wav"},          {"q.ogg", "audio/ogg"},           {"/x/page.HTML", "unknown"},
        {"/img.png?x=1.gif", "image/png"}, {"/README", "unknown"},         {"/a.b/c", "unknown"},
        {"/x.tar.gz", "unknown"},        {"/x.", "unknown"},               {"", "unknown"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(netw_guess_http_content_type(c.name), c.type);
    }
    // Null gives null, not "unknown".
    EXPECT_EQ(netw_guess_http_content_type(nullptr), nullptr);
    // Only the first 1023 bytes are looked at: a type past them is not seen.
    EXPECT_STREQ(netw_guess_http_content_type((std::string(1019, 'a') + ".png").c_str()), "image/png");
    EXPECT_STREQ(netw_guess_http_content_type((std::string(1020, 'a') + ".png").c_str()), "unknown");
}

TEST(HttpHelpers, DateAgreesWithPython) {
    char date[N_HTTP_DATE_BUF];
    ASSERT_EQ(netw_get_http_date(date, sizeof date), 1);
    // Python reads our text back to an instant and writes that instant its own way.
    std::string out;
    // The script reads the text back and writes the same instant its own way, so the output equals
    // our text plus a newline only if the two agree.
    ASSERT_EQ(qvtest::run_python("http_xcheck.py", {"date", date}, "", &out), 0) << out;
    EXPECT_EQ(out, std::string(date) + "\n");
    // The format has a fixed length of 29 characters.
    EXPECT_EQ(strlen(date), 29u);

    char small[10];
    qvtest::LogCapture log;
    // Ten bytes cannot hold the 29 characters: the call returns 0 and logs the strftime failure.
    EXPECT_EQ(netw_get_http_date(small, sizeof small), 0);
    EXPECT_TRUE(log.contains("strftime failed: buffer too small"));
}

TEST(HttpHelpers, ResponseHeads) {
    NstrGuard r;
    NstrGuard body;
    body.s = nullptr;
    // A 4-byte body with a zero at index 2 shows that the body is copied by length, not as a C
    // string; Content-Length says 4.
    ASSERT_EQ(char_to_nstr_ex("hi\0x", 4, &body.s), 1);
    // A success status outside the table still gets "Unknown" in the status line. The extra text
    // is pasted unchanged before Connection.
    ASSERT_EQ(netw_build_http_response(&r.s, 201, "qv", "text/plain", "X-A: 1\r\n", body.s), 1);
    std::string got(r.s->data, r.s->written);
    // The date is the one field that changes: cut it out, check its shape.
    size_t d0 = got.find("Date: ") + 6, d1 = got.find("\r\n", d0);
    ASSERT_NE(d0, std::string::npos);
    EXPECT_EQ(d1 - d0, 29u);
    got.erase(d0, d1 - d0);
    // The fields come in a fixed order: Date, Server, Content-Type, Content-Length, the extra
    // text, then Connection. sizeof - 1 keeps the body's embedded zero and drops only the
    // literal's terminator.
    static constexpr char kWant[] =
        "HTTP/1.1 201 Unknown\r\nDate: \r\nServer: qv\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n"
        "X-A: 1\r\nConnection: close\r\n\r\nhi\0x";
    EXPECT_EQ(got, std::string(kWant, sizeof kWant - 1));

    // An existing string is replaced; an empty body writes no Content-Type.
    N_STR *empty = new_nstr(0);
    // r.s already holds the first response; the call replaces it instead of appending.
    ASSERT_EQ(netw_build_http_response(&r.s, 200, "qv", "text/html", "", empty), 1);
    // The body is freed before r.s is read, so the response holds its own copy.
    free_nstr(&empty);
    got.assign(r.s->data, r.s->written);
    // rfind with position 0 tests for a prefix.
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\nDate: ", 0), 0u);
    EXPECT_NE(got.find("\r\nServer: qv\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"), std::string::npos);
    EXPECT_EQ(got.find("Content-Type"), std::string::npos);
    // Nothing follows the blank line when the body is empty.
    EXPECT_EQ(got.size(), got.find("\r\n\r\n") + 4);

    // A null server, content type, extra text or output pointer each give 0; a null body alone is
    // accepted (see the refusal cases).
    EXPECT_EQ(netw_build_http_response(&r.s, 200, nullptr, "t", "", nullptr), 0);
    EXPECT_EQ(netw_build_http_response(&r.s, 200, "s", nullptr, "", nullptr), 0);
    EXPECT_EQ(netw_build_http_response(&r.s, 200, "s", "t", nullptr, nullptr), 0);
    EXPECT_EQ(netw_build_http_response(nullptr, 200, "s", "t", "", nullptr), 0);
}

// What the caller gives is pasted into the head: a line break there would end
// a field early and let the text add fields or a body of its own. Extra
// fields must be whole lines, each "name: value" ending in CR LF.
TEST(HttpHelpers, ResponseRefusesTextsThatWouldBreakItsHead) {
    // Status must have three digits, 100 to 999. Server and type must have no control bytes or
    // DEL, though bytes above 0x7f are allowed. Extra text must be zero or more whole "name:
    // value" CR LF lines, with a nonempty name, no blank before the colon and no continuation
    // lines.
    struct {
        const char *name, *server, *type, *extra;
        int status;
        bool ok;
    } cases[] = {
        {"plain texts", "qv", "text/plain", "", 200, true},
        {"two extra fields", "qv", "text/plain", "X-A: 1\r\nX-B:\t2 3\r\n", 200, true},
        {"a value with UTF-8", "qv/\xc3\xa9", "text/plain; charset=utf-8", "X-A: \xe2\x80\xa6\r\n", 200, true},
        {"CR LF in the server name", "qv\r\nSet-Cookie: a=1", "text/plain", "", 200, false},
        {"LF in the server name", "qv\nX: 1", "text/plain", "", 200, false},
        {"CR in the server name", "qv\r", "text/plain", "", 200, false},
        {"a control byte in the server name", "qv\x01", "text/plain", "", 200, false},
        {"DEL in the content type", "qv", "text/plain\x7f", "", 200, false},
        {"CR LF in the content type", "qv", "text/html\r\n\r\n<script>", "", 200, false},
        {"an extra field without its line end", "qv", "text/plain", "X-A: 1", 200, false},
        {"an empty line among the extra fields", "qv", "text/plain", "X-A: 1\r\n\r\nbody", 200, false},
        {"only a line end", "qv", "text/plain", "\r\n", 200, false},
        {"a bare LF between extra fields", "qv", "text/plain", "X-A: 1\nX-B: 2\r\n", 200, false},
        {"a bare CR in an extra field", "qv", "text/plain", "X-A: 1\rX-B: 2\r\n", 200, false},
        {"an extra field without a colon", "qv", "text/plain", "X-A 1\r\n", 200, false},
        {"an extra field with an empty name", "qv", "text/plain", ": 1\r\n", 200, false},
        {"a blank before the colon", "qv", "text/plain", "X-A : 1\r\n", 200, false},
        {"a folded line", "qv", "text/plain", "X-A: 1\r\n 2\r\n", 200, false},
        {"a control byte in an extra value", "qv", "text/plain", "X-A: \x1b[1m\r\n", 200, false},
        {"status of two digits", "qv", "text/plain", "", 99, false},
        {"status of four digits", "qv", "text/plain", "", 1000, false},
        {"negative status", "qv", "text/plain", "", -200, false},
        {"largest status", "qv", "text/plain", "", 999, true},
    };
    // Every case runs twice, with this body and with none, to show that the body does not change
    // the verdict.
    N_STR *body = nullptr;
    ASSERT_EQ(char_to_nstr_ex("b", 1, &body), 1);
    for (const auto &c : cases) {
        for (N_STR *b : {body, static_cast<N_STR *>(nullptr)}) {
            SCOPED_TRACE(std::string(c.name) + (b ? " with a body" : " without a body"));
            NstrGuard r;
            // "kept" shows that a refusal leaves the caller's string as it was.
            ASSERT_EQ(char_to_nstr_ex("kept", 4, &r.s), 1);
            qvtest::LogCapture log;
            EXPECT_EQ(netw_build_http_response(&r.s, c.status, c.server, c.type, c.extra, b), c.ok ? 1 : 0);
            if (!c.ok) {
                // Refused with an error; the caller's string is left as it was.
                EXPECT_EQ(std::string(r.s->data, r.s->written), "kept");
                EXPECT_TRUE(log.contains("netw_build_http_response: ")) << log.text();
                continue;
            }
            const std::string got(r.s->data, r.s->written);
            // Accepted texts appear exactly as given, with the extra fields directly before
            // Connection.
            EXPECT_NE(got.find("\r\nServer: " + std::string(c.server) + "\r\n"), std::string::npos);
            EXPECT_NE(got.find("\r\n" + std::string(c.extra) + "Connection: close\r\n\r\n"), std::string::npos);
        }
    }
    free_nstr(&body);
}

TEST(HttpHelpers, PercentEncoding) {
    // Letters, digits and '-', '.', '_', '~' stay; other bytes become %XX in uppercase. The size
    // function counts without the terminator: "a b/~" gives 1 + 3 + 1 + 3 + 1 = 9.
    char *e = netw_urlencode("a b/~", 5);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, "a%20b%2F~");
    EXPECT_EQ(netw_calculate_urlencoded_size("a b/~", 5), 9u);
    free(e);
    // The input is taken by length, so a zero byte encodes as %00.
    e = netw_urlencode("\0\xff-._", 5);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, "%00%FF-._");
    free(e);
    // Null input or zero length give size 0, and null input gives no encoded string.
    EXPECT_EQ(netw_calculate_urlencoded_size(nullptr, 3), 0u);
    EXPECT_EQ(netw_calculate_urlencoded_size("a", 0), 0u);
    EXPECT_EQ(netw_urlencode(nullptr, 1), nullptr);

    // '+' becomes a space, and a %XX with two hex digits in either case is decoded. A broken or
    // cut escape ("%zz", "%4g", "%4", a lone "%") is copied unchanged.
    struct {
        const char *in, *out;
    } dec[] = {{"a+b%2fc%zz%", "a b/c%zz%"}, {"%4g%41+", "%4gA "}, {"%", "%"}, {"%4", "%4"}, {"%41%", "A%"}, {"", ""}};
    for (const auto &c : dec) {
        SCOPED_TRACE(c.in);
        char *d = netw_urldecode(c.in);
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d, c.out);
        free(d);
    }
    EXPECT_EQ(netw_urldecode(nullptr), nullptr);
}

TEST(HttpHelpers, RequestTexts) {
    // The type is the text before the first space; with no space ("GET") the result is null.
    char *t = netw_extract_http_request_type("POST /x HTTP/1.1\r\n");
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "POST");
    free(t);
    EXPECT_EQ(netw_extract_http_request_type("GET"), nullptr);

    char url[8];
    // An 8-byte buffer holds 7 characters, so "/index.html" is cut to "/index." and the call still
    // returns 1.
    EXPECT_EQ(netw_get_url_from_http_request("GET /index.html HTTP/1.1", url, sizeof url), 1);
    EXPECT_STREQ(url, "/index.");
    strcpy(url, "junk");
    // With no space, or no space after the path, the call returns 0 and leaves "/" in the buffer.
    EXPECT_EQ(netw_get_url_from_http_request("GET", url, sizeof url), 0);
    EXPECT_STREQ(url, "/");
    EXPECT_EQ(netw_get_url_from_http_request("GET /a", url, sizeof url), 0);
    EXPECT_STREQ(url, "/");
    EXPECT_EQ(netw_get_url_from_http_request("", url, sizeof url), 0);
    // A 1-byte buffer cannot hold even "/", so the call returns 0.
    EXPECT_EQ(netw_get_url_from_http_request("GET / H", url, 1), 0);
}

// The content type defaults to "text/plain" and the length to 0. The length is SIZE_MAX when its
// value is not plain decimal digits or overflows size_t, and the body is null then. Otherwise the
// body is what follows the blank line, cut to the claimed length or ending early if fewer bytes
// came. Length 0 and a head without a blank line give no body.
TEST(HttpHelpers, RequestInfo) {
    struct {
        const char *name, *request, *type, *ctype;
        size_t length;
        const char *body;  // null: none
    } cases[] = {
        {"plain GET", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "text/plain", 0, nullptr},
        {"POST with body", "POST /f HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}", "POST",
         "application/json", 7, "{\"a\":1}"},
        {"no blank after colon", "POST / HTTP/1.1\r\nContent-Type:text/html\r\nContent-Length:2\r\n\r\nab", "POST", "text/html", 2,
         "ab"},
        {"tab after colon", "POST / HTTP/1.1\r\nContent-Type:\ttext/css\r\n\r\n", "POST", "text/css", 0, nullptr},
        {"type without line end", "POST / HTTP/1.1\r\nContent-Type: a", "POST", "", 0, nullptr},
        {"body shorter than claimed", "POST / HTTP/1.1\r\nContent-Length: 4000000000\r\n\r\nabc", "POST", "text/plain",
         4000000000u, "abc"},
        {"body longer than claimed", "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nabcdef", "POST", "text/plain", 2, "ab"},
        {"length -2", "POST / HTTP/1.1\r\nContent-Length: -2\r\n\r\nabc", "POST", "text/plain", SIZE_MAX, nullptr},
        {"length +2", "POST / HTTP/1.1\r\nContent-Length: +2\r\n\r\nabc", "POST", "text/plain", SIZE_MAX, nullptr},
        {"length 1a", "POST / HTTP/1.1\r\nContent-Length: 1a\r\n\r\nabc", "POST", "text/plain", SIZE_MAX, nullptr},
        {"length past SIZE_MAX", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\nabc", "POST", "text/plain", SIZE_MAX,
         nullptr},
        {"length empty", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\nabc", "POST", "text/plain", SIZE_MAX, nullptr},
        {"length 0", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\nabc", "POST", "text/plain", 0, nullptr},
        {"no space", "GARBAGE", nullptr, "text/plain", 0, nullptr},
        // Fields are header lines of the head: the body, the request line, other
        // fields' names and values are not read for them.
        {"fields in the body", "GET / HTTP/1.1\r\nX: 1\r\n\r\nContent-Length: 5\r\nContent-Type: evil\r\n\r\nhello", "GET",
         "text/plain", 0, nullptr},
        {"a body naming a larger length", "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nContent-Length: 9\r\n\r\nabc", "POST",
         "text/plain", 2, "Co"},
        {"names ending like the field", "POST / HTTP/1.1\r\nX-Content-Type: a/b\r\nX-Content-Length: 3\r\n\r\nabc", "POST",
         "text/plain", 0, nullptr},
        {"a value naming the field", "POST / HTTP/1.1\r\nReferer: /?Content-Length: 3\r\n\r\nabc", "POST", "text/plain", 0,
         nullptr},
        {"the request line naming the field", "POST /Content-Length:3 HTTP/1.1\r\n\r\nabc", "POST", "text/plain", 0, nullptr},
        {"names in any case", "POST / HTTP/1.1\r\ncontent-type: a/b\r\nCONTENT-LENGTH: 2\r\n\r\nxyz", "POST", "a/b", 2, "xy"},
        {"an unfinished head is all head", "POST / HTTP/1.1\r\nX: 1\r\nContent-Length: 3\r\n", "POST", "text/plain", 3, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        NETW_HTTP_INFO info = netw_extract_http_info(c.request);
        if (c.type) {
            ASSERT_NE(info.type, nullptr);
            EXPECT_STREQ(info.type, c.type);
        } else {
            EXPECT_EQ(info.type, nullptr);
        }
        EXPECT_STREQ(info.content_type, c.ctype);
        EXPECT_EQ(info.content_length, c.length);
        if (c.body) {
            ASSERT_NE(info.body, nullptr);
            EXPECT_STREQ(info.body, c.body);
        } else {
            EXPECT_EQ(info.body, nullptr);
        }
        // Destroying returns 1 and nulls the pointers it freed, so a second destroy has nothing
        // left to free.
        EXPECT_EQ(netw_info_destroy(&info), 1);
        EXPECT_EQ(info.body, nullptr);
        EXPECT_EQ(info.type, nullptr);
    }
}

// A 40-byte request that claims 4 GB: the body costs its own bytes, not the
// claim. Measured by the heap the call leaves allocated.
TEST(HttpHelpers, ClaimedLengthCostsOnlyWhatIsPresent) {
    // The claim is 2^32 while only "xy" follows the blank line.
    const char *req = "POST / HTTP/1.1\r\nContent-Length: 4294967296\r\n\r\nxy";
    qvtest::LogCapture log;
    NETW_HTTP_INFO info = netw_extract_http_info(req);
    EXPECT_EQ(info.content_length, 4294967296u);
    ASSERT_NE(info.body, nullptr);
    // malloc_usable_size, from glibc, shows the body's block is sized from the two bytes present,
    // not from the claim.
    EXPECT_EQ(malloc_usable_size(info.body) < 64, true);
    netw_info_destroy(&info);
    // An invalid length is logged and gives no body.
    info = netw_extract_http_info("POST / HTTP/1.1\r\nContent-Length: -2\r\n\r\nxy");
    EXPECT_TRUE(log.contains("could not get content_length for request"));
    EXPECT_EQ(info.body, nullptr);
    netw_info_destroy(&info);
}

TEST(HttpHelpers, PostData) {
    // Pairs are split on '&' and the first '=' ends the key, so "f=g=h" keeps "g=h". Values are
    // percent-decoded with '+' as a space. A later "a" replaces the earlier one, and "b" without
    // '=' is not stored.
    HASH_TABLE *t = netw_parse_post_data("a=1&b&c=x%41&&d=&=e&f=g=h&k=v+w&a=2");
    ASSERT_NE(t, nullptr);
    struct {
        const char *key, *value;
    } want[] = {{"a", "2"}, {"c", "xA"}, {"d", ""}, {"f", "g=h"}, {"k", "v w"}};
    for (const auto &w : want) {
        SCOPED_TRACE(w.key);
        char *v = nullptr;
        ASSERT_EQ(ht_get_string(t, w.key, &v), 1);
        EXPECT_STREQ(v, w.value);
    }
    char *v = nullptr;
    EXPECT_EQ(ht_get_string(t, "b", &v), 0);
    destroy_ht(&t);
    // Null input gives null; an empty text gives an empty table.
    EXPECT_EQ(netw_parse_post_data(nullptr), nullptr);
    t = netw_parse_post_data("");
    ASSERT_NE(t, nullptr);
    destroy_ht(&t);
}

/* ---- bodies ---- */

std::string sample_text() {
    // Three thousand lines with varying numbers, then a zero, a 0x01 and a 0xff byte, so a body
    // must survive as binary data.
    std::string s;
    for (int i = 0; i < 3000; i++) s += "line " + std::to_string(i * 7919 % 1000) + " of the body\n";
    s += std::string("\0\x01\xff", 3);
    return s;
}

// Copies s, zeros included, into a new N_STR the caller frees; null if the copy fails.
N_STR *nstr_of(const std::string &s) {
    N_STR *n = nullptr;
    if (char_to_nstr_ex(s.data(), s.size(), &n) != 1) return nullptr;
    return n;
}

TEST(HttpHelpers, BodiesFromGzipAndPython) {
    TempDir dir;
    const std::string text = sample_text();
    qvtest::write_file(dir.file("plain"), text);
    // gzip at its best compression writes to stdout, which the shell sends to a file.
    ASSERT_EQ(qvtest::run_command("gzip -c -9 < " + dir.file("plain") + " > " + dir.file("gz")), 0);
    for (const char *kind : {"gzip", "deflate", "zlib"}) {
        std::string out;
        ASSERT_EQ(qvtest::run_python("http_xcheck.py", {"compress", kind, dir.file("plain"), dir.file(kind)}, "", &out), 0) << out;
    }
    struct {
        const char *file, *encoding;
        int window;
    } cases[] = {{"gz", "gzip", 31}, {"gzip", "GZIP", 31}, {"gzip", "x-gzip", 31}, {"deflate", "deflate", -15}, {"zlib", "Deflate", 15}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " as " + c.encoding);
        N_STR *body = nstr_of(qvtest::read_file(dir.file(c.file)));
        ASSERT_NE(body, nullptr);
        NstrGuard out;
        ASSERT_EQ(n_http_decompress_body(body, c.encoding, &out.s), 0);
        EXPECT_EQ(std::string(out.s->data, out.s->written), text);
        EXPECT_EQ(out.s->data[out.s->written], '\0');
        NstrGuard direct;
        // The same bytes through n_http_inflate with explicit window bits must give the same text.
        ASSERT_EQ(n_http_inflate(body->data, body->written, c.window, &direct.s), 0);
        EXPECT_EQ(std::string(direct.s->data, direct.s->written), text);

        // Cut short, the same body fails and returns nothing.
        body->written /= 2;
        // direct still owns this string and frees it at scope end; the failing call must only
        // overwrite half with null.
        N_STR *half = direct.s;  // a stale pointer the call must clear
        EXPECT_EQ(n_http_decompress_body(body, c.encoding, &half), -1);
        EXPECT_EQ(half, nullptr);
        free_nstr(&body);
    }
}

TEST(HttpHelpers, OtherEncodingsAndEmptyBodiesAreCopied) {
    // The body starts with the gzip magic bytes but is still copied, because none of these
    // encodings asks for inflation.
    N_STR *body = nstr_of(std::string("\x1f\x8b not really", 13));
    for (const char *enc : {"br", "", "identity", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(enc ? enc : "(null)");
        NstrGuard out;
        ASSERT_EQ(n_http_decompress_body(body, enc, &out.s), 0);
        EXPECT_EQ(std::string(out.s->data, out.s->written), std::string(body->data, body->written));
        // The output is a separate copy, not the body's own buffer.
        EXPECT_NE(out.s->data, body->data);
    }
    N_STR *empty = new_nstr(0);
    NstrGuard out;
    // An empty body under "gzip" is an empty success, not an inflate error.
    ASSERT_EQ(n_http_decompress_body(empty, "gzip", &out.s), 0);
    EXPECT_EQ(out.s->written, 0u);
    free_nstr(&empty);
    N_STR *o = nullptr;
    // A null body or output pointer gives -1. Inflate refuses null data and zero length, leaving o
    // null.
    EXPECT_EQ(n_http_decompress_body(nullptr, "gzip", &o), -1);
    EXPECT_EQ(n_http_decompress_body(body, "gzip", nullptr), -1);
    EXPECT_EQ(n_http_inflate(nullptr, 3, 31, &o), -1);
    EXPECT_EQ(n_http_inflate("", 0, 31, &o), -1);
    EXPECT_EQ(o, nullptr);
    free_nstr(&body);
}

// `text` packed by zlib with the given window bits (31 gzip, 15 zlib, -15 raw).
std::string pack(const std::string &text, int window) {
    // Compression level 6 with memLevel 8. The output gets deflateBound plus 32 spare bytes, so a
    // single Z_FINISH call must reach Z_STREAM_END; the string is then cut to total_out.
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, window, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&zs, (uLong)text.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    zs.avail_in = (uInt)text.size();
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = (uInt)out.size();
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// The encoding is a comma list of codings, named in any case, applied in the
// order listed: each listed coding is undone, the last first. A name is a
// whole item of the list, never a part of one; a list with a coding not
// known here is passed on as it came.
TEST(HttpHelpers, EncodingsAreWholeItemsOfTheList) {
    const std::string text = sample_text();
    // The same text as a gzip member, a raw stream and a zlib stream; nested cases pack one of
    // these again.
    const std::string gz = pack(text, 31), raw = pack(text, -15), zl = pack(text, 15);
    struct {
        const char *name;
        std::string body;
        const char *encoding;
        int rc;
        bool decoded;  // else the body comes back as it was
    } cases[] = {
        {"gzip", gz, "gzip", 0, true},
        {"blanks around the name", gz, " \tGzip\t ", 0, true},
        {"x-gzip", gz, "X-GZIP", 0, true},
        {"identity before gzip", gz, "identity, gzip", 0, true},
        {"gzip before identity", gz, "gzip,identity", 0, true},
        {"empty items", gz, ",, gzip ,", 0, true},
        {"raw deflate", raw, "deflate", 0, true},
        {"zlib as deflate", zl, "DEFLATE", 0, true},
        {"deflate then gzip", pack(raw, 31), "deflate, gzip", 0, true},
        {"gzip then deflate", pack(gz, -15), "gzip, deflate", 0, true},
        {"gzip twice", pack(gz, 31), "gzip, gzip", 0, true},
        {"x-notgzip", gz, "x-notgzip", 0, false},
        {"gzipped", gz, "gzipped", 0, false},
        {"notdeflate", raw, "notdeflate", 0, false},
        {"gzip as a parameter", gz, "br; q=gzip", 0, false},
        {"an unknown coding after gzip", gz, "gzip, br", 0, false},
        {"an unknown coding before gzip", gz, "br, gzip", 0, false},
        {"only identity", gz, "identity", 0, false},
        {"gzip listed twice over one gzip", gz, "gzip, gzip", -1, false},
        {"deflate listed over gzip", gz, "deflate", -1, false},
        {"more codings than are undone", gz, "identity, gzip, gzip, gzip, gzip, gzip", -1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        N_STR *body = nstr_of(c.body);
        ASSERT_NE(body, nullptr);
        // out starts as a non-null bogus pointer (the address of body) that is never freed or
        // dereferenced. The call must overwrite it on both paths: with its own string or with
        // null.
        N_STR *out = reinterpret_cast<N_STR *>(&body);  // a stale pointer the call must clear
        const int rc = n_http_decompress_body(body, c.encoding, &out);
        EXPECT_EQ(rc, c.rc);
        if (rc == 0) {
            ASSERT_NE(out, nullptr);
            // An undecoded body still comes back as a new string with the original bytes.
            EXPECT_EQ(std::string(out->data, out->written), c.decoded ? text : c.body);
            free_nstr(&out);
        } else {
            EXPECT_EQ(out, nullptr);
        }
        free_nstr(&body);
    }
}

// A gzip body may hold several members one after another (RFC 1952): all are
// inflated, as gzip -dc does. Bytes after the last member that do not make a
// member, and bytes after a zlib or raw stream, are an error, not ignored.
TEST(HttpHelpers, GzipMembersAndTrailingBytes) {
    TempDir dir;
    qvtest::write_file(dir.file("a"), "first member\n");
    qvtest::write_file(dir.file("b"), std::string("second\0member\n", 14));
    // ab holds three members; the last is gzip of an empty input.
    ASSERT_EQ(qvtest::run_command("gzip -c " + dir.file("a") + " > " + dir.file("ab") + " && gzip -c " + dir.file("b") + " >> " +
                                  dir.file("ab") + " && gzip -c /dev/null >> " + dir.file("ab")),
              0);
    std::string both;
    // gzip -dc of the same file is the reference output.
    ASSERT_EQ(qvtest::run_command("gzip -dc " + dir.file("ab"), &both), 0);
    const std::string ab = qvtest::read_file(dir.file("ab"));
    // One member of 13 bytes of text, so two of them inflate to 26: a cap of 25 fails and a cap of
    // 26 passes.
    const std::string a = pack("first member\n", 31);
    struct {
        const char *name;
        std::string body;
        int window;
        size_t cap;
        int rc;
        std::string want;
    } cases[] = {
        {"three members made by gzip", ab, 31, N_HTTP_INFLATE_MAX, 0, both},
        {"the same, auto-detected", ab, 47, N_HTTP_INFLATE_MAX, 0, both},
        {"two members past the cap together", a + a, 31, 2 * 13 - 1, -1, ""},
        {"two members at the cap together", a + a, 31, 2 * 13, 0, "first member\nfirst member\n"},
        {"garbage after a member", a + "GARBAGE", 31, N_HTTP_INFLATE_MAX, -1, ""},
        {"zero bytes after a member", a + std::string(8, '\0'), 31, N_HTTP_INFLATE_MAX, -1, ""},
        {"one byte after a member", a + "\x1f", 31, N_HTTP_INFLATE_MAX, -1, ""},
        {"a cut second member", a + a.substr(0, a.size() - 3), 31, N_HTTP_INFLATE_MAX, -1, ""},
        {"a zlib stream with bytes after it", pack("z", 15) + "x", 15, N_HTTP_INFLATE_MAX, -1, ""},
        {"two zlib streams", pack("z", 15) + pack("z", 15), 15, N_HTTP_INFLATE_MAX, -1, ""},
        {"a raw stream with bytes after it", pack("r", -15) + "x", -15, N_HTTP_INFLATE_MAX, -1, ""},
        {"a raw stream alone", pack("r", -15), -15, N_HTTP_INFLATE_MAX, 0, "r"},
        // Auto-detection takes gzip members one after another, but a zlib
        // stream has no members: nothing may follow it, nor follow a member.
        {"two zlib streams, auto-detected", pack("z", 15) + pack("z", 15), 47, N_HTTP_INFLATE_MAX, -1, ""},
        {"a gzip member after a zlib stream, auto-detected", pack("z", 15) + a, 47, N_HTTP_INFLATE_MAX, -1, ""},
        {"a zlib stream after a gzip member, auto-detected", a + pack("z", 15), 47, N_HTTP_INFLATE_MAX, -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        N_STR *out = nullptr;
        const int rc = n_http_inflate_ex(c.body.data(), c.body.size(), c.window, &out, c.cap);
        EXPECT_EQ(rc, c.rc);
        if (rc != 0) {
            EXPECT_EQ(out, nullptr);
            continue;
        }
        ASSERT_NE(out, nullptr);
        if (c.rc == 0) { EXPECT_EQ(std::string(out->data, out->written), c.want); }
        free_nstr(&out);
    }
    // Through the body decoder as well: gzip members, and deflate (which tries
    // raw, then zlib) refusing what follows either stream.
    N_STR *body = nstr_of(ab), *out = nullptr;
    ASSERT_EQ(n_http_decompress_body(body, "gzip", &out), 0);
    EXPECT_EQ(std::string(out->data, out->written), both);
    free_nstr(&out);
    free_nstr(&body);
    // Both the raw (-15) and zlib (15) forms, followed by extra text, are refused under "deflate".
    for (int window : {-15, 15}) {
        body = nstr_of(pack("d", window) + "trailing");
        EXPECT_EQ(n_http_decompress_body(body, "deflate", &out), -1) << window;
        EXPECT_EQ(out, nullptr);
        free_nstr(&body);
    }
}

// zlib stream of `n` zero bytes, made here: a few bytes per MiB.
std::string zeros_stream(size_t n, int window) {
    // Compression level 1 with memLevel 9. Zeros go in from a 1 MiB block, min(n, 1 MiB) at a
    // time, and output is drained in 64 KiB pieces. Z_FINISH is used only once all n bytes have
    // been handed over. For example, n = 5000 goes in as one chunk and is finished at once.
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 1, Z_DEFLATED, window, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out, zero(1 << 20, '\0');
    char buf[65536];
    while (n || zs.avail_in) {
        if (!zs.avail_in) {
            size_t k = n < zero.size() ? n : zero.size();
            zs.next_in = reinterpret_cast<Bytef *>(zero.data());
            zs.avail_in = (uInt)k;
            n -= k;
        }
        do {
            zs.next_out = reinterpret_cast<Bytef *>(buf);
            zs.avail_out = sizeof buf;
            deflate(&zs, n ? Z_NO_FLUSH : Z_FINISH);
            out.append(buf, sizeof buf - zs.avail_out);
        } while (zs.avail_out == 0);
        if (!n && !zs.avail_in) break;
    }
    int rc;
    // Keeps calling Z_FINISH until deflate stops returning Z_OK, so the trailer is written even if
    // the loop above broke early.
    do {
        zs.next_out = reinterpret_cast<Bytef *>(buf);
        zs.avail_out = sizeof buf;
        rc = deflate(&zs, Z_FINISH);
        out.append(buf, sizeof buf - zs.avail_out);
    } while (rc == Z_OK);
    deflateEnd(&zs);
    return out;
}

TEST(HttpHelpers, InflationStopsAtItsCap) {
    // Exactly the cap passes; one byte more fails and returns nothing.
    const std::string at = zeros_stream(5000, 31), over = zeros_stream(5001, 31);
    N_STR *out = nullptr;
    // The cap is inclusive: 5000 bytes pass with a cap of 5000, and 5001 fail with -1 and a null
    // output.
    ASSERT_EQ(n_http_inflate_ex(at.data(), at.size(), 31, &out, 5000), 0);
    EXPECT_EQ(out->written, 5000u);
    free_nstr(&out);
    EXPECT_EQ(n_http_inflate_ex(over.data(), over.size(), 31, &out, 5000), -1);
    EXPECT_EQ(out, nullptr);

    // The default cap: a gzip body of a few hundred KiB that inflates past 64 MiB fails.
    const std::string bomb = zeros_stream(N_HTTP_INFLATE_MAX + 1, 31);
    // The compressed stream stays under a million bytes while its output is one byte over the
    // default cap.
    EXPECT_LT(bomb.size(), 1000000u);
    N_STR *body = nstr_of(bomb);
    EXPECT_EQ(n_http_decompress_body(body, "gzip", &out), -1);
    EXPECT_EQ(out, nullptr);
    // Raising the cap by one through the _ex form lets the same body through.
    ASSERT_EQ(n_http_decompress_body_ex(body, "gzip", &out, N_HTTP_INFLATE_MAX + 1), 0);
    EXPECT_EQ(out->written, N_HTTP_INFLATE_MAX + 1);
    free_nstr(&out);
    free_nstr(&body);
}

TEST(HttpHelpers, GzipTrailersThatMisstateTheSizeChangeNothing) {
    // The first buffer is sized from the size at the end of a gzip body. That
    // size belongs to the last member, or is no size at all, so it must
    // neither change the result nor keep memory the result does not need.
    const std::string big = zeros_stream(100000, 31), small = zeros_stream(10, 31);
    // A gzip member ends with its input size, modulo 2^32, as four little-endian bytes (RFC 1952).
    // 100000 is 0x186A0, so the low byte A0 becomes A1 and the member claims 100001; the size
    // check then fails.
    std::string bumped = big;  // its own size, one more than it holds
    bumped[bumped.size() - 4] = (char)(bumped[bumped.size() - 4] + 1);
    struct {
        const char *name;
        std::string body;
        int rc;
        size_t written;
    } cases[] = {
        {"a later member claims less", big + small, 0, 100010},
        {"a later member claims more", small + big, 0, 100010},
        {"trailing bytes claim 4 GiB", big + "\xff\xff\xff\xff", -1, 0},
        {"its own size is wrong", bumped, -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        N_STR *out = nullptr;
        ASSERT_EQ(n_http_inflate(c.body.data(), c.body.size(), 31, &out), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(out, nullptr);
            continue;
        }
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(out->data, out->written), std::string(c.written, '\0'));
        EXPECT_EQ(out->data[out->written], '\0');
        // No more than doubling the buffer would have left.
        EXPECT_LE(out->length, 2 * out->written + N_HTTP_INFLATE_MIN_BUF + 1);
        free_nstr(&out);
    }
}

}  // namespace
