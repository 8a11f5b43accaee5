// URL toolkit: parsing (authorities read as Debian's liburiparser reads
// them), building, the canonical form, path normalisation, decoding, and
// resolution against RFC 3986 section 5.4's examples and liburiparser, with
// the simplified resolver's differences listed.
#include "n_url.h"

#include "qv_test_support.h"

#include <gtest/gtest.h>
#include <uriparser/Uri.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Copies exactly `written` bytes, so an embedded NUL such as the one from decoding "%00" survives
// into the std::string. It then frees the N_STR, so each call consumes its argument. A null result
// becomes the text "(null)", which lets a failed call show up as a mismatch instead of a crash.
std::string take(N_STR *s) {
    if (!s) return "(null)";
    std::string r(s->data, s->written);
    free_nstr(&s);
    return r;
}

// Frees the parsed record when the guard leaves scope. This also covers the early return that a
// failing ASSERT inside a loop makes.
struct UrlGuard {
    N_URL *u;
    ~UrlGuard() { n_url_free(&u); }
};

// Each case gives the fields expected after parsing. A missing scheme becomes "http" and an empty
// path becomes "/". A port that is not digits reads as 0, a negative port is kept, and an overlong
// port stops at 2147483647. A "#" before "?" ends the URL, so the fragment is lost. Text after "?"
// stays whole even if it holds "#", as "q#f" shows.
TEST(Url, Parse) {
    struct Case {
        const char *in, *scheme, *userinfo, *host;  // userinfo null: none
        // 0 when the URL gives no port.
        int port;
        const char *path, *query;  // query null: none
    } cases[] = {
        {"example", "http", nullptr, "example", 0, "/", nullptr},
        {"HTTP://HoSt:80/a/./b/../c/?x=1&y", "HTTP", nullptr, "HoSt", 80, "/a/./b/../c/", "x=1&y"},
        {"https://h:8443", "https", nullptr, "h", 8443, "/", nullptr},
        {"ftp://h/p?q#f", "ftp", nullptr, "h", 0, "/p", "q#f"},
        {"svn+ssh.1-x://h/p", "svn+ssh.1-x", nullptr, "h", 0, "/p", nullptr},
        {"/only/path?", "http", nullptr, "", 0, "/only/path", ""},
        {"", "http", nullptr, "", 0, "/", nullptr},
        {"h:abc/x", "http", nullptr, "h", 0, "/x", nullptr},
        {"h:-5?z", "http", nullptr, "h", -5, "/", "z"},
        {"h:99999999999/x", "http", nullptr, "h", 2147483647, "/x", nullptr},
        {"h?x/y", "http", nullptr, "h", 0, "/", "x/y"},
        {"http://h/p#/../../x", "http", nullptr, "h", 0, "/p", nullptr},
        {"http://h/p#f?x", "http", nullptr, "h", 0, "/p", nullptr},
        // A scheme is a scheme only before any "/", "?" or "#" and when it is
        // made of scheme characters: a URL in a query or a path is not one.
        {"/a?next=http://evil.com/x", "http", nullptr, "", 0, "/a", "next=http://evil.com/x"},
        {"a?b://h/p", "http", nullptr, "a", 0, "/", "b://h/p"},
        {"x/y://h/p", "http", nullptr, "x", 0, "/y://h/p", nullptr},
        {"h#f://evil/", "http", nullptr, "h", 0, "/", nullptr},
        {"1x://h/p", "http", nullptr, "1x", 0, "//h/p", nullptr},
        {"a b://h/p", "http", nullptr, "a b", 0, "//h/p", nullptr},
        // User-info ends at the authority's last "@"; the host comes after it.
        {"http://user:pw@host:81/x", "http", "user:pw", "host", 81, "/x", nullptr},
        {"user:pw@h/x", "http", "user:pw", "h", 0, "/x", nullptr},
        {"http://good.com@evil.com/", "http", "good.com", "evil.com", 0, "/", nullptr},
        {"http://a@b:1@c:2/", "http", "a@b:1", "c", 2, "/", nullptr},
        {"http://@h/", "http", "", "h", 0, "/", nullptr},
        {"http://u@/p", "http", "u", "", 0, "/p", nullptr},
        // The authority ends at "/", "?" or "#": a "@" after them is not user-info.
        {"http://good.com#@evil.com/", "http", nullptr, "good.com", 0, "/", nullptr},
        {"http://good.com?@evil.com/", "http", nullptr, "good.com", 0, "/", "@evil.com/"},
        {"http://good.com/@evil.com/", "http", nullptr, "good.com", 0, "/@evil.com/", nullptr},
        // A bracketed IPv6 literal is the host, brackets kept; the port follows "]".
        {"http://[::1]:8080/x", "http", nullptr, "[::1]", 8080, "/x", nullptr},
        {"http://[::1]/x", "http", nullptr, "[::1]", 0, "/x", nullptr},
        {"http://u:p@[fe80::1%25eth0]:443?q", "http", "u:p", "[fe80::1%25eth0]", 443, "/", "q"},
        {"http://[::1]junk:80/", "http", nullptr, "[::1]", 0, "/", nullptr},
        {"http://[::1/x", "http", nullptr, "[::1", 0, "/x", nullptr},
    };
    // ASSERT_NE here ends the whole test, not just this case.
    for (const auto &c : cases) {
        // Puts the input URL into every failure message from this case.
        SCOPED_TRACE(c.in);
        UrlGuard g{n_url_parse(c.in)};
        ASSERT_NE(g.u, nullptr);
        EXPECT_STREQ(g.u->scheme, c.scheme);
        // EXPECT_STREQ counts two null pointers as equal, so a null column checks that the field
        // is absent.
        EXPECT_STREQ(g.u->userinfo, c.userinfo);
        EXPECT_STREQ(g.u->host, c.host);
        EXPECT_EQ(g.u->port, c.port);
        EXPECT_STREQ(g.u->path, c.path);
        EXPECT_STREQ(g.u->query, c.query);
    }
    // Null input gives a null record, not an empty one.
    EXPECT_EQ(n_url_parse(nullptr), nullptr);
}

