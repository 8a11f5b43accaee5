// Multipart bodies: boundaries, parsing (bodies that curl -F sends among
// them), building (read back by Python's email package, and refused when the
// data would forge parts), the exact round trip of escaped names, the limit
// of parts, and the parameter searches that once matched inside longer names
// and quoted values.
#include "n_http_multipart.h"

#include "http_capture.h"
#include "qv_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using qvtest::TempDir;

namespace {

// A literal's bytes, zero bytes included.
template <size_t N>
std::string lit(const char (&s)[N]) {
    return std::string(s, N - 1);
}

struct Part {
    std::string name, filename, type, data;
};

std::vector<Part> parse(const std::string &body, const char *boundary) {
    N_STR *b = nullptr;
    std::vector<Part> out;
    if (char_to_nstr_ex(body.data(), body.size(), &b) != 1) return out;
    LIST *l = n_http_parse_multipart(b, boundary);
    free_nstr(&b);
    if (!l) {
        out.push_back({"(null list)", "", "", ""});
        return out;
    }
    for (LIST_NODE *n = l->start; n; n = n->next) {
        auto *p = static_cast<N_HTTP_MULTIPART_PART *>(n->ptr);
        out.push_back({p->name, p->filename, p->content_type, std::string(p->data->data, p->data->written)});
    }
    n_http_multipart_free(&l);
    EXPECT_EQ(l, nullptr);
    return out;
}

N_HTTP_MULTIPART_PART *make_part(const Part &p, const char *extra = nullptr) {
    auto *m = static_cast<N_HTTP_MULTIPART_PART *>(calloc(1, sizeof(N_HTTP_MULTIPART_PART)));
    m->name = strdup(p.name.c_str());
    m->filename = strdup(p.filename.c_str());
    m->content_type = strdup(p.type.c_str());
    if (char_to_nstr_ex(p.data.data(), p.data.size(), &m->data) != 1) m->data = nullptr;
    m->extra = extra ? strdup(extra) : nullptr;
    return m;
}

void destroy_part(void *v) {
    auto *p = static_cast<N_HTTP_MULTIPART_PART *>(v);
    mp_part_free(&p);
}

std::string build(const std::vector<Part> &parts, const char *boundary, const char *extra = nullptr) {
    LIST *l = new_generic_list(0);
    for (const auto &p : parts) list_push(l, make_part(p, extra), destroy_part);
    N_STR *s = n_http_build_multipart(l, boundary);
    list_destroy(&l);
    if (!s) return "(null)";
    std::string r(s->data, s->written);
    free_nstr(&s);
    return r;
}

TEST(Multipart, Boundary) {
    struct {
        const char *ctype;
        int rc;
        const char *want;
    } cases[] = {
        {"multipart/form-data; boundary=abc", 0, "abc"},
        {"multipart/form-data; BOUNDARY=\"a b\"", 0, "a b"},
        {"multipart/form-data; boundary=xyz; charset=utf-8", 0, "xyz"},
        {"multipart/form-data; boundary=xyz charset", 0, "xyz"},
        {"multipart/form-data; boundary=\"unclosed", 0, "unclosed"},
        {"multipart/form-data; boundary=\"\"", -1, ""},
        {"multipart/form-data; boundary=;x", -1, ""},
        {"multipart/form-data; boundary=", -1, ""},
        {"multipart/form-data", -1, ""},
        // A boundary longer than the buffer is refused, never cut: a cut one
        // is a prefix of the real delimiter and would split the body wrongly.
        {"multipart/form-data; boundary=0123456789abcdefghij", -1, ""},
        {"multipart/form-data; boundary=0123456789abcde", 0, "0123456789abcde"},
        {"multipart/form-data; boundary=\"0123456789abcd\\\"\"", 0, "0123456789abcd\""},
        {"multipart/form-data; boundary=\"0123456789abcde\\\"\"", -1, ""},
        // Only a parameter named "boundary", not one that ends in it nor the
        // text of another parameter's quoted value.
        {"multipart/form-data; xboundary=evil; boundary=good", 0, "good"},
        {"multipart/form-data; xboundary=evil", -1, ""},
        {"multipart/form-data; charset=\"boundary=evil\"; boundary=good", 0, "good"},
        {"multipart/form-data; a=\"x;boundary=evil\";boundary=good", 0, "good"},
        {"multipart/form-data; boundary-x=evil; Boundary = good ", 0, "good"},
        {"boundary=first;boundary=second", 0, "first"},
        // In a quoted value of a header parameter a backslash stands for the
        // byte after it (RFC 9110), so \" does not end the value and what
        // follows it is no parameter.
        {"multipart/form-data; a=\"x\\\"; boundary=evil\"; boundary=good", 0, "good"},
        {"multipart/form-data; a=\"x\\\\\"; boundary=good", 0, "good"},
        {"multipart/form-data; boundary=\"g\\o\\\\od\"", 0, "go\\od"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ctype);
        char buf[16];
        EXPECT_EQ(n_http_multipart_boundary(c.ctype, buf, sizeof buf), c.rc);
        EXPECT_STREQ(buf, c.want);
    }
    char buf[4];
    EXPECT_EQ(n_http_multipart_boundary(nullptr, buf, sizeof buf), -1);
    EXPECT_EQ(n_http_multipart_boundary("boundary=a", nullptr, 4), -1);
    EXPECT_EQ(n_http_multipart_boundary("boundary=a", buf, 0), -1);
}

TEST(Multipart, ParseOnePartAndItsEdges) {
    const std::string one = "--B\r\nContent-Disposition: form-data; name=\"field\"; filename=\"a.txt\"\r\n"
                            "Content-Type: text/plain\r\n\r\nhello\r\n--B--\r\n";
    auto parts = parse(one, "B");
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].name, "field");
    EXPECT_EQ(parts[0].filename, "a.txt");
    EXPECT_EQ(parts[0].type, "text/plain");
    EXPECT_EQ(parts[0].data, "hello");

    // Data holds CR LF and zero bytes; only CR LF "--" boundary ends it.
    const std::string data = lit("a\r\nb\0c\r\n-B\r\n--C\n--B");
    parts = parse("preamble\r\n-B\r\n\r\n\r\n--B\r\nContent-Disposition: form-data; name=n\r\n\r\n" + data + "\r\n--B--", "B");
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].name, "n");
    EXPECT_EQ(parts[0].data, data);

    // The last part without its closing delimiter is dropped.
    parts = parse("--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--B\r\nContent-Disposition: form-data; "
                  "name=\"b\"\r\n\r\n2 and more",
                  "B");
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].name, "a");

    struct {
        const char *name, *body;
        size_t count;
    } edges[] = {
        {"no delimiter", "nothing here", 0},
        {"closing only", "--B--\r\n", 0},
        {"LF after delimiter", "--B\nContent-Disposition: form-data; name=x\r\n\r\nv\r\n--B--", 1},
        {"part without blank line", "--B\r\nno head\r\n--B--", 1},
        {"empty part", "--B\r\n\r\n--B--", 1},
        {"shorter than the delimiter", "--", 0},
    };
    for (const auto &e : edges) {
        SCOPED_TRACE(e.name);
        parts = parse(e.body, "B");
        EXPECT_EQ(parts.size(), e.count);
        for (const auto &p : parts) EXPECT_NE(p.name, "(null list)");
    }
    parts = parse("--B\r\nno head\r\n--B--", "B");
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].name + parts[0].filename + parts[0].type + parts[0].data, "");
}

