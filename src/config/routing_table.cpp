/*
 * Builds the map from request host to upstream URL, which lookup reads and formatRoutes lists. The
 * built-in rows go in first, each keyed by a prefix joined to the configured domain. Custom
 * "label=url" rows are then laid over them, so a custom label that yields a built-in host replaces
 * that row's upstream. formatRoutes sorts the rows and passes each URL through maskPassword before
 * it shows them.
 */
#include "config/routing_table.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace quillmere::config {
namespace {

struct BuiltInRoute {
    std::string_view hostPrefix;  // put in front of the domain
    std::string_view upstream;
};

// The empty prefix routes the bare domain itself to Docker Hub. For domain "example.com" the keys
// are "example.com", "docker.example.com", "quay.example.com" and so on.
constexpr std::array<BuiltInRoute, 9> kBuiltInRoutes{{
    {"", kDockerHubUpstream},
    {"docker.", kDockerHubUpstream},
    {"quay.", "https://quay.io"},
    {"gcr.", "https://gcr.io"},
    {"k8s-gcr.", "https://k8s.gcr.io"},
    {"k8s.", "https://registry.k8s.io"},
    {"ghcr.", "https://ghcr.io"},
    {"cloudsmith.", "https://docker.cloudsmith.io"},
    {"ecr.", "https://public.ecr.aws"},
}};

}  // namespace

RoutingTable buildRoutingTable(std::string_view domain, std::string_view routes) {
    RoutingTable table;
    for (const BuiltInRoute& route : kBuiltInRoutes) {
        // The nine prefixes differ, so no built-in row replaces another here. insert_or_assign
        // matters for the custom rows below.
        table.insert_or_assign(std::string(route.hostPrefix) + std::string(domain),
                               std::string(route.upstream));
    }
    if (routes.empty()) return table;

    // Every comma separates pieces, so an upstream URL can never hold one; nothing is
    // trimmed or checked, and a piece without "=" is dropped without a word.
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = routes.find(',', start);
        // On the last piece comma is npos, and npos - start still exceeds what remains, so substr
        // takes the rest. For example, "a=x,b=y" yields "a=x", then "b=y".
        const std::string_view piece = routes.substr(start, comma - start);
        if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
            // The split is at the first "=", so an upstream may hold more "=" signs. "=x" gives
            // host ".example.com", and "a=" maps "a.example.com" to empty text.
            std::string host = std::string(piece.substr(0, eq)) + "." + std::string(domain);
            table.insert_or_assign(std::move(host), std::string(piece.substr(eq + 1)));
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return table;
}

std::string_view lookup(const RoutingTable& table, std::string_view host) {
    const auto row = table.find(std::string(host));
    // The view points into the table's own string, so it stays valid only while that row is
    // neither erased nor reassigned.
    return row == table.end() ? std::string_view() : std::string_view(row->second);
}

std::string formatRoutes(const RoutingTable& table) {
    // unordered_map iteration order is unspecified, so the rows are sorted by pointer, which
    // avoids copying the strings.
    std::vector<const RoutingTable::value_type*> rows;
    rows.reserve(table.size());
    for (const auto& row : table) rows.push_back(&row);
    // std::string compares as unsigned bytes, which is the order the listing promises.
    std::sort(rows.begin(), rows.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });

    std::string out = "map[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) out += ' ';
        out += rows[i]->first;
        out += ':';
        out += maskPassword(rows[i]->second);
    }
    out += ']';
    return out;
}

std::string maskPassword(std::string_view url) {
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) return std::string(url);
    const std::size_t authorityStart = schemeEnd + 3;
    // When no "/", "?" or "#" follows, authorityEnd is npos and the authority runs to the end of
    // the URL.
    const std::size_t authorityEnd = url.find_first_of("/?#", authorityStart);
    const std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);

    // The last "@" ends the user information: a password may itself hold one.
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    // Only the first colon of the user information counts. Everything after it, up to the last
    // "@", is the password. User information without a colon has no password, and the URL comes
    // back unchanged.
    const std::size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::string(url);

    const std::size_t passwordStart = authorityStart + colon + 1;
    const std::size_t passwordEnd = authorityStart + at;
    return std::string(url.substr(0, passwordStart)) + "***" + std::string(url.substr(passwordEnd));
}

}  // namespace quillmere::config