// liburiparser's reading of a URL's authority: user-info (null without
// "@"), host (an IPv6 literal in brackets, as ours keeps it) and port.
struct PeerAuthority {
    // The port stays as uriparser's raw text and is converted only when compared.
    std::string userinfo, host, port;
    bool has_userinfo = false, ok = false;
};

// Returns a record with ok false when uriparser rejects the URL. The caller asserts ok, so an
// unparsable sample fails instead of comparing empty fields.
PeerAuthority peer_authority(const std::string &url) {
    PeerAuthority a;
    UriUriA u;
    const char *err = nullptr;
    if (uriParseSingleUriA(&u, url.c_str(), &err) != URI_SUCCESS) return a;
    // An absent range has a null `first` and becomes the empty string.
    auto text = [](const UriTextRangeA &r) { return r.first ? std::string(r.first, r.afterLast) : std::string(); };
    a.ok = true;
    a.has_userinfo = u.userInfo.first != nullptr;
    a.userinfo = text(u.userInfo);
    // uriparser's host text leaves out the brackets of an IPv6 or IPvFuture literal. They are put
    // back because our parser keeps them in the host.
    a.host = u.hostData.ip6 || u.hostData.ipFuture.first ? "[" + text(u.hostText) + "]" : text(u.hostText);
    a.port = text(u.portText);
    // The ranges were copied into std::strings above, so the parsed members can be released here.
    uriFreeUriMembersA(&u);
    return a;
}