TEST(Multipart, BoundaryLengthLimit) {
    const std::string b253(253, 'b'), b254(254, 'b');
    EXPECT_EQ(parse("--" + b253 + "--", b253.c_str()).size(), 0u);
    EXPECT_EQ(parse("--" + b254 + "--", b254.c_str()).size(), 1u);  // the "(null list)" marker
    EXPECT_NE(build({}, b253.c_str()), "(null)");
    EXPECT_EQ(build({}, b254.c_str()), "(null)");
    EXPECT_EQ(build({}, ""), "(null)");
    N_STR *s = nullptr;
    ASSERT_EQ(char_to_nstr_ex("x", 1, &s), 1);
    EXPECT_EQ(n_http_parse_multipart(s, nullptr), nullptr);
    EXPECT_EQ(n_http_parse_multipart(nullptr, "B"), nullptr);
    EXPECT_EQ(n_http_build_multipart(nullptr, "B"), nullptr);
    free_nstr(&s);
}

// "name=" also stands inside "filename=": a disposition that gives the file
// name first must still yield the field's name. Escapes that browsers write
// come back as the bytes they stand for; any other '%' stays as it is.
TEST(Multipart, NameAndFilenameFromDisposition) {
    struct {
        const char *disp, *name, *filename;
    } cases[] = {
        {"form-data; filename=\"f.txt\"; name=\"field\"", "field", "f.txt"},
        {"form-data; FILENAME=f.txt; NAME=field", "field", "f.txt"},
        {"form-data; name=\"a;b\"; filename=\"x; name=y\"", "a;b", "x; name=y"},
        {"form-data; filename=\"only\"", "", "only"},
        {"form-data; name = \"spaced\"", "spaced", ""},
        {"form-data; name=", "", ""},
        {"form-data; xname=\"no\"; name=yes", "yes", ""},
        {"form-data; name=\"a%22b\"; filename=\"c%0D%0Ad.txt\"", "a\"b", "c\r\nd.txt"},
        {"form-data; name=a%2522; filename=%41%2%", "a%22", "%41%2%"},
        {"form-data; name=\"%0d%0a\"", "%0d%0a", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.disp);
        auto parts = parse(std::string("--B\r\nContent-Disposition: ") + c.disp + "\r\n\r\nv\r\n--B--", "B");
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_EQ(parts[0].name, c.name);
        EXPECT_EQ(parts[0].filename, c.filename);
    }
    char *v = mp_disp_param("form-data; name=\"x\"", 19, "name");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "x");
    free(v);
    EXPECT_EQ(mp_disp_param("form-data; name=\"x\"", 19, "nam"), nullptr);
    EXPECT_EQ(mp_disp_param("form-data; a=1", 14, std::string(31, 'p').c_str()), nullptr);
}

