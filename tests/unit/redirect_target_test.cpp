#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "http/redirect_reply.hpp"

namespace quillmere::http {
namespace {

struct TargetCase {
    const char* name;
    std::string target;
    std::string expected;
};

void PrintTo(const TargetCase& c, std::ostream* out) {
    *out << c.name;
}

class NormalizeRedirectTarget : public testing::TestWithParam<TargetCase> {};

// The request path only matters for relative targets; these all begin with "/".
TEST_P(NormalizeRedirectTarget, CleansPathTargets) {
    const TargetCase& c = GetParam();
    EXPECT_EQ(normalizeRedirectTarget(c.target, "/v2/some/request/path"), c.expected)
        << "target: " << c.target;
}

INSTANTIATE_TEST_SUITE_P(
    Cleaning, NormalizeRedirectTarget,
    testing::Values(
        TargetCase{"AlreadyClean", "/v2/library/alpine/manifests/latest",
                   "/v2/library/alpine/manifests/latest"},
        TargetCase{"DoubleSlash", "/v2/library//manifests/latest", "/v2/library/manifests/latest"},
        TargetCase{"RunOfSlashes", "/v2///library////x", "/v2/library/x"},
        TargetCase{"TrailingSlashKept", "/v2/library/alpine/manifests/",
                   "/v2/library/alpine/manifests/"},
        TargetCase{"TrailingSlashRunBecomesOne", "/v2/library/alpine//", "/v2/library/alpine/"},
        TargetCase{"DotDot", "/v2/library/../alpine/tags", "/v2/alpine/tags"},
        TargetCase{"Dot", "/v2/library/./x/y", "/v2/library/x/y"},
        TargetCase{"DotBeforeTrailingSlash", "/v2/library/a/./", "/v2/library/a/"},
        TargetCase{"TrailingDotDotHasNoSlash", "/v2/library/a/..", "/v2/library"},
        TargetCase{"TrailingDotDotSlash", "/v2/library/a/../", "/v2/library/"},
        TargetCase{"DotDotAtRootGoesAlone", "/v2/library/../../../x", "/x"},
        TargetCase{"DotDotAtRootWithSlash", "/../../x/", "/x/"},
        TargetCase{"EverythingRemovedLeavesRoot", "/v2/..", "/"}, TargetCase{"Root", "/", "/"},
        TargetCase{"DotsInsideNamesStay", "/v2/library/a..b/.c/..d", "/v2/library/a..b/.c/..d"},
        TargetCase{"EscapesStayEncoded", "/v2/library/%41/./x", "/v2/library/%41/x"},
        TargetCase{"HighBytesStayRaw", "/v2/library/caf\xc3\xa9/./x", "/v2/library/caf\xc3\xa9/x"},
        TargetCase{"HtmlCharactersStay", "/v2/library/a&b/<\"'>/x", "/v2/library/a&b/<\"'>/x"}),
    [](const auto& info) { return std::string(info.param.name); });

// The part from the first "?" on is set aside before cleaning and appended
// unchanged; the trailing-slash rule looks at what is in front of it.
INSTANTIATE_TEST_SUITE_P(
    QuestionMark, NormalizeRedirectTarget,
    testing::Values(
        TargetCase{"QueryKept", "/v2/library/a?b/tags/list", "/v2/library/a?b/tags/list"},
        TargetCase{"QueryNotCleaned", "/v2/library/x?/../y", "/v2/library/x?/../y"},
        TargetCase{"PathBeforeQueryCleaned", "/v2/library/x/../y?/a/../b", "/v2/library/y?/a/../b"},
        TargetCase{"SlashBeforeQueryKept", "/v2/library/a/?q", "/v2/library/a/?q"},
        TargetCase{"SlashRunBeforeQuery", "/v2/library/a//?q", "/v2/library/a/?q"},
        TargetCase{"SecondQuestionMarkInQuery", "/v2/library/a/./b?x?y", "/v2/library/a/b?x?y"},
        // A bad escape in the query part does not stop parsing.
        TargetCase{"BadEscapeInQueryStillCleaned", "/v2/library/b/../a?%zz", "/v2/library/a?%zz"},
        TargetCase{"EmptyQuery", "/v2/library/b/../a?", "/v2/library/a?"},
        // "#" is an ordinary character for the cleaning.
        TargetCase{"HashIsAnElementCharacter", "/v2/library/a#b/../y", "/v2/library/y"},
        TargetCase{"QuestionMarkAfterHash", "/v2/library/b/../a#x?y", "/v2/library/a#x?y"},
        TargetCase{"ControlInFragmentStillCleaned", "/v2/library/b/../a#\x01",
                   "/v2/library/a#\x01"},
        TargetCase{"ControlInFragmentAfterQuery", "/v2/library/b/../a?x#\x01",
                   "/v2/library/a?x#\x01"}),
    [](const auto& info) { return std::string(info.param.name); });

// A target that does not parse is used exactly as built.
INSTANTIATE_TEST_SUITE_P(
    Unparsable, NormalizeRedirectTarget,
    testing::Values(
        TargetCase{"BadEscapeInPath", "/v2/library/%zz/../x", "/v2/library/%zz/../x"},
        TargetCase{"ShortEscapeInPath", "/v2/library/%4/../x", "/v2/library/%4/../x"},
        TargetCase{"PercentAtEndOfPath", "/v2/library/x/../%", "/v2/library/x/../%"},
        TargetCase{"TabInPath", "/v2/library/a\tb/../x", "/v2/library/a\tb/../x"},
        TargetCase{"NulInPath", std::string("/v2/library/a\0b/../x", 20),
                   std::string("/v2/library/a\0b/../x", 20)},
        TargetCase{"DeleteInPath", "/v2/library/a\x7f/../x", "/v2/library/a\x7f/../x"},
        TargetCase{"LineFeedInPath", "/v2/library/a\n/../x", "/v2/library/a\n/../x"},
        TargetCase{"ControlInQuery", "/v2/library/b/../a?\x01", "/v2/library/b/../a?\x01"},
        TargetCase{"BadEscapeInFragment", "/v2/library/b/../a#%zz", "/v2/library/b/../a#%zz"},
        TargetCase{"BadEscapeInFragmentAfterQuery", "/v2/library/b/../a?x#%zz",
                   "/v2/library/b/../a?x#%zz"},
        TargetCase{"BadEscapeInFragmentHoldingQuestionMark", "/v2/library/b/../a#%zz?x",
                   "/v2/library/b/../a#%zz?x"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NormalizeRedirectTargetOther, SchemeOrHostLeavesTheTargetAlone) {
    for (const std::string target :
         {"https://registry.test/v2/../x//y", "//registry.test/a/../b", "http://h/a/./b/"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(normalizeRedirectTarget(target, "/v2/a/b"), target);
    }
}

TEST(NormalizeRedirectTargetOther, RelativeTargetsResolveAgainstTheRequestDirectory) {
    struct Case {
        std::string target, requestPath, expected;
    };
    for (const Case& c : {Case{"x/../y", "/v2/a/b", "/v2/a/y"}, Case{"c", "/v2/a/", "/v2/a/c"},
                          Case{"", "/v2/a/b", "/v2/a/"}, Case{"x/", "", "/x/"},
                          Case{"../../../x", "/a/b", "/x"}, Case{"y?z", "/a/b", "/a/y?z"}}) {
        SCOPED_TRACE(c.target + " from " + c.requestPath);
        EXPECT_EQ(normalizeRedirectTarget(c.target, c.requestPath), c.expected);
    }
}

}  // namespace
}  // namespace quillmere::http