// The authorities that tricked the first parser, read the same way by an
// implementation nobody here wrote.
TEST(Url, AuthorityAgreesWithUriparser) {
    // Besides the cases from the Parse test, these add a percent-encoded "@" in user-info, an
    // IPvFuture literal, an explicit port 0 and encoded dots in the path.
    static const char *const kUrls[] = {
        "http://user:pw@host:81/x",  "http://good.com@evil.com/",   "http://a%40b:c@h/",       "http://[::1]:8080/x",
        "http://[::1]/",             "http://u:p@[2001:db8::7]:1/", "https://[v1.x]:9/",      "http://good.com#@evil.com/",
        "http://good.com?@evil.com", "http://h:80/a?next=http://evil.com/x", "ftp://@h/",     "http://u@/p",
        "http://h.example:0/",       "http://H/%2e%2e/x",
    };
    for (const char *url : kUrls) {
        SCOPED_TRACE(url);
        PeerAuthority peer = peer_authority(url);
        ASSERT_TRUE(peer.ok);
        UrlGuard g{n_url_parse(url)};
        ASSERT_NE(g.u, nullptr);
        // Presence is compared on its own because ours signals "no user-info" with a null pointer,
        // while the peer uses a flag.
        EXPECT_EQ(g.u->userinfo != nullptr, peer.has_userinfo);
        if (g.u->userinfo) {
            EXPECT_EQ(g.u->userinfo, peer.userinfo);
        }
        EXPECT_EQ(g.u->host, peer.host);
        // An empty peer port means none, which ours reports as 0. So "h.example:0" must come out 0
        // on both sides.
        EXPECT_EQ(g.u->port, peer.port.empty() ? 0 : std::stoi(peer.port));
    }
}

// "x=1&y&&=v&k=a=b&" gives four params. Empty pieces from "&&" and the trailing "&" add nothing.
// "y" without "=" gets an empty value. "k=a=b" splits only at its first "=".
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
    // Builds 70 pairs "k0=0&" to "k69=69&", more than the parser keeps.
    for (int i = 0; i < 70; i++) q.append("k").append(std::to_string(i)).append("=").append(std::to_string(i)).append("&");
    UrlGuard many{n_url_parse(q.c_str())};
    ASSERT_NE(many.u, nullptr);
    // Only the first N_URL_MAX_PARAMS pairs are stored. The check on index 63 shows the cap is at
    // least 64 and that the kept pairs stay in input order.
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
        {"http://User:Pw@HOST:81/x", "http://User:Pw@HOST:81/x", "http://User:Pw@host:81/x"},
        {"HTTP://[FE80::1]:80/x", "HTTP://[FE80::1]/x", "http://[fe80::1]/x"},
        {"https://@h:443", "https://@h/", "https://@h/"},
        // Dots spelt as %2e are dot segments: a server that decodes the path
        // would walk up where the canonical form seemed to stay.
        {"http://h/pub/%2e%2e/%2E%2e/etc", "http://h/pub/%2e%2e/%2E%2e/etc", "http://h/etc"},
        {"http://h/a/.%2e/b/%2e/c", "http://h/a/.%2e/b/%2e/c", "http://h/b/c"},
        {"http://h/a/%2e%2e%2e/%2ex/%2", "http://h/a/%2e%2e%2e/%2ex/%2", "http://h/a/%2e%2e%2e/%2ex/%2"},
        // What follows "?" stays as written, scheme-like text included.
        {"/a?next=HTTP://Evil.com/../x", "http:///a?next=HTTP://Evil.com/../x", "http:///a?next=HTTP://Evil.com/../x"},
        // A fragment is no part of the path: its dots walk up nothing.
        {"http://h/a/b#/../../x", "http://h/a/b", "http://h/a/b"},
    };
    // Each input is checked four ways: the record built, the record canonicalised, the string
    // shortcut, and that canonicalising the canonical form changes nothing.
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
    // With every field zeroed, the builder writes "http" and "localhost" for the null scheme and
    // host. The canonical form leaves the host empty.
    EXPECT_EQ(take(n_url_build(&bare)), "http://localhost/");
    EXPECT_EQ(take(n_url_canonicalize(&bare)), "http:///");
    // All three entry points return null for null input instead of an empty string.
    EXPECT_EQ(n_url_build(nullptr), nullptr);
    EXPECT_EQ(n_url_canonicalize(nullptr), nullptr);
    EXPECT_EQ(n_url_canonicalize_string(nullptr), nullptr);
    // Nothing is cut to a buffer: long schemes, hosts, segments and paths
    // of many segments come out whole.
    std::string segs300, segs300_up;
    // 300 segments "/s0" to "/s299".
    for (int i = 0; i < 300; i++) segs300 += "/s" + std::to_string(i);
    // The expected result of a final "/.." is the path minus its last segment, with no trailing
    // "/".
    segs300_up = segs300.substr(0, segs300.rfind('/'));
    struct {
        std::string in, canon;
    } longer[] = {
        {std::string(20, 'S') + "://" + std::string(300, 'H') + "/p", std::string(20, 's') + "://" + std::string(300, 'h') + "/p"},
        {"http://h/" + std::string(3000, 'a') + "/b", "http://h/" + std::string(3000, 'a') + "/b"},
        {"http://h" + segs300 + "/..", "http://h" + segs300_up},
        {"http://h" + segs300 + "/", "http://h" + segs300 + "/"},
        {"http://h/x/" + std::string(5000, '/') + "y/../z", "http://h/x/z"},
    };
    // Only the first 60 characters go into the trace, so messages about these inputs stay
    // readable.
    for (const auto &c : longer) {
        SCOPED_TRACE(c.in.substr(0, 60));
        EXPECT_EQ(take(n_url_canonicalize_string(c.in.c_str())), c.canon);
    }
}