TEST(Multipart, HeaderValue) {
    const std::string head = "X-A: 1\r\nContent-Type:\t text/html \t\r\ncontent-type: second\nShort:\r\nContent-Typo: z";
    size_t len = 9;
    const char *v = mp_header_value(head.data(), head.size(), "content-type", &len);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v, len), "text/html");
    // "Short:" and its CR are longer than the name and a colon: an empty value.
    v = mp_header_value(head.data(), head.size(), "Short", &len);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(mp_header_value(head.data(), head.size(), "Missing", &len), nullptr);
    char *d = mp_strndup("abc", 2);
    EXPECT_STREQ(d, "ab");
    free(d);
}

TEST(Multipart, BuildExactBytes) {
    EXPECT_EQ(build({{"f", "", "text/plain", "hi"}}, "B"),
              "--B\r\nContent-Disposition: form-data; name=\"f\"\r\nContent-Type: text/plain\r\n\r\nhi\r\n--B--\r\n");
    EXPECT_EQ(build({}, "B"), "--B--\r\n");
    static constexpr char kWithExtra[] =
        "--xy\r\nContent-Disposition: form-data; name=\"n\"; filename=\"a.bin\"; extra=1\r\n\r\n\0\r\n\r\n--xy--\r\n";
    EXPECT_EQ(build({{"n", "a.bin", "", std::string("\0\r\n", 3)}}, "xy", "; extra=1"), std::string(kWithExtra, sizeof kWithExtra - 1));
    // A null item and a part with null texts and data.
    LIST *l = new_generic_list(0);
    auto *empty = static_cast<N_HTTP_MULTIPART_PART *>(calloc(1, sizeof(N_HTTP_MULTIPART_PART)));
    list_push(l, empty, destroy_part);
    LIST_NODE *null_item = new_list_node(nullptr, nullptr);
    list_node_push(l, null_item);
    N_STR *s = n_http_build_multipart(l, "B");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s->data, s->written), "--B\r\nContent-Disposition: form-data; name=\"\"\r\n\r\n\r\n--B--\r\n");
    free_nstr(&s);
    list_destroy(&l);
}

