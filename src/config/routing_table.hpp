#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace quillmere::config {

// The Docker Hub registry endpoint; recognised by exact text equality.
inline constexpr std::string_view kDockerHubUpstream = "https://registry-1.docker.io";

// Host name (exactly as a request's host arrives) to upstream base URL.
using RoutingTable = std::unordered_map<std::string, std::string>;

// The nine built-in rows for `domain`, then the custom "label=url,..." rows.
RoutingTable buildRoutingTable(std::string_view domain, std::string_view routes);

// Looks a host up; empty text when there is no row.
std::string_view lookup(const RoutingTable& table, std::string_view host);

// "map[host1:url1 host2:url2]" with rows in byte order of host name and any
// URL password shown as "***".
std::string formatRoutes(const RoutingTable& table);

// An upstream URL as it may be shown to anyone: a password in it becomes "***".
std::string maskPassword(std::string_view url);

}  // namespace quillmere::config