// The return value is 1 when the whole normalised path and its NUL fit in `size` bytes, otherwise
// 0 with only whole segments kept. Example: "/abc/def" needs 9 bytes, so in 8 it stops at "/abc".
// "/a/../bcd/e/.." becomes "/bcd", which fits in exactly 5 bytes, but in 4 it falls back to "/".
// Null or empty input gives "/", and a relative path gains a leading "/".
TEST(Url, NormalisePath) {
    struct {
        const char *in, *out;
        size_t size;
        int whole;  // 1: the whole result fitted
    } cases[] = {
        {"/../..", "/", 64, 1},         {"a//b", "/a/b", 64, 1},          {"/a/b/", "/a/b/", 64, 1},
        {"", "/", 64, 1},               {nullptr, "/", 64, 1},            {"/./a/./", "/a/", 64, 1},
        {"///", "/", 64, 1},            {"/a/b/../../c/", "/c/", 64, 1},  {"/a/..", "/", 64, 1},
        {"/.../x", "/.../x", 64, 1},    {"/%2e/%2E%2e/a", "/a", 64, 1},   {"/a/b/%2e%2E/", "/a/", 64, 1},
        {"/a/.%2E/b", "/b", 64, 1},     {"/a/%2e./b", "/b", 64, 1},       {"/%2e%2e%2e/%2f/%2", "/%2e%2e%2e/%2f/%2", 64, 1},
        // Cut to the room: whole segments only, and 0 says so.
        {"/abc/def", "/abc", 8, 0},     {"/abc/def/", "/abc/def", 9, 0},  {"/abc/def/", "/abc/def/", 10, 1},
        {"/abcdefgh", "/", 5, 0},       {"/a", "", 1, 0},                 {"a/b", "/a/b", 5, 1},
        {"/a/../bcd/e/..", "/bcd", 5, 1}, {"/a/../bcd/e/..", "/", 4, 0},
    };
    for (const auto &c : cases) {
        // testing::Message lets the trace carry both the input and the size. A null input is
        // printed as "(null)" rather than passed to the stream.
        SCOPED_TRACE(testing::Message() << (c.in ? c.in : "(null)") << " in " << c.size);
        // The buffer is always 64 bytes, but a smaller `size` is passed, so the test checks that
        // the function respects `size`, not the real buffer.
        char out[64];
        // Three dots, encoded or not, are no dot segment and stay as written. "%2f" and a stray
        // "%2" are also left encoded.
        EXPECT_EQ(_n_url_normalize_path(c.in, out, c.size), c.whole);
        EXPECT_STREQ(out, c.out);
    }
    char out[4];
    // A null output buffer or a zero size both return 0. Only the return value is checked, since
    // nothing can be expected in `out`.
    EXPECT_EQ(_n_url_normalize_path("/a", nullptr, 4), 0);
    EXPECT_EQ(_n_url_normalize_path("/a", out, 0), 0);
    // More than 256 segments, and a first segment longer than 2048 bytes,
    // are all kept when there is room.
    std::string many;
    // 300 copies of "/s", already normal, so the output must equal the input.
    for (int i = 0; i < 300; i++) many += "/s";
    std::string long_first = "/" + std::string(3000, 'a') + "/b";
    for (const std::string &in : {many, long_first}) {
        // Two spare bytes leave room for the NUL, so the fit itself never forces a cut.
        std::string got(in.size() + 2, '\0');
        EXPECT_EQ(_n_url_normalize_path(in.c_str(), got.data(), got.size()), 1);
        // Reading through c_str stops at the written NUL and ignores the spare zero bytes.
        EXPECT_EQ(std::string(got.c_str()), in);
    }
}