// A quote, CR or LF in a name or file name would end the quoted text or
// start a header of its own: they go out percent-encoded, as browsers write
// them, and so does a '%' that would otherwise read as such an escape. The
// type has only its line ends escaped: quotes belong to its parameters.
TEST(Multipart, BuilderEscapes) {
    struct {
        Part part;
        const char *disp, *type_line;
    } cases[] = {
        {{"a\"b\r\nX-Injected: 1", "f\".txt", "text/plain\r\nX-Type: 2", "d"},
         "name=\"a%22b%0D%0AX-Injected: 1\"; filename=\"f%22.txt\"",
         "Content-Type: text/plain%0D%0AX-Type: 2\r\n"},
        {{"50% off", "%41%", "multipart/mixed; boundary=\"a b\"", "d"},
         "name=\"50% off\"; filename=\"%41%\"",
         "Content-Type: multipart/mixed; boundary=\"a b\"\r\n"},
        {{"%22%0D%0A%25%0d", "x%2522", "", "d"}, "name=\"%2522%250D%250A%2525%0d\"; filename=\"x%252522\"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.disp);
        EXPECT_EQ(build({c.part}, "B"), std::string("--B\r\nContent-Disposition: form-data; ") + c.disp + "\r\n" + c.type_line +
                                            "\r\nd\r\n--B--\r\n");
    }
}

TEST(Multipart, RoundTrip) {
    const std::vector<Part> parts = {
        {"field", "", "", "value"},
        {"file", "photo.jpg", "image/jpeg", lit("\xff\xd8\0\r\n--not the boundary\r\n")},
        {"", "", "", ""},
        {"n;x", "a b;c.txt", "application/octet-stream", std::string(3000, 'z')},
        {"a\"b\r\nX-Injected: 1", "f\".txt\r", "text/plain; charset=\"utf-8\"", "q"},
        {"100%22 %25 %0D%0A %% %2", "%%220%.txt", "", "p"},
        {"\"\r\n%", "\n", "", ""},
    };
    auto back = parse(build(parts, "----qv-boundary-7"), "----qv-boundary-7");
    ASSERT_EQ(back.size(), parts.size());
    for (size_t i = 0; i < parts.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(back[i].name, parts[i].name);
        EXPECT_EQ(back[i].filename, parts[i].filename);
        EXPECT_EQ(back[i].type, parts[i].type);
        EXPECT_EQ(back[i].data, parts[i].data);
    }
}

// A body of tiny parts costs far more in records than in bytes: past the
// limit it is refused whole, not cut; an unfinished part does not count.
TEST(Multipart, PartLimit) {
    auto body = [](size_t parts, bool closed) {
        std::string b = "--X";
        for (size_t i = 0; i < parts; i++) b += "\r\n\r\n--X";
        return b + (closed ? "--" : "\r\n\r\nunfinished");
    };
    auto count = [](const std::string &text, size_t max_parts) -> long {
        N_STR *b = nullptr;
        EXPECT_EQ(char_to_nstr_ex(text.data(), text.size(), &b), 1);
        LIST *l = max_parts == N_HTTP_MULTIPART_PARTS_MAX ? n_http_parse_multipart(b, "X") : n_http_parse_multipart_ex(b, "X", max_parts);
        free_nstr(&b);
        long n = l ? (long)l->item_count : -1;
        n_http_multipart_free(&l);
        return n;
    };
    const size_t cap = N_HTTP_MULTIPART_PARTS_MAX;
    struct {
        size_t parts;
        bool closed;
        size_t max_parts;
        long want;  // -1: refused
    } cases[] = {
        {cap, true, cap, (long)cap}, {cap + 1, true, cap, -1}, {cap, false, cap, (long)cap}, {3, true, 3, 3},
        {4, true, 3, -1},            {3, false, 3, 3},         {0, true, 0, 0},             {1, true, 0, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.parts << " parts, closed " << c.closed << ", limit " << c.max_parts);
        EXPECT_EQ(count(body(c.parts, c.closed), c.max_parts), c.want);
    }
}

TEST(Multipart, BodiesFromCurl) {
    TempDir dir;
    std::string blob("bin\0\r\n--x\xff", 10);
    qvtest::write_file(dir.file("blob.bin"), blob);
    qvtest::write_file(dir.file("note.txt"), "a note\n");
    const std::string req = qvhttptest::curl_capture("-F 'text=plain value' -F 'up=@" + dir.file("blob.bin") +
                                                         ";type=application/x-test' -F 'note=@" + dir.file("note.txt") +
                                                         "' -F 'quoted=@" + dir.file("note.txt") + ";filename=\"say \\\"hi\\\".txt\"'",
                                                     "/u");
    size_t ct = req.find("Content-Type: ");
    ASSERT_NE(ct, std::string::npos);
    std::string ctype = req.substr(ct + 14, req.find("\r\n", ct) - ct - 14);
    char boundary[256];
    ASSERT_EQ(n_http_multipart_boundary(ctype.c_str(), boundary, sizeof boundary), 0) << ctype;
    auto parts = parse(req.substr(req.find("\r\n\r\n") + 4), boundary);
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0].name, "text");
    EXPECT_EQ(parts[0].data, "plain value");
    EXPECT_EQ(parts[1].name, "up");
    EXPECT_EQ(parts[1].filename, "blob.bin");
    EXPECT_EQ(parts[1].type, "application/x-test");
    EXPECT_EQ(parts[1].data, blob);
    EXPECT_EQ(parts[2].name, "note");
    EXPECT_EQ(parts[2].filename, "note.txt");
    EXPECT_EQ(parts[2].type, "text/plain");
    EXPECT_EQ(parts[2].data, "a note\n");
    // The curl program (installed from Debian by scripts/deps.sh, sending to
    // a peer on 127.0.0.1) writes the quotes of a file name as %22, as
    // browsers do.
    EXPECT_NE(req.find("filename=\"say %22hi%22.txt\""), std::string::npos);
    EXPECT_EQ(parts[3].name, "quoted");
    EXPECT_EQ(parts[3].filename, "say \"hi\".txt");
}

