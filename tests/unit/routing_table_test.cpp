#include "config/routing_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quillmere::config {
namespace {

using Rows = std::map<std::string, std::string>;

Rows builtInRows(const std::string& d) {
    const std::string hub(kDockerHubUpstream);
    return {
        {d, hub},
        {"docker." + d, hub},
        {"quay." + d, "https://quay.io"},
        {"gcr." + d, "https://gcr.io"},
        {"k8s-gcr." + d, "https://k8s.gcr.io"},
        {"k8s." + d, "https://registry.k8s.io"},
        {"ghcr." + d, "https://ghcr.io"},
        {"cloudsmith." + d, "https://docker.cloudsmith.io"},
        {"ecr." + d, "https://public.ecr.aws"},
    };
}

Rows rowsOf(const RoutingTable& table) {
    return Rows(table.begin(), table.end());
}

TEST(BuiltInRoutes, NineRowsForTheDomainAsGiven) {
    for (const std::string domain : {"example.com", "", "mirror.test:8443", "Mirror.Test"}) {
        SCOPED_TRACE(domain);
        EXPECT_EQ(rowsOf(buildRoutingTable(domain, "")), builtInRows(domain));
    }
}

TEST(BuiltInRoutes, EmptyDomainGivesBareLabels) {
    const RoutingTable table = buildRoutingTable("", "");
    EXPECT_EQ(lookup(table, ""), kDockerHubUpstream);
    EXPECT_EQ(lookup(table, "docker."), kDockerHubUpstream);
    EXPECT_EQ(lookup(table, "quay."), "https://quay.io");
}

struct CustomCase {
    const char* name;
    std::string routes;
    Rows changes;  // rows added to or replacing the built-in ones
};

class CustomRoutes : public testing::TestWithParam<CustomCase> {};

TEST_P(CustomRoutes, AreEnteredAfterTheBuiltInRows) {
    const CustomCase& c = GetParam();
    Rows expected = builtInRows("example.com");
    for (const auto& [host, url] : c.changes) expected[host] = url;
    EXPECT_EQ(rowsOf(buildRoutingTable("example.com", c.routes)), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CustomRoutes,
    testing::Values(
        CustomCase{"None", "", {}},
        CustomCase{"TwoLabels",
                   "a=https://a.test,b=https://b.test",
                   {{"a.example.com", "https://a.test"}, {"b.example.com", "https://b.test"}}},
        CustomCase{"SameLabelLaterWins",
                   "a=https://one.test,a=https://two.test",
                   {{"a.example.com", "https://two.test"}}},
        CustomCase{"UrlKeepsFurtherEquals",
                   "a=https://a.test/?x=1=2",
                   {{"a.example.com", "https://a.test/?x=1=2"}}},
        CustomCase{"EmptyPiecesSkipped",
                   ",a=https://a.test,,b=https://b.test,",
                   {{"a.example.com", "https://a.test"}, {"b.example.com", "https://b.test"}}},
        CustomCase{"OnlyCommas", ",,,", {}},
        CustomCase{"PieceWithoutEqualsSkipped",
                   "junk,a=https://a.test,more junk",
                   {{"a.example.com", "https://a.test"}}},
        CustomCase{"EmptyLabel", "=https://u.test", {{".example.com", "https://u.test"}}},
        CustomCase{"EmptyUrl", "a=", {{"a.example.com", ""}}},
        CustomCase{"ReplacesBuiltInRow",
                   "docker=https://mirror.test",
                   {{"docker.example.com", "https://mirror.test"}}},
        CustomCase{
            "LaterEmptyUrlReplaces", "quay=https://q.test,quay=", {{"quay.example.com", ""}}},
        CustomCase{"SpacesKept",
                   "a =https://a.test, b= https://b.test ",
                   {{"a .example.com", "https://a.test"}, {" b.example.com", " https://b.test "}}},
        CustomCase{
            "NothingNormalised", "Up=HTTP://Up.Test/", {{"Up.example.com", "HTTP://Up.Test/"}}}),
    [](const testing::TestParamInfo<CustomCase>& info) { return info.param.name; });

TEST(CustomRoutes, DockerLabelLeavesTheBareDomainOnDockerHub) {
    const RoutingTable table = buildRoutingTable("example.com", "docker=https://mirror.test");
    EXPECT_EQ(lookup(table, "example.com"), kDockerHubUpstream);
    EXPECT_EQ(lookup(table, "docker.example.com"), "https://mirror.test");
}

TEST(CustomRoutes, DomainWithPortIsPartOfTheHost) {
    const RoutingTable table = buildRoutingTable("mirror.test:8443", "a=https://a.test");
    EXPECT_EQ(lookup(table, "a.mirror.test:8443"), "https://a.test");
    EXPECT_EQ(lookup(table, "a.mirror.test"), "");
}

TEST(Lookup, IsExactByteForByte) {
    const RoutingTable table = buildRoutingTable("example.com", "blank=");
    struct Case {
        std::string host;
        std::string_view expected;
    };
    for (const Case& c : {
             Case{"quay.example.com", "https://quay.io"},
             Case{"example.com", kDockerHubUpstream},
             Case{"QUAY.EXAMPLE.COM", ""},
             Case{"quay.example.com:8080", ""},
             Case{"quay.example.com.", ""},
             Case{"unknown.example.com", ""},
             Case{"", ""},
             Case{"blank.example.com", ""},
         }) {
        EXPECT_EQ(lookup(table, c.host), c.expected) << c.host;
    }
}

TEST(FormatRoutes, SortsHostsByByteOrder) {
    EXPECT_EQ(formatRoutes(buildRoutingTable("example.com", "")),
              "map[cloudsmith.example.com:https://docker.cloudsmith.io "
              "docker.example.com:https://registry-1.docker.io "
              "ecr.example.com:https://public.ecr.aws "
              "example.com:https://registry-1.docker.io "
              "gcr.example.com:https://gcr.io "
              "ghcr.example.com:https://ghcr.io "
              "k8s-gcr.example.com:https://k8s.gcr.io "
              "k8s.example.com:https://registry.k8s.io "
              "quay.example.com:https://quay.io]");
}

TEST(FormatRoutes, ShowsEmptyUrlsAndMasksPasswords) {
    RoutingTable table;
    table["b.test"] = "";
    table["a.test"] = "https://user:secret@a.example";
    table["Z.test"] = "https://z.example";
    EXPECT_EQ(formatRoutes(table),
              "map[Z.test:https://z.example a.test:https://user:***@a.example b.test:]");
    EXPECT_EQ(formatRoutes(RoutingTable{}), "map[]");
}

TEST(MaskPassword, HidesOnlyThePassword) {
    struct Case {
        std::string url;
        std::string expected;
    };
    for (const Case& c : {
             Case{"https://quay.io", "https://quay.io"},
             Case{"https://user:pw@host.test", "https://user:***@host.test"},
             Case{"https://user:pw@host.test:8443/v2/?a=b#c",
                  "https://user:***@host.test:8443/v2/?a=b#c"},
             Case{"https://user:@host.test", "https://user:***@host.test"},
             Case{"https://:pw@host.test", "https://:***@host.test"},
             Case{"https://user:p@ss:w@host.test/", "https://user:***@host.test/"},
             Case{"https://user@host.test", "https://user@host.test"},
             Case{"https://host.test/a:b@c", "https://host.test/a:b@c"},
             Case{"https://host.test?x=a:b@c", "https://host.test?x=a:b@c"},
             Case{"https://host.test#a:b@c", "https://host.test#a:b@c"},
             Case{"host.test:8443", "host.test:8443"},
             Case{"user:pw@host.test", "user:pw@host.test"},
             Case{"", ""},
         }) {
        EXPECT_EQ(maskPassword(c.url), c.expected) << c.url;
    }
}

}  // namespace
}  // namespace quillmere::config