TEST(Url, EncodeAndDecode) {
    // Space and "/" become escapes with uppercase hex, while "~" stays as written.
    EXPECT_EQ(take(n_url_encode("a b/~")), "a%20b%2F~");
    // "+" decodes to a space. An escape that is not two hex digits ("%4g", "%zz", "%4", a lone
    // "%") is copied unchanged instead of failing the decode.
    EXPECT_EQ(take(n_url_decode("%4g%41+")), "%4gA ");
    EXPECT_EQ(take(n_url_decode("a+b%2fc%zz%")), "a b/c%zz%");
    EXPECT_EQ(take(n_url_decode("%")), "%");
    EXPECT_EQ(take(n_url_decode("%4")), "%4");
    // "%00" yields a real NUL byte inside the result, so the expected string is built with an
    // explicit length.
    EXPECT_EQ(take(n_url_decode("%00x")), std::string("\0x", 2));
    EXPECT_EQ(n_url_decode(nullptr), nullptr);
    EXPECT_EQ(n_url_encode(nullptr), nullptr);
    // Freeing must accept both a pointer to null and a null pointer.
    N_URL *none = nullptr;
    n_url_free(&none);
    n_url_free(nullptr);
}

/* ---- resolution ---- */

// liburiparser's resolution of `ref` against `base`, or "(error)".
std::string peer_resolve(const std::string &base, const std::string &ref) {
    // Returns "(error)" if the base, the reference or the resolution fails. URI_RESOLVE_STRICTLY
    // makes "http:g" stay as written instead of counting as relative to a base with the same
    // scheme.
    UriUriA b, r, abs;
    const char *err = nullptr;
    if (uriParseSingleUriA(&b, base.c_str(), &err) != URI_SUCCESS) return "(error)";
    std::string out = "(error)";
    if (uriParseSingleUriA(&r, ref.c_str(), &err) == URI_SUCCESS) {
        if (uriAddBaseUriExA(&abs, &r, &b, URI_RESOLVE_STRICTLY) == URI_SUCCESS) {
            int chars = 0;
            // The required count leaves out the terminator, so the buffer and the limit passed get
            // one more byte.
            if (uriToStringCharsRequiredA(&abs, &chars) == URI_SUCCESS) {
                std::string buf((size_t)chars + 1, '\0');
                // Assigning through c_str stops at the NUL and drops the extra byte.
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
    // The base every RFC example resolves against.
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
        // Checking the RFC column against uriparser also confirms that peer_resolve itself
        // resolves correctly.
        EXPECT_EQ(peer_resolve(base, c.ref), c.rfc);
        EXPECT_EQ(take(n_url_resolve(base.c_str(), c.ref)), c.ours);
        EXPECT_EQ(std::string(c.rfc) == c.ours, c.why == nullptr);
    }
}

// Where ours differs from liburiparser beyond the RFC's examples, and why.
TEST(Url, ResolveDifferencesFromUriparser) {
    // `peer` is uriparser's output, which keeps encoded dots as plain text. `ours` treats them as
    // dot segments.
    struct {
        const char *base, *ref, *peer, *ours, *why;
    } cases[] = {
        {"http://h/a/b/c", "%2e%2e/x", "http://h/a/b/%2e%2e/x", "http://h/a/x",
         "encoded dots are dot segments, as a server that decodes the path reads them"},
        {"http://h/a/%2E%2E/b/c", "./x", "http://h/a/%2E%2E/b/x", "http://h/b/x", "the same in the base"},
        {"http://h/a/b/c", ".%2E/.%2e/%2e%2E%2e", "http://h/a/b/.%2E/.%2e/%2e%2E%2e", "http://h/%2e%2E%2e",
         "the same; three dots are no dot segment"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(peer_resolve(c.base, c.ref), c.peer);
        EXPECT_EQ(take(n_url_resolve(c.base, c.ref)), c.ours);
    }
}

// Cases beyond the RFC table. "1a:x" starts with a digit, so it is no scheme and is merged as a
// path. A network-path reference replaces the whole authority, port and user-info included. A
// base's fragment is dropped before merging. A base without a scheme is read as in n_url_parse.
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
        {"http://user:pw@h:81/a/b", "c?d", "http://user:pw@h:81/a/c?d"},
        {"http://[::1]:8080/a/", "../b", "http://[::1]:8080/b"},
        {"http://u@h/a", "//v@other:9/y", "http://v@other:9/y"},
        {"http://h/a/b#/../../c", "x", "http://h/a/x"},
        // The base's query is no scheme: its URL is not the base.
        {"/a?next=http://evil.com/x", "y", "http:///y"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.base << " + " << c.ref);
        EXPECT_EQ(take(n_url_resolve(c.base, c.ref)), c.want);
    }
    // A null reference resolves like an empty one and returns the base. A null base gives null.
    EXPECT_EQ(take(n_url_resolve("http://h/p?z", nullptr)), "http://h/p?z");
    EXPECT_EQ(n_url_resolve(nullptr, "x"), nullptr);
    // Nothing of the authority or the path is cut to a buffer.
    const std::string host(320, 'h'), seg(5000, 's');
    struct {
        std::string base, ref, want;
    } longer[] = {
        {"http://" + host + ":8080/a/b", "c", "http://" + host + ":8080/a/c"},
        {"http://h/", "//" + host + ":81/x", "http://" + host + ":81/x"},
        {"http://h/a/", seg + "/../" + seg + "/t", "http://h/a/" + seg + "/t"},
    };
    for (const auto &c : longer) {
        SCOPED_TRACE(c.ref.substr(0, 40));
        EXPECT_EQ(take(n_url_resolve(c.base.c_str(), c.ref.c_str())), c.want);
    }
}

// References made of plain segments, dot segments and queries, outside the
// listed differences (no fragment, no empty segment, no final dot segment, no
// network-path reference): ours and liburiparser agree on every one.
TEST(Url, ResolveAgreesWithUriparser) {
    // Plain, dot, parameter, percent-encoded and tilde segments. None of them is empty or an
    // encoded dot, so every reference stays outside the listed differences.
    static const char *const kSegs[] = {"a", "b", "..", ".", "g;x", "%41", "c=d", "~u"};
    static const char *const kBases[] = {"http://h/b/c/d;p?q", "http://h/", "https://h:8443/x/y/", "http://h/a/b/c/d/e/f"};
    // A fixed seed draws the same 3000 references on each run, so a failure can be reproduced from
    // its trace.
    std::mt19937 rng(4502);
    for (int i = 0; i < 3000; i++) {
        // About one reference in three is an absolute path.
        std::string ref = rng() % 3 == 0 ? "/" : "";
        int n = 1 + (int)(rng() % 5);
        for (int j = 0; j < n; j++) {
            if (j) ref += '/';
            ref += kSegs[rng() % 8];
        }
        // The final segment, found after the last "/" or as the whole reference when there is
        // none.
        std::string last = ref.substr(ref.rfind('/') == std::string::npos ? 0 : ref.rfind('/') + 1);
        // A final "." or ".." always gets a trailing "/", because ours leaves none there while
        // uriparser does. Short-circuiting means rng is drawn only for other segments, so
        // reordering these tests changes every later reference.
        if (last == "." || last == ".." || rng() % 2) ref += "/";
        // A query holding dot segments checks that both resolvers leave text after "?" untouched.
        if (rng() % 3 == 0) ref += "?k=v/./w";
        const char *base = kBases[rng() % 4];
        SCOPED_TRACE(testing::Message() << base << " + " << ref);
        // The comparison is on exact strings, so any difference in the rebuilt URL fails.
        EXPECT_EQ(take(n_url_resolve(base, ref.c_str())), peer_resolve(base, ref));
    }
}

}  // namespace
