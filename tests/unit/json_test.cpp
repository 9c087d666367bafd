#include "http/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmere::http {
namespace {

using namespace std::string_literals;

std::string quoted(const std::string& text) {
    std::string out;
    appendJsonString(out, text);
    return out;
}

TEST(JsonObject, WritesMembersInByteOrderWithoutWhiteSpace) {
    EXPECT_EQ(toJson(JsonObject{}), "{}");
    EXPECT_EQ(toJson(JsonObject{}.set("b", "2").set("a", "1").set("B", "0")),
              R"({"B":"0","a":"1","b":"2"})");
    // Names beyond ASCII sort after every ASCII name.
    EXPECT_EQ(toJson(JsonObject{}.set("\xc3\xa9", "e").set("z", "z")),
              "{\"z\":\"z\",\"\xc3\xa9\":\"e\"}");
}

TEST(JsonObject, NestedObjectsAreSortedToo) {
    JsonObject routes;
    routes.set("k8s.example.com", "https://registry.k8s.io")
        .set("k8s-gcr.example.com", "https://k8s.gcr.io")
        .set("blank.example.com", "");
    EXPECT_EQ(toJson(JsonObject{}.set("routes", std::move(routes)).set("a", "x")),
              R"({"a":"x","routes":{"blank.example.com":"",)"
              R"("k8s-gcr.example.com":"https://k8s.gcr.io",)"
              R"("k8s.example.com":"https://registry.k8s.io"}})");
    EXPECT_EQ(toJson(JsonObject{}.set("empty", JsonObject{})), R"({"empty":{}})");
}

TEST(JsonObject, SetReplacesAMember) {
    EXPECT_EQ(toJson(JsonObject{}.set("a", "1").set("a", JsonObject{}).set("a", "2")),
              R"({"a":"2"})");
}

TEST(JsonObject, NamesAreEscapedLikeValues) {
    EXPECT_EQ(toJson(JsonObject{}.set("<\"\n", "v")), R"({"\u003c\"\n":"v"})");
}

TEST(JsonString, AppendsToWhatIsThere) {
    std::string out = "x=";
    appendJsonString(out, "y");
    EXPECT_EQ(out, "x=\"y\"");
}

struct EscapeCase {
    std::string input;
    std::string expected;  // without the surrounding quotes
};

class JsonEscapes : public testing::TestWithParam<EscapeCase> {};

TEST_P(JsonEscapes, MatchTheReplyRules) {
    EXPECT_EQ(quoted(GetParam().input), "\"" + GetParam().expected + "\"");
}

INSTANTIATE_TEST_SUITE_P(
    Ascii, JsonEscapes,
    testing::Values(EscapeCase{"", ""}, EscapeCase{"plain text 123", "plain text 123"},
                    EscapeCase{"\"", R"(\")"}, EscapeCase{"\\", R"(\\)"},
                    EscapeCase{"\b\f\n\r\t", R"(\b\f\n\r\t)"}, EscapeCase{"\0"s, R"(\u0000)"},
                    EscapeCase{"\x01", R"(\u0001)"}, EscapeCase{"\x0b", R"(\u000b)"},
                    EscapeCase{"\x1b[0m", R"(\u001b[0m)"}, EscapeCase{"\x1f", R"(\u001f)"},
                    EscapeCase{"<a href=\"x\">&amp;</a>",
                               R"(\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e)"},
                    EscapeCase{"https://h.test/v2/?a='b'", "https://h.test/v2/?a='b'"},
                    EscapeCase{"\x7f ~", "\x7f ~"}));

INSTANTIATE_TEST_SUITE_P(
    Utf8, JsonEscapes,
    testing::Values(
        EscapeCase{"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                   "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        EscapeCase{"\xef\xbf\xbd", "\xef\xbf\xbd"},          // U+FFFD itself stays raw
        EscapeCase{"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},  // U+10FFFF
        EscapeCase{"a\xe2\x80\xa8"
                   "b\xe2\x80\xa9",
                   R"(a\u2028b\u2029)"},
        EscapeCase{"\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},  // neighbours stay raw
        EscapeCase{"a\x80z", R"(a\ufffdz)"},  // lone continuation byte
        EscapeCase{"\xff\xfe", R"(\ufffd\ufffd)"},
        EscapeCase{"\xc3", R"(\ufffd)"},              // cut short at the end
        EscapeCase{"\xe2\x82z", R"(\ufffd\ufffdz)"},  // cut short inside
        EscapeCase{"\xf0\x9f\x98", R"(\ufffd\ufffd\ufffd)"},
        EscapeCase{"\xc0\xaf", R"(\ufffd\ufffd)"},                      // overlong "/"
        EscapeCase{"\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},            // overlong "/"
        EscapeCase{"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},            // surrogate half
        EscapeCase{"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // above U+10FFFF
        EscapeCase{"\xf5\x80\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"}));

}  // namespace
}  // namespace quillmere::http
