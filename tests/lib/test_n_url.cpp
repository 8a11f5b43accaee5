// URL toolkit: parsing, building, the canonical form, path normalisation,
// decoding, and resolution against RFC 3986 section 5.4's examples and
// Debian's liburiparser, with the simplified resolver's differences listed.
#include "n_url.h"

#include "qv_test_support.h"

#include <gtest/gtest.h>
#include <uriparser/Uri.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::string take(N_STR *s) {
    if (!s) return "(null)";
    std::string r(s->data, s->written);
    free_nstr(&s);
    return r;
}

struct UrlGuard {
    N_URL *u;
    ~UrlGuard() { n_url_free(&u); }
};

TEST(Url, Parse) {
    struct Case {
        const char *in, *scheme, *host;
        int port;
        const char *path, *query;  // query null: none
    } cases[] = {
        {"example", "http", "example", 0, "/", nullptr},
        {"HTTP://HoSt:80/a/./b/../c/?x=1&y", "HTTP", "HoSt", 80, "/a/./b/../c/", "x=1&y"},
        {"https://h:8443", "https", "h", 8443, "/", nullptr},
        {"ftp://h/p?q#f", "ftp", "h", 0, "/p", "q#f"},
        {"/only/path?", "http", "", 0, "/only/path", ""},
        {"", "http", "", 0, "/", nullptr},
        {"h:abc/x", "http", "h", 0, "/x", nullptr},
        {"h:-5?z", "http", "h", -5, "/", "z"},
        {"h:99999999999/x", "http", "h", 2147483647, "/x", nullptr},
        {"user:pw@h/x", "http", "user", 0, "/x", nullptr},
        {"http://[::1]:8080/", "http", "[", 0, "/", nullptr},
        {"a?b://h/p", "a?b", "h", 0, "/p", nullptr},
        {"h?x/y", "http", "h", 0, "/", "x/y"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        UrlGuard g{n_url_parse(c.in)};
        ASSERT_NE(g.u, nullptr);
        EXPECT_STREQ(g.u->scheme, c.scheme);
        EXPECT_STREQ(g.u->host, c.host);
        EXPECT_EQ(g.u->port, c.port);
        EXPECT_STREQ(g.u->path, c.path);
        if (c.query) {
            ASSERT_NE(g.u->query, nullptr);
            EXPECT_STREQ(g.u->query, c.query);
        } else {
            EXPECT_EQ(g.u->query, nullptr);
        }
    }
    EXPECT_EQ(n_url_parse(nullptr), nullptr);
}

TEST(Url, Params) {
    UrlGuard g{n_url_parse("h/?x=1&y&&=v&k=a=b&")};
    ASSERT_NE(g.u, nullptr);
    ASSERT_EQ(g.u->nb_params, 4);
    const char *want[][2] = {{"x", "1"}, {"y", ""}, {"", "v"}, {"k", "a=b"}};
    for (int i = 0; i < 4; i++) {
        EXPECT_STREQ(g.u->params[i].key, want[i][0]);
        EXPECT_STREQ(g.u->params[i].value, want[i][1]);
    }
    std::string q = "h/?";
    for (int i = 0; i < 70; i++) q.append("k").append(std::to_string(i)).append("=").append(std::to_string(i)).append("&");
    UrlGuard many{n_url_parse(q.c_str())};
    ASSERT_NE(many.u, nullptr);
    EXPECT_EQ(many.u->nb_params, N_URL_MAX_PARAMS);
    EXPECT_STREQ(many.u->params[63].key, "k63");
    EXPECT_STREQ(many.u->params[63].value, "63");
}

TEST(Url, BuildAndCanonicalForm) {
    struct {
        const char *in, *built, *canon;
    } cases[] = {
        {"https://h:8443", "https://h:8443/", "https://h:8443/"},
        {"https://h:443/", "https://h/", "https://h/"},
        {"HTTPS://H:443/", "HTTPS://H:443/", "https://h/"},  // the builder's default is for "https" exactly
        {"HTTP://HoSt:80/a/./b/../c/?x=1&y", "HTTP://HoSt/a/./b/../c/?x=1&y", "http://host/a/c/?x=1&y"},
        {"http://h:443/", "http://h:443/", "http://h:443/"},
        {"ftp://h:80/a//b?", "ftp://h/a//b", "ftp://h/a/b"},
        {"example", "http://example/", "http://example/"},
        {"h:-5/x", "http://h/x", "http://h/x"},
        {"/a/../..", "http:///a/../..", "http:///"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        UrlGuard g{n_url_parse(c.in)};
        ASSERT_NE(g.u, nullptr);
        EXPECT_EQ(take(n_url_build(g.u)), c.built);
        EXPECT_EQ(take(n_url_canonicalize(g.u)), c.canon);
        EXPECT_EQ(take(n_url_canonicalize_string(c.in)), c.canon);
        // The canonical form is a fixed point.
        EXPECT_EQ(take(n_url_canonicalize_string(c.canon)), c.canon);
    }
    // A record with null texts builds with the stated stand-ins.
    N_URL bare{};
    EXPECT_EQ(take(n_url_build(&bare)), "http://localhost/");
    EXPECT_EQ(take(n_url_canonicalize(&bare)), "http:///");
    EXPECT_EQ(n_url_build(nullptr), nullptr);
    EXPECT_EQ(n_url_canonicalize(nullptr), nullptr);
    EXPECT_EQ(n_url_canonicalize_string(nullptr), nullptr);
    // Long schemes and hosts are cut to 15 and 255 characters.
    std::string longer(20, 'S'), want(15, 's');
    longer.append("://").append(300, 'H').append("/p");
    want.append("://").append(255, 'h').append("/p");
    EXPECT_EQ(take(n_url_canonicalize_string(longer.c_str())), want);
}

TEST(Url, NormalisePath) {
    struct {
        const char *in, *out;
        size_t size;
    } cases[] = {
        {"/../..", "/", 64},       {"a//b", "/a/b", 64},    {"/a/b/", "/a/b/", 64},  {"", "/", 64},
        {nullptr, "/", 64},        {"/./a/./", "/a/", 64},  {"///", "/", 64},        {"/a/b/../../c/", "/c/", 64},
        {"/a/..", "/", 64},        {"/.../x", "/.../x", 64}, {"/abc/def", "/abc", 8}, {"/abc/def/", "/abc/def", 9},
        {"/abc/def/", "/abc/def/", 10}, {"/abcdefgh", "/", 5}, {"/a", "", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in ? c.in : "(null)");
        char out[64];
        _n_url_normalize_path(c.in, out, c.size);
        EXPECT_STREQ(out, c.out);
    }
    // More than 256 segments: the rest is dropped.
    std::string many;
    for (int i = 0; i < 300; i++) many += "/s";
    std::string out(4096, '\0');
    _n_url_normalize_path(many.c_str(), out.data(), out.size());
    EXPECT_EQ(std::string(out.c_str()), many.substr(0, 512));
}

TEST(Url, EncodeAndDecode) {
    EXPECT_EQ(take(n_url_encode("a b/~")), "a%20b%2F~");
    EXPECT_EQ(take(n_url_decode("%4g%41+")), "%4gA ");
    EXPECT_EQ(take(n_url_decode("a+b%2fc%zz%")), "a b/c%zz%");
    EXPECT_EQ(take(n_url_decode("%")), "%");
    EXPECT_EQ(take(n_url_decode("%4")), "%4");
    EXPECT_EQ(take(n_url_decode("%00x")), std::string("\0x", 2));
    EXPECT_EQ(n_url_decode(nullptr), nullptr);
    EXPECT_EQ(n_url_encode(nullptr), nullptr);
    N_URL *none = nullptr;
    n_url_free(&none);
    n_url_free(nullptr);
}

/* ---- resolution ---- */

// liburiparser's resolution of `ref` against `base`, or "(error)".
std::string peer_resolve(const std::string &base, const std::string &ref) {
    UriUriA b, r, abs;
    const char *err = nullptr;
    if (uriParseSingleUriA(&b, base.c_str(), &err) != URI_SUCCESS) return "(error)";
    std::string out = "(error)";
    if (uriParseSingleUriA(&r, ref.c_str(), &err) == URI_SUCCESS) {
        if (uriAddBaseUriExA(&abs, &r, &b, URI_RESOLVE_STRICTLY) == URI_SUCCESS) {
            int chars = 0;
            if (uriToStringCharsRequiredA(&abs, &chars) == URI_SUCCESS) {
                std::string buf((size_t)chars + 1, '\0');
                if (uriToStringA(buf.data(), &abs, chars + 1, nullptr) == URI_SUCCESS) out = buf.c_str();
            }
            uriFreeUriMembersA(&abs);
        }
        uriFreeUriMembersA(&r);
    }
    uriFreeUriMembersA(&b);
    return out;
}

// RFC 3986 section 5.4 against the base "http://a/b/c/d;p?q". The RFC column
// is checked against liburiparser too; where ours differs, `why` names the
// simplification.
TEST(Url, ResolveRfcExamples) {
    const std::string base = "http://a/b/c/d;p?q";
    struct {
        const char *ref, *rfc, *ours, *why;
    } cases[] = {
        {"g:h", "g:h", "g:h", nullptr},
        {"g", "http://a/b/c/g", "http://a/b/c/g", nullptr},
        {"./g", "http://a/b/c/g", "http://a/b/c/g", nullptr},
        {"g/", "http://a/b/c/g/", "http://a/b/c/g/", nullptr},
        {"/g", "http://a/g", "http://a/g", nullptr},
        {"//g", "http://g", "http://g/", "an authority without a path gets the path \"/\""},
        {"?y", "http://a/b/c/d;p?y", "http://a/b/c/d;p?y", nullptr},
        {"g?y", "http://a/b/c/g?y", "http://a/b/c/g?y", nullptr},
        {"#s", "http://a/b/c/d;p?q#s", "http://a/b/c/d;p?q", "fragments are dropped"},
        {"g#s", "http://a/b/c/g#s", "http://a/b/c/g", "fragments are dropped"},
        {"g?y#s", "http://a/b/c/g?y#s", "http://a/b/c/g?y", "fragments are dropped"},
        {";x", "http://a/b/c/;x", "http://a/b/c/;x", nullptr},
        {"g;x", "http://a/b/c/g;x", "http://a/b/c/g;x", nullptr},
        {"g;x?y#s", "http://a/b/c/g;x?y#s", "http://a/b/c/g;x?y", "fragments are dropped"},
        {"", "http://a/b/c/d;p?q", "http://a/b/c/d;p?q", nullptr},
        {".", "http://a/b/c/", "http://a/b/c", "a final \".\" or \"..\" leaves no trailing \"/\""},
        {"./", "http://a/b/c/", "http://a/b/c/", nullptr},
        {"..", "http://a/b/", "http://a/b", "a final \".\" or \"..\" leaves no trailing \"/\""},
        {"../", "http://a/b/", "http://a/b/", nullptr},
        {"../g", "http://a/b/g", "http://a/b/g", nullptr},
        {"../..", "http://a/", "http://a/", nullptr},
        {"../../", "http://a/", "http://a/", nullptr},
        {"../../g", "http://a/g", "http://a/g", nullptr},
        // abnormal examples
        {"../../../g", "http://a/g", "http://a/g", nullptr},
        {"../../../../g", "http://a/g", "http://a/g", nullptr},
        {"/./g", "http://a/g", "http://a/g", nullptr},
        {"/../g", "http://a/g", "http://a/g", nullptr},
        {"g.", "http://a/b/c/g.", "http://a/b/c/g.", nullptr},
        {".g", "http://a/b/c/.g", "http://a/b/c/.g", nullptr},
        {"g..", "http://a/b/c/g..", "http://a/b/c/g..", nullptr},
        {"..g", "http://a/b/c/..g", "http://a/b/c/..g", nullptr},
        {"./../g", "http://a/b/g", "http://a/b/g", nullptr},
        {"./g/.", "http://a/b/c/g/", "http://a/b/c/g", "a final \".\" or \"..\" leaves no trailing \"/\""},
        {"g/./h", "http://a/b/c/g/h", "http://a/b/c/g/h", nullptr},
        {"g/../h", "http://a/b/c/h", "http://a/b/c/h", nullptr},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y", "http://a/b/c/g;x=1/y", nullptr},
        {"g;x=1/../y", "http://a/b/c/y", "http://a/b/c/y", nullptr},
        {"g?y/./x", "http://a/b/c/g?y/./x", "http://a/b/c/g?y/./x", nullptr},
        {"g?y/../x", "http://a/b/c/g?y/../x", "http://a/b/c/g?y/../x", nullptr},
        {"g#s/./x", "http://a/b/c/g#s/./x", "http://a/b/c/g", "fragments are dropped"},
        {"g#s/../x", "http://a/b/c/g#s/../x", "http://a/b/c/g", "fragments are dropped"},
        {"http:g", "http:g", "http:g", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ref);
        EXPECT_EQ(peer_resolve(base, c.ref), c.rfc);
        EXPECT_EQ(take(n_url_resolve(base.c_str(), c.ref)), c.ours);
        EXPECT_EQ(std::string(c.rfc) == c.ours, c.why == nullptr);
    }
}

TEST(Url, ResolveEdgeCases) {
    struct {
        const char *base, *ref, *want;
    } cases[] = {
        {"http://h/a/b/c", "../x?q", "http://h/a/x?q"},
        {"http://h/p?z", "", "http://h/p?z"},
        {"http://h/p?z", "#frag", "http://h/p?z"},
        {"http://h:81/p", "//other/y", "http://other/y"},
        {"http://h:81/p", "/y", "http://h:81/y"},
        {"http://h/p", "mailto:a", "mailto:a"},
        {"http://h/p", "a+b.c-d:x", "a+b.c-d:x"},
        {"http://h/p", "1a:x", "http://h/1a:x"},
        {"http://h", "x", "http://h/x"},
        {"example", "y", "http://example/y"},
        {"http://h/d/", "?q", "http://h/d/?q"},
        {"http://h/a//b/", "c", "http://h/a/b/c"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.base << " + " << c.ref);
        EXPECT_EQ(take(n_url_resolve(c.base, c.ref)), c.want);
    }
    EXPECT_EQ(take(n_url_resolve("http://h/p?z", nullptr)), "http://h/p?z");
    EXPECT_EQ(n_url_resolve(nullptr, "x"), nullptr);
}

// References made of plain segments, dot segments and queries, outside the
// listed differences (no fragment, no empty segment, no final dot segment, no
// network-path reference): ours and liburiparser agree on every one.
TEST(Url, ResolveAgreesWithUriparser) {
    static const char *const kSegs[] = {"a", "b", "..", ".", "g;x", "%41", "c=d", "~u"};
    static const char *const kBases[] = {"http://h/b/c/d;p?q", "http://h/", "https://h:8443/x/y/", "http://h/a/b/c/d/e/f"};
    std::mt19937 rng(4502);
    for (int i = 0; i < 3000; i++) {
        std::string ref = rng() % 3 == 0 ? "/" : "";
        int n = 1 + (int)(rng() % 5);
        for (int j = 0; j < n; j++) {
            if (j) ref += '/';
            ref += kSegs[rng() % 8];
        }
        std::string last = ref.substr(ref.rfind('/') == std::string::npos ? 0 : ref.rfind('/') + 1);
        if (last == "." || last == ".." || rng() % 2) ref += "/";
        if (rng() % 3 == 0) ref += "?k=v/./w";
        const char *base = kBases[rng() % 4];
        SCOPED_TRACE(testing::Message() << base << " + " << ref);
        EXPECT_EQ(take(n_url_resolve(base, ref.c_str())), peer_resolve(base, ref));
    }
}

}  // namespace
