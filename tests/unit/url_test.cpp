#include "url/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "url/query.hpp"

namespace quillmere::url {
namespace {

// The parts of a parsed URL in one comparable value. `user` is absent when
// the URL has no user information and reads "name" or "name:password".
struct Parts {
    std::string scheme{};
    std::string opaque{};
    std::optional<std::string> user{};
    std::string host{};
    std::string path{};
    std::string rawPath{};
    std::string rawQuery{};
    bool forceQuery = false;
    std::string fragment{};

    bool operator==(const Parts&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Parts& p) {
    return out << "{scheme=" << p.scheme << " opaque=" << p.opaque
               << " user=" << p.user.value_or("<none>") << " host=" << p.host << " path=" << p.path
               << " rawPath=" << p.rawPath << " rawQuery=" << p.rawQuery
               << " forceQuery=" << p.forceQuery << " fragment=" << p.fragment << "}";
}

Parts partsOf(const Url& u) {
    Parts p{u.scheme,  u.opaque,   std::nullopt, u.host,    u.path,
            u.rawPath, u.rawQuery, u.forceQuery, u.fragment};
    if (u.hasUser) p.user = u.hasPassword ? u.username + ":" + u.password : u.username;
    return p;
}

Url mustParse(std::string_view text) {
    auto parsed = parse(text);
    EXPECT_TRUE(parsed) << text << ": " << parsed.error();
    return parsed ? *parsed : Url{};
}

// --- parse: fields and the text written back ---------------------------------

struct ParseCase {
    std::string text;
    Parts parts;
    std::string written;  // string() of the result
};

TEST(UrlParse, SplitsIntoPartsAndWritesBack) {
    const std::vector<ParseCase> cases = {
        {"", {}, ""},
        {"https://registry-1.docker.io",
         {.scheme = "https", .host = "registry-1.docker.io"},
         "https://registry-1.docker.io"},
        {"https://registry-1.docker.io/v2/library/alpine/manifests/latest",
         {.scheme = "https",
          .host = "registry-1.docker.io",
          .path = "/v2/library/alpine/manifests/latest"},
         "https://registry-1.docker.io/v2/library/alpine/manifests/latest"},
        {"http://user:pass@host:8080/p/a/t/h?query=1&b=2#frag",
         {.scheme = "http",
          .user = "user:pass",
          .host = "host:8080",
          .path = "/p/a/t/h",
          .rawQuery = "query=1&b=2",
          .fragment = "frag"},
         "http://user:pass@host:8080/p/a/t/h?query=1&b=2#frag"},
        {"HTTP://Example.COM/",
         {.scheme = "http", .host = "Example.COM", .path = "/"},
         "http://Example.COM/"},
        {"http://user@host/",
         {.scheme = "http", .user = "user", .host = "host", .path = "/"},
         "http://user@host/"},
        {"http://user:@host/",
         {.scheme = "http", .user = "user:", .host = "host", .path = "/"},
         "http://user:@host/"},
        {"http://us%20er:p%40ss%3Aw@host/",
         {.scheme = "http", .user = "us er:p@ss:w", .host = "host", .path = "/"},
         "http://us%20er:p%40ss%3Aw@host/"},
        // The last "@" ends the user information.
        {"http://a@b@host/",
         {.scheme = "http", .user = "a@b", .host = "host", .path = "/"},
         "http://a%40b@host/"},
        {"http://[::1]:5000/v2/",
         {.scheme = "http", .host = "[::1]:5000", .path = "/v2/"},
         "http://[::1]:5000/v2/"},
        {"http://[fe80::1%25en0]:8080/",
         {.scheme = "http", .host = "[fe80::1%en0]:8080", .path = "/"},
         "http://[fe80::1%25en0]:8080/"},
        {"http://host:/", {.scheme = "http", .host = "host:", .path = "/"}, "http://host:/"},
        {"http://caf%C3%A9.example/",
         {.scheme = "http", .host = "caf\xC3\xA9.example", .path = "/"},
         "http://caf%C3%A9.example/"},
        {"mailto:someone@example.com",
         {.scheme = "mailto", .opaque = "someone@example.com"},
         "mailto:someone@example.com"},
        {"urn:a:b?x#y",
         {.scheme = "urn", .opaque = "a:b", .rawQuery = "x", .fragment = "y"},
         "urn:a:b?x#y"},
        // No "//" in, none out; with an empty authority it stays.
        {"file:/etc/hosts", {.scheme = "file", .path = "/etc/hosts"}, "file:/etc/hosts"},
        {"file:///etc/hosts", {.scheme = "file", .path = "/etc/hosts"}, "file:///etc/hosts"},
        {"//host/path", {.host = "host", .path = "/path"}, "//host/path"},
        {"///triple", {.path = "///triple"}, "///triple"},
        {"/v2/", {.path = "/v2/"}, "/v2/"},
        {"relative/path", {.path = "relative/path"}, "relative/path"},
        {"./a:b", {.path = "./a:b"}, "./a:b"},
        {"?q=1", {.rawQuery = "q=1"}, "?q=1"},
        {"#only", {.fragment = "only"}, "#only"},
        {"*", {.path = "*"}, "*"},
        // A lone trailing "?" is kept; a second "?" belongs to the query.
        {"http://h/p?",
         {.scheme = "http", .host = "h", .path = "/p", .forceQuery = true},
         "http://h/p?"},
        {"http://h/p??",
         {.scheme = "http", .host = "h", .path = "/p", .rawQuery = "?"},
         "http://h/p??"},
        {"http://h/p?a?b",
         {.scheme = "http", .host = "h", .path = "/p", .rawQuery = "a?b"},
         "http://h/p?a?b"},
        // The query stays as written, escapes and all.
        {"http://h/p?n=10&last=a%2Fb+c",
         {.scheme = "http", .host = "h", .path = "/p", .rawQuery = "n=10&last=a%2Fb+c"},
         "http://h/p?n=10&last=a%2Fb+c"},
        {"http://h/p#a%2Fb%20c",
         {.scheme = "http", .host = "h", .path = "/p", .fragment = "a/b c"},
         "http://h/p#a%2Fb%20c"},
        {"http://h/p#a b",
         {.scheme = "http", .host = "h", .path = "/p", .fragment = "a b"},
         "http://h/p#a%20b"},
        // Control bytes are refused before "#" only.
        {"/p#a\x01", {.path = "/p", .fragment = "a\x01"}, "/p#a%01"},
        {"s3+x-y.z://h", {.scheme = "s3+x-y.z", .host = "h"}, "s3+x-y.z://h"},
        // Not a scheme: begins with a digit, or holds "_" before the colon.
        {"1a/b:c", {.path = "1a/b:c"}, "1a/b:c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse(c.text);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(partsOf(*parsed), c.parts);
        EXPECT_EQ(parsed->string(), c.written);
    }
}

TEST(UrlParse, WrittenTextParsesToTheSameParts) {
    for (const char* text : {
             "http://user:pass@host:8080/p/a/t/h?query=1&b=2#frag",
             "http://us%20er:p%40ss@host/a%2Fb/c%20d?x#y%23z",
             "https://h/caf%c3%a9/%41",
             "http://h/a b?q",
             "file:/x",
             "mailto:x@y",
             "//h/p?",
             "./a:b",
             "http://[fe80::1%25en0]/",
         }) {
        SCOPED_TRACE(text);
        const Url first = mustParse(text);
        const Url second = mustParse(first.string());
        // rawPath may go: a path written anew needs no hint any more.
        Parts expected = partsOf(first);
        Parts actual = partsOf(second);
        expected.rawPath = actual.rawPath = "";
        EXPECT_EQ(actual, expected);
        EXPECT_EQ(second.escapedPath(), first.escapedPath());
        EXPECT_EQ(second.string(), first.string());
    }
}

TEST(UrlParse, ErrorTextsNameTheTextAndTheReason) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/a%zz", R"(parse "/a%zz": invalid URL escape "%zz")"},
        {"/a%2", R"(parse "/a%2": invalid URL escape "%2")"},
        {"/a%", R"(parse "/a%": invalid URL escape "%")"},
        {"/a%g1/b", R"(parse "/a%g1/b": invalid URL escape "%g1")"},
        {"/a%\xff"
         "1",
         R"(parse "/a%\xff1": invalid URL escape "%\xff1")"},
        {"/caf\xC3\xA9%zz", "parse \"/caf\xC3\xA9%zz\": invalid URL escape \"%zz\""},
        {std::string("/a\0b", 4), R"(parse "/a\x00b": net/url: invalid control character in URL)"},
        {"http://h/a\n", R"(parse "http://h/a\n": net/url: invalid control character in URL)"},
        {"http://h/?q=\x7f",
         R"(parse "http://h/?q=\x7f": net/url: invalid control character in URL)"},
        {":foo", R"(parse ":foo": missing protocol scheme)"},
        {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
        {"cache_object:foo/bar",
         R"(parse "cache_object:foo/bar": first path segment in URL cannot contain colon)"},
        {"http://h:x/", R"(parse "http://h:x/": invalid port ":x" after host)"},
        {"http://h:8x/", R"(parse "http://h:8x/": invalid port ":8x" after host)"},
        {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
        {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
        {"http://h[::1]/", R"(parse "http://h[::1]/": invalid IP-literal)"},
        {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
        {"http://%41/", R"(parse "http://%41/": invalid URL escape "%41")"},
        {"http://us er@h/", R"(parse "http://us er@h/": net/url: invalid userinfo)"},
        {"http://u%zz@h/", R"(parse "http://u%zz@h/": invalid URL escape "%zz")"},
        // An error after "#" names the whole text, one before it only the
        // part in front of the "#".
        {"/a#%zz", R"(parse "/a#%zz": invalid URL escape "%zz")"},
        {"/a%zz#frag", R"(parse "/a%zz": invalid URL escape "%zz")"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        auto parsed = parse(text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), error);
    }
}

TEST(UrlParseRequestUri, AcceptsTheFormsOfARequestLine) {
    const std::vector<std::pair<std::string, Parts>> accepted = {
        {"*", {.path = "*"}},
        {"/v2/", {.path = "/v2/"}},
        // No fragment here: a "#" is part of the path or the query.
        {"/v2/a%2Fb?n=1#x", {.path = "/v2/a/b", .rawPath = "/v2/a%2Fb", .rawQuery = "n=1#x"}},
        {"/v2/a#b", {.path = "/v2/a#b", .rawPath = "/v2/a#b"}},
        {"//not-a-host/p", {.path = "//not-a-host/p"}},
        {"http://proxy.example:8080/v2/?",
         {.scheme = "http", .host = "proxy.example:8080", .path = "/v2/", .forceQuery = true}},
    };
    for (const auto& [text, parts] : accepted) {
        SCOPED_TRACE(text);
        auto parsed = parseRequestUri(text);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(partsOf(*parsed), parts);
    }

    const std::vector<std::pair<std::string, std::string>> refused = {
        {"", R"(parse "": empty url)"},
        {"v2/", R"(parse "v2/": invalid URI for request)"},
        {"/a%zz", R"(parse "/a%zz": invalid URL escape "%zz")"},
        {"/a#%zz", R"(parse "/a#%zz": invalid URL escape "%zz")"},
        {"/a\r", R"(parse "/a\r": net/url: invalid control character in URL)"},
    };
    for (const auto& [text, error] : refused) {
        SCOPED_TRACE(text);
        auto parsed = parseRequestUri(text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), error);
    }
}

// --- the path's encoding ---------------------------------------------------------

TEST(UrlEscapedPath, KeepsTheTextsEncodingOnlyWhenItIsValid) {
    struct Case {
        std::string text;
        std::string path;
        std::string rawPath;
        std::string escapedPath;
    };
    const std::vector<Case> cases = {
        {"/v2/a%2Fb", "/v2/a/b", "/v2/a%2Fb", "/v2/a%2Fb"},
        {"/a%20b", "/a b", "", "/a%20b"},
        {"/a b", "/a b", "/a b", "/a%20b"},
        // One byte that may not stand in a path gets the whole path written anew.
        {"/a%2Fb c", "/a/b c", "/a%2Fb c", "/a/b%20c"},
        {"/a%25b", "/a%b", "", "/a%25b"},
        {"/a%252F", "/a%2F", "", "/a%252F"},
        {"/caf%c3%a9", "/caf\xC3\xA9", "/caf%c3%a9", "/caf%c3%a9"},
        {"/caf\xC3\xA9", "/caf\xC3\xA9", "/caf\xC3\xA9", "/caf%C3%A9"},
        {"/%41", "/A", "/%41", "/%41"},
        {"/a[b]", "/a[b]", "/a[b]", "/a[b]"},
        {"/!'()*", "/!'()*", "/!'()*", "/!'()*"},
        {"/$&+,:;=@-_.~", "/$&+,:;=@-_.~", "", "/$&+,:;=@-_.~"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Url u = mustParse(c.text);
        EXPECT_EQ(u.path, c.path);
        EXPECT_EQ(u.rawPath, c.rawPath);
        EXPECT_EQ(u.escapedPath(), c.escapedPath);
    }
}

TEST(UrlEscapedPath, IgnoresARawPathThatDoesNotMatchThePath) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        // path, rawPath, escapedPath
        {"/a/b", "/a%2Fb", "/a%2Fb"},
        {"/x", "/a%2Fb", "/x"},
        {"/a b", "/a b", "/a%20b"},
        {"/a?b", "", "/a%3Fb"},
        {"/a%b", "/a%b", "/a%25b"},
        {"/a#b", "", "/a%23b"},
        {"*", "", "*"},
        {"", "", ""},
    };
    for (const auto& [path, rawPath, escaped] : cases) {
        SCOPED_TRACE(path + " / " + rawPath);
        Url u;
        u.path = path;
        u.rawPath = rawPath;
        EXPECT_EQ(u.escapedPath(), escaped);
    }
}

// --- redacted, requestUri, hostname and port -------------------------------------

TEST(UrlRedacted, HidesASetPasswordOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://user:secret@host/p?q#f", "https://user:***@host/p?q#f"},
        {"https://user:@host/", "https://user:***@host/"},
        {"https://user@host/", "https://user@host/"},
        {"https://host/p", "https://host/p"},
        {"https://u:p@host/u:p@x", "https://u:***@host/u:p@x"},
        // The name is shown decoded once the password is hidden.
        {"https://us%20er:pa%40ss@host/", "https://us er:***@host/"},
    };
    for (const auto& [text, shown] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(mustParse(text).redacted(), shown);
    }
}

TEST(UrlRequestUri, GivesTheRequestTarget) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://h", "/"},
        {"http://h/", "/"},
        {"http://h/p?q=1", "/p?q=1"},
        {"http://h/p?", "/p?"},
        {"http://h?x", "/?x"},
        {"http://h/a%2Fb", "/a%2Fb"},
        {"http://h/a b", "/a%20b"},
        {"http://h/p#frag", "/p"},
        {"mailto:x@y", "x@y"},
        {"*", "*"},
    };
    for (const auto& [text, target] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(mustParse(text).requestUri(), target);
    }

    Url u;
    u.scheme = "http";
    u.opaque = "//h/p";
    u.rawQuery = "x";
    EXPECT_EQ(u.requestUri(), "http://h/p?x");
}

TEST(UrlHost, SplitsHostnameAndPort) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"example.com", "example.com", ""},
        {"example.com:8080", "example.com", "8080"},
        {"example.com:", "example.com", ""},
        {"[::1]", "::1", ""},
        {"[::1]:5000", "::1", "5000"},
        {"[fe80::1%en0]:80", "fe80::1%en0", "80"},
        {"", "", ""},
    };
    for (const auto& [host, hostname, port] : cases) {
        SCOPED_TRACE(host);
        Url u;
        u.host = host;
        EXPECT_EQ(u.hostname(), hostname);
        EXPECT_EQ(u.port(), port);
    }
}

TEST(UrlString, BuildsFromParts) {
    Url u;
    u.scheme = "https";
    u.host = "h";
    u.path = "p";  // a path without "/" still gets one after a host
    EXPECT_EQ(u.string(), "https://h/p");

    Url colon;
    colon.path = "a:b/c";  // would read as a scheme
    EXPECT_EQ(colon.string(), "./a:b/c");

    Url user;
    user.scheme = "http";
    user.hasUser = user.hasPassword = true;
    user.username = "a@b";
    user.password = "c:d/";
    user.host = "h";
    EXPECT_EQ(user.string(), "http://a%40b:c%3Ad%2F@h");

    Url host;
    host.scheme = "http";
    host.host = "a b/";
    EXPECT_EQ(host.string(), "http://a%20b%2F");
}

// --- resolveReference ---------------------------------------------------------------

std::string resolve(std::string_view base, std::string_view reference) {
    return resolveReference(mustParse(base), mustParse(reference)).string();
}

TEST(UrlResolveReference, FollowsTheRfcExamples) {
    const std::string base = "http://a/b/c/d;p?q";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        {"http:g", "http:g"},
    };
    for (const auto& [reference, target] : cases) {
        SCOPED_TRACE(reference);
        EXPECT_EQ(resolve(base, reference), target);
    }
}

TEST(UrlResolveReference, ResolvesRedirectLocations) {
    const std::string request =
        "https://registry-1.docker.io/v2/library/alpine/blobs/sha256:0123?x=1";
    const std::vector<std::pair<std::string, std::string>> cases = {
        // Absolute: taken as it is, its dot segments removed.
        {"https://cdn.example/blobs/sha256/01/data?verify=a%2Fb&expires=9",
         "https://cdn.example/blobs/sha256/01/data?verify=a%2Fb&expires=9"},
        {"https://cdn.example/a/../b/./c", "https://cdn.example/b/c"},
        {"http://other:8080", "http://other:8080"},
        // Network-path: the request's scheme, the new authority.
        {"//cdn.example/data", "https://cdn.example/data"},
        // Absolute path and relative path on the request's host.
        {"/v2/library/alpine/blobs/sha256:4567",
         "https://registry-1.docker.io/v2/library/alpine/blobs/sha256:4567"},
        {"./sha256:4567", "https://registry-1.docker.io/v2/library/alpine/blobs/sha256:4567"},
        // Without "./" the part before the colon reads as a scheme.
        {"sha256:4567", "sha256:4567"},
        {"../manifests/latest", "https://registry-1.docker.io/v2/library/alpine/manifests/latest"},
        {"/v2/team%2Fapp/../x", "https://registry-1.docker.io/v2/x"},
        {"/v2/team%2Fapp/x", "https://registry-1.docker.io/v2/team%2Fapp/x"},
        {"?x=2", "https://registry-1.docker.io/v2/library/alpine/blobs/sha256:0123?x=2"},
    };
    for (const auto& [location, target] : cases) {
        SCOPED_TRACE(location);
        EXPECT_EQ(resolve(request, location), target);
    }
}

TEST(UrlResolveReference, CarriesUserInformationOnlyOnTheSameAuthority) {
    EXPECT_EQ(resolve("https://u:p@h/a/b", "/c"), "https://u:p@h/c");
    EXPECT_EQ(resolve("https://u:p@h/a/b", "//h2/c"), "https://h2/c");
    EXPECT_EQ(resolve("https://u:p@h/a/b", "https://v@h3/"), "https://v@h3/");
}

TEST(UrlResolveReference, HandlesOpaqueAndFragmentOnlyReferences) {
    EXPECT_EQ(resolve("http://a/b#f", ""), "http://a/b#f");
    EXPECT_EQ(resolve("http://a/b#f", "#g"), "http://a/b#g");
    EXPECT_EQ(resolve("http://a/b?q#f", "?"), "http://a/b?");
    EXPECT_EQ(resolve("mailto:x@y", "#top"), "mailto:x@y#top");
    EXPECT_EQ(resolve("http://a/b", "mailto:x@y"), "mailto:x@y");
    EXPECT_EQ(resolve("", "a/./b/../c"), "/a/c");
    EXPECT_EQ(resolve("", ""), "");
}

// --- the product's uses -------------------------------------------------------------

// The upstream target: base URL, the client's decoded path and its raw query,
// joined as text and parsed again.
Result<Url> upstreamTarget(std::string_view decodedPath, std::string_view rawQuery) {
    std::string text = "https://registry-1.docker.io";
    text += decodedPath;
    if (!rawQuery.empty()) {
        text += '?';
        text += rawQuery;
    }
    return parse(text);
}

TEST(UrlUpstreamTarget, ParsesTheDecodedPathAgain) {
    struct Case {
        std::string decodedPath;
        std::string rawQuery;
        std::string requestUri;
        std::string fragment;
    };
    const std::vector<Case> cases = {
        {"/v2/library/alpine/manifests/latest", "", "/v2/library/alpine/manifests/latest", ""},
        // From %2F: a plain separator now.
        {"/v2/team/app/manifests/latest", "", "/v2/team/app/manifests/latest", ""},
        {"/v2/library/alpine/tags/list", "n=10&last=a%2Fb",
         "/v2/library/alpine/tags/list?n=10&last=a%2Fb", ""},
        // From %3F: the rest of the path opens the query.
        {"/v2/a?b/tags/list", "n=10", "/v2/a?b/tags/list?n=10", ""},
        {"/v2/a?b", "", "/v2/a?b", ""},
        // From %23: the rest is a fragment and never sent.
        {"/v2/a#b/tags/list", "n=1", "/v2/a", "b/tags/list?n=1"},
        // From %2541: the escape counts again upstream.
        {"/v2/a%41/tags/list", "", "/v2/a%41/tags/list", ""},
        {"/v2/a%2F/b", "", "/v2/a%2F/b", ""},
        // From %20: a space may not stand in a path; the whole path is escaped anew.
        {"/v2/a b/tags/list", "", "/v2/a%20b/tags/list", ""},
        {"/v2/a%41 b", "", "/v2/aA%20b", ""},
        {"/v2/caf\xC3\xA9/tags/list", "", "/v2/caf%C3%A9/tags/list", ""},
        {"/v2/a[b]/x", "", "/v2/a[b]/x", ""},
        // From a trailing %3F: an empty query that is still written.
        {"/v2/x?", "", "/v2/x?", ""},
        {"//v2/", "", "//v2/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.decodedPath + " ? " + c.rawQuery);
        auto target = upstreamTarget(c.decodedPath, c.rawQuery);
        ASSERT_TRUE(target) << target.error();
        EXPECT_EQ(target->host, "registry-1.docker.io");
        EXPECT_EQ(target->requestUri(), c.requestUri);
        EXPECT_EQ(target->fragment, c.fragment);
    }
}

TEST(UrlUpstreamTarget, RefusesABrokenEscapeOrAControlCharacter) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"/v2/a%zz/tags", "",
         R"(parse "https://registry-1.docker.io/v2/a%zz/tags": invalid URL escape "%zz")"},
        {"/v2/a%", "n=1",
         R"(parse "https://registry-1.docker.io/v2/a%?n=1": invalid URL escape "%")"},
        {"/v2/a%4", "", R"(parse "https://registry-1.docker.io/v2/a%4": invalid URL escape "%4")"},
        {"/v2/a\x01"
         "b",
         "",
         R"(parse "https://registry-1.docker.io/v2/a\x01b": net/url: invalid control character in URL)"},
        {"/v2/a\x7f", "",
         R"(parse "https://registry-1.docker.io/v2/a\x7f": net/url: invalid control character in URL)"},
        {"/v2/a", "q=\t",
         R"(parse "https://registry-1.docker.io/v2/a?q=\t": net/url: invalid control character in URL)"},
        // After a decoded "#" the fragment's escapes are checked, and the
        // error names the whole text.
        {"/v2/a#%zz", "",
         R"(parse "https://registry-1.docker.io/v2/a#%zz": invalid URL escape "%zz")"},
    };
    for (const auto& [decodedPath, rawQuery, error] : cases) {
        SCOPED_TRACE(decodedPath);
        auto target = upstreamTarget(decodedPath, rawQuery);
        ASSERT_FALSE(target);
        EXPECT_EQ(target.error(), error);
    }

    // A control character after a decoded "#" is part of the dropped fragment.
    auto target = upstreamTarget("/v2/a#\x01", "");
    ASSERT_TRUE(target) << target.error();
    EXPECT_EQ(target->requestUri(), "/v2/a");
}

TEST(UrlUpstreamTarget, ShowsTheUrlInErrorTextsWithoutItsPassword) {
    const Url target = mustParse("https://user:s3cret@registry.example:5000/v2/a b/x?n=1");
    EXPECT_EQ(target.redacted(), "https://user:***@registry.example:5000/v2/a%20b/x?n=1");
    EXPECT_EQ(target.string(), "https://user:s3cret@registry.example:5000/v2/a%20b/x?n=1");
    EXPECT_EQ(target.hostname(), "registry.example");
    EXPECT_EQ(target.port(), "5000");
}

// The token request: the realm with the client's scope and the upstream's
// service merged into its own query.
std::string tokenUrl(std::string_view realm, std::string_view scope, std::string_view service) {
    auto url = parse(realm);
    if (!url) return url.error();
    QueryValues query = parseQuery(url->rawQuery);
    if (!service.empty()) query["service"] = {std::string(service)};
    if (!scope.empty()) query["scope"] = {std::string(scope)};
    url->rawQuery = encodeQuery(query);
    return url->string();
}

TEST(UrlTokenRealm, MergesTheQueryAndWritesTheUrlBack) {
    struct Case {
        std::string realm;
        std::string scope;
        std::string service;
        std::string url;
    };
    const std::vector<Case> cases = {
        {"https://auth.docker.io/token", "repository:library/alpine:pull", "registry.docker.io",
         "https://auth.docker.io/token?scope=repository%3Alibrary%2Falpine%3Apull&service=registry."
         "docker.io"},
        {"https://auth.example/token?b=2&a=1", "repository:app:pull", "reg",
         "https://auth.example/token?a=1&b=2&scope=repository%3Aapp%3Apull&service=reg"},
        {"https://auth.example/token?service=old&service=older&scope=x", "", "new",
         "https://auth.example/token?scope=x&service=new"},
        {"https://auth.example/token?service=kept", "", "",
         "https://auth.example/token?service=kept"},
        // Dropped from the realm's own query: pairs with ";" or a bad escape.
        {"https://auth.example/token?a=1;b=2&c=%zz&d=x+y", "s", "",
         "https://auth.example/token?d=x+y&scope=s"},
        {"https://auth.example/token", "", "", "https://auth.example/token"},
        // A realm that ends in "?" keeps it even with nothing behind it.
        {"https://auth.example/token?", "", "", "https://auth.example/token?"},
        {"https://auth.example/token?", "s", "", "https://auth.example/token?scope=s"},
        // No realm: only the query is left, and the text has no scheme.
        {"", "repository:a:pull", "svc", "?scope=repository%3Aa%3Apull&service=svc"},
        {"", "", "", ""},
        {"https://auth.example/t%zz", "", "",
         R"(parse "https://auth.example/t%zz": invalid URL escape "%zz")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.realm);
        EXPECT_EQ(tokenUrl(c.realm, c.scope, c.service), c.url);
    }
}

}  // namespace
}  // namespace quillmere::url
