/*
 * Chooses a proxy for an upstream URL from environment variables that are read once into a
 * function-local static. A loopback host, or a scheme other than http or https, gets an empty
 * string, meaning a direct connection.
 */
#include "upstream/proxy_environment.hpp"

#include <arpa/inet.h>

#include <cstdlib>

namespace quillmere::upstream {
namespace {

struct ProxyEnvironment {
    std::string http;
    std::string https;
    std::string noProxy;
};

// The upper-case name wins. A variable that is set but empty counts as unset and falls through.
std::string firstSet(const char* upper, const char* lower) {
    if (const char* value = std::getenv(upper); value && *value) return value;
    if (const char* value = std::getenv(lower); value && *value) return value;
    return {};
}

const ProxyEnvironment& environment() {
    static const ProxyEnvironment env{firstSet("HTTP_PROXY", "http_proxy"),
                                      firstSet("HTTPS_PROXY", "https_proxy"),
                                      firstSet("NO_PROXY", "no_proxy")};
    return env;
}

bool isLoopback(const std::string& host) {
    if (host == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

std::string proxyFor(const url::Url& target) {
    if (isLoopback(target.hostname())) return {};
    const auto& env = environment();
    if (target.scheme == "https") return env.https;
    if (target.scheme == "http") return env.http;
    return {};
}

const std::string& noProxyList() {
    return environment().noProxy;
}

}  // namespace quillmere::upstream
