#include "auth/challenge.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace quillmere::auth {
namespace {

struct ChallengeCase {
    const char* name;
    std::string header;
    ChallengeParameters expected;
};

void PrintTo(const ChallengeCase& c, std::ostream* out) {
    *out << c.name;
}

class ParseAuthenticate : public testing::TestWithParam<ChallengeCase> {};

TEST_P(ParseAuthenticate, GivesTheParameters) {
    const ChallengeCase& c = GetParam();
    EXPECT_EQ(parseAuthenticate(c.header), c.expected) << "header: " << c.header;
}

// The usual shapes, and which scheme words are recognised.
INSTANTIATE_TEST_SUITE_P(
    SchemePrefix, ParseAuthenticate,
    testing::Values(
        ChallengeCase{"Typical",
                      R"(Bearer realm="https://auth.example/token",service="registry.example")",
                      {{"realm", "https://auth.example/token"}, {"service", "registry.example"}}},
        ChallengeCase{"SpaceAfterComma",
                      R"(Bearer realm="https://a/t", service="s")",
                      {{"realm", "https://a/t"}, {"service", "s"}}},
        ChallengeCase{
            "ScopeAndErrorKept",
            R"(Bearer realm="r",service="s",scope="repository:a:pull",error="x")",
            {{"realm", "r"}, {"service", "s"}, {"scope", "repository:a:pull"}, {"error", "x"}}},
        // Without the prefix the whole text is split, scheme word included.
        ChallengeCase{
            "NoSchemeWord", R"(realm="r",service="s")", {{"realm", "r"}, {"service", "s"}}},
        ChallengeCase{
            "BasicKeepsItsWord", R"(Basic realm="Registry")", {{"Basic realm", "Registry"}}},
        ChallengeCase{"LowerCaseBearer",
                      R"(bearer realm="r",service="s")",
                      {{"bearer realm", "r"}, {"service", "s"}}},
        ChallengeCase{"UpperCaseBearer", R"(BEARER realm="r")", {{"BEARER realm", "r"}}},
        ChallengeCase{"TabAfterBearer", "Bearer\trealm=\"r\"", {{"Bearer\trealm", "r"}}},
        // The second space is not part of the prefix, but trimming takes it.
        ChallengeCase{"TwoSpacesAfterBearer", R"(Bearer  realm="r")", {{"realm", "r"}}},
        ChallengeCase{"SpaceBeforeBearer", R"( Bearer realm="r")", {{"Bearer realm", "r"}}},
        ChallengeCase{"BearerWithoutSpace", R"(Bearerrealm="r")", {{"Bearerrealm", "r"}}},
        ChallengeCase{"PrefixAlone", "Bearer ", {}}, ChallengeCase{"SchemeWordAlone", "Bearer", {}},
        ChallengeCase{"Empty", "", {}},
        ChallengeCase{"PiecesWithoutEquals", "Bearer error, insufficient_scope", {}},
        ChallengeCase{"OnlyCommas", "Bearer ,,, ,", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Splitting, names and values.
INSTANTIATE_TEST_SUITE_P(
    Pieces, ParseAuthenticate,
    testing::Values(
        ChallengeCase{"CapitalisedNameStaysAsWritten",
                      R"(Bearer Realm="r",Service="s")",
                      {{"Realm", "r"}, {"Service", "s"}}},
        // A comma inside quotes splits too: the scope is cut, and its tail
        // has no "=" and is dropped.
        ChallengeCase{"CommaInQuotedValueWithoutEqualsAfter",
                      R"(Bearer realm="https://a/t",scope="repository:x:pull,push",service="s")",
                      {{"realm", "https://a/t"}, {"scope", "repository:x:pull"}, {"service", "s"}}},
        ChallengeCase{"CommaInQuotedValueWithEqualsAfter",
                      R"(Bearer realm="https://a/t?x=1,y=2",service="s")",
                      {{"realm", "https://a/t?x=1"}, {"y", "2"}, {"service", "s"}}},
        ChallengeCase{"EqualsInValueKept",
                      R"(Bearer realm="https://a/t?x=1&y==2")",
                      {{"realm", "https://a/t?x=1&y==2"}}},
        ChallengeCase{"UnquotedValue",
                      "Bearer realm=https://a/t,service=s",
                      {{"realm", "https://a/t"}, {"service", "s"}}},
        ChallengeCase{"OpeningQuoteOnly", R"(Bearer realm="abc)", {{"realm", "abc"}}},
        ChallengeCase{"ClosingQuoteOnly", R"(Bearer realm=abc")", {{"realm", "abc"}}},
        ChallengeCase{"QuotesOnly", R"(Bearer a="",b="""",c=")", {{"a", ""}, {"b", ""}, {"c", ""}}},
        ChallengeCase{"EveryQuoteAtEachEnd", R"(Bearer realm="""abc"")", {{"realm", "abc"}}},
        ChallengeCase{"InnerQuotesStay", R"(Bearer realm="a"b")", {{"realm", R"(a"b)"}}},
        ChallengeCase{"BackslashNotAnEscape", R"(Bearer realm="a\"b\")", {{"realm", R"(a\"b\)"}}},
        // White space around "=" belongs to the name and the value; the
        // space in front of the opening quote protects it.
        ChallengeCase{"SpaceAroundEquals",
                      R"(Bearer realm = "r",service= "s")",
                      {{"realm ", R"( "r)"}, {"service", R"( "s)"}}},
        ChallengeCase{"LaterNameWins",
                      R"(Bearer realm="first",service="s",realm="second")",
                      {{"realm", "second"}, {"service", "s"}}},
        ChallengeCase{
            "EmptyNameAndEmptyValue", R"(Bearer ="x",realm=)", {{"", "x"}, {"realm", ""}}},
        ChallengeCase{"EmptyPiecesIgnored",
                      R"(Bearer ,,realm="r",,service="s",)",
                      {{"realm", "r"}, {"service", "s"}}},
        ChallengeCase{"BytesAboveAsciiPassThrough",
                      "Bearer realm=\"https://caf\xc3\xa9.test/\xff\"",
                      {{"realm", "https://caf\xc3\xa9.test/\xff"}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct Space {
    const char* name;
    std::string text;
};

// Every character that Unicode classes as white space, as UTF-8.
const std::vector<Space> kWhiteSpace = {
    {"Tab", "\t"},
    {"LineFeed", "\n"},
    {"VerticalTab", "\v"},
    {"FormFeed", "\f"},
    {"CarriageReturn", "\r"},
    {"Space", " "},
    {"U0085", "\xc2\x85"},
    {"U00A0", "\xc2\xa0"},
    {"U1680", "\xe1\x9a\x80"},
    {"U2000", "\xe2\x80\x80"},
    {"U2001", "\xe2\x80\x81"},
    {"U2002", "\xe2\x80\x82"},
    {"U2003", "\xe2\x80\x83"},
    {"U2004", "\xe2\x80\x84"},
    {"U2005", "\xe2\x80\x85"},
    {"U2006", "\xe2\x80\x86"},
    {"U2007", "\xe2\x80\x87"},
    {"U2008", "\xe2\x80\x88"},
    {"U2009", "\xe2\x80\x89"},
    {"U200A", "\xe2\x80\x8a"},
    {"U2028", "\xe2\x80\xa8"},
    {"U2029", "\xe2\x80\xa9"},
    {"U202F", "\xe2\x80\xaf"},
    {"U205F", "\xe2\x81\x9f"},
    {"U3000", "\xe3\x80\x80"},
};

TEST(ParseAuthenticateTrim, RemovesUnicodeWhiteSpaceAtBothEndsOfEachPiece) {
    for (const Space& ws : kWhiteSpace) {
        SCOPED_TRACE(ws.name);
        const std::string w = ws.text;
        const std::string header =
            "Bearer " + w + "realm=\"r\"" + w + w + "," + w + "service=\"s\"" + w;
        EXPECT_EQ(parseAuthenticate(header),
                  (ChallengeParameters{{"realm", "r"}, {"service", "s"}}));
    }
}

TEST(ParseAuthenticateTrim, KeepsWhiteSpaceInsideAPiece) {
    for (const Space& ws : kWhiteSpace) {
        SCOPED_TRACE(ws.name);
        const std::string w = ws.text;
        EXPECT_EQ(parseAuthenticate("Bearer realm" + w + "=\"a" + w + "b\""),
                  (ChallengeParameters{{"realm" + w, "a" + w + "b"}}));
    }
}

// Characters that look blank but are not white space, and bytes that are not
// valid UTF-8 (the lone bytes of U+0085 and U+00A0 among them), stay.
TEST(ParseAuthenticateTrim, KeepsOtherCharactersAndInvalidBytes) {
    const std::vector<Space> kept = {
        {"ZeroWidthSpaceU200B", "\xe2\x80\x8b"},
        {"MongolianVowelSeparatorU180E", "\xe1\xa0\x8e"},
        {"ByteOrderMarkUFEFF", "\xef\xbb\xbf"},
        {"WordJoinerU2060", "\xe2\x81\xa0"},
        {"LoneByte85", "\x85"},
        {"LoneByteA0", "\xa0"},
        {"TruncatedU3000", "\xe3\x80"},
        {"OverlongSpace", "\xc0\xa0"},
        {"Nul", std::string(1, '\0')},
        {"UnitSeparator", "\x1f"},
    };
    for (const Space& k : kept) {
        SCOPED_TRACE(k.name);
        const std::string c = k.text;
        EXPECT_EQ(parseAuthenticate("Bearer " + c + "realm=\"r\"" + c),
                  (ChallengeParameters{{c + "realm", "r\"" + c}}));
    }
}

TEST(ParseAuthenticateTrim, StopsAtTheFirstCharacterThatIsNotWhiteSpace) {
    // U+00A0 around an invalid byte: the valid ones go, the byte stops the trim.
    EXPECT_EQ(parseAuthenticate("Bearer \xc2\xa0\x85\xc2\xa0realm=r\xc2\xa0\xa0\xc2\xa0"),
              (ChallengeParameters{{"\x85\xc2\xa0realm", "r\xc2\xa0\xa0"}}));
}

}  // namespace
}  // namespace quillmere::auth