// Parts as a cross-check answer: their count, then name, file name, type
// and data of each as hex words.
std::vector<std::string> words(const std::vector<Part> &parts) {
    std::vector<std::string> w{std::to_string(parts.size())};
    for (const auto &p : parts)
        for (const std::string *f : {&p.name, &p.filename, &p.type, &p.data}) w.push_back(qvtest::hex_word(*f));
    return w;
}

// Every body the builder gives back reads back as exactly the parts given, by
// our parser and by Python's email package (tests/scripts/multipart_xcheck.py),
// which also splits lines at a lone CR or LF. Data that holds "--" boundary
// where a line starts would end its part there and forge parts of its own:
// such a body is refused whole. CR LF, zero bytes and near misses are data.
TEST(Multipart, BuiltBodiesReadBackAsTheirPartsOrAreRefused) {
    const std::string forged = "x\r\n--B\r\nContent-Disposition: form-data; name=\"evil\"; filename=\"evil.exe\"\r\n\r\nowned";
    struct Case {
        const char *name;
        std::string boundary;
        std::vector<Part> parts;
        bool refused;
    };
    const Case cases[] = {
        {"fields and files",
         "qvB0undary",
         {{"field", "", "", "value"},
          {"file", "photo.jpg", "image/jpeg", lit("\xff\xd8\0\x01")},
          {"q\"uote", "a\r\nb.txt", "text/plain; charset=\"utf-8\"", "line\r\n"},
          {"50% off %22", "%0D%", "", "p"}},
         false},
        // a backslash ending a name would, to a reader of quoted strings,
        // swallow the closing quote and let a crafted file name read as another
        {"backslashes in names and file names",
         "qvB0undary",
         {{"x\\", "f.txt", "", "a"},
          {"y\\", "; filename=evil.exe; z=", "", "b"},
          {"two \\\\ and %5C", "c:\\dir\\", "", "c"}},
         false},
        {"CR LF, zero bytes and near misses in the data",
         "B",
         {{"d", "", "", lit("x\r\n--C\r\n-B\r\n--b\r\nB--B\0\r\n\r\n--\r\n- -B")},
          {"e", "", "", "ends in CR\r"},
          {"f", "", "", "\r\n"},
          {"g", "", "", "\n"},
          {"h", "", "", "-"}},
         false},
        {"no parts", "B", {}, false},
        {"empty parts", "xyz", {{"", "", "", ""}, {"", "", "", ""}}, false},
        {"a boundary of 253 bytes", std::string(253, 'b'), {{"a", "", "", std::string(3000, 'b')}}, false},
        {"a forged field", "B", {{"d", "", "", forged}}, true},
        {"a forged field in a later part", "B", {{"a", "", "", "fine"}, {"d", "", "", forged}}, true},
        {"the delimiter at the start of the data", "B", {{"d", "", "", "--B\r\nContent-Disposition: form-data; name=\"evil\"\r\n\r\n"}}, true},
        {"the closing delimiter", "B", {{"d", "", "", "x\r\n--B--"}}, true},
        {"the delimiter after a lone LF", "B", {{"d", "", "", "x\n--B\nContent-Disposition: form-data; name=\"evil\"\n\nowned"}}, true},
        {"the delimiter after a lone CR", "B", {{"d", "", "", "x\r--B"}}, true},
        // data "x\r\n--" and the delimiter after it would hold "\r\n--\r" early
        {"a boundary with CR", "\r", {{"d", "", "", "x\r\n--"}}, true},
        {"a boundary with LF", "a\nb", {{"d", "", "", "x"}}, true},
    };
    std::vector<std::string> requests;
    std::vector<const Case *> built;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = build(c.parts, c.boundary.c_str());
        if (c.refused) {
            EXPECT_EQ(body, "(null)");
            continue;
        }
        ASSERT_NE(body, "(null)");
        EXPECT_EQ(words(parse(body, c.boundary.c_str())), words(c.parts));
        requests.push_back("parse " + qvtest::hex_word(c.boundary) + " " + qvtest::hex_word(body));
        built.push_back(&c);
    }
    const auto answers = qvtest::xcheck_ok("multipart_xcheck.py", requests);
    ASSERT_EQ(answers.size(), built.size());
    for (size_t i = 0; i < built.size(); i++) {
        SCOPED_TRACE(built[i]->name);
        EXPECT_EQ(answers[i], words(built[i]->parts));
    }
}

}  // namespace
