#include "config/options.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace quillmere::config {
namespace {

struct Parsed {
    std::variant<Options, Exit> result;
    std::string output;
};

Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "./quillmere");
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    std::ostringstream err;
    auto result = parseOptions(static_cast<int>(args.size()), argv.data(), err);
    return {std::move(result), err.str()};
}

constexpr const char* kUsage =
    "Usage of ./quillmere:\n"
    "  -domain string\n"
    "    \tDomain suffix for routes (default \"example.com\")\n"
    "  -port string\n"
    "    \tPort to run the server on (default \"8080\")\n"
    "  -routes string\n"
    "    \tCustom routes in format: subdomain1=url1,subdomain2=url2\n";

struct ValueCase {
    std::vector<std::string> args;
    std::string port;
    std::string domain;
    std::string routes;
};

class OptionValues : public testing::TestWithParam<ValueCase> {};

TEST_P(OptionValues, ParsesWithoutOutput) {
    const ValueCase& c = GetParam();
    const Parsed parsed = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<Options>(parsed.result));
    const auto& options = std::get<Options>(parsed.result);
    EXPECT_EQ(options.port, c.port);
    EXPECT_EQ(options.domain, c.domain);
    EXPECT_EQ(options.routes, c.routes);
    EXPECT_EQ(parsed.output, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OptionValues,
    testing::Values(ValueCase{{}, "8080", "example.com", ""},
                    ValueCase{{"-port", "9000"}, "9000", "example.com", ""},
                    ValueCase{{"--port", "9000"}, "9000", "example.com", ""},
                    ValueCase{{"-port=9000"}, "9000", "example.com", ""},
                    ValueCase{{"--port=9000"}, "9000", "example.com", ""},
                    ValueCase{{"-domain", "mirror.test", "--routes=a=https://a.test"},
                              "8080",
                              "mirror.test",
                              "a=https://a.test"},
                    // The next argument is the value even when it looks like an option.
                    ValueCase{{"-port", "-domain"}, "-domain", "example.com", ""},
                    ValueCase{{"-port", "--"}, "--", "example.com", ""},
                    ValueCase{{"-port="}, "", "example.com", ""},
                    ValueCase{{"-port", ""}, "", "example.com", ""},
                    ValueCase{{"-routes==x"}, "8080", "example.com", "=x"},
                    ValueCase{{"-routes=a=b=c"}, "8080", "example.com", "a=b=c"},
                    ValueCase{{"-port", "1", "--port=2"}, "2", "example.com", ""},
                    // Parsing stops at the first non-option, at "-" alone and after "--".
                    ValueCase{{"serve", "-port", "9000"}, "8080", "example.com", ""},
                    ValueCase{
                        {"-port", "1", "extra", "-domain", "x", "-nope"}, "1", "example.com", ""},
                    ValueCase{{"-", "-port", "9000"}, "8080", "example.com", ""},
                    ValueCase{{"", "-port", "9000"}, "8080", "example.com", ""},
                    ValueCase{{"--", "-port", "9000"}, "8080", "example.com", ""},
                    ValueCase{{"-port", "1", "--", "-undefined"}, "1", "example.com", ""}));

struct ExitCase {
    std::vector<std::string> args;
    int status;
    std::string message;  // the line ahead of the usage text, if any
};

class OptionExits : public testing::TestWithParam<ExitCase> {};

TEST_P(OptionExits, PrintsMessageAndUsage) {
    const ExitCase& c = GetParam();
    const Parsed parsed = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<Exit>(parsed.result));
    EXPECT_EQ(std::get<Exit>(parsed.result).status, c.status);
    const std::string expected = c.message.empty() ? kUsage : c.message + "\n" + kUsage;
    EXPECT_EQ(parsed.output, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OptionExits,
    testing::Values(ExitCase{{"-h"}, 0, ""}, ExitCase{{"-help"}, 0, ""}, ExitCase{{"--h"}, 0, ""},
                    ExitCase{{"--help"}, 0, ""}, ExitCase{{"--help=yes"}, 0, ""},
                    ExitCase{{"-h="}, 0, ""}, ExitCase{{"-port", "1", "-h", "-undefined"}, 0, ""},
                    ExitCase{{"-x"}, 2, "flag provided but not defined: -x"},
                    ExitCase{{"--verbose=true"}, 2, "flag provided but not defined: -verbose"},
                    ExitCase{{"-Port", "1"}, 2, "flag provided but not defined: -Port"},
                    ExitCase{{"-x", "-h"}, 2, "flag provided but not defined: -x"},
                    ExitCase{{"-port"}, 2, "flag needs an argument: -port"},
                    ExitCase{{"-domain", "d", "--routes"}, 2, "flag needs an argument: -routes"},
                    ExitCase{{"---port", "1"}, 2, "bad flag syntax: ---port"},
                    ExitCase{{"-=x"}, 2, "bad flag syntax: -=x"},
                    ExitCase{{"--=x"}, 2, "bad flag syntax: --=x"},
                    ExitCase{{"---"}, 2, "bad flag syntax: ---"}));

TEST(OptionUsage, NamesTheProgramVerbatim) {
    const char* argv[] = {"/usr/local/bin/quill mere", "-h", nullptr};
    std::ostringstream err;
    const auto result = parseOptions(2, argv, err);
    ASSERT_TRUE(std::holds_alternative<Exit>(result));
    EXPECT_EQ(err.str().substr(0, err.str().find('\n') + 1),
              "Usage of /usr/local/bin/quill mere:\n");
}

}  // namespace
}  // namespace quillmere::config
