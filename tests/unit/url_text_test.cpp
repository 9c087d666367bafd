/*
 * Table-driven unit tests for the URL text helpers: percent-decoding of paths and query
 * components, query-component escaping, quoting of text for messages, parsing and encoding of
 * query strings, and lexical path cleaning. Each test builds a list of input and expected pairs,
 * loops over it, and uses SCOPED_TRACE so a failing row can be identified. Some tests also check a
 * second property on every row: escaping followed by unescaping returns the input, and cleaning a
 * path that is already clean leaves it unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "url/path_clean.hpp"
#include "url/percent.hpp"
#include "url/query.hpp"

namespace quillmere::url {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A decoded text, or "error: " and the error text.
template <class F>
std::string outcome(F unescape, std::string_view text) {
    // The unescape result must convert to bool, dereference to the decoded string and offer
    // error() on failure. Folding both cases into one string lets success rows and failure rows
    // share a single expected column.
    auto result = unescape(text);
    return result ? *result : "error: " + result.error();
}

// Path unescaping decodes one layer only, so "%2541" gives "%41". Hex digits may be upper or lower
// case. The error quotes the bad escape as at most the "%" and the next two bytes, so "abc%"
// reports just "%" and "ok%zzz%zz" reports the first bad escape. Control bytes inside that quote
// are shown escaped, as in "%\n".
TEST(Percent, UnescapePathKeepsPlus) {
    const Pairs cases = {
        {"", ""},
        {"abc", "abc"},
        {"a%2Fb", "a/b"},
        {"a+b", "a+b"},
        {"%41%7e%7E", "A~~"},
        {"caf%C3%A9", "caf\xC3\xA9"},
        {"%00", std::string(1, '\0')},
        {"%25", "%"},
        {"%2541", "%41"},
        {"%zz", R"(error: invalid URL escape "%zz")"},
        {"abc%", R"(error: invalid URL escape "%")"},
        {"%4", R"(error: invalid URL escape "%4")"},
        {"%4g", R"(error: invalid URL escape "%4g")"},
        {"ok%zzz%zz", R"(error: invalid URL escape "%zz")"},
        {"%\xff"
         "1",
         R"(error: invalid URL escape "%\xff1")"},
        {"%\n", R"(error: invalid URL escape "%\n")"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(outcome(unescapePath, text), expected);
    }
}

// Only a literal '+' turns into a space; an escaped "%2B" still decodes to '+'.
TEST(Percent, UnescapeQueryComponentTurnsPlusIntoSpace) {
    const Pairs cases = {
        {"a+b%20c", "a b c"},
        {"%2B", "+"},
        {"repository%3Alibrary%2Falpine%3Apull", "repository:library/alpine:pull"},
        {"%3Ckey%3A+0x90%3E", "<key: 0x90>"},
        {"%zz1", R"(error: invalid URL escape "%zz")"},
        {"a%", R"(error: invalid URL escape "%")"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(outcome(unescapeQueryComponent, text), expected);
    }
}

// Letters, digits and "-_.~" pass through unchanged, a space becomes '+', and every other byte
// becomes %XX with upper-case hex. That includes "!'()*", NUL and bytes above 0x7F.
TEST(Percent, EscapeQueryComponent) {
    const Pairs cases = {
        {"", ""},
        {"abcXYZ019-_.~", "abcXYZ019-_.~"},
        {"a b", "a+b"},
        {"repository:library/alpine:pull", "repository%3Alibrary%2Falpine%3Apull"},
        {"+&=?#%;/@$,:", "%2B%26%3D%3F%23%25%3B%2F%40%24%2C%3A"},
        {"!'()*", "%21%27%28%29%2A"},
        {"caf\xC3\xA9", "caf%C3%A9"},
        {std::string("\0\x1f\x7f\xff", 4), "%00%1F%7F%FF"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(escapeQueryComponent(text), expected);
        // This round trip relies on '+' always being escaped, so a decoded '+' can only have come
        // from a space.
        auto back = unescapeQueryComponent(escapeQueryComponent(text));
        // ASSERT rather than EXPECT, so a failed decode stops the row before the result is
        // dereferenced.
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, text);
    }
}

TEST(Quote, EscapesWhatCannotBePrinted) {
    const Pairs cases = {
        {"", R"("")"},
        {"abc /v2/?x=1&y=%20", R"("abc /v2/?x=1&y=%20")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
        // Printable characters outside ASCII stay as they are.
        {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80 \xEF\xBF\xBD",
         "\"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80 \xEF\xBF\xBD\""},
        // Bytes that are not UTF-8, one escape each.
        {"\xff", R"("\xff")"},
        {"a\xC3", R"("a\xc3")"},
        {"\xC3(", R"("\xc3(")"},
        {"\xC0\x80", R"("\xc0\x80")"},                  // overlong
        {"\xED\xA0\x80", R"("\xed\xa0\x80")"},          // surrogate
        {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
        {"\xE2\x82", R"("\xe2\x82")"},                  // cut short
        // Characters that are valid but not printable.
        {"\xC2\x80\xC2\x85\xC2\x9F", R"("\u0080\u0085\u009f")"},
        {"\xC2\xA0", R"("\u00a0")"},
        {"\xC2\xAD", R"("\u00ad")"},
        {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
        {"\xE2\x80\x8B", R"("\u200b")"},
        {"\xEF\xBB\xBF", R"("\ufeff")"},
        {"\xEE\x80\x80", R"("\ue000")"},
        {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
        {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
        {"\xC2\xA1\xC2\xAE", "\"\xC2\xA1\xC2\xAE\""},
    };
    for (const auto& [text, expected] : cases) {
        // The trace shows the expected form because the input rows hold raw bytes that may not
        // print.
        SCOPED_TRACE(expected);
        EXPECT_EQ(quote(text), expected);
    }
}

// Segments split on '&', and each splits at its first '=' only. A segment without '=' gets an
// empty value, and empty segments are skipped. A segment holding a raw ';' or a bad escape drops
// only itself. For example, "a=1&a=2;a=banana" has the segment "2;a=banana" dropped, which leaves
// a = {"1"}.
TEST(Query, ParseQuery) {
    const std::vector<std::pair<std::string, QueryValues>> cases = {
        {"", {}},
        {"a=1", {{"a", {"1"}}}},
        {"a=1&b=2", {{"a", {"1"}}, {"b", {"2"}}}},
        {"a=1&a=2&a=banana", {{"a", {"1", "2", "banana"}}}},
        {"ascii=%3Ckey%3A+0x90%3E", {{"ascii", {"<key: 0x90>"}}}},
        {"a+b=c+d%2Be", {{"a b", {"c d+e"}}}},
        {"a=1=2", {{"a", {"1=2"}}}},
        {"a&b=", {{"a", {""}}, {"b", {""}}}},
        {"=1", {{"", {"1"}}}},
        {"&&a=1&&", {{"a", {"1"}}}},
        // Pairs holding ";" are dropped; an escaped one is fine.
        {"a=1;b=2", {}},
        {"a;b&c=1", {{"c", {"1"}}}},
        {"a=1&a=2;a=banana", {{"a", {"1"}}}},
        {"a=%3B&b%3Bc=1", {{"a", {";"}}, {"b;c", {"1"}}}},
        // So are pairs with a bad escape in the name or the value.
        {"a=%zz&b=2", {{"b", {"2"}}}},
        {"%zz=1&b=2", {{"b", {"2"}}}},
        {"a=%&a=ok", {{"a", {"ok"}}}},
        {"scope=repository%3Aalpine%3Apull&service=quillmere&scope=other",
         {{"scope", {"repository:alpine:pull", "other"}}, {"service", {"quillmere"}}}},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parseQuery(text), expected);
    }
}

// Names come out in byte order. Each value is written as its own name=value pair, in the given
// order, escaped like escapeQueryComponent. A name with an empty value list emits nothing, while
// an empty string value still emits "name=".
TEST(Query, EncodeQuery) {
    const std::vector<std::pair<QueryValues, std::string>> cases = {
        {{}, ""},
        {{{"q", {"puppies"}}, {"oe", {"utf8"}}}, "oe=utf8&q=puppies"},
        {{{"q", {"dogs", "&", "7"}}}, "q=dogs&q=%26&q=7"},
        {{{"a", {"a1", "a2"}}, {"b", {"b1"}}, {"c", {"c1", "c2"}}}, "a=a1&a=a2&b=b1&c=c1&c=c2"},
        {{{"a b", {"c d/e~f"}}}, "a+b=c+d%2Fe~f"},
        {{{"x", {}}}, ""},
        {{{"x", {}}, {"y", {"1"}}}, "y=1"},
        {{{"", {""}}, {"a", {""}}}, "=&a="},
        // Byte order: upper case before lower case, UTF-8 after ASCII.
        {{{"a", {"1"}}, {"B", {"2"}}, {"caf\xC3\xA9", {"3"}}, {"z", {"4"}}},
         "B=2&a=1&caf%C3%A9=3&z=4"},
        {{{"service", {"registry.docker.io"}}, {"scope", {"repository:library/alpine:pull"}}},
         "scope=repository%3Alibrary%2Falpine%3Apull&service=registry.docker.io"},
    };
    for (const auto& [values, expected] : cases) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(encodeQuery(values), expected);
    }
}

TEST(Query, EncodedQueryParsesBack) {
    const QueryValues values = {
        {"a b", {"1+1=2", ""}}, {"caf\xC3\xA9", {"x&y;z"}}, {"%", {"100%"}}};
    // Parsing gets the map back because '+', '=', '&', ';' and '%' are all escaped, so none of
    // them is dropped or split on the way back.
    EXPECT_EQ(parseQuery(encodeQuery(values)), values);
}

// Cleaning is purely lexical. It collapses repeated slashes, drops "." and a trailing slash, and
// lets ".." remove the previous element. An empty result becomes ".". In a rooted path a ".." at
// the root is discarded, while in a relative path it is kept. Example:
// "abc/def/../../../ghi/jkl/../../../mno" pops def and abc, keeps "..", pops jkl and ghi, keeps
// another "..", and ends as "../../mno".
TEST(CleanPath, RemovesDotsAndRepeatedSlashes) {
    const Pairs cases = {
        {"", "."},
        {"abc", "abc"},
        {"abc/def", "abc/def"},
        {"a/b/c", "a/b/c"},
        {".", "."},
        {"..", ".."},
        {"../..", "../.."},
        {"../../abc", "../../abc"},
        {"/abc", "/abc"},
        {"/", "/"},
        {"abc/", "abc"},
        {"abc/def/", "abc/def"},
        {"./", "."},
        {"../", ".."},
        {"/abc/", "/abc"},
        {"abc//def//ghi", "abc/def/ghi"},
        {"//abc", "/abc"},
        {"///abc", "/abc"},
        {"//abc//", "/abc"},
        {"abc//", "abc"},
        {"abc/./def", "abc/def"},
        {"/./abc/def", "/abc/def"},
        {"abc/.", "abc"},
        {"abc/def/ghi/../jkl", "abc/def/jkl"},
        {"abc/def/../ghi/../jkl", "abc/jkl"},
        {"abc/def/..", "abc"},
        {"abc/def/../..", "."},
        {"/abc/def/../..", "/"},
        {"abc/def/../../..", ".."},
        {"/abc/def/../../..", "/"},
        {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
        {"/../abc", "/abc"},
        {"abc/./../def", "def"},
        {"abc//./../def", "def"},
        {"abc/../../././../def", "../../def"},
        {"...", "..."},
        {"/.../..a/b..", "/.../..a/b.."},
        // The redirect targets of official images.
        {"/v2/library//manifests/latest", "/v2/library/manifests/latest"},
        {"/v2/library/../alpine/tags", "/v2/alpine/tags"},
        {"/v2/library/alpine/manifests/", "/v2/library/alpine/manifests"},
        {"/v2/library/./alpine/tags/list", "/v2/library/alpine/tags/list"},
        {"/v2/library/../../../x/y", "/x/y"},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(cleanPath(path), expected);
        // Cleaning must be idempotent: an already-clean path comes back unchanged.
        EXPECT_EQ(cleanPath(expected), expected);
    }
}

}  // namespace
}  // namespace quillmere::url
