#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "auth/token_relay.hpp"

namespace quillmere::auth {
namespace {

struct ScopeCase {
    const char* name;
    std::string received;
    std::string sent;
};

void PrintTo(const ScopeCase& c, std::ostream* out) {
    *out << c.name;
}

class ExpandDockerHubScope : public testing::TestWithParam<ScopeCase> {};

TEST_P(ExpandDockerHubScope, MovesSingleSegmentNamesIntoLibrary) {
    const ScopeCase& c = GetParam();
    EXPECT_EQ(expandDockerHubScope(c.received), c.sent) << "scope: " << c.received;
}

INSTANTIATE_TEST_SUITE_P(
    Scopes, ExpandDockerHubScope,
    testing::Values(
        ScopeCase{"Pull", "repository:app:pull", "repository:library/app:pull"},
        ScopeCase{"PullPush", "repository:app:pull,push", "repository:library/app:pull,push"},
        ScopeCase{"TwoSegmentName", "repository:team/app:pull", "repository:team/app:pull"},
        ScopeCase{"AlreadyInLibrary", "repository:library/app:pull", "repository:library/app:pull"},
        ScopeCase{"AnyResourceType", "registry:catalog:*", "registry:library/catalog:*"},
        ScopeCase{"EmptyName", "repository::pull", "repository:library/:pull"},
        ScopeCase{"TwoParts", "repository:app", "repository:app"},
        ScopeCase{"RegistryWithPort", "repository:host:5000/app:pull",
                  "repository:host:5000/app:pull"},
        ScopeCase{"TwoScopesInOneValue", "repository:a:pull repository:b:pull",
                  "repository:a:pull repository:b:pull"},
        ScopeCase{"OnePart", "repository", "repository"}, ScopeCase{"Empty", "", ""},
        ScopeCase{"ColonsOnly", "::", ":library/:"},
        ScopeCase{"EmptyActions", "repository:app:", "repository:library/app:"},
        ScopeCase{"NameLibrary", "repository:library:pull", "repository:library/library:pull"},
        // A space does not split: still three parts.
        ScopeCase{"SpaceInActions", "repository:app:pull push", "repository:library/app:pull push"},
        ScopeCase{"LeadingSlash", "repository:/app:pull", "repository:/app:pull"},
        ScopeCase{"FourEmptyParts", ":::", ":::"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmere::auth
